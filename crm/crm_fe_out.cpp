// The front end's second half: what the client decides about its
// transaction (accept, prepare, reject), what the router decides (commit,
// abort), server replies on their way back with the check that a replayed
// reply matches the one the client already has, and the replay of a whole
// transaction to a router.
//
// A transaction joined from an outside transaction manager (a prepare with
// a join XID) is nested: the front end itself then votes as one more
// participant through a back-end BETB/TKB of its own, whose TKB serves the
// client's channel (its SRB, linked with the FETB).
#include "crm/crm_int.h"

#include "api/api_msg.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cstring>

namespace {

// The peer version from which a reply's compressed flag means anything.
constexpr uint32_t crmfe__vers_compressed_reply = 40200000u;

const char *const crmfe__blob_p[] = {"%ULbloblen%2048UBblob", ""};

// The DTX information of a prepare, under the BETB (the back end writes it
// into the PREPARE record).
void crmfe__define_blob_type(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    if (ddc_dtype_size(crm_dt_prepare_blob) == 0)
        ddc_define_ds("crm_prepare_blob_t", crm_dt_prepare_blob, sizeof(crm_prepare_blob_t),
                      alignof(crm_prepare_blob_t), 0, nullptr, "", crmfe__blob_p);
}

#ifdef ZEB_FAULT_INJECTION
crmfe_test_client_capture_t crmfe__capture;
#endif

// Everything that goes to the client, or ends the transaction through the
// front end's abort, passes here (test builds watch it).
void crmfe__to_client(crm_fe_tx_block *fetb, uint32_t msgtype, zeb_status_t sts, const void *data, uint32_t len,
                      uint32_t flags)
{
#ifdef ZEB_FAULT_INJECTION
    if (crmfe__capture != nullptr)
        crmfe__capture(crmfe_tc_client, fetb->tb_txdx.tx_id, msgtype, sts, data, len, flags);
#endif
    crmfe_msg_to_requesterEx(fetb, msgtype, sts, data, len, flags);
}

// Ends the transaction (client and/or router told); the FETB is gone after.
void crmfe__abort(crm_fe_tx_block *fetb, zeb_status_t sts, int no_client, int no_router)
{
#ifdef ZEB_FAULT_INJECTION
    if (crmfe__capture != nullptr)
        crmfe__capture(crmfe_tc_abort, fetb->tb_txdx.tx_id, 0, sts, nullptr, 0,
                       (no_client ? 1u : 0u) | (no_router ? 2u : 0u));
#endif
    crmfe_abort_tx(fetb, sts, no_client, no_router);
}

void crmfe__to_requester_notx(const api_req_hdr_t *hdr, uint32_t msgtype, zeb_status_t sts, uint32_t reason)
{
#ifdef ZEB_FAULT_INJECTION
    if (crmfe__capture != nullptr) {
        static const uint32_t none[7] = {};
        crmfe__capture(crmfe_tc_notx, none, msgtype, sts, hdr, sizeof *hdr, reason);
    }
#endif
    crmfe_msg_to_requesterNoTx(hdr, msgtype, sts, reason);
}

void crmfe__to_router(crm_fe_tx_block *fetb, uint32_t code, zeb_status_t sts)
{
#ifdef ZEB_FAULT_INJECTION
    if (crmfe__capture != nullptr)
        crmfe__capture(crmfe_tc_router, fetb->tb_txdx.tx_id, code, sts, nullptr, 0, 0);
#endif
    crmfe_msg_to_tr(fetb, code, sts);
}

void crmfe__start_voting(crm_fe_tx_block *fetb)
{
    if (fetb->state != crm_fts_voting) {
        env_node_counters_t *cn = env_get_node_counters();
        if (cn != nullptr)
            env_node_counter_add(&cn->fct_txs_voting, 1);
    }
    fetb->state = crm_fts_voting;
}

// A client request's XID: the first xid_len bytes of a zeb_xid_t, the rest
// zero.  The request check has bounded the length.
zeb_xid_t crmfe__short_xid(const uint8_t *bytes, uint32_t xid_len)
{
    zeb_xid_t x;
    std::memset(&x, 0, sizeof x);
    x.formatID = -1;
    if (xid_len > sizeof x)
        xid_len = sizeof x;
    std::memcpy(&x, bytes, xid_len);
    return x;
}

// The FETB a client request is about.  With an XID the outside manager may
// act from another channel than the one that started the transaction: the
// FETB then answers to that channel.
crm_fe_tx_block *crmfe__find_by_xid(const api_req_hdr_t *hdr, const zeb_xid_t *xid)
{
    crm_fe_tx_block *fetb = nullptr;
    if (crmfe_find_fetb_by_XID(xid, &fetb) == 0)
        return nullptr;
    crmfe_set_fetb_channel(fetb, hdr->ipc_id, hdr->chanword);
    return fetb;
}

crm_fe_tx_block *crmfe__find_by_seq(const api_req_hdr_t *hdr)
{
    crm_fe_tx_block *fetb = nullptr;
    (void)crmfe_find_fetb_by_seq(hdr->ipc_id, hdr->tx_seq, &fetb);
    return fetb;
}

// The FETB of an engine message; NULL (dropped) when the transaction ended
// meanwhile.
crm_fe_tx_block *crmfe__fetb_of(const crm_msg_hdr_t *hdr, const char *what)
{
    crm_fe_tx_block *fetb = nullptr;
    if (!crmfe_find_fetb(hdr->txdx.tx_id, &fetb)) {
        char t[80];
        ZEB_TRACE(crm__sbs, "%s for TX %s: no FETB, dropped", what, crm_tid_text(hdr->txdx.tx_id, t, sizeof t));
        return nullptr;
    }
    return fetb;
}

// The SRB of the front end's own participant (linked with the FETB at
// prepare) and its TKB; false when either is missing.
bool crmfe__own_tkb(crm_fe_tx_block *fetb, crm_tx_kr_block **tkb)
{
    uint32_t ctx = 0;
    auto *srb = static_cast<crm_server_block *>(rdm_find(fetb, crm_dt_server_block, &ctx));
    *tkb = srb != nullptr ? srb->tkb_ptr : nullptr;
    return *tkb != nullptr;
}

const char *crmfe__tid(const crm_fe_tx_block *fetb, char *buf, size_t len)
{
    return crm_tid_text(fetb->tb_txdx.tx_id, buf, len);
}

} // namespace

