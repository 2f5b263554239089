// Back-end scheduling: a message of a transaction (engine message 13) from
// the router is queued on its key range, its TKB found or made, and the TKB
// waits in one of three wait queues until a server, the commit-sequence
// rule and copy recovery let it go; the server-state actions that belong
// here; the once-a-second scan (its hang checks are in crm_be_dlk.cpp).
//
// The ordering of these calls is the whole concurrency design: one event
// loop, no locks.  Two node-wide counters bound the work done inside one
// call: the pass count (TKBs handed to delivery in one wait-queue pass, at
// most 100) and the delivery depth (deliveries nested inside one another,
// at most 10; a deeper one waits for the scan's pass of the delivery queue).
#include "crm/crm_int.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "rsc/rsc_int.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstring>

namespace {

void crm__process_waiting_tkb(uint32_t wclass, crm_tx_kr_block *tkb);
void crm__q_to_get_cache(crm_tx_kr_block *tkb);
void crm__q_to_server_after_copies(crm_tx_kr_block *tkb);

// Deliveries nested inside one another; the next one waits for the
// delivery queue's next pass.
constexpr uint32_t crm__max_delivery_depth = 10;
// TKBs one pass of a wait queue hands on before it yields.
constexpr uint32_t crm__max_pass_count = 100;

// The scan: its timer (0 while it is not armed) and its tick count.
uint32_t crm__scan_timer_id;
uint32_t crm__scan_ticks;
bool crm__scan_listening;

#ifdef ZEB_FAULT_INJECTION
bool (*crm__test_delivery)(crm_tx_kr_block *tkb);
#endif

const char *crm__tid(const crm_tx_kr_block *tkb, char *buf, size_t len)
{
    return crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, buf, len);
}

rsc_prt_counter_t *crm__prt_counter(const crm_kr_block *krb)
{
    return rsc_get_prt_counter(krb->kr_id);
}

// Whether the facility has call-out servers of the kind (2 front end, 3
// router, 4 back end).
bool crm__callout_wanted(const ncf_fdb_t *p_fdb, uint32_t kind)
{
    if (p_fdb == nullptr)
        return false;
    switch (kind) {
    case CRM_KIND_FE_CALLOUT:
        return (p_fdb->fdb_attr & ncf_fdb_at_fe_call_out) != 0;
    case CRM_KIND_TR_CALLOUT:
        return (p_fdb->fdb_attr & ncf_fdb_at_tr_call_out) != 0;
    case CRM_KIND_BE_CALLOUT:
        return (p_fdb->fdb_attr & ncf_fdb_at_be_call_out) != 0;
    default:
        KNL_ASSERT(!"call-out kind");
        return false;
    }
}

bool crm__is_primary_or_active(uint32_t s)
{
    return s == crm_krs_active || s == crm_krs_pri_act || s == crm_krs_pri_lone;
}

bool crm__has_node(const knl_net_full_id_t &id)
{
    static const knl_net_full_id_t zero{};
    return std::memcmp(&id, &zero, sizeof id) != 0;
}

// The queue a TKB of wait class wclass waits in.
crm_qhead_t *crm__wait_q(crm_tx_kr_block *tkb, uint32_t wclass)
{
    switch (wclass) {
    case crm_wq_get_server:
        return &tkb->krb_ptr->get_sr_wait_q;
    case crm_wq_delivery:
        return &crm_g.delivery_q;
    case crm_wq_copy_recovery:
        return &tkb->krb_ptr->ctr_wait_q;
    default:
        return nullptr;
    }
}

bool crm__deliver(crm_tx_kr_block *tkb)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__test_delivery != nullptr)
        return crm__test_delivery(tkb);
#endif
    return crmbe_send_enq_to_sr(tkb);
}

