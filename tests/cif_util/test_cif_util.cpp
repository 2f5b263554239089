// The command interface's utilities: object names, printable command
// lines, the group text, counter names, node names from the environment,
// the published identities, and the creation of the ACP with its bounded
// wait (a stand-in program for the new process: one that fails at once,
// one that sleeps for ever).
#include "tests/cif_out/cif_out_fixture.h"

#include "api/api_rqif.h"
#include "cif/cif_road.h"
#include "knl/knl_lock.h"
#include "knl/knl_proc.h"
#include "ncf/ncf.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The string is taken by value, so the caller's text stays as it was and the folded copy is
// returned. Both sides of a message comparison go through here.
std::string lower(std::string s)
{
    // The cast matters for bytes above 0x7f: where char is signed they are negative, and tolower
    // is undefined for negative values other than EOF.
    for (char &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

class CifUtil : public CifOutServer {
protected:
    // A fatal assertion here ends SetUp and keeps the test body from running, but TearDown still
    // runs.
    void SetUp() override
    {
        env_all_first_calls();
        // the counters of the node network's records are fields of types
        // that its first call defines
        ASSERT_TRUE(zeb_sts_ok(ncf_first_call()));
        CifOutServer::SetUp();
        configure_output(1024, 8);
        apirqif_first_call();
        // The unsupported switch and the group name both feed the group text, so each test begins
        // with the switch off and an empty group.
        ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "unsupported", "")));
        ASSERT_TRUE(zeb_sts_ok(env_set_group("")));
    }

    // The parameter is cleared before the base fixture goes down, the reverse of the order in
    // SetUp. The group name is not reset here; the next SetUp does that.
    void TearDown() override
    {
        (void)env_prm_set_parameter(env_prm_scope_group, "unsupported", "");
        CifOutServer::TearDown();
    }

    // The lines so far in lower case (message lines begin their text in
    // lower case), emptied.
    std::string joined()
    {
        // Because take() empties the output, a second call sees only newer lines. Tests that look
        // for several texts therefore keep the result in a local first.
        std::string s;
        for (const std::string &l : take())
            s += l + "\n";
        return lower(s);
    }
};

TEST_F(CifUtil, ObjectNamesFollowTheNamingRule)
{
    struct Case {
        std::string name;
        int valid;
        zeb_status_t status;
        const char *message;
    };
    // The 30 and 31 character names sit on either side of the length limit. "A$_9" shows that a
    // dollar sign, an underscore and a digit may follow the first letter, while "9A" and "_A" fail
    // because they do not start with one. The message column is only a part of the expected line.
    const Case cases[] = {
        {std::string(30, 'A'), 1, ZEB_STS_OK, ""},
        {"A$_9", 1, ZEB_STS_OK, ""},
        {"z", 1, ZEB_STS_OK, ""},
        {"", 0, ZEB_STS_FACNAMBLA, "Facility name is blank"},
        {std::string(31, 'A'), 0, ZEB_STS_FACNAMLON, "is longer than 30 characters"},
        {"9A", 0, ZEB_STS_FACNAMSTA, "Facility name 9A does not start with a letter"},
        {"_A", 0, ZEB_STS_FACNAMSTA, "does not start with a letter"},
        {"A-B", 0, ZEB_STS_FACNAMILL, "Facility name A-B contains illegal character \"-\""},
        {"A B", 0, ZEB_STS_FACNAMILL, "illegal character \" \""},
    };
    for (const Case &c : cases) {
        // Reset for each case, so that a status left by the case before cannot satisfy the check.
        status = ZEB_STS_OK;
        EXPECT_EQ(cifutil_valid_name(c.name.c_str()), c.valid) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        std::vector<std::string> got = take();
        if (c.valid) {
            EXPECT_TRUE(got.empty()) << c.name;
        } else {
            // This has to be the fatal form: got[0] is read next and would be out of range on an
            // empty vector.
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_NE(lower(got[0]).find(lower(c.message)), std::string::npos) << got[0];
        }
    }
}

