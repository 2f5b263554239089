// The router's blocks and message flow driven in one process: a facility
// on which this node is the router, a front end (alpha) and three back ends
// (beta, gamma, delta); the destination look-up replaced by a table the
// test sets; every engine message the router sends caught.
#include "../crm_msg/crm_test_once.h"
#include "../ncf/ncf_fixture.h"

#include "crm/crm_int.h"
#include "../crm_msg/crm_sent.h"
#include "ncf/ncf.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ncf_test;

constexpr uint32_t kA = 0x01000011;  // partition key ranges
constexpr uint32_t kA2 = 0x01000012; // its shadow
constexpr uint32_t kB = 0x01000021;
constexpr uint32_t kB2 = 0x01000022;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// ---- what the router sends ----

using sent_t = crm_sent_t;
std::vector<sent_t> &g_sent = crm_sent();
std::vector<sent_t> sent(uint8_t code) { return crm_sent_of(code); }

// ---- the destination look-up ----

struct lookup_t {
    zeb_status_t sts = ZEB_STS_OK;
    ncf_ndb_t *pri = nullptr;
    uint32_t pri_krid = 0;
    ncf_ndb_t *shd = nullptr;
    uint32_t shd_krid = 0;
    uint32_t calls = 0;
};
lookup_t g_look;
zeb_status_t fake_gettxdst(ncf_fdb_t *, const void *, uint32_t, ncf_ndb_t **pri, uint32_t *pri_krid, ncf_ndb_t **shd,
                           uint32_t *shd_krid, const char *)
{
    g_look.calls++;
    *pri = g_look.pri;
    *pri_krid = g_look.pri_krid;
    *shd = g_look.shd;
    *shd_krid = g_look.shd_krid;
    return g_look.sts;
}
std::vector<ncf_ndb_t *> g_all_bes;
uint32_t fake_all_bes(ncf_fdb_t *, ncf_ndb_t **out, uint32_t max)
{
    uint32_t n = 0;
    for (ncf_ndb_t *p : g_all_bes)
        if (n < max)
            out[n++] = p;
    return n;
}

class CrmTr : public NcfTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *fe = nullptr, *be1 = nullptr, *be2 = nullptr, *be3 = nullptr, *self = nullptr;
    uint32_t anomalies0 = 0;
    static inline uint32_t next_tid = 1;

    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        crm_test_first_call(crm_test_types_be);
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        fdb = ncf_add_facility("TRFAC", "selfnode", NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_attr |= ncf_fdb_at_is_zeb;
        fdb->fdb_attr &= ~(uint32_t)(ncf_fdb_at_is_be | ncf_fdb_at_tr_call_out);
        fe = add_node_to(fdb, "alpha", NCF_ROLE_FE);
        be1 = add_node_to(fdb, "beta", NCF_ROLE_BE);
        be2 = add_node_to(fdb, "gamma", NCF_ROLE_BE);
        be3 = add_node_to(fdb, "delta", NCF_ROLE_BE);
        self = ncf_get_own_ndb();
        ASSERT_TRUE(fe && be1 && be2 && be3 && self);
        for (ncf_ndb_t *n : {fe, be1, be2, be3})
            n->ndb_vers = 40200000;
        crm_tb_init();
        crm_test_set_send_capture(crm_sent_capture);
        crmtr_test_set_gettxdst(fake_gettxdst);
        crmtr_test_set_all_bes(fake_all_bes);
        g_sent.clear();
        g_look = lookup_t{};
        g_look.pri = be1;
        g_look.pri_krid = kA;
        g_all_bes.clear();
        crm_g.noreplay_on_recovery = false;
        anomalies0 = crm_g.anomalies;
    }
    void TearDown() override
    {
        uint32_t ctx = 0;
        while (auto *t = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx))) {
            crmtr_delete_trtb(t);
            ctx = 0;
        }
        ctx = 0;
        while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx))) {
            crmbe_delete_betb(b);
            ctx = 0;
        }
        crmbe_lists_init();
        while (crm_qlink_t *l = crm_q_first(&crm_g.krbs))
            crmbe_delete_krb(CRM_Q_ENTRY(l, crm_kr_block, all_link));
        crm_test_set_send_capture(nullptr);
        crmtr_test_set_gettxdst(nullptr);
        crmtr_test_set_all_bes(nullptr);
        crm_g.noreplay_on_recovery = false;
        NcfTest::TearDown();
    }

    static crm_tx_dx_t txdx() { return crm_test_txdx(0x7A000000u, next_tid++); }

    // An ENQ of the front end: "PAYLOAD" as data and format text "F".
    struct enq_t {
        std::vector<uint8_t> m;
        const crm_enq_msg_t *msg() const { return reinterpret_cast<const crm_enq_msg_t *>(m.data()); }
        uint32_t len() const { return (uint32_t)m.size(); }
    };
    static enq_t enq(const crm_tx_dx_t &t, uint32_t nr, uint32_t first_kr_enq = kNone, uint32_t flags = 0,
                     uint8_t invocation = crm_original, uint8_t uncertain = 0)
    {
        static const char data[] = "PAYLOAD";
        enq_t e;
        e.m.assign(sizeof(crm_enq_msg_t) + 7 + 2, 0);
        auto *h = reinterpret_cast<crm_enq_msg_t *>(e.m.data());
        h->hdr.code = crm_tr_enq_from_fe;
        h->hdr.invocation = invocation;
        h->hdr.txdx = t;
        h->hdr.rsnsts = flags;
        h->hdr.uncertain = uncertain;
        h->data = {0xDEAD, first_kr_enq, nr, 7};
        std::memcpy(e.m.data() + sizeof(crm_enq_msg_t), data, 7);
        e.m[sizeof(crm_enq_msg_t) + 7] = 'F';
        return e;
    }
    void send(const enq_t &e, ncf_ndb_t *from = nullptr)
    {
        crmtr_enq_from_fe(fdb, e.msg(), e.len(), from != nullptr ? from : fe);
    }
    static crm_tr_tx_block *trtb(const crm_tx_dx_t &t)
    {
        crm_tr_tx_block *b = nullptr;
        return crmtr_find_trtb(t.tx_id, &b) ? b : nullptr;
    }
    static std::vector<crm_be_list_entry *> bles(crm_tr_tx_block *t)
    {
        std::vector<crm_be_list_entry *> v;
        uint32_t ctx = 0;
        while (auto *b = static_cast<crm_be_list_entry *>(rdm_find(t, crm_dt_be_list_entry, &ctx)))
            v.push_back(b);
        return v;
    }
    crm_tr_tx_block *make_trtb(uint32_t state = crm_rts_enqing)
    {
        crm_tr_tx_block *t = nullptr;
        crm_tx_dx_t d = txdx();
        EXPECT_EQ(crmtr_create_trtb(fdb, &t, &d), 1);
        t->fe_ndbptr = fe;
        t->state = state;
        return t;
    }
    static crm_be_list_entry *ble(crm_tr_tx_block *t, ncf_ndb_t *n, uint32_t krid, uint32_t first, uint32_t be_state,
                                  uint32_t kr_state = crm_krs_active)
    {
        crm_be_list_entry *b = crmtr_create_ble(t, n, krid, first);
        b->be_state = be_state;
        b->kr_state = kr_state;
        return b;
    }
    static crm_msg_hdr_t hdr(const crm_tx_dx_t &t, uint8_t code, int32_t status, uint32_t rsnsts = 0)
    {
        crm_msg_hdr_t h{};
        h.code = code;
        h.txdx = t;
        h.status = status;
        h.rsnsts = rsnsts;
        return h;
    }
    static std::vector<ncf_ndb_t *> to_of(uint8_t code)
    {
        std::vector<ncf_ndb_t *> v;
        for (const sent_t &s : sent(code))
            v.insert(v.end(), s.to.begin(), s.to.end());
        return v;
    }
};

