/* Application interface, application side: the process-wide state of the
   library (one instance per process), the channel table, and the calls the
   modules of the library make of each other.  Everything here runs under
   glo_zeb_lock unless a comment says otherwise.

   Owners: api_start.cpp (start-up, transport to the ACP, process state),
   api_chan.cpp (channel table, open, close), api_rcv.cpp (poll thread,
   receive queue, zeb_receive_message), api_tx.cpp (transaction calls),
   api_brd.cpp (broadcasts and channel settings), api_set.cpp (the text of
   a status), api_entry.cpp (the exported entries and their lock). */
#ifndef ZEB_API_API_LIB_H
#define ZEB_API_API_LIB_H

#include "zeb/zeb.h"
#include "api/api.h"
#include "knl/ipc.h"

#include <cstddef>
#include <cstdint>

struct rsc_prc_cntr_t;

/* ---- the channel table (api_chan.cpp) ------------------------------------ */

/* One channel slot; slot 0 stands for the process and is never allocated. */
struct api_chan_t {
    uint32_t in_use;
    uint32_t opened;             /* the opened message was taken by a receive */
    uint32_t tx_active;
    uint16_t seq;                /* sent in bits 16-31 of the channel word */
    uint32_t flags;              /* zeb_ope_flag_t, as completed by the open */
    uint32_t msgs_sent;          /* client: messages of the current transaction */
    uint32_t usrhdl;
    zeb_tid_t tid;
    uint32_t tx_seq;             /* process-wide counter when the transaction began */
    uint32_t start_on_next_send;
    uint32_t ack_pending;
    uint32_t fac_id;             /* word 4 of the opened message */
    uint32_t posted_accept;
    int32_t posted_accept_reason;
    uint32_t posted_accept_flags;
    uint32_t prepare_received;
    uint32_t rejected;           /* client: a rejected message for tid is queued */
    uint32_t close_pending;
    uint32_t start_sent;         /* the first message goes as event 10 */
    zeb_xid_t xid;               /* formatID -1: none */
    uint32_t tx_start_secs;
    uint32_t tx_start_nsecs;
    zeb_tid_t tx_start_tid;
    uint32_t prepare_queued;
    void *user_context;
    uint32_t explicit_start_only;
};

/* ---- the process-wide state (api_start.cpp) ------------------------------ */

struct api_glo_t {
    uint32_t first_call_done;
    uint32_t started;            /* the API-started flag */
    uint32_t last_calls_done;
    uint32_t in_comserver;
    uint32_t loop_served;        /* 1: the process's main loop serves its held calls (below) */
    zeb_status_t acp_status;     /* ZEB_STS_OK or ZEB_STS_ACPNOTVIA */
    uint32_t reattach_allowed;
    uint32_t acp_pid;            /* cached; 0 = not read */
    uint32_t acp_ipchdl;         /* cached; 0 = none */
    char acp_ipchdl_text[80];
    uint32_t acp_ipclock;
    uint32_t acp_uid;            /* owner the ACP must run as (checked on connect) */
    uint32_t dead_acp_pid;
    uint32_t dead_acp_ipchdl;
    uint32_t own_pid;
    uint32_t own_ipc_id;
    char fe_user[20];            /* user name, a point and the process id */
    rsc_prc_cntr_t *counters;    /* private block until the ACP gives a slot */
    void *counter_section;       /* mapped counter page, NULL when not mapped */
    uint32_t work_pending;
    /* compression */
    uint32_t reply_threshold;
    int32_t reply_level;
    uint32_t event_threshold;
    int32_t event_level;
    uint8_t *compress_buf;       /* API_COMPRESS_BUF_LEN bytes, or NULL */
    uint32_t performance_goal;   /* 1, 2 (response) or 3 (poll time-out set) */
    /* channels */
    api_chan_t chan[ZEB_MAX_CHANNELS + 1];
    uint32_t open_channels;
    uint16_t chan_seq_counter;
    int32_t implied_accept_chan; /* -1: none */
    /* receive side */
    zeb_wakeup_fn_t wakeup;
    uint32_t pending_srv_acks;
    int32_t waits_in_progress;
    int32_t recheck_allowance;
    uint32_t user_polling;       /* 1 while a waiting thread polls itself */
    /* transactions */
    zeb_tid_t tid_block;         /* the next identifier */
    uint32_t tid_mask;           /* 0 until the first block */
    uint32_t tx_seq_counter;
};

