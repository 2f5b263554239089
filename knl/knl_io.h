/* stable interface
   Kernel: the I/O wait step of the main loop and readiness registration.
   (Owner: knl_io.cpp.)

   One epoll set per process watches every registered descriptor.  An owner
   of an I/O handle (knl/knl_net.h: sockets, local links, child pipes,
   eventfds) registers readiness slots of the handle, each with the event
   (subsystem, event code) and a 64-bit user handle of its own; when the
   slot becomes ready the wait step posts that event on the kernel queue
   with the 8 bytes of the user handle as data.  Listen for it with
   evt_listen_ex.  Readiness is level-triggered: a slot keeps firing at
   every wait while it stays ready and registered, so unregister the write
   slot once there is nothing left to send.

   Slots:  0 read      data, end of file or an error to read
           1 write     room to write, or an error
           2 oob       urgent data
           3 accept    a connection waits on a listener
           4 connect   an outgoing connect finished (well or not: ask
                       SO_ERROR)
           5 close     the peer hung up (or shut down its sending side);
                       delivered once, then the slot rests until it is
                       unregistered; the other slots go on, the read slot
                       seeing end of file
          -1 all slots (unregister only)
          -2 all slots of a descriptor that is closed right after

   All calls here run under glo_zeb_lock, except knl_io_kick (any thread,
   no lock).  There is no cap on descriptors. */
#ifndef ZEB_KNL_KNL_IO_H
#define ZEB_KNL_KNL_IO_H

#include "zeb/zeb_types.h"
#include "runtime/err_sts.h"

#include <time.h>

#define KNL_IO_READ 0
#define KNL_IO_WRITE 1
#define KNL_IO_OOB 2
#define KNL_IO_ACCEPT 3
#define KNL_IO_CONNECT 4
#define KNL_IO_CLOSE 5
#define KNL_IO_ALL (-1)
#define KNL_IO_ALL_CLOSE (-2)
#define KNL_IO_NSLOTS 6

/* Subsystem number that stands for "nothing registered" in a slot. */
#define KNL_IO_NO_SBS 32

struct IO_HANDLE; /* knl/knl_net.h */
typedef struct IO_HANDLE IO_HANDLE;

/* One readiness slot of a handle (in-process only). */
typedef struct knl_vslot_t {
    void *attach[2];            /* blocks other layers hang on the slot
                                   (allocated under subsystem knl; freed
                                   with the slots) */
    struct knl_vsocket_t *back; /* the block the slot belongs to */
    int32_t slot;               /* its number, 0..5 */
    int32_t not_ready;          /* 1: the close slot fired and rests */
    uint32_t evtcod;            /* event posted when ready */
    uint32_t sbs;               /* its subsystem; KNL_IO_NO_SBS: none */
    uint64_t uhdl;              /* user handle posted as data */
} knl_vslot_t;

/* The readiness block of a handle: one per handle that has registered
   anything, allocated under subsystem knl. */
typedef struct knl_vsocket_t {
    knl_vslot_t *slotp[KNL_IO_NSLOTS]; /* slot i, or NULL beyond count */
    int32_t count;                     /* slots in this block (6) */
    uint32_t ep_mask;                  /* epoll interest now registered */
    int32_t ep_fd;                     /* descriptor registered in the set; -1 none */
    int32_t parked;                    /* 1: out of the set after an error or
                                          hang-up that no slot could take;
                                          the next (un)registration ends it */
    knl_vslot_t slots[KNL_IO_NSLOTS];
} knl_vsocket_t;

ZEB_BEGIN_DECLS

/* The wait step: starts sending buffered local output (the hook below),
   releases glo_zeb_lock (every level; nothing when the caller does not
   hold it), waits up to timeout_ms milliseconds (negative: no limit; 0
   when a 0-second timer is pending or events are queued), takes the lock
   back and posts the
   events of the ready slots on the kernel queue.  Returns the number of
   handles that posted at least one event plus 1 when a 0-second timer is
   pending. */
int32_t knl_io_poll(int32_t timeout_ms);
/* The calling thread's spin before it sleeps in knl_io_poll, in
   microseconds (0: none; -1: the process's own, POLL_SPIN_USECS in the
   ACP, none elsewhere).  The spin runs only while the thread's waits end
   within it. */
void knl_io_spin_this_thread(int32_t usecs);
/* The process's own spin budget (POLL_SPIN_USECS in the ACP, read at the
   first call; 0 elsewhere), for its other threads that wait for work. */
int32_t knl_io_process_spin_us(void);
/* The process's own spin (above) runs only while an answer is owed to
   the process: work it handed on (to a peer node, a server, the journal's
   writer) whose answer comes within microseconds.  delta +n as such work
   leaves, -n as its answer comes; the count never goes below 0.  Waiting
   for new work alone (nothing owed), the wait sleeps at once.  A wait that
   sleeps a second clears the count: an answer owed that long is late or
   lost, and no spin would catch it.  A thread with a budget of its own
   (knl_io_spin_this_thread) judges by itself. */
void knl_io_note_reply_owed(int32_t delta);
/* The answers owed now, as counted above. */
int32_t knl_io_replies_owed(void);
/* Tests: the process's spin budget as if read from POLL_SPIN_USECS (-1:
   read it again at the next use). */
