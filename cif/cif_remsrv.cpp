// Remote command servers: the links between the user's command servers of
// two nodes, the connect-back that opens them, and the records that travel
// on them (see cif_remsrv.h for the wire and the settings).
//
// Requester side (A, the "servers" root): a request for another node is
// parked under that node's connection; without a connection, a one-time
// token is drawn and the launcher runs `zeb CONNECT <A> /USER= /TOKEN=` on
// the other node, whose command server connects back.  The connect is
// accepted only with a token handed out and not used yet; the parked
// requests are then written, and the responses read back are relayed to
// the command-line programs waiting on this node.
//
// Server side (B, the "clients" root): CONNECT opens the link with the
// token; the requests read from it are queued as requests of another node
// (run with this server's own user's privilege, never DO_COMMAND nor
// anything of UNSUPPORTED mode), and their responses are written back.
//
// Connections live in a small table and are named by 32-bit handles (slot
// and generation): timers and the kernel's completions carry the handle,
// never a pointer, and a late completion for a reused slot finds nothing.
#include "cif/cif_remsrv.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_out.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_n2id.h"
#include "knl/knl_proc.h"
#include "knl/knl_user.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

namespace {

#define CIF_CREATE_EVENT 7u
#define CIF_CONNECT_EVENT 8u
#define CIF_ACCEPT_EVENT 9u
#define CIF_WRITE_EVENT 10u
#define CIF_READ_EVENT 11u
#define CIF_CLOSE_EVENT 12u
#define CIF_DELETE_EVENT 13u
#define CIF_CONNECT_TIMEOUT_EVENT 14u
// Once a second while a link is up: half-received records and commands
// whose node went silent.
#define CIF_LINK_WATCH_EVENT 16u
// A browser link whose answer was not taken within CSV_MESSAGE_TIMEOUT.
#define CIF_BROWSER_TIMEOUT_EVENT 17u

constexpr uint32_t cifrs__slots = 64;
// Requests parked or under way on one connection.
constexpr uint32_t cifrs__max_waiting = 64;
// Responses queued for writing on one connection: a peer that stops
// reading must not take this server's memory with it.
constexpr uint32_t cifrs__max_queued = 4096;
// And at most so many bytes (CSV_WRITE_QUEUE_BYTES): a few large
// responses weigh more than thousands of small ones.
constexpr uint32_t cifrs__default_queue_bytes = 16u * 1024u * 1024u;
constexpr uint32_t cifrs__min_queue_bytes = 64u * 1024u;
constexpr uint32_t cifrs__max_queue_bytes = 1024u * 1024u * 1024u;
// Seconds a record may stay half-received on a link (CSV_MESSAGE_TIMEOUT).
constexpr uint32_t cifrs__default_message_timeout = 30;
// Seconds a command on another node may go without any response
// (CSV_RESPONSE_TIMEOUT): longer than the other node's own wait for its
// ACP, which ends a silent ACP's command there with an answer.
constexpr uint32_t cifrs__default_response_timeout = 900;
constexpr const char *cifrs__default_launcher = "/usr/bin/ssh -o BatchMode=yes";
// Launchers running at once when CSV_MAX_CONNECT_BACKS does not say, and
// the most the setting may allow: each is a remote shell, a child and its
// pipes, and a burst of commands for many nodes must stay a trickle.
constexpr uint32_t cifrs__default_connect_backs = 4;
constexpr uint32_t cifrs__most_connect_backs = 8;
// Connect-backs that may wait for a free launcher; one beyond is refused.
constexpr uint32_t cifrs__max_waiting_connect_backs = 16;
// Seconds between attempts to create the network object after a failure
// (CSV_OBJECT_RETRY, 1..3600).
constexpr uint32_t cifrs__default_object_retry = 30;

enum cifrs__root_t : uint32_t { cifrs__servers = 1, cifrs__clients = 2 };
enum cifrs__state_t : uint32_t {
    cif_no_connection = 0,
    cif_pre_connecting = 1,
    cif_connecting = 2,
    cif_connected = 3,
    cif_closing = 4,
};

struct cifrs__wbuf_t {
    cifrs__wbuf_t *next;
    uint8_t *data;
    uint32_t len;
};

struct cifrs__waiting_t {
    cif_cmd_req_t *req;
    cif_cmd_hdr_t saved; // the request is used only while its header matches
    bool sent;           // written to the link: its node owes it answers
    uint32_t heard;      // uptime second it was sent or last answered
};

struct cifrs__conn_t {
    uint32_t handle; // 0: a free slot
    uint32_t root;
    uint32_t state;
    uint32_t sequence;
    knl_net_handle_t link;
    char node_name[CIF_NODE_NAME_SIZE];
    knl_net_full_id_t node_id;
    knl_net_full_id_t remote_node_id;
    uint32_t child_pid;
    uint32_t connect_tid;
    uint32_t version;
    char token[CIF_CONN_TOKEN_SIZE + 1];
    uint8_t *op_data; // connect or accept data while that operation runs
    cifrs__wbuf_t *wfirst;
    cifrs__wbuf_t *wlast;
    uint32_t queued;
    uint64_t queued_bytes;
    bool writing;
    cifrs__waiting_t waiting[cifrs__max_waiting];
    uint32_t nwaiting;
};

struct cifrs__state_all_t {
    bool registered;
    bool draining; // the server ends: the last responses are being written
    char object[32];
    uint32_t generation;
    uint32_t sequence;
    uint32_t restart_tid;
    zeb_status_t object_failure; // the failure last logged, 0 while the object exists
    uint32_t watch_tid;
    cifrs__conn_t conns[cifrs__slots];
    cif_remsrv_stats_t stats;
};
cifrs__state_all_t cifrs__s;

// ---- the table -------------------------------------------------------------

cifrs__conn_t *cifrs__by_handle(uint32_t handle)
{
    uint32_t slot = handle & 0xFFu;
    if (handle == 0 || slot == 0 || slot > cifrs__slots)
        return nullptr;
    cifrs__conn_t *c = &cifrs__s.conns[slot - 1];
    return c->handle == handle ? c : nullptr;
}

void *cifrs__uhdl(const cifrs__conn_t *c)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(c->handle));
}

cifrs__conn_t *cifrs__from_uhdl(const void *uhdl)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(uhdl);
    return v > 0xFFFFFFFFu ? nullptr : cifrs__by_handle(static_cast<uint32_t>(v));
}

cifrs__conn_t *cifrs__new_conn(uint32_t root)
{
    for (uint32_t i = 0; i < cifrs__slots; i++) {
        cifrs__conn_t *c = &cifrs__s.conns[i];
        if (c->handle != 0)
            continue;
        std::memset(c, 0, sizeof *c);
        cifrs__s.generation = (cifrs__s.generation + 1) & 0xFFFFFFu;
        if (cifrs__s.generation == 0)
            cifrs__s.generation = 1;
        c->handle = (cifrs__s.generation << 8) | (i + 1);
        c->root = root;
        return c;
    }
    return nullptr;
}

void cifrs__free_wbufs(cifrs__conn_t *c)
{
    while (c->wfirst != nullptr) {
        cifrs__wbuf_t *b = c->wfirst;
        c->wfirst = b->next;
        RDM_FREE(env_sbs_cif, b->data);
        RDM_FREE(env_sbs_cif, b);
    }
    c->wlast = nullptr;
    c->queued = 0;
    c->queued_bytes = 0;
    c->writing = false;
}

bool cifrs__link_set(const cifrs__conn_t *c)
{
    return c->link.io_han != 0 || c->link.magic != 0;
}

void cifrs__cancel_timer(cifrs__conn_t *c)
{
    if (c->connect_tid != 0)
        (void)tim_cancel_timer_id(c->connect_tid);
    c->connect_tid = 0;
}

uint32_t cifrs__connect_timeout(void)
{
    const char *v = env_getenv_val("CSV_CONNECT_TIMEOUT");
    long secs = v != nullptr ? std::strtol(v, nullptr, 10) : 300;
    if (secs < 10)
        secs = 10;
    if (secs > 3600)
        secs = 3600;
    return (uint32_t)secs;
}

// A setting of whole seconds (or bytes), brought within [lo, hi]; def
// when unset or not a number.
uint32_t cifrs__setting(const char *name, uint32_t def, uint32_t lo, uint32_t hi)
{
    const char *v = env_getenv_val(name);
    char *end = nullptr;
    long long n = v != nullptr ? std::strtoll(v, &end, 10) : 0;
    if (v == nullptr || end == v)
        return def;
    return n < (long long)lo ? lo : n > (long long)hi ? hi : (uint32_t)n;
}

uint32_t cifrs__message_timeout(void)
{
    return cifrs__setting("CSV_MESSAGE_TIMEOUT", cifrs__default_message_timeout, 1, 3600);
}

uint32_t cifrs__response_timeout(void)
{
    return cifrs__setting("CSV_RESPONSE_TIMEOUT", cifrs__default_response_timeout, 1, 86400);
}

uint32_t cifrs__queue_bytes(void)
{
    return cifrs__setting("CSV_WRITE_QUEUE_BYTES", cifrs__default_queue_bytes, cifrs__min_queue_bytes,
                          cifrs__max_queue_bytes);
}

