// Starting and stopping a node with the real `zeb` program: START ZEB goes
// to the user's command server (started on demand), which creates the ACP;
// STOP ZEB goes through it to the ACP.  And the creation's failures: a new
// ACP that dies before it publishes itself, and one that never does, which
// the deadline ends.
#include "tests/cif_remexe/remexe_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using remexe::node_t;
using remexe::run_t;

// The output with its lines joined: long message lines are wrapped at the
// terminal's width, which depends on the node's name.
std::string flat(const run_t &r)
{
    std::string s;
    for (char c : r.out)
        if (c != '\n')
            s += c;
    return s;
}


constexpr int kWaitMs = 60000;

class CifStartZeb : public ::testing::Test {
protected:
    void SetUp() override { node.setup(); }
    void TearDown() override { node.teardown(); }

    // A stand-in program for the ACP in the node's root.
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = node.root + "/out/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    std::vector<pid_t> acps() const { return node.processes("become acp"); }

    node_t node;
};

TEST_F(CifStartZeb, StartTwiceStopTwice)
{
    run_t start = node.run({"START", "ZEB"});
    EXPECT_EQ(start.status, 0) << start.out;
    EXPECT_NE(flat(start).find("starting command server on node "), std::string::npos) << start.out;
    EXPECT_NE(flat(start).find("ZEB-S-ZEBSTART, ZEB started on node "), std::string::npos) << start.out;
    // The ACP runs, started by the command server that named itself.
    std::vector<pid_t> acp = acps();
    ASSERT_EQ(acp.size(), 1u) << start.out;
    pid_t srv = node.command_server();
    ASSERT_GT(srv, 0);
    std::string cmdline = remexe::read_file("/proc/" + std::to_string(acp[0]) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("/pid=") + std::to_string(srv)), std::string::npos);

    // The published identity is what the second START finds.
    run_t again = node.run({"START", "ZEB"});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(flat(again).find("ZEB already started"), std::string::npos) << again.out;
    EXPECT_EQ(flat(again).find("ZEB started on node"), std::string::npos) << again.out;
    EXPECT_EQ(acps(), acp);

    // DISCONNECT LINK runs in the ACP: a pattern that names no link.
    run_t dis = node.run({"DISCONNECT", "LINK", "zz*"});
    EXPECT_EQ(dis.status, 1) << dis.out;
    EXPECT_NE(flat(dis).find("no such node, zz*"), std::string::npos) << dis.out;

    run_t stop = node.run({"STOP", "ZEB"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(flat(stop).find("ZEB-S-ZEBSTOP, ZEB stopped on node "), std::string::npos) << stop.out;
    EXPECT_TRUE(remexe::wait_until([&] { return acps().empty(); }, kWaitMs));

    run_t stop2 = node.run({"STOP", "ZEB"});
    EXPECT_EQ(stop2.status, 1) << stop2.out;
    EXPECT_NE(flat(stop2).find("ZEB not running"), std::string::npos) << stop2.out;

    // and the node starts again
    run_t restart = node.run({"START", "ZEB"});
    EXPECT_EQ(restart.status, 0) << restart.out;
    EXPECT_NE(flat(restart).find("ZEB started on node "), std::string::npos) << restart.out;
    EXPECT_EQ(acps().size(), 1u);
    run_t stop3 = node.run({"STOP", "ZEB"});
    EXPECT_EQ(stop3.status, 0) << stop3.out;
}

// The sizes typed at START ZEB are what the new ACP finds in the node's
// shared parameters (each was read twice once, and the second read found
// nothing, so the defaults went); a size out of range starts nothing.
TEST_F(CifStartZeb, TheTypedSizesReachTheAcp)
{
    run_t low = node.run({"START", "ZEB", "/PARTITIONS=0"});
    EXPECT_EQ(low.status, 1) << low.out;
    EXPECT_EQ(flat(low).find("ZEB started on node"), std::string::npos) << low.out;
    EXPECT_TRUE(acps().empty());

    run_t start = node.run({"START", "ZEB", "/PARTITIONS=300", "/RESERVE_MEMORY_SIZE=20"});
    ASSERT_EQ(start.status, 0) << start.out;
    EXPECT_EQ(acps().size(), 1u);
    run_t mode = node.run({"SET", "MODE", "/UNSUPPORTED"});
    ASSERT_EQ(mode.status, 0) << mode.out;
    run_t show = node.run({"SHOW", "ZEB", "/PARAMETERS"});
    EXPECT_EQ(show.status, 0) << show.out;
    EXPECT_TRUE(std::regex_search(show.out, std::regex("\\.partition\"\\s+\"300\""))) << show.out;
    EXPECT_TRUE(std::regex_search(show.out, std::regex("\\.resmemsize\"\\s+\"20\""))) << show.out;

    // a restart with no sizes goes back to the defaults
    EXPECT_EQ(node.run({"STOP", "ZEB"}).status, 0);
    EXPECT_TRUE(remexe::wait_until([&] { return acps().empty(); }, kWaitMs));
    ASSERT_EQ(node.run({"START", "ZEB"}).status, 0);
    show = node.run({"SHOW", "ZEB", "/PARAMETERS"});
    EXPECT_TRUE(std::regex_search(show.out, std::regex("\\.partition\"\\s+\"500\""))) << show.out;
    EXPECT_TRUE(std::regex_search(show.out, std::regex("\\.resmemsize\"\\s+\"10\""))) << show.out;
    EXPECT_EQ(node.run({"STOP", "ZEB"}).status, 0);
}

TEST_F(CifStartZeb, AnAcpThatDiesBeforePublishingFailsTheStart)
{
    std::string image = script("dies.sh", "exit 3\n");
    run_t start = node.run({"START", "ZEB"}, "", "", {"ZEB_DBG_ACP_IMAGE=" + image});
    EXPECT_EQ(start.status, 1) << start.out;
    EXPECT_NE(flat(start).find("ZEB started on node "), std::string::npos) << start.out;
    EXPECT_NE(flat(start).find("COMSERVER failed to execute the command"), std::string::npos) << start.out;
    // The command server still serves, and the creation lock is free: the
    // next START gets as far as starting a process again.
    run_t again = node.run({"START", "ZEB"}, "", "", {"ZEB_DBG_ACP_IMAGE=" + image});
    EXPECT_NE(flat(again).find("COMSERVER failed to execute the command"), std::string::npos) << again.out;
}

TEST_F(CifStartZeb, AnAcpThatNeverPublishesIsKilledAtTheDeadline)
{
    std::string pidfile = node.root + "/out/sleeper.pid";
    std::string image = script("sleeper.sh", "echo $$ > \"" + pidfile + "\"\nexec sleep 600\n");
    // The setting is read where the creation runs: in the command server,
    // which this first command starts with its environment.
    run_t start = node.run({"START", "ZEB"}, "", "", {"ZEB_DBG_ACP_IMAGE=" + image, "ZEB_PROCESS_START_TIMEOUT=3"});
    EXPECT_EQ(start.status, 1) << start.out;
    EXPECT_NE(flat(start).find("acp did not start within 3 seconds and was stopped"), std::string::npos) << start.out;
    EXPECT_NE(flat(start).find("COMSERVER failed to execute the command"), std::string::npos) << start.out;
    std::string text = remexe::read_file(pidfile);
    pid_t sleeper = (pid_t)std::atol(text.c_str());
    ASSERT_GT(sleeper, 0) << text;
    EXPECT_TRUE(remexe::wait_until([&] { return ::kill(sleeper, 0) != 0; }, kWaitMs));
}

} // namespace