using nodes_t = std::vector<ncf_ndb_t *>;

// ---- BLE look-ups ----

TEST_F(CrmTr, BleLookupsMatchByNodeKindAndFirstEnq)
{
    crm_tr_tx_block *t = make_trtb();
    crm_be_list_entry *a = crmtr_create_ble(t, be1, kA, 1);
    crm_be_list_entry *co = crmtr_create_ble(t, self, CRM_KRID_TR_CALLOUT, 5);
    crm_be_list_entry *bco = crmtr_create_ble(t, be2, 0x04000003, 2);
    crm_be_list_entry *lost = crmtr_create_ble(t, nullptr, 0x05000021, 3);
    crm_be_list_entry *a3 = crmtr_create_ble(t, be2, kA, 3);

    EXPECT_EQ(a->be_state, (uint32_t)zeb_tx_jnl_sending);
    EXPECT_EQ(a->kr_state, (uint32_t)crm_krs_active);
    EXPECT_EQ(co->first_enq_nr, 0u) << "the router's call-out starts at 0";
    EXPECT_EQ(crmtr_find_ble(t, kA, be1), a);
    EXPECT_EQ(crmtr_find_ble(t, kA, be3), nullptr) << "node must match";
    EXPECT_EQ(crmtr_find_ble(t, kA2, be1), nullptr) << "partitions match exactly";
    EXPECT_EQ(crmtr_find_ble(t, 0x03000077, self), co) << "any key range of kind 3";
    EXPECT_EQ(crmtr_find_ble(t, 0x04000009, be2), bco) << "any key range of kind 4";
    EXPECT_EQ(crmtr_find_ble_for_enq(t, 3, nullptr), lost) << "the first of that ENQ on any node";
    EXPECT_EQ(crmtr_find_ble_for_enq(t, 3, be2), a3);
    EXPECT_EQ(crmtr_find_ble_for_enq(t, 9, nullptr), nullptr);
    // Kind 5 is kind 1 with the same low bits, either way round.
    EXPECT_EQ(crmtr_find_unconnected_ble(t, 3, kB), lost);
    EXPECT_EQ(crmtr_find_unconnected_ble(t, 3, 0x05000021), lost);
    EXPECT_EQ(crmtr_find_unconnected_ble(t, 3, kB2), nullptr);
    EXPECT_EQ(crmtr_find_unconnected_ble(t, 2, kB), nullptr) << "first ENQ must match";
    EXPECT_EQ(crmtr_find_unconnected_ble(t, 3, kA), nullptr) << "connected BLEs are not taken";
}

// ---- ENQ from the front end ----

TEST_F(CrmTr, FirstEnqSetsTheRouterTimeoutOnce)
{
    struct row {
        uint32_t first_kr_enq;
        uint32_t timeout;
        bool timer;
    } rows[] = {{30, 30, true}, {0, 0, false}, {kNone, kNone, false}};
    for (const row &r : rows) {
        crm_tx_dx_t d = txdx();
        send(enq(d, 1, r.first_kr_enq));
        crm_tr_tx_block *t = trtb(d);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->timeout, r.timeout) << r.first_kr_enq;
        EXPECT_EQ(t->timeout_id != 0, r.timer) << r.first_kr_enq;
        EXPECT_EQ(t->fe_ndbptr, fe);
        // A second ENQ 1 keeps what the first set.
        uint32_t id = t->timeout_id;
        send(enq(d, 1, 45));
        EXPECT_EQ(t->timeout, r.timeout == kNone ? 45u : r.timeout) << "only while -1";
        if (r.timer) {
            EXPECT_EQ(t->timeout_id, id);
        }
        EXPECT_EQ(bles(t).size(), 1u) << "the same BLE takes the repeat";
        if (t->timeout_id != 0) {
            EXPECT_EQ(tim_cancel_timer_id(t->timeout_id), 1) << "the timer is queued";
        }
        t->timeout_id = 0;
    }
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_rq_starts, 6u);
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_rq_enqs, 6u);
}

