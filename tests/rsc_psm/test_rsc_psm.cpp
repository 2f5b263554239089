// The back end's partition state machine: the states derived from the
// routers' views and the back-end quorum, what each transition sends and
// tells, the operator-log line, the two partition timers, and the krid
// table.
#include "psm_fixture.h"

#include <cstdio>

using namespace psm_test;

namespace {

TEST_F(PsmTest, NamesOfStatesAndPolicies)
{
    const char *const names[] = {"WT_TR_OK",     "WT_QUORUM", "LCL_REC",     "LCL_REC_FAIL", "LCL_REC_ICPL",
                                 "LCL_REC_CPL",  "SHD_REC",   "SHD_REC_FAIL", "SHD_REC_ICPL", "SHD_REC_CPL",
                                 "CATCHUP",      "STANDBY",   "ACTIVE",      "PRI_ACT",      "SEC_ACT",
                                 "REMEMBER",     "NO_SERVERS", "RUNDOWN"};
    for (uint32_t s = 0; s < RSC_PRT_PS_COUNT; s++) {
        EXPECT_STREQ(rsc_ps_to_str(s), names[s]);
        EXPECT_EQ(rsc_is_standby_state(s), s == rsc_ps_standby ? 1 : 0);
    }
    for (uint32_t bad : {18u, 0xFFFFFFFFu})
        EXPECT_STREQ(rsc_ps_to_str(bad), "UNKNOWN - update rsc_ps_to_str()");
    EXPECT_STREQ(rsc_failover_policy_to_str(0), "standby");
    EXPECT_STREQ(rsc_failover_policy_to_str(1), "shadow");
    EXPECT_STREQ(rsc_failover_policy_to_str(2), "pre-V3.2 compatible");
    EXPECT_STREQ(rsc_failover_policy_to_str(3), "unknown");
}

// A partition in a settled state with the routers' views as given (link
// order): the state the views make of it.
TEST_F(PsmTest, AllViewsDecideASettledPartition)
{
    struct row_t {
        const char *what;
        std::vector<uint32_t> views; // alpha, beta, gamma in this order
        int quorate;                 // index of the one quorate router, -1 none
        uint32_t from, to;
    };
    const uint32_t WTOK = rsc_ps_wt_tr_ok, ACT = rsc_ps_active, SB = rsc_ps_standby;
    const row_t rows[] = {
        {"a waiting router first, then ACTIVE", {WTOK, ACT}, -1, rsc_ps_shd_rec_cpl, ACT},
        {"ACTIVE first, then a waiting router", {ACT, WTOK}, -1, rsc_ps_shd_rec_cpl, rsc_ps_shd_rec_cpl},
        {"one of two wants STANDBY: half is enough", {SB, ACT}, -1, ACT, SB},
        {"one of three wants STANDBY, not quorate", {SB, ACT, ACT}, -1, SB, ACT},
        {"one of three wants STANDBY and is quorate", {SB, ACT, ACT}, 0, ACT, SB},
        {"PRI_ACT then SEC_ACT", {rsc_ps_pri_act, rsc_ps_sec_act}, -1, ACT, rsc_ps_sec_act},
        {"SEC_ACT then PRI_ACT", {rsc_ps_sec_act, rsc_ps_pri_act}, -1, ACT, rsc_ps_sec_act},
        {"ACTIVE and PRI_ACT", {ACT, rsc_ps_pri_act}, -1, SB, rsc_ps_pri_act},
        {"no router at all", {}, -1, ACT, rsc_ps_wt_quorum},
    };
    ncf_ndb_t *routers[] = {alpha, beta, gamma};
    for (const row_t &r : rows) {
        rsc_tpsb_t *t;
        uint32_t ctx = 0;
        while ((t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx))) != nullptr)
            RDM_DELETE(rsc__sbs, t);
        for (ncf_ndb_t *n : routers)
            set_router_quorate(n, false);
        for (size_t i = 0; i < r.views.size(); i++) {
            rsc_tpsb_t *v = rsc__create_tpsb(ppb, routers[i]);
            v->tpsb_pst = r.views[i];
        }
        if (r.quorate >= 0)
            set_router_quorate(routers[r.quorate], true);
        ppb->ppb_pst = r.from;
        ppb->ppb_master_tpsb = nullptr;
        rsc_set_ppb_from_tpsbs(ppb);
        EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(r.to)) << r.what;
    }
}

