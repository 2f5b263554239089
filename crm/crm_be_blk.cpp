// Back-end blocks: the key-range block (KRB), the server block (SRB) and the
// transaction-key-range block (TKB) with their look-ups and deletion; the
// least of the server side the back end needs to run (a server channel
// declared, the key range's state from the partition layer, a server gone);
// the transaction trace of a TKB.
//
// Everything runs in the ACP's event loop.  A KRB and an SRB are top-level
// records of crm; a TKB is a child of its BETB.  The lists between them are
// the intrusive lists of crm_int.h: a KRB is on crm_g.krbs, an SRB on its
// KRB's free or active list (and on crm_g.sec_srbs while its key range is
// secondary), a TKB on its KRB's tkb_q and on at most one wait queue.
#include "crm/crm_int.h"

#include "api/api_msg.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm_int.h"
#include "runtime/tim.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// ---- dictionary descriptors (the dump prints the blocks through them) ----

#define CRM__KRS_MEMBERS                                                                                     \
    "crm_krs_lcl_rec,crm_krs_shd_rec,crm_krs_active,crm_krs_sec_act,crm_krs_pri_act,crm_krs_pri_lone,"        \
    "crm_krs_catchup_sec"
#define CRM__TKS_MEMBERS                                                                                     \
    "crm_tks_wait,crm_tks_deq,crm_tks_vreq,crm_tks_voted,crm_tks_commit,crm_tks_abort,crm_tks_done,"          \
    "crm_tks_exception"
#define CRM__TKJ_MEMBERS                                                                                     \
    "zeb_tx_jnl_sending,zeb_tx_jnl_voted,zeb_tx_jnl_commit,zeb_tx_jnl_abort,zeb_tx_jnl_done,"                 \
    "zeb_tx_jnl_pri_done,zeb_tx_jnl_sec_done,zeb_tx_jnl_pri_forget,zeb_tx_jnl_exception,"                     \
    "zeb_tx_jnl_deferred,zeb_tx_jnl_prepare,zeb_tx_jnl_prepared"
#define CRM__INV_MEMBERS "crm_original,crm_replay,crm_recovery,crm_waitonexception,crm_retry"
#define CRM__RNT_MEMBERS "crm_rnt_idle,crm_rnt_reqd,crm_rnt_done,crm_rnt_wait_srs,crm_rnt_wait_jnl"
#define CRM__LINK(name) "%O(rdm_optr_t)" name "_next%O(rdm_optr_t)" name "_prev"

const char *const crm__qhead_p[] = {CRM__LINK("head") "%ULcount", ""};

const char *const crm__krb_p[] = {
    "%O(crm_qhead_t)srb_free_q%O(crm_qhead_t)srb_active_q%O(crm_qhead_t)tkb_q%O(crm_qhead_t)get_sr_wait_q"
    "%O(crm_qhead_t)ctr_wait_q%ULnr_active_srb%O(ncf_fdb_t)*fac_id%O(rdm_optr_t)rmiblk_p%64Ckr_name"
    "%E(" CRM__KRS_MEMBERS ")kr_state%O(tim_timblk_t)kr_start_time%O(rsc_krid_t)kr_id%O(rsc_krid_t)crm_krid"
    "%ULcommit_seq_nr%Bcsn_changed%ULcsn_high_water%Bcsn_grouping%Bcsn_early_vote%ULpri_vote_this_sec"
    "%ULsrvq_high_sec_csn%Buse_journal%ULjnl_pjr_entry_nr%ULjnl_pjr_record_1_location%ULlast_sr_msg_time"
    "%ULfree_sr_wait_time%ULrec_be_version%ULrec_be_txs%ULshd_rec_txs_done%O(knl_net_full_id_t)prv_rec_be",
    "%O(tim_timblk_t)first_prv_be_time%ULdeferred_next_rvy_req_time_out%ULnr_bad_rec_krids"
    "%40O(rsc_krid_t)bad_rec_krids%Bactive_txs_rescheduled%ULcur_sr_unvoted_csn%ULcur_deferred_commits"
    "%O(crm_tx_kr_block)*next_sec_guess_tkb_ptr%ULnext_sec_guess_rdm_ctxt%O(jnl_ticket_t)latest_jnl_ticket_nr"
    "%E(rsc_tx_active,rsc_tx_suspending,rsc_tx_suspended)tx_presentation_state%ULrecovery_retry_limit"
    "%O(knl_net_full_id_t)rec_be%O(crm_zeb_tid_t)rec_tx_id%O(tim_timblk_t)rec_tx_start_time%16Crec_fe_user"
    "%ULrec_next_ctxt%E(" CRM__TKJ_MEMBERS ")rec_last_tx_state%E(" CRM__RNT_MEMBERS ")rec_next_tx_state"
    "%SLrec_last_rsp_sts%O(rsc_krid_t)rec_krid%SLrec_walk_sts",
    "%O(knl_net_full_id_t)ctr_be%O(crm_zeb_tid_t)ctr_tx_id%O(tim_timblk_t)ctr_tx_start_time%16Cctr_fe_user"
    "%ULctr_next_ctxt%E(" CRM__TKJ_MEMBERS ")ctr_last_tx_state%E(" CRM__RNT_MEMBERS ")ctr_next_tx_state"
    "%O(rsc_krid_t)ctr_krid%Brec_inprg%ULctr_class%ULctr_jnl_pjr_entry_nr%ULctr_jnl_pjr_record_1_location"
    "%O(rdm_optr_t)ctr_pending_rsp%ULctr_pending_rsp_len%ULctr_be_txs%O(rsc_ppb_t)*cached_ppb"
    "%ULkrb_cn_wq_seqs_scanned%ULkrb_cn_csns_scanned%ULkrb_cn_seq_created%ULkrb_cn_csn_created"
    "%ULkrb_cn_sec_tkbs_held%ULkrb_cn_guess1%ULkrb_cn_guess2%ULkrb_cn_guess3%ULctr_tot_wait_jnl"
    "%ULctr_cur_wait_jnl%O(tim_timblk_t)since_wait_jnl_time%ULcopy_req_timer_id%Buncertain_tx"
    "%ULuncertain_tx_timer%Bctr_walk_again%Bctr_hold_copies" CRM__LINK("all_link"),
    ""};

const char *const crm__srb_p[] = {
    "%O(crm_kr_block)*krb_ptr%O(crm_tx_kr_block)*tkb_ptr%ULmh_q_id%O(zeb_channel_t)ch_id%O(knl_pid_t)pid"
    "%O(zeb_ope_flag_t)sflags%O(rdm_optr_t)deferred_cmt_msg%ULcmt_msg_len%E(" CRM__KRS_MEMBERS
    ")previous_kr_state%E(" CRM__KRS_MEMBERS ")previous_shd_kr_state%Bevented_standby%Bevented_secondary"
    "%Brcvy_in_progress%ULnr_unacked%Bunacked_rundown" CRM__LINK("q_link") CRM__LINK("sec_link"),
    ""};

const char *const crm__tkb_p[] = {
    "%O(crm_be_tx_block)*betb_ptr%O(crm_server_block)*srb_ptr%O(crm_kr_block)*krb_ptr"
    "%O(crm_jnl_access_block)*in_flushing_q%O(rdm_optr_t)p_rec_enq%ULrec_enq_len%E(" CRM__TKS_MEMBERS
    ")sr_state%E(" CRM__TKJ_MEMBERS ")jnl_state%O(knl_net_full_id_t)jnl_node_id%ULjnl_entry_nr"
    "%ULjnl_record_1_location%O(jnl_ticket_t)jnl_flush_nr%ULfirst_enq_nr%ULlast_enq_nr%ULenqs_from_tr"
    "%ULenqs_to_sr%ULnr_replys%ULnr_replys_dropped%E(" CRM__KRS_MEMBERS ")reply_drop_last_state%ULrsnsts"
    "%E(" CRM__INV_MEMBERS ")invocation%Ball_enqs_rcvd%ULcommit_seq_nr%E(" CRM__KRS_MEMBERS ")kr_state",
    "%Btr_link_lost%Bread_only%Bsrv_died_cmt%E(none,get_server,delivery,copy_recovery)in_wait_q"
    "%Bdtx_prepared%Brec_done_write_in_prg%ULctr_class%ULnr_servers_killed%Btx_independent%Baccept_forget"
    "%Bpart_state_change%Bin_sec_pending_csn_q%Btreat_as_uncertain%Bjnl_flush_failed%Bpri_voted%Bcatchup_abort_due" CRM__LINK("krb_link")
        CRM__LINK("wait_link") CRM__LINK("flush_link"),
    ""};

constexpr const char *crm__krs_names[] = {"lcl_rec", "shd_rec",  "active",     "sec_act",
                                          "pri_act", "pri_lone", "catchup_sec"};
