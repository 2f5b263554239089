// Servers of the engine's back ends between real ACPs (crm_e2e_fixture.h):
// what a server channel hears of its key range's role as ZEB events, and a
// key range pinned by a front end that never finishes its transaction.
//
// The test servers ask for the events 108-113 at their open and print each
// one as a msg line with type=zeb-event and its number; the tests read the
// numbers in the order the server received them.
#include "crm_e2e_fixture.h"

#include "zeb/zeb.h"

#include <chrono>
#include <algorithm>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> srv__events = {"--events", "108-113"};

class CrmSrvE2eTest : public zeb_crm_e2e_test_t {
protected:
    // The ZEB event numbers server i received, in order.
    std::vector<int> events(size_t i)
    {
        std::vector<int> v;
        for (auto &m : srv_msgs(i, "zeb-event"))
            v.push_back(std::atoi(m["evt"].c_str()));
        return v;
    }
    static std::string text(const std::vector<int> &v)
    {
        std::string t;
        for (int e : v)
            t += (t.empty() ? "" : " ") + std::to_string(e);
        return "[" + t + "]";
    }
    // Waits until server i has received at least n events.
    bool events_reach(size_t i, size_t n, int ms = 60000)
    {
        return zeb_e2e_wait_until([&] { return events(i).size() >= n; }, ms);
    }
    std::string crm_calls()
    {
        std::ifstream f(node(BE).root + "/out/crm_calls.log");
        std::stringstream t;
        t << f.rdbuf();
        return t.str();
    }
    std::vector<std::string> log_lines(size_t i, const std::string &piece)
    {
        std::vector<std::string> v;
        std::istringstream in(node(i).log_text());
        for (std::string l; std::getline(in, l);)
            if (l.find(piece) != std::string::npos)
                v.push_back(l);
        return v;
    }
};

// A plain back end: its server hears "primary" and then "recovery
// complete" once the key range is active, and nothing more while the
// role stays, transactions or not.  A server of the same partition on the
// second back end is declared as the standby and hears "standby" once.
TEST_F(CrmSrvE2eTest, PlainBackEndServerHearsPrimaryThenRecoveryCompleteAndTheStandbyStandby)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, srv__events));
    ASSERT_TRUE(events_reach(BE, 2)) << text(events(BE)) << "\n" << all();
    EXPECT_EQ(events(BE), (std::vector<int>{ZEB_EVTNUM_SRPRIMARY, ZEB_EVTNUM_SRRECOVERCMPL})) << all();
    int st = -1;
    run_client({"--msg", "150", "--timeout", "30000"}, &st);
    EXPECT_EQ(st, 0) << all();
    // The scan gives a free server its due events every second: none is due.
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return events(BE).size() > 2; }, 4000)) << text(events(BE)) << all();

    // The standby's open is answered as a standby declaration.
    std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", fac, "--partition", "PRT1",
                                     "--seg", "u:4:0", "--low", "100", "--high", "199", "--threads", "1",
                                     "--timeout", "-1", "--events", "108-113"};
    servers[BE2] = node(BE2).start("zeb_test_server", argv);
    ASSERT_GT(servers[BE2], 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return !srv_msgs(BE2, "opened").empty(); }, 90000)) << all();
    EXPECT_EQ(srv_msgs(BE2, "opened")[0]["dsts"], zeb_e2e_hex(ZEB_STS_SRVDCLSBY)) << all();
    ASSERT_TRUE(events_reach(BE2, 1, 30000)) << all();
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return events(BE2).size() > 1; }, 4000)) << text(events(BE2)) << all();
    EXPECT_EQ(events(BE2), std::vector<int>{ZEB_EVTNUM_SRSTANDBY}) << all();
    EXPECT_EQ(events(BE).size(), 2u) << text(events(BE)) << all();
}

