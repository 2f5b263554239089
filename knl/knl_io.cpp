// The I/O wait step: one epoll set for the whole process, readiness slots
// per I/O handle, and the turning of readiness into kernel-queue events.
//
// The set is level-triggered, as the select wait it replaces: a slot fires
// at every wait while it is ready and registered.  Each descriptor's entry
// carries the handle's word (serial << 32 | table index), so a readiness
// result that arrives after its handle was deleted, or after the slot was
// reused, resolves to nothing and is dropped.  The results are read into a
// fixed array and turned into events only after the global lock is held
// again; registration changes made meanwhile (role 0) are seen then.
#include "knl/knl_io.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <csignal>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr const char *knl_io__slot_names[] = {"ALL/CLO", "ALL    ", "READ   ", "WRITE  ",
                                              "EXC|OOB", "ACCEPT ", "CONNECT", "CLOSE  "};
static_assert(sizeof knl_io__slot_names / sizeof knl_io__slot_names[0] == KNL_IO_NSLOTS + 2,
              "one name per slot, -2 to 5");

// What each slot asks of the set, and which results make it ready.  Errors
// and hang-ups are reported whatever the interest; they make the read,
// write and connect slots ready so that their handler meets the error.
struct knl_io__slot_bits_t {
    uint32_t interest;
    uint32_t ready;
};
constexpr knl_io__slot_bits_t knl_io__bits[KNL_IO_NSLOTS] = {
    {EPOLLIN, EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR}, // read
    {EPOLLOUT, EPOLLOUT | EPOLLHUP | EPOLLERR},            // write
    {EPOLLPRI, EPOLLPRI},                                  // out-of-band
    {EPOLLIN, EPOLLIN | EPOLLERR},                         // accept
    {EPOLLOUT, EPOLLOUT | EPOLLHUP | EPOLLERR},            // connect
    {EPOLLRDHUP, EPOLLRDHUP | EPOLLHUP},                   // close
};

// The word of the kick eventfd in the set: no handle has index 0xFFFFFFFF.
constexpr uint64_t knl_io__kick_word = UINT64_MAX;
constexpr int knl_io__max_results = 256;

int knl_io__epfd = -1;
int knl_io__kickfd = -1;
// Set in a child made by fork: the set it inherited is its parent's too.
volatile sig_atomic_t knl_io__forked;
bool knl_io__atfork_done;
std::atomic<bool> knl_io__waiting{false};
uint32_t knl_io__fail_in_row;
knl_io_pre_wait_t knl_io__pre_wait;
knl_io_reaper_t knl_io__reaper;

// The short timer (knl_io_set_short_timer): armed, its due time on the
// monotonic clock and the event it posts.  Under glo_zeb_lock.
struct knl_io__short_t {
    bool armed;
    int64_t due_us;
    uint32_t sbs, evtcod;
    uint64_t uhdl;
};
knl_io__short_t knl_io__short;

// One collector at a time: the results array is its own.
std::timed_mutex knl_io__collector;
struct epoll_event knl_io__results[knl_io__max_results];

bool knl_io__role0(void)
{
    return env_get_process_role() == env_role_application;
}

// The registration lock in applications only, taken after glo_zeb_lock.
struct knl_io__reg_guard_t {
    bool taken;
    knl_io__reg_guard_t() : taken(knl_io__role0())
    {
        if (taken)
            knl_io_reg_lock();
    }
    ~knl_io__reg_guard_t()
    {
        if (taken)
            knl_io_reg_unlock();
    }
};

void knl_io__log_errno(const char *call, int err)
{
    char ebuf[128];
    const char *etext = knl_errno_text(err, ebuf, sizeof ebuf);
    KNL_LOG_SYSTEM("%s failed %d, %.128s", call, (int)knl_net_errno_to_wsa(err), etext);
}

void knl_io__rebuild_set(void);

void knl_io__child_after_fork(void)
{
    knl_io__forked = 1;
}

// Makes the epoll set (and its kick descriptor) on first use, and a new
// one in a child process that went on after a fork without exec.
bool knl_io__ensure_set(void)
{
    if (knl_io__forked) {
        knl_io__forked = 0;
        knl_io__rebuild_set();
    }
    if (knl_io__epfd >= 0)
        return true;
    if (!knl_io__atfork_done) {
        knl_io__atfork_done = true;
        pthread_atfork(nullptr, nullptr, knl_io__child_after_fork);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        knl_io__log_errno("epoll_create1", errno);
        return false;
    }
    int kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = knl_io__kick_word;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, kick, &ev) != 0) {
            knl_io__log_errno("epoll_ctl(kick)", errno);
            close(kick);
            kick = -1;
        }
    } else {
        knl_io__log_errno("eventfd", errno);
    }
    knl_io__kickfd = kick;
    knl_io__epfd = ep;
    return true;
}

