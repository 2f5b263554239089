/* Kernel: start-up, fatal exits, raised exceptions and bounded formatting.
   (Owner: kernel start-up module, knl.cpp and knl_sys.cpp.) */
#ifndef ZEB_KNL_KNL_H
#define ZEB_KNL_KNL_H

#include "zeb/zeb_types.h"

#include <stdarg.h>

ZEB_BEGIN_DECLS

/* An operating-system process id; printed with "%u". */
typedef uint32_t knl_pid_t;

/* ---- Start and stop ---------------------------------------------------- */

/* The kernel's first call, run once from env_all_first_calls. */
ZEB_NODISCARD zeb_status_t knl_first_call(void);
/* The kernel's last call, run from the last calls and by the exception handler. */
void knl_last_call(void);
/* The empty last call that several subsystems share. */
ZEB_EXPORT void zeb_last_call(void);
/* 1 once the kernel's first call has finished (the buffered log writer asks). */
int knl_is_started(void);

/* The operating-system text made by the first call (at most 63 characters). */
const char *knl_get_os_version_text(void);
/* The build platform text, for dumps and SHOW VERSION. */
const char *knl_get_build_platform(void);
/* Fills buf with ", LP64" (a comma, a blank and the data model) and returns buf. */
char *knl_get_data_model_text(char *buf, size_t size);
/* 0: this is not the Windows NT family (callers take their other branch). */
int knl_is_windows_nt(void);
/* Byte-order code 0 (little-endian) and platform code 3, as our nodes announce. */
void knl_gethostplatform(uint32_t *byte_order, uint32_t *platform);
uint32_t knl_get_platform_code(void);

/* ---- Exits and raised exceptions --------------------------------------- */

/* Codes of the exceptions the library raises. */
#define KNL_EXC_BUGCHECK 0xE0000000u  /* internal error */
#define KNL_EXC_ASSERTION 0xE0000001u /* failed assertion; the text is the expression */
#define KNL_EXC_FATAL 0xE0000002u     /* fatal error; the text is for the user, unchanged */

/* The process-wide record of the last raised exception, in the order the
   exception handler reads it.  Overwritten by the next raise. */
typedef struct knl_exception_record_t {
    const char *text;
    const char *file; /* file name without its directory */
    uint32_t line;
} knl_exception_record_t;

/* The exception handler's entry: called once a raised exception has written
   its report, before the process aborts.  It must not return to the raiser's
   caller; when it returns, the process aborts. */
typedef void (*knl_exception_hook_t)(uint32_t code, const knl_exception_record_t *record);
/* Installs the handler (NULL removes it) and returns the previous one. */
knl_exception_hook_t knl_set_exception_hook(knl_exception_hook_t hook);
const knl_exception_record_t *knl_get_exception_record(void);

/* Ends the process with the exit code; a non-zero code is first reported on
   the standard error stream.  The exit handler runs the last calls. */
[[noreturn]] void knl_exit(int code, const char *text);
/* The console form of a message box: "Zeb message: <text>" on the standard
   error stream (at most 511 characters of text); nothing when the setting
   NOMSGBOX is defined. */
