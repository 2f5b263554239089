// A back end's partition through the engine's recoveries: the callbacks
// that end a recovery and move the partition's state, the temporary
// lowering of the partition's priority while it catches up, the closing of
// a partition's channels when it cannot recover, and what this subsystem
// does when a journal comes up.
#include "rsc/rsc_int.h"
#include "rsc/rsc.h"

#include "knl/knl_io.h"
#include "knl/knl_lock.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Below this wait between a transaction's creation and its hand-over to a
// server, the node keeps pace and its own priority comes back.
constexpr double rsc__priswitch_threshold = 30.0;

// -1: PRIORITY_SWITCH not read yet.
int rsc__priswitch = -1;

#ifdef ZEB_FAULT_INJECTION
int rsc__rcv_test_quorum = -1;
#endif

bool rsc__priswitch_on()
{
    if (rsc__priswitch < 0) {
        // Anything but a plain 0 or 1 leaves the switch off, as if unset.
        rsc__priswitch = 0;
        const char *v = env_getenv_val("PRIORITY_SWITCH");
        if (v != nullptr) {
            char *end = nullptr;
            long n = std::strtol(v, &end, 10);
            if (end != v && *end == '\0' && (n == 0 || n == 1))
                rsc__priswitch = (int)n;
            else
                ZEB_TRACE(rsc__sbs, "PRIORITY_SWITCH '%.32s' is not 0 or 1: priority switching off", v);
        }
    }
    return rsc__priswitch == 1;
}

uint32_t rsc__rcv_be_quorum(ncf_fdb_t *p_fdb)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__rcv_test_quorum >= 0)
        return (uint32_t)rsc__rcv_test_quorum;
#endif
    return quo_get_backend_quorum_state(p_fdb);
}

const char *rsc__rcv_prt_name(const rsc_ppb_t *ppb)
{
    return ppb->ppb_name[0] != '\0' ? ppb->ppb_name : "<no partition name>";
}

rsc_ppb_t *rsc__rcv_find_ppb(const char *who, ncf_fdb_t *p_fdb, rsc_krid_t krid)
{
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    rsc_ppb_t *ppb = fad != nullptr ? rsc__find_ppb_by_krid(fad, krid) : nullptr;
    if (ppb == nullptr)
        ZEB_TRACE(rsc__sbs, "%s: no partition with krid %X in facility %s", who, (unsigned)krid,
                  fad != nullptr ? rsc_fac_name(p_fdb) : "<none>");
    return ppb;
}

bool rsc__is_call_out(const rsc_ppb_t *ppb)
{
    return (ppb->ppb_curflg & RSC_OPE_CALL_OUT) != 0;
}

// A catch-up that ends, well or not, leaves the partition a standby of its
// range: stored without the transition's effects, since the routers'
// views decide at once what it becomes.
void rsc__catchup_ends(rsc_ppb_t *ppb)
{
    ppb->ppb_pst = rsc_ps_standby;
    rscprtn_set_partition_warning(ppb, 1);
    rsc_set_ppb_from_tpsbs(ppb);
}

void rsc__traced_only(const char *who, const rsc_ppb_t *ppb)
{
    ZEB_TRACE(rsc__sbs, "%s: partition %s krid %X in state %s, nothing to do", who, rsc__rcv_prt_name(ppb),
              (unsigned)ppb->ppb_krid, rsc_ps_to_str(ppb->ppb_pst));
}

struct rsc__priswitch_data_t {
    uint32_t krid;
    uint32_t fac_id;
};
static_assert(sizeof(rsc__priswitch_data_t) == 8, "event data is two words");

struct rsc__nonrecpar_data_t {
    uint32_t krid;
    uint32_t fac_id;
    zeb_status_t sts;
};
static_assert(sizeof(rsc__nonrecpar_data_t) == 12, "event data is three words");

void rsc__hdl_priswitch(uint32_t, uint32_t, void *data, uint32_t len)
{
    rscprtn__handle_priswitch(data, len);
}

