// A back end's own recovery between real processes: front end cefe, router
// cetr, back ends cebe (PRT1, keys 100-199) and cebf (PRT2, keys 300-399),
// the back ends journalling on files.  Whatever brings a restarted back
// end's partition back is the engine's own local recovery.
//
// Transactions send one message to each back end.  cebf's server holds
// its prepare, so cebe has voted and waits for the router's commit when its
// ACP is killed with SIGKILL; the restarted ACP searches its journal,
// recovers the voted transaction into the partition, delivers it to the
// new server and learns the outcome from the router.  The ledgers
// (xo_ledger.h) show nothing applied twice or half.
#include "crm_e2e_fixture.h"
#include "xo_ledger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class CrmRcvE2eTest : public zeb_crm_e2e_test_t {
protected:
    std::string ledger(size_t i) { return node(i).root + "/out/server.ledger"; }
    std::string stop_file(size_t i) { return node(i).root + "/out/server.stop"; }

    // A server of back end i on its own key range, with the ledger kept
    // across its restarts.
    void serve(size_t i, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> opts = {"--ledger", ledger(i), "--explicit-prepare", "--stop-file", stop_file(i)};
        opts.insert(opts.end(), more.begin(), more.end());
        if (i == BE)
            start_server(BE, "PRT1", 100, 199, opts);
        else
            start_server(BE2, "PRT2", 300, 399, opts);
    }

    xo_check_result_t check()
    {
        xo_check_input_t in;
        in.clients = client_ledgers;
        in.servers = {{"cebe", ledger(BE)}, {"cebf", ledger(BE2)}};
        in.every_tx_touches_all = true;
        return xo_check(in);
    }
    xo_check_result_t settled_check(int ms = 60000)
    {
        xo_check_result_t r;
        zeb_e2e_wait_until([&] { return (r = check()).faults.empty(); }, ms);
        return r;
    }

    // The transaction entries of back end i's journal as "state" by the
    // low word of the id (its ACP must not run).
    std::map<std::string, std::string> journal_states(size_t i)
    {
        std::string o;
        EXPECT_EQ(node(i).run_child("crm-jstate", {fac}, 30000, &o), 0) << o;
        std::map<std::string, std::string> j;
        std::istringstream in(o);
        std::smatch m;
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, m, std::regex("E2E-RESULT tx=(\\d+) .* state=(\\d+)")))
                j[m[1]] = m[2];
        return j;
    }

    // The partition's state transitions out of `from` in back end i's
    // operator log ("from <state> to <state>", names padded).
    size_t transitions_from(size_t i, const std::string &from)
    {
        std::string log = node(i).log_text();
        std::regex re("PRTSTATRA, from +" + from + " to +[A-Z_]+,");
        return (size_t)std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
    }

    // The line the operator's application (fake-app op) wrote when its
    // channel chan closed, without "closed chan=N "; empty after 30 s.
    std::string settx_answer(pid_t op, int chan)
    {
        const std::string key = "closed chan=" + std::to_string(chan) + " ";
        std::string line;
        (void)zeb_e2e_wait_until(
            [&] {
                const std::string o = node(BE).output_of(op);
                size_t at = o.find(key);
                if (at == std::string::npos)
                    return false;
                line = o.substr(at + key.size(), o.find('\n', at) - at - key.size());
                return true;
            },
            30000);
        return line;
    }
    static std::string settx_done(unsigned n)
    {
        return "sts=0x" + zeb_e2e_hex(ZEB_STS_SETTRANDONE) + " fac=0 n=" + std::to_string(n);
    }
    void recovery_block_in_exception(pid_t *op, std::string *ops);

    // Asks op's script, once a second, to move PRT1's transaction from
    // commit to exception, until the router's commit has reached the back
    // end and the move is done.
    void commit_to_exception_once_there(const std::string &ops, pid_t op)
    {
        const std::string by_prt = "21=" + fac + " 51=PRT1 ";
        std::string a;
        for (int chan = 10; chan < 90; chan++) {
            std::ofstream(ops, std::ios::app) << "settx " << chan << " " << by_prt << "154=2 / 154=8\n";
            a = settx_answer(op, chan);
            if (a == settx_done(1))
                break;
            sleep(1);
        }
        ASSERT_EQ(a, settx_done(1)) << node(BE).output_of(op) << all();
    }
};

