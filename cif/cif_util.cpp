/* Command-interface utilities that the ACP's subsystems call. */
#include "cif/cif.h"

#include "knl/knl.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"

namespace {

// Set once; the ACP's loop owner reads it after every return of the main
// loop.  Nothing clears it: a stopped ACP does not start again in the same
// process.
bool cifutil__stop = false;

} // namespace

void cifutil_stop_zeb(void)
{
    char group[ENV_PRM_GROUP_MAX + 1] = "";
    (void)env_get_group(group, sizeof group);
    char text[ENV_PRM_GROUP_MAX + 16] = "";
    if (group[0] != '\0')
        knl_snprintf(text, sizeof text, " group \"%s\"", group);
    ZEB_TRACE(env_sbs_cif, "Stop ZEB on node %s %s", err_get_node_name(), text);
    // The journal flushes and the published process handle are the
    // transaction engine's and the command server's part of the stop; they
    // join here when those exist.  Ending the pass after the current event
    // lets the handler that asked for the stop finish first.
    cifutil__stop = true;
    evt_stop_dispatch();
}

int cifutil_stop_requested(void)
{
    return cifutil__stop ? 1 : 0;
}

#ifdef ZEB_FAULT_INJECTION
void cifutil_test_reset_stop(void)
{
    cifutil__stop = false;
}
#endif

// ---- published identities (minimal: the command server's block) ----------
//
// The pid of a server is published with its start time, so that a reader
// never takes a recycled pid for the server; the handle and the lock as
// decimal text.  A pid that no longer names its process reads as 0.

#include "cif/cif_road.h"
#include "knl/knl_proc.h"

#include <cstdlib>

namespace {

uint32_t cifutil__get_u32(int32_t scope, const char *name)
{
    char text[ENV_PRM_VALUE_SIZE] = "";
    if (zeb_sts_failed(env_prm_get_parameter(scope, name, text, sizeof text)))
        return 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || v > 0xFFFFFFFFul)
        return 0;
    return (uint32_t)v;
}

void cifutil__set_u32(int32_t scope, const char *name, uint32_t value)
{
    char text[16];
    knl_snprintf(text, sizeof text, "%u", (unsigned)value);
    zeb_status_t sts = env_prm_set_parameter(scope, name, text);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(env_sbs_cif, "could not publish %s=%s, status 0x%08x", name, text, (unsigned)sts);
}

uint32_t cifutil__get_pid(int32_t scope, const char *name)
{
    char text[ENV_PRM_VALUE_SIZE] = "";
    if (zeb_sts_failed(env_prm_get_parameter(scope, name, text, sizeof text)))
        return 0;
    unsigned long v = std::strtoul(text, nullptr, 10);
    if (v == 0 || v > 0x7FFFFFFFul || !knl_pid_matches((knl_pid_t)v, text))
        return 0;
    return (uint32_t)v;
}

void cifutil__set_pid(int32_t scope, const char *name, uint32_t pid)
{
    zeb_status_t sts = knl_register_pid(name, scope, (knl_pid_t)pid);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(env_sbs_cif, "could not publish %s=%u, status 0x%08x", name, (unsigned)pid, (unsigned)sts);
}

} // namespace

uint32_t cifutil_get_acp_pid(void) { return cifutil__get_pid(env_prm_scope_group, "acp_pid"); }
void cifutil_set_acp_pid(uint32_t pid) { cifutil__set_pid(env_prm_scope_group, "acp_pid", pid); }
uint32_t cifutil_get_csv_pid(void) { return cifutil__get_pid(env_prm_scope_user, "csv_pid"); }
void cifutil_set_csv_pid(uint32_t pid) { cifutil__set_pid(env_prm_scope_user, "csv_pid", pid); }
uint32_t cifutil_get_acp_ipchdl(void) { return cifutil__get_u32(env_prm_scope_group, "acp_ipchdl"); }
void cifutil_set_acp_ipchdl(uint32_t value) { cifutil__set_u32(env_prm_scope_group, "acp_ipchdl", value); }
uint32_t cifutil_get_acp_ipclock(void) { return cifutil__get_u32(env_prm_scope_group, "acp_ipclock"); }
void cifutil_set_acp_ipclock(uint32_t value) { cifutil__set_u32(env_prm_scope_group, "acp_ipclock", value); }
uint32_t cifutil_get_csv_ipchdl(void) { return cifutil__get_u32(env_prm_scope_user, "csv_ipchdl"); }
void cifutil_set_csv_ipchdl(uint32_t value) { cifutil__set_u32(env_prm_scope_user, "csv_ipchdl", value); }
uint32_t cifutil_get_csv_ipclock(void) { return cifutil__get_u32(env_prm_scope_user, "csv_ipclock"); }
void cifutil_set_csv_ipclock(uint32_t value) { cifutil__set_u32(env_prm_scope_user, "csv_ipclock", value); }
