// The router's side of two-phase commit: the vote request of the front end
// (or of a back end after a failure), the votes of the back ends gathered
// on the transaction's back-end list entries, the commit decision, the
// primary's commit sequence number passed on to a shadow secondary, and the
// commit a transaction gets with no back end when every message was
// dropped as expendable.
//
// A transaction commits only when every ENQ is covered by a valid vote.
// What a back end or front end can put into a vote (counts, states, ENQ
// numbers) is never trusted to cover more than it could: counts saturate,
// a count larger than the transaction is not counted, and the decision
// also asks that every ENQ chain the router knows has a valid vote.  What a
// peer can cause in the wrong order is traced, counted (crm_anomaly) and
// dropped.
#include "crm/crm_int.h"

#include "ncf/ncf.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

crm_be_list_entry *crm__set_up_ble(crm_vote_msg_t *vote, crm_tr_tx_block *trtb, ncf_ndb_t *p_ndb);
void crm__send_commit(crm_tr_tx_block *trtb);
void crm__send_vote_to_secondary(crm_tr_tx_block *trtb, crm_vote_msg_t *vote);

// Votes seen since the last forget scan run from here.
uint32_t crm__votes_seen;
constexpr uint32_t crm__votes_per_scan = 100;

uint32_t crm__sat_add(uint32_t a, uint32_t b)
{
    uint32_t s = a + b;
    return s < a ? 0xFFFFFFFFu : s;
}

bool crm__nested(const crm_tr_tx_block *trtb)
{
    return trtb->xid_data_ptr != nullptr;
}

// A vote that stands for the transaction's ENQs: voted, or a state that
// follows the commit.  Abort, exception and the FE participant's prepare
// cover nothing.
bool crm__ble_voted(const crm_be_list_entry *ble)
{
    switch (ble->be_state) {
    case zeb_tx_jnl_voted:
    case zeb_tx_jnl_commit:
    case zeb_tx_jnl_done:
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_sec_done:
        return true;
    default:
        return false;
    }
}

bool crm__shadowed(uint32_t kr_state)
{
    return kr_state == crm_krs_pri_act || kr_state == crm_krs_sec_act;
}

// Call-out key ranges vote for nothing the count needs: the router's own
// call-out (kind 3) never counts, a back end's call-out (kind 4) never votes.
bool crm__chain_kind(uint32_t krid)
{
    uint32_t k = CRM_KRID_KIND(krid);
    return k != CRM_KIND_TR_CALLOUT && k != CRM_KIND_BE_CALLOUT;
}

const char *crm__tid(const crm_tr_tx_block *trtb, char *buf, size_t len)
{
    return crm_tid_text(trtb->tb_txdx.tx_id, buf, len);
}


uint32_t crm__xid_len(const crm_vreq_msg_data_t &d)
{
    if (d.xid_formatid == -1)
        return 0;
    return (uint32_t)d.xid_gtrid_len + (uint32_t)d.xid_bqual_len;
}

// The length of the kept vote request as it goes out: 84 bytes and the XID.
uint32_t crm__vreq_len(const crm_tr_tx_block *trtb)
{
    return (uint32_t)sizeof(crm_vreq_msg_t) + crm__xid_len(trtb->vreq.msg.data);
}

// A vote request of len bytes that holds its XID: the dispatcher has
// checked this for what comes from the network; the handlers check again
// what they copy.
bool crm__vreq_ok(const crm_vreq_msg_t *msg, uint32_t len)
{
    if (msg == nullptr || len < sizeof(crm_vreq_msg_t))
        return false;
    const crm_vreq_msg_data_t &d = msg->data;
    if (d.xid_formatid == -1)
        return true;
    if (d.xid_gtrid_len < 0 || d.xid_bqual_len < 0 ||
        (uint32_t)d.xid_gtrid_len + (uint32_t)d.xid_bqual_len > CRM_XID_MAX)
        return false;
    return len >= sizeof(crm_vreq_msg_t) + crm__xid_len(d);
}