// Operator-log lines about links that a peer's behaviour causes: the
// first few, then a count.
knl_log_throttle_t cifrs__link_log_thr;

void cifrs__log_link(const char *text)
{
    uint32_t n = knl_log_throttle(&cifrs__link_log_thr);
    if (n == 0)
        return;
    char note[64], line[400];
    std::snprintf(line, sizeof line, "%s%s", text, knl_log_throttle_note(n, note, sizeof note));
    ERR_LOG(ZEB_STS_WITH_SEV(KNL_STS_SYSTEM, ZEB_SEV_W), line);
}

// How many connect-backs may run at once (their launchers alive): a burst
// of commands for many nodes must not start a remote shell for each at the
// same moment.  0 starts none (the commands wait for their time-out).
uint32_t cifrs__max_connect_backs(void)
{
    const char *v = env_getenv_val("CSV_MAX_CONNECT_BACKS");
    if (v == nullptr || v[0] == '\0')
        return cifrs__default_connect_backs;
    long n = std::strtol(v, nullptr, 10);
    return n < 0 ? 0u : n > (long)cifrs__most_connect_backs ? cifrs__most_connect_backs : (uint32_t)n;
}

uint32_t cifrs__connect_backs_waiting(void)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < cifrs__slots; i++)
        if (cifrs__s.conns[i].handle != 0 && cifrs__s.conns[i].root == cifrs__servers &&
            cifrs__s.conns[i].state == cif_pre_connecting)
            n++;
    return n;
}

uint32_t cifrs__launchers_running(void)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < cifrs__slots; i++)
        if (cifrs__s.conns[i].handle != 0 && cifrs__s.conns[i].child_pid != 0)
            n++;
    return n;
}

void cifrs__set_connect_timer(cifrs__conn_t *c)
{
    cifrs__cancel_timer(c);
    uint32_t handle = c->handle;
    (void)tim_set_timer(env_sbs_cif, CIF_CONNECT_TIMEOUT_EVENT, &handle, sizeof handle, cifrs__connect_timeout(),
                        &c->connect_tid);
}

// ---- requests waiting under a connection --------------------------------------

// (Below.)
cif_cmd_req_t *cifrs__waiting_req(cifrs__conn_t *c, uint32_t i);

// Forgets the entries whose request is gone (its program ended).
void cifrs__purge(cifrs__conn_t *c)
{
    for (uint32_t i = 0; i < c->nwaiting;) {
        if (cifrs__waiting_req(c, i) == nullptr) {
            c->waiting[i] = c->waiting[c->nwaiting - 1];
            c->nwaiting--;
        } else {
            i++;
        }
    }
}

// False when the connection has no room for another request.
bool cifrs__park(cifrs__conn_t *c, cif_cmd_req_t *req)
{
    cifrs__purge(c);
    for (uint32_t i = 0; i < c->nwaiting; i++)
        if (c->waiting[i].req == req)
            return true;
    if (c->nwaiting >= cifrs__max_waiting)
        return false;
    c->waiting[c->nwaiting].req = req;
    c->waiting[c->nwaiting].saved = req->header;
    c->waiting[c->nwaiting].sent = false;
    c->waiting[c->nwaiting].heard = 0;
    c->nwaiting++;
    return true;
}

void cifrs__unpark(cifrs__conn_t *c, uint32_t i)
{
    c->waiting[i] = c->waiting[c->nwaiting - 1];
    c->nwaiting--;
}

// The request of waiting entry i while it is still the one parked.
cif_cmd_req_t *cifrs__waiting_req(cifrs__conn_t *c, uint32_t i)
{
    return cifcomserv_req_still_valid(&c->waiting[i].saved, c->waiting[i].req);
}

// Ends every request under the connection: its node could not be reached.
void abort_cmds_for_failed_link(cifrs__conn_t *c)
{
    while (c->nwaiting > 0) {
        cif_cmd_req_t *req = cifrs__waiting_req(c, c->nwaiting - 1);
        c->nwaiting--;
        if (req == nullptr)
            continue;
        (void)cif_signal_for_req(req, ZEB_STS_ERRACCNOD, {static_cast<const char *>(c->node_name)});
        cifcomserv_send_final_reply_r(req, "");
    }
}

void cifrs__fail_conn(cifrs__conn_t *c)
{
    cifrs__cancel_timer(c);
    if (c->root == cifrs__servers)
        abort_cmds_for_failed_link(c);
    else
        cifcomserv_drop_conn_requests(c->handle);
    c->state = cif_no_connection;
    c->token[0] = '\0';
    evt_stop_dispatch();
}

void cifrs__close(cifrs__conn_t *c)
{
    if (!cifrs__link_set(c) || c->state == cif_closing)
        return;
    c->state = cif_closing;
    knl_net_close_link(c->link.io_han, c->link.magic, CIF_CLOSE_EVENT, env_sbs_cif, cifrs__uhdl(c));
}

// ---- writing --------------------------------------------------------------

void cifrs__write_next(cifrs__conn_t *c)
{
    if (c->writing || c->wfirst == nullptr || !cifrs__link_set(c))
        return;
    c->writing = true;
    knl_net_write(c->link.io_han, c->link.magic, c->wfirst->data, (int32_t)c->wfirst->len, CIF_WRITE_EVENT,
                  env_sbs_cif, cifrs__uhdl(c));
}

// Queues a block (taken over) on the connection.
void cif_net_write(cifrs__conn_t *c, uint8_t *data, uint32_t len)
{
    auto *b = static_cast<cifrs__wbuf_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifrs__wbuf_t)));
    // Responses only: the requests a link carries are bounded already by
    // the commands that may wait on it.
    const uint64_t cap = c->root == cifrs__clients ? cifrs__queue_bytes() : UINT64_MAX;
    if (b == nullptr || c->queued >= cifrs__max_queued || c->queued_bytes + len > cap) {
        // A record left out would leave its command waiting for ever (a
        // final response, say): a peer that takes no more loses the link,
        // and the commands on it end as for any lost link.
        char why[160];
        if (b == nullptr)
            std::snprintf(why, sizeof why, "no memory for another record");
        else if (c->queued >= cifrs__max_queued)
            std::snprintf(why, sizeof why, "%u records wait to be written", (unsigned)c->queued);
        else
            std::snprintf(why, sizeof why, "%llu bytes wait to be written, at most %llu",
                          (unsigned long long)c->queued_bytes + len, (unsigned long long)cap);
        char text[300];
        std::snprintf(text, sizeof text, "link to node %s closed: it takes no more (%s)", c->node_name, why);
        ZEB_TRACE(env_sbs_cif, "%s", text);
        cifrs__log_link(text);
        if (b != nullptr)
            RDM_FREE(env_sbs_cif, b);
        RDM_FREE(env_sbs_cif, data);
        cifrs__s.stats.overflows++;
        cifrs__close(c);
        return;
    }
    b->data = data;
    b->len = len;
    if (c->wlast != nullptr)
        c->wlast->next = b;
    else
        c->wfirst = b;
    c->wlast = b;
    c->queued++;
    c->queued_bytes += len;
    cifrs__write_next(c);
}

void cifrs__send_request(cifrs__conn_t *c, cif_cmd_req_t *req)
{
    auto *block = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_cif, sizeof(cif_cmd_req_t)));
    if (block == nullptr)
        return;
    uint32_t len = cifremsrv_encode_request(req, block, sizeof(cif_cmd_req_t));
    if (len == 0) {
        RDM_FREE(env_sbs_cif, block);
        return;
    }
    ZEB_TRACE(env_sbs_cif, "writing request of %u bytes to node %s", (unsigned)len, c->node_name);
    // From now on the node owes this request its answers.
    for (uint32_t i = 0; i < c->nwaiting; i++)
        if (c->waiting[i].req == req) {
            c->waiting[i].sent = true;
            c->waiting[i].heard = tim_get_uptime();
        }
    cif_net_write(c, block, len);
}

void cifrs__start_read(cifrs__conn_t *c)
{
    knl_net_read(c->link.io_han, c->link.magic, CIF_READ_EVENT, env_sbs_cif, cifrs__uhdl(c));
}

// ---- the connect-back -----------------------------------------------------------

bool cifrs__plain(const char *s, size_t max)
{
    size_t n = std::strlen(s);
    if (n == 0 || n > max || s[0] == '-')
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)s[i];
        if (!(std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-'))
            return false;
    }
    return true;
}

void cifrs__user_name(char *buf, size_t size)
{
    char user[256] = "";
    knl_get_user_name((uint32_t)getuid(), user, sizeof user);
    std::snprintf(buf, size, "%.32s", user);
}

