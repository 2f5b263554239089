// Facilities of several simulated ACPs: quorum per facility and role, the
// quorum masters and their view exchange, partitions of the network, and
// the facility negotiation with its reconnection, under late, lost and cut
// link messages.  Each scenario runs in a child process (sim_fork_run).
//
// Cores are named so that their order is the node database's order (the
// network ids ascend with the core index): routers rta, rtb, rtc, then
// back ends bea, beb, bec.  A router's quorum master is therefore the
// lowest back end it reaches, a back end's the lowest router.
#include "tests/sim/sim.h"

#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t TR = 2, BE = 4;
constexpr uint32_t ROLE_TR = 0, ROLE_BE = 1; // quorum block roles
const std::string FAC = "QFAC";

#define SIM_NEEDS_CORES()                                                                          \
    do {                                                                                           \
        if (sim_unavailable() != nullptr)                                                          \
            GTEST_SKIP() << sim_unavailable();                                                     \
    } while (0)

void in_child(const std::function<void()> &body)
{
    int rc = sim_fork_run([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see above)";
}

const char *state_name(uint32_t st)
{
    static const char *const names[] = {"bad_config", "not_cnct", "minority", "uncertain", "quorate"};
    return st < 5 ? names[st] : "?";
}

// A facility of routers and back ends, one core each.
struct fac_t {
    sim_t s;
    bool ok = false;
    std::vector<std::string> names;
    std::vector<uint32_t> roles;
    std::vector<std::string> expected_fatal;

    fac_t(const std::vector<std::string> &n, const std::vector<uint32_t> &r, const std::vector<uint8_t> &uid_rank = {})
        : names(n), roles(r)
    {
        std::string why;
        s.uid_rank = uid_rank;
        ok = sim_create(&s, names, &why);
        EXPECT_TRUE(ok) << why;
    }
    ~fac_t()
    {
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(sim_fatal_lines(&s, expected_fatal), "");
        if (::testing::Test::HasFailure())
            for (size_t i = 0; i < s.cores.size(); i++) {
                std::printf("---- %s at %lld ms: notes\n", s.cores[i].name.c_str(), (long long)sim_now_ms(&s));
                for (const sim_note_t &n : s.notes)
                    if (n.core == (int32_t)i && n.kind != sim_n_watch)
                        std::printf("%8lld %s\n", (long long)((n.at_ns - sim_epoch_ns) / 1000000), n.text.c_str());
                std::printf("---- %s: operator log\n%s", s.cores[i].name.c_str(),
                            sim_operator_log(&s, (int32_t)i).c_str());
            }
        sim_destroy(&s);
    }
    int32_t at(const std::string &name) const { return sim_core_index(&s, name); }
    bool is_tr(int32_t c) const { return (roles[(size_t)c] & TR) != 0; }
    uint32_t qrole(int32_t c) const { return is_tr(c) ? ROLE_TR : ROLE_BE; }
    std::vector<zeb_acp_node_arg_t> nodes() const
    {
        std::vector<zeb_acp_node_arg_t> v;
        for (size_t i = 0; i < names.size(); i++)
            if (roles[i] != 0)
                v.push_back({names[i], roles[i]});
        return v;
    }
    sim_quorum_info_t q(int32_t c) { return sim_quorum(&s, c, FAC, qrole(c)); }
    std::string state(int32_t c)
    {
        sim_quorum_info_t i = q(c);
        return i.known != 0 ? state_name(i.state) : "-";
    }
    // The states the core's quorum events showed for its role, in order.
    std::vector<std::string> history(int32_t c) const
    {
        std::vector<std::string> out;
        const std::string prefix = std::string(is_tr(c) ? "TR " : "BE ") + FAC + " ";
        for (const std::string &n : sim_notes(&s, c, sim_n_quorum))
            if (n.rfind(prefix, 0) == 0)
                out.push_back(n.substr(prefix.size()));
        return out;
    }
    bool all_quorate(const std::vector<int32_t> &cores)
    {
        for (int32_t c : cores)
            if (state(c) != "quorate")
                return false;
        return true;
    }
    std::vector<int32_t> members() const
    {
        std::vector<int32_t> v;
        for (size_t i = 0; i < names.size(); i++)
            if (roles[i] != 0)
                v.push_back((int32_t)i);
        return v;
    }
    // Defines the facility and waits until every member's role is quorate.
    bool form(int64_t max_ms = 180000)
    {
        zeb_status_t sts = sim_define_facility(&s, FAC, nodes());
        EXPECT_TRUE(zeb_sts_ok(sts));
        if (!zeb_sts_ok(sts))
            return false;
        bool up = sim_run_until(&s, [&] { return all_quorate(members()); }, max_ms);
        EXPECT_TRUE(up) << s.error << " " << states();
        return up;
    }
    std::string states()
    {
        std::string t;
        for (int32_t c : members())
            t += names[(size_t)c] + "=" + state(c) + " ";
        return t;
    }
    // The network splits between the two sides: links cut, new connects lost.
    void split(const std::vector<int32_t> &a, const std::vector<int32_t> &b, bool on)
    {
        for (int32_t x : a)
            for (int32_t y : b) {
                sim_set_unreachable(&s, x, y, on);
                if (on)
                    sim_cut(&s, x, y);
            }
    }
    size_t count(int32_t c, const std::string &event, const std::string &peer)
    {
        return sim_count_notes(&s, c, sim_n_event, event + " " + peer + " " + FAC);
    }
};

// Three routers and three back ends.
const std::vector<std::string> six = {"rta", "rtb", "rtc", "bea", "beb", "bec"};
const std::vector<uint32_t> six_roles = {TR, TR, TR, BE, BE, BE};

// A facility update (NCF subtype 1) in a link message: the request a node
// sends asks the receiver for `asked` and claims `own`.
std::function<bool(const std::vector<uint8_t> &)> fpd_request(uint32_t asked, uint32_t own)
{
    return [asked, own](const std::vector<uint8_t> &d) {
        const uint8_t head[] = {NCF_MSG_TYPE, ncf_k_fac_upd, 0, 0, (uint8_t)asked, (uint8_t)own, (uint8_t)FAC.size()};
        auto it = std::search(d.begin(), d.end(), std::begin(head), std::end(head));
        return it != d.end() && d.end() - it >= (long)(sizeof head + FAC.size()) &&
               std::memcmp(&*(it + sizeof head), FAC.data(), FAC.size()) == 0;
    };
}

TEST(SimFac, ThreeRoutersAndThreeBackEndsFormWithTheLowestNodesAsMasters)
{
    SIM_NEEDS_CORES();
    in_child([] {
        fac_t f(six, six_roles);
        if (!f.ok || !f.form())
            return;
        const int32_t rta = f.at("rta"), bea = f.at("bea");
        // The last publications cross right after the last gain.
        sim_run_for(&f.s, 10000);
        for (int32_t c : f.members()) {
            sim_quorum_info_t i = f.q(c);
            SCOPED_TRACE(f.names[(size_t)c]);
            // Its quorum master is the lowest node of the other role, and the
            // node network elected the same one.
            EXPECT_EQ(std::string(i.qm), f.is_tr(c) ? "bea" : "rta");
            EXPECT_EQ(std::string(i.elected), f.is_tr(c) ? "bea" : "rta");
            EXPECT_EQ(i.partners[1], 3u);
            EXPECT_EQ(i.partners[2], 3u);
            EXPECT_EQ(std::string(i.text), std::string(f.is_tr(c) ? "TR" : "BE") + ":quorate");
            // The node network holds the quorum mark of the role.
            EXPECT_NE(i.fdb_state & (f.is_tr(c) ? ncf_fdb_state_tr_qrt : ncf_fdb_state_be_qrt), 0u);
            // Only the masters are official, and only they carry the mark.
            bool master = c == rta || c == bea;
            EXPECT_EQ(i.extended_qm, master ? 2u : 0u);
            EXPECT_EQ(i.quorum_master, master ? 1u : 0u);
            uint32_t mark = f.is_tr(c) ? ncf_fdb_st_qm_tr : ncf_fdb_st_qm_be;
            EXPECT_EQ((i.fdb_status & mark) != 0, master);
            // Every router / back-end pair was gained once, from either side.
            for (int32_t p : f.members()) {
                if (f.is_tr(p) != f.is_tr(c)) {
                    EXPECT_EQ(f.count(c, f.is_tr(c) ? "ncf_ev_zeb_be_gain" : "ncf_ev_be_zeb_gain", f.names[(size_t)p]),
                              1u)
                        << f.names[(size_t)p];
                }
            }
            // The masters' publications gave every partner's standing.
            EXPECT_EQ(i.quorate_partners, 3u);
        }
        // A quiet facility stays as it is: no quorum event in ten minutes.
        size_t before = sim_notes(&f.s, 0, sim_n_quorum).size();
        std::vector<size_t> hist;
        for (int32_t c : f.members())
            hist.push_back(f.history(c).size());
        sim_run_for(&f.s, 600000);
        for (int32_t c : f.members())
            EXPECT_EQ(f.history(c).size(), hist[(size_t)c]) << f.names[(size_t)c];
        EXPECT_EQ(sim_notes(&f.s, 0, sim_n_quorum).size(), before);
        EXPECT_TRUE(f.all_quorate(f.members()));
    });
}

// One router loses its link to one back end while every other pair stays
// up.  The master's view shows that back end reachable, so the router is
// uncertain and, after 20 to 30 seconds of ticks, not_cnct; the back end,
// which still reaches more routers than it misses, stays uncertain; the
// others stay quorate.  When the link returns everything is quorate again
// and the masters are those of the formation.
//
// The standing of each partner (rol_quorum) comes from the masters'
// publications, whose entries a publisher takes as quorate from the view
// its own master sent it.  With both masters cut apart (rta from bea) the
// publishers' own masters are no masters of the nodes published about, so
// the publications carry every partner as merely reachable: the standings
// are not checked in that case.
struct cut_case_t {
    const char *name;
    const char *router, *back_end;
    bool standings;
};
void PrintTo(const cut_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class SimFacCut : public ::testing::TestWithParam<cut_case_t> {};

TEST_P(SimFacCut, OneRouterBackEndPairLosesItsLinkAndRegainsIt)
{
    SIM_NEEDS_CORES();
    const cut_case_t c = GetParam();
    in_child([&] {
        fac_t f(six, six_roles);
        if (!f.ok || !f.form())
            return;
        sim_t *s = &f.s;
        const int32_t r = f.at(c.router), b = f.at(c.back_end);
        const size_t r_hist = f.history(r).size(), b_hist = f.history(b).size();
        const int64_t cut_at = sim_now_ms(s);
        f.split({r}, {b}, true);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.state(r) == "not_cnct"; }, 60000)) << f.states();
        const int64_t took = sim_now_ms(s) - cut_at;
        EXPECT_GE(took, 20000);
        EXPECT_LE(took, 31000);
        // Settled: a minute later nothing has moved.
        sim_run_for(s, 60000);
        EXPECT_EQ(f.state(r), "not_cnct");
        EXPECT_EQ(f.state(b), "uncertain");
        for (int32_t o : f.members()) {
            if (o != r && o != b) {
                EXPECT_EQ(f.state(o), "quorate") << f.names[(size_t)o];
            }
        }
        std::vector<std::string> rh = f.history(r), bh = f.history(b);
        rh.erase(rh.begin(), rh.begin() + (long)r_hist);
        bh.erase(bh.begin(), bh.begin() + (long)b_hist);
        EXPECT_EQ(rh, (std::vector<std::string>{"uncertain", "not_cnct"}));
        EXPECT_EQ(bh, (std::vector<std::string>{"uncertain"}));
        // The router lost its quorum mark, the back end did not.
        EXPECT_EQ(f.q(r).fdb_state & ncf_fdb_state_tr_qrt, 0u);
        EXPECT_NE(f.q(b).fdb_state & ncf_fdb_state_be_qrt, 0u);
        // The other back ends no longer count the router among the quorate
        // ones; the other routers still count the uncertain back end.
        for (int32_t o : f.members()) {
            if (o == r || o == b || !c.standings)
                continue;
            EXPECT_EQ(f.q(o).quorate_partners, f.is_tr(o) ? 3u : 2u) << f.names[(size_t)o];
        }

        // The link returns: the reconnection negotiates the pair again.
        f.split({r}, {b}, false);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate(f.members()); }, 300000)) << f.states();
        sim_run_for(s, 60000);
        EXPECT_TRUE(f.all_quorate(f.members())) << f.states();
        for (int32_t o : f.members()) {
            sim_quorum_info_t i = f.q(o);
            EXPECT_EQ(std::string(i.qm), f.is_tr(o) ? "bea" : "rta") << f.names[(size_t)o];
            bool master = f.names[(size_t)o] == "rta" || f.names[(size_t)o] == "bea";
            EXPECT_EQ(i.extended_qm, master ? 2u : 0u) << f.names[(size_t)o];
            EXPECT_EQ(i.quorate_partners, 3u) << f.names[(size_t)o];
        }
        EXPECT_EQ(f.count(r, "ncf_ev_zeb_be_gain", c.back_end), 2u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SimFacCut,
    ::testing::Values(cut_case_t{"RouterFromItsQuorumMaster", "rtb", "bea", true},
                      cut_case_t{"RouterFromAnotherBackEnd", "rtb", "bec", true},
                      cut_case_t{"BothMasters", "rta", "bea", false}),
    [](const ::testing::TestParamInfo<cut_case_t> &i) { return std::string(i.param.name); });