// A shadow pair: the primary hears "primary", "recovery complete" and,
// when the secondary joins, "gained shadow partner"; the secondary hears
// "secondary" and "recovery complete".  The secondary's node dies: the
// primary hears "lost shadow partner"; it comes back: "gained shadow
// partner" again, with no new "primary".
TEST_F(CrmSrvE2eTest, ShadowPairHearsSecondaryAndTheLossAndReturnOfThePartner)
{
    const std::vector<std::string> opts = {"--flags", "shadow+no-standby", "--events", "108-113"};
    be_opts = {"--stop-on-term", "--crm-blocks"};
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, opts));
    ASSERT_TRUE(events_reach(BE, 2)) << text(events(BE)) << "\n" << all();
    EXPECT_EQ(events(BE), (std::vector<int>{ZEB_EVTNUM_SRPRIMARY, ZEB_EVTNUM_SRRECOVERCMPL})) << all();

    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT1", 100, 199, opts));
    ASSERT_TRUE(events_reach(BE2, 2, 120000)) << text(events(BE2)) << "\n" << all();
    EXPECT_EQ(events(BE2), (std::vector<int>{ZEB_EVTNUM_SRSECONDARY, ZEB_EVTNUM_SRRECOVERCMPL})) << all();
    ASSERT_TRUE(events_reach(BE, 3)) << text(events(BE)) << "\n" << all();
    EXPECT_EQ(events(BE)[2], ZEB_EVTNUM_SRSHADOWGAIN) << text(events(BE)) << all();
    int st = -1;
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            run_client({"--msg", "150", "--timeout", "20000"}, &st, 40000);
            return st == 0;
        },
        120000))
        << "no transaction through the pair\n"
        << all();

    // The partner's node dies.
    node(BE2).kill(acps[BE2]);
    node(BE2).kill(servers[BE2]);
    ASSERT_TRUE(events_reach(BE, 4)) << text(events(BE)) << "\n" << all();
    EXPECT_EQ(events(BE)[3], ZEB_EVTNUM_SRSHADOWLOST) << text(events(BE)) << all();

    // It comes back.
    servers.erase(BE2);
    ASSERT_NO_FATAL_FAILURE(start_acp(BE2, common, be_opts));
    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT1", 100, 199, opts));
    ASSERT_TRUE(events_reach(BE, 5, 120000)) << text(events(BE)) << "\n" << all();
    EXPECT_EQ(events(BE)[4], ZEB_EVTNUM_SRSHADOWGAIN) << text(events(BE)) << all();
    // The returning secondary catches up through a copied transaction:
    // it hears "secondary" when it gets it.
    ASSERT_TRUE(events_reach(BE2, 1, 120000)) << text(events(BE2)) << all();
    EXPECT_EQ(events(BE2).front(), ZEB_EVTNUM_SRSECONDARY) << text(events(BE2)) << all();
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return events(BE).size() > 5; }, 3000)) << text(events(BE)) << all();
}

