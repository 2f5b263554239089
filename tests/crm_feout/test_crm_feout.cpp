// The front end's outcome, replies and replay in one process acting as the
// ACP: client requests and router messages go straight to their handlers;
// the messages to the router are caught (crm_test_set_send_capture), and
// what goes to the client or through the front end's abort is watched
// (crmfe_test_set_client_capture).  The foreign-TM participant runs on the
// real back end with the node's journal on files.
#include "../crm_be/besched_fixture.h"
#include "../crm_msg/crm_sent.h"

#include "api/api_msg.h"
#include "runtime/utl.h"

#include <algorithm>

using namespace besched_test;

namespace {

using sent_t = crm_sent_t;
// Shares the list behind crm_sent(), which crm_sent_capture fills, so clearing g_sent between the
// steps of a test leaves only the messages sent after that point.
std::vector<sent_t> &g_sent = crm_sent();

// One call toward the client (or the front end's abort).
struct call_t {
    uint32_t call, msgtype;
    zeb_status_t sts;
    std::vector<uint8_t> data;
    uint32_t flags;
    bool had_fetb;
    // Copied during the call because the FETB is often deleted before the test can look; it stays
    // 0 when no FETB has that transaction id.
    uint32_t rsnsts; // the FETB's reason word at the call
};
std::vector<call_t> g_calls;

// Records a call instead of carrying it out. A test that drives an abort therefore sees the
// request with its status and flags, but the block stays until the test or TearDown removes it.
void client_capture(uint32_t call, const uint32_t tid[7], uint32_t msgtype, zeb_status_t sts, const void *data,
                    uint32_t len, uint32_t flags)
{
    call_t c{call, msgtype, sts, {}, flags, false, 0};
    if (data != nullptr)
        c.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    crm_fe_tx_block *f = nullptr;
    if (crmfe_find_fetb(tid, &f)) {
        c.had_fetb = true;
        c.rsnsts = f->rsnsts;
    }
    g_calls.push_back(c);
}

constexpr uint32_t kIpc = 77, kChan = 5, kFtmKr = 0x06000001;

class FeOut : public BeSched {
protected:
    uint32_t anomalies0 = 0;
    // Incremented before each use, so the FETBs of one test share a channel but are numbered 1, 2,
    // 3 and can still be told apart.
    uint32_t seq = 0;

