// Network links between two processes on two nodes, against a raw TCP
// baseline measured in the same run between the same two places:
//   - link round trips per second (knl_net_write, then knl_net_read of the
//     echo, through the event loops of both processes), the link opened by
//     node name through the server node's port daemon;
//   - raw round trips per second: a blocking send/recv ping-pong of the
//     same framing (4-byte length + body) over a plain TCP connection.
// The nodes are two network namespaces on a private bridge (as the
// end-to-end tests make them); without root or without namespaces both
// ends share the loopback interface, and the output says so.  The server
// processes (port daemon, link echo, raw echo) are this program run again
// in the server node with ZEB_BENCH_ROLE set; the client is this process.
// ZEB_BENCH_NO_NETNS (any value) asks for the loopback form.
// Prints the rates and the ratio link/raw per message size (target: at
// least 0.5).
#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "tests/common/free_port.h"

extern char **environ;

namespace {

using clk = std::chrono::steady_clock;

constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kEvInd = 40, kEvAcc = 41, kEvRead = 42, kEvWrite = 43, kEvConn = 44;
constexpr const char *kObject = "BENCHLINK";
constexpr const char *kGroup = "bench";
constexpr uint16_t kRawPort = 45990;
constexpr int kRoundTrips = 20000;
constexpr uint32_t kSizes[] = {64, 4096};
constexpr uint32_t kMaxBody = 4096;

double seconds_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

bool get_evtblk(void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (data == nullptr || len != sizeof *b)
        return false;
    std::memcpy(b, data, sizeof *b);
    return true;
}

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

void echo_acc(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvRead, kSbs, nullptr);
}

void echo_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status) || b.datlen < 0 || (uint32_t)b.datlen > kMaxBody)
        return;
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
    if (!zeb_sts_ok(knl_net_create_object(kObject, kEvInd, kSbs, nullptr)))
        return 1;
    for (;;)
        (void)env_main_loop();
}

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
    std::string prefix, switch_ns, client_ns, server_ns;
    std::string server_addr; // where the client finds the server node
    std::string client_root, server_root;
    uint16_t net_port = 46000;
    uint16_t raw_port = kRawPort;
    std::vector<pid_t> children;
} g_place;

