// The router's once-a-second scan of its transaction blocks: transactions
// whose links stay bad are aborted after their time-outs, deferred replay
// requests go to the front end, and finished transactions are forgotten once
// every participant is reachable again.  "Reachable" is proven by the link
// test: one query with guaranteed delivery to every node that still has to
// hear of a finished transaction; its completion shows that the links carry
// messages again, so the forget that follows is not lost in a queue.
//
// Also here: the router's own transaction time-out, the replay request to
// the front end, and a back end's replay request and deadlock check.
//
// Everything a peer can send here for a transaction the router does not know
// (or knows under another facility) is traced, counted and dropped.
#include "crm/crm_int.h"

#include "ncf/ncf.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>
#include <vector>

namespace {

bool crm__tx_links_ok(crm_tr_tx_block *trtb);
bool crm__router_inquorate(ncf_fdb_t *p_fdb);

// The link test and the scan, one per process.
crmtr_scan_state_t crm__scan;
// Answers of any kind to the test query (crm_msg_answer_count).
uint32_t crm__answers;

bool crm__voted(const crm_be_list_entry *ble)
{
    return ble->be_state != zeb_tx_jnl_sending;
}

// A BLE that counts for the connected ENQs: it has a back end (or, while
// the TRTB is voting, has voted), is not the router's call-out and carries
// ENQs.
bool crm__ble_connected(const crm_tr_tx_block *trtb, const crm_be_list_entry *ble)
{
    bool reach = ble->be_ndbptr != nullptr || (trtb->state == crm_rts_voting && crm__voted(ble));
    return reach && CRM_KRID_KIND(ble->kr_id) != CRM_KIND_TR_CALLOUT && ble->nr_enqs != 0;
}

bool crm__shadow_state(uint32_t kr_state)
{
    return kr_state == crm_krs_shd_rec || kr_state == crm_krs_sec_act || kr_state == crm_krs_pri_act;
}

// Adds p_ndb to the link-test list once; false when it is no node to test
// (none, or this node).
bool crm__list_node(std::vector<ncf_ndb_t *> &list, ncf_ndb_t *p_ndb)
{
    if (p_ndb == nullptr || p_ndb == ncf_get_own_ndb())
        return false;
    for (ncf_ndb_t *n : list)
        if (n == p_ndb)
            return true;
    list.push_back(p_ndb);
    return true;
}

// The TRTB after an action that may have deleted it: NULL when it went.
crm_tr_tx_block *crm__still_there(crm_tr_tx_block *trtb, const uint32_t tid[7])
{
    crm_tr_tx_block *t = nullptr;
    return crmtr_find_trtb(tid, &t) && t == trtb ? t : nullptr;
}

void crm__abort(crm_tr_tx_block *trtb)
{
    zeb_status_t sts;
    if (trtb->uncertain)
        sts = ZEB_STS_FATAL(ZEB_STS_COMSTAUNO);
    else if (trtb->timeout == 0)
        sts = ZEB_STS_TXTIMOUT;
    else if (trtb->fe_ndbptr != nullptr)
        sts = ZEB_STS_NODSTFND;
    else
        sts = ZEB_STS_FELINLOS;
    uint32_t tid[7];
    std::memcpy(tid, trtb->tb_txdx.tx_id, sizeof tid);
    bool drop = sts == ZEB_STS_FELINLOS && trtb->nr_tx_enqs == 0;
    char t[64];
    ZEB_TRACE(crm__sbs, "scan: abort TX %s after %u bad passes, status %d", crm_tid_text(tid, t, sizeof t),
              (unsigned)trtb->forget_wait_secs, (int)sts);
    crm__scan.aborts++;
    crm__scan.last_abort_sts = sts;
    crmtr_abort_tx(trtb, sts, 0);
    // No front end and nothing sent: nobody will ask about it again.
    if (drop && (trtb = crm__still_there(trtb, tid)) != nullptr)
        crmtr_delete_trtb(trtb);
}

// One enqing or voting TRTB.
void crm__scan_open(crm_tr_tx_block *trtb, const crm_config_t *cfg)
{
    if (crm__tx_links_ok(trtb) || (trtb->state == crm_rts_voting && crm__router_inquorate(trtb->fac_id))) {
        trtb->forget_wait_secs = 0;
        return;
    }
    uint32_t s = trtb->forget_wait_secs;
    bool abort = s >= cfg->tr_replay_to_secs;
    if (!abort && (s >= cfg->tr_abort_to_secs || (trtb->timeout == 0 && trtb->fe_ndbptr == nullptr)))
        abort = trtb->nr_tx_enqs == 0 || crmtr_count_connected_enqs(trtb) < trtb->nr_tx_enqs;
    if (abort) {
        crm__abort(trtb);
        return;
    }
    uint32_t every = cfg->tr_replay_deferred_secs != 0 ? cfg->tr_replay_deferred_secs : 1;
    if (trtb->deferred_replay_reqd && s % every == 0)
        crmtr_request_replay(trtb);
    trtb->forget_wait_secs++;
}

// One committed or aborted TRTB.
void crm__scan_done(crm_tr_tx_block *trtb, const crm_config_t *cfg, std::vector<ncf_ndb_t *> &list,
                    ncf_fdb_t **list_fdb)
{
    if (trtb->fe_notified == crm_tfn_sent && trtb->forget_wait_secs != 0)
        trtb->fe_notified = crm_tfn_received;
    if (trtb->forget_wait_secs == 0) {
        bool any = crm__list_node(list, trtb->fe_ndbptr);
        uint32_t ctx = 0;
        while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx))
            any = crm__list_node(list, b->be_ndbptr) || any;
        if (crmtr_abort_reaches_all(trtb)) {
            // Its forget goes to every back end: each must be reachable.
            std::vector<ncf_ndb_t *> all;
            crmtr_add_all_bes(trtb, &all);
            for (ncf_ndb_t *n : all)
                any = crm__list_node(list, n) || any;
        }
        if (any) {
            if (*list_fdb == nullptr)
                *list_fdb = trtb->fac_id;
            trtb->forget_wait_secs++;
            return;
        }
    }
    bool links = crm__tx_links_ok(trtb);
    bool expired = trtb->forget_wait_secs >= cfg->tr_forget_to_secs;
    if (!links && !expired) {
        trtb->forget_wait_secs++;
        return;
    }
    char t[64];
    ZEB_TRACE(crm__sbs, "scan: forget TX %s (%s, links %s)", crm_tid_text(trtb->tb_txdx.tx_id, t, sizeof t),
              trtb->state == crm_rts_commit ? "commit" : "abort", links ? "good" : "bad");
    crm__scan.forgets++;
    uint32_t tid[7];
    std::memcpy(tid, trtb->tb_txdx.tx_id, sizeof tid);
    crmtr_msg_to_bes(trtb, crm_be_forget_from_tr, nullptr, 0);
    if ((trtb = crm__still_there(trtb, tid)) == nullptr)
        return;
    if (trtb->state == crm_rts_commit) {
        if (links && trtb->xid_data_ptr == nullptr) {
            crmtr_msg_to_fe(trtb, crm_fe_commit_from_tr);
            if ((trtb = crm__still_there(trtb, tid)) == nullptr)
                return;
        }
        // A replay was asked for: a replayed first ENQ arriving now must
        // still be answered with the commit, so keep the block one pass.
        if (trtb->replay_reqd && !trtb->delete_trtb && !expired) {
            trtb->delete_trtb = ZEB_TRUE;
            trtb->forget_wait_secs++;
            return;
        }
    }
    crmtr_delete_trtb(trtb);
}

