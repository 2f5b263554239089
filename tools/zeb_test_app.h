/* What the two test applications share: the line they print per event,
   flag names, number parsing, time, crashing on purpose.  Header only and
   C17: each application is one translation unit linked against the shared
   library alone. */
#ifndef ZEB_TOOLS_ZEB_TEST_APP_H
#define ZEB_TOOLS_ZEB_TEST_APP_H

#include "zeb/zeb.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Every line goes out whole and at once: tests read the output while the
   program runs, and a crash on purpose must not lose what came before. */
static pthread_mutex_t zta__out_lock = PTHREAD_MUTEX_INITIALIZER;

static inline void zta_line(const char *prog, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&zta__out_lock);
    fprintf(stdout, "%s %s\n", prog, buf);
    fflush(stdout);
    pthread_mutex_unlock(&zta__out_lock);
}

static inline int64_t zta_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static inline void zta_sleep_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* A number, decimal or 0x hex, with an optional sign; 0 when text is not
   a whole number. */
static inline int zta_number(const char *text, long long *out)
{
    char *end = NULL;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return 0;
    *out = v;
    return 1;
}

static const struct {
    const char *name;
    uint32_t flag;
} zta_flag_names[] = {
    {"explicit-accept", ZEB_OPE_EXPLICIT_ACCEPT},
    {"fe-callout", ZEB_OPE_FE_CALL_OUT},
    {"tr-callout", ZEB_OPE_TR_CALL_OUT},
    {"be-callout", ZEB_OPE_BE_CALL_OUT},
    {"shadow", ZEB_OPE_SHADOW},
    {"no-standby", ZEB_OPE_NO_STANDBY},
    {"no-concurrent", ZEB_OPE_NO_CONCURRENT},
    {"explicit-prepare", ZEB_OPE_EXPLICIT_PREPARE},
    {"create-partition", ZEB_OPE_CREATE_PARTITION},
    {"delete-partition", ZEB_OPE_DELETE_PARTITION},
    {"receive-replies", ZEB_OPE_RECEIVE_REPLIES},
    {"nonblock-send", ZEB_OPE_NONBLOCK_SEND},
    {"ntfy-prep-pend", ZEB_OPE_NTFY_PREP_PEND},
    {"explicit-start", ZEB_OPE_EXPLICIT_START},
    {"strict-order", ZEB_OPE_STRICT_ORDER},
    {"no-recovery", ZEB_OPE_NO_RECOVERY},
    {"client", ZEB_OPE_CLIENT},
    {"server", ZEB_OPE_SERVER},
};

/* Flag names joined by '+', or a number; 0 when a name is unknown. */
static inline int zta_flags(const char *text, uint32_t *out)
{
    long long v;
    if (zta_number(text, &v)) {
        *out = (uint32_t)v;
        return 1;
    }
    char copy[512];
    snprintf(copy, sizeof copy, "%s", text);
    uint32_t flags = 0;
    char *save = NULL;
    for (char *tok = strtok_r(copy, "+", &save); tok != NULL; tok = strtok_r(NULL, "+", &save)) {
        size_t i, n = sizeof zta_flag_names / sizeof zta_flag_names[0];
        for (i = 0; i < n; i++)
            if (strcmp(tok, zta_flag_names[i].name) == 0)
                break;
        if (i == n)
            return 0;
        flags |= zta_flag_names[i].flag;
    }
    *out = flags;
    return 1;
}

static inline const char *zta_msg_type_name(uint32_t t)
{
    static const char *const names[] = {"msg1",     "msgn",     "msg1-uncertain", "reply",       "prepare",
                                        "zeb-event", "user-event", "accepted",     "rejected",    "opened",
                                        "closed",   "request-info", "set-info",    "rettosend",   "tid",
                                        "credit",   "dtx-completed", "prepared"};
    return t < sizeof names / sizeof names[0] ? names[t] : "unknown";
}

/* The status at the start of the data of opened, closed, accepted and
   rejected messages; 0 when the message carries none. */
static inline uint32_t zta_data_status(const zeb_msgsb_t *sb, const void *data)
{
    uint32_t v = 0;
    switch (sb->msgtype) {
    case zeb_mt_opened:
    case zeb_mt_closed:
    case zeb_mt_accepted:
    case zeb_mt_rejected:
        if (sb->msglen >= 4)
            memcpy(&v, data, 4);
        break;
    default:
        break;
    }
    return v;
}

