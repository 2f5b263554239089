// Configuration events: role gains and losses reported once each, links
// configured and released by facility, link reasons, the configuration
// dispatch.
#include "ncf_fixture.h"

#include "ncf/ncf_link.h"
#include "ncf/qrm_int.h"
#include "runtime/tim.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace ncf_test;

namespace {

class NcfEvtTest : public NcfTest {
protected:
    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;

    // A facility in which the own node has `own` roles, with peers.
    void define(uint32_t own, std::initializer_list<std::pair<const char *, uint32_t>> peers)
    {
        fac = ncf_add_facility("FAC1", "selfnode", own, 0, 0);
        self = ncf_get_own_ndb();
        for (const auto &p : peers) {
            ncf_adr_t id = id_of(p.first);
            ASSERT_NE(ncf_add_node_to_facility(fac, p.first, &id, p.second), nullptr);
        }
        dispatch();
        seen().clear();
    }
    ncf_fac_t *fac_of(const char *name, ncf_fdb_t *f = nullptr)
    {
        return ncf_get_fac(ncf__get_node_ptr_in_ndb(name), f != nullptr ? f : fac);
    }
};

TEST_F(NcfEvtTest, LinkLossReportsTheGainedRolesOnce)
{
    define(NCF_ROLE_TR | NCF_ROLE_BE | NCF_ROLE_FE,
           {{"alpha", NCF_ROLE_FE | NCF_ROLE_BE | NCF_ROLE_TR}, {"beta", NCF_ROLE_FE}});
    ncf_ndb_t *a = ncf__get_node_ptr_in_ndb("alpha");
    ncf_fac_t *fa = fac_of("alpha");
    fa->fac_rfn = 7;
    fa->fac_fe |= ncf_rol_cur;
    fa->fac_tr |= ncf_rol_cur;
    fa->fac_event_bits = ncf_fev_zeb_fe_gain | ncf_fev_zeb_be_gain | ncf_fev_be_zeb_gain | ncf_fev_fe_zeb_gain;
    fa->fac_reasons = ncf_rsn_trfelnk;
    fa->fac_attr = 0x5;
    fa->fac_fe_cnctd = 3;
    ncf_report_link_loss(a);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_zeb_fe_loss, ncf_ev_zeb_be_loss, ncf_ev_be_zeb_loss,
                                              ncf_ev_fe_zeb_loss, ncf_ev_link_loss}));
    for (const seen_t &s : seen()) {
        EXPECT_EQ(s.p_ndb, a);
        EXPECT_EQ(s.p_fdb, s.code == ncf_ev_link_loss ? nullptr : fac);
    }
    EXPECT_EQ(fa->fac_event_bits, 0u);
    EXPECT_FALSE(fa->fac_fe & ncf_rol_cur);
    EXPECT_EQ(fa->fac_rfn, 0u);
    EXPECT_EQ(fa->fac_reasons, 0u);
    EXPECT_EQ(fa->fac_attr, 0u);
    EXPECT_EQ(fa->fac_fe_cnctd, 0u);

    // A second report: the losses are not repeated.
    seen().clear();
    fa->fac_rfn = 7;
    ncf_report_link_loss(a);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_link_loss}));
}

TEST_F(NcfEvtTest, NotYetNegotiatedFacilityReportsOnlyTheLinkLoss)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}});
    ncf_fac_t *fa = fac_of("alpha");
    fa->fac_fe |= ncf_rol_cur;
    fa->fac_event_bits = ncf_fev_zeb_fe_gain;
    ncf_report_link_loss(ncf__get_node_ptr_in_ndb("alpha"));
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_link_loss}));
    EXPECT_EQ(fa->fac_event_bits, (uint32_t)ncf_fev_zeb_fe_gain);
}

TEST_F(NcfEvtTest, OwnNodeLinkLossReportsRolesButNoLinkLoss)
{
    define(NCF_ROLE_BE, {{"selfnode", NCF_ROLE_TR}});
    ncf_fac_t *fs = ncf_get_fac(self, fac);
    ASSERT_NE(fs, nullptr);
    fs->fac_rfn = fac->fdb_id;
    fs->fac_event_bits = ncf_fev_be_zeb_gain;
    ncf_report_link_loss(self);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_be_zeb_loss}));
}

