// The router's votes and commit decision in one process acting as the
// router's ACP: a facility with a front end (alpha), back ends (beta,
// gamma, delta), router blocks and their back-end list entries made
// directly, votes and vote requests handed to the handlers, and every
// engine message the router sends caught (crm_test_set_send_capture).
#include "../crm_msg/crm_test_once.h"
#include "../ncf/ncf_fixture.h"

#include "crm/crm_int.h"
#include "../crm_msg/crm_sent.h"
#include "runtime/rdm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace ncf_test;

// Partitions kK1 and kK2 carry different ENQs. kK1Sec is the key range on delta that shares ENQ 1
// with kK1; the two form a shadowed pair through the same first ENQ number and their primary and
// secondary states, not through their ids.
constexpr uint32_t kK1 = 0x01000001; // key ranges of partitions
constexpr uint32_t kK2 = 0x01000002;
constexpr uint32_t kK1Sec = 0x01000011;

using sent_t = crm_sent_t;
// A reference, not a copy: clearing g_sent empties the very list that sent() and receivers() read,
// which lets a test look at the messages of one step alone.
std::vector<sent_t> &g_sent = crm_sent();

// Returns a fresh vector on each call, so an element kept beyond the statement has to be copied,
// not held by reference.
std::vector<sent_t> sent(uint8_t code) { return crm_sent_of(code); }

// The nodes that got messages of a code, one entry per node per message.
std::vector<ncf_ndb_t *> receivers(uint8_t code)
{
    // Repeats stay in the list, so comparing it with {fe} checks both who was told and that it
    // happened once. One message to beta and gamma gives two entries, and two messages to beta
    // give beta twice.
    std::vector<ncf_ndb_t *> v;
    for (const sent_t &s : sent(code))
        v.insert(v.end(), s.to.begin(), s.to.end());
    return v;
}

// Drives the router's vote handlers directly. A test makes a block with trtb and its back-end
// entries with ble, builds messages with vote or vreq, and hands them over through vote_from and
// vreq_from_fe. The handlers have finished when these return, so the test can at once read the new
// state from the block, what was sent from g_sent, and the number of refused messages from
// anomalies().
class TrVote : public NcfTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *fe = nullptr, *beta = nullptr, *gamma = nullptr, *delta = nullptr, *self = nullptr;
    static inline uint32_t next_tid = 1;
    // The global anomaly count is not reset between tests, so its value at the end of SetUp is the
    // zero point for anomalies().
    uint32_t anomalies0 = 0;

    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        crm_test_first_call(crm_test_types_tb);
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        fdb = ncf_add_facility("TRFAC", "selfnode", NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fe = add_node_to(fdb, "alpha", NCF_ROLE_FE);
        beta = add_node_to(fdb, "beta", NCF_ROLE_BE);
        gamma = add_node_to(fdb, "gamma", NCF_ROLE_BE);
        delta = add_node_to(fdb, "delta", NCF_ROLE_BE);
        self = ncf_get_own_ndb();
        ASSERT_TRUE(fe != nullptr && beta != nullptr && gamma != nullptr && delta != nullptr && self != nullptr);
        g_sent.clear();
        crm_test_set_send_capture(crm_sent_capture);
        anomalies0 = crm_g.anomalies;
    }
    void TearDown() override
    {
        crm_test_set_send_capture(nullptr);
        uint32_t ctx = 0;
        while (auto *t = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx))) {
            crmtr_delete_trtb(t);
            // The block the search stood on has just been deleted, so the next search starts again
            // from the beginning.
            ctx = 0;
        }
        NcfTest::TearDown();
    }

    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }

    // The counter is static and runs on across tests, so no test meets the transaction id of an
    // earlier one.
    static crm_tx_dx_t txdx() { return crm_test_txdx(0x7e000000u, next_tid++); }

    crm_tr_tx_block *trtb(uint32_t state, uint32_t nr_tx_enqs)
    {
        crm_tx_dx_t t = txdx();
        crm_tr_tx_block *r = nullptr;
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(crmtr_create_trtb(fdb, &r, &t), 1);
        r->state = state;
        r->nr_tx_enqs = nr_tx_enqs;
        // The front end is known from the start; tests of an unknown or a local front end
        // overwrite this pointer with null or with self.
        r->fe_ndbptr = fe;
        return r;
    }

    // A BLE made directly, as the ENQ path leaves it.
    static crm_be_list_entry *ble(crm_tr_tx_block *t, ncf_ndb_t *node, uint32_t krid, uint32_t first,
                                  uint32_t kr_state = crm_krs_active)
    {
        auto *b = static_cast<crm_be_list_entry *>(RDM_CREATE(env_sbs_crm, t, crm_dt_be_list_entry));
        // Clearing leaves nr_enqs at 0 until a vote brings the count. A test that sets be_state to
        // voted by hand must therefore also set nr_enqs when the entry is meant to cover its ENQ.
        std::memset(b, 0, sizeof *b);
        b->be_ndbptr = node;
        b->kr_id = krid;
        b->first_enq_nr = first;
        b->be_state = zeb_tx_jnl_sending;
        b->kr_state = kr_state;
        return b;
    }

    // Lists the entries in the order rdm_find gives them. The nested tests rely on an entry added
    // by the router coming after those the test made.
    static std::vector<crm_be_list_entry *> bles(crm_tr_tx_block *t)
    {
        std::vector<crm_be_list_entry *> v;
        uint32_t ctx = 0;
        while (auto *b = static_cast<crm_be_list_entry *>(rdm_find(t, crm_dt_be_list_entry, &ctx)))
            v.push_back(b);
        return v;
    }

    static crm_vote_msg_t vote(const crm_tr_tx_block *t, uint32_t krid, uint32_t first, uint32_t nr, int state,
                               uint32_t kr_state = crm_krs_active, uint32_t csn = 0, int32_t status = 0)
    {
        crm_vote_msg_t v{};
        v.hdr.code = crm_tr_vote_from_be;
        v.hdr.txdx = t->tb_txdx;
        v.hdr.status = status;
        v.data.kr_id = krid;
        v.data.first_kr_enq = first;
        v.data.nr_kr_enqs = nr;
        // The state is an int in the parameters and is narrowed here, so that a test can also send
        // values outside the enumeration, such as -1 or 12.
        v.data.state = (int8_t)state;
        v.data.commit_seq_nr = csn;
        v.data.kr_state = (uint8_t)kr_state;
        return v;
    }

    // A vote request with an XID of gtrid + bqual bytes when formatid is not -1.
    static std::vector<uint8_t> vreq(const crm_tx_dx_t &t, uint32_t code, uint32_t nr, int32_t formatid = -1,
                                     int32_t gtrid = 0, int32_t bqual = 0)
    {
        // A formatid of -1 means no XID: the message is then the bare structure and both lengths
        // are 0, whatever the caller passed. Otherwise the XID bytes follow the structure
        // directly, gtrid first and then bqual.
        uint32_t x = formatid == -1 ? 0 : (uint32_t)(gtrid + bqual);
        std::vector<uint8_t> m(sizeof(crm_vreq_msg_t) + x, 0);
        auto *r = reinterpret_cast<crm_vreq_msg_t *>(m.data());
        r->hdr.code = (uint8_t)code;
        r->hdr.txdx = t;
        r->data.nr_tx_enqs = nr;
        r->data.xid_formatid = formatid;
        r->data.xid_gtrid_len = formatid == -1 ? 0 : gtrid;
        r->data.xid_bqual_len = formatid == -1 ? 0 : bqual;
        // Each byte tells its own position, so a test can see whether the XID arrived whole:
        // lengths 3 and 2 give 0xA0 to 0xA4.
        for (uint32_t i = 0; i < x; i++)
            m[sizeof(crm_vreq_msg_t) + i] = (uint8_t)(0xA0 + i);
        return m;
    }
    static const crm_vreq_msg_t *as_vreq(const std::vector<uint8_t> &m)
    {
        // Only a view into the vector's storage, so the vector has to outlive every use of the
        // pointer.
        return reinterpret_cast<const crm_vreq_msg_t *>(m.data());
    }
    void vreq_from_fe(crm_tr_tx_block *t, uint32_t nr, int32_t formatid = -1, int32_t g = 0, int32_t b = 0)
    {
        // The message is held in a named vector for the length of the call, because the handler
        // gets a pointer into it.
        auto m = vreq(t->tb_txdx, crm_tr_vreq_from_fe, nr, formatid, g, b);
        crmtr_vreq_from_fe(fdb, as_vreq(m), (uint32_t)m.size(), fe);
    }
    // The sending node is given apart from the vote, so a test can let one node vote for a key
    // range that another one serves.
    void vote_from(ncf_ndb_t *node, const crm_vote_msg_t &v) { crmtr_vote_from_be(fdb, &v, node); }
};