void knl_io_test_set_process_spin_us(int32_t usecs);
/* 1 when the machine's CPUs are all wanted, else 0: no spin starts then.
   By default from the CPU pressure (/proc/pressure/cpu: runnable threads
   waited for a CPU more than half the time), which does not count the
   spinning threads themselves; with POLL_SPIN_BUSY_PCT set, more runnable
   threads (/proc/loadavg) than that percentage of the CPUs.  Read at most
   every 2 ms by the process, averaged over the last readings, and then
   not for 20 ms once saturated; unreadable: not saturated.  Any thread. */
int32_t knl_io_cpus_saturated(void);
/* Tests: the pressure judge reads probe (the cumulative microseconds of
   waiting for a CPU) in place of /proc/pressure/cpu (NULL: back to it),
   and forgets the last reading. */
void knl_io_set_pressure_probe(int64_t (*probe)(void));
/* Tests: counts the runnable threads with probe in place of /proc/loadavg
   (NULL: back to it), draws the line at busy_pct (-1: POLL_SPIN_BUSY_PCT)
   and forgets the last reading. */
void knl_io_set_runnable_probe(int32_t (*probe)(void), int32_t busy_pct);
/* The monotonic clock in microseconds (the spins' measure). */
int64_t knl_io_now_us(void);

/* A wake-up finer than the timers' whole seconds, one per process: the
   wait step posts (sbs, evtcod) with the 8 bytes of uhdl on the kernel queue
   once usecs (1 to 1000000) have passed, and the waits meanwhile end by then.
   Arming it again replaces what was armed.  The journal holds a flush back
   with it for a fraction of a millisecond.  Under glo_zeb_lock. */
void knl_io_set_short_timer(uint32_t sbs, uint32_t evtcod, uint64_t uhdl, int64_t usecs);
/* Disarms the short timer when it is armed with uhdl; nothing otherwise. */
void knl_io_cancel_short_timer(uint64_t uhdl);

/* Makes a running or the next wait return at once (any thread, no lock
   needed; async-signal-safe). */
void knl_io_kick(void);
/* knl_io_kick when another thread is inside the wait right now: called
   where events or timers are queued, so that an application's poll thread
   dispatches what a caller thread queued without waiting out its time-out.
   One relaxed load when nobody waits. */
void knl_io_kick_if_waiting(void);

/* Registers one slot (0..5) of the handle's descriptor `sd`.  A slot that
   is registered already keeps its first registration (traced, ZEB_STS_OK).
   The readiness block is allocated at the first registration.  Statuses:
   ZEB_STS_OK; KNL_STS_SYSTEM (severity F, logged) when the descriptor
   cannot be waited for (not open, a regular file); KNL_STS_INTERNAL
   (severity F) for a bad slot, a NULL handle or a handle without
   descriptor (sd -1). */
ZEB_NODISCARD zeb_status_t knl_io_register_handle(IO_HANDLE *io, uint64_t uhdl, uint32_t sbs, uint32_t evtcod,
                                    int32_t slot);
/* Unregisters a slot, or all (-1, -2).  A slot not registered: nothing. */
ZEB_NODISCARD zeb_status_t knl_io_unregister_handle(IO_HANDLE *io, int32_t slot);
/* 1 when the slot is registered. */
int knl_io_slot_registered(const IO_HANDLE *io, int32_t slot);

/* Readiness blocks: a new block with n slots (6 here; 1..6 accepted), and
   freeing the handle's block (nothing when it has none): its descriptor
   leaves the wait set, both attached blocks of every slot are freed, and
   io->vsocket becomes NULL. */
knl_vsocket_t *knl_alloc_vsocket(int32_t n);
void knl_free_vsocket(IO_HANDLE *io);

/* The trace name of a slot ("READ   ", "ALL/CLO", ...). */
const char *knl_io_slot_name(int32_t slot);

/* The environment's first call: makes the wait set. */
void knl_env_first_call(void);
/* The kernel's last call and the node's stop close the Ulvorn sockets
   here; there are none on this platform, so it does nothing. */
void knl_env_close_gza_sockets(void);

/* Called at the start of every wait step with glo_zeb_lock held: the local
   message layer starts its buffered sends here.  NULL: none. */
typedef void (*knl_io_pre_wait_t)(void);
void knl_io_set_pre_wait(knl_io_pre_wait_t hook);

/* Called after every wait step with glo_zeb_lock held: work that another
   thread finished (and announced with knl_io_kick) is taken over here; the
   hook answers how many completions it queued for the event loop, which the
   wait step counts as ready.  NULL: none. */
typedef uint32_t (*knl_io_reaper_t)(void);
void knl_io_set_reaper(knl_io_reaper_t hook);

/* Thread-safe local time of secs (seconds since 1970) into out; out, or
   NULL when the time cannot be converted. */
struct tm *knl_io_localtime(int64_t secs, struct tm *out);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: the next n registrations fail with KNL_STS_SYSTEM (severity
   F), as for a descriptor that cannot be waited for. */
void knl_io_test_fail_registrations(int32_t n);
#endif

ZEB_END_DECLS

#endif
