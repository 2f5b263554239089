// What the journal access manager asks of the partition subsystem: may the
// own journal be given up, are there FTM channels on a front end, and what
// becomes of this node's partitions once its journal has been resigned.
#include "rsc/rsc_int.h"

#include "ncf/ncf.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

namespace {

#ifdef ZEB_FAULT_INJECTION
int rsc__isolated_override = -1;
int rsc__ftm_override = -1;
uint32_t rsc__failback_calls = 0;
int rsc__failback_last = -1;
#endif

// The next started facility that has a partition block, or NULL after the
// last; *p_fdb and *ctx start at NULL and 0.
rsc_fad_t *rsc__next_started_fad(ncf_fdb_t **p_fdb, uint32_t *ctx)
{
    while (zeb_sts_ok(ncf_get_next_started_fdb(p_fdb, ctx)) && *p_fdb != nullptr)
        if (rsc_fad_t *fad = rsc_find_fad(*p_fdb))
            return fad;
    return nullptr;
}

} // namespace

zeb_bool_t rsc_jnl_is_isolated(void)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__isolated_override >= 0)
        return rsc__isolated_override != 0 ? ZEB_TRUE : ZEB_FALSE;
#endif
    // The journal serves a front end's FTM channels and every partition
    // that is doing more than waiting for quorum.
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (rsc_fad_t *fad = rsc__next_started_fad(&p_fdb, &ctx)) {
        bool veto = false;
        if (rsc_fac_has_ftm_channels(p_fdb)) {
            ZEB_TRACE(env_sbs_rsc, "FTM channels declared in facility '%s'", rsc_fac_name(p_fdb));
            veto = true;
        } else {
            uint32_t pctx = 0;
            while (auto *ppb = static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &pctx)))
                if (ppb->ppb_pst != rsc_ps_wt_quorum) {
                    ZEB_TRACE(env_sbs_rsc, "BE partitions not waiting for quorum in facility '%s'",
                              rsc_fac_name(p_fdb));
                    veto = true;
                    break;
                }
        }
        if (veto) {
            ZEB_TRACE(env_sbs_rsc, "RSC vetoes JNL isolation");
            return ZEB_FALSE;
        }
    }
    return ZEB_TRUE;
}

void rsc_ApplyPartFailbackPolicy(zeb_bool_t failback)
{
#ifdef ZEB_FAULT_INJECTION
    rsc__failback_calls++;
    rsc__failback_last = failback != 0 ? 1 : 0;
#endif
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (rsc_fad_t *fad = rsc__next_started_fad(&p_fdb, &ctx)) {
        if (failback == 1) {
            ZEB_TRACE(env_sbs_rsc, "Partition failback policy for facility '%s': No action", rsc_fac_name(p_fdb));
            continue;
        }
        // Without a journal of its own this node should be the routers'
        // last choice for every range; a priority lowered for a catch-up
        // must not come back later either.
        uint32_t pctx = 0;
        while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &pctx)) {
            ppb->ppb_seq_nr = 0;
            rscprtn_reset_priswitch(ppb);
        }
        ZEB_TRACE(env_sbs_rsc, "Partition failback policy for facility '%s': partitions lose their priority",
                  rsc_fac_name(p_fdb));
    }
}

void rsc_jnl_unusable(const struct ncf_fdb_t *p_fdb, zeb_status_t sts)
{
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr || (fad->fad_flags & rsc_fad_jnl_up) != 0)
        return;
    ZEB_TRACE(env_sbs_rsc, "journal of facility '%s' cannot be opened (%08x): server opens fail",
              rsc_fac_name(fad->fad_facid), (unsigned)sts);
    fad->fad_flags |= rsc_fad_jnl_failed;
    // The opens parked until the history was read are answered now; the
    // history will not be read.
    uint32_t ctx = 0;
    while (auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_find(fad, rsc_dt_ppb_actnq, &ctx))) {
        rsc_DisposeOpenEvent(aq, fad->fad_facid, ZEB_STS_ERROPEJOU);
        ctx = 0;
    }
}

zeb_bool_t rsc_fac_has_ftm_channels(const struct ncf_fdb_t *p_fdb)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__ftm_override >= 0)
        return rsc__ftm_override != 0 ? ZEB_TRUE : ZEB_FALSE;
#endif
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    return fad != nullptr && fad->fad_fe_ftm_channels != 0 ? ZEB_TRUE : ZEB_FALSE;
}

void rsc_register_jam_hooks(void)
{
    static constexpr jam_partition_hooks_t hooks = {rsc_jnl_is_isolated, rsc_ApplyPartFailbackPolicy,
                                                    rsc_jnl_unusable, rsc_fac_has_ftm_channels};
    jam_set_partition_hooks(&hooks);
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
