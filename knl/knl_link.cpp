// Network links: named listeners, connects through the partner's port
// daemon, accept and reject, close and drop.
//
// A listener never stops accepting: each accepted link reads its connect
// data on its own, under a timer, so a client that connects and stays
// silent holds only its own link, and only until the timer expires.  The
// kernel's own reads and writes on a link carry the link's handle word as
// their user handle, so a completion that arrives for a link that is gone
// (or for a newer link in the same slot) finds nothing and does nothing.
#include "knl/knl_link.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_ulv.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Statuses are compared as whole 32-bit words in this code, as in b.status == knl_link__linkfail,
// so each is built once here with its severity already included. Comparing a bare KNL_STS_ number
// with a completion's status would not match.
constexpr zeb_status_t knl_link__ok = ZEB_STS_OK;
constexpr zeb_status_t knl_link__closing = ZEB_STS_FATAL(KNL_STS_CLOSING);
constexpr zeb_status_t knl_link__linkfail = ZEB_STS_FATAL(KNL_STS_LINKFAIL);
constexpr zeb_status_t knl_link__refused = ZEB_STS_FATAL(KNL_STS_REFUSED);
constexpr zeb_status_t knl_link__timeout = ZEB_STS_FATAL(KNL_STS_TIMEOUT);
constexpr zeb_status_t knl_link__unreach = ZEB_STS_FATAL(KNL_STS_UNREACH);
constexpr zeb_status_t knl_link__nomoreaddr = ZEB_STS_FATAL(KNL_STS_NOMOREADDR);
constexpr zeb_status_t knl_link__objcreatefailed = ZEB_STS_FATAL(KNL_STS_OBJCREATEFAILED);
constexpr zeb_status_t knl_link__minus1 = (zeb_status_t)-1;
// Pins the numbers: renumbering a KNL_STS_ code or changing ZEB_STS_FATAL stops the build here
// instead of silently changing what callers see, for instance a time-out that is no longer
// 0xFFFF0090.
static_assert((uint32_t)knl_link__closing == 0xFFFA0090u && (uint32_t)knl_link__linkfail == 0xFFF80090u &&
                  (uint32_t)knl_link__refused == 0xFFFE0090u && (uint32_t)knl_link__timeout == 0xFFFF0090u &&
                  (uint32_t)knl_link__unreach == 0xFFFD0090u && (uint32_t)knl_link__nomoreaddr == 0xFFE30090u &&
                  (uint32_t)knl_link__objcreatefailed == 0xFFE60090u,
              "the statuses callers compare with");

// Upper bound of accept calls in one run of knl_net_connect_ind. With 100 connections queued the
// first run makes 64 calls and the rest are taken when the listener's readiness is reported again.
constexpr int32_t knl_link__accept_burst = 64;
// The system's largest queue: connections over a listener's limits are
// accepted and closed at once, which needs them in the queue; a short
// queue would make the system drop the partners' connects instead.
constexpr int32_t knl_link__listen_backlog = SOMAXCONN;

// Latch of knl_link__read_settings: set by the first read, so a later change of the environment
// has no effect in this process unless the test reset clears it.
bool knl_link__settings_read;
// Seconds a link may stay silent before its connect data, between 1 and 3600 when set from the
// environment. The timer itself is armed with one second more.
int32_t knl_link__cd_timeout = 10;
// Accepted links of one listener that may wait for their connect data at
// once (ZEB_NET_CONNECT_DATA_MAX): connections that send nothing cost a
// handle each until their time-out, so more of them are refused at once.
int32_t knl_link__cd_max = 64;
// The two refusal messages of knl_link__accept_one share this throttle, while failures of the
// accept call have their own, so a flood of refusals does not use up the log allowance of the
// accept failures.
knl_log_throttle_t knl_link__refused_thr;
knl_log_throttle_t knl_link__accept_fail_thr;
#ifdef ZEB_FAULT_INJECTION
// When set, creating an object and connecting go to this transport instead of the network, and
// closing or dropping a link tells it first. Null means the real network.
const knl_link_test_transport_t *knl_link__test_tp;
#endif

env_node_counters_t *knl_link__ctr(void)
{
    // Looked up again at each use rather than kept in a variable, so no caller here depends on the
    // block having been set up before a first call.
    return env_get_node_counters();
}

void knl_link__count(uint32_t *field)
{
    // The field has to lie in the block that knl_link__ctr returns; callers pass the address of
    // one of its members.
    env_node_counter_add(field, 1);
}

void knl_link__read_settings(void)
{
    // Called from start-up, from object creation and from each connect indication, so the values
    // are there whichever of them runs first; after the first call it costs one test.
    if (knl_link__settings_read)
        return;
    knl_link__settings_read = true;
    knl_link__cd_timeout = env_atoi_getenv("NET_CONNECT_DATA_TIMOUT", 10, 1, 3600);
    knl_link__cd_max = env_atoi_getenv("NET_CONNECT_DATA_MAX", 64, 1, KNL_NET_MAX_HANDLES);
    ZEB_TRACE(env_sbs_knl, "env ZEB_NET_CONNECT_DATA_TIMOUT %d", (int)knl_link__cd_timeout);
}

bool knl_link__evtblk(const void *data, uint32_t len, knl_net_evtblk_t *out)
{
    // The length must match to the byte: shorter data would leave part of the block unset, and
    // longer data is some other event's.
    if (data == nullptr || len != sizeof *out)
        return false;
    // Copied rather than cast, so the event data needs no particular alignment and the block stays
    // valid for the handler on its own.
    std::memcpy(out, data, sizeof *out);
    return true;
}

// The link a completion under the link's own handle is for, the completion
// in *b; nullptr when the data is not a completion or the link is gone.
IO_HANDLE *knl_link__own_completion(const void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (!knl_link__evtblk(data, len, b))
        return nullptr;
    // The user handle of the kernel's own I/O is a handle word, not a pointer, and is turned back
    // into a link here. A link that has been freed meanwhile gives a null result instead of a
    // dangling address.
    return knl_link_from_own_uhdl(b->usrhdl);
}

bool knl_link__closing_or_gone(const IO_HANDLE *io)
{
    // Takes null so that handlers can pass a lookup's result straight in. Closing and dropping set
    // the closing magic before the handle is freed, and in between events may still arrive that
    // find the handle; this test keeps them from using it.
    return io == nullptr || io->magic == 0 || io->magic == KNL_NET_MAGIC_CLOSING;
}

// Completes the connect the owner waits for with sts, once: the wait is
// forgotten before the completion is posted.
void knl_link__end_connect_wait(IO_HANDLE *io, zeb_status_t sts)
{
    // ssbs names the connect's target only while a completion is still owed. This leaves socket
    // and handle alone, unlike knl_link__connect_failed, because its callers react to an I/O that
    // has already failed.
    if (io->ssbs == KNL_NET_NO_SBS)
        return;
    int32_t evt = io->sevt, sbs = io->ssbs;
    io->ssbs = KNL_NET_NO_SBS;
    knl_link_post(evt, sbs, {0, 0}, io->uhdl, sts, nullptr, 0, 0);
}

// Ends a connect that has not completed: one failed completion to the
// connect target, the socket closed, the handle freed later.
void knl_link__connect_failed(IO_HANDLE *io, zeb_status_t sts)
{
    // Taken out before the reset below, since the completion at the end still needs the target.
    int32_t evt = io->sevt, sbs = io->ssbs;
    io->ssbs = KNL_NET_NO_SBS;
    // Marked before anything is torn down, so an event already queued for this link sees it as
    // closing and does nothing.
    io->magic = KNL_NET_MAGIC_CLOSING;
    // A connect can fail before it has a socket, for example with port 0 or an unknown node; then
    // there is nothing to unregister or close.
    if (io->sd >= 0) {
        (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE); // fails only for a NULL handle
        (void)knl_net_closesocket(io);
    }
    ZEB_TRACE(env_sbs_knl, "NET: connect to %s object %s failed %08x", io->nodename != nullptr ? io->nodename : "?",
              io->objname, (unsigned)sts);
    // The completion carries the null handle {0, 0}, so the owner gets no link to use or close,
    // and its own user handle to recognise the request by.
    knl_link_post(evt, sbs, {0, 0}, io->uhdl, sts, nullptr, 0, 0);
    (void)knl_net_post_free_handle(io); // fails only for a NULL handle
}

// A new socket for the handle with its readiness slots; counted.
bool knl_link__socket(IO_HANDLE *io, int family)
{
    // Close-on-exec is set as the socket is created, so a program started by this process does not
    // inherit it. Non-blocking mode is left to the callers.
    int sd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return false;
    io->sd = sd;
    knl_net_count_socket(1);
    // An outgoing link uses two sockets one after the other, first to the port daemon and then to
    // the object. The readiness slots belong to the handle and are allocated for the first and
    // used again for the second.
    if (io->vsocket == nullptr)
        io->vsocket = knl_alloc_vsocket(KNL_IO_NSLOTS);
    ZEB_TRACE(env_sbs_knl, "NET: %d KNL_NET_CREATE_SOCKET event 0x%x", (int)sd, 0u);
    return true;
}