#ifdef ZEB_FAULT_INJECTION
void crmfe_test_set_client_capture(crmfe_test_client_capture_t fn)
{
    crmfe__capture = fn;
}
#endif

// ---------------------------------------------------------------------
// The client's decisions (API events 6, 5, 4, after the request check)
// ---------------------------------------------------------------------

void crmfe_cb_reject_from_client(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(api_reject_req_t)) {
        crm_anomaly("client reject of %u bytes", (unsigned)len);
        return;
    }
    api_reject_req_t r;
    std::memcpy(&r, data, sizeof r);
    crm_fe_tx_block *fetb;
    if (r.xid_len != 0) {
        zeb_xid_t x = crmfe__short_xid(r.xid, r.xid_len);
        fetb = crmfe__find_by_xid(&r.hdr, &x);
    } else {
        fetb = crmfe__find_by_seq(&r.hdr);
    }
    if (fetb == nullptr)
        return; // aborted already
    if (fetb->fac_id != nullptr)
        fetb->fac_id->fdb_cn_crmfe_tx_rq_aborts++;
    fetb->rsnsts |= (uint32_t)r.reason;
    if (fetb->ftm_betb_ptr != nullptr) {
        // The front end's own participant aborts; the back end then ends
        // the FETB with the rejected message to the client.
        crmbe_abort_tx(fetb->ftm_betb_ptr, ZEB_STS_REQABOTX, (uint32_t)r.reason);
        return;
    }
    crmfe__abort(fetb, ZEB_STS_REQABOTX, 0, 0);
}

