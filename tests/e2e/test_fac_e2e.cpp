// A whole facility of real ACPs: a front end, two routers and two back
// ends, each node in its own namespace, all started through the ACP driver
// with the same definition in a shuffled order.  The facility forms (every
// router / back-end pair negotiated, every role quorate, the front end
// with a current router); then nodes die and the survivors must settle
// where the quorum rules put them.  The protocol's retry delays are
// shortened through their settings so that each test waits seconds.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Node indexes: 0 front end, 1 and 2 routers, 3 and 4 back ends.  The
// nodes' unique ids are pinned in index order, so the node database puts
// zebb before zebc and zebd before zebe on every node and in every run.
const std::vector<std::string> fac_names = {"zeba", "zebb", "zebc", "zebd", "zebe"};

class FacE2eTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> args = {"--probe",  "--facility", "FAC1",   "--node", "zeba:F", "--node",
                                           "zebb:T",   "--node",     "zebc:T", "--node", "zebd:B", "--node",
                                           "zebe:B"};

    std::string out(size_t i) { return node(i).output_of(acps.at(i)); }
    // The quorum reports of role on node i so far.
    std::vector<std::string> quorum_reports(size_t i, const std::string &role)
    {
        std::string o = out(i);
        const std::string key = "E2E-RESULT quorum=" + role + " FAC1 ";
        std::vector<std::string> r;
        for (size_t p = o.find(key); p != std::string::npos; p = o.find(key, p + 1)) {
            size_t b = p + key.size();
            r.push_back(o.substr(b, o.find('\n', b) - b));
        }
        return r;
    }

    // The state of the last quorum report of role ("TR" or "BE"), or "".
    std::string last_quorum(size_t i, const std::string &role)
    {
        std::vector<std::string> r = quorum_reports(i, role);
        return r.empty() ? "" : r.back();
    }
    // The routers node i (the front end) reported as its current router,
    // in order.
    std::vector<std::string> fe_gains(size_t i)
    {
        std::string o = out(i);
        const std::string key = "E2E-RESULT event=ncf_ev_fe_zeb_gain ";
        std::vector<std::string> r;
        for (size_t p = o.find(key); p != std::string::npos; p = o.find(key, p + 1)) {
            size_t b = p + key.size();
            r.push_back(o.substr(b, o.find(' ', b) - b));
        }
        return r;
    }

    // Five nodes with pinned ids, their daemons, the ACPs in the given
    // order, and waits until the facility has formed.
    void form(const std::vector<size_t> &order)
    {
        const zeb_e2e_env_t quick = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                                     {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                                     {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                                     {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"}};
        make_nodes(fac_names, std::vector<zeb_e2e_env_t>(fac_names.size(), quick), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        acps.assign(fac_names.size(), -1);
        for (size_t i : order) {
            start_acp(i, args);
            if (HasFatalFailure())
                return;
        }
        // Every router / back-end pair negotiated, seen from both sides.
        for (size_t r : {1u, 2u})
            for (size_t b : {3u, 4u}) {
                expect_event(r, "ncf_ev_zeb_be_gain", fac_names[b]);
                expect_event(b, "ncf_ev_be_zeb_gain", fac_names[r]);
            }
        for (size_t i = 1; i < 5; i++)
            expect_quorum(i, i < 3 ? "TR" : "BE", "quorate");
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return !fe_gains(0).empty(); }, 60000))
            << "the front end found no router\n"
            << out(0) << node(0).log_text();
    }

    void expect_event(size_t i, const std::string &name, const std::string &peer)
    {
        expect_line(i, "event=" + name + " " + peer + " FAC1\n", 60000);
    }
    void expect_quorum(size_t i, const std::string &role, const std::string &state, int ms = 60000)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_quorum(i, role) == state; }, ms))
            << node(i).name << " " << role << " is " << last_quorum(i, role) << ", not " << state << "\n"
            << out(i) << node(i).log_text();
    }
    // A verdict after a loss: each role settles at its state and keeps it
    // for hold_ms (a state read before the node saw the loss, e.g. quorate,
    // must not pass for the verdict), and since the loss it reported no
    // state but that one and uncertain (the only state a role may pass
    // through without telling the node network).  The reports before the
    // loss are the first "seen" ones (take them with quorum_reports).
    struct verdict_t {
        size_t i;
        const char *role;
        const char *state;
        size_t seen; // reports before the loss
    };
    verdict_t before_loss(size_t i, const char *role, const char *state)
    {
        return {i, role, state, quorum_reports(i, role).size()};
    }
    void expect_verdicts(const std::vector<verdict_t> &want, int hold_ms)
    {
        auto settled = [&] {
            for (const verdict_t &w : want)
                if (last_quorum(w.i, w.role) != w.state)
                    return false;
            return true;
        };
        std::chrono::steady_clock::time_point since{};
        bool held = zeb_e2e_wait_until(
            [&] {
                auto now = std::chrono::steady_clock::now();
                if (!settled()) {
                    since = {};
                    return false;
                }
                if (since == std::chrono::steady_clock::time_point{})
                    since = now;
                return now - since >= std::chrono::milliseconds(hold_ms);
            },
            60000 + hold_ms);
        bool all_at_their_state = true;
        for (const verdict_t &w : want) {
            std::vector<std::string> r = quorum_reports(w.i, w.role);
            std::string since_loss;
            bool stray = false;
            for (size_t k = w.seen; k < r.size(); k++) {
                since_loss += " " + r[k];
                stray = stray || (r[k] != w.state && r[k] != "uncertain");
            }
            bool there = last_quorum(w.i, w.role) == w.state;
            all_at_their_state = all_at_their_state && there;
            EXPECT_TRUE(there && !stray) << node(w.i).name << " " << w.role << " should settle at " << w.state
                                         << "; its reports since the loss:" << since_loss << "\n"
                                         << out(w.i) << node(w.i).log_text();
        }
        // Each at its state now, but never all of them together for hold_ms.
        EXPECT_TRUE(held || !all_at_their_state) << "the verdicts did not hold for " << hold_ms << " ms";
    }

    size_t index_of(const std::string &name)
    {
        for (size_t i = 0; i < fac_names.size(); i++)
            if (fac_names[i] == name)
                return i;
        return SIZE_MAX;
    }
};

