/* Message tables, message texts, the operator log and trace points.
   (Owner: err.cpp, err_v2.cpp, err_log.cpp, err_trace.cpp.)

   A status names its subsystem, its message number and a severity (the bit
   layout is in zeb/zeb_types.h).  Each subsystem registers one table that
   gives every message number from its lowest to its highest a short name, a
   printf format for the message's arguments, the number of those arguments
   and the severity the message line shows.  Look-ups use the subsystem and
   the message number only, never the status's own severity bits. */
#ifndef ZEB_RUNTIME_ERR_H
#define ZEB_RUNTIME_ERR_H

#include "zeb/zeb_types.h"
#include "runtime/err_sts.h"

#include <stdarg.h>
#include <stddef.h>

/* One message of a table.  A number without a message (a gap in a range)
   has a NULL name and is treated by every look-up as "no item". */
typedef struct err_msg_item_t {
    const char *name;     /* short name, "OK"; the symbol is "<FAC>_STS_" + name */
    const char *text;     /* printf format of the message's arguments */
    uint16_t nargs;       /* number of arguments the text takes */
    uint32_t severity;    /* ZEB_SEV_W .. ZEB_SEV_F, shown in the message line */
} err_msg_item_t;

/* A registered table: one item per number from lowest to highest.  items is
   NULL for a subsystem that has registered nothing. */
typedef struct err_msg_table_t {
    int16_t lowest;
    int16_t highest;
    const err_msg_item_t *items;
} err_msg_table_t;

/* Size of the buffer behind err__get_message_text. */
#define ERR_MESSAGE_LINE_SIZE 1024
/* Longest code name err_get_code_text returns. */
#define ERR_CODE_NAME_MAX 15

ZEB_BEGIN_DECLS

/* ---- registry (err.cpp) ---- */

/* Empties every head, then installs the err table itself. */
ZEB_NODISCARD zeb_status_t err_first_call(void);
/* Registers the public enumerations with the type dictionary and the zeb
   table (subsystem 26, -631 to 174). */
ZEB_NODISCARD zeb_status_t zeb_first_call(void);

/* Installs a subsystem's table; a later registration replaces the earlier
   one.  items must hold highest - lowest + 1 entries and live as long as the
   process.  ERR_STS_BADSBSID, ERR_STS_BADMSGID or ERR_STS_BADMSGLIST (each
   also written to the operator log) leave the registry unchanged. */
ZEB_NODISCARD zeb_status_t err_register_messages(uint32_t sbs, int32_t lowest, int32_t highest,
                                   const err_msg_item_t *items);

/* The table this library defines for a subsystem (runtime/msgs/<sbs>.def or
   zeb/zeb_msgs.def), or NULL when it defines none.  Static data. */
const err_msg_table_t *err_builtin_messages(uint32_t sbs);
/* Registers that table: what a subsystem's first call does. */
ZEB_NODISCARD zeb_status_t err_register_builtin_messages(uint32_t sbs);
/* The head of a subsystem as registered now (items NULL when empty or out
   of range). */
err_msg_table_t err_registered_messages(uint32_t sbs);

/* ---- look-ups (err.cpp) ---- */

/* The message item of a status, or NULL: no table, number outside it, or a
   gap.  The status's severity bits and bits 8-15 are not looked at. */
const err_msg_item_t *err_find_message(zeb_status_t status);

/* The raw text (format) of a status.  A status with bits 8-15 set, without
   a registered item, or of message number 0 gives the text of
   ZEB_STS_INVZEBSTS ("Invalid ZEB error code"). */
const char *err_zeb_message_text(zeb_status_t status);

/* The message line of a status as a printf format:
   "%%FAC-S-NAME, text" with the text's first letter lowered unless its
   second is upper case; "%%" prints as one percent sign and the text's
   conversions take the message's arguments.  Returns a buffer of
   ERR_MESSAGE_LINE_SIZE bytes that the next call (on this thread)
   overwrites.  nargs and severity (either may be NULL) receive the item's
   count and severity, 0 for the fallback lines of a status without item. */
const char *err__get_message_text(zeb_status_t status, uint16_t *nargs, uint8_t *severity);
const char *err_get_message_text(zeb_status_t status, uint16_t *nargs);

/* The item's name cut to ERR_CODE_NAME_MAX characters, in a buffer that the
   next call overwrites; "" for a status without item. */
const char *err_get_code_text(zeb_status_t status);

/* ---- older interface (err_v2.cpp) ---- */

/* A version-2 completion code of facility 11 to the current status; an
   unknown code is returned unchanged (and traced). */
