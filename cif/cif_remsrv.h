/* Remote command servers: the user's command servers of two nodes talk over
   a network link of their own.  The server that runs the commands (B)
   always opens the link: the requesting server (A) asks for it by running
   `zeb CONNECT <A> /USER=<user> /TOKEN=<token>` on B through a configured
   launcher, and B's command server connects back to A's network object
   "ZEB$<user>" with the one-time token in its connect data.  A takes a
   connect only with a token it handed out and not yet used.
   (Owner: cif_remsrv.cpp.)

   Wire: every message is one record in the node's layout (x86,
   little-endian, every field naturally aligned, so no padding), inside the
   link's own length-prefixed framing.
     connect data (B to A)  cif_conn_data_t, 116 bytes: the 84-byte
                            cif_conn_rec_t (B's full id, version 50200438)
                            and the 32-character token
     accept data (A to B)   cif_conn_rec_t, 84 bytes (A's full id)
     request (A to B)       cif_cmd_req_t cut after the command: the whole
                            5356-byte cif_cmd_req_5000_t when the command
                            with its NUL fits in 5000 bytes, else 357 +
                            strlen(command) bytes (at most 16356)
     response (B to A)      cif_net_cmd_rsp_t (200 bytes, version
                            19960801) and rsp_len bytes of data; a text
                            response may hold several lines (the lines of
                            one command that waited behind a write are
                            joined, at most 8 KiB, a "%ZEB-" line never
                            joined), ended by one NUL
   Every record from a peer is decoded by the routines below, which check
   its length, its version and that every text ends inside its field before
   anything else reads it; a record that fails is dropped and counted.

   Settings (ZEB$ then ZEB_ prefix):
     CSV_LAUNCHER        the program that runs a command on another node:
                         an absolute program and fixed arguments separated
                         by blanks; the node name and the command's words,
                         each single-quoted for a remote shell, follow.
                         Default "/usr/bin/ssh -o BatchMode=yes".
     CSV_REMOTE_PROGRAM  the command-line program named in the remote
                         command (default "zeb")
     CSV_CONNECT_TIMEOUT seconds a connect-back may take (default 300,
                         10..3600); the launcher's output restarts it.  A
                         CONNECT that the other node does not answer ends
                         after as long.
     CSV_MAX_CONNECT_BACKS launchers running at once (default 4, 0..8);
                         a connect-back beyond them waits for one to end,
                         its commands told "waiting to connect to remote
                         node" (with how many run and wait) and keeping
                         their connect time-out; 0 starts none.  At most
                         16 connect-backs wait: one more is refused
                         (ZEB_STS_TOOMANYOBJ, "too many connections to
                         other nodes are being opened", a throttled line in
                         the operator log).
     CSV_OBJECT_RETRY    seconds between attempts to create the network
                         object after a failure (default 30, 1..3600); the
                         operator log hears of the failure once per reason
                         and once when the object exists after all.
     CSV_MESSAGE_TIMEOUT seconds a record may stay half-received on a link
                         (default 30, 1..3600), counted from its first byte;
                         then the link is closed and its commands end as for
                         any lost link.
     CSV_RESPONSE_TIMEOUT seconds a command sent to another node may go
                         without any response from it (default 900,
                         1..86400); then it ends with "node <B> did not
                         answer within <n> seconds" and ERRACCNOD.
     CSV_WRITE_QUEUE_BYTES bytes of responses one link may hold waiting to
                         be written (default 16 MiB, 64 KiB..1 GiB), beside
                         the 4,096 records; a peer that takes no more loses
                         the link.  (The requests on a link are bounded by
                         the 64 commands that may wait on it.) */
#ifndef ZEB_CIF_REMSRV_H
#define ZEB_CIF_REMSRV_H

#include "cif/cif_road.h"
#include "knl/knl_net.h"
#include "knl/knl_n2id.h"

#include <cstddef>
#include <cstdint>

