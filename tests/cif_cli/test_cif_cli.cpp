// The command-line program as scripts and operators use it: the real `zeb`
// binary run with a command, with command files, with redirection tokens
// and on a pseudo-terminal.  Each test works in a directory of its own,
// which is also the program's ZEB_DIRECTORY.
#include "tests/common/test_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using env_t = std::vector<std::pair<std::string, std::string>>;

constexpr int kTimeoutMs = 120000;

std::string zeb_binary()
{
    return std::string(ZEB_TEST_BINARY_DIR) + "/zeb";
}

struct run_t {
    int status = -1; // exit code, or -1 when the program did not exit normally
    std::string out; // standard output and error together
};

// Runs zeb with the arguments in `dir`, standard input from `input` (a
// file name, or /dev/null), and the extra environment.  Kills it when it
// has not ended in kTimeoutMs.
run_t run_zeb(const std::string &dir, const std::vector<std::string> &args, const env_t &env = {},
              const std::string &input = "/dev/null")
{
    run_t r;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(120);
        setenv("ZEB_DIRECTORY", dir.c_str(), 1);
        // A command of the command server or the ACP starts the user's
        // command server in the test's root: it ends on its own once idle.
        setenv("CSV_TIMEOUT", "10", 1);
        unsetenv("ZEB$INIT");
        unsetenv("ZEB_INIT");
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        std::string prog = zeb_binary();
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (std::string &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(121);
    }
    close(pipefd[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    char buf[65536];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p = {pipefd[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class CifCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_cif_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
            std::filesystem::remove_all(dir);
        zeb_test_restore_root();
    }
    void write_file(const std::string &name, const std::string &text)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    std::string read_file(const std::string &name)
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir;
};

const std::string kIvverb = "%ZEB-F-IVVERB, unrecognized command verb - check validity and spelling";
const std::string kTooLong = "ZEB-F-CMDTOOLON, command too long";

// One command on the command line: its output and the exit status scripts
// read.
TEST_F(CifCli, OneCommandGivesItsOutputAndExitStatus)
{
    struct row_t {
        const char *what;
        std::vector<std::string> args;
        int rc;
        std::string exact;    // the whole output, when set
        std::string contains; // else a part of it
    } rows[] = {
        {"EXIT succeeds and prints nothing", {"EXIT"}, 0, "", ""},
        {"EXIT abbreviated, any case", {"exi"}, 0, "", ""},
        {"an unknown verb", {"SETX"}, 1, "", kIvverb + "\n \\SETX\\\n"},
        {"zebD is no daemon but an unknown verb", {"zebD"}, 1, "", "\\ZEBD\\"},
        {"2,047 characters in one argument", {std::string(2047, 'x')}, 1, kTooLong + "\n", ""},
        {"2,046 characters fit", {std::string(2046, 'x')}, 1, "", kIvverb},
        {"two arguments reaching 2,048", {std::string(1000, 'a'), std::string(1047, 'b')}, 1, kTooLong + "\n", ""},
        {"two arguments just below", {std::string(1000, 'a'), std::string(1045, 'b')}, 1, "", kIvverb},
        {"a command of the command server", {"SHOW", "CHANNEL"}, 1, "", "no channel matched *"},
        {"a command of the ACP's place", {"DEBUG", "ACP"}, 1, "", "ZEB not running"},
        {"the obsolete verbs succeed", {"$ENQ_TX"}, 0, "\n Obsolete function. Please use the CALL verb.\n", ""},
        {"SYS$ upper-cases the verb", {"sys$enq_tx"}, 0, "\n Obsolete function. Please use the CALL verb.\n", ""},
        {"SPAWN needs a terminal", {"SPAWN", "true"}, 1, "", "SPAWN needs the operator privilege"},
        {"DEFINE/KEY with /LOG", {"DEFINE/KEY", "PF1", "\"SHOW NODE\"", "/LOG"}, 0,
         "DEFAULT PF1 defined as \"SHOW NODE\"\n", ""},
        {"DEFINE/KEY of no key", {"DEFINE/KEY", "NOKEY", "x"}, 1, "", "NOKEY is not a key name"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        run_t got = run_zeb(dir, r.args);
        EXPECT_EQ(got.status, r.rc) << got.out.substr(0, 600);
        if (!r.exact.empty() || r.contains.empty()) {
            EXPECT_EQ(got.out, r.exact);
        } else {
            EXPECT_NE(got.out.find(r.contains), std::string::npos) << got.out.substr(0, 600);
        }
    }
}

// _STS_EXIT writes nothing but the status line: a failing inner command's
// message is left out, and the exit status follows the inner command.
TEST_F(CifCli, StsExitWritesOnlyTheExitStatusLine)
{
    const std::regex line("<exit_status>(-?[0-9]+)</exit_status>\n");
    std::smatch m;

    run_t bad = run_zeb(dir, {"_STS_EXIT", "FOO"});
    EXPECT_EQ(bad.status, 1) << bad.out;
    ASSERT_TRUE(std::regex_match(bad.out, m, line)) << bad.out;
    EXPECT_LT(std::stol(m[1]), 0) << bad.out;

    run_t good = run_zeb(dir, {"_STS_EXIT", "EXIT"});
    EXPECT_EQ(good.status, 0) << good.out;
    ASSERT_TRUE(std::regex_match(good.out, m, line)) << good.out;
    EXPECT_GT(std::stol(m[1]), 0) << good.out;
}

// HELP through the program: a topic (quotes dropped), an unknown one, a
// missing library; the status is OK in every case.
TEST_F(CifCli, HelpShowsTopicsAndKeepsTheStatusOk)
{
    struct row_t {
        const char *what;
        std::vector<std::string> args;
        env_t env;
        std::string expect;
    } rows[] = {
        {"a topic in quotes", {"HELP", "\"EXIT\""}, {}, "\nEXIT\n"},
        {"an unknown topic", {"HELP", "NOSUCHTOPIC"}, {}, "Sorry, no documentation on NOSUCHTOPIC"},
        {"no library", {"HELP"}, {{"ZEBHELP", "/nonexistent/zeb.hlb"}}, "help file /nonexistent/zeb.hlb not found"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        run_t got = run_zeb(dir, r.args, r.env);
        EXPECT_EQ(got.status, 0) << got.out.substr(0, 600);
        EXPECT_NE(got.out.find(r.expect), std::string::npos) << got.out.substr(0, 600);
    }
}

// _HTML wraps the command in a page; a parse error lands in the body.
TEST_F(CifCli, HtmlWrapsTheCommandInAPage)
{
    run_t good = run_zeb(dir, {"_HTML", "EXIT"});
    EXPECT_EQ(good.status, 0) << good.out;
    // the head starts with the style sheet of the node's pages, then the
    // pop-up script and styles, then the cache lines
    EXPECT_EQ(good.out.rfind("<HTML>\n<HEAD>\n<LINK REL=\"stylesheet\" TYPE=\"text/css\" HREF=\"/zebhead.html\">\n"
                             "<SCRIPT LANGUAGE=\"JavaScript1.2\">\n",
                             0),
              0u)
        << good.out;
    for (const char *fn : {"function popUp(evt, currElem) {", "function tipOn(evt, currElem) {",
                           "function tipOff(evt, currElem) {", "function showTip(topVal, leftVal, currElem) {",
                           "function hideTip(evt, currElem) {", "var timerId = false;", "var toolTipVisible = false;"})
        EXPECT_NE(good.out.find(std::string("\n") + fn + "\n"), std::string::npos) << fn;
    const size_t script_end = good.out.find("</SCRIPT>\n<style>\n.ZebPopup { background-color: #ffff99;");
    EXPECT_NE(script_end, std::string::npos) << good.out;
    EXPECT_NE(good.out.find("\n#viewsimple  { position: absolute; visibility: hidden }\n"), std::string::npos);
    EXPECT_NE(good.out.find("\n#ptnstateunknown  { position: absolute; visibility: hidden }\n</style>\n"
                            "<meta HTTP-EQUIV=\"Cache-Control\" content=\"no-cache\">\n"),
              std::string::npos)
        << good.out;
    size_t hidden = 0;
    for (size_t at = good.out.find("{ position: absolute; visibility: hidden }"); at != std::string::npos;
         at = good.out.find("{ position: absolute; visibility: hidden }", at + 1))
        hidden++;
    EXPECT_EQ(hidden, 24u) << good.out;
    EXPECT_NE(good.out.find("</HEAD>\n<BODY class=\"ZebDefault\">\n</BODY>\n</HTML>\n"), std::string::npos) << good.out;

    run_t bad = run_zeb(dir, {"_HTML", "SETX"});
    EXPECT_EQ(bad.status, 1) << bad.out;
    size_t body = bad.out.find("<BODY class=\"ZebDefault\">\n<br>\n");
    size_t msg = bad.out.find("\\SETX\\");
    ASSERT_NE(body, std::string::npos) << bad.out;
    ASSERT_NE(msg, std::string::npos) << bad.out;
    EXPECT_LT(body, msg);
    EXPECT_LT(msg, bad.out.find("</BODY>\n</HTML>\n")) << bad.out;
}

// Command files: continuation lines, comments, nested files, EXIT in a
// nested file, verification, and the at-sign form with and without a type.
// Unknown verbs echo themselves, which shows what ran and in what order.
TEST_F(CifCli, CommandFilesContinueNestAndEndOnlyThemselves)
{
    write_file("outer.com", "! ONE_COMMENT runs nothing\n"
                            "@inner\n"
                            "SET-\n"
                            "   X\n"
                            "EXECUTE/VERIFY second.txt\n"
                            "LAST_ONE\n"
                            "EXIT\n");
    write_file("inner.com", "FIRST_ONE\n"
                            "EXIT\n"
                            "NEVER_RUN\n");
    write_file("second.txt", "MIDDLE_ONE\n");
    run_t r = run_zeb(dir, {"@outer"});
    // the latest command (EXIT) succeeded
    EXPECT_EQ(r.status, 0) << r.out;
    // EXIT ended inner.com alone: its next line never ran, the outer file went on
    EXPECT_EQ(r.out.find("NEVER_RUN"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ONE_COMMENT"), std::string::npos) << r.out;
    // the continued line is joined as written: "SET" and "X" make SETX
    size_t first = r.out.find("\\FIRST_ONE\\");
    size_t setx = r.out.find("\\SETX\\");
    size_t echo = r.out.find("\nMIDDLE_ONE\n"); // /VERIFY echoes the file's lines
    size_t middle = r.out.find("\\MIDDLE_ONE\\");
    size_t last = r.out.find("\\LAST_ONE\\");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(setx, std::string::npos) << r.out;
    ASSERT_NE(echo, std::string::npos) << r.out;
    ASSERT_NE(middle, std::string::npos) << r.out;
    ASSERT_NE(last, std::string::npos) << r.out;
    EXPECT_LT(first, setx);
    EXPECT_LT(setx, echo);
    EXPECT_LT(echo, middle);
    EXPECT_LT(middle, last);
    // a parse error in a file names the line it ended on
    EXPECT_NE(r.out.find("see command ending in line 1 in file inner.com"), std::string::npos) << r.out;

    run_t missing = run_zeb(dir, {"@nosuch"});
    EXPECT_EQ(missing.status, 1) << missing.out;
    EXPECT_NE(missing.out.find("error accessing file nosuch.com"), std::string::npos) << missing.out;

    // A file named by its path: "@/dir/inner.com" and "@./inner" are file
    // names, not a verb followed by a qualifier.
    for (const std::string &name : {dir + "/inner.com", std::string("./inner")}) {
        run_t by_path = run_zeb(dir, {"@" + name});
        EXPECT_EQ(by_path.status, 0) << name << "\n" << by_path.out;
        EXPECT_NE(by_path.out.find("\\FIRST_ONE\\"), std::string::npos) << name << "\n" << by_path.out;
        EXPECT_EQ(by_path.out.find("IVQUAL"), std::string::npos) << name << "\n" << by_path.out;
    }
}

// Files that are not command files: a clear message, the file ends, the
// program ends normally and soon.
TEST_F(CifCli, BadCommandFilesGiveAMessageNotACrash)
{
    const char binary[] = "RECALL\nEXIT\0\x01\x02\xff junk\nRECALL\n";
    write_file("binary.com", std::string(binary, sizeof binary - 1));
    write_file("utf8.com", "CAF\xc3\xa9\nEXIT\n");
    write_file("huge.com", std::string(1 << 20, 'A'));
    write_file("self.com", "@self\nAFTER\n");
    struct row_t {
        const char *file;
        std::string expect;
        std::string refuse;
    } rows[] = {
        {"binary.com", "%ZEB-E-NONPRINTBLE, command line contains a non-printable character\n"
                       "see command ending in line 2 in file binary.com",
         ""},
        // bytes above 0x7F are text like any other
        {"utf8.com", "\\CAF\xc3\xa9\\", "NONPRINTBLE"},
        {"huge.com", "CMDTOOLON", ""},
        // the eleventh nested parse is refused; the ten outer files go on
        {"self.com", "commands nested too deeply", ""},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.file);
        run_t got = run_zeb(dir, {"EXECUTE", r.file});
        ASSERT_GE(got.status, 0) << "did not end normally: " << got.out.substr(0, 600);
        EXPECT_LT(got.out.size(), 200000u);
        if (!r.expect.empty()) {
            EXPECT_NE(got.out.find(r.expect), std::string::npos) << got.out.substr(0, 600);
        }
        if (!r.refuse.empty()) {
            EXPECT_EQ(got.out.find(r.refuse), std::string::npos) << got.out.substr(0, 600);
        }
    }
}

// Hostile input as command files and lines: named pipes, directories and
// endless devices as command files, a chain of distinct files nested past
// the limit, unbalanced quotes and parentheses, invalid UTF-8, control bytes
// and a symbol whose value names itself.  Each ends in time with its
// message; none crashes or hangs.
TEST_F(CifCli, HostileCommandInputEndsWithAMessage)
{
    ASSERT_EQ(mkfifo((dir + "/pipe.com").c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/folder.com"));
    std::filesystem::create_symlink("/dev/zero", dir + "/zero.com");
    // n0.com runs n1.com ... runs n19.com: deeper than the nesting allowed
    for (int i = 0; i < 20; i++)
        write_file("n" + std::to_string(i) + ".com", "@n" + std::to_string(i + 1) + "\nBACK_IN_" + std::to_string(i) + "\n");
    write_file("quotes.com", "RECALL \"open\nRECALL \"\"\"\nRECALL /X=\"a\nSET LINK L1/INACTIVITY_TIMER=((((((1\n"
                             "SET LINK L1/INACTIVITY_TIMER=(1)))\nLAST_LINE\n");
    write_file("badutf8.com", "\xff\xfe\xc3\n\xc3(\nLAST_LINE\n");
    write_file("control.com", "RECALL \x1b]0;title\x07\nNOT_RUN\n");
    write_file("symbol.com", "RECALL 'LOOP' 'HUGE'\nLAST_LINE\n");
    struct row_t {
        std::vector<std::string> args;
        std::vector<std::string> expect;
        std::string refuse;
    } rows[] = {
        {{"@pipe"}, {"%ZEB-E-ERRACCFIL, error accessing file pipe.com"}, ""},
        {{"@folder"}, {"%ZEB-E-ERRACCFIL, error accessing file folder.com"}, ""},
        {{"@zero"}, {"%ZEB-E-ERRACCFIL, error accessing file zero.com"}, ""},
        // the files nested too deeply are refused; the outer ones go on
        {{"@n0"}, {"nested too deeply", "\\BACK_IN_0\\"}, "BACK_IN_19"},
        {{"@quotes"}, {"\\)\\", "\\LAST_LINE\\"}, ""},
        // bytes above 0x7F are text, whatever their encoding
        {{"@badutf8"}, {"\\\xff\xfe\xc3\\", "\\LAST_LINE\\"}, "NONPRINTBLE"},
        {{"@control"}, {"%ZEB-E-NONPRINTBLE", "line 1 in file control.com"}, "NOT_RUN"},
        {{"@symbol"}, {"\\LAST_LINE\\"}, ""},
        {{std::string(3000, '(')}, {"ZEB-F-CMDTOOLON"}, ""},
        {{"RECALL", "\x1b[2J"}, {}, "\x1b[2J"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.args[0].substr(0, 40));
        auto begun = std::chrono::steady_clock::now();
        run_t got = run_zeb(dir, r.args, {{"LOOP", "'LOOP''LOOP'"}, {"HUGE", std::string(100000, 'x')}});
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
        ASSERT_GE(got.status, 0) << "did not end normally: " << got.out.substr(0, 600);
        EXPECT_LT(got.out.size(), 200000u);
        for (const std::string &e : r.expect) {
            EXPECT_NE(got.out.find(e), std::string::npos) << e << " in:\n" << got.out.substr(0, 2000);
        }
        if (!r.refuse.empty()) {
            EXPECT_EQ(got.out.find(r.refuse), std::string::npos) << got.out.substr(0, 2000);
        }
    }
}

// The file that executes itself: each of the outer files runs its next
// line after the refused nesting.
TEST_F(CifCli, SelfExecutingFileEndsAndTheOuterFilesGoOn)
{
    write_file("self.com", "@self\nAFTER\n");
    run_t got = run_zeb(dir, {"@self"});
    EXPECT_EQ(got.status, 1) << got.out;
    size_t afters = 0;
    for (size_t at = got.out.find("\\AFTER\\"); at != std::string::npos; at = got.out.find("\\AFTER\\", at + 1))
        afters++;
    EXPECT_GE(afters, 9u) << got.out;
    EXPECT_LE(afters, 10u) << got.out;
}

// The init file runs first, then the command; ZEB$INIT is read as ZEB_INIT
// too.  (A missing init file at the prompt: see the pseudo-terminal test.)
TEST_F(CifCli, InitFileRunsBeforeTheCommand)
{
    write_file("init.com", "FROM_INIT\n");
    write_file("input.txt", "FROM_INPUT\nEXIT\n");
    for (const char *name : {"ZEB$INIT", "ZEB_INIT"}) {
        SCOPED_TRACE(name);
        run_t ran = run_zeb(dir, {}, {{name, "init"}}, dir + "/input.txt");
        EXPECT_EQ(ran.status, 0) << ran.out;
        size_t init = ran.out.find("\\FROM_INIT\\");
        size_t input = ran.out.find("\\FROM_INPUT\\");
        ASSERT_NE(init, std::string::npos) << ran.out;
        ASSERT_NE(input, std::string::npos) << ran.out;
        EXPECT_LT(init, input) << ran.out;

        run_t missing = run_zeb(dir, {"EXIT"}, {{name, dir + "/gone"}});
        EXPECT_EQ(missing.status, 0) << missing.out;
        EXPECT_NE(missing.out.find("error accessing file " + dir + "/gone.com"), std::string::npos) << missing.out;
    }
}

// Lines read from redirected input: every line runs, the exit status is
// the latest command's, and EXIT ends the program.
TEST_F(CifCli, RedirectedInputRunsLinesUntilExit)
{
    write_file("fails_last.txt", "RECALL\nSETX\n");
    write_file("fails_first.txt", "SETX\nRECALL\n");
    write_file("exits.txt", "EXIT\nSETX\n");
    struct row_t {
        const char *file;
        int rc;
        int ivverbs;
    } rows[] = {{"fails_last.txt", 1, 1}, {"fails_first.txt", 0, 1}, {"exits.txt", 0, 0}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.file);
        run_t got = run_zeb(dir, {}, {}, dir + "/" + r.file);
        EXPECT_EQ(got.status, r.rc) << got.out;
        EXPECT_EQ(got.out.find("\\SETX\\") != std::string::npos ? 1 : 0, r.ivverbs) << got.out;
    }
}

// A control character in a line is refused alike whether the line comes
// from a command file or from redirected input: the message, the rest of
// the input not run, and a failing exit status.  Wherever the byte stands
// (inside, first, last) it is never dropped silently; a carriage return
// before the line end is the line end.
TEST_F(CifCli, ControlBytesAreRefusedAlikeInCommandFilesAndRedirectedInput)
{
    const std::string kNonPrintable = "%ZEB-E-NONPRINTBLE, command line contains a non-printable character";
    const struct {
        const char *name;
        std::string line;
    } rows[] = {
        {"inside", "RECALL \x01 X"},
        {"first", "\x07RECALL"},
        {"last", "RECALL\x1b"},
        {"escape", "RECALL \x1b[2J"},
        {"lone_cr", "RECALL\rX"},
        {"nul", std::string("RECALL\0X", 8)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string text = "FIRST_LINE\r\n" + r.line + "\nNOT_RUN\n";
        write_file(std::string(r.name) + ".com", text);
        run_t file = run_zeb(dir, {"@" + std::string(r.name)});
        run_t piped = run_zeb(dir, {}, {}, dir + "/" + r.name + ".com");
        for (const run_t *got : {&file, &piped}) {
            SCOPED_TRACE(got == &file ? "command file" : "redirected input");
            EXPECT_NE(got->out.find("\\FIRST_LINE\\"), std::string::npos) << got->out;
            EXPECT_NE(got->out.find(kNonPrintable), std::string::npos) << got->out;
            EXPECT_EQ(got->out.find("NOT_RUN"), std::string::npos) << got->out;
            EXPECT_EQ(got->status, 1) << got->out;
        }
        EXPECT_NE(file.out.find("see command ending in line 2 in file " + std::string(r.name) + ".com"),
                  std::string::npos)
            << file.out;
    }
    // A control character that a symbol brings into the line reaches the
    // parser's message instead: that message is refused, and the input
    // ends with the failure all the same.
    write_file("symbol.txt", "'CTL'\nNOT_RUN\n");
    run_t sym = run_zeb(dir, {}, {{"CTL", "XY\x01Z"}}, dir + "/symbol.txt");
    EXPECT_NE(sym.out.find(kNonPrintable), std::string::npos) << sym.out;
    EXPECT_EQ(sym.out.find("NOT_RUN"), std::string::npos) << sym.out;
    EXPECT_EQ(sym.status, 1) << sym.out;
}

// ZEB_INP= and ZEB_OUT=: the input is read and kept, the output is a new
// file; an existing output file is never overwritten or removed.
TEST_F(CifCli, RedirectionReadsTheInputAndCreatesTheOutputOnce)
{
    write_file("cmds.txt", "_STS_EXIT EXIT\n");
    const std::string in = "ZEB_INP=" + dir + "/cmds.txt";
    const std::string out = "zeb_out=" + dir + "/out.txt";
    run_t first = run_zeb(dir, {in, out});
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(read_file("cmds.txt"), "_STS_EXIT EXIT\n");
    EXPECT_NE(read_file("out.txt").find("</exit_status>"), std::string::npos) << read_file("out.txt");

    write_file("keep.txt", "precious\n");
    run_t again = run_zeb(dir, {"EXIT", "ZEB_OUT=" + dir + "/keep.txt"});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_EQ(read_file("keep.txt"), "precious\n");

    run_t no_input = run_zeb(dir, {"ZEB_INP=" + dir + "/absent.txt", "EXIT"});
    EXPECT_EQ(no_input.status, 1) << no_input.out;

    run_t long_name = run_zeb(dir, {"EXIT", "ZEB_OUT=" + dir + "/" + std::string(100, 'n')});
    EXPECT_EQ(long_name.status, 1) << long_name.out;
}

// The program at the prompt of a pseudo-terminal: what it wrote so far,
// keys typed, and its end.
struct pty_zeb_t {
    int master = -1;
    pid_t pid = -1;
    std::string seen;

    // The program with these arguments (none: at its prompt).
    bool start(const std::string &dir, const env_t &env = {}, std::vector<std::string> args = {})
    {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0)
            return false;
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(120);
            setenv("ZEB_DIRECTORY", dir.c_str(), 1);
            setenv("CSV_TIMEOUT", "10", 1);
            setenv("TERM", "xterm", 1);
            setenv("ZEBHISTORY", (dir + "/history.txt").c_str(), 1);
            unsetenv("ZEB$INIT");
            unsetenv("ZEB_INIT");
            for (const auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::string prog = zeb_binary();
            std::vector<char *> argv = {prog.data()};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(121);
        }
        return true;
    }
    void drain(int wait_ms)
    {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            seen.append(buf, (size_t)n);
    }
    // Waits for the count'th occurrence of text in everything seen.
    bool wait_for(const std::string &text, size_t count = 1, int timeout_ms = kTimeoutMs)
    {
        auto occurrences = [&] {
            size_t n = 0;
            for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1))
                n++;
            return n;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (occurrences() < count && std::chrono::steady_clock::now() < until)
            drain(200);
        return occurrences() >= count;
    }
    void type(const std::string &text) { ASSERT_EQ(write(master, text.data(), text.size()), (ssize_t)text.size()); }
    // The exit status once it ended (-1: killed after the time-out).
    int finish(int timeout_ms = kTimeoutMs)
    {
        int st = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        pid_t done = 0;
        while ((done = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            drain(100);
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        close(master);
        master = -1;
        return done == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~pty_zeb_t()
    {
        if (master >= 0)
            (void)finish(1000);
    }
};

// Ctrl-C while a command runs at the terminal stops that command and the
// prompt comes back; the program goes on and ends with EXIT.  Interrupted
// inside a command file, the file ends (its next line does not run).
TEST_F(CifCli, CtrlCStopsTheRunningCommandAndThePromptReturns)
{
    write_file("slow.com", "PAUSE 599\nAFTER_THE_PAUSE\n");
    pty_zeb_t z;
    ASSERT_TRUE(z.start(dir));
    ASSERT_TRUE(z.wait_for("ZEB> ")) << z.seen;
    auto begun = std::chrono::steady_clock::now();
    // the line editor has handed the line over once it ended the line
    z.type("PAUSE 600\r");
    ASSERT_TRUE(z.wait_for("PAUSE 600")) << z.seen;
    ASSERT_TRUE(z.wait_for("\n", 2)) << z.seen; // the banner's line, then this one's
    z.drain(500);
    z.type("\x03");
    ASSERT_TRUE(z.wait_for("ZEB> ", 2, 30000)) << z.seen;

    // /VERIFY shows the file's line as it starts
    z.type("EXECUTE/VERIFY slow\r");
    ASSERT_TRUE(z.wait_for("PAUSE 599")) << z.seen;
    z.drain(500);
    z.type("\x03");
    ASSERT_TRUE(z.wait_for("ZEB> ", 3, 30000)) << z.seen;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(120));

    // typed keys reach the line editor again: a command runs
    z.type("NOSUCHVERB\r");
    EXPECT_TRUE(z.wait_for("\\NOSUCHVERB\\")) << z.seen;
    z.type("EXIT\r");
    EXPECT_EQ(z.finish(), 0) << z.seen;
    EXPECT_EQ(z.seen.find("AFTER_THE_PAUSE"), std::string::npos) << z.seen;
}

// Ctrl-C while the init file runs ends that file; the prompt follows and
// serves commands as usual.
TEST_F(CifCli, CtrlCStopsTheInitFileAndThePromptServes)
{
    write_file("slowinit.com", "NOSUCHINIT\nPAUSE 598\nAFTER_THE_INIT\n");
    pty_zeb_t z;
    ASSERT_TRUE(z.start(dir, {{"ZEB_INIT", dir + "/slowinit"}}));
    ASSERT_TRUE(z.wait_for("\\NOSUCHINIT\\")) << z.seen;
    z.drain(500);
    z.type("\x03");
    ASSERT_TRUE(z.wait_for("ZEB> ", 1, 30000)) << z.seen;
    z.type("NOSUCHVERB\r");
    EXPECT_TRUE(z.wait_for("\\NOSUCHVERB\\")) << z.seen;
    z.type("EXIT\r");
    EXPECT_EQ(z.finish(), 0) << z.seen;
    EXPECT_EQ(z.seen.find("AFTER_THE_INIT"), std::string::npos) << z.seen;
}

// The same program given the command as its argument: Ctrl-C (SIGINT from
// the terminal) ends the command, and with it the program, at once.
TEST_F(CifCli, CtrlCEndsAOneShotCommand)
{
    pty_zeb_t z;
    ASSERT_TRUE(z.start(dir, {}, {"PAUSE", "600"}));
    z.drain(3000);
    z.type("\x03");
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(z.finish(60000), 0) << z.seen;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
}

// The developer menu's U turns UNSUPPORTED mode on for the user's group:
// a development command refused before runs after it.
TEST_F(CifCli, DeveloperMenuTurnsUnsupportedModeOn)
{
    const std::string refused = "This command is available only in UNSUPPORTED mode.";
    pty_zeb_t z;
    ASSERT_TRUE(z.start(dir));
    ASSERT_TRUE(z.wait_for("ZEB> ")) << z.seen;
    z.type("_TEST WILDSTR abc /STRINGS=abc\r");
    ASSERT_TRUE(z.wait_for(refused)) << z.seen;
    z.type("\033[42ZMeNu\r");
    ASSERT_TRUE(z.wait_for("  U    set UNSUPP-MODE (CLI-machine)")) << z.seen;
    ASSERT_TRUE(z.wait_for("select : ")) << z.seen;
    z.type("U");
    ASSERT_TRUE(z.wait_for("select : ", 2)) << z.seen;
    z.type("x");
    z.type("_TEST WILDSTR abc /STRINGS=abc\r");
    z.type("EXIT\r");
    EXPECT_EQ(z.finish(), 0) << z.seen;
    size_t first = z.seen.find(refused);
    EXPECT_EQ(z.seen.find(refused, first + 1), std::string::npos) << z.seen;

    // the mode belongs to the group, not to that program
    run_t again = run_zeb(dir, {"_TEST", "WILDSTR", "abc", "/STRINGS=abc"});
    EXPECT_EQ(again.out.find(refused), std::string::npos) << again.out;
}

// A flood at the prompt: ten thousand characters typed into one line,
// then escape sequences the key table does not know, invalid UTF-8 and
// control bytes.  The line editor keeps its maximum, the program answers
// each line and ends with EXIT.
TEST_F(CifCli, FloodAndGarbageAtThePromptLeaveTheProgramServing)
{
    pty_zeb_t z;
    ASSERT_TRUE(z.start(dir));
    ASSERT_TRUE(z.wait_for("ZEB> ")) << z.seen;
    for (int i = 0; i < 10; i++) {
        z.type(std::string(1000, 'A'));
        z.drain(10);
    }
    z.type("\r");
    ASSERT_TRUE(z.wait_for("\\AAAA")) << z.seen.substr(z.seen.size() > 2000 ? z.seen.size() - 2000 : 0);
    z.type("RECALL \xff\xfe\xc3 \x1b[99~ \x1bOZ \x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20X "
           "\x1b\x1b\x1b \x01\x02\x05\x06\x0b\r");
    z.type(std::string("\x00\x00", 2) + "\x1b[42~\x1b[" + std::string(200, '9') + "~\r");
    z.type("NOSUCHVERB_AT_THE_END\r");
    EXPECT_TRUE(z.wait_for("\\NOSUCHVERB_AT_THE_END\\")) << z.seen.substr(z.seen.size() > 2000 ? z.seen.size() - 2000 : 0);
    z.type("EXIT\r");
    EXPECT_EQ(z.finish(), 0);
}

// SHOW HISTORY lists the commands this program ran, masked, oldest first,
// with the last line each wrote and no addresses; SHOW HI is still SHOW
// HIDDEN.
TEST_F(CifCli, ShowHistoryListsTheCommandsOfThisProgram)
{
    write_file("cmds.txt", "NOSUCHVERB /PASSWORD=hunter2\n"
                           "! a comment is no command\n"
                           "RECALL\n"
                           "SHOW HISTORY\n"
                           "SHOW HI PROBLEMS\n"
                           "EXIT\n");
    run_t got = run_zeb(dir, {}, {}, dir + "/cmds.txt");
    EXPECT_EQ(got.out.find("hunter2"), std::string::npos) << got.out;
    size_t head = got.out.find("\nCommand history\n");
    ASSERT_NE(head, std::string::npos) << got.out;
    std::string listing = got.out.substr(head);
    size_t bad = listing.find("cmd_string : NOSUCHVERB /PASSWORD=********");
    size_t recall = listing.find("cmd_string : RECALL");
    size_t self = listing.find("cmd_string : SHOW HISTORY");
    ASSERT_NE(bad, std::string::npos) << listing;
    ASSERT_NE(recall, std::string::npos) << listing;
    ASSERT_NE(self, std::string::npos) << listing;
    EXPECT_LT(bad, recall);
    EXPECT_LT(recall, self);
    // the parse error was the first command's last line
    EXPECT_NE(listing.find("cmd_result :  \\NOSUCHVERB\\\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Number of commands formatted: 3\n"), std::string::npos) << listing;
    // No addresses: the entries' order is their sequence.
    EXPECT_EQ(listing.find("cmd_next"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("0x"), std::string::npos) << listing;
    EXPECT_NE(got.out.find("SHOW HIDDEN is not available yet"), std::string::npos) << got.out;

    run_t alone = run_zeb(dir, {"SHOW", "HISTORY"});
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_NE(alone.out.find("Number of commands formatted: 1\n"), std::string::npos) << alone.out;
}

// The prompt on a real pseudo-terminal: a missing init file reported
// before the first "ZEB> ", the continuation prompt "_ZEB> ", EXIT
// ending the program with 0, and a recall history without secrets.
TEST_F(CifCli, InteractivePromptOnAPseudoTerminal)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        setenv("ZEB_DIRECTORY", dir.c_str(), 1);
        setenv("CSV_TIMEOUT", "10", 1);
        setenv("TERM", "xterm", 1);
        setenv("ZEBHISTORY", (dir + "/history.txt").c_str(), 1);
        unsetenv("ZEB$INIT");
        setenv("ZEB_INIT", (dir + "/gone").c_str(), 1);
        std::string prog = zeb_binary();
        execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
        _exit(121);
    }
    std::string seen;
    auto wait_for = [&](const std::string &text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, (size_t)n);
        }
        return seen.find(text) != std::string::npos;
    };
    auto type = [&](const std::string &text) { ASSERT_EQ(write(master, text.data(), text.size()), (ssize_t)text.size()); };
    // the missing init file is reported, then the prompt comes
    EXPECT_TRUE(wait_for("ZEB> ")) << seen;
    size_t msg = seen.find("error accessing file " + dir + "/gone.com");
    EXPECT_NE(msg, std::string::npos) << seen;
    EXPECT_LT(msg, seen.find("ZEB> ")) << seen;
    type("XYZ /PASSWORD=hunter2\r");
    type("XYZ -\r");
    EXPECT_TRUE(wait_for("_ZEB> ")) << seen;
    type("\r");
    // SPAWN: the operator's shell command runs at the local terminal (these
    // tests run as root, which has the operator privilege)
    if (geteuid() == 0) {
        type("SPAWN echo spawned_$((6*7))\r");
        EXPECT_TRUE(wait_for("spawned_42")) << seen;
    }
    type("EXIT\r");
    int st = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    pid_t done = 0;
    while ((done = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, (size_t)n);
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    EXPECT_EQ(done, pid) << seen;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
    // the recall history kept on disk holds no secret value
    std::string history = read_file("history.txt");
    EXPECT_NE(history.find("XYZ /PASSWORD="), std::string::npos) << history;
    EXPECT_EQ(history.find("hunter2"), std::string::npos) << history;
}

} // namespace
