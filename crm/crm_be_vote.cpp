// The back end's side of two-phase commit: the router's vote request, the
// server's accept or reject, the key range's vote to the router (only once
// its VOTE record is on disk), the commit a back end makes on its own when
// one key range holds the whole transaction, the router's commit and abort
// carried out at the servers, the servers' acknowledgements, the router's
// forget, the done table that keeps late duplicates out, and the replay
// requests to the router.
//
// Everything a router, a server or a crossing message can bring in the
// wrong order is traced, counted (crm_anomaly) and dropped: no such input
// stops the ACP.
#include "crm/crm_be_vote_int.h"

#include "api/api_msg.h"
#include "knl/knl.h"
#include "knl/knl_io.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>

namespace {

constexpr uint32_t crm__done_scan_secs = 10;
constexpr uint32_t crm__undeleted_scan_secs = 600;
// A vote request no router answered is sent again after this long.
constexpr uint32_t crm__vreq_repeat_secs = 5;
constexpr uint32_t crm__forget_min_secs = 70;
constexpr uint32_t crm__xid_part_max = 64;
// Flags of a server's accept (zeb_accept_tx).
constexpr uint32_t crm__acc_forget = 0x1; // accept and forget: no outcome wanted
constexpr uint32_t crm__acc_indep = 0x2;  // independent: joins the current CSN

// A BETB whose TKBs a loop is walking.  Deleting TKBs, or the BETB itself,
// under such a loop would pull the list from under it, and the code the
// loop calls can reach the forget (a server acknowledging at once, a
// read-only TKB finishing) and the vote check.  While a BETB is held those
// two are only noted; the outermost hold runs them when its loop is done.
struct crm__hold_t {
    crm_be_tx_block *betb;
    bool keep_checks; // a vote check noted while held runs at the release
    bool forget;
    bool check;
    crm__hold_t *prev;
};
crm__hold_t *crm__holds;

crm__hold_t *crm__held(const crm_be_tx_block *betb)
{
    for (crm__hold_t *h = crm__holds; h != nullptr; h = h->prev)
        if (h->betb == betb)
            return h;
    return nullptr;
}

class crm__hold {
public:
    crm__hold(crm_be_tx_block *betb, bool keep_checks) : h_{betb, keep_checks, false, false, crm__holds}
    {
        active_ = crm__held(betb) == nullptr;
        if (active_)
            crm__holds = &h_;
    }
    ~crm__hold() { pop(); }
    crm__hold(const crm__hold &) = delete;
    crm__hold &operator=(const crm__hold &) = delete;
    // Ends the hold and runs what was noted; *betb becomes null when the
    // BETB was deleted.  force_forget: the caller's own reason to forget.
    void release(crm_be_tx_block **betb, bool force_forget)
    {
        if (!active_) {
            // An outer hold of the same BETB runs them.
            if (crm__hold_t *outer = crm__held(*betb); outer != nullptr && force_forget)
                outer->forget = true;
            return;
        }
        bool check = h_.check && h_.keep_checks, forget = h_.forget || force_forget;
        pop();
        if (check && *betb != nullptr)
            crmbe_check_vote_complete(betb);
        if (forget && *betb != nullptr)
            crmbe_forget_tx_if_done(betb);
    }

private:
    void pop()
    {
        if (active_) {
            crm__holds = h_.prev;
            active_ = false;
        }
    }
    crm__hold_t h_;
    bool active_ = false;
};

const char *crm__tid(const crm_be_tx_block *betb, char *buf, size_t len)
{
    return crm_tid_text(betb->tb_txdx.tx_id, buf, len);
}


bool crm__is_kind(const crm_tx_kr_block *tkb, uint32_t kind)
{
    return tkb->krb_ptr != nullptr && CRM_KRID_KIND(tkb->krb_ptr->kr_id) == kind;
}

// A transaction the router gave a key range that is still recovering (a
// replay to a back end coming back), never served here and never voted:
// once the router has forgotten it, nothing will ever bring its outcome,
// so it goes with its entry.  Kept, it was handed to a server when the key
// range became secondary (it had the primary's CSN), and held that server
// for good.
//
// The same holds once the key range is secondary for a TKB the primary's
// vote never reached: the primary voted it alone (the router then sends
// the commit to the lone vote only), and the router's forget may come
// after the catch-up.  Such a TKB has no CSN to be served by here, and
// kept, it was served as a new transaction when this node took over,
// voted with a CSN of its own that no router knew any more, and held its
// server for good.  One with the primary's CSN stays: its place in the
// commit order is held for it.
bool crm__forgotten_unserved(const crm_tx_kr_block *tkb)
{
    const crm_kr_block *krb = tkb->krb_ptr;
    if (krb == nullptr || tkb->invocation == crm_recovery || tkb->sr_state != crm_tks_wait ||
        tkb->srb_ptr != nullptr || tkb->jnl_state != zeb_tx_jnl_sending)
        return false;
    if (krb->kr_state == crm_krs_lcl_rec || krb->kr_state == crm_krs_shd_rec)
        return true;
    return krb->kr_state == crm_krs_sec_act && tkb->commit_seq_nr == 0 && !tkb->pri_voted &&
           !tkb->in_sec_pending_csn_q;
}

uint32_t crm__now_secs(void)
{
    knl_timespec_t now{};
    (void)knl_gettime(&now);
    return (uint32_t)now.seconds;
}

// The TKBs of a BETB, in creation order.
crm_tx_kr_block *crm__next_tkb(crm_be_tx_block *betb, uint32_t *ctx)
{
    return static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, ctx));
}

// Recovery's blocks of the transaction (crm_rblk.cpp).
crm_tr_block *crm__next_trb(crm_be_tx_block *betb, uint32_t *ctx)
{
    return static_cast<crm_tr_block *>(rdm_find(betb, crm_dt_tr_block, ctx));
}

// The server lets go of the TKB; the TKB keeps or drops its pointer as the
// caller says (a committed TKB keeps it to match the acknowledgement).
void crm__free_server(crm_tx_kr_block *tkb, bool clear_pointer)
{
    if (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb)
        crmbe_release_srb(tkb);
    if (clear_pointer)
        tkb->srb_ptr = nullptr;
}

