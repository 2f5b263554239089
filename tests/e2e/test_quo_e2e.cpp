// Quorum between real ACPs: two routers and two back ends, each in its own
// namespace and started through the ACP driver with the same facility
// definition, exchange their views and every role becomes quorate.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

class QuoAcpTest : public ::testing::Test {
protected:
    zeb_e2e_cluster_t cluster;
    std::vector<pid_t> acps;

    void SetUp() override
    {
        std::string no_netns = zeb_e2e_netns_unavailable();
        if (!no_netns.empty())
            GTEST_SKIP() << no_netns;
    }
    zeb_e2e_node_t &node(size_t i) { return cluster.node(i); }
    bool has(size_t i, const std::string &text) { return node(i).output_of(acps.at(i)).find(text) != std::string::npos; }
};

TEST_F(QuoAcpTest, TwoRoutersAndTwoBackendsBecomeQuorate)
{
    const std::vector<std::string> names = {"zeba", "zebb", "zebc", "zebd"};
    std::string why;
    ASSERT_TRUE(cluster.setup(names, true, &why)) << why;
    for (size_t i = 0; i < names.size(); i++)
        ASSERT_GT(node(i).start_zebd(), 0) << node(i).log_text();
    const std::vector<std::string> args = {"--probe",         "--facility", "FAC1",     "--node", "zeba:T",
                                           "--node", "zebb:T", "--node",     "zebc:B", "--node", "zebd:B"};
    acps.assign(names.size(), -1);
    // Back ends first: the routers call them.
    for (size_t i : {2u, 3u, 0u, 1u}) {
        acps[i] = node(i).start_child("acp", "acp", args);
        ASSERT_GT(acps[i], 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return has(i, "E2E-RESULT ready=1") || !node(i).running(acps[i]); },
                                       30000))
            << node(i).output_of(acps[i]);
    }
    for (size_t i = 0; i < names.size(); i++) {
        std::string line = std::string("E2E-RESULT quorum=") + (i < 2 ? "TR" : "BE") + " FAC1 quorate";
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return has(i, line); }, 60000))
            << node(i).name << " never reported " << line << "\n"
            << node(i).output_of(acps[i]) << node(i).log_text();
    }
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_TRUE(node(i).running(acps[i])) << node(i).output_of(acps[i]);
}

} // namespace