TEST_F(CrmTr, EnqGoesToPrimaryAndSecondaryAsCode13)
{
    crm_tx_dx_t d = txdx();
    g_look.shd = be2;
    g_look.shd_krid = kA2;
    enq_t e = enq(d, 1, 30, CRM_SNDF_ACCEPT);
    send(e);
    auto out = sent(crm_be_enq_from_tr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to, nodes_t{be1});
    EXPECT_EQ(out[1].to, nodes_t{be2});
    for (size_t i = 0; i < 2; i++) {
        crm_enq_msg_t m = out[i].enq();
        EXPECT_EQ(m.data.kr_id, i == 0 ? kA : kA2);
        EXPECT_EQ(m.data.first_kr_enq, 1u);
        EXPECT_EQ(m.data.enq_nr, 1u);
        EXPECT_EQ(m.hdr.rsnsts, CRM_SNDF_ACCEPT);
        // Header, data and format unchanged but for code, kr_id, first_kr_enq.
        std::vector<uint8_t> want = e.m;
        want[0] = crm_be_enq_from_tr;
        std::memcpy(want.data() + offsetof(crm_enq_msg_t, data.kr_id), &m.data.kr_id, 4);
        std::memcpy(want.data() + offsetof(crm_enq_msg_t, data.first_kr_enq), &m.data.first_kr_enq, 4);
        EXPECT_EQ(out[i].bytes, want);
    }
    auto b = bles(trtb(d));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]->kr_state, (uint32_t)crm_krs_pri_act);
    EXPECT_EQ(b[1]->kr_state, (uint32_t)crm_krs_sec_act);
    EXPECT_TRUE(sent(crm_fe_abort_from_tr).empty());
}

TEST_F(CrmTr, LaterEnqOpensNewPrimaryAndSecondaryButNotAFreshSecondaryOfAnOldPrimary)
{
    // ENQ 2 to a new pair: both BLEs open with first ENQ 2.
    crm_tx_dx_t d = txdx();
    send(enq(d, 1));
    g_look = {ZEB_STS_OK, be2, kB, be3, kB2, 0};
    g_sent.clear();
    send(enq(d, 2));
    auto out = sent(crm_be_enq_from_tr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to, nodes_t{be2});
    EXPECT_EQ(out[1].to, nodes_t{be3});
    EXPECT_EQ(out[1].enq().data.first_kr_enq, 2u);
    EXPECT_EQ(bles(trtb(d)).size(), 3u);

    // ENQ 1 went to the primary alone (its shadow caught up); ENQ 2 names
    // the shadow: it missed ENQ 1, so no BLE and no ENQ for it.
    crm_tx_dx_t d2 = txdx();
    g_look = {ZEB_STS_KRCATCHUP, be1, kA, be2, kA2, 0};
    send(enq(d2, 1));
    g_look.sts = ZEB_STS_OK;
    g_sent.clear();
    send(enq(d2, 2));
    out = sent(crm_be_enq_from_tr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, nodes_t{be1});
    EXPECT_EQ(out[0].enq().data.first_kr_enq, 1u);
    auto b = bles(trtb(d2));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->kr_state, (uint32_t)crm_krs_pri_act) << "the primary learns it has a secondary";
    EXPECT_EQ(trtb(d2)->state, (uint32_t)crm_rts_enqing);
}

TEST_F(CrmTr, NoDestinationWithReturnToSenderAndExpendable)
{
    struct row {
        uint32_t flags;
        bool returned;
        bool aborted;
    } rows[] = {
        {CRM_SNDF_RETURN_TO_SENDER | CRM_SNDF_EXPENDABLE, true, false},
        {CRM_SNDF_RETURN_TO_SENDER, true, true},
        {CRM_SNDF_EXPENDABLE, false, false},
        {0, false, true},
    };
    for (const row &r : rows) {
        g_sent.clear();
        crm_tx_dx_t d = txdx();
        send(enq(d, 1));
        g_look = {ZEB_STS_NODSTFND, nullptr, 0, nullptr, 0, 0};
        g_sent.clear();
        enq_t e = enq(d, 2, kNone, r.flags);
        send(e);
        crm_tr_tx_block *t = trtb(d);
        auto back = sent(crm_fe_nodstfnd_from_tr);
        ASSERT_EQ(back.size(), r.returned ? 1u : 0u) << r.flags;
        if (r.returned) {
            std::vector<uint8_t> want = e.m;
            want[0] = crm_fe_nodstfnd_from_tr;
            EXPECT_EQ(back[0].bytes, want);
            EXPECT_EQ(back[0].to, nodes_t{fe});
        }
        EXPECT_EQ(t->state, r.aborted ? (uint32_t)crm_rts_abort : (uint32_t)crm_rts_enqing) << r.flags;
        EXPECT_EQ(t->nodstfnds_ignored, r.aborted ? 0u : 1u);
        auto ab = sent(crm_fe_abort_from_tr);
        ASSERT_EQ(ab.size(), r.aborted ? 1u : 0u);
        if (r.aborted) {
            EXPECT_EQ(ab[0].hdr().status, ZEB_STS_NODSTFND);
            EXPECT_EQ(to_of(crm_be_abort_from_tr), nodes_t{be1}) << "the back end that had ENQ 1";
        }
        EXPECT_TRUE(sent(crm_be_enq_from_tr).empty());
        g_look = {ZEB_STS_OK, be1, kA, nullptr, 0, 0};
    }
}