static_assert(sizeof(crm__krs_names) / sizeof(crm__krs_names[0]) == crm_krs_catchup_sec + 1);
constexpr const char *crm__tks_names[] = {"wait", "deq", "vreq", "voted", "commit", "abort", "done", "exception"};
static_assert(sizeof(crm__tks_names) / sizeof(crm__tks_names[0]) == crm_tks_exception + 1);

// ---- the transaction trace (trace queue 4 of the record trace) ----

// Fills one item of the transaction trace queue: the arguments are what
// crm_tkb_trace passes (the TKB and the text).
void crm__txn_formatter(void *item, va_list args)
{
    auto *t = static_cast<rdm_txn_trace_t *>(item);
    const auto *tkb = va_arg(args, const crm_tx_kr_block *);
    const char *text = va_arg(args, const char *);
    if (tkb != nullptr) {
        std::snprintf(t->txn.sr_state, sizeof t->txn.sr_state, "%s", crm_be_sr_state_name(tkb->sr_state));
        std::snprintf(t->txn.kr_state, sizeof t->txn.kr_state, "%s", crm_be_kr_state_name(tkb->kr_state));
        std::snprintf(t->txn.jnl_state, sizeof t->txn.jnl_state, "%s", crm_jnl_state_name(tkb->jnl_state));
        if (tkb->betb_ptr != nullptr)
            (void)crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, t->txn.txid, sizeof t->txn.txid);
        t->txn.enqs = tkb->enqs_to_sr;
    }
    std::snprintf(t->txn.trace_text, sizeof t->txn.trace_text, "%s", text != nullptr ? text : "");
}

// ---- helpers ----

bool crm__je_zero(const jnl_je_id_t &e)
{
    return e.entry_nr == 0 && e.record_1_location == 0;
}

// The list an SRB is on: its KRB's active list, its free list, or none.
crm_qhead_t *crm__srb_list(crm_server_block *srb)
{
    if (!crm_q_linked(&srb->q_link))
        return nullptr;
    crm_kr_block *krb = srb->krb_ptr;
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr; l = crm_q_next(&krb->srb_active_q, l))
        if (l == &srb->q_link)
            return &krb->srb_active_q;
    return &krb->srb_free_q;
}

// Takes the SRB off whichever list of its KRB it is on.
void crm__srb_unlink(crm_server_block *srb)
{
    crm_qhead_t *q = crm__srb_list(srb);
    if (q == nullptr)
        return;
    if (q == &srb->krb_ptr->srb_active_q && srb->krb_ptr->nr_active_srb > 0)
        srb->krb_ptr->nr_active_srb--;
    crm_q_remove(q, &srb->q_link);
}

// The SRB on the secondary server list, or off it.
void crm__srb_sec_link(crm_server_block *srb, bool on)
{
    crmbe_lists_init();
    if (on && !crm_q_linked(&srb->sec_link))
        crm_q_append(&crm_g.sec_srbs, &srb->sec_link);
    else if (!on)
        crm_q_remove(&crm_g.sec_srbs, &srb->sec_link);
}

bool crm__srb_matches(const crm_server_block *srb, uint32_t ipchdl, uint32_t chan)
{
    return srb->mh_q_id == ipchdl && srb->ch_id == chan;
}

// Makes an SRB; its flags are set before it is freed, since freeing it may
// hand it a waiting transaction at once, and the first message to a server
// depends on its flags.
crm_server_block *crm__create_srb(crm_kr_block *krb, uint32_t ipchdl, uint32_t chan, knl_pid_t pid, uint32_t sflags)
{
    crmbe_lists_init();
    auto *srb = static_cast<crm_server_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_server_block));
    std::memset(srb, 0, sizeof *srb);
    srb->krb_ptr = krb;
    srb->mh_q_id = ipchdl;
    srb->ch_id = chan;
    srb->pid = pid;
    srb->sflags = sflags;
    if (krb->kr_state == crm_krs_shd_rec || krb->kr_state == crm_krs_sec_act)
        crm__srb_sec_link(srb, true);
    if (CRM_KRID_KIND(krb->kr_id) == CRM_KIND_FTM) {
        crm_q_append(&krb->srb_active_q, &srb->q_link);
        krb->nr_active_srb++;
    } else {
        crmbe_free_srb(srb, krb);
    }
    return srb;
}

// The engine's state of a key range whose partition the partition layer
// already had in a settled state before the key range had a block here;
// the other states are reached through crm_set_kr_state as recovery goes.
uint32_t crm__kr_state_of_partition(const rsc_ppb_t *ppb)
{
    switch (ppb->ppb_pst) {
    case rsc_ps_active:
        return crm_krs_active;
    case rsc_ps_pri_act:
        return crm_krs_pri_act;
    case rsc_ps_sec_act:
        return crm_krs_sec_act;
    case rsc_ps_remember:
        return crm_krs_pri_lone;
    default:
        return crm_krs_lcl_rec;
    }
}

// The secondary list: servers of a secondary key range are known by their
// channel, so that their broadcasts can be told apart.
void crm__link_srbs_to_config(crm_kr_block *krb)
{
    for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l))
            crm__srb_sec_link(CRM_Q_ENTRY(l, crm_server_block, q_link), true);
}

// Leaving it: what a server's transaction kept for the router while the
// key range was secondary goes to the router now.
void crm__unlink_srbs_from_config(crm_kr_block *krb)
{
    for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr;) {
            crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
            l = crm_q_next(q, l);
            if (!crm_q_linked(&srb->sec_link))
                continue;
            crm__srb_sec_link(srb, false);
            crm_tx_kr_block *tkb = srb->tkb_ptr;
            if (q != &krb->srb_active_q || tkb == nullptr || tkb->srb_ptr != srb)
                continue;
            crm_be_tx_block *betb = tkb->betb_ptr;
            if (!crmbe_replay_tkb_replies(tkb, betb) && betb->state == crm_bts_receiving)
                crmbe_abort_tx(betb, ZEB_STS_FATAL(ZEB_STS_BEREPLAYQDELETED), 0);
        }
}

// Local recovery before the partition layer names the journal: the key
// range waits for a declaration; what it holds is rescheduled or asked
// for again from the routers.
void crm__lcl_rec_waits(crm_kr_block *krb, uint32_t krid)
{
    crmbe_reschedule_active_txs(krb, crm_next_csn(krb->commit_seq_nr));
    std::memset(&krb->rec_be, 0, sizeof krb->rec_be);
    for (crm_qlink_t *l = crm_q_first(&krb->srb_free_q); l != nullptr; l = crm_q_next(&krb->srb_free_q, l))
        crmbe_gen_srb_event_if_reqd(CRM_Q_ENTRY(l, crm_server_block, q_link));
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr;) {
        crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        l = crm_q_next(&krb->tkb_q, l);
        if (tkb->jnl_state == zeb_tx_jnl_sending && tkb->sr_state == crm_tks_wait)
            crmbe_request_tkb_replay(&tkb);
    }
    if (!krb->use_journal && env_getenv_exists("NOREC_CHANNEL_CLOSURE")) {
        uint32_t d[3] = {krid, krb->fac_id != nullptr ? krb->fac_id->fdb_id : 0, (uint32_t)ZEB_STS_NONRECPAR};
        (void)evt_gen(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, d, sizeof d);
    }
}

bool crm__is_primary(uint32_t s)
{
    return s == crm_krs_pri_act || s == crm_krs_pri_lone;
}

bool crm__in_tkb_q(crm_kr_block *krb, const crm_tx_kr_block *tkb)
{
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l))
        if (CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link) == tkb)
            return true;
    return false;
}

// A primary's waiting TKBs go to the server queue by CSN: those voted with
// a CSN (a secondary's, held early or not yet served, when its primary
// died) first, in the old primary's commit order, then the rest in list
// order.  Queued in list order, a held TKB whose messages came first was
// served before the one the old primary had committed before it.  What a
// lone primary took alone while its shadow was away stays as it is.
void crm__q_waiting_tkbs_by_csn(crm_kr_block *krb, bool shadow_back)
{
    auto waits = [&](const crm_tx_kr_block *t) {
        return t->sr_state == crm_tks_wait && t->in_wait_q == crm_wq_none &&
               !(shadow_back && t->kr_state == crm_krs_pri_lone && t->invocation != crm_recovery);
    };
    std::vector<crm_tx_kr_block *> order;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l))
        if (crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link); waits(t))
            order.push_back(t);
    std::stable_sort(order.begin(), order.end(), [](const crm_tx_kr_block *a, const crm_tx_kr_block *b) {
        return a->commit_seq_nr != 0 &&
               (b->commit_seq_nr == 0 || crm_csn_before(a->commit_seq_nr, b->commit_seq_nr));
    });
    // Each one queued may be served at once; one that went meanwhile is
    // no longer on the key range's list.
    for (crm_tx_kr_block *t : order)
        if (crm__in_tkb_q(krb, t) && waits(t))
            crmbe_tkb_sr_action(t, crm_sra_q_to_get_server);
}

