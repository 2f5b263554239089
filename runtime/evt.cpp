// Events: listener registry, the two queues, the record pool and dispatch.
#include "runtime/evt.h"

#include "knl/knl.h"
#include "knl/knl_io.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#if defined(ZEB_SANITIZED) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define EVT__POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define EVT__UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define EVT__POISON(p, n) ((void)(p), (void)(n))
#define EVT__UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <atomic>
#include <cstddef>
#include <cstring>
#include <unordered_map>

namespace {

// One entry per event code of a subsystem's listener table.
struct evt__entry_t {
    uint32_t count;
    evt_callback_fn_t cb[EVT_K_MAX_CB_PER_EVENT];
    const char *name;
};

evt__entry_t *evt__tables[env_nr_subsystems];

evt_stats_t evt__stats;
evt_qhdr_t evt__zeb_q = {evt_zeb_q, 0, nullptr, nullptr, nullptr};
evt_qhdr_t evt__knl_q = {evt_knl_q, 0, nullptr, nullptr, nullptr};
// The pool's header has type 0; its records are chained through cb_next.
evt_qhdr_t evt__pool = {evt_zeb_q, 0, nullptr, nullptr, nullptr};

bool evt__stop;
bool evt__started;

// End-of-pass functions, in the order registered (never removed).
evt_pass_end_fn_t evt__pass_end[EVT_K_MAX_PASS_END];
uint32_t evt__pass_end_count;

// Entry counters: generation and dispatch must never overlap themselves.
// Both only run under glo_zeb_lock, which already keeps two threads apart;
// what the counters still have to catch is an entry from inside itself on
// the same thread (a handler that dispatches, a bug check that ends up
// generating).  For that a relaxed load and store suffice: they compile to
// plain moves, where a locked increment and decrement per event cost
// several times the rest of the generation.  The
// counters stay atomic so that a caller that forgot the lock is a logic
// fault the assertion may report, never a data race.
std::atomic<int> evt__entered[2];
enum evt__entry_kind_t : int { evt__entry_gen = 0, evt__entry_dispatch = 1 };

// Spare records beyond the pool.  A burst of events needs as many records
// as it queues; the pool keeps only its fixed fill, so without this list
// every record past it would go back to the memory manager after its
// dispatch and be allocated again for the next burst.  The list keeps what
// the pool has no room for, bounded by the most records queued at once in
// the current or the previous window of EVT_K_SPARE_WINDOW passes (and
// never more than EVT_K_SPARE_MAX): a steady load keeps its records, and
// once the bursts stop, the next window's end gives the surplus back.
evt_callback_t *evt__spare;       // chained through cb_next
uint32_t evt__spare_count;
uint32_t evt__spare_keep;         // the previous window's peak
uint32_t evt__window_peak;        // most events queued at once in this window
uint32_t evt__window_passes;

// Released data buffers by size class (256 << class bytes), chained
// through their first word.  Without them every event with more than the
// inline data, and every local message received, would cost an allocation
// and a free of a block that the memory manager's own lists trim away.
constexpr uint32_t evt__k_data_classes = 4;
static_assert((256u << (evt__k_data_classes - 1)) == EVT_K_CACHED_DATA, "the largest class holds the cached data");
struct evt__dcache_t {
    void *head;
    uint32_t count;
};
evt__dcache_t evt__dcache[evt__k_data_classes];

// Expired-timer events still queued on the kernel queue, by timer id, so
// that a cancel does not walk the queue.
std::unordered_map<uint32_t, evt_callback_t *> &evt__timer_index()
{
    // Never destroyed: events may still move during the exit handlers.
    static auto *index = new std::unordered_map<uint32_t, evt_callback_t *>;
    return *index;
}

[[gnu::noinline]] evt_callback_t *evt__alloc_record()
{
    if (evt__spare != nullptr) {
        evt_callback_t *cb = evt__spare;
        EVT__UNPOISON(cb, sizeof *cb);
        evt__spare = cb->cb_next;
        evt__spare_count--;
        cb->cb_next = nullptr; // released records are otherwise clean
        return cb;
    }
    evt__stats.st_rdm_calls++;
    auto *cb = static_cast<evt_callback_t *>(
        rdm_malloc_typed(env_sbs_evt, evt_dt_callback, sizeof(evt_callback_t)));
    if (cb == nullptr)
        KNL_FATAL("no memory for an event record");
    cb->cb_next = cb->cb_prev = nullptr;
    cb->cb_msgptr = nullptr;
    cb->cb_dclass = 0;
    cb->cb_msglen = 0;
    cb->to_id = 0;
    return cb;
}

void evt__free_record(evt_callback_t *cb)
{
    evt__stats.st_rdm_calls++;
    rdm_free_typed(env_sbs_evt, evt_dt_callback, cb);
}

uint32_t evt__spare_bound()
{
    uint32_t keep = evt__spare_keep > evt__window_peak ? evt__spare_keep : evt__window_peak;
    return keep < EVT_K_SPARE_MAX ? keep : EVT_K_SPARE_MAX;
}

// No more data buffers of a size are in use than events are queued: the
// cache follows the spare records' bound, within its own limit.
uint32_t evt__data_cache_bound()
{
    uint32_t keep = evt__spare_bound();
    return keep < EVT_K_DATA_CACHE_MAX ? keep : EVT_K_DATA_CACHE_MAX;
}

void evt__data_cache_trim(uint32_t keep);

// Keeps a released record as a spare or frees it.
void evt__retire_record(evt_callback_t *cb)
{
    if (evt__spare_count < evt__spare_bound()) {
        cb->cb_next = evt__spare;
        evt__spare = cb;
        evt__spare_count++;
        // off limits while spare, as a freed block would be
        EVT__POISON(&cb->cb_prev, sizeof *cb - offsetof(evt_callback_t, cb_prev));
    } else {
        evt__free_record(cb);
    }
}

void evt__trim_spares(uint32_t keep)
{
    while (evt__spare_count > keep) {
        evt_callback_t *cb = evt__spare;
        EVT__UNPOISON(cb, sizeof *cb);
        evt__spare = cb->cb_next;
        evt__spare_count--;
        evt__free_record(cb);
    }
}

// Once per dispatch pass: at a window's end its peak becomes the bound of
// the next window, and the spares above it are freed.
void evt__end_pass()
{
    if (++evt__window_passes < EVT_K_SPARE_WINDOW)
        return;
    evt__window_passes = 0;
    evt__spare_keep = evt__window_peak < EVT_K_SPARE_MAX ? evt__window_peak : EVT_K_SPARE_MAX;
    evt__window_peak = 0;
    evt__trim_spares(evt__spare_keep);
    evt__data_cache_trim(evt__data_cache_bound());
}

void evt__append(evt_qhdr_t *q, evt_callback_t *cb)
{
    cb->cb_next = nullptr;
    cb->cb_prev = q->h_last;
    if (q->h_last != nullptr)
        q->h_last->cb_next = cb;
    else
        q->h_first = cb;
    q->h_last = cb;
    q->h_count++;
}

void evt__unlink(evt_qhdr_t *q, evt_callback_t *cb)
{
    if (cb->cb_prev != nullptr)
        cb->cb_prev->cb_next = cb->cb_next;
    else
        q->h_first = cb->cb_next;
    if (cb->cb_next != nullptr)
        cb->cb_next->cb_prev = cb->cb_prev;
    else
        q->h_last = cb->cb_prev;
    cb->cb_next = cb->cb_prev = nullptr;
    q->h_count--;
}

evt_callback_t *evt__pool_take()
{
    evt_callback_t *cb = evt__pool.h_first;
    if (cb == nullptr) {
        KNL_BUGCHECK("ran out of signal event buffers");
        return nullptr;
    }
    evt__unlink(&evt__pool, cb);
    return cb;
}

// The size class of len data bytes (0 < len <= EVT_K_CACHED_DATA).
inline uint32_t evt__data_class(uint32_t len)
{
    return len <= 256 ? 0 : len <= 512 ? 1 : len <= 1024 ? 2 : 3;
}

// A data buffer for len bytes; *dclass gets its class + 1, or 0 for one of
// its own size.
void *evt__data_take(uint32_t len, uint32_t *dclass)
{
    void *buf;
    if (len > EVT_K_CACHED_DATA) {
        *dclass = 0;
        evt__stats.st_rdm_calls++;
        buf = RDM_MALLOC(env_sbs_evt, len);
    } else {
        uint32_t c = evt__data_class(len);
        *dclass = c + 1;
        evt__dcache_t *dc = &evt__dcache[c];
        if (dc->head != nullptr) {
            buf = dc->head;
            EVT__UNPOISON(buf, sizeof(void *));
            std::memcpy(&dc->head, buf, sizeof dc->head);
            dc->count--;
        } else {
            evt__stats.st_rdm_calls++;
            buf = RDM_MALLOC(env_sbs_evt, 256u << c);
            if (buf == nullptr)
                KNL_FATAL("no memory for event data");
        }
        // Only the bytes asked for may be used (sanitizer builds check).
        EVT__UNPOISON(buf, len);
        EVT__POISON(static_cast<uint8_t *>(buf) + len, (256u << c) - len);
        return buf;
    }
    if (buf == nullptr)
        KNL_FATAL("no memory for event data");
    return buf;
}

// Keeps a released data buffer of class dclass - 1 or frees it.
void evt__data_give_back(void *buf, uint32_t dclass)
{
    if (dclass != 0)
        EVT__UNPOISON(buf, 256u << (dclass - 1));
    if (dclass != 0 && evt__dcache[dclass - 1].count < evt__data_cache_bound()) {
        evt__dcache_t *dc = &evt__dcache[dclass - 1];
        std::memcpy(buf, &dc->head, sizeof dc->head);
        dc->head = buf;
        dc->count++;
        EVT__POISON(static_cast<uint8_t *>(buf) + sizeof(void *), (256u << (dclass - 1)) - sizeof(void *));
        return;
    }
    evt__stats.st_rdm_calls++;
    RDM_FREE(env_sbs_evt, buf);
}

void evt__data_cache_trim(uint32_t keep)
{
    for (evt__dcache_t &dc : evt__dcache) {
        while (dc.count > keep) {
            void *buf = dc.head;
            EVT__UNPOISON(buf, sizeof(void *));
            std::memcpy(&dc.head, buf, sizeof dc.head);
            dc.count--;
            evt__stats.st_rdm_calls++;
            RDM_FREE(env_sbs_evt, buf);
        }
    }
}

// Without the queue's spare record: the pool while it holds more than its
// low mark, then the spares, then the memory manager.
inline evt_callback_t *evt__take_record_slow()
{
    if (evt__pool.h_count > EVT_K_POOL_LOW) {
        evt_callback_t *cb = evt__pool_take();
        if (cb != nullptr)
            return cb;
    }
    if (__builtin_expect(evt__spare != nullptr, 1)) {
        evt_callback_t *cb = evt__spare;
        EVT__UNPOISON(cb, sizeof *cb);
        evt__spare = cb->cb_next;
        evt__spare_count--;
        cb->cb_next = nullptr;
        return cb;
    }
    return evt__alloc_record();
}

inline evt_callback_t *evt__take_record(evt_qhdr_t *q)
{
    evt_callback_t *cb = q->h_saved_cb;
    if (cb != nullptr) {
        q->h_saved_cb = nullptr;
        return cb;
    }
    return evt__take_record_slow();
}

// Frees the event's own buffer and keeps or frees the record.  A spare
// record per queue and a filled pool mean that the usual event needs no
// allocation at all.
inline void evt__release(evt_qhdr_t *q, evt_callback_t *cb)
{
    if (cb->cb_msgptr != nullptr && cb->cb_msgptr != cb->cb_data)
        evt__data_give_back(cb->cb_msgptr, cb->cb_dclass);
    cb->cb_msgptr = nullptr;
    cb->cb_dclass = 0;
    cb->cb_msglen = 0;
    cb->to_id = 0;
    if (q->h_count == 0 && q->h_saved_cb == nullptr)
        q->h_saved_cb = cb;
    else if (evt__pool.h_count < EVT_K_POOL_FILL)
        evt__append(&evt__pool, cb);
    else
        evt__retire_record(cb);
}

[[gnu::cold, gnu::noinline]] void evt__entry_failed(evt__entry_kind_t kind, bool entering)
{
    static const char *const texts[2][2] = {
        {"!InterlockedDecrement(&entered_evt_gen)", "InterlockedIncrement(&entered_evt_gen)"},
        {"!InterlockedDecrement(&entered_evt_dispatch)", "InterlockedIncrement(&entered_evt_dispatch)"}};
    knl_assert_failed(texts[kind][entering ? 1 : 0], kind == evt__entry_gen ? "evt__gen" : "evt_dispatch_all",
                      __FILE__, __LINE__);
}

// Counts one entry into the kind's counter for the guard's life; what is
// asserted is the counter's value after each step, as a locked increment
// and decrement would see it.  The kind is a template argument so that
// the counter is a fixed address and the guard lives in no memory of its
// own: this runs once per event.
template <evt__entry_kind_t Kind> struct evt__entry_guard_t {
    evt__entry_guard_t()
    {
        int now = evt__entered[Kind].load(std::memory_order_relaxed) + 1;
        evt__entered[Kind].store(now, std::memory_order_relaxed);
        if (__builtin_expect(now == 0, 0))
            evt__entry_failed(Kind, true);
    }
    ~evt__entry_guard_t()
    {
        int now = evt__entered[Kind].load(std::memory_order_relaxed) - 1;
        evt__entered[Kind].store(now, std::memory_order_relaxed);
        if (__builtin_expect(now != 0, 0))
            evt__entry_failed(Kind, false);
    }
    evt__entry_guard_t(const evt__entry_guard_t &) = delete;
    evt__entry_guard_t &operator=(const evt__entry_guard_t &) = delete;
};

[[gnu::cold, gnu::noinline]] zeb_status_t evt__gen_refused(uint32_t sbs, uint32_t evtcod, void *handed_over)
{
    char text[128];
    knl_snprintf(text, sizeof text, "bad subsystem %d or event number %u", (int)sbs, (unsigned)evtcod);
    KNL_BUGCHECK(text);
    if (handed_over != nullptr)
        RDM_FREE(env_sbs_evt, handed_over);
    return ZEB_STS_FATAL(ZEB_STS_NFW);
}

// Out of line: the map takes the id by reference, which would otherwise
// keep it in memory on the path of every event.
[[gnu::noinline]] void evt__index_timer(uint32_t timer_id, evt_callback_t *cb)
{
    evt__timer_index()[timer_id] = cb;
}

// Copies event data into the record.  The usual event carries a few
// bytes: those are moved with two overlapping fixed-size copies instead of
// a call to the library's general copy.
inline void evt__copy_data(void *to, const void *from, uint32_t len)
{
    auto *d = static_cast<uint8_t *>(to);
    auto *f = static_cast<const uint8_t *>(from);
    if (len >= 8 && len <= 16) {
        uint64_t a, b;
        std::memcpy(&a, f, 8);
        std::memcpy(&b, f + len - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + len - 8, &b, 8);
    } else if (len >= 4 && len < 8) {
        uint32_t a, b;
        std::memcpy(&a, f, 4);
        std::memcpy(&b, f + len - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + len - 4, &b, 4);
    } else {
        std::memcpy(d, f, len);
    }
}

// Inlined into each entry point, so that the queue, the handed-over
// buffer and the timer id are constants there.
[[nodiscard, gnu::always_inline]] inline zeb_status_t evt__gen(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len,
                      evt_qhdr_t *q, void *handed_over, uint32_t timer_id, bool cached = false)
{
    evt__entry_guard_t<evt__entry_gen> guard;
    if (__builtin_expect(evtcod > EVT_K_MAX_EVTCOD || sbs >= env_nr_subsystems, 0))
        return evt__gen_refused(sbs, evtcod, handed_over);

    evt_callback_t *cb = evt__take_record(q);
    void *msg = nullptr;
    uint32_t dclass = 0;
    if (handed_over != nullptr && len != 0) {
        msg = handed_over;
        if (cached && len <= EVT_K_CACHED_DATA)
            dclass = evt__data_class(len) + 1;
    } else if (handed_over != nullptr) {
        // nothing to deliver: the buffer is ours to free now
        evt__stats.st_rdm_calls++;
        RDM_FREE(env_sbs_evt, handed_over);
    } else if (data != nullptr && len != 0) {
        if (__builtin_expect(len <= EVT_K_INLINE_DATA, 1)) {
            msg = cb->cb_data;
        } else {
            evt__stats.st_dallocs++;
            msg = evt__data_take(len, &dclass);
        }
        evt__copy_data(msg, data, len);
    }
    cb->cb_msgptr = msg;
    cb->cb_dclass = dclass;
    if (msg != nullptr) {
        evt__stats.st_evtlen += len;
        evt__stats.st_nlen++;
        if (__builtin_expect(len > evt__stats.st_maxevtlen, 0)) {
            evt__stats.st_maxevtlen = len;
            evt__stats.st_maxevtsbs = sbs;
            evt__stats.st_maxevtcod = evtcod;
        }
    }

    cb->to_tstamp = 0;
    cb->to_secs = 0;
    cb->cb_gen_sbs = sbs;
    cb->cb_evtcod = evtcod;
    cb->cb_msglen = len;
    cb->to_id = timer_id;
    evt__append(q, cb);
    if (timer_id != 0)
        evt__index_timer(timer_id, cb);
    evt__stats.st_nevent++;
    if (q->h_count > evt__stats.st_maxdepth)
        evt__stats.st_maxdepth = q->h_count;
    uint32_t queued = evt__zeb_q.h_count + evt__knl_q.h_count;
    if (queued > evt__window_peak)
        evt__window_peak = queued;
    knl_io_kick_if_waiting(); // an application's poll thread dispatches it now
    return ZEB_STS_OK;
}

// Takes the oldest event off q (not empty).
inline evt_callback_t *evt__pop_first(evt_qhdr_t *q)
{
    evt_callback_t *cb = q->h_first;
    evt_callback_t *next = cb->cb_next;
    q->h_first = next;
    if (next != nullptr)
        next->cb_prev = nullptr;
    else
        q->h_last = nullptr;
    cb->cb_next = cb->cb_prev = nullptr;
    q->h_count--;
    return cb;
}

// Hands an event just taken off q to its listeners and releases it.
// Returns 1 when the event's subsystem has a listener table, else 0.
[[gnu::always_inline]] inline int evt__deliver(evt_qhdr_t *q, evt_callback_t *cb)
{
    evt__stats.st_rdm_find_calls++;
    if (cb->to_id != 0)
        evt__timer_index().erase(cb->to_id);

    int result = 0;
    evt__entry_t *table = evt__tables[cb->cb_gen_sbs];
    if (__builtin_expect(table != nullptr, 1)) {
        evt__entry_t *e = &table[cb->cb_evtcod];
        if (e->count != 0)
            ZEB_TRACE(env_sbs_evt, "handling x%u %s", (unsigned)e->count, e->name ? e->name : "");
        else
            ZEB_TRACE(env_sbs_evt, "@! handling x%u sbs=%u cod=%u", 0u, (unsigned)cb->cb_gen_sbs,
                      (unsigned)cb->cb_evtcod);
        // The count is read again each time: a callback may register more.
        for (uint32_t i = 0; i < e->count; i++) {
            evt__stats.st_subs++;
            e->cb[i](cb->cb_gen_sbs, cb->cb_evtcod, cb->cb_msgptr, cb->cb_msglen);
        }
        result = 1;
    } else {
        ZEB_TRACE(env_sbs_evt, "no listeners for event in sbs %s, evtcod %u",
                  env_sbs_name(cb->cb_gen_sbs), (unsigned)cb->cb_evtcod);
    }
    evt__release(q, cb);
    return result;
}

// Dispatches the oldest event of q.  Returns 1 when the event's subsystem
// has a listener table, 0 when it has none or nothing was taken (a stop
// takes nothing).
int evt__dispatch(evt_qhdr_t *q)
{
    if (evt__stop || q->h_first == nullptr)
        return 0;
    return evt__deliver(q, evt__pop_first(q));
}

// Dispatches from q until it is empty, a stop, or an event whose subsystem
// has no listener table.  The same as calling evt__dispatch until it
// returns 0, in one loop: this is the path of nearly every event.
void evt__drain(evt_qhdr_t *q)
{
    while (!evt__stop && q->h_first != nullptr) {
        if (evt__deliver(q, evt__pop_first(q)) == 0)
            return;
    }
}

void evt__register_types()
{
    static const char *const stats_d[] = {
        "%ULst_maxdepth", "%ULst_evtlen", "%ULst_nlen", "%ULst_maxevtlen", "%ULst_maxevtsbs",
        "%ULst_maxevtcod", "%ULst_nevent", "%ULst_subs", "%ULst_dallocs", "%ULst_maxcb",
        "%ULst_rdm_calls", "%ULst_rdm_find_calls", "%ULst_maxevtlis", "%ULst_active_sbs", ""};
    static const char *const cb_d[] = {
        "%O(evt_callback_t)*cb_next", "%O(evt_callback_t)*cb_prev", "%SQto_tstamp", "%SLto_secs",
        "%O(env_sbs_t)cb_gen_sbs", "%ULcb_evtcod", "%ULcb_dclass", "%UB*cb_msgptr", "%ULcb_msglen", "%ULto_id",
        "%256UCcb_data", ""};
    static const char *const qtype_d[] = {"E(evt_zeb_q,evt_knl_q)", ""};
    static const char *const qhdr_d[] = {
        "%E(evt_zeb_q,evt_knl_q)h_type", "%ULh_count", "%O(evt_callback_t)*h_saved_cb",
        "%O(evt_callback_t)*h_first", "%O(evt_callback_t)*h_last", ""};
    ddc_define_ds("evt_stats_t", evt_dt_stats, sizeof(evt_stats_t), alignof(evt_stats_t), 0, nullptr,
                  "", stats_d);
    ddc_define_ds("evt_callback_t", evt_dt_callback, sizeof(evt_callback_t), alignof(evt_callback_t), 0,
                  nullptr, "", cb_d);
    ddc_define_ds("evt_qhdr_type_e", evt_dt_qhdr_type, 4, 4, 0, nullptr, "", qtype_d);
    ddc_define_ds("evt_qhdr_t", evt_dt_qhdr, sizeof(evt_qhdr_t), alignof(evt_qhdr_t), 0, nullptr, "",
                  qhdr_d);
}

void evt__free_queue(evt_qhdr_t *q)
{
    while (q->h_first != nullptr) {
        evt_callback_t *cb = q->h_first;
        evt__unlink(q, cb);
        if (cb->cb_msgptr != nullptr && cb->cb_msgptr != cb->cb_data)
            RDM_FREE(env_sbs_evt, cb->cb_msgptr);
        cb->cb_dclass = 0;
        evt__free_record(cb);
    }
    if (q->h_saved_cb != nullptr) {
        evt__free_record(q->h_saved_cb);
        q->h_saved_cb = nullptr;
    }
}

} // namespace