TEST_F(PsmTest, ANewMasterTakesAWaitingPartitionToWtTrOkAndIsTold)
{
    auto v = views({{alpha, rsc_ps_wt_quorum}, {beta, rsc_ps_wt_quorum}});
    set_router_quorate(beta, true); // the first quorate router in id order
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_tr_ok);
    EXPECT_EQ(ppb->ppb_master_tpsb, v[1]);
    EXPECT_EQ(v[1]->tpsb_pst, (uint32_t)rsc_ps_wt_tr_ok);
    EXPECT_EQ(v[0]->tpsb_pst, (uint32_t)rsc_ps_wt_quorum);
    EXPECT_EQ(log(), "dclsrv beta WT_TR_OK\n");
    // The operator sees the transition with the partition's names.
    char krid[16];
    std::snprintf(krid, sizeof krid, "%d", (int)ppb->ppb_krid);
    EXPECT_NE(read_log().find(std::string("from     WT_QUORUM to      WT_TR_OK, ") + krid + "/PSM:PRT1"),
              std::string::npos)
        << read_log();

    // Without a quorate router there is no master: nothing changes.
    rsc_test_clear_psm_log();
    ppb->ppb_pst = rsc_ps_wt_quorum;
    ppb->ppb_master_tpsb = nullptr;
    set_router_quorate(beta, false);
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_quorum);
    EXPECT_EQ(ppb->ppb_master_tpsb, nullptr);
    EXPECT_EQ(log(), "");
}

TEST_F(PsmTest, TheMastersViewDecidesWhileThePartitionRecovers)
{
    auto v = views({{alpha, rsc_ps_wt_tr_ok}, {beta, rsc_ps_wt_tr_ok}});
    rsc_tpsb_t *m = v[0];
    ppb->ppb_master_tpsb = m;
    ncf_adr_t gamma_id = id_of("gamma");

    // Catch-up is obeyed once; the master's view goes back to WT_QUORUM so
    // that its next DCLSTS is needed before anything else happens.
    ppb->ppb_pst = rsc_ps_wt_tr_ok;
    m->tpsb_pst = rsc_ps_catchup;
    m->tpsb_rvy_be = gamma_id;
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_catchup);
    EXPECT_EQ(std::memcmp(&ppb->ppb_rvy_be, &gamma_id, sizeof gamma_id), 0);
    EXPECT_EQ(log(), "dclsrv alpha CATCHUP\ndclsrv beta CATCHUP\nkrs 1 gamma\n");
    EXPECT_EQ(m->tpsb_pst, (uint32_t)rsc_ps_wt_tr_ok); // reset, then asked by the catch-up's DCLSRV
    // While catching up nothing the routers say counts.
    rsc_test_clear_psm_log();
    m->tpsb_pst = rsc_ps_active;
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_catchup);
    EXPECT_EQ(log(), "");

    // A failure the master asks for is taken once; the repeat is ignored.
    ppb->ppb_pst = rsc_ps_wt_tr_ok;
    m->tpsb_pst = rsc_ps_lcl_rec_fail;
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec_fail);
    EXPECT_EQ(log(), "dclsrv alpha LCL_REC_FAIL\n");
    rsc_test_clear_psm_log();
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec_fail);
    EXPECT_EQ(log(), "");

    // REMEMBER from the master is proposed as SHD_REC_CPL to the routers
    // that have said nothing yet; the others' views decide after that.
    ppb->ppb_pst = rsc_ps_wt_tr_ok;
    m->tpsb_pst = rsc_ps_remember;
    v[1]->tpsb_pst = rsc_ps_wt_quorum;
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(log(), "dclsrv beta SHD_REC_CPL\n");
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_tr_ok); // beta's answer is awaited
    EXPECT_EQ(v[1]->tpsb_pst, (uint32_t)rsc_ps_wt_tr_ok);
}