void crmfe_cb_accept_from_client(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(api_accept_req_t)) {
        crm_anomaly("client accept of %u bytes", (unsigned)len);
        return;
    }
    api_accept_req_t a;
    std::memcpy(&a, data, sizeof a);
    crm_fe_tx_block *fetb = nullptr;
    if (a.xid_len != 0) {
        zeb_xid_t x = crmfe__short_xid(a.xid, a.xid_len);
        fetb = crmfe__find_by_xid(&a.hdr, &x);
    } else {
        (void)crmfe_find_fetb(a.tid.w, &fetb);
    }
    if (fetb == nullptr)
        return;
    ncf_fdb_t *fdb = fetb->fac_id;
    if (fdb != nullptr)
        fdb->fdb_cn_crmfe_tx_rq_commits++;
    crmfe__start_voting(fetb);
    if (fetb->enqs_from_rq == 0) {
        // Nothing went anywhere: nothing to vote on.
        if (fdb != nullptr)
            fdb->fdb_cn_crmfe_tx_accepts++;
        crmfe__to_client(fetb, zeb_mt_accepted, ZEB_STS_SYNCHCOMM, nullptr, 0, 0);
        crmfe_delete_fetb(fetb);
        return;
    }
    if (fetb->ftm_betb_ptr != nullptr) {
        // Nested: the router has the vote request since the prepare; the
        // accept is the front end's own participant's vote.
        crm_tx_kr_block *tkb = nullptr;
        char t[80];
        if (!crmfe__own_tkb(fetb, &tkb)) {
            crm_anomaly("accept of nested TX %s without its participant, dropped", crmfe__tid(fetb, t, sizeof t));
            return;
        }
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
        return;
    }
    // While a replay is still sending, the replay asks for the vote at its end.
    if (fetb->enqs_from_rq == fetb->enqs_to_tr)
        crmfe_vreq_to_tr(fetb, ZEB_STS_OK);
}

void crmfe_cb_prepare_from_client(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(api_prepare_req_t)) {
        crm_anomaly("client prepare of %u bytes", (unsigned)len);
        return;
    }
    api_prepare_req_t p;
    std::memcpy(&p, data, sizeof p);
    const uint8_t *dtx = static_cast<const uint8_t *>(data) + sizeof p;
    const uint32_t dtx_room = len - (uint32_t)sizeof p;
    char t[80];

    // The prepare carries the channel's branch whole: a real one (formatID
    // not -1) names the transaction.
    const bool by_xid = p.xid.formatID != -1;
    crm_fe_tx_block *fetb = by_xid ? crmfe__find_by_xid(&p.hdr, &p.xid) : crmfe__find_by_seq(&p.hdr);
    if (fetb == nullptr) {
        if (by_xid)
            crmfe__to_requester_notx(&p.hdr, zeb_mt_rejected, ZEB_STS_TXNOTACT, 0);
        return;
    }
    ncf_fdb_t *fdb = fetb->fac_id;
    if (fetb->ftm_betb_ptr != nullptr) {
        // A second prepare of a nested transaction would make a second
        // participant of the same channel.
        crm_anomaly("prepare of TX %s already prepared, dropped", crmfe__tid(fetb, t, sizeof t));
        return;
    }
    if (fdb != nullptr)
        fdb->fdb_cn_crmfe_tx_rq_prepares++;
    crmfe__start_voting(fetb);
    fetb->rsnsts = (uint32_t)p.reason;
    if (fetb->enqs_from_rq == 0) {
        if (fdb != nullptr)
            fdb->fdb_cn_crmfe_tx_prepares++;
        crmfe__to_client(fetb, zeb_mt_prepared, ZEB_STS_SYNCHCOMM, nullptr, 0, 0);
        return;
    }
    // Without a router now (lost, a replay to come) the version is asked of
    // the next one by nobody: such a router takes what it is sent.
    if (fetb->tr_ndbptr != nullptr && !ncf_check_node_version(fetb->tr_ndbptr, CRM_VERS_XID_VREQ, 0)) {
        if (fdb != nullptr)
            fdb->fdb_cn_crmfe_tx_rejects++;
        crmfe__abort(fetb, ZEB_STS_VERMISMAT, 0, 0);
        return;
    }

    // The front end becomes a participant.
    const uint64_t xid_bytes = (uint64_t)p.xid.gtrid_length + p.xid.bqual_length;
    if (by_xid && xid_bytes > CRM_XID_MAX) {
        crm_anomaly("prepare of TX %s with XID of %llu bytes, dropped", crmfe__tid(fetb, t, sizeof t),
                    (unsigned long long)xid_bytes);
        return;
    }
    crm_be_tx_block *betb = nullptr;
    const int created = crmbe_find_or_create_betb(fdb, &betb, &fetb->tb_txdx);
    if (created) {
        betb->tr_ndbptr = fetb->tr_ndbptr;
    } else if (betb->tr_ndbptr != fetb->tr_ndbptr ||
               (betb->vreq.msg.data.xid_formatid != -1 && betb->vreq.msg.data.xid_formatid != p.xid.formatID)) {
        crm_anomaly("prepare of TX %s: its back-end block has another router or XID, dropped",
                    crmfe__tid(fetb, t, sizeof t));
        return;
    }
    if (betb->vreq.msg.data.xid_formatid == -1 && by_xid) {
        betb->vreq.msg.data.xid_formatid = p.xid.formatID;
        betb->vreq.msg.data.xid_gtrid_len = (int32_t)p.xid.gtrid_length;
        betb->vreq.msg.data.xid_bqual_len = (int32_t)p.xid.bqual_length;
        std::memcpy(betb->vreq.xid_data, p.xid.data, (size_t)xid_bytes);
        betb->xid_data_ptr = betb->vreq.xid_data;
    }
    fetb->ftm_betb_ptr = betb;
    crm_tx_kr_block *tkb = crmfe_create_tkb(fetb);
    if (tkb == nullptr) {
        // Not a channel of an outside manager (counted by the call): the
        // transaction cannot be nested, and the client learns so.
        fetb->ftm_betb_ptr = nullptr;
        if (created)
            crmbe_delete_betb(betb);
        crmfe__abort(fetb, ZEB_STS_NOTNESTEDTX, 0, 0);
        return;
    }
    tkb->first_enq_nr = fetb->enqs_from_rq + 1;
    crm_server_block *srb = tkb->srb_ptr;
    rdm_link(fetb, srb);
    srb->tkb_ptr = tkb;
    if (p.data_len != 0 && p.data_len <= CRM_PREPARE_BLOB_MAX && p.data_len <= dtx_room) {
        crmfe__define_blob_type();
        auto *blob = static_cast<crm_prepare_blob_t *>(RDM_CREATE(crm__sbs, betb, crm_dt_prepare_blob));
        blob->bloblen = p.data_len;
        std::memcpy(blob->blob, dtx, p.data_len);
    }
    if (fetb->enqs_from_rq == fetb->enqs_to_tr) {
        crmfe_vreq_to_tr(fetb, ZEB_STS_OK);
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_prepare, nullptr);
    }
}

