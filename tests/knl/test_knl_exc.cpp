// The exception handler and its error log.  Every failure runs in a child
// process (fork) inside a directory of its own; the parent reads what the
// child left behind and how it ended.
#include <gtest/gtest.h>

#include "knl/knl.h"
#include "knl/knl_exc.h"
#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <ftw.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a test
// that has to tell a missing file from an empty one uses exists or lstat.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream is closed on return, so a child forked afterwards
// finds the full text on disk.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The fault sources, kept out of line and away from the compiler's and the
// sanitizers' view, so that each reaches the processor as written.
#if defined(__x86_64__)
__attribute__((noinline)) void write_at(uintptr_t addr)
{
    // A 32-bit store. The volatile asm keeps the compiler from dropping it or reasoning about the
    // bad address, as it could with a plain pointer write.
    asm volatile("movl $1, (%0)" : : "r"(addr) : "memory");
}
// The callers throw the value away; the load still happens because the asm is volatile.
__attribute__((noinline)) int read_at(uintptr_t addr)
{
    int v;
    asm volatile("movl (%1), %0" : "=r"(v) : "r"(addr) : "memory");
    return v;
}
// cltd extends the sign of a into edx, since idivl divides the pair edx:eax; edx is thus named as
// clobbered. With b equal to 0 the processor raises its divide error, which Linux delivers as
// SIGFPE.
__attribute__((noinline)) int divide(int a, int b)
{
    int q;
    asm volatile("cltd; idivl %2" : "=a"(q) : "a"(a), "r"(b) : "edx");
    return q;
}
#endif

// Being volatile, it has to be read again on each call, so the compiler must keep the return path
// and cannot treat the recursion as endless and change it.
volatile bool stop_recursion = false;

__attribute__((noinline)) int recurse_forever(int n)
{
    if (stop_recursion)
        return 0;
    // Each frame takes at least 1 KB, so a stack of 8 MB is used up after about 8000 calls at
    // most. Reading pad[0] after the inner call keeps the frame alive and prevents a tail call.
    volatile char pad[1024];
    pad[0] = (char)n;
    return recurse_forever(n + 1) + pad[0];
}

// Raises the bugcheck below n + 1 frames of its own: n = 150 gives 151, more than the 100 that the
// stack trace prints.
__attribute__((noinline)) void deep_then_bugcheck(int n)
{
    if (n == 0)
        KNL_BUGCHECK("deep");
    else
        deep_then_bugcheck(n - 1);
    asm volatile("" ::: "memory"); // keep the frame (no tail call)
}

// How a child ended and what it printed. A child killed by a signal keeps exit_code -1. Otherwise
// the code tells where it stopped: 90 is the redirection or chdir, 91 the install, 92 a body that
// returned, and 93 and 94 are used by the setups of single tests.
struct child_result {
    bool signaled = false;
    int sig = 0;
    int exit_code = -1;
    std::string out, err;
};

