/* stable interface
   Kernel: the socket layer and the I/O handles.  (Owner: knl_net.cpp.)

   IO_HANDLE is the kernel's record of one socket-like object of the
   process: a listener, a network link, a local inter-process link, a port
   daemon socket, a child process with its pipes, a journal file.  At most
   KNL_NET_MAX_HANDLES live at once; each sits in a slot of the process's
   handle table, and a link is named to callers by knl_net_handle_t
   {table index, check word}, never by its address.

   Life of a link: knl_net_create_handleEx (magic = a new serial) ->
   socket open, slots registered (knl/knl_io.h) -> closing (magic -1,
   knl_net_closesocket, completions posted) -> knl_net_post_free_handle
   queues KNL_NET_FREE_HANDLE on the kernel queue -> knl_net_delete_handle
   (magic 0, slot free).  Every completion that names the link is
   dispatched before the free event, so a handler that resolves a handle
   finds either the live link or KNL_STS_CLOSING.

   Everything here runs under glo_zeb_lock. */
#ifndef ZEB_KNL_KNL_NET_H
#define ZEB_KNL_KNL_NET_H

#include "zeb/zeb_types.h"
#include "knl/knl_io.h"

#include <cstddef>

/* Handles per process, unless the process sized its table from its
   descriptor limit (knl_net_size_handle_table: the ACP); never more than
   KNL_NET_HANDLE_CAP, and the descriptor limit is raised at most to
   KNL_NET_DESCRIPTOR_CAP. */
#define KNL_NET_MAX_HANDLES 1024
#define KNL_NET_HANDLE_CAP 65536
#define KNL_NET_DESCRIPTOR_CAP 65536
/* Sizing from the limit: descriptors that are no handle come off (this
   many, and a sixteenth of the limit), and the table keeps at least
   KNL_NET_MIN_HANDLES slots. */
#define KNL_NET_NON_HANDLE_FDS 64
#define KNL_NET_MIN_HANDLES 128
/* Handles kept back from connections that others open (ZEB_NET_HANDLE_RESERVE). */
#define KNL_NET_DEFAULT_RESERVE 64
/* Read buffer of knl_net_create_handle. */
#define KNL_NET_DEFAULT_BUFSIZ 65535
/* Subsystem number that means "no completion pending" in rsbs/wsbs/ssbs. */
#define KNL_NET_NO_SBS 32
/* Check word of a closing link. */
#define KNL_NET_MAGIC_CLOSING 0xFFFFFFFFu

/* Transport of a handle, and the protocol byte of an identity entry
   (knl/knl_n2id.h); travels in records, so fixed width.  In an identity
   the value 0 ends the entry list: knl_net_last is that name of 0. */
enum knl_net_proto_t : int32_t {
    knl_net_none = 0,
    knl_net_last = knl_net_none, /* end of an identity's entry list */
    knl_net_inet = 1,            /* TCP/IP */
    knl_net_phv = 2,             /* Ulvorn */
    knl_net_phiv = 3,            /* Ulvorn link with connect data, not yet accepted */
    knl_net_nsap = 4,            /* Ulvorn phase V network service access point */
    knl_net_nsap_priv = 5,       /* the same, first byte 0x49 */
    knl_net_uniq = 6,            /* the node's 20-byte unique id */
    knl_net_mbx = 7,             /* never stored in an identity */
    knl_net_unix = 8,            /* local stream socket */
};
inline constexpr const char *knl_net_proto_names[] = {"knl_net_none", "knl_net_inet",      "knl_net_phv",
                                                      "knl_net_phiv", "knl_net_nsap",      "knl_net_nsap_priv",
                                                      "knl_net_uniq", "knl_net_mbx",       "knl_net_unix"};
static_assert(sizeof knl_net_proto_names / sizeof knl_net_proto_names[0] == knl_net_unix + 1,
              "one name per knl_net_proto_t value");

/* Kind of handle in `type`. */
#define KNL_NET_TYPE_OTHER 0    /* listener or any other handle */
#define KNL_NET_TYPE_ACCEPTED 1 /* link accepted by a listener */
#define KNL_NET_TYPE_OUTGOING 2 /* link this process connected */

/* The handle of a link as callers hold it: 8 bytes, aligned 4.  `io_han`
   is the handle's slot in the handle table, `magic` its check word when it
   was handed out (0: no link). */
