// The front end's start and messages in one process acting as the ACP: a
// node database with a front-end facility and a router node, the client's
// requests handed to the engine's callbacks as the application layer hands
// them, what goes to the router caught by the engine's send capture and
// what goes to the client by the application layer's capture.
#include "../crm_msg/crm_test_once.h"
#include "../ncf/ncf_fixture.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "crm/crm_int.h"
#include "crm/crm_msg.h"
#include "knl/knl.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/rdm_emgy.h"
#include "runtime/tim.h"

#include <string>
#include <vector>

namespace {

using namespace ncf_test;
using bytes = std::vector<uint8_t>;

struct to_tr_t {
    bytes msg;
    ncf_ndb_t *node;
};
std::vector<to_tr_t> g_tr;
struct to_app_t {
    uint32_t ipchdl;
    bytes msg;
};
std::vector<to_app_t> g_app;

void capture_tr(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *nodes)
{
    const auto *p = static_cast<const uint8_t *>(msg);
    g_tr.push_back({bytes(p, p + len), nodes != nullptr ? nodes[0] : nullptr});
}

void capture_app(uint32_t ipchdl, const void *msg, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(msg);
    g_app.push_back({ipchdl, bytes(p, p + len)});
}

template <typename T> T at(const bytes &b, size_t off = 0)
{
    T v{};
    EXPECT_LE(off + sizeof v, b.size());
    if (off + sizeof v <= b.size())
        std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

constexpr uint32_t kIpc = 4711;
constexpr uint32_t kChan = 0x00030005; // channel 5, its sequence 3

class CrmFe : public NcfTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *router = nullptr;
    uint32_t anomalies0 = 0;
    static inline uint32_t next_tid = 1;
    static inline uint32_t next_seq = 1;

    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        crm_test_first_call(0);
        // The time-out arrives as the engine's event 3, as crm_startup
        // registers it (a second registration of the same callback changes
        // nothing).
        evt_listen_ex(env_sbs_crm, CRM_EVTNUM_FE_TX_TIMEOUT, crmfe_cb_fe_tx_timeout, "env_sbs_crm FE_TX_TIMEOUT");
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        fdb = ncf_add_facility("FEFAC", "selfnode", NCF_ROLE_FE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        router = add_node_to(fdb, "alpha", NCF_ROLE_TR);
        ASSERT_NE(router, nullptr);
        set_current_router(true);
        g_tr.clear();
        g_app.clear();
        crm_test_set_send_capture(capture_tr);
        api_test_set_capture(capture_app);
        anomalies0 = crm_g.anomalies;
    }
    void TearDown() override
    {
        crm_test_set_send_capture(nullptr);
        api_test_set_capture(nullptr);
        uint32_t ctx = 0;
        while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx))) {
            crmfe_delete_fetb(f);
            ctx = 0;
        }
        NcfTest::TearDown();
    }

    void set_current_router(bool on)
    {
        ncf_fac_t *f = ncf_get_fac(router, fdb);
        ASSERT_NE(f, nullptr);
        if (on) {
            f->fac_tr |= ncf_rol_cur;
            f->fac_event_bits |= ncf_fev_fe_zeb_gain;
        } else {
            f->fac_tr &= ~(uint32_t)ncf_rol_cur;
        }
    }
    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }

    struct tx_t {
        zeb_tid_t tid;
        uint32_t seq;
    };
    static tx_t new_tx()
    {
        tx_t t{};
        uint32_t n = next_tid++;
        uint32_t w[7];
        for (uint32_t i = 0; i < 7; i++)
            w[i] = 0xfe000000u + n * 16 + i;
        std::memcpy(&t.tid, w, sizeof w);
        t.seq = next_seq++;
        return t;
    }
    api_req_hdr_t req_hdr(const tx_t &t) const
    {
        api_req_hdr_t h{};
        h.pid = 99;
        h.ipc_id = kIpc;
        h.chanword = kChan;
        h.tx_seq = t.seq;
        h.fac_id = fdb->fdb_id;
        return h;
    }

    // A START (88 bytes; the 228-byte form with an XID of xid_len bytes).
    bytes start_req(const tx_t &t, uint32_t timeout_ms, uint32_t xid_len = 0) const
    {
        api_start_req_t r{};
        r.hdr = req_hdr(t);
        r.tid = t.tid;
        r.timeout_ms = timeout_ms;
        std::snprintf(r.fe_user, sizeof r.fe_user, "carol");
        r.usrhdl = 0x5151;
        r.join_len = xid_len;
        if (xid_len != 0) {
            r.join.formatID = 77;
            r.join.gtrid_length = 3;
            r.join.bqual_length = 2;
            std::memcpy(r.join.data, "gtrbq", 5);
        }
        const auto *p = reinterpret_cast<const uint8_t *>(&r);
        return bytes(p, p + (xid_len != 0 ? sizeof r : API_START_REQ_LEN));
    }
    // A message request: header, format text and its NUL, data.
    bytes msg_req(const tx_t &t, uint32_t flags, const std::string &fmt, const std::string &data) const
    {
        api_txmsg_hdr_t h{};
        h.hdr = req_hdr(t);
        h.tid = t.tid;
        h.send_flags = flags;
        std::snprintf(h.fe_user, sizeof h.fe_user, "dave");
        h.usrhdl = 0x7777;
        bytes b(reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h) + sizeof h);
        b.insert(b.end(), fmt.begin(), fmt.end());
        b.push_back(0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    static void send(uint32_t evtcod, bytes b)
    {
        crmfe_cb_send_from_client(env_sbs_api, evtcod, b.data(), (uint32_t)b.size());
    }
    static crm_fe_tx_block *fetb_of(const tx_t &t)
    {
        crm_fe_tx_block *f = nullptr;
        uint32_t w[7];
        std::memcpy(w, &t.tid, sizeof w);
        return crmfe_find_fetb(w, &f) ? f : nullptr;
    }
    // A transaction started implicitly with one message sent.
    crm_fe_tx_block *msg1(const tx_t &t, uint32_t flags = 0, const std::string &data = "one")
    {
        send(API_EVT_REQ2ACP_MESSAGE_1, msg_req(t, flags, "%s", data));
        return fetb_of(t);
    }
    static uint32_t rqe_count(crm_fe_tx_block *f) { return crm_count_children(f, crm_dt_replay_q_entry); }
};

