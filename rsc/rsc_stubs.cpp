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

/* ==== rsc_set.cpp ==== */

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
void rsc__CompletePartitionCommand(rsc_ppb_t *, uint32_t, zeb_status_t) {}
void rsc_api_set_partition(const void *, uint32_t) {}
void rsc_set_define_types(void) {}

/* ==== rsc_del.cpp ==== */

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
void rsc__SendPpbDelscl(rsc_ppb_t *ppb)
{
    rsc_send_delscl(rsc_get_fad(ppb->ppb_fdbptr, "rsc__SendPpbDelscl"), ppb->ppb_krid);
}
