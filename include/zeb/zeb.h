/* The public interface of zebdll: every entry point the library exports.
   Usable from C (C17) and C++; fixed-width types only. */
#ifndef ZEB_ZEB_H
#define ZEB_ZEB_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

ZEB_BEGIN_DECLS

/* ---- types that cross the interface ---------------------------------- */

/* The system's absolute time stamp: an unsigned 64-bit count of 100-ns
   units since 17 November 1858 00:00 UTC whose low 16 bits are always 0,
   kept as two little-endian 32-bit words, low word first. */
typedef struct tim_timblk_t {
    uint32_t l1; /* bytes 0-3 (bytes 0 and 1 are always 0) */
    uint32_t l2; /* bytes 4-7 */
} tim_timblk_t;

/* A node's network identity, 80 bytes: `size` (78, the bytes that follow),
   `cpl_flg` (1 complete, 0 partial), then entries {u8 protocol, u8 length,
   value[length]} ended by a protocol byte 0, the first always the 20-byte
   unique id. */
typedef struct knl_net_full_id_t {
    uint16_t size;
    uint16_t cpl_flg;
    uint8_t ids[76];
} knl_net_full_id_t;

/* A process id as the kernel layer passes it. */
typedef uint32_t knl_pid_t;

/* An event listener: the event's subsystem, its code and its data. */
typedef void (*evt_callback_fn_t)(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- the command-line program ----------------------------------------- */

/* Runs the command-line program, or the role its arguments name, and ends
   the process with its exit status: it does not return. */
ZEB_EXPORT int zeb_main(int argc, char **argv);

/* ---- start-up, events, timers and time stamps ------------------------- */

/* Runs every subsystem's first call once; later calls return at once. */
ZEB_EXPORT void env_all_first_calls(void);
/* Dispatches events, waits for I/O and runs due timers until a listener
   calls evt_stop_dispatch; returns that (negative) status. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t env_main_loop(void);
/* The empty last call that several subsystems share. */
ZEB_EXPORT void zeb_last_call(void);

/* Registers cb for (sbs, evtcod); returns its index among the pair's
   listeners.  The same callback again changes nothing. */
ZEB_EXPORT int32_t evt_listen_ex(uint32_t sbs, uint32_t evtcod, evt_callback_fn_t cb, const char *name);
/* Ends the running dispatch pass after the current event. */
ZEB_EXPORT void evt_stop_dispatch(void);

/* Sets a timer of secs seconds (0: at the next timer pass) that queues the
   event (sbs, evtcod) with a copy of data; the timer's id goes to *id when
   id is not NULL.  Returns the number of timers set so far in this process. */
ZEB_EXPORT uint32_t tim_set_timer(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len, uint32_t secs,
                                  uint32_t *id);
/* 1 when the timer was found (queued, or expired with its event not yet
   delivered) and removed, else 0. */
ZEB_EXPORT int tim_cancel_timer_id(uint32_t id);
/* Now as a time stamp in *out; returns now in seconds since 1970. */
ZEB_EXPORT int64_t tim_get_current_time(tim_timblk_t *out);
/* Seconds from now until t (negative for the past), clamped to int32. */
ZEB_EXPORT int32_t tim_timblk_to_secs(tim_timblk_t t);
/* Local time of t as "Sun Dec 13 14:41:34 2026", cut to len - 1
   characters and terminated. */
ZEB_EXPORT void tim_timblk_to_string(tim_timblk_t t, char *buf, uint32_t len);

/* in without leading and trailing blanks (characters of value 32 or less)
   into out, which may be in and must hold strlen(in) + 1 bytes; returns out. */
ZEB_EXPORT char *utl_Trim(char *out, const char *in);

/* ---- the kernel layer ------------------------------------------------- */

/* Starts a child process from a command line whose first word is the
   program's absolute path; its output comes back as events.  The child's
   pid, or -1 when it was not started.  The last two arguments are not used. */
ZEB_EXPORT int32_t knl_exec_child(int32_t kind, const char *command, const void *unused1, const void *unused2);
/* The current directory with a trailing '/'. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t knl_get_current_directory(char *buf, uint32_t size);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t knl_set_current_directory(const char *path);
/* The value of a variable of the process's environment, or NULL. */
ZEB_EXPORT const char *knl_get_env_string(const char *name);
ZEB_EXPORT knl_pid_t knl_get_my_pid(void);
ZEB_EXPORT knl_pid_t knl_get_my_parent_pid(void);
/* Ends a process at once; 1 when the signal was sent, else 0. */
ZEB_EXPORT int knl_kill_process(knl_pid_t pid);
/* Sleeps; 0 and negative return at once. */
ZEB_EXPORT void knl_sleep(int32_t seconds);
/* Next token of string (NULL: go on where *position stopped), NULL at the
   end; empty tokens are skipped. */
ZEB_EXPORT char *knl_strtok_r(char *string, const char *delimiters, char **position);
/* This node's complete identity. */
ZEB_EXPORT void knl_net_get_my_full_id(knl_net_full_id_t *id);
/* The node's names, blank-separated, into buf (at most size - 1 characters). */
ZEB_EXPORT void knl_net_id_to_name(const knl_net_full_id_t *id, char *buf, uint32_t size);

/* ---- the application interface ---------------------------------------- */

/* A channel number: 1 to 1024 in a process; -1 names the calling thread's
   XA channel where a call allows it. */
typedef int32_t zeb_channel_t;
#define ZEB_MAX_CHANNELS 1024
/* The channel list of zeb_receive_message that stands for every channel. */
#define ZEB_ALL_CHANNELS ((const zeb_channel_t *)(intptr_t)-1)

/* A transaction identifier: seven 32-bit words; the seventh is the running
   counter of the block the ACP handed out. */
typedef struct zeb_tid_t {
    uint32_t w[7];
} zeb_tid_t;

/* A distributed-transaction branch identifier, 140 bytes; formatID -1 means
   none.  gtrid_length and bqual_length are each at most 64, together at
   most 128; data holds the gtrid and then the bqual. */
typedef struct zeb_xid_t {
    int32_t formatID;
    uint32_t gtrid_length;
    uint32_t bqual_length;
    char data[128];
} zeb_xid_t;

/* What zeb_receive_message tells of the message it returns (44 bytes, the
   layout of bytes 8 to 51 of every message of the ACP). */
typedef struct zeb_msgsb_t {
    uint32_t msgtype;  /* zeb_msg_type_t */
    uint32_t usrhdl;   /* the channel's user handle */
    uint32_t msglen;   /* bytes of data returned */
    zeb_tid_t tid;
    uint32_t evtnum;   /* event messages: the event number */
} zeb_msgsb_t;

/* Message types (zeb_msgsb_t.msgtype). */
typedef enum zeb_msg_type_t {
    zeb_mt_msg1 = 0,           /* first message of a transaction, for a server */
    zeb_mt_msgn = 1,           /* a later message, for a server */
    zeb_mt_msg1_uncertain = 2, /* first message of a replayed transaction */
    zeb_mt_reply = 3,          /* a server's reply, for a client */
    zeb_mt_prepare = 4,        /* prepare request, for a server */
    zeb_mt_zeb_event = 5,      /* a ZEB event */
    zeb_mt_user_event = 6,     /* a user broadcast */
    zeb_mt_accepted = 7,       /* the transaction committed */
    zeb_mt_rejected = 8,       /* the transaction aborted */
    zeb_mt_opened = 9,         /* the channel is open (or refused: see the status) */
    zeb_mt_closed = 10,        /* the channel is shut down */
    zeb_mt_request_info = 11,
    zeb_mt_set_info = 12,
    zeb_mt_rettosend = 13,     /* a returned message */
    zeb_mt_tid = 14,           /* never returned: identifier blocks */
    zeb_mt_credit = 15,        /* never returned: flow-control credit */
    zeb_mt_dtx_completed = 16, /* never returned */
    zeb_mt_prepared = 17
} zeb_msg_type_t;

/* Open flags of zeb_open_channel. */
typedef enum zeb_ope_flag_t {
    ZEB_OPE_CLIENT = 0x1,
    ZEB_OPE_SERVER = 0x2,
    ZEB_OPE_EXPLICIT_ACCEPT = 0x4,
    ZEB_OPE_FE_CALL_OUT = 0x8,
    ZEB_OPE_TR_CALL_OUT = 0x10,
    ZEB_OPE_BE_CALL_OUT = 0x20,
    ZEB_OPE_SHADOW = 0x40,
    ZEB_OPE_NO_STANDBY = 0x80,
    ZEB_OPE_NO_CONCURRENT = 0x100,
    ZEB_OPE_EXPLICIT_PREPARE = 0x200,
    ZEB_OPE_KOLVANE_MANAGED = 0x400,
    ZEB_OPE_XA_MANAGED = 0x800,
    ZEB_OPE_CREATE_PARTITION = 0x1000,
    ZEB_OPE_DELETE_PARTITION = 0x2000,
    ZEB_OPE_FOREIGN_TM = 0x4000,
    ZEB_OPE_RECEIVE_REPLIES = 0x8000,
    ZEB_OPE_NONBLOCK_SEND = 0x10000,
    ZEB_OPE_NTFY_PREP_PEND = 0x20000,
    ZEB_OPE_EXPLICIT_START = 0x40000,
    ZEB_OPE_STRICT_ORDER = 0x80000,
    ZEB_OPE_NO_RECOVERY = 0x100000
} zeb_ope_flag_t;

/* Events a server channel is given about its partition on its back end
   (delivered to the channels that asked for them). */
typedef enum zeb_srv_evtnum_t {
    ZEB_EVTNUM_SRPRIMARY = 108,     /* "server is in primary mode" */
    ZEB_EVTNUM_SRSTANDBY = 109,     /* "server is in standby mode" */
    ZEB_EVTNUM_SRSECONDARY = 110,   /* "server is in secondary mode" */
    ZEB_EVTNUM_SRSHADOWLOST = 111,  /* "server lost shadow partner" */
    ZEB_EVTNUM_SRSHADOWGAIN = 112,  /* "server gained shadow partner" */
    ZEB_EVTNUM_SRRECOVERCMPL = 113  /* "server completed recovery" */
} zeb_srv_evtnum_t;

/* ZEB events of the network, broadcast to the channels that asked for
   them (their data: the facility's name and the node's, each with its
   NUL). */
#define ZEB_EVTNUM_FACREADY 96u      /* the facility is ready on this node */
#define ZEB_EVTNUM_FACDEAD 97u       /* the facility is down on this node */
#define ZEB_EVTNUM_FEZEBGAIN 98u     /* the front end has a current router */
#define ZEB_EVTNUM_FEZEBLOSS 99u     /* the front end has no current router */
#define ZEB_EVTNUM_ZEBBEGAIN 100u    /* a router gained a back end */
#define ZEB_EVTNUM_ZEBBELOSS 101u    /* a router lost a back end */
#define ZEB_EVTNUM_KEYRANGEGAIN 102u /* a key range became available */
#define ZEB_EVTNUM_KEYRANGELOSS 103u /* a key range became unavailable */
#define ZEB_EVTNUM_BEZEBGAIN 104u    /* the back end gained a router */
#define ZEB_EVTNUM_BEZEBLOSS 105u    /* the back end lost a router */
#define ZEB_EVTNUM_ZEBFEGAIN 106u    /* a router gained a front end */
#define ZEB_EVTNUM_ZEBFELOSS 107u    /* a router lost a front end */

/* Key-segment types. */
typedef enum zeb_keyseg_type_t {
    zeb_keyseg_signed = 0,
    zeb_keyseg_unsigned = 1,
    zeb_keyseg_string = 2,
    zeb_keyseg_partition = 3,     /* low: the partition name */
    zeb_keyseg_rmname = 4,        /* low: the resource manager's name, high: its open string */
    zeb_keyseg_foreign_tm_id = 5
} zeb_keyseg_type_t;

/* One key segment of a server channel.  The bounds are pointers, so the
   entry is pointer-sized on 64-bit systems (32 bytes). */
typedef struct zeb_keyseg_t {
    uint32_t type;   /* zeb_keyseg_type_t */
    uint32_t length; /* bytes */
    uint32_t offset; /* of the key field in the application's messages */
    const void *low;
    const void *high;
} zeb_keyseg_t;

/* Event lists of zeb_open_channel: a byte array ended by ZEB_EVL_END;
   event numbers, ZEB_EVL_RANGE between two of them for a range, and the
   switches between ZEB events (the start) and user events. */
#define ZEB_EVL_USER 252
#define ZEB_EVL_ZEB 253
#define ZEB_EVL_RANGE 254
#define ZEB_EVL_END 255

/* Receive flag 1: the buffer argument is a zeb_alloc_desc_t, whose routine
   is called (without the library's lock) to give the buffer the data goes
   into.  It may set *status (ZEB_STS_OK to go on) and *skip, the number of
   leading bytes of a transaction message not to copy. */
#define ZEB_RCV_ALLOCATE 0x1
typedef void *(*zeb_alloc_fn_t)(zeb_msgsb_t *msgsb, zeb_channel_t channel, void *user_arg, const void *data,
                                zeb_status_t *status, uint32_t *skip);
typedef struct zeb_alloc_desc_t {
    void *result; /* written: the buffer the routine gave */
    void *user_arg;
    zeb_alloc_fn_t routine;
} zeb_alloc_desc_t;

/* The wakeup routine of zeb_set_wakeup: called by the library's poll
   thread, without the library's lock, after messages arrived. */
typedef void (*zeb_wakeup_fn_t)(void);

/* Channels. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_open_channel(zeb_channel_t *channel, uint32_t flags, const char *facility,
                                                       const char *recipient, const uint8_t *event_list,
                                                       const char *access, uint32_t nsegs, const zeb_keyseg_t *segs);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_close_channel(zeb_channel_t channel, uint32_t flags);
/* list: channel numbers ended by 0, or ZEB_ALL_CHANNELS; timeout_ms 0 looks
   once, -1 waits without limit. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_receive_message(zeb_channel_t *channel, uint32_t flags,
                                                          const zeb_channel_t *list, void *buffer, uint32_t buflen,
                                                          int32_t timeout_ms, zeb_msgsb_t *msgsb);

/* Transactions. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_start_tx(zeb_channel_t channel, uint32_t flags, int32_t timeout_ms,
                                                   const void *join_id);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_send_to_server(zeb_channel_t channel, uint32_t flags, const void *data,
                                                         uint32_t len, const char *format);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_reply_to_client(zeb_channel_t channel, uint32_t flags, const void *data,
                                                          uint32_t len, const char *format);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_accept_tx(zeb_channel_t channel, uint32_t flags, int32_t reason);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_prepare_tx(zeb_channel_t channel, uint32_t flags, int32_t reason,
                                                     const void *data, uint32_t len);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_reject_tx(zeb_channel_t channel, uint32_t flags, int32_t reason);
/* flags 0 or 1: the ZEB transaction id (a zeb_tid_t); 2: the XID; 4: the
   16-byte distributed-transaction id. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_get_tid(zeb_channel_t channel, uint32_t flags, void *tid);

/* Broadcasts and channel settings. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_broadcast_event(zeb_channel_t channel, uint32_t flags, const void *data,
                                                          uint32_t len, uint32_t evtnum, const char *recipient,
                                                          const char *format);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_ext_broadcast_event(zeb_channel_t channel, uint32_t flags,
                                                              const void *data, uint32_t len, uint32_t evtnum,
                                                              const char *recipient, const char *format,
                                                              int32_t timeout_ms);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_set_user_handle(zeb_channel_t channel, uint32_t usrhdl);
/* The user context is where an application keeps a pointer per channel
   (the user handle is 32 bits in every message). */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_set_user_context(zeb_channel_t channel, void *context);
ZEB_EXPORT void *zeb_get_user_context(zeb_channel_t channel);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_set_wakeup(zeb_wakeup_fn_t routine);

/* The message text of a status (a status without a text gives the text of
   ZEB_STS_INVZEBSTS; "ZEB not running" when no node runs on this system). */
ZEB_EXPORT const char *zeb_error_text(zeb_status_t status);

/* An application's own counters, kept in its process counter block where
   the node's tools read them.  kind: ZEB_CTR_SIGNED, ZEB_CTR_UNSIGNED (32
   bits) or ZEB_CTR_TEXT (at most 127 characters); flags must be 0.  The
   handle stays valid for the life of the process.  The same group and
   name again give the first handle and ZEB_STS_CTREXISTS. */
#define ZEB_CTR_SIGNED 0u
#define ZEB_CTR_UNSIGNED 1u
#define ZEB_CTR_TEXT 2u
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_create_counter(const char *name, const char *group, uint32_t kind,
                                                         void **handle, uint32_t flags);
/* Operations of zeb_access_counter: add or subtract the 32-bit value at
   value, add or subtract 1, read into the buffer value of len bytes, write
   the value (a text for a text counter). */
#define ZEB_CTR_ADD 0u
#define ZEB_CTR_SUBTRACT 1u
#define ZEB_CTR_INCREMENT 2u
#define ZEB_CTR_DECREMENT 3u
#define ZEB_CTR_READ 4u
#define ZEB_CTR_WRITE 5u
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_access_counter(void *handle, uint32_t operation, void *value,
                                                         uint32_t len);
/* Runs one command of the command-line program (the zeb installed beside
   the library, the command as its one argument, no shell) and returns the
   command's status.  The last three arguments are not read. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_exec(const char *command, const void *unused1, const void *unused2,
                                               const void *unused3);

/* Do nothing and return 0. */
ZEB_EXPORT int32_t zeb_get_txi(void);
ZEB_EXPORT int32_t zeb_set_txi(void);

/* Information requests and settings.  zeb_request_info asks the ACP for
   the rows of an information class (selection items and values separated
   by '%', the items by ','); the answers arrive on *channel as
   zeb_mt_request_info messages, one NUL-terminated text per item, and a
   zeb_mt_closed message with the completion status ends them.
   zeb_set_info changes a partition or transactions: both item lists end
   with code ZEB_SET_ITEM_END (the selection list may be NULL); the answer
   is a zeb_mt_closed message on *channel. */
typedef struct zeb_set_item_t {
    uint32_t code;
    const void *value;
} zeb_set_item_t;
#define ZEB_SET_ITEM_END 254u
#define ZEB_PARTITION_OBJECT 1u
#define ZEB_TRANSACTION_OBJECT 2u
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_request_info(zeb_channel_t *channel, uint32_t flags, const char *infcla,
                                                       const char *selitems, const char *selvals,
                                                       const char *items);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t zeb_set_info(zeb_channel_t *channel, uint32_t flags, uint32_t verb,
                                                   uint32_t object, const zeb_set_item_t *selections,
                                                   const zeb_set_item_t *items);

ZEB_END_DECLS

#endif