// Starts the launcher.  A connect-back that waited for a free launcher
// keeps the timer it got when its first command came (keep_timer): the
// commands waiting for it keep their time-out.
zeb_status_t cifrs__connect_back(cifrs__conn_t *c, bool keep_timer)
{
    uint8_t raw[CIF_CONN_TOKEN_SIZE / 2];
    if (!zeb_sts_ok(knl_random_bytes(raw, sizeof raw)))
        return ZEB_STS_CHLDERR;
    for (uint32_t i = 0; i < sizeof raw; i++)
        std::snprintf(c->token + 2 * i, 3, "%02x", (unsigned)raw[i]);
    char user[40];
    cifrs__user_name(user, sizeof user);
    const char *own = cifutil_own_node_name();
    const char *program = env_getenv_val("CSV_REMOTE_PROGRAM");
    if (program == nullptr || program[0] == '\0')
        program = "zeb";
    const char *launcher = env_getenv_val("CSV_LAUNCHER");
    if (launcher == nullptr || launcher[0] == '\0')
        launcher = cifrs__default_launcher;
    char user_q[64], token_q[64];
    std::snprintf(user_q, sizeof user_q, "/USER=%s", user);
    std::snprintf(token_q, sizeof token_q, "/TOKEN=%s", c->token);
    const char *words[] = {program, "CONNECT", own, user_q, token_q};
    char text[4096];
    const char *argv[KNL_PROC_MAX_ARGS + 1];
    if (!cifrs__plain(user, 32) ||
        !zeb_sts_ok(cifremsrv_build_launcher_argv(launcher, c->node_name, words, 5, text, sizeof text, argv,
                                                  KNL_PROC_MAX_ARGS + 1))) {
        ZEB_TRACE(env_sbs_cif, "connect-back to %s: launcher, node or user name refused", c->node_name);
        c->token[0] = '\0';
        return ZEB_STS_CHLDERR;
    }
    c->state = cif_connecting;
    if (!keep_timer || c->connect_tid == 0)
        cifrs__set_connect_timer(c);
    knl_pid_t pid = 0;
    if (!zeb_sts_ok(knl_exec_child_argv(KNL_CHILD_KIND_RSH, argv, &pid)) || pid == 0) {
        cifrs__cancel_timer(c);
        c->token[0] = '\0';
        c->state = cif_no_connection;
        return ZEB_STS_CHLDERR;
    }
    c->child_pid = (uint32_t)pid;
    ZEB_TRACE(env_sbs_cif, "connect-back to %s started: child %u, now %u running", c->node_name, (unsigned)pid,
              (unsigned)cifrs__launchers_running());
    return ZEB_STS_OK;
}

// Starts the connect-backs that wait for a free launcher, oldest first,
// while there is room.  One that cannot start ends its commands.
void cifrs__start_waiting_connect_backs(void)
{
    for (;;) {
        if (cifrs__launchers_running() >= cifrs__max_connect_backs())
            return;
        cifrs__conn_t *next = nullptr;
        for (uint32_t i = 0; i < cifrs__slots; i++) {
            cifrs__conn_t *c = &cifrs__s.conns[i];
            if (c->handle != 0 && c->root == cifrs__servers && c->state == cif_pre_connecting &&
                (next == nullptr || (int32_t)(c->sequence - next->sequence) < 0))
                next = c;
        }
        if (next == nullptr)
            return;
        ZEB_TRACE(env_sbs_cif, "starting the waiting connect-back to %s", next->node_name);
        if (!zeb_sts_ok(cifrs__connect_back(next, true)))
            cifrs__fail_conn(next);
    }
}

// ---- the link watch ----------------------------------------------------------------

bool cifrs__any_link_up(void)
{
    for (uint32_t i = 0; i < cifrs__slots; i++)
        if (cifrs__s.conns[i].handle != 0 && cifrs__s.conns[i].state == cif_connected)
            return true;
    return false;
}

// Keeps the once-a-second watch running while some link is up.
void cifrs__arm_watch(void)
{
    if (cifrs__s.watch_tid != 0 || !cifrs__any_link_up())
        return;
    (void)tim_set_timer(env_sbs_cif, CIF_LINK_WATCH_EVENT, nullptr, 0, 1, &cifrs__s.watch_tid);
}

// A record that stays half-received holds the link and its read buffer:
// the link is closed, and its commands end as for any lost link (those
// waiting here are told why first).
void cifrs__watch_partial(cifrs__conn_t *c, uint32_t limit_secs)
{
    int64_t ms = knl_net_read_partial_ms(c->link.io_han, c->link.magic);
    if (ms < (int64_t)limit_secs * 1000)
        return;
    char text[300];
    std::snprintf(text, sizeof text, "link to node %s closed: a record from it stayed half-received for %u seconds",
                  c->node_name, (unsigned)limit_secs);
    ZEB_TRACE(env_sbs_cif, "%s", text);
    cifrs__log_link(text);
    cifrs__s.stats.read_timeouts++;
    if (c->root == cifrs__servers) {
        std::strncat(text, "\n", sizeof text - std::strlen(text) - 1);
        for (uint32_t i = 0; i < c->nwaiting; i++) {
            cif_cmd_req_t *req = cifrs__waiting_req(c, i);
            if (req != nullptr)
                cifcomserv_send_text_r(req, text);
        }
    }
    cifrs__close(c);
}

// A command sent on a link whose node says nothing more for it: the node
// took it and went silent (stopped, stuck, or not a command server at
// all).  The command ends; what the node may still send for it is dropped,
// as it matches no waiting request.
void cifrs__watch_silence(cifrs__conn_t *c, uint32_t limit_secs)
{
    const uint32_t now = tim_get_uptime();
    for (uint32_t i = 0; i < c->nwaiting;) {
        cif_cmd_req_t *req = cifrs__waiting_req(c, i);
        if (req == nullptr) {
            cifrs__unpark(c, i);
            continue;
        }
        if (!c->waiting[i].sent || now - c->waiting[i].heard < limit_secs) {
            i++;
            continue;
        }
        ZEB_TRACE(env_sbs_cif, "node %s gave no answer in %u seconds", c->node_name, (unsigned)limit_secs);
        cifrs__s.stats.response_timeouts++;
        cifrs__unpark(c, i);
        char text[200];
        std::snprintf(text, sizeof text, "node %s did not answer within %u seconds\n", c->node_name,
                      (unsigned)limit_secs);
        cifcomserv_send_text_r(req, text);
        (void)cif_signal_for_req(req, ZEB_STS_ERRACCNOD, {static_cast<const char *>(c->node_name)});
        cifcomserv_send_final_reply_r(req, "");
        evt_stop_dispatch();
    }
}

void cifrs__link_watch(uint32_t, uint32_t, void *, uint32_t)
{
    cifrs__s.watch_tid = 0;
    if (!cifrs__s.registered || cifrs__s.draining)
        return;
    const uint32_t message_secs = cifrs__message_timeout();
    const uint32_t response_secs = cifrs__response_timeout();
    for (uint32_t i = 0; i < cifrs__slots; i++) {
        cifrs__conn_t *c = &cifrs__s.conns[i];
        if (c->handle == 0 || c->state != cif_connected || !cifrs__link_set(c))
            continue;
        if (c->root == cifrs__servers)
            cifrs__watch_silence(c, response_secs);
        cifrs__watch_partial(c, message_secs);
    }
    cifrs__arm_watch();
}

// ---- event handlers ---------------------------------------------------------------

bool cifrs__event(void *data, uint32_t len, knl_net_evtblk_t *ev)
{
    if (data == nullptr || len < sizeof *ev)
        return false;
    std::memcpy(ev, data, sizeof *ev);
    return true;
}

void cifrs__reject(const knl_net_evtblk_t &ev, const char *why)
{
    ZEB_TRACE(env_sbs_cif, "%s", why);
    (void)knl_net_reject_req(ev.knlhdl.io_han, ev.knlhdl.magic, nullptr, 0);
}

// A browser's link (its first bytes were "GET "): the pages are not built,
// so every request gets the same short answer and the link ends once it is
// written.  The link layer has taken the request head whole (bounded in
// size, and in time by the connect-data time-out); a browser that does not
// take the answer loses the link after CSV_MESSAGE_TIMEOUT seconds, so no
// such link stays.
void cifrs__answer_browser(knl_net_handle_t link)
{
    static const char body[] = "The web pages of this node are not available yet.\n";
    char answer[256];
    int n = std::snprintf(answer, sizeof answer,
                          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                          "Content-Length: %u\r\nConnection: close\r\n\r\n%s",
                          (unsigned)(sizeof body - 1), body);
    ZEB_TRACE(env_sbs_cif, "browser link answered: pages are not available yet");
    // The answer is copied; its written end drops the link.
    (void)knl_net_reject_req(link.io_han, link.magic, answer, n);
    (void)tim_set_timer(env_sbs_cif, CIF_BROWSER_TIMEOUT_EVENT, &link, sizeof link, cifrs__message_timeout(), nullptr);
}

// 22/17: the answer to a browser is still not taken; a link that is gone
// already (the usual case) is not found by its handle.
void cifrs__browser_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_handle_t link{};
    if (data == nullptr || len != sizeof link)
        return;
    std::memcpy(&link, data, sizeof link);
    knl_net_drop_link(link.io_han, link.magic);
}

