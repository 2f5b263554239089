// The transport of local messages: the listener, links to partner
// processes, the write ring of each link, the reader that cuts received
// bytes into messages, and the peer checks.
//
// Every byte that arrives comes from another process and is checked before
// it is used: a header whose lengths, subsystem, event code, identity or
// process id are wrong closes that one link and is counted; it never
// reaches the event layer's range check (a bugcheck) and never stops the
// process.  Peers are who the kernel says they are (SO_PEERCRED on AF_UNIX,
// the socket table for loopback TCP), not what their headers claim.
//
// Nothing here sleeps while holding glo_zeb_lock: a send that finds the
// socket full, and a connect that must wait, release every level of the
// lock around their wait and look the link up again afterwards, since in an
// application the poll thread may have closed it meanwhile.
#include "knl/knl_ipc.h"

#include "knl/ipc.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// ---- counters ---------------------------------------------------------------
//
// Counted in the process and added to the node counters at each wait step:
// the node counters are shared memory, and an atomic add per message on a
// line that every process of the node writes would cost more than the
// message itself.

#define KNL_IPC__SUMS(X)                                                                                      \
    X(knlipc_rrdy_call)                                                                                       \
    X(knlipc_rrdy_recv_call)                                                                                  \
    X(knlipc_rrdy_recv_err_count)                                                                             \
    X(knlipc_rrdy_recv_wouldblock)                                                                            \
    X(knlipc_rrdy_events)                                                                                     \
    X(knlipc_disconnects)                                                                                     \
    X(knlipc_connects)                                                                                        \
    X(knlipc_connect_acc_call)                                                                                \
    X(knlipc_connect_acc_fail)                                                                                \
    X(knlipc_init_connect_call)                                                                               \
    X(knlipc_init_connect_io_han_count)                                                                       \
    X(knlipc_init_connect_already)                                                                            \
    X(knlipc_append_call)                                                                                     \
    X(knlipc_append_get_block)                                                                                \
    X(knlipc_append_no_room)                                                                                  \
    X(knlipc_write_nonblock_call)                                                                             \
    X(knlipc_write_nonblock_fail)                                                                             \
    X(knlipc_write_block_call)                                                                                \
    X(knlipc_write_block_block_send)                                                                          \
    X(knlipc_write_block_call_buffered)                                                                       \
    X(knlipc_start_nb_write_call)                                                                             \
    X(knlipc_start_nb_write_nb_send)                                                                          \
    X(knlipc_start_nb_write_wr_complete)                                                                      \
    X(knlipc_start_nb_write_wr_not_complete)                                                                  \
    X(knlipc_nonblock_send_call)                                                                              \
    X(knlipc_nonblock_send_err_cnt)                                                                           \
    X(knlipc_nonblock_send_intr)                                                                              \
    X(knlipc_nonblock_send_events_generated)                                                                  \
    X(knlipc_block_send_call)                                                                                 \
    X(knlipc_block_send_retry)                                                                                \
    X(knlipc_block_send_err_cnt)                                                                              \
    X(knlipc_block_send_intr)                                                                                 \
    X(knlipc_block_send_rechunk)                                                                              \
    X(knlipc_block_send_relax)                                                                                \
    X(knlipc_block_send_events_generated)                                                                     \
    X(knlipc_wrdy_call)                                                                                       \
    X(knlipc_wrdy_free_block)                                                                                 \
    X(knlipc_wakeup_enable)                                                                                   \
    X(knlipc_wakeup_disable)

// Byte counts kept in the node counters as kilobytes and the rest below 1024.
#define KNL_IPC__BYTES(X)                                                                                     \
    X(knlipc_rrdy_recv)                                                                                       \
    X(knlipc_append)                                                                                          \
    X(knlipc_nonblock_send)                                                                                   \
    X(knlipc_block_send)

struct knl_ipc__ctr_t {
#define KNL_IPC__FIELD(n) uint32_t n;
    KNL_IPC__SUMS(KNL_IPC__FIELD)
#undef KNL_IPC__FIELD
#define KNL_IPC__FIELD(n) uint64_t n##_total;
    KNL_IPC__BYTES(KNL_IPC__FIELD)
#undef KNL_IPC__FIELD
};

knl_ipc__ctr_t knl_ipc__c;       // counted here
knl_ipc__ctr_t knl_ipc__flushed; // already in the node counters

void knl_ipc__add_bytes(uint32_t *kbytes, uint32_t *bytes, uint64_t delta)
{
    env_node_counter_add(kbytes, (uint32_t)(delta / 1024));
    uint32_t rest = (uint32_t)(delta % 1024);
    if (rest == 0)
        return;
    std::atomic_ref<uint32_t> b(*bytes);
    uint32_t old = b.load(std::memory_order_relaxed);
    uint32_t now;
    uint32_t carry;
    do {
        now = old + rest;
        carry = now / 1024;
        now %= 1024;
    } while (!b.compare_exchange_weak(old, now, std::memory_order_relaxed));
    if (carry != 0)
        env_node_counter_add(kbytes, carry);
}

