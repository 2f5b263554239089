// Broadcast events in the ACP: a ZEB event to one declared channel goes out
// through the delivery layer (api_dlv.cpp) like every message to an
// application; events for the facility's other nodes are counted and
// traced until their routing between ACPs exists.
#include "api/api.h"

#include "knl/ipc.h"
#include "ncf/ncf.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <cstring>
#include <vector>

zeb_status_t brm_create_channel_event(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                      uint32_t client, const void *data, uint32_t len, uint32_t msgtype)
{
    if (len > IPC_MSGMAX - sizeof(api_acp2app_msg_t) || (len != 0 && data == nullptr))
        return ZEB_STS_INVBUFLEN;
    api_acp2app_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.chan = (uint16_t)(chan & 0xFFFFu);
    m.chan_seq = (uint16_t)(chan >> 16);
    m.fac_id = p_fdb != nullptr ? p_fdb->fdb_id : 0;
    m.msgtype = msgtype;
    m.msglen = len;
    m.evtnum = evtnum;
    const api_piece_t pieces[3] = {{&m, (uint32_t)sizeof m}, {len != 0 ? data : nullptr, len}, {nullptr, 0}};
    api_send_acp_msg_to_app(p_fdb, client != 0 ? api_client : api_server, ipchdl, chan, pieces);
    return ZEB_STS_OK;
}

#ifdef ZEB_FAULT_INJECTION
namespace {
uint32_t api__brm_counts[256];
std::vector<uint8_t> api__brm_last;
} // namespace
#endif

zeb_status_t brm_create_event(ncf_fdb_t *p_fdb, uint32_t src, uint32_t dst, uint32_t evtnum, const char *rcpnam,
                              const void *data, uint32_t len, uint32_t msgtype)
{
    if (len != 0 && data == nullptr)
        return ZEB_STS_INVBUFLEN;
    ZEB_TRACE(env_sbs_api, "brm event %u of facility %s from role %u to role %u for %s, type %u, %u bytes",
              (unsigned)evtnum, p_fdb != nullptr ? p_fdb->fdb_f_name : "-", (unsigned)src, (unsigned)dst,
              rcpnam != nullptr ? rcpnam : "*", (unsigned)msgtype, (unsigned)len);
#ifdef ZEB_FAULT_INJECTION
    api__brm_counts[evtnum & 0xFFu]++;
    api__brm_last.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
#endif
    return ZEB_STS_OK;
}

#ifdef ZEB_FAULT_INJECTION
uint32_t api_test_brm_count(uint32_t evtnum)
{
    return api__brm_counts[evtnum & 0xFFu];
}
const void *api_test_brm_last(uint32_t *len)
{
    if (len != nullptr)
        *len = (uint32_t)api__brm_last.size();
    return api__brm_last.data();
}
void api_test_brm_reset(void)
{
    std::memset(api__brm_counts, 0, sizeof api__brm_counts);
    api__brm_last.clear();
}

#endif
