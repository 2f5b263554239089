// The socket layer: settings and transports, error numbers, socket options,
// and the I/O handles with their table and lists.
//
// A handle is named to callers by its table slot and check word, so a
// stale name meets an empty slot, a closing handle or a newer handle in
// the same slot, and gets KNL_STS_CLOSING in each case; the record itself
// is never reached through a name that outlived it.
#include "knl/knl_net.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_link.h"
#include "knl/knl_ulv.h"
#include "knl/knl_w32.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// IO_HANDLE keeps its IPv4 address in a field of its own, so the sizes must agree for a struct
// sockaddr_in to be copied in or out whole.
static_assert(sizeof(struct sockaddr_in) == sizeof(((IO_HANDLE *)nullptr)->inet_sa),
              "inet_sa holds a struct sockaddr_in");

namespace {

// ---- settings and transports ---------------------------------------------

bool knl_net__started;
// Set once the first call of knl_net_init_aux_transports begins; a failed load of the Ulvorn
// protocol is therefore not tried again.
bool knl_net__aux_done;
// These initial values equal the defaults that knl_net_first_call passes to env_atoi_getenv. The
// plain getters do not start the layer, so a caller that asks earlier gets the default, not the
// configured value.
int32_t knl_net__bufsize = 65536;
int32_t knl_net__nodelay = 1;
int32_t knl_net__port = 46000;
// Protocols in order of preference: 2 is TCP/IP, 1 is Ulvorn, 0 is an empty place.
// knl_net_first_call empties the places of transports that turned out to be unavailable.
int32_t knl_net__pref[2] = {2, 1};
bool knl_net__tcp_enabled = true;
bool knl_net__gza_loaded;
bool knl_net__event_mode;
// Empty until start-up has run, and also when gethostname fails, in which case TCP is turned off
// as well.
char knl_net__hostname[256];
// Together with the flag below, limits the operator log to one line per option for the whole
// process; later failures of the same option are only traced.
bool knl_net__sndbuf_logged;
bool knl_net__rcvbuf_logged;

// One accepted value of ZEB_PREF_PROT with the two preference places it sets. tcp says whether
// TCP/IP may be used at all, which is a separate switch from its place in the order.
struct knl_net__pref_row_t {
    const char *keyword;
    int32_t first;
    int32_t second;
    bool tcp;
};
constexpr knl_net__pref_row_t knl_net__pref_table[] = {
    {"ZEB_TCP_ONLY", 2, 0, true},
    {"ZEB_TCP_FIRST", 2, 1, true},
    {"ZEB_GZA_ONLY", 1, 0, false},
    {"ZEB_GZA_FIRST", 1, 2, true},
};

// ---- error numbers ---------------------------------------------------------

struct knl_net__errmap_t {
    // err is this system's errno value and wsa the Winsock number that callers and messages see.
    int32_t err;
    int32_t wsa;
};
constexpr knl_net__errmap_t knl_net__errmap[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},         {EFAULT, 10014},
    {EINVAL, 10022},          {EMFILE, 10024},          {EAGAIN, 10035},         {EINPROGRESS, 10036},
    {EALREADY, 10037},        {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},   {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},      {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},   {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},        {ENETUNREACH, 10051},    {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},      {ENOBUFS, 10055},        {EISCONN, 10056},
    {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},   {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},           {ENAMETOOLONG, 10063},   {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},       {EUSERS, 10068},         {EDQUOT, 10069},
    {ESTALE, 10070},          {EREMOTE, 10071},
};
// Compares every pair of rows at compile time. A new row that reuses either number stops the
// build, because the two linear look-ups take the first match and would then no longer be inverses
// of each other.
constexpr bool knl_net__errmap_unique()
{
    constexpr size_t n = sizeof knl_net__errmap / sizeof knl_net__errmap[0];
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++)
            if (knl_net__errmap[i].err == knl_net__errmap[j].err || knl_net__errmap[i].wsa == knl_net__errmap[j].wsa)
                return false;
    return true;
}
static_assert(knl_net__errmap_unique(), "the error map is one-to-one, so errors survive a save and restore");

// Per thread, so that threads do not overwrite each other's text; the next knl_net_errno_text on
// the same thread does.
thread_local char knl_net__errtext[256];

// ---- handles -----------------------------------------------------------------

// The table starts in place with KNL_NET_MAX_HANDLES slots; the ACP sizes
// it from its descriptor limit (knl_net_size_handle_table), in memory of
// its own.  Handles are named by slot, never by the table's address, so a
// move keeps every name valid.
IO_HANDLE *knl_net__table0[KNL_NET_MAX_HANDLES];
IO_HANDLE **knl_net__table = knl_net__table0;
int32_t knl_net__size = KNL_NET_MAX_HANDLES;
// Lets allocation skip the full lower part of the table. It moves up past a slot just taken and
// back down when a lower slot is freed, so the lowest free slot is the one handed out.
int32_t knl_net__free_hint; // no free slot below it
// Highest slot in use, -1 for an empty table. It bounds the index check of knl_net_handle_at and
// the smallest size the table can shrink to.
int32_t knl_net__highest = -1;
uint32_t knl_net__count;
// Last serial given out. knl_net_test_reset leaves it alone, so names from before a reset do not
// match the handles created soon after it.
uint32_t knl_net__serial;
IO_HANDLE *knl_net__queue;     // io_han_queue, newest first
IO_HANDLE *knl_net__listeners; // listener_queue
// Handles that connections opened by others may not take (see
// knl_net_handle_reserve); read with the other settings.
int32_t knl_net__reserve = KNL_NET_DEFAULT_RESERVE;
knl_log_throttle_t knl_net__table_full_thr;

