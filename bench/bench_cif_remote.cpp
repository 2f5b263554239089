// A command on another node, against the same command run on that node
// plus one network round trip between the two nodes, in the same run.
//
//   cif_remote_round_trip  SHOW ENVIRONMENT /NODE=<B> typed on node A: the
//                          command-line program's request to A's command
//                          server, on over the command servers' link to
//                          B's, which runs it, and its responses back the
//                          same way (A's link to B made once, by the
//                          connect-back, before the measure); against, on
//                          node B, the same SHOW ENVIRONMENT /NODE=<B>
//                          (B's own command server answers it) followed by
//                          one round trip of a plain TCP connection from B
//                          to A with the link's framing: the 5356-byte
//                          request record there, 264 bytes back (a
//                          response head and a line of text);
//                          21 rounds; target: at most 1.5x.
//
// The rig: two nodes in network namespaces (tests/common/testnode.h), each
// with its port daemon and the operator log in its root; no ACP (the
// command needs none).  The connect-back's launcher is a script that enters
// the other node's namespace with that node's settings, as the end-to-end
// tests' does.  Both sides' commands run in a process of this program that
// acts as a running command-line program of its node
// (cifcommand_process_one_command, output to /dev/null), so that no
// process start is measured; the parent asks it for n commands over a FIFO
// and gets their time back.  Every process runs with the spin before the
// sleep off (zeb_bench_spin_off): both sides wait alike.
// ZEB_BENCH_KEEP=1 keeps the node roots.
#include "bench_acp.h"
#include "bench_common.h"
#include "tests/common/sock.h"
#include "tests/common/testnode.h"

#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_road.h"
#include "knl/ipc.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kName = "cif_remote_round_trip";
constexpr size_t A = 0, B = 1;
constexpr uint16_t kEchoPort = 45991;
// What crosses the link for one command: the request record one way, a
// response head with a line of text the other.
constexpr uint32_t kRequestBytes = 5356;
constexpr uint32_t kAnswerBytes = 264;

// ---- helpers of both roles ----------------------------------------------------

// One framed message (4-byte big-endian length, body) in one write.
bool rr__send(int fd, uint32_t len)
{
    static uint8_t buf[4 + kRequestBytes];
    uint32_t n = htonl(len);
    std::memcpy(buf, &n, 4);
    return zeb_test_full_io(fd, buf, 4 + len, false);
}

bool rr__receive(int fd)
{
    static uint8_t buf[kRequestBytes];
    uint32_t n = 0;
    if (!zeb_test_full_io(fd, &n, 4, true))
        return false;
    n = ntohl(n);
    return n <= sizeof buf && zeb_test_full_io(fd, buf, n, true);
}

// ---- role "echo": node A's end of the baseline's round trip ------------------

int rr__echo()
{
    const char *addr = std::getenv("ZEB_BENCH_ECHO_ADDR");
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEchoPort);
    if (addr == nullptr || inet_pton(AF_INET, addr, &sa.sin_addr) != 1 ||
        bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 4) != 0) {
        std::printf("echo: cannot listen\n");
        return 1;
    }
    std::printf("echo: listening\n");
    std::fflush(stdout);
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (rr__receive(fd) && rr__send(fd, kAnswerBytes)) {
        }
        close(fd);
    }
}

// ---- role "cli": a running command-line program of its node -------------------

int rr__echo_fd = -1;

