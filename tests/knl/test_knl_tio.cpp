// The console terminal.  The key decoder, the key table and the virtual
// screen are checked in this process; everything about a terminal runs in a
// child (fork) whose standard streams are the slave side of a real
// pseudo-terminal, while the test types into the master side and reads what
// the child wrote.
#include <gtest/gtest.h>

#include "knl/knl_exc.h"
#include "knl/knl_file.h"
#include "knl/knl_tio.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string ESC = "\033";

std::string hex(const std::string &s)
{
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

// ---- Decoder ---------------------------------------------------------------

struct decoded {
    int n;
    size_t used;
    std::string out;
};

decoded decode(const std::string &in, int at_end = 0)
{
    char out[KNLTIO_MAX_SEQUENCE];
    size_t used = 99;
    int n = knltio_decode_key(reinterpret_cast<const uint8_t *>(in.data()), in.size(), at_end, &used, out,
                              sizeof out);
    return {n, used, n > 0 ? std::string(out, (size_t)n) : std::string()};
}

TEST(KnlTioDecode, TerminalSequencesBecomeTableKeys)
{
    struct row {
        const char *what;
        std::string in;
        std::string out; // what the key reads as
    };
    const row rows[] = {
        {"plain character", "a", "a"},
        {"cursor up", ESC + "[A", ESC + "[A"},
        {"application cursor up", ESC + "OA", ESC + "[A"},
        {"control + left", ESC + "[1;5D", ESC + "[D"},
        {"xterm home", ESC + "[H", ESC + "[1~"},
        {"application home", ESC + "OH", ESC + "[1~"},
        {"rxvt home", ESC + "[7~", ESC + "[1~"},
        {"grey home", ESC + "[1~", ESC + "[1~"},
        {"xterm end", ESC + "[F", ESC + "[4~"},
        {"rxvt end", ESC + "[8~", ESC + "[4~"},
        {"insert", ESC + "[2~", ESC + "[2~"},
        {"page down", ESC + "[6~", ESC + "[6~"},
        {"PF1 (xterm F1)", ESC + "OP", ESC + "OP"},
        {"linux console F1", ESC + "[[A", ESC + "OP"},
        {"linux console F5", ESC + "[[E", ESC + "[15~"},
        {"F3", ESC + "[13~", ESC + "[13~"},
        {"shift F3 is F13", ESC + "[13;2~", ESC + "[25~"},
        {"shift F10 is F20", ESC + "[21;2~", ESC + "[34~"},
        {"shift F11 stays F11", ESC + "[23;2~", ESC + "[23~"},
        {"shift xterm F3 is F13", ESC + "[1;2R", ESC + "[25~"},
        {"control xterm F2 is PF2", ESC + "[1;5Q", ESC + "OQ"},
        {"keypad 7", ESC + "Ow", ESC + "Ow"},
        {"keypad enter", ESC + "OM", ESC + "OM"},
        {"keypad + is COMMA", ESC + "Ok", ESC + "Ol"},
        {"keypad / is PF2", ESC + "Oo", ESC + "OQ"},
        {"keypad * is PF3", ESC + "Oj", ESC + "OR"},
        {"developer mode on", ESC + "[42Z", ESC + "[42Z"},
        {"unknown: back tab", ESC + "[Z", ESC + "[Z"},
        {"unknown: private marker", ESC + "[?1;2c", ESC + "[?1;2c"},
        {"unknown: third parameter", ESC + "[1;2;3A", ESC + "[1;2;3A"},
        {"unknown: huge number", ESC + "[123456789~", ESC + "[123456789~"},
        {"alt + x", ESC + "x", ESC + "x"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Complete, and followed by more input that is not consumed.
        decoded d = decode(r.in + "z");
        EXPECT_EQ(hex(d.out), hex(r.out));
        EXPECT_EQ(d.used, r.in.size());
        EXPECT_EQ(d.n, (int)r.out.size());
        // Byte by byte: nothing until the last byte, then the same key.
        for (size_t k = 1; k < r.in.size(); k++)
            EXPECT_EQ(decode(r.in.substr(0, k)).n, 0) << "prefix of " << k;
    }
}

TEST(KnlTioDecode, IncompleteAndMalformed)
{
    // Incomplete: wait for more, or at the end the ESC alone.
    for (const std::string &in : {ESC, ESC + "[", ESC + "[1", ESC + "[1;", ESC + "O", ESC + "[[", ESC + "[2 "}) {
        SCOPED_TRACE(hex(in));
        EXPECT_EQ(decode(in).n, 0);
        decoded d = decode(in, 1);
        EXPECT_EQ(d.out, ESC);
        EXPECT_EQ(d.used, 1u);
    }
    // Broken sequences give the ESC alone; what follows decodes again.
    struct row {
        std::string in;
        size_t used;
    };
    const row rows[] = {
        {ESC + ESC + "[A", 1},                       // ESC ESC: the first is the key
        {ESC + "[1\003", 1},                         // broken by a control character
        {ESC + "[1" + ESC + "[A", 1},                // broken by the next sequence
        {ESC + "[" + std::string(40, '1') + "~", 1}, // too long to be a key
        {ESC + "[[1", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(hex(r.in));
        decoded d = decode(r.in);
        EXPECT_EQ(d.out, ESC);
        EXPECT_EQ(d.used, r.used);
    }
    EXPECT_EQ(decode("").n, -1);
    char small[4];
    size_t used = 0;
    EXPECT_EQ(knltio_decode_key(reinterpret_cast<const uint8_t *>("a"), 1, 0, &used, small, sizeof small), -1);
}

// ---- Key table ---------------------------------------------------------------

TEST(KnlTioKeys, Lookups)
{
    struct row {
        int kind;
        const char *text;
        uint32_t number;
        int expect; // key number, -1 for none
    };
    const row rows[] = {
        {knltio_by_name, "KP7", 0, 8},
        {knltio_by_name, "GOLD_Z", 0, 135},
        {knltio_by_name, "kp7", 0, -1},
        {knltio_by_number, nullptr, 137, 137},
        {knltio_by_number, nullptr, 138, -1},
        {knltio_by_gold, nullptr, 69, 8}, // GOLD_KP7
        {knltio_by_gold, nullptr, 0, -1},
        {knltio_by_sequence, "\033[13~", 0, 27},
        {knltio_by_sequence, "\033[25~", 0, 37},
        {knltio_by_sequence, "\033Ol", 0, 14},
        {knltio_by_cap, "kP", 0, 19},
        {knltio_by_cap, "k ", 0, 34}, // F10
        {knltio_by_cap, "k*", 0, 44},
        {knltio_by_number_1char, nullptr, 53, 53}, // TAB
        {knltio_by_number_1char, nullptr, 1, -1},  // KP0 has a longer sequence
        {knltio_by_number_1char, nullptr, 51, -1}, // no sequence
        {3, "KP7", 8, -1},
        {7, "KP7", 8, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + " " + (r.text ? r.text : "") + " " + std::to_string(r.number));
        const knltio_key_t *k = knltio_lookup_capability(r.kind, r.text, r.number);
        EXPECT_EQ(k != nullptr ? (int)k->number : -1, r.expect);
    }
    for (uint32_t i = 0; i < KNLTIO_KEY_COUNT; i++)
        ASSERT_EQ(knltio_get_capability(i)->number, i);
    EXPECT_EQ(knltio_get_capability(KNLTIO_KEY_COUNT), nullptr);
    // The GOLD variant of each of keys 1 .. 48 is 61 higher and named so.
    for (uint32_t i = 1; i <= 48; i++) {
        const knltio_key_t *k = knltio_get_capability(i);
        ASSERT_EQ(k->gold, i + 61);
        EXPECT_EQ(std::string(knltio_get_capability(k->gold)->name).rfind("GOLD_", 0), 0u);
    }
    EXPECT_EQ(knltio_lookup_key_sequence("\033OA")->number, (uint32_t)knltio_key_crs_up);
    EXPECT_EQ(knltio_lookup_key_sequence("\033OD")->number, (uint32_t)knltio_key_crs_left);
    EXPECT_EQ(knltio_lookup_key_sequence("\033[A"), nullptr);

    const char texts[] = "first\0second";
    char a[4], b[16];
    const char *next = knltio_copy_pair(a, sizeof a, b, sizeof b, texts);
    EXPECT_STREQ(a, "fir");
    EXPECT_STREQ(b, "first");
    EXPECT_STREQ(next, "second");
}

// ---- Virtual screen --------------------------------------------------------------

class KnlTioVscreen : public ::testing::Test {
protected:
    std::vector<char> text = std::vector<char>(KNLTIO_VSCREEN_ROWS * KNLTIO_VSCREEN_COLS, ' ');
    std::vector<uint8_t> attr = std::vector<uint8_t>(KNLTIO_VSCREEN_ROWS * KNLTIO_VSCREEN_COLS, 0);
    void SetUp() override { knltio_set_vscreen(text.data(), attr.data()); }
    void TearDown() override { knltio_set_vscreen(nullptr, nullptr); }
    char at(int row, int col) const { return text[(size_t)row * KNLTIO_VSCREEN_COLS + col]; }
    uint8_t attr_at(int row, int col) const { return attr[(size_t)row * KNLTIO_VSCREEN_COLS + col]; }
    void put(const char *s, int rendition = 0)
    {
        for (; *s; s++)
            knltio_update_VSCREEN((unsigned char)*s, rendition, 0);
    }
};

TEST_F(KnlTioVscreen, WritingScrollingAndTheLastColumn)
{
    put("ab", 2);
    EXPECT_EQ(at(0, 0), 'a');
    EXPECT_EQ(attr_at(0, 1), 2);
    EXPECT_EQ(g_VSCR_X, 2);
    knltio_update_VSCREEN(knltio_vs_newline, 0, 0);
    EXPECT_EQ(g_VSCR_Y, 1);
    EXPECT_EQ(g_VSCR_X, 0);

    // A line feed on the last row scrolls everything up one row.
    knltio_update_VSCREEN(knltio_vs_move, KNLTIO_VSCREEN_ROWS, 5);
    put("zz", 4);
    knltio_update_VSCREEN(knltio_vs_move, 2, 1);
    put("second");
    knltio_update_VSCREEN(knltio_vs_move, KNLTIO_VSCREEN_ROWS, 1);
    knltio_update_VSCREEN(knltio_vs_newline, 0, 0);
    EXPECT_EQ(g_VSCR_Y, KNLTIO_VSCREEN_ROWS - 1);
    EXPECT_EQ(g_VSCR_X, 0);
    EXPECT_EQ(at(0, 0), 's');
    EXPECT_EQ(at(KNLTIO_VSCREEN_ROWS - 2, 4), 'z');
    EXPECT_EQ(attr_at(KNLTIO_VSCREEN_ROWS - 2, 4), 4);
    EXPECT_EQ(at(KNLTIO_VSCREEN_ROWS - 1, 4), ' ');
    EXPECT_EQ(attr_at(KNLTIO_VSCREEN_ROWS - 1, 4), 0);

    // The last column is never written; the cursor stays on it.
    knltio_update_VSCREEN(knltio_vs_move, 3, KNLTIO_VSCREEN_COLS - 1);
    put("xy");
    EXPECT_EQ(at(2, KNLTIO_VSCREEN_COLS - 2), 'x');
    EXPECT_EQ(at(2, KNLTIO_VSCREEN_COLS - 1), ' ');
    EXPECT_EQ(g_VSCR_X, KNLTIO_VSCREEN_COLS - 1);

    // Clear to the end of the row, from the cursor.
    knltio_update_VSCREEN(knltio_vs_move, 1, 2);
    knltio_update_VSCREEN(knltio_vs_clear_eol, 0, 0);
    EXPECT_EQ(at(0, 0), 's');
    EXPECT_EQ(at(0, 1), ' ');
}

// Buffers larger than the screen: the screen slides down them as it
// scrolls and moves back at their end, and shows, row for row, what a
// screen of its own size shows after the same output.  Lines numbered
// past several trips down the buffers, with clears, writes in place and
// clears to the end of a row between them.
TEST(KnlTioVscreenSliding, ShowsWhatAScreenOfItsOwnSizeShows)
{
    constexpr int kRows = KNLTIO_VSCREEN_ROWS, kCols = KNLTIO_VSCREEN_COLS;
    auto run = [&](int capacity, std::vector<char> &text, std::vector<uint8_t> &attr) {
        text.assign((size_t)capacity * kCols, ' ');
        attr.assign((size_t)capacity * kCols, 0);
        knltio_set_vscreen_rows(text.data(), attr.data(), capacity);
        for (int i = 0; i < 5 * kRows + 17; i++) {
            char line[32];
            std::snprintf(line, sizeof line, "line %d", i);
            for (const char *p = line; *p; p++)
                knltio_update_VSCREEN((unsigned char)*p, i % 7, 0);
            if (i % 301 == 0) {
                knltio_update_VSCREEN(knltio_vs_move, 3, 2);
                knltio_update_VSCREEN(knltio_vs_clear_eol, 0, 0);
                knltio_update_VSCREEN(knltio_vs_move, kRows, 1);
            }
            if (i == 2 * kRows + 5)
                knltio_update_VSCREEN(knltio_vs_clear, 0, 0);
            knltio_update_VSCREEN(knltio_vs_newline, 0, 0);
        }
        std::string shown;
        const size_t top = (size_t)knltio_vscreen_top() * kCols;
        shown.append(text.data() + top, (size_t)kRows * kCols);
        shown.append((const char *)attr.data() + top, (size_t)kRows * kCols);
        knltio_set_vscreen(nullptr, nullptr);
        return shown;
    };
    std::vector<char> text;
    std::vector<uint8_t> attr;
    const std::string plain = run(kRows, text, attr);
    EXPECT_NE(plain.find("line " + std::to_string(5 * kRows + 16)), std::string::npos);
    for (int capacity : {kRows + 1, kRows + 3, 2 * kRows}) {
        SCOPED_TRACE(capacity);
        EXPECT_TRUE(run(capacity, text, attr) == plain);
    }
    // Buffers smaller than the screen are refused: nothing is written.
    std::vector<char> small((size_t)(kRows - 1) * kCols, ' ');
    std::vector<uint8_t> small_attr(small.size(), 0);
    knltio_set_vscreen_rows(small.data(), small_attr.data(), kRows - 1);
    knltio_update_VSCREEN('x', 0, 0);
    EXPECT_EQ(small[0], ' ');
    knltio_set_vscreen(nullptr, nullptr);
}

TEST_F(KnlTioVscreen, SwitchesAndPositionsOutsideTheScreen)
{
    // While a switch is off only switching on is applied: the second
    // switch-off below is dropped, so one switch-on is enough.
    knltio_update_VSCREEN(knltio_vs_off2, 0, 0);
    put("lost");
    knltio_update_VSCREEN(knltio_vs_off1, 0, 0);
    knltio_update_VSCREEN(knltio_vs_move, 3, 3);
    EXPECT_EQ(at(0, 0), ' ');
    knltio_update_VSCREEN(knltio_vs_on2, 0, 0);
    put("ok");
    EXPECT_EQ(at(0, 0), 'o');

    // Whatever a caller computes, the cursor stays on the screen.
    const int moves[][3] = {
        {knltio_vs_move, -5, -5}, {knltio_vs_move, 1 << 30, 1 << 30}, {knltio_vs_column, 0, 0},
        {knltio_vs_column, 1000, 0}, {knltio_vs_move_col, -1000, 0}, {knltio_vs_move_col, 0x7fffffff, 0},
    };
    for (const auto &m : moves) {
        knltio_update_VSCREEN(m[0], m[1], m[2]);
        EXPECT_TRUE(g_VSCR_X >= 0 && g_VSCR_X < KNLTIO_VSCREEN_COLS);
        EXPECT_TRUE(g_VSCR_Y >= 0 && g_VSCR_Y < KNLTIO_VSCREEN_ROWS);
        put("q");
    }
    knltio_update_VSCREEN(knltio_vs_clear, 0, 0);
    EXPECT_EQ(std::string(text.data(), text.size()), std::string(text.size(), ' '));
    EXPECT_EQ(g_VSCR_X + g_VSCR_Y, 0);
}

// ---- Input stack and output file (no terminal needed) ----------------------------

class KnlTioFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char templ[] = "/tmp/zeb_tio_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    std::string write(const char *name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        FILE *f = std::fopen(p.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return p;
    }
    static std::string read_all()
    {
        std::string s;
        char b[KNLTIO_MAX_SEQUENCE];
        int n;
        while ((n = knltio_read_key(b, sizeof b)) > 0)
            s.append(b, (size_t)n);
        return s;
    }
};

TEST_F(KnlTioFiles, InputFilesStack)
{
    std::string outer = write("outer.com", "ab\033[A");
    std::string inner = write("inner.com", "x");
    char name[32] = "caller-1";
    ASSERT_EQ(knltio_push_input_file(outer.c_str(), 0, name, sizeof name, 0), ZEB_STS_OK);
    EXPECT_EQ(knltio_is_console(), 0);
    char b[KNLTIO_MAX_SEQUENCE];
    ASSERT_EQ(knltio_read_key(b, sizeof b), 1); // a file is read byte by byte
    EXPECT_EQ(b[0], 'a');
    std::strcpy(name, "caller-2");
    ASSERT_EQ(knltio_push_input_file(inner.c_str(), 0, name, sizeof name, 0), ZEB_STS_OK);
    EXPECT_EQ(read_all(), "x");
    name[0] = '\0';
    ASSERT_EQ(knltio_push_input_file(nullptr, 0, name, sizeof name, 1), ZEB_STS_OK);
    EXPECT_STREQ(name, "caller-2");
    EXPECT_EQ(read_all(), "b\033[A");
    ASSERT_EQ(knltio_push_input_file(nullptr, 0, name, sizeof name, 1), ZEB_STS_OK);
    EXPECT_STREQ(name, "caller-1");

    // Only standard input is left.
    EXPECT_EQ(knltio_push_input_file(nullptr, 0, name, sizeof name, 1), ZEB_STS_TIOSYS_FAILURE);
    EXPECT_EQ(knltio_end_of_input(), 0);
    EXPECT_EQ(knltio_push_input_file((dir + "/missing").c_str(), 0, name, sizeof name, 0), ZEB_STS_ERRACCFIL);
    // Without the pop flag the first record is only marked as ended.
    EXPECT_EQ(knltio_push_input_file(nullptr, 0, name, sizeof name, 0), ZEB_STS_OK);
    EXPECT_EQ(knltio_end_of_input(), 1);
}

// A pushed terminal is read as keys on its own descriptor, in raw mode
// while it is pushed; standard input is left alone, so popping it gives
// back the input below.
TEST_F(KnlTioFiles, PushedTerminalIsReadAsKeys)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct stat in_before, in_after;
    ASSERT_EQ(fstat(STDIN_FILENO, &in_before), 0);
    char name[16] = "";
    ASSERT_EQ(knltio_push_input_file(ttyname(slave), 0, name, sizeof name, 0), ZEB_STS_OK);
    EXPECT_EQ(knltio_is_console(), 1);
    ASSERT_EQ(::write(master, "\033OA", 3), 3);
    char b[KNLTIO_MAX_SEQUENCE];
    int n = -1;
    for (int i = 0; i < 2000 && n < 0; i++)
        n = knltio_read_key(b, sizeof b);
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "\033[A");
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    ASSERT_EQ(knltio_push_input_file(nullptr, 0, name, sizeof name, 1), ZEB_STS_OK);
    EXPECT_EQ(knltio_is_console(), 0);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    ASSERT_EQ(fstat(STDIN_FILENO, &in_after), 0);
    EXPECT_EQ(in_before.st_ino, in_after.st_ino);
    EXPECT_EQ(in_before.st_rdev, in_after.st_rdev);
    close(master);
    close(slave);
}