// Sends one message to every router the back end knows for the facility
// (those linked to it), or to one.
void crm__send_to_routers(crm_be_tx_block *betb, const void *msg, uint32_t len, ncf_ndb_t *p_ndb, bool all,
                          const char *what)
{
    char t[64];
    ncf_fdb_t *p_fdb = betb->fac_id;
    if (p_ndb != nullptr) {
        (void)crm_send_query_to_node(p_fdb, msg, len, p_ndb);
        return;
    }
    if (all) {
        uint32_t n = 0;
        uint32_t sel = p_fdb != nullptr && (p_fdb->fdb_attr & ncf_fdb_at_is_be) ? 2 : 1;
        ncf_ndb_t **list = crm_ncf_gal_ex(p_fdb, sel, &n);
        ZEB_TRACE(crm__sbs, "%s to %u routers for TX %s", what, (unsigned)n, crm__tid(betb, t, sizeof t));
        if (list != nullptr) {
            (void)crm_send_pl_query(p_fdb, msg, len, list);
            crm_ncf_free_address_list(list);
        }
        return;
    }
    if (betb->tr_ndbptr != nullptr)
        (void)crm_send_query_to_node(p_fdb, msg, len, betb->tr_ndbptr);
    else
        ZEB_TRACE(crm__sbs, "%s: no router for TX %s", what, crm__tid(betb, t, sizeof t));
}

// The XID that follows a vote request: at most 64 bytes of each part and
// 128 together, and all of them received.
bool crm__xid_fits(const crm_vreq_msg_data_t &d, uint32_t len)
{
    if (d.xid_formatid == -1)
        return true;
    if (d.xid_gtrid_len < 0 || d.xid_bqual_len < 0 || (uint32_t)d.xid_gtrid_len > crm__xid_part_max ||
        (uint32_t)d.xid_bqual_len > crm__xid_part_max)
        return false;
    uint32_t n = (uint32_t)d.xid_gtrid_len + (uint32_t)d.xid_bqual_len;
    return n <= CRM_XID_MAX && len >= sizeof(crm_vreq_msg_t) + n;
}

uint32_t crm__xid_len(const crm_vreq_msg_data_t &d)
{
    if (d.xid_formatid == -1)
        return 0;
    return (uint32_t)d.xid_gtrid_len + (uint32_t)d.xid_bqual_len;
}

// One TKB of a vote request from the BETB's router (case 2).
void crm__vreq_tkb(crm_tx_kr_block *tkb)
{
    char t[64];
    crm_kr_block *krb = tkb->krb_ptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    if (!tkb->all_enqs_rcvd) {
        crmbe_vote_prt(krb)->crm_prt_vote_req_received++;
        tkb->all_enqs_rcvd = 1;
    }
    if (krb->csn_early_vote && krb->kr_state == crm_krs_sec_act) {
        ZEB_TRACE(crm__sbs, "Early vote ON TX, csn %u", (unsigned)tkb->commit_seq_nr);
        bool no_csn = tkb->commit_seq_nr == 0;
        if (no_csn)
            tkb->commit_seq_nr = 1;
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
        if (no_csn) {
            tkb->commit_seq_nr = 0;
            ZEB_TRACE(crm__sbs, "Reset CSN to 0, tx: %s", crm__tid(betb, t, sizeof t));
        }
    }
    if (tkb->enqs_from_tr == tkb->enqs_to_sr && tkb->sr_state == crm_tks_deq)
        crmbe_send_vreq_to_sr(tkb);
    if (tkb->commit_seq_nr != 0 && tkb->jnl_state == zeb_tx_jnl_sending) {
        if (krb->kr_state == crm_krs_sec_act) {
            ZEB_TRACE(crm__sbs, "got VREQ after PRI_VOTE for %s, vote now", crm__tid(betb, t, sizeof t));
            crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
        } else {
            ZEB_TRACE(crm__sbs, "got VREQ after PRI_VOTE for %s, not SEC, wait", crm__tid(betb, t, sizeof t));
        }
    }
}

// Every message of a router to a back end about a transaction finds its
// block here: whatever the router says answers our vote request.
bool crm__find_betb(const crm_msg_hdr_t *msg, crm_be_tx_block **betb)
{
    if (!crmbe_find_betb(msg->txdx.tx_id, betb) || *betb == nullptr)
        return false;
    (*betb)->vreq_unanswered = ZEB_FALSE;
    return true;
}

void crm__done_block(crm_be_tx_block *betb)
{
    char t[64];
    if (!crm_g.done_q_timer_running) {
        crm_g.done_q_timer_running = true;
        (void)tim_set_timer(crm__sbs, CRM_EVTNUM_BETB_DELETE, nullptr, 0, crm__done_scan_secs, nullptr);
    }
    uint32_t keep = crm_config()->be_forget_to_secs;
    if (keep < crm__forget_min_secs)
        keep = crm__forget_min_secs;
    crmbe_done_insert(betb->tb_txdx.tx_id, crm__now_secs() + keep);
    ZEB_TRACE(crm__sbs, "TX ID %s is being inserted into the BETB_DONE_Q.", crm__tid(betb, t, sizeof t));
}

} // namespace

// ---------------------------------------------------------------------
// Vote request from the router (code 14)
// ---------------------------------------------------------------------