// ---- START and the time-out ----

TEST_F(CrmFe, StartKeepsTheTransactionAndSendsNothing)
{
    tx_t t = new_tx();
    send(API_EVT_REQ2ACP_START, start_req(t, 0xFFFFFFFFu, sizeof(zeb_xid_t)));
    crm_fe_tx_block *f = fetb_of(t);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ipchdl, kIpc);
    EXPECT_EQ(f->ch_id, kChan);
    EXPECT_EQ(f->rq_tx_seq_nr, t.seq);
    EXPECT_EQ(f->usrhdl, 0x5151u);
    EXPECT_EQ(f->fac_id, fdb);
    EXPECT_EQ(f->timeout, 0xFFFFFFFFu);
    EXPECT_EQ(f->tx_to_id, 0u);
    EXPECT_EQ(f->ftm_xid.formatID, 77);
    EXPECT_EQ(f->ftm_xid.gtrid_length, 3);
    EXPECT_EQ(std::string(f->ftm_xid.data, 5), "gtrbq");
    // The descriptor that travels names the user and the start time.
    EXPECT_STREQ(f->tb_txdx.fe_user, "carol");
    EXPECT_EQ(std::memcmp(&f->tb_txdx.tx_start_time, &f->tx_start_time, sizeof f->tx_start_time), 0);
    EXPECT_NE(f->tb_txdx.tx_start_time.l1 | f->tb_txdx.tx_start_time.l2, 0u);
    EXPECT_EQ(f->tr_ndbptr, nullptr);
    EXPECT_TRUE(g_tr.empty());
    EXPECT_TRUE(g_app.empty());

    // Its first message comes as MESSAGE_1_STARTED and carries the
    // time-out to the router (none here).
    send(API_EVT_REQ2ACP_MESSAGE_1_STARTED, msg_req(t, 0, "", "x"));
    ASSERT_EQ(g_tr.size(), 1u);
    EXPECT_EQ(g_tr[0].node, router);
    EXPECT_EQ(at<crm_enq_msg_t>(g_tr[0].msg).data.first_kr_enq, 0xFFFFFFFFu);
}

TEST_F(CrmFe, StartTimeOutIsRoundedUpToWholeSeconds)
{
    struct row {
        uint32_t ms, secs;
    };
    for (row r : {row{1500, 2}, row{1000, 1}, row{1, 1}, row{0xFFFFFFFEu, 4294968}}) {
        tx_t t = new_tx();
        const uint32_t timed = tim_timed_count();
        send(API_EVT_REQ2ACP_START, start_req(t, r.ms));
        crm_fe_tx_block *f = fetb_of(t);
        ASSERT_NE(f, nullptr) << r.ms;
        EXPECT_EQ(f->timeout, r.secs) << r.ms;
        EXPECT_NE(f->tx_to_id, 0u) << r.ms;
        EXPECT_EQ(tim_timed_count(), timed + 1) << r.ms;
        // The time-out goes to the router with the first message.
        send(API_EVT_REQ2ACP_MESSAGE_1_STARTED, msg_req(t, 0, "", "x"));
        ASSERT_FALSE(g_tr.empty());
        EXPECT_EQ(at<crm_enq_msg_t>(g_tr.back().msg).data.first_kr_enq, f->timeout);
        // Deleting the block cancels its timer.
        crmfe_delete_fetb(f);
        EXPECT_EQ(tim_timed_count(), timed) << r.ms;
    }
}

