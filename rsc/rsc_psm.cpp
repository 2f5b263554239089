// The back end's partition state machine: every partition turns the views
// of the facility's routers (one rsc_tpsb_t each) and the back-end quorum
// into its own state, tells the routers the result (DCLSRV) and starts the
// engine's work for it.  Also here: the node's krid table, the two
// partition timers (priority switch and router-OK check) and the partition
// pass run on router link changes.
#include "rsc/rsc_int.h"

#include "crm/crm.h"
#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cctype>
#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Indexed directly by state number in rsc_ps_to_str, so the order here must follow the state
// numbers. The range tests further down lean on the same order: STANDBY is 11, ACTIVE 12, PRI_ACT
// 13, SEC_ACT 14 and REMEMBER 15.
const char *const rsc__ps_names[RSC_PRT_PS_COUNT] = {
    "WT_TR_OK", "WT_QUORUM", "LCL_REC",  "LCL_REC_FAIL", "LCL_REC_ICPL", "LCL_REC_CPL",
    "SHD_REC",  "SHD_REC_FAIL", "SHD_REC_ICPL", "SHD_REC_CPL", "CATCHUP", "STANDBY",
    "ACTIVE",   "PRI_ACT",   "SEC_ACT",  "REMEMBER",     "NO_SERVERS",   "RUNDOWN",
};
static_assert(sizeof rsc__ps_names / sizeof rsc__ps_names[0] == RSC_PRT_PS_COUNT);

const char *const rsc__policy_names[] = {"standby", "shadow", "pre-V3.2 compatible"};

const char *const rsc__tpsb_p[] = {
    "%O(ncf_ndb_t)*tpsb_ndbptr%O(rsc_prt_ps_t)tpsb_pst%O(rsc_ppb_t)*tpsb_ppbptr%O(knl_net_full_id_t)tpsb_rvy_be", ""};

// Set when the ACP first writes the default timer delays, so that a second call of
// rsc__listen_timer_events in this process does not overwrite delays that SET NODE has changed
// since.
bool rsc__delays_set;

#ifdef ZEB_FAULT_INJECTION
// A value of 0 or more replaces the quorum that rsc__be_quorum reports; -1 means no override.
int rsc__test_be_quorum = -1;
std::string rsc__test_log;
#endif

void rsc__test_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// In a build without ZEB_FAULT_INJECTION nothing is recorded, but the callers' arguments are still
// evaluated. With it, each note becomes one line of the log, cut to fit the 200-byte buffer.
void rsc__test_note(const char *fmt, ...)
{
#ifdef ZEB_FAULT_INJECTION
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    (void)knl_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    rsc__test_log += line;
    rsc__test_log += '\n';
#else
    (void)fmt;
#endif
}

// The result points into the partition block unless the name is empty, so it must not be kept
// longer than the block lives.
const char *rsc__prt_name(const rsc_ppb_t *ppb)
{
    return ppb->ppb_name[0] != '\0' ? ppb->ppb_name : "<no partition name>";
}

uint32_t rsc__be_quorum(ncf_fdb_t *p_fdb)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__test_be_quorum >= 0)
        return (uint32_t)rsc__test_be_quorum;
#endif
    return quo_get_backend_quorum_state(p_fdb);
}

bool rsc__router_quorate(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    // The router must belong to the facility and the link check must answer exactly
    // ZEB_STS_TRINQUO; any other status counts as not quorate.
    if (p_fdb == nullptr || p_ndb == nullptr || ncf_get_fac(p_ndb, p_fdb) == nullptr)
        return false;
    uint32_t id = 0;
    return ncf_check_router_link(p_fdb, p_ndb, &id) == ZEB_STS_TRINQUO;
}

// Every DCLSRV of the state machine goes through here, so that a test can
// see what each router was told.
void rsc__dclsrv(rsc_ppb_t *ppb, rsc_tpsb_t *tpsb)
{
    ZEB_TRACE(rsc__sbs, "DCLSRV krid %X state %s to TR %s", (unsigned)ppb->ppb_krid, rsc_ps_to_str(ppb->ppb_pst),
              rsc_ndb_name(tpsb->tpsb_ndbptr));
    rsc__test_note("dclsrv %s %s", rsc_ndb_name(tpsb->tpsb_ndbptr), rsc_ps_to_str(ppb->ppb_pst));
    // The state announced is the one in ppb_pst at this moment, so a caller stores the state there
    // before it calls. get_view_of_all_tpsbs_if_active even swaps it for one call to announce a
    // state that is only proposed.
    rsc_send_dclsrv(ppb, tpsb, 0);
}

void rsc__kr_state(rsc_ppb_t *ppb, uint32_t kr_state, const knl_net_full_id_t *node)
{
    rsc__test_note("krs %u %s", (unsigned)kr_state, node != nullptr ? rsc_node_id_text(node) : "-");
    crm_set_kr_state(ppb->ppb_krid, ppb->ppb_fdbptr, kr_state, node);
}

void rsc__reset_views(rsc_ppb_t *ppb, bool clear_rvy)
{
    // Back to WT_QUORUM means "this router has said nothing yet". The recovery nodes survive
    // unless clear_rvy is set: losing quorum clears them, while entering WT_QUORUM and the extra
    // round before REMEMBER keep them.
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx))) {
        t->tpsb_pst = rsc_ps_wt_quorum;
        if (clear_rvy)
            t->tpsb_rvy_be = rsc_no_node;
    }
}

bool rsc__is_active_state(uint32_t s)
{
    // A range test on the state numbers: 12 (ACTIVE) to 15 (REMEMBER) pass, STANDBY with 11 does
    // not. A state inserted between them would count as active too.
    return s >= rsc_ps_active && s <= rsc_ps_remember;
}

// The states in which the master router alone decides.
bool rsc__is_early_state(uint32_t s)
{
    // SHD_REC_CPL is absent because it is decided from all routers' views. LCL_REC, SHD_REC and
    // CATCHUP are absent because rsc_set_ppb_from_tpsbs returns for them before it asks this
    // question.
    switch (s) {
    case rsc_ps_wt_tr_ok:
    case rsc_ps_wt_quorum:
    case rsc_ps_lcl_rec_fail:
    case rsc_ps_lcl_rec_icpl:
    case rsc_ps_lcl_rec_cpl:
    case rsc_ps_shd_rec_fail:
    case rsc_ps_shd_rec_icpl:
        return true;
    default:
        return false;
    }
}

// The recovery back end's display name, upper case, into the counters.
void rsc__note_rvy_be(rsc_prt_counter_t *cnt, const knl_net_full_id_t *rvy)
{
    if (cnt == nullptr)
        return;
    const char *text = rsc_node_id_text(rvy);
    size_t i = 0;
    // Stops one byte short of the field so that a terminating zero fits. The cast to unsigned char
    // matters because toupper is undefined for negative values.
    for (; i + 1 < sizeof cnt->rsc_rvy_be && text[i] != '\0'; i++)
        cnt->rsc_rvy_be[i] = (char)std::toupper((unsigned char)text[i]);
    // Clears everything after the name, which both terminates it and removes the tail of a longer
    // name stored earlier.
    std::memset(cnt->rsc_rvy_be + i, 0, sizeof cnt->rsc_rvy_be - i);
}

