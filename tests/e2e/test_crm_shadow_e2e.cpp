// A shadowed partition between real ACPs: front end cefe, router cetr and
// back ends cebe and cebf, each with its own journal.  Both back ends
// declare PRT1 (keys 100-199) with SHADOW and NO_STANDBY (all nodes of the
// rig are one site), so the first declared, cebe, is elected primary and
// cebf follows it as the secondary.  With strict ordering the key range
// keeps one commit sequence number per transaction, and the secondary must
// hand transactions to its server in the primary's CSN order.
//
// Each back end runs one test server with one receiving thread, which
// takes one transaction at a time and writes its ledger in that order:
// the primary's ledger is the primary's commit order, and the secondary's
// ledger must be the same list.  Several clients run at once so that the
// router relays the primary's votes while others are still on their way.
#include "crm_e2e_fixture.h"
#include "xo_ledger.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::set<std::string> shd__serving = {"ACTIVE", "REMEMBER", "PRI_ACT"};

class CrmShadowE2eTest : public zeb_crm_e2e_test_t {
protected:
    std::string flags = "shadow+no-standby+strict-order";

    void SetUp() override
    {
        zeb_crm_e2e_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        be_opts = {"--stop-on-term", "--crm-blocks"};
    }

    std::string ledger(size_t i) { return node(i).root + "/out/prt1.ledger"; }

    void serve(size_t i)
    {
        start_server(i, "PRT1", 100, 199, {"--flags", flags, "--ledger", ledger(i)});
    }

    // A load of n transactions; once the secondary has applied ten, the
    // primary's ACP and server are killed; returns when the secondary
    // serves as the primary and the load has ended (its transactions in
    // flight may fail).
    void kill_primary_under_load(int n)
    {
        pid_t load = run(n);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return commits(BE2).size() >= 10; }, 60000)) << everything();
        size_t seen = states(BE2).size();
        node(BE).kill(acps[BE]);
        node(BE).kill(servers[BE]);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return serving_since(BE2, seen); }, 90000))
            << "the secondary never became the primary\n"
            << everything();
        (void)exit_code(load, 120000);
    }

    // The states PRT1 of node i entered, in order.
    std::vector<std::string> states(size_t i)
    {
        return node(i).partition_states("FAC1:PRT1");
    }
    std::string last_state(size_t i)
    {
        std::vector<std::string> v = states(i);
        return v.empty() ? "" : v.back();
    }
    std::string state_text()
    {
        std::string t;
        for (size_t i : {BE, BE2}) {
            t += std::string(names[i]) + ":";
            for (const std::string &s : states(i))
                t += " " + s;
            t += "\n";
        }
        return t;
    }
    bool serving_since(size_t i, size_t from)
    {
        std::vector<std::string> v = states(i);
        for (size_t k = from; k < v.size(); k++)
            if (shd__serving.count(v[k]) != 0)
                return true;
        return false;
    }

    // Transactions of one message each to key 150, n per client.
    pid_t run(int n)
    {
        std::string l = node(FE).root + "/out/client" + std::to_string(client_ledgers.size()) + ".ledger";
        client_ledgers.push_back(l);
        return start_client({"--count", std::to_string(n), "--msgs-per-tx", "1", "--keys", "150", "--ledger", l,
                             "--timeout", "30000"});
    }

    // The transactions a server committed, in its ledger's order.
    std::vector<std::string> commits(size_t i)
    {
        std::vector<std::string> v;
        std::ifstream in(ledger(i));
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string tid, what;
            if (w >> tid >> what && what == "commit")
                v.push_back(tid);
        }
        return v;
    }

    // The clients' ledgers against both servers' (which must also hold the
    // same first commits in the same order) or one server's.
    xo_check_result_t check(bool both, size_t one = BE)
    {
        xo_check_input_t in;
        in.clients = client_ledgers;
        in.servers = {{names[one], ledger(one)}};
        if (both) {
            in.servers.push_back({names[BE2], ledger(BE2)});
            in.same_order = {{names[BE], names[BE2]}};
        }
        in.every_tx_touches_all = true;
        return xo_check(in);
    }

    std::string everything() { return state_text() + all(); }

    // Primary cebe serving, secondary cebf in SEC_ACT, one transaction
    // through both.
    void shadow_pair(bool hostile = false)
    {
        ASSERT_NO_FATAL_FAILURE(form(true, hostile));
        ASSERT_NO_FATAL_FAILURE(serve(BE));
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return serving_since(BE, 0); }, 90000)) << everything();
        ASSERT_NO_FATAL_FAILURE(serve(BE2));
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] { return last_state(BE2) == "SEC_ACT" && shd__serving.count(last_state(BE)) != 0; }, 120000))
            << "primary and secondary never settled\n"
            << everything();
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return exit_code(run(1), 40000) == 0; }, 120000))
            << "no transaction committed through the pair\n"
            << everything();
    }
};