    void SetUp() override
    {
        BeSched::SetUp();
        fdb->fdb_attr |= ncf_fdb_at_is_fe;
        // High enough for both version limits exercised below, a prepare and the compressed flag.
        // Tests that want an older router overwrite it after SetUp.
        router->ndb_vers = 50200438;
        g_sent.clear();
        g_calls.clear();
        crm_test_set_send_capture(crm_sent_capture);
        crmfe_test_set_client_capture(client_capture);
        // The counter is global to the process and keeps what earlier tests added, so anomalies()
        // reports only the growth since this point.
        anomalies0 = crm_g.anomalies;
    }
    void TearDown() override
    {
        crm_test_set_send_capture(nullptr);
        crmfe_test_set_client_capture(nullptr);
        // The front end's abort is another module's: whatever it left goes.
        uint32_t ctx = 0;
        // The search context goes back to zero after each delete, so the search starts over and
        // does not continue from a block that is gone. This runs before the base TearDown, which
        // takes down the environment under these blocks.
        while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx))) {
            crmfe_delete_fetb(f);
            ctx = 0;
        }
        BeSched::TearDown();
    }
    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }

    // A FETB that sent n ENQs (each kept) to the router.
    crm_fe_tx_block *fetb(uint32_t n = 0, uint32_t state = crm_fts_sending_enqs)
    {
        crm_tx_dx_t d = txdx();
        char user[16] = "client";
        crm_fe_tx_block *f = crmfe_create_fetb(fdb, kIpc, kChan, ++seq, user, &d.tx_start_time, d.tx_id);
        f->tb_txdx = d;
        f->tr_ndbptr = router;
        for (uint32_t i = 1; i <= n; i++) {
            std::vector<uint8_t> m = enq(d, kPart7, i, i, 0, 6);
            // The message code is the first byte of the header, so this turns the back end's kind
            // of ENQ into the one a front end sends.
            m[0] = crm_tr_enq_from_fe;
            // The vector ends with each pass of the loop, while a kept message must last as long
            // as the replay queue entry. It has to come from the crm__sbs pool, to which a
            // message's memory is returned.
            void *copy = RDM_MALLOC(crm__sbs, m.size());
            std::memcpy(copy, m.data(), m.size());
            crm_rqe_add(f, copy, (uint32_t)m.size());
        }
        f->enqs_from_rq = f->enqs_to_tr = n;
        f->state = state;
        return f;
    }
    // f may already be freed here, so it is only compared as an address and never read. The caller
    // must copy f->tb_txdx before the step that can end the transaction; reading it from f
    // afterwards would touch freed memory.
    static bool alive(const crm_fe_tx_block *f, const crm_tx_dx_t &d)
    {
        crm_fe_tx_block *g = nullptr;
        return crmfe_find_fetb(d.tx_id, &g) && g == f;
    }
    // Names the transaction the way its client does, by channel and sequence number, both read
    // from the block. It must be called while the block still exists.
    static api_req_hdr_t req_hdr(const crm_fe_tx_block *f)
    {
        return api_req_hdr_t{1234, f->ipchdl, f->ch_id, f->rq_tx_seq_nr, 1};
    }
    // xid_len stays 0, so the block is found without an XID;
    // RequestByXidMovesTheTransactionToItsChannel covers the other way.
    static void accept(const crm_fe_tx_block *f)
    {
        api_accept_req_t a{};
        a.hdr = req_hdr(f);
        std::memcpy(&a.tid, f->tb_txdx.tx_id, sizeof a.tid);
        crmfe_cb_accept_from_client(14, API_EVT_REQ2ACP_ACCEPT, &a, sizeof a);
    }
    // Lays the request out as one buffer, the fixed part followed directly by the dtx bytes. For
    // "dtx-info" data_len is 8 and the buffer is sizeof(api_prepare_req_t) + 8 bytes long.
    static std::vector<uint8_t> prepare_req(const crm_fe_tx_block *f, const zeb_xid_t *xid, int32_t reason = 0,
                                            const std::string &dtx = "")
    {
        std::vector<uint8_t> b(sizeof(api_prepare_req_t) + dtx.size());
        api_prepare_req_t p{};
        p.hdr = req_hdr(f);
        p.reason = reason;
        // A format id of -1 is the null XID, so a prepare without one is not taken for an XID that
        // happens to be all zeros.
        p.xid.formatID = -1;
        if (xid != nullptr)
            p.xid = *xid;
        p.data_len = (uint32_t)dtx.size();
        std::memcpy(b.data(), &p, sizeof p);
        std::memcpy(b.data() + sizeof p, dtx.data(), dtx.size());
        return b;
    }
    static void prepare(const std::vector<uint8_t> &b)
    {
        crmfe_cb_prepare_from_client(14, API_EVT_REQ2ACP_PREPARE, const_cast<uint8_t *>(b.data()),
                                     (uint32_t)b.size());
    }
    // Copies the transaction id out of the block, so a header built early can be used again after
    // the block is gone, as the late commit does.
    static crm_msg_hdr_t hdr_of(const crm_fe_tx_block *f, uint8_t code, uint32_t rsnsts = 0,
                                zeb_status_t sts = ZEB_STS_OK)
    {
        crm_msg_hdr_t h{};
        h.code = code;
        h.txdx = f->tb_txdx;
        h.rsnsts = rsnsts;
        h.status = sts;
        return h;
    }
    // A server's reply as the router passes it on.
    void reply(const crm_fe_tx_block *f, uint32_t enq, uint32_t nr, const std::string &data, uint8_t compressed = 0)
    {
        // The message is one zero byte longer than its data, while the length field below counts
        // the data alone. "first" gives a length of 5 in a message with 6 bytes after the header,
        // and the client must get exactly 5.
        std::vector<uint8_t> m(sizeof(crm_enq_msg_t) + data.size() + 1, 0);
        crm_enq_msg_t e{};
        e.hdr.code = crm_fe_enq_from_tr;
        // In a reply this header byte carries the compressed flag, whereas in ENQs and vote
        // requests it tells an original from a replay.
        e.hdr.invocation = compressed;
        e.hdr.txdx = f->tb_txdx;
        // The ENQ number comes before the reply number; ENQ number 0 marks the reply of a callout.
        e.data = {kPart7, enq, nr, (uint32_t)data.size()};
        std::memcpy(m.data(), &e, sizeof e);
        std::memcpy(m.data() + sizeof e, data.data(), data.size());
        crmfe_enq_from_tr(fdb, reinterpret_cast<const crm_enq_msg_t *>(m.data()), (uint32_t)m.size(), router);
    }
    // The message type counts only for calls to the client. For aborts, router messages and
    // unknown transactions it is ignored, and the tests pass 0.
    static std::vector<call_t> calls(uint32_t call, uint32_t msgtype)
    {
        std::vector<call_t> v;
        for (const call_t &c : g_calls)
            if (c.call == call && (call != crmfe_tc_client || c.msgtype == msgtype))
                v.push_back(c);
        return v;
    }
    static std::vector<sent_t> sent(uint8_t code)
    {
        std::vector<sent_t> v;
        for (const sent_t &s : g_sent)
            if (s.code() == code)
                v.push_back(s);
        return v;
    }
};

// A counter of the whole node, so tests compare it with a value taken beforehand and not with a
// fixed number.
uint32_t voting_now()
{
    return env_get_node_counters()->fct_txs_voting;
}

// ---- the client's decisions ----