// A new active state settles the transactions already on the key range:
// their key-range state, the votes taken in the old state, a server for
// those that wait.
void crm__settle_tkbs(crm_kr_block *krb, uint32_t kr_state)
{
    krb->active_txs_rescheduled = ZEB_FALSE;
    const bool sec = kr_state == crm_krs_sec_act;
    // A lone primary whose shadow comes back (to catch up) may hold
    // transactions whose messages only it received.  One still sending
    // would vote as a shadowed one, which the catching-up shadow's copy
    // never looks for, and it would be committed here alone and never on
    // the shadow: it is aborted instead (its client may send it again).
    // One already voted keeps its lone vote, which the copy takes.
    const bool shadow_back = kr_state == crm_krs_pri_act;
    std::vector<crm_tx_dx_t> lone_sending;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr;) {
        crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        l = crm_q_next(&krb->tkb_q, l);
        const bool guess = tkb == krb->next_sec_guess_tkb_ptr;
        if (shadow_back && tkb->kr_state == crm_krs_pri_lone && tkb->invocation != crm_recovery) {
            if (tkb->jnl_state != zeb_tx_jnl_sending)
                continue;
            if (krb->rec_inprg && tkb->srb_ptr == nullptr && tkb->sr_state == crm_tks_wait) {
                // Copies are still to be served here, and the transaction
                // may be one of them: taken over as this node's shadow
                // received its messages too, and the primary of then
                // committed it for the pair.  Its copy takes this TKB's
                // place when copied-transaction recovery reaches it; aborted
                // now, the abort stayed on the transaction and the copy was
                // recovered aborted (committed everywhere else, lost here).
                // What no copy replaces is aborted once the copies are
                // served, before the waiting transactions go to a server.
                char tid[64];
                ZEB_TRACE(crm__sbs, "TX %s came in while KR x%08x was alone and is still sending: "
                                    "its abort waits for the copies still to be served",
                          crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, tid, sizeof tid), (unsigned)krb->kr_id);
                tkb->catchup_abort_due = ZEB_TRUE;
                continue;
            }
            lone_sending.push_back(tkb->betb_ptr->tb_txdx);
            continue;
        }
        bool took = false;
        if (tkb->jnl_state == zeb_tx_jnl_sending) {
            took = true;
        } else if (tkb->jnl_state == zeb_tx_jnl_voted && !sec) {
            took = guess || !krb->csn_grouping ||
                   (tkb->kr_state != crm_krs_pri_lone && tkb->kr_state != crm_krs_sec_act);
        }
        if (took) {
            tkb->kr_state = kr_state;
            if (sec && tkb->jnl_state == zeb_tx_jnl_sending && tkb->commit_seq_nr != 0 && tkb->all_enqs_rcvd) {
                crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
            } else if (tkb->jnl_state == zeb_tx_jnl_voted) {
                bool unvoted_server = tkb->sr_state == crm_tks_wait || tkb->sr_state == crm_tks_deq ||
                                      tkb->sr_state == crm_tks_vreq;
                if ((guess || !krb->csn_grouping) && unvoted_server && !tkb->pri_voted) {
                    // A guessed vote whose server has not voted: dropped,
                    // nothing of it was written.  One with the primary's
                    // CSN stays: the router decided on that vote, and as
                    // a sending TKB its commit would delete it unapplied
                    // (a secondary's transaction waiting for its server
                    // when the primary died was lost on the new primary).
                    tkb->commit_seq_nr = 0;
                    tkb->jnl_state = zeb_tx_jnl_sending;
                } else if (krb->use_journal) {
                    crmbe_write_vote_record(tkb);
                } else if (crm__is_primary(kr_state)) {
                    // Without a journal the vote is all this node knows of
                    // the outcome: committing on its own could commit what
                    // the other participants aborted.  It stays voted and
                    // the router is asked.
                    char tid[64];
                    ZEB_TRACE(crm__sbs, "voted TX %s on unjournalled KR x%08x now primary: outcome asked of the router",
                              crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, tid, sizeof tid), (unsigned)krb->kr_id);
                    crmbe_request_vote(tkb->betb_ptr);
                }
            } else if (tkb->jnl_state == zeb_tx_jnl_sending && tkb->sr_state == crm_tks_voted) {
                crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
            }
        }
        if (kr_state == crm_krs_pri_lone || sec)
            crmbe_send_tx_votes(tkb->betb_ptr, nullptr);
    }
    for (const crm_tx_dx_t &txdx : lone_sending) {
        crm_be_tx_block *betb = nullptr;
        if (!crmbe_find_betb(txdx.tx_id, &betb) || betb == nullptr || betb->state == crm_bts_abort ||
            betb->state == crm_bts_commit)
            continue;
        char tid[64];
        ZEB_TRACE(crm__sbs, "TX %s came in while KR x%08x was alone and is still sending: aborted for the shadow",
                  crm_tid_text(txdx.tx_id, tid, sizeof tid), (unsigned)krb->kr_id);
        crm_config()->be_lone_txs_aborted++;
        crmbe_abort_tx(betb, ZEB_STS_KRCATCHUP, 0);
    }
    if (sec)
        crmbe_q_tkbs_for_sr_in_csn_order(krb);
    else
        crm__q_waiting_tkbs_by_csn(krb, shadow_back);
    crmbe_tkb_wait_q_event(&krb->get_sr_wait_q, crm_wq_get_server);
    if (!sec)
        krb->next_sec_guess_tkb_ptr = nullptr;
}

} // namespace

// ---- names ----

const char *crm_be_kr_state_name(uint32_t state)
{
    return state < sizeof crm__krs_names / sizeof crm__krs_names[0] ? crm__krs_names[state] : "?";
}

const char *crm_be_sr_state_name(uint32_t state)
{
    return state < sizeof crm__tks_names / sizeof crm__tks_names[0] ? crm__tks_names[state] : "?";
}

// ---- types ----

void crm_be_define_types(void)
{
    ddc_define_ds("crm_qhead_t", crm_dt_qhead, sizeof(crm_qhead_t), alignof(crm_qhead_t), 0, nullptr, "",
                  crm__qhead_p);
    ddc_define_ds("crm_kr_block", crm_dt_kr_block, sizeof(crm_kr_block), alignof(crm_kr_block), 0, nullptr, "",
                  crm__krb_p);
    ddc_define_ds("crm_server_block", crm_dt_server_block, sizeof(crm_server_block), alignof(crm_server_block), 0,
                  nullptr, "", crm__srb_p);
    ddc_define_ds("crm_tx_kr_block", crm_dt_tx_kr_block, sizeof(crm_tx_kr_block), alignof(crm_tx_kr_block), 0,
                  nullptr, "", crm__tkb_p);
    crmbe_shadow_define_types();
    rdm_g_txn_trace_formatter = crm__txn_formatter;
}

void crmbe_lists_init(void)
{
    // The first call registers the types too: processes that never ran the
    // engine's first call (tests of the partition layer) still declare
    // servers.
    static bool types;
    if (!types) {
        types = true;
        if (ddc_dtype_size(crm_dt_kr_block) == 0)
            crm_be_define_types();
    }
    // crm_g starts zeroed; a zero head is no list yet.
    for (crm_qhead_t *q : {&crm_g.krbs, &crm_g.delivery_q, &crm_g.sec_srbs})
        if (q->head.next == nullptr)
            crm_q_init(q);
}

// ---- KRB ----

crm_kr_block *crmbe_create_krb(uint32_t krid, ncf_fdb_t *p_fdb, const jnl_je_id_t *pjr, const char *name)
{
    crmbe_lists_init();
    auto *krb = static_cast<crm_kr_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_kr_block));
    std::memset(krb, 0, sizeof *krb);
    for (crm_qhead_t *q : {&krb->srb_free_q, &krb->srb_active_q, &krb->tkb_q, &krb->get_sr_wait_q, &krb->ctr_wait_q})
        crm_q_init(q);
    krb->kr_id = krb->crm_krid = krid;
    if (CRM_KRID_KIND(krid) == CRM_KIND_PARTITION)
        krb->crm_krid = CRM_KRID_WITH_KIND(krid, CRM_KIND_ENGINE_PARTITION);
    krb->fac_id = p_fdb;
    std::snprintf(krb->kr_name, sizeof krb->kr_name, "%s", name != nullptr ? name : "");
    (void)tim_get_current_time(&krb->kr_start_time);
    // Journalled and grouping unless the partition's options say otherwise
    // (crmbe_set_krb_options): a key range made without them must not lose
    // its transactions' records by default.
    krb->use_journal = ZEB_TRUE;
    krb->csn_grouping = ZEB_TRUE;
    crm_q_append(&crm_g.krbs, &krb->all_link);
    ZEB_TRACE(crm__sbs, "KRB %s created for KRID x%08x (engine x%08x)", krb->kr_name, (unsigned)krid,
              (unsigned)krb->crm_krid);
    if (CRM_KRID_KIND(krid) == CRM_KIND_FTM) {
        krb->kr_state = crm_krs_active;
        return krb;
    }
    krb->kr_state = crm_krs_lcl_rec;
    krb->ctr_next_tx_state = crm_rnt_done;
    krb->rec_next_tx_state = crm_rnt_done;
    krb->rec_last_rsp_sts = (int32_t)ZEB_STS_OK;
    krb->rec_walk_sts = (int32_t)ZEB_STS_OK;
    if (pjr != nullptr)
        krb->jnl_pjr_entry = *pjr;
    crmbe_start_scan();
    return krb;
}