env_node_counters_t *knl_net__ctr(void)
{
    return env_get_node_counters();
}

// One operator-log line of a failed call: fmt is "Winsock %s, %.128s" or
// "%s, %.128s"; the error is kept across the write.
void knl_net__log(const char *fmt, const char *call, const char *file, uint32_t line, const char *routine)
{
    // The text is copied out of the per-thread buffer before the log call, so nothing that call
    // does with errors can change the line being written.
    int saved = errno;
    char etext[256];
    std::snprintf(etext, sizeof etext, "%s", knl_net_errno_text());
    knl_log_system(file, line, routine, fmt, call, etext);
    errno = saved;
}

// Takes a handle off one of the doubly linked lists; the member pointer selects which pair of
// links is used. A handle that is not on the list has no neighbours and is not the head, so
// nothing changes. knl_net_delete_handle relies on this when it unlinks every handle from the
// listener list, listener or not.
void knl_net__unlink(IO_HANDLE **head, IO_HANDLE *io, knl_net_qlink_t IO_HANDLE::*field)
{
    knl_net_qlink_t &l = io->*field;
    if (l.prev != nullptr)
        (l.prev->*field).next = l.next;
    else if (*head == io)
        *head = l.next;
    if (l.next != nullptr)
        (l.next->*field).prev = l.prev;
    l.next = l.prev = nullptr;
}

void knl_net__child_exit(uint32_t, uint32_t, void *, uint32_t)
{
    env_node_counter_add(&knl_net__ctr()->knlnet_child_exithandler, 1);
}

uint32_t knl_net__next_serial(void)
{
    // 0 means "deleted" and 0xFFFFFFFF "closing": never a serial.
    if (++knl_net__serial == KNL_NET_MAGIC_CLOSING)
        knl_net__serial = 1;
    return knl_net__serial;
}

} // namespace

// ---- start-up ------------------------------------------------------------------

void knl_net_first_call(void)
{
    if (knl_net__started)
        return;
    // Set before the work, not after it, so that a call coming back here from the start-up steps
    // below returns at once instead of registering the listeners twice.
    knl_net__started = true;

    knl_net__bufsize = env_atoi_getenv("SO_SNDBUF_RCVBUF", 65536, 0, 2147483647);
    knl_net__nodelay = env_atoi_getenv("TCP_NODELAY", 1, 0, 1);
    knl_net__port = env_atoi_getenv("NET_PORT", 46000, 0, 65535);
    knl_net__reserve = env_atoi_getenv("NET_HANDLE_RESERVE", KNL_NET_DEFAULT_RESERVE, 0, KNL_NET_MAX_HANDLES / 2);
    ZEB_TRACE(env_sbs_knl, "env ZEB_SO_SNDBUF_RCVBUF socket buffer size %u", (unsigned)knl_net__bufsize);
    ZEB_TRACE(env_sbs_knl, "env ZEB_TCP_NODELAY disable Nagle algorithm %s", knl_net__nodelay ? "YES" : "NO");
    ZEB_TRACE(env_sbs_knl, "env ZEB_NET_PORT %u", (unsigned)knl_net__port);

    // A plain variable under this one name; only its first 31 characters
    // count, compared upper-cased with the whole keyword.
    char pref[32] = "ZEB_TCP_FIRST";
    if (const char *v = std::getenv("ZEB_PREF_PROT"); v != nullptr) {
        size_t i = 0;
        for (; i < sizeof pref - 1 && v[i] != '\0'; i++)
            pref[i] = (char)(v[i] >= 'a' && v[i] <= 'z' ? v[i] - 'a' + 'A' : v[i]);
        pref[i] = '\0';
    }
    // This is the result for a keyword that matches no row: TCP/IP only. It differs from an unset
    // variable, which leaves ZEB_TCP_FIRST in pref and so gives 2, 1. An over-long value is cut to
    // 31 characters and, as no keyword is that long, also ends here.
    knl_net__pref[0] = 2;
    knl_net__pref[1] = 0;
    knl_net__tcp_enabled = true;
    for (const knl_net__pref_row_t &row : knl_net__pref_table)
        if (std::strcmp(pref, row.keyword) == 0) {
            knl_net__pref[0] = row.first;
            knl_net__pref[1] = row.second;
            knl_net__tcp_enabled = row.tcp;
        }

    (void)evt_listen_ex(env_sbs_knl, KNL_NET_FREE_HANDLE, knl_net_free_handle, "env_sbs_knl KNL_NET_FREE_HANDLE");
    (void)evt_listen_ex(env_sbs_knl, KNL_CHILD_EXIT, knl_net__child_exit, "env_sbs_knl KNL_CHILD_EXIT");
    // Listen, connect, accept, read and write (knl_link*.cpp).
    knl_link_first_call();

    (void)knl__WSAStartup();
    uint32_t role = env_get_process_role();
    // Must follow the parsing of the preference, which decides whether Ulvorn is loaded, and
    // precede the checks below, which read knl_net__gza_loaded.
    if (role == env_role_cli || role == env_role_comserv || role == env_role_acp)
        knl_net_init_aux_transports();

    // One byte is held back because gethostname need not end a name that it had to cut; the else
    // branch writes the closing zero into that byte.
    if (gethostname(knl_net__hostname, sizeof knl_net__hostname - 1) != 0) {
        ZEB_TRACE(env_sbs_knl, "gethostname() fails (%d)- setting no TCP", (int)knl_get_errno());
        knl_net__hostname[0] = '\0';
        knl_net__tcp_enabled = false;
    } else {
        knl_net__hostname[sizeof knl_net__hostname - 1] = '\0';
        // A name without a dot is looked up for its canonical, usually longer, form. When the
        // look-up fails or gives no canonical name, the short name stays and TCP remains enabled.
        if (std::strchr(knl_net__hostname, '.') == nullptr) {
            struct addrinfo hints = {};
            hints.ai_family = AF_INET;
            hints.ai_flags = AI_CANONNAME;
            struct addrinfo *res = nullptr;
            if (getaddrinfo(knl_net__hostname, nullptr, &hints, &res) == 0 && res != nullptr) {
                if (res->ai_canonname != nullptr && res->ai_canonname[0] != '\0')
                    std::snprintf(knl_net__hostname, sizeof knl_net__hostname, "%s", res->ai_canonname);
                freeaddrinfo(res);
            }
        }
        if (knl_net__tcp_enabled)
            knl_net__ctr()->knlnet_tcp_enabled = 1;
    }

    // Only the application role may go on without a transport; for any other role this ends
    // start-up.
    if (role != env_role_application && !knl_net__tcp_enabled && !knl_net__gza_loaded)
        KNL_FATAL("Neither TCP/IP nor Ulvorn enabled, check your network setup");

    // Empties the places of unavailable transports. With the default 2, 1 and no Ulvorn the
    // preference becomes 2, 0, and knlnet_GetSingleNetProtocol then answers 2 instead of 0. This
    // has to come after the load above, which treats 2, 0 as a request to leave Ulvorn out.
    for (int32_t &slot : knl_net__pref)
        if ((slot == 1 && !knl_net__gza_loaded) || (slot == 2 && !knl_net__tcp_enabled))
            slot = 0;
}