// Keeps a vote request (already checked by the dispatcher: the XID lengths
// fit 128 bytes and the message holds them) in the TRTB.  The first XID
// stays: the lengths kept must describe the bytes kept.
void crm__keep_vreq(crm_tr_tx_block *trtb, const crm_vreq_msg_t *msg, uint32_t nr_tx_enqs)
{
    crm_vreq_msg_t req = *msg;
    req.data.nr_tx_enqs = nr_tx_enqs;
    if (req.data.xid_formatid == -1)
        req.data.xid_gtrid_len = req.data.xid_bqual_len = 0;
    if (trtb->xid_data_ptr != nullptr) {
        req.data.xid_formatid = trtb->vreq.msg.data.xid_formatid;
        req.data.xid_gtrid_len = trtb->vreq.msg.data.xid_gtrid_len;
        req.data.xid_bqual_len = trtb->vreq.msg.data.xid_bqual_len;
    }
    trtb->vreq.msg = req;
    if (req.data.xid_formatid != -1 && trtb->xid_data_ptr == nullptr) {
        std::memcpy(trtb->vreq.xid_data, reinterpret_cast<const uint8_t *>(msg) + sizeof(crm_vreq_msg_t),
                    crm__xid_len(req.data));
        trtb->xid_data_ptr = trtb->vreq.xid_data;
    }
}

// The kept vote request to the back ends (code 14); nr_tx_enqs as given.
void crm__vreq_to_bes(crm_tr_tx_block *trtb, uint32_t nr_tx_enqs)
{
    crm_vreq_msg_template_t m = trtb->vreq;
    m.msg.data.nr_tx_enqs = nr_tx_enqs;
    crmtr_msg_to_bes(trtb, crm_be_vreq_from_tr, &m, crm__vreq_len(trtb));
}

// Every ENQ chain (the BLEs of one first ENQ) that can vote has a valid
// vote.  With also set, the BLEs of that node still sending or voted count
// as voted (a commit vote takes them all, crmtr_set_be_votes).  A back end
// that claims more ENQs than it got cannot so commit a transaction whose
// other back ends have not voted.
bool crm__all_chains_voted(crm_tr_tx_block *trtb, const ncf_ndb_t *also)
{
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx)) {
        if (!crm__chain_kind(b->kr_id))
            continue;
        bool covered = false;
        uint32_t c2 = 0;
        while (crm_be_list_entry *c = crmtr_next_ble(trtb, &c2)) {
            if (c->first_enq_nr != b->first_enq_nr || !crm__chain_kind(c->kr_id))
                continue;
            if (crm__ble_voted(c) || (also != nullptr && c->be_ndbptr == also &&
                                      (c->be_state == zeb_tx_jnl_sending || c->be_state == zeb_tx_jnl_voted))) {
                covered = true;
                break;
            }
        }
        if (!covered)
            return false;
    }
    return true;
}

bool crm__commit_state(int32_t state)
{
    return state == zeb_tx_jnl_commit || state == zeb_tx_jnl_done || state == zeb_tx_jnl_pri_done ||
           state == zeb_tx_jnl_sec_done;
}

// The forget scan runs on every 102nd vote besides its timer.
void crm__count_vote(void)
{
    if (crm__votes_seen > crm__votes_per_scan) {
        crm__votes_seen = 0;
        crmtr_forget_done_txs();
        return;
    }
    crm__votes_seen++;
}

} // namespace

// ---------------------------------------------------------------------
// Vote requests
// ---------------------------------------------------------------------

