// SET LOG and SET MODE typed by the node's operator at the real `zeb`:
// the command goes to the user's command server (started on demand), runs
// there and comes back; the operator log follows SET LOG.
#include "../cif_remexe/remexe_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

namespace {

using remexe::node_t;
using remexe::run_t;

constexpr int kWaitMs = 60000;

class CifSampRoad : public ::testing::Test {
protected:
    node_t node;
    void SetUp() override { node.setup(); }
    void TearDown() override { node.teardown(); }
};

TEST_F(CifSampRoad, SetLogAndSetModeRunInTheCommandServer)
{
    run_t r = node.run({"SET", "LOG/FILES=ops"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ops = node.root + "/log/ops.log";
    EXPECT_NE(r.out.find("logging to \"" + ops + "\""), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::is_regular_file(ops));
    EXPECT_GT(node.command_server(), 0);

    // A name outside the log directory: refused, the destination kept.
    r = node.run({"SET", "LOG/SUPERSEDE/FILES=\"../disks/NODEA.J01\""});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("could not open file"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(node.root + "/disks/NODEA.J01"));

    r = node.run({"SET", "MODE/UNSUPPORTED"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("*** WARNING ***"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UNSUPPORTED mode is now enabled in GROUP"), std::string::npos) << r.out;
    r = node.run({"SET", "MODE/UNSUPPORTED"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

    r = node.run({"SET", "LOG/FILES=ops/TERMINAL"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("logging to ZEB> tty"), std::string::npos) << r.out;

    r = node.run({"SET", "MODE/NOUNSUPPORTED"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("UNSUPPORTED mode is no longer enabled"), std::string::npos) << r.out;
    r = node.run({"SET", "LOG/TERMINAL"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("command reserved to ZEB development"), std::string::npos) << r.out;

    // The command server wrote each change it ran, once, to the file that
    // SET LOG chose.
    std::string log = remexe::read_file(ops);
    EXPECT_NE(log.find("command: SET MODE/UNSUPPORTED"), std::string::npos) << log;
    EXPECT_NE(log.find("command: SET MODE/NOUNSUPPORTED"), std::string::npos) << log;
}

TEST_F(CifSampRoad, SetModeGroupEndsTheServerAndTheNextCommandUsesTheNewGroup)
{
    run_t r = node.run({"SET", "MODE/GROUP=A.B"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("illegal character \".\""), std::string::npos) << r.out;
    pid_t old_server = node.command_server();
    ASSERT_GT(old_server, 0);

    r = node.run({"SET", "MODE/GROUP=OPS_1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("group changed from \"\" to \"OPS_1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("server disconnected on node"), std::string::npos) << r.out;
    EXPECT_TRUE(remexe::wait_until([&] { return ::kill(old_server, 0) != 0 || node.command_server() != old_server; },
                                   kWaitMs));

    r = node.run({"SET", "MODE/UNSUPPORTED"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("enabled in GROUP \"OPS_1\""), std::string::npos) << r.out;
}

// The ACP reads the mode with every command it runs (its titles say the
// group in the development mode): an operator's change, written by the
// command server, is seen by the ACP's very next command, both ways.
TEST_F(CifSampRoad, TheAcpsNextCommandSeesTheModeJustSet)
{
    ASSERT_EQ(node.run({"START", "ZEB"}).status, 0);
    struct {
        const char *mode; // nullptr: as started
        bool in_group;    // the title names the group
    } rows[] = {{nullptr, false}, {"MODE/UNSUPPORTED", true}, {"MODE/NOUNSUPPORTED", false}, {"MODE/UNSUPPORTED", true}};
    for (const auto &row : rows) {
        if (row.mode != nullptr) {
            ASSERT_EQ(node.run({"SET", row.mode}).status, 0) << row.mode;
        }
        run_t r = node.run({"SHOW", "VARIABLE", "ZEB_VERSION"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ACP Variables on node"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" in group") != std::string::npos, row.in_group)
            << (row.mode ? row.mode : "as started") << "\n" << r.out;
    }
    EXPECT_EQ(node.run({"STOP", "ZEB"}).status, 0);
}

} // namespace