int32_t evt_listen_ex(uint32_t sbs, uint32_t evtcod, evt_callback_fn_t cb, const char *name)
{
    if (evtcod > EVT_K_MAX_EVTCOD || sbs >= env_nr_subsystems) {
        char text[128];
        knl_snprintf(text, sizeof text, "event %u or sbs number %d too big", (unsigned)evtcod, (int)sbs);
        KNL_BUGCHECK(text);
        return -1;
    }
    ZEB_TRACE(env_sbs_evt, "evt_listen %s (%d,%u) callback %p", name ? name : "", (int)sbs,
              (unsigned)evtcod, reinterpret_cast<void *>(cb));
    if (evt__tables[sbs] == nullptr) {
        evt__stats.st_rdm_calls++;
        evt__tables[sbs] =
            static_cast<evt__entry_t *>(RDM_CALLOC(env_sbs_evt, sizeof(evt__entry_t) * EVT_K_NR_CODES));
        if (evt__tables[sbs] == nullptr)
            KNL_FATAL("no memory for a listener table");
        evt__stats.st_active_sbs++;
    }
    evt__entry_t *e = &evt__tables[sbs][evtcod];
    int32_t index = -1;
    for (uint32_t i = 0; i < e->count; i++)
        if (e->cb[i] == cb)
            index = (int32_t)i;
    if (index < 0) {
        if (e->count >= EVT_K_MAX_CB_PER_EVENT) {
            char text[128];
            knl_snprintf(text, sizeof text, "Increase size of EVT_K_MAX_CB_PER_EVENT to more than %u",
                         (unsigned)EVT_K_MAX_CB_PER_EVENT);
            KNL_BUGCHECK(text);
            return -1;
        }
        index = (int32_t)e->count;
        e->cb[e->count] = cb;
        e->name = name;
        e->count++;
        if (e->count > evt__stats.st_maxcb)
            evt__stats.st_maxcb = e->count;
    }
    if (evtcod > evt__stats.st_maxevtlis)
        evt__stats.st_maxevtlis = evtcod;
    return index;
}