TEST_F(PsmTest, RememberTakesTwoRoundsWithEveryRouter)
{
    auto v = views({{alpha, rsc_ps_remember}, {beta, rsc_ps_remember}});
    ppb->ppb_pst = rsc_ps_active;

    // The back-end quorum uncertain: wait, tell nobody.
    rsc_test_set_be_quorum(quo_rqs_uncertain);
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_active);
    EXPECT_EQ(log(), "");

    // Quorate: every router is asked once more first.
    rsc_test_set_be_quorum(quo_rqs_quorate);
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_active);
    EXPECT_EQ(ppb->ppb_remember_pending, 1u);
    EXPECT_EQ(log(), "dclsrv alpha ACTIVE\ndclsrv beta ACTIVE\n");
    EXPECT_EQ(v[0]->tpsb_pst, (uint32_t)rsc_ps_wt_tr_ok);
    EXPECT_EQ(v[1]->tpsb_pst, (uint32_t)rsc_ps_wt_tr_ok);

    // One router has answered again: still waiting for the other.
    rsc_test_clear_psm_log();
    v[0]->tpsb_pst = rsc_ps_remember;
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_active);

    // Both: the primary runs alone.
    v[1]->tpsb_pst = rsc_ps_remember;
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_remember);
    EXPECT_EQ(ppb->ppb_remember_pending, 0u);
    EXPECT_EQ(log(), "krs 5 -\n");

    // Without any router left it stays in REMEMBER; the engine hears the
    // key range is to wait.
    rsc_test_clear_psm_log();
    for (rsc_tpsb_t *t : v)
        RDM_DELETE(rsc__sbs, t);
    rsc_set_ppb_from_tpsbs(ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_remember);
    EXPECT_EQ(log(), "krs 0 -\n");
}

TEST_F(PsmTest, RememberWithoutQuorumBecomesLocalRecoveryComplete)
{
    views({{alpha, rsc_ps_remember}});
    ppb->ppb_pst = rsc_ps_active;
    rsc_test_set_be_quorum(quo_rqs_minority);
    uint32_t s = ppb->ppb_pst;
    EXPECT_EQ(get_view_of_all_tpsbs_if_active(ppb, &s), 1);
    EXPECT_EQ(s, (uint32_t)rsc_ps_lcl_rec_cpl);
}

TEST_F(PsmTest, LosingTheBackEndQuorumResetsEveryView)
{
    auto v = views({{alpha, rsc_ps_active}, {beta, rsc_ps_active}});
    v[0]->tpsb_rvy_be = id_of("gamma");
    ppb->ppb_pst = rsc_ps_active;
    ppb->ppb_master_tpsb = v[0];
    rsc_test_set_be_quorum(quo_rqs_minority);
    ncf_fdb_t *data = fdb;
    rsc_ppb_quo_check(env_sbs_quo, 0, &data, sizeof data);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_quorum);
    EXPECT_EQ(ppb->ppb_master_tpsb, nullptr);
    for (rsc_tpsb_t *t : v) {
        EXPECT_EQ(t->tpsb_pst, (uint32_t)rsc_ps_wt_quorum);
        EXPECT_EQ(t->tpsb_rvy_be.size, 0u);
    }
    EXPECT_EQ(log(), "krs 0 -\ndelscl\n");

    // Event data that does not name a facility of ours is left alone.
    rsc_ppb_quo_check(env_sbs_quo, 0, nullptr, 0);
    ncf_fdb_t *other = nullptr;
    rsc_ppb_quo_check(env_sbs_quo, 0, &other, sizeof other);
}

TEST_F(PsmTest, QuorumGainRetriesAFailedLocalRecovery)
{
    auto v = views({{alpha, rsc_ps_lcl_rec_fail}});
    ncf_adr_t self_id = id_of("selfnode");
    v[0]->tpsb_rvy_be = self_id;
    ppb->ppb_pst = rsc_ps_lcl_rec_fail;
    ppb->ppb_master_tpsb = v[0];
    ncf_fdb_t *data = fdb;
    rsc_ppb_quo_check(env_sbs_quo, 0, &data, sizeof data);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec);
    EXPECT_EQ(std::memcmp(&ppb->ppb_rvy_be, &self_id, sizeof self_id), 0);
    EXPECT_EQ(log(), "krs 0 selfnode\n");
    EXPECT_STREQ(rsc_get_prt_counter(ppb->ppb_krid)->rsc_rvy_be, "SELFNODE");
    EXPECT_EQ(rsc_get_prt_counter(ppb->ppb_krid)->rsc_lcl_rvy_scanned, 1u);
}