void knl_io__drain_kick(void)
{
    uint64_t v;
    while (read(knl_io__kickfd, &v, sizeof v) == (ssize_t)sizeof v) {
    }
}

knl_vslot_t *knl_io__slot(const IO_HANDLE *io, int32_t slot)
{
    if (io->vsocket == nullptr || slot < 0 || slot >= io->vsocket->count)
        return nullptr;
    return io->vsocket->slotp[slot];
}

bool knl_io__registered(const knl_vslot_t *s)
{
    return s != nullptr && s->sbs != KNL_IO_NO_SBS;
}

void knl_io__clear_slot(knl_vslot_t *s)
{
    s->uhdl = 0;
    s->sbs = KNL_IO_NO_SBS;
    s->evtcod = 0;
    s->not_ready = 0;
}

// Brings the set's entry of the handle in line with its registered slots.
// Returns 0 or the errno of the failed epoll_ctl.
int knl_io__apply(IO_HANDLE *io)
{
    if (knl_io__forked)
        (void)knl_io__ensure_set();
    knl_vsocket_t *vs = io->vsocket;
    uint32_t want = 0;
    if (!vs->parked)
        for (int32_t i = 0; i < vs->count; i++)
            if (knl_io__registered(vs->slotp[i]) && !vs->slotp[i]->not_ready)
                want |= knl_io__bits[i].interest;
    // A descriptor with nothing wanted leaves the set: errors and hang-ups
    // are reported whatever the interest, and would wake every wait.
    if (want == 0) {
        if (vs->ep_fd >= 0 && knl_io__epfd >= 0)
            (void)epoll_ctl(knl_io__epfd, EPOLL_CTL_DEL, vs->ep_fd, nullptr);
        vs->ep_fd = -1;
        vs->ep_mask = 0;
        return 0;
    }
    if (vs->ep_fd == io->sd && vs->ep_mask == want)
        return 0;
    if (!knl_io__ensure_set())
        return EMFILE;
    struct epoll_event ev = {};
    ev.events = want;
    ev.data.u64 = knl_io_handle_word(io);
    if (vs->ep_fd >= 0 && vs->ep_fd != io->sd) {
        (void)epoll_ctl(knl_io__epfd, EPOLL_CTL_DEL, vs->ep_fd, nullptr);
        vs->ep_fd = -1;
    }
    int op = vs->ep_fd < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int r = epoll_ctl(knl_io__epfd, op, io->sd, &ev);
    if (r != 0 && errno == EEXIST)
        r = epoll_ctl(knl_io__epfd, EPOLL_CTL_MOD, io->sd, &ev);
    else if (r != 0 && errno == ENOENT)
        r = epoll_ctl(knl_io__epfd, EPOLL_CTL_ADD, io->sd, &ev);
    if (r != 0)
        return errno;
    vs->ep_fd = io->sd;
    vs->ep_mask = want;
    return 0;
}

// The set was lost (closed under us): a new one with every registration.
void knl_io__rebuild_set(void)
{
    if (knl_io__epfd >= 0)
        close(knl_io__epfd);
    if (knl_io__kickfd >= 0)
        close(knl_io__kickfd);
    knl_io__epfd = -1;
    knl_io__kickfd = -1;
    if (!knl_io__ensure_set())
        return;
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io)) {
        if (io->vsocket == nullptr)
            continue;
        io->vsocket->ep_fd = -1;
        io->vsocket->ep_mask = 0;
        if (io->sd >= 0)
            (void)knl_io__apply(io);
    }
}