TEST_F(NcfEvtTest, SingleLossReportsNeedTheirGain)
{
    define(NCF_ROLE_TR | NCF_ROLE_FE | NCF_ROLE_BE, {{"alpha", NCF_ROLE_FE | NCF_ROLE_TR}});
    ncf_ndb_t *a = ncf__get_node_ptr_in_ndb("alpha");
    ncf_fac_t *fa = fac_of("alpha");
    struct row_t {
        void (*report)(ncf_ndb_t *, ncf_fdb_t *, ncf_fac_t *);
        uint32_t gain_bit;
        uint32_t loss;
    } rows[] = {
        {ncf_report_fac_trloss, ncf_fev_fe_zeb_gain, ncf_ev_fe_zeb_loss},
        {ncf_report_fac_feloss, ncf_fev_zeb_fe_gain, ncf_ev_zeb_fe_loss},
        {ncf_report_fac_beloss, ncf_fev_zeb_be_gain, ncf_ev_zeb_be_loss},
        {ncf_report_fac_trloss_on_be, ncf_fev_be_zeb_gain, ncf_ev_be_zeb_loss},
    };
    for (const row_t &r : rows) {
        seen().clear();
        fa->fac_event_bits = r.gain_bit | ncf_fev_delete_loss;
        r.report(a, fac, fa);
        r.report(a, fac, fa); // the gain is used up
        dispatch();
        EXPECT_EQ(codes(), (std::vector<uint32_t>{r.loss})) << ncf_ev_names[r.loss];
        EXPECT_EQ(fa->fac_event_bits, (uint32_t)ncf_fev_delete_loss);
    }
    // The FE loss also ends the FE's current standing, gain or not.
    fa->fac_fe |= ncf_rol_cur;
    ncf_report_fac_feloss(a, fac, fa);
    EXPECT_FALSE(fa->fac_fe & ncf_rol_cur);
}

TEST_F(NcfEvtTest, RoleLossByReasonMaskInItsOrder)
{
    define(NCF_ROLE_TR | NCF_ROLE_FE | NCF_ROLE_BE, {{"alpha", NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE}});
    ncf_ndb_t *a = ncf__get_node_ptr_in_ndb("alpha");
    ncf_fac_t *fa = fac_of("alpha");
    fa->fac_event_bits = ncf_fev_fe_zeb_gain | ncf_fev_zeb_fe_gain | ncf_fev_zeb_be_gain | ncf_fev_be_zeb_gain;
    // Reasons the block holds, and a mask: only bits in both count.
    fa->fac_reasons = ncf_rsn_betrlnk | ncf_rsn_fetrlnk | ncf_rsn_trbelnk;
    uint32_t mask = ncf_rsn_betrlnk | ncf_rsn_fetrlnk | ncf_rsn_trfelnk;
    ncf_gen_role_loss_evt(a, fac, fa, &mask);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_fe_zeb_loss, ncf_ev_be_zeb_loss}));
}

TEST_F(NcfEvtTest, FacilityReportsCarryTheOwnNode)
{
    define(NCF_ROLE_TR, {});
    ncf_report_facility_up(fac);
    ncf_report_facility_del(fac);
    dispatch();
    ASSERT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_facility_up, ncf_ev_facility_del}));
    EXPECT_EQ(seen()[0].p_ndb, self);
    EXPECT_EQ(seen()[1].p_fdb, fac);
}

