// A ZEB event to one declared channel goes out through the delivery layer
// (api_dlv.cpp) like every message to an application; broadcasts between
// nodes are brm.cpp's.
#include "api/api.h"
#include "api/brm.h"

zeb_status_t brm_create_channel_event(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                      uint32_t client, const void *data, uint32_t len, uint32_t msgtype)
{
    return brm_create_channel_eventEx(p_fdb, chan, ipchdl, evtnum, client, data, len, msgtype, 0);
}
