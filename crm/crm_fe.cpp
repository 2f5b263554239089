// The front end: a client's requests become one FETB per transaction, each
// client message goes to the facility's current router as an ENQ and is
// kept for replay, and what the engine returns goes to the client.
//
// Everything runs in the ACP's event loop.  The requests reach us through
// crm_app_request, which has checked their layout and that the sender owns
// the channel; messages from routers through the engine's dispatcher,
// which has checked their lengths.  What a client or a router can still
// get wrong (a message for a block that is voting, a number we never
// sent) is traced, counted and dropped.
#include "crm/crm_int.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "knl/knl.h"
#include "ncf/ncf.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/rdm_emgy.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t crmfe__no_timeout = 0xFFFFFFFFu;

// The format text (with its NUL) and the data behind a message request's
// fixed part; false when the text has no NUL inside the request.
bool crmfe__split_text(const uint8_t *text, uint32_t text_len, uint32_t *fmt_len)
{
    const void *nul = text_len != 0 ? std::memchr(text, 0, text_len) : nullptr;
    if (nul == nullptr)
        return false;
    *fmt_len = (uint32_t)(static_cast<const uint8_t *>(nul) - text) + 1u;
    return true;
}

uint8_t crmfe__invocation(const crm_fe_tx_block *fetb)
{
    return fetb->replay_count != 0 ? (uint8_t)crm_replay : (uint8_t)crm_original;
}

// A new FETB carries the start time and user in its descriptor too: every
// message to the router and every operator-log entry shows them.
crm_fe_tx_block *crmfe__create(ncf_fdb_t *p_fdb, const api_req_hdr_t &hdr, const zeb_tid_t &tid,
                               const char *user24, uint32_t usrhdl)
{
    uint32_t tx_id[7];
    static_assert(sizeof tid == sizeof tx_id);
    std::memcpy(tx_id, &tid, sizeof tx_id);
    crm_fe_tx_block *dup = nullptr;
    // Identifiers come from GETTID and sequence numbers from the library,
    // both unique: a second block under the same key would make either
    // index give the wrong transaction.
    if (crmfe_find_fetb(tx_id, &dup) || crmfe_find_fetb_by_seq(hdr.ipc_id, hdr.tx_seq, &dup)) {
        char t[64];
        crm_anomaly("front end: start of a transaction already known (tid %s, IPC %u, sequence %u)",
                    crm_tid_text(tx_id, t, sizeof t), (unsigned)hdr.ipc_id, (unsigned)hdr.tx_seq);
        return nullptr;
    }
    char user[16];
    std::memcpy(user, user24, sizeof user);
    tim_timblk_t now;
    (void)tim_get_current_time(&now);
    crm_fe_tx_block *fetb = crmfe_create_fetb(p_fdb, hdr.ipc_id, hdr.chanword, hdr.tx_seq, user, &now, tx_id);
    fetb->tb_txdx.tx_start_time = now;
    std::memcpy(fetb->tb_txdx.fe_user, user, sizeof fetb->tb_txdx.fe_user);
    fetb->usrhdl = usrhdl;
    return fetb;
}

void crmfe__start(ncf_fdb_t *p_fdb, const uint8_t *b, uint32_t len)
{
    api_start_req_t req;
    std::memset(&req, 0, sizeof req);
    if (len < API_START_REQ_LEN) {
        crm_anomaly("front end: start request of %u bytes", (unsigned)len);
        return;
    }
    std::memcpy(&req, b, len < sizeof req ? len : sizeof req);
    // The check allows an XID only in the request's full form; never copy
    // more than that form brought.
    if (req.join_len != 0 && (len < sizeof req || req.join_len > sizeof req.join)) {
        crm_anomaly("front end: start request with an XID of %u bytes in %u", (unsigned)req.join_len,
                    (unsigned)len);
        return;
    }
    crm_fe_tx_block *fetb = crmfe__create(p_fdb, req.hdr, req.tid, req.fe_user, req.usrhdl);
    if (fetb == nullptr)
        return;
    if (req.timeout_ms != crmfe__no_timeout) {
        // Whole seconds, rounded up: 0 stays 0, a timer due at the next
        // dispatch.
        fetb->timeout = (uint32_t)(((uint64_t)req.timeout_ms + 999u) / 1000u);
        // The transaction id, looked up when the timer fires.
        (void)tim_set_timer(crm__sbs, CRM_EVTNUM_FE_TX_TIMEOUT, fetb->tb_txdx.tx_id,
                            (uint32_t)sizeof fetb->tb_txdx.tx_id, fetb->timeout, &fetb->tx_to_id);
    }
    if (req.join_len != 0) {
        std::memset(&fetb->ftm_xid, 0, sizeof fetb->ftm_xid);
        std::memcpy(&fetb->ftm_xid, &req.join, req.join_len);
    }
}

