// The exception handler and its error log.  It runs once, at the end of a
// process's life, possibly in a signal handler on a broken heap: so it
// formats into stack buffers with its own small formatter, writes with
// write(2), and keeps the calls into the rest of the library (the dump of
// every subsystem, the last calls) for the end, under a watchdog.
#include "knl/knl_exc.h"
#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_tio.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm_dump.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// ---- Tables ---------------------------------------------------------------

struct knl_exc__code_text_t {
    uint32_t code;
    const char *text;
};
// Codes whose text is fixed; the access violation and the raised codes are
// formatted with their parameters.
constexpr knl_exc__code_text_t knl_exc__texts[] = {
    {KNL_EXC_DATATYPE_MISALIGNMENT, "DATATYPE_MISALIGNMENT"},
    {KNL_EXC_BREAKPOINT, "BREAKPOINT"},
    {KNL_EXC_SINGLE_STEP, "SINGLE_STEP"},
    {KNL_EXC_IN_PAGE_ERROR, "IN_PAGE_ERROR"},
    {KNL_EXC_ILLEGAL_INSTRUCTION, "ILLEGAL_INSTRUCTION"},
    {KNL_EXC_NONCONTINUABLE, "NONCONTINUABLE_EXCEPTION"},
    {KNL_EXC_INVALID_DISPOSITION, "INVALID_DISPOSITION"},
    {KNL_EXC_ARRAY_BOUNDS_EXCEEDED, "ARRAY_BOUNDS_EXCEEDED"},
    {KNL_EXC_FLT_DENORMAL_OPERAND, "FLT_DENORMAL_OPERAND"},
    {KNL_EXC_FLT_DIVIDE_BY_ZERO, "FLT_DIVIDE_BY_ZERO"},
    {KNL_EXC_FLT_INEXACT_RESULT, "FLT_INEXACT_RESULT"},
    {KNL_EXC_FLT_INVALID_OPERATION, "FLT_INVALID_OPERATION"},
    {KNL_EXC_FLT_OVERFLOW, "FLT_OVERFLOW"},
    {KNL_EXC_FLT_STACK_CHECK, "FLT_STACK_CHECK"},
    {KNL_EXC_FLT_UNDERFLOW, "FLT_UNDERFLOW"},
    {KNL_EXC_INT_DIVIDE_BY_ZERO, "INT_DIVIDE_BY_ZERO"},
    {KNL_EXC_INT_OVERFLOW, "INT_OVERFLOW"},
    {KNL_EXC_PRIV_INSTRUCTION, "PRIV_INSTRUCTION"},
    {KNL_EXC_STACK_OVERFLOW, "STACK_OVERFLOW"},
};

// Hardware faults as exception codes: the first row matching the signal and
// its si_code wins; si_code 0 in a row matches any.
struct knl_exc__signal_code_t {
    int sig;
    int si_code;
    uint32_t code;
};
constexpr knl_exc__signal_code_t knl_exc__signal_codes[] = {
    {SIGSEGV, 0, KNL_EXC_ACCESS_VIOLATION},
    {SIGBUS, BUS_ADRALN, KNL_EXC_DATATYPE_MISALIGNMENT},
    {SIGBUS, 0, KNL_EXC_IN_PAGE_ERROR}, // a mapped file's page that cannot be read
    {SIGFPE, FPE_INTDIV, KNL_EXC_INT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_INTOVF, KNL_EXC_INT_OVERFLOW},
    {SIGFPE, FPE_FLTDIV, KNL_EXC_FLT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_FLTOVF, KNL_EXC_FLT_OVERFLOW},
    {SIGFPE, FPE_FLTUND, KNL_EXC_FLT_UNDERFLOW},
    {SIGFPE, FPE_FLTRES, KNL_EXC_FLT_INEXACT_RESULT},
    {SIGFPE, FPE_FLTINV, KNL_EXC_FLT_INVALID_OPERATION},
    {SIGFPE, FPE_FLTSUB, KNL_EXC_ARRAY_BOUNDS_EXCEEDED},
    {SIGFPE, 0, KNL_EXC_FLT_INVALID_OPERATION},
    {SIGILL, ILL_PRVOPC, KNL_EXC_PRIV_INSTRUCTION},
    {SIGILL, ILL_PRVREG, KNL_EXC_PRIV_INSTRUCTION},
    {SIGILL, 0, KNL_EXC_ILLEGAL_INSTRUCTION},
};

constexpr int knl_exc__signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t knl_exc__nsignals = sizeof knl_exc__signals / sizeof knl_exc__signals[0];

