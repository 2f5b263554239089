// Network links between two processes on two nodes, against a raw TCP
// baseline doing the same work between the same two places, interleaved in
// the same run:
//   link_round_trip_<size>  knl_net_write of a message and knl_net_read of
//                           its echo, through the event loops of both
//                           processes, on a link opened by node name through
//                           the server node's port daemon; against a
//                           blocking send/recv ping-pong of the same framing
//                           (4-byte length + body) over a plain TCP
//                           connection with TCP_NODELAY.
// The nodes are two network namespaces on a private bridge, made by the
// same builder as the end-to-end tests' nodes; without root or without
// namespaces both ends share the loopback interface, and the output says
// so.  The server processes (port daemon, link echo, raw echo) are this
// program run again in the server node with ZEB_BENCH_ROLE set; the client
// is this process.  ZEB_BENCH_NO_NETNS (any value) asks for the loopback
// form.  Every process runs with the spin before the sleep off
// (zeb_bench_spin_off), so that both sides wait alike.  Target: link rate
// at least half the raw rate.
#include "bench_common.h"
#include "testnode.h"

#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "tests/common/free_port.h"

// With ZEB_BENCH_ROLE set, main becomes one of the server loops; without it, main prepares the
// nodes, spawns this same program once per role, connects both paths and hands two timing
// callbacks to zeb_bench_compare. Link traffic moves by completion events: the echo side goes from
// indication to accept, read, write and back to read, while the client goes from write to read and
// then sets g_reply, on which link_round_trips waits. Handlers have to be registered before the
// request whose event they take. g_place holds what teardown must undo.
extern char **environ;

namespace {

constexpr uint32_t kSbs = env_sbs_wbi;
// The number passed with a knl_net request is the one evt_listen_ex ties to a handler, so requests
// and registrations must use the same constant, and the values must stay distinct.
constexpr uint32_t kEvInd = 40, kEvAcc = 41, kEvRead = 42, kEvWrite = 43, kEvConn = 44;
constexpr const char *kObject = "BENCHLINK";
constexpr const char *kGroup = "bench";
constexpr uint16_t kRawPort = 45990;
constexpr uint32_t kSizes[] = {64, 4096};
// Sizes the buffers of both paths, so an entry in kSizes above 4096 needs this raised too.
constexpr uint32_t kMaxBody = 4096;

// Accepts a payload only if its length is exactly that of the block. After false, *b is untouched,
// so a caller may read it only if it was set beforehand, as cl_conn does.
bool get_evtblk(void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (data == nullptr || len != sizeof *b)
        return false;
    std::memcpy(b, data, sizeof *b);
    return true;
}

// ZEB_DIRECTORY and ZEB_NET_PORT must already be in the environment here: main sets them for the
// client, start_server_role for the servers.
void lib_start(uint32_t role)
{
    env_set_process_role(role);
    (void)knl_glo_lock();
    env_all_first_calls();
}

// ---- server roles (in the server node) ----------------------------------------

char g_echo[KNL_NET_MAX_HANDLES][kMaxBody];

void echo_ind(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        // Over TCP the connecting side waits for an answer message: accept
        // with data.
        (void)knl_net_accept_req(b.knlhdl.io_han, b.knlhdl.magic, "ok", 2, kEvAcc, kSbs, nullptr);
}

// The first read is posted only once the acceptance has completed; later reads come from
// echo_write.
void echo_acc(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvRead, kSbs, nullptr);
}

// Posts no new read itself: that waits for kEvWrite, so the link's buffer is not refilled while
// its echo is still being written. A bad status or a length outside 0 to kMaxBody ends the chain
// for that link.
void echo_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status) || b.datlen < 0 || (uint32_t)b.datlen > kMaxBody)
        return;
    // The write completes in a later event, so the bytes are copied to static storage that
    // outlives this handler.
    char *out = g_echo[b.knlhdl.io_han % KNL_NET_MAX_HANDLES];
    std::memcpy(out, b.datptr, (size_t)b.datlen);
    knl_net_write(b.knlhdl.io_han, b.knlhdl.magic, out, b.datlen, kEvWrite, kSbs, nullptr);
}

