/* Kernel: the transport of local inter-process messages.
   (Owner: knl_ipc.cpp; the entry points of the layer are in knl/ipc.h.)

   A link is an I/O handle named "IPC" (knl/knl_net.h) with one stream
   socket to one partner process.  Fields of IO_HANDLE used here:
       sd              the socket, -1 none
       prot            knl_net_unix or knl_net_inet
       pid             the partner's IPC identity: the one connected to on
                       a link this process opened; 0 on an accepted link
                       until its first message, then that message's sndpid;
                       -1 once the link is closed
       ipc_partner_id  the PID word of the last header received
       con_pid         the peer's process id as the kernel reports it for
                       the socket (SO_PEERCRED); 0 where the transport does
                       not tell it (TCP)
       hptr, hlen      the 24-byte header buffer and the bytes in it
       rptr, rlen      the body buffer (subsystem evt) and the bytes in it
       send_rejected   a non-blocking send did not fit; cleared when
                       IPC_K_WRDY has been posted
       msgptr, bufsiz  the read buffer: one recv takes what the socket
                       holds, the reader cuts it into messages
       ext             knl_ipc_link_t: the write ring and the peer's user
   The listener is an I/O handle with an empty name whose accept slot posts
   (ipc, IPC_K_CONNECT).

   Everything here runs under glo_zeb_lock. */
#ifndef ZEB_KNL_KNL_IPC_H
#define ZEB_KNL_KNL_IPC_H

#include "zeb/zeb_types.h"
#include "knl/ipc.h"
#include "knl/knl_net.h"

#include <cstddef>

/* Kernel events of the links (subsystem knl). */
enum knl_ipc_evt_t : uint32_t {
    KNL_IPC_WRDY = 25,
    KNL_IPC_RRDY = 26,
    KNL_IPC_CLOSE = 38,
    KNL_IPC_READ_TMO = 43, /* timer: look for links half-received too long */
    KNL_IPC_IDLE_TMO = 44, /* timer: look for quiet links that hold nothing open */
};

/* Size of the message header and of a link's write ring (one message of
   IPC_MSGMAX body bytes fills an empty ring exactly). */
#define KNL_IPC_HDR_SIZE 24
#define KNL_IPC_WBUF_SIZE (IPC_MSGMAX + KNL_IPC_HDR_SIZE)
/* A link's read buffer, and the most full buffers read at one readiness
   (the rest waits for the next). */
#define KNL_IPC_RBUF_SIZE 65536
#define KNL_IPC_READS_PER_READY 2
/* First port a TCP listener tries. */
#define KNL_IPC_TCP_BASE_PORT 40000
/* The run directory below the node's root, and the socket name of a
   process in it ("ipc." and the process id in decimal). */
#define KNL_IPC_RUN_DIR "run"
#define KNL_IPC_SOCK_PREFIX "ipc."

/* The message header on the wire: six 32-bit words, little-endian. */
typedef struct __attribute__((packed)) knl_ipc_hdr_t {
    uint32_t pdu_len; /* msglen + 20 */
    uint32_t sndpid;  /* the sender's IPC identity */
    uint32_t PID;     /* the sender's process id */
    uint32_t sbs;     /* subsystem of the event to post at the receiver */
    uint32_t evtcod;  /* its event code, 0..64 */
    uint32_t msglen;  /* body bytes, 1..IPC_MSGMAX */
} knl_ipc_hdr_t;
static_assert(sizeof(knl_ipc_hdr_t) == KNL_IPC_HDR_SIZE, "the header is 24 bytes");
static_assert(offsetof(knl_ipc_hdr_t, pdu_len) == 0 && offsetof(knl_ipc_hdr_t, sndpid) == 4 &&
                  offsetof(knl_ipc_hdr_t, PID) == 8 && offsetof(knl_ipc_hdr_t, sbs) == 12 &&
                  offsetof(knl_ipc_hdr_t, evtcod) == 16 && offsetof(knl_ipc_hdr_t, msglen) == 20,
              "header word offsets");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header words are little-endian");