// ---------------------------------------------------------------------------
// The commit decision
// ---------------------------------------------------------------------------

TEST_F(TrVote, OnlyBackEndsVoteForKeyRanges)
{
    // The front end of the transaction asked for the vote; a vote of its
    // own for a key range it does not serve decides nothing.
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    vreq_from_fe(t, 1);
    uint32_t anomalies = crm_g.anomalies;
    // Both a voted and a commit state are tried, since either could otherwise decide a transaction
    // with a single ENQ. Each refused vote adds one anomaly, which makes the 2 expected below.
    vote_from(fe, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
    vote_from(fe, vote(t, kK1, 1, 1, zeb_tx_jnl_commit));
    EXPECT_EQ(t->state, crm_rts_voting);
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
    EXPECT_TRUE(sent(crm_be_commit_from_tr).empty());
    EXPECT_EQ(crm_g.anomalies, anomalies + 2);
    // The same vote from beta commits, which shows that it was the sender that got the others
    // refused and that they left beta's entry usable.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
    EXPECT_EQ(t->state, crm_rts_commit);
}

TEST_F(TrVote, TwoUnshadowedEnqsCommitWhenTheSecondVoteArrives)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    ble(t, gamma, kK2, 2);
    vreq_from_fe(t, 2);
    EXPECT_EQ(t->state, crm_rts_voting);
    EXPECT_EQ(t->nr_tx_enqs, 2u);
    // Both back ends are asked with one message, and it carries the count for the whole
    // transaction, not the share of each receiver.
    ASSERT_EQ(sent(crm_be_vreq_from_tr).size(), 1u);
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].vreq().data.nr_tx_enqs, 2u);
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].bytes.size(), sizeof(crm_vreq_msg_t));

    // Covers 1 of the 2 ENQs, so neither the front end nor a back end may hear of a commit yet.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
    EXPECT_EQ(t->state, crm_rts_voting);
    EXPECT_TRUE(sent(crm_be_commit_from_tr).empty());
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());

    vote_from(gamma, vote(t, kK2, 2, 1, zeb_tx_jnl_voted));
    EXPECT_EQ(t->state, crm_rts_commit);
    EXPECT_EQ(receivers(crm_fe_commit_from_tr), std::vector<ncf_ndb_t *>{fe});
    std::vector<ncf_ndb_t *> to = receivers(crm_be_commit_from_tr);
    // The order in which the back ends are told does not matter. Both lists are sorted by pointer,
    // so that the comparison only checks that each is there exactly once.
    std::sort(to.begin(), to.end());
    std::vector<ncf_ndb_t *> want{beta, gamma};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(to, want) << "each back end once";
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_accepts, 1u);

    // A late repeat only repeats the decision to the back ends.
    g_sent.clear();
    // A back end that votes again may have missed the commit, so it is repeated to the back ends;
    // the front end is not told twice and the accept is not counted twice.
    vote_from(gamma, vote(t, kK2, 2, 1, zeb_tx_jnl_voted));
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
    EXPECT_EQ(sent(crm_be_commit_from_tr).size(), 1u);
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_accepts, 1u);
    EXPECT_EQ(anomalies(), 0u);
}