// ---------------------------------------------------------------------
// Vote request, commit, prepared
// ---------------------------------------------------------------------

void crmfe_vreq_to_tr(crm_fe_tx_block *fetb, zeb_status_t sts)
{
    crm_vreq_msg_t local;
    crm_vreq_msg_t *m = &local;
    uint32_t len = (uint32_t)sizeof local;
    crm_be_tx_block *betb = fetb->ftm_betb_ptr;
    if (betb != nullptr) {
        // Nested: sent from the BETB's template, the join XID behind it.
        m = &betb->vreq.msg;
        m->data.nr_tx_enqs = fetb->enqs_from_rq + 1;
        if (m->data.xid_formatid != -1)
            len += (uint32_t)(m->data.xid_gtrid_len + m->data.xid_bqual_len);
    } else {
        std::memset(&local, 0, sizeof local);
        local.data.nr_tx_enqs = fetb->enqs_from_rq;
        local.data.xid_formatid = -1;
    }
    std::memset(&m->hdr, 0, sizeof m->hdr);
    m->hdr.code = crm_tr_vreq_from_fe;
    m->hdr.invocation = fetb->replay_count != 0 ? crm_replay : crm_original;
    m->hdr.txdx = fetb->tb_txdx;
    m->hdr.rsnsts = fetb->rsnsts;
    m->hdr.status = sts;
    m->hdr.uncertain = fetb->uncertain ? 1 : 0;
    (void)crm_send_query_to_node(fetb->fac_id, m, len, fetb->tr_ndbptr);
}

void crmfe_commit_tx(crm_fe_tx_block *fetb)
{
    if (fetb->state != crm_fts_voting) {
        // Nobody accepted this transaction: a commit for it is not ours to
        // carry out.
        char t[80];
        crm_anomaly("commit of TX %s not voting, dropped", crmfe__tid(fetb, t, sizeof t));
        return;
    }
    if (fetb->fac_id != nullptr)
        fetb->fac_id->fdb_cn_crmfe_tx_accepts++;
    crmfe__to_client(fetb, zeb_mt_accepted, ZEB_STS_OK, nullptr, 0, 0);
    crmfe_delete_fetb(fetb);
}

