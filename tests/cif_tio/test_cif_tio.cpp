// The command-line program's line input on a real pseudo-terminal: editing
// keys, the key table of xterm, rxvt and the Linux console, recall and the
// history file across runs, key definitions with states, the application
// keypad, the line's maximum, and plain input and output when redirected.
// The history ring, secret masking and the termcap reader are also tested
// in the test process itself.

#include <gtest/gtest.h>

#include "cif/cif_out.h"
#include "cif/cif_tio.h"
#include "knl/knl_tio.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string ESC = "\033";
const std::string UP = "\033[A", DOWN = "\033[B", RIGHT = "\033[C", LEFT = "\033[D";

std::string make_dir()
{
    char tmpl[] = "/tmp/zeb_cif_tio_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "";
}

void remove_dir(const std::string &dir)
{
    if (!dir.empty() && getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
        (void)std::system(("rm -rf '" + dir + "'").c_str());
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return lines;
}

// How the reading child sets up its keys.
enum class keys_t { defaults, names, states };

// The child: the interactive terminal of the command-line program, which
// reads lines until "quit" or the end and reports each as "rc|flag|line" in
// the file out (flag TOOLON when the line overflowed).
void reader_role(const std::string &out, keys_t keys)
{
    tio_history_clear();
    tio_clear_key_definitions();
    int width = 0, height = 0;
    tio_init_tio(&width, &height, nullptr, nullptr, 2);
    if (keys == keys_t::names) {
        // Every named key types its name: the test sees which key a
        // sequence is.
        for (uint32_t i = 1; i <= knltio_key_crs_up; i++) {
            const knltio_key_t *k = knltio_get_capability(i);
            std::string text = std::string("<") + k->name + ">";
            tio_define_key(k->name, text.c_str(), nullptr, nullptr, 0);
        }
    } else if (keys == keys_t::states) {
        tio_define_key("KP1", "go ", "S", nullptr, 0);
        tio_define_key("kp1", "in-S", nullptr, "s", TIO_KEY_TERMINATE);
        tio_define_key("KP7", "first", nullptr, nullptr, 0);
        tio_define_key("KP7", "second", nullptr, nullptr, TIO_KEY_LOCK);
        tio_define_key("GOLD_A", "gold-a", nullptr, nullptr, TIO_KEY_TERMINATE);
        tio_show_keys("*", "*");
        knltio_put_string("KEYS-SHOWN\n");
    }
    FILE *f = std::fopen(out.c_str(), "w");
    if (f == nullptr)
        std::_Exit(70);
    // The terminal is set up (raw): what is typed from now on is keys.
    FILE *ready = std::fopen((out + ".ready").c_str(), "w");
    if (ready != nullptr)
        std::fclose(ready);
    for (;;) {
        char line[CIF_TIO_LINE_SIZE] = "";
        cif_set_latest_status(ZEB_STS_OK);
        const int rc = tio_read_line(line, sizeof line, "ZEB> ", nullptr);
        std::fprintf(f, "%d|%s|%s\n", rc, cif_latest_status() == ZEB_STS_CMDTOOLON ? "TOOLON" : "", line);
        std::fflush(f);
        if (rc < 0 || std::strcmp(line, "quit") == 0)
            break;
    }
    std::fclose(f);
    tio_exit_tio(2);
}

// A child on the slave side of a new pseudo-terminal (its controlling
// terminal); the test types on the master side and reads what it shows.
struct pty_child {
    pid_t pid = -1;
    int master = -1;
    std::string seen;

    ~pty_child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }

    bool start(const std::function<void()> &body, const std::string &cwd, int cols = 80,
               const std::string &stdout_path = "")
    {
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = (unsigned short)cols;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            return false;
        std::fflush(nullptr);
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(master);
            setsid();
            if (ioctl(slave, TIOCSCTTY, 0) != 0)
                _exit(90);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (!stdout_path.empty()) {
                const int o = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (o < 0 || dup2(o, 1) < 0)
                    _exit(92);
                close(o);
            }
            if (slave > 2)
                close(slave);
            if (chdir(cwd.c_str()) != 0)
                _exit(91);
            body();
            std::exit(0); // through exit: the terminal is restored at exit
        }
        close(slave);
        return true;
    }

    void drain(int ms)
    {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            char b[4096];
            ssize_t n = read(master, b, sizeof b);
            if (n > 0)
                seen.append(b, (size_t)n);
        }
    }

    bool wait_for(const std::string &what, int ms = 20000, size_t from = 0)
    {
        auto t0 = std::chrono::steady_clock::now();
        while (seen.find(what, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
                return false;
            drain(20);
        }
        return true;
    }

    void type(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(master, s.data() + done, s.size() - done);
            if (n > 0)
                done += (size_t)n;
            drain(0);
        }
    }

    int reap(int ms = 20000)
    {
        auto t0 = std::chrono::steady_clock::now();
        int status = 0;
        for (;;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
                return -1;
            drain(5);
        }
    }
};

