// The kernel's core: its first and last call, the three ways the library
// gives up (exit, raised exception, forced exit of another process), bounded
// formatting and a few small conversions.  The operating-system side lives in
// knl_sys.cpp.
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_exc.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "knl/knl_int.h"
#include "knl/knl_jnl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *knl__build_platform = "Linux x86-64, MT";
constexpr const char *knl__data_model = "LP64";
// No code of the library names the application; these are the documented stand-ins.
constexpr const char *knl__no_appname = "appname not available";
constexpr const char *knl__box_caption = "Zeb message";
constexpr uint32_t knl__platform_code = 3;
constexpr uint32_t knl__byte_order_little = 0;
constexpr int32_t knl__reserve_default = 65536;

constexpr const char *knl__quota_qualifiers[] = {
    "ASTLM",  "BIOLM",    "BYTLM",     "CPULM",     "DIOLM",   "FILLM",
    "PGFLQUOTA", "PRCLM", "TQELM",     "WSQUOTA",   "WSDEFAULT", "ENQLM",
    "WSEXTENT", "JTQUOTA", "LINK_TABLE_SIZE", "PROCESS_TABLE_SIZE",
};
static_assert(sizeof knl__quota_qualifiers / sizeof knl__quota_qualifiers[0] == 16,
              "sixteen process-quota qualifiers");

int knl__started = 0;
char knl__os_text[64];
knl_sig_stats_t *knl__sig_stats = nullptr;

// The reserve is given back by the first exception of any thread.
std::atomic<void *> knl__reserve{nullptr};
std::atomic<bool> knl__reserve_taken{false};

std::atomic<knl_exception_hook_t> knl__exception_hook{nullptr};
knl_exception_record_t knl__exception_record = {nullptr, nullptr, 0};

// A raise from inside a raise (the operator log or the handler failing)
// must not go round again: it only writes its line and aborts.
thread_local int knl__raise_depth = 0;
// The operator log formats too; a cut text there must not log again.
thread_local int knl__logging_cut = 0;

const char *knl__text_or_null(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// The file name behind its last '/', so that reports do not carry build paths.
const char *knl__file_name(const char *path)
{
    if (path == nullptr)
        return "(null)";
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void knl__free_reserve(void)
{
    void *p = knl__reserve.exchange(nullptr);
    std::free(p);
}

void knl__show_box(const char *caption, const char *text)
{
    char line[640];
    std::snprintf(line, sizeof line, "%s: %s\n", caption, text);
    knl_sys_console_write(line);
}

int knl__format(char *buf, size_t size, bool strict, const char *fmt, va_list ap)
{
    int n = std::vsnprintf(buf, size, fmt, ap);
    if (n >= 0 && (size_t)n < size)
        return n;
    if (size > 0)
        buf[size - 1] = '\0';
    if (strict && !env_getenv_exists("TRUNCATE_SPRINTF")) {
        knl_raise_exception(__FILE__, "sprintf array bound", __LINE__, KNL_EXC_BUGCHECK, "knl_snprintf");
        return -1;
    }
    if (knl__logging_cut == 0) {
        knl__logging_cut = 1;
        KNL_LOG_SYSTEM("knl_snprintf(\"%.64s\"): text cut to %zu characters", fmt,
                       size > 0 ? size - 1 : (size_t)0);
        knl__logging_cut = 0;
    }
    return -1;
}

int knl__digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}

bool knl__is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool knl__is_xdigit(char c)
{
    int d = knl__digit_value(c);
    return d >= 0 && d < 16;
}

int knl__u64_text(char *buf, uint64_t v, bool negative)
{
    char scratch[22];
    char *p = scratch + sizeof scratch;
    *--p = '\0';
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = '-';
    int len = (int)(scratch + sizeof scratch - 1 - p);
    std::memcpy(buf, p, (size_t)len + 1);
    return len;
}

} // namespace

// ---- Start and stop -------------------------------------------------------