void crmbe_vreq_from_tr(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    (void)p_fdb;
    char t[64];
    if (msg == nullptr || len < CRM_VREQ_OLD_LEN) {
        crm_anomaly("vote request of %u bytes", (unsigned)len);
        return;
    }
    crm_be_tx_block *betb = nullptr;
    if (!crm__find_betb(&msg->hdr, &betb)) {
        crm_anomaly("%s?no BETB for TX %s, ignore VREQ", crm_ndb_name(p_ndb),
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t));
        return;
    }
    // An older peer sends the count alone: no XID.
    crm_vreq_msg_t req{};
    std::memcpy(&req, msg, len < sizeof req ? len : sizeof req);
    if (len < sizeof req) {
        req.data.xid_formatid = -1;
        req.data.xid_gtrid_len = req.data.xid_bqual_len = 0;
    }
    // The XID goes into the BETB's 128-byte area: a longer or truncated one
    // drops the whole request (the router asks again or times out), never
    // a part of it.
    if (!crm__xid_fits(req.data, len)) {
        crm_anomaly("VREQ for TX %s with XID lengths %d/%d in %u bytes", crm__tid(betb, t, sizeof t),
                    (int)req.data.xid_gtrid_len, (int)req.data.xid_bqual_len, (unsigned)len);
        return;
    }
    // The first XID stays: the lengths kept must describe the bytes kept.
    if (betb->xid_data_ptr != nullptr) {
        req.data.xid_formatid = betb->vreq.msg.data.xid_formatid;
        req.data.xid_gtrid_len = betb->vreq.msg.data.xid_gtrid_len;
        req.data.xid_bqual_len = betb->vreq.msg.data.xid_bqual_len;
    }
    std::memcpy(&betb->vreq.msg, &req, sizeof req);
    if (req.data.xid_formatid != -1 && betb->xid_data_ptr == nullptr) {
        std::memcpy(betb->vreq.xid_data, reinterpret_cast<const uint8_t *>(msg) + sizeof req, crm__xid_len(req.data));
        betb->xid_data_ptr = betb->vreq.xid_data;
    }

    if (p_ndb == betb->tr_ndbptr && req.data.nr_tx_enqs != 0) {
        betb->nr_tx_enqs = req.data.nr_tx_enqs;
        crm__hold hold(betb, true);
        uint32_t ctx = 0;
        while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx)) {
            if (tkb->tr_link_lost && tkb->jnl_state == zeb_tx_jnl_sending) {
                // Case 1: its messages may be incomplete; the router replays them.
                betb->status = ZEB_STS_FELINLOS;
                crmbe_send_abort_to_sr(tkb);
                crmbe_request_tkb_replay(&tkb);
                if (betb->tr_ndbptr != p_ndb) {
                    hold.release(&betb, false);
                    return;
                }
                continue;
            }
            if (crm__is_kind(tkb, CRM_KIND_FTM))
                continue;
            crm__vreq_tkb(tkb);
        }
        hold.release(&betb, false);
        if (betb == nullptr)
            return;
    } else {
        betb->crp_in_prg = 1;
    }
    if (betb->crp_in_prg || req.hdr.uncertain)
        crmbe_send_tx_votes(betb, nullptr);
    else
        ZEB_TRACE(crm__sbs, "Not sending state, tx %s", crm__tid(betb, t, sizeof t));
}

void crmbe_send_vreq_to_sr(crm_tx_kr_block *tkb)
{
    crmbe_vote_prt(tkb->krb_ptr)->crm_prt_vreqs_outstanding++;
    tkb->sr_state = crm_tks_vreq;
    // The server's vote is owed: the ACP may spin for it.
    knl_io_note_reply_owed(1);
    if (tkb->accept_forget) {
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
        crmbe_process_sr_ack(tkb);
        return;
    }
    crmbe_msg_to_server(tkb, zeb_mt_prepare, ZEB_STS_VOTETX, nullptr, 0);
}

// ---------------------------------------------------------------------
// The server's answers (API events 16, 17, 20); bodies already checked
// ---------------------------------------------------------------------

void crmbe_cb_accept_from_server(uint32_t, uint32_t, void *data, uint32_t len)
{
    char t[64];
    if (data == nullptr || len < offsetof(api_accept_req_t, xid_len)) {
        crm_anomaly("accept of %u bytes", (unsigned)len);
        return;
    }
    api_accept_req_t a{};
    std::memcpy(&a, data, len < sizeof a ? len : sizeof a);
    crm_tx_kr_block *tkb = crmbe_find_tkb_for_channel(a.tid.w, a.hdr.ipc_id, a.hdr.chanword);
    if (tkb == nullptr) {
        crm_anomaly("no TKB - TX %s probably aborted", crm_tid_text(a.tid.w, t, sizeof t));
        return;
    }
    bool forget = (a.flags & crm__acc_forget) != 0, indep = (a.flags & crm__acc_indep) != 0;
    if (tkb->sr_state != crm_tks_vreq && !forget) {
        crm_anomaly("TKB not in VREQ, but %u, TX %s probably rescheduled", (unsigned)tkb->sr_state,
                    crm_tid_text(a.tid.w, t, sizeof t));
        return;
    }
    if (forget && tkb->sr_state != crm_tks_vreq && tkb->sr_state != crm_tks_deq) {
        // Accept-and-forget after the vote or the outcome: the server has
        // said what it had to say already.
        crm_anomaly("ZEB_F_ACC_FORGET in server state %u, TX %s", (unsigned)tkb->sr_state,
                    crm_tid_text(a.tid.w, t, sizeof t));
        return;
    }
    crm_be_tx_block *betb = tkb->betb_ptr;
    rsc_prt_counter_t *prt = crmbe_vote_prt(tkb->krb_ptr);
    if (betb->fac_id != nullptr) {
        betb->fac_id->fdb_cn_crmbe_tx_accepts++;
        if (indep)
            betb->fac_id->fdb_cn_crmbe_tx_indep_accepts++;
    }
    prt->crm_prt_votes_issued++;
    if (indep)
        prt->crm_prt_indep_accepts++;
    if (crmbe_vote_krs_primary_or_active(tkb->krb_ptr->kr_state))
        tkb->rsnsts = (uint32_t)a.reason;
    tkb->tx_independent = indep ? 1 : 0;
    if (!forget) {
        crmbe_process_sr_vote(tkb);
    } else if (tkb->sr_state == crm_tks_vreq) {
        ZEB_TRACE(crm__sbs, "ZEB_F_ACC_FORGET, moving TKS straight to DONE, TX %s", crm__tid(betb, t, sizeof t));
        crm__hold hold(betb, true);
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
        crmbe_process_sr_ack(tkb);
        hold.release(&betb, false);
    } else {
        ZEB_TRACE(crm__sbs, "ZEB_F_ACC_FORGET but TKB not in VREQ, TX %s, postpone accept",
                  crm__tid(betb, t, sizeof t));
        tkb->accept_forget = 1;
        crm__free_server(tkb, false);
    }
}

