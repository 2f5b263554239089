// Events and timers against plain baselines doing the same work, in the
// same run:
//   evt_dispatch_<k>  k events of 16 bytes queued with evt_gen, then one
//                     dispatch pass (evt_dispatch_all) hands each to its
//                     listener; the baseline is a realistic dispatcher of
//                     its own: records taken from a pool, the payload
//                     copied, a FIFO queue, a listener table looked up by
//                     (subsystem, code) whose callbacks are called, records
//                     returned to the pool.
//   tim_set_cancel    1000 timers of 1 to 3600 seconds set and cancelled in
//                     random order (tim_set_timer, tim_cancel_timer_id),
//                     against an ordered map keyed by (expiry, sequence)
//                     with an index by id.
#include "bench_common.h"

#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The runtime and the baseline both use this pair, so the same callback receives the same
// arguments from either dispatcher.
constexpr uint32_t kSbs = env_sbs_wow;
constexpr uint32_t kCode = 1;
uint64_t g_sink;

void sink_cb(uint32_t, uint32_t code, void *data, uint32_t len)
{
    // Each benchmark event adds 18 here: code 1, length 16 and first payload byte 1. The global
    // total gives the callback an effect that outlives the call.
    g_sink += code + len + (data != nullptr ? static_cast<uint8_t *>(data)[0] : 0);
}

// ---- the baseline dispatcher --------------------------------------------------

typedef void (*plain_cb_t)(uint32_t, uint32_t, void *, uint32_t);

constexpr uint32_t kPlainSbs = 128, kPlainCodes = 128, kPlainMaxCbs = 10, kPlainData = 64;

struct plain_listeners_t {
    uint32_t count;
    plain_cb_t cbs[kPlainMaxCbs];
};

struct plain_event_t {
    plain_event_t *next;
    uint32_t sbs, code, len;
    uint8_t data[kPlainData];
};

// A record is either on the free list or in the FIFO queue, never both, and the one next field
// links it in each.
struct plain_dispatcher_t {
    plain_listeners_t table[kPlainSbs][kPlainCodes];
    plain_event_t *pool = nullptr; // free records
    plain_event_t *head = nullptr, *tail = nullptr;
    // Owns the arrays. Pool and queue hold pointers into the middle of them, so only these block
    // starts may be passed to delete[].
    std::vector<plain_event_t *> blocks;

    ~plain_dispatcher_t()
    {
        for (plain_event_t *b : blocks)
            delete[] b;
    }
    // Both numbers are reduced modulo 128, so subsystem 130 shares the slots of subsystem 2. Once
    // a slot holds ten callbacks, further ones are ignored.
    void listen(uint32_t sbs, uint32_t code, plain_cb_t cb)
    {
        plain_listeners_t &l = table[sbs % kPlainSbs][code % kPlainCodes];
        if (l.count < kPlainMaxCbs)
            l.cbs[l.count++] = cb;
    }
    // A payload over 64 bytes is refused before a record is taken, so the queue stays as it was.
    __attribute__((noinline)) bool gen(uint32_t sbs, uint32_t code, const void *data, uint32_t len)
    {
        if (len > kPlainData)
            return false;
        // The pool grows by 256 records only when empty and never shrinks. A queue of 1000 events
        // needs four blocks (1024 records); later passes of that size reuse them without
        // allocating.
        if (pool == nullptr) {
            plain_event_t *b = new plain_event_t[256];
            blocks.push_back(b);
            for (int i = 0; i < 256; i++) {
                b[i].next = pool;
                pool = &b[i];
            }
        }
        plain_event_t *e = pool;
        pool = e->next;
        e->next = nullptr;
        e->sbs = sbs;
        e->code = code;
        e->len = len;
        std::memcpy(e->data, data, len);
        if (tail != nullptr)
            tail->next = e;
        else
            head = e;
        tail = e;
        return true;
    }
    __attribute__((noinline)) void dispatch_all()
    {
        // Runs until the queue is empty, so an event that a callback queues is delivered in this
        // same pass.
        while (plain_event_t *e = head) {
            head = e->next;
            // Without this reset, the next gen would append to a record already recycled and leave
            // head null.
            if (head == nullptr)
                tail = nullptr;
            const plain_listeners_t &l = table[e->sbs % kPlainSbs][e->code % kPlainCodes];
            for (uint32_t i = 0; i < l.count; i++)
                l.cbs[i](e->sbs, e->code, e->data, e->len);
            // The record goes back only after the last callback, because the callbacks read
            // e->data in place and a gen made from one could otherwise overwrite it.
            e->next = pool;
            pool = e;
        }
    }
};

