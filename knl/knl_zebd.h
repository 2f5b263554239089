/* Kernel: the port daemon.  (Owner: knl_zebd.cpp.)

   Each node runs one port daemon, the product's program started as
   "zeb zebd" (process role 4).  It listens on the node's well-known TCP
   port (ZEB_NET_PORT, default 46000) and tells each connection's request
   by its first four bytes:
       "GET "   an HTTP request for the node's entry page or a page template;
       "DIE "   a stop request: honoured only from this machine (a loopback
                address or one of the node's own addresses) and only with
                the node's stop key behind it (see below);
       other    a port request: the four bytes are a big-endian length L.
   Every answer comes from the node parameter store; the daemon keeps no
   state between connections.

   Connections are served side by side: each is read without blocking
   until its request is whole (a request split over several segments is
   assembled, up to the bounds below), answered, and closed; each has
   ZEB_ZEBD_TIMOUT seconds (default 10, 1 to 60) for all of it, so a slow
   or silent client holds neither the daemon nor the other clients.  At
   most KNL_ZEBD_MAX_CONNECTIONS are open; when all are taken, the one
   closest to its time-out that has not sent a whole request yet gives way
   to a new one.

   The stop key: the daemon makes 16 random bytes when its listener is up
   and publishes them as 32 upper-case hexadecimal digits in the node
   parameter "ZEBD_KEY" of group "zebd", before "ZEBD_PID".  Only processes
   that may read the node's parameter store (the node's owner, root and the
   node's group) can learn it; a stop request is "DIE " followed by those
   32 digits.  TCP does not tell the peer's user, so the key is what shows
   that the sender is allowed on the node.

   Port request (client -> daemon; integers big-endian):
       0  4  L, 1 to 255
       4  L  object name, one blank, group name, a 0 byte (counted in L)
   Port reply (daemon -> client), knl_zebd_port_reply_t:
       0  4  2
       4  2  the listener's TCP port; 0 when the object is unknown in that
             group or its owner process is gone
   A length outside 1..255, or a request that does not arrive whole within
   the time-out, gets no reply.

   The daemon does not run the event loop; its main thread keeps
   glo_zeb_lock (taken by zeb_main) throughout. */
#ifndef ZEB_KNL_KNL_ZEBD_H
#define ZEB_KNL_KNL_ZEBD_H

#include "zeb/zeb_types.h"
#include "knl/knl_net.h"

#include <cstddef>

/* Node parameters of the daemon (group scope, group KNL_ZEBD_GROUP). */
#define KNL_ZEBD_GROUP "zebd"
#define KNL_ZEBD_PID_NAME "ZEBD_PID"
#define KNL_ZEBD_KEY_NAME "ZEBD_KEY"
/* Hexadecimal digits of the stop key. */
#define KNL_ZEBD_KEY_LEN 32

/* Bounds of a request. */
#define KNL_ZEBD_PORT_REQ_MIN 1
#define KNL_ZEBD_PORT_REQ_MAX 255
/* Request bytes taken after "GET ". */
#define KNL_ZEBD_HTTP_MAX 2047
/* Longest URI taken from a request line, and the size of a query value
   buffer (its text is at most KNL_ZEBD_VALUE_SIZE - 1 characters). */
#define KNL_ZEBD_URI_MAX 128
#define KNL_ZEBD_VALUE_SIZE 128
/* Bytes a connection may have received: the four request bytes and the
   longest of the three bodies. */
#define KNL_ZEBD_INPUT_MAX (4 + KNL_ZEBD_HTTP_MAX)

/* Connections served at once. */
#define KNL_ZEBD_MAX_CONNECTIONS 64
/* Listen backlog. */
#define KNL_ZEBD_BACKLOG 10
/* Longest wait for the peer's end of stream after the answer went out. */
#define KNL_ZEBD_LINGER_MS 2000

/* The status lines of the HTTP answers. */
#define KNL_ZEBD_PAGE_STATUS "HTTP/1.1 200 OK\n\n"
#define KNL_ZEBD_TEMPLATE_STATUS "HTTP/1.1 200 \r\n"
/* The style-sheet line of every full page. */
#define KNL_ZEBD_STYLE_LINK "<LINK rel=\"stylesheet\" type=\"text/css\" href=\"/zebhead.html\">"
/* The two template tokens, quotes included. */
#define KNL_ZEBD_TOKEN_HOST "'zeb_hostname'"
#define KNL_ZEBD_TOKEN_PORT "'zeb_server_port'"

