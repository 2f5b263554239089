// The partition commands as an operator types them at the real `zeb` on
// the back end of a facility (front end cefe, router cetr, back end cebe,
// ACPs of the test driver, each node in its own namespace): the program
// hands each command to the user's command server, which asks the ACP
// through the application interface and holds the command until the ACP
// answers.
//
// What is shown: CREATE PARTITION completes with the ACP's answer, and the
// new partition then takes a server and traffic; SET PARTITION /SUSPEND
// and /RESUME on it while a client waits for it; DELETE PARTITION refused
// while a server holds the partition and done after it left; refusals
// made at once (bad names and keys) and those the ACP makes (no such
// facility or partition, the name in use).
#include "crm_e2e_fixture.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

class CifPartE2E : public zeb_crm_e2e_test_t {
protected:
    struct run_t {
        int exit = -1;
        std::string out;
        bool has(const std::string &piece) const { return out.find(piece) != std::string::npos; }
    };

    // Runs zeb with the arguments on the back end.
    run_t zeb(const std::vector<std::string> &args, int ms = 180000)
    {
        run_t r;
        pid_t p = node(BE).start_zeb("zeb", args);
        EXPECT_GT(p, 0);
        int status = -1;
        bool ended = node(BE).wait_exit(p, ms, &status);
        r.out = node(BE).output_of(p);
        EXPECT_TRUE(ended) << "zeb did not end: " << r.out;
        if (!ended)
            node(BE).kill(p);
        r.exit = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    static std::string text(const std::vector<std::string> &args)
    {
        std::string t;
        for (const std::string &a : args)
            t += a + " ";
        return t;
    }

    // The client's summary line shows every transaction accepted.
    static bool all_accepted(const std::string &client_out, int count)
    {
        return client_out.find("accepted=" + std::to_string(count) + " rejected=0 errors=0") != std::string::npos;
    }
};

TEST_F(CifPartE2E, CreateSuspendResumeAndDeleteAPartitionWithTraffic)
{
    ASSERT_NO_FATAL_FAILURE(form());

    // Created by the ACP: the command ends with its answer.
    run_t r = zeb({"CREATE", "PARTITION", "FAC1:PRT2", "/KEY1=(TYPE,UNSIGNED,LENGTH,4,LOW_BOUND,200,HIGH_BOUND,299)"});
    EXPECT_EQ(r.exit, 0) << r.out << all();
    EXPECT_TRUE(r.has("PRTCREATE, partition created")) << r.out;
    // A second one of that name is refused by the ACP.
    r = zeb({"CREATE", "PARTITION", "PRT2", "/FACILITY_NAME=FAC1", "/KEY1=(LOW,200,HIGH,299)"});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(r.has("PRTALREXI") || r.has("PRTNAMINUSE")) << r.out;

    // The partition takes its server and traffic.
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT2", 200, 299));
    std::string c = run_client({"--key", "250", "--count", "3", "--timeout", "60000"});
    EXPECT_TRUE(all_accepted(c, 3)) << c << all();

    // SHOW reads "FAC:PRT" as the partition commands do.
    r = zeb({"SHOW", "PARTITION", "FAC1:PRT2"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(r.has("PRT2")) << r.out;
    EXPECT_FALSE(r.has("PRT1")) << r.out;
    r = zeb({"SHOW", "PARTITION", "NOFAC:PRT2"});
    EXPECT_FALSE(r.has("PRT2")) << r.out;

    // A partition with a server is not deleted.
    r = zeb({"DELETE", "PARTITION", "FAC1:PRT2"});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(r.has("PRTNACTIVE")) << r.out;

    // Suspended: the engine answers once presentation has stopped.  A
    // client that starts meanwhile completes after the resume.
    r = zeb({"SET", "PARTITION", "FAC1:PRT2", "/SUSPEND", "/TIMEOUT_S=600"});
    // (At once when the engine has no block of the range yet.)
    EXPECT_EQ(r.exit, 0) << r.out << all();
    pid_t waiting = start_client({"--key", "260", "--timeout", "120000"});
    r = zeb({"SET", "PARTITION", "PRT2", "/FACILITY_NAME=FAC1", "/RESUME"});
    EXPECT_EQ(r.exit, 0) << r.out << all();
    EXPECT_TRUE(r.has("PRTRESUME, partition resumed")) << r.out;
    int st = -1;
    EXPECT_TRUE(node(FE).wait_exit(waiting, 120000, &st)) << all(waiting);
    EXPECT_TRUE(all_accepted(node(FE).output_of(waiting), 1)) << all(waiting);
    // Resuming what runs says so.
    r = zeb({"SET", "PARTITION", "FAC1:PRT2", "/RESUME"});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(r.has("PRTNOTSUSP")) << r.out;

    // Without its server the partition is deleted.
    node(BE).kill(servers[BE]);
    servers.erase(BE);
    bool deleted = zeb_e2e_wait_until(
        [&] {
            r = zeb({"DELETE", "PARTITION", "FAC1:PRT2"});
            return !r.has("PRTNACTIVE");
        },
        60000);
    EXPECT_TRUE(deleted) << r.out;
    EXPECT_EQ(r.exit, 0) << r.out << all();
    EXPECT_TRUE(r.has("PRTNDELETED, partition deleted")) << r.out;
    r = zeb({"DELETE", "PARTITION", "FAC1:PRT2"});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(r.has("PRTNAMNOTFND")) << r.out;

    // Each command that changed the node is in its operator log.
    const std::string log = node(BE).log_text();
    EXPECT_NE(log.find("CREATE PARTITION FAC1:PRT2"), std::string::npos) << log;
    EXPECT_NE(log.find("SET PARTITION FAC1:PRT2 /SUSPEND"), std::string::npos) << log;
}

// The other items of SET PARTITION on a partition with a server: each
// reaches the ACP and the command ends with the answer for it.
TEST_F(CifPartE2E, SetPartitionItemsReachTheAcpAndEndWithItsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(form());
    run_t r = zeb({"CREATE", "PARTITION", "FAC1:PRT2", "/KEY1=(LOW,200,HIGH,299)"});
    ASSERT_EQ(r.exit, 0) << r.out << all();
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT2", 200, 299));
    struct row_t {
        std::vector<std::string> args;
        int exit;
        const char *piece; // in the output
    };
    const row_t rows[] = {
        {{"/RESTART_RECOVERY"}, 0, "PRTRSRTRCVY"},
        // answers that change nothing are no failure
        {{"/IGNORE_RECOVERY"}, 0, "PRTNOTWAIT"},
        {{"/RECOVERY_RETRY_COUNT=5"}, 0, ""},
        {{"/PRIORITY_LIST=(cebe)"}, 0, "PRTNEWPRIO"},
        {{"/PRIORITY_LIST=(cefe)"}, 1, "PRTNODNOTLST"},
        {{"/PRIORITY_LIST=(cefe,nosuchnode9)"}, 1, "PRTNODNOTDEF"},
        {{"/NOSHADOW"}, 0, "ALRDYINSTATE"},
        // an item answered later must be the last one
        {{"/SHADOW", "/SUSPEND"}, 1, "PRTBADCMD"},
        // items run in order, each answer counting
        {{"/IGNORE_RECOVERY", "/RECOVERY_RETRY_COUNT=3", "/PRIORITY_LIST=(cefe)"}, 1, "PRTNODNOTLST"},
    };
    for (const row_t &row : rows) {
        std::vector<std::string> args = {"SET", "PARTITION", "FAC1:PRT2"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        r = zeb(args, 120000);
        EXPECT_EQ(r.exit, row.exit) << text(args) << "\n" << r.out;
        EXPECT_TRUE(r.has(row.piece)) << text(args) << ": " << row.piece << "\n" << r.out;
    }
    // The retry limit typed is the one stored, in decimal or hexadecimal.
    for (const auto &typed : std::vector<std::pair<std::string, std::string>>{{"7", "7"}, {"0x0000000B", "11"}}) {
        r = zeb({"SET", "PARTITION", "FAC1:PRT2", "/RECOVERY_RETRY_COUNT=" + typed.first});
        EXPECT_EQ(r.exit, 0) << r.out;
        r = zeb({"SHOW", "PARTITION", "FAC1:PRT2", "/FULL"});
        const size_t at = r.out.find("Recovery Retry Count:");
        ASSERT_NE(at, std::string::npos) << r.out;
        const size_t value = r.out.find_first_not_of(' ', at + 21);
        EXPECT_EQ(r.out.substr(value, r.out.find_first_of(" \n", value) - value), typed.second) << r.out;
    }
    // A new failover policy goes to the router, and the partition takes
    // it when the router's answer comes back.
    for (const char *policy : {"SHADOW", "STANDBY"}) {
        r = zeb({"SET", "PARTITION", "FAC1:PRT2", std::string("/FAILOVER_POLICY=") + policy});
        EXPECT_EQ(r.exit, 0) << r.out;
        EXPECT_TRUE(r.has("PRTNEWFPOLS")) << r.out;
        const std::string shown = std::string("fail_to_") + (policy[1] == 'H' ? "shadow" : "standby");
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                r = zeb({"SHOW", "PARTITION", "FAC1:PRT2", "/FULL"});
                return r.has("Failover policy:") && r.has(shown);
            },
            30000))
            << shown << "\n" << r.out;
    }
    // Shadowing turned on and off: the features say so; asked twice, the
    // second is told there is nothing to do.
    struct shadow_t {
        const char *qualifier;
        const char *answer;
        const char *feature;
    };
    for (const shadow_t &sh : {shadow_t{"/SHADOW", "%ZEB-S-OK", "Shadow,"}, shadow_t{"/SHADOW", "ALRDYINSTATE", "Shadow,"},
                               shadow_t{"/NOSHADOW", "%ZEB-S-OK", "NoShadow,"}}) {
        r = zeb({"SET", "PARTITION", "FAC1:PRT2", sh.qualifier}, 60000);
        EXPECT_EQ(r.exit, 0) << sh.qualifier << "\n" << r.out;
        EXPECT_TRUE(r.has(sh.answer)) << sh.qualifier << "\n" << r.out;
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                r = zeb({"SHOW", "PARTITION", "FAC1:PRT2", "/FULL"});
                return r.out.find(std::string(" ") + sh.feature) != std::string::npos ||
                       r.out.find(std::string(":") + sh.feature) != std::string::npos;
            },
            30000))
            << sh.qualifier << "\n" << r.out;
    }
    // The partition still serves.
    std::string c = run_client({"--key", "250", "--count", "2", "--timeout", "60000"});
    EXPECT_TRUE(all_accepted(c, 2)) << c << all();
}