// "Exception process": the process kind by role.
constexpr const char *knl_exc__role_kinds[] = {"application", "cli", "csv", "acp", "zebd"};
static_assert(sizeof knl_exc__role_kinds / sizeof knl_exc__role_kinds[0] == env_role_zebd + 1,
              "one kind per process role");

constexpr const char *knl_exc__weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *knl_exc__months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int knl_exc__label_width = 35;
// Only the socket library of the other platform had a description; its
// counter is a text pointer that is 0 here.
constexpr int knl_exc__description_max = 95;
// The system's processor code of x86-64 processors.
constexpr int32_t knl_exc__processor_x8664 = 8664;
// A fault this close below the stack pointer is the stack running out.
constexpr uintptr_t knl_exc__stack_probe_span = 65536;
constexpr uintptr_t knl_exc__stack_above_sp = 4096;
// Room for the handler's own frames before the failing one.
constexpr int knl_exc__frame_slack = 64;
constexpr size_t knl_exc__altstack_size = 256 * 1024;
constexpr int32_t knl_exc__watchdog_default = 60;

// ---- State ----------------------------------------------------------------

// Worked out at install, so that the handler need not ask the system.
constexpr size_t KNL_EXC_PATH_SIZE = 512;

struct knl_exc__static_t {
    char program[512];
    char module[512];
    uintptr_t module_base;
    int32_t processors;
    int32_t processor_type;
    long tz_offset; // seconds east of UTC
    uint32_t watchdog_secs;
    int installed;
    knl_exception_hook_t old_hook;
    struct sigaction old_actions[knl_exc__nsignals];
    void *altstack;
    stack_t old_altstack;
};
knl_exc__static_t knl_exc__st;

knl_exc_services_t knl_exc__services;

// The exception being handled: kept for the life of the process.
knl_exception_info_t knl_exc__record;
knl_exception_context_t knl_exc__context;

char knl_exc__text[2048];

// The thread writing the report (0: none).  A second fault in that thread
// ends the process at once; another thread's fault waits for the first.
std::atomic<pid_t> knl_exc__active{0};
volatile sig_atomic_t knl_exc__final_signal = SIGABRT;

// ---- Formatting without the C library's formatter ---------------------------

struct knl_exc__out_t {
    char *buf;
    size_t size; // > 0
    size_t len;  // < size; buf[len] == 0
};

void knl_exc__out_init(knl_exc__out_t &o, char *buf, size_t size)
{
    o.buf = buf;
    o.size = size;
    o.len = 0;
    buf[0] = '\0';
}

void knl_exc__putn(knl_exc__out_t &o, const char *s, size_t max)
{
    if (s == nullptr)
        s = "(null)";
    for (size_t i = 0; i < max && s[i] != '\0' && o.len + 1 < o.size; i++)
        o.buf[o.len++] = s[i];
    o.buf[o.len] = '\0';
}

void knl_exc__puts(knl_exc__out_t &o, const char *s)
{
    knl_exc__putn(o, s, (size_t)-1);
}

void knl_exc__putc(knl_exc__out_t &o, char c, size_t count = 1)
{
    for (size_t i = 0; i < count && o.len + 1 < o.size; i++)
        o.buf[o.len++] = c;
    o.buf[o.len] = '\0';
}

void knl_exc__putu(knl_exc__out_t &o, uint64_t v, int width = 0)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (width > n)
        knl_exc__putc(o, ' ', (size_t)(width - n));
    while (n > 0)
        knl_exc__putc(o, digits[--n]);
}

void knl_exc__putd(knl_exc__out_t &o, int64_t v)
{
    if (v < 0) {
        knl_exc__putc(o, '-');
        knl_exc__putu(o, 0 - (uint64_t)v);
    } else {
        knl_exc__putu(o, (uint64_t)v);
    }
}