/* The port reply on the wire: 6 bytes, big-endian, no padding. */
typedef struct knl_zebd_port_reply_t {
    uint8_t length[4]; /* 2 */
    uint8_t port[2];
} knl_zebd_port_reply_t;
static_assert(sizeof(knl_zebd_port_reply_t) == 6, "the port reply is 6 bytes");
static_assert(offsetof(knl_zebd_port_reply_t, length) == 0 && offsetof(knl_zebd_port_reply_t, port) == 4,
              "layout of knl_zebd_port_reply_t");

/* What the bytes received so far make of a request.  In-process only. */
enum knl_zebd_req_kind_t : uint8_t {
    knl_zebd_req_more = 0, /* not whole yet: wait for more bytes */
    knl_zebd_req_port = 1, /* a whole port request */
    knl_zebd_req_http = 2, /* an HTTP request */
    knl_zebd_req_die = 3,  /* a stop request (the key may be short or missing) */
    knl_zebd_req_bad = 4,  /* nothing is answered; the connection is closed */
};
inline constexpr const char *knl_zebd_req_kind_names[] = {"knl_zebd_req_more", "knl_zebd_req_port",
                                                          "knl_zebd_req_http", "knl_zebd_req_die",
                                                          "knl_zebd_req_bad"};
static_assert(sizeof knl_zebd_req_kind_names / sizeof knl_zebd_req_kind_names[0] == knl_zebd_req_bad + 1,
              "one name per knl_zebd_req_kind_t value");

/* A request as the reader understood it (in-process only). */
typedef struct knl_zebd_request_t {
    knl_zebd_req_kind_t kind;
    uint32_t length;                        /* port request: L */
    char object[KNL_ZEBD_PORT_REQ_MAX + 1]; /* port request: first word */
    char group[KNL_ZEBD_PORT_REQ_MAX + 1];  /* port request: second word ("" none) */
    char uri[KNL_ZEBD_URI_MAX + 1];         /* HTTP: the text before " HTTP/" */
    char key[KNL_ZEBD_KEY_LEN + 1];         /* stop request: the key bytes received */
} knl_zebd_request_t;

/* A growing output buffer of subsystem knl (in-process only).  An
   allocation failure sets `failed` and drops the rest of the text. */
typedef struct knl_zebd_buf_t {
    char *data;
    uint32_t len;
    uint32_t cap;
    int32_t failed;
} knl_zebd_buf_t;

/* The template token replacement, streaming (in-process only).  `pending`
   holds the input characters that may still become a token. */
typedef struct knl_zebd_subst_t {
    const char *host; /* what replaces KNL_ZEBD_TOKEN_HOST */
    const char *port; /* what replaces KNL_ZEBD_TOKEN_PORT */
    char pending[24];
    uint32_t npending;
} knl_zebd_subst_t;

/* One live web command server of the entry page. */
typedef struct knl_zebd_http_server_t {
    char user[80];
    uint32_t pid;
    uint32_t port;
} knl_zebd_http_server_t;

ZEB_BEGIN_DECLS

/* ---- the daemon process -------------------------------------------------- */

/* The body of the port-daemon process (arg: zeb_main's first argument,
   only traced).  Returns when the daemon stops: 0 after an allowed stop
   request, 1 when it could not listen or its listener failed. */
int32_t knl_net_deliver_name(const char *arg);
/* Takes every connection waiting on the daemon's listener into the
   daemon's table: 1 go on, 0 stop (the listener failed). */
int knlnet_zebd_accept_sync(IO_HANDLE *listener);
/* The daemon's standard input, output and error become /dev/null, so that
   no descriptor it opens later takes their numbers. */
void knl_zebd_detach_std_handles(void);

/* ---- keeping the daemon alive, stopping it --------------------------------- */

/* Makes sure the node's daemon runs: when "ZEBD_PID" does not name the
   live daemon (pid and start time), starts "zeb zebd" detached, unless the
   environment variable ZEB_NO_ZEBD is present.  Only with TCP/IP. */
void knl_net_check_zebd_alive(void);
/* Asks the node's daemon to stop: knlzebd_send_exit. */
ZEB_NODISCARD zeb_status_t knl_stop_zebd(void);
/* Connects to "localhost" at ZEB_NET_PORT, sends "DIE " and the node's
   stop key, and waits (ZEB_ZEBD_TIMOUT at most) until the daemon closed
   the connection.  ZEB_STS_OK; the status of knlzebd_connect when the
   daemon does not answer the connect; KNL_STS_REFUSED (F) when no key is
   published. */