void crmtr_vreq_from_fe(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    char t[64];
    if (!crm__vreq_ok(msg, len)) {
        crm_anomaly("vote request from the FE of %u bytes or with an XID that does not fit", (unsigned)len);
        return;
    }
    if (p_fdb != nullptr) {
        if (msg->data.xid_formatid != -1)
            p_fdb->fdb_cn_crmrt_tx_rq_prepares++;
        else
            p_fdb->fdb_cn_crmrt_tx_rq_commits++;
    }
    crm_tr_tx_block *trtb = nullptr;
    if (!crmtr_find_trtb(msg->hdr.txdx.tx_id, &trtb)) {
        crmtr_request_vote(p_fdb, msg, len, p_ndb);
        return;
    }
    // The front end counts the ENQs it sent, the router those it dropped as
    // expendable: fewer sent than dropped is no transaction we routed.
    if (msg->data.nr_tx_enqs < trtb->nodstfnds_ignored) {
        crm_anomaly("%s: vote request for TX %s counts %u ENQs, %u were dropped as expendable",
                    crm_ndb_name(p_ndb), crm__tid(trtb, t, sizeof t), (unsigned)msg->data.nr_tx_enqs,
                    (unsigned)trtb->nodstfnds_ignored);
        return;
    }
    uint32_t nr = msg->data.nr_tx_enqs - trtb->nodstfnds_ignored;
    // Nothing left to vote on while back ends got ENQs: the count is wrong,
    // and a commit without them would leave them undecided.
    if (trtb->nodstfnds_ignored > 0 && nr == 0 && trtb->state != crm_rts_commit &&
        trtb->state != crm_rts_abort) {
        uint32_t ctx = 0;
        while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx)) {
            if (CRM_KRID_KIND(b->kr_id) != CRM_KIND_FTM) {
                crm_anomaly("%s: vote request for TX %s counts no ENQ but back ends got some",
                            crm_ndb_name(p_ndb), crm__tid(trtb, t, sizeof t));
                return;
            }
        }
    }
    trtb->fe_ndbptr = p_ndb;
    trtb->nr_tx_enqs = nr;
    // While a replay is outstanding the count goes to no back end: the
    // replayed ENQs may still change who holds what.
    crm__keep_vreq(trtb, msg, trtb->replay_reqd ? 0 : nr);

    switch (trtb->state) {
    case crm_rts_commit:
        crmtr_msg_to_fe(trtb, crm_fe_commit_from_tr);
        return;
    case crm_rts_abort:
        crmtr_msg_to_fe(trtb, crm_fe_abort_from_tr);
        return;
    case crm_rts_enqing:
    case crm_rts_voting:
        break;
    default:
        crm_anomaly("vote request for TX %s in router state %u", crm__tid(trtb, t, sizeof t),
                    (unsigned)trtb->state);
        return;
    }
    trtb->state = crm_rts_voting;

    crm_be_list_entry *fe_ble = nullptr;
    if (crm__nested(trtb)) {
        fe_ble = crmtr_find_ble(trtb, CRM_KRID_FE_PARTICIPANT, p_ndb);
        if (fe_ble == nullptr)
            fe_ble = crmtr_create_ble(trtb, p_ndb, CRM_KRID_FE_PARTICIPANT, trtb->nodstfnds_ignored + nr);
    }
    // The router's own call-out server votes first; the back ends are asked
    // when it has (crm__set_up_ble).
    crm_be_list_entry *co = crmtr_find_ble(trtb, CRM_KRID_TR_CALLOUT, ncf_get_own_ndb());
    if (co != nullptr && co->be_state == zeb_tx_jnl_sending) {
        crm_vreq_msg_template_t m = trtb->vreq;
        crmtr_msg_to_ble(trtb, co, crm_be_vreq_from_tr, &m, crm__vreq_len(trtb));
        return;
    }
    if (trtb->nodstfnds_ignored > 0 && nr == 0) {
        ZEB_TRACE(crm__sbs, "TX %s: every ENQ dropped as expendable, commit with no back end",
                  crm__tid(trtb, t, sizeof t));
        trtb->state = crm_rts_commit;
        crmtr_msg_to_fe(trtb, crm_fe_commit_from_tr);
        return;
    }
    if (fe_ble != nullptr && nr == 1) {
        crmtr_msg_to_fe(trtb, crm_fe_vreq_from_tr);
        fe_ble->be_state = zeb_tx_jnl_prepare;
        return;
    }
    crm__vreq_to_bes(trtb, trtb->vreq.msg.data.nr_tx_enqs);
}

