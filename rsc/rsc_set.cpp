// SET PARTITION on the back end: suspend and resume, recovery commands,
// shadowing, failover policy and priority; the pending commands whose
// answers come later.
#include "rsc/rsc_int.h"

#include "runtime/rdm.h"
#include "runtime/tim.h"

void rsc_free_pnd(rsc_ppb_pend_t *pnd)
{
    if (pnd == nullptr)
        return;
    if (pnd->pnd_timer_id != 0)
        (void)tim_cancel_timer_id(pnd->pnd_timer_id);
    if (pnd->pnd_loginname != nullptr)
        RDM_FREE(rsc__sbs, pnd->pnd_loginname);
    RDM_DELETE(rsc__sbs, pnd);
}
