// Scheduling of a back end's transactions: whether a key range takes a
// transaction, the router's messages made into TKBs, read-only bits, the
// lower-CSN rule, the delivery depth and the scan's pass of the delivery
// queue, the copy-recovery queue by CSN, exception, and the scan's counts.
#include "besched_fixture.h"

namespace {

using namespace besched_test;

// The first message of a transaction for a key range that cannot take it
// (local recovery, no recovery back end, the back ends' quorum not held)
// gets no TKB; whatever can take it does.
TEST_F(BeSched, WhetherAKeyRangeTakesATransaction)
{
    struct {
        const char *what;
        uint32_t krid;
        uint32_t kr_state;
        bool rec_be;
        uint32_t invocation;
        int result;
    } cases[] = {
        {"local recovery, minority", kPart7, crm_krs_lcl_rec, false, crm_original, 1},
        {"call-out in local recovery", kBeCallout, crm_krs_lcl_rec, false, crm_original, 1},
        {"recovery back end known", kPart7, crm_krs_lcl_rec, true, crm_original, 2},
        {"recovered transaction", kPart7, crm_krs_lcl_rec, false, crm_recovery, 2},
        {"shadow recovery", kPart7, crm_krs_shd_rec, false, crm_original, 2},
        {"active", kPart7, crm_krs_active, false, crm_original, 2},
        {"no key range", 0x01000044, crm_krs_active, false, crm_original, 1},
    };
    // What goes to the router: a data key range that cannot take the
    // transaction asks for its replay (code 11 naming the key range); a
    // call-out one aborts it instead and asks nothing.
    static std::vector<std::pair<uint32_t, uint32_t>> sent; // code, krid of a replay request
    crm_test_set_send_capture([](ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *) {
        const auto *h = static_cast<const crm_msg_hdr_t *>(msg);
        uint32_t krid = 0;
        if (h->code == crm_tr_rep_req_from_be && len >= sizeof(crm_rep_req_msg_t))
            krid = static_cast<const crm_rep_req_msg_t *>(msg)->data.kr_id;
        sent.emplace_back(h->code, krid);
    });
    for (const auto &c : cases) {
        sent.clear();
        crm_kr_block *k = krb(c.krid == 0x01000044 ? kPart7 : c.krid, c.kr_state);
        if (c.rec_be)
            knl_net_get_my_full_id(&k->rec_be);
        crm_tx_dx_t d = txdx();
        crm_tx_kr_block *t = nullptr;
        int r = crmbe_create_tkb(fdb, &d, router, c.krid, 1, c.invocation, 0, &t, 0, 0, 0);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(t != nullptr, c.result == 2) << c.what;
        EXPECT_EQ(k->tkb_q.count, c.result == 2 ? 1u : 0u) << c.what;
        bool replay = c.result == 1 && CRM_KRID_KIND(c.krid) == CRM_KIND_PARTITION;
        size_t replays = 0;
        for (const auto &m : sent)
            if (m.first == crm_tr_rep_req_from_be && m.second == c.krid)
                replays++;
        EXPECT_EQ(replays, replay ? 1u : 0u) << c.what;
        if (c.result == 1 && !replay) {
            crm_be_tx_block *b = nullptr;
            EXPECT_FALSE(crmbe_find_betb(d.tx_id, &b)) << c.what << ": the aborted transaction is gone";
        }
        clear_engine();
    }
    crm_test_set_send_capture(nullptr);
}

TEST_F(BeSched, CommittedAndForgottenTransactionIsIgnored)
{
    krb(kPart7, crm_krs_active);
    crm_tx_dx_t d = txdx();
    crmbe_done_insert(d.tx_id, 0xFFFFFFFFu);
    int r = -1;
    EXPECT_EQ(tkb(kPart7, 0, 1, &d, &r), nullptr);
    EXPECT_EQ(r, 0);
    crm_be_tx_block *b = nullptr;
    EXPECT_FALSE(crmbe_find_betb(d.tx_id, &b));
}

// Messages from the router: the first of a key range, or any numbered 1
// (the transaction's start after a replay), makes the TKB; later ones
// find it; the read-only bit of the first one counts, a later message
// without it clears it.
TEST_F(BeSched, RouterMessagesMakeAndFindTkbs)
{
    krb(kPart7, crm_krs_active);
    crm_tx_dx_t d = txdx();
    struct {
        uint32_t first, nr, rsnsts;
        bool made;
        bool read_only;
    } steps[] = {
        {3, 5, CRM_SNDF_READ_ONLY, false, false}, // no TKB for a later message yet
        {3, 1, CRM_SNDF_READ_ONLY, true, true},   // 1 makes it though 3 is the first
        {3, 3, 0, true, false},
        {3, 4, CRM_SNDF_READ_ONLY, true, false},  // a later bit is not taken
        {3, 6, 0, true, false},
    };
    for (const auto &s : steps) {
        std::vector<uint8_t> m = enq(d, kPart7, s.first, s.nr, s.rsnsts);
        EXPECT_EQ(crmbe_q_enq_to_kr(fdb, as_enq(m), router), 0);
        crm_tx_kr_block *t = nullptr;
        EXPECT_EQ(crmbe_find_tkb(d.tx_id, &t, kPart7, s.first), s.made) << s.nr;
        if (t != nullptr) {
            EXPECT_EQ(t->first_enq_nr, 3u);
            EXPECT_EQ(t->read_only != 0, s.read_only) << s.nr;
        }
    }
    crm_be_tx_block *b = nullptr;
    ASSERT_TRUE(crmbe_find_betb(d.tx_id, &b));
    EXPECT_EQ(crm_count_children(b, crm_dt_tx_kr_block), 1u);
    EXPECT_EQ(b->tr_ndbptr, router);
    EXPECT_EQ(fdb->fdb_cn_crmbe_tx_rq_enqs, 0u); // counted by the message handler only
    std::vector<uint8_t> m = enq(d, kPart7, 3, 7);
    crmbe_enq_from_tr(fdb, as_enq(m), router);
    EXPECT_EQ(fdb->fdb_cn_crmbe_tx_rq_enqs, 1u);
}

// With back-end call-out servers every message of a transaction also goes
// to the call-out key range, under the call-out key range's id.
TEST_F(BeSched, MessagesAlsoGoToTheBackEndCallOut)
{
    krb(kPart7, crm_krs_active);
    crm_kr_block *co = krb(kBeCallout, crm_krs_active);
    crm_tx_dx_t d = txdx();
    std::vector<uint8_t> m = enq(d, kPart7, 1, 1);
    crmbe_enq_from_tr(fdb, as_enq(m), router);
    EXPECT_TRUE(crm_q_empty(&co->tkb_q));
    ncf_set_call_out(fdb, NCF_ROLE_BE);
    crm_tx_dx_t d2 = txdx();
    m = enq(d2, kPart7, 1, 1);
    crmbe_enq_from_tr(fdb, as_enq(m), router);
    EXPECT_EQ(co->tkb_q.count, 1u);
    crm_tx_kr_block *t = nullptr;
    ASSERT_TRUE(crmbe_find_tkb(d2.tx_id, &t, 0x04000099, 0));
    EXPECT_EQ(t->krb_ptr, co);
}

// On a grouping key range whose last server went to a transaction of CSN
// 7 that is still being delivered or asked to vote, a transaction of a
// later CSN, or of none, must wait for a server; an earlier one may go.
TEST_F(BeSched, LowerUnvotedCsnHoldsLaterTransactions)
{
    crm_kr_block *k = krb(kPart7, crm_krs_sec_act, 1);
    crm_tx_kr_block *t7 = tkb(kPart7, 7);
    ASSERT_NE(t7->srb_ptr, nullptr);
    EXPECT_EQ(k->cur_sr_unvoted_csn, 7u);
    EXPECT_EQ(t7->sr_state, (uint32_t)crm_tks_deq);
    crm_tx_kr_block *w = tkb(kPart7, 9);
    ASSERT_EQ(w->in_wait_q, (uint32_t)crm_wq_get_server); // no free server yet
    crmbe_remove_from_wait_q(w);
    add_srb(k, 200);

    struct {
        uint32_t csn;
        uint32_t other_state;
        uint32_t other_csn;
        bool grouping;
        bool waits;
    } cases[] = {
        {8, crm_tks_deq, 7, true, true},
        {0, crm_tks_deq, 7, true, true},
        {6, crm_tks_deq, 7, true, false},
        {7, crm_tks_deq, 7, true, false},
        {8, crm_tks_vreq, 7, true, true},
        {8, crm_tks_voted, 7, true, false},
        {8, crm_tks_deq, 7, false, false},
        {8, crm_tks_deq, 0, true, false},
        {2, crm_tks_deq, 0xFFFFFFFEu, true, true}, // serial order across the wrap
    };
    for (const auto &c : cases) {
        w->commit_seq_nr = c.csn;
        t7->sr_state = c.other_state;
        t7->commit_seq_nr = c.other_csn;
        k->cur_sr_unvoted_csn = c.other_csn == 0 ? 7 : c.other_csn;
        k->csn_grouping = c.grouping ? ZEB_TRUE : ZEB_FALSE;
        EXPECT_EQ(crmbe_lower_csn_unvoted(w), c.waits) << c.csn << " " << c.other_state << " " << c.grouping;
        EXPECT_EQ(crmbe_tkb_must_wait(w, crm_wq_get_server), c.waits) << c.csn;
    }
    // Waiting in the queue, CSN 8 goes once CSN 7's server has voted.
    t7->sr_state = crm_tks_deq;
    t7->commit_seq_nr = 7;
    k->cur_sr_unvoted_csn = 7;
    k->csn_grouping = ZEB_TRUE;
    w->commit_seq_nr = 8;
    crmbe_insert_tkb_in_wait_q(&k->get_sr_wait_q, crm_wq_get_server, w);
    EXPECT_EQ(w->in_wait_q, (uint32_t)crm_wq_get_server);
    crmbe_tkb_wait_q_event(&k->get_sr_wait_q, crm_wq_get_server);
    EXPECT_EQ(w->srb_ptr, nullptr);
    t7->sr_state = crm_tks_voted;
    crmbe_tkb_wait_q_event(&k->get_sr_wait_q, crm_wq_get_server);
    EXPECT_NE(w->srb_ptr, nullptr);
    EXPECT_EQ(k->cur_sr_unvoted_csn, 8u);
    EXPECT_EQ(k->nr_active_srb, 2u);
}

// A suspending or suspended partition starts nothing new; its servers'
// release does not hand them out; resuming does.
TEST_F(BeSched, SuspendedPartitionHoldsNewTransactions)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    k->tx_presentation_state = rsc_tx_suspending;
    crm_tx_kr_block *t = tkb(kPart7);
    EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_get_server);
    crmbe_resume_get_server_q(k);
    EXPECT_EQ(t->srb_ptr, nullptr);
    k->tx_presentation_state = rsc_tx_active;
    crmbe_resume_get_server_q(k);
    EXPECT_NE(t->srb_ptr, nullptr);
    EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_none);
}

