// Quorum driven through its NCF events and the view-message handler with
// hand-built messages; the reports to the node network and the messages
// sent are recorded.
#include "quo_fixture.h"

#include "runtime/ddc.h"

using namespace quo_tst;

namespace {

constexpr uint32_t C = quo_nss_configured, R = quo_nss_reachable, Q = quo_nss_quorate;
constexpr uint32_t PUB_TO_TR = qcd_publish_view_of_bes_to_tr;

// ---- the evaluation table ----------------------------------------------------

struct eval_case_t {
    const char *name;
    int nbes;                   // configured back ends (alpha, beta, gamma)
    std::vector<int> reachable; // positions in quorum's order of the configured back ends
    uint32_t threshold;
    quo_role_counts_t colleagues; // the QM's partners: this router's colleagues
    std::vector<uint32_t> master; // the master's status per position
    bool complete_ids;
    bool unknown_in_master;       // the master also lists a node we do not have
    quo_role_quorum_state_t want;
};
void PrintTo(const eval_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class QuoEvalTest : public QuoTest, public ::testing::WithParamInterface<eval_case_t> {};

TEST_P(QuoEvalTest, RouterVerdictFromOwnAndMastersView)
{
    const eval_case_t &c = GetParam();
    std::vector<std::pair<std::string, uint32_t>> peers;
    const char *names[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < c.nbes; i++)
        peers.push_back({names[i], NCF_ROLE_BE});
    peers.push_back({"delta", NCF_ROLE_FE}); // known to the facility, no partner
    define("FAC1", NCF_ROLE_TR, peers);
    if (c.complete_ids)
        for (int i = 0; i < c.nbes; i++)
            make_complete(N(names[i]), (uint8_t)(16 * (i + 1)));
    fac->fdb_iqt_cnt = c.threshold;
    std::vector<ncf_ndb_t *> cfg = configured(tr());
    ASSERT_EQ(cfg.size(), (size_t)c.nbes);
    for (int i : c.reachable)
        be_up(cfg[i]->ndb_name);
    // The QM is the first configured back end that is linked; the router
    // told it its view.
    ncf_ndb_t *qm = cfg[c.reachable.front()];
    ASSERT_EQ(tr()->p_ndb_my_partner_qm, qm);
    ASSERT_FALSE(rec().sent.empty());
    EXPECT_EQ(rec().sent.back().to, std::vector<std::string>{qm->ndb_name});

    std::vector<ent_t> m;
    for (int i = 0; i < c.nbes; i++)
        m.push_back({cfg[i], c.master[i]});
    if (c.unknown_in_master)
        m.push_back({N("delta"), R});
    deliver(qm, view(PUB_TO_TR, c.colleagues, {0, 0, (uint32_t)m.size()}, quo_rqs_quorate, m));
    EXPECT_EQ(quo_get_router_quorum_state(fac), c.want) << c.name << " text " << tr()->quorum_state_text;
    EXPECT_EQ(fac->fdb_cn_quo_tr_state, (uint32_t)c.want);
    EXPECT_EQ(fac->fdb_cn_quo_tr_trs_cnf, c.colleagues.nr_configured);
    EXPECT_EQ(count_reports("enable_router_quorum"), c.want == quo_rqs_quorate ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoEvalTest,
    ::testing::Values(
        eval_case_t{"majority", 3, {0, 1}, 0, {0, 2, 3}, {R, R, C}, false, false, quo_rqs_quorate},
        eval_case_t{"minority", 3, {0}, 0, {0, 1, 3}, {R, C, C}, false, false, quo_rqs_minority},
        eval_case_t{"all_reachable_ignores_counts", 2, {0, 1}, 5, {0, 0, 9}, {R, R}, false, false,
                    quo_rqs_quorate},
        eval_case_t{"threshold_3_two_partners", 2, {0}, 3, {0, 1, 1}, {R, C}, false, false, quo_rqs_minority},
        eval_case_t{"threshold_met", 2, {0}, 2, {0, 1, 3}, {R, C}, false, false, quo_rqs_quorate},
        eval_case_t{"one_configured_colleague", 3, {0}, 0, {0, 0, 1}, {R, C, C}, false, false, quo_rqs_quorate},
        eval_case_t{"tie_qm_lowest_complete", 2, {0}, 0, {0, 1, 2}, {R, C}, true, false, quo_rqs_quorate},
        eval_case_t{"tie_incomplete_id", 2, {0}, 0, {0, 1, 2}, {R, C}, false, false, quo_rqs_minority},
        eval_case_t{"tie_qm_not_lowest", 2, {1}, 0, {0, 1, 2}, {C, R}, true, false, quo_rqs_minority},
        eval_case_t{"unknown_node_in_master", 2, {0, 1}, 0, {0, 2, 2}, {R, R}, false, true, quo_rqs_bad_config}),
    [](const ::testing::TestParamInfo<eval_case_t> &i) { return std::string(i.param.name); });

// ---- state machine, reports, events ------------------------------------------

class QuoStateTest : public QuoTest {
protected:
    std::vector<ncf_ndb_t *> cfg;
    ncf_ndb_t *qm = nullptr;
    // A router with two back ends of which the first is linked and QM.
    void router_with_two()
    {
        define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
        cfg = configured(tr());
        be_up(cfg[0]->ndb_name);
        qm = cfg[0];
        rec().clear();
    }
    void publish(quo_role_counts_t colleagues, uint32_t s0, uint32_t s1)
    {
        deliver(qm, view(PUB_TO_TR, colleagues, {0, 1, 2}, quo_rqs_quorate, {{cfg[0], s0}, {cfg[1], s1}}));
    }
};

TEST_F(QuoStateTest, NewBlockStartsBadConfigAndNoPartnerKeepsText)
{
    define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}});
    ASSERT_NE(tr(), nullptr);
    EXPECT_EQ(be(), nullptr);
    EXPECT_EQ(fac->fdb_cn_quo_roles, 1u);
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_bad_config);
    EXPECT_EQ(quo_get_backend_quorum_state(fac), quo_rqs_bad_config);
    // No configured partner: bad_config without counters or text.
    EXPECT_STREQ(tr()->quorum_state_text, "");
    EXPECT_EQ(quo_get_router_quorum_state(nullptr), quo_rqs_bad_config);
}

