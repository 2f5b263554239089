// Facility roles and quorum masters: what quorum's reports do to the
// facility's marks, which master is elected, which events are queued, and
// which router notices leave a back end.
#include "roles_fixture.h"

#include "knl/knl_net.h"

using namespace roles_test;

namespace {

class RolesMasters : public RolesTest {};

// The node list is ascending by network id: alpha (10.0.0.1) before beta
// (10.0.0.2) before gamma (10.0.0.3).
TEST_F(RolesMasters, LowerNetworkIdBecomesBackEndMasterAndEventOnlyOnChange)
{
    define(NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_BE);

    EXPECT_EQ(ncf_enable_backend_link(fac, beta), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(events(ncf_ev_zeb_fqm_gain), std::vector<ncf_ndb_t *>{beta});
    EXPECT_EQ(fac->fdb_qmbe, blk(beta));

    // A higher id changes nothing; a lower one takes over.
    seen().clear();
    ncf_enable_backend_link(fac, gamma);
    dispatch();
    EXPECT_TRUE(events(ncf_ev_zeb_fqm_gain).empty());
    ncf_enable_backend_link(fac, alpha);
    dispatch();
    EXPECT_EQ(events(ncf_ev_zeb_fqm_gain), std::vector<ncf_ndb_t *>{alpha});
    EXPECT_EQ(fac->fdb_qmbe, blk(alpha));
    EXPECT_NE(blk(alpha)->fac_be & ncf_rol_qmaster, 0u);
    EXPECT_EQ(blk(beta)->fac_be & ncf_rol_qmaster, 0u) << "the old master keeps no master mark";

    // Quorum may repeat a report: nothing happens.
    seen().clear();
    ncf_enable_backend_link(fac, alpha);
    dispatch();
    EXPECT_TRUE(seen().empty());
}

TEST_F(RolesMasters, LosingANonMastersStandingKeepsTheMasterAndQueuesNoLoss)
{
    define(NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_enable_backend_link(fac, alpha);
    ncf_enable_backend_link(fac, beta);
    dispatch();
    seen().clear();

    ncf_disable_backend_link(fac, beta);
    dispatch();
    EXPECT_TRUE(events(ncf_ev_fqm_zeb_loss).empty());
    EXPECT_TRUE(events(ncf_ev_zeb_fqm_gain).empty());
    EXPECT_EQ(fac->fdb_qmbe, blk(alpha));

    // The master's loss names it, and the next quorate back end follows.
    ncf_enable_backend_link(fac, beta);
    dispatch();
    seen().clear();
    ncf_disable_backend_link(fac, alpha);
    dispatch();
    EXPECT_EQ(events(ncf_ev_fqm_zeb_loss), std::vector<ncf_ndb_t *>{alpha});
    EXPECT_EQ(events(ncf_ev_zeb_fqm_gain), std::vector<ncf_ndb_t *>{beta});
    EXPECT_EQ(fac->fdb_qmbe, blk(beta));

    // The last one leaves no master and no gain.
    seen().clear();
    ncf_disable_backend_link(fac, beta);
    dispatch();
    EXPECT_EQ(events(ncf_ev_fqm_zeb_loss), std::vector<ncf_ndb_t *>{beta});
    EXPECT_TRUE(events(ncf_ev_zeb_fqm_gain).empty());
    EXPECT_EQ(fac->fdb_qmbe, nullptr);
}

TEST_F(RolesMasters, ReportsForBlocksTheFacilityDoesNotHaveAreIgnored)
{
    define(NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    fac->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    ncf_enable_backend_link(fac, alpha);
    dispatch();
    seen().clear();
    // Not started: a loss of standing is not taken.
    ncf_disable_backend_link(fac, alpha);
    EXPECT_NE(blk(alpha)->fac_be & ncf_rol_quorum, 0u);

    // A node of no block in the facility, and master marks for roles the
    // own node does not hold, change nothing and stop nothing.
    ncf_adr_t did = id_of("delta");
    ncf_ndb_t *stranger = ncf_add_node_to_facility(fac, "delta", &did, 0);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(ncf_enable_backend_link(fac, stranger), ZEB_STS_OK);
    EXPECT_EQ(ncf_enable_router_link(fac, stranger), ZEB_STS_OK);
    EXPECT_EQ(ncf_enable_facility_master_be(fac), ZEB_STS_OK);
    dispatch();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(fac->fdb_status & ncf_fdb_st_qm_be, 0u);
}

TEST_F(RolesMasters, OwnMasterMarksAreSetOnceAndClearedOnce)
{
    define(NCF_ROLE_BE | NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR);
    blk(alpha)->fac_fecnt = 4;
    blk(alpha)->fac_fecdt = 2;
    fac->fdb_fetot = 4;
    fac->fdb_trupd = 1;

    ncf_enable_facility_master_be(fac);
    ncf_enable_facility_master_be(fac);
    ncf_enable_facility_master_tr(fac);
    dispatch();
    EXPECT_EQ(events(ncf_ev_fqm_enable).size(), 1u);
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_qm_be, 0u);
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_qm_tr, 0u);
    std::string log = read_log();
    EXPECT_NE(log.find("NCF_ENABLE_FACILITY_MASTER_BE - Node now BE quorum master"), std::string::npos);
    EXPECT_NE(log.find("NCF_ENABLE_FACILITY_MASTER_TR - node now facility master router"), std::string::npos);

    seen().clear();
    ncf_disable_facility_master_be(fac);
    ncf_disable_facility_master_be(fac);
    ncf_disable_facility_master_tr(fac);
    dispatch();
    EXPECT_EQ(events(ncf_ev_fqm_disable).size(), 1u);
    EXPECT_EQ(fac->fdb_status & (ncf_fdb_st_qm_be | ncf_fdb_st_qm_tr), 0u);
    EXPECT_EQ(fac->fdb_fetot, 0u);
    EXPECT_EQ(fac->fdb_trupd, 0u);
    EXPECT_EQ(blk(alpha)->fac_fecnt, 0u);
    EXPECT_EQ(blk(alpha)->fac_fecdt, 0u);
}

TEST_F(RolesMasters, QuorumLossesClearWhatTheyGuard)
{
    define(NCF_ROLE_BE | NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_enable_be_quorum(fac);
    ncf_enable_router_quorum(fac);
    ncf_enable_router_link(fac, alpha);
    ncf_enable_backend_link(fac, beta);
    ncf_enable_facility_master_be(fac);
    dispatch();
    EXPECT_EQ(fac->fdb_qmtr, blk(alpha));
    EXPECT_EQ(fac->fdb_trtot, 1u);
    seen().clear();

    ncf_disable_be_quorum(fac);
    ncf_disable_be_quorum(fac);
    dispatch();
    EXPECT_EQ(events(ncf_ev_be_quo_loss).size(), 1u);
    EXPECT_EQ(fac->fdb_state & ncf_fdb_state_be_qrt, 0u);
    EXPECT_EQ(fac->fdb_status & ncf_fdb_st_qm_be, 0u);
    EXPECT_EQ(fac->fdb_qmtr, nullptr);
    EXPECT_EQ(fac->fdb_trtot, 0u);
    EXPECT_EQ(blk(alpha)->fac_tr & (ncf_rol_quorum | ncf_rol_qmaster), 0u);

    ncf_disable_router_quorum(fac);
    ncf_disable_router_quorum(fac);
    dispatch();
    EXPECT_EQ(events(ncf_ev_rou_quo_loss).size(), 1u);
    EXPECT_EQ(blk(beta)->fac_be & ncf_rol_quorum, 0u);
    EXPECT_EQ(fac->fdb_fecdt, 0u);
}

TEST_F(RolesMasters, LastQuorateRouterLostOnTheLoadMasterReevaluates)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_TR);
    ncf_enable_router_link(fac, alpha);
    ncf_enable_router_link(fac, beta);
    ncf_enable_facility_master_be(fac);
    dispatch();
    fac->fdb_fetot = 6;
    fac->fdb_curcdt = 99;
    blk(alpha)->fac_fecnt = 3;

    ncf_disable_router_link(fac, alpha);
    EXPECT_EQ(fac->fdb_curcdt, 99u) << "a router remains: no re-evaluation";
    EXPECT_EQ(blk(alpha)->fac_fecnt, 0u);
    ncf_disable_router_link(fac, beta);
    EXPECT_EQ(fac->fdb_trtot, 0u);
    EXPECT_EQ(fac->fdb_curcdt, 1u) << "no router left: the credit falls back to 1";
}

TEST_F(RolesMasters, MasterRouterOnABackEndFollowsTheQuorateRouters)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_TR);
    ncf_enable_router_link(fac, beta);
    ncf_enable_router_link(fac, alpha);
    dispatch();
    EXPECT_EQ(events(ncf_ev_be_fqm_gain), (std::vector<ncf_ndb_t *>{beta, alpha}));
    EXPECT_EQ(fac->fdb_qmtr, blk(alpha));
    EXPECT_EQ(blk(alpha)->fac_fecdt, 1u);

    seen().clear();
    ncf_disable_router_link(fac, beta);
    dispatch();
    EXPECT_TRUE(events(ncf_ev_be_fqm_gain).empty());
    ncf_disable_router_link(fac, alpha);
    dispatch();
    EXPECT_EQ(fac->fdb_qmtr, nullptr);
    EXPECT_TRUE(events(ncf_ev_be_fqm_gain).empty());
}