uint32_t knl__WSAStartup(void)
{
    // There is no library to load: the socket calls are the system's own.
    env_node_counters_t *c = knl_net__ctr();
    c->knlws_versionrequested = 0x0202;
    c->knlws_wversion = 0x0202;
    c->knlws_whighversion = 0x0202;
    struct rlimit rl;
    uint32_t maxs = 65535;
    // The counter that receives this has 16 bits, so a larger or unlimited descriptor limit is
    // recorded as 65535.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < maxs)
        maxs = (uint32_t)rl.rlim_cur;
    c->knlws_imaxsockets = (uint16_t)maxs;
    ZEB_TRACE(env_sbs_knl, "NET:loaded %s", "BSD sockets");
    return 0x0202;
}

// Loads the Ulvorn protocol at most once per process, unless the preference is TCP/IP alone, and
// settles the event mode. The three listeners share one handler and are registered before the
// load, so they are in place by the time the protocol can raise its events.
void knl_net_init_aux_transports(void)
{
    if (knl_net__aux_done)
        return;
    knl_net__aux_done = true;
    // The library's high version is 2.2 here, so only a TCP-only
    // preference skips the Ulvorn protocol.
    if (!(knl_net__pref[0] == 2 && knl_net__pref[1] == 0)) {
        (void)evt_listen_ex(env_sbs_knl, KNL_NET_GZA_CRDY, knl_net_gza_crdy, "env_sbs_knl KNL_NET_GZA_CRDY");
        (void)evt_listen_ex(env_sbs_knl, KNL_NET_GZA_CRDY_ACC, knl_net_gza_crdy, "env_sbs_knl KNL_NET_GZA_CRDY_ACC");
        (void)evt_listen_ex(env_sbs_knl, KNL_NET_GZA_CRDY_REJ, knl_net_gza_crdy, "env_sbs_knl KNL_NET_GZA_CRDY_REJ");
        knl_net__gza_loaded = load_gza() != 0;
        if (knl_net__gza_loaded)
            knl_net__ctr()->knlnet_gza_enabled = 1;
    }
    if (knl_net__gza_loaded || std::getenv("ZEB_USE_WINSOCK2_EVENTS") != nullptr) {
        // One wait serves both modes; the mode only shows in the counter.
        knl_net__event_mode = true;
        knl_net__ctr()->knlws_using_ws2_events = 1;
    }
}

int32_t knl_net_sndbuf_rcvbuf(void)
{
    return knl_net__bufsize;
}

int32_t knl_net_nodelay(void)
{
    return knl_net__nodelay;
}

int32_t knl_net_port(void)
{
    return knl_net__port;
}

void knl_net_get_preference(int32_t *first, int32_t *second)
{
    if (first != nullptr)
        *first = knl_net__pref[0];
    if (second != nullptr)
        *second = knl_net__pref[1];
}

// Stores the order as given, without checking that the transports are available. The two enabled
// queries below therefore test availability as well as the order.
void knl_net_set_preference(int32_t first, int32_t second)
{
    knl_net__pref[0] = first;
    knl_net__pref[1] = second;
}

// TCP/IP counts as enabled only when it is available and also holds a place in the preference.
// After knl_net_set_preference(1, 0) the answer is 0 even on a host where TCP works.
int knl_net_tcp_enabled(void)
{
    return knl_net__tcp_enabled && (knl_net__pref[0] == 2 || knl_net__pref[1] == 2) ? 1 : 0;
}

int knl_net_gza_enabled(void)
{
    return knl_net__gza_loaded && (knl_net__pref[0] == 1 || knl_net__pref[1] == 1) ? 1 : 0;
}

// Gives a protocol only when the choice is not open: 2, 0 gives 2 and 0, 1 gives 1. With two
// candidates, as in 2, 1, or with none, the answer is 0.
int32_t knlnet_GetSingleNetProtocol(void)
{
    int32_t p = 0;
    if (knl_net__pref[1] == 0)
        p = knl_net__pref[0];
    else if (knl_net__pref[0] == 0)
        p = knl_net__pref[1];
    ZEB_TRACE(env_sbs_knl, "Preferred net protocol is %d", (int)p);
    return p;
}