TEST_F(QuoStateTest, UncertainRouterTurnsBadViewOnTheThirdTick)
{
    router_with_two();
    // The master reaches beta, which this router does not.
    publish({0, 1, 1}, R, R);
    ASSERT_EQ(quo_get_router_quorum_state(fac), quo_rqs_uncertain);
    quo_hdl_10_second_timer(env_sbs_quo, QUO_EVT_10_SECOND_TIMER, nullptr, 0);
    dispatch();
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_uncertain);
    quo_hdl_10_second_timer(env_sbs_quo, QUO_EVT_10_SECOND_TIMER, nullptr, 0);
    dispatch();
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_uncertain);
    EXPECT_EQ(tr()->tr_seconds_since_quorate, 20u);
    quo_hdl_10_second_timer(env_sbs_quo, QUO_EVT_10_SECOND_TIMER, nullptr, 0);
    dispatch();
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_bad_view);
    EXPECT_STREQ(tr()->quorum_state_text, (std::string("TR:not_cnct(") + cfg[1]->ndb_name + ")").c_str());
    // Leaving uncertain for a bad state is a loss.
    EXPECT_EQ(count_reports("disable_router_quorum"), 1u);
    EXPECT_EQ(count_reports("enable_router_quorum"), 0u);
    EXPECT_EQ(fac->fdb_cn_quo_viw_rejects, 1u);
}