// ---- router notices from a back end ------------------------------------------

struct vers_case_t {
    uint32_t vers;
    uint8_t subtyp; // what a router of that version is sent when a router becomes quorate
};
inline void PrintTo(const vers_case_t &c, std::ostream *os)
{
    *os << "version " << c.vers << " -> subtype " << (int)c.subtyp;
}

class RolesNotices : public RolesTest, public ::testing::WithParamInterface<vers_case_t> {};

TEST_P(RolesNotices, VersionChoosesSingleNoticeOrList)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR, GetParam().vers);
    ncf_enable_router_link(fac, alpha);
    ASSERT_EQ(sent().size(), 1u);
    const sent_t &s = sent()[0];
    EXPECT_EQ(s.subtyp(), GetParam().subtyp);
    EXPECT_EQ(s.to, std::vector<ncf_ndb_t *>{alpha});
    EXPECT_EQ(s.qxt, ncf_qxt_trbcst);
    if (s.subtyp() == ncf_k_tr_nqr) {
        ASSERT_EQ(s.msg.size(), 82u);
        EXPECT_EQ(s.dtype, 548);
        EXPECT_EQ(memcmp(&s.msg[2], alpha->ndb_idp, 80), 0);
    } else {
        ASSERT_EQ(s.msg.size(), 88u);
        EXPECT_EQ(s.dtype, 550);
        EXPECT_EQ(s.msg[4], 1u);
        EXPECT_EQ(memcmp(&s.msg[8], alpha->ndb_idp, 80), 0);
    }
    EXPECT_EQ(fac->fdb_cn_rfb_be_qevents, 1u);
    EXPECT_EQ(fac->fdb_cn_rfb_be_tr_qry, 1u);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, RolesNotices,
                         ::testing::Values(vers_case_t{19940401, ncf_k_tr_nqr}, vers_case_t{30140999, ncf_k_tr_nqr},
                                           vers_case_t{30141000, ncf_k_trlst}, vers_case_t{30199999, ncf_k_trlst},
                                           vers_case_t{30200000, ncf_k_tr_nqr}, vers_case_t{30200999, ncf_k_tr_nqr},
                                           vers_case_t{30201000, ncf_k_trlst}, vers_case_t{50200438, ncf_k_trlst}));