void knl_exc__putx(knl_exc__out_t &o, uint64_t v, bool upper, int min_digits = 1)
{
    const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[20];
    int n = 0;
    do {
        digits[n++] = hex[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n < min_digits && n < (int)sizeof digits)
        digits[n++] = '0';
    while (n > 0)
        knl_exc__putc(o, digits[--n]);
}

void knl_exc__put2(knl_exc__out_t &o, int v)
{
    knl_exc__putc(o, (char)('0' + v / 10 % 10));
    knl_exc__putc(o, (char)('0' + v % 10));
}

// "%*s : " with the label right-aligned in 35 columns.
void knl_exc__label(knl_exc__out_t &o, const char *label)
{
    size_t n = std::strlen(label);
    if (n < (size_t)knl_exc__label_width)
        knl_exc__putc(o, ' ', (size_t)knl_exc__label_width - n);
    knl_exc__puts(o, label);
    knl_exc__puts(o, " : ");
}

void knl_exc__write_all(int fd, const char *s, size_t n)
{
    (void)knl_write_all_fd(fd, s, n);
}

void knl_exc__write(int fd, const char *s)
{
    knl_exc__write_all(fd, s, std::strlen(s));
}

void knl_exc__write_out(int fd, const knl_exc__out_t &o)
{
    knl_exc__write_all(fd, o.buf, o.len);
}

// The local time in the layout of asctime without its newline
// ("Sun Dec 13 14:41:34 2026"), from the clock and the zone offset taken
// at install (the C library's local time may take locks).
void knl_exc__time_text(knl_exc__out_t &o)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        knl_exc__puts(o, "?");
        return;
    }
    int64_t t = (int64_t)ts.tv_sec + knl_exc__st.tz_offset;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int weekday = (int)(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    // Civil date from days since 1970 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = (int)(doy - (153 * mp + 2) / 5 + 1);
    int month = (int)(mp < 10 ? mp + 3 : mp - 9);
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    knl_exc__puts(o, knl_exc__weekdays[weekday]);
    knl_exc__putc(o, ' ');
    knl_exc__puts(o, knl_exc__months[month - 1]);
    knl_exc__putu(o, (uint64_t)day, 3);
    knl_exc__putc(o, ' ');
    knl_exc__put2(o, (int)(secs / 3600));
    knl_exc__putc(o, ':');
    knl_exc__put2(o, (int)(secs / 60 % 60));
    knl_exc__putc(o, ':');
    knl_exc__put2(o, (int)(secs % 60));
    knl_exc__putc(o, ' ');
    knl_exc__putd(o, year);
}

// ---- The exception's text ------------------------------------------------------

const char *knl_exc__param_text(const knl_exception_info_t *r, uint32_t i)
{
    return i < r->nparams ? reinterpret_cast<const char *>(r->params[i]) : nullptr;
}

uintptr_t knl_exc__param(const knl_exception_info_t *r, uint32_t i)
{
    return i < r->nparams ? r->params[i] : 0;
}

// "<lead>%s, line %lu:\n\n\t\"%s\"" with the file, the line and the text.
void knl_exc__raised_text(knl_exc__out_t &o, const char *lead, const knl_exception_info_t *r)
{
    knl_exc__puts(o, lead);
    knl_exc__puts(o, knl_exc__param_text(r, 1));
    knl_exc__puts(o, ", line ");
    knl_exc__putu(o, knl_exc__param(r, 2));
    knl_exc__puts(o, ":\n\n\t\"");
    knl_exc__puts(o, knl_exc__param_text(r, 0));
    knl_exc__puts(o, "\"");
}

void knl_exc__format_text(knl_exc__out_t &o, const knl_exception_info_t *r)
{
    switch (r->code) {
    case KNL_EXC_ACCESS_VIOLATION:
        knl_exc__puts(o, "Access violation");
        knl_exc__puts(o, knl_exc__param(r, 0) == 1 ? " writing " : " reading ");
        knl_exc__puts(o, " 0x");
        knl_exc__putx(o, knl_exc__param(r, 1), true);
        return;
    case KNL_EXC_BUGCHECK: knl_exc__raised_text(o, "ZEB Exception raised by module ", r); return;
    case KNL_EXC_ASSERTION: knl_exc__raised_text(o, "ZEB assertion raised by module ", r); return;
    case KNL_EXC_FATAL:
        knl_exc__puts(o, knl_exc__param_text(r, 0));
        knl_exc__puts(o, "\n\n(");
        knl_exc__puts(o, knl_exc__param_text(r, 1));
        knl_exc__putc(o, ':');
        knl_exc__putu(o, knl_exc__param(r, 2));
        knl_exc__putc(o, ')');
        return;
    default: break;
    }
    for (const auto &t : knl_exc__texts)
        if (t.code == r->code) {
            knl_exc__puts(o, t.text);
            return;
        }
    knl_exc__puts(o, "Unknown exception code 0x");
    knl_exc__putx(o, r->code, false);
}

// ---- The error log -----------------------------------------------------------------

struct knl_exc__log_t {
    int fd;
    uint32_t index;
    const char *name;
    char path[KNL_EXC_PATH_SIZE];
};

// The names that stand for the console in the operator log's file list.
constexpr const char *knl_exc__console_names[] = {"SYS$OUTPUT", "stderr", "stdout"};

int knl_exc__console_name(const char *name)
{
    for (const char *c : knl_exc__console_names)
        if (strcasecmp(name, c) == 0)
            return 1;
    return 0;
}

