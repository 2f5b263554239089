// The command-line program's line input: the line editor, the recall
// history and its file, the line output of the output layer and the
// virtual screen.  Keys arrive decoded from the kernel's console terminal
// (knl/knl_tio.cpp); key definitions and the key state are cif_key.cpp's.

#include "cif/cif_tio.h"
#include "cif/cif_tables.h"

#include "cif/cif_out.h"
#include "knl/knl_tio.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/utl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int tio__rows = KNLTIO_VSCREEN_ROWS;
constexpr int tio__cols = KNLTIO_VSCREEN_COLS;
constexpr size_t tio__area = CIF_TIO_LINE_SIZE + 1;
constexpr int tio__slots = CIF_TIO_HISTORY_SLOTS;
constexpr const char *tio__mask = "********";

// Key numbers of the kernel's table that the editor acts on.
constexpr uint32_t tio__gold_a = knltio_key_gold_a;

struct tio__state_t {
    int ready;
    int started;
    int init_type;
    // the line being edited: left of the cursor, and right of it
    char left[tio__area];
    size_t nleft;
    char right[tio__area];
    size_t nright;
    size_t max; // characters a line may hold
    const char *prompt;
    int insert;
    int interactive; // keys from a terminal and echo to a terminal
    int console;     // keys read through the key decoder
    int developer;
    int show_keys;
    int show_sequences;
    int redirection;
    int aborted;
    // history ring
    char slot[tio__slots][tio__area];
    int has[tio__slots];
    int next; // -1 before the first line
    int offset;
    int failed_dir;
    // window and virtual screen
    int width;
    int height;
    int display_mode;
    int origin_row;
    int origin_col;
    int batch;
    tio_resize_routine_t resize;
};
tio__state_t tio__s = {};
// The virtual screen's buffers hold twice its rows: the screen slides down
// them as it scrolls (knltio_set_vscreen_rows), so that long output does not
// copy the whole screen at every line.  tio__vs_row gives its rows.
constexpr int tio__vs_buffer_rows = 2 * tio__rows;
char tio__vs_text[(size_t)tio__vs_buffer_rows * tio__cols];
uint8_t tio__vs_attr[(size_t)tio__vs_buffer_rows * tio__cols];

char *tio__vs_row(int row)
{
    return tio__vs_text + (size_t)(knltio_vscreen_top() + row) * tio__cols;
}

uint8_t *tio__vs_row_attr(int row)
{
    return tio__vs_attr + (size_t)(knltio_vscreen_top() + row) * tio__cols;
}

void tio__copy(char *dst, size_t size, const char *src)
{
    (void)utl_strncpy(dst, src, size);
}

void tio__trim(char *s)
{
    size_t n = std::strlen(s);
    while (n > 0 && (unsigned char)s[n - 1] <= 32)
        n--;
    s[n] = '\0';
    size_t i = 0;
    while (s[i] != '\0' && (unsigned char)s[i] <= 32)
        i++;
    if (i > 0)
        std::memmove(s, s + i, n - i + 1);
}

// Only blanks: what a file or a pipe holds besides them reaches the
// command loop, which decides on control characters.
void tio__trim_blanks(char *s)
{
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        n--;
    s[n] = '\0';
    size_t i = 0;
    while (s[i] == ' ')
        i++;
    if (i > 0)
        std::memmove(s, s + i, n - i + 1);
}

int tio__is_recall(const char *line)
{
    return std::strlen(line) >= 3 && std::toupper((unsigned char)line[0]) == 'R' &&
           std::toupper((unsigned char)line[1]) == 'E' && std::toupper((unsigned char)line[2]) == 'C';
}

int tio__window_width(void)
{
    return tio__s.width > 0 ? tio__s.width : 80;
}

void tio__ensure_started(void)
{
    if (!tio__s.ready) {
        tio__s.ready = 1;
        tio__s.next = -1;
        tio__s.max = CIF_TIO_LINE_MAX;
        tio__s.insert = 1;
    }
}

// ---- Output helpers ------------------------------------------------------------

void tio__put(const char *s)
{
    if (tio__s.interactive)
        (void)knltio_put_string(s);
}

void tio__put_n(const char *s, size_t n)
{
    if (!tio__s.interactive)
        return;
    char buf[256];
    while (n > 0) {
        size_t k = n < sizeof buf - 1 ? n : sizeof buf - 1;
        std::memcpy(buf, s, k);
        buf[k] = '\0';
        (void)knltio_put_string(buf);
        s += k;
        n -= k;
    }
}

// A capability with one number (cursor left and the like).
void tio__put_cap(int index, int n)
{
    if (!tio__s.interactive || n <= 0)
        return;
    // The capability may come from a termcap file: never a format string.
    char buf[96];
    size_t o = 0;
    for (const char *p = tio_output_capability(index); *p != '\0' && o + 12 < sizeof buf; p++) {
        if (p[0] == '%' && p[1] == 'd') {
            o += (size_t)std::snprintf(buf + o, sizeof buf - o, "%d", n);
            p++;
        } else if (p[0] == '%' && p[1] != '\0') {
            if (p[1] == '%')
                buf[o++] = '%';
            p++;
        } else {
            buf[o++] = *p;
        }
    }
    buf[o] = '\0';
    (void)knltio_put_string(buf);
}