// SET PARTITION from an operator on the back end, against real clients.
// Two servers of PRT1; a transaction holds one of them.  A resume of the
// active partition is refused; a suspend with a time-out waits for the
// holder, a transaction that arrives meanwhile waits although a server is
// free, and the time-out resumes the partition, which serves it.  A
// suspend without time-out completes when the holder ends, new work waits,
// and the resume lets it run.
TEST_F(CrmSrvE2eTest, SuspendAndResumeAgainstRealClients)
{
    extra_env = {{"ZEB_TEST_CRM_CALL_LOG", "1"}};
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    pid_t first = servers[BE];
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    pid_t second = servers[BE];
    auto msg1s = [&] {
        return zeb_e2e_count(node(BE).output_of(first), "type=msg1 ") +
               zeb_e2e_count(node(BE).output_of(second), "type=msg1 ");
    };
    auto hold = [&](const std::string &file) {
        pid_t c = start_client({"--explicit-start", "--tx-timeout", "-1", "--msg", "150", "--outcome-hold", file, "--timeout", "120000"});
        EXPECT_TRUE(
            zeb_e2e_wait_until([&] { return msgs_of(node(FE).output_of(c), "reply").size() == 1; }, 60000))
            << all();
        return c;
    };
    const std::string ops = node(BE).root + "/out/operator.script";
    std::ofstream(ops) << "set 5 " << fac << " PRT1 52=4\n";
    pid_t op = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), ops});
    ASSERT_GT(op, 0);
    // The answer to the request on chan: "0x..." (empty: none yet).
    auto answer = [&](int chan) {
        const std::string o = node(BE).output_of(op), k = "closed chan=" + std::to_string(chan) + " sts=";
        size_t at = o.find(k);
        if (at == std::string::npos)
            return std::string();
        at += k.size();
        size_t end = o.find_first_of(" \n", at);
        return o.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    auto answered = [&](int chan, int ms = 30000) {
        return zeb_e2e_wait_until([&] { return !answer(chan).empty(); }, ms);
    };
    ASSERT_TRUE(answered(5)) << node(BE).output_of(op);
    EXPECT_EQ(answer(5), "0x" + zeb_e2e_hex(ZEB_STS_PRTNOTSUSP)) << node(BE).output_of(op);

    // A suspend with a 3 s time-out while a transaction holds a server.
    const std::string go1 = node(FE).root + "/out/go1";
    pid_t h1 = hold(go1);
    const size_t seen = msg1s();
    std::ofstream(ops, std::ios::app) << "set 6 " << fac << " PRT1 54=3 52=3\n";
    // The transaction goes once the engine has the suspend.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return crm_calls().find("crmbe_suspend_partition") != std::string::npos; },
                                   30000))
        << node(BE).output_of(op) << all();
    pid_t w1 = start_client({"--msg", "150", "--timeout", "60000"});
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return msg1s() > seen; }, 1500)) << "delivered while suspending\n" << all();
    ASSERT_TRUE(answered(6)) << node(BE).output_of(op);
    EXPECT_EQ(answer(6), "0x" + zeb_e2e_hex(ZEB_STS_PRTSUSTMO)) << node(BE).output_of(op);
    EXPECT_EQ(exit_code(w1, 60000), 0) << "the time-out resumes the partition\n" << all(w1);
    std::ofstream(go1) << "go\n";
    EXPECT_EQ(exit_code(h1, 60000), 0) << all(h1);

    // A suspend without time-out: completes when the holder ends.
    const std::string go2 = node(FE).root + "/out/go2";
    pid_t h2 = hold(go2);
    std::ofstream(ops, std::ios::app) << "set 7 " << fac << " PRT1 52=3\n";
    EXPECT_FALSE(answered(7, 2000)) << "answered while a transaction holds a server\n" << node(BE).output_of(op);
    std::ofstream(go2) << "go\n";
    EXPECT_EQ(exit_code(h2, 60000), 0) << all(h2);
    ASSERT_TRUE(answered(7)) << node(BE).output_of(op);
    EXPECT_EQ(answer(7), "0x" + zeb_e2e_hex(ZEB_STS_PRTSUSPENDED)) << node(BE).output_of(op);
    const size_t before = msg1s();
    pid_t w2 = start_client({"--msg", "150", "--timeout", "60000"});
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return msg1s() > before; }, 3000)) << "delivered while suspended\n" << all();
    std::ofstream(ops, std::ios::app) << "set 8 " << fac << " PRT1 52=4\n";
    ASSERT_TRUE(answered(8)) << node(BE).output_of(op);
    EXPECT_EQ(answer(8), "0x" + zeb_e2e_hex(ZEB_STS_PRTRESUME)) << node(BE).output_of(op);
    EXPECT_EQ(exit_code(w2, 60000), 0) << all(w2);
    node(BE).kill(op);
}

