// A hostile peer (child role "hostile", e2e_hostile.cpp) in a namespace of
// its own attacks the listener of a real ACP (node zeba) while an honest
// ACP of the same facility (node zebb) is linked with it and has had its
// probes answered.  After each attack both ACPs still run, the honest link
// was never lost on either side, each ACP gets fresh answers to queries
// sent after the attack, and the attacked ACP's listener still takes
// connections.  In the second fixture the hostile node is a node of the
// facility (a front end of the router zeba), so that it gets past the
// handshake and attacks with link messages.
// The harness's teardown fails a test on any fatal line in the logs or
// any sanitizer report.
#include "acp_test.h"

#include "ncf/qrm.h"
#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::string hex(zeb_status_t s)
{
    return zeb_e2e_hex(s);
}

class NcfHostileTest : public zeb_e2e_acp_test_t {
protected:
    // Rounds of fresh probes asked of each ACP so far.
    int rounds_a = 0, rounds_b = 0;
    std::vector<std::string> acp_args = {"--probe", "--reprobe", "--facility", "FAC1", "--node", "zeba:T",
                                         "--node", "zebb:B"};

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Idle connections are dropped after two seconds; an accepted
        // handshake that stalls after five.  zebx, the hostile node, runs
        // no ACP and needs no port daemon.
        make_nodes({"zeba", "zebb", "zebx"}, {{{"ZEB_NET_CONNECT_DATA_TIMOUT", "2"}, {"ZEB_TIMEOUT_ACCEPT", "5"}}},
                   2);
        if (HasFatalFailure())
            return;
        // The called side first (see test_ncf_acp.cpp).
        ASSERT_NO_FATAL_FAILURE(start_acp(1, acp_args));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, acp_args));
        expect_linked();
    }

    // Both sides linked, and each answered the other's probes.
    void expect_linked(size_t gains_at_a = 1)
    {
        expect_lines(0, "event=ncf_ev_link_gain zebb -", gains_at_a);
        expect_line(1, "event=ncf_ev_link_gain zeba -");
        expect_lines(0, "answer=4 zebb " + hex(ZEB_STS_OK), gains_at_a);
        expect_line(1, "answer=4 zeba " + hex(ZEB_STS_OK));
        expect_line(1, "answer=1 zeba " + hex(ZEB_STS_FACNOTDEC));
    }

    // Runs the hostile peer on node zebx against zeba's listener.
    std::string attack(const std::vector<std::string> &args, int timeout_ms = 40000)
    {
        std::vector<std::string> a = {args.at(0), node(0).address, std::to_string(node(0).port)};
        a.insert(a.end(), args.begin() + 1, args.end());
        std::string out;
        int rc = node(2).run_child("hostile", a, timeout_ms, &out);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE("0", zeb_e2e_result_of(out, "port")) << out;
        return out;
    }

    // Both ACPs query each other after the attack (a SIGUSR2 asks the
    // driver for one round of probes) and get the answers: the honest link
    // still carries traffic both ways, not only "was never lost".
    void expect_fresh_answers()
    {
        ASSERT_EQ(0, ::kill(acps[0], SIGUSR2));
        ASSERT_EQ(0, ::kill(acps[1], SIGUSR2));
        rounds_a++;
        rounds_b++;
        std::string ra = std::to_string(rounds_a), rb = std::to_string(rounds_b);
        expect_line(0, "fresh=" + ra + " 4 zebb " + hex(ZEB_STS_OK));
        expect_line(0, "fresh=" + ra + " 1 zebb " + hex(ZEB_STS_FACNOTDEC));
        expect_line(1, "fresh=" + rb + " 4 zeba " + hex(ZEB_STS_OK));
        expect_line(1, "fresh=" + rb + " 1 zeba " + hex(ZEB_STS_FACNOTDEC));
    }

    // The honest link survived the attack, carries fresh queries and
    // answers, and the attacked ACP still runs and still publishes its
    // listener (a fresh port request is answered).  A restart of the honest
    // ACP is not used as proof: a lost link is retried by the router's own
    // timers, not at once.
    void expect_unharmed()
    {
        ASSERT_TRUE(node(0).running(acps[0])) << out(0) << node(0).log_text();
        ASSERT_TRUE(node(1).running(acps[1])) << out(1) << node(1).log_text();
        expect_fresh_answers();
        EXPECT_EQ(0u, count(0, "event=ncf_ev_link_loss zebb")) << out(0);
        EXPECT_EQ(0u, count(1, "event=ncf_ev_link_loss")) << out(1);
        std::string flood = attack({"flood", "1"});
        EXPECT_EQ("1", zeb_e2e_result_of(flood, "flooded")) << flood;
        EXPECT_EQ("0", zeb_e2e_result_of(flood, "refused")) << flood;
        EXPECT_TRUE(node(0).running(acps[0]));
    }
};