void crmbe_process_sr_vote(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    rsc_prt_counter_t *prt = crmbe_vote_prt(krb);
    if (tkb->sr_state == crm_tks_vreq)
        knl_io_note_reply_owed(-1);
    if (tkb->enqs_to_sr != 0 && tkb->sr_state == crm_tks_vreq)
        crmbe_vote_dec(&prt->crm_prt_vreqs_outstanding);
    prt->crm_prt_votes_outstanding++;
    tkb->sr_state = crm_tks_voted;
    // The vote step below may finish the transaction (an autonomous commit
    // acknowledged at once): keep the TKB until the statistics are taken.
    crm__hold hold(betb, true);
    if (krb->cur_sr_unvoted_csn != 0)
        crmbe_tkb_wait_q_event(&krb->get_sr_wait_q, crm_wq_get_server);
    switch (tkb->jnl_state) {
    case zeb_tx_jnl_commit:
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_sec_done:
        // The outcome is known already (the primary or the router ran ahead).
        if (krb->kr_state != crm_krs_sec_act)
            crmbe_send_tx_votes(betb, nullptr);
        crmbe_send_commit_to_sr(tkb);
        break;
    default:
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
        break;
    }
    if (crm_csn_before(prt->crm_prt_active_csn, tkb->commit_seq_nr)) {
        prt->crm_prt_csn_group = prt->crm_prt_txns_per_csn;
        prt->crm_prt_txns_per_csn = 0;
        prt->crm_prt_csn_count++;
    }
    prt->crm_prt_txns_per_csn++;
    prt->crm_prt_active_csn = tkb->commit_seq_nr;
    hold.release(&betb, false);
}

void crmbe_cb_reject_from_server(uint32_t, uint32_t, void *data, uint32_t len)
{
    char t[64];
    if (data == nullptr || len < offsetof(api_reject_req_t, extra)) {
        crm_anomaly("reject of %u bytes", (unsigned)len);
        return;
    }
    api_reject_req_t r{};
    std::memcpy(&r, data, len < sizeof r ? len : sizeof r);
    crm_tx_kr_block *tkb = crmbe_find_tkb_for_channel(r.tid.w, r.hdr.ipc_id, r.hdr.chanword);
    if (tkb == nullptr) {
        crm_anomaly("crmbe_cb_reject_from_server?no TKB for TX %s probably already aborted",
                    crm_tid_text(r.tid.w, t, sizeof t));
        return;
    }
    crm_be_tx_block *betb = tkb->betb_ptr;
    rsc_prt_counter_t *prt = crmbe_vote_prt(tkb->krb_ptr);
    if (betb->fac_id != nullptr)
        betb->fac_id->fdb_cn_crmbe_tx_rejects++;
    prt->crm_prt_votes_issued++;
    if (tkb->enqs_to_sr != 0 && tkb->sr_state == crm_tks_vreq)
        crmbe_vote_dec(&prt->crm_prt_vreqs_outstanding);
    if (crmbe_vote_krs_primary_or_active(tkb->krb_ptr->kr_state))
        tkb->rsnsts |= (uint32_t)r.reason;
    // Confirms the server's own abort.
    crmbe_msg_to_server(tkb, zeb_mt_rejected, ZEB_STS_SRVABOTX, nullptr, 0);
    crm__free_server(tkb, true);
    tkb->sr_state = crm_tks_abort;
    if (tkb->jnl_state != zeb_tx_jnl_sending) {
        // Its vote is in the journal and may have reached the router: the
        // router's outcome stands, the database may not match it.
        crm_log_tx_status(ZEB_STS_SRVABOREC, &betb->tb_txdx);
        crmbe_process_sr_ack(tkb);
        return;
    }
    crmbe_abort_tx(betb, ZEB_STS_SRVABOTX, (uint32_t)r.reason);
}

void crmbe_cb_ack_from_sr(uint32_t, uint32_t, void *data, uint32_t len)
{
    char t[64];
    if (data == nullptr || len < sizeof(api_ack_req_t)) {
        crm_anomaly("acknowledgement of %u bytes", (unsigned)len);
        return;
    }
    api_ack_req_t a;
    std::memcpy(&a, data, sizeof a);
    crm_tx_kr_block *tkb = crmbe_find_tkb_for_channel(a.tid.w, a.hdr.ipc_id, a.hdr.chanword);
    if (tkb == nullptr) {
        crm_anomaly("crmbe_ack_from_sr? no TKB for TX %s probably forgotten", crm_tid_text(a.tid.w, t, sizeof t));
        return;
    }
    if (tkb->sr_state != crm_tks_commit) {
        crm_anomaly("acknowledgement for TX %s in server state %u", crm_tid_text(a.tid.w, t, sizeof t),
                    (unsigned)tkb->sr_state);
        return;
    }
    crmbe_process_sr_ack(tkb);
}

// ---------------------------------------------------------------------
// Votes
// ---------------------------------------------------------------------

void crmbe_check_vote_complete(crm_be_tx_block **pbetb)
{
    crm_be_tx_block *betb = *pbetb;
    char t[64];
    if (betb == nullptr)
        return;
    if (crm__hold_t *h = crm__held(betb)) {
        h->check = true;
        return;
    }
    // An aborted transaction's vote is the abort's own flush (crmbe_tkb_flush_done).
    if (betb->state == crm_bts_abort)
        return;
    bool need_router = false;
    uint32_t sum = 0, ctx = 0;
    while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx)) {
        uint32_t krs = tkb->krb_ptr->kr_state;
        if (tkb->jnl_state == zeb_tx_jnl_sending && krs != crm_krs_sec_act)
            return;
        if (tkb->in_flushing_q != nullptr)
            return;
        betb->rsnsts |= tkb->rsnsts;
        if (krs == crm_krs_sec_act || krs == crm_krs_shd_rec ||
            (!tkb->read_only && (krs == crm_krs_pri_act || krs == crm_krs_pri_lone)))
            need_router = true;
        uint32_t kind = CRM_KRID_KIND(tkb->krb_ptr->kr_id);
        if (kind == CRM_KIND_PARTITION || kind == CRM_KIND_FTM)
            sum += tkb->enqs_from_tr;
    }
    // Without the vote request the size of the transaction is not known:
    // nothing is committed on a count of 0.
    if (betb->nr_tx_enqs != 0 && sum == betb->nr_tx_enqs && !need_router) {
        ZEB_TRACE(crm__sbs, "BE autonomously commiting TX %s", crm__tid(betb, t, sizeof t));
        crmbe_commit_tx(pbetb);
        if (*pbetb == nullptr)
            return; // every TKB went with the commit (a lost router link)
        betb = *pbetb;
    } else {
        crmbe_set_betb_state(betb, crm_bts_vote);
    }
    crmbe_send_tx_votes(betb, nullptr);
}