zeb_status_t evt_listen_table(const evt_listener_t *rows, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const evt_listener_t &r = rows[i];
        if (evt_listen_ex(r.sbs, r.evtcod, r.cb, r.name) < 0) {
            ZEB_TRACE(env_sbs_evt, "listener %s (%d,%u) not registered", r.name != nullptr ? r.name : "",
                      (int)r.sbs, (unsigned)r.evtcod);
            return ZEB_STS_BUGCHECK;
        }
    }
    return ZEB_STS_OK;
}

void evt_stop_dispatch(void)
{
    evt__stop = true;
}

zeb_status_t evt_stop_status(void)
{
    return ZEB_STS_FATAL(ZEB_STS_NFW);
}

zeb_status_t evt_gen(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len)
{
    return evt__gen(sbs, evtcod, data, len, &evt__zeb_q, nullptr, 0);
}

zeb_status_t evt_gen_knl(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len)
{
    return evt__gen(sbs, evtcod, data, len, &evt__knl_q, nullptr, 0);
}

zeb_status_t evt_gen_timer(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len,
                           uint32_t timer_id)
{
    return evt__gen(sbs, evtcod, data, len, &evt__knl_q, nullptr, timer_id);
}

zeb_status_t evt_gen_nocopy(uint32_t sbs, uint32_t evtcod, void *buf, uint32_t len)
{
    return evt__gen(sbs, evtcod, buf, len, &evt__zeb_q, buf, 0);
}

