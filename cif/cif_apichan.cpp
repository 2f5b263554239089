// The command server's API channels and held calls.  The API verbs open
// channels for command-line users inside the command server and call the
// application interface there without ever waiting: a call that would have
// to wait is held with the command request it answers, and retried when the
// ACP sends this process something or when its receive time-out expires.
// A command that waits for the ACP's answers on a channel of its own (SET
// TRANSACTION, the samples) is held the same way: one list, one time-out,
// one clean-up for both.  Everything runs in the server's one thread, in
// event handlers or in verb workers between dispatch passes.
#include "cif/cif_apichan.h"
#include "cif/cif_jnl.h"

#include "api/api_lib.h"
#include "api/api_msg.h"
#include "cif/cdu.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "knl/knl_proc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#define CIF_EVT_RECEIVE_TIMER 5u
#define CIF_EVT_TTY_TIMER 6u
// The look at the channel waits: at once after one is held (outside the
// worker that held it), then every second while any remains.  The waits
// are served by the application interface's event for each message it
// queues (which it posts in every process that listens for it, the ACP
// too); the look only catches what no event announced.
#define CIF_EVT_WAIT_TICK 21u

// Seconds between two looks for command-line programs that are gone.
constexpr uint32_t cifapi__tty_check_secs = 300;
// The receive buffer of one completion pass.
constexpr uint32_t cifapi__rcv_buffer_size = 64000;

struct cifapi__chan_node_t {
    cif_channel_dsc_t dsc; // first: the descriptor's address is the node's
    uint64_t seq;
    cifapi__chan_node_t *next;
};

struct cifapi__held_node_t {
    cif_zeb_receiver_t call; // first, as above
    uint64_t seq;
    cifapi__held_node_t *next;
};

struct cifapi__state_t {
    cifapi__chan_node_t *chan_first = nullptr;
    cifapi__chan_node_t *chan_last = nullptr;
    uint32_t chan_count = 0;
    uint64_t chan_seq = 0;
    cifapi__held_node_t *held_first = nullptr;
    cifapi__held_node_t *held_last = nullptr;
    uint32_t held_count = 0;
    uint64_t held_seq = 0;
    uint32_t next_handle = 0;
    bool waiting_for_tids = false;
    uint32_t tty_timer = 0;
    uint32_t wait_timer = 0;
    bool listeners = false; // the event listeners are registered
    bool listening = false; // the first call ran (the terminal check runs)
};

cifapi__state_t cifapi__s;

// The records and every owned field of a held call are plain heap blocks:
// the verbs that fill a call allocate its fields with malloc.
void *cifapi__calloc(size_t size)
{
    void *p = std::calloc(1, size);
    if (p == nullptr) {
        (void)KNL_BUGCHECK("out of memory for the command server's channels");
        std::abort();
    }
    return p;
}

void cifapi__free(void *p)
{
    std::free(p);
}

void cifapi__copy_name(char *out, const char *in)
{
    std::memset(out, 0, CIF_CHANNEL_NAME_SIZE);
    if (in != nullptr)
        std::snprintf(out, CIF_CHANNEL_NAME_MAX + 1, "%s", in);
}

// The next held call after the one of sequence *cursor (list order, which
// is creation order); safe while calls are deleted along the way.
cif_zeb_receiver_t *cifapi__next_held(uint64_t *cursor)
{
    for (cifapi__held_node_t *n = cifapi__s.held_first; n != nullptr; n = n->next)
        if (n->seq > *cursor) {
            *cursor = n->seq;
            return &n->call;
        }
    return nullptr;
}

// A 32-bit handle that no held call has now, never 0.
uint32_t cifapi__new_handle(void)
{
    for (;;) {
        uint32_t h = ++cifapi__s.next_handle;
        if (h != 0 && cifapi_held_call_by_handle(h) == nullptr)
            return h;
    }
}

// True while the call's request is still queued and still the one it was
// (a freed request's storage may hold another request by now).
bool cifapi__requester_here(const cif_zeb_receiver_t *held)
{
    return held->req != nullptr && cifcomserv_req_still_valid(&held->saved, held->req) != nullptr;
}

// Makes the held call's request current; the previous one is returned.
// Its requester may have gone: then nothing is made current and *live is
// false.
cif_cmd_req_t *cifapi__enter(cif_zeb_receiver_t *held, bool *live)
{
    *live = cifapi__requester_here(held);
    cif_cmd_req_t *prev = cifcomserv_get_current_req();
    if (*live)
        cifcomserv_restore_saved_cmd(held->req);
    return prev;
}

