// The console terminal: the command-line program's window onto a VT100 or
// xterm terminal.  Input is read raw and its escape sequences decoded into
// the keys of the key table; output is plain bytes plus the few control
// sequences below.  Everything here runs on the command loop's thread; the
// signal handlers touch only sig_atomic_t flags and the saved termios.
#include "knl/knl_tio.h"
#include "knl/knl.h"
#include "knl/knl_int.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int g_VSCR_X = 0;
int g_VSCR_Y = 0;

namespace {

// ---- Key table ------------------------------------------------------------

constexpr knltio_key_t knltio__keys[] = {
    {"", 0, 0, 0, "", "", ""},
    {"KP0", 1, 62, 0, "\033Op", "", ""},
    {"KP1", 2, 63, 0, "\033Oq", "", ""},
    {"KP2", 3, 64, 0, "\033Or", "", ""},
    {"KP3", 4, 65, 0, "\033Os", "", ""},
    {"KP4", 5, 66, 0, "\033Ot", "", ""},
    {"KP5", 6, 67, 0, "\033Ou", "", ""},
    {"KP6", 7, 68, 0, "\033Ov", "", ""},
    {"KP7", 8, 69, 0, "\033Ow", "", ""},
    {"KP8", 9, 70, 0, "\033Ox", "", ""},
    {"KP9", 10, 71, 0, "\033Oy", "", ""},
    {"PERIOD", 11, 72, 0, "\033On", "", ""},
    {"ENTER", 12, 73, 0, "\033OM", "", ""},
    {"MINUS", 13, 74, 0, "\033Om", "", ""},
    {"COMMA", 14, 75, 0, "\033Ol", "", ""},
    {"INSERT", 15, 76, 0, "\033[2~", "", ""},
    {"HOME", 16, 77, 0, "\033[1~", "", ""},
    {"DELETE", 17, 78, 0, "\033[3~", "", ""},
    {"END", 18, 79, 0, "\033[4~", "", ""},
    {"PGUP", 19, 80, 73, "\033[5~", "kP", ""},
    {"PGDWN", 20, 81, 81, "\033[6~", "kN", ""},
    {"PF1", 21, 82, 0, "\033OP", "", ""},
    {"PF2", 22, 83, 0, "\033OQ", "", ""},
    {"PF3", 23, 84, 0, "\033OR", "", ""},
    {"PF4", 24, 85, 0, "\033OS", "", ""},
    {"F1", 25, 86, 59, "\033[11~", "k1", ""},
    {"F2", 26, 87, 60, "\033[12~", "k2", ""},
    {"F3", 27, 88, 61, "\033[13~", "k3", ""},
    {"F4", 28, 89, 62, "\033[14~", "k4", ""},
    {"F5", 29, 90, 63, "\033[15~", "k5", ""},
    {"F6", 30, 91, 64, "\033[17~", "k6", ""},
    {"F7", 31, 92, 65, "\033[18~", "k7", ""},
    {"F8", 32, 93, 66, "\033[19~", "k8", ""},
    {"F9", 33, 94, 67, "\033[20~", "k9", ""},
    {"F10", 34, 95, 68, "\033[21~", "k ", ""},
    {"F11", 35, 96, 84, "\033[23~", "k<", ""},
    {"F12", 36, 97, 85, "\033[24~", "k>", ""},
    {"F13", 37, 98, 86, "\033[25~", "k!", ""},
    {"F14", 38, 99, 87, "\033[26~", "k@", ""},
    {"F15", 39, 100, 88, "\033[28~", "k#", ""},
    {"F16", 40, 101, 89, "\033[29~", "k$", ""},
    {"F17", 41, 102, 90, "\033[31~", "k%", ""},
    {"F18", 42, 103, 91, "\033[32~", "k^", ""},
    {"F19", 43, 104, 92, "\033[33~", "k&", ""},
    {"F20", 44, 105, 93, "\033[34~", "k*", ""},
    {"CRS_LEFT", 45, 106, 75, "\033[D", "kl", ""},
    {"CRS_DOWN", 46, 107, 80, "\033[B", "kd", ""},
    {"CRS_RIGHT", 47, 108, 77, "\033[C", "kr", ""},
    {"CRS_UP", 48, 109, 72, "\033[A", "ku", ""},
    {"", 49, 0, 0, "\033[42Z", "", ""},
    {"", 50, 0, 0, "\033[41Z", "", ""},
    {"", 51, 0, 0, "", "", ""},
    {"", 52, 0, 0, "\033", "", ""},
    {"", 53, 0, 0, "\t", "", ""},
    {"", 54, 0, 0, "\r", "", ""},
    {"", 55, 0, 0, "\n", "", ""},
    {"", 56, 0, 0, "\b", "", ""},
    {"", 57, 0, 0, "\177", "", ""},
    {"", 58, 0, 0, "\027", "", ""},
    {"", 59, 0, 0, "\001", "", ""},
    {"", 60, 0, 0, "", "", ""},
    {"", 61, 0, 0, "", "", ""},
    {"GOLD_KP0", 62, 0, 0, "", "", ""},
    {"GOLD_KP1", 63, 0, 0, "", "", ""},
    {"GOLD_KP2", 64, 0, 0, "", "", ""},
    {"GOLD_KP3", 65, 0, 0, "", "", ""},
    {"GOLD_KP4", 66, 0, 0, "", "", ""},
    {"GOLD_KP5", 67, 0, 0, "", "", ""},
    {"GOLD_KP6", 68, 0, 0, "", "", ""},
    {"GOLD_KP7", 69, 0, 0, "", "", ""},
    {"GOLD_KP8", 70, 0, 0, "", "", ""},
    {"GOLD_KP9", 71, 0, 0, "", "", ""},
    {"GOLD_PERIOD", 72, 0, 0, "", "", ""},
    {"GOLD_ENTER", 73, 0, 0, "", "", ""},
    {"GOLD_MINUS", 74, 0, 0, "", "", ""},
    {"GOLD_COMMA", 75, 0, 0, "", "", ""},
    {"GOLD_INSERT", 76, 0, 0, "", "", ""},
    {"GOLD_HOME", 77, 0, 0, "", "", ""},
    {"GOLD_DELETE", 78, 0, 0, "", "", ""},
    {"GOLD_END", 79, 0, 0, "", "", ""},
    {"GOLD_PGUP", 80, 0, 0, "", "", ""},
    {"GOLD_PGDWN", 81, 0, 0, "", "", ""},
    {"GOLD_PF1", 82, 0, 0, "", "", ""},
    {"GOLD_PF2", 83, 0, 0, "", "", ""},
    {"GOLD_PF3", 84, 0, 0, "", "", ""},
    {"GOLD_PF4", 85, 0, 0, "", "", ""},
    {"GOLD_F1", 86, 0, 0, "", "", ""},
    {"GOLD_F2", 87, 0, 0, "", "", ""},
    {"GOLD_F3", 88, 0, 0, "", "", ""},
    {"GOLD_F4", 89, 0, 0, "", "", ""},
    {"GOLD_F5", 90, 0, 0, "", "", ""},
    {"GOLD_F6", 91, 0, 0, "", "", ""},
    {"GOLD_F7", 92, 0, 0, "", "", ""},
    {"GOLD_F8", 93, 0, 0, "", "", ""},
    {"GOLD_F9", 94, 0, 0, "", "", ""},
    {"GOLD_F10", 95, 0, 0, "", "", ""},
    {"GOLD_F11", 96, 0, 0, "", "", ""},
    {"GOLD_F12", 97, 0, 0, "", "", ""},
    {"GOLD_F13", 98, 0, 0, "", "", ""},
    {"GOLD_F14", 99, 0, 0, "", "", ""},
    {"GOLD_F15", 100, 0, 0, "", "", ""},
    {"GOLD_F16", 101, 0, 0, "", "", ""},
    {"GOLD_F17", 102, 0, 0, "", "", ""},
    {"GOLD_F18", 103, 0, 0, "", "", ""},
    {"GOLD_F19", 104, 0, 0, "", "", ""},
    {"GOLD_F20", 105, 0, 0, "", "", ""},
    {"GOLD_LEFT", 106, 0, 0, "", "", ""},
    {"GOLD_DOWN", 107, 0, 0, "", "", ""},
    {"GOLD_RIGHT", 108, 0, 0, "", "", ""},
    {"GOLD_UP", 109, 0, 0, "", "", ""},
    {"GOLD_A", 110, 0, 0, "", "", ""},
    {"GOLD_B", 111, 0, 0, "", "", ""},
    {"GOLD_C", 112, 0, 0, "", "", ""},
    {"GOLD_D", 113, 0, 0, "", "", ""},
    {"GOLD_E", 114, 0, 0, "", "", ""},
    {"GOLD_F", 115, 0, 0, "", "", ""},
    {"GOLD_G", 116, 0, 0, "", "", ""},
    {"GOLD_H", 117, 0, 0, "", "", ""},
    {"GOLD_I", 118, 0, 0, "", "", ""},
    {"GOLD_J", 119, 0, 0, "", "", ""},
    {"GOLD_K", 120, 0, 0, "", "", ""},
    {"GOLD_L", 121, 0, 0, "", "", ""},
    {"GOLD_M", 122, 0, 0, "", "", ""},
    {"GOLD_N", 123, 0, 0, "", "", ""},
    {"GOLD_O", 124, 0, 0, "", "", ""},
    {"GOLD_P", 125, 0, 0, "", "", ""},
    {"GOLD_Q", 126, 0, 0, "", "", ""},
    {"GOLD_R", 127, 0, 0, "", "", ""},
    {"GOLD_S", 128, 0, 0, "", "", ""},
    {"GOLD_T", 129, 0, 0, "", "", ""},
    {"GOLD_U", 130, 0, 0, "", "", ""},
    {"GOLD_V", 131, 0, 0, "", "", ""},
    {"GOLD_W", 132, 0, 0, "", "", ""},
    {"GOLD_X", 133, 0, 0, "", "", ""},
    {"GOLD_Y", 134, 0, 0, "", "", ""},
    {"GOLD_Z", 135, 0, 0, "", "", ""},
    {"", 136, 0, 0, "", "", ""},
    {"", 137, 0, 0, "", "", ""},
};
static_assert(sizeof knltio__keys / sizeof knltio__keys[0] == KNLTIO_KEY_COUNT, "138 keys");

// Sequences the key table does not list that our terminals send for its
// keys.  Finals of ESC O, of ESC [ with no number (or 1, xterm's modified
// keys), and the numbers of ESC [ n ~.
struct knltio__final_key_t {
    char final;
    uint32_t key;
};
constexpr knltio__final_key_t knltio__ss3_keys[] = {
    {'A', knltio_key_crs_up}, {'B', knltio_key_crs_down}, {'C', knltio_key_crs_right},
    {'D', knltio_key_crs_left}, {'H', knltio_key_home}, {'F', knltio_key_end},
    // xterm sends its F1 to F4 as the PF keys; a PC keyboard has no other way
    // to give PF1 (GOLD).
    {'P', knltio_key_pf1}, {'Q', knltio_key_pf1 + 1}, {'R', knltio_key_pf1 + 2}, {'S', knltio_key_pf1 + 3},
    {'p', knltio_key_kp0}, {'q', knltio_key_kp0 + 1}, {'r', knltio_key_kp0 + 2}, {'s', knltio_key_kp0 + 3},
    {'t', knltio_key_kp0 + 4}, {'u', knltio_key_kp0 + 5}, {'v', knltio_key_kp0 + 6}, {'w', knltio_key_kp0 + 7},
    {'x', knltio_key_kp0 + 8}, {'y', knltio_key_kp0 + 9}, {'n', knltio_key_period}, {'M', knltio_key_enter},
    {'m', knltio_key_minus}, {'l', knltio_key_comma},
    // The PC keypad's keys by position on the VT keypad: + where the comma
    // is, / and * where PF2 and PF3 are.
    {'k', knltio_key_comma}, {'o', knltio_key_pf1 + 1}, {'j', knltio_key_pf1 + 2},
};
constexpr knltio__final_key_t knltio__csi_keys[] = {
    {'A', knltio_key_crs_up}, {'B', knltio_key_crs_down}, {'C', knltio_key_crs_right},
    {'D', knltio_key_crs_left}, {'H', knltio_key_home}, {'F', knltio_key_end},
    {'P', knltio_key_pf1}, {'Q', knltio_key_pf1 + 1}, {'R', knltio_key_pf1 + 2}, {'S', knltio_key_pf1 + 3},
};
struct knltio__tilde_key_t {
    uint32_t n;
    uint32_t key;
};
constexpr knltio__tilde_key_t knltio__tilde_keys[] = {
    {1, knltio_key_home},      {2, knltio_key_insert},    {3, knltio_key_delete},
    {4, knltio_key_end},       {5, knltio_key_pgup},      {6, knltio_key_pgdwn},
    {7, knltio_key_home},      {8, knltio_key_end}, // rxvt
    {11, knltio_key_f1},       {12, knltio_key_f1 + 1},   {13, knltio_key_f1 + 2},
    {14, knltio_key_f1 + 3},   {15, knltio_key_f1 + 4},   {17, knltio_key_f1 + 5},
    {18, knltio_key_f1 + 6},   {19, knltio_key_f1 + 7},   {20, knltio_key_f1 + 8},
    {21, knltio_key_f1 + 9},   {23, knltio_key_f1 + 10},  {24, knltio_key_f1 + 11},
    {25, knltio_key_f1 + 12},  {26, knltio_key_f1 + 13},  {28, knltio_key_f1 + 14},
    {29, knltio_key_f1 + 15},  {31, knltio_key_f1 + 16},  {32, knltio_key_f1 + 17},
    {33, knltio_key_f1 + 18},  {34, knltio_key_f1 + 19},
};

// Application cursor keys, looked up by the line editor on their own.
struct knltio__alt_seq_t {
    const char *seq;
    uint32_t key;
};
constexpr knltio__alt_seq_t knltio__alt_seqs[] = {
    {"\033OD", knltio_key_crs_left},
    {"\033OB", knltio_key_crs_down},
    {"\033OC", knltio_key_crs_right},
    {"\033OA", knltio_key_crs_up},
};

constexpr uint8_t knltio__esc = 0x1b;
constexpr int knltio__poll_ms = 5;
constexpr int knltio__esc_timeout_default_ms = 100;
constexpr int knltio__default_rows = 32;
constexpr const char *knltio__title = "ZEB command window";
constexpr size_t knltio__name_size = 1024;
constexpr size_t knltio__pending_size = 256;

// ---- Records and process state -------------------------------------------

// One input of the stack.  Output is one per process (see README): an
// output file set while a command file runs stays in force after it ends.
struct knltio__rec_t {
    knltio__rec_t *below;
    knltio__rec_t *above;
    int input_fd;
    int input_is_tty_device; // a pushed terminal device, on its own descriptor
    int input_is_console;    // read through the key decoder
    int end_of_input;
    uint32_t option;
    char input_name[knltio__name_size];
    char restore_name[knltio__name_size];
    int input_raw; // a pushed terminal put into raw mode; its modes before:
    struct termios input_saved;
    // undecoded terminal input and when its last byte came
    uint8_t pending[knltio__pending_size];
    size_t npending;
    struct timespec last_byte;
};

struct knltio__state_t {
    int started;
    int redirect_decided;
    int redirected;
    int not_all_terminals;
    knltio__rec_t first;
    knltio__rec_t *cur;
    FILE *out_file;
    char out_name[knltio__name_size];
    int silent;
    uint32_t attr_flags;
    uint32_t last_flags;
    char *vs_text;
    uint8_t *vs_attr;
    int vs_cap; // rows of the buffers, at least the screen's
    int vs_top; // the buffers' row that is the screen's first
    int vs_on1;
    int vs_on2;
    int last_rows;
    int last_cols;
    int picture_compile;
    int terminal_output;
    int esc_timeout_ms;
    int exit_registered;
};
knltio__state_t knltio__st = {};
// Levels of knltio_gather_output in force.
int knltio__gathering = 0;
char knltio__stdout_buf[512];

// Read from signal handlers.
volatile sig_atomic_t knltio__interrupt = 0;
volatile sig_atomic_t knltio__winch = 0;
volatile sig_atomic_t knltio__raw_set = 0;
volatile sig_atomic_t knltio__keypad_set = 0;
volatile sig_atomic_t knltio__attrs_set = 0;
struct termios knltio__saved_termios;
int knltio__tty_fd = -1;

constexpr int knltio__fatal_signals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

knltio__rec_t *knltio__cur(void)
{
    if (knltio__st.cur == nullptr) {
        knltio__st.first.input_fd = STDIN_FILENO;
        knltio__st.cur = &knltio__st.first;
    }
    return knltio__st.cur;
}

void knltio__copy(char *dst, size_t size, const char *src)
{
    if (dst == nullptr || size == 0)
        return;
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---- Writing --------------------------------------------------------------

// write(2) of all of it; for the signal-safe paths and redirected output.
void knltio__write_fd(int fd, const char *s, size_t n)
{
    (void)knl_write_all_fd(fd, s, n);
}

void knltio__write_redirected(const char *s, size_t n)
{
    // Anything the program printed through stdio goes first.
    std::fflush(stdout);
    knltio__write_fd(STDOUT_FILENO, s, n);
}

// Control sequences go to the terminal, through the same stream as the
// text, so that the two stay in order.
void knltio__control(const char *s)
{
    std::fputs(s, stdout);
}

void knltio__restore(int in_signal)
{
    if (knltio__keypad_set) {
        knltio__keypad_set = 0;
        knltio__write_fd(STDOUT_FILENO, "\033[?1l\033>", 7);
    }
    if (knltio__attrs_set) {
        knltio__attrs_set = 0;
        knltio__write_fd(STDOUT_FILENO, "\033[m", 3);
    }
    if (knltio__raw_set) {
        knltio__raw_set = 0;
        (void)tcsetattr(knltio__tty_fd, in_signal ? TCSANOW : TCSADRAIN, &knltio__saved_termios);
    }
}

void knltio__set_title(const char *text)
{
    if (knltio__st.redirected)
        return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "\033]0;%s\007", text);
    knltio__control(buf);
    std::fflush(stdout);
}

// ---- Signals --------------------------------------------------------------

void knltio__on_sigint(int)
{
    knltio__interrupt = 1;
}

void knltio__on_sigwinch(int)
{
    knltio__winch = 1;
}

// A signal that ends the process: put the terminal back, then die by it.
void knltio__on_fatal(int sig)
{
    int saved_errno = errno;
    knltio__restore(1);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    (void)raise(sig); // delivered when this handler returns
    errno = saved_errno;
}

void knltio__install(int sig, void (*fn)(int), int only_over_default)
{
    struct sigaction old;
    if (only_over_default) {
        if (sigaction(sig, nullptr, &old) != 0)
            return;
        // Someone else handles it (the exception handler, a sanitizer); they
        // end the process their way and call knltio_restore_after_fatal.
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sa.sa_flags = SA_RESTART | (only_over_default ? SA_ONSTACK : 0);
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) {
        char err[128];
        ZEB_TRACE(env_sbs_knl, "sigaction(%d), %.128s", sig, knl_errno_text(errno, err, sizeof err));
    }
}

void knltio__at_exit(void)
{
    knltio_exit_term();
}

// ---- Console set-up -------------------------------------------------------

// Puts the terminal on fd into raw mode; its modes before in *saved.  1 when
// done (mark_first: the signal-time restore is armed before the change, so
// that a signal between the two still restores).
int knltio__make_raw(int fd, struct termios *saved, int mark_first)
{
    char err[128];
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        KNL_LOG_SYSTEM("tcgetattr(%d), %.128s", fd, knl_errno_text(errno, err, sizeof err));
        return 0;
    }
    *saved = t;
    // Keys one by one and unechoed; Ctrl-C, Ctrl-Z and Ctrl-\ reach the line
    // editor as keys instead of signals.  Output processing stays on, so a
    // line feed still starts a new line.
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(tcflag_t)(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (mark_first)
        knltio__raw_set = 1;
    if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
        if (mark_first)
            knltio__raw_set = 0;
        KNL_LOG_SYSTEM("tcsetattr(%d), %.128s", fd, knl_errno_text(errno, err, sizeof err));
        return 0;
    }
    return 1;
}

