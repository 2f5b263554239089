// Timers, the clock watch, and time blocks.
//
// The timed queue is ordered by (expiry, sequence of setting) and every
// timer is found by id through an index, so neither a dispatch nor a cancel
// walks the queue.  Expiries are kept on a key scale that a clock rebase
// shifts as a whole: key = to_tstamp + to_secs - tim__key_shift at setting.
#include "runtime/tim.h"

#include "knl/knl.h"
#include "knl/knl_io.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

enum tim__queue_t : uint32_t { tim__q_timed = 0, tim__q_immediate = 1 };

// One timer (record type 2764).  The fields after to_data order and find
// the record; they never leave the process.
struct tim_event_t {
    int64_t to_tstamp; // seconds when set; 0 for a timer of 0 seconds
    int32_t to_secs;
    uint32_t to_gen_sbs;
    uint32_t to_evtcod;
    void *to_msgptr; // to_data, an allocated buffer, or NULL
    uint32_t to_msglen;
    uint32_t to_id;
    uint8_t to_data[TIM_K_INLINE_DATA];
    uint64_t to_seq; // order of setting
    int64_t to_key;  // expiry on the key scale (timed queue)
    tim__queue_t to_queue;
    tim_event_t *to_next; // immediate queue
    tim_event_t *to_prev;
};

using tim__key_t = std::pair<int64_t, uint64_t>;

struct tim__state_t {
    std::map<tim__key_t, tim_event_t *> timed;
    std::unordered_map<uint32_t, tim_event_t *> by_id;
    std::vector<tim_event_t *> due; // scratch of one delivery
};

tim__state_t &tim__st()
{
    // Never destroyed: timers may still be touched by the exit handlers.
    static auto *st = new tim__state_t;
    return *st;
}

tim_hdr_t tim__hdr;
tim_qhdr_t tim__timed_q;
tim_qhdr_t tim__imm_q;
tim_event_t *tim__imm_first;
tim_event_t *tim__imm_last;
tim_stats_t tim__stats;
tim_counters_t tim__ctr;

uint32_t tim__last_id;
uint64_t tim__seq;
int64_t tim__last_second = -1;
int64_t tim__key_shift;
uint32_t tim__uptime;
int32_t tim__pass_freq;
bool tim__started;

int64_t (*tim__clock)(void);

constexpr int64_t tim__units_per_sec = 10000000; // 100-ns units
constexpr int64_t tim__step_limit = 60;          // forward steps compensated from here on

int64_t tim__time()
{
    int64_t now;
    if (tim__clock != nullptr) {
        now = tim__clock();
    } else {
        time_t t = std::time(nullptr);
        if (t == (time_t)-1)
            KNL_BUGCHECK("failed to get time()");
        now = (int64_t)t;
    }
    tim__stats.ts_time_calls++;
    tim__stats.ts_time_now = now;
    return now;
}

// A counter of this process and its node-wide twin.
void tim__count(uint32_t tim_counters_t::*mine, uint32_t env_node_counters_t::*node, uint32_t n = 1)
{
    tim__ctr.*mine += n;
    env_node_counter_add(&(env_get_node_counters()->*node), n);
}
#define TIM__COUNT(field, ...) tim__count(&tim_counters_t::field, &env_node_counters_t::field __VA_OPT__(, ) __VA_ARGS__)

void tim__set_current_time(int64_t now)
{
    tim__ctr.zeb_current_time = now;
    env_get_node_counters()->zeb_current_time = (uint32_t)now;
}

void tim__set_uptime(uint32_t secs)
{
    tim__ctr.zeb_uptime_secs = secs;
    env_get_node_counters()->zeb_uptime_secs = secs;
}

void tim__free_event(tim_event_t *ev)
{
    if (ev->to_msgptr != nullptr && ev->to_msgptr != ev->to_data)
        RDM_FREE(env_sbs_tim, ev->to_msgptr);
    rdm_free_typed(env_sbs_tim, tim_dt_event, ev);
}

void tim__imm_unlink(tim_event_t *ev)
{
    if (ev->to_prev != nullptr)
        ev->to_prev->to_next = ev->to_next;
    else
        tim__imm_first = ev->to_next;
    if (ev->to_next != nullptr)
        ev->to_next->to_prev = ev->to_prev;
    else
        tim__imm_last = ev->to_prev;
    ev->to_next = ev->to_prev = nullptr;
}