// Every TRTB once; the nodes that must answer a link test before a finished
// transaction may be forgotten go on list.  Returns the number listed.
uint32_t crm__scan_done_txs(std::vector<ncf_ndb_t *> &list, ncf_fdb_t **list_fdb)
{
    const crm_config_t *cfg = crm_config();
    crm__scan.passes++;
    uint32_t ctx = 0;
    while (auto *trtb = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx))) {
        switch (trtb->state) {
        case crm_rts_enqing:
        case crm_rts_voting:
            crm__scan_open(trtb, cfg);
            break;
        case crm_rts_commit:
        case crm_rts_abort:
            crm__scan_done(trtb, cfg, list, list_fdb);
            break;
        default:
            crm_anomaly("scan: TRTB %p in state %u", (void *)trtb, (unsigned)trtb->state);
            break;
        }
    }
    return (uint32_t)list.size();
}

} // namespace

void crmtr_cb_tr_tx_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t tid[7];
    if (data == nullptr || len != sizeof tid) {
        crm_anomaly("router time-out without its transaction id (%u bytes)", (unsigned)len);
        return;
    }
    std::memcpy(tid, data, sizeof tid);
    // The timer is cancelled with its block: no block, no time-out.
    crm_tr_tx_block *trtb = nullptr;
    if (!crmtr_find_trtb(tid, &trtb))
        return;
    // The scan acts on it: a TRTB without a front end is examined at once.
    trtb->timeout_id = 0;
    trtb->timeout = 0;
}

