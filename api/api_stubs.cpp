// Stand-ins of the application library's modules until each is built; each
// group goes when its module arrives.
#include "api/api_lib.h"
#include "fct/fct.h"

// ==== api_start.cpp ====
static api_glo_t api__glo_stub;
api_glo_t *api_glo(void) { return &api__glo_stub; }
void api_first_call(void) {}
void api_first_call_as_acp(void) {}
void api_last_call(void) {}
#ifdef ZEB_FAULT_INJECTION
#include <vector>
static api_test_send_fn_t api__test_send_stub;
void api_test_set_send_capture(api_test_send_fn_t fn) { api__test_send_stub = fn; }
#endif
zeb_status_t api__startup(void)
{
#ifdef ZEB_FAULT_INJECTION
    if (api__test_send_stub)
        return ZEB_STS_OK;
#endif
    return ZEB_STS_NOACP;
}
void api__log_startup_error(zeb_status_t, const char *, uint32_t, const char *) {}
zeb_status_t api_send_n_message(uint32_t evtcod, const ipc_piece_t *pieces)
{
#ifdef ZEB_FAULT_INJECTION
    if (api__test_send_stub) {
        std::vector<uint8_t> body;
        for (const ipc_piece_t *p = pieces; p->ptr; ++p)
            body.insert(body.end(), (const uint8_t *)p->ptr, (const uint8_t *)p->ptr + p->len);
        return api__test_send_stub(evtcod, body.data(), (uint32_t)body.size());
    }
#else
    (void)evtcod;
    (void)pieces;
#endif
    return ZEB_STS_NOACP;
}
zeb_status_t api_send_n_message_wrap(uint32_t evtcod, const void *data, uint32_t len)
{
    ipc_piece_t p[2] = {{data, len}, {nullptr, 0}};
    return api_send_n_message(evtcod, p);
}
void api_set_active_in_comserver(void) {}
void api__reset_after_acp_death(void) {}
zeb_status_t api__refresh_acp_status(void) { return ZEB_STS_NOACP; }
void detach_from_dead_acp(void) {}
uint32_t get_acp_pid(void) { return 0; }
uint32_t get_acp_ipchdl(void) { return 0; }
uint32_t get_acp_ipclock(void) { return 0; }
void api__cb_ipc_lost(uint32_t, uint32_t, void *, uint32_t) {}
void map_process_counters(const void *, uint32_t) {}
int api__counters_mapped(void) { return 0; }
zeb_status_t report_zlib_err(int, const char *, uint32_t, const char *) { return ZEB_STS_Z_OTHER; }
uint8_t *api__CompressAllocateBuffer(void) { return nullptr; }
void api__fill_request_header(void *, uint32_t) {}

// ==== api_chan.cpp ====
zeb_status_t api_open_channel_body(zeb_channel_t *channel, uint32_t, const char *, const char *, const uint8_t *,
                                   const char *, uint32_t, const zeb_keyseg_t *)
{
    if (channel)
        *channel = 0;
    return ZEB_STS_NOACP;
}
zeb_status_t api_close_channel_body(zeb_channel_t, uint32_t) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_panic_close_channel(uint32_t, uint32_t, zeb_status_t, int32_t) { return ZEB_STS_OK; }
uint32_t api_allocate_new_channel_v2(uint32_t, void *) { return 0; }
void api__release_channel(uint32_t) {}
void api__channel_shutdown_afterburn(uint32_t, uint32_t) {}
void api__tx_afterburn(uint32_t, uint32_t, const zeb_tid_t *) {}
zeb_status_t api_get_channel_flags(uint32_t *flags, uint32_t)
{
    *flags = 0;
    return ZEB_STS_INVCHANNEL;
}
void api_set_channel_xid(uint32_t, const zeb_xid_t *) {}
uint32_t api__chan_kind(uint32_t) { return 0; }

// ==== api_rcv.cpp ====
void api_cb_AAM(uint32_t, uint32_t, void *, uint32_t) {}
zeb_status_t api_receive_message_body(zeb_channel_t *, uint32_t, const zeb_channel_t *, void *, uint32_t, int32_t,
                                      zeb_msgsb_t *)
{
    return ZEB_STS_INVCHANNEL;
}
zeb_status_t api_receive_selected_message(uint32_t, int32_t, zeb_channel_t *, uint32_t, void *, uint32_t,
                                          const zeb_channel_t *, zeb_msgsb_t *)
{
    return ZEB_STS_TIMOUT;
}
zeb_status_t api__check_timeout_or_complete(int32_t, const zeb_channel_t *) { return ZEB_STS_TIMOUT; }
zeb_status_t api_poll_for_msgs(int32_t) { return ZEB_STS_TIMOUT; }
void api_queue_dtx_completed(uint32_t) {}
void api__queue_local_msg(const void *, uint32_t) {}
void api__drop_channel_entries(uint32_t, uint32_t, const zeb_tid_t *) {}
void api__add_deleted_tx(uint32_t, const zeb_tid_t *) {}
int api__find_aborted_tx_on_chan(const zeb_tid_t *, uint32_t) { return 0; }
void api__stop_poll_thread(void) {}
void api__ensure_poll_thread(void) {}