// Transactions commit on the shadowed partition, and both servers applied
// the same transactions in the same order: by CSN under strict ordering,
// in the primary's vote order with CSN grouping.
class CrmShadowOrderE2eTest : public CrmShadowE2eTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(CrmShadowOrderE2eTest, SecondaryCommitsInThePrimarysOrder)
{
    flags = GetParam();
    ASSERT_NO_FATAL_FAILURE(shadow_pair());
    std::vector<pid_t> cs;
    for (int i = 0; i < 4; i++)
        cs.push_back(run(15));
    for (pid_t c : cs)
        EXPECT_EQ(exit_code(c, 120000), 0) << everything();
    xo_check_result_t r;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return (r = check(true)).faults.empty(); }, 60000))
        << r.summary() << "\n"
        << everything();
    EXPECT_GE(r.accepted, 61u) << r.summary();
    // The secondary's commits trail the primary's; wait for the last.
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return commits(BE2).size() >= commits(BE).size(); }, 30000))
        << everything();
    std::vector<std::string> p = commits(BE), s = commits(BE2);
    EXPECT_EQ(p.size(), r.accepted);
    EXPECT_EQ(s, p) << "the secondary applied in another order than the primary";
    // Nothing the engine dropped as impossible on either back end.
    for (size_t i : {BE, BE2})
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << out(i);
    EXPECT_EQ(last_state(BE2), "SEC_ACT") << everything();
}

INSTANTIATE_TEST_SUITE_P(Flags, CrmShadowOrderE2eTest,
                         ::testing::Values("shadow+no-standby+strict-order", "shadow+no-standby"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.index == 0 ? "StrictOrder" : "Grouping");
                         });

// Only the primary's servers speak for a shadowed key range: a broadcast
// from a server of the secondary is dropped without a report (its call
// succeeds), while the primary's servers' broadcasts reach a listening
// client on the front end.
TEST_F(CrmShadowE2eTest, BroadcastsOfTheSecondarysServersAreDropped)
{
    ASSERT_NO_FATAL_FAILURE(shadow_pair());
    const pid_t l = start_client({"--count", "0", "--user-events", "40-50", "--listen-ms", "180000"});
    auto heard = [&](int evt) {
        size_t n = 0;
        for (auto &m : zeb_e2e_app_lines(node(FE).output_of(l), "ZTC", "event"))
            n += m["kind"] == "user" && m["evt"] == std::to_string(evt);
        return n;
    };
    // A short-lived second server of PRT1 on back end i that broadcasts
    // evt once it runs; its output.
    auto broadcast_from = [&](size_t i, int evt) {
        std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", fac, "--partition", "PRT1",
                                         "--seg", "u:4:0", "--low", "100", "--high", "199", "--threads", "1",
                                         "--flags", flags, "--run-ms", "500", "--broadcast", std::to_string(evt)};
        pid_t s = node(i).start("zeb_test_server", argv);
        int st = 0;
        EXPECT_TRUE(node(i).wait_exit(s, 60000, &st)) << node(i).output_of(s);
        return node(i).output_of(s);
    };
    // The listener's subscription has reached the router once a
    // broadcast of the primary's server arrives.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            broadcast_from(BE, 41);
            return zeb_e2e_wait_until([&] { return heard(41) > 0; }, 3000);
        },
        90000))
        << everything();
    const std::string sec = broadcast_from(BE2, 42);
    EXPECT_NE(sec.find("call broadcast"), std::string::npos) << sec;
    EXPECT_NE(sec.find(" sts=" + zeb_e2e_hex(ZEB_STS_OK) + " ms="), std::string::npos) << sec;
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            broadcast_from(BE, 43);
            return zeb_e2e_wait_until([&] { return heard(43) > 0; }, 3000);
        },
        90000))
        << everything();
    // What the secondary's server sent would have come by now.
    (void)zeb_e2e_wait_until([&] { return heard(42) > 0; }, 3000);
    EXPECT_EQ(heard(42), 0u) << node(FE).output_of(l) << everything();
    node(FE).kill(l);
}