// 22/7: a connect on this server's object (requester side).
void cif_create_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (!cifrs__event(data, len, &ev))
        return;
    if (ev.ev_type != 0) {
        cifrs__answer_browser(ev.knlhdl);
        return;
    }
    if (!zeb_sts_ok(ev.status)) {
        ZEB_TRACE(env_sbs_cif, "create event status %s", err_get_code_text(ev.status));
        return;
    }
    cif_conn_rec_t rec;
    char token[CIF_CONN_TOKEN_SIZE + 1] = "";
    uint32_t v = cifremsrv_decode_connect_data(ev.datptr, ev.datlen < 0 ? 0u : (uint32_t)ev.datlen, &rec, token);
    if (v != cif_wire_ok) {
        cifrs__s.stats.bad_connect_data++;
        cifrs__s.stats.unsolicited++;
        cifrs__reject(ev, v == cif_wire_short || v == cif_wire_long ? "WRONG LENGTH connect request ignored"
                                                                     : "UNRECOGNIZABLE connect request ignored");
        return;
    }
    cifrs__conn_t *c = nullptr;
    for (uint32_t i = 0; i < cifrs__slots && c == nullptr; i++) {
        cifrs__conn_t *x = &cifrs__s.conns[i];
        if (x->handle == 0 || x->root != cifrs__servers || x->state != cif_connecting || x->token[0] == '\0')
            continue;
        // Every byte compared: the time taken tells nothing of the token.
        unsigned diff = 0;
        for (uint32_t k = 0; k < CIF_CONN_TOKEN_SIZE; k++)
            diff |= (unsigned)(x->token[k] ^ token[k]);
        if (diff == 0)
            c = x;
    }
    if (c == nullptr) {
        cifrs__s.stats.unsolicited++;
        cifrs__reject(ev, "UNSOLICITED CONNECTION: reject it");
        return;
    }
    // The token travels on the other node's command line, where others
    // may read it: it counts only from an address of the node it was sent
    // to.  A connect from elsewhere is refused and leaves the token for
    // the node itself.
    if (!zeb_sts_ok(knl_net_check_partner(ev.knlhdl.io_han, ev.knlhdl.magic, nullptr, &c->node_id))) {
        cifrs__s.stats.wrong_address++;
        cifrs__reject(ev, "connect with the token of node from another address: reject it");
        return;
    }
    // The token is spent.
    std::memset(c->token, 0, sizeof c->token);
    c->remote_node_id = rec.node_id;
    c->link = ev.knlhdl;
    c->version = rec.version;
    c->state = cif_connected;
    cifrs__cancel_timer(c);
    ZEB_TRACE(env_sbs_cif, "remote_server connection created for node %s", c->node_name);
    auto *acc = static_cast<cif_conn_rec_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cif_conn_rec_t)));
    if (acc == nullptr) {
        cifrs__close(c);
        return;
    }
    knl_net_get_my_full_id(&acc->node_id);
    acc->version = CIF_HDR_VERSION;
    if (c->op_data != nullptr)
        RDM_FREE(env_sbs_cif, c->op_data);
    c->op_data = reinterpret_cast<uint8_t *>(acc);
    (void)knl_net_accept_req(c->link.io_han, c->link.magic, acc, (int32_t)sizeof *acc, CIF_ACCEPT_EVENT, env_sbs_cif,
                             cifrs__uhdl(c));
}

// 22/9: the accept data went out (requester side).
void cif_accept_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (!cifrs__event(data, len, &ev) || ev.ev_type != 0)
        return;
    cifrs__conn_t *c = cifrs__from_uhdl(ev.usrhdl);
    if (c == nullptr)
        return;
    if (c->op_data != nullptr)
        RDM_FREE(env_sbs_cif, c->op_data);
    c->op_data = nullptr;
    if (zeb_sts_ok(ev.status)) {
        cifrs__start_read(c);
        cifrs__arm_watch();
        ZEB_TRACE(env_sbs_cif, "Reactivating commands for newly connected node %s", c->node_name);
        for (uint32_t i = 0; i < c->nwaiting;) {
            cif_cmd_req_t *req = cifrs__waiting_req(c, i);
            if (req == nullptr) {
                cifrs__unpark(c, i);
                continue;
            }
            cifrs__send_request(c, req);
            i++;
        }
        return;
    }
    if (ev.status == KNL_STS_CLOSING)
        return;
    ZEB_TRACE(env_sbs_cif, "accept FAILED status %s", err_get_code_text(ev.status));
    cifrs__close(c);
}

// 22/8: the connect-back completed (server side).
void cif_connect_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (!cifrs__event(data, len, &ev))
        return;
    cifrs__conn_t *c = cifrs__from_uhdl(ev.usrhdl);
    if (c == nullptr) {
        if (zeb_sts_ok(ev.status))
            knl_net_drop_link(ev.knlhdl.io_han, ev.knlhdl.magic);
        return;
    }
    if (c->op_data != nullptr)
        RDM_FREE(env_sbs_cif, c->op_data);
    c->op_data = nullptr;
    cif_conn_rec_t rec;
    uint32_t v = zeb_sts_ok(ev.status) ? cifremsrv_decode_accept_data(
                                             ev.datptr, ev.datlen < 0 ? 0u : (uint32_t)ev.datlen, &rec)
                                       : cif_wire_short;
    if (!zeb_sts_ok(ev.status) || v != cif_wire_ok) {
        if (zeb_sts_ok(ev.status)) {
            // A link that answers with something else is no command server.
            knl_net_drop_link(ev.knlhdl.io_han, ev.knlhdl.magic);
            cifrs__s.stats.bad_connect_data++;
        }
        const char *text = zeb_sts_ok(ev.status) ? "the node's answer is not a command server's"
                                                 : err_get_message_text(ev.status, nullptr);
        const char *comma = text != nullptr ? std::strchr(text, ',') : nullptr;
        if (comma != nullptr) {
            text = comma + 1;
            while (*text == ' ')
                text++;
        }
        ZEB_TRACE(env_sbs_cif, "connect FAILED status %s", err_get_code_text(ev.status));
        for (uint32_t i = 0; i < c->nwaiting; i++) {
            cif_cmd_req_t *req = cifrs__waiting_req(c, i);
            if (req != nullptr) {
                (void)cif_signal_for_req(req, ZEB_STS_CONREMNODF, {text != nullptr ? text : "connect failed"});
                cifcomserv_send_final_reply_r(req, "");
            }
        }
        c->nwaiting = 0;
        c->state = cif_no_connection;
        c->link = knl_net_handle_t{};
        cifrs__cancel_timer(c);
        evt_stop_dispatch();
        return;
    }
    cifrs__cancel_timer(c);
    c->link = ev.knlhdl;
    c->remote_node_id = rec.node_id;
    c->version = rec.version;
    c->state = cif_connected;
    ZEB_TRACE(env_sbs_cif, "Connected to %s", c->node_name);
    cifrs__start_read(c);
    cifrs__arm_watch();
    for (uint32_t i = 0; i < c->nwaiting; i++) {
        cif_cmd_req_t *req = cifrs__waiting_req(c, i);
        if (req != nullptr) {
            ZEB_TRACE(env_sbs_cif, "completing connect command");
            cifcomserv_send_final_reply_r(req, "");
        }
    }
    c->nwaiting = 0;
    evt_stop_dispatch();
}

void cifrs__link_failed(cifrs__conn_t *c, zeb_status_t status, const char *what)
{
    if (status == KNL_STS_LINKFAIL) {
        ZEB_TRACE(env_sbs_cif, "Closing failed connection (%s)", what);
        cifrs__close(c);
    } else if (status != KNL_STS_CLOSING) {
        ZEB_TRACE(env_sbs_cif, "%s FAILED status %s", what, err_get_code_text(status));
        cifrs__close(c);
    }
}

// A response read from the server side (requester side).
void cifrs__handle_response(cifrs__conn_t *c, const void *data, uint32_t len)
{
    cif_cmd_rsp_t head;
    const uint8_t *body = nullptr;
    if (cifremsrv_decode_response(data, len, &head, &body) != cif_wire_ok) {
        cifrs__s.stats.bad_responses++;
        ZEB_TRACE(env_sbs_cif, "read unexpected type or length too short (%u bytes)", (unsigned)len);
        return;
    }
    // Only a request that went to this node on this connection.
    cif_cmd_req_t *req = nullptr;
    uint32_t at = 0;
    for (uint32_t i = 0; i < c->nwaiting && req == nullptr; i++) {
        cif_cmd_req_t *r = cifrs__waiting_req(c, i);
        const cif_cmd_hdr_t &h = c->waiting[i].saved;
        if (r != nullptr && h.request_id[0] == head.header.request_id[0] &&
            h.request_id[1] == head.header.request_id[1] && h.rq_pid == head.header.rq_pid &&
            std::strncmp(h.sr_node_name, head.header.sr_node_name, CIF_NODE_NAME_SIZE) == 0) {
            req = r;
            at = i;
        }
    }
    if (req == nullptr) {
        cifrs__s.stats.bad_responses++;
        ZEB_TRACE(env_sbs_cif, "failed to find any corresponding request for this reponse");
        return;
    }
    if (head.header.version != CIF_HDR_VERSION)
        ZEB_TRACE(env_sbs_cif, "version mismatch: %u != %u", (unsigned)head.header.version,
                  (unsigned)CIF_HDR_VERSION);
    c->waiting[at].heard = tim_get_uptime();
    // The head is the request's own as this node sent it.
    head.header = req->header;
    cifcomserv_send_reply_r(req, &head, body, head.data_len);
    if (head.reply_code == cif_rsp_final) {
        cifrs__unpark(c, at);
        (void)cifcomserv_delete_cmd_req(req);
        evt_stop_dispatch();
    }
}