// Takes the timer out of its queue and the index (the record stays).
void tim__remove(tim_event_t *ev)
{
    tim__state_t &st = tim__st();
    st.by_id.erase(ev->to_id);
    if (ev->to_queue == tim__q_immediate) {
        tim__imm_unlink(ev);
        tim__imm_q.th_curlen--;
    } else {
        st.timed.erase(tim__key_t(ev->to_key, ev->to_seq));
        tim__timed_q.th_curlen--;
    }
}

void tim__deliver(tim_event_t *ev)
{
    // Fails only for a bad subsystem or event number: the setter's bug,
    // which the event layer reports as a bug check.
    (void)evt_gen_timer(ev->to_gen_sbs, ev->to_evtcod, ev->to_msgptr, ev->to_msglen, ev->to_id);
    tim__free_event(ev);
    tim__stats.ts_events++;
    TIM__COUNT(tim_timer_delivers);
}

int tim__deliver_immediate()
{
    tim__stats.ts_dispatch++;
    int delivered = 0;
    // Delivery only queues events, so no handler can add to this queue
    // while it is being emptied.
    while (tim__imm_first != nullptr) {
        tim_event_t *ev = tim__imm_first;
        tim__stats.ts_finds++;
        tim__remove(ev);
        tim__deliver(ev);
        delivered = 1;
    }
    return delivered;
}

// Delivers the timed timers due at now, in the order they were set.
int tim__deliver_due(int64_t now)
{
    tim__state_t &st = tim__st();
    tim__stats.ts_dispatch++;
    st.due.clear();
    int64_t limit = now - tim__key_shift;
    for (auto it = st.timed.begin(); it != st.timed.end();) {
        tim__stats.ts_finds++;
        if (it->first.first > limit)
            break;
        st.due.push_back(it->second);
        it = st.timed.erase(it);
    }
    if (st.due.empty())
        return 0;
    std::sort(st.due.begin(), st.due.end(),
              [](const tim_event_t *a, const tim_event_t *b) { return a->to_seq < b->to_seq; });
    for (tim_event_t *ev : st.due) {
        st.by_id.erase(ev->to_id);
        tim__timed_q.th_curlen--;
        tim__deliver(ev);
    }
    st.due.clear();
    return 1;
}

// Shifts every timed timer by d seconds so that each keeps its remaining
// time, and tells the listeners of tim_ev_rebase_time.
void tim__rebase_timers(int64_t d)
{
    int32_t d32 = (int32_t)std::clamp<int64_t>(d, INT32_MIN, INT32_MAX);
    ZEB_TRACE(env_sbs_tim, "Time adjusted by %d secs", (int)d32);
    tim__key_shift += d;
    for (auto &kv : tim__st().timed)
        kv.second->to_tstamp += d;
    if (d < 0)
        TIM__COUNT(tim_clock_corr_back);
    else
        TIM__COUNT(tim_clock_corr_forw);
    tim__ctr.tim_last_skew[2] = tim__ctr.tim_last_skew[1];
    tim__ctr.tim_last_skew[1] = tim__ctr.tim_last_skew[0];
    tim__ctr.tim_last_skew[0] = d32;
    tim__ctr.tim_last_skew_time[2] = tim__ctr.tim_last_skew_time[1];
    tim__ctr.tim_last_skew_time[1] = tim__ctr.tim_last_skew_time[0];
    tim__ctr.tim_last_skew_time[0] = tim__ctr.zeb_current_time;
    env_node_counters_t *node = env_get_node_counters();
    node->tim_last_skew2 = node->tim_last_skew1;
    node->tim_last_skew2_time = node->tim_last_skew1_time;
    node->tim_last_skew1 = node->tim_last_skew0;
    node->tim_last_skew1_time = node->tim_last_skew0_time;
    node->tim_last_skew0 = d32;
    node->tim_last_skew0_time = (uint32_t)tim__ctr.zeb_current_time;
    (void)evt_gen(env_sbs_tim, tim_ev_rebase_time, &d32, sizeof d32); // own subsystem and code: cannot fail
}

bool tim__role_watches_forward_steps()
{
    uint32_t role = env_get_process_role();
    return role == env_role_comserv || role == env_role_acp;
}