// Starts the TCP connect of an outgoing link to port on its node, with
// readiness event evt for the outcome.
[[nodiscard]] zeb_status_t knl_link__connect_tcp_inet(IO_HANDLE *io, uint32_t port, uint32_t evt)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect_tcp_inet);
    // The event tells which stage is connecting: TCP1 to the port daemon, TCP2 to the object's own
    // port. Another value would send the outcome to a handler that does not expect it.
    if (evt != KNL_NET_TCP1_CRDY && evt != KNL_NET_TCP2_CRDY) {
        char text[80];
        (void)knl_snprintf(text, sizeof text, "invalid parameter knl_connect_tcp_inet(evt=%u)", (unsigned)evt);
        KNL_BUGCHECK(text);
        return knl_link__refused;
    }
    io->prot = knl_net_inet;
    // Tested before the cast to 16 bits below, which would turn 65537 into port 1. Port 0 cannot
    // be connected to.
    if (port == 0 || port > 65535) {
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to null port");
        return knl_link__refused;
    }
    ZEB_TRACE(env_sbs_knl, "NET:to %s port %d", io->nodename, (int)port);
    knl_net_full_id_t id;
    // The name is looked up again for each stage, with the same ipAddrIndex, so the second connect
    // asks for the same one of the node's addresses as the first.
    if (!zeb_sts_ok(knl_net_name_to_id(io->nodename, &id)))
        return knl_link__unreach;
    const uint8_t *addr = knl_net_get_inet_fromID_n(&id, io->ipAddrIndex);
    // Lets a caller try a node's addresses in turn. With two addresses, index 0 and 1 connect and
    // index 2 gives the "no more addresses" status; a node without an address fails at index 0 as
    // unreachable.
    if (addr == nullptr)
        return io->ipAddrIndex > 0 ? knl_link__nomoreaddr : knl_link__unreach;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    std::memcpy(&sa.sin_addr, addr, 4);
    // Kept in the handle so that knl_link__peer_inet can tell later whom the link goes to.
    std::memcpy(io->inet_sa, &sa, sizeof sa);
    if (!knl_link__socket(io, AF_INET)) {
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to invalid socket, errno = %d", (int)knl_get_errno());
        return knl_link__refused;
    }
    (void)knl_net_nonblock(io->sd);
    knl_net_tcp_nodelay(io->sd);
    knl_net_set_buf(io->sd);
    // The socket is non-blocking by now, so connect starts the handshake and returns without
    // holding up the event loop.
    int r;
    do
        r = connect(io->sd, (const struct sockaddr *)&sa, sizeof sa);
    while (r != 0 && errno == EINTR);
    // EINPROGRESS is the normal case. A connect that succeeds at once takes the same path: its
    // socket is reported ready too, and knl_link__tcp_crdy carries on from there.
    if (r != 0 && errno != EINPROGRESS && errno != EAGAIN) {
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to socket error (%d)", (int)knl_get_errno());
        (void)knl_net_closesocket(io);
        return knl_link__refused;
    }
    ZEB_TRACE(env_sbs_knl, "NET: %lld connecting to port %d on %s", (long long)io->sd, (int)port, io->nodename);
    // The event data is the handle word, which knl_io_handle_from_event_data resolves when the
    // event runs. Without this registration nobody would learn the outcome, so a failure here
    // fails the connect.
    zeb_status_t s = knl_io_register_handle(io, knl_io_handle_word(io), env_sbs_knl, evt, KNL_IO_CONNECT);
    if (!zeb_sts_ok(s)) {
        (void)knl_net_closesocket(io);
        return knl_link__refused;
    }
    return knl_link__ok;
}

// The outcome of a finished TCP connect.
[[nodiscard]] zeb_status_t knl_link__connect_tcp_check(IO_HANDLE *io)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect_tcp_check);
    // Readiness alone does not mean connected: a failed connect makes the socket ready as well.
    // The result is in SO_ERROR, where 0 means the connection stands.
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(io->sd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) {
        KNL_BUGCHECK("getsockopt");
        return knl_link__refused;
    }
    if (err == 0)
        return knl_link__ok;
    ZEB_TRACE(env_sbs_knl, "net_connect_tcp_check: connect() to %s failed: %d", io->nodename,
              (int)knl_net_errno_to_wsa(err));
    // A time-out keeps its own status. Other errors are reported alike as refused, so ECONNREFUSED
    // and EHOSTUNREACH differ in the trace but not for the caller.
    if (err == ETIMEDOUT) {
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to timeout");
        return knl_link__timeout;
    }
    if (err == ECONNREFUSED)
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to connection refused");
    else
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed (%d) due to unknown error", (int)knl_net_errno_to_wsa(err));
    return knl_link__refused;
}

// The two connect stages share everything but the next step.
void knl_link__tcp_crdy(int stage, uint32_t evtcod, const void *data, uint32_t len)
{
    // Null when the link has gone since the event was raised.
    IO_HANDLE *io = knl_io_handle_from_event_data(data, len);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "NET: %lld %p magic %u", (long long)io->sd, (void *)io, (unsigned)io->magic);
    // Connect readiness is wanted once per stage. A connected socket stays writable, so leaving
    // the registration would bring the event back again and again.
    if (io->sd >= 0)
        (void)knl_io_unregister_handle(io, KNL_IO_CONNECT); // fails only for a NULL handle
    // The owner may have closed the link, or the wait may have been completed, between the
    // readiness and this event. It is counted as spurious and nobody is told a second time.
    if (io->ssbs == KNL_NET_NO_SBS || knl_link__closing_or_gone(io)) {
        knl_link__count(stage == 1 ? &knl_link__ctr()->knlnet_tcp1_spurious : &knl_link__ctr()->knlnet_tcp2_spurious);
        ZEB_TRACE(env_sbs_knl, "ignoring %d event generation, io_han->ssbs already reset", (int)evtcod);
        return;
    }
    zeb_status_t sts;
    // Ready and rejected events share this handler. For a rejection the socket's error is fetched
    // for the trace and the status; -1 stands for an error that could not be read.
    if (evtcod == KNL_NET_TCP1_CREJ || evtcod == KNL_NET_TCP2_CREJ) {
        knl_link__count(stage == 1 ? &knl_link__ctr()->knlnet_tcp1_crej : &knl_link__ctr()->knlnet_tcp2_crej);
        int err = -1;
        socklen_t el = sizeof err;
        if (getsockopt(io->sd, SOL_SOCKET, SO_ERROR, &err, &el) != 0)
            err = -1;
        ZEB_TRACE(env_sbs_knl, stage == 1 ? "NET: %d KNL_NET_TCP1_CREJ %d" : "NET: %d KNL_NET_TCP2_CREJ %d",
                  (int)io->sd, (int)err);
        // On a rejection, a time-out is reported as such in stage 1, towards the port daemon; in
        // stage 2 a rejection is reported as refused whatever the error.
        sts = stage == 1 && err == ETIMEDOUT ? knl_link__timeout : knl_link__refused;
    } else {
        knl_link__count(stage == 1 ? &knl_link__ctr()->knlnet_tcp1_crdy : &knl_link__ctr()->knlnet_tcp2_crdy);
        sts = knl_link__connect_tcp_check(io);
    }
    if (!zeb_sts_ok(sts)) {
        knl_link__connect_failed(io, sts);
        return;
    }
    // Stage 1 has reached the port daemon, stage 2 the object itself. The chain is: port request
    // written, KNL_NET_SERVER_PORT, answer read, KNL_NET_CONNECT_SERVER, second connect, connect
    // data written, KNL_NET_CONNECT_RES, and then the partner's answer goes to the owner.
    if (stage == 1) {
        // Ask the partner's port daemon where the object listens.
        if (io->filename == nullptr)
            io->filename = (char *)RDM_CALLOC(env_sbs_knl, KNL_LINK_PORT_REQ_SIZE);
        if (io->filename == nullptr) {
            KNL_FATAL("no memory for a port request");
            return;
        }
        char group[ENV_PRM_VALUE_SIZE] = "";
        (void)env_get_group(group, sizeof group); // on failure the empty text: no group
        // n counts the terminating zero, which is sent too; a negative value means that the
        // request is malformed or too long.
        int32_t n = knl_link_port_request(io->objname, group, io->filename, KNL_LINK_PORT_REQ_SIZE);
        if (n < 0) {
            ZEB_TRACE(env_sbs_knl, "NET: port request for object %s group %s does not fit", io->objname, group);
            knl_link__connect_failed(io, knl_link__refused);
            return;
        }
        ZEB_TRACE(env_sbs_knl, "NET:TELL ZEBD WANT TO CONNECT TO %s", io->filename);
        // The request lies in a buffer of the handle, not on the stack, because the write may
        // finish after this function has returned.
        knl_link_write_io(io, io->filename, n, KNL_NET_SERVER_PORT, env_sbs_knl, knl_link_own_uhdl(io));
        return;
    }
    // Sends the connect data from the caller's own buffer, whose address knl_net_connect_n stored.
    // The completion comes to knl_net_connect_res under the link's own handle.
    knl_link_write_io(io, io->cdat, io->clen, KNL_NET_CONNECT_RES, env_sbs_knl, knl_link_own_uhdl(io));
}