// Checks shared by the message requests before forwarding: a router, and
// memory.  False when the transaction was aborted.
bool crmfe__may_forward(crm_fe_tx_block *fetb, ncf_fdb_t *p_fdb, bool choose)
{
    if (choose && !crmfe_choose_current_tr(fetb, p_fdb)) {
        crmfe_abort_tx(fetb, ZEB_STS_NOCURROU, 0, 0);
        return false;
    }
    if (rdm_in_emergency_mode()) {
        crmfe_abort_tx(fetb, ZEB_STS_FEREJECTLOWMEM, 0, 0);
        return false;
    }
    return true;
}

void crmfe__forward(crm_fe_tx_block *fetb, ncf_fdb_t *p_fdb, const uint8_t *text, uint32_t text_len,
                    uint32_t send_flags)
{
    p_fdb->fdb_cn_crmfe_tx_rq_enqs++;
    fetb->enqs_from_rq++;
    crmfe_enq_msg_to_tr(fetb, crm_tr_enq_from_fe, text, text_len, fetb->enqs_from_rq, send_flags, ZEB_STS_OK);
}

void crmfe__message(uint32_t evtcod, ncf_fdb_t *p_fdb, const uint8_t *b, uint32_t len)
{
    api_txmsg_hdr_t req;
    uint32_t fmt_len = 0;
    if (len <= sizeof req || !crmfe__split_text(b + sizeof req, len - (uint32_t)sizeof req, &fmt_len)) {
        crm_anomaly("front end: message request (event %u) of %u bytes without its format text", (unsigned)evtcod,
                    (unsigned)len);
        return;
    }
    std::memcpy(&req, b, sizeof req);
    const uint8_t *text = b + sizeof req;
    const uint32_t text_len = len - (uint32_t)sizeof req;

    crm_fe_tx_block *fetb = nullptr;
    if (evtcod == API_EVT_REQ2ACP_MESSAGE_1) {
        fetb = crmfe__create(p_fdb, req.hdr, req.tid, req.fe_user, req.usrhdl);
        if (fetb == nullptr || !crmfe__may_forward(fetb, p_fdb, true))
            return;
        crmfe__forward(fetb, p_fdb, text, text_len, req.send_flags);
        return;
    }

    if (!crmfe_find_fetb_by_seq(req.hdr.ipc_id, req.hdr.tx_seq, &fetb)) {
        ZEB_TRACE(crm__sbs, "front end: message for IPC %u sequence %u dropped: the transaction is gone",
                  (unsigned)req.hdr.ipc_id, (unsigned)req.hdr.tx_seq);
        return;
    }
    // Once the client has accepted or prepared, the router counts the
    // transaction's messages for the vote: one more would reach no back end
    // that voted.
    if (fetb->state != crm_fts_sending_enqs) {
        char t[64];
        crm_anomaly("front end: client message (event %u) for transaction %s that is voting", (unsigned)evtcod,
                    crm_tid_text(fetb->tb_txdx.tx_id, t, sizeof t));
        return;
    }
    if (!crmfe__may_forward(fetb, p_fdb, evtcod == API_EVT_REQ2ACP_MESSAGE_1_STARTED))
        return;
    crmfe__forward(fetb, p_fdb, text, text_len, req.send_flags);
}

} // namespace

void crmfe_cb_send_from_client(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    const auto *b = static_cast<const uint8_t *>(data);
    if (b == nullptr || len < sizeof(api_req_hdr_t))
        return;
    api_req_hdr_t hdr;
    std::memcpy(&hdr, b, sizeof hdr);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(hdr.fac_id);
    if (p_fdb == nullptr) {
        ZEB_TRACE(crm__sbs, "front end: request %u for facility %u dropped: no such facility", (unsigned)evtcod,
                  (unsigned)hdr.fac_id);
        return;
    }
    switch (evtcod) {
    case API_EVT_REQ2ACP_START:
        crmfe__start(p_fdb, b, len);
        break;
    case API_EVT_REQ2ACP_MESSAGE_1:
    case API_EVT_REQ2ACP_MESSAGE_1_STARTED:
    case API_EVT_REQ2ACP_MESSAGE_N:
        crmfe__message(evtcod, p_fdb, b, len);
        break;
    default:
        crm_anomaly("front end: request %u is not a start or a message", (unsigned)evtcod);
        break;
    }
}