TEST_F(TrVote, ShadowedEnqForwardsThePrimaryCsnAndWaitsForBoth)
{
    crm_tr_tx_block *t = trtb(crm_rts_voting, 1);
    crm_be_list_entry *pri = ble(t, beta, kK1, 1, crm_krs_pri_act);
    crm_be_list_entry *sec = ble(t, delta, kK1Sec, 1, crm_krs_sec_act);

    // The primary's vote brings the commit sequence number 77. The router keeps it in the
    // primary's entry and passes the vote on to delta.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted, crm_krs_pri_act, 77));
    EXPECT_EQ(t->state, crm_rts_voting) << "the secondary has not voted";
    EXPECT_EQ(pri->commit_seq_nr, 77u);
    ASSERT_EQ(sent(crm_be_pri_vote_from_tr).size(), 1u);
    crm_vote_msg_t fwd = sent(crm_be_pri_vote_from_tr)[0].vote();
    EXPECT_EQ(sent(crm_be_pri_vote_from_tr)[0].to, std::vector<ncf_ndb_t *>{delta});
    EXPECT_EQ(sent(crm_be_pri_vote_from_tr)[0].bytes.size(), sizeof(crm_vote_msg_t));
    // The forwarded vote names the secondary's own key range, not the primary's kK1, while the ENQ
    // number and the sequence number stay as they were.
    EXPECT_EQ(fwd.data.kr_id, kK1Sec);
    EXPECT_EQ(fwd.data.commit_seq_nr, 77u);
    EXPECT_EQ(fwd.data.first_kr_enq, 1u);
    EXPECT_TRUE(sent(crm_be_commit_from_tr).empty());

    // The secondary sends sequence number 0 and still completes the pair. The two votes cover one
    // ENQ, which equals the count of 1, and the transaction commits.
    vote_from(delta, vote(t, kK1Sec, 1, 1, zeb_tx_jnl_voted, crm_krs_sec_act, 0));
    EXPECT_EQ(t->state, crm_rts_commit);
    EXPECT_EQ(sec->be_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(crmtr_ble_voted_enqs(t), 1u) << "a shadowed ENQ counts once";
    EXPECT_EQ(sent(crm_fe_commit_from_tr).size(), 1u);
}

TEST_F(TrVote, SecondaryVoteWithoutItsPrimaryDefersAReplay)
{
    crm_tr_tx_block *t = trtb(crm_rts_voting, 1);
    // Only the secondary's entry exists, as if the primary's had been lost. Its vote covers
    // nothing by itself; the router only sets deferred_replay_reqd, which the transaction scan
    // later turns into a replay request to the front end.
    ble(t, delta, kK1Sec, 1, crm_krs_sec_act);
    vote_from(delta, vote(t, kK1Sec, 1, 1, zeb_tx_jnl_voted, crm_krs_sec_act, 0));
    EXPECT_TRUE(t->deferred_replay_reqd);
    EXPECT_EQ(t->state, crm_rts_voting) << "a secondary alone does not commit a shadowed ENQ";
}

TEST_F(TrVote, EveryEnqExpendableCommitsWithNoBackEnd)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    // Both ENQs the front end counts were dropped for want of a destination, so 2 less 2 leaves no
    // vote to wait for, and the request itself commits the transaction.
    t->nodstfnds_ignored = 2;
    vreq_from_fe(t, 2);
    EXPECT_EQ(t->state, crm_rts_commit);
    EXPECT_EQ(receivers(crm_fe_commit_from_tr), std::vector<ncf_ndb_t *>{fe});
    EXPECT_TRUE(sent(crm_be_vreq_from_tr).empty());
    EXPECT_TRUE(sent(crm_be_commit_from_tr).empty());
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_rq_commits, 1u);
}

TEST_F(TrVote, NestedTransactionAsksTheFrontEndToPrepareOnceThenCommits)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    // One ENQ to beta and the FE's own participant.
    vreq_from_fe(t, 2, 7, 3, 2);
    EXPECT_EQ(fdb->fdb_cn_crmrt_tx_rq_prepares, 1u);
    ASSERT_NE(t->xid_data_ptr, nullptr);
    EXPECT_EQ(t->vreq.xid_data[0], 0xA0);
    EXPECT_EQ(t->vreq.xid_data[4], 0xA4);
    std::vector<crm_be_list_entry *> v = bles(t);
    // The router added the second entry itself when the request brought an XID: the front end
    // takes part like a back end and has the last ENQ number, here 2 of 2.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1]->kr_id, CRM_KRID_FE_PARTICIPANT);
    EXPECT_EQ(v[1]->be_ndbptr, fe);
    EXPECT_EQ(v[1]->first_enq_nr, 2u) << "the FE participant is the last ENQ";
    ASSERT_EQ(sent(crm_be_vreq_from_tr).size(), 1u);
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].bytes.size(), sizeof(crm_vreq_msg_t) + 5);
    // The front end's participant is not asked along with the back ends; its turn comes when all
    // the other ENQs have their votes.
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].to, std::vector<ncf_ndb_t *>{beta});

    // With beta's vote 1 of 2 ENQs is covered and only the participant is left, so the front end
    // is asked to prepare. That moves its entry to the prepare state, and the repeated vote on the
    // next line does not ask again.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted)); // a repeat
    EXPECT_EQ(receivers(crm_fe_vreq_from_tr), std::vector<ncf_ndb_t *>{fe}) << "asked once";
    EXPECT_EQ(v[1]->be_state, (uint32_t)zeb_tx_jnl_prepare);
    EXPECT_EQ(t->state, crm_rts_voting);

    // The front end votes here under the participant's key range, the one case in this suite where
    // a vote from it counts towards the commit.
    vote_from(fe, vote(t, CRM_KRID_FE_PARTICIPANT, 2, 1, zeb_tx_jnl_voted));
    EXPECT_EQ(t->state, crm_rts_commit);
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty()) << "the FE's participant learns it as a back end";
    EXPECT_FALSE(sent(crm_be_commit_from_tr).empty());
}