// ==== api_entry.cpp ====
extern "C" {
ZEB_EXPORT zeb_status_t zeb_open_channel(zeb_channel_t *channel, uint32_t flags, const char *facility,
                                         const char *recipient, const uint8_t *event_list, const char *access,
                                         uint32_t nsegs, const zeb_keyseg_t *segs)
{
    return api_open_channel_body(channel, flags, facility, recipient, event_list, access, nsegs, segs);
}
ZEB_EXPORT zeb_status_t zeb_close_channel(zeb_channel_t channel, uint32_t flags)
{
    return api_close_channel_body(channel, flags);
}
ZEB_EXPORT zeb_status_t zeb_receive_message(zeb_channel_t *channel, uint32_t flags, const zeb_channel_t *list,
                                            void *buffer, uint32_t buflen, int32_t timeout_ms, zeb_msgsb_t *msgsb)
{
    return api_receive_message_body(channel, flags, list, buffer, buflen, timeout_ms, msgsb);
}
ZEB_EXPORT zeb_status_t zeb_start_tx(zeb_channel_t channel, uint32_t flags, int32_t timeout_ms, const void *join_id)
{
    return zeb_start_tx_v3(channel, flags, timeout_ms, join_id);
}
ZEB_EXPORT zeb_status_t zeb_send_to_server(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                           const char *format)
{
    return api_send_to_server_body(channel, flags, data, len, format);
}
ZEB_EXPORT zeb_status_t zeb_reply_to_client(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                            const char *format)
{
    return api_reply_to_client_body(channel, flags, data, len, format);
}
ZEB_EXPORT zeb_status_t zeb_accept_tx(zeb_channel_t channel, uint32_t flags, int32_t reason)
{
    return api__accept_tx(channel, flags, reason);
}
ZEB_EXPORT zeb_status_t zeb_prepare_tx(zeb_channel_t channel, uint32_t flags, int32_t reason, const void *data,
                                       uint32_t len)
{
    return api_prepare_tx(channel, flags, reason, data, len, 0);
}
ZEB_EXPORT zeb_status_t zeb_reject_tx(zeb_channel_t channel, uint32_t flags, int32_t reason)
{
    return api_reject_tx(channel, flags, reason, 0);
}
ZEB_EXPORT zeb_status_t zeb_get_tid(zeb_channel_t channel, uint32_t flags, void *tid)
{
    return api_get_tid_body(channel, flags, tid);
}
ZEB_EXPORT zeb_status_t zeb_broadcast_event(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                            uint32_t evtnum, const char *recipient, const char *format)
{
    return api_broadcast_event_body(channel, flags, data, len, evtnum, recipient, format, -1);
}
ZEB_EXPORT zeb_status_t zeb_ext_broadcast_event(zeb_channel_t channel, uint32_t flags, const void *data,
                                                uint32_t len, uint32_t evtnum, const char *recipient,
                                                const char *format, int32_t timeout_ms)
{
    return api_broadcast_event_body(channel, flags, data, len, evtnum, recipient, format, timeout_ms);
}
ZEB_EXPORT zeb_status_t zeb_set_user_handle(zeb_channel_t channel, uint32_t usrhdl)
{
    return api_set_user_handle_body(channel, usrhdl);
}
ZEB_EXPORT zeb_status_t zeb_set_user_context(zeb_channel_t channel, void *context)
{
    return api_set_user_context_body(channel, context);
}
ZEB_EXPORT void *zeb_get_user_context(zeb_channel_t channel) { return api_get_user_context_body(channel); }
ZEB_EXPORT zeb_status_t zeb_set_wakeup(zeb_wakeup_fn_t routine) { return api_set_wakeup_body(routine); }
ZEB_EXPORT int32_t zeb_get_txi(void) { return 0; }
ZEB_EXPORT int32_t zeb_set_txi(void) { return 0; }
}