void rsc__hdl_cl_nonrecpar(uint32_t, uint32_t, void *data, uint32_t len)
{
    rscprtn__hdl_cl_nonrecpar_chan(data, len);
}

} // namespace

/* ---- recovery callbacks ---- */

void rsc_rcvrycmpl(ncf_fdb_t *p_fdb, rsc_krid_t krid)
{
    rsc_ppb_t *ppb = rsc__rcv_find_ppb("rsc_rcvrycmpl", p_fdb, krid);
    if (ppb == nullptr)
        return;
    rsc__drop_held_rcv_fail(ppb);
    switch (ppb->ppb_pst) {
    case rsc_ps_lcl_rec:
        rsc__update_ppb_state(ppb, rsc__is_call_out(ppb) ? rsc_ps_active : rsc_ps_lcl_rec_cpl, nullptr);
        break;
    case rsc_ps_shd_rec:
        rsc__update_ppb_state(ppb, rsc_ps_shd_rec_cpl, nullptr);
        break;
    case rsc_ps_catchup:
        rsc__catchup_ends(ppb);
        break;
    default:
        rsc__traced_only("rsc_rcvrycmpl", ppb);
        break;
    }
}

// A failure report held back is moot once the engine reports again.
void rsc__drop_held_rcv_fail(rsc_ppb_t *ppb)
{
    if (ppb->ppb_rcv_fail_timer != 0)
        (void)tim_cancel_timer_id(ppb->ppb_rcv_fail_timer);
    ppb->ppb_rcv_fail_timer = 0;
}

void rsc__lcl_rec_failed(rsc_ppb_t *ppb)
{
    ppb->ppb_rcv_fail_us = knl_io_now_us();
    // A journal of another site that we could not read may be read by the
    // routers' next choice; one of our own cluster will not get better by
    // asking again.
    const bool elsewhere =
        ncf_is_own_node_id(&ppb->ppb_rvy_be) == 0 && knl_node_in_my_cluster(&ppb->ppb_rvy_be) == 0;
    const bool quorate = rsc__rcv_be_quorum(ppb->ppb_fdbptr) == quo_rqs_quorate;
    rsc__update_ppb_state(ppb, quorate && elsewhere ? rsc_ps_lcl_rec_icpl : rsc_ps_lcl_rec_fail, nullptr);
}

void rsc_rcvryfail(ncf_fdb_t *p_fdb, rsc_krid_t krid)
{
    rsc_ppb_t *ppb = rsc__rcv_find_ppb("rsc_rcvryfail", p_fdb, krid);
    if (ppb == nullptr)
        return;
    switch (ppb->ppb_pst) {
    case rsc_ps_lcl_rec:
        // A failure within a second of the last one reported waits for the
        // rest of that second: the routers ask again at once for a journal
        // that is still served, and a cause that stays (answers that keep
        // being refused) turned round without a pause, two log lines a turn.
        if (ppb->ppb_rcv_fail_us != 0 && knl_io_now_us() - ppb->ppb_rcv_fail_us < 1000000) {
            rsc__hold_rcv_fail(ppb);
            ZEB_TRACE(rsc__sbs, "krid %X: local recovery failed again within a second, report held",
                      (unsigned)ppb->ppb_krid);
            break;
        }
        rsc__lcl_rec_failed(ppb);
        break;
    case rsc_ps_shd_rec:
        rsc__update_ppb_state(ppb,
                              ppb->ppb_phr != nullptr && ppb->ppb_phr->phr_tx_remember_found == 1
                                  ? rsc_ps_remember
                                  : rsc_ps_shd_rec_fail,
                              nullptr);
        break;
    case rsc_ps_catchup:
        rsc__update_ppb_state(ppb, rsc_ps_shd_rec_fail, nullptr);
        break;
    default:
        rsc__traced_only("rsc_rcvryfail", ppb);
        break;
    }
}

