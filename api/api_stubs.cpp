// Stand-ins of the application library's modules until each is built; each
// group goes when its module arrives.
#include "api/api_lib.h"
#include "fct/fct.h"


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