TEST_F(NcfEvtTest, LinksAreConfiguredOncePerNodeAndReleasedByTheLastFacility)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}, {"selfnode", NCF_ROLE_TR}});
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_adr_t id = id_of("alpha");
    ncf_ndb_t *a = ncf_add_node_to_facility(f2, "alpha", &id, NCF_ROLE_BE);

    ncf_config_facility_links(fac);
    dispatch();
    // The own node's pseudo link comes up at once and reports its gain.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_link_config, ncf_ev_link_config, ncf_ev_link_gain}));
    EXPECT_TRUE(a->ndb_status & ncf_ndb_st_configured);
    EXPECT_EQ(a->ndb_faccnt, 1u);
    EXPECT_EQ(self->ndb_adjacency, ncf_adj_self);
    EXPECT_EQ(seen()[0].p_fdb, fac);

    // The second facility that uses the link only counts.
    seen().clear();
    ncf_cnfg_fac_links(f2);
    dispatch();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(a->ndb_faccnt, 2u);

    // Released by the first facility: still configured, nothing reported.
    ncf_report_link_uncnfg(fac);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_link_uncnfg}));  // the own node's last use
    EXPECT_EQ(seen()[0].p_ndb, self);
    EXPECT_EQ(a->ndb_faccnt, 1u);
    EXPECT_TRUE(a->ndb_status & ncf_ndb_st_configured);
    EXPECT_FALSE(a->ndb_attr & ncf_ndb_at_disabled);

    // The last release ends the link.
    seen().clear();
    a->ndb_status |= ncf_ndb_st_connected;
    ncf_uncnfg_link(a);
    dispatch();
    // Unconfigured, then the connected link is broken: its loss follows.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_link_uncnfg, ncf_ev_link_loss}));
    EXPECT_EQ(seen()[0].p_fdb, nullptr);
    EXPECT_EQ(a->ndb_faccnt, 0u);
    EXPECT_EQ(a->ndb_status, 0u);
    EXPECT_TRUE(a->ndb_attr & ncf_ndb_at_disabled);

    // A release without a use changes nothing (the count does not wrap).
    seen().clear();
    ncf_unconfig_link(a);
    dispatch();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(a->ndb_faccnt, 0u);
}

TEST_F(NcfEvtTest, LinkReasonsAreCountedPerNodeInFacilityBlock)
{
    define(NCF_ROLE_TR | NCF_ROLE_FE, {{"alpha", NCF_ROLE_FE | NCF_ROLE_TR}});
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_adr_t id = id_of("alpha");
    ncf_ndb_t *a = ncf_add_node_to_facility(f2, "alpha", &id, NCF_ROLE_BE);
    ncf_fac_t *f1a = fac_of("alpha"), *f2a = fac_of("alpha", f2);

    ncf_incr_reasons(ncf_ev_zeb_fe_gain, a, f1a);
    ncf_incr_reasons(ncf_ev_fe_zeb_gain, a, f1a);
    EXPECT_EQ(a->ndb_reasons, 1u); // one block, two reasons
    EXPECT_EQ(f1a->fac_reasons, (uint32_t)(ncf_rsn_trfelnk | ncf_rsn_fetrlnk));
    ncf_incr_reasons(ncf_ev_zeb_be_gain, a, f2a);
    EXPECT_EQ(a->ndb_reasons, 2u);

    ncf_decr_reasons(ncf_ev_zeb_fe_gain, a, f1a);
    EXPECT_EQ(a->ndb_reasons, 2u);
    ncf_decr_reasons(ncf_ev_fe_zeb_gain, a, f1a);
    EXPECT_EQ(a->ndb_reasons, 1u);
    // A block without reasons changes nothing.
    ncf_decr_reasons(ncf_ev_fe_zeb_gain, a, f1a);
    EXPECT_EQ(a->ndb_reasons, 1u);
    ncf_decr_all_reasons(a, f2a);
    EXPECT_EQ(a->ndb_reasons, 0u);
    EXPECT_EQ(f2a->fac_reasons, 0u);
    ncf_decr_all_reasons(a, f2a);
    EXPECT_EQ(a->ndb_reasons, 0u);
}