TEST_F(RolesMasters, RouterListCarriesEveryQuorateRouterAndALossSendsNoSingleNotice)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR);           // takes the list
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_TR, 30200500);   // takes the single notice
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_TR, 30150000); // takes the list
    ncf_enable_router_link(fac, alpha);
    ncf_enable_router_link(fac, beta);
    sent().clear();
    ncf_enable_router_link(fac, gamma);

    // The new router's id to the old router; all three ids to the others,
    // the second and third with their header words in network order.
    auto single = of(ncf_k_tr_nqr), list = of(ncf_k_trlst);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].to, std::vector<ncf_ndb_t *>{beta});
    EXPECT_EQ(memcmp(&single[0].msg[2], gamma->ndb_idp, 80), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].to, (std::vector<ncf_ndb_t *>{alpha, gamma}));
    const std::vector<uint8_t> &m = list[0].msg;
    ASSERT_EQ(m.size(), 8u + 3 * 80);
    EXPECT_EQ(m[4], 3u);
    uint16_t size_word = (uint16_t)(m[88] << 8 | m[89]);
    EXPECT_EQ(size_word, beta->ndb_idp->size) << "big-endian size of the second id";
    EXPECT_EQ(memcmp(&m[8], alpha->ndb_idp, 80), 0) << "the first id as it is";
    EXPECT_EQ(memcmp(&m[88 + 4], beta->ndb_idp->ids, 76), 0);

    // A loss of standing sends the remaining routers to the list-takers
    // only.
    sent().clear();
    ncf_disable_router_link(fac, gamma);
    EXPECT_TRUE(of(ncf_k_tr_nqr).empty());
    list = of(ncf_k_trlst);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].to, std::vector<ncf_ndb_t *>{alpha});
    EXPECT_EQ(list[0].msg[4], 2u);
}