bool crmbe_find_krb(uint32_t krid, ncf_fdb_t *p_fdb, crm_kr_block **krb)
{
    crmbe_lists_init();
    *krb = nullptr;
    for (crm_qlink_t *l = crm_q_first(&crm_g.krbs); l != nullptr; l = crm_q_next(&crm_g.krbs, l)) {
        crm_kr_block *k = CRM_Q_ENTRY(l, crm_kr_block, all_link);
        if (CRM_KRID_KIND(krid) == CRM_KIND_PARTITION) {
            if (k->kr_id == krid) {
                *krb = k;
                return true;
            }
        } else if (k->fac_id == p_fdb && CRM_KRID_KIND(k->kr_id) == CRM_KRID_KIND(krid)) {
            *krb = k;
            return true;
        }
    }
    return false;
}

void crmbe_delete_krb(crm_kr_block *krb)
{
    if (krb->copy_req_timer_id != 0) {
        (void)tim_cancel_timer_id(krb->copy_req_timer_id);
        krb->copy_req_timer_id = 0;
    }
    // A block still listed elsewhere would be reached after it is freed:
    // the key range is kept, and the case counted.
    bool ftm = CRM_KRID_KIND(krb->kr_id) == CRM_KIND_FTM;
    if (!crm_q_empty(&krb->tkb_q) || !crm_q_empty(&krb->srb_active_q) ||
        (!ftm && (!crm_q_empty(&krb->srb_free_q) || !crm_q_empty(&krb->get_sr_wait_q) ||
                  !crm_q_empty(&krb->ctr_wait_q)))) {
        crm_anomaly("KRB x%08x not deleted: tkbs %u active %u free %u waiting %u/%u", (unsigned)krb->kr_id,
                    (unsigned)krb->tkb_q.count, (unsigned)krb->srb_active_q.count, (unsigned)krb->srb_free_q.count,
                    (unsigned)krb->get_sr_wait_q.count, (unsigned)krb->ctr_wait_q.count);
        return;
    }
    // Its last server went while the partition was suspending: nothing
    // runs any more, and the command waiting for the suspend is answered.
    if (krb->tx_presentation_state == rsc_tx_suspending)
        crmbe_partition_suspended(krb);
    uint32_t ctx = 0;
    while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &ctx))) {
        ZEB_TRACE(crm__sbs, "explicitly deleting tcb for KRID x%08x", (unsigned)krb->kr_id);
        crmbe_delete_tcb(tcb);
        ctx = 0;
    }
    // A copy answer kept for later is the key range's alone.
    if (krb->ctr_pending_rsp != nullptr) {
        RDM_FREE(crm__sbs, krb->ctr_pending_rsp);
        krb->ctr_pending_rsp = nullptr;
    }
    crmbe_sec_end_period(krb);
    ZEB_TRACE(crm__sbs, "KRB %s KRID x%08x deleted", krb->kr_name, (unsigned)krb->kr_id);
    crm_q_remove(&crm_g.krbs, &krb->all_link);
    rdm_delete_noaudit(crm__sbs, krb);
}

// ---- SRB ----

crm_server_block *crmbe_create_srb(crm_kr_block *krb, uint32_t ipchdl, uint32_t chan, knl_pid_t pid)
{
    return crm__create_srb(krb, ipchdl, chan, pid, 0);
}

bool crmbe_is_server_channel(uint32_t ipchdl, uint32_t chan)
{
    return crmbe_find_srb_for_sr(&crm_g.sec_srbs, ipchdl, chan) != nullptr;
}

crm_server_block *crmbe_find_srb_for_sr(void *parent, uint32_t ipchdl, uint32_t chan)
{
    crmbe_lists_init();
    if (parent == &crm_g.sec_srbs) {
        for (crm_qlink_t *l = crm_q_first(&crm_g.sec_srbs); l != nullptr; l = crm_q_next(&crm_g.sec_srbs, l)) {
            crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, sec_link);
            if (crm__srb_matches(srb, ipchdl, chan))
                return srb;
        }
        return nullptr;
    }
    if (parent == nullptr) {
        uint32_t ctx = 0;
        while (auto *srb = static_cast<crm_server_block *>(rdm_find(nullptr, crm_dt_server_block, &ctx)))
            if (crm__srb_matches(srb, ipchdl, chan))
                return srb;
        return nullptr;
    }
    auto *krb = static_cast<crm_kr_block *>(parent);
    for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l)) {
            crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
            if (crm__srb_matches(srb, ipchdl, chan))
                return srb;
        }
    return nullptr;
}

void crmbe_delete_srb(crm_server_block *srb)
{
    crm_kr_block *krb = srb->krb_ptr;
    if (srb->deferred_cmt_msg != nullptr) {
        RDM_FREE(crm__sbs, srb->deferred_cmt_msg);
        srb->deferred_cmt_msg = nullptr;
        srb->cmt_msg_len = 0;
        if (krb->cur_deferred_commits > 0)
            krb->cur_deferred_commits--;
    }
    crm_tx_kr_block *tkb = srb->tkb_ptr;
    if (tkb != nullptr && tkb->srb_ptr == srb) {
        char tid[64];
        ZEB_TRACE(crm__sbs, "removing dead SRB for %s:0x%x, q_id %u, pid %u",
                  crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, tid, sizeof tid), (unsigned)srb->ch_id,
                  (unsigned)srb->mh_q_id, (unsigned)srb->pid);
        tkb->srb_ptr = nullptr;
    }
    // A server let go early (commit given, accepted with forget) is still
    // named by its TKB, to match the acknowledgement that may follow; that
    // name must not outlive the SRB.
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->srb_ptr == srb)
            t->srb_ptr = nullptr;
    }
    crm__srb_unlink(srb);
    crm__srb_sec_link(srb, false);
    rdm_delete_noaudit(crm__sbs, srb);
}

// ---- TKB ----

void crmbe_delete_tkb(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    CRM_TKB_TRACE(tkb, "being deleted");
    if (krb == nullptr) {
        // A block that never reached a key range has nothing linked.
        crm_rqe_delete_all(tkb);
        crm_jnl_free_mem_recs(tkb);
        rdm_delete_noaudit(crm__sbs, tkb);
        return;
    }
    if (krb->next_sec_guess_tkb_ptr == tkb)
        krb->next_sec_guess_tkb_ptr = nullptr;
    crm_rqe_delete_all(tkb);
    if (tkb->invocation != crm_recovery) {
        if (tkb->jnl_state == zeb_tx_jnl_pri_done) {
            // The shadow still needs the transaction: the entry stays, marked.
            if (!crm__je_zero(tkb->jnl_entry)) {
                zeb_status_t sts =
                    crm_jnl_writeEx(crm_fac_name(betb->fac_id, ""), &tkb->jnl_entry, &betb->tb_txdx, CRM_JRC_PRI_FORGET,
                                    &krb->jnl_pjr_entry, &tkb->jnl_node_id, nullptr, tkb);
                if (!zeb_sts_ok(sts))
                    ZEB_TRACE(crm__sbs, "PRI_FORGET write failed with status %d", (int)sts);
            }
        } else {
            (void)crm_jnl_delete(&tkb->jnl_entry, 0, &tkb->jnl_node_id);
        }
    }
    crm_server_block *srb = tkb->srb_ptr;
    bool srb_held = srb != nullptr && srb->tkb_ptr == tkb && CRM_KRID_KIND(krb->kr_id) != CRM_KIND_FTM;
    if (srb_held) {
        // A server still bound to a transaction that goes would point at
        // freed memory: it is let go, and the case counted.
        crm_anomaly("TKB of KRID x%08x deleted while its server channel 0x%x still served it", (unsigned)krb->kr_id,
                    (unsigned)srb->ch_id);
        crm__srb_unlink(srb);
        srb->tkb_ptr = nullptr;
    } else if (srb != nullptr && srb->tkb_ptr == tkb) {
        srb->tkb_ptr = nullptr; // a foreign-TM channel keeps its SRB on the active list
    }
    tkb->srb_ptr = nullptr;
    if (tkb->invocation != crm_recovery && !tkb->read_only)
        crm_config()->be_deferred_flush_reqd = ZEB_TRUE;
    if (tkb->p_rec_enq != nullptr) {
        RDM_FREE(crm__sbs, tkb->p_rec_enq);
        tkb->p_rec_enq = nullptr;
        tkb->rec_enq_len = 0;
    }
    crm_jnl_free_mem_recs(tkb);
    if (tkb->in_flushing_q != nullptr)
        crm_jnl_unlink_flush_waiter(tkb);
    crmbe_remove_from_wait_q(tkb);
    crm_q_remove(&krb->tkb_q, &tkb->krb_link);
    rdm_delete_noaudit(crm__sbs, tkb);
    if (srb_held)
        crmbe_free_srb(srb, krb);
    crmbe_SuspendPrtCheck(krb);
}