std::string ip_program()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &extra_env, bool quiet)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0)
            envs.emplace_back(*e);
    envs.insert(envs.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> a, e;
    for (std::string &s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string &s : envs)
        e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int run(std::vector<std::string> argv)
{
    pid_t p = spawn(std::move(argv), {}, true);
    int st = 0;
    if (p < 0 || waitpid(p, &st, 0) != p)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void delete_ns(const std::string &ns)
{
    if (ns.empty())
        return;
    if (access(("/run/netns/" + ns).c_str(), F_OK) == 0)
        (void)run({ip_program(), "netns", "del", ns});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns, ec);
}

bool make_namespaces(place_t &pl)
{
    std::string ip = ip_program();
    if (geteuid() != 0 || ip.empty() || std::getenv("ZEB_BENCH_NO_NETNS") != nullptr)
        return false;
    pl.prefix = "zb" + std::to_string(getpid());
    pl.switch_ns = pl.prefix + "s";
    pl.client_ns = pl.prefix + "a";
    pl.server_ns = pl.prefix + "b";
    for (const std::string &ns : {pl.switch_ns, pl.client_ns, pl.server_ns})
        delete_ns(ns);
    std::vector<std::vector<std::string>> steps = {
        {ip, "netns", "add", pl.switch_ns},
        {ip, "-n", pl.switch_ns, "link", "add", "br0", "type", "bridge"},
        {ip, "-n", pl.switch_ns, "link", "set", "br0", "up"},
    };
    const std::string nss[] = {pl.client_ns, pl.server_ns};
    for (int i = 0; i < 2; i++) {
        std::string peer = "p" + std::to_string(i);
        std::string addr = "10.213.0." + std::to_string(i + 1) + "/24";
        steps.push_back({ip, "netns", "add", nss[i]});
        steps.push_back({ip, "-n", nss[i], "link", "set", "lo", "up"});
        steps.push_back({ip, "-n", nss[i], "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns",
                         pl.switch_ns});
        steps.push_back({ip, "-n", pl.switch_ns, "link", "set", peer, "master", "br0"});
        steps.push_back({ip, "-n", pl.switch_ns, "link", "set", peer, "up"});
        steps.push_back({ip, "-n", nss[i], "addr", "add", addr, "dev", "eth0"});
        steps.push_back({ip, "-n", nss[i], "link", "set", "eth0", "up"});
    }
    for (auto &s : steps)
        if (run(s) != 0) {
            for (const std::string &ns : {pl.switch_ns, pl.client_ns, pl.server_ns})
                delete_ns(ns);
            return false;
        }
    // The server node's hosts file: its own name for the machine's host
    // name, so its processes know who they are.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::error_code ec;
    std::filesystem::create_directories("/etc/netns/" + pl.server_ns, ec);
    FILE *f = std::fopen(("/etc/netns/" + pl.server_ns + "/hosts").c_str(), "w");
    if (f != nullptr) {
        std::fprintf(f, "127.0.0.1 localhost\n10.213.0.1 benchcli\n10.213.0.2 benchsrv %s\n", host);
        std::fclose(f);
    }
    pl.netns = true;
    pl.server_addr = "10.213.0.2";
    return true;
}

void start_server_role(const char *role, const std::string &self)
{
    std::vector<std::string> argv;
    if (g_place.netns)
        argv = {ip_program(), "netns", "exec", g_place.server_ns};
    argv.push_back(self);
    pid_t p = spawn(argv,
                    {"ZEB_BENCH_ROLE=" + std::string(role), "ZEB_DIRECTORY=" + g_place.server_root,
                     "ZEB_NET_PORT=" + std::to_string(g_place.net_port),
                     "ZEB_BENCH_RAW_PORT=" + std::to_string(g_place.raw_port)},
                    true);
    if (p > 0)
        g_place.children.push_back(p);
}

void teardown()
{
    for (pid_t p : g_place.children) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    g_place.children.clear();
    for (const std::string &ns : {g_place.switch_ns, g_place.client_ns, g_place.server_ns})
        delete_ns(ns);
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

void cl_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status)) {
        std::fprintf(stderr, "bench_link: the link failed\n");
        teardown();
        std::exit(1);
    }
    g_reply = true;
    evt_stop_dispatch();
}

bool link_connect(const std::string &node)
{
    auto t0 = clk::now();
    while (seconds_since(t0) < 20) {
        g_connected = false;
        (void)knl_net_connect(2, node.c_str(), kObject, "bench", 5, kEvConn, kSbs, nullptr, nullptr);
        while (!g_connected && seconds_since(t0) < 30)
            (void)env_main_loop();
        if (!g_connected)
            return false;
        if (zeb_sts_ok(g_conn_status))
            return true;
        usleep(20000); // the server's object is not there yet
    }
    return false;
}

double link_rate(uint32_t size)
{
    auto t0 = clk::now();
    for (int i = 0; i < kRoundTrips; i++) {
        g_reply = false;
        knl_net_write(g_link.io_han, g_link.magic, g_msg, (int32_t)size, kEvWrite, kSbs, nullptr);
        while (!g_reply) {
            (void)env_main_loop();
            if (seconds_since(t0) > 300) {
                std::fprintf(stderr, "bench_link: no echo for too long\n");
                teardown();
                std::exit(1);
            }
        }
    }
    return kRoundTrips / seconds_since(t0);
}

int raw_connect(const std::string &addr, uint16_t port)
{
    auto t0 = clk::now();
    while (seconds_since(t0) < 20) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (connect(s, (struct sockaddr *)&sa, sizeof sa) == 0) {
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return s;
        }
        close(s);
        usleep(20000);
    }
    return -1;
}