// Deliveries nest while each lets the next message go at once; ten deep,
// the next waits in the delivery queue, which the scan's pass empties.
struct delivery_log_t {
    uint32_t calls = 0;
    uint32_t max_depth = 0;
};
delivery_log_t g_dlv;
bool fake_delivery(crm_tx_kr_block *t)
{
    g_dlv.calls++;
    if (crm_g.delivery_depth > g_dlv.max_depth)
        g_dlv.max_depth = crm_g.delivery_depth;
    t->enqs_to_sr++;
    return true;
}

TEST_F(BeSched, EleventhNestedDeliveryWaitsForTheScan)
{
    g_dlv = {};
    crm_test_set_delivery(fake_delivery);
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_EQ(t->sr_state, (uint32_t)crm_tks_deq);
    t->enqs_from_tr = 25;
    crmbe_insert_tkb_in_wait_q(&crm_g.delivery_q, crm_wq_delivery, t);
    EXPECT_EQ(g_dlv.calls, 10u);
    EXPECT_EQ(g_dlv.max_depth, 9u);
    EXPECT_EQ(t->enqs_to_sr, 10u);
    EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_delivery);
    EXPECT_EQ(crm_g.delivery_depth, 0u);

    // The scan's pass delivers the rest, ten deep at a time.
    crmbe_start_scan();
    ASSERT_TRUE(zeb_test_pump([&] { return t->enqs_to_sr == 25; }, 3000));
    EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_none);
    EXPECT_TRUE(crm_q_empty(&crm_g.delivery_q));
    EXPECT_EQ(g_dlv.max_depth, 9u);
    EXPECT_EQ(crm_g.delivery_depth, 0u);
    EXPECT_EQ(k->nr_active_srb, 1u);
}