TEST_F(QuoStateTest, QuorateUncertainQuorateReportsNothingAndLossOnce)
{
    router_with_two();
    publish({0, 1, 1}, R, C);
    ASSERT_EQ(quo_get_router_quorum_state(fac), quo_rqs_quorate);
    EXPECT_EQ(count_reports("enable_router_quorum"), 1u);
    EXPECT_EQ(count_reports(std::string("disable_backend_link ") + cfg[1]->ndb_name), 1u);
    EXPECT_STREQ(tr()->quorum_state_text, "TR:quorate");
    rec().clear();

    publish({0, 1, 1}, R, R); // uncertain
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_uncertain);
    publish({0, 1, 1}, R, C); // quorate again
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_quorate);
    EXPECT_EQ(rec().quo_events, (std::vector<uint32_t>{QUO_EVT_NEW_ROUTER_QUORUM, QUO_EVT_NEW_ROUTER_QUORUM}));
    for (const std::string &r : rec().reports)
        EXPECT_EQ(r.find("router_quorum"), std::string::npos) << r;
    rec().clear();

    publish({0, 1, 1}, R, R); // uncertain
    publish({0, 1, 3}, R, C); // n = 2, total 5: minority
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_minority);
    EXPECT_EQ(rec().quo_events.size(), 2u);
    EXPECT_EQ(count_reports("disable_router_quorum"), 1u);
    EXPECT_EQ(fac->fdb_cn_quo_atr_rejects, 1u);
    EXPECT_EQ(fac->fdb_cn_quo_tr_negos, 1u);
    // The gain after a bad state is reported again.
    rec().clear();
    publish({0, 1, 1}, R, C);
    EXPECT_EQ(count_reports("enable_router_quorum"), 1u);
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_quorate);

    // Role loss of the own node while quorate: one loss report, no event,
    // the role's counters zeroed and the block gone.
    rec().clear();
    ncf_post_event(ncf_ev_mod_del_tr, self, fac);
    dispatch();
    EXPECT_EQ(tr(), nullptr);
    EXPECT_EQ(count_reports("disable_router_quorum"), 1u);
    EXPECT_TRUE(rec().quo_events.empty());
    EXPECT_EQ(fac->fdb_cn_quo_roles, 0u);
    EXPECT_EQ(fac->fdb_cn_quo_tr_negos, 0u);
    EXPECT_EQ(fac->fdb_cn_quo_tr_bes_cnf, 0u);
}

TEST_F(QuoStateTest, NewThresholdIsAppliedAtOnce)
{
    router_with_two();
    publish({0, 1, 1}, R, C);
    ASSERT_EQ(quo_get_router_quorum_state(fac), quo_rqs_quorate);
    rec().clear();
    fac->fdb_iqt_cnt = 3;
    quo_new_quorum_threshold(fac, 3);
    dispatch();
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_minority);
    EXPECT_EQ(count_reports("disable_router_quorum"), 1u);
    // The view went to the QM with the loss.
    ASSERT_FALSE(rec().sent.empty());
    EXPECT_EQ(rec().sent[0].to, std::vector<std::string>{qm->ndb_name});
    EXPECT_EQ(rec().sent[0].hdr().sender_quorum_state, (uint32_t)quo_rqs_minority);
}

TEST_F(QuoStateTest, PublicationReportsEachConfiguredPartnersStanding)
{
    router_with_two();
    publish({0, 1, 1}, Q, C);
    EXPECT_EQ(count_reports(std::string("enable_backend_link ") + cfg[0]->ndb_name), 1u);
    EXPECT_EQ(count_reports(std::string("disable_backend_link ") + cfg[1]->ndb_name), 1u);
    // A publication from a node that is not the QM is not stored: the
    // router tells that node its view, and its QM stays.
    be_up(cfg[1]->ndb_name);
    rec().clear();
    deliver(cfg[1], view(PUB_TO_TR, {0, 2, 2}, {0, 2, 2}, quo_rqs_quorate, {{cfg[0], Q}, {cfg[1], Q}}));
    EXPECT_TRUE(rec().reports.empty());
    ASSERT_EQ(rec().sent.size(), 1u);
    EXPECT_EQ(rec().sent[0].to, std::vector<std::string>{cfg[1]->ndb_name});
    EXPECT_EQ(rec().sent[0].hdr().qry_code, (uint32_t)qcd_tr_view_of_bes_to_be0trqm);
    EXPECT_EQ(tr()->p_ndb_my_partner_qm, qm);
    quo_mop_t *mop = find_master_view(tr());
    ASSERT_NE(mop, nullptr);
    EXPECT_EQ(mop->p_ndb_my_partner_qm, qm);
}

TEST_F(QuoStateTest, LinkLossOfTheQmDropsItsViewAndTakesTheNext)
{
    define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    cfg = configured(tr());
    be_up(cfg[0]->ndb_name);
    be_up(cfg[1]->ndb_name);
    qm = cfg[0];
    publish({0, 1, 1}, R, R);
    ASSERT_EQ(quo_get_router_quorum_state(fac), quo_rqs_quorate);
    rec().clear();
    be_down(cfg[0]->ndb_name);
    EXPECT_EQ(find_master_view(tr()), nullptr);
    EXPECT_EQ(tr()->p_ndb_my_partner_qm, cfg[1]);
    // The view goes to the new QM only; quorate without a master's opinion
    // is uncertain.
    ASSERT_FALSE(rec().sent.empty());
    for (const sent_t &s : rec().sent)
        EXPECT_EQ(s.to, std::vector<std::string>{cfg[1]->ndb_name});
    EXPECT_EQ(quo_get_router_quorum_state(fac), quo_rqs_uncertain);
}