int knl_net_event_mode(void)
{
    return knl_net__event_mode ? 1 : 0;
}

const char *knl_net_hostname(void)
{
    return knl_net__hostname;
}

// ---- errors ----------------------------------------------------------------------

int32_t knl_net_errno_to_wsa(int32_t err)
{
    for (const knl_net__errmap_t &m : knl_net__errmap)
        if (m.err == err)
            return m.wsa;
    return err;
}

int32_t knl_net_wsa_to_errno(int32_t wsa)
{
    for (const knl_net__errmap_t &m : knl_net__errmap)
        if (m.wsa == wsa)
            return m.err;
    return wsa;
}

// Callers compare the result with Winsock numbers: a socket call that would block sets EAGAIN and
// is seen here as 10035.
int32_t knl_get_errno(void)
{
    return knl_net_errno_to_wsa(errno);
}

void knl_set_errno(int32_t error)
{
    errno = knl_net_wsa_to_errno(error);
}

// Formats the current errno as number and text; ECONNREFUSED, for example, starts with "(10061: ".
// The number is the Winsock one where the map has a row. The result lies in the per-thread buffer,
// so copy it if another call may follow.
const char *knl_net_errno_text(void)
{
    int err = errno;
    int32_t wsa = knl_net_errno_to_wsa(err);
    // Equal numbers mean that the map has no row, and then the Winsock texts do not apply; the
    // system's own text is used instead. Error 0 gets neither and ends as "unknown errno".
    const char *text = wsa != err ? knl_w32_socket_error_text((uint32_t)wsa) : nullptr;
    char sys[192];
    if (text == nullptr && err != 0)
        text = knl_errno_text(err, sys, sizeof sys);
    std::snprintf(knl_net__errtext, sizeof knl_net__errtext, "(%d: %s)", (int)wsa,
                  text != nullptr && text[0] != '\0' ? text : "unknown errno");
    // The text look-ups and the formatting may change errno, and callers still read it after
    // asking for the text.
    errno = err;
    return knl_net__errtext;
}

void knl_net_log_failure(const char *call, const char *file, uint32_t line, const char *routine)
{
    knl_net__log("Winsock %s, %.128s", call, file, line, routine);
}

// ---- byte order and options --------------------------------------------------------

uint32_t knl_ntohl(uint32_t v)
{
    return ntohl(v);
}

uint16_t knl_ntohs(uint16_t v)
{
    return ntohs(v);
}

uint32_t knl_htonl(uint32_t v)
{
    return htonl(v);
}

uint16_t knl_htons(uint16_t v)
{
    return htons(v);
}

void knl_net_set_buf(int32_t sd)
{
    // 0 keeps the system's sizes: here a 0 would give the smallest buffer
    // the system allows, not an unbuffered socket.
    int size = knl_net__bufsize;
    if (size == 0)
        return;
    struct opt_t {
        int name;
        const char *trace;
        const char *log;
        bool *logged;
    };
    // The format strings take the size, the error number and its text, in this order; new entries
    // must keep to the same three arguments.
    const opt_t opts[] = {
        {SO_SNDBUF, "setsockopt(SO_SNDBUF %d ) errno %d %s", "setsockopt(SO_SNDBUF %d) errno %d %s\n",
         &knl_net__sndbuf_logged},
        {SO_RCVBUF, "setsockopt(SO_RCVBUF %d) errno %d %s", "setsockopt(SO_RCVBUF %d) errno %d %s\n",
         &knl_net__rcvbuf_logged},
    };
    for (const opt_t &o : opts) {
        if (setsockopt(sd, SOL_SOCKET, o.name, &size, sizeof size) == 0)
            continue;
        // Saved first, because tracing and logging can change errno. It is put back at the end of
        // the round, so after a failure the caller can still read the error. A failed send size
        // does not keep the receive size from being tried.
        int err = errno;
        char ebuf[128];
        const char *etext = knl_errno_text(err, ebuf, sizeof ebuf);
        ZEB_TRACE(env_sbs_knl, o.trace, size, err, etext);
        if (!*o.logged) {
            *o.logged = true;
            char text[256];
            std::snprintf(text, sizeof text, o.log, size, err, etext);
            ERR_LOG(knl_sts_system_f, text);
        }
        errno = err;
    }
}

void knl_net_tcp_nodelay(int32_t sd)
{
    if (knl_net__nodelay != 1)
        return;
    int one = 1;
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        knl_net__log("%s, %.128s", "Set socket TCP_NODELAY", __FILE_NAME__, __LINE__, "knl_net_tcp_nodelay");
}

namespace {
// Changes only O_NONBLOCK and keeps the other status flags. When the descriptor is already in the
// wanted mode, the second system call is skipped. Failure leaves the reason in errno.
int knl_net__set_nonblock(int32_t sd, bool on)
{
    int fl = fcntl(sd, F_GETFL);
    if (fl < 0)
        return -1;
    int nfl = on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK;
    if (nfl == fl)
        return 0;
    return fcntl(sd, F_SETFL, nfl);
}
} // namespace

// Returns 0 even when the mode could not be set; the failure is only traced. Where the mode is
// essential, knl_net_pth_nonblock is the strict form.
int knl_net_nonblock(int32_t sd)
{
    if (knl_net__set_nonblock(sd, true) != 0)
        ZEB_TRACE(env_sbs_knl, "ioctlsocket FIONBIO nonblocking, errno = %d", (int)knl_get_errno());
    return 0;
}

int knl_net_block(int32_t sd)
{
    if (knl_net__set_nonblock(sd, false) != 0)
        ZEB_TRACE(env_sbs_knl, "ioctlsocket FIONBIO blocking, errno = %d", (int)knl_get_errno());
    return 0;
}

