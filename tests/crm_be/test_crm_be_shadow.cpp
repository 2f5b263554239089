// A shadow secondary's commit order: the primary's votes (engine message
// 19) taken by the secondary, TKBs released to the server queue in CSN
// order and held in runs while they are early, the guess and its early
// vote, read-only transactions, the checks of the message, the bound on
// how far ahead a CSN is believed, and the runs let go when the key range
// leaves secondary-active.  The key range has no server, so every TKB
// released waits in get_sr_wait_q in the order it was released.
#include "besched_fixture.h"

#include "runtime/env_prm.h"

#include <string>
#include <vector>

namespace {

using namespace besched_test;

std::vector<uint8_t> g_codes; // codes the engine sent
uint32_t g_delivered;         // messages delivered to servers

class BeShadow : public BeSched {
protected:
    crm_kr_block *k = nullptr;
    std::vector<rsc_prt_counter_t> counters;
    uint32_t anomalies0 = 0;

    void SetUp() override
    {
        BeSched::SetUp();
        g_codes.clear();
        crm_test_set_send_capture(
            [](ncf_fdb_t *, const void *msg, uint32_t, ncf_ndb_t *const *) { g_codes.push_back(*(const uint8_t *)msg); });
        counters.assign(16, rsc_prt_counter_t{});
        rsc_g.prt_counters = counters.data();
        rsc_g.max_partition = 15;
        anomalies0 = crm_g.anomalies;
    }
    void TearDown() override
    {
        clear_engine();
        crm_test_set_send_capture(nullptr);
        rsc_g.prt_counters = nullptr;
        rsc_g.max_partition = 0;
        BeSched::TearDown();
    }

    // The secondary key range: unjournalled (votes are kept in memory),
    // ordered by CSN unless grouping.
    crm_kr_block *secondary(bool grouping = false, uint32_t high = 0)
    {
        k = krb(kPart7, crm_krs_sec_act);
        k->use_journal = ZEB_FALSE;
        k->csn_grouping = grouping ? ZEB_TRUE : ZEB_FALSE;
        k->srvq_high_sec_csn = high;
        return k;
    }
    // A transaction's TKB on it, its messages all in (the vote request
    // came) or not.
    crm_tx_kr_block *tx(bool all = false, bool read_only = false)
    {
        crm_tx_kr_block *t = tkb(kPart7);
        EXPECT_NE(t, nullptr);
        if (t != nullptr) {
            t->all_enqs_rcvd = all ? ZEB_TRUE : ZEB_FALSE;
            t->read_only = read_only ? ZEB_TRUE : ZEB_FALSE;
            t->enqs_from_tr = 2;
        }
        return t;
    }
    static crm_vote_msg_t vote_msg(const crm_tx_kr_block *t, uint32_t csn)
    {
        crm_vote_msg_t m{};
        m.hdr.code = crm_be_pri_vote_from_tr;
        m.hdr.txdx = t->betb_ptr->tb_txdx;
        m.data.kr_id = t->krb_ptr->kr_id;
        m.data.first_kr_enq = t->first_enq_nr;
        m.data.state = (int8_t)zeb_tx_jnl_voted;
        m.data.commit_seq_nr = csn;
        m.data.kr_state = (uint8_t)crm_krs_pri_act;
        return m;
    }
    void pri_vote(crm_tx_kr_block *t, uint32_t csn, ncf_ndb_t *from = nullptr)
    {
        crm_vote_msg_t m = vote_msg(t, csn);
        crmbe_pri_vote_from_tr(fdb, &m, from != nullptr ? from : router);
    }

    // The router forgets the transaction.
    void forget(const crm_tx_dx_t &d)
    {
        crm_msg_hdr_t f{};
        f.code = crm_be_forget_from_tr;
        f.txdx = d;
        crmbe_forget_from_tr(fdb, &f, router);
    }