typedef struct knl_net_handle_t {
    uint32_t io_han;
    uint32_t magic;
} knl_net_handle_t;
static_assert(sizeof(knl_net_handle_t) == 8, "knl_net_handle_t is 8 bytes");
static_assert(alignof(knl_net_handle_t) == 4, "knl_net_handle_t is aligned 4");

/* The completion record of a network operation, posted as event data on
   the ordinary queue (copied by the queue).  In-process only: the
   documented 28-byte record with native pointers, 40 bytes here:
       0  8 knlhdl   the link; {0, 0} when there is none (any more)
       8  8 usrhdl   the user handle given with the operation
      16  4 status   ZEB_STS_OK or a KNL_STS_* (severity F)
      20  4 (padding)
      24  8 datptr   data read, in the link's read buffer (valid until the
                     next read on the link or its deletion); NULL otherwise
      32  4 datlen
      36  4 ev_type  1: the link carries raw data without length prefixes */
typedef struct knl_net_evtblk_t {
    knl_net_handle_t knlhdl;
    void *usrhdl;
    zeb_status_t status;
    void *datptr;
    int32_t datlen;
    int32_t ev_type;
} knl_net_evtblk_t;
static_assert(offsetof(knl_net_evtblk_t, knlhdl) == 0 && offsetof(knl_net_evtblk_t, usrhdl) == 8 &&
                  offsetof(knl_net_evtblk_t, status) == 16 && offsetof(knl_net_evtblk_t, datptr) == 24 &&
                  offsetof(knl_net_evtblk_t, datlen) == 32 && offsetof(knl_net_evtblk_t, ev_type) == 36 &&
                  sizeof(knl_net_evtblk_t) == 40,
              "native layout of knl_net_evtblk_t");

/* Links of a handle in one of the kernel's lists. */
typedef struct knl_net_qlink_t {
    IO_HANDLE *next;
    IO_HANDLE *prev;
} knl_net_qlink_t;

/* A child process of a handle (Part of the process layer). */
typedef struct knl_net_proc_info_t {
    int32_t pidfd;  /* -1 none */
    int32_t spare;
    uint32_t pid;
    uint32_t tid;
} knl_net_proc_info_t;

/* One socket-like object.  Zero-filled at creation, then the fields named
   at knl_net_create_handleEx are set.  Fields marked (net) belong to the
   network link layer, (ipc) to the local message layer, (proc) to child
   processes, (jnl) to journal files; the kernel's handle code only creates,
   lists and deletes.  In-process only. */
