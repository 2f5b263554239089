// The application library end to end: the test applications
// (tools/zeb_test_client.c, tools/zeb_test_server.c, linked against the
// shared library only) against a real ACP on a node of their own.
//
// The node is one back end of facility FAC1 with no router, so what the
// ACP can answer today is what these tests ask: a create-partition open is
// answered with a closed message (PRTCREATE), a plain server declaration
// waits for a router and gets no opened message, which leaves the
// application's receivers waiting: for their time-outs, and for the loss
// of the ACP.  Transactions need the engine and are not run here.
#include "acp_test.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kFac = "FAC1";

std::string app_binary(const char *name) { return std::string(ZEB_TEST_BINARY_DIR) + "/" + name; }

class ApiE2eTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> facility = {"--stop-on-term", "--facility", kFac, "--node", "apia:B"};

    // One back end with its journal; its ACP when acp is true.
    void make_node(bool acp)
    {
        make_nodes({"apia"});
        if (HasFatalFailure() || !acp)
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    }

    pid_t client(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {app_binary("zeb_test_client")};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = node(0).start("client", argv);
        EXPECT_GT(p, 0);
        return p;
    }
    pid_t server(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {app_binary("zeb_test_server")};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = node(0).start("server", argv);
        EXPECT_GT(p, 0);
        return p;
    }

    std::string text(pid_t p) { return node(0).output_of(p); }
    std::string everything(pid_t p)
    {
        return "--- application:\n" + text(p) + "--- ACP:\n" + (acps.empty() ? "" : out(0)) + node(0).log_text();
    }
    // Waits until the application printed n lines "<prog> <what> ...".
    bool wait_lines(pid_t p, const std::string &prog, const std::string &what, size_t n, int ms = 30000)
    {
        return zeb_e2e_wait_until([&] { return zeb_e2e_app_lines(text(p), prog, what).size() >= n; }, ms);
    }
    // The exit code of an application (-1 when it did not end in time or a
    // signal ended it).
    int exit_code(pid_t p, int ms = 30000)
    {
        int st = 0;
        if (!node(0).wait_exit(p, ms, &st))
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// With no ACP on the node, both applications' first call reports NOACP.
TEST_F(ApiE2eTest, WithoutAnAcpTheFirstCallReturnsNoAcp)
{
    ASSERT_NO_FATAL_FAILURE(make_node(false));
    pid_t c = client({"--facility", kFac});
    pid_t s = server({"--facility", kFac, "--partition", "PRT1", "--seg", "u:4:0", "--low", "1", "--high", "9"});
    EXPECT_EQ(exit_code(c), 1) << everything(c);
    EXPECT_EQ(exit_code(s), 1) << everything(s);
    auto co = zeb_e2e_app_lines(text(c), "ZTC", "open");
    ASSERT_EQ(co.size(), 1u) << everything(c);
    EXPECT_EQ(co[0]["sts"], zeb_e2e_hex(ZEB_STS_NOACP)) << everything(c);
    EXPECT_EQ(co[0]["chan"], "0");
    auto so = zeb_e2e_app_lines(text(s), "ZTS", "open");
    ASSERT_EQ(so.size(), 1u) << everything(s);
    EXPECT_EQ(so[0]["sts"], zeb_e2e_hex(ZEB_STS_NOACP)) << everything(s);
}

// A create-partition open goes to the ACP and comes back as a closed
// message with PRTCREATE, taken by a receive on a thread and, in the
// second row, by the wakeup routine itself (it receives from the
// library's poll thread).
TEST_F(ApiE2eTest, CreatePartitionOpenAnsweredWithClosedMessage)
{
    ASSERT_NO_FATAL_FAILURE(make_node(true));
    struct row_t {
        const char *prt;
        const char *low, *high; // each partition its own key range
        bool wakeup;
    };
    for (const row_t &row : {row_t{"PRTA", "100", "199", false}, row_t{"PRTB", "300", "399", true}}) {
        SCOPED_TRACE(row.prt);
        std::vector<std::string> args = {"--facility", kFac,    "--flags", "create-partition", "--partition", row.prt,
                                         "--seg",      "u:4:0", "--low",   row.low,            "--high",      row.high};
        if (row.wakeup)
            args.push_back("--wakeup");
        pid_t s = server(args);
        ASSERT_TRUE(wait_lines(s, "ZTS", "summary", 1)) << everything(s);
        auto open = zeb_e2e_app_lines(text(s), "ZTS", "open");
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0]["sts"], zeb_e2e_hex(ZEB_STS_OK)) << everything(s);
        auto msgs = zeb_e2e_app_lines(text(s), "ZTS", "msg");
        ASSERT_EQ(msgs.size(), 1u) << everything(s);
        EXPECT_EQ(msgs[0]["type"], "closed");
        EXPECT_EQ(msgs[0]["chan"], open[0]["chan"]);
        EXPECT_EQ(msgs[0]["dsts"], zeb_e2e_hex(ZEB_STS_PRTCREATE)) << everything(s);
        EXPECT_EQ(msgs[0]["thread"], row.wakeup ? "0" : "1");
        EXPECT_EQ(zeb_e2e_app_lines(text(s), "ZTS", "summary")[0]["why"], "closed");
        (void)exit_code(s);
    }
}

