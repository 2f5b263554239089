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
