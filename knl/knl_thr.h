/* stable interface
   Kernel: threads, the global lock and caller-thread waits.
   (Owner: knl_thr.cpp.)

   glo_zeb_lock serialises all library work.  It is a recursive lock; a
   thread that waits (knl_thr_io_wait, the I/O wait of knl_io_poll) releases
   every level it holds and takes them all back before it returns.  The I/O
   registration lock guards the readiness registrations in applications
   only; it may be taken while glo_zeb_lock is held, never the other way
   round.

   In the product's processes (roles 1 to 4) the main thread holds the
   global lock at all times except inside the wait step.  In an application
   (role 0) every API entry takes it for the length of the call (use
   KNL_GLO_API_GUARD), and the poll thread holds it while it polls and
   dispatches. */
#ifndef ZEB_KNL_KNL_THR_H
#define ZEB_KNL_KNL_THR_H

#include "zeb/zeb_types.h"

#include <time.h>

/* Most threads that can wait in knl_thr_io_wait at once. */
#define KNL_THR_MAX_THREADS 4096
/* Exit code of a thread that has not ended yet. */
#define KNL_THR_STILL_ACTIVE 259u

ZEB_BEGIN_DECLS

/* A thread as its creator holds it.  `handle` is the kernel's join handle
   (opaque); NULL stands for a thread that has been told to stop.  `id` is
   the thread's operating-system id (gettid).  Allocated with the C
   runtime's allocator by knl_thr_create_thread, freed by knl_thr_free.
   In-process only. */
typedef struct knl_thr_thread_t {
    void *handle;
    uint32_t id;
} knl_thr_thread_t;

/* The routine a new thread runs; its result is the thread's exit code. */
typedef uint32_t (*knl_thr_routine_t)(void *arg);

/* ---- locks (each returns 0) -------------------------------------------- */

/* Take / release glo_zeb_lock (recursive).  The first take of the process
   initialises the thread layer. */
int knl_glo_lock(void);
int knl_glo_unlock(void);
/* Take / release the I/O registration lock. */
int knl_io_reg_lock(void);
int knl_io_reg_unlock(void);
/* 1 when the calling thread holds glo_zeb_lock. */
int knl_glo_is_held(void);
/* Levels of glo_zeb_lock the calling thread holds (0: not held). */
uint32_t knl_glo_depth(void);
/* Releases every level the calling thread holds and returns how many there
   were (0 when it held none: nothing is released). */
uint32_t knl_glo_release_all(void);
/* Takes the lock back to the depth knl_glo_release_all returned (nothing
   for 0). */
void knl_glo_restore(uint32_t depth);

/* ---- threads ----------------------------------------------------------- */

/* Starts routine(arg) on a new thread (default stack, running at once);
   NULL when it could not be started. */
knl_thr_thread_t *knl_thr_create_thread(knl_thr_routine_t routine, void *arg);
/* Closes the handle (when not NULL; never blocks), forgets the thread when
   knl_thr_terminate is stopping it, and frees the record.  Returns 0. */
int knl_thr_free(knl_thr_thread_t *thread);
/* 1 when the record's handle is NULL (the thread was told to stop). */
int knl_thr_is_null(const knl_thr_thread_t *thread);
/* Gives up the rest of the time slice. */
void knl_thr_yield(void);
/* Stores the calling thread's id in the record (handle untouched). */
void knl_thr_current_id(knl_thr_thread_t *thread);
/* 1 when the record's id is the calling thread's; NULL counts as id 0. */
int knl_thr_is_current(const knl_thr_thread_t *thread);
/* The calling thread's operating-system id. */
uint32_t knl_thr_self_id(void);
/* Stops the poll thread: tells it to stop, kicks the I/O wait, and waits
   for its end (ZEB_WAKEUP_TIMEOUT seconds, then the operator-log lines and
   either an unlimited wait or, with ZEB_WAKEUP_ABORT=1, a bugcheck).  In
   role 0 glo_zeb_lock is released during the wait; the caller leaves
   holding the lock as it entered.  Called on the thread itself: nothing. */
