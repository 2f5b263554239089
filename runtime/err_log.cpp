// The operator log: entries made of statuses and their arguments, written
// with a header line (time, node, process) to up to four log files of the
// node's log directory, the system's event log and the process's console.
//
// The destinations are node-wide settings (err_trace.cpp loads and saves
// them with the trace settings); this file keeps the process's copy, reads
// the argument lists, formats entries and writes them.
#include "runtime/err.h"

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/utl.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *err__missing_argument = "<ATTN: Missing Argument>";
constexpr size_t err__entry_size = ERR_LOG_TEXT_MAX + 1;
// A list is ended by -1; a caller that forgot it must not make us read on
// without end.
constexpr int err__max_statuses = 32;
constexpr size_t err__tag_size = 16;

struct err__out_t {
    char *buf;
    size_t size; // > 0
    size_t len;  // < size
};

void err__put_text(err__out_t &o, const char *s)
{
    size_t room = o.size - 1 - o.len;
    size_t n = std::strlen(s);
    if (n > room)
        n = room;
    std::memcpy(o.buf + o.len, s, n);
    o.len += n;
    o.buf[o.len] = '\0';
}

void err__put_char(err__out_t &o, char ch)
{
    if (o.len + 1 < o.size) {
        o.buf[o.len++] = ch;
        o.buf[o.len] = '\0';
    }
}

// Formats one conversion straight into the output, with its "*" values.
template <typename T>
void err__put_value(err__out_t &o, const char *convspec, int nstars, const int *stars, T value)
{
    size_t room = o.size - o.len;
    int n;
    if (nstars == 0)
        n = std::snprintf(o.buf + o.len, room, convspec, value);
    else if (nstars == 1)
        n = std::snprintf(o.buf + o.len, room, convspec, stars[0], value);
    else
        n = std::snprintf(o.buf + o.len, room, convspec, stars[0], stars[1], value);
    if (n < 0) {
        o.buf[o.len] = '\0';
        return;
    }
    o.len += (size_t)n < room ? (size_t)n : room - 1;
}

// A number passed where a text is expected must not be followed.
const char *err__safe_text(const char *s)
{
    return (uintptr_t)s < 4096 ? "(null)" : s;
}

// Reads the argument of one conversion as its letter and size ask.
void err__put_argument(err__out_t &o, const char *convspec, const err_conversion_t &c, va_list &ap)
{
    int stars[2] = {0, 0};
    for (int i = 0; i < c.stars; i++)
        stars[i] = va_arg(ap, int);
    switch (c.conv) {
    case 'd':
    case 'i':
        switch (c.size) {
        case 'l': err__put_value(o, convspec, c.stars, stars, va_arg(ap, long)); break;
        case 'q': err__put_value(o, convspec, c.stars, stars, va_arg(ap, long long)); break;
        case 'z': err__put_value(o, convspec, c.stars, stars, va_arg(ap, ptrdiff_t)); break;
        case 'j': err__put_value(o, convspec, c.stars, stars, va_arg(ap, intmax_t)); break;
        case 't': err__put_value(o, convspec, c.stars, stars, va_arg(ap, ptrdiff_t)); break;
        default: err__put_value(o, convspec, c.stars, stars, va_arg(ap, int)); break;
        }
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        switch (c.size) {
        case 'l': err__put_value(o, convspec, c.stars, stars, va_arg(ap, unsigned long)); break;
        case 'q': err__put_value(o, convspec, c.stars, stars, va_arg(ap, unsigned long long)); break;
        case 'z': err__put_value(o, convspec, c.stars, stars, va_arg(ap, size_t)); break;
        case 'j': err__put_value(o, convspec, c.stars, stars, va_arg(ap, uintmax_t)); break;
        case 't': err__put_value(o, convspec, c.stars, stars, va_arg(ap, size_t)); break;
        default: err__put_value(o, convspec, c.stars, stars, va_arg(ap, unsigned int)); break;
        }
        break;
    case 'c':
        err__put_value(o, convspec, c.stars, stars, va_arg(ap, int));
        break;
    case 's':
        err__put_value(o, convspec, c.stars, stars, err__safe_text(va_arg(ap, const char *)));
        break;
    case 'p':
        err__put_value(o, convspec, c.stars, stars, va_arg(ap, void *));
        break;
    default: // e E f F g G a A
        if (c.size == 'L')
            err__put_value(o, convspec, c.stars, stars, va_arg(ap, long double));
        else
            err__put_value(o, convspec, c.stars, stars, va_arg(ap, double));
        break;
    }
}