// The line as algorithm of the display says: prompt, left, right, the rest
// of the row cleared, the cursor after the left part.  Too long for the
// window: the left part is shown from the right with "<" before it, the
// right part cut with ">".
void tio__redisplay(void)
{
    if (!tio__s.interactive)
        return;
    tio__state_t &s = tio__s;
    const char *prompt = s.prompt != nullptr ? s.prompt : "";
    const size_t plen = std::strlen(prompt);
    long avail = (long)tio__window_width() - 3 - (long)plen;
    if (avail < 8)
        avail = 8;
    (void)knltio_put_string("\r");
    (void)knltio_put_string(prompt);
    if ((long)(s.nleft + s.nright) <= avail) {
        tio__put_n(s.left, s.nleft);
        tio__put_n(s.right, s.nright);
        (void)knltio_screen_control(knltio_ctl_clear_eol, 0, 0);
        tio__put_cap(2, (int)s.nright);
        return;
    }
    size_t lshow = s.nleft;
    const int lmark = (long)s.nleft > avail - 2;
    if (lmark)
        lshow = (size_t)(avail - 2);
    const size_t room = (size_t)avail - lshow - (size_t)lmark;
    size_t rshow = s.nright;
    int rmark = 0;
    if (rshow > room) {
        rshow = room > 0 ? room - 1 : 0;
        rmark = 1;
    }
    auto marker = [](const char *m) {
        (void)knltio_screen_control(knltio_ctl_reverse, 0, 0);
        (void)knltio_screen_control(knltio_ctl_bold, 0, 0);
        (void)knltio_put_string(m);
        (void)knltio_screen_control(knltio_ctl_normal, 0, 0);
    };
    if (lmark)
        marker("<");
    tio__put_n(s.left + (s.nleft - lshow), lshow);
    tio__put_n(s.right, rshow);
    if (rmark)
        marker(">");
    (void)knltio_screen_control(knltio_ctl_clear_eol, 0, 0);
    tio__put_cap(2, (int)(rshow + (size_t)rmark));
}

int tio__long_display(void)
{
    const long avail = (long)tio__window_width() - 3 - (long)std::strlen(tio__s.prompt != nullptr ? tio__s.prompt : "");
    return (long)(tio__s.nleft + tio__s.nright) > avail;
}

void tio__set_line(const char *text)
{
    tio__copy(tio__s.left, tio__s.max + 1, text);
    tio__s.nleft = std::strlen(tio__s.left);
    tio__s.nright = 0;
    tio__s.right[0] = '\0';
}

// The whole line, left and right parts joined.
void tio__joined(char *out, size_t size)
{
    size_t n = 0;
    for (size_t i = 0; i < tio__s.nleft && n + 1 < size; i++)
        out[n++] = tio__s.left[i];
    for (size_t i = 0; i < tio__s.nright && n + 1 < size; i++)
        out[n++] = tio__s.right[i];
    out[n] = '\0';
}

// ---- Editing ----------------------------------------------------------------------

void tio__insert(char c)
{
    tio__state_t &s = tio__s;
    if (!s.insert && s.nright > 0) {
        // overstrike: the character under the cursor goes
        std::memmove(s.right, s.right + 1, s.nright);
        s.nright--;
    }
    if (s.nleft + s.nright >= s.max) {
        // Full: the character takes the last place.
        if (s.nleft > 0)
            s.nleft--;
        else if (s.nright > 0)
            s.nright--;
        cif_set_latest_status(ZEB_STS_CMDTOOLON);
    }
    s.left[s.nleft++] = c;
    s.left[s.nleft] = '\0';
    s.right[s.nright] = '\0';
    if (s.interactive) {
        if (s.nright == 0 && !tio__long_display()) {
            const char b[2] = {c, '\0'};
            (void)knltio_put_string(b);
        } else {
            tio__redisplay();
        }
    }
}

void tio__delete_left(void)
{
    if (tio__s.nleft == 0)
        return;
    tio__s.left[--tio__s.nleft] = '\0';
    tio__redisplay();
}

void tio__delete_here(void)
{
    if (tio__s.nright == 0)
        return;
    std::memmove(tio__s.right, tio__s.right + 1, tio__s.nright);
    tio__s.nright--;
    tio__redisplay();
}

void tio__left(void)
{
    tio__state_t &s = tio__s;
    if (s.nleft == 0)
        return;
    std::memmove(s.right + 1, s.right, s.nright + 1);
    s.right[0] = s.left[--s.nleft];
    s.nright++;
    s.left[s.nleft] = '\0';
    if (tio__long_display())
        tio__redisplay();
    else
        tio__put_cap(2, 1);
}

void tio__right(void)
{
    tio__state_t &s = tio__s;
    if (s.nright == 0)
        return;
    s.left[s.nleft++] = s.right[0];
    s.left[s.nleft] = '\0';
    std::memmove(s.right, s.right + 1, s.nright);
    s.nright--;
    if (tio__long_display())
        tio__redisplay();
    else
        tio__put_cap(3, 1);
}

void tio__home(void)
{
    tio__state_t &s = tio__s;
    char all[2 * tio__area];
    tio__joined(all, sizeof all);
    tio__copy(s.right, sizeof s.right, all);
    s.nright = std::strlen(s.right);
    s.nleft = 0;
    s.left[0] = '\0';
    tio__redisplay();
}

void tio__end(void)
{
    tio__state_t &s = tio__s;
    std::memcpy(s.left + s.nleft, s.right, s.nright + 1);
    s.nleft += s.nright;
    s.nright = 0;
    s.right[0] = '\0';
    tio__redisplay();
}

// ---- History ------------------------------------------------------------------------

int tio__newest_slot(void)
{
    if (tio__s.next < 0)
        return -1;
    const int at = (tio__s.next + tio__slots - 1) % tio__slots;
    return tio__s.has[at] ? at : -1;
}

// Entry n (1 the oldest) as its slot, -1 when there is none.
int tio__slot_of(int n)
{
    if (tio__s.next < 0 || n < 1)
        return -1;
    int k = 0;
    for (int i = 0; i < tio__slots; i++) {
        const int at = (tio__s.next + i) % tio__slots;
        if (tio__s.has[at] && ++k == n)
            return at;
    }
    return -1;
}

void tio__recall_step(int d)
{
    tio__state_t &s = tio__s;
    if (s.offset == 0)
        s.failed_dir = 0;
    const int dd = d == s.failed_dir ? 0 : d;
    const int n = s.next; // -1 before any line
    const int at = (((n + s.offset + dd) % tio__slots) + tio__slots) % tio__slots;
    if (s.next >= 0 && s.has[at]) {
        tio__set_line(s.slot[at]);
        s.offset += dd;
        s.failed_dir = 0;
    } else {
        tio__set_line("");
        s.failed_dir = -d;
    }
    tio__redisplay();
}

} // namespace