void crmtr_request_vote(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *fe)
{
    char t[64];
    if (!crm__vreq_ok(msg, len)) {
        crm_anomaly("vote request of %u bytes or with an XID that does not fit", (unsigned)len);
        return;
    }
    crm_tr_tx_block *trtb = nullptr;
    if (crmtr_create_trtb(p_fdb, &trtb, &msg->hdr.txdx) != 1) {
        // The callers looked first; a block that is there would lose its
        // state to the request.
        crm_anomaly("vote request would rebuild the existing TRTB of TX %s",
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t));
        return;
    }
    trtb->state = msg->data.nr_tx_enqs != 0 ? crm_rts_voting : crm_rts_enqing;
    crm__keep_vreq(trtb, msg, msg->data.nr_tx_enqs);
    trtb->nr_tx_enqs = msg->data.nr_tx_enqs;
    if (msg->hdr.uncertain)
        trtb->uncertain = ZEB_TRUE;
    trtb->crp_in_prg = ZEB_TRUE;
    trtb->fe_ndbptr = fe;
    if (fe == nullptr)
        trtb->replay_reqd = ZEB_TRUE;
    ZEB_TRACE(crm__sbs, "TRTB of TX %s made from a vote request of %s, %u ENQs", crm__tid(trtb, t, sizeof t),
              fe != nullptr ? "its FE" : "a back end", (unsigned)trtb->nr_tx_enqs);
    // With crp_in_prg every back end of the facility is asked: they answer
    // with their votes.
    crm__vreq_to_bes(trtb, trtb->vreq.msg.data.nr_tx_enqs);
}

void crmtr_vreq_from_be(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    if (!crm__vreq_ok(msg, len)) {
        crm_anomaly("vote request from a back end of %u bytes or with an XID that does not fit", (unsigned)len);
        return;
    }
    crm_tr_tx_block *trtb = nullptr;
    if (!crmtr_find_trtb(msg->hdr.txdx.tx_id, &trtb)) {
        crmtr_request_vote(p_fdb, msg, len, nullptr);
        return;
    }
    trtb->crp_in_prg = ZEB_TRUE;
    crm__keep_vreq(trtb, msg, msg->data.nr_tx_enqs);
    if (msg->data.nr_tx_enqs != 0) {
        trtb->nr_tx_enqs = msg->data.nr_tx_enqs;
        if (trtb->state == crm_rts_enqing)
            trtb->state = crm_rts_voting;
    }
    // Back to the asking back end alone, header from the TRTB.
    crm_vreq_msg_template_t m = trtb->vreq;
    m.msg.hdr.code = crm_be_vreq_from_tr;
    m.msg.hdr.invocation = 0;
    m.msg.hdr.txdx = trtb->tb_txdx;
    m.msg.hdr.rsnsts = trtb->rsnsts;
    m.msg.hdr.status = trtb->status;
    m.msg.hdr.uncertain = trtb->uncertain ? 1 : 0;
    (void)crm_send_query_to_node(p_fdb != nullptr ? p_fdb : trtb->fac_id, &m, crm__vreq_len(trtb), p_ndb);
}

// ---------------------------------------------------------------------
// Votes
// ---------------------------------------------------------------------

namespace {
bool crm__may_vote(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, const crm_tr_tx_block *trtb, uint32_t krid)
{
    const ncf_fac_t *fac = ncf_get_fac(p_ndb, p_fdb);
    if (fac != nullptr && (fac->fac_be & ncf_rol_cfg) != 0)
        return true;
    // The router's own call-out server votes from this node.
    if (CRM_KRID_KIND(krid) == CRM_KRID_KIND(CRM_KRID_TR_CALLOUT) && p_ndb != nullptr && p_ndb == ncf_get_own_ndb())
        return true;
    return CRM_KRID_KIND(krid) == CRM_KRID_KIND(CRM_KRID_FE_PARTICIPANT) && p_ndb != nullptr &&
           p_ndb == trtb->fe_ndbptr;
}
} // namespace

