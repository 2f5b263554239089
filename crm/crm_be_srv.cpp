// Back end: every message to a server application goes through one builder
// (crmbe_msg_to_serverEx); the next message of a transaction is chosen and
// read back from the journal (crmbe_send_enq_to_sr); accepted messages on
// primary key ranges are held and released in groups; a server's reply goes
// on to the router as engine message 5 and is kept for replay.
//
// Everything runs in the ACP's event loop.  What servers send us is outside
// input: lengths come from the received bytes only, and a case a server or
// a crossed message can cause is traced, counted (crm_anomaly) and dropped.
//
// A server also learns its key range's role through channel events
// (crmbe_gen_srb_event_if_reqd): primary, standby, secondary, shadow gained
// or lost, recovery complete, each given once per change.
#include "crm/crm_be_srv.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "knl/knl_io.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/rdm_emgy.h"
#include "runtime/tim.h"

#include <cstring>
#include <initializer_list>

static_assert(sizeof(api_acp2app_msg_t) == CRMBE_SRV_MSG_HDR_LEN);
static_assert(offsetof(api_acp2app_msg_t, msgtype) == 8 && offsetof(api_acp2app_msg_t, usrhdl) == 12 &&
              offsetof(api_acp2app_msg_t, msglen) == 16 && offsetof(api_acp2app_msg_t, tid) == 20 &&
              offsetof(api_acp2app_msg_t, evtnum) == 48 && offsetof(api_acp2app_msg_t, kr_id) == 52 &&
              offsetof(api_acp2app_msg_t, first_kr_enq) == 56 && offsetof(api_acp2app_msg_t, compressed) == 60);
// A reply travels to the router as an ENQ message whose body follows the
// 84 bytes; the event's 56-byte header is replaced by them.
static_assert(sizeof(crm_enq_msg_t) - sizeof(api_reply_hdr_t) == 28);

