// The link and node settings commands in real ACPs: two nodes, each in its
// own namespace, a router (zeba) that connects and a back end (zebb) whose
// commands the test hands to its ACP (the driver's --commands).  The link
// watch runs with a period of 3 seconds, so a frozen peer is isolated
// quickly; the router's driver retries its link each second (--relink).
#include "acp_test.h"

#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Written under another name and renamed, so that the driver never reads
// half of it.
void write_commands(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    ASSERT_EQ(0, std::rename(tmp.c_str(), path.c_str()));
}

class CifLnkE2eTest : public zeb_e2e_acp_test_t {
protected:
    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A refused router holds its link back for 2 seconds only.
        const zeb_e2e_env_t a = {{"ZEB_TIMEOUT_CONNECT", "5"},
                                 {"ZEB_TIMEOUT_CONNECT_RELAX", "1"},
                                 {"ZEB_NCF_PEER_ISOLATED_HOLD", "2"}};
        const zeb_e2e_env_t b = {{"ZEB_TIMEOUT_CONNECT", "5"}, {"ZEB_TIMEOUT_CONNECT_RELAX", "1"}};
        make_nodes({"zeba", "zebb"}, {a, b});
    }

    std::string commands_file() { return node(1).root + "/out/commands.txt"; }

    void start()
    {
        const std::vector<std::string> base = {"--lw-period", "3",      "--relink", "--facility", "FAC1",
                                               "--node",      "zeba:T", "--node",   "zebb:B"};
        ASSERT_NO_FATAL_FAILURE(start_acp(1, base, {"--commands", commands_file()}));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, base));
        expect_line(0, "event=ncf_ev_link_gain zebb -");
        expect_line(1, "event=ncf_ev_link_gain zeba -");
    }

    // Runs the command lines in zebb's ACP and waits until each reported.
    void command(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        write_commands(commands_file(), text);
        for (const std::string &l : lines)
            expect_line(1, "cmd=" + zeb_e2e_hex(ZEB_STS_OK) + " " + l);
    }
};

// SET NODE /ISOLATE makes the back end refuse the router it isolated; SET
// NODE /NOISOLATE with SET LINK /ENABLE lifts that isolation and the link
// comes back.
TEST_F(CifLnkE2eTest, IsolationIsSetAndLiftedByCommands)
{
    start();
    command({"SET NODE /ISOLATE", "SET LINK zeba /INACTIVITY_TIMER=3"});
    EXPECT_TRUE(has(1, "cmd-out=")) << out(1);
    EXPECT_TRUE(has(1, ": inactivity timeout set for : zeba to 3 seconds.")) << out(1);
    // The operator log holds each command, written by the ACP that ran it.
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] { return node(1).log_text().find("SET NODE /ISOLATE") != std::string::npos; }, 10000))
        << node(1).log_text();

    // Freeze the router: the back end's link watch isolates it.
    ASSERT_EQ(0, ::kill(acps[0], SIGSTOP));
    expect_line(1, "event=ncf_ev_link_loss zeba -", 20000);
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(1).log_text().find("NODISOLAT, isolating zeba") != std::string::npos; }, 10000))
        << node(1).log_text();
    ASSERT_EQ(0, ::kill(acps[0], SIGCONT));
    expect_line(0, "event=ncf_ev_link_loss zebb -");
    // Its connects are refused as isolated.
    expect_line(0, "relink=zebb " + zeb_e2e_hex(ZEB_STS_NODISOLATED));
    EXPECT_EQ(1u, count(0, "event=ncf_ev_link_gain zebb")) << out(0);

    command({"SET NODE /NOISOLATE", "SET LINK zeba /ENABLE"});
    expect_lines(0, "event=ncf_ev_link_gain zebb -", 2);
    expect_lines(1, "event=ncf_ev_link_gain zeba -", 2);
}

// A link name that names no node is refused with its name.
TEST_F(CifLnkE2eTest, UnknownLinkIsRefused)
{
    start();
    write_commands(commands_file(), "SET LINK nosuch /DISABLE\n");
    expect_line(1, "cmd=" + zeb_e2e_hex(ZEB_STS_NOSUCHNOD) + " SET LINK nosuch /DISABLE");
    EXPECT_TRUE(has(1, "nosuch")) << out(1);
    EXPECT_EQ(0u, count(1, "event=ncf_ev_link_loss")) << out(1);
}

} // namespace