zeb_status_t knl_first_call(void)
{
    // The first failure is answered; the rest of the start goes on, so that
    // the caller's report finds the kernel as complete as it can be.
    zeb_status_t sts = err_register_builtin_messages(env_sbs_knl);

    // The types whose structures this module defines; every other kernel
    // type is registered by the module that defines its structure.
    static const char *const xyl_iosb_pieces[] = {knl_xyl_iosb_descriptor, ""};
    static const char *const sig_stats_pieces[] = {knl_sig_stats_descriptor, ""};
    ddc_define_ds("knl_xyl_iosb_t", knl_dt_xyl_iosb, sizeof(knl_xyl_iosb_t), alignof(knl_xyl_iosb_t), 0,
                  nullptr, "", xyl_iosb_pieces);
    ddc_define_ds("knl_sig_stats_t", knl_dt_sig_stats, sizeof(knl_sig_stats_t), alignof(knl_sig_stats_t),
                  0, nullptr, "", sig_stats_pieces);

    // The platform text that dumps, SHOW VERSION and the problem reports print.
    if (!knl_sys_os_text(knl__os_text, sizeof knl__os_text)) {
        knl__os_text[0] = '\0';
        KNL_BUGCHECK("uname() failed");
    }
    ZEB_TRACE(env_sbs_knl, "Apps running on %s", knl__os_text);

    // At the root of its type, zero-filled, so that dumps find it.
    if (knl__sig_stats == nullptr)
        knl__sig_stats = (knl_sig_stats_t *)RDM_CREATE(env_sbs_knl, nullptr, knl_dt_sig_stats);

    // The kernel layers with first calls of their own: the buffered log
    // files listen for their flush event.
    auto keep = [&sts](zeb_status_t s) {
        if (zeb_sts_ok(sts))
            sts = s;
    };
    keep(knl_file_first_call());
    // The exception handler: error log and hardware faults (not in applications).
    keep(knl_exc_first_call());
    keep(knl_lock_first_call());
    knl_net_first_call();
    knl_n2id_first_call();
    keep(knl_proc_first_call());
    // The journal-file layer: its completion event and the first disk.
    keep(knl_jnl_first_call());

    // Last step: the buffered log writer starts buffering from here on.
    knl__started = 1;
    return sts;
}

void knl_last_call(void)
{
    // No Ulvorn sockets and no socket library to clean up here.
    knl_flush_all_log_buffers();
}

void zeb_last_call(void)
{
}

int knl_is_started(void)
{
    return knl__started;
}

const char *knl_get_os_version_text(void)
{
    return knl__os_text;
}

const char *knl_get_build_platform(void)
{
    return knl__build_platform;
}

char *knl_get_data_model_text(char *buf, size_t size)
{
    knl_snprintf(buf, size, ", %s%s%s", knl__data_model, "", "");
    return buf;
}

int knl_is_windows_nt(void)
{
    return 0;
}

void knl_gethostplatform(uint32_t *byte_order, uint32_t *platform)
{
    *byte_order = knl__byte_order_little;
    *platform = knl__platform_code;
}

uint32_t knl_get_platform_code(void)
{
    return knl__platform_code;
}

// ---- Exits and raised exceptions -----------------------------------------

void knl_exit(int code, const char *text)
{
    if (code != 0) {
        char line[512];
        if (env_getenv_exists("NOMSGBOX")) {
            std::snprintf(line, sizeof line, "knl_exit: %s: exitcode=%d\n", knl__text_or_null(text), code);
            knl_sys_console_write(line);
        } else {
            std::snprintf(line, sizeof line, "%.100s: %.100s: exitcode=%d", knl__no_appname,
                          knl__text_or_null(text), code);
            knl__show_box("ZEB exit", line);
        }
    }
    std::exit(code);
}

void knl_message_box(const char *fmt, ...)
{
    if (env_getenv_exists("NOMSGBOX"))
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    knl__show_box(knl__box_caption, text);
}

knl_exception_hook_t knl_set_exception_hook(knl_exception_hook_t hook)
{
    return knl__exception_hook.exchange(hook);
}

const knl_exception_record_t *knl_get_exception_record(void)
{
    return &knl__exception_record;
}

