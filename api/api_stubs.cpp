// Stand-ins of the application library's modules until each is built; each
// group goes when its module arrives.
#include "api/api_lib.h"
#include "fct/fct.h"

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