// ---- argument slots of an entry ----

// One argument of an entry, read by the conversion of its message text.
struct err__slot_t {
    char kind; // 0 empty, 'i' signed, 'u' unsigned, 'f' double, 'L' long double, 's' text, 'p' pointer
    union {
        long long i;
        unsigned long long u;
        double f;
        long double ld;
        const void *p;
    };
};

struct err__slots_t {
    err__slot_t slot[ERR_LOG_MAX_ARGS];
    uint32_t used; // slots filled, at most ERR_LOG_MAX_ARGS
};

void err__keep(err__slots_t &a, const err__slot_t &s)
{
    // Arguments beyond the tenth are read (the list goes on behind them)
    // but not kept.
    if (a.used < ERR_LOG_MAX_ARGS)
        a.slot[a.used++] = s;
}

void err__read_signed(err__slots_t &a, long long v)
{
    err__slot_t s{};
    s.kind = 'i';
    s.i = v;
    err__keep(a, s);
}

void err__read_unsigned(err__slots_t &a, unsigned long long v)
{
    err__slot_t s{};
    s.kind = 'u';
    s.u = v;
    err__keep(a, s);
}

// Reads the arguments of a message text from the list, each as its
// conversion asks.
void err__read_arguments(err__slots_t &a, const char *text, uint32_t nargs, va_list &ap)
{
    uint32_t left = nargs;
    for (const char *p = text; *p != '\0' && left > 0;) {
        if (*p != '%') {
            p++;
            continue;
        }
        err_conversion_t c = err_parse_conversion(p);
        p += c.length;
        if (c.conv == 0 || c.conv == '%')
            continue;
        for (int k = 0; k < c.stars && left > 0; k++, left--)
            err__read_signed(a, va_arg(ap, int));
        if (left == 0)
            break;
        left--;
        err__slot_t s{};
        switch (c.conv) {
        case 'd':
        case 'i':
            switch (c.size) {
            case 'l': err__read_signed(a, va_arg(ap, long)); break;
            case 'q': err__read_signed(a, va_arg(ap, long long)); break;
            case 'z':
            case 't': err__read_signed(a, va_arg(ap, ptrdiff_t)); break;
            case 'j': err__read_signed(a, va_arg(ap, intmax_t)); break;
            default: err__read_signed(a, va_arg(ap, int)); break;
            }
            break;
        case 'c':
            err__read_signed(a, va_arg(ap, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (c.size) {
            case 'l': err__read_unsigned(a, va_arg(ap, unsigned long)); break;
            case 'q': err__read_unsigned(a, va_arg(ap, unsigned long long)); break;
            case 'z':
            case 't': err__read_unsigned(a, va_arg(ap, size_t)); break;
            case 'j': err__read_unsigned(a, va_arg(ap, uintmax_t)); break;
            default: err__read_unsigned(a, va_arg(ap, unsigned int)); break;
            }
            break;
        case 's':
            s.kind = 's';
            s.p = va_arg(ap, const char *);
            err__keep(a, s);
            break;
        case 'p':
            s.kind = 'p';
            s.p = va_arg(ap, void *);
            err__keep(a, s);
            break;
        default:
            if (c.size == 'L') {
                s.kind = 'L';
                s.ld = va_arg(ap, long double);
            } else {
                s.kind = 'f';
                s.f = va_arg(ap, double);
            }
            err__keep(a, s);
            break;
        }
    }
    // A text with fewer conversions than its count (never in our tables)
    // still has its arguments in the list: take them as numbers.
    while (left-- > 0)
        err__read_signed(a, va_arg(ap, int));
}

// Prints one conversion with the next slots; a slot that is missing or of
// the wrong kind prints the missing-argument text instead.
void err__put_slot(err__out_t &o, const char *spec_in, const err_conversion_t &c, const err__slots_t &a,
                   uint32_t &next)
{
    int stars[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < c.stars; k++) {
        if (next < a.used && (a.slot[next].kind == 'i' || a.slot[next].kind == 'u'))
            stars[k] = (int)a.slot[next].i;
        else
            ok = false;
        next++;
    }
    const err__slot_t *s = next < a.used ? &a.slot[next] : nullptr;
    next++;
    if (!ok || s == nullptr || s->kind == 0) {
        err__put_text(o, err__missing_argument);
        return;
    }
    // Integers are printed through "ll" after the cast their size asks, so
    // one slot type serves every size.
    char convspec[40];
    size_t n = 0;
    for (const char *p = spec_in; *p != '\0' && n + 3 < sizeof convspec; p++) {
        bool size_letter = p != spec_in && p[1] != '\0' && std::strchr("hlLqjzt", *p) != nullptr;
        bool integer = std::strchr("diouxX", c.conv) != nullptr;
        if (integer && size_letter)
            continue;
        if (integer && p[1] == '\0') {
            convspec[n++] = 'l';
            convspec[n++] = 'l';
        }
        convspec[n++] = *p;
    }
    convspec[n] = '\0';
    switch (c.conv) {
    case 'd':
    case 'i': {
        if (s->kind != 'i' && s->kind != 'u')
            break;
        long long v = s->i;
        switch (c.size) {
        case 'H': v = (signed char)v; break; // NOLINT(bugprone-signed-char-misuse): %hhd is signed
        case 'h': v = (short)v; break;
        case 0: v = (int)v; break;
        default: break;
        }
        err__put_value(o, convspec, c.stars, stars, v);
        return;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
        if (s->kind != 'i' && s->kind != 'u')
            break;
        unsigned long long v = s->u;
        switch (c.size) {
        case 'H': v = (unsigned char)v; break;
        case 'h': v = (unsigned short)v; break;
        case 0: v = (unsigned int)v; break;
        default: break;
        }
        err__put_value(o, convspec, c.stars, stars, v);
        return;
    }
    case 'c':
        if (s->kind != 'i' && s->kind != 'u')
            break;
        err__put_value(o, convspec, c.stars, stars, (int)s->i);
        return;
    case 's':
        if (s->kind != 's')
            break;
        err__put_value(o, convspec, c.stars, stars, err__safe_text(static_cast<const char *>(s->p)));
        return;
    case 'p':
        if (s->kind != 'p' && s->kind != 's')
            break;
        err__put_value(o, convspec, c.stars, stars, s->p);
        return;
    default:
        if (s->kind != 'f' && s->kind != 'L')
            break;
        if (c.size == 'L')
            err__put_value(o, convspec, c.stars, stars, s->kind == 'L' ? s->ld : (long double)s->f);
        else
            err__put_value(o, convspec, c.stars, stars, s->kind == 'f' ? s->f : (double)s->ld);
        return;
    }
    err__put_text(o, err__missing_argument);
}

// Walks a message line (a printf format): plain text and "%%" go to o as
// they are, and each conversion that takes arguments is handed to put as
// (convspec, c), convspec being its own text, NUL-ended, or nullptr when
// that text is too long to copy. put reads the argument(s) and prints.
template <typename put_t>
void err__walk_format(err__out_t &o, const char *line, put_t &&put)
{
    for (const char *p = line; *p != '\0';) {
        if (*p != '%') {
            err__put_char(o, *p++);
            continue;
        }
        err_conversion_t c = err_parse_conversion(p);
        if (c.conv == 0) {
            err__put_char(o, *p++);
            continue;
        }
        if (c.conv == '%') {
            err__put_char(o, '%');
            p += c.length;
            continue;
        }
        char convspec[32];
        const bool fits = c.length < sizeof convspec;
        if (fits) {
            std::memcpy(convspec, p, c.length);
            convspec[c.length] = '\0';
        }
        put(fits ? convspec : nullptr, c);
        p += c.length;
    }
}

// Formats a message line (a printf format) with slots first .. of a.
void err__format_line(err__out_t &o, const char *line, const err__slots_t &a, uint32_t first)
{
    uint32_t next = first;
    err__walk_format(o, line, [&](const char *convspec, const err_conversion_t &c) {
        if (convspec == nullptr) {
            err__put_text(o, err__missing_argument);
            next += 1u + c.stars;
            return;
        }
        err__put_slot(o, convspec, c, a, next);
    });
}

// ---- process state ----

char err__node_name[ERR_NODE_NAME_SIZE + 1] = "node?";
char err__process_string[ERR_NODE_NAME_SIZE + 1];
char err__tag[err__tag_size];
char err__long_tag[err__tag_size];
err_log_data_t err__log_data;
const char *err__file_names[ERR_LOG_MAX_FILES + 1];
bool err__output_busy;

bool err__fixed_clock;
int64_t err__fixed_seconds;
int32_t err__fixed_nanoseconds;
#ifdef ZEB_FAULT_INJECTION
err_test_event_sink_t err__event_sink;
#endif

void err__event_log(uint32_t severity, const char *text)
{
#ifdef ZEB_FAULT_INJECTION
    if (err__event_sink != nullptr) {
        err__event_sink(severity, text);
        return;
    }
#endif
    (void)knl_report_event_log(severity, text); // the last resort: nowhere left to report to
}

// The process's console is its standard error stream: the product's
// processes have no terminal of their own once started, and the standard
// output of the command-line program belongs to command output.
bool err__is_console_name(const char *name)
{
    return utl_str_equal_nocase(name, "SYS$OUTPUT") || utl_str_equal_nocase(name, "stderr") ||
           utl_str_equal_nocase(name, "stdout");
}

void err__console_write(const char *text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Entries reach the console when the list names it, and also when the
// process has no destination at all: a message an operator must see is
// never dropped without a trace.
bool err__wants_console(const err_log_data_t &d)
{
    bool any_file = false;
    for (uint32_t i = 0; i < d.num_files && i < ERR_LOG_MAX_FILES; i++) {
        const char *name = d.file_list[i];
        if (name[0] == '\0')
            break;
        if (err__is_console_name(name))
            return true;
        any_file = true;
    }
    return !any_file && !d.output_to_console;
}

// The output proper; console_line NULL means header + text.
[[nodiscard]] zeb_status_t err__log_output(uint32_t severity, const char *text, const char *header,
                             const char *console_line)
{
    if (err__output_busy)
        return ZEB_STS_OK;
    err__output_busy = true;
    if (text == nullptr)
        text = "";
    if (err__log_data.output_to_console)
        err__event_log(severity <= (uint32_t)ZEB_SEV_F ? severity : (uint32_t)ZEB_SEV_I, text);

    static char whole[ERR_LOG_TEXT_MAX + 2 * ERR_LOG_NAME_SIZE + 8];
    std::snprintf(whole, sizeof whole, "%s%s\n", header != nullptr ? header : "", text);
    if (err__wants_console(err__log_data))
        err__console_write(console_line != nullptr ? console_line : whole);
    zeb_status_t sts = err_log_to_files(whole);
    err__output_busy = false;
    return sts;
}

// The argument item of a status: the registered one, else the one this
// library defines, so that the list is read right even before the table is
// registered (the text printed is then the fallback line).
const err_msg_item_t *err__list_item(zeb_status_t status)
{
    const err_msg_item_t *it = err_find_message(status);
    if (it != nullptr)
        return it;
    const err_msg_table_t *t = err_builtin_messages(ZEB_STS_SBS(status));
    int32_t n = ZEB_STS_MSGNO(status);
    if (t == nullptr || t->items == nullptr || n < t->lowest || n > t->highest)
        return nullptr;
    it = &t->items[n - t->lowest];
    return it->name != nullptr && it->name[0] != '\0' ? it : nullptr;
}

// Severity of an entry: the worst of W, E and F; else the last S or I;
// S for an empty list.
struct err__severity_t {
    int worst = -1;
    int last_good = ZEB_SEV_S;
    void add(uint32_t sev)
    {
        if (sev == ZEB_SEV_W || sev == ZEB_SEV_E || sev == ZEB_SEV_F) {
            if ((int)sev > worst)
                worst = (int)sev;
        } else {
            last_good = (int)sev;
        }
    }
    uint32_t value() const { return worst >= 0 ? (uint32_t)worst : (uint32_t)last_good; }
};

// The directory of the log files: the node's root + ERR_LOG_DIRECTORY,
// normalized, without the trailing '/'.
bool err__log_directory(char *out, uint32_t size)
{
    char made[2 * KNL_FILE_PATH_MAX];
    std::snprintf(made, sizeof made, "%s%s", knl_get_root_directory(), ERR_LOG_DIRECTORY);
    // A directory that cannot be made shows as the failure to open a file in it.
    (void)knl_create_directory(made);
    return zeb_sts_ok(knl_confine_path(ERR_LOG_DIRECTORY, out, size));
}

} // namespace

// ---- formatter of one status (the single-status form) ----

size_t err_vformat_message(char *buf, size_t size, zeb_status_t status, va_list ap)
{
    if (buf == nullptr || size == 0)
        return 0;
    err__out_t o{buf, size, 0};
    buf[0] = '\0';

    uint16_t nargs = 0;
    // The line lives in a buffer the next look-up overwrites: keep a copy.
    char line[ERR_MESSAGE_LINE_SIZE];
    std::snprintf(line, sizeof line, "%s", err__get_message_text(status, &nargs, nullptr));

    va_list args;
    va_copy(args, ap);
    unsigned left = nargs;
    err__walk_format(o, line, [&](const char *convspec, const err_conversion_t &c) {
        // Only the message's own count of arguments is read; a line that
        // asks for more (the fallback lines take none) shows the gap.
        if (left < 1u + c.stars) {
            err__put_text(o, err__missing_argument);
            left = 0;
            return;
        }
        left -= 1u + c.stars;
        if (convspec == nullptr) {
            err__put_text(o, err__missing_argument);
            return;
        }
        err__put_argument(o, convspec, c, args);
    });
    va_end(args);
    return o.len;
}

size_t err_format_message(char *buf, size_t size, zeb_status_t status, ...)
{
    va_list ap;
    va_start(ap, status);
    size_t n = err_vformat_message(buf, size, status, ap);
    va_end(ap);
    return n;
}

// ---- clock, names and tags ----

void err_get_clock(int64_t *seconds, int32_t *nanoseconds)
{
    if (err__fixed_clock) {
        *seconds = err__fixed_seconds;
        *nanoseconds = err__fixed_nanoseconds;
        return;
    }
    knl_timespec_t now{};
    knl_gettime(&now);
    *seconds = now.seconds;
    *nanoseconds = now.nanoseconds;
}

void err_format_time_text(char *buf, size_t size)
{
    int64_t secs = 0;
    int32_t nsec = 0;
    err_get_clock(&secs, &nsec);
    std::time_t t = (std::time_t)secs;
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[32], year[16], clock[48];
    std::strftime(day, sizeof day, "%a %b %d", &tm);
    std::strftime(year, sizeof year, "%Y", &tm);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%09u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (unsigned)nsec);
    clock[12] = '\0'; // three digits of the fraction
    std::snprintf(buf, size, "%s %s %s", day, clock, year);
}

zeb_status_t err_first_call_nodename(void)
{
    knl_lock_system_name(err__node_name, sizeof err__node_name);
    if (err__node_name[0] == '\0')
        std::snprintf(err__node_name, sizeof err__node_name, "%s", "node?");
    return ZEB_STS_OK;
}

const char *err_get_node_name(void)
{
    return err__node_name;
}

const char *err_get_process_string(void)
{
    // Asked each time: a forked child has a number of its own.
    if (!zeb_sts_ok(knl_file_substitute_pid("%PID%", err__process_string, sizeof err__process_string)))
        err__process_string[0] = '\0';
    return err__process_string;
}

void err_set_process_tags(const char *long_tag, const char *short_tag)
{
    std::snprintf(err__long_tag, sizeof err__long_tag, "%s", long_tag != nullptr ? long_tag : "");
    std::snprintf(err__tag, sizeof err__tag, "%s", short_tag != nullptr ? short_tag : "");
}

const char *err_get_process_tag(void)
{
    return err__tag;
}

const char *err_get_process_long_tag(void)
{
    return err__long_tag;
}

#ifdef ZEB_FAULT_INJECTION
void err_test_set_clock(int enable, int64_t seconds, int32_t nanoseconds)
{
    err__fixed_clock = enable != 0;
    err__fixed_seconds = seconds;
    err__fixed_nanoseconds = nanoseconds;
}

void err_test_set_node_name(const char *name)
{
    std::snprintf(err__node_name, sizeof err__node_name, "%s", name != nullptr ? name : "node?");
}

void err_test_set_event_sink(err_test_event_sink_t sink)
{
    err__event_sink = sink;
}
#endif

// ---- destinations ----

err_log_data_t *err_get_log_data(void)
{
    err_load_settings();
    return &err__log_data;
}

const char *const *err_get_log_file_names(void)
{
    err_load_settings();
    for (uint32_t i = 0; i < ERR_LOG_MAX_FILES; i++)
        err__file_names[i] = i < err__log_data.num_files && err__log_data.file_list[i][0] != '\0'
                                 ? err__log_data.file_list[i]
                                 : nullptr;
    err__file_names[ERR_LOG_MAX_FILES] = nullptr;
    return err__file_names;
}

void err_log_event(uint32_t severity, const char *text)
{
    err__event_log(severity, text);
}

int err_log_output_busy(void)
{
    return err__output_busy ? 1 : 0;
}

// A log file name from outside (an operator, the parameter store) to the
// absolute path it stands for, inside the log directory; false when it
// lies elsewhere.  The log directory keeps the files apart from the
// node's other files (the parameter store, the registry file, journals),
// which a log file name must never reach.
int err_log_confine_name(const char *name, char *out, uint32_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (name == nullptr || name[0] == '\0' || out == nullptr || size == 0 ||
        std::strlen(name) >= ERR_LOG_NAME_SIZE)
        return false;
    char dir[KNL_FILE_PATH_MAX];
    if (!err__log_directory(dir, sizeof dir))
        return false;
    char candidate[2 * ERR_LOG_NAME_SIZE];
    std::snprintf(candidate, sizeof candidate, "%s%s", name[0] == '/' ? "" : ERR_LOG_DIRECTORY, name);
    char path[KNL_FILE_PATH_MAX];
    if (!zeb_sts_ok(knl_confine_path(candidate, path, sizeof path)))
        return false;
    size_t n = std::strlen(dir);
    if (std::strncmp(path, dir, n) != 0 || path[n] != '/' || path[n + 1] == '\0')
        return false;
    if (std::strlen(path) >= size)
        return false;
    std::memcpy(out, path, std::strlen(path) + 1);
    return true;
}

// Takes the destinations as loaded from the node parameter store (names
// checked again: the store is shared with every process of the node's
// group).
void err_log_take_settings(int to_event_log, int to_tty, const char (*names)[ERR_LOG_NAME_SIZE],
                           uint32_t count)
{
    err_log_data_t d{};
    d.output_to_console = to_event_log ? 1 : 0;
    d.output_to_tty = to_tty ? 1 : 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && i < ERR_LOG_MAX_FILES; i++) {
        const char *name = names[i];
        if (name[0] == '\0')
            break;
        if (err__is_console_name(name)) {
            std::snprintf(d.file_list[n++], ERR_LOG_NAME_SIZE, "%s", name);
        } else if (err_log_confine_name(name, d.file_list[n], ERR_LOG_NAME_SIZE)) {
            n++;
        } else {
            ZEB_TRACE(env_sbs_err, "log file name refused: %.255s", name);
        }
    }
    d.num_files = (uint16_t)n;
    err__log_data = d;
}