// Opens an IPv4 listener socket on the first free port from `port` up.
[[nodiscard]] zeb_status_t knl_link__listen_inet(IO_HANDLE *io, uint32_t port, uint32_t addr)
{
    // Tries port after port: when 5001 is taken, 5002 is next. The search ends past 65535, where
    // the cast to 16 bits would start again at 0.
    for (;; port++) {
        if (port > 65535) {
            ZEB_TRACE(env_sbs_knl, "bind, errno = %d", (int)knl_net_errno_to_wsa(EADDRINUSE));
            return knl_link__minus1;
        }
        // A port busy at bind leaves the socket usable for the next try. After a failed listen the
        // socket was closed, so the next round makes a new one.
        if (io->sd < 0 && !knl_link__socket(io, AF_INET)) {
            ZEB_TRACE(env_sbs_knl, "KNL_NET_CREATE_SOCKET, errno = %d", (int)knl_get_errno());
            return knl_link__minus1;
        }
        // Connections of an earlier listener that linger in TIME_WAIT do
        // not make a port busy; another listener does.
        int one = 1;
        (void)setsockopt(io->sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // addr is in network byte order already and goes in unchanged; 0 is INADDR_ANY, which
        // listens on all of the machine's IPv4 addresses.
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr;
        sa.sin_port = htons((uint16_t)port);
        if (bind(io->sd, (const struct sockaddr *)&sa, sizeof sa) != 0) {
            // Just a busy port moves the search on. Another error, such as an address this machine
            // does not have, would be the same at each port and ends it.
            if (errno == EADDRINUSE)
                continue;
            ZEB_TRACE(env_sbs_knl, "bind, errno = %d", (int)knl_get_errno());
            (void)knl_net_closesocket(io);
            return knl_link__minus1;
        }
        if (listen(io->sd, knl_link__listen_backlog) != 0) {
            // Another process may have bound the same port a moment
            // before us and listened first: go on with the next port.
            int err = errno;
            // Works with the saved copy: tracing and closing the socket may change errno before it
            // is tested below.
            ZEB_TRACE(env_sbs_knl, "listen, errno = %d", (int)knl_net_errno_to_wsa(err));
            (void)knl_net_closesocket(io);
            if (err == EADDRINUSE)
                continue;
            return knl_link__minus1;
        }
        break;
    }
    // The port that was found, not the one asked for, goes into the handle; knl_net_create_object
    // publishes it from there.
    io->port = port;
    ZEB_TRACE(env_sbs_knl, "NET: %lld TCP listener socket %s PORT %d", (long long)io->sd, io->objname, (int)port);
    io->prot = knl_net_inet;
    (void)knl_net_nonblock(io->sd);
    return knl_link__ok;
}

void knl_link__publish(const char *name, uint32_t tcp_port)
{
    // The value is "<port> <pid>", for example "5001 1234", the form knl_link_parse_object_param
    // reads. The port is 0 when the object has no TCP listener.
    char value[ENV_PRM_VALUE_SIZE];
    std::snprintf(value, sizeof value, "%d %d", (int)tcp_port, (int)getpid());
    zeb_status_t s = env_prm_set_parameter(env_prm_scope_group, name, value);
    // A failure is traced and not returned: the listener stays up, though partners that look the
    // object up will not find this value.
    if (!zeb_sts_ok(s))
        ZEB_TRACE(env_sbs_knl, "NET: cannot publish object %s: %08x", name, (unsigned)s);
    ZEB_TRACE(env_sbs_knl, "NET:listener object %s TCP port %s=pid", name, value);
}

void knl_link__publish_empty(const char *name)
{
    // An empty value rather than a removed parameter; knl_link_parse_object_param refuses it
    // because it finds no digit.
    zeb_status_t s = env_prm_set_parameter(env_prm_scope_group, name, "");
    if (!zeb_sts_ok(s))
        ZEB_TRACE(env_sbs_knl, "NET: cannot clear object %s: %08x", name, (unsigned)s);
}

// The connect-data step of an accepted link, or its indication at once
// for the listener that takes links without connect data.
void knl_link__connect_ind_done(IO_HANDLE *listener, IO_HANDLE *link)
{
    ZEB_TRACE(env_sbs_knl, "NET: %p %u", (void *)link, (unsigned)link->magic);
    // Links of this object are indicated to the listener's target straight away with no data, and
    // no timer or read is started for them here. Their owner begins the reading itself.
    if (std::strcmp(listener->objname, KNL_LINK_RSH_OBJECT) == 0) {
        knl_link_post(listener->revt, listener->rsbs, knl_net_handle_of(link), listener->uhdl, knl_link__ok, nullptr,
                      0, 0);
        return;
    }
    if (!link->bReadConnectData)
        return;
    knl_link_state_t *st = knl_link_state(link);
    // The timer carries the handle word instead of a pointer, so one that fires after the link is
    // gone resolves to nothing.
    uint64_t word = knl_io_handle_word(link);
    // Timers count whole seconds from the clock's last tick: one more
    // second gives the partner at least the time the setting promises.
    (void)tim_set_timer(env_sbs_knl, KNL_NET_CONNECT_DATA_TMO, &word, sizeof word,
                        (uint32_t)knl_link__cd_timeout + 1, &st->cd_timer);
    // Waits for the first message on the kernel's own behalf. The target knl_link__waits_for_cd
    // looks for, env_sbs_knl with KNL_NET_CONNECT_DATA, is the one given here.
    knl_link_read_io(link, KNL_NET_CONNECT_DATA, env_sbs_knl, knl_link_own_uhdl(link));
}

bool knl_link__peer_inet(const IO_HANDLE *io, uint8_t out[4]);

bool knl_link__waits_for_cd(const IO_HANDLE *listener, const IO_HANDLE *p)
{
    // There is no flag for waiting: a link waits while the kernel's own read for connect data is
    // outstanding on it. A link being dropped stops counting as soon as its magic changes,
    // although its handle is freed later.
    return p->listl_p == listener && !knl_link__closing_or_gone(p) && p->rsbs == env_sbs_knl &&
           p->revt == (int32_t)KNL_NET_CONNECT_DATA;
}

// Links of the listener that wait for their connect data now.
int32_t knl_link__waiting_for_cd(const IO_HANDLE *listener)
{
    // The ring runs from the listener through its links and back to the listener, and a null next
    // means that it was never set up. The walk costs time for each link, so it is done once per
    // batch and knl_link__accept_one keeps the number current.
    int32_t n = 0;
    if (listener->data_queue.next == nullptr)
        return 0;
    for (const IO_HANDLE *p = listener->data_queue.next; p != nullptr && p != listener; p = p->data_queue.next)
        n += knl_link__waits_for_cd(listener, p);
    return n;
}

// The listener's link that has waited longest for its connect data (the
// ring holds the newest right behind the listener); nullptr none.
IO_HANDLE *knl_link__oldest_waiting(IO_HANDLE *listener)
{
    // Walks backwards, from the end away from the newest links, and takes the first link that
    // still waits. Links already past their connect data are passed over however old they are.
    if (listener->data_queue.prev == nullptr)
        return nullptr;
    for (IO_HANDLE *p = listener->data_queue.prev; p != nullptr && p != listener; p = p->data_queue.prev)
        if (knl_link__waits_for_cd(listener, p))
            return p;
    return nullptr;
}

// Accepts one waiting connection: 1 go on, 0 nothing more now.  *waiting
// counts the listener's links that wait for connect data.
int knl_link__accept_one(IO_HANDLE *listener, int32_t *waiting)
{
    struct sockaddr_storage ss = {};
    socklen_t sl = sizeof ss;
    // accept4 makes the new socket non-blocking and close-on-exec in the same call, so there is no
    // moment in which it is neither.
    int sd = accept4(listener->sd, (struct sockaddr *)&ss, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sd < 0) {
        int err = errno;
        // The queue is empty, which is the usual end of a batch.
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        // The call was interrupted or that one connection died in the queue. The next may be fine,
        // so the batch goes on; the try still counts towards its limit.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO)
            return 1;
        ZEB_TRACE(env_sbs_knl, "NET:knl_net_connect_ind accept failure, errno=%d", (int)knl_net_errno_to_wsa(err));
        // Running out of descriptors is what a flood of connections brings.
        if (knl_log_throttle(&knl_link__accept_fail_thr) != 0)
            KNL_NET_LOG_FAILURE("accept");
        // These errors mean the process or system is short of descriptors or memory, so another
        // accept right now would fail in the same way.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The connection stays queued and readiness would fire at
            // every wait: rest the listener for a second.
            knl_link_stats_rw()->accept_paused++;
            (void)knl_io_unregister_handle(listener, KNL_IO_ACCEPT); // fails only for a NULL handle
            // After a second KNL_NET_ACCEPT_RETRY registers the listener again. It names the
            // listener by handle word, so a listener deleted in the meantime is left alone.
            uint64_t word = knl_io_handle_word(listener);
            (void)tim_set_timer(env_sbs_knl, KNL_NET_ACCEPT_RETRY, &word, sizeof word, 1, nullptr);
        }
        return 0;
    }
    // Counted by hand, because accept4 bypasses knl_link__socket. Until the socket is in a handle,
    // each early exit below has to take the count back as well.
    knl_net_count_socket(1);
    // Over a limit, a connection is closed at once rather than left in
    // the queue, where it would keep out the partners that do send their
    // connect data.  Without room in the handle table the new one goes;
    // with too many silent ones waiting, the one that has waited longest
    // (a partner sends its connect data at once, so that one is the
    // likeliest never to send it).
    const bool reads_cd = std::strcmp(listener->objname, KNL_LINK_RSH_OBJECT) != 0;
    // Stays "?" for a local stream socket, which has no IPv4 address to show.
    char peer[INET_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET)
        (void)inet_ntop(AF_INET, &((const struct sockaddr_in *)&ss)->sin_addr, peer, sizeof peer);
    // A reserve of handles is kept back from incoming connections, so partners cannot use up the
    // slots that the process needs for other links.
    if (!knl_net_handle_room_for_peer(knl_net_handle_reserve())) {
        close(sd);
        knl_net_count_socket(-1);
        knl_link_stats_rw()->accept_refused++;
        KNL_LOG_THROTTLED(&knl_link__refused_thr, "NET: connection from %s to %.64s refused: %s", peer,
                          listener->objname, "the handle table is near full");
        // Goes on with the batch: the connections behind this one have to be taken out of the
        // queue too, even if they meet the same end.
        return 1;
    }
    // With a limit of 64 and 64 links waiting, the oldest is dropped, the count falls to 63, and
    // the new link brings it back to 64. The newcomer is the one that stays.
    if (reads_cd && *waiting >= knl_link__cd_max) {
        IO_HANDLE *oldest = knl_link__oldest_waiting(listener);
        if (oldest != nullptr) {
            knl_link_stats_rw()->accept_refused++;
            char old_peer[INET_ADDRSTRLEN] = "?";
            uint8_t a[4];
            if (knl_link__peer_inet(oldest, a))
                (void)inet_ntop(AF_INET, a, old_peer, sizeof old_peer);
            KNL_LOG_THROTTLED(&knl_link__refused_thr,
                              "NET: %.64s: more than %d connections wait for their connect data, the oldest (from "
                              "%s) closed",
                              listener->objname, (int)knl_link__cd_max, old_peer);
            // Dropping sends no completion, which suits a link whose owner was never told of it.
            // The count is lowered here because the ring is not walked again during the batch.
            knl_net_drop_link((uint32_t)oldest->index, oldest->magic);
            (*waiting)--;
        }
    }
    // No read buffer yet: it is sized by the first message, so a partner
    // that never sends costs no more than its handle.
    IO_HANDLE *link = nullptr;
    // Created without an event target: the connect-data read sets one, or the listener's owner
    // does after the indication. On failure the socket is not yet in a handle and is closed
    // directly.
    if (!zeb_sts_ok(knl_net_create_handleEx(listener->objname, 0, 0, KNL_NET_NO_SBS, listener->uhdl, 0, &link))) {
        close(sd);
        knl_net_count_socket(-1);
        return 1;
    }
    // From here the handle owns the socket, and it must be closed through the handle rather than
    // with a plain close.
    link->sd = sd;
    link->prot = listener->prot;
    link->uhdl = listener->uhdl;
    if (ss.ss_family == AF_INET)
        std::memcpy(link->inet_sa, &ss, sizeof link->inet_sa);
    ZEB_TRACE(env_sbs_knl, "NET: %d KNL_NET_ACCEPT_SOCKET event 0x%x listener %d", (int)sd, 0u, (int)listener->sd);
    // Buffer sizes and no-delay are set for TCP links; a local stream socket skips them.
    if (link->prot == knl_net_inet) {
        knl_net_set_buf(sd);
        knl_net_tcp_nodelay(sd);
    }
    link->bReadConnectData = 1;
    link->vsocket = knl_alloc_vsocket(KNL_IO_NSLOTS);
    // The link joins the listener's ring before its read starts, so that the waiting count and the
    // deletion of the listener find it from the beginning.
    knl_net_data_queue_insert(listener, link);
    knl_link__connect_ind_done(listener, link);
    // Looks at the handle instead of assuming: a link whose read is not outstanding after the call
    // above is not waiting and must not count against the limit.
    if (reads_cd && link->rsbs == env_sbs_knl)
        (*waiting)++;
    return 1;
}

