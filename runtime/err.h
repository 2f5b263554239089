/* Message tables, message texts, the operator log and trace points.
   (Owner: err.cpp, err_v2.cpp, err_log.cpp.)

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
zeb_status_t err_first_call(void);
/* Registers the public enumerations with the type dictionary and the zeb
   table (subsystem 26, -631 to 174). */
zeb_status_t zeb_first_call(void);

/* Installs a subsystem's table; a later registration replaces the earlier
   one.  items must hold highest - lowest + 1 entries and live as long as the
   process.  ERR_STS_BADSBSID, ERR_STS_BADMSGID or ERR_STS_BADMSGLIST (each
   also written to the operator log) leave the registry unchanged. */
zeb_status_t err_register_messages(uint32_t sbs, int32_t lowest, int32_t highest,
                                   const err_msg_item_t *items);

/* The table this library defines for a subsystem (runtime/msgs/<sbs>.def or
   zeb/zeb_msgs.def), or NULL when it defines none.  Static data. */
const err_msg_table_t *err_builtin_messages(uint32_t sbs);
/* Registers that table: what a subsystem's first call does. */
zeb_status_t err_register_builtin_messages(uint32_t sbs);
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
zeb_status_t err_v2cc_to_v3status(uint32_t v2cc);
/* A current status to its version-2 code (1 for ZEB_STS_OK); a status the
   table does not know is returned unchanged (and traced).  The status's
   severity bits are not looked at. */
uint32_t err_v3status_to_v2cc(zeb_status_t status);

/* ---- operator log (err_log.cpp) ---- */

/* One operator-log entry: a status followed by its message's arguments, as
   many as the message takes (texts as pointers, numbers as int or unsigned,
   exactly as the conversions of its text ask). */
zeb_status_t err_write_operator_log(zeb_status_t status, ...);

/* Formats the message line of a status with its arguments into buf (always
   terminated, cut at size - 1).  The arguments are read as the conversions
   of the line ask, at most as many as the message takes; a conversion
   without argument prints "<ATTN: Missing Argument>".  Returns the length
   written. */
size_t err_format_message(char *buf, size_t size, zeb_status_t status, ...);
size_t err_vformat_message(char *buf, size_t size, zeb_status_t status, va_list ap);

/* ---- trace points (err_trc.cpp, later) ---- */

/* Trace points: decided (and the decision cached) before anything is formatted. */
int err_trace_check(uint32_t sbs, const char *file, const char *func, const char *fmt);
void err_trace_write(uint32_t sbs, const char *file, const char *func, uint32_t line,
                     const char *fmt, int decision, ...);

ZEB_END_DECLS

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

/* A trace point: trace(subsystem, format, arguments...). */
#define ZEB_TRACE(sbs, fmt, ...)                                               \
    do {                                                                       \
        int zeb__trc_dec = err_trace_check((sbs), __FILE__, __func__, (fmt));  \
        if (zeb__trc_dec)                                                      \
            err_trace_write((sbs), __FILE__, __func__, __LINE__, (fmt),        \
                            zeb__trc_dec __VA_OPT__(, ) __VA_ARGS__);          \
    } while (0)

#endif