// Shadow mode: a local recovery must read a journal of our own site and a
// shadow recovery one of the other site; NO_STANDBY narrows the own site to
// this node.
TEST_F(PsmTest, RecoveryBackEndsAreCheckedByTheShadowRules)
{
    struct row_t {
        uint32_t flags;
        uint32_t state;
        const char *rvy;
        bool master;
        uint32_t result;
    };
    const uint32_t SH = RSC_OPE_SHADOW, NS = RSC_OPE_SHADOW | RSC_OPE_NO_STANDBY;
    const row_t rows[] = {
        {0, rsc_ps_lcl_rec, "alpha", true, rsc_ps_lcl_rec},
        {SH, rsc_ps_lcl_rec, "selfnode", true, rsc_ps_lcl_rec},
        {SH, rsc_ps_lcl_rec, "alpha", true, rsc_ps_lcl_rec_icpl},
        {SH, rsc_ps_lcl_rec, "alpha", false, rsc_ps_wt_quorum},
        {SH, rsc_ps_shd_rec, "alpha", true, rsc_ps_shd_rec},
        {SH, rsc_ps_shd_rec, "selfnode", true, rsc_ps_shd_rec_icpl},
        {NS, rsc_ps_lcl_rec, "selfnode", true, rsc_ps_lcl_rec},
        {NS, rsc_ps_lcl_rec, "alpha", true, rsc_ps_lcl_rec_icpl},
        {NS, rsc_ps_shd_rec, "selfnode", true, rsc_ps_shd_rec_icpl},
        {NS, rsc_ps_shd_rec, "beta", true, rsc_ps_shd_rec},
    };
    rsc_tpsb_t *m = views({{alpha, rsc_ps_wt_tr_ok}})[0];
    for (const row_t &r : rows) {
        rsc_test_clear_psm_log();
        ppb->ppb_curflg = r.flags;
        ppb->ppb_pst = rsc_ps_wt_tr_ok;
        ppb->ppb_master_tpsb = r.master ? m : nullptr;
        ncf_adr_t id = id_of(r.rvy);
        rsc__update_ppb_state(ppb, r.state, &id);
        std::string what = std::string(rsc_ps_to_str(r.state)) + " from " + r.rvy + " flags " +
                           std::to_string(r.flags) + (r.master ? "" : " no master");
        EXPECT_STREQ(rsc_ps_to_str(ppb->ppb_pst), rsc_ps_to_str(r.result)) << what;
        const bool refused = r.result != r.state;
        const rsc_hist_ulong_t &h = rsc_get_prt_counter(ppb->ppb_krid)->bpt_state_hist;
        if (refused) {
            // The master hears the refusal; the state history has it.
            EXPECT_EQ(log(), r.master ? std::string("dclsrv alpha ") + rsc_ps_to_str(r.result) + "\n" : "")
                << what;
            EXPECT_EQ(h.hist[(h.next + RSC_HIST_ENTRIES - 1) % RSC_HIST_ENTRIES], r.result) << what;
        } else {
            EXPECT_EQ(log(), std::string("krs ") + (r.state == rsc_ps_lcl_rec ? "0 " : "1 ") + r.rvy + "\n")
                << what;
        }
    }
}

