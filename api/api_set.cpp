// The text of a status: one body behind the exported entry and the current
// call set's form.  Neither needs a channel.
#include "api/api_lib.h"
#include "api/api_tx_int.h"

#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

const char *api_error_text_body(zeb_status_t status)
{
    if (!env_first_calls_started()) {
        // An application may ask before it opened anything; starting the
        // library would create a node's files where no node runs, and only
        // the memory manager is needed to find that out.
        rdm_first_call();
        if (env_prm_attach_space() == nullptr)
            return "ZEB not running";
        env_all_first_calls();
    }
    return err_zeb_message_text(status);
}

// The current call set's form: no lock of its own, and the call is counted.
const char *zeb_error_text_v3(zeb_status_t status)
{
    const char *text = api_error_text_body(status);
    api__cnt()->zeb_error_text_succ++;
    return text;
}

extern "C" ZEB_EXPORT const char *zeb_error_text(zeb_status_t status)
{
    KNL_GLO_API_GUARD();
    return api_error_text_body(status);
}