// Posts the events of one result; 1 when at least one was posted.
int knl_io__post_ready(IO_HANDLE *io, uint32_t revents)
{
    knl_vsocket_t *vs = io->vsocket;
    int posted = 0;
    bool closed = false;
    for (int32_t i = 0; i < vs->count; i++) {
        knl_vslot_t *s = vs->slotp[i];
        if (!knl_io__registered(s) || s->not_ready || (revents & knl_io__bits[i].ready) == 0)
            continue;
        // A slot whose interest was taken away meanwhile (another thread)
        // is still ready only through an error or a hang-up.
        ZEB_TRACE(env_sbs_knl, "POLL SD %lld %s SBS %d EVT %d", (long long)io->sd, knl_io__slot_names[i + 2],
                  (int)s->sbs, (int)s->evtcod);
        uint64_t word = s->uhdl;
        // Fails only for a bad subsystem or event number, checked at registration.
        (void)evt_gen_knl(s->sbs, s->evtcod, &word, sizeof word);
        posted = 1;
        if (i == KNL_IO_CLOSE) {
            s->not_ready = 1;
            closed = true;
        }
    }
    if (closed) {
        // The hang-up stays: the close slot fires once, the other slots
        // go on (a reader still drains what arrived before it).
        ZEB_TRACE(env_sbs_knl, "KNL_IO_CLOSE event on %d", (int)io->sd);
        (void)knl_io__apply(io);
    } else if (!posted && (revents & (EPOLLHUP | EPOLLERR)) != 0) {
        // An error or hang-up that no registered slot takes would wake
        // every wait from now on: take the descriptor out of the set.
        env_node_counter_add(&env_get_node_counters()->knlenv_select_no_handler, 1);
        ZEB_TRACE(env_sbs_knl, "%d events 0x%x without a slot to take them", (int)io->sd, (unsigned)revents);
        vs->parked = 1;
        (void)knl_io__apply(io);
    }
    return posted;
}

// The spin before a wait sleeps.  Waking a thread on an idle CPU costs
// tens, on a virtual machine up to hundreds, of microseconds, and a
// transaction crosses each ACP several times: while messages come close
// together, the wait looks at the set without sleeping for up to the
// budget, so the next message finds the thread running.  A wait that had
// to sleep longer than the budget turns the spin off until a wait ends
// within it again, so an idle node, or a thread whose messages come far
// apart (a busy machine's clients), sleeps at once.  Each look gives the
// CPU away when another thread is ready to run on it, and when one ran,
// the spin ends; no spin starts while the machine's CPUs are all wanted
// (knl_io_cpus_saturated): there the spinning threads would only take
// turns with the threads that have work.  The ACP's main loop spins with
// POLL_SPIN_USECS.
int32_t knl_io__spin_budget_us = -1; // -1: not read yet
// A thread of an application that polls for its own receive spins with the
// budget its library gives it; other threads of an application do not.
thread_local int32_t knl_io__thread_spin_us = -1;
thread_local bool knl_io__hot;
// Answers owed to the process (knl_io_note_reply_owed); its own spin runs
// only while there are some.
std::atomic<int32_t> knl_io__owed{0};
// A wait that slept this long while answers were owed clears the count.
constexpr int64_t knl_io__owed_forgotten_us = 1000000;
// A yield that returns after this long gave the CPU to another thread.
constexpr int64_t knl_io__yield_ran_other_us = 50;

// Whether every CPU of the machine has other work.  A spin only pays while
// a CPU would idle anyway; on a saturated machine it takes the CPU from a
// thread that has work (sched_yield gives way only on its own CPU, and only
// now and then), and the wake-up it saves is not the cost there.  The judge
// is the system's count of runnable threads (the fourth field of
// /proc/loadavg, taken at the moment of the read, the reader included):
// more of them than CPUs means a thread waits for one.  Read at most every
// few milliseconds by any thread of the process and averaged over the last
// readings: one reading catches bursts (every client of a node woken at
// once) that leave CPUs idle on the whole.  Once saturated, no spin starts
// for a rest longer than that, then it reads again.
constexpr int64_t knl_io__load_read_every_us = 2000;
constexpr int64_t knl_io__saturated_rest_us = 20000;
std::atomic<int64_t> knl_io__load_next_us{0}; // no new reading before this
std::atomic<bool> knl_io__load_saturated{false};
// The runnable threads averaged (each reading weighs 1/4), in 1/16ths;
// negative: no reading yet.  Written only by the thread that reads.
std::atomic<int64_t> knl_io__load_avg16{-1};
std::atomic<int32_t (*)(void)> knl_io__runnable_probe{nullptr};
std::atomic<int32_t> knl_io__busy_pct{-1}; // -1: POLL_SPIN_BUSY_PCT not read yet

// The judge by default: the machine's CPU pressure, the "some" total of
// /proc/pressure/cpu (microseconds in which a runnable thread waited for a
// CPU), over the time between two readings.  The runnable count holds the
// spinning threads themselves; the pressure does not, since a spinner that
// yields lets a thread waiting on its CPU run at once.  Saturated when,
// averaged over the last readings, threads waited for a CPU more than this
// share of the time.
constexpr int64_t knl_io__pressure_pct = 50;
std::atomic<int64_t (*)(void)> knl_io__pressure_probe{nullptr};
// The last reading (total and time) and the averaged share in percent
// times 16; written only by the thread that reads.
std::atomic<int64_t> knl_io__pressure_total{-1};
std::atomic<int64_t> knl_io__pressure_at_us{0};
std::atomic<int64_t> knl_io__pressure_avg16{-1};