namespace {

constexpr uint32_t crmbe__dtx_managed = ZEB_OPE_KOLVANE_MANAGED | ZEB_OPE_XA_MANAGED;

// The ENQ record read back for delivery.  One is enough: a delivery never
// reads another record before its message has been handed to the
// application layer, which copies what it cannot send at once.
uint8_t crmbe__enq_buf[CRM_JNL_MAX_DATA];

struct crmbe__tid_text_t {
    char s[64];
};
crmbe__tid_text_t crmbe__tid(const crm_be_tx_block *betb)
{
    crmbe__tid_text_t t;
    crm_tid_text(betb->tb_txdx.tx_id, t.s, sizeof t.s);
    return t;
}

bool crmbe__primary(uint32_t kr_state)
{
    return kr_state == crm_krs_pri_act || kr_state == crm_krs_pri_lone;
}

ncf_fdb_t *crmbe__fdb(const crm_tx_kr_block *tkb)
{
    if (tkb->betb_ptr != nullptr && tkb->betb_ptr->fac_id != nullptr)
        return tkb->betb_ptr->fac_id;
    return tkb->krb_ptr != nullptr ? tkb->krb_ptr->fac_id : nullptr;
}

void crmbe__count_dispatch(const crm_kr_block *krb, uint32_t msgtype)
{
    rsc_prt_counter_t *c = krb != nullptr ? rsc_get_prt_counter(krb->kr_id) : nullptr;
    if (c == nullptr)
        return;
    switch (msgtype) {
    case zeb_mt_msg1:
        c->crm_prt_starts_dispatched++;
        c->crm_prt_enqs_dispatched++;
        break;
    case zeb_mt_msgn:
        c->crm_prt_enqs_dispatched++;
        break;
    case zeb_mt_msg1_uncertain:
        c->crm_prt_replay_enqs_dispatched++;
        break;
    case zeb_mt_prepare:
        c->crm_prt_vote_req_dispatched++;
        break;
    case zeb_mt_accepted:
        c->crm_prt_commits_dispatched++;
        break;
    case zeb_mt_rejected:
        c->crm_prt_aborts_dispatched++;
        break;
    default:
        break;
    }
}

// Counts the message and hands it to the application layer.  Without CSN
// grouping the key range's commits are ordered one by one, so a message
// must not overtake what already waits for the server's process.
void crmbe__deliver(crm_server_block *srb, const api_piece_t *pieces, uint32_t msgtype)
{
    crm_kr_block *krb = srb->krb_ptr;
    crmbe__count_dispatch(krb, msgtype);
    const uint32_t order = krb != nullptr && !krb->csn_grouping ? 1u : 0u;
    api_send_acp_msg_to_appEx(krb != nullptr ? krb->fac_id : nullptr, api_server, srb->mh_q_id, srb->ch_id, pieces,
                              order);
}

// Is the first delivery of this TKB uncertain (the server may have seen the
// transaction already)?
bool crmbe__first_uncertain(const crm_tx_kr_block *tkb)
{
    const crm_kr_block *krb = tkb->krb_ptr;
    const bool recovery = tkb->invocation == crm_recovery;
    if (recovery && krb->rec_be_version >= CRM_REC_PROTOCOL_V40 &&
        ((krb->kr_state == crm_krs_lcl_rec && tkb->ctr_class == ctrc_lcl_rec_classic) || crm_g.uncertain_tx_count > 0))
        return true;
    // An intact copy in the journal may have reached a server before: the
    // copied-transaction recovery of an earlier run lets its entry go only
    // once that server has acknowledged the commit, so a kill in between
    // leaves it for this run, which cannot tell.  Handed over plain, it was
    // applied a second time.
    if (recovery && krb->rec_be_version >= CRM_REC_PROTOCOL_V40 && tkb->ctr_class == ctrc_intact_copied_tx)
        return true;
    if (tkb->srv_died_cmt || tkb->treat_as_uncertain)
        return true;
    // An older recovery back end reports its transactions one by one: a
    // shadow that has seen fewer than ten of them cannot tell that the
    // primary had not yet handed this one to its server.
    return recovery && krb->rec_be_version < CRM_REC_PROTOCOL_V40 &&
           (krb->kr_state != crm_krs_shd_rec || krb->rec_be_txs < 10);
}

// How long the transaction has waited since its block was made (wall-clock
// seconds): what decides whether a lowered partition priority may return.
double crmbe__waited_secs(const crm_be_tx_block *betb)
{
    tim_timblk_t now_tb;
    int64_t now = tim_get_current_time(&now_tb);
    return now > betb->created_timestamp ? (double)(now - betb->created_timestamp) : 0.0;
}

// The replies of a TKB to replay are its last nr_replys queue entries: a
// rescheduled TKB numbers its replies from 1 again behind the entries of
// its earlier delivery, whose messages were dropped.
crm_replay_q_entry *crmbe__first_current_reply(crm_tx_kr_block *tkb, uint32_t *ctx)
{
    const uint32_t n = crm_count_children(tkb, crm_dt_replay_q_entry);
    if (n < tkb->nr_replys)
        return nullptr;
    *ctx = 0;
    crm_replay_q_entry *q = nullptr;
    for (uint32_t i = 0; i <= n - tkb->nr_replys; i++)
        q = static_cast<crm_replay_q_entry *>(rdm_find(tkb, crm_dt_replay_q_entry, ctx));
    return q;
}

// A kept reply message as its parts; false when it is not one we made.
bool crmbe__kept_reply(const crm_replay_q_entry *q, const uint8_t **data, uint32_t *len, uint32_t *compressed)
{
    if (q->msg_ptr == nullptr || q->msglen < sizeof(crm_enq_msg_t))
        return false;
    crm_enq_msg_t m;
    std::memcpy(&m, q->msg_ptr, sizeof m);
    if (m.data.buflen > q->msglen - sizeof m)
        return false;
    *data = static_cast<const uint8_t *>(q->msg_ptr) + sizeof m;
    *len = m.data.buflen;
    *compressed = m.hdr.invocation;
    return true;
}

// A reply is also given to the back-end call-out servers of the
// transaction that asked for replies.
void crmbe__reply_to_beco(crm_be_tx_block *betb, const uint8_t *data, uint32_t len, uint32_t compressed)
{
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
        if (t->krb_ptr == nullptr || CRM_KRID_KIND(t->krb_ptr->kr_id) != CRM_KIND_BE_CALLOUT)
            continue;
        if (t->sr_state == crm_tks_wait || t->srb_ptr == nullptr ||
            (t->srb_ptr->sflags & ZEB_OPE_RECEIVE_REPLIES) == 0)
            continue;
        crmbe_msg_to_serverEx(t, zeb_mt_reply, ZEB_STS_OK, data, len, compressed);
    }
}

