// The transaction engine's back end between real processes: a router node
// whose ACP runs the scripted router (e2e_crm_router.cpp: engine messages
// from a script over the real link, every message of the back end
// reported), a back-end node whose ACP journals on a real file made by
// "jam-jnl-cmd create", and a test server (tools/zeb_test_server) on the
// back end's partition.  Two namespaces, each node its own root.
//
// What is shown: a transaction committed end to end (its message delivered
// to the server and the reply returned, the vote requested, voted commit by
// the single key range, the server told, the transaction forgotten, a
// repeated enq within the done time ignored); the ENQ record not flushed on
// its own and the VOTE record flushed before the vote leaves; a back end
// killed after its vote and restarted keeps the transaction voted in its
// journal; SET PARTITION /SUSPEND of a busy partition answered when its
// transaction ends, with nothing new delivered until the resume; of two
// routers, the one that dies while it still sends a transaction frees the
// server at once (rejected, RTLINLOS); a hostile
// router's messages leave the back end serving and commit nothing no vote
// request asked for.
#include "acp_test.h"
#include "e2e_roles.h"
#include "tests/common/fake_app.h"

#include "crm/crm.h"
#include "jnl/jnl.h"
#include "runtime/env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kFac = "FAC1";

// ---- child roles --------------------------------------------------------------

const char *crm__class_name(uint32_t c)
{
    switch (c) {
    case CRM_JRC_ENQ: return "ENQ";
    case CRM_JRC_VOTE: return "VOTE";
    case CRM_JRC_COMMIT: return "COMMIT";
    case CRM_JRC_ABORT: return "ABORT";
    case CRM_JRC_DONE: return "DONE";
    case CRM_JRC_PREPARE: return "PREPARE";
    case CRM_JRC_PREPARED: return "PREPARED";
    case CRM_JRC_DTX_INFO: return "DTX";
    case CRM_JRC_PARTITION: return "PARTITION";
    default: return "OTHER";
    }
}

// args: facility.  Every transaction entry of the node's own journal, read
// while no ACP runs: "tx=<word 6 of the id> entry=<n> classes=ENQ+VOTE..
// state=<journal state> csn=<c> krid=0x.. enqs=<nr_kr_enqs>", then
// "entries=<n>".
int crm__jstate(const std::vector<std::string> &args)
{
    jnl_startup();
    zeb_status_t s = crm_jnl_open(nullptr);
    zeb_e2e_child_result("open", zeb_e2e_hex(s));
    if (!zeb_sts_ok(s))
        return 1;
    struct entry_t {
        jnl_je_id_t id;
        uint32_t tid6 = 0;
        std::string classes;
    };
    std::vector<entry_t> entries;
    static uint8_t data[CRM_JNL_MAX_DATA];
    uint32_t ctx = 0;
    for (;;) {
        jnl_je_id_t entry{};
        uint16_t recnr = 0;
        uint32_t cls = 0, len = 0;
        crm_tx_dx_t txdx{};
        crm_jnl_record_hdr_t hdr{};
        s = crm_jnl_read_next(&ctx, &entry, &recnr, args.at(0).c_str(), 0, &cls, &txdx, nullptr, &hdr, data, &len);
        if (!zeb_sts_ok(s))
            break;
        if (cls == CRM_JRC_PARTITION)
            continue;
        entry_t *e = nullptr;
        for (entry_t &x : entries)
            if (jnl_je_id_equal(&x.id, &entry))
                e = &x;
        if (e == nullptr) {
            entries.push_back({});
            e = &entries.back();
            e->id = entry;
            e->tid6 = hdr.tx_id[6];
        }
        e->classes += std::string(e->classes.empty() ? "" : "+") + crm__class_name(cls);
    }
    for (entry_t &e : entries) {
        uint32_t krid = 0, first = 0, nr_kr = 0, nr_tx = 0, csn = 0, krs = 0, forget = 0, dtx = 0, version = 0;
        uint32_t state = crm_get_jnl_tx_state(nullptr, &e.id, &krid, &first, &nr_kr, &nr_tx, &csn, &krs, &forget,
                                              &dtx, &version);
        char k[16];
        std::snprintf(k, sizeof k, "0x%08x", (unsigned)krid);
        zeb_e2e_child_result("tx", std::to_string(e.tid6) + " entry=" + std::to_string(e.id.entry_nr) +
                                       " classes=" + e.classes + " state=" + std::to_string(state) +
                                       " csn=" + std::to_string(csn) + " krid=" + k +
                                       " enqs=" + std::to_string(nr_kr));
    }
    zeb_e2e_child_result("entries", std::to_string(entries.size()));
    crm_jnl_close(nullptr);
    return 0;
}

