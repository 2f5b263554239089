/* The older call set, emulated on top of the current calls: the records
   and routines api_old.cpp (control blocks, status blocks, completion, the
   receive loop of the wakeup routine) shares with api_old_calls.cpp (the
   calls themselves).  Private to api/.  Everything here runs under
   glo_zeb_lock unless a comment says otherwise. */
#ifndef ZEB_API_API_OLD_INT_H
#define ZEB_API_API_OLD_INT_H

#include "zeb/zeb_old.h"
#include "api/api_lib.h"

#include <cstdint>

/* ---- condition codes the emulation writes or answers ---------------------- */
enum : uint32_t {
    IOS_CC_OK = 1,
    IOS_CC_CHANOTOPE = 753690,
    IOS_CC_CHNOTACTIVE = 753698,
    IOS_CC_TXACTIVE = 753706,
    IOS_CC_NOCHANOPEN = 753714,
    IOS_CC_ABORTINPROG = 753730,
    IOS_CC_COMMITINPROG = 753738,
    IOS_CC_TRUNCATED = 753778,
    IOS_CC_INVCHANNEL = 753794,
    IOS_CC_INVFACNAM = 753810,
    IOS_CC_INVMESSAGE = 753826,
    IOS_CC_INVBUFLEN = 753834,
    IOS_CC_NOEVTAST = 753850,
    IOS_CC_INVFLAGS = 753858,
    IOS_CC_FUNCNOTSUP = 753898,
    IOS_CC_RCV_ACCEPTED = 753906,
    IOS_CC_NOACP = 753954,
    IOS_CC_ABORT = 753960,
    IOS_CC_DCLNOTTERM = 753968,
    IOS_CC_SHUTDOWN = 753984,
    IOS_CC_SYNCHCOMM = 754003,
    IOS_CC_ABORTPEND = 754011,
    IOS_CC_COMMIT_AFTER_RCV = 754019,
    IOS_CC_COMMIT_REPLY_DISC = 754027,
    IOS_CC_COMMIT = 754033,
    IOS_CC_STARTTX = 755265,
    IOS_CC_VOTETX = 755273,
    IOS_CC_STATXREC = 755449,
    IOS_CC_UNKNOFAC = 763282,
};

/* The kind of an older call. */
enum ios_srtp_t : uint32_t {
    srtp_dummy = 0,
    srtp_dcl_tx_prc = 1,
    srtp_dcl_tx_prc_shut = 2,
    srtp_start_tx = 3,
    srtp_commit_tx = 4,
    srtp_abort_tx = 7,
    srtp_enq_tx = 8,
    srtp_deq_tx = 9,
    srtp_vote_tx = 12,
    srtp_enq_broadcast = 13,
};

enum ios_chan_state_t : uint32_t {
    ios_cs_idle = 0,
    ios_cs_active = 1,
    ios_cs_dcl_in_prg = 3,
    ios_cs_no_acp = 4,
    ios_cs_no_acp_whilst_waiting = 5,
    ios_cs_close_pending = 6,
    ios_cs_voted = 8,
};

enum ios_tx_state_t : uint32_t {
    ios_ts_start_complete = 0,
    ios_ts_commit_in_prg = 1,
    ios_ts_vote_requested = 2,
    ios_ts_abort_in_prg = 3,
    ios_ts_reject_received = 4,
};

/* Flow-control directions that name the held-call queues of a facility. */
#define IOS_NQUEUES 9

struct ios_ccb_t;
struct ios_trcb_t;

/* Dictionary types of the emulation (subsystem ios), registered by
   ios_first_call in this order.  The facility, channel, call, transaction,
   message and history records are typed records of their type, so that a
   dump of the process finds every block the emulation holds. */
#define IOS_DT_SRTP 3241
#define IOS_DT_CHAN_STATE 3242
#define IOS_DT_TX_STATE 3243
#define IOS_DT_HELD_CALLS_Q 3244
#define IOS_DT_FACILITY 3245
#define IOS_DT_TXCB 3246
#define IOS_DT_TRCB 3247
#define IOS_DT_CCB 3248
#define IOS_DT_MSG 3249
#define IOS_DT_COMPLETION_AST 3250
#define IOS_DT_CALL_HIS 3251
/* Most history records a facility keeps (IOS_HISTORY_DEPTH, default 0:
   none). */
#define IOS_HISTORY_MAX 2048

/* One older call in its facility's history: a typed record (type
   IOS_DT_CALL_HIS), made with the call block and stamped with the deletion
   sequence number when the call block goes. */
struct ios_call_his_t {
    ios_srtp_t ch_type;
    uint32_t ch_chid;
    uint32_t ch_start_sequence;
    uint32_t ch_end_sequence; /* 0 while the call block lives */
};