void rsc_rcvryincmpl(ncf_fdb_t *p_fdb, rsc_krid_t krid, const knl_net_full_id_t *node)
{
    rsc_ppb_t *ppb = rsc__rcv_find_ppb("rsc_rcvryincmpl", p_fdb, krid);
    if (ppb == nullptr)
        return;
    rsc__drop_held_rcv_fail(ppb);
    if (node != nullptr && !rsc_is_no_node(node)) {
        ZEB_TRACE(rsc__sbs, "CRM has requested recovery from node %s next for krid %d", rsc_node_id_text(node),
                  (int)krid);
        rsc__update_ppb_state(ppb, ppb->ppb_pst, node);
        return;
    }
    switch (ppb->ppb_pst) {
    case rsc_ps_lcl_rec:
        rsc__update_ppb_state(ppb, rsc__is_call_out(ppb) ? rsc_ps_active : rsc_ps_lcl_rec_icpl, nullptr);
        break;
    case rsc_ps_shd_rec:
        rsc__update_ppb_state(ppb, rsc_ps_shd_rec_icpl, nullptr);
        break;
    case rsc_ps_catchup:
        rsc__catchup_ends(ppb);
        break;
    default:
        rsc__traced_only("rsc_rcvryincmpl", ppb);
        break;
    }
}

/* ---- priority switching ---- */

void rsc_set_priswitch_ability(uint32_t on)
{
    rsc__priswitch = on != 0 ? 1 : 0;
    ZEB_TRACE(rsc__sbs, "priority switching %s", on != 0 ? "on" : "off");
}

void rscprtn_lower_priority_ppb(rsc_ppb_t *ppb)
{
    if (ppb == nullptr || !rsc__priswitch_on())
        return;
    // Lowering twice must not lose the priority kept the first time.
    if (ppb->ppb_should_revert_pri == 0)
        ppb->ppb_orig_seq_nr = ppb->ppb_seq_nr;
    ppb->ppb_seq_nr = 0;
    ppb->ppb_should_revert_pri = 1;
    ppb->ppb_bg_rec_comp = 0;
    ZEB_TRACE(rsc__sbs, "lowered priority of partition %s from %lu to 0 while it catches up",
              rsc__rcv_prt_name(ppb), (unsigned long)ppb->ppb_orig_seq_nr);
}

uint32_t rscprtn_revert_priority(rsc_ppb_t *ppb, uint32_t notify)
{
    if (ppb == nullptr)
        return 0;
    if (ppb->ppb_should_revert_pri == 0) {
        // With the switch off there is nothing that could have lowered it.
        if (!rsc__priswitch_on())
            return 1;
        ZEB_TRACE(rsc__sbs, "not reverting priority because not lowered for partition %s", rsc__rcv_prt_name(ppb));
        return 0;
    }
    // A priority lowered before the switch was turned off still comes back,
    // or the partition would stay last at the routers for good.
    const uint32_t from = ppb->ppb_seq_nr;
    ppb->ppb_seq_nr = ppb->ppb_orig_seq_nr;
    ppb->ppb_orig_seq_nr = 0;
    ppb->ppb_should_revert_pri = 0;
    ZEB_TRACE(rsc__sbs, "reverted from priority %lu to %lu", (unsigned long)from, (unsigned long)ppb->ppb_seq_nr);
    switch (notify) {
    case 2:
        // Priorities count when the routers elect, so the partition is
        // declared afresh: back to waiting for quorum (the routers drop the
        // range) and on from the routers' views, whose next declarations
        // carry the restored priority.
        rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
        rsc_set_ppb_from_tpsbs(ppb);
        break;
    case 1:
        rsc_set_ppb_from_tpsbs(ppb);
        break;
    default:
        ZEB_TRACE(rsc__sbs, "not notifying router of partition state change");
        break;
    }
    return 1;
}

zeb_bool_t rscprtn_is_priority_lowered(const rsc_ppb_t *ppb)
{
    if (ppb == nullptr || !rsc__priswitch_on())
        return ZEB_FALSE;
    return ppb->ppb_should_revert_pri != 0 ? ZEB_TRUE : ZEB_FALSE;
}

zeb_bool_t rscprtn_is_bg_rec_complete(const rsc_ppb_t *ppb)
{
    if (ppb == nullptr)
        return ZEB_TRUE;
    return ppb->ppb_bg_rec_comp != 0 ? ZEB_TRUE : ZEB_FALSE;
}