ZEB_NODISCARD zeb_status_t err_v2cc_to_v3status(uint32_t v2cc);
/* A current status to its version-2 code (1 for ZEB_STS_OK); a status the
   table does not know is returned unchanged (and traced).  The status's
   severity bits are not looked at. */
uint32_t err_v3status_to_v2cc(zeb_status_t status);

/* ---- operator log (err_log.cpp) ---- */

/* One operator-log entry, written as a list:
       status, [count, argument ...], status, [count, argument ...], ..., -1
   A status whose message takes n > 0 arguments is followed by the caller's
   count c and then c arguments (texts as pointers, numbers as int or
   unsigned, as the conversions of its text ask); a status whose message
   takes none is followed directly by the next status or by -1.  c < n gives
   ERR_STS_TOOFEWARGS, c > n ERR_STS_TOOMANYARGS: the entry is not written,
   the mismatch itself is.  At most ERR_LOG_MAX_ARGS arguments in all are
   printed.  Write the common one-status entry with ERR_LOG below, which
   counts the arguments at compile time.  Its status may be dropped (it is
   not ZEB_NODISCARD): an entry that cannot be written has no other place
   to be reported, and the argument-count statuses are caught at compile
   time by ERR_LOG. */
zeb_status_t err_write_operator_log(zeb_status_t status, ...);

#define ERR_LOG_MAX_FILES 4
#define ERR_LOG_NAME_SIZE 256
#define ERR_LOG_MAX_ARGS 10
/* Longest message text of one entry (header not counted). */
#define ERR_LOG_TEXT_MAX 4096
/* Longest node name and process string. */
#define ERR_NODE_NAME_SIZE 255
/* Directory below the node's root that holds the operator-log files. */
#define ERR_LOG_DIRECTORY "log/"

/* The log destinations of the process (record type 1084). */
typedef struct err_log_data_t {
    uint8_t output_to_console; /* also to the system's event log (syslog) */
    uint8_t output_to_tty;     /* kept and saved; no output depends on it */
    uint16_t num_files;        /* 0 to 4 */
    char file_list[ERR_LOG_MAX_FILES][ERR_LOG_NAME_SIZE];
    void *file_ptr[ERR_LOG_MAX_FILES]; /* not used by the writer */
} err_log_data_t;

/* Sets every destination at once and saves them node-wide.  Names are
   taken up to the first empty one.  "SYS$OUTPUT", "stderr" and "stdout"
   (any case) name the process's console; every other name is a file in
   the node's log directory (ERR_LOG_DIRECTORY below the root): a relative
   name is taken there, an absolute one must lie there.  Each file must open
   (truncated when open_for_write, else appended; closed again).
   ERR_STS_BADFILE with *bad_name (when bad_name is not NULL) pointing at the
   refused name (256 characters or more, outside the log directory, or not
   openable): nothing is changed then. */
ZEB_NODISCARD zeb_status_t err_set_log_files(int to_event_log, int to_tty, int open_for_write,
                               const char *file1, const char *file2, const char *file3,
                               const char *file4, const char **bad_name);
/* The destinations of this process (settings reloaded when they changed). */
err_log_data_t *err_get_log_data(void);
/* The four file names (NULL for an unused slot) and a NULL; static. */
const char *const *err_get_log_file_names(void);
/* Reads the node name (the kernel's system name); "node?" until then. */
ZEB_NODISCARD zeb_status_t err_first_call_nodename(void);
const char *err_get_node_name(void);
/* The process string of headers and trace lines: the process id. */
const char *err_get_process_string(void);
/* The tags a process takes with its role: the long one (" (acp) ") and the
   short one (" (  a) ") that starts each operator-log header and trace
   line.  Empty in applications and the port daemon.  Texts are copied (at
   most 15 characters). */
void err_set_process_tags(const char *long_tag, const char *short_tag);
const char *err_get_process_tag(void);
const char *err_get_process_long_tag(void);

/* The writer behind an entry, also used by the trace lines: the event log
   (when output_to_console is set) gets text, the log files header + text +
   "\n".  Does nothing while an output is under way in this process.
   ZEB_STS_OK or ERR_STS_LOGFILEWRITE. */
ZEB_NODISCARD zeb_status_t err_log_output(uint32_t severity, const char *text, const char *header);
/* Appends text to every log file of the list (console names passed over);
   one leading "%" of a text starting "%%" is dropped. */
ZEB_NODISCARD zeb_status_t err_log_to_files(const char *text);
/* Nonzero while an operator-log output is under way in this process. */
int err_log_output_busy(void);

