// Exactly once between real processes: a front end (xofe), a router
// (xotr) and two back ends (xob1, xob2: key ranges 100-199 and 300-399),
// each node in its own namespace with its own root, the back ends'
// journals on files.  Test servers on the back ends and test clients on
// the front end keep ledgers synced to disk (tools/ --ledger); the checker
// (xo_ledger.h) reads them: what a client saw accepted is applied once on
// every back end it touched, nothing is applied twice, nothing half.
//
// Runs: a clean load of several client processes with several channels;
// SIGKILL at random moments under load of the router, the front end's ACP,
// a back end's ACP (its server dies with it; both restarted, the server
// appending to the same ledger, the back end recovering its journal on its
// own) and a test server alone, with restarts and fresh clients; a router
// lost before the client accepted (the transaction aborts) and while the
// front end's block is voting (it is replayed to the router gained).
// After the kills every role's transaction blocks go back to none and the
// back ends' journals to no transaction entry.
//
// ZEB_XO_KILLS (default 4), ZEB_XO_TARGETS (default router,fe,be,server),
// ZEB_XO_LEFTOVERS_SECS (set: blocks and journal entries must be
// gone within that many seconds; unset: what is left after 30 s is only
// printed), ZEB_XO_SEED (default: the time) and ZEB_XO_LEDGER_DIR (ledgers copied
// there at the end) shape the kill run; scripts/xo.sh runs a long one.
#include "acp_test.h"
#include "xo_ledger.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kFac = "FAC1";

// ---- the checker on small fixtures --------------------------------------------

std::string xo__tid(int n)
{
    char t[80];
    std::snprintf(t, sizeof t, "51010000-00000001-00000002-00000003-00000004-00000005-%08x", (unsigned)n);
    return t;
}

// Each row a fault the checker must name (or none), with two back ends.
TEST(XoLedgerCheck, FindsEveryKindOfFault)
{
    const std::string a = xo__tid(1), b = xo__tid(2);
    struct row_t {
        const char *what;
        std::string client, be1, be2;
        bool all;
        const char *fault; // a piece of the one fault expected; nullptr: none
    };
    const row_t rows[] = {
        {"accepted, committed on both", a + " sent sts=00000001\n" + a + " accepted sts=00000001\n",
         a + " recv type=msg1\n" + a + " commit\n", a + " recv type=msg1\n" + a + " commit\n", true, nullptr},
        {"accepted, one back end lacks the commit", a + " accepted sts=00000001\n", a + " commit\n",
         a + " recv type=msg1\n", false, "not committed on every back end: +xob1 -xob2"},
        {"accepted, a back end never logged it but every tx touches all", a + " accepted sts=00000001\n",
         a + " commit\n", "", true, "not committed on every back end"},
        {"accepted, nothing committed", a + " accepted sts=00000001\n", a + " recv type=msg1\n", "", false,
         "not committed on every back end"},
        {"applied twice", a + " accepted sts=00000001\n", a + " commit\n" + a + " commit\n", "", false,
         "applied 2 times on xob1"},
        {"committed and aborted", "", a + " commit\n" + a + " abort sts=0\n", "", false, "both committed and aborted"},
        {"aborted, then run again and committed", a + " accepted sts=00000001\n",
         a + " abort sts=0\n" + a + " commit\n", a + " commit\n", true, nullptr},
        {"rejected but committed", a + " rejected sts=00c88034\n", a + " commit\n", a + " commit\n", false,
         "rejected (00c88034) at its client but committed"},
        {"rejected, aborted everywhere", a + " rejected sts=00c88034\n", a + " abort sts=0\n", a + " abort sts=0\n",
         true, nullptr},
        {"client died: whole commit allowed", a + " sent sts=00000001\n", a + " commit\n", a + " commit\n", true,
         nullptr},
        {"client died: half commit", a + " sent sts=00000001\n", a + " commit\n", a + " recv type=msg1\n", false,
         "committed half (client outcome none): +xob1 -xob2"},
        {"no client line at all: half commit", "", a + " commit\n", a + " abort sts=0\n", false, "committed half"},
        {"unknown outcome, aborted", a + " unknown sts=00000000\n", a + " abort sts=0\n", "", false, nullptr},
        {"two outcomes at the client", a + " rejected sts=0\n" + a + " accepted sts=1\n", a + " commit\n",
         a + " commit\n", true, "client got two outcomes"},
        {"torn line", a + " accep", "", "", false, "accep"},
        {"committed, then redelivered uncertain and committed again", a + " accepted sts=1\n",
         a + " recv type=msg1\n" + a + " commit\n" + a + " recv type=msg1-uncertain\n" + a + " commit\n",
         a + " commit\n", true, nullptr},
        {"committed twice without an uncertain redelivery", a + " accepted sts=1\n",
         a + " recv type=msg1\n" + a + " commit\n" + a + " recv type=msg1\n" + a + " commit\n", a + " commit\n",
         true, "applied 2 times on xob1"},
        {"uncertain before the first commit is no excuse", a + " accepted sts=1\n",
         a + " recv type=msg1-uncertain\n" + a + " commit\n" + a + " commit\n", a + " commit\n", true,
         "applied 2 times on xob1"},
        {"another transaction is no excuse", a + " accepted sts=1\n" + b + " accepted sts=1\n",
         a + " commit\n" + b + " commit\n", a + " commit\n", false, nullptr},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        xo_check_result_t res = xo_check_texts({r.client}, {{"xob1", r.be1}, {"xob2", r.be2}}, r.all);
        if (r.fault == nullptr) {
            EXPECT_TRUE(res.faults.empty()) << res.summary();
        } else {
            ASSERT_EQ(res.faults.size(), 1u) << res.summary();
            EXPECT_NE(res.faults[0].find(r.fault), std::string::npos) << res.summary();
        }
    }
    // The same id in two client ledgers is a fault of its own.
    xo_check_result_t res = xo_check_texts({a + " accepted sts=1\n", a + " sent sts=1\n"},
                                           {{"xob1", a + " commit\n"}}, false);
    ASSERT_EQ(res.faults.size(), 1u) << res.summary();
    EXPECT_NE(res.faults[0].find("in 2 client ledgers"), std::string::npos) << res.summary();
}