void cifapi__leave(cif_cmd_req_t *prev, const cif_zeb_receiver_t *held)
{
    // The previous request is made current again unless it is the call's
    // own (already answered) request.
    (void)cifcomserv_set_current_req(prev == held->req ? nullptr : prev);
}

// Takes the call out of the list and frees it with its owned fields and
// its timer; false when it is not in the list.
bool cifapi__drop(cif_zeb_receiver_t *held)
{
    cifapi__held_node_t *prev = nullptr;
    cifapi__held_node_t *n = cifapi__s.held_first;
    for (; n != nullptr && &n->call != held; prev = n, n = n->next) {
    }
    if (n == nullptr)
        return false;
    if (held->timer_id != 0)
        (void)tim_cancel_timer_id(held->timer_id);
    cifapi__free(held->channel_list_ptr);
    cifapi__free(held->pmsg);
    cifapi__free(held->msgfmt);
    cifapi__free(held->recipients);
    cifapi__free(held->facility_name);
    cifapi__free(held->partition_name);
    if (prev != nullptr)
        prev->next = n->next;
    else
        cifapi__s.held_first = n->next;
    if (cifapi__s.held_last == n)
        cifapi__s.held_last = prev;
    cifapi__s.held_count--;
    ZEB_TRACE(env_sbs_cif, "call %u forgotten", (unsigned)held->handle);
    cifapi__free(n);
    return true;
}

// The call's end: the final reply (the request's latest status) and the
// record.
void cifapi__complete(cif_zeb_receiver_t *held, bool live)
{
    if (live)
        cifcomserv_send_final_reply("");
    held->req = nullptr;
    cifapi__forget_waiter(held);
}

// Milliseconds of the monotonic clock: a receive's time-out is measured
// on it, so that neither a step of the wall clock nor the timer service's
// whole seconds end it early.
int64_t cifapi__now_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Arms the receive timer for what is left of the call's time-out, in the
// timer service's whole seconds rounded up (at least 1).
void cifapi__arm_receive_timer(cif_zeb_receiver_t *held)
{
    if (held->timer_id != 0)
        (void)tim_cancel_timer_id(held->timer_id);
    held->timer_id = 0;
    const int64_t left = held->deadline_ms - cifapi__now_ms();
    const uint32_t secs = left > 0 ? (uint32_t)std::min<int64_t>((left + 999) / 1000, INT32_MAX) : 1;
    // The timer carries the call's handle, never its address.
    (void)tim_set_timer(env_sbs_cif, CIF_EVT_RECEIVE_TIMER, &held->handle, sizeof held->handle, secs,
                        &held->timer_id);
}

// ---- channel waits ---------------------------------------------------------------------

void cifapi__arm_wait_tick(uint32_t secs)
{
    if (cifapi__s.wait_timer != 0)
        (void)tim_cancel_timer_id(cifapi__s.wait_timer);
    cifapi__s.wait_timer = 0;
    (void)tim_set_timer(env_sbs_cif, CIF_EVT_WAIT_TICK, nullptr, 0, secs, &cifapi__s.wait_timer);
}

// The end of a channel wait.  The record goes first: `end` may hold the
// request's next wait.  The channel is closed unless the wait ended with
// its last message; with its requester gone `end` is told not to write,
// else it runs with the request current, and a request still current
// afterwards gets its final reply.
void cifapi__end_wait(cif_zeb_receiver_t *held, zeb_status_t status, bool gone)
{
    bool live = false;
    cif_cmd_req_t *own = held->req;
    cif_cmd_req_t *prev = gone ? cifcomserv_get_current_req() : cifapi__enter(held, &live);
    const cifhold_ops_t ops = held->wait_ops;
    void *ctx = held->wait_ctx;
    const auto channel = static_cast<zeb_channel_t>(held->channel_id);
    (void)cifapi__drop(held);
    if (!live || zeb_sts_failed(status))
        (void)zeb_close_channel(channel, 1);
    if (!live) {
        ZEB_TRACE(env_sbs_cif, "held wait on channel %d ended, its requester is gone", (int)channel);
        ops.end(ctx, status, 1);
    } else {
        ops.end(ctx, status, 0);
        if (cifcomserv_get_current_req() == own)
            cifcomserv_send_final_reply("");
        (void)cifcomserv_set_current_req(prev == own ? nullptr : prev);
    }
    // The server's loop frees what the reply marked.
    evt_stop_dispatch();
}

