// Threads, the global lock, the registry of waiting caller threads and the
// poll thread of an application.
//
// glo_zeb_lock is a recursive pthread mutex with its owner and depth kept
// beside it, so that a wait can give up every level at once and take them
// all back.  Waiters sleep on an event of their own (mutex, condition and a
// manual-reset flag in their registry entry), never on the global lock, so
// a broadcast wakes every waiter and a wake-up that comes before the wait
// is not lost.
#include "knl/knl_thr.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "zeb/zeb_status.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// ---- the locks -------------------------------------------------------

pthread_mutex_t knl_thr__glo;
// Recursive like the global lock, but without an owner or depth kept beside it, so
// knl_glo_release_all does not give it up.
pthread_mutex_t knl_thr__ioreg;
// Thread id of the holder, 0 when free. It is atomic because knl_glo_is_held reads it without the
// lock.
std::atomic<uint32_t> knl_thr__glo_owner{0};
uint32_t knl_thr__glo_depth; // written by the owner only

// Starts at -1 so that the first caller's increment gives 0, which picks it to run the first call.
std::atomic<int> knl_thr__init_counter{-1};
// Set last in the first call; a thread that reads true may use the mutexes and the registry.
std::atomic<bool> knl_thr__initialised{false};
bool knl_thr__dbg;
bool knl_thr__err_dbg;

// ---- the registry of waiters -----------------------------------------

struct knl_thr__event_t {
    // Guards signalled and goes with cv.
    pthread_mutex_t m;
    pthread_cond_t cv;
    // Stays 1 until the waiter takes it, so several wake-ups before the wait count as one.
    int signalled;
};

struct knl_thr__entry_t {
    uint32_t in_use;
    pthread_mutex_t *lock; // always &knl_thr__glo
    // Only the id is filled in; the handle stays NULL.
    knl_thr_thread_t thread;
    knl_thr__event_t *event; // &ev while the wait lasts, else NULL
    knl_thr__event_t ev;
};

// Allocated once with KNL_THR_MAX_THREADS entries and not moved, so a waiter's entry pointer stays
// good while the global lock is released.
knl_thr__entry_t *knl_thr__registry;
// No entry at or above this index is in use. Below it there may be free gaps, so loops must test
// in_use.
uint32_t knl_thr__hwm;

// ---- threads ---------------------------------------------------------

// The join handle behind knl_thr_thread_t::handle.  Threads run detached;
// the end of a thread is seen through `done`.  Two references: the thread
// itself and the holder of the handle; the last one frees it.
struct knl_thr__handle_t {
    // Guards started, done, tid and exit_code.
    pthread_mutex_t m;
    pthread_cond_t cv;
    int started;
    int done;
    uint32_t tid;
    uint32_t exit_code;
    std::atomic<int> refs;
    knl_thr_routine_t routine;
    void *arg;
};

knl_thr_thread_t *knl_thr__stopping; // the thread knl_thr_terminate is stopping

// ---- the poll thread -------------------------------------------------

knl_thr_thread_t *knl_thr__poll;
// NULL selects knl_thr__default_pass.
knl_thr_poll_pass_t knl_thr__poll_pass;
knl_thr_wakeup_t knl_thr__wakeup;
void *knl_thr__wakeup_arg;
// Counts calls into the wake-up routine, as the exits count returns from it. While the two differ,
// a call is still running.
std::atomic<uint32_t> knl_thr__wakeup_entries{0};
std::atomic<uint32_t> knl_thr__wakeup_exits{0};

// 0 means not asked yet; no thread has 0 as its kernel id.
thread_local uint32_t knl_thr__tid_cache;

