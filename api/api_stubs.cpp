// Stand-ins of the application library's modules until each is built; each
// group goes when its module arrives.
#include "api/api_lib.h"
#include "fct/fct.h"

// ==== api_tx.cpp ====
zeb_status_t zeb_start_tx_v3(zeb_channel_t, uint32_t, int32_t, const void *) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_send_to_server_body(zeb_channel_t, uint32_t, const void *, uint32_t, const char *)
{
    return ZEB_STS_INVCHANNEL;
}
zeb_status_t api_reply_to_client_body(zeb_channel_t, uint32_t, const void *, uint32_t, const char *)
{
    return ZEB_STS_INVCHANNEL;
}
zeb_status_t api__accept_tx(zeb_channel_t, uint32_t, int32_t) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_dtx_accept_tx(zeb_channel_t) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_prepare_tx(zeb_channel_t, uint32_t, int32_t, const void *, uint32_t, uint32_t)
{
    return ZEB_STS_INVCHANNEL;
}
zeb_status_t api_reject_tx(zeb_channel_t, uint32_t, int32_t, uint32_t) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_get_tid_body(zeb_channel_t, uint32_t, void *) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api__create_txid(uint32_t) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_prepare_for_tid_creation(uint32_t *sent)
{
    *sent = 0;
    return ZEB_STS_OK;
}
zeb_status_t api_get_tid_allocation_message(uint32_t, int32_t) { return ZEB_STS_TIMOUT; }
zeb_status_t api__send_tx_ack_if_reqd(uint32_t, uint32_t) { return ZEB_STS_OK; }
zeb_status_t api__send_any_pending_tx_acks(const zeb_channel_t *) { return ZEB_STS_OK; }
zeb_status_t api__wait_for_fct_credit(uint32_t, uint32_t, uint32_t, uint32_t, int32_t, uint32_t)
{
    return ZEB_STS_OK;
}
zeb_status_t api__CheckXaStarted(zeb_channel_t *) { return ZEB_STS_NOXACHAN; }
void api_LogReject(const zeb_tid_t *, uint32_t, int32_t, zeb_status_t) {}
void api__note_tx_start(uint32_t) {}
void api__note_tx_end(uint32_t, const zeb_tid_t *) {}
int api__xid_valid(const zeb_xid_t *) { return 1; }

// ==== api_brd.cpp ====
zeb_status_t api_broadcast_event_body(zeb_channel_t, uint32_t, const void *, uint32_t, uint32_t, const char *,
                                      const char *, int32_t)
{
    return ZEB_STS_INVCHANNEL;
}
zeb_status_t api_set_user_handle_body(zeb_channel_t, uint32_t) { return ZEB_STS_INVCHANNEL; }
zeb_status_t api_set_user_context_body(zeb_channel_t, void *) { return ZEB_STS_INVCHANNEL; }
void *api_get_user_context_body(zeb_channel_t) { return nullptr; }
zeb_status_t api_set_wakeup_body(zeb_wakeup_fn_t) { return ZEB_STS_OK; }
const char *zeb_error_text_v3(zeb_status_t) { return ""; }