// The reports of the reading child, waiting until there are at least n.
std::vector<std::string> wait_reports(pty_child &c, const std::string &path, size_t n, int ms = 20000)
{
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::string> lines = split_lines(read_file(path));
        if (lines.size() >= n || std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
            return lines;
        c.drain(20);
    }
}

// Types each input (one line each, ended by the input itself) and returns
// what the reader reported for it.
std::vector<std::string> type_lines(pty_child &c, const std::string &out, const std::vector<std::string> &inputs)
{
    std::vector<std::string> got;
    for (size_t i = 0; i < inputs.size(); i++) {
        c.type(inputs[i]);
        std::vector<std::string> lines = wait_reports(c, out, i + 1);
        got.push_back(lines.size() > i ? lines[i] : "<no report>");
    }
    return got;
}

class CifTioPty : public ::testing::Test {
  protected:
    std::string dir;
    std::string out;
    void SetUp() override
    {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        out = dir + "/lines.txt";
        setenv("ZEBHISTORY", (dir + "/history.txt").c_str(), 1);
        setenv("ZEB_TIO_ESC_TIMEOUT", "500", 1);
        unsetenv("TERMCAP");
    }
    void TearDown() override
    {
        unsetenv("ZEBHISTORY");
        remove_dir(dir);
    }
    void start(pty_child &c, keys_t keys, int cols = 80)
    {
        const std::string o = out;
        ASSERT_TRUE(c.start([o, keys] { reader_role(o, keys); }, dir, cols));
        ASSERT_TRUE(c.wait_for("ZEB> ")) << c.seen;
    }
    void finish(pty_child &c)
    {
        c.type("quit\r");
        const int status = c.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
};

// ---- Editing ----------------------------------------------------------------------

TEST_F(CifTioPty, EditingKeys)
{
    struct row {
        const char *what;
        std::string typed;
        std::string line;
    };
    const std::vector<row> rows = {
        {"plain", "SHOW NODE\r", "SHOW NODE"},
        {"left and insert", "abc" + LEFT + LEFT + "X\r", "aXbc"},
        {"left, right", "abc" + LEFT + LEFT + RIGHT + "X\r", "abXc"},
        {"home, end", "bc\033[Ha\033[Fd\r", "abcd"},
        {"Ctrl-D, Ctrl-F, Ctrl-E", "abc\x04\x04X\x06Y\x05Z\r", "aXbYcZ"},
        {"backspace and DEL", "abcd\x7f\b" "e\r", "abe"},
        {"DELETE under the cursor", "abc" + LEFT + LEFT + "\033[3~\r", "ac"},
        {"Ctrl-U deletes left of the cursor", "junk" + LEFT + "\x15" "ok\r", "okk"},
        {"overstrike with Ctrl-A", "abcd" + LEFT + LEFT + LEFT + "\x01XY\x01Z\r", "aXYZd"},
        {"INSERT toggles too", "abc" + LEFT + LEFT + "\033[2~X\033[2~Y\r", "aXYc"},
        {"TAB is a blank, blanks trimmed", "  a\tb  \r", "a b"},
        {"ESC and a letter is the letter", "a\033xb\r", "axb"},
        {"trailing hyphen continues", "SHOW -\r", "SHOW -"},
        {"hyphen without a blank", "SHOW-\r", "SHOW -"},
        {"long line: home, end, left", std::string(100, 'a') + "\033[HX\033[FY" + LEFT + "Z\r",
         "X" + std::string(100, 'a') + "ZY"},
        {"MeNu outside developer mode", "MeNu\r", ""},
        {"menu is a line", "menu\r", "menu"},
    };
    pty_child c;
    start(c, keys_t::defaults);
    std::vector<std::string> inputs;
    for (const row &r : rows)
        inputs.push_back(r.typed);
    const std::vector<std::string> got = type_lines(c, out, inputs);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], "1||" + rows[i].line) << rows[i].what;
    finish(c);
}