int knl_raise_exception(const char *file, const char *text, uint32_t line, uint32_t code,
                        const char *routine)
{
    // Give the error path memory before anything else.
    knl__free_reserve();

    const char *fname = knl__file_name(file);
    text = knl__text_or_null(text);
    // Formatted on the stack with the C library: the memory manager and
    // knl_snprintf's own checks may be what failed.
    char report[512];
    std::snprintf(report, sizeof report, "ZEB exception: %s:%u: %s: %.256s", fname, (unsigned)line,
                  knl__text_or_null(routine), text);

    int nested = knl__raise_depth++;
    char console[520];
    std::snprintf(console, sizeof console, "%s\n", report);
    knl_sys_console_write(console);
    if (nested == 0) {
        int saved = errno;
        // The operator log works once the errors' first call has installed its table.
        if (err_registered_messages(env_sbs_err).items != nullptr)
            ERR_LOG(knl_sts_system_f, report);
        knl_flush_all_log_buffers();
        errno = saved;
    }

    knl__exception_record.text = text;
    knl__exception_record.file = fname;
    knl__exception_record.line = line;

    // Exiting processes only report internal errors and go on; a failed
    // assertion or a fatal error leaves the caller with nothing sound to
    // continue with, so those end the process in any case.
    int last = env_last_calls_started();
    if (last && code == KNL_EXC_BUGCHECK) {
        knl__raise_depth--;
        return 0;
    }
    knl_exception_hook_t hook = knl__exception_hook.load();
    if (hook != nullptr && nested == 0 && !last)
        hook(code, &knl__exception_record);
    std::abort();
}

int knl_bugcheck(const char *text, const char *routine, const char *file, uint32_t line)
{
    return knl_raise_exception(file, text, line, KNL_EXC_BUGCHECK, routine);
}

void knl_assert_failed(const char *expr, const char *routine, const char *file, uint32_t line)
{
    knl_raise_exception(file, expr, line, KNL_EXC_ASSERTION, routine);
    std::abort(); // the raise returns only for a bugcheck
}

void knl_fatal(const char *text, const char *routine, const char *file, uint32_t line)
{
    knl_raise_exception(file, text, line, KNL_EXC_FATAL, routine);
    std::abort(); // the raise returns only for a bugcheck
}

void knl_died_doing(const char *call, zeb_status_t status, const char *routine, const char *file,
                    uint32_t line)
{
    char text[256];
    knl_snprintf(text, sizeof text, "died_doing(%.31s) %s", knl__text_or_null(call),
                 err_zeb_message_text(status));
    knl_bugcheck(text, routine, file, line);
}

void knl_reserve_memory(void)
{
    if (knl__reserve_taken.exchange(true))
        return;
    int32_t size = env_atoi_getenv("RESERVE_MEMORY", knl__reserve_default, 0, 2147483647);
    if (size != 0)
        knl__reserve.store(std::malloc((size_t)size));
}

int knl_holds_memory_reserve(void)
{
    return knl__reserve.load() != nullptr;
}

void knl_test_reset_memory_reserve(void)
{
    knl__free_reserve();
    knl__reserve_taken.store(false);
}

// ---- Operator-log helper ----------------------------------------------------

void knl_log_system(const char *file, uint32_t line, const char *routine, const char *fmt, ...)
{
    int saved = errno;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof text)
        n = (int)sizeof text - 1;
    std::snprintf(text + n, sizeof text - (size_t)n, ", %s:%u %s", knl__file_name(file), (unsigned)line,
                  knl__text_or_null(routine));
    ERR_LOG(knl_sts_system_f, text);
    errno = saved;
}

// ---- Bounded formatting -------------------------------------------------------

int knl_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return knl__format(buf, size, false, fmt, ap);
}

int knl_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = knl__format(buf, size, false, fmt, ap);
    va_end(ap);
    return n;
}

int knl_snprintf_strict(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = knl__format(buf, size, true, fmt, ap);
    va_end(ap);
    return n;
}

// ---- Numbers and texts ----------------------------------------------------------

