// The recovering side of recovery, in one process: the queries a key range
// sends are captured, answers are built from them and handed to the
// response dispatcher as the journal access manager would.
#include "besched_fixture.h"

#include "crm/crm_rec.h"
#include "jnl/jam.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace besched_test;

struct sent_t {
    knl_net_full_id_t dest;
    std::vector<uint8_t> msg;
};
std::vector<sent_t> g_sent;

crm_rec_qry_msg_t qry_of(const sent_t &s)
{
    crm_rec_qry_msg_t q;
    std::memcpy(&q, s.msg.data(), sizeof q);
    return q;
}

class Rcv : public BeSched {
protected:
    knl_net_full_id_t own{}, other{};

    void SetUp() override
    {
        BeSched::SetUp();
        g_sent.clear();
        crm_test_set_rec_capture(
            [](const knl_net_full_id_t *node, ncf_fdb_t *, const void *msg, uint32_t len) {
                const auto *b = static_cast<const uint8_t *>(msg);
                g_sent.push_back({*node, std::vector<uint8_t>(b, b + len)});
            },
            nullptr);
        crm_test_reset_rcv();
        crm_test_clear_call_log();
        knl_net_get_my_full_id(&own);
        knl_net_make_phiv_id(0x0419, &other);
        crm_config()->be_queued_rec_tx_limit = 25;
    }
    void TearDown() override
    {
        crm_test_set_rec_capture(nullptr, nullptr);
        crm_test_reset_rcv();
        BeSched::TearDown();
    }

    // A key range in recovery of the current form from the own journal.
    crm_kr_block *recovering(uint32_t servers)
    {
        crm_kr_block *k = krb(kPart7, crm_krs_active, servers);
        crm_set_kr_state(kPart7, fdb, crm_krs_lcl_rec, &own);
        return k;
    }

    // An answer to the query q (as asked), naming transaction t when
    // next_ctxt is not 0, with a message of 4 bytes.
    static std::vector<uint8_t> answer(const sent_t &q, uint32_t next_ctxt, const crm_tx_dx_t *t = nullptr,
                                       uint32_t jnl_state = zeb_tx_jnl_voted)
    {
        crm_rec_rsp_msg_t r{};
        std::memcpy(&r.qry, q.msg.data(), sizeof r.qry);
        r.qry.next_ctxt = next_ctxt;
        r.qry.recovery_retry_limit = next_ctxt != 0 ? ctrc_lcl_rec_classic : ctrc_done;
        std::vector<uint8_t> out(sizeof r);
        if (t != nullptr) {
            r.qry.txdx = *t;
            r.qry.jnl_entry = {next_ctxt, 0x40};
            r.qry.jnl_state = jnl_state;
            r.qry.kr_state = crm_krs_lcl_rec;
            r.qry.record_nr = 1;
            r.first_kr_enq = 1;
            r.nr_kr_enqs = 1;
            r.nr_tx_enqs = 2; // another key range holds the other: the vote is the router's
            r.enqlen = 4;
            out.resize(sizeof r + 5, 0); // the message and an empty format text
            std::memcpy(out.data() + sizeof r, "abcd", 4);
        }
        std::memcpy(out.data(), &r, sizeof r);
        return out;
    }
    void dispatch(std::vector<uint8_t> m, zeb_status_t sts = ZEB_STS_OK)
    {
        EXPECT_EQ(crm_jam_response_dispatch(sts, m.data(), (uint32_t)m.size(), nullptr, fdb), ZEB_STS_OK);
    }
    static crm_tx_kr_block *rec_tkb(crm_kr_block *k)
    {
        for (crm_qlink_t *l = crm_q_first(&k->tkb_q); l != nullptr; l = crm_q_next(&k->tkb_q, l)) {
            crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
            if (t->invocation == crm_recovery)
                return t;
        }
        return nullptr;
    }
    static bool called(const std::string &what)
    {
        return std::string(crm_test_call_log()).find(what + " fac=BEFAC krid=0x01000007") != std::string::npos;
    }
};

