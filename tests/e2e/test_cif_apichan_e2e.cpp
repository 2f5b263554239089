// The command server's channel table seen through the real `zeb` program
// of a node whose ACP serves the facility FAC1: SHOW CHANNEL lists what a
// session may see (its own channels and the global ones; every channel
// with /ALL_WINDOWS), a closed channel is gone from the table, and an open
// channel keeps the command server past its idle time-out.  Each session is one `zeb` process running a command file.
#include "tests/e2e/acp_test.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool contains(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// The start of a SHOW CHANNEL line: the type in 14 columns, the name.
std::string channel_line(const char *type, const char *name)
{
    char line[128];
    std::snprintf(line, sizeof line, " %-14s %s ", type, name);
    return line;
}

class CifApiChanE2E : public zeb_e2e_acp_test_t {
protected:
    int files = 0;
    zeb_e2e_env_t node_env;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"apch"}, {node_env}, 1);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", "FAC1", "--node", "apch:FTB"}));
    }

    void TearDown() override
    {
        std::string o;
        if (!cluster.nodes.empty())
            (void)run({"DISCONNECT SERVER"}, &o);
    }

    // Runs one session (`zeb @file`) to its end; its output.
    void run(const std::vector<std::string> &lines, std::string *out)
    {
        std::string path = node(0).root + "/out/chan" + std::to_string(++files) + ".com";
        std::ofstream f(path);
        for (const std::string &l : lines)
            f << l << "\n";
        f << "EXIT\n";
        f.close();
        pid_t p = node(0).start_zeb("zeb", {"@" + path});
        ASSERT_GT(p, 0);
        int st = -1;
        bool ended = node(0).wait_exit(p, 180000, &st);
        *out = node(0).output_of(p);
        EXPECT_TRUE(ended) << "the session hangs:\n" << *out;
        if (!ended)
            node(0).kill(p);
    }
};

TEST_F(CifApiChanE2E, ShowChannelListsOwnAndGlobalChannelsAndAllWithAllWindows)
{
    std::string a;
    run({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=MINE",
         "ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=SHARED/GLOBAL_NAME", "SHOW CHANNEL", "SHOW CHANNEL sh*",
         "SHOW CHANNEL NOSUCH"},
        &a);
    EXPECT_TRUE(contains(a, "Channels:")) << a;
    EXPECT_TRUE(contains(a, channel_line("Channel type", "Channel name"))) << a;
    EXPECT_TRUE(contains(a, "(Owner pid)")) << a;
    EXPECT_EQ(zeb_e2e_count(a, channel_line("client", "MINE")), 1u) << a;
    // Listed by SHOW CHANNEL and by the pattern SH*; the global one's owner is 0.
    EXPECT_EQ(zeb_e2e_count(a, channel_line("client", "SHARED")), 2u) << a;
    EXPECT_TRUE(contains(a, "(0)")) << a;
    EXPECT_EQ(zeb_e2e_count(a, "no channel matched NOSUCH"), 1u) << a;

    // Another session sees the global channel only, and with /ALL_WINDOWS
    // the other session's too (kept until the terminal check finds its
    // owner gone).
    std::string b;
    run({"SHOW CHANNEL", "SHOW CHANNEL MINE", "SHOW CHANNEL/ALL_WINDOWS"}, &b);
    EXPECT_EQ(zeb_e2e_count(b, channel_line("client", "SHARED")), 2u) << b;
    EXPECT_EQ(zeb_e2e_count(b, channel_line("client", "MINE")), 1u) << b;
    EXPECT_EQ(zeb_e2e_count(b, "no channel matched MINE"), 1u) << b;

    std::string c;
    run({"ZEB_CLOSE_CHANNEL/CHANNEL_NAME=SHARED", "SHOW CHANNEL SHARED"}, &c);
    EXPECT_EQ(zeb_e2e_count(c, "no channel matched SHARED"), 1u) << c;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

// A command server with a short idle time-out stays while a channel is
// open: the channel is still there long after the time-out.
class CifApiChanIdleE2E : public CifApiChanE2E {
protected:
    CifApiChanIdleE2E() { node_env.push_back({"CSV_TIMEOUT", "10"}); }
};

TEST_F(CifApiChanIdleE2E, AnOpenChannelKeepsTheCommandServerPastItsIdleTimeOut)
{
    std::string o;
    run({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=KEEP/GLOBAL_NAME", "SHOW CHANNEL KEEP"}, &o);
    ASSERT_EQ(zeb_e2e_count(o, channel_line("client", "KEEP")), 1u) << o;
    // Two and a half idle time-outs without a command.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    run({"SHOW CHANNEL KEEP", "ZEB_CLOSE_CHANNEL/CHANNEL_NAME=KEEP"}, &o);
    EXPECT_EQ(zeb_e2e_count(o, channel_line("client", "KEEP")), 1u) << o;
    EXPECT_EQ(zeb_e2e_count(o, "no channel matched KEEP"), 0u) << o;
}

} // namespace