ZEB_NODISCARD zeb_status_t knlzebd_send_exit(void);
/* Connects the handle's socket to its node name (io->nodename, "localhost"
   when none) at a port, waiting at most ZEB_ZEBD_TIMOUT seconds.
   ZEB_STS_OK with io->sd open (blocking); KNL_STS_REFUSED (F, 0xFFFE0090)
   for port 0, no socket or a failed connect; KNL_STS_UNREACH (F,
   0xFFFD0090) when the name does not resolve. */
ZEB_NODISCARD zeb_status_t knlzebd_connect(IO_HANDLE *io, uint32_t port);

/* ---- the request reader and the answers (no I/O) ----------------------------- */

/* Reads the bytes a connection received so far.  final: no more bytes
   will come (end of stream or time-out), so an unfinished request is
   decided now.  The request is whole when
     port:  4 + L bytes are there (L outside 1..255: bad at once);
     HTTP:  the header lines end with an empty line, or the request line
            ends and names no HTTP version, or KNL_ZEBD_HTTP_MAX bytes
            followed "GET ", or (final) at least one byte followed it;
     stop:  KNL_ZEBD_KEY_LEN key bytes followed "DIE ", or (final) any.
   Bytes past a whole request are ignored. */
knl_zebd_req_kind_t knl_zebd_parse_request(const uint8_t *data, uint32_t len, int final, knl_zebd_request_t *req);
/* The URI of a request text (after "GET "): the text before the first
   " HTTP/", at most size - 1 characters; empty without " HTTP/" unless
   the request line ends without one (then the request line itself). */
void knl_zebd_copy_uri(const char *request, uint32_t len, char *out, uint32_t size);
/* A query value: the text after "&<name>=" up to the next "&", cut to
   size - 1.  1 when found; 0 (out empty) when absent or not followed by
   "&". */
int knl_zebd_get_value(const char *uri, const char *name, char *out, uint32_t size);
/* 1 when a template name may be served: 1 to 64 characters of
   [A-Za-z0-9._-], not starting with '.', ending in ".html", ".htm", ".js"
   or ".css" (any case). */
int knl_zebd_template_name_ok(const char *name);

/* Output buffers. */
void knl_zebd_buf_append(knl_zebd_buf_t *buf, const char *text, size_t len);
void knl_zebd_buf_puts(knl_zebd_buf_t *buf, const char *text);
void knl_zebd_buf_free(knl_zebd_buf_t *buf);
/* Escaped text: for an HTML text or attribute (& < > " '), and for a
   single-quoted JavaScript string inside a SCRIPT element (everything but
   [A-Za-z0-9 ._-] as \xHH). */
void knl_zebd_buf_put_html(knl_zebd_buf_t *buf, const char *text);
void knl_zebd_buf_put_js(knl_zebd_buf_t *buf, const char *text);

/* Template replacement: feed the file's bytes, then finish. */
void knl_zebd_subst_init(knl_zebd_subst_t *s, const char *host, const char *port);
void knl_zebd_subst_feed(knl_zebd_subst_t *s, const char *in, size_t len, knl_zebd_buf_t *out);
void knl_zebd_subst_finish(knl_zebd_subst_t *s, knl_zebd_buf_t *out);

/* The whole answer (status line, document start, style link, head, body,
   document end) to an HTTP request without template value.  Entry page:
   servers/count are the live web command servers, complete 0 adds the
   warning that some could not be read, host and net_port name the node.
   Anonymous access: anon_port is the anonymous server's port (0: none
   registered, the page says so). */
void knl_zebd_build_entry_page(const knl_zebd_http_server_t *servers, uint32_t count, int complete,
                               const char *host, uint32_t net_port, knl_zebd_buf_t *out);
void knl_zebd_build_anonymous_page(const char *host, uint32_t anon_port, knl_zebd_buf_t *out);
/* A full page around a head and a body text (both inserted as they are). */
void knl_zebd_build_full_page(const char *head, const char *body, knl_zebd_buf_t *out);

/* The live web command servers from the parameters "u.<user>.http_info"
   ("<port> <pid>" with a running pid), at most max: their number; *complete
   0 when a value did not scan. */
uint32_t knl_zebd_collect_http_servers(knl_zebd_http_server_t *servers, uint32_t max, int *complete);

/* Counters of this process. */
typedef struct knl_zebd_stats_t {
    uint32_t accepted;     /* connections taken */
    uint32_t port_replies; /* port requests answered */
    uint32_t http_replies; /* HTTP requests answered */
    uint32_t bad_requests; /* requests dropped: bad length, short, timed out, reset */
    uint32_t die_refused;  /* stop requests refused */
    uint32_t evicted;      /* connections closed to make room */
} knl_zebd_stats_t;
const knl_zebd_stats_t *knl_zebd_get_stats(void);

ZEB_END_DECLS

#endif