void knl_ipc__flush_counters(void)
{
    env_node_counters_t *n = env_get_node_counters();
#define KNL_IPC__FLUSH(f)                                                                                     \
    if (knl_ipc__c.f != knl_ipc__flushed.f) {                                                                 \
        env_node_counter_add(&n->f, knl_ipc__c.f - knl_ipc__flushed.f);                                       \
        knl_ipc__flushed.f = knl_ipc__c.f;                                                                    \
    }
    KNL_IPC__SUMS(KNL_IPC__FLUSH)
#undef KNL_IPC__FLUSH
#define KNL_IPC__FLUSH(f)                                                                                     \
    if (knl_ipc__c.f##_total != knl_ipc__flushed.f##_total) {                                                 \
        knl_ipc__add_bytes(&n->f##_kbytes, &n->f##_bytes, knl_ipc__c.f##_total - knl_ipc__flushed.f##_total); \
        knl_ipc__flushed.f##_total = knl_ipc__c.f##_total;                                                    \
    }
    KNL_IPC__BYTES(KNL_IPC__FLUSH)
#undef KNL_IPC__FLUSH
}

// ---- state ------------------------------------------------------------------------

constexpr const char *knl_ipc__link_name = "IPC";

bool knl_ipc__started;
bool knl_ipc__stopped;
uint32_t knl_ipc__protocol = env_ipc_unix;
int32_t knl_ipc__my_id;
uint32_t knl_ipc__my_pid;
IO_HANDLE *knl_ipc__listener;
char knl_ipc__run_dir[PATH_MAX];   // with a trailing '/'
char knl_ipc__sock_path[PATH_MAX + 32]; // the listener's socket file
char knl_ipc__sock_name[32];       // its name in the run directory
int knl_ipc__run_dirfd = -1;       // the run directory, for names too long for sun_path
uint32_t knl_ipc__owner;
int64_t knl_ipc__group = -1;
knl_ipc_stats_t knl_ipc__stats;
knl_ipc_wakeup_t knl_ipc__wakeup;
// The links the last sends went to, one entry per partner slot, each
// checked before use: a node that sends to many processes in turn (a
// broadcast handed to each of its channels) finds each link without a walk
// over every handle.
constexpr uint32_t KNL_IPC__RECENT = 64;
uint64_t knl_ipc__recent[KNL_IPC__RECENT];

uint64_t &knl_ipc__recent_word(int32_t partner)
{
    return knl_ipc__recent[(uint32_t)partner % KNL_IPC__RECENT];
}

// Subsystems whose events no other process may post: the kernel's events
// carry handle words of this process (a forged KNL_NET_FREE_HANDLE would
// delete a live link), and the ipc events are this layer's own notices
// (a forged IPC_K_LOST would tell every subsystem that a partner died).
constexpr uint32_t knl_ipc__local_only_sbs[] = {env_sbs_knl, env_sbs_ipc};

// Requests whose first two body words name the sending application (its
// process id and its IPC identity): every request an application sends to
// its ACP (api events 2 to 23 and 25; 1, 24 and 26 never come from an
// application).  A receiver trusts those words to stop a process, to close
// the channels of an identity, to address its answer, to charge credit or
// to find the link whose user it checks for privilege, so they are
// overwritten with what the link knows of its peer before the body is
// posted.
struct knl_ipc__stamped_t {
    uint32_t sbs;
    uint32_t evtcod;
};
constexpr knl_ipc__stamped_t knl_ipc__stamped[] = {
    {env_sbs_api, 2},  {env_sbs_api, 3},  {env_sbs_api, 4},  {env_sbs_api, 5},  {env_sbs_api, 6},
    {env_sbs_api, 7},  {env_sbs_api, 8},  {env_sbs_api, 9},  {env_sbs_api, 10}, {env_sbs_api, 11},
    {env_sbs_api, 12}, {env_sbs_api, 13}, {env_sbs_api, 14}, {env_sbs_api, 15}, {env_sbs_api, 16},
    {env_sbs_api, 17}, {env_sbs_api, 18}, {env_sbs_api, 19}, {env_sbs_api, 20}, {env_sbs_api, 21},
    {env_sbs_api, 22}, {env_sbs_api, 23}, {env_sbs_api, 25}};
constexpr uint32_t knl_ipc__stamp_len = 8; // pid at 0, IPC identity at 4
// The command road's messages: the receiver checks the identities a
// request or response claims against the link it came on, so the link's
// partner (its IPC identity) is written into a word that means nothing in
// transit: a request's status word (offset 352), a response's data address
// (offset 196).
struct knl_ipc__cif_stamp_t {
    uint32_t evtcod;
    uint32_t offset;
};
constexpr knl_ipc__cif_stamp_t knl_ipc__cif_stamped[] = {{0, 352}, {1, 196}, {2, 196}};

// What each process takes from the other processes of its node: the
// messages its peers' roles send by design, with the bounds of their
// bodies, so that a short body never reaches a handler.  Nothing else is
// posted from a link: the other subsystems' events are this process's own
// (many carry addresses their handlers write through) and a local peer
// that sends one is refused and cut off.  The lengths are those of the
// bodies in api/api_msg.h and api/api.h (tests/knl/test_ipc_accept.cpp
// holds each request against its structure); where the body carries user
// data the upper bound is IPC_MSGMAX.  The handlers check the contents.
struct knl_ipc__accept_row_t {
    uint32_t receiver; // env_role_t of the process that takes it
    uint32_t sender;   // env_role_t of the process that sends it
    uint32_t sbs;
    uint32_t evtcod;
    uint32_t min_len;
    uint32_t max_len;
};
constexpr uint32_t knl_ipc__any = IPC_MSGMAX;
constexpr knl_ipc__accept_row_t knl_ipc__accept_rows[] = {
    // An application's requests to its ACP (api 2 to 23 and 25).
    {env_role_acp, env_role_application, env_sbs_api, 2, 748, knl_ipc__any},  // open: + segment descriptors
    {env_role_acp, env_role_application, env_sbs_api, 3, 24, 24},              // close
    {env_role_acp, env_role_application, env_sbs_api, 4, 204, 204 + 2048},     // prepare: + its data
    {env_role_acp, env_role_application, env_sbs_api, 5, 200, 200},            // accept
    {env_role_acp, env_role_application, env_sbs_api, 6, 204, 204},            // reject
    {env_role_acp, env_role_application, env_sbs_api, 7, 65, knl_ipc__any},    // broadcast: 64 + format, data
    {env_role_acp, env_role_application, env_sbs_api, 8, 88, 228},             // start: 228 with a join XID
    {env_role_acp, env_role_application, env_sbs_api, 9, 81, knl_ipc__any},    // message: 80 + format, data
    {env_role_acp, env_role_application, env_sbs_api, 10, 81, knl_ipc__any},
    {env_role_acp, env_role_application, env_sbs_api, 11, 81, knl_ipc__any},
    {env_role_acp, env_role_application, env_sbs_api, 12, 20, 20},             // transaction id: the header
    {env_role_acp, env_role_application, env_sbs_api, 13, 48, 48},             // outcome acknowledged
    {env_role_acp, env_role_application, env_sbs_api, 14, 748, knl_ipc__any},  // server open
    {env_role_acp, env_role_application, env_sbs_api, 15, 24, 24},             // server close
    {env_role_acp, env_role_application, env_sbs_api, 16, 200, 200},
    {env_role_acp, env_role_application, env_sbs_api, 17, 204, 204},
    {env_role_acp, env_role_application, env_sbs_api, 18, 65, knl_ipc__any},
    {env_role_acp, env_role_application, env_sbs_api, 19, 57, knl_ipc__any},   // reply: 56 + format, data
    {env_role_acp, env_role_application, env_sbs_api, 20, 48, 48},
    {env_role_acp, env_role_application, env_sbs_api, 21, 28, knl_ipc__any},   // information: 24 + four texts
    {env_role_acp, env_role_application, env_sbs_api, 22, 104, 4112},          // settings
    {env_role_acp, env_role_application, env_sbs_api, 23, 24, 24},             // credit request
    {env_role_acp, env_role_application, env_sbs_api, 25, 30, knl_ipc__any},   // counter: 28 + two names
    // The ACP's messages to a process of the application library (its
    // 64-byte header and data), in an application or the command server.
    {env_role_application, env_role_acp, env_sbs_api, 1, 64, knl_ipc__any},
    {env_role_comserv, env_role_acp, env_sbs_api, 1, 64, knl_ipc__any},
    // The command-line program and the command server talk to the ACP
    // through messages of their own once they exist: their rows (receiver
    // env_role_acp, sender env_role_cli or env_role_comserv, and the ACP's
    // answers to them) go here.
    // The command road (cif 22/0 requests: the fixed 356 bytes, the command
    // and its NUL, at most the whole record; 22/1 and 22/2 responses: the
    // 200-byte head and its data).
    {env_role_comserv, env_role_cli, env_sbs_cif, 0, 357, 16356},
    {env_role_acp, env_role_comserv, env_sbs_cif, 0, 357, 16356},
    {env_role_comserv, env_role_acp, env_sbs_cif, 2, 200, knl_ipc__any},
    // The command server's responses to the command-line program (cif 1):
    // a 200-byte head and its data.
    {env_role_cli, env_role_comserv, env_sbs_cif, 1, 200, knl_ipc__any},
};

constexpr bool knl_ipc__rows_sound(void)
{
    for (const knl_ipc__accept_row_t &r : knl_ipc__accept_rows)
        if (r.sbs >= env_nr_subsystems || r.sbs == env_sbs_knl || r.sbs == env_sbs_ipc ||
            r.evtcod > EVT_K_MAX_EVTCOD || r.min_len < 1 || r.min_len > r.max_len || r.max_len > IPC_MSGMAX)
            return false;
    return true;
}
static_assert(knl_ipc__rows_sound(), "accepted messages: a subsystem other processes may post to, codes and "
                                     "bounds in range");

// The set installed (knl_ipc_accept_as): the body bounds of each (sbs,
// evtcod), max_len 0 for a message not taken.
struct knl_ipc__bounds_t {
    uint32_t min_len;
    uint32_t max_len;
};
knl_ipc__bounds_t knl_ipc__accepted[env_nr_subsystems][EVT_K_NR_CODES];
int64_t knl_ipc__accept_role = -1;

// How long a connect may wait for room in a full listen queue, in ms.
constexpr int knl_ipc__connect_wait_ms = 5000;
// The last call sends what is buffered, but does not wait longer than this
// for a partner that does not read.
constexpr int knl_ipc__last_call_wait_ms = 2000;

// Operator-log lines that peers cause, one throttle per kind.
knl_log_throttle_t knl_ipc__bad_thr;
knl_log_throttle_t knl_ipc__refused_peer_thr;
knl_log_throttle_t knl_ipc__refused_partner_thr;
knl_log_throttle_t knl_ipc__accept_thr;
knl_log_throttle_t knl_ipc__recv_thr;
knl_log_throttle_t knl_ipc__over_cap_thr;
knl_log_throttle_t knl_ipc__timeout_thr;
knl_log_throttle_t knl_ipc__table_full_thr;

// Links one peer process may have open to us (ZEB_IPC_LINKS_PER_PEER), and
// seconds a message may stay half-received (ZEB_IPC_READ_TIMOUT): an
// allowed peer still must not hold our handles without sending.
int32_t knl_ipc__per_peer = 16;
int32_t knl_ipc__read_tmo_secs = 10;
bool knl_ipc__sweep_armed;

int64_t knl_ipc__now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void knl_ipc__log_errno(const char *what, int err)
{
    char etext[128];
    knl_errno_text(err, etext, sizeof etext);
    KNL_LOG_SYSTEM("%s, (%d: %.128s)", what, (int)knl_net_errno_to_wsa(err), etext);
}

bool knl_ipc__is_link(const IO_HANDLE *io);

knl_ipc_link_t *knl_ipc__ext(const IO_HANDLE *io)
{
    return static_cast<knl_ipc_link_t *>(io->ext);
}

// Frees everything the layer hung on a link (its handle's ext_free).
void knl_ipc__ext_free(IO_HANDLE *io)
{
    knl_ipc_reader_reset(io);
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (l != nullptr) {
        if (l->wbuf != nullptr)
            RDM_FREE(env_sbs_knl, l->wbuf);
        RDM_FREE(env_sbs_knl, l);
    }
    io->ext = nullptr;
}

bool knl_ipc__is_link(const IO_HANDLE *io)
{
    return io != nullptr && io->ext_free == knl_ipc__ext_free && std::strcmp(io->objname, knl_ipc__link_name) == 0;
}

// A new link handle with its state; nullptr when the handle table is full.
IO_HANDLE *knl_ipc__new_link(void)
{
    IO_HANDLE *io = nullptr;
    if (!zeb_sts_ok(knl_net_create_handleEx(knl_ipc__link_name, 0, 0, KNL_NET_NO_SBS, nullptr, KNL_IPC_RBUF_SIZE,
                                            &io)))
        return nullptr;
    io->ext = RDM_CALLOC(env_sbs_knl, sizeof(knl_ipc_link_t));
    if (io->ext == nullptr)
        KNL_FATAL("no memory for a local link");
    io->ext_free = knl_ipc__ext_free;
    io->prot = knl_ipc__protocol == env_ipc_inet ? knl_net_inet : knl_net_unix;
    return io;
}

// The link named by a readiness event's data, or nullptr when it is gone.
IO_HANDLE *knl_ipc__link_of(const void *data, uint32_t len)
{
    IO_HANDLE *io = knl_io_handle_from_event_data(data, len);
    return knl_ipc__is_link(io) ? io : nullptr;
}

void knl_ipc__post_identity(uint32_t evtcod, int32_t identity)
{
    (void)evt_gen(env_sbs_ipc, evtcod, &identity, sizeof identity); // our own codes: cannot fail
}

// ---- paths and peers ------------------------------------------------------

// The address of a process's socket in the run directory.
bool knl_ipc__unix_addr(int32_t pid, struct sockaddr_un *sa, socklen_t *len)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    char name[32];
    std::snprintf(name, sizeof name, KNL_IPC_SOCK_PREFIX "%d", (int)pid);
    int n = std::snprintf(sa->sun_path, sizeof sa->sun_path, "%s%s", knl_ipc__run_dir, name);
    if (n < 0 || (size_t)n >= sizeof sa->sun_path) {
        // A root directory too deep for sun_path: through the descriptor
        // of the run directory, which the process keeps open.
        if (knl_ipc__run_dirfd < 0)
            return false;
        n = std::snprintf(sa->sun_path, sizeof sa->sun_path, "/proc/self/fd/%d/%s", knl_ipc__run_dirfd, name);
        if (n < 0 || (size_t)n >= sizeof sa->sun_path)
            return false;
    }
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)n + 1);
    return true;
}

// Groups of a live process, from its status file.
bool knl_ipc__pid_in_group(int32_t pid, uint32_t group)
{
    std::vector<gid_t> held;
    if (!knl_pid_groups(pid, &held))
        return false;
    return std::find(held.begin(), held.end(), (gid_t)group) != held.end();
}

// Groups of a user as the group database has them (TCP peers, whose
// process is not known).
bool knl_ipc__user_in_group(uint32_t uid, uint32_t group)
{
    std::vector<gid_t> held;
    knl_uid_groups(uid, &held);
    return std::find(held.begin(), held.end(), (gid_t)group) != held.end();
}