TEST_F(FeOut, AcceptWithNothingSentCommitsAtOnce)
{
    crm_fe_tx_block *f = fetb(0);
    // Taken now because the accept deletes the block, and alive() needs the id afterwards.
    crm_tx_dx_t d = f->tb_txdx;
    uint32_t voting = voting_now(), accepts = fdb->fdb_cn_crmfe_tx_accepts;
    accept(f);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].msgtype, (uint32_t)zeb_mt_accepted);
    EXPECT_EQ(g_calls[0].sts, ZEB_STS_SYNCHCOMM);
    EXPECT_FALSE(alive(f, d));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_accepts, accepts + 1);
    // With no ENQ sent there is no vote to wait for, so the number of voting transactions ends
    // where it began.
    EXPECT_EQ(voting_now(), voting);
}

TEST_F(FeOut, PrepareWithNothingSentThenAccept)
{
    crm_fe_tx_block *f = fetb(0);
    crm_tx_dx_t d = f->tb_txdx;
    prepare(prepare_req(f, nullptr, 0x20));
    ASSERT_EQ(calls(crmfe_tc_client, zeb_mt_prepared).size(), 1u);
    EXPECT_EQ(g_calls[0].sts, ZEB_STS_SYNCHCOMM);
    ASSERT_TRUE(alive(f, d));
    // Unlike an accept with nothing sent, a prepare keeps the block in the voting state, since the
    // client still has to decide. No back-end participant is made for it.
    EXPECT_EQ(f->state, crm_fts_voting);
    EXPECT_EQ(f->rsnsts, 0x20u);
    EXPECT_EQ(f->ftm_betb_ptr, nullptr);
    accept(f);
    auto acc = calls(crmfe_tc_client, zeb_mt_accepted);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].sts, ZEB_STS_SYNCHCOMM);
    EXPECT_FALSE(alive(f, d));
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(FeOut, AcceptAsksTheRouterToVoteOnceEverythingWentOut)
{
    crm_fe_tx_block *f = fetb(2);
    f->rsnsts = 0x40;
    uint32_t voting = voting_now();
    accept(f);
    auto v = sent(crm_tr_vreq_from_fe);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bytes.size(), sizeof(crm_vreq_msg_t));
    EXPECT_EQ(v[0].to, std::vector<ncf_ndb_t *>{router});
    crm_vreq_msg_t m = v[0].vreq();
    EXPECT_EQ(m.hdr.invocation, crm_original);
    EXPECT_EQ(m.hdr.rsnsts, 0x40u);
    EXPECT_EQ(m.hdr.status, ZEB_STS_OK);
    // 28 bytes are the seven 32-bit words of a transaction id.
    EXPECT_EQ(std::memcmp(m.hdr.txdx.tx_id, f->tb_txdx.tx_id, 28), 0);
    EXPECT_EQ(m.data.nr_tx_enqs, 2u);
    // A plain accept has no XID: the format id is -1, both lengths are 0 and nothing follows the
    // fixed message, which is why its size is exactly sizeof(crm_vreq_msg_t).
    EXPECT_EQ(m.data.xid_formatid, -1);
    EXPECT_EQ(m.data.xid_gtrid_len + m.data.xid_bqual_len, 0);
    EXPECT_EQ(f->state, crm_fts_voting);
    EXPECT_EQ(voting_now(), voting + 1);
    EXPECT_TRUE(g_calls.empty());

    // A replay still sending leaves the vote request to its end.
    g_sent.clear();
    crm_fe_tx_block *g = fetb(3);
    // Only 1 of the 3 ENQs has gone to the router. A vote request now would announce ENQs the
    // router does not have yet, so the accept only changes the state.
    g->enqs_to_tr = 1;
    accept(g);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(g->state, crm_fts_voting);
}

TEST_F(FeOut, ClientRejectAbortsWithItsReason)
{
    crm_fe_tx_block *f = fetb(1);
    uint32_t aborts = fdb->fdb_cn_crmfe_tx_rq_aborts;
    f->rsnsts = 0x1;
    api_reject_req_t r{};
    r.hdr = req_hdr(f);
    r.reason = 0x100;
    crmfe_cb_reject_from_client(14, API_EVT_REQ2ACP_REJECT, &r, sizeof r);
    auto a = calls(crmfe_tc_abort, 0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].sts, ZEB_STS_REQABOTX);
    EXPECT_EQ(a[0].flags, 0u); // client and router told
    // The client's reason is added to what the block already had: 0x1 | 0x100 = 0x101. It is in
    // place before the abort is called.
    EXPECT_EQ(a[0].rsnsts, 0x101u);
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_rq_aborts, aborts + 1);

    // A transaction that is gone already: nothing at all.
    g_calls.clear();
    g_sent.clear();
    // No block has this sequence number, nor the transaction id used below. A decision that
    // arrives after the end is normal, so it must not count as an anomaly either.
    r.hdr.tx_seq = 999999;
    crmfe_cb_reject_from_client(14, API_EVT_REQ2ACP_REJECT, &r, sizeof r);
    api_accept_req_t acc{};
    acc.hdr = r.hdr;
    acc.tid.w[0] = 0xdeadbeef;
    crmfe_cb_accept_from_client(14, API_EVT_REQ2ACP_ACCEPT, &acc, sizeof acc);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(anomalies(), 0u);
}