plain_dispatcher_t *g_plain;

double plain_events(uint64_t n, int k)
{
    uint8_t payload[16] = {1};
    double t0 = zeb_bench_cpu_now();
    for (uint64_t r = 0; r < n; r++) {
        for (int i = 0; i < k; i++)
            g_plain->gen(kSbs, kCode, payload, sizeof payload);
        g_plain->dispatch_all();
    }
    return zeb_bench_cpu_now() - t0;
}

// Mirrors plain_events, but gives up with -1 as soon as a call reports failure.
double evt_events(uint64_t n, int k)
{
    uint8_t payload[16] = {1};
    double t0 = zeb_bench_cpu_now();
    for (uint64_t r = 0; r < n; r++) {
        for (int i = 0; i < k; i++)
            if (!zeb_sts_ok(evt_gen(kSbs, kCode, payload, sizeof payload)))
                return -1;
        if (!zeb_sts_ok(evt_dispatch_all()))
            return -1;
    }
    return zeb_bench_cpu_now() - t0;
}

// ---- timers ------------------------------------------------------------------------

constexpr int kTimers = 1000;

// The fixed seed gives both timer runs the same 1000 durations: a draw of 0 becomes 1 second, 3599
// becomes 3600.
struct timer_work_t {
    std::mt19937 rng{42};
    std::vector<uint32_t> secs, ids;
    timer_work_t() : secs(kTimers), ids(kTimers)
    {
        for (int i = 0; i < kTimers; i++)
            secs[i] = 1 + rng() % 3600;
    }
};

double map_timers(uint64_t n)
{
    // Built on the first call, before the clock is read, so drawing the durations is not timed.
    // The generator's state carries over between calls.
    static timer_work_t w;
    std::map<std::pair<int64_t, uint64_t>, void *> by_expiry;
    std::map<uint32_t, std::pair<int64_t, uint64_t>> by_id;
    uint64_t seq = 0;
    double t0 = zeb_bench_cpu_now();
    for (uint64_t r = 0; r < n; r++) {
        for (int i = 0; i < kTimers; i++) {
            // The sequence number keeps keys unique when durations are equal: two 90-second timers
            // become (90, 1) and (90, 2).
            auto k = std::make_pair((int64_t)w.secs[i], ++seq);
            by_expiry.emplace(k, nullptr);
            by_id.emplace((uint32_t)seq, k);
            w.ids[i] = (uint32_t)seq;
        }
        // The shuffle is inside the timed part of both timer runs.
        std::shuffle(w.ids.begin(), w.ids.end(), w.rng);
        for (int i = 0; i < kTimers; i++) {
            auto it = by_id.find(w.ids[i]);
            // Must come before the by_id erase, which destroys the key that it->second refers to.
            by_expiry.erase(it->second);
            by_id.erase(it);
        }
    }
    return zeb_bench_cpu_now() - t0;
}

double tim_timers(uint64_t n)
{
    static timer_work_t w;
    double t0 = zeb_bench_cpu_now();
    for (uint64_t r = 0; r < n; r++) {
        for (int i = 0; i < kTimers; i++)
            tim_set_timer(kSbs, 2, nullptr, 0, w.secs[i], &w.ids[i]);
        std::shuffle(w.ids.begin(), w.ids.end(), w.rng);
        for (int i = 0; i < kTimers; i++)
            tim_cancel_timer_id(w.ids[i]);
    }
    return zeb_bench_cpu_now() - t0;
}

} // namespace

int main()
{
    env_all_first_calls();
    evt_listen_ex(kSbs, kCode, sink_cb, "env_sbs_wow BENCH");
    // Static storage keeps the large listener table (128 x 128 slots) off the stack, and the
    // initializer sets every count to zero, which listen relies on.
    static plain_dispatcher_t plain = {};
    g_plain = &plain;
    plain.listen(kSbs, kCode, sink_cb);
    zeb_bench_pin_cpu(0);

    for (int k : {1, 16, 1000}) {
        const std::string name = "evt_dispatch_" + std::to_string(k);
        // The case borrows the string's characters, so name must outlive the comparison.
        const zeb_bench_case_t c = {name.c_str(), ZEB_BENCH_COST, 2.0};
        zeb_bench_compare(
            c, [k](uint64_t n) { return plain_events(n, k); }, [k](uint64_t n) { return evt_events(n, k); });
    }
    static const zeb_bench_case_t timers = {"tim_set_cancel", ZEB_BENCH_COST, 2.0};
    zeb_bench_compare(timers, map_timers, tim_timers);
    return zeb_bench_exit();
}