// The user of the other end of a loopback TCP connection: the socket
// table lists the peer's socket (local = our remote address, remote = our
// local address) with its owner.
bool knl_ipc__tcp_peer_uid(int sd, uint32_t *uid)
{
    struct sockaddr_in me = {};
    struct sockaddr_in peer = {};
    socklen_t l1 = sizeof me;
    socklen_t l2 = sizeof peer;
    if (getsockname(sd, (struct sockaddr *)&me, &l1) != 0 || getpeername(sd, (struct sockaddr *)&peer, &l2) != 0 ||
        me.sin_family != AF_INET || peer.sin_family != AF_INET)
        return false;
    char want_local[32];
    char want_rem[32];
    std::snprintf(want_local, sizeof want_local, "%08X:%04X", (unsigned)peer.sin_addr.s_addr,
                  (unsigned)ntohs(peer.sin_port));
    std::snprintf(want_rem, sizeof want_rem, "%08X:%04X", (unsigned)me.sin_addr.s_addr, (unsigned)ntohs(me.sin_port));
    FILE *f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        char local[64];
        char rem[64];
        unsigned u;
        // NOLINTNEXTLINE(cert-err34-c): the kernel writes these lines
        if (std::sscanf(line, " %*d: %63s %63s %*x %*s %*s %*s %u", local, rem, &u) != 3)
            continue;
        if (std::strcmp(local, want_local) == 0 && std::strcmp(rem, want_rem) == 0) {
            *uid = u;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// Who is at the other end of a socket: uid, gid (-1 unknown) and pid (0
// unknown).  false when the kernel does not tell.
bool knl_ipc__peer_of(int sd, uint32_t *uid, uint32_t *gid, int32_t *pid)
{
    if (knl_ipc__protocol == env_ipc_inet) {
        *gid = UINT32_MAX;
        *pid = 0;
        return knl_ipc__tcp_peer_uid(sd, uid);
    }
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(sd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
        return false;
    *uid = cred.uid;
    *gid = cred.gid;
    *pid = cred.pid;
    return true;
}

// The node's owner and group from its root directory.
void knl_ipc__node_identity(void)
{
    struct stat st;
    const char *root = knl_get_root_directory();
    if (stat(root, &st) == 0) {
        knl_ipc__owner = st.st_uid;
        knl_ipc__group = (st.st_mode & S_IWGRP) != 0 ? (int64_t)st.st_gid : -1;
    } else {
        knl_ipc__owner = geteuid();
        knl_ipc__group = -1;
    }
}

// The run directory below the root: made with 0700 (0770 and the node's
// group), refused when it is a symbolic link, not a directory, open to
// others, or owned by a stranger.
bool knl_ipc__open_run_dir(void)
{
    const char *root = knl_get_root_directory();
    int n = std::snprintf(knl_ipc__run_dir, sizeof knl_ipc__run_dir, "%s%s/", root, KNL_IPC_RUN_DIR);
    if (n < 0 || (size_t)n >= sizeof knl_ipc__run_dir) {
        KNL_LOG_SYSTEM("IPC run directory name too long: %.128s", root);
        return false;
    }
    mode_t mode = knl_ipc__group >= 0 ? 0770 : 0700;
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s%s", root, KNL_IPC_RUN_DIR);
    if (mkdir(path, mode) != 0 && errno != EEXIST) {
        knl_ipc__log_errno("mkdir(IPC run directory)", errno);
        return false;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        knl_ipc__log_errno("open(IPC run directory)", errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        KNL_LOG_SYSTEM("IPC run directory %.128s is not a directory", path);
        return false;
    }
    if (st.st_uid == geteuid()) {
        if (knl_ipc__group >= 0 && st.st_gid != (gid_t)knl_ipc__group)
            (void)fchown(fd, (uid_t)-1, (gid_t)knl_ipc__group);
        if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
            knl_ipc__log_errno("chmod(IPC run directory)", errno);
            close(fd);
            return false;
        }
    } else if ((st.st_mode & 0007) != 0 || (st.st_uid != knl_ipc__owner && st.st_uid != 0)) {
        KNL_LOG_SYSTEM("IPC run directory %.128s: mode %o, owner %u refused", path, (unsigned)(st.st_mode & 07777),
                       (unsigned)st.st_uid);
        close(fd);
        return false;
    }
    knl_ipc__run_dirfd = fd;
    return true;
}

// ---- the listener -------------------------------------------------------------

int knl_ipc__unix_listener(void)
{
    struct sockaddr_un sa;
    socklen_t len;
    if (!knl_ipc__unix_addr((int32_t)knl_ipc__my_pid, &sa, &len))
        return -1;
    std::snprintf(knl_ipc__sock_name, sizeof knl_ipc__sock_name, KNL_IPC_SOCK_PREFIX "%u", (unsigned)knl_ipc__my_pid);
    // A socket file of our process id is a dead process's: no two live
    // processes share an id.
    struct stat st;
    if (fstatat(knl_ipc__run_dirfd, knl_ipc__sock_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        (void)unlinkat(knl_ipc__run_dirfd, knl_ipc__sock_name, 0);
    int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0)
        return -1;
    if (bind(sd, (struct sockaddr *)&sa, len) != 0) {
        int err = errno;
        close(sd);
        errno = err;
        return -1;
    }
    // The file gets our group, not the node's, unless we give it: members
    // of the node's group could not connect.
    if (knl_ipc__group >= 0)
        (void)fchownat(knl_ipc__run_dirfd, knl_ipc__sock_name, (uid_t)-1, (gid_t)knl_ipc__group, AT_SYMLINK_NOFOLLOW);
    (void)fchmodat(knl_ipc__run_dirfd, knl_ipc__sock_name, knl_ipc__group >= 0 ? 0770 : 0700, 0);
    if (listen(sd, SOMAXCONN) != 0) {
        int err = errno;
        close(sd);
        (void)unlinkat(knl_ipc__run_dirfd, knl_ipc__sock_name, 0);
        errno = err;
        return -1;
    }
    std::snprintf(knl_ipc__sock_path, sizeof knl_ipc__sock_path, "%s%s", knl_ipc__run_dir, knl_ipc__sock_name);
    knl_ipc__my_id = (int32_t)knl_ipc__my_pid;
    return sd;
}

int knl_ipc__tcp_listener(void)
{
    for (uint32_t port = KNL_IPC_TCP_BASE_PORT; port <= 65535; port++) {
        int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sd < 0)
            return -1;
        int one = 1;
        (void)setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        if (bind(sd, (struct sockaddr *)&sa, sizeof sa) == 0 && listen(sd, SOMAXCONN) == 0) {
            knl_ipc__my_id = (int32_t)port;
            return sd;
        }
        int err = errno;
        close(sd);
        if (err != EADDRINUSE) {
            errno = err;
            return -1;
        }
    }
    errno = EADDRINUSE;
    return -1;
}

// ---- the write ring ----------------------------------------------------------

void knl_ipc__ring_put(knl_ipc_link_t *l, const void *data, uint32_t len)
{
    if (len == 0)
        return;
    uint32_t tail = (l->whead + l->wleft) % KNL_IPC_WBUF_SIZE;
    uint32_t first = KNL_IPC_WBUF_SIZE - tail;
    if (first > len)
        first = len;
    std::memcpy(l->wbuf + tail, data, first);
    if (len > first)
        std::memcpy(l->wbuf, static_cast<const uint8_t *>(data) + first, len - first);
    l->wleft += len;
}

// The waiting bytes as one or two pieces.
int knl_ipc__ring_iov(const knl_ipc_link_t *l, struct iovec iov[2])
{
    uint32_t first = KNL_IPC_WBUF_SIZE - l->whead;
    if (first >= l->wleft) {
        iov[0] = {l->wbuf + l->whead, l->wleft};
        return 1;
    }
    iov[0] = {l->wbuf + l->whead, first};
    iov[1] = {l->wbuf, l->wleft - first};
    return 2;
}

void knl_ipc__ring_consume(knl_ipc_link_t *l, uint32_t n)
{
    l->whead = (l->whead + n) % KNL_IPC_WBUF_SIZE;
    l->wleft -= n;
    if (l->wleft == 0)
        l->whead = 0; // keeps the next batch in one piece
}

// Appends one message: false when it does not fit.
bool knl_ipc__append(IO_HANDLE *io, const knl_ipc_hdr_t *hdr, const ipc_piece_t *pieces)
{
    knl_ipc__c.knlipc_append_call++;
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (l->wbuf == nullptr) {
        l->wbuf = (uint8_t *)RDM_MALLOC(env_sbs_knl, KNL_IPC_WBUF_SIZE);
        if (l->wbuf == nullptr)
            KNL_FATAL("no memory for a local link's write buffer");
        l->whead = l->wleft = 0;
        knl_ipc__c.knlipc_append_get_block++;
    }
    uint32_t need = KNL_IPC_HDR_SIZE + hdr->msglen;
    if (need > KNL_IPC_WBUF_SIZE - l->wleft) {
        ZEB_TRACE(env_sbs_knl, "No room");
        knl_ipc__c.knlipc_append_no_room++;
        return false;
    }
    knl_ipc__ring_put(l, hdr, KNL_IPC_HDR_SIZE);
    for (const ipc_piece_t *p = pieces; p->ptr != nullptr; p++)
        knl_ipc__ring_put(l, p->ptr, p->len);
    knl_ipc__c.knlipc_append_total += need;
    return true;
}

enum knl_ipc__send_rc_t : uint8_t {
    knl_ipc__sent_all,
    knl_ipc__would_block,
    knl_ipc__send_failed,
};

// Sends what the socket takes now.  A failure other than "full" drops the
// buffered output: the partner cannot take it any more, and the read side
// closes the link when it meets the same end.
knl_ipc__send_rc_t knl_ipc__send_some(IO_HANDLE *io, bool blocking)
{
    knl_ipc_link_t *l = knl_ipc__ext(io);
    while (l->wleft > 0) {
        struct iovec iov[2];
        struct msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = (size_t)knl_ipc__ring_iov(l, iov);
        ssize_t r = sendmsg(io->sd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            knl_ipc__ring_consume(l, (uint32_t)r);
            if (blocking)
                knl_ipc__c.knlipc_block_send_total += (uint64_t)r;
            else
                knl_ipc__c.knlipc_nonblock_send_total += (uint64_t)r;
            continue;
        }
        if (r == 0)
            return knl_ipc__would_block;
        int err = errno;
        env_node_counters_t *n = env_get_node_counters();
        if (blocking) {
            knl_ipc__c.knlipc_block_send_err_cnt++;
            n->knlipc_block_send_err_last = (uint32_t)knl_net_errno_to_wsa(err);
        } else {
            knl_ipc__c.knlipc_nonblock_send_err_cnt++;
            n->knlipc_nonblock_send_err_last = (uint32_t)knl_net_errno_to_wsa(err);
        }
        if (err == EINTR) {
            if (blocking)
                knl_ipc__c.knlipc_block_send_intr++;
            else
                knl_ipc__c.knlipc_nonblock_send_intr++;
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
            if (blocking)
                knl_ipc__c.knlipc_block_send_rechunk++;
            return knl_ipc__would_block;
        }
        char what[96];
        std::snprintf(what, sizeof what, "IPC send() - unrecoverable error to process %u",
                      (unsigned)io->ipc_partner_id);
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN)
            ZEB_TRACE(env_sbs_knl, "%s, partner gone", what);
        else
            knl_ipc__log_errno(what, err);
        knl_ipc__ring_consume(l, l->wleft);
        return knl_ipc__send_failed;
    }
    return knl_ipc__sent_all;
}

void knl_ipc__maybe_post_wrdy(IO_HANDLE *io, bool blocking)
{
    if (io->send_rejected == 0 || knl_ipc__ext(io)->wleft != 0)
        return;
    ZEB_TRACE(env_sbs_knl, "%08x/%u, generating event", (unsigned)io->ipc_partner_id, (unsigned)io->pid);
    if (blocking)
        knl_ipc__c.knlipc_block_send_events_generated++;
    else
        knl_ipc__c.knlipc_nonblock_send_events_generated++;
    knl_ipc__post_identity(IPC_K_WRDY, io->pid);
    io->send_rejected = 0;
}

void knl_ipc__nb_send(IO_HANDLE *io)
{
    knl_ipc__c.knlipc_nonblock_send_call++;
    (void)knl_ipc__send_some(io, false);
    knl_ipc__maybe_post_wrdy(io, false);
    if (knl_ipc__ext(io)->wleft > 0)
        ZEB_TRACE(env_sbs_knl, "%08x/%u, %d bytes left to send", (unsigned)io->ipc_partner_id, (unsigned)io->pid,
                  (int)knl_ipc__ext(io)->wleft);
}

void knlipc__close_channel(IO_HANDLE *io);

// Starts the output of one link: what the socket takes now leaves, the
// rest waits for write readiness (registered here, so a wait running in
// another thread sees it at once).  false when data is left.
bool knl_ipc__start_link(IO_HANDLE *io)
{
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (io->sd < 0 || l->wleft == 0)
        return true;
    knl_ipc__c.knlipc_start_nb_write_call++;
    knl_ipc__c.knlipc_start_nb_write_nb_send++;
    knl_ipc__nb_send(io);
    if (l->wleft == 0) {
        knl_ipc__c.knlipc_start_nb_write_wr_complete++;
        // A write readiness asked for when the socket was full is no longer
        // wanted: left in place it would wake the poll thread for nothing.
        if (io->ws2_reg_mask & (1u << KNL_IO_WRITE))
            (void)knl_io_unregister_handle(io, KNL_IO_WRITE);
        return true;
    }
    knl_ipc__c.knlipc_start_nb_write_wr_not_complete++;
    if (!zeb_sts_ok(knl_io_register_handle(io, knl_io_handle_word(io), env_sbs_knl, KNL_IPC_WRDY, KNL_IO_WRITE))) {
        // Nothing would ever wake the rest of the data: the link is lost.
        knlipc__close_channel(io);
        return true;
    }
    return false;
}

void knl_ipc__read(IO_HANDLE *io, bool drain);

// Sends everything buffered on *iop, waiting for room with glo_zeb_lock
// released; limit_ms < 0 waits as long as the partner lives.  While it
// waits it also reads what the partner sends on this link (the messages
// are queued as events): two processes that send to each other with
// blocking sends would otherwise each wait for the other to read.  The
// link may be closed meanwhile (by that read, or in an application by the
// poll thread): *iop is then NULL.  true when nothing is left.
bool knl_ipc__block_send(IO_HANDLE **iop, int limit_ms)
{
    IO_HANDLE *io = *iop;
    knl_ipc__c.knlipc_block_send_call++;
    uint64_t word = knl_io_handle_word(io);
    int32_t sd = io->sd;
    uint32_t pauses = 0;
    int waited = 0;
    for (;;) {
        knl_ipc__send_rc_t rc = knl_ipc__send_some(io, true);
        if (rc != knl_ipc__would_block)
            break;
        if (limit_ms >= 0 && waited >= limit_ms)
            break;
        knl_ipc__c.knlipc_block_send_retry++;
        int slice = limit_ms >= 0 && limit_ms - waited < 1000 ? limit_ms - waited : 1000;
        struct pollfd p = {sd, POLLOUT | POLLIN, 0};
        uint32_t depth = knl_glo_release_all();
        int r = poll(&p, 1, slice);
        knl_glo_restore(depth);
        io = knl_io_handle_from_word(word);
        if (io == nullptr || io->sd != sd || io->pid == -1) {
            *iop = nullptr;
            return false;
        }
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p.revents & POLLOUT) == 0) {
            knl_ipc__read(io, false);
            if (io->sd != sd || io->pid == -1) {
                *iop = nullptr;
                return false;
            }
        }
        if (r == 0) {
            knl_ipc__c.knlipc_block_send_relax++;
            pauses++;
            waited += slice;
        }
    }
    *iop = io;
    knl_ipc__maybe_post_wrdy(io, true);
    bool done = knl_ipc__ext(io)->wleft == 0;
    if (done && pauses > 0)
        ZEB_TRACE(env_sbs_knl, "difficulty sending, succeeded after %u retry pauses, %.128s", (unsigned)pauses,
                  "IPC send()");
    return done;
}

