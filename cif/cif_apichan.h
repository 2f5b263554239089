/* The command server's API channels and held calls, and the display of
   what a command-line user receives through them.

   The API verbs run in the user's command server, which opens the API
   channels in its own process and calls the application interface there
   in non-blocking mode.  What outlives one command lives here: the channel
   table (one descriptor per channel opened for a user, no fixed limit) and
   the held calls (one record per API call that cannot finish at once, and
   per command that waits for the ACP's answers on a channel: cif_hold.h).
   A held call owns the command request it answers: the request is
   detached from the server's current request when the call is held and
   gets its final reply only when the call completes, times out or is
   cleaned up.

   (Owners: cif_apichan.cpp for the table, the held calls, their retries
   and clean-ups, and SHOW CHANNEL; cif_apidisp.cpp for the field line and
   the display of a received message.) */
#ifndef ZEB_CIF_CIF_APICHAN_H
#define ZEB_CIF_CIF_APICHAN_H

#include "zeb/zeb.h"
#include "zeb/zeb_status.h"

#include "cif/cif_hold.h"
#include "cif/cif_road.h"

#include <cstddef>
#include <cstdint>

/* ---- the channel table ------------------------------------------------------ */

#define CIF_CHANNEL_NAME_SIZE 33u  /* 31 characters used, NUL-ended, zero-filled */
#define CIF_CHANNEL_NAME_MAX 31u
#define CIF_OWNER_START_SIZE 24u   /* the owner's start-time text (knl_get_pid_start_time) */

enum cif_channel_type_t : uint32_t {
    server_chnl = 0,
    client_chnl = 1,
};

/* One API channel opened for a command-line user.  channel_id is written
   by zeb_open_channel / zeb_request_info through its address, which is
   also the channel's default user context: a descriptor never moves. */
struct cif_channel_dsc_t {
    uint32_t channel_id;
    uint32_t term_id; /* the owner: its command-line program's pid; 0 global */
    uint32_t ipchdl;  /* rq_ipchdl of the request that opened it */
    char zeb_chanam[CIF_CHANNEL_NAME_SIZE];   /* recipient name, empty when none */
    char channel_name[CIF_CHANNEL_NAME_SIZE]; /* upper case */
    uint32_t channel_type;                    /* cif_channel_type_t */
    /* The owner's start time when the channel was made: a later process
       that reuses the pid is not the owner. */
    char owner_start[CIF_OWNER_START_SIZE];
};

/* Creates a descriptor (channel_id 0, ipchdl from the current request;
   names copied, cut to 31 characters; recipient NULL or "" for none) and
   appends it to the table.  Never NULL (running out of memory is fatal). */
cif_channel_dsc_t *cifapi__create_channel(const char *name, const char *recipient, uint32_t term_id,
                                          cif_channel_type_t type);
/* Takes the descriptor out of the table and frees it (no API call). */
void cifapi__delete_channel(cif_channel_dsc_t *dsc);
/* 1 when the descriptor is visible to the requester term_id: it is global
   (term_id 0) or it is the requester's own. */
int cifapi_channel_visible(const cif_channel_dsc_t *dsc, uint32_t term_id);
/* Walks the table in creation order: *cursor 0 starts; NULL at the end.
   A descriptor may be deleted while walking (the cursor is a sequence
   number, not a pointer). */
cif_channel_dsc_t *cifapi_next_channel(uint64_t *cursor);
/* The next descriptor after *cursor whose name matches the pattern
   (upper-cased here; "*" any run, "?" and "%" one character) and that is
   visible to term_id; all_windows 1 ignores visibility.  NULL at the end. */
cif_channel_dsc_t *cifapi_find_channel(const char *pattern, uint32_t term_id, int all_windows, uint64_t *cursor);
/* The descriptor of an API channel number, or NULL. */
cif_channel_dsc_t *cifapi_channel_by_id(uint32_t channel_id);
/* Descriptors in the table; cifapi_any_channel_open is 1 when any (the
   command server does not end on its idle time-out then). */
