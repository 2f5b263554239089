// SET TRANSACTION between real processes: the scripted router
// (e2e_crm_router.cpp) on one node, a back end journalling on a real file
// with a test server on its partition on the other, and operators'
// applications (the child role "fake-app") sending settings requests of
// the transaction object to the back end's ACP.
//
// What is shown: a voted transaction is aborted through its router
// (message 22) and another committed once no router is left, while the
// changes the table does not allow, prepared, and voted -> commit with a
// router still there are refused; the ACP checks the privilege of the
// link's user (a user of the information group is refused, one of the
// operator group is served and named in the log); and offline, on the
// journal the back end wrote before it was restarted without the
// facility, a voted transaction gets its ABORT record.
#include "acp_test.h"
#include "e2e_roles.h"
#include "tests/common/fake_app.h"

#include "crm/crm.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kFac = "FAC1";

class CrmSettxE2eTest : public zeb_e2e_acp_test_t {
protected:
    static constexpr size_t TR = 0, BE = 1;
    const std::vector<std::string> common = {"--relink", "--no-callout", "--facility", kFac,
                                             "--node",   "cstr:T",       "--node",     "csbe:B"};
    std::string script;
    pid_t server = -1;
    int scripts = 0;
    // Settings of both nodes beyond the common ones.
    zeb_e2e_env_t extra_env;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        // Operators are the members of group daemon, readers those of
        // nogroup (root is an operator whatever its groups).
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"},
                             {"ZEB_OPERATOR_GROUP", "daemon"},
                             {"ZEB_INFO_GROUP", "nogroup"}};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        make_nodes({"cstr", "csbe"}, std::vector<zeb_e2e_env_t>(2, env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        // The back end's root is open to the group of the other users'
        // applications (before its ACP starts: it makes its IPC directory
        // for the root's group).
        ASSERT_EQ(chown(node(BE).root.c_str(), 0, 65534), 0);
        ASSERT_EQ(chmod(node(BE).root.c_str(), 0770), 0);
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        script = node(TR).root + "/out/router.script";
        std::ofstream(script) << "be csbe\n";
        acps.assign(2, -1);
        ASSERT_NO_FATAL_FAILURE(start_be());
        ASSERT_NO_FATAL_FAILURE(start_acp(TR, common, {"--crm-router", script}));
        expect_line(TR, "linked=csbe", 60000);
        ASSERT_FALSE(HasFailure());
    }

    void start_be() { start_acp(BE, common, {"--stop-on-term"}); }

    void start_server()
    {
        std::vector<std::string> argv = {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_server",
                                         "--facility", kFac, "--partition", "PRT1", "--seg", "u:4:0", "--low", "100",
                                         "--high", "199", "--threads", "1", "--timeout", "-1"};
        server = node(BE).start("zeb_test_server", argv);
        ASSERT_GT(server, 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=opened") > 0; }, 90000)) << all();
        run("kr PRT1\n");
        expect_line(TR, "kr=PRT1 0x", 60000);
        ASSERT_FALSE(HasFailure());
    }

    // Transaction tx sent to PRT1, replied, and voted "voted": the vote
    // request counts two messages where one arrived.
    void voted(int tx)
    {
        const std::string t = std::to_string(tx);
        run_to("enq " + t + " PRT1 1 1 kept\nwait 5 " + t + "\nvreq " + t + " 2\nwait 7 " + t + "\n", "voted" + t);
        auto r7 = rcvd(7, tx);
        ASSERT_EQ(r7.size(), 1u) << all();
        ASSERT_EQ(r7[0]["state"], std::to_string(zeb_tx_jnl_voted)) << all();
    }

    void run(const std::string &lines) { std::ofstream(script, std::ios::app) << lines; }
    void run_to(const std::string &lines, const std::string &mark, int ms = 60000)
    {
        run(lines + "report " + mark + "\n");
        expect_line(TR, "note=" + mark, ms);
    }
    std::vector<std::map<std::string, std::string>> rcvd(int code, int tx)
    {
        std::vector<std::map<std::string, std::string>> v;
        for (auto &m : zeb_e2e_result_lines(out(TR), "crm"))
            if (m[""] == std::to_string(code) && m["tx"] == std::to_string(tx))
                v.push_back(m);
        return v;
    }

    std::string srv() { return server > 0 ? node(BE).output_of(server) : ""; }
    size_t srv_count(const std::string &what) { return zeb_e2e_count(srv(), what); }
    std::string all()
    {
        return "--- router:\n" + (acps[TR] > 0 ? out(TR) : std::string()) + "--- back end:\n" + out(BE) +
               "--- server:\n" + srv() + "--- back end log:\n" + node(BE).log_text();
    }

    // An operator's application on the back end (as user `as`, "" the
    // test's own); the script file grows with say().
    struct op_t {
        pid_t pid = -1;
        std::string path;
    };
    op_t operator_app(const std::string &first, const std::string &as = "")
    {
        op_t op;
        op.path = node(BE).root + "/out/settx" + std::to_string(++scripts) + ".script";
        std::ofstream(op.path) << first;
        chmod(op.path.c_str(), 0644);
        auto saved = node(BE).env;
        if (!as.empty())
            node(BE).env.emplace_back("E2E_APP_AS", as);
        op.pid = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), op.path});
        node(BE).env = saved;
        EXPECT_GT(op.pid, 0);
        return op;
    }
    void say(const op_t &op, const std::string &line) { std::ofstream(op.path, std::ios::app) << line << "\n"; }
    // The answer on chan: "sts=0x.. fac=0 n=N" ("" none within the time).
    std::string answer(const op_t &op, int chan, int ms = 30000)
    {
        const std::string key = "closed chan=" + std::to_string(chan) + " ";
        std::string line;
        (void)zeb_e2e_wait_until(
            [&] {
                std::istringstream in(node(BE).output_of(op.pid));
                for (std::string l; std::getline(in, l);)
                    if (l.find(key) != std::string::npos) {
                        line = l.substr(l.find(key) + key.size());
                        return true;
                    }
                return false;
            },
            ms);
        return line;
    }
    static std::string done(unsigned n) { return "sts=0x" + zeb_e2e_hex(ZEB_STS_SETTRANDONE) + " fac=0 n=" + std::to_string(n); }
    static std::string refused(zeb_status_t sts) { return "sts=0x" + zeb_e2e_hex(sts) + " fac=0 n=0"; }

    std::string journal_of(int tx)
    {
        std::string o;
        EXPECT_EQ(node(BE).run_child("crm-jstate", {kFac}, 30000, &o), 0) << o;
        for (auto &m : zeb_e2e_result_lines(o, "tx"))
            if (m[""] == std::to_string(tx))
                return m["classes"] + " state=" + m["state"];
        return "none\n" + o;
    }
};

