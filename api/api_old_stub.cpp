// STAND-IN, to be removed when the information requests are merged: the
// request of the older call set's facility check is not built on this
// branch, so it answers "not available yet" and the check is skipped.
#include "api/api_old_int.h"

zeb_status_t api_request_info_with_bypass(zeb_channel_t *channel, uint32_t, const char *, const char *,
                                          const char *, const char *)
{
    if (channel != nullptr)
        *channel = 0;
    return ZEB_STS_FUNCNOTSUP;
}