TEST_F(CrmFe, ZeroTimeOutExpiresAtTheNextDispatchAndRejects)
{
    tx_t t = new_tx();
    const uint32_t imm = tim_immediate_count();
    send(API_EVT_REQ2ACP_START, start_req(t, 0));
    crm_fe_tx_block *f = fetb_of(t);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->timeout, 0u);
    EXPECT_EQ(tim_immediate_count(), imm + 1);
    send(API_EVT_REQ2ACP_MESSAGE_1_STARTED, msg_req(t, 0, "", "x"));
    ASSERT_EQ(g_tr.size(), 1u);
    g_tr.clear();

    (void)tim_dispatch();
    dispatch();
    EXPECT_EQ(fetb_of(t), nullptr);
    // The client: rejected with the time-out status and 8 data bytes.
    ASSERT_EQ(g_app.size(), 1u);
    const bytes &m = g_app[0].msg;
    ASSERT_EQ(m.size(), 72u);
    auto h = at<api_acp2app_msg_t>(m);
    EXPECT_EQ(h.msgtype, (uint32_t)zeb_mt_rejected);
    EXPECT_EQ(h.msglen, 8u);
    EXPECT_EQ(at<int32_t>(m, 64), (int32_t)ZEB_STS_TXTIMOUT);
    // The router: an abort with the same status.
    ASSERT_EQ(g_tr.size(), 1u);
    auto a = at<crm_msg_hdr_t>(g_tr[0].msg);
    EXPECT_EQ(g_tr[0].msg.size(), sizeof(crm_msg_hdr_t));
    EXPECT_EQ(a.code, crm_tr_abort_from_fe);
    EXPECT_EQ(a.status, (int32_t)ZEB_STS_TXTIMOUT);
}

TEST_F(CrmFe, TimeOutWhileVotingOnlyTellsTheRouter)
{
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    f->state = crm_fts_voting;
    f->rsnsts = 0x42;
    g_tr.clear();
    f->tx_to_id = 99; // as if a timer ran
    crmfe_cb_fe_tx_timeout(env_sbs_crm, CRM_EVTNUM_FE_TX_TIMEOUT, f->tb_txdx.tx_id, sizeof f->tb_txdx.tx_id);
    EXPECT_EQ(fetb_of(t), f);
    EXPECT_EQ(f->tx_to_id, 0u);
    EXPECT_TRUE(g_app.empty());
    ASSERT_EQ(g_tr.size(), 1u);
    auto a = at<crm_msg_hdr_t>(g_tr[0].msg);
    EXPECT_EQ(a.code, crm_tr_abort_from_fe);
    EXPECT_EQ(a.status, (int32_t)ZEB_STS_TXTIMOUT);
    EXPECT_EQ(a.rsnsts, 0x42u);
    f->state = crm_fts_sending_enqs; // the counter of voting blocks was never raised
}

// ---- messages ----

TEST_F(CrmFe, Message1SendsTheEnqLaidOutForTheRouter)
{
    tx_t t = new_tx();
    const uint32_t enqs0 = fdb->fdb_cn_crmfe_tx_rq_enqs;
    crm_fe_tx_block *f = msg1(t, CRM_SNDF_EXPENDABLE | CRM_SNDF_RETURN_TO_SENDER, "payload");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tr_ndbptr, router);
    EXPECT_EQ(f->usrhdl, 0x7777u);
    EXPECT_STREQ(f->tb_txdx.fe_user, "dave");
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_rq_enqs, enqs0 + 1);
    EXPECT_EQ(f->enqs_from_rq, 1u);
    EXPECT_EQ(f->enqs_to_tr, 1u);
    ASSERT_EQ(g_tr.size(), 1u);
    EXPECT_EQ(g_tr[0].node, router);
    const bytes &m = g_tr[0].msg;
    // 84 fixed bytes, the data, then the format text and its NUL.
    ASSERT_EQ(m.size(), 84u + 7u + 3u);
    auto e = at<crm_enq_msg_t>(m);
    EXPECT_EQ(e.hdr.code, crm_tr_enq_from_fe);
    EXPECT_EQ(e.hdr.invocation, crm_original);
    EXPECT_EQ(std::memcmp(&e.hdr.txdx, &f->tb_txdx, sizeof e.hdr.txdx), 0);
    EXPECT_EQ(e.hdr.rsnsts, CRM_SNDF_EXPENDABLE | CRM_SNDF_RETURN_TO_SENDER);
    EXPECT_EQ(e.hdr.status, (int32_t)ZEB_STS_OK);
    EXPECT_EQ(e.data.enq_nr, 1u);
    EXPECT_EQ(e.data.buflen, 7u);
    EXPECT_EQ(e.data.first_kr_enq, 0xFFFFFFFFu);
    EXPECT_EQ(std::string(m.begin() + 84, m.end()), std::string("payload%s\0", 10));
    // What went out is the engine's own check's idea of an ENQ.
    EXPECT_EQ(crm_msg_check(m.data(), (uint32_t)m.size()), ZEB_STS_OK);
    // It is kept, whole, as replay-queue entry 1.
    crm_replay_q_entry *q = crm_rqe_nth(f, 1);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->msglen, m.size());
    EXPECT_EQ(std::memcmp(q->msg_ptr, m.data(), m.size()), 0);

    // Later messages: numbered on, the flags of each, kept in order.
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, CRM_SNDF_ACCEPT, "", ""));
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, 0, "fmt", "abc"));
    ASSERT_EQ(g_tr.size(), 3u);
    EXPECT_EQ(at<crm_enq_msg_t>(g_tr[1].msg).data.enq_nr, 2u);
    EXPECT_EQ(at<crm_enq_msg_t>(g_tr[1].msg).data.buflen, 0u);
    EXPECT_EQ(at<crm_enq_msg_t>(g_tr[1].msg).hdr.rsnsts, CRM_SNDF_ACCEPT);
    EXPECT_EQ(g_tr[1].msg.size(), 85u);
    EXPECT_EQ(at<crm_enq_msg_t>(g_tr[2].msg).data.enq_nr, 3u);
    EXPECT_EQ(rqe_count(f), 3u);
    EXPECT_EQ(f->enqs_to_tr, 3u);
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_rq_enqs, enqs0 + 3);
    EXPECT_TRUE(g_app.empty());
}