// ESC alone (nothing follows within the time-out) clears the line.
TEST_F(CifTioPty, LoneEscClearsTheLine)
{
    pty_child c;
    start(c, keys_t::defaults);
    c.type("junk");
    ASSERT_TRUE(c.wait_for("junk"));
    const size_t from = c.seen.size();
    c.type(ESC);
    ASSERT_TRUE(c.wait_for("\rZEB> \033[K", 20000, from)) << c.seen.substr(from);
    const std::vector<std::string> got = type_lines(c, out, {"ok\r"});
    EXPECT_EQ(got[0], "1||ok");
    finish(c);
}

// Developer mode (ESC [ 42 Z) opens the menu on "MeNu"; its "display keys"
// makes a key without an editing function type its name.
TEST_F(CifTioPty, DeveloperMenu)
{
    pty_child c;
    start(c, keys_t::defaults);
    c.type("\033[42ZMeNu\r");
    ASSERT_TRUE(c.wait_for("select : "));
    size_t from = c.seen.size();
    c.type("3");
    ASSERT_TRUE(c.wait_for("select : ", 20000, from));
    from = c.seen.size();
    c.type("8");
    ASSERT_TRUE(c.wait_for("press any key to continue ...", 20000, from));
    EXPECT_NE(c.seen.find("(standard) <esc>[5~"), std::string::npos);
    from = c.seen.size();
    c.type(" ");
    ASSERT_TRUE(c.wait_for("select : ", 20000, from));
    c.type("x");
    std::vector<std::string> got = type_lines(c, out, {"", "\033[5~\033[41Z\r"});
    EXPECT_EQ(got[0], "1||");
    EXPECT_EQ(got[1], "1||<PGUP>");
    finish(c);
}

// 3,000 typed characters keep the line's maximum and report the overflow;
// the long line is shown scrolled, not wrapped over the screen.
TEST_F(CifTioPty, ThreeThousandCharactersKeepTheMaximum)
{
    pty_child c;
    start(c, keys_t::defaults);
    const std::string typed = std::string(2999, 'x') + "y\r";
    std::vector<std::string> got = type_lines(c, out, {typed, "abc\r"});
    EXPECT_EQ(got[0], "1|TOOLON|" + std::string(CIF_TIO_LINE_MAX - 1, 'x') + "y");
    EXPECT_EQ(got[1], "1||abc");
    EXPECT_TRUE(c.wait_for("<")); // the scroll marker
    finish(c);
}

// Ctrl-C abandons the line: the read reports the end (-1) with no text.
TEST_F(CifTioPty, CtrlCAbortsTheRead)
{
    pty_child c;
    start(c, keys_t::defaults);
    c.type("half\x03");
    std::vector<std::string> got = wait_reports(c, out, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "-1||");
    EXPECT_TRUE(WIFEXITED(c.reap()));
}

// ---- Keys ------------------------------------------------------------------------

// The sequences xterm, rxvt and the Linux console send, each to one key
// (cif/README.md, "Terminal keys").
TEST_F(CifTioPty, KeyTableOfXtermRxvtAndLinux)
{
    struct row {
        const char *terminal;
        const char *sequence;
        const char *key;
    };
    const std::vector<row> rows = {
        {"xterm", "\033[H", "HOME"},        {"xterm", "\033OH", "HOME"},       {"xterm", "\033[F", "END"},
        {"xterm", "\033OF", "END"},         {"xterm", "\033OP", "PF1"},        {"xterm", "\033OQ", "PF2"},
        {"xterm", "\033OR", "PF3"},         {"xterm", "\033OS", "PF4"},        {"xterm", "\033[15~", "F5"},
        {"xterm", "\033[1;2P", "F11"},      {"xterm", "\033[A", "CRS_UP"},     {"xterm", "\033OA", "CRS_UP"},
        {"xterm", "\033OB", "CRS_DOWN"},    {"xterm", "\033OC", "CRS_RIGHT"},  {"xterm", "\033OD", "CRS_LEFT"},
        {"xterm", "\033[1;5D", "CRS_LEFT"}, {"xterm", "\033Op", "KP0"},        {"xterm", "\033Oy", "KP9"},
        {"xterm", "\033On", "PERIOD"},      {"xterm", "\033OM", "ENTER"},      {"xterm", "\033Om", "MINUS"},
        {"xterm", "\033Ol", "COMMA"},       {"xterm", "\033Ok", "COMMA"},      {"xterm", "\033[2~", "INSERT"},
        {"xterm", "\033[3~", "DELETE"},     {"xterm", "\033[5~", "PGUP"},      {"xterm", "\033[6~", "PGDWN"},
        {"rxvt", "\033[7~", "HOME"},        {"rxvt", "\033[8~", "END"},        {"rxvt", "\033[11~", "F1"},
        {"rxvt", "\033[12~", "F2"},         {"rxvt", "\033[13~", "F3"},        {"rxvt", "\033[14~", "F4"},
        {"rxvt", "\033[A", "CRS_UP"},       {"rxvt", "\033Ox", "KP8"},         {"rxvt", "\033[23~", "F11"},
        {"linux", "\033[1~", "HOME"},       {"linux", "\033[4~", "END"},       {"linux", "\033[[A", "PF1"},
        {"linux", "\033[[B", "PF2"},        {"linux", "\033[[C", "PF3"},       {"linux", "\033[[D", "PF4"},
        {"linux", "\033[[E", "F5"},         {"linux", "\033[D", "CRS_LEFT"},   {"linux", "\033[17~", "F6"},
    };
    pty_child c;
    start(c, keys_t::names);
    std::vector<std::string> inputs;
    for (const row &r : rows)
        inputs.push_back(std::string(r.sequence) + "\r");
    const std::vector<std::string> got = type_lines(c, out, inputs);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], std::string("1||<") + rows[i].key + ">") << rows[i].terminal << " " << rows[i].sequence + 1;
    finish(c);
}