// ---- closing ---------------------------------------------------------------------

void knlipc__close_channel(IO_HANDLE *io)
{
    ZEB_TRACE(env_sbs_knl, " %lld", (long long)io->sd);
    knl_ipc__c.knlipc_disconnects++;
    bool was_closed = io->pid == -1;
    if (was_closed) {
        char text[256];
        std::snprintf(text, sizeof text, "%s %u knlipc__close_channel socket:%lld\n", __FILE_NAME__,
                      (unsigned)__LINE__, (long long)io->sd);
        ERR_LOG(ipc_sts_system_f, text);
    } else if (io->pid != 0) {
        ZEB_TRACE(env_sbs_knl, "IPC: LOST event for task %d", (int)io->pid);
        knl_ipc__post_identity(IPC_K_LOST, io->pid);
    }
    (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE); // fails only for a NULL handle
    knl_ipc_reader_reset(io);
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (l != nullptr && l->wbuf != nullptr) {
        RDM_FREE(env_sbs_knl, l->wbuf);
        l->wbuf = nullptr;
        l->whead = l->wleft = 0;
    }
    if (io->sd >= 0)
        (void)knl_net_closesocket(io);
    io->sd = -1;
    if (was_closed)
        return;
    io->pid = -1;
    io->magic = KNL_NET_MAGIC_CLOSING;
    ZEB_TRACE(env_sbs_knl, "Generating free_handle event");
    (void)knl_net_post_free_handle(io); // fails only for a NULL handle
}

// Closes without IPC_K_LOST (last call, reset).
void knl_ipc__drop_link(IO_HANDLE *io)
{
    // Both fail only for a NULL handle.
    (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE);
    (void)knl_net_closesocket(io);
    io->pid = -1;
    io->magic = KNL_NET_MAGIC_CLOSING;
    (void)knl_net_post_free_handle(io);
}

// ---- reading ---------------------------------------------------------------------

void knlipc__dump_to_log(int32_t length, const char *label, const uint8_t *data)
{
    if (length <= 0 || data == nullptr) {
        KNL_LOG_SYSTEM("IPCERR:Not dumping %s, bytes(%d)", label, (int)length);
        return;
    }
    if (length > 256)
        length = 256;
    KNL_LOG_SYSTEM("IPCERR:dumping %d bytes of %s", (int)length, label);
    for (int32_t i = 0; i < length; i += 8) {
        char line[80];
        char chars[9];
        int v[8];
        for (int k = 0; k < 8; k++) {
            uint8_t b = i + k < length ? data[i + k] : 0;
            v[k] = b;
            chars[k] = i + k < length ? (b >= 0x20 && b < 0x7f ? (char)b : '.') : ' ';
        }
        chars[8] = '\0';
        std::snprintf(line, sizeof line, "[%.3d %.3d %.3d %.3d %.3d %.3d %.3d %.3d    %s]", v[0], v[1], v[2], v[3],
                      v[4], v[5], v[6], v[7], chars);
        KNL_LOG_SYSTEM("%s", line);
    }
}

// A refused header: counted, and (within limits) written to the operator
// log with the bytes around it.  The caller closes the link.
void knl_ipc__report_bad(IO_HANDLE *io, knl_ipc_bad_t bad, const uint8_t *rest, uint32_t rest_len)
{
    knl_ipc__stats.bad_headers++;
    knl_ipc__stats.bad_by_reason[bad]++;
    if (io->hptr != nullptr && io->hlen == KNL_IPC_HDR_SIZE) {
        knl_ipc_hdr_t t;
        std::memcpy(&t, io->hptr, sizeof t);
        ZEB_TRACE(env_sbs_knl, "IPC: header refused (%s) from peer pid %d: sbs %u evtcod %u msglen %u",
                  knl_ipc_bad_names[bad], (int)io->con_pid, (unsigned)t.sbs, (unsigned)t.evtcod, (unsigned)t.msglen);
    }
    uint32_t stands_for = knl_log_throttle(&knl_ipc__bad_thr);
    if (stands_for == 0)
        return;
    if (stands_for > 1)
        KNL_LOG_SYSTEM("IPCERR: %u bad headers since the last report", (unsigned)stands_for);
    knl_ipc_hdr_t h = {};
    if (io->hptr != nullptr)
        std::memcpy(&h, io->hptr, sizeof h);
    int32_t nleft = (int32_t)h.msglen;
    if (bad == knl_ipc_bad_msglen_low)
        KNL_LOG_SYSTEM("IPCERR:rrdy (nleft(%d)<=0)", (int)nleft);
    else if (bad == knl_ipc_bad_msglen_high)
        KNL_LOG_SYSTEM("IPCERR:rrdy (nleft(%d) > IPC_MSGMAX(%d))", (int)nleft, IPC_MSGMAX);
    else
        KNL_LOG_SYSTEM("IPCERR:rrdy bad %s from peer pid %d", knl_ipc_bad_names[bad], (int)io->con_pid);
    KNL_LOG_SYSTEM("IPCERR:msg_hdr a: msglen(%u) pdu_len(%d) sndpid(%d), PID(%x)", (unsigned)h.msglen,
                   (int)h.pdu_len, (int)h.sndpid, (unsigned)h.PID);
    KNL_LOG_SYSTEM("IPCERR:msg_hdr b: sbs(%d) evtcod(%u) bytes_read(%d)", (int)h.sbs, (unsigned)h.evtcod,
                   (int)io->rlen);
    KNL_LOG_SYSTEM("IPCERR:iohan hlen(%lu) rlen(%lu) magic(%lu)", (unsigned long)io->hlen, (unsigned long)io->rlen,
                   (unsigned long)io->magic);
    knlipc__dump_to_log(io->rlen, "ipc msg buffer", static_cast<const uint8_t *>(io->rptr));
    knlipc__dump_to_log(io->hlen, "ipc message header", static_cast<const uint8_t *>(io->hptr));
    knlipc__dump_to_log((int32_t)(rest_len > 128 ? 128 : rest_len), "current ipc msg buffer", rest);
}

void knl_ipc__deliver(IO_HANDLE *io, const knl_ipc_hdr_t *hdr, void *body, void *)
{
    knl_ipc__c.knlipc_rrdy_events++;
    (void)io;
    // The reader refused any header whose subsystem or event number is out
    // of range, the only failures here.
    (void)evt_gen_buffer(hdr->sbs, hdr->evtcod, body, hdr->msglen);
}

// Reads what the socket holds.  drain: until it is empty or at its end
// (a hang-up: nothing that arrived before it may be lost).
void knl_ipc__read(IO_HANDLE *io, bool drain)
{
    knl_ipc__c.knlipc_rrdy_call++;
    env_node_counters_t *n = env_get_node_counters();
    uint32_t reads = 0;
    while (io->sd >= 0) {
        ssize_t r = recv(io->sd, io->msgptr, (size_t)io->bufsiz, MSG_DONTWAIT);
        knl_ipc__c.knlipc_rrdy_recv_call++;
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            knl_ipc__c.knlipc_rrdy_recv_err_count++;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                knl_ipc__c.knlipc_rrdy_recv_wouldblock++;
                return;
            }
            n->knlipc_rrdy_recv_err_last = (uint32_t)knl_net_errno_to_wsa(err);
            ZEB_TRACE(env_sbs_knl, "recv(%lld), %.128s", (long long)io->sd, knl_net_errno_text());
            if (err != ECONNRESET) {
                char etext[128];
                knl_errno_text(err, etext, sizeof etext);
                KNL_LOG_THROTTLED(&knl_ipc__recv_thr, "OK IPCERR: No retry recv(%d), errno(%d), %.128s", (int)io->sd,
                                  (int)knl_net_errno_to_wsa(err), etext);
            }
            knlipc__close_channel(io);
            return;
        }
        if (r == 0) {
            knlipc__close_channel(io);
            return;
        }
        knl_ipc__c.knlipc_rrdy_recv_total += (uint64_t)r;
        uint32_t used = 0;
        knl_ipc_bad_t bad = knl_ipc_reader_feed(io, reinterpret_cast<const uint8_t *>(io->msgptr), (uint32_t)r,
                                                knl_ipc__deliver, nullptr, &used);
        if (bad != knl_ipc_bad_none) {
            knl_ipc__report_bad(io, bad, reinterpret_cast<const uint8_t *>(io->msgptr) + used, (uint32_t)r - used);
            knlipc__close_channel(io);
            return;
        }
        // A short read took all there was; the next readiness brings more.
        // So does a long one after a few: readiness is level-triggered,
        // and what was read waits in the event queue until the pass
        // dispatches it.  Reading on while the partner keeps the socket
        // full would queue its whole socket buffer at once (thousands of
        // messages, each holding an event record and a buffer) and keep
        // the other links waiting.
        if (!drain && (r < io->bufsiz || ++reads >= KNL_IPC_READS_PER_READY))
            return;
    }
}

