// A hostile local process against a real ACP: requests with malformed
// bodies and requests that name another application's channel are refused
// and counted (the operator log says how many so far), a close that names
// another application closes nothing of it, a body shorter than its
// request's structure cuts the sender off before any handler sees it, and
// the ACP goes on serving a well-behaved application.
//
// One back end of FAC1 with no router (as in test_rsc_e2e.cpp): a server
// declaration creates its partition, which waits in WT_QUORUM.  The
// applications are the child role "fake-app" (tests/common/fake_app.h);
// the hostile one sends raw requests with its "send" command.
#include "acp_test.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kFac = "FAC1";

class ApiHostileTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> facility = {"--stop-on-term", "--facility", kFac, "--node", "hosa:B"};

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"hosa"}, {{{"ZEB_TEST_CRM_CALL_LOG", "1"}}});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    }

    pid_t app(const std::string &script) { return start_fake_app(0, script); }
    bool has_line(pid_t p, const std::string &text) { return node(0).output_of(p).find(text) != std::string::npos; }
    // The IPC identity the application printed on its ready line.
    std::string ipc_of(pid_t p)
    {
        std::smatch m;
        std::string o = node(0).output_of(p);
        return std::regex_search(o, m, std::regex("ready pid=[0-9]+ ipc=([0-9]+)")) ? m[1].str() : "0";
    }
    // Partitions of that name the operator log says were created.
    size_t created(const std::string &name)
    {
        std::regex re("created +[0-9]+/" + kFac + ":" + name + "\\b");
        std::string log = node(0).log_text();
        return (size_t)std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
    }
};

TEST_F(ApiHostileTest, MalformedAndForeignRequestsRefusedCountedAndTheAcpServes)
{
    // The victim: a server of PRT1 (channel 1, sequence 1: word 0x10001).
    pid_t victim = app("open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return created("PRT1") >= 1; }, 30000)) << node(0).log_text();
    const std::string vpid = std::to_string(victim), vipc = ipc_of(victim);
    const std::string as_victim = " 0=" + vpid + " 4=" + vipc + " 8=0x10001";

    // Each line but the close is refused: five name the victim's channel
    // (the link says who sends), five are malformed within the bounds of
    // their request, and the last is shorter than any message (the ACP
    // closes the link at its header, so it comes last).
    const std::string script =
        "send 11 90" + as_victim + " 16=1\n"          // a message on the victim's channel
        "send 19 64" + as_victim + " 16=1\n"          // a reply for it
        "send 16 200" + as_victim + " 16=1\n"         // its accept
        "send 20 48" + as_victim + " 16=1\n"          // its acknowledgement
        "send 23 24" + as_victim + " 16=1 20=1\n"     // its credit
        "send 15 24" + as_victim + " 20=1\n"          // its close: closes the sender's own nothing
        "send 8 100 8=0x10001\n"                      // a start of no start's length
        "send 5 200 8=0x10001 56=77 68=65\n"          // an accept whose bqual is 65 bytes
        "send 4 204 8=0x10001 56=0xffffffff 196=5000\n" // prepare data beyond 2048
        "send 12 20 8=3\n"                            // an identifier request naming a channel
        "send 21 30 8=1\n"                            // an information request of six texts
        "send 11 50 8=0x10001\n"                      // shorter than a message header
        "exit\n";
    pid_t hostile = app(script);
    // A close of 20 bytes: cut off as well, from a link of its own.
    pid_t cut = app("send 3 20 8=1\nexit\n");
    const int refused = 10;
    const std::string last = std::to_string(refused) + " refused so far";
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(0).log_text().find(last) != std::string::npos; }, 30000))
        << node(0).log_text() << node(0).output_of(hostile);
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] { return zeb_e2e_count(node(0).log_text(), "IPCERR:rrdy bad unexpected") >= 2; }, 30000))
        << node(0).log_text() << node(0).output_of(cut);
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);

    // A well-behaved application is served: its declaration of PRT1 joins
    // the victim's partition (which the forged close left alone, else it
    // would be created anew), and its partition creation is answered.
    pid_t good = app("open server FAC1 - ACC1 PRT1 u:4:0 100 199\n"
                     "open server FAC1 create - PRTX u:4:0 5000 5999\n");
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return has_line(good, "closed chan=2 sts=0x"); }, 30000))
        << node(0).output_of(good) << node(0).log_text();
    EXPECT_EQ(created("PRT1"), 1u) << "the victim's channel was closed by another process\n" << node(0).log_text();

    std::string log = node(0).log_text();
    EXPECT_EQ(zeb_e2e_count(log, "application request refused"), (size_t)refused) << log;
    EXPECT_EQ(zeb_e2e_count(log, std::to_string(refused + 1) + " refused so far"), 0u) << log;
    for (const char *why : {"(not declared): event 11", "(not declared): event 19", "(not declared): event 16",
                            "(not declared): event 20", "(not declared): event 23", "(length): event 8",
                            "(xid): event 5", "(length): event 4", "(channel): event 12", "(text): event 21"})
        EXPECT_EQ(zeb_e2e_count(log, why), 1u) << why << "\n" << log;
    // The two bodies below their request's size never reached a handler:
    // the local message layer refused their headers.
    EXPECT_EQ(zeb_e2e_count(log, "IPCERR:rrdy bad unexpected from peer pid " + std::to_string(hostile)), 1u) << log;
    EXPECT_EQ(zeb_e2e_count(log, "IPCERR:rrdy bad unexpected from peer pid " + std::to_string(cut)), 1u) << log;
    EXPECT_EQ(zeb_e2e_count(log, "sbs(14) evtcod(11)"), 1u) << log;
    EXPECT_EQ(zeb_e2e_count(log, "sbs(14) evtcod(3)"), 1u) << log;
    // The refusals name the sender the link knows, never the victim.
    EXPECT_EQ(zeb_e2e_count(log, "pid " + vpid + ", IPC"), 0u) << log;
    EXPECT_TRUE(node(0).running(victim));
}

} // namespace