void crmbe_send_tx_votes(crm_be_tx_block *betb, ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx)) {
        uint32_t n = tkb->jnl_state == zeb_tx_jnl_sending && !tkb->all_enqs_rcvd ? 0 : tkb->enqs_from_tr;
        crmbe_send_vote(tkb->first_enq_nr, tkb->krb_ptr->kr_id, n, tkb->jnl_state, tkb->commit_seq_nr, tkb->kr_state,
                        p_ndb, betb);
    }
    ctx = 0;
    while (crm_tr_block *trb = crm__next_trb(betb, &ctx))
        crmbe_send_vote(trb->first_enq_nr, trb->krid, trb->enqs_from_tr, trb->rvy_jnl_state, trb->commit_seq_nr,
                        trb->kr_state, p_ndb, betb);
}

void crmbe_send_vote(uint32_t first_enq, uint32_t krid, uint32_t nr_kr_enqs, uint32_t jnl_state, uint32_t csn,
                     uint32_t kr_state, ncf_ndb_t *p_ndb, crm_be_tx_block *betb)
{
    char t[64];
    if (CRM_KRID_KIND(krid) == CRM_KIND_BE_CALLOUT) {
        ZEB_TRACE(crm__sbs, "suppressing %s vote for BE callout ENQ %u of TX %s", crm_jnl_state_name(jnl_state),
                  (unsigned)first_enq, crm__tid(betb, t, sizeof t));
        return;
    }
    if (jnl_state == zeb_tx_jnl_voted && betb->state == crm_bts_receiving) {
        ZEB_TRACE(crm__sbs, "suppressing server vote when node voting incomplete for ENQ %u KR x%x of TX %s",
                  (unsigned)first_enq, (unsigned)krid, crm__tid(betb, t, sizeof t));
        jnl_state = zeb_tx_jnl_sending;
    }
    crm_vote_msg_t m{};
    m.hdr.code = crm_tr_vote_from_be;
    m.hdr.txdx = betb->tb_txdx;
    m.hdr.rsnsts = betb->rsnsts;
    m.hdr.status = betb->status;
    m.data.kr_id = krid;
    m.data.first_kr_enq = first_enq;
    m.data.nr_kr_enqs = nr_kr_enqs;
    m.data.state = (int8_t)jnl_state;
    m.data.commit_seq_nr = csn;
    m.data.kr_state = (uint8_t)kr_state;
    crm__send_to_routers(betb, &m, sizeof m, p_ndb, betb->crp_in_prg != 0, "crm_tr_vote_from_be");
}

void crmbe_request_vote(crm_be_tx_block *betb)
{
    char t[64];
    if (betb->fac_id != nullptr)
        betb->fac_id->fdb_cn_crmbe_crps_requested++;
    betb->crp_in_prg = 1;
    betb->vreq_unanswered = ZEB_TRUE;
    betb->vreq_asked_secs = crm__now_secs();
    crm_vreq_msg_t &m = betb->vreq.msg;
    std::memset(&m.hdr, 0, sizeof m.hdr);
    m.hdr.code = crm_tr_vreq_from_be;
    m.hdr.txdx = betb->tb_txdx;
    m.hdr.uncertain = betb->state == crm_bts_vote ? 1 : 0;
    m.data.nr_tx_enqs = betb->nr_tx_enqs;
    if (betb->xid_data_ptr == nullptr && m.data.xid_formatid != -1) {
        m.data.xid_formatid = -1;
        m.data.xid_gtrid_len = m.data.xid_bqual_len = 0;
    }
    uint32_t n = 0;
    uint32_t sel = betb->fac_id != nullptr && (betb->fac_id->fdb_attr & ncf_fdb_at_is_be) ? 2 : 1;
    ncf_ndb_t **list = crm_ncf_gal_ex(betb->fac_id, sel, &n);
    if (list == nullptr) {
        ZEB_TRACE(crm__sbs, "no TR, unable to request vote for TX %s", crm__tid(betb, t, sizeof t));
        return;
    }
    betb->tr_ndbptr = list[0];
    (void)crm_send_query_to_node(betb->fac_id, &m, (uint32_t)sizeof m + crm__xid_len(m.data), list[0]);
    crm_ncf_free_address_list(list);
}

void crmbe_repeat_unanswered_vreqs(void)
{
    // A request can be lost with nobody to tell: sent while no router was
    // up, or to a router that was not yet ready for the facility.  The
    // transaction's servers would then stay held for good.  A router that
    // already has the transaction answers a repeat with its vote request.
    char t[64];
    uint32_t now = crm__now_secs();
    uint32_t ctx = 0;
    while (auto *betb = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx))) {
        // Only an open transaction holds its servers: a committed or
        // aborted one waits for nothing but the router's forget, which the
        // scan of undeleted blocks stands in for.
        bool open = betb->state == crm_bts_receiving || betb->state == crm_bts_vote;
        if (!open || !betb->vreq_unanswered || now - betb->vreq_asked_secs < crm__vreq_repeat_secs)
            continue;
        ZEB_TRACE(crm__sbs, "vote request for TX %s unanswered for %u s: asked again", crm__tid(betb, t, sizeof t),
                  (unsigned)(now - betb->vreq_asked_secs));
        crmbe_request_vote(betb);
    }
}

void crmbe_send_settx_abort(crm_tx_kr_block *tkb, void *trb)
{
    // A transaction recovered from the journal has a TRB in place of a TKB;
    // either way the router is asked about the whole transaction.
    crm_be_tx_block *betb = tkb != nullptr ? tkb->betb_ptr
                            : trb != nullptr ? static_cast<crm_tr_block *>(trb)->betb_ptr
                                             : nullptr;
    if (betb == nullptr)
        return;
    crm_msg_hdr_t m{};
    m.code = crm_tr_settx_abort_from_be;
    m.txdx = betb->tb_txdx;
    m.status = ZEB_STS_SETABOTX;
    m.rsnsts = betb->rsnsts;
    crm__send_to_routers(betb, &m, sizeof m, nullptr, betb->crp_in_prg != 0, "crm_tr_settx_abort_from_be");
}

// ---------------------------------------------------------------------
// Commit
// ---------------------------------------------------------------------

void crmbe_commit_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb)
{
    char t[64];
    if (p_fdb != nullptr)
        p_fdb->fdb_cn_crmbe_tx_rq_commits++;
    crm_be_tx_block *betb = nullptr;
    if (!crm__find_betb(msg, &betb)) {
        crm_anomaly("%s no BETB, TX %s presumably forgotten", crm_ndb_name(p_ndb),
                    crm_tid_text(msg->txdx.tx_id, t, sizeof t));
        return;
    }
    if (betb->state == crm_bts_abort) {
        crm_anomaly("%s commit after abort for TX %s RSNSTS %x", crm_ndb_name(p_ndb), crm__tid(betb, t, sizeof t),
                    (unsigned)msg->rsnsts);
        return;
    }
    betb->rsnsts = msg->rsnsts;
    crmbe_commit_tx(&betb);
}