// The tie after a back end's loss goes by the node database's order, which
// is the order of the unique ids, not of the addresses: here beta (the
// higher address) has the lower id.  Two routers, two back ends, one back
// end lost, then the other router: the back end left publishes one
// router reachable of two, and this router counts 1 + 1 of 2 + 2.
struct tie_case_t {
    const char *name;
    const char *lost;      // the back end that goes
    const char *qm_after;  // the QM it leaves
    quo_role_quorum_state_t want;
};
void PrintTo(const tie_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class QuoTieTest : public QuoTest, public ::testing::WithParamInterface<tie_case_t> {};

TEST_P(QuoTieTest, TieGoesToTheLowestIdNotTheLowestAddress)
{
    const tie_case_t &c = GetParam();
    define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    make_complete(N("alpha"), 0x40);
    make_complete(N("beta"), 0x20);
    ASSERT_EQ(configured(tr()), std::vector<ncf_ndb_t *>({N("beta"), N("alpha")}));
    be_up("alpha");
    be_up("beta");
    ASSERT_EQ(tr()->p_ndb_my_partner_qm, N("beta"));
    deliver(N("beta"), view(PUB_TO_TR, {2, 2, 2}, {2, 2, 2}, quo_rqs_quorate, {{N("beta"), Q}, {N("alpha"), Q}}));
    ASSERT_EQ(quo_get_router_quorum_state(fac), quo_rqs_quorate);

    be_down(c.lost);
    ncf_ndb_t *qm = N(c.qm_after);
    EXPECT_EQ(tr()->p_ndb_my_partner_qm, qm);
    ncf_ndb_t *gone = N(c.lost);
    std::vector<ent_t> m = {{N("beta"), gone == N("beta") ? C : Q}, {N("alpha"), gone == N("alpha") ? C : Q}};
    deliver(qm, view(PUB_TO_TR, {1, 1, 2}, {1, 1, 2}, quo_rqs_quorate, m));
    EXPECT_EQ(quo_get_router_quorum_state(fac), c.want) << tr()->quorum_state_text;
}

INSTANTIATE_TEST_SUITE_P(
    Order, QuoTieTest,
    ::testing::Values(tie_case_t{"lower_address_lost", "alpha", "beta", quo_rqs_quorate},
                      tie_case_t{"lowest_id_lost", "beta", "alpha", quo_rqs_minority}),
    [](const ::testing::TestParamInfo<tie_case_t> &i) { return std::string(i.param.name); });

// ---- quorum masters -----------------------------------------------------------

TEST_F(QuoTest, OfficialMasterReportsAndRogueMasterPublishesToItsSubset)
{
    define("FAC1", NCF_ROLE_TR,
           {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}, {"gamma", NCF_ROLE_BE}, {"delta", NCF_ROLE_TR}});
    for (const char *b : {"alpha", "beta", "gamma"})
        be_up(b);
    rec().clear();
    auto be_view = [&](ncf_ndb_t *first) {
        ncf_ndb_t *second = first == self ? N("delta") : self;
        return view(qcd_be_view_of_trs_to_tr0beqm, {0, 3, 3}, {0, 2, 2}, quo_rqs_quorate, {{first, R}, {second, R}});
    };
    for (const char *b : {"alpha", "beta", "gamma"})
        deliver(N(b), be_view(self));
    EXPECT_EQ(count_reports("enable_master_tr"), 1u);
    EXPECT_EQ(tr()->extended_qm_status, quo_eqs_official_qm);
    EXPECT_TRUE(tr()->quorum_master);
    // Before its first publication as official it told its own QM.
    size_t first_pub = rec().sent.size();
    for (size_t i = 0; i < rec().sent.size(); i++)
        if (rec().sent[i].hdr().qry_code == qcd_publish_view_of_trs_to_be) {
            std::vector<std::string> to = rec().sent[i].to;
            std::sort(to.begin(), to.end());
            if (to == std::vector<std::string>{"alpha", "beta", "gamma"}) {
                first_pub = i;
                break;
            }
        }
    ASSERT_LT(first_pub, rec().sent.size());
    ASSERT_GT(first_pub, 0u);
    EXPECT_EQ(rec().sent[first_pub - 1].hdr().qry_code, (uint32_t)qcd_tr_view_of_bes_to_be0trqm);
    // The published colleague counts are the QM's partners (3 back ends).
    EXPECT_EQ(rec().sent[first_pub].hdr().colleagues.nr_configured, 3u);

    // gamma now names delta: rogue, the master mark is withdrawn and the
    // publication goes only to the partners naming this router.
    rec().clear();
    deliver(N("gamma"), be_view(N("delta")));
    EXPECT_EQ(tr()->extended_qm_status, quo_eqs_rogue_qm);
    EXPECT_EQ(count_reports("disable_master_tr"), 1u);
    EXPECT_FALSE(tr()->quorum_master);
    bool published = false;
    for (const sent_t &s : rec().sent)
        if (s.hdr().qry_code == qcd_publish_view_of_trs_to_be) {
            published = true;
            std::vector<std::string> to = s.to;
            std::sort(to.begin(), to.end());
            EXPECT_EQ(to, (std::vector<std::string>{"alpha", "beta"}));
        }
    EXPECT_TRUE(published);
}