// Closes one listener of an object and the links it accepted.
void knl_link__delete_one(IO_HANDLE *listener, int32_t evtcod, int32_t sbs, void *uhdl)
{
    // A null next means the ring was never set up, so there are no accepted links to close.
    if (listener->data_queue.next != nullptr) {
        // Closing a link in this loop leaves its handle in place until a later event frees it, so
        // p can still be followed to the next one.
        for (IO_HANDLE *p = listener->data_queue.next; p != listener; p = p->data_queue.next) {
            if (p == nullptr) {
                KNL_BUGCHECK("data_queue has been bashed");
                return;
            }
            // A link already on its way out still yields one completion, with the closing status,
            // so the caller gets one per link in the ring and one for the listener.
            if (knl_link__closing_or_gone(p)) {
                knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__closing, nullptr, 0, 0);
                continue;
            }
            // Makes the close completion below report a failed link instead of a normal end,
            // because the owner of the link did not ask for it.
            p->knl_cfl = 1;
            knl_link_close_io(p, evtcod, sbs, uhdl);
        }
    }
    // The name is cleared before the socket goes, so partners stop being sent to a port that is
    // about to close.
    knl_link__publish_empty(listener->objname);
    // The listener's read target is where its connect indications go. Clearing it keeps
    // knl_link_close_io from sending a link failure there; the deletion is reported to evtcod and
    // sbs alone.
    listener->rsbs = KNL_NET_NO_SBS;
    knl_link_close_io(listener, evtcod, sbs, uhdl);
}

// The peer address of a link (IPv4, network order); false when it has none.
bool knl_link__peer_inet(const IO_HANDLE *io, uint8_t out[4])
{
    // Copied into a typed structure because inet_sa is plain storage. A link that had no IPv4
    // address stored there fails the family test.
    struct sockaddr_in sa;
    std::memcpy(&sa, io->inet_sa, sizeof sa);
    if (sa.sin_family != AF_INET)
        return false;
    std::memcpy(out, &sa.sin_addr, 4);
    return true;
}

bool knl_link__id_has_inet(const knl_net_full_id_t *id, const uint8_t addr[4], bool any_loopback)
{
    // Goes through the node's addresses by index until there are none left. With any_loopback set,
    // an address of the node that begins with 127 matches too, even if it is not the peer's own.
    for (uint32_t n = 0;; n++) {
        const uint8_t *a = knl_net_get_inet_fromID_n(id, n);
        if (a == nullptr)
            return false;
        if (std::memcmp(a, addr, 4) == 0 || (any_loopback && a[0] == 127))
            return true;
    }
}

} // namespace

// ---- framing helpers of the connect protocol ------------------------------------------

int32_t knl_link_port_request(const char *object, const char *group, char *buf, size_t size)
{
    if (object == nullptr || object[0] == '\0' || buf == nullptr || size == 0)
        return -1;
    if (group == nullptr)
        group = "";
    // A blank separates the two names on the wire, so a blank inside either would be read as the
    // separator.
    if (std::strchr(object, ' ') != nullptr || std::strchr(group, ' ') != nullptr)
        return -1;
    // Counts the blank and the terminating zero: object "ABC" and group "XYZ" give 3 + 1 + 3 + 1 =
    // 8. An empty group still sends its blank, as in "ABC ".
    size_t n = std::strlen(object) + 1 + std::strlen(group) + 1;
    // Two limits apply, the protocol's and the buffer's, and both are checked before anything is
    // written, so the request is never sent cut short.
    if (n > (size_t)KNL_LINK_PORT_REQ_MAX || n > size)
        return -1;
    std::snprintf(buf, size, "%s %s", object, group);
    return (int32_t)n;
}

zeb_status_t knl_link_parse_object_param(const char *value, uint16_t *port, uint32_t *pid)
{
    *port = 0;
    *pid = 0;
    // Both results are zero before this point, so a refused value leaves 0 and 0 and not half a
    // result.
    if (value == nullptr)
        return knl_link__refused;
    // Two decimal numbers, "<port> <pid>"; a sign, a number past its range
    // or anything after the two refuses the value as a whole.
    uint64_t n[2];
    const char *p = value;
    // For "5001 1234" the first round reads 5001 and stops at the blank, the second skips it and
    // reads 1234. In "5001x12" the second round meets the x and refuses.
    for (uint64_t &v : n) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            return knl_link__refused;
        v = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + (uint64_t)(*p - '0');
            // Tested after each digit: v is at most 0xFFFFFFFF before it is multiplied by 10, so
            // the 64-bit value cannot overflow however long the text is.
            if (v > 0xFFFFFFFFu)
                return knl_link__refused;
        }
    }
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    // Text left after the second number refuses the value, and the port has to fit in 16 bits
    // before the cast below. Port 0 is accepted, as an object without a TCP listener publishes it.
    if (*p != '\0' || n[0] > 65535)
        return knl_link__refused;
    *port = (uint16_t)n[0];
    *pid = (uint32_t)n[1];
    return knl_link__ok;
}