// An outside manager acts on its transaction from another channel: the XID
// finds it, and the FETB answers to that channel from then on.
TEST_F(FeOut, RequestByXidMovesTheTransactionToItsChannel)
{
    crm_fe_tx_block *f = fetb(1);
    zeb_xid_t x{};
    x.formatID = 7;
    x.gtrid_length = 3;
    x.bqual_length = 2;
    std::memcpy(x.data, "abcde", 5);
    f->ftm_xid = x;
    api_accept_req_t a{};
    // Channel 88/9 and sequence 4242 belong to no block, so only the XID can lead to f.
    a.hdr = api_req_hdr_t{1, 88, 9, 4242, 1};
    // The XID is sent without its unused tail: 12 bytes of fields ahead of the data, then 3 + 2
    // bytes of data.
    a.xid_len = 12 + 5;
    std::memcpy(a.xid, &x, a.xid_len);
    crmfe_cb_accept_from_client(14, API_EVT_REQ2ACP_ACCEPT, &a, sizeof a);
    EXPECT_EQ(sent(crm_tr_vreq_from_fe).size(), 1u);
    EXPECT_EQ(f->state, crm_fts_voting);
    EXPECT_EQ(f->ipchdl, 88u);
    EXPECT_EQ(f->ch_id, 9u);
    crm_fe_tx_block *g = nullptr;
    // Changing the fields of the block is not enough. The lookup by channel and sequence number
    // must find it under 88 as well, or the client's next request would miss it.
    EXPECT_EQ(crmfe_find_fetb_by_seq(88, f->rq_tx_seq_nr, &g), 1);
    EXPECT_EQ(g, f);

    // A prepare by an XID nobody has is answered on that channel.
    g_calls.clear();
    // One changed byte makes the XID unknown. The header built next still fits f, so this also
    // shows that a given XID decides and the header is no fallback.
    x.data[0] = 'z';
    std::vector<uint8_t> p = prepare_req(f, &x);
    prepare(p);
    auto n = calls(crmfe_tc_notx, 0);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].msgtype, (uint32_t)zeb_mt_rejected);
    EXPECT_EQ(n[0].sts, ZEB_STS_TXNOTACT);
    EXPECT_EQ(n[0].flags, 0u);
    EXPECT_EQ(n[0].data.size(), sizeof(api_req_hdr_t));
}

TEST_F(FeOut, PrepareThroughAnOldRouterIsAVersionMismatch)
{
    crm_fe_tx_block *f = fetb(1);
    crm_tx_dx_t d = f->tb_txdx;
    // Too old for a prepare. The abort must come before a back-end block is made or a vote request
    // sent, which the checks at the end confirm.
    router->ndb_vers = 30199999;
    uint32_t rejects = fdb->fdb_cn_crmfe_tx_rejects;
    prepare(prepare_req(f, nullptr));
    auto a = calls(crmfe_tc_abort, 0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].sts, ZEB_STS_VERMISMAT);
    EXPECT_EQ(a[0].flags, 0u);
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_rejects, rejects + 1);
    crm_be_tx_block *b = nullptr;
    EXPECT_FALSE(crmbe_find_betb(d.tx_id, &b));
    EXPECT_TRUE(sent(crm_tr_vreq_from_fe).empty());
}

// ---- the router's outcome ----

TEST_F(FeOut, CommitFromRouterOnlyForAVotingTransaction)
{
    crm_fe_tx_block *f = fetb(1);
    crm_tx_dx_t d = f->tb_txdx;
    crm_msg_hdr_t h = hdr_of(f, crm_fe_commit_from_tr, 0x8);
    // Nobody accepted it: a commit would apply what the client never agreed to.
    crmfe_commit_from_tr(fdb, &h, router);
    EXPECT_EQ(anomalies(), 1u);
    EXPECT_TRUE(alive(f, d));
    EXPECT_TRUE(g_calls.empty());
    // The back end's way in is held to the same rule.
    crmfe_commit_tx(f);
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_TRUE(alive(f, d));

    accept(f);
    // Read after the accept request on purpose: what raises the counter is the router's commit,
    // not the client's wish.
    uint32_t accepts = fdb->fdb_cn_crmfe_tx_accepts;
    crmfe_commit_from_tr(fdb, &h, router);
    auto acc = calls(crmfe_tc_client, zeb_mt_accepted);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].sts, ZEB_STS_OK);
    // The commit's reason bits are merged into the block before the client is called, so the
    // client's answer can carry them.
    EXPECT_EQ(acc[0].rsnsts, 0x8u);
    EXPECT_FALSE(alive(f, d));
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_accepts, accepts + 1);
    // Again, late: no block, dropped.
    crmfe_commit_from_tr(fdb, &h, router);
    EXPECT_EQ(calls(crmfe_tc_client, zeb_mt_accepted).size(), 1u);
}