void knl_thr__dbg_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void knl_thr__dbg_line(const char *fmt, ...)
{
    if (!knl_thr__dbg)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The error line of this layer: "Thread %p %d %s %s %s %u".
void knl_thr__error_line(uint32_t tid, int result, const char *context, int err, uint32_t line)
{
    char ebuf[128];
    // Formatting and logging may change errno, so the caller's value is put back at the end.
    int saved = errno;
    const char *etext = knl_errno_text(err, ebuf, sizeof ebuf);
    char text[384];
    std::snprintf(text, sizeof text, "Thread %p %d %s %s %s %u", (void *)(uintptr_t)tid, result, context,
                  etext, __FILE_NAME__, (unsigned)line);
    if (knl_thr__err_dbg)
        std::fprintf(stderr, "%s\n", text);
    ERR_LOG(knl_sts_system_f, text);
    errno = saved;
}

// Recursion lets a thread that holds the lock call functions that lock again. Each lock then needs
// its own unlock.
void knl_thr__make_recursive(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

// The thread layer's first call.
void knl_thr__first_call(void)
{
    if (knl_thr__registry == nullptr)
        knl_thr__registry = (knl_thr__entry_t *)std::calloc(KNL_THR_MAX_THREADS, sizeof(knl_thr__entry_t));
    if (knl_thr__registry == nullptr)
        knl_fatal("no memory for the thread registry", __func__, __FILE__, __LINE__);
    // The flags are read before the first debug line, which would otherwise print nothing.
    knl_thr__dbg = std::getenv("ZEB_THR_DBG") != nullptr;
    knl_thr__err_dbg = std::getenv("ZEB_ERR_DBG") != nullptr;
    knl_thr__dbg_line("knl_thr_first_call by thread %lu\n", (unsigned long)knl_thr_self_id());
    knl_thr__dbg_line("knl_thr_create_lock\n");
    knl_thr__make_recursive(&knl_thr__glo);
    knl_thr__make_recursive(&knl_thr__ioreg);
    knl_thr__dbg_line("glo_zeb_lock %lu\n", (unsigned long)(uintptr_t)&knl_thr__glo);
    // The release store comes after all the setup and pairs with the acquire loads, so no other
    // thread sees a half-built lock or registry.
    knl_thr__initialised.store(true, std::memory_order_release);
}

// Exactly one thread runs the first call; the others poll for its end.
void knl_thr__ensure_init(void)
{
    if (knl_thr__initialised.load(std::memory_order_acquire))
        return;
    // fetch_add returns the old value: the first thread gets -1 + 1 = 0 and does the setup, the
    // second gets 0 + 1 = 1 and waits.
    if (knl_thr__init_counter.fetch_add(1, std::memory_order_acq_rel) + 1 == 0) {
        knl_thr__first_call();
        return;
    }
    while (!knl_thr__initialised.load(std::memory_order_acquire)) {
        // Sleeps 100 ms between looks.
        struct timespec ts = {0, 100 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// Makes an absolute time for pthread_cond_timedwait from a timeout that is not negative. At 10.7 s
// a timeout of 2500 ms gives 12 s and 1,200,000,000 ns, which the carry turns into 13.2 s.
void knl_thr__deadline(int32_t timeout_ms, struct timespec *ts)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += timeout_ms / 1000;
    ts->tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

int knl_thr__event_create(knl_thr__event_t *ev)
{
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0)
        return -1;
    // Must be the clock knl_thr__deadline reads; otherwise the deadline would be compared with a
    // different time base.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    int r = pthread_cond_init(&ev->cv, &ca);
    pthread_condattr_destroy(&ca);
    if (r != 0)
        return r;
    r = pthread_mutex_init(&ev->m, nullptr);
    if (r != 0) {
        // The condition already exists, so it is undone here; after a failure the caller has
        // nothing to close.
        pthread_cond_destroy(&ev->cv);
        return r;
    }
    ev->signalled = 0;
    return 0;
}

void knl_thr__event_close(knl_thr__event_t *ev)
{
    pthread_cond_destroy(&ev->cv);
    pthread_mutex_destroy(&ev->m);
}

void knl_thr__event_set(knl_thr__event_t *ev)
{
    // Changing the flag under the mutex closes the gap between the waiter's test of the flag and
    // its going to sleep.
    pthread_mutex_lock(&ev->m);
    ev->signalled = 1;
    pthread_cond_broadcast(&ev->cv);
    pthread_mutex_unlock(&ev->m);
}

// Waits for the event with the global lock released: 0 signalled (and
// reset), 1 time-out, -1 failure (no event).
int knl_thr__wait_for_event(knl_thr__entry_t *e, int32_t timeout_ms)
{
    knl_thr__event_t *ev = e->event;
    // The poll thread needs the global lock to run its pass and to broadcast, so all levels are
    // given up before sleeping. A broadcast that falls between this line and the wait is kept in
    // signalled.
    uint32_t depth = knl_glo_release_all();
    int result;
    if (ev == nullptr) {
        result = -1;
    } else {
        struct timespec deadline;
        if (timeout_ms >= 0)
            knl_thr__deadline(timeout_ms, &deadline);
        pthread_mutex_lock(&ev->m);
        int r = 0;
        // The flag is tested again after each return because a condition wait may wake without a
        // signal.
        while (!ev->signalled && r == 0) {
            if (timeout_ms < 0)
                r = pthread_cond_wait(&ev->cv, &ev->m);
            else
                r = pthread_cond_timedwait(&ev->cv, &ev->m, &deadline);
        }
        // The flag decides, not r: a signal that arrives together with the time-out still counts
        // as a signal.
        if (ev->signalled) {
            ev->signalled = 0; // manual reset
            result = 0;
        } else {
            result = r == ETIMEDOUT ? 1 : -1;
        }
        // Released before the global lock is taken back. A broadcaster holds the global lock and
        // then takes ev->m; holding both here in the opposite order could deadlock.
        pthread_mutex_unlock(&ev->m);
    }
    knl_glo_restore(depth);
    return result;
}

void knl_thr__handle_release(knl_thr__handle_t *h)
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_cond_destroy(&h->cv);
        pthread_mutex_destroy(&h->m);
        delete h;
    }
}

void *knl_thr__trampoline(void *p)
{
    knl_thr__handle_t *h = (knl_thr__handle_t *)p;
    pthread_mutex_lock(&h->m);
    h->tid = knl_thr_self_id();
    h->started = 1;
    pthread_cond_broadcast(&h->cv);
    pthread_mutex_unlock(&h->m);

    // Runs without h->m, so others can look at the handle while the thread works.
    uint32_t code = h->routine(h->arg);

    // The exit code is stored before done is announced, under the same mutex, so whoever sees done
    // also sees the code.
    pthread_mutex_lock(&h->m);
    h->exit_code = code;
    h->done = 1;
    pthread_cond_broadcast(&h->cv);
    pthread_mutex_unlock(&h->m);
    // The thread's own reference kept h alive up to here, even if the holder let go earlier. h
    // must not be used after this.
    knl_thr__handle_release(h);
    return nullptr;
}

// Waits for the thread's end: 0 ended, 1 time-out.  timeout_ms < 0: no limit.
int knl_thr__wait_done(knl_thr__handle_t *h, int32_t timeout_ms)
{
    struct timespec deadline;
    if (timeout_ms >= 0)
        knl_thr__deadline(timeout_ms, &deadline);
    pthread_mutex_lock(&h->m);
    int r = 0;
    while (!h->done && r == 0) {
        if (timeout_ms < 0)
            r = pthread_cond_wait(&h->cv, &h->m);
        else
            r = pthread_cond_timedwait(&h->cv, &h->m, &deadline);
    }
    // done is copied under the mutex and outranks a time-out. The caller must hold a reference,
    // since none is taken here.
    int done = h->done;
    pthread_mutex_unlock(&h->m);
    return done ? 0 : 1;
}

// The default pass of the poll thread: the three steps of the main loop.
int knl_thr__default_pass(void)
{
    // Becomes the pass's answer: 1 when an event was pending, I/O was handled or a timer ran, else
    // 0.
    int work = evt_pending_count() != 0;
    // A stop request ends this pass only; the poll thread keeps going.
    (void)evt_dispatch_all();
    int32_t wait = env_get_main_wait();
    // Events queued during the dispatch must not wait for I/O, so the poll then only looks and
    // does not sleep.
    if (evt_pending_count() != 0)
        wait = 0;
    if (knl_io_poll(wait) > 0)
        work = 1;
    if (tim_dispatch())
        work = 1;
    return work;
}

uint32_t knl_thr__poll_main(void *)
{
    knl_glo_lock();
    // The starter held the lock while it stored the record.
    knl_thr_thread_t *self = knl_thr__poll;
    knl_thr_poll_pass_t pass = knl_thr__poll_pass != nullptr ? knl_thr__poll_pass : knl_thr__default_pass;
    // A NULL handle is the stop sign set by knl_thr_terminate. It is seen only between passes,
    // which is why the stopper also kicks the I/O wait.
    while (self != nullptr && !knl_thr_is_null(self)) {
        int wake = pass();
        // A negative answer: the pass's owner is done with the thread (the
        // application lost its ACP); the next send or wait starts another.
        if (wake < 0)
            break;
        // Wakes the waiters after each pass, with or without work, so that they can check their
        // own conditions again.
        knl_thr_bro_event();
        if (wake && knl_thr__wakeup != nullptr && !knl_thr_is_null(self)) {
            // Both values are copied while the lock is held, because knl_thr_set_wakeup may change
            // them once it is released.
            knl_thr_wakeup_t routine = knl_thr__wakeup;
            void *arg = knl_thr__wakeup_arg;
            knl_thr__wakeup_entries.fetch_add(1, std::memory_order_relaxed);
            // The routine is application code; without the release, other threads would be shut
            // out for as long as it runs.
            uint32_t depth = knl_glo_release_all();
            routine(arg);
            knl_glo_restore(depth);
            knl_thr__wakeup_exits.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Without a last broadcast, a thread waiting with no time limit could sleep on after the poll
    // thread has gone.
    knl_thr_bro_event();
    // With the pointer cleared, knl_thr_poll_start creates a new thread instead of returning this
    // one.
    if (knl_thr__poll == self)
        knl_thr__poll = nullptr;
    // The poll thread frees its own record. If knl_thr_terminate already took the handle, only the
    // record goes here and the handle lives on for the stopper.
    if (self != nullptr)
        knl_thr_free(self);
    knl_glo_unlock();
    return 0;
}

} // namespace

// ---- locks ---------------------------------------------------------------

int knl_glo_lock(void)
{
    knl_thr__ensure_init();
    uint32_t self = knl_thr_self_id();
    knl_thr__dbg_line("knl_thr_lock %lu by thread %lu\n", (unsigned long)(uintptr_t)&knl_thr__glo,
                      (unsigned long)self);
    pthread_mutex_lock(&knl_thr__glo);
    // Only the outermost lock stores the owner. Depth needs no atomic access because the mutex is
    // already held.
    if (knl_thr__glo_depth++ == 0)
        knl_thr__glo_owner.store(self, std::memory_order_relaxed);
    knl_thr__dbg_line("GOT the lock %lu by thread %lu\n", (unsigned long)(uintptr_t)&knl_thr__glo,
                      (unsigned long)self);
    return 0;
}

int knl_glo_unlock(void)
{
    KNL_ASSERT(knl_glo_is_held());
    knl_thr__dbg_line("knl_thr_unlock %lu by thread %lu\n", (unsigned long)(uintptr_t)&knl_thr__glo,
                      (unsigned long)knl_thr_self_id());
    // The owner is cleared while the mutex is still held; afterwards the store could wipe out the
    // id of the next owner.
    if (--knl_thr__glo_depth == 0)
        knl_thr__glo_owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&knl_thr__glo);
    return 0;
}

int knl_io_reg_lock(void)
{
    knl_thr__ensure_init();
    pthread_mutex_lock(&knl_thr__ioreg);
    return 0;
}

int knl_io_reg_unlock(void)
{
    pthread_mutex_unlock(&knl_thr__ioreg);
    return 0;
}

int knl_glo_is_held(void)
{
    // The unlocked read is enough: a thread's own id is stored and cleared only by that thread, so
    // no race can make the comparison wrong for the caller.
    return knl_thr__initialised.load(std::memory_order_acquire) &&
           knl_thr__glo_owner.load(std::memory_order_relaxed) == knl_thr_self_id();
}

uint32_t knl_glo_depth(void)
{
    return knl_glo_is_held() ? knl_thr__glo_depth : 0;
}

// Gives up every level and returns how many there were, for knl_glo_restore. A caller that does
// not hold the lock gets 0, which makes the later restore do nothing.
uint32_t knl_glo_release_all(void)
{
    if (!knl_glo_is_held())
        return 0;
    uint32_t depth = knl_thr__glo_depth;
    // Depth and owner are reset before the unlocks; after the last one, another thread may already
    // be setting them.
    knl_thr__glo_depth = 0;
    knl_thr__glo_owner.store(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < depth; i++)
        pthread_mutex_unlock(&knl_thr__glo);
    return depth;
}

// Counterpart of knl_glo_release_all. The caller must not hold the lock, since depth is set and
// not added to.
void knl_glo_restore(uint32_t depth)
{
    if (depth == 0)
        return;
    // Only this first lock can block. With depth 3 the loop then takes two more levels at once,
    // which matches the three unlocks done before.
    pthread_mutex_lock(&knl_thr__glo);
    for (uint32_t i = 1; i < depth; i++)
        pthread_mutex_lock(&knl_thr__glo);
    knl_thr__glo_depth = depth;
    knl_thr__glo_owner.store(knl_thr_self_id(), std::memory_order_relaxed);
}

// ---- threads ---------------------------------------------------------------

uint32_t knl_thr_self_id(void)
{
    if (knl_thr__tid_cache == 0)
        knl_thr__tid_cache = (uint32_t)syscall(SYS_gettid);
    return knl_thr__tid_cache;
}

knl_thr_thread_t *knl_thr_create_thread(knl_thr_routine_t routine, void *arg)
{
    knl_thr__dbg_line("knl_thr_create_thread\n");
    ZEB_TRACE(env_sbs_knl, "Creating thread");
    knl_thr_thread_t *t = (knl_thr_thread_t *)std::calloc(1, sizeof *t);
    if (t == nullptr)
        return nullptr;
    // Value-initialised, so started and done begin at 0.
    knl_thr__handle_t *h = new knl_thr__handle_t();
    pthread_mutex_init(&h->m, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&h->cv, &ca);
    pthread_condattr_destroy(&ca);
    // Both references exist before the thread starts, as it may end and drop its own before this
    // function goes on.
    h->refs.store(2, std::memory_order_relaxed);
    h->routine = routine;
    h->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pt;
    int r = pthread_create(&pt, &attr, knl_thr__trampoline, h);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        knl_thr__dbg_line("Failed to create new thread,res=%d \n", r);
        // No thread ran, so neither reference will be dropped by anyone and the handle is deleted
        // directly.
        pthread_cond_destroy(&h->cv);
        pthread_mutex_destroy(&h->m);
        delete h;
        std::free(t);
        return nullptr;
    }
    // The id is known once the thread runs.
    pthread_mutex_lock(&h->m);
    // Waits for started, which the trampoline sets before it calls the routine. A caller may
    // therefore hold the global lock here even if the routine begins by taking it.
    while (!h->started)
        pthread_cond_wait(&h->cv, &h->m);
    t->id = h->tid;
    pthread_mutex_unlock(&h->m);
    // Until this store the record looks stopped to knl_thr_is_null. A routine that tests its own
    // record must first wait for its creator, as the poll thread does through the global lock.
    std::atomic_ref<void *>(t->handle).store(h, std::memory_order_release);
    knl_thr__dbg_line("New thread %lu \n", (unsigned long)t->id);
    return t;
}

int knl_thr_free(knl_thr_thread_t *thread)
{
    if (thread == nullptr)
        return 0;
    // The exchange hands the holder's reference to exactly one taker, either this function or
    // knl_thr_terminate.
    void *h = std::atomic_ref<void *>(thread->handle).exchange(nullptr, std::memory_order_acq_rel);
    if (h != nullptr)
        knl_thr__handle_release((knl_thr__handle_t *)h);
    // Tells a waiting knl_thr_terminate that the record is gone and its thread no longer needs a
    // hang report.
    if (knl_thr__stopping == thread)
        knl_thr__stopping = nullptr;
    std::free(thread);
    return 0;
}

int knl_thr_is_null(const knl_thr_thread_t *thread)
{
    return std::atomic_ref<void *>(const_cast<knl_thr_thread_t *>(thread)->handle)
                       .load(std::memory_order_acquire) == nullptr
               ? 1
               : 0;
}

void knl_thr_yield(void)
{
    sched_yield();
}

void knl_thr_current_id(knl_thr_thread_t *thread)
{
    thread->id = knl_thr_self_id();
    ZEB_TRACE(env_sbs_knl, "Current thread id: %lu", (unsigned long)thread->id);
}

int knl_thr_is_current(const knl_thr_thread_t *thread)
{
    // A NULL record gives id 0, which matches no thread, so the answer is 0.
    uint32_t id = thread != nullptr ? thread->id : 0;
    return id == knl_thr_self_id() ? 1 : 0;
}

void knl_thr_terminate(knl_thr_thread_t *thread)
{
    if (thread == nullptr)
        return;
    knl_thr__stopping = thread;
    // A thread that waited for its own end would never return.
    if (knl_thr_is_current(thread))
        return;
    int32_t timeout = env_atoi_getenv("WAKEUP_TIMEOUT", 5, 0, 300);
    int32_t abort_flag = env_atoi_getenv("WAKEUP_ABORT", 0, 0, 1);
    bool role0 = env_get_process_role() == env_role_application;

    // A NULL handle tells the thread to leave its loop; the kick ends its
    // I/O wait at once.
    knl_thr__handle_t *h = (knl_thr__handle_t *)std::atomic_ref<void *>(thread->handle).exchange(
        nullptr, std::memory_order_acq_rel);
    // Another call already took the handle, and with it the duty to release it.
    if (h == nullptr) {
        knl_thr__stopping = nullptr;
        return;
    }
    knl_io_kick();
    // In an application the poll thread needs the global lock to leave its loop, so keeping it
    // here would use up the whole timeout. In other roles depth is 0 and the restores below do
    // nothing.
    uint32_t depth = role0 ? knl_glo_release_all() : 0;
    if (knl_thr__wait_done(h, timeout * 1000) != 0) {
        knl_glo_restore(depth);
        // The thread may have ended between the time-out and this point, so done is read again
        // before anything is reported.
        pthread_mutex_lock(&h->m);
        bool ended = h->done != 0;
        uint32_t code = ended ? h->exit_code : KNL_THR_STILL_ACTIVE;
        pthread_mutex_unlock(&h->m);
        // knl_thr__stopping is NULL here if the thread has already freed its record and is on its
        // way out.
        if (!ended && knl_thr__stopping != nullptr) {
            char ebuf[128];
            const char *etext = knl_errno_text(ETIMEDOUT, ebuf, sizeof ebuf);
            KNL_LOG_SYSTEM("still waiting after %u secs for polling thread exit %u, %.128s", (unsigned)timeout,
                           (unsigned)code, etext);
            uint32_t entries = knl_thr__wakeup_entries.load(std::memory_order_relaxed);
            // With 7 entries and 6 exits, the seventh call of the wake-up routine has not
            // returned.
            if (entries != knl_thr__wakeup_exits.load(std::memory_order_relaxed))
                KNL_LOG_SYSTEM("check for hang in zeb_set_wakeup handler, after %u calls", (unsigned)entries);
            if (abort_flag == 1) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "ZEB_WAKEUP_ABORT requested after %u secs, hang in zeb_set_wakeup handler? %u",
                              (unsigned)timeout, (unsigned)code);
                KNL_BUGCHECK(text);
            } else {
                KNL_LOG_SYSTEM("to workaround hanging application try set ZEB_WAKEUP_TIMEOUT=%u set "
                               "ZEB_WAKEUP_ABORT=%u",
                               (unsigned)timeout, 1u);
            }
            // The lock was taken back for the report and is given up again, because the wait that
            // follows has no time limit.
            depth = role0 ? knl_glo_release_all() : 0;
            (void)knl_thr__wait_done(h, -1);
        } else {
            // Nothing is left to wait for; this only balances the restore after the branches.
            depth = role0 ? knl_glo_release_all() : 0;
        }
    }
    knl_glo_restore(depth);
    // Drops the reference taken by the exchange above.
    knl_thr__handle_release(h);
    // Only the pointer is compared: the poll thread may have freed the record by now, so it must
    // not be read.
    if (knl_thr__stopping == thread)
        knl_thr__stopping = nullptr;
}

