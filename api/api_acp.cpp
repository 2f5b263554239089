// The ACP's messages to applications: the opened and closed answers of a
// channel declaration and a ZEB event to one channel.  Each goes to the
// application's IPC identity as one local message (api, 1); the library's
// poll thread puts it on the channel's receive queue.
#include "api/api.h"

#include "knl/ipc.h"
#include "ncf/ncf.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <cstring>
#include <vector>

namespace {

#ifdef ZEB_FAULT_INJECTION
api_test_capture_fn_t api__capture = nullptr;
#endif

void api__fill_header(api_acp2app_msg_t *m, uint32_t chan, ncf_fdb_t *p_fdb, uint32_t msgtype, uint32_t msglen)
{
    std::memset(m, 0, sizeof *m);
    m->chan = (uint16_t)(chan & 0xFFFFu);
    m->chan_seq = (uint16_t)(chan >> 16);
    m->fac_id = p_fdb != nullptr ? p_fdb->fdb_id : 0;
    m->msgtype = msgtype;
    m->msglen = msglen;
}

zeb_status_t api__deliver(uint32_t ipchdl, const void *msg, uint32_t len)
{
#ifdef ZEB_FAULT_INJECTION
    if (api__capture != nullptr) {
        api__capture(ipchdl, msg, len);
        return ZEB_STS_OK;
    }
#endif
    // Never block the event loop on one application: a full link answers
    // at once, and the application learns its channel's fate when it
    // drains its queue and asks again.
    zeb_status_t sts = ipc_send(env_sbs_api, API_EVT_ACP2APP_MSG, msg, len, 1, (int32_t)ipchdl, nullptr);
    if (sts != ZEB_STS_OK)
        ZEB_TRACE(env_sbs_api, "message of %u bytes to IPC %u not sent: %08X", (unsigned)len, (unsigned)ipchdl,
                  (unsigned)sts);
    return sts;
}

} // namespace

zeb_status_t api_send_opened_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl, ncf_fdb_t *p_fdb,
                                 uint32_t page, uint32_t slot, zeb_status_t sts)
{
    (void)server_kind;
    uint8_t buf[API_OPENED_MSG_LEN];
    api_acp2app_msg_t m;
    api__fill_header(&m, chan, p_fdb, API_MT_OPENED, 8);
    std::memcpy(buf, &m, sizeof m);
    const uint32_t words[4] = {(uint32_t)sts, 0, page, slot};
    std::memcpy(buf + sizeof m, words, sizeof words);
    return api__deliver(ipchdl, buf, sizeof buf);
}

zeb_status_t api_send_closed_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl, ncf_fdb_t *p_fdb,
                                 zeb_status_t sts)
{
    (void)server_kind;
    uint8_t buf[API_STATUS_MSG_LEN];
    api_acp2app_msg_t m;
    api__fill_header(&m, chan, p_fdb, API_MT_CLOSED, 8);
    std::memcpy(buf, &m, sizeof m);
    const uint32_t words[2] = {(uint32_t)sts, 0};
    std::memcpy(buf + sizeof m, words, sizeof words);
    return api__deliver(ipchdl, buf, sizeof buf);
}

zeb_status_t brm_create_channel_event(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                      uint32_t client, const void *data, uint32_t len, uint32_t msgtype)
{
    (void)client;
    if (len > IPC_MSGMAX - sizeof(api_acp2app_msg_t) || (len != 0 && data == nullptr))
        return ZEB_STS_INVBUFLEN;
    uint8_t buf[sizeof(api_acp2app_msg_t) + 256];
    uint8_t *p = buf;
    uint8_t *big = nullptr;
    if (len > 256) {
        big = new uint8_t[sizeof(api_acp2app_msg_t) + len];
        p = big;
    }
    api_acp2app_msg_t m;
    api__fill_header(&m, chan, p_fdb, msgtype, len);
    m.evtnum = evtnum;
    std::memcpy(p, &m, sizeof m);
    if (len != 0)
        std::memcpy(p + sizeof m, data, len);
    zeb_status_t sts = api__deliver(ipchdl, p, (uint32_t)sizeof m + len);
    delete[] big;
    return sts;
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

void api_test_set_capture(api_test_capture_fn_t fn)
{
    api__capture = fn;
}
#endif