/* Between err_log.cpp and err_trace.cpp: a log file name to its path in
   the log directory (0 when it lies elsewhere or is too long), one entry
   to the event log, and the destinations as loaded from the node parameter
   store. */
int err_log_confine_name(const char *name, char *out, uint32_t size);
void err_log_event(uint32_t severity, const char *text);
void err_log_take_settings(int to_event_log, int to_tty, const char (*names)[ERR_LOG_NAME_SIZE],
                           uint32_t count);

/* The entry time text, "Sun Dec 13 14:41:34.123 2026" (size >= 64). */
void err_format_time_text(char *buf, size_t size);
/* The clock the log and the trace lines read: the kernel's wall clock. */
void err_get_clock(int64_t *seconds, int32_t *nanoseconds);

#ifdef ZEB_FAULT_INJECTION
/* Tests: a fixed clock (enable 0 goes back to the real one), a node name. */
void err_test_set_clock(int enable, int64_t seconds, int32_t nanoseconds);
void err_test_set_node_name(const char *name);
/* Tests: the event log receives (severity, text) here instead (NULL: the
   real one). */
typedef void (*err_test_event_sink_t)(uint32_t severity, const char *text);
void err_test_set_event_sink(err_test_event_sink_t sink);
#endif

/* Formats the message line of a status with its arguments into buf (always
   terminated, cut at size - 1).  The arguments are read as the conversions
   of the line ask, at most as many as the message takes; a conversion
   without argument prints "<ATTN: Missing Argument>".  Returns the length
   written. */
size_t err_format_message(char *buf, size_t size, zeb_status_t status, ...);
size_t err_vformat_message(char *buf, size_t size, zeb_status_t status, va_list ap);
/* One entry of one status as the log files get it (header line, message
   line, "\n"), for the log-file layer's own entries, which must not go
   through the writer that calls it.  Returns the length written. */
size_t err_format_log_entry(char *buf, size_t size, zeb_status_t status, ...);

/* ---- trace facility (err_trace.cpp) ---- */

#define ERR_TRACE_PATTERN_SIZE 32
#define ERR_TRACE_MAX_PATTERNS 32
/* Slots of the history ring; position ERR_TRACE_HISTORY_SIZE freezes it. */
#define ERR_TRACE_HISTORY_SIZE 99
#define ERR_TRACE_BUFFER_SIZE 1024
#define ERR_TRACE_OBJECTS 6

/* Record types of subsystem err (9 x 120 + ordinal). */
enum {
    err_dt_trace_object = 1081,
    err_dt_trace_conditions = 1082,
    err_dt_trace_fmt = 1083,
    err_dt_log_data = 1084,
};

/* The trace conditions of the node as loaded (record type 1082).  Patterns
   are upper case. */
typedef struct err_trace_conditions_t {
    uint32_t file_trace_state; /* 0 off, 1 on, 2 suspended */
    uint32_t obj_trace_state;  /* state of the SBS trace object */
    char exclude_list[ERR_TRACE_MAX_PATTERNS][ERR_TRACE_PATTERN_SIZE];
    uint32_t num_exclude_list_items;
    char match_list[ERR_TRACE_MAX_PATTERNS][ERR_TRACE_PATTERN_SIZE];
    uint32_t num_match_list_items;
} err_trace_conditions_t;

/* The settings version and the column widths of a trace line (1083). */
typedef struct err_trace_fmt_t {
    uint32_t trace_id;
    uint16_t node_length; /* 6 */
    uint16_t proc_name;   /* 15 */
    uint16_t date_length; /* 8 */
    uint16_t sub_length;  /* 3, kept only */
    uint16_t msg_length;  /* 132 */
    uint16_t time_length; /* 12 */
} err_trace_fmt_t;

/* One in-memory trace object (1081); a table of six ended by type -1.  The
   type is the trace queue's index (runtime/rdm.h), state 0 off, 1 on,
   2 suspended, value the number of items the queue keeps. */
typedef struct err_trace_object_t {
    int32_t type;
    const char *name; /* "SBS_OBJECT" ... */
    uint32_t value;
    uint32_t state;
} err_trace_object_t;

/* What a trace point keeps: the version word its decision belongs to. */
typedef struct err_trace_site_t {
    uint32_t version;
    int32_t decision;
} err_trace_site_t;

typedef struct err_trace_history_entry_t {
    const char *fmt;
    const char *func;
} err_trace_history_entry_t;