TEST_F(CrmFe, ReplayedTransactionMarksItsEnqs)
{
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    f->replay_count = 1;
    f->uncertain = ZEB_TRUE;
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, 0, "", "two"));
    ASSERT_EQ(g_tr.size(), 2u);
    auto e = at<crm_enq_msg_t>(g_tr[1].msg);
    EXPECT_EQ(e.hdr.invocation, crm_replay);
    EXPECT_EQ(e.hdr.uncertain, 1u);
}

TEST_F(CrmFe, Message1WithoutRouterIsKeptAndNotSent)
{
    set_current_router(false);
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tr_ndbptr, nullptr);
    EXPECT_EQ(f->enqs_from_rq, 1u);
    EXPECT_EQ(rqe_count(f), 1u);
    EXPECT_TRUE(g_tr.empty());
    EXPECT_TRUE(g_app.empty());
}

TEST_F(CrmFe, Message1WithoutRouterOnNoCurrouFacilityIsRejected)
{
    set_current_router(false);
    fdb->fdb_attr |= ncf_fdb_at_no_currou;
    tx_t t = new_tx();
    EXPECT_EQ(msg1(t), nullptr);
    ASSERT_EQ(g_app.size(), 1u);
    EXPECT_EQ(g_app[0].ipchdl, kIpc);
    auto h = at<api_acp2app_msg_t>(g_app[0].msg);
    EXPECT_EQ(h.msgtype, (uint32_t)zeb_mt_rejected);
    EXPECT_EQ(at<int32_t>(g_app[0].msg, 64), (int32_t)ZEB_STS_NOCURROU);
    // Nobody to tell on the router side: nothing goes out.
    EXPECT_TRUE(g_tr.empty());
    fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_no_currou;
}

TEST_F(CrmFe, AbortTellsTheRouterOfALostLinkForNoRouter)
{
    // With a router known, the abort for a missing router reads as a lost
    // link to it; other statuses go as they are.
    for (zeb_status_t sts : {(zeb_status_t)ZEB_STS_NOCURROU, (zeb_status_t)ZEB_STS_TXTIMOUT}) {
        tx_t t = new_tx();
        crm_fe_tx_block *f = msg1(t);
        ASSERT_NE(f, nullptr);
        g_tr.clear();
        g_app.clear();
        crmfe_abort_tx(f, sts, 1, 0);
        EXPECT_EQ(fetb_of(t), nullptr);
        EXPECT_TRUE(g_app.empty());
        ASSERT_EQ(g_tr.size(), 1u);
        EXPECT_EQ(at<crm_msg_hdr_t>(g_tr[0].msg).status,
                  zeb_sts_same(sts, ZEB_STS_NOCURROU) ? (int32_t)ZEB_STS_FELINLOS : (int32_t)sts);
    }
}