TEST_F(FeOut, AbortFromRouterKeepsOurOwnReasonAgainstTheServers)
{
    // A server abort is often just the echo of an abort the front end asked for. SRVABOTX is
    // therefore left out when the block already has REPLYDIFF or TXTIMOUT; other bits are added in
    // each case. So 0x10 becomes 0x10 | srv, while diff with 0x4 becomes diff | 0x4.
    const uint32_t diff = (uint32_t)ZEB_STS_REPLYDIFF, tmo = (uint32_t)ZEB_STS_TXTIMOUT,
                   srv = (uint32_t)ZEB_STS_SRVABOTX;
    struct row_t {
        uint32_t before, msg_reason, after;
    } rows[] = {
        {diff, srv, diff},
        {tmo, srv, tmo},
        {0x10, srv, 0x10 | srv},
        {diff, 0x4, diff | 0x4},
        {0, 0x4, 0x4},
    };
    for (const row_t &r : rows) {
        g_calls.clear();
        // Each row needs a block of its own, because the abort deletes it.
        crm_fe_tx_block *f = fetb(1, crm_fts_voting);
        crm_tx_dx_t d = f->tb_txdx;
        f->rsnsts = r.before;
        crm_msg_hdr_t h = hdr_of(f, crm_fe_abort_from_tr, r.msg_reason, ZEB_STS_SRVABOTX);
        crmfe_abort_from_tr(fdb, &h, router);
        auto rej = calls(crmfe_tc_client, zeb_mt_rejected);
        ASSERT_EQ(rej.size(), 1u);
        EXPECT_EQ(rej[0].sts, ZEB_STS_SRVABOTX);
        EXPECT_EQ(rej[0].rsnsts, r.after) << std::hex << r.before << " " << r.msg_reason;
        EXPECT_FALSE(alive(f, d));
    }
}

// ---- replies ----

struct replay_case_t {
    const char *name;
    // Turns on the checksum comparison of replayed replies; without it replays are recognised by
    // their numbers alone.
    bool reply_enabled;
    const char *first_again; // the replayed first reply
    bool voting;
    bool replydiff;          // the replayed reply 3 finds the mismatch
};
void PrintTo(const replay_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class FeOutReplay : public FeOut, public ::testing::WithParamInterface<replay_case_t> {};

// Replies 1, 2, 3 reach the client; after a replay the new server sends 1,
// 2, 3 again.
TEST_P(FeOutReplay, ReplayedRepliesAreDuplicatesOrAMismatch)
{
    const replay_case_t &c = GetParam();
    if (c.reply_enabled)
        fdb->fdb_attr |= ncf_fdb_at_reply_enabled;
    else
        fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_reply_enabled;
    crm_fe_tx_block *f = fetb(1, c.voting ? crm_fts_voting : crm_fts_sending_enqs);
    crm_tx_dx_t d = f->tb_txdx;
    reply(f, 1, 1, "first");
    reply(f, 1, 2, "second");
    reply(f, 1, 3, "third");
    auto got = calls(crmfe_tc_client, zeb_mt_reply);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "first");
    EXPECT_EQ(f->replys_rcvd, 3u);
    crm_replay_q_entry *q = crm_rqe_nth(f, 1);
    // Entry 1 belongs to ENQ 1. last_reply_nr is what later marks a reply as a duplicate: a number
    // up to 3 has been seen before.
    EXPECT_EQ(q->last_reply_nr, 3u);
    if (c.reply_enabled) {
        uint32_t table[16];
        utl_crc_make_table(0xA001, table);
        // After three replies the stored value is still the 16-bit CRC of "first" alone, so a test
        // that changed only "third" would not match this expectation.
        EXPECT_EQ(q->processed_reply_crc, utl_crc_update(table, 0, "first", 5) & 0xFFFF);
        EXPECT_NE(q->processed_reply_crc, 0u);
    } else {
        EXPECT_EQ(q->processed_reply_crc, 0u);
    }

    g_calls.clear();
    reply(f, 1, 1, c.first_again);
    reply(f, 1, 2, "second");
    // Even a differing first reply causes nothing yet. The comparison is settled when the replay
    // reaches reply 3, the last one the client already has; until then the replies are dropped
    // silently.
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_sent.empty());
    reply(f, 1, 3, "third");
    EXPECT_TRUE(calls(crmfe_tc_client, zeb_mt_reply).empty());
    if (!c.replydiff) {
        EXPECT_TRUE(g_calls.empty());
        EXPECT_TRUE(g_sent.empty());
        EXPECT_EQ(f->replys_dupl, 3u);
        return;
    }
    if (c.voting) {
        // Only the router is told; its abort comes back to end the block.
        auto ab = calls(crmfe_tc_router, 0);
        ASSERT_EQ(ab.size(), 1u);
        EXPECT_EQ(ab[0].msgtype, (uint32_t)crm_tr_abort_from_fe);
        EXPECT_EQ(ab[0].sts, ZEB_STS_REPLYDIFF);
        // The reason is already in the block when the router is told. That is what lets it survive
        // the SRVABOTX in the abort that comes back below.
        EXPECT_EQ(ab[0].rsnsts, (uint32_t)ZEB_STS_REPLYDIFF);
        EXPECT_TRUE(calls(crmfe_tc_abort, 0).empty());
        ASSERT_TRUE(alive(f, d));
        EXPECT_EQ(f->replys_dupl, 3u);
        crm_msg_hdr_t h = hdr_of(f, crm_fe_abort_from_tr, (uint32_t)ZEB_STS_SRVABOTX, ZEB_STS_SRVABOTX);
        crmfe_abort_from_tr(fdb, &h, router);
        auto rej = calls(crmfe_tc_client, zeb_mt_rejected);
        ASSERT_EQ(rej.size(), 1u);
        EXPECT_EQ(rej[0].rsnsts, (uint32_t)ZEB_STS_REPLYDIFF);
    } else {
        auto ab = calls(crmfe_tc_abort, 0);
        ASSERT_EQ(ab.size(), 1u);
        EXPECT_EQ(ab[0].sts, ZEB_STS_REPLYDIFF);
        // Flags of 0 mean that both the client and the router are told, which is possible here
        // because the client has not handed over its decision yet.
        EXPECT_EQ(ab[0].flags, 0u);
    }
}

