// Memory manager against the C library's allocator, in the same run:
// small blocks allocated and freed one at a time, and in batches of mixed
// sizes; then typed records created under a parent and deleted.  The
// audited figures come last, after the manager is restarted with auditing
// (test builds only).
#include <benchmark/benchmark.h>

#include "runtime/env.h"
#include "runtime/rdm.h"
#include "runtime/rdm_int.h"

#include <cstdlib>

namespace {

constexpr size_t k_small = 64;

void BM_libc_malloc_free(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = std::malloc(k_small);
        benchmark::DoNotOptimize(p);
        std::free(p);
        benchmark::ClobberMemory();
    }
}

void BM_rdm_malloc_free(benchmark::State &state)
{
    rdm_first_call();
    for (auto _ : state) {
        void *p = RDM_MALLOC(env_sbs_api, k_small);
        benchmark::DoNotOptimize(p);
        RDM_FREE(env_sbs_api, p);
        benchmark::ClobberMemory();
    }
    state.counters["audit"] = rdm_g_audit;
}

// 64 blocks of 16 to 1024 bytes held at once, then freed in another order.
constexpr int k_batch = 64;
size_t batch_size(int i)
{
    return 16 + (size_t)((i * 37) % 64) * 16;
}

void BM_libc_batch(benchmark::State &state)
{
    void *v[k_batch];
    for (auto _ : state) {
        for (int i = 0; i < k_batch; i++)
            v[i] = std::malloc(batch_size(i));
        benchmark::DoNotOptimize(v);
        for (int i = 0; i < k_batch; i++)
            std::free(v[(i * 5) % k_batch]);
    }
    state.SetItemsProcessed(state.iterations() * k_batch);
}

void BM_rdm_batch(benchmark::State &state)
{
    rdm_first_call();
    void *v[k_batch];
    for (auto _ : state) {
        for (int i = 0; i < k_batch; i++)
            v[i] = RDM_MALLOC(env_sbs_api, batch_size(i));
        benchmark::DoNotOptimize(v);
        for (int i = 0; i < k_batch; i++)
            RDM_FREE(env_sbs_api, v[(i * 5) % k_batch]);
    }
    state.SetItemsProcessed(state.iterations() * k_batch);
    state.counters["audit"] = rdm_g_audit;
}

size_t bench_size(int32_t)
{
    return 48;
}

// A record created under a parent, found, and deleted.
void BM_rdm_record_create_delete(benchmark::State &state)
{
    rdm_first_call();
    rdm_test_size_hook = bench_size;
    constexpr int32_t dt_parent = 30 * 120 + 1, dt_child = 30 * 120 + 2;
    void *parent = RDM_CREATE(env_sbs_api, nullptr, dt_parent);
    for (auto _ : state) {
        void *r = RDM_CREATE(env_sbs_api, parent, dt_child);
        benchmark::DoNotOptimize(r);
        RDM_DELETE(env_sbs_api, r);
    }
    RDM_DELETE(env_sbs_api, parent);
    rdm_test_size_hook = nullptr;
    state.counters["audit"] = rdm_g_audit;
}

#ifdef ZEB_FAULT_INJECTION
// Restart the manager as the command-line program, which audits.
void audited(benchmark::State &state, void (*bm)(benchmark::State &))
{
    if (!rdm_g_audit) {
        env_set_process_role(env_role_cli);
        setenv("ZEB_AUDIT_MEMORY", "1", 1);
        rdm_test_reinit();
    }
    bm(state);
}
#endif

} // namespace

BENCHMARK(BM_libc_malloc_free);
BENCHMARK(BM_rdm_malloc_free);
BENCHMARK(BM_libc_batch);
BENCHMARK(BM_rdm_batch);
BENCHMARK(BM_rdm_record_create_delete);
#ifdef ZEB_FAULT_INJECTION
BENCHMARK_CAPTURE(audited, rdm_malloc_free_audited, BM_rdm_malloc_free);
BENCHMARK_CAPTURE(audited, rdm_batch_audited, BM_rdm_batch);
BENCHMARK_CAPTURE(audited, rdm_record_create_delete_audited, BM_rdm_record_create_delete);
#endif

BENCHMARK_MAIN();
