// What the journal access manager asks of the partition subsystem.  Until
// channels can be declared here, this node has no front-end FTM channels
// and no back-end partitions, and these are the answers for that state:
// nothing holds the journal here, so it may always be given up, and there
// is no partition to move after it was.
#include "rsc/rsc.h"

#include "runtime/env.h"
#include "runtime/err.h"

namespace {

#ifdef ZEB_FAULT_INJECTION
int rsc__isolated_override = -1;
int rsc__ftm_override = -1;
uint32_t rsc__failback_calls = 0;
int rsc__failback_last = -1;
#endif

} // namespace

zeb_bool_t rsc_jnl_is_isolated(void)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__isolated_override >= 0)
        return rsc__isolated_override != 0 ? ZEB_TRUE : ZEB_FALSE;
#endif
    // No started facility has FTM channels declared here, and every one of
    // the (no) back-end partitions waits for quorum.
    return ZEB_TRUE;
}

void rsc_ApplyPartFailbackPolicy(zeb_bool_t failback)
{
#ifdef ZEB_FAULT_INJECTION
    rsc__failback_calls++;
    rsc__failback_last = failback != 0 ? 1 : 0;
#endif
    ZEB_TRACE(env_sbs_rsc, "Partition failback policy %u: no partitions to move", (unsigned)failback);
}

zeb_bool_t rsc_fac_has_ftm_channels(const struct ncf_fdb_t *)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__ftm_override >= 0)
        return rsc__ftm_override != 0 ? ZEB_TRUE : ZEB_FALSE;
#endif
    return ZEB_FALSE;
}

#ifdef ZEB_FAULT_INJECTION
void rsc_test_set_jnl_isolated(int answer)
{
    rsc__isolated_override = answer < 0 ? -1 : (answer != 0 ? 1 : 0);
}

void rsc_test_set_ftm_channels(int answer)
{
    rsc__ftm_override = answer < 0 ? -1 : (answer != 0 ? 1 : 0);
}

uint32_t rsc_test_failback_calls(int *last)
{
    if (last != nullptr)
        *last = rsc__failback_last;
    return rsc__failback_calls;
}
#endif