uint32_t cifapi_channel_count(void);
int cifapi_any_channel_open(void);
/* 1 when the pattern (upper-cased) matches the name. */
int cifapi_name_matches(const char *name, const char *pattern);

/* ---- held calls --------------------------------------------------------------- */

/* The API routines a held call can stand for. */
enum cif_routine_t : uint32_t {
    cifapiarn_accept_tx = 0,
    cifapiarn_broadcast_event = 1,
    cifapiarn_close_channel = 2,
    cifapiarn_error_text = 3,
    cifapiarn_ext_broadcast_event = 4,
    cifapiarn_get_tid = 5,
    cifapiarn_open_channel = 6,
    cifapiarn_receive_message = 7,
    cifapiarn_reject_tx = 8,
    cifapiarn_reply_to_client = 9,
    cifapiarn_request_info = 10,
    cifapiarn_send_to_server = 11,
    cifapiarn_set_info = 12,
    cifapiarn_set_user_handle = 13,
    cifapiarn_set_wakeup = 14,
    cifapiarn_start_tx = 15,
    cifapiarn_enq_tx = 16,
    cifapiarn_create_partition = 17,
    cifapiarn_delete_partition = 18,
    /* A command's own wait for the messages of one channel (SET
       TRANSACTION, the information samples): cifhold_wait. */
    cifapiarn_wait_channel = 19,
};

/* How a received message's data are shown. */
enum cif_rcvmsg_t : uint32_t {
    cif_unspecified_type = 0,
    cif_string_type = 1,
    cif_unsigned_type = 2,
    cif_signed_type = 3,
};

/* A held call.  Every pointer field is owned (allocated with malloc or
   calloc, freed with free by cifapi__forget_waiter); the caller of
   cifapi_remember_waiter fills the fields its routine uses.  Receive
   calls: channel_list_ptr ends in 0 (-1 stands for the XA channel);
   set-information and partition calls: it holds their one channel and
   then 0. */
struct cif_zeb_receiver_t {
    uint32_t *channel_list_ptr; /* channel numbers ending in 0 (above) */
    uint32_t term_id;
    uint32_t timer_id; /* the running receive timer, 0 when none */
    int64_t deadline_ms; /* the end of the receive time-out, monotonic milliseconds */
    uint32_t routine;    /* cif_routine_t */
    uint32_t msglen;
    void *pmsg;
    char *msgfmt;
    uint32_t aflags;
    uint32_t channel_id;
    int32_t timoutms; /* -1 none */
    uint8_t klvn_tid[16];
    zeb_tid_t zeb_tid;
    zeb_xid_t xa_tid;
    char *recipients;
    uint32_t event_nr;
    void *v2_chan_info_ptr; /* always NULL here */
    void *v2_call_cntx_ptr;
    void *v2_argtbl_ptr;
    char *facility_name;
    char *partition_name;
    uint32_t set_object; /* set-information calls: 1 partition, 2 transaction */
    uint32_t type;       /* cif_rcvmsg_t of a receive */
    /* A channel wait: the command's routines and their context. */
    cifhold_ops_t wait_ops;
    void *wait_ctx;
    /* Bookkeeping of this process: the request it answers (detached from
       the server's current request) with its header as it was then (the
       request is used only while the two still agree), that request's IPC
       handle and the call's 32-bit handle, which is what a timer carries
       as its data. */
    cif_cmd_req_t *req;
    cif_cmd_hdr_t saved;
    uint32_t rq_ipchdl;
    uint32_t handle;
};

/* Creates a zero-filled held call for the routine with the current
   request's term_id, detaches the current request and keeps it with the
   call (no request is current afterwards).  The caller fills the
   routine's fields.  ZEB_STS_OK, or a failure (signalled) when no request
   is current. */
zeb_status_t cifapi_remember_waiter(cif_zeb_receiver_t **out, cif_routine_t routine);
/* Frees the call's owned fields, cancels its timer and deletes it.  A
   channel wait closes its channel and its `end` runs as for a requester
   that went away. */