TEST_F(CrmFe, LowMemoryRejectsTheTransaction)
{
    env_set_process_role(env_role_acp);
    rdm_set_memory_state(rdm_mem_emergency);
    if (rdm_in_emergency_mode() == 0) {
        rdm_set_memory_state(rdm_mem_sufficient);
        GTEST_SKIP() << "no emergency mode in this process";
    }
    tx_t a = new_tx();
    crm_fe_tx_block *fa = msg1(a);
    tx_t b = new_tx();
    rdm_set_memory_state(rdm_mem_sufficient);
    fa = fetb_of(a);
    EXPECT_EQ(fa, nullptr);
    ASSERT_EQ(g_app.size(), 1u);
    EXPECT_EQ(at<int32_t>(g_app[0].msg, 64), (int32_t)ZEB_STS_FEREJECTLOWMEM);
    // The router was chosen and is told.
    ASSERT_EQ(g_tr.size(), 1u);
    EXPECT_EQ(at<crm_msg_hdr_t>(g_tr[0].msg).code, crm_tr_abort_from_fe);
    EXPECT_EQ(at<crm_msg_hdr_t>(g_tr[0].msg).status, (int32_t)ZEB_STS_FEREJECTLOWMEM);

    // MESSAGE_N of a running transaction is refused the same way.
    crm_fe_tx_block *fb = msg1(b);
    ASSERT_NE(fb, nullptr);
    g_app.clear();
    rdm_set_memory_state(rdm_mem_emergency);
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(b, 0, "", "two"));
    rdm_set_memory_state(rdm_mem_sufficient);
    EXPECT_EQ(fetb_of(b), nullptr);
    ASSERT_EQ(g_app.size(), 1u);
    EXPECT_EQ(at<int32_t>(g_app[0].msg, 64), (int32_t)ZEB_STS_FEREJECTLOWMEM);
}

TEST_F(CrmFe, MessageAfterAnIncompleteReplayIsKeptNotSent)
{
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, 0, "", "two"));
    ASSERT_EQ(g_tr.size(), 2u);
    // A replay to a new router has sent only ENQ 1 so far.
    f->enqs_to_tr = 1;
    g_tr.clear();
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, 0, "", "three"));
    EXPECT_TRUE(g_tr.empty());
    EXPECT_EQ(f->enqs_from_rq, 3u);
    EXPECT_EQ(f->enqs_to_tr, 1u);
    EXPECT_EQ(rqe_count(f), 3u);
}

TEST_F(CrmFe, MessagesForAGoneTransactionAreDropped)
{
    for (uint32_t ev : {(uint32_t)API_EVT_REQ2ACP_MESSAGE_1_STARTED, (uint32_t)API_EVT_REQ2ACP_MESSAGE_N}) {
        tx_t t = new_tx();
        send(ev, msg_req(t, 0, "", "x"));
        EXPECT_EQ(fetb_of(t), nullptr);
    }
    // An unknown facility: nothing happens at all.
    tx_t t = new_tx();
    bytes b = msg_req(t, 0, "", "x");
    uint32_t bad = fdb->fdb_id + 1000;
    std::memcpy(b.data() + offsetof(api_req_hdr_t, fac_id), &bad, 4);
    send(API_EVT_REQ2ACP_MESSAGE_1, b);
    EXPECT_EQ(fetb_of(t), nullptr);
    EXPECT_TRUE(g_tr.empty());
    EXPECT_TRUE(g_app.empty());
    EXPECT_EQ(anomalies(), 0u);
}

// A client message for a transaction that voting has begun, and a start
// under an identifier or sequence already in use: counted and dropped.
TEST_F(CrmFe, ClientMistakesAreCountedAndDropped)
{
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    f->state = crm_fts_voting;
    g_tr.clear();
    for (uint32_t ev : {(uint32_t)API_EVT_REQ2ACP_MESSAGE_1_STARTED, (uint32_t)API_EVT_REQ2ACP_MESSAGE_N})
        send(ev, msg_req(t, 0, "", "late"));
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_EQ(f->enqs_from_rq, 1u);
    EXPECT_EQ(rqe_count(f), 1u);
    EXPECT_TRUE(g_tr.empty());
    EXPECT_TRUE(g_app.empty());
    f->state = crm_fts_sending_enqs;

    // The same transaction id again, and a new id on the same sequence.
    send(API_EVT_REQ2ACP_MESSAGE_1, msg_req(t, 0, "", "again"));
    send(API_EVT_REQ2ACP_START, start_req(t, 0xFFFFFFFFu));
    tx_t u = new_tx();
    u.seq = t.seq;
    send(API_EVT_REQ2ACP_START, start_req(u, 0xFFFFFFFFu));
    EXPECT_EQ(anomalies(), 5u);
    EXPECT_EQ(fetb_of(t), f);
    EXPECT_EQ(fetb_of(u), nullptr);
    EXPECT_EQ(f->enqs_from_rq, 1u);
    EXPECT_TRUE(g_tr.empty());
}