// Receive time-outs: 0 looks once, 1500 ms ends after one to three
// seconds (elapsed time is counted in whole seconds), -1 with no channel
// open returns CHANOTOPE at once instead of waiting for ever.
TEST_F(ApiE2eTest, ReceiveTimeOuts)
{
    ASSERT_NO_FATAL_FAILURE(make_node(true));
    pid_t none = client({"--no-open", "--idle-receive", "-1"});
    EXPECT_EQ(exit_code(none, 10000), 0) << everything(none);
    auto idle = zeb_e2e_app_lines(text(none), "ZTC", "idle");
    ASSERT_EQ(idle.size(), 1u) << everything(none);
    EXPECT_EQ(idle[0]["sts"], zeb_e2e_hex(ZEB_STS_CHANOTOPE)) << everything(none);

    // A declared server waits for a router: no message for it, only the
    // time-outs.  Three threads with 1500 ms, one pass of each at least.
    pid_t s = server({"--facility", kFac, "--partition", "PRT1", "--seg", "u:4:0", "--low", "100", "--high", "199",
                      "--threads", "3", "--timeout", "1500", "--run-ms", "5000"});
    ASSERT_TRUE(wait_lines(s, "ZTS", "summary", 1, 30000)) << everything(s);
    auto rcv = zeb_e2e_app_lines(text(s), "ZTS", "rcv");
    std::map<std::string, int> per_thread;
    for (auto &r : rcv) {
        if (r["sts"] != zeb_e2e_hex(ZEB_STS_TIMOUT))
            continue;
        per_thread[r["thread"]]++;
        int ms = std::atoi(r["ms"].c_str());
        EXPECT_GE(ms, 900) << everything(s);
        EXPECT_LE(ms, 3200) << everything(s);
    }
    EXPECT_EQ(per_thread.size(), 3u) << everything(s);
    EXPECT_TRUE(zeb_e2e_app_lines(text(s), "ZTS", "msg").empty()) << everything(s);

    pid_t zero = server({"--facility", kFac, "--partition", "PRT2", "--seg", "u:4:0", "--low", "200", "--high",
                         "299", "--timeout", "0", "--run-ms", "1000"});
    ASSERT_TRUE(wait_lines(zero, "ZTS", "summary", 1, 30000)) << everything(zero);
    auto z = zeb_e2e_app_lines(text(zero), "ZTS", "rcv");
    ASSERT_FALSE(z.empty()) << everything(zero);
    EXPECT_EQ(z[0]["sts"], zeb_e2e_hex(ZEB_STS_TIMOUT));
    EXPECT_LT(std::atoi(z[0]["ms"].c_str()), 500) << everything(zero);
}

// Losing the ACP wakes every receiver waiting without a time-out, each
// with ACPNOTVIA.
TEST_F(ApiE2eTest, AcpLossWakesEveryWaitingReceiver)
{
    ASSERT_NO_FATAL_FAILURE(make_node(true));
    pid_t s = server({"--facility", kFac, "--partition", "PRT1", "--seg", "u:4:0", "--low", "100", "--high", "199",
                      "--threads", "4", "--timeout", "-1"});
    ASSERT_TRUE(wait_lines(s, "ZTS", "ready", 1)) << everything(s);
    // Let every thread get into its wait.
    ASSERT_FALSE(zeb_e2e_wait_until([&] { return !zeb_e2e_app_lines(text(s), "ZTS", "rcv").empty(); }, 1000))
        << everything(s);
    node(0).kill(acps[0]);
    ASSERT_TRUE(wait_lines(s, "ZTS", "rcv", 4, 20000)) << everything(s);
    std::map<std::string, std::string> by_thread;
    for (auto &r : zeb_e2e_app_lines(text(s), "ZTS", "rcv"))
        by_thread[r["thread"]] = r["sts"];
    ASSERT_EQ(by_thread.size(), 4u) << everything(s);
    for (auto &[thread, sts] : by_thread)
        EXPECT_EQ(sts, zeb_e2e_hex(ZEB_STS_ACPNOTVIA)) << "thread " << thread << "\n" << everything(s);
    EXPECT_EQ(exit_code(s), 1) << everything(s);
}

// Voluntary context switches of the threads of process p other than its
// main thread: each is a sleep that ended.
uint64_t worker_thread_switches(pid_t p)
{
    uint64_t n = 0;
    std::string dir = "/proc/" + std::to_string(p) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == (int)p)
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    closedir(d);
    return n;
}