// ---- listeners ----------------------------------------------------------------------------

uint32_t knl_net_get_net_port(void)
{
    // Cut to the 16 bits of a port number. Connects go to this port first, to the port daemon,
    // while listeners start their search one above it.
    return (uint32_t)knl_net_port() & 0xFFFFu;
}

zeb_status_t knl_net_get_bind_addr(const char *host, uint32_t *addr)
{
    *addr = 0;
    // No host means no restriction: the address stays 0, and the listener takes connections on all
    // IPv4 addresses.
    if (host == nullptr || host[0] == '\0')
        return knl_link__ok;
    knl_net_full_id_t id;
    const uint8_t *a = nullptr;
    if (zeb_sts_ok(knl_net_name_to_id(host, &id)))
        a = knl_net_get_inet_fromID(&id);
    // A host that was named but cannot be resolved is an error. Going on with address 0 would open
    // the listener on more addresses than the setting asks for.
    if (a == nullptr) {
        char text[300];
        (void)knl_snprintf(text, sizeof text, "host name '%s'", host);
        ERR_LOG(ZEB_STS_NOBINDADDR, text);
        return knl_link__minus1;
    }
    // The bytes are already in network order and are copied as they are, which is what sin_addr
    // expects.
    std::memcpy(addr, a, 4);
    return knl_link__ok;
}

zeb_status_t knl_net_init_tcp_inet1(IO_HANDLE *io, const char *bind_host)
{
    knl_link__count(&knl_link__ctr()->knlnet_init_tcp_inet);
    // A handle with a port starts there, otherwise one above the port daemon's. In both cases the
    // listener may end up higher, and the port in the handle is then updated.
    uint32_t port = io->port != 0 ? io->port : knl_net_get_net_port() + 1;
    uint32_t addr = 0;
    if (!zeb_sts_ok(knl_net_get_bind_addr(bind_host, &addr)))
        return knl_link__minus1;
    return knl_link__listen_inet(io, port, addr);
}

zeb_status_t knl_net_init_tcp_unix(IO_HANDLE *io)
{
    knl_link__count(&knl_link__ctr()->knlnet_init_tcp_unix);
    struct sockaddr_un sa = {};
    size_t n = std::strlen(io->objname);
    // The terminating zero has to fit in sun_path as well, so a name of exactly its size is too
    // long. An empty name is refused here too.
    if (n == 0 || n >= sizeof sa.sun_path) {
        ZEB_TRACE(env_sbs_knl, "NET: TCP_UNIX socket name %s too long", io->objname);
        return knl_link__minus1;
    }
    if (!knl_link__socket(io, AF_UNIX)) {
        ZEB_TRACE(env_sbs_knl, "create AF_UNIX socket, errno = %d", (int)knl_get_errno());
        return knl_link__minus1;
    }
    ZEB_TRACE(env_sbs_knl, "NET: TCP_INET SERVER SOCKET : %lld ", (long long)io->sd);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, io->objname, n + 1);
    // The length covers the path with its zero and not the whole structure, so the address holds
    // the object's name and no padding.
    if (bind(io->sd, (const struct sockaddr *)&sa, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1)) != 0) {
        ZEB_TRACE(env_sbs_knl, "bind, errno = %d", (int)knl_get_errno());
        (void)knl_net_closesocket(io);
        return knl_link__minus1;
    }
    ZEB_TRACE(env_sbs_knl, "NET: TCP_UNIX socket %s ", io->objname);
    if (listen(io->sd, knl_link__listen_backlog) != 0) {
        ZEB_TRACE(env_sbs_knl, "listen, errno = %d", (int)knl_get_errno());
        (void)knl_net_closesocket(io);
        return knl_link__minus1;
    }
    // Set last, so a handle whose set-up failed does not claim a working protocol;
    // knl_net_connect_ind refuses protocols it does not know.
    io->prot = knl_net_unix;
    (void)knl_net_nonblock(io->sd);
    return knl_link__ok;
}

zeb_status_t knl_net_create_object(const char *name, int32_t evtcod, int32_t sbs, void *uhdl)
{
    knl_link__count(&knl_link__ctr()->knlnet_create_object);
    knl_link__read_settings();
    if (name == nullptr || name[0] == '\0')
        return knl_link__objcreatefailed;
#ifdef ZEB_FAULT_INJECTION
    // A test transport takes over completely: no handle is made and nothing is published.
    if (knl_link__test_tp != nullptr)
        return knl_link__test_tp->create_object(name, evtcod, sbs, uhdl);
#endif
    uint32_t port = (knl_net_get_net_port() + 1) & 0xFFFFu;
    // Up to two transports in order of preference: 2 is TCP, 1 the one set up by knl_net_init_gza,
    // and other values are skipped. Each that works gets a listener of its own under the same
    // name.
    int32_t pref[2];
    knl_net_get_preference(&pref[0], &pref[1]);
    int32_t result[2] = {0, 0};
    uint32_t tcp_port = 0;
    bool any = false;
    for (int i = 0; i < 2; i++) {
        if (pref[i] != 2 && pref[i] != 1)
            continue;
        IO_HANDLE *io = nullptr;
        // The target given here is where the connect indications of this listener go. The port is
        // just a start for the search, and 0 for the transport without one.
        if (!zeb_sts_ok(knl_net_create_handleEx(name, pref[i] == 2 ? port : 0, evtcod, sbs, uhdl,
                                                KNL_NET_DEFAULT_BUFSIZ, &io)))
            continue;
        zeb_status_t s = pref[i] == 2 ? knl_net_init_tcp_inet1(io, env_getenv_val("BIND_HOST")) : knl_net_init_gza(io);
        // Registered for accept only once it listens; the readiness comes to knl_net_connect_ind,
        // not to the object's owner.
        if (zeb_sts_ok(s))
            s = knl_io_register_handle(io, knl_io_handle_word(io), env_sbs_knl, KNL_NET_CONNECT_IND, KNL_IO_ACCEPT);
        if (!zeb_sts_ok(s)) {
            // Not in the listener list yet, so no search by name can have found it. The other
            // transport is still tried.
            knl_net_delete_handle(io);
            continue;
        }
        knl_net_listener_insert(io);
        if (pref[i] == 2)
            tcp_port = io->port;
        // Stays 0 for a transport that failed, so the preference written back below names those
        // that work.
        result[i] = pref[i];
        any = true;
    }
    // One working transport is enough for success; the object fails when neither could be opened.
    if (!any)
        return knl_link__objcreatefailed;
    knl_net_set_preference(result[0], result[1]);
    // Published after the listener is up, so a partner that reads the port finds somebody
    // listening there. With just the non-TCP transport the port is 0.
    knl_link__publish(name, tcp_port);
    return knl_link__ok;
}

void knl_net_delete_object(const char *name, int32_t evtcod, int32_t sbs, void *uhdl)
{
    knl_link__count(&knl_link__ctr()->knlnet_delete_object);
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_delete_object %s", name != nullptr ? name : "");
    if (name == nullptr)
        return;
    // Does not stop at the first match, since an object may have a listener for each transport.
    // The closed ones are freed by a later event, so stepping on from l still works.
    for (IO_HANDLE *l = knl_net_first_listener(); l != nullptr; l = knl_net_next_listener(l)) {
        if (knl_link__closing_or_gone(l) || std::strcmp(l->objname, name) != 0)
            continue;
        knl_link__delete_one(l, evtcod, sbs, uhdl);
    }
}

void knl_net_connect_ind(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect_ind);
    IO_HANDLE *listener = knl_io_handle_from_event_data(data, len);
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_connect_ind %p %u", (void *)listener,
              listener != nullptr ? (unsigned)listener->magic : 0u);
    // Readiness may have been queued before the listener was closed or deleted.
    if (knl_link__closing_or_gone(listener) || listener->sd < 0)
        return;
    if (listener->prot != knl_net_inet && listener->prot != knl_net_unix) {
        ZEB_TRACE(env_sbs_knl, "NET:knl_net_connect_ind?unknown protocol %d", (int)listener->prot);
        return;
    }
    // Take what waits now, a bounded batch, so one busy listener does not
    // starve the rest of the loop; level readiness brings us back.
    knl_link__read_settings();
    // Counted once for the whole batch and passed by address, so each accept or drop adjusts it
    // without another walk round the ring.
    int32_t waiting = knl_link__waiting_for_cd(listener);
    // The listener is tested after each accept, because continuing with one that has begun to
    // close would use a socket that is gone.
    for (int32_t i = 0; i < knl_link__accept_burst; i++)
        if (!knl_link__accept_one(listener, &waiting) || knl_link__closing_or_gone(listener))
            break;
}

void knl_net_accept_retry(uint32_t, uint32_t, void *data, uint32_t len)
{
    IO_HANDLE *listener = knl_io_handle_from_event_data(data, len);
    // The listener may have been deleted during its second of rest; then it must not be registered
    // again.
    if (knl_link__closing_or_gone(listener) || listener->sd < 0)
        return;
    // A listener that cannot be waited on yet (the failure is logged) rests
    // another second rather than stay deaf.
    uint64_t word = knl_io_handle_word(listener);
    if (!zeb_sts_ok(knl_io_register_handle(listener, word, env_sbs_knl, KNL_NET_CONNECT_IND, KNL_IO_ACCEPT)))
        (void)tim_set_timer(env_sbs_knl, KNL_NET_ACCEPT_RETRY, &word, sizeof word, 1, nullptr);
}

