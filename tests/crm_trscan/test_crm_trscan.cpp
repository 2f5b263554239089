// The router's scan of its transactions, one pass at a time: finished
// transactions forgotten at once when only this node takes part, after a
// link test when others do; open transactions aborted after their
// time-outs with the status that says why; deferred replay requests; the
// count of ENQs whose back ends are connected; a back end's replay request.
#include "trscan_fixture.h"

namespace {

using namespace trscan_test;

class TrScan : public TrTest {
protected:
    static bool exists(const uint32_t tid[7])
    {
        crm_tr_tx_block *f = nullptr;
        return crmtr_find_trtb(tid, &f);
    }
    static void passes(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            crmtr_forget_done_txs();
    }
};

TEST_F(TrScan, LocalOnlyCommitIsForgottenOnTheFirstPassWithoutLinkTest)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, own, 1);
    ble(t, own, 0x01000001, 1, 1, zeb_tx_jnl_voted);
    uint32_t tid[7];
    std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);
    crmtr_forget_done_txs();
    EXPECT_FALSE(exists(tid));
    EXPECT_EQ(count_code(crm_test_query), 0u);
    EXPECT_EQ(crmtr_scan_state()->sent, 0u);
    EXPECT_EQ(crmtr_scan_state()->forgets, 1u);
}

TEST_F(TrScan, RemoteCommitWaitsForTheLinkTestThenIsForgotten)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, fe, 2);
    t->fe_notified = crm_tfn_sent;
    ble(t, be1, 0x01000001, 1, 1, zeb_tx_jnl_voted);
    ble(t, be2, 0x01000002, 2, 1, zeb_tx_jnl_voted);
    crm_tr_tx_block *u = trtb(crm_rts_abort, fe, 1); // shares the front end: listed once
    ble(u, be1, 0x01000001, 1, 1, zeb_tx_jnl_voted);
    uint32_t tid[7];
    std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);

    crmtr_forget_done_txs();
    ASSERT_EQ(crm_sent().size(), 1u);
    const crm_sent_t &lt = crm_sent()[0];
    EXPECT_EQ(lt.code(), (uint32_t)crm_test_query);
    ASSERT_EQ(lt.bytes.size(), sizeof(crm_msg_hdr_t));
    for (size_t i = 1; i < lt.bytes.size(); i++)
        ASSERT_EQ(lt.bytes[i], 0) << i; // all zero but the code
    EXPECT_EQ(lt.to, (std::vector<ncf_ndb_t *>{fe, be1, be2}));
    EXPECT_TRUE(crmtr_scan_state()->outstanding);
    EXPECT_EQ(crmtr_scan_state()->size_hint, 3u);
    EXPECT_EQ(t->fe_notified, (uint32_t)crm_tfn_sent);

    // No pass while the test is outstanding (the 102nd vote's call too);
    // the periodic check only counts the wait.
    uint32_t before = crmtr_scan_state()->passes;
    passes(5);
    crmtr_periodic_forget_check();
    EXPECT_EQ(crmtr_scan_state()->passes, before);
    EXPECT_EQ(crmtr_scan_state()->waited_secs, 1u);
    EXPECT_NE(crmtr_scan_state()->timer_id, 0u);
    EXPECT_EQ(crm_sent().size(), 1u);

    // One of two answers: still outstanding; the last completes the test.
    uint32_t answers = crm_msg_answer_count();
    EXPECT_EQ(crm_response_dispatch(ZEB_STS_OK, nullptr, nullptr, 0, 1, fe), ZEB_STS_OK);
    EXPECT_TRUE(crmtr_scan_state()->outstanding);
    EXPECT_EQ(crm_response_dispatch(ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC), nullptr, nullptr, 0, 0, be1), ZEB_STS_OK);
    EXPECT_FALSE(crmtr_scan_state()->outstanding);
    EXPECT_EQ(crmtr_scan_state()->answered, 1u);
    EXPECT_EQ(crm_msg_answer_count(), answers + 2);

    // The next pass forgets both; the front end had the outcome.
    crmtr_periodic_forget_check();
    EXPECT_FALSE(exists(tid));
    EXPECT_EQ(crmtr_scan_state()->forgets, 2u);
    EXPECT_EQ(crmtr_scan_state()->waited_secs, 0u);
    EXPECT_EQ(count_code(crm_test_query), 1u);
}