// The copy-recovery queue goes by CSN, lowest first, those sharing the CSN
// just taken at once; when none has a CSN it is emptied in queue order;
// catch-up copies still waiting for their delivery hold all of it.
TEST_F(BeSched, CopyRecoveryQueueGoesByCsn)
{
    struct {
        std::vector<uint32_t> csns;
        bool rec_inprg;
        std::vector<int> order; // indexes into csns, in the order they moved on
    } cases[] = {
        {{0, 0, 0}, false, {0, 1, 2}},
        {{5, 0, 3, 5, 4}, false, {2, 4, 0, 3, 1}},
        {{0xFFFFFFF0u, 2, 0xFFFFFFF8u}, false, {0, 2, 1}},
        {{5, 0, 3}, true, {}},
        {{0, 0}, true, {}},
    };
    for (const auto &c : cases) {
        crm_kr_block *k = krb(kPart7, crm_krs_active);
        k->ctr_next_tx_state = crm_rnt_reqd; // a copy recovery runs
        std::vector<crm_tx_kr_block *> ts;
        for (uint32_t csn : c.csns) {
            ts.push_back(tkb(kPart7, csn));
            ASSERT_EQ(ts.back()->in_wait_q, (uint32_t)crm_wq_copy_recovery);
        }
        k->ctr_next_tx_state = crm_rnt_done;
        k->rec_inprg = c.rec_inprg ? ZEB_TRUE : ZEB_FALSE;
        crmbe_tkb_wait_q_event(&k->ctr_wait_q, crm_wq_copy_recovery);
        // No server: each one moved on waits for a server, in the order taken.
        std::vector<crm_tx_kr_block *> want;
        for (int i : c.order)
            want.push_back(ts[i]);
        EXPECT_EQ(queue(&k->get_sr_wait_q), want) << c.csns.size() << " " << c.rec_inprg;
        EXPECT_EQ(k->ctr_wait_q.count, c.csns.size() - c.order.size());
        clear_engine();
    }
}