TEST_F(CrmTr, LookUpStatusesOtherThanNoDestination)
{
    // Key and format errors abort with their own status.
    for (zeb_status_t s : {ZEB_STS_INVTXBUFLEN, ZEB_STS_MSGFMTTOOSHORT, ZEB_STS_INCONSTMSGFMT,
                           ZEB_STS_BADKSDORDERING, ZEB_STS_UNRECOGMSGFMT}) {
        g_sent.clear();
        crm_tx_dx_t d = txdx();
        g_look.sts = s;
        send(enq(d, 1, kNone, CRM_SNDF_EXPENDABLE | CRM_SNDF_RETURN_TO_SENDER));
        EXPECT_EQ(trtb(d)->state, (uint32_t)crm_rts_abort);
        auto ab = sent(crm_fe_abort_from_tr);
        ASSERT_EQ(ab.size(), 1u);
        EXPECT_EQ(ab[0].hdr().status, s);
        EXPECT_TRUE(sent(crm_fe_nodstfnd_from_tr).empty()) << "only no-destination goes back";
    }
    // A take-over with a secondary waits for a replay; without one it routes.
    crm_tx_dx_t d = txdx();
    g_look = {ZEB_STS_KRTAKEOVR, be1, kA, be2, kA2, 0};
    g_sent.clear();
    send(enq(d, 1));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(trtb(d)->crp_in_prg);
    EXPECT_TRUE(trtb(d)->deferred_replay_reqd);
    EXPECT_EQ(trtb(d)->state, (uint32_t)crm_rts_enqing);
    d = txdx();
    g_look.shd = nullptr;
    send(enq(d, 1));
    EXPECT_EQ(to_of(crm_be_enq_from_tr), nodes_t{be1});
    // Recovery in progress: held for the replay, or aborted when replay on
    // recovery is off.
    for (bool noreplay : {false, true}) {
        crm_g.noreplay_on_recovery = noreplay;
        g_sent.clear();
        d = txdx();
        g_look = {ZEB_STS_KRRVYINPRG, be1, kA, nullptr, 0, 0};
        send(enq(d, 1));
        EXPECT_TRUE(trtb(d)->deferred_replay_reqd);
        EXPECT_TRUE(sent(crm_be_enq_from_tr).empty());
        EXPECT_EQ(trtb(d)->state, noreplay ? (uint32_t)crm_rts_abort : (uint32_t)crm_rts_enqing);
        auto ab = sent(crm_fe_abort_from_tr);
        ASSERT_EQ(ab.size(), noreplay ? 1u : 0u);
        if (noreplay) {
            EXPECT_EQ(ab[0].hdr().status, ZEB_STS_ABORT);
        }
    }
}

TEST_F(CrmTr, RouterCallOutServer)
{
    fdb->fdb_attr |= ncf_fdb_at_tr_call_out;
    // Wanted but not held here: the transaction is aborted.
    crm_tx_dx_t d = txdx();
    send(enq(d, 1));
    EXPECT_EQ(trtb(d)->state, (uint32_t)crm_rts_abort);
    auto ab = sent(crm_fe_abort_from_tr);
    ASSERT_EQ(ab.size(), 1u);
    EXPECT_EQ(ab[0].hdr().status, ZEB_STS_REQCALLUN);

    jnl_je_id_t pjr{0, 0};
    crmbe_lists_init();
    ASSERT_NE(crmbe_create_krb(CRM_KRID_TR_CALLOUT, fdb, &pjr, "TRCO"), nullptr);
    g_sent.clear();
    d = txdx();
    send(enq(d, 1));
    send(enq(d, 2));
    auto out = sent(crm_be_enq_from_tr);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].to, nodes_t{self});
    EXPECT_EQ(out[1].enq().data.kr_id, CRM_KRID_TR_CALLOUT);
    EXPECT_EQ(out[1].enq().data.first_kr_enq, 0u);
    EXPECT_EQ(out[3].to, nodes_t{self});
    EXPECT_EQ(bles(trtb(d)).size(), 2u) << "one call-out BLE for every ENQ";
    EXPECT_EQ(trtb(d)->state, (uint32_t)crm_rts_enqing);
}

TEST_F(CrmTr, ReplayedEnqs)
{
    // A committed TRTB that lost its FE hears the replay: commit again.
    crm_tr_tx_block *t = make_trtb(crm_rts_commit);
    t->fe_ndbptr = nullptr;
    crm_tx_dx_t d = t->tb_txdx;
    send(enq(d, 2, kNone, 0, crm_replay));
    EXPECT_EQ(to_of(crm_fe_commit_from_tr), nodes_t{fe});
    EXPECT_EQ(t->fe_notified, (uint32_t)crm_tfn_sent);
    EXPECT_EQ(t->replay_recv_count, 1u);
    EXPECT_TRUE(sent(crm_be_enq_from_tr).empty());

    // Kept after its forget for a replay: commit, then forgotten.
    g_sent.clear();
    t->replay_reqd = ZEB_TRUE;
    t->delete_trtb = ZEB_TRUE;
    ble(t, be1, kA, 1, zeb_tx_jnl_commit);
    send(enq(d, 1, kNone, 0, crm_replay));
    EXPECT_EQ(to_of(crm_fe_commit_from_tr), nodes_t{fe});
    EXPECT_EQ(to_of(crm_be_forget_from_tr), nodes_t{be1});
    EXPECT_EQ(trtb(d), nullptr);

    // A replayed ENQ to a secondary whose primary voted: the primary's vote follows.
    t = make_trtb(crm_rts_enqing);
    d = t->tb_txdx;
    crm_be_list_entry *p = ble(t, be1, kA, 1, zeb_tx_jnl_voted, crm_krs_pri_act);
    p->commit_seq_nr = 777;
    ble(t, be2, kA2, 1, zeb_tx_jnl_sending, crm_krs_sec_act);
    g_look = {ZEB_STS_OK, be1, kA, be2, kA2, 0};
    g_sent.clear();
    send(enq(d, 1, kNone, 0, crm_replay));
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[1].code(), crm_be_enq_from_tr);
    EXPECT_EQ(g_sent[2].code(), crm_be_pri_vote_from_tr);
    EXPECT_EQ(g_sent[2].to, nodes_t{be2});
    crm_vote_msg_t v;
    ASSERT_EQ(g_sent[2].bytes.size(), sizeof v);
    std::memcpy(&v, g_sent[2].bytes.data(), sizeof v);
    EXPECT_EQ(v.data.kr_id, kA2);
    EXPECT_EQ(v.data.first_kr_enq, 1u);
    EXPECT_EQ(v.data.commit_seq_nr, 777u);
    EXPECT_EQ(std::memcmp(v.hdr.txdx.tx_id, d.tx_id, sizeof d.tx_id), 0);

    // A replayed ENQ with no server on an uncertain TRTB waits for a replay
    // unless its first BLE already voted as the only copy.
    for (uint32_t krs : {(uint32_t)crm_krs_active, (uint32_t)crm_krs_pri_act}) {
        t = make_trtb();
        t->uncertain = ZEB_TRUE;
        ble(t, nullptr, kA, 1, zeb_tx_jnl_voted, krs);
        g_look = {ZEB_STS_NODSTFND, nullptr, 0, nullptr, 0, 0};
        g_sent.clear();
        send(enq(t->tb_txdx, 1, kNone, 0, crm_replay));
        EXPECT_TRUE(t->crp_in_prg);
        EXPECT_EQ((bool)t->deferred_replay_reqd, krs == crm_krs_pri_act);
        EXPECT_EQ(t->state, (uint32_t)crm_rts_enqing);
        EXPECT_TRUE(g_sent.empty());
    }
}