// The transaction cannot go on with this message: count the rejection and
// abort with sts.  The TKB may be gone afterwards.
void crmbe__reject_tx(crm_tx_kr_block *tkb, zeb_status_t sts)
{
    if (ncf_fdb_t *fdb = crmbe__fdb(tkb))
        fdb->fdb_cn_crmbe_tx_rejects++;
    crmbe_abort_tx(tkb->betb_ptr, sts, 0);
}

} // namespace

// ---- building and sending --------------------------------------------------------------

void crmbe_msg_to_serverEx(crm_tx_kr_block *tkb, uint32_t msgtype, zeb_status_t sts, const void *data, uint32_t len,
                           uint32_t value)
{
    crm_server_block *srb = tkb->srb_ptr;
    crm_kr_block *krb = tkb->krb_ptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    if (srb == nullptr) {
        crm_anomaly("message type %u for TX %s has no server: dropped", (unsigned)msgtype, crmbe__tid(betb).s);
        return;
    }
    krb->last_sr_msg_time = 0;

    api_acp2app_msg_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.chan = (uint16_t)(srb->ch_id & 0xFFFFu);
    hdr.chan_seq = (uint16_t)(srb->ch_id >> 16);
    // Every writer of a message to an application names the facility here;
    // the delivery layer sends the header as it is given.
    hdr.fac_id = krb->fac_id != nullptr ? krb->fac_id->fdb_id : 0;
    hdr.msgtype = msgtype;
    std::memcpy(hdr.tid, betb->tb_txdx.tx_id, sizeof hdr.tid);
    hdr.kr_id = krb->crm_krid;
    hdr.first_kr_enq = tkb->first_enq_nr;
    hdr.compressed = value;

    uint32_t outcome[2];
    const void *body = nullptr;
    uint32_t blen = 0;
    switch (msgtype) {
    case zeb_mt_msg1:
    case zeb_mt_msgn:
    case zeb_mt_msg1_uncertain:
    case zeb_mt_reply:
        if (data != nullptr && len != 0) {
            body = data;
            blen = len;
        }
        break;
    case zeb_mt_prepare:
        // The application library takes a prepare in the status-only form
        // (status and reason, 72 bytes) and refuses a shorter one.
    case zeb_mt_accepted:
        outcome[0] = (uint32_t)sts;
        outcome[1] = betb->rsnsts;
        body = outcome;
        blen = sizeof outcome;
        break;
    case zeb_mt_rejected:
        // The engine's own time-out status means nothing to an application:
        // it gets the status its time-out call documents.
        outcome[0] = (uint32_t)(zeb_sts_same(sts, CRM_STS_TIMOUTABORT) ? (zeb_status_t)ZEB_STS_TXTIMOUT : sts);
        outcome[1] = tkb->rsnsts;
        body = outcome;
        blen = sizeof outcome;
        break;
    default:
        break; // events carry no data
    }
    hdr.msglen = blen;

    // Held commits go first, so that a server never gets a later message
    // before the commit of an earlier transaction of its key range.
    if ((krb->kr_state != crm_krs_pri_lone && krb->cur_deferred_commits > 0) ||
        (krb->kr_state == crm_krs_pri_lone && krb->cur_deferred_commits > 0 &&
         krb->cur_deferred_commits >= krb->nr_active_srb) ||
        srb->deferred_cmt_msg != nullptr)
        crmbe_release_deferred_commits(krb);

    if (msgtype == zeb_mt_accepted && !tkb->read_only) {
        if (!crm_config()->be_immediate_commit && crmbe__primary(krb->kr_state)) {
            // A primary holds the commit until enough are held to go
            // together (or the scan, or the next message, lets it go).
            auto *held = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, CRMBE_HELD_COMMIT_LEN));
            std::memcpy(held, &hdr, sizeof hdr);
            std::memcpy(held + sizeof hdr, outcome, sizeof outcome);
            srb->deferred_cmt_msg = held;
            srb->cmt_msg_len = CRMBE_HELD_COMMIT_LEN;
            krb->cur_deferred_commits++;
            ZEB_TRACE(crm__sbs, "commit for TX %s held on KR x%08x (%u held)", crmbe__tid(betb).s,
                      (unsigned)krb->kr_id, (unsigned)krb->cur_deferred_commits);
            return;
        }
        krb->csn_changed = 1;
    }

    api_piece_t pieces[3] = {{&hdr, (uint32_t)sizeof hdr}, {body, blen}, {nullptr, 0}};
    if (body == nullptr)
        pieces[1] = api_piece_t{nullptr, 0};
    ZEB_TRACE(crm__sbs, "message type %u (%u bytes) to IPC %u channel 0x%08x for TX %s", (unsigned)msgtype,
              (unsigned)blen, (unsigned)srb->mh_q_id, (unsigned)srb->ch_id, crmbe__tid(betb).s);
    crmbe__deliver(srb, pieces, msgtype);
}