// The primary's ACP and server die under load: the secondary becomes the
// primary, finishes the load and commits new work, each accepted
// transaction applied on it once.
TEST_F(CrmShadowE2eTest, SecondaryTakesOverAfterThePrimaryIsKilled)
{
    ASSERT_NO_FATAL_FAILURE(shadow_pair());
    ASSERT_NO_FATAL_FAILURE(kill_primary_under_load(200));
    size_t before = commits(BE2).size();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return exit_code(run(3), 40000) == 0; }, 120000))
        << "no transaction committed after the take-over\n"
        << everything();
    EXPECT_GE(commits(BE2).size(), before + 3) << everything();
    // Every transaction a client saw accepted, before or after the kill,
    // is applied once on the back end that is left.
    xo_check_result_t r;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return (r = check(false, BE2)).faults.empty(); }, 60000))
        << r.summary() << "\n"
        << everything();
    EXPECT_TRUE(node(BE2).running(acps[BE2])) << everything();
}

// The killed primary comes back: its ACP and server start again, its
// partition catches up from the new primary's journal (copies of what
// was committed while it was away) and becomes the secondary; new work
// commits on both, and both servers applied the same transactions, each
// once, in the same order.
TEST_F(CrmShadowE2eTest, KilledPrimaryReturnsAsSecondaryAndCatchesUp)
{
    ASSERT_NO_FATAL_FAILURE(shadow_pair());
    ASSERT_NO_FATAL_FAILURE(kill_primary_under_load(60));
    // Work committed while cebe is away: cebe must get it by copy.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return exit_code(run(5), 40000) == 0; }, 120000))
        << "no transaction committed after the take-over\n"
        << everything();
    const size_t away = commits(BE2).size();

    // cebe returns: its old ledger goes on.
    const size_t back = states(BE).size();
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
    ASSERT_NO_FATAL_FAILURE(serve(BE));
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::vector<std::string> v = states(BE);
            return v.size() > back && v.back() == "SEC_ACT";
        },
        120000))
        << "the returning primary never became the secondary\n"
        << everything();
    {
        std::vector<std::string> v = states(BE);
        bool caught_up = false;
        for (size_t k = back; k < v.size(); k++)
            caught_up = caught_up || v[k] == "SHD_REC" || v[k] == "CATCHUP";
        EXPECT_TRUE(caught_up) << "no shadow recovery on the way back\n" << state_text();
    }
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return commits(BE).size() >= away; }, 60000))
        << "the copies never reached the returning server\n"
        << everything();

    // New work through the pair again.
    std::vector<pid_t> cs;
    for (int i = 0; i < 3; i++)
        cs.push_back(run(10));
    for (pid_t c : cs)
        EXPECT_EQ(exit_code(c, 120000), 0) << everything();
    xo_check_result_t r;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return (r = check(true)).faults.empty(); }, 60000))
        << r.summary() << "\n"
        << everything();
    // The checker compared both servers' first commits: the same list.
    // A transaction whose commit cebe's server had written, but not its
    // journal, when it died comes to it again flagged uncertain (the
    // server's to look up), which the checker allows.
    EXPECT_GE(commits(BE2).size(), away + 30);
    EXPECT_EQ(last_state(BE), "SEC_ACT") << everything();
    // What either back end still holds after 30 s is printed, not judged,
    // as the exactly-once test's short form does: in about half the runs
    // the new primary keeps a few committed transactions that the router
    // has forgotten until its own forget scan.  (Anomalies are not judged
    // either: the returning back end's recovery crosses the router's
    // forgetting of what it committed meanwhile, and such late messages
    // are dropped and counted.)
    for (size_t i : {BE, BE2}) {
        (void)zeb_e2e_wait_until([&] { return blocks(i)["be"] == "0" && last_result(i, "jnl-txs") == 0; }, 30000);
        std::printf("shadow fail-back: %s left behind after 30 s: be=%s jnl-txs=%lld, anomalies %s\n", names[i],
                    blocks(i)["be"].c_str(), last_result(i, "jnl-txs"), blocks(i)["anomalies"].c_str());
    }
}