uint32_t rsc__start_timer(rsc_ppb_t *ppb, uint32_t evtcod, uint32_t secs)
{
    // The timer carries the facility id and krid, not a pointer, because the partition may be gone
    // when it fires; rsc__timer_ppb looks it up again. A partition without a facility gets id 0.
    rsc_prt_timer_data_t d{ppb->ppb_fdbptr != nullptr ? ppb->ppb_fdbptr->fdb_id : 0, ppb->ppb_krid};
    // Starts at 0, the value that the callers' timer fields use for "no timer running".
    uint32_t id = 0;
    (void)tim_set_timer(env_sbs_rsc, evtcod, &d, sizeof d, secs, &id);
    return id;
}

// A recovery back end that the shadow rules refuse: the matching incomplete
// state, told to the master only.  The event masks are not sent.
void rsc__refuse_rvy_be(rsc_ppb_t *ppb, uint32_t icpl, rsc_prt_counter_t *cnt)
{
    ZEB_TRACE(rsc__sbs, "krid %X: recovery back end %s not acceptable, going to %s", (unsigned)ppb->ppb_krid,
              rsc_node_id_text(&ppb->ppb_rvy_be), rsc_ps_to_str(icpl));
    // Replaces the recovery state that the running transition has already stored. It has to happen
    // before the DCLSRV below, which announces ppb_pst.
    ppb->ppb_pst = icpl;
    if (rsc_tpsb_t *m = ppb->ppb_master_tpsb) {
        m->tpsb_pst = icpl;
        rsc__dclsrv(ppb, m);
    } else {
        // With no master to tell, the incomplete state is dropped and the partition waits in
        // WT_QUORUM; the histogram below then counts that state.
        ppb->ppb_pst = rsc_ps_wt_quorum;
    }
    if (cnt != nullptr)
        rsc_hist_add_ulong(&cnt->bpt_state_hist, ppb->ppb_pst);
    rscprtn_set_partition_warning(ppb, 1);
}

// Shadow mode: a local recovery reads a journal of our own site, a shadow
// recovery one of the other site.  With NO_STANDBY the own site is this
// node alone.
bool rsc__rvy_be_local(const rsc_ppb_t *ppb)
{
    // Example: a recovery back end on another node of our own cluster is local in the normal case,
    // but belongs to the shadow side under RSC_OPE_NO_STANDBY, where only this very node is local.
    if (ppb->ppb_curflg & RSC_OPE_NO_STANDBY)
        return ncf_is_own_node_id(&ppb->ppb_rvy_be) != 0;
    return knl_node_in_my_cluster(&ppb->ppb_rvy_be) != 0;
}

} // namespace

/* ---- names ---- */

const char *rsc_ps_to_str(uint32_t state)
{
    // A number beyond the table gives a readable text, not a null pointer, so the result can go
    // straight into a trace or log format.
    return state < RSC_PRT_PS_COUNT ? rsc__ps_names[state] : "UNKNOWN - update rsc_ps_to_str()";
}

const char *rsc_failover_policy_to_str(uint32_t policy)
{
    return policy < sizeof rsc__policy_names / sizeof rsc__policy_names[0] ? rsc__policy_names[policy] : "unknown";
}

int rsc_is_standby_state(uint32_t state)
{
    return state == rsc_ps_standby ? 1 : 0;
}

void rsc_psm_define_types(void)
{
    // Registers size, alignment and field description under rsc_dt_tpsb, the type number by which
    // the views are created and searched in this code.
    ddc_define_ds("rsc_tpsb_t", rsc_dt_tpsb, sizeof(rsc_tpsb_t), alignof(rsc_tpsb_t), 0, nullptr, "", rsc__tpsb_p);
}

/* ---- router views ---- */

rsc_tpsb_t *rsc__create_tpsb(rsc_ppb_t *ppb, ncf_ndb_t *p_ndb)
{
    // The view is created under the partition block, which is what lets rdm_find on the block walk
    // all views. Zeroing leaves the recovery node with size 0, which rsc_ppb_quo_check reads as
    // "no node named".
    auto *t = static_cast<rsc_tpsb_t *>(RDM_CREATE(rsc__sbs, ppb, rsc_dt_tpsb));
    std::memset(t, 0, sizeof *t);
    t->tpsb_ndbptr = p_ndb;
    t->tpsb_pst = rsc_ps_wt_quorum;
    t->tpsb_ppbptr = ppb;
    return t;
}

rsc_tpsb_t *rsc__find_tpsb(rsc_ppb_t *ppb, ncf_ndb_t *p_ndb)
{
    // Matches on the router's node block pointer. A null result is normal: the router has no view
    // for this partition until a link gain creates one.
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx)))
        if (t->tpsb_ndbptr == p_ndb)
            return t;
    return nullptr;
}

void rsc__send_dclsrv_to_differing_trs(rsc_ppb_t *ppb)
{
    // The first walk tells the partition's state to each router whose recorded view differs from
    // it. Routers that already hold this state get no message.
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx)))
        if (t->tpsb_pst != ppb->ppb_pst)
            rsc__dclsrv(ppb, t);
    // A view still at WT_QUORUM moves to WT_TR_OK: the router has been asked and its answer is
    // awaited. Left at WT_QUORUM, it would be asked again by the next pass over the views.
    ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx)))
        if (t->tpsb_pst == rsc_ps_wt_quorum)
            t->tpsb_pst = rsc_ps_wt_tr_ok;
}

/* ---- the transition engine ---- */