void knl_net_connect_data(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect_data);
    knl_net_evtblk_t b;
    if (!knl_link__evtblk(data, len, &b))
        return;
    if (b.status == knl_link__linkfail || b.status == knl_link__closing) {
        // The link failed before its connect data arrived; its close is
        // under way and nobody was told about it.
        ZEB_TRACE(env_sbs_knl, "NET:knl_net_connect_data -> connection lost");
        return;
    }
    // Looked up after the status, because a failed completion needs no link at all.
    IO_HANDLE *link = knl_link_from_own_uhdl(b.usrhdl);
    if (knl_link__closing_or_gone(link))
        return;
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_connect_data %p magic %u", (long long)link->sd, (void *)link,
              (unsigned)link->magic);
    // The data is here, so the time limit ends now. Left running, the timer could fire while the
    // owner is deciding on the link.
    knl_link_cancel_cd_timer(link);
    IO_HANDLE *listener = link->listl_p;
    // With the listener gone there is nobody to offer the link to, so it is dropped instead of
    // being left open without an owner.
    if (knl_link__closing_or_gone(listener) || listener->rsbs == KNL_NET_NO_SBS) {
        knl_net_drop_link((uint32_t)link->index, link->magic);
        return;
    }
    // Keeps the completion in the link; its event type is used again when an accept without data
    // or a close is reported. The user handle in it was the link's own word and is replaced by the
    // listener's.
    link->evtblk = b;
    link->evtblk.usrhdl = listener->uhdl;
    // The indication: the owner gets the new link's handle with the connect data and answers with
    // knl_net_accept_req or knl_net_reject_req.
    knl_link_post(listener->revt, listener->rsbs, knl_net_handle_of(link), listener->uhdl, knl_link__ok, b.datptr,
                  b.datlen, b.ev_type);
}

void knl_net_connect_data_tmo(uint32_t, uint32_t, void *data, uint32_t len)
{
    IO_HANDLE *link = knl_io_handle_from_event_data(data, len);
    if (knl_link__closing_or_gone(link))
        return;
    knl_link_state_t *st = knl_link_state(link);
    // The timer has fired, so its id is forgotten first; a later close must not try to cancel it.
    st->cd_timer = 0;
    // The connect data may have arrived while this event was queued. The read target has then
    // changed, and the link is past its time limit and stays.
    if (link->rsbs != env_sbs_knl || link->revt != (int32_t)KNL_NET_CONNECT_DATA)
        return;
    knl_link_stats_rw()->connect_data_tmo++;
    char peer[INET_ADDRSTRLEN] = "?";
    uint8_t a[4];
    if (knl_link__peer_inet(link, a))
        (void)inet_ntop(AF_INET, a, peer, sizeof peer);
    ZEB_TRACE(env_sbs_knl, "NET: link from %s sent no connect data in %d s, dropped", peer,
              (int)knl_link__cd_timeout);
    // No completion is sent: the listener's owner has not been told of this link yet.
    knl_net_drop_link((uint32_t)link->index, link->magic);
}

// ---- outgoing links --------------------------------------------------------------------------

zeb_status_t knl_net_connect_n(int32_t protocol, const char *node, const char *object, const void *data,
                               int32_t len, int32_t evtcod, int32_t sbs, void *uhdl, knl_net_handle_t *out,
                               uint32_t index)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect);
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_connect node %s object %s ", node != nullptr ? node : "",
              object != nullptr ? object : "");
    // Cleared first, so a connect that fails at once leaves the null handle and not whatever the
    // caller had there.
    if (out != nullptr)
        *out = {0, 0};
#ifdef ZEB_FAULT_INJECTION
    if (knl_link__test_tp != nullptr)
        return knl_link__test_tp->connect(protocol, node, object, data, len, evtcod, sbs, uhdl, out, index);
#endif
    IO_HANDLE *io = nullptr;
    zeb_status_t sts = knl_net_create_handleEx(object != nullptr ? object : "", 0, 0, KNL_NET_NO_SBS, uhdl,
                                               KNL_NET_DEFAULT_BUFSIZ, &io);
    if (!zeb_sts_ok(sts)) {
        // Even without a handle the failure arrives as a completion and the call returns ok, so
        // callers have one place to handle the outcome of a connect.
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__refused, nullptr, 0, 0);
        return knl_link__ok;
    }
    // The connect target goes into sevt and ssbs, apart from the read and write targets, because
    // the kernel's own I/O uses those during the connect.
    io->type = KNL_NET_TYPE_OUTGOING;
    io->uhdl = uhdl;
    io->sevt = evtcod;
    io->ssbs = sbs;
    // The pointer is kept, not the bytes. The caller's data is read when the second connect is up,
    // long after this call, and has to stay unchanged until the connect completes.
    io->cdat = data;
    io->clen = len;
    io->ipAddrIndex = index;
    const char *nn = node != nullptr ? node : "";
    size_t nl = std::strlen(nn);
    // A copy of its own: the name is needed again for the second connect, when the caller's string
    // may be gone.
    io->nodename = (char *)RDM_MALLOC(env_sbs_knl, nl + 1);
    if (io->nodename == nullptr) {
        KNL_FATAL("no memory for a node name");
        return knl_link__ok;
    }
    std::memcpy(io->nodename, nn, nl + 1);
    (void)knl_link_state(io);
    // Checked after the handle exists, so bad arguments end in knl_link__connect_failed like other
    // failures and the caller gets its one completion. The protocol numbers are those of the
    // preference.
    if (len < 0 || len > KNL_LINK_MAX_MSG || (len > 0 && data == nullptr))
        sts = knl_link__refused;
    else if (protocol == 2)
        sts = knl_link__connect_tcp_inet(io, knl_net_get_net_port(), KNL_NET_TCP1_CRDY);
    else if (protocol == 1)
        sts = knl_connect_gza(io);
    else
        sts = knl_link__unreach;
    // The handle is given out while the connect is still under way, so that the owner can close it
    // before the completion.
    if (zeb_sts_ok(sts)) {
        if (out != nullptr)
            *out = knl_net_handle_of(io);
        return knl_link__ok;
    }
    // The completion is the one report of a connect that ends at once.
    knl_link__connect_failed(io, sts);
    return knl_link__ok;
}

zeb_status_t knl_net_connect(int32_t protocol, const char *node, const char *object, const void *data, int32_t len,
                             int32_t evtcod, int32_t sbs, void *uhdl, knl_net_handle_t *out)
{
    // Index 0 is the node's first address. A caller that wants to try further ones uses
    // knl_net_connect_n with 1, 2 and so on.
    return knl_net_connect_n(protocol, node, object, data, len, evtcod, sbs, uhdl, out, 0);
}

void knl_net_tcp1_crdy(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    // Listens for both the ready and the rejected event of the stage; the event code tells the
    // shared handler which one it was.
    knl_link__tcp_crdy(1, evtcod, data, len);
}

void knl_net_tcp2_crdy(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    knl_link__tcp_crdy(2, evtcod, data, len);
}

void knl_net_server_port(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_server_port);
    knl_net_evtblk_t b;
    IO_HANDLE *io = knl_link__own_completion(data, len, &b);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_server_port %p magic %u", (long long)io->sd, (void *)io,
              (unsigned)io->magic);
    // The port request could not be written. The owner is told of a link failure whatever the
    // write's own status was.
    if (b.status != knl_link__ok) {
        knl_link__end_connect_wait(io, knl_link__linkfail);
        return;
    }
    if (knl_link__closing_or_gone(io))
        return;
    // The request is out; the daemon's answer is read on the same socket and arrives as
    // KNL_NET_CONNECT_SERVER.
    knl_link_read_io(io, KNL_NET_CONNECT_SERVER, env_sbs_knl, knl_link_own_uhdl(io));
}

void knl_net_connect_server(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect_server);
    knl_net_evtblk_t b;
    IO_HANDLE *io = knl_link__own_completion(data, len, &b);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_connect_server %p magic %u", (void *)io, (unsigned)io->magic);
    if (b.status != knl_link__ok) {
        // Passes the read's own status on, so the owner can tell a closed link from a failed one.
        knl_link__end_connect_wait(io, b.status);
        return;
    }
    // The owner may have closed the link while the answer was on its way; then no second connect
    // is started.
    if (knl_link__closing_or_gone(io) || io->ssbs == KNL_NET_NO_SBS)
        return;
    // The answer is outside input: exactly a 16-bit port.
    uint32_t port = 0;
    // The high byte comes first: the bytes 0x13 0x89 give 0x1389, port 5001. An answer of another
    // length leaves port at 0, which is refused below.
    if (b.datlen == KNL_LINK_PORT_ANSWER_LEN && b.datptr != nullptr) {
        const uint8_t *p = (const uint8_t *)b.datptr;
        port = ((uint32_t)p[0] << 8) | p[1];
    } else {
        ZEB_TRACE(env_sbs_knl, "NET: port answer of %d bytes from %s", (int)b.datlen, io->nodename);
    }
    (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE); // fails only for a NULL handle
    (void)knl_net_closesocket(io);
    // What the reader still holds belongs to the daemon's connection. Without the reset it could
    // be taken as the start of the object's answer.
    knl_link_reset_reader(io);
    zeb_status_t sts = knl_link__refused;
    if (port != 0) {
        // The second connect reuses the handle with a new socket, so the handle that the owner got
        // from knl_net_connect_n stays valid across both.
        sts = knl_link__connect_tcp_inet(io, port, KNL_NET_TCP2_CRDY);
        if (zeb_sts_ok(sts))
            return;
    }
    knl_link__connect_failed(io, sts);
}