void echo_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvRead, kSbs, nullptr);
}

int run_link_echo()
{
    lib_start(env_role_cli);
    if (!zeb_sts_ok(env_set_group(kGroup)))
        return 1;
    evt_listen_ex(kSbs, kEvInd, echo_ind, "bench echo ind");
    evt_listen_ex(kSbs, kEvAcc, echo_acc, "bench echo acc");
    evt_listen_ex(kSbs, kEvRead, echo_read, "bench echo read");
    evt_listen_ex(kSbs, kEvWrite, echo_write, "bench echo write");
    // Comes after the four registrations, so that a connect arriving at once finds its handlers in
    // place.
    if (!zeb_sts_ok(knl_net_create_object(kObject, kEvInd, kSbs, nullptr)))
        return 1;
    for (;;)
        (void)env_main_loop();
}

// TCP may move fewer bytes than asked, so this loops until n are done. A closed peer (0) and an
// error both give false; MSG_NOSIGNAL turns a send to a closed connection into an error instead of
// SIGPIPE.
bool io_all(int fd, char *buf, size_t n, bool writing)
{
    size_t off = 0;
    while (off < n) {
        ssize_t r = writing ? send(fd, buf + off, n - off, MSG_NOSIGNAL) : recv(fd, buf + off, n - off, 0);
        if (r <= 0)
            return false;
        off += (size_t)r;
    }
    return true;
}

int run_raw_echo(uint16_t port)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    // sin_addr stays zero, which is INADDR_ANY, so the port answers on the bridge address as well
    // as on loopback.
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (bind(l, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(l, 4) != 0)
        return 1;
    static char buf[4 + kMaxBody];
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (;;) {
            if (!io_all(c, buf, 4, false))
                break;
            uint32_t n = ntohl(*(uint32_t *)buf);
            // The bound is checked before the body is read, since buf has room for kMaxBody bytes
            // after the header. The header stays in place in network order, so a 64-byte body goes
            // back as one request of 68 bytes.
            if (n > kMaxBody || !io_all(c, buf + 4, n, false) || !io_all(c, buf, 4 + n, true))
                break;
        }
        close(c);
    }
}

int run_zebd()
{
    lib_start(env_role_zebd);
    return knl_net_deliver_name("zebd");
}

// ---- the set-up -------------------------------------------------------------------

struct place_t {
    bool netns = false;
    zeb_testnode_net_t net; // node 0 the client, node 1 the server
    std::string server_addr; // where the client finds the server node
    std::string client_root, server_root;
    uint16_t net_port = 46000;
    uint16_t raw_port = kRawPort;
    std::vector<pid_t> children;
} g_place;

void start_server_role(const char *role, const std::string &self)
{
    std::vector<std::string> argv;
    if (g_place.netns)
        argv = {zeb_testnode_ip(), "netns", "exec", g_place.net.node_ns[1]};
    argv.push_back(self);
    std::vector<std::string> envs;
    // The client's own ZEB_ settings are held back, so that a server sees only the spin variables
    // and the four values added below.
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0)
            envs.emplace_back(*e);
    for (const char *v : zeb_bench_spin_vars)
        if (const char *val = std::getenv(v); val != nullptr)
            envs.push_back(std::string(v) + "=" + val);
    envs.insert(envs.end(), {"ZEB_BENCH_ROLE=" + std::string(role), "ZEB_DIRECTORY=" + g_place.server_root,
                             "ZEB_NET_PORT=" + std::to_string(g_place.net_port),
                             "ZEB_BENCH_RAW_PORT=" + std::to_string(g_place.raw_port)});
    pid_t p = zeb_testnode_spawn(argv, envs, g_place.server_root + "/out/" + role + ".txt", -1);
    // Only positive pids are kept: teardown passes them to kill, where 0 or a negative number
    // would address a process group.
    if (p > 0)
        g_place.children.push_back(p);
}

