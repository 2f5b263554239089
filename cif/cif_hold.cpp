// Commands that wait for the ACP's answers on an application channel
// without holding the command server.  In the command server (and the ACP)
// the wait is a held call of the command server's held-call list
// (cif_apichan.cpp): the request is put aside and each answer is taken as
// the application interface queues it, so other users' commands,
// DISCONNECT SERVER and the idle time-out are served meanwhile, and a
// requester that goes away ends the wait quietly as it ends any held call.
// A process that runs commands for itself takes the answers here.
#include "cif/cif_hold.h"

#include "cif/cif_apichan.h"
#include "cif/cif_road.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cstring>

namespace {

// The largest answer the waiting commands take (an information answer).
constexpr uint32_t cifhold__buffer_size = 64000;

char cifhold__buf[cifhold__buffer_size];

// No request to put aside: the messages are taken here, one after another.
void cifhold__wait_here(zeb_channel_t channel, int32_t timeout_ms, const cifhold_ops_t *ops, void *ctx)
{
    const zeb_channel_t list[2] = {channel, 0};
    for (;;) {
        zeb_msgsb_t sb;
        std::memset(&sb, 0, sizeof sb);
        zeb_channel_t got = channel;
        zeb_status_t sts = zeb_receive_message(&got, 0, list, cifhold__buf, sizeof cifhold__buf, timeout_ms, &sb);
        if (zeb_sts_failed(sts)) {
            (void)zeb_close_channel(channel, 1);
            ops->end(ctx, sts, 0);
            return;
        }
        uint32_t len = sb.msglen < sizeof cifhold__buf ? sb.msglen : (uint32_t)sizeof cifhold__buf;
        if (ops->message(ctx, &sb, cifhold__buf, len) != 0) {
            ops->end(ctx, ZEB_STS_OK, 0);
            return;
        }
    }
}

} // namespace

void cifhold_wait(zeb_channel_t channel, int32_t timeout_ms, const cifhold_ops_t *ops, void *ctx)
{
    cif_cmd_req_t *req = cifcomserv_get_current_req();
    const uint32_t role = env_get_process_role();
    if (req == nullptr || (role != env_role_comserv && role != env_role_acp)) {
        cifhold__wait_here(channel, timeout_ms, ops, ctx);
        return;
    }
    cifapi_hold_channel_wait(channel, timeout_ms, ops, ctx);
}

uint32_t cifhold_waiting_count(void)
{
    return cifapi_held_count_of(cifapiarn_wait_channel);
}