// The last case sends a different first reply with the check turned off: it must pass as an
// ordinary duplicate, with no abort.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeOutReplay,
    ::testing::Values(replay_case_t{"SameFirstReply", true, "first", false, false},
                      replay_case_t{"DifferentFirstReplySending", true, "FIRST", false, true},
                      replay_case_t{"DifferentFirstReplyVoting", true, "FIRST", true, true},
                      replay_case_t{"NoCheckWithoutReplyEnabled", false, "FIRST", false, false}),
    [](const ::testing::TestParamInfo<replay_case_t> &i) { return std::string(i.param.name); });

TEST_F(FeOut, ReplyOfACalloutIsDeliveredUnchecked)
{
    fdb->fdb_attr |= ncf_fdb_at_reply_enabled;
    crm_fe_tx_block *f = fetb(1);
    reply(f, 0, 1, "a");
    // The same number twice would be a duplicate for a normal ENQ. With ENQ number 0 there is no
    // kept entry to compare with, so each reply is delivered and the entry of ENQ 1 stays
    // untouched.
    reply(f, 0, 1, "b");
    reply(f, 0, 9, "c");
    EXPECT_EQ(calls(crmfe_tc_client, zeb_mt_reply).size(), 3u);
    EXPECT_EQ(f->replys_rcvd, 3u);
    EXPECT_EQ(crm_rqe_nth(f, 1)->last_reply_nr, 0u);
}

// A reply for an ENQ the front end never sent (nothing kept for it) is a
// peer's mistake, not ours to deliver.
TEST_F(FeOut, ReplyForAnEnqNeverSentIsDropped)
{
    crm_fe_tx_block *f = fetb(2);
    reply(f, 3, 1, "x");
    // The largest possible number checks that the lookup fails cleanly at the end of the range,
    // not just one past the last ENQ.
    reply(f, 0xFFFFFFFF, 1, "x");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_EQ(f->replys_rcvd, 0u);
}

TEST_F(FeOut, CompressedFlagReachesTheClientFromNewRoutersOnly)
{
    struct {
        uint32_t vers;
        uint8_t flag;
        uint32_t want;
    } rows[] = {{40200000, 1, 1}, {40200000, 0, 0}, {40199999, 1, 0}, {50200438, 7, 1}};
    for (auto &r : rows) {
        g_calls.clear();
        router->ndb_vers = r.vers;
        crm_fe_tx_block *f = fetb(1);
        reply(f, 1, 1, std::string("\x78\x9c\x01\x02", 4), r.flag);
        auto got = calls(crmfe_tc_client, zeb_mt_reply);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, r.want) << r.vers << " " << (int)r.flag;
        EXPECT_EQ(got[0].data, (std::vector<uint8_t>{0x78, 0x9c, 0x01, 0x02}));
        EXPECT_EQ(got[0].sts, ZEB_STS_OK);
    }
}

// ---- replay ----