void knltio__raw_mode(void)
{
    if (!::isatty(STDIN_FILENO))
        return;
    knltio__tty_fd = STDIN_FILENO;
    (void)knltio__make_raw(STDIN_FILENO, &knltio__saved_termios, 1);
}

void knltio__console_setup(void)
{
    knltio__set_title(knltio__title);
    knltio__st.esc_timeout_ms =
        env_atoi_getenv("TIO_ESC_TIMEOUT", knltio__esc_timeout_default_ms, 1, 5000);
    for (int sig : knltio__fatal_signals)
        knltio__install(sig, knltio__on_fatal, 1);
    knltio__install(SIGWINCH, knltio__on_sigwinch, 0);
    if (!knltio__st.exit_registered && std::atexit(knltio__at_exit) == 0)
        knltio__st.exit_registered = 1;
    knltio__raw_mode();
}

// ---- Key decoding ---------------------------------------------------------

// The key a complete sequence names, 0 when none.  seq is ESC, '[' or 'O',
// then parameters, intermediates and the final byte.
uint32_t knltio__translate(const uint8_t *seq, size_t len)
{
    const uint8_t intro = seq[1];
    const uint8_t final = seq[len - 1];
    if (intro == '[' && len == 4 && seq[2] == '[') {
        // Linux console F1 to F5: the first four are the PF keys, as on xterm.
        if (final >= 'A' && final <= 'D')
            return knltio_key_pf1 + (final - 'A');
        return final == 'E' ? knltio_key_f1 + 4 : 0;
    }
    // Up to two numeric parameters: a key number and a modifier (1 + shift
    // + 2 alt + 4 control).
    uint32_t p[2] = {0, 0};
    int np = 0, digits = 0;
    for (size_t i = 2; i < len - 1; i++) {
        uint8_t c = seq[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 4)
                return 0;
            if (np == 0)
                np = 1;
            p[np - 1] = p[np - 1] * 10 + (c - '0');
        } else if (c == ';' && np == 1 && digits > 0) {
            np = 2;
            digits = 0;
        } else {
            return 0; // private markers, intermediates, a third parameter
        }
    }
    if (np == 2 && digits == 0)
        return 0;
    uint32_t modifier = np == 2 ? p[1] : 1;
    if (intro == 'O' && np == 1) { // ESC O 2 P: the modifier alone
        modifier = p[0];
        p[0] = 1;
    }
    const int shift = modifier >= 1 && ((modifier - 1) & 1) != 0;

    uint32_t key = 0;
    if (intro == '[' && final == '~') {
        for (const auto &t : knltio__tilde_keys)
            if (np >= 1 && t.n == p[0])
                key = t.key;
    } else if (intro == '[' && final == 'Z') {
        if (np == 1 && (p[0] == 42 || p[0] == 41))
            key = p[0] == 42 ? knltio_key_devel_on : knltio_key_devel_off;
    } else if (np == 0 || p[0] == 1) {
        const knltio__final_key_t *tab = intro == 'O' ? knltio__ss3_keys : knltio__csi_keys;
        size_t n = intro == 'O' ? std::size(knltio__ss3_keys) : std::size(knltio__csi_keys);
        for (size_t i = 0; i < n; i++)
            if ((uint8_t)tab[i].final == final)
                key = tab[i].key;
        // Shift with xterm's F1 to F4 gives F11 to F14, as Shift does with
        // the other function keys.
        if (shift && key >= knltio_key_pf1 && key <= knltio_key_pf1 + 3 && (final >= 'P' && final <= 'S'))
            return knltio_key_f1 + 10 + (key - knltio_key_pf1);
    }
    // Shift with F1 to F10 gives F11 to F20.
    if (shift && key >= knltio_key_f1 && key < knltio_key_f1 + 10)
        key += 10;
    return key;
}

} // namespace

