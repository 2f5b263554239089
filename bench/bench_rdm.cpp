// The memory manager against the C library's allocator doing the same work,
// in the same run:
//   rdm_malloc_free  one 64-byte block allocated and freed, against malloc
//                    and free;
//   rdm_batch        64 blocks of 16 to 1024 bytes held at once and freed in
//                    another order, against malloc and free;
//   rdm_record       a typed record created under a parent and deleted,
//                    against a zeroed malloc linked into and unlinked from
//                    its parent's list of children.
// The reported figures are those of the daemons' default, auditing on: this
// program runs itself again with --audited (as the command-line program,
// with ZEB_AUDIT_MEMORY=1), so that the audited manager starts in a process
// of its own.  The unaudited figures (applications) are printed with the
// suffix _unaudited.
#include "bench_common.h"

#include "runtime/env.h"
#include "runtime/rdm.h"
#include "runtime/rdm_int.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t k_small = 64;
constexpr int k_batch = 64;
constexpr size_t k_record = 48;
constexpr int32_t k_dt_parent = 30 * 120 + 1, k_dt_child = 30 * 120 + 2;

size_t batch_size(int i)
{
    return 16 + (size_t)((i * 37) % 64) * 16;
}

double libc_malloc_free(uint64_t n)
{
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        void *p = std::malloc(k_small);
        zeb_bench_keep(p);
        std::free(p);
        zeb_bench_clobber();
    }
    return zeb_bench_cpu_now() - t0;
}

double rdm_malloc_free(uint64_t n)
{
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        void *p = RDM_MALLOC(env_sbs_api, k_small);
        zeb_bench_keep(p);
        RDM_FREE(env_sbs_api, p);
        zeb_bench_clobber();
    }
    return zeb_bench_cpu_now() - t0;
}

double libc_batch(uint64_t n)
{
    void *v[k_batch];
    double t0 = zeb_bench_cpu_now();
    for (uint64_t r = 0; r < n; r++) {
        for (int i = 0; i < k_batch; i++)
            v[i] = std::malloc(batch_size(i));
        zeb_bench_keep(v);
        for (int i = 0; i < k_batch; i++)
            std::free(v[(i * 5) % k_batch]);
    }
    return zeb_bench_cpu_now() - t0;
}

double rdm_batch(uint64_t n)
{
    void *v[k_batch];
    double t0 = zeb_bench_cpu_now();
    for (uint64_t r = 0; r < n; r++) {
        for (int i = 0; i < k_batch; i++)
            v[i] = RDM_MALLOC(env_sbs_api, batch_size(i));
        zeb_bench_keep(v);
        for (int i = 0; i < k_batch; i++)
            RDM_FREE(env_sbs_api, v[(i * 5) % k_batch]);
    }
    return zeb_bench_cpu_now() - t0;
}

// The baseline's records: a header linking the record into its parent's
// list of children, then the record's zeroed bytes.
struct plain_rec_t {
    plain_rec_t *parent, *next, *prev, *first_child;
    int32_t dtype;
};

double libc_record(uint64_t n)
{
    plain_rec_t *parent = static_cast<plain_rec_t *>(std::calloc(1, sizeof(plain_rec_t) + k_record));
    parent->dtype = k_dt_parent;
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        plain_rec_t *r = static_cast<plain_rec_t *>(std::calloc(1, sizeof(plain_rec_t) + k_record));
        r->dtype = k_dt_child;
        r->parent = parent;
        r->next = parent->first_child;
        if (r->next != nullptr)
            r->next->prev = r;
        parent->first_child = r;
        zeb_bench_keep(r);
        if (r->prev != nullptr)
            r->prev->next = r->next;
        else
            r->parent->first_child = r->next;
        if (r->next != nullptr)
            r->next->prev = r->prev;
        std::free(r);
    }
    double t = zeb_bench_cpu_now() - t0;
    std::free(parent);
    return t;
}

size_t record_size(int32_t)
{
    return k_record;
}

double rdm_record(uint64_t n)
{
    void *parent = RDM_CREATE(env_sbs_api, nullptr, k_dt_parent);
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        void *r = RDM_CREATE(env_sbs_api, parent, k_dt_child);
        zeb_bench_keep(r);
        RDM_DELETE(env_sbs_api, r);
    }
    double t = zeb_bench_cpu_now() - t0;
    RDM_DELETE(env_sbs_api, parent);
    return t;
}

void run_cases(bool audited)
{
    const std::string sfx = audited ? "" : "_unaudited";
    const std::string n1 = "rdm_malloc_free" + sfx, n2 = "rdm_batch" + sfx, n3 = "rdm_record" + sfx;
    if (rdm_g_audit != (audited ? 1 : 0)) {
        zeb_bench_fail(n1.c_str(), audited ? "auditing is off" : "auditing is on");
        return;
    }
    // Auditing (the daemons' default) must stay within the same targets.
    const zeb_bench_case_t malloc_free = {n1.c_str(), ZEB_BENCH_COST, 2.0};
    const zeb_bench_case_t batch = {n2.c_str(), ZEB_BENCH_COST, 2.0};
    const zeb_bench_case_t record = {n3.c_str(), ZEB_BENCH_COST, 3.0};
    zeb_bench_compare(malloc_free, libc_malloc_free, rdm_malloc_free);
    zeb_bench_compare(batch, libc_batch, rdm_batch);
    zeb_bench_compare(record, libc_record, rdm_record);
}

} // namespace

int main(int argc, char **argv)
{
    bool audited = argc > 1 && std::strcmp(argv[1], "--audited") == 0;
    if (audited)
        env_set_process_role(env_role_cli); // a role that audits when asked to
    rdm_first_call();
    rdm_test_size_hook = record_size;
    zeb_bench_pin_cpu(0);
    run_cases(audited);
    rdm_test_size_hook = nullptr;
    if (audited)
        return zeb_bench_exit();

    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        setenv("ZEB_AUDIT_MEMORY", "1", 1);
        execl("/proc/self/exe", argv[0], "--audited", (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    if (child < 0 || waitpid(child, &st, 0) != child || (WIFEXITED(st) && WEXITSTATUS(st) == 127))
        zeb_bench_fail("rdm_malloc_free", "the audited run did not start");
    else if (!WIFEXITED(st))
        zeb_bench_fail("rdm_malloc_free", "the audited run ended on a signal");
    else if (WEXITSTATUS(st) != 0)
        zeb_bench_failures++; // its own lines say why
    return zeb_bench_exit();
}