void tio_history_add(const char *line)
{
    tio__ensure_started();
    tio__state_t &s = tio__s;
    if (line == nullptr || s.redirection)
        return;
    char text[tio__area + 16];
    tio__copy(text, sizeof text, line);
    tio__trim(text);
    (void)cif_mask_secrets_into(text, text, tio__area);
    if (text[0] == '\0' || tio__is_recall(text))
        return;
    const int newest = tio__newest_slot();
    if (newest >= 0 && std::strcmp(s.slot[newest], text) == 0)
        return;
    if (s.next < 0)
        s.next = 0;
    tio__copy(s.slot[s.next], sizeof s.slot[s.next], text);
    s.has[s.next] = 1;
    s.next = (s.next + 1) % tio__slots;
    s.offset = 0;
}

int tio_history_count(void)
{
    int k = 0;
    for (int h : tio__s.has)
        k += h;
    return k;
}

const char *tio_history_entry(int n)
{
    const int at = tio__slot_of(n);
    return at >= 0 ? tio__s.slot[at] : nullptr;
}

void tio_history_clear(void)
{
    tio__ensure_started();
    std::memset(tio__s.has, 0, sizeof tio__s.has);
    tio__s.next = -1;
    tio__s.offset = 0;
    tio__s.failed_dir = 0;
}

void tio_recall_list(const char *pattern)
{
    const int width = tio__window_width();
    for (int n = 1;; n++) {
        const char *e = tio_history_entry(n);
        if (e == nullptr)
            break;
        if (pattern != nullptr && !utl_str_match_wild(e, pattern))
            continue;
        char num[16];
        const int nw = std::snprintf(num, sizeof num, "%2d ", n);
        int cut = width - nw - 1;
        if (cut > tio__cols)
            cut = tio__cols;
        if (cut < 0)
            cut = 0;
        char line[tio__cols + 32];
        std::snprintf(line, sizeof line, "%s%.*s\n", num, cut, e);
        tio_write_line(line);
    }
}

int tio_recall(const char *argument, char *out, size_t out_size)
{
    if (out == nullptr || out_size == 0)
        return 0;
    out[0] = '\0';
    char arg[tio__area];
    tio__copy(arg, sizeof arg, argument != nullptr ? argument : "");
    tio__trim(arg);
    if (std::strncmp(arg, "/ALL", 4) == 0 || std::strncmp(arg, "/all", 4) == 0) {
        tio_recall_list(nullptr);
        return 0;
    }
    if (arg[0] == '\0') {
        const int at = tio__newest_slot();
        if (at < 0)
            return 0;
        tio__copy(out, out_size, tio__s.slot[at]);
        return 1;
    }
    size_t digits = 0;
    while (std::isdigit((unsigned char)arg[digits]))
        digits++;
    if (arg[digits] == '\0') {
        // With nothing to count from, or past the newest, nothing is recalled.
        const char *e = digits <= 4 ? tio_history_entry((int)std::strtol(arg, nullptr, 10)) : nullptr;
        if (e == nullptr)
            return 0;
        tio__copy(out, out_size, e);
        return 1;
    }
    if (std::strpbrk(arg, "*?%") != nullptr) {
        tio_recall_list(arg);
        return 0;
    }
    const size_t n = std::strlen(arg);
    for (int k = tio_history_count(); k >= 1; k--) {
        const char *e = tio_history_entry(k);
        if (e != nullptr && std::strncmp(e, arg, n) == 0) {
            tio__copy(out, out_size, e);
            return 1;
        }
    }
    return 0;
}

const char *tio_history_file_name(void)
{
    const char *v = std::getenv("ZEBHISTORY");
    return v != nullptr && v[0] != '\0' ? v : "history.txt";
}

void tio_history_load(void)
{
    FILE *f = std::fopen(tio_history_file_name(), "r");
    if (f == nullptr)
        return;
    char line[tio__area + 1];
    for (int k = 0; k < tio__slots && std::fgets(line, sizeof line, f) != nullptr; k++) {
        const size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
            // A line longer than a command: its rest is dropped.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        tio__trim(line);
        if (line[0] != '\0')
            tio_history_add(line);
    }
    std::fclose(f);
}

zeb_status_t tio_history_save(void)
{
    const char *name = tio_history_file_name();
    // Nothing was typed and there is no history yet (a one-shot HELP):
    // leave the directory as it was.
    if (tio_history_entry(1) == nullptr && access(name, F_OK) != 0)
        return ZEB_STS_OK;
    // A new file beside the old one, renamed over it: a run that ends half
    // way leaves the old history, and the file is the owner's alone (0600).
    char tmp[4096];
    if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", name) >= (int)sizeof tmp)
        return ZEB_STS_ERRACCFIL;
    const int fd = mkstemp(tmp);
    if (fd < 0)
        return ZEB_STS_ERRACCFIL;
    (void)fchmod(fd, S_IRUSR | S_IWUSR);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        (void)close(fd);
        (void)unlink(tmp);
        return ZEB_STS_ERRACCFIL;
    }
    for (int n = 1;; n++) {
        const char *e = tio_history_entry(n);
        if (e == nullptr)
            break;
        std::fprintf(f, "%s\n", e);
    }
    const int bad = std::fflush(f) != 0 || fsync(fd) != 0;
    std::fclose(f);
    if (bad || std::rename(tmp, name) != 0) {
        (void)unlink(tmp);
        return ZEB_STS_ERRACCFIL;
    }
    return ZEB_STS_OK;
}

// ---- Secrets ---------------------------------------------------------------------------