// Gives a channel wait what its channel has queued, one message after
// another; the wait may end on the way.  Each message starts its time-out
// anew.
void cifapi__look_wait(cif_zeb_receiver_t *held, uint8_t *buffer)
{
    const uint32_t handle = held->handle;
    for (;;) {
        if (!cifapi__requester_here(held)) {
            cifapi__end_wait(held, ZEB_STS_OK, true);
            return;
        }
        const auto channel = static_cast<zeb_channel_t>(held->channel_id);
        const zeb_channel_t list[2] = {channel, 0};
        zeb_channel_t got = channel;
        zeb_msgsb_t sb;
        std::memset(&sb, 0, sizeof sb);
        zeb_status_t sts = zeb_receive_message(&got, 0, list, buffer, cifapi__rcv_buffer_size, 0, &sb);
        if (zeb_sts_same(sts, ZEB_STS_TIMOUT))
            return;
        if (zeb_sts_failed(sts)) {
            cifapi__end_wait(held, sts, false);
            return;
        }
        if (held->timoutms >= 0)
            cifapi__start_receive_timer(held);
        const uint32_t len = sb.msglen < cifapi__rcv_buffer_size ? sb.msglen : cifapi__rcv_buffer_size;
        bool live = false;
        cif_cmd_req_t *prev = cifapi__enter(held, &live);
        const int done = held->wait_ops.message(held->wait_ctx, &sb, reinterpret_cast<const char *>(buffer), len);
        cifapi__leave(prev, held);
        // The routine may have run anything: the call is looked up again.
        held = cifapi_held_call_by_handle(handle);
        if (held == nullptr)
            return;
        if (done != 0) {
            cifapi__end_wait(held, ZEB_STS_OK, false);
            return;
        }
    }
}

// The calls of satisfy_receive, or the channel waits alone.
void cifapi__look(bool waits_only);

void cifapi__cb_wait_tick(uint32_t, uint32_t, void *, uint32_t)
{
    cifapi__s.wait_timer = 0;
    cifapi__look(true);
    if (cifapi_held_count_of(cifapiarn_wait_channel) != 0)
        cifapi__arm_wait_tick(1);
}

void cifapi__cb_timout_expired(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(uint32_t))
        return;
    uint32_t handle = 0;
    std::memcpy(&handle, data, sizeof handle);
    cif_zeb_receiver_t *held = cifapi_held_call_by_handle(handle);
    if (held == nullptr) {
        ZEB_TRACE(env_sbs_cif, "receive timer of call %u: the call has ended", (unsigned)handle);
        return;
    }
    held->timer_id = 0; // fired: nothing to cancel
    // The timer service's seconds may end before the time-out does: the
    // call waits on for the rest.
    const int64_t left = held->deadline_ms - cifapi__now_ms();
    if (left > 0) {
        ZEB_TRACE(env_sbs_cif, "receive timer of call %u fired %" PRId64 " ms early, set again", (unsigned)handle,
                  left);
        cifapi__arm_receive_timer(held);
        return;
    }
    cifapi__pseudo_timer_fire(held);
}

void cifapi__cb_check_window_exists(uint32_t, uint32_t, void *, uint32_t)
{
    cifapi__s.tty_timer = 0;
    cifapi__check_window_exists();
}

zeb_status_t cifapi__cb_acp2csv_msg_arrived(void)
{
    if (cifapi__s.waiting_for_tids) {
        zeb_status_t sts = api_get_tid_allocation_message(0, 0);
        if (sts == ZEB_STS_OK) {
            ZEB_TRACE(env_sbs_cif, "transaction identifiers arrived");
            cifapi__s.waiting_for_tids = false;
        }
    }
    cifapi__free_held_calls();
    cifapi__satisfy_receive();
    return ZEB_STS_OK;
}

void cifapi__cb_acp2csv_evt(uint32_t, uint32_t, void *, uint32_t)
{
    (void)cifapi__cb_acp2csv_msg_arrived();
}