// A shadow pair's ledgers: the same first commits in the same order, or
// the one fault that says where they part.
TEST(XoLedgerCheck, ShadowPairAppliesTheSameInOneOrder)
{
    const std::string a = xo__tid(1), b = xo__tid(2), c = xo__tid(3);
    const std::string acc = a + " accepted sts=1\n" + b + " accepted sts=1\n";
    struct row_t {
        const char *what;
        std::string pri, sec;
        std::string fault; // empty: none
    };
    const row_t rows[] = {
        {"same order", a + " commit\n" + b + " commit\n", a + " commit\n" + b + " commit\n", ""},
        {"swapped", a + " commit\n" + b + " commit\n", b + " commit\n" + a + " commit\n",
         "commit order differs at commit 1"},
        {"the secondary trails", a + " commit\n" + b + " commit\n", a + " commit\n",
         "commit lists differ in length: 2 on xob1, 1 on xobs; first missing " + b + " on xobs"},
        {"an uncertain redelivery committed again keeps its first place",
         a + " commit\n" + a + " recv type=msg1-uncertain\n" + a + " commit\n" + b + " commit\n",
         a + " commit\n" + b + " commit\n", ""},
        {"an aborted delivery takes no place", a + " abort sts=0\n" + a + " commit\n" + b + " commit\n",
         a + " commit\n" + b + " commit\n", ""},
        {"an extra commit on the returning secondary", a + " commit\n" + b + " commit\n",
         a + " commit\n" + c + " commit\n" + b + " commit\n", "commit order differs at commit 2"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        xo_check_result_t res = xo_check_texts({acc}, {{"xob1", r.pri}, {"xobs", r.sec}}, false, {{"xob1", "xobs"}});
        std::vector<std::string> order;
        for (const std::string &f : res.faults)
            if (f.find("xob1,xobs") == 0)
                order.push_back(f);
        if (r.fault.empty()) {
            EXPECT_TRUE(order.empty()) << res.summary();
        } else {
            ASSERT_EQ(order.size(), 1u) << res.summary();
            EXPECT_NE(order[0].find(r.fault), std::string::npos) << res.summary();
        }
    }
    xo_check_result_t res = xo_check_texts({acc}, {{"xob1", a + " commit\n"}}, false, {{"xob1", "xobs"}});
    EXPECT_NE(res.summary().find("names a back end without a ledger"), std::string::npos) << res.summary();

    // Behind more than 20 commits the secondary has not made yet, the
    // summary still names where the pair's order parts.
    std::string many = acc, pri = b + " commit\n" + a + " commit\n";
    for (int n = 10; n < 35; n++) {
        many += xo__tid(n) + " accepted sts=1\n";
        pri += xo__tid(n) + " commit\n";
    }
    res = xo_check_texts({many}, {{"xob1", pri}, {"xobs", a + " commit\n" + b + " commit\n"}}, true,
                         {{"xob1", "xobs"}});
    ASSERT_EQ(res.faults.size(), 26u) << res.summary();
    EXPECT_NE(res.summary().find("commit order differs at commit 1"), std::string::npos) << res.summary();
    EXPECT_NE(res.summary().find("... 5 more"), std::string::npos) << res.summary();
}

// ---- the four nodes -----------------------------------------------------------

std::string app_binary(const char *name) { return std::string(ZEB_TEST_BINARY_DIR) + "/" + name; }

class CrmXoE2eTest : public zeb_e2e_acp_test_t {
protected:
    // B1S exists in the shadowed facility only: PRT1's second back end.
    static constexpr size_t FE = 0, TR = 1, B1 = 2, B2 = 3, B1S = 4;
    std::vector<std::string> common = {"--relink", "--no-callout", "--reply-enabled", "--crm-blocks",
                                       "--facility", kFac, "--node", "xofe:F", "--node", "xotr:T",
                                       "--node", "xob1:B", "--node", "xob2:B"};
    // PRT1 shadowed: xob1 and xobs both serve it, one primary, one
    // secondary (one site, so no standby; strict ordering: one CSN per
    // transaction).
    bool shadow = false;
    const std::string shadow_flags = "shadow+no-standby+strict-order";
    pid_t servers[5] = {-1, -1, -1, -1, -1};
    std::vector<std::string> client_ledgers;
    std::vector<pid_t> clients;
    int next_client = 0;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"}};
        // A debugging aid: the trace points named in ZEB_TEST_TRACE, on every node.
        if (const char *t = std::getenv("ZEB_TEST_TRACE"); t != nullptr && t[0] != '\0')
            env.push_back({"ZEB_TEST_TRACE", t});
        std::vector<std::string> names = {"xofe", "xotr", "xob1", "xob2"};
        if (shadow) {
            names.push_back("xobs");
            common.insert(common.end(), {"--node", "xobs:B"});
        }
        make_nodes(names, std::vector<zeb_e2e_env_t>(names.size(), env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        for (size_t b : back_ends())
            ASSERT_NO_FATAL_FAILURE(create_journal(b));
        acps.assign(names.size(), -1);
        ASSERT_NO_FATAL_FAILURE(start_acp(TR, common));
        for (size_t b : back_ends())
            ASSERT_NO_FATAL_FAILURE(start_acp(b, common));
        for (size_t b : back_ends())
            expect_line(TR, "event=ncf_ev_zeb_be_gain " + node(b).name + " " + kFac + "\n", 60000);
        ASSERT_NO_FATAL_FAILURE(start_acp(FE, common));
        expect_line(FE, "event=ncf_ev_fe_zeb_gain xotr " + kFac + "\n", 60000);
        ASSERT_FALSE(HasFailure());
    }

    void TearDown() override
    {
        if (const char *dir = std::getenv("ZEB_XO_LEDGER_DIR")) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            for (const std::string &p : client_ledgers)
                std::filesystem::copy_file(p, std::string(dir) + "/" + std::filesystem::path(p).filename().string(),
                                           std::filesystem::copy_options::overwrite_existing, ec);
            for (size_t b : back_ends())
                std::filesystem::copy_file(server_ledger(b), std::string(dir) + "/" + node(b).name + ".ledger",
                                           std::filesystem::copy_options::overwrite_existing, ec);
        }
    }

    std::vector<size_t> back_ends() const
    {
        if (shadow)
            return {B1, B2, B1S};
        return {B1, B2};
    }
    std::string server_ledger(size_t b) { return node(b).root + "/out/server.ledger"; }

    // The test server of back end b (PRT1 keys 100-199 on xob1 and xobs,
    // PRT2 keys 300-399 on xob2), with its ledger; waits for its opened
    // message.
    // One receiving thread: the channel carries one transaction at a time,
    // and a second thread would take a recovered transaction's prepare
    // (and with it the implied accept) while the first one still holds
    // its message.
    void start_server(size_t b, const std::vector<std::string> &more = {})
    {
        bool one = b == B1 || b == B1S;
        std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", kFac, "--partition",
                                         one ? "PRT1" : "PRT2", "--seg", "u:4:0", "--low", one ? "100" : "300",
                                         "--high", one ? "199" : "399", "--threads", "1", "--timeout", "-1",
                                         "--ledger", server_ledger(b)};
        if (one && shadow)
            argv.insert(argv.end(), {"--flags", shadow_flags});
        argv.insert(argv.end(), more.begin(), more.end());
        servers[b] = node(b).start("zeb_test_server", argv);
        ASSERT_GT(servers[b], 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv(b).find("type=opened") != std::string::npos; }, 90000))
            << all();
        ASSERT_NE(srv(b).find("dsts=" + zeb_e2e_hex(ZEB_STS_OK)), std::string::npos) << all();
    }
    std::string srv(size_t b) { return servers[b] > 0 ? node(b).output_of(servers[b]) : ""; }

    // A client process on the front end with a ledger of its own; every
    // transaction sends one message to each back end.
    pid_t client(int channels, int count, const std::vector<std::string> &more = {})
    {
        std::string ledger = node(FE).root + "/out/client" + std::to_string(next_client++) + ".ledger";
        client_ledgers.push_back(ledger);
        std::vector<std::string> argv = {app_binary("zeb_test_client"), "--facility", kFac, "--channels",
                                         std::to_string(channels), "--count", std::to_string(count), "--size", "100",
                                         "--msgs-per-tx", "2", "--keys", "100,300", "--ledger", ledger};
        argv.insert(argv.end(), more.begin(), more.end());
        pid_t p = node(FE).start("zeb_test_client", argv);
        EXPECT_GT(p, 0);
        clients.push_back(p);
        return p;
    }
    int exit_code(pid_t p, int ms)
    {
        int st = 0;
        if (!node(FE).wait_exit(p, ms, &st))
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Both servers, then single transactions until one commits: the router
    // knows both key ranges and the front end its router.
    void serve()
    {
        ASSERT_NO_FATAL_FAILURE(start_server(B1));
        if (shadow) {
            ASSERT_TRUE(zeb_e2e_wait_until([&] { return primary() == B1; }, 90000)) << all();
            ASSERT_NO_FATAL_FAILURE(start_server(B1S));
            ASSERT_NO_FATAL_FAILURE(secondary_settles(B1S, 0));
        }
        ASSERT_NO_FATAL_FAILURE(start_server(B2));
        warm_up();
    }

    // The states PRT1 of back end b entered, in order (its operator log).
    std::vector<std::string> prt1_states(size_t b)
    {
        static const std::regex re("[Ff]rom +[A-Z_]+ +to +([A-Z_]+), [0-9]+/FAC1:PRT1\\b");
        std::vector<std::string> v;
        std::string log = node(b).log_text();
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
            v.push_back((*it)[1]);
        return v;
    }
    static bool serving(const std::string &state)
    {
        return state == "ACTIVE" || state == "REMEMBER" || state == "PRI_ACT";
    }
    // PRT1's serving back end of the shadow pair (SIZE_MAX: none or both).
    size_t primary()
    {
        size_t p = SIZE_MAX;
        for (size_t b : {B1, B1S}) {
            std::vector<std::string> v = prt1_states(b);
            if (!v.empty() && serving(v.back()) && acps[b] > 0 && node(b).running(acps[b])) {
                if (p != SIZE_MAX)
                    return SIZE_MAX;
                p = b;
            }
        }
        return p;
    }
    // Back end b's PRT1 reaches SEC_ACT after its first `from` states
    // (after a return: by shadow recovery, its copies caught up).
    void secondary_settles(size_t b, size_t from)
    {
        bool ok = zeb_e2e_wait_until(
            [&] {
                std::vector<std::string> v = prt1_states(b);
                return v.size() > from && v.back() == "SEC_ACT";
            },
            120000);
        ASSERT_TRUE(ok) << node(b).name << " never became PRT1's secondary\n" << all();
    }
    void warm_up()
    {
        bool ok = zeb_e2e_wait_until(
            [&] { return exit_code(client(1, 1, {"--timeout", "20000"}), 30000) == 0; }, 120000);
        ASSERT_TRUE(ok) << "no transaction committed\n" << all();
    }

    // The load's transactions send to both back ends; the replay tests'
    // single-message ones do not.
    bool touches_all = true;
    xo_check_result_t check()
    {
        xo_check_input_t in;
        in.clients = client_ledgers;
        in.servers = {{"xob1", server_ledger(B1)}, {"xob2", server_ledger(B2)}};
        if (shadow) {
            in.servers.push_back({"xobs", server_ledger(B1S)});
            in.same_order = {{"xob1", "xobs"}};
        }
        in.every_tx_touches_all = touches_all;
        return xo_check(in);
    }
    // The ledgers settle (outcomes reach the servers after the clients
    // learn them): waits until the check passes, then returns its result.
    xo_check_result_t settled_check(int ms = 60000)
    {
        xo_check_result_t r;
        zeb_e2e_wait_until([&] { return (r = check()).faults.empty(); }, ms);
        return r;
    }

    std::string all()
    {
        std::string t;
        for (size_t i = 0; i < acps.size(); i++)
            t += "--- " + node(i).name + " ACP:\n" + (acps[i] > 0 ? out(i) : "") + node(i).log_text();
        for (size_t b : back_ends())
            t += "--- server " + node(b).name + ":\n" + srv(b);
        for (size_t k = clients.size() > 3 ? clients.size() - 3 : 0; k < clients.size(); k++)
            t += "--- client " + std::to_string(clients[k]) + ":\n" + node(FE).output_of(clients[k]);
        return t;
    }
    // Waits for the front end's next gain of the router (the first one of
    // a front end just started).
    void router_gained(bool fresh_fe)
    {
        std::string line = "event=ncf_ev_fe_zeb_gain xotr " + kFac + "\n";
        size_t n = fresh_fe ? 1 : gains + 1;
        expect_lines(FE, line, n, 60000);
        gains = n;
        ASSERT_FALSE(HasFailure());
    }
    size_t gains = 1;
    void restart_acp(size_t i)
    {
        node(i).kill(acps[i]);
        ASSERT_NO_FATAL_FAILURE(start_acp(i, common));
    }

    // A back end's ACP killed: its server loses the link and ends; both
    // are started again, the server appending to the same ledger, once the
    // router has the back end again.
    void restart_back_end(size_t b)
    {
        const std::string gain = "E2E-RESULT event=ncf_ev_zeb_be_gain " + node(b).name + " " + kFac + "\n";
        const size_t gains_before = count(TR, gain);
        node(b).kill(acps[b]);
        ASSERT_TRUE(node(b).wait_exit(servers[b], 30000)) << "the server outlived its ACP\n" << all();
        ASSERT_NO_FATAL_FAILURE(start_acp(b, common));
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(TR, gain) > gains_before; }, 60000))
            << "the router never gained " << node(b).name << " again\n"
            << all();
        ASSERT_NO_FATAL_FAILURE(start_server(b));
    }
    // PRT1's primary killed (its server ends with it): the secondary
    // takes over; then the killed back end and its server start again, and
    // its PRT1 catches up from the new primary's journal and becomes the
    // secondary.  With quiet_return the load stops before the return (the
    // clients end; the kill run starts new ones): a back end that returns
    // under load hands new transactions to its server before the copies
    // of what was committed while it was away, and one committed during
    // its catch-up is neither copied nor applied.
    bool quiet_return = true;
    std::string stop_file;
    std::vector<pid_t> *load = nullptr;
    void fail_over_and_back()
    {
        const size_t p = primary();
        ASSERT_NE(p, SIZE_MAX) << "PRT1 has no one primary\n" << all();
        const size_t other = p == B1 ? B1S : B1;
        const size_t seen = prt1_states(other).size(), mine = prt1_states(p).size();
        const std::string gain = "E2E-RESULT event=ncf_ev_zeb_be_gain " + node(p).name + " " + kFac + "\n";
        const size_t gains_before = count(TR, gain);
        node(p).kill(acps[p]);
        ASSERT_TRUE(node(p).wait_exit(servers[p], 30000)) << "the server outlived its ACP\n" << all();
        bool took_over = zeb_e2e_wait_until(
            [&] {
                std::vector<std::string> v = prt1_states(other);
                for (size_t k = seen; k < v.size(); k++)
                    if (serving(v[k]))
                        return true;
                return false;
            },
            90000);
        ASSERT_TRUE(took_over) << node(other).name << " never took PRT1 over\n" << all();
        if (quiet_return && load != nullptr) {
            std::ofstream(stop_file) << "stop\n";
            for (pid_t c : *load)
                if (c > 0) {
                    EXPECT_TRUE(node(FE).wait_exit(c, 120000)) << node(FE).output_of(c);
                }
            std::error_code ec;
            std::filesystem::remove(stop_file, ec);
        }
        ASSERT_NO_FATAL_FAILURE(start_acp(p, common));
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(TR, gain) > gains_before; }, 60000))
            << "the router never gained " << node(p).name << " again\n"
            << all();
        ASSERT_NO_FATAL_FAILURE(start_server(p));
        ASSERT_NO_FATAL_FAILURE(secondary_settles(p, mine));
    }
    void restart_server(size_t b)
    {
        node(b).kill(servers[b]);
        ASSERT_NO_FATAL_FAILURE(start_server(b));
    }

    // The last "<key>=" report of node i as its key=value pairs (the first
    // value under the key itself).
    std::map<std::string, std::string> report(size_t i, const std::string &key)
    {
        std::map<std::string, std::string> m;
        std::string o = out(i), head = "E2E-RESULT " + key + "=";
        size_t at = o.rfind(head);
        if (at == std::string::npos)
            return m;
        size_t from = at + head.size();
        std::istringstream w(o.substr(from, o.find('\n', from) - from));
        std::string first;
        w >> first;
        m[key] = first;
        if (size_t eq = first.find('='); eq != std::string::npos)
            m[first.substr(0, eq)] = first.substr(eq + 1);
        for (std::string kv; w >> kv;)
            if (size_t eq = kv.find('='); eq != std::string::npos)
                m[kv.substr(0, eq)] = kv.substr(eq + 1);
        return m;
    }
    // Every role's transaction blocks on every node, and the back ends'
    // journal entries, are none: what is left once no transaction lives.
    std::string leftovers()
    {
        std::string t;
        for (size_t i = 0; i < acps.size(); i++) {
            auto b = report(i, "blocks");
            for (const char *role : {"fe", "tr", "be"})
                if (b[role] != "0")
                    t += " " + node(i).name + ":" + role + "=" + (b.count(role) ? b[role] : "?");
        }
        for (size_t i : back_ends()) {
            auto j = report(i, "jnl-txs");
            if (j["jnl-txs"] != "0")
                t += " " + node(i).name + ":jnl-txs=" + (j.count("jnl-txs") ? j["jnl-txs"] : "?");
        }
        return t;
    }

    // SIGKILL at random moments under load of the targets in ZEB_XO_TARGETS
    // (default_targets when unset), ZEB_XO_KILLS times (default_kills), the
    // moments drawn from ZEB_XO_SEED (default_seed, or the clock when 0).
    void kill_run(int default_kills, const std::string &default_targets, unsigned default_seed = 0)
    {
        ASSERT_NO_FATAL_FAILURE(serve());
        int kills = default_kills;
        if (const char *k = std::getenv("ZEB_XO_KILLS"))
            kills = std::atoi(k);
        unsigned seed = default_seed != 0 ? default_seed
                                          : (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
        if (const char *s = std::getenv("ZEB_XO_SEED"))
            seed = (unsigned)std::strtoul(s, nullptr, 10);
        std::string targets_text = default_targets;
        if (const char *t = std::getenv("ZEB_XO_TARGETS"))
            targets_text = t;
        std::vector<std::string> targets;
        {
            std::istringstream in(targets_text);
            for (std::string t; std::getline(in, t, ',');) {
                ASSERT_TRUE(t == "router" || t == "fe" || t == "be" || t == "server" || (shadow && t == "pri"))
                    << "ZEB_XO_TARGETS: unknown target " << t << (shadow ? "" : " (pri: the shadowed test only)");
                targets.push_back(t);
            }
            ASSERT_FALSE(targets.empty()) << "ZEB_XO_TARGETS names no target";
        }
        std::printf("XO seed=%u kills=%d targets=%s\n", seed, kills, targets_text.c_str());
        RecordProperty("seed", std::to_string(seed));
        std::mt19937 rng(seed);
        std::vector<pid_t> load;
        stop_file = node(FE).root + "/out/stop-clients";
        this->load = &load;
        if (const char *b = std::getenv("ZEB_XO_BUSY_RETURN"))
            quiet_return = std::string(b) != "1";
        if (shadow)
            std::printf("XO shadow: the primary returns %s\n", quiet_return ? "with the load stopped" : "under load");
        auto top_up = [&] {
            for (pid_t &p : load)
                if (p <= 0 || !node(FE).running(p))
                    p = client(3, 1000000, {"--timeout", "15000", "--stop-file", stop_file});
        };
        load.assign(3, -1);
        top_up();
        for (int k = 0; k < kills; k++) {
            int ms = std::uniform_int_distribution<int>(200, 2500)(rng);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            const std::string &what = targets[rng() % targets.size()];
            size_t be = rng() % 2 == 0 && !shadow ? B1 : B2;
            if (what == "router") {
                std::printf("XO kill %d: router after %d ms\n", k + 1, ms);
                ASSERT_NO_FATAL_FAILURE(restart_acp(TR));
                ASSERT_NO_FATAL_FAILURE(router_gained(false));
            } else if (what == "fe") {
                std::printf("XO kill %d: front end ACP after %d ms\n", k + 1, ms);
                ASSERT_NO_FATAL_FAILURE(restart_acp(FE));
                ASSERT_NO_FATAL_FAILURE(router_gained(true));
            } else if (what == "pri") {
                std::printf("XO kill %d: PRT1's primary %s ACP after %d ms\n", k + 1,
                            primary() == SIZE_MAX ? "?" : node(primary()).name.c_str(), ms);
                ASSERT_NO_FATAL_FAILURE(fail_over_and_back());
            } else if (what == "be") {
                std::printf("XO kill %d: %s ACP after %d ms\n", k + 1, node(be).name.c_str(), ms);
                ASSERT_NO_FATAL_FAILURE(restart_back_end(be));
            } else {
                std::printf("XO kill %d: %s server after %d ms\n", k + 1, node(be).name.c_str(), ms);
                ASSERT_NO_FATAL_FAILURE(restart_server(be));
            }
            std::fflush(stdout);
            top_up();
            // Faults no later message can mend show at once.  The fault
            // comes first in the message: the summary lists only the first
            // 20, and behind a returning back end's unsettled commits it
            // was cut off.
            xo_check_result_t r = check();
            for (const std::string &f : r.faults)
                ASSERT_TRUE(f.find("applied") == std::string::npos && f.find("both committed") == std::string::npos &&
                            f.find("rejected") == std::string::npos && f.find("order differs") == std::string::npos)
                    << "after kill " << k + 1 << ": " << f << "\n"
                    << r.summary() << all();
        }
        this->load = nullptr;
        std::ofstream(stop_file) << "stop\n";
        for (pid_t p : load) {
            if (p > 0) {
                EXPECT_TRUE(node(FE).wait_exit(p, 120000)) << node(FE).output_of(p);
            }
        }
        ASSERT_NO_FATAL_FAILURE(warm_up());
        xo_check_result_t r = settled_check(90000);
        std::printf("XO %s\n", r.summary().c_str());
        EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
        EXPECT_GT(r.accepted, 1u) << r.summary();
        // Every transaction settled: nothing in doubt is held anywhere.  The
        // router may keep a transaction whose front end it lost until its
        // forget time (600 s at least), so only a long settling judges this;
        // the short form reports what is left.
        // Where only servers die, no node that knows an outcome is lost:
        // every party learns each one, and the short window judges too.
        const bool outcomes_known =
            std::all_of(targets.begin(), targets.end(), [](const std::string &t) { return t == "server"; });
        const char *strict = std::getenv("ZEB_XO_LEFTOVERS_SECS");
        const int settle_secs = strict != nullptr ? std::atoi(strict) : 30;
        std::string left;
        bool clean = zeb_e2e_wait_until([&] { return (left = leftovers()).empty(); }, settle_secs * 1000);
        std::printf("XO left behind after %d s:%s\n", settle_secs, clean ? " nothing" : left.c_str());
        RecordProperty("left_behind", clean ? "" : left);
        if (strict != nullptr || outcomes_known) {
            EXPECT_TRUE(clean) << "left behind:" << left << "\n" << all();
        }
        std::string anomalies;
        for (size_t i = 0; i < acps.size(); i++)
            anomalies += " " + node(i).name + " " + report(i, "blocks")["anomalies"];
        std::printf("XO anomalies:%s\n", anomalies.c_str());
    }
};