void crmtr_vote_from_be(ncf_fdb_t *p_fdb, const crm_vote_msg_t *msg, ncf_ndb_t *p_ndb)
{
    char t[64];
    if (msg == nullptr)
        return;
    crm_vote_msg_t v = *msg;
    crm_tr_tx_block *trtb = nullptr;
    if (v.data.state < (int8_t)zeb_tx_jnl_sending || v.data.state > (int8_t)zeb_tx_jnl_prepared ||
        v.data.kr_state > (uint8_t)crm_krs_catchup_sec) {
        crm_anomaly("%s: vote with state %d, key-range state %u", crm_ndb_name(p_ndb), (int)v.data.state,
                    (unsigned)v.data.kr_state);
    } else if (!crmtr_find_trtb(v.hdr.txdx.tx_id, &trtb)) {
        ZEB_TRACE(crm__sbs, "%s: vote for TX %s, which is forgotten: ignored", crm_ndb_name(p_ndb),
                  crm_tid_text(v.hdr.txdx.tx_id, t, sizeof t));
    } else if (trtb->state > crm_rts_abort) {
        crm_anomaly("vote for TX %s in router state %u", crm__tid(trtb, t, sizeof t), (unsigned)trtb->state);
    } else if (!crm__may_vote(p_fdb, p_ndb, trtb, v.data.kr_id)) {
        // A node that is not a back end votes only as the front end's own
        // participant of its own transaction, or as this router's own
        // call-out server.
        crm_anomaly("%s: vote for TX %s from a node that is not its back end", crm_ndb_name(p_ndb),
                    crm__tid(trtb, t, sizeof t));
    } else if (v.data.state == zeb_tx_jnl_pri_forget || v.data.state == zeb_tx_jnl_deferred ||
               v.data.state == zeb_tx_jnl_prepared) {
        // No back end votes these: they are states of its journal only.
        crm_anomaly("%s: invalid vote state %d for TX %s", crm_ndb_name(p_ndb), (int)v.data.state,
                    crm__tid(trtb, t, sizeof t));
    } else {
        if (v.data.state == zeb_tx_jnl_abort &&
            (zeb_sts_same(v.hdr.status, ZEB_STS_TXTIMOUT) || zeb_sts_same(v.hdr.status, ZEB_STS_REPLYDIFF)))
            v.hdr.status = CRM_STS_TIMOUTABORT;

        // A voted primary that has become secondary after the commit: its
        // vote rolls back, and the new secondary takes the primary's CSN.
        bool forward = false;
        if (trtb->state == crm_rts_commit && v.data.state == zeb_tx_jnl_sending &&
            v.data.kr_state == crm_krs_sec_act) {
            crm_be_list_entry *pri = crmtr_find_ble_in_kr_state(v.data.first_kr_enq, trtb, crm_krs_pri_act);
            if (pri != nullptr && crm__ble_voted(pri) && crmtr_is_forced_rollback(pri, p_ndb, &v)) {
                v.data.commit_seq_nr = pri->commit_seq_nr;
                crm_be_list_entry *sec = crmtr_find_ble_in_kr_state(v.data.first_kr_enq, trtb, crm_krs_sec_act);
                if (sec != nullptr)
                    sec->be_partstate_change = ZEB_TRUE;
                forward = true;
            }
        }

        // A commit before the front end asked: no client accepted it.
        if (trtb->state == crm_rts_enqing && crm__commit_state(v.data.state)) {
            crm_anomaly("%s: commit vote for TX %s before its vote request", crm_ndb_name(p_ndb),
                        crm__tid(trtb, t, sizeof t));
            crm__count_vote();
            return;
        }

        (void)crm__set_up_ble(&v, trtb, p_ndb);

        switch (trtb->state) {
        case crm_rts_enqing:
        case crm_rts_voting:
            crmtr_process_vote(trtb, &v, p_ndb);
            break;
        case crm_rts_commit: {
            crm_be_list_entry *pri = nullptr;
            if (v.data.state == zeb_tx_jnl_voted && v.data.kr_state == crm_krs_sec_act &&
                (pri = crmtr_find_ble_in_kr_state(v.data.first_kr_enq, trtb, crm_krs_pri_act)) != nullptr) {
                v.data.commit_seq_nr = pri->commit_seq_nr;
                crm__send_vote_to_secondary(trtb, &v);
            } else if (forward) {
                crm__send_vote_to_secondary(trtb, &v);
            }
            crmtr_msg_to_bes(trtb, crm_be_commit_from_tr, nullptr, 0);
            if (!crm__commit_state(v.data.state))
                trtb->forget_wait_secs = 0;
            break;
        }
        case crm_rts_abort:
            crmtr_msg_to_bes(trtb, crm_be_abort_from_tr, nullptr, 0);
            break;
        }

        // A transaction of one ENQ from this node's own front end: the
        // back end's commit is the last word, forget at once.
        uint32_t nr_bles = crm_count_children(trtb, crm_dt_be_list_entry);
        if (v.data.state == zeb_tx_jnl_commit && trtb->fe_ndbptr != nullptr &&
            trtb->fe_ndbptr == ncf_get_own_ndb() && trtb->state == crm_rts_commit && trtb->nr_tx_enqs == 1 &&
            nr_bles == 1) {
            crmtr_msg_to_bes(trtb, crm_be_forget_from_tr, nullptr, 0);
            if (!trtb->replay_reqd || trtb->delete_trtb)
                crmtr_delete_trtb(trtb);
        }
    }
    crm__count_vote();
}