// ---- waiting and waking ------------------------------------------------------

zeb_status_t knl_thr_io_wait(int32_t timeout_ms)
{
    constexpr zeb_status_t timeout_sts = ZEB_STS_FATAL(ZEB_STS_TIMOUT);
    knl_thr__ensure_init();
    // The registry lives under the global lock; a caller without it gets
    // it for the call.
    knl_glo_guard_t guard(!knl_glo_is_held());
    uint32_t self = knl_thr_self_id();
    knl_thr__dbg_line("\nknl_thr_io_wait tmo %lu\n", (unsigned long)(uint32_t)timeout_ms);

    knl_thr__entry_t *free_entry = nullptr;
    // The scan runs through to the end even after a free entry is found, since a duplicate of this
    // thread may come later.
    for (uint32_t i = 0; i < knl_thr__hwm; i++) {
        knl_thr__entry_t *e = &knl_thr__registry[i];
        if (e->in_use) {
            if (e->thread.id == self) {
                knl_thr__error_line(self, -1, "already waiting", 0, __LINE__);
                KNL_BUGCHECK("Data Inconsistency in thread registry");
                return timeout_sts;
            }
        } else if (free_entry == nullptr) {
            free_entry = e;
        }
    }
    if (free_entry == nullptr) {
        if (knl_thr__hwm >= KNL_THR_MAX_THREADS) {
            KNL_BUGCHECK("Maximum threads (KNL_THR_MAX_THREADS) exceeded");
            return timeout_sts;
        }
        // No gap below the mark was free, so the table grows by one entry.
        free_entry = &knl_thr__registry[knl_thr__hwm++];
    }
    knl_thr__entry_t *e = free_entry;
    std::memset((void *)e, 0, sizeof *e);
    e->in_use = 1;
    e->thread.id = self;
    e->lock = &knl_thr__glo;
    // On failure event stays NULL; the wait then returns at once with -1, and the caller gets the
    // time-out status.
    int r = knl_thr__event_create(&e->ev);
    if (r == 0)
        e->event = &e->ev;
    else
        knl_thr__error_line(self, r, "CreateEvent", r, __LINE__);

    int result = knl_thr__wait_for_event(e, timeout_ms);
    zeb_status_t sts;
    if (result == 0) {
        ZEB_TRACE(env_sbs_knl, "OK, thread %lu", (unsigned long)self);
        sts = ZEB_STS_OK;
    } else {
        ZEB_TRACE(env_sbs_knl, "Timeout, thread %lu", (unsigned long)self);
        sts = timeout_sts;
    }

    // The global lock is held again and broadcasts are sent under it, so none can be using the
    // event now.
    if (e->event != nullptr)
        knl_thr__event_close(e->event);
    std::memset((void *)e, 0, sizeof *e);
    // The mark drops by one at most. With entries 0 to 2 in use, if 1 leaves the mark stays 3, and
    // if 2 leaves next it becomes 2; the gap at 1 is reused by a later scan.
    if (e == &knl_thr__registry[knl_thr__hwm - 1])
        knl_thr__hwm--;
    return sts;
}