void *evt_data_buffer(uint32_t len)
{
    uint32_t dclass;
    return evt__data_take(len != 0 ? len : 1, &dclass);
}

zeb_status_t evt_gen_buffer(uint32_t sbs, uint32_t evtcod, void *buf, uint32_t len)
{
    return evt__gen(sbs, evtcod, buf, len, &evt__zeb_q, buf, 0, true);
}

zeb_status_t evt_dispatch_all(void)
{
    {
        evt__entry_guard_t<evt__entry_dispatch> guard;
        for (uint32_t round = 1;; round++) {
            // Ordinary events always run before the next kernel event.
            evt__drain(&evt__zeb_q);
            while (evt__dispatch(&evt__knl_q) != 0)
                evt__drain(&evt__zeb_q);
            // The end-of-pass functions act on what the events asked of
            // them.  What they generate (a write that completed at once)
            // is dispatched in this pass, so that the main loop does not
            // poll once more only to deliver it; the rounds are bounded so
            // that a pass always ends and I/O is polled.
            uint32_t generated = evt__stats.st_nevent;
            for (uint32_t i = 0; i < evt__pass_end_count; i++)
                evt__pass_end[i]();
            if (evt__stop || evt__stats.st_nevent == generated || round >= EVT_K_PASS_END_ROUNDS)
                break;
        }
        while (evt__pool.h_count < EVT_K_POOL_FILL)
            evt__append(&evt__pool, evt__alloc_record());
        evt__end_pass();
    }
    if (evt__stop) {
        evt__stop = false;
        return evt_stop_status();
    }
    return ZEB_STS_OK;
}