// Requests the application layer's check refuses never reach the front end;
// the front end itself still reads nothing past the request's end.
TEST_F(CrmFe, MalformedRequestsAreRefusedByTheCheckAndSafeHere)
{
    tx_t t = new_tx();
    bytes no_nul = msg_req(t, 0, "", "x");
    no_nul.resize(sizeof(api_txmsg_hdr_t));
    no_nul.push_back('f'); // a format text whose NUL is not inside the request
    api_req_view_t v;
    EXPECT_NE(api_check_app_request_layout(API_EVT_REQ2ACP_MESSAGE_1, no_nul.data(), (uint32_t)no_nul.size(), &v),
              api_req_ok);
    send(API_EVT_REQ2ACP_MESSAGE_1, no_nul);
    EXPECT_EQ(fetb_of(t), nullptr);

    bytes big_xid = start_req(t, 0xFFFFFFFFu, sizeof(zeb_xid_t));
    uint32_t jl = sizeof(zeb_xid_t) + 1;
    std::memcpy(big_xid.data() + offsetof(api_start_req_t, join_len), &jl, 4);
    EXPECT_EQ(api_check_app_request_layout(API_EVT_REQ2ACP_START, big_xid.data(), (uint32_t)big_xid.size(), &v),
              api_req_bad_length);
    send(API_EVT_REQ2ACP_START, big_xid);
    // An XID in the short form of the request: no bytes beyond it are read.
    bytes short_xid = start_req(t, 0xFFFFFFFFu);
    jl = 20;
    std::memcpy(short_xid.data() + offsetof(api_start_req_t, join_len), &jl, 4);
    EXPECT_NE(api_check_app_request_layout(API_EVT_REQ2ACP_START, short_xid.data(), (uint32_t)short_xid.size(), &v),
              api_req_ok);
    send(API_EVT_REQ2ACP_START, short_xid);
    EXPECT_EQ(fetb_of(t), nullptr);
    EXPECT_EQ(anomalies(), 3u);
    EXPECT_TRUE(g_tr.empty());
    EXPECT_TRUE(g_app.empty());
}

// ---- messages to the client ----

TEST_F(CrmFe, OutcomesCarryStatusAndReasonInEightBytes)
{
    struct row {
        uint32_t type;
        zeb_status_t sts, shown;
    };
    const row rows[] = {
        {zeb_mt_accepted, ZEB_STS_OK, ZEB_STS_OK},
        {zeb_mt_rejected, ZEB_STS_TXTIMOUT, ZEB_STS_TXTIMOUT},
        {zeb_mt_rejected, CRM_STS_TIMOUTABORT, ZEB_STS_TXTIMOUT},
        {zeb_mt_prepared, ZEB_STS_OK, ZEB_STS_OK},
    };
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    f->rsnsts = 0xABCD;
    for (const row &r : rows) {
        g_app.clear();
        const char junk[20] = "ignored";
        crmfe_msg_to_requester(f, r.type, r.sts, junk, sizeof junk);
        ASSERT_EQ(g_app.size(), 1u);
        const bytes &m = g_app[0].msg;
        ASSERT_EQ(m.size(), 72u) << r.type;
        auto h = at<api_acp2app_msg_t>(m);
        EXPECT_EQ(h.chan, kChan & 0xFFFF);
        EXPECT_EQ(h.chan_seq, kChan >> 16);
        EXPECT_EQ(h.fac_id, fdb->fdb_id);
        EXPECT_EQ(h.msgtype, r.type);
        EXPECT_EQ(h.usrhdl, 0x7777u);
        EXPECT_EQ(h.msglen, 8u);
        EXPECT_EQ(std::memcmp(h.tid, f->tb_txdx.tx_id, sizeof h.tid), 0);
        EXPECT_EQ(h.evtnum, 0u);
        EXPECT_EQ(h.compressed, 0u);
        EXPECT_EQ(at<int32_t>(m, 64), (int32_t)r.shown) << r.type;
        EXPECT_EQ(at<uint32_t>(m, 68), 0xABCDu);
    }
    // A reply carries its data, and the flag word when given.
    g_app.clear();
    crmfe_msg_to_requesterEx(f, zeb_mt_reply, ZEB_STS_OK, "hello", 5, 1);
    crmfe_msg_to_requester(f, zeb_mt_reply, ZEB_STS_OK, nullptr, 0);
    ASSERT_EQ(g_app.size(), 2u);
    EXPECT_EQ(g_app[0].msg.size(), 69u);
    EXPECT_EQ(at<api_acp2app_msg_t>(g_app[0].msg).compressed, 1u);
    EXPECT_EQ(std::string(g_app[0].msg.begin() + 64, g_app[0].msg.end()), "hello");
    EXPECT_EQ(g_app[1].msg.size(), 64u);
    EXPECT_EQ(at<api_acp2app_msg_t>(g_app[1].msg).msglen, 0u);
}