void crmfe_cb_fe_tx_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t tid[7];
    if (data == nullptr || len != sizeof tid)
        return;
    std::memcpy(tid, data, sizeof tid);
    // The timer is cancelled with its block: no block, no time-out.
    crm_fe_tx_block *fetb = nullptr;
    if (!crmfe_find_fetb(tid, &fetb))
        return;
    fetb->tx_to_id = 0;
    if (fetb->state == crm_fts_voting) {
        // The router decides now; its abort ends the block.
        crmfe_msg_to_tr(fetb, crm_tr_abort_from_fe, ZEB_STS_TXTIMOUT);
        return;
    }
    crmfe_abort_tx(fetb, ZEB_STS_TXTIMOUT, 0, 0);
}

bool crmfe_choose_current_tr(crm_fe_tx_block *fetb, ncf_fdb_t *p_fdb)
{
    ncf_ndb_t *list[2] = {nullptr, nullptr};
    (void)ncf_get_address_list(p_fdb, NCF_KIND_CONNECTED, NCF_SEL_FE_CURRENT, list, 2);
    fetb->tr_ndbptr = list[0];
    if (list[0] != nullptr)
        return true;
    // Without a router the messages are kept until one is gained, unless
    // the facility wants such transactions refused.
    return (p_fdb->fdb_attr & ncf_fdb_at_no_currou) == 0;
}

void crmfe_enq_msg_to_tr(crm_fe_tx_block *fetb, uint32_t code, const void *text, uint32_t text_len,
                         uint32_t enq_nr, uint32_t send_flags, zeb_status_t sts)
{
    const auto *t = static_cast<const uint8_t *>(text);
    uint32_t fmt_len = 0;
    if (code >= CRM_MSG_CODE_COUNT || crm_msg_table[code].size != sizeof(crm_enq_msg_t) ||
        !crmfe__split_text(t, text_len, &fmt_len)) {
        crm_anomaly("front end: no ENQ of code %u from %u bytes of text", (unsigned)code, (unsigned)text_len);
        return;
    }
    const uint32_t buflen = text_len - fmt_len;
    const uint32_t msglen = (uint32_t)sizeof(crm_enq_msg_t) + text_len;
    auto *m = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, msglen));
    crm_enq_msg_t e;
    std::memset(&e, 0, sizeof e);
    e.hdr.code = (uint8_t)code;
    e.hdr.invocation = crmfe__invocation(fetb);
    e.hdr.txdx = fetb->tb_txdx;
    e.hdr.rsnsts = send_flags;
    e.hdr.status = sts;
    e.hdr.uncertain = (uint8_t)fetb->uncertain;
    // The router reads the time-out from the first ENQ only.
    e.data.first_kr_enq = fetb->timeout;
    e.data.enq_nr = enq_nr;
    e.data.buflen = buflen;
    std::memcpy(m, &e, sizeof e);
    // The request has the format first; the engine's messages put it last.
    std::memcpy(m + sizeof e, t + fmt_len, buflen);
    std::memcpy(m + sizeof e + buflen, t, fmt_len);

    crm_rqe_add(fetb, m, msglen);
    if (fetb->enqs_from_rq == fetb->enqs_to_tr + 1) {
        fetb->enqs_to_tr++;
        (void)crm_send_query_to_node(fetb->fac_id, m, msglen, fetb->tr_ndbptr);
    }
    // Otherwise a replay that has not yet sent every earlier ENQ sends this
    // one in its turn.
}

void crmfe_msg_to_tr(crm_fe_tx_block *fetb, uint32_t code, zeb_status_t sts)
{
    if (code != crm_tr_abort_from_fe) {
        crm_anomaly("front end: no header-only message of code %u to a router", (unsigned)code);
        return;
    }
    crm_msg_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.code = (uint8_t)code;
    h.invocation = crmfe__invocation(fetb);
    h.txdx = fetb->tb_txdx;
    h.rsnsts = fetb->rsnsts;
    h.status = sts;
    h.uncertain = (uint8_t)fetb->uncertain;
    (void)crm_send_query_to_node(fetb->fac_id, &h, sizeof h, fetb->tr_ndbptr);
}