crm_tx_kr_block *crmbe_find_tkb_for_channel(const uint32_t tid[7], uint32_t ipchdl, uint32_t chan)
{
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(tid, &betb))
        return nullptr;
    uint32_t ctx = 0;
    while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx)))
        if (tkb->srb_ptr != nullptr && crm__srb_matches(tkb->srb_ptr, ipchdl, chan))
            return tkb;
    return nullptr;
}

void crm_tkb_trace(crm_tx_kr_block *tkb, const char *text, const char *file, uint32_t line)
{
    if (rdm_g_txn_trace_formatter == nullptr)
        rdm_g_txn_trace_formatter = crm__txn_formatter;
    const char *base = std::strrchr(file, '/');
    rdm_trace_record(rdm_trq_txn, crm__sbs, base != nullptr ? base + 1 : file, line, tkb, text);
}

// ---- the partition layer's calls ----

void crmbe_set_krb_options(const rsc_ppb_t *ppb, crm_kr_block *krb)
{
    uint32_t flg = ppb->ppb_curflg;
    krb->csn_grouping = (flg & ZEB_OPE_STRICT_ORDER) ? ZEB_FALSE : ZEB_TRUE;
    bool no_jnl = (flg & ZEB_OPE_NO_RECOVERY) != 0 ||
                  ((flg & ZEB_OPE_SHADOW) != 0 && env_getenv_exists("NO_SHADOW_RECOVERY"));
    krb->use_journal = no_jnl ? ZEB_FALSE : ZEB_TRUE;
    int32_t mode = env_atoi_getenv("SHADOW_VOTE_MODE", no_jnl ? 1 : 0, INT32_MIN, INT32_MAX);
    krb->csn_early_vote = (mode & 1) ? ZEB_TRUE : ZEB_FALSE;
}

extern "C" void crmbe_add_server(ncf_fdb_t *p_fdb, rsc_ppb_t *ppb, rsc_dpb_t *dpb)
{
    uint32_t krid = ppb != nullptr ? ppb->ppb_krid : (dpb != nullptr ? dpb->dpb_krid : 0);
    uint32_t chan = dpb != nullptr ? dpb->dpb_chan : 0;
    uint32_t pid = dpb != nullptr ? dpb->dpb_pid : 0;
    crm_record_call("crmbe_add_server fac=%s krid=0x%08" PRIx32 " chan=0x%08" PRIx32 " pid=%" PRIu32,
                    crm_fac_name(p_fdb, "-"), krid, chan, pid);
    if (ppb == nullptr || dpb == nullptr)
        return;
    crm_kr_block *krb = nullptr;
    const bool made = !crmbe_find_krb(ppb->ppb_krid, p_fdb, &krb);
    if (made) {
        krb = crmbe_create_krb(ppb->ppb_krid, p_fdb, &ppb->ppb_pjr_jnl_entry, ppb->ppb_name);
        if (ppb->ppb_dclflg & ZEB_OPE_XA_MANAGED)
            ZEB_TRACE(crm__sbs, "KRID x%08x: binding to resource manager %.32s comes with the XA work",
                      (unsigned)krid, ppb->ppb_rminame);
        crmbe_set_krb_options(ppb, krb);
        krb->kr_state = crm__kr_state_of_partition(ppb);
    }
    krb->tx_presentation_state = ppb->ppb_tx_presentation_state;
    krb->recovery_retry_limit = ppb->ppb_rcvy_retry_count;
    (void)crm__create_srb(krb, dpb->dpb_mhqid, dpb->dpb_chan, dpb->dpb_pid, dpb->dpb_dclflg);
    // The partition layer puts a partition into recovery as the routers
    // answer its first server, before that server reaches the engine: the
    // state change found no key range then, and nobody would start the
    // recovery it asked for.  The new key range starts it itself.
    if (!made || rsc_is_no_node(&ppb->ppb_rvy_be))
        return;
    switch (ppb->ppb_pst) {
    case rsc_ps_lcl_rec:
        crm_set_kr_state(krid, p_fdb, crm_krs_lcl_rec, &ppb->ppb_rvy_be);
        break;
    case rsc_ps_shd_rec:
        if (ppb->ppb_ignore_rec == 0)
            crm_set_kr_state(krid, p_fdb, crm_krs_shd_rec, &ppb->ppb_rvy_be);
        break;
    case rsc_ps_catchup:
        crm_set_kr_state(krid, p_fdb, crm_krs_catchup_sec, &ppb->ppb_rvy_be);
        break;
    default:
        break;
    }
}

extern "C" zeb_status_t crmbe_add_ftm_server(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t mhqid, uint32_t chan,
                                             knl_pid_t pid)
{
    crm_record_call("crmbe_add_ftm_server fac=%s krid=0x%08" PRIx32 " mhqid=%" PRIu32 " chan=0x%08" PRIx32
                    " pid=%" PRIu32,
                    crm_fac_name(p_fdb, "-"), krid, mhqid, chan, (uint32_t)pid);
    crm_server_block *srb = nullptr;
    return crmbe_add_ftm_srb(p_fdb, krid, mhqid, chan, pid, &srb);
}