TEST_F(CrmFe, GoneClientGetsAnOperatorLogEntryInstead)
{
    struct row {
        uint32_t type;
        const char *text;
    };
    const row rows[] = {
        {zeb_mt_reply, "reply_to_client to a client that has since exited"},
        {zeb_mt_accepted, "committed that was started by client that has since exited"},
        {zeb_mt_rejected, "aborted that was started by client that has since exited"},
    };
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t);
    ASSERT_NE(f, nullptr);
    crmfe_set_fetb_channel(f, 0, f->ch_id);
    char tid[64];
    crm_tid_text(f->tb_txdx.tx_id, tid, sizeof tid);
    for (const row &r : rows) {
        const size_t before = read_log().size();
        crmfe_msg_to_requester(f, r.type, ZEB_STS_OK, "x", 1);
        std::string added = read_log().substr(before);
        EXPECT_NE(added.find(r.text), std::string::npos) << added;
        EXPECT_NE(added.find(tid), std::string::npos) << added;
        EXPECT_NE(added.find("dave"), std::string::npos) << added;
    }
    EXPECT_TRUE(g_app.empty());
}

TEST_F(CrmFe, StatusWithoutTransaction)
{
    tx_t t = new_tx();
    api_req_hdr_t h = req_hdr(t);
    crmfe_msg_to_requesterNoTx(&h, zeb_mt_rejected, ZEB_STS_NOCURROU, 12);
    ASSERT_EQ(g_app.size(), 1u);
    EXPECT_EQ(g_app[0].ipchdl, kIpc);
    const bytes &m = g_app[0].msg;
    ASSERT_EQ(m.size(), 72u);
    auto a = at<api_acp2app_msg_t>(m);
    EXPECT_EQ(a.chan, kChan & 0xFFFF);
    EXPECT_EQ(a.fac_id, fdb->fdb_id);
    EXPECT_EQ(a.usrhdl, 0u);
    EXPECT_EQ(a.msglen, 8u);
    for (uint32_t w : a.tid)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(at<int32_t>(m, 64), (int32_t)ZEB_STS_NOCURROU);
    EXPECT_EQ(at<uint32_t>(m, 68), 12u);
    // No such facility: nothing.
    h.fac_id += 1000;
    crmfe_msg_to_requesterNoTx(&h, zeb_mt_rejected, ZEB_STS_NOCURROU, 12);
    EXPECT_EQ(g_app.size(), 1u);
}

// ---- returned messages ----

TEST_F(CrmFe, ReturnedMessageReachesTheClientOnce)
{
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t, CRM_SNDF_RETURN_TO_SENDER, "m1");
    ASSERT_NE(f, nullptr);
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, CRM_SNDF_RETURN_TO_SENDER, "", "m2"));
    send(API_EVT_REQ2ACP_MESSAGE_N, msg_req(t, CRM_SNDF_RETURN_TO_SENDER, "%d", "third"));
    ASSERT_EQ(g_tr.size(), 3u);
    // The router returns ENQ 3 as it got it, with code 20.
    bytes back = g_tr[2].msg;
    back[0] = crm_fe_nodstfnd_from_tr;
    const auto *m = reinterpret_cast<const crm_enq_msg_t *>(back.data());
    for (int i = 0; i < 2; i++)
        crmfe_nodstfnd_from_tr(fdb, m, (uint32_t)back.size(), router);
    ASSERT_EQ(g_app.size(), 1u);
    const bytes &c = g_app[0].msg;
    auto h = at<api_acp2app_msg_t>(c);
    EXPECT_EQ(h.msgtype, (uint32_t)zeb_mt_rettosend);
    EXPECT_EQ(h.msglen, 5u);
    EXPECT_EQ(std::string(c.begin() + 64, c.end()), "third");
    EXPECT_TRUE(crm_rqe_nth(f, 3)->nodstfnd_evented);
    EXPECT_FALSE(crm_rqe_nth(f, 2)->nodstfnd_evented);
    // The transaction goes on.
    EXPECT_EQ(fetb_of(t), f);
    EXPECT_EQ(anomalies(), 0u);
}

TEST_F(CrmFe, ReturnedMessageNeverSentIsCountedAndDropped)
{
    tx_t t = new_tx();
    crm_fe_tx_block *f = msg1(t, CRM_SNDF_RETURN_TO_SENDER);
    ASSERT_NE(f, nullptr);
    bytes back = g_tr[0].msg;
    back[0] = crm_fe_nodstfnd_from_tr;
    auto *m = reinterpret_cast<crm_enq_msg_t *>(back.data());
    for (uint32_t nr : {0u, 2u, 0xFFFFFFFFu}) {
        m->data.enq_nr = nr;
        crmfe_nodstfnd_from_tr(fdb, m, (uint32_t)back.size(), router);
    }
    EXPECT_EQ(anomalies(), 3u);
    EXPECT_TRUE(g_app.empty());
    // Of a transaction that is gone: ignored, not an anomaly (it may have
    // ended while the message travelled).
    m->data.enq_nr = 1;
    m->hdr.txdx.tx_id[0] ^= 1;
    crmfe_nodstfnd_from_tr(fdb, m, (uint32_t)back.size(), router);
    EXPECT_EQ(anomalies(), 3u);
    EXPECT_TRUE(g_app.empty());
}

