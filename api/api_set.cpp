// The text of a status: one body behind the exported entry and the current
// call set's form.  Neither needs a channel.
#include "api/api_lib.h"
#include "api/api_old_int.h"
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

// The exported entry, counted as the current form is.  Once the older call
// set switched its mode on, it reads three arguments (condition code, text
// buffer, pointer to the 16-bit buffer length) and answers a condition code
// in place of the pointer; callers of the current form pass one argument,
// so the other two are read only in that mode.
extern "C" ZEB_EXPORT const char *api_error_text_entry(zeb_status_t status, char *buf, uint16_t *buflen)
    __asm__("zeb_error_text");
extern "C" ZEB_EXPORT const char *api_error_text_entry(zeb_status_t status, char *buf, uint16_t *buflen)
{
    KNL_GLO_API_GUARD();
    if (ios_v2_mode())
        return (const char *)(intptr_t)ios_error_text((uint32_t)status, buf, buflen);
    return zeb_error_text_v3(status);
}