/* Why a header was refused (the reader's verdict). */
enum knl_ipc_bad_t : uint8_t {
    knl_ipc_bad_none = 0,
    knl_ipc_bad_msglen_low,  /* msglen 0 (or negative as a signed word) */
    knl_ipc_bad_msglen_high, /* msglen above IPC_MSGMAX */
    knl_ipc_bad_pdu_len,     /* pdu_len is not msglen + 20 */
    knl_ipc_bad_sbs,         /* no such subsystem, or one whose events no other process may post */
    knl_ipc_bad_evtcod,      /* above 64 */
    knl_ipc_bad_sndpid,      /* identity 0 or -1, another than the link's partner, or (AF_UNIX) not the peer */
    knl_ipc_bad_pid,         /* PID is not the peer's process id */
    knl_ipc_bad_unexpected,  /* a message this process does not take from others, or a body length
                                outside its bounds (knl_ipc_accept_as) */
    knl_ipc_bad_count
};
inline constexpr const char *knl_ipc_bad_names[] = {"none", "msglen<=0", "msglen>IPC_MSGMAX",
                                                    "pdu_len",   "sbs",       "evtcod",
                                                    "sndpid",    "PID",       "unexpected"};
static_assert(sizeof knl_ipc_bad_names / sizeof knl_ipc_bad_names[0] == knl_ipc_bad_count,
              "one name per knl_ipc_bad_t value");

/* The layer's state of one link (io->ext), allocated under knl. */
typedef struct knl_ipc_link_t {
    uint8_t *wbuf;       /* the write ring, KNL_IPC_WBUF_SIZE bytes; NULL until first used */
    uint32_t whead;      /* offset of the oldest byte waiting */
    uint32_t wleft;      /* bytes waiting */
    uint32_t peer_uid;   /* the peer's user (SO_PEERCRED, or the TCP socket table) */
    uint32_t peer_known; /* 1: peer_uid is known */
    int64_t partial_since; /* monotonic ms since a message began and has not ended
                              (an accepted link: since the connect); 0 none */
    int64_t active_ms;     /* monotonic ms of the connect or the last read readiness */
} knl_ipc_link_t;

/* Counts of this process that the node counters do not have. */
typedef struct knl_ipc_stats_t {
    uint32_t bad_headers;                          /* links closed for a bad header */
    uint32_t bad_by_reason[knl_ipc_bad_count];     /* ... by reason */
    uint32_t refused_peers;                        /* accepted links closed: user not allowed */
    uint32_t refused_partners;                     /* links not opened: partner failed the checks */
    uint32_t send_retry_long_threshold;            /* ZEB_SEND_LONG_THRESHOLD */
    uint32_t over_cap;                             /* accepted links closed: too many from the peer,
                                                      or the handle reserve reached */
    uint32_t read_timeouts;                        /* links closed: a message stayed half-received */
    uint32_t idle_closed;                          /* accepted links closed: quiet, holding nothing open */
    uint32_t evicted;                              /* accepted links closed to make room for a new one */
} knl_ipc_stats_t;

/* Called by the reader with each whole message; the body (from
   evt_data_buffer(hdr->msglen): hdr->msglen bytes under subsystem evt) now
   belongs to the callee, who hands it on with evt_gen_buffer or frees it
   with RDM_FREE. */
typedef void (*knl_ipc_deliver_t)(IO_HANDLE *link, const knl_ipc_hdr_t *hdr, void *body, void *ctx);

ZEB_BEGIN_DECLS

/* ---- start, stop ------------------------------------------------------- */

/* Once per process: settings, kernel listeners, the transport
   (ZEB_IPC_PROTOCOL), the listener whose accept slot posts (sbs, evtcod).
   Without a listener the process ends with a fatal error. */
ZEB_NODISCARD zeb_status_t knl_ipc_first_call(uint32_t sbs, uint32_t evtcod);
/* The body of ipc_last_call. */
void knl_ipc_last_call(void);
/* 1 once started and not yet stopped. */
int knl_ipc_is_started(void);

/* This process's IPC identity (0 before the first call). */
int32_t knl_ipc_get_my_id(void);
/* The transport in use (env_ipc_protocol_t). */
uint32_t knl_ipc_get_protocol(void);
/* The listener's socket path (AF_UNIX; "" for TCP or before the first call). */
const char *knl_ipc_get_socket_path(void);

/* ---- links --------------------------------------------------------------- */

/* The open link to the partner, or a new one connected to it.  ZEB_STS_OK
   and *link; ipc_sts_connect_f when the partner does not listen or fails
   the peer checks. */