// A request read from the requester side (server side).
void cifrs__handle_request(cifrs__conn_t *c, const void *data, uint32_t len)
{
    auto *req = static_cast<cif_cmd_req_t *>(RDM_MALLOC(env_sbs_cif, sizeof(cif_cmd_req_t)));
    if (req == nullptr)
        return;
    uint32_t v = cifremsrv_decode_request(data, len, req);
    // A request may name this node only: a server does not relay a peer's
    // request to a third node.
    if (v == cif_wire_ok && cifcsrv_remote_node(req->header.sr_node_name) != 0)
        v = cif_wire_code;
    if (v != cif_wire_ok) {
        cifrs__s.stats.bad_requests++;
        ZEB_TRACE(env_sbs_cif, "request from node %s dropped: verdict %u (%u bytes)", c->node_name, (unsigned)v,
                  (unsigned)len);
    } else if (cifcomserv_take_remote_request(req, c->handle) != 0) {
        evt_stop_dispatch();
    }
    RDM_FREE(env_sbs_cif, req);
}

// 22/11
void cif_read_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (!cifrs__event(data, len, &ev))
        return;
    cifrs__conn_t *c = cifrs__from_uhdl(ev.usrhdl);
    if (c == nullptr)
        return;
    if (!zeb_sts_ok(ev.status)) {
        cifrs__link_failed(c, ev.status, "read");
        return;
    }
    uint32_t n = ev.datlen < 0 ? 0u : (uint32_t)ev.datlen;
    if (c->root == cifrs__servers)
        cifrs__handle_response(c, ev.datptr, n);
    else
        cifrs__handle_request(c, ev.datptr, n);
    // The handlers may have closed it.
    c = cifrs__from_uhdl(ev.usrhdl);
    if (c != nullptr && c->state == cif_connected)
        cifrs__start_read(c);
}

// 22/10
void cif_write_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (!cifrs__event(data, len, &ev) || ev.ev_type != 0)
        return;
    cifrs__conn_t *c = cifrs__from_uhdl(ev.usrhdl);
    if (c == nullptr)
        return;
    c->writing = false;
    if (!zeb_sts_ok(ev.status)) {
        cifrs__free_wbufs(c);
        cifrs__link_failed(c, ev.status, "write");
        return;
    }
    if (c->wfirst != nullptr) {
        cifrs__wbuf_t *b = c->wfirst;
        c->wfirst = b->next;
        if (c->wfirst == nullptr)
            c->wlast = nullptr;
        c->queued--;
        c->queued_bytes -= b->len;
        RDM_FREE(env_sbs_cif, b->data);
        RDM_FREE(env_sbs_cif, b);
    }
    cifrs__write_next(c);
    if (cifrs__s.draining && c->wfirst == nullptr)
        evt_stop_dispatch();
}

// 22/12
void cif_close_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (!cifrs__event(data, len, &ev) || ev.ev_type != 0)
        return;
    cifrs__conn_t *c = cifrs__from_uhdl(ev.usrhdl);
    if (c == nullptr)
        return;
    ZEB_TRACE(env_sbs_cif, "connection to node %s closed", c->node_name);
    c->link = knl_net_handle_t{};
    cifrs__free_wbufs(c);
    cifrs__fail_conn(c);
}

// 22/13
void cif_delete_handler(uint32_t, uint32_t, void *, uint32_t)
{
    ZEB_TRACE(env_sbs_cif, "network object deleted");
}

// 22/14: a connect-back that took too long.
void cif_connect_timeout_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (cifrs__s.draining)
        evt_stop_dispatch();
    if (data == nullptr || len != sizeof(uint32_t))
        return;
    uint32_t handle = 0;
    std::memcpy(&handle, data, sizeof handle);
    cifrs__conn_t *c = cifrs__by_handle(handle);
    if (c == nullptr)
        return;
    c->connect_tid = 0;
    if (c->state == cif_connected)
        return;
    ZEB_TRACE(env_sbs_cif, "connect timeout for node %s", c->node_name);
    if (c->root == cifrs__clients) {
        // A CONNECT that the other node never answered: the link under way
        // goes without a completion, the record with it (a late completion
        // finds no connection), and its commands end.
        if (c->state == cif_connecting && cifrs__link_set(c))
            knl_net_drop_link(c->link.io_han, c->link.magic);
        for (uint32_t i = 0; i < c->nwaiting; i++) {
            cif_cmd_req_t *req = cifrs__waiting_req(c, i);
            if (req != nullptr) {
                (void)cif_signal_for_req(req, ZEB_STS_CONREMNODF, {"the node did not answer in time"});
                cifcomserv_send_final_reply_r(req, "");
            }
        }
        if (c->state == cif_connecting) {
            cifcomserv_drop_conn_requests(c->handle);
            cifrs__free_wbufs(c);
            if (c->op_data != nullptr)
                RDM_FREE(env_sbs_cif, c->op_data);
            std::memset(c, 0, sizeof *c);
        }
        evt_stop_dispatch();
        return;
    }
    bool launcher = c->child_pid != 0;
    if (launcher)
        (void)kill((pid_t)c->child_pid, SIGKILL);
    c->child_pid = 0;
    if (cifrs__link_set(c))
        cifrs__close(c);
    cifrs__fail_conn(c);
    if (launcher)
        cifrs__start_waiting_connect_backs();
}

void cifrs__restart_net(uint32_t, uint32_t, void *, uint32_t);

uint32_t cifrs__object_retry(void)
{
    return (uint32_t)env_atoi_getenv("CSV_OBJECT_RETRY", (int32_t)cifrs__default_object_retry, 1, 3600);
}

// The object is tried again until it exists.  The operator log hears of a
// failure once, and again only when the reason changes; and once when the
// object exists after all.  A port held by something else for hours would
// otherwise write a line every period.
void cifrs__create_object(void)
{
    zeb_status_t sts = knl_net_create_object(cifrs__s.object, CIF_CREATE_EVENT, env_sbs_cif, nullptr);
    if (zeb_sts_ok(sts)) {
        if (cifrs__s.object_failure != 0) {
            char line[128];
            std::snprintf(line, sizeof line, "network object %s created; commands from other nodes are taken again",
                          cifrs__s.object);
            ERR_LOG(ZEB_STS_WITH_SEV(KNL_STS_SYSTEM, ZEB_SEV_I), line);
        }
        cifrs__s.object_failure = 0;
        return;
    }
    ZEB_TRACE(env_sbs_cif, "network object %s: %s", cifrs__s.object, err_get_code_text(sts));
    cifrs__s.stats.object_failures++;
    if (sts != cifrs__s.object_failure) {
        cifrs__s.object_failure = sts;
        (void)ERR_LOG(ZEB_STS_OBJNOTDECL);
    }
    (void)tim_set_timer(env_sbs_cif, 18u, nullptr, 0, cifrs__object_retry(), &cifrs__s.restart_tid);
}

void cifrs__restart_net(uint32_t, uint32_t, void *, uint32_t)
{
    cifrs__s.restart_tid = 0;
    cifrs__create_object();
}

cifrs__conn_t *cifrs__find(uint32_t root, const knl_net_full_id_t *id, const char *name)
{
    cifrs__conn_t *found = nullptr;
    for (uint32_t i = 0; i < cifrs__slots; i++) {
        cifrs__conn_t *c = &cifrs__s.conns[i];
        if (c->handle == 0 || c->root != root)
            continue;
        bool same = cifutil_same_node(&c->node_id, id) != 0 || strcasecmp(c->node_name, name) == 0;
        if (!same)
            continue;
        if (found == nullptr || (found->state != cif_connected && c->state == cif_connected))
            found = c;
    }
    return found;
}

} // namespace

// ---- the wire ------------------------------------------------------------------

namespace {
bool cifrs__ends(const char *field, size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}
} // namespace

uint32_t cifremsrv_decode_request(const void *data, uint32_t len, cif_cmd_req_t *out)
{
    std::memset(out, 0, sizeof *out);
    if (data == nullptr || len < CIF_REQ_FIXED_SIZE + 1)
        return cif_wire_short;
    if (len > sizeof(cif_cmd_req_t))
        return cif_wire_long;
    std::memcpy(out, data, len);
    const cif_cmd_hdr_t &h = out->header;
    if (h.version != CIF_HDR_VERSION && h.version != CIF_HDR_VERSION_OLD)
        return cif_wire_version;
    if (!cifrs__ends(h.rq_node_name, sizeof h.rq_node_name) || !cifrs__ends(h.sr_node_name, sizeof h.sr_node_name) ||
        !cifrs__ends(out->cmd_dev, sizeof out->cmd_dev) || !cifrs__ends(out->default_dir, sizeof out->default_dir) ||
        !cifrs__ends(out->command, len - CIF_REQ_FIXED_SIZE))
        return cif_wire_unterminated;
    if (out->request_code > cif_req_sample_multi)
        return cif_wire_code;
    if (h.rq_ipchdl == 0)
        return cif_wire_code;
    return cif_wire_ok;
}

