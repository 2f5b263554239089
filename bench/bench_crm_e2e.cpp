// The first end-to-end figures of the transaction engine: one facility of
// three nodes, each in its own network namespace on a private bridge with
// its port daemon: cef0 the front end, cet0 the router, ceb0 the back end
// (its journal a real file, made by the journal command).  The ACPs are the
// end-to-end test program's ACP driver (role "acp"); 16 test servers
// (tools/zeb_test_server, one thread each) serve partition PRT1 on the back
// end; the clients are processes of this program (role "client") on the
// front end's node, each with one client channel.
//
// A transaction: a 100-byte message (its key in PRT1's range), the server's
// 100-byte reply, the client's accept, and the wait for the accepted
// message.  Committed transactions per second with 1 and 16 clients, each
// client running transactions back to back over the same window.
//
// Measured against, in the same run and on the same file system:
//   - PostgreSQL: a throw-away cluster (initdb in a temporary directory,
//     started as the postgres user on a unix socket), pgbench with a
//     custom script (BEGIN; an INSERT of 100 bytes; PREPARE TRANSACTION;
//     COMMIT PREPARED) with 1 and 16 clients.  Ratio: PostgreSQL's rate
//     over ours at 16 clients (target at most 0.5); at 1 client printed.
//     When PostgreSQL cannot run, the reason is printed and the ratio is
//     left out.
//   - The floor of one commit's latency: the critical path's network
//     round trips, measured as raw TCP ping-pong between the same
//     namespaces (a message and its reply: client -> front end -> router
//     -> back end -> back; the accept: front end -> router -> back end,
//     the vote back -> router -> front end: two round trips front end to
//     router and two router to back end), plus one fdatasync of a
//     journal-block write (512 bytes) in the back end's root.  Ratio: the
//     single client's p50 over the floor (target at most 1.5).
// Printed with them: transactions per journal write on the back end (the
// ACP's --count-flushes over the 16-client windows) and each ACP's CPU
// (utime + stime of /proc/<pid>/stat over the measured windows) per
// committed transaction and as a share of one core.
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "client", one client process
// (ZEB_BENCH_CTL the control file it follows, ZEB_BENCH_CLIENT its index).
// Settings: ZEB_BENCH_ROUNDS (default 3), ZEB_BENCH_SECS per window
// (default 4), ZEB_BENCH_KEEP keeps the roots, ZEB_BENCH_BASELINES_ONLY
// measures the floor and PostgreSQL alone (no ACP starts).
#include "bench_acp.h"
#include "bench_common.h"
#include "tests/common/testnode.h"

#include "zeb/zeb.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace {

constexpr const char *ce__fac = "BENCHFAC";
constexpr uint32_t kSize = 100; // bytes of each message and reply
constexpr int kClients = 16;
constexpr uint16_t ce__ping_port = 47100;
constexpr size_t FE = 0, TR = 1, BE = 2;

// ---- the parent ----------------------------------------------------------------

bench_acp_nodes_t ce__g;
std::vector<pid_t> ce__acp(3, -1);
bench_acp_clients_t ce__clients;
bool ce__baselines_only = false; // ZEB_BENCH_BASELINES_ONLY: the floor and PostgreSQL alone

std::string ce__out(size_t node, const std::string &tag)
{
    return bench_acp_out(ce__g, node, tag);
}

// Nodes, daemons, the back end's journal, the three ACPs, the servers and
// the clients (opened).
bool ce__setup(std::string *why)
{
    ce__g.names = {"cef0", "cet0", "ceb0"};
    ce__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1", "ZEB_FE_SEARCH_RETRY_SECS=1",
                 "ZEB_NCF_NEWTR_NOTICE_SECS=1"};
    if (!bench_acp_make_nodes(&ce__g, "bench_cre2e", "ze", false, why))
        return false;
    if (ce__baselines_only)
        return true;
    if (!bench_acp_start_nodes(&ce__g, true, why) ||
        !bench_acp_start_facility(&ce__g, ce__fac, "FTB", {"--count-flushes"}, &ce__acp, why))
        return false;
    for (int k = 0; k < kClients; k++)
        if (bench_acp_server(&ce__g, BE, ce__fac, "PRT1", 100, 199, {"--reply-size", std::to_string(kSize)},
                             "server" + std::to_string(k), true, why) < 0)
            return false;
    return bench_acp_start_clients(&ce__g, &ce__clients, FE, kClients, "ZEB_BENCH_ROLE=client", why);
}