// The clock moved from p (the last second seen) to t.
void tim__check_local_time_change(int64_t t, int64_t p)
{
    if (p == -1)
        return;
    int64_t d = t - p;
    if (d < 0) {
        TIM__COUNT(tim_clock_skew_back);
        TIM__COUNT(tim_clock_skew_secs_back, (uint32_t)(-d));
    } else if (d > 1) {
        TIM__COUNT(tim_clock_skew_forw);
        TIM__COUNT(tim_clock_skew_secs_forw, (uint32_t)d);
    }
    if (d >= 0 && d < tim__step_limit) {
        tim__uptime += (uint32_t)d;
        tim__set_uptime(tim__uptime);
        return;
    }
    if (d >= tim__step_limit && !tim__role_watches_forward_steps()) {
        ZEB_TRACE(env_sbs_tim, "Not changing timers since process type cannot reliable detect "
                               "forward changes in the local time");
        return;
    }
    tim__rebase_timers(d);
}

// A step that the next dispatch would compensate.
bool tim__is_compensated_step(int64_t t)
{
    if (tim__last_second == -1)
        return false;
    int64_t d = t - tim__last_second;
    return d < 0 || (d >= tim__step_limit && tim__role_watches_forward_steps());
}

uint64_t tim__value(const tim_timblk_t *t)
{
    return (uint64_t)t->l1 | ((uint64_t)t->l2 << 32);
}

void tim__set_value(tim_timblk_t *out, uint64_t v)
{
    out->l1 = (uint32_t)v;
    out->l2 = (uint32_t)(v >> 32);
}

constexpr const char *tim__wday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *tim__month[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static_assert(sizeof tim__wday / sizeof tim__wday[0] == 7);
static_assert(sizeof tim__month / sizeof tim__month[0] == 12);

void tim__register_types()
{
    static const char *const hdr_d[] = {"%ULt_unused", ""};
    static const char *const qhdr_d[] = {"%ULth_curlen", "%ULth_maxlen", ""};
    static const char *const stats_d[] = {
        "%ULts_finds", "%ULts_dispatch", "%ULts_events", "%ULts_set", "%ULts_cancel", "%ULts_allocs",
        "%ULts_maxalloc", "%ULts_pass", "%ULts_dsp_call", "%ULts_time_calls", "%SQts_time_now",
        "%ULts_ev_pend", "%ULts_n0", "%ULts_n1", "%ULts_n2", "%ULts_n3", "%ULts_n4", "%ULts_n5", ""};
    static const char *const ev_d[] = {
        "%SQto_tstamp", "%SLto_secs", "%O(env_sbs_t)to_gen_sbs", "%ULto_evtcod", "%UB*to_msgptr",
        "%ULto_msglen", "%ULto_id", "%128UCto_data", "%UQto_seq", "%SQto_key", "%ULto_queue",
        "%O(tim_event_t)*to_next", "%O(tim_event_t)*to_prev", ""};
    static const char *const blk_d[] = {"%ULl1", "%ULl2", ""};
    ddc_define_ds("tim_hdr_t", tim_dt_hdr, sizeof(tim_hdr_t), alignof(tim_hdr_t), 0, nullptr, "", hdr_d);
    ddc_define_ds("tim_qhdr_t", tim_dt_qhdr, sizeof(tim_qhdr_t), alignof(tim_qhdr_t), 0, nullptr, "",
                  qhdr_d);
    ddc_define_ds("tim_stats_t", tim_dt_stats, sizeof(tim_stats_t), alignof(tim_stats_t), 0, nullptr, "",
                  stats_d);
    ddc_define_ds("tim_event", tim_dt_event, sizeof(tim_event_t), alignof(tim_event_t), 0, nullptr, "",
                  ev_d);
    ddc_define_ds("tim_timblk_t", tim_dt_timblk, sizeof(tim_timblk_t), alignof(tim_timblk_t), 0, nullptr,
                  "", blk_d);
}

// TIM_TEST_EVENT listener of the self-test: ends the main loop.
void tim__test_event(uint32_t, uint32_t, void *, uint32_t)
{
    evt_stop_dispatch();
}

} // namespace