TEST_F(FeOut, ReplayOfAVotingTransactionEndsWithAVoteRequest)
{
    crm_fe_tx_block *f = fetb(3, crm_fts_voting);
    f->timeout = 30;
    uint32_t replays = fdb->fdb_cn_crmfe_tx_replays;
    crm_msg_hdr_t h = hdr_of(f, crm_fe_rep_req_from_tr);
    // Set by the router when the old outcome is unknown. The block remembers it, and it travels in
    // each replayed ENQ and in the vote request.
    h.uncertain = 1;
    crmfe_rep_req_from_tr(fdb, &h, router);
    ASSERT_EQ(g_sent.size(), 4u);
    for (uint32_t i = 0; i < 3; i++) {
        crm_enq_msg_t e = g_sent[i].enq();
        EXPECT_EQ(e.hdr.code, crm_tr_enq_from_fe);
        EXPECT_EQ(e.hdr.invocation, crm_replay);
        EXPECT_EQ(e.hdr.uncertain, 1);
        EXPECT_EQ(e.data.enq_nr, i + 1);
        // The first replayed ENQ carries the transaction's timeout in first_kr_enq, here 30; the
        // others keep their own values, 2 and 3.
        EXPECT_EQ(e.data.first_kr_enq, i == 0 ? 30u : i + 1) << i;
        EXPECT_EQ(g_sent[i].to, std::vector<ncf_ndb_t *>{router});
    }
    EXPECT_EQ(g_sent[3].code(), crm_tr_vreq_from_fe);
    EXPECT_EQ(g_sent[3].vreq().hdr.invocation, crm_replay);
    EXPECT_EQ(g_sent[3].vreq().hdr.uncertain, 1);
    EXPECT_EQ(g_sent[3].vreq().data.nr_tx_enqs, 3u);
    EXPECT_TRUE(f->uncertain);
    EXPECT_EQ(f->replay_count, 1u);
    EXPECT_EQ(f->last_replay_tr, router);
    EXPECT_EQ(f->enqs_to_tr, 3u);
    EXPECT_EQ(fdb->fdb_cn_crmfe_tx_replays, replays + 1);

    // A transaction still sending is replayed without a vote request.
    g_sent.clear();
    // Replayed directly, with no router header, so nothing sets the uncertain mark.
    crm_fe_tx_block *g = fetb(2);
    crmfe_replay_tx(g);
    EXPECT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(sent(crm_tr_vreq_from_fe).size(), 0u);
    EXPECT_FALSE(g->uncertain);
}

// The kept messages went under the memory limit: a certain transaction
// cannot be replayed and ends; an uncertain one may have committed, so it
// sends what it still has and waits.
TEST_F(FeOut, ReplayWithoutItsKeptMessages)
{
    crm_fe_tx_block *f = fetb(3, crm_fts_voting);
    crm_delete_replay_q_messages(f);
    crmfe_replay_tx(f);
    auto a = calls(crmfe_tc_abort, 0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].sts, ZEB_STS_ROUTERUNAVAILTMO);
    EXPECT_EQ(a[0].flags, 0u);
    EXPECT_TRUE(sent(crm_tr_enq_from_fe).empty());
    EXPECT_TRUE(sent(crm_tr_vreq_from_fe).empty());

    g_calls.clear();
    g_sent.clear();
    crm_fe_tx_block *u = fetb(3, crm_fts_voting);
    u->uncertain = ZEB_TRUE;
    crm_replay_q_entry *q2 = crm_rqe_nth(u, 2);
    // Taking a message out by hand must also lower the global byte count, or the memory accounting
    // would stay too high for later tests.
    crm_g.rqe_bytes -= q2->msglen;
    RDM_FREE(crm__sbs, q2->msg_ptr);
    q2->msg_ptr = nullptr;
    q2->msglen = 0;
    crmfe_replay_tx(u);
    EXPECT_TRUE(g_calls.empty());
    // Sending stops at the gap: ENQ 1 goes out, ENQ 2 is missing, and ENQ 3 is held back although
    // it is still kept. enqs_to_tr therefore ends at 1, yet the vote request follows.
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].enq().data.enq_nr, 1u);
    EXPECT_EQ(g_sent[1].code(), crm_tr_vreq_from_fe);
    EXPECT_EQ(u->enqs_to_tr, 1u);
}

// ---- the nested transaction ----