TEST_F(CrmRcvE2eTest, KilledBackEndRecoversItsVotedTransactionOnItsOwn)
{
    be_opts = {"--stop-on-term", "--count-flushes", "--crm-blocks"};
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(serve(BE));
    ASSERT_NO_FATAL_FAILURE(serve(BE2));
    // Both partitions became active through the engine's local recovery
    // of their (empty) journals.
    for (size_t i : {BE, BE2}) {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return transitions_from(i, "LCL_REC") >= 1; }, 60000))
            << node(i).log_text();
    }

    // Committed transactions first: they must not come back.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return exit_code(client(1, {"--timeout", "20000"}), 30000) == 0; },
                                   120000))
        << "no transaction committed\n"
        << all();
    EXPECT_EQ(exit_code(client(3, {"--timeout", "20000"}), 60000), 0) << all();
    xo_check_result_t before = settled_check();
    ASSERT_TRUE(before.faults.empty()) << before.summary() << all();

    // cebf's server now holds every prepare for 20 s.  One thread: another
    // thread's next receive would send the implied accept of a prepare the
    // first one still holds.
    std::ofstream(stop_file(BE2)) << "stop\n";
    ASSERT_TRUE(node(BE2).wait_exit(servers[BE2], 30000)) << all();
    std::remove(stop_file(BE2).c_str());
    ASSERT_NO_FATAL_FAILURE(serve(BE2, {"--prepare-think", "20000", "--threads", "1"}));
    // The journal writes of the committed ones are over, so that the next
    // write on cebe is the new transaction's vote.
    ASSERT_TRUE(journal_quiet(BE)) << all();

    pid_t c = client_voted_on(BE, BE2);
    ASSERT_GT(c, 0);
    node(BE).kill(acps[BE]);
    ASSERT_TRUE(node(BE).wait_exit(servers[BE], 30000)) << all(); // it lost its ACP

    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_FALSE(tid.empty());
    const std::string low = std::to_string(std::strtoul(tid.substr(tid.rfind('-') + 1).c_str(), nullptr, 16));
    auto js = journal_states(BE);
    ASSERT_EQ(js.count(low), 1u) << "transaction " << tid << " not in cebe's journal";
    EXPECT_EQ(js[low], "1") << "not voted in cebe's journal"; // zeb_tx_jnl_voted

    // Restarted: the journal search finds the voted transaction, local
    // recovery hands it to the new server, the router's outcome settles it.
    const size_t lcl_before = transitions_from(BE, "LCL_REC");
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
    ASSERT_NO_FATAL_FAILURE(serve(BE));
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return transitions_from(BE, "LCL_REC") > lcl_before; }, 60000))
        << node(BE).log_text();

    EXPECT_EQ(exit_code(c, 120000), 0) << all(c);
    xo_check_result_t r = settled_check(90000);
    EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
    ASSERT_EQ(r.txs.count(tid), 1u) << r.summary();
    const xo_tx_t &t = r.txs[tid];
    EXPECT_EQ(t.client, "accepted") << all(c);
    EXPECT_EQ(t.recv[0], 2) << "cebe delivered it once before the kill and once recovered\n" << r.summary();
    EXPECT_EQ(t.commit[0], 1) << r.summary();
    EXPECT_EQ(t.commit[1], 1) << r.summary();
    // The new server got it once, as a delivery whose earlier fate the
    // engine cannot know.
    EXPECT_EQ(zeb_e2e_count(srv(BE), "type=msg1-uncertain "), 1u) << srv(BE);
    EXPECT_EQ(zeb_e2e_count(srv(BE), "type=msg1 "), 0u) << srv(BE);
    // The committed ones stayed committed once, and the facility serves on.
    EXPECT_EQ(exit_code(client(1, {"--timeout", "30000"}), 60000), 0) << all();
    r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << all();
    EXPECT_EQ(r.committed, r.accepted) << r.summary();
}