void rsc__update_ppb_state_nolog(rsc_ppb_t *ppb, uint32_t new_state, const knl_net_full_id_t *rvy_be)
{
    const uint32_t old = ppb->ppb_pst;
    // A repeated state is dropped, with two exceptions. STANDBY goes through again to renew the
    // key range state, and a call that names a recovery node goes through because the node may be
    // new although the state is not.
    if (new_state == old && new_state != rsc_ps_standby && rvy_be == nullptr) {
        ZEB_TRACE(rsc__sbs, "ignoring update - krid %d state unchanged", (int)ppb->ppb_krid);
        return;
    }
    env_node_counters_t *nc = env_get_node_counters();
    if (new_state != old) {
        // Counts entries into the active group only: STANDBY to ACTIVE adds one, PRI_ACT to
        // REMEMBER adds nothing.
        if (rsc__is_active_state(new_state) && !rsc__is_active_state(old) && nc != nullptr)
            nc->be_ptn_activations++;
        // Both waiting states share ppb_timer_id, and each starts its timer only when the field is
        // 0. Cancelling on exit therefore does two things: the old check cannot fire in a later
        // state, and the next wait can start its own timer.
        if ((old == rsc_ps_wt_quorum || old == rsc_ps_wt_tr_ok) && ppb->ppb_timer_id != 0) {
            ZEB_TRACE(rsc__sbs, "partition %s exited %s before %u seconds, cancelling check", rsc__prt_name(ppb),
                      old == rsc_ps_wt_quorum ? "wt_quorum" : "wt_tr_ok",
                      nc == nullptr                ? 0u
                      : old == rsc_ps_wt_quorum ? (unsigned)nc->rsc_priswitch_delay
                                                   : (unsigned)nc->rsc_tr_ok_delay);
            (void)tim_cancel_timer_id(ppb->ppb_timer_id);
            ppb->ppb_timer_id = 0;
        }
    }
    // Stored before the switch because the DCLSRV messages sent from the cases announce ppb_pst.
    // Some cases replace it again, so code after the switch must read ppb_pst and not new_state.
    ppb->ppb_pst = new_state;
    if (rvy_be != nullptr)
        ppb->ppb_rvy_be = *rvy_be;

    // Either look-up may find nothing, hence the null tests on cnt and fad below; the transition
    // itself goes on without them.
    rsc_prt_counter_t *cnt = rsc_get_prt_counter(ppb->ppb_krid);
    rsc_fad_t *fad = rsc_find_fad(ppb->ppb_fdbptr);
    switch (new_state) {
    case rsc_ps_wt_tr_ok:
    case rsc_ps_lcl_rec_fail:
    case rsc_ps_lcl_rec_icpl:
    case rsc_ps_lcl_rec_cpl:
    case rsc_ps_shd_rec_fail:
    case rsc_ps_shd_rec_icpl:
        if (rsc_tpsb_t *m = ppb->ppb_master_tpsb) {
            // Recording the state as the master's own view lets get_master_tpsbs_view_if_in_rvy
            // recognise a later repeat of a failed state.
            m->tpsb_pst = new_state;
            rsc__dclsrv(ppb, m);
            if (new_state == rsc_ps_wt_tr_ok && old != new_state && nc != nullptr && nc->rsc_tr_ok_delay != 0 &&
                fad != nullptr && ppb->ppb_timer_id == 0) {
                // Reached only on entry into WT_TR_OK and with a delay other than 0; the default
                // of 0 leaves this check off. When the timer fires in the same state,
                // rscdclut__check_tr_ok aborts the pending declares.
                ZEB_TRACE(rsc__sbs, "Registering WT_TR_OK timer of %u seconds for partition %s ",
                          (unsigned)nc->rsc_tr_ok_delay, rsc__prt_name(ppb));
                ppb->ppb_timer_id = rsc__start_timer(ppb, rsc_evt_check_trok, nc->rsc_tr_ok_delay);
            }
        } else {
            // Only a master may hear these states; without one we wait.
            // A recovery can end while the routers change (the engine's
            // report comes when its walk does): once quorum and a router
            // are back before it, no event looks at the partition again,
            // so it looks again itself.
            ppb->ppb_pst = rsc_ps_wt_quorum;
            if (ppb->ppb_wait_master_timer == 0)
                ppb->ppb_wait_master_timer = rsc__start_timer(ppb, rsc_evt_wait_master, 1);
        }
        break;
    case rsc_ps_wt_quorum:
        rscprtn_revert_priority(ppb, 0);
        // Runs the priority check if the partition stays here for the whole delay. Coming from
        // WT_TR_OK, the shared timer was cancelled above, so the field is free. With sequence
        // number 0 there is no priority left to take away and no timer is needed.
        if ((ppb->ppb_curflg & RSC_OPE_SHADOW) && ppb->ppb_timer_id == 0 && ppb->ppb_seq_nr != 0 && nc != nullptr &&
            nc->rsc_priswitch_delay != 0)
            ppb->ppb_timer_id = rsc__start_timer(ppb, rsc_evt_checkpri, nc->rsc_priswitch_delay);
        if (old != rsc_ps_wt_tr_ok) {
            // The key range stops here and waits to be declared again.
            rsc__kr_state(ppb, crm_krs_lcl_rec, nullptr);
            if (fad != nullptr) {
                rsc__test_note("delscl");
                rsc__SendPpbDelscl(ppb);
            }
            // Answers given before the stop no longer count, so each router will be asked anew.
            // The recovery nodes stay; rsc_set_ppb_from_tpsbs clears those itself when quorum is
            // lost.
            rsc__reset_views(ppb, false);
        }
        // Forgetting the master makes the next rsc_set_ppb_from_tpsbs choose one again through
        // get_master_tr.
        ppb->ppb_master_tpsb = nullptr;
        break;
    case rsc_ps_lcl_rec:
        if ((ppb->ppb_curflg & RSC_OPE_SHADOW) && !rsc__rvy_be_local(ppb)) {
            rsc__refuse_rvy_be(ppb, rsc_ps_lcl_rec_icpl, cnt);
            // Returning here skips the common tail on purpose: rsc__refuse_rvy_be has already
            // updated the histogram and the partition warning for the state it chose.
            return;
        }
        rsc__note_rvy_be(cnt, &ppb->ppb_rvy_be);
        // One more journal for this recovery. The count goes back to 0 in
        // get_view_of_all_tpsbs_if_active when a router's request for a local recovery is taken up
        // there.
        if (cnt != nullptr)
            cnt->rsc_lcl_rvy_scanned++;
        rsc__kr_state(ppb, crm_krs_lcl_rec, &ppb->ppb_rvy_be);
        break;
    case rsc_ps_shd_rec:
        if ((ppb->ppb_curflg & RSC_OPE_SHADOW) && rsc__rvy_be_local(ppb)) {
            rsc__refuse_rvy_be(ppb, rsc_ps_shd_rec_icpl, cnt);
            return;
        }
        // With ppb_ignore_rec set the shadow recovery is not started: it is reported as incomplete
        // at once and the key range state is not changed here. Entering REMEMBER clears the mark
        // again.
        if (ppb->ppb_ignore_rec != 0) {
            rsc_rcvryincmpl(ppb->ppb_fdbptr, ppb->ppb_krid, nullptr);
        } else {
            rsc__note_rvy_be(cnt, &ppb->ppb_rvy_be);
            if (cnt != nullptr)
                cnt->rsc_shd_rvy_scanned++;
            rsc__kr_state(ppb, crm_krs_shd_rec, &ppb->ppb_rvy_be);
        }
        break;
    case rsc_ps_shd_rec_cpl:
        rsc__send_dclsrv_to_differing_trs(ppb);
        break;
    case rsc_ps_catchup:
        rsc__send_dclsrv_to_differing_trs(ppb);
        // The engine has no separate catch-up state here: it gets the shadow recovery state
        // together with the node to read from.
        rsc__kr_state(ppb, crm_krs_shd_rec, &ppb->ppb_rvy_be);
        break;
    case rsc_ps_standby:
        // The routers are told on entry only. A repeated STANDBY, which the check at the top lets
        // through, just renews the key range state.
        if (old != rsc_ps_standby)
            rsc__send_dclsrv_to_differing_trs(ppb);
        rsc__kr_state(ppb, crm_krs_lcl_rec, nullptr);
        break;
    case rsc_ps_active:
    case rsc_ps_pri_act:
    case rsc_ps_sec_act:
        rsc__send_dclsrv_to_differing_trs(ppb);
        rsc__kr_state(ppb, new_state == rsc_ps_active    ? crm_krs_active
                           : new_state == rsc_ps_pri_act ? crm_krs_pri_act
                                                         : crm_krs_sec_act,
                      nullptr);
        if (new_state != rsc_ps_active && ppb->ppb_phr != nullptr)
            ppb->ppb_phr->phr_tx_remember_found = 0;
        break;
    case rsc_ps_remember:
        rscprtn_revert_priority(ppb, 1);
        // The revert may have re-derived the state already; then that pass
        // did the rest.
        if (ppb->ppb_pst != rsc_ps_remember)
            return;
        rsc__send_dclsrv_to_differing_trs(ppb);
        rsc__kr_state(ppb, crm_krs_pri_lone, nullptr);
        // The request to ignore a shadow recovery ends here, so the next SHD_REC reads the journal
        // again.
        ppb->ppb_ignore_rec = 0;
        break;
    default: // NO_SERVERS, RUNDOWN
        break;
    }

    if (fad != nullptr)
        rsc__send_updmsk(fad, 2);
    // Counts the state actually reached. Example: WT_TR_OK requested without a master has become
    // WT_QUORUM by now and is counted as that.
    if (cnt != nullptr)
        rsc_hist_add_ulong(&cnt->bpt_state_hist, ppb->ppb_pst);
    // STANDBY (11) to SEC_ACT (14) clear the warning. REMEMBER (15) keeps it although the
    // partition is active, because it runs without its partner.
    const bool settled = ppb->ppb_pst >= rsc_ps_standby && ppb->ppb_pst <= rsc_ps_sec_act;
    rscprtn_set_partition_warning(ppb, settled ? 0 : 1);
}

