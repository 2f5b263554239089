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

namespace {

// The program's entry before any role: a command line of 2048 characters
// or more is refused; only "zebd" or "ZEBD" as the whole first argument
// makes the port daemon (anything else runs as the command-line program,
// which ends at once here).
TEST(E2EZebMain, CommandLineAndDaemonChoice)
{
    char root[] = "/tmp/zeb_e2e_main_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("ZEB_DIRECTORY", root, 1);
    struct row_t {
        std::vector<std::string> args;
        int rc;
        const char *text;
    } rows[] = {
        {{std::string(2047, 'x')}, 1, "ZEB-F-CMDTOOLON, command too long"},
        {{std::string(2046, 'x')}, 2, "is not a status number"}, // fits
        {{std::string(1000, 'a'), std::string(1047, 'b')}, 1, "ZEB-F-CMDTOOLON, command too long"},
        {{"xzebdx"}, 2, "is not a status number"},
        {{"zebD"}, 2, "is not a status number"},
    };
    for (const row_t &r : rows) {
        std::vector<std::string> argv = {zeb_e2e_zeb_binary()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        std::string out;
        EXPECT_EQ(zeb_e2e_run(argv, &out), r.rc) << r.args[0].substr(0, 20);
        EXPECT_NE(out.find(r.text), std::string::npos) << out;
    }
    std::filesystem::remove_all(root);
    zeb_test_restore_root();
}

} // namespace