TEST_F(KnlTioFiles, OutputFileAndBackToStandardOutput)
{
    struct stat before, after;
    ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
    std::string out = dir + "/out.lis";
    ASSERT_EQ(knltio_set_output_file(out.c_str()), ZEB_STS_OK);
    EXPECT_EQ(knltio_put_string("listing"), 7);
    knltio_put_char('\n');
    EXPECT_EQ(knltio_output_isatty(), 0);
    ASSERT_EQ(knltio_set_output_file(nullptr), ZEB_STS_OK);
    FILE *f = std::fopen(out.c_str(), "r");
    char line[32] = "";
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "listing\n");

    // /dev/null is a character device but not a terminal: it must not take
    // standard output's place for good.
    ASSERT_EQ(knltio_set_output_file("/dev/null"), ZEB_STS_OK);
    EXPECT_EQ(knltio_output_isatty(), 1);
    ASSERT_EQ(knltio_set_output_file(nullptr), ZEB_STS_OK);
    ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);

    EXPECT_EQ(knltio_set_output_file((dir + "/no/such/dir").c_str()), ZEB_STS_ERRACCFIL);
}

// ---- On a pseudo-terminal --------------------------------------------------------

// A child whose standard streams are the slave side of a new
// pseudo-terminal (its controlling terminal).  stdout_fd, when given,
// replaces standard output.  The test keeps both sides open, so that it can
// read the terminal's modes after the child is gone.
struct pty_child {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;
    std::string seen;         // everything read from the master so far
    struct termios initial{}; // the new terminal's modes, before the child ran