// Rundown of a server killed (SIGKILL) while it holds a transaction, with
// a second server of PRT1 alive; each kill is followed by a new second
// server.  Each server thinks before it replies, prepares explicitly and
// pauses after an accepted message before its next receive (which
// acknowledges the outcome).  Transactions also send to PRT2 on the second
// back end, whose server holds its prepare for a while.
// - unvoted (the server had the message, no reply yet): the transaction
//   goes to the other server and commits;
// - voted (the server prepared, the outcome is not there yet): the other
//   server gets it again, prepares, and commits it;
// - committed, not acknowledged: the other server gets it as uncertain and
//   its commit, and the back end forgets it.
// Then the last server dies too, and a new server declared afterwards
// commits a new transaction within a few seconds.
TEST_F(CrmSrvE2eTest, KilledServersTransactionsAreFinishedByTheOtherAndANewServerServesAfterTheLast)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    const std::vector<std::string> opts = {"--think", "1500", "--explicit-prepare", "--accepted-think", "4000"};
    std::vector<pid_t> prt1, killed;
    auto serve = [&] {
        start_server(BE, "PRT1", 100, 199, opts);
        prt1.push_back(servers[BE]);
    };
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT2", 200, 299, {"--explicit-prepare", "--prepare-think", "4000"}));
    auto count = [&](pid_t p, const std::string &what) { return zeb_e2e_count(node(BE).output_of(p), what); };
    auto outs = [&] {
        std::string t;
        for (const std::vector<pid_t> *v : {&killed, &prt1})
            for (pid_t p : *v)
                t += "--- PRT1 server " + std::to_string(p) + ":\n" + node(BE).output_of(p);
        return t + all();
    };
    // The PRT1 server (of the last two) whose count of `what` rises first.
    auto first_to = [&](const std::string &what, pid_t *who) {
        const pid_t a = prt1[prt1.size() - 2], b = prt1.back();
        const size_t na = count(a, what), nb = count(b, what);
        bool ok = zeb_e2e_wait_until([&] { return count(a, what) > na || count(b, what) > nb; }, 60000);
        *who = count(a, what) > na ? a : b;
        return ok;
    };
    auto other = [&](pid_t dead) { return dead == prt1.back() ? prt1[prt1.size() - 2] : prt1.back(); };
    // Kills server p; it leaves the list (its output stays readable).
    auto kill = [&](pid_t p) {
        node(BE).kill(p);
        killed.push_back(p);
        prt1.erase(std::find(prt1.begin(), prt1.end(), p));
    };

    // Unvoted.
    pid_t c = start_client({"--msg", "150", "--msg", "250", "--timeout", "60000"});
    pid_t dead = -1;
    ASSERT_TRUE(first_to("type=msg1", &dead)) << outs();
    pid_t alive = other(dead);
    size_t acc0 = count(alive, "type=accepted");
    kill(dead);
    EXPECT_EQ(exit_code(c, 60000), 0) << outs();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(alive, "type=accepted") > acc0; }, 30000)) << outs();
    EXPECT_EQ(count(alive, "type=msg1"), 1u) << "redelivered to the server left\n" << outs();
    ASSERT_NO_FATAL_FAILURE(serve());

    // Voted.
    c = start_client({"--msg", "150", "--msg", "250", "--timeout", "60000"});
    ASSERT_TRUE(first_to("call prepare", &dead)) << outs();
    // Its next receive sends the vote; the PRT2 server still holds its
    // prepare for seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    alive = other(dead);
    acc0 = count(alive, "type=accepted");
    const size_t prep0 = count(alive, "call prepare");
    kill(dead);
    EXPECT_EQ(exit_code(c, 60000), 0) << outs();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(alive, "type=accepted") > acc0; }, 30000)) << outs();
    EXPECT_GT(count(alive, "call prepare"), prep0) << "the server left voted it again\n" << outs();
    EXPECT_EQ(count(dead, "type=accepted"), 0u) << outs();
    ASSERT_NO_FATAL_FAILURE(serve());

    // Committed, not acknowledged.
    c = start_client({"--msg", "150", "--msg", "250", "--timeout", "60000"});
    ASSERT_TRUE(first_to("type=accepted", &dead)) << outs();
    alive = other(dead);
    acc0 = count(alive, "type=accepted");
    kill(dead);
    EXPECT_EQ(exit_code(c, 60000), 0) << outs();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(alive, "type=accepted") > acc0; }, 30000))
        << "the commit goes to the server left\n"
        << outs();
    EXPECT_GE(count(alive, "type=msg1-uncertain"), 1u) << outs();
    EXPECT_TRUE(blocks_become(BE, "be", "0", 60000)) << "the back end forgets it\n" << outs();

    // The last server dies; a new one is declared afterwards.
    kill(alive);
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto t0 = std::chrono::steady_clock::now();
    int st = -1;
    run_client({"--msg", "150", "--msg", "250", "--timeout", "30000"}, &st, 60000);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(st, 0) << outs();
    EXPECT_LE(secs.count(), 15) << outs();
    for (size_t i : {FE, TR, BE, BE2})
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << outs();
}

