// SET PARTITION through a real ACP: an operator's application sends set
// requests over the local message layer to a back end whose partition has
// a declared server, and hears exactly one answer per request.  The
// partition still waits for a router, so the engine has no key range for
// it: a suspend is done at once, a resume answers that the partition was
// resumed, and a command the partition refuses is refused.  (The suspend
// of a busy partition, answered by the engine's event, is in
// test_crm_be_e2e.cpp.)
#include "acp_test.h"

#include "rsc/rsc_int.h"
#include "tests/common/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class RscSetE2eTest : public zeb_e2e_acp_test_t {
protected:
    std::vector<pid_t> apps;
    int scripts = 0;

    pid_t app(const std::string &script)
    {
        std::string path = node(0).root + "/out/setapp" + std::to_string(++scripts) + ".script";
        std::ofstream(path) << script;
        pid_t p = node(0).start_child("app", "fake-app", {std::to_string(acps[0]), path});
        EXPECT_GT(p, 0);
        apps.push_back(p);
        return p;
    }
    std::string app_out(pid_t p) { return node(0).output_of(p); }
    // The lines the application printed that contain text.
    int count(pid_t p, const std::string &text)
    {
        std::istringstream in(app_out(p));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    void expect_line(pid_t p, const std::string &text)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(p, text) > 0; }, 30000))
            << "application never printed \"" << text << "\"\n"
            << app_out(p) << "--- ACP:\n"
            << out(0) << node(0).log_text();
    }
    std::string crm_calls()
    {
        std::ifstream f(node(0).root + "/out/crm_calls.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::string closed(int chan, zeb_status_t sts)
    {
        return "closed chan=" + std::to_string(chan) + " sts=0x" + zeb_e2e_hex(sts);
    }
};

TEST_F(RscSetE2eTest, SuspendWithoutEngineKeyRangeIsImmediateAndEveryRequestIsAnsweredOnce)
{
    make_nodes({"rsca"}, {{{"ZEB_TEST_CRM_CALL_LOG", "1"}}});
    ASSERT_FALSE(HasFatalFailure());
    std::string o;
    ASSERT_EQ(node(0).run_child("jam-jnl-cmd", {"create"}, 30000, &o), 0) << o;
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", "FAC1", "--node", "rsca:B"}));

    // The server: its declaration creates partition PRT1 (no router, so it
    // waits for one; the server stays declared).
    pid_t server = app("open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return std::regex_search(node(0).log_text(), std::regex("created +[0-9]+/FAC1:PRT1\\b")); }, 30000))
        << node(0).log_text() << out(0) << app_out(server);

    // The operator.  Channel numbers of set requests are the requester's
    // own; each answer comes back on its channel.
    pid_t op = app("set 5 FAC1 PRT1 54=2 52=3\n"
                   "wait closed chan=5\n"
                   "set 6 FAC1 PRT1 52=3\n"
                   "set 7 FAC1 PRT1 52=4\n"
                   "wait closed chan=7\n"
                   "set 8 FAC1 PRT1 52=9\n"
                   "set 9 FAC1 NOPRT 52=4\n"
                   "wait closed chan=9\n");
    expect_line(op, closed(5, ZEB_STS_OK));
    expect_line(op, closed(6, ZEB_STS_OK));
    expect_line(op, closed(7, ZEB_STS_PRTRESUME));
    expect_line(op, closed(8, ZEB_STS_PRTBADCMD));
    expect_line(op, closed(9, ZEB_STS_NOSUCHPRTN));
    // A stale timer or a late event would show as a second answer.
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return count(op, "closed chan=") > 5; }, 3000)) << app_out(op);
    for (int chan = 5; chan <= 9; chan++)
        EXPECT_EQ(count(op, "closed chan=" + std::to_string(chan) + " "), 1) << chan << "\n" << app_out(op);

    // The engine was asked to suspend twice and to resume once (no timer
    // was left to resume); the log names the operator by the link's user,
    // not by the text of the request.
    const std::string calls = crm_calls();
    size_t suspends = 0, resumes = 0;
    for (size_t at = 0; (at = calls.find("crmbe_suspend_partition fac=FAC1", at)) != std::string::npos; at++)
        suspends++;
    for (size_t at = 0; (at = calls.find("crmbe_resume_partition fac=FAC1", at)) != std::string::npos; at++)
        resumes++;
    EXPECT_EQ(suspends, 2u) << calls;
    EXPECT_EQ(resumes, 1u) << calls;
    // (The log lowers the first letter of each text.)
    const std::string log = node(0).log_text();
    EXPECT_EQ(log.find("uspend timeout"), std::string::npos) << log;
    EXPECT_NE(log.find("artition FAC1:PRT1 resumed by operator root"), std::string::npos) << log;
    EXPECT_EQ(log.find("someone-else"), std::string::npos) << log;
    // The server's declaration was never disturbed.
    EXPECT_EQ(count(server, "closed chan="), 0) << app_out(server);

    for (pid_t p : apps)
        if (node(0).running(p))
            node(0).kill(p);
    EXPECT_TRUE(node(0).stop(acps[0], 15000));
}

} // namespace