void crmbe_msg_to_server(crm_tx_kr_block *tkb, uint32_t msgtype, zeb_status_t sts, const void *data, uint32_t len)
{
    crmbe_msg_to_serverEx(tkb, msgtype, sts, data, len, 0);
}

void crmbe_deliver_to_server(crm_server_block *srb, const void *msg, uint32_t len)
{
    uint32_t msgtype = 0xFFFFFFFFu;
    if (len >= offsetof(api_acp2app_msg_t, msgtype) + 4)
        std::memcpy(&msgtype, static_cast<const uint8_t *>(msg) + offsetof(api_acp2app_msg_t, msgtype), 4);
    api_piece_t pieces[2] = {{msg, len}, {nullptr, 0}};
    crmbe__deliver(srb, pieces, msgtype);
}

void crmbe_release_deferred_commit(crm_server_block *srb)
{
    if (srb->deferred_cmt_msg == nullptr)
        return;
    void *msg = srb->deferred_cmt_msg;
    const uint32_t len = srb->cmt_msg_len;
    srb->deferred_cmt_msg = nullptr;
    srb->cmt_msg_len = 0;
    crmbe_deliver_to_server(srb, msg, len);
    RDM_FREE(crm__sbs, msg);
    if (crm_kr_block *krb = srb->krb_ptr) {
        krb->csn_changed = 1;
        if (krb->cur_deferred_commits > 0)
            krb->cur_deferred_commits--;
    }
}

void crmbe_release_deferred_commits(crm_kr_block *krb)
{
    for (crm_qhead_t *q : {&krb->srb_free_q, &krb->srb_active_q})
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l))
            crmbe_release_deferred_commit(CRM_Q_ENTRY(l, crm_server_block, q_link));
    krb->cur_deferred_commits = 0;
}

// ---- the transaction's next message ------------------------------------------------------