namespace {

// A secret qualifier's name: PASSWORD abbreviated down to two letters, as
// the command tables allow, or any name beginning with PASSW.  A name that
// only looks like one is masked too: better a masked value too many in the
// history than a password in it.
int tio__secret_name(const char *name, size_t n)
{
    if (n >= 2 && n <= 8 && strncasecmp(name, "PASSWORD", n) == 0)
        return 1;
    if (n >= 5 && strncasecmp(name, "PASSW", 5) == 0)
        return 1;
    // Any other qualifier the command tables mark secret.
    char q[64];
    if (n == 0 || n >= sizeof q)
        return 0;
    std::memcpy(q, name, n);
    q[n] = '\0';
    return cif_is_secret_qualifier(q);
}

} // namespace

int cif_mask_secrets_into(const char *in, char *out, size_t out_size)
{
    if (in == nullptr || out == nullptr || out_size == 0)
        return 0;
    // in and out may be the same buffer: work on a copy.
    char src[4 * tio__area];
    tio__copy(src, sizeof src, in);
    size_t o = 0;
    int masked = 0;
    auto put = [&](char c) {
        if (o + 1 < out_size)
            out[o++] = c;
    };
    const char *p = src;
    int quoted = 0;
    while (*p != '\0') {
        const char c = *p++;
        if (c == '"') {
            quoted = !quoted;
            put(c);
            continue;
        }
        // A qualifier begins with a slash or a hyphen.
        if (quoted || (c != '/' && c != '-')) {
            put(c);
            continue;
        }
        put(c);
        const char *name = p;
        while (std::isalnum((unsigned char)*p) || *p == '_' || *p == '$')
            put(*p++);
        if (!tio__secret_name(name, (size_t)(p - name)))
            continue;
        const char *q = p;
        while (*q == ' ' || *q == '\t')
            q++;
        if (*q != '=' && *q != ':')
            continue;
        while (p <= q)
            put(*p++);
        while (*p == ' ' || *p == '\t')
            put(*p++);
        // The value: a quoted text (doubled quotes inside), a list in
        // parentheses, or a word up to a blank or the next qualifier.
        const char *v = p;
        if (*p == '"') {
            p++;
            for (;;) {
                if (*p == '\0')
                    break;
                if (*p == '"' && p[1] == '"') {
                    p += 2;
                    continue;
                }
                if (*p++ == '"')
                    break;
            }
        } else if (*p == '(') {
            while (*p != '\0' && *p != ')')
                p++;
            if (*p == ')')
                p++;
        } else {
            while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '/')
                p++;
        }
        if (p == v)
            continue;
        for (const char *m = tio__mask; *m != '\0'; m++)
            put(*m);
        masked = 1;
    }
    out[o] = '\0';
    return masked;
}

int cif_mask_secrets(char *line)
{
    return cif_mask_secrets_into(line, line, CIF_TIO_LINE_SIZE + 1);
}

// ---- Line output and the virtual screen ------------------------------------------------

namespace {

void tio__vs_char(char c)
{
    if (c == '\n')
        knltio_update_VSCREEN(knltio_vs_newline, 0, 0);
    else if (c == '\r')
        knltio_update_VSCREEN(knltio_vs_cr, 0, 0);
    else
        knltio_update_VSCREEN((unsigned char)c, (int)knltio_get_attribute_flags(), 0);
}

void tio__vs_string(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        tio__vs_char(*p);
}

} // namespace

void tio_write_line(const char *text)
{
    if (text == nullptr)
        return;
    if (tio__s.display_mode)
        tio_leave_vscreen_mode();
    if (knltio_is_redirected()) {
        (void)knltio_put_string(text);
        tio__vs_string(text);
    } else if (knltio_get_silent()) {
        tio__vs_string(text);
    }
}

int tio_get_width(void)
{
    int rows = 0, cols = 0;
    (void)knltio_get_window_size(&rows, &cols);
    return cols;
}

int tio_get_height(void)
{
    int rows = 0, cols = 0;
    (void)knltio_get_window_size(&rows, &cols);
    return rows;
}

void tio_ring_bell(void)
{
    (void)knltio_screen_control(knltio_ctl_bell, 0, 0);
}

void tio_erase_screen(void)
{
    (void)knltio_screen_control(knltio_ctl_clear, 0, 0);
    knltio_update_VSCREEN(knltio_vs_clear, 0, 0);
}

void tio_put_chars(const char *text, int row, int column, int rendition)
{
    if (text == nullptr || row < 0 || row >= tio__rows || column < 0 || column >= tio__cols)
        return;
    tio__state_t &s = tio__s;
    size_t len = std::strlen(text);
    if (len > (size_t)(tio__cols - column))
        len = (size_t)(tio__cols - column);
    const int blank = (rendition & 16) != 0;
    const uint8_t attr = (uint8_t)(rendition & 15);
    char *vs_text = tio__vs_row(row) + column;
    uint8_t *vs_attr = tio__vs_row_attr(row) + column;
    int same = 1;
    for (size_t i = 0; i < len && same; i++)
        same = vs_text[i] == (blank ? ' ' : text[i]) && vs_attr[i] == attr;
    if (same)
        return;
    for (size_t i = 0; i < len; i++) {
        vs_text[i] = blank ? ' ' : text[i];
        vs_attr[i] = attr;
    }
    // The console shows the window that starts at the origin in display mode.
    const int orow = s.display_mode ? s.origin_row : 0;
    const int ocol = s.display_mode ? s.origin_col : 0;
    int rows = 0, cols = 0;
    (void)knltio_get_window_size(&rows, &cols);
    if (row < orow || row >= orow + rows)
        return;
    size_t skip = column < ocol ? (size_t)(ocol - column) : 0;
    if (skip >= len)
        return;
    (void)knltio_screen_control(knltio_ctl_move, row - orow + 1, column + (int)skip - ocol + 1);
    for (size_t i = skip; i < len; i++)
        knltio_put_char_attr(blank ? ' ' : text[i], attr);
    (void)knltio_screen_control(knltio_ctl_normal, 0, 0);
    if (s.developer)
        (void)knltio_screen_control(knltio_ctl_move, g_VSCR_Y + 1, g_VSCR_X + 1);
}

