// The child entry of the command road's tests: what must be done inside a
// node's environment with the library itself.
#include "tests/common/child_main.h"

#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

// The node's operator log to operator.log in its log directory.
ZEB_TEST_CHILD(RemexeSetupLog)
{
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    const char *bad = nullptr;
    zeb_status_t s = err_set_log_files(0, 0, 0, "operator.log", nullptr, nullptr, nullptr, &bad);
    EXPECT_TRUE(zeb_sts_ok(s)) << (bad != nullptr ? bad : "");
}