// The view exchange is late: every message between a router and its
// quorum master takes 40 s, more than the 30 s a router may stay
// uncertain.  The router still falls to not_cnct 20 to 30 s after losing
// another back end (its uncertainty is counted from the loss, not from the
// exchange), and when that back end returns it is quorate at once and
// stays so when the master's late publications arrive.
TEST(SimFac, ALateViewExchangeDoesNotStretchTheUncertaintyOrUndoTheRecovery)
{
    SIM_NEEDS_CORES();
    in_child([] {
        fac_t f(six, six_roles);
        if (!f.ok)
            return;
        sim_t *s = &f.s;
        // Link watch checks would isolate a link this slow.
        for (int32_t c : f.members())
            sim_set_link_watch(s, c, 3600);
        if (!f.form())
            return;
        const int32_t rtb = f.at("rtb"), bea = f.at("bea"), bec = f.at("bec");
        sim_set_delay(s, rtb, bea, 40000);
        const int64_t cut_at = sim_now_ms(s);
        f.split({rtb}, {bec}, true);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.state(rtb) == "not_cnct"; }, 60000)) << f.states();
        EXPECT_GE(sim_now_ms(s) - cut_at, 20000);
        EXPECT_LE(sim_now_ms(s) - cut_at, 31000);
        // Its view reaches the master 40 s after the loss; nothing moves.
        sim_run_for(s, 120000);
        EXPECT_EQ(f.state(rtb), "not_cnct");

        f.split({rtb}, {bec}, false);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate(f.members()); }, 300000)) << f.states();
        const size_t settled = f.history(rtb).size();
        // Two late round trips and more: the router stays quorate.
        sim_run_for(s, 180000);
        std::vector<std::string> after = f.history(rtb);
        after.erase(after.begin(), after.begin() + (long)settled);
        EXPECT_TRUE(after.empty()) << after.front();
        EXPECT_TRUE(f.all_quorate(f.members())) << f.states();
        EXPECT_EQ(std::string(f.q(rtb).qm), "bea");
    });
}