zeb_status_t err_set_log_files(int to_event_log, int to_tty, int open_for_write, const char *file1,
                               const char *file2, const char *file3, const char *file4,
                               const char **bad_name)
{
    // Saving writes every setting: start from the node's current ones.
    err_load_settings();
    const char *names[ERR_LOG_MAX_FILES] = {file1, file2, file3, file4};
    for (const char *name : names) {
        if (name != nullptr && std::strlen(name) >= ERR_LOG_NAME_SIZE) {
            if (bad_name != nullptr)
                *bad_name = name;
            return ERR_STS_BADFILE;
        }
    }
    char paths[ERR_LOG_MAX_FILES][ERR_LOG_NAME_SIZE] = {};
    uint32_t count = 0;
    for (const char *name : names) {
        if (name == nullptr || name[0] == '\0')
            break;
        if (err__is_console_name(name)) {
            std::snprintf(paths[count++], ERR_LOG_NAME_SIZE, "%s", name);
            continue;
        }
        if (!err_log_confine_name(name, paths[count], ERR_LOG_NAME_SIZE) ||
            !zeb_sts_ok(knl_open_file_check(paths[count], open_for_write))) {
            ZEB_TRACE(env_sbs_err, "log file refused: %.255s", name);
            if (bad_name != nullptr)
                *bad_name = name;
            return ERR_STS_BADFILE;
        }
        count++;
    }
    err_log_data_t d{};
    d.output_to_console = to_event_log ? 1 : 0;
    d.output_to_tty = to_tty ? 1 : 0;
    d.num_files = (uint16_t)count;
    std::memcpy(d.file_list, paths, sizeof paths);
    err__log_data = d;
    return err_save_settings();
}

