/* Application interface, ACP side: the messages the ACP sends to an
   application (api_acp2app_msg_t), the delivery layer every such message
   goes through, and the check of what applications send.  (Owners:
   api_dlv.cpp for delivery and the check, api_acp.cpp for broadcast
   events to channels.) */
#ifndef ZEB_API_API_H
#define ZEB_API_API_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

#include <cstddef>
#include <cstdint>

struct ncf_fdb_t;

/* Event codes of subsystem api (14) that exist so far. */
enum api_evt_t : uint32_t {
    API_EVT_ACP2APP_MSG = 1,
    API_EVT_REQ2ACP_OPEN = 2,
    API_EVT_REQ2ACP_CLOSE = 3,
    API_EVT_SRV2ACP_OPEN = 14,
    API_EVT_SRV2ACP_CLOSE = 15,
    API_EVT_APP2ACP_SET = 22, /* managed-object set request (rsc_api_set_partition for partitions) */
};

/* Message types (zeb_msg_type_t) sent so far. */
#define API_MT_ZEB_EVENT 5u
#define API_MT_OPENED 9u
#define API_MT_CLOSED 10u

/* Header of every message from the ACP to an application (64 bytes,
   little-endian), followed by msglen bytes of data. */
struct api_acp2app_msg_t {
    uint16_t chan;
    uint16_t chan_seq;
    uint32_t fac_id;
    uint32_t msgtype;
    uint32_t usrhdl;
    uint32_t msglen;
    uint32_t tid[7];
    uint32_t evtnum;
    uint32_t kr_id;
    uint32_t first_kr_enq;
    uint32_t compressed;
};
static_assert(sizeof(api_acp2app_msg_t) == 64, "api_acp2app_msg_t is 64 bytes");
#define API_STATUS_MSG_LEN 72u  /* status at 64, reason at 68 */
#define API_OPENED_MSG_LEN 80u  /* + counter page at 72, slot at 76 */

/* Kind of the channel a message goes to (it picks the gauges and the close
   event a discarded queue generates). */
enum api_channel_kind_t : uint32_t {
    api_server = 0,
    api_client = 1,
};

/* One piece of a message; a list of pieces ends with ptr NULL.  The same
   form as ipc_piece_t, so a list goes to the local message layer as it is. */
struct api_piece_t {
    const void *ptr;
    uint32_t len;
};

/* What the check of an application's request found in it
   (api_check_app_request). */
struct api_req_view_t {
    uint32_t evtcod;
    uint32_t pid;      /* the sender's process id, as the local link knows it */
    uint32_t ipchdl;   /* the sender's IPC identity, as the local link knows it */
    uint32_t chanword; /* 0 for requests that name no channel (12, 25) */
    uint32_t fac_id;   /* the declared channel's facility (0 when none is named) */
    uint32_t dclflg;   /* the declared channel's open flags (0 when none) */
};

/* Why a request was refused; counted per reason. */
enum api_req_refusal_t : uint8_t {
    api_req_ok = 0,
    api_req_bad_evtcod,   /* not an event an application sends */
    api_req_bad_length,   /* body length wrong for the event */
    api_req_bad_channel,  /* channel number outside 1..1024 (or not 0 where 0 is required) */
    api_req_not_declared, /* the sender has not declared that channel */
    api_req_bad_facility, /* facility id other than the channel's */
    api_req_bad_xid,      /* XID lengths: gtrid or bqual above 64, or together above 128 */
    api_req_bad_text,     /* a text field without its NUL inside its room */
    api_req_refusal_count
};
inline constexpr const char *api_req_refusal_names[] = {"ok",           "event",    "length", "channel",
                                                        "not declared", "facility", "xid",    "text"};
static_assert(sizeof api_req_refusal_names / sizeof api_req_refusal_names[0] == api_req_refusal_count,
              "one name per api_req_refusal_t value");

/* Requests refused in this ACP, for the operator (dumps, the log lines). */
struct api_req_stats_t {
    uint32_t refused;
    uint32_t by_reason[api_req_refusal_count];
    uint32_t by_event[27];
};

/* Delivery settings, read at the ACP's start (api_send_read_settings). */
struct api_dlv_settings_t {
    uint32_t max_full_count;   /* MAX_CHANNEL_FULL_COUNT */
    uint32_t max_waitq_bytes;  /* MAX_CHANNEL_WAITQ_BYTES */
    uint32_t max_waitq_limit;  /* MAX_CHANNEL_WAITQ_LIMIT, unsigned: 0xFFFFFFFF no limit */
    uint32_t event_limit_pc;   /* EVENT_CHANNEL_LIMIT_PC */
    uint32_t wrdy_v1;          /* API_IPC_WRDY_V1 exists */
};
/* The default of MAX_CHANNEL_WAITQ_LIMIT: bytes one channel's wait queue
   may hold before the channel is closed with ZEB_STS_CACHEXHAU. */
#define API_DEFAULT_WAITQ_LIMIT 1048576

ZEB_BEGIN_DECLS

/* ---- delivery to applications (api_dlv.cpp, ACP only) -------------------- */

/* Registers the delivery layer's listeners (write readiness, the closes of
   client and server channels, the loss of an application's link) and
   reads the settings.  Running it again changes nothing. */
void api_send_first_call_as_acp(void);
void api_send_read_settings(void);
const api_dlv_settings_t *api_send_settings(void);

/* Sends one message (the pieces, one after the other: a 64-byte
   api_acp2app_msg_t and its data) to the application's channel without
   ever blocking: sent now, or queued behind the channel's waiting messages
   and sent when the link drains, or dropped when the channel's queue was
   discarded or the application cannot be reached.  order 1 keeps the
   message behind every message queued for the process, whatever its
   channel. */