bool crmbe_send_enq_to_sr(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    crm_server_block *srb = tkb->srb_ptr;

    rscprtn_maybe_schedule_priswitch(krb->cached_ppb, crmbe__waited_secs(betb));

    uint32_t msgtype = zeb_mt_msgn;
    zeb_status_t sts = ZEB_STS_OK;
    if (tkb->enqs_to_sr == 0) {
        msgtype = zeb_mt_msg1;
        sts = ZEB_STS_STARTTX;
        if (!crmbe__first_uncertain(tkb)) {
            ZEB_TRACE(crm__sbs, "Default setting enq_msg_code to zeb_mt_msg1");
        } else {
            const uint32_t sflags = srb != nullptr ? srb->sflags : 0;
            if ((sflags & crmbe__dtx_managed) == 0) {
                msgtype = zeb_mt_msg1_uncertain;
                sts = ZEB_STS_STATXREC;
                ZEB_TRACE(crm__sbs, "Due to Non-XA Environment setting enq_msg_code to zeb_mt_msg1_uncertain");
            } else if (krb->kr_state == crm_krs_lcl_rec || krb->kr_state == crm_krs_shd_rec ||
                       (srb != nullptr && srb->previous_kr_state == crm_krs_lcl_rec)) {
                ZEB_TRACE(crm__sbs, "Due to XA Environment setting enq_msg_code to zeb_mt_msg1");
            } else {
                // The server's resource manager decides whether the branch
                // was already done: it gets the first message as new, as in
                // recovery, and the ACP goes on.
                crm_anomaly("Attempting to deliver a msg1_uncertain msg for a txn in KLVN/XA Environment, TX %s "
                            "KR x%08x: delivered as msg1",
                            crmbe__tid(betb).s, (unsigned)krb->kr_id);
            }
            if (crm_g.uncertain_tx_count > 0)
                crm_g.uncertain_tx_count--;
        }
    }

    tkb->enqs_to_sr++;

    const uint8_t *msg = nullptr;
    uint32_t mlen = 0;
    void *rec_buf = nullptr;
    if (tkb->invocation == crm_recovery) {
        // Recovery holds the message as the recovery answer carried it:
        // the message bytes alone.
        rec_buf = tkb->p_rec_enq;
        mlen = rec_buf != nullptr ? tkb->rec_enq_len : 0;
        msg = static_cast<const uint8_t *>(rec_buf);
        tkb->p_rec_enq = nullptr;
        tkb->rec_enq_len = 0;
    } else {
        uint16_t recnr = (uint16_t)tkb->enqs_to_sr;
        uint32_t cls = CRM_JRC_ENQ;
        uint32_t dlen = 0;
        const uint8_t *rec = nullptr;
        zeb_status_t rsts;
        if (krb->use_journal) {
            crm_jnl_record_hdr_t rhdr;
            rsts = crm_jnl_read(&tkb->jnl_entry, &recnr, &cls, &tkb->jnl_node_id, &rhdr, crmbe__enq_buf, &dlen,
                                nullptr);
            rec = crmbe__enq_buf;
        } else {
            rec = static_cast<const uint8_t *>(crm_jnl_find_mem_enq(tkb, &recnr, &cls, &dlen));
            rsts = rec != nullptr ? (zeb_status_t)ZEB_STS_OK : ZEB_STS_FATAL(JNL_STS_RNF);
        }
        if (!zeb_sts_ok(rsts)) {
            ZEB_TRACE(crm__sbs, "ENQ %u of TX %s could not be read: %08x", (unsigned)tkb->enqs_to_sr, crmbe__tid(betb).s,
                      (unsigned)rsts);
            crmbe__reject_tx(tkb, rsts);
            return false;
        }
        if (recnr != 0)
            tkb->enqs_to_sr = recnr;
        // The journal is outside input after a crash: a record that is no
        // message, or whose length does not fit, aborts the transaction.
        crm_enq_msg_data_t body;
        if (cls != CRM_JRC_ENQ || dlen < sizeof body) {
            crm_anomaly("record %u of TX %s is of class 0x%x with %u bytes, not an ENQ", (unsigned)recnr,
                        crmbe__tid(betb).s, (unsigned)cls, (unsigned)dlen);
            crmbe__reject_tx(tkb, ZEB_STS_JOUREADINC);
            return false;
        }
        std::memcpy(&body, rec, sizeof body);
        if (body.buflen > dlen - sizeof body) {
            crm_anomaly("ENQ record %u of TX %s says %u message bytes, holds %u", (unsigned)recnr, crmbe__tid(betb).s,
                        (unsigned)body.buflen, (unsigned)(dlen - sizeof body));
            crmbe__reject_tx(tkb, ZEB_STS_JOUREADINC);
            return false;
        }
        msg = rec + sizeof body;
        mlen = body.buflen;
    }

    if (tkb->accept_forget) {
        ZEB_TRACE(crm__sbs, "suppressing forgotten %s TX %s", msgtype == zeb_mt_msgn ? "msgn" : "msg1",
                  crmbe__tid(betb).s);
    } else {
        crmbe_msg_to_serverEx(tkb, msgtype, sts, msg, mlen, 0);
        // The server's reply comes back within microseconds: the ACP may spin.
        knl_io_note_reply_owed(1);
    }
    if (rec_buf != nullptr)
        RDM_FREE(crm__sbs, rec_buf);
    return true;
}

void crmbe_set_uncertain_tx_count(uint32_t count)
{
    crm_g.uncertain_tx_count = count;
}

// ---- replies -----------------------------------------------------------------------------

void crmbe_cb_reply_from_server(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_io_note_reply_owed(-1);
    api_reply_hdr_t h;
    if (data == nullptr || len < sizeof h + 1) {
        crm_anomaly("reply event of %u bytes dropped", (unsigned)len);
        return;
    }
    std::memcpy(&h, data, sizeof h);
    crm_tx_kr_block *tkb = crmbe_find_tkb_for_channel(h.tid.w, h.hdr.ipc_id, h.hdr.chanword);
    if (tkb == nullptr) {
        char t[64];
        ZEB_TRACE(crm__sbs, "crmbe_enq_from_sr?no TKB, TX presumably aborted %s", crm_tid_text(h.tid.w, t, sizeof t));
        return;
    }
    crmbe_reply_from_tkb(tkb, data, len);
}

