// Broadcasts from an application's channel and the per-channel settings:
// user handle, user context and the wakeup routine.
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "api/api_tx_int.h"

#include "fct/fct.h"
#include "knl/knl_ipc.h"
#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/env.h"

#include <cstring>

namespace {

// The test below looks at the low byte only, and that byte is what gets sent: 250 passes, 251 is
// refused, and 506 (0x1FA) goes out as 250.
#define API_BRD_MAX_EVTNUM 251u /* event numbers 251-255 are list markers */

// Checks the arguments, packs the data, waits for permission to send, then hands the message over
// as a list of pieces. *compressed and *sent_bytes are written only on success, so the caller must
// preset them.
zeb_status_t api__broadcast(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                            uint32_t evtnum, const char *recipient, const char *format, int32_t timeout_ms,
                            int *timed_out, int *compressed, uint32_t *sent_bytes)
{
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (flags != 0)
        return ZEB_STS_INVFLAGS;
    if ((evtnum & 0xFFu) >= API_BRD_MAX_EVTNUM)
        return ZEB_STS_INVEVTNUM;
    api_glo_t *g = api_glo();
    uint32_t fmt_bytes = 1;
    uint8_t *packed = nullptr;
    uint32_t send_len = len;
    // A non-null packed means the compressed copy is sent and send_len is its length. From here on
    // each way out has to free it.
    sts = api__pack_data(s, data, len, format, g->event_threshold, g->event_level, &fmt_bytes, &packed, &send_len);
    if (!zeb_sts_ok(sts))
        return sts;
    const int compress = packed != nullptr;
    const int server = (s->flags & ZEB_OPE_SERVER) != 0;
    api_brd_hdr_t h;
    // The zero fill matters for recipient: a NULL one stays empty, and the strncpy below stops one
    // byte short, so a longer name is cut and still ends in NUL.
    std::memset(&h, 0, sizeof h);
    h.compressed = compress ? 1 : 0;
    h.evtnum = (uint8_t)(evtnum & 0xFFu);
    if (recipient != nullptr)
        std::strncpy(h.recipient, recipient, sizeof h.recipient - 1);
    // The size asked for is the whole message, header and format text included, with the data at
    // its packed length. The direction follows the channel's kind.
    sts = api__wait_to_send(s, channel, server ? fct_fctl_brd_be_to_tr : fct_fctl_brd_fe_to_tr,
                            (uint32_t)sizeof h + fmt_bytes + send_len, timeout_ms, timed_out);
    if (!zeb_sts_ok(sts)) {
        api__free_compressed(packed);
        return sts;
    }
    // The channel can end during the wait: api__channel_shutdown_afterburn clears in_use and
    // api_panic_close_channel sets close_pending. Either way nothing is sent.
    if (!s->in_use || s->close_pending) {
        api__free_compressed(packed);
        return ZEB_STS_CLOSEPEND;
    }
    // The header's channel word is filled after the wait: the slot is the
    // same one (checked above), and its facility id may have come meanwhile.
    api__fill_request_header(&h.hdr, (uint32_t)channel);
    // Room for header, format text, data and the NULL piece that ends the list. Without data the
    // third piece is left out.
    ipc_piece_t p[4];
    uint32_t n = 0;
    p[n++] = {&h, sizeof h};
    p[n++] = {api__format_text(format), fmt_bytes};
    const void *body = compress ? (const void *)packed : data;
    if (body != nullptr && send_len != 0)
        p[n++] = {body, send_len};
    p[n] = {nullptr, 0};
    sts = api_send_n_message(server ? API_EVT_SRV2ACP_BROADCAST : API_EVT_REQ2ACP_BROADCAST, p);
    // The piece list points into packed, so it is freed only after the send has returned, whatever
    // the result.
    api__free_compressed(packed);
    if (!zeb_sts_ok(sts))
        return sts;
    *compressed = compress;
    *sent_bytes = (uint32_t)sizeof h + fmt_bytes + send_len;
    return ZEB_STS_OK;
}

// Pointers to the counter fields of one call, so the plain and the extended broadcast share the
// same counting code. Index 0 is client and 1 is server; failures are not split by kind.
struct api__brd_counters_t {
    uint32_t rsc_prc_cntr_t::*fail;
    uint32_t rsc_prc_cntr_t::*succ[2]; /* client, server */
    uint32_t rsc_prc_cntr_t::*bytes[2];
    uint32_t rsc_prc_cntr_t::*raw[2];
    uint32_t rsc_prc_cntr_t::*compressed[2];
};

#define API__BRD_CNT(call)                                                                                        \
    {                                                                                                             \
        &rsc_prc_cntr_t::call##_fail, {&rsc_prc_cntr_t::call##_cli_succ, &rsc_prc_cntr_t::call##_srv_succ},       \
            {&rsc_prc_cntr_t::call##_cli_bytes, &rsc_prc_cntr_t::call##_srv_bytes},                               \
            {&rsc_prc_cntr_t::call##_cli_bytes_raw, &rsc_prc_cntr_t::call##_srv_bytes_raw},                       \
            {&rsc_prc_cntr_t::call##_cli_compressed, &rsc_prc_cntr_t::call##_srv_compressed},                     \
    }
constexpr api__brd_counters_t api__brd_cnt = API__BRD_CNT(zeb_broadcast_event);
constexpr api__brd_counters_t api__ext_brd_cnt = API__BRD_CNT(zeb_ext_broadcast_event);
#undef API__BRD_CNT

} // namespace

// Runs the broadcast and does its counting. Successes are booked by channel kind, failures in one
// counter per call form.
zeb_status_t api_broadcast_event_body(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                      uint32_t evtnum, const char *recipient, const char *format, int32_t timeout_ms)
{
    // The plain call waits without limit; the extended one passes its own
    // time-out (so an extended call with -1 counts as a plain one).
    const int ext = timeout_ms != -1;
    const api__brd_counters_t &k = ext ? api__ext_brd_cnt : api__brd_cnt;
    int timed_out = 0;
    int compressed = 0;
    uint32_t bytes = 0;
    zeb_status_t sts = api__broadcast(channel, flags, data, len, evtnum, recipient, format, timeout_ms, &timed_out,
                                      &compressed, &bytes);
    api_release_held_output(); // a credit request whose broadcast was not made
    rsc_prc_cntr_t *c = api__cnt();
    if (!zeb_sts_ok(sts)) {
        // A failure that is not a time-out is always counted. A time-out counts only for the
        // extended call, and there only while in_comserver is 0.
        if (!timed_out || (ext && !api_glo()->in_comserver))
            c->*k.fail += 1;
        return sts;
    }
    // Indexing by channel relies on the check api__broadcast has already passed, so this must stay
    // below the failure return.
    const int kind = (api_glo()->chan[channel].flags & ZEB_OPE_SERVER) ? 1 : 0;
    // With 1000 bytes of data packed to 300 and fmt_bytes 1, bytes grows by the header size plus
    // 301, while raw grows by 1000.
    c->*k.bytes[kind] += bytes;
    c->*k.raw[kind] += len;
    if (compressed)
        c->*k.compressed[kind] += 1;
    c->*k.succ[kind] += 1;
    return ZEB_STS_OK;
}

// Unlike api_set_wakeup_body, this does not start the process up: before the start the answer is
// ZEB_STS_INVCHANNEL. The handle cannot change while a transaction is active on the channel.
zeb_status_t api_set_user_handle_body(zeb_channel_t channel, uint32_t usrhdl)
{
    api_glo_t *g = api_glo();
    rsc_prc_cntr_t *c = api__cnt();
    zeb_status_t sts = ZEB_STS_OK;
    // The range test has to come first, because the branches after it index the channel table.
    if (g->last_calls_done || !g->started || channel < 1 || channel > ZEB_MAX_CHANNELS)
        sts = ZEB_STS_INVCHANNEL;
    else if (!g->chan[channel].in_use || !g->chan[channel].opened)
        sts = ZEB_STS_CHANOTOPE;
    else if (g->chan[channel].tx_active)
        sts = ZEB_STS_TXACTIVE;
    if (!zeb_sts_ok(sts)) {
        c->zeb_set_user_handle_fail++;
        return sts;
    }
    api_chan_t *s = &g->chan[channel];
    s->usrhdl = usrhdl;
    if (s->flags & ZEB_OPE_SERVER)
        c->zeb_set_user_handle_srv_succ++;
    else
        c->zeb_set_user_handle_cli_succ++;
    return ZEB_STS_OK;
}

// Needs only in_use, not opened, so a context can be set right after the open call. It replaces
// the address of the caller's channel variable, which api_open_channel_body stores as the first
// context.
zeb_status_t api_set_user_context_body(zeb_channel_t channel, void *context)
{
    api_glo_t *g = api_glo();
    if (channel < 1 || channel > ZEB_MAX_CHANNELS || !g->chan[channel].in_use)
        return ZEB_STS_INVCHANNEL;
    g->chan[channel].user_context = context;
    return ZEB_STS_OK;
}

// NULL is the answer both for a channel that does not qualify and for a context that was set to
// NULL; callers cannot tell them apart.
void *api_get_user_context_body(zeb_channel_t channel)
{
    api_glo_t *g = api_glo();
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return nullptr;
    // Releasing a slot clears in_use but leaves close_pending and the context;
    // api_allocate_new_channel_v2 wipes both on reuse.
    const api_chan_t *s = &g->chan[channel];
    // A channel released by its closed message keeps its context until the
    // slot is reused, so the application can still find its own record.
    if (s->in_use || s->close_pending)
        return s->user_context;
    return nullptr;
}

namespace {

// Entries are counted before the routine and exits after it, so a difference between the two shows
// a call that has not returned.
void api__wakeup_wrapper(void)
{
    zeb_wakeup_fn_t fn = api_glo()->wakeup;
    rsc_prc_cntr_t *c = api__cnt();
    c->zeb_api_wakeup_entries++;
    if (fn != nullptr)
        fn();
    c->zeb_api_wakeup_exits++;
}

} // namespace

// Starts the process up if needed, then stores the routine; NULL takes it away again.
zeb_status_t api_set_wakeup_body(zeb_wakeup_fn_t routine)
{
    api_glo_t *g = api_glo();
    rsc_prc_cntr_t *c = api__cnt();
    if (g->last_calls_done) {
        c->zeb_set_wakeup_fail++;
        return ZEB_STS_INVCHANNEL;
    }
    if (!g->started) {
        zeb_status_t sts = api__startup();
        if (!zeb_sts_ok(sts)) {
            api__log_startup_error(sts, __FILE__, __LINE__, "zeb_set_wakeup");
            c->zeb_set_wakeup_fail++;
            return sts;
        }
    }
    // Stored before the wrapper is installed, since the wrapper looks the routine up here at each
    // call. In roles other than application it is stored but no wrapper is installed.
    g->wakeup = routine;
    if (env_get_process_role() == env_role_application)
        knl_ipc_set_wakeup(routine != nullptr ? api__wakeup_wrapper : nullptr);
    c->zeb_set_wakeup_succ++;
    return ZEB_STS_OK;
}
