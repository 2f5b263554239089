// Commands that wait for the ACP's answers on an application channel
// without holding the command server: the request is put aside and each
// answer is taken as the application interface queues it (its event in
// the command server), so other users' commands, DISCONNECT SERVER and
// the idle time-out are served meanwhile.  A requester that goes away ends
// the wait quietly and its channel is closed.
#include "cif/cif_hold.h"

#include "api/api_msg.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <chrono>
#include <cstring>

namespace {

// The look at every wait: at once after one is set up, then every second
// while any remains (deadlines, requesters gone, an ACP gone).
constexpr uint32_t cifhold__evt_tick = 21;
// The largest answer the waiting commands take (an information answer).
constexpr uint32_t cifhold__buffer_size = 64000;

struct cifhold__wait_t {
    cifhold__wait_t *next;
    zeb_channel_t channel;
    int32_t timeout_ms;
    int64_t deadline_ms; // 0: none
    cifhold_ops_t ops;
    void *ctx;
    cif_cmd_req_t *req;
    cif_cmd_hdr_t saved;
};

cifhold__wait_t *cifhold__first = nullptr;
uint32_t cifhold__count = 0;
uint32_t cifhold__timer = 0;
bool cifhold__listening = false;
bool cifhold__polling = false;
char cifhold__buf[cifhold__buffer_size];

int64_t cifhold__now_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t cifhold__deadline(int32_t timeout_ms)
{
    return timeout_ms < 0 ? 0 : cifhold__now_ms() + timeout_ms;
}

void cifhold__arm(uint32_t secs)
{
    if (cifhold__timer != 0)
        (void)tim_cancel_timer_id(cifhold__timer);
    cifhold__timer = 0;
    (void)tim_set_timer(env_sbs_cif, cifhold__evt_tick, nullptr, 0, secs, &cifhold__timer);
}

void cifhold__unlink(cifhold__wait_t *w)
{
    for (cifhold__wait_t **pp = &cifhold__first; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == w) {
            *pp = w->next;
            cifhold__count--;
            return;
        }
}

// The wait is over: its routine runs with the request current (unless the
// requester is gone), and a request still current afterwards gets its
// final reply.
void cifhold__finish(cifhold__wait_t *w, zeb_status_t status, bool gone)
{
    cifhold__unlink(w);
    if (gone || zeb_sts_failed(status))
        (void)zeb_close_channel(w->channel, 1);
    cif_cmd_req_t *req = gone ? nullptr : cifcomserv_req_still_valid(&w->saved, w->req);
    if (req == nullptr) {
        ZEB_TRACE(env_sbs_cif, "held wait on channel %d ended, its requester is gone", (int)w->channel);
        w->ops.end(w->ctx, status, 1);
    } else {
        cif_cmd_req_t *prev = cifcomserv_set_current_req(req);
        w->ops.end(w->ctx, status, 0);
        if (cifcomserv_get_current_req() == req)
            cifcomserv_send_final_reply_r(req, "");
        (void)cifcomserv_set_current_req(prev == req ? nullptr : prev);
    }
    RDM_FREE(env_sbs_cif, w);
    // The server's loop frees what the reply marked.
    evt_stop_dispatch();
}

// Takes what is queued for one wait; true when the wait ended.
bool cifhold__poll_one(cifhold__wait_t *w)
{
    for (;;) {
        cif_cmd_req_t *req = cifcomserv_req_still_valid(&w->saved, w->req);
        if (req == nullptr) {
            cifhold__finish(w, ZEB_STS_OK, true);
            return true;
        }
        zeb_msgsb_t sb;
        std::memset(&sb, 0, sizeof sb);
        const zeb_channel_t list[2] = {w->channel, 0};
        zeb_channel_t got = w->channel;
        zeb_status_t sts = zeb_receive_message(&got, 0, list, cifhold__buf, sizeof cifhold__buf, 0, &sb);
        if (zeb_sts_same(sts, ZEB_STS_TIMOUT)) {
            if (w->deadline_ms != 0 && cifhold__now_ms() >= w->deadline_ms) {
                cifhold__finish(w, ZEB_STS_TIMOUT, false);
                return true;
            }
            return false;
        }
        if (zeb_sts_failed(sts)) {
            cifhold__finish(w, sts, false);
            return true;
        }
        w->deadline_ms = cifhold__deadline(w->timeout_ms);
        uint32_t len = sb.msglen < sizeof cifhold__buf ? sb.msglen : (uint32_t)sizeof cifhold__buf;
        cif_cmd_req_t *prev = cifcomserv_set_current_req(req);
        int done = w->ops.message(w->ctx, &sb, cifhold__buf, len);
        (void)cifcomserv_set_current_req(prev == req ? nullptr : prev);
        if (done != 0) {
            cifhold__finish(w, ZEB_STS_OK, false);
            return true;
        }
    }
}

void cifhold__poll_all(void)
{
    // A routine run from here may start a new wait (the next part of a
    // request): it is looked at by the next pass, not this one.
    if (cifhold__polling)
        return;
    cifhold__polling = true;
    for (bool again = true; again;) {
        again = false;
        for (cifhold__wait_t *w = cifhold__first; w != nullptr; w = w->next)
            if (cifhold__poll_one(w)) {
                again = true; // the list changed
                break;
            }
    }
    cifhold__polling = false;
}

void cifhold__on_message(uint32_t, uint32_t, void *, uint32_t)
{
    cifhold__poll_all();
}

void cifhold__on_tick(uint32_t, uint32_t, void *, uint32_t)
{
    cifhold__timer = 0;
    cifhold__poll_all();
    if (cifhold__first != nullptr)
        cifhold__arm(1);
}

void cifhold__listen(void)
{
    if (cifhold__listening)
        return;
    cifhold__listening = true;
    (void)evt_listen_ex(env_sbs_api, API_EVT_ACP2COMSERV_MSG, cifhold__on_message,
                        "env_sbs_api API_EVT_ACP2COMSERV_MSG held waits");
    (void)evt_listen_ex(env_sbs_cif, cifhold__evt_tick, cifhold__on_tick, "env_sbs_cif cif_evt_held_wait");
}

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
    auto *w = static_cast<cifhold__wait_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifhold__wait_t)));
    if (w == nullptr) {
        // The routine reports it, as any failure of the wait.
        (void)zeb_close_channel(channel, 1);
        ops->end(ctx, ZEB_STS_INSVIRMEM, 0);
        return;
    }
    cifhold__listen();
    w->channel = channel;
    w->timeout_ms = timeout_ms;
    w->deadline_ms = cifhold__deadline(timeout_ms);
    w->ops = *ops;
    w->ctx = ctx;
    w->req = req;
    w->saved = req->header;
    w->next = cifhold__first;
    cifhold__first = w;
    cifhold__count++;
    ZEB_TRACE(env_sbs_cif, "command waits for channel %d, the server goes on", (int)channel);
    (void)cifcomserv_save_cmd_for_later();
    // What arrived before the wait was set up is taken at once.
    cifhold__arm(0);
}

uint32_t cifhold_waiting_count(void)
{
    return cifhold__count;
}