// Sets the mode or raises a bugcheck. Only error 10036 (EINPROGRESS) is retried, and each failure
// is logged. With failures counted from 1, the sixth one gives up, so there are at most five
// retries.
void knl_net_pth_nonblock(int32_t sd)
{
    for (int failures = 1;; failures++) {
        if (knl_net__set_nonblock(sd, true) == 0)
            return;
        // Read before the log call. The bugcheck text below still shows the same error, because
        // knl_net__log puts errno back.
        int32_t wsa = knl_get_errno();
        knl_net__log("Winsock %s, %.128s", "ioctlsocket FIONBIO", __FILE_NAME__, __LINE__, "knl_net_pth_nonblock");
        if (wsa != 10036 || failures >= 6) {
            char text[200];
            std::snprintf(text, sizeof text, "NET: %d knl_net_pth_nonblock, %.128s", (int)sd, knl_net_errno_text());
            KNL_BUGCHECK(text);
            return;
        }
    }
}

// Unlike the nonblocking form this one does not retry: the first failure is a bugcheck.
void knl_net_pth_block(int32_t sd)
{
    if (knl_net__set_nonblock(sd, false) == 0)
        return;
    char text[200];
    std::snprintf(text, sizeof text, "NET: %d knl_net_pth_block, %.128s", (int)sd, knl_net_errno_text());
    KNL_BUGCHECK(text);
}

// ---- handles --------------------------------------------------------------------------

int32_t knl_env_alloc_handle_index(IO_HANDLE *io)
{
    for (int32_t i = knl_net__free_hint; i < knl_net__size; i++) {
        if (knl_net__table[i] != nullptr)
            continue;
        knl_net__table[i] = io;
        knl_net__free_hint = i + 1;
        if (i > knl_net__highest)
            knl_net__highest = i;
        return i;
    }
    // Records that the table is full, so further attempts fail without a scan until a deletion
    // lowers the hint or the table grows. After growth the hint points at the first new slot.
    knl_net__free_hint = knl_net__size;
    return -1;
}

int32_t knl_net_handle_capacity(void)
{
    return knl_net__size;
}

// Changes the number of slots and returns 1, or returns 0 with the old table untouched. A size
// that would cut off the highest used slot is refused, since handles cannot move to another slot
// without changing their names.
int knl_net_set_handle_capacity(int32_t slots)
{
    if (slots < 1 || slots > KNL_NET_HANDLE_CAP || slots <= knl_net__highest)
        return 0;
    if (slots == knl_net__size)
        return 1;
    // Sizes up to KNL_NET_MAX_HANDLES go back to the built-in array, so shrinking needs no memory
    // and cannot fail for lack of it.
    IO_HANDLE **t = knl_net__table0;
    if (slots > KNL_NET_MAX_HANDLES) {
        // The kernel's own table, not a record of the memory manager: it
        // lives as long as the process.
        t = static_cast<IO_HANDLE **>(std::calloc((size_t)slots, sizeof *t));
        if (t == nullptr)
            return 0;
    }
    int32_t keep = knl_net__highest + 1;
    // Only the used part is copied. The built-in array is never passed to free.
    if (t != knl_net__table) {
        std::memmove(t, knl_net__table, (size_t)keep * sizeof *t);
        if (knl_net__table != knl_net__table0)
            std::free(knl_net__table);
    }
    // The slots above the used part may hold old pointers when the built-in array is taken up
    // again, and allocation treats anything but null as occupied.
    for (int32_t i = keep; i < slots; i++)
        t[i] = nullptr;
    knl_net__table = t;
    knl_net__size = slots;
    if (knl_net__free_hint > slots)
        knl_net__free_hint = slots;
    return 1;
}

// Raises the descriptor limit where it can, sizes the handle table to match and returns the
// resulting number of slots. Failures along the way are traced and leave the earlier limit or
// table in use, so the result can be smaller than hoped for.
int32_t knl_net_size_handle_table(void)
{
    // Descriptors: the soft limit up to the hard one (bounded: children
    // inherit it, and a table of more slots would be memory for nothing).
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        ZEB_TRACE(env_sbs_knl, "NET:getrlimit(RLIMIT_NOFILE) errno %d", errno);
        return knl_net__size;
    }
    rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > (rlim_t)KNL_NET_DESCRIPTOR_CAP
                      ? (rlim_t)KNL_NET_DESCRIPTOR_CAP
                      : rl.rlim_max;
    // A soft limit already above the bound is kept, never lowered: want becomes the current value,
    // or the bound when there is no limit, and the test below then skips setrlimit.
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > want)
        want = rl.rlim_cur == RLIM_INFINITY ? (rlim_t)KNL_NET_DESCRIPTOR_CAP : rl.rlim_cur;
    if (want > rl.rlim_cur) {
        struct rlimit up = {want, rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &up) == 0)
            rl.rlim_cur = want;
        else
            ZEB_TRACE(env_sbs_knl, "NET:setrlimit(RLIMIT_NOFILE, %llu) errno %d", (unsigned long long)want, errno);
    }
    int64_t fds = rl.rlim_cur > (rlim_t)KNL_NET_DESCRIPTOR_CAP ? KNL_NET_DESCRIPTOR_CAP : (int64_t)rl.rlim_cur;
    // Descriptors that are no handle (standard streams, the epoll set,
    // eventfds, lock and log files, a child's second pipe) come off first:
    // the table must fill before the descriptors run out, so that the
    // reserve of handles means a reserve of descriptors too.
    int64_t slots = fds - KNL_NET_NON_HANDLE_FDS - fds / 16;
    if (slots < KNL_NET_MIN_HANDLES)
        slots = KNL_NET_MIN_HANDLES;
    if (slots > KNL_NET_HANDLE_CAP)
        slots = KNL_NET_HANDLE_CAP;
    if (slots <= knl_net__highest)
        slots = knl_net__highest + 1;
    if (!knl_net_set_handle_capacity((int32_t)slots))
        ZEB_TRACE(env_sbs_knl, "NET:handle table stays at %d slots", (int)knl_net__size);
    knl_net__ctr()->knlws_imaxsockets = (uint16_t)(fds > 65535 ? 65535 : fds);
    ZEB_TRACE(env_sbs_knl, "NET:%lld descriptors, %d handles", (long long)fds, (int)knl_net__size);
    return knl_net__size;
}