class CrmXoShadowE2eTest : public CrmXoE2eTest {
protected:
    CrmXoShadowE2eTest() { shadow = true; }
};

// Several client processes with several channels each: every transaction
// commits on both back ends, once.
TEST_F(CrmXoE2eTest, CleanRunCommitsEveryTransactionOnce)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<pid_t> load;
    for (int k = 0; k < 4; k++)
        load.push_back(client(4, 40));
    for (pid_t p : load)
        EXPECT_EQ(exit_code(p, 180000), 0) << node(FE).output_of(p) << all();
    xo_check_result_t r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
    EXPECT_EQ(r.accepted, 4u * 40u + 1u) << r.summary();
    EXPECT_EQ(r.committed, r.accepted) << r.summary();
    EXPECT_EQ(r.rejected + r.unknown, 0u) << r.summary();
}

// SIGKILL at random moments under load of the targets in ZEB_XO_TARGETS:
// the router, the front end's ACP, a back end's ACP (with its server) and a
// test server alone; each is restarted, and clients that died with their
// ACP or gave up are replaced.  Afterwards the facility commits again, the
// ledgers pass, and no transaction block or journal entry is left behind.
TEST_F(CrmXoE2eTest, KillsUnderLoadApplyNothingTwiceOrHalf)
{
    kill_run(4, "router,fe,be,server");
}