// A recovered transaction whose delivery takes its server down each time
// is offered to servers only as often as the partition's recovery retry
// limit allows: then the operator log says so, the transaction is left in
// exception for the operator, and the partition serves new transactions.
TEST_F(CrmRcvE2eTest, RecoveredTransactionThatKillsItsServersStopsAtTheRetryLimit)
{
    be_opts = {"--stop-on-term", "--count-flushes", "--crm-blocks"};
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(serve(BE));
    ASSERT_NO_FATAL_FAILURE(serve(BE2, {"--prepare-think", "20000", "--threads", "1"}));
    for (size_t i : {BE, BE2})
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return transitions_from(i, "LCL_REC") >= 1; }, 60000))
            << node(i).log_text();

    // A transaction that cebe has voted when its ACP dies: cebf's server
    // holds the prepare.
    pid_t c = client_voted_on(BE, BE2);
    ASSERT_GT(c, 0);
    node(BE).kill(acps[BE]);
    ASSERT_TRUE(node(BE).wait_exit(servers[BE], 30000)) << all();
    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_FALSE(tid.empty());

    // Restarted: every server of cebe dies on the recovered delivery.
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
    // PRT1 is made a created partition: it outlives its servers, and so
    // does the retry limit the operator sets for it while none serves.
    {
        std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", fac, "--flags",
                                         "create-partition", "--partition", "PRT1", "--seg", "u:4:0",
                                         "--low", "100", "--high", "199"};
        pid_t p = node(BE).start("zeb_test_server", argv);
        ASSERT_GT(p, 0);
        ASSERT_TRUE(node(BE).wait_exit(p, 60000)) << node(BE).output_of(p);
        ASSERT_NE(node(BE).output_of(p).find("dsts=" + zeb_e2e_hex(ZEB_STS_PRTCREATE)), std::string::npos)
            << node(BE).output_of(p) << node(BE).log_text();
    }
    const std::vector<std::string> dying = {"--die-on-recovered", "--crash-how", "exit"};
    size_t deaths = 0;
    auto serve_and_expect_death = [&] {
        ASSERT_NO_FATAL_FAILURE(serve(BE, dying));
        ASSERT_TRUE(node(BE).wait_exit(servers[BE], 60000)) << "the server lived\n" << all();
        ASSERT_EQ(zeb_e2e_count(srv(BE), "crash how=exit"), 1u) << srv(BE);
        deaths++;
    };
    ASSERT_NO_FATAL_FAILURE(serve_and_expect_death());

    // The operator limits the partition's recovery retries to 2: the
    // delivery that killed the first server counts.
    const std::string set_path = node(BE).root + "/out/retry.script";
    std::ofstream(set_path) << "set 5 " << fac << " PRT1 53=2\nwait closed chan=5\n";
    pid_t op = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), set_path});
    ASSERT_GT(op, 0);
    const std::string ok = "closed chan=5 sts=0x" + zeb_e2e_hex(ZEB_STS_OK);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(BE).output_of(op).find(ok) != std::string::npos; }, 30000))
        << node(BE).output_of(op) << node(BE).log_text();
    node(BE).kill(op);
    EXPECT_TRUE(node(BE).wait_exit(op, 30000));

    ASSERT_NO_FATAL_FAILURE(serve_and_expect_death());
    // The third delivery would exceed the limit: it is not made, and the
    // server that would have taken it lives.
    ASSERT_NO_FATAL_FAILURE(serve(BE, dying));
    const std::string tx_line = "too many recovery retries (2) for TX";
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(BE).log_text().find(tx_line) != std::string::npos; }, 60000))
        << node(BE).log_text();
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(BE).running(servers[BE]); }, 5000)) << all();
    EXPECT_EQ(deaths, 2u);
    EXPECT_EQ(zeb_e2e_count(srv(BE), "type=msg1-uncertain"), 0u) << srv(BE);
    // Said once for the transaction, not once per server.
    EXPECT_EQ(zeb_e2e_count(node(BE).log_text(), "too many recovery retries"), 1u) << node(BE).log_text();
    EXPECT_NE(node(BE).log_text().find("facility " + fac + ", partition PRT1"), std::string::npos)
        << node(BE).log_text();

    // The partition goes on serving: a new transaction on cebe alone
    // commits there.
    const std::string l = node(FE).root + "/out/fresh.ledger";
    client_ledgers.push_back(l);
    pid_t fc = start_client({"--count", "1", "--msgs-per-tx", "1", "--keys", "150", "--ledger", l, "--timeout",
                             "30000"});
    EXPECT_EQ(exit_code(fc, 60000), 0) << all();
    std::string fresh;
    std::ifstream(l) >> fresh;
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] {
            xo_check_result_t r = check();
            return r.txs.count(fresh) == 1 && r.txs[fresh].commit[0] == 1;
        },
        60000))
        << check().summary() << all();
    (void)c;
    EXPECT_TRUE(node(BE).running(servers[BE])) << all();
}