// At run time: voted -> commit is refused while the router is there, a
// prepared or unlisted current state is refused, voted -> abort goes to
// the router as message 22; with the router gone, voted -> commit commits.
TEST_F(CrmSettxE2eTest, AVotedTransactionIsAbortedThroughItsRouterOrCommittedWithoutOne)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(voted(2));

    const std::string by_prt = "21=" + kFac + " 51=PRT1 ";
    op_t op = operator_app("settx 5 " + by_prt + "154=1 / 154=2\n");
    EXPECT_EQ(answer(op, 5), refused(ZEB_STS_SETTRANROUTER)) << node(BE).output_of(op.pid) << all();
    say(op, "settx 6 " + by_prt + "154=11 / 154=2");
    EXPECT_EQ(answer(op, 6), refused(ZEB_STS_INVSTATCHANGE)) << node(BE).output_of(op.pid);
    say(op, "settx 7 " + by_prt + "154=1 / 154=4");
    EXPECT_EQ(answer(op, 7), refused(ZEB_STS_INVSTATCHANGE)) << node(BE).output_of(op.pid);
    // One named transaction (its id as text, with a wildcard).
    say(op, "settx 8 156=*-00000002 154=1 / 154=3");
    EXPECT_EQ(answer(op, 8), done(1)) << node(BE).output_of(op.pid) << all();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return rcvd(22, 2).size() == 1; }, 30000)) << all();
    EXPECT_EQ(rcvd(22, 2)[0]["status"], zeb_e2e_hex(ZEB_STS_SETABOTX)) << all();
    EXPECT_EQ(srv_count("type=accepted"), 0u) << all();
    // The router aborts it as a router does; the server is free again.
    run("abort 2 " + zeb_e2e_hex(ZEB_STS_SETABOTX) + "\n");
    ASSERT_NO_FATAL_FAILURE(voted(3));
    EXPECT_EQ(rcvd(22, 3).size(), 0u) << all();

    // The router goes; once the back end knows, the commit is allowed.
    node(TR).kill(acps[TR]);
    int chan = 10;
    std::string a;
    for (; chan < 60; chan++) {
        say(op, "settx " + std::to_string(chan) + " 156=*-00000003 154=1 / 154=2");
        a = answer(op, chan);
        if (a != refused(ZEB_STS_SETTRANROUTER))
            break;
        sleep(1);
    }
    EXPECT_EQ(a, done(1)) << node(BE).output_of(op.pid) << all();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=accepted") == 1; }, 30000)) << all();

    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("routers still available"), std::string::npos) << log;
    EXPECT_NE(log.find("journal state changed from zeb_tx_jnl_voted to zeb_tx_jnl_abort"), std::string::npos) << log;
    EXPECT_NE(log.find("journal state changed from zeb_tx_jnl_voted to zeb_tx_jnl_commit"), std::string::npos) << log;
    EXPECT_NE(log.find("by operator root"), std::string::npos) << log;
    EXPECT_EQ(log.find("someone-else"), std::string::npos) << log;
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
    say(op, "exit");
}