bool cifapi__listen(void)
{
    if (cifapi__s.listeners)
        return true;
    static const evt_listener_t rows[] = {
        {env_sbs_cif, CIF_EVT_RECEIVE_TIMER, cifapi__cb_timout_expired, "env_sbs_cif cif_evt_RECEIVE_timer"},
        {env_sbs_cif, CIF_EVT_TTY_TIMER, cifapi__cb_check_window_exists, "env_sbs_cif cifapi_tty_timer_evt"},
        {env_sbs_cif, CIF_EVT_WAIT_TICK, cifapi__cb_wait_tick, "env_sbs_cif cif_evt_held_wait"},
        {env_sbs_api, API_EVT_ACP2COMSERV_MSG, cifapi__cb_acp2csv_evt, "env_sbs_api API_EVT_ACP2COMSERV_MSG"},
    };
    if (zeb_sts_failed(evt_listen_table(rows, sizeof rows / sizeof rows[0])))
        return false;
    // The command server is served so from its start; any other process
    // that holds calls (the ACP running a command) asks for it now: each
    // message wakes the calls, and their receives never poll, which would
    // run the loop's events inside this handler.
    if (env_get_process_role() != env_role_comserv)
        api_set_served_by_main_loop();
    cifapi__s.listeners = true;
    return true;
}

// A status word of a message's data (zeros past its end).
uint32_t cifapi__data_word(const uint8_t *data, uint32_t len, uint32_t index)
{
    uint32_t w = 0;
    if (len >= (index + 1) * sizeof w)
        std::memcpy(&w, data + index * sizeof w, sizeof w);
    return w;
}

} // namespace

// ---- the channel table -------------------------------------------------------------

cif_channel_dsc_t *cifapi__create_channel(const char *name, const char *recipient, uint32_t term_id,
                                          cif_channel_type_t type)
{
    auto *n = static_cast<cifapi__chan_node_t *>(cifapi__calloc(sizeof(cifapi__chan_node_t)));
    cif_channel_dsc_t *d = &n->dsc;
    d->channel_id = 0;
    d->term_id = term_id;
    const cif_cmd_req_t *req = cifcomserv_get_current_req();
    d->ipchdl = req != nullptr ? req->header.rq_ipchdl : 0;
    cifapi__copy_name(d->zeb_chanam, recipient);
    cifapi__copy_name(d->channel_name, name);
    d->channel_type = type;
    // The owner is alive now (its request is being run): its start time
    // tells it apart from a later process that gets the same pid.
    if (term_id != 0)
        (void)knl_get_pid_start_time((knl_pid_t)term_id, d->owner_start, sizeof d->owner_start);
    n->seq = ++cifapi__s.chan_seq;
    if (cifapi__s.chan_last != nullptr)
        cifapi__s.chan_last->next = n;
    else
        cifapi__s.chan_first = n;
    cifapi__s.chan_last = n;
    cifapi__s.chan_count++;
    ZEB_TRACE(env_sbs_cif, "channel %s created for term_id %u (%u channels)", d->channel_name, (unsigned)term_id,
              (unsigned)cifapi__s.chan_count);
    return d;
}

void cifapi__delete_channel(cif_channel_dsc_t *dsc)
{
    cifapi__chan_node_t *prev = nullptr;
    for (cifapi__chan_node_t *n = cifapi__s.chan_first; n != nullptr; prev = n, n = n->next) {
        if (&n->dsc != dsc)
            continue;
        if (prev != nullptr)
            prev->next = n->next;
        else
            cifapi__s.chan_first = n->next;
        if (cifapi__s.chan_last == n)
            cifapi__s.chan_last = prev;
        cifapi__s.chan_count--;
        ZEB_TRACE(env_sbs_cif, "channel %s (%u) deleted", n->dsc.channel_name, (unsigned)n->dsc.channel_id);
        cifapi__free(n);
        return;
    }
}

int cifapi_channel_visible(const cif_channel_dsc_t *dsc, uint32_t term_id)
{
    return dsc != nullptr && (dsc->term_id == 0 || dsc->term_id == term_id) ? 1 : 0;
}

cif_channel_dsc_t *cifapi_next_channel(uint64_t *cursor)
{
    for (cifapi__chan_node_t *n = cifapi__s.chan_first; n != nullptr; n = n->next)
        if (n->seq > *cursor) {
            *cursor = n->seq;
            return &n->dsc;
        }
    return nullptr;
}

int cifapi_name_matches(const char *name, const char *pattern)
{
    // Channel names match as transaction names do: upper-cased wildcards.
    return cifjnl_match_name(name, pattern);
}

cif_channel_dsc_t *cifapi_find_channel(const char *pattern, uint32_t term_id, int all_windows, uint64_t *cursor)
{
    cif_channel_dsc_t *d;
    while ((d = cifapi_next_channel(cursor)) != nullptr)
        if ((all_windows != 0 || cifapi_channel_visible(d, term_id) != 0) &&
            cifapi_name_matches(d->channel_name, pattern) != 0)
            return d;
    return nullptr;
}