TEST_F(QuoTest, EqualCountsKeepTheEarlierPartnerAsBest)
{
    define("FAC1", NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_TR}});
    std::vector<ncf_ndb_t *> cfg = configured(be());
    for (ncf_ndb_t *p : cfg)
        tr_up(p->ndb_name);
    for (int i : {1, 0})
        deliver(cfg[i], view(qcd_tr_view_of_bes_to_be0trqm, {0, 1, 1}, {0, 1, 1}, quo_rqs_quorate, {{self, R}}));
    EXPECT_EQ(be()->qm_p_ndb_best_partner, cfg[0]);
    EXPECT_EQ(be()->extended_qm_status, quo_eqs_official_qm);
    EXPECT_EQ(count_reports("enable_master_be"), 1u);
}

// A back end publishes the best router's view of the back ends, each entry
// that is not merely configured made quorate when the view its own QM (a
// router naming it) sent it holds that node quorate, else reachable.  The
// master's view it also holds lists routers and decides nothing here.
TEST_F(QuoTest, PublicationTakesQuorateEntriesFromTheViewOfTheOwnMaster)
{
    define("FAC1", NCF_ROLE_BE,
           {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_TR}, {"gamma", NCF_ROLE_BE}, {"delta", NCF_ROLE_BE}});
    std::vector<ncf_ndb_t *> cfg = configured(be());
    ASSERT_EQ(cfg.size(), 2u);
    for (ncf_ndb_t *p : cfg)
        tr_up(p->ndb_name);
    ncf_ndb_t *qm = be()->p_ndb_my_partner_qm, *other = cfg[1];
    ASSERT_EQ(qm, cfg[0]);
    // The QM's publication: every router quorate (ids of the other role).
    deliver(qm, view(qcd_publish_view_of_trs_to_be, {0, 2, 2}, {0, 2, 2}, quo_rqs_quorate, {{cfg[0], Q}, {cfg[1], Q}}));
    // The QM names us and knows us and delta quorate, gamma reachable.
    deliver(qm, view(qcd_tr_view_of_bes_to_be0trqm, {0, 2, 2}, {0, 2, 3}, quo_rqs_quorate,
                     {{self, Q}, {N("gamma"), R}, {N("delta"), Q}}));
    rec().clear();
    // The other router reaches more: its view is the best one.
    deliver(other, view(qcd_tr_view_of_bes_to_be0trqm, {0, 2, 2}, {0, 3, 3}, quo_rqs_quorate,
                        {{self, R}, {N("gamma"), R}, {N("delta"), C}}));
    EXPECT_EQ(be()->qm_p_ndb_best_partner, other);
    const sent_t *pub = nullptr;
    for (const sent_t &s : rec().sent)
        if (s.hdr().qry_code == PUB_TO_TR)
            pub = &s;
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(pub->bytes.size(), QUO_HDR_LEN + 3 * QUO_ENTRY_LEN);
    std::vector<uint32_t> st;
    for (size_t i = 0; i < 3; i++) {
        quo_node_info_t e{};
        std::memcpy(&e, pub->bytes.data() + QUO_HDR_LEN + i * QUO_ENTRY_LEN, sizeof e);
        st.push_back(e.node_status);
    }
    // Us quorate as the QM says, gamma reachable, delta only configured
    // in the best view whatever the QM says.
    EXPECT_EQ(st, (std::vector<uint32_t>{Q, R, C}));
}