TEST_F(FacE2eTest, FrontEndMovesToTheOtherRouterWhenItsRouterDies)
{
    // The front end first, then a back end, a router, ...: the front end's
    // first passes find no quorate router and are retried.
    form({0, 3, 1, 4, 2});
    if (HasFailure())
        return;
    const std::vector<std::string> first = fe_gains(0);
    ASSERT_EQ(first.size(), 1u) << out(0);
    const size_t cur = index_of(first[0]);
    ASSERT_TRUE(cur == 1 || cur == 2) << first[0];
    const size_t other = 3 - cur;

    const std::vector<verdict_t> after = {before_loss(other, "TR", "quorate"), before_loss(3, "BE", "quorate"),
                                          before_loss(4, "BE", "quorate")};
    node(cur).kill(acps[cur]);
    expect_event(0, "ncf_ev_fe_zeb_loss", fac_names[cur]);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return fe_gains(0).size() >= 2; }, 60000)) << out(0) << node(0).log_text();
    const std::vector<std::string> now = fe_gains(0);
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now[1], fac_names[other]) << out(0);
    expect_verdicts(after, 12000);
    for (size_t i = 0; i < 5; i++) {
        if (i != cur) {
            EXPECT_TRUE(node(i).running(acps[i])) << node(i).name << "\n" << out(i);
        }
    }
}

// One of two back ends dies.  With both routers up, a router counts its
// two colleagues and one partner: 2 x 3 > 2 + 2, quorate whichever back end
// went.  Then a router dies too: the survivor counts one colleague and one
// partner, 2 x 2 == 4, a tie, quorate only when its quorum master is the
// lowest configured back end (zebd, by its pinned id): when zebe went, not
// when zebd went.  The back end left counts one colleague and one router
// of two, the same tie, and its quorum master zebb is the lowest router:
// quorate in both cases.
struct fac_be_loss_case_t {
    size_t be_killed;
    const char *survivor_after_tie;
};
void PrintTo(const fac_be_loss_case_t &c, std::ostream *os)
{
    *os << (c.be_killed == 4 ? "HigherIdDies" : "LowerIdDies");
}

class FacBackEndLossTest : public FacE2eTest, public ::testing::WithParamInterface<fac_be_loss_case_t> {};

TEST_P(FacBackEndLossTest, RoutersFollowTheMajorityAndTieRules)
{
    const fac_be_loss_case_t c = GetParam();
    form({4, 2, 0, 3, 1});
    if (HasFailure())
        return;
    const size_t be_left = 7 - c.be_killed;

    std::vector<verdict_t> after = {before_loss(1, "TR", "quorate"), before_loss(2, "TR", "quorate"),
                                    before_loss(be_left, "BE", "quorate")};
    node(c.be_killed).kill(acps[c.be_killed]);
    for (size_t r : {1u, 2u})
        expect_event(r, "ncf_ev_zeb_be_loss", fac_names[c.be_killed]);
    expect_verdicts(after, 12000);

    // The second router goes (zebc); zebb is left with zebd or zebe.
    after = {before_loss(1, "TR", c.survivor_after_tie), before_loss(be_left, "BE", "quorate")};
    node(2).kill(acps[2]);
    expect_event(be_left, "ncf_ev_be_zeb_loss", "zebc");
    expect_verdicts(after, 12000);
}

std::string fac_be_loss_name(const ::testing::TestParamInfo<fac_be_loss_case_t> &i)
{
    return i.param.be_killed == 4 ? "HigherIdDies" : "LowerIdDies";
}

INSTANTIATE_TEST_SUITE_P(WhichBackEnd, FacBackEndLossTest,
                         ::testing::Values(fac_be_loss_case_t{4, "quorate"}, fac_be_loss_case_t{3, "minority"}),
                         fac_be_loss_name);

} // namespace