bool rr__echo_connect(const char *addr)
{
    rr__echo_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(rr__echo_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEchoPort);
    return inet_pton(AF_INET, addr, &sa.sin_addr) == 1 &&
           connect(rr__echo_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

// n commands (each followed by one round trip to the echo when there is
// one), output to /dev/null: seconds, or -1 when one failed.
double rr__commands(const char *command, uint64_t n)
{
    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    (void)dup2(null, 1);
    bool ok = true;
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n && ok; i++) {
        ok = zeb_sts_ok(cifcommand_process_one_command(command));
        if (ok && rr__echo_fd >= 0)
            ok = rr__send(rr__echo_fd, kRequestBytes) && rr__receive(rr__echo_fd);
    }
    double t = zeb_bench_now() - t0;
    std::fflush(stdout);
    (void)dup2(saved, 1);
    close(saved);
    close(null);
    return ok ? t : -1;
}

int rr__cli()
{
    const char *command = std::getenv("ZEB_BENCH_COMMAND");
    const char *ctl = std::getenv("ZEB_BENCH_CTL");
    const char *res = std::getenv("ZEB_BENCH_RES");
    const char *echo = std::getenv("ZEB_BENCH_ECHO_ADDR");
    if (command == nullptr || ctl == nullptr || res == nullptr)
        return 2;
    env_set_process_role(env_role_cli);
    env_all_first_calls();
    (void)knl_glo_lock();
    (void)ipc_first_call();
    cif_first_call_as_zeb();
    (void)cifremx__initialize();
    if (echo != nullptr && !rr__echo_connect(echo)) {
        std::printf("cli: cannot reach the echo at %s\n", echo);
        return 1;
    }
    std::FILE *in = std::fopen(ctl, "r");
    std::FILE *out = std::fopen(res, "w");
    if (in == nullptr || out == nullptr)
        return 1;
    unsigned long long n = 0;
    while (std::fscanf(in, "%llu", &n) == 1 && n > 0) {
        double t = rr__commands(command, n);
        std::fprintf(out, "%.9f\n", t);
        std::fflush(out);
        if (t < 0)
            std::printf("cli: `%s` failed\n", command);
    }
    std::fflush(stdout);
    return 0;
}

// ---- the parent -------------------------------------------------------------------

bench_acp_nodes_t rr__g;

struct rr__driver_t {
    pid_t pid = -1;
    std::FILE *ctl = nullptr;
    std::FILE *res = nullptr;
};
rr__driver_t rr__drv[2];

// The launcher of the connect-back: NODE then the single-quoted words, run
// by a shell in that node's namespace with that node's settings.
std::string rr__write_launcher()
{
    std::string path = rr__g.roots[A] + "/out/launcher.sh";
    std::ofstream f(path);
    f << "#!/bin/sh\nnode=\"$1\"\nshift\ncase \"$node\" in\n";
    for (size_t k = 0; k < rr__g.names.size(); k++) {
        f << rr__g.names[k] << ") exec /usr/bin/env -i 'ZEB_DIRECTORY=" << rr__g.roots[k]
          << "' 'ZEB_NET_PORT=" << bench_acp_net_port << "'";
        for (const std::string &e : rr__g.env)
            if (e.rfind("ZEB_CSV_", 0) != 0)
                f << " '" << e << "'";
        f << " " << zeb_testnode_ip() << " netns exec " << rr__g.net.node_ns[k] << " /bin/sh -c \"$*\" ;;\n";
    }
    f << "*) echo \"launcher: no such host $node\" >&2; exit 255 ;;\nesac\n";
    f.close();
    chmod(path.c_str(), 0755);
    return path;
}

// A process of this program in a role on a node, to its end (seconds).
int rr__run_zeb(size_t node, const std::vector<std::string> &words, const std::string &tag, double seconds = 120)
{
    std::vector<std::string> cmd = {rr__g.top + "/zeb"};
    cmd.insert(cmd.end(), words.begin(), words.end());
    pid_t p = bench_acp_spawn(&rr__g, node, cmd, tag);
    if (p < 0)
        return -1;
    int st = 0;
    if (!bench_acp_wait([&] { return zeb_testnode_reap(p, false, &st); }, seconds, 2000)) {
        bench_acp_kill(&rr__g, p);
        return -1;
    }
    rr__g.pids.erase(std::remove(rr__g.pids.begin(), rr__g.pids.end(), p), rr__g.pids.end());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool rr__start_driver(size_t node, const std::string &command, const std::string &echo, std::string *why)
{
    std::string ctl = rr__g.roots[node] + "/out/ctl.fifo", res = rr__g.roots[node] + "/out/res.fifo";
    if (mkfifo(ctl.c_str(), 0600) != 0 || mkfifo(res.c_str(), 0600) != 0) {
        *why = "cannot make the driver's FIFOs";
        return false;
    }
    std::vector<std::string> env = {"ZEB_BENCH_ROLE=cli", "ZEB_BENCH_COMMAND=" + command, "ZEB_BENCH_CTL=" + ctl,
                                    "ZEB_BENCH_RES=" + res};
    if (!echo.empty())
        env.push_back("ZEB_BENCH_ECHO_ADDR=" + echo);
    rr__driver_t &d = rr__drv[node];
    d.pid = bench_acp_spawn(&rr__g, node, {rr__g.self}, "cli", "", {}, env);
    // Opening a FIFO waits for the other end: the driver opens both at its
    // start.
    if (d.pid < 0 || (d.ctl = std::fopen(ctl.c_str(), "w")) == nullptr ||
        (d.res = std::fopen(res.c_str(), "r")) == nullptr) {
        *why = "the driver of " + rr__g.names[node] + " did not start: " + bench_acp_out(rr__g, node, "cli");
        return false;
    }
    return true;
}

double rr__ask(size_t node, uint64_t n)
{
    rr__driver_t &d = rr__drv[node];
    double t = -1;
    if (std::fprintf(d.ctl, "%llu\n", (unsigned long long)n) < 0 || std::fflush(d.ctl) != 0 ||
        std::fscanf(d.res, "%lf", &t) != 1)
        return -1;
    return t;
}

// The nodes' own processes (command servers, which the drivers started,
// port daemons): DISCONNECT SERVER /DAEMON on each, then whatever of their
// roots is left, by its id.
void rr__stop_nodes()
{
    for (size_t i = 0; i < rr__g.roots.size(); i++)
        (void)rr__run_zeb(i, {"DISCONNECT", "SERVER", "/DAEMON"}, "disconnect", 30);
    for (int k = 0; k < 50; k++) {
        std::vector<pid_t> left;
        DIR *d = opendir("/proc");
        while (d != nullptr) {
            dirent *e = readdir(d);
            if (e == nullptr)
                break;
            pid_t pid = (pid_t)std::atoi(e->d_name);
            if (pid <= 0 || pid == getpid())
                continue;
            std::string env = bench_acp_read_file("/proc/" + std::to_string(pid) + "/environ");
            for (const std::string &r : rr__g.roots)
                if (env.find("ZEB_DIRECTORY=" + r + '\0') != std::string::npos)
                    left.push_back(pid);
        }
        if (d != nullptr)
            closedir(d);
        if (left.empty())
            break;
        for (pid_t p : left)
            kill(p, SIGKILL);
        usleep(100000);
    }
}

int rr__parent()
{
    zeb_bench_spin_off("bench_cif_remote");
    if (!bench_acp_program(&rr__g, kName, {"/zeb", "/tests/test_e2e"}))
        return 1;
    rr__g.names = {"rra0", "rrb0"};
    for (const char *v : zeb_bench_spin_vars)
        rr__g.env.push_back(std::string(v) + "=" + std::getenv(v));
    std::string why;
    if (!bench_acp_make_nodes(&rr__g, "bench_cifremote", "rr", false, &why))
        return bench_acp_fail_nodes(&rr__g, kName, why, false);
    rr__g.env.push_back("ZEB_CSV_LAUNCHER=" + rr__write_launcher());
    rr__g.env.push_back("ZEB_CSV_REMOTE_PROGRAM=" + rr__g.top + "/zeb");
    rr__g.env.push_back("ZEB_CSV_CONNECT_TIMEOUT=60");
    if (!bench_acp_start_nodes(&rr__g, true, &why))
        return bench_acp_fail_nodes(&rr__g, kName, why, true, {"zebd", "zebd"});

    // The command once, by the real program: node B answers it over the
    // link that its connect-back makes.
    const std::string nodeb = rr__g.names[B];
    const std::string command = "SHOW ENVIRONMENT /NODE=" + nodeb;
    if (rr__run_zeb(A, {"SHOW", "ENVIRONMENT", "/NODE=" + nodeb}, "first") != 0 ||
        bench_acp_out(rr__g, A, "first").find("by default to node " + nodeb) == std::string::npos) {
        why = "node " + nodeb + " did not answer from node " + rr__g.names[A] + ": " + bench_acp_out(rr__g, A, "first");
        rr__stop_nodes();
        return bench_acp_fail_nodes(&rr__g, kName, why, true, {"first", "zebd"});
    }
    pid_t echo = bench_acp_spawn(&rr__g, A, {rr__g.self}, "echo", "", {},
                                 {"ZEB_BENCH_ROLE=echo", "ZEB_BENCH_ECHO_ADDR=" + rr__g.net.addresses[A]});
    if (echo < 0 || !bench_acp_wait([&] { return bench_acp_out(rr__g, A, "echo").find("listening") != std::string::npos; },
                                    20)) {
        rr__stop_nodes();
        return bench_acp_fail_nodes(&rr__g, kName, "the echo did not start", false, {"echo", "echo"});
    }
    if (!rr__start_driver(A, command, "", &why) || !rr__start_driver(B, command, rr__g.net.addresses[A], &why)) {
        rr__stop_nodes();
        return bench_acp_fail_nodes(&rr__g, kName, why, true, {"cli", "cli"});
    }
    std::printf("  %s: `%s` on %s against the same on %s plus a TCP round trip %s -> %s (%u + %u bytes)\n", kName,
                command.c_str(), rr__g.names[A].c_str(), nodeb.c_str(), nodeb.c_str(), rr__g.names[A].c_str(),
                (unsigned)kRequestBytes, (unsigned)kAnswerBytes);
    std::fflush(stdout);
    // 21 rounds: both sides cross several processes, whose single samples
    // swing with a busy machine's scheduling; the median needs more of them.
    zeb_bench_compare({kName, ZEB_BENCH_COST, 1.5, 21}, [](uint64_t n) { return rr__ask(B, n); },
                      [](uint64_t n) { return rr__ask(A, n); });
    for (rr__driver_t &d : rr__drv) {
        if (d.ctl != nullptr) {
            std::fprintf(d.ctl, "0\n");
            std::fclose(d.ctl);
        }
        if (d.res != nullptr)
            std::fclose(d.res);
        (void)bench_acp_exit_ok(d.pid, 10);
    }
    rr__stop_nodes();
    bench_acp_teardown_nodes(&rr__g);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "echo") == 0)
        return rr__echo();
    if (role != nullptr && std::strcmp(role, "cli") == 0)
        return rr__cli();
    return rr__parent();
}
