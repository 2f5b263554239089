/* Events: the listener registry, the ordinary and kernel queues, dispatch.
   (Owner: evt.cpp.)

   A subsystem registers callbacks for a pair (subsystem 0..31, event code
   0..64); producers queue events with a copy of their data; the main loop
   dispatches them.  Dispatch drains the ordinary queue completely before it
   takes each single event of the kernel queue.  Everything here runs under
   the global lock; generation and dispatch may not overlap themselves, and a
   callback may generate events but never dispatch them. */
#ifndef ZEB_RUNTIME_EVT_H
#define ZEB_RUNTIME_EVT_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"

#include <cstddef>

/* Listeners of one (subsystem, event code): the node network's events
   have a listener in most subsystems of the ACP. */
#define EVT_K_MAX_CB_PER_EVENT 16
#define EVT_K_MAX_EVTCOD 64
#define EVT_K_NR_CODES (EVT_K_MAX_EVTCOD + 1)
/* Event data up to this many bytes travels inside the event record. */
#define EVT_K_INLINE_DATA 256

/* Pool of spare event records: generation takes from it only while it holds
   more than EVT_K_POOL_LOW; each dispatch pass refills it to EVT_K_POOL_FILL.
   EVT_K_POOL_SHOW is only shown in the start-up trace line. */
#define EVT_K_POOL_LOW 32
#define EVT_K_POOL_FILL 48
#define EVT_K_POOL_SHOW 64
/* Records released while the pool is full are kept as spares, at most as
   many as were queued at once in the current or the previous window of
   EVT_K_SPARE_WINDOW dispatch passes, and never more than EVT_K_SPARE_MAX
   (the rest go back to the memory manager). */
#define EVT_K_SPARE_WINDOW 256
#define EVT_K_SPARE_MAX 2048
/* Data buffers of events that carry more than EVT_K_INLINE_DATA bytes, and
   those of evt_data_buffer, come in sizes of 256, 512, 1024 and 2048 bytes
   up to EVT_K_CACHED_DATA; released buffers of each size are kept for
   reuse, as many as spare records may be kept (see EVT_K_SPARE_WINDOW) and
   at most EVT_K_DATA_CACHE_MAX.  Larger data gets a buffer of its own. */
#define EVT_K_CACHED_DATA 2048
#define EVT_K_DATA_CACHE_MAX 256
/* End-of-pass functions (evt_at_pass_end): how many may be registered,
   and how many times one pass runs them at most. */
#define EVT_K_MAX_PASS_END 4
#define EVT_K_PASS_END_ROUNDS 4

/* Record types of subsystem evt (120 x 3 + ordinal). */
enum evt_dtype_t : int32_t {
    evt_dt_stats = 361,    /* evt_stats_t */
    evt_dt_callback = 362, /* evt_callback_t */
    evt_dt_qhdr_type = 363, /* evt_qhdr_type_e */
    evt_dt_qhdr = 364,     /* evt_qhdr_t */
};

/* A listener: (subsystem, event code, event data, data length).  Its result
   is not used. */
