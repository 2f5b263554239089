// What the journal access manager asks of the subsystems above it: the
// partition subsystem's answers and the node's stop.  They register here
// at their start, so the manager never calls upward by name.
#include "jnl/jam_int.h"

#include "runtime/err.h"

namespace {

jam_partition_hooks_t jam__hooks;
void (*jam__stop)(void);

} // namespace

void jam_set_partition_hooks(const jam_partition_hooks_t *hooks)
{
    jam__hooks = hooks != nullptr ? *hooks : jam_partition_hooks_t{};
}

void jam_set_stop_routine(void (*stop)(void))
{
    jam__stop = stop;
}

zeb_bool_t jam__jnl_is_isolated(void)
{
    // Without partitions nothing needs the journal.
    return jam__hooks.jnl_is_isolated != nullptr ? jam__hooks.jnl_is_isolated() : ZEB_TRUE;
}

void jam__apply_failback_policy(zeb_bool_t failback)
{
    if (jam__hooks.apply_failback_policy != nullptr)
        jam__hooks.apply_failback_policy(failback);
}

void jam__jnl_unusable(const ncf_fdb_t *p_fdb, zeb_status_t sts)
{
    if (jam__hooks.jnl_unusable != nullptr)
        jam__hooks.jnl_unusable(p_fdb, sts);
}

zeb_bool_t jam__fac_has_ftm_channels(const ncf_fdb_t *p_fdb)
{
    return jam__hooks.fac_has_ftm_channels != nullptr ? jam__hooks.fac_has_ftm_channels(p_fdb) : ZEB_FALSE;
}

void jam__stop_node(void)
{
    if (jam__stop == nullptr) {
        ZEB_TRACE(env_sbs_jam, "no stop routine registered: the node goes on without its journal");
        return;
    }
    jam__stop();
}