/* The settings version word that every trace point compares with its own:
   a word of the node parameter store (the first four characters of
   "ERR_TRACE_ID") or a word of this process.  Never NULL. */
extern const uint32_t *err_g_trace_version;
/* The history ring (slot 99 is the spare of a frozen ring) and its
   position. */
extern err_trace_history_entry_t err_g_trace_history[ERR_TRACE_HISTORY_SIZE + 1];
extern uint32_t err_g_trace_history_pos;

/* The rest of the errors' first call: buffers, node name "node?", process
   string, record types 1081-1084, the version word, the settings and the
   trace objects.  err_first_call runs it once the err table is in. */
ZEB_NODISCARD zeb_status_t err_trace_first_call(void);
/* The last calls: from now on no trace point of this process writes. */
void err_trace_off(void);

/* 1 when the trace point should write, else 0; nothing is cached. */
int err_trace_check(uint32_t sbs, const char *file, const char *func, const char *fmt);
/* Decides for a trace point whose version word is stale and stores the
   decision with the word (unless the decision was forced by a check or
   write already under way). */
int err_trace_decide(err_trace_site_t *site, uint32_t sbs, const char *file, const char *func,
                     const char *fmt);
void err_trace_write(uint32_t sbs, const char *file, const char *func, uint32_t line,
                     const char *fmt, int decision, ...);

/* Calls cb(user, format) for each remembered format, oldest first. */
typedef void (*err_trace_history_cb_t)(void *user, const char *fmt);
void err_trace_history_walk(err_trace_history_cb_t cb, void *user);
/* The exception path: keep the ring as it is (position saved, then 99). */
void err_trace_freeze_history(void);

/* File tracing on / off (operator-log entry, settings saved, traced). */
ZEB_NODISCARD zeb_status_t err_enable_trace(void);
ZEB_NODISCARD zeb_status_t err_disable_trace(void);
/* match, exclude: slots of ERR_TRACE_PATTERN_SIZE characters up to the
   first empty one (at most 32; NULL for none). */
ZEB_NODISCARD zeb_status_t err_set_trace_conditions(const char *match, const char *exclude);
/* index 0 to 5 (the trace queue), state, value; saved, version bumped. */
ZEB_NODISCARD zeb_status_t err_set_trace_object(uint32_t index, uint32_t state, uint32_t value);
/* Widths of 0 or above 65535 take their defaults. */
ZEB_NODISCARD zeb_status_t err_set_trace_format(uint32_t node, uint32_t proc, uint32_t date, uint32_t sbs,
                                  uint32_t msg, uint32_t time);
/* Pointers to this process's records (reloaded when changed); any may be
   NULL. */
void err_get_trace_data(err_trace_fmt_t **fmt, err_trace_conditions_t **conditions,
                        err_trace_object_t **objects);
/* Reads the trace objects when the version changed since the last call
   and applies them to the trace queues. */
void err_load_trace_objects(void);
/* Reloads every err setting when the version changed (cheap otherwise). */
void err_load_settings(void);
/* Saves every err setting and bumps the version. */
ZEB_NODISCARD zeb_status_t err_save_settings(void);

#ifdef ZEB_FAULT_INJECTION
/* Tests: forget everything (ring, version word, settings, flags) and stop
   watching the store, as before the first call. */
void err_trace_test_reset(void);
#endif

ZEB_END_DECLS

/* The ring store of a trace point that does not write. */
static inline void err_trace_remember(const char *fmt, const char *func)
{
    uint32_t p = err_g_trace_history_pos;
    err_g_trace_history[p].fmt = fmt;
    err_g_trace_history[p].func = func;
    err_g_trace_history_pos = p >= ERR_TRACE_HISTORY_SIZE ? ERR_TRACE_HISTORY_SIZE
                              : p == ERR_TRACE_HISTORY_SIZE - 1 ? 0u
                                                                : p + 1;
}

/* Counts macro arguments (0 to 16) for ERR_LOG. */
#define ERR__NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, ...) N
#define ERR__NARGS(...)                                                        \
    ERR__NARGS_(__VA_ARGS__ __VA_OPT__(, ) 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)

/* One-status operator-log entry with its arguments:
   ERR_LOG(ZEB_STS_TOOSMALL, name, 1) is
   err_write_operator_log(ZEB_STS_TOOSMALL, 2, name, 1, -1). */
#define ERR_LOG(status, ...)                                                   \
    err_write_operator_log((zeb_status_t)(status)__VA_OPT__(, (int)ERR__NARGS(__VA_ARGS__), ) __VA_ARGS__, -1)

