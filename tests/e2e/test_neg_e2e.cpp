// Facility negotiation between real ACPs, each node in its own namespace,
// started through the ACP driver (e2e_acp.cpp) with the same definition:
// two routers and two back ends negotiate every router / back-end pair
// from both sides, whichever ACP comes up first, and a back end that dies
// and comes back is negotiated again.  The retry delays are shortened
// through their settings so that the tests wait seconds, not minutes.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class NegE2eTest : public zeb_e2e_acp_test_t {
protected:
    std::vector<std::string> args;

    // The nodes, each with the negotiation's retry delays shortened.
    void make_short_retry_nodes(const std::vector<std::string> &names)
    {
        const zeb_e2e_env_t retry = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"}, {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"}};
        make_nodes(names, std::vector<zeb_e2e_env_t>(names.size(), retry));
    }

    static std::string event(const std::string &name, const std::string &peer)
    {
        return "E2E-RESULT event=" + name + " " + peer + " FAC1\n";
    }
    // Waits until node i has reported the event n times.
    void expect_events(size_t i, const std::string &name, const std::string &peer, size_t n = 1)
    {
        expect_lines(i, "event=" + name + " " + peer + " FAC1\n", n, 60000);
    }
};

TEST_F(NegE2eTest, TwoRoutersAndTwoBackEndsNegotiateInAnyStartOrder)
{
    // zeba, zebb routers; zebc, zebd back ends.  The back ends come first:
    // their requests find no router yet and are retried.
    make_short_retry_nodes({"zeba", "zebb", "zebc", "zebd"});
    args = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:T", "--node", "zebc:B", "--node", "zebd:B"};
    for (size_t i : {2u, 0u, 3u, 1u})
        ASSERT_NO_FATAL_FAILURE(start_acp(i, args));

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
    make_short_retry_nodes({"zeba", "zebc"});
    args = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebc:B"};
    ASSERT_NO_FATAL_FAILURE(start_acp(0, args));
    ASSERT_NO_FATAL_FAILURE(start_acp(1, args));
    expect_events(0, "ncf_ev_zeb_be_gain", "zebc");
    expect_events(1, "ncf_ev_be_zeb_gain", "zeba");

    // The back end dies: the router reports the loss and keeps trying.
    node(1).kill(acps[1]);
    expect_events(0, "ncf_ev_zeb_be_loss", "zebc");
    // It comes back: the pair is gained again, on both sides.
    ASSERT_NO_FATAL_FAILURE(start_acp(1, args));
    expect_events(0, "ncf_ev_zeb_be_gain", "zebc", 2);
    expect_events(1, "ncf_ev_be_zeb_gain", "zeba");
    EXPECT_TRUE(node(0).running(acps[0]));
}

} // namespace