TEST_F(TrVote, NestedWithOnlyTheFrontEndParticipantPreparesAtOnce)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    // The count of 1 is the participant itself. There is no back end to wait for, so the request
    // leads straight to the prepare, with no vote in between.
    vreq_from_fe(t, 1, 7, 1, 1);
    std::vector<crm_be_list_entry *> v = bles(t);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->be_state, (uint32_t)zeb_tx_jnl_prepare);
    EXPECT_EQ(receivers(crm_fe_vreq_from_tr), std::vector<ncf_ndb_t *>{fe});
    EXPECT_TRUE(sent(crm_be_vreq_from_tr).empty());
}

TEST_F(TrVote, RouterCallOutVotesBeforeTheBackEndsAreAsked)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    // The call-out's entry has first ENQ 0, which is no ENQ of the transaction, so its vote opens
    // the way to the back ends without adding to the votes.
    ble(t, self, CRM_KRID_TR_CALLOUT, 0);
    ble(t, beta, kK1, 1);
    vreq_from_fe(t, 1);
    ASSERT_EQ(sent(crm_be_vreq_from_tr).size(), 1u);
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].to, std::vector<ncf_ndb_t *>{self});

    g_sent.clear();
    // Only this vote releases the request to beta. It leaves 0 of 1 ENQs covered, so the
    // transaction is still voting until beta answers.
    vote_from(self, vote(t, CRM_KRID_TR_CALLOUT, 0, 1, zeb_tx_jnl_voted));
    ASSERT_EQ(sent(crm_be_vreq_from_tr).size(), 1u);
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].to, std::vector<ncf_ndb_t *>{beta});
    EXPECT_EQ(sent(crm_be_vreq_from_tr)[0].vreq().data.nr_tx_enqs, 1u);
    EXPECT_EQ(t->state, crm_rts_voting) << "the call-out's vote covers no ENQ";

    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
    EXPECT_EQ(t->state, crm_rts_commit);
}

TEST_F(TrVote, VoteRequestWhileAReplayIsOutstandingIsKeptWithNoCount)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    // With a replay outstanding the block keeps the front end's count of 2, but the request stored
    // for the back ends, and every copy sent, carries 0. A request with a count of 0 does not
    // bring a transaction to voting, as the back-end request test below shows.
    t->replay_reqd = ZEB_TRUE;
    vreq_from_fe(t, 2);
    EXPECT_EQ(t->nr_tx_enqs, 2u);
    EXPECT_EQ(t->vreq.msg.data.nr_tx_enqs, 0u);
    for (const sent_t &s : sent(crm_be_vreq_from_tr))
        EXPECT_EQ(s.vreq().data.nr_tx_enqs, 0u);
}

TEST_F(TrVote, VoteRequestForADecidedTransactionRepeatsTheOutcomeToTheFrontEnd)
{
    struct row_t {
        uint32_t state;
        uint8_t code;
    } rows[] = {{crm_rts_commit, crm_fe_commit_from_tr}, {crm_rts_abort, crm_fe_abort_from_tr}};
    for (const row_t &r : rows) {
        g_sent.clear();
        crm_tr_tx_block *t = trtb(r.state, 1);
        // The block does not know its front end, so the handler has to take it from the sender of
        // the request before it can repeat the outcome.
        t->fe_ndbptr = nullptr;
        ble(t, beta, kK1, 1);
        // Back ends are not asked again: the decision stands, and a new round of votes could not
        // change it.
        vreq_from_fe(t, 1);
        EXPECT_EQ(t->state, r.state);
        EXPECT_EQ(t->fe_ndbptr, fe);
        EXPECT_EQ(receivers(r.code), std::vector<ncf_ndb_t *>{fe}) << r.state;
        EXPECT_TRUE(sent(crm_be_vreq_from_tr).empty());
    }
}

// ---------------------------------------------------------------------------
// Aborts
// ---------------------------------------------------------------------------

TEST_F(TrVote, AbortVotesAbortTheTransactionWithTheirStatus)
{
    // One abort vote is enough, although gamma has not voted. The statuses TXTIMOUT and REPLYDIFF
    // both become TIMOUTABORT, others such as SRVABOTX go through unchanged, and a back end still
    // in the prepare state aborts the transaction with FELINLOS. The front end gets the resulting
    // status in the message header.
    struct row_t {
        int state;
        int32_t status;
        int32_t want;
    } rows[] = {
        {zeb_tx_jnl_abort, (int32_t)ZEB_STS_TXTIMOUT, (int32_t)CRM_STS_TIMOUTABORT},
        {zeb_tx_jnl_abort, (int32_t)ZEB_STS_REPLYDIFF, (int32_t)CRM_STS_TIMOUTABORT},
        {zeb_tx_jnl_abort, (int32_t)ZEB_STS_SRVABOTX, (int32_t)ZEB_STS_SRVABOTX},
        {zeb_tx_jnl_prepare, (int32_t)ZEB_STS_OK, (int32_t)ZEB_STS_FELINLOS},
    };
    for (const row_t &r : rows) {
        g_sent.clear();
        // Every row needs a block of its own, since an abort is final and a later vote would only
        // repeat it.
        crm_tr_tx_block *t = trtb(crm_rts_voting, 2);
        crm_be_list_entry *b1 = ble(t, beta, kK1, 1);
        ble(t, gamma, kK2, 2);
        vote_from(beta, vote(t, kK1, 1, 1, r.state, crm_krs_active, 0, r.status));
        SCOPED_TRACE(r.state);
        EXPECT_EQ(t->state, crm_rts_abort);
        EXPECT_EQ(t->status, r.want);
        if (r.state == zeb_tx_jnl_abort) {
            EXPECT_EQ(b1->be_state, (uint32_t)zeb_tx_jnl_abort);
        }
        ASSERT_EQ(sent(crm_fe_abort_from_tr).size(), 1u);
        EXPECT_EQ(sent(crm_fe_abort_from_tr)[0].hdr().status, r.want);
        EXPECT_FALSE(sent(crm_be_abort_from_tr).empty());
        EXPECT_TRUE(sent(crm_be_commit_from_tr).empty());
    }
}