TEST_F(FeOut, VoteRequestFromRouterNeedsAVotingParticipant)
{
    crm_fe_tx_block *f = fetb(1);
    crm_msg_hdr_t h = hdr_of(f, crm_fe_vreq_from_tr, 0x2);
    crmfe_vreq_from_tr(fdb, &h, router);
    EXPECT_EQ(anomalies(), 1u);
    // The right state alone is not enough: f still has no back-end participant. Both refusals must
    // leave the reason bits as they were, so 0x2 is not merged.
    f->state = crm_fts_voting;
    crmfe_vreq_from_tr(fdb, &h, router);
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_EQ(f->rsnsts, 0u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(FeOut, PrepareMakesTheFrontEndAParticipant)
{
    open_journal();
    crm_kr_block *k = crmbe_create_krb(kFtmKr, fdb, nullptr, "ZEB$FTM_PSEUDO_PARTITION");
    // The server block has the same channel as the FETB. This is what makes the channel an outside
    // manager's; without it the prepare ends as in PrepareOnAnOrdinaryChannelIsNotNested.
    crm_server_block *s = crmbe_create_srb(k, kIpc, kChan, kIpc);
    crm_fe_tx_block *f = fetb(2);
    zeb_xid_t x{};
    x.formatID = 0x1234;
    x.gtrid_length = 4;
    x.bqual_length = 3;
    std::memcpy(x.data, "gtribq", 7);
    // The prepare below carries this XID, and a block without it would not be found.
    f->ftm_xid = x;
    prepare(prepare_req(f, &x, 0x80, "dtx-info"));

    crm_be_tx_block *b = f->ftm_betb_ptr;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tr_ndbptr, router);
    // The pointer must lead into the block's own copy, since the request buffer is gone once the
    // prepare returns.
    EXPECT_EQ(b->xid_data_ptr, (void *)b->vreq.xid_data);
    EXPECT_EQ(std::memcmp(b->vreq.xid_data, "gtribq", 7), 0);
    uint32_t ctx = 0;
    auto *blob = static_cast<crm_prepare_blob_t *>(rdm_find(b, crm_dt_prepare_blob, &ctx));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->bloblen, 8u);
    EXPECT_EQ(std::memcmp(blob->blob, "dtx-info", 8), 0);
    // The participant serves the client's channel; both find each other.
    ASSERT_NE(s->tkb_ptr, nullptr);
    crm_tx_kr_block *t = s->tkb_ptr;
    EXPECT_EQ(t->betb_ptr, b);
    // The client sent ENQs 1 and 2, so the participant takes the next number, 3. The vote request
    // then counts 3 ENQs, one more than the client sent.
    EXPECT_EQ(t->first_enq_nr, 3u);
    ctx = 0;
    EXPECT_EQ(rdm_find(s, crm_dt_fe_tx_block, &ctx), (void *)f);
    ctx = 0;
    EXPECT_EQ(rdm_find(f, crm_dt_server_block, &ctx), (void *)s);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_prepare);

    auto v = sent(crm_tr_vreq_from_fe);
    ASSERT_EQ(v.size(), 1u);
    // The XID data follows the fixed part: 4 bytes of gtrid and 3 of bqual make 7.
    EXPECT_EQ(v[0].bytes.size(), sizeof(crm_vreq_msg_t) + 7);
    crm_vreq_msg_t m = v[0].vreq();
    EXPECT_EQ(m.data.nr_tx_enqs, 3u);
    EXPECT_EQ(m.data.xid_formatid, 0x1234);
    EXPECT_EQ(m.data.xid_gtrid_len, 4);
    EXPECT_EQ(m.data.xid_bqual_len, 3);
    EXPECT_EQ(m.hdr.rsnsts, 0x80u);
    EXPECT_EQ(std::memcmp(v[0].bytes.data() + sizeof m, "gtribq", 7), 0);
    EXPECT_EQ(f->state, crm_fts_voting);
    // The client must not hear "prepared" yet: neither the journal write nor the router's vote
    // request has been completed.
    EXPECT_TRUE(calls(crmfe_tc_client, zeb_mt_prepared).empty());

    // A second prepare would make a second participant of the channel.
    uint32_t before = anomalies();
    prepare(prepare_req(f, &x));
    EXPECT_EQ(anomalies(), before + 1);
    EXPECT_EQ(sent(crm_tr_vreq_from_fe).size(), 1u);

    // Once the PREPARE record is on disk, the router's vote request makes
    // the participant prepared and the client hears of it.
    ASSERT_TRUE(zeb_test_pump([&] { return t->in_flushing_q == nullptr; }, 5000));
    crm_msg_hdr_t h = hdr_of(f, crm_fe_vreq_from_tr, 0x3);
    crmfe_vreq_from_tr(fdb, &h, router);
    EXPECT_EQ(f->rsnsts, 0x3u);
    EXPECT_TRUE(t->all_enqs_rcvd);
    EXPECT_EQ(b->nr_tx_enqs, 3u);
    auto p = calls(crmfe_tc_client, zeb_mt_prepared);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].sts, ZEB_STS_OK);
}

// A prepare on a channel that is no outside manager's cannot nest: the
// client learns so, and no back-end block stays behind.
TEST_F(FeOut, PrepareOnAnOrdinaryChannelIsNotNested)
{
    // No server block is created for this channel, which is the only difference in setup that
    // matters here; the router is new enough, so the version check does not get in first.
    crm_fe_tx_block *f = fetb(1);
    crm_tx_dx_t d = f->tb_txdx;
    prepare(prepare_req(f, nullptr));
    auto a = calls(crmfe_tc_abort, 0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].sts, ZEB_STS_NOTNESTEDTX);
    crm_be_tx_block *b = nullptr;
    EXPECT_FALSE(crmbe_find_betb(d.tx_id, &b));
    EXPECT_TRUE(sent(crm_tr_vreq_from_fe).empty());
}

} // namespace