void rscprtn_set_bg_rec_comp(rsc_ppb_t *ppb, zeb_bool_t done)
{
    if (ppb != nullptr)
        ppb->ppb_bg_rec_comp = done != 0 ? 1 : 0;
}

void rscprtn_reset_priswitch(rsc_ppb_t *ppb)
{
    if (ppb == nullptr)
        return;
    ppb->ppb_orig_seq_nr = 0;
    ppb->ppb_should_revert_pri = 0;
    ppb->ppb_bg_rec_comp = 0;
}

void rscprtn_set_ptn_tx_delay(rsc_ppb_t *ppb, double secs)
{
    if (ppb == nullptr)
        return;
    // A clock set back gives a negative wait; a wait beyond the word, the
    // largest value.
    ppb->ppb_txn_delay = !(secs > 0.0) ? 0u : secs >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)secs;
}

void rscprtn_maybe_schedule_priswitch(rsc_ppb_t *ppb, double wait_secs)
{
    if (ppb == nullptr)
        return;
    rscprtn_set_ptn_tx_delay(ppb, wait_secs);
    if (!rscprtn_is_priority_lowered(ppb) || !rscprtn_is_bg_rec_complete(ppb))
        return;
    if (!(wait_secs < rsc__priswitch_threshold)) {
        ZEB_TRACE(rsc__sbs, "not reverting, betb unprocessed for %.2f seconds (threshold %d)", wait_secs,
                  (int)rsc__priswitch_threshold);
        return;
    }
    if (ppb->ppb_fdbptr == nullptr)
        return;
    // The reversion runs the state machine, which must not run inside the
    // engine's hand-over of a transaction: post it.
    rsc__priswitch_data_t d{ppb->ppb_krid, ppb->ppb_fdbptr->fdb_id};
    zeb_status_t sts = evt_gen(env_sbs_rsc, rsc_evt_priswitch, &d, sizeof d);
    if (!zeb_sts_ok(sts)) {
        ZEB_TRACE(rsc__sbs, "could not post priority reversion for krid %X: %X", (unsigned)d.krid, (unsigned)sts);
        return;
    }
    ZEB_TRACE(rsc__sbs, "scheduled priority reversion because this node has caught up in transaction processing");
}

void rscprtn__handle_priswitch(const void *data, uint32_t len)
{
    rsc__priswitch_data_t d{};
    if (data == nullptr || len < sizeof d) {
        ZEB_TRACE(rsc__sbs, "priority reversion event of %u bytes dropped", (unsigned)len);
        return;
    }
    std::memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(d.fac_id);
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr) {
        ZEB_TRACE(rsc__sbs, "facility with fdb_id %u does not exist, so no need to revert priorities",
                  (unsigned)d.fac_id);
        return;
    }
    // The partition stands in for the engine's key-range block here: the
    // one the engine would find by krid belongs to this partition.
    rsc_ppb_t *ppb = rsc__find_ppb_by_krid(fad, d.krid);
    if (ppb == nullptr) {
        ZEB_TRACE(rsc__sbs, "krb with kr_id %u does not exist so no need to revert priorities", (unsigned)d.krid);
        return;
    }
    (void)rscprtn_revert_priority(ppb, 2);
}

/* ---- channels of a partition that cannot recover ---- */

void rscprtn__hdl_cl_nonrecpar_chan(const void *data, uint32_t len)
{
    rsc__nonrecpar_data_t d{};
    if (data == nullptr || len < sizeof d) {
        ZEB_TRACE(rsc__sbs, "non-recoverable partition event of %u bytes dropped", (unsigned)len);
        return;
    }
    std::memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(d.fac_id);
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr) {
        ZEB_TRACE(rsc__sbs, "facility %u gone: channels of krid %X need no closing", (unsigned)d.fac_id,
                  (unsigned)d.krid);
        return;
    }
    rsc_ppb_t *ppb = rsc__find_ppb_by_krid(fad, d.krid);
    if (ppb == nullptr) {
        ZEB_TRACE(rsc__sbs, "no partition with krid %X in facility %s: no channels to close", (unsigned)d.krid,
                  rsc_fac_name(p_fdb));
        return;
    }
    ZEB_TRACE(rsc__sbs, "closing the channels of non-recoverable partition %s with %X", rsc__rcv_prt_name(ppb),
              (unsigned)d.sts);
    rscdelfc_abort_declares(ppb, d.sts);
}