TEST_F(NcfEvtTest, ConfigurationDispatchStoresTheIdsFirst)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}});
    ncf_ndb_t *a = ncf__get_node_ptr_in_ndb("alpha");
    a->ndb_id = 0x01020304;
    // Subtypes that do nothing leave the message as it is.
    for (uint8_t sub : {1, 4, 5, 15, 23, 24, 29}) {
        uint8_t msg[NCF_MSG_SIZE];
        std::memset(msg, 0xEE, sizeof msg);
        msg[0] = 94;
        msg[1] = sub;
        uint8_t before[NCF_MSG_SIZE];
        std::memcpy(before, msg, sizeof msg);
        ncf_cfg_dispatch(a, fac, msg);
        EXPECT_EQ(std::memcmp(msg, before, sizeof msg), 0) << (int)sub;
    }
    for (uint8_t sub : {2, 3}) {
        uint8_t msg[NCF_MSG_SIZE] = {94, sub};
        ncf_cfg_dispatch(nullptr, fac, msg);
        uint32_t fid;
        std::memcpy(&fid, msg + 4, 4);
        EXPECT_EQ(fid, fac->fdb_id) << (int)sub;
    }
    for (uint8_t sub = 16; sub <= 21; sub++) {
        uint8_t msg[NCF_MSG_SIZE] = {94, sub};
        ncf_cfg_dispatch(a, fac, msg);
        uint32_t fid, nid;
        std::memcpy(&fid, msg + 4, 4);
        std::memcpy(&nid, msg + 8, 4);
        EXPECT_EQ(fid, fac->fdb_id) << (int)sub;
        EXPECT_EQ(nid, 0x01020304u) << (int)sub;
    }
    uint8_t last[NCF_MSG_SIZE] = {94, 22};
    ncf_cfg_dispatch(nullptr, nullptr, last);
}

// Misuse by our own callers ends the ACP through the kernel's internal
// error (these guard the command interface's use, not outside input).
// The link watch takes the node block of a link gain only when the
// database lists it: a copy of a live block, or an address that is no
// block at all, is never written through (nor read).
TEST_F(NcfEvtTest, LinkWatchFollowsOnlyListedNodeBlocks)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}});
    ncf_ndb_t *peer = ncf__get_node_ptr_in_ndb("alpha");
    ASSERT_NE(peer, nullptr);
    std::vector<uint8_t> copy(sizeof(ncf_ndb_t));
    std::memcpy(copy.data(), peer, copy.size());
    reinterpret_cast<ncf_ndb_t *>(copy.data())->ndb_rmem = 0x5a5a;
    const std::vector<uint8_t> before = copy;
    for (void *addr : {static_cast<void *>(copy.data()), reinterpret_cast<void *>(uintptr_t{0x1094})}) {
        ncf_event_data_t ed{};
        ed.p_ndb = static_cast<ncf_ndb_t *>(addr);
        ncf_hdl_link_gain(env_sbs_ncf, ncf_ev_link_gain, &ed, sizeof ed);
    }
    EXPECT_EQ(copy, before);

    // The listed block itself: its check timer is set.
    if (peer->ndb_htid != 0)
        (void)tim_cancel_timer_id(peer->ndb_htid);
    peer->ndb_htid = 0;
    ncf_event_data_t ed{};
    ed.p_ndb = peer;
    ncf_hdl_link_gain(env_sbs_ncf, ncf_ev_link_gain, &ed, sizeof ed);
    EXPECT_NE(peer->ndb_htid, 0u);
    (void)tim_cancel_timer_id(peer->ndb_htid);
    peer->ndb_htid = 0;
}