// ---- writing ----

zeb_status_t err_log_to_files(const char *text)
{
    // An entry the log-file layer writes about itself (from inside the
    // write below) would enter that layer again: it reaches the event log
    // and the console only.
    static bool writing;
    if (text == nullptr || writing)
        return ZEB_STS_OK;
    if (text[0] == '%' && text[1] == '%')
        text++;
    writing = true;
    zeb_status_t sts = ZEB_STS_OK;
    for (uint32_t i = 0; i < err__log_data.num_files && i < ERR_LOG_MAX_FILES; i++) {
        const char *name = err__log_data.file_list[i];
        if (name[0] == '\0')
            break;
        if (err__is_console_name(name))
            continue;
        if (!zeb_sts_ok(knl_write_to_log_file(name, text))) {
            sts = ERR_STS_LOGFILEWRITE;
            break;
        }
    }
    writing = false;
    return sts;
}

zeb_status_t err_log_output(uint32_t severity, const char *text, const char *header)
{
    return err__log_output(severity, text, header, nullptr);
}

namespace {

// The header of an entry: tag, then time, node and process in the
// LOGFILENT line, and "\n".
void err__header_line(const char *when, char *out, size_t size)
{
    err__slots_t hdr_args{};
    const char *hdr_values[] = {when, err__node_name, err_get_process_string()};
    for (const char *v : hdr_values) {
        err__slot_t sl{};
        sl.kind = 's';
        sl.p = v;
        err__keep(hdr_args, sl);
    }
    char header[ERR_MESSAGE_LINE_SIZE];
    err__out_t h{header, sizeof header, 0};
    header[0] = '\0';
    err__format_line(h, err__get_message_text(ZEB_STS_LOGFILENT, nullptr, nullptr), hdr_args, 0);
    std::snprintf(out, size, "%s%s\n", err__tag, header);
}

} // namespace