    ~pty_child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }

    bool start(const std::function<void()> &body, int rows = 24, int cols = 80, int stdout_fd = -1,
               const char *cwd = nullptr)
    {
        struct winsize ws = {};
        ws.ws_row = (unsigned short)rows;
        ws.ws_col = (unsigned short)cols;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0 || tcgetattr(slave, &initial) != 0)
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
            dup2(stdout_fd >= 0 ? stdout_fd : slave, 1);
            dup2(slave, 2);
            if (slave > 2)
                close(slave);
            if (stdout_fd > 2)
                close(stdout_fd);
            if (cwd != nullptr && chdir(cwd) != 0)
                _exit(91);
            body();
            std::exit(0); // through exit: the terminal is restored at exit
        }
        return true;
    }

    // Reads until `what` has been seen after position `from`; its end, or
    // npos on time-out.
    size_t wait_for(const std::string &what, size_t from = 0, int ms = 10000)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            size_t at = seen.find(what, from);
            if (at != std::string::npos)
                return at + what.size();
            auto left = ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count();
            if (left <= 0)
                return std::string::npos;
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, (int)left) > 0) {
                char b[512];
                ssize_t n = read(master, b, sizeof b);
                if (n <= 0)
                    return std::string::npos;
                seen.append(b, (size_t)n);
            }
        }
    }

    void type(const std::string &s) { ASSERT_EQ(write(master, s.data(), s.size()), (ssize_t)s.size()); }

    // Waits for the child's end: its wait status.
    int reap(int ms = 10000)
    {
        auto t0 = std::chrono::steady_clock::now();
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
                return -1;
            // Keep the master drained, so that a child writing much never blocks.
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                char b[512];
                ssize_t n = read(master, b, sizeof b);
                if (n > 0)
                    seen.append(b, (size_t)n);
            }
        }
    }
};

