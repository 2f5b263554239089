// The product's program chooses its role from its first argument and ends
// with the status of its latest command: the real `zeb` binary, run as a
// command-line program outside any node, and as the port daemon on a node
// of its own.
#include "harness.h"
#include "knl/knl_zebd.h"
#include "tests/common/test_root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(E2ECliEntry, CommandLineProgramExitStatus)
{
    char root[] = "/tmp/zeb_e2e_cli_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("ZEB_DIRECTORY", root, 1);
    const std::string toolong = "ZEB-F-CMDTOOLON, command too long";
    const std::string unknown = "%ZEB-F-IVVERB, unrecognized command verb - check validity and spelling";
    struct row_t {
        const char *what;
        std::vector<std::string> args;
        int rc;
        std::string text;
    } rows[] = {
        {"a command that succeeds", {"EXIT"}, 0, ""},
        {"the latest fails", {"SETX"}, 1, unknown + "\n \\SETX\\"},
        {"zebD is no daemon", {"zebD"}, 1, "\\ZEBD\\"},
        {"2047 characters", {std::string(2047, 'x')}, 1, toolong},
        {"2046 characters fit", {std::string(2046, 'x')}, 1, unknown},
        {"two arguments reaching 2048", {std::string(1000, 'a'), std::string(1047, 'b')}, 1, toolong},
        {"two arguments just below", {std::string(1000, 'a'), std::string(1045, 'b')}, 1, unknown},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> argv = {zeb_e2e_zeb_binary()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        std::string out;
        EXPECT_EQ(zeb_e2e_run(argv, &out), r.rc) << out.substr(0, 400);
        EXPECT_NE(out.find(r.text), std::string::npos) << out.substr(0, 400);
        // refused before the library starts: nothing but the one line
        if (r.text == toolong) {
            EXPECT_EQ(out, toolong + "\n");
        }
    }
    std::filesystem::remove_all(root);
    zeb_test_restore_root();
}

// "zebd" or "ZEBD" anywhere in the first argument makes the port daemon; it
// serves until a stop request from its own machine and then ends with 1.
TEST(E2ECliEntry, FirstArgumentContainingZebdMakesThePortDaemon)
{
    for (const char *first : {"zebd", "xzebdx", "ZEBD"}) {
        SCOPED_TRACE(first);
        zeb_e2e_cluster_t cluster;
        std::string why;
        ASSERT_TRUE(cluster.setup({"clia"}, false, &why)) << why;
        zeb_e2e_node_t &node = cluster.node(0);
        pid_t zebd = node.start_zeb("zebd", {first, "more", "words"});
        ASSERT_GT(zebd, 0);
        // The daemon publishes its pid (and start time) once it listens.
        std::string published;
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] {
                std::string out;
                if (!node.running(zebd) || node.run_child("get-param", {KNL_ZEBD_GROUP, KNL_ZEBD_PID_NAME}, 30000, &out) != 0)
                    return true;
                published = zeb_e2e_result_of(out, "value");
                return !published.empty();
            },
            15000));
        ASSERT_TRUE(node.running(zebd)) << node.log_text();
        EXPECT_EQ(published.rfind(std::to_string(zebd) + " ", 0), 0u) << published;

        std::string out;
        EXPECT_EQ(node.run_child("stop-zebd", {}, 30000, &out), 0) << out;
        int status = -1;
        ASSERT_TRUE(node.wait_exit(zebd, 5000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

} // namespace
