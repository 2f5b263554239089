// The harness's own checks: what teardown counts as a failure.
#include "harness.h"
#include "tests/common/test_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(E2EHarness, TeardownFindsFatalLinesAndSanitizerReports)
{
    zeb_e2e_cluster_t cluster;
    std::string why;
    ASSERT_TRUE(cluster.setup({"zeta"}, false, &why)) << why;
    zeb_e2e_node_t &n = cluster.node(0);
    // The set-up child wrote the node's log destination and nothing fatal.
    EXPECT_TRUE(n.fatal_log_lines().empty());
    EXPECT_TRUE(n.sanitizer_reports().empty());

    const std::string log = n.root + "/log/operator.log";
    {
        std::ofstream f(log, std::ios::app);
        f << " (r  ) %ZEB-I-LOGFILENT, Mon Dec 14 09:00:00.000000000 2026 zeta 1\n"
          << "%KNL-E-SYSTEM, an error is not fatal\n"
          << "%CIF-F-FATAL, boom\n"
          << "ZEB exception: knl.cpp:1: f: died\n";
    }
    EXPECT_EQ(n.fatal_log_lines().size(), 2u);
    n.expected_fatal.push_back("boom");
    ASSERT_EQ(n.fatal_log_lines().size(), 1u);
    EXPECT_NE(n.fatal_log_lines()[0].find("ZEB exception"), std::string::npos);
    std::filesystem::remove(log);

    std::ofstream(n.root + "/sanitizer/asan.4711") << "ERROR: AddressSanitizer: heap-use-after-free\n";
    EXPECT_EQ(n.sanitizer_reports().size(), 1u);
    std::filesystem::remove(n.root + "/sanitizer/asan.4711");

    // Processes: started with the node's environment, stopped, reaped.
    pid_t p = n.start("sleeper", {"/bin/sleep", "30"});
    ASSERT_GT(p, 0);
    EXPECT_TRUE(n.running(p));
    EXPECT_TRUE(n.stop(p, 5000));
    int st = 0;
    EXPECT_TRUE(n.wait_exit(p, 0, &st));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    pid_t q = n.restart(p);
    EXPECT_GT(q, 0);
    EXPECT_TRUE(n.running(q));
    cluster.teardown();
    EXPECT_FALSE(std::filesystem::exists(n.root));
}

} // namespace
