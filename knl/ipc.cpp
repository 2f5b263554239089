// The entry points of local messages: start, stop, and sending a message
// built from pieces.  The transport (links, ring, reader, peer checks) is
// knl_ipc.cpp.
#include "knl/ipc.h"

#include "knl/knl_ipc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"

#include <unistd.h>

namespace {

bool ipc__started;
uint32_t ipc__my_pid; // taken once and kept

} // namespace

zeb_status_t ipc_first_call(void)
{
    if (ipc__started)
        return ZEB_STS_OK;
    ipc__started = true;
    zeb_status_t sts = err_register_builtin_messages(env_sbs_ipc);
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_CONNECT, ipc_evt_connect, "env_sbs_ipc IPC_K_CONNECT");
    ipc__my_pid = (uint32_t)getpid();
    zeb_status_t started = knl_ipc_first_call(env_sbs_ipc, IPC_K_CONNECT);
    return zeb_sts_ok(sts) ? started : sts;
}

void ipc_last_call(void)
{
    knl_ipc_last_call();
}

zeb_status_t ipc_send_n(uint32_t sbs, uint32_t evtcod, const ipc_piece_t *pieces, int32_t nonblock, int32_t partner,
                        void *unused)
{
    if (!knl_ipc_is_started())
        return ipc_sts_system_f;
    if (pieces == nullptr)
        return ipc_sts_param_f;
    // Our own callers' mistakes come back as statuses: the receiver would
    // refuse such a header and close the link.
    if (sbs >= env_nr_subsystems || evtcod > EVT_K_MAX_EVTCOD)
        return ipc_sts_param_f;
    uint64_t sum = 0;
    for (const ipc_piece_t *p = pieces; p->ptr != nullptr; p++) {
        sum += p->len;
        if (sum > IPC_MSGMAX) {
            ZEB_TRACE(env_sbs_ipc, "IPC: Buffer is much too big!");
            return ipc_sts_size_f;
        }
    }
    if (sum == 0)
        return ipc_sts_size_f;

    IO_HANDLE *link = nullptr;
    zeb_status_t sts = knl_ipc_init_connect(partner, unused, &link);
    if (!zeb_sts_ok(sts))
        return sts;

    knl_ipc_hdr_t hdr;
    hdr.pdu_len = (uint32_t)sum + 20;
    hdr.sndpid = (uint32_t)knl_ipc_get_my_id();
    hdr.PID = ipc__my_pid;
    hdr.sbs = sbs;
    hdr.evtcod = evtcod;
    hdr.msglen = (uint32_t)sum;
    if (nonblock != 0)
        return knl_ipc_write_non_block(link, &hdr, pieces, nonblock != IPC_SEND_HOLD);
    return knl_ipc_write_block(link, &hdr, pieces);
}

zeb_status_t ipc_send(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len, int32_t nonblock,
                      int32_t partner, void *unused)
{
    if (data == nullptr)
        return ipc_sts_param_f;
    ipc_piece_t pieces[2] = {{data, len}, {nullptr, 0}};
    return ipc_send_n(sbs, evtcod, pieces, nonblock, partner, unused);
}

int32_t ipc_get_my_pid(void)
{
    return knl_ipc_get_my_id();
}

int32_t ipc_get_my_mbx_pid(void)
{
    return knl_ipc_get_my_id();
}