cif_channel_dsc_t *cifapi_channel_by_id(uint32_t channel_id)
{
    for (cifapi__chan_node_t *n = cifapi__s.chan_first; n != nullptr; n = n->next)
        if (n->dsc.channel_id == channel_id)
            return &n->dsc;
    return nullptr;
}

uint32_t cifapi_channel_count(void)
{
    return cifapi__s.chan_count;
}

int cifapi_any_channel_open(void)
{
    return cifapi__s.chan_count != 0 ? 1 : 0;
}

// ---- held calls ------------------------------------------------------------------------

zeb_status_t cifapi_remember_waiter(cif_zeb_receiver_t **out, cif_routine_t routine)
{
    *out = nullptr;
    cif_cmd_req_t *req = cifcomserv_get_current_req();
    if (req == nullptr) {
        // A call is held only for a request that waits for its answer.
        ZEB_TRACE(env_sbs_cif, "no current request to hold routine %u for", (unsigned)routine);
        (void)cif_signal(ZEB_STS_FUNCNOTSUP);
        return ZEB_STS_FUNCNOTSUP;
    }
    auto *n = static_cast<cifapi__held_node_t *>(cifapi__calloc(sizeof(cifapi__held_node_t)));
    cif_zeb_receiver_t *held = &n->call;
    held->routine = routine;
    held->term_id = req->header.term_id;
    held->rq_ipchdl = req->header.rq_ipchdl;
    held->timoutms = -1;
    held->handle = cifapi__new_handle();
    held->saved = req->header;
    held->req = cifcomserv_save_cmd_for_later();
    n->seq = ++cifapi__s.held_seq;
    if (cifapi__s.held_last != nullptr)
        cifapi__s.held_last->next = n;
    else
        cifapi__s.held_first = n;
    cifapi__s.held_last = n;
    cifapi__s.held_count++;
    ZEB_TRACE(env_sbs_cif, "call %u of routine %u held for term_id %u", (unsigned)held->handle, (unsigned)routine,
              (unsigned)held->term_id);
    *out = held;
    return ZEB_STS_OK;
}

void cifapi__forget_waiter(cif_zeb_receiver_t *held)
{
    // A channel wait's context is its command's: its `end` frees it.
    if (held->routine == cifapiarn_wait_channel && cifapi_held_call_by_handle(held->handle) == held) {
        cifapi__end_wait(held, ZEB_STS_OK, true);
        return;
    }
    (void)cifapi__drop(held);
}

void cifapi__trash_a_receiver(zeb_status_t status, cif_zeb_receiver_t *held)
{
    if (held->routine == cifapiarn_wait_channel) {
        cifapi__end_wait(held, status, false);
        return;
    }
    // The call's request is made current for its reply whether or not the
    // caller did; the one current before is current again afterwards.
    bool live = false;
    cif_cmd_req_t *own = held->req;
    cif_cmd_req_t *prev = cifapi__enter(held, &live);
    if (live)
        (void)cif_signal(status);
    cifapi__complete(held, live);
    (void)cifcomserv_set_current_req(prev == own ? nullptr : prev);
}

void cifapi__start_receive_timer(cif_zeb_receiver_t *held)
{
    const int64_t ms = held->timoutms > 0 ? held->timoutms : 1;
    held->deadline_ms = cifapi__now_ms() + ms;
    cifapi__arm_receive_timer(held);
}

void cifapi__pseudo_timer_fire(cif_zeb_receiver_t *held)
{
    cifapi__trash_a_receiver(ZEB_STS_TIMOUT, held);
}

cif_zeb_receiver_t *cifapi_held_call_by_handle(uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (cifapi__held_node_t *n = cifapi__s.held_first; n != nullptr; n = n->next)
        if (n->call.handle == handle)
            return &n->call;
    return nullptr;
}

uint32_t cifapi_held_count(void)
{
    return cifapi__s.held_count;
}

uint32_t cifapi_held_count_of(cif_routine_t routine)
{
    uint32_t n = 0;
    for (const cifapi__held_node_t *h = cifapi__s.held_first; h != nullptr; h = h->next)
        if (h->call.routine == (uint32_t)routine)
            n++;
    return n;
}