TEST_F(Rcv, StartAsksTheJournalNodeForItsFirstTransaction)
{
    crm_kr_block *k = recovering(1);
    ASSERT_EQ(g_sent.size(), 1u);
    crm_rec_qry_msg_t q = qry_of(g_sent[0]);
    EXPECT_EQ(q.code, (uint32_t)rqm_get_next_tx);
    EXPECT_EQ(q.kr_id, kPart7);
    EXPECT_EQ(q.rsnsts, (uint32_t)ctrc_lcl_rec_classic);
    EXPECT_EQ(q.next_ctxt, 0u);
    EXPECT_EQ(knl_net_compare_ids(&g_sent[0].dest, &own), KNL_NET_ID_SAME);
    EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_reqd);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_idle);

    // A state change while the recovery runs is ignored.
    crm_set_kr_state(kPart7, fdb, crm_krs_active, nullptr);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_lcl_rec);
    EXPECT_EQ(g_sent.size(), 1u);
}

// While copies are not handled, a shadow recovery asks nothing and reports
// nothing, so the partition layer's next state is taken; a local recovery
// runs all the same.
TEST_F(Rcv, CatchUpWaitsForRoomToCopyAndLocalRecoveryAsksTheJournal)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    crm_set_kr_state(kPart7, fdb, crm_krs_catchup_sec, &other);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_shd_rec);
    // This fixture has no journal open: the copy waits for room in it
    // rather than asking for what it could not write.
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_jnl);
    EXPECT_TRUE(std::memcmp(&k->rec_be, &other, sizeof other) == 0);
    EXPECT_FALSE(called("rsc_rcvryfail"));
    // A running copy takes no new state until it ends.
    crm_set_kr_state(kPart7, fdb, crm_krs_active, nullptr);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_shd_rec);

    clear_engine();
    g_sent.clear();
    k = krb(kPart7, crm_krs_active, 1);
    crm_set_kr_state(kPart7, fdb, crm_krs_lcl_rec, &own);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(qry_of(g_sent[0]).code, (uint32_t)rqm_get_next_tx);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_lcl_rec);
}

// The partition layer puts a partition into local recovery as the routers
// answer its first server, before that server reaches the engine: the key
// range made for the server starts the recovery, once.
TEST_F(Rcv, KeyRangeMadeForAServerOfARecoveringPartitionStartsTheRecovery)
{
    struct row_t {
        const char *name;
        uint32_t pst;
        bool node;
        size_t queries;
    };
    const row_t rows[] = {
        {"local recovery from the own journal", rsc_ps_lcl_rec, true, 1},
        {"local recovery without a node yet", rsc_ps_lcl_rec, false, 0},
        {"waiting for quorum", rsc_ps_wt_quorum, true, 0},
        {"active", rsc_ps_active, true, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        clear_engine();
        g_sent.clear();
        rsc_ppb_t ppb{};
        ppb.ppb_krid = kPart7;
        ppb.ppb_pst = r.pst;
        if (r.node)
            ppb.ppb_rvy_be = own;
        std::snprintf(ppb.ppb_name, sizeof ppb.ppb_name, "P7");
        rsc_dpb_t dpb{};
        dpb.dpb_mhqid = 77;
        dpb.dpb_pid = 77;
        dpb.dpb_dclflg = ZEB_OPE_SERVER;
        for (uint32_t chan : {0x00010001u, 0x00010002u}) {
            dpb.dpb_chan = chan;
            crmbe_add_server(fdb, &ppb, &dpb);
        }
        crm_kr_block *k = nullptr;
        ASSERT_TRUE(crmbe_find_krb(kPart7, fdb, &k));
        EXPECT_EQ(k->srb_free_q.count, 2u);
        ASSERT_EQ(g_sent.size(), r.queries);
        if (r.queries != 0) {
            EXPECT_EQ(qry_of(g_sent[0]).code, (uint32_t)rqm_get_next_tx);
            EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_lcl_rec);
            EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_reqd);
        }
    }
}