void rsc__update_ppb_state(rsc_ppb_t *ppb, uint32_t new_state, const knl_net_full_id_t *rvy_be)
{
    const uint32_t old = ppb->ppb_pst;
    rsc__update_ppb_state_nolog(ppb, new_state, rvy_be);
    // Compares the state reached, not the one requested. A refused LCL_REC is logged as a change
    // to LCL_REC_ICPL, and a request that ends in the old state logs nothing.
    if (ppb->ppb_pst == old)
        return;
    // Names are copied: the facility name comes from a shared buffer.
    char fac[NCF_FAC_NAME_SIZE + 1];
    std::snprintf(fac, sizeof fac, "%s", rsc_fac_name(ppb->ppb_fdbptr));
    (void)ERR_LOG(ZEB_STS_PRTSTATRA, rsc_ps_to_str(old), rsc_ps_to_str(ppb->ppb_pst), (int)ppb->ppb_krid, fac,
                  rsc__prt_name(ppb));
}

/* ---- the master router and the derivation from the views ---- */

ncf_ndb_t *get_master_tr(rsc_ppb_t *ppb)
{
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    // Only a definite quorum will do: while it is uncertain no new master is chosen, although
    // rsc_set_ppb_from_tpsbs itself carries on in that case.
    if (p_fdb == nullptr || rsc__be_quorum(p_fdb) != quo_rqs_quorate)
        return nullptr;
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex_sorted(rsc__sbs, p_fdb, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, 0, &list, &n);
    ncf_ndb_t *master = nullptr;
    // The first quorate router in the sorted list wins, so the sort order decides between several
    // candidates.
    for (uint32_t i = 0; list != nullptr && i < n && master == nullptr; i++)
        if (rsc__router_quorate(p_fdb, list[i]))
            master = list[i];
    // Frees only the list; the node block picked from it is still used by the caller. This runs
    // whether or not a master was found.
    ncf_free_address_list(rsc__sbs, list);
    if (master == nullptr)
        rsc__add_ppb_history(ppb, rsc_ppb_e_no_quorate_tr, ppb->ppb_pst);
    return master;
}

int get_master_tpsbs_view_if_in_rvy(rsc_ppb_t *ppb, rsc_tpsb_t *m0, uint32_t *state)
{
    // Returns 1 when *state holds the state to go to, and 0 when there is nothing more to do. m0
    // is the master from before the caller looked for one, so a difference means that one has just
    // been found.
    rsc_tpsb_t *m = ppb->ppb_master_tpsb;
    if (m == m0) {
        // No master before and none now: *state stays the partition's own state, and the caller's
        // update is then ignored as unchanged.
        if (m == nullptr)
            return 1;
        switch (m->tpsb_pst) {
        case rsc_ps_wt_quorum:
            // A master that has said nothing since the reset is treated as asking for WT_TR_OK, so
            // the partition declares itself and waits for the answer.
            m->tpsb_pst = rsc_ps_wt_tr_ok;
            [[fallthrough]];
        case rsc_ps_wt_tr_ok:
        case rsc_ps_lcl_rec:
        case rsc_ps_shd_rec:
        case rsc_ps_catchup:
        case rsc_ps_standby:
        case rsc_ps_active:
        case rsc_ps_pri_act:
        case rsc_ps_sec_act:
            *state = m->tpsb_pst;
            ZEB_TRACE(rsc__sbs, "master asked krid %d to go to state %s", (int)ppb->ppb_krid, rsc_ps_to_str(*state));
            // A catch-up is started once: the next step needs a new DCLSTS.
            if (m->tpsb_pst == rsc_ps_catchup)
                m->tpsb_pst = rsc_ps_wt_quorum;
            return 1;
        case rsc_ps_lcl_rec_fail:
        case rsc_ps_shd_rec_fail:
            // Without this check the repeat would reach the update together with a recovery node,
            // pass its unchanged-state test and send the master another DCLSRV.
            if (m->tpsb_pst == ppb->ppb_pst) {
                ZEB_TRACE(rsc__sbs, "master already asked krid %d to go to state %s: ignoring repeat",
                          (int)ppb->ppb_krid, rsc_ps_to_str(m->tpsb_pst));
                return 0;
            }
            *state = m->tpsb_pst;
            return 1;
        case rsc_ps_remember:
            ZEB_TRACE(rsc__sbs, "master asked krid %d to go remember, wait for other TRs", (int)ppb->ppb_krid);
            *state = rsc_ps_shd_rec_cpl;
            return 1;
        default:
            return 1;
        }
    }
    ZEB_TRACE(rsc__sbs, "New master tpsb for krid %d in rvy state %s", (int)ppb->ppb_krid,
              rsc_ps_to_str(ppb->ppb_pst));
    // m cannot be null here, since the caller replaces only a null master. From WT_QUORUM the
    // update to WT_TR_OK sends the DCLSRV; in the other early states the new master is told the
    // current state directly. Both ways the answer is still to come, hence the 0.
    if (ppb->ppb_pst == rsc_ps_wt_quorum) {
        m->tpsb_pst = rsc_ps_wt_tr_ok;
        rsc__update_ppb_state(ppb, rsc_ps_wt_tr_ok, nullptr);
    } else {
        m->tpsb_pst = ppb->ppb_pst;
        rsc__dclsrv(ppb, m);
    }
    return 0;
}