constexpr e2e_role_t crm__roles[] = {
    {"crm-jstate", crm__jstate},
    {nullptr, nullptr},
};

// ---- the two nodes ------------------------------------------------------------

class CrmBeE2eTest : public zeb_e2e_acp_test_t {
protected:
    static constexpr size_t TR = 0, BE = 1;
    const std::vector<std::string> common = {"--relink", "--no-callout", "--facility", kFac,
                                             "--node",   "cbtr:T",       "--node",     "cbbe:B"};
    std::string script;
    pid_t server = -1;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"},
                             {"ZEB_TEST_CRM_CALL_LOG", "1"}};
        make_nodes({"cbtr", "cbbe"}, std::vector<zeb_e2e_env_t>(2, env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        script = node(TR).root + "/out/router.script";
        std::ofstream(script) << "be cbbe\n";
        acps.assign(2, -1);
        ASSERT_NO_FATAL_FAILURE(start_be());
        ASSERT_NO_FATAL_FAILURE(start_acp(TR, common, {"--crm-router", script}));
        expect_line(TR, "linked=cbbe", 60000);
        ASSERT_FALSE(HasFailure());
    }

    void start_be() { start_acp(BE, common, {"--count-flushes", "--stop-on-term"}); }

    // The test server of partition PRT1 on the back end; waits for its
    // opened message and for the router to know the key range.
    void start_server(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> argv = {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_server",
                                         "--facility", kFac, "--partition", "PRT1", "--seg", "u:4:0", "--low", "100",
                                         "--high", "199", "--threads", "1", "--timeout", "-1"};
        argv.insert(argv.end(), more.begin(), more.end());
        server = node(BE).start("zeb_test_server", argv);
        ASSERT_GT(server, 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=opened") > 0; }, 90000)) << all();
        ASSERT_NE(srv().find("type=opened chan=1 sts=" + zeb_e2e_hex(ZEB_STS_OK)), std::string::npos) << all();
        ASSERT_NE(srv().find("dsts=" + zeb_e2e_hex(ZEB_STS_OK)), std::string::npos) << all();
        run("kr PRT1\n");
        expect_line(TR, "kr=PRT1 0x", 60000);
        ASSERT_FALSE(HasFailure());
    }

    void run(const std::string &lines) { std::ofstream(script, std::ios::app) << lines; }
    // Appends lines ending in a mark and waits for the mark.
    void run_to(const std::string &lines, const std::string &mark, int ms = 60000)
    {
        run(lines + "report " + mark + "\n");
        expect_line(TR, "note=" + mark, ms);
    }

    std::string srv() { return server > 0 ? node(BE).output_of(server) : ""; }
    size_t srv_count(const std::string &what) { return zeb_e2e_count(srv(), what); }
    std::string all()
    {
        return "--- router:\n" + out(TR) + "--- back end:\n" + out(BE) + "--- server:\n" + srv() +
               "--- back end log:\n" + node(BE).log_text();
    }
    std::vector<std::map<std::string, std::string>> rcvd(int code, int tx)
    {
        std::vector<std::map<std::string, std::string>> v;
        for (auto &m : zeb_e2e_result_lines(out(TR), "crm"))
            if (m[""] == std::to_string(code) && m["tx"] == std::to_string(tx))
                v.push_back(m);
        return v;
    }
    // The back end's last reported count of journal writes.
    uint64_t flushes()
    {
        auto v = zeb_e2e_result_lines(out(BE), "flushes");
        return v.empty() ? 0 : std::strtoull(v.back()[""].c_str(), nullptr, 10);
    }
    // The journal's transaction entries by tx (the ACP must not run).
    std::map<std::string, std::map<std::string, std::string>> journal()
    {
        std::string o;
        EXPECT_EQ(node(BE).run_child("crm-jstate", {kFac}, 30000, &o), 0) << o;
        EXPECT_EQ(zeb_e2e_result_of(o, "open"), zeb_e2e_hex(ZEB_STS_OK)) << o;
        std::map<std::string, std::map<std::string, std::string>> j;
        for (auto &m : zeb_e2e_result_lines(o, "tx"))
            j[m[""]] = m;
        return j;
    }
};

// One transaction on a single key range without shadow: delivered, replied,
// voted commit with a CSN, told to the server, forgotten; the same enq
// again within the done time is ignored.
TEST_F(CrmBeE2eTest, CommitsEndToEndAndIgnoresARepeatedEnq)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    run_to("enq 1 PRT1 1 1 hello\nwait 5 1\n", "replied");
    EXPECT_EQ(srv_count("type=msg1"), 1u) << all();
    auto r5 = rcvd(5, 1);
    ASSERT_EQ(r5.size(), 1u) << all();
    EXPECT_EQ(r5[0]["enq"], "1");
    EXPECT_EQ(r5[0]["buflen"], "5") << all(); // the server's reply echoes the message's size
    run_to("vreq 1 1\nwait 7 1\n", "voted");
    auto r7 = rcvd(7, 1);
    ASSERT_EQ(r7.size(), 1u) << all();
    EXPECT_EQ(r7[0]["state"], std::to_string(zeb_tx_jnl_commit)) << all();
    EXPECT_NE(r7[0]["csn"], "0") << all();
    EXPECT_EQ(r7[0]["krid"], zeb_e2e_result_of(out(TR), "kr").substr(5)) << all();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=accepted") == 1; }, 30000)) << all();

    run_to("forget 1\nsleep 1000\nenq 1 PRT1 1 1 hello\nsleep 3000\n", "repeated");
    EXPECT_EQ(srv_count("type=msg1"), 1u) << all();
    EXPECT_EQ(rcvd(5, 1).size(), 1u) << all();
    EXPECT_EQ(rcvd(7, 1).size(), 1u) << all();
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
}

