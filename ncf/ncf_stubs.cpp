/* Stand-ins for entry points whose modules are still being built, so that
   callers in other modules link.  Each group is removed by the change that
   brings the real module.  Empty when every module is in. */
#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "ncf/ncf.h"

#define NCF__EVT_ARGS uint32_t, uint32_t, void *, uint32_t


/* later issue: facility roles, quorum marks and facility negotiation */
void ncffac_count_configured(ncf_fdb_t *, uint32_t *fe, uint32_t *tr, uint32_t *be) { if (fe) *fe = 0; if (tr) *tr = 0; if (be) *be = 0; }
zeb_status_t ncf_enable_facility_master_be(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_facility_master_be(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_facility_master_tr(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_facility_master_tr(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_router_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_router_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_tr_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_tr_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_be_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_be_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_backend_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_backend_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_router_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_router_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_check_for_new_fqm(ncf_fdb_t *) { return ZEB_STS_OK; }
void ncf__BroadcastNewTr(ncf_ndb_t *, ncf_fdb_t *, int) {}
void ncf_set_fe_load_balance(ncf_fdb_t *, int) {}
void ncf_hdl_tr_config_change(NCF__EVT_ARGS) {}
void ncf_role_del_mapper(NCF__EVT_ARGS) {}
void ncf_delete_facility(NCF__EVT_ARGS) {}
void ncf_set_del_handler(NCF__EVT_ARGS) {}
void ncf_del_node_fe_role(NCF__EVT_ARGS) {}
void ncf_del_node_tr_role(NCF__EVT_ARGS) {}
void ncf_del_node_be_role(NCF__EVT_ARGS) {}
void ncf_hdl_router_loss(NCF__EVT_ARGS) {}
void ncf_hdl_rou_quo_gain(NCF__EVT_ARGS) {}
void ncfzeb_NewTREvent(NCF__EVT_ARGS) {}
void ncrzeb_NotifyNextFETEvent(NCF__EVT_ARGS) {}
zeb_status_t ncf_respond_facility_delete(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_new_quorate_tr_msg(ncf_ndb_t *, ncf_fdb_t *, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_fe_resignation(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_tr_resignation(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_be_resignation(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncfzeb_add_quorate_router(ncf_ndb_t *, ncf_fdb_t *, const ncf_adr_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_fe_config_list(ncf_ndb_t *, ncf_fdb_t *, void *) { return ZEB_STS_OK; }
zeb_status_t ncfzeb_BEUpdateTRList(ncf_ndb_t *, ncf_fdb_t *, void *) { return ZEB_STS_OK; }
void ncfzeb_SendTRListToTR(ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_order_preferred_routers(ncf_fdb_t *) {}
ncf_fac_t *ncf_next_preferred_router(ncf_fdb_t *, uint32_t *) { return nullptr; }
void ncf_scan_prefer_tr_list_resign(ncf_ndb_t *, ncf_fdb_t *, const ncf_adr_t *) {}

/* quo: quorum per facility and role (being built) */
#include "ncf/quo.h"
zeb_status_t quo_first_call(void) { return ZEB_STS_OK; }
zeb_status_t quo_startup(void) { return ZEB_STS_OK; }
zeb_status_t quo_hdl_fac_gain(ncf_fdb_t *) { return QUO_STS_I_NORMAL; }
quo_role_quorum_state_t quo_get_backend_quorum_state(ncf_fdb_t *) { return quo_rqs_bad_config; }
quo_role_quorum_state_t quo_get_router_quorum_state(ncf_fdb_t *) { return quo_rqs_bad_config; }
void quo_new_quorum_threshold(ncf_fdb_t *, uint32_t) {}
void quo_display_quorum_info(const char *, int, int, int, quo_write_line_t, void *) {}
void quo_show_structures(uint32_t, cifshow_dump_sink_t *) {}
uint32_t quo_test(quo_write_line_t, void *) { return 0; }
const char *quo_rqs_name(uint32_t) { return "rqs?"; }
/* router search (trsrch) */
zeb_status_t ncf_first_zebsearch(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_get_current_zeb(ncf_fdb_t *, ncf_rcb_t *) { return ZEB_STS_OK; }
ncf_rcb_t *ncf__find_curzeb_rcb(ncf_fdb_t *) { return nullptr; }
void ncf_send_fe_resignation(ncf_ndb_t *, ncf_fdb_t *) {}
ncf_fac_t *ncf_next_tr_after(ncf_fac_t *, ncf_fdb_t *) { return nullptr; }
zeb_status_t ncfzeb_AddToList(ncf_ndb_t *, ncf_ndb_t ***, uint32_t, uint32_t *) { return ZEB_STS_OK; }
void ncfzeb_FreeList(ncf_ndb_t **) {}
uint32_t ncf_trsrch_retry_secs(void) { return 20; }

/* del: role and facility deletion (removal of role control blocks) */
void ncf_rmv_role_rcbs_from_fdb_list(uint32_t, ncf_fac_t *, ncf_fdb_t *) {}
zeb_status_t ncf_rmv_role_rcbs_from_fac_list(uint32_t, ncf_fac_t *, ncf_fdb_t *) { return NCF_STS_E_NORCB; }
zeb_status_t ncf_rmv_role_rcbs_from_ndb_list(uint32_t, ncf_ndb_t *, ncf_fdb_t *) { return NCF_STS_E_NORCB; }
void ncf_free_fac_rcbs(ncf_fdb_t *) {}
void ncf_mrkdel_fac_rcbs(ncf_fac_t *) {}
void ncf_free_node_fac_rcbs(ncf_fdb_t *, ncf_ndb_t *) {}
/* roles: FE load balancing and router notices */
void ncf_reevaluate_fe_load(ncf_fdb_t *) {}
void ncf_send_loadshare_msg(ncf_fdb_t *, uint32_t) {}
void ncf_fe_credit_loss(ncf_fdb_t *) {}
void ncf_hdl_fqm_enable(NCF__EVT_ARGS) {}
void ncf_hdl_fe_gain(NCF__EVT_ARGS) {}
void ncf_hdl_fe_loss(NCF__EVT_ARGS) {}
void ncf_tr_quorum_loss(NCF__EVT_ARGS) {}
void ncf_schedule_reevaluation(NCF__EVT_ARGS) {}
zeb_status_t ncf_hdl_load_update_response(zeb_status_t, void *, void *, uint32_t, uint32_t, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncfzeb__NewTrToBEResponse(zeb_status_t, void *, void *, uint32_t, uint32_t, ncf_ndb_t *) { return ZEB_STS_OK; }
void ncfzeb__SwapTRListIds(void *, uint32_t, int) {}
void ncfzeb__FeScanStart(ncf_fac_t *, ncf_fdb_t *) {}
