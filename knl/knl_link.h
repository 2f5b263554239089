/* stable interface
   Kernel: network links -- named listeners with their ports published for
   the port daemon, outgoing links through the partner's port daemon,
   accept and reject, and reading and writing length-prefixed messages.
   (Owner: knl_link.cpp for listen/connect/accept/close, knl_link_io.cpp
   for reading and writing and the framing.)

   Every asynchronous operation names its completion as (event code,
   subsystem, user handle), in that order; the layer posts exactly one
   knl_net_evtblk_t (knl/knl_net.h) to that pair on the ordinary queue when
   the operation ends.  Completions are posted, never called, so a handler
   may start any operation of this file on the same link.  A link is named
   by (io_han, magic) = a knl_net_handle_t; an operation on a link that is
   closing or gone completes with KNL_STS_CLOSING.

   Statuses the layer gives (severity F, callers compare exact values):
       KNL_STS_CLOSING   0xFFFA0090   stale link
       KNL_STS_LINKFAIL  0xFFF80090   the link failed; close of a failed link
       KNL_STS_REFUSED   0xFFFE0090   connect refused, or could not start
       KNL_STS_TIMEOUT   0xFFFF0090   connect timed out
       KNL_STS_UNREACH   0xFFFD0090   node name does not resolve; bad protocol
       KNL_STS_NOMOREADDR 0xFFE30090  no IPv4 address with that index (> 0)
       KNL_STS_OBJCREATEFAILED 0xFFE60090  no listener of an object opened

   Wire (TCP/IP): every message is a 4-byte big-endian body length followed
   by the body, at most KNL_LINK_MAX_MSG bytes; a length of 0 is no message.
   A longer length breaks the link (counted), except that a command server
   (role 2) takes the prefix bytes "GET " as the start of an HTTP request
   and turns the link raw: each read then delivers one request head up to
   and including its blank line (the first without its "GET "), at most
   KNL_LINK_RAW_MAX bytes, and writes go out without a prefix.

   Published object parameter (node parameter store, scope 1 = the current
   group, name = the object name): "%d %d" = the TCP listener's port (0
   when none) and the owner's process id; the empty text once the object
   is deleted.  The port daemon answers port requests from it.

   Port request (client -> daemon), one length-prefixed message:
       0  4  L, big-endian, 1..255 (the NUL counted)
       4  L  "<object> <group>\0"
   Port answer (daemon -> client), one length-prefixed message:
       0  4  2, big-endian
       4  2  the object's TCP port, big-endian; 0 = no live listener

   Settings (ZEB$<name>, then ZEB_<name>):
       NET_PORT               the port daemon's port; listeners take the
                              next free ports above it (default 46000)
       BIND_HOST              host whose first IPv4 address listeners bind
                              to; unset: every address
       NET_CONNECT_DATA_TIMOUT seconds an accepted link may take to send
                              its connect data before it is dropped
                              (default 10, 1 to 3600)

   Everything here runs under glo_zeb_lock. */
#ifndef ZEB_KNL_KNL_LINK_H
#define ZEB_KNL_KNL_LINK_H

#include "zeb/zeb_types.h"
#include "knl/knl_net.h"

#include <cstddef>

/* Longest body of a length-prefixed message. */
#define KNL_LINK_MAX_MSG 65528
/* Bytes of the length prefix. */
#define KNL_LINK_PREFIX 4
/* Longest HTTP request head of a raw link (without its "GET "). */
#define KNL_LINK_RAW_MAX 64000
/* Port request buffer; a request (names, blank, NUL) must fit in 255. */
#define KNL_LINK_PORT_REQ_SIZE 256
#define KNL_LINK_PORT_REQ_MAX 255
/* Length of the port answer's body. */
#define KNL_LINK_PORT_ANSWER_LEN 2
/* A listener with this object name posts its connect indication at once,
   without connect data. */
#define KNL_LINK_RSH_OBJECT "ZEBRSH"

/* Kernel events of this layer beyond knl_net_evt_t (subsystem knl). */
#define KNL_NET_CONNECT_DATA_TMO 40u /* an accepted link's connect data is late (timer) */
#define KNL_NET_ACCEPT_RETRY 41u     /* a listener paused by a lack of descriptors resumes (timer) */

