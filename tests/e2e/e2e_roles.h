// Roles of the end-to-end test program in child mode (see e2e_child.cpp).
#ifndef ZEB_TESTS_E2E_E2E_ROLES_H
#define ZEB_TESTS_E2E_E2E_ROLES_H

#include <string>
#include <vector>

// One role: its name and its body, which runs after the library's first
// calls (as the command-line program) and returns 0 on success.
struct e2e_role_t {
    const char *name;
    int (*run)(const std::vector<std::string> &args);
};

// The roles of e2e_link.cpp, ended by an entry whose name is NULL.
const e2e_role_t *e2e_link_roles();
// The roles of test_jnl.cpp, ended the same way.
const e2e_role_t *e2e_jnl_roles();
// The ACP driver of e2e_acp.cpp, ended the same way.
const e2e_role_t *e2e_acp_roles();
// The hostile peer of e2e_hostile.cpp, ended the same way.
const e2e_role_t *e2e_hostile_roles();
// The journal roles of test_jam_e2e.cpp, ended the same way.
const e2e_role_t *e2e_jam_roles();
// The fake application and the partition roles of test_rsc_e2e.cpp.
const e2e_role_t *e2e_rsc_roles();
// The engine's roles of test_crm_be_e2e.cpp (journal states, id blocks).
const e2e_role_t *e2e_crm_roles();
// The local peer of test_ipc_probe_e2e.cpp that posts every event.
const e2e_role_t *e2e_ipc_probe_roles();
// The ACP that runs command lines of e2e_cif_cmd.cpp.
const e2e_role_t *e2e_cif_cmd_roles();

#endif