size_t err_format_log_entry(char *buf, size_t size, zeb_status_t status, ...)
{
    if (buf == nullptr || size == 0)
        return 0;
    char when[64];
    err_format_time_text(when, sizeof when);
    char header_line[ERR_MESSAGE_LINE_SIZE + err__tag_size + 2];
    err__header_line(when, header_line, sizeof header_line);
    char text[ERR_MESSAGE_LINE_SIZE];
    va_list ap;
    va_start(ap, status);
    (void)err_vformat_message(text, sizeof text, status, ap);
    va_end(ap);
    int n = std::snprintf(buf, size, "%s%s\n", header_line, text);
    return n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
}

zeb_status_t err_write_operator_log(zeb_status_t status, ...)
{
    err_load_settings();

    // The message lines, each with its first slot.
    char lines[err__entry_size];
    uint32_t line_start[err__max_statuses];
    uint32_t line_slot[err__max_statuses];
    uint32_t nlines = 0;
    size_t used = 0;
    lines[0] = '\0';
    err__slots_t args{};
    err__severity_t severity;

    va_list ap;
    va_start(ap, status);
    zeb_status_t s = status;
    for (int k = 0; s != -1 && k < err__max_statuses; k++) {
        const err_msg_item_t *item = err__list_item(s);
        uint16_t n = item != nullptr ? item->nargs : 0;
        uint32_t own = ZEB_STS_SEV(s) <= (uint32_t)ZEB_SEV_F ? ZEB_STS_SEV(s) : (uint32_t)ZEB_SEV_F;
        severity.add(item != nullptr ? item->severity : own);

        const char *line = err__get_message_text(s, nullptr, nullptr);
        line_start[nlines] = (uint32_t)used;
        line_slot[nlines] = args.used;
        nlines++;
        int w = std::snprintf(lines + used, sizeof lines - used, "%s", line);
        used += w < 0 ? 0 : ((size_t)w < sizeof lines - used ? (size_t)w : sizeof lines - used - 1);
        if (used + 1 < sizeof lines)
            used++; // each line keeps its terminator

        if (n > 0) {
            int c = va_arg(ap, int);
            if (c != (int)n) {
                va_end(ap);
                char code[ERR_CODE_NAME_MAX + 1];
                std::snprintf(code, sizeof code, "%s", err_get_code_text(s));
                zeb_status_t bad = c < (int)n ? ERR_STS_TOOFEWARGS : ERR_STS_TOOMANYARGS;
                ERR_LOG(bad, code, (int)n, c);
                return bad;
            }
            err__read_arguments(args, item->text, n, ap);
        }
        s = va_arg(ap, int);
    }
    va_end(ap);

    // The text: the lines joined by newlines, each with its own arguments.
    char text[err__entry_size];
    err__out_t o{text, sizeof text, 0};
    text[0] = '\0';
    for (uint32_t i = 0; i < nlines; i++) {
        if (i > 0)
            err__put_char(o, '\n');
        err__format_line(o, lines + line_start[i], args, line_slot[i]);
    }

    char when[64];
    err_format_time_text(when, sizeof when);
    char header_line[ERR_MESSAGE_LINE_SIZE + err__tag_size + 2];
    err__header_line(when, header_line, sizeof header_line);

    char console[err__entry_size + 96];
    std::snprintf(console, sizeof console, "%s%s %s\n", err__tag, when, text);
    // A log file that cannot be written has said so on the event log and
    // the console already; the entry has nowhere else to go.
    (void)err__log_output(severity.value(), text, header_line, console);

    // An application may end at any moment without the last calls: its
    // entries must be on disk at once.
    if (env_get_process_role() == env_role_application)
        knl_flush_all_log_buffers();
    return ZEB_STS_OK;
}