/* ---- framing, without any I/O ------------------------------------------ */

/* The reader's assembly state of one link (in-process).  The I/O layer
   keeps one per link; the fuzz target drives it directly. */
typedef struct knl_link_rx_t {
    uint8_t lenbuf[4]; /* the prefix being received */
    int32_t curlen;    /* bytes of the prefix (msglen 0), then of the body */
    int32_t msglen;    /* body length; 0 while the prefix is read */
    int32_t raw;       /* 1: the link carries raw HTTP request heads */
    int32_t allow_raw; /* 1: a prefix "GET " turns the link raw */
    int32_t scanned;   /* raw: bytes of buf searched for the blank line */
    char *buf;         /* the body buffer (owned by the caller) */
    int32_t bufsiz;    /* its size */
} knl_link_rx_t;

enum knl_link_rx_sts_t : int32_t {
    knl_link_rx_more = 0,       /* every byte taken; no whole message yet */
    knl_link_rx_message = 1,    /* buf[0..msglen) is a whole message */
    knl_link_rx_grow = 2,       /* buf must first hold knl_link_rx_need() bytes */
    knl_link_rx_bad_length = 3, /* prefix above KNL_LINK_MAX_MSG */
    knl_link_rx_too_long = 4,   /* raw request head without blank line in KNL_LINK_RAW_MAX */
};
inline constexpr const char *knl_link_rx_sts_names[] = {"knl_link_rx_more", "knl_link_rx_message",
                                                        "knl_link_rx_grow", "knl_link_rx_bad_length",
                                                        "knl_link_rx_too_long"};
static_assert(sizeof knl_link_rx_sts_names / sizeof knl_link_rx_sts_names[0] == knl_link_rx_too_long + 1,
              "one name per knl_link_rx_sts_t value");

ZEB_BEGIN_DECLS

/* A fresh state over buf/bufsiz (bufsiz may be 0 with buf NULL). */
void knl_link_rx_init(knl_link_rx_t *rx, char *buf, int32_t bufsiz, int allow_raw);
/* Takes bytes: *used = how many were taken (the rest belongs to later
   messages).  Stops at the first whole message, a needed growth or an
   error; after knl_link_rx_message the caller delivers buf[0..msglen) and
   calls knl_link_rx_next before feeding again.  Zero-length messages are
   skipped.  Errors are final for the link. */
knl_link_rx_sts_t knl_link_rx_feed(knl_link_rx_t *rx, const uint8_t *data, size_t len, size_t *used);
/* Bytes the buffer must hold before feeding again after knl_link_rx_grow. */
int32_t knl_link_rx_need(const knl_link_rx_t *rx);
/* Size a buffer grows to for a message of len bytes: (len / 1024 + 1) *
   1024; buffers never shrink. */
int32_t knl_link_rx_grow_size(int32_t len);
/* Where body bytes of a prefixed message may be received directly: the
   room left in the body (0 when not in a body, or raw).  Bytes received
   there are accounted with knl_link_rx_body_filled (n <= the room); a
   body completed that way reports knl_link_rx_message from it. */
int32_t knl_link_rx_body_room(const knl_link_rx_t *rx, char **at);
knl_link_rx_sts_t knl_link_rx_body_filled(knl_link_rx_t *rx, int32_t n);
/* After a delivered message: back to the prefix (raw: to the next head). */
void knl_link_rx_next(knl_link_rx_t *rx);

/* The port request text "<object> <group>" with its NUL into buf: its
   length with the NUL, or -1 when it is longer than KNL_LINK_PORT_REQ_MAX
   (or size), the object name is empty, or a name holds a blank.  The
   group may be empty (the text then ends in the blank). */
int32_t knl_link_port_request(const char *object, const char *group, char *buf, size_t size);
/* The published value "%d %d" back into port and pid: ZEB_STS_OK, or
   KNL_STS_REFUSED (F) when it does not scan (both then 0). */
ZEB_NODISCARD zeb_status_t knl_link_parse_object_param(const char *value, uint16_t *port, uint32_t *pid);

/* ---- listeners ----------------------------------------------------------- */

