// The operator log: the list form with its counts, the severity of an
// entry, the header line, the files of the log directory and the console,
// and destinations shared by the processes of one node.
#include <gtest/gtest.h>

#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include "err_node_fixture.h"

namespace {

// The argument counter of ERR_LOG.
static_assert(ERR__NARGS() == 0);
// The names a, b and c are declared nowhere here, so the macro has to count its arguments without
// letting them reach the compiler as expressions.
static_assert(ERR__NARGS(a) == 1);
static_assert(ERR__NARGS(a, b, c) == 3);
static_assert(ERR__NARGS(1, 2, 3, 4, 5, 6, 7, 8, 9, 10) == 10);

// Reads the whole file through a fresh stream on every call, so text added since the last call is
// seen. A file that can't be opened gives an empty string, the same result as an empty file.
std::string errlog_read(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What another process's save does last: the next settings version.
void errlog_bump()
{
    char v[16];
    // The version is kept as text padded with blanks to four places. atoi skips the blanks, so "
    // 12" becomes "  13", and an absent or empty value counts as 0 and becomes "   1".
    std::snprintf(v, sizeof v, "%4u", (unsigned)std::atoi(err_test_node_t::parameter("ERR_TRACE_ID").c_str()) + 1);
    // A failed ASSERT leaves only this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "ERR_TRACE_ID", v), ZEB_STS_OK);
}

struct errlog_event_t {
    uint32_t severity;
    std::string text;
};
// Global because the sink is a plain function without a user pointer. Entries pile up over calls,
// so a test clears the list before it counts.
std::vector<errlog_event_t> errlog_events;

// Stands in for the event log. The text is copied into a string, so it stays valid after the
// logger returns from the call.
void errlog_sink(uint32_t severity, const char *text)
{
    errlog_events.push_back({severity, text});
}

// One node with a fresh root directory, its parameter store, and the
// operator log going to log/t.log.
class ErrLog : public ::testing::Test {
protected:
    err_test_node_t node;
    std::string root;
    std::string logdir;
    std::string tlog;

    void SetUp() override
    {
        // This comes first because the root directory, from which the paths below are built, is
        // known only once the node is set up.
        node.set_up(env_role_application, "t.log");
        root = node.root;
        logdir = root + "/log";
        tlog = logdir + "/t.log";
    }
    void TearDown() override
    {
        err_test_set_event_sink(nullptr);
        errlog_events.clear();
        // A test may run with only some message tables registered. Registering all three again
        // here lets the following tests of the same process find their texts, whatever this one
        // left behind.
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl})
            EXPECT_TRUE(zeb_sts_ok(err_register_builtin_messages(sbs)));
        node.tear_down();
    }
    // The text lines of the entries in a file (header lines dropped).
    static std::vector<std::string> message_lines(const std::string &content)
    {
        std::vector<std::string> out;
        std::stringstream ss(content);
        std::string line;
        // A line is dropped if it holds the header marker at any position, since a process tag may
        // stand before it. getline removes the line end, so expected texts are written without
        // one.
        while (std::getline(ss, line))
            if (line.find("%ZEB-I-LOGFILENT, ") == std::string::npos)
                out.push_back(line);
        return out;
    }
};

