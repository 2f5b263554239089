/* Local inter-process messages: the entry points other subsystems call.
   (Owner: ipc.cpp; the transport is knl_ipc.cpp, knl/knl_ipc.h.)

   A process that talks to the other processes of its node calls
   ipc_first_call once; it then owns a listener in the node's run
   directory (AF_UNIX, the default) or on loopback TCP (ZEB_IPC_PROTOCOL
   "TCP").  Its IPC identity is its process id (AF_UNIX) or its listener's
   port (TCP).  A message is a 24-byte header and 1 to IPC_MSGMAX body
   bytes; the receiver posts the body as the event (sbs, evtcod) named in
   the header, on the ordinary queue, when its role takes that message
   from others (knl_ipc_accept_as); anything else closes the link.  Output is buffered per link and
   leaves at the next wait step (knl_io_poll).

   Events of subsystem ipc, each with 4 bytes of data (int32_t):
       IPC_K_CONNECT 1  a connection waits on the listener (handled here)
       IPC_K_LOST    3  the partner's identity: its link closed
       IPC_K_WRDY    4  the partner's identity: a link that refused a
                        non-blocking send has sent all its output

   Everything here runs under glo_zeb_lock. */
#ifndef ZEB_KNL_IPC_H
#define ZEB_KNL_IPC_H

#include "zeb/zeb_types.h"
#include "runtime/err_sts.h"

/* Largest body of one message. */
#define IPC_MSGMAX 65000

enum ipc_evt_t : uint32_t {
    IPC_K_CONNECT = 1,
    IPC_K_LOST = 3,
    IPC_K_WRDY = 4,
};

/* The statuses the layer returns, always with severity F. */
constexpr zeb_status_t ipc_sts_eagain_f = ZEB_STS_FATAL(IPC_STS_EAGAIN);
constexpr zeb_status_t ipc_sts_connect_f = ZEB_STS_FATAL(IPC_STS_CONNECT);
constexpr zeb_status_t ipc_sts_send_err_f = ZEB_STS_FATAL(IPC_STS_SEND_ERR);
constexpr zeb_status_t ipc_sts_size_f = ZEB_STS_FATAL(IPC_STS_SIZE);
constexpr zeb_status_t ipc_sts_param_f = ZEB_STS_FATAL(IPC_STS_PARAM);
constexpr zeb_status_t ipc_sts_system_f = ZEB_STS_FATAL(IPC_STS_SYSTEM);
static_assert((uint32_t)ipc_sts_eagain_f == 0xFFFF0099u, "IPC_STS_EAGAIN/F");
static_assert((uint32_t)ipc_sts_connect_f == 0xFFFD0099u, "IPC_STS_CONNECT/F");
static_assert((uint32_t)ipc_sts_send_err_f == 0xFFFC0099u, "IPC_STS_SEND_ERR/F");
static_assert((uint32_t)ipc_sts_system_f == 0xFFF90099u, "IPC_STS_SYSTEM/F");

/* One piece of a message body; a list of pieces ends with ptr NULL. */
typedef struct ipc_piece_t {
    const void *ptr;
    uint32_t len;
} ipc_piece_t;

ZEB_BEGIN_DECLS

/* Registers the ipc message table, listens for IPC_K_CONNECT and opens the
   listener (knl_ipc_first_call).  Repeated calls are harmless.  A process
   that cannot open its listener ends with a fatal error. */
ZEB_NODISCARD zeb_status_t ipc_first_call(void);
/* Sends what is buffered, closes every link and the listener (no
   IPC_K_LOST), removes the listener's socket file. */
void ipc_last_call(void);

/* Sends one message whose body is the pieces one after the other, to the
   process with IPC identity `partner`; the first message to a partner
   opens the link, a partner that opened a link to us is answered on it.
   Statuses: ZEB_STS_OK (buffered); ipc_sts_connect_f (no such partner, or
   one that fails the peer checks); ipc_sts_eagain_f (non-blocking and the
   link's buffer is full: one IPC_K_WRDY follows once it has drained);
   ipc_sts_send_err_f (blocking and the output could not be sent);
   ipc_sts_size_f (a body of 0 or more than IPC_MSGMAX bytes);
   ipc_sts_param_f (NULL pieces, or a piece with a NULL pointer and a
   length); ipc_sts_system_f (the layer is not started or stopped). */
ZEB_NODISCARD zeb_status_t ipc_send_n(uint32_t sbs, uint32_t evtcod, const ipc_piece_t *pieces, int32_t nonblock,
                        int32_t partner, void *unused);
/* nonblock value of ipc_send_n: non-blocking, and the message only joins
   the link's buffer, even in an application (whose sends otherwise start
   their output at once).  For a message that another one follows at once
   under the same lock: the output started by that one carries both in one
   system call.  Whatever is held leaves at the latest before the next
   wait of any thread of the process. */
#define IPC_SEND_HOLD 2
/* ipc_send_n with one piece. */
ZEB_NODISCARD zeb_status_t ipc_send(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len, int32_t nonblock,
                      int32_t partner, void *unused);

/* This process's IPC identity (0 before the first call). */
int32_t ipc_get_my_pid(void);
/* The same: the mailbox transport that had another identity does not exist. */
int32_t ipc_get_my_mbx_pid(void);

/* Whether the partner with this IPC identity holds something open in this
   process (an application's channel in the ACP): 1 keeps its links.  Once
   a process registers one, links that partners opened and that hold
   nothing open are closed when they stay quiet (nothing received) longer
   than ZEB_IPC_IDLE_TIMOUT seconds, and a connection that finds the
   handle table near full (or no descriptor left) closes the quietest of
   them to make room.  Without one (every process but the ACP) no link is
   closed for being quiet.  NULL unregisters. */
typedef int (*ipc_link_in_use_t)(int32_t identity);
void ipc_set_link_in_use(ipc_link_in_use_t in_use);

/* Handler of IPC_K_CONNECT: accepts what waits on the listener. */
void ipc_evt_connect(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

ZEB_END_DECLS

#endif
