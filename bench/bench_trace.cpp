// A trace point that does not trace, against an empty function call that
// the compiler may not inline, in the same run.  The trace point should
// cost no more than twice the call: one comparison with its cached version
// and the history-ring store.
//
// The process runs as a command server of a node in a temporary root
// directory, with tracing configured but not matching the trace point, so
// the point has decided once ("off") against the node's shared version.
#include <benchmark/benchmark.h>

#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

__attribute__((noinline)) void bench_trace_empty(int i)
{
    benchmark::DoNotOptimize(i);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void bench_trace_point(int i)
{
    ZEB_TRACE(env_sbs_evt, "handling event %d", i);
}

void bench_trace_call(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state)
        bench_trace_empty(i++);
}
BENCHMARK(bench_trace_call);

// The trace point inlined where it stands, as at every call site.
void bench_trace_off(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        ZEB_TRACE(env_sbs_evt, "handling event %d", i);
        i++;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bench_trace_off);

// The trace point inside a function of its own (call + point).
void bench_trace_off_in_function(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state)
        bench_trace_point(i++);
}
BENCHMARK(bench_trace_off_in_function);

// Both loops timed back to back in each iteration: the ratio counter is
// the figure to watch (target <= 2).
void bench_trace_ratio(benchmark::State &state)
{
    constexpr int n = 1 << 20;
    double call_ns = 0, trace_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++)
            bench_trace_empty(i);
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            ZEB_TRACE(env_sbs_evt, "handling event %d", i);
            benchmark::ClobberMemory();
        }
        auto t2 = std::chrono::steady_clock::now();
        call_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        trace_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double iters = (double)state.iterations() * n;
    state.counters["call_ns"] = call_ns / iters;
    state.counters["trace_off_ns"] = trace_ns / iters;
    state.counters["ratio"] = trace_ns / call_ns;
}
BENCHMARK(bench_trace_ratio)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/zeb_bench_trace_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    setenv("ZEB_DIRECTORY", tmpl, 1);
    env_set_process_role(env_role_comserv);
    char slots[2][ERR_TRACE_PATTERN_SIZE] = {"CRM<*", ""};
    char none[1][ERR_TRACE_PATTERN_SIZE] = {""};
    // err_trace_first_call makes the node's settings version.
    if (!zeb_sts_ok(err_register_builtin_messages(env_sbs_err)) ||
        !zeb_sts_ok(err_register_builtin_messages(env_sbs_zeb)) || !zeb_sts_ok(err_trace_first_call()) ||
        !zeb_sts_ok(err_set_trace_conditions(slots[0], none[0])) || !zeb_sts_ok(err_enable_trace())) {
        std::fprintf(stderr, "trace set-up failed\n");
        return 1;
    }
    // The trace point is off and decided against the shared word.
    if (err_trace_check(env_sbs_evt, __FILE__, "bench_trace_point", "handling event %d") != 0 ||
        err_g_trace_version == nullptr) {
        std::fprintf(stderr, "trace point unexpectedly on\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    err_trace_off();
    std::filesystem::remove_all(tmpl);
    return 0;
}