void rsc__listen_priswitch_events(void)
{
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_priswitch, rsc__hdl_priswitch, "env_sbs_rsc rsc_evt_priswitch");
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, rsc__hdl_cl_nonrecpar,
                        "env_sbs_rsc rsc_evt_cl_nonrecpar_chan");
}

/* ---- journal events ---- */

namespace {

// Resumes every FOREIGN_TM requester that waits for the own journal;
// answers how many.  Each resumption may answer and free its own block, so
// the waiting ones are listed first and each is looked for again before it
// is resumed.
uint32_t rsc__resume_ftm_requesters(ncf_fdb_t *p_fdb, rsc_fad_t *fad)
{
    void *reqh = rdm_first(fad, rsc_dt_req_dpb_hdr);
    if (reqh == nullptr) {
        ZEB_TRACE(rsc__sbs, "facility %s has no requester header", rsc_fac_name(p_fdb));
        return 0;
    }
    std::vector<rsc_dpb_t *> waiting;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(reqh, rsc_dt_dpb, &ctx)))
        if (dpb->dpb_req_sts == rsc_rs_wait_jnlscan && (dpb->dpb_dclflg & RSC_OPE_FOREIGN_TM) != 0)
            waiting.push_back(dpb);
    uint32_t resumed = 0;
    for (rsc_dpb_t *want : waiting) {
        reqh = rdm_first(fad, rsc_dt_req_dpb_hdr);
        bool still = false;
        ctx = 0;
        while (reqh != nullptr && !still)
            if (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(reqh, rsc_dt_dpb, &ctx)))
                still = dpb == want && dpb->dpb_req_sts == rsc_rs_wait_jnlscan;
            else
                break;
        if (!still)
            continue;
        ZEB_TRACE(rsc__sbs, "journal up: resuming FOREIGN_TM requester pid %u chan %u", (unsigned)want->dpb_pid,
                  (unsigned)want->dpb_chan);
        rsc_complete_req_decl(p_fdb, want);
        resumed++;
    }
    return resumed;
}

} // namespace

zeb_status_t rsc_hdl_jam_event(jam_evt_code_t code, const knl_net_full_id_t *jnl_node_id, ncf_fdb_t *p_fdb)
{
    if (code != JNL_UP || jnl_node_id == nullptr || p_fdb == nullptr)
        return ZEB_STS_OK;
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr)
        return ZEB_STS_OK;
    const bool fe = (fad->fad_flags & rsc_fad_fe) != 0;
    const bool be = (fad->fad_flags & rsc_fad_be) != 0;
    const bool tr = (fad->fad_flags & rsc_fad_tr) != 0;
    const bool tr_call_out = tr && (p_fdb->fdb_attr & ncf_fdb_at_tr_call_out) != 0;
    if (fe && !be && !tr_call_out && ncf_is_own_node_id(jnl_node_id) != 0) {
        if (rsc__resume_ftm_requesters(p_fdb, fad) != 0)
            return ZEB_STS_OK;
        // The facility may have been taken down by an answer.
        fad = rsc_find_fad(p_fdb);
        if (fad == nullptr)
            return ZEB_STS_OK;
    }
    if ((fad->fad_flags & rsc_fad_tr) == 0)
        return ZEB_STS_OK;
    rsc__retry_router_recoveries(fad, jnl_node_id);
    return ZEB_STS_OK;
}

#ifdef ZEB_FAULT_INJECTION
void rsc_test_set_rcv_be_quorum(int state)
{
    rsc__rcv_test_quorum = state < 0 ? -1 : state;
}

void rsc_test_reset_priswitch(void)
{
    rsc__priswitch = -1;
}
#endif