struct IO_HANDLE {
    knl_net_qlink_t qentry;        /* all handles of the process */
    knl_net_qlink_t data_queue;    /* ring of a listener and the links it accepted */
    knl_net_qlink_t lis_queue;     /* listeners (knl_net_listener_insert) */
    knl_net_qlink_t command_queue; /* not used by the network layer */
    uint32_t registered_for;       /* kept at 0: readiness lives in vsocket */
    int32_t sd;                    /* the descriptor; -1 none */
    int32_t index;                 /* slot in the handle table */
    knl_net_proto_t prot;
    IO_HANDLE *listl_p;            /* accepting listener; itself for listeners and outgoing links; NULL when that listener is gone */
    int32_t type;                  /* KNL_NET_TYPE_* */
    char *objname;                 /* the copy behind the record */
    char *nodename;                /* RDM_MALLOC(knl), freed with the handle */
    uint32_t port;                 /* a TCP listener's port */
    uint32_t lock;                 /* not used by the network layer */
    void *uhdl;                    /* owner's user handle for reads, connects, listener events */
    int32_t revt, rsbs;            /* pending read's completion; rsbs 32: none */
    void *wuhdl;                   /* user handle of the pending write */
    int32_t wevt, wsbs;            /* pending write's completion; wsbs 32: none */
    int32_t sevt, ssbs;            /* pending connect's completion; ssbs 32: none */
    uint32_t knl_cfl;              /* 1: the link failed (close completes with KNL_STS_LINKFAIL) */
    uint8_t inet_sa[16];           /* partner's IPv4 socket address (struct sockaddr_in) */
    uint8_t gza_sa[44];            /* Ulvorn address: not used here */
    uint32_t ws2_reg_mask;         /* readiness slots registered, bit per slot (mirror of vsocket) */
    knl_net_evtblk_t evtblk;       /* (net) completion being built */
    uint8_t lenbuf[4];             /* (net) length prefix being received */
    int32_t msglen;                /* (net) */
    char *msgptr;                  /* read buffer (RDM_MALLOC(knl)), freed with the handle */
    int32_t bufsiz;                /* its size */
    int32_t curlen;                /* (net) */
    int32_t wlen, wleft;           /* (net) */
    const char *wptr;              /* (net) the caller's data */
    uint8_t wlenb[4];              /* (net) */
    const void *cdat;              /* (net) connect data (caller's buffer) */
    int32_t clen;                  /* (net) */
    uint32_t magic;                /* check word: serial; KNL_NET_MAGIC_CLOSING; 0 deleted */
    uint32_t serial;               /* the serial given at creation; never changes */
    int32_t con_pid;               /* not used by the network layer */
    uint32_t sel_opt;              /* bit 0: an out-of-band read was just done */
    knl_vsocket_t *vsocket;        /* readiness slots (knl/knl_io.h); NULL none */
    int32_t typ, sts;              /* (proc) child kind and state */
    int32_t pip_flg;               /* (proc) */
    int32_t pip[2];                /* (proc) pipe descriptors, -1 none */
    knl_net_proc_info_t proc_info; /* (proc) */
    void *hptr;                    /* (ipc) */
    int32_t hlen;                  /* (ipc) */
    void *rptr;                    /* (ipc) */
    int32_t rlen;                  /* (ipc) */
    int32_t pid;                   /* partner's IPC identity or child pid; -1 at creation */
    int32_t wpending;              /* not used */
    int32_t send_rejected;         /* (ipc) */
    uint32_t open_flags;           /* (jnl) */
    char *filename;                /* RDM_MALLOC(knl), freed with the handle */
    int32_t bReadConnectData;      /* (net) */
    uint32_t ipAddrIndex;          /* (net) */
    uint32_t ipc_partner_id;       /* (ipc) partner's process id */
    void *ext;                     /* state of the owning layer */
    void (*ext_free)(IO_HANDLE *); /* called by knl_net_delete_handle when set */
};

/* Kernel network events (subsystem knl). */
enum knl_net_evt_t : uint32_t {
    KNL_NET_CONNECT_IND = 1,
    KNL_NET_CONNECT_DATA = 2,
    KNL_NET_REJECT_DATA = 3,
    KNL_NET_SERVER_PORT = 4,
    KNL_NET_CONNECT_SERVER = 5,
    KNL_NET_CONNECT_RES = 6,
    KNL_NET_TCP1_CRDY = 7,
    KNL_NET_TCP2_CRDY = 8,
    KNL_NET_TCP1_CREJ = 9,
    KNL_NET_TCP2_CREJ = 10,
    KNL_NET_GZA_CRDY = 11,
    KNL_NET_GZA_CRDY_ACC = 12,
    KNL_NET_GZA_CRDY_REJ = 13,
    KNL_NET_RRDY = 14,
    KNL_NET_WRDY = 15,
    KNL_NET_ERDY = 16,
    KNL_NET_FREE_HANDLE = 17,
    KNL_CHILD_EXIT = 22,
};

ZEB_BEGIN_DECLS

/* ---- start-up and settings -------------------------------------------- */

/* Settings, the transport preference, event registrations (17, 22) and the
   host name.  Once per process; later calls return at once.  Roles 1 to 4
   without TCP/IP stop with the fatal error "Neither TCP/IP nor Ulvorn
   enabled, check your network setup". */
void knl_net_first_call(void);
/* The start-up of the socket library (nothing to load here): fills the
   library counters and returns 0x0202. */
uint32_t knl__WSAStartup(void);
/* Ulvorn loading (never present here) and the choice of the event mode
   (ZEB_USE_WINSOCK2_EVENTS): once per process. */
void knl_net_init_aux_transports(void);