TEST_F(PsmTest, EarlyStatesWithoutAMasterWaitForQuorum)
{
    ppb->ppb_pst = rsc_ps_shd_rec_cpl;
    const uint32_t before = env_get_node_counters()->be_ptn_activations;
    for (uint32_t s : {rsc_ps_lcl_rec_cpl, rsc_ps_wt_tr_ok, rsc_ps_shd_rec_icpl}) {
        ppb->ppb_pst = rsc_ps_shd_rec_cpl;
        rsc__update_ppb_state(ppb, s, nullptr);
        EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_quorum) << rsc_ps_to_str(s);
    }
    EXPECT_EQ(log(), ""); // no DCLSRV without a master
    // Entering an active state counts; staying in it does not.
    rsc__update_ppb_state(ppb, rsc_ps_active, nullptr);
    rsc__update_ppb_state(ppb, rsc_ps_active, nullptr);
    rsc__update_ppb_state(ppb, rsc_ps_pri_act, nullptr);
    EXPECT_EQ(env_get_node_counters()->be_ptn_activations, before + 1);
    // STANDBY is applied again: the engine hears it each time.
    rsc_test_clear_psm_log();
    rsc__update_ppb_state(ppb, rsc_ps_standby, nullptr);
    rsc__update_ppb_state(ppb, rsc_ps_standby, nullptr);
    EXPECT_EQ(log(), "krs 0 -\nkrs 0 -\n");
}

TEST_F(PsmTest, RouterLinksMakeAndDropViews)
{
    auto v = views({{alpha, rsc_ps_active}});
    ppb->ppb_pst = rsc_ps_active;
    set_router_quorate(beta, true);
    fad->fad_flags |= rsc_fad_quorate;
    event(ncf_ev_be_zeb_gain, beta, fdb);
    rsc_tpsb_t *vb = rsc__find_tpsb(ppb, beta);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(count_children(ppb, rsc_dt_tpsb), 2);
    // The new router heard the partition's state and is awaited.
    EXPECT_EQ(vb->tpsb_pst, (uint32_t)rsc_ps_wt_tr_ok);
    EXPECT_EQ(log(), "dclsrv beta ACTIVE\n");
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_active);

    // Losing the master's router drops its view and the master with it.
    ppb->ppb_master_tpsb = vb;
    ppb->ppb_pst = rsc_ps_wt_tr_ok;
    event(ncf_ev_be_zeb_loss, beta, fdb);
    EXPECT_EQ(rsc__find_tpsb(ppb, beta), nullptr);
    EXPECT_EQ(count_children(ppb, rsc_dt_tpsb), 1);
    EXPECT_EQ(ppb->ppb_master_tpsb, nullptr);

    // Call-out partitions have no views.
    rsc_ppb_t *co = make_ppb("");
    co->ppb_curflg = RSC_OPEN_TR_CALL_OUT;
    event(ncf_ev_be_zeb_gain, gamma, fdb);
    EXPECT_EQ(count_children(co, rsc_dt_tpsb), 0);
    EXPECT_NE(rsc__find_tpsb(ppb, gamma), nullptr);
    (void)v;
}

TEST_F(PsmTest, PriorityTimerRunsOnlyWhileWaitingForQuorum)
{
    rsc_tpsb_t *m = views({{alpha, rsc_ps_wt_tr_ok}})[0];
    ppb->ppb_curflg = RSC_OPE_SHADOW;
    ppb->ppb_seq_nr = 7;

    // SWITCH_DELAY 0: no timer.
    ppb->ppb_pst = rsc_ps_active;
    rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
    EXPECT_EQ(ppb->ppb_timer_id, 0u);

    // Leaving WT_QUORUM before it fires cancels it.
    env_get_node_counters()->rsc_priswitch_delay = 30;
    ppb->ppb_pst = rsc_ps_active;
    rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
    const uint32_t id = ppb->ppb_timer_id;
    EXPECT_NE(id, 0u);
    ppb->ppb_master_tpsb = m;
    rsc__update_ppb_state(ppb, rsc_ps_wt_tr_ok, nullptr);
    EXPECT_EQ(ppb->ppb_timer_id, 0u);
    EXPECT_EQ(tim_cancel_timer_id(id), 0); // already gone
    advance(31);
    EXPECT_EQ(ppb->ppb_seq_nr, 7u);

    // Expiry: the priority is given up.
    ppb->ppb_pst = rsc_ps_active;
    rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
    EXPECT_NE(ppb->ppb_timer_id, 0u);
    advance(29);
    EXPECT_EQ(ppb->ppb_seq_nr, 7u);
    advance(2);
    EXPECT_EQ(ppb->ppb_seq_nr, 0u);
    EXPECT_EQ(ppb->ppb_timer_id, 0u);
}

