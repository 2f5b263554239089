// Facility negotiation between real ACPs, each node in its own namespace,
// started through the ACP driver (e2e_acp.cpp) with the same definition:
// two routers and two back ends negotiate every router / back-end pair
// from both sides, whichever ACP comes up first, and a back end that dies
// and comes back is negotiated again.  The retry delays are shortened
// through their settings so that the tests wait seconds, not minutes.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class NegE2eTest : public ::testing::Test {
protected:
    zeb_e2e_cluster_t cluster;
    std::vector<pid_t> acps;
    std::vector<std::string> args;

    void SetUp() override
    {
        std::string no_netns = zeb_e2e_netns_unavailable();
        if (!no_netns.empty())
            GTEST_SKIP() << no_netns;
    }

    zeb_e2e_node_t &node(size_t i) { return cluster.node(i); }

    void make_nodes(const std::vector<std::string> &names)
    {
        std::string why;
        ASSERT_TRUE(cluster.setup(names, true, &why)) << why;
        for (size_t i = 0; i < names.size(); i++) {
            node(i).env.push_back({"ZEB_NCF_RECONNECT_RETRY_SECS", "2"});
            node(i).env.push_back({"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"});
            ASSERT_GT(node(i).start_zebd(), 0) << node(i).log_text();
        }
        acps.assign(names.size(), -1);
    }

    void start_acp(size_t i)
    {
        acps[i] = node(i).start_child("acp", "acp", args);
        ASSERT_GT(acps[i], 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return has(i, "E2E-RESULT ready=1") || !node(i).running(acps[i]); },
                                       30000))
            << node(i).output_of(acps[i]);
        ASSERT_TRUE(node(i).running(acps[i])) << node(i).output_of(acps[i]) << node(i).log_text();
    }

    std::string out(size_t i) { return node(i).output_of(acps.at(i)); }
    bool has(size_t i, const std::string &text) { return out(i).find(text) != std::string::npos; }
    size_t count(size_t i, const std::string &text)
    {
        std::string o = out(i);
        size_t n = 0;
        for (size_t p = o.find(text); p != std::string::npos; p = o.find(text, p + 1))
            n++;
        return n;
    }
    static std::string event(const std::string &name, const std::string &peer)
    {
        return "E2E-RESULT event=" + name + " " + peer + " FAC1\n";
    }
    // Waits until node i has reported the event n times.
    void expect_events(size_t i, const std::string &name, const std::string &peer, size_t n = 1)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(i, event(name, peer)) >= n; }, 60000))
            << "node " << node(i).name << " never reported " << name << " " << peer << " " << n << " times\n"
            << out(i) << node(i).log_text();
    }
};

TEST_F(NegE2eTest, TwoRoutersAndTwoBackEndsNegotiateInAnyStartOrder)
{
    // zeba, zebb routers; zebc, zebd back ends.  The back ends come first:
    // their requests find no router yet and are retried.
    make_nodes({"zeba", "zebb", "zebc", "zebd"});
    args = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:T", "--node", "zebc:B", "--node", "zebd:B"};
    for (size_t i : {2u, 0u, 3u, 1u})
        start_acp(i);

    const char *routers[] = {"zeba", "zebb"};
    const char *backends[] = {"zebc", "zebd"};
    for (size_t r = 0; r < 2; r++)
        for (const char *b : backends)
            expect_events(r, "ncf_ev_zeb_be_gain", b);
    for (size_t b = 2; b < 4; b++)
        for (const char *r : routers)
            expect_events(b, "ncf_ev_be_zeb_gain", r);

    // Every pair was asked from both sides, and is gained once on each;
    // each facility is initialised once.
    for (size_t i = 0; i < 4; i++) {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(i, "event=ncf_ev_facility_init ") >= 1; }, 60000))
            << out(i);
        for (const char *peer : i < 2 ? backends : routers)
            EXPECT_EQ(count(i, event(i < 2 ? "ncf_ev_zeb_be_gain" : "ncf_ev_be_zeb_gain", peer)), 1u)
                << node(i).name << " " << peer << "\n"
                << out(i);
        EXPECT_EQ(count(i, "event=ncf_ev_facility_init "), 1u) << out(i);
        // Routers and routers, back ends and back ends make no pair.
        EXPECT_EQ(count(i, "event=ncf_ev_link_gain " + std::string(i < 2 ? routers[1 - i] : backends[3 - i]) + " "),
                  0u)
            << out(i);
    }
}

TEST_F(NegE2eTest, BackEndThatComesBackIsNegotiatedAgain)
{
    make_nodes({"zeba", "zebc"});
    args = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebc:B"};
    start_acp(0);
    start_acp(1);
    expect_events(0, "ncf_ev_zeb_be_gain", "zebc");
    expect_events(1, "ncf_ev_be_zeb_gain", "zeba");

    // The back end dies: the router reports the loss and keeps trying.
    node(1).kill(acps[1]);
    expect_events(0, "ncf_ev_zeb_be_loss", "zebc");
    // It comes back: the pair is gained again, on both sides.
    start_acp(1);
    expect_events(0, "ncf_ev_zeb_be_gain", "zebc", 2);
    expect_events(1, "ncf_ev_be_zeb_gain", "zeba");
    EXPECT_TRUE(node(0).running(acps[0]));
}

} // namespace