int32_t knl_net_sndbuf_rcvbuf(void); /* ZEB_SO_SNDBUF_RCVBUF */
int32_t knl_net_nodelay(void);       /* ZEB_TCP_NODELAY */
int32_t knl_net_port(void);          /* ZEB_NET_PORT */
/* The preference list: two slots, 2 TCP/IP, 1 Ulvorn, 0 none. */
void knl_net_get_preference(int32_t *first, int32_t *second);
void knl_net_set_preference(int32_t first, int32_t second);
int knl_net_tcp_enabled(void);
int knl_net_gza_enabled(void);
int32_t knlnet_GetSingleNetProtocol(void);
/* 1 when the event mode was chosen (counter knlws_using_ws2_events). */
int knl_net_event_mode(void);
/* The host name found by the first call ("" before). */
const char *knl_net_hostname(void);

/* ---- errors ------------------------------------------------------------ */

/* The last socket or system error in its socket-library number where one
   exists (ECONNRESET -> 10054, EAGAIN -> 10035, ...), else the errno value
   itself. */
int32_t knl_get_errno(void);
/* Sets errno from a number knl_get_errno returned (either form). */
void knl_set_errno(int32_t error);
/* errno <-> socket-library number; unmapped values pass unchanged. */
int32_t knl_net_errno_to_wsa(int32_t err);
int32_t knl_net_wsa_to_errno(int32_t wsa);
/* "(%d: %s)" of the last error: its socket-library number and text.  A
   per-thread buffer overwritten by the next call. */
const char *knl_net_errno_text(void);
/* One operator-log line KNL_STS_SYSTEM "Winsock <call>, <error text>,
   <file>:<line> <routine>", keeping the error number across it. */
void knl_net_log_failure(const char *call, const char *file, uint32_t line, const char *routine);
#define KNL_NET_LOG_FAILURE(call) knl_net_log_failure((call), __FILE_NAME__, __LINE__, __func__)

/* ---- byte order and socket options ------------------------------------- */

uint32_t knl_ntohl(uint32_t v);
uint16_t knl_ntohs(uint16_t v);
uint32_t knl_htonl(uint32_t v);
uint16_t knl_htons(uint16_t v);
/* SO_SNDBUF then SO_RCVBUF to ZEB_SO_SNDBUF_RCVBUF (0: left alone). */
void knl_net_set_buf(int32_t sd);
/* TCP_NODELAY when ZEB_TCP_NODELAY is 1. */
void knl_net_tcp_nodelay(int32_t sd);
/* Non-blocking on / off; failures traced only.  Return 0. */
int knl_net_nonblock(int32_t sd);
int knl_net_block(int32_t sd);
/* Non-blocking on, retried; blocking on; failures are internal errors. */
void knl_net_pth_nonblock(int32_t sd);
void knl_net_pth_block(int32_t sd);

/* ---- handles ----------------------------------------------------------- */

/* Creates a handle: the record plus a copy of objname behind it, a table
   slot, magic = the next serial (the first is 1), uhdl, port, revt, rsbs
   from the arguments, wsbs = ssbs = 32, listl_p = itself, sd = -1,
   pid = -1, pip = {-1, -1}, proc_info.pidfd = -1, and a read buffer of
   bufsiz bytes unless 0.  ZEB_STS_OK and *out; when all slots are in
   use, KNL_STS_SYSTEM with severity F and the log line "NET:API no sockets
   available" (*out NULL). */
ZEB_NODISCARD zeb_status_t knl_net_create_handleEx(const char *objname, uint32_t port, int32_t evtcod, int32_t sbs,
                                     void *uhdl, int32_t bufsiz, IO_HANDLE **out);
/* The same with a read buffer of KNL_NET_DEFAULT_BUFSIZ bytes. */
ZEB_NODISCARD zeb_status_t knl_net_create_handle(const char *objname, uint32_t port, int32_t evtcod, int32_t sbs,
                                   void *uhdl, IO_HANDLE **out);
/* Deletes a handle: ext_free, buffers and names, readiness slots, list
   links, its table slot; magic 0; frees the record.  A descriptor still
   open is closed (knl_net_closesocket): give a descriptor away by setting
   sd to -1 first. */
void knl_net_delete_handle(IO_HANDLE *io);
/* Counts a descriptor made (+1) or closed (-1) in knlnet_active_sockets;
   knl_net_closesocket counts its own close. */
void knl_net_count_socket(int32_t delta);
/* Closes the descriptor (all slots unregistered first), frees the
   readiness slots, sd = -1.  The close's result; -1 for NULL or no
   descriptor. */