#define API_COMPRESS_BUF_LEN 70400u
#define API_MAX_DATA 64000u      /* data bytes of one message */
#define API_MAX_FORMAT 8192u     /* format bytes including the NUL */

ZEB_BEGIN_DECLS

/* The one instance. */
api_glo_t *api_glo(void);
/* The monotonic clock in milliseconds: every time-out of the library is
   measured on it. */
int64_t api_now_ms(void);

/* ---- api_start.cpp: start-up and transport ------------------------------- */

/* A message sent to the ACP that it answers with a message (every request
   but an outcome's acknowledgement): until a receive returns a message, the
   thread that polls for its own receive spins before it sleeps.  An
   application that waits for new work (an idle server) sleeps at once. */
void api__note_reply_owed(uint32_t evtcod);
void api_first_call(void);
void api_first_call_as_acp(void);
void api_last_call(void);
ZEB_NODISCARD zeb_status_t api__startup(void);
/* Logs a failed start-up ("ZEB API startup error", ...) for routine. */
void api__log_startup_error(zeb_status_t sts, const char *file, uint32_t line, const char *routine);
/* One request to the ACP; pieces end with ptr NULL.  Never sleeps holding
   glo_zeb_lock: a full link waits for write readiness with the lock
   released. */
ZEB_NODISCARD zeb_status_t api_send_n_message(uint32_t evtcod, const ipc_piece_t *pieces);
ZEB_NODISCARD zeb_status_t api_send_n_message_wrap(uint32_t evtcod, const void *data, uint32_t len);
/* While on (this thread only), an application's requests join the link's
   buffer without their output being started: for a request that the
   caller's own send follows at once, which then carries both in one
   system call (the credit request of the send that spends the grant's
   first bytes). */
void api_hold_output(int on);
/* Starts the output held back when the send that was to carry it was not
   made (the call failed before it); nothing when none is held. */
void api_release_held_output(void);
void api_set_active_in_comserver(void);
/* A server process other than the command server (the ACP running a
   command) whose main loop serves held calls, as the command server's
   does: from now on every message queued for its channels posts
   API_EVT_ACP2COMSERV_MSG, so that a held call is woken by the message
   itself, and a receive that may not wait returns ZEB_STS_TIMOUT at once
   instead of polling, which would run the main loop's events inside an
   event handler. */