TEST_F(TrScan, CommitWithReplayRequestedLivesOneMorePass)
{
    crm_tr_tx_block *t = trtb(crm_rts_commit, own, 1);
    ble(t, own, 0x01000001, 1, 1, zeb_tx_jnl_voted);
    t->replay_reqd = ZEB_TRUE;
    uint32_t tid[7];
    std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);
    crmtr_forget_done_txs();
    ASSERT_TRUE(exists(tid));
    EXPECT_TRUE(t->delete_trtb);
    crmtr_forget_done_txs();
    EXPECT_FALSE(exists(tid));
}

TEST_F(TrScan, FinishedTransactionWithBadLinksIsForgottenAfterTheForgetTime)
{
    // The front end is gone: the links never become good.
    crm_tr_tx_block *t = trtb(crm_rts_abort, nullptr, 1);
    t->uncertain = ZEB_TRUE;
    ble(t, be1, 0x01000001, 1, 1, zeb_tx_jnl_voted);
    uint32_t tid[7];
    std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);
    crmtr_forget_done_txs(); // link test to beta
    (void)crm_response_dispatch(ZEB_STS_OK, nullptr, nullptr, 0, 0, be1);
    uint32_t forget = crm_config()->tr_forget_to_secs;
    passes(forget - 1);
    ASSERT_TRUE(exists(tid));
    EXPECT_EQ(t->forget_wait_secs, forget);
    crmtr_forget_done_txs();
    EXPECT_FALSE(exists(tid));
}

// An abort decided in crash recovery (a replayed ENQ found no server): the
// BLE of the ENQ's first delivery went with its key range, while that back
// end still holds the transaction.  With no back end lost, the abort and
// the forget go to every back end (those without a BLE marked as
// recovery's) and the forget follows the link test at once; with a back
// end lost it waits for the ENQs' back ends as before.
TEST_F(TrScan, AbortInCrashRecoveryReachesEveryBackEndAndIsForgottenPromptly)
{
    // The facility's connected back ends: both.
    static ncf_ndb_t *bes[2];
    bes[0] = be1;
    bes[1] = be2;
    crmtr_test_set_all_bes([](ncf_fdb_t *, ncf_ndb_t **out, uint32_t max) {
        uint32_t n = 0;
        for (ncf_ndb_t *p : bes)
            if (n < max)
                out[n++] = p;
        return n;
    });
    struct unset_t {
        ~unset_t() { crmtr_test_set_all_bes(nullptr); }
    } unset;
    for (bool uncertain : {false, true}) {
        SCOPED_TRACE(uncertain ? "a back end lost" : "no back end lost");
        crm_sent().clear();
        crm_test_reset_scan();
        crm_tr_tx_block *t = trtb(crm_rts_enqing, fe, 2);
        ble(t, be2, 0x01000002, 2, 1, zeb_tx_jnl_sending);
        t->crp_in_prg = ZEB_TRUE;
        t->uncertain = uncertain ? ZEB_TRUE : ZEB_FALSE;
        uint32_t tid[7];
        std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);
        crmtr_abort_tx(t, ZEB_STS_NODSTFND, 0);
        std::vector<crm_sent_t> aborts = crm_sent_of(crm_be_abort_from_tr);
        ASSERT_EQ(aborts.size(), uncertain ? 1u : 2u);
        EXPECT_EQ(aborts[0].to, (std::vector<ncf_ndb_t *>{be2}));
        EXPECT_EQ(aborts[0].hdr().invocation, (uint8_t)crm_original);
        if (!uncertain) {
            EXPECT_EQ(aborts[1].to, (std::vector<ncf_ndb_t *>{be1}));
            EXPECT_EQ(aborts[1].hdr().invocation, (uint8_t)crm_recovery);
        }

        crmtr_forget_done_txs(); // the link test
        std::vector<crm_sent_t> lt = crm_sent_of(crm_test_query);
        ASSERT_EQ(lt.size(), 1u);
        if (uncertain)
            EXPECT_EQ(lt[0].to, (std::vector<ncf_ndb_t *>{fe, be2}));
        else
            EXPECT_EQ(lt[0].to, (std::vector<ncf_ndb_t *>{fe, be2, be1}));
        (void)crm_response_dispatch(ZEB_STS_OK, nullptr, nullptr, 0, 0, fe);
        crmtr_forget_done_txs();
        EXPECT_EQ(exists(tid), uncertain);
        if (uncertain) {
            crmtr_delete_trtb(t);
            continue;
        }
        std::vector<crm_sent_t> forgets = crm_sent_of(crm_be_forget_from_tr);
        ASSERT_EQ(forgets.size(), 2u);
        EXPECT_EQ(forgets[0].to, (std::vector<ncf_ndb_t *>{be2}));
        EXPECT_EQ(forgets[1].to, (std::vector<ncf_ndb_t *>{be1}));
        EXPECT_EQ(forgets[1].hdr().invocation, (uint8_t)crm_recovery);
    }
}