// Gives each test a new directory and runs the failing code in a forked child there. The tests
// then judge the files in that directory, the caught output and the way the child ended. Several
// runs in one test share the directory, so the reports and the rotation index carry over from one
// run to the next.
class KnlExc : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        // dir is set after the check only, and stays empty when no directory was made.
        char templ[] = "/tmp/zeb_exc_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }

    void TearDown() override
    {
        // An empty dir means that SetUp failed and there is nothing to remove. FTW_DEPTH visits
        // the contents before their directory, so remove finds each directory empty; FTW_PHYS
        // keeps the walk from following the links that some tests create.
        if (!dir.empty())
            nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }

    // The child starts as a process that has run no first call, whatever
    // the tests before left in this one: the node root is read again (now
    // `dir`), the parameter store of the earlier root is let go and with it
    // its node counters (the process's own ones, cleared: the network layer
    // has not started here), and the errors forget their settings, tables
    // and history.
    static void as_fresh_process()
    {
        knl_file_test_reset(nullptr);
        env_prm_detach_space();
        *env_get_node_counters() = env_node_counters_t{};
        err_trace_test_reset();
        // Role application is the starting point of each child; a setup that needs another role
        // sets it afterwards.
        env_set_process_role(env_role_application);
    }

    std::string path(const char *name) const { return dir + "/" + name; }
    std::string error_log() const { return slurp(path("zeb_error.log")); }

    // Runs body in a child with the handler installed, in `dir`, output
    // caught in files.  setup runs before the install.
    child_result run(const std::function<void()> &body, const std::function<void()> &setup = nullptr)
    {
        // The defaults stay in place if fork or waitpid fails, so the checks for a signal then
        // fail instead of passing by chance.
        child_result r;
        std::string out = path("child.out"), err = path("child.err");
        // Text still waiting in the parent's stdio buffers would be copied by fork and could be
        // written a second time from the child, so it is flushed first.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Descriptors 1 and 2 are replaced themselves, which catches stdio output and direct
            // writes alike. The chdir makes relative names such as ./zeb_error.log land in the
            // test's directory.
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
                _exit(90);
            // The environment must be ready before as_fresh_process, which makes the node root be
            // read again. ZEB_NOMSGBOX is taken out so that a value in the caller's environment
            // has no effect; a setup runs later and can set it again.
            setenv("ZEB_DIRECTORY", dir.c_str(), 1);
            unsetenv("ZEB_NOMSGBOX");
            as_fresh_process();
            if (setup)
                setup();
            if (knl_exc_install() != ZEB_STS_OK)
                _exit(91);
            // The body is expected to end the process. If it returns, _exit reports 92 without
            // running the exit handlers or flushing the stdio buffers inherited from the parent.
            body();
            _exit(92);
        }
        int status = 0;
        // Waiting for the end of the child comes before reading its files, so the output and the
        // error log are complete by then.
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            r.signaled = WIFSIGNALED(status);
            r.sig = r.signaled ? WTERMSIG(status) : 0;
            r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        r.out = slurp(out);
        r.err = slurp(err);
        // The caught output is already in r; removing the files leaves the directory to the
        // handler's files and those of the test.
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }
};

// ---- Texts ---------------------------------------------------------------------