// A back end's test server alone SIGKILLed under load, ZEB_XO_KILLS times
// (default 4), each time replaced by a new server process of the same key
// range that appends to the same ledger.  Each server is its key range's
// only one, so its death takes the key range down: what it had not voted
// is replayed by the router, what it had voted waits in the journal for
// the new server's recovery.  Nothing is lost or applied twice, a fresh
// transaction commits, and the front end keeps nothing once the load
// ends.  (The router keeps a transaction it aborted on a replay that found
// no server until its forget time, 600 s, and a back end may keep a block
// and journal entry meanwhile: what is left there is printed, as the kill
// run does, and judged with ZEB_XO_LEFTOVERS_SECS.)
TEST_F(CrmXoE2eTest, ServerKillsUnderLoadApplyNothingTwiceOrHalf)
{
    ASSERT_NO_FATAL_FAILURE(kill_run(4, "server"));
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return report(FE, "blocks")["fe"] == "0"; }, 30000)) << all();
}

// The shadowed facility: PRT1's primary (xob1 or xobs, whichever serves)
// killed under load and started again, by default, or any of the targets
// in ZEB_XO_TARGETS ("pri" the primary; "be" and "server" xob2's).  Each
// return catches up and serves as the secondary again, with the load
// stopped meanwhile (ZEB_XO_BUSY_RETURN=1: under load); besides the
// ledgers' check, both of PRT1's servers applied the same transactions in
// the same order.
TEST_F(CrmXoShadowE2eTest, PrimaryKillsApplyNothingTwiceOrHalfAndKeepOneOrder)
{
    kill_run(2, "pri");
}