// The copy-recovery queue is taken by commit sequence number: the lowest
// first, those sharing the CSN just taken at once, and all of them in queue
// order when none has a CSN.
void crm__ctr_wait_q_event(crm_qhead_t *q)
{
    // While the catch-up's copies still wait for their delivery, nothing
    // leaves: each of them came before every transaction waiting here.
    // Nor while the catch-up's walk holds what it recovers: the walk's end
    // lets those go first (crmbe_release_held_copies).
    crm_qlink_t *first = crm_q_first(q);
    if (first != nullptr) {
        const crm_kr_block *k = CRM_Q_ENTRY(first, crm_tx_kr_block, wait_link)->krb_ptr;
        if (k->rec_inprg || k->ctr_hold_copies)
            return;
    }
    bool have_last = false;
    uint32_t last_csn = 0;
    char tid[64];
    while (!crm_q_empty(q)) {
        crm_tx_kr_block *cand = nullptr;
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l)) {
            crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
            if (have_last && t->commit_seq_nr != 0 && t->commit_seq_nr == last_csn) {
                cand = t;
                break;
            }
            if (cand == nullptr || cand->commit_seq_nr == 0 ||
                (t->commit_seq_nr != 0 && crm_csn_before(t->commit_seq_nr, cand->commit_seq_nr)))
                cand = t;
        }
        const crm_kr_block *krb = cand->krb_ptr;
        if (cand->commit_seq_nr == 0) {
            while (crm_qlink_t *l = crm_q_first(q)) {
                crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
                ZEB_TRACE(crm__sbs, "remove %s CSN %u from CTR_WAIT_Q on KR x%08x, %s", crm__tid(t, tid, sizeof tid),
                          (unsigned)t->commit_seq_nr, (unsigned)krb->kr_id, krb->kr_name);
                crm_q_remove(q, l);
                t->in_wait_q = crm_wq_none;
                crm__process_waiting_tkb(crm_wq_copy_recovery, t);
            }
            return;
        }
        ZEB_TRACE(crm__sbs, "remove %s LO_CSN %u from CTR_WAIT_Q on KR x%08x, %s", crm__tid(cand, tid, sizeof tid),
                  (unsigned)cand->commit_seq_nr, (unsigned)krb->kr_id, krb->kr_name);
        crm_q_remove(q, &cand->wait_link);
        cand->in_wait_q = crm_wq_none;
        last_csn = cand->commit_seq_nr;
        have_last = true;
        crm__process_waiting_tkb(crm_wq_copy_recovery, cand);
    }
}

void crm__deadlock_scan(uint32_t, uint32_t, void *, uint32_t)
{
    crmbe_lists_init();
    crm__scan_timer_id = 0;
    crm__scan_ticks++;
    crmbe_dlk_tick();
    crm_config_t *cfg = crm_config();
    uint32_t check_secs = cfg->be_deadlock_check_secs != 0 ? cfg->be_deadlock_check_secs : 3;
    bool any = false;
    for (crm_qlink_t *l = crm_q_first(&crm_g.krbs); l != nullptr;) {
        crm_kr_block *krb = CRM_Q_ENTRY(l, crm_kr_block, all_link);
        l = crm_q_next(&crm_g.krbs, l);
        any = true;
        if (krb->cur_deferred_commits > 0)
            crmbe_release_deferred_commits(krb);
        if (crm__scan_ticks % check_secs == 0)
            crmbe_check_krb_for_hang(krb);
        // A hold whose walk has no answer outstanding at a turn of the
        // scan is not reading on: it ended, was given up by a state change,
        // or waits for room in the server queue, which only what it holds
        // can make.  What it holds goes rather than nothing for good.
        if (krb->ctr_hold_copies && krb->ctr_next_tx_state != crm_rnt_reqd)
            crmbe_release_held_copies(krb);
        if (krb->nr_active_srb == 0 && crm_q_empty(&krb->get_sr_wait_q))
            for (crm_qlink_t *s = crm_q_first(&krb->srb_free_q); s != nullptr; s = crm_q_next(&krb->srb_free_q, s))
                crmbe_gen_srb_event_if_reqd(CRM_Q_ENTRY(s, crm_server_block, q_link));
    }
    // Deletes a full journal refused: tried again until they succeed.
    crm_jnl_retry_deletes();
    if (cfg->be_deferred_flush_reqd && crm__scan_ticks % 3 == 0) {
        // Deleted records reach the disk in one flush every few seconds
        // rather than one per transaction.
        cfg->be_no_defers_of_this_flush = ZEB_TRUE;
        crm_jnl_start_flush(nullptr, nullptr, nullptr, nullptr);
        cfg->be_deferred_flush_reqd = ZEB_FALSE;
    }
    crmbe_tkb_wait_q_event(&crm_g.delivery_q, crm_wq_delivery);
    crmbe_repeat_unanswered_vreqs();
    if (any || crm_jnl_deletes_pending() != 0) {
        (void)tim_set_timer(crm__sbs, CRM_EVTNUM_DEADLOCK_SCAN, nullptr, 0, 1, &crm__scan_timer_id);
        crm_g.scan_running = true;
    } else {
        crm_g.scan_running = false;
    }
}

} // namespace

// ---- the router's message ----