void knl_net_connect_res(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_connect_res);
    knl_net_evtblk_t b;
    IO_HANDLE *io = knl_link__own_completion(data, len, &b);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_connect_res %p magic %u", (long long)io->sd, (void *)io,
              (unsigned)io->magic);
    // The owner has closed the link or was told already; a further completion would be one too
    // many.
    if (io->ssbs == KNL_NET_NO_SBS)
        return;
    // The connect wait ends here and its target moves to the read below. Were ssbs left set, a
    // failure could complete the connect twice, once through it and once through the read.
    int32_t evt = io->sevt, sbs = io->ssbs;
    io->ssbs = KNL_NET_NO_SBS;
    if (b.status != knl_link__ok || knl_link__closing_or_gone(io)) {
        knl_link_post(evt, sbs, {0, 0}, io->uhdl, knl_link__linkfail, nullptr, 0, 0);
        return;
    }
    // The partner's answer, accept or reject data, is the connect completion.
    knl_link_read_io(io, evt, sbs, io->uhdl);
}

// ---- answering a connect indication --------------------------------------------------------------

int32_t knl_net_accept_req(uint32_t io_han, uint32_t magic, const void *data, int32_t len, int32_t evtcod,
                           int32_t sbs, void *uhdl)
{
    knl_link__count(&knl_link__ctr()->knlnet_accept_req);
    IO_HANDLE *io = nullptr;
    knl_net_handle_t h = {io_han, magic};
    // The link went away between the indication and the answer. The caller still gets its
    // completion, with the closing status.
    if (!zeb_sts_ok(knl_net_resolve(h, &io))) {
        ZEB_TRACE(env_sbs_knl, "NET: knl_net_accept_req idx %u magic %u: stale", (unsigned)io_han, (unsigned)magic);
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__closing, nullptr, 0, 0);
        // The protocol can still be told if the slot has not been given to another link: serial is
        // compared instead of magic, which changes when a link closes.
        IO_HANDLE *old = knl_net_handle_at((int32_t)io_han);
        return old != nullptr && old->serial == magic ? old->prot : knl_net_none;
    }
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_accept_req %p magic %u, send %u bytes connect response",
              (long long)io->sd, (void *)io, (unsigned)magic, (unsigned)(len > 0 ? len : 0));
    // There is one completion either way. With data it is the write's, so it comes once the
    // response is out; without data it is posted here.
    if (len > 0) {
        // Sending a response moves the link from knl_net_phiv to knl_net_phv; an accept without
        // data leaves the protocol as it is.
        if (io->prot == knl_net_phiv)
            io->prot = knl_net_phv;
        knl_link_write_io(io, data, len, evtcod, sbs, uhdl);
    } else {
        knl_link_post(evtcod, sbs, knl_net_handle_of(io), uhdl, knl_link__ok, nullptr, 0, io->evtblk.ev_type);
    }
    return io->prot;
}

zeb_status_t knl_net_reject_req(uint32_t io_han, uint32_t magic, const void *data, int32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_reject_req);
    IO_HANDLE *io = nullptr;
    knl_net_handle_t h = {io_han, magic};
    // The link is gone already, which is what a rejection would lead to, so this counts as
    // success.
    if (!zeb_sts_ok(knl_net_resolve(h, &io)))
        return knl_link__ok;
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_reject_req %p magic %u", (long long)io->sd, (void *)io,
              (unsigned)magic);
    knl_link_state_t *st = knl_link_state(io);
    // Unusable data does not stop the rejection: it goes out empty, and data that is too long is
    // cut to KNL_LINK_MAX_MSG.
    if (len < 0 || (len > 0 && data == nullptr))
        len = 0;
    if (len > KNL_LINK_MAX_MSG)
        len = KNL_LINK_MAX_MSG;
    if (st->reject_copy != nullptr)
        RDM_FREE(env_sbs_knl, st->reject_copy);
    // The data is copied because the write may finish after the caller's buffer is gone. The extra
    // byte keeps the size above zero for a rejection without data.
    st->reject_copy = (char *)RDM_MALLOC(env_sbs_knl, (size_t)len + 1);
    if (st->reject_copy == nullptr) {
        KNL_FATAL("no memory for reject data");
        return knl_link__ok;
    }
    if (len > 0)
        std::memcpy(st->reject_copy, data, (size_t)len);
    // The completion comes to knl_net_reject_data and not to the caller, who gets no event for a
    // rejection.
    knl_link_write_io(io, st->reject_copy, len, KNL_NET_REJECT_DATA, env_sbs_knl, knl_link_own_uhdl(io));
    return knl_link__ok;
}

void knl_net_reject_data(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_link__count(&knl_link__ctr()->knlnet_reject_data);
    knl_net_evtblk_t b;
    if (!knl_link__evtblk(data, len, &b))
        return;
    IO_HANDLE *io = knl_link_from_own_uhdl(b.usrhdl);
    // A null link is caught here too, before io is used. A failed write needs no drop from this
    // handler.
    if (b.status != knl_link__ok || knl_link__closing_or_gone(io)) {
        ZEB_TRACE(env_sbs_knl, "NET:knl_net_reject_data write error: io_han=0, sts=%d", (int)b.status);
        return;
    }
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_reject_data %p %u", (void *)io, (unsigned)io->magic);
    knl_link_state_t *st = knl_link_state(io);
    if (st->reject_copy != nullptr) {
        RDM_FREE(env_sbs_knl, st->reject_copy);
        st->reject_copy = nullptr;
    }
    // Dropped only now that the write has completed. Ending the link in knl_net_reject_req could
    // cut the reject data off before it was sent.
    knl_net_drop_link((uint32_t)io->index, io->magic);
}

zeb_status_t knl_net_check_partner(uint32_t io_han, uint32_t magic, const char *name, const knl_net_full_id_t *id)
{
    IO_HANDLE *io = nullptr;
    knl_net_handle_t h = {io_han, magic};
    if (!zeb_sts_ok(knl_net_resolve(h, &io)))
        return knl_link__closing;
    uint8_t peer[4];
    if (io->prot != knl_net_inet || !knl_link__peer_inet(io, peer))
        return knl_link__ok; // a local stream socket: the node's own
    knl_net_full_id_t claimed;
    // A name takes precedence over an id when both are given, and without either there is nothing
    // to check the address against, so the partner is refused.
    if (name != nullptr) {
        if (!zeb_sts_ok(knl_net_name_to_id(name, &claimed)))
            return knl_link__refused;
    } else if (id != nullptr) {
        // Checked on a copy, as the id comes from the partner and must be well formed before its
        // addresses are walked.
        claimed = *id;
        if (!zeb_sts_ok(knl_net_check_id(&claimed, 0)))
            return knl_link__refused;
    } else {
        return knl_link__refused;
    }
    // The normal case: the address the connection comes from is one of the claimed node's own.
    if (knl_link__id_has_inet(&claimed, peer, false))
        return knl_link__ok;
    if (peer[0] == 127) {
        // Only a process of this machine reaches us over loopback: it may
        // be any node of this machine.
        if (knl_link__id_has_inet(&claimed, peer, true))
            return knl_link__ok;
        knl_net_full_id_t mine;
        knl_net_get_my_full_id(&mine);
        // Looks for an address that the claimed node shares with this one. A second node on this
        // machine may connect over loopback although its entry lists just the machine's network
        // address, and that shared address admits it.
        for (uint32_t n = 0;; n++) {
            const uint8_t *a = knl_net_get_inet_fromID_n(&claimed, n);
            if (a == nullptr)
                break;
            if (knl_link__id_has_inet(&mine, a, false))
                return knl_link__ok;
        }
    }
    return knl_link__refused;
}