int32_t knl_net_closesocket(IO_HANDLE *io);
/* Queues KNL_NET_FREE_HANDLE for the handle on the kernel queue: it is
   deleted after every event queued before it. */
ZEB_NODISCARD zeb_status_t knl_net_post_free_handle(IO_HANDLE *io);

/* Stale-handle check: KNL_STS_CLOSING (severity F) when the handle is
   closing or deleted, the caller's magic is 0, or the magics differ (the
   caller's link is gone); ZEB_STS_OK when they match. */
ZEB_NODISCARD zeb_status_t knl_net_check_magic(const IO_HANDLE *io, uint32_t magic);
/* The handle of a live link; KNL_STS_CLOSING (*out NULL) when the slot is
   empty or out of range, or knl_net_check_magic fails. */
ZEB_NODISCARD zeb_status_t knl_net_resolve(knl_net_handle_t hdl, IO_HANDLE **out);
/* The knl_net_handle_t of a handle (its current magic). */
knl_net_handle_t knl_net_handle_of(const IO_HANDLE *io);

/* 64-bit word that names a handle for readiness events: (serial << 32) |
   index.  It stays valid while the handle closes, and resolves to NULL
   once the handle is deleted (its slot may hold another handle then). */
uint64_t knl_io_handle_word(const IO_HANDLE *io);
IO_HANDLE *knl_io_handle_from_word(uint64_t word);

/* Connections that other processes open (network accepts, local links a
   peer opens) must leave handles for what the process does on its own:
   local messages it sends, child pipes, journal and log files.  The reserve
   is the setting ZEB_NET_HANDLE_RESERVE (default 64, 0 to 512): network
   accepts keep all of it free, local accepts half of it.  The reserve, and 1
   when a connection from a peer may take a handle while `keep` stay free. */
int32_t knl_net_handle_reserve(void);
int knl_net_handle_room_for_peer(int32_t keep);

/* Handle table: the first free slot, the handle stored there (-1 when all
   are in use); the handle in a slot (NULL for free or out of range);
   the highest slot in use (-1 none); live handles. */
int32_t knl_env_alloc_handle_index(IO_HANDLE *io);
/* Slots of the handle table (KNL_NET_MAX_HANDLES until resized). */
int32_t knl_net_handle_capacity(void);
/* Gives the table `slots` slots (1..KNL_NET_HANDLE_CAP), keeping every
   handle in its slot: 1, or 0 (table unchanged) when a handle sits at or
   above `slots` or there is no memory. */
int knl_net_set_handle_capacity(int32_t slots);
/* The ACP's start-up: raises the soft descriptor limit (RLIMIT_NOFILE) to
   the hard one (at most KNL_NET_DESCRIPTOR_CAP) and sizes the table from
   the limit it got: the limit less KNL_NET_NON_HANDLE_FDS and a sixteenth,
   within KNL_NET_MIN_HANDLES..KNL_NET_HANDLE_CAP.  Failures are traced and
   leave what there is.  The slots of the table. */
int32_t knl_net_size_handle_table(void);
IO_HANDLE *knl_net_handle_at(int32_t index);
int32_t knl_net_highest_index(void);
uint32_t knl_net_handle_count(void);
/* All handles, newest first: the first (NULL none) and the next. */
IO_HANDLE *knl_net_first_handle(void);
IO_HANDLE *knl_net_next_handle(const IO_HANDLE *io);

/* Listener list and a listener's ring of accepted links. */
void knl_net_listener_insert(IO_HANDLE *listener);
IO_HANDLE *knl_net_first_listener(void);
IO_HANDLE *knl_net_next_listener(const IO_HANDLE *listener);
/* Puts an accepted link into its listener's ring (type becomes
   KNL_NET_TYPE_ACCEPTED, listl_p the listener). */
void knl_net_data_queue_insert(IO_HANDLE *listener, IO_HANDLE *link);

/* Handler of KNL_NET_FREE_HANDLE (data: knl_net_handle_t {index, serial}). */
void knl_net_free_handle(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* Tests only: forgets every handle and the first call (the records are
   not freed: call after deleting them). */
void knl_net_test_reset(void);

ZEB_END_DECLS

#endif