TEST_F(ErrLog, ListFormReadsCountsAndRefusesMismatches)
{
    // The lambdas capture nothing and so convert to plain function pointers. That puts off each
    // write until the loop has emptied the log for its row.
    struct row_t {
        const char *what;
        zeb_status_t (*write)();
        zeb_status_t result;
        std::vector<std::string> lines;
    };
    const row_t rows[] = {
        {"one status and its count", [] { return ERR_LOG(ZEB_STS_TOOSMALL, "ZEB_X", 3); }, ZEB_STS_OK,
         {"%ZEB-E-TOOSMALL, ZEB_X may not be less than 3"}},
        {"no count word without arguments", [] { return err_write_operator_log(ZEB_STS_OK, -1); }, ZEB_STS_OK,
         {"%ZEB-S-OK, normal successful completion"}},
        {"three statuses, one line each",
         [] {
             // ZEB_STS_OK takes no arguments, so no count follows it and the next word is again a
             // status. The walk is TOOSMALL with 2 arguments "A" and 1, then OK, then BADFILE with
             // 1 argument, then the closing -1.
             return err_write_operator_log(ZEB_STS_TOOSMALL, 2, "A", 1, ZEB_STS_OK, ERR_STS_BADFILE, 1, "f.log", -1);
         },
         ZEB_STS_OK,
         {"%ZEB-E-TOOSMALL, A may not be less than 1", "%ZEB-S-OK, normal successful completion",
          "%ERR-F-BADFILE, could not open file: f.log"}},
        {"too few", [] { return err_write_operator_log(ZEB_STS_TOOBIG, 1, "x", -1); }, ERR_STS_TOOFEWARGS,
         {"%ERR-F-TOOFEWARGS, too few arguments specified for message TOOBIG - expected 2, received 1"}},
        {"too many", [] { return err_write_operator_log(ERR_STS_BADFILE, 2, "a", "b", -1); },
         ERR_STS_TOOMANYARGS,
         {"%ERR-F-TOOMANYARGS, too many arguments specified for message BADFILE - expected 1, received 2"}},
        {"too many in the second status",
         [] { return err_write_operator_log(ZEB_STS_OK, ZEB_STS_TOOBIG, 3, "x", 1, 2, -1); }, ERR_STS_TOOMANYARGS,
         {"%ERR-F-TOOMANYARGS, too many arguments specified for message TOOBIG - expected 2, received 3"}},
    };
    for (const row_t &r : rows) {
        // Emptying the file in place keeps one row from seeing the lines of the row before.
        // resize_file throws if the file is missing, so the log must already exist after SetUp.
        std::filesystem::resize_file(tlog, 0);
        EXPECT_EQ(r.write(), r.result) << r.what;
        // The whole list is compared, so a refused call must leave just the complaint. In the last
        // row the valid ZEB_STS_OK before the faulty status leaves no line either.
        EXPECT_EQ(message_lines(errlog_read(tlog)), r.lines) << r.what;
    }
}