// ---- Key table ----------------------------------------------------------------

const knltio_key_t *knltio_get_capability(uint32_t index)
{
    return index < KNLTIO_KEY_COUNT ? &knltio__keys[index] : nullptr;
}

const knltio_key_t *knltio_lookup_capability(int kind, const char *text, uint32_t number)
{
    for (const knltio_key_t &k : knltio__keys) {
        switch (kind) {
        case knltio_by_name:
            if (text != nullptr && std::strcmp(k.name, text) == 0)
                return &k;
            break;
        case knltio_by_number:
            if (k.number == number)
                return &k;
            break;
        case knltio_by_gold:
            if (k.gold != 0 && k.gold == number)
                return &k;
            break;
        case knltio_by_sequence:
            if (text != nullptr && std::strcmp(k.sequence, text) == 0)
                return &k;
            break;
        case knltio_by_cap:
            if (text != nullptr && std::strcmp(k.cap, text) == 0)
                return &k;
            break;
        case knltio_by_text2:
            if (text != nullptr && std::strcmp(k.text2, text) == 0)
                return &k;
            break;
        case knltio_by_number_1char:
            if (k.number == number && std::strlen(k.sequence) == 1)
                return &k;
            break;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

const knltio_key_t *knltio_lookup_key_sequence(const char *text)
{
    if (text == nullptr)
        return nullptr;
    for (const auto &a : knltio__alt_seqs)
        if (std::strcmp(a.seq, text) == 0)
            return &knltio__keys[a.key];
    return nullptr;
}

const char *knltio_copy_pair(char *buf1, size_t size1, char *buf2, size_t size2, const char *text)
{
    knltio__copy(buf1, size1, text);
    knltio__copy(buf2, size2, text);
    return text + std::strlen(text) + 1;
}

int knltio_decode_key(const uint8_t *in, size_t n, int at_end, size_t *used, char *out, size_t out_size)
{
    *used = 0;
    if (n == 0 || in == nullptr || out == nullptr || out_size < KNLTIO_MAX_SEQUENCE)
        return -1;
    if (in[0] != knltio__esc) {
        out[0] = (char)in[0];
        *used = 1;
        return 1;
    }
    auto lone_esc = [&]() {
        out[0] = (char)knltio__esc;
        *used = 1;
        return 1;
    };
    if (n == 1)
        return at_end ? lone_esc() : 0;
    const uint8_t intro = in[1];
    if (intro == knltio__esc)
        return lone_esc();
    if (intro != '[' && intro != 'O') {
        // ESC and a character (Alt with a key): the line editor drops the ESC.
        out[0] = (char)in[0];
        out[1] = (char)intro;
        *used = 2;
        return 2;
    }
    size_t i = 2;
    if (intro == '[' && n > 2 && in[2] == '[') {
        // ESC [ [ letter
        if (n < 4)
            return at_end ? lone_esc() : 0;
        if (in[3] < 0x40 || in[3] > 0x7e)
            return lone_esc();
        i = 3;
    } else {
        while (i < n && i < KNLTIO_MAX_SEQUENCE && in[i] >= 0x30 && in[i] <= 0x3f)
            i++;
        while (i < n && i < KNLTIO_MAX_SEQUENCE && in[i] >= 0x20 && in[i] <= 0x2f)
            i++;
        if (i >= KNLTIO_MAX_SEQUENCE)
            return lone_esc(); // too long to be a key
        if (i >= n)
            return at_end ? lone_esc() : 0;
        if (in[i] < 0x40 || in[i] > 0x7e)
            return lone_esc(); // broken off by a control character or another ESC
    }
    const size_t len = i + 1;
    uint32_t key = knltio__translate(in, len);
    if (key != 0) {
        const char *s = knltio__keys[key].sequence;
        size_t sl = std::strlen(s);
        std::memcpy(out, s, sl);
        *used = len;
        return (int)sl;
    }
    std::memcpy(out, in, len);
    *used = len;
    return (int)len;
}

// ---- Start and end ----------------------------------------------------------------

zeb_status_t knltio_init_term(int mode)
{
    knltio__state_t &st = knltio__st;
    if (st.started)
        return ZEB_STS_OK;
    if (!st.redirect_decided) {
        st.redirected = !(::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO));
        st.redirect_decided = 1;
    }
    knltio__rec_t *r = knltio__cur();
    r->input_fd = STDIN_FILENO;
    r->input_is_console = ::isatty(STDIN_FILENO);
    st.not_all_terminals = st.redirected;
    st.vs_on1 = 1;
    st.vs_on2 = 1;
    st.terminal_output = 1;
    st.esc_timeout_ms = knltio__esc_timeout_default_ms;
    if (::isatty(STDOUT_FILENO)) {
        std::fflush(stdout);
        if (std::setvbuf(stdout, knltio__stdout_buf, _IOLBF, sizeof knltio__stdout_buf) != 0) {
            char err[128];
            ZEB_TRACE(env_sbs_knl, "setvbuf(%s), %.128s", "_IOLBF", knl_errno_text(errno, err, sizeof err));
        }
    }
    if (mode == 2)
        knltio__console_setup();
    knltio__install(SIGINT, knltio__on_sigint, 0);
    st.started = 1;
    return ZEB_STS_OK;
}

void knltio_exit_term(void)
{
    std::fflush(stdout);
    for (knltio__rec_t *r = knltio__st.cur; r != nullptr; r = r->below)
        if (r->input_raw) {
            (void)tcsetattr(r->input_fd, TCSADRAIN, &r->input_saved);
            r->input_raw = 0;
        }
    knltio__restore(0);
}

void knltio_restore_after_fatal(void)
{
    knltio__restore(1);
}

// ---- Queries ------------------------------------------------------------------------

int knltio_isatty(int fd)
{
    if (::isatty(fd))
        return 1;
    if (errno != ENOTTY && errno != EINVAL) {
        char err[128];
        ZEB_TRACE(env_sbs_knl, "isatty(%d), %.128s", fd, knl_errno_text(errno, err, sizeof err));
    }
    return 0;
}

int knltio_output_isatty(void)
{
    int fd = knltio__st.out_file != nullptr ? fileno(knltio__st.out_file) : STDOUT_FILENO;
    struct stat sb;
    return fstat(fd, &sb) == 0 && S_ISCHR(sb.st_mode) ? 1 : 0;
}

int knltio_is_redirected(void)
{
    if (knltio__st.picture_compile)
        return 0;
    if (knltio__st.redirected)
        return 1;
    return knltio__st.started ? knltio__st.terminal_output : 0;
}

int knltio_is_console(void)
{
    return knltio__cur()->input_is_console;
}

void knltio_set_picture_compile(int flag)
{
    knltio__st.picture_compile = flag != 0;
}

void knltio_set_terminal_output(int flag)
{
    knltio__st.terminal_output = flag != 0;
}

void knltio_set_silent(int flag)
{
    knltio__st.silent = flag != 0;
}

int knltio_get_silent(void)
{
    return knltio__st.silent;
}

uint32_t knltio_get_attribute_flags(void)
{
    return knltio__st.attr_flags;
}

int knltio_end_of_input(void)
{
    return knltio__st.first.end_of_input;
}

void knltio_set_interrupt(int value)
{
    knltio__interrupt = value;
}

int knltio_get_interrupt(void)
{
    return knltio__interrupt;
}

void knltio_set_signal_keys(int on)
{
    if (!knltio__raw_set || knltio__tty_fd < 0)
        return;
    struct termios t;
    if (tcgetattr(knltio__tty_fd, &t) != 0)
        return;
    const bool is_on = (t.c_lflag & ISIG) != 0;
    if (is_on == (on != 0))
        return;
    if (on != 0)
        t.c_lflag |= ISIG;
    else
        t.c_lflag &= ~(tcflag_t)ISIG;
    // At once: the keys typed ahead stay queued either way.
    (void)tcsetattr(knltio__tty_fd, TCSANOW, &t);
}

void knltio_raise_interrupt(void)
{
    knltio__interrupt = 1;
}

// ---- Output -------------------------------------------------------------------------

void knltio_gather_output(int on)
{
    if (on != 0) {
        knltio__gathering++;
    } else if (knltio__gathering > 0 && --knltio__gathering == 0) {
        std::fflush(stdout);
    }
}

int knltio_output_gathered(void)
{
    return knltio__gathering > 0 ? 1 : 0;
}

void knltio_put_char(int c)
{
    const char ch = (char)c;
    if (knltio__st.redirected) {
        // While gathering, through the standard output's buffer: what the
        // program wrote there before stays in front.
        if (!knltio__st.silent) {
            if (knltio__gathering > 0)
                std::fputc((unsigned char)ch, stdout);
            else
                knltio__write_redirected(&ch, 1);
        }
    } else if (knltio__st.out_file != nullptr) {
        std::fputc((unsigned char)ch, knltio__st.out_file);
    } else {
        std::fputc((unsigned char)ch, stdout);
    }
}

int knltio_put_string(const char *text)
{
    if (text == nullptr)
        return 0;
    const size_t n = std::strlen(text);
    if (knltio__st.redirected) {
        if (knltio__st.silent)
            return 0;
        if (knltio__gathering > 0)
            std::fwrite(text, 1, n, stdout);
        else
            knltio__write_redirected(text, n);
    } else {
        std::fwrite(text, 1, n, knltio__st.out_file != nullptr ? knltio__st.out_file : stdout);
    }
    return (int)n;
}

void knltio_put_char_attr(int c, uint32_t flags)
{
    knltio__state_t &st = knltio__st;
    flags &= 0xf;
    if (flags != st.last_flags) {
        // The attribute codes only add: drop the ones in force that are not
        // wanted before adding the others.
        if (flags == 0 || (st.attr_flags & ~flags) != 0)
            (void)knltio_screen_control(knltio_ctl_normal, 0, 0);
        if ((flags & ~st.attr_flags & KNLTIO_ATTR_BLINK) != 0)
            (void)knltio_screen_control(knltio_ctl_blink, 0, 0);
        if ((flags & ~st.attr_flags & KNLTIO_ATTR_BOLD) != 0)
            (void)knltio_screen_control(knltio_ctl_bold, 0, 0);
        if ((flags & ~st.attr_flags & KNLTIO_ATTR_REVERSE) != 0)
            (void)knltio_screen_control(knltio_ctl_reverse, 0, 0);
        if ((flags & ~st.attr_flags & KNLTIO_ATTR_UNDERLINE) != 0)
            (void)knltio_screen_control(knltio_ctl_underline, 0, 0);
        st.last_flags = flags;
    }
    knltio_put_char(c);
}

int knltio_screen_control(int code, int arg1, int arg2)
{
    knltio__state_t &st = knltio__st;
    if (st.silent)
        return 1;
    const int result = (code == knltio_ctl_up || code == knltio_ctl_down) ? 1 : 0;
    char buf[48];
    buf[0] = '\0';
    switch (code) {
    case knltio_ctl_move:
        std::snprintf(buf, sizeof buf, "\033[%d;%dH", arg1 < 1 ? 1 : arg1, arg2 < 1 ? 1 : arg2);
        break;
    case knltio_ctl_up:
        if (arg1 > 0)
            std::snprintf(buf, sizeof buf, "\033[%dA", arg1);
        break;
    case knltio_ctl_down:
        if (arg1 > 0)
            std::snprintf(buf, sizeof buf, "\033[%dB", arg1);
        break;
    case knltio_ctl_keypad_on:
        std::snprintf(buf, sizeof buf, "\033[?1h\033=");
        break;
    case knltio_ctl_keypad_off:
        std::snprintf(buf, sizeof buf, "\033[?1l\033>");
        break;
    case knltio_ctl_clear:
        std::snprintf(buf, sizeof buf, "\033[H\033[J");
        break;
    case knltio_ctl_clear_eol:
        std::snprintf(buf, sizeof buf, "\033[K");
        break;
    case knltio_ctl_blink:
        st.attr_flags |= KNLTIO_ATTR_BLINK;
        std::snprintf(buf, sizeof buf, "\033[5m");
        break;
    case knltio_ctl_bold:
        st.attr_flags |= KNLTIO_ATTR_BOLD;
        std::snprintf(buf, sizeof buf, "\033[1m");
        break;
    case knltio_ctl_reverse:
        st.attr_flags |= KNLTIO_ATTR_REVERSE;
        std::snprintf(buf, sizeof buf, "\033[7m");
        break;
    case knltio_ctl_underline:
        st.attr_flags |= KNLTIO_ATTR_UNDERLINE;
        std::snprintf(buf, sizeof buf, "\033[4m");
        break;
    case knltio_ctl_normal:
        st.attr_flags = 0;
        std::snprintf(buf, sizeof buf, "\033[m");
        break;
    case knltio_ctl_bell:
        std::snprintf(buf, sizeof buf, "\007");
        break;
    case knltio_ctl_cr:
        std::snprintf(buf, sizeof buf, "\r");
        break;
    default:
        break;
    }
    // A plain stream never carries a control sequence.
    if (st.redirected || buf[0] == '\0')
        return result;
    if (code == knltio_ctl_keypad_on || code == knltio_ctl_keypad_off)
        knltio__keypad_set = code == knltio_ctl_keypad_on;
    knltio__control(buf);
    knltio__attrs_set = st.attr_flags != 0;
    return result;
}

// ---- Virtual screen -----------------------------------------------------------------

namespace {

int knltio__clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

void knltio__vs_blank(int row, int from, int to)
{
    const size_t base = (size_t)(knltio__st.vs_top + row) * KNLTIO_VSCREEN_COLS;
    std::memset(knltio__st.vs_text + base + from, ' ', (size_t)(to - from));
    std::memset(knltio__st.vs_attr + base + from, 0, (size_t)(to - from));
}

} // namespace

void knltio_set_vscreen(char *text, uint8_t *renditions)
{
    knltio_set_vscreen_rows(text, renditions, KNLTIO_VSCREEN_ROWS);
}

int knltio_vscreen_top(void)
{
    return knltio__st.vs_top;
}

void knltio_set_vscreen_rows(char *text, uint8_t *renditions, int capacity_rows)
{
    knltio__st.vs_text = text;
    knltio__st.vs_attr = renditions;
    if (text == nullptr || renditions == nullptr || capacity_rows < KNLTIO_VSCREEN_ROWS)
        knltio__st.vs_text = nullptr, knltio__st.vs_attr = nullptr;
    knltio__st.vs_cap = capacity_rows;
    knltio__st.vs_top = 0;
    g_VSCR_X = 0;
    g_VSCR_Y = 0;
    knltio__st.vs_on1 = 1;
    knltio__st.vs_on2 = 1;
}

void knltio_update_VSCREEN(int op, int arg1, int arg2)
{
    knltio__state_t &st = knltio__st;
    if (st.vs_text == nullptr)
        return;
    if ((!st.vs_on1 || !st.vs_on2) && op != knltio_vs_on1 && op != knltio_vs_on2)
        return;
    constexpr int rows = KNLTIO_VSCREEN_ROWS, cols = KNLTIO_VSCREEN_COLS;
    // Positions come from pictures and callers' arithmetic: keep the cursor
    // on the screen rather than trust them.
    g_VSCR_X = knltio__clamp(g_VSCR_X, 0, cols - 1);
    g_VSCR_Y = knltio__clamp(g_VSCR_Y, 0, rows - 1);
    switch (op) {
    case knltio_vs_clear_eol:
        knltio__vs_blank(g_VSCR_Y, g_VSCR_X, cols);
        break;
    case 7:
    case 8:
        break;
    case knltio_vs_newline:
        if (g_VSCR_Y < rows - 1) {
            g_VSCR_Y++;
        } else if (st.vs_top + rows < st.vs_cap) {
            // The screen slides one row down its buffers: no copy.
            st.vs_top++;
            knltio__vs_blank(rows - 1, 0, cols);
        } else {
            // At the buffers' end the screen's last rows - 1 rows move back
            // to the start: one copy of the screen per (vs_cap - rows) lines.
            const size_t from = (size_t)(st.vs_top + 1) * cols;
            std::memmove(st.vs_text, st.vs_text + from, (size_t)(rows - 1) * cols);
            std::memmove(st.vs_attr, st.vs_attr + from, (size_t)(rows - 1) * cols);
            st.vs_top = 0;
            knltio__vs_blank(rows - 1, 0, cols);
        }
        g_VSCR_X = 0;
        break;
    case knltio_vs_cr:
        g_VSCR_X = 0;
        break;
    case knltio_vs_off1:
        st.vs_on1 = 0;
        break;
    case knltio_vs_off2:
        st.vs_on2 = 0;
        break;
    case knltio_vs_on1:
        st.vs_on1 = 1;
        break;
    case knltio_vs_on2:
        st.vs_on2 = 1;
        break;
    case knltio_vs_move:
        g_VSCR_Y = knltio__clamp(arg1 - 1, 0, rows - 1);
        g_VSCR_X = knltio__clamp(arg2 - 1, 0, cols - 1);
        break;
    case knltio_vs_column:
        g_VSCR_X = knltio__clamp(arg1 - 1, 0, cols - 1);
        break;
    case knltio_vs_move_col: {
        long x = (long)g_VSCR_X + arg1;
        g_VSCR_X = (int)(x < 0 ? 0 : x > cols - 1 ? cols - 1 : x);
        break;
    }
    case knltio_vs_clear:
        st.vs_top = 0;
        std::memset(st.vs_text, ' ', (size_t)rows * cols);
        std::memset(st.vs_attr, 0, (size_t)rows * cols);
        g_VSCR_X = 0;
        g_VSCR_Y = 0;
        break;
    default:
        // A character; the last column stays empty (the cursor stops there).
        if (g_VSCR_X < cols - 1) {
            const size_t at = (size_t)(st.vs_top + g_VSCR_Y) * cols + g_VSCR_X;
            st.vs_text[at] = (char)op;
            st.vs_attr[at] = (uint8_t)arg1;
            g_VSCR_X++;
        }
        break;
    }
}

// ---- Window -------------------------------------------------------------------------

namespace {

// The window's rows and columns (at most the virtual screen's width); the
// defaults when no terminal can tell (or it says 0 x 0, as a new
// pseudo-terminal does).
void knltio__window_size(int *rows, int *columns)
{
    *rows = knltio__default_rows;
    *columns = KNLTIO_VSCREEN_COLS;
    struct winsize ws;
    for (int fd : {STDOUT_FILENO, STDIN_FILENO}) {
        if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
            *rows = ws.ws_row;
            *columns = ws.ws_col < KNLTIO_VSCREEN_COLS ? ws.ws_col : KNLTIO_VSCREEN_COLS;
            return;
        }
    }
}

} // namespace

int knltio_get_window_size(int *rows, int *columns)
{
    int r = 0, c = 0;
    knltio__window_size(&r, &c);
    const int changed = r != knltio__st.last_rows || c != knltio__st.last_cols;
    knltio__st.last_rows = r;
    knltio__st.last_cols = c;
    if (rows != nullptr)
        *rows = r;
    if (columns != nullptr)
        *columns = c;
    return changed;
}

// ---- Output file and input stack -----------------------------------------------------

zeb_status_t knltio_set_output_file(const char *path)
{
    knltio__state_t &st = knltio__st;
    if (path == nullptr || path[0] == '\0') {
        if (st.out_file != nullptr) {
            std::fclose(st.out_file);
            st.out_file = nullptr;
            st.out_name[0] = '\0';
        }
        return ZEB_STS_OK;
    }
    knl_fd_guard_t fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.ok()) {
        char err[128];
        ZEB_TRACE(env_sbs_knl, "open(%.256s), %.128s", path, knl_errno_text(errno, err, sizeof err));
        return ZEB_STS_ERRACCFIL;
    }
    // Another terminal takes the place of standard output.  Only a terminal:
    // other character devices (/dev/null) are files that a later reset must
    // close again.
    if (::isatty(fd.get())) {
        std::fflush(stdout);
        if (dup2(fd.get(), STDOUT_FILENO) < 0)
            return ZEB_STS_TIOSYS_FAILURE;
        if (st.out_file != nullptr) {
            std::fclose(st.out_file);
            st.out_file = nullptr;
            st.out_name[0] = '\0';
        }
        return ZEB_STS_OK;
    }
    FILE *f = fdopen(fd.get(), "w");
    if (f == nullptr)
        return ZEB_STS_TIOSYS_FAILURE;
    (void)fd.release();
    if (st.out_file != nullptr)
        std::fclose(st.out_file);
    st.out_file = f;
    knltio__copy(st.out_name, sizeof st.out_name, path);
    knltio__cur()->option = 1;
    return ZEB_STS_OK;
}