namespace {

crm_be_list_entry *crm__set_up_ble(crm_vote_msg_t *vote, crm_tr_tx_block *trtb, ncf_ndb_t *p_ndb)
{
    char t[64];
    const crm_vote_msg_data_t &v = vote->data;
    bool v_sending = v.state == zeb_tx_jnl_sending;
    crm_be_list_entry *ble = crmtr_find_ble_for_enq(trtb, v.first_kr_enq, p_ndb);
    if (ble == nullptr) {
        crm_be_list_entry *u = crmtr_find_unconnected_ble(trtb, v.first_kr_enq, v.kr_id);
        if (u != nullptr) {
            bool u_sending = u->be_state == zeb_tx_jnl_sending;
            bool may = !v_sending || u_sending ||
                       (crm__ble_voted(u) && v.kr_state == crm_krs_sec_act && u->kr_state == crm_krs_pri_act);
            bool lone_ok = u_sending || u->kr_state != crm_krs_pri_lone || v.kr_state == crm_krs_pri_lone;
            if (may && lone_ok) {
                u->be_ndbptr = p_ndb;
                ble = u;
            }
        }
        if (ble == nullptr && v.kr_state == crm_krs_active) {
            ble = crmtr_find_ble_for_enq(trtb, v.first_kr_enq, nullptr);
            if (ble != nullptr)
                ble->be_ndbptr = p_ndb;
        }
        if (ble == nullptr)
            ble = crmtr_create_ble(trtb, p_ndb, v.kr_id, v.first_kr_enq);
        if (v_sending && v.nr_kr_enqs == 0 && trtb->state != crm_rts_abort)
            trtb->deferred_replay_reqd = ZEB_TRUE;
        if (ble == nullptr) {
            ZEB_TRACE(crm__sbs, "TX %s: no BLE for the vote of %s", crm__tid(trtb, t, sizeof t),
                      crm_ndb_name(p_ndb));
            return nullptr;
        }
    }

    uint32_t prev_state = ble->be_state;
    uint32_t prev_kr_state = ble->kr_state;
    bool take = !v_sending || ble->be_state == zeb_tx_jnl_sending ||
                // forced rollback of a voted primary that became secondary
                (crm__ble_voted(ble) && ble->kr_state == crm_krs_pri_act && v.kr_state == crm_krs_sec_act);
    if (take) {
        ble->be_state = (uint32_t)(uint8_t)v.state;
        ble->nr_enqs = v.nr_kr_enqs;
        ble->commit_seq_nr = v.commit_seq_nr;
        ble->kr_state = v.kr_state;
    } else {
        ZEB_TRACE(crm__sbs, "TX %s: sending vote of %s for a BLE in state %u ignored", crm__tid(trtb, t, sizeof t),
                  crm_ndb_name(p_ndb), (unsigned)ble->be_state);
    }

    if (CRM_KRID_KIND(v.kr_id) == CRM_KIND_TR_CALLOUT && trtb->state != crm_rts_abort &&
        prev_state == zeb_tx_jnl_sending && !v_sending) {
        crm__vreq_to_bes(trtb, trtb->nr_tx_enqs);
        return ble;
    }
    if (crm__shadowed(ble->kr_state) && ble->kr_state != prev_kr_state &&
        (trtb->state == crm_rts_enqing || trtb->state == crm_rts_voting))
        trtb->deferred_replay_reqd = ZEB_TRUE;
    return ble;
}

} // namespace