void crmbe_reply_from_tkb(crm_tx_kr_block *tkb, const void *data, uint32_t len)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    crm_kr_block *krb = tkb->krb_ptr;
    const auto *b = static_cast<const uint8_t *>(data);

    // The format text and the data lengths come from the bytes received.
    api_reply_hdr_t h;
    const void *nul = len > sizeof h ? std::memchr(b + sizeof h, 0, len - sizeof h) : nullptr;
    if (nul == nullptr) {
        crm_anomaly("reply of %u bytes for TX %s without its format text dropped", (unsigned)len, crmbe__tid(betb).s);
        return;
    }
    std::memcpy(&h, b, sizeof h);
    const uint32_t fmt_len = (uint32_t)(static_cast<const uint8_t *>(nul) - (b + sizeof h)) + 1;
    const uint32_t data_len = len - (uint32_t)sizeof h - fmt_len;
    const uint8_t *fmt = b + sizeof h;
    const uint8_t *rdata = fmt + fmt_len;
    const uint32_t compressed = h.compressed != 0 ? 1u : 0u;

    // Low memory: a reply would take more of it; the open transaction is
    // rejected instead.
    if (rdm_in_emergency_mode()) {
        if (betb->state == crm_bts_receiving || betb->state == crm_bts_vote) {
            ZEB_TRACE(crm__sbs, "ACP is too low on memory, TX aborted %s", crmbe__tid(betb).s);
            crmbe_abort_tx(betb, ZEB_STS_BEREJECTLOWMEM, 0);
        }
        return;
    }

    if (rsc_prt_counter_t *c = rsc_get_prt_counter(krb->kr_id))
        c->crm_prt_replies_issued++;
    const uint32_t kind = CRM_KRID_KIND(krb->kr_id);
    uint32_t first_kr_enq = 0;
    if (kind != CRM_KIND_TR_CALLOUT && kind != CRM_KIND_BE_CALLOUT) {
        ncf_fdb_t *fdb = crmbe__fdb(tkb);
        if (fdb != nullptr && (fdb->fdb_attr & ncf_fdb_at_be_call_out) != 0)
            crmbe__reply_to_beco(betb, rdata, data_len, compressed);
        first_kr_enq = tkb->first_enq_nr;
    }
    tkb->nr_replys++;

    const uint32_t total = (uint32_t)sizeof(crm_enq_msg_t) + data_len + fmt_len;
    auto *m = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, total));
    crm_enq_msg_t e;
    std::memset(&e, 0, sizeof e);
    e.hdr.code = crm_tr_enq_from_be;
    e.hdr.invocation = (uint8_t)compressed;
    e.hdr.txdx = betb->tb_txdx;
    e.hdr.rsnsts = betb->rsnsts;
    e.data.first_kr_enq = first_kr_enq;
    e.data.enq_nr = tkb->nr_replys;
    e.data.buflen = data_len;
    std::memcpy(m, &e, sizeof e);
    std::memcpy(m + sizeof e, rdata, data_len);
    std::memcpy(m + sizeof e + data_len, fmt, fmt_len);

    switch (tkb->kr_state) {
    case crm_krs_lcl_rec:
    case crm_krs_active:
    case crm_krs_pri_act:
    case crm_krs_pri_lone:
        if (tkb->jnl_state != zeb_tx_jnl_sending)
            ZEB_TRACE(crm__sbs, "crmbe_enq_from_sr?got reply when TKB in state %s for TX %s",
                      crm_jnl_state_name(tkb->jnl_state), crmbe__tid(betb).s);
        if (betb->tr_ndbptr != nullptr)
            (void)crm_send_query_to_node(betb->fac_id, m, total, betb->tr_ndbptr);
        break;
    default:
        // A secondary's server works in step with the primary's, whose
        // replies the client gets; this one is kept for a primary change.
        tkb->nr_replys_dropped++;
        tkb->reply_drop_last_state = tkb->kr_state;
        break;
    }
    crm_rqe_add(tkb, m, total);
}

bool crmbe_replay_tkb_replies(crm_tx_kr_block *tkb, crm_be_tx_block *betb)
{
    if (tkb->nr_replys == 0)
        return true;
    uint32_t ctx = 0;
    crm_replay_q_entry *q = crmbe__first_current_reply(tkb, &ctx);
    if (q == nullptr) {
        crm_anomaly("TX %s counts %u replies, fewer are kept", crmbe__tid(betb).s, (unsigned)tkb->nr_replys);
        return false;
    }
    for (uint32_t nr = 1; q != nullptr; nr++, q = static_cast<crm_replay_q_entry *>(
                                                  rdm_find(tkb, crm_dt_replay_q_entry, &ctx))) {
        if (q->msg_ptr == nullptr) {
            ZEB_TRACE(crm__sbs, "replayQ deleted, cannot replay TX %s", crmbe__tid(betb).s);
            return false;
        }
        ZEB_TRACE(crm__sbs, "replaying reply %u for TX %s", (unsigned)nr, crmbe__tid(betb).s);
        if (betb->tr_ndbptr != nullptr)
            (void)crm_send_query_to_node(betb->fac_id, q->msg_ptr, q->msglen, betb->tr_ndbptr);
    }
    return true;
}

