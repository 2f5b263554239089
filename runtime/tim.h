/* Timers and time blocks.  (Owner: tim.cpp.)

   A timer queues an event (subsystem, code, copy of the data) on the kernel
   event queue once its seconds have passed; 0 seconds means at the next
   tim_dispatch.  Ids are process-wide, so a timer can be cancelled until its
   event has been dispatched.  A backward clock step (and, in the command
   server and the ACP, a forward step of a minute or more) shifts every timer
   so that it keeps its remaining time, and is announced as event
   (tim, tim_ev_rebase_time) with the signed shift in seconds.

   tim_timblk_t is the system's absolute time stamp: an unsigned 64-bit count
   of 100-ns units since 17 November 1858 00:00 UTC, low 16 bits always 0
   (resolution 6.5536 ms), kept as two little-endian 32-bit words, low word
   first. */
#ifndef ZEB_RUNTIME_TIM_H
#define ZEB_RUNTIME_TIM_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "zeb/zeb.h"
#include "runtime/env_sbs.h"

#include <time.h>

/* Seconds from 17 November 1858 to 1 January 1970. */
#define TIM_K_EPOCH_OFFSET 3506716800LL
/* Timer data shorter than this travels inside the timer record. */
#define TIM_K_INLINE_DATA 128

/* Record types of subsystem tim (120 x 23 + ordinal). */
enum tim_dtype_t : int32_t {
    tim_dt_hdr = 2761,   /* tim_hdr_t */
    tim_dt_qhdr = 2762,  /* tim_qhdr_t */
    tim_dt_stats = 2763, /* tim_stats_t */
    tim_dt_event = 2764, /* tim_event_t */
    tim_dt_timblk = 2765, /* tim_timblk_t */
};

/* Events of subsystem tim. */
enum tim_evt_t : uint32_t {
    tim_ev_rebase_time = 0, /* data: int32_t shift in seconds; ordinary queue */
    tim_ev_test = 1,        /* the self-test's own timer */
};

/* tim_timblk_t (zeb/zeb.h): l1 holds bytes 0-3 (bytes 0 and 1 are always
   0), l2 bytes 4-7. */
static_assert(sizeof(tim_timblk_t) == 8, "tim_timblk_t is 8 bytes");

struct tim_hdr_t {
    uint32_t t_unused;
};

/* The timed queue (timers of 1 second or more) and the immediate queue. */
struct tim_qhdr_t {
    uint32_t th_curlen; /* timers queued */
    uint32_t th_maxlen; /* most ever queued */
};

struct tim_stats_t {
    uint32_t ts_finds;      /* timer records looked at by delivery */
    uint32_t ts_dispatch;   /* queue deliveries */
    uint32_t ts_events;     /* timers delivered */
    uint32_t ts_set;        /* tim_set_timer calls */
    uint32_t ts_cancel;     /* tim_cancel_timer_id calls */
    uint32_t ts_allocs;     /* data buffers allocated */
    uint32_t ts_maxalloc;   /* largest such data */
    uint32_t ts_pass;       /* dispatch passes that saw a new second */
    uint32_t ts_dsp_call;   /* tim_dispatch calls */
    uint32_t ts_time_calls; /* clock reads */
    int64_t ts_time_now;    /* the last value read */
    uint32_t ts_ev_pend;    /* consecutive tim_dispatch calls with events pending */
    uint32_t ts_n[6];       /* timers set for 0, 1, 2, 3, 4, and 5 or more seconds */
};

/* The node counters this module keeps. */
struct tim_counters_t {
    uint32_t tim_timer_sets;
    uint32_t tim_timer_cancels;
    uint32_t tim_timer_not_cancels;
    uint32_t tim_timer_delivers;
    uint32_t tim_clock_skew_forw;
    uint32_t tim_clock_skew_secs_forw;
    uint32_t tim_clock_corr_forw;
    uint32_t tim_clock_skew_back;
    uint32_t tim_clock_skew_secs_back;
    uint32_t tim_clock_corr_back;
    int32_t tim_last_skew[3];      /* newest first */
    int64_t tim_last_skew_time[3]; /* zeb_current_time of each */
    int64_t zeb_current_time;      /* seconds read by the last dispatch pass */
    uint32_t zeb_uptime_secs;
    char zeb_start_time_local[32];
};