// Servers are killed and reaped before their network and directories go away. Failure paths call
// this at different stages, hence the checks for empty roots and the error code that keeps
// remove_all from throwing.
void teardown()
{
    for (pid_t p : g_place.children) {
        kill(p, SIGKILL);
        int st;
        zeb_testnode_reap(p, true, &st);
    }
    g_place.children.clear();
    zeb_testnode_delete_net(&g_place.net);
    std::error_code ec;
    if (!g_place.client_root.empty())
        std::filesystem::remove_all(g_place.client_root, ec);
    if (!g_place.server_root.empty())
        std::filesystem::remove_all(g_place.server_root, ec);
}

// ---- the client: this process ----------------------------------------------------------

knl_net_handle_t g_link;
zeb_status_t g_conn_status;
bool g_connected;
bool g_reply;
char g_msg[kMaxBody];

// g_connected means that an answer came, not that it was good; g_conn_status tells which. With a
// malformed event the zeroed block leaves g_link zero and the status a link failure.
void cl_conn(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b = {};
    g_connected = true;
    g_conn_status = get_evtblk(data, len, &b) ? b.status : ZEB_STS_FATAL(KNL_STS_LINKFAIL);
    g_link = b.knlhdl;
    evt_stop_dispatch();
}

void cl_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(g_link.io_han, g_link.magic, kEvRead, kSbs, nullptr);
}

// A failure exits from inside the handler, as link_round_trips would otherwise keep waiting for a
// reply until its time limit.
void cl_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status)) {
        zeb_bench_fail("link_round_trip", "the link failed");
        teardown();
        std::exit(zeb_bench_exit());
    }
    g_reply = true;
    evt_stop_dispatch();
}

// New attempts start only within the first 20 seconds, but an answer is awaited until 30 seconds
// from the same start: an attempt begun at 19 s can wait 11 s more.
bool link_connect(const std::string &node)
{
    double t0 = zeb_bench_now();
    while (zeb_bench_now() - t0 < 20) {
        g_connected = false;
        (void)knl_net_connect(2, node.c_str(), kObject, "bench", 5, kEvConn, kSbs, nullptr, nullptr);
        while (!g_connected && zeb_bench_now() - t0 < 30)
            (void)env_main_loop();
        if (!g_connected)
            return false;
        if (zeb_sts_ok(g_conn_status))
            return true;
        usleep(20000); // the server's object is not there yet
    }
    return false;
}

double link_round_trips(uint64_t n, uint32_t size)
{
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++) {
        // Cleared before the write, so that the flag can only be set by an echo handled after this
        // point.
        g_reply = false;
        knl_net_write(g_link.io_han, g_link.magic, g_msg, (int32_t)size, kEvWrite, kSbs, nullptr);
        while (!g_reply) {
            (void)env_main_loop();
            // t0 is taken once per call, so the 120 seconds cover all n round trips, not one
            // message.
            if (zeb_bench_now() - t0 > 120) {
                std::fprintf(stderr, "bench_link: no echo for too long\n");
                return -1;
            }
        }
    }
    return zeb_bench_now() - t0;
}

int raw_connect(const std::string &addr, uint16_t port)
{
    return zeb_bench_tcp_connect(addr.c_str(), port);
}

double raw_round_trips(int s, uint64_t n, uint32_t size)
{
    static char buf[4 + kMaxBody];
    std::memset(buf + 4, 'm', kMaxBody);
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++) {
        uint32_t len = htonl(size);
        // The echo is received into the same buffer, so the header is written afresh for each
        // message.
        std::memcpy(buf, &len, sizeof len);
        if (!io_all(s, buf, 4 + size, true) || !io_all(s, buf, 4 + size, false))
            return -1;
    }
    return zeb_bench_now() - t0;
}

} // namespace