void crm_cb_link_test(uint32_t, uint32_t, void *, uint32_t)
{
    crm__scan.timer_id = 0;
    crmtr_periodic_forget_check();
}

void crmtr_periodic_forget_check(void)
{
    crm__scan.started = true;
    if (crm__scan.outstanding) {
        crm__scan.waited_secs++;
        if (crm__scan.waited_secs % 60 == 0)
            ZEB_TRACE(crm__sbs, "link test unanswered for %u minutes", (unsigned)(crm__scan.waited_secs / 60));
    } else {
        crmtr_forget_done_txs();
        crm__scan.waited_secs = 0;
    }
    if (crm__scan.timer_id != 0)
        (void)tim_cancel_timer_id(crm__scan.timer_id);
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_LINK_TEST, nullptr, 0, 1, &crm__scan.timer_id);
}

void crmtr_forget_done_txs(void)
{
    if (crm__scan.outstanding)
        return;
    std::vector<ncf_ndb_t *> list;
    list.reserve(crm__scan.size_hint);
    ncf_fdb_t *list_fdb = nullptr;
    if (crm__scan_done_txs(list, &list_fdb) == 0)
        return;
    if (list.size() > crm__scan.size_hint)
        crm__scan.size_hint = (uint32_t)list.size();
    list.push_back(nullptr);
    crm_msg_hdr_t m;
    std::memset(&m, 0, sizeof m);
    m.code = crm_test_query;
    crm__scan.outstanding = true;
    crm__scan.sent++;
    zeb_status_t sts = crm_send_pl_query(list_fdb, &m, (uint32_t)sizeof m, list.data());
    if (!zeb_sts_ok(sts)) {
        // Not sent, so no answer will come: the next pass tries again.
        ZEB_TRACE(crm__sbs, "link test to %u nodes not sent: status %d", (unsigned)(list.size() - 1), (int)sts);
        crm__scan.outstanding = false;
    }
}

zeb_status_t crm_response_dispatch(zeb_status_t status, void *, void *, uint32_t, uint32_t outstanding,
                                   ncf_ndb_t *p_ndb)
{
    crm__answers++;
    if (!zeb_sts_ok(status))
        ZEB_TRACE(crm__sbs, "link test answer %d from %s", (int)status,
                  crm_ndb_name(p_ndb));
    if (outstanding == 0 && crm__scan.outstanding) {
        crm__scan.outstanding = false;
        crm__scan.answered++;
    }
    return ZEB_STS_OK;
}

uint32_t crm_msg_answer_count(void)
{
    return crm__answers;
}

namespace {

bool crm__tx_links_ok(crm_tr_tx_block *trtb)
{
    switch (trtb->state) {
    case crm_rts_enqing:
        return trtb->fe_ndbptr != nullptr && !trtb->deferred_replay_reqd;
    case crm_rts_voting:
        if (trtb->replay_reqd || trtb->deferred_replay_reqd)
            return false;
        return !trtb->uncertain || crmtr_count_connected_enqs(trtb) >= trtb->nr_tx_enqs;
    case crm_rts_commit:
        return trtb->fe_ndbptr != nullptr && crmtr_count_connected_enqs(trtb) >= trtb->nr_tx_enqs;
    case crm_rts_abort:
        // In crash recovery without a lost back end the abort and forget
        // go to every back end, so an ENQ refused on its replay (no server
        // for its key) or whose BLE went with its key range holds nothing.
        return trtb->fe_ndbptr != nullptr &&
               (crmtr_count_connected_enqs(trtb) == trtb->nr_tx_enqs || !trtb->uncertain);
    default:
        return false;
    }
}

} // namespace