void crmbe_replay_betb_replies(crm_be_tx_block *betb)
{
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
        if (t->kr_state != crm_krs_active && !crmbe__primary(t->kr_state))
            continue;
        if (!crmbe_replay_tkb_replies(t, betb)) {
            if (betb->state == crm_bts_receiving)
                crmbe_abort_tx(betb, ZEB_STS_BEREPLAYQDELETED, 0);
            return;
        }
    }
}

void crmbe_deliver_pending_replies_to_beco(crm_tx_kr_block *tkb)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
        if (t == tkb || t->nr_replys == 0)
            continue;
        uint32_t qctx = 0;
        for (crm_replay_q_entry *q = crmbe__first_current_reply(t, &qctx); q != nullptr;
             q = static_cast<crm_replay_q_entry *>(rdm_find(t, crm_dt_replay_q_entry, &qctx))) {
            const uint8_t *d = nullptr;
            uint32_t n = 0, compressed = 0;
            if (!crmbe__kept_reply(q, &d, &n, &compressed))
                break; // dropped: the later ones would arrive out of order
            crmbe_msg_to_serverEx(tkb, zeb_mt_reply, ZEB_STS_OK, d, n, compressed);
        }
    }
}

// ---- channel events of servers ----------------------------------------------------------

namespace {

#ifdef ZEB_FAULT_INJECTION
void (*crmbe__srb_event_capture)(const crm_server_block *srb, uint32_t evtnum) = nullptr;
#endif

void crmbe__srb_event(crm_server_block *srb, uint32_t evtnum)
{
    crm_kr_block *krb = srb->krb_ptr;
    ZEB_TRACE(crm__sbs, "event %u to IPC %u channel 0x%08x of KR x%08x", (unsigned)evtnum, (unsigned)srb->mh_q_id,
              (unsigned)srb->ch_id, (unsigned)krb->kr_id);
#ifdef ZEB_FAULT_INJECTION
    if (crmbe__srb_event_capture != nullptr)
        crmbe__srb_event_capture(srb, evtnum);
#endif
    if (krb->fac_id != nullptr)
        rsc_channel_event(krb->fac_id, srb->mh_q_id, srb->ch_id, evtnum);
}

// The shadow pair's events: a primary that loses or regains its secondary.
void crmbe__shadow_gain_lost_events(crm_server_block *srb, uint32_t s)
{
    ZEB_TRACE(crm__sbs, "Shadow: KRS %s (prev %s)", crm_be_kr_state_name(s),
              crm_be_kr_state_name(srb->previous_shd_kr_state));
    switch (s) {
    case crm_krs_sec_act:
        srb->previous_shd_kr_state = s;
        break;
    case crm_krs_pri_act:
        if (srb->previous_shd_kr_state == crm_krs_pri_lone)
            crmbe__srb_event(srb, ZEB_EVTNUM_SRSHADOWGAIN);
        srb->previous_shd_kr_state = s;
        break;
    case crm_krs_pri_lone:
        if (srb->previous_shd_kr_state == crm_krs_pri_act || srb->previous_shd_kr_state == crm_krs_sec_act)
            crmbe__srb_event(srb, ZEB_EVTNUM_SRSHADOWLOST);
        srb->previous_shd_kr_state = s;
        break;
    default:
        break;
    }
}

// Is the partition of a key range in local recovery waiting as a standby?
bool crmbe__standby(const crm_kr_block *krb)
{
    static const knl_net_full_id_t none{};
    if (krb->kr_state != crm_krs_lcl_rec || std::memcmp(&krb->rec_be, &none, sizeof none) != 0)
        return false;
    uint32_t pst = 0;
    return krb->fac_id != nullptr && rsc_get_partition_state(krb->fac_id, krb->kr_id, &pst) != 0 &&
           rsc_is_standby_state(pst) != 0;
}

} // namespace

#ifdef ZEB_FAULT_INJECTION
void crm_test_set_srb_event_capture(void (*fn)(const crm_server_block *srb, uint32_t evtnum))
{
    crmbe__srb_event_capture = fn;
}
#endif