// The router's view to its master is lost on the way.  The gap in the
// link's stream breaks that link at its next message; the router then
// names the next back end as master, and when both links are back it is
// quorate again under its first master.
TEST(SimFac, ALostViewBreaksTheLinkAndTheExchangeRecovers)
{
    SIM_NEEDS_CORES();
    in_child([] {
        fac_t f(six, six_roles);
        if (!f.ok || !f.form())
            return;
        sim_t *s = &f.s;
        f.expected_fatal = {"BADNETMSG"};
        const int32_t rtb = f.at("rtb"), bea = f.at("bea"), bec = f.at("bec");
        // Losing bec makes rtb send its view to bea: that message is lost.
        sim_drop_next(s, rtb, bea, 1);
        f.split({rtb}, {bec}, true);
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_dropped(s, rtb, bea) == 1; }, 1000));
        // The next message on that link shows the gap: the link breaks.
        ASSERT_TRUE(sim_run_until(
            s, [&] { return f.count(rtb, "ncf_ev_zeb_be_loss", "bea") == 1; }, 120000))
            << f.states();
        EXPECT_EQ(sim_link_info(s, bea, "rtb").seq_errors, 1u);
        f.split({rtb}, {bec}, false);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate(f.members()) && f.q(rtb).qm == std::string("bea"); },
                                  300000))
            << f.states();
        EXPECT_EQ(f.count(rtb, "ncf_ev_zeb_be_gain", "bea"), 2u);
        EXPECT_EQ(f.q(bea).extended_qm, 2u);
    });
}

