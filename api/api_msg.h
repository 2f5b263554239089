/* The bodies of the requests an application sends to its ACP (API events
   2 to 20), little-endian 32-bit words at fixed offsets.  The application
   side builds them (api_chan.cpp, api_tx.cpp, api_brd.cpp); the ACP side
   reads them.  The ACP's answers are api_acp2app_msg_t (api.h). */
#ifndef ZEB_API_API_MSG_H
#define ZEB_API_API_MSG_H

#include "api/api.h"
#include "zeb/zeb.h"

#include <cstddef>
#include <cstdint>

/* Event codes beyond those in api.h. */
enum api_evt_more_t : uint32_t {
    API_EVT_REQ2ACP_PREPARE = 4,
    API_EVT_REQ2ACP_ACCEPT = 5,
    API_EVT_REQ2ACP_REJECT = 6,
    API_EVT_REQ2ACP_BROADCAST = 7,
    API_EVT_REQ2ACP_START = 8,
    API_EVT_REQ2ACP_MESSAGE_1 = 9,
    API_EVT_REQ2ACP_MESSAGE_1_STARTED = 10,
    API_EVT_REQ2ACP_MESSAGE_N = 11,
    API_EVT_REQ2ACP_GETTID = 12,
    API_EVT_REQ2ACP_ACKTX = 13,
    API_EVT_SRV2ACP_ACCEPT = 16,
    API_EVT_SRV2ACP_REJECT = 17,
    API_EVT_SRV2ACP_BROADCAST = 18,
    API_EVT_SRV2ACP_REPLY = 19,
    API_EVT_SRV2ACP_ACKTX = 20,
    API_EVT_APP2ACP_GET = 21,
    API_EVT_APP2ACP_REQ_CREDIT = 23,
    API_EVT_ACP2COMSERV_MSG = 24,
    API_EVT_APP2ACP_NEW_COUNTER = 25,
    API_EVT_ACP2ACP_GCS = 26,
};

/* The 20-byte header of every request about a channel. */
struct api_req_hdr_t {
    uint32_t pid;      /* operating-system process id (the ACP takes it from the link) */
    uint32_t ipc_id;   /* IPC identity (the ACP takes it from the link) */
    uint32_t chanword; /* channel in bits 0-15, its sequence in 16-31 */
    uint32_t tx_seq;   /* the channel's transaction sequence */
    uint32_t fac_id;   /* from the opened message; 0 before it */
};
static_assert(sizeof(api_req_hdr_t) == 20);

/* Open request (events 2 and 14): 748 bytes, then 12-byte descriptors and
   the low and high bounds. */
struct api_open_req_t {
    uint32_t pid;
    uint32_t ipc_id;
    uint32_t chanword;
    uint32_t zero1;
    uint32_t zero2;
    uint32_t flags;
    char facility[32];
    char recipient[32];
    uint8_t zeb_mask[256];
    uint8_t user_mask[256];
    char access[32];
    uint32_t nsegs;
    uint8_t dtx_log_id[16];
    char partition[64];
    char rmname[32];
};
static_assert(sizeof(api_open_req_t) == 748);
static_assert(offsetof(api_open_req_t, flags) == 20 && offsetof(api_open_req_t, facility) == 24 &&
              offsetof(api_open_req_t, recipient) == 56 && offsetof(api_open_req_t, zeb_mask) == 88 &&
              offsetof(api_open_req_t, user_mask) == 344 && offsetof(api_open_req_t, access) == 600 &&
              offsetof(api_open_req_t, nsegs) == 632 && offsetof(api_open_req_t, dtx_log_id) == 636 &&
              offsetof(api_open_req_t, partition) == 652 && offsetof(api_open_req_t, rmname) == 716);
struct api_open_seg_t {
    uint32_t type;
    uint32_t length;
    uint32_t offset;
};
static_assert(sizeof(api_open_seg_t) == 12);

/* Close request (events 3 and 15). */
struct api_close_req_t {
    api_req_hdr_t hdr;
    uint32_t flags; /* 0: a panic close */
};
static_assert(sizeof(api_close_req_t) == 24);