zeb_status_t knltio_push_input_file(const char *path, uint32_t option, char *name, size_t name_size, int pop)
{
    knltio__rec_t *cur = knltio__cur();
    if (path != nullptr) {
        knltio__rec_t *r = static_cast<knltio__rec_t *>(std::calloc(1, sizeof(knltio__rec_t)));
        if (r == nullptr)
            return ZEB_STS_TIOSYS_FAILURE;
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            char err[128];
            ZEB_TRACE(env_sbs_knl, "open(%.256s), %.128s", path, knl_errno_text(errno, err, sizeof err));
            std::free(r);
            return ZEB_STS_ERRACCFIL;
        }
        r->input_fd = fd;
        if (::isatty(fd)) {
            // Read as keys on its own descriptor; standard input stays ours.
            r->input_is_tty_device = 1;
            r->input_is_console = 1;
            r->input_raw = knltio__make_raw(fd, &r->input_saved, 0);
        } else {
            knltio__copy(r->input_name, sizeof r->input_name, path);
        }
        knltio__copy(cur->restore_name, sizeof cur->restore_name, name);
        r->option = option;
        r->below = cur;
        cur->above = r;
        knltio__st.cur = r;
        return ZEB_STS_OK;
    }
    if (cur->below == nullptr) {
        if (pop)
            return ZEB_STS_TIOSYS_FAILURE;
        cur->end_of_input = 1;
        return ZEB_STS_OK;
    }
    if (cur->input_raw)
        (void)tcsetattr(cur->input_fd, TCSADRAIN, &cur->input_saved);
    (void)close(cur->input_fd);
    knltio__rec_t *below = cur->below;
    below->above = nullptr;
    knltio__st.cur = below;
    std::free(cur);
    knltio__copy(name, name_size, below->restore_name);
    below->restore_name[0] = '\0';
    return ZEB_STS_OK;
}