void crmbe_enq_from_tr(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, ncf_ndb_t *p_ndb)
{
    if (p_fdb != nullptr) {
        p_fdb->fdb_cn_crmbe_tx_rq_enqs++;
        if (msg->data.enq_nr == msg->data.first_kr_enq)
            p_fdb->fdb_cn_crmbe_tx_rq_starts++;
    }
    if (crmbe_q_enq_to_kr(p_fdb, msg, p_ndb) != 0)
        return;
    if (CRM_KRID_KIND(msg->data.kr_id) == CRM_KIND_TR_CALLOUT || !crm__callout_wanted(p_fdb, CRM_KIND_BE_CALLOUT))
        return;
    // Every message of the transaction also goes to the back-end call-out
    // key range: the same message with the kind byte of its key range 4.
    // Its journal record is the message's body as the call-out key range
    // has it (body, data, format text and its NUL; checked on receipt).
    const char *fmt = reinterpret_cast<const char *>(msg + 1) + msg->data.buflen;
    size_t len = sizeof *msg + msg->data.buflen + std::strlen(fmt) + 1;
    auto *copy = static_cast<crm_enq_msg_t *>(RDM_MALLOC(crm__sbs, len));
    std::memcpy(copy, msg, len);
    copy->data.kr_id = CRM_KRID_WITH_KIND(msg->data.kr_id, CRM_KIND_BE_CALLOUT);
    (void)crmbe_q_enq_to_kr(p_fdb, copy, p_ndb);
    RDM_FREE(crm__sbs, copy);
}

int crmbe_q_enq_to_kr(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, ncf_ndb_t *p_ndb)
{
    const crm_enq_msg_data_t &d = msg->data;
    crm_tx_kr_block *tkb = nullptr;
    if (d.enq_nr == d.first_kr_enq || d.enq_nr == 1)
        (void)crmbe_create_tkb(p_fdb, &msg->hdr.txdx, p_ndb, d.kr_id, d.first_kr_enq, msg->hdr.invocation, 0, &tkb,
                               0, 0, 0);
    else
        (void)crmbe_find_tkb(msg->hdr.txdx.tx_id, &tkb, d.kr_id, d.first_kr_enq);
    char tid[64];
    if (tkb == nullptr) {
        ZEB_TRACE(crm__sbs, "crmbe_enq_from_tr?failed to get TKB for ENQ %d of TX %s", (int)d.enq_nr,
                  crm_tid_text(msg->hdr.txdx.tx_id, tid, sizeof tid));
        return 0;
    }
    if (tkb->jnl_state == zeb_tx_jnl_abort && msg->hdr.invocation != crm_original) {
        // A replayed message of an aborted transaction: the router learns
        // the abort from the votes.
        crmbe_send_tx_votes(tkb->betb_ptr, p_ndb);
        return 1;
    }
    if (d.enq_nr > tkb->last_enq_nr) {
        if (rsc_prt_counter_t *c = crm__prt_counter(tkb->krb_ptr)) {
            c->crm_prt_enqs_received++;
            if (d.enq_nr == tkb->first_enq_nr)
                c->crm_prt_starts_received++;
        }
    }
    if (msg->hdr.rsnsts & CRM_SNDF_READ_ONLY) {
        if (d.enq_nr == d.first_kr_enq || d.enq_nr == 1)
            tkb->read_only = ZEB_TRUE;
    } else {
        tkb->read_only = ZEB_FALSE;
    }
    crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_sending, &msg->data);
    return 0;
}

// ---- TKBs ----