TEST_F(Rcv, AnsweredTransactionBecomesARecoveredTkbAndTheNextQueryGoesOut)
{
    crm_kr_block *k = recovering(1);
    crm_tx_dx_t t = txdx();
    dispatch(answer(g_sent[0], 7, &t));
    crm_tx_kr_block *tkb = rec_tkb(k);
    ASSERT_NE(tkb, nullptr);
    EXPECT_EQ(std::memcmp(tkb->betb_ptr->tb_txdx.tx_id, t.tx_id, sizeof t.tx_id), 0);
    EXPECT_EQ(tkb->enqs_from_tr, 1u);
    EXPECT_TRUE(tkb->all_enqs_rcvd);
    EXPECT_EQ(tkb->jnl_entry.entry_nr, 7u);
    EXPECT_EQ(knl_net_compare_ids(&tkb->jnl_node_id, &own), KNL_NET_ID_SAME);
    EXPECT_EQ(tkb->ctr_class, (uint32_t)ctrc_lcl_rec_classic);
    EXPECT_NE(tkb->srb_ptr, nullptr) << "the free server took it";
    std::string codes;
    for (const sent_t &x : g_sent)
        codes += std::to_string(qry_of(x).code) + " ";
    ASSERT_EQ(g_sent.size(), 2u) << codes;
    crm_rec_qry_msg_t q = qry_of(g_sent[1]);
    EXPECT_EQ(q.code, (uint32_t)rqm_get_next_tx);
    EXPECT_EQ(q.next_ctxt, 7u);
    EXPECT_EQ(std::memcmp(q.txdx.tx_id, t.tx_id, sizeof t.tx_id), 0);
}

// A transaction that ended before its router asked for the vote (aborted,
// or set aside after its servers died) has no count of the whole
// transaction in its record.  Its answer is taken: refusing it failed the
// recovery, and the partition asked again at once, for ever.
TEST_F(Rcv, EndedTransactionWithoutACountOfTheWholeIsTaken)
{
    for (uint32_t js : {(uint32_t)zeb_tx_jnl_abort, (uint32_t)zeb_tx_jnl_exception}) {
        SCOPED_TRACE(js);
        clear_engine();
        crm_test_reset_rcv();
        crm_test_clear_call_log();
        g_sent.clear();
        recovering(1);
        crm_tx_dx_t t = txdx();
        std::vector<uint8_t> m = answer(g_sent.back(), 7, &t, js);
        reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->nr_tx_enqs = 0;
        dispatch(m);
        EXPECT_EQ(crm_test_rcv_counts()->refused, 0u);
        EXPECT_FALSE(called("rsc_rcvryfail"));
        ASSERT_EQ(g_sent.size(), 2u) << "the walk goes on";
        EXPECT_EQ(qry_of(g_sent[1]).next_ctxt, 7u);
    }
}

// An answer read before the outcome reached this node (the answering side
// kept it for its deferral second) says voted; the commit that came
// meanwhile stands.  Taken as voted, the recovered transaction waited for
// an outcome the router had sent already, and the partition never left
// local recovery.
TEST_F(Rcv, AnswerThatSaysVotedAfterTheCommitCameKeepsTheCommit)
{
    crm_kr_block *k = recovering(1);
    krb(0x01000008, crm_krs_active, 0);
    crm_tx_dx_t t = txdx();
    crm_tx_kr_block *other = tkb(0x01000008, 0, 2, &t); // its second message
    ASSERT_NE(other, nullptr);
    other->jnl_state = zeb_tx_jnl_commit; // its own part committed, its server not done yet
    crm_be_tx_block *betb = other->betb_ptr;
    crmbe_set_betb_state(betb, crm_bts_commit);
    dispatch(answer(g_sent[0], 7, &t, zeb_tx_jnl_voted));
    EXPECT_EQ(crm_test_rcv_counts()->refused, 0u);
    EXPECT_EQ(crm_test_rcv_counts()->dropped, 0u);
    crm_tx_kr_block *r = rec_tkb(k);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->jnl_state, (uint32_t)zeb_tx_jnl_voted) << "still waiting for an outcome that came";
    EXPECT_EQ(r->betb_ptr->state, (uint32_t)crm_bts_commit);
}

