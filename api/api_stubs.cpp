// ACP-side application interface entry points whose module is being built.
#include "api/api.h"

/* ==== api_acp.cpp (delivery to applications) ==== */

zeb_status_t api_send_opened_msg(uint32_t, uint32_t, uint32_t, ncf_fdb_t *, uint32_t, uint32_t, zeb_status_t)
{
    return ZEB_STS_OK;
}
zeb_status_t api_send_closed_msg(uint32_t, uint32_t, uint32_t, ncf_fdb_t *, zeb_status_t)
{
    return ZEB_STS_OK;
}
zeb_status_t brm_create_channel_event(ncf_fdb_t *, uint32_t, uint32_t, uint32_t, uint32_t, const void *, uint32_t,
                                      uint32_t)
{
    return ZEB_STS_OK;
}