void api_send_acp_msg_to_appEx(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t ipchdl, uint32_t chan,
                               const api_piece_t *pieces, uint32_t order);
void api_send_acp_msg_to_app(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t ipchdl, uint32_t chan,
                             const api_piece_t *pieces);
/* The 72-byte status-only form: type msgtype, status at 64, reason at 68.
   server 1: a server channel. */
void api_send_status_msg(uint32_t chan, uint32_t server, uint32_t ipchdl, ncf_fdb_t *p_fdb, uint32_t msgtype,
                         zeb_status_t sts, int32_t reason);

/* 1 when the queue of the facility and kind with the most bytes is over
   MAX_CHANNEL_WAITQ_BYTES (its process's counter block is then marked). */
int api_send_fac_queue_full(ncf_fdb_t *p_fdb, uint32_t kind);
/* 1 when the channel's queue holds EVENT_CHANNEL_LIMIT_PC percent of
   MAX_CHANNEL_WAITQ_BYTES or more: broadcast events to it are dropped. */
int api_send_channel_over_event_limit(uint32_t ipchdl, uint32_t chan);
/* The application's link is gone: its queues go. */
void api_send_app_has_died(uint32_t ipchdl);
/* Bytes waiting in the wait queue of the channel: 0 when it has none, -1
   when its queue was discarded (nothing more reaches it). */
int64_t api_send_channel_waiting(uint32_t ipchdl, uint32_t chan);
/* The queued bytes at which a producer of many messages to one channel
   (the answers to an information request) stops until the link drains:
   MAX_CHANNEL_WAITQ_BYTES, lowered so that one more message of largest
   bytes and a closed message still fit under MAX_CHANNEL_WAITQ_LIMIT. */
uint32_t api_send_page_mark(uint32_t largest);
/* Write readiness of the application's link (0: of every link) after its
   waiting messages went: paused answers to information requests go on
   (api_rqif.cpp). */
void apirqif_link_writable(uint32_t ipchdl);

/* ---- checking an application's request (api_dlv.cpp, ACP only) ------------ */

/* The one check every listener of an application's request runs before it
   acts: the body's length is right for the event, its texts and XID
   lengths are in bounds, the channel it names is one the sender declared
   and the facility id is that channel's.  The sender's identity is the
   link's (the local message layer wrote it into words 0 and 1).  ZEB_STS_OK
   and *view filled, or a failure status: the request must be dropped.  A
   refusal is counted and traced once per request, however many listeners
   ask. */
ZEB_NODISCARD zeb_status_t api_check_app_request(uint32_t evtcod, const void *data, uint32_t len,
                                                 api_req_view_t *view);
/* The layout part of the check alone (no declarations are asked). */
api_req_refusal_t api_check_app_request_layout(uint32_t evtcod, const void *data, uint32_t len,
                                               api_req_view_t *view);
const api_req_stats_t *api_get_request_stats(void);

/* The channel word of a request carries the channel number in bits 0-15
   and the channel sequence in bits 16-31; both go back in the answer. */
ZEB_NODISCARD zeb_status_t api_send_opened_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl,
                                               ncf_fdb_t *p_fdb, uint32_t page, uint32_t slot, zeb_status_t sts);
/* p_fdb may be NULL (facility id 0). */
ZEB_NODISCARD zeb_status_t api_send_closed_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl,
                                               ncf_fdb_t *p_fdb, zeb_status_t sts);
/* A ZEB event to one declared channel (type 5, evtnum set, no data). */
zeb_status_t brm_create_channel_event(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                      uint32_t client, const void *data, uint32_t len, uint32_t msgtype);

/* A broadcast event from this node's role src (0 front end, 1 router, 2
   back end) to the facility's nodes of role dst, recipient rcpnam ("*" or
   NULL for every receiver), data of len bytes (format text first), message
   kind msgtype (5: ZEB event).  Routed to the other nodes' channels by
   brm.cpp (brm_create_eventEx with option 0). */
zeb_status_t brm_create_event(ncf_fdb_t *p_fdb, uint32_t src, uint32_t dst, uint32_t evtnum, const char *rcpnam,
                              const void *data, uint32_t len, uint32_t msgtype);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: events raised by brm_create_event(Ex) since the last reset, by
   event number (0 to 255), and the data of the last one. */
uint32_t api_test_brm_count(uint32_t evtnum);
const void *api_test_brm_last(uint32_t *len);
void api_test_brm_reset(void);
/* Test builds: every message to an application goes to fn instead of the
   local message layer (NULL: sent again). */
typedef void (*api_test_capture_fn_t)(uint32_t ipchdl, const void *msg, uint32_t len);
void api_test_set_capture(api_test_capture_fn_t fn);
/* Test builds: the wait queue of (ipchdl, chan): 1 with its length (-1
   discarded, -2 discarded and closed), bytes and full count, else 0. */
int api_test_channelq(uint32_t ipchdl, uint32_t chan, int32_t *length, uint32_t *bytes, uint32_t *full_count);
/* Test builds: the process queue of ipchdl: 1 with its counts, else 0. */
int api_test_processq(uint32_t ipchdl, uint32_t *enq, uint32_t *deq, uint32_t *fail);
/* Test builds: channel and process queues in existence. */
uint32_t api_test_queue_count(uint32_t *processqs);
/* Test builds: the declarations the check asks are fn's instead of the
   partition layer's (NULL: the partition layer's again). */
typedef int (*api_test_decl_fn_t)(uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg);
void api_test_set_decl_lookup(api_test_decl_fn_t fn);
/* Test builds: forget the request statistics. */
void api_test_reset_request_stats(void);
#endif

ZEB_END_DECLS

#endif
