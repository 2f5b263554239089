// A back end's partition through the engine's recoveries: the recovery
// callbacks, the lowered priority after a journal copy and its return, the
// journal isolation veto and the fail-back policy after resignation.
#include "../rsc_psm/psm_fixture.h"

#include "crm/crm.h"
#include "rsc/rsc.h"

#include <cstdlib>

using namespace psm_test;

namespace {

enum class cb_t { cmpl, fail, incmpl };
enum class rvy_t { own, elsewhere };

class RcvTest : public PsmTest {
protected:
    rsc_tpsb_t *master = nullptr;

    void SetUp() override
    {
        PsmTest::SetUp();
        rsc_set_priswitch_ability(0);
        rsc_test_set_rcv_be_quorum(quo_rqs_quorate);
        // One quorate router whose view says STANDBY is the partition's
        // master: the states that only a master may hear go to it, and a
        // re-derivation keeps a standby a standby.
        master = views({{alpha, rsc_ps_standby}})[0];
        set_router_quorate(alpha, true);
        ppb->ppb_master_tpsb = master;
    }
    void TearDown() override
    {
        rsc_test_set_rcv_be_quorum(-1);
        rsc_test_set_ftm_channels(-1);
        rsc_test_reset_priswitch();
        PsmTest::TearDown();
    }
    static knl_net_full_id_t own_id()
    {
        knl_net_full_id_t id{};
        (void)ncf_get_node_id(ncf_get_own_ndb(), &id);
        return id;
    }
    void call(cb_t cb, const knl_net_full_id_t *next = nullptr)
    {
        switch (cb) {
        case cb_t::cmpl:
            rsc_rcvrycmpl(fdb, ppb->ppb_krid);
            break;
        case cb_t::fail:
            rsc_rcvryfail(fdb, ppb->ppb_krid);
            break;
        case cb_t::incmpl:
            rsc_rcvryincmpl(fdb, ppb->ppb_krid, next);
            break;
        }
    }
};

TEST_F(RcvTest, RecoveryCallbacksMoveThePartition)
{
    struct row_t {
        const char *what;
        cb_t cb;
        uint32_t from;
        uint32_t curflg;
        uint32_t quorum;
        rvy_t rvy;
        uint32_t remember; // phr_tx_remember_found; 2: no history record
        uint32_t to;
    };
    const uint32_t Q = quo_rqs_quorate, MIN = quo_rqs_minority, CO = RSC_OPE_CALL_OUT;
    const rvy_t OWN = rvy_t::own, ELSE = rvy_t::elsewhere;
    const row_t rows[] = {
        {"local recovery complete", cb_t::cmpl, rsc_ps_lcl_rec, 0, Q, OWN, 2, rsc_ps_lcl_rec_cpl},
        {"call-out local recovery complete", cb_t::cmpl, rsc_ps_lcl_rec, CO, Q, OWN, 2, rsc_ps_active},
        {"shadow recovery complete", cb_t::cmpl, rsc_ps_shd_rec, 0, Q, ELSE, 2, rsc_ps_shd_rec_cpl},
        {"catch-up complete", cb_t::cmpl, rsc_ps_catchup, 0, Q, ELSE, 2, rsc_ps_standby},
        {"complete while active: nothing", cb_t::cmpl, rsc_ps_active, 0, Q, OWN, 2, rsc_ps_active},
        {"local failure, own journal", cb_t::fail, rsc_ps_lcl_rec, 0, Q, OWN, 2, rsc_ps_lcl_rec_fail},
        {"local failure, other site, quorate", cb_t::fail, rsc_ps_lcl_rec, 0, Q, ELSE, 2, rsc_ps_lcl_rec_icpl},
        {"local failure, other site, minority", cb_t::fail, rsc_ps_lcl_rec, 0, MIN, ELSE, 2, rsc_ps_lcl_rec_fail},
        {"shadow failure, history remembers", cb_t::fail, rsc_ps_shd_rec, 0, Q, ELSE, 1, rsc_ps_remember},
        {"shadow failure, history does not", cb_t::fail, rsc_ps_shd_rec, 0, Q, ELSE, 0, rsc_ps_shd_rec_fail},
        {"shadow failure, no history", cb_t::fail, rsc_ps_shd_rec, 0, Q, ELSE, 2, rsc_ps_shd_rec_fail},
        {"catch-up failure", cb_t::fail, rsc_ps_catchup, 0, Q, ELSE, 2, rsc_ps_shd_rec_fail},
        {"failure while standby: nothing", cb_t::fail, rsc_ps_standby, 0, Q, ELSE, 2, rsc_ps_standby},
        {"local incomplete", cb_t::incmpl, rsc_ps_lcl_rec, 0, Q, OWN, 2, rsc_ps_lcl_rec_icpl},
        {"call-out local incomplete", cb_t::incmpl, rsc_ps_lcl_rec, CO, Q, OWN, 2, rsc_ps_active},
        {"shadow incomplete", cb_t::incmpl, rsc_ps_shd_rec, 0, Q, ELSE, 2, rsc_ps_shd_rec_icpl},
        {"catch-up incomplete", cb_t::incmpl, rsc_ps_catchup, 0, Q, ELSE, 2, rsc_ps_standby},
        {"incomplete while active: nothing", cb_t::incmpl, rsc_ps_active, 0, Q, OWN, 2, rsc_ps_active},
    };
    rsc_phr_t phr{};
    for (const row_t &r : rows) {
        master->tpsb_pst = rsc_ps_standby;
        ppb->ppb_master_tpsb = master;
        ppb->ppb_pst = r.from;
        ppb->ppb_curflg = r.curflg;
        ppb->ppb_rvy_be = r.rvy == OWN ? own_id() : id_of("beta");
        phr.phr_tx_remember_found = r.remember;
        ppb->ppb_phr = r.remember == 2 ? nullptr : &phr;
        rsc_test_set_rcv_be_quorum((int)r.quorum);
        rsc_test_set_be_quorum((int)quo_rqs_quorate);
        ppb->ppb_rcv_fail_us = 0; // each row a first failure
        call(r.cb);
        EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(r.to)) << r.what;
    }
    ppb->ppb_phr = nullptr;
}

