// Transactions end to end: the test client on a front end, a router, and the
// test server on a back end that journals on a real file, each a node in its
// own namespace (crm_e2e_fixture.h).  What a client and a server see of a
// commit, of a rejection by either side, of a front-end time-out, of
// messages no server's key range takes, and of a transaction over two key
// ranges on two back ends; and that the router forgets what it committed.
#include "crm_e2e_fixture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

class CrmE2eTest : public zeb_crm_e2e_test_t {};

std::string hx(zeb_status_t s)
{
    return zeb_e2e_hex(s);
}

// The first committed transaction: the server's first message carries the
// start flag (type msg1), the client gets the reply, both get the accepted
// message; the router's transaction block goes once the commit is done, and
// so do the front end's and the back end's.
TEST_F(CrmE2eTest, FirstTransactionCommitsAndEveryRoleForgetsIt)
{
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    int st = -1;
    std::string co = run_client({"--count", "1", "--key", "150"}, &st);
    EXPECT_EQ(st, 0) << all();

    auto replies = msgs_of(co, "reply");
    ASSERT_EQ(replies.size(), 1u) << all();
    EXPECT_EQ(replies[0]["len"], "100") << all();
    auto acc = msgs_of(co, "accepted");
    ASSERT_EQ(acc.size(), 1u) << all();
    EXPECT_EQ(acc[0]["dsts"], hx(ZEB_STS_OK)) << all();

    auto first = srv_msgs(BE, "msg1");
    ASSERT_EQ(first.size(), 1u) << "the server's first message lacks the start flag\n" << all();
    EXPECT_EQ(first[0]["len"], "100") << all();
    EXPECT_TRUE(srv_msgs(BE, "msg").empty()) << all();
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_msgs(BE, "accepted").size() == 1; }, 30000)) << all();
    EXPECT_TRUE(srv_msgs(BE, "rejected").empty()) << all();

    // Forgotten everywhere: the router after the commit's link test, the
    // front end and the back end once the outcome is told.
    EXPECT_TRUE(blocks_become(TR, "tr", "0", 60000)) << "the router never forgot\n" << all();
    EXPECT_TRUE(blocks_become(FE, "fe", "0", 30000)) << all();
    EXPECT_TRUE(blocks_become(BE, "be", "0", 60000)) << all();
    for (size_t i : {FE, TR, BE}) {
        EXPECT_TRUE(node(i).running(acps[i])) << names[i] << "\n" << all();
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << all();
    }
}