// A running count over the BLEs in creation order.  Outside voting an
// unshadowed ENQ counts once (its first connected BLE) and a shadowed pair
// once, through its later BLE, only when both are connected; while voting
// every connected or voted BLE of a shadowed pair adds its ENQs.
uint32_t crmtr_count_connected_enqs(crm_tr_tx_block *trtb)
{
    uint32_t count = 0;
    bool voting = trtb->state == crm_rts_voting;
    bool commit = trtb->state == crm_rts_commit;
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx)) {
        if (!crm__ble_connected(trtb, b))
            continue;
        bool r = crm__shadow_state(b->kr_state) || (trtb->uncertain && commit && b->kr_state == crm_krs_pri_lone);
        crm_be_list_entry *first = crmtr_find_ble_for_enq(trtb, b->first_enq_nr, nullptr);
        bool d = false;
        if (first != nullptr && first != b) {
            d = crm__ble_connected(trtb, first);
            if (commit && ((first->kr_state == crm_krs_pri_lone && b->kr_state == crm_krs_sec_act) ||
                           (first->kr_state == crm_krs_sec_act && b->kr_state == crm_krs_pri_lone)))
                count = 0;
        }
        if (r == d || (crm__shadow_state(b->kr_state) && voting))
            count += b->nr_enqs;
    }
    return count;
}

namespace {

bool crm__router_inquorate(ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr && (p_fdb->fdb_state & ncf_fdb_state_tr_qrt) == 0;
}

} // namespace

void crmtr_request_replay(crm_tr_tx_block *trtb)
{
    if (trtb->state != crm_rts_commit && trtb->state != crm_rts_abort && trtb->fe_ndbptr != nullptr &&
        !trtb->replay_reqd) {
        trtb->replay_reqd_count++;
        crm_msg_hdr_t m;
        std::memset(&m, 0, sizeof m);
        m.code = crm_fe_rep_req_from_tr;
        m.txdx = trtb->tb_txdx;
        m.uncertain = trtb->uncertain ? 1 : 0;
        (void)crm_send_query_to_node(trtb->fac_id, &m, (uint32_t)sizeof m, trtb->fe_ndbptr);
    }
    trtb->deferred_replay_reqd = ZEB_FALSE;
    trtb->replay_reqd = ZEB_TRUE;
}

namespace {
// The TRTB a back end's message names, when it is of the sender's facility.
crm_tr_tx_block *crm__trtb_of(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *hdr, const char *what)
{
    crm_tr_tx_block *trtb = nullptr;
    char t[64];
    if (!crmtr_find_trtb(hdr->txdx.tx_id, &trtb)) {
        ZEB_TRACE(crm__sbs, "%s for unknown TX %s ignored", what, crm_tid_text(hdr->txdx.tx_id, t, sizeof t));
        return nullptr;
    }
    if (trtb->fac_id != p_fdb) {
        crm_anomaly("%s for TX %s from another facility", what, crm_tid_text(hdr->txdx.tx_id, t, sizeof t));
        return nullptr;
    }
    return trtb;
}
} // namespace

void crmtr_rep_req_from_be(ncf_fdb_t *p_fdb, const crm_rep_req_msg_t *msg, ncf_ndb_t *p_ndb)
{
    crm_tr_tx_block *trtb = crm__trtb_of(p_fdb, &msg->hdr, "replay request");
    if (trtb == nullptr)
        return;
    crmtr_request_replay(trtb);
    crm_be_list_entry *ble = crmtr_find_ble(trtb, msg->data.kr_id, p_ndb);
    if (ble != nullptr && ble->be_state == zeb_tx_jnl_sending)
        ble->be_requested_replay = ZEB_TRUE;
}

void crmtr_dlk_chk_from_be(ncf_fdb_t *p_fdb, const crm_dlk_chk_msg_t *msg, ncf_ndb_t *)
{
    crm_tr_tx_block *trtb = crm__trtb_of(p_fdb, &msg->hdr, "deadlock check");
    if (trtb == nullptr)
        return;
    crm_dlk_chk_msg_t m = *msg;
    m.hdr.code = crm_be_dlk_chk_from_tr;
    crmtr_msg_to_bes(trtb, crm_be_dlk_chk_from_tr, &m, (uint32_t)sizeof m);
}

const crmtr_scan_state_t *crmtr_scan_state(void)
{
    return &crm__scan;
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_reset_scan(void)
{
    if (crm__scan.timer_id != 0)
        (void)tim_cancel_timer_id(crm__scan.timer_id);
    crm__scan = crmtr_scan_state_t{};
}
#endif