#define CIF_NET_RSP_VERSION 19960801u
/* The first peer version that sends the extended connect data. */
#define CIF_CONN_REC_MIN_VERSION 40300000u
#define CIF_CONN_TOKEN_SIZE 32u
#define CIF_REQ_5000_MSG_LEN 5356u
#define CIF_NET_RSP_HEAD_LEN 200u

/* The extended connect and accept data (record type 2728). */
struct cif_conn_rec_t {
    knl_net_full_id_t node_id;
    uint32_t version;
};
static_assert(sizeof(cif_conn_rec_t) == 84 && offsetof(cif_conn_rec_t, version) == 80, "cif_conn_rec_t is 84 bytes");

/* The connect data of a connect-back: the record and the token (32
   characters of [0-9a-f], no NUL). */
struct cif_conn_data_t {
    cif_conn_rec_t rec;
    char token[CIF_CONN_TOKEN_SIZE];
};
static_assert(sizeof(cif_conn_data_t) == 116, "cif_conn_data_t is 116 bytes");

/* The network form of a response head (record type 2648). */
struct cif_net_cmd_rsp_t {
    uint32_t version; /* CIF_NET_RSP_VERSION */
    cif_cmd_hdr_t header;
    int32_t rsp_sts;
    uint32_t reply_code;
    uint32_t rsp_len;
};
static_assert(sizeof(cif_net_cmd_rsp_t) == CIF_NET_RSP_HEAD_LEN && offsetof(cif_net_cmd_rsp_t, rsp_sts) == 188 &&
                  offsetof(cif_net_cmd_rsp_t, rsp_len) == 196,
              "cif_net_cmd_rsp_t is 200 bytes");

/* Verdicts of the decoders. */
enum cif_wire_verdict_t : uint32_t {
    cif_wire_ok = 0,
    cif_wire_short = 1,        /* shorter than the record's fixed part */
    cif_wire_long = 2,         /* longer than the record can be */
    cif_wire_unterminated = 3, /* a text has no end inside its field */
    cif_wire_version = 4,      /* a version this side does not take */
    cif_wire_length = 5,       /* a length field disagrees with the message */
    cif_wire_code = 6,         /* an unknown request or reply code */
    cif_wire_token = 7,        /* a token that is not 32 hex digits */
};

ZEB_BEGIN_DECLS

/* A request from the wire into *out (zero-filled first).  The command must
   end inside the message; the other texts inside their fields. */
uint32_t cifremsrv_decode_request(const void *data, uint32_t len, cif_cmd_req_t *out);
/* The bytes of a request on the wire into out (at least sizeof
   cif_cmd_req_t bytes): its length, 0 when the command has no end. */
uint32_t cifremsrv_encode_request(const cif_cmd_req_t *req, void *out, uint32_t size);
/* A response from the wire: its head converted to the local form (data_len
   = rsp_len) and where its data begins.  The data is rsp_len bytes; a
   text (codes 2, 3, 0) must end with its NUL inside them. */
uint32_t cifremsrv_decode_response(const void *data, uint32_t len, cif_cmd_rsp_t *head, const uint8_t **body);
/* A response head and data into the wire form; *out is allocated (subsystem
   cif), its length returned, 0 on failure. */
uint32_t cifremsrv_encode_response(const cif_cmd_rsp_t *head, const void *data, uint32_t data_len, uint8_t **out);
/* Connect data: only the 116-byte form with a token of 32 hex digits
   (token gets them and a NUL); accept data: 84 bytes (token NULL). */
uint32_t cifremsrv_decode_connect_data(const void *data, uint32_t len, cif_conn_rec_t *rec, char *token);
uint32_t cifremsrv_decode_accept_data(const void *data, uint32_t len, cif_conn_rec_t *rec);

/* 1 for a node name the launcher may be given: 1..79 characters of
   [A-Za-z0-9._-], not starting with '-'. */