TEST_F(TrVote, NestedAbortVoteDoesNotTellTheFrontEnd)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    vreq_from_fe(t, 2, 7, 1, 1);
    // Drops the vote requests already sent, so that only messages caused by the abort are looked
    // at.
    g_sent.clear();
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_abort, crm_krs_active, 0, (int32_t)ZEB_STS_SRVABOTX));
    EXPECT_EQ(t->state, crm_rts_abort);
    // In a nested transaction the front end takes part as a back end, so it learns of the abort by
    // the back ends' message and gets no separate one.
    EXPECT_TRUE(sent(crm_fe_abort_from_tr).empty());
    EXPECT_FALSE(sent(crm_be_abort_from_tr).empty());
}

TEST_F(TrVote, VotesAfterTheDecisionRepeatIt)
{
    struct row_t {
        uint32_t state;
        uint8_t code;
    } rows[] = {{crm_rts_commit, crm_be_commit_from_tr}, {crm_rts_abort, crm_be_abort_from_tr}};
    for (const row_t &r : rows) {
        g_sent.clear();
        crm_tr_tx_block *t = trtb(r.state, 1);
        ble(t, beta, kK1, 1);
        // The vote itself would be enough to commit, so the abort row also shows that a late vote
        // cannot turn a decision around.
        vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
        EXPECT_EQ(t->state, r.state);
        EXPECT_EQ(receivers(r.code), std::vector<ncf_ndb_t *>{beta});
        EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
        EXPECT_TRUE(sent(crm_fe_abort_from_tr).empty());
    }
}

TEST_F(TrVote, VotedPrimaryTurnedSecondaryAfterTheCommitRollsBack)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, 1);
    crm_be_list_entry *pri = ble(t, beta, kK1, 1, crm_krs_pri_act);
    crm_be_list_entry *sec = ble(t, delta, kK1Sec, 1, crm_krs_sec_act);
    // Sets up a pair that has voted in full: both entries voted and covering one ENQ, with the
    // primary's sequence number 41 on record.
    pri->be_state = sec->be_state = zeb_tx_jnl_voted;
    pri->commit_seq_nr = 41;
    pri->nr_enqs = sec->nr_enqs = 1;

    // Beta reports the key range as secondary and its own work as still sending, although it had
    // voted as primary. Its entry takes over both values, and delta's entry is marked as having
    // changed part.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_sending, crm_krs_sec_act, 0));
    EXPECT_TRUE(sec->be_partstate_change);
    EXPECT_EQ(pri->kr_state, (uint32_t)crm_krs_sec_act);
    EXPECT_EQ(pri->be_state, (uint32_t)zeb_tx_jnl_sending);
    ASSERT_EQ(sent(crm_be_pri_vote_from_tr).size(), 1u);
    // The vote now goes the other way: beta, as the new secondary, is sent the sequence number 41
    // that it gave itself as primary, together with the commit.
    EXPECT_EQ(sent(crm_be_pri_vote_from_tr)[0].to, std::vector<ncf_ndb_t *>{beta});
    EXPECT_EQ(sent(crm_be_pri_vote_from_tr)[0].vote().data.commit_seq_nr, 41u);
    EXPECT_FALSE(sent(crm_be_commit_from_tr).empty());
}

TEST_F(TrVote, LocalFrontEndsSingleEnqIsForgottenOnTheCommitVote)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, 1);
    // With the front end on the router's own node and one single ENQ, the commit vote finishes
    // everything, and the block goes within the handler without waiting for a scan pass.
    t->fe_ndbptr = self;
    crm_be_list_entry *b = ble(t, beta, kK1, 1);
    b->be_state = zeb_tx_jnl_voted;
    // The id is copied first because the vote deletes the block; t must not be used after it.
    uint32_t tid[7];
    std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_commit));
    EXPECT_EQ(receivers(crm_be_forget_from_tr), std::vector<ncf_ndb_t *>{beta});
    crm_tr_tx_block *found = nullptr;
    EXPECT_FALSE(crmtr_find_trtb(tid, &found));
}

// ---------------------------------------------------------------------------
// Vote requests from back ends
// ---------------------------------------------------------------------------

TEST_F(TrVote, BackEndVoteRequestRebuildsAForgottenTransaction)
{
    // Only an id is made and no block, so the router knows nothing of this transaction when the
    // back end asks.
    crm_tx_dx_t d = txdx();
    auto m = vreq(d, crm_tr_vreq_from_be, 3, 9, 2, 2);
    as_vreq(m); // (layout)
    // Set by hand because vreq leaves it 0; the handler carries it over into the new block.
    reinterpret_cast<crm_vreq_msg_t *>(m.data())->hdr.uncertain = 1;
    crmtr_vreq_from_be(fdb, as_vreq(m), (uint32_t)m.size(), beta);
    crm_tr_tx_block *t = nullptr;
    ASSERT_TRUE(crmtr_find_trtb(d.tx_id, &t));
    EXPECT_EQ(t->state, crm_rts_voting);
    EXPECT_EQ(t->nr_tx_enqs, 3u);
    EXPECT_TRUE(t->crp_in_prg);
    // The rebuilt block has no front end and no back-end entries, so the router can only get the
    // ENQs back by a replay.
    EXPECT_TRUE(t->replay_reqd) << "no FE known";
    EXPECT_TRUE(t->uncertain);
    EXPECT_EQ(t->fe_ndbptr, nullptr);
    ASSERT_NE(t->xid_data_ptr, nullptr);
    EXPECT_EQ(t->vreq.msg.data.xid_gtrid_len, 2);
    EXPECT_EQ(t->vreq.xid_data[3], 0xA3);

    // Without a count it waits in enqing.
    crm_tx_dx_t d2 = txdx();
    auto m2 = vreq(d2, crm_tr_vreq_from_be, 0);
    // A count of 0 says that the number of ENQs is not known, so no set of votes could be called
    // complete, and the new block stays in enqing.
    crmtr_vreq_from_be(fdb, as_vreq(m2), (uint32_t)m2.size(), beta);
    ASSERT_TRUE(crmtr_find_trtb(d2.tx_id, &t));
    EXPECT_EQ(t->state, crm_rts_enqing);
}