// utime + stime of a process, in seconds.
double ce__cpu_of(pid_t pid)
{
    std::string s = bench_acp_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    if (rp == std::string::npos)
        return 0;
    std::istringstream in(s.substr(rp + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && in >> f; i++) {
        if (i == 14)
            ut = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15)
            st = std::strtoull(f.c_str(), nullptr, 10);
    }
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// Disk writes of the back end's ACP, from its write system calls
// (/proc/<pid>/io syscw): each journal write is two of them, the writer
// thread's pwrite and its wake-up of the event loop (an eventfd), plus the
// few writes of its report lines; its messages go out with sendmsg, which
// is not counted.
uint64_t ce__syscw(pid_t pid)
{
    std::string io = bench_acp_read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10) / 2;
}

uint64_t ce__flushes()
{
    return std::strtoull(bench_acp_last(ce__out(BE, "acp"), "E2E-RESULT flushes").c_str(), nullptr, 10);
}

struct ce__window_t : bench_acp_window_t {
    double cpu[3] = {0, 0, 0};
    double secs = 0;
    uint64_t flushes = 0; // flush events of the back end's journal
    uint64_t writes = 0;  // write system calls of the back end's ACP
};

// One measured window of our transactions with `clients` clients.
ce__window_t ce__zeb_window(int clients, double secs)
{
    ce__window_t w;
    // The back end's write count is reported once a second: let it settle.
    usleep(1100000);
    uint64_t f0 = ce__flushes(), sw0 = ce__syscw(ce__acp[BE]);
    double c0[3];
    for (size_t i = 0; i < 3; i++)
        c0[i] = ce__cpu_of(ce__acp[i]);
    double start = 0, end = 0;
    long phase = bench_acp_window_start(&ce__clients, clients, secs, 100, &start, &end);
    while (zeb_bench_now() < end)
        usleep(10000);
    for (size_t i = 0; i < 3; i++)
        w.cpu[i] = ce__cpu_of(ce__acp[i]) - c0[i];
    w.secs = end - start;
    static_cast<bench_acp_window_t &>(w) = bench_acp_window_end(ce__g, ce__clients, phase, clients, secs);
    if (!w.ok)
        return w;
    usleep(1100000);
    w.flushes = ce__flushes() - f0;
    w.writes = ce__syscw(ce__acp[BE]) - sw0;
    return w;
}

// ---- PostgreSQL ----------------------------------------------------------------

struct ce__pg_t {
    bool up = false;
    std::string why; // why it cannot run
    std::string bin, dir, script;
    std::string user = "postgres";
};
ce__pg_t ce__pg;

std::string ce__pg_bindir()
{
    std::error_code ec;
    std::string best;
    for (const auto &e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        std::string b = e.path().string() + "/bin";
        if (access((b + "/pgbench").c_str(), X_OK) == 0 && access((b + "/initdb").c_str(), X_OK) == 0 &&
            access((b + "/pg_ctl").c_str(), X_OK) == 0 && b > best)
            best = b;
    }
    return best;
}

// As the cluster's owner (PostgreSQL refuses to run as root).
int ce__pg_as_user(const std::vector<std::string> &cmd, std::string *out)
{
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", ce__pg.user, "--"};
    if (access(argv[0].c_str(), X_OK) != 0)
        argv[0] = "/sbin/runuser";
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return zeb_testnode_run(argv, out);
}