void tio_begin_batch_update(void)
{
    tio__s.batch = 1;
}

void tio_end_batch_update(void)
{
    tio__s.batch = 0;
}

int tio_in_batch_update(void)
{
    return tio__s.batch;
}

void tio_enter_vscreen_mode(int keep_origin, int silent)
{
    if (!tio__s.display_mode && !keep_origin) {
        tio__s.origin_row = 0;
        tio__s.origin_col = 0;
    }
    tio__s.display_mode = 1;
    knltio_set_silent(silent);
}

void tio_leave_vscreen_mode(void)
{
    tio__s.display_mode = 0;
    knltio_set_silent(0);
}

int tio_in_vscreen_mode(void)
{
    return tio__s.display_mode;
}

void tio_set_scroll_origin(int row, int column)
{
    tio__s.origin_row = row > 0 ? row - 1 : 0;
    tio__s.origin_col = column > 0 ? column - 1 : 0;
}

void tio_refresh_screen(void)
{
    int rows = 0, cols = 0;
    (void)knltio_get_window_size(&rows, &cols);
    (void)knltio_screen_control(knltio_ctl_clear, 0, 0);
    knltio_update_VSCREEN(knltio_vs_off2, 0, 0);
    int first = g_VSCR_Y - rows + 1;
    if (first < 0)
        first = 0;
    for (int r = first; r <= g_VSCR_Y; r++) {
        const char *t = tio__vs_row(r);
        const uint8_t *a = tio__vs_row_attr(r);
        int end = tio__cols;
        while (end > 0 && t[end - 1] == ' ' && a[end - 1] == 0)
            end--;
        for (int c = 0; c < end; c++)
            knltio_put_char_attr(t[c], a[c]);
        (void)knltio_screen_control(knltio_ctl_normal, 0, 0);
        if (r < g_VSCR_Y)
            (void)knltio_put_string("\n");
    }
    knltio_update_VSCREEN(knltio_vs_on2, 0, 0);
}

namespace {

int tio__dump(FILE *f)
{
    int first = -1, last = -1;
    for (int r = 0; r < tio__rows; r++) {
        const char *t = tio__vs_row(r);
        for (int c = 0; c < tio__cols; c++)
            if (t[c] != ' ') {
                if (first < 0)
                    first = r;
                last = r;
                break;
            }
    }
    for (int r = first; r >= 0 && r <= last; r++) {
        const char *t = tio__vs_row(r);
        int end = tio__cols;
        while (end > 0 && t[end - 1] == ' ')
            end--;
        std::fprintf(f, "%.*s\n", end, t);
    }
    if (std::fflush(f) != 0) {
        ZEB_TRACE(env_sbs_cif, "Error %d = fflush(), errno %d", -1, errno);
        return 0;
    }
    return 1;
}

} // namespace

int tio_snapshot(const char *file)
{
    if (file == nullptr) {
        // The terminal's output: the dump as lines of text.
        char *buf = static_cast<char *>(std::malloc((size_t)tio__rows * (tio__cols + 1) + 8));
        if (buf == nullptr)
            return 0;
        FILE *m = fmemopen(buf, (size_t)tio__rows * (tio__cols + 1) + 8, "w");
        if (m == nullptr) {
            std::free(buf);
            return 0;
        }
        (void)tio__dump(m);
        std::fputs("\f\n", m);
        std::fputc('\0', m);
        std::fclose(m);
        (void)knltio_put_string(buf);
        std::free(buf);
        return 1;
    }
    FILE *f = std::fopen(file, "a");
    if (f == nullptr)
        return 0;
    (void)tio__dump(f);
    std::fputs("\f\n", f);
    std::fclose(f);
    return 1;
}

int tio_print_screen(void *)
{
    char base[] = "/tmp/zebscrXXXXXX";
    const int hold = mkstemp(base);
    if (hold < 0)
        return 0;
    char name[sizeof base + 8];
    std::snprintf(name, sizeof name, "%s.tmp", base);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    (void)close(hold);
    (void)unlink(base);
    if (fd < 0)
        return 0;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        (void)close(fd);
        return 0;
    }
    const int rc = tio__dump(f);
    std::fclose(f);
    return rc;
}

void tio_adjust_count(int *count)
{
    if (count != nullptr && *count <= 0 && !tio__s.interactive)
        *count = 1;
}

void tio_suppress_if_batch(void)
{
    if (!tio__s.interactive)
        knltio_set_silent(1);
}

void tio_close_handle(int fd)
{
    if (fd >= 0)
        (void)close(fd);
}

char *tio_get_vscreen_text(void)
{
    return tio__vs_row(0);
}

uint8_t *tio_get_vscreen_attr(void)
{
    return tio__vs_row_attr(0);
}

int tio_get_vscreen_rows(void)
{
    return tio__rows;
}

int tio_get_vscreen_cols(void)
{
    return tio__cols;
}

// ---- Reading keys -----------------------------------------------------------------------

namespace {

// 1 when standard input hung up with nothing more to read: no key will come.
int tio__hung_up(void)
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0;
}

// One key from the console (its bytes), -1 when input hung up.
int tio__next_key(char *buf, size_t size)
{
    for (;;) {
        const int n = knltio_read_key(buf, size);
        if (n > 0)
            return n;
        if (!knltio_is_console() || tio__hung_up())
            return -1;
    }
}

enum tio__outcome_t : int { tio__go_on = 0, tio__line_done = 1, tio__abort = 2 };

tio__outcome_t tio__ordinary(char c);

tio__outcome_t tio__type_text(const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\n' || *p == '\r')
            return tio__line_done;
        if ((unsigned char)*p < 32)
            continue;
        tio__insert(*p);
    }
    return tio__go_on;
}

