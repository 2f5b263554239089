// A back end's partition taken over by a standby back end, and given back:
// front end cefe, router cetr, back ends cebe (owner of PRT1, keys
// 100-199) and cebf (PRT2, keys 300-399, and the standby of PRT1).  Both
// back ends name one host directory as their journal root, and with
// STANDBY_WITHOUT_CLUSTER either may serve the other's journal.
//
// Transactions send one message to each partition.  cebf's PRT2 server
// holds its prepare, so cebe has voted when its ACP is killed (SIGKILL)
// and stays dead: the journal access manager hands cebe's journal to cebf,
// the router elects cebf's standby declaration of PRT1, and cebf's engine
// recovers the voted transaction from cebe's journal through the recovery
// dialogue with itself as the journal's server.  The router's commit
// reaches it once.  Both PRT1 servers (owner and standby) append to one
// ledger, so a transaction applied on both shows as applied twice.
#include "crm_e2e_fixture.h"
#include "xo_ledger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// States in which a back end serves the partition as its primary.
const std::set<std::string> sby__serving = {"ACTIVE", "REMEMBER", "PRI_ACT"};

class CrmStandbyE2eTest : public zeb_crm_e2e_test_t {
protected:
    std::string shared; // the journal root both back ends name
    pid_t standby = -1; // PRT1's server on cebf

    void SetUp() override
    {
        zeb_crm_e2e_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/zeb_e2e_sby_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shared = tmpl;
        fs::create_directories(shared + "/DISK0");
        fs::permissions(shared, fs::perms::owner_all);
        jnl_root = shared;
        // The journal access manager's periods shortened, as in its own
        // end-to-end test: take-over and hand-back take seconds.
        extra_env = {{"ZEB_STANDBY_WITHOUT_CLUSTER", "1"},    {"ZEB_TIMEOUT_CONNECT", "5"},
                     {"ZEB_TIMEOUT_CONNECT_RELAX", "1"},      {"ZEB_JAM_DEAD_BE_SCAN_SECS", "1"},
                     {"ZEB_JAM_DEAD_BE_MASTER_SCAN_SECS", "1"}, {"ZEB_JAM_QUERY_RETRY_SECS", "2"},
                     {"ZEB_JAM_STANDBY_LOCK_BLOCK_SECS", "2"}, {"ZEB_JAM_JNL_OPEN_RETRY_SECS", "2"},
                     {"ZEB_JNL_RETAIN_SECS", "5"}};
        be_opts = {"--stop-on-term", "--count-flushes", "--crm-blocks"};
    }

    void TearDown() override
    {
        cluster.teardown();
        if (!shared.empty() && std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr) {
            std::error_code ec;
            fs::remove_all(shared, ec);
        }
    }

    // One ledger per partition, whichever node serves it.
    std::string ledger(const std::string &prt) { return shared + "/" + prt + ".ledger"; }
    std::string stop_file(size_t i) { return node(i).root + "/out/server.stop"; }

    std::vector<std::string> server_opts(const std::string &prt, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> o = {"--ledger", ledger(prt), "--explicit-prepare"};
        o.insert(o.end(), more.begin(), more.end());
        return o;
    }
    void serve(size_t i, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> o = server_opts(i == BE ? "PRT1" : "PRT2", {"--stop-file", stop_file(i)});
        o.insert(o.end(), more.begin(), more.end());
        if (i == BE)
            start_server(BE, "PRT1", 100, 199, o);
        else
            start_server(BE2, "PRT2", 300, 399, o);
    }

    // cebf's PRT2 server stopped and started again with these options.
    void replace_prt2_server(const std::vector<std::string> &more = {})
    {
        std::ofstream(stop_file(BE2)) << "stop\n";
        ASSERT_TRUE(node(BE2).wait_exit(servers[BE2], 30000)) << all();
        std::remove(stop_file(BE2).c_str());
        ASSERT_NO_FATAL_FAILURE(serve(BE2, more));
    }