zeb_status_t crmbe_add_ftm_srb(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t mhqid, uint32_t chan, knl_pid_t pid,
                               crm_server_block **srb)
{
    *srb = nullptr;
    if (p_fdb == nullptr)
        return ZEB_STS_NOSUCHFAC;
    // One pseudo key range per facility holds every outside transaction
    // manager's channel; any other kind would make a partition's key range
    // that no partition stands behind.
    if (CRM_KRID_KIND(krid) != CRM_KIND_FTM) {
        crm_anomaly("foreign-TM channel 0x%x declared with KRID x%08x", (unsigned)chan, (unsigned)krid);
        return ZEB_STS_NOSUCHPRTN;
    }
    crm_kr_block *krb = nullptr;
    if (!crmbe_find_krb(krid, p_fdb, &krb))
        krb = crmbe_create_krb(krid, p_fdb, nullptr, "ZEB$FTM_PSEUDO_PARTITION");
    // A channel declared again (the declaration was repeated after a
    // journal event) keeps its one block: the front end finds the channel's
    // block by its handle and channel, and a second one would never be used.
    crm_server_block *old = crmbe_find_srb_for_sr(krb, mhqid, chan);
    if (old != nullptr) {
        old->pid = pid;
        *srb = old;
        return ZEB_STS_OK;
    }
    *srb = crmbe_create_srb(krb, mhqid, chan, pid);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t crmbe_declare_srv_dtx_info(ncf_fdb_t *p_fdb, uint32_t ope_flags, const uint8_t *log_id16)
{
    char hex[33] = "-";
    if (log_id16 != nullptr)
        for (int i = 0; i < 16; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", log_id16[i]);
    crm_record_call("crmbe_declare_srv_dtx_info fac=%s flags=0x%08" PRIx32 " log_id=%s", crm_fac_name(p_fdb, "-"),
                    ope_flags, hex);
    if (p_fdb == nullptr)
        return ZEB_STS_NOSUCHFAC;
    if (log_id16 == nullptr)
        return ZEB_STS_DTXERROR;
    crm_write_dtx_info(p_fdb->fdb_f_name, ope_flags, log_id16, nullptr);
    std::memcpy(p_fdb->dtx_log_id, log_id16, sizeof p_fdb->dtx_log_id);
    return ZEB_STS_OK;
}

// ---- suspending and resuming a partition ----
//
// tx_presentation_state: active, suspending (no TKB gets a server, those
// that have one finish), suspended (the last one did; the partition layer
// was told through engine event 9).

namespace {

// The key range an operator's partition command names, on its facility;
// nullptr when the engine holds none there (no server declared for it).
crm_kr_block *crm__command_krb(ncf_fdb_t *p_fdb, uint32_t krid)
{
    crm_kr_block *krb = nullptr;
    return crmbe_find_krb(krid, p_fdb, &krb) ? krb : nullptr;
}

} // namespace

extern "C" zeb_status_t crmbe_suspend_partition(ncf_fdb_t *p_fdb, uint32_t krid)
{
    crm_record_call("crmbe_suspend_partition fac=%s krid=0x%08" PRIx32, crm_fac_name(p_fdb, "-"), krid);
    crm_kr_block *krb = crm__command_krb(p_fdb, krid);
    if (krb == nullptr)
        return CRM_STS_BENOMOSR;
    switch (krb->tx_presentation_state) {
    case rsc_tx_suspended:
        return ZEB_STS_PTRARDYSUSP;
    case rsc_tx_suspending:
        return ZEB_STS_PTRSUSPENDING;
    default:
        break;
    }
    krb->tx_presentation_state = rsc_tx_suspending;
    crmbe_SuspendPrtCheck(krb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t crmbe_resume_partition(ncf_fdb_t *p_fdb, uint32_t krid)
{
    crm_record_call("crmbe_resume_partition fac=%s krid=0x%08" PRIx32, crm_fac_name(p_fdb, "-"), krid);
    crm_kr_block *krb = crm__command_krb(p_fdb, krid);
    if (krb == nullptr)
        return CRM_STS_BENOMOSR;
    if (krb->tx_presentation_state == rsc_tx_active)
        return ZEB_STS_PRTNOTSUSP;
    krb->tx_presentation_state = rsc_tx_active;
    ZEB_TRACE(crm__sbs, "partition %u resumed", (unsigned)(krb->kr_id & 0xFFFFu));
    crmbe_resume_get_server_q(krb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t crmbe_set_rcvy_retry_limit(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t limit)
{
    crm_record_call("crmbe_set_rcvy_retry_limit fac=%s krid=0x%08" PRIx32 " limit=%" PRIu32, crm_fac_name(p_fdb, "-"),
                    krid, limit);
    crm_kr_block *krb = crm__command_krb(p_fdb, krid);
    if (krb == nullptr)
        return CRM_STS_BENOMOSR;
    krb->recovery_retry_limit = limit;
    return ZEB_STS_OK;
}

void crmbe_SuspendPrtCheck(crm_kr_block *krb)
{
    if (krb == nullptr || krb->tx_presentation_state != rsc_tx_suspending)
        return;
    // Busy while a server works on one of its transactions.  A server let
    // go early (commit given) is still named by its TKB, but it no longer
    // serves it.
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        const crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb) {
            ZEB_TRACE(crm__sbs, "partition %u busy", (unsigned)(krb->kr_id & 0xFFFFu));
            return;
        }
    }
    ZEB_TRACE(crm__sbs, "partition %u suspended", (unsigned)(krb->kr_id & 0xFFFFu));
    crmbe_partition_suspended(krb);
}

void crmbe_partition_suspended(crm_kr_block *krb)
{
    krb->tx_presentation_state = rsc_tx_suspended;
    // The facility goes by its id: it may be gone when the event is handled.
    crm_prt_suspended_t d{krb->fac_id != nullptr ? krb->fac_id->fdb_id : 0, 0, krb->kr_id};
    zeb_status_t sts = evt_gen(crm__sbs, CRM_EVTNUM_PRT_SUSPENDED, &d, sizeof d);
    if (!zeb_sts_ok(sts))
        crm_anomaly("partition suspended event of KRID x%08x not generated: %08x", (unsigned)krb->kr_id,
                    (unsigned)sts);
}

extern "C" void crm_set_kr_state(uint32_t krid, ncf_fdb_t *p_fdb, uint32_t kr_state, const knl_net_full_id_t *node)
{
    // The node: "-" for none (the own journal), "?" for one the node
    // database does not know.
    ncf_ndb_t *ndb = nullptr;
    if (node != nullptr && !zeb_sts_ok(ncf_find_ndb_by_id(node, &ndb)))
        ndb = nullptr;
    const char *name = node == nullptr ? "-" : ndb != nullptr ? crm_ndb_name(ndb) : "?";
    crm_record_call("crm_set_kr_state krid=0x%08" PRIx32 " state=%" PRIu32 " node=%s", krid, kr_state, name);
    if (kr_state == crm_krs_catchup_sec)
        kr_state = crm_krs_shd_rec;
    if (kr_state > crm_krs_catchup_sec)
        return;
    crm_kr_block *krb = nullptr;
    if (!crmbe_find_krb(krid, p_fdb, &krb)) {
        ZEB_TRACE(crm__sbs, "no KRB for KRID x%08x, state %s ignored", (unsigned)krid,
                  crm_be_kr_state_name(kr_state));
        return;
    }
    if (krb->rec_next_tx_state != crm_rnt_done) {
        ZEB_TRACE(crm__sbs, "KRID x%08x recovering, state %s ignored", (unsigned)krid, crm_be_kr_state_name(kr_state));
        return;
    }
    uint32_t old = krb->kr_state;
    krb->kr_state = kr_state;
    if (old == crm_krs_sec_act && kr_state != crm_krs_sec_act)
        crmbe_sec_end_period(krb);
    ZEB_TRACE(crm__sbs, "KRID x%08x state %s -> %s", (unsigned)krid, crm_be_kr_state_name(old),
              crm_be_kr_state_name(kr_state));
    switch (kr_state) {
    case crm_krs_lcl_rec:
        if (node != nullptr)
            crmbe_start_recovery(krb, node, old, krid);
        else
            crm__lcl_rec_waits(krb, krid);
        return;
    case crm_krs_shd_rec:
        crm__link_srbs_to_config(krb);
        if (node != nullptr)
            crmbe_start_recovery(krb, node, old, krid);
        return;
    case crm_krs_sec_act:
        if (!krb->active_txs_rescheduled)
            crmbe_reschedule_active_txs(krb, 0);
        if (!krb->csn_grouping) {
            krb->csn_high_water = 0;
            krb->pri_vote_this_sec = 0;
        }
        crm__link_srbs_to_config(krb);
        break;
    case crm_krs_pri_act:
    case crm_krs_pri_lone:
        crm__unlink_srbs_from_config(krb);
        break;
    default:
        break;
    }
    crm__settle_tkbs(krb, kr_state);
}

// ---- a dead server's transactions ----
//
// A server that goes leaves what it had in flight.  Unvoted work starts
// over on another server of the key range (or is replayed by the router
// when none is left); a vote binds this node, so a voted transaction waits
// for the next server, or lives on as a recovery block when the key range
// has none.  Each death a transaction causes is counted: past the key
// range's recovery retry limit a voted one is set aside in exception for
// the operator, an unvoted one is aborted at the third.  Whatever was
// voted after the dead server's latest commit sequence number is
// rescheduled too, so that the key range keeps its commit order.

namespace {

constexpr uint32_t crm__unvoted_kill_limit = 3;

bool crm__on_q(const crm_qhead_t *q, const crm_qlink_t *link)
{
    for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l))
        if (l == link)
            return true;
    return false;
}

bool crm__bound_to_dead(const crm_tx_kr_block *tkb, const crm_qhead_t *dead)
{
    return tkb->srb_ptr != nullptr && crm__on_q(dead, &tkb->srb_ptr->q_link);
}

void crm__count_down(uint32_t *c)
{
    if (*c > 0)
        (*c)--;
}

// Does candidate c come before the best so far by commit sequence number?
// TKBs with a CSN come first, the lower first; on a tie, and among those
// without one, the earlier stays.
bool crm__csn_first(const crm_tx_kr_block *c, const crm_tx_kr_block *best)
{
    if (best == nullptr)
        return true;
    if (c->commit_seq_nr == 0)
        return false;
    return best->commit_seq_nr == 0 || crm_csn_before(c->commit_seq_nr, best->commit_seq_nr);
}

crm_tx_kr_block *crm__lowest_csn_tkb(crm_kr_block *krb)
{
    crm_tx_kr_block *best = nullptr;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (crm__csn_first(t, best))
            best = t;
    }
    return best;
}

// The latest CSN among the dead servers' transactions past sending; 0: none.
uint32_t crm__top_dead_csn(crm_kr_block *krb, const crm_qhead_t *dead)
{
    uint32_t top = 0;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        const crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->jnl_state == zeb_tx_jnl_sending || t->commit_seq_nr == 0 || !crm__bound_to_dead(t, dead))
            continue;
        if (top == 0 || crm_csn_before(top, t->commit_seq_nr))
            top = t->commit_seq_nr;
    }
    return top;
}

