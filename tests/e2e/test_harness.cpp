// The harness's own checks: what teardown counts as a failure.
#include "harness.h"
#include "tests/common/test_root.h"
#include "tests/common/testnode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    // The leak checker's ptrace hiccup alone is no finding; with a leak it is.
    std::ofstream(n.root + "/sanitizer/asan.4712") << "==4713==Unable to get registers from thread 4712.\n"
                                                   << "==4713==Unable to get registers from thread 4714.\n";
    EXPECT_EQ(n.sanitizer_reports().size(), 0u);
    std::ofstream(n.root + "/sanitizer/asan.4712", std::ios::app) << "ERROR: LeakSanitizer: detected memory leaks\n";
    EXPECT_EQ(n.sanitizer_reports().size(), 1u);
    std::filesystem::remove(n.root + "/sanitizer/asan.4712");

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

// A node's probe of its own port before anything listens there must never
// find "somebody": a connect that draws the port it connects to connects to
// itself, and the daemon then cannot bind it.  With the machine's local port
// range this happens within some thousands of tries.
TEST(E2EHarness, NodeConnectionsNeverDrawAListenersPort)
{
    std::string no_netns = zeb_e2e_netns_unavailable();
    if (!no_netns.empty())
        GTEST_SKIP() << no_netns;
    zeb_e2e_cluster_t cluster;
    std::string why;
    ASSERT_TRUE(cluster.setup({"zeta"}, true, &why)) << why;
    zeb_e2e_node_t &n = cluster.node(0);
    // Bounded by time as well: a loaded machine (sanitizer builds beside
    // other tests) makes each try slow, and some thousands still show it.
    int connected = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int i = 0; i < 30000 && std::chrono::steady_clock::now() < until; i++) {
        int fd = n.connect_tcp(n.address, n.port, 200);
        if (fd >= 0) {
            connected++;
            close(fd);
        }
    }
    EXPECT_EQ(connected, 0) << "nothing listens at " << n.address << ":" << n.port;

    // A connection that is taken comes from a port above every listener's.
    int ls = n.socket_in_node(AF_INET, SOCK_STREAM);
    ASSERT_GE(ls, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(n.port);
    inet_pton(AF_INET, n.address.c_str(), &sa.sin_addr);
    ASSERT_EQ(bind(ls, (struct sockaddr *)&sa, sizeof sa), 0) << strerror(errno);
    ASSERT_EQ(listen(ls, 4), 0);
    int fd = n.connect_tcp(n.address, n.port, 1000);
    ASSERT_GE(fd, 0);
    struct sockaddr_in me = {};
    socklen_t ml = sizeof me;
    ASSERT_EQ(getsockname(fd, (struct sockaddr *)&me, &ml), 0);
    EXPECT_GE(ntohs(me.sin_port), zeb_testnode_local_ports_low);
    EXPECT_LE(ntohs(me.sin_port), zeb_testnode_local_ports_high);
    close(fd);
    close(ls);
    cluster.teardown();
}

} // namespace