// A local recovery of the own journal that fails again right after the
// last failure (the routers ask again at once while the journal is served)
// is reported a second later, not at once: a cause that stays turned the
// partition round LCL_REC and LCL_REC_FAIL thousands of times a second.
// A newer report of the engine drops the held one.
TEST_F(RcvTest, LocalRecoveryFailingAgainAtOnceIsReportedASecondLater)
{
    ppb->ppb_rvy_be = own_id();
    ppb->ppb_pst = rsc_ps_lcl_rec;
    call(cb_t::fail);
    ASSERT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_lcl_rec_fail));
    EXPECT_EQ(ppb->ppb_rcv_fail_timer, 0u) << "the first failure is reported at once";

    ppb->ppb_pst = rsc_ps_lcl_rec; // the routers' retry
    call(cb_t::fail);
    EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_lcl_rec));
    EXPECT_NE(ppb->ppb_rcv_fail_timer, 0u);
    call(cb_t::fail); // one timer, however often it fails meanwhile
    advance(1);
    EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_lcl_rec_fail));
    EXPECT_EQ(ppb->ppb_rcv_fail_timer, 0u);

    // Held, then the engine completes a new recovery: the held failure is
    // dropped.
    ppb->ppb_pst = rsc_ps_lcl_rec;
    call(cb_t::fail);
    ASSERT_NE(ppb->ppb_rcv_fail_timer, 0u);
    call(cb_t::cmpl);
    EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_lcl_rec_cpl));
    EXPECT_EQ(ppb->ppb_rcv_fail_timer, 0u);
    advance(1);
    EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_lcl_rec_cpl));
}