tio__outcome_t tio__ordinary(char c)
{
    if (tio_get_gold()) {
        tio_set_gold(0);
        const int u = std::toupper((unsigned char)c);
        if (u >= 'A' && u <= 'Z') {
            // GOLD and a letter types that GOLD key's definition, if any.
            uint32_t code = tio__gold_a + (uint32_t)(u - 'A');
            char text[300];
            if (tio_translate_key(&code, text, sizeof text))
                return tio__type_text(text);
            return tio__go_on;
        }
    }
    tio__insert(c);
    return tio__go_on;
}

// A byte below 32 or DEL.
tio__outcome_t tio__control(unsigned char c)
{
    if (tio_get_gold()) {
        // the one-byte keys do nothing after GOLD
        tio_set_gold(0);
        return tio__go_on;
    }
    switch (c) {
    case 1: // Ctrl-A
        tio__s.insert = !tio__s.insert;
        break;
    case 3: // Ctrl-C
        tio__set_line("");
        tio__s.aborted = 1;
        return tio__abort;
    case 4: // Ctrl-D
        tio__left();
        break;
    case 5: // Ctrl-E
        tio__end();
        break;
    case 6: // Ctrl-F
        tio__right();
        break;
    case 8: // BS: most terminals send it for the backspace key
    case 127:
        tio__delete_left();
        break;
    case 9:
        tio__insert(' ');
        break;
    case 10:
    case 13:
        return tio__line_done;
    case 18: // Ctrl-R
        tio__redisplay();
        break;
    case 21: // Ctrl-U
        tio__s.nleft = 0;
        tio__s.left[0] = '\0';
        tio__redisplay();
        break;
    case 23: // Ctrl-W
        if (tio__s.interactive)
            tio_refresh_screen();
        tio__redisplay();
        break;
    case 26: // Ctrl-Z
        knltio_raise_interrupt();
        tio_reset_key_state();
        return tio__line_done;
    default:
        break;
    }
    return tio__go_on;
}

tio__outcome_t tio__key(uint32_t code)
{
    switch (code) {
    case knltio_key_crs_left:
        tio__left();
        break;
    case knltio_key_crs_right:
        tio__right();
        break;
    case knltio_key_crs_up:
        tio__recall_step(-1);
        break;
    case knltio_key_crs_down:
        tio__recall_step(+1);
        break;
    case knltio_key_home:
        tio__home();
        break;
    case knltio_key_end:
        tio__end();
        break;
    case knltio_key_insert:
        tio__s.insert = !tio__s.insert;
        break;
    case knltio_key_delete:
        tio__delete_here();
        break;
    case knltio_key_devel_on:
        tio__s.developer = 1;
        break;
    case knltio_key_devel_off:
        tio__s.developer = 0;
        break;
    default:
        if (tio__s.show_keys) {
            const knltio_key_t *k = knltio_get_capability(code);
            if (k != nullptr && k->name[0] != '\0') {
                char name[40];
                std::snprintf(name, sizeof name, "<%s>", k->name);
                return tio__type_text(name);
            }
        }
        break;
    }
    return tio__go_on;
}

// One key as the decoder gave it.
tio__outcome_t tio__process(const char *kb, int n)
{
    const unsigned char c0 = (unsigned char)kb[0];
    if (n == 1) {
        if (c0 == 0x1b) {
            // a lone ESC clears the line
            tio_set_gold(0);
            tio__set_line("");
            tio__redisplay();
            return tio__go_on;
        }
        if (c0 < 32 || c0 == 127)
            return tio__control(c0);
        return tio__ordinary((char)c0);
    }
    if (c0 != 0x1b) {
        tio__outcome_t r = tio__go_on;
        for (int i = 0; i < n && r == tio__go_on; i++)
            r = tio__process(kb + i, 1);
        return r;
    }
    if (kb[1] != '[' && kb[1] != 'O')
        return tio__process(kb + 1, n - 1);
    char seq[KNLTIO_MAX_SEQUENCE + 1];
    std::memcpy(seq, kb, (size_t)n);
    seq[n] = '\0';
    if (tio__s.show_sequences && tio__s.interactive) {
        char shown[80];
        std::snprintf(shown, sizeof shown, "<esc>%-24.24s", seq + 1);
        tio_put_chars(shown, 2, 59, 0);
    }
    uint32_t code = tio_key_for_sequence(seq);
    if (code == 0) {
        // A sequence of no key: its printable bytes, never the ESC that
        // would reach the terminal as a control.
        tio_set_gold(0);
        return tio__type_text(seq + 1);
    }
    const int was_gold = tio_get_gold();
    uint32_t translated = code;
    char text[300];
    if (tio_translate_key(&translated, text, sizeof text))
        return tio__type_text(text);
    if (code == knltio_key_pf1) {
        tio_set_gold(!was_gold);
        return tio__go_on;
    }
    return tio__key(code);
}

// A sequence as the menu's listings show it: <esc> and <ctrl-X> for the
// control characters, padded to 25 characters.
void tio__shown_sequence(const char *seq, char *out, size_t size)
{
    size_t n = 0;
    for (const char *p = seq; *p != '\0' && n + 12 < size; p++) {
        const unsigned char c = (unsigned char)*p;
        if (c == 0x1b)
            n += (size_t)std::snprintf(out + n, size - n, "<esc>");
        else if (c < 32)
            n += (size_t)std::snprintf(out + n, size - n, "<ctrl-%c>", c + 64);
        else
            out[n++] = (char)c;
    }
    while (n < 25 && n + 1 < size)
        out[n++] = ' ';
    out[n] = '\0';
}