TEST_F(CifUtil, CommandLinesMustBePrintable)
{
    EXPECT_EQ(cifutil_check_printable("SHOW FACILITY F1 /OUTPUT=x.lis"), ZEB_STS_OK);
    EXPECT_EQ(cifutil_check_printable("SET\tLOG"), ZEB_STS_OK);
    // The hex escape ends at the Z, which is no hex digit, so the string holds the single byte
    // 0x01 followed by ZEB. A tab passes in the line above, but other control characters do not.
    EXPECT_EQ(cifutil_check_printable("SHOW\x01ZEB"), ZEB_STS_NONPRINTBLE);
    EXPECT_EQ(cifutil_check_printable("A\x7f"), ZEB_STS_NONPRINTBLE);
    // These two bytes are one accented letter in UTF-8; bytes above 0x7f are refused even when
    // they form a valid character.
    EXPECT_EQ(cifutil_check_printable("\xc3\xa9"), ZEB_STS_NONPRINTBLE);
    // nothing is signalled
    EXPECT_EQ(status, ZEB_STS_OK);
    EXPECT_TRUE(take().empty());
}

TEST_F(CifUtil, GroupTextNamesTheGroupOrTheUnsupportedMode)
{
    // A null argument means the process's own group, which is empty here, so no text comes back. A
    // name that is passed in is used as given.
    EXPECT_STREQ(cifutil_group_text(nullptr), "");
    EXPECT_EQ(cifutil_unsupported_mode(), 0);
    EXPECT_STREQ(cifutil_group_text("BLUE"), " in group \"BLUE\"");

    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "unsupported", "true")));
    EXPECT_EQ(cifutil_unsupported_mode(), 1);
    // In unsupported mode even an empty group is named, with nothing between the quotes.
    EXPECT_STREQ(cifutil_group_text(nullptr), " in group \"\"");
    // The value is read without regard to case: "true" switched the mode on, and "FALSE" switches
    // it off.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "unsupported", "FALSE")));
    EXPECT_EQ(cifutil_unsupported_mode(), 0);

    ASSERT_TRUE(zeb_sts_ok(env_set_group("RED")));
    EXPECT_STREQ(cifutil_get_group(), "RED");
    EXPECT_STREQ(cifutil_group_text(nullptr), " in group \"RED\"");
    ASSERT_TRUE(zeb_sts_ok(env_set_group("")));
}