zeb_status_t knl_net_set_handle_nodename(uint32_t io_han, uint32_t magic, const char *name)
{
    IO_HANDLE *io = nullptr;
    knl_net_handle_t h = {io_han, magic};
    if (!zeb_sts_ok(knl_net_resolve(h, &io)) || io->vsocket == nullptr)
        return knl_link__closing;
    // The first name stays: a link that has one is not checked or renamed again, and an outgoing
    // link has had its name since the connect.
    if (io->nodename != nullptr || name == nullptr)
        return knl_link__ok;
    // The name is stored only after the peer's address has been found to belong to it, so a node
    // name on an incoming link has passed this check.
    zeb_status_t s = knl_net_check_partner(io_han, magic, name, nullptr);
    if (!zeb_sts_ok(s)) {
        char peer[INET_ADDRSTRLEN] = "?";
        uint8_t a[4];
        if (knl_link__peer_inet(io, a))
            (void)inet_ntop(AF_INET, a, peer, sizeof peer);
        knl_link_stats_rw()->partner_refused++;
        KNL_LOG_SYSTEM("NET: link from %s refused: the address does not belong to node %.64s", peer, name);
        // Dropped without a completion; the caller learns of it from the refused status and must
        // not use the handle any more.
        knl_net_drop_link(io_han, magic);
        return knl_link__refused;
    }
    size_t n = std::strlen(name);
    io->nodename = (char *)RDM_MALLOC(env_sbs_knl, n + 1);
    if (io->nodename == nullptr) {
        KNL_FATAL("no memory for a node name");
        return knl_link__ok;
    }
    std::memcpy(io->nodename, name, n + 1);
    return knl_link__ok;
}

// ---- ending links ---------------------------------------------------------------------------------

void knl_link_close_io(IO_HANDLE *io, int32_t evtcod, int32_t sbs, void *uhdl)
{
    knl_link__count(&knl_link__ctr()->knlnet_close_link);
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_close_link %p magic %u", (long long)io->sd, (void *)io,
              (unsigned)io->magic);
#ifdef ZEB_FAULT_INJECTION
    // Told before the magic changes, so the test transport still sees the link as it was.
    if (knl_link__test_tp != nullptr)
        knl_link__test_tp->closing(io);
#endif
    // First of all steps, so that whatever runs because of the close finds the link no longer
    // usable.
    io->magic = KNL_NET_MAGIC_CLOSING;
    knl_link_cancel_cd_timer(io);
    if (io->sd >= 0) {
        (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE); // fails only for a NULL handle
        (void)knl_net_closesocket(io);
    }
    // Failed reads and writes are reported with the link's index and the closing magic, which
    // cannot be resolved as a live link.
    const knl_net_handle_t closing = {(uint32_t)io->index, KNL_NET_MAGIC_CLOSING};
    // May be null for a handle that never had link state; the read's user handle then falls back
    // to the handle's own.
    knl_link_state_t *st = (knl_link_state_t *)io->ext;
    // An I/O still outstanding is completed here with a link failure, since its socket is gone and
    // nothing else would report it. The order is read, write, then the close itself, so the close
    // is the last completion posted here.
    if (io->rsbs != KNL_NET_NO_SBS) {
        int32_t e = io->revt, s = io->rsbs;
        io->rsbs = KNL_NET_NO_SBS;
        knl_link_post(e, s, closing, st != nullptr ? st->ruhdl : io->uhdl, knl_link__linkfail, nullptr, 0,
                      io->evtblk.ev_type);
    }
    if (io->wsbs != KNL_NET_NO_SBS) {
        int32_t e = io->wevt, s = io->wsbs;
        io->wsbs = KNL_NET_NO_SBS;
        knl_link_post(e, s, closing, io->wuhdl, knl_link__linkfail, nullptr, 0, io->evtblk.ev_type);
    }
    // A connect the owner ends itself gets the close completion only.
    io->ssbs = KNL_NET_NO_SBS;
    // The final completion carries the null handle. It reports a failed link when knl_cfl is set,
    // as on deletion of the listener, and ok when the owner asked for the close.
    knl_link_post(evtcod, sbs, {0, 0}, uhdl, io->knl_cfl ? knl_link__linkfail : knl_link__ok, nullptr, 0,
                  io->evtblk.ev_type);
    io->knl_cfl = 0;
    (void)knl_net_post_free_handle(io); // fails only for a NULL handle
}

void knl_net_close_link(uint32_t io_han, uint32_t magic, int32_t evtcod, int32_t sbs, void *uhdl)
{
    IO_HANDLE *io = nullptr;
    knl_net_handle_t h = {io_han, magic};
    // A link that is already gone still gets its caller a completion, with the closing status, so
    // a caller that waits for the close does not wait forever.
    if (!zeb_sts_ok(knl_net_resolve(h, &io))) {
        knl_link__count(&knl_link__ctr()->knlnet_close_link);
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__closing, nullptr, 0, 0);
        return;
    }
    knl_link_close_io(io, evtcod, sbs, uhdl);
}

void knl_net_drop_link(uint32_t io_han, uint32_t magic)
{
    knl_link__count(&knl_link__ctr()->knlnet_drop_link);
    IO_HANDLE *io = nullptr;
    knl_net_handle_t h = {io_han, magic};
    // Dropping a link twice, or one that is already closing, does nothing; no completion is owed
    // to anybody.
    if (!zeb_sts_ok(knl_net_resolve(h, &io)))
        return;
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_drop_link %p", (void *)io);
#ifdef ZEB_FAULT_INJECTION
    if (knl_link__test_tp != nullptr)
        knl_link__test_tp->closing(io);
#endif
    io->magic = KNL_NET_MAGIC_CLOSING;
    knl_link_cancel_cd_timer(io);
    // The difference from closing: all three targets are forgotten, so outstanding reads, writes
    // and connects end without a completion. It fits links whose owner has not been told of them
    // or learns of the end in another way.
    io->rsbs = io->wsbs = io->ssbs = KNL_NET_NO_SBS;
    // These fail only for a NULL handle.
    if (io->sd >= 0) {
        (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE);
        (void)knl_net_closesocket(io);
    }
    (void)knl_net_post_free_handle(io);
}

// ---- start-up -----------------------------------------------------------------------------------------

void knl_link_first_call(void)
{
    // One entry for each event that links use, including the read, write and error readiness
    // handled outside the link code. The ready and rejected events of a connect stage share a
    // handler.
    static constexpr evt_listener_t regs[] = {
        {env_sbs_knl, KNL_NET_CONNECT_IND, knl_net_connect_ind, "env_sbs_knl KNL_NET_CONNECT_IND"},
        {env_sbs_knl, KNL_NET_CONNECT_DATA, knl_net_connect_data, "env_sbs_knl KNL_NET_CONNECT_DATA"},
        {env_sbs_knl, KNL_NET_REJECT_DATA, knl_net_reject_data, "env_sbs_knl KNL_NET_REJECT_DATA"},
        {env_sbs_knl, KNL_NET_SERVER_PORT, knl_net_server_port, "env_sbs_knl KNL_NET_SERVER_PORT"},
        {env_sbs_knl, KNL_NET_CONNECT_SERVER, knl_net_connect_server, "env_sbs_knl KNL_NET_CONNECT_SERVER"},
        {env_sbs_knl, KNL_NET_CONNECT_RES, knl_net_connect_res, "env_sbs_knl KNL_NET_CONNECT_RES"},
        {env_sbs_knl, KNL_NET_RRDY, knl_net_rrdy, "env_sbs_knl KNL_NET_RRDY"},
        {env_sbs_knl, KNL_NET_WRDY, knl_net_wrdy, "env_sbs_knl KNL_NET_WRDY"},
        {env_sbs_knl, KNL_NET_TCP1_CRDY, knl_net_tcp1_crdy, "env_sbs_knl KNL_NET_TCP1_CRDY"},
        {env_sbs_knl, KNL_NET_TCP1_CREJ, knl_net_tcp1_crdy, "env_sbs_knl KNL_NET_TCP1_CREJ"},
        {env_sbs_knl, KNL_NET_TCP2_CRDY, knl_net_tcp2_crdy, "env_sbs_knl KNL_NET_TCP2_CRDY"},
        {env_sbs_knl, KNL_NET_TCP2_CREJ, knl_net_tcp2_crdy, "env_sbs_knl KNL_NET_TCP2_CREJ"},
        {env_sbs_knl, KNL_NET_ERDY, knl__net_erdy, "env_sbs_knl KNL_NET_ERDY"},
        {env_sbs_knl, KNL_NET_CONNECT_DATA_TMO, knl_net_connect_data_tmo, "env_sbs_knl KNL_NET_CONNECT_DATA_TMO"},
        {env_sbs_knl, KNL_NET_ACCEPT_RETRY, knl_net_accept_retry, "env_sbs_knl KNL_NET_ACCEPT_RETRY"},
    };
    // Links cannot work with part of these handlers, so a failed registration is not tolerated.
    // The settings are read afterwards, so a wait for connect data has its limits from the start.
    KNL_MUST_SUCCEED(evt_listen_table(regs, std::size(regs)));
    knl_link__read_settings();
}

#ifdef ZEB_FAULT_INJECTION
void knl_link_test_set_transport(const knl_link_test_transport_t *tp)
{
    knl_link__test_tp = tp;
}

const knl_link_test_transport_t *knl_link_test_transport(void)
{
    return knl_link__test_tp;
}

void knl_link_test_reset(void)
{
    // Clears the latch with the values, so the next read picks up an environment that the test has
    // changed. The test transport is left as it is and has its own setter.
    knl_link__settings_read = false;
    knl_link__cd_timeout = 10;
    knl_link__cd_max = 64;
    knl_link__refused_thr = {};
    knl_link__accept_fail_thr = {};
    *knl_link_stats_rw() = {};
    knl_link_test_set_send_limit(0);
    knl_link_test_fail_sends_msgsize(0);
}
#endif