// ---- bad input and the 578-entry cap ------------------------------------------

TEST_F(QuoTest, ReceivedViewsAreBoundedByTheirBytes)
{
    define("FAC1", NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_TR}, {"gamma", NCF_ROLE_FE}});
    tr_up("alpha");
    ncf_ndb_t *a = N("alpha");
    struct row_t {
        const char *what;
        uint32_t announced, carried, cut;
        bool stored;
        uint32_t entries;
    };
    const row_t rows[] = {
        {"header only", 0, 0, 0, true, 0},
        {"count above the bytes", 579, 2, 0, true, 2},
        {"count below the bytes", 1, 3, 0, true, 1},
        {"partial entry", 2, 2, 1, true, 1},
        {"shorter than a header", 0, 0, 1, false, 0},
    };
    for (const row_t &r : rows) {
        forget_a_partners_view(be(), a);
        std::vector<ent_t> e(r.carried, ent_t{self, R});
        std::vector<uint8_t> b = view(qcd_tr_view_of_bes_to_be0trqm, {0, 1, 1}, {0, 1, r.announced},
                                      0xABCD0000u | quo_rqs_quorate, e);
        if (r.cut != 0)
            b.resize(b.size() - (r.carried != 0 ? 1 : 31));
        uint32_t refused = quo_g_views_refused;
        deliver(a, b);
        quo_pvw_t *pvw = find_a_partners_view(be(), a);
        ASSERT_EQ(pvw != nullptr, r.stored) << r.what;
        if (pvw == nullptr) {
            EXPECT_EQ(quo_g_views_refused, refused + 1) << r.what;
            continue;
        }
        uint32_t n = 0, ctx = 0;
        while (rdm_find(pvw, quo_dt_node_info, &ctx) != nullptr)
            n++;
        EXPECT_EQ(n, r.entries) << r.what;
        EXPECT_EQ(pvw->his_partners.nr_configured, r.entries) << r.what;
        // Only the low 16 bits of the state word count.
        EXPECT_EQ(pvw->partner_quorum_state, (uint32_t)quo_rqs_quorate) << r.what;
    }

    // A node that is no linked partner in the role is not heard.
    forget_a_partners_view(be(), a);
    for (const char *who : {"beta", "gamma"}) {
        uint32_t refused = quo_g_views_refused;
        deliver(N(who), view(qcd_tr_view_of_bes_to_be0trqm, {0, 1, 1}, {0, 1, 1}, quo_rqs_quorate, {{self, R}}));
        EXPECT_EQ(find_a_partners_view(be(), N(who)), nullptr) << who;
        EXPECT_EQ(quo_g_views_refused, refused + 1) << who;
    }
    // A view for a role this node does not hold is dropped.
    rec().clear();
    deliver(a, view(qcd_be_view_of_trs_to_tr0beqm, {0, 1, 1}, {0, 1, 1}, quo_rqs_quorate, {{self, R}}));
    EXPECT_TRUE(rec().sent.empty());
    EXPECT_TRUE(rec().reports.empty());
}

TEST_F(QuoTest, ViewOf579PartnersCarries578AndWarns)
{
    std::vector<std::pair<std::string, uint32_t>> peers;
    for (int i = 1; i <= 579; i++)
        peers.push_back({"n" + std::to_string(i), NCF_ROLE_BE});
    define("FAC1", NCF_ROLE_TR, peers);
    std::vector<ncf_ndb_t *> cfg = configured(tr());
    ASSERT_EQ(cfg.size(), 579u);
    be_up(cfg[0]->ndb_name);
    ASSERT_FALSE(rec().sent.empty());
    const sent_t &s = rec().sent.back();
    EXPECT_EQ(s.hdr().qry_code, (uint32_t)qcd_tr_view_of_bes_to_be0trqm);
    EXPECT_EQ(s.bytes.size(), 32u + 578u * 92u);
    EXPECT_EQ(s.hdr().partners.nr_configured, 578u);
    EXPECT_EQ(tr()->partners.nr_configured, 579u);
    EXPECT_NE(read_log().find("TOOMANYTRBE, the number of router or backend nodes in facility FAC1 is too large for this "
                              "version of ZEB"),
              std::string::npos);
}