// The same with the killed primary returning under load, at the moments
// of a seed that parted the pair's commit lists: the secondary, taking
// over, served a transaction it held for its CSN after a later one whose
// messages had come first, and a returning secondary served one held for
// its CSN when copied-transaction recovery let its queue go.
TEST_F(CrmXoShadowE2eTest, PrimaryReturningUnderLoadKeepsOneOrder)
{
    quiet_return = false;
    kill_run(2, "pri", 2);
}

// PRT1's primary killed under load; once the secondary has taken over the
// load stops, the killed back end returns and is killed again as soon as
// its catch-up has copied what it missed, before it serves as the
// secondary; then it returns once more.  A transaction it had committed
// from its own entry and that the catch-up copied again must not reach its
// server a second time from the copy that the second kill left in its
// journal.
TEST_F(CrmXoShadowE2eTest, PrimaryKilledAgainInItsCatchUpAppliesNothingTwice)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<pid_t> load;
    stop_file = node(FE).root + "/out/stop-clients";
    for (int k = 0; k < 3; k++)
        load.push_back(client(3, 1000000, {"--timeout", "15000", "--stop-file", stop_file}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    this->load = &load;
    ASSERT_EQ(primary(), B1) << all();
    const size_t mine = prt1_states(B1).size();
    const std::string gain = "E2E-RESULT event=ncf_ev_zeb_be_gain xob1 " + std::string(kFac) + "\n";
    size_t gains_before = count(TR, gain);
    node(B1).kill(acps[B1]);
    ASSERT_TRUE(node(B1).wait_exit(servers[B1], 30000)) << "the server outlived its ACP\n" << all();
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return primary() == B1S; }, 90000)) << "xobs never took PRT1 over\n" << all();
    std::ofstream(stop_file) << "stop\n";
    for (pid_t c : load)
        EXPECT_TRUE(node(FE).wait_exit(c, 120000)) << node(FE).output_of(c);
    this->load = nullptr;

    // Back, and killed again once its shadow recovery has made the copies.
    ASSERT_NO_FATAL_FAILURE(start_acp(B1, common));
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(TR, gain) > gains_before; }, 60000)) << all();
    gains_before = count(TR, gain);
    ASSERT_NO_FATAL_FAILURE(start_server(B1));
    bool copied = zeb_e2e_wait_until(
        [&] {
            std::vector<std::string> v = prt1_states(B1);
            for (size_t k = mine; k < v.size(); k++)
                if (v[k] == "SHD_REC_CPL" || v[k] == "SEC_ACT")
                    return true;
            return false;
        },
        120000);
    ASSERT_TRUE(copied) << "xob1's catch-up never made its copies\n" << all();
    const size_t second = prt1_states(B1).size();
    node(B1).kill(acps[B1]);
    ASSERT_TRUE(node(B1).wait_exit(servers[B1], 30000)) << "the server outlived its ACP\n" << all();
    std::printf("XO xob1 killed again after PRT1 states:");
    for (const std::string &st : prt1_states(B1))
        std::printf(" %s", st.c_str());
    std::printf("\n");

    ASSERT_NO_FATAL_FAILURE(start_acp(B1, common));
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(TR, gain) > gains_before; }, 60000)) << all();
    ASSERT_NO_FATAL_FAILURE(start_server(B1));
    ASSERT_NO_FATAL_FAILURE(secondary_settles(B1, second));
    ASSERT_NO_FATAL_FAILURE(warm_up());
    xo_check_result_t r = settled_check(90000);
    std::printf("XO %s\n", r.summary().c_str());
    EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
    EXPECT_GT(r.accepted, 1u) << r.summary();
}

}  // namespace