// A throw-away cluster in a directory of /tmp, the file system of the
// node roots, so of the back end's journal.
bool ce__pg_start()
{
    ce__pg.bin = ce__pg_bindir();
    if (ce__pg.bin.empty()) {
        ce__pg.why = "no PostgreSQL under /usr/lib/postgresql/*/bin (scripts/bench.sh installs it)";
        return false;
    }
    struct passwd *pw = getpwnam(ce__pg.user.c_str());
    if (pw == nullptr) {
        ce__pg.user = "nobody";
        pw = getpwnam("nobody");
    }
    if (pw == nullptr || pw->pw_uid == 0) {
        ce__pg.why = "no unprivileged user to run PostgreSQL";
        return false;
    }
    char tmpl[] = "/tmp/zeb_bench_pg_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ce__pg.why = "cannot make a temporary directory";
        return false;
    }
    ce__pg.dir = tmpl;
    if (chown(ce__pg.dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        ce__pg.why = "cannot give the temporary directory to " + ce__pg.user;
        return false;
    }
    std::string out, data = ce__pg.dir + "/data";
    if (ce__pg_as_user({ce__pg.bin + "/initdb", "-D", data, "-A", "trust", "-U", "zebbench", "--no-sync"}, &out) !=
        0) {
        ce__pg.why = "initdb failed: " + out;
        return false;
    }
    // Durable commits as configured by default (fsync, synchronous commit,
    // full pages); prepared transactions allowed; no TCP listener.
    std::ofstream(data + "/postgresql.conf", std::ios::app)
        << "\nmax_prepared_transactions = 64\nmax_connections = 40\nlisten_addresses = ''\n"
        << "unix_socket_directories = '" << ce__pg.dir << "'\nport = 5439\n";
    if (ce__pg_as_user({ce__pg.bin + "/pg_ctl", "-D", data, "-l", ce__pg.dir + "/log", "-w", "-t", "60", "start"},
                       &out) != 0) {
        ce__pg.why = "the server did not start: " + out + bench_acp_read_file(ce__pg.dir + "/log");
        return false;
    }
    ce__pg.up = true;
    if (zeb_testnode_run({ce__pg.bin + "/psql", "-h", ce__pg.dir, "-p", "5439", "-U", "zebbench", "-d", "postgres",
                          "-q", "-c", "CREATE TABLE bench_tx (client int, n int, data text)"},
                         &out) != 0) {
        ce__pg.why = "psql failed: " + out;
        return false;
    }
    ce__pg.script = ce__pg.dir + "/tx.sql";
    std::string data100(kSize, 'p');
    std::ofstream(ce__pg.script) << "\\set n random(1, 1000000000)\n"
                                 << "BEGIN;\n"
                                 << "INSERT INTO bench_tx (client, n, data) VALUES (:client_id, :n, '" << data100
                                 << "');\n"
                                 << "PREPARE TRANSACTION 'x-:client_id-:n';\n"
                                 << "COMMIT PREPARED 'x-:client_id-:n';\n";
    return true;
}

// pgbench's rate with `clients` clients over secs seconds; -1 on failure
// (the reason in ce__pg.why).
double ce__pg_window(int clients, double secs)
{
    std::string out;
    int rc = zeb_testnode_run({ce__pg.bin + "/pgbench", "-n", "-h", ce__pg.dir, "-p", "5439", "-U", "zebbench", "-c",
                               std::to_string(clients), "-j", std::to_string(clients), "-T",
                               std::to_string((int)(secs + 0.5)), "-f", ce__pg.script, "postgres"},
                              &out);
    size_t at = out.find("tps = ");
    // pgbench exits non-zero when a client failed.
    if (rc != 0 || at == std::string::npos) {
        ce__pg.why = "pgbench failed: " + out;
        return -1;
    }
    return std::atof(out.c_str() + at + 6);
}

void ce__pg_stop()
{
    if (ce__pg.up) {
        std::string out;
        (void)ce__pg_as_user({ce__pg.bin + "/pg_ctl", "-D", ce__pg.dir + "/data", "-m", "immediate", "-w", "stop"},
                             &out);
        ce__pg.up = false;
    }
    std::error_code ec;
    if (!ce__pg.dir.empty())
        std::filesystem::remove_all(ce__pg.dir, ec);
}

// ---- the floor -----------------------------------------------------------------