/* Opens the object's listeners for the preferred transports (TCP/IP: the
   first free port above ZEB_NET_PORT, bound to ZEB_BIND_HOST) and
   publishes the port.  Connect indications go to (evtcod, sbs) with the
   listener's user handle: knlhdl = the new link, datptr/datlen = its
   connect data.  ZEB_STS_OK, or KNL_STS_OBJCREATEFAILED (nothing opened,
   nothing published).  Creating an object again adds listeners. */
ZEB_NODISCARD zeb_status_t knl_net_create_object(const char *name, int32_t evtcod, int32_t sbs, void *uhdl);
/* Closes the object's listeners and the links they accepted that are still
   open, and publishes the empty text.  Each accepted link's close
   completion (KNL_STS_LINKFAIL) and each listener's (ZEB_STS_OK) go to
   (evtcod, sbs, uhdl), after the completions of their pending operations. */
void knl_net_delete_object(const char *name, int32_t evtcod, int32_t sbs, void *uhdl);
/* Opens a TCP listener on the handle: its port, or ZEB_NET_PORT + 1 when
   0, and upward while ports are in use (up to 65535, no wrap); the bound
   port is stored in the handle.  bind_host NULL: every address.
   ZEB_STS_OK, or -1 (as a status) with the socket closed. */
ZEB_NODISCARD zeb_status_t knl_net_init_tcp_inet1(IO_HANDLE *io, const char *bind_host);
/* Opens a local stream-socket listener whose path is the handle's object
   name.  ZEB_STS_OK or -1. */
ZEB_NODISCARD zeb_status_t knl_net_init_tcp_unix(IO_HANDLE *io);
/* The first IPv4 address of a bind host in network order (host NULL or
   "": 0 = every address).  ZEB_STS_OK, or -1 with ZEB_STS_NOBINDADDR in
   the operator log. */
ZEB_NODISCARD zeb_status_t knl_net_get_bind_addr(const char *host, uint32_t *addr);
/* ZEB_NET_PORT in the low 16 bits. */
uint32_t knl_net_get_net_port(void);

/* ---- outgoing links ------------------------------------------------------ */

/* Opens a link to object on node: protocol 2 TCP/IP (the node's port
   daemon at ZEB_NET_PORT is asked for the object's port, then the link
   connects there and writes data as the connect data; data must stay
   valid until the completion), 1 Ulvorn.  index chooses the node's IPv4
   address (0 the first).  *out (when given) is the link while it connects,
   (0, 0) when the connect ended at once.
   Exactly one connect completion to (evtcod, sbs, uhdl) reports the
   outcome, also for a connect that fails at once: on success knlhdl = the
   link and datptr/datlen = the partner's accept or reject data; on failure
   knlhdl = (0, 0) and status KNL_STS_REFUSED, _TIMEOUT, _UNREACH,
   _NOMOREADDR, _LINKFAIL or _CLOSING.  The result is ZEB_STS_OK: the
   completion is the one report of the outcome. */
ZEB_NODISCARD zeb_status_t knl_net_connect_n(int32_t protocol, const char *node, const char *object, const void *data,
                               int32_t len, int32_t evtcod, int32_t sbs, void *uhdl, knl_net_handle_t *out,
                               uint32_t index);
ZEB_NODISCARD zeb_status_t knl_net_connect(int32_t protocol, const char *node, const char *object, const void *data,
                             int32_t len, int32_t evtcod, int32_t sbs, void *uhdl, knl_net_handle_t *out);

/* ---- answering a connect indication -------------------------------------- */

/* Accepts the link.  With data (len > 0) the data is written as one
   message and its write completion is the accept completion; without, an
   accept completion (link, ZEB_STS_OK) is posted.  A stale link gets
   KNL_STS_CLOSING.  Returns the link's protocol (knl_net_none when stale). */
int32_t knl_net_accept_req(uint32_t io_han, uint32_t magic, const void *data, int32_t len, int32_t evtcod,
                           int32_t sbs, void *uhdl);