void crmfe_abort_tx(crm_fe_tx_block *fetb, zeb_status_t sts, int no_client, int no_router)
{
    if (!no_client)
        crmfe_msg_to_requester(fetb, zeb_mt_rejected, sts, nullptr, 0);
    if (!no_router) {
        // To the router a missing router of ours reads as a lost link.
        const zeb_status_t to_tr = zeb_sts_same(sts, ZEB_STS_NOCURROU) ? (zeb_status_t)ZEB_STS_FELINLOS : sts;
        crmfe_msg_to_tr(fetb, crm_tr_abort_from_fe, to_tr);
    }
    crmfe_delete_fetb(fetb);
}

void crmfe_msg_to_requesterEx(crm_fe_tx_block *fetb, uint32_t msgtype, zeb_status_t sts, const void *data,
                              uint32_t len, uint32_t flags)
{
    if (fetb->ipchdl == 0) {
        zeb_status_t what = ZEB_STS_ABODEAREQ;
        if (msgtype == zeb_mt_reply || msgtype == zeb_mt_rettosend)
            what = ZEB_STS_ENQDEAREQ;
        else if (msgtype == zeb_mt_accepted)
            what = ZEB_STS_COMDEAREQ;
        crm_log_tx_status(what, &fetb->tb_txdx);
        return;
    }
    uint32_t outcome[2];
    const void *body = nullptr;
    uint32_t blen = 0;
    switch (msgtype) {
    case zeb_mt_accepted:
    case zeb_mt_rejected:
    case zeb_mt_prepared:
        // The engine's own time-out status means nothing to an application:
        // it gets the one its time-out call documents.
        outcome[0] = (uint32_t)(zeb_sts_same(sts, CRM_STS_TIMOUTABORT) ? (zeb_status_t)ZEB_STS_TXTIMOUT : sts);
        outcome[1] = fetb->rsnsts;
        body = outcome;
        blen = sizeof outcome;
        break;
    default:
        if (data != nullptr && len != 0) {
            body = data;
            blen = len;
        }
        break;
    }
    api_acp2app_msg_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.chan = (uint16_t)(fetb->ch_id & 0xFFFFu);
    hdr.chan_seq = (uint16_t)(fetb->ch_id >> 16);
    hdr.fac_id = fetb->fac_id != nullptr ? fetb->fac_id->fdb_id : 0;
    hdr.msgtype = msgtype;
    hdr.usrhdl = fetb->usrhdl;
    hdr.msglen = blen;
    std::memcpy(hdr.tid, fetb->tb_txdx.tx_id, sizeof hdr.tid);
    hdr.compressed = flags;
    const api_piece_t pieces[3] = {{&hdr, sizeof hdr}, {body, blen}, {nullptr, 0}};
    api_send_acp_msg_to_app(fetb->fac_id, api_client, fetb->ipchdl, fetb->ch_id, pieces);
}

void crmfe_msg_to_requester(crm_fe_tx_block *fetb, uint32_t msgtype, zeb_status_t sts, const void *data,
                            uint32_t len)
{
    crmfe_msg_to_requesterEx(fetb, msgtype, sts, data, len, 0);
}

void crmfe_msg_to_requesterNoTx(const void *req, uint32_t msgtype, zeb_status_t sts, uint32_t reason)
{
    if (req == nullptr)
        return;
    api_req_hdr_t rq;
    std::memcpy(&rq, req, sizeof rq);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(rq.fac_id);
    if (p_fdb == nullptr)
        return;
    struct {
        api_acp2app_msg_t hdr;
        uint32_t status;
        uint32_t reason;
    } m;
    static_assert(sizeof m == API_STATUS_MSG_LEN);
    std::memset(&m, 0, sizeof m);
    m.hdr.chan = (uint16_t)(rq.chanword & 0xFFFFu);
    m.hdr.chan_seq = (uint16_t)(rq.chanword >> 16);
    m.hdr.fac_id = rq.fac_id;
    m.hdr.msgtype = msgtype;
    m.hdr.msglen = 8;
    m.status = (uint32_t)sts;
    m.reason = reason;
    const api_piece_t pieces[2] = {{&m, sizeof m}, {nullptr, 0}};
    api_send_acp_msg_to_app(p_fdb, api_client, rq.ipc_id, rq.chanword, pieces);
}