ZEB_NODISCARD zeb_status_t knl_ipc_init_connect(int32_t partner, void *unused, IO_HANDLE **link);
/* Accepts the connections waiting on the listener. */
void knl_ipc_connect_acc(IO_HANDLE *listener);
/* Appends header and pieces to the link's ring.  Non-blocking: no room is
   ipc_sts_eagain_f (send_rejected set).  Blocking: no room sends what is
   buffered first, waiting for the socket with glo_zeb_lock released;
   ipc_sts_send_err_f when that fails.  In an application the non-blocking
   form starts the link's output unless start is 0 (IPC_SEND_HOLD). */
ZEB_NODISCARD zeb_status_t knl_ipc_write_non_block(IO_HANDLE *link, const knl_ipc_hdr_t *hdr, const ipc_piece_t *pieces,
                                                   int start);
ZEB_NODISCARD zeb_status_t knl_ipc_write_block(IO_HANDLE *link, const knl_ipc_hdr_t *hdr, const ipc_piece_t *pieces);
/* The wait step's start of buffered output: 1 when no link has output
   left, else 0 (those links wait for write readiness). */
int knl_ipc_start_nb_socket_write(void);
/* Blocking send of every link's buffered output. */
void knl_ipc_flush_all_links(void);
/* Calls routine with every link that has a socket. */
typedef void (*knl_ipc_link_routine_t)(IO_HANDLE *link);
void knl_ipc_for_each_link(knl_ipc_link_routine_t routine);
/* Closes every open link without IPC_K_LOST. */
void knl_ipc_reset_proc_table(void);
/* Dispatches what waits: twice the wait step with time-out 0 and a
   dispatch pass. */
void knl_ipc_flush_link_events(void);
/* The application's wakeup routine (kept only; the poll thread calls it). */
typedef void (*knl_ipc_wakeup_t)(void);
void knl_ipc_set_wakeup(knl_ipc_wakeup_t routine);
knl_ipc_wakeup_t knl_ipc_get_wakeup(void);
/* Bytes waiting in the link's ring. */
uint32_t knl_ipc_link_pending(const IO_HANDLE *link);
/* The open link whose partner is `partner`, or NULL. */
IO_HANDLE *knl_ipc_find_link(int32_t partner);
/* Reads what the link to partner holds now, without waiting, and queues
   its messages as events for the caller to dispatch (glo_zeb_lock held).
   For an application's caller thread that would otherwise sleep until the
   poll thread has read an answer that is already there. */
void knl_ipc_read_link_now(int32_t partner);
/* Waits up to ms milliseconds for room on the link to partner, with
   glo_zeb_lock released so that other threads go on; for a sender that
   found the link full.  1 when the link is still open afterwards, 0 when
   it is gone (or there was none). */
int knl_ipc_wait_link_writable(int32_t partner, int32_t ms);
/* The handle word (knl_io_handle_word) of the open link to `partner` while
   its peer has not closed it, asked of the socket without reading (one
   poll); 0 when there is no such link or the peer is gone.  The word
   names one connection: a new link to the same partner has another. */
uint64_t knl_ipc_live_link_word(int32_t partner);
/* The handle word of the open link to `partner`, asked of nothing but this
   process's table (no system call); 0 when there is none.  A peer that has
   ended since is not seen here: the next write to it is (knl_ipc_send_now).
   Over loopback TCP, where such a write may still succeed once, this is
   knl_ipc_live_link_word. */
uint64_t knl_ipc_link_word(int32_t partner);
/* Writes what is buffered for `partner` now, without waiting, where the
   main loop would write it only before its next wait: 1 when all of it has
   left, 0 when the socket is full (the rest leaves from the main loop, as
   any buffered output), -1 when there is no link or the partner has gone
   (its end closed: the link is closed here, with IPC_K_LOST as for any
   loss, and what was buffered is dropped; over loopback TCP only once the
   peer's reset has come back).  A sender that can still choose
   another partner learns so before it waits for an answer. */
int knl_ipc_send_now(int32_t partner);
/* The user of the open link to `partner` as the kernel reported it
   (SO_PEERCRED, or the TCP socket table), and the peer's process id when
   the transport tells it (else 0): 1, or 0 when there is no such link or
   its user is not known. */