constexpr int knl_exc__private_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

uint32_t knl_exc__read_index(void)
{
    int fd = open(KNL_EXC_INDEX_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    uint32_t v = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
        v = v * 10 + (uint32_t)(buf[i] - '0');
        if (v >= KNL_EXC_GENERATIONS)
            return 0; // not ours: start again at 0 rather than name an 11th file
    }
    return v;
}

void knl_exc__write_index(uint32_t index)
{
    uint32_t next = index + 1 > KNL_EXC_GENERATIONS - 1 ? 0 : index + 1;
    // Removed and made anew: an index file that is a link is never followed.
    (void)unlink(KNL_EXC_INDEX_FILE);
    int fd = open(KNL_EXC_INDEX_FILE, knl_exc__private_flags, 0600);
    if (fd < 0)
        return;
    char buf[16];
    knl_exc__out_t o;
    knl_exc__out_init(o, buf, sizeof buf);
    knl_exc__putu(o, next);
    knl_exc__putc(o, '\n');
    knl_exc__write_out(fd, o);
    close(fd);
}

void knl_exc__generation_name(char *buf, size_t size, uint32_t index)
{
    knl_exc__out_t o;
    knl_exc__out_init(o, buf, size);
    knl_exc__puts(o, "./zeb_error");
    knl_exc__putu(o, index);
    knl_exc__puts(o, ".log");
}