void crmfe_nodstfnd_from_tr(ncf_fdb_t *, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *)
{
    if (msg == nullptr || len < sizeof *msg || msg->data.buflen > len - (uint32_t)sizeof *msg) {
        crm_anomaly("front end: returned message of %u bytes", (unsigned)len);
        return;
    }
    crm_fe_tx_block *fetb = nullptr;
    char t[64];
    if (!crmfe_find_fetb(msg->hdr.txdx.tx_id, &fetb)) {
        ZEB_TRACE(crm__sbs, "front end: returned message of %s ignored: the transaction is gone",
                  crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t));
        return;
    }
    crm_replay_q_entry *q = crm_rqe_nth(fetb, msg->data.enq_nr);
    if (q == nullptr) {
        // The router only returns what we sent; a number we never kept is
        // not ours to hand to the client.
        crm_anomaly("front end: returned message %u of %s was never sent", (unsigned)msg->data.enq_nr,
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t));
        return;
    }
    // A replay can make the router return the same message again.
    if (q->nodstfnd_evented) {
        ZEB_TRACE(crm__sbs, "front end: returned message %u of %s again: ignored", (unsigned)msg->data.enq_nr,
                  crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t));
        return;
    }
    q->nodstfnd_evented = ZEB_TRUE;
    crmfe_msg_to_requester(fetb, zeb_mt_rettosend, ZEB_STS_OK, msg + 1, msg->data.buflen);
}

/* ---- clients that go ---- */

// A client that closes its channel or dies takes nothing with it but its
// transactions: one still sending is aborted (the router and the back ends
// let go of its messages and servers), one voting waits for its outcome,
// which goes to the operator log.  chanword 0: every channel of ipchdl.
// The log gets one line per client, not lines per transaction: a client
// can open a thousand and exit, as often as it likes.  A channel closed
// with transactions is a line per channel, and channels come and go
// cheaply: those lines are throttled.
static knl_log_throttle_t crmfe__close_thr;

void crmfe_rundown_requester(uint32_t ipchdl, uint32_t chanword)
{
    if (ipchdl == 0)
        return;
    uint32_t aborted = 0, voting = 0;
    char user[sizeof(crm_tx_dx_t::fe_user) + 1] = "";
    char first[64] = "";
    uint32_t ctx = 0;
    while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx))) {
        if (f->ipchdl != ipchdl || (chanword != 0 && (f->ch_id & 0xFFFFu) != (chanword & 0xFFFFu)))
            continue;
        if (aborted + voting == 0) {
            std::memcpy(user, f->tb_txdx.fe_user, sizeof f->tb_txdx.fe_user);
            user[sizeof f->tb_txdx.fe_user] = '\0';
            for (char *c = user; *c != '\0'; c++)
                if (*c < ' ' || *c > '~') // the client's text: one line stays one line
                    *c = '?';
            (void)crm_tid_text(f->tb_txdx.tx_id, first, sizeof first);
        }
        if (f->state == crm_fts_sending_enqs) {
            aborted++;
            crmfe_set_fetb_channel(f, 0, 0);
            crmfe_abort_tx(f, ZEB_STS_REQABOTX, 1, 0);
        } else {
            voting++;
            crmfe_set_fetb_channel(f, 0, 0);
        }
    }
    if (aborted + voting == 0)
        return;
    uint32_t stands_for = chanword != 0 ? knl_log_throttle(&crmfe__close_thr) : 1;
    if (stands_for == 0)
        return;
    char text[320], note[64];
    std::snprintf(text, sizeof text,
                  "Client exited (%s, IPC %u, user %s): %u incomplete transactions aborted, %u awaiting their "
                  "result (the first %s)%s",
                  chanword != 0 ? "channel closed" : "process ended", (unsigned)ipchdl, user, (unsigned)aborted,
                  (unsigned)voting, first, knl_log_throttle_note(stands_for, note, sizeof note));
    (void)ERR_LOG(ZEB_STS_ZEBSTS, text);
}

void crmfe_cb_requester_close(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_close_req_t req;
    if (data == nullptr || len < sizeof req)
        return;
    std::memcpy(&req, data, sizeof req);
    crmfe_rundown_requester(req.hdr.ipc_id, req.hdr.chanword);
}

void crmfe_cb_requester_lost(uint32_t, uint32_t, void *data, uint32_t len)
{
    int32_t ipchdl = 0;
    if (data == nullptr || len < sizeof ipchdl)
        return;
    std::memcpy(&ipchdl, data, sizeof ipchdl);
    crmfe_rundown_requester((uint32_t)ipchdl, 0);
}