TEST_F(ErrLog, SeverityOfAnEntry)
{
    err_test_set_event_sink(errlog_sink);
    // The leading 1 turns on output to the event log, which the sink above receives.
    ASSERT_EQ(err_set_log_files(1, 0, 0, "t.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
    struct row_t {
        const char *what;
        zeb_status_t (*write)();
        uint32_t severity;
    };
    const row_t rows[] = {
        {"W and S: the warning",
         [] { return err_write_operator_log(ZEB_STS_OSFREETHRASH, 2, 5u, 9u, ZEB_STS_OK, -1); }, ZEB_SEV_W},
        {"I then S: the last one", [] { return err_write_operator_log(ERR_STS_TRACEON, ZEB_STS_OK, -1); },
         ZEB_SEV_S},
        {"S then I: the last one", [] { return err_write_operator_log(ZEB_STS_OK, ERR_STS_TRACEON, -1); },
         ZEB_SEV_I},
        {"E beats W",
         [] {
             return err_write_operator_log(ZEB_STS_TOOSMALL, 2, "a", 1, ZEB_STS_OSFREETHRASH, 2, 1u, 2u, ZEB_STS_OK,
                                           -1);
         },
         ZEB_SEV_E},
        {"F beats E",
         [] {
             return err_write_operator_log(ZEB_STS_OK, ERR_STS_BADFILE, 1, "f", ZEB_STS_TOOSMALL, 2, "a", 1, -1);
         },
         ZEB_SEV_F},
    };
    for (const row_t &r : rows) {
        errlog_events.clear();
        // The result tells whether the entry was written, not how bad its statuses are, so logging
        // an F status still returns ZEB_STS_OK.
        ASSERT_EQ(r.write(), ZEB_STS_OK) << r.what;
        // An entry makes one event however many statuses it lists. The ASSERT also guards the
        // index 0 used next.
        ASSERT_EQ(errlog_events.size(), 1u) << r.what;
        EXPECT_EQ(errlog_events[0].severity, r.severity) << r.what;
    }
    // The event log gets the text without the header.
    errlog_events.clear();
    ERR_LOG(ZEB_STS_OK);
    ASSERT_EQ(errlog_events.size(), 1u);
    EXPECT_EQ(errlog_events[0].text, "%ZEB-S-OK, normal successful completion");
}

// Tags, node name and clock are fixed first, so the whole file can be compared byte for byte. Only
// the process id varies and is taken from getpid.
TEST_F(ErrLog, HeaderLineOfTheAcp)
{
    env_set_process_role(env_role_acp);
    err_set_process_tags(" (acp) ", " (  a) ");
    err_test_set_node_name("N");
    err_test_set_clock(1, 1797172894, 123456789); // Sun Dec 13 14:41:34.123456789 2026 UTC
    EXPECT_EQ(ERR_LOG(ZEB_STS_ZEBSTART, "N", ""), ZEB_STS_OK);
    knl_flush_all_log_buffers(); // the ACP buffers its log files
    // The second of the two tags opens the header line, and the message line below it has no tag.
    // The 123456789 nanoseconds are cut to .123.
    std::string expected = " (  a) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:34.123 2026 N " + std::to_string(getpid()) +
                           "\n%ZEB-S-ZEBSTART, ZEB started on node N\n";
    EXPECT_EQ(errlog_read(tlog), expected);

    char when[64];
    err_format_time_text(when, sizeof when);
    EXPECT_STREQ(when, "Sun Dec 13 14:41:34.123 2026");
}

TEST_F(ErrLog, StatusesOfTablesNotYetRegisteredAreStillReadRight)
{
    // Only err is registered, as at the very start of a process: the kernel
    // status prints its fallback line, and its argument does not derail the
    // rest of the list.
    ASSERT_EQ(err_first_call(), ZEB_STS_OK);
    err_test_set_node_name("N");
    zeb_status_t sys = ZEB_STS_FATAL(KNL_STS_SYSTEM);
    // The count 1 says how many words belong to the kernel status, so "boom" can be passed over
    // without knowing its message. ERR_STS_TRACEON is then read as a status.
    EXPECT_EQ(err_write_operator_log(sys, 1, "boom", ERR_STS_TRACEON, -1), ZEB_STS_OK);
    // No count follows this status, so the next word has to be recognised as a status although no
    // table describes the first one.
    zeb_status_t unknown = ZEB_STS_MAKE(env_sbs_wow, 5, ZEB_SEV_E);
    EXPECT_EQ(err_write_operator_log(unknown, ERR_STS_TRACEOFF, -1), ZEB_STS_OK);

    std::string content = errlog_read(tlog);
    char bad[128];
    // Both lines are searched as one string, which proves that the next status comes directly
    // after the fallback line. The doubled percent sign prints as one.
    std::snprintf(bad, sizeof bad, "Bad status code %d for err_get_message_textEx\n%%ERR-I-TRACEON, tracing On\n",
                  (int)sys);
    EXPECT_NE(content.find(bad), std::string::npos) << content;
    std::snprintf(bad, sizeof bad, "Bad status code %d for err_get_message_textEx\n%%ERR-I-TRACEOFF, tracing Off\n",
                  (int)unknown);
    EXPECT_NE(content.find(bad), std::string::npos) << content;
    // The header's fixed form stands in for the unregistered zeb line.
    EXPECT_NE(content.find("%ZEB-I-LOGFILENT, "), std::string::npos) << content;
    EXPECT_EQ(content.find("<ATTN: Missing Argument>"), std::string::npos) << content;
}

TEST_F(ErrLog, UpToFourFilesInTheLogDirectoryConsoleNamesSkipped)
{
    std::string two = logdir + "/two.log";
    // Covers a bare name, a console name, and a full path that already lies in the log directory.
    // Bare names get the directory put in front, while the other two are kept as given.
    ASSERT_EQ(err_set_log_files(0, 0, 0, "one.log", "stderr", two.c_str(), "three.log", nullptr), ZEB_STS_OK);
    const char *const *names = err_get_log_file_names();
    ASSERT_NE(names[0], nullptr);
    EXPECT_EQ(std::string(names[0]), logdir + "/one.log");
    EXPECT_STREQ(names[1], "stderr");
    EXPECT_EQ(std::string(names[2]), two);
    EXPECT_EQ(std::string(names[3]), logdir + "/three.log");
    EXPECT_EQ(names[4], nullptr);
    // The console name takes one of the four places, and the list ends with a null pointer after
    // them.
    EXPECT_EQ(err_get_log_data()->num_files, 4u);

    testing::internal::CaptureStderr();
    ERR_LOG(ZEB_STS_OK);
    std::string console = testing::internal::GetCapturedStderr();
    for (const char *f : {"/one.log", "/two.log", "/three.log"})
        EXPECT_EQ(message_lines(errlog_read(logdir + f)),
                  std::vector<std::string>{"%ZEB-S-OK, normal successful completion"})
            << f;
    EXPECT_NE(console.find(" %ZEB-S-OK, normal successful completion\n"), std::string::npos) << console;
    // The console name must not turn into a file, neither in the log directory nor in the current
    // one.
    EXPECT_FALSE(std::filesystem::exists(logdir + "/stderr"));
    EXPECT_FALSE(std::filesystem::exists("stderr"));

    // The first empty name ends the list.
    ASSERT_EQ(err_set_log_files(0, 0, 0, "a.log", "", "b.log", nullptr, nullptr), ZEB_STS_OK);
    EXPECT_EQ(err_get_log_data()->num_files, 1u);
    EXPECT_FALSE(std::filesystem::exists(logdir + "/b.log"));
}

TEST_F(ErrLog, NamesOutsideTheLogDirectoryAreRefused)
{
    // A file beside the root, and a link to it from the log directory.
    std::string outside = root + "_outside.target";
    ASSERT_TRUE(std::ofstream(outside).good());
    // The name itself lies in the log directory, so only following the link shows that the target
    // is outside.
    std::filesystem::create_symlink(outside, logdir + "/link.log");
    std::string too_long(300, 'a');
    std::string store = root + "/" ENV_PRM_SEGMENT_NAME;
    std::string in_root = root + "/zeb.ini";
    std::string the_dir = logdir;
    // One name for each way to fail: a path elsewhere, climbing with "..", the parameter store,
    // another file of the root, the log directory itself, a link leading out, 300 characters, and
    // a missing subdirectory.
    const char *refused[] = {"/tmp/outside.log", "../x.log", store.c_str(), in_root.c_str(),
                             the_dir.c_str(),    "link.log", too_long.c_str(), "no/such/dir.log"};
    for (const char *name : refused) {
        const char *bad = nullptr;
        EXPECT_EQ(err_set_log_files(0, 0, 0, "ok.log", name, nullptr, nullptr, &bad), ERR_STS_BADFILE) << name;
        // This compares pointers, not text: the caller gets back the very argument that was
        // refused.
        EXPECT_EQ(bad, name);
        // nothing changed
        EXPECT_EQ(err_get_log_data()->num_files, 1u) << name;
        // The good "ok.log" came before the bad name, yet it isn't taken over: one refused name
        // leaves the earlier settings whole.
        EXPECT_EQ(std::string(err_get_log_data()->file_list[0]), tlog) << name;
    }
    // An unchanged size shows that the store was neither cut nor appended to as if it were a log.
    EXPECT_EQ(std::filesystem::file_size(store), sizeof(env_prm_store_t) + 36);
    EXPECT_FALSE(std::filesystem::exists(in_root));

    // A name put into the store by other means is dropped when loaded.
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "err_log_file_10", outside.c_str()), ZEB_STS_OK);
    // The store alone was changed so far. The new version makes this process load its settings
    // again at the next call.
    errlog_bump();
    EXPECT_EQ(err_get_log_data()->num_files, 1u);
    ERR_LOG(ZEB_STS_OK);
    EXPECT_EQ(errlog_read(outside), "");
    std::filesystem::remove(outside);
}

