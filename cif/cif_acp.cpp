/* The ACP's start-up: what a process does once it has become the node's
   ACP.  The command language's BECOME ACP calls it after the first calls
   ran with role 1; until that command exists the end-to-end tests' ACP
   driver calls it.  Each step is a row of the table below, run in order:
   the subsystems' start-ups rely on that order (the network configuration
   declares its query contexts with the query/response manager, link I/O
   hooks into links the network configuration creates). */
#include "cif/cif.h"
#include "api/api_lib.h"
#include "api/api.h"
#include "api/brm.h"
#include "crm/crm.h"
#include "fct/fct.h"

#include "jnl/jam.h"
#include "jnl/jnl.h"
#include "knl/ipc.h"
#include "knl/knl_ipc.h"
#include "knl/knl_lock.h"
#include "knl/knl_net.h"
#include "ncf/ncf_msg.h"
#include "ncf/nio.h"
#include "knl/knl_jnl.h"
#include "ncf/qrm.h"
#include "ncf/quo.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "rsc/rsc.h"

#include <cstring>

namespace {

struct cif__acp_step_t {
    const char *name;
    zeb_status_t (*run)(void);
};

constexpr cif__acp_step_t cif__acp_steps[] = {
    {"knl_sys_first_call", knl_sys_first_call},
    // The event loop goes on while the journal's blocks go to the disk.
    {"knl_jnl_write_in_background", [] { knl_jnl_write_in_background(1); return (zeb_status_t)ZEB_STS_OK; }},
    // Every application's link is a descriptor: as many as the system
    // grants this process, before the first link is made.
    {"knl_net_size_handle_table", [] { (void)knl_net_size_handle_table(); return (zeb_status_t)ZEB_STS_OK; }},
    // Before the listener: other processes may post the requests of
    // applications here and nothing else.
    {"ipc_accept_as_acp", [] { knl_ipc_accept_as(env_role_acp); return (zeb_status_t)ZEB_STS_OK; }},
    {"ipc_first_call", ipc_first_call},
    {"rdm_reserve_init", [] { rdm_reserve_init(); return (zeb_status_t)ZEB_STS_OK; }},
    {"qrm_startup", qrm_startup},
    {"ncf_startup", [] { ncf_startup(); return (zeb_status_t)ZEB_STS_OK; }},
    {"nio_startup", nio_startup},
    {"quo_startup", quo_startup},
    {"jnl_startup", [] { jnl_startup(); return (zeb_status_t)ZEB_STS_OK; }},
    // "Resign and stop" stops the node the way STOP ZEB does.
    {"jam_set_stop_routine", [] { jam_set_stop_routine(cifutil_stop_zeb); return (zeb_status_t)ZEB_STS_OK; }},
    {"jam_startup", jam_startup},
    // Before the partition layer: a facility's loss reaches the channels
    // as a ZEB event before the partition layer forgets them.
    {"brm_first_call_as_acp", brm_first_call_as_acp},
    {"rsc_startup", rsc_startup},
    {"crm_startup", crm_startup},
    {"fct_startup", [] { fct_startup(); return (zeb_status_t)ZEB_STS_OK; }},
    // Delivery to applications and the check of their requests.
    {"api_send_first_call_as_acp", [] { api_send_first_call_as_acp(); return (zeb_status_t)ZEB_STS_OK; }},
    // Last: applications find the ACP by these parameters, so they appear
    // only once the ACP is ready to serve them.
    {"api_first_call_as_acp", [] { api_first_call_as_acp(); return (zeb_status_t)ZEB_STS_OK; }},
};

} // namespace

zeb_status_t cif_first_call_as_acp(void)
{
    return cif_first_call_as_acp_except(nullptr);
}

zeb_status_t cif_first_call_as_acp_except(const char *skipped_step)
{
    env_set_process_role(env_role_acp);
    err_set_process_tags(" (acp) ", " (  a) ");
    for (const cif__acp_step_t &step : cif__acp_steps) {
        if (skipped_step != nullptr && std::strcmp(step.name, skipped_step) == 0)
            continue;
        zeb_status_t sts = step.run();
        if (zeb_sts_failed(sts)) {
            ZEB_TRACE(env_sbs_cif, "cif_first_call_as_acp: %s failed, status 0x%08x", step.name, (unsigned)sts);
            return sts;
        }
    }
    return ZEB_STS_OK;
}