TEST_F(TrVote, BackEndVoteRequestIsAnsweredToThatBackEndAlone)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    ble(t, gamma, kK2, 2);
    // A value that nothing else sets, to show that the answer's header takes its reason status
    // from the block.
    t->rsnsts = 0x40;
    auto m = vreq(t->tb_txdx, crm_tr_vreq_from_be, 2, 5, 1, 3);
    // The request moves the transaction to voting with the count it brings, but only gamma is
    // asked in return; beta has an entry too and hears nothing.
    crmtr_vreq_from_be(fdb, as_vreq(m), (uint32_t)m.size(), gamma);
    EXPECT_EQ(t->state, crm_rts_voting);
    EXPECT_EQ(t->nr_tx_enqs, 2u);
    EXPECT_TRUE(t->crp_in_prg);
    ASSERT_EQ(sent(crm_be_vreq_from_tr).size(), 1u);
    const sent_t s = sent(crm_be_vreq_from_tr)[0];
    EXPECT_EQ(s.to, std::vector<ncf_ndb_t *>{gamma});
    EXPECT_EQ(s.bytes.size(), sizeof(crm_vreq_msg_t) + 4);
    EXPECT_EQ(s.vreq().hdr.rsnsts, 0x40u);
    EXPECT_EQ(s.bytes[sizeof(crm_vreq_msg_t) + 3], 0xA3);
}

// ---------------------------------------------------------------------------
// What a peer can bring that the router does not act on
// ---------------------------------------------------------------------------

TEST_F(TrVote, VotesWithImpossibleStatesAreDroppedAndCounted)
{
    // In the last row the vote state is good and only the key range state 7 is not, so both fields
    // have to be checked before anything is stored.
    struct row_t {
        int state;
        uint32_t kr_state;
    } rows[] = {
        {zeb_tx_jnl_pri_forget, crm_krs_active}, {zeb_tx_jnl_deferred, crm_krs_active},
        {zeb_tx_jnl_prepared, crm_krs_active},   {-1, crm_krs_active},
        {12, crm_krs_active},                    {zeb_tx_jnl_voted, 7},
    };
    for (const row_t &r : rows) {
        g_sent.clear();
        uint32_t before = crm_g.anomalies;
        crm_tr_tx_block *t = trtb(crm_rts_voting, 1);
        crm_be_list_entry *b = ble(t, beta, kK1, 1);
        vote_from(beta, vote(t, kK1, 1, 1, r.state, r.kr_state));
        SCOPED_TRACE(r.state);
        EXPECT_EQ(crm_g.anomalies, before + 1);
        // The entry still has the state ble gave it: a dropped vote may not leave half of its data
        // behind.
        EXPECT_EQ(b->be_state, (uint32_t)zeb_tx_jnl_sending);
        EXPECT_EQ(t->state, crm_rts_voting);
        EXPECT_TRUE(g_sent.empty());
    }
    // The same states handed to the counting directly.
    crm_tr_tx_block *t = trtb(crm_rts_voting, 1);
    crm_vote_msg_t v = vote(t, kK1, 1, 1, zeb_tx_jnl_deferred);
    uint32_t before = crm_g.anomalies;
    // Called without the handler in front, so the refusal must come from the counting itself and
    // not only from the checks made on arrival.
    crmtr_process_vote(t, &v, beta);
    EXPECT_EQ(crm_g.anomalies, before + 1);
    EXPECT_EQ(t->state, crm_rts_voting);
}

TEST_F(TrVote, VoteForARouterBlockInAnImpossibleStateIsDropped)
{
    crm_tr_tx_block *t = trtb(crm_rts_voting, 1);
    ble(t, beta, kK1, 1);
    // None of the router's states, so no rule says what a vote should do; the message is counted
    // and the block left exactly as it was.
    t->state = 9;
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_voted));
    EXPECT_EQ(anomalies(), 1u);
    EXPECT_EQ(t->state, 9u);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(TrVote, VoteRequestDoesNotRebuildAnExistingBlock)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, 1);
    auto m = vreq(t->tb_txdx, crm_tr_vreq_from_be, 5);
    // Building a block from a request is only for a transaction the router does not know. Here one
    // exists and is committed, so the count stays 1 instead of 5 and no recovery is marked.
    crmtr_request_vote(fdb, as_vreq(m), (uint32_t)m.size(), nullptr);
    EXPECT_EQ(anomalies(), 1u);
    EXPECT_EQ(t->state, crm_rts_commit);
    EXPECT_EQ(t->nr_tx_enqs, 1u);
    EXPECT_FALSE(t->crp_in_prg);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(TrVote, VoteRequestsWhoseXidDoesNotFitAreDropped)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    crm_tx_dx_t fresh = txdx();
    struct row_t {
        const char *what;
        int32_t g, b;
        uint32_t cut; // bytes missing at the end
    } rows[] = {{"over 128 bytes", 100, 100, 0}, {"negative", -4, 8, 0}, {"bytes missing", 3, 3, 2}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t before = crm_g.anomalies;
        // The same bad message goes to all three entrances, the last one with an id that has no
        // block, hence three anomalies for each row.
        for (int which = 0; which < 3; which++) {
            // The builder sizes its buffer by the lengths, so it gets 0 in place of a negative
            // one; the bad value is written into the finished message on the next line.
            auto m = vreq(which == 2 ? fresh : t->tb_txdx, crm_tr_vreq_from_fe, 1, 4, r.g < 0 ? 0 : r.g, r.b);
            reinterpret_cast<crm_vreq_msg_t *>(m.data())->data.xid_gtrid_len = r.g;
            uint32_t len = (uint32_t)m.size() - r.cut;
            if (which == 0)
                crmtr_vreq_from_fe(fdb, as_vreq(m), len, fe);
            else if (which == 1)
                crmtr_vreq_from_be(fdb, as_vreq(m), len, beta);
            else
                crmtr_request_vote(fdb, as_vreq(m), len, nullptr);
        }
        EXPECT_EQ(crm_g.anomalies, before + 3);
    }
    EXPECT_EQ(t->state, crm_rts_enqing);
    EXPECT_EQ(t->xid_data_ptr, nullptr);
    // The checks come before the block is made, so a refused request leaves no empty transaction
    // behind.
    crm_tr_tx_block *none = nullptr;
    EXPECT_FALSE(crmtr_find_trtb(fresh.tx_id, &none));
    EXPECT_TRUE(g_sent.empty());
}