// The caller should hold the global lock, as the poll thread does; this function takes none, and
// waiters add and clear their entries under it.
void knl_thr_bro_event(void)
{
    if (knl_thr__registry == nullptr)
        return;
    uint32_t self = knl_thr_self_id();
    for (uint32_t i = 0; i < knl_thr__hwm; i++) {
        knl_thr__entry_t *e = &knl_thr__registry[i];
        // Entries whose event could not be created have nothing to set, and the caller's own entry
        // is passed over.
        if (!e->in_use || e->thread.id == self || e->event == nullptr)
            continue;
        knl_thr__dbg_line("knl_thr_signal_event %lu by thread %lu\n", (unsigned long)e->thread.id,
                          (unsigned long)self);
        knl_thr__event_set(e->event);
    }
}

uint32_t knl_thr_waiter_count(void)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < knl_thr__hwm; i++)
        n += knl_thr__registry[i].in_use ? 1 : 0;
    return n;
}

// ---- the poll thread -----------------------------------------------------------

void knl_thr_set_wakeup(knl_thr_wakeup_t routine, void *arg)
{
    // The poll loop copies routine and argument under the global lock, so a caller that holds it
    // changes them as a pair.
    knl_thr__wakeup = routine;
    knl_thr__wakeup_arg = arg;
}