uint32_t tim_set_timer(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len, uint32_t secs,
                       uint32_t *id)
{
    tim__state_t &st = tim__st();
    // Ids wrap after 0xFFFFFFFF to 1; one still in use (queued, or expired
    // and undelivered) is skipped so that a cancel never hits the wrong timer.
    do {
        tim__last_id = tim__last_id == 0xFFFFFFFFu ? 1 : tim__last_id + 1;
    } while (st.by_id.count(tim__last_id) != 0 || evt_timer_queued(tim__last_id));
    uint32_t tid = tim__last_id;
    tim__stats.ts_set++;
    if (id != nullptr)
        *id = tid;

    auto *ev = static_cast<tim_event_t *>(rdm_malloc_typed(env_sbs_tim, tim_dt_event, sizeof(tim_event_t)));
    if (ev == nullptr)
        KNL_FATAL("no memory for a timer");
    ev->to_secs = (int32_t)std::min<uint32_t>(secs, INT32_MAX);
    ev->to_gen_sbs = sbs;
    ev->to_evtcod = evtcod;
    ev->to_msgptr = nullptr;
    ev->to_msglen = len;
    ev->to_id = tid;
    ev->to_seq = ++tim__seq;
    ev->to_next = ev->to_prev = nullptr;
    if (data != nullptr && len != 0) {
        if (len < TIM_K_INLINE_DATA) {
            ev->to_msgptr = ev->to_data;
        } else {
            ev->to_msgptr = RDM_MALLOC(env_sbs_tim, len);
            if (ev->to_msgptr == nullptr)
                KNL_FATAL("no memory for timer data");
            tim__stats.ts_allocs++;
            if (len > tim__stats.ts_maxalloc)
                tim__stats.ts_maxalloc = len;
        }
        std::memcpy(ev->to_msgptr, data, len);
    }

    if (secs >= 1) {
        int64_t now = tim__time();
        // A clock step that the dispatch has not seen yet: handle it first,
        // or the rebase would shift this new timer too.
        if (tim__is_compensated_step(now)) {
            tim__set_current_time(now);
            tim__check_local_time_change(now, tim__last_second);
            tim__last_second = now;
        }
        ev->to_tstamp = now;
        ev->to_queue = tim__q_timed;
        ev->to_key = now + (int64_t)ev->to_secs - tim__key_shift;
        auto at = st.timed.emplace(tim__key_t(ev->to_key, ev->to_seq), ev).first;
        // An application's thread may sleep in the I/O wait until the
        // earliest timer that was set when it began: one set by another
        // thread that now comes first ends that sleep, so that the wait is
        // taken up again with the new time.
        if (at == st.timed.begin())
            knl_io_kick_if_waiting();
        if (++tim__timed_q.th_curlen > tim__timed_q.th_maxlen)
            tim__timed_q.th_maxlen = tim__timed_q.th_curlen;
    } else {
        ev->to_tstamp = 0;
        ev->to_queue = tim__q_immediate;
        ev->to_key = 0;
        ev->to_prev = tim__imm_last;
        if (tim__imm_last != nullptr)
            tim__imm_last->to_next = ev;
        else
            tim__imm_first = ev;
        tim__imm_last = ev;
        if (++tim__imm_q.th_curlen > tim__imm_q.th_maxlen)
            tim__imm_q.th_maxlen = tim__imm_q.th_curlen;
        // A caller thread of an application may set it while the poll
        // thread waits: wake the wait so the timer runs at once.
        knl_io_kick_if_waiting();
    }
    st.by_id.emplace(tid, ev);
    tim__stats.ts_n[std::min<uint32_t>(secs, 5)]++;
    TIM__COUNT(tim_timer_sets);
    return tim__ctr.tim_timer_sets;
}

int tim_cancel_timer_id(uint32_t id)
{
    tim__stats.ts_cancel++;
    tim__state_t &st = tim__st();
    auto it = id != 0 ? st.by_id.find(id) : st.by_id.end();
    if (it != st.by_id.end()) {
        tim_event_t *ev = it->second;
        tim__remove(ev);
        tim__free_event(ev);
        TIM__COUNT(tim_timer_cancels);
        return 1;
    }
    if (id != 0 && evt_cancel_timer(id)) {
        TIM__COUNT(tim_timer_cancels);
        return 1;
    }
    TIM__COUNT(tim_timer_not_cancels);
    return 0;
}