void crmtr_process_vote(crm_tr_tx_block *trtb, crm_vote_msg_t *vote, ncf_ndb_t *p_ndb)
{
    char t[64];
    crm_vote_msg_data_t &v = vote->data;
    trtb->rsnsts |= vote->hdr.rsnsts;
    switch (v.state) {
    case zeb_tx_jnl_sending:
    case zeb_tx_jnl_voted:
        break;
    case zeb_tx_jnl_commit:
    case zeb_tx_jnl_done:
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_sec_done:
        // A back end that committed on its own held every ENQ; one that
        // committed after an earlier decision found the others voted.  A
        // commit vote that leaves a chain of ENQs without a vote is neither.
        if (!crm__all_chains_voted(trtb, p_ndb)) {
            crm_anomaly("%s: commit vote for TX %s while ENQs of other back ends have no vote",
                        crm_ndb_name(p_ndb), crm__tid(trtb, t, sizeof t));
            return;
        }
        if (v.kr_state == crm_krs_pri_act)
            crm__send_vote_to_secondary(trtb, vote);
        crmtr_set_be_votes((uint32_t)v.state, trtb, p_ndb);
        crm__send_commit(trtb);
        return;
    case zeb_tx_jnl_abort:
        crmtr_set_be_votes(zeb_tx_jnl_abort, trtb, p_ndb);
        crmtr_abort_tx(trtb, vote->hdr.status, crm__nested(trtb) ? 1 : 0);
        return;
    case zeb_tx_jnl_prepare:
        // The FE's own participant cannot prepare: its link was lost.
        crmtr_set_be_votes(zeb_tx_jnl_abort, trtb, p_ndb);
        crmtr_abort_tx(trtb, ZEB_STS_FELINLOS, crm__nested(trtb) ? 1 : 0);
        return;
    case zeb_tx_jnl_exception:
        return;
    default:
        crm_anomaly("%s: invalid vote state %d for TX %s", crm_ndb_name(p_ndb), (int)v.state,
                    crm__tid(trtb, t, sizeof t));
        return;
    }

    if (v.kr_state == crm_krs_sec_act) {
        crm_be_list_entry *pri = crmtr_find_ble_in_kr_state(v.first_kr_enq, trtb, crm_krs_pri_act);
        if (pri == nullptr) {
            // The scan asks the FE for a replay.
            trtb->deferred_replay_reqd = ZEB_TRUE;
        } else if (crm__ble_voted(pri)) {
            if (crmtr_is_forced_rollback(pri, p_ndb, vote)) {
                pri->be_state = (uint32_t)(uint8_t)v.state;
                pri->nr_enqs = v.nr_kr_enqs;
                pri->commit_seq_nr = v.commit_seq_nr;
                pri->kr_state = v.kr_state;
            } else {
                v.commit_seq_nr = pri->commit_seq_nr;
                crm__send_vote_to_secondary(trtb, vote);
            }
        }
    }
    if (v.state == zeb_tx_jnl_sending)
        return;
    if (v.kr_state == crm_krs_pri_act)
        crm__send_vote_to_secondary(trtb, vote);
    if (trtb->nr_tx_enqs == 0)
        return;
    trtb->nr_votes_rcvd = crm__sat_add(trtb->nr_votes_rcvd, v.nr_kr_enqs);
    uint32_t need = trtb->nr_tx_enqs - (crm__nested(trtb) ? 1u : 0u);
    if (trtb->nr_votes_rcvd < need)
        return;
    trtb->nr_votes_rcvd = crmtr_ble_voted_enqs(trtb);
    if (trtb->nr_votes_rcvd < trtb->nr_tx_enqs)
        return;
    if (!crm__all_chains_voted(trtb, nullptr)) {
        crm_anomaly("TX %s: votes count %u of %u ENQs while a chain of ENQs has no vote",
                    crm__tid(trtb, t, sizeof t), (unsigned)trtb->nr_votes_rcvd, (unsigned)trtb->nr_tx_enqs);
        return;
    }
    crm__send_commit(trtb);
}