/* Start request (event 8): 88 bytes, 228 with a join XID. */
struct api_start_req_t {
    api_req_hdr_t hdr;
    zeb_tid_t tid;
    uint32_t zero;
    uint32_t timeout_ms;
    char fe_user[24];
    uint32_t usrhdl;
    uint32_t join_len;
    zeb_xid_t join; /* only when join_len is not 0 */
};
static_assert(sizeof(api_start_req_t) == 228);
static_assert(offsetof(api_start_req_t, tid) == 20 && offsetof(api_start_req_t, timeout_ms) == 52 &&
              offsetof(api_start_req_t, fe_user) == 56 && offsetof(api_start_req_t, usrhdl) == 80 &&
              offsetof(api_start_req_t, join_len) == 84 && offsetof(api_start_req_t, join) == 88);
#define API_START_REQ_LEN 88u

/* Transaction message (events 9, 10, 11): this header, the format text
   with its NUL (an absent format is the empty text), the data. */
struct api_txmsg_hdr_t {
    api_req_hdr_t hdr;
    zeb_tid_t tid;
    uint32_t send_flags;
    char fe_user[24]; /* event 9 only */
    uint32_t usrhdl;  /* first message only */
};
static_assert(sizeof(api_txmsg_hdr_t) == 80);
static_assert(offsetof(api_txmsg_hdr_t, send_flags) == 48 && offsetof(api_txmsg_hdr_t, fe_user) == 52 &&
              offsetof(api_txmsg_hdr_t, usrhdl) == 76);

/* Reply (event 19): this header, the format text with its NUL, the data. */
struct api_reply_hdr_t {
    api_req_hdr_t hdr;
    uint32_t compressed;
    zeb_tid_t tid;
    uint32_t reply_flags;
};
static_assert(sizeof(api_reply_hdr_t) == 56);
static_assert(offsetof(api_reply_hdr_t, tid) == 24 && offsetof(api_reply_hdr_t, reply_flags) == 52);

/* Broadcast (events 7 and 18): this header, the format text with its NUL,
   the data. */
struct api_brd_hdr_t {
    api_req_hdr_t hdr;
    uint32_t compressed;
    uint32_t zero;
    uint8_t evtnum;
    uint8_t pad[3];
    char recipient[32];
};
static_assert(sizeof(api_brd_hdr_t) == 64);
static_assert(offsetof(api_brd_hdr_t, evtnum) == 28 && offsetof(api_brd_hdr_t, recipient) == 32);

/* Accept (events 5 and 16). */
struct api_accept_req_t {
    api_req_hdr_t hdr;
    zeb_tid_t tid;
    uint32_t flags;
    int32_t reason;
    uint32_t xid_len; /* 0, or 12 + gtrid + bqual */
    uint8_t xid[140];
};
static_assert(sizeof(api_accept_req_t) == 200);

/* Reject (events 6 and 17). */
struct api_reject_req_t {
    api_req_hdr_t hdr;
    zeb_tid_t tid;
    uint32_t flags;
    int32_t reason;
    uint32_t extra;
    uint32_t xid_len;
    uint8_t xid[140];
};
static_assert(sizeof(api_reject_req_t) == 204);

/* Prepare (event 4): this, then data_len bytes (at most 2048). */
struct api_prepare_req_t {
    api_req_hdr_t hdr;
    zeb_tid_t tid;
    uint32_t zero;
    int32_t reason;
    zeb_xid_t xid;
    uint32_t data_len;
    uint32_t extra;
};
static_assert(sizeof(api_prepare_req_t) == 204);
static_assert(offsetof(api_prepare_req_t, xid) == 56 && offsetof(api_prepare_req_t, data_len) == 196);
#define API_PREPARE_MAX_DATA 2048u

/* Outcome acknowledgement (events 13 and 20). */
struct api_ack_req_t {
    api_req_hdr_t hdr;
    zeb_tid_t tid;
};
static_assert(sizeof(api_ack_req_t) == 48);

#endif