// A front end's transaction holds the key range's only server and never
// ends, with no time-out of its own; a second front-end client waits.
// The router leaves the holder alone (its front end is connected), so the
// back end ends it: once the waiter has waited the idle-holder time
// (shortened to 6 s here) and the holder has heard nothing from its router
// for as long, the holder is timed out, the operator log names it, and
// the waiter commits.
TEST_F(CrmSrvE2eTest, IdleHolderOfAHungKeyRangeIsTimedOutAndTheWaiterCommits)
{
    extra_env = {{"ZEB_CRM_BE_IDLE_HOLDER_SECS", "6"}};
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    const std::string never = node(FE).root + "/out/finish";
    pid_t holder =
        start_client({"--explicit-start", "--tx-timeout", "-1", "--msg", "150", "--outcome-hold", never, "--timeout", "120000"});
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return msgs_of(node(FE).output_of(holder), "reply").size() == 1; }, 60000))
        << all();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t waiter = start_client({"--msg", "150", "--timeout", "60000"});

    int st = -1;
    ASSERT_TRUE(node(FE).wait_exit(waiter, 60000, &st)) << all(waiter);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all(waiter);
    auto acc = msgs_of(node(FE).output_of(waiter), "accepted");
    ASSERT_EQ(acc.size(), 1u) << all(waiter);
    EXPECT_EQ(acc[0]["dsts"], zeb_e2e_hex(ZEB_STS_OK)) << all(waiter);
    EXPECT_GE(secs.count(), 5) << "ended before the waiter waited the idle-holder time";
    EXPECT_LE(secs.count(), 30) << "a check every three seconds";

    // The holder's server and client hear of the time-out.
    auto rej = srv_msgs(BE, "rejected");
    ASSERT_EQ(rej.size(), 1u) << all();
    EXPECT_EQ(rej[0]["dsts"], zeb_e2e_hex(ZEB_STS_TXTIMOUT)) << all();
    auto ended = log_lines(BE, "timed out");
    ASSERT_EQ(ended.size(), 1u) << node(BE).log_text();
    EXPECT_NE(ended[0].find("key range PRT1 "), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("." + std::to_string(holder) + ")"), std::string::npos) << "the holder's client\n"
                                                                                     << ended[0];
    std::ofstream(never) << "go\n";
    ASSERT_TRUE(node(FE).wait_exit(holder, 60000, &st)) << all(holder);
    auto out = msgs_of(node(FE).output_of(holder), "rejected");
    ASSERT_EQ(out.size(), 1u) << all(holder);
    EXPECT_EQ(out[0]["dsts"], zeb_e2e_hex(ZEB_STS_TXTIMOUT)) << all(holder);
    for (size_t i : {FE, TR, BE})
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << all();
}


// A transaction whose message takes down every server it reaches: four
// servers of PRT1 that each end at their first transaction message.  The
// first two deaths hand it to another server; the third aborts it with
// SRVDIED (the fourth server, still alive, never sees it), the client is
// told, and the operator log names the killer.  The key range then serves
// a new server's transactions.
TEST_F(CrmSrvE2eTest, TransactionThatKillsThreeServersIsAbortedWithSrvdied)
{
    ASSERT_NO_FATAL_FAILURE(form());
    std::vector<pid_t> prt1;
    for (int k = 0; k < 4; k++) {
        ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--crash-at", "1", "--crash-how", "exit"}));
        prt1.push_back(servers[BE]);
    }
    auto outs = [&] {
        std::string t;
        for (pid_t p : prt1)
            t += "--- PRT1 server " + std::to_string(p) + ":\n" + node(BE).output_of(p);
        return t + all();
    };
    int st = -1;
    const std::string co = run_client({"--msg", "150", "--timeout", "60000"}, &st, 90000);
    auto rej = msgs_of(co, "rejected");
    ASSERT_EQ(rej.size(), 1u) << co << outs();
    EXPECT_EQ(rej[0]["dsts"], zeb_e2e_hex(ZEB_STS_SRVDIED)) << co << outs();
    EXPECT_TRUE(msgs_of(co, "accepted").empty()) << co;

    std::vector<pid_t> alive;
    size_t crashed = 0;
    for (pid_t p : prt1) {
        if (node(BE).running(p))
            alive.push_back(p);
        crashed += zeb_e2e_count(node(BE).output_of(p), "crash how=exit");
    }
    EXPECT_EQ(crashed, 3u) << "the third death ends it\n" << outs();
    ASSERT_EQ(alive.size(), 1u) << outs();
    EXPECT_EQ(zeb_e2e_count(node(BE).output_of(alive[0]), "type=msg1"), 0u) << outs();
    EXPECT_EQ(log_lines(BE, "killer transaction aborted").size(), 1u) << node(BE).log_text();
    EXPECT_TRUE(blocks_become(BE, "be", "0")) << outs();

    // The survivor would die too: a plain server takes its place and
    // commits at once.
    node(BE).kill(alive[0]);
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    const auto t0 = std::chrono::steady_clock::now();
    run_client({"--msg", "150", "--timeout", "30000"}, &st, 60000);
    EXPECT_EQ(st, 0) << outs();
    EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count(), 15)
        << outs();
    // Waited for: a node reports its blocks once a second, and the test may
    // end before the front end's first report (anomalies only ever grow).
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(blocks_become(i, "anomalies", "0", 5000)) << names[i] << "\n" << outs();
}

