// The transaction engine between real ACPs: a front end, a router and a back
// end, each a node of its own (own root, own network namespace, own port
// daemon), one facility with those roles; the back end journals on a real
// file.  A test server (tools/zeb_test_server) serves one key range on the
// back end and the test client (tools/zeb_test_client) runs transactions
// on the front end.  Optionally a second back end with a second key range,
// and a node of the test's own that speaks engine messages to the router
// over its real link (the ACP driver's scripted sender, e2e_crm_router.cpp).
//
// Every ACP runs with the driver's --crm-blocks, so each node reports its
// engine's transaction blocks and anomaly count as they change.
#ifndef ZEB_TESTS_E2E_CRM_E2E_FIXTURE_H
#define ZEB_TESTS_E2E_CRM_E2E_FIXTURE_H

#include "acp_test.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

class zeb_crm_e2e_test_t : public zeb_e2e_acp_test_t {
protected:
    // Node indexes; BE2 and HOST exist only when asked for.
    static constexpr size_t FE = 0, TR = 1, BE = 2, BE2 = 3, HOST = 4;
    const std::string fac = "FAC1";
    const char *names[5] = {"cefe", "cetr", "cebe", "cebf", "ceho"};
    std::vector<std::string> common;
    std::string script; // the scripted sender's file (with a hostile node)
    std::map<size_t, pid_t> servers;
    // The back ends' own driver options.
    std::vector<std::string> be_opts = {"--stop-on-term"};
    // More settings of every node, and (when not empty) a journal root
    // that every node names in its INI file: back ends that share it may
    // serve each other's journals.
    zeb_e2e_env_t extra_env;
    std::string jnl_root;
    // Node ceho (index HOST) runs a plain front end of the facility, a
    // second one beside cefe (not with hostile); set before form().
    bool second_fe = false;
    // More driver options for every node's ACP; set before form().
    std::vector<std::string> extra_opts;
    // The hostile node's role in the facility and the node its scripted
    // sender speaks to; set before form().  As a router ("T") it may send
    // the back ends what only routers send, and is started last, so that
    // the front end keeps cetr as its router.
    std::string hostile_role = "F";
    std::string hostile_target = "cetr";