// Partitions of three routers and three back ends.  A side's role is
// quorate when it counts more than half of the configured nodes of both
// roles (its own partners and the colleagues its master reports), or
// reaches every configured partner; at exactly half, only the side whose
// master is the lowest configured partner.  When the network heals every
// role is quorate again.
struct split_case_t {
    const char *name;
    std::vector<std::string> side_a;
    std::map<std::string, std::string> expect; // settled states of the nodes
};
void PrintTo(const split_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class SimFacSplit : public ::testing::TestWithParam<split_case_t> {};

TEST_P(SimFacSplit, EachSideSettlesAsTheRulesSay)
{
    SIM_NEEDS_CORES();
    const split_case_t c = GetParam();
    in_child([&] {
        fac_t f(six, six_roles);
        if (!f.ok || !f.form())
            return;
        sim_t *s = &f.s;
        std::vector<int32_t> a, b;
        for (int32_t m : f.members())
            (std::find(c.side_a.begin(), c.side_a.end(), f.names[(size_t)m]) != c.side_a.end() ? a : b).push_back(m);
        f.split(a, b, true);
        auto settled = [&] {
            for (const auto &[n, st] : c.expect)
                if (f.state(f.at(n)) != st)
                    return false;
            return true;
        };
        ASSERT_TRUE(sim_run_until(s, settled, 120000)) << f.states();
        // And it holds.
        sim_run_for(s, 120000);
        EXPECT_TRUE(settled()) << f.states();
        for (const auto &[n, st] : c.expect) {
            sim_quorum_info_t i = f.q(f.at(n));
            uint32_t mark = f.is_tr(f.at(n)) ? ncf_fdb_state_tr_qrt : ncf_fdb_state_be_qrt;
            EXPECT_EQ((i.fdb_state & mark) != 0, st == "quorate") << n;
            // The standing the node network gives its partners: those of its
            // side whose role is quorate.
            const std::vector<int32_t> &side = std::find(a.begin(), a.end(), f.at(n)) != a.end() ? a : b;
            uint32_t want = 0;
            for (int32_t p : side)
                if (f.is_tr(p) != f.is_tr(f.at(n)) && c.expect.at(f.names[(size_t)p]) == "quorate")
                    want++;
            EXPECT_EQ(i.quorate_partners, want) << n;
        }

        f.split(a, b, false);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate(f.members()); }, 400000)) << f.states();
        sim_run_for(s, 60000);
        EXPECT_TRUE(f.all_quorate(f.members())) << f.states();
        EXPECT_EQ(f.q(f.at("bea")).extended_qm, 2u);
        EXPECT_EQ(f.q(f.at("rta")).extended_qm, 2u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Sides, SimFacSplit,
    ::testing::Values(
        // 2 + 2 against 1 + 1: 2 x (2 + 2) > 6 on one side, 2 x (1 + 1) < 6 on the other.
        split_case_t{"TwoAndTwoAgainstOneAndOne",
                     {"rta", "rtb", "bea", "beb"},
                     {{"rta", "quorate"}, {"rtb", "quorate"}, {"bea", "quorate"}, {"beb", "quorate"},
                      {"rtc", "minority"}, {"bec", "minority"}}},
        // 2 + 1 against 1 + 2: 2 x 3 = 6 on both sides, a tie; the side of
        // bea and rta, the lowest configured partners, is their masters' side.
        split_case_t{"TieGoesToTheSideOfTheLowestMasters",
                     {"rta", "rtb", "bea"},
                     {{"rta", "quorate"}, {"rtb", "quorate"}, {"bea", "quorate"},
                      {"rtc", "minority"}, {"beb", "minority"}, {"bec", "minority"}}},
        // Routers without any back end have no master: uncertain, then
        // bad_config; the router that reaches every back end is quorate
        // whatever its colleagues, and so are the back ends with it.
        split_case_t{"RoutersCutOffFromEveryBackEnd",
                     {"rta", "bea", "beb", "bec"},
                     {{"rta", "quorate"}, {"bea", "quorate"}, {"beb", "quorate"}, {"bec", "quorate"},
                      {"rtb", "bad_config"}, {"rtc", "bad_config"}}}),
    [](const ::testing::TestParamInfo<split_case_t> &i) { return std::string(i.param.name); });

// ---- facility negotiation --------------------------------------------------------------

// A router and a back end.
const std::vector<std::string> pair_names = {"rta", "bea"};
const std::vector<uint32_t> pair_roles = {TR, BE};

// The back end's facility update to the router is lost (after the first
// connect collision it is the request on the wire).  The request has no
// time-out of its own: the gap ends it when the next message on the link
// arrives, at the latest the link watch's check within its period, and
// breaks the link; the router's link machine connects again at once (the
// path is lost, the link still has its reasons), the pair is negotiated on
// the new link and each side reports the gain once.
TEST(SimFac, ALostFacilityUpdateEndsWithItsLinkAndIsRetried)
{
    SIM_NEEDS_CORES();
    in_child([] {
        fac_t f(pair_names, pair_roles);
        if (!f.ok)
            return;
        sim_t *s = &f.s;
        f.expected_fatal = {"BADNETMSG"};
        sim_drop_matching(s, 1, 0, 1, fpd_request(TR, BE));
        ASSERT_TRUE(zeb_sts_ok(sim_define_facility(s, FAC, f.nodes())));
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_dropped(s, 1, 0) == 1; }, 60000));
        const int64_t dropped_at = sim_now_ms(s);
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_has_note(s, 0, sim_n_event, "ncf_ev_link_loss bea -"); },
                                  120000));
        const int64_t failed = sim_now_ms(s);
        EXPECT_LE(failed - dropped_at, 60000) << "the link watch's period";
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate({0, 1}); }, 120000)) << f.states();
        sim_run_for(s, 60000);
        EXPECT_EQ(f.count(0, "ncf_ev_zeb_be_gain", "bea"), 1u);
        EXPECT_EQ(f.count(1, "ncf_ev_be_zeb_gain", "rta"), 1u);
        // Negotiated again on the link the link machine brought back.
        int64_t gained = 0;
        for (const sim_note_t &n : s->notes)
            if (n.core == 0 && n.text == "ncf_ev_zeb_be_gain bea " + FAC)
                gained = (n.at_ns - sim_epoch_ns) / 1000000;
        EXPECT_GE(gained, failed);
        EXPECT_LE(gained - failed, 5000);
        EXPECT_EQ(sim_link_info(s, 0, "bea").seq_errors, 1u);
    });
}