// Median round trip (us) of a 64-byte message and its echo over plain TCP
// from namespace a to namespace b (TCP_NODELAY on both ends); -1 when the
// connection could not be made.
double ce__tcp_rtt_us(size_t a, size_t b, int n)
{
    int ls = zeb_testnode_socket_in(ce__g.net.node_ns[b], AF_INET, SOCK_STREAM);
    if (ls < 0)
        return -1;
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ce__ping_port);
    inet_pton(AF_INET, ce__g.net.addresses[b].c_str(), &sa.sin_addr);
    if (bind(ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 1) != 0) {
        close(ls);
        return -1;
    }
    std::thread echo([ls] {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0)
            return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[64];
        for (;;) {
            size_t got = 0;
            while (got < sizeof buf) {
                ssize_t r = recv(c, buf + got, sizeof buf - got, 0);
                if (r <= 0) {
                    close(c);
                    return;
                }
                got += (size_t)r;
            }
            if (send(c, buf, sizeof buf, MSG_NOSIGNAL) != (ssize_t)sizeof buf)
                break;
        }
        close(c);
    });
    int s = zeb_testnode_socket_in(ce__g.net.node_ns[a], AF_INET, SOCK_STREAM);
    std::vector<double> rtt;
    if (s >= 0 && connect(s, (sockaddr *)&sa, sizeof sa) == 0) {
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buf[64] = {};
        for (int i = 0; i < n; i++) {
            double t0 = zeb_bench_now();
            if (send(s, buf, sizeof buf, MSG_NOSIGNAL) != (ssize_t)sizeof buf)
                break;
            size_t got = 0;
            while (got < sizeof buf) {
                ssize_t r = recv(s, buf + got, sizeof buf - got, 0);
                if (r <= 0)
                    break;
                got += (size_t)r;
            }
            if (got < sizeof buf)
                break;
            rtt.push_back((zeb_bench_now() - t0) * 1e6);
        }
    }
    if (s >= 0) {
        shutdown(s, SHUT_RDWR);
        close(s);
    }
    shutdown(ls, SHUT_RDWR);
    close(ls);
    echo.join();
    return rtt.size() < (size_t)n / 2 ? -1 : zeb_bench__median(rtt);
}

// Median time (us) of one 512-byte pwrite + fdatasync in dir.
double ce__fdatasync_us(const std::string &dir, int n)
{
    std::string path = dir + "/fdatasync_floor";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    char block[512];
    std::memset(block, 0x5a, sizeof block);
    std::vector<double> t;
    // Written through once, so that later writes change no file size.
    for (int i = 0; i < 64; i++)
        (void)!pwrite(fd, block, sizeof block, (off_t)i * 512);
    (void)fsync(fd);
    for (int i = 0; i < n; i++) {
        double t0 = zeb_bench_now();
        if (pwrite(fd, block, sizeof block, (off_t)(i % 64) * 512) != (ssize_t)sizeof block || fdatasync(fd) != 0)
            break;
        t.push_back((zeb_bench_now() - t0) * 1e6);
    }
    close(fd);
    unlink(path.c_str());
    return t.empty() ? -1 : zeb_bench__median(t);
}

struct ce__floor_t {
    double fe_tr = -1, tr_be = -1, sync = -1, total = -1;
};

ce__floor_t ce__floor()
{
    ce__floor_t f;
    f.fe_tr = ce__tcp_rtt_us(FE, TR, 2000);
    f.tr_be = ce__tcp_rtt_us(TR, BE, 2000);
    f.sync = ce__fdatasync_us(ce__g.roots[BE], 200);
    if (f.fe_tr > 0 && f.tr_be > 0 && f.sync > 0)
        f.total = 2 * f.fe_tr + 2 * f.tr_be + f.sync;
    return f;
}

// ---- the run -------------------------------------------------------------------