// A recovery that ends while the routers change finds no master router:
// the partition waits in WT_QUORUM, and once a router is back and the
// back ends are quorate (events that came before the report) it looks at
// the routers' views again by itself instead of waiting for ever.
TEST_F(RcvTest, RecoveryEndingWithoutAMasterRouterLooksAgainOnceOneIsThere)
{
    ppb->ppb_master_tpsb = nullptr;
    ppb->ppb_pst = rsc_ps_lcl_rec;
    ppb->ppb_rvy_be = own_id();
    master->tpsb_pst = rsc_ps_lcl_rec;
    rsc_test_set_be_quorum((int)quo_rqs_minority);
    call(cb_t::incmpl);
    EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_wt_quorum));
    EXPECT_NE(ppb->ppb_wait_master_timer, 0u);
    // Still a minority: the look finds nothing to do and leaves it to the
    // next quorum event.
    advance(1);
    EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_wt_quorum));
    EXPECT_EQ(ppb->ppb_wait_master_timer, 0u);

    // Quorate with its router, but the report comes after those events.
    rsc_test_set_be_quorum((int)quo_rqs_quorate);
    ppb->ppb_pst = rsc_ps_lcl_rec;
    call(cb_t::incmpl);
    ASSERT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_wt_quorum));
    advance(1);
    EXPECT_STRNE(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(rsc_ps_wt_quorum));
    EXPECT_NE(ppb->ppb_master_tpsb, nullptr);
}

TEST_F(RcvTest, IncompleteWithNextNodeKeepsTheStateAndChangesTheRecoveryNode)
{
    ppb->ppb_pst = rsc_ps_lcl_rec;
    ppb->ppb_rvy_be = own_id();
    const knl_net_full_id_t next = id_of("gamma");
    rsc_test_clear_psm_log();
    call(cb_t::incmpl, &next);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec);
    EXPECT_EQ(std::memcmp(&ppb->ppb_rvy_be, &next, sizeof next), 0);
    // The engine is asked again, now naming the next node.
    EXPECT_NE(log().find(std::string("krs ") + std::to_string(crm_krs_lcl_rec) + " " + rsc_node_id_text(&next)),
              std::string::npos)
        << log();
    // An all-zero node is no next node: the recovery is merely incomplete.
    const knl_net_full_id_t zero{};
    call(cb_t::incmpl, &zero);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec_icpl);
}

TEST_F(RcvTest, CallbacksForUnknownPartitionOrFacilityDoNothing)
{
    ppb->ppb_pst = rsc_ps_lcl_rec;
    const rsc_krid_t other = ppb->ppb_krid + 1;
    rsc_rcvrycmpl(fdb, other);
    rsc_rcvryfail(fdb, other);
    rsc_rcvryincmpl(fdb, other, nullptr);
    rsc_rcvrycmpl(nullptr, ppb->ppb_krid);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec);
}

TEST_F(RcvTest, SwitchOffKeepsThePriority)
{
    ppb->ppb_seq_nr = 7;
    rscprtn_lower_priority_ppb(ppb);
    EXPECT_EQ(ppb->ppb_seq_nr, 7u);
    EXPECT_FALSE(rscprtn_is_priority_lowered(ppb));
    EXPECT_EQ(rscprtn_revert_priority(ppb, 2), 1u);
    EXPECT_EQ(ppb->ppb_seq_nr, 7u);
    // Nothing is found for a missing partition: complete, not lowered.
    EXPECT_TRUE(rscprtn_is_bg_rec_complete(nullptr));
    EXPECT_FALSE(rscprtn_is_priority_lowered(nullptr));
    EXPECT_EQ(rscprtn_revert_priority(nullptr, 2), 0u);
}