// The link breaks while a facility update is on its way.  Both sides'
// negotiations fail, the reconnection brings the pair back, and each side
// reports the gain once.
TEST(SimFac, ACutDuringTheNegotiationIsRetried)
{
    SIM_NEEDS_CORES();
    in_child([] {
        fac_t f(pair_names, pair_roles);
        if (!f.ok)
            return;
        sim_t *s = &f.s;
        // Half a second each way: under the second a connect collision
        // leaves the loser's connect timer.
        sim_set_delay(s, 0, 1, 500);
        ASSERT_TRUE(zeb_sts_ok(sim_define_facility(s, FAC, f.nodes())));
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_in_flight(s, 1, 0, fpd_request(TR, BE)) + sim_in_flight(s, 0, 1, fpd_request(BE, TR)) != 0; }, 60000));
        sim_cut(s, 0, 1);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate({0, 1}); }, 180000)) << f.states();
        sim_run_for(s, 60000);
        EXPECT_TRUE(f.all_quorate({0, 1}));
        EXPECT_EQ(f.count(0, "ncf_ev_zeb_be_gain", "bea"), 1u);
        EXPECT_EQ(f.count(1, "ncf_ev_be_zeb_gain", "rta"), 1u);
        EXPECT_EQ(f.count(0, "ncf_ev_zeb_be_loss", "bea"), 0u) << "the pair was never gained before the cut";
    });
}