// A primary left alone keeps what it commits in pri_done for its shadow's
// copy.  When the operator gives up on that shadow, SET TRANSACTION from
// pri_done to done (which always works on the journal file, even on a
// running node) lets those entries go: every one is counted and logged, a
// second request finds none, the partition serves on, and what it commits
// afterwards can be let go by its id alone.
TEST_F(CrmShadowE2eTest, SetTransactionDeclaresTheLonePrimarysTransactionsDone)
{
    be_opts.push_back("--count-flushes");
    ASSERT_NO_FATAL_FAILURE(shadow_pair());
    ASSERT_NO_FATAL_FAILURE(kill_primary_under_load(20));
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return exit_code(run(5), 40000) == 0; }, 120000))
        << "no transaction committed after the take-over\n"
        << everything();
    // A client is answered before its transaction's server has acknowledged
    // the commit: the pri_done records are written once cebf's journal has
    // written nothing for 2.5 s.
    auto journal_settled = [&] {
        uint64_t seen = UINT64_MAX;
        auto since = std::chrono::steady_clock::now();
        return zeb_e2e_wait_until(
            [&] {
                if (flushes(BE2) != seen) {
                    seen = flushes(BE2);
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(2500);
            },
            60000);
    };
    ASSERT_TRUE(journal_settled()) << out(BE2);

    const std::string ops = node(BE2).root + "/out/settx.script";
    const std::string by_prt = "21=" + fac + " 51=PRT1 ";
    std::ofstream(ops) << "settx 5 " << by_prt << "154=5 / 154=4\n"
                       << "wait closed chan=5\n"
                       << "settx 6 " << by_prt << "154=5 / 154=4\n";
    pid_t op = node(BE2).start_child("app", "fake-app", {std::to_string(acps[BE2]), ops});
    ASSERT_GT(op, 0);
    auto answer = [&](int chan) {
        const std::string key = "closed chan=" + std::to_string(chan) + " ";
        std::string line;
        (void)zeb_e2e_wait_until(
            [&] {
                const std::string o = node(BE2).output_of(op);
                size_t at = o.find(key);
                if (at == std::string::npos)
                    return false;
                line = o.substr(at + key.size(), o.find('\n', at) - at - key.size());
                return true;
            },
            60000);
        return line;
    };
    const std::string first = answer(5);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, std::regex("sts=0x" + zeb_e2e_hex(ZEB_STS_SETTRANDONE) + " fac=0 n=(\\d+)")))
        << first << "\n"
        << node(BE2).output_of(op) << node(BE2).log_text();
    const size_t n = std::stoul(m[1]);
    EXPECT_GE(n, 5u) << "the five committed alone";
    EXPECT_EQ(answer(6), "sts=0x" + zeb_e2e_hex(ZEB_STS_TXNOTFOUND) + " fac=0 n=0") << node(BE2).output_of(op);
    const std::string log = node(BE2).log_text();
    EXPECT_EQ(zeb_e2e_count(log, "journal state changed from zeb_tx_jnl_pri_done to zeb_tx_jnl_done"), n) << log;
    EXPECT_NE(log.find(std::to_string(n) + " transactions updated in partition PRT1 of facility " + fac),
              std::string::npos)
        << log;

    // The partition serves on, and what it commits now is kept again.
    const size_t before = commits(BE2).size();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return exit_code(run(1), 40000) == 0; }, 60000)) << everything();
    ASSERT_TRUE(journal_settled()) << out(BE2);
    EXPECT_GE(commits(BE2).size(), before + 1) << everything();
    // That one, named by its id, goes alone (the scan reads on to find it);
    // named again, it is no longer there.
    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_GE(tid.size(), 26u);
    const std::string named = by_prt + "156=" + tid.substr(tid.size() - 26) + " 154=5 / 154=4\n";
    std::ofstream(ops, std::ios::app) << "settx 7 " << named << "wait closed chan=7\n"
                                      << "settx 8 " << named;
    EXPECT_EQ(answer(7), "sts=0x" + zeb_e2e_hex(ZEB_STS_SETTRANDONE) + " fac=0 n=1") << node(BE2).output_of(op);
    EXPECT_EQ(answer(8), "sts=0x" + zeb_e2e_hex(ZEB_STS_TXNOTFOUND) + " fac=0 n=0") << node(BE2).output_of(op);
    std::ofstream(ops, std::ios::app) << "exit\n";
    EXPECT_TRUE(node(BE2).wait_exit(op, 30000));
    node(BE2).kill(servers[BE2]);
    EXPECT_TRUE(node(BE2).stop(acps[BE2], 15000)) << node(BE2).log_text();
    std::string o;
    ASSERT_EQ(node(BE2).run_child("crm-jstate", {fac}, 30000, &o), 0) << o;
    size_t pri_done = 0;
    std::istringstream in(o);
    for (std::string line; std::getline(in, line);)
        pri_done += std::regex_search(line, std::regex("E2E-RESULT tx=\\d+ .* state=5\\b"));
    EXPECT_EQ(pri_done, 0u) << o;
}

} // namespace