double raw_rate(int s, uint32_t size)
{
    static char buf[4 + kMaxBody];
    auto t0 = clk::now();
    for (int i = 0; i < kRoundTrips; i++) {
        *(uint32_t *)buf = htonl(size);
        if (!io_all(s, buf, 4 + size, true) || !io_all(s, buf, 4 + size, false))
            return 0;
    }
    return kRoundTrips / seconds_since(t0);
}

bool enter_client_namespace()
{
    int fd = open(("/run/netns/" + g_place.client_ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

} // namespace

int main(int, char **)
{
    if (const char *role = std::getenv("ZEB_BENCH_ROLE"); role != nullptr) {
        if (std::strcmp(role, "zebd") == 0)
            return run_zebd();
        if (std::strcmp(role, "echo") == 0)
            return run_link_echo();
        if (std::strcmp(role, "raw") == 0)
            return run_raw_echo((uint16_t)std::atoi(std::getenv("ZEB_BENCH_RAW_PORT")));
        return 2;
    }
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0)
        return 2;
    self[sl] = '\0';

    char croot[] = "/tmp/zeb_bench_link_cli_XXXXXX";
    char sroot[] = "/tmp/zeb_bench_link_srv_XXXXXX";
    if (mkdtemp(croot) == nullptr || mkdtemp(sroot) == nullptr)
        return 2;
    g_place.client_root = croot;
    g_place.server_root = sroot;

    if (make_namespaces(g_place)) {
        std::printf("bench_link: client and server in network namespaces %s and %s (bridge in %s)\n",
                    g_place.client_ns.c_str(), g_place.server_ns.c_str(), g_place.switch_ns.c_str());
    } else {
        g_place.net_port = zeb_test_free_port();
        g_place.raw_port = zeb_test_free_port();
        g_place.server_addr = "127.0.0.1";
        std::printf("bench_link: network namespaces unavailable (needs root and ip netns): "
                    "falling back to the loopback interface\n");
    }
    start_server_role("zebd", self);
    start_server_role("echo", self);
    start_server_role("raw", self);

    if (g_place.netns && !enter_client_namespace()) {
        std::fprintf(stderr, "bench_link: cannot enter %s\n", g_place.client_ns.c_str());
        teardown();
        return 1;
    }
    setenv("ZEB_DIRECTORY", g_place.client_root.c_str(), 1);
    setenv("ZEB_NET_PORT", std::to_string(g_place.net_port).c_str(), 1);
    lib_start(env_role_cli);
    (void)env_set_group(kGroup);
    evt_listen_ex(kSbs, kEvConn, cl_conn, "bench client conn");
    evt_listen_ex(kSbs, kEvWrite, cl_write, "bench client write");
    evt_listen_ex(kSbs, kEvRead, cl_read, "bench client read");
    std::memset(g_msg, 'm', sizeof g_msg);

    int raw = raw_connect(g_place.server_addr, g_place.raw_port);
    // Identities leave out loopback addresses unless the name is "localhost".
    if (raw < 0 || !link_connect(g_place.netns ? g_place.server_addr : "localhost")) {
        std::fprintf(stderr, "bench_link: could not reach the server node (raw %d, link %08x)\n", raw,
                     (unsigned)g_conn_status);
        teardown();
        return 1;
    }
    int rc = 0;
    for (uint32_t size : kSizes) {
        // Warm both paths, then measure them one after the other.
        (void)raw_rate(raw, size);
        (void)link_rate(size);
        double r = raw_rate(raw, size);
        double l = link_rate(size);
        double ratio = r > 0 ? l / r : 0;
        std::printf("bench_link: %4u-byte messages, %d round trips: raw TCP %.0f/s, link %.0f/s, link/raw %.2f "
                    "(target >= 0.50)%s\n",
                    (unsigned)size, kRoundTrips, r, l, ratio, ratio >= 0.5 ? "" : "  BELOW TARGET");
        if (ratio < 0.5)
            rc = 3;
    }
    close(raw);
    knl_net_drop_link(g_link.io_han, g_link.magic);
    teardown();
    return rc;
}