TEST_F(PsmTest, RouterOkTimerClosesTheServersOfAPartitionStuckInWtTrOk)
{
    rsc_tpsb_t *m = views({{alpha, rsc_ps_wt_quorum}})[0];
    // Two servers of the partition.
    std::vector<uint8_t> req(RSC_OREQ_FIXED_LEN, 0);
    for (uint32_t chan : {3u, 4u}) {
        std::memcpy(req.data() + RSC_OREQ_CHAN, &chan, 4);
        rsc_dpb_t *d = rsc_allocate_dpb_ex(fad, req.data(), (uint32_t)req.size(), 0);
        ASSERT_NE(d, nullptr);
        d->dpb_mhqid = 50;
        rsc_link_dpb_to_ppb(d, ppb);
    }

    // TR_OK_DELAY 0: no check.
    ppb->ppb_master_tpsb = m;
    rsc__update_ppb_state(ppb, rsc_ps_wt_tr_ok, nullptr);
    EXPECT_EQ(ppb->ppb_timer_id, 0u);

    env_get_node_counters()->rsc_tr_ok_delay = 10;
    ppb->ppb_pst = rsc_ps_wt_quorum;
    ppb->ppb_master_tpsb = m;
    rsc__update_ppb_state(ppb, rsc_ps_wt_tr_ok, nullptr);
    EXPECT_NE(ppb->ppb_timer_id, 0u);
    advance(11);
    EXPECT_NE(log().find("abort WTTROKERR"), std::string::npos);
    ASSERT_EQ(captured().size(), 2u);
    for (const captured_t &c : captured()) {
        EXPECT_EQ(c.ipchdl, 50u);
        EXPECT_EQ(c.u32(8), (uint32_t)API_MT_CLOSED);
        EXPECT_EQ(c.u32(64), (uint32_t)ZEB_STS_WTTROKERR);
    }
    uint32_t ctx = 0;
    EXPECT_EQ(count_children(rdm_find(fad, rsc_dt_srv_dpb_hdr, &ctx), rsc_dt_dpb), 0);
}

TEST_F(PsmTest, TimersOfPartitionsThatWentDoNothing)
{
    env_get_node_counters()->rsc_priswitch_delay = 5;
    ppb->ppb_curflg = RSC_OPE_SHADOW;
    ppb->ppb_seq_nr = 3;
    ppb->ppb_pst = rsc_ps_active;
    rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
    ASSERT_NE(ppb->ppb_timer_id, 0u);
    // The partition goes and its slot is reused by a new one: the new
    // krid differs by its generation, so the timer finds nothing.
    drop_ppb(ppb);
    ppb = make_ppb("PRT2");
    ppb->ppb_seq_nr = 9;
    advance(6);
    EXPECT_EQ(ppb->ppb_seq_nr, 9u);

    // Nor when the whole facility block went.
    ppb->ppb_curflg = RSC_OPE_SHADOW;
    ppb->ppb_pst = rsc_ps_active;
    rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
    ASSERT_NE(ppb->ppb_timer_id, 0u);
    (void)rsc_free_krid(ppb->ppb_krid);
    rsc_free_fad(fad);
    fad = nullptr;
    advance(6);
    // Short or missing timer data is not read.
    (void)evt_gen(env_sbs_rsc, rsc_evt_checkpri, nullptr, 0);
    uint8_t shortdata[4] = {};
    (void)evt_gen(env_sbs_rsc, rsc_evt_check_trok, shortdata, sizeof shortdata);
    dispatch();
}

