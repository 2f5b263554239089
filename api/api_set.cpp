// Entries of the C API that need no channel: the text of a status.
#include "zeb/zeb.h"

#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

extern "C" ZEB_EXPORT const char *zeb_error_text(zeb_status_t status)
{
    KNL_GLO_API_GUARD();
    if (!env_first_calls_started()) {
        // An application may ask before it opened anything; starting the
        // library would create a node's files where no node runs.
        rdm_first_call();
        if (env_prm_attach_space() == nullptr)
            return "ZEB not running";
        env_all_first_calls();
    }
    return err_zeb_message_text(status);
}