uint32_t cifremsrv_encode_request(const cif_cmd_req_t *req, void *out, uint32_t size)
{
    const void *nul = std::memchr(req->command, '\0', CIF_CMD_SIZE);
    if (nul == nullptr || size < sizeof(cif_cmd_req_t))
        return 0;
    size_t n = static_cast<const char *>(nul) - req->command;
    // A command that fits the 5000-byte field travels as the whole record
    // of that size; a longer one cut after its NUL.
    uint32_t len = n + 1 <= CIF_CMD_SIZE_5000 ? CIF_REQ_5000_MSG_LEN : (uint32_t)(CIF_REQ_FIXED_SIZE + n + 1);
    std::memset(out, 0, len);
    std::memcpy(out, req, CIF_REQ_FIXED_SIZE + n + 1);
    auto *r = static_cast<cif_cmd_req_t *>(out);
    r->latest_error_code = ZEB_STS_OK;
    return len;
}

uint32_t cifremsrv_decode_response(const void *data, uint32_t len, cif_cmd_rsp_t *head, const uint8_t **body)
{
    std::memset(head, 0, sizeof *head);
    *body = nullptr;
    if (data == nullptr || len < CIF_NET_RSP_HEAD_LEN)
        return cif_wire_short;
    if (len > KNL_LINK_MAX_MSG)
        return cif_wire_long;
    cif_net_cmd_rsp_t net;
    std::memcpy(&net, data, sizeof net);
    if (net.version != CIF_NET_RSP_VERSION)
        return cif_wire_version;
    if (net.rsp_len != len - CIF_NET_RSP_HEAD_LEN)
        return cif_wire_length;
    if (net.reply_code > cif_rsp_final)
        return cif_wire_code;
    if (!cifrs__ends(net.header.rq_node_name, CIF_NODE_NAME_SIZE) ||
        !cifrs__ends(net.header.sr_node_name, CIF_NODE_NAME_SIZE))
        return cif_wire_unterminated;
    const uint8_t *b = static_cast<const uint8_t *>(data) + CIF_NET_RSP_HEAD_LEN;
    // Texts travel with their NUL; samples are counted bytes.
    if (net.reply_code != cif_rsp_sample && net.rsp_len > 0 && b[net.rsp_len - 1] != '\0')
        return cif_wire_unterminated;
    head->header = net.header;
    head->rsp_sts = net.rsp_sts;
    head->reply_code = net.reply_code;
    head->data_len = net.rsp_len;
    *body = b;
    return cif_wire_ok;
}

uint32_t cifremsrv_encode_response(const cif_cmd_rsp_t *head, const void *data, uint32_t data_len, uint8_t **out)
{
    *out = nullptr;
    if (data_len > KNL_LINK_MAX_MSG - CIF_NET_RSP_HEAD_LEN)
        return 0;
    uint32_t len = CIF_NET_RSP_HEAD_LEN + data_len;
    auto *block = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_cif, len));
    if (block == nullptr)
        return 0;
    cif_net_cmd_rsp_t net;
    std::memset(&net, 0, sizeof net);
    net.version = CIF_NET_RSP_VERSION;
    net.header = head->header;
    net.rsp_sts = head->rsp_sts;
    net.reply_code = head->reply_code;
    net.rsp_len = data_len;
    std::memcpy(block, &net, sizeof net);
    if (data_len > 0)
        std::memcpy(block + CIF_NET_RSP_HEAD_LEN, data, data_len);
    *out = block;
    return len;
}