TEST_F(ErrLog, NamesAreStoredInPiecesAndTheOlderFormIsRead)
{
    // The name has 100 + 1 + 80 + 4 = 185 characters, so its full path needs more than one piece
    // of 79. The directory is created first because a missing one is refused.
    std::string longname = std::string(100, 'x') + "/" + std::string(80, 'y') + ".log";
    std::filesystem::create_directories(logdir + "/" + std::string(100, 'x'));
    ASSERT_EQ(err_set_log_files(0, 1, 0, longname.c_str(), nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
    std::string path = logdir + "/" + longname;
    ASSERT_LT(path.size(), 256u);
    // Joining the pieces in order must give the path back. A path of 226 characters, for example,
    // would be 79 + 79 + 68, with the fourth piece empty.
    EXPECT_EQ(err_test_node_t::parameter("err_log_file_00") + err_test_node_t::parameter("err_log_file_01") +
                  err_test_node_t::parameter("err_log_file_02") + err_test_node_t::parameter("err_log_file_03"),
              path);
    EXPECT_EQ(err_test_node_t::parameter("err_log_file_00").size(), 79u);
    EXPECT_EQ(err_test_node_t::parameter("err_output_to_tty"), "1");
    EXPECT_EQ(err_test_node_t::parameter("err_output_to_console"), "");

    // Another process (here: this one started afresh) loads the same.
    err_trace_test_reset();
    ASSERT_EQ(err_trace_first_call(), ZEB_STS_OK);
    EXPECT_EQ(std::string(err_get_log_data()->file_list[0]), path);
    EXPECT_EQ(err_get_log_data()->output_to_tty, 1u);

    // The older single parameter counts when piece 0 is absent, and goes at
    // the next save.
    for (const char *p : {"err_log_file_00", "err_log_file_01", "err_log_file_02"})
        ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, p, ""), ZEB_STS_OK);
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "err_log_file_0", "old.log"), ZEB_STS_OK);
    errlog_bump();
    EXPECT_EQ(std::string(err_get_log_data()->file_list[0]), logdir + "/old.log");
    // Read after the bump, so that the save alone accounts for the step of one checked below.
    int before = std::atoi(err_test_node_t::parameter("ERR_TRACE_ID").c_str());
    ASSERT_EQ(err_save_settings(), ZEB_STS_OK);
    EXPECT_EQ(err_test_node_t::parameter("err_log_file_0"), "");
    EXPECT_EQ(err_test_node_t::parameter("err_log_file_00"), logdir + "/old.log");
    EXPECT_EQ(std::atoi(err_test_node_t::parameter("ERR_TRACE_ID").c_str()), before + 1);
}