// SET TRANSACTION on a transaction that recovery could not deliver:
// cebe's voted transaction is recovered into its partition after its ACP's
// death, the one server left is past the partition's retry limit (1), and
// the router's commit turns it to commit.  Selected by facility, partition
// and state (the key range's transaction block), it goes commit ->
// exception (scenario 5) and exception -> done (scenario 8, done because
// the key range is active); a state the table does not allow is refused.
TEST_F(CrmRcvE2eTest, SetTransactionMovesARecoveredBlockStuckAtTheRetryLimit)
{
    be_opts = {"--stop-on-term", "--count-flushes", "--crm-blocks"};
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(serve(BE));
    ASSERT_NO_FATAL_FAILURE(serve(BE2, {"--prepare-think", "15000", "--threads", "1"}));
    for (size_t i : {BE, BE2})
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return transitions_from(i, "LCL_REC") >= 1; }, 60000))
            << node(i).log_text();
    pid_t c = client_voted_on(BE, BE2);
    ASSERT_GT(c, 0);
    node(BE).kill(acps[BE]);
    ASSERT_TRUE(node(BE).wait_exit(servers[BE], 30000)) << all();

    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
    {
        std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", fac, "--flags",
                                         "create-partition", "--partition", "PRT1", "--seg", "u:4:0",
                                         "--low", "100", "--high", "199"};
        pid_t p = node(BE).start("zeb_test_server", argv);
        ASSERT_GT(p, 0);
        ASSERT_TRUE(node(BE).wait_exit(p, 60000)) << node(BE).output_of(p);
    }
    // The operator's application; its script grows as the test goes.
    const std::string ops = node(BE).root + "/out/settx.script";
    std::ofstream(ops) << "set 5 " << fac << " PRT1 53=1\n";
    pid_t op = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), ops});
    ASSERT_GT(op, 0);
    auto answer = [&](int chan) { return settx_answer(op, chan); };
    EXPECT_EQ(answer(5).rfind("sts=0x" + zeb_e2e_hex(ZEB_STS_OK), 0), 0u) << node(BE).output_of(op)
                                                                          << node(BE).log_text();

    const std::vector<std::string> dying = {"--die-on-recovered", "--crash-how", "exit"};
    ASSERT_NO_FATAL_FAILURE(serve(BE, dying));
    ASSERT_TRUE(node(BE).wait_exit(servers[BE], 60000)) << "the server lived\n" << all();
    ASSERT_NO_FATAL_FAILURE(serve(BE, dying));
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(BE).log_text().find("too many recovery retries (1) for TX") != std::string::npos; },
        60000))
        << node(BE).log_text();

    const std::string by_prt = "21=" + fac + " 51=PRT1 ";
    // The router commits once cebf's server has voted: the block is then
    // in commit, and commit -> exception finds it.
    ASSERT_NO_FATAL_FAILURE(commit_to_exception_once_there(ops, op));
    std::ofstream(ops, std::ios::app) << "settx 91 " << by_prt << "154=8 / 154=1\n"
                                      << "settx 92 " << by_prt << "154=8 / 154=4\n";
    EXPECT_EQ(answer(91), "sts=0x" + zeb_e2e_hex(ZEB_STS_INVSTATCHANGE) + " fac=0 n=0") << node(BE).output_of(op);
    EXPECT_EQ(answer(92), settx_done(1)) << node(BE).output_of(op) << all();
    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("journal state changed from zeb_tx_jnl_commit to zeb_tx_jnl_exception"), std::string::npos)
        << log;
    EXPECT_NE(log.find("journal state changed from zeb_tx_jnl_exception to zeb_tx_jnl_done"), std::string::npos)
        << log;
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
    // Done for good: the journal lets the entry go (not at once: the
    // recovered transaction's journal hears of it later), so no later
    // start recovers it again.
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_result(BE, "jnl-txs") == 0; }, 60000)) << out(BE);
    EXPECT_TRUE(blocks_become(BE, "be", "0")) << "the done transaction is forgotten\n" << out(BE);
    std::ofstream(ops, std::ios::app) << "exit\n";
    node(BE).kill(servers[BE]);
    EXPECT_TRUE(node(BE).stop(acps[BE], 15000)) << node(BE).log_text();
    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_FALSE(tid.empty());
    const std::string low = std::to_string(std::strtoul(tid.substr(tid.rfind('-') + 1).c_str(), nullptr, 16));
    const auto js = journal_states(BE);
    EXPECT_EQ(js.count(low), 0u) << "transaction " << tid << " still in cebe's journal, state " << js.at(low);
    (void)c;
}