// When copy recovery ends, what waited for it goes where the key range's
// state sends it: a key range still recovering (a shadow catching up) gives
// no server yet, or new work would overtake the copies of what its primary
// committed meanwhile and hold servers whose votes it cannot write; the
// state that follows the recovery hands the transaction on.
TEST_F(BeSched, CopyRecoveryEndGivesServersOnlyWhereTheStateServes)
{
    struct {
        uint32_t state;    // the key range's state when copy recovery ends
        uint32_t csn;      // the PRI-VOTE's CSN, for a secondary
        bool served;       // a server at once
        uint32_t next;     // the state that follows (crm_krs_catchup_sec: none)
        bool served_after; // a server after it
    } cases[] = {
        {crm_krs_active, 0, true, crm_krs_catchup_sec, true},
        {crm_krs_pri_act, 0, true, crm_krs_catchup_sec, true},
        {crm_krs_sec_act, 9, true, crm_krs_catchup_sec, true},
        {crm_krs_sec_act, 0, false, crm_krs_catchup_sec, false}, // waits for the primary's CSN
        {crm_krs_shd_rec, 0, false, crm_krs_active, true},
        {crm_krs_shd_rec, 0, false, crm_krs_pri_act, true},
        {crm_krs_shd_rec, 9, false, crm_krs_sec_act, true},
        {crm_krs_shd_rec, 0, false, crm_krs_sec_act, false}, // no CSN yet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " csn " << c.csn << " next " << c.next);
        crm_kr_block *k = krb(kPart7, c.state, 1);
        k->ctr_next_tx_state = crm_rnt_reqd; // a copy recovery runs
        crm_tx_kr_block *t = tkb(kPart7, c.csn);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->in_wait_q, (uint32_t)crm_wq_copy_recovery);
        k->ctr_next_tx_state = crm_rnt_done;
        crmbe_tkb_wait_q_event(&k->ctr_wait_q, crm_wq_copy_recovery);
        EXPECT_TRUE(crm_q_empty(&k->ctr_wait_q));
        EXPECT_EQ(t->srb_ptr != nullptr, c.served);
        if (!c.served) {
            EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_wait);
            EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_none);
            EXPECT_EQ(k->nr_active_srb, 0u);
        }
        if (c.next != crm_krs_catchup_sec) {
            crm_set_kr_state(kPart7, fdb, c.next, nullptr);
            EXPECT_EQ(t->srb_ptr != nullptr, c.served_after);
        }
        clear_engine();
    }
}