void evt_at_pass_end(evt_pass_end_fn_t fn)
{
    for (uint32_t i = 0; i < evt__pass_end_count; i++)
        if (evt__pass_end[i] == fn)
            return;
    if (fn == nullptr || evt__pass_end_count >= EVT_K_MAX_PASS_END) {
        KNL_BUGCHECK("too many end-of-pass functions, or none given");
        return;
    }
    evt__pass_end[evt__pass_end_count++] = fn;
}

void evt_io_dispatch(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    if (evtcod > EVT_K_MAX_EVTCOD || sbs >= env_nr_subsystems) {
        char text[128];
        knl_snprintf(text, sizeof text, "bad subsystem %d or event number %u", (int)sbs, (unsigned)evtcod);
        KNL_BUGCHECK(text);
        return;
    }
    evt__entry_t *table = evt__tables[sbs];
    evt__entry_t *e = table != nullptr ? &table[evtcod] : nullptr;
    if (e == nullptr || e->count == 0) {
        // every caller registers first; a completion nobody waits for is dropped
        ZEB_TRACE(env_sbs_evt, "no listener for i/o completion sbs %s, evtcod %u", env_sbs_name(sbs),
                  (unsigned)evtcod);
        return;
    }
    if (e->count > 1) {
        char text[128];
        knl_snprintf(text, sizeof text, "More than one callback %u from I/O completion",
                     (unsigned)e->count);
        KNL_BUGCHECK(text);
        return;
    }
    ZEB_TRACE(env_sbs_evt, "handling i/o %s", e->name ? e->name : "");
    evt__stats.st_subs++;
    e->cb[0](sbs, evtcod, data, len);
}