// Open transactions whose links stay bad: the pass on which each is
// aborted and the status that says why.
TEST_F(TrScan, OpenTransactionsAreAbortedAfterTheirTimeOuts)
{
    struct row_t {
        const char *what;
        uint32_t state;
        bool with_fe;
        bool uncertain;
        bool expired; // the router's own time-out has fired
        bool replay_reqd;
        uint32_t nr_tx_enqs;
        uint32_t abort_pass; // 1-based; 0: never within 130 passes
        zeb_status_t sts;
        bool deleted;
    };
    const zeb_status_t none = ZEB_STS_OK;
    const row_t rows[] = {
        {"voting, uncertain, ENQs unconnected", crm_rts_voting, true, true, false, false, 1, 61,
         ZEB_STS_FATAL(ZEB_STS_COMSTAUNO), false},
        {"enqing without front end", crm_rts_enqing, false, false, false, false, 0, 61, ZEB_STS_FELINLOS, true},
        {"enqing without front end, time-out fired", crm_rts_enqing, false, false, true, false, 0, 1,
         ZEB_STS_TXTIMOUT, false},
        {"enqing with front end, time-out fired", crm_rts_enqing, true, false, true, false, 0, 0, none, false},
        {"voting, connected, replay asked", crm_rts_voting, true, false, false, true, 1, 121, ZEB_STS_NODSTFND,
         false},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        crm_tr_tx_block *t = trtb(r.state, r.with_fe ? fe : nullptr, r.nr_tx_enqs);
        t->uncertain = r.uncertain;
        t->replay_reqd = r.replay_reqd;
        if (r.expired) {
            crmtr_cb_tr_tx_timeout(env_sbs_crm, CRM_EVTNUM_TR_TX_TIMEOUT, t->tb_txdx.tx_id, sizeof t->tb_txdx.tx_id);
            ASSERT_EQ(t->timeout, 0u);
        }
        if (r.nr_tx_enqs != 0)
            ble(t, r.uncertain ? nullptr : be1, 0x01000001, 1, 1, zeb_tx_jnl_sending);
        uint32_t tid[7];
        std::memcpy(tid, t->tb_txdx.tx_id, sizeof tid);
        uint32_t aborts = crmtr_scan_state()->aborts;
        uint32_t pass = 0;
        for (uint32_t i = 1; i <= 130 && pass == 0; i++) {
            crmtr_forget_done_txs();
            if (crmtr_scan_state()->aborts != aborts)
                pass = i;
        }
        EXPECT_EQ(pass, r.abort_pass);
        if (r.abort_pass != 0) {
            EXPECT_EQ(crmtr_scan_state()->last_abort_sts, (int32_t)r.sts);
            EXPECT_EQ(exists(tid), !r.deleted);
        }
        if (exists(tid))
            crmtr_delete_trtb(t);
    }
}

TEST_F(TrScan, RouterWithoutQuorumDoesNotTimeOutVotingTransactions)
{
    fdb->fdb_state &= ~(uint32_t)ncf_fdb_state_tr_qrt;
    crm_tr_tx_block *t = trtb(crm_rts_voting, fe, 1);
    t->uncertain = ZEB_TRUE;
    ble(t, nullptr, 0x01000001, 1, 1, zeb_tx_jnl_sending);
    passes(200);
    EXPECT_EQ(t->forget_wait_secs, 0u);
    EXPECT_EQ(crmtr_scan_state()->aborts, 0u);
}

TEST_F(TrScan, DeferredReplayIsRequestedOnTheFirstBadPassOnly)
{
    crm_tr_tx_block *t = trtb(crm_rts_voting, fe, 1);
    t->uncertain = ZEB_TRUE;
    t->deferred_replay_reqd = ZEB_TRUE;
    ble(t, be1, 0x01000001, 1, 1, zeb_tx_jnl_voted);
    crmtr_forget_done_txs();
    ASSERT_EQ(crm_sent().size(), 1u);
    EXPECT_EQ(crm_sent()[0].code(), (uint32_t)crm_fe_rep_req_from_tr);
    EXPECT_EQ(crm_sent()[0].to, std::vector<ncf_ndb_t *>{fe});
    ASSERT_EQ(crm_sent()[0].bytes.size(), sizeof(crm_msg_hdr_t));
    crm_msg_hdr_t h;
    std::memcpy(&h, crm_sent()[0].bytes.data(), sizeof h);
    EXPECT_EQ(h.uncertain, 1);
    EXPECT_EQ(std::memcmp(h.txdx.tx_id, t->tb_txdx.tx_id, sizeof h.txdx.tx_id), 0);
    EXPECT_FALSE(t->deferred_replay_reqd);
    EXPECT_TRUE(t->replay_reqd);
    EXPECT_EQ(t->replay_reqd_count, 1u);
    passes(10);
    EXPECT_EQ(crm_sent().size(), 1u);
    EXPECT_EQ(t->forget_wait_secs, 11u);
}