/* The layouts of types 3244 and 3250.  No records of them are made: the
   held calls hang from their facility record, and a completion is
   delivered from the call block itself. */
struct ios_held_calls_q_t {
    uint32_t hc_unused;
};
struct ios_completion_ast_t {
    void (*astadr)(uint32_t);
    uint32_t astprm;
};

/* One per facility name the process used (a root record, parent of its
   call history); never deleted. */
struct ios_facility_t {
    ios_facility_t *next;
    char name[64];
    ios_trcb_t *q_head[IOS_NQUEUES]; /* held calls, in the order held */
    ios_trcb_t *q_tail[IOS_NQUEUES];
    /* The last calls of the facility, oldest first: a ring of the history
       depth's size (allocated at the first call), fc_history_count used
       from fc_history_first on. */
    ios_call_his_t **fc_history;
    uint32_t fc_history_first;
    uint32_t fc_history_count;
};

/* A transaction of an older-call channel (a child of its channel block). */
struct ios_txcb_t {
    ios_txcb_t *next;
    ios_tx_state_t tx_state;
    zeb_tid_t tid;
    zeb_status_t rej_status; /* of a kept rejection */
    int32_t rej_reason;
};

/* One outstanding older call (a child of its channel block). */
struct ios_trcb_t {
    ios_trcb_t *next;     /* on its channel, in creation order */
    ios_trcb_t *held_next;
    ios_ccb_t *ccb;
    uint8_t *efn;
    ios_srtp_t srtp;
    uint32_t astprm;
    int32_t rsnsts;
    uint8_t *bufadr;
    uint32_t buflen;
    const uint8_t *sndbuf;
    uint32_t sndlen;
    uint32_t dcl_flags;
    uintptr_t astadr;
    zeb_txsb_t *txsb;
    uint32_t enq_flags;
    ios_txcb_t *txcb;
    uint16_t *chanp;
    char *recipient;
    uint32_t broadcast;
    zeb_status_t tr_status;
    uint8_t tr_events[131];
    uint8_t ev_done[131]; /* broadcast: the events of tr_events already sent */
    int32_t tr_timoutms;
    uint32_t held;
    uint32_t queue;
    uint32_t start_seq;
};

/* A received message waiting on its channel (a child of its channel
   block). */
struct ios_msg_t {
    ios_msg_t *next;
    uint8_t *pmsg;
    zeb_msgsb_t msgsb;
    uint32_t in_prog;
    zeb_status_t v3_status;
};

/* One older-call channel (a root record). */
struct ios_ccb_t {
    ios_ccb_t *next;
    ios_chan_state_t ch_state;
    uint32_t inhibit_ack;
    uint32_t chid;
    char *access;
    uint32_t chan_flags;
    ios_txcb_t *cur_txn;
    char facnam[64];
    uint32_t prepare_pending;
    ios_facility_t *fac;
    uint32_t evtmask_given;
    ios_trcb_t *calls;
    ios_txcb_t *txs;
    ios_msg_t *msgs;
};

/* The emulation's own counters (private to the process). */
struct ios_cntr_t {
    uint32_t cr_ccb, dl_ccb, cr_trcb, dl_trcb, cr_txcb, dl_txcb, cr_msg, dl_msg;
    uint32_t call_wakeup, pmfail, call_sync, call_sync_done;
    zeb_status_t recv_msg_err;
    uint32_t blocked, blocked_max, channel_type, unexpected_msg, starttx_bad_chstate;
    uint32_t dcltxprc_call, dcltxprc_rjct, dcltxprc_ok, dcltxprc_fail, dcltxprc_server, dcltxprc_requester;
    uint32_t starttx_call, starttx_rjct, starttx_ok, starttx_fail;
    uint32_t enqtx_call, enqtx_rjct, enqtx_ok, enqtx_fail, enqtx_broadcast;
    uint32_t deqtx_call, deqtx_rjct, deqtx_ok, deqtx_fail;
    uint32_t committx_call, committx_rjct, committx_ok, committx_fail;
    uint32_t aborttx_call, aborttx_rjct, aborttx_ok, aborttx_fail;
    uint32_t facility_check_skipped;
};

ZEB_BEGIN_DECLS

/* ---- api_old.cpp ------------------------------------------------------------ */

ios_cntr_t *ios_counters(void);
/* The older-call mode: on once the emulation's wakeup routine was accepted.
   Read without the lock by the exported entries. */
int ios_v2_mode(void);
void ios_first_call(void);
void ios_start_v2_mode(void);
/* 0 for 1 to 1024, else IOS_CC_INVCHANNEL. */
uint32_t ios_check_channel_number(uint32_t chan);
ios_ccb_t *ios_find_ccb(uint32_t chan, uint32_t *reason);
ios_facility_t *ios_get_facility(const char *name);