// The same pin as above from the facility's second front end (ceho): its
// client holds PRT1's only server and never finishes, while a client of
// each front end waits.  The back end names the holder's front end (by
// its unique id: a back end has no link to front ends) and client, times
// the holder out once the waiters have waited the idle-holder time, and
// both waiters commit; the holder's client hears of the time-out.
TEST_F(CrmSrvE2eTest, KeyRangePinnedFromTheSecondFrontEndIsFreedForBoth)
{
    extra_env = {{"ZEB_CRM_BE_IDLE_HOLDER_SECS", "6"}};
    second_fe = true;
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    std::vector<std::pair<size_t, pid_t>> started;
    auto client_on = [&](size_t fe, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {app_binary("zeb_test_client"), "--facility", fac, "--size", "100",
                                         "--count", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t c = node(fe).start("zeb_test_client", argv);
        EXPECT_GT(c, 0);
        started.push_back({fe, c});
        return c;
    };
    auto outs = [&] {
        std::string t;
        for (auto &[fe, c] : started)
            t += "--- client " + std::to_string(c) + " on " + names[fe] + ":\n" + node(fe).output_of(c);
        return t + all() + "--- ceho ACP:\n" + out(HOST);
    };
    // The HOST node's clients (a front end too, here) are not the
    // fixture's; its output is read by hand.
    const std::string never = node(HOST).root + "/out/finish";
    pid_t holder = client_on(HOST, {"--explicit-start", "--tx-timeout", "-1", "--msg", "150", "--outcome-hold", never,
                                    "--timeout", "120000"});
    ASSERT_TRUE(
        zeb_e2e_wait_until([&] { return msgs_of(node(HOST).output_of(holder), "reply").size() == 1; }, 60000))
        << outs();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t w1 = client_on(FE, {"--msg", "150", "--timeout", "60000"});
    pid_t w2 = client_on(HOST, {"--msg", "150", "--timeout", "60000"});
    for (auto [fe, w] : {std::pair<size_t, pid_t>{FE, w1}, {HOST, w2}}) {
        int st = -1;
        ASSERT_TRUE(node(fe).wait_exit(w, 60000, &st)) << outs();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << names[fe] << "\n" << outs();
        auto acc = msgs_of(node(fe).output_of(w), "accepted");
        ASSERT_EQ(acc.size(), 1u) << names[fe] << "\n" << outs();
        EXPECT_EQ(acc[0]["dsts"], zeb_e2e_hex(ZEB_STS_OK)) << outs();
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(secs.count(), 5) << "ended before the waiters waited the idle-holder time";
    EXPECT_LE(secs.count(), 30) << "a check every three seconds";

    // Every line about the hang names ceho (pinned unique id 0x51, 5, then
    // zeros) as the holder's front end.
    auto hung = log_lines(BE, " hung: ");
    ASSERT_FALSE(hung.empty()) << node(BE).log_text();
    for (const std::string &l : hung) {
        EXPECT_NE(l.find("front end uid 5105" + std::string(36, '0') + ","), std::string::npos) << l;
        EXPECT_NE(l.find("." + std::to_string(holder) + ")"), std::string::npos) << "the holder's client\n" << l;
    }
    auto ended = log_lines(BE, "timed out");
    ASSERT_EQ(ended.size(), 1u) << node(BE).log_text();
    auto rej = srv_msgs(BE, "rejected");
    ASSERT_EQ(rej.size(), 1u) << outs();
    EXPECT_EQ(rej[0]["dsts"], zeb_e2e_hex(ZEB_STS_TXTIMOUT)) << outs();
    EXPECT_EQ(srv_msgs(BE, "accepted").size(), 2u) << outs();

    std::ofstream(never) << "go\n";
    int st = -1;
    ASSERT_TRUE(node(HOST).wait_exit(holder, 60000, &st)) << outs();
    auto out = msgs_of(node(HOST).output_of(holder), "rejected");
    ASSERT_EQ(out.size(), 1u) << outs();
    EXPECT_EQ(out[0]["dsts"], zeb_e2e_hex(ZEB_STS_TXTIMOUT)) << outs();
    for (size_t i : {FE, TR, BE, HOST})
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << outs();
}

} // namespace