    // The facility's nodes and their ACPs.  second_be adds back end cebf;
    // hostile adds node ceho, a front end of the facility whose ACP runs
    // the scripted sender towards the router instead of an engine.
    void form(bool second_be = false, bool hostile = false)
    {
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"}};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<std::string> nodes = {names[FE], names[TR], names[BE]};
        if (second_be || hostile || second_fe)
            nodes.push_back(names[BE2]);
        if (hostile || second_fe)
            nodes.push_back(names[HOST]);
        // Without the second back end its node is made (the hostile node's
        // index stays 4) but runs nothing and is no node of the facility.
        make_nodes(nodes, std::vector<zeb_e2e_env_t>(nodes.size(), env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        if (!jnl_root.empty())
            for (size_t i = 0; i < nodes.size(); i++)
                std::ofstream(node(i).root + "/zeb.ini")
                    << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << jnl_root << "\n";
        common = {"--relink", "--no-callout", "--crm-blocks", "--facility", fac,
                  "--node",   "cefe:F",       "--node",       "cetr:T",     "--node", "cebe:B"};
        if (second_be)
            common.insert(common.end(), {"--node", "cebf:B"});
        if (hostile || second_fe)
            common.insert(common.end(), {"--node", "ceho:" + (hostile ? hostile_role : std::string("F"))});
        common.insert(common.end(), extra_opts.begin(), extra_opts.end());
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        if (second_be) {
            ASSERT_NO_FATAL_FAILURE(create_journal(BE2));
        }
        acps.assign(nodes.size(), -1);
        ASSERT_NO_FATAL_FAILURE(start_acp(TR, common));
        for (size_t i : {BE, BE2}) {
            if (i == BE2 && !second_be)
                continue;
            ASSERT_NO_FATAL_FAILURE(start_acp(i, common, be_opts));
            expect_line(TR, "event=ncf_ev_zeb_be_gain " + std::string(names[i]) + " " + fac + "\n", 60000);
        }
        ASSERT_NO_FATAL_FAILURE(start_acp(FE, common));
        expect_line(FE, "event=ncf_ev_fe_zeb_gain cetr " + fac + "\n", 60000);
        if (second_fe && !hostile) {
            ASSERT_NO_FATAL_FAILURE(start_acp(HOST, common));
            expect_line(HOST, "event=ncf_ev_fe_zeb_gain cetr " + fac + "\n", 60000);
        }
        if (hostile) {
            script = node(HOST).root + "/out/hostile.script";
            std::ofstream(script) << "be " << hostile_target << "\n";
            ASSERT_NO_FATAL_FAILURE(start_acp(HOST, common, {"--crm-router", script}));
            expect_line(HOST, "linked=" + hostile_target, 60000);
        }
        ASSERT_FALSE(HasFailure());
    }

    static std::string app_binary(const char *name) { return std::string(ZEB_TEST_BINARY_DIR) + "/" + name; }

    // The test server of partition `prt` (keys low..high in the first 4
    // bytes) on back end i; waits for its opened message.
    // One receiving thread: the channel carries one transaction at a time,
    // and a second thread would take a recovered transaction's prepare
    // (and with it the implied accept) while the first one still holds
    // its message.
    void start_server(size_t i, const std::string &prt, uint32_t low, uint32_t high,
                      const std::vector<std::string> &more = {})
    {
        std::vector<std::string> argv = {app_binary("zeb_test_server"),
                                         "--facility", fac, "--partition", prt, "--seg", "u:4:0",
                                         "--low", std::to_string(low), "--high", std::to_string(high),
                                         "--threads", "1", "--timeout", "-1"};
        argv.insert(argv.end(), more.begin(), more.end());
        servers[i] = node(i).start("zeb_test_server", argv);
        ASSERT_GT(servers[i], 0);
        // The opened message comes first, but with several receiving
        // threads another one's line (a recovered delivery) may be
        // printed before it.
        std::map<std::string, std::string> opened;
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] {
                for (auto &m : srv_lines(i, "msg"))
                    if (m["type"] == "opened") {
                        opened = m;
                        return true;
                    }
                return false;
            },
            90000))
            << all();
        ASSERT_EQ(opened["dsts"], zeb_e2e_hex(ZEB_STS_OK)) << all();
    }

    // Runs the test client on the front end with these options (after
    // --facility) and waits for it to end; its exit status in *status.
    std::string run_client(const std::vector<std::string> &args, int *status = nullptr, int ms = 90000)
    {
        pid_t c = start_client(args);
        int st = -1;
        EXPECT_TRUE(node(FE).wait_exit(c, ms, &st)) << all(c);
        if (status)
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return node(FE).output_of(c);
    }
    pid_t start_client(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {app_binary("zeb_test_client"), "--facility", fac, "--size", "100", "--count", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t c = node(FE).start("zeb_test_client", argv);
        EXPECT_GT(c, 0);
        client_pids.push_back(c);
        return c;
    }

    // Ledgered clients: each run of the test client keeps a ledger of its
    // own (the exactly-once checker reads them all); every transaction
    // sends one message to each of the keys 150 and 350.
    std::vector<std::string> client_ledgers;
    pid_t client(int count, const std::vector<std::string> &more = {})
    {
        std::string l = node(FE).root + "/out/client" + std::to_string(client_ledgers.size()) + ".ledger";
        client_ledgers.push_back(l);
        std::vector<std::string> args = {"--count", std::to_string(count), "--msgs-per-tx", "2",
                                         "--keys",  "150,350",             "--ledger",      l};
        args.insert(args.end(), more.begin(), more.end());
        return start_client(args);
    }
    // The client's exit code; -1 when it did not end in time or by a signal.
    int exit_code(pid_t p, int ms)
    {
        int st = 0;
        if (!node(FE).wait_exit(p, ms, &st))
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The last "<key>=N" the ACP of node i reported (-1: none yet).
    long long last_result(size_t i, const std::string &key)
    {
        std::string o = out(i), k = "E2E-RESULT " + key + "=";
        size_t at = o.rfind(k);
        return at == std::string::npos ? -1 : std::strtoll(o.c_str() + at + k.size(), nullptr, 10);
    }
    // The journal writes node i finished (its ACP runs with --count-flushes).
    uint64_t flushes(size_t i)
    {
        long long f = last_result(i, "flushes");
        return f < 0 ? 0 : (uint64_t)f;
    }
    // Back end i's journal holds no transaction and has written nothing
    // for 2.5 s (its reports come each second; --crm-blocks and
    // --count-flushes).
    bool journal_quiet(size_t i)
    {
        using clock = std::chrono::steady_clock;
        uint64_t seen = UINT64_MAX;
        clock::time_point since = clock::now();
        return zeb_e2e_wait_until(
            [&] {
                uint64_t f = flushes(i);
                if (f != seen) {
                    seen = f;
                    since = clock::now();
                }
                return clock::now() - since >= std::chrono::milliseconds(2500) && last_result(i, "jnl-txs") == 0;
            },
            60000);
    }

    // A ledgered client of one transaction (120 s time-out) that back end
    // i has voted, its VOTE record on disk, while the server of back end
    // `holder` holds its prepare (that server thinks before it answers).
    // The client's pid; -1, with the failure reported, when it did not get
    // that far.
    pid_t client_voted_on(size_t i, size_t holder)
    {
        const size_t prepares = zeb_e2e_count(srv(i), "call prepare");
        const size_t held_before = zeb_e2e_count(srv(holder), "type=prepare");
        const uint64_t f0 = flushes(i);
        pid_t c = client(1, {"--timeout", "120000"});
        bool held = zeb_e2e_wait_until(
            [&] {
                return zeb_e2e_count(srv(i), "call prepare") > prepares &&
                       zeb_e2e_count(srv(holder), "type=prepare") > held_before;
            },
            60000);
        EXPECT_TRUE(held) << all();
        // The vote leaves i once its VOTE record is on disk.
        bool flushed = held && zeb_e2e_wait_until([&] { return flushes(i) > f0; }, 10000);
        EXPECT_TRUE(flushed) << all();
        return flushed ? c : -1;
    }

    std::string srv(size_t i) { return servers.count(i) ? node(i).output_of(servers[i]) : ""; }
    std::vector<std::map<std::string, std::string>> srv_lines(size_t i, const std::string &what)
    {
        return zeb_e2e_app_lines(srv(i), "ZTS", what);
    }
    // The server's messages of one type.
    std::vector<std::map<std::string, std::string>> srv_msgs(size_t i, const std::string &type)
    {
        std::vector<std::map<std::string, std::string>> v;
        for (auto &m : srv_lines(i, "msg"))
            if (m["type"] == type)
                v.push_back(m);
        return v;
    }
    static std::vector<std::map<std::string, std::string>> msgs_of(const std::string &out, const std::string &type)
    {
        std::vector<std::map<std::string, std::string>> v;
        for (auto &m : zeb_e2e_app_lines(out, "ZTC", "msg"))
            if (m["type"] == type)
                v.push_back(m);
        return v;
    }

    // The last "blocks=" report of node i as its key=value pairs.
    std::map<std::string, std::string> blocks(size_t i)
    {
        std::map<std::string, std::string> m;
        std::string o = out(i), key = "E2E-RESULT blocks=";
        size_t at = o.rfind(key);
        if (at == std::string::npos)
            return m;
        std::istringstream w(o.substr(at + key.size(), o.find('\n', at) - at - key.size()));
        for (std::string kv; w >> kv;)
            if (size_t eq = kv.find('='); eq != std::string::npos)
                m[kv.substr(0, eq)] = kv.substr(eq + 1);
        return m;
    }
    // The key range of partition PRT1 as node i's operator log names it
    // ("0x%08x"), or "" before the log names it.
    std::string krid_of_prt1(size_t i)
    {
        std::smatch m;
        std::string log = node(i).log_text();
        static const std::regex re("([0-9]+)/FAC1:PRT1");
        if (!std::regex_search(log, m, re))
            return "";
        char t[16];
        std::snprintf(t, sizeof t, "0x%08x", (unsigned)std::stoul(m[1]));
        return t;
    }
    // Waits until node i reports `role` blocks (fe, tr, be) equal to n.
    bool blocks_become(size_t i, const std::string &role, const std::string &n, int ms = 30000)
    {
        return zeb_e2e_wait_until([&] { return blocks(i)[role] == n; }, ms);
    }

    std::string all(pid_t client = -1)
    {
        std::string t;
        if (client > 0)
            t += "--- client:\n" + node(FE).output_of(client);
        else
            for (pid_t c : client_pids)
                t += "--- client:\n" + node(FE).output_of(c);
        for (auto &[i, p] : servers)
            t += "--- server on " + std::string(names[i]) + ":\n" + node(i).output_of(p);
        for (size_t i = 0; i < acps.size(); i++)
            if (acps[i] > 0)
                t += "--- " + std::string(names[i]) + " ACP:\n" + out(i);
        return t;
    }

    std::vector<pid_t> client_pids;
};

#endif