TEST_F(TrScan, ConnectedEnqsCountEachEnqOnce)
{
    struct b_t {
        bool connected;
        uint32_t first_enq;
        uint32_t kr_state;
        uint32_t krid;
    };
    struct row_t {
        const char *what;
        uint32_t state;
        std::vector<b_t> bles;
        uint32_t expect;
    };
    const uint32_t act = crm_krs_active, pri = crm_krs_pri_act, sec = crm_krs_sec_act;
    const row_t rows[] = {
        {"two ENQs", crm_rts_commit, {{true, 1, act, 1}, {true, 2, act, 2}}, 2},
        {"unshadowed ENQ twice: the first counts", crm_rts_commit, {{true, 1, act, 1}, {true, 1, act, 2}}, 1},
        {"unshadowed ENQ, first gone: the second counts", crm_rts_commit, {{false, 1, act, 1}, {true, 1, act, 2}},
         1},
        {"shadowed pair, both connected: once", crm_rts_commit, {{true, 1, pri, 1}, {true, 1, sec, 1}}, 1},
        {"shadowed pair, primary gone: none", crm_rts_commit, {{false, 1, pri, 1}, {true, 1, sec, 1}}, 0},
        {"shadowed pair while voting: both", crm_rts_voting, {{true, 1, pri, 1}, {true, 1, sec, 1}}, 2},
        {"router call-out never counts", crm_rts_commit, {{true, 1, act, CRM_KRID_TR_CALLOUT}}, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        crm_tr_tx_block *t = trtb(r.state, fe, 2);
        for (const b_t &b : r.bles) {
            // While voting a BLE also counts when it has voted: these have not.
            ble(t, b.connected ? be1 : nullptr, b.krid == CRM_KRID_TR_CALLOUT ? b.krid : 0x01000000u + b.krid,
                b.first_enq, 1, zeb_tx_jnl_sending, b.kr_state);
        }
        EXPECT_EQ(crmtr_count_connected_enqs(t), r.expect);
        crmtr_delete_trtb(t);
    }
}

TEST_F(TrScan, ReplayRequestFromABackEnd)
{
    crm_tr_tx_block *t = trtb(crm_rts_enqing, fe);
    crm_rep_req_msg_t m{};
    m.hdr.code = crm_tr_rep_req_from_be;
    m.hdr.txdx = t->tb_txdx;
    m.data.kr_id = 0x01000001;

    // From another facility: dropped and counted.
    ncf_fdb_t *other = ncf_add_facility("OTHERFAC", "selfnode", NCF_ROLE_TR, 0, 0);
    ASSERT_NE(other, nullptr);
    uint32_t anomalies = crm_g.anomalies;
    crmtr_rep_req_from_be(other, &m, be1);
    EXPECT_EQ(crm_g.anomalies, anomalies + 1);
    EXPECT_FALSE(t->replay_reqd);

    // Unknown transaction: ignored.
    crm_rep_req_msg_t unknown = m;
    unknown.hdr.txdx.tx_id[6] ^= 0xFFFF;
    crmtr_rep_req_from_be(fdb, &unknown, be1);
    EXPECT_TRUE(crm_sent().empty());

    crmtr_rep_req_from_be(fdb, &m, be1);
    EXPECT_EQ(count_code(crm_fe_rep_req_from_tr), 1u);
    EXPECT_TRUE(t->replay_reqd);
    crmtr_rep_req_from_be(fdb, &m, be1); // already asked: not again
    EXPECT_EQ(count_code(crm_fe_rep_req_from_tr), 1u);

    // Finished: nothing goes to the front end.
    crm_tr_tx_block *c = trtb(crm_rts_commit, fe);
    m.hdr.txdx = c->tb_txdx;
    crmtr_rep_req_from_be(fdb, &m, be1);
    EXPECT_EQ(count_code(crm_fe_rep_req_from_tr), 1u);
}

} // namespace