ZEB_BEGIN_DECLS

/* Sets a timer; the id is stored through id (when given) before the data is
   copied, so data that holds the id's own slot carries the id.  Returns the
   number of timers set so far in this process. */
ZEB_EXPORT uint32_t tim_set_timer(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len,
                                  uint32_t secs, uint32_t *id);
/* 1 when the timer was queued, or had expired with its event still
   undelivered, and is now gone; 0 otherwise (also for id 0). */
ZEB_EXPORT int tim_cancel_timer_id(uint32_t id);
/* Delivers the due timers; 1 when one was delivered.  Called by the main
   loop after each I/O wait. */
int tim_dispatch(void);
/* 1 while a timer of 0 seconds waits for tim_dispatch: the I/O wait must
   not block then. */
int tim_immediate_timer_pending(void);
/* How long an I/O wait may sleep before tim_dispatch has a timer to
   deliver: 0 while a timer of 0 seconds waits, -1 when no timer is set,
   else the milliseconds until the second in which the earliest timer falls
   due begins (at least 1).  Setting a timer that becomes the earliest
   kicks a running I/O wait (knl_io_kick_if_waiting), so a thread that
   sleeps this long misses no timer that another thread sets meanwhile. */
int32_t tim_next_due_ms(void);

/* Now as a time block; returns now in seconds since 1970. */
ZEB_EXPORT int64_t tim_get_current_time(tim_timblk_t *out);
/* tm (local time, NULL for now) plus ms milliseconds as a time block;
   returns the seconds since 1970 of tm (or now). */
int64_t tim_make_timblk(const struct tm *tm, double ms, tim_timblk_t *out);
/* Seconds from now until t (negative for the past), clamped to int32. */
ZEB_EXPORT int32_t tim_timblk_to_secs(tim_timblk_t t);
/* Local time of t in the asctime layout without the newline
   ("Sun Dec 13 14:41:34 2026"), cut to len - 1 characters and terminated. */
ZEB_EXPORT void tim_timblk_to_string(tim_timblk_t t, char *buf, uint32_t len);
/* -1, 0 or 1 by time order. */
int tim_cmp_timblk(const tim_timblk_t *a, const tim_timblk_t *b);

/* Exact conversions: seconds since 1970 (plus 100-ns units) to a block,
   and a block to seconds since 1970 rounded to the nearest second. */
void tim_secs_to_timblk(int64_t secs, int64_t units_100ns, tim_timblk_t *out);
int64_t tim_timblk_secs(const tim_timblk_t *t);
uint64_t tim_timblk_value(const tim_timblk_t *t);

/* The second seen by the last dispatch pass (-1 before the first). */
int64_t tim_get_cached_time(void);
/* Seconds of normal clock advance seen by the dispatch. */
uint32_t tim_get_uptime(void);

const tim_stats_t *tim_get_stats(void);
const tim_counters_t *tim_get_counters(void);
/* Timers queued: timed and immediate. */
uint32_t tim_timed_count(void);
uint32_t tim_immediate_count(void);

ZEB_NODISCARD zeb_status_t tim_first_call(void);
/* Self-test of the TEST command: runs a 10-second timer through the main
   loop; prints its findings and returns the number of failures. */
int tim_test(void);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: replace the clock (seconds since 1970); NULL restores it. */
void tim_test_set_clock(int64_t (*clock)(void));
/* Test builds: the second at which the earliest timed timer falls due on
   the clock's scale; 0 when none is set. */
int tim_test_next_due(int64_t *secs);
#endif

ZEB_END_DECLS

#endif