void cifapi__forget_waiter(cif_zeb_receiver_t *held);
/* Signals the status for the call's request, sends its final reply
   (empty text) and forgets the call.  The request is made current for
   that (the caller may have made it current already); whatever was
   current before is current again afterwards, unless it was this call's
   own request.  A request whose requester has gone gets nothing. */
void cifapi__trash_a_receiver(zeb_status_t status, cif_zeb_receiver_t *held);
/* Starts the receive timer of a held receive: the call's time-out ends
   timoutms (at least 1 ms) from now by the monotonic clock.  The timer
   service counts whole seconds of the wall clock and may fire up to a
   second early, so a timer that fires before the end is set again for
   the time that is left; its data is the call's handle. */
void cifapi__start_receive_timer(cif_zeb_receiver_t *held);
/* Ends a held receive at once as its timer would (ZEB_STS_TIMOUT). */
void cifapi__pseudo_timer_fire(cif_zeb_receiver_t *held);
/* The held call of a handle, or NULL (a call that ended since). */
cif_zeb_receiver_t *cifapi_held_call_by_handle(uint32_t handle);
/* Held calls now; of one routine. */
uint32_t cifapi_held_count(void);
uint32_t cifapi_held_count_of(cif_routine_t routine);
/* Holds the current request's wait for the messages of a channel (the
   held form of cifhold_wait; ops and ctx as there): the channel's
   messages are taken as the ACP's messages arrive and at once, the time-out
   is the call's receive timer, started again after each message, and the
   clean-ups end the wait as they end any held call.  A failure to hold it
   is passed to `end`. */
void cifapi_hold_channel_wait(zeb_channel_t channel, int32_t timeout_ms, const cifhold_ops_t *ops, void *ctx);
/* Retries the held broadcasts, replies, sends and starts; completes the
   held receives, set-information and partition calls and gives the
   channel waits what their channels queued.  Both are run on every
   message of the ACP; a verb that holds a receive runs
   cifapi__satisfy_receive at once. */
void cifapi__free_held_calls(void);
void cifapi__satisfy_receive(void);
/* 1 while the API waits for a block of transaction identifiers from the
   ACP (a send or start is held then), else 0. */
int cifapi__api_needs_acp_tids(void);

/* Clean-ups run by the command server when a local connection is lost:
   every held call of that requester's IPC handle ends with ZEB_STS_NOACP;
   after the ACP's loss every held call ends so and every channel is
   closed and deleted. */
void cifapi_cleanup_after_prc_death(uint32_t ipchdl);
void cifapi_cleanup_after_acp_death(void);
/* The lost-terminal check: closes and deletes every non-global channel
   whose owner (pid with its start time) no longer exists.  Run at start-up
   and every 300 s. */
void cifapi__check_window_exists(void);

/* The command server's first and last calls of this part: the listeners
   (receive timer 22/5, terminal check 22/6, ACP message 14/24) and the
   first terminal check; the last deletes every descriptor. */
void cifapi_first_call(void);
void cifapi_last_call(void);

/* The worker of SHOW CHANNEL (command server). */
void cifapi_show_channel(void);

/* ---- display (cif_apidisp.cpp) -------------------------------------------------- */

/* One field line: " %-14s %s" and, with a note, "\t(note)", then "\n".
   note may be NULL or "". */
void cifapi_print_field(const char *note, const char *label, const char *value);
/* The printable form of n bytes into out (at least 64 bytes): the first
   20 bytes, "." for an unprintable one, and " [<n-20> bytes unlisted]"
   when there are more.  Returns out. */
char *cifapi_printable(const void *data, size_t n, char *out, size_t size);
/* The display of one received message: the channel's name, the message
   status block, the data by message type and field type (cif_rcvmsg_t).
   The caller makes the receive call's request current first. */
void cifapi_print_message(const char *channel_name, uint32_t field_type, const void *data, const zeb_msgsb_t *msgsb);
/* The name of a message type or of a ZEB event (96 to 113), NULL outside. */
const char *cifapi_msgtype_name(uint32_t msgtype);
const char *cifapi_zeb_event_name(uint32_t evtnum);

#endif