// Far more silent connections than one listener lets wait for connect
// data: those over the cap are closed at once, the rest after the
// connect-data time-out; none is kept.
TEST_F(NcfHostileTest, IdleConnectionsAreDropped)
{
    std::string out = attack({"idle", "300"});
    EXPECT_EQ("300", zeb_e2e_result_of(out, "opened")) << out;
    EXPECT_EQ("300", zeb_e2e_result_of(out, "dropped")) << out;
    // A second wave finds the handles of the first given back.
    out = attack({"idle", "300"});
    EXPECT_EQ("300", zeb_e2e_result_of(out, "dropped")) << out;
    expect_unharmed();
}

// Each malformed handshake ends with its connection closed by the ACP.
TEST_F(NcfHostileTest, MalformedHandshakesAreRefused)
{
    std::string out = attack({"garbage", "0", "zeba", "zebb"});
    for (const char *c : {"random", "truncated", "huge-length", "over-limit", "zero-bufsiz", "short-cimsg",
                          "spoofed-id"})
        EXPECT_NE(std::string::npos, out.find(std::string("E2E-RESULT case=") + c + " closed")) << c << "\n" << out;
    // From an address that is no node of the facility, good connect data
    // gets no confirm: the claimed identity is never even read.
    EXPECT_EQ("confirm", zeb_e2e_result_of(out, "spoof-step")) << out;
    expect_unharmed();
}

// Thousands of connects and closes or resets as fast as they go.
TEST_F(NcfHostileTest, ConnectFloodLeavesTheHonestLinkUp)
{
    std::string out = attack({"flood", "3000"});
    EXPECT_EQ("3000", zeb_e2e_result_of(out, "flooded")) << out;
    expect_unharmed();
}

// The hostile node zebx is a front end of the facility: the router zeba
// takes its connect, and it completes the handshake with its own identity
// from its own address.  What it then sends is hostile.
class NcfHostileLinkTest : public NcfHostileTest {
protected:
    NcfHostileLinkTest() { acp_args.insert(acp_args.end(), {"--node", "zebx:F"}); }
};

// Every malformed link message breaks the hostile link alone; queries to
// dispatch codes nobody declared are refused with a status answer; a flood
// of useless queries is absorbed and the link still answers.  The attacked
// ACP logs the faults and keeps running; the honest link is never lost.
TEST_F(NcfHostileLinkTest, MalformedLinkMessagesBreakOnlyTheHostileLink)
{
    std::string out = attack({"link", "all", "zeba"}, 240000);
    EXPECT_EQ(std::string::npos, out.find("E2E-RESULT link-failed=")) << out;
    for (const char *c : {"bad-header-len", "length-beyond-message", "bad-packet-count", "bad-packet-size",
                          "bad-sequence", "record-over-max", "inflates-past-max", "compressed-garbage",
                          "garbage-packet", "short-qrm-header", "bad-qrm-header-len", "bad-qrm-body-len",
                          "bad-status-answer"})
        EXPECT_NE(std::string::npos, out.find(std::string("E2E-RESULT case=") + c + " closed")) << c << "\n" << out;
    const std::string norde = hex(ZEB_STS_FATAL(QRM_STS_NORDE));
    EXPECT_NE(std::string::npos, out.find("E2E-RESULT case=unknown-dispatch open " + norde)) << out;
    EXPECT_NE(std::string::npos, out.find("E2E-RESULT case=dispatch-beyond-table open " + norde)) << out;
    EXPECT_NE(std::string::npos, out.find("E2E-RESULT case=useless-flood open " + hex(ZEB_STS_OK))) << out;
    // The hostile link came and went once per case; the honest one stayed.
    EXPECT_GE(count(0, "event=ncf_ev_link_gain zebx"), 16u) << node(0).output_of(acps[0]);
    expect_unharmed();
}

// A front end that links again and again, each time with a bad message,
// costs the attacked ACP a bounded number of operator-log lines: the first
// few faults are logged, the rest only counted.
TEST_F(NcfHostileLinkTest, RepeatedBadMessagesAreLoggedThrottled)
{
    std::string out = attack({"link", "bad-header-len*40", "zeba"}, 240000);
    EXPECT_EQ(40u, zeb_e2e_count(out, "E2E-RESULT case=bad-header-len closed")) << out;
    std::string log = node(0).log_text();
    size_t logged = zeb_e2e_count(log, "BADNETMSG");
    EXPECT_GE(logged, 1u) << log;
    EXPECT_LE(logged, 16u) << log;
    expect_unharmed();
}

} // namespace