// The keypad is put into application mode at start and back at the end;
// its keys then type the default definitions, GOLD (PF1) selects the GOLD
// keys' ones and F1 types HELP.
TEST_F(CifTioPty, KeypadApplicationModeAndDefaultKeys)
{
    pty_child c;
    start(c, keys_t::defaults);
    EXPECT_NE(c.seen.find("\033[?1h\033="), std::string::npos);
    const std::vector<std::string> got =
        type_lines(c, out, {"\033Ot", "\033OP\033Ot", "\033OP\033Ox", "\033[11~", "\033OP\033Os\r", "\033[21~"});
    EXPECT_EQ(got[0], "1||SCROLL LEFT 1");
    EXPECT_EQ(got[1], "1||SCROLL LEFT 10");
    EXPECT_EQ(got[2], "1||SCROLL UP 10");
    EXPECT_EQ(got[3], "1||HELP");
    // no GOLD definition of KP3 and none of KP3 itself: nothing typed
    EXPECT_EQ(got[4], "1||");
    EXPECT_EQ(got[5], "1||Exit");
    c.type("quit\r");
    EXPECT_TRUE(WIFEXITED(c.reap()));
    EXPECT_TRUE(c.wait_for("\033[?1l\033>"));
}

// DEFINE KEY with /SET_STATE, /IF_STATE and /TERMINATE; the state is
// DEFAULT again after each line; a second definition of a key and state
// replaces the first; SHOW KEY lists them.
TEST_F(CifTioPty, KeyDefinitionsWithStatesAndTerminate)
{
    pty_child c;
    start(c, keys_t::states);
    ASSERT_TRUE(c.wait_for("KEYS-SHOWN"));
    EXPECT_NE(c.seen.find("\"go \" /SET_STATE=S"), std::string::npos) << c.seen;
    EXPECT_NE(c.seen.find("\"in-S<cr>\""), std::string::npos);
    EXPECT_NE(c.seen.find("\"second\" /LOCK_STATE"), std::string::npos);
    EXPECT_EQ(c.seen.find("\"first\""), std::string::npos);
    const std::vector<std::string> got = type_lines(c, out,
                                                    {
                                                        "\033Oq\033Oq",     // KP1 KP1
                                                        "\033Oq\r",         // KP1 in DEFAULT again
                                                        "\033Ow\r",         // KP7: the later definition
                                                        "\033OPa",          // GOLD A
                                                        "x\033OP\033OPy\r", // GOLD twice is off
                                                    });
    EXPECT_EQ(got[0], "1||go in-S");
    EXPECT_EQ(got[1], "1||go");
    EXPECT_EQ(got[2], "1||second");
    EXPECT_EQ(got[3], "1||gold-a");
    EXPECT_EQ(got[4], "1||xy");
    finish(c);
}

// ---- Recall and the history file -------------------------------------------------

