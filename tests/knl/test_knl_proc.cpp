// Processes and child pipes: output pieces and exit events through the real
// event loop, detached starts, process identity with start times, kills
// that cannot reach a recycled pid, failed starts, and the absence of any
// shell between a command line and its program.
#include <gtest/gtest.h>

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "zeb/zeb_status.h"

#include <chrono>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Two different refusals: the first is for a start that was tried or could not be built, the
// second for a shell command that is not permitted at all.
constexpr zeb_status_t kCreateFailed = ZEB_STS_FATAL(KNL_STS_PROCREATEFAILED);
constexpr zeb_status_t kRefused = ZEB_STS_FATAL(ZEB_STS_NFW);
constexpr uint32_t kGuardSbs = env_sbs_wbi;
constexpr uint32_t kGuardEvt = 41;

// What the event loop delivered, in order of dispatch.
struct seen_t {
    // Tells which of the members below is filled: ex when true, text when false.
    bool exit;
    uint32_t pid;
    std::string text;      // data events
    knl_child_exit_t ex{}; // exit events
    // Set when the record is built, that is when the listener runs, not when the child wrote or
    // ended.
    std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now();
};
std::vector<seen_t> g_seen;
// Counted instead of failing on the spot; TearDown demands 0 for each test.
uint32_t g_malformed;
// The child whose exit ends the main loop. 0 is no child's pid, so after SetUp no exit stops
// anything.
uint32_t g_stop_pid;
bool g_timed_out;

void on_data(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_child_data_t *d = (const knl_child_data_t *)data;
    // The length is checked before it is used as an index just below, so a bad event is counted
    // and dropped rather than read out of bounds.
    if (len != sizeof(knl_child_data_t) || d->length < 1 || d->length > KNL_CHILD_PIECE_MAX) {
        g_malformed++;
        return;
    }
    EXPECT_EQ(d->text[d->length], '\0') << "a 0 follows the bytes read";
    // Built with the length, so zero bytes within the output are kept.
    g_seen.push_back({false, d->pid, std::string(d->text, d->length), {}});
}

void on_exit(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (len != sizeof(knl_child_exit_t)) {
        g_malformed++;
        return;
    }
    knl_child_exit_t ex;
    std::memcpy(&ex, data, sizeof ex);
    g_seen.push_back({true, ex.pid, "", ex});
    // Exits of other children are recorded too, but the loop runs on until the awaited one
    // arrives.
    if (ex.pid == g_stop_pid)
        evt_stop_dispatch();
}

void on_guard(uint32_t, uint32_t, void *, uint32_t)
{
    // The flag lets run_until_exit tell this stop from the one made by the exit event.
    g_timed_out = true;
    evt_stop_dispatch();
}