// ---- display, dump, self-test -------------------------------------------------

std::vector<std::string> g_lines;
void collect(const char *text, void *)
{
    g_lines.push_back(text);
}

std::string line(const char *node, const char *status, const char *role, const char *suffix)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "   %-27s %15s %s%s", node, status, role, suffix);
    return buf;
}

TEST_F(QuoTest, DisplayComparesMastersViewWithOwnWithoutTouchingCounts)
{
    define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}, {"gamma", NCF_ROLE_BE}});
    std::vector<ncf_ndb_t *> cfg = configured(tr());
    be_up(cfg[0]->ndb_name);
    be_up(cfg[1]->ndb_name);
    g_lines.clear();
    quo_display_quorum_info("fac*", 0, 1, 1, collect, nullptr);
    ASSERT_EQ(g_lines.size(), 5u);
    EXPECT_EQ(g_lines[0], "\nFacility:                                    FAC1");
    EXPECT_EQ(g_lines[1], "Router Quorum Master:             <not available>");
    EXPECT_EQ(g_lines[2], "   " + std::string(cfg[0]->ndb_name) + std::string(27 - strlen(cfg[0]->ndb_name), ' ') +
                              "     not quorate BE, no qm view");
    EXPECT_EQ(g_lines[4], line(cfg[2]->ndb_name, "not reachable", "BE", ", no qm view"));

    // Master's view: cfg0 quorate (own: reachable), cfg1 reachable (own:
    // reachable), cfg2 reachable (own: configured), and no fourth.
    deliver(cfg[0], view(PUB_TO_TR, {0, 1, 1}, {0, 2, 3}, quo_rqs_quorate, {{cfg[0], Q}, {cfg[1], R}, {cfg[2], R}}));
    quo_role_counts_t sentinel{7, 8, 9};
    tr()->partners = sentinel;
    g_lines.clear();
    quo_display_quorum_info("*", 0, 1, 0, collect, nullptr);
    ASSERT_EQ(g_lines.size(), 5u);
    EXPECT_EQ(g_lines[1], "Router Quorum Master:  " + std::string(26 - strlen(cfg[0]->ndb_name), ' ') +
                              cfg[0]->ndb_name);
    EXPECT_EQ(g_lines[2], line(cfg[0]->ndb_name, "quorate", "BE", ""));
    EXPECT_EQ(g_lines[3], line(cfg[1]->ndb_name, "not quorate", "BE", ""));
    EXPECT_EQ(g_lines[4], line(cfg[2]->ndb_name, "not quorate", "BE", ",I(not reachable)"));
    EXPECT_EQ(tr()->partners.nr_configured, sentinel.nr_configured);
    EXPECT_EQ(tr()->partners.nr_reachable, sentinel.nr_reachable);
    EXPECT_EQ(tr()->partners.nr_quorate, sentinel.nr_quorate);

    // Anomalies only: equal reachable statuses and the configured mismatch.
    g_lines.clear();
    quo_display_quorum_info("FAC1", 1, 1, 1, collect, nullptr);
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[2], line(cfg[1]->ndb_name, "not quorate", "BE", ""));
    EXPECT_EQ(g_lines[3], line(cfg[2]->ndb_name, "not quorate", "BE", ",I(not reachable)"));

    // No back-end block here, another facility name: nothing.
    g_lines.clear();
    quo_display_quorum_info("*", 0, 0, 1, collect, nullptr);
    quo_display_quorum_info("OTHER", 0, 1, 1, collect, nullptr);
    EXPECT_TRUE(g_lines.empty());
}

std::string g_out;
void out(const char *text, void *)
{
    g_out += text;
}

TEST_F(QuoTest, SelfTestTextsAndItLeavesTheHoldsAlone)
{
    g_out.clear();
    EXPECT_EQ(quo_test(out, nullptr), 1u);
    EXPECT_EQ(g_out, "No such facility: ZEB$DEFAULT_FACILITY, unable to test.\n");

    define("ZEB$DEFAULT_FACILITY", NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_TR}});
    std::vector<ncf_ndb_t *> cfg = configured(be());
    tr_up("alpha");
    deliver(N("alpha"), view(qcd_tr_view_of_bes_to_be0trqm, {0, 1, 2}, {0, 1, 1}, quo_rqs_quorate, {{self, R}}));
    quo_pvw_t *pvw = find_a_partners_view(be(), N("alpha"));
    ASSERT_NE(pvw, nullptr);
    pvw->hold_publish = ZEB_FALSE;
    g_out.clear();
    EXPECT_EQ(quo_test(out, nullptr), 0u);
    EXPECT_EQ(g_out, std::string("QUO\n  Testing interface get_partner_participant_list\n  Configured routers are: ") +
                         cfg[0]->ndb_name + " " + cfg[1]->ndb_name +
                         " \n  Current routers are: alpha \n  Testing interface get_partner_participant_subset\n"
                         "  Participants are: alpha \n  No memory leaks\n  QUO test complete -- 0 failures.\n\n");
    EXPECT_EQ(pvw->hold_publish, ZEB_FALSE);
}