// ---- connecting -----------------------------------------------------------------

// Waits for an outgoing socket with glo_zeb_lock released.
int knl_ipc__wait_unlocked(int sd, short events, int ms)
{
    struct pollfd p = {sd, events, 0};
    uint32_t depth = knl_glo_release_all();
    int r = poll(&p, 1, ms);
    knl_glo_restore(depth);
    return r;
}

void knl_ipc__sleep_unlocked(int ms)
{
    uint32_t depth = knl_glo_release_all();
    struct timespec ts = {0, (long)ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    knl_glo_restore(depth);
}

// A connected socket to the partner, or -1 (errno set; EPERM: the partner
// failed the peer checks).
int knl_ipc__connect(int32_t partner, int32_t *peer_pid, uint32_t *peer_uid)
{
    int sd;
    if (knl_ipc__protocol == env_ipc_inet) {
        if (partner <= 0 || partner > 65535) {
            errno = ECONNREFUSED;
            return -1;
        }
        ZEB_TRACE(env_sbs_knl, "IPC:knl_ipc_connect_req %ld", (long)partner);
        sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sd < 0)
            return -1;
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)partner);
        int r = connect(sd, (struct sockaddr *)&sa, sizeof sa);
        if (r != 0 && errno == EINPROGRESS) {
            r = knl_ipc__wait_unlocked(sd, POLLOUT, knl_ipc__connect_wait_ms);
            int soerr = ETIMEDOUT;
            socklen_t sl = sizeof soerr;
            if (r > 0 && getsockopt(sd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0)
                soerr = errno;
            r = soerr == 0 ? 0 : -1;
            errno = soerr;
        }
        if (r != 0) {
            int err = errno;
            close(sd);
            errno = err;
            return -1;
        }
        knl_net_tcp_nodelay(sd);
    } else {
        struct sockaddr_un sa;
        socklen_t len;
        if (partner <= 0 || !knl_ipc__unix_addr(partner, &sa, &len)) {
            errno = ENOENT;
            return -1;
        }
        sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sd < 0)
            return -1;
        int waited = 0;
        for (;;) {
            if (connect(sd, (struct sockaddr *)&sa, len) == 0)
                break;
            int err = errno;
            // A full listen queue: the partner is busy, not gone.
            if ((err == EAGAIN || err == EINTR) && waited < knl_ipc__connect_wait_ms) {
                knl_ipc__sleep_unlocked(2);
                waited += 2;
                continue;
            }
            close(sd);
            errno = err;
            return -1;
        }
        ZEB_TRACE(env_sbs_knl, "IPC:  CONNECTED TO %d  SOCKET %lld", (int)partner, (long long)sd);
    }
    // The partner must be who we asked for, run by a user of the node.
    uint32_t uid = 0;
    uint32_t gid = UINT32_MAX;
    int32_t pid = 0;
    bool known = knl_ipc__peer_of(sd, &uid, &gid, &pid);
    if (!known || (knl_ipc__protocol != env_ipc_inet && pid != partner) || !knl_ipc_peer_allowed(uid, gid, pid)) {
        knl_ipc__stats.refused_partners++;
        KNL_LOG_THROTTLED(&knl_ipc__refused_partner_thr, "IPCERR: partner %d refused: peer %s, pid %d, uid %u",
                          (int)partner, known ? "known" : "unknown", (int)pid, (unsigned)uid);
        close(sd);
        errno = EPERM;
        return -1;
    }
    *peer_pid = pid;
    *peer_uid = uid;
    return sd;
}

// Links this process accepted from the peer process pid that are open.
int32_t knl_ipc__links_of_peer(int32_t pid)
{
    int32_t n = 0;
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io))
        if (knl_ipc__is_link(io) && io->sd >= 0 && io->type == KNL_NET_TYPE_ACCEPTED && io->con_pid == pid)
            n++;
    return n;
}

// ---- quiet links --------------------------------------------------------------
//
// An allowed user could otherwise keep links that sent one whole message
// (so no read time-out applies) for ever, and with enough processes hold
// every handle of the ACP.  Links a partner opened are bounded per user
// (ZEB_IPC_LINKS_PER_USER, for users other than root and the node's
// owner); once the layer above tells which partners hold something open
// (ipc_set_link_in_use), the others are closed after ZEB_IPC_IDLE_TIMOUT
// seconds without a read, and the quietest of them makes room for a new
// connection when the table or the descriptors run short.

int32_t knl_ipc__per_user = 1024;
int32_t knl_ipc__idle_secs = 300;
ipc_link_in_use_t knl_ipc__in_use_hook;
bool knl_ipc__idle_armed;
knl_log_throttle_t knl_ipc__idle_thr;
knl_log_throttle_t knl_ipc__evict_thr;

// Links partners of this user opened to us that are open.
int32_t knl_ipc__links_of_user(uint32_t uid)
{
    int32_t n = 0;
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io))
        if (knl_ipc__is_link(io) && io->sd >= 0 && io->type == KNL_NET_TYPE_ACCEPTED &&
            knl_ipc__ext(io)->peer_uid == uid)
            n++;
    return n;
}

// An open link a partner opened, that holds nothing open here.  A link
// whose partner has not named itself yet holds nothing.
bool knl_ipc__closable(const IO_HANDLE *io)
{
    if (!knl_ipc__is_link(io) || io->sd < 0 || io->pid == -1 || io->type != KNL_NET_TYPE_ACCEPTED)
        return false;
    return io->pid == 0 || knl_ipc__in_use_hook(io->pid) == 0;
}

// Closes the quietest link that holds nothing open, for a connection that
// would not fit otherwise: false when there is none (or nobody tells which
// links are in use).
bool knl_ipc__make_room(const char *why)
{
    if (knl_ipc__in_use_hook == nullptr)
        return false;
    IO_HANDLE *quietest = nullptr;
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io)) {
        if (!knl_ipc__is_link(io) || io->type != KNL_NET_TYPE_ACCEPTED)
            continue;
        if (quietest != nullptr && knl_ipc__ext(io)->active_ms >= knl_ipc__ext(quietest)->active_ms)
            continue;
        if (knl_ipc__closable(io))
            quietest = io;
    }
    if (quietest == nullptr)
        return false;
    knl_ipc__stats.evicted++;
    KNL_LOG_THROTTLED(&knl_ipc__evict_thr, "IPCERR: link from pid %d closed to make room (%s): quiet %lld s, nothing open",
                      (int)quietest->con_pid, why,
                      (long long)((knl_ipc__now_ms() - knl_ipc__ext(quietest)->active_ms) / 1000));
    knlipc__close_channel(quietest);
    return true;
}

void knl_ipc__arm_idle(void)
{
    if (knl_ipc__idle_armed || knl_ipc__in_use_hook == nullptr || knl_ipc__idle_secs == 0 || !knl_ipc__started ||
        knl_ipc__stopped)
        return;
    knl_ipc__idle_armed = true;
    // A link is closed at most a quarter of the time-out (or 30 s) late.
    int32_t period = knl_ipc__idle_secs / 4;
    period = period < 1 ? 1 : period > 30 ? 30 : period;
    uint64_t none = 0;
    (void)tim_set_timer(env_sbs_knl, KNL_IPC_IDLE_TMO, &none, sizeof none, (uint32_t)period, nullptr);
}

void knl_ipc__arm_sweep(void)
{
    if (knl_ipc__sweep_armed)
        return;
    knl_ipc__sweep_armed = true;
    uint64_t none = 0;
    (void)tim_set_timer(env_sbs_knl, KNL_IPC_READ_TMO, &none, sizeof none, 1, nullptr);
}

// A link is half-received while a message on it has begun and not ended,
// and a link a peer opened is so until its first message is whole: a peer
// connects only to send.  The time starts at the first byte (the connect)
// and is not renewed by more bytes, so a trickle does not keep it alive.
void knl_ipc__track_partial(IO_HANDLE *io)
{
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (l == nullptr || io->sd < 0 || io->pid == -1)
        return;
    l->active_ms = knl_ipc__now_ms();
    bool partial = io->pid == 0 || io->hlen > 0 || io->rptr != nullptr;
    if (!partial) {
        l->partial_since = 0;
        return;
    }
    if (l->partial_since == 0)
        l->partial_since = knl_ipc__now_ms();
    knl_ipc__arm_sweep();
}

// Puts a connected socket on a link: read and hang-up readiness.  A failed
// registration (logged by the I/O layer) is answered: a link nobody waits
// on would never be read nor closed.
[[nodiscard]] zeb_status_t knl_ipc__attach_socket(IO_HANDLE *io, int sd, int32_t peer_pid, uint32_t peer_uid)
{
    io->sd = sd;
    knl_net_count_socket(1);
    io->con_pid = peer_pid;
    knl_ipc_link_t *l = knl_ipc__ext(io);
    l->peer_uid = peer_uid;
    l->peer_known = 1;
    uint64_t word = knl_io_handle_word(io);
    zeb_status_t sts = knl_io_register_handle(io, word, env_sbs_knl, KNL_IPC_RRDY, KNL_IO_READ);
    if (zeb_sts_ok(sts))
        sts = knl_io_register_handle(io, word, env_sbs_knl, KNL_IPC_CLOSE, KNL_IO_CLOSE);
    if (zeb_sts_ok(sts))
        knl_ipc__track_partial(io);
    return sts;
}

} // namespace

// ---- start and stop -------------------------------------------------------------