// ---- replies ----

TEST_F(CrmTr, ReplyGoesToTheFrontEndAsCode0)
{
    crm_tr_tx_block *t = make_trtb();
    for (uint32_t vers : {40200000u, 40100000u}) {
        g_sent.clear();
        be1->ndb_vers = vers;
        enq_t r = enq(t->tb_txdx, 1, 1);
        std::vector<uint8_t> m = r.m;
        m[0] = crm_tr_enq_from_be;
        m[1] = 1; // the compressed flag
        crmtr_enq_from_be(fdb, reinterpret_cast<const crm_enq_msg_t *>(m.data()), (uint32_t)m.size(), be1);
        auto out = sent(crm_fe_enq_from_tr);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].to, nodes_t{fe});
        std::vector<uint8_t> want = m;
        want[0] = crm_fe_enq_from_tr;
        want[1] = vers >= 40200000u ? 1 : 0;
        EXPECT_EQ(out[0].bytes, want) << vers;
    }
    EXPECT_EQ(t->reply_count, 2u);
    // Unknown transaction: dropped.
    g_sent.clear();
    enq_t r = enq(txdx(), 1);
    crmtr_enq_from_be(fdb, r.msg(), r.len(), be1);
    EXPECT_TRUE(g_sent.empty());
}

// ---- sending to the back ends ----

TEST_F(CrmTr, MessagesToBackEndsByCodeAndBleState)
{
    crm_tr_tx_block *t = make_trtb(crm_rts_voting);
    // ENQ 1: a lone primary on beta and a pri/sec pair on gamma/delta.
    ble(t, be1, kA, 1, zeb_tx_jnl_voted, crm_krs_pri_lone);
    ble(t, be2, kA, 1, zeb_tx_jnl_voted, crm_krs_pri_act);
    ble(t, be3, kA2, 1, zeb_tx_jnl_voted, crm_krs_sec_act);
    // ENQ 2: a second key range on beta, and ENQ 3 on delta still sending.
    ble(t, be1, kB, 2, zeb_tx_jnl_voted);
    ble(t, be3, kB2, 3, zeb_tx_jnl_sending);
    ble(t, be2, kB, 4, zeb_tx_jnl_abort);  // voted abort: not asked again
    ble(t, nullptr, kB2, 5, zeb_tx_jnl_voted); // lost its back end
    t->rsnsts = 0x40;
    t->status = 1234;
    t->uncertain = ZEB_TRUE;

    struct row {
        uint8_t code;
        nodes_t to;
    } rows[] = {
        {crm_be_commit_from_tr, {be1, be3}},    // the pair of ENQ 1 is committed by its lone primary
        {crm_be_abort_from_tr, {be1, be2, be3}}, // each node once
        {crm_be_vreq_from_tr, {be3}},           // only the one still sending
        {crm_be_forget_from_tr, {be1, be2, be3}},
    };
    for (const row &r : rows) {
        g_sent.clear();
        crmtr_msg_to_bes(t, r.code, nullptr, 0);
        ASSERT_EQ(g_sent.size(), 1u) << (int)r.code;
        EXPECT_EQ(g_sent[0].to, r.to) << (int)r.code;
        EXPECT_EQ(g_sent[0].bytes.size(), crm_msg_table[r.code].size);
        crm_msg_hdr_t h = g_sent[0].hdr();
        EXPECT_EQ(h.code, r.code);
        EXPECT_EQ(h.rsnsts, 0x40u);
        EXPECT_EQ(h.status, 1234);
        EXPECT_EQ(h.uncertain, 1);
        EXPECT_EQ(std::memcmp(h.txdx.tx_id, t->tb_txdx.tx_id, sizeof h.txdx.tx_id), 0);
    }

    // A vote request in a nested transaction skips the FE's own participant;
    // with its XID the message carries gtrid and bqual.
    crm_tr_tx_block *n = make_trtb();
    ble(n, fe, CRM_KRID_FE_PARTICIPANT, 1, zeb_tx_jnl_sending);
    ble(n, be2, kA, 1, zeb_tx_jnl_sending);
    n->xid_data_ptr = n->vreq.xid_data;
    n->vreq.msg.data = {2, 7, 3, 2};
    std::memcpy(n->vreq.xid_data, "abcde", 5);
    g_sent.clear();
    crmtr_msg_to_bes(n, crm_be_vreq_from_tr, &n->vreq, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].to, nodes_t{be2});
    EXPECT_EQ(g_sent[0].bytes.size(), sizeof(crm_vreq_msg_t) + 5);

    // In crash recovery the vote request goes to every back end of the
    // facility, and to this node when it holds the router's call-out alone.
    g_all_bes = {be1, be2};
    n->crp_in_prg = ZEB_TRUE;
    fdb->fdb_attr |= ncf_fdb_at_tr_call_out;
    g_sent.clear();
    crmtr_msg_to_bes(n, crm_be_vreq_from_tr, &n->vreq, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].to, (nodes_t{be1, be2, self}));
    fdb->fdb_attr |= ncf_fdb_at_is_be;
    g_sent.clear();
    crmtr_msg_to_bes(n, crm_be_vreq_from_tr, &n->vreq, 0);
    EXPECT_EQ(g_sent[0].to, (nodes_t{be1, be2}));
}