TEST_F(CifUtil, CounterNamesResolveThroughAliasesAndClasses)
{
    struct Case {
        const char *text;
        const char *field; // the part after the colon
    };
    // The names are accepted in either case, with or without the record prefix. A leading TM in
    // the old spelling becomes crm in the field, so TMFE_TX_ACCEPTS ends as
    // fdb_cn_crmfe_tx_accepts.
    const Case cases[] = {
        {"NIO_BUFOVF", "ndb_cn_nio_bufovf"},
        {"nio_bufovf", "ndb_cn_nio_bufovf"},
        {"TMFE_TX_ACCEPTS", "fdb_cn_crmfe_tx_accepts"},
        {"TM_NCF_EVENTS_RCVD", "fdb_cn_crm_ncf_events_rcvd"},
        {"ndb_cn_nio_msgs_sent", "ndb_cn_nio_msgs_sent"},
    };
    for (const Case &c : cases) {
        // The name is resolved in place and the result is longer than the input: NIO_BUFOVF has 10
        // characters and its field alone has 17, before the class and colon. The buffer therefore
        // needs room to spare, and each case gets a fresh one.
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", c.text);
        status = ZEB_STS_OK;
        ASSERT_EQ(cifutil_resolve_counter_name(buf, sizeof buf), ZEB_STS_OK) << c.text << " " << joined();
        const char *colon = std::strchr(buf, ':');
        ASSERT_NE(colon, nullptr) << buf;
        EXPECT_STREQ(colon + 1, c.field) << c.text;
        // The table does not fix the class. Whatever stands before the colon is cut out and must
        // be a class that really holds the field.
        std::string cls(buf, (size_t)(colon - buf));
        EXPECT_EQ(apirqif_check_infcla_item(cls.c_str(), c.field), 1) << buf;
    }
    // An explicit class is kept, the case folded.
    char buf[256] = "LNK:NDB_CN_NIO_BUFOVF";
    ASSERT_EQ(cifutil_resolve_counter_name(buf, sizeof buf), ZEB_STS_OK);
    EXPECT_STREQ(buf, "lnk:ndb_cn_nio_bufovf");

    // An unknown field: one message only.
    std::snprintf(buf, sizeof buf, "%s", "NO_SUCH_COUNTER_X");
    status = ZEB_STS_OK;
    EXPECT_EQ(cifutil_resolve_counter_name(buf, sizeof buf), ZEB_STS_FLDNFND);
    // An unknown field is reported both ways, in the return value and in the signalled status.
    EXPECT_EQ(status, ZEB_STS_FLDNFND);
    std::vector<std::string> got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(lower(got[0]).find("field \"no_such_counter_x\" not found"), std::string::npos) << got[0];
    std::snprintf(buf, sizeof buf, "%s", "lnk:no_such_field");
    status = ZEB_STS_OK;
    // An explicit class does not excuse the field: it is still looked up and fails with one
    // message.
    EXPECT_EQ(cifutil_resolve_counter_name(buf, sizeof buf), ZEB_STS_FLDNFND);
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(CifUtil, CrossReferenceListsEachCounterOnceWithItsFiles)
{
    // Emptied first, so that the count of two lines below does not depend on names recorded
    // earlier.
    cifutil_free_counter_xref();
    cifutil_set_counter_xref(1);
    // links.pic comes twice on purpose. The listing must show it once, without its directory, and
    // ahead of nodes.pic.
    const char *files[] = {"/pics/links.pic", "/pics/nodes.pic", "/pics/links.pic"};
    for (const char *f : files) {
        cifutil_set_xref_file(f);
        char a[256] = "NIO_BUFOVF";
        char b[256] = "NIO_MSGS_SENT";
        ASSERT_EQ(cifutil_resolve_counter_name(a, sizeof a), ZEB_STS_OK);
        ASSERT_EQ(cifutil_resolve_counter_name(b, sizeof b), ZEB_STS_OK);
    }
    (void)take();
    cifutil_print_counter_xref();
    std::vector<std::string> got = take();
    // Recording is switched off and the table freed before the assertions, since a fatal one would
    // return and leave both for later tests.
    cifutil_set_counter_xref(0);
    cifutil_free_counter_xref();
    ASSERT_EQ(got.size(), 2u);
    // sorted by field name, each file once
    EXPECT_NE(got[0].find(":ndb_cn_nio_bufovf"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("used in : links.pic nodes.pic "), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(":ndb_cn_nio_msgs_sent"), std::string::npos) << got[1];
}

TEST_F(CifUtil, NodeNamesMapOnlyThroughTheExplicitPrefix)
{
    char out[300];
    ASSERT_EQ(setenv("HOME", "/root", 1), 0);
    // HOME is set, yet it must not be found: only variables that begin with ZEB_NODE_ count,
    // whatever the case of the name asked for.
    EXPECT_EQ(cifutil_node_name_from_env("HOME", out, sizeof out), 0);
    EXPECT_EQ(cifutil_node_name_from_env("home", out, sizeof out), 0);
    ASSERT_EQ(setenv("ZEB_NODE_ALPHA", "alpha.example", 1), 0);
    // The name is put in upper case behind the prefix, so "alpha" finds ZEB_NODE_ALPHA.
    EXPECT_EQ(cifutil_node_name_from_env("alpha", out, sizeof out), 1);
    EXPECT_STREQ(out, "alpha.example");
    EXPECT_EQ(cifutil_node_name_from_env("ALPHA", out, sizeof out), 1);
    // A name that no variable can spell is never looked up.
    EXPECT_EQ(cifutil_node_name_from_env("al=pha", out, sizeof out), 0);
    EXPECT_EQ(cifutil_node_name_from_env("", out, sizeof out), 0);
    // A long value is cut to 255 characters.
    ASSERT_EQ(setenv("ZEB_NODE_LONG", std::string(400, 'n').c_str(), 1), 0);
    EXPECT_EQ(cifutil_node_name_from_env("long", out, sizeof out), 1);
    // The buffer holds 300 bytes, so the cut from 400 to 255 characters comes from the function's
    // own limit and not from the space given.
    EXPECT_EQ(std::strlen(out), 255u);
    unsetenv("ZEB_NODE_ALPHA");
    unsetenv("ZEB_NODE_LONG");
}

TEST_F(CifUtil, PublishedIdentitiesRoundTrip)
{
    const uint32_t me = (uint32_t)getpid();
    cifutil_set_acp_pid(me);
    EXPECT_EQ(cifutil_get_acp_pid(), me);
    // the pid goes with its start time, so a recycled pid does not pass
    std::string text = cifutil_get_acp_pid_text();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The blank belongs to it: for pid 123, text that begins with 1234 does not pass.
    EXPECT_EQ(text.rfind(std::to_string(me) + " ", 0), 0u) << text;
    EXPECT_EQ(knl_pid_matches((knl_pid_t)me, text.c_str()), 1);
    cifutil_set_acp_pid(0);
    EXPECT_EQ(cifutil_get_acp_pid(), 0u);

    cifutil_set_csv_pid(me);
    EXPECT_EQ(cifutil_get_csv_pid(), me);
    cifutil_set_csv_pid(0);
    EXPECT_EQ(cifutil_get_csv_pid(), 0u);

    // The value is above 2147483647 but fits 32 unsigned bits, so it would not survive being read
    // as a signed 32-bit number.
    cifutil_set_acp_ipchdl(4000000000u);
    EXPECT_EQ(cifutil_get_acp_ipchdl(), 4000000000u);
    cifutil_set_acp_ipclock(7);
    cifutil_set_csv_ipchdl(9);
    cifutil_set_csv_ipclock(11);
    // The values 7, 9 and 11 differ, so a getter that read another one's parameter would show.
    EXPECT_EQ(cifutil_get_acp_ipclock(), 7u);
    EXPECT_EQ(cifutil_get_csv_ipchdl(), 9u);
    EXPECT_EQ(cifutil_get_csv_ipclock(), 11u);
    // the group's and the user's values are apart
    cifutil_set_acp_ipchdl(0);
    EXPECT_EQ(cifutil_get_csv_ipchdl(), 9u);
    cifutil_set_csv_ipchdl(0);
    EXPECT_EQ(cifutil_get_acp_ipchdl(), 0u);
    // text that is no number reads as 0
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "acp_ipchdl", "x12")));
    // Digits after the bad first character are not picked up: "x12" gives 0, not 12.
    EXPECT_EQ(cifutil_get_acp_ipchdl(), 0u);
    cifutil_set_acp_ipchdl(0);
}