int get_view_of_all_tpsbs_if_active(rsc_ppb_t *ppb, uint32_t *state)
{
    // Set again only by a view that asks for a recovery or catch-up, because the caller takes the
    // recovery node from the master's view. For a plain ACTIVE result it stays null and no node is
    // passed on.
    ppb->ppb_master_tpsb = nullptr;
    rsc_prt_counter_t *cnt = rsc_get_prt_counter(ppb->ppb_krid);
    // WT_QUORUM stands for "no view has decided anything". STANDBY views are only counted, in nsb,
    // and leave v alone; q notes that at least one of them came from a quorate router.
    uint32_t v = rsc_ps_wt_quorum;
    uint32_t n = 0, nsb = 0;
    bool q = false;
    auto v_in = [&v](std::initializer_list<uint32_t> set) {
        for (uint32_t s : set)
            if (v == s)
                return true;
        return false;
    };
    // Link order, oldest view first: the result depends on it.
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx))) {
        n++;
        ZEB_TRACE(rsc__sbs, "TR %s asked krid %d to go to state %s", rsc_ndb_name(t->tpsb_ndbptr),
                  (int)ppb->ppb_krid, rsc_ps_to_str(t->tpsb_pst));
        // Each case replaces v only if the result so far does not outrank it. Example of the order
        // at work: SEC_ACT followed by ACTIVE gives ACTIVE, but ACTIVE followed by SEC_ACT gives
        // SEC_ACT.
        switch (t->tpsb_pst) {
        case rsc_ps_wt_quorum: {
            // This router has said nothing since the views were reset: it
            // hears the proposed state.
            t->tpsb_pst = rsc_ps_wt_tr_ok;
            // The DCLSRV announces ppb_pst, so the proposed state is put there for the one call
            // and the partition's own state is restored right after. No transition takes place.
            const uint32_t own = ppb->ppb_pst;
            ppb->ppb_pst = *state;
            rsc__dclsrv(ppb, t);
            ppb->ppb_pst = own;
        }
            [[fallthrough]];
        case rsc_ps_wt_tr_ok:
            // A missing answer holds back ACTIVE and REMEMBER found so far, but not a recovery, a
            // catch-up, PRI_ACT or SEC_ACT. ACTIVE then WT_TR_OK makes the partition wait; the
            // reverse order goes ACTIVE.
            if (!v_in({rsc_ps_lcl_rec, rsc_ps_shd_rec, rsc_ps_catchup, rsc_ps_sec_act, rsc_ps_pri_act}))
                v = rsc_ps_wt_tr_ok;
            break;
        case rsc_ps_lcl_rec:
            // A request that names no recovery node is passed over. Once accepted, LCL_REC is not
            // displaced by any later view in this loop, and among several such views the last one
            // becomes the master.
            if (!rsc_is_no_node(&t->tpsb_rvy_be)) {
                ppb->ppb_master_tpsb = t;
                if (cnt != nullptr) {
                    cnt->rsc_lcl_rvy_scanned = 0;
                    std::memset(cnt->rsc_rvy_be, 0, sizeof cnt->rsc_rvy_be);
                }
                v = rsc_ps_lcl_rec;
            }
            break;
        case rsc_ps_shd_rec:
            if (v != rsc_ps_lcl_rec) {
                ppb->ppb_master_tpsb = t;
                if (cnt != nullptr) {
                    cnt->rsc_shd_rvy_scanned = 0;
                    std::memset(cnt->rsc_rvy_be, 0, sizeof cnt->rsc_rvy_be);
                }
                v = rsc_ps_shd_rec;
            }
            break;
        case rsc_ps_catchup:
            if (!v_in({rsc_ps_lcl_rec, rsc_ps_shd_rec})) {
                ppb->ppb_master_tpsb = t;
                // Uses up the request, so the same answer cannot start a second catch-up; the
                // router has to speak again first.
                t->tpsb_pst = rsc_ps_wt_quorum;
                v = rsc_ps_catchup;
            }
            break;
        case rsc_ps_standby:
            nsb++;
            if (rsc__router_quorate(ppb->ppb_fdbptr, t->tpsb_ndbptr))
                q = true;
            break;
        case rsc_ps_active:
            if (v != rsc_ps_lcl_rec)
                v = rsc_ps_active;
            break;
        case rsc_ps_pri_act:
            if (!v_in({rsc_ps_lcl_rec, rsc_ps_shd_rec, rsc_ps_catchup, rsc_ps_sec_act}))
                v = rsc_ps_pri_act;
            break;
        case rsc_ps_sec_act:
            if (!v_in({rsc_ps_lcl_rec, rsc_ps_shd_rec, rsc_ps_catchup, rsc_ps_standby}))
                v = rsc_ps_sec_act;
            break;
        case rsc_ps_remember:
            if (!v_in({rsc_ps_lcl_rec, rsc_ps_shd_rec, rsc_ps_catchup, rsc_ps_sec_act, rsc_ps_pri_act,
                       rsc_ps_wt_tr_ok}))
                v = rsc_ps_remember;
            break;
        default:
            ZEB_TRACE(rsc__sbs, "ignores tpsb state  %s !!!!", rsc_ps_to_str(t->tpsb_pst));
            // The remaining states are no request. If no other view has decided anything, the
            // partition's own state stands, which also keeps v from being taken for "no router
            // spoke" below.
            if (v == rsc_ps_wt_quorum)
                v = ppb->ppb_pst;
            break;
        }
    }
    if (n == 0 || v == rsc_ps_wt_quorum) {
        if (ppb->ppb_pst == rsc_ps_remember) {
            // Alone in shadow mode the primary keeps journalling for its
            // partner: no router is no reason to stop.
            ZEB_TRACE(rsc__sbs, "Avoid leaving remember when no TRs - krid %d", (int)ppb->ppb_krid);
            rsc__kr_state(ppb, crm_krs_lcl_rec, nullptr);
            return 0;
        }
        v = rsc_ps_wt_quorum;
    } else if (v == rsc_ps_wt_tr_ok) {
        ZEB_TRACE(rsc__sbs, "Waiting for TR ok before changing state - krid %d in state %s", (int)ppb->ppb_krid,
                  rsc_ps_to_str(ppb->ppb_pst));
        // Returns without touching *state or ppb_remember_pending; the next answer from a router
        // brings another pass.
        return 0;
    }
    // Without any router nobody sees us as standby: we wait (n == 0 would
    // otherwise pass 2 x 0 >= 0).
    if (n != 0 && (2 * nsb >= n || q)) {
        // Half of the views is enough, or a single quorate router. With 2 routers one STANDBY
        // gives 2 x 1 >= 2; with 3 routers one gives 2 < 3 and needs that router to be quorate.
        // This replaces whatever the loop chose.
        v = rsc_ps_standby;
    } else if (v == rsc_ps_remember && ppb->ppb_pst != rsc_ps_remember) {
        switch (rsc__be_quorum(ppb->ppb_fdbptr)) {
        case quo_rqs_uncertain:
            ZEB_TRACE(rsc__sbs, "Waiting for quorum certainty before going remember - krid %d in state %s",
                      (int)ppb->ppb_krid, rsc_ps_to_str(ppb->ppb_pst));
            return 0;
        case quo_rqs_quorate:
            if (ppb->ppb_remember_pending == 0) {
                // Every router is asked once more before we run alone.
                ppb->ppb_remember_pending = 1;
                rsc__reset_views(ppb, false);
                // First of two passes: all views were just reset, so the routers are asked again.
                // Only if their new answers still lead to REMEMBER does the next pass find the
                // mark set and go on.
                rsc__send_dclsrv_to_differing_trs(ppb);
                return 0;
            }
            break;
        default:
            ZEB_TRACE(rsc__sbs, "Can't go remember 'cos we are inquorate - krid %d in state %s",
                      (int)ppb->ppb_krid, rsc_ps_to_str(ppb->ppb_pst));
            // rsc_set_ppb_from_tpsbs turns an inquorate back end away before it calls here, so
            // this covers a quorum lost between the two readings.
            v = rsc_ps_lcl_rec_cpl;
            break;
        }
    }
    // Any pass that reaches a decision ends the extra round, so a later wish for REMEMBER asks the
    // routers afresh.
    ppb->ppb_remember_pending = 0;
    *state = v;
    return 1;
}