    // A PRT1 server on node i that may be opened as the standby: waits for
    // its opened message and returns its status.
    std::string serve_prt1_on(size_t i, pid_t *pid)
    {
        std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", fac, "--partition", "PRT1",
                                         "--seg", "u:4:0", "--low", "100", "--high", "199",
                                         "--threads", "2", "--timeout", "-1"};
        for (const std::string &o : server_opts("PRT1"))
            argv.push_back(o);
        *pid = node(i).start("zeb_test_server", argv);
        EXPECT_GT(*pid, 0);
        std::string dsts;
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                for (auto &m : zeb_e2e_app_lines(node(i).output_of(*pid), "ZTS", "msg"))
                    if (m["type"] == "opened") {
                        dsts = m["dsts"];
                        return true;
                    }
                return false;
            },
            90000))
            << node(i).output_of(*pid) << all();
        return dsts;
    }
    std::string sby_out() { return standby > 0 ? node(BE2).output_of(standby) : ""; }

    std::string first_tid(const std::string &client_ledger)
    {
        std::string tid;
        std::ifstream(client_ledger) >> tid;
        return tid;
    }

    xo_check_result_t check()
    {
        xo_check_input_t in;
        in.clients = client_ledgers;
        in.servers = {{"PRT1", ledger("PRT1")}, {"PRT2", ledger("PRT2")}};
        in.every_tx_touches_all = true;
        return xo_check(in);
    }
    xo_check_result_t settled_check(int ms = 60000)
    {
        xo_check_result_t r;
        zeb_e2e_wait_until([&] { return (r = check()).faults.empty(); }, ms);
        return r;
    }

    // The states partition prt of node i entered, in order (the operator
    // log's transitions).
    std::vector<std::string> states(size_t i, const std::string &prt = "PRT1")
    {
        const std::regex re("[Ff]rom +[A-Z_]+ +to +([A-Z_]+), [0-9]+/FAC1:" + prt + "\\b");
        std::vector<std::string> v;
        std::string log = node(i).log_text();
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
            v.push_back((*it)[1]);
        return v;
    }
    bool serving_since(size_t i, size_t from)
    {
        std::vector<std::string> v = states(i);
        for (size_t k = from; k < v.size(); k++)
            if (sby__serving.count(v[k]) != 0)
                return true;
        return false;
    }
    std::string state_text(size_t i)
    {
        std::string t;
        for (const std::string &s : states(i))
            t += s + " ";
        return t;
    }

    std::string everything()
    {
        return all() + "--- standby PRT1 server on cebf:\n" + sby_out() + "--- cebe log:\n" + node(BE).log_text() +
               "--- cebf log:\n" + node(BE2).log_text() + "--- cetr log:\n" + node(TR).log_text();
    }

    // Both partitions serve from their owners, the standby declared, a
    // few transactions committed; then a transaction that cebe has voted
    // when its ACP is killed, recovered and committed on cebf.  Returns the
    // recovered transaction's id.
    std::string take_over()
    {
        [&] {
            ASSERT_NO_FATAL_FAILURE(form(true));
            ASSERT_NO_FATAL_FAILURE(serve(BE));
            ASSERT_NO_FATAL_FAILURE(serve(BE2));
            EXPECT_TRUE(zeb_e2e_wait_until([&] { return serving_since(BE, 0); }, 60000)) << state_text(BE);
            EXPECT_EQ(serve_prt1_on(BE2, &standby), zeb_e2e_hex(ZEB_STS_SRVDCLSBY)) << sby_out();
            ASSERT_FALSE(HasFailure());

            ASSERT_TRUE(zeb_e2e_wait_until(
                [&] { return exit_code(client(1, {"--timeout", "20000"}), 30000) == 0; }, 120000))
                << "no transaction committed\n"
                << everything();
            EXPECT_EQ(exit_code(client(3, {"--timeout", "20000"}), 60000), 0) << all();
            xo_check_result_t before = settled_check();
            ASSERT_TRUE(before.faults.empty()) << before.summary() << all();
            EXPECT_EQ(zeb_e2e_count(sby_out(), "type=msg1"), 0u) << "the standby served while cebe did\n"
                                                                   << sby_out();

            // cebf's PRT2 server now holds every prepare for 15 s (one
            // thread, so that no other receive accepts the prepare early).
            ASSERT_NO_FATAL_FAILURE(replace_prt2_server({"--prepare-think", "15000", "--threads", "1"}));
            ASSERT_TRUE(journal_quiet(BE)) << all();

            voted_client = client_voted_on(BE, BE2);
            ASSERT_GT(voted_client, 0);
            sby_states_before = states(BE2).size();
            node(BE).kill(acps[BE]);
            ASSERT_TRUE(node(BE).wait_exit(servers[BE], 30000)) << all(); // it lost its ACP
            voted_tid = first_tid(client_ledgers.back());
            ASSERT_FALSE(voted_tid.empty());

            // cebf serves cebe's journal and its PRT1 declaration becomes
            // the primary after recovering from that journal.
            EXPECT_TRUE(zeb_e2e_wait_until([&] { return serving_since(BE2, sby_states_before); }, 90000))
                << "cebf's PRT1: " << state_text(BE2) << "\n"
                << everything();
        }();
        return voted_tid;
    }

    // cebe's ACP and a PRT1 server start again; cebe takes its journal
    // back and, once the operator gives it the first place, its partition.
    void fail_back()
    {
        const size_t owner_before = states(BE).size();
        const std::string searched = "journal search of node cebe facility FAC1 completed";
        const size_t searches = zeb_e2e_count(node(BE).log_text(), searched);
        ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
        // The owner has its journal back (cebf let it go) and searched it.
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return zeb_e2e_count(node(BE).log_text(), searched) > searches; }, 60000))
            << node(BE).log_text();
        pid_t owner = -1;
        // A back end whose declaration the router has not seen before gets the
        // last place: the returning owner is the standby now.
        EXPECT_EQ(serve_prt1_on(BE, &owner), zeb_e2e_hex(ZEB_STS_SRVDCLSBY)) << node(BE).output_of(owner);
        servers[BE] = owner;
        EXPECT_FALSE(serving_since(BE, owner_before)) << state_text(BE);
        // The operator gives the owner the first place (SET PARTITION's node
        // list): its declaration with priority 1 calls a general election,
        // which it wins; it recovers from cebf's journal, cebf goes to STANDBY.
        const size_t sby_before = states(BE2).size();
        const std::string set_path = node(BE).root + "/out/priority.script";
        std::ofstream(set_path) << "set 5 " << fac << " PRT1 56=cebe,cebf\nwait closed chan=5\nexit\n";
        pid_t op = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), set_path});
        ASSERT_GT(op, 0);
        const std::string prio = "closed chan=5 sts=0x" + zeb_e2e_hex(ZEB_STS_PRTNEWPRIO);
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(BE).output_of(op).find(prio) != std::string::npos; }, 30000))
            << node(BE).output_of(op) << node(BE).log_text();
        EXPECT_TRUE(node(BE).wait_exit(op, 30000));
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return serving_since(BE, owner_before); }, 90000))
            << "cebe's PRT1: " << state_text(BE) << "\n"
            << everything();
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                std::vector<std::string> v = states(BE2);
                return v.size() > sby_before && v.back() == "STANDBY";
            },
            30000))
            << "cebf's PRT1: " << state_text(BE2);
    }

    pid_t voted_client = -1;
    std::string voted_tid;
    size_t sby_states_before = 0;
};

