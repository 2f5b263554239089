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

/* ---- router side of a journal coming up ---- */

// The router's key-range blocks come with the key-range election; until
// then no back end waits on a router for a journal.
void rsc__retry_router_recoveries(rsc_fad_t *fad, const knl_net_full_id_t *)
{
    ZEB_TRACE(rsc__sbs, "journal up: no key ranges of facility %s to retry yet", rsc_fac_name(fad->fad_facid));
}

/* ---- key-range election on the router ---- */

void rsc_krb_quo_check(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_krb_quo_check", sbs, evtcod);
}

/* ---- SET PARTITION, suspend and resume ---- */

void rsc_PrtSuspendTimeout(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_PrtSuspendTimeout", sbs, evtcod);
}

void rsc_PrtSuspended(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_PrtSuspended", sbs, evtcod);
}

void rsc__SetFacilityFailover(uint32_t policy, rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "Setting facility %s failover policy to %u", rsc_fac_name(fad->fad_facid),
              (unsigned)policy);
}

/* ---- routing by key ---- */

void rsc__send_keyinf_to(rsc_fad_t *, ncf_ndb_t *) {}

/* ---- key-range trees ---- */

void rsc__tree_be_lost(rsc_fad_t *, ncf_ndb_t *) {}
void rsc__dump_tree_nodes(rsc_fad_t *) {}

/* ---- server declaration on the router ---- */

void rsc__retry_wait_jnl_partitions(rsc_fad_t *) {}
void rsc__forget_prv_nodes(rsc_fad_t *, ncf_ndb_t *) {}

void rsc__krb_bound_texts(const void *, const char **low, const char **high)
{
    *low = "";
    *high = "";
}

/* ---- facility deletion and server-class deletion ---- */

// Until the deletion of partitions and server classes exists, a facility
// that goes down takes its block and everything under it.
void rsc_delete_facility(rsc_fad_t *fad)
{
    rsc_free_fad(fad);
}

void rsc_delete_fe(rsc_fad_t *fad)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_fe;
}

void rsc_delete_tr(rsc_fad_t *fad)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_tr;
}

void rsc_delete_be(rsc_fad_t *fad)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_be;
}

/* ==== handlers of received partition messages ==== */

// The router's and front end's handling comes with those parts; the
// dispatcher has already checked each message against its length.
void rsc_handle_dclsrv(rsc_fad_t *fad, const rsc_qrmmsg_dclsrv_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_dclsrv: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}
void rsc_handle_keyinf(rsc_fad_t *fad, const rsc_qrmmsg_keyinf_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_keyinf: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}
void rsc_handle_delscl(rsc_fad_t *fad, const rsc_qrmmsg_delscl_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_delscl: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}

