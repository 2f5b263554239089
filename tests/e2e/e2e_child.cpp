// Child mode of the end-to-end test program: the harness starts this
// program inside a node with ZEB_E2E_ROLE naming what to do and
// ZEB_E2E_ARG0.. its arguments.  The child starts the library as the
// command-line program would, does its part, and reports results as
// "E2E-RESULT key=value" lines.  Roles that act as a node's process over
// network links live in e2e_link.cpp.
#include "harness.h"
#include "e2e_roles.h"
#include "tests/common/child_main.h"

#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string e2e__hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

// args: log file name.  The node's operator log goes to that file, and
// the node gets the node parameters that the command language's node
// set-up writes before any ACP starts: the emergency memory reserve's size
// ("resmemsize", megabytes, its default 10) and the number of partition
// slots ("partition", which an ACP needs to start), each unless the node
// has one.
int e2e__setup_log(const std::vector<std::string> &args)
{
    const char *bad = nullptr;
    zeb_status_t s = err_set_log_files(0, 0, 0, args.at(0).c_str(), nullptr, nullptr, nullptr, &bad);
    for (const auto &[name, dflt] : {std::pair<const char *, const char *>{"resmemsize", "10"}, {"partition", "256"}}) {
        char value[ENV_PRM_VALUE_SIZE] = "";
        if (zeb_sts_ok(s) && (!zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, name, value, sizeof value)) ||
                              value[0] == '\0'))
            s = env_prm_set_parameter(env_prm_scope_group, name, dflt);
    }
    zeb_e2e_child_result("status", e2e__hex(s));
    return zeb_sts_ok(s) ? 0 : 1;
}

// args: group, name, value.
int e2e__set_param(const std::vector<std::string> &args)
{
    zeb_status_t s = env_prm_set_group_parameter(args.at(0).c_str(), args.at(1).c_str(), args.at(2).c_str());
    zeb_e2e_child_result("status", e2e__hex(s));
    return zeb_sts_ok(s) ? 0 : 1;
}

// args: user, name, value: a user-scope parameter of that user.
int e2e__set_user_param(const std::vector<std::string> &args)
{
    env_prm_test_set_user(args.at(0).c_str());
    zeb_status_t s = env_prm_set_parameter(env_prm_scope_user, args.at(1).c_str(), args.at(2).c_str());
    env_prm_test_set_user(nullptr);
    zeb_e2e_child_result("status", e2e__hex(s));
    return zeb_sts_ok(s) ? 0 : 1;
}

// args: group, name.
int e2e__get_param(const std::vector<std::string> &args)
{
    char value[ENV_PRM_VALUE_SIZE];
    zeb_status_t s = env_prm_get_group_parameter(args.at(0).c_str(), args.at(1).c_str(), value, sizeof value);
    zeb_e2e_child_result("value", value);
    return zeb_sts_ok(s) ? 0 : 1;
}

// Asks the node's port daemon to stop, as a command server would.
int e2e__stop_zebd(const std::vector<std::string> &)
{
    zeb_status_t s = knl_stop_zebd();
    zeb_e2e_child_result("status", e2e__hex(s));
    return zeb_sts_ok(s) ? 0 : 1;
}

constexpr e2e_role_t e2e__roles[] = {
    {"setup-log", e2e__setup_log},
    {"set-param", e2e__set_param},
    {"set-user-param", e2e__set_user_param},
    {"get-param", e2e__get_param},
    {"stop-zebd", e2e__stop_zebd},
};

const e2e_role_t *e2e__find_role(const char *name)
{
    for (const e2e_role_t &r : e2e__roles)
        if (name == std::string(r.name))
            return &r;
    for (const e2e_role_t *r = e2e_link_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_jnl_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_acp_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_hostile_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_jam_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_rsc_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_ipc_probe_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_crm_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    for (const e2e_role_t *r = e2e_cif_cmd_roles(); r->name != nullptr; r++)
        if (name == std::string(r->name))
            return r;
    return nullptr;
}

} // namespace

ZEB_TEST_CHILD(E2EChild)
{
    const char *role = zeb_e2e_child_role();
    if (role == nullptr)
        FAIL() << "started without ZEB_E2E_ROLE";
    const e2e_role_t *r = e2e__find_role(role);
    ASSERT_NE(r, nullptr) << "unknown role " << role;
    // The fake application is an application (role 0) to its ACP; every
    // other role starts as the command-line program does.
    env_set_process_role(std::string(role) == "fake-app" ? env_role_application : env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    int rc = r->run(zeb_e2e_child_args());
    env_run_last_calls();
    knl_glo_unlock();
    EXPECT_EQ(rc, 0) << "role " << role;
}