// The back end cannot commit alone when the vote request counts more
// messages than reached it: it votes "voted" after its VOTE record is on
// disk.  Killed the moment the vote arrives, its journal holds the
// transaction as voted with the vote's CSN; a restart changes nothing.
TEST_F(CrmBeE2eTest, VotedTransactionSurvivesAKillAfterItsVote)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    run_to("enq 2 PRT1 1 1 kept\nwait 5 2\nvreq 2 2\nwait 7 2\n", "voted");
    node(BE).kill(acps[BE]);
    auto r7 = rcvd(7, 2);
    ASSERT_EQ(r7.size(), 1u) << all();
    EXPECT_EQ(r7[0]["state"], std::to_string(zeb_tx_jnl_voted)) << all();

    auto j = journal();
    ASSERT_EQ(j.count("2"), 1u) << "the voted transaction is not in the journal\n" << all();
    EXPECT_EQ(j["2"]["classes"], "ENQ+VOTE") << all();
    EXPECT_EQ(j["2"]["state"], std::to_string(zeb_tx_jnl_voted));
    EXPECT_EQ(j["2"]["csn"], r7[0]["csn"]);
    EXPECT_EQ(j["2"]["krid"], r7[0]["krid"]);

    // Restarted (and stopped cleanly again): nothing lost or changed.
    ASSERT_NO_FATAL_FAILURE(start_be());
    expect_line(TR, "event=ncf_ev_zeb_be_gain cbbe " + kFac, 60000);
    EXPECT_TRUE(node(BE).stop(acps[BE], 15000)) << all();
    auto j2 = journal();
    EXPECT_EQ(j2["2"], j["2"]) << all();
}