/* Ends the process the way a crash would: abort() or _exit(3). */
static inline void zta_crash(const char *prog, const char *how)
{
    zta_line(prog, "crash how=%s", how);
    if (strcmp(how, "exit") == 0)
        _exit(3);
    abort();
}

/* Option parsing, inside the loop over argv of an application's parse():
   the value after option i is v (NULL at the end); a number goes to n; a
   missing or bad value returns the application's usage(). */
#define ZTA_NEED_VALUE()                                                                                     \
    do {                                                                                                     \
        if (v == NULL)                                                                                       \
            return usage("an option lacks its value");                                                      \
        i++;                                                                                                 \
    } while (0)
#define ZTA_NEED_NUMBER(lo, hi)                                                                              \
    do {                                                                                                     \
        ZTA_NEED_VALUE();                                                                                    \
        if (!zta_number(v, &n) || n < (lo) || n > (hi))                                                      \
            return usage("a number is out of range");                                                        \
    } while (0)

/* Ledgers: one line per fact, appended with O_APPEND (a line is one
   write, so threads and processes sharing a file never interleave) and
   made durable with fdatasync before the caller goes on: a process killed
   after a ledger call has its line on disk. */
#include <fcntl.h>

static inline int zta_ledger_open(const char *path)
{
    if (path == NULL)
        return -1;
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

/* Writes one line; 0 when the write or the sync failed. */
static inline int zta_ledger_line(int fd, const char *fmt, ...)
{
    if (fd < 0)
        return 1;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    if ((size_t)n > sizeof buf - 2)
        n = (int)sizeof buf - 2;
    buf[n++] = '\n';
    ssize_t w;
    do
        w = write(fd, buf, (size_t)n);
    while (w < 0 && errno == EINTR);
    if (w != (ssize_t)n)
        return 0;
    return fdatasync(fd) == 0;
}

/* A transaction id as ledger text: its seven words in hex, joined by '-'. */
static inline const char *zta_tid_text(const zeb_tid_t *tid, char *buf, size_t size)
{
    snprintf(buf, size, "%08x-%08x-%08x-%08x-%08x-%08x-%08x", (unsigned)tid->w[0], (unsigned)tid->w[1],
             (unsigned)tid->w[2], (unsigned)tid->w[3], (unsigned)tid->w[4], (unsigned)tid->w[5],
             (unsigned)tid->w[6]);
    return buf;
}

/* Broadcast events.  One range "LO" or "LO-HI" of event numbers 1 to 250;
   0 when the text is not one. */
static inline int zta_event_range(const char *v, unsigned *lo, unsigned *hi)
{
    char tail;
    int got = sscanf(v, "%u-%u%c", lo, hi, &tail);
    if (got == 1)
        *hi = *lo;
    return (got == 1 || got == 2) && *lo >= 1 && *hi >= *lo && *hi <= 250;
}

/* The event list of an open: the ZEB events of `zeb` and the user events
   of `user` (each "LO[-HI]" or NULL) into out (at least 8 bytes); the list
   starts with ZEB events.  0 when a range is malformed. */
static inline int zta_event_list(const char *zeb, const char *user, uint8_t *out)
{
    unsigned lo, hi;
    int k = 0;
    if (zeb != NULL) {
        if (!zta_event_range(zeb, &lo, &hi))
            return 0;
        out[k++] = (uint8_t)lo;
        if (hi != lo) {
            out[k++] = ZEB_EVL_RANGE;
            out[k++] = (uint8_t)hi;
        }
    }
    if (user != NULL) {
        if (!zta_event_range(user, &lo, &hi))
            return 0;
        out[k++] = ZEB_EVL_USER;
        out[k++] = (uint8_t)lo;
        if (hi != lo) {
            out[k++] = ZEB_EVL_RANGE;
            out[k++] = (uint8_t)hi;
        }
    }
    out[k] = ZEB_EVL_END;
    return 1;
}

/* An event's data as text for the "event" lines: printable bytes as they
   are, a NUL as '|', anything else as '.'; at most cap - 1 characters. */
static inline void zta_event_text(const void *data, uint32_t len, char *out, size_t cap)
{
    const unsigned char *d = (const unsigned char *)data;
    size_t n = 0;
    for (uint32_t i = 0; i < len && n + 1 < cap; i++)
        out[n++] = d[i] == 0 ? '|' : (d[i] > 0x20 && d[i] < 0x7F) ? (char)d[i] : '.';
    out[n] = '\0';
}

#endif