int crmbe_create_tkb(ncf_fdb_t *p_fdb, const crm_tx_dx_t *txdx, ncf_ndb_t *p_ndb, uint32_t krid, uint32_t first_enq,
                     uint32_t invocation, uint32_t csn, crm_tx_kr_block **tkb, int kr_state_given, uint32_t kr_state,
                     int exception)
{
    *tkb = nullptr;
    crmbe_lists_init();
    char tid[64];
    crm_tid_text(txdx->tx_id, tid, sizeof tid);
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(txdx->tx_id, &betb)) {
        // Committed and forgotten a short while ago: a late duplicate.
        if (crmbe_done_find(txdx->tx_id))
            return 0;
        // Older than the back end's retention: it may have been committed
        // and forgotten here, so a late replay must not run it again.
        if (invocation != crm_recovery && crmbe_tx_too_old(txdx)) {
            ZEB_TRACE(crm__sbs, "TX %s older than the retention window, ignored", tid);
            return 0;
        }
        betb = crmbe_create_betb(p_fdb, txdx);
        betb->tr_ndbptr = p_ndb;
        if (invocation != crm_original && !(kr_state_given && kr_state == crm_krs_shd_rec))
            betb->crp_in_prg = ZEB_TRUE;
    } else if (invocation != crm_original && p_ndb != nullptr) {
        if (betb->tr_ndbptr == nullptr) {
            ZEB_TRACE(crm__sbs, "BETB for TX %s now connected to TR %s", tid, crm_ndb_name(p_ndb));
            betb->tr_ndbptr = p_ndb;
        } else if (betb->tr_ndbptr != p_ndb) {
            ZEB_TRACE(crm__sbs, "BETB for TX %s now connected to TR %s instead of %s", tid,
                      crm_ndb_name(p_ndb), crm_ndb_name(betb->tr_ndbptr));
            zeb_bool_t forgetting = betb->forget_in_prg;
            betb->forget_in_prg = ZEB_FALSE;
            crmbe_request_replay(&betb, krid);
            if (betb == nullptr)
                return 1;
            betb->forget_in_prg = forgetting;
            betb->tr_ndbptr = p_ndb;
            betb->crp_in_prg = ZEB_TRUE;
        }
        crmbe_replay_betb_replies(betb);
        if (!crmbe_find_betb(txdx->tx_id, &betb))
            return 1;
    }
    crm_kr_block *krb = nullptr;
    bool can_take = false;
    if (crmbe_find_krb(krid, p_fdb, &krb)) {
        can_take = krb->kr_state != crm_krs_lcl_rec || invocation == crm_recovery || crm__has_node(krb->rec_be);
        if (!can_take) {
            quo_role_quorum_state_t q = quo_get_backend_quorum_state(p_fdb);
            can_take = q == quo_rqs_quorate || q == quo_rqs_uncertain;
        }
    }
    if (!can_take) {
        ZEB_TRACE(crm__sbs, "no KRB for KRID x%08x of TX %s", (unsigned)krid, tid);
        uint32_t kind = CRM_KRID_KIND(krid);
        if (kind == CRM_KIND_TR_CALLOUT || kind == CRM_KIND_BE_CALLOUT)
            crmbe_abort_tx(betb, ZEB_STS_REQCALLUN, 0);
        else
            crmbe_request_replay(&betb, krid);
        return 1;
    }
    crm_tx_kr_block *found = nullptr;
    if (crmbe_find_tkb(txdx->tx_id, &found, krid, first_enq) &&
        (found->first_enq_nr == first_enq || CRM_KRID_KIND(krid) == CRM_KIND_BE_CALLOUT)) {
        ZEB_TRACE(crm__sbs, "TKB already exists for KRID x%08x ENQ %u of TX %s", (unsigned)krid, (unsigned)first_enq,
                  tid);
        *tkb = found;
        return 2;
    }
    auto *t = static_cast<crm_tx_kr_block *>(rdm_create_noaudit(crm__sbs, betb, crm_dt_tx_kr_block));
    std::memset(t, 0, sizeof *t);
    t->betb_ptr = betb;
    t->krb_ptr = krb;
    t->invocation = invocation;
    t->first_enq_nr = first_enq;
    t->sr_state = crm_tks_wait;
    t->jnl_state = zeb_tx_jnl_sending;
    t->kr_state = kr_state_given ? kr_state : krb->kr_state;
    knl_net_get_my_full_id(&t->jnl_node_id);
    t->commit_seq_nr = csn;
    if (csn != 0)
        ZEB_TRACE(crm__sbs, "CSN %u assigned to TX %s KR x%08x", (unsigned)csn, tid, (unsigned)krb->kr_id);
    t->ctr_class = ctrc_done;
    t->treat_as_uncertain = (krb->uncertain_tx && invocation == crm_replay) ? ZEB_TRUE : ZEB_FALSE;
    crm_q_append(&krb->tkb_q, &t->krb_link);
    *tkb = t;
    if (betb->state == crm_bts_abort) {
        // Nothing of it was journalled here: the states say so, no record does.
        ZEB_TRACE(crm__sbs, "TX %s had been aborted", tid);
        t->jnl_state = zeb_tx_jnl_abort;
        t->sr_state = crm_tks_abort;
    } else if (exception) {
        crmbe_tkb_sr_exception(t);
    } else {
        crmbe_q_to_get_server(t);
    }
    CRM_TKB_TRACE(t, "tkb created");
    return 2;
}

crm_tx_kr_block *crmfe_create_tkb(crm_fe_tx_block *fetb)
{
    // The outside transaction manager's channel is the "server" of the
    // pseudo partition; the TKB points at it, the channel's SRB lists none.
    crm_server_block *srb = crmbe_find_srb_for_sr(nullptr, fetb->ipchdl, fetb->ch_id);
    if (srb == nullptr || fetb->ftm_betb_ptr == nullptr) {
        crm_anomaly("no foreign-TM channel %u:0x%x for its transaction", (unsigned)fetb->ipchdl,
                    (unsigned)fetb->ch_id);
        return nullptr;
    }
    crm_kr_block *krb = srb->krb_ptr;
    auto *t = static_cast<crm_tx_kr_block *>(rdm_create_noaudit(crm__sbs, fetb->ftm_betb_ptr, crm_dt_tx_kr_block));
    std::memset(t, 0, sizeof *t);
    t->betb_ptr = fetb->ftm_betb_ptr;
    t->krb_ptr = krb;
    t->srb_ptr = srb;
    t->sr_state = crm_tks_deq;
    t->jnl_state = zeb_tx_jnl_sending;
    t->invocation = crm_original;
    t->kr_state = krb->kr_state;
    knl_net_get_my_full_id(&t->jnl_node_id);
    t->in_wait_q = crm_wq_none;
    t->ctr_class = ctrc_done;
    crm_q_append(&krb->tkb_q, &t->krb_link);
    CRM_TKB_TRACE(t, "tkb created");
    return t;
}