TEST_F(CrmTr, ForgetOrAbortWithNoBleReachesThisNodeOnlyWhenItHoldsTheTransaction)
{
    struct row {
        bool is_be;
        bool betb;
        bool to_self;
    } rows[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    for (const row &r : rows) {
        if (r.is_be)
            fdb->fdb_attr |= ncf_fdb_at_is_be;
        else
            fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_is_be;
        crm_tr_tx_block *t = make_trtb();
        crm_be_tx_block *b = r.betb ? crmbe_create_betb(fdb, &t->tb_txdx) : nullptr;
        g_sent.clear();
        crmtr_abort_tx(t, ZEB_STS_ABORT, 1);
        EXPECT_EQ(to_of(crm_be_abort_from_tr), r.to_self ? nodes_t{self} : nodes_t{}) << r.is_be << r.betb;
        crm_tx_dx_t d = t->tb_txdx;
        crmtr_forget_tx(t);
        EXPECT_EQ(to_of(crm_be_forget_from_tr), r.to_self ? nodes_t{self} : nodes_t{}) << r.is_be << r.betb;
        EXPECT_EQ(trtb(d), nullptr);
        if (b != nullptr)
            crmbe_delete_betb(b);
        // A vote request is never sent to this node for want of BLEs.
        crm_tr_tx_block *v = make_trtb();
        g_sent.clear();
        crmtr_msg_to_bes(v, crm_be_vreq_from_tr, nullptr, 0);
        crmtr_msg_to_bes(v, crm_be_commit_from_tr, nullptr, 0);
        EXPECT_TRUE(g_sent.empty());
    }
}

// ---- aborts ----

TEST_F(CrmTr, AbortFromFrontEnd)
{
    // Voting: the back ends decide; the TRTB stays voting with its own words.
    crm_tr_tx_block *t = make_trtb(crm_rts_voting);
    ble(t, be1, kA, 1, zeb_tx_jnl_voted);
    t->rsnsts = 1;
    t->status = 2;
    crm_msg_hdr_t m = hdr(t->tb_txdx, crm_tr_abort_from_fe, ZEB_STS_REQABOTX, 0x100);
    crmtr_abort_from_fe(fdb, &m, fe);
    auto ab = sent(crm_be_abort_from_tr);
    ASSERT_EQ(ab.size(), 1u);
    EXPECT_EQ(ab[0].to, nodes_t{be1});
    EXPECT_EQ(ab[0].hdr().status, ZEB_STS_REQABOTX);
    EXPECT_EQ(ab[0].hdr().rsnsts, 0x100u);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_voting);
    EXPECT_EQ(t->rsnsts, 1u);
    EXPECT_EQ(t->status, 2);
    EXPECT_TRUE(sent(crm_fe_abort_from_tr).empty());

    // Enqing: aborted at once, the FE not told.
    g_sent.clear();
    t = make_trtb();
    ble(t, be2, kA, 1, zeb_tx_jnl_sending);
    t->rsnsts = 1;
    m = hdr(t->tb_txdx, crm_tr_abort_from_fe, ZEB_STS_REQABOTX, 0x100);
    uint32_t rejects = fdb->fdb_cn_crmrt_tx_rejects;
    crmtr_abort_from_fe(fdb, &m, fe);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_abort);
    EXPECT_EQ(t->status, ZEB_STS_REQABOTX);
    EXPECT_EQ(t->rsnsts, 0x101u);
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_rejects, rejects + 1);
    EXPECT_EQ(to_of(crm_be_abort_from_tr), nodes_t{be2});
    EXPECT_TRUE(sent(crm_fe_abort_from_tr).empty());

    // Ignored: committed, aborting, unknown, and on an uncertain TRTB the
    // front end's own doubts.
    g_sent.clear();
    for (uint32_t st : {(uint32_t)crm_rts_commit, (uint32_t)crm_rts_abort}) {
        t = make_trtb(st);
        ble(t, be1, kA, 1, zeb_tx_jnl_voted);
        m = hdr(t->tb_txdx, crm_tr_abort_from_fe, ZEB_STS_REQABOTX);
        crmtr_abort_from_fe(fdb, &m, fe);
        EXPECT_EQ(t->state, st);
    }
    m = hdr(txdx(), crm_tr_abort_from_fe, ZEB_STS_REQABOTX);
    crmtr_abort_from_fe(fdb, &m, fe);
    for (zeb_status_t s : {ZEB_STS_REPLYDIFF, ZEB_STS_TXTIMOUT, ZEB_STS_FELINLOS}) {
        t = make_trtb();
        t->uncertain = ZEB_TRUE;
        m = hdr(t->tb_txdx, crm_tr_abort_from_fe, s);
        crmtr_abort_from_fe(fdb, &m, fe);
        EXPECT_EQ(t->state, (uint32_t)crm_rts_enqing) << s;
    }
    EXPECT_TRUE(g_sent.empty());
    t = make_trtb();
    t->uncertain = ZEB_TRUE;
    m = hdr(t->tb_txdx, crm_tr_abort_from_fe, ZEB_STS_REQABOTX);
    crmtr_abort_from_fe(fdb, &m, fe);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_abort) << "a client's reject still counts";
}