TEST(KnlExcText, Table)
{
    struct row {
        knl_exception_info_t rec;
        const char *text;
    };
    const char *t = "x > 0";
    const char *f = "foo.c";
    // Builds a record with three parameters: the text, the file and the line, here 12. The strings
    // travel as plain addresses, so t and f must stay alive while the rows are used.
    auto raised = [&](uint32_t code) {
        return knl_exception_info_t{code, 3, 0, {(uintptr_t)t, (uintptr_t)f, 12}};
    };
    const row rows[] = {
        {raised(KNL_EXC_ASSERTION), "ZEB assertion raised by module foo.c, line 12:\n\n\t\"x > 0\""},
        {raised(KNL_EXC_BUGCHECK), "ZEB Exception raised by module foo.c, line 12:\n\n\t\"x > 0\""},
        {raised(KNL_EXC_FATAL), "x > 0\n\n(foo.c:12)"},
        {{KNL_EXC_ACCESS_VIOLATION, 2, 0, {0, 0x10, 0}}, "Access violation reading  0x10"},
        {{KNL_EXC_ACCESS_VIOLATION, 2, 0, {1, 0xdeadBEEF, 0}}, "Access violation writing  0xDEADBEEF"},
        {{KNL_EXC_ACCESS_VIOLATION, 0, 0, {1, 5, 0}}, "Access violation reading  0x0"}, // no parameters
        {{KNL_EXC_DATATYPE_MISALIGNMENT, 0, 0, {}}, "DATATYPE_MISALIGNMENT"},
        {{KNL_EXC_BREAKPOINT, 0, 0, {}}, "BREAKPOINT"},
        {{KNL_EXC_SINGLE_STEP, 0, 0, {}}, "SINGLE_STEP"},
        {{KNL_EXC_IN_PAGE_ERROR, 0, 0, {}}, "IN_PAGE_ERROR"},
        {{KNL_EXC_ILLEGAL_INSTRUCTION, 0, 0, {}}, "ILLEGAL_INSTRUCTION"},
        {{KNL_EXC_NONCONTINUABLE, 0, 0, {}}, "NONCONTINUABLE_EXCEPTION"},
        {{KNL_EXC_INVALID_DISPOSITION, 0, 0, {}}, "INVALID_DISPOSITION"},
        {{KNL_EXC_ARRAY_BOUNDS_EXCEEDED, 0, 0, {}}, "ARRAY_BOUNDS_EXCEEDED"},
        {{KNL_EXC_FLT_DENORMAL_OPERAND, 0, 0, {}}, "FLT_DENORMAL_OPERAND"},
        {{KNL_EXC_FLT_DIVIDE_BY_ZERO, 0, 0, {}}, "FLT_DIVIDE_BY_ZERO"},
        {{KNL_EXC_FLT_INEXACT_RESULT, 0, 0, {}}, "FLT_INEXACT_RESULT"},
        {{KNL_EXC_FLT_INVALID_OPERATION, 0, 0, {}}, "FLT_INVALID_OPERATION"},
        {{KNL_EXC_FLT_OVERFLOW, 0, 0, {}}, "FLT_OVERFLOW"},
        {{KNL_EXC_FLT_STACK_CHECK, 0, 0, {}}, "FLT_STACK_CHECK"},
        {{KNL_EXC_FLT_UNDERFLOW, 0, 0, {}}, "FLT_UNDERFLOW"},
        {{KNL_EXC_INT_DIVIDE_BY_ZERO, 0, 0, {}}, "INT_DIVIDE_BY_ZERO"},
        {{KNL_EXC_INT_OVERFLOW, 0, 0, {}}, "INT_OVERFLOW"},
        {{KNL_EXC_PRIV_INSTRUCTION, 0, 0, {}}, "PRIV_INSTRUCTION"},
        {{KNL_EXC_STACK_OVERFLOW, 0, 0, {}}, "STACK_OVERFLOW"},
        {{0x12345u, 0, 0, {}}, "Unknown exception code 0x12345"},
        {{KNL_EXC_BUGCHECK, 0, 0, {}}, "ZEB Exception raised by module (null), line 0:\n\n\t\"(null)\""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(std::string(knl_exception_text(&r.rec)), r.text) << std::hex << r.rec.code;
    // A text longer than the buffer is cut, never overrun.
    std::string longtext(5000, 'y');
    // 5000 characters go in and at most 2047 may come out, which leaves room for the terminating
    // zero in 2048 bytes.
    knl_exception_info_t big{KNL_EXC_FATAL, 3, 0, {(uintptr_t)longtext.c_str(), (uintptr_t)f, 1}};
    EXPECT_LT(std::strlen(knl_exception_text(&big)), 2048u);
}

// ---- Raised exceptions ------------------------------------------------------------

TEST_F(KnlExc, AssertionWritesTheFullReport)
{
    // The trace call comes first so that the report has a message to show. The report prints the
    // remembered format as it stands, with %d not filled in, and shortens /build/src/foo.c to
    // foo.c.
    child_result r = run([] {
        ZEB_TRACE(env_sbs_knl, "exc test: remembered format %d", 1);
        knl_assert_failed("x > 0", "checker", "/build/src/foo.c", 12);
    }, [] { umask(0); });
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.sig, SIGABRT);

    struct stat st;
    // lstat instead of stat, so a link in the log's place would fail the check for a regular file.
    ASSERT_EQ(lstat(path("zeb_error.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u); // even with umask 0
    std::string log = error_log();
    // The text stops after 0x because the address itself differs from run to run. Found as one
    // piece, it also fixes the order and the blank lines of the opening.
    const char *expected_head =
        "ZEB has detected the following exception condition:\n\n"
        "ZEB assertion raised by module foo.c, line 12:\n\n\t\"x > 0\"\n\n"
        "                     Exception code : 0xE0000001\n"
        "                  Exception address : 0x";
    EXPECT_NE(log.find(expected_head), std::string::npos) << log.substr(0, 600);
    for (const char *piece : {
             "             Address api_first_call : 0x",
             "              Relative displacement : 0x",
             "                    Cluster enabled : no\n",
             "                     Processor type : ",
             "               Number of processors : ",
             "\n\n\nZeb path is ",
             "\nZebdll path is ",
             "\nStack Trace:\n",
             "\n    Return PC    Routine+offset                            Possible (sic) arguments\n",
             "\nEnd of stack trace\n",
             "\n\nKNL node counters:\n\n",
             "knlws_versionrequested       : 0x0\n",
             "knlws_wversion               : 0x0\n",
             "knlws_whighversion           : 0x0\n",
             "knlws_description            : \n",
             "knlnet_active_sockets        : 0\t(using socket select mechanism for IO polling)\n",
             "\n\nMost recent trace messages:\n\n",
             "exc test: remembered format %d\n",
             "\n\nEnd of trace output.\n\n",
             // No process dump header here: the report names the process itself.
             "                  Time of exception : ",
             "                     Build platform : Linux x86-64, MT\n",
             "                  Exception process : application\n",
         })
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    // The order of the sections.
    EXPECT_LT(log.find("Exception code"), log.find("Stack Trace:"));
    // find returns npos, the largest size_t, for text that is absent, so these comparisons mean
    // something only together with the checks above that each section is there.
    EXPECT_LT(log.find("Stack Trace:"), log.find("KNL node counters:"));
    EXPECT_LT(log.find("KNL node counters:"), log.find("End of trace output."));
    // The stack starts at the failing call, so the test's own function is in it.
    EXPECT_NE(log.find("    0x"), std::string::npos);
    // The index moves from 0 to 1 although no older report had to be moved.
    EXPECT_EQ(slurp(path("zebindx.dat")), "1\n");
    EXPECT_FALSE(exists(path("zeb_error0.log"))); // nothing to rotate the first time
}

TEST_F(KnlExc, BugcheckAndRotation)
{
    // Three bugchecks in a row: each report becomes the newest.  The first
    // finds nothing to rotate but still advances the index to 1, so the
    // older reports move to generations 1 and 2.
    for (int i = 0; i < 3; i++) {
        std::string text = "bugcheck number " + std::to_string(i);
        child_result r = run([&] { knl_bugcheck(text.c_str(), "f", "bar.c", 40 + i); });
        ASSERT_TRUE(r.signaled);
        EXPECT_EQ(r.sig, SIGABRT);
    }
    std::string newest = error_log();
    EXPECT_NE(newest.find("ZEB Exception raised by module bar.c, line 42:\n\n\t\"bugcheck number 2\""),
              std::string::npos);
    EXPECT_NE(newest.find("Exception code : 0xE0000000\n"), std::string::npos);
    // Generation 0 stays free: the first run passed that index without having a report to move.
    EXPECT_FALSE(exists(path("zeb_error0.log")));
    EXPECT_NE(slurp(path("zeb_error1.log")).find("\"bugcheck number 0\""), std::string::npos);
    EXPECT_NE(slurp(path("zeb_error2.log")).find("\"bugcheck number 1\""), std::string::npos);
    // The index goes 0 to 1, 1 to 2 and 2 to 3. The second run moves report 0 to generation 1, the
    // third moves report 1 to generation 2, and report 2 stays in zeb_error.log.
    EXPECT_EQ(slurp(path("zebindx.dat")), "3\n");
    struct stat st;
    ASSERT_EQ(stat(path("zeb_error1.log").c_str(), &st), 0);
    // A report that was moved aside is still readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KnlExc, RotationWrapsAndReplacesOldGenerations)
{
    // The generations run from 0 to 9. With index 9 the old report goes to zeb_error9.log and the
    // index wraps to 0; with 4 it goes to zeb_error4.log and 5 follows. Contents outside that
    // range, or no number at all, count as 0.
    struct row {
        const char *index;    // contents of zebindx.dat before, nullptr: absent
        const char *rotated;  // where the old report goes
        const char *next;     // zebindx.dat after
    } rows[] = {
        {"9", "zeb_error9.log", "0\n"},     // the last generation, then back to 0
        {"4\n", "zeb_error4.log", "5\n"},   // an older generation of that name is replaced
        {"77", "zeb_error0.log", "1\n"},    // not an index of ours: start at 0
        {"junk", "zeb_error0.log", "1\n"},
    };
    for (const auto &r : rows) {
        unlink(path("zebindx.dat").c_str());
        if (r.index != nullptr)
            spit(path("zebindx.dat"), r.index);
        spit(path("zeb_error.log"), "old report\n");
        // The target name is already taken, so finding "old report" there afterwards proves that
        // the earlier generation was replaced and not kept or added to.
        spit(path(r.rotated), "older report\n");
        child_result c = run([] { KNL_BUGCHECK("rotate"); });
        ASSERT_TRUE(c.signaled);
        EXPECT_EQ(slurp(path(r.rotated)), "old report\n") << r.index;
        EXPECT_NE(error_log().find("\"rotate\""), std::string::npos);
        EXPECT_EQ(slurp(path("zebindx.dat")), r.next) << r.index;
        // Clears the generation just checked, since the last two rows use the same name.
        unlink(path(r.rotated).c_str());
    }
}

TEST_F(KnlExc, LinksInPlaceOfTheFilesAreNotFollowed)
{
    // Someone put links where the handler writes: their targets stay as they are.
    spit(path("victim"), "precious\n");
    // Both names lead to the same file, so a write through either link would change its text.
    ASSERT_EQ(symlink(path("victim").c_str(), path("zeb_error.log").c_str()), 0);
    ASSERT_EQ(symlink(path("victim").c_str(), path("zebindx.dat").c_str()), 0);
    child_result r = run([] { KNL_BUGCHECK("links"); });
    ASSERT_TRUE(r.signaled);
    EXPECT_EQ(slurp(path("victim")), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(path("zeb_error.log").c_str(), &st), 0);
    // The handler made a new regular file under the name where the link had been.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(error_log().find("\"links\""), std::string::npos);
    // The old link was rotated as a link (generation 0, the index did not read).
    ASSERT_EQ(lstat(path("zeb_error0.log").c_str(), &st), 0);
    // lstat shows that the link itself was moved to generation 0. Had its target been moved or
    // copied, this would be a regular file.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(path("zebindx.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(KnlExc, FatalErrorGetsTheBriefReportOnly)
{
    // A fatal error ends in SIGABRT like a bugcheck, but leaves neither a log nor an index behind;
    // its text goes to stderr.
    child_result r = run([] { knl_fatal("disk full", "writer", "/x/jnl.c", 3); });
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.sig, SIGABRT);
    EXPECT_FALSE(exists(path("zeb_error.log")));
    EXPECT_FALSE(exists(path("zebindx.dat")));
    EXPECT_NE(r.err.find("Zebrano: disk full\n\n(jnl.c:3)\n"), std::string::npos) << r.err;

    // ZEB_NOMSGBOX is set to an empty value here, and that is enough to move the text from stderr
    // to stdout under the BRIEF-info heading.
    r = run([] { knl_fatal("disk full", "writer", "/x/jnl.c", 3); }, [] { setenv("ZEB_NOMSGBOX", "", 1); });
    EXPECT_EQ(r.sig, SIGABRT);
    EXPECT_NE(r.out.find("\nEXCEPTION HANDLER (BRIEF-info):\n\ndisk full\n\n(jnl.c:3)\n\n\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("Zebrano: "), std::string::npos);
    EXPECT_FALSE(exists(path("zeb_error.log")));
}

TEST_F(KnlExc, NoErrorLogGoesToTheTerminal)
{
    // A directory in the error log's place: nothing can be written there and
    // no operator log file is set, so the report goes to the terminal, with
    // the lines that name the process.
    ASSERT_EQ(mkdir(path("zeb_error.log").c_str(), 0700), 0);
    child_result r = run([] { KNL_BUGCHECK("nowhere"); }, [] { setenv("ZEB_NOMSGBOX", "1", 1); });
    EXPECT_EQ(r.sig, SIGABRT);
    // KNL_BUGCHECK reports the place where it is used, so the module is this test file. The text
    // ends before the line number, which would change with edits above it.
    const std::string head = "\nEXCEPTION HANDLER (FULL-info):\n\nZEB has detected the following exception condition:\n\n"
                             "ZEB Exception raised by module test_knl_exc.cpp, line ";
    EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
    for (const char *piece : {"                  Time of exception : ", "                        Build class : \n",
                              "                     Build platform : Linux x86-64, MT\n",
                              "                  Exception process : application\n\n\n\n\n\n"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
    // A report that reaches only the terminal does not advance the rotation index.
    EXPECT_FALSE(exists(path("zebindx.dat")));

    // Without ZEB_NOMSGBOX: the console form of the message box.
    r = run([] { KNL_BUGCHECK("nowhere"); });
    EXPECT_NE(r.err.find("Zebrano Exception Handler: ZEB has detected"), std::string::npos) << r.err;
}

TEST_F(KnlExc, NoErrorLogGoesToTheOperatorLogFile)
{
    // With an operator log file set, the report is appended to it instead.
    ASSERT_EQ(mkdir(path("zeb_error.log").c_str(), 0700), 0);
    child_result r = run([] { KNL_BUGCHECK("into the operator log"); },
                         [] {
                             // The role is set before the log file is opened, and the report names
                             // it: cli appears below where the other tests see application.
                             env_set_process_role(env_role_cli);
                             const char *bad = nullptr;
                             if (err_set_log_files(0, 0, 0, "exc.log", nullptr, nullptr, nullptr, &bad) !=
                                 ZEB_STS_OK)
                                 _exit(93);
                         });
    ASSERT_TRUE(r.signaled) << r.exit_code << r.err;
    // The plain name exc.log ends up in the log directory below the test's own directory.
    std::string log = slurp(path("log/exc.log"));
    EXPECT_NE(log.find("ZEB has detected the following exception condition:\n\n"
                       "ZEB Exception raised by module test_knl_exc.cpp"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Exception process : cli\n"), std::string::npos);
    EXPECT_NE(log.find("End of trace output."), std::string::npos);
    // The index moves on also for a report in the operator log.
    EXPECT_EQ(slurp(path("zebindx.dat")), "1\n");
    // With the operator log available, the report must not appear on the terminal as well.
    EXPECT_EQ(r.out.find("EXCEPTION HANDLER"), std::string::npos);
}

TEST_F(KnlExc, OperatorLogNoteByRole)
{
    struct row {
        uint32_t role;
        const char *note; // nullptr: none
    } rows[] = {
        {env_role_acp, "%ZEB-E-ZEBACPFAIL, ZEBACP failed - diagnostics written to ./zeb_error.log\n"},
        {env_role_comserv, "%ZEB-E-COMSRVFAIL, command server failed - diagnostics written to ./zeb_error.log\n"},
        {env_role_cli, nullptr},
    };
    for (const auto &r : rows) {
        // The rows share one log file to which text is appended. Without this unlink, the notes of
        // the first two rows would still be there when the cli row checks that no note was
        // written.
        unlink(path("log/note.log").c_str());
        child_result c = run([] { KNL_BUGCHECK("note"); },
                             [&] {
                                 // The log file is set up in role cli for all rows. The role under
                                 // test is set after that, so it is the one in force when the body
                                 // fails.
                                 env_set_process_role(env_role_cli);
                                 // The note's message texts come from the zeb table.
                                 if (!zeb_sts_ok(err_first_call()) || !zeb_sts_ok(zeb_first_call()) ||
                                     !zeb_sts_ok(err_register_builtin_messages(env_sbs_knl)))
                                     _exit(94);
                                 const char *bad = nullptr;
                                 if (err_set_log_files(0, 0, 0, "note.log", nullptr, nullptr, nullptr, &bad) !=
                                     ZEB_STS_OK)
                                     _exit(93);
                                 env_set_process_role(r.role);
                                 // Static, so that the pointer handed to knl_exc_set_services
                                 // stays valid after this lambda has returned and the body runs.
                                 static knl_exc_services_t s{};
                                 s.comserv_last_call = [] { std::fprintf(stderr, "COMSERV LAST CALL\n"); };
                                 knl_exc_set_services(&s);
                             });
        ASSERT_TRUE(c.signaled) << c.exit_code;
        std::string log = slurp(path("log/note.log"));
        if (r.note != nullptr)
            EXPECT_NE(log.find(r.note), std::string::npos) << r.role << "\n" << log;
        else
            EXPECT_EQ(log.find("diagnostics written"), std::string::npos) << log;
        // Both sides are truth values: the callback's line must appear in the command server's
        // role and must be absent in the other two.
        EXPECT_EQ(c.err.find("COMSERV LAST CALL") != std::string::npos, r.role == env_role_comserv) << r.role;
    }
}

TEST_F(KnlExc, DeepStackIsCutAfterHundredFrames)
{
    child_result r = run([] { deep_then_bugcheck(150); });
    ASSERT_TRUE(r.signaled);
    std::string log = error_log();
    EXPECT_NE(log.find("      <traceback terminated after 100 routines>\n"), std::string::npos);
    EXPECT_EQ(log.find("End of stack trace"), std::string::npos);
    size_t frames = 0;
    // Each frame line starts with four spaces and 0x right after a line end. The address lines at
    // the head of the report have a label in front and are not counted.
    for (size_t at = log.find("\n    0x"); at != std::string::npos; at = log.find("\n    0x", at + 1))
        frames++;
    EXPECT_EQ(frames, 100u);
}

TEST_F(KnlExc, ServicesOfTheLayersAbove)
{
    child_result r = run(
        [] { KNL_BUGCHECK("with services"); },
        [] {
            static knl_exc_services_t s{};
            // The callback gets the sink of the report being written and passes it on to write, so
            // its line lands in the same place as the report. The role printed is 0, the
            // application's.
            s.dump_header = [](uint32_t role, cifshow_dump_sink_t *sink) {
                char line[64];
                std::snprintf(line, sizeof line, "DUMP HEADER role %u\n", role);
                sink->write(sink, line);
            };
            s.dump_body = [](uint32_t, cifshow_dump_sink_t *sink) { sink->write(sink, "DUMP BODY\n"); };
            // Writes to stderr, which run catches in r.err; the name that arrives is the relative
            // ./zeb_error.log.
            s.log_process_dump = [](const char *name) { std::fprintf(stderr, "NOTE %s\n", name); };
            s.build_kit = [] { return "KIT-42"; };
            knl_exc_set_services(&s);
        });
    ASSERT_TRUE(r.signaled);
    std::string log = error_log();
    // rfind with position 0 can match at the very start only, so this checks that the dump header
    // is the first thing in the log.
    EXPECT_EQ(log.rfind("DUMP HEADER role 0\nZEB has detected", 0), 0u) << log.substr(0, 200);
    EXPECT_EQ(log.find("Time of exception"), std::string::npos); // the header names the process
    EXPECT_LT(log.find("End of trace output."), log.find("DUMP BODY\n"));
    EXPECT_NE(r.err.find("NOTE ./zeb_error.log\n"), std::string::npos) << r.err;
}

TEST_F(KnlExc, HungDumpEndsByTheWatchdog)
{
    // A dump that never returns: the report written so far stays, and the
    // process still ends by its signal.
    child_result r = run([] { write_at(0x10); },
                         [] {
                             // Set before the install, so that the wait for the hung dump is
                             // short.
                             setenv("ZEB_EXCEPTION_TIMEOUT", "1", 1);
                             static knl_exc_services_t s{};
                             s.dump_body = [](uint32_t, cifshow_dump_sink_t *) {
                                 // pause returns whenever a signal handler has run, so it needs
                                 // the loop to hang for good; nothing but the end of the process
                                 // gets out of here.
                                 for (;;)
                                     pause();
                             };
                             knl_exc_set_services(&s);
                         });
    EXPECT_TRUE(r.signaled);
    // The signal is that of the original fault, not one belonging to the watchdog or to an abort.
    EXPECT_EQ(r.sig, SIGSEGV);
    EXPECT_NE(error_log().find("End of trace output."), std::string::npos);
    EXPECT_NE(r.err.find("report not finished in time"), std::string::npos);
}

// ---- Hardware faults ------------------------------------------------------------------

#if defined(__x86_64__)
struct fault_row {
    const char *name;
    // A plain function pointer, which only lambdas without captures convert to; that is why the
    // directory comes in as an argument.
    void (*fault)(const std::string &dir);
    int sig;
    const char *text;
    const char *code;
};

// Each row pairs a fault with the signal that must end the child and with the text and code in the
// report. A SIGSEGV sent by raise has no faulting address and is reported as a read at 0x0.
// Running out of stack arrives as SIGSEGV too, yet must be told apart as STACK_OVERFLOW.
const fault_row fault_rows[] = {
    {"null write", [](const std::string &) { write_at(0x10); }, SIGSEGV, "Access violation writing  0x10",
     "0xC0000005"},
    {"null read", [](const std::string &) { (void)read_at(0x10); }, SIGSEGV, "Access violation reading  0x10",
     "0xC0000005"},
    {"raise", [](const std::string &) { raise(SIGSEGV); }, SIGSEGV, "Access violation reading  0x0",
     "0xC0000005"},
    {"divide", [](const std::string &) { (void)divide(1, 0); }, SIGFPE, "INT_DIVIDE_BY_ZERO", "0xC0000094"},
    {"trap", [](const std::string &) { __builtin_trap(); }, SIGILL, "ILLEGAL_INSTRUCTION", "0xC000001D"},
    {"truncated mapping",
     [](const std::string &dir) {
         // The file is empty, but mapping a page of it succeeds. Touching that page lies past the
         // end of the file, and Linux answers with SIGBUS instead of SIGSEGV.
         std::string f = dir + "/mapped";
         int fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
         void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
         (void)read_at((uintptr_t)p);
     },
     SIGBUS, "IN_PAGE_ERROR", "0xC0000006"},
    {"stack overflow", [](const std::string &) { (void)recurse_forever(0); }, SIGSEGV, "STACK_OVERFLOW",
     "0xC00000FD"},
};

TEST_F(KnlExc, HardwareFaultsAreReportedAndEndByTheirSignal)
{
    for (const auto &f : fault_rows) {
        // Each row starts without a report, so what is read below can come only from its own
        // child.
        unlink(path("zeb_error.log").c_str());
        const std::string d = dir;
        child_result r = run([&] { f.fault(d); });
        EXPECT_TRUE(r.signaled) << f.name;
        EXPECT_EQ(r.sig, f.sig) << f.name;
        std::string log = error_log();
        // The text is searched with its surroundings, so a longer text, such as an address with
        // more digits, would not match.
        EXPECT_NE(log.find(std::string("exception condition:\n\n") + f.text + "\n\n"), std::string::npos)
            << f.name << "\n" << log.substr(0, 400);
        EXPECT_NE(log.find(std::string("Exception code : ") + f.code + "\n"), std::string::npos) << f.name;
        // The recursion is deeper than the trace goes.
        EXPECT_TRUE(log.find("\nEnd of stack trace\n") != std::string::npos ||
                    log.find("<traceback terminated after 100 routines>") != std::string::npos)
            << f.name;
        // The end of the trace output shows that the handler got through the report, even in the
        // row where the normal stack was used up.
        EXPECT_NE(log.find("End of trace output."), std::string::npos) << f.name;
        struct stat st;
        ASSERT_EQ(stat(path("zeb_error.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Only the truncated mapping row creates this file; for the others the unlink simply
        // fails.
        unlink(path("mapped").c_str());
    }
}
#endif

TEST(KnlExcInstall, RoleDependentAndUndone)
{
    // An application keeps its own signal handling: the first call installs
    // nothing in role 0; the install and uninstall calls work in any role.
    pid_t pid = fork();
    // The signal handlers change in the child alone, which keeps the test process as it was. A
    // failed check in the child would not reach the parent's test result, so the outcome travels
    // as an exit code.
    if (pid == 0) {
        // sigaction with a null second argument only reads the current setting. On Linux the two
        // handler fields share their storage, so the comparison also works for a default or
        // one-argument handler.
        auto handler = [] {
            struct sigaction sa;
            sigaction(SIGSEGV, nullptr, &sa);
            return (void *)sa.sa_sigaction;
        };
        void *before = handler();
        env_set_process_role(env_role_application);
        bool first_ok = zeb_sts_ok(knl_exc_first_call());
        // Three things must hold after the first call in this role: it succeeds, the SIGSEGV
        // handler is the same as before, and clearing the exception hook gives back null.
        int untouched = first_ok && handler() == before && knl_set_exception_hook(nullptr) == nullptr;
        bool install_ok = zeb_sts_ok(knl_exc_install());
        int installed = install_ok && handler() != before;
        knl_exc_uninstall();
        // Uninstalling has to bring back the very handler that was there before, not just remove
        // its own.
        int restored = handler() == before;
        _exit(untouched && installed && restored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that died by a signal also counts as a failure, since its exit status would mean
    // nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