TEST_F(Rcv, RecoveredTransactionsWaitingForServersAreBounded)
{
    crm_kr_block *k = recovering(0);
    k->active_txs_rescheduled = ZEB_TRUE;
    crm_config()->be_queued_rec_tx_limit = 2;
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(g_sent.size(), i + 1);
        crm_tx_dx_t t = txdx();
        dispatch(answer(g_sent.back(), 10 + i, &t));
    }
    EXPECT_EQ(k->get_sr_wait_q.count, 2u);
    EXPECT_EQ(g_sent.size(), 2u) << "the queue is full: no third query";
    EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_idle);
    // A server for one of them lets the next query go.
    add_srb(k, 300);
    EXPECT_EQ(g_sent.size(), 3u);
}

TEST_F(Rcv, EndOfTheNodeIsReportedAsCompleteIncompleteOrFailed)
{
    struct row_t {
        const char *name;
        bool with_tx;
        zeb_status_t sts;
        const char *report;
        zeb_status_t answer_sts = ZEB_STS_OK; // the last answer's own status
    };
    const row_t rows[] = {
        {"no transactions", false, ZEB_STS_OK, "rsc_rcvryincmpl"},
        {"one transaction", true, ZEB_STS_OK, "rsc_rcvrycmpl"},
        {"journal node unreachable", false, JAM_STS_JNLNODEUNREACH, "rsc_rcvryfail"},
        {"journal node ends the walk with an error", false, ZEB_STS_OK, "rsc_rcvryfail",
         ZEB_STS_FATAL(ZEB_STS_COMSTAUNO)},
        {"error after a transaction", true, ZEB_STS_OK, "rsc_rcvryfail", ZEB_STS_FATAL(ZEB_STS_COMSTAUNO)},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        clear_engine();
        crm_test_clear_call_log();
        g_sent.clear();
        crm_kr_block *k = recovering(1);
        crm_tx_kr_block *tkb = nullptr;
        if (r.with_tx) {
            crm_tx_dx_t t = txdx();
            dispatch(answer(g_sent.back(), 3, &t));
            tkb = rec_tkb(k);
            ASSERT_NE(tkb, nullptr);
        }
        // The failed query comes back as itself.
        if (!zeb_sts_ok(r.sts))
            dispatch(g_sent.back().msg, r.sts);
        else {
            std::vector<uint8_t> end = answer(g_sent.back(), 0);
            reinterpret_cast<crm_rec_qry_msg_t *>(end.data())->status = r.answer_sts;
            dispatch(end);
        }
        if (tkb != nullptr) {
            // Its server still works on it: the node is not reported yet.
            EXPECT_FALSE(called(r.report));
            EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_srs);
            // Done, written back to its journal; that answer reports.
            tkb->sr_state = crm_tks_done;
            tkb->jnl_state = zeb_tx_jnl_done;
            crmbe_send_rec_write_query(tkb);
            ASSERT_EQ(qry_of(g_sent.back()).code, (uint32_t)rqm_write_jnl);
            std::vector<uint8_t> w(sizeof(crm_rec_rsp_msg_t), 0);
            std::memcpy(w.data(), g_sent.back().msg.data(), sizeof(crm_rec_qry_msg_t));
            dispatch(w);
        }
        EXPECT_TRUE(called(r.report)) << crm_test_call_log();
        EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_done);
        EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_done);
    }
}

TEST_F(Rcv, FailuresAreLoggedOncePerCause)
{
    crm_kr_block *k = recovering(1);
    dispatch(g_sent.back().msg, JAM_STS_JNLNODEUNREACH);
    EXPECT_EQ(k->rec_last_rsp_sts, (int32_t)JAM_STS_JNLNODEUNREACH);
    // The same cause again (a new recovery of the key range): kept, and a
    // success clears it.
    crm_set_kr_state(kPart7, fdb, crm_krs_lcl_rec, &own);
    ASSERT_EQ(g_sent.size(), 2u);
    dispatch(answer(g_sent.back(), 0));
    EXPECT_EQ(k->rec_last_rsp_sts, (int32_t)ZEB_STS_OK);
}