// Rotates and creates "./zeb_error.log"; 1 when a file is open for the report.
int knl_exc__open_error_log(knl_exc__log_t &log)
{
    log.fd = -1;
    log.index = knl_exc__read_index();
    log.name = KNL_EXC_ERROR_LOG;
    struct stat st;
    if (lstat(KNL_EXC_ERROR_LOG, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        char older[32];
        knl_exc__generation_name(older, sizeof older, log.index);
        // rename replaces an older generation of that name, so the rotation
        // does not stall on it; should it fail anyway, the old report goes.
        if (rename(KNL_EXC_ERROR_LOG, older) != 0)
            (void)unlink(KNL_EXC_ERROR_LOG);
    }
    log.fd = open(KNL_EXC_ERROR_LOG, knl_exc__private_flags, 0600);
    if (log.fd >= 0) {
        (void)fchmod(log.fd, 0600); // whatever the umask
        return 1;
    }
    // The operator log files, in their order, appended to.
    const char *const *names = err_get_log_file_names();
    for (int i = 0; names != nullptr && names[i] != nullptr && i < ERR_LOG_MAX_FILES; i++) {
        const char *name = names[i];
        if (name[0] == '\0' || knl_exc__console_name(name))
            continue;
        // The runtime keeps them as absolute paths inside the node's log
        // directory; anything else is not one of its files.
        size_t len = std::strlen(name);
        if (name[0] != '/' || len >= sizeof log.path)
            continue;
        int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
        if (fd < 0)
            continue;
        log.fd = fd;
        std::memcpy(log.path, name, len + 1);
        log.name = log.path;
        return 1;
    }
    return 0;
}

size_t knl_exc__sink_write(cifshow_dump_sink_t *sink, const char *text)
{
    if (sink == nullptr || text == nullptr)
        return 0;
    size_t n = std::strlen(text);
    knl_exc__write_all((int)(intptr_t)sink->user, text, n);
    return n;
}

// ---- Report pieces -------------------------------------------------------------------

void knl_exc__hex_line(knl_exc__out_t &o, const char *label, uint64_t v)
{
    knl_exc__label(o, label);
    knl_exc__puts(o, "0x");
    knl_exc__putx(o, v, true);
    knl_exc__putc(o, '\n');
}

void knl_exc__text_line(knl_exc__out_t &o, const char *label, const char *v)
{
    knl_exc__label(o, label);
    knl_exc__puts(o, v);
    knl_exc__putc(o, '\n');
}

void knl_exc__dec_line(knl_exc__out_t &o, const char *label, int64_t v)
{
    knl_exc__label(o, label);
    knl_exc__putd(o, v);
    knl_exc__putc(o, '\n');
}

const char *knl_exc__build_kit(void)
{
    const char *kit = knl_exc__services.build_kit != nullptr ? knl_exc__services.build_kit() : nullptr;
    return kit != nullptr ? kit : "";
}

const char *knl_exc__process_kind(void)
{
    uint32_t role = env_get_process_role();
    return role <= env_role_zebd ? knl_exc__role_kinds[role] : "unknown";
}

// The report text; with the four lines of the process's identity when no
// dump header carries them.
void knl_exc__report_text(knl_exc__out_t &o, const knl_exception_info_t *r, int identity_lines)
{
    char text[sizeof knl_exc__text];
    knl_exc__out_t t;
    knl_exc__out_init(t, text, sizeof text);
    knl_exc__format_text(t, r);

    knl_exc__puts(o, "ZEB has detected the following exception condition:\n\n");
    knl_exc__puts(o, text);
    knl_exc__puts(o, "\n\n");
    knl_exc__hex_line(o, "Exception code", r->code);
    knl_exc__hex_line(o, "Exception address", r->address);
    // The reference point is the load address of the library, so that the
    // displacement is what the symbol tools take.
    knl_exc__hex_line(o, "Address api_first_call", knl_exc__st.module_base);
    knl_exc__hex_line(o, "Relative displacement", (uint64_t)(r->address - knl_exc__st.module_base));
    knl_exc__text_line(o, "Cluster enabled", "no");
    knl_exc__dec_line(o, "Processor type", knl_exc__st.processor_type);
    knl_exc__dec_line(o, "Number of processors", knl_exc__st.processors);
    if (identity_lines) {
        knl_exc__label(o, "Time of exception");
        knl_exc__time_text(o);
        knl_exc__putc(o, '\n');
        knl_exc__text_line(o, "Build class", knl_exc__build_kit());
        knl_exc__text_line(o, "Build platform", knl_get_build_platform());
        knl_exc__text_line(o, "Exception process", knl_exc__process_kind());
    }
    knl_exc__puts(o, "\n\n");
}

void knl_exc__counter_line(int fd, const char *label, uint64_t v)
{
    char buf[96];
    knl_exc__out_t o;
    knl_exc__out_init(o, buf, sizeof buf);
    knl_exc__puts(o, label);
    knl_exc__puts(o, "0x");
    knl_exc__putx(o, v, false);
    knl_exc__putc(o, '\n');
    knl_exc__write_out(fd, o);
}

struct knl_exc__trace_walk_t {
    int fd;
};

void knl_exc__trace_line(void *user, const char *fmt)
{
    const auto *walk = static_cast<const knl_exc__trace_walk_t *>(user);
    if (fmt == nullptr)
        return;
    knl_exc__write(walk->fd, fmt);
    knl_exc__write(walk->fd, "\n");
}

void knl_exc__counters_and_trace(int fd)
{
    const env_node_counters_t *c = env_get_node_counters();
    knl_exc__write(fd, "\n\nKNL node counters:\n\n");
    knl_exc__counter_line(fd, "knlws_versionrequested       : ", c->knlws_versionrequested);
    knl_exc__counter_line(fd, "knlws_wversion               : ", c->knlws_wversion);
    knl_exc__counter_line(fd, "knlws_whighversion           : ", c->knlws_whighversion);
    char buf[160];
    knl_exc__out_t o;
    knl_exc__out_init(o, buf, sizeof buf);
    knl_exc__puts(o, "knlws_description            : ");
    knl_exc__putn(o, "", knl_exc__description_max);
    knl_exc__putc(o, '\n');
    knl_exc__puts(o, "knlnet_active_sockets        : ");
    knl_exc__putd(o, c->knlnet_active_sockets);
    knl_exc__putc(o, '\t');
    knl_exc__puts(o, c->knlws_using_ws2_events != 0 ? "(using event wait mechanism for IO polling)\n"
                                                    : "(using socket select mechanism for IO polling)\n");
    knl_exc__write_out(fd, o);

    knl_exc__write(fd, "\n\nMost recent trace messages:\n\n");
    knl_exc__trace_walk_t walk = {fd};
    err_trace_history_walk(knl_exc__trace_line, &walk);
    knl_exc__write(fd, "\n\nEnd of trace output.\n\n");
}

// The operator-log note that the report is in the file.
void knl_exc__log_note(const char *file_name)
{
    if (knl_exc__services.log_process_dump != nullptr) {
        knl_exc__services.log_process_dump(file_name);
        return;
    }
    switch (env_get_process_role()) {
    case env_role_comserv: ERR_LOG(ZEB_STS_COMSRVFAIL, file_name); break;
    case env_role_acp: ERR_LOG(ZEB_STS_ZEBACPFAIL, file_name); break;
    default: break;
    }
}

void knl_exc__full_report(const knl_exception_info_t *r, const knl_exception_context_t *ctx)
{
    char report[4096];
    knl_exc__out_t o;
    knl_exc__out_init(o, report, sizeof report);
    knl_exc__log_t log;
    if (knl_exc__open_error_log(log)) {
        cifshow_dump_sink_t sink;
        sink.write = knl_exc__sink_write;
        sink.user = (void *)(intptr_t)log.fd;
        sink.format = 1;
        uint32_t role = env_get_process_role();
        if (knl_exc__services.dump_header != nullptr)
            knl_exc__services.dump_header(role, &sink);
        knl_exc__report_text(o, r, knl_exc__services.dump_header == nullptr);
        knl_exc__write_out(log.fd, o);
        NtStackTrace(log.fd, ctx);
        knl_exc__counters_and_trace(log.fd);
        // What follows walks the library's records and may meet the damage
        // that caused the exception: everything above is on disk already.
        (void)fsync(log.fd);
        if (knl_exc__services.dump_body != nullptr)
            knl_exc__services.dump_body(role, &sink);
        else
            rdm_write_dump_note(&sink); // the dump body's first piece: the raw dump
        close(log.fd);
        knl_exc__write_index(log.index);
        knl_exc__log_note(log.name);
        return;
    }
    knl_exc__report_text(o, r, 1);
    if (getenv("ZEB_NOMSGBOX") != nullptr) {
        knl_exc__write(STDOUT_FILENO, "\nEXCEPTION HANDLER (FULL-info):\n\n");
        knl_exc__write_out(STDOUT_FILENO, o);
        knl_exc__write(STDOUT_FILENO, "\n\n\n");
    } else {
        // The console form of the message box.
        knl_exc__write(STDERR_FILENO, "Zebrano Exception Handler: ");
        knl_exc__write_out(STDERR_FILENO, o);
    }
}

void knl_exc__brief_report(const knl_exception_info_t *r)
{
    char text[sizeof knl_exc__text];
    knl_exc__out_t o;
    knl_exc__out_init(o, text, sizeof text);
    knl_exc__format_text(o, r);
    if (getenv("ZEB_NOMSGBOX") != nullptr) {
        knl_exc__write(STDOUT_FILENO, "\nEXCEPTION HANDLER (BRIEF-info):\n\n");
        knl_exc__write_out(STDOUT_FILENO, o);
        knl_exc__write(STDOUT_FILENO, "\n\n\n");
    } else {
        knl_exc__write(STDERR_FILENO, "Zebrano: ");
        knl_exc__write_out(STDERR_FILENO, o);
        knl_exc__write(STDERR_FILENO, "\n");
    }
}

// ---- Entry from a raise or a signal -----------------------------------------------

pid_t knl_exc__tid(void)
{
    return (pid_t)syscall(SYS_gettid);
}

// Ends the process by sig: its default action, raised now (it is delivered
// as soon as the handler returns, or at once where it is not blocked).
void knl_exc__die_by(int sig)
{
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    (void)raise(sig);
}

void knl_exc__on_watchdog(int)
{
    int sig = knl_exc__final_signal;
    knl_exc__write(STDERR_FILENO, "ZEB exception handler: report not finished in time\n");
    knl_exc__die_by(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);
}

void knl_exc__arm_watchdog(int sig)
{
    knl_exc__final_signal = sig;
    if (knl_exc__st.watchdog_secs == 0)
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = knl_exc__on_watchdog;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGALRM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    alarm(knl_exc__st.watchdog_secs);
}

// 1 when this thread may write the report.  A fault inside our own report
// answers 0; a fault of another thread while one is written never returns
// (that report ends the process).
int knl_exc__enter(void)
{
    pid_t me = knl_exc__tid();
    pid_t expected = 0;
    if (knl_exc__active.compare_exchange_strong(expected, me))
        return 1;
    if (expected == me)
        return 0;
    for (;;)
        pause();
}

void knl_exc__on_raise(uint32_t code, const knl_exception_record_t *record)
{
    // The report goes to the terminal too: give it back its modes first.
    knltio_restore_after_fatal();
    if (!knl_exc__enter())
        return;
    knl_exc__arm_watchdog(SIGABRT);
    // Keep the trace history as it was when the exception came.
    err_trace_freeze_history();
    knl_exception_info_t info;
    std::memset(&info, 0, sizeof info);
    info.code = code;
    info.nparams = 3;
    info.address = (uintptr_t)__builtin_return_address(0);
    info.params[0] = (uintptr_t)(record != nullptr ? record->text : nullptr);
    info.params[1] = (uintptr_t)(record != nullptr ? record->file : nullptr);
    info.params[2] = record != nullptr ? record->line : 0;
    knl_exception_context_t ctx;
    ctx.ip = info.address;
    ctx.fp = (uintptr_t)__builtin_frame_address(0);
    ctx.sp = (uintptr_t)&ctx;
    knl_exception_pointers_t p = {&info, &ctx};
    (void)knl_exception_filter(&p);
    // The raiser aborts when we return.
}

uint32_t knl_exc__signal_code(int sig, int si_code)
{
    for (const auto &row : knl_exc__signal_codes)
        if (row.sig == sig && (row.si_code == 0 || row.si_code == si_code))
            return row.code;
    return 0;
}

void knl_exc__on_signal(int sig, siginfo_t *si, void *ucv)
{
    int saved_errno = errno;
    knltio_restore_after_fatal();
    if (!knl_exc__enter()) {
        knl_exc__die_by(sig);
        errno = saved_errno;
        return;
    }
    knl_exc__arm_watchdog(sig);
    err_trace_freeze_history();

    knl_exception_context_t ctx = {0, 0, 0};
    uintptr_t err = 0;
#if defined(__x86_64__)
    if (ucv != nullptr) {
        const ucontext_t *uc = static_cast<const ucontext_t *>(ucv);
        ctx.ip = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
        ctx.fp = (uintptr_t)uc->uc_mcontext.gregs[REG_RBP];
        ctx.sp = (uintptr_t)uc->uc_mcontext.gregs[REG_RSP];
        err = (uintptr_t)uc->uc_mcontext.gregs[REG_ERR];
    }
#else
    (void)ucv;
#endif
    // si_code <= 0: sent by a process, the address fields mean nothing.
    const bool fault = si != nullptr && si->si_code > 0;
    const uintptr_t addr = fault ? (uintptr_t)si->si_addr : 0;
    knl_exception_info_t info;
    std::memset(&info, 0, sizeof info);
    info.code = knl_exc__signal_code(sig, si != nullptr ? si->si_code : 0);
    info.address = ctx.ip;
    info.nparams = 2;
    info.params[0] = (fault && sig == SIGSEGV && (err & 2) != 0) ? 1 : 0; // page-fault error code: write
    info.params[1] = addr;
    if (sig == SIGSEGV && fault && ctx.sp != 0 && addr < ctx.sp + knl_exc__stack_above_sp &&
        addr + knl_exc__stack_probe_span > ctx.sp)
        info.code = KNL_EXC_STACK_OVERFLOW;
    knl_exception_pointers_t p = {&info, &ctx};
    (void)knl_exception_filter(&p);
    knl_exc__die_by(sig);
    errno = saved_errno;
}

} // namespace