int cifremsrv_valid_node_name(const char *name);
/* The launcher's argument vector into out (argv[] pointing into text):
   the launcher's words, the node, then each word single-quoted.
   ZEB_STS_OK or ZEB_STS_CHLDERR (the launcher is not an absolute program,
   a name is not plain, or it does not fit). */
zeb_status_t cifremsrv_build_launcher_argv(const char *launcher, const char *node, const char *const words[],
                                           uint32_t nwords, char *text, size_t text_size, const char **argv,
                                           uint32_t argv_size);

/* ---- the command server's side ------------------------------------------ */

/* Creates the network object and registers the events (command server
   start); closes every connection and deletes it (command server end). */
void cif_rmon_register(void);
void cif_rmon_deregister(void);
/* Sends the current request to the node it names (or parks it until the
   connection exists); the request is detached.  ZEB_STS_OK, or the
   failure (signalled) with the request still current. */
zeb_status_t do_remote_command(cif_cmd_req_t *req);
/* CONNECT on the serving side: connects back to the requester's node with
   the token.  The current request ends when the connect completes. */
void cif_do_connect_command(const char *node_name, const char *user_name, const char *token);
/* A response for a request that came from another node: queued on its
   connection (handle as cifcomserv gave it).  0 when there is none. */
int cifremsrv_send_reply(uint32_t conn, const cif_cmd_rsp_t *rsp, uint32_t length);
/* Children of the launcher: 1 when the pid was one (its output or exit
   handled here), else 0.  The output (len bytes) reaches the waiting
   commands as cifremsrv_visible_text makes it. */
int cifremsrv_child_data(uint32_t pid, const char *text, uint32_t len);
/* Bytes from another node made safe for a terminal: printable ASCII,
   newline, tab and well-formed UTF-8 characters other than controls are
   kept, a carriage return before a newline dropped, and every other byte
   shown as the four characters \xNN.  out (size bytes) is always ended;
   the result is its length.  What does not fit is left out whole. */
size_t cifremsrv_visible_text(const char *in, size_t len, char *out, size_t size);
int cifremsrv_child_exit(uint32_t pid);
/* "ZEB$" and the user name (at most 27 characters of it). */
void cifcsrv_user_prefix_name(char *buf, size_t size);

/* Counts of what the remote side refused (this process). */
struct cif_remsrv_stats_t {
    uint32_t bad_requests;     /* requests that failed their decoding */
    uint32_t bad_responses;    /* responses that failed their decoding or matched no request */
    uint32_t unsolicited;      /* connects without a token handed out */
    uint32_t bad_connect_data; /* connect data of a wrong length or form */
    uint32_t wrong_address;    /* a handed-out token from an address not of its node */
    uint32_t overflows;        /* links closed: their peer took no more records or bytes */
    uint32_t read_timeouts;    /* links closed: a record stayed half-received */
    uint32_t response_timeouts; /* commands ended: their node stopped answering */
    uint32_t joined_texts;      /* text responses joined to the one queued before them */
    uint32_t connect_backs_waited;  /* connect-backs that waited for a free launcher */
    uint32_t connect_backs_refused; /* connect-backs refused: too many waited already */
    uint32_t object_failures;       /* attempts to create the network object that failed */
};
const cif_remsrv_stats_t *cifremsrv_stats(void);

/* In cif_comrec.cpp: queues a request that came over connection `conn`
   from another node; it runs with the privilege of this server's own user
   and counts as not local (no DO_COMMAND, no UNSUPPORTED mode).  Its
   responses go back through cifremsrv_send_reply.  0 when refused (queue
   limits: a final reply with the refusal went back). */
int cifcomserv_take_remote_request(const cif_cmd_req_t *req, uint32_t conn);
/* The connection of a queued request that came from another node, 0 for
   a local one. */
uint32_t cifcomserv_request_conn(const cif_cmd_req_t *req);
/* Marks for deletion every request that came over the connection. */
void cifcomserv_drop_conn_requests(uint32_t conn);

ZEB_END_DECLS

#endif