namespace {

// A transaction whose reply the client already holds, not yet accepted,
// when its router dies: the front end does not keep it for a replay (only
// a block that is voting is kept) but aborts it with NOCURROU; the back
// end, which lost the router too, aborts it at the server; nothing is
// committed.  (A replayed first reply, the same or a different one, needs
// a replay while the client is still sending, which only a router asks
// for; the front end's own tests cover it.)
TEST_F(CrmXoE2eTest, RouterLostBeforeTheVoteAbortsTheTransaction)
{
    touches_all = false;
    ASSERT_NO_FATAL_FAILURE(start_server(B1, {"--reply-nonce"}));
    ASSERT_NO_FATAL_FAILURE(start_server(B2));
    ASSERT_NO_FATAL_FAILURE(warm_up());
    pid_t c = client(1, 1, {"--msgs-per-tx", "1", "--keys", "150", "--accept-think", "8000", "--timeout", "60000"});
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(FE).output_of(c).find("ZTC msg type=reply") != std::string::npos; }, 30000))
        << all();
    ASSERT_NO_FATAL_FAILURE(restart_acp(TR));
    ASSERT_NO_FATAL_FAILURE(router_gained(false));
    exit_code(c, 90000);
    std::string co = node(FE).output_of(c);
    auto msgs = zeb_e2e_app_lines(co, "ZTC", "msg");
    size_t replies = 0;
    for (auto &m : msgs)
        replies += m["type"] == "reply";
    EXPECT_EQ(replies, 1u) << co;
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back()["type"], "rejected") << co << all();
    EXPECT_EQ(msgs.back()["dsts"], zeb_e2e_hex(ZEB_STS_FATAL(ZEB_STS_NOCURROU))) << co;
    xo_check_result_t r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_EQ(r.txs.count(tid), 1u) << tid << r.summary();
    EXPECT_EQ(r.txs[tid].client, "rejected");
    EXPECT_EQ(r.txs[tid].recv[0], 1) << "the transaction was delivered again\n" << r.summary();
    EXPECT_EQ(r.txs[tid].commit[0], 0) << r.summary();
    // The facility serves on with the router it gained.
    ASSERT_NO_FATAL_FAILURE(warm_up());
}