void crmbe_commit_tx(crm_be_tx_block **pbetb)
{
    crm_be_tx_block *betb = *pbetb;
    char t[64];
    if (betb->state == crm_bts_abort) {
        crm_anomaly("commit of aborted TX %s", crm__tid(betb, t, sizeof t));
        return;
    }
    bool was_commit = betb->state == crm_bts_commit;
    crmbe_set_betb_state(betb, crm_bts_commit);
    bool deleted = false;
    {
        crm__hold hold(betb, false);
        uint32_t ctx = 0;
        while (crm_tr_block *trb = crm__next_trb(betb, &ctx))
            (void)crmbe_set_trb_state(trb, zeb_tx_jnl_commit);
        ctx = 0;
        while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx)) {
            if (tkb->tr_link_lost) {
                betb->status = ZEB_STS_FELINLOS;
                crmbe_send_abort_to_sr(tkb);
                crmbe_delete_tkb(tkb);
                deleted = true;
            } else if (tkb->read_only && tkb->sr_state == crm_tks_wait) {
                crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
                crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_commit, nullptr);
                crmbe_process_sr_ack(tkb);
            } else if (tkb->jnl_state != zeb_tx_jnl_sending) {
                crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_commit, nullptr);
            } else if (tkb->part_state_change) {
                ZEB_TRACE(crm__sbs, "14-1-2163 TX %s commit ignored as part state changed",
                          crm__tid(betb, t, sizeof t));
            } else {
                // Not part of the vote: its messages are not committed.
                betb->status = ZEB_STS_COMMIT;
                crmbe_send_abort_to_sr(tkb);
                crmbe_delete_tkb(tkb);
                deleted = true;
            }
        }
        if (!was_commit && betb->crp_in_prg)
            crmbe_send_tx_votes(betb, nullptr);
        hold.release(pbetb, deleted);
    }
}

void crmbe_send_commit_to_sr(crm_tx_kr_block *tkb)
{
    rsc_prt_counter_t *prt = crmbe_vote_prt(tkb->krb_ptr);
    prt->crm_prt_acks_outstanding++;
    if (tkb->enqs_to_sr != 0 && tkb->sr_state == crm_tks_voted)
        crmbe_vote_dec(&prt->crm_prt_votes_outstanding);
    tkb->sr_state = crm_tks_commit;
    if (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb) {
        crmbe_msg_to_server(tkb, zeb_mt_accepted, ZEB_STS_OK, nullptr, 0);
        // The server may take the next transaction now; the TKB keeps its
        // server pointer to match the acknowledgement.
        crm__free_server(tkb, false);
        if (!tkb->read_only && !crm__is_kind(tkb, CRM_KIND_FTM))
            crmbe_count_unacked(tkb->srb_ptr, false);
    }
    if (tkb->read_only)
        crmbe_process_sr_ack(tkb);
}

// ---------------------------------------------------------------------
// Abort
// ---------------------------------------------------------------------

void crmbe_abort_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb)
{
    char t[64];
    const char *from = crm_ndb_name(p_ndb);
    if (p_fdb != nullptr)
        p_fdb->fdb_cn_crmbe_tx_rq_aborts++;
    crm_be_tx_block *betb = nullptr;
    if (!crm__find_betb(msg, &betb)) {
        // One the router sends to every back end in crash recovery reaches
        // back ends that never had the transaction.
        if (msg->invocation == crm_recovery)
            ZEB_TRACE(crm__sbs, "crmbe_abort_from_tr %s?no BETB for recovery's abort of TX %s", from,
                      crm_tid_text(msg->txdx.tx_id, t, sizeof t));
        else
            crm_anomaly("crmbe_abort_from_tr %s?no BETB, TX %s presumably forgotten", from,
                        crm_tid_text(msg->txdx.tx_id, t, sizeof t));
        return;
    }
    zeb_status_t sts = msg->status;
    if (betb->state == crm_bts_commit) {
        crm_anomaly("crmbe_abort_from_tr %s?abort after commit for TX %s (%d)", from, crm__tid(betb, t, sizeof t),
                    (int)sts);
        return;
    }
    if (p_ndb != betb->tr_ndbptr && zeb_sts_same(sts, ZEB_STS_COMSTAUNO)) {
        ZEB_TRACE(crm__sbs, "crmbe_abort_from_tr %s?ignoring COMSTAUNO abort from wrong TR for TX %s", from,
                  crm__tid(betb, t, sizeof t));
        return;
    }
    if (p_ndb != betb->tr_ndbptr && zeb_sts_same(sts, ZEB_STS_FELINLOS)) {
        ZEB_TRACE(crm__sbs, "crmbe_abort_from_tr %s?ignoring FELINLOS abort from wrong TR for TX %s", from,
                  crm__tid(betb, t, sizeof t));
        return;
    }
    if (betb->state == crm_bts_vote && (zeb_sts_same(sts, ZEB_STS_REPLYDIFF) || zeb_sts_same(sts, ZEB_STS_TXTIMOUT))) {
        // The vote is given: a time-out no longer decides the transaction.
        ZEB_TRACE(crm__sbs, "crmbe_abort_from_tr %s?ignoring %d abort after vote for TX %s", from, (int)sts,
                  crm__tid(betb, t, sizeof t));
        return;
    }
    if (zeb_sts_same(sts, ZEB_STS_FELINLOS)) {
        betb->crp_in_prg = 0;
        if (betb->nr_tx_enqs == 0)
            betb->forget_in_prg = 1;
    }
    crmbe_abort_tx(betb, sts, msg->rsnsts);
}

void crmbe_abort_tx(crm_be_tx_block *betb, zeb_status_t sts, uint32_t reason)
{
    char t[64];
    if (betb->state == crm_bts_commit) {
        // Only a server or a router can ask this late; the commit stands.
        crm_anomaly("abort (%d) of committed TX %s", (int)sts, crm__tid(betb, t, sizeof t));
        return;
    }
    betb->rsnsts |= reason;
    betb->status = sts;
    crmbe_set_betb_state(betb, crm_bts_abort);
    crm__hold hold(betb, false);
    uint32_t ctx = 0;
    while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx))
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_abort, nullptr);
    ctx = 0;
    while (crm_tr_block *trb = crm__next_trb(betb, &ctx))
        (void)crmbe_set_trb_state(trb, zeb_tx_jnl_abort);
    hold.release(&betb, true);
}