// A hostile back end's counts: none of them commits a transaction whose
// other back end has not voted.
TEST_F(TrVote, AbsurdEnqCountsNeitherWrapNorCommitEarly)
{
    // In 32 bits a first ENQ of 1 plus a count of 0xFFFFFFFF wraps to 0, and 0xFFFFFFFF plus 2
    // wraps to 1, so a plain end-of-range sum would look small. A count of all ones is not taken
    // as a vote at all: with gamma's single vote 1 of 2 ENQs is covered and the transaction keeps
    // voting.
    struct row_t {
        const char *what;
        uint32_t first;
        uint32_t nr;
        uint32_t second_nr; // gamma's honest vote afterwards (0: none)
        bool commit_after_second;
    } rows[] = {
        {"all ones", 1, 0xFFFFFFFFu, 0, false},
        {"all ones is no vote: the other's alone does not commit", 1, 0xFFFFFFFFu, 1, false},
        {"more ENQs than it got", 1, 2, 0, false},
        {"more ENQs than it got, then the other votes", 1, 2, 1, true},
        {"absurd first ENQ", 0xFFFFFFFFu, 2, 0, false},
        {"absurd first ENQ and all ones", 0xFFFFFFFFu, 0xFFFFFFFFu, 1, false},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        g_sent.clear();
        crm_tr_tx_block *t = trtb(crm_rts_voting, 2);
        ble(t, beta, kK1, 1);
        ble(t, gamma, kK2, 2);
        // Beta got ENQ 1 only. When it claims 2, the total would match the count of 2, yet ENQ 2
        // is gamma's and still needs gamma's own vote.
        vote_from(beta, vote(t, kK1, r.first, r.nr, zeb_tx_jnl_voted));
        EXPECT_EQ(t->state, crm_rts_voting);
        EXPECT_TRUE(sent(crm_be_commit_from_tr).empty());
        EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
        // Whatever a back end claims, the covered number stays within what the front end asked
        // for.
        EXPECT_LE(crmtr_ble_voted_enqs(t), 2u);
        if (r.second_nr != 0) {
            vote_from(gamma, vote(t, kK2, 2, r.second_nr, zeb_tx_jnl_voted));
            EXPECT_EQ(t->state, r.commit_after_second ? crm_rts_commit : crm_rts_voting);
            EXPECT_EQ(sent(crm_fe_commit_from_tr).size(), r.commit_after_second ? 1u : 0u);
        }
    }
}

TEST_F(TrVote, CommitVoteOnlyDecidesWhenEveryEnqHasAVote)
{
    // Before the front end asked: no client accepted.
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    ble(t, beta, kK1, 1);
    // A commit vote would settle the one ENQ, but without the front end's request the number of
    // ENQs is still open, so it is refused and counted.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_commit));
    EXPECT_EQ(t->state, crm_rts_enqing);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(anomalies(), 1u);

    // Another back end's ENQ has no vote yet.
    t = trtb(crm_rts_voting, 2);
    ble(t, beta, kK1, 1);
    crm_be_list_entry *g = ble(t, gamma, kK2, 2);
    // Beta claims both ENQs and a commit, but gamma's entry for ENQ 2 is still sending. The router
    // trusts its own entries over the claim and adds the second anomaly.
    vote_from(beta, vote(t, kK1, 1, 2, zeb_tx_jnl_commit));
    EXPECT_EQ(t->state, crm_rts_voting);
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
    EXPECT_EQ(anomalies(), 2u);
    // Gives gamma's entry its vote by hand, with a count of 1 so that it covers ENQ 2. The same
    // kind of commit vote from beta is now accepted.
    g->be_state = zeb_tx_jnl_voted;
    g->nr_enqs = 1;
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_commit));
    EXPECT_EQ(t->state, crm_rts_commit);

    // A back end that held every ENQ (on two key ranges) committed on its own.
    g_sent.clear();
    t = trtb(crm_rts_voting, 2);
    crm_be_list_entry *b1 = ble(t, beta, kK1, 1);
    crm_be_list_entry *b2 = ble(t, beta, kK2, 2);
    // Names only the first key range, but no other node holds an ENQ, so the commit is taken for
    // all of beta's entries and both change state.
    vote_from(beta, vote(t, kK1, 1, 1, zeb_tx_jnl_commit));
    EXPECT_EQ(t->state, crm_rts_commit);
    EXPECT_EQ(b1->be_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(b2->be_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(receivers(crm_fe_commit_from_tr), std::vector<ncf_ndb_t *>{fe});
    EXPECT_EQ(anomalies(), 2u);
}

TEST_F(TrVote, FrontEndCountingFewerEnqsThanWereDroppedIsRefused)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, 0);
    // More ENQs were dropped than the front end says it sent: 2 less 3 leaves no meaningful number
    // to wait for. The request is refused before the block changes, so it stays in enqing.
    t->nodstfnds_ignored = 3;
    vreq_from_fe(t, 2);
    EXPECT_EQ(anomalies(), 1u);
    EXPECT_EQ(t->state, crm_rts_enqing);
    EXPECT_TRUE(g_sent.empty());

    // Everything dropped, says the front end, but a back end got an ENQ.
    t = trtb(crm_rts_enqing, 0);
    t->nodstfnds_ignored = 1;
    // The numbers alone, 1 sent and 1 dropped, would commit at once as in the expendable case
    // above. The entry for ENQ 2 contradicts them, so the router must look at its entries before
    // it takes that short way.
    ble(t, beta, kK1, 2);
    vreq_from_fe(t, 1);
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_EQ(t->state, crm_rts_enqing);
    EXPECT_TRUE(sent(crm_fe_commit_from_tr).empty());
}