bool crmbe_find_tkb(const uint32_t tid[7], crm_tx_kr_block **tkb, uint32_t krid, uint32_t first_enq)
{
    *tkb = nullptr;
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(tid, &betb))
        return false;
    uint32_t kind = CRM_KRID_KIND(krid);
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
        bool match;
        if (kind == CRM_KIND_TR_CALLOUT || kind == CRM_KIND_BE_CALLOUT) {
            match = CRM_KRID_KIND(t->krb_ptr->kr_id) == kind;
        } else if (t->first_enq_nr == first_enq) {
            match = true;
        } else if (t->krb_ptr->kr_id != krid) {
            match = false;
        } else if (t->invocation != crm_recovery) {
            match = true;
        } else {
            // A recovery TKB still at work on the key range.
            match = t->rec_done_write_in_prg ||
                    (t->jnl_state != zeb_tx_jnl_abort && t->jnl_state != zeb_tx_jnl_done);
        }
        if (match) {
            *tkb = t;
            return true;
        }
    }
    return false;
}

// ---- wait queues ----

void crmbe_insert_tkb_in_wait_q(crm_qhead_t *q, uint32_t wclass, crm_tx_kr_block *tkb)
{
    crmbe_lists_init();
    if (tkb->in_wait_q != crm_wq_none)
        return;
    if (crm_q_empty(q) && !crmbe_tkb_must_wait(tkb, wclass)) {
        crm__process_waiting_tkb(wclass, tkb);
        return;
    }
    crm_q_append(q, &tkb->wait_link);
    tkb->in_wait_q = wclass;
    if (wclass == crm_wq_copy_recovery) {
        char tid[64];
        ZEB_TRACE(crm__sbs, "insert %s into CTR_WAIT_Q on KR x%08x, %s", crm__tid(tkb, tid, sizeof tid),
                  (unsigned)tkb->krb_ptr->kr_id, tkb->krb_ptr->kr_name);
    }
}

void crmbe_remove_from_wait_q(crm_tx_kr_block *tkb)
{
    crm_qhead_t *q = crm__wait_q(tkb, tkb->in_wait_q);
    if (q != nullptr)
        crm_q_remove(q, &tkb->wait_link);
    tkb->in_wait_q = crm_wq_none;
}

void crmbe_tkb_wait_q_event(crm_qhead_t *q, uint32_t wclass)
{
    crmbe_lists_init();
    crm_g.pass_count = 0;
    if (wclass == crm_wq_copy_recovery) {
        crm__ctr_wait_q_event(q);
        return;
    }
    while (crm_qlink_t *l = crm_q_first(q)) {
        crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
        if (crm_g.pass_count > crm__max_pass_count || crmbe_tkb_must_wait(tkb, wclass))
            break;
        crm_q_remove(q, l);
        tkb->in_wait_q = crm_wq_none;
        crm__process_waiting_tkb(wclass, tkb);
    }
}

namespace {

void crm__process_waiting_tkb(uint32_t wclass, crm_tx_kr_block *tkb)
{
    char tid[64];
    if (tkb->sr_state != crm_tks_wait && tkb->sr_state != crm_tks_deq) {
        // A TKB that finished, or was aborted, while it waited.
        ZEB_TRACE(crm__sbs, tkb->sr_state == crm_tks_done ? "Do nothing? TX %s in %s" : "Do nothing TX %s in %s",
                  crm__tid(tkb, tid, sizeof tid), crm_be_sr_state_name(tkb->sr_state));
        return;
    }
    crm_kr_block *krb = tkb->krb_ptr;
    switch (wclass) {
    case crm_wq_get_server:
        if (!crmbe_get_srb(tkb)) {
            // Only a caller that skipped the must-wait rule gets here.
            crm_anomaly("no free server for TX %s on KR x%08x", crm__tid(tkb, tid, sizeof tid), (unsigned)krb->kr_id);
            crm_q_append(&krb->get_sr_wait_q, &tkb->wait_link);
            tkb->in_wait_q = crm_wq_get_server;
            return;
        }
        krb->free_sr_wait_time = 0;
        krb->cur_sr_unvoted_csn = tkb->commit_seq_nr;
        // Which transaction a server got, and how far the key range's
        // recovery was: the order a returning back end serves copies and
        // live transactions in.
        ZEB_TRACE(crm__sbs, "TX %s CSN %u inv %u given a server on KR x%08x state %u rec_inprg %u ctr %u rec %u",
                  crm__tid(tkb, tid, sizeof tid), (unsigned)tkb->commit_seq_nr, (unsigned)tkb->invocation,
                  (unsigned)krb->kr_id, (unsigned)krb->kr_state, (unsigned)krb->rec_inprg,
                  (unsigned)krb->ctr_next_tx_state, (unsigned)krb->rec_next_tx_state);
        crm__q_to_get_cache(tkb);
        if (CRM_KRID_KIND(krb->kr_id) == CRM_KIND_BE_CALLOUT && tkb->srb_ptr != nullptr &&
            (tkb->srb_ptr->sflags & ZEB_OPE_RECEIVE_REPLIES))
            crmbe_deliver_pending_replies_to_beco(tkb);
        break;
    case crm_wq_delivery:
        if (crm__deliver(tkb)) {
            crm_g.pass_count++;
            crm_g.delivery_depth++;
            crm__q_to_get_cache(tkb);
            crm_g.delivery_depth--;
        }
        break;
    case crm_wq_copy_recovery:
        // Copy recovery is over, but the key range may still be recovering
        // (a shadow still copying what its primary committed meanwhile):
        // the transaction goes where its key range's state sends it, and
        // in recovery it waits for the next state, as one that came now
        // would.  Given a server here it would overtake the copies, or
        // hold a server whose vote the recovering key range cannot write.
        crmbe_q_to_get_server(tkb);
        break;
    default:
        crm_anomaly("TX %s taken off wait class %u", crm__tid(tkb, tid, sizeof tid), (unsigned)wclass);
        break;
    }
}

} // namespace