TEST_F(QuoTest, SelfTestWithoutBackendRole)
{
    define("ZEB$DEFAULT_FACILITY", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    g_out.clear();
    EXPECT_EQ(quo_test(out, nullptr), 1u);
    EXPECT_EQ(g_out, "No QRI record - unable to execute QUO test.\nDoes the facility have a backend role on this "
                     "machine?\n");
}

size_t dump_write(cifshow_dump_sink_t *, const char *text)
{
    g_out += text;
    return strlen(text);
}

TEST_F(QuoTest, DumpListsBlocksViewsAndTotals)
{
    define("FAC1", NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR}});
    tr_up("alpha");
    deliver(N("alpha"), view(qcd_tr_view_of_bes_to_be0trqm, {0, 1, 1}, {0, 1, 1}, quo_rqs_quorate, {{self, R}}));
    cifshow_dump_sink_t sink{dump_write, nullptr, 1};
    g_out.clear();
    quo_show_structures(1, &sink);
    EXPECT_EQ(g_out, "\n\nQUO not active in this process\n");
    g_out.clear();
    quo_show_structures(env_role_acp, &sink);
    EXPECT_EQ(g_out.rfind("\n\t\t\t***** Start of QUO Data Structure ******\n\n", 0), 0u);
    for (const char *s : {"\nTotal number of NIF is  1\n\n", "\nTotal number of PVW is  1\n\n",
                          "\nTotal number of MOP is  0\n\n", "\nTotal number of QRI is  1\n\n",
                          "\nTotal number of FDB is  1\n\n", "quorum_state_text", "partner_quorum_state"})
        EXPECT_NE(g_out.find(s), std::string::npos) << s;
    const std::string end = "\t\t\t***** End of QUO Data Structure ******\n\n";
    ASSERT_GT(g_out.size(), end.size());
    EXPECT_EQ(g_out.substr(g_out.size() - end.size()), end);
}

} // namespace

namespace {

// ---- layouts ------------------------------------------------------------------

TEST_F(QuoTest, SentViewHasTheDocumentedBytes)
{
    define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    std::vector<ncf_ndb_t *> cfg = configured(tr());
    be_up(cfg[1]->ndb_name);
    ASSERT_FALSE(rec().sent.empty());
    const std::vector<uint8_t> &b = rec().sent.back().bytes;
    ASSERT_EQ(b.size(), 32u + 2u * 92u);
    const uint8_t header[32] = {
        0, 0, 0, 0,                         // qry_code 0: a router's view to its QM
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // colleagues: nothing published yet
        0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, // partners: 0 quorate, 1 reachable, 2 configured
        0, 0, 0, 0,                         // sender_quorum_state: bad_config
    };
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 32), std::vector<uint8_t>(header, header + 32));
    const uint8_t tails[2][12] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // not linked: configured
        {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, // linked: reachable
    };
    for (int i = 0; i < 2; i++) {
        const uint8_t *e = b.data() + 32 + 92 * i;
        EXPECT_EQ(std::memcmp(e, cfg[i]->ndb_idp, 80), 0) << i;
        EXPECT_EQ(std::memcmp(e + 80, tails[i], 12), 0) << i;
    }
}

TEST_F(QuoTest, RecordTypesMatchTheirDescriptors)
{
    for (int32_t t = quo_dt_eqs; t <= quo_dt_fac_hist; t++)
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << t;
    EXPECT_EQ(ddc_dtype_size(quo_dt_qry), 53208u);
    EXPECT_EQ(ddc_dtype_size(quo_dt_node_info), 92u);
    EXPECT_EQ(ddc_dtype_size(quo_dt_qry_hdr), 32u);
}

} // namespace