typedef void (*evt_callback_fn_t)(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* One queued event (record type 362).  Links and data pointer are native:
   the record never leaves the process. */
struct evt_callback_t {
    evt_callback_t *cb_next; /* queue, pool or nothing */
    evt_callback_t *cb_prev;
    int64_t to_tstamp;       /* always 0 */
    int32_t to_secs;         /* always 0 */
    uint32_t cb_gen_sbs;     /* env_sbs_t */
    uint32_t cb_evtcod;      /* 0..64 */
    uint32_t cb_dclass;      /* cached data buffer: its size class + 1, else 0 */
    void *cb_msgptr;         /* cb_data, an allocated buffer, or NULL */
    uint32_t cb_msglen;
    uint32_t to_id;          /* timer id of an expired timer, else 0 */
    uint8_t cb_data[EVT_K_INLINE_DATA];
};

enum evt_qhdr_type_e : uint32_t {
    evt_zeb_q = 0, /* ordinary queue (also the type of the pool's header) */
    evt_knl_q = 1, /* kernel queue: expired timers and I/O readiness */
};
inline constexpr const char *evt_qhdr_type_names[] = {"evt_zeb_q", "evt_knl_q"};
static_assert(sizeof evt_qhdr_type_names / sizeof evt_qhdr_type_names[0] == evt_knl_q + 1,
              "one name per evt_qhdr_type_e member");

/* A queue header (record type 364): oldest event first. */
struct evt_qhdr_t {
    evt_qhdr_type_e h_type;
    uint32_t h_count;
    evt_callback_t *h_saved_cb; /* one spare record for this queue, or NULL */
    evt_callback_t *h_first;
    evt_callback_t *h_last;
};

/* Statistics (record type 361). */
struct evt_stats_t {
    uint32_t st_maxdepth;   /* most events ever queued in one queue */
    uint32_t st_evtlen;     /* bytes of event data generated */
    uint32_t st_nlen;       /* events generated with data */
    uint32_t st_maxevtlen;  /* longest event data so far ... */
    uint32_t st_maxevtsbs;  /* ... its subsystem ... */
    uint32_t st_maxevtcod;  /* ... and code */
    uint32_t st_nevent;     /* events generated */
    uint32_t st_subs;       /* callback invocations, queued and direct */
    uint32_t st_dallocs;    /* data buffers allocated for data over 256 bytes */
    uint32_t st_maxcb;      /* most callbacks registered for one pair */
    uint32_t st_rdm_calls;  /* memory-manager calls for records and buffers */
    uint32_t st_rdm_find_calls; /* records taken from a queue for dispatch */
    uint32_t st_maxevtlis;  /* highest event code registered */
    uint32_t st_active_sbs; /* subsystems with a listener table */
};

ZEB_BEGIN_DECLS

/* Registers cb for the pair and returns its index among the pair's
   callbacks.  The same callback again changes nothing (not even the name).
   A bad pair or an eleventh callback is an internal error. */
ZEB_EXPORT int32_t evt_listen_ex(uint32_t sbs, uint32_t evtcod, evt_callback_fn_t cb,
                                 const char *name);

/* One row of a subsystem's listener table. */
typedef struct evt_listener_t {
    uint32_t sbs;
    uint32_t evtcod;
    evt_callback_fn_t cb;
    const char *name; /* kept, not copied: a literal */
} evt_listener_t;

/* Registers every row of a listener table, in order.  evt_listen_ex
   refuses a row only with an internal error, which returns once the last
   calls have begun: the row is traced and ZEB_STS_BUGCHECK returned, and
   the rows after it are not registered.  There is no call that removes a
   listener, so the rows before it stay (a start-up that fails ends the
   process or leaves it unusable either way). */
ZEB_NODISCARD zeb_status_t evt_listen_table(const evt_listener_t *rows, size_t count);
/* Ends the running dispatch pass after the current event; the events still
   queued wait for the next pass. */
ZEB_EXPORT void evt_stop_dispatch(void);

/* Queue an event with a copy of data (NULL or len 0: no data) on the
   ordinary queue, resp. the kernel queue. */
ZEB_NODISCARD zeb_status_t evt_gen(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len);
ZEB_NODISCARD zeb_status_t evt_gen_knl(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len);
/* An expired timer (id != 0) on the kernel queue. */
ZEB_NODISCARD zeb_status_t evt_gen_timer(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len,
                           uint32_t timer_id);
/* Ordinary queue; buf (allocated with RDM_MALLOC under subsystem evt) is
   handed over and freed after the dispatch. */
ZEB_NODISCARD zeb_status_t evt_gen_nocopy(uint32_t sbs, uint32_t evtcod, void *buf, uint32_t len);

/* A buffer for len bytes (> 0) of event data, to hand over with
   evt_gen_buffer; allocated under subsystem evt, so it may also be freed
   with RDM_FREE.  Up to EVT_K_CACHED_DATA bytes it is a reused one when
   there is one. */
void *evt_data_buffer(uint32_t len);
/* As evt_gen_nocopy, for a buffer from evt_data_buffer(len): after the
   dispatch it goes back to the cache. */
ZEB_NODISCARD zeb_status_t evt_gen_buffer(uint32_t sbs, uint32_t evtcod, void *buf, uint32_t len);

/* One dispatch pass: ZEB_STS_OK, or the stop status (ZEB_STS_NFW with
   severity F) once after evt_stop_dispatch. */
ZEB_NODISCARD zeb_status_t evt_dispatch_all(void);
/* The stop status that evt_dispatch_all returns after a stop. */
ZEB_NODISCARD zeb_status_t evt_stop_status(void);

/* A function a module runs at the end of every dispatch pass, to act once
   on what the pass's events asked of it (link I/O sends the packets queued
   during the pass as one link message per link). */
typedef void (*evt_pass_end_fn_t)(void);
/* Registers fn to run at the end of every evt_dispatch_all, after the
   queues are drained (also when a stop ended the pass), in the order of
   registration; the same function again changes nothing.  Such a function
   may generate events, never dispatch them.  When the functions generated
   events and no stop is pending, the pass dispatches those events and runs
   the functions again, at most EVT_K_PASS_END_ROUNDS times in one pass (a
   write completion or an own-node message is then handled in the pass that
   caused it, not after another wait for I/O).  More than
   EVT_K_MAX_PASS_END functions is an internal error. */
void evt_at_pass_end(evt_pass_end_fn_t fn);

/* Calls the one callback of the pair at once (write completions). */
void evt_io_dispatch(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* Removes a queued, undelivered expired-timer event: 1 when found, else 0. */
int evt_cancel_timer(uint32_t timer_id);
/* 1 when an expired-timer event with that id is still queued. */
int evt_timer_queued(uint32_t timer_id);
/* Events queued in both queues. */
uint32_t evt_pending_count(void);

/* The statistics (read-only view). */
const evt_stats_t *evt_get_stats(void);
/* Number of spare records in the pool. */
uint32_t evt_pool_count(void);
/* Number of spare records kept beyond the pool (see EVT_K_SPARE_MAX). */
uint32_t evt_spare_count(void);
/* Number of released data buffers kept for reuse, all sizes. */
uint32_t evt_data_cache_count(void);

ZEB_NODISCARD zeb_status_t evt_first_call(void);
/* Frees the queued events, the spares and the pool. */
void evt_last_call(void);

ZEB_END_DECLS

#endif
