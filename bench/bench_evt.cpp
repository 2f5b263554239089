// Events generated and dispatched per second, against a plain std::deque
// push/pop loop that carries the same payload to the same kind of callback;
// and timers set and cancelled, against a std::map insert/erase baseline.
#include <benchmark/benchmark.h>

#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kSbs = env_sbs_wow;
uint64_t g_sink;

void sink_cb(uint32_t, uint32_t code, void *data, uint32_t len)
{
    g_sink += code + len + (data != nullptr ? static_cast<uint8_t *>(data)[0] : 0);
}

void start()
{
    static bool done = false;
    if (!done) {
        env_all_first_calls();
        evt_listen_ex(kSbs, 1, sink_cb, "env_sbs_wow BENCH");
        done = true;
    }
}

void BM_EvtGenDispatch(benchmark::State &state)
{
    start();
    const int n = (int)state.range(0);
    uint8_t payload[16] = {1};
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            (void)evt_gen(kSbs, 1, payload, sizeof payload); // fails only on a bad code, as a bug check
        if (!zeb_sts_ok(evt_dispatch_all())) {
            state.SkipWithError("evt_dispatch_all failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EvtGenDispatch)->Arg(1)->Arg(16)->Arg(1000);

// Baseline: the same record copied into a deque and handed to a callback.
struct plain_event_t {
    uint32_t sbs, code, len;
    uint8_t data[16];
};

void BM_DequePushPop(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::deque<plain_event_t> q;
    uint8_t payload[16] = {1};
    void (*volatile cb)(uint32_t, uint32_t, void *, uint32_t) = sink_cb;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            plain_event_t e{kSbs, 1, sizeof payload, {}};
            std::memcpy(e.data, payload, sizeof payload);
            q.push_back(e);
        }
        while (!q.empty()) {
            plain_event_t e = q.front();
            q.pop_front();
            cb(e.sbs, e.code, e.data, e.len);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DequePushPop)->Arg(1)->Arg(16)->Arg(1000);

// n timers of 1 to 3600 seconds set, then cancelled in random order.
void BM_TimSetCancel(benchmark::State &state)
{
    start();
    const int n = (int)state.range(0);
    std::mt19937 rng(42);
    std::vector<uint32_t> secs(n), ids(n);
    for (int i = 0; i < n; i++)
        secs[i] = 1 + rng() % 3600;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            tim_set_timer(kSbs, 2, nullptr, 0, secs[i], &ids[i]);
        std::shuffle(ids.begin(), ids.end(), rng);
        for (int i = 0; i < n; i++)
            tim_cancel_timer_id(ids[i]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimSetCancel)->Arg(100)->Arg(10000);

void BM_MapInsertErase(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::mt19937 rng(42);
    std::vector<uint32_t> secs(n), keys(n);
    for (int i = 0; i < n; i++)
        secs[i] = 1 + rng() % 3600;
    std::map<std::pair<int64_t, uint64_t>, void *> m;
    std::map<uint32_t, std::pair<int64_t, uint64_t>> by_id;
    uint64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            auto k = std::make_pair((int64_t)secs[i], ++seq);
            m.emplace(k, nullptr);
            by_id.emplace((uint32_t)seq, k);
            keys[i] = (uint32_t)seq;
        }
        std::shuffle(keys.begin(), keys.end(), rng);
        for (int i = 0; i < n; i++) {
            auto it = by_id.find(keys[i]);
            m.erase(it->second);
            by_id.erase(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MapInsertErase)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