/* ---- creating the ACP ------------------------------------------------------ */

// The program's private node root (tests/common/test_root.cpp).
std::string root_dir()
{
    const char *root = std::getenv("ZEB_DIRECTORY");
    return root != nullptr ? root : "/tmp";
}

// A stand-in program for the new process, in the node root.
std::string write_script(const std::string &name, const std::string &body)
{
    std::string path = root_dir() + "/" + name;
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Without the execute bit the script could not be started as a program image.
    chmod(path.c_str(), 0755);
    return path;
}

// Polls every 50 milliseconds, since a killed process may take a moment to disappear. False means
// it was still there when the time ran out.
bool wait_gone(pid_t pid, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (knl_pid_exists((knl_pid_t)pid) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t read_pid(const std::string &file, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        long v = 0;
        // A file that is absent or still empty makes the extraction fail, and the loop tries
        // again. The result 0 is kept for a timeout.
        if (in >> v && v > 0)
            return (pid_t)v;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// The creation lock is free again: another creator gets it at once.
bool creation_lock_free()
{
    knl_lksb_t lock;
    std::memset(&lock, 0, sizeof lock);
    knl_init_lock(&lock, "create_acp_");
    // The probe really takes the lock, so it gives it back before returning; otherwise the check
    // itself would leave the lock held.
    zeb_status_t sts = knl_get_node_lock(&lock, 1, 0, 0, 0);
    if (zeb_sts_ok(sts))
        (void)knl_free_node_lock(&lock);
    return zeb_sts_ok(sts);
}

class CifCreate : public CifUtil {
protected:
    // A live pid together with a handle counts as a running ACP and stops a new start, so both are
    // cleared once the base fixture has set up the parameters.
    void SetUp() override
    {
        CifUtil::SetUp();
        cifutil_set_acp_pid(0);
        cifutil_set_acp_ipchdl(0);
    }
    void TearDown() override
    {
        // Environment variables belong to the whole process. They are removed here and not in the
        // tests, so that they also go when a fatal assertion cuts a test short.
        unsetenv("ZEB_DBG_ACP_IMAGE");
        unsetenv("ZEB_PROCESS_START_TIMEOUT");
        cifutil_set_acp_pid(0);
        cifutil_set_acp_ipchdl(0);
        CifUtil::TearDown();
    }
};

TEST_F(CifCreate, AChildThatDiesBeforePublishingEndsTheWait)
{
    std::string image = write_script("dies.sh", "exit 3\n");
    ASSERT_EQ(setenv("ZEB_DBG_ACP_IMAGE", image.c_str(), 1), 0);
    auto t0 = std::chrono::steady_clock::now();
    // The return value stays OK although the start fails; the failure is found in the signalled
    // status.
    EXPECT_EQ(cifutil_create_zeb_prc_if_reqd(CIF_PRC_ACP, 500, 10), ZEB_STS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(status, ZEB_STS_ERRACCNOD);
    std::string out = joined();
    // This line appears even though the child dies, so its presence does not prove a successful
    // start.
    EXPECT_NE(out.find("zeb started on node "), std::string::npos) << out;
    EXPECT_NE(out.find("comserver failed to execute the command"), std::string::npos) << out;
    EXPECT_TRUE(creation_lock_free());
    // what the new ACP gets
    char buf[80] = "";
    ASSERT_TRUE(zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, "partition", buf, sizeof buf)));
    // The second argument of the create call is stored as text in the group's partition parameter.
    EXPECT_STREQ(buf, "500");
}

TEST_F(CifCreate, ANewProcessThatNeverPublishesIsKilledAtTheDeadline)
{
    std::string pidfile = root_dir() + "/sleeper.pid";
    // A file left by an earlier run would make read_pid return the pid of some other process.
    std::remove(pidfile.c_str());
    // The shell writes its own pid and exec then turns it into sleep under that same pid. The file
    // thus names the very process that was created; without exec, sleep would be a separate child.
    std::string image = write_script("sleeper.sh", "echo $$ > \"" + pidfile + "\"\nexec sleep 600\n");
    ASSERT_EQ(setenv("ZEB_DBG_ACP_IMAGE", image.c_str(), 1), 0);
    // past 10 seconds, so that the waiting note shows once
    ASSERT_EQ(setenv("ZEB_PROCESS_START_TIMEOUT", "11", 1), 0);
    EXPECT_EQ(cifutil_create_zeb_prc_if_reqd(CIF_PRC_ACP, 500, 10), ZEB_STS_OK);
    EXPECT_EQ(status, ZEB_STS_ERRACCNOD);
    std::string out = joined();
    EXPECT_NE(out.find("waiting for acp to start up"), std::string::npos) << out;
    EXPECT_NE(out.find("acp did not start within 11 seconds and was stopped"), std::string::npos) << out;
    pid_t child = read_pid(pidfile, 30);
    ASSERT_NE(child, 0);
    EXPECT_TRUE(wait_gone(child, 60));
    EXPECT_TRUE(creation_lock_free());
}

// The command server keeps serving its events while it waits: here a timer
// of the server publishes the handle that ends the wait.
uint32_t fake_handle = 0;
// The event's arguments are not used; the value comes from the global, which the test sets before
// it arms the timer.
void publish_handle(uint32_t, uint32_t, void *, uint32_t)
{
    cifutil_set_acp_ipchdl(fake_handle);
}

TEST_F(CifCreate, TheServerDispatchesEventsWhileItWaits)
{
    std::string pidfile = root_dir() + "/slow.pid";
    std::remove(pidfile.c_str());
    std::string image = write_script("slow.sh", "echo $$ > \"" + pidfile + "\"\nexec sleep 600\n");
    ASSERT_EQ(setenv("ZEB_DBG_ACP_IMAGE", image.c_str(), 1), 0);
    // The deadline of 300 seconds lies far beyond the 120 allowed below, so a return in time must
    // come from the published handle and not from the timeout.
    ASSERT_EQ(setenv("ZEB_PROCESS_START_TIMEOUT", "300", 1), 0);
    (void)evt_listen_ex(env_sbs_cif, 60, publish_handle, "env_sbs_cif test publish");
    fake_handle = 4242;
    (void)tim_set_timer(env_sbs_cif, 60, nullptr, 0, 1, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // The script never publishes anything. The wait can end early only if the timer event is
    // dispatched inside this call and runs publish_handle.
    EXPECT_EQ(cifutil_create_zeb_prc_if_reqd(CIF_PRC_ACP, 7, 3), ZEB_STS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    EXPECT_FALSE(zeb_sts_failed(status)) << joined();
    EXPECT_EQ(cifutil_get_acp_ipchdl(), 4242u);
    pid_t child = read_pid(pidfile, 30);
    ASSERT_NE(child, 0);
    // After a successful wait the new process is left running, so the test has to kill it itself.
    EXPECT_EQ(knl_pid_exists((knl_pid_t)child), 1);
    (void)knl_kill_process(child);
    EXPECT_TRUE(wait_gone(child, 60));
    EXPECT_TRUE(creation_lock_free());
}

TEST_F(CifCreate, ALiveAcpIsNotStartedAgain)
{
    // this process stands in for a running ACP that published its handle
    cifutil_set_acp_pid((uint32_t)getpid());
    cifutil_set_acp_ipchdl(17);
    // If a start were tried after all, this image could not be executed and the status would
    // differ from the one expected below.
    ASSERT_EQ(setenv("ZEB_DBG_ACP_IMAGE", "/nonexistent/never-run", 1), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cifutil_create_zeb_prc_if_reqd(CIF_PRC_ACP, 500, 10), ZEB_STS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(status, ZEB_STS_ZEBALRSTA);
    std::string out = joined();
    EXPECT_NE(out.find("zeb already started"), std::string::npos) << out;
    EXPECT_EQ(out.find("zeb started on node"), std::string::npos) << out;
    // The published pid is left as it was.
    EXPECT_EQ(cifutil_get_acp_pid(), (uint32_t)getpid());
}

TEST_F(CifCreate, AStalePidIsWithdrawnAndAFailedStartSaysSo)
{
    // a pid that names no live process
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "acp_pid", "2147483646 X")));
    // The pid is close to the largest signed 32-bit value, far above what Linux hands out, and the
    // X stands where the start time belongs.
    ASSERT_EQ(setenv("ZEB_DBG_ACP_IMAGE", "/nonexistent/never-run", 1), 0);
    EXPECT_EQ(cifutil_create_zeb_prc_if_reqd(CIF_PRC_ACP, 500, 10), ZEB_STS_OK);
    // An image that cannot be executed yields no child at all, so the status differs from that of
    // a child which starts and then dies.
    EXPECT_EQ(status, ZEB_STS_KNLEXECFAIL);
    // The stale pid is gone and nothing has replaced it, because no process came into being.
    EXPECT_EQ(cifutil_get_acp_pid(), 0u);
    std::string out = joined();
    EXPECT_NE(out.find("zeb started on node"), std::string::npos) << out;
    EXPECT_NE(out.find("knl_exec() delivered pid of 0 (starting acp)"), std::string::npos) << out;
    EXPECT_TRUE(creation_lock_free());
    status = ZEB_STS_OK;
    // An unsupported process kind is refused through the return value, unlike the failed starts,
    // which return OK and signal their status.
    EXPECT_EQ(cifutil_create_zeb_prc_if_reqd(5, 500, 10), ZEB_STS_BUGCHECK);
    (void)take();
}

} // namespace
