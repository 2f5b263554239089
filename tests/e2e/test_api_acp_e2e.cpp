// The ACP's identity for applications: a real ACP publishes its process id
// and IPC handle as node parameters once it has started, a clean stop
// removes them, and a restarted ACP replaces them with its own.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ApiAcpIdentityTest : public zeb_e2e_acp_test_t {
protected:
    std::string param(const std::string &name)
    {
        std::string o;
        // The node's processes run with no group: its parameters are "g..".
        EXPECT_EQ(node(0).run_child("get-param", {"", name}, 30000, &o), 0) << o;
        return zeb_e2e_result_of(o, "value");
    }
};

TEST_F(ApiAcpIdentityTest, AcpPublishesAndWithdrawsItsIdentity)
{
    make_nodes({"apid"});
    const std::vector<std::string> args = {"--stop-on-term", "--facility", "FAC1", "--node", "apid:B"};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(start_acp(0, args));
        // On the default transport the IPC identity is the process id.
        EXPECT_EQ(param("acp_pid"), std::to_string(acps[0]));
        EXPECT_EQ(param("acp_ipchdl"), std::to_string(acps[0]));
        EXPECT_EQ(param("acp_ipclock"), "0");
        EXPECT_TRUE(node(0).stop(acps[0], 15000));
        EXPECT_TRUE(has(0, "E2E-RESULT stopped=1")) << out(0);
        EXPECT_EQ(param("acp_pid"), "");
        EXPECT_EQ(param("acp_ipchdl"), "");
    }
}

} // namespace