TEST_F(PsmTest, KridsCarrySlotGenerationAndKind)
{
    std::vector<rsc_krid_t> saved(rsc_g.krid_table, rsc_g.krid_table + rsc_g.max_partition);

    // Freeing counts the generation up; 255 wraps to 0 and leaves the kind.
    rsc_set_krid(1, 0x00FF0005u);
    EXPECT_EQ(rsc_g.krid_table[5], 0x01FF0005u);
    EXPECT_EQ(rsc_free_krid(0x01FF0005u), 5u);
    EXPECT_EQ(rsc_g.krid_table[5], 5u);
    rsc_set_krid(4, 0x00030005u);
    EXPECT_EQ(rsc_free_krid(0x04030005u), 5u);
    EXPECT_EQ(rsc_g.krid_table[5], 0x00040005u);
    rsc_unset_krid(0x00040005u);
    EXPECT_EQ(rsc_g.krid_table[5], 0x00040005u);

    // A krid learnt from outside that names a slot we do not have is
    // refused, not written past the table.
    const uint32_t last = rsc_g.max_partition - 1;
    rsc_set_krid(1, last);
    EXPECT_EQ(rsc_g.krid_table[last], 0x01000000u | last);
    for (uint32_t bad : {rsc_g.max_partition, 0x0001FFFFu, 0xFFFFFFFFu})
        rsc_set_krid(1, bad);
    rsc_unset_krid(0xFFFFu);
    EXPECT_EQ(rsc_get_prt_counter(0xFFFFu), nullptr);

    // Every slot taken: no more partitions.
    std::vector<rsc_krid_t> got;
    rsc_krid_t k = 0;
    while (rsc_get_next_krid(1, &k) == ZEB_STS_OK)
        got.push_back(k);
    EXPECT_EQ(rsc_get_next_krid(1, &k), ZEB_STS_NOMOREPRT);
    for (rsc_krid_t x : got)
        EXPECT_EQ(RSC_KRID_KIND(x), 1u);

    std::copy(saved.begin(), saved.end(), rsc_g.krid_table);
}

TEST_F(PsmTest, PartitionStateIsFoundByFacilityAndKrid)
{
    ppb->ppb_pst = rsc_ps_sec_act;
    uint32_t s = 99;
    EXPECT_EQ(rsc_get_partition_state(fdb, ppb->ppb_krid, &s), 1);
    EXPECT_EQ(s, (uint32_t)rsc_ps_sec_act);
    EXPECT_EQ(rsc__find_ppb_by_krid(fad, ppb->ppb_krid), ppb);
    EXPECT_EQ(rsc_get_partition_state(fdb, ppb->ppb_krid + 0x10000u, &s), 0); // other generation
    EXPECT_EQ(rsc_get_partition_state(nullptr, ppb->ppb_krid, &s), 0);
}

TEST_F(PsmTest, JournalIsIsolatedOnlyWhileEveryPartitionWaitsForQuorum)
{
    ppb->ppb_pst = rsc_ps_wt_quorum;
    EXPECT_EQ(rsc_jnl_is_isolated(), ZEB_TRUE);
    ppb->ppb_pst = rsc_ps_standby;
    EXPECT_EQ(rsc_jnl_is_isolated(), ZEB_FALSE);
    ppb->ppb_pst = rsc_ps_wt_quorum;
    fad->fad_fe_ftm_channels = 1;
    EXPECT_EQ(rsc_jnl_is_isolated(), ZEB_FALSE);
    EXPECT_EQ(rsc_fac_has_ftm_channels(fdb), ZEB_TRUE);
    fad->fad_fe_ftm_channels = 0;
    EXPECT_EQ(rsc_fac_has_ftm_channels(fdb), ZEB_FALSE);
}

} // namespace

namespace {

// SET NODE keeps the two delays in the node counters that every process
// shares: a later first call, in the ACP or in any other process (a
// command-line run), leaves them as the operator set them.
TEST_F(PsmTest, FirstCallsDoNotResetTheOperatorsDelays)
{
    env_node_counters_t *nc = env_get_node_counters();
    nc->rsc_priswitch_delay = 77;
    nc->rsc_tr_ok_delay = 5;
    for (uint32_t role : {(uint32_t)env_role_cli, (uint32_t)env_role_acp}) {
        env_set_process_role(role);
        ASSERT_EQ(rsc_first_call(), ZEB_STS_OK);
        EXPECT_EQ(nc->rsc_priswitch_delay, 77u) << role;
        EXPECT_EQ(nc->rsc_tr_ok_delay, 5u) << role;
    }
    env_set_process_role(env_role_acp);
}

} // namespace