// Outcomes other than a plain commit, on one facility whose back end runs
// three servers: PRT1 (keys 100-199) replies and leaves the outcome to the
// client, PRT2 (200-299) rejects every transaction after its reply, PRT3
// (300-399) thinks 3 s before its reply.  Keys 500 and up belong to no key
// range.  PRT2's server rejects in place of a reply.  Each row is one client run; what the client and the servers saw
// of it is checked against the row.
TEST_F(CrmE2eTest, RejectsTimeOutsAndMessagesWithoutADestination)
{
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    pid_t plain = servers[BE];
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT2", 200, 299, {"--reply-size", "-1", "--outcome", "reject"}));
    pid_t rejecting = servers[BE];
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT3", 300, 399, {"--think", "3000"}));
    pid_t slow = servers[BE];
    servers.erase(BE);
    auto of = [&](pid_t p, const std::string &type) {
        size_t n = 0;
        for (auto &m : zeb_e2e_app_lines(node(BE).output_of(p), "ZTS", "msg"))
            n += m["type"] == type;
        return n;
    };
    auto everything = [&](const std::string &co) {
        return "--- client:\n" + co + "--- PRT1 server:\n" + node(BE).output_of(plain) + "--- PRT2 server:\n" +
               node(BE).output_of(rejecting) + "--- PRT3 server:\n" + node(BE).output_of(slow) + all();
    };

    struct row_t {
        const char *what;
        std::vector<std::string> args;
        size_t returned;      // rettosend messages the client gets
        size_t replies;       // reply messages the client gets
        const char *outcome;  // "accepted", "rejected" or "" (none)
        zeb_status_t why;     // the outcome's status
        pid_t server;         // the server the transaction reaches (-1 none)
        const char *srv_outcome; // what that server is told ("" nothing asked)
        zeb_status_t srv_why;
    };
    const row_t rows[] = {
        // The library takes the rejected message of a transaction its
        // application rejected itself: the client sees no outcome.
        {"client rejects", {"--key", "150", "--outcome", "reject", "--timeout", "2000"}, 0, 1, "", 0, plain,
         "rejected", ZEB_STS_REQABOTX},
        {"server rejects", {"--key", "250"}, 0, 0, "rejected", ZEB_STS_SRVABOTX, rejecting, "", 0},
        {"front-end time-out",
         {"--key", "350", "--explicit-start", "--tx-timeout", "1500"}, 0, 0, "rejected", ZEB_STS_TXTIMOUT, slow,
         "rejected", ZEB_STS_TXTIMOUT},
        {"return to sender, expendable", {"--msg", "500:10"}, 1, 0, "accepted", ZEB_STS_OK, -1, "", 0},
        {"return to sender", {"--msg", "500:8"}, 1, 0, "rejected", ZEB_STS_NODSTFND, -1, "", 0},
        {"expendable", {"--msg", "500:2:nowait", "--msg", "150"}, 0, 1, "accepted", ZEB_STS_OK, plain,
         "accepted", ZEB_STS_OK},
        // Over 30 KB from the client: its credit runs out and is granted
        // again on the way (the request rides with a message's send).
        {"more than a grant", {"--key", "150", "--msgs-per-tx", "30", "--size", "1000"}, 0, 30, "accepted",
         ZEB_STS_OK, plain, "accepted", ZEB_STS_OK},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        size_t msg1_before = row.server > 0 ? of(row.server, "msg1") : 0;
        size_t acc_before[3] = {of(plain, "accepted"), of(rejecting, "accepted"), of(slow, "accepted")};
        size_t rej_before = row.server > 0 ? of(row.server, "rejected") : 0;
        int st = -1;
        std::string co = run_client(row.args, &st);
        // The client's own time from its channel's open to its end: the
        // start of a process (slow under the sanitizers on a loaded
        // machine) does not count.
        long long ms = -1;
        for (auto &m : zeb_e2e_app_lines(co, "ZTC", "summary"))
            ms = std::atoll(m["ms"].c_str());
        EXPECT_EQ(msgs_of(co, "rettosend").size(), row.returned) << everything(co);
        EXPECT_EQ(msgs_of(co, "reply").size(), row.replies) << everything(co);
        if (*row.outcome != '\0') {
            auto out = msgs_of(co, row.outcome);
            ASSERT_EQ(out.size(), 1u) << everything(co);
            EXPECT_EQ(out[0]["dsts"], hx(row.why)) << everything(co);
        }
        EXPECT_EQ(msgs_of(co, std::string(row.outcome) == "accepted" ? "rejected" : "accepted").size(), 0u)
            << everything(co);
        if (row.server > 0) {
            EXPECT_EQ(of(row.server, "msg1"), msg1_before + 1) << everything(co);
            if (*row.srv_outcome == 'r') {
                EXPECT_TRUE(zeb_e2e_wait_until([&] { return of(row.server, "rejected") == rej_before + 1; }, 30000))
                    << everything(co);
                auto r = zeb_e2e_app_lines(node(BE).output_of(row.server), "ZTS", "msg");
                std::string dsts;
                for (auto &m : r)
                    if (m["type"] == "rejected")
                        dsts = m["dsts"];
                EXPECT_EQ(dsts, hx(row.srv_why)) << everything(co);
            } else if (*row.srv_outcome == 'a') {
                EXPECT_TRUE(zeb_e2e_wait_until([&] { return of(row.server, "accepted") == acc_before[0] + 1; },
                                               30000))
                    << everything(co);
            }
        }
        if (row.why == ZEB_STS_TXTIMOUT) {
            // Fired by the front end's timer, not by the server's late reply
            // (3 s).  1500 ms is a timer of 2 s, and timers count whole
            // seconds of the clock: it fires 1 to 2 s after it was set.
            EXPECT_GE(ms, 1000) << everything(co);
            EXPECT_LT(ms, 2900) << everything(co);
        }
        // Only the transactions a client accepted commit anywhere.
        if (std::string(row.outcome) != "accepted" || row.server != plain) {
            EXPECT_EQ(of(plain, "accepted"), acc_before[0]) << everything(co);
        }
        EXPECT_EQ(of(rejecting, "accepted"), acc_before[1]) << everything(co);
        EXPECT_EQ(of(slow, "accepted"), acc_before[2]) << everything(co);
    }
    // Every block goes once its transaction is over; the late reply of the
    // slow server and the expendable message leave no anomaly behind them
    // that would point to a fault.
    EXPECT_TRUE(blocks_become(TR, "tr", "0", 60000)) << all();
    EXPECT_TRUE(blocks_become(FE, "fe", "0", 30000)) << all();
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(node(i).running(acps[i])) << names[i] << "\n" << all();
}

// One transaction over two key ranges on two back ends: the router commits
// only once both have voted.  The second back end's ACP is held (SIGSTOP)
// while the client accepts: the first back end votes at once, yet neither
// the client nor the first server hears of a commit until the second ACP
// runs again and votes; then both servers and the client get it.
TEST_F(CrmE2eTest, CommitOverTwoBackEndsWaitsForTheSecondVote)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT2", 200, 299));
    std::string hold = node(FE).root + "/out/accept-now";
    pid_t c = start_client({"--msg", "150", "--msg", "250", "--outcome-hold", hold});
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return msgs_of(node(FE).output_of(c), "reply").size() == 2; }, 60000))
        << all();
    EXPECT_EQ(srv_msgs(BE, "msg1").size(), 1u) << all();
    EXPECT_EQ(srv_msgs(BE2, "msg1").size() + srv_msgs(BE2, "msg").size(), 1u) << all();

    ASSERT_EQ(::kill(acps[BE2], SIGSTOP), 0);
    std::ofstream(hold) << "go\n";
    // The accept call returned (the two sends and the accept).
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return zeb_e2e_app_lines(node(FE).output_of(c), "ZTC", "call").size() >= 3; }, 10000))
        << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string early = all();
    bool committed_early = !msgs_of(node(FE).output_of(c), "accepted").empty() || !srv_msgs(BE, "accepted").empty();
    ASSERT_EQ(::kill(acps[BE2], SIGCONT), 0);
    EXPECT_FALSE(committed_early) << "committed before the second back end voted\n" << early;

    int st = -1;
    ASSERT_TRUE(node(FE).wait_exit(c, 60000, &st)) << all();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all();
    auto acc = msgs_of(node(FE).output_of(c), "accepted");
    ASSERT_EQ(acc.size(), 1u) << all();
    EXPECT_EQ(acc[0]["dsts"], hx(ZEB_STS_OK)) << all();
    for (size_t i : {BE, BE2}) {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_msgs(i, "accepted").size() == 1; }, 30000))
            << names[i] << "\n" << all();
        EXPECT_TRUE(srv_msgs(i, "rejected").empty()) << all();
    }
    EXPECT_TRUE(blocks_become(TR, "tr", "0", 60000)) << all();
}

} // namespace