int evt_cancel_timer(uint32_t timer_id)
{
    if (timer_id == 0) {
        knl_assert_failed("to_id", __func__, __FILE__, __LINE__);
        return 0;
    }
    auto &index = evt__timer_index();
    auto it = index.find(timer_id);
    if (it == index.end())
        return 0;
    evt_callback_t *cb = it->second;
    index.erase(it);
    evt__unlink(&evt__knl_q, cb);
    evt__release(&evt__knl_q, cb);
    return 1;
}

int evt_timer_queued(uint32_t timer_id)
{
    return timer_id != 0 && evt__timer_index().count(timer_id) != 0;
}

uint32_t evt_pending_count(void)
{
    return evt__zeb_q.h_count + evt__knl_q.h_count;
}

const evt_stats_t *evt_get_stats(void)
{
    return &evt__stats;
}

uint32_t evt_pool_count(void)
{
    return evt__pool.h_count;
}

uint32_t evt_spare_count(void)
{
    return evt__spare_count;
}

uint32_t evt_data_cache_count(void)
{
    uint32_t n = 0;
    for (const evt__dcache_t &dc : evt__dcache)
        n += dc.count;
    return n;
}

zeb_status_t evt_first_call(void)
{
    if (evt__started)
        return ZEB_STS_OK;
    evt__started = true;
    evt__register_types();
    while (evt__pool.h_count < EVT_K_POOL_FILL)
        evt__append(&evt__pool, evt__alloc_record());
    ZEB_TRACE(env_sbs_evt, "EVT_BUFQ count %u < %u < %u", (unsigned)EVT_K_POOL_LOW,
              (unsigned)EVT_K_POOL_FILL, (unsigned)EVT_K_POOL_SHOW);
    return ZEB_STS_OK;
}

void evt_last_call(void)
{
    if (!evt__started)
        return;
    evt__started = false;
    evt__timer_index().clear();
    evt__free_queue(&evt__zeb_q);
    evt__free_queue(&evt__knl_q);
    evt__free_queue(&evt__pool);
    evt__trim_spares(0);
    evt__data_cache_trim(0);
    evt__spare_keep = evt__window_peak = evt__window_passes = 0;
    std::memset(&evt__stats, 0, sizeof evt__stats);
}