int main(int, char **)
{
    if (const char *role = std::getenv("ZEB_BENCH_ROLE"); role != nullptr) {
        zeb_bench_pin_cpu(1);
        if (std::strcmp(role, "zebd") == 0)
            return run_zebd();
        if (std::strcmp(role, "echo") == 0)
            return run_link_echo();
        if (std::strcmp(role, "raw") == 0)
            return run_raw_echo((uint16_t)std::atoi(std::getenv("ZEB_BENCH_RAW_PORT")));
        return 2;
    }
    char self[4096];
    // readlink adds no terminator; one byte is left free for it.
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0)
        return 2;
    self[sl] = '\0';
    // Comes before the servers start, because start_server_role copies the spin variables from
    // this process's environment.
    zeb_bench_spin_off("bench_link");

    g_place.client_root = zeb_testnode_make_root("bench_link_cli");
    g_place.server_root = zeb_testnode_make_root("bench_link_srv");
    if (g_place.client_root.empty() || g_place.server_root.empty()) {
        zeb_bench_fail("link_round_trip", "no node root");
        teardown();
        return zeb_bench_exit();
    }

    std::string why = std::getenv("ZEB_BENCH_NO_NETNS") != nullptr ? "ZEB_BENCH_NO_NETNS is set"
                                                                     : zeb_testnode_netns_unavailable();
    if (why.empty()) {
        g_place.netns =
            zeb_testnode_make_net(&g_place.net, "zb" + std::to_string(getpid()), {"benchcli", "benchsrv"}, &why);
        // Removes whatever a failed attempt left behind; the run then goes on over loopback, with
        // the reason in why.
        if (!g_place.netns)
            zeb_testnode_delete_net(&g_place.net);
    }
    if (g_place.netns) {
        g_place.server_addr = g_place.net.addresses[1];
        std::printf("bench_link: client and server in network namespaces %s and %s (bridge in %s)\n",
                    g_place.net.node_ns[0].c_str(), g_place.net.node_ns[1].c_str(), g_place.net.switch_ns.c_str());
    } else {
        // On loopback the ports are shared with the rest of the host, so free ones replace the
        // fixed defaults.
        g_place.net_port = zeb_test_free_port();
        g_place.raw_port = zeb_test_free_port();
        g_place.server_addr = "127.0.0.1";
        std::printf("bench_link: no network namespaces (%s): both ends on the loopback interface\n", why.c_str());
    }
    std::fflush(stdout);
    start_server_role("zebd", self);
    start_server_role("echo", self);
    start_server_role("raw", self);

    // A socket belongs to the namespace it is created in, so the switch comes before the library
    // starts and before either connection is made.
    if (g_place.netns && !zeb_testnode_enter_netns(g_place.net.node_ns[0])) {
        zeb_bench_fail("link_round_trip", "cannot enter the client's namespace");
        teardown();
        return zeb_bench_exit();
    }
    zeb_bench_pin_cpu(0);
    setenv("ZEB_DIRECTORY", g_place.client_root.c_str(), 1);
    setenv("ZEB_NET_PORT", std::to_string(g_place.net_port).c_str(), 1);
    lib_start(env_role_cli);
    (void)env_set_group(kGroup);
    evt_listen_ex(kSbs, kEvConn, cl_conn, "bench client conn");
    evt_listen_ex(kSbs, kEvWrite, cl_write, "bench client write");
    evt_listen_ex(kSbs, kEvRead, cl_read, "bench client read");
    std::memset(g_msg, 'm', sizeof g_msg);

    // If the raw connection fails, the link is not tried, and the message below shows its status
    // as the initial zero.
    int raw = raw_connect(g_place.server_addr, g_place.raw_port);
    // Identities leave out loopback addresses unless the name is "localhost".
    if (raw < 0 || !link_connect(g_place.netns ? g_place.server_addr : "localhost")) {
        char text[128];
        std::snprintf(text, sizeof text, "could not reach the server node (raw %d, link %08x)", raw,
                      (unsigned)g_conn_status);
        zeb_bench_fail("link_round_trip", text);
        teardown();
        return zeb_bench_exit();
    }
    for (uint32_t size : kSizes) {
        const std::string name = "link_round_trip_" + std::to_string(size);
        // c keeps only a pointer to the text, so name must live as long as c.
        const zeb_bench_case_t c = {name.c_str(), ZEB_BENCH_SPEED, 0.5};
        // Baseline first, subject second; each callback returns the seconds for n round trips, or
        // -1 on failure.
        zeb_bench_compare(
            c, [&](uint64_t n) { return raw_round_trips(raw, n, size); },
            [&](uint64_t n) { return link_round_trips(n, size); });
    }
    close(raw);
    knl_net_drop_link(g_link.io_han, g_link.magic);
    teardown();
    return zeb_bench_exit();
}