// The journal node answers the first transactions and is then lost: every
// query still out, and every one asked after, fails as the journal access
// manager fails the queries of a lost node.  The recovery fails once, with
// one line in the operator log, and what the node said decides nothing.
TEST_F(Rcv, JournalNodeLostHalfWayFailsTheRecoveryOnceAndDecidesNothing)
{
    crm_kr_block *k = recovering(1);
    const size_t log0 = read_log().size();
    crm_tx_dx_t t1 = txdx(), t2 = txdx();
    dispatch(answer(g_sent.back(), 3, &t1));
    dispatch(answer(g_sent.back(), 4, &t2));
    crm_tx_kr_block *first = rec_tkb(k);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->srb_ptr, nullptr) << "the free server took the first";
    size_t answered = 2;
    auto fail_the_rest = [&] {
        // Failing a query may send the next one: fail those too, a bounded
        // number of times.
        for (int round = 0; round < 50 && answered < g_sent.size(); round++)
            dispatch(g_sent[answered++].msg, JAM_STS_JNLNODEUNREACH);
        EXPECT_EQ(answered, g_sent.size()) << "queries keep going to the lost node";
    };
    fail_the_rest();
    EXPECT_EQ(k->rec_last_rsp_sts, (int32_t)JAM_STS_JNLNODEUNREACH);
    // Not reported while the transactions in hand are still with servers.
    EXPECT_FALSE(called("rsc_rcvryfail"));
    // Their servers finish (the outcome is the router's); each done write
    // goes to the lost node too, and with the last the node is reported.
    for (int i = 0; i < 4; i++) {
        crm_tx_kr_block *t = nullptr;
        for (crm_qlink_t *l = crm_q_first(&k->tkb_q); l != nullptr && t == nullptr; l = crm_q_next(&k->tkb_q, l)) {
            crm_tx_kr_block *c = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
            if (c->invocation == crm_recovery && c->sr_state != crm_tks_done && c->sr_state != crm_tks_abort)
                t = c;
        }
        if (t == nullptr)
            break;
        t->sr_state = crm_tks_done;
        t->jnl_state = zeb_tx_jnl_done;
        crmbe_send_rec_write_query(t);
        fail_the_rest();
    }

    const std::string calls = crm_test_call_log();
    size_t fails = 0;
    for (size_t at = 0; (at = calls.find("rsc_rcvryfail fac=BEFAC krid=0x01000007", at)) != std::string::npos; at++)
        fails++;
    EXPECT_EQ(fails, 1u) << calls;
    EXPECT_FALSE(called("rsc_rcvrycmpl")) << calls;
    EXPECT_FALSE(called("rsc_rcvryincmpl")) << calls;
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_done);
    const std::string log = read_log().substr(log0);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("rror during recovery (crm_krs_lcl_rec)", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 1u) << log;
    // Neither transaction was decided on what the lost node said: their
    // outcome is the router's.
    for (const crm_tx_dx_t *t : {&t1, &t2}) {
        crm_be_tx_block *b = nullptr;
        if (crmbe_find_betb(t->tx_id, &b) && b != nullptr) {
            EXPECT_NE(b->state, (uint32_t)crm_bts_commit);
            EXPECT_NE(b->state, (uint32_t)crm_bts_abort);
        }
    }
}