int tim_dispatch(void)
{
    tim__stats.ts_dsp_call++;
    bool look_at_timed = true;
    if (evt_pending_count() != 0) {
        // While events keep arriving the clock is read only every
        // TIM_PASS_FREQ-th call.
        if (tim__pass_freq == 0)
            tim__pass_freq = env_atoi_getenv("TIM_PASS_FREQ", 5, 1, INT32_MAX);
        tim__stats.ts_ev_pend++;
        look_at_timed = tim__stats.ts_ev_pend % (uint32_t)tim__pass_freq == 0;
    } else {
        tim__stats.ts_ev_pend = 0;
    }

    // Timers of 0 seconds need no clock: they go at every dispatch.
    int delivered = 0;
    if (tim__imm_first != nullptr)
        delivered = tim__deliver_immediate();
    if (!look_at_timed)
        return delivered;

    int64_t now = tim__time();
    tim__set_current_time(now);
    if (now == tim__last_second)
        return delivered;
    ZEB_TRACE(env_sbs_tim, "Time now: %lld", (long long)now);
    tim__check_local_time_change(now, tim__last_second);
    tim__stats.ts_pass++;
    tim__last_second = now;
    if (!tim__st().timed.empty() && tim__deliver_due(now))
        delivered = 1;
    return delivered;
}

int tim_immediate_timer_pending(void)
{
    return tim__imm_first != nullptr;
}

int32_t tim_next_due_ms(void)
{
    if (tim__imm_first != nullptr)
        return 0;
    const tim__state_t &st = tim__st();
    if (st.timed.empty())
        return -1;
    int64_t due = st.timed.begin()->first.first + tim__key_shift;
    // The dispatch delivers at its first look in a second it has not seen.
    if (due <= tim__last_second)
        due = tim__last_second + 1;
    if (tim__clock != nullptr) {
        // A replaced clock does not move with the wall clock: look again
        // once a second.
        return tim__clock() >= due ? 0 : 1000;
    }
    // The coarse clock: the seconds that time() answers come from it, so a
    // wait measured on it does not end before the dispatch sees the second.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    int64_t left = due * 1000 - ((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    // Due by the fine clock but not yet by time(): a millisecond or two.
    return (int32_t)std::clamp<int64_t>(left, 1, INT32_MAX);
}

void tim_secs_to_timblk(int64_t secs, int64_t units_100ns, tim_timblk_t *out)
{
    // Whole 100-ns units first, then cut to the 6.5536-ms grain: exact, no
    // floating point.  Times outside 1858 .. about 60000 AD saturate.
    constexpr int64_t max_secs = INT64_MAX / tim__units_per_sec - TIM_K_EPOCH_OFFSET - 1;
    uint64_t units;
    if (secs <= -TIM_K_EPOCH_OFFSET - 1) {
        units = 0;
    } else if (secs >= max_secs) {
        units = UINT64_MAX;
    } else {
        int64_t total = (secs + TIM_K_EPOCH_OFFSET) * tim__units_per_sec;
        if (units_100ns < 0 && -units_100ns > total)
            total = 0;
        else if (units_100ns > 0 && units_100ns > INT64_MAX - total)
            total = INT64_MAX;
        else
            total += units_100ns;
        units = (uint64_t)total;
    }
    tim__set_value(out, units & ~(uint64_t)0xFFFF);
}

int64_t tim_timblk_secs(const tim_timblk_t *t)
{
    uint64_t units = tim__value(t) & ~(uint64_t)0xFFFF;
    uint64_t q = units / (uint64_t)tim__units_per_sec;
    uint64_t r = units % (uint64_t)tim__units_per_sec;
    // to the nearest second, halves up
    return (int64_t)q + (r >= (uint64_t)tim__units_per_sec / 2 ? 1 : 0) - TIM_K_EPOCH_OFFSET;
}

uint64_t tim_timblk_value(const tim_timblk_t *t)
{
    return tim__value(t);
}

int64_t tim_make_timblk(const struct tm *tm, double ms, tim_timblk_t *out)
{
    int64_t s;
    if (tm == nullptr) {
        s = tim__time();
    } else {
        struct tm copy = *tm; // mktime normalises its argument
        s = (int64_t)std::mktime(&copy);
    }
    double units = ms * 10000.0;
    int64_t u;
    if (!(units == units)) // NaN
        u = 0;
    else if (units >= 9.0e18)
        u = INT64_MAX;
    else if (units <= -9.0e18)
        u = INT64_MIN + 1;
    else
        u = (int64_t)units - ((double)(int64_t)units > units ? 1 : 0); // floor
    tim_secs_to_timblk(s, u, out);
    return s;
}