namespace {

// A hostile router of the facility (node ceho, the driver's scripted
// sender in place of an engine) speaks to the shadow secondary cebf while
// real clients commit through cetr.  A router may send a back end codes
// 17 and 19, so its messages pass the dispatcher's role check and reach
// the handlers: primary's votes (19) for transactions nobody knows, for
// transactions of its own with CSN 0, CSNs far ahead of the queue, ahead
// within the window (held), behind it, repeated and moved, and with
// lengths no vote has; deadlock checks (17) for unknown transactions and
// closing ones about its own, in floods past the per-tick bound.  The
// secondary must stay up, serve the clients in the primary's order (the
// two ledgers hold the same commits in the same order), commit nothing of
// the hostile node's, keep its memory and its operator log bounded from
// one round of the attack to the next, and hold none of the hostile
// node's blocks once it has aborted them.
class CrmShadowHostileE2eTest : public CrmShadowE2eTest {
protected:
    void SetUp() override
    {
        CrmShadowE2eTest::SetUp();
        hostile_role = "T";
        hostile_target = "cebf";
    }
    void send(const std::string &lines) { std::ofstream(script, std::ios::app) << lines; }
    long rss_kb(pid_t p)
    {
        std::ifstream in("/proc/" + std::to_string(p) + "/status");
        for (std::string l; std::getline(in, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::atol(l.c_str() + 6);
        return -1;
    }
    // One round of the attack on transactions base.. of the hostile node.
    std::string round(int base, const std::string &kr)
    {
        auto tx = [&](int k) { return std::to_string(base + k); };
        auto pri_vote = [&](int k, const std::string &csn) {
            return "as 19 vote " + tx(k) + " " + kr + " 1 1 1 " + csn + "\n";
        };
        std::string s;
        // Its own transactions: 0 gets CSN 0, 1 a CSN a million ahead,
        // 2..41 CSNs 40000.. (ahead, within the window: held), 50 a CSN
        // behind the queue (served at once) and then another CSN, 51 and
        // 52 read-only with one CSN between them.
        for (int k : {0, 1, 50})
            s += "enq " + tx(k) + " " + kr + " 1 1 @150\n";
        for (int k = 2; k < 42; k++)
            s += "enq " + tx(k) + " " + kr + " 1 1 @150\n";
        for (int k : {51, 52})
            s += "enq " + tx(k) + " " + kr + " 1 1 @150 readonly\n";
        s += pri_vote(0, "0") + pri_vote(1, "0x100000");
        for (int k = 2; k < 42; k++)
            s += pri_vote(k, std::to_string(40000 + k));
        s += pri_vote(50, "0xffffff00") + pri_vote(50, "0xffffff01") + pri_vote(50, "0xffffff00");
        s += pri_vote(51, "0xffffff10") + pri_vote(52, "0xffffff10");
        // Floods.
        s += "flood 3000 as 19 vote 900000 " + kr + " 1 1 1 7\n";
        s += "flood 2000 " + pri_vote(0, "0");
        s += "flood 2000 " + pri_vote(1, "0x100000");
        s += "flood 1000 " + pri_vote(2, "0x200000");
        s += "flood 1000 rawtx 900001 17 96\n";
        s += "flood 1000 dlk " + tx(0) + " " + tx(0) + "\n";
        s += "flood 1000 dlk " + tx(2) + " " + tx(0) + "\n";
        for (int len : {67, 68, 111, 113, 300})
            s += "rawtx " + tx(0) + " 19 " + std::to_string(len) +
                 (len >= 88 ? " 68=" + kr.substr(2) + " 84=0xffffffff" : std::string()) + "\n";
        for (int len : {95, 97})
            s += "rawtx " + tx(0) + " 17 " + std::to_string(len) + "\n";
        s += "sleep 3000\n";
        for (int k : {0, 1, 50, 51, 52})
            s += "abort " + tx(k) + " 0\nforget " + tx(k) + "\n";
        for (int k = 2; k < 42; k++)
            s += "abort " + tx(k) + " 0\nforget " + tx(k) + "\n";
        return s;
    }
};

TEST_F(CrmShadowHostileE2eTest, HostileRouterCannotDisorderOrSwampTheSecondary)
{
    ASSERT_NO_FATAL_FAILURE(shadow_pair(true));
    const std::string kr = krid_of_prt1(BE2);
    ASSERT_FALSE(kr.empty()) << node(BE2).log_text();
    EXPECT_EQ(krid_of_prt1(BE), kr);

    const pid_t sec = acps[BE2];
    std::vector<long> rss;
    std::vector<size_t> log_bytes;
    for (int r = 0; r < 2; r++) {
        // Real clients commit through the pair during the attack.
        const size_t before = commits(BE2).size();
        std::vector<pid_t> cs = {run(25), run(25)};
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return commits(BE2).size() >= before + 5; }, 60000)) << everything();
        const std::string mark = "round" + std::to_string(r);
        const long anomalies0 = std::atol(blocks(BE2)["anomalies"].c_str());
        send(round(1000 * (r + 1), kr) + "report " + mark + "\n");
        expect_line(HOST, "note=" + mark, 180000);
        // Each dropped vote is counted once, and nothing else: 3000 for the
        // unknown transaction, 2000 + 1 with CSN 0, 2000 + 1 far ahead,
        // 1000 moving a held one, 1 moving the one served.  (A wrong
        // length never reaches the handler.)  So the held ones were held
        // and the others served as the table says.
        const long want = anomalies0 + 8003;
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return std::atol(blocks(BE2)["anomalies"].c_str()) >= want; }, 20000))
            << out(BE2);
        EXPECT_EQ(std::atol(blocks(BE2)["anomalies"].c_str()), want) << out(BE2);
        EXPECT_EQ(zeb_e2e_count(out(HOST), "E2E-RESULT sent=flood "), 7u * (r + 1)) << out(HOST);
        EXPECT_EQ(zeb_e2e_count(out(HOST), " failed=0"), 7u * (r + 1)) << "a flood was not sent whole\n" << out(HOST);
        for (pid_t c : cs)
            EXPECT_EQ(exit_code(c, 120000), 0) << everything() << out(HOST);
        ASSERT_TRUE(node(BE2).running(sec)) << everything();
        rss.push_back(rss_kb(sec));
        log_bytes.push_back(node(BE2).log_text().size());
        std::printf("hostile router round %d: secondary VmRSS %ld kB, operator log %zu bytes, anomalies %s\n", r,
                    rss.back(), log_bytes.back(), blocks(BE2)["anomalies"].c_str());
    }
    EXPECT_EQ(zeb_e2e_count(out(HOST), "E2E-RESULT bad-line="), 0u) << out(HOST);
    EXPECT_GT(std::atol(blocks(BE2)["anomalies"].c_str()), 10000) << "the attack never reached the handlers\n"
                                                                   << out(BE2);
    // A second round costs what the first did, or little more.
    EXPECT_LT(rss[1] - rss[0], 4096) << "the secondary's memory grows with the attack";
    EXPECT_LT(log_bytes[1] - log_bytes[0], 16384u) << "the operator log grows with the attack\n"
                                                    << node(BE2).log_text();

    // Fresh work after the attack, then the order check: every client
    // transaction once on both, in one order, none of the hostile node's.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return exit_code(run(3), 40000) == 0; }, 120000)) << everything();
    xo_check_result_t res;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return (res = check(true)).faults.empty(); }, 60000))
        << res.summary() << "\n"
        << everything();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return commits(BE2).size() >= commits(BE).size(); }, 30000))
        << everything();
    EXPECT_EQ(commits(BE2), commits(BE)) << "the secondary applied in another order than the primary";
    EXPECT_EQ(commits(BE).size(), res.accepted) << res.summary();
    EXPECT_EQ(last_state(BE2), "SEC_ACT") << everything();
    // Nothing of the hostile node's is held once it aborted it all.
    EXPECT_TRUE(blocks_become(BE2, "be", "0", 60000)) << out(BE2);
    std::ifstream in(ledger(BE2));
    size_t reached = 0;
    for (std::string line; std::getline(in, line);)
        reached += line.find("-e2e0c0de-") != std::string::npos && line.find(" recv ") != std::string::npos;
    std::printf("hostile router: %zu of its transactions reached the secondary's server\n", reached);
}

} // namespace