// What another node sends decides nothing unless it answers a query this
// node asked, and is whole.
TEST_F(Rcv, ForgedOrMalformedAnswersChangeNothing)
{
    struct row_t {
        const char *name;
        void (*forge)(std::vector<uint8_t> &m);
        bool answers_query; // it names the asked query: that query fails
    };
    const row_t rows[] = {
        {"unknown key range", [](std::vector<uint8_t> &m) { reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->qry.kr_id = 0x01000099; }, false},
        {"another journal node",
         [](std::vector<uint8_t> &m) { knl_net_make_phiv_id(0x0777, &reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->qry.rsp_be); },
         false},
        {"a read never asked", [](std::vector<uint8_t> &m) { reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->qry.code = rqm_read_jnl; }, false},
        {"shorter than a response", [](std::vector<uint8_t> &m) { m.resize(200); }, true},
        {"message beyond the response", [](std::vector<uint8_t> &m) { reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->enqlen = 4000; }, true},
        {"journal state out of range", [](std::vector<uint8_t> &m) { reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->qry.jnl_state = 77; }, true},
        {"more key-range ENQs than the transaction has",
         [](std::vector<uint8_t> &m) { reinterpret_cast<crm_rec_rsp_msg_t *>(m.data())->nr_kr_enqs = 9; }, true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        clear_engine();
        crm_test_reset_rcv();
        crm_test_clear_call_log();
        g_sent.clear();
        crm_kr_block *k = recovering(1);
        crm_tx_dx_t t = txdx();
        std::vector<uint8_t> m = answer(g_sent.back(), 5, &t);
        r.forge(m);
        dispatch(m);
        EXPECT_EQ(rec_tkb(k), nullptr);
        crm_be_tx_block *b = nullptr;
        EXPECT_FALSE(crmbe_find_betb(t.tx_id, &b));
        EXPECT_EQ(g_sent.size(), 1u) << "no next query on its word";
        if (r.answers_query) {
            EXPECT_EQ(crm_test_rcv_counts()->refused, 1u);
            EXPECT_TRUE(called("rsc_rcvryfail"));
        } else {
            EXPECT_EQ(crm_test_rcv_counts()->dropped, 1u);
            EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_reqd) << "the asked query still waits";
            EXPECT_FALSE(called("rsc_rcvryfail"));
            // The real answer is still taken.
            dispatch(answer(g_sent.back(), 0));
            EXPECT_TRUE(called("rsc_rcvryincmpl"));
        }
    }
}

// A vote taken on a key range without a journal is all this node knows:
// becoming primary must not commit it on its own.
TEST_F(Rcv, VotedTransactionOfAnUnjournalledKeyRangeAsksTheRouterWhenItBecomesPrimary)
{
    crm_kr_block *k = krb(kPart7, crm_krs_sec_act, 1);
    k->use_journal = ZEB_FALSE;
    k->csn_grouping = ZEB_TRUE;
    crm_tx_kr_block *t = tkb(kPart7, 5);
    ASSERT_NE(t, nullptr);
    t->betb_ptr->tr_ndbptr = nullptr; // its router went away
    t->jnl_state = zeb_tx_jnl_voted;
    t->sr_state = crm_tks_voted;
    t->kr_state = crm_krs_active;
    t->betb_ptr->crp_in_prg = ZEB_FALSE;
    crm_set_kr_state(kPart7, fdb, crm_krs_pri_lone, nullptr);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_NE(t->betb_ptr->state, (uint32_t)crm_bts_commit);
    EXPECT_EQ(t->kr_state, (uint32_t)crm_krs_pri_lone);
    EXPECT_TRUE(t->betb_ptr->crp_in_prg) << "the outcome is asked of a router";
    EXPECT_TRUE(t->betb_ptr->vreq_unanswered);
}