// An exception takes a waiting TKB out of its queue for good; rescheduling
// touches only TKBs at a server.
TEST_F(BeSched, ExceptionAndRescheduling)
{
    krb(kPart7, crm_krs_active);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_EQ(t->in_wait_q, (uint32_t)crm_wq_get_server);
    crmbe_reschedule_tkb(t, ZEB_STS_DLKTXRES);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_wait);
    EXPECT_EQ(t->betb_ptr->status, 0);
    crmbe_tkb_sr_action(t, crm_sra_exception);
    EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_none);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_exception);
    EXPECT_EQ(t->invocation, (uint32_t)crm_waitonexception);

    // Made in exception: never queued.
    crm_tx_dx_t d = txdx();
    crm_tx_kr_block *e = nullptr;
    ASSERT_EQ(crmbe_create_tkb(fdb, &d, router, kPart7, 1, crm_recovery, 4, &e, 1, crm_krs_pri_act, 1), 2);
    EXPECT_EQ(e->sr_state, (uint32_t)crm_tks_exception);
    EXPECT_EQ(e->in_wait_q, (uint32_t)crm_wq_none);
    EXPECT_EQ(e->kr_state, (uint32_t)crm_krs_pri_act);
    EXPECT_EQ(e->commit_seq_nr, 4u);
}

// The scan: ticks count the hang periods of a key range whose TKBs wait
// for a server, start the deferred flush every third tick, and stop when
// no key range is left.
TEST_F(BeSched, ScanCountsWaitsAndFlushesDeferredDeletes)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_EQ(t->in_wait_q, (uint32_t)crm_wq_get_server);
    crm_config()->be_deferred_flush_reqd = ZEB_TRUE;
    // One tick now, then one a second; with a check every 3 ticks the second
    // check (tick 6) sees the key range hung.
    crmbe_start_scan();
    ASSERT_TRUE(zeb_test_pump([&] { return k->free_sr_wait_time == 2; }, 9000));
    EXPECT_EQ(k->last_sr_msg_time, 2u);
    // The flush was started (the no-deferral mark lives only until that
    // flush completes, so it is not looked at here).
    EXPECT_FALSE(crm_config()->be_deferred_flush_reqd);
    EXPECT_TRUE(crm_g.scan_running);

    // A server comes: nothing waits any more, the count starts again.
    add_srb(k, 1);
    EXPECT_NE(t->srb_ptr, nullptr);
    EXPECT_EQ(k->free_sr_wait_time, 0u);

    clear_engine();
    crmbe_start_scan();
    ASSERT_TRUE(zeb_test_pump([] { return !crm_g.scan_running; }, 3000));
}

} // namespace