// ---- Interface ------------------------------------------------------------------------

const char *knl_exception_text(const knl_exception_info_t *record)
{
    knl_exc__out_t o;
    knl_exc__out_init(o, knl_exc__text, sizeof knl_exc__text);
    if (record != nullptr)
        knl_exc__format_text(o, record);
    return knl_exc__text;
}

void NtStackTrace(int fd, const knl_exception_context_t *context)
{
    char buf[640];
    knl_exc__out_t o;
    knl_exc__out_init(o, buf, sizeof buf);
    if (knl_exc__st.program[0] == '\0') {
        knl_exc__puts(o, "NtStackTrace: Failed to get pathname for program\n");
    } else {
        knl_exc__puts(o, "Zeb path is ");
        knl_exc__puts(o, knl_exc__st.program);
        knl_exc__putc(o, '\n');
    }
    knl_exc__write_out(fd, o);
    knl_exc__out_init(o, buf, sizeof buf);
    knl_exc__puts(o, "Zebdll path is ");
    knl_exc__puts(o, knl_exc__st.module);
    knl_exc__putc(o, '\n');
    knl_exc__write_out(fd, o);

    knl_exc__write(fd, "\nStack Trace:\n");
    knl_exc__write(fd, "\n    Return PC    Routine+offset                            Possible (sic) arguments\n");
    knl_exc__write(fd, "    ----------   ------------------------------------------------------------------\n");

    void *frames[KNL_EXC_MAX_FRAMES + knl_exc__frame_slack + 1];
    int n = backtrace(frames, (int)(sizeof frames / sizeof frames[0]));
    // Start at the failing instruction: the frames before it are our own.
    int start = 0;
    if (context != nullptr && context->ip != 0)
        for (int i = 0; i < n; i++)
            if ((uintptr_t)frames[i] == context->ip) {
                start = i;
                break;
            }
    int shown = 0;
    bool terminated = false;
    for (int i = start; i < n; i++) {
        if (shown == KNL_EXC_MAX_FRAMES) {
            knl_exc__write(fd, "      <traceback terminated after 100 routines>\n");
            terminated = true;
            break;
        }
        if (frames[i] == nullptr)
            continue;
        knl_exc__out_init(o, buf, sizeof buf);
        knl_exc__puts(o, "    0x");
        knl_exc__putx(o, (uintptr_t)frames[i], false, 16);
        knl_exc__puts(o, "   ");
        knl_exc__write_out(fd, o);
        // "module(routine+offset) [address]" and a line end, without malloc.
        backtrace_symbols_fd(&frames[i], 1, fd);
        shown++;
    }
    if (!terminated)
        knl_exc__write(fd, "\nEnd of stack trace\n");
    knl_exc__write(fd, "\n");
}