    std::vector<uint32_t> queued_csns() const
    {
        std::vector<uint32_t> v;
        for (crm_tx_kr_block *t : queue(&k->get_sr_wait_q))
            v.push_back(t->commit_seq_nr);
        return v;
    }
    // The runs as "[lo,hi]" with their entries' CSNs and linked TKB counts.
    std::string runs() const
    {
        std::string s;
        uint32_t ctx = 0;
        while (auto *r = static_cast<crm_sec_tkb_seq_t *>(rdm_find(k, crm_dt_sec_tkb_seq, &ctx))) {
            s += "[" + std::to_string(r->st_lo_csn) + "," + std::to_string(r->st_hi_csn) + ":";
            uint32_t c2 = 0;
            while (auto *e = static_cast<crm_sec_tkb_seq_csn_t *>(rdm_find(r, crm_dt_sec_tkb_seq_csn, &c2)))
                s += " " + std::to_string(e->sc_csn) + "x" + std::to_string(crm_count_children(e, crm_dt_tx_kr_block));
            s += "]";
        }
        return s;
    }
    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }
};

// The PRI-VOTEs of one key range in arrival order and where each TKB ends:
// queued at once, held in a run, or released by the CSN that closes the
// gap before it.
TEST_F(BeShadow, ReleasesToTheServerQueueInCsnOrder)
{
    struct {
        const char *what;
        uint32_t high;                 // srvq_high_sec_csn before
        std::vector<uint32_t> arrive;  // CSNs of the PRI-VOTEs, in order
        std::string runs_before_last;  // the runs before the last PRI-VOTE
        std::vector<uint32_t> queue;   // CSNs in the server queue at the end
        uint32_t high_after;
    } cases[] = {
        {"6 and 7 wait for 5", 4, {6, 7, 5}, "[6,7: 6x1 7x1]", {5, 6, 7}, 7},
        {"9 starts its own run, 8 extends the first", 4, {6, 7, 9, 8, 5}, "[6,8: 6x1 7x1 8x1][9,9: 9x1]",
         {5, 6, 7, 8, 9}, 9},
        {"a run that ends before another begins stays apart", 4, {7, 6, 5}, "[7,7: 7x1][6,6: 6x1]", {5, 6, 7}, 7},
        {"1 follows 0xFFFFFFFF", 0xFFFFFFFEu, {1, 2, 0xFFFFFFFFu}, "[1,2: 1x1 2x1]", {0xFFFFFFFFu, 1, 2}, 2},
        {"the first of a period goes at once", 0, {10, 12, 11}, "[12,12: 12x1]", {10, 11, 12}, 12},
        {"an older CSN goes at once and leaves the expected one", 10, {8, 11, 13, 12}, "[13,13: 13x1]",
         {8, 11, 12, 13}, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        secondary(false, c.high);
        std::vector<crm_tx_kr_block *> ts;
        for (size_t i = 0; i < c.arrive.size(); i++)
            ts.push_back(tx());
        for (size_t i = 0; i < c.arrive.size(); i++) {
            if (i + 1 == c.arrive.size()) {
                EXPECT_EQ(runs(), c.runs_before_last);
            }
            pri_vote(ts[i], c.arrive[i]);
        }
        EXPECT_EQ(queued_csns(), c.queue);
        EXPECT_EQ(runs(), "");
        EXPECT_EQ(k->srvq_high_sec_csn, c.high_after);
        EXPECT_EQ(anomalies(), 0u);
        clear_engine();
    }
}

// A held TKB that goes (aborted) leaves its CSN's place: the release still
// moves past it.  The run look-up counts what it scans.
TEST_F(BeShadow, HeldTkbThatGoesStillLetsTheQueueMoveOn)
{
    secondary(false, 4);
    crm_tx_kr_block *t6 = tx(), *t7 = tx(), *t5 = tx();
    pri_vote(t6, 6);
    pri_vote(t7, 7);
    EXPECT_EQ(runs(), "[6,7: 6x1 7x1]");
    EXPECT_EQ(k->krb_cn_sec_tkbs_held, 2u);
    EXPECT_EQ(k->krb_cn_seq_created, 1u);
    crmbe_delete_tkb(t6);
    EXPECT_EQ(runs(), "[6,7: 6x0 7x1]");
    pri_vote(t5, 5);
    EXPECT_EQ(queued_csns(), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(k->srvq_high_sec_csn, 7u);
    EXPECT_EQ(runs(), "");
    EXPECT_GE(k->krb_cn_wq_seqs_scanned, 2u);
}

// A TKB made while copied-transaction recovery runs waits in that
// recovery's queue before its PRI-VOTE comes.  Its CSN, once it comes,
// moves the queue's position all the same: left behind, the next CSN was
// held in a run until the key range left secondary-active.
TEST_F(BeShadow, TkbQueuedBeforeItsPriVoteMovesTheQueueOn)
{
    secondary(false, 10);
    k->ctr_next_tx_state = crm_rnt_reqd;
    crm_tx_kr_block *t11 = tx(true), *t12 = tx(true);
    ASSERT_EQ(t11->in_wait_q, (uint32_t)crm_wq_copy_recovery);
    pri_vote(t11, 11);
    EXPECT_EQ(k->srvq_high_sec_csn, 11u);
    pri_vote(t12, 12);
    EXPECT_EQ(runs(), "") << "12 held behind a CSN already queued";
    EXPECT_EQ(k->srvq_high_sec_csn, 12u);
    EXPECT_EQ(t12->in_wait_q, (uint32_t)crm_wq_copy_recovery);
}

// A TKB waiting in copied-transaction recovery's queue whose PRI-VOTE is
// early is held in a run as well.  When that recovery ends and lets its
// queue go, the held one must still wait for the CSNs before it: handed to
// the server queue there, 12 was served before 11 (the server queue read
// [12, 11]).  Entering secondary-active with a run held from shadow
// recovery is the same case through the settling of the waiting TKBs.
TEST_F(BeShadow, HeldTkbLeavesTheRecoveryQueueOnlyInCsnOrder)
{
    for (bool through_settle : {false, true}) {
        SCOPED_TRACE(through_settle ? "a run held in shadow recovery, then secondary-active"
                                    : "copied-transaction recovery lets its queue go");
        secondary(false, 10);
        if (through_settle) {
            k->kr_state = crm_krs_shd_rec;
            k->rec_next_tx_state = crm_rnt_done;
        } else {
            k->ctr_next_tx_state = crm_rnt_reqd;
        }
        crm_tx_kr_block *t11 = tx(true), *t12 = tx(true), *t13 = tx(true);
        pri_vote(t12, 12);
        pri_vote(t13, 13);
        EXPECT_EQ(runs(), "[12,13: 12x1 13x1]");
        if (through_settle) {
            crm_set_kr_state(kPart7, fdb, crm_krs_sec_act, nullptr);
        } else {
            k->ctr_next_tx_state = crm_rnt_done;
            crmbe_tkb_wait_q_event(&k->ctr_wait_q, crm_wq_copy_recovery);
            EXPECT_TRUE(queue(&k->ctr_wait_q).empty());
        }
        EXPECT_EQ(queued_csns(), std::vector<uint32_t>{}) << "served ahead of CSN 11";
        pri_vote(t11, 11);
        EXPECT_EQ(queued_csns(), (std::vector<uint32_t>{11, 12, 13}));
        EXPECT_EQ(runs(), "");
        EXPECT_EQ(k->srvq_high_sec_csn, 13u);
        EXPECT_EQ(anomalies(), 0u);
        clear_engine();
    }
}

// The primary dies while a secondary's transaction, voted with the
// primary's CSN, still waits for a server: the key range becomes primary
// and the vote stays, so that the router's commit commits it.  Dropped as
// a guessed vote would be, the TKB was sending when the commit came and
// was deleted unapplied: a committed transaction lost on the new primary.
TEST_F(BeShadow, PrimarysVoteWaitingForAServerSurvivesTheTakeOver)
{
    secondary(false, 10);
    crm_tx_kr_block *t = tx(true);
    pri_vote(t, 11);
    ASSERT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    ASSERT_EQ(t->srb_ptr, nullptr);
    k->rec_next_tx_state = crm_rnt_done;
    crm_set_kr_state(kPart7, fdb, crm_krs_pri_act, nullptr);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(t->commit_seq_nr, 11u);
}

// The primary dies while the secondary holds TKBs early in runs: the key
// range becomes primary and they go to the server queue by the old
// primary's CSNs, before any transaction that never had one.  Queued in
// the key range's list order, 7 (its messages came first) was served
// before 6, and the new primary applied them in another order than the
// old one had.
TEST_F(BeShadow, TakeOverQueuesWhatWasHeldInCsnOrder)
{
    secondary(false, 4);
    crm_tx_kr_block *fresh = tx(true), *t7 = tx(true), *t6 = tx(true);
    pri_vote(t7, 7);
    pri_vote(t6, 6);
    ASSERT_EQ(runs(), "[7,7: 7x1][6,6: 6x1]");
    k->rec_next_tx_state = crm_rnt_done;
    crm_set_kr_state(kPart7, fdb, crm_krs_pri_act, nullptr);
    EXPECT_EQ(runs(), "");
    EXPECT_EQ(queue(&k->get_sr_wait_q), (std::vector<crm_tx_kr_block *>{t6, t7, fresh}));
    EXPECT_EQ(t6->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(t7->jnl_state, (uint32_t)zeb_tx_jnl_voted);
}

// A repeated PRI-VOTE changes nothing, for a TKB queued or held; one that
// would move a placed TKB to another CSN is dropped and counted.
TEST_F(BeShadow, RepeatedPriVoteChangesNothing)
{
    secondary(false, 4);
    crm_tx_kr_block *t5 = tx(), *t7 = tx();
    pri_vote(t5, 5);
    pri_vote(t7, 7);
    pri_vote(t5, 5);
    pri_vote(t7, 7);
    EXPECT_EQ(queued_csns(), (std::vector<uint32_t>{5}));
    EXPECT_EQ(runs(), "[7,7: 7x1]");
    EXPECT_EQ(k->krb_cn_sec_tkbs_held, 1u);
    EXPECT_EQ(anomalies(), 0u);
    pri_vote(t5, 6);
    pri_vote(t7, 9);
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_EQ(t5->commit_seq_nr, 5u);
    EXPECT_EQ(t7->commit_seq_nr, 7u);
    EXPECT_EQ(queued_csns(), (std::vector<uint32_t>{5}));
    EXPECT_EQ(runs(), "[7,7: 7x1]");
    // Handed to a server: still nothing.
    t5->sr_state = crm_tks_deq;
    crmbe_remove_from_wait_q(t5);
    pri_vote(t5, 5);
    EXPECT_EQ(t5->sr_state, (uint32_t)crm_tks_deq);
    EXPECT_EQ(t5->in_wait_q, (uint32_t)crm_wq_none);
    EXPECT_EQ(k->pri_vote_this_sec, 5u);
}

// What a router cannot legitimately send is dropped and counted, and
// leaves the key range as it was: the sender, the block it names, a CSN
// of 0, and a CSN further ahead of the expected one than the window.
TEST_F(BeShadow, ImpossiblePriVotesAreDropped)
{
    ncf_ndb_t *other = add_node_to(fdb, "beta", NCF_ROLE_TR);
    ASSERT_NE(other, nullptr);
    struct {
        const char *what;
        int mutate; // 0 sender, 1 unknown tx, 2 unknown key range, 3 key range without its TKB, 4 CSN, 5 call-out
        uint32_t csn;
        bool dropped;
    } cases[] = {
        {"from a node that is not the router", 0, 6, true},
        {"unknown transaction", 1, 6, true},
        {"unknown key range", 2, 6, true},
        {"a key range of another kind", 5, 6, true},
        {"a key range the transaction has no TKB on", 3, 6, true},
        {"CSN 0", 4, 0, true},
        {"beyond the window", 4, 5 + crm_sec_csn_window + 1, true},
        {"at the edge of the window", 4, 5 + crm_sec_csn_window, false},
        {"past half the number space ahead", 4, 5 + 0x80000001u, false}, // serially behind: at once
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        secondary(false, 4);
        crm_tx_kr_block *t = tx();
        crm_vote_msg_t m = vote_msg(t, c.csn);
        ncf_ndb_t *from = router;
        switch (c.mutate) {
        case 0:
            from = other;
            break;
        case 1:
            m.hdr.txdx.tx_id[3] ^= 0x5555u;
            break;
        case 2:
            m.data.kr_id = 0x01000009u;
            break;
        case 5:
            m.data.kr_id = kBeCallout;
            krb(kBeCallout, crm_krs_sec_act);
            break;
        case 3:
            m.data.kr_id = 0x01000008u;
            krb(0x01000008u, crm_krs_sec_act);
            break;
        default:
            break;
        }
        uint32_t before = crm_g.anomalies;
        crmbe_pri_vote_from_tr(fdb, &m, from);
        EXPECT_EQ(crm_g.anomalies - before, c.dropped ? 1u : 0u);
        if (c.dropped) {
            EXPECT_EQ(t->commit_seq_nr, 0u);
            EXPECT_EQ(k->pri_vote_this_sec, 0u);
            EXPECT_EQ(queued_csns(), std::vector<uint32_t>{});
            EXPECT_EQ(runs(), "");
            EXPECT_EQ(k->srvq_high_sec_csn, 4u);
        } else if (c.csn == 5 + crm_sec_csn_window) {
            EXPECT_EQ(runs(), "[" + std::to_string(c.csn) + "," + std::to_string(c.csn) + ": " +
                                  std::to_string(c.csn) + "x1]");
        } else {
            // An older CSN is served but does not pull the queue back.
            EXPECT_EQ(queued_csns(), std::vector<uint32_t>{c.csn});
            EXPECT_EQ(k->srvq_high_sec_csn, 4u);
        }
        clear_engine();
    }
}

// A read-only transaction needs no server here: finished at once, counted
// as not dispatched, never queued; a repeat does nothing more.
TEST_F(BeShadow, ReadOnlyIsNeverQueued)
{
    secondary(false, 4);
    crm_tx_kr_block *ro = tx(true, true);
    pri_vote(ro, 9);
    EXPECT_EQ(queued_csns(), std::vector<uint32_t>{});
    EXPECT_EQ(runs(), "");
    EXPECT_EQ(ro->sr_state, (uint32_t)crm_tks_done);
    EXPECT_EQ(counters[7].crm_prt_starts_aborted_undispatched, 1u);
    EXPECT_EQ(counters[7].crm_prt_enqs_aborted_undispatched, 2u);
    pri_vote(ro, 9);
    EXPECT_EQ(counters[7].crm_prt_starts_aborted_undispatched, 1u);
    EXPECT_EQ(k->srvq_high_sec_csn, 4u);
}

// Grouping: no order is enforced, TKBs go in arrival order; the first TKB
// with all its messages still sending is the guess, voted early with the
// next CSN; its own PRI-VOTE ends the guess and picks the next one.
TEST_F(BeShadow, GroupingQueuesInArrivalOrderAndGuessesTheNext)
{
    secondary(true);
    crm_tx_kr_block *a = tx(true), *b = tx(false), *c = tx(true), *d = tx(true);
    pri_vote(a, 7);
    EXPECT_EQ(a->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(k->next_sec_guess_tkb_ptr, c) << "b has not all its messages";
    EXPECT_EQ(c->commit_seq_nr, 8u);
    EXPECT_EQ(c->jnl_state, (uint32_t)zeb_tx_jnl_voted) << "the guess votes early";
    pri_vote(b, 5);
    pri_vote(c, 8);
    EXPECT_EQ(k->next_sec_guess_tkb_ptr, d);
    EXPECT_EQ(d->commit_seq_nr, 9u);
    EXPECT_EQ(queued_csns(), (std::vector<uint32_t>{7, 5, 8}));
    EXPECT_EQ(runs(), "");
    // The guess d was voted with 9; a later PRI-VOTE with 10 shows d's
    // commit delayed: d goes to the queue as it stands, and the guess ends.
    crm_tx_kr_block *e = tx(true);
    pri_vote(e, 10);
    EXPECT_EQ(queued_csns(), (std::vector<uint32_t>{7, 5, 8, 9, 10}));
    EXPECT_EQ(k->next_sec_guess_tkb_ptr, nullptr);
}

// The CSN of the last VOTE record a TKB kept in memory (0: none).
uint32_t last_vote_csn(crm_tx_kr_block *t)
{
    uint32_t csn = 0, ctx = 0;
    while (auto *r = static_cast<crm_jnl_rec_t *>(rdm_find(t, crm_dt_jnl_rec, &ctx)))
        if (r->jr_class == CRM_JRC_VOTE && r->jr_len >= sizeof(crm_vote_msg_data_t))
            csn = static_cast<const crm_vote_msg_data_t *>(r->jr_buf)->commit_seq_nr;
    return csn;
}

// A guess voted early with the next CSN whose own PRI-VOTE brings another:
// its VOTE record is written again with the primary's.
TEST_F(BeShadow, WrongGuessIsVotedAgainWithThePrimarysCsn)
{
    secondary(true);
    crm_tx_kr_block *a = tx(true), *b = tx(true);
    pri_vote(a, 7);
    ASSERT_EQ(k->next_sec_guess_tkb_ptr, b);
    EXPECT_EQ(last_vote_csn(b), 8u);
    pri_vote(b, 12);
    EXPECT_EQ(b->commit_seq_nr, 12u);
    EXPECT_EQ(last_vote_csn(b), 12u);
    EXPECT_EQ(last_vote_csn(a), 7u);
}

// Without grouping a sending TKB is guessed only by its CSN: the KRB's
// current one or the next.
TEST_F(BeShadow, OrderedGuessGoesByCsn)
{
    secondary(false, 4);
    crm_tx_kr_block *a = tx(true), *b = tx(true), *c = tx(true);
    c->commit_seq_nr = 6; // its PRI-VOTE came before its vote request
    b->commit_seq_nr = 0;
    pri_vote(a, 5);
    EXPECT_EQ(k->next_sec_guess_tkb_ptr, c);
    EXPECT_EQ(c->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(k->commit_seq_nr, 6u) << "the guess's early vote";
    EXPECT_EQ(k->krb_cn_guess1, 2u);
    EXPECT_EQ(k->krb_cn_guess3, 1u);
    EXPECT_EQ(queued_csns(), std::vector<uint32_t>{5});
}

// Leaving secondary-active lets the runs go: the held TKBs wait for what
// the new state does with waiting TKBs (a primary queues them), nothing is
// held any more, and the next period starts with nothing queued.
TEST_F(BeShadow, LeavingSecondaryLetsTheRunsGo)
{
    secondary(false, 4);
    crm_tx_kr_block *t6 = tx(), *t8 = tx();
    pri_vote(t6, 6);
    pri_vote(t8, 8);
    ASSERT_EQ(runs(), "[6,6: 6x1][8,8: 8x1]");
    crm_set_kr_state(kPart7, fdb, crm_krs_pri_lone, nullptr);
    EXPECT_EQ(runs(), "");
    EXPECT_EQ(k->srvq_high_sec_csn, 0u);
    EXPECT_FALSE(t6->in_sec_pending_csn_q);
    EXPECT_EQ(queue(&k->get_sr_wait_q), (std::vector<crm_tx_kr_block *>{t6, t8}));

    // The key range goes with a run left whose TKB went: freed with it.
    clear_engine();
    const env_node_counters_t *n = env_get_node_counters();
    const uint32_t live = n->rdm_malloc_crm - n->rdm_free_crm;
    secondary(false, 4);
    crm_tx_kr_block *t9 = tx();
    pri_vote(t9, 9);
    crm_sec_tkb_seq_t *app = nullptr;
    ASSERT_NE(crmbe_get_sequence_for_csn(9, k, &app), nullptr);
    crmbe_delete_tkb(t9);
    EXPECT_EQ(runs(), "[9,9: 9x0]");
    clear_engine();
    EXPECT_EQ(n->rdm_malloc_crm - n->rdm_free_crm, live);
}

// A back end coming back is given transactions while it still recovers (the
// router's replay; the primary's CSN with them).  One whose router forgets
// it before the key range becomes secondary got no outcome here and never
// will: it goes at the forget, and no server gets it afterwards.  Kept, it
// was handed to a server with the other CSNs when the key range became
// secondary, and held that server for good.  Without the forget it is
// served as before.
TEST_F(BeShadow, ReplayForgottenWhileRecoveringNeverReachesAServer)
{
    struct {
        uint32_t state; // the key range's state when the replay and the forget come
        bool forget;
    } cases[] = {
        {crm_krs_lcl_rec, true},
        {crm_krs_shd_rec, true},
        {crm_krs_shd_rec, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " forget " << c.forget);
        g_delivered = 0;
        crm_test_set_delivery([](crm_tx_kr_block *t) {
            g_delivered++;
            t->enqs_to_sr++;
            return true;
        });
        k = krb(kPart7, c.state, 1);
        k->use_journal = ZEB_FALSE;
        knl_net_get_my_full_id(&k->rec_be); // local recovery from the own journal takes it
        crm_tx_dx_t d = txdx();
        crm_tx_kr_block *t = nullptr;
        ASSERT_EQ(crmbe_create_tkb(fdb, &d, router, kPart7, 1, crm_replay, 0, &t, 0, 0, 0), 2);
        ASSERT_NE(t, nullptr);
        t->enqs_from_tr = 1; // the first of several messages
        pri_vote(t, 5);
        EXPECT_EQ(t->commit_seq_nr, 5u);
        EXPECT_EQ(k->nr_active_srb, 0u) << "no server while recovering";
        EXPECT_EQ(g_delivered, 0u);
        if (c.forget) {
            forget(d);
            crm_be_tx_block *b = nullptr;
            EXPECT_FALSE(crmbe_find_betb(d.tx_id, &b)) << "the forgotten transaction stayed";
            EXPECT_TRUE(crm_q_empty(&k->tkb_q));
        }
        if (c.state == crm_krs_lcl_rec)
            crm_set_kr_state(kPart7, fdb, crm_krs_shd_rec, nullptr);
        crm_set_kr_state(kPart7, fdb, crm_krs_sec_act, nullptr);
        EXPECT_EQ(k->nr_active_srb, c.forget ? 0u : 1u);
        EXPECT_EQ(g_delivered, c.forget ? 0u : 1u);
        EXPECT_EQ(crm_g.anomalies, anomalies0);
        clear_engine(); // a served TKB's server is let go as an anomaly
        anomalies0 = crm_g.anomalies;
    }
}

// A back end returning under load is given the messages of a transaction
// its lone primary serves.  The primary votes it alone: no PRI-VOTE comes
// here, the router's commit goes to the lone vote only, and its forget may
// come after this key range has become secondary.  Forgotten there, the
// TKB goes: no router will ever answer for it.  Kept, it was served as a
// new transaction when this node took over, its vote was ignored by a
// router that had forgotten the transaction, and its server stayed held
// ("key range ... hung").  A TKB the primary's vote reached keeps its
// place; one not forgotten is served at the takeover as before.
TEST_F(BeShadow, LoneVotedTransactionForgottenOnTheSecondaryNeverReachesAServer)
{
    struct {
        const char *what;
        bool pri_vote; // the primary's CSN reached it (in a run behind CSN 4)
        bool forget;
        bool goes;     // gone at the forget, no server at the takeover
    } cases[] = {
        {"forgotten, no primary vote", false, true, true},
        {"not forgotten", false, false, false},
        {"forgotten with the primary's CSN", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_delivered = 0;
        crm_test_set_delivery([](crm_tx_kr_block *t) {
            g_delivered++;
            t->enqs_to_sr++;
            return true;
        });
        k = krb(kPart7, crm_krs_shd_rec, 1);
        k->use_journal = ZEB_FALSE;
        k->csn_grouping = ZEB_FALSE;
        knl_net_get_my_full_id(&k->rec_be);
        crm_tx_dx_t d = txdx();
        crm_tx_kr_block *t = nullptr;
        ASSERT_EQ(crmbe_create_tkb(fdb, &d, router, kPart7, 1, crm_original, 0, &t, 0, 0, 0), 2);
        ASSERT_NE(t, nullptr);
        t->enqs_from_tr = 1;
        crm_set_kr_state(kPart7, fdb, crm_krs_sec_act, nullptr);
        if (c.pri_vote) {
            k->srvq_high_sec_csn = 4;
            pri_vote(t, 6); // early: 5 has not come
            ASSERT_TRUE(t->in_sec_pending_csn_q);
        }
        EXPECT_EQ(k->nr_active_srb, 0u) << "no server on the secondary without the primary's CSN";
        EXPECT_EQ(g_delivered, 0u);
        if (c.forget) {
            forget(d);
            crm_be_tx_block *b = nullptr;
            EXPECT_EQ(crmbe_find_betb(d.tx_id, &b), !c.goes);
            EXPECT_EQ(crm_q_empty(&k->tkb_q), c.goes);
        }
        // The primary dies: this node takes over.
        crm_set_kr_state(kPart7, fdb, crm_krs_pri_act, nullptr);
        EXPECT_EQ(k->nr_active_srb, c.goes ? 0u : 1u);
        EXPECT_EQ(g_delivered, c.goes ? 0u : 1u);
        EXPECT_EQ(crm_g.anomalies, anomalies0);
        clear_engine();
        anomalies0 = crm_g.anomalies;
    }
}

} // namespace