bool crmbe_tkb_must_wait(crm_tx_kr_block *tkb, uint32_t wclass)
{
    crm_kr_block *krb = tkb->krb_ptr;
    switch (wclass) {
    case crm_wq_get_server:
        return crm_q_empty(&krb->srb_free_q) || crmbe_lower_csn_unvoted(tkb) ||
               krb->tx_presentation_state != rsc_tx_active;
    case crm_wq_delivery:
        // Ten deliveries nested inside one another: the next one waits.
        return crm_g.delivery_depth >= crm__max_delivery_depth;
    case crm_wq_copy_recovery:
        return krb->rec_inprg || krb->ctr_hold_copies || (krb->ctr_next_tx_state != crm_rnt_done && krb->ctr_next_tx_state != crm_rnt_wait_srs);
    default:
        return wclass != crm_wq_none;
    }
}

bool crmbe_lower_csn_unvoted(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    if (krb->cur_sr_unvoted_csn == 0 || krb->cur_sr_unvoted_csn == tkb->commit_seq_nr)
        return false;
    if (!krb->csn_grouping)
        return false; // Don't worry for 1 tx/CSN option
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr; l = crm_q_next(&krb->srb_active_q, l)) {
        crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
        crm_tx_kr_block *other = srb->tkb_ptr;
        if (other == nullptr)
            continue;
        if (other->commit_seq_nr == 0)
            return false;
        if (other->sr_state != crm_tks_deq && other->sr_state != crm_tks_vreq)
            continue;
        if (tkb->commit_seq_nr == 0 || crm_csn_before(other->commit_seq_nr, tkb->commit_seq_nr)) {
            ZEB_TRACE(crm__sbs, "CSN %d found, TX with CSN %d must wait", (int)other->commit_seq_nr,
                      (int)tkb->commit_seq_nr);
            return true;
        }
    }
    return false;
}

// The end of the catch-up's walk: what it recovered and held goes to the
// servers lowest CSN first (those without one last, in queue order).  The
// live transactions waiting beside them stay until the copies are served.
void crmbe_release_held_copies(crm_kr_block *krb)
{
    krb->ctr_hold_copies = ZEB_FALSE;
    crm_qhead_t *q = &krb->ctr_wait_q;
    char tid[64];
    for (;;) {
        crm_tx_kr_block *cand = nullptr;
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l)) {
            crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
            if (t->invocation != crm_recovery)
                continue;
            if (cand == nullptr || (t->commit_seq_nr != 0 && (cand->commit_seq_nr == 0 ||
                                                              crm_csn_before(t->commit_seq_nr, cand->commit_seq_nr))))
                cand = t;
        }
        if (cand == nullptr)
            return;
        ZEB_TRACE(crm__sbs, "held %s CSN %u goes to a server on KR x%08x", crm__tid(cand, tid, sizeof tid),
                  (unsigned)cand->commit_seq_nr, (unsigned)krb->kr_id);
        crm_q_remove(q, &cand->wait_link);
        cand->in_wait_q = crm_wq_none;
        crm__process_waiting_tkb(crm_wq_copy_recovery, cand);
    }
}

// ---- server-state actions ----