TEST_F(RcvTest, SwitchSettingIsReadOnceAndOnlyZeroOrOneCount)
{
    struct row_t {
        const char *value;
        bool on;
    };
    for (const row_t &r : {row_t{"1", true}, row_t{"0", false}, row_t{"2", false}, row_t{"1x", false},
                           row_t{"", false}}) {
        ASSERT_EQ(setenv("ZEB$PRIORITY_SWITCH", r.value, 1), 0);
        rsc_test_reset_priswitch();
        rscprtn_reset_priswitch(ppb);
        ppb->ppb_seq_nr = 5;
        rscprtn_lower_priority_ppb(ppb);
        EXPECT_EQ(rscprtn_is_priority_lowered(ppb) != 0, r.on) << "'" << r.value << "'";
        EXPECT_EQ(ppb->ppb_seq_nr, r.on ? 0u : 5u) << "'" << r.value << "'";
        // Read once: a later change of the environment changes nothing.
        ASSERT_EQ(setenv("ZEB$PRIORITY_SWITCH", r.on ? "0" : "1", 1), 0);
        EXPECT_EQ(rscprtn_is_priority_lowered(ppb) != 0, r.on) << "'" << r.value << "'";
    }
    unsetenv("ZEB$PRIORITY_SWITCH");
}

TEST_F(RcvTest, LoweredPriorityComesBackOnceTheNodeKeepsPace)
{
    rsc_set_priswitch_ability(1);
    ppb->ppb_pst = rsc_ps_standby;
    ppb->ppb_seq_nr = 7;
    rscprtn_set_bg_rec_comp(ppb, ZEB_TRUE);
    rscprtn_lower_priority_ppb(ppb);
    EXPECT_TRUE(rscprtn_is_priority_lowered(ppb));
    EXPECT_EQ(ppb->ppb_seq_nr, 0u);
    EXPECT_FALSE(rscprtn_is_bg_rec_complete(ppb));
    // Lowering again keeps the priority to come back to.
    rscprtn_lower_priority_ppb(ppb);
    EXPECT_EQ(ppb->ppb_orig_seq_nr, 7u);

    // Fast transactions before the background recovery is done, then slow
    // ones after it: the priority stays lowered.
    rscprtn_maybe_schedule_priswitch(ppb, 1.0);
    dispatch();
    EXPECT_TRUE(rscprtn_is_priority_lowered(ppb));
    rscprtn_set_bg_rec_comp(ppb, ZEB_TRUE);
    for (double slow : {30.0, 45.5}) {
        rscprtn_maybe_schedule_priswitch(ppb, slow);
        dispatch();
        EXPECT_TRUE(rscprtn_is_priority_lowered(ppb)) << slow;
        EXPECT_EQ(ppb->ppb_txn_delay, (uint32_t)slow);
    }

    // One within the threshold: the reversion is posted, not done inside
    // the engine's call, and the routers then hear the old priority.
    rsc_test_clear_psm_log();
    rscprtn_maybe_schedule_priswitch(ppb, 29.9);
    EXPECT_EQ(ppb->ppb_txn_delay, 29u);
    EXPECT_TRUE(rscprtn_is_priority_lowered(ppb));
    dispatch();
    EXPECT_FALSE(rscprtn_is_priority_lowered(ppb));
    EXPECT_EQ(ppb->ppb_seq_nr, 7u);
    EXPECT_EQ(ppb->ppb_orig_seq_nr, 0u);
    // The range is declared afresh: withdrawn, then declared to the master
    // router with the old priority.
    EXPECT_NE(log().find("delscl"), std::string::npos) << log();
    EXPECT_NE(log().find("dclsrv alpha WT_TR_OK"), std::string::npos) << log();
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_tr_ok);
    const rsc_hist_ulong_t &seqs = rsc_get_prt_counter(ppb->ppb_krid)->bpt_call_seqnr_hist;
    EXPECT_EQ(seqs.hist[(seqs.next + RSC_HIST_ENTRIES - 1) % RSC_HIST_ENTRIES], 7u);
    // Nothing more to revert.
    EXPECT_EQ(rscprtn_revert_priority(ppb, 0), 0u);
}

