// The operator log against lines caused from outside, on real ACPs: a local
// process that floods its ACP with refused requests for several seconds
// grows the log by a bounded amount (the throttle's few lines a minute),
// and a client that leaves a thousand transactions behind costs its front
// end one log line, not lines per transaction.
#include "acp_test.h"
#include "crm_e2e_fixture.h"

#include "knl/knl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

class LogFloodTest : public zeb_e2e_acp_test_t {
protected:
    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"lgfl"}, {{{"ZEB_LOG_BUFFER_FLUSH_INTERVAL", "1"}}});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", "FAC1", "--node", "lgfl:B"}));
    }
    bool printed(pid_t p, const std::string &text) { return node(0).output_of(p).find(text) != std::string::npos; }
};

// One process sends identifier requests naming a channel it does not own
// (each refused and counted) for several seconds, in batches appended to
// its script; then an open, whose answer comes after every earlier
// request of its link was handled.  The throttle is what is measured: the
// ACP's own lines stay out of the figure.
TEST_F(LogFloodTest, ARefusedRequestFloodGrowsTheLogByABoundedAmount)
{
    const std::string script = node(0).root + "/out/flood.script";
    std::ofstream(script) << "";
    pid_t app = node(0).start_child("app", "fake-app", {std::to_string(acps[0]), script});
    ASSERT_GT(app, 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return printed(app, "ready pid="); }, 20000)) << node(0).output_of(app);
    // What the ACP wrote until now (start-up) stays out of the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t before = node(0).log_text().size();

    // About 2,000 a second for 8 s: faster than the ACP refuses them on a
    // loaded machine would only queue them on the link.
    const int per_batch = 100;
    std::string batch;
    for (int i = 0; i < per_batch; i++)
        batch += "send 12 20 8=3\n";
    uint64_t sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
        std::ofstream(script, std::ios::app) << batch;
        sent += per_batch;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A partition creation on this lone back end is answered by a close.
    std::ofstream(script, std::ios::app) << "open server FAC1 create - PRTX u:4:0 5000 5999\nwait\nexit\n";
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return printed(app, "closed chan=1 sts=0x"); }, 120000))
        << node(0).output_of(app) << out(0);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(node(0).wait_exit(app, 20000)) << node(0).output_of(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // a flush interval and more
    std::string log = node(0).log_text();
    const size_t grown = log.size() - before;

    // The rate is over the flood's seconds; a longer flood adds one line a
    // minute, so a whole minute costs hardly more than these seconds.
    std::printf("log flood: %zu bytes in %.1f s from %llu refused requests (%.0f bytes/min; a line per "
                "refusal would have been about %.0f bytes)\n",
                grown, secs, (unsigned long long)sent, grown * 60.0 / secs,
                (double)grown / KNL_LOG_THROTTLE_FIRST * (double)sent);
    // Every request was refused and counted, the log has the first lines of
    // the minute.
    EXPECT_EQ(zeb_e2e_count(log, "application request refused"), (size_t)KNL_LOG_THROTTLE_FIRST) << log.substr(0, 8000);
    EXPECT_EQ(zeb_e2e_count(log, std::to_string(KNL_LOG_THROTTLE_FIRST) + " refused so far"), 1u);
    EXPECT_LT(grown, (size_t)(KNL_LOG_THROTTLE_FIRST + 8) * 512u) << log.substr(before, 8000);
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

class RundownLogTest : public zeb_crm_e2e_test_t {};

// A client opens 1,000 channels, starts a transaction on each (a message
// the server receives but never answers) and ends without closing them:
// the front end aborts all of them and says so in one line.
TEST_F(RundownLogTest, AClientLeavingAThousandTransactionsCostsOneLogLine)
{
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--reply-size", "-1"}));
    const size_t before = node(FE).log_text().size();
    const int n = 1000;
    int st = -1;
    std::string co = run_client({"--channels", std::to_string(n), "--count", std::to_string(n), "--msg", "150:0:nowait",
                                 "--outcome", "none", "--no-close"},
                                &st, 180000);
    EXPECT_EQ(st, 0) << co;
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(FE).log_text().find("Client exited (process ended") != std::string::npos; }, 60000))
        << all();
    EXPECT_TRUE(blocks_become(FE, "fe", "0", 60000)) << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000)); // the log's flush interval
    std::string log = node(FE).log_text();
    std::printf("rundown: %zu log bytes on the front end for a client that left %d transactions\n",
                log.size() - before, n);
    EXPECT_EQ(zeb_e2e_count(log, "Client exited (process ended"), 1u) << log;
    EXPECT_EQ(zeb_e2e_count(log, std::to_string(n) + " incomplete transactions aborted, 0 awaiting"), 1u) << log;
    EXPECT_EQ(zeb_e2e_count(log, "Client exited, incomplete transaction aborted"), 0u);
    EXPECT_EQ(zeb_e2e_count(log, "Transaction ID"), 0u);
    EXPECT_LT(log.size() - before, 4096u) << log.substr(before);
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(node(i).running(acps[i])) << names[i] << "\n" << all();
}

} // namespace