/* Rejects the link: the data (copied) is written as one message, then the
   link is dropped.  No completion to the caller.  ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_net_reject_req(uint32_t io_han, uint32_t magic, const void *data, int32_t len);
/* Names an accepted link after the node its partner claims to be, once.
   The partner's address must belong to that node (its name's addresses);
   otherwise the link is refused: it is dropped at once (a later accept
   completes with KNL_STS_CLOSING), the refusal goes to the operator log,
   and the result is KNL_STS_REFUSED.  ZEB_STS_OK when named (or already
   named, or stale: nothing done). */
ZEB_NODISCARD zeb_status_t knl_net_set_handle_nodename(uint32_t io_han, uint32_t magic, const char *name);
/* The address check alone: ZEB_STS_OK when the link's partner address is
   one of the IPv4 addresses of the node name (or of the identity, when
   name is NULL), KNL_STS_REFUSED when not, KNL_STS_CLOSING when stale. */
ZEB_NODISCARD zeb_status_t knl_net_check_partner(uint32_t io_han, uint32_t magic, const char *name,
                                   const struct knl_net_full_id_t *id);

/* ---- ending links ---------------------------------------------------------- */

/* Closes the link: the pending read's and then write's completions
   (link, 0xFFFFFFFF, their user handles, KNL_STS_LINKFAIL), then the close
   completion (0, 0, uhdl, KNL_STS_LINKFAIL when the link had failed, else
   ZEB_STS_OK) to (evtcod, sbs).  A stale link: KNL_STS_CLOSING there. */
void knl_net_close_link(uint32_t io_han, uint32_t magic, int32_t evtcod, int32_t sbs, void *uhdl);
/* Closes the link without any completion. */
void knl_net_drop_link(uint32_t io_han, uint32_t magic);

/* ---- reading and writing --------------------------------------------------- */

/* Reads one message: one read completion (link, magic, uhdl, ZEB_STS_OK,
   body, length, ev_type) to (evtcod, sbs).  The data stays valid until the
   next read on the link.  A stale link: KNL_STS_CLOSING.  A failure of the
   link: the close completion (0, 0, uhdl, KNL_STS_LINKFAIL) takes the
   read's place.  A read issued while one is pending replaces it. */
void knl_net_read(uint32_t io_han, uint32_t magic, int32_t evtcod, int32_t sbs, void *uhdl);
/* Writes one message (the prefix and the body leave together); data is
   not copied and must stay valid until the completion.  One write at a
   time per link: a second one is an internal error.  len above
   KNL_LINK_MAX_MSG (or negative) on a prefixed link fails the write with
   the link's close (KNL_STS_LINKFAIL), as the partner would refuse it. */
void knl_net_write(uint32_t io_han, uint32_t magic, const void *data, int32_t len, int32_t evtcod, int32_t sbs,
                   void *uhdl);
/* How long, in milliseconds, the message being received on the link has
   been half-received: from the first of its bytes that a read took in
   (more bytes do not renew it, so a trickle does not keep a link); 0 when
   none is, -1 when the link is stale.  Bytes arrive only while a read is
   pending, so an owner that always keeps one can end links that stall. */
int64_t knl_net_read_partial_ms(uint32_t io_han, uint32_t magic);
/* Operator-log line "link loss for %.64s, %s: len %d" (node or "?"). */
void knl_net_log_link_loss(const char *node, const char *what, int32_t len);

/* ---- kernel event handlers (registered by knl_net_first_call) ------------- */