void rsc_set_ppb_from_tpsbs(rsc_ppb_t *ppb)
{
    // Kept so that get_master_tpsbs_view_if_in_rvy can tell a master found just now, which must
    // first be told our state, from one whose view is already an answer.
    rsc_tpsb_t *m0 = ppb->ppb_master_tpsb;
    if (m0 == nullptr)
        if (ncf_ndb_t *master = get_master_tr(ppb))
            ppb->ppb_master_tpsb = rsc__find_tpsb(ppb, master);

    switch (ppb->ppb_pst) {
    case rsc_ps_lcl_rec:
    case rsc_ps_shd_rec:
    case rsc_ps_catchup:
    case rsc_ps_no_servers:
        // A running recovery ends through the engine's callbacks only.
        ZEB_TRACE(rsc__sbs, "Ignoring partition %d state change while in rvy state %s", (int)ppb->ppb_krid,
                  rsc_ps_to_str(ppb->ppb_pst));
        return;
    default:
        break;
    }

    const uint32_t qs = rsc__be_quorum(ppb->ppb_fdbptr);
    if (qs != quo_rqs_quorate && qs != quo_rqs_uncertain) {
        rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
        // Comes after the update because the update keeps the recovery nodes, and leaves the views
        // alone entirely when it came from WT_TR_OK. Here the nodes must go as well, as they were
        // named before quorum was lost.
        rsc__reset_views(ppb, true);
        ZEB_TRACE(rsc__sbs, "In Minority goto rsc_ps_wt_quorum state krid: %d state: %s", (int)ppb->ppb_krid,
                  rsc_ps_to_str(ppb->ppb_pst));
        return;
    }

    uint32_t s = ppb->ppb_pst;
    // Both steps can run in one call: a master that asks for REMEMBER makes s SHD_REC_CPL, and the
    // next test then consults all routers. A return of 0 from either step means that the partition
    // waits or that the step did the work itself.
    if (rsc__is_early_state(s) && !get_master_tpsbs_view_if_in_rvy(ppb, m0, &s))
        return;
    if ((s == rsc_ps_shd_rec_cpl || (s >= rsc_ps_standby && s <= rsc_ps_remember)) &&
        !get_view_of_all_tpsbs_if_active(ppb, &s))
        return;
    // Read again, since either step above may have worked with another master than m0. Only a
    // master's view supplies a recovery node; passing one makes the update run even when the state
    // is unchanged.
    rsc_tpsb_t *m = ppb->ppb_master_tpsb;
    rsc__update_ppb_state(ppb, s, m != nullptr ? &m->tpsb_rvy_be : nullptr);
}

/* ---- back-end quorum and router links ---- */

void rsc_ppb_quo_check(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = nullptr;
    // Gives the facility's data and, through p_fdb, the facility the quorum event is about;
    // without it the event is of no concern here.
    rsc_fad_t *fad = rsc_quo_event_fad(data, len, &p_fdb);
    if (fad == nullptr)
        return;
    const uint32_t qs = rsc__be_quorum(p_fdb);
    uint32_t ctx = 0;
    while (auto *ppb = static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &ctx))) {
        rsc__add_ppb_history(ppb, rsc_ppb_e_quorum_event, ppb->ppb_pst);
        rsc_tpsb_t *m = ppb->ppb_master_tpsb;
        if (qs == quo_rqs_quorate && ppb->ppb_pst == rsc_ps_lcl_rec_fail && m != nullptr &&
            m->tpsb_pst == rsc_ps_lcl_rec_fail && m->tpsb_rvy_be.size != 0) {
            ZEB_TRACE(rsc__sbs, "retrying failed lcl-rec on BE quorum gain for krid %d", (int)ppb->ppb_krid);
            // Turns the failed view back into a request, which rsc_set_ppb_from_tpsbs below takes
            // as the master asking for LCL_REC with the same node. Left at LCL_REC_FAIL, it would
            // be ignored as a repeat.
            m->tpsb_pst = rsc_ps_lcl_rec;
        }
        // A master at WT_TR_OK has been asked and still owes its answer, so the partition is not
        // derived again for this event.
        if (m == nullptr || m->tpsb_pst != rsc_ps_wt_tr_ok)
            rsc_set_ppb_from_tpsbs(ppb);
    }
}

void rsc__scan_partitions(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t evtcod)
{
    uint32_t ctx = 0;
    while (auto *ppb = static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &ctx))) {
        if (ppb->ppb_curflg & RSC_OPE_CALL_OUT)
            continue;
        ZEB_TRACE(rsc__sbs, " - Krid %X", (unsigned)ppb->ppb_krid);
        if (evtcod == ncf_ev_be_zeb_loss && p_ndb != nullptr) {
            if (rsc_tpsb_t *t = rsc__find_tpsb(ppb, p_ndb)) {
                // The master pointer refers to the view deleted next, so it is cleared first; the
                // derivation that follows then looks for another master.
                if (ppb->ppb_master_tpsb == t)
                    ppb->ppb_master_tpsb = nullptr;
                RDM_DELETE(rsc__sbs, t);
            }
            rsc_set_ppb_from_tpsbs(ppb);
            rsc__add_ppb_history(ppb, rsc_ppb_e_ncf_event, evtcod);
            // A SET PARTITION shadow change waits for the routers' answer;
            // with the last router gone none will come.
            uint32_t tctx = 0;
            if (rdm_find(ppb, rsc_dt_tpsb, &tctx) == nullptr)
                rsc__end_shadow_changes_no_tr(ppb);
        } else if (evtcod == ncf_ev_be_zeb_gain && p_ndb != nullptr) {
            // A view that already exists is kept with what it holds, so a repeated gain does not
            // create a second one for the same router, which would count twice in the STANDBY
            // vote.
            rsc_tpsb_t *t = rsc__find_tpsb(ppb, p_ndb);
            if (t == nullptr)
                t = rsc__create_tpsb(ppb, p_ndb);
            rsc__add_ppb_history(ppb, rsc_ppb_e_ncf_event, evtcod);
            rsc_set_ppb_from_tpsbs(ppb);
            // A catch-up in progress is told to the new router at once.
            if (t->tpsb_pst == rsc_ps_wt_quorum && ppb->ppb_pst == rsc_ps_catchup) {
                // Marked as asked before the message goes out, so a later pass does not take the
                // router for one that has heard nothing.
                t->tpsb_pst = rsc_ps_wt_tr_ok;
                rsc__dclsrv(ppb, t);
            }
        }
        // Also serves events other than a router's loss or gain: a partition still in WT_QUORUM
        // gets another look whenever the facility is marked quorate.
        if ((fad->fad_flags & rsc_fad_quorate) && ppb->ppb_pst == rsc_ps_wt_quorum) {
            rsc__add_ppb_history(ppb, rsc_ppb_e_ncf_event, evtcod);
            rsc_set_ppb_from_tpsbs(ppb);
        }
    }
}