// A server idle in a receive without a time-out sleeps: its receiving
// thread and the library's poll thread wake a handful of times in two
// seconds, not every poll time-out.  The test server's main thread looks
// for its stop every 10 ms and is not counted.
TEST_F(ApiE2eTest, IdleReceiverSleeps)
{
    ASSERT_NO_FATAL_FAILURE(make_node(true));
    struct row_t {
        const char *prt, *low, *high;
        bool wakeup;
    };
    for (const row_t &row : {row_t{"PRTI", "500", "599", false}, row_t{"PRTW", "600", "699", true}}) {
        SCOPED_TRACE(row.wakeup ? "wakeup routine" : "receiving thread");
        std::vector<std::string> args = {"--facility", kFac,    "--partition", row.prt,  "--seg",
                                         "u:4:0",      "--low", row.low,       "--high", row.high,
                                         "--timeout",  "-1",    "--run-ms",    "5000"};
        if (row.wakeup)
            args.push_back("--wakeup");
        pid_t s = server(args);
        ASSERT_TRUE(wait_lines(s, "ZTS", "ready", 1)) << everything(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint64_t before = worker_thread_switches(s);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        uint64_t woke = worker_thread_switches(s) - before;
        EXPECT_LE(woke, 10u) << "wake-ups in 2 s\n" << everything(s);
        EXPECT_TRUE(zeb_e2e_app_lines(text(s), "ZTS", "msg").empty()) << everything(s);
        ASSERT_TRUE(wait_lines(s, "ZTS", "summary", 1)) << everything(s);
        (void)exit_code(s);
    }
}

// An ACP restarted (a new process, so a new handle) is found by the next
// send: the open after the restart goes out at once, with no retry sleeps,
// and the new ACP answers it.
TEST_F(ApiE2eTest, RestartedAcpFoundOnNextSendWithoutSleeping)
{
    ASSERT_NO_FATAL_FAILURE(make_node(true));
    std::string hold = node(0).root + "/out/hold";
    pid_t c = client({"--facility", kFac, "--no-wait", "--hold-file", hold, "--reopen", "--no-close"});
    ASSERT_TRUE(wait_lines(c, "ZTC", "open", 1)) << everything(c);
    EXPECT_EQ(zeb_e2e_app_lines(text(c), "ZTC", "open")[0]["sts"], zeb_e2e_hex(ZEB_STS_OK)) << everything(c);
    ASSERT_TRUE(node(0).stop(acps[0], 10000)) << out(0);
    ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    std::ofstream(hold) << "go\n";
    ASSERT_TRUE(wait_lines(c, "ZTC", "open", 2)) << everything(c);
    auto second = zeb_e2e_app_lines(text(c), "ZTC", "open")[1];
    EXPECT_EQ(second["sts"], zeb_e2e_hex(ZEB_STS_OK)) << everything(c);
    EXPECT_LT(std::atoi(second["ms"].c_str()), 900) << "the send slept before it found the new ACP\n"
                                                      << everything(c);
    EXPECT_EQ(exit_code(c), 0) << everything(c);
}

// A whole facility (front end, router, back end, each a node of its own):
// the server's declaration is elected and its channel opened, the
// client's channels open once the router has sent the key information, and
// both close their channels again.  Every opened message carries
// ZEB_STS_OK; the ACPs keep serving after the applications leave.
class ApiFacilityE2eTest : public ApiE2eTest {
protected:
    static constexpr size_t FE = 0, TR = 1, BE = 2;
    const std::vector<std::string> args = {"--relink", "--facility", kFac,     "--node", "apfe:F",
                                           "--node",   "aptr:T",     "--node", "apbe:B"};

    void form()
    {
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"}};
        make_nodes({"apfe", "aptr", "apbe"}, std::vector<zeb_e2e_env_t>(3, env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        acps.assign(3, -1);
        for (size_t i : {TR, FE, BE}) {
            start_acp(i, args);
            if (HasFatalFailure())
                return;
        }
        expect_line(TR, "event=ncf_ev_zeb_be_gain apbe " + kFac + "\n", 60000);
        expect_line(FE, "event=ncf_ev_fe_zeb_gain aptr " + kFac + "\n", 60000);
    }
    pid_t app_on(size_t i, const char *prog, const std::vector<std::string> &a)
    {
        std::vector<std::string> argv = {app_binary(prog)};
        argv.insert(argv.end(), a.begin(), a.end());
        pid_t p = node(i).start(prog, argv);
        EXPECT_GT(p, 0);
        return p;
    }
    std::string all(size_t i, pid_t p)
    {
        std::string t = "--- application:\n" + node(i).output_of(p);
        for (size_t k = 0; k < 3; k++)
            t += "--- " + node(k).name + " ACP:\n" + out(k);
        return t;
    }
};

TEST_F(ApiFacilityE2eTest, ServerAndClientChannelsOpenedAndClosed)
{
    ASSERT_NO_FATAL_FAILURE(form());
    pid_t s = app_on(BE, "zeb_test_server",
                     {"--facility", kFac, "--partition", "PRT1", "--seg", "u:4:0", "--low", "100", "--high", "199",
                      "--threads", "2", "--timeout", "-1", "--stop-file", node(BE).root + "/out/stop"});
    ASSERT_TRUE(
        zeb_e2e_wait_until([&] { return !zeb_e2e_app_lines(node(BE).output_of(s), "ZTS", "msg").empty(); }, 90000))
        << all(BE, s);
    auto sm = zeb_e2e_app_lines(node(BE).output_of(s), "ZTS", "msg");
    EXPECT_EQ(sm[0]["type"], "opened") << all(BE, s);
    EXPECT_EQ(sm[0]["dsts"], zeb_e2e_hex(ZEB_STS_OK)) << all(BE, s);

    pid_t c = app_on(FE, "zeb_test_client", {"--facility", kFac, "--channels", "3", "--timeout", "60000"});
    int st = 0;
    ASSERT_TRUE(node(FE).wait_exit(c, 90000, &st)) << all(FE, c);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all(FE, c);
    std::string co = node(FE).output_of(c);
    auto opens = zeb_e2e_app_lines(co, "ZTC", "open");
    auto msgs = zeb_e2e_app_lines(co, "ZTC", "msg");
    auto closes = zeb_e2e_app_lines(co, "ZTC", "close");
    ASSERT_EQ(opens.size(), 3u) << all(FE, c);
    ASSERT_EQ(msgs.size(), 3u) << all(FE, c);
    ASSERT_EQ(closes.size(), 3u) << all(FE, c);
    std::set<std::string> opened;
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(opens[k]["sts"], zeb_e2e_hex(ZEB_STS_OK));
        EXPECT_EQ(msgs[k]["type"], "opened");
        EXPECT_EQ(msgs[k]["dsts"], zeb_e2e_hex(ZEB_STS_OK));
        opened.insert(msgs[k]["chan"]);
        EXPECT_EQ(closes[k]["sts"], zeb_e2e_hex(ZEB_STS_OK));
    }
    EXPECT_EQ(opened, (std::set<std::string>{"1", "2", "3"})) << co;

    // Told to stop, the server closes its open channel and ends well; the
    // ACPs keep serving.
    std::ofstream(node(BE).root + "/out/stop") << "stop\n";
    ASSERT_TRUE(node(BE).wait_exit(s, 30000, &st)) << all(BE, s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all(BE, s);
    auto sc = zeb_e2e_app_lines(node(BE).output_of(s), "ZTS", "close");
    ASSERT_EQ(sc.size(), 1u) << all(BE, s);
    EXPECT_EQ(sc[0]["sts"], zeb_e2e_hex(ZEB_STS_OK)) << all(BE, s);
    EXPECT_EQ(zeb_e2e_app_lines(node(BE).output_of(s), "ZTS", "summary").at(0)["why"], "stop-file");
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(node(i).running(acps[i])) << node(i).name;
}

// The applications' usage errors: exit status 2 and the usage text, before
// any call into the library.
TEST(ApiAppsUsage, BadOptionsExitWithTwo)
{
    struct row_t {
        const char *app;
        std::vector<std::string> args;
    };
    const row_t rows[] = {
        {"zeb_test_client", {}},
        {"zeb_test_client", {"--facility", "F", "--channels", "1025"}},
        {"zeb_test_client", {"--facility", "F", "--size", "64001"}},
        {"zeb_test_client", {"--facility", "F", "--flags", "no-such-flag"}},
        {"zeb_test_client", {"--facility", "F", "--outcome", "maybe"}},
        {"zeb_test_client", {"--facility"}},
        {"zeb_test_server", {}},
        {"zeb_test_server", {"--facility", "F", "--seg", "u:4:0"}},
        {"zeb_test_server", {"--facility", "F", "--seg", "x:4:0", "--low", "1", "--high", "2"}},
        {"zeb_test_server", {"--facility", "F", "--low", "1"}},
        {"zeb_test_server", {"--facility", "F", "--threads", "65"}},
        {"zeb_test_server", {"--facility", "F", "--crash-how", "quietly"}},
    };
    for (const row_t &row : rows) {
        std::vector<std::string> argv = {app_binary(row.app)};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string o;
        std::string shown;
        for (auto &a : argv)
            shown += a + " ";
        EXPECT_EQ(zeb_e2e_run(argv, &o), 2) << shown << "\n" << o;
        EXPECT_NE(o.find("usage:"), std::string::npos) << shown << "\n" << o;
    }
}

} // namespace