void knl_net_connect_ind(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_connect_data(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_reject_data(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_server_port(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_connect_server(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_connect_res(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_tcp1_crdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_tcp2_crdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_rrdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_wrdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl__net_erdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_connect_data_tmo(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void knl_net_accept_retry(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- statistics of this process (not in the node counters) ---------------- */

typedef struct knl_link_stats_t {
    uint32_t bad_prefix;        /* links broken by a length above the maximum */
    uint32_t raw_too_long;      /* raw request heads over the bound */
    uint32_t connect_data_tmo;  /* accepted links dropped: connect data late */
    uint32_t partner_refused;   /* accepted links refused: address not the node's */
    uint32_t accept_paused;     /* listeners paused for lack of descriptors */
    uint32_t write_too_long;    /* writes refused: longer than the maximum */
    uint32_t accept_refused;    /* connections closed at accept: too many waiting for
                                   connect data, or the handle reserve reached */
} knl_link_stats_t;
const knl_link_stats_t *knl_link_get_stats(void);

/* Registers this layer's events; knl_net_first_call calls it. */
void knl_link_first_call(void);

/* ---- between knl_link.cpp and knl_link_io.cpp only ------------------------ */

/* The per-link state behind io->ext (made on first use; freed with the
   handle, which also cancels the timer and frees the copies). */
typedef struct knl_link_state_t {
    knl_link_rx_t rx;
    uint8_t *ahead;     /* bytes received behind the message being read */
    int32_t ahead_size;
    int32_t ahead_off;  /* next byte not yet fed */
    int32_t ahead_len;  /* bytes held */
    int32_t eof;        /* 1: the partner closed in order; 2: a receive failed */
    int32_t eof_len;    /* for the log line of a failed receive */
    void *ruhdl;        /* the pending read's user handle */
    uint32_t cd_timer;  /* an accepted link's connect-data timer; 0 none */
    char *reject_copy;  /* reject data being written */
    int64_t partial_since_ms; /* monotonic time the message being read began; 0 none */
} knl_link_state_t;
knl_link_state_t *knl_link_state(IO_HANDLE *io);
/* Forgets what the reader holds (between the two connects of a link). */
void knl_link_reset_reader(IO_HANDLE *io);
/* Posts one completion to (sbs, evtcod) when sbs is 0..31. */
void knl_link_post(int32_t evtcod, int32_t sbs, knl_net_handle_t knlhdl, void *uhdl, zeb_status_t status,
                   void *datptr, int32_t datlen, int32_t ev_type);
/* The read, write and close algorithms on a live handle. */
void knl_link_read_io(IO_HANDLE *io, int32_t evtcod, int32_t sbs, void *uhdl);
void knl_link_write_io(IO_HANDLE *io, const void *data, int32_t len, int32_t evtcod, int32_t sbs, void *uhdl);
void knl_link_close_io(IO_HANDLE *io, int32_t evtcod, int32_t sbs, void *uhdl);
/* Cancels an accepted link's connect-data timer, if any. */
void knl_link_cancel_cd_timer(IO_HANDLE *io);
/* The user handle the kernel gives its own operations on a link: the
   handle's word (knl_io_handle_word), so a late completion finds nothing. */
void *knl_link_own_uhdl(const IO_HANDLE *io);
IO_HANDLE *knl_link_from_own_uhdl(const void *uhdl);
/* The statistics, writable. */
knl_link_stats_t *knl_link_stats_rw(void);

#ifdef ZEB_FAULT_INJECTION
/* Tests: limit every send of a link to this many bytes (0: no limit), so
   partial writes happen on demand; and make the next n sends of the body
   fail with EMSGSIZE. */
void knl_link_test_set_send_limit(int32_t bytes);
void knl_link_test_fail_sends_msgsize(int32_t n);
/* Tests: forget the statistics and the settings read. */
void knl_link_test_reset(void);
/* Tests: a transport in place of sockets and port daemons, for simulated
   networks.  Listeners and links stay handles of this layer (close, drop,
   accept, reject and the address check run unchanged on them); the
   transport makes them and moves their messages.  read and write answer 1
   for a link of theirs (handled), 0 for any other; closing is told of every
   link this layer closes or drops.  NULL: sockets again. */
typedef struct knl_link_test_transport_t {
    zeb_status_t (*create_object)(const char *name, int32_t evtcod, int32_t sbs, void *uhdl);
    zeb_status_t (*connect)(int32_t protocol, const char *node, const char *object, const void *data, int32_t len,
                            int32_t evtcod, int32_t sbs, void *uhdl, knl_net_handle_t *out, uint32_t index);
    int (*read)(IO_HANDLE *io, int32_t evtcod, int32_t sbs, void *uhdl);
    int (*write)(IO_HANDLE *io, const void *data, int32_t len, int32_t evtcod, int32_t sbs, void *uhdl);
    void (*closing)(IO_HANDLE *io);
} knl_link_test_transport_t;
void knl_link_test_set_transport(const knl_link_test_transport_t *tp);
/* The transport set, NULL for sockets. */
const knl_link_test_transport_t *knl_link_test_transport(void);
#endif

ZEB_END_DECLS

#endif