#ifdef __cplusplus
/* One printf conversion of a message text, as the tables and the formatter
   understand it: "%" flags width precision length conversion, where width
   and precision may be "*" (each "*" takes an argument of its own).  "%n"
   is never a conversion here. */
struct err_conversion_t {
    uint32_t length;  /* characters from the "%" to the conversion letter, inclusive */
    char conv;        /* 'd', 's', ...; '%' for "%%"; 0 for no valid conversion */
    char size;        /* 0, 'H' (hh), 'h', 'l', 'q' (ll, q), 'L', 'z', 'j', 't' */
    uint8_t stars;    /* 0 to 2 */
};

/* Parses the conversion that starts at the "%" at p. */
constexpr err_conversion_t err_parse_conversion(const char *p)
{
    err_conversion_t c{1, 0, 0, 0};
    if (p[1] == '%') {
        c.length = 2;
        c.conv = '%';
        return c;
    }
    uint32_t i = 1;
    while (p[i] == '-' || p[i] == '+' || p[i] == ' ' || p[i] == '#' || p[i] == '0' || p[i] == '\'')
        i++;
    if (p[i] == '*') {
        c.stars++;
        i++;
    } else {
        while (p[i] >= '0' && p[i] <= '9')
            i++;
    }
    if (p[i] == '.') {
        i++;
        if (p[i] == '*') {
            c.stars++;
            i++;
        } else {
            while (p[i] >= '0' && p[i] <= '9')
                i++;
        }
    }
    if (p[i] == 'h' && p[i + 1] == 'h') {
        c.size = 'H';
        i += 2;
    } else if (p[i] == 'l' && p[i + 1] == 'l') {
        c.size = 'q';
        i += 2;
    } else if (p[i] == 'h' || p[i] == 'l' || p[i] == 'L' || p[i] == 'z' || p[i] == 'j' ||
               p[i] == 't' || p[i] == 'q') {
        c.size = p[i] == 'q' ? 'q' : p[i];
        i++;
    }
    // Integers take any size but L; floating point only L; c, s and p none.
    constexpr const char *ints = "diouxX";
    constexpr const char *floats = "eEfFgGaA";
    constexpr const char *plain = "csp";
    for (const char *k = ints; *k != '\0'; k++)
        if (p[i] == *k && c.size != 'L') {
            c.conv = *k;
            c.length = i + 1;
            return c;
        }
    for (const char *k = floats; *k != '\0'; k++)
        if (p[i] == *k && (c.size == 0 || c.size == 'L')) {
            c.conv = *k;
            c.length = i + 1;
            return c;
        }
    for (const char *k = plain; *k != '\0'; k++)
        if (p[i] == *k && c.size == 0) {
            c.conv = *k;
            c.length = i + 1;
            return c;
        }
    c.stars = 0;
    c.size = 0;
    return c; /* not a conversion: the "%" stands for itself */
}

/* The number of arguments a message text takes: one per conversion plus one
   per "*". */
constexpr uint16_t err_count_conversions(const char *text)
{
    uint16_t n = 0;
    if (text == nullptr)
        return 0;
    for (const char *p = text; *p != '\0';) {
        if (*p != '%') {
            p++;
            continue;
        }
        err_conversion_t c = err_parse_conversion(p);
        if (c.conv != 0 && c.conv != '%')
            n = (uint16_t)(n + 1 + c.stars);
        p += c.length;
    }
    return n;
}
#endif

/* A trace point: ZEB_TRACE(subsystem, format, arguments...).  Each point
   keeps its decision with the version word it was made under; while the
   word is unchanged an untraced point costs one comparison and the ring
   store, and its arguments are never evaluated. */
#define ZEB_TRACE(sbs, fmt, ...)                                               \
    do {                                                                       \
        static err_trace_site_t zeb__trc_site;                                 \
        int zeb__trc_dec = zeb__trc_site.decision;                             \
        if (__builtin_expect(__atomic_load_n(err_g_trace_version, __ATOMIC_RELAXED) != \
                                 zeb__trc_site.version,                        \
                             0))                                               \
            zeb__trc_dec = err_trace_decide(&zeb__trc_site, (sbs), __FILE__, __func__, (fmt)); \
        if (__builtin_expect(zeb__trc_dec != 0, 0))                            \
            err_trace_write((sbs), __FILE__, __func__, __LINE__, (fmt),        \
                            zeb__trc_dec __VA_OPT__(, ) __VA_ARGS__);          \
        else                                                                   \
            err_trace_remember((fmt), __func__);                               \
    } while (0)

#endif