TEST_F(CifTioPty, ArrowsAndRecall)
{
    pty_child c;
    start(c, keys_t::defaults);
    const std::vector<std::string> got = type_lines(
        c, out,
        {
            "one\r", "two\r", "SHOW three\r", "SHOW three\r", // the same line twice is kept once
            UP + UP + "\r",                                   // two
            UP + UP + UP + DOWN + "\r",                       // SHOW three
            UP + UP + UP + UP + UP + UP + "\r",               // past the oldest: empty
            "RECALL 1\r\r",                                   // recalled, then entered
            "RECALL\r\r",                                     // the newest
            "RECALL SH\r\r",                                  // newest beginning with SH
            "RECALL t*\r\r",                                  // a listing, the line stays empty
            "RECALL/ALL\r\r",
        });
    EXPECT_EQ(got[4], "1||two");
    EXPECT_EQ(got[5], "1||SHOW three");
    EXPECT_EQ(got[6], "1||");
    EXPECT_EQ(got[7], "1||one");
    EXPECT_EQ(got[8], "1||one");
    EXPECT_EQ(got[9], "1||SHOW three");
    EXPECT_EQ(got[10], "1||");
    EXPECT_EQ(got[11], "1||");
    EXPECT_TRUE(c.wait_for(" 2 two"));
    EXPECT_TRUE(c.wait_for(" 4 two"));
    EXPECT_TRUE(c.wait_for(" 3 SHOW three"));
    finish(c);
}