uint64_t knl_strtou64(const char *text, char **end, int base)
{
    const char *p = text;
    while (knl__is_space(*p))
        p++;
    uint64_t value = 0;
    for (;; p++) {
        if (*p == '\0')
            return value;
        int digit = knl__digit_value(*p);
        // A digit outside the base ends the number like any other character.
        if (digit < 0 || digit >= base) {
            if (end != nullptr)
                *end = const_cast<char *>(p);
            return value;
        }
        value = value * (uint64_t)base + (uint64_t)digit;
    }
}

int64_t knl_strtoi64(const char *text, char **end, int base)
{
    const char *p = text;
    while (knl__is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    uint64_t value = knl_strtou64(p, end, base);
    return (int64_t)(negative ? 0 - value : value);
}

int knl_u64_to_text(char *buf, uint32_t low, uint32_t high)
{
    return knl__u64_text(buf, ((uint64_t)high << 32) | low, false);
}

int knl_i64_to_text(char *buf, uint32_t low, uint32_t high)
{
    uint64_t bits = ((uint64_t)high << 32) | low;
    bool negative = (bits >> 63) != 0;
    // Negated as unsigned, so that the most negative value has its 19 digits.
    return knl__u64_text(buf, negative ? 0 - bits : bits, negative);
}

knl_timespec_t knl_time_diff(const knl_timespec_t *first, const knl_timespec_t *second)
{
    knl_timespec_t d;
    d.seconds = second->seconds - first->seconds;
    d.nanoseconds = second->nanoseconds - first->nanoseconds;
    if (second->nanoseconds < first->nanoseconds) {
        d.seconds -= 1;
        d.nanoseconds += 1000000000;
    }
    return d;
}

int knl_format_uint_field(char *buf, size_t size, const uint32_t *const *field, int flag)
{
    uint32_t v = **field;
    if (flag == 1)
        return knl_snprintf(buf, size, "%u", (unsigned)v);
    return knl_snprintf(buf, size, "%d", (int)(int32_t)v);
}

int knl_is_number(const char *text)
{
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (knl__is_space(*p))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && knl__is_xdigit(p[2]))
        p += 2;
    if (!knl__is_xdigit(*p))
        return 0;
    while (knl__is_xdigit(*p))
        p++;
    return *p == '\0';
}

uint32_t knl_v3status_to_v2cc(zeb_status_t status)
{
    ZEB_TRACE(env_sbs_knl, "Untranslatable V3 condition code: %d", (int)status);
    return (uint32_t)status;
}

char *knl_file_basename_copy(const char *path, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    const char *slash = std::strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    size_t len = std::strlen(base);
    if (len > size - 1)
        len = size - 1;
    std::memcpy(buf, base, len);
    buf[len] = '\0';
    return buf;
}

zeb_status_t knl_set_default_protection(uint32_t protection, uint32_t *previous, int flag)
{
    (void)protection;
    (void)flag;
    if (previous != nullptr)
        *previous = 0;
    return ZEB_STS_OK;
}

int knl_run_exit_command(void)
{
    char path[4096];
    int found;
    if (env_get_process_role() != env_role_application) {
        found = knl_sys_self_exe(path, sizeof path);
    } else {
        // An application is not the command-line program: running itself
        // would only come back here.
        char module[4096];
        found = knl_sys_own_module(module, sizeof module) &&
                knl_sys_find_program_beside(module, "zeb", path, sizeof path);
    }
    if (!found) {
        KNL_LOG_SYSTEM("knl_run_exit_command: the program \"zeb\" was not found");
        return -1;
    }
    char arg0[] = "zeb";
    char arg1[] = "exit";
    char *argv[] = {arg0, arg1, nullptr};
    int rc = knl_sys_spawn_wait(path, argv);
    ZEB_TRACE(env_sbs_knl, "%s exit: %d", path, rc);
    return rc;
}

void knl_warn_unsupported_quotas(const void *unused, knl_quota_warn_t warn)
{
    (void)unused;
    if (warn == nullptr)
        return;
    for (const char *q : knl__quota_qualifiers)
        warn(q, ZEB_STS_WITH_SEV(ZEB_STS_XYLANOSQUAL, ZEB_SEV_W));
}