void cifapi_hold_channel_wait(zeb_channel_t channel, int32_t timeout_ms, const cifhold_ops_t *ops, void *ctx)
{
    cif_zeb_receiver_t *held = nullptr;
    if (zeb_sts_failed(cifapi_remember_waiter(&held, cifapiarn_wait_channel))) {
        // The routine reports it, as any failure of the wait.
        (void)zeb_close_channel(channel, 1);
        ops->end(ctx, ZEB_STS_FUNCNOTSUP, 0);
        return;
    }
    held->channel_id = static_cast<uint32_t>(channel);
    held->timoutms = timeout_ms < 0 ? -1 : timeout_ms;
    held->wait_ops = *ops;
    held->wait_ctx = ctx;
    (void)cifapi__listen();
    if (held->timoutms >= 0)
        cifapi__start_receive_timer(held);
    ZEB_TRACE(env_sbs_cif, "command waits for channel %d as call %u, the server goes on", (int)channel,
              (unsigned)held->handle);
    // What arrived before the wait was held is taken at once.
    cifapi__arm_wait_tick(0);
}

int cifapi__api_needs_acp_tids(void)
{
    if (cifapi__s.waiting_for_tids)
        return 1;
    uint32_t sent = 0;
    zeb_status_t sts = api_prepare_for_tid_creation(&sent);
    if (zeb_sts_failed(sts)) {
        // Asking could not be sent (no ACP): the call goes ahead and gets
        // the API's own answer instead of waiting for ever.
        ZEB_TRACE(env_sbs_cif, "sts, %.128s", err_get_code_text(sts));
        return 0;
    }
    if (sent != 0) {
        cifapi__s.waiting_for_tids = true;
        return 1;
    }
    return 0;
}

void cifapi__free_held_calls(void)
{
    uint64_t cursor = 0;
    cif_zeb_receiver_t *held;
    while ((held = cifapi__next_held(&cursor)) != nullptr) {
        const uint32_t r = held->routine;
        if (r != cifapiarn_broadcast_event && r != cifapiarn_ext_broadcast_event && r != cifapiarn_reply_to_client &&
            r != cifapiarn_send_to_server && r != cifapiarn_start_tx)
            continue;
        if ((r == cifapiarn_send_to_server || r == cifapiarn_start_tx) && cifapi__api_needs_acp_tids() != 0)
            continue;
        bool live = false;
        cif_cmd_req_t *prev = cifapi__enter(held, &live);
        if (!live) {
            // Its requester went away: nobody waits for the answer.
            cifapi__complete(held, false);
            continue;
        }
        const auto ch = (zeb_channel_t)held->channel_id;
        zeb_status_t sts = ZEB_STS_OK;
        switch (r) {
        case cifapiarn_broadcast_event:
            sts = zeb_broadcast_event(ch, held->aflags, held->pmsg, held->msglen, held->event_nr, held->recipients,
                                      held->msgfmt);
            break;
        case cifapiarn_ext_broadcast_event:
            sts = zeb_ext_broadcast_event(ch, held->aflags, held->pmsg, held->msglen, held->event_nr,
                                          held->recipients, held->msgfmt, held->timoutms);
            break;
        case cifapiarn_reply_to_client:
            sts = zeb_reply_to_client(ch, held->aflags, held->pmsg, held->msglen, held->msgfmt);
            break;
        case cifapiarn_send_to_server:
            sts = zeb_send_to_server(ch, held->aflags, held->pmsg, held->msglen, held->msgfmt);
            break;
        default: {
            const void *join = nullptr;
            if ((held->aflags & 4u) != 0)
                join = held->klvn_tid;
            else if ((held->aflags & 1u) != 0)
                join = &held->zeb_tid;
            else if ((held->aflags & 2u) != 0)
                join = &held->xa_tid;
            sts = zeb_start_tx(ch, held->aflags, held->timoutms, join);
            break;
        }
        }
        if (sts == ZEB_STS_TIMOUT && r != cifapiarn_start_tx) {
            cifapi__leave(prev, held);
            continue;
        }
        (void)cif_signal(sts);
        cif_cmd_req_t *own = held->req;
        cifapi__complete(held, true);
        (void)cifcomserv_set_current_req(prev == own ? nullptr : prev);
    }
}

void cifapi__satisfy_receive(void)
{
    cifapi__look(false);
}