TEST_F(CrmTr, AbortOfACommittedTransactionIsDropped)
{
    crm_tr_tx_block *t = make_trtb(crm_rts_commit);
    ble(t, be1, kA, 1, zeb_tx_jnl_commit);
    t->status = 0;
    uint32_t rejects = fdb->fdb_cn_crmrt_tx_rejects;
    crmtr_abort_tx(t, ZEB_STS_NODSTFND, 0);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_commit);
    EXPECT_EQ(t->status, 0);
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_rejects, rejects);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(crm_g.anomalies, anomalies0 + 1);
}

TEST_F(CrmTr, SetTransactionAbortFromBackEnd)
{
    // Voting: aborted, both sides told.
    crm_tr_tx_block *t = make_trtb(crm_rts_voting);
    ble(t, be1, kA, 1, zeb_tx_jnl_voted);
    crm_msg_hdr_t m = hdr(t->tb_txdx, crm_tr_settx_abort_from_be, ZEB_STS_SRVABOTX, 0x20);
    crmtr_settx_abort_from_be(fdb, &m, be1);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_abort);
    EXPECT_EQ(t->rsnsts, 0x20u);
    EXPECT_EQ(to_of(crm_fe_abort_from_tr), nodes_t{fe});
    EXPECT_EQ(to_of(crm_be_abort_from_tr), nodes_t{be1});

    // Still taking ENQs: counted and dropped, nothing changes.
    g_sent.clear();
    t = make_trtb();
    m = hdr(t->tb_txdx, crm_tr_settx_abort_from_be, ZEB_STS_SRVABOTX);
    crmtr_settx_abort_from_be(fdb, &m, be1);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_enqing);
    EXPECT_EQ(crm_g.anomalies, anomalies0 + 1);
    EXPECT_TRUE(g_sent.empty());

    // Unknown, committed: operator-log entries with the transaction id.
    crm_tx_dx_t u = txdx();
    m = hdr(u, crm_tr_settx_abort_from_be, ZEB_STS_SRVABOTX);
    crmtr_settx_abort_from_be(fdb, &m, be1);
    t = make_trtb(crm_rts_commit);
    m = hdr(t->tb_txdx, crm_tr_settx_abort_from_be, ZEB_STS_SRVABOTX);
    crmtr_settx_abort_from_be(fdb, &m, be1);
    EXPECT_EQ(t->state, (uint32_t)crm_rts_commit);
    EXPECT_TRUE(g_sent.empty());
    std::string log = read_log();
    char tid[64];
    EXPECT_NE(log.find(std::string("outer could not abort a tx (") + crm_tid_text(u.tx_id, tid, sizeof tid)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("(id=") + crm_tid_text(t->tb_txdx.tx_id, tid, sizeof tid) + ") in commit state"),
              std::string::npos)
        << log;
}

TEST_F(CrmTr, SetTransactionAbortLogLinesAreBounded)
{
    // A peer repeating code 22 for transactions that are gone: the first
    // few reach the operator log, the rest are only traced.
    for (int i = 0; i < 100; i++) {
        crm_msg_hdr_t m = hdr(txdx(), crm_tr_settx_abort_from_be, ZEB_STS_SRVABOTX);
        crmtr_settx_abort_from_be(fdb, &m, be1);
    }
    std::string log = read_log();
    size_t lines = 0;
    for (const char *tag : {"-SETABORTNFOUND,", "-SETABORTIGNORED,"})
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1))
            lines++;
    EXPECT_EQ(lines, 20u);
}

// ---- what a hostile or confused front end sends ----

TEST_F(CrmTr, HostileEnqNumbersAreBounded)
{
    crm_tx_dx_t d = txdx();
    // ENQ 0: no such number.
    send(enq(d, 0));
    EXPECT_EQ(trtb(d), nullptr);
    EXPECT_EQ(crm_g.anomalies, anomalies0 + 1);
    // A later ENQ of a transaction never started: dropped.
    send(enq(d, 5));
    EXPECT_EQ(trtb(d), nullptr);
    EXPECT_TRUE(g_sent.empty());

    // The same ENQ 1 a thousand times: one TRTB, one BLE.
    for (int i = 0; i < 1000; i++)
        send(enq(d, 1));
    crm_tr_tx_block *t = trtb(d);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bles(t).size(), 1u);

    // A huge number opens no BLE below it; going back below the BLE's
    // first ENQ is refused.
    g_look = {ZEB_STS_OK, be2, kB, nullptr, 0, 0};
    send(enq(d, 0xFFFFFFF0u));
    EXPECT_EQ(bles(t).size(), 2u);
    g_sent.clear();
    send(enq(d, 7));
    EXPECT_EQ(t->state, (uint32_t)crm_rts_abort);
    auto ab = sent(crm_fe_abort_from_tr);
    ASSERT_EQ(ab.size(), 1u);
    EXPECT_EQ(ab[0].hdr().status, ZEB_STS_NODSTFND);
    EXPECT_TRUE(sent(crm_be_enq_from_tr).empty());
    // Once aborted, more ENQs are dropped.
    g_sent.clear();
    send(enq(d, 8));
    EXPECT_TRUE(g_sent.empty());

    // A look-up that routes without naming a server aborts rather than
    // leaving the client waiting.
    crm_tx_dx_t d2 = txdx();
    g_look = {ZEB_STS_OK, nullptr, 0, nullptr, 0, 0};
    send(enq(d2, 1));
    EXPECT_EQ(trtb(d2)->state, (uint32_t)crm_rts_abort);
}