// An operator suspends the partition while its server works on a
// transaction: the command waits for that transaction to end (the
// engine's event completes it), a transaction that arrives meanwhile is
// not delivered, and the resume hands it to the server.
TEST_F(CrmBeE2eTest, SuspendWaitsForTheBusyServerAndResumeDeliversTheHeldTransaction)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    run_to("enq 3 PRT1 1 1 busy\nwait 5 3\n", "replied");

    const std::string ops = node(BE).root + "/out/operator.script";
    std::ofstream(ops) << "set 5 " << kFac << " PRT1 52=3\n";
    pid_t op = node(BE).start_child("app", "fake-app", {std::to_string(acps[BE]), ops});
    ASSERT_GT(op, 0);
    auto answered = [&](int chan) { return zeb_e2e_count(node(BE).output_of(op), "closed chan=" + std::to_string(chan) + " "); };
    // The suspend and the next transaction come by different roads: the
    // transaction is sent once the engine has the suspend.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::ifstream f(node(BE).root + "/out/crm_calls.log");
            std::stringstream t;
            t << f.rdbuf();
            return t.str().find("crmbe_suspend_partition") != std::string::npos;
        },
        30000))
        << node(BE).output_of(op) << all();
    run_to("enq 4 PRT1 1 1 held\nsleep 2000\n", "held");
    EXPECT_EQ(answered(5), 0u) << "answered while the server still works\n" << node(BE).output_of(op) << all();
    EXPECT_EQ(srv_count("type=msg1"), 1u) << all();

    // Transaction 3 commits; the suspend completes, transaction 4 waits.
    run_to("vreq 3 1\nwait 7 3\n", "voted3");
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return answered(5) == 1; }, 30000)) << node(BE).output_of(op) << all();
    EXPECT_NE(node(BE).output_of(op).find("closed chan=5 sts=0x" + zeb_e2e_hex(ZEB_STS_PRTSUSPENDED)),
              std::string::npos)
        << node(BE).output_of(op);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=accepted") == 1; }, 30000)) << all();
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return srv_count("type=msg1") > 1; }, 2000)) << all();

    std::ofstream(ops, std::ios::app) << "set 6 " << kFac << " PRT1 52=4\n";
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return answered(6) == 1; }, 30000)) << node(BE).output_of(op);
    EXPECT_NE(node(BE).output_of(op).find("closed chan=6 sts=0x" + zeb_e2e_hex(ZEB_STS_PRTRESUME)), std::string::npos)
        << node(BE).output_of(op);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=msg1") == 2; }, 30000)) << all();
    EXPECT_EQ(answered(5), 1u) << "one answer per request";
    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("artition " + kFac + ":PRT1 suspended by operator root"), std::string::npos) << log;
    node(BE).kill(op);
}

// A router that breaks every rule: each code with lengths no code allows,
// garbage, messages out of turn (commit, forget and abort of transactions
// never sent, a vote request before its enq, replays), and a commit of a
// transaction whose vote was never requested.  The back end stays up and
// answers a well-behaved transaction afterwards; the server is told of
// exactly one commit, that transaction's.
TEST_F(CrmBeE2eTest, HostileRouterLeavesBackEndServingAndCommitsNothingUnasked)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::string s;
    // Every code: the header alone, one byte short of it, and a length far
    // beyond what the code carries with counts that claim more.
    for (int code = 0; code < 25; code++) {
        s += "rawtx 10 " + std::to_string(code) + " 68\n";
        s += "rawtx 10 " + std::to_string(code) + " 67\n";
        s += "rawtx 10 " + std::to_string(code) + " 84 68=0x%KR% 80=0x7fffffff\n";
        s += "rawtx 10 " + std::to_string(code) + " 112 80=0xff 84=0xffffffff\n";
    }
    s += "raw 00\nraw ffffffffffffffff\n";
    // An enq whose buffer length overruns the message, and one whose
    // format text has no NUL.
    s += "rawtx 11 13 90 68=0x%KR% 72=1 76=1 80=0x1000\n";
    s += "rawtx 11 13 90 68=0x%KR% 72=1 76=1 80=2 84=0x41414141 86=0x41414141\n";
    // Out of turn: outcomes of transactions never sent, a vote request
    // before any enq, an XID longer than any allowed.
    s += "commit 12\nforget 12\nabort 12 0\nvreq 13 1\n";
    s += "rawtx 14 14 84 72=0xffffffff 76=0x0\n";
    s += "rawtx 14 14 212 72=0 76=0x80 80=0x80\n";
    // A transaction committed without a vote request: it must not commit.
    s += "enq 15 PRT1 1 1 unasked\nwait 5 15\ncommit 15\nforget 15\n";
    // Replays and reordering: the same enq twice, an enq number out of
    // order, a second vote request.
    s += "enq 16 PRT1 1 1 twice\nenq 16 PRT1 1 1 twice\nenq 16 PRT1 3 1 late\nwait 5 16\n";
    // Transaction 16 holds the only server until its router gives it up
    // (a client's rejection): the server is then free for the probe.
    s += "sleep 2000\nabort 16 ff41009a\n";
    std::string kr = zeb_e2e_result_of(out(TR), "kr").substr(5);
    for (size_t at; (at = s.find("%KR%")) != std::string::npos;)
        s.replace(at, 4, kr.substr(2));
    run_to(s, "attacked", 120000);
    ASSERT_TRUE(node(BE).running(acps[BE])) << all();
    EXPECT_EQ(srv_count("type=accepted"), 0u) << "a commit nobody voted for reached the server\n" << all();

    // A well-behaved transaction is still served and committed.
    run_to("enq 20 PRT1 1 1 probe\nwait 5 20\nvreq 20 1\nwait 7 20\nforget 20\n", "probed");
    auto r7 = rcvd(7, 20);
    ASSERT_EQ(r7.size(), 1u) << all();
    EXPECT_EQ(r7[0]["state"], std::to_string(zeb_tx_jnl_commit)) << all();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=accepted") >= 1; }, 30000)) << all();
    run_to("sleep 1500\n", "after-probe");
    EXPECT_EQ(srv_count("type=accepted"), 1u) << all();
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
    EXPECT_TRUE(node(TR).running(acps[TR])) << all();
}