// The next voted transaction to retry, lowest CSN first: one a dead server
// held, or one a live server voted at or after the dead servers' latest
// CSN.  One without a CSN that a dead server held is taken as well: it
// would otherwise be left without a server that anything gives it again.
crm_tx_kr_block *crm__lowest_csn_retry_tkb(crm_kr_block *krb, const crm_qhead_t *dead, uint32_t top)
{
    crm_tx_kr_block *best = nullptr;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->srb_ptr == nullptr || t->jnl_state == zeb_tx_jnl_sending || t->jnl_state == zeb_tx_jnl_exception)
            continue;
        const bool later_vote = top != 0 && t->sr_state == crm_tks_voted && t->srb_ptr->tkb_ptr == t &&
                                t->commit_seq_nr != 0 && !crm_csn_before(t->commit_seq_nr, top);
        if (!crm__bound_to_dead(t, dead) && !later_vote)
            continue;
        if (crm__csn_first(t, best))
            best = t;
    }
    return best;
}

// The next unvoted transaction to retry, in key-range order: one a dead
// server held, or any one a server holds when voted ones were rescheduled.
crm_tx_kr_block *crm__next_unvoted_retry_tkb(crm_kr_block *krb, const crm_qhead_t *dead, bool any)
{
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->srb_ptr == nullptr || t->jnl_state != zeb_tx_jnl_sending)
            continue;
        if (crm__bound_to_dead(t, dead) || (any && t->srb_ptr->tkb_ptr == t))
            return t;
    }
    return nullptr;
}

// The TKB no longer names its server, nor the server it.
void crm__tkb_lose_server(crm_tx_kr_block *tkb)
{
    crm_server_block *srb = tkb->srb_ptr;
    if (srb != nullptr && srb->tkb_ptr == tkb)
        srb->tkb_ptr = nullptr;
    tkb->srb_ptr = nullptr;
}

// Starts the TKB over from its first message: it goes into the retry
// queue, to be given the next free server of its key range.
void crm__queue_tkb_for_retry(crm_tx_kr_block *tkb, const crm_qhead_t *dead, crm_qhead_t *retry_q)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_server_block *srb = tkb->srb_ptr;
    if (rsc_prt_counter_t *c = rsc_get_prt_counter(krb->kr_id)) {
        c->crm_prt_txns_requeued++;
        if (tkb->sr_state == crm_tks_vreq)
            crm__count_down(&c->crm_prt_vreqs_outstanding);
        else if (tkb->sr_state == crm_tks_voted)
            crm__count_down(&c->crm_prt_votes_outstanding);
        else if (tkb->sr_state == crm_tks_commit)
            crm__count_down(&c->crm_prt_acks_outstanding);
    }
    if (srb != nullptr && !crm__on_q(dead, &srb->q_link)) {
        // A live server gives up what it started, so that the key range's
        // commit order holds.
        if (tkb->enqs_to_sr != 0) {
            krb->csn_changed = ZEB_TRUE;
            crmbe_msg_to_serverEx(tkb, zeb_mt_rejected, ZEB_STS_DLKTXRES, nullptr, 0, 0);
            if (rsc_prt_counter_t *c = rsc_get_prt_counter(krb->kr_id))
                c->crm_prt_dlktxres_aborts++;
        }
        if (srb->tkb_ptr == tkb) {
            crm__srb_unlink(srb);
            srb->tkb_ptr = nullptr;
            crm_q_append(&krb->srb_free_q, &srb->q_link);
        }
    } else if (srb != nullptr && tkb->sr_state == crm_tks_commit) {
        // The dead server may have committed: the next one hears of the
        // transaction as uncertain.  A commit still held never went out.
        if (srb->deferred_cmt_msg != nullptr) {
            RDM_FREE(crm__sbs, srb->deferred_cmt_msg);
            srb->deferred_cmt_msg = nullptr;
            srb->cmt_msg_len = 0;
            crm__count_down(&krb->cur_deferred_commits);
        } else {
            tkb->srv_died_cmt = ZEB_TRUE;
        }
    }
    crm__tkb_lose_server(tkb);
    tkb->sr_state = crm_tks_wait;
    crmbe_remove_from_wait_q(tkb);
    crm_rqe_delete_all(tkb);
    // A recovered message held for the dead server is read again from the
    // journal, from the first one.
    if (tkb->p_rec_enq != nullptr) {
        RDM_FREE(crm__sbs, tkb->p_rec_enq);
        tkb->p_rec_enq = nullptr;
        tkb->rec_enq_len = 0;
    }
    tkb->enqs_to_sr = 0;
    tkb->nr_replys = 0;
    crm_q_append(retry_q, &tkb->wait_link);
    tkb->in_wait_q = crm_wq_get_server;
}

// A voted transaction that took more servers down than the key range
// allows is left in exception for the operator; the key range goes on.
void crm__retry_limit_exception(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    char tid[64];
    (void)ERR_LOG(ZEB_STS_EXRCVYRETRIES, (int)krb->recovery_retry_limit,
                  crm_tid_text(betb->tb_txdx.tx_id, tid, sizeof tid), crm_fac_name(betb->fac_id, ""), krb->kr_name);
    crm__tkb_lose_server(tkb);
    crmbe_remove_from_wait_q(tkb);
    crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_exception, nullptr);
    tkb->invocation = crm_waitonexception;
    tkb->sr_state = crm_tks_exception;
    tkb->srv_died_cmt = ZEB_TRUE;
    tkb->enqs_to_sr = 0;
}

// A voted transaction of a key range without servers becomes a recovery
// block of the own journal, which keeps its entry and any flush it waits
// for; the next server gets it through journal recovery.
void crm__provide_trb(crm_kr_block *krb, crm_tx_kr_block *tkb)
{
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    crm_tr_block *trb = nullptr;
    tkb->invocation = crm_recovery;
    if (!crmbe_create_trb(tkb->betb_ptr, &own, krb->kr_id, tkb->first_enq_nr, &tkb->jnl_entry, &trb))
        return;
    trb->rvy_jnl_state = tkb->jnl_state;
    trb->enqs_from_tr = tkb->enqs_from_tr;
    trb->commit_seq_nr = tkb->commit_seq_nr;
    trb->kr_state = tkb->kr_state;
    trb->dtx_prepared = tkb->dtx_prepared;
    trb->recovery_retry_limit = krb->recovery_retry_limit;
    // The deaths it caused so far count against the limit in recovery too.
    trb->nr_servers_killed = tkb->nr_servers_killed;
    trb->pjr_entry = krb->jnl_pjr_entry;
    tkb->jnl_entry = jnl_je_id_t{0, 0};
    if (crm_jnl_access_block *jab = tkb->in_flushing_q) {
        const jnl_ticket_t ticket = tkb->jnl_flush_nr;
        crm_jnl_unlink_flush_waiter(tkb);
        crm_q_append(&jab->trb_flush_waiters, &trb->flush_link);
        trb->in_flushing_q = jab;
        trb->jnl_flush_nr = ticket;
        trb->jnl_flush_started_as_tkb = ZEB_TRUE;
    }
}

void crm__create_trb_if_necessary(crm_tx_kr_block *tkb, crm_kr_block *krb)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    // A recovered transaction has its recovery block already; without the
    // own journal open the next journal scan finds it again.
    if (krb->use_journal && tkb->invocation != crm_recovery && crmbe_find_frb(&own, betb->fac_id) != nullptr)
        crm__provide_trb(krb, tkb);
    crmbe_delete_tkb(tkb);
    crmbe_forget_tx_if_done(&betb);
}

// The key range has no server left for the TKB.
void crm__req_replay_or_recovery(crm_tx_kr_block *tkb, crm_kr_block *krb)
{
    crm__tkb_lose_server(tkb);
    if (CRM_KRID_KIND(krb->kr_id) == CRM_KIND_BE_CALLOUT && tkb->jnl_state == zeb_tx_jnl_sending) {
        tkb->enqs_to_sr = 0;
        crm_be_tx_block *betb = tkb->betb_ptr;
        crmbe_abort_tx(betb, ZEB_STS_REQCALLUN, 0);
        // The abort deletes the TKB unless its transaction waits for
        // something; the key range goes now, and the TKB with it.
        if (crm__on_q(&krb->tkb_q, &tkb->krb_link))
            crmbe_delete_tkb(tkb);
        return;
    }
    if (tkb->jnl_state == zeb_tx_jnl_sending) {
        crmbe_request_tkb_replay(&tkb);
        return;
    }
    crm__create_trb_if_necessary(tkb, krb);
}