/* ---- partition timers ---- */

namespace {

// The partition of a timer, found again by facility id and krid; NULL
// (with the trace of what was missing) when it went meanwhile.
rsc_ppb_t *rsc__timer_ppb(const void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(rsc_prt_timer_data_t))
        return nullptr;
    rsc_prt_timer_data_t d;
    // Copied into a local because the event data is an untyped pointer without a promised
    // alignment.
    std::memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(d.fac_id);
    if (p_fdb == nullptr) {
        ZEB_TRACE(rsc__sbs, "facility with ID %u was deleted before this timer executed, no action taken",
                  (unsigned)d.fac_id);
        return nullptr;
    }
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr) {
        ZEB_TRACE(rsc__sbs, "no FAD for facility %s, no action taken", rsc_fac_name(p_fdb));
        return nullptr;
    }
    rsc_ppb_t *ppb = rsc__find_ppb_by_krid(fad, d.krid);
    if (ppb == nullptr)
        ZEB_TRACE(rsc__sbs, "no PPB for kr_id %u in facility %s, no action taken", (unsigned)d.krid,
                  rsc_fac_name(p_fdb));
    return ppb;
}

void rscdclut__check_priority(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_ppb_t *ppb = rsc__timer_ppb(data, len);
    if (ppb == nullptr)
        return;
    // A shadow back end that stayed away this long gets a new, last
    // priority from the routers when it declares again.
    ZEB_TRACE(rsc__sbs, "set priority to 0 for partition %s for in facility %s", rsc__prt_name(ppb),
              rsc_fac_name(ppb->ppb_fdbptr));
    // The state is not tested, because leaving WT_QUORUM cancels this timer. The 0 also keeps a
    // later entry into WT_QUORUM from starting another priority check.
    ppb->ppb_seq_nr = 0;
    ppb->ppb_timer_id = 0;
}

void rscdclut__check_tr_ok(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_ppb_t *ppb = rsc__timer_ppb(data, len);
    if (ppb == nullptr)
        return;
    // The timer has fired, so its id is dropped before the state is tested; a stale id would block
    // the next timer, which starts only when the field is 0.
    ppb->ppb_timer_id = 0;
    if (ppb->ppb_pst != rsc_ps_wt_tr_ok)
        return;
    ZEB_TRACE(rsc__sbs, "Closing partition %s in facility %s", rsc__prt_name(ppb), rsc_fac_name(ppb->ppb_fdbptr));
    rsc__test_note("abort WTTROKERR");
    rscdelfc_abort_declares(ppb, ZEB_STS_WTTROKERR);
}

// A partition left waiting for a master router (above): once a router
// is known and the back ends are quorate, the routers' views decide
// again; while no master is found among them, it looks once a second.
void rscdclut__wait_master(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_ppb_t *ppb = rsc__timer_ppb(data, len);
    if (ppb == nullptr)
        return;
    // Cleared first, so that the derivation below can start a fresh timer if it ends without a
    // master.
    ppb->ppb_wait_master_timer = 0;
    if (ppb->ppb_pst != rsc_ps_wt_quorum)
        return;
    uint32_t ctx = 0;
    if (rdm_find(ppb, rsc_dt_tpsb, &ctx) == nullptr)
        return; // the next router gained looks at it (rsc__scan_partitions)
    if (rsc__be_quorum(ppb->ppb_fdbptr) != quo_rqs_quorate)
        return; // the next quorum event looks at it (rsc_ppb_quo_check)
    ZEB_TRACE(rsc__sbs, "krid %X waits for a master router: the routers' views again", (unsigned)ppb->ppb_krid);
    rsc_set_ppb_from_tpsbs(ppb);
    // An update from WT_QUORUM to WT_QUORUM is ignored and starts no timer, so the next look is
    // arranged here. The last test avoids a second timer when the derivation has already started
    // one.
    if (ppb->ppb_pst == rsc_ps_wt_quorum && ppb->ppb_master_tpsb == nullptr && ppb->ppb_wait_master_timer == 0)
        ppb->ppb_wait_master_timer = rsc__start_timer(ppb, rsc_evt_wait_master, 1);
}

// A failed local recovery's report held back (rsc_rcvryfail): made now,
// unless the partition has moved on meanwhile.
void rscdclut__rcv_fail_held(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_ppb_t *ppb = rsc__timer_ppb(data, len);
    if (ppb == nullptr)
        return;
    // Cleared before the report, so that a failure held back later can start its own timer.
    ppb->ppb_rcv_fail_timer = 0;
    if (ppb->ppb_pst == rsc_ps_lcl_rec)
        rsc__lcl_rec_failed(ppb);
}

} // namespace

void rsc__hold_rcv_fail(rsc_ppb_t *ppb)
{
    // One report at a time is held, for one second; further calls before it is made change
    // nothing. rscdclut__rcv_fail_held makes the report if the partition is still in LCL_REC.
    if (ppb->ppb_rcv_fail_timer == 0)
        ppb->ppb_rcv_fail_timer = rsc__start_timer(ppb, rsc_evt_rcv_fail_held, 1);
}

void rsc__listen_timer_events(void)
{
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_checkpri, rscdclut__check_priority, "env_sbs_rsc rsc_evt_checkpri");
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_check_trok, rscdclut__check_tr_ok, "env_sbs_rsc rsc_evt_check_trok");
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_wait_master, rscdclut__wait_master, "env_sbs_rsc rsc_evt_wait_master");
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_rcv_fail_held, rscdclut__rcv_fail_held,
                        "env_sbs_rsc rsc_evt_rcv_fail_held");
    // The two delays live in the node counters that every process of the
    // node shares, and SET NODE changes them there: only the ACP sets the
    // defaults, once, or each command-line run would undo SET NODE.
    if (env_get_process_role() == env_role_acp && !rsc__delays_set) {
        rsc__delays_set = true;
        if (env_node_counters_t *nc = env_get_node_counters()) {
            // 1800 seconds, so a shadow partition keeps its priority for half an hour in
            // WT_QUORUM. The 0 below switches the WT_TR_OK check off until someone sets a delay.
            nc->rsc_priswitch_delay = 1800;
            nc->rsc_tr_ok_delay = 0;
        }
    }
}

/* ---- krid table ---- */