int64_t tim_get_current_time(tim_timblk_t *out)
{
    return tim_make_timblk(nullptr, 0.0, out);
}

int32_t tim_timblk_to_secs(tim_timblk_t t)
{
    int64_t d = tim_timblk_secs(&t) - tim__time();
    return (int32_t)std::clamp<int64_t>(d, INT32_MIN, INT32_MAX);
}

void tim_timblk_to_string(tim_timblk_t t, char *buf, uint32_t len)
{
    if (buf == nullptr || len == 0)
        return;
    struct tm tm;
    char text[64];
    if (knl_io_localtime(tim_timblk_secs(&t), &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 ||
        tm.tm_mon < 0 || tm.tm_mon > 11) {
        std::snprintf(text, sizeof text, "??? ??? ?? ??:??:?? ????");
    } else {
        std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", tim__wday[tm.tm_wday],
                      tim__month[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      tm.tm_year + 1900);
    }
    size_t n = std::strlen(text);
    if (n > len - 1)
        n = len - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

int tim_cmp_timblk(const tim_timblk_t *a, const tim_timblk_t *b)
{
    uint64_t va = tim__value(a), vb = tim__value(b);
    return va < vb ? -1 : va > vb ? 1 : 0;
}

int64_t tim_get_cached_time(void)
{
    return tim__last_second;
}

uint32_t tim_get_uptime(void)
{
    return tim__uptime;
}

const tim_stats_t *tim_get_stats(void)
{
    return &tim__stats;
}

const tim_counters_t *tim_get_counters(void)
{
    return &tim__ctr;
}

uint32_t tim_timed_count(void)
{
    return tim__timed_q.th_curlen;
}

uint32_t tim_immediate_count(void)
{
    return tim__imm_q.th_curlen;
}

zeb_status_t tim_first_call(void)
{
    if (tim__started)
        return ZEB_STS_OK;
    tim__started = true;
    tim__register_types();
    tim__hdr.t_unused = 0;
    tim_timblk_t now;
    tim_get_current_time(&now);
    tim_timblk_to_string(now, tim__ctr.zeb_start_time_local, sizeof tim__ctr.zeb_start_time_local);
    env_node_counters_t *node = env_get_node_counters();
    std::memcpy(node->zeb_start_time_local, tim__ctr.zeb_start_time_local,
                std::min(sizeof node->zeb_start_time_local, sizeof tim__ctr.zeb_start_time_local));
    node->zeb_uptime_string = tim__uptime;
    tim__set_uptime(tim__uptime);
    return ZEB_STS_OK;
}

int tim_test(void)
{
    int failures = 0;
    tim_timblk_t start, now;
    char text[64];
    tim_get_current_time(&start);
    tim_timblk_to_string(start, text, sizeof text);
    std::printf("TIM\n  Current local time string : %s\n", text);
    evt_listen_ex(env_sbs_tim, tim_ev_test, tim__test_event, "env_sbs_tim TIM_TEST_EVENT");
    tim_set_timer(env_sbs_tim, tim_ev_test, &start, sizeof start, 10, nullptr);
    (void)env_main_loop(); // ends with the stop status of the test's handler; the timing below is the check
    int32_t elapsed = tim_timblk_to_secs(start);
    if (elapsed == -10) {
        std::printf("  Timer OK.\n  Dispatch OK.\n  tim_timblk_to_secs() OK.\n");
    } else {
        std::printf("  Measured elapsed time (%d) != %d\n", (int)elapsed, 10);
        failures++;
    }
    tim_get_current_time(&now);
    if (tim_cmp_timblk(&start, &now) < 0 && tim_cmp_timblk(&now, &start) > 0) {
        std::printf("  tim_cmp_timblk OK.\n");
    } else {
        std::printf("  Time comparison error.\n");
        failures++;
    }
    std::printf("  TIM test complete -- %d failures.\n", failures);
    std::fflush(stdout);
    return failures;
}

#ifdef ZEB_FAULT_INJECTION
void tim_test_set_clock(int64_t (*clock)(void))
{
    tim__clock = clock;
}

int tim_test_next_due(int64_t *secs)
{
    const tim__state_t &st = tim__st();
    if (st.timed.empty())
        return 0;
    *secs = st.timed.begin()->first.first + tim__key_shift;
    return 1;
}
#endif