// Through the engine's dispatcher, as a router's message arrives.
TEST_F(CrmFe, ReturnedMessageThroughTheDispatcher)
{
    tx_t t = new_tx();
    ASSERT_NE(msg1(t, CRM_SNDF_RETURN_TO_SENDER, "abc"), nullptr);
    bytes back = g_tr[0].msg;
    back[0] = crm_fe_nodstfnd_from_tr;
    qrm_rsp_id_t rsp{};
    EXPECT_EQ(crm_query_dispatch(&rsp, back.data(), (uint32_t)back.size(), router, fdb, crm_dt_enq_msg), ZEB_STS_OK);
    ASSERT_EQ(g_app.size(), 1u);
    EXPECT_EQ(at<api_acp2app_msg_t>(g_app[0].msg).msgtype, (uint32_t)zeb_mt_rettosend);
}

} // namespace

TEST_F(CrmFe, AClientThatGoesTakesItsSendingTransactionsWithIt)
{
    // Two sending transactions on the client's channel and one voting: the
    // channel's close aborts the sending ones (the router hears of it, the
    // client is gone), the voting one waits for its outcome without client.
    crm_fe_tx_block *a = msg1(new_tx());
    crm_fe_tx_block *v = msg1(new_tx());
    ASSERT_TRUE(a != nullptr && v != nullptr);
    v->state = crm_fts_voting;
    uint32_t tid_a[7];
    std::memcpy(tid_a, a->tb_txdx.tx_id, sizeof tid_a);
    g_tr.clear();
    g_app.clear();
    crmfe_rundown_requester(kIpc + 1, 0); // another process: nothing
    EXPECT_TRUE(g_tr.empty());
    api_close_req_t close{};
    close.hdr.ipc_id = kIpc;
    close.hdr.chanword = a->ch_id;
    const size_t log0 = read_log().size();
    crmfe_cb_requester_close(env_sbs_api, API_EVT_REQ2ACP_CLOSE, &close, sizeof close);
    std::string added = read_log().substr(log0);
    EXPECT_NE(added.find("Client exited (channel closed, IPC " + std::to_string(kIpc) +
                         ", user dave): 1 incomplete transactions aborted, 1 awaiting their result"),
              std::string::npos)
        << added;
    crm_fe_tx_block *found = nullptr;
    EXPECT_FALSE(crmfe_find_fetb(tid_a, &found));
    ASSERT_EQ(g_tr.size(), 1u);
    EXPECT_EQ(g_tr[0].msg[0], crm_tr_abort_from_fe);
    EXPECT_TRUE(g_app.empty());
    EXPECT_TRUE(crmfe_find_fetb(v->tb_txdx.tx_id, &found));
    EXPECT_EQ(v->ipchdl, 0u);
    // Its process dying later finds nothing more of it.
    int32_t ipc = (int32_t)kIpc;
    crmfe_cb_requester_lost(env_sbs_ipc, 3, &ipc, sizeof ipc);
    EXPECT_EQ(g_tr.size(), 1u);
    EXPECT_EQ(read_log().size() - log0, added.size()) << "a rundown that finds nothing says nothing";
}

static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// A process that goes with many transactions: each is aborted towards the
// router, the log gets one line for all of them.  Channels closed one
// after another, each with a transaction, write a few lines a minute.
TEST_F(CrmFe, AGoneClientIsOneLogLineHoweverManyTransactionsItHad)
{
    const int n = 50;
    for (int i = 0; i < n; i++)
        ASSERT_NE(msg1(new_tx()), nullptr);
    g_tr.clear();
    const size_t log0 = read_log().size();
    int32_t ipc = (int32_t)kIpc;
    crmfe_cb_requester_lost(env_sbs_ipc, 3, &ipc, sizeof ipc);
    EXPECT_EQ(g_tr.size(), (size_t)n);
    std::string added = read_log().substr(log0);
    EXPECT_EQ(count_of(added, "Client exited (process ended"), 1u) << added;
    EXPECT_NE(added.find(std::to_string(n) + " incomplete transactions aborted, 0 awaiting"), std::string::npos)
        << added;
    EXPECT_EQ(count_of(added, "Transaction ID"), 0u) << added;

    const size_t log1 = read_log().size();
    for (int i = 0; i < 40; i++) {
        crm_fe_tx_block *f = msg1(new_tx());
        ASSERT_NE(f, nullptr);
        api_close_req_t close{};
        close.hdr.ipc_id = kIpc;
        close.hdr.chanword = f->ch_id;
        crmfe_cb_requester_close(env_sbs_api, API_EVT_REQ2ACP_CLOSE, &close, sizeof close);
    }
    added = read_log().substr(log1);
    size_t lines = count_of(added, "Client exited (channel closed");
    EXPECT_GE(lines, 1u) << added;
    EXPECT_LE(lines, (size_t)KNL_LOG_THROTTLE_FIRST) << added;
}