// Items 7, 8 and 9 of the menu: the output capabilities, the keys' input
// sequences and the alternative ones.
void tio__menu_listing(int which)
{
    char shown[160], line[256];
    if (which == 7) {
        for (int i = 0; i < 20; i++) {
            const char *cur = tio_output_capability(i);
            tio__shown_sequence(cur, shown, sizeof shown);
            std::snprintf(line, sizeof line, "%s%s %s\n",
                          std::strcmp(cur, tio_output_capability_builtin(i)) != 0 ? "(termcap) " : "(standard) ",
                          tio_output_capability_name(i), shown);
            (void)knltio_put_string(line);
        }
    } else if (which == 8) {
        for (uint32_t k = 1; k < KNLTIO_KEY_COUNT; k++) {
            const knltio_key_t *key = knltio_get_capability(k);
            const char *cur = tio_key_current_sequence(k);
            if (key == nullptr || cur[0] == '\0')
                continue;
            tio__shown_sequence(cur, shown, sizeof shown);
            std::snprintf(line, sizeof line, "%s%s %s\n",
                          std::strcmp(cur, key->sequence) != 0 ? "(termcap) " : "(standard) ", shown, key->name);
            (void)knltio_put_string(line);
        }
    } else {
        static const char *const alt[] = {"\033OD", "\033OB", "\033OC", "\033OA"};
        for (const char *a : alt) {
            const knltio_key_t *key = knltio_lookup_key_sequence(a);
            tio__shown_sequence(a, shown, sizeof shown);
            std::snprintf(line, sizeof line, "(alternate) %s %s\n", shown, key != nullptr ? key->name : "");
            (void)knltio_put_string(line);
        }
    }
    tio_wait_any_key();
}

// Developer menu: a few switches for terminal diagnostics.
void tio__menu(void)
{
    static const char *const lines[] = {
        "  1    set keypad application mode", "  2    reset keypad to normal mode", "  3    display keys",
        "  4    don't display keys",          "  5    display esc_sequences",       "  6    don't display esc_sequences",
        "  7    display used out_sequences ", "  8    display used inp_sequences", "  9    display used alt_inp_sequences",
        "  A    send terminal-init-string (on YOUR risc)", "  B    reset terminal to sane modes",
        "  D    dev-mode -> normal-mode",     "  U    set UNSUPP-MODE (CLI-machine)", "", "  x    end_menu_mode",
    };
    for (;;) {
        tio_erase_screen();
        for (const char *l : lines) {
            (void)knltio_put_string(l);
            (void)knltio_put_string("\n");
        }
        (void)knltio_put_string("select : ");
        char kb[KNLTIO_MAX_SEQUENCE];
        const int n = tio__next_key(kb, sizeof kb);
        if (n < 0)
            return;
        (void)knltio_put_string("\n");
        switch (std::toupper((unsigned char)kb[0])) {
        case '1': (void)knltio_screen_control(knltio_ctl_keypad_on, 0, 0); break;
        case '2': (void)knltio_screen_control(knltio_ctl_keypad_off, 0, 0); break;
        case '3': tio__s.show_keys = 1; break;
        case '4': tio__s.show_keys = 0; break;
        case '5': tio__s.show_sequences = 1; break;
        case '6': tio__s.show_sequences = 0; break;
        case 'A': (void)knltio_put_string(tio_output_capability(16)); break;
        case 'B': (void)knltio_put_string(tio_output_capability(17)); break;
        case 'D': tio__s.developer = 0; break;
        case '7': tio__menu_listing(7); break;
        case '8': tio__menu_listing(8); break;
        case '9': tio__menu_listing(9); break;
        case 'U':
            // UNSUPPORTED mode of the user's group, as SET MODE/UNSUPPORTED
            // turns it on (without its warning: this menu is the developers').
            (void)env_prm_set_parameter(env_prm_scope_group, "unsupported", "true");
            break;
        case 'X':
            tio_erase_screen();
            tio_refresh_screen();
            return;
        default:
            break;
        }
    }
}

// The line has ended: 1 to hand it to the caller, 0 to go on editing
// (RECALL), with the line in tio__s.left.
int tio__end_of_line(char *line, int size)
{
    tio__state_t &s = tio__s;
    char all[2 * tio__area];
    tio__joined(all, sizeof all);
    if (s.interactive) {
        tio__end();
        (void)knltio_put_string("\n");
    }
    // the prompt and the line into the virtual screen
    if (s.console) {
        tio__vs_string(s.prompt != nullptr ? s.prompt : "");
        tio__vs_string(all);
        tio__vs_char('\n');
    }
    if (!s.redirection)
        s.offset = 0;
    tio_reset_key_state();
    if (s.console)
        tio__trim(all);
    else
        tio__trim_blanks(all);
    if (s.console) {
        const size_t n = std::strlen(all);
        if (n > 0 && all[n - 1] == '-') {
            all[n - 1] = '\0';
            tio__trim(all);
            std::strcat(all, " -");
        }
    }
    if (std::strcmp(all, "MeNu") == 0) {
        if (s.developer && s.interactive)
            tio__menu();
        all[0] = '\0';
    }
    if (s.console && !s.redirection) {
        tio_history_add(all);
        const char *prompt = s.prompt != nullptr ? s.prompt : "";
        if (std::strchr(prompt, '?') == nullptr && tio__is_recall(all)) {
            const char *p = all;
            while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '/')
                p++;
            char recalled[tio__area];
            (void)tio_recall(p, recalled, sizeof recalled);
            tio__set_line(recalled);
            tio__redisplay();
            return 0;
        }
    }
    tio__copy(line, (size_t)size, all);
    return 1;
}

// A line from a file or a pipe: plain bytes to the newline, no echo.  No
// byte is an editing key here: a control character stays in the line, and
// the command loop refuses the line as it refuses one of a command file.
// A tab is a blank, and a carriage return before the newline (or the end)
// belongs to the line end.
int tio__read_plain(char *line, int size)
{
    int got = 0;
    bool cr = false;
    for (;;) {
        char kb[KNLTIO_MAX_SEQUENCE];
        const int n = knltio_read_key(kb, sizeof kb);
        if (n <= 0) {
            if (got)
                break;
            // The end of this input: back to the one below.
            char name[256] = "";
            (void)knltio_push_input_file(nullptr, 0, name, sizeof name, 0);
            return -1;
        }
        got = 1;
        const unsigned char c = (unsigned char)kb[0];
        if (c == '\n')
            break;
        if (cr)
            tio__insert('\r');
        cr = c == '\r';
        if (cr)
            continue;
        // A NUL cannot stand in the text: DEL, a control character as
        // well, takes its place, so that the line is refused all the same.
        tio__insert(c == '\t' ? ' ' : c == 0 ? '\x7f' : (char)c);
    }
    return tio__end_of_line(line, size) ? 1 : 0;
}

} // namespace