// ---------------------------------------------------------------------------
// The look-ups
// ---------------------------------------------------------------------------

TEST_F(TrVote, CountingRulesOfDuplicateAndShadowedEntries)
{
    // Two unshadowed entries for the same ENQ are alternatives: one voted entry is enough, and two
    // still count once. A primary and a secondary belong together and count only when both have
    // voted.
    struct row_t {
        const char *what;
        uint32_t kr1, st1; // the first BLE of ENQ 1
        uint32_t kr2, st2; // a later BLE of ENQ 1 on another node
        uint32_t want;
    } rows[] = {
        {"unshadowed, first voted", crm_krs_active, zeb_tx_jnl_voted, crm_krs_active, zeb_tx_jnl_voted, 1},
        {"unshadowed, only the later voted", crm_krs_active, zeb_tx_jnl_sending, crm_krs_active,
         zeb_tx_jnl_voted, 1},
        {"unshadowed, only the first voted", crm_krs_active, zeb_tx_jnl_voted, crm_krs_active,
         zeb_tx_jnl_sending, 1},
        {"pair, both voted", crm_krs_pri_act, zeb_tx_jnl_voted, crm_krs_sec_act, zeb_tx_jnl_voted, 1},
        {"pair, primary alone", crm_krs_pri_act, zeb_tx_jnl_voted, crm_krs_sec_act, zeb_tx_jnl_sending, 0},
        {"pair, secondary alone", crm_krs_pri_act, zeb_tx_jnl_sending, crm_krs_sec_act, zeb_tx_jnl_voted, 0},
        {"exception covers nothing", crm_krs_active, zeb_tx_jnl_exception, crm_krs_active, zeb_tx_jnl_sending,
         0},
        {"abort covers nothing", crm_krs_active, zeb_tx_jnl_abort, crm_krs_active, zeb_tx_jnl_sending, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        crm_tr_tx_block *t = trtb(crm_rts_voting, 1);
        crm_be_list_entry *a = ble(t, beta, kK1, 1, r.kr1);
        crm_be_list_entry *b = ble(t, delta, kK1Sec, 1, r.kr2);
        a->be_state = r.st1;
        b->be_state = r.st2;
        // Both entries claim the ENQ, so the result of each row depends only on their states and
        // key range states.
        a->nr_enqs = b->nr_enqs = 1;
        EXPECT_EQ(crmtr_ble_voted_enqs(t), r.want);
    }
    crm_tr_tx_block *t = trtb(crm_rts_voting, 0);
    ble(t, beta, kK1, 1)->be_state = zeb_tx_jnl_voted;
    EXPECT_EQ(crmtr_ble_voted_enqs(t), 0u) << "no count without one asked for";
}

TEST_F(TrVote, ForcedRollbackAndKeyRangeStateLookUps)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, 1);
    crm_be_list_entry *pri = ble(t, beta, kK1, 1, crm_krs_pri_act);
    crm_be_list_entry *sec = ble(t, delta, kK1Sec, 1, crm_krs_sec_act);
    // The look-up goes by ENQ number and key range state: ENQ 1 has a secondary, ENQ 2 has none.
    EXPECT_EQ(crmtr_find_ble_in_kr_state(1, t, crm_krs_sec_act), sec);
    EXPECT_EQ(crmtr_find_ble_in_kr_state(2, t, crm_krs_sec_act), nullptr);
    // An entry marked this way is passed over, so a secondary whose part has already changed is
    // not found as the secondary a second time.
    sec->be_partstate_change = ZEB_TRUE;
    EXPECT_EQ(crmtr_find_ble_in_kr_state(1, t, crm_krs_sec_act), nullptr);

    // The checks below change one condition at a time. A forced rollback needs an entry that has
    // voted, a vote from that entry's own node, the vote state sending, and the key range state
    // secondary; with any one of them missing the answer is no.
    crm_vote_msg_t v = vote(t, kK1, 1, 1, zeb_tx_jnl_sending, crm_krs_sec_act);
    EXPECT_FALSE(crmtr_is_forced_rollback(pri, beta, &v)) << "the primary has not voted";
    pri->be_state = zeb_tx_jnl_voted;
    EXPECT_TRUE(crmtr_is_forced_rollback(pri, beta, &v));
    EXPECT_FALSE(crmtr_is_forced_rollback(pri, gamma, &v)) << "another node";
    v.data.state = zeb_tx_jnl_voted;
    EXPECT_FALSE(crmtr_is_forced_rollback(pri, beta, &v));
    v.data.state = zeb_tx_jnl_sending;
    v.data.kr_state = crm_krs_active;
    EXPECT_FALSE(crmtr_is_forced_rollback(pri, beta, &v));

    // Every entry of the node still sending or voted takes the state.
    crm_be_list_entry *other = ble(t, beta, kK2, 2);
    crm_be_list_entry *gone = ble(t, beta, kK2, 3);
    // An entry that has aborted is past voting, so setting the node's votes must leave it alone;
    // sec, on delta, checks that other nodes are left alone too.
    gone->be_state = zeb_tx_jnl_abort;
    crmtr_set_be_votes(zeb_tx_jnl_commit, t, beta);
    EXPECT_EQ(pri->be_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(other->be_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(gone->be_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(sec->be_state, (uint32_t)zeb_tx_jnl_sending);
}

} // namespace