uint32_t cifremsrv_decode_connect_data(const void *data, uint32_t len, cif_conn_rec_t *rec, char *token)
{
    std::memset(rec, 0, sizeof *rec);
    token[0] = '\0';
    if (data == nullptr || len < sizeof(cif_conn_data_t))
        return cif_wire_short;
    if (len > sizeof(cif_conn_data_t))
        return cif_wire_long;
    cif_conn_data_t cd;
    std::memcpy(&cd, data, sizeof cd);
    if (cd.rec.version < CIF_CONN_REC_MIN_VERSION)
        return cif_wire_version;
    for (uint32_t i = 0; i < CIF_CONN_TOKEN_SIZE; i++) {
        char ch = cd.token[i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
            return cif_wire_token;
    }
    *rec = cd.rec;
    std::memcpy(token, cd.token, CIF_CONN_TOKEN_SIZE);
    token[CIF_CONN_TOKEN_SIZE] = '\0';
    return cif_wire_ok;
}

uint32_t cifremsrv_decode_accept_data(const void *data, uint32_t len, cif_conn_rec_t *rec)
{
    std::memset(rec, 0, sizeof *rec);
    if (data == nullptr || len < sizeof(cif_conn_rec_t))
        return cif_wire_short;
    if (len > sizeof(cif_conn_rec_t))
        return cif_wire_long;
    std::memcpy(rec, data, sizeof *rec);
    if (rec->version < CIF_CONN_REC_MIN_VERSION)
        return cif_wire_version;
    return cif_wire_ok;
}

int cifremsrv_valid_node_name(const char *name)
{
    return name != nullptr && cifrs__plain(name, CIF_NODE_NAME_SIZE - 1) ? 1 : 0;
}

zeb_status_t cifremsrv_build_launcher_argv(const char *launcher, const char *node, const char *const words[],
                                           uint32_t nwords, char *text, size_t text_size, const char **argv,
                                           uint32_t argv_size)
{
    if (cifremsrv_valid_node_name(node) == 0 || launcher == nullptr || argv_size == 0)
        return ZEB_STS_CHLDERR;
    knl_proc_argv_t fixed;
    if (!zeb_sts_ok(knl_proc_split_command(launcher, &fixed)) || fixed.argc < 1 || fixed.argv[0][0] != '/')
        return ZEB_STS_CHLDERR;
    size_t used = 0;
    uint32_t argc = 0;
    auto push = [&](const char *w, bool quote) -> bool {
        if (argc + 1 >= argv_size)
            return false;
        char *at = text + used;
        size_t room = text_size - used;
        size_t k = 0;
        auto put = [&](char ch) {
            if (k + 1 < room)
                at[k] = ch;
            k++;
        };
        if (quote) {
            // Single quotes: a quote inside is closed, escaped and reopened.
            put('\'');
            for (const char *p = w; *p != '\0'; p++) {
                if (*p == '\'') {
                    put('\'');
                    put('\\');
                    put('\'');
                    put('\'');
                } else {
                    put(*p);
                }
            }
            put('\'');
        } else {
            for (const char *p = w; *p != '\0'; p++)
                put(*p);
        }
        if (k + 1 > room)
            return false;
        at[k] = '\0';
        argv[argc++] = at;
        used += k + 1;
        return true;
    };
    bool ok = true;
    for (int32_t i = 0; ok && i < fixed.argc; i++)
        ok = push(fixed.argv[i], false);
    ok = ok && push(node, false);
    for (uint32_t i = 0; ok && i < nwords; i++)
        ok = push(words[i], true);
    if (!ok)
        return ZEB_STS_CHLDERR;
    argv[argc] = nullptr;
    return ZEB_STS_OK;
}

// ---- the command server's side ----------------------------------------------------

void cifcsrv_user_prefix_name(char *buf, size_t size)
{
    char user[256] = "";
    knl_get_user_name((uint32_t)getuid(), user, sizeof user);
    std::snprintf(buf, size, "ZEB$%.27s", user);
}

const cif_remsrv_stats_t *cifremsrv_stats(void)
{
    return &cifrs__s.stats;
}

void cif_rmon_register(void)
{
    if (cifrs__s.registered)
        return;
    static const evt_listener_t rows[] = {
        {env_sbs_cif, CIF_CREATE_EVENT, cif_create_handler, "env_sbs_cif cif_create_event"},
        {env_sbs_cif, CIF_CONNECT_EVENT, cif_connect_handler, "env_sbs_cif cif_connect_event"},
        {env_sbs_cif, CIF_ACCEPT_EVENT, cif_accept_handler, "env_sbs_cif cif_accept_event"},
        {env_sbs_cif, CIF_WRITE_EVENT, cif_write_handler, "env_sbs_cif cif_write_event"},
        {env_sbs_cif, CIF_READ_EVENT, cif_read_handler, "env_sbs_cif cif_read_event"},
        {env_sbs_cif, CIF_CLOSE_EVENT, cif_close_handler, "env_sbs_cif cif_close_event"},
        {env_sbs_cif, CIF_DELETE_EVENT, cif_delete_handler, "env_sbs_cif cif_delete_event"},
        {env_sbs_cif, CIF_CONNECT_TIMEOUT_EVENT, cif_connect_timeout_handler, "env_sbs_cif cif_connect_timeout_event"},
        {env_sbs_cif, 18u, cifrs__restart_net, "env_sbs_cif cif_evt_restart_net"},
        {env_sbs_cif, CIF_LINK_WATCH_EVENT, cifrs__link_watch, "env_sbs_cif cif_link_watch_event"},
        {env_sbs_cif, CIF_BROWSER_TIMEOUT_EVENT, cifrs__browser_timeout, "env_sbs_cif cif_browser_timeout_event"},
    };
    if (!zeb_sts_ok(evt_listen_table(rows, sizeof rows / sizeof rows[0])))
        return;
    cifrs__s.registered = true;
    cifcsrv_user_prefix_name(cifrs__s.object, sizeof cifrs__s.object);
    cifrs__create_object();
}

namespace {
bool cifrs__writes_pending(void)
{
    for (uint32_t i = 0; i < cifrs__slots; i++)
        if (cifrs__s.conns[i].handle != 0 && cifrs__s.conns[i].wfirst != nullptr && cifrs__link_set(&cifrs__s.conns[i]))
            return true;
    return false;
}
} // namespace

void cif_rmon_deregister(void)
{
    if (!cifrs__s.registered)
        return;
    // The last responses (DISCONNECT SERVER's own, say) still go out: a few
    // seconds at most, a tick at a time.
    cifrs__s.draining = true;
    for (int i = 0; i < 5 && cifrs__writes_pending(); i++) {
        uint32_t none = 0;
        uint32_t tick = 0;
        (void)tim_set_timer(env_sbs_cif, CIF_CONNECT_TIMEOUT_EVENT, &none, sizeof none, 1, &tick);
        (void)env_main_loop();
        (void)tim_cancel_timer_id(tick);
    }
    cifrs__s.draining = false;
    for (uint32_t i = 0; i < cifrs__slots; i++) {
        cifrs__conn_t *c = &cifrs__s.conns[i];
        if (c->handle == 0)
            continue;
        if (c->child_pid != 0)
            (void)kill((pid_t)c->child_pid, SIGKILL);
        cifrs__cancel_timer(c);
        if (cifrs__link_set(c))
            knl_net_drop_link(c->link.io_han, c->link.magic);
        cifrs__free_wbufs(c);
        if (c->op_data != nullptr)
            RDM_FREE(env_sbs_cif, c->op_data);
        std::memset(c, 0, sizeof *c);
    }
    if (cifrs__s.restart_tid != 0)
        (void)tim_cancel_timer_id(cifrs__s.restart_tid);
    if (cifrs__s.watch_tid != 0)
        (void)tim_cancel_timer_id(cifrs__s.watch_tid);
    cifrs__s.restart_tid = 0;
    cifrs__s.watch_tid = 0;
    knl_net_delete_object(cifrs__s.object, CIF_DELETE_EVENT, env_sbs_cif, nullptr);
    cifrs__s.registered = false;
}

zeb_status_t do_remote_command(cif_cmd_req_t *req)
{
    const char *name = req->header.sr_node_name;
    if (!cifrs__s.registered) {
        write_string(1, "this command server has no network object: other nodes cannot be reached\n");
        (void)cif_signal(ZEB_STS_ERRACCNOD, {name});
        return ZEB_STS_ERRACCNOD;
    }
    if (cifremsrv_valid_node_name(name) == 0) {
        write_formatted("not a plain node name: %.79s\n", name);
        (void)cif_signal(ZEB_STS_NOSUCHNOD, {name});
        return ZEB_STS_NOSUCHNOD;
    }
    knl_net_full_id_t id;
    if (!zeb_sts_ok(knl_net_name_to_id(name, &id))) {
        (void)cif_signal(ZEB_STS_NOSUCHNOD, {name});
        return ZEB_STS_NOSUCHNOD;
    }
    cifrs__conn_t *c = cifrs__find(cifrs__servers, &id, name);
    if (c != nullptr)
        cifrs__purge(c);
    if (c != nullptr && c->nwaiting >= cifrs__max_waiting) {
        write_formatted("too many commands wait for node %s\n", name);
        (void)cif_signal(ZEB_STS_TOOMANYOBJ);
        return ZEB_STS_TOOMANYOBJ;
    }
    if (c != nullptr && c->state == cif_connected) {
        ZEB_TRACE(env_sbs_cif, "Existing connection");
        (void)cifrs__park(c, req);
        cifrs__send_request(c, req);
        (void)cifcomserv_save_cmd_for_later();
        return ZEB_STS_OK;
    }
    if (c != nullptr && c->state == cif_pre_connecting) {
        ZEB_TRACE(env_sbs_cif, "Waiting connection");
        cifcomserv_send_text_r(req, "waiting to connect to remote node\n");
        (void)cifrs__park(c, req);
        (void)cifcomserv_save_cmd_for_later();
        return ZEB_STS_OK;
    }
    if (c != nullptr && (c->state == cif_connecting || c->state == cif_closing)) {
        ZEB_TRACE(env_sbs_cif, "Pending connection");
        cifcomserv_send_text_r(req, "connecting to remote node\n");
        (void)cifrs__park(c, req);
        (void)cifcomserv_save_cmd_for_later();
        return ZEB_STS_OK;
    }
    bool fresh = c == nullptr;
    if (c == nullptr) {
        c = cifrs__new_conn(cifrs__servers);
        if (c == nullptr) {
            write_string(1, "too many connections to other nodes\n");
            (void)cif_signal(ZEB_STS_TOOMANYOBJ);
            return ZEB_STS_TOOMANYOBJ;
        }
    }
    std::snprintf(c->node_name, sizeof c->node_name, "%s", name);
    c->node_id = id;
    c->sequence = ++cifrs__s.sequence;
    uint32_t running = cifrs__launchers_running();
    uint32_t most = cifrs__max_connect_backs();
    if (running >= most) {
        uint32_t waiting = cifrs__connect_backs_waiting();
        if (waiting >= cifrs__max_waiting_connect_backs) {
            // Beyond the queue: refused at once rather than a slot and a
            // time-out held for a launcher that may not come for long.
            cifrs__s.stats.connect_backs_refused++;
            if (fresh)
                std::memset(c, 0, sizeof *c);
            else
                c->state = cif_no_connection;
            char line[200];
            std::snprintf(line, sizeof line,
                          "connect-back to node %s refused: %u launchers run and %u connect-backs wait for them",
                          name, (unsigned)running, (unsigned)waiting);
            cifrs__log_link(line);
            write_formatted("too many connections to other nodes are being opened (%u running, %u waiting); "
                            "try again later\n",
                            (unsigned)running, (unsigned)waiting);
            (void)cif_signal(ZEB_STS_TOOMANYOBJ);
            return ZEB_STS_TOOMANYOBJ;
        }
        // The launcher starts when another ends; till then the command
        // waits, with the connect time-out running for it.
        ZEB_TRACE(env_sbs_cif, "EXEC already %u subprocesses outstanding, waiting", (unsigned)running);
        cifrs__s.stats.connect_backs_waited++;
        c->state = cif_pre_connecting;
        cifrs__set_connect_timer(c);
        char text[160];
        std::snprintf(text, sizeof text, "waiting to connect to remote node (launchers: %u of %u busy, %u queued)\n",
                      (unsigned)running, (unsigned)most, (unsigned)waiting);
        cifcomserv_send_text_r(req, text);
        (void)cifrs__park(c, req);
        (void)cifcomserv_save_cmd_for_later();
        return ZEB_STS_OK;
    }
    zeb_status_t sts = cifrs__connect_back(c, false);
    if (!zeb_sts_ok(sts)) {
        write_formatted("the connect-back to node %s could not be started\n", name);
        (void)cif_signal(ZEB_STS_CHLDERR, {"connect-back launcher"});
        return sts;
    }
    (void)cifrs__park(c, req);
    (void)cifcomserv_save_cmd_for_later();
    return ZEB_STS_OK;
}

void cif_do_connect_command(const char *node_name, const char *user_name, const char *token)
{
    char name[CIF_NODE_NAME_SIZE];
    if (std::strlen(node_name) >= sizeof name || std::strlen(user_name) > 27 ||
        (user_name[0] != '\0' && !cifrs__plain(user_name, 27))) {
        write_string(1, "CONNECT: node or user name too long or not plain\n");
        (void)cif_signal(ZEB_STS_NOSUCHNOD, {node_name});
        return;
    }
    std::snprintf(name, sizeof name, "%s", node_name);
    const char *plain = name;
    if (strncasecmp(plain, "tcp.", 4) == 0)
        plain += 4;
    ZEB_TRACE(env_sbs_cif, "processing CONNECT command %s %s protocol TCP", name, user_name);
    if (std::strlen(token) != CIF_CONN_TOKEN_SIZE) {
        write_string(1, "CONNECT to another node's command server needs the token of its request (/TOKEN)\n");
        (void)cif_signal(ZEB_STS_CONREMNODF, {"no token"});
        return;
    }
    knl_net_full_id_t id;
    if (cifremsrv_valid_node_name(plain) == 0 || !zeb_sts_ok(knl_net_name_to_id(plain, &id))) {
        (void)cif_signal(ZEB_STS_NOSUCHNOD, {name});
        return;
    }
    cifrs__conn_t *c = cifrs__find(cifrs__clients, &id, name);
    if (c != nullptr && c->state == cif_connected) {
        // The requester asks again only when it has no link to this node:
        // the one held here is stale (its server ended, say).
        ZEB_TRACE(env_sbs_cif, "replacing the connection to %s", c->node_name);
        knl_net_drop_link(c->link.io_han, c->link.magic);
        c->link = knl_net_handle_t{};
        cifrs__free_wbufs(c);
        cifrs__fail_conn(c);
    }
    if (c != nullptr && c->state == cif_connecting) {
        // One link per node: this CONNECT ends with the one under way.
        cif_cmd_req_t *req = cifcomserv_get_current_req();
        ZEB_TRACE(env_sbs_cif, "joining the connect request under way to %s", c->node_name);
        if (req != nullptr && !cifrs__park(c, req)) {
            write_formatted("too many CONNECT commands wait for node %s\n", c->node_name);
            (void)cif_signal(ZEB_STS_TOOMANYOBJ);
            return;
        }
        if (req != nullptr)
            (void)cifcomserv_save_cmd_for_later();
        return;
    }
    if (c != nullptr && c->state != cif_no_connection) {
        ZEB_TRACE(env_sbs_cif, "refusing a connect request while the connection closes");
        (void)cif_signal(ZEB_STS_CONREMNODF, {"the earlier link to this node is still closing, try again"});
        return;
    }
    if (c == nullptr && (c = cifrs__new_conn(cifrs__clients)) == nullptr) {
        (void)cif_signal(ZEB_STS_TOOMANYOBJ);
        return;
    }
    cifrs__cancel_timer(c);
    std::snprintf(c->node_name, sizeof c->node_name, "%s", name);
    c->node_id = id;
    c->sequence = ++cifrs__s.sequence;
    c->state = cif_connecting;
    auto *cd = static_cast<cif_conn_data_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cif_conn_data_t)));
    if (cd == nullptr) {
        c->state = cif_no_connection;
        (void)cif_signal(ZEB_STS_NFW);
        return;
    }
    knl_net_get_my_full_id(&cd->rec.node_id);
    cd->rec.version = CIF_HDR_VERSION;
    std::memcpy(cd->token, token, CIF_CONN_TOKEN_SIZE);
    c->op_data = reinterpret_cast<uint8_t *>(cd);
    char object[40];
    if (user_name[0] != '\0')
        std::snprintf(object, sizeof object, "ZEB$%.27s", user_name);
    else
        cifcsrv_user_prefix_name(object, sizeof object);
    cif_cmd_req_t *req = cifcomserv_get_current_req();
    if (req != nullptr) {
        (void)cifrs__park(c, req);
        (void)cifcomserv_save_cmd_for_later();
    }
    // A node that takes the connection and never answers must not hold
    // the CONNECT for ever: the connect timer ends it.
    cifrs__set_connect_timer(c);
    knl_net_handle_t out{};
    (void)knl_net_connect_n(2, plain, object, cd, (int32_t)sizeof *cd, CIF_CONNECT_EVENT, env_sbs_cif,
                            cifrs__uhdl(c), &out, 0);
    // The link while it connects: the time-out drops it.
    if (c->state == cif_connecting && !cifrs__link_set(c))
        c->link = out;
}