void crm__handle_dead_server_txs(crm_kr_block *krb, const crm_qhead_t *dead)
{
    if (crm_q_empty(&krb->srb_active_q) && crm_q_empty(&krb->srb_free_q)) {
        while (crm_tx_kr_block *tkb = crm__lowest_csn_tkb(krb)) {
            crm__req_replay_or_recovery(tkb, krb);
            // Whatever the step did, the TKB must be gone from the key
            // range, or this would not end.
            if (crm__on_q(&krb->tkb_q, &tkb->krb_link)) {
                crm_anomaly("TKB of KRID x%08x stayed after its last server went: deleted", (unsigned)krb->kr_id);
                crmbe_delete_tkb(tkb);
            }
        }
        return;
    }

    crm_qhead_t retry_q;
    crm_q_init(&retry_q);
    char tid[64];
    const uint32_t top = crm__top_dead_csn(krb, dead);
    while (crm_tx_kr_block *tkb = crm__lowest_csn_retry_tkb(krb, dead, top)) {
        if (crm__bound_to_dead(tkb, dead))
            tkb->nr_servers_killed++;
        const uint32_t s = tkb->jnl_state;
        if (krb->recovery_retry_limit != 0 && krb->recovery_retry_limit < tkb->nr_servers_killed &&
            (s == zeb_tx_jnl_voted || s == zeb_tx_jnl_commit || s == zeb_tx_jnl_pri_done)) {
            crm__retry_limit_exception(tkb);
            continue;
        }
        ZEB_TRACE(crm__sbs, "TX %s in %s requeued (servers killed %u)",
                  crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, tid, sizeof tid), crm_jnl_state_name(s),
                  (unsigned)tkb->nr_servers_killed);
        crm__queue_tkb_for_retry(tkb, dead, &retry_q);
    }
    while (crm_tx_kr_block *tkb = crm__next_unvoted_retry_tkb(krb, dead, top != 0)) {
        if (crm__bound_to_dead(tkb, dead))
            tkb->nr_servers_killed++;
        crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, tid, sizeof tid);
        if (tkb->nr_servers_killed < crm__unvoted_kill_limit) {
            ZEB_TRACE(crm__sbs, "TX %s requeued after its server died (%u)", tid, (unsigned)tkb->nr_servers_killed);
            crm__queue_tkb_for_retry(tkb, dead, &retry_q);
            continue;
        }
        ZEB_TRACE(crm__sbs, "TX %s killed %u servers, aborted", tid, (unsigned)tkb->nr_servers_killed);
        crm_log_tx_status(ZEB_STS_SRVDIED, &tkb->betb_ptr->tb_txdx);
        crm__tkb_lose_server(tkb);
        tkb->enqs_to_sr = 0;
        crmbe_abort_tx(tkb->betb_ptr, ZEB_STS_SRVDIED, 0);
    }

    // The retried ones go first; those that waited already follow them.
    const bool retried = !crm_q_empty(&retry_q);
    while (crm_qlink_t *l = crm_q_first(&krb->get_sr_wait_q)) {
        crm_q_remove(&krb->get_sr_wait_q, l);
        crm_q_append(&retry_q, l);
    }
    while (crm_qlink_t *l = crm_q_first(&retry_q)) {
        crm_q_remove(&retry_q, l);
        crm_q_append(&krb->get_sr_wait_q, l);
    }
    if (retried)
        crmbe_tkb_wait_q_event(&krb->get_sr_wait_q, crm_wq_get_server);
}

} // namespace

extern "C" void crm_s_shutdown(knl_pid_t pid, uint32_t chan)
{
    crm_record_call("crm_s_shutdown pid=%" PRIu32 " chan=0x%08" PRIx32, (uint32_t)pid, chan);
    crmbe_lists_init();
    bool flushed = false;
    for (crm_qlink_t *kl = crm_q_first(&crm_g.krbs); kl != nullptr;) {
        crm_kr_block *krb = CRM_Q_ENTRY(kl, crm_kr_block, all_link);
        kl = crm_q_next(&crm_g.krbs, kl);
        if (CRM_KRID_KIND(krb->kr_id) == CRM_KIND_FTM)
            continue; // foreign-TM channels go with their requester
        // The dead servers leave the key range's lists first: nothing is
        // given to them while their transactions are handed on.
        crm_qhead_t dead;
        crm_q_init(&dead);
        for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
            for (crm_qlink_t *l = crm_q_first(q); l != nullptr;) {
                crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
                l = crm_q_next(q, l);
                // The close names the process by its IPC identity, the
                // partition layer by its process id.
                if ((srb->mh_q_id == pid || srb->pid == pid) && (chan == 0 || srb->ch_id == chan)) {
                    crm__srb_unlink(srb);
                    crm_q_append(&dead, &srb->q_link);
                }
            }
        if (crm_q_empty(&dead))
            continue;
        if (!flushed) {
            crm_jnl_start_flush(nullptr, nullptr, nullptr, nullptr);
            flushed = true;
        }
        crm__handle_dead_server_txs(krb, &dead);
        while (crm_qlink_t *l = crm_q_first(&dead)) {
            crm_q_remove(&dead, l);
            crmbe_delete_srb(CRM_Q_ENTRY(l, crm_server_block, q_link));
        }
        // A suspend that waited for the dead server waits for nothing now.
        crmbe_SuspendPrtCheck(krb);
        if (crm_q_empty(&krb->srb_active_q) && crm_q_empty(&krb->srb_free_q))
            crmbe_delete_krb(krb);
    }
}

uint32_t crmbe_unacked_of(const crm_server_block *srb)
{
    // The server was let go at each commit; the TKBs still name it to
    // match the acknowledgement, and they all hang on its key range.
    uint32_t n = 0;
    const crm_qhead_t *q = &srb->krb_ptr->tkb_q;
    for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l)) {
        const crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->srb_ptr == srb && t->sr_state == crm_tks_commit && !t->read_only)
            n++;
    }
    return n;
}

void crmbe_count_unacked(crm_server_block *srb, bool acked)
{
    if (acked) {
        if (srb->nr_unacked > 0)
            srb->nr_unacked--;
        return;
    }
    srb->nr_unacked++;
    const uint32_t limit = crm_config()->be_unacked_tx_limit;
    if (limit == 0 || srb->nr_unacked <= limit || srb->unacked_rundown)
        return;
    // The count is kept cheaply and may have drifted (a TKB that lost its
    // server otherwise): it is made exact before anything is done.
    srb->nr_unacked = crmbe_unacked_of(srb);
    if (srb->nr_unacked <= limit)
        return;
    // Not here: the commit that got us here is in the middle of its walk
    // over the transaction's blocks, and a rundown deletes blocks.
    srb->unacked_rundown = ZEB_TRUE;
    crm_unacked_rundown_t d{srb->mh_q_id, srb->ch_id};
    zeb_status_t sts = evt_gen(crm__sbs, CRM_EVTNUM_UNACKED_RUNDOWN, &d, sizeof d);
    if (!zeb_sts_ok(sts)) {
        srb->unacked_rundown = ZEB_FALSE; // the next commit tries again
        crm_anomaly("rundown of server channel 0x%x not generated: %08x", (unsigned)srb->ch_id, (unsigned)sts);
    }
}

void crmbe_cb_unacked_rundown(uint32_t, uint32_t, void *data, uint32_t len)
{
    crm_unacked_rundown_t d;
    if (data == nullptr || len < sizeof d)
        return;
    std::memcpy(&d, data, sizeof d);
    crm_server_block *srb = crmbe_find_srb_for_sr(nullptr, d.ipchdl, d.chan);
    if (srb == nullptr)
        return; // it closed meanwhile
    const uint32_t limit = crm_config()->be_unacked_tx_limit;
    const uint32_t held = crmbe_unacked_of(srb);
    srb->nr_unacked = held;
    if (limit == 0 || held <= limit) {
        srb->unacked_rundown = ZEB_FALSE; // it caught up meanwhile
        return;
    }
    char text[320];
    std::snprintf(text, sizeof text,
                  "Server channel 0x%08x (process %u, IPC %u) of partition %s in facility %s left %u transaction "
                  "outcomes unacknowledged, more than CRM_BE_UNACKED_TX_LIMIT (%u): run down as an exited server",
                  (unsigned)srb->ch_id, (unsigned)srb->pid, (unsigned)srb->mh_q_id, srb->krb_ptr->kr_name,
                  crm_fac_name(srb->krb_ptr->fac_id, ""), (unsigned)held, (unsigned)limit);
    (void)ERR_LOG(ZEB_STS_ZEBSTS, text);
    crm_s_shutdown((knl_pid_t)d.ipchdl, d.chan);
}

// A server channel closed (the close request as the application layer
// checked it: the handle is the sender's own).
void crmbe_cb_server_close(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_close_req_t req;
    if (data == nullptr || len < sizeof req) {
        crm_anomaly("server close of %u bytes dropped", (unsigned)len);
        return;
    }
    std::memcpy(&req, data, sizeof req);
    crm_s_shutdown((knl_pid_t)req.hdr.ipc_id, req.hdr.chanword);
}

// A process is gone: its client channels were run down first (the front
// end's listener comes before this one); now every server channel of it.
void crmbe_cb_server_lost(uint32_t, uint32_t, void *data, uint32_t len)
{
    int32_t ipchdl = 0;
    if (data == nullptr || len < sizeof ipchdl)
        return;
    std::memcpy(&ipchdl, data, sizeof ipchdl);
    crm_s_shutdown((knl_pid_t)ipchdl, 0);
}
