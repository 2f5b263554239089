// The node stopped and started again through one command server, and a
// command-line program interrupted (SIGINT, Ctrl-C) while its command
// waits: the program ends at once with a failure, the server goes on.
#include "remexe_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using remexe::node_t;
using remexe::run_t;

constexpr int kWaitMs = 60000;

class CifRemexeStop : public ::testing::Test {
protected:
    void SetUp() override { node.setup(); }
    void TearDown() override { node.teardown(); }

    pid_t acp() const
    {
        std::vector<pid_t> p = node.processes("become acp");
        return p.size() == 1 ? p[0] : -1;
    }

    void start_zeb()
    {
        run_t r = node.run({"START", "ZEB"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ZEB started on node " + node.host), std::string::npos) << r.out;
        ASSERT_TRUE(remexe::wait_until([&] { return acp() > 0; }, kWaitMs));
    }

    node_t node;
};

// STOP ZEB ends the ACP and withdraws what it published; START ZEB in the
// same command server then starts a new ACP, which the next ACP command
// reaches.
TEST_F(CifRemexeStop, StartAfterStopInTheSameServer)
{
    start_zeb();
    const pid_t csv = node.command_server();
    ASSERT_GT(csv, 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        run_t r = node.run({"DEBUG", "ACP"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("CMDRESDEV"), std::string::npos) << "the ACP was not reached: " << r.out;
        r = node.run({"STOP", "ZEB"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ZEB stopped on node"), std::string::npos) << r.out;
        ASSERT_TRUE(remexe::wait_until([&] { return node.processes("become acp").empty(); }, kWaitMs));
        r = node.run({"DEBUG", "ACP"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("ZEB not running"), std::string::npos) << r.out;
        if (round == 0)
            start_zeb();
    }
    EXPECT_EQ(node.command_server(), csv) << "the command server was replaced";

    // The same from one program, each command right after the other: the
    // new ACP is started while the old one may still be ending.
    const std::string cmds = node.root + "/out/restart.com";
    {
        std::ofstream f(cmds);
        f << "START ZEB\nSTOP ZEB\nSTART ZEB\nDEBUG ACP\nSTOP ZEB\n";
    }
    run_t r = node.run({"@" + cmds});
    EXPECT_NE(r.out.find("CMDRESDEV"), std::string::npos) << "the new ACP was not reached: " << r.out;
    size_t stopped = 0;
    for (size_t at = r.out.find("ZEB stopped on node"); at != std::string::npos;
         at = r.out.find("ZEB stopped on node", at + 1))
        stopped++;
    EXPECT_EQ(stopped, 2u) << r.out;
    EXPECT_TRUE(remexe::wait_until([&] { return node.processes("become acp").empty(); }, kWaitMs));
    EXPECT_EQ(node.command_server(), csv) << "the command server was replaced";
}

// A program whose command waits for the ACP (stopped here) ends on SIGINT
// with a failure and says so; the command server serves the next command.
TEST_F(CifRemexeStop, InterruptedWaitEndsTheProgram)
{
    start_zeb();
    const pid_t a = acp();
    ASSERT_GT(a, 0);
    ASSERT_EQ(::kill(a, SIGSTOP), 0);
    const std::string out = node.root + "/out/interrupted";
    pid_t cli = node.start({"DEBUG", "ACP"}, out);
    ASSERT_GT(cli, 0);
    // It waits: the ACP cannot answer.
    int status = 0;
    EXPECT_FALSE(remexe::wait_until([&] { return ::waitpid(cli, &status, WNOHANG) == cli; }, 1500))
        << remexe::read_file(out);
    ASSERT_EQ(::kill(cli, SIGINT), 0);
    bool ended = remexe::wait_until([&] { return ::waitpid(cli, &status, WNOHANG) == cli; }, kWaitMs);
    if (!ended) {
        ::kill(cli, SIGKILL);
        (void)::waitpid(cli, &status, 0);
    }
    ASSERT_TRUE(ended) << "SIGINT did not end the waiting program: " << remexe::read_file(out);
    ASSERT_TRUE(WIFEXITED(status)) << "not a clean exit";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = remexe::read_file(out);
    EXPECT_NE(text.find("command interrupted"), std::string::npos) << text;
    ASSERT_EQ(::kill(a, SIGCONT), 0);
    // The ACP's late answer reaches nobody; the next command is answered.
    run_t r = node.run({"DEBUG", "ACP"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("CMDRESDEV"), std::string::npos) << r.out;
    r = node.run({"STOP", "ZEB"});
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
