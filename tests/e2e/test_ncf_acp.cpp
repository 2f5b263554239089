// ACPs of two and three nodes, each in its own namespace, started through
// the ACP driver (e2e_acp.cpp) with the same facility definition: the
// links their roles need come up, their gain and loss reach the listeners
// as configuration events, and NCF queries of dispatch code 9 are answered
// by the other ACP's dialogue.
#include "acp_test.h"

#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::string hex(zeb_status_t s)
{
    return zeb_e2e_hex(s);
}

class NcfAcpTest : public zeb_e2e_acp_test_t {
protected:
    // Starts the ACP of every node with the same definition, in the order
    // given, each once the one before has defined it.
    void start_acps(const std::vector<std::string> &args, const std::vector<size_t> &order)
    {
        acps.assign(cluster.nodes.size(), -1);
        for (size_t i : order)
            start_acp(i, args);
    }

    // Waits for the report line of an event at node i.
    void expect_event(size_t i, const std::string &event, const std::string &peer, const std::string &fac = "-",
                      int timeout_ms = 30000)
    {
        expect_line(i, "event=" + event + " " + peer + " " + fac, timeout_ms);
    }
};

TEST_F(NcfAcpTest, TwoAcpsLinkUpAndSeeTheLossOfTheOther)
{
    make_nodes({"zeba", "zebb"});
    start_acps({"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:B"}, {1, 0});

    // Both sides bring the facility up and the router's link to the back
    // end reaches the connected state on both.
    expect_event(0, "ncf_ev_facility_up", "zeba", "FAC1");
    expect_event(1, "ncf_ev_facility_up", "zebb", "FAC1");
    expect_event(0, "ncf_ev_link_gain", "zebb");
    expect_event(1, "ncf_ev_link_gain", "zeba");

    // The back end's ACP dies: the router sees the link go.
    node(1).kill(acps[1]);
    expect_event(0, "ncf_ev_link_loss", "zebb");
    EXPECT_TRUE(node(0).running(acps[0]));
}

TEST_F(NcfAcpTest, ThreeAcpsLinkTheirRolePairs)
{
    make_nodes({"zeba", "zebb", "zebc"});
    start_acps({"--facility", "FAC1", "--node", "zeba:F", "--node", "zebb:T", "--node", "zebc:B"}, {2, 1, 0});

    // Front end to router, router to back end; the front end and the back
    // end have no pair and no link.
    expect_event(0, "ncf_ev_link_gain", "zebb");
    expect_event(1, "ncf_ev_link_gain", "zeba");
    expect_event(1, "ncf_ev_link_gain", "zebc");
    expect_event(2, "ncf_ev_link_gain", "zebb");
    EXPECT_FALSE(has(0, "event=ncf_ev_link_gain zebc"));
    EXPECT_FALSE(has(2, "event=ncf_ev_link_gain zeba"));

    // The router goes: both of its peers lose their link, and nothing
    // else.
    node(1).kill(acps[1]);
    expect_event(0, "ncf_ev_link_loss", "zebb");
    expect_event(2, "ncf_ev_link_loss", "zebb");
    EXPECT_TRUE(node(0).running(acps[0]));
    EXPECT_TRUE(node(2).running(acps[2]));
}

TEST_F(NcfAcpTest, TheOtherAcpAnswersNcfQueries)
{
    make_nodes({"zeba", "zebb"});
    start_acps({"--probe", "--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:B"}, {1, 0});

    // A subtype without handler is answered with success; the link
    // watch's check query is refused as a facility nobody declared, which
    // is the sign of life the link watch waits for.
    for (size_t i = 0; i < 2; i++) {
        std::string peer = i == 0 ? "zebb" : "zeba";
        for (const std::string &answer :
             {"E2E-RESULT answer=4 " + peer + " " + hex(ZEB_STS_OK), "E2E-RESULT answer=1 " + peer + " " + hex(ZEB_STS_FACNOTDEC)})
            EXPECT_TRUE(zeb_e2e_wait_until([&] { return has(i, answer); }, 30000))
                << answer << "\n"
                << node(i).output_of(acps[i]) << node(i).log_text();
    }
}

} // namespace