void api_set_served_by_main_loop(void);
void api__reset_after_acp_death(void);
ZEB_NODISCARD zeb_status_t api__refresh_acp_status(void);
void detach_from_dead_acp(void);
uint32_t get_acp_pid(void);
uint32_t get_acp_ipchdl(void);
uint32_t get_acp_ipclock(void);
void api__cb_ipc_lost(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void map_process_counters(const void *opened_msg, uint32_t len);
int api__counters_mapped(void);
zeb_status_t report_zlib_err(int zret, const char *file, uint32_t line, const char *routine);
/* Allocates the compression buffer when missing; NULL when memory is short. */
uint8_t *api__CompressAllocateBuffer(void);
/* Fills the 20-byte request header for channel (0: the process). */
void api__fill_request_header(void *hdr, uint32_t channel);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: every request goes to fn (its body in one piece) instead of
   the ACP, and the start-up finds an ACP; NULL ends it.  Tests answer with
   api_cb_AAM, as the poll thread would. */
typedef zeb_status_t (*api_test_send_fn_t)(uint32_t evtcod, const void *body, uint32_t len);
void api_test_set_send_capture(api_test_send_fn_t fn);
#endif

/* ---- api_chan.cpp: channel table, open and close ------------------------- */

ZEB_NODISCARD zeb_status_t api_open_channel_body(zeb_channel_t *channel, uint32_t flags, const char *facility,
                                                 const char *recipient, const uint8_t *event_list,
                                                 const char *access, uint32_t nsegs, const zeb_keyseg_t *segs);
ZEB_NODISCARD zeb_status_t api_close_channel_body(zeb_channel_t channel, uint32_t flags);
zeb_status_t api_panic_close_channel(uint32_t channel, uint32_t fac_id, zeb_status_t sts, int32_t reason);
/* 0 when all 1024 slots are in use. */
uint32_t api_allocate_new_channel_v2(uint32_t flags, void *user_context);
void api__release_channel(uint32_t channel);
void api__channel_shutdown_afterburn(uint32_t channel, uint32_t mode);
void api__tx_afterburn(uint32_t mode, uint32_t channel, const zeb_tid_t *tid);
ZEB_NODISCARD zeb_status_t api_get_channel_flags(uint32_t *flags, uint32_t channel);
void api_set_channel_xid(uint32_t channel, const zeb_xid_t *xid);
/* The channel's kind for counters: 1 client, 2 server, 0 other. */
uint32_t api__chan_kind(uint32_t channel);

/* ---- api_rcv.cpp: poll thread and receive queue -------------------------- */

void api_cb_AAM(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
ZEB_NODISCARD zeb_status_t api_receive_message_body(zeb_channel_t *channel, uint32_t flags,
                                                    const zeb_channel_t *list, void *buffer, uint32_t buflen,
                                                    int32_t timeout_ms, zeb_msgsb_t *msgsb);
/* mode 1: for the application; 2: a credit message of a listed channel;
   3: a transaction-identifier block. */
ZEB_NODISCARD zeb_status_t api_receive_selected_message(uint32_t mode, int32_t timeout_ms, zeb_channel_t *channel,
                                                        uint32_t flags, void *buffer, uint32_t buflen,
                                                        const zeb_channel_t *list, zeb_msgsb_t *msgsb);
ZEB_NODISCARD zeb_status_t api__check_timeout_or_complete(int32_t remaining_ms, const zeb_channel_t *list);
ZEB_NODISCARD zeb_status_t api_poll_for_msgs(int32_t timeout_ms);
void api_queue_dtx_completed(uint32_t channel);
/* Appends a message made inside the library (panic close, accepted with
   ZEB_STS_SYNCHCOMM) at the end of the receive queue. */
void api__queue_local_msg(const void *msg, uint32_t len);
/* Drops the queued entries of channel (counted as discarded); mode 0 keeps
   closed messages.  With tid not NULL only that transaction's. */
void api__drop_channel_entries(uint32_t channel, uint32_t mode, const zeb_tid_t *tid);
/* Records a rejected transaction so that its messages are dropped. */
void api__add_deleted_tx(uint32_t channel, const zeb_tid_t *tid);
int api__find_aborted_tx_on_chan(const zeb_tid_t *tid, uint32_t channel);
/* Stops the poll thread and waits for it (glo_zeb_lock released). */
void api__stop_poll_thread(void);
/* Starts the poll thread when there is none (role 0). */
void api__ensure_poll_thread(void);
/* Modes 2 and 3 of api_receive_selected_message: a closed message of a
   listed channel ended the wait.  A success status (the callers go on as
   if the wait succeeded); the closed message stays queued for the
   application, *msgsb holds its header (msgtype zeb_mt_closed) and nothing
   is copied into the buffer. */
#define API_STS_CHAN_CLOSED ZEB_STS_MAKE(14, 1, ZEB_SEV_S)
/* Messages from the ACP dropped because their bytes did not hold together
   (too short, a length that disagrees, an unknown type). */
uint32_t api__rcv_bad_msg_count(void);
/* Records on the receive queue now. */
uint32_t api__rcvq_length(void);

/* ---- api_tx.cpp: transaction calls --------------------------------------- */

ZEB_NODISCARD zeb_status_t api_start_tx_body(zeb_channel_t channel, uint32_t flags, int32_t timeout_ms,
                                             const void *join_id);
ZEB_NODISCARD zeb_status_t api_send_to_server_body(zeb_channel_t channel, uint32_t flags, const void *data,
                                                   uint32_t len, const char *format);
ZEB_NODISCARD zeb_status_t api_reply_to_client_body(zeb_channel_t channel, uint32_t flags, const void *data,
                                                    uint32_t len, const char *format);
ZEB_NODISCARD zeb_status_t api_accept_tx_body(zeb_channel_t channel, uint32_t flags, int32_t reason);
ZEB_NODISCARD zeb_status_t api_dtx_accept_tx(zeb_channel_t channel);
ZEB_NODISCARD zeb_status_t api_prepare_tx_body(zeb_channel_t channel, uint32_t flags, int32_t reason,
                                               const void *data, uint32_t len, uint32_t extra);
ZEB_NODISCARD zeb_status_t api_reject_tx_body(zeb_channel_t channel, uint32_t flags, int32_t reason, uint32_t extra);
ZEB_NODISCARD zeb_status_t api_get_tid_body(zeb_channel_t channel, uint32_t flags, void *tid);
ZEB_NODISCARD zeb_status_t api__create_txid(uint32_t channel);
ZEB_NODISCARD zeb_status_t api_prepare_for_tid_creation(uint32_t *sent);
ZEB_NODISCARD zeb_status_t api_get_tid_allocation_message(uint32_t channel, int32_t timeout_ms);
ZEB_NODISCARD zeb_status_t api__send_tx_ack_if_reqd(uint32_t server, uint32_t channel);
ZEB_NODISCARD zeb_status_t api__send_any_pending_tx_acks(const zeb_channel_t *list);
/* Waits for flow-control credit of direction dir (fct_fctl_t); may_wait 0
   answers ZEB_STS_WOULDBLOCK instead of waiting. */
ZEB_NODISCARD zeb_status_t api__wait_for_fct_credit(uint32_t dir, uint32_t fac_id, uint32_t channel, uint32_t bytes,
                                                    int32_t timeout_ms, uint32_t may_wait);
ZEB_NODISCARD zeb_status_t api__CheckXaStarted(zeb_channel_t *channel);
void api_LogReject(const zeb_tid_t *tid, uint32_t kind, int32_t reason, zeb_status_t sts);
void api__note_tx_start(uint32_t channel);
void api__note_tx_end(uint32_t channel, const zeb_tid_t *tid);
/* An XID is well formed when formatID is -1, or when gtrid and bqual are
   each at most 64 bytes and together at most 128. */
int api__xid_valid(const zeb_xid_t *xid);

/* ---- api_brd.cpp: broadcasts and channel settings ------------------------ */

ZEB_NODISCARD zeb_status_t api_broadcast_event_body(zeb_channel_t channel, uint32_t flags, const void *data,
                                                    uint32_t len, uint32_t evtnum, const char *recipient,
                                                    const char *format, int32_t timeout_ms);
ZEB_NODISCARD zeb_status_t api_set_user_handle_body(zeb_channel_t channel, uint32_t usrhdl);
ZEB_NODISCARD zeb_status_t api_set_user_context_body(zeb_channel_t channel, void *context);
void *api_get_user_context_body(zeb_channel_t channel);
ZEB_NODISCARD zeb_status_t api_set_wakeup_body(zeb_wakeup_fn_t routine);

/* ---- api_set.cpp: the text of a status ----------------------------------- */

/* The status's text; "ZEB not running" when no node's parameter store
   exists, without starting anything else.  Neither locks nor counts. */
const char *api_error_text_body(zeb_status_t status);
/* The same, counted (zeb_error_text_succ); the caller holds the lock. */
const char *zeb_error_text_v3(zeb_status_t status);

/* ---- api_rqif_app.cpp: information requests and settings ----------------- */

ZEB_NODISCARD zeb_status_t api_request_info_body(zeb_channel_t *channel, uint32_t flags, const char *infcla,
                                                 const char *selitems, const char *selvals, const char *items);
/* The same request without the last-call, start-up and privilege checks. */
ZEB_NODISCARD zeb_status_t api_request_info_with_bypass(zeb_channel_t *channel, uint32_t flags, const char *infcla,
                                                        const char *selitems, const char *selvals,
                                                        const char *items);
ZEB_NODISCARD zeb_status_t api_set_info_body(zeb_channel_t *channel, uint32_t flags, uint32_t verb, uint32_t object,
                                             const zeb_set_item_t *selections, const zeb_set_item_t *items);
/* Bytes of the value of a set item (a text with its NUL); 0 and *sts, *diag
   for a text over its limit; -1 and ZEB_STS_UNKNOWQUAL for a code outside
   the item table. */
int32_t api__set_item_length(uint32_t code, const void *value, zeb_status_t *sts, const char **diag);

ZEB_END_DECLS

#endif