static void knl_ipc__read_tmo(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
static void knl_ipc__idle_tmo(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

zeb_status_t knl_ipc_first_call(uint32_t sbs, uint32_t evtcod)
{
    if (knl_ipc__started)
        return ZEB_STS_OK;
    knl_ipc__started = true;
    knl_ipc__stopped = false;

    knl_ipc__stats.send_retry_long_threshold =
        (uint32_t)env_atoi_getenv("SEND_LONG_THRESHOLD", 1000, 0, 2147483647);
    knl_ipc__per_peer = env_atoi_getenv("IPC_LINKS_PER_PEER", 16, 1, KNL_NET_MAX_HANDLES);
    knl_ipc__per_user = env_atoi_getenv("IPC_LINKS_PER_USER", 1024, 1, KNL_NET_HANDLE_CAP);
    knl_ipc__idle_secs = env_atoi_getenv("IPC_IDLE_TIMOUT", 300, 0, 86400);
    knl_ipc__idle_armed = false;
    (void)evt_listen_ex(env_sbs_knl, KNL_IPC_IDLE_TMO, knl_ipc__idle_tmo, "env_sbs_knl KNL_IPC_IDLE_TMO");
    knl_ipc__read_tmo_secs = env_atoi_getenv("IPC_READ_TIMOUT", 10, 1, 3600);
    knl_ipc__sweep_armed = false;
    (void)evt_listen_ex(env_sbs_knl, KNL_IPC_READ_TMO, knl_ipc__read_tmo, "env_sbs_knl KNL_IPC_READ_TMO");
    (void)evt_listen_ex(env_sbs_knl, KNL_IPC_WRDY, knl_ipc_wrdy, "env_sbs_knl KNL_IPC_WRDY");
    (void)evt_listen_ex(env_sbs_knl, KNL_IPC_RRDY, knlipc__rrdy, "env_sbs_knl KNL_IPC_RRDY");
    (void)evt_listen_ex(env_sbs_knl, KNL_IPC_CLOSE, knlipc__close, "env_sbs_knl KNL_IPC_CLOSE");

    // A plain variable, compared exactly.  The local-domain transport is
    // the default: any other text keeps it.
    struct knl_ipc__proto_row_t {
        const char *text;
        uint32_t protocol;
    };
    constexpr knl_ipc__proto_row_t proto_table[] = {
        {"UNIX", env_ipc_unix},
        {"TCP", env_ipc_inet},
        {"ULVORN", env_ipc_ulvorn},
        {"MAILBOX", env_ipc_mailbox},
    };
    knl_ipc__protocol = env_ipc_unix;
    if (const char *v = std::getenv("ZEB_IPC_PROTOCOL"); v != nullptr)
        for (const knl_ipc__proto_row_t &row : proto_table)
            if (std::strcmp(v, row.text) == 0)
                knl_ipc__protocol = row.protocol;
    env_get_node_counters()->knlipc_protocol = knl_ipc__protocol;

    knl_ipc__my_pid = (uint32_t)getpid();
    knl_ipc__node_identity();

    int sd = -1;
    const char *name = "";
    if (knl_ipc__protocol == env_ipc_unix) {
        name = "AF_UNIX";
        if (knl_ipc__open_run_dir())
            sd = knl_ipc__unix_listener();
    } else if (knl_ipc__protocol == env_ipc_inet) {
        name = "localhost";
        sd = knl_ipc__tcp_listener();
    } else {
        errno = EPROTONOSUPPORT;
    }
    IO_HANDLE *io = nullptr;
    if (sd >= 0 && !zeb_sts_ok(knl_net_create_handleEx("", (uint32_t)(knl_ipc__protocol == env_ipc_inet ? knl_ipc__my_id : 0),
                                                        (int32_t)evtcod, (int32_t)sbs, nullptr, 0, &io))) {
        close(sd);
        sd = -1;
    }
    if (sd < 0) {
        int err = errno;
        char etext[128];
        knl_errno_text(err, etext, sizeof etext);
        KNL_LOG_SYSTEM("knl_net_create_handle/init socket(%.128s), %.128s", name, etext);
        char *text = (char *)RDM_MALLOC(env_sbs_knl, 1024);
        const char *fmt = "Unable to allocate a socket.\n\nsocket()/WinSock error %d\n\nTry restarting your session, "
                          "or rebooting your computer.\nIf problem recurs, it may be necessary to change your "
                          "network\nconfiguration to allow more active sockets.";
        if (text != nullptr) {
            std::snprintf(text, 1024, fmt, (int)knl_net_errno_to_wsa(err));
            KNL_FATAL(text);
        }
        KNL_FATAL("Unable to allocate a socket.");
        return knl_sts_system_f;
    }
    io->sd = sd;
    knl_net_count_socket(1);
    io->prot = knl_ipc__protocol == env_ipc_inet ? knl_net_inet : knl_net_unix;
    io->lock = 0;
    knl_net_listener_insert(io);
    knl_ipc__listener = io;
    zeb_status_t sts = knl_io_register_handle(io, knl_io_handle_word(io), sbs, evtcod, KNL_IO_ACCEPT);
    if (!zeb_sts_ok(sts))
        KNL_DIED_DOING("knl_io_register_handle(listener)", sts);
    knl_io_set_pre_wait([] {
        (void)knl_ipc_start_nb_socket_write();
        knl_ipc__flush_counters();
    });
    ZEB_TRACE(env_sbs_knl, "IPC: listening as %d (%s)", (int)knl_ipc__my_id, env_ipc_protocol_names[knl_ipc__protocol]);
    return ZEB_STS_OK;
}

void knl_ipc_last_call(void)
{
    ZEB_TRACE(env_sbs_knl, "IPC:knl_ipc_last_call");
    if (!knl_ipc__started || knl_ipc__stopped)
        return;
    knl_ipc__stopped = true;
    knl_io_set_pre_wait(nullptr);
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (!knl_ipc__is_link(io) || io->sd < 0 || io->pid == -1)
            continue;
        if (knl_ipc__ext(io)->wleft > 0 && !knl_ipc__block_send(&io, knl_ipc__last_call_wait_ms) && io == nullptr)
            continue;
        int32_t sd = io->sd;
        (void)knl_io_unregister_handle(io, KNL_IO_ALL_CLOSE); // fails only for a NULL handle
        if (knl_net_closesocket(io) != 0)
            ZEB_TRACE(env_sbs_knl, "ipc_last_call: bad close status: %d, socket %lld", (int)knl_get_errno(),
                      (long long)sd);
        io->pid = -1;
        io->magic = KNL_NET_MAGIC_CLOSING;
        (void)knl_net_post_free_handle(io); // fails only for a NULL handle
    }
    if (knl_ipc__listener != nullptr) {
        IO_HANDLE *l = knl_ipc__listener;
        knl_ipc__listener = nullptr;
        // Both fail only for a NULL handle.
        (void)knl_io_unregister_handle(l, KNL_IO_ALL_CLOSE);
        (void)knl_net_closesocket(l);
        l->magic = KNL_NET_MAGIC_CLOSING;
        (void)knl_net_post_free_handle(l);
    }
    if (knl_ipc__run_dirfd >= 0) {
        if (knl_ipc__sock_name[0] != '\0')
            (void)unlinkat(knl_ipc__run_dirfd, knl_ipc__sock_name, 0);
        close(knl_ipc__run_dirfd);
        knl_ipc__run_dirfd = -1;
    }
    knl_ipc__flush_counters();
    ZEB_TRACE(env_sbs_knl, "Leaving ipc_last_call");
}

int knl_ipc_is_started(void)
{
    return knl_ipc__started && !knl_ipc__stopped ? 1 : 0;
}

int32_t knl_ipc_get_my_id(void)
{
    return knl_ipc__my_id;
}

uint32_t knl_ipc_get_protocol(void)
{
    return knl_ipc__protocol;
}

const char *knl_ipc_get_socket_path(void)
{
    return knl_ipc__sock_path;
}

uint32_t knl_ipc_node_owner(void)
{
    return knl_ipc__owner;
}

int64_t knl_ipc_node_group(void)
{
    return knl_ipc__group;
}

int knl_ipc_peer_allowed(uint32_t uid, uint32_t gid, int32_t pid)
{
    if (uid == 0 || uid == knl_ipc__owner)
        return 1;
    if (knl_ipc__group < 0)
        return 0;
    uint32_t group = (uint32_t)knl_ipc__group;
    if (gid == group)
        return 1;
    if (pid > 0)
        return knl_ipc__pid_in_group(pid, group) ? 1 : 0;
    return knl_ipc__user_in_group(uid, group) ? 1 : 0;
}

const knl_ipc_stats_t *knl_ipc_get_stats(void)
{
    return &knl_ipc__stats;
}

#ifdef ZEB_FAULT_INJECTION
void knl_ipc_test_set_node(uint32_t owner, int64_t group)
{
    knl_ipc__owner = owner;
    knl_ipc__group = group;
}
#endif

// ---- links -----------------------------------------------------------------------

IO_HANDLE *knl_ipc_find_link(int32_t partner)
{
    if (partner == 0 || partner == -1)
        return nullptr;
    IO_HANDLE *io = knl_io_handle_from_word(knl_ipc__recent_word(partner));
    if (knl_ipc__is_link(io) && io->pid == partner)
        return io;
    for (io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io)) {
        knl_ipc__c.knlipc_init_connect_io_han_count++;
        if (knl_ipc__is_link(io) && io->pid == partner)
            return io;
    }
    return nullptr;
}

uint64_t knl_ipc_live_link_word(int32_t partner)
{
    IO_HANDLE *io = knl_ipc_find_link(partner);
    if (io == nullptr || io->sd < 0)
        return 0;
    // Asked without reading: the link's bytes stay for the main loop.
    struct pollfd p = {(int)io->sd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 || (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0))
        return 0;
    return knl_io_handle_word(io);
}

uint64_t knl_ipc_link_word(int32_t partner)
{
    // Over loopback TCP a write to a peer that has closed may still
    // succeed once (the reset comes back later): there the hang-up is
    // asked of the socket as before.
    if (knl_ipc__protocol == env_ipc_inet)
        return knl_ipc_live_link_word(partner);
    IO_HANDLE *io = knl_ipc_find_link(partner);
    if (io == nullptr || io->sd < 0)
        return 0;
    return knl_io_handle_word(io);
}

int knl_ipc_peer_identity(int32_t partner, uint32_t *uid, int32_t *pid)
{
    IO_HANDLE *io = knl_ipc_find_link(partner);
    knl_ipc_link_t *l = io != nullptr ? knl_ipc__ext(io) : nullptr;
    if (l == nullptr || l->peer_known == 0)
        return 0;
    if (uid != nullptr)
        *uid = l->peer_uid;
    if (pid != nullptr)
        *pid = io->con_pid > 0 ? io->con_pid : 0;
    return 1;
}

zeb_status_t knl_ipc_init_connect(int32_t partner, void *, IO_HANDLE **link)
{
    knl_ipc__c.knlipc_init_connect_call++;
    *link = nullptr;
    IO_HANDLE *io = knl_ipc_find_link(partner);
    if (io != nullptr && io->sd >= 0) {
        knl_ipc__c.knlipc_init_connect_already++;
        knl_ipc__recent_word(partner) = knl_io_handle_word(io);
        *link = io;
        return ZEB_STS_OK;
    }
    if (partner == 0 || partner == -1)
        return ipc_sts_connect_f;
    io = knl_ipc__new_link();
    if (io == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "knl_ipc_init_connect to %d, io_handle table full", (int)partner);
        // The table is full of live links: a failure of this send, not of
        // the process.
        KNL_LOG_THROTTLED(&knl_ipc__table_full_thr, "%s", text);
        return ipc_sts_connect_f;
    }
    ZEB_TRACE(env_sbs_knl, "%08x/%u, socket %lld", (unsigned)io->ipc_partner_id, (unsigned)partner, (long long)io->sd);
    uint64_t word = knl_io_handle_word(io);
    int32_t peer_pid = 0;
    uint32_t peer_uid = 0;
    int sd = knl_ipc__connect(partner, &peer_pid, &peer_uid);
    // The connect may have waited without the lock: the handle is ours
    // alone (pid -1 hides it from look-ups), but check all the same.
    io = knl_io_handle_from_word(word);
    if (sd < 0 || io == nullptr) {
        int err = errno;
        if (sd >= 0)
            close(sd);
        if (err == EACCES) {
            // Not allowed into the run directory: a user of another node.
            char etext[128];
            knl_errno_text(err, etext, sizeof etext);
            KNL_LOG_SYSTEM("AF_UNIX connect(%d), %.128s", (int)partner, etext);
        } else if (err != EPERM) {
            char etext[128];
            knl_errno_text(err, etext, sizeof etext);
            ZEB_TRACE(env_sbs_knl, "connect(%d) with error = %d, %.128s", (int)partner, (int)knl_net_errno_to_wsa(err),
                      etext);
        }
        if (io != nullptr)
            knl_net_delete_handle(io);
        return ipc_sts_connect_f;
    }
    io->type = KNL_NET_TYPE_OUTGOING;
    io->pid = partner;
    if (!zeb_sts_ok(knl_ipc__attach_socket(io, sd, peer_pid, peer_uid))) {
        knl_ipc__drop_link(io);
        return ipc_sts_connect_f;
    }
    ZEB_TRACE(env_sbs_knl, "IPC: %lld socket created", (long long)io->sd);
    knl_ipc__recent_word(partner) = word;
    *link = io;
    return ZEB_STS_OK;
}