knl_thr_thread_t *knl_thr_poll_start(knl_thr_poll_pass_t pass)
{
    // A running poll thread is kept as it is, and the pass given here is then ignored.
    if (knl_thr__poll != nullptr)
        return knl_thr__poll;
    knl_thr__poll_pass = pass;
    // The new thread takes the lock first thing and reads knl_thr__poll
    // then: the caller holds the lock until the record is stored.
    bool took = !knl_glo_is_held();
    if (took)
        knl_glo_lock();
    // NULL if the thread could not be created, so a later call can try again.
    knl_thr__poll = knl_thr_create_thread(knl_thr__poll_main, nullptr);
    if (took)
        knl_glo_unlock();
    return knl_thr__poll;
}

knl_thr_thread_t *knl_thr_poll_thread(void)
{
    return knl_thr__poll;
}

void knl_thr_poll_stop(void)
{
    knl_thr_thread_t *t = knl_thr__poll;
    if (t == nullptr)
        return;
    // The record is not freed here, because the poll thread does that on its way out.
    knl_thr_terminate(t);
}

uint32_t knl_thr_wakeup_entries(void)
{
    return knl_thr__wakeup_entries.load(std::memory_order_relaxed);
}

uint32_t knl_thr_wakeup_exits(void)
{
    return knl_thr__wakeup_exits.load(std::memory_order_relaxed);
}

