/* Stand-ins for entry points whose modules are still being built, so that
   callers in other modules link.  Each group is removed by the change that
   brings the real module.  Empty when every module is in. */
#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "ncf/ncf.h"

#define NCF__EVT_ARGS uint32_t, uint32_t, void *, uint32_t


/* later issue: facility roles, quorum marks and facility negotiation */
zeb_status_t ncf_add_fe_role(ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_add_tr_role(ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_add_be_role(ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
void ncf_snd_facility_update(ncf_rcb_t *) {}
zeb_status_t ncf_hdl_facility_update(void *, void *, uint32_t, ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
void ncf_chk_facinit(ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_hdl_fac_connect_ok(ncf_rcb_t *, void *, zeb_status_t) {}
void ncf_hdl_fac_connect_fail(ncf_rcb_t *, void *, zeb_status_t) {}
void ncfrcn_ScheduleRetry(const ncf_retry_t *) {}
void ncf_cancel_retry_timer(ncf_fdb_t *) {}
void ncf_hdl_reconnect_timeout(NCF__EVT_ARGS) {}

/* facility negotiation and reconnection (neg) */
zeb_status_t ncf_hdl_fpd_response(zeb_status_t, void *, void *, uint32_t, uint32_t, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf__convert_v2_fpd_response(ncf_ndb_t *, const void *, uint32_t, void *, uint32_t *, void *) { return ZEB_STS_OK; }
zeb_status_t ncf__respond_facility_update(void *, void *, uint32_t, ncf_ndb_t *, ncf_fac_t **made) { if (made) *made = nullptr; return ZEB_STS_OK; }
ncf_fac_t *ncf__TemplateCreateFac(ncf_fdb_t *, ncf_ndb_t *) { return nullptr; }
void ncf_init_fac_blocks(ncf_fdb_t *) {}
void ncf_start_fac_negotiations(uint32_t, uint32_t, ncf_fdb_t *) {}
void ncf_tr_negotiate_new_be(ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_be_negotiate_new_tr(ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_fe_hdl_tr_added(ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_schedule_reconnection(uint32_t, ncf_fdb_t *, ncf_fac_t *) {}
void ncf_hdl_be_zeb_loss(NCF__EVT_ARGS) {}
void ncf_try_own_node(ncf_fdb_t *) {}
void ncf_cancel_reconnect_timer(ncf_fdb_t *) {}