// A back end joins a running facility of two routers and two back ends:
// the role is added on the running nodes and the facility defined on the
// new one, in either order.  Each router gains it once, it gains each
// router once, every role ends quorate with three back ends counted, and
// the masters stay.
struct add_case_t {
    const char *name;
    bool new_node_first;
};
void PrintTo(const add_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class SimFacAddRole : public ::testing::TestWithParam<add_case_t> {};

TEST_P(SimFacAddRole, ABackEndJoinsARunningFacility)
{
    SIM_NEEDS_CORES();
    const add_case_t c = GetParam();
    in_child([&] {
        fac_t f({"rta", "rtb", "bea", "beb", "bec"}, {TR, TR, BE, BE, 0});
        if (!f.ok || !f.form())
            return;
        sim_t *s = &f.s;
        const int32_t bec = f.at("bec");
        f.roles[(size_t)bec] = BE;
        auto define_new = [&] { ASSERT_TRUE(zeb_sts_ok(sim_define_facility_at(s, bec, FAC, f.nodes()))); };
        if (c.new_node_first)
            define_new();
        for (int32_t m : f.members()) {
            if (m != bec) {
                ASSERT_TRUE(zeb_sts_ok(sim_add_role(s, m, FAC, "bec", BE)));
            }
        }
        if (!c.new_node_first)
            define_new();
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate(f.members()) && f.q(0).partners[2] == 3 &&
                                                  f.q(0).partners[1] == 3 && f.q(1).partners[1] == 3; },
                                  300000))
            << f.states();
        sim_run_for(s, 60000);
        EXPECT_TRUE(f.all_quorate(f.members())) << f.states();
        for (const char *r : {"rta", "rtb"}) {
            EXPECT_EQ(f.count(f.at(r), "ncf_ev_mod_add_be", "bec"), 1u) << r;
            EXPECT_EQ(f.count(f.at(r), "ncf_ev_zeb_be_gain", "bec"), 1u) << r;
            EXPECT_EQ(f.count(bec, "ncf_ev_be_zeb_gain", r), 1u) << r;
            EXPECT_EQ(std::string(f.q(f.at(r)).qm), "bea") << r;
        }
        EXPECT_EQ(std::string(f.q(bec).qm), "rta");
        EXPECT_EQ(f.q(f.at("bea")).extended_qm, 2u);
        EXPECT_EQ(f.q(bec).extended_qm, 0u);
        EXPECT_EQ(f.q(f.at("bea")).partners[2], 2u);
    });
}