namespace {

// Text of one command that waits behind a record being written joins the
// last record queued, when that is text of the same command: a command
// whose output is many lines crosses the link in a few records, not one
// per line, and the requesting node relays as few messages to its
// command-line program.  Nothing waits for it: the first line goes out at
// once, and what comes while it is written goes with the next write.
// The requester shows a text up to its NUL, marks lines that start with
// "%ZEB-" one by one and turns a closing CR into a newline: so a record
// joined into ends in a newline, and neither side starts with "%ZEB-".
constexpr uint32_t cifrs__join_max = 8192;

bool cifrs__message_line(const char *text)
{
    return std::strncmp(text, "%ZEB-", 5) == 0;
}

bool cifrs__join_text(cifrs__conn_t *c, const cif_cmd_rsp_t *rsp, const uint8_t *data, uint32_t data_len)
{
    cifrs__wbuf_t *b = c->wlast;
    if (!c->writing || b == nullptr || b == c->wfirst || rsp->reply_code != cif_rsp_text)
        return false;
    const char *text = reinterpret_cast<const char *>(data);
    if (data_len == 0 || text[data_len - 1] != '\0' || std::memchr(text, '\0', data_len - 1) != nullptr ||
        cifrs__message_line(text))
        return false;
    if (b->len < CIF_NET_RSP_HEAD_LEN || b->len + data_len - 1 > CIF_NET_RSP_HEAD_LEN + cifrs__join_max ||
        c->queued_bytes + data_len - 1 > cifrs__queue_bytes())
        return false;
    cif_net_cmd_rsp_t net;
    std::memcpy(&net, b->data, sizeof net);
    if (net.reply_code != cif_rsp_text || net.rsp_sts != rsp->rsp_sts ||
        std::memcmp(&net.header, &rsp->header, sizeof net.header) != 0)
        return false;
    const char *queued = reinterpret_cast<const char *>(b->data + CIF_NET_RSP_HEAD_LEN);
    if (net.rsp_len < 2 || net.rsp_len != b->len - CIF_NET_RSP_HEAD_LEN || queued[net.rsp_len - 1] != '\0' ||
        queued[net.rsp_len - 2] != '\n' || cifrs__message_line(queued))
        return false;
    const uint32_t len = b->len + data_len - 1;
    auto *block = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_cif, len));
    if (block == nullptr)
        return false;
    // The queued text loses its NUL; the new one brings its own.
    std::memcpy(block, b->data, b->len - 1);
    std::memcpy(block + b->len - 1, data, data_len);
    net.rsp_len = len - CIF_NET_RSP_HEAD_LEN;
    std::memcpy(block, &net, sizeof net);
    RDM_FREE(env_sbs_cif, b->data);
    b->data = block;
    c->queued_bytes += data_len - 1;
    b->len = len;
    cifrs__s.stats.joined_texts++;
    return true;
}

} // namespace

int cifremsrv_send_reply(uint32_t conn, const cif_cmd_rsp_t *rsp, uint32_t length)
{
    cifrs__conn_t *c = cifrs__by_handle(conn);
    if (c == nullptr || c->state != cif_connected || length < sizeof(cif_cmd_rsp_t)) {
        ZEB_TRACE(env_sbs_cif, "cannot reply to node %s", c != nullptr ? c->node_name : "(gone)");
        return 0;
    }
    if (cifrs__join_text(c, rsp, reinterpret_cast<const uint8_t *>(rsp) + sizeof(cif_cmd_rsp_t),
                         length - (uint32_t)sizeof(cif_cmd_rsp_t)))
        return 1;
    uint8_t *block = nullptr;
    uint32_t len = cifremsrv_encode_response(rsp, reinterpret_cast<const uint8_t *>(rsp) + sizeof(cif_cmd_rsp_t),
                                             length - (uint32_t)sizeof(cif_cmd_rsp_t), &block);
    if (len == 0)
        return 0;
    cif_net_write(c, block, len);
    return 1;
}

size_t cifremsrv_visible_text(const char *in, size_t len, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    size_t n = 0;
    auto fits = [&](size_t k) { return n + k < size; };
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    for (size_t i = 0; in != nullptr && i < len;) {
        unsigned char b = p[i];
        if ((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t') {
            if (!fits(1))
                break;
            out[n++] = (char)b;
            i++;
            continue;
        }
        if (b == '\r' && i + 1 < len && p[i + 1] == '\n') {
            i++; // a line end of a remote shell's kind
            continue;
        }
        // A well-formed UTF-8 sequence of a character that is no control
        // (the C1 ones, 0x80..0x9F, drive terminals as the 7-bit ones do).
        size_t k = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        uint32_t cp = k == 2 ? b & 0x1Fu : k == 3 ? b & 0x0Fu : b & 0x07u;
        bool ok = k != 0 && i + k <= len;
        for (size_t j = 1; ok && j < k; j++) {
            ok = (p[i + j] & 0xC0u) == 0x80u;
            cp = (cp << 6) | (p[i + j] & 0x3Fu);
        }
        ok = ok && cp >= 0xA0 && !(k == 3 && cp < 0x800) && !(k == 4 && cp < 0x10000) &&
             !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
        if (ok) {
            if (!fits(k))
                break;
            std::memcpy(out + n, p + i, k);
            n += k;
            i += k;
            continue;
        }
        // Anything else is shown, not obeyed.
        if (!fits(4))
            break;
        std::snprintf(out + n, 5, "\\x%02x", (unsigned)b);
        n += 4;
        i++;
    }
    out[n] = '\0';
    return n;
}

int cifremsrv_child_data(uint32_t pid, const char *text, uint32_t len)
{
    for (uint32_t i = 0; i < cifrs__slots; i++) {
        cifrs__conn_t *c = &cifrs__s.conns[i];
        if (c->handle == 0 || pid == 0 || c->child_pid != pid)
            continue;
        if (c->state == cif_connecting) {
            cifrs__set_connect_timer(c);
            // The launcher speaks for another node (a remote shell's
            // banner, its errors): its bytes must not drive the terminal
            // of the operator who reads them.
            char shown[4 * KNL_CHILD_PIECE_MAX + 1];
            (void)cifremsrv_visible_text(text, len, shown, sizeof shown);
            for (uint32_t k = 0; k < c->nwaiting; k++) {
                cif_cmd_req_t *req = cifrs__waiting_req(c, k);
                if (req != nullptr)
                    cifcomserv_send_text_r(req, shown);
            }
        }
        return 1;
    }
    return 0;
}

int cifremsrv_child_exit(uint32_t pid)
{
    for (uint32_t i = 0; i < cifrs__slots; i++) {
        cifrs__conn_t *c = &cifrs__s.conns[i];
        if (c->handle == 0 || pid == 0 || c->child_pid != pid)
            continue;
        c->child_pid = 0;
        ZEB_TRACE(env_sbs_cif, "connect-back child %u for node %s ended", (unsigned)pid, c->node_name);
        // The connect arrives before the launcher ends when it worked.
        if (c->state == cif_connecting)
            cifrs__fail_conn(c);
        cifrs__start_waiting_connect_backs();
        return 1;
    }
    return 0;
}