int32_t knl_net_handle_reserve(void)
{
    if (!knl_net__started)
        knl_net_first_call();
    return knl_net__reserve;
}

// Tells whether a connection opened by a peer may take a slot: more than keep slots must be free,
// so that at least keep remain afterwards. With 1000 of 1024 slots used, keep 23 gives 1 and keep
// 24 gives 0. A negative keep counts as 0.
int knl_net_handle_room_for_peer(int32_t keep)
{
    if (keep < 0)
        keep = 0;
    return (int64_t)knl_net__size - (int64_t)knl_net__count > (int64_t)keep ? 1 : 0;
}

// Returns null for an empty slot as well as for an index out of range. Handle numbers arrive as
// unsigned words; one of 0x80000000 or more turns negative in the cast and is refused by the first
// test.
IO_HANDLE *knl_net_handle_at(int32_t index)
{
    if (index < 0 || index > knl_net__highest)
        return nullptr;
    return knl_net__table[index];
}

int32_t knl_net_highest_index(void)
{
    return knl_net__highest;
}

uint32_t knl_net_handle_count(void)
{
    return knl_net__count;
}

IO_HANDLE *knl_net_first_handle(void)
{
    return knl_net__queue;
}

IO_HANDLE *knl_net_next_handle(const IO_HANDLE *io)
{
    return io != nullptr ? io->qentry.next : nullptr;
}

// Creates a handle, gives it a slot and a serial and puts it at the head of the handle list. *out
// is null on every failure that returns. On success the handle has no socket, process or pipe yet;
// bufsiz 0 gives one without a read buffer.
zeb_status_t knl_net_create_handleEx(const char *objname, uint32_t port, int32_t evtcod, int32_t sbs, void *uhdl,
                                     int32_t bufsiz, IO_HANDLE **out)
{
    if (out != nullptr)
        *out = nullptr;
    if (out == nullptr || bufsiz < 0)
        return ZEB_STS_FATAL(KNL_STS_INTERNAL);
    if (objname == nullptr)
        objname = "";
    // The free-handle listener must be in place before a handle exists.
    if (!knl_net__started)
        knl_net_first_call();
    env_node_counter_add(&knl_net__ctr()->knlnet_create_handle, 1);
    size_t namelen = std::strlen(objname);
    // The name is stored right behind the record in the same block, with one byte for its closing
    // zero. It is freed with the record and must not be freed on its own.
    IO_HANDLE *io = (IO_HANDLE *)RDM_CALLOC(env_sbs_knl, sizeof(IO_HANDLE) + namelen + 1);
    if (io == nullptr) {
        KNL_BUGCHECK("rdm_get_block for io->han");
        return ZEB_STS_FATAL(KNL_STS_INTERNAL);
    }
    int32_t index = knl_env_alloc_handle_index(io);
    if (index < 0) {
        // A full table is a failure of this one request, not of the process.
        RDM_FREE(env_sbs_knl, io);
        knl_net__ctr()->knlnet_create_handle--;
        // Peers can fill the table (connections they open): throttled.
        KNL_LOG_THROTTLED(&knl_net__table_full_thr, "NET:API no sockets available");
        return knl_sts_system_f;
    }
    io->index = index;
    io->objname = (char *)(io + 1);
    std::memcpy(io->objname, objname, namelen + 1);
    // The serial stays fixed for the life of the handle, while magic starts equal to it and can
    // later become the closing mark. Internal events identify the handle by the serial and so
    // still find one that is closing.
    io->serial = knl_net__next_serial();
    io->magic = io->serial;
    io->uhdl = uhdl;
    io->port = port;
    io->revt = evtcod;
    io->rsbs = sbs;
    io->wsbs = KNL_NET_NO_SBS;
    io->ssbs = KNL_NET_NO_SBS;
    io->listl_p = io;
    // 0 is a valid descriptor, so the descriptor fields need -1 for "none". With 0 in sd or pidfd,
    // knl_net_delete_handle would close the process's descriptor 0.
    io->sd = -1;
    io->pid = -1;
    io->pip[0] = io->pip[1] = -1;
    io->proc_info.pidfd = -1;
    io->type = KNL_NET_TYPE_OTHER;
    io->vsocket = nullptr;
    io->bufsiz = bufsiz;
    if (bufsiz != 0) {
        io->msgptr = (char *)RDM_MALLOC(env_sbs_knl, (size_t)bufsiz);
        if (io->msgptr == nullptr)
            KNL_FATAL("no memory for a read buffer");
    }
    io->qentry.next = knl_net__queue;
    if (knl_net__queue != nullptr)
        knl_net__queue->qentry.prev = io;
    knl_net__queue = io;
    knl_net__count++;
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_create_handle %p %s magic %u idx %d", (void *)io, io->objname,
              (unsigned)io->magic, (int)io->index);
    *out = io;
    return ZEB_STS_OK;
}

zeb_status_t knl_net_create_handle(const char *objname, uint32_t port, int32_t evtcod, int32_t sbs, void *uhdl,
                                   IO_HANDLE **out)
{
    return knl_net_create_handleEx(objname, port, evtcod, sbs, uhdl, KNL_NET_DEFAULT_BUFSIZ, out);
}