// Returns one field of /proc/<pid>/stat as text, counted from 1 as the proc manual does, and an
// empty string when the process is gone or the field does not exist.
std::string proc_stat_field(pid_t pid, int field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The program name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are counted from the last closing one.
    size_t p = line.rfind(')');
    if (p == std::string::npos)
        return "";
    std::vector<std::string> fields;
    std::string cur;
    for (char c : line.substr(p + 2)) {
        if (c == ' ') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    fields.push_back(cur);
    // The first word after the name is field 3. For "12 (a b) S 1 12", field 4 gives index 1, the
    // parent's pid "1". A field below 3 wraps round to a huge index and so gives an empty string.
    size_t index = (size_t)field - 3;
    return index < fields.size() ? fields[index] : "";
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool ended(pid_t pid)
{
    std::string state = proc_stat_field(pid, 3);
    return state.empty() || state == "Z" || state == "X";
}

// Polls /proc every 10 ms instead of calling waitpid, so it also works for a process that is not a
// child of this one.
bool wait_ended(pid_t pid, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Walks the layer's handle list and counts by name, so that it sees handles which the count of
// live children would not show.
uint32_t child_handles()
{
    uint32_t n = 0;
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io))
        if (std::strcmp(io->objname, "CHILD") == 0)
            n++;
    return n;
}

class KnlProc : public ::testing::Test {
protected:
    std::string dir;

    static void SetUpTestSuite() { env_all_first_calls(); }
    void SetUp() override
    {
        env_set_process_role(env_role_application);
        // A writable array, because mkdtemp puts the generated name into the string it is given.
        char tmpl[] = "/tmp/zeb_knlproc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        knl_glo_lock(); // as the main thread of the product's processes holds it
        (void)knl_proc_first_call();
        evt_listen_ex(env_sbs_knl, KNL_CHILD_DATA, on_data, "test KNL_CHILD_DATA");
        evt_listen_ex(env_sbs_knl, KNL_CHILD_EXIT, on_exit, "test KNL_CHILD_EXIT");
        evt_listen_ex(kGuardSbs, kGuardEvt, on_guard, "test guard");
        // The listeners write to globals, which would otherwise carry the events of one test into
        // the next.
        g_seen.clear();
        g_stop_pid = 0;
        g_timed_out = false;
        g_malformed = 0;
    }
    void TearDown() override
    {
        // Every child of a test has ended and its handle is gone.
        for (int i = 0; i < 500 && (knl_proc_live_children() != 0 || evt_pending_count() != 0); i++) {
            (void)evt_dispatch_all();
            (void)knl_io_poll(10);
        }
        // The loop above makes at most 500 rounds with a poll of up to 10 ms, about five seconds.
        // A child that runs longer than that fails here instead of hanging the test run.
        EXPECT_EQ(knl_proc_live_children(), 0u);
        EXPECT_EQ(child_handles(), 0u) << "a CHILD handle outlived its child";
        EXPECT_EQ(g_malformed, 0u) << "child events in their documented layout";
        // Released only after the last dispatch and poll, so all event work of the test happens
        // under the lock.
        knl_glo_unlock();
        env_set_process_role(env_role_application);
        std::filesystem::remove_all(dir);
    }

    // Runs the real main loop until the exit event of pid has been
    // dispatched, then the events queued behind it (the handle's free).
    void run_until_exit(knl_pid_t pid)
    {
        // Set before the loop is entered, so that the exit cannot be dispatched without being
        // recognised.
        g_stop_pid = pid;
        uint32_t guard = 0;
        (void)tim_set_timer(kGuardSbs, kGuardEvt, nullptr, 0, 30, &guard);
        (void)env_main_loop();
        (void)tim_cancel_timer_id(guard);
        // The timer is cancelled by now, so it cannot stop the loop of a later call. As this
        // ASSERT leaves only the helper, a test goes on after a timeout and its own checks fail as
        // well.
        ASSERT_FALSE(g_timed_out) << "no exit event for pid " << pid;
        // The exit event stops the loop before the free of the handle, queued behind it, is
        // dispatched. Without this a test would still count a CHILD handle.
        while (evt_pending_count() != 0)
            (void)evt_dispatch_all();
    }

    // Joins the pieces in order of dispatch, so a comparison with the expected text checks their
    // order too. Exit records are left out.
    std::string output_of(knl_pid_t pid) const
    {
        std::string all;
        for (const seen_t &s : g_seen)
            if (!s.exit && s.pid == pid)
                all += s.text;
        return all;
    }
    // Returns a list rather than one record, so that a test can see a missing exit or a second
    // one.
    std::vector<knl_child_exit_t> exits_of(knl_pid_t pid) const
    {
        std::vector<knl_child_exit_t> v;
        for (const seen_t &s : g_seen)
            if (s.exit && s.pid == pid)
                v.push_back(s.ex);
        return v;
    }
    std::string write_file(const char *name, const std::string &content) const
    {
        std::string path = dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child can open it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

// ---- child output and exit ---------------------------------------------------

TEST_F(KnlProc, OutputComesInOrderInPiecesThenOneExitWithTheCode)
{
    // A newline every 61 bytes over letters that repeat every 26 gives a pattern that repeats only
    // after 1586 bytes. Pieces of 1023 bytes that were lost or swapped therefore change the text.
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += (char)(i % 61 == 60 ? '\n' : 'A' + (i * 7) % 26);
    std::string path = write_file("five_thousand", content);
    const std::string script = "cat " + path + "; exit 7";
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    knl_pid_t pid = 0;
    ASSERT_EQ(knl_exec_child_argv(KNL_CHILD_KIND_COMMAND, argv, &pid), ZEB_STS_OK);
    ASSERT_GT(pid, 0u);
    // No event has been dispatched yet, so the child still counts as live even if it has already
    // ended.
    EXPECT_EQ(knl_proc_live_children(), 1u);
    EXPECT_EQ(child_handles(), 1u);

    run_until_exit(pid);

    size_t pieces = 0, exit_at = 0;
    for (size_t i = 0; i < g_seen.size(); i++) {
        if (g_seen[i].pid != pid)
            continue;
        if (g_seen[i].exit)
            exit_at = i;
        else {
            pieces++;
            EXPECT_EQ(exit_at, 0u) << "output after the exit event";
        }
    }
    // 5000 / 1023 is a little under 4.9, so five is the least. There may be more, because a read
    // from a pipe can return less than was asked for.
    EXPECT_GE(pieces, 5u) << "5000 bytes need at least five pieces of 1023";
    EXPECT_EQ(output_of(pid), content) << "pieces in the order written";
    std::vector<knl_child_exit_t> ex = exits_of(pid);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].kind, (uint32_t)KNL_CHILD_KIND_COMMAND);
    EXPECT_EQ(ex[0].exit_code, 7u);
    EXPECT_EQ(knl_proc_live_children(), 0u);
    EXPECT_EQ(child_handles(), 0u) << "the handle is freed behind the exit";
}

TEST_F(KnlProc, ExitCodesAndOutputOfSmallChildren)
{
    struct row_t {
        const char *command;
        uint32_t code;
        const char *output;
    };
    // A signal is reported as the shell does it, 128 plus its number, so kill -9 gives 137. The
    // cat without arguments would never end if it inherited an open terminal; from /dev/null it
    // reads the end at once.
    const row_t rows[] = {
        {"/bin/true", 0, ""}, // no output: only the exit event
        {"/bin/false", 1, ""},
        {"/bin/sh -c \"echo to-stderr >&2; exit 3\"", 3, "to-stderr\n"}, // standard error comes too
        {"/bin/sh -c \"kill -9 $$\"", 128 + 9, ""},                        // ended by a signal
        {"/bin/cat", 0, ""},                                               // standard input is /dev/null
    };
    for (const row_t &r : rows) {
        // Each row looks at its own events only. The system may also give a pid out again, and
        // older records would then be mixed with the new ones.
        g_seen.clear();
        int32_t pid = knl_exec_child(KNL_CHILD_KIND_NET, r.command, nullptr, nullptr);
        ASSERT_GT(pid, 0) << r.command;
        run_until_exit((knl_pid_t)pid);
        EXPECT_EQ(output_of((knl_pid_t)pid), r.output) << r.command;
        std::vector<knl_child_exit_t> ex = exits_of((knl_pid_t)pid);
        ASSERT_EQ(ex.size(), 1u) << r.command;
        EXPECT_EQ(ex[0].exit_code, r.code) << r.command;
        EXPECT_EQ(ex[0].kind, (uint32_t)KNL_CHILD_KIND_NET) << r.command;
    }
}

TEST_F(KnlProc, ChildThatClosesItsOutputButRunsOnDelaysOnlyItsExit)
{
    // The output is delivered while the child still runs: neither the reader
    // nor the loop waits for the end before passing it on.
    const char *argv[] = {"/bin/sh", "-c", "echo early; exec >&- 2>&-; sleep 1; exit 5", nullptr};
    knl_pid_t pid = 0;
    ASSERT_EQ(knl_exec_child_argv(KNL_CHILD_KIND_COMMAND, argv, &pid), ZEB_STS_OK);
    auto start = std::chrono::steady_clock::now();
    run_until_exit(pid);
    // The clock is read after the child was started, so a little less than the full second may
    // remain.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(output_of(pid), "early\n");
    ASSERT_EQ(exits_of(pid).size(), 1u);
    EXPECT_EQ(exits_of(pid)[0].exit_code, 5u);
    // Exactly one piece and one exit, which is what lets the next line use the records by
    // position.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_GE(g_seen[1].when - g_seen[0].when, std::chrono::milliseconds(700));
}

// ---- no shell --------------------------------------------------------------------

TEST_F(KnlProc, CommandWordsArePassedLiterally)
{
    // This file appears only if something interprets the $( ) or the > in the command line below.
    std::string marker = dir + "/created_by_a_shell";
    std::string command = "/bin/echo a;b $(touch " + marker + ") `id` $HOME \"two  words\" | x > " + marker;
    int32_t pid = knl_exec_child(KNL_CHILD_KIND_COMMAND, command.c_str(), nullptr, nullptr);
    ASSERT_GT(pid, 0);
    run_until_exit((knl_pid_t)pid);
    // The expected text is the line as given, except that the double quotes are gone. The two
    // blanks they enclosed are kept, which shows that "two  words" arrived as one argument.
    EXPECT_EQ(output_of((knl_pid_t)pid),
              "a;b $(touch " + marker + ") `id` $HOME two  words | x > " + marker + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran the command line";
}

TEST_F(KnlProc, SplittingAndProgramResolution)
{
    struct row_t {
        const char *command;
        std::vector<std::string> words; // empty: refused
    };
    // Quotes group but do not end a word: c"d e"f becomes the single word cd ef, and "" is a word
    // of its own, though empty. A program must be given by an absolute path, so names that need
    // PATH or the current directory are refused.
    const row_t rows[] = {
        {"/bin/echo a b", {"/bin/echo", "a", "b"}},
        {"  /bin/echo\t a  ", {"/bin/echo", "a"}},
        {"/bin/echo \"a b\" c\"d e\"f \"\"", {"/bin/echo", "a b", "cd ef", ""}},
        {"/bin/echo 'a b'", {"/bin/echo", "'a", "b'"}}, // only double quotes group
        {"/bin/echo \"open", {}},
        {"", {}},
        {"   ", {}},
        {"echo hi", {}},       // would need PATH
        {"./prog", {}},        // relative
        {"bin/prog x", {}},    // relative
    };
    for (const row_t &r : rows) {
        knl_proc_argv_t args;
        zeb_status_t sts = knl_proc_build_argv(KNL_CHILD_KIND_COMMAND, r.command, &args);
        if (r.words.empty()) {
            EXPECT_EQ(sts, kCreateFailed) << r.command;
            continue;
        }
        ASSERT_EQ(sts, ZEB_STS_OK) << r.command;
        ASSERT_EQ(args.argc, (int32_t)r.words.size()) << r.command;
        for (size_t i = 0; i < r.words.size(); i++)
            EXPECT_EQ(args.argv[i], r.words[i]) << r.command;
        // The list must end with a null pointer, since that is how the exec calls find its end.
        EXPECT_EQ(args.argv[args.argc], nullptr);
    }

    // Both sides of the limit: a line of exactly KNL_PROC_COMMAND_MAX characters passes, and one
    // more is refused.
    std::string longest(KNL_PROC_COMMAND_MAX, 'x');
    longest[0] = '/';
    knl_proc_argv_t args;
    EXPECT_EQ(knl_proc_split_command(longest.c_str(), &args), ZEB_STS_OK);
    EXPECT_EQ(knl_proc_split_command((longest + "x").c_str(), &args), kCreateFailed) << "refused, never cut";
    std::string many = "/bin/echo";
    // Together with the program this makes KNL_PROC_MAX_ARGS + 1 words, one too many.
    for (int i = 0; i < KNL_PROC_MAX_ARGS; i++)
        many += " w";
    EXPECT_EQ(knl_proc_split_command(many.c_str(), &args), kCreateFailed);

    // The shell kind hands the whole line to /bin/sh -c, untouched.
    ASSERT_EQ(knl_proc_build_argv(KNL_CHILD_KIND_SHELL, "echo $HOME; ls | wc", &args), ZEB_STS_OK);
    ASSERT_EQ(args.argc, 3);
    EXPECT_STREQ(args.argv[0], "/bin/sh");
    EXPECT_STREQ(args.argv[1], "-c");
    EXPECT_STREQ(args.argv[2], "echo $HOME; ls | wc");
}

TEST_F(KnlProc, ZebIsTheOwnProgram)
{
    env_set_process_role(env_role_cli);
    // The word zeb is replaced by the path of the running program, here the test program. It is
    // asked only to list its tests, so the child does not run this test again and start further
    // children.
    int32_t pid = knl_exec_child(KNL_CHILD_KIND_COMMAND,
                                 "zeb --gtest_list_tests --gtest_filter=KnlProc.ZebIsTheOwnProgram", nullptr, nullptr);
    ASSERT_GT(pid, 0);
    run_until_exit((knl_pid_t)pid);
    EXPECT_NE(output_of((knl_pid_t)pid).find("ZebIsTheOwnProgram"), std::string::npos) << output_of((knl_pid_t)pid);
    ASSERT_EQ(exits_of((knl_pid_t)pid).size(), 1u);
    EXPECT_EQ(exits_of((knl_pid_t)pid)[0].exit_code, 0u);
}

TEST_F(KnlProc, ShellCommandsNeedTheOperatorOnTheLocalTerminal)
{
    // A test runs without a terminal on its standard input (and in role 0).
    ASSERT_EQ(knl_proc_shell_allowed(), 0);
    EXPECT_EQ(knl_exec_child(KNL_CHILD_KIND_SHELL, "echo hi", nullptr, nullptr), -1);
    const char *argv[] = {"/bin/sh", "-c", "echo hi", nullptr};
    // Starts as 1 so that the 0 below shows the refused call clearing it.
    knl_pid_t pid = 1;
    EXPECT_EQ(knl_exec_child_argv(KNL_CHILD_KIND_SHELL, argv, &pid), kRefused);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(knl_spawn_sub_process("touch should_not_exist", nullptr), kRefused);
    env_set_process_role(env_role_cli);
    // With a terminal on standard input the answer in this role could differ, so it is checked
    // only without one.
    if (!isatty(STDIN_FILENO)) {
        EXPECT_EQ(knl_proc_shell_allowed(), 0) << "role 1 without a terminal";
    }
}

// ---- failed starts ------------------------------------------------------------

TEST_F(KnlProc, FailedStartsReturnAStatus)
{
    // A file made by a stream has no execute permission, so it exists and still cannot be started.
    std::string not_exec = write_file("not_executable", "#!/bin/sh\necho hi\n");
    // Different stages fail here: a missing file, one without execute permission and a directory,
    // then a name without a path, an empty line and an open quote, which are refused while the
    // words are built.
    const std::string commands[] = {"/nonexistent/program", not_exec, dir, "sleep 1", "", "\"/bin/echo"};
    uint32_t handles = knl_net_handle_count();
    for (const std::string &c : commands) {
        // The entry points report the same failure in their own ways: -1, a status with the pid
        // set to 0, and 0 in place of a pid.
        EXPECT_EQ(knl_exec_child(KNL_CHILD_KIND_COMMAND, c.c_str(), nullptr, nullptr), -1) << c;
        knl_pid_t pid = 1;
        EXPECT_EQ(knl_exec_ex(c.c_str(), nullptr, &pid), kCreateFailed) << c;
        EXPECT_EQ(pid, 0u) << c;
        EXPECT_EQ(knl_exec(c.c_str(), nullptr), 0u) << c;
    }
    const char *argv[] = {"/nonexistent/program", nullptr};
    knl_pid_t pid = 1;
    // The words are given ready made here, so nothing is split and the start itself has to fail.
    EXPECT_EQ(knl_exec_child_argv(KNL_CHILD_KIND_COMMAND, argv, &pid), kCreateFailed);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(knl_exec_child(KNL_CHILD_KIND_COMMAND, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(knl_net_handle_count(), handles) << "no handle left behind";
    EXPECT_EQ(knl_proc_live_children(), 0u);

    // The waiting form reports a failed start with a status of its own, not with kCreateFailed.
    uint32_t code = 0;
    EXPECT_EQ(knl_exec_wait_ex("/nonexistent/program", nullptr, nullptr, &code), ZEB_STS_CREPRCFAIL);
}

// ---- detached processes ----------------------------------------------------------

TEST_F(KnlProc, DetachedProcessIsNotOurChildAndInheritsNothing)
{
    int leak = open("/dev/zero", O_RDONLY); // no O_CLOEXEC: must not reach it
    ASSERT_GE(leak, 0);
    knl_pid_t pid = 0;
    ASSERT_EQ(knl_exec_ex("/bin/sleep 30", nullptr, &pid), ZEB_STS_OK);
    // Closes this process's copy only. A copy inherited by the new process would stay open there
    // and be found by the search below.
    close(leak);
    ASSERT_GT(pid, 0u);
    EXPECT_EQ(knl_pid_exists(pid), 1);
    // In /proc/<pid>/stat field 4 is the parent, field 6 the session and field 7 the controlling
    // terminal, where 0 means none.
    EXPECT_NE(proc_stat_field((pid_t)pid, 4), std::to_string(getpid())) << "its parent is not this process";
    EXPECT_NE(proc_stat_field((pid_t)pid, 6), proc_stat_field(getpid(), 6)) << "it runs in a session of its own";
    EXPECT_EQ(proc_stat_field((pid_t)pid, 7), "0") << "without a controlling terminal";
    int status;
    // waitpid gives -1 for a process that is not a child. For a child that is still running,
    // WNOHANG would give 0.
    EXPECT_EQ(waitpid((pid_t)pid, &status, WNOHANG), -1) << "not a child of ours";

    std::string fddir = "/proc/" + std::to_string(pid) + "/fd/";
    for (const char *fd : {"0", "1", "2"})
        EXPECT_EQ(std::filesystem::read_symlink(fddir + fd).string(), "/dev/null") << fd;
    // Given to the calls below so that a descriptor which vanishes during the walk ends in an
    // error code, not an exception.
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(fddir, ec))
        EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), "/dev/zero") << "inherited " << e.path();

    EXPECT_EQ(knl_kill_process(pid), 1);
    // This process cannot reap it, so it may remain a zombie for a while; ended() counts that as
    // ended.
    EXPECT_TRUE(wait_ended((pid_t)pid, 10));
}

// ---- identity, look-up and kill -------------------------------------------------

TEST_F(KnlProc, PidLookupAndStartTime)
{
    knl_pid_t me = knl_get_my_pid();
    EXPECT_EQ(me, (knl_pid_t)getpid());
    EXPECT_EQ(knl_get_my_session_id(), me);
    EXPECT_EQ(knl_pid_exists(me), 1);
    // Signalling pid 1 is normally not permitted to an ordinary user, and that refusal still means
    // that the process exists.
    EXPECT_EQ(knl_pid_exists(1), 1) << "a process of another user (or of root) exists";
    EXPECT_EQ(knl_pid_exists(0), 0);
    // One more than the largest pid_t turns negative when converted, and kill takes negative
    // numbers for process groups.
    EXPECT_EQ(knl_pid_exists((knl_pid_t)INT_MAX + 1), 0);
    EXPECT_EQ(knl_pid_exists(0xFFFFFFFFu), 0) << "never -1, every process";

    std::string text = knl_get_pid_start_time_text(me);
    // One blank and 16 upper-case hex digits. The blank lets the text be appended directly to a
    // pid.
    ASSERT_EQ(text.size(), 17u);
    EXPECT_EQ(text[0], ' ');
    for (size_t i = 1; i < text.size(); i++)
        EXPECT_TRUE(std::isxdigit((unsigned char)text[i]) && !std::islower((unsigned char)text[i])) << text;
    // Field 22 is the start time in clock ticks since boot.
    unsigned long long ticks = std::stoull(proc_stat_field(getpid(), 22));
    char low[9];
    std::snprintf(low, sizeof low, "%08X", (unsigned)(uint32_t)ticks);
    // Position 9 is past the blank and the eight digits of the high half.
    EXPECT_EQ(text.substr(9), low) << "the low half is the start time in ticks";
    EXPECT_STREQ(knl_get_pid_start_time_text(0), "");
    // Far too small for 17 characters and the final 0: the result is empty, not a shortened time
    // that could match wrongly.
    char small[8] = "x";
    EXPECT_STREQ(knl_get_pid_start_time(me, small, sizeof small), "");

    std::string registered = std::to_string(me) + text;
    EXPECT_EQ(knl_pid_matches(me, registered.c_str()), 1);
    EXPECT_EQ(knl_pid_matches(me, std::to_string(me).c_str()), 1) << "no start time given";
    EXPECT_EQ(knl_pid_matches(me, nullptr), 1);
    std::string earlier = registered;
    // Changes the last digit whatever it is: 0 becomes 1 and anything else becomes 0. The pid
    // stays the same and only the start time differs.
    earlier.back() = earlier.back() == '0' ? '1' : '0';
    EXPECT_EQ(knl_pid_matches(me, earlier.c_str()), 0) << "a recycled pid does not pass";
    EXPECT_EQ(knl_pid_matches(0, "0"), 0);
}

TEST_F(KnlProc, KillReachesOnlyTheRegisteredProcess)
{
    int32_t pid = knl_exec_child(KNL_CHILD_KIND_COMMAND, "/bin/sleep 30", nullptr, nullptr);
    ASSERT_GT(pid, 0);
    knl_pid_t p = (knl_pid_t)pid;
    // The form in which a process is registered, pid and start time, read while the child is
    // certainly alive.
    std::string registered = std::to_string(p) + knl_get_pid_start_time_text(p);
    std::string other = std::to_string(p) + " 0000000000000001"; // the pid's earlier owner
    EXPECT_EQ(knl_kill_process_matching(p, other.c_str()), 0);
    // Signal 0 sends nothing and only checks that the process can be signalled.
    EXPECT_EQ(kill((pid_t)p, 0), 0) << "the process that has the pid now lives on";
    EXPECT_EQ(knl_kill_process_matching(p, registered.c_str()), 1);
    // Dispatches the exit, after which the child is reaped and the calls below meet a pid that is
    // no longer in use.
    run_until_exit(p);
    ASSERT_EQ(exits_of(p).size(), 1u);
    EXPECT_EQ(exits_of(p)[0].exit_code, 128u + SIGKILL);

    // Reaped: the pid is no longer the child's, so it is not killed by it.
    EXPECT_EQ(knl_kill_process(p), 0);
    EXPECT_EQ(knl_kill_process_matching(p, registered.c_str()), 0);
    EXPECT_EQ(knl_kill_process(0), 0) << "never the process group";
    EXPECT_EQ(knl_kill_process(0xFFFFFFFFu), 0) << "never every process";
    EXPECT_EQ(knl_kill_process_matching(0, "0"), 0);
}

TEST_F(KnlProc, KillOfARunningChild)
{
    int32_t a = knl_exec_child(KNL_CHILD_KIND_COMMAND, "/bin/sleep 30", nullptr, nullptr);
    int32_t b = knl_exec_child(KNL_CHILD_KIND_COMMAND, "/bin/sleep 30", nullptr, nullptr);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(knl_proc_live_children(), 2u);
    EXPECT_EQ(knl_kill_process((knl_pid_t)a), 1);
    run_until_exit((knl_pid_t)a);
    // The child b has not been signalled yet, so it must have survived both the kill of a and the
    // loop that waited for it.
    EXPECT_EQ(kill((pid_t)b, 0), 0) << "only the one named";
    EXPECT_EQ(knl_kill_process((knl_pid_t)b), 1);
    run_until_exit((knl_pid_t)b);
    ASSERT_EQ(exits_of((knl_pid_t)a).size(), 1u);
    ASSERT_EQ(exits_of((knl_pid_t)b).size(), 1u);
}

TEST_F(KnlProc, ParentPidIsTheRealParent)
{
    EXPECT_EQ(knl_get_my_parent_pid(), (knl_pid_t)getppid());
    // Asked twice (the second answer kept from the first): a child made by
    // fork() must still name itself, not its parent.
    knl_pid_t me = knl_get_my_pid();
    EXPECT_EQ(knl_get_my_pid(), (knl_pid_t)getpid());
    pid_t child = fork();
    // The forked child reports through its exit code, since a failed expectation there would not
    // be seen by this process. It leaves with _exit so that the test framework's exit code does
    // not run twice.
    if (child == 0)
        _exit(knl_get_my_parent_pid() == me && knl_get_my_pid() == (knl_pid_t)getpid() ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- knl_exec_wait -------------------------------------------------------------

void collect(const char *text, void *context)
{
    *(std::string *)context += text;
}

TEST_F(KnlProc, ExecWaitWaitsForItsOwnChildOnly)
{
    // Another child ends first and writes output; the wait must neither end
    // at its exit nor pass on its output.
    int32_t other = knl_exec_child(KNL_CHILD_KIND_COMMAND, "/bin/echo other", nullptr, nullptr);
    ASSERT_GT(other, 0);
    std::string got;
    uint32_t code = 0;
    // The 0.3 seconds give the other child time to end first, so its output and exit are
    // dispatched while this call is still waiting.
    ASSERT_EQ(knl_exec_wait_ex("/bin/sh -c \"sleep 0.3; echo late; exit 3\"", collect, &got, &code), ZEB_STS_OK);
    EXPECT_EQ(got, "late\n");
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(output_of((knl_pid_t)other), "other\n") << "the other child's events still reach their listeners";
    EXPECT_EQ(exits_of((knl_pid_t)other).size(), 1u);

    // An event that only readiness-watched children would post (another
    // process can name any event in a local message) is dropped, not fatal.
    knl_child_data_t bad{};
    (void)evt_gen(env_sbs_knl, KNL_PROC_CHILD_DATA, &bad, sizeof bad);
    (void)evt_dispatch_all();
}

// ---- the remote shell ----------------------------------------------------------

TEST_F(KnlProc, RemoteShellArgumentsArriveAsWritten)
{
    // Six words, each plain or holding a character a shell would act on. The apostrophe is the
    // hard one, because the words are put in single quotes.
    const char *command = "zeb connect /remote=tcp.n1;rm /user=$(id) /group=`x` it's";
    knl_proc_argv_t args;
    ASSERT_EQ(knl_proc_build_rsh_argv("node-1.example", "oper", command, &args), ZEB_STS_OK);
    // Program, node, -l and user take four places, and the command's six words follow as arguments
    // of their own.
    ASSERT_EQ(args.argc, 10);
    EXPECT_STREQ(args.argv[0], KNL_PROC_RSH_PROGRAM);
    EXPECT_STREQ(args.argv[1], "node-1.example");
    EXPECT_STREQ(args.argv[2], "-l");
    EXPECT_STREQ(args.argv[3], "oper");
    EXPECT_STREQ(args.argv[4], "'zeb'");

    // The remote side joins the words and gives them to its shell: played
    // here by /bin/sh printing each word it receives on a line.
    std::string joined = "printf '%s\\n'";
    for (int i = 4; i < args.argc; i++)
        joined += std::string(" ") + args.argv[i];
    const char *argv[] = {"/bin/sh", "-c", joined.c_str(), nullptr};
    knl_pid_t pid = 0;
    ASSERT_EQ(knl_exec_child_argv(KNL_CHILD_KIND_COMMAND, argv, &pid), ZEB_STS_OK);
    run_until_exit(pid);
    EXPECT_EQ(output_of(pid), "zeb\nconnect\n/remote=tcp.n1;rm\n/user=$(id)\n/group=`x`\nit's\n");

    struct row_t {
        const char *node;
        const char *user;
    };
    // A name that starts with a dash would be read as an option by the remote shell program.
    // Blanks and shell characters are refused as well, in the node and in the user.
    const row_t bad[] = {{"-oProxyCommand=x", nullptr}, {"a b", nullptr}, {"", nullptr},     {nullptr, nullptr},
                         {"n;id", nullptr},             {"n", "-l"},      {"n", "a b"},        {"n", "$(id)"}};
    for (const row_t &r : bad)
        EXPECT_EQ(knl_proc_build_rsh_argv(r.node, r.user, "zeb x", &args), kCreateFailed)
            << (r.node ? r.node : "NULL") << " / " << (r.user ? r.user : "NULL");
    ASSERT_EQ(knl_proc_build_rsh_argv("n", "", "zeb x", &args), ZEB_STS_OK) << "an empty user is none";
    // Program, node and the two words of the command: without a user the -l is left out too.
    EXPECT_EQ(args.argc, 4);
}

TEST_F(KnlProc, RemoteShellNodePrefixes)
{
    // Both spellings are removed, so that a user set in the caller's environment does not take
    // part.
    unsetenv("ZEB_RSH_REMOTE_USER");
    unsetenv("ZEB$RSH_REMOTE_USER");
    // 0 means that the prefix names a transport this call does not serve; -1 means that it was
    // tried and failed.
    EXPECT_EQ(knl_rsh_remote_command("gza.node", "zeb x"), 0);
    EXPECT_EQ(knl_rsh_remote_command("GZA.node", "zeb x"), 0) << "the prefix in capitals is refused too";
    EXPECT_EQ(knl_rsh_remote_command("tcp.-x", "zeb x"), -1) << "the name behind the prefix is checked";
    // With the program installed, these calls would start a real connection, so they are made only
    // where it is missing.
    if (access(KNL_PROC_RSH_PROGRAM, X_OK) != 0) {
        // Without the remote shell installed the start fails: -1, not 0.
        EXPECT_EQ(knl_rsh_remote_command("TCP.node", "zeb x"), -1);
        EXPECT_EQ(knl_rsh_remote_command("node", "zeb x"), -1) << "TCP/IP is the first preferred protocol";
    }
    EXPECT_EQ(knl_proc_live_children(), 0u);
}

// ---- small facts and utilities ----------------------------------------------------

TEST_F(KnlProc, ImageNamesAndSmallFacts)
{
    char buf[4096];
    char expect[4096];
    // readlink writes no final 0, so one byte is kept back for the one added below.
    ssize_t n = readlink("/proc/self/exe", expect, sizeof expect - 1);
    ASSERT_GT(n, 0);
    expect[n] = '\0';
    EXPECT_EQ(knl_get_image_file_name(nullptr, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, expect);
    // Any pointer that is not null asks for another process; the address of n merely serves as
    // one.
    EXPECT_EQ(knl_get_image_file_name(&n, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "<not available>");
    EXPECT_EQ(knl_get_image_file_name(nullptr, buf, 4), 0) << "the path does not fit";
    EXPECT_LE(std::strlen(buf), 3u);

    EXPECT_EQ(knl_get_image_and_username(buf, sizeof buf), ZEB_STS_OK);
    EXPECT_LE(std::strlen(buf), 15u);
    // Only the start is compared, because the name is cut to 15 characters.
    EXPECT_EQ(std::string(buf).rfind("test_knl", 0), 0u) << buf;
    EXPECT_EQ(knl_get_image_and_username(buf, 5), ZEB_STS_OK);
    // The size counts the final 0: of a buffer of 5, four characters are used. The calls below cut
    // in the same way, so 8 gives "/usr/lo" and 4 gives "123".
    EXPECT_STREQ(buf, "test");

    knl_get_image_name("/usr/local/bin/zeb", buf, 8);
    EXPECT_STREQ(buf, "/usr/lo");
    knl_get_command_device(buf, 8);
    EXPECT_STREQ(buf, "NO_IDEA");
    EXPECT_STREQ(knl_format_pid(buf, 4, 123456), "123");
    EXPECT_STREQ(knl_format_pid(buf, sizeof buf, 4294967295u), "4294967295");
    EXPECT_STREQ(knl_extend_pid(buf, 3, "4711"), "47");

    knl_process_quotas_t q;
    // Filled with another pattern first, so the comparison with zeros passes only if the call
    // writes the whole structure.
    std::memset(&q, 0xAB, sizeof q);
    EXPECT_EQ(knl_get_process_quotas(&q), ZEB_STS_OK);
    knl_process_quotas_t zero{};
    EXPECT_EQ(std::memcmp(&q, &zero, sizeof q), 0);
    EXPECT_EQ(knl_get_default_subprocess_quota(), 100u);

    // The record types describe the structures as compiled.
    EXPECT_EQ(ddc_check_dtype(knl_dt_process_quotas), ZEB_STS_OK);
    EXPECT_EQ(ddc_dtype_size(knl_dt_process_quotas), (uint32_t)sizeof(knl_process_quotas_t));
    EXPECT_STREQ(ddc_find_dtype_name(knl_dt_process_type), "knl_process_type_t");
}

TEST_F(KnlProc, EnvironmentAndSleep)
{
    EXPECT_EQ(knl_set_env_string("ZEB_KNLPROC_TEST", "v1"), 1);
    ASSERT_NE(knl_get_env_string("ZEB_KNLPROC_TEST"), nullptr);
    EXPECT_STREQ(knl_get_env_string("ZEB_KNLPROC_TEST"), "v1");
    // A null value removes the variable, which the next line sees as null rather than as an empty
    // string.
    EXPECT_EQ(knl_set_env_string("ZEB_KNLPROC_TEST", nullptr), 1);
    EXPECT_EQ(knl_get_env_string("ZEB_KNLPROC_TEST"), nullptr);
    // A name that is empty or contains an equals sign cannot be stored in the environment, so the
    // call returns 0.
    EXPECT_EQ(knl_set_env_string("A=B", "x"), 0);
    EXPECT_EQ(knl_set_env_string("", "x"), 0);
    EXPECT_EQ(knl_get_env_string(nullptr), nullptr);

    auto t0 = std::chrono::steady_clock::now();
    // Zero and negative times return at once; the limit of 100 ms leaves room for a busy machine.
    knl_sleep(0);
    knl_sleep(-3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    knl_sleep(1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
    // Milliseconds past a whole second: the split into seconds and the rest.
    auto t1 = std::chrono::steady_clock::now();
    knl_sleep_ms(0);
    knl_sleep_ms(-3);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(100));
    // 1010 ms is one second and 10 ms, so losing either part makes the wait too short.
    knl_sleep_ms(1010);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1010));
}

// ---- registration in the node parameter store ---------------------------------------

TEST(KnlProcRegister, RegisteredFormIsPidAndStartTime)
{
    // This test does not use the fixture, so it makes the first calls itself and cannot rely on
    // KnlProc having run before.
    env_all_first_calls();
    char tmpl[] = "/tmp/zeb_knlprocreg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    setenv("ZEB_DIRECTORY", root.c_str(), 1);
    knl_file_test_reset(nullptr);
    env_set_process_role(env_role_cli);
    // Directory, file layer, role and user are all switched before the first parameter call, so
    // the registration goes to the temporary directory and not to a real one.
    env_prm_detach_space();
    env_prm_test_set_user("proctester");

    knl_pid_t me = knl_get_my_pid();
    ASSERT_EQ(knl_register_pid("acp_pid", env_prm_scope_group, me), ZEB_STS_OK);
    char value[80];
    ASSERT_EQ(env_prm_get_parameter(env_prm_scope_group, "acp_pid", value, sizeof value), ZEB_STS_OK);
    EXPECT_EQ(std::string(value), std::to_string(me) + knl_get_pid_start_time_text(me));
    // The stored text is what the kill and look-up functions compare with, so the value read back
    // must match as it is.
    EXPECT_EQ(knl_pid_matches(me, value), 1);
    // Registering pid 0 clears the entry: the plain "0" has no start time behind it.
    ASSERT_EQ(knl_register_pid("acp_pid", env_prm_scope_group, 0), ZEB_STS_OK);
    ASSERT_EQ(env_prm_get_parameter(env_prm_scope_group, "acp_pid", value, sizeof value), ZEB_STS_OK);
    EXPECT_STREQ(value, "0");

    // Detached before its directory is removed. The final reset comes after the variable is unset,
    // so the file layer does not go on using the deleted directory.
    env_prm_detach_space();
    env_prm_test_set_user(nullptr);
    env_set_process_role(env_role_application);
    std::filesystem::remove_all(root);
    unsetenv("ZEB_DIRECTORY");
    knl_file_test_reset(nullptr);
}

} // namespace