ios_ccb_t *ios_create_ccb(const char *facnam);
void ios_register_channel(ios_ccb_t *ccb);
ios_trcb_t *ios_create_trcb(ios_ccb_t *ccb, ios_srtp_t kind);
/* The history depth read by ios_first_call (0 to IOS_HISTORY_MAX). */
uint32_t ios_history_limit(void);
ios_txcb_t *ios_create_txcb(ios_ccb_t *ccb);
void ios_delete_ccb(ios_ccb_t *ccb);
void ios_delete_trcb(ios_trcb_t *trcb);
void ios_delete_txcb(ios_ccb_t *ccb, ios_txcb_t *txcb);
void ios_add_to_rcv_list(uint32_t chid);
void ios_remove_from_rcv_list(uint32_t chid);

uint32_t ios_set_status(zeb_status_t status);
zeb_status_t ios_get_status(uint32_t code);
void ios_write_txsb(zeb_txsb_t *txsb, uint32_t code, uint32_t value, uint32_t length, const zeb_tid_t *tid);
void ios_zero_txsb(zeb_txsb_t *txsb);

void ios__deliver_completion(uint8_t *efn, uintptr_t astadr, uint32_t astprm);
void ios_complete_call(ios_trcb_t *trcb);
void ios_clr_event_flag(uint8_t *efn);
void ios_set_event_flag(uint8_t *efn);
/* The wait of the waiting forms; called WITHOUT glo_zeb_lock. */
void ios_synch(uint8_t *efn, zeb_txsb_t *txsb);

void ios__wakeup(void);
void ios_wakeup_routine(void);
void ios_process_message(ios_ccb_t *ccb, ios_msg_t *msg);
void ios_open_channel_clean_up(ios_ccb_t *ccb);
void ios_start_clean_up(ios_ccb_t *ccb, ios_txcb_t *txcb);
void ios_complete_with_reject(ios_ccb_t *ccb, ios_txcb_t *txcb, zeb_txsb_t *txsb, uint8_t *efn, uintptr_t astadr,
                              uint32_t astprm);
/* Deletes the waiting messages of the transaction; 1 when one was a reply. */
int ios_FlushMessageQueue(ios_ccb_t *ccb, const zeb_tid_t *tid, const ios_msg_t *stop);

/* A time-out text to milliseconds: null or empty -1 (none); otherwise
   "[days ]hours:minutes:seconds[.fraction]", "minutes:seconds[.fraction]"
   or "seconds[.fraction]" (blanks around it allowed; minutes and seconds
   below 60 after a larger unit, hours below 24 after days).  ZEB_STS_OK,
   or ZEB_STS_INVDATETIME for a text that reads as none of them or whose
   time lies outside 0 to 2^31 - 1 ms; *ms is then untouched. */
ZEB_NODISCARD zeb_status_t ios_translate_time(const char *text, int32_t *ms);
/* The older declaration's flags to open flags (bit 0, the shut-down, is
   the caller's). */
uint32_t ios_map_dcl_flags(uint32_t flags);
/* The event mask to the 131-byte event list of an open. */
void ios_event_mask_to_list(const zeb_old_evtmsk_t *mask, uint8_t *list);
/* The record a descriptor completion writes. */
uint32_t ios_callback_msgnum(void);

/* ---- api_old_calls.cpp ------------------------------------------------------ */

int32_t ios_dcl_tx_prc_body(uint8_t *efn, uint16_t *chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                            uint32_t astprm, const char *facnam, const zeb_str_desc_t *access,
                            const zeb_old_keysegs_t *keysegs, zeb_old_evt_fn_t evtast, const zeb_old_evtmsk_t *evtmsk, const char *recipient);
int32_t ios_start_tx_v2(uint32_t chan, zeb_txsb_t *txsb, const char *timeout);
int32_t ios_enq_tx_body(uint8_t *efn, uint32_t chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                        uint32_t astprm, const void *buffer, uint32_t length, const zeb_old_evtmsk_t *evtmsk,
                        const char *recipient);
int32_t ios_deq_tx_body(uint8_t *efn, uint32_t chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm,
                        void *buffer, uint32_t buflen);
int32_t ios_commit_tx_body(uint8_t *efn, uint32_t chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm);
int32_t ios_abort_tx_body(uint8_t *efn, uint32_t chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm,
                          int32_t reason);
/* Retries the held calls (the wakeup routine's first step). */
void iosenq_retry_blocked_sends(void);
/* The three-argument text of a condition code (zeb_error_text in the
   older-call mode); answers the code of ZEB_STS_OK. */
int32_t ios_error_text(uint32_t code, char *buf, uint16_t *buflen);


ZEB_END_DECLS

#endif