int knl_ipc_peer_identity(int32_t partner, uint32_t *uid, int32_t *pid);

/* ---- handlers of kernel events (data: the link's handle word) ----------- */

void knlipc__rrdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_ipc_wrdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knlipc__close(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- the reader ------------------------------------------------------- */

/* Checks a whole header against the link: lengths, subsystem, event code,
   the sender's identity and process id against the link's partner and
   peer, and (once a role is installed) the message and its body length
   against what this process accepts from others. */
knl_ipc_bad_t knl_ipc_check_header(const IO_HANDLE *link, const knl_ipc_hdr_t *hdr);
/* Feeds received bytes to the link's reader: whole messages go to deliver
   in order.  Returns knl_ipc_bad_none when every byte was taken, else the
   verdict on the first bad header (the bytes behind it are not taken);
   *consumed counts the bytes taken.  A short piece leaves the reader in
   the middle of a header or body for the next call. */
knl_ipc_bad_t knl_ipc_reader_feed(IO_HANDLE *link, const uint8_t *data, uint32_t len, knl_ipc_deliver_t deliver,
                                  void *ctx, uint32_t *consumed);
/* Before a body is posted: an application's request to its ACP (api
   events 2 to 23 and 25) of at least 8 bytes gets the link's verified peer
   in body words 0 (process id) and 4 (IPC identity), whatever the sender
   wrote there.  A message of the command road (cif 0, 1, 2) gets the
   link's partner (IPC identity) in a request's status word (offset 352) or
   a response's data address (offset 196).  Called by the reader; other
   bodies are not touched. */
void knl_ipc_stamp_identity(const IO_HANDLE *link, const knl_ipc_hdr_t *hdr, void *body);
/* Frees the reader's header and body buffers and starts it again. */
void knl_ipc_reader_reset(IO_HANDLE *link);

/* ---- what other processes may post here ------------------------------- */

/* Installs the messages this process takes from other processes: those a
   process of `role` (env_role_t) receives by design, each with the bounds
   of its body (the table in knl_ipc.cpp).  Every other header is refused
   (knl_ipc_bad_unexpected) and closes its link.  The ACP's start-up and
   the application library's start-up install theirs.  A process that
   installed none posts whatever passes the other checks: the transport's
   own tests and benchmarks talk between processes of no role.  Installing
   again replaces the set (and drops knl_ipc_accept_also's rows). */
void knl_ipc_accept_as(uint32_t role);
/* Benchmarks and tests whose ACP also takes a message of their own: (sbs,
   evtcod) with min_len..max_len body bytes is accepted besides the role's
   set.  ipc_sts_param_f for knl or ipc, a code out of range, or bounds
   outside 1..IPC_MSGMAX. */
ZEB_NODISCARD zeb_status_t knl_ipc_accept_also(uint32_t sbs, uint32_t evtcod, uint32_t min_len, uint32_t max_len);
/* The table's bounds of (sbs, evtcod) for a receiver of `role`: 1 with
   *min_len and *max_len, or 0 when that role takes no such message. */
int knl_ipc_accepted_len(uint32_t role, uint32_t sbs, uint32_t evtcod, uint32_t *min_len, uint32_t *max_len);
/* The installed role, or -1 when none is. */
int64_t knl_ipc_accepting_role(void);

/* ---- peers ------------------------------------------------------------ */

/* The node's owner (the owner of its root directory) and its group (the
   root directory's group when the directory grants its group write
   access; -1 none).  Worked out by the first call. */
uint32_t knl_ipc_node_owner(void);
int64_t knl_ipc_node_group(void);
/* 1 when a peer of this user may talk to this node: root, the node's
   owner, or a member of the node's group (gid is the peer's group; pid,
   when not 0, lets its supplementary groups be read). */
int knl_ipc_peer_allowed(uint32_t uid, uint32_t gid, int32_t pid);

/* Counts of this process. */
const knl_ipc_stats_t *knl_ipc_get_stats(void);

#ifdef ZEB_FAULT_INJECTION
/* Tests: take this owner and group (-1 none) for the node. */
void knl_ipc_test_set_node(uint32_t owner, int64_t group);
/* Tests: no role installed again (every message passes the other checks). */
void knl_ipc_test_accept_any(void);
#endif

ZEB_END_DECLS

#endif