// The ACP decides on the privilege from the link's user: a user of the
// information group is refused SET TRANSACTION and SET PARTITION (whatever
// its library would have let through), one of the operator group changes
// the transaction and is the operator the log names.
TEST_F(CrmSettxE2eTest, OnlyAnOperatorsLinkMayChangeATransaction)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(voted(4));

    const std::string abort4 = "156=*-00000004 154=1 / 154=3";
    op_t reader = operator_app("settx 5 " + abort4 + "\nset 6 " + kFac + " PRT1 52=3\n", "65534:65534");
    // Refused at the ACP's entry, in the plain closed form (no count).
    const std::string nfw = "sts=0x" + zeb_e2e_hex(ZEB_STS_NFW) + " fac=0";
    EXPECT_EQ(answer(reader, 5), nfw) << node(BE).output_of(reader.pid) << all();
    EXPECT_EQ(answer(reader, 6), nfw) << node(BE).output_of(reader.pid);
    EXPECT_EQ(rcvd(22, 4).size(), 0u) << all();

    op_t oper = operator_app("settx 7 " + abort4 + "\n", "65534:65534:1");
    EXPECT_EQ(answer(oper, 7), done(1)) << node(BE).output_of(oper.pid) << all();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return rcvd(22, 4).size() == 1; }, 30000)) << all();
    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("by operator nobody"), std::string::npos) << log;
    EXPECT_EQ(log.find("someone-else"), std::string::npos) << log;
    say(reader, "exit");
    say(oper, "exit");
}

// Offline: the back end restarted without the facility still has the
// voted transaction in its journal; SET TRANSACTION of that facility works
// on the journal file and writes the ABORT record.
TEST_F(CrmSettxE2eTest, OfflineOnTheJournalOfAFacilityTheNodeNoLongerHas)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(voted(5));
    node(BE).kill(server);
    server = -1;
    node(TR).kill(acps[TR]);
    EXPECT_TRUE(node(BE).stop(acps[BE], 15000)) << all();
    ASSERT_EQ(journal_of(5), "ENQ+VOTE state=" + std::to_string(zeb_tx_jnl_voted));

    // Restarted with another facility only.
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, {"--facility", "FAC2", "--node", "csbe:B"}, {"--stop-on-term"}));
    op_t op = operator_app("settx 5 21=" + kFac + " 51=PRT9 154=1 / 154=3\n"
                           "wait closed chan=5\n"
                           "settx 6 21=NOFAC 51=PRT1 154=1 / 154=3\n"
                           "wait closed chan=6\n"
                           "settx 7 21=" + kFac + " 51=PRT1 154=1 / 154=3\n");
    EXPECT_EQ(answer(op, 5), refused(ZEB_STS_NOSUCHPRTN)) << node(BE).output_of(op.pid) << node(BE).log_text();
    EXPECT_EQ(answer(op, 6), refused(ZEB_STS_INVALIDFACILITY)) << node(BE).output_of(op.pid);
    EXPECT_EQ(answer(op, 7), done(1)) << node(BE).output_of(op.pid) << node(BE).log_text();
    // Nothing left in voted: the same request again finds nothing.
    say(op, "settx 8 21=" + kFac + " 51=PRT1 154=1 / 154=3");
    EXPECT_EQ(answer(op, 8), refused(ZEB_STS_TXNOTFOUND)) << node(BE).output_of(op.pid);
    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("1 transactions updated in partition PRT1 of facility " + kFac), std::string::npos) << log;
    say(op, "exit");
    EXPECT_TRUE(node(BE).stop(acps[BE], 15000)) << node(BE).log_text();
    EXPECT_EQ(journal_of(5), "ENQ+VOTE+ABORT state=" + std::to_string(zeb_tx_jnl_abort));
}

// A back end whose router runs a release before the router-side abort
// (version 30210000) refuses voted -> abort with BADTRVERSION and sends
// the router nothing; the transaction stays voted and is aborted once the
// router is gone.
class CrmSettxOldRouterE2eTest : public CrmSettxE2eTest {
protected:
    void SetUp() override
    {
        extra_env = {{"ZEB_TEST_PEER_VERSION", "cstr:30200005"}};
        CrmSettxE2eTest::SetUp();
    }
};

TEST_F(CrmSettxOldRouterE2eTest, VotedToAbortIsRefusedWhenTheRouterIsTooOld)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(voted(2));
    op_t op = operator_app("settx 5 156=*-00000002 154=1 / 154=3\n");
    EXPECT_EQ(answer(op, 5), refused(ZEB_STS_BADTRVERSION)) << node(BE).output_of(op.pid) << all();
    EXPECT_EQ(rcvd(22, 2).size(), 0u) << all();

    // Without a router the back end aborts it itself.
    node(TR).kill(acps[TR]);
    int chan = 10;
    std::string a;
    for (; chan < 60; chan++) {
        say(op, "settx " + std::to_string(chan) + " 156=*-00000002 154=1 / 154=3");
        a = answer(op, chan);
        if (a != refused(ZEB_STS_BADTRVERSION))
            break;
        sleep(1);
    }
    EXPECT_EQ(a, done(1)) << node(BE).output_of(op.pid) << all();
    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("journal state changed from zeb_tx_jnl_voted to zeb_tx_jnl_abort"), std::string::npos) << log;
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
    say(op, "exit");
}

} // namespace