void knl_ipc_connect_acc(IO_HANDLE *listener)
{
    if (listener == nullptr || listener != knl_ipc__listener || listener->sd < 0)
        return;
    // Everything that waits: the listener's readiness is level-triggered,
    // so a limit only bounds the time spent here.
    int32_t made_room = 0;
    for (int k = 0; k < 64; k++) {
        int sd = accept4(listener->sd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            // Out of descriptors: a quiet link's descriptor is closed at
            // once, so the waiting connection can be taken.
            if ((err == EMFILE || err == ENFILE) && knl_ipc__make_room("no descriptor left"))
                continue;
            knl_ipc__c.knlipc_connect_acc_call++;
            knl_ipc__c.knlipc_connect_acc_fail++;
            // Out of descriptors is what a flood of connections brings.
            char etext[128];
            knl_errno_text(err, etext, sizeof etext);
            KNL_LOG_THROTTLED(&knl_ipc__accept_thr, "accept failed with %d, %.128s", err, etext);
            return;
        }
        knl_ipc__c.knlipc_connect_acc_call++;
        ZEB_TRACE(env_sbs_knl, "IPC:knl_ipc_connect_acc ls %lld", (long long)listener->sd);
        uint32_t uid = 0;
        uint32_t gid = UINT32_MAX;
        int32_t pid = 0;
        bool known = knl_ipc__peer_of(sd, &uid, &gid, &pid);
        if (!known || !knl_ipc_peer_allowed(uid, gid, pid)) {
            knl_ipc__stats.refused_peers++;
            KNL_LOG_THROTTLED(&knl_ipc__refused_peer_thr,
                              "IPCERR: connection refused: peer %s, pid %d, uid %u not allowed on this node",
                              known ? "known" : "unknown", (int)pid, (unsigned)uid);
            close(sd);
            continue;
        }
        // An allowed peer is still bounded: a few links of its own process,
        // of its user unless it is root or the node's owner, and never the
        // handles the process keeps for itself.  A quiet link that holds
        // nothing open gives way to a new one; its handle goes with this
        // pass's free events, so it counts as free already.
        const char *why = nullptr;
        if (pid > 0 && knl_ipc__links_of_peer(pid) >= knl_ipc__per_peer)
            why = "too many links from this process";
        else if (uid != 0 && uid != knl_ipc__owner && knl_ipc__links_of_user(uid) >= knl_ipc__per_user)
            why = "too many links from this user";
        else if (!knl_net_handle_room_for_peer(knl_net_handle_reserve() / 2 - made_room)) {
            if (knl_ipc__make_room("handle table near full"))
                made_room++;
            else
                why = "handle table near full";
        }
        if (why != nullptr) {
            knl_ipc__stats.over_cap++;
            KNL_LOG_THROTTLED(&knl_ipc__over_cap_thr, "IPCERR: connection from pid %d, uid %u closed: %s", (int)pid,
                              (unsigned)uid, why);
            close(sd);
            continue;
        }
        IO_HANDLE *io = knl_ipc__new_link();
        if (io == nullptr) {
            close(sd);
            knl_ipc__c.knlipc_connect_acc_fail++;
            continue;
        }
        ZEB_TRACE(env_sbs_knl, "IPC:  NEW SOCKET %lld", (long long)sd);
        if (knl_ipc__protocol == env_ipc_inet)
            knl_net_tcp_nodelay(sd);
        knl_ipc__c.knlipc_connects++;
        io->pid = 0;
        knl_net_data_queue_insert(listener, io);
        if (!zeb_sts_ok(knl_ipc__attach_socket(io, sd, pid, uid))) {
            // Closed as a hung-up link is: the peer sees its connection end.
            knlipc__close_channel(io);
            knl_ipc__c.knlipc_connect_acc_fail++;
        }
    }
}

zeb_status_t knl_ipc_write_non_block(IO_HANDLE *io, const knl_ipc_hdr_t *hdr, const ipc_piece_t *pieces, int start)
{
    knl_ipc__c.knlipc_write_nonblock_call++;
    if (!knl_ipc__append(io, hdr, pieces)) {
        // Make room with what the socket takes now; full only when the
        // socket is full as well.
        knl_ipc__nb_send(io);
        if (!knl_ipc__append(io, hdr, pieces)) {
            io->send_rejected = 1;
            knl_ipc__c.knlipc_write_nonblock_fail++;
            return ipc_sts_eagain_f;
        }
    }
    if (start && env_get_process_role() == env_role_application)
        knl_ipc__start_link(io);
    return ZEB_STS_OK;
}

zeb_status_t knl_ipc_write_block(IO_HANDLE *io, const knl_ipc_hdr_t *hdr, const ipc_piece_t *pieces)
{
    knl_ipc__c.knlipc_write_block_call++;
    if (!knl_ipc__append(io, hdr, pieces)) {
        knl_ipc__c.knlipc_write_block_block_send++;
        if (!knl_ipc__block_send(&io, -1) || io == nullptr)
            return ipc_sts_send_err_f;
        if (!knl_ipc__append(io, hdr, pieces))
            return ipc_sts_send_err_f; // cannot happen: the ring is empty and the size was checked
    } else {
        knl_ipc__c.knlipc_write_block_call_buffered++;
    }
    if (env_get_process_role() == env_role_application) {
        // Without a poll thread nobody would send it: at once.
        if (knl_thr_poll_thread() == nullptr) {
            if (!knl_ipc__block_send(&io, -1))
                return ipc_sts_send_err_f;
        } else {
            knl_ipc__start_link(io);
        }
    }
    return ZEB_STS_OK;
}

int knl_ipc_send_now(int32_t partner)
{
    IO_HANDLE *io = knl_ipc_find_link(partner);
    if (io == nullptr || io->sd < 0 || io->pid == -1)
        return -1;
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (l->wleft == 0)
        return 1;
    knl_ipc__c.knlipc_nonblock_send_call++;
    if (knl_ipc__send_some(io, false) == knl_ipc__send_failed) {
        // The peer's end is closed (EPIPE, ECONNRESET): nothing sent on
        // this link can arrive any more.  Closed now, so that the partner's
        // next link is a new connection, not this dead one.
        knlipc__close_channel(io);
        return -1;
    }
    knl_ipc__maybe_post_wrdy(io, false);
    return l->wleft == 0 ? 1 : 0;
}

void knl_ipc_read_link_now(int32_t partner)
{
    IO_HANDLE *io = knl_ipc_find_link(partner);
    if (io != nullptr && io->sd >= 0 && io->pid != -1)
        knl_ipc__read(io, false);
}

int knl_ipc_wait_link_writable(int32_t partner, int32_t ms)
{
    IO_HANDLE *io = knl_ipc_find_link(partner);
    if (io == nullptr || io->sd < 0)
        return 0;
    (void)knl_ipc__wait_unlocked((int)io->sd, POLLOUT, ms);
    // Another thread may have closed the link while the lock was free.
    return knl_ipc_find_link(partner) != nullptr ? 1 : 0;
}

int knl_ipc_start_nb_socket_write(void)
{
    int all_sent = 1;
    int32_t highest = knl_net_highest_index();
    for (int32_t i = 0; i <= highest; i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (io == nullptr || io->ext_free != knl_ipc__ext_free || io->sd < 0)
            continue;
        if (!knl_ipc__start_link(io))
            all_sent = 0;
    }
    return all_sent;
}

void knl_ipc_flush_all_links(void)
{
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (knl_ipc__is_link(io) && io->sd >= 0 && knl_ipc__ext(io)->wleft > 0)
            (void)knl_ipc__block_send(&io, -1);
    }
}

void knl_ipc_for_each_link(knl_ipc_link_routine_t routine)
{
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (knl_ipc__is_link(io) && io->sd >= 0)
            routine(io);
    }
}

void knl_ipc_reset_proc_table(void)
{
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (!knl_ipc__is_link(io) || io->pid == -1 || io->sd < 0)
            continue;
        ZEB_TRACE(env_sbs_knl, "knl_ipc_reset_proc_table: closing sock=%lld port=%lld", (long long)io->sd,
                  (long long)io->pid);
        knl_ipc__drop_link(io);
    }
}

void knl_ipc_flush_link_events(void)
{
    ZEB_TRACE(env_sbs_knl, "Dispatch any waiting events");
    for (int i = 0; i < 2; i++) {
        int32_t found = knl_io_poll(0);
        // A handler's stop request ends only this flush; the main loop sees
        // failures of its own.
        (void)evt_dispatch_all();
        // A look that found nothing ready and left nothing queued is not
        // repeated: a second look at once could only catch what arrived in
        // the instant between, which is as late as what any look misses.
        if (found == 0 && evt_pending_count() == 0)
            break;
    }
    ZEB_TRACE(env_sbs_knl, "Dispatch done");
}

void knl_ipc_set_wakeup(knl_ipc_wakeup_t routine)
{
    if (routine != nullptr)
        knl_ipc__c.knlipc_wakeup_enable++;
    else
        knl_ipc__c.knlipc_wakeup_disable++;
    knl_ipc__wakeup = routine;
}

knl_ipc_wakeup_t knl_ipc_get_wakeup(void)
{
    return knl_ipc__wakeup;
}

uint32_t knl_ipc_link_pending(const IO_HANDLE *io)
{
    return knl_ipc__is_link(io) ? knl_ipc__ext(io)->wleft : 0;
}

// ---- event handlers -----------------------------------------------------------

void knlipc__rrdy(uint32_t, uint32_t, void *data, uint32_t len)
{
    IO_HANDLE *io = knl_ipc__link_of(data, len);
    if (io == nullptr || io->sd < 0 || io->pid == -1)
        return;
    knl_ipc__read(io, false);
    knl_ipc__track_partial(io);
}

// Once a second while some link is half-received: closes those that stayed
// so longer than the time-out.  Closing a link whose peer had named itself
// tells the subsystems (IPC_K_LOST), as any lost partner does.
static void knl_ipc__read_tmo(uint32_t, uint32_t, void *, uint32_t)
{
    knl_ipc__sweep_armed = false;
    if (!knl_ipc__started || knl_ipc__stopped)
        return;
    int64_t now = knl_ipc__now_ms();
    int64_t limit = (int64_t)knl_ipc__read_tmo_secs * 1000;
    bool more = false;
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (!knl_ipc__is_link(io) || io->sd < 0 || io->pid == -1)
            continue;
        knl_ipc_link_t *l = knl_ipc__ext(io);
        if (l->partial_since == 0)
            continue;
        if (now - l->partial_since < limit) {
            more = true;
            continue;
        }
        knl_ipc__stats.read_timeouts++;
        KNL_LOG_THROTTLED(&knl_ipc__timeout_thr, "IPCERR: link from pid %d closed: %s in %d s", (int)io->con_pid,
                          io->pid == 0 ? "no whole message" : "message not completed", (int)knl_ipc__read_tmo_secs);
        knlipc__close_channel(io);
    }
    if (more)
        knl_ipc__arm_sweep();
}