// The recovery block alone: cebe restarted with no server and no
// partition has its voted transaction only in the block its journal search
// made (TRB, no key range); once the router's commit reaches it, commit ->
// exception (scenario 5) changes that block.  The op's application and its
// script are left in *op and *ops.
void CrmRcvE2eTest::recovery_block_in_exception(pid_t *op, std::string *ops)
{
    be_opts = {"--stop-on-term", "--count-flushes", "--crm-blocks"};
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(serve(BE));
    ASSERT_NO_FATAL_FAILURE(serve(BE2, {"--prepare-think", "8000", "--threads", "1"}));
    for (size_t i : {BE, BE2})
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return transitions_from(i, "LCL_REC") >= 1; }, 60000))
            << node(i).log_text();
    pid_t c = client_voted_on(BE, BE2);
    ASSERT_GT(c, 0);
    node(BE).kill(acps[BE]);
    ASSERT_TRUE(node(BE).wait_exit(servers[BE], 30000)) << all();
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));

    *ops = node(BE).root + "/out/settx.script";
    std::ofstream(*ops) << "";
    *op = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), *ops});
    ASSERT_GT(*op, 0);
    ASSERT_NO_FATAL_FAILURE(commit_to_exception_once_there(*ops, *op));
}

// From exception, the block goes back to commit (7) and on to done (4),
// and the journal no longer holds the transaction in commit.
TEST_F(CrmRcvE2eTest, SetTransactionMovesTheRecoveryBlockOfAPartitionNotServed)
{
    pid_t op = -1;
    std::string ops;
    ASSERT_NO_FATAL_FAILURE(recovery_block_in_exception(&op, &ops));
    auto answer = [&](int chan) { return settx_answer(op, chan); };
    const std::string by_prt = "21=" + fac + " 51=PRT1 ";
    std::ofstream(ops, std::ios::app) << "settx 91 " << by_prt << "154=8 / 154=2\n"
                                      << "wait closed chan=91\n"
                                      << "settx 92 " << by_prt << "154=2 / 154=4\n";
    EXPECT_EQ(answer(91), settx_done(1)) << node(BE).output_of(op) << all();
    EXPECT_EQ(answer(92), settx_done(1)) << node(BE).output_of(op) << all();
    const std::string log = node(BE).log_text();
    for (const char *change : {"from zeb_tx_jnl_commit to zeb_tx_jnl_exception",
                               "from zeb_tx_jnl_exception to zeb_tx_jnl_commit",
                               "from zeb_tx_jnl_commit to zeb_tx_jnl_done"})
        EXPECT_NE(log.find(std::string("journal state changed ") + change), std::string::npos) << change << "\n"
                                                                                                << log;
    std::ofstream(ops, std::ios::app) << "exit\n";
    EXPECT_TRUE(node(BE).stop(acps[BE], 15000)) << node(BE).log_text();
    for (const auto &[tx, state] : journal_states(BE))
        EXPECT_NE(state, "2") << tx; // zeb_tx_jnl_commit
}