// The copied-transaction walk of the own journal answers an intact copy
// (pri_done, copied from the primary during catch-up) of a transaction this
// node has committed and forgotten already (its own entry was recovered and
// finished first).  The copy's entry is written done, so that the journal
// lets it go: left there, the next restart recovered it with no done table
// to stop it and delivered it again.  A copy not done here is recovered.
TEST_F(Rcv, IntactCopyOfATransactionDoneHereIsLetGo)
{
    for (bool done : {true, false}) {
        SCOPED_TRACE(done);
        clear_engine();
        crm_test_reset_rcv();
        g_sent.clear();
        crm_kr_block *k = recovering(1);
        crm_tx_dx_t t = txdx();
        if (done)
            crmbe_done_insert(t.tx_id, 0xFFFFFFFFu);
        std::vector<uint8_t> m = answer(g_sent.back(), 9, &t, zeb_tx_jnl_pri_done);
        auto *r = reinterpret_cast<crm_rec_rsp_msg_t *>(m.data());
        r->qry.recovery_retry_limit = ctrc_intact_copied_tx;
        r->qry.kr_state = crm_krs_shd_rec;
        r->forget = 1;
        const size_t before = g_sent.size();
        dispatch(m);
        EXPECT_EQ(crm_test_rcv_counts()->refused, 0u);
        std::vector<crm_rec_qry_msg_t> writes;
        bool walk_goes_on = false;
        for (size_t i = before; i < g_sent.size(); i++) {
            crm_rec_qry_msg_t q = qry_of(g_sent[i]);
            if (q.code == rqm_write_jnl && q.jnl_state == zeb_tx_jnl_done) {
                writes.push_back(q);
                EXPECT_EQ(knl_net_compare_ids(&g_sent[i].dest, &own), KNL_NET_ID_SAME);
            }
            walk_goes_on = walk_goes_on || (q.code == rqm_get_next_tx && q.next_ctxt == 9);
        }
        EXPECT_TRUE(walk_goes_on);
        if (done) {
            EXPECT_EQ(rec_tkb(k), nullptr);
            ASSERT_EQ(writes.size(), 1u) << "the copy's entry is not let go";
            EXPECT_EQ(writes[0].next_ctxt, (uint32_t)ctrc_intact_copied_tx);
            EXPECT_EQ(writes[0].jnl_entry.entry_nr, 9u);
            EXPECT_EQ(writes[0].kr_id, k->kr_id);
            EXPECT_EQ(std::memcmp(writes[0].txdx.tx_id, t.tx_id, sizeof t.tx_id), 0);
        } else {
            crm_tx_kr_block *tkb = rec_tkb(k);
            ASSERT_NE(tkb, nullptr);
            EXPECT_EQ(tkb->ctr_class, (uint32_t)ctrc_intact_copied_tx);
            EXPECT_TRUE(writes.empty());
        }
    }
}

// The same copy while the transaction's TKB recovered from its own entry
// is still here: once its server was told to commit, the copy is let go
// (written done) and the TKB finishes the transaction; before that the
// copy takes over, as the primary's word.
TEST_F(Rcv, IntactCopyOfATransactionCommittedHereFromItsOwnEntryIsLetGo)
{
    for (uint32_t sr : {(uint32_t)crm_tks_commit, (uint32_t)crm_tks_voted}) {
        SCOPED_TRACE(sr);
        clear_engine();
        crm_test_reset_rcv();
        g_sent.clear();
        crm_kr_block *k = recovering(0);
        crm_tx_dx_t t = txdx();
        crm_tx_kr_block *old = nullptr;
        ASSERT_EQ(crmbe_create_tkb(fdb, &t, nullptr, kPart7, 1, crm_recovery, 3, &old, 1, crm_krs_lcl_rec, 0), 2);
        crmbe_remove_from_wait_q(old);
        old->jnl_node_id = own;
        old->jnl_entry = {5, 0x40};
        old->jnl_state = sr == crm_tks_commit ? zeb_tx_jnl_commit : zeb_tx_jnl_voted;
        old->sr_state = sr;
        std::vector<uint8_t> m = answer(g_sent.back(), 9, &t, zeb_tx_jnl_pri_done);
        auto *r = reinterpret_cast<crm_rec_rsp_msg_t *>(m.data());
        r->qry.recovery_retry_limit = ctrc_intact_copied_tx;
        r->qry.kr_state = crm_krs_shd_rec;
        r->forget = 1;
        const size_t before = g_sent.size();
        dispatch(m);
        uint32_t copy_done_writes = 0;
        for (size_t i = before; i < g_sent.size(); i++) {
            crm_rec_qry_msg_t q = qry_of(g_sent[i]);
            copy_done_writes += q.code == rqm_write_jnl && q.jnl_entry.entry_nr == 9 ? 1 : 0;
        }
        crm_tx_kr_block *now = rec_tkb(k);
        ASSERT_NE(now, nullptr);
        if (sr == crm_tks_commit) {
            EXPECT_EQ(now, old);
            EXPECT_EQ(now->jnl_entry.entry_nr, 5u);
            EXPECT_EQ(copy_done_writes, 1u);
        } else {
            EXPECT_EQ(now->jnl_entry.entry_nr, 9u) << "the copy takes over";
            EXPECT_EQ(copy_done_writes, 0u);
        }
    }
}

} // namespace