void crmfe_send_prepared(crm_fe_tx_block *fetb)
{
    if (fetb->fac_id != nullptr)
        fetb->fac_id->fdb_cn_crmfe_tx_prepares++;
    crmfe__to_client(fetb, zeb_mt_prepared, ZEB_STS_OK, nullptr, 0, 0);
}

// ---------------------------------------------------------------------
// The router's messages
// ---------------------------------------------------------------------

void crmfe_commit_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *msg, ncf_ndb_t *)
{
    crm_fe_tx_block *fetb = crmfe__fetb_of(msg, "commit");
    if (fetb == nullptr)
        return;
    if (fetb->state != crm_fts_voting) {
        char t[80];
        crm_anomaly("commit from router for TX %s not voting, dropped", crmfe__tid(fetb, t, sizeof t));
        return;
    }
    fetb->rsnsts = msg->rsnsts;
    crmfe_commit_tx(fetb);
}

void crmfe_abort_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *msg, ncf_ndb_t *)
{
    crm_fe_tx_block *fetb = crmfe__fetb_of(msg, "abort");
    if (fetb == nullptr)
        return;
    if (fetb->fac_id != nullptr)
        fetb->fac_id->fdb_cn_crmfe_tx_rejects++;
    // The server's abort that followed our own reason for it (a reply that
    // did not match, the time-out) must not hide that reason.
    const bool keep = msg->rsnsts == (uint32_t)ZEB_STS_SRVABOTX &&
                      (fetb->rsnsts == (uint32_t)ZEB_STS_REPLYDIFF || fetb->rsnsts == (uint32_t)ZEB_STS_TXTIMOUT);
    if (!keep)
        fetb->rsnsts |= msg->rsnsts;
    crmfe__to_client(fetb, zeb_mt_rejected, msg->status, nullptr, 0, 0);
    crmfe_delete_fetb(fetb);
}

void crmfe_enq_from_tr(ncf_fdb_t *, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    crm_fe_tx_block *fetb = crmfe__fetb_of(&msg->hdr, "reply");
    if (fetb == nullptr)
        return;
    // The dispatcher has checked buflen against the bytes received.
    const uint32_t buflen = msg->data.buflen;
    if (buflen > len - (uint32_t)sizeof *msg) {
        crm_anomaly("reply of %u data bytes in %u, dropped", (unsigned)buflen, (unsigned)len);
        return;
    }
    const uint8_t *rdata = reinterpret_cast<const uint8_t *>(msg) + sizeof *msg;
    uint32_t compressed = msg->hdr.invocation != 0 ? 1u : 0u;
    if (p_ndb == nullptr || !ncf_check_node_version(p_ndb, crmfe__vers_compressed_reply, 0))
        compressed = 0;
    const uint32_t enq = msg->data.first_kr_enq, reply_nr = msg->data.enq_nr;
    char t[80];

    if (enq != 0) {
        crm_replay_q_entry *q = crm_rqe_nth(fetb, enq);
        if (q == nullptr) {
            crm_anomaly("reply %u of TX %s for ENQ %u, which it never sent, dropped", (unsigned)reply_nr,
                        crmfe__tid(fetb, t, sizeof t), (unsigned)enq);
            return;
        }
        const bool check = fetb->fac_id != nullptr && (fetb->fac_id->fdb_attr & ncf_fdb_at_reply_enabled) != 0;
        if (reply_nr == 1) {
            // The bytes as sent, compressed or not.
            q->rcvd_reply_crc = 0;
            if (check)
                q->rcvd_reply_crc =
                    utl_crc_update(reinterpret_cast<const uint32_t *>(crm_config()->fe_crc_table), 0, rdata, buflen) &
                    0xFFFFu;
        }
        if (reply_nr == q->last_reply_nr + 1) {
            q->last_reply_nr = reply_nr;
            q->processed_reply_crc = q->rcvd_reply_crc;
        } else {
            // A replayed stream of replies caught up with what the client has,
            // and began differently: the client holds replies of another run.
            if (check && q->processed_reply_crc != q->rcvd_reply_crc && reply_nr == q->last_reply_nr) {
                ZEB_TRACE(crm__sbs, "reply %u of TX %s differs from the one delivered", (unsigned)reply_nr,
                          crmfe__tid(fetb, t, sizeof t));
                fetb->rsnsts = (uint32_t)ZEB_STS_REPLYDIFF;
                if (fetb->state == crm_fts_voting) {
                    crmfe__to_router(fetb, crm_tr_abort_from_fe, ZEB_STS_REPLYDIFF);
                } else {
                    crmfe__abort(fetb, ZEB_STS_REPLYDIFF, 0, 0);
                    return;
                }
            }
            fetb->replys_dupl++;
            return;
        }
    }
    fetb->replys_rcvd++;
    crmfe__to_client(fetb, zeb_mt_reply, ZEB_STS_OK, buflen != 0 ? rdata : nullptr, buflen, compressed);
}