// A small file of /proc read whole into buf (NUL-ended): its length, or -1.
ssize_t knl_io__read_proc(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    return n;
}

int64_t knl_io__read_pressure(void)
{
    char buf[256];
    if (knl_io__read_proc("/proc/pressure/cpu", buf, sizeof buf) < 0)
        return -1;
    // "some avg10=0.00 avg60=0.00 avg300=0.00 total=12345"
    if (strncmp(buf, "some ", 5) != 0)
        return -1;
    const char *p = strstr(buf, "total=");
    const char *nl = strchr(buf, '\n');
    if (p == nullptr || (nl != nullptr && p > nl))
        return -1;
    char *end = nullptr;
    long long total = strtoll(p + 6, &end, 10);
    if (end == p + 6 || total < 0)
        return -1;
    return (int64_t)total;
}

// The pressure judge's verdict from a new reading at `now`: 1 saturated,
// 0 not, -1 when the system has no pressure to read.
int knl_io__pressure_saturated(int64_t now)
{
    int64_t (*probe)(void) = knl_io__pressure_probe.load(std::memory_order_acquire);
    int64_t total = probe != nullptr ? probe() : knl_io__read_pressure();
    int64_t last = knl_io__pressure_total.exchange(total, std::memory_order_relaxed);
    int64_t at = knl_io__pressure_at_us.exchange(now, std::memory_order_relaxed);
    if (total < 0)
        return -1;
    // The first reading: not judged saturated.
    if (last < 0 || now <= at || total < last)
        return 0;
    int64_t share16 = std::min<int64_t>((total - last) * 1600 / (now - at), 1600);
    int64_t avg = knl_io__pressure_avg16.load(std::memory_order_relaxed);
    avg = avg < 0 ? share16 : (avg * 3 + share16) / 4;
    knl_io__pressure_avg16.store(avg, std::memory_order_relaxed);
    return avg > knl_io__pressure_pct * 16 ? 1 : 0;
}

int32_t knl_io__read_runnable(void)
{
    char buf[128];
    if (knl_io__read_proc("/proc/loadavg", buf, sizeof buf) < 0)
        return -1;
    // "0.52 0.61 0.70 3/412 12345": the running count before the slash.
    const char *p = buf;
    for (int field = 0; field < 3; field++) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return -1;
        p++;
    }
    char *end = nullptr;
    long running = strtol(p, &end, 10);
    if (end == p || *end != '/' || running < 0)
        return -1;
    return (int32_t)std::min<long>(running, INT32_MAX);
}

int32_t knl_io__cpu_count(void)
{
    static const int32_t count = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? (int32_t)std::min<long>(n, 4096) : 1;
    }();
    return count;
}

// epoll_wait with a time-out in microseconds (negative: none), so that a
// wait ends on a short timer's time rather than at the next millisecond.
int knl_io__epoll(int64_t timeout_us)
{
    if (timeout_us <= 0 || timeout_us % 1000 == 0)
        return epoll_wait(knl_io__epfd, knl_io__results, knl_io__max_results,
                          timeout_us < 0 ? -1 : (int)std::min<int64_t>(timeout_us / 1000, INT_MAX));
    struct timespec ts = {(time_t)(timeout_us / 1000000), (long)(timeout_us % 1000000) * 1000L};
    int n = epoll_pwait2(knl_io__epfd, knl_io__results, knl_io__max_results, &ts, nullptr);
    if (n < 0 && errno == ENOSYS)
        n = epoll_wait(knl_io__epfd, knl_io__results, knl_io__max_results,
                       (int)std::min<int64_t>((timeout_us + 999) / 1000, INT_MAX));
    return n;
}