namespace {

void cifapi__look(bool waits_only)
{
    uint8_t *buffer = nullptr;
    uint64_t cursor = 0;
    cif_zeb_receiver_t *held;
    while ((held = cifapi__next_held(&cursor)) != nullptr) {
        const uint32_t r = held->routine;
        if (r == cifapiarn_wait_channel) {
            if (buffer == nullptr)
                buffer = static_cast<uint8_t *>(cifapi__calloc(cifapi__rcv_buffer_size));
            cifapi__look_wait(held, buffer);
            continue;
        }
        if (waits_only || (r != cifapiarn_receive_message && r != cifapiarn_set_info &&
                           r != cifapiarn_create_partition && r != cifapiarn_delete_partition))
            continue;
        if (!cifapi__requester_here(held)) {
            // Its requester went away: nobody waits for the message.
            cifapi__forget_waiter(held);
            continue;
        }
        if (held->channel_list_ptr == nullptr)
            continue;
        if (buffer == nullptr)
            buffer = static_cast<uint8_t *>(cifapi__calloc(cifapi__rcv_buffer_size));
        zeb_channel_t got = 0;
        zeb_msgsb_t sb;
        std::memset(&sb, 0, sizeof sb);
        zeb_status_t sts = zeb_receive_message(&got, 0, reinterpret_cast<const zeb_channel_t *>(held->channel_list_ptr),
                                               buffer, cifapi__rcv_buffer_size, 0, &sb);
        if (sts == ZEB_STS_TIMOUT) {
            if (r != cifapiarn_receive_message || held->timoutms == -1 || held->timer_id != 0)
                continue;
            if (held->timoutms < 1000)
                cifapi__pseudo_timer_fire(held);
            continue;
        }
        const bool received = zeb_sts_ok(sts);
        const uint32_t len = received ? (sb.msglen < cifapi__rcv_buffer_size ? sb.msglen : cifapi__rcv_buffer_size) : 0;
        cif_channel_dsc_t *dsc = received ? cifapi_channel_by_id((uint32_t)got) : nullptr;
        bool live = false;
        cif_cmd_req_t *prev = cifapi__enter(held, &live);
        if (held->timer_id != 0) {
            (void)tim_cancel_timer_id(held->timer_id);
            held->timer_id = 0;
        }
        cif_cmd_req_t *own = held->req;
        if (r == cifapiarn_receive_message) {
            (void)cif_signal(sts);
            if (dsc != nullptr) {
                cifapi_print_message(dsc->channel_name, held->type, buffer, &sb);
                if (sb.msgtype == zeb_mt_closed)
                    cifapi__delete_channel(dsc);
            }
        } else if (!received) {
            (void)cif_signal(sts);
        } else if (r == cifapiarn_set_info) {
            const auto status = (zeb_status_t)cifapi__data_word(buffer, len, 0);
            if (status == ZEB_STS_NOSUCHFAC) {
                (void)cif_signal(status, {held->facility_name != nullptr ? held->facility_name : ""});
            } else if (status == ZEB_STS_SETTRANDONE) {
                (void)cif_signal(status, {(int32_t)cifapi__data_word(buffer, len, 2),
                                          held->partition_name != nullptr ? held->partition_name : "",
                                          held->facility_name != nullptr ? held->facility_name : ""});
            } else {
                (void)cif_signal(status);
            }
            if (sb.msgtype != zeb_mt_closed) {
                // More answers follow; the call waits for its closed message.
                cifapi__leave(prev, held);
                continue;
            }
        } else {
            (void)cif_signal((zeb_status_t)cifapi__data_word(buffer, len, 0));
        }
        cifapi__complete(held, live);
        (void)cifcomserv_set_current_req(prev == own ? nullptr : prev);
    }
    cifapi__free(buffer);
}

} // namespace

// ---- clean-ups ---------------------------------------------------------------------------

void cifapi_cleanup_after_prc_death(uint32_t ipchdl)
{
    if (ipchdl == 0)
        return;
    uint64_t cursor = 0;
    cif_zeb_receiver_t *held;
    while ((held = cifapi__next_held(&cursor)) != nullptr) {
        if (held->rq_ipchdl != ipchdl)
            continue;
        ZEB_TRACE(env_sbs_cif, "call %u ends: its requester %u is gone", (unsigned)held->handle, (unsigned)ipchdl);
        // A command's wait ends quietly: its next step (a sample's next
        // part) would only ask the ACP for nobody.
        if (held->routine == cifapiarn_wait_channel)
            cifapi__forget_waiter(held);
        else
            cifapi__trash_a_receiver(ZEB_STS_NOACP, held);
    }
}