void tio_set_redirection(int flag)
{
    tio__s.redirection = flag != 0;
}

int tio_aborted(void)
{
    return tio__s.aborted;
}

namespace {
// Ctrl-C is a key of the line editor while it reads and the interrupt of
// the command that runs once the line is handed over.
struct tio__editing_keys_t {
    tio__editing_keys_t() { knltio_set_signal_keys(0); }
    ~tio__editing_keys_t() { knltio_set_signal_keys(1); }
    tio__editing_keys_t(const tio__editing_keys_t &) = delete;
    tio__editing_keys_t &operator=(const tio__editing_keys_t &) = delete;
};
} // namespace

int tio_read_line(char *line, int size, const char *prompt, void *)
{
    tio__ensure_started();
    const tio__editing_keys_t keys;
    tio__state_t &s = tio__s;
    if (line == nullptr || size < 1)
        return -1;
    s.aborted = 0;
    s.max = (size_t)size - 1 < CIF_TIO_LINE_MAX ? (size_t)size - 1 : CIF_TIO_LINE_MAX;
    s.prompt = prompt != nullptr ? prompt : "";
    s.console = knltio_is_console();
    s.interactive = s.console && ::isatty(STDOUT_FILENO) && !knltio_get_silent();
    if (s.console && knltio_get_window_size(&s.height, &s.width) && s.resize != nullptr)
        s.resize(s.height, s.width);
    tio__set_line(line);
    if (!s.console) {
        // No terminal output while a line of a file is read; back on once
        // it is complete.
        knltio_set_terminal_output(0);
        int rc;
        while ((rc = tio__read_plain(line, size)) == 0) {
        }
        knltio_set_terminal_output(1);
        return rc;
    }
    knltio_set_terminal_output(1);
    tio__redisplay();
    for (;;) {
        char kb[KNLTIO_MAX_SEQUENCE];
        const int n = tio__next_key(kb, sizeof kb);
        if (n < 0) {
            if (!knltio_is_console())
                return tio__read_plain(line, size) == 1 ? 1 : -1;
            line[0] = '\0';
            return -1;
        }
        const tio__outcome_t r = tio__process(kb, n);
        if (r == tio__abort) {
            tio__put("\n");
            tio_reset_key_state();
            line[0] = '\0';
            return -1;
        }
        if (r == tio__line_done && tio__end_of_line(line, size))
            return 1;
    }
}

int tio_get_key(int *key)
{
    char kb[KNLTIO_MAX_SEQUENCE];
    const int n = knltio_read_key(kb, sizeof kb);
    if (n <= 0 || key == nullptr)
        return 0;
    if (n == 1) {
        *key = (unsigned char)kb[0];
        return 1;
    }
    char seq[KNLTIO_MAX_SEQUENCE + 1];
    std::memcpy(seq, kb, (size_t)n);
    seq[n] = '\0';
    const uint32_t code = tio_key_for_sequence(seq);
    *key = code != 0 ? (int)(code + 256) : (unsigned char)kb[0];
    return 1;
}

void tio_wait_any_key(void)
{
    (void)knltio_put_string("press any key to continue ...");
    const tio__editing_keys_t keys;
    char kb[KNLTIO_MAX_SEQUENCE];
    (void)tio__next_key(kb, sizeof kb);
    (void)knltio_put_string("\n");
}

// ---- Start and end ------------------------------------------------------------------------

int tio_init_tio(int *width, int *height, tio_resize_routine_t resize, void *, int init_type)
{
    tio__ensure_started();
    tio__state_t &s = tio__s;
    if (!s.started) {
        // Only the screen's own rows are blanked here: a row below them is
        // blanked as the screen slides onto it, and the renditions start
        // as zeros (static storage).  Every command-line process starts
        // here, and the whole buffers would be half a megabyte of writes
        // to fresh pages.
        std::memset(tio__vs_text, ' ', (size_t)tio__rows * tio__cols);
        knltio_set_vscreen_rows(tio__vs_text, tio__vs_attr, tio__vs_buffer_rows);
        s.started = 1;
    }
    s.init_type = init_type;
    s.resize = resize;
    (void)knltio_init_term(init_type == 2 ? 2 : 1);
    (void)knltio_get_window_size(&s.height, &s.width);
    if (init_type == 2) {
        tio_history_load();
        (void)tio_load_termcap(std::getenv("TERM"));
        (void)knltio_screen_control(knltio_ctl_keypad_on, 0, 0);
        struct def_t {
            const char *key;
            const char *text;
        };
        static constexpr def_t defaults[] = {
            {"KP0", "MONITOR/RESUME"},    {"KP2", "SCROLL DOWN 1"},      {"KP4", "SCROLL LEFT 1"},
            {"KP5", "SCROLL HOME"},       {"KP6", "SCROLL RIGHT 1"},     {"KP8", "SCROLL UP 1"},
            {"GOLD_KP2", "SCROLL DOWN 10"}, {"GOLD_KP4", "SCROLL LEFT 10"}, {"GOLD_KP6", "SCROLL RIGHT 10"},
            {"GOLD_KP8", "SCROLL UP 10"}, {"F10", "Exit"},               {"F1", "HELP"},
        };
        for (const def_t &d : defaults)
            (void)tio_define_key(d.key, d.text, nullptr, "DEFAULT", TIO_KEY_TERMINATE);
    }
    if (width != nullptr)
        *width = s.width;
    if (height != nullptr)
        *height = s.height;
    return 1;
}

int tio_exit_tio(int init_type)
{
    if (init_type == 2) {
        if (tio_history_save() != ZEB_STS_OK)
            ZEB_TRACE(env_sbs_cif, "history file %.256s not written", tio_history_file_name());
    }
    return 1;
}