void crmbe_send_abort_to_sr(crm_tx_kr_block *tkb)
{
    rsc_prt_counter_t *prt = crmbe_vote_prt(tkb->krb_ptr);
    bool delivered = tkb->enqs_to_sr != 0;
    switch (tkb->sr_state) {
    case crm_tks_commit:
        if (delivered)
            crmbe_vote_dec(&prt->crm_prt_acks_outstanding);
        return;
    case crm_tks_wait:
    case crm_tks_deq:
    case crm_tks_vreq:
    case crm_tks_voted:
        break;
    default:
        return;
    }
    if (delivered) {
        if (tkb->sr_state == crm_tks_vreq)
            crmbe_vote_dec(&prt->crm_prt_vreqs_outstanding);
        else if (tkb->sr_state == crm_tks_voted)
            crmbe_vote_dec(&prt->crm_prt_votes_outstanding);
    }
    tkb->sr_state = crm_tks_abort;
    if (delivered) {
        // A server that accepted with forget was freed already and may
        // serve another transaction: it is not told.
        if (!tkb->accept_forget)
            crmbe_msg_to_server(tkb, zeb_mt_rejected, tkb->betb_ptr->status, nullptr, 0);
        if (tkb->enqs_from_tr > tkb->enqs_to_sr)
            prt->crm_prt_enqs_aborted_undispatched += tkb->enqs_from_tr - tkb->enqs_to_sr;
    } else if (tkb->jnl_state != zeb_tx_jnl_done) {
        prt->crm_prt_enqs_aborted_undispatched += tkb->enqs_from_tr;
        prt->crm_prt_starts_aborted_undispatched++;
    }
    if (tkb->in_wait_q == crm_wq_get_server || tkb->in_wait_q == crm_wq_delivery ||
        tkb->in_wait_q == crm_wq_copy_recovery)
        crmbe_remove_from_wait_q(tkb);
    else if (tkb->in_wait_q != crm_wq_none)
        crm_anomaly("send_abort_to_sr? invalid wait Q %u", (unsigned)tkb->in_wait_q);
    crm_delete_replay_q_messages(tkb);
    tkb->enqs_to_sr = 0;
    tkb->nr_replys = 0;
    tkb->accept_forget = 0;
    tkb->tx_independent = 0;
    crm__free_server(tkb, true);
}

void crmbe_process_sr_ack(crm_tx_kr_block *tkb)
{
    rsc_prt_counter_t *prt = crmbe_vote_prt(tkb->krb_ptr);
    if (tkb->enqs_to_sr != 0 && tkb->sr_state == crm_tks_commit) {
        prt->crm_prt_acks_received++;
        crmbe_vote_dec(&prt->crm_prt_acks_outstanding);
    }
    if (tkb->srb_ptr != nullptr && tkb->sr_state == crm_tks_commit && !tkb->read_only &&
        !crm__is_kind(tkb, CRM_KIND_FTM))
        crmbe_count_unacked(tkb->srb_ptr, true);
    if (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb) {
        if (crm__is_kind(tkb, CRM_KIND_FTM))
            tkb->srb_ptr->tkb_ptr = nullptr;
        else
            crmbe_release_srb(tkb);
    }
    tkb->srb_ptr = nullptr;
    tkb->sr_state = crm_tks_done;
    if (tkb->jnl_state == zeb_tx_jnl_voted)
        return; // the outcome comes from the router
    // A vote taken while the primary was alone stays for the shadow's copy
    // even when the shadow has come back since: its journal says lone, the
    // copy walk looks for exactly those, and without the ENQs it would read
    // as done and the returning shadow would never get the transaction.
    uint32_t krs = tkb->krb_ptr->kr_state;
    bool lone = krs == crm_krs_pri_lone || (tkb->kr_state == crm_krs_pri_lone && krs == crm_krs_pri_act);
    uint32_t next = krs == crm_krs_shd_rec ? zeb_tx_jnl_sec_done
                    : lone                 ? zeb_tx_jnl_pri_done // the shadow will need it
                                           : zeb_tx_jnl_done;
    crmbe_set_tkb_jnl_state(tkb, next, nullptr);
}

// ---------------------------------------------------------------------
// Forget, the done table, the scans
// ---------------------------------------------------------------------

void crmbe_forget_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb)
{
    char t[64];
    if (p_fdb != nullptr)
        p_fdb->fdb_cn_crmbe_tx_zeb_forgets++;
    crm_be_tx_block *betb = nullptr;
    if (!crm__find_betb(msg, &betb)) {
        if (msg->invocation == crm_recovery)
            ZEB_TRACE(crm__sbs, "%s?no BETB for recovery's forget TX %s", crm_ndb_name(p_ndb),
                      crm_tid_text(msg->txdx.tx_id, t, sizeof t));
        else
            crm_anomaly("%s?no BETB for forget TX %s", crm_ndb_name(p_ndb), crm_tid_text(msg->txdx.tx_id, t, sizeof t));
        return;
    }
    if (betb->state != crm_bts_commit && betb->state != crm_bts_abort)
        ZEB_TRACE(crm__sbs, "%s?no prev abo/com for forget TX %s", crm_ndb_name(p_ndb), crm__tid(betb, t, sizeof t));
    betb->forget_in_prg = 1;
    crmbe_forget_tx_if_done(&betb);
}

