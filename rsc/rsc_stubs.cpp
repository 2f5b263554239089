// Handlers and hooks of the parts of the partition subsystem that are not
// built yet.  Each group below is replaced by its module when that part
// comes; until then the events are traced and otherwise left alone, so the
// core, its listeners and its dumps run in every ACP.
#include "rsc/rsc_int.h"

#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

namespace {

void rsc__not_yet(const char *what, uint32_t sbs, uint32_t evtcod)
{
    ZEB_TRACE(rsc__sbs, "%s: event %u/%u not handled yet", what, (unsigned)sbs, (unsigned)evtcod);
}

} // namespace

/* ==== rsc_srv.cpp ==== */

void rsc__retry_router_recoveries(rsc_fad_t *fad, const knl_net_full_id_t *)
{
    ZEB_TRACE(rsc__sbs, "journal up: no key ranges of facility %s to retry yet", rsc_fac_name(fad->fad_facid));
}
void rsc__tree_be_lost(rsc_fad_t *, ncf_ndb_t *) {}
void rsc__dump_tree_nodes(rsc_fad_t *) {}
void rsc__retry_wait_jnl_partitions(rsc_fad_t *) {}
void rsc__forget_prv_nodes(rsc_fad_t *, ncf_ndb_t *) {}
void rsc__krb_bound_texts(const void *, const char **low, const char **high)
{
    *low = "";
    *high = "";
}
void rsc_delete_krb(rsc_krb_t *krb)
{
    RDM_DELETE(rsc__sbs, krb);
}
zeb_status_t rsc_insert_tree(rsc_fad_t *, rsc_krb_t *)
{
    return ZEB_STS_OK;
}
void rsc_delete_tree(rsc_fad_t *, ncf_ndb_t *, rsc_krid_t) {}
zeb_status_t rsc_traverse_tree(ncf_fdb_t *, rsc_krt_routine_t, void *)
{
    return ZEB_STS_OK;
}
zeb_status_t rsc_enq_in_key_range(ncf_fdb_t *, uint32_t, const void *, uint32_t)
{
    return ZEB_STS_OK;
}
void rsc_srv_define_types(void) {}
void rsc_handle_dclsrv(rsc_fad_t *fad, const rsc_qrmmsg_dclsrv_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_dclsrv: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}
void rsc_handle_delscl(rsc_fad_t *fad, const rsc_qrmmsg_delscl_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_delscl: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}