int knl_io__wait(int64_t timeout_us)
{
    bool own = knl_io__thread_spin_us >= 0;
    int32_t budget = own ? knl_io__thread_spin_us : knl_io_process_spin_us();
    // The process's spin waits for answers, never for new work: a node
    // that waits only for its clients sleeps at once, however close their
    // messages come.
    if (!own && knl_io__owed.load(std::memory_order_relaxed) == 0)
        budget = 0;
    if (timeout_us == 0 || budget == 0)
        return knl_io__epoll(timeout_us);
    int64_t start = knl_io_now_us();
    if (knl_io__hot && knl_io_cpus_saturated() == 0) {
        for (;;) {
            int n = epoll_wait(knl_io__epfd, knl_io__results, knl_io__max_results, 0);
            if (n != 0)
                return n;
            int64_t now = knl_io_now_us();
            // A short timer due meanwhile ends the wait.
            if (timeout_us > 0 && now - start >= timeout_us)
                return 0;
            if (now - start > budget)
                break;
            sched_yield();
            // A yield that took long ran another thread: this CPU is
            // wanted, and the spin now only delays the threads with work.
            if (knl_io_now_us() - now > knl_io__yield_ran_other_us)
                break;
        }
    }
    int64_t slept = knl_io_now_us();
    if (timeout_us > 0)
        timeout_us = std::max<int64_t>(0, timeout_us - (slept - start));
    int n = knl_io__epoll(timeout_us);
    int err = errno;
    int64_t woke = knl_io_now_us();
    knl_io__hot = n > 0 && woke - slept <= budget;
    if (!own && woke - slept >= knl_io__owed_forgotten_us)
        knl_io__owed.store(0, std::memory_order_relaxed);
    errno = err;
    return n;
}

} // namespace

// ---- the wait step -----------------------------------------------------------

