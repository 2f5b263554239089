// The partition subsystem in a real ACP: the ACP's start-up refuses a node
// whose "partition" parameter is not a number of slots from 1 to 65535,
// tells the operator which value it refused, and starts once the value is
// good.
#include "acp_test.h"

#include "runtime/err_sts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RscAcpTest : public zeb_e2e_acp_test_t {
protected:
    void set_partition(const std::string &value)
    {
        std::string out;
        // The node's processes run with no group: its parameters are "g..".
        ASSERT_EQ(node(0).run_child("set-param", {"", "partition", value}, 30000, &out), 0) << out;
    }
};

TEST_F(RscAcpTest, AcpStartsOnlyWithAGoodNumberOfPartitionSlots)
{
    make_nodes({"rsca"});
    const std::vector<std::string> args = {"--facility", "FAC1", "--node", "rsca:B"};
    struct row_t {
        const char *value;
        zeb_status_t sts;
        const char *logged;
    };
    const row_t rows[] = {
        {"0", RSC_STS_BADPARTITION, "partition is \"0\""},
        {"65536", RSC_STS_BADPARTITION, "partition is \"65536\""},
        {"lots", RSC_STS_BADPARTITION, "partition is \"lots\""},
    };
    for (const row_t &r : rows) {
        set_partition(r.value);
        pid_t acp = node(0).start_child("acp", "acp", args);
        ASSERT_GT(acp, 0);
        int status = 0;
        ASSERT_TRUE(node(0).wait_exit(acp, 30000, &status)) << r.value;
        std::string out = node(0).output_of(acp);
        EXPECT_NE(out.find("E2E-RESULT failed=start-up " + zeb_e2e_hex(r.sts)), std::string::npos)
            << r.value << "\n" << out;
        EXPECT_NE(node(0).log_text().find(r.logged), std::string::npos) << r.value << "\n" << node(0).log_text();
    }
    set_partition("65535");
    start_acp(0, args);
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

} // namespace