TEST_F(ErrLog, AnotherProcessChangesTheDestinations)
{
    // Writing once before the fork means the parent has already used its old destination when the
    // child changes it.
    ERR_LOG(ZEB_STS_OK);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        zeb_status_t s = err_set_log_files(0, 0, 0, "child.log", nullptr, nullptr, nullptr, nullptr);
        // _exit keeps the child from running the parent's exit handlers and the rest of the tests.
        // A failed check in the child wouldn't reach the parent, so the result travels in the exit
        // code.
        _exit(zeb_sts_ok(s) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The parent calls nothing in between to reload, so this write has to notice the child's new
    // settings by itself.
    ERR_LOG(ZEB_STS_TOOSMALL, "after", 1);
    EXPECT_EQ(message_lines(errlog_read(logdir + "/child.log")),
              std::vector<std::string>{"%ZEB-E-TOOSMALL, after may not be less than 1"});
    EXPECT_EQ(errlog_read(tlog).find("after"), std::string::npos);
}

TEST_F(ErrLog, ConsoleWhenThereIsNoDestination)
{
    // Neither a flag nor a name is given, which leaves the entry no destination of its own and
    // sends it to stderr instead of losing it.
    ASSERT_EQ(err_set_log_files(0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
    testing::internal::CaptureStderr();
    ERR_LOG(ZEB_STS_TOOSMALL, "ZEB_Y", 2);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" %ZEB-E-TOOSMALL, ZEB_Y may not be less than 2\n"), std::string::npos) << out;

    // With a file the console stays quiet.
    ASSERT_EQ(err_set_log_files(0, 0, 0, "t.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
    testing::internal::CaptureStderr();
    ERR_LOG(ZEB_STS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