// Every few seconds while a process tells which links are in use: closes
// the links partners opened that hold nothing open and have been quiet
// longer than the time-out.  Their partners are told (IPC_K_LOST) as for
// any lost link, and may connect again.
static void knl_ipc__idle_tmo(uint32_t, uint32_t, void *, uint32_t)
{
    knl_ipc__idle_armed = false;
    if (!knl_ipc__started || knl_ipc__stopped || knl_ipc__in_use_hook == nullptr || knl_ipc__idle_secs == 0)
        return;
    int64_t now = knl_ipc__now_ms();
    int64_t limit = (int64_t)knl_ipc__idle_secs * 1000;
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (!knl_ipc__is_link(io) || now - knl_ipc__ext(io)->active_ms < limit || !knl_ipc__closable(io))
            continue;
        knl_ipc__stats.idle_closed++;
        KNL_LOG_THROTTLED(&knl_ipc__idle_thr, "IPCERR: link from pid %d closed: quiet %d s, nothing open",
                          (int)io->con_pid, (int)knl_ipc__idle_secs);
        knlipc__close_channel(io);
    }
    knl_ipc__arm_idle();
}

void ipc_set_link_in_use(ipc_link_in_use_t in_use)
{
    knl_ipc__in_use_hook = in_use;
    knl_ipc__arm_idle();
}

void knl_ipc_wrdy(uint32_t, uint32_t, void *data, uint32_t len)
{
    IO_HANDLE *io = knl_ipc__link_of(data, len);
    if (io == nullptr)
        return;
    knl_ipc__c.knlipc_wrdy_call++;
    ZEB_TRACE(env_sbs_knl, "IPC:knl_ipc_wrdy %p SOCKET:%lld PID:%lld", (void *)io, (long long)io->sd,
              (long long)io->pid);
    if (io->pid == -1 || io->sd < 0) {
        ZEB_TRACE(env_sbs_knl, "IPC:DELAYED WRDY FOR CLOSING LINK ");
        return;
    }
    knl_ipc_link_t *l = knl_ipc__ext(io);
    if (l->wleft > 0) {
        knl_ipc__nb_send(io);
        if (l->wleft > 0)
            return;
    }
    if (l->wbuf != nullptr) {
        RDM_FREE(env_sbs_knl, l->wbuf);
        l->wbuf = nullptr;
        l->whead = 0;
        knl_ipc__c.knlipc_wrdy_free_block++;
    }
    (void)knl_io_unregister_handle(io, KNL_IO_WRITE); // fails only for a NULL handle
}

void knlipc__close(uint32_t, uint32_t, void *data, uint32_t len)
{
    IO_HANDLE *io = knl_ipc__link_of(data, len);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "IPC: %d knlipc__close", (int)io->sd);
    if (io->sd < 0 || io->pid == -1)
        return;
    // The partner hung up: what it sent before is still to be read, and
    // reading to the end closes the link.
    knl_ipc__read(io, true);
    if (io->sd >= 0 && io->pid != -1)
        knlipc__close_channel(io);
}

void ipc_evt_connect(uint32_t, uint32_t, void *data, uint32_t len)
{
    // A gone handle is nullptr, which knl_ipc_connect_acc ignores.
    knl_ipc_connect_acc(knl_io_handle_from_event_data(data, len));
}

// ---- the reader ---------------------------------------------------------------

knl_ipc_bad_t knl_ipc_check_header(const IO_HANDLE *io, const knl_ipc_hdr_t *h)
{
    if ((int32_t)h->msglen <= 0)
        return knl_ipc_bad_msglen_low;
    if (h->msglen > IPC_MSGMAX)
        return knl_ipc_bad_msglen_high;
    if (h->pdu_len != h->msglen + 20)
        return knl_ipc_bad_pdu_len;
    if (h->sbs >= env_nr_subsystems)
        return knl_ipc_bad_sbs;
    for (uint32_t s : knl_ipc__local_only_sbs)
        if (h->sbs == s)
            return knl_ipc_bad_sbs;
    if (h->evtcod > EVT_K_MAX_EVTCOD)
        return knl_ipc_bad_evtcod;
    int32_t snd = (int32_t)h->sndpid;
    if (snd == 0 || snd == -1)
        return knl_ipc_bad_sndpid;
    if (io->pid > 0 && snd != io->pid)
        return knl_ipc_bad_sndpid;
    if (io->prot == knl_net_inet && (snd < 0 || snd > 65535))
        return knl_ipc_bad_sndpid;
    if (io->con_pid > 0) {
        if (io->prot == knl_net_unix && snd != io->con_pid)
            return knl_ipc_bad_sndpid;
        if ((int32_t)h->PID != io->con_pid)
            return knl_ipc_bad_pid;
    }
    // Last, so that a forged identity is reported as one.
    if (knl_ipc__accept_role >= 0) {
        const knl_ipc__bounds_t &b = knl_ipc__accepted[h->sbs][h->evtcod];
        if (h->msglen < b.min_len || h->msglen > b.max_len)
            return knl_ipc_bad_unexpected;
    }
    return knl_ipc_bad_none;
}

knl_ipc_bad_t knl_ipc_reader_feed(IO_HANDLE *io, const uint8_t *data, uint32_t len, knl_ipc_deliver_t deliver,
                                  void *ctx, uint32_t *consumed)
{
    uint32_t off = 0;
    while (off < len) {
        if (io->rptr == nullptr) {
            // The header, possibly across several reads.
            if (io->hptr == nullptr) {
                io->hptr = RDM_MALLOC(env_sbs_knl, KNL_IPC_HDR_SIZE);
                if (io->hptr == nullptr)
                    KNL_FATAL("no memory for a local message header");
                io->hlen = 0;
            }
            uint32_t take = (uint32_t)(KNL_IPC_HDR_SIZE - io->hlen);
            if (take > len - off)
                take = len - off;
            std::memcpy(static_cast<uint8_t *>(io->hptr) + io->hlen, data + off, take);
            io->hlen += (int32_t)take;
            off += take;
            if (io->hlen < KNL_IPC_HDR_SIZE)
                break;
            knl_ipc_hdr_t h;
            std::memcpy(&h, io->hptr, sizeof h);
            io->ipc_partner_id = h.PID;
            knl_ipc_bad_t bad = knl_ipc_check_header(io, &h);
            if (bad != knl_ipc_bad_none) {
                *consumed = off;
                return bad;
            }
            // From the events' cache of data buffers: the event that
            // carries the body hands the buffer back after its dispatch.
            io->rptr = evt_data_buffer(h.msglen);
            io->rlen = 0;
            continue;
        }
        knl_ipc_hdr_t h;
        std::memcpy(&h, io->hptr, sizeof h);
        uint32_t take = h.msglen - (uint32_t)io->rlen;
        if (take > len - off)
            take = len - off;
        std::memcpy(static_cast<uint8_t *>(io->rptr) + io->rlen, data + off, take);
        io->rlen += (int32_t)take;
        off += take;
        if ((uint32_t)io->rlen < h.msglen)
            break;
        void *body = io->rptr;
        io->rptr = nullptr;
        io->rlen = 0;
        io->hlen = 0;
        if (io->pid == 0) {
            io->pid = (int32_t)h.sndpid;
            ZEB_TRACE(env_sbs_knl, "IPC:  FIRST RECEIVE FROM %lld  SOCKET %lld", (long long)io->pid, (long long)io->sd);
        }
        knl_ipc_stamp_identity(io, &h, body);
        deliver(io, &h, body, ctx);
    }
    *consumed = off;
    return knl_ipc_bad_none;
}

void knl_ipc_accept_as(uint32_t role)
{
    std::memset(knl_ipc__accepted, 0, sizeof knl_ipc__accepted);
    for (const knl_ipc__accept_row_t &r : knl_ipc__accept_rows)
        if (r.receiver == role)
            knl_ipc__accepted[r.sbs][r.evtcod] = {r.min_len, r.max_len};
    knl_ipc__accept_role = role;
    ZEB_TRACE(env_sbs_knl, "IPC: accepting the messages of role %u", (unsigned)role);
}

zeb_status_t knl_ipc_accept_also(uint32_t sbs, uint32_t evtcod, uint32_t min_len, uint32_t max_len)
{
    if (sbs >= env_nr_subsystems || sbs == env_sbs_knl || sbs == env_sbs_ipc || evtcod > EVT_K_MAX_EVTCOD ||
        min_len < 1 || min_len > max_len || max_len > IPC_MSGMAX)
        return ipc_sts_param_f;
    knl_ipc__accepted[sbs][evtcod] = {min_len, max_len};
    return ZEB_STS_OK;
}

int knl_ipc_accepted_len(uint32_t role, uint32_t sbs, uint32_t evtcod, uint32_t *min_len, uint32_t *max_len)
{
    for (const knl_ipc__accept_row_t &r : knl_ipc__accept_rows) {
        if (r.receiver == role && r.sbs == sbs && r.evtcod == evtcod) {
            *min_len = r.min_len;
            *max_len = r.max_len;
            return 1;
        }
    }
    return 0;
}

int64_t knl_ipc_accepting_role(void)
{
    return knl_ipc__accept_role;
}

#ifdef ZEB_FAULT_INJECTION
void knl_ipc_test_accept_any(void)
{
    std::memset(knl_ipc__accepted, 0, sizeof knl_ipc__accepted);
    knl_ipc__accept_role = -1;
}
#endif

void knl_ipc_stamp_identity(const IO_HANDLE *io, const knl_ipc_hdr_t *h, void *body)
{
    if (h->sbs == env_sbs_cif) {
        for (const knl_ipc__cif_stamp_t &e : knl_ipc__cif_stamped)
            if (h->evtcod == e.evtcod && h->msglen >= e.offset + 4) {
                int32_t link_id = io->pid > 0 ? io->pid : (int32_t)h->sndpid;
                std::memcpy(static_cast<uint8_t *>(body) + e.offset, &link_id, sizeof link_id);
            }
        return;
    }
    // Shorter bodies are left alone: their receiver refuses them.
    if (h->msglen < knl_ipc__stamp_len)
        return;
    bool stamped = false;
    for (const knl_ipc__stamped_t &e : knl_ipc__stamped)
        stamped = stamped || (h->sbs == e.sbs && h->evtcod == e.evtcod);
    if (!stamped)
        return;
    // The IPC identity: the link's partner, fixed by its first message and
    // checked on every header since (on AF_UNIX it is the SO_PEERCRED pid).
    // The process id: the peer's pid from the kernel where the transport
    // tells it.  Loopback TCP tells neither: there the header's PID and the
    // port the first message claimed are all there is, and an allowed
    // local user may claim another's.
    int32_t ipc_id = io->pid > 0 ? io->pid : (int32_t)h->sndpid;
    int32_t pid = io->con_pid > 0 ? io->con_pid : (int32_t)h->PID;
    std::memcpy(static_cast<uint8_t *>(body), &pid, sizeof pid);
    std::memcpy(static_cast<uint8_t *>(body) + 4, &ipc_id, sizeof ipc_id);
}

void knl_ipc_reader_reset(IO_HANDLE *io)
{
    if (io->hptr != nullptr)
        RDM_FREE(env_sbs_knl, io->hptr);
    if (io->rptr != nullptr)
        RDM_FREE(env_sbs_evt, io->rptr);
    io->hptr = nullptr;
    io->rptr = nullptr;
    io->hlen = 0;
    io->rlen = 0;
}
