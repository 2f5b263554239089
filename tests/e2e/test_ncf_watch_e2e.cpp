// The link watch between two real ACPs, each in its own namespace, with the
// inactivity period set to 3 seconds (checks every second, a query
// time-out of one second) the way SET NODE /INACTIVITY_TIMER sets it.  An
// idle link gets its check queries answered and stays; a peer frozen with
// SIGSTOP answers nothing and is isolated; once it runs again its link is
// made again, or, with SET NODE /AUTOISOLATE on the watching side, refused
// as isolated.  The router (zeba) is the side that connects; the driver's
// --relink stands in for the facility negotiation's retry.
#include "acp_test.h"

#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(zeb_status_t s)
{
    return zeb_e2e_hex(s);
}

// The good answers of the last "lw=<node> <sent> <answered>" report.
unsigned lw_answered(const std::string &out, const std::string &node)
{
    std::string key = "E2E-RESULT lw=" + node + " ";
    size_t at = out.rfind(key);
    if (at == std::string::npos)
        return 0;
    size_t sp = out.find(' ', at + key.size());
    return sp == std::string::npos ? 0 : (unsigned)std::strtoul(out.c_str() + sp + 1, nullptr, 10);
}

class NcfWatchTest : public zeb_e2e_acp_test_t {
protected:
    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A connect to a peer that does not answer gives up soon.
        const zeb_e2e_env_t quick_connect = {{"ZEB_TIMEOUT_CONNECT", "5"}, {"ZEB_TIMEOUT_CONNECT_RELAX", "1"}};
        make_nodes({"zeba", "zebb"}, {quick_connect, quick_connect});
    }

    // Back end first, then the router that connects to it.
    void start(const std::vector<std::string> &extra_b)
    {
        const std::vector<std::string> base = {"--lw-period", "3",      "--relink", "--facility", "FAC1",
                                               "--node",      "zeba:T", "--node",   "zebb:B"};
        ASSERT_NO_FATAL_FAILURE(start_acp(1, base, extra_b));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, base));
        expect_line(0, "event=ncf_ev_link_gain zebb -");
        expect_line(1, "event=ncf_ev_link_gain zeba -");
    }

    // Waits until the link watch of either side has had n more good
    // answers than given: only the side whose check fires first asks, as
    // its query is traffic both ways for the other.
    void expect_checks_answered(unsigned n, unsigned base_a = 0, unsigned base_b = 0)
    {
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] { return lw_answered(out(0), "zebb") >= base_a + n || lw_answered(out(1), "zeba") >= base_b + n; },
            30000))
            << out(0) << out(1);
    }

    // B isolates the frozen A: the query to it times out, the operator log
    // tells why, the link is lost.  Returns the milliseconds it took.
    int64_t freeze_a_until_isolated()
    {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, ::kill(acps[0], SIGSTOP));
        expect_line(1, "event=ncf_ev_link_loss zeba -", 20000);
        auto t1 = std::chrono::steady_clock::now();
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(1).log_text().find("NODISOLAT, isolating zeba") != std::string::npos; },
                                       5000))
            << node(1).log_text();
        return std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
    }
};

// Nothing but the link watch travels on the link: its check queries are
// answered, and the link stays up through several rounds.
TEST_F(NcfWatchTest, IdleLinkIsCheckedAndStays)
{
    start({});
    expect_checks_answered(4);
    EXPECT_EQ(0u, count(0, "event=ncf_ev_link_loss")) << out(0);
    EXPECT_EQ(0u, count(1, "event=ncf_ev_link_loss")) << out(1);
    // Every check was answered as the sign of life it asks for: no answer
    // was taken for an unexpected status, none for a time-out.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(std::string::npos, node(i).log_text().find("NODISOLAT")) << node(i).log_text();
        EXPECT_EQ(std::string::npos, node(i).log_text().find("Query status")) << node(i).log_text();
    }
}

// A frozen peer is isolated after the query time-out; once it runs again
// it sees the loss, connects again and the link watch resumes.
TEST_F(NcfWatchTest, FrozenPeerIsIsolatedAndRelinksWhenItRunsAgain)
{
    start({});
    expect_checks_answered(1);
    int64_t ms = freeze_a_until_isolated();
    // Not before a check found no traffic and its query's second ran out.
    EXPECT_GE(ms, 1000) << "isolated before the query time-out";
    EXPECT_TRUE(node(1).running(acps[1]));

    unsigned a0 = lw_answered(out(0), "zebb"), b0 = lw_answered(out(1), "zeba");
    ASSERT_EQ(0, ::kill(acps[0], SIGCONT));
    expect_line(0, "event=ncf_ev_link_loss zebb -");
    // The pair's reconnection (or the driver's --relink, whichever comes
    // first) makes the link again.
    expect_lines(0, "event=ncf_ev_link_gain zebb -", 2);
    expect_lines(1, "event=ncf_ev_link_gain zeba -", 2);
    expect_checks_answered(2, a0, b0);
}

// With SET NODE /AUTOISOLATE on the watching side the isolated node stays
// refused: its connects get "node isolated", it holds its link back, and
// it keeps running with its network up.
TEST_F(NcfWatchTest, AutoIsolatedPeerIsRefusedWhenItRunsAgain)
{
    start({"--autoisolate"});
    expect_checks_answered(1);
    (void)freeze_a_until_isolated();
    ASSERT_EQ(0, ::kill(acps[0], SIGCONT));
    expect_line(0, "event=ncf_ev_link_loss zebb -");
    // The first connect is refused by B; those after it are held back by A
    // itself for the hold time, with the same status.
    expect_lines(0, "relink=zebb " + hex(ZEB_STS_NODISOLATED), 2);
    EXPECT_EQ(1u, count(0, "event=ncf_ev_link_gain zebb")) << out(0);
    EXPECT_EQ(1u, count(1, "event=ncf_ev_link_gain zeba")) << out(1);
    EXPECT_TRUE(node(0).running(acps[0]));
    EXPECT_TRUE(node(1).running(acps[1]));
    // The refused node does not shut its network down for it.
    EXPECT_EQ(std::string::npos, node(0).log_text().find("Network has been shut down")) << node(0).log_text();
}

} // namespace