TEST_F(RolesMasters, FailedNoticesAreCounted)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR, 30200000);
    send_result() = NCF_STS_E_RANGERR;
    ncf_enable_router_link(fac, alpha);
    EXPECT_EQ(fac->fdb_cn_rfb_be_tr_qryfail, 1u);
    EXPECT_EQ(fac->fdb_cn_rfb_be_tr_qry, 0u);
}

// ---- the own router's quorum gain --------------------------------------------

TEST_F(RolesMasters, RouterQuorumGainStartsOneNewRouterTimerAndNoticesTheFirstBackEnd)
{
    define(NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_enable_backend_link(fac, alpha);
    ncf_enable_backend_link(fac, beta);

    // Other subsystems' timers (the log's flush) may come and go here:
    // only this one is counted, by its id.
    ncf_enable_router_quorum(fac);
    uint32_t first = blk(self)->fac_newtr_tmrid;
    ASSERT_NE(first, 0u);
    uint32_t timers = tim_timed_count();
    ncf_enable_router_quorum(fac);
    EXPECT_EQ(tim_timed_count(), timers);
    EXPECT_EQ(blk(self)->fac_newtr_tmrid, first);
    dispatch();
    EXPECT_EQ(events(ncf_ev_rou_quo_gain).size(), 1u);
    EXPECT_EQ(fac->fdb_cn_rfb_tr_timerset, 1u);
    EXPECT_EQ(fac->fdb_fecdt, 1u);

    // A gain after a loss replaces the pending timer.
    ncf_disable_router_quorum(fac);
    ncf_enable_backend_link(fac, alpha);
    ncf_enable_backend_link(fac, beta);
    ncf_enable_router_quorum(fac);
    EXPECT_NE(blk(self)->fac_newtr_tmrid, first);
    EXPECT_EQ(tim_cancel_timer_id(first), 0) << "the first timer is gone";
    EXPECT_EQ(fac->fdb_cn_rfb_tr_timerset, 2u);

    // Fifteen seconds later the first quorate back end alone hears of it.
    run_for(14);
    EXPECT_TRUE(of(ncf_k_be_qry).empty());
    run_for(1);
    auto notice = of(ncf_k_be_qry);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].to, std::vector<ncf_ndb_t *>{alpha});
    EXPECT_EQ(notice[0].qxt, ncf_qxt_newtr);
    EXPECT_EQ(notice[0].msg.size(), 2u);
    EXPECT_EQ(blk(self)->fac_newtr_tmrid, 0u);
    EXPECT_EQ(fac->fdb_cn_rfb_tr_be_qry, 1u);

    // A failed notice is not repeated; the saved data is freed.
    ncfzeb__NewTrToBEResponse(QRM_STS_TIMEOUT, notice[0].usr, nullptr, 0, 0, alpha);
    dispatch();
    EXPECT_EQ(of(ncf_k_be_qry).size(), 1u);
}