TEST_F(CifPartE2E, RefusalsAtOnceAndFromTheAcp)
{
    ASSERT_NO_FATAL_FAILURE(form());
    struct row_t {
        std::vector<std::string> args;
        const char *piece; // in the output
    };
    const std::string rm32(32, 'R');
    const row_t rows[] = {
        // The application interface refuses these before anything is sent.
        {{"CREATE", "PARTITION", "FAC1:BAD-NAME"}, "ILLPARTCHAR"},
        {{"CREATE", "PARTITION", "FAC1:" + std::string(64, 'P')}, "PARTNAMELONG"},
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/KEY1=(LOW,300,HIGH,200)"}, "UPPLESLOW"},
        // The key segments' reader.
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/KEY1=(COLOUR,1)"}, "BADKEYWORD"},
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/KEY1=(L,1)"}, "BADKEYWORDL"},
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/KEY1=(TYPE,S)"}, "BADKEYLEN"},
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/KEY1=(TYPE,FLOAT)"}, "BADKEYTYPE"},
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/KEY1=(LENGTH,3)"}, "BADINTLEN"},
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/JSTREAM", "/KEY1=(OFFSET,4)"}, "OFFSETNOTREQD"},
        // Resource-manager names: 32 characters are too many.
        {{"CREATE", "PARTITION", "FAC1:PRT3", "/RM=" + rm32}, "INVRMNAME"},
        // The syntax's own refusals.
        {{"SET", "PARTITION", "FAC1:PRT1", "/SUSPEND", "/RESUME"}, "CONFLICT"},
        // The ACP's answers.
        {{"CREATE", "PARTITION", "NOFAC:PRT3"}, "NOSUCHFAC"},
        {{"DELETE", "PARTITION", "FAC1:NOPRT"}, "PRTNAMNOTFND"},
        {{"SET", "PARTITION", "FAC1:NOPRT", "/SUSPEND"}, "NOSUCHPRTN"},
    };
    for (const row_t &row : rows) {
        run_t r = zeb(row.args);
        EXPECT_EQ(r.exit, 1) << text(row.args) << "\n" << r.out;
        EXPECT_TRUE(r.has(row.piece)) << text(row.args) << ": " << row.piece << "\n" << r.out;
    }
    // A name of 31 characters passes the command's check (the layer
    // without distributed transactions then refuses the partition).
    run_t r = zeb({"CREATE", "PARTITION", "FAC1:PRT3", "/RM=" + std::string(31, 'R')});
    EXPECT_FALSE(r.has("INVRMNAME")) << r.out;
    EXPECT_TRUE(r.has("FUNCNOTSUP")) << r.out;
    // Nothing was made by the refusals.
    r = zeb({"DELETE", "PARTITION", "FAC1:PRT3"});
    EXPECT_TRUE(r.has("PRTNAMNOTFND")) << r.out;
}

} // namespace