// The listeners that take the node block out of the event data look it up
// among the listed blocks before reading it.  A copy of a real block passes
// every check of the block's own words and still leads to the real blocks
// under it, so it must be refused by its address alone.
TEST_F(NcfEvtTest, ConfigurationListenersFollowOnlyListedNodeBlocks)
{
    define(NCF_ROLE_FE | NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR | NCF_ROLE_BE}});
    ncf_ndb_t *peer = ncf__get_node_ptr_in_ndb("alpha");
    ASSERT_NE(peer, nullptr);
    fac->fdb_status |= ncf_fdb_st_started;
    fac->fdb_trsrch = ncf_unused;
    ncf_fac_t *fa = fac_of("alpha");
    ASSERT_NE(fa, nullptr);
    fa->fac_tr |= ncf_rol_cur;
    fa->fac_attr = 0x5;
    fa->fac_fecnt = 2;
    std::vector<uint8_t> copy(sizeof(ncf_ndb_t));
    std::memcpy(copy.data(), peer, copy.size());
    ASSERT_TRUE(ncf_is_valid_ndb(reinterpret_cast<ncf_ndb_t *>(copy.data())));
    const std::vector<uint8_t> copy_before = copy;
    std::vector<uint8_t> fac_before(sizeof(ncf_fac_t));
    std::memcpy(fac_before.data(), fa, fac_before.size());

    using listener_t = void (*)(uint32_t, uint32_t, void *, uint32_t);
    struct case_t {
        uint32_t code;
        listener_t fn;
        const char *name;
    };
    const case_t cases[] = {
        {ncf_ev_zeb_fe_loss, ncf_hdl_fe_loss, "fe_loss"},
        {ncf_ev_be_zeb_loss, ncf_hdl_be_zeb_loss, "be_zeb_loss"},
        {ncf_ev_zeb_be_loss, ncf_hdl_be_zeb_loss, "zeb_be_loss"},
        {ncf_ev_mod_add_tr, ncf_hdl_tr_config_change, "mod_add_tr"},
        {ncf_ev_mod_del_tr, ncf_hdl_tr_config_change, "mod_del_tr"},
        {ncf_ev_fe_zeb_loss, ncf_hdl_router_loss, "router_loss"},
        {ncf_ev_link_loss, qrm_hdl_lnkloss, "qrm link loss"},
        {ncf_ev_zeb_be_loss, qrm_hdl_faclnkloss, "qrm facility link loss"},
    };
    for (const case_t &c : cases) {
        for (void *addr : {static_cast<void *>(copy.data()), reinterpret_cast<void *>(uintptr_t{0x1094})}) {
            ncf_event_data_t ed{static_cast<ncf_ndb_t *>(addr), fac};
            c.fn(env_sbs_ncf, c.code, &ed, sizeof ed);
        }
        EXPECT_EQ(copy, copy_before) << c.name;
        EXPECT_EQ(std::memcmp(fa, fac_before.data(), fac_before.size()), 0) << c.name;
    }
    dispatch();
    EXPECT_EQ(std::memcmp(fa, fac_before.data(), fac_before.size()), 0);

    // The listed block itself is followed: the router's current mark goes.
    ncf_event_data_t ed{peer, fac};
    ncf_hdl_router_loss(env_sbs_ncf, ncf_ev_fe_zeb_loss, &ed, sizeof ed);
    EXPECT_EQ(fa->fac_tr & ncf_rol_cur, 0u);
}

TEST_F(NcfEvtTest, MisuseIsAnInternalError)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint8_t sub : {0, 25, 28, 30, 255}) {
        uint8_t msg[NCF_MSG_SIZE] = {94, sub};
        EXPECT_DEATH(ncf_cfg_dispatch(nullptr, fac, msg), "broken switch") << (int)sub;
    }
    uint8_t add[NCF_MSG_SIZE] = {94, 2};
    EXPECT_DEATH(ncf_cfg_dispatch(nullptr, nullptr, add), "p_fdb != \\(\\(void \\*\\)0\\)");
    uint8_t role[NCF_MSG_SIZE] = {94, 17};
    EXPECT_DEATH(ncf_cfg_dispatch(nullptr, fac, role), "p_ndb != ");
    ncf_rcb_t *r = ncf_get_rcb();
    r->rcb_type = 5;
    EXPECT_DEATH(ncf_free_rcb(r), "rcb_type == 96");
    r->rcb_type = NCF_RCB_TYPE;
    ncf_free_rcb(r);
    // Another own node for a second facility.
    EXPECT_DEATH(ncf_add_facility("FAC9", "alpha", NCF_ROLE_TR, 0, 0), "NCF_NDB_SELF == p_ndb");
}

} // namespace