void cifapi_cleanup_after_acp_death(void)
{
    uint64_t cursor = 0;
    cif_zeb_receiver_t *held;
    while ((held = cifapi__next_held(&cursor)) != nullptr)
        cifapi__trash_a_receiver(ZEB_STS_NOACP, held);
    while (cifapi__s.chan_first != nullptr) {
        cif_channel_dsc_t *d = &cifapi__s.chan_first->dsc;
        // The ACP that knew the channel is gone: a failing close is expected
        // and not reported.
        (void)zeb_close_channel((zeb_channel_t)d->channel_id, 0);
        cifapi__delete_channel(d);
    }
    cifapi__s.waiting_for_tids = false;
    detach_from_dead_acp();
}

void cifapi__check_window_exists(void)
{
    uint64_t cursor = 0;
    cif_channel_dsc_t *d;
    while ((d = cifapi_next_channel(&cursor)) != nullptr) {
        if (d->term_id == 0)
            continue;
        // The pid with its start time: a new process that got the pid of a
        // user who is gone does not keep that user's channels.
        char registered[64];
        std::snprintf(registered, sizeof registered, "%u%s", (unsigned)d->term_id, d->owner_start);
        if (knl_pid_matches((knl_pid_t)d->term_id, registered) != 0)
            continue;
        ZEB_TRACE(env_sbs_cif, "channel %s: its owner %u is gone", d->channel_name, (unsigned)d->term_id);
        (void)zeb_close_channel((zeb_channel_t)d->channel_id, 0);
        cifapi__delete_channel(d);
    }
    if (cifapi__s.listening) {
        if (cifapi__s.tty_timer != 0)
            (void)tim_cancel_timer_id(cifapi__s.tty_timer);
        (void)tim_set_timer(env_sbs_cif, CIF_EVT_TTY_TIMER, nullptr, 0, cifapi__tty_check_secs, &cifapi__s.tty_timer);
    }
}

// ---- start and end ---------------------------------------------------------------------

void cifapi_first_call(void)
{
    if (!cifapi__listen())
        return;
    cifapi__s.listening = true;
    cifapi__check_window_exists();
}

void cifapi_last_call(void)
{
    while (cifapi__s.held_first != nullptr)
        cifapi__forget_waiter(&cifapi__s.held_first->call);
    while (cifapi__s.chan_first != nullptr)
        cifapi__delete_channel(&cifapi__s.chan_first->dsc);
    if (cifapi__s.tty_timer != 0)
        (void)tim_cancel_timer_id(cifapi__s.tty_timer);
    cifapi__s.tty_timer = 0;
    if (cifapi__s.wait_timer != 0)
        (void)tim_cancel_timer_id(cifapi__s.wait_timer);
    cifapi__s.wait_timer = 0;
    cifapi__s.waiting_for_tids = false;
}

// ---- SHOW CHANNEL ----------------------------------------------------------------------

void cifapi_show_channel(void)
{
    char pattern[CDU_VALUE_SIZE] = "";
    (void)cifutil_get_value_upcase("CHANNEL_NAME", pattern);
    if (pattern[0] == '\0')
        std::snprintf(pattern, sizeof pattern, "*");
    const int all = cli_present("ALL_WINDOWS") == 1 ? 1 : 0;
    const cif_cmd_req_t *req = cifcomserv_get_current_req();
    const uint32_t term_id = req != nullptr ? req->header.term_id : 0;
    write_string(1, "Channels:\n\n");
    char heading[40];
    std::snprintf(heading, sizeof heading, "%-31s", "Channel name");
    cifapi_print_field("Owner pid", "Channel type", heading);
    uint32_t listed = 0;
    uint64_t cursor = 0;
    cif_channel_dsc_t *d;
    while ((d = cifapi_find_channel(pattern, term_id, all, &cursor)) != nullptr) {
        char name[40];
        char owner[16];
        std::snprintf(name, sizeof name, "%-32s", d->channel_name);
        std::snprintf(owner, sizeof owner, "%u", (unsigned)d->term_id);
        cifapi_print_field(owner, d->channel_type == server_chnl ? "server" : "client", name);
        listed++;
    }
    write_string(1, "\n\n");
    if (listed == 0)
        (void)cif_signal(ZEB_STS_NOSUCHCHN, {static_cast<const char *>(pattern)});
}

// ---- verb routines ---------------------------------------------------------------------

zeb_status_t cifverb_show_channel(void);

// The channels live in the user's command server.
zeb_status_t cifverb_show_channel(void)
{
    return perform_in(CIF_PLACE_SERVER, cifapi_show_channel, CIF_MODE_DIRECT, 0);
}