TEST_F(RolesMasters, NewRouterEventsThatNoLongerApplyDoNothing)
{
    define(NCF_ROLE_TR);
    peer("alpha", NCF_ROLE_BE);
    // A stale timer id.
    ncf_newtr_evt_t d{fac->fdb_id, self->ndb_sequence, 12345};
    blk(self)->fac_newtr_tmrid = 777;
    ncfzeb_NewTREvent(env_sbs_ncf, ncf_ev_new_tr, &d, sizeof d);
    EXPECT_EQ(blk(self)->fac_newtr_tmrid, 777u);
    // The router quorum is gone by the time the timer fires.
    d.tmrid = 777;
    ncfzeb_NewTREvent(env_sbs_ncf, ncf_ev_new_tr, &d, sizeof d);
    EXPECT_EQ(blk(self)->fac_newtr_tmrid, 0u);
    // A facility that is gone, and short data.
    d.fdb_id = 999999;
    ncfzeb_NewTREvent(env_sbs_ncf, ncf_ev_new_tr, &d, sizeof d);
    ncfzeb_NewTREvent(env_sbs_ncf, ncf_ev_new_tr, &d, 8);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fac->fdb_cn_rfb_tr_qevents, 0u);

    // With no quorate back end nothing goes out either.
    fac->fdb_state |= ncf_fdb_state_tr_qrt;
    d = {fac->fdb_id, self->ndb_sequence, 55};
    blk(self)->fac_newtr_tmrid = 55;
    ncfzeb_NewTREvent(env_sbs_ncf, ncf_ev_new_tr, &d, sizeof d);
    EXPECT_EQ(fac->fdb_cn_rfb_tr_nobe, 1u);
    EXPECT_TRUE(sent().empty());
}

// ---- the load-sharing switch and router changes -----------------------------

TEST_F(RolesMasters, SwitchingLoadSharingOnTwiceReevaluatesOnce)
{
    define(NCF_ROLE_FE);
    peer("alpha", NCF_ROLE_TR);
    ncf_set_fe_load_balance(fac, 1);
    ncf_set_fe_load_balance(fac, 1);
    EXPECT_NE(fac->fdb_attr & ncf_fdb_at_feshare, 0u);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_balance, 1u);
    ncf_set_fe_load_balance(fac, 0);
    EXPECT_EQ(fac->fdb_attr & ncf_fdb_at_feshare, 0u);
    ncf_set_fe_load_balance(fac, 1);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_balance, 2u);

    // A front end that is also a router of the facility keeps its choice.
    fac->fdb_attr |= ncf_fdb_at_is_zeb;
    ncf_set_fe_load_balance(fac, 0);
    ncf_set_fe_load_balance(fac, 1);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_balance, 2u);
}

TEST_F(RolesMasters, RouterAddedOrDeletedReevaluatesOnlyWithLoadSharing)
{
    define(NCF_ROLE_FE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR);
    ncf_post_event(ncf_ev_mod_add_tr, alpha, fac);
    dispatch();
    EXPECT_EQ(fac->fdb_cn_ncf_fe_balance, 0u);
    fac->fdb_attr |= ncf_fdb_at_feshare;
    ncf_post_event(ncf_ev_mod_add_tr, alpha, fac);
    ncf_post_event(ncf_ev_mod_del_tr, alpha, fac);
    dispatch();
    EXPECT_EQ(fac->fdb_cn_ncf_fe_balance, 2u);
}

TEST_F(RolesMasters, ConfiguredRolesAreCounted)
{
    define(NCF_ROLE_FE | NCF_ROLE_TR);
    peer("alpha", NCF_ROLE_TR | NCF_ROLE_BE);
    peer("beta", NCF_ROLE_BE);
    peer("gamma", NCF_ROLE_FE);
    uint32_t fe = 9, tr = 9, be = 9;
    ncffac_count_configured(fac, &fe, &tr, &be);
    EXPECT_EQ(fe, 2u);
    EXPECT_EQ(tr, 2u);
    EXPECT_EQ(be, 2u);
}

} // namespace
