// Quorum between real ACPs: two routers and two back ends, each in its own
// namespace and started through the ACP driver with the same facility
// definition, exchange their views and every role becomes quorate.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

class QuoAcpTest : public zeb_e2e_acp_test_t {};

TEST_F(QuoAcpTest, TwoRoutersAndTwoBackendsBecomeQuorate)
{
    const std::vector<std::string> names = {"zeba", "zebb", "zebc", "zebd"};
    make_nodes(names);
    const std::vector<std::string> args = {"--probe",         "--facility", "FAC1",     "--node", "zeba:T",
                                           "--node", "zebb:T", "--node",     "zebc:B", "--node", "zebd:B"};
    acps.assign(names.size(), -1);
    // Back ends first: the routers call them.
    for (size_t i : {2u, 3u, 0u, 1u})
        start_acp(i, args);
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