// Child: reports each key it reads as "K:<hex>" until it reads 'Q'.
void key_echo_role()
{
    knltio_init_term(2);
    knltio_put_string("READY\n");
    for (;;) {
        char b[64];
        int n = knltio_read_key(b, sizeof b);
        if (n <= 0)
            continue;
        if (n == 1 && b[0] == 'Q')
            break;
        std::string line = "K:" + hex(std::string(b, (size_t)n)) + "\n";
        knltio_put_string(line.c_str());
    }
}

// The hex texts of the "K:" lines, in order.
std::vector<std::string> reported_keys(const std::string &seen)
{
    std::vector<std::string> keys;
    for (size_t at = seen.find("K:"); at != std::string::npos; at = seen.find("K:", at + 2))
        keys.push_back(seen.substr(at + 2, seen.find('\r', at) - at - 2));
    return keys;
}

TEST(KnlTioPty, KeysIncludingSplitSequencesAndALoneEsc)
{
    setenv("ZEB_TIO_ESC_TIMEOUT", "1000", 1);
    pty_child c;
    ASSERT_TRUE(c.start(key_echo_role));
    unsetenv("ZEB_TIO_ESC_TIMEOUT");
    size_t pos = c.wait_for("READY");
    ASSERT_NE(pos, std::string::npos) << c.seen;

    // Each step: what is typed, with pauses between pieces, and the keys the
    // child must report.
    struct step {
        std::vector<std::string> pieces;
        std::vector<std::string> keys;
    };
    const step steps[] = {
        {{ESC + "[A"}, {ESC + "[A"}},
        {{ESC + "[", "1~"}, {ESC + "[1~"}},                           // split across two reads
        {{ESC, "O", "w"}, {ESC + "Ow"}},                               // keypad 7, byte by byte
        {{ESC + "[13;2~" + ESC + "Ok"}, {ESC + "[25~", ESC + "Ol"}}, // two keys in one read
        {{"ab\r"}, {"a", "b", "\r"}},                                 // CR stays CR in raw mode
        {{"\003\032"}, {"\003", "\032"}},                             // Ctrl-C, Ctrl-Z: keys, not signals
        {{ESC + "[1\003"}, {ESC, "[", "1", "\003"}},                   // a broken sequence never hangs
        {{ESC + "x"}, {ESC + "x"}},
    };
    std::vector<std::string> expected;
    for (const auto &s : steps) {
        for (size_t i = 0; i < s.pieces.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.type(s.pieces[i]);
        }
        for (const auto &k : s.keys)
            expected.push_back(hex(k));
        size_t next = c.wait_for("K:" + expected.back() + "\r\n", pos);
        ASSERT_NE(next, std::string::npos) << hex(c.seen.substr(pos));
        pos = next;
    }
    EXPECT_EQ(reported_keys(c.seen), expected);

    // A lone ESC comes out by itself once the time-out has passed.
    auto t0 = std::chrono::steady_clock::now();
    c.type(ESC);
    size_t next = c.wait_for("K:1b\r\n", pos);
    ASSERT_NE(next, std::string::npos) << hex(c.seen.substr(pos));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              950);
    pos = next;
    c.type("Q");
    int status = c.reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KnlTioPty, RenditionsTitleControlsAndRestoreAtExit)
{
    pty_child c;
    ASSERT_TRUE(c.start([] {
        knltio_init_term(2);
        knltio_put_string("<<");
        knltio_put_char_attr('B', KNLTIO_ATTR_BOLD);
        knltio_put_char_attr('n', 0);
        knltio_put_char_attr('R', KNLTIO_ATTR_REVERSE | KNLTIO_ATTR_UNDERLINE);
        knltio_put_char_attr('u', KNLTIO_ATTR_REVERSE | KNLTIO_ATTR_UNDERLINE | KNLTIO_ATTR_BLINK);
        knltio_put_char_attr('r', KNLTIO_ATTR_REVERSE);
        std::string results;
        results += std::to_string(knltio_screen_control(knltio_ctl_move, 5, 10));
        results += std::to_string(knltio_screen_control(knltio_ctl_up, 3, 0));
        results += std::to_string(knltio_screen_control(knltio_ctl_down, 2, 0));
        results += std::to_string(knltio_screen_control(knltio_ctl_clear, 0, 0));
        results += std::to_string(knltio_screen_control(knltio_ctl_clear_eol, 0, 0));
        results += std::to_string(knltio_screen_control(knltio_ctl_bell, 0, 0));
        results += std::to_string(knltio_screen_control(knltio_ctl_cr, 0, 0));
        results += std::to_string(knltio_screen_control(99, 0, 0)); // unknown: nothing
        results += std::to_string(knltio_screen_control(knltio_ctl_keypad_on, 0, 0));
        knltio_set_silent(1);
        results += std::to_string(knltio_screen_control(knltio_ctl_bold, 0, 0)); // silent: nothing, 1
        knltio_set_silent(0);
        knltio_put_string(">>");
        knltio_put_string((" results=" + results + "\n").c_str());
        char b[64];
        // Wait for the test to check the modes.
        while (knltio_read_key(b, sizeof b) <= 0) {
        }
        // Leaves with reverse in force and the keypad in application mode.
    }));
    const struct termios before = c.initial;
    ASSERT_NE(c.wait_for(" results="), std::string::npos) << hex(c.seen);
    ASSERT_NE(c.wait_for("\n"), std::string::npos);

    const std::string expect = ESC + "]0;ZEB command window\007" + "<<" + ESC + "[1mB" + ESC + "[mn" + ESC +
                               "[7m" + ESC + "[4mR" + ESC + "[5mu" + ESC + "[m" + ESC + "[7mr" + ESC +
                               "[5;10H" + ESC + "[3A" + ESC + "[2B" + ESC + "[H" + ESC + "[J" + ESC + "[K" +
                               "\007\r" + ESC + "[?1h" + ESC + "=>> results=0110000001\r\n";
    EXPECT_EQ(hex(c.seen.substr(c.seen.find(ESC + "]0;"))), hex(expect));

    // Raw mode while it runs.
    struct termios during;
    ASSERT_EQ(tcgetattr(c.slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & ICRNL, 0u);

    size_t pos = c.seen.size();
    c.type("x");
    int status = c.reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_NE(c.wait_for(ESC + "[m", pos), std::string::npos) << hex(c.seen.substr(pos));
    EXPECT_EQ(hex(c.seen.substr(pos)), hex(ESC + "[?1l" + ESC + ">" + ESC + "[m"));
    struct termios after;
    ASSERT_EQ(tcgetattr(c.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
}

TEST(KnlTioPty, WindowSizeAndItsChange)
{
    pty_child c;
    ASSERT_TRUE(c.start(
        [] {
            knltio_init_term(2);
            int r = 0, col = 0;
            int ch1 = knltio_get_window_size(&r, &col);
            int ch2 = knltio_get_window_size(&r, &col);
            std::string s = "S1 " + std::to_string(r) + "/" + std::to_string(col) + " " + std::to_string(ch1) +
                            std::to_string(ch2) + "\n";
            knltio_put_string(s.c_str());
            char b[64];
            while (knltio_read_key(b, sizeof b) <= 0) {
            }
            int ch3 = knltio_get_window_size(&r, &col);
            s = "S2 " + std::to_string(r) + "/" + std::to_string(col) + " " + std::to_string(ch3) + "\n";
            knltio_put_string(s.c_str());
        },
        40, 100));
    ASSERT_NE(c.wait_for("S1 40/100 10\r\n"), std::string::npos) << c.seen;
    size_t pos = c.seen.size();
    struct winsize ws = {};
    ws.ws_row = 50;
    ws.ws_col = 200; // wider than the virtual screen: 132 columns count
    ASSERT_EQ(ioctl(c.master, TIOCSWINSZ, &ws), 0);
    // The child only sees SIGWINCH once it is delivered; its next read
    // takes it (the key typed after it follows).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.type("g");
    ASSERT_NE(c.wait_for("S2 50/132 1\r\n", pos), std::string::npos) << hex(c.seen.substr(pos));
    EXPECT_NE(c.seen.find(ESC + "]0;ZEB command window 50/132\007", pos), std::string::npos)
        << hex(c.seen.substr(pos));
    int status = c.reap();
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

// The terminal comes back out of raw mode however the process ends.
TEST(KnlTioPty, RestoredAfterFatalSignals)
{
    char templ[] = "/tmp/zeb_tio_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    struct row {
        const char *what;
        int sig;
        std::function<void()> die; // in the child, after the terminal is set up
        bool by_test;              // the test sends the signal
    };
    const row rows[] = {
        {"terminated", SIGTERM, nullptr, true},
        {"hung up", SIGHUP, nullptr, true},
        {"abort", SIGABRT, [] { std::abort(); }, false},
        // A fault with the exception handler installed: its restore hook
        // runs before the process dies by the signal.
        {"fault under the exception handler", SIGSEGV,
         [] {
             setenv("ZEB_DIRECTORY", ".", 1);
             env_set_process_role(env_role_application);
             if (knl_exc_install() != ZEB_STS_OK)
                 _exit(93);
             raise(SIGSEGV);
         },
         false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        pty_child c;
        ASSERT_TRUE(c.start(
            [&r] {
                knltio_init_term(2);
                knltio_screen_control(knltio_ctl_keypad_on, 0, 0);
                knltio_screen_control(knltio_ctl_bold, 0, 0);
                knltio_put_string("READY\n");
                std::fflush(stdout);
                if (r.die)
                    r.die();
                char b[64];
                for (;;)
                    (void)knltio_read_key(b, sizeof b);
            },
            24, 80, -1, dir.c_str()));
        size_t pos = c.wait_for("READY\r\n");
        ASSERT_NE(pos, std::string::npos) << c.seen;
        if (r.by_test)
            kill(c.pid, r.sig);
        int status = c.reap();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), r.sig);
        struct termios after;
        ASSERT_EQ(tcgetattr(c.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, c.initial.c_lflag);
        EXPECT_EQ(after.c_iflag, c.initial.c_iflag);
        EXPECT_NE(c.wait_for(ESC + "[?1l" + ESC + ">" + ESC + "[m", pos), std::string::npos) << hex(c.seen);
    }
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Standard output into a pipe: keys still come from the terminal, but what
// goes out is plain text, with no control sequence at all.
TEST(KnlTioPty, RedirectedOutputCarriesNoControlCodes)
{
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pty_child c;
    ASSERT_TRUE(c.start(
        [] {
            knltio_init_term(2);
            (void)!write(2, "READY\n", 6);
            std::string r = std::to_string(knltio_is_redirected());
            knltio_screen_control(knltio_ctl_keypad_on, 0, 0);
            knltio_screen_control(knltio_ctl_clear, 0, 0);
            r += std::to_string(knltio_screen_control(knltio_ctl_up, 2, 0));
            knltio_put_char_attr('B', KNLTIO_ATTR_BOLD);
            knltio_put_char_attr('n', 0);
            knltio_put_string(" plain ");
            char b[64];
            int n;
            while ((n = knltio_read_key(b, sizeof b)) <= 0) {
            }
            knltio_put_string(("key=" + hex(std::string(b, (size_t)n)) + " ").c_str());
            knltio_set_silent(1);
            knltio_put_string("hidden");
            knltio_put_char('h');
            knltio_set_silent(0);
            knltio_put_string((r + "\n").c_str());
        },
        24, 80, pfd[1]));
    close(pfd[1]);
    ASSERT_NE(c.wait_for("READY\r\n"), std::string::npos) << c.seen;
    c.type(ESC + "OA");
    int status = c.reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string out;
    char b[256];
    ssize_t n;
    while ((n = read(pfd[0], b, sizeof b)) > 0)
        out.append(b, (size_t)n);
    close(pfd[0]);
    EXPECT_EQ(out, "Bn plain key=1b5b41 11\n");
    EXPECT_EQ(c.seen.find(ESC), std::string::npos) << hex(c.seen); // nor on the terminal
}

} // namespace