// The client has accepted and the front end's block is voting (the server
// holds its prepare) when the router dies: the block stays uncertain and
// is replayed to the router the front end gains; the client learns an
// outcome and the back end agrees with it.
TEST_F(CrmXoE2eTest, RouterLostWhileVotingIsReplayedWhenARouterIsGained)
{
    touches_all = false;
    // One thread: another thread's next receive would send the implied
    // accept of the prepare the first one holds.
    ASSERT_NO_FATAL_FAILURE(start_server(B1, {"--explicit-prepare", "--prepare-think", "6000", "--threads", "1"}));
    ASSERT_NO_FATAL_FAILURE(start_server(B2));
    ASSERT_NO_FATAL_FAILURE(warm_up());
    size_t prepares = zeb_e2e_count(srv(B1), "type=prepare");
    pid_t c = client(1, 1, {"--msgs-per-tx", "1", "--keys", "150", "--timeout", "60000"});
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return zeb_e2e_count(srv(B1), "type=prepare") > prepares; }, 30000))
        << all();
    // The client writes its accept line when the call returns, which a
    // busy machine can delay past the server's prepare.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(FE).output_of(c).find("call accept") != std::string::npos; }, 5000))
        << all();
    ASSERT_NO_FATAL_FAILURE(restart_acp(TR));
    ASSERT_NO_FATAL_FAILURE(router_gained(false));
    exit_code(c, 90000);
    std::string co = node(FE).output_of(c);
    xo_check_result_t r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_EQ(r.txs.count(tid), 1u) << tid << r.summary();
    const xo_tx_t &t = r.txs[tid];
    EXPECT_TRUE(t.client == "accepted" || t.client == "rejected") << co << all();
    EXPECT_EQ(t.commit[0], t.client == "accepted" ? 1 : 0) << r.summary();
    std::printf("XO voting replay: client %s, commit lines %d\n", t.client.c_str(), t.commit[0]);
}

}  // namespace