// The owner stays dead: the standby recovers the voted transaction once,
// the router commits it when PRT2 votes, and new transactions commit on
// the standby.
TEST_F(CrmStandbyE2eTest, StandbyRecoversTheVotedTransactionOnceAndServesNewOnes)
{
    std::string tid = take_over();
    if (HasFatalFailure() || HasFailure())
        return;
    EXPECT_EQ(exit_code(voted_client, 120000), 0) << all(voted_client);
    xo_check_result_t r = settled_check(90000);
    EXPECT_TRUE(r.faults.empty()) << r.summary() << everything();
    ASSERT_EQ(r.txs.count(tid), 1u) << r.summary();
    const xo_tx_t &t = r.txs[tid];
    EXPECT_EQ(t.client, "accepted") << all(voted_client);
    EXPECT_EQ(t.recv[0], 2) << "PRT1 got it once on cebe and once recovered on cebf\n" << r.summary();
    EXPECT_EQ(t.commit[0], 1) << r.summary();
    EXPECT_EQ(t.commit[1], 1) << r.summary();
    EXPECT_EQ(zeb_e2e_count(sby_out(), "type=msg1-uncertain "), 1u) << sby_out();

    // New transactions on the standby (PRT2 answers prepares at once again).
    ASSERT_NO_FATAL_FAILURE(replace_prt2_server());
    const size_t sby_msgs = zeb_e2e_count(sby_out(), "type=msg1 ");
    EXPECT_EQ(exit_code(client(3, {"--timeout", "30000"}), 60000), 0) << everything();
    EXPECT_EQ(zeb_e2e_count(sby_out(), "type=msg1 "), sby_msgs + 3) << sby_out();
    r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << everything();
    EXPECT_EQ(r.committed, r.accepted) << r.summary();
    EXPECT_TRUE(node(BE2).running(standby)) << sby_out();
    // Nothing left in doubt on the standby.
    EXPECT_TRUE(blocks_become(BE2, "be", "0", 60000)) << out(BE2);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_result(BE2, "jnl-txs") == 0; }, 60000)) << out(BE2);
}