uint32_t crmtr_ble_voted_enqs(crm_tr_tx_block *trtb)
{
    uint32_t n = trtb->nr_tx_enqs;
    if (n == 0)
        return 0;
    uint32_t count = 0;
    crm_be_list_entry *fe_part = nullptr;
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx)) {
        if (count >= n)
            break;
        if (CRM_KRID_KIND(b->kr_id) == CRM_KIND_FTM && b->be_state == zeb_tx_jnl_sending)
            fe_part = b;
        if (!crm__ble_voted(b) || CRM_KRID_KIND(b->kr_id) == CRM_KIND_TR_CALLOUT)
            continue;
        bool s = crm__shadowed(b->kr_state);
        const crm_be_list_entry *f = crmtr_find_ble_for_enq(trtb, b->first_enq_nr, nullptr);
        bool d = f != nullptr && f != b && crm__ble_voted(f) && CRM_KRID_KIND(f->kr_id) != CRM_KIND_TR_CALLOUT &&
                 crm__shadowed(f->kr_state) == s && (!s || f->kr_state != b->kr_state);
        if (s != d)
            continue;
        // No back end covers more ENQs than the transaction has: such a
        // count is not a vote for them.
        if (b->nr_enqs > n)
            continue;
        count = crm__sat_add(count, b->nr_enqs);
    }
    // The FE's own participant is asked last.
    if (fe_part != nullptr && count == n - 1) {
        crmtr_msg_to_fe(trtb, crm_fe_vreq_from_tr);
        fe_part->be_state = zeb_tx_jnl_prepare;
    }
    return count;
}

namespace {

void crm__send_commit(crm_tr_tx_block *trtb)
{
    if (trtb->fac_id != nullptr)
        trtb->fac_id->fdb_cn_crmrt_tx_accepts++;
    if (!crm__nested(trtb))
        crmtr_msg_to_fe(trtb, crm_fe_commit_from_tr);
    crmtr_msg_to_bes(trtb, crm_be_commit_from_tr, nullptr, 0);
    trtb->state = crm_rts_commit;
    trtb->forget_wait_secs = 0;
}

void crm__send_vote_to_secondary(crm_tr_tx_block *trtb, crm_vote_msg_t *vote)
{
    crm_be_list_entry *sec = crmtr_find_ble_in_kr_state(vote->data.first_kr_enq, trtb, crm_krs_sec_act);
    if (sec == nullptr) {
        trtb->deferred_replay_reqd = ZEB_TRUE;
        return;
    }
    crm_vote_msg_t m = *vote;
    m.hdr.code = crm_be_pri_vote_from_tr;
    m.data.kr_id = sec->kr_id;
    m.data.first_kr_enq = sec->first_enq_nr;
    crmtr_msg_to_ble(trtb, sec, crm_be_pri_vote_from_tr, &m, sizeof m);
}

} // namespace

void crmtr_set_be_votes(uint32_t state, crm_tr_tx_block *trtb, ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx))
        if (b->be_ndbptr == p_ndb && (b->be_state == zeb_tx_jnl_sending || b->be_state == zeb_tx_jnl_voted))
            b->be_state = state;
}

crm_be_list_entry *crmtr_find_ble_in_kr_state(uint32_t first_enq, crm_tr_tx_block *trtb, uint32_t kr_state)
{
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx))
        if (b->first_enq_nr == first_enq && b->kr_state == kr_state && !b->be_partstate_change)
            return b;
    return nullptr;
}

bool crmtr_is_forced_rollback(crm_be_list_entry *ble, ncf_ndb_t *p_ndb, const crm_vote_msg_t *vote)
{
    return ble != nullptr && vote != nullptr && ble->be_ndbptr == p_ndb && crm__ble_voted(ble) &&
           ble->kr_state == crm_krs_pri_act && vote->data.state == zeb_tx_jnl_sending &&
           vote->data.kr_state == crm_krs_sec_act;
}