int32_t knl_io_poll(int32_t timeout_ms)
{
    if (knl_io__pre_wait != nullptr)
        knl_io__pre_wait();
    int32_t immediate = tim_immediate_timer_pending() ? 1 : 0;
    // Queued events are due now as well: look, but do not sleep.
    if (immediate || evt_pending_count() != 0)
        timeout_ms = 0;
    // The wait ends by the short timer's time.
    int64_t timeout_us = timeout_ms < 0 ? -1 : (int64_t)timeout_ms * 1000;
    if (knl_io__short.armed) {
        int64_t left = std::max<int64_t>(0, knl_io__short.due_us - knl_io_now_us());
        if (timeout_us < 0 || left < timeout_us)
            timeout_us = left;
    }
    if (!knl_io__ensure_set()) {
        // Without a set there is nothing to wait for but the time-out.
        uint32_t depth = knl_glo_release_all();
        if (timeout_ms > 0) {
            struct timespec ts = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        knl_glo_restore(depth);
        return immediate + (int32_t)(knl_io__reaper != nullptr ? knl_io__reaper() : 0);
    }

    // Another thread collecting now (role 0): leave the readiness to it;
    // a caller that may wait queues behind it without the global lock.
    if (!knl_io__collector.try_lock()) {
        if (timeout_ms == 0)
            return immediate;
        uint32_t depth = knl_glo_release_all();
        bool got;
        if (timeout_ms < 0) {
            knl_io__collector.lock();
            got = true;
        } else {
            got = knl_io__collector.try_lock_for(std::chrono::milliseconds(timeout_ms));
        }
        knl_glo_restore(depth);
        if (!got)
            return immediate;
        timeout_ms = 0;
        timeout_us = 0;
    }
    std::lock_guard<std::timed_mutex> collector(knl_io__collector, std::adopt_lock);

    env_node_counters_t *ctr = env_get_node_counters();
    env_node_counter_add(&ctr->knlenv_select_call, 1);

    // Marked before the lock goes: a thread that takes the lock from here on
    // and kicks is sure to end this wait.
    knl_io__waiting.store(true, std::memory_order_release);
    uint32_t depth = knl_glo_release_all();
    int n = knl_io__wait(timeout_us);
    int err = errno;
    knl_io__waiting.store(false, std::memory_order_release);
    knl_glo_restore(depth);
    if (knl_io__short.armed && knl_io_now_us() >= knl_io__short.due_us) {
        knl_io__short.armed = false;
        uint64_t word = knl_io__short.uhdl;
        if (zeb_sts_ok(evt_gen_knl(knl_io__short.sbs, knl_io__short.evtcod, &word, sizeof word)))
            immediate++;
    }
    // What other threads finished meanwhile is due now, like a timer.
    if (knl_io__reaper != nullptr)
        immediate += (int32_t)knl_io__reaper();

    if (n < 0) {
        if (err != EINTR && !env_last_calls_started()) {
            // Logged and retried: a wait failure must not end the process.
            // A lost set is made again; a failure that repeats slows down
            // to the time-out so that it cannot spin.
            knl_io__fail_in_row++;
            if (knl_io__fail_in_row == 1 || knl_io__fail_in_row % 1000 == 0)
                knl_io__log_errno("epoll_wait", err);
            if (err == EBADF || err == EINVAL)
                knl_io__rebuild_set();
            if (knl_io__fail_in_row > 1 && timeout_ms != 0) {
                uint32_t d = knl_glo_release_all();
                struct timespec ts = {0, 100 * 1000000L};
                if (timeout_ms > 0 && timeout_ms < 100)
                    ts.tv_nsec = (long)timeout_ms * 1000000L;
                nanosleep(&ts, nullptr);
                knl_glo_restore(d);
            }
        }
        env_node_counter_add(&ctr->knlenv_select_err_cnt, 1);
        ctr->knlenv_select_last_err = (uint32_t)knl_net_errno_to_wsa(err);
        return immediate;
    }
    knl_io__fail_in_row = 0;
    if (n == 0) {
        env_node_counter_add(&ctr->knlenv_select_err_cnt, 1);
        return immediate;
    }

    env_node_counter_add(&ctr->knlenv_select_soc_rdy, 1);
    int32_t found = 0;
    for (int i = 0; i < n; i++) {
        uint64_t word = knl_io__results[i].data.u64;
        if (word == knl_io__kick_word) {
            knl_io__drain_kick();
            continue;
        }
        IO_HANDLE *io = knl_io_handle_from_word(word);
        // Deleted, or its descriptor changed since the wait began.
        if (io == nullptr || io->vsocket == nullptr || io->vsocket->ep_fd < 0 || io->vsocket->ep_fd != io->sd)
            continue;
        found += knl_io__post_ready(io, knl_io__results[i].events);
    }
    if (found > 0)
        env_node_counter_add(&ctr->knlenv_select_soc_rdy_cnt, (uint32_t)found);
    else
        env_node_counter_add(&ctr->knlenv_select_soc_not_rdy, 1);
    return found + immediate;
}

int32_t knl_io_process_spin_us(void)
{
    if (knl_io__spin_budget_us < 0)
        knl_io__spin_budget_us =
            env_get_process_role() == env_role_acp ? env_atoi_getenv("POLL_SPIN_USECS", 300, 0, 100000) : 0;
    return knl_io__spin_budget_us;
}

int32_t knl_io_cpus_saturated(void)
{
    // POLL_SPIN_BUSY_PCT: the runnable threads, in percent of the CPUs,
    // above which no spin starts; 0, the default, judges by the CPU
    // pressure instead.  The runnable count holds the spinning threads
    // themselves: on an idle machine at one client the line at 100% turned
    // the spin off and doubled the commit latency without saving CPU.
    int32_t busy_pct = knl_io__busy_pct.load(std::memory_order_relaxed);
    if (busy_pct < 0) {
        busy_pct = env_atoi_getenv("POLL_SPIN_BUSY_PCT", 0, 0, 100000);
        knl_io__busy_pct.store(busy_pct, std::memory_order_relaxed);
    }
    int64_t now = knl_io_now_us();
    int64_t next = knl_io__load_next_us.load(std::memory_order_relaxed);
    // One thread reads; the others go by the last reading meanwhile.
    if (now < next || !knl_io__load_next_us.compare_exchange_strong(next, now + knl_io__load_read_every_us,
                                                                     std::memory_order_relaxed))
        return knl_io__load_saturated.load(std::memory_order_relaxed) ? 1 : 0;
    // Unreadable: not judged saturated (the spin keeps its other limits).
    // A system without CPU pressure is judged by the runnable count, with
    // the line at every CPU busy.
    bool saturated = false;
    if (busy_pct == 0) {
        int by_pressure = knl_io__pressure_saturated(now);
        saturated = by_pressure > 0;
        if (by_pressure < 0)
            busy_pct = 100;
    }
    if (busy_pct != 0) {
        int32_t (*probe)(void) = knl_io__runnable_probe.load(std::memory_order_acquire);
        int32_t running = probe != nullptr ? probe() : knl_io__read_runnable();
        if (running >= 0) {
            int64_t avg = knl_io__load_avg16.load(std::memory_order_relaxed);
            avg = avg < 0 ? (int64_t)running * 16 : (avg * 3 + (int64_t)running * 16) / 4;
            knl_io__load_avg16.store(avg, std::memory_order_relaxed);
            saturated = avg * 100 > (int64_t)knl_io__cpu_count() * 16 * busy_pct;
        }
    }
    knl_io__load_saturated.store(saturated, std::memory_order_relaxed);
    if (saturated)
        knl_io__load_next_us.store(now + knl_io__saturated_rest_us, std::memory_order_relaxed);
    return saturated ? 1 : 0;
}

void knl_io_set_pressure_probe(int64_t (*probe)(void))
{
    knl_io__pressure_probe.store(probe, std::memory_order_release);
    knl_io__pressure_total.store(-1, std::memory_order_relaxed);
    knl_io__pressure_avg16.store(-1, std::memory_order_relaxed);
    knl_io__load_saturated.store(false, std::memory_order_relaxed);
    knl_io__load_next_us.store(0, std::memory_order_relaxed);
}

void knl_io_set_runnable_probe(int32_t (*probe)(void), int32_t busy_pct)
{
    knl_io__runnable_probe.store(probe, std::memory_order_release);
    knl_io__busy_pct.store(busy_pct, std::memory_order_relaxed);
    knl_io__load_saturated.store(false, std::memory_order_relaxed);
    knl_io__load_avg16.store(-1, std::memory_order_relaxed);
    knl_io__load_next_us.store(0, std::memory_order_relaxed);
}

int64_t knl_io_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void knl_io_note_reply_owed(int32_t delta)
{
    int32_t now = knl_io__owed.load(std::memory_order_relaxed);
    int32_t next;
    do {
        next = delta < 0 && now < -delta ? 0 : now + delta;
    } while (!knl_io__owed.compare_exchange_weak(now, next, std::memory_order_relaxed));
}

int32_t knl_io_replies_owed(void)
{
    return knl_io__owed.load(std::memory_order_relaxed);
}

void knl_io_test_set_process_spin_us(int32_t usecs)
{
    knl_io__spin_budget_us = usecs;
}

void knl_io_spin_this_thread(int32_t usecs)
{
    knl_io__thread_spin_us = usecs;
}

void knl_io_set_short_timer(uint32_t sbs, uint32_t evtcod, uint64_t uhdl, int64_t usecs)
{
    usecs = std::clamp<int64_t>(usecs, 1, 1000000);
    knl_io__short = {true, knl_io_now_us() + usecs, sbs, evtcod, uhdl};
    // Armed by another thread than the one waiting: that wait must end by then.
    knl_io_kick_if_waiting();
}

void knl_io_cancel_short_timer(uint64_t uhdl)
{
    if (knl_io__short.armed && knl_io__short.uhdl == uhdl)
        knl_io__short.armed = false;
}

void knl_io_kick(void)
{
    int fd = knl_io__kickfd;
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r; // a full counter already wakes the wait
}

void knl_io_kick_if_waiting(void)
{
    if (knl_io__waiting.load(std::memory_order_acquire))
        knl_io_kick();
}

// ---- registration ----------------------------------------------------------------

#ifdef ZEB_FAULT_INJECTION
static std::atomic<int32_t> knl_io__failing_registrations{0};

void knl_io_test_fail_registrations(int32_t n)
{
    knl_io__failing_registrations.store(n, std::memory_order_relaxed);
}
#endif

zeb_status_t knl_io_register_handle(IO_HANDLE *io, uint64_t uhdl, uint32_t sbs, uint32_t evtcod, int32_t slot)
{
    constexpr zeb_status_t internal = ZEB_STS_FATAL(KNL_STS_INTERNAL);
    if (io == nullptr || slot < 0 || slot >= KNL_IO_NSLOTS || io->sd < 0 || sbs >= KNL_IO_NO_SBS ||
        evtcod > EVT_K_MAX_EVTCOD) {
        ZEB_TRACE(env_sbs_knl, "{error: bad registration %p slot %d sbs %u evt %u}", (void *)io, (int)slot,
                  (unsigned)sbs, (unsigned)evtcod);
        return internal;
    }
    ZEB_TRACE(env_sbs_knl, "%d %s sbs %d evtcod %d", (int)io->sd, knl_io_slot_name(slot), (int)sbs, (int)evtcod);
#ifdef ZEB_FAULT_INJECTION
    if (knl_io__failing_registrations.load(std::memory_order_relaxed) > 0) {
        knl_io__failing_registrations.fetch_sub(1, std::memory_order_relaxed);
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
#endif
    knl_io__reg_guard_t guard;
    if (io->vsocket == nullptr)
        io->vsocket = knl_alloc_vsocket(KNL_IO_NSLOTS);
    knl_vslot_t *s = knl_io__slot(io, slot);
    if (s == nullptr)
        return internal;
    if (knl_io__registered(s)) {
        ZEB_TRACE(env_sbs_knl, "knl_io_register_handle duplicate call");
        return ZEB_STS_OK;
    }
    s->uhdl = uhdl;
    s->sbs = sbs;
    s->evtcod = evtcod;
    s->not_ready = 0;
    io->ws2_reg_mask |= 1u << slot;
    io->vsocket->parked = 0;
    int err = knl_io__apply(io);
    if (err != 0) {
        knl_io__clear_slot(s);
        io->ws2_reg_mask &= ~(1u << slot);
        (void)knl_io__apply(io);
        char call[64];
        std::snprintf(call, sizeof call, "epoll_ctl(%d, %s)", (int)io->sd, knl_io_slot_name(slot));
        knl_io__log_errno(call, err);
        errno = err;
        return knl_sts_system_f;
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_io_unregister_handle(IO_HANDLE *io, int32_t slot)
{
    if (io == nullptr || slot < KNL_IO_ALL_CLOSE || slot >= KNL_IO_NSLOTS)
        return ZEB_STS_FATAL(KNL_STS_INTERNAL);
    ZEB_TRACE(env_sbs_knl, "%d %s", (int)io->sd, knl_io_slot_name(slot));
    knl_io__reg_guard_t guard;
    knl_vsocket_t *vs = io->vsocket;
    if (vs == nullptr)
        return ZEB_STS_OK;
    if (slot < 0) {
        for (int32_t i = 0; i < vs->count; i++)
            knl_io__clear_slot(vs->slotp[i]);
        io->ws2_reg_mask = 0;
        vs->parked = 0;
    } else {
        knl_vslot_t *s = knl_io__slot(io, slot);
        if (s == nullptr)
            return ZEB_STS_OK;
        knl_io__clear_slot(s);
        io->ws2_reg_mask &= ~(1u << slot);
        vs->parked = 0;
    }
    (void)knl_io__apply(io);
    return ZEB_STS_OK;
}

int knl_io_slot_registered(const IO_HANDLE *io, int32_t slot)
{
    return io != nullptr && knl_io__registered(knl_io__slot(io, slot)) ? 1 : 0;
}

knl_vsocket_t *knl_alloc_vsocket(int32_t n)
{
    if (n < 1 || n > KNL_IO_NSLOTS)
        n = KNL_IO_NSLOTS;
    knl_vsocket_t *vs = (knl_vsocket_t *)RDM_CALLOC(env_sbs_knl, sizeof(knl_vsocket_t));
    if (vs == nullptr)
        KNL_FATAL("no memory for readiness slots");
    vs->count = n;
    vs->ep_fd = -1;
    for (int32_t i = 0; i < n; i++) {
        knl_vslot_t *s = &vs->slots[i];
        s->back = vs;
        s->slot = i;
        knl_io__clear_slot(s);
        vs->slotp[i] = s;
    }
    ZEB_TRACE(env_sbs_knl, "knl_alloc_vsocket %p %d elements", (void *)vs, (int)n);
    return vs;
}

void knl_free_vsocket(IO_HANDLE *io)
{
    if (io == nullptr)
        return;
    knl_vsocket_t *vs = io->vsocket;
    ZEB_TRACE(env_sbs_knl, "knl_free_vsocket %p", (void *)vs);
    if (vs == nullptr)
        return;
    {
        knl_io__reg_guard_t guard;
        if (knl_io__forked)
            (void)knl_io__ensure_set();
        if (vs->ep_fd >= 0 && knl_io__epfd >= 0)
            (void)epoll_ctl(knl_io__epfd, EPOLL_CTL_DEL, vs->ep_fd, nullptr);
        vs->ep_fd = -1;
        io->vsocket = nullptr;
        io->ws2_reg_mask = 0;
    }
    ZEB_TRACE(env_sbs_knl, "knl_free_alloced_vsocket %p", (void *)vs);
    for (int32_t i = 0; i < vs->count; i++)
        for (void *&a : vs->slots[i].attach)
            if (a != nullptr) {
                RDM_FREE(env_sbs_knl, a);
                a = nullptr;
            }
    RDM_FREE(env_sbs_knl, vs);
}

const char *knl_io_slot_name(int32_t slot)
{
    if (slot < KNL_IO_ALL_CLOSE || slot >= KNL_IO_NSLOTS)
        return "{error: bad index value}";
    return knl_io__slot_names[slot + 2];
}

void knl_env_first_call(void)
{
    (void)knl_io__ensure_set();
}

void knl_env_close_gza_sockets(void)
{
    // No Ulvorn listener is ever opened here: nothing to close.
}

void knl_io_set_pre_wait(knl_io_pre_wait_t hook)
{
    knl_io__pre_wait = hook;
}

void knl_io_set_reaper(knl_io_reaper_t hook)
{
    knl_io__reaper = hook;
}

struct tm *knl_io_localtime(int64_t secs, struct tm *out)
{
    time_t t = (time_t)secs;
    return localtime_r(&t, out);
}