zeb_status_t rsc_get_next_krid(uint32_t kind, rsc_krid_t *krid)
{
    for (uint32_t i = 0; rsc_g.krid_table != nullptr && i < rsc_g.max_partition; i++) {
        // A table entry holds the kind in its top byte, the generation in the next and the slot in
        // the low 16 bits; kind 0 marks a free slot. A caller must pass a kind with a non-zero low
        // byte, or the slot still looks free.
        if (RSC_KRID_KIND(rsc_g.krid_table[i]) == 0) {
            // Keeps generation and slot and adds the kind: entry 0x00020005 with kind 1 becomes
            // krid 0x01020005.
            rsc_g.krid_table[i] = (rsc_g.krid_table[i] & 0x00FFFFFFu) | (kind & 0xFFu) << 24;
            *krid = rsc_g.krid_table[i];
            return ZEB_STS_OK;
        }
    }
    // The table is missing or full; *krid has not been written.
    return ZEB_STS_NOMOREPRT;
}

uint32_t rsc_free_krid(rsc_krid_t krid)
{
    const uint32_t slot = RSC_KRID_SLOT(krid);
    // Only krids we handed out are freed here: a mismatch is our own fault.
    if (rsc_g.krid_table == nullptr || slot >= rsc_g.max_partition || rsc_g.krid_table[slot] != krid) {
        KNL_BUGCHECK("ZEB_STS_ILLKRIDVAL");
        return slot;
    }
    // The generation wraps 255 -> 0 within its byte, never into the kind.
    const uint32_t gen = ((krid >> 16) + 1) & 0xFFu;
    // The kind byte becomes 0 and the generation moves on, so the old krid no longer matches the
    // slot. 0x01020005 leaves 0x00030005, and 0x01FF0005 leaves 0x00000005.
    rsc_g.krid_table[slot] = gen << 16 | slot;
    return slot;
}

void rsc_set_krid(uint32_t kind, uint32_t krid)
{
    const uint32_t slot = RSC_KRID_SLOT(krid);
    // The krid comes from a journal or another node's message.
    if (rsc_g.krid_table == nullptr || slot >= rsc_g.max_partition) {
        ZEB_TRACE(rsc__sbs, "rsc_set_krid: krid %X is outside the %u partition slots, ignored", (unsigned)krid,
                  (unsigned)rsc_g.max_partition);
        return;
    }
    // Takes the generation from the krid but the kind from the argument, and overwrites what the
    // slot held: krid 0x00070003 with kind 2 stores 0x02070003.
    rsc_g.krid_table[slot] = (kind & 0xFFu) << 24 | (krid & 0x00FF0000u) | slot;
}

void rsc_unset_krid(rsc_krid_t krid)
{
    const uint32_t slot = RSC_KRID_SLOT(krid);
    if (rsc_g.krid_table == nullptr || slot >= rsc_g.max_partition)
        return;
    // Frees the slot but, unlike rsc_free_krid, keeps the generation: 0x02070003 becomes
    // 0x00070003, so the same krid can be handed out again for the same kind.
    rsc_g.krid_table[slot] &= 0x00FFFFFFu;
}

/* ---- look-ups ---- */

rsc_ppb_t *rsc__find_ppb_by_krid(rsc_fad_t *fad, rsc_krid_t krid)
{
    // Accepting null lets callers pass the result of rsc_find_fad straight in, as
    // rsc_get_partition_state does.
    if (fad == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (auto *ppb = static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &ctx)))
        if (ppb->ppb_krid == krid)
            return ppb;
    return nullptr;
}

int rsc_get_partition_state(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t *state)
{
    rsc_ppb_t *ppb = rsc__find_ppb_by_krid(rsc_find_fad(p_fdb), krid);
    // An unknown facility or krid gives 0 and leaves *state unwritten. With a null state pointer
    // the call just tests whether the partition exists.
    if (ppb == nullptr)
        return 0;
    if (state != nullptr)
        *state = ppb->ppb_pst;
    return 1;
}

void rsc__add_ppb_history_ex(rsc_ppb_t *ppb, uint32_t event, ncf_ndb_t *p_ndb, uint32_t sts, uint32_t state,
                             const knl_net_full_id_t *rvy_be, uint32_t ncf_ev)
{
    if (ppb == nullptr)
        return;
    ZEB_TRACE(rsc__sbs, "history krid %X: event %u status %u state %s", (unsigned)ppb->ppb_krid, (unsigned)event,
              (unsigned)sts, rsc_ps_to_str(state));
    // Bounded: the oldest records go before a new one is added.
    utl_his_init(&ppb->ppb_his, nullptr);
    utl_his_prune(rsc__sbs, &ppb->ppb_his, rsc_dt_ppb_his, ppb, (zeb_uns_32_t)offsetof(rsc_ppb_his_t, ph_aatime));
    auto *h = static_cast<rsc_ppb_his_t *>(RDM_CREATE(rsc__sbs, ppb, rsc_dt_ppb_his));
    // Zeroing leaves the recovery node text empty for the events that name no node.
    std::memset(h, 0, sizeof *h);
    h->ph_aatime = (uint32_t)tim_get_cached_time();
    h->ph_aatype = event;
    h->ph_ndb = p_ndb;
    // A record carries either a status or a link event code: for rsc_ppb_e_ncf_event the status is
    // 0 and the code goes to ph_ncf_ev, otherwise ph_ncf_ev gets the "no event" mark.
    h->ph_sts = event == rsc_ppb_e_ncf_event ? 0 : sts;
    h->ph_ps = state;
    // Read from the quorum service itself, so a quorum set by rsc_test_set_be_quorum does not show
    // up in the history.
    h->ph_quo_state = ppb->ppb_fdbptr != nullptr ? (uint32_t)quo_get_backend_quorum_state(ppb->ppb_fdbptr) : 0;
    h->ph_ncf_ev = event == rsc_ppb_e_ncf_event ? ncf_ev : RSC_PPB_HIS_NO_NCF_EV;
    if (rvy_be != nullptr)
        std::snprintf(h->ph_rvy_be, sizeof h->ph_rvy_be, "%.31s", rsc_node_id_text(rvy_be));
    ppb->ppb_his.hs_created++;
}

void rsc__add_ppb_history(rsc_ppb_t *ppb, uint32_t event, uint32_t value)
{
    if (ppb == nullptr)
        return;
    // The meaning of value depends on the event: the link event code for rsc_ppb_e_ncf_event, a
    // status for the others. get_master_tr, for example, passes the partition state, which lands
    // in ph_sts.
    const bool ncf = event == rsc_ppb_e_ncf_event;
    rsc__add_ppb_history_ex(ppb, event, nullptr, ncf ? 0 : value, ppb->ppb_pst, nullptr,
                            ncf ? value : RSC_PPB_HIS_NO_NCF_EV);
}

#ifdef ZEB_FAULT_INJECTION
void rsc_test_set_be_quorum(int state)
{
    // Any negative number ends the override, since rsc__be_quorum uses values from 0 up.
    rsc__test_be_quorum = state < 0 ? -1 : state;
}

const char *rsc_test_psm_log(void)
{
    // The pointer refers to the log's own buffer and may become invalid with the next note or
    // clear, so a test copies what it wants to keep.
    return rsc__test_log.c_str();
}

void rsc_test_clear_psm_log(void)
{
    rsc__test_log.clear();
}
#endif
