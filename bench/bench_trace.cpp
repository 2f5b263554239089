// A trace point that does not trace, against a baseline that does the same
// work by hand: a function the compiler may not inline that loads a version
// word through a pointer, compares it with its cached copy and stores the
// format and function name into a history ring of the same shape.  An
// untraced point must keep its ring store (the ring is what an exception
// dump shows), so that store is part of the baseline too.  Target: the
// point costs at most twice the baseline; ns per call are printed as well.
//
// The process runs as a command server of a node in a temporary root
// directory, with tracing configured but not matching the trace point, so
// the point has decided once ("off") against the node's shared version.
#include "bench_common.h"

#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

struct base_site_t {
    uint32_t version;
    int32_t decision;
};

uint32_t g_base_word = 1;
const uint32_t *g_base_version = &g_base_word;
err_trace_history_entry_t g_base_ring[ERR_TRACE_HISTORY_SIZE + 1];
uint32_t g_base_pos;

__attribute__((noinline)) int base_decide(base_site_t *site)
{
    site->version = *g_base_version;
    site->decision = 0;
    return 0;
}

__attribute__((noinline)) void base_point(int i)
{
    static base_site_t site;
    int dec = site.decision;
    if (__builtin_expect(__atomic_load_n(g_base_version, __ATOMIC_RELAXED) != site.version, 0))
        dec = base_decide(&site);
    if (__builtin_expect(dec != 0, 0)) {
        std::printf("handling event %d\n", i);
    } else {
        uint32_t p = g_base_pos;
        g_base_ring[p].fmt = "handling event %d";
        g_base_ring[p].func = __func__;
        g_base_pos = p >= ERR_TRACE_HISTORY_SIZE ? ERR_TRACE_HISTORY_SIZE : p == ERR_TRACE_HISTORY_SIZE - 1 ? 0u : p + 1;
    }
}

__attribute__((noinline)) void trace_point(int i)
{
    ZEB_TRACE(env_sbs_evt, "handling event %d", i);
}

double run_base(uint64_t n)
{
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++)
        base_point((int)i);
    return zeb_bench_cpu_now() - t0;
}

double run_trace(uint64_t n)
{
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++)
        trace_point((int)i);
    return zeb_bench_cpu_now() - t0;
}

} // namespace

int main()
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
    if (err_trace_check(env_sbs_evt, __FILE__, "trace_point", "handling event %d") != 0 ||
        err_g_trace_version == nullptr) {
        zeb_bench_fail("trace_off", "the trace point is unexpectedly on");
        std::filesystem::remove_all(tmpl);
        return zeb_bench_exit();
    }
    zeb_bench_pin_cpu(0);

    static const zeb_bench_case_t trace_off = {"trace_off", ZEB_BENCH_COST, 2.0};
    zeb_bench_compare(trace_off, run_base, run_trace);

    // The ring holds the point's store, as required.
    uint32_t last = err_g_trace_history_pos == 0 ? ERR_TRACE_HISTORY_SIZE - 1 : err_g_trace_history_pos - 1;
    if (err_g_trace_history[last].fmt == nullptr)
        zeb_bench_fail("trace_off", "the untraced point left no history");

    err_trace_off();
    std::filesystem::remove_all(tmpl);
    return zeb_bench_exit();
}