void crmbe_gen_srb_event_if_reqd(crm_server_block *srb)
{
    crm_kr_block *krb = srb->krb_ptr;
    if (krb == nullptr)
        return;
    const crm_tx_kr_block *tkb = srb->tkb_ptr;
    const bool busy = tkb != nullptr;
    const bool recovering = krb->kr_state == crm_krs_lcl_rec || krb->kr_state == crm_krs_shd_rec;
    uint32_t s = busy ? tkb->kr_state : krb->kr_state;
    bool standby = false;
    bool rcvy = !recovering && srb->rcvy_in_progress;
    if (busy && (s == crm_krs_shd_rec || s == crm_krs_catchup_sec)) {
        // The server works in step with a primary: to it this is secondary.
        s = crm_krs_sec_act;
        rcvy = false;
    } else if (!busy && crmbe__standby(krb)) {
        standby = true;
        rcvy = false;
    }
    if (s == srb->previous_kr_state && standby == (srb->evented_standby != 0) && !rcvy)
        return;

    // The server must have every commit of its old role before it hears
    // of the new one.
    crmbe_release_deferred_commits(krb);
    ZEB_TRACE(crm__sbs, "KRS %s (prev %s) for CH %u Stdby %c RcvyInPrg %c pid %u", crm_be_kr_state_name(s),
              crm_be_kr_state_name(srb->previous_kr_state), (unsigned)srb->ch_id, standby ? 'Y' : 'N',
              srb->rcvy_in_progress ? 'Y' : 'N', (unsigned)srb->pid);
    crmbe__shadow_gain_lost_events(srb, s);
    const uint32_t prev = srb->previous_kr_state;
    switch (s) {
    case crm_krs_lcl_rec:
        if (standby && !srb->evented_standby) {
            srb->rcvy_in_progress = ZEB_FALSE;
            crmbe__srb_event(srb, ZEB_EVTNUM_SRSTANDBY);
        }
        break;
    case crm_krs_active:
        if (busy) {
            // Recovery complete is owed until the server is free again.
            if (!srb->rcvy_in_progress) {
                crmbe__srb_event(srb, ZEB_EVTNUM_SRPRIMARY);
                srb->evented_secondary = ZEB_FALSE;
                srb->rcvy_in_progress = ZEB_TRUE;
            }
        } else if (srb->rcvy_in_progress) {
            crmbe__srb_event(srb, ZEB_EVTNUM_SRRECOVERCMPL);
            srb->rcvy_in_progress = ZEB_FALSE;
        } else {
            crmbe__srb_event(srb, ZEB_EVTNUM_SRPRIMARY);
            crmbe__srb_event(srb, ZEB_EVTNUM_SRRECOVERCMPL);
            srb->evented_secondary = ZEB_FALSE;
        }
        break;
    case crm_krs_sec_act:
        if (!srb->evented_secondary) {
            crmbe__srb_event(srb, ZEB_EVTNUM_SRSECONDARY);
            srb->evented_secondary = ZEB_TRUE;
        }
        if (!busy)
            crmbe__srb_event(srb, ZEB_EVTNUM_SRRECOVERCMPL);
        break;
    case crm_krs_pri_act:
        if (prev != crm_krs_pri_lone)
            crmbe__srb_event(srb, ZEB_EVTNUM_SRPRIMARY);
        if (prev == crm_krs_sec_act && !srb->evented_secondary) {
            crmbe__srb_event(srb, ZEB_EVTNUM_SRPRIMARY);
            crmbe__srb_event(srb, ZEB_EVTNUM_SRRECOVERCMPL);
            srb->evented_secondary = ZEB_FALSE;
        }
        break;
    case crm_krs_pri_lone:
        if (prev == crm_krs_sec_act) {
            crmbe__srb_event(srb, ZEB_EVTNUM_SRPRIMARY);
        } else if (prev == crm_krs_lcl_rec || prev == crm_krs_shd_rec) {
            crmbe__srb_event(srb, ZEB_EVTNUM_SRPRIMARY);
            if (!busy && prev == crm_krs_lcl_rec)
                crmbe__srb_event(srb, ZEB_EVTNUM_SRRECOVERCMPL);
        }
        srb->evented_secondary = ZEB_FALSE;
        break;
    default:
        break; // shadow recovery, catching up: the server hears when it is settled
    }
    srb->previous_kr_state = s;
    srb->evented_standby = standby ? ZEB_TRUE : ZEB_FALSE;
}