// Straight from exception to done (scenario 8) on the recovery block: the
// block takes done (the partition's key range is not in a shadow role), a
// second request finds nothing left in exception, and neither the journal
// nor the next start of the ACP brings the transaction back.
TEST_F(CrmRcvE2eTest, SetTransactionDeclaresTheRecoveryBlockInExceptionDone)
{
    pid_t op = -1;
    std::string ops;
    ASSERT_NO_FATAL_FAILURE(recovery_block_in_exception(&op, &ops));
    auto answer = [&](int chan) { return settx_answer(op, chan); };
    EXPECT_EQ(blocks(BE)["be"], "1") << "the recovered transaction's block\n" << out(BE);
    const std::string by_prt = "21=" + fac + " 51=PRT1 ";
    std::ofstream(ops, std::ios::app) << "settx 91 " << by_prt << "154=8 / 154=4\n"
                                      << "wait closed chan=91\n"
                                      << "settx 92 " << by_prt << "154=8 / 154=4\n";
    EXPECT_EQ(answer(91), settx_done(1)) << node(BE).output_of(op) << all();
    EXPECT_EQ(answer(92), "sts=0x" + zeb_e2e_hex(ZEB_STS_TXNOTFOUND) + " fac=0 n=0") << node(BE).output_of(op);
    EXPECT_TRUE(blocks_become(BE, "be", "0")) << "the done transaction is forgotten\n" << out(BE);
    EXPECT_NE(node(BE).log_text().find("journal state changed from zeb_tx_jnl_exception to zeb_tx_jnl_done"),
              std::string::npos)
        << node(BE).log_text();
    std::ofstream(ops, std::ios::app) << "exit\n";
    EXPECT_TRUE(node(BE).stop(acps[BE], 15000)) << node(BE).log_text();
    // Its whole entry went: not even a done or exception record is left.
    std::string tid;
    std::ifstream(client_ledgers.back()) >> tid;
    ASSERT_FALSE(tid.empty());
    const std::string low = std::to_string(std::strtoul(tid.substr(tid.rfind('-') + 1).c_str(), nullptr, 16));
    EXPECT_EQ(journal_states(BE).count(low), 0u) << "transaction " << tid << " still in cebe's journal";

    // Started again, the ACP's journal search finds nothing to recover:
    // no transaction block comes back.
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return !blocks(BE).empty(); }, 30000)) << out(BE);
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return blocks(BE)["be"] != "0"; }, 5000)) << out(BE);
}

} // namespace