void crmbe_q_to_get_server(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    tkb->sr_state = crm_tks_wait;
    CRM_TKB_TRACE(tkb, "state change: q_to_get_server");
    if (tkb->invocation == crm_recovery) {
        // The catch-up's walk reads the copies in the order their VOTE
        // records stand in the own journal, which is not the primary's
        // commit order once a copy pass had to go again: they wait for
        // the walk's end and then go lowest CSN first.
        if (krb->ctr_hold_copies)
            crmbe_insert_tkb_in_wait_q(&krb->ctr_wait_q, crm_wq_copy_recovery, tkb);
        else
            crmbe_insert_tkb_in_wait_q(&krb->get_sr_wait_q, crm_wq_get_server, tkb);
    } else if (krb->ctr_next_tx_state != crm_rnt_done && krb->ctr_next_tx_state != crm_rnt_wait_srs) {
        crmbe_insert_tkb_in_wait_q(&krb->ctr_wait_q, crm_wq_copy_recovery, tkb);
    } else if (crm__is_primary_or_active(krb->kr_state)) {
        crm__q_to_server_after_copies(tkb);
    } else if (krb->kr_state == crm_krs_sec_act) {
        // A secondary waits for the primary's CSN before its server may
        // start, and one held early waits for the CSNs before it: what
        // lets it go here (copied-transaction recovery's queue draining,
        // the settling of a new secondary-active period) does not know
        // them, and served now it overtook them.  The run's release
        // queues it.
        if (tkb->commit_seq_nr != 0 && !tkb->read_only && !crmbe_sec_tkb_held(tkb))
            crm__q_to_server_after_copies(tkb);
    }
    // Other states: recovery picks the transaction up.
}

namespace {

// The server queue, unless the catch-up's copies still wait for their
// delivery (rec_inprg): then the copy-recovery queue, which lets it go
// by CSN once they are delivered.  Served now, a transaction the primary
// committed after them reached the server first, and the two members
// applied them in different orders.
void crm__q_to_server_after_copies(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    if (krb->rec_inprg)
        crmbe_insert_tkb_in_wait_q(&krb->ctr_wait_q, crm_wq_copy_recovery, tkb);
    else
        crmbe_insert_tkb_in_wait_q(&krb->get_sr_wait_q, crm_wq_get_server, tkb);
}

void crm__q_to_get_cache(crm_tx_kr_block *tkb)
{
    if (tkb->sr_state != crm_tks_wait && tkb->sr_state != crm_tks_deq) {
        char tid[64];
        crm_anomaly("q_to_get_cache? TX %s in server state %s", crm__tid(tkb, tid, sizeof tid),
                    crm_be_sr_state_name(tkb->sr_state));
        return;
    }
    if (tkb->srb_ptr == nullptr)
        return;
    tkb->sr_state = crm_tks_deq;
    CRM_TKB_TRACE(tkb, "state change: q_to_get_cache");
    if (tkb->enqs_to_sr < tkb->enqs_from_tr) {
        if (tkb->invocation == crm_recovery && tkb->p_rec_enq == nullptr)
            crmbe_send_rec_read_query(tkb);
        else
            crmbe_insert_tkb_in_wait_q(&crm_g.delivery_q, crm_wq_delivery, tkb);
    } else if (tkb->all_enqs_rcvd) {
        crmbe_send_vreq_to_sr(tkb);
    }
}

} // namespace

bool crmbe_get_srb(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_qlink_t *l = crm_q_first(&krb->srb_free_q);
    if (l == nullptr)
        return false;
    crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
    crm_q_remove(&krb->srb_free_q, l);
    crm_q_append(&krb->srb_active_q, l);
    krb->nr_active_srb++;
    srb->tkb_ptr = tkb;
    tkb->srb_ptr = srb;
    crmbe_gen_srb_event_if_reqd(srb);
    return true;
}

void crmbe_release_srb(crm_tx_kr_block *tkb)
{
    crm_server_block *srb = tkb->srb_ptr;
    // A server already let go (accepted with forget, commit given) keeps
    // being named by the TKB only to match its later events.
    if (srb == nullptr || srb->tkb_ptr != tkb)
        return;
    srb->tkb_ptr = nullptr;
    crmbe_free_srb(srb, tkb->krb_ptr);
}

void crmbe_free_srb(crm_server_block *srb, crm_kr_block *krb)
{
    if (CRM_KRID_KIND(krb->kr_id) == CRM_KIND_FTM)
        return; // every SRB of a foreign-TM key range stays on its active list
    if (crm_q_linked(&srb->q_link)) {
        for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr; l = crm_q_next(&krb->srb_active_q, l))
            if (l == &srb->q_link) {
                crm_q_remove(&krb->srb_active_q, l);
                if (krb->nr_active_srb > 0)
                    krb->nr_active_srb--;
                break;
            }
    }
    // The server freed last is given out first: it has just run, so it is
    // likely still on a CPU (or spinning in its receive) and its wake-up
    // costs least; at low load one server then serves while the others
    // sleep, rather than each in turn being woken from an idle CPU.
    if (!crm_q_linked(&srb->q_link))
        crm_q_prepend(&krb->srb_free_q, &srb->q_link);
    if (krb->tx_presentation_state == rsc_tx_active && !crm_q_empty(&krb->get_sr_wait_q))
        crmbe_tkb_wait_q_event(&krb->get_sr_wait_q, crm_wq_get_server);
    // A suspend waits for its last busy server, which may be let go without
    // its transaction ending (rescheduled, or its commit given).
    crmbe_SuspendPrtCheck(krb);
    if (krb->kr_state == crm_krs_lcl_rec || krb->kr_state == crm_krs_shd_rec || krb->ctr_next_tx_state != crm_rnt_done)
        crmbe_req_next_rec_tx(krb);
}