// ---- Reading keys -------------------------------------------------------------------

namespace {

int64_t knltio__ms_since(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
}

void knltio__nap(void)
{
    struct timespec ts = {0, knltio__poll_ms * 1000000L};
    (void)nanosleep(&ts, nullptr);
}

// The next key of the record's pending bytes into buf; 0 when none is
// complete yet.
int knltio__take(knltio__rec_t *r, int at_end, char *buf, size_t size)
{
    size_t used = 0;
    int n = knltio_decode_key(r->pending, r->npending, at_end, &used, buf, size);
    if (n <= 0)
        return 0;
    std::memmove(r->pending, r->pending + used, r->npending - used);
    r->npending -= used;
    return n;
}

} // namespace

int knltio_read_key(char *buf, size_t size)
{
    std::fflush(stdout);
    if (buf == nullptr || size < KNLTIO_MAX_SEQUENCE)
        return -1;
    if (knltio__winch) {
        knltio__winch = 0;
        // The caller's change detection (knltio_get_window_size) is left alone.
        int rows = 0, cols = 0;
        knltio__window_size(&rows, &cols);
        char title[96];
        std::snprintf(title, sizeof title, "%s %d/%d", knltio__title, rows, cols);
        knltio__set_title(title);
    }
    knltio__rec_t *r = knltio__cur();
    if (!r->input_is_console) {
        for (;;) {
            ssize_t n = read(r->input_fd, buf, 1);
            if (n < 0 && errno == EINTR)
                continue;
            return n == 1 ? 1 : -1;
        }
    }
    int n = knltio__take(r, 0, buf, size);
    if (n > 0)
        return n;
    // A sequence begun and not continued: after the time-out it was the ESC
    // key alone.
    if (r->npending > 0 && knltio__ms_since(r->last_byte) >= knltio__st.esc_timeout_ms)
        return knltio__take(r, 1, buf, size);

    struct pollfd pfd = {r->input_fd, POLLIN, 0};
    int rc = poll(&pfd, 1, knltio__poll_ms);
    if (rc <= 0)
        return -1;
    if ((pfd.revents & POLLIN) == 0) {
        // Hung up: no key will come, but the caller polls; do not let it spin.
        knltio__nap();
        return -1;
    }
    ssize_t got = read(r->input_fd, r->pending + r->npending, sizeof r->pending - r->npending);
    if (got <= 0) {
        if (got == 0 || errno != EINTR)
            knltio__nap();
        return -1;
    }
    r->npending += (size_t)got;
    clock_gettime(CLOCK_MONOTONIC, &r->last_byte);
    n = knltio__take(r, 0, buf, size);
    return n > 0 ? n : -1;
}
