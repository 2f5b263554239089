// The ACP of the engine benchmarks' nodes: the end-to-end test program's
// ACP driver (tests/e2e/e2e_acp.cpp, role "acp") in a program of its own,
// linked against the product's static library, so that the nodes a
// benchmark measures hold no fault-injection points.  The product's ACP
// replaces it once the command language can start one.
//
// It is started as the end-to-end test program's children are
// (tests/common/testnode.h): the role in ZEB_E2E_ROLE, its arguments in
// ZEB_E2E_ARG0..; the command-line argument that names the child entry is
// ignored.  Only the role "acp" is here; options that need the tests'
// seams (--crm-router, --brm-counts) report that they are not available
// in this build, as the driver does without the points.
#include "tests/e2e/e2e_roles.h"
#include "tests/e2e/harness.h"

#include "knl/knl_thr.h"
#include "runtime/env.h"

#include <cstdio>
#include <cstring>

int main()
{
    const char *role = zeb_e2e_child_role();
    if (role == nullptr || std::strcmp(role, "acp") != 0) {
        std::fprintf(stderr, "zeb_bench_acp: only the role acp is built in (ZEB_E2E_ROLE=%s)\n",
                     role == nullptr ? "" : role);
        return 2;
    }
    const e2e_role_t *r = e2e_acp_roles();
    while (r->name != nullptr && std::strcmp(r->name, role) != 0)
        r++;
    if (r->name == nullptr)
        return 2;
    // As the end-to-end program's child entry starts a role: as the
    // command-line program.
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    int rc = r->run(zeb_e2e_child_args());
    env_run_last_calls();
    knl_glo_unlock();
    return rc;
}