int ce__parent()
{
    std::signal(SIGPIPE, SIG_IGN);
    const char *fail_name = "crm_e2e_vs_pg_16";
    if (!bench_acp_program(&ce__g, fail_name, {"/zeb", "/zeb_test_server", "/tests/test_e2e"}))
        return 1;
    std::string why;
    int rounds = 3;
    if (const char *e = std::getenv("ZEB_BENCH_ROUNDS"); e != nullptr && std::atoi(e) > 0)
        rounds = std::atoi(e);
    double secs = 4;
    if (const char *e = std::getenv("ZEB_BENCH_SECS"); e != nullptr && std::atof(e) > 0)
        secs = std::atof(e);

    ce__baselines_only = std::getenv("ZEB_BENCH_BASELINES_ONLY") != nullptr;
    bool ok = ce__setup(&why);
    if (ok && !ce__pg_start()) {
        std::printf("  PostgreSQL cannot run here, its ratios are left out: %s\n", ce__pg.why.c_str());
        ce__pg_stop();
    }
    if (ok && ce__baselines_only) {
        ce__floor_t f = ce__floor();
        std::printf("  floor %.0f us (TCP round trip front end-router %.0f us, router-back end %.0f us, fdatasync "
                    "of 512 bytes %.0f us)\n",
                    f.total, f.fe_tr, f.tr_be, f.sync);
        if (ce__pg.up)
            std::printf("  PostgreSQL 1 client %.1f tx/s, %d clients %.1f tx/s\n", ce__pg_window(1, secs), kClients,
                        ce__pg_window(kClients, secs));
        if (!ce__pg.why.empty())
            std::printf("  PostgreSQL: %s\n", ce__pg.why.c_str());
        ce__pg_stop();
        bench_acp_stop_clients(&ce__clients);
        bench_acp_teardown_nodes(&ce__g);
        return f.total > 0 ? 0 : 1;
    }
    // What the ACPs use with no transaction running (timers, link tests):
    // the floor under the per-transaction figures below.
    if (ok) {
        double c0[3], c1[3];
        for (size_t i = 0; i < 3; i++)
            c0[i] = ce__cpu_of(ce__acp[i]);
        double t0 = zeb_bench_now();
        usleep(2000000);
        double t = zeb_bench_now() - t0;
        for (size_t i = 0; i < 3; i++)
            c1[i] = ce__cpu_of(ce__acp[i]);
        std::printf("  zeb: ACP CPU with no transaction: front end %.1f%%, router %.1f%%, back end %.1f%% of a core\n",
                    100 * (c1[FE] - c0[FE]) / t, 100 * (c1[TR] - c0[TR]) / t, 100 * (c1[BE] - c0[BE]) / t);
    }
    // Warm-up of both sides.
    if (ok) {
        ce__window_t w = ce__zeb_window(kClients, 1);
        ok = w.ok;
        why = w.why;
    }
    if (ok && ce__pg.up && ce__pg_window(kClients, 1) < 0) {
        std::printf("  PostgreSQL failed, its ratios are left out: %s\n", ce__pg.why.c_str());
        ce__pg_stop();
    }
    std::vector<double> r_pg16, r_pg1, r_lat, tps1, tps16, pg1, pg16, p50s, p99s, floors;
    double cpu1[3] = {0, 0, 0}, cpu16[3] = {0, 0, 0}, secs1 = 0, secs16 = 0;
    uint64_t tx1 = 0, tx16 = 0, flushes16 = 0, total16 = 0, writes16 = 0, writes1 = 0;
    for (int k = 0; ok && k < rounds; k++) {
        ce__floor_t f = ce__floor();
        if (f.total <= 0) {
            ok = false;
            why = "the floor could not be measured";
            break;
        }
        // Ours and PostgreSQL's in turn, the order swapped every round.
        ce__window_t z1, z16;
        double p1 = -1, p16 = -1;
        for (int step = 0; step < 2 && ok; step++) {
            bool zeb_now = (step == 0) == (k % 2 == 0);
            if (zeb_now) {
                z1 = ce__zeb_window(1, secs);
                z16 = z1.ok ? ce__zeb_window(kClients, secs) : z1;
                ok = z1.ok && z16.ok;
                why = z1.ok ? z16.why : z1.why;
            } else if (ce__pg.up) {
                p1 = ce__pg_window(1, secs);
                p16 = p1 > 0 ? ce__pg_window(kClients, secs) : -1;
                if (p1 <= 0 || p16 <= 0) {
                    std::printf("  PostgreSQL failed, its ratios are left out: %s\n", ce__pg.why.c_str());
                    ce__pg_stop();
                }
            }
        }
        if (!ok)
            break;
        double p50 = bench_acp_pct(z1.lat, 0.5), p99 = bench_acp_pct(z1.lat, 0.99);
        std::printf("  round %d: 1 client %.1f tx/s (p50 %.0f us, p99 %.0f us), %d clients %.1f tx/s (%.2f tx "
                    "per flush event, %.2f per disk write); floor %.0f us (TCP round trip front end-router %.0f us, router-back end "
                    "%.0f us, fdatasync of 512 bytes %.0f us)",
                    k, z1.tps, p50, p99, kClients, z16.tps, z16.flushes ? (double)z16.total / z16.flushes : 0.0,
                    z16.writes ? (double)z16.total / z16.writes : 0.0,
                    f.total, f.fe_tr, f.tr_be, f.sync);
        if (p1 > 0 && p16 > 0)
            std::printf("; PostgreSQL 1 client %.1f tx/s, %d clients %.1f tx/s", p1, kClients, p16);
        std::printf("\n");
        std::fflush(stdout);
        tps1.push_back(z1.tps);
        tps16.push_back(z16.tps);
        p50s.push_back(p50);
        p99s.push_back(p99);
        floors.push_back(f.total);
        r_lat.push_back(p50 / f.total);
        if (p1 > 0 && p16 > 0) {
            pg1.push_back(p1);
            pg16.push_back(p16);
            r_pg1.push_back(p1 / z1.tps);
            r_pg16.push_back(p16 / z16.tps);
        }
        for (size_t i = 0; i < 3; i++) {
            cpu1[i] += z1.cpu[i];
            cpu16[i] += z16.cpu[i];
        }
        secs1 += z1.secs;
        secs16 += z16.secs;
        tx1 += z1.total;
        tx16 += z16.total;
        total16 += z16.total;
        flushes16 += z16.flushes;
        writes16 += z16.writes;
        writes1 += z1.writes;
    }
    if (ok) {
        std::printf("  zeb: 1 client %.1f tx/s, %d clients %.1f tx/s (medians of %zu rounds of %.0f s)\n",
                    zeb_bench__median(tps1), kClients, zeb_bench__median(tps16), tps1.size(), secs);
        std::printf("  zeb: single-client commit latency p50 %.0f us, p99 %.0f us; floor %.0f us (medians)\n",
                    zeb_bench__median(p50s), zeb_bench__median(p99s), zeb_bench__median(floors));
        std::printf("  zeb: %d clients: %.2f transactions per flush event of the back end's journal (%llu "
                    "transactions, %llu flush events); %.2f per disk write of its ACP (%llu)\n",
                    kClients, flushes16 ? (double)total16 / (double)flushes16 : 0.0, (unsigned long long)total16,
                    (unsigned long long)flushes16, writes16 ? (double)total16 / (double)writes16 : 0.0,
                    (unsigned long long)writes16);
        std::printf("  zeb: 1 client: %.2f transactions per disk write of the back end's ACP (%llu, %llu)\n",
                    writes1 ? (double)tx1 / (double)writes1 : 0.0, (unsigned long long)tx1,
                    (unsigned long long)writes1);
        const char *role[3] = {"front end", "router", "back end"};
        for (size_t i = 0; i < 3; i++)
            std::printf("  zeb: ACP CPU, %s: 1 client %.0f us/tx, %.0f%% of a core; %d clients %.0f us/tx, %.0f%% "
                        "of a core\n",
                        role[i], tx1 ? cpu1[i] * 1e6 / (double)tx1 : 0.0, secs1 > 0 ? 100 * cpu1[i] / secs1 : 0.0,
                        kClients, tx16 ? cpu16[i] * 1e6 / (double)tx16 : 0.0,
                        secs16 > 0 ? 100 * cpu16[i] / secs16 : 0.0);
        if (!r_pg16.empty()) {
            std::printf("  PostgreSQL (PREPARE TRANSACTION + COMMIT PREPARED, pgbench): 1 client %.1f tx/s, %d "
                        "clients %.1f tx/s (medians)\n",
                        zeb_bench__median(pg1), kClients, zeb_bench__median(pg16));
            bench_acp_summary("crm_e2e_vs_pg_1", r_pg1, 0);
            bench_acp_summary("crm_e2e_vs_pg_16", r_pg16, 0.5);
        }
        bench_acp_summary("crm_e2e_latency_p50", r_lat, 1.5);
    }
    ce__pg_stop();
    if (!ok) {
        bench_acp_stop_clients(&ce__clients);
        return bench_acp_fail_nodes(&ce__g, fail_name, why, false);
    }
    bench_acp_stop_clients(&ce__clients);
    bench_acp_teardown_nodes(&ce__g);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "client") == 0)
        return bench_acp_client_main(ce__fac, kSize);
    return ce__parent();
}