void crmfe_rep_req_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *msg, ncf_ndb_t *)
{
    crm_fe_tx_block *fetb = crmfe__fetb_of(msg, "replay request");
    if (fetb == nullptr)
        return;
    if (msg->uncertain != 0)
        fetb->uncertain = ZEB_TRUE;
    crmfe_replay_tx(fetb);
}

void crmfe_vreq_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *msg, ncf_ndb_t *)
{
    crm_fe_tx_block *fetb = crmfe__fetb_of(msg, "vote request");
    if (fetb == nullptr)
        return;
    char t[80];
    if (fetb->state != crm_fts_voting) {
        crm_anomaly("vote request from router for TX %s not voting, dropped", crmfe__tid(fetb, t, sizeof t));
        return;
    }
    crm_tx_kr_block *tkb = nullptr;
    if (fetb->ftm_betb_ptr == nullptr || !crmfe__own_tkb(fetb, &tkb)) {
        crm_anomaly("vote request from router for TX %s without its participant, dropped",
                    crmfe__tid(fetb, t, sizeof t));
        return;
    }
    fetb->rsnsts = msg->rsnsts;
    tkb->all_enqs_rcvd = ZEB_TRUE;
    // Every other participant has voted; ours votes for the whole count the
    // router was given.
    fetb->ftm_betb_ptr->nr_tx_enqs = fetb->enqs_from_rq + 1;
    if (tkb->in_flushing_q == nullptr) {
        crmbe_set_tkb_ftm_state(tkb, 2);
        crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_prepared, nullptr);
    }
}

// ---------------------------------------------------------------------
// Replay
// ---------------------------------------------------------------------

void crmfe_replay_tx(crm_fe_tx_block *fetb)
{
    fetb->replay_count++;
    fetb->last_replay_tr = fetb->tr_ndbptr;
    if (fetb->fac_id != nullptr)
        fetb->fac_id->fdb_cn_crmfe_tx_replays++;
    fetb->enqs_to_tr = 0;
    bool first = true;
    uint32_t ctx = 0;
    while (fetb->enqs_to_tr < fetb->enqs_from_rq) {
        auto *q = static_cast<crm_replay_q_entry *>(rdm_find(fetb, crm_dt_replay_q_entry, &ctx));
        if (q == nullptr || q->msg_ptr == nullptr || q->msglen < sizeof(crm_enq_msg_t)) {
            // The kept message went under the memory limit: this
            // transaction cannot be sent again.  An uncertain one may have
            // committed, so it is not aborted here: it waits for its outcome.
            if (!fetb->uncertain) {
                crmfe__abort(fetb, ZEB_STS_ROUTERUNAVAILTMO, 0, 0);
                return;
            }
            break;
        }
        fetb->enqs_to_tr++;
        auto *m = static_cast<crm_enq_msg_t *>(q->msg_ptr);
        m->hdr.code = crm_tr_enq_from_fe;
        m->hdr.uncertain = fetb->uncertain ? 1 : 0;
        m->hdr.invocation = crm_replay;
        if (first) {
            m->data.first_kr_enq = fetb->timeout;
            first = false;
        }
        (void)crm_send_query_to_node(fetb->fac_id, m, q->msglen, fetb->tr_ndbptr);
    }
    if (fetb->state == crm_fts_voting) {
        crmfe_vreq_to_tr(fetb, ZEB_STS_OK);
        // A prepare that came while this replay was sending left its
        // participant's prepare to the vote request sent here.
        crm_tx_kr_block *tkb = nullptr;
        if (fetb->ftm_betb_ptr != nullptr && crmfe__own_tkb(fetb, &tkb) && tkb->jnl_state == zeb_tx_jnl_sending)
            crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_prepare, nullptr);
    }
}