TEST_F(CrmTr, RandomPeerTrafficStaysBoundedAndCommitsNothing)
{
    // Front-end ENQs, back-end replies, aborts and SET TRANSACTION aborts
    // in random order, numbers, flags and look-up outcomes, for a handful
    // of transactions whose states are also pushed around: nothing
    // crashes, no back end is told to commit, the front end hears commit
    // only of a committed transaction, and the connected BLEs stay within
    // one per node and key range.
    std::vector<crm_tx_dx_t> txs;
    for (int i = 0; i < 6; i++)
        txs.push_back(txdx());
    ncf_ndb_t *nodes[] = {be1, be2, be3};
    const uint32_t krids[] = {kA, kA2, kB, 0x05000011};
    const zeb_status_t stss[] = {ZEB_STS_OK, ZEB_STS_OK, ZEB_STS_KRCATCHUP, ZEB_STS_KRTAKEOVR, ZEB_STS_KRRVYINPRG,
                                 ZEB_STS_NODSTFND, ZEB_STS_INVTXBUFLEN, ZEB_STS_ABORT};
    const uint32_t nrs[] = {0, 1, 1, 2, 3, 7, 0x7FFFFFFF, 0xFFFFFFFF};
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    fdb->fdb_attr |= ncf_fdb_at_is_be;
    for (int step = 0; step < 20000; step++) {
        g_sent.clear();
        const crm_tx_dx_t &d = txs[rnd((uint32_t)txs.size())];
        g_look = {stss[rnd(8)], rnd(5) == 0 ? nullptr : nodes[rnd(3)], krids[rnd(4)],
                  rnd(2) ? nodes[rnd(3)] : nullptr, krids[rnd(4)], 0};
        uint32_t what = rnd(10);
        if (what < 6) {
            enq_t e = enq(d, nrs[rnd(8)], rnd(3) == 0 ? 5 : kNone, rnd(16), (uint8_t)rnd(3), (uint8_t)rnd(2));
            send(e, rnd(4) == 0 ? be2 : fe);
        } else if (what == 6) {
            enq_t e = enq(d, nrs[rnd(8)]);
            e.m[0] = crm_tr_enq_from_be;
            crmtr_enq_from_be(fdb, e.msg(), e.len(), nodes[rnd(3)]);
        } else if (what == 7) {
            crm_msg_hdr_t m = hdr(d, crm_tr_abort_from_fe, rnd(2) ? ZEB_STS_TXTIMOUT : ZEB_STS_REQABOTX, rnd(256));
            crmtr_abort_from_fe(fdb, &m, fe);
        } else if (what == 8) {
            crm_msg_hdr_t m = hdr(d, crm_tr_settx_abort_from_be, ZEB_STS_SRVABOTX, rnd(256));
            crmtr_settx_abort_from_be(fdb, &m, nodes[rnd(3)]);
        } else if (crm_tr_tx_block *t = trtb(d)) {
            // What the vote module and the scan would do meanwhile.
            t->state = rnd(4);
            t->replay_reqd = rnd(4) == 0;
            t->deferred_replay_reqd = rnd(4) == 0;
            t->delete_trtb = rnd(8) == 0;
            uint32_t ctx = 0;
            while (auto *b = static_cast<crm_be_list_entry *>(rdm_find(t, crm_dt_be_list_entry, &ctx))) {
                b->be_state = rnd(3);
                if (rnd(8) == 0)
                    b->be_ndbptr = nullptr;
            }
        }
        EXPECT_TRUE(sent(crm_be_commit_from_tr).empty()) << step;
        crm_tr_tx_block *t = trtb(d);
        if (!sent(crm_fe_commit_from_tr).empty()) {
            // The commit goes out just before a kept block is forgotten.
            EXPECT_TRUE(t == nullptr || t->state == crm_rts_commit) << step;
        }
        if (t != nullptr) {
            // A BLE whose link went may be followed by a new one for the
            // same node; the connected ones are one per node and key range.
            size_t connected = 0;
            for (crm_be_list_entry *b : bles(t))
                connected += b->be_ndbptr != nullptr;
            ASSERT_LE(connected, 3u * 4u) << step;
        }
        if (testing::Test::HasFailure())
            break;
    }
}

TEST_F(CrmTr, DeletedNodeLeavesNoPointer)
{
    crm_tr_tx_block *t = make_trtb();
    crm_be_list_entry *b = ble(t, be1, kA, 1, zeb_tx_jnl_sending);
    crm_be_list_entry *c = ble(t, be2, kA2, 1, zeb_tx_jnl_sending);
    crm_tr_tx_block *o = make_trtb();
    o->fe_ndbptr = be3;
    crm_hdl_deleted_ndb(fe);
    crm_hdl_deleted_ndb(be1);
    crm_hdl_deleted_ndb(nullptr);
    EXPECT_EQ(t->fe_ndbptr, nullptr);
    EXPECT_EQ(b->be_ndbptr, nullptr);
    EXPECT_EQ(c->be_ndbptr, be2);
    EXPECT_EQ(o->fe_ndbptr, be3);
    // The FE gone: the outcome has nowhere to go and nothing is sent.
    crmtr_msg_to_fe(t, crm_fe_commit_from_tr);
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
    EXPECT_EQ(t->fe_notified, (uint32_t)crm_tfn_notsent);

    // The node layer says so itself when a node block goes: a front end
    // that leaves its last facility.
    ncf_adr_t id = id_of("epsilon");
    ncf_ndb_t *eps = ncf_add_node_to_facility(fdb, "epsilon", &id, NCF_ROLE_FE);
    ASSERT_NE(eps, nullptr);
    crm_tr_tx_block *e = make_trtb();
    e->fe_ndbptr = eps;
    crm_be_list_entry *eb = ble(e, be2, kA2, 1, zeb_tx_jnl_sending);
    eb->be_ndbptr = eps;
    ASSERT_EQ(ncf_remove_node_from_facility(fdb, eps), ZEB_STS_OK);
    EXPECT_EQ(e->fe_ndbptr, nullptr);
    EXPECT_EQ(eb->be_ndbptr, nullptr);
    EXPECT_EQ(o->fe_ndbptr, be3);
}

} // namespace