int knl_exception_filter(const knl_exception_pointers_t *pointers)
{
    if (pointers == nullptr || pointers->record == nullptr)
        return 0;
    knl_exc__record = *pointers->record;
    if (pointers->context != nullptr)
        knl_exc__context = *pointers->context;
    else
        std::memset(&knl_exc__context, 0, sizeof knl_exc__context);

    if (knl_exc__record.code == KNL_EXC_FATAL)
        knl_exc__brief_report(&knl_exc__record);
    else
        knl_exc__full_report(&knl_exc__record, &knl_exc__context);

    if (env_get_process_role() == env_role_comserv && knl_exc__services.comserv_last_call != nullptr)
        knl_exc__services.comserv_last_call();
    knl_last_call();
    return 0;
}

void knl_exc_set_services(const knl_exc_services_t *services)
{
    if (services != nullptr)
        knl_exc__services = *services;
    else
        std::memset(&knl_exc__services, 0, sizeof knl_exc__services);
}

zeb_status_t knl_exc_install(void)
{
    knl_exc__static_t &st = knl_exc__st;
    if (!knl_sys_self_exe(st.program, sizeof st.program))
        st.program[0] = '\0';
    if (!knl_sys_own_module(st.module, sizeof st.module))
        st.module[0] = '\0';
    Dl_info info;
    st.module_base = dladdr((void *)&knl_exc_install, &info) != 0 ? (uintptr_t)info.dli_fbase : 0;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    st.processors = cpus > 0 ? (int32_t)cpus : 1;
#if defined(__x86_64__)
    st.processor_type = knl_exc__processor_x8664;
#else
    st.processor_type = 0;
#endif
    time_t now = time(nullptr);
    struct tm tm;
    st.tz_offset = localtime_r(&now, &tm) != nullptr ? tm.tm_gmtoff : 0;
    st.watchdog_secs = (uint32_t)env_atoi_getenv("EXCEPTION_TIMEOUT", knl_exc__watchdog_default, 0, 3600);
    // backtrace loads its unwinder on first use (with malloc): do that now.
    void *warm[4];
    (void)backtrace(warm, 4);

    if (st.installed)
        return ZEB_STS_OK;

    // A stack of its own, so that a stack overflow can still be reported.
    st.altstack = mmap(nullptr, knl_exc__altstack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (st.altstack == MAP_FAILED) {
        st.altstack = nullptr;
    } else {
        stack_t ss;
        ss.ss_sp = st.altstack;
        ss.ss_size = knl_exc__altstack_size;
        ss.ss_flags = 0;
        if (sigaltstack(&ss, &st.old_altstack) != 0) {
            char err[128];
            KNL_LOG_SYSTEM("%.128s, %.128s", "sigaltstack failed", knl_errno_text(errno, err, sizeof err));
            munmap(st.altstack, knl_exc__altstack_size);
            st.altstack = nullptr;
        }
    }
    for (size_t i = 0; i < knl_exc__nsignals; i++) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = knl_exc__on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (sigaction(knl_exc__signals[i], &sa, &st.old_actions[i]) != 0) {
            char err[128];
            KNL_LOG_SYSTEM("%.128s, %.128s", "sigaction failed", knl_errno_text(errno, err, sizeof err));
        }
    }
    st.old_hook = knl_set_exception_hook(knl_exc__on_raise);
    st.installed = 1;
    return ZEB_STS_OK;
}

void knl_exc_uninstall(void)
{
    knl_exc__static_t &st = knl_exc__st;
    if (!st.installed)
        return;
    (void)knl_set_exception_hook(st.old_hook);
    for (size_t i = 0; i < knl_exc__nsignals; i++)
        (void)sigaction(knl_exc__signals[i], &st.old_actions[i], nullptr);
    if (st.altstack != nullptr) {
        (void)sigaltstack(&st.old_altstack, nullptr);
        munmap(st.altstack, knl_exc__altstack_size);
        st.altstack = nullptr;
    }
    st.installed = 0;
}

zeb_status_t knl_exc_first_call(void)
{
    // Applications handle their own signals; only the product's processes
    // end through this handler.
    if (env_get_process_role() == env_role_application)
        return ZEB_STS_OK;
    return knl_exc_install();
}