void knl_message_box(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Internal error: reports the text and ends the process.  After the last
   calls have begun it only reports and returns 0, and the caller goes on. */
int knl_bugcheck(const char *text, const char *routine, const char *file, uint32_t line);
/* Failed assertion of one of our own invariants: reports and ends the
   process, also after the last calls have begun. */
[[noreturn]] void knl_assert_failed(const char *expr, const char *routine, const char *file, uint32_t line);
/* Fatal error: reports and ends the process, also after the last calls. */
[[noreturn]] void knl_fatal(const char *text, const char *routine, const char *file, uint32_t line);
/* The common path of the three; returns 0 only where a bugcheck returns. */
int knl_raise_exception(const char *file, const char *text, uint32_t line, uint32_t code,
                        const char *routine);
/* A call that must not fail returned status: internal error with the text
   "died_doing(<call, at most 31 characters>) <status's message text>". */
void knl_died_doing(const char *call, zeb_status_t status, const char *routine, const char *file,
                    uint32_t line);

/* Ends another process (SIGKILL; the exit code cannot be passed on here and
   is only traced).  ZEB_STS_OK, or KNL_STS_SYSTEM with severity F when the
   process could not be ended; each failure is one operator-log line. */
ZEB_NODISCARD zeb_status_t knl_force_exit(knl_pid_t pid, uint32_t code);

/* Takes the memory reserve (setting RESERVE_MEMORY bytes, default 65536)
   once per process; the first raised exception frees it. */
void knl_reserve_memory(void);

/* ---- Bounded formatting -------------------------------------------------
   knl_snprintf is for every text that may carry outside input: a result
   that does not fit is cut to size - 1 characters, terminated, written to
   the operator log (with its format) and -1 is returned.
   knl_snprintf_strict is for our own formats whose arguments we bound, where
   an overflow is a programming error: it raises the internal error
   "sprintf array bound" instead, unless the setting TRUNCATE_SPRINTF is
   defined, in which case it behaves as knl_snprintf.
   Both return the length written on success and terminate whenever size > 0. */
int knl_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int knl_snprintf_strict(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int knl_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

/* ---- Numbers and texts ------------------------------------------------- */

/* Skips white space, then reads digits 0-9, a-z and A-Z (10 to 35) that are
   below the base; value = value * base + digit modulo 2^64.  The address of
   the first other character is stored in *end; when the text ends first,
   *end is left as the caller set it.  knl_strtoi64 takes a '+' or '-' after
   the white space; '-' negates. */
uint64_t knl_strtou64(const char *text, char **end, int base);
int64_t knl_strtoi64(const char *text, char **end, int base);

/* Decimal text of the 64-bit value {low, high} into buf (at least
   KNL_I64_TEXT_SIZE bytes); returns its length. */
#define KNL_I64_TEXT_SIZE 21
int knl_u64_to_text(char *buf, uint32_t low, uint32_t high);
int knl_i64_to_text(char *buf, uint32_t low, uint32_t high);

/* A moment of the wall clock, or a difference of two. */
typedef struct knl_timespec_t {
    int64_t seconds;
    int32_t nanoseconds;
} knl_timespec_t;
/* The current wall-clock time; returns 0. */
int knl_gettime(knl_timespec_t *now);
#ifdef ZEB_FAULT_INJECTION
/* Tests: the wall clock knl_gettime reads (NULL: the system's). */
void knl_test_set_clock(void (*clock)(knl_timespec_t *now));
#endif
/* second - first, borrowing one second when the nanoseconds go negative. */
knl_timespec_t knl_time_diff(const knl_timespec_t *first, const knl_timespec_t *second);

/* Writes the 32-bit value at *field with "%u" when flag is 1, else "%d";
   returns what knl_snprintf returns. */
int knl_format_uint_field(char *buf, size_t size, const uint32_t *const *field, int flag);
/* 1 when the text is one hexadecimal number (white space, sign and 0x
   allowed in front) with nothing behind it; decimal numbers are included. */
int knl_is_number(const char *text);
/* The local time zone's name (at most length - 1 characters); returns the
   length copied, or 0 with an empty buffer when it is not known. */
int knl_get_timezone(char *buf, size_t length);
/* The kernel's part of the version-2 translation: the status unchanged. */
uint32_t knl_v3status_to_v2cc(zeb_status_t status);
/* The part of the path behind its last '/' (the whole path without one),
   cut to size - 1 characters and terminated; returns buf. */
char *knl_file_basename_copy(const char *path, char *buf, size_t size);
/* File protection is left to the umask here: returns ZEB_STS_OK and stores 0
   as the previous protection when asked. */
ZEB_NODISCARD zeb_status_t knl_set_default_protection(uint32_t protection, uint32_t *previous, int flag);

/* Runs the command-line program with the argument "exit" (it creates the node
   parameter store in its start-up) and waits for it.  The program is started
   by absolute path without a shell: this program itself in the product's own
   processes, else the program "zeb" installed beside the library (same
   directory, or ../bin).  Returns its exit code, or -1 when it could not be
   started or ended by a signal (written to the operator log). */
int knl_run_exit_command(void);

/* Process-quota qualifiers of other platforms: warn(label, status) is called
   for each, in order, with ZEB_STS_XYLANOSQUAL as a warning; the command
   server passes its routine that warns only when the qualifier is present. */
typedef void (*knl_quota_warn_t)(const char *label, zeb_status_t status);
void knl_warn_unsupported_quotas(const void *unused, knl_quota_warn_t warn);

ZEB_END_DECLS

/* ---- Record types of the kernel (120 x 16 + ordinal) ------------------- */
enum knl_dtype_t : int32_t {
    knl_dt_net_full_id = 1921,
    knl_dt_xyl_iosb = 1922,
    knl_dt_dtx_iosb = 1923,
    knl_dt_dtx_log_id = 1924,
    knl_dt_rm_context_head = 1925,
    knl_dt_rmi_state = 1926,
    knl_dt_rm_lib = 1927,
    knl_dt_rm_lib_head = 1928,
    knl_dt_rm_context = 1929,
    knl_dt_xid_context_head = 1930,
    knl_dt_xid_state_e = 1931,
    knl_dt_xid_state = 1932,
    knl_dt_xid_context = 1933,
    knl_dt_xid_prepared = 1934,
    knl_dt_lock_sts = 1935,
    knl_dt_lksb = 1936,
    knl_dt_log_buffer_block = 1937,
    knl_dt_log_buf_flush_retry_block = 1938,
    knl_dt_net_proto = 1939,
    knl_dt_node_id_name = 1940,
    knl_dt_sig_stats = 1941,
    knl_dt_process_type = 1942,
    knl_dt_process_quotas = 1943,
};

/* The status block of the older cluster interface; no code fills it, the
   distributed-transaction status block starts with it. */
typedef struct knl_xyl_iosb_t {
    uint16_t status;
    uint16_t mbz;
    uint32_t reason;
} knl_xyl_iosb_t;
static_assert(sizeof(knl_xyl_iosb_t) == 8, "knl_xyl_iosb_t is 8 bytes");

/* Operator-log lines that peers can cause (bad headers, refused or failed
   connections, a full handle table, malformed packets): of each kind at
   most KNL_LOG_THROTTLE_FIRST lines are written in a window of
   KNL_LOG_THROTTLE_WINDOW_SECS (monotonic clock); the rest are counted, and
   the first line of the next window says how many it stands for.  The
   bound holds whatever the rate, so a flood costs a few lines a minute.
   One record per kind of line, zero-filled at start; used under
   glo_zeb_lock (or in a process of one thread). */
#define KNL_LOG_THROTTLE_FIRST 16u
#define KNL_LOG_THROTTLE_WINDOW_SECS 60u
typedef struct knl_log_throttle_t {
    uint64_t window_start_ms; /* monotonic time the window opened */
    uint32_t written;         /* lines written in the window; 0: none yet */
    uint32_t suppressed;      /* causes passed over and not yet reported */
} knl_log_throttle_t;
/* Counts one cause.  0: pass the line over; else write it: the number of
   causes it stands for (1, or 1 + those passed over before it). */
uint32_t knl_log_throttle(knl_log_throttle_t *t);
/* The same at a given monotonic time in milliseconds (for the tests). */
uint32_t knl_log_throttle_at(knl_log_throttle_t *t, uint64_t now_ms);
/* " (N more such lines suppressed in a 60 s window)" with N =
   stands_for - 1 when stands_for > 1, else "". */
const char *knl_log_throttle_note(uint32_t stands_for, char *buf, size_t size);

#define KNL_BUGCHECK(text) knl_bugcheck((text), __func__, __FILE__, __LINE__)
#define KNL_FATAL(text) knl_fatal((text), __func__, __FILE__, __LINE__)
#define KNL_ASSERT(expr)                                                        \
    do {                                                                       \
        if (!(expr))                                                           \
            knl_assert_failed(#expr, __func__, __FILE__, __LINE__);            \
    } while (0)
/* Internal error for a call that must not fail: KNL_DIED_DOING("call text", sts). */
#define KNL_DIED_DOING(call_text, status)                                      \
    knl_died_doing((call_text), (status), __func__, __FILE__, __LINE__)
/* Runs a call that must not fail; a failing status is an internal error that
   names the call as written. */
#define KNL_MUST_SUCCEED(call)                                                 \
    do {                                                                       \
        zeb_status_t knl__must_sts = (call);                                   \
        if (!zeb_sts_ok(knl__must_sts))                                        \
            knl_died_doing(#call, knl__must_sts, __func__, __FILE__, __LINE__); \
    } while (0)

#endif
