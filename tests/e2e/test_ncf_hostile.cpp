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
#include "harness.h"

#include "ncf/qrm.h"
#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::string hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

class NcfHostileTest : public ::testing::Test {
protected:
    zeb_e2e_cluster_t cluster;
    pid_t acp_a = -1, acp_b = -1;
    // Rounds of fresh probes asked of each ACP so far.
    int rounds_a = 0, rounds_b = 0;
    std::vector<std::string> acp_args = {"--probe", "--reprobe", "--facility", "FAC1", "--node", "zeba:T",
                                         "--node", "zebb:B"};

    void SetUp() override
    {
        std::string no_netns = zeb_e2e_netns_unavailable();
        if (!no_netns.empty())
            GTEST_SKIP() << no_netns;
        std::string why;
        ASSERT_TRUE(cluster.setup({"zeba", "zebb", "zebx"}, true, &why)) << why;
        // Idle connections are dropped after two seconds; an accepted
        // handshake that stalls after five.
        node(0).env.push_back({"ZEB_NET_CONNECT_DATA_TIMOUT", "2"});
        node(0).env.push_back({"ZEB_TIMEOUT_ACCEPT", "5"});
        for (size_t i = 0; i < 2; i++) {
            ASSERT_GT(node(i).start_zebd(), 0) << node(i).log_text();
        }
        // The called side first (see test_ncf_acp.cpp).
        acp_b = start_acp(1);
        acp_a = start_acp(0);
        expect_linked(acp_a, acp_b);
    }

    zeb_e2e_node_t &node(size_t i) { return cluster.node(i); }

    pid_t start_acp(size_t i)
    {
        pid_t p = node(i).start_child("acp", "acp", acp_args);
        EXPECT_GT(p, 0);
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] { return node(i).output_of(p).find("E2E-RESULT ready=1") != std::string::npos || !node(i).running(p); },
            30000))
            << node(i).output_of(p);
        EXPECT_TRUE(node(i).running(p)) << node(i).output_of(p) << node(i).log_text();
        return p;
    }

    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    // Waits until the ACP of node i has reported line at least n times.
    void expect_line(size_t i, pid_t p, const std::string &line, size_t n = 1)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(node(i).output_of(p), line) >= n; }, 30000))
            << "node " << node(i).name << " never reported " << line << " (" << n << ")\n"
            << node(i).output_of(p) << node(i).log_text();
    }

    // Both sides linked, and each answered the other's probes.
    void expect_linked(pid_t a, pid_t b, size_t gains_at_a = 1)
    {
        expect_line(0, a, "E2E-RESULT event=ncf_ev_link_gain zebb -", gains_at_a);
        expect_line(1, b, "E2E-RESULT event=ncf_ev_link_gain zeba -");
        expect_line(0, a, "E2E-RESULT answer=4 zebb " + hex(ZEB_STS_OK), gains_at_a);
        expect_line(1, b, "E2E-RESULT answer=4 zeba " + hex(ZEB_STS_OK));
        expect_line(1, b, "E2E-RESULT answer=1 zeba " + hex(ZEB_STS_FACNOTDEC));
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
        ASSERT_EQ(0, ::kill(acp_a, SIGUSR2));
        ASSERT_EQ(0, ::kill(acp_b, SIGUSR2));
        rounds_a++;
        rounds_b++;
        std::string ra = std::to_string(rounds_a), rb = std::to_string(rounds_b);
        expect_line(0, acp_a, "E2E-RESULT fresh=" + ra + " 4 zebb " + hex(ZEB_STS_OK));
        expect_line(0, acp_a, "E2E-RESULT fresh=" + ra + " 1 zebb " + hex(ZEB_STS_FACNOTDEC));
        expect_line(1, acp_b, "E2E-RESULT fresh=" + rb + " 4 zeba " + hex(ZEB_STS_OK));
        expect_line(1, acp_b, "E2E-RESULT fresh=" + rb + " 1 zeba " + hex(ZEB_STS_FACNOTDEC));
    }

    // The honest link survived the attack, carries fresh queries and
    // answers, and the attacked ACP still runs and still publishes its
    // listener (a fresh port request is answered).  A restart of the honest
    // ACP is not used as proof: a lost link is retried by the router's own
    // timers, not at once.
    void expect_unharmed()
    {
        ASSERT_TRUE(node(0).running(acp_a)) << node(0).output_of(acp_a) << node(0).log_text();
        ASSERT_TRUE(node(1).running(acp_b)) << node(1).output_of(acp_b) << node(1).log_text();
        expect_fresh_answers();
        EXPECT_EQ(0u, count(node(0).output_of(acp_a), "event=ncf_ev_link_loss zebb")) << node(0).output_of(acp_a);
        EXPECT_EQ(0u, count(node(1).output_of(acp_b), "event=ncf_ev_link_loss")) << node(1).output_of(acp_b);
        std::string out = attack({"flood", "1"});
        EXPECT_EQ("1", zeb_e2e_result_of(out, "flooded")) << out;
        EXPECT_EQ("0", zeb_e2e_result_of(out, "refused")) << out;
        EXPECT_TRUE(node(0).running(acp_a));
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
    EXPECT_GE(count(node(0).output_of(acp_a), "event=ncf_ev_link_gain zebx"), 16u) << node(0).output_of(acp_a);
    expect_unharmed();
}

// A front end that links again and again, each time with a bad message,
// costs the attacked ACP a bounded number of operator-log lines: the first
// few faults are logged, the rest only counted.
TEST_F(NcfHostileLinkTest, RepeatedBadMessagesAreLoggedThrottled)
{
    std::string out = attack({"link", "bad-header-len*40", "zeba"}, 240000);
    EXPECT_EQ(40u, count(out, "E2E-RESULT case=bad-header-len closed")) << out;
    std::string log = node(0).log_text();
    size_t logged = count(log, "BADNETMSG");
    EXPECT_GE(logged, 1u) << log;
    EXPECT_LE(logged, 16u) << log;
    expect_unharmed();
}

} // namespace