void crmbe_forget_tx_if_done(crm_be_tx_block **pbetb)
{
    crm_be_tx_block *betb = *pbetb;
    char t[64];
    if (betb == nullptr)
        return;
    if (crm__hold_t *h = crm__held(betb)) {
        h->forget = true;
        return;
    }
    if (betb->forget_in_prg) {
        // Applied here: a TKB whose server acknowledged the commit.
        bool applied = false;
        uint32_t ctx = 0;
        while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx))
            applied = applied || (betb->state == crm_bts_commit && tkb->sr_state == crm_tks_done && !tkb->read_only);
        ctx = 0;
        while (crm_tx_kr_block *tkb = crm__next_tkb(betb, &ctx)) {
            if (tkb->rec_done_write_in_prg || tkb->in_flushing_q != nullptr)
                continue;
            uint32_t s = tkb->sr_state;
            if (s == crm_tks_abort || s == crm_tks_done || (tkb->read_only && s == crm_tks_commit) ||
                (tkb->read_only && s == crm_tks_wait && tkb->krb_ptr->kr_state == crm_krs_sec_act) ||
                crm__is_kind(tkb, CRM_KIND_FTM) || crm__forgotten_unserved(tkb))
                crmbe_delete_tkb(tkb);
        }
        // A finished recovery block goes: an outcome the router has
        // forgotten needs no entry, but a primary's pri_done stays for its
        // shadow's copy.
        ctx = 0;
        while (crm_tr_block *trb = crm__next_trb(betb, &ctx)) {
            uint32_t s = trb->rvy_jnl_state;
            if (trb->in_flushing_q != nullptr)
                continue;
            const bool own_copy = trb->kr_state == crm_krs_shd_rec && trb->frb_ptr != nullptr &&
                                  trb->frb_ptr->own_node_jnl;
            if (s == zeb_tx_jnl_abort || s == zeb_tx_jnl_done) {
                crmbe_delete_trb(trb, true);
            } else if (s == zeb_tx_jnl_pri_done && own_copy && applied) {
                // A copy in this node's journal of a transaction applied
                // here: left, the next restart delivered it again.  A copy
                // still confirming with the primary goes once confirmed.
                if (trb->p_tcb != nullptr)
                    trb->p_tcb->applied_here = ZEB_TRUE;
                crmbe_delete_trb(trb, trb->p_tcb == nullptr);
            } else if (s == zeb_tx_jnl_pri_done) {
                crmbe_delete_trb(trb, false);
            }
        }
    }
    uint32_t ctx = 0;
    if (crm__next_tkb(betb, &ctx) != nullptr)
        return;
    ctx = 0;
    if (crm__next_trb(betb, &ctx) != nullptr)
        return;
    if (betb->state == crm_bts_commit)
        crm__done_block(betb);
    ZEB_TRACE(crm__sbs, "betb %p with tid %s being deleted.", (void *)betb, crm__tid(betb, t, sizeof t));
    betb->tr_ndbptr = nullptr;
    crmbe_delete_betb(betb);
    *pbetb = nullptr;
}

void crmbe_scan_done_txs(void)
{
    char t[64];
    uint32_t now = crm__now_secs();
    while (crm_qlink_t *l = crm_q_first(&crm_g.done_q)) {
        auto *d = CRM_Q_ENTRY(l, crm_be_tx_done_block_t, done_link);
        if ((int32_t)(d->forget_wait_secs - now) > 0)
            break; // insertion order is the order of their times
        ZEB_TRACE(crm__sbs, "TX ID deleted from the BETB_DONE_Q %s", crm_tid_text(d->tx_id, t, sizeof t));
        crm_q_remove(&crm_g.done_q, l);
        rdm_index_remove(crm_g.done_index, d);
        rdm_delete_noaudit(crm__sbs, d);
    }
}

void crmbe_done_q_scan(uint32_t, uint32_t, void *, uint32_t)
{
    crmbe_scan_done_txs();
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_BETB_DELETE, nullptr, 0, crm__done_scan_secs, nullptr);
}

void crmbe_scan_undeleted_betb(void)
{
    char t[64];
    knl_timespec_t now{};
    (void)knl_gettime(&now);
    uint32_t ctx = 0;
    while (auto *betb = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx))) {
        // An aborted transaction waits for the same forget.  A back end
        // that restarted finds its ABORT entries again and tells a router
        // that no longer knows them: nothing would ever let them go, and
        // they fill the journal.  Its router forgets it within the same
        // time, so nobody asks about it afterwards.
        bool outcome = betb->state == crm_bts_commit || betb->state == crm_bts_abort;
        if (!outcome || betb->forget_in_prg ||
            now.seconds - betb->created_timestamp < (int64_t)crm__undeleted_scan_secs)
            continue;
        ZEB_TRACE(crm__sbs, "TX ID moved from the UNDELETED BETB_Q to BETB Done %s", crm__tid(betb, t, sizeof t));
        betb->forget_in_prg = 1;
        crm_be_tx_block *b = betb;
        crmbe_forget_tx_if_done(&b);
    }
}

void crm_cb_betb_undeleted(uint32_t, uint32_t, void *, uint32_t)
{
    crmbe_scan_undeleted_betb();
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_BETB_UNDELETED, nullptr, 0, crm__undeleted_scan_secs, nullptr);
}

// ---------------------------------------------------------------------
// Replay requests (code 11) and the routers of a facility
// ---------------------------------------------------------------------

void crmbe_request_replay(crm_be_tx_block **pbetb, uint32_t krid)
{
    crm_be_tx_block *betb = *pbetb;
    char t[64];
    crm_rep_req_msg_t m{};
    m.hdr.code = crm_tr_rep_req_from_be;
    m.hdr.txdx = betb->tb_txdx;
    m.data.kr_id = krid;
    if (betb->tr_ndbptr != nullptr)
        (void)crm_send_query_to_node(betb->fac_id, &m, sizeof m, betb->tr_ndbptr);
    else
        ZEB_TRACE(crm__sbs, "no router to replay KR x%08x of TX %s", (unsigned)krid, crm__tid(betb, t, sizeof t));
    crmbe_forget_tx_if_done(pbetb);
}

void crmbe_request_tkb_replay(crm_tx_kr_block **ptkb)
{
    crm_tx_kr_block *tkb = *ptkb;
    crm_be_tx_block *betb = tkb->betb_ptr;
    char t[64];
    // Only what no server holds and nothing voted can be given up: a vote
    // binds this node, and a server still works on the messages.
    if (tkb->jnl_state != zeb_tx_jnl_sending || (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb)) {
        crm_anomaly("replay of TX %s asked in journal state %u with server %p", crm__tid(betb, t, sizeof t),
                    (unsigned)tkb->jnl_state, (void *)tkb->srb_ptr);
        return;
    }
    uint32_t krid = tkb->krb_ptr->kr_id;
    tkb->sr_state = crm_tks_abort;
    crmbe_delete_tkb(tkb);
    *ptkb = nullptr;
    crmbe_request_replay(&betb, krid);
    if (betb != nullptr && betb->state == crm_bts_receiving)
        crmbe_check_vote_complete(&betb);
}