// The owner returns: it takes its journal and its partition back; nothing
// is applied twice and new transactions commit on the owner.
TEST_F(CrmStandbyE2eTest, ReturningOwnerTakesItsPartitionBackWithNothingAppliedTwice)
{
    std::string tid = take_over();
    if (HasFatalFailure() || HasFailure())
        return;
    EXPECT_EQ(exit_code(voted_client, 120000), 0) << all(voted_client);
    xo_check_result_t r = settled_check(90000);
    ASSERT_TRUE(r.faults.empty()) << r.summary() << everything();

    ASSERT_NO_FATAL_FAILURE(replace_prt2_server());

    ASSERT_NO_FATAL_FAILURE(fail_back());
    ASSERT_FALSE(HasFailure());

    const size_t owner_msgs = zeb_e2e_count(srv(BE), "type=msg1 ");
    EXPECT_EQ(exit_code(client(3, {"--timeout", "30000"}), 90000), 0) << everything();
    EXPECT_EQ(zeb_e2e_count(srv(BE), "type=msg1 "), owner_msgs + 3) << srv(BE);
    r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << everything();
    EXPECT_EQ(r.committed, r.accepted) << r.summary();
    ASSERT_EQ(r.txs.count(tid), 1u);
    EXPECT_EQ(r.txs[tid].commit[0], 1) << r.summary();
    // The owner got no transaction again that the standby had settled.
    EXPECT_EQ(zeb_e2e_count(srv(BE), "type=msg1-uncertain"), 0u) << srv(BE);
    // Nothing in doubt: every block forgotten and both journals empty.
    for (size_t i : {BE, BE2}) {
        EXPECT_TRUE(blocks_become(i, "be", "0", 60000)) << names[i] << "\n" << out(i);
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_result(i, "jnl-txs") == 0; }, 60000))
            << names[i] << "\n"
            << out(i);
    }
}

// The owner takes its partition back while the standby has voted a
// transaction that PRT2 still holds: the standby's key range goes to
// STANDBY with the transaction voted, the owner recovers from the
// standby's journal, and the router's commit applies it once.
TEST_F(CrmStandbyE2eTest, OwnerTakesBackWhileTheStandbyHoldsAVotedTransaction)
{
    take_over();
    if (HasFatalFailure() || HasFailure())
        return;
    EXPECT_EQ(exit_code(voted_client, 120000), 0) << all(voted_client);
    ASSERT_TRUE(settled_check(90000).faults.empty()) << check().summary() << everything();

    // A transaction the standby has voted, PRT2's prepare held long
    // enough for the fail-back to happen meanwhile.
    ASSERT_NO_FATAL_FAILURE(replace_prt2_server({"--prepare-think", "20000", "--threads", "1"}));
    const size_t sby_prepares = zeb_e2e_count(sby_out(), "call prepare");
    const size_t prt2_prepares = zeb_e2e_count(srv(BE2), "type=prepare");
    pid_t c = client(1, {"--timeout", "120000"});
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            return zeb_e2e_count(sby_out(), "call prepare") > sby_prepares &&
                   zeb_e2e_count(srv(BE2), "type=prepare") > prt2_prepares;
        },
        30000))
        << everything();
    const std::string tid = first_tid(client_ledgers.back());
    ASSERT_FALSE(tid.empty());

    ASSERT_NO_FATAL_FAILURE(fail_back());
    EXPECT_TRUE(node(FE).running(c)) << "the transaction was settled before the owner took over\n" << all(c);
    EXPECT_EQ(exit_code(c, 120000), 0) << all(c);
    ASSERT_NO_FATAL_FAILURE(replace_prt2_server());
    xo_check_result_t r = settled_check(90000);
    EXPECT_TRUE(r.faults.empty()) << r.summary() << everything();
    ASSERT_EQ(r.txs.count(tid), 1u) << r.summary();
    EXPECT_EQ(r.txs[tid].client, "accepted") << all(c);
    EXPECT_EQ(r.txs[tid].commit[0], 1) << r.summary();
    EXPECT_EQ(r.txs[tid].commit[1], 1) << r.summary();

    EXPECT_EQ(exit_code(client(2, {"--timeout", "30000"}), 90000), 0) << everything();
    r = settled_check();
    EXPECT_TRUE(r.faults.empty()) << r.summary() << everything();
    EXPECT_EQ(r.committed, r.accepted) << r.summary();
    for (size_t i : {BE, BE2}) {
        EXPECT_TRUE(blocks_become(i, "be", "0", 60000)) << names[i] << "\n" << out(i);
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_result(i, "jnl-txs") == 0; }, 60000))
            << names[i] << "\n"
            << out(i);
    }
}

} // namespace