void knl_thr_terminate(knl_thr_thread_t *thread);

/* ---- waiting and waking ------------------------------------------------ */

/* Waits until another thread calls knl_thr_bro_event, at most timeout_ms
   milliseconds (-1: no limit).  The caller holds glo_zeb_lock; every level
   is released during the wait and held again on return.  ZEB_STS_OK when
   woken; 0xFF31009A (ZEB_STS_TIMOUT with severity F) when the time ran out
   or the wait failed. */
ZEB_NODISCARD zeb_status_t knl_thr_io_wait(int32_t timeout_ms);
/* Wakes every registered waiter except the calling thread. */
void knl_thr_bro_event(void);
/* Waiters registered now (tests and SHOW). */
uint32_t knl_thr_waiter_count(void);

/* ---- the poll thread of an application --------------------------------- */

/* One pass of the poll thread, called with glo_zeb_lock held: returns 1
   when the application's wakeup routine should be called after it.  The
   default pass dispatches the queued events, waits for I/O (the main-loop
   wait, 0 while events are queued) and dispatches expired timers, and
   answers 1 when any of the three found work.  A negative answer ends the
   poll thread: the waiters are woken, the record freed, and
   knl_thr_poll_thread() answers NULL again. */
typedef int (*knl_thr_poll_pass_t)(void);
/* The application's wakeup routine (zeb_set_wakeup), called by the poll
   thread with glo_zeb_lock released. */
typedef void (*knl_thr_wakeup_t)(void *arg);

/* Sets (NULL: removes) the wakeup routine and its argument. */
void knl_thr_set_wakeup(knl_thr_wakeup_t routine, void *arg);
/* Starts the poll thread once (pass NULL: the default pass); later calls
   return the running thread.  Caller holds glo_zeb_lock.  NULL when the
   thread could not be started. */
knl_thr_thread_t *knl_thr_poll_start(knl_thr_poll_pass_t pass);
/* The running poll thread, or NULL. */
knl_thr_thread_t *knl_thr_poll_thread(void);
/* Stops the poll thread (knl_thr_terminate) when one runs. */
void knl_thr_poll_stop(void);
/* Calls of the wakeup routine begun and ended (a difference means the
   application's routine is still running). */
uint32_t knl_thr_wakeup_entries(void);
uint32_t knl_thr_wakeup_exits(void);

/* ---- thread-safe C library forms -------------------------------------- */

/* Next token of string (NULL: go on where *position stopped), NULL at the
   end.  Empty tokens between two delimiters are skipped. */
ZEB_EXPORT char *knl_strtok_r(char *string, const char *delimiters, char **position);
/* asctime into buf (at least 26 bytes); buf, or NULL. */
char *knl_asctime_r(const struct tm *tm, char *buf);
/* Local and UTC time of *t into *out; out, or NULL. */
struct tm *knl_localtime_r(const time_t *t, struct tm *out);
struct tm *knl_gmtime_r(const time_t *t, struct tm *out);

ZEB_END_DECLS

#ifdef __cplusplus
/* Function-local guard of glo_zeb_lock.  `when` false: no lock (an API
   entry outside role 0). */
struct knl_glo_guard_t {
    bool taken;
    explicit knl_glo_guard_t(bool when = true) : taken(when)
    {
        if (taken)
            knl_glo_lock();
    }
    ~knl_glo_guard_t()
    {
        if (taken)
            knl_glo_unlock();
    }
    knl_glo_guard_t(const knl_glo_guard_t &) = delete;
    knl_glo_guard_t &operator=(const knl_glo_guard_t &) = delete;
};
/* Takes glo_zeb_lock for the rest of the block in role 0 only: the first
   line of every exported API and XA entry. */
#define KNL_GLO_API_GUARD()                                                    \
    knl_glo_guard_t knl__api_guard(env_get_process_role() == 0)
#endif

#endif