TEST_F(RcvTest, PriorityRevertEventFindsItsPartitionAgain)
{
    rsc_set_priswitch_ability(1);
    ppb->ppb_seq_nr = 3;
    rscprtn_lower_priority_ppb(ppb);
    struct {
        uint32_t krid, fac_id;
    } gone_fac{ppb->ppb_krid, fdb->fdb_id + 1000}, gone_prt{ppb->ppb_krid + 1, fdb->fdb_id};
    rscprtn__handle_priswitch(&gone_fac, sizeof gone_fac);
    rscprtn__handle_priswitch(&gone_prt, sizeof gone_prt);
    rscprtn__handle_priswitch(&gone_prt, 4); // short: dropped
    rscprtn__handle_priswitch(nullptr, 8);
    EXPECT_TRUE(rscprtn_is_priority_lowered(ppb));
    // Without notification only the numbers change.
    rsc_test_clear_psm_log();
    EXPECT_EQ(rscprtn_revert_priority(ppb, 0), 1u);
    EXPECT_EQ(ppb->ppb_seq_nr, 3u);
    EXPECT_EQ(log(), "");
    // Partition allocation starts with a clean switch.
    rscprtn_lower_priority_ppb(ppb);
    rscprtn_set_bg_rec_comp(ppb, ZEB_TRUE);
    rscprtn_reset_priswitch(ppb);
    EXPECT_FALSE(rscprtn_is_priority_lowered(ppb));
    EXPECT_FALSE(rscprtn_is_bg_rec_complete(ppb));
    EXPECT_EQ(ppb->ppb_orig_seq_nr, 0u);
}

TEST_F(RcvTest, PriorityLoweredBeforeTheSwitchWentOffStillComesBack)
{
    rsc_set_priswitch_ability(1);
    ppb->ppb_seq_nr = 9;
    rscprtn_lower_priority_ppb(ppb);
    rsc_set_priswitch_ability(0);
    EXPECT_EQ(rscprtn_revert_priority(ppb, 0), 1u);
    EXPECT_EQ(ppb->ppb_seq_nr, 9u);
}

TEST_F(RcvTest, JournalIsolationIsVetoedWhileTheJournalServesSomething)
{
    ppb->ppb_pst = rsc_ps_wt_quorum;
    EXPECT_TRUE(rsc_jnl_is_isolated());
    ppb->ppb_pst = rsc_ps_standby;
    EXPECT_FALSE(rsc_jnl_is_isolated());
    ppb->ppb_pst = rsc_ps_wt_quorum;
    fad->fad_fe_ftm_channels = 1;
    EXPECT_FALSE(rsc_jnl_is_isolated());
    fad->fad_fe_ftm_channels = 0;
    rsc_test_set_ftm_channels(1);
    EXPECT_FALSE(rsc_jnl_is_isolated());
    rsc_test_set_ftm_channels(-1);
    EXPECT_TRUE(rsc_jnl_is_isolated());
    // A facility that is not started does not count.
    ppb->ppb_pst = rsc_ps_active;
    fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    EXPECT_TRUE(rsc_jnl_is_isolated());
    fdb->fdb_status |= ncf_fdb_st_started;
}

TEST_F(RcvTest, FailbackPolicyAfterResignation)
{
    rsc_ppb_t *second = make_ppb("PRT2");
    ppb->ppb_seq_nr = 4;
    second->ppb_seq_nr = 6;
    // Fail back: the partitions keep their priority.
    rsc_ApplyPartFailbackPolicy(ZEB_TRUE);
    EXPECT_EQ(ppb->ppb_seq_nr, 4u);
    EXPECT_EQ(second->ppb_seq_nr, 6u);
    // No fail back: every partition goes last at the routers, and a
    // priority lowered for a catch-up does not come back later.
    rsc_set_priswitch_ability(1);
    rscprtn_lower_priority_ppb(second);
    rsc_ApplyPartFailbackPolicy(ZEB_FALSE);
    EXPECT_EQ(ppb->ppb_seq_nr, 0u);
    EXPECT_EQ(second->ppb_seq_nr, 0u);
    EXPECT_EQ(rscprtn_revert_priority(second, 0), 0u);
    EXPECT_EQ(second->ppb_seq_nr, 0u);
    int last = -1;
    EXPECT_GE(rsc_test_failback_calls(&last), 2u);
    EXPECT_EQ(last, 0);
}

} // namespace