// Releases the handle at once, with everything it owns, and takes it out of the table and all
// lists. Pointers to it are invalid afterwards. Code that may still be using the handle should
// post its release with knl_net_post_free_handle instead.
void knl_net_delete_handle(IO_HANDLE *io)
{
    if (io == nullptr)
        return;
    if (io->index < 0 || io->index > knl_net__highest) {
        KNL_BUGCHECK("Attempt to delete handle with bad index value");
        return;
    }
    KNL_ASSERT(knl_net__table[io->index] == io);
    // The hook runs first, while socket, buffers and list links are still in place. Its pointer is
    // cleared before the call, so it cannot run twice for one handle.
    if (io->ext_free != nullptr) {
        void (*f)(IO_HANDLE *) = io->ext_free;
        io->ext_free = nullptr;
        f(io);
    }
    if (io->proc_info.pidfd >= 0)
        close(io->proc_info.pidfd);
    std::memset(&io->proc_info, 0, sizeof io->proc_info);
    if (io->msgptr != nullptr)
        RDM_FREE(env_sbs_knl, io->msgptr);
    if (io->nodename != nullptr)
        RDM_FREE(env_sbs_knl, io->nodename);
    if (io->filename != nullptr)
        RDM_FREE(env_sbs_knl, io->filename);
    io->msgptr = io->nodename = io->filename = nullptr;
    if (io->vsocket != nullptr)
        ZEB_TRACE(env_sbs_knl, "NET:vsocket not deallocated correctly!");
    // A descriptor still open would outlive every name of it.
    if (io->sd >= 0)
        (void)knl_net_closesocket(io);
    // knl_net_closesocket already does this for an open descriptor; the call here covers handles
    // whose sd is -1.
    knl_free_vsocket(io);

    // The listener list goes first, then the ring, then the list of all handles. The listener's
    // back pointers must be cleared while the ring is intact, since the walk ends only when it
    // comes round to this handle.
    knl_net__unlink(&knl_net__listeners, io, &IO_HANDLE::lis_queue);
    // Links the listener accepted keep no pointer to it.
    if (io->data_queue.next != nullptr)
        for (IO_HANDLE *p = io->data_queue.next; p != nullptr && p != io; p = p->data_queue.next)
            if (p->listl_p == io)
                p->listl_p = nullptr;
    if (io->data_queue.next != nullptr) {
        IO_HANDLE *n = io->data_queue.next;
        IO_HANDLE *p = io->data_queue.prev;
        // The remaining member gets null links rather than links to itself, because
        // knl_net_data_queue_insert takes a null next to mean "in no ring" and builds a new ring
        // from there.
        if (n == p) { // a ring of two: the other one is left alone
            n->data_queue.next = n->data_queue.prev = nullptr;
        } else {
            p->data_queue.next = n;
            n->data_queue.prev = p;
        }
        io->data_queue.next = io->data_queue.prev = nullptr;
    }
    knl_net__unlink(&knl_net__queue, io, &IO_HANDLE::qentry);

    knl_net__table[io->index] = nullptr;
    if (io->index < knl_net__free_hint)
        knl_net__free_hint = io->index;
    // Steps down over empty slots: with slots 0, 1 and 5 in use, deleting 5 takes the mark to 1.
    // Deleting the last handle takes it to -1.
    if (io->index == knl_net__highest)
        while (knl_net__highest >= 0 && knl_net__table[knl_net__highest] == nullptr)
            knl_net__highest--;
    knl_net__count--;
    knl_net__ctr()->knlnet_create_handle--;
    io->magic = 0;
    RDM_FREE(env_sbs_knl, io);
}

void knl_net_count_socket(int32_t delta)
{
    knl_net__ctr()->knlnet_active_sockets = (int16_t)(knl_net__ctr()->knlnet_active_sockets + delta);
}

// Closes the socket but keeps the handle. sd becomes -1, so a second call closes nothing, leaves
// the socket counter alone and returns -1; otherwise the result is that of close.
int32_t knl_net_closesocket(IO_HANDLE *io)
{
    if (io == nullptr) {
        ZEB_TRACE(env_sbs_knl, "NET: 0 knl_net_closesocket, null io_han.");
        return -1;
    }
    knl_free_vsocket(io);
    int32_t r = -1;
    if (io->sd >= 0) {
        r = close(io->sd);
        knl_net_count_socket(-1);
    }
    io->sd = -1;
    return r;
}

// Asks for deletion through the event queue, so the caller does not free a handle that is still in
// use further up its own call chain. The event carries slot and serial rather than a pointer.
zeb_status_t knl_net_post_free_handle(IO_HANDLE *io)
{
    if (io == nullptr)
        return ZEB_STS_FATAL(KNL_STS_INTERNAL);
    knl_net_handle_t h = {(uint32_t)io->index, io->serial};
    return evt_gen_knl(env_sbs_knl, KNL_NET_FREE_HANDLE, &h, sizeof h);
}

// Deletes the handle named by the event. If the request was posted twice, the second event finds
// an empty slot or another serial and does nothing. The serial is compared, not magic, because a
// handle waiting for deletion may already carry the closing mark.
void knl_net_free_handle(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(knl_net_handle_t))
        return;
    knl_net_handle_t h;
    // Copied out because event data need not be aligned for the structure.
    std::memcpy(&h, data, sizeof h);
    IO_HANDLE *io = knl_net_handle_at((int32_t)h.io_han);
    if (io == nullptr || io->serial != h.magic) {
        ZEB_TRACE(env_sbs_knl, "NET:knl_net_free_handle idx %u serial %u already gone", (unsigned)h.io_han,
                  (unsigned)h.magic);
        return;
    }
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_free_handle %p magic %u", (void *)io, (unsigned)io->magic);
    knl_net_delete_handle(io);
}