// ---- two routers ---------------------------------------------------------------

// The same back end with a second scripted router (cbts), so that losing
// one router leaves the partition served and its state alone.
class CrmBeTwoRoutersE2eTest : public CrmBeE2eTest {
protected:
    static constexpr size_t TR2 = 2;
    std::string script2;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"}};
        make_nodes({"cbtr", "cbbe", "cbts"}, std::vector<zeb_e2e_env_t>(3, env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        script = node(TR).root + "/out/router.script";
        script2 = node(TR2).root + "/out/router.script";
        std::ofstream(script) << "be cbbe\n";
        std::ofstream(script2) << "be cbbe\n";
        acps.assign(3, -1);
        const std::vector<std::string> three = {"--relink", "--no-callout", "--facility", kFac, "--node", "cbtr:T",
                                                "--node",   "cbts:T",       "--node",     "cbbe:B"};
        ASSERT_NO_FATAL_FAILURE(start_acp(BE, three, {"--stop-on-term"}));
        ASSERT_NO_FATAL_FAILURE(start_acp(TR, three, {"--crm-router", script}));
        ASSERT_NO_FATAL_FAILURE(start_acp(TR2, three, {"--crm-router", script2}));
        expect_line(TR, "linked=cbbe", 60000);
        expect_line(TR2, "linked=cbbe", 60000);
        ASSERT_FALSE(HasFailure());
    }
};

// The router dies while it still sends a transaction (no vote request
// yet), and the back end told no other router of it: nobody will send the
// rest, and the transaction cannot commit without this back end's vote.
// The server working on it is told at once (rejected, RTLINLOS) instead
// of being held until the other router timed the transaction out.
TEST_F(CrmBeTwoRoutersE2eTest, ServerIsFreedAtOnceWhenTheRouterDiesMidTransaction)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::ofstream(script2, std::ios::app) << "kr PRT1\n";
    expect_line(TR2, "kr=PRT1 0x", 60000);
    run_to("enq 1 PRT1 1 1 first\nwait 5 1\n", "replied");
    EXPECT_EQ(srv_count("type=msg1"), 1u) << all();
    node(TR).kill(acps[TR]);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_count("type=rejected") >= 1; }, 20000))
        << "the server still holds the transaction\n"
        << all() << "--- second router:\n"
        << out(TR2);
    EXPECT_EQ(srv_count("dsts=" + zeb_e2e_hex(ZEB_STS_RTLINLOS)), 1u) << all();
    EXPECT_EQ(srv_count("type=rejected"), 1u) << all();
    EXPECT_EQ(srv_count("type=accepted"), 0u) << all();
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
}

} // namespace

const e2e_role_t *e2e_crm_roles()
{
    return crm__roles;
}