void crmbe_resume_get_server_q(crm_kr_block *krb)
{
    if (krb->tx_presentation_state == rsc_tx_active && !crm_q_empty(&krb->get_sr_wait_q))
        crmbe_tkb_wait_q_event(&krb->get_sr_wait_q, crm_wq_get_server);
}

void crmbe_reschedule_tkb(crm_tx_kr_block *tkb, zeb_status_t sts)
{
    char tid[64];
    crm__tid(tkb, tid, sizeof tid);
    if (tkb->sr_state != crm_tks_deq && tkb->sr_state != crm_tks_vreq && tkb->sr_state != crm_tks_voted) {
        ZEB_TRACE(crm__sbs, "not rescheduling TX %s in server state %s", tid, crm_be_sr_state_name(tkb->sr_state));
        return;
    }
    ZEB_TRACE(crm__sbs, "rescheduling TX %s KR x%08x status %d", tid, (unsigned)tkb->krb_ptr->kr_id, (int)sts);
    crm_be_tx_block *betb = tkb->betb_ptr;
    // The server's rejected message carries the reason; the transaction's
    // own outcome is not changed by it.
    betb->status = (int32_t)sts;
    crmbe_send_abort_to_sr(tkb);
    betb->status = (int32_t)ZEB_STS_OK;
    if (tkb->invocation != crm_waitonexception)
        crmbe_q_to_get_server(tkb);
}

void crmbe_tkb_sr_exception(crm_tx_kr_block *tkb)
{
    tkb->invocation = crm_waitonexception;
    if (tkb->in_wait_q == crm_wq_get_server)
        crmbe_remove_from_wait_q(tkb);
    if (tkb->sr_state == crm_tks_deq || tkb->sr_state == crm_tks_vreq) {
        crmbe_reschedule_tkb(tkb, ZEB_STS_TXINEXCEP);
    } else if (tkb->sr_state == crm_tks_commit) {
        tkb->srb_ptr = nullptr;
        tkb->enqs_to_sr = 0;
    }
    tkb->sr_state = crm_tks_exception;
}

void crmbe_tkb_sr_action(crm_tx_kr_block *tkb, uint32_t action)
{
    switch (action) {
    case crm_sra_q_to_get_server:
        crmbe_q_to_get_server(tkb);
        break;
    case crm_sra_q_to_get_cache:
        crm__q_to_get_cache(tkb);
        break;
    case crm_sra_send_vreq_to_sr:
        crmbe_send_vreq_to_sr(tkb);
        break;
    case crm_sra_process_sr_vote:
        crmbe_process_sr_vote(tkb);
        break;
    case crm_sra_send_commit_to_sr:
        crmbe_send_commit_to_sr(tkb);
        break;
    case crm_sra_send_abort_to_sr:
        crmbe_send_abort_to_sr(tkb);
        break;
    case crm_sra_process_sr_ack:
        crmbe_process_sr_ack(tkb);
        break;
    case crm_sra_exception:
        crmbe_tkb_sr_exception(tkb);
        break;
    default:
        KNL_ASSERT(!"server-state action");
        break;
    }
}

// ---- the scan ----

void crmbe_start_scan(void)
{
    if (!crm__scan_listening) {
        (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_DEADLOCK_SCAN, crm__deadlock_scan,
                            "env_sbs_crm CRM_EVTNUM_DEADLOCK_SCAN");
        crm__scan_listening = true;
    }
    if (crm_g.scan_running)
        return;
    // At the next turn of the loop, not a second later, and not inside the
    // caller that made the key range.
    crm_g.scan_running = true;
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_DEADLOCK_SCAN, nullptr, 0, 0, &crm__scan_timer_id);
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_set_delivery(bool (*fn)(crm_tx_kr_block *tkb))
{
    crm__test_delivery = fn;
}

void crm_test_scan_tick(void)
{
    if (crm__scan_timer_id != 0)
        (void)tim_cancel_timer_id(crm__scan_timer_id);
    crm__scan_timer_id = 0;
    crm__deadlock_scan(CRM_EVTNUM_DEADLOCK_SCAN, 0, nullptr, 0);
}

void crm_test_stop_scan(void)
{
    if (crm__scan_timer_id != 0)
        (void)tim_cancel_timer_id(crm__scan_timer_id);
    crm__scan_timer_id = 0;
    crm__scan_ticks = 0;
    crm_g.scan_running = false;
}
#endif