INSTANTIATE_TEST_SUITE_P(Orders, SimFacAddRole,
                         ::testing::Values(add_case_t{"RoleAddedFirst", false}, add_case_t{"NewNodeFirst", true}),
                         [](const ::testing::TestParamInfo<add_case_t> &i) { return std::string(i.param.name); });


// Nodes die one after the other in a facility of two routers and two back
// ends (a dead node: every link cut, no connect reaches it).  After one
// back end: each router counts two colleagues and one partner, 2 x 3 > 4,
// quorate whichever back end went.  After a router too: the survivor
// counts one of each, 2 x 2 = 4, a tie, quorate only when the back end it
// still reaches is the lowest configured one, its master.  The surviving
// back end is at a tie too and its master is the lowest router: quorate.
// "Lowest" is the order of the nodes' ids: once linked, a node's id is
// complete and ids order by the node's unique id, not by its address.
struct death_case_t {
    const char *name;
    const char *dead_be;
    const char *survivor_after_tie;
    std::vector<std::string> start_order; // empty: defined everywhere at once, else one node a second
    std::vector<uint8_t> uid_rank;         // of rta, rtb, bea, beb; empty: in that order
};
void PrintTo(const death_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class SimFacDeath : public ::testing::TestWithParam<death_case_t> {};

TEST_P(SimFacDeath, RoutersFollowTheMajorityAndTieRulesAsNodesDie)
{
    SIM_NEEDS_CORES();
    const death_case_t c = GetParam();
    in_child([&] {
        fac_t f({"rta", "rtb", "bea", "beb"}, {TR, TR, BE, BE}, c.uid_rank);
        if (!f.ok)
            return;
        sim_t *s = &f.s;
        for (const std::string &n : c.start_order) {
            ASSERT_TRUE(zeb_sts_ok(sim_define_facility_at(s, f.at(n), FAC, f.nodes())));
            sim_run_for(s, 1000);
        }
        if (c.start_order.empty() && !f.form())
            return;
        ASSERT_TRUE(sim_run_until(s, [&] { return f.all_quorate(f.members()); }, 180000)) << f.states();
        sim_run_for(s, 10000);
        const int32_t rta = f.at("rta"), rtb = f.at("rtb"), dead = f.at(c.dead_be);
        const int32_t be_left = dead == f.at("bea") ? f.at("beb") : f.at("bea");
        f.split({dead}, {rta, rtb, be_left}, true);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.count(rta, "ncf_ev_zeb_be_loss", c.dead_be) == 1 &&
                                                  f.count(rtb, "ncf_ev_zeb_be_loss", c.dead_be) == 1; },
                                  60000));
        sim_run_for(s, 60000);
        EXPECT_EQ(f.state(rta), "quorate");
        EXPECT_EQ(f.state(rtb), "quorate");
        EXPECT_EQ(f.state(be_left), "quorate");

        f.split({rtb}, {rta, be_left}, true);
        ASSERT_TRUE(sim_run_until(s, [&] { return f.count(be_left, "ncf_ev_be_zeb_loss", "rtb") == 1; }, 60000));
        sim_run_for(s, 60000);
        EXPECT_EQ(f.state(rta), c.survivor_after_tie) << f.states();
        EXPECT_EQ(f.state(be_left), "quorate") << f.states();
    });
}

INSTANTIATE_TEST_SUITE_P(WhichBackEnd, SimFacDeath,
                         ::testing::Values(death_case_t{"HigherIdDies", "beb", "quorate", {}, {}},
                                           death_case_t{"LowerIdDies", "bea", "minority", {}, {}},
                                           death_case_t{"HigherIdDiesStartedInTurn", "beb", "quorate",
                                                        {"beb", "rtb", "bea", "rta"}, {}},
                                           death_case_t{"LowerIdDiesStartedInTurn", "bea", "minority",
                                                        {"beb", "rtb", "bea", "rta"}, {}},
                                           // Node ids order by the unique id, not the address:
                                           // bea's address is lower, its unique id higher.
                                           death_case_t{"LowerAddressButHigherIdDies", "bea", "quorate", {},
                                                        {1, 2, 4, 3}},
                                           death_case_t{"HigherAddressButLowerIdDies", "beb", "minority", {},
                                                        {1, 2, 4, 3}}),
                         [](const ::testing::TestParamInfo<death_case_t> &i) { return std::string(i.param.name); });

} // namespace