// Decides whether a caller's name still fits the handle. 0 never matches, on either side. A handle
// with the closing mark is refused even if the caller passes that same mark, because this is
// tested before the comparison.
zeb_status_t knl_net_check_magic(const IO_HANDLE *io, uint32_t magic)
{
    constexpr zeb_status_t closing = ZEB_STS_FATAL(KNL_STS_CLOSING);
    if (io == nullptr || io->magic == KNL_NET_MAGIC_CLOSING || io->magic == 0 || magic == 0)
        return closing;
    if (io->magic != magic) {
        // The caller's link is gone and its slot serves another one: the
        // caller's name is stale, not our records broken.
        ZEB_TRACE(env_sbs_knl, "magic mismatch: %u, expected %u", (unsigned)io->magic, (unsigned)magic);
        return closing;
    }
    return ZEB_STS_OK;
}

// Turns a slot and check word into a handle. *out is set in every case, to null when the name is
// stale, so it can be tested in place of the status.
zeb_status_t knl_net_resolve(knl_net_handle_t hdl, IO_HANDLE **out)
{
    IO_HANDLE *io = knl_net_handle_at((int32_t)hdl.io_han);
    zeb_status_t sts = knl_net_check_magic(io, hdl.magic);
    if (out != nullptr)
        *out = zeb_sts_ok(sts) ? io : nullptr;
    return sts;
}

// The name carries the current magic, so one taken from a closing handle or from null does not
// resolve.
knl_net_handle_t knl_net_handle_of(const IO_HANDLE *io)
{
    knl_net_handle_t h = {0, 0};
    if (io != nullptr) {
        h.io_han = (uint32_t)io->index;
        h.magic = io->magic;
    }
    return h;
}

// Packs the serial into the upper half and the slot into the lower half: serial 7 in slot 3 gives
// 0x0000000700000003. No serial is 0, so the word of a live handle is never 0.
uint64_t knl_io_handle_word(const IO_HANDLE *io)
{
    return ((uint64_t)io->serial << 32) | (uint32_t)io->index;
}

// Compares the serial and not magic, so unlike knl_net_resolve it also returns a handle that is
// closing. Callers that need an open link must check that themselves.
IO_HANDLE *knl_io_handle_from_word(uint64_t word)
{
    IO_HANDLE *io = knl_net_handle_at((int32_t)(uint32_t)word);
    if (io == nullptr || io->serial != (uint32_t)(word >> 32))
        return nullptr;
    return io;
}

// Anything but exactly eight bytes gives null, as does a word whose handle is gone.
IO_HANDLE *knl_io_handle_from_event_data(const void *data, uint32_t len)
{
    uint64_t word = 0;
    if (data == nullptr || len != sizeof word)
        return nullptr;
    std::memcpy(&word, data, sizeof word);
    return knl_io_handle_from_word(word);
}

void knl_net_listener_insert(IO_HANDLE *listener)
{
    if (listener == nullptr || listener->lis_queue.next != nullptr || knl_net__listeners == listener)
        return;
    listener->lis_queue.prev = nullptr;
    listener->lis_queue.next = knl_net__listeners;
    if (knl_net__listeners != nullptr)
        knl_net__listeners->lis_queue.prev = listener;
    knl_net__listeners = listener;
}

IO_HANDLE *knl_net_first_listener(void)
{
    return knl_net__listeners;
}

IO_HANDLE *knl_net_next_listener(const IO_HANDLE *listener)
{
    return listener != nullptr ? listener->lis_queue.next : nullptr;
}

// Adds an accepted link to the ring that starts and ends at its listener. Inserting A and then B
// into listener L gives L, B, A and back to L, so the newest link comes first. A link that is
// already in a ring is left as it is.
void knl_net_data_queue_insert(IO_HANDLE *listener, IO_HANDLE *link)
{
    if (listener == nullptr || link == nullptr || link->data_queue.next != nullptr)
        return;
    // The first link of a listener: the listener is made a ring of one, so the insertion below
    // needs no special case for an empty ring.
    if (listener->data_queue.next == nullptr) {
        listener->data_queue.next = listener->data_queue.prev = listener;
    }
    // Into the ring right behind the listener.
    IO_HANDLE *n = listener->data_queue.next;
    link->data_queue.prev = listener;
    link->data_queue.next = n;
    n->data_queue.prev = link;
    listener->data_queue.next = link;
    link->type = KNL_NET_TYPE_ACCEPTED;
    link->listl_p = listener;
}

// Returns the layer to its state before start-up, so the next knl_net_first_call reads the
// settings again. Handles still in the table are forgotten, not freed, and their descriptors stay
// open.
void knl_net_test_reset(void)
{
    if (knl_net__table != knl_net__table0)
        std::free(knl_net__table);
    knl_net__table = knl_net__table0;
    knl_net__size = KNL_NET_MAX_HANDLES;
    std::memset(knl_net__table0, 0, sizeof knl_net__table0);
    knl_net__free_hint = 0;
    knl_net__highest = -1;
    knl_net__count = 0;
    knl_net__queue = nullptr;
    knl_net__listeners = nullptr;
    knl_net__started = false;
    knl_net__aux_done = false;
    knl_net__event_mode = false;
    knl_net__sndbuf_logged = knl_net__rcvbuf_logged = false;
    knl_net__reserve = KNL_NET_DEFAULT_RESERVE;
    knl_net__table_full_thr = {};
#ifdef ZEB_FAULT_INJECTION
    knl_link_test_reset();
#endif
}