// history.txt is written at the end (owner only, secrets masked) and read
// by the next run, whose arrows recall the first run's lines.
TEST_F(CifTioPty, HistoryFileKeptAcrossRuns)
{
    {
        pty_child c;
        start(c, keys_t::defaults);
        type_lines(c, out, {"SHOW NODE\r", "SET USER/PASSWORD=hunter2/FULL\r"});
        finish(c);
    }
    const std::string hist = dir + "/history.txt";
    struct stat sb;
    ASSERT_EQ(stat(hist.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    const std::string text = read_file(hist);
    EXPECT_EQ(text, "SHOW NODE\nSET USER/PASSWORD=********/FULL\nquit\n");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    {
        pty_child c;
        start(c, keys_t::defaults);
        const std::vector<std::string> got = type_lines(c, out, {UP + UP + UP + "\r"});
        EXPECT_EQ(got[0], "1||SHOW NODE");
        finish(c);
    }
}

// ---- Redirected input and output --------------------------------------------------

// Input from a file and output to a file: plain lines, no control
// sequence written, no echo, a trailing hyphen left alone, and the end of
// the input reported.
TEST(CifTioRedirected, PlainInputAndOutputWithoutControlCodes)
{
    const std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    const std::string in = dir + "/in.txt", out = dir + "/out.txt", err = dir + "/err.txt";
    {
        std::ofstream f(in, std::ios::binary);
        f << "SHOW NODE\n  spaced\tline  \r\ncontinued -\nbin\001\033[Aary\nlast";
    }
    setenv("ZEBHISTORY", (dir + "/history.txt").c_str(), 1);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int i = open(in.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || e < 0)
            _exit(90);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        tio_history_clear();
        tio_init_tio(nullptr, nullptr, nullptr, nullptr, 2);
        for (;;) {
            char line[CIF_TIO_LINE_SIZE] = "";
            const int rc = tio_read_line(line, sizeof line, "ZEB> ", nullptr);
            if (rc < 0)
                break;
            // control bytes come back as read (the command loop refuses
            // such a line); shown here as ^X so that whatever escape code
            // the output holds was written by the terminal layer
            std::string shown = "[";
            for (const char *p = line; *p != '\0'; p++) {
                if ((unsigned char)*p < 32 || *p == 127)
                    shown += std::string("^") + (char)((*p + 64) & 127);
                else
                    shown += *p;
            }
            shown += "]\n";
            tio_write_line(shown.c_str());
        }
        tio_write_line("end\n");
        tio_exit_tio(2);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(out);
    EXPECT_EQ(text, "[SHOW NODE]\n[spaced line]\n[continued -]\n[bin^A^[[Aary]\n[last]\nend\n");
    EXPECT_EQ(text.find('\033'), std::string::npos);
    EXPECT_EQ(read_file(err).find('\033'), std::string::npos);
    // lines of a redirected input are not history
    EXPECT_EQ(read_file(dir + "/history.txt"), "");
    unsetenv("ZEBHISTORY");
    remove_dir(dir);
}

// Keys from a terminal, output into a file: the keys still edit, but
// neither the file nor the terminal gets a control sequence or an echo.
TEST_F(CifTioPty, TerminalInputWithOutputToAFile)
{
    const std::string shown = dir + "/stdout.txt";
    pty_child c;
    const std::string o = out;
    ASSERT_TRUE(c.start([o] { reader_role(o, keys_t::defaults); }, dir, 80, shown));
    auto t0 = std::chrono::steady_clock::now();
    while (access((out + ".ready").c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
        c.drain(20);
    ASSERT_EQ(access((out + ".ready").c_str(), F_OK), 0);
    const std::vector<std::string> got = type_lines(c, out, {"abc" + LEFT + "X\r", "\033Ot"});
    EXPECT_EQ(got[0], "1||abXc");
    EXPECT_EQ(got[1], "1||SCROLL LEFT 1");
    c.type("quit\r");
    const int status = c.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    c.drain(100);
    EXPECT_EQ(read_file(shown), "");
    EXPECT_EQ(c.seen.find('\033'), std::string::npos);
    EXPECT_EQ(c.seen.find("abc"), std::string::npos);
}

// ---- In the test process ------------------------------------------------------------

TEST(CifTioHistory, RingKeepsFiftyAndRecallCounts)
{
    tio_set_redirection(0);
    tio_history_clear();
    char out[CIF_TIO_LINE_SIZE];
    EXPECT_EQ(tio_recall("1", out, sizeof out), 0); // nothing to count from
    EXPECT_EQ(tio_recall("", out, sizeof out), 0);
    for (int i = 1; i <= 60; i++)
        tio_history_add(("CMD " + std::to_string(i)).c_str());
    EXPECT_EQ(tio_history_count(), CIF_TIO_HISTORY_SLOTS);
    ASSERT_EQ(tio_recall("1", out, sizeof out), 1);
    EXPECT_STREQ(out, "CMD 11");
    ASSERT_EQ(tio_recall("", out, sizeof out), 1);
    EXPECT_STREQ(out, "CMD 60");
    ASSERT_EQ(tio_recall("CMD 5", out, sizeof out), 1); // newest beginning with it
    EXPECT_STREQ(out, "CMD 59");
    EXPECT_EQ(tio_recall("51", out, sizeof out), 0);
    EXPECT_EQ(tio_recall("cmd", out, sizeof out), 0); // case counts

    // Not added: empty, RECALL, the newest again, anything in redirection mode.
    tio_history_add("   ");
    tio_history_add("recall 3");
    tio_history_add("CMD 60");
    EXPECT_STREQ(tio_history_entry(50), "CMD 60");
    EXPECT_STREQ(tio_history_entry(1), "CMD 11");
    tio_set_redirection(1);
    tio_history_add("HIDDEN");
    tio_set_redirection(0);
    EXPECT_STREQ(tio_history_entry(50), "CMD 60");
    tio_history_clear();
}

TEST(CifTioSecrets, MaskSecretQualifierValues)
{
    struct row {
        const char *in;
        const char *out;
    };
    const row rows[] = {
        {"SET USER/PASSWORD=x", "SET USER/PASSWORD=********"},
        {"SET USER/password=longersecret/FULL", "SET USER/password=********/FULL"},
        {"SET USER /PASSW = \"a b\"\"c\" NEXT", "SET USER /PASSW = ******** NEXT"},
        {"SET USER/PASSWORD:(a,b) X", "SET USER/PASSWORD:******** X"},
        {"SET USER/NOPASSWORD", "SET USER/NOPASSWORD"},
        {"SET USER/PASSWORD", "SET USER/PASSWORD"},
        {"SET USER/PA=x/pass=y", "SET USER/PA=********/pass=********"}, // abbreviations
        {"SET USER/P=x/PARTITION=y/PASSIVE=z", "SET USER/P=x/PARTITION=y/PASSIVE=z"},
        {"ECHO \"/PASSWORD=x\"", "ECHO \"/PASSWORD=x\""}, // inside a quoted value
        {"A/PASSWORD=1/PASSWORD_OLD=2", "A/PASSWORD=********/PASSWORD_OLD=********"},
        {"CREATE CONNECTIONPOOL P -PASSWORD=x -5", "CREATE CONNECTIONPOOL P -PASSWORD=******** -5"}, // hyphen-led
        {"", ""},
    };
    for (const row &r : rows) {
        char buf[CIF_TIO_LINE_SIZE + 1];
        std::snprintf(buf, sizeof buf, "%s", r.in);
        cif_mask_secrets(buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
    // A line at the maximum stays within the buffer.
    std::string longest = "A/PASSWORD=x " + std::string(CIF_TIO_LINE_SIZE - 13, 'y');
    char buf[CIF_TIO_LINE_SIZE + 1];
    std::snprintf(buf, sizeof buf, "%s", longest.c_str());
    cif_mask_secrets(buf);
    EXPECT_EQ(std::strlen(buf), (size_t)CIF_TIO_LINE_SIZE);
    EXPECT_EQ(std::string(buf).rfind("A/PASSWORD=******** y", 0), 0u);
}

TEST(CifTioKeys, DefinitionsReplaceAndStatesSwitch)
{
    tio_clear_key_definitions();
    EXPECT_EQ(tio_define_key("NOSUCHKEY", "x", nullptr, nullptr, 0), TIO_KEY_UNKNOWN);
    EXPECT_EQ(tio_define_key("", "x", nullptr, nullptr, 0), TIO_KEY_UNKNOWN);
    ASSERT_EQ(tio_define_key("KP7", "one", nullptr, nullptr, 0), ZEB_STS_OK);
    ASSERT_EQ(tio_define_key("KP7", "two", nullptr, "default", TIO_KEY_TERMINATE), ZEB_STS_OK);
    ASSERT_EQ(tio_define_key("KP7", "gold", "GOLDEN", nullptr, 0), ZEB_STS_OK);
    char buf[64];
    uint32_t code = knltio_key_kp0 + 7;
    ASSERT_EQ(tio_translate_key(&code, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "two\n");
    EXPECT_EQ(code, (uint32_t)knltio_key_ordinary);
    EXPECT_STREQ(tio_key_state(), "DEFAULT");

    // Only a set-state definition in this state: it applies and switches.
    tio_reset_key_state();
    ASSERT_EQ(tio_define_key("KP1", "to-S", "S", nullptr, 0), ZEB_STS_OK);
    code = knltio_key_kp0 + 1;
    ASSERT_EQ(tio_translate_key(&code, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "to-S");
    EXPECT_STREQ(tio_key_state(), "S");

    // GOLD with no GOLD definition: the key code stays, nothing applies.
    tio_reset_key_state();
    tio_set_gold(1);
    code = knltio_key_kp0 + 4;
    EXPECT_EQ(tio_translate_key(&code, buf, sizeof buf), 0);
    EXPECT_EQ(code, (uint32_t)knltio_key_kp0 + 4);
    EXPECT_EQ(tio_get_gold(), 0);
    tio_clear_key_definitions();
}

// The virtual screen: text goes to the console once while it is unchanged,
// places outside the screen are ignored, and each snapshot appends a dump
// and a form-feed line.
// Runs body in a forked child (the terminal it starts stays there, out of
// the way of the other tests' children); its text is what failed.
std::string in_child(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return "fork";
    if (pid == 0) {
        close(fds[0]);
        const std::string failed = body();
        (void)!write(fds[1], failed.data(), failed.size());
        _exit(0);
    }
    close(fds[1]);
    std::string failed;
    char b[512];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0)
        failed.append(b, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failed += " (child ended " + std::to_string(status) + ")";
    return failed;
}

TEST(CifTioScreen, PutCharsOnceAndSnapshotsAppend)
{
    const std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    const std::string failed = in_child([&dir]() -> std::string {
        std::string f;
        auto check = [&f](bool ok, const char *what) {
            if (!ok)
                f += std::string(what) + "; ";
        };
        // Standard output into a file, to see what reaches the console.
        const std::string shown_path = dir + "/shown.txt";
        const int o = open(shown_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || dup2(o, 1) < 0)
            return "no output file";
        tio_init_tio(nullptr, nullptr, nullptr, nullptr, 1);
        tio_erase_screen();
        tio_put_chars("hello", 0, 0, 2);
        tio_put_chars("hello", 0, 0, 2);
        tio_put_chars("far", 1024, 0, 0);
        tio_put_chars("far", 0, 132, 0);
        tio_put_chars("world", 2, 127, 0); // cut at the last column
        const std::string shown = read_file(shown_path);
        check(shown.find("hello") != std::string::npos, "hello not shown");
        check(shown.find("hello") == shown.rfind("hello"), "hello shown twice");
        check(shown.find("far") == std::string::npos, "text outside the screen shown");
        check(shown.find('\033') == std::string::npos, "control sequence into a file");
        const char *text = tio_get_vscreen_text();
        check(std::string(text, 5) == "hello", "virtual screen text");
        check(tio_get_vscreen_attr()[0] == 2, "virtual screen rendition");
        tio_put_chars("x", 0, 1, 16); // blank rendition
        check(text[1] == ' ', "blank rendition");

        const std::string snap = dir + "/snap.txt";
        check(tio_snapshot(snap.c_str()) == 1, "first snapshot");
        check(tio_snapshot(snap.c_str()) == 1, "second snapshot");
        const std::string dump = "h llo\n\n" + std::string(127, ' ') + "world\n\f\n";
        check(read_file(snap) == dump + dump, "snapshot text");
        check(tio_snapshot((dir + "/no/such/dir").c_str()) == 0, "snapshot into a missing folder");
        return f;
    });
    EXPECT_EQ(failed, "");
    remove_dir(dir);
}

// ---- Termcap ----------------------------------------------------------------------

TEST(CifTioTermcap, ValuesAreDecoded)
{
    struct row {
        const char *cap;
        const char *value;
    };
    const char *entry = "x|test:cm=\\E[%i%d;%dH:k1=\\EOP:bl=^G:oc=\\101\\0b:ec=\\e\\a\\b\\f\\n\\r\\t\\v\\:\n"
                        "\t:kl=\\E[D:";
    const row rows[] = {
        {"cm", "\033[%i%d;%dH"}, {"k1", "\033OP"}, {"bl", "\007"}, {"oc", "A\0b"},
        {"ec", "\033\007\b\f\n\r\t\v:"}, {"kl", "\033[D"},
    };
    for (const row &r : rows) {
        const char *v = tiotermcap__getstr(r.cap, entry);
        ASSERT_NE(v, nullptr) << r.cap;
        EXPECT_STREQ(v, r.value) << r.cap;
    }
    EXPECT_EQ(tiotermcap__getstr("zz", entry), nullptr);
    EXPECT_EQ(tiotermcap__getstr("c", entry), nullptr);
}

TEST(CifTioTermcap, EntriesFromFileWithContinuationsAndTc)
{
    const std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/termcap";
    {
        std::ofstream f(file);
        f << "# a comment:k1=wrong:\n"
             "other|not it:k1=\\E[99~:\n"
             "zt|zterm|our terminal:\\\n"
             "\t:k1=\\E[11~:cm=\\E[%i%d;%dH:tc=base:\n"
             "base|the base:k1=\\E[98~:k2=\\E[12~:ku=\\EOA:tc=zt:\n";
    }
    unsetenv("TERMCAP");
    EXPECT_EQ(tio_load_termcap("zterm"), 0); // no TERMCAP: built-in sequences
    EXPECT_STREQ(tio_key_current_sequence(knltio_key_f1), "\033[11~");

    setenv("TERMCAP", file.c_str(), 1);
    ASSERT_EQ(tio_load_termcap("zterm"), 1);
    EXPECT_STREQ(tio_output_capability(0), "\033[%d;%dH"); // %i removed
    EXPECT_STREQ(tio_key_current_sequence(knltio_key_f1), "\033[11~"); // the first entry wins
    EXPECT_STREQ(tio_key_current_sequence(knltio_key_f1 + 1), "\033[12~"); // from the tc entry
    EXPECT_STREQ(tio_key_current_sequence(knltio_key_crs_up), "\033OA");
    // the built-in form still names the key: the kernel hands keys over so
    EXPECT_EQ(tio_key_for_sequence("\033[A"), (uint32_t)knltio_key_crs_up);
    EXPECT_EQ(tio_key_for_sequence("\033OA"), (uint32_t)knltio_key_crs_up);

    EXPECT_EQ(tio_load_termcap("vt52"), 0);
    EXPECT_STREQ(tio_key_current_sequence(knltio_key_crs_up), "\033[A");
    setenv("TERMCAP", (dir + "/missing").c_str(), 1);
    EXPECT_EQ(tio_load_termcap("zterm"), 0);
    // A value that is not a path is the entry itself.
    setenv("TERMCAP", "inline:k3=\\E[13~:", 1);
    EXPECT_EQ(tio_load_termcap(nullptr), 1);
    EXPECT_STREQ(tio_key_current_sequence(knltio_key_f1 + 2), "\033[13~");
    unsetenv("TERMCAP");
    EXPECT_EQ(tio_load_termcap(nullptr), 0);
    remove_dir(dir);
}

} // namespace