// ---- C library forms -------------------------------------------------------------

char *knl_strtok_r(char *string, const char *delimiters, char **position)
{
    if (position == nullptr || delimiters == nullptr)
        return nullptr;
    // string counts only while *position is NULL; after that the scan goes on from the stored
    // place.
    char *start = *position == nullptr ? string : *position;
    if (start == nullptr)
        return nullptr;
    char *save = nullptr;
    // Overwrites the delimiter behind the token, so the string must be writable. "a,b" with ","
    // gives "a", then "b", then NULL, with *position left on the terminator.
    char *tok = strtok_r(start, delimiters, &save);
    // The position word goes on behind the token; at the end it stays on
    // the terminator so that the next call finds nothing.
    if (tok == nullptr) {
        *position = start + std::strlen(start);
        return nullptr;
    }
    *position = save != nullptr ? save : tok + std::strlen(tok);
    return tok;
}

char *knl_asctime_r(const struct tm *tm, char *buf)
{
    if (tm == nullptr || buf == nullptr)
        return nullptr;
    // asctime_r needs room for at least 26 bytes in buf.
    return asctime_r(tm, buf);
}

struct tm *knl_localtime_r(const time_t *t, struct tm *out)
{
    if (t == nullptr || out == nullptr)
        return nullptr;
    return localtime_r(t, out);
}

struct tm *knl_gmtime_r(const time_t *t, struct tm *out)
{
    if (t == nullptr || out == nullptr)
        return nullptr;
    return gmtime_r(t, out);
}
