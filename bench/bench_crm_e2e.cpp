// End-to-end figures of the transaction engine against PostgreSQL, at
// several numbers of clients, in one run: one facility of three nodes,
// each in its own network namespace on a private bridge with its port
// daemon: cef0 the front end, cet0 the router, ceb0 the back end (its
// journal a real file, made by the journal command).  The ACPs are the
// end-to-end test program's ACP driver built without fault-injection
// points (bench/driver, the program zeb_bench_acp; the product's ACP takes
// its place once the command language can start one); as many test
// servers as the largest number of clients (tools/zeb_test_server in its
// quiet mode, one thread each: a server channel carries one transaction at
// a time) serve partition PRT1 on the back end, the same pool for every
// number of clients (its idle servers' CPU counts against ours, as
// printed with no transaction running); the clients are processes of this
// program (role "client") on the front end's node, each with one client
// channel, as many as the window's clients (started anew for each number,
// as pgbench connects its own).
//
// A transaction: a 100-byte message (its key in PRT1's range), the server's
// 100-byte reply, the client's accept, and the wait for the accepted
// message.  Each client runs transactions back to back over the window.
//
// Measured for each number of clients (ZEB_BENCH_CLIENTS, a comma-separated
// list, default "1,4,16,64"), in the same run and on the same file system:
//   - ours: committed transactions per second, the latency of each (send to
//     accepted) as p50 and p99, transactions per write of the back end's
//     journal (the driver's --count-flushes) and per disk write of its ACP;
//   - PostgreSQL, a throw-away cluster (initdb in a temporary directory,
//     started as the postgres user on a unix socket, durable commits as
//     configured by default, max_connections and max_prepared_transactions
//     raised for the largest number of clients), pgbench with one
//     connection per client in two forms: the semantic peer (BEGIN; an
//     INSERT of 100 bytes; PREPARE TRANSACTION; COMMIT PREPARED: two
//     flushes) and a plain BEGIN/INSERT/COMMIT (one flush).  When
//     PostgreSQL cannot run, the reason is printed and its ratios are left
//     out;
//   - CPU per committed transaction: of the whole machine (the non-idle,
//     non-iowait ticks of /proc/stat: user, nice, system, irq, softirq,
//     steal, over the window, divided by the transactions committed in it)
//     and of the measured processes alone (utime + stime of /proc/<pid>/stat:
//     ours grouped as front end, router and back end ACP, the servers, the
//     clients and the port daemons; PostgreSQL's server processes, with the
//     reaped backends in the postmaster's cutime + cstime, and pgbench).  On
//     a machine shared with other work the whole-machine figure holds that
//     work too: the table says how many cores were busy outside the
//     measured processes.
//   - the floor of one commit's latency: the critical path's network round
//     trips, measured as raw TCP ping-pong between the same namespaces (a
//     message and its reply: client -> front end -> router -> back end ->
//     back; the accept: front end -> router -> back end, the vote back ->
//     router -> front end: two round trips front end to router and two
//     router to back end), plus one fdatasync of a journal-block write (512
//     bytes) in the back end's root.
// Every round measures each number of clients (ascending in even rounds,
// descending in odd ones), each with ours and both PostgreSQL forms in an
// order that turns from one number to the next.  The end prints the table
// of the medians, each process's CPU per transaction, and the goals as
// ratios per round ("BENCH <goal>: ratio median X (spread a..b), target
// ...: ok|MISSED"):
//   crm_e2e_tps_vs_pg2pc_16, _64   ours / PostgreSQL 2PC tx/s, at least 2
//   crm_e2e_tps_vs_pgplain_16      ours / PostgreSQL plain tx/s, at least 1
//   crm_e2e_cpu_vs_pg2pc_16        whole-machine CPU per tx, ours / 2PC's,
//                                  at most 1
//   crm_e2e_cpu_vs_pg2pc_1         the same at one client, at most 2
//   crm_e2e_latency_p50            one client's p50 / the floor, at most 1.5
//   crm_e2e_scaling                the least of tx/s(n) / tx/s(previous n)
//                                  over the numbers of clients, at least 1
//                                  (throughput never falls as clients are
//                                  added)
//   crm_e2e_tx_per_write_16        transactions per journal write at 16
//                                  clients, at least 8
// A goal whose number of clients was not measured is left out (and says
// so).
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "client", one client process
// (ZEB_BENCH_CTL the control file it follows, ZEB_BENCH_CLIENT its index).
// Settings: ZEB_BENCH_CLIENTS, ZEB_BENCH_ROUNDS (default 3), ZEB_BENCH_SECS
// per window (default 4), ZEB_BENCH_SERVERS (default the largest number of
// clients), ZEB_BENCH_KEEP keeps the roots, ZEB_BENCH_BASELINES_ONLY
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
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace {

constexpr const char *ce__fac = "BENCHFAC";
constexpr uint32_t kSize = 100; // bytes of each message and reply
constexpr uint16_t ce__ping_port = 47100;
constexpr size_t FE = 0, TR = 1, BE = 2;
constexpr const char *ce__name = "crm_e2e";

// ---- the parent ----------------------------------------------------------------

bench_acp_nodes_t ce__g;
std::vector<pid_t> ce__acp(3, -1);
std::vector<pid_t> ce__servers;
bench_acp_clients_t ce__clients;
bool ce__baselines_only = false; // ZEB_BENCH_BASELINES_ONLY: the floor and PostgreSQL alone
std::vector<int> ce__counts;     // the numbers of clients measured
int ce__max_clients = 0;

std::string ce__out(size_t node, const std::string &tag)
{
    return bench_acp_out(ce__g, node, tag);
}

// ZEB_BENCH_CLIENTS: positive numbers, comma-separated, each once; false
// when the text is not that.
bool ce__parse_counts(const char *text, std::vector<int> *out)
{
    out->clear();
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char *end = nullptr;
        long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1 || n > 256 ||
            std::find(out->begin(), out->end(), (int)n) != out->end())
            return false;
        out->push_back((int)n);
    }
    std::sort(out->begin(), out->end());
    return !out->empty();
}

// Nodes, daemons, the back end's journal, the three ACPs and the servers
// (opened); the clients come per window (ce__clients_for).
bool ce__setup(int servers, std::string *why)
{
    ce__g.names = {"cef0", "cet0", "ceb0"};
    ce__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1", "ZEB_FE_SEARCH_RETRY_SECS=1",
                 "ZEB_NCF_NEWTR_NOTICE_SECS=1"};
    ce__g.driver = bench_acp_driver_program(ce__g);
    if (!bench_acp_make_nodes(&ce__g, "bench_cre2e", "ze", false, why))
        return false;
    if (ce__baselines_only)
        return true;
    if (!bench_acp_start_nodes(&ce__g, true, why) ||
        !bench_acp_start_facility(&ce__g, ce__fac, "FTB", {"--count-flushes"}, &ce__acp, why))
        return false;
    for (int k = 0; k < servers; k++) {
        pid_t s = bench_acp_server(&ce__g, BE, ce__fac, "PRT1", 100, 199,
                                   {"--reply-size", std::to_string(kSize), "--quiet"}, "server" + std::to_string(k),
                                   true, why);
        if (s < 0)
            return false;
        ce__servers.push_back(s);
    }
    return true;
}

// Exactly n client processes, opened: as pgbench makes one connection per
// client, a window runs no idle clients beside its own (each would wake
// for its control file and its library's timers).  The clients of the
// number before are killed between windows, with no transaction of theirs
// in flight.
bool ce__clients_for(int n, std::string *why)
{
    if (ce__clients.started == n)
        return true;
    for (pid_t p : ce__clients.pids)
        if (p > 0)
            bench_acp_kill(&ce__g, p);
    ce__clients.pids.clear();
    ce__clients.started = 0;
    return bench_acp_start_clients(&ce__g, &ce__clients, FE, n, "ZEB_BENCH_ROLE=client", why);
}

// ---- CPU -----------------------------------------------------------------------

struct ce__stat_t {
    pid_t ppid = 0;
    double self = 0;     // utime + stime, seconds
    double children = 0; // cutime + cstime: its children that it reaped
};

ce__stat_t ce__stat_of(pid_t pid)
{
    ce__stat_t r;
    std::string s = bench_acp_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    if (rp == std::string::npos || rp + 2 >= s.size())
        return r;
    std::istringstream in(s.substr(rp + 2));
    std::string f;
    unsigned long long v[18] = {};
    // Fields from the state (3rd) on: ppid the 4th, utime the 14th, stime
    // the 15th, cutime the 16th, cstime the 17th.
    for (int i = 3; i <= 17 && in >> f; i++)
        v[i] = std::strtoull(f.c_str(), nullptr, 10);
    const double tck = (double)sysconf(_SC_CLK_TCK);
    r.ppid = (pid_t)v[4];
    r.self = (double)(v[14] + v[15]) / tck;
    r.children = (double)(v[16] + v[17]) / tck;
    return r;
}

double ce__cpu_of(pid_t pid)
{
    return ce__stat_of(pid).self;
}

double ce__cpu_of(const std::vector<pid_t> &pids)
{
    double t = 0;
    for (pid_t p : pids)
        t += p > 0 ? ce__cpu_of(p) : 0;
    return t;
}

// Seconds of all CPUs neither idle nor waiting for I/O since boot.
double ce__machine_busy()
{
    std::ifstream f("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (cpu != "cpu")
        return 0;
    return (double)(user + nice + system + irq + softirq + steal) / (double)sysconf(_SC_CLK_TCK);
}

// The groups of our processes.
enum { CE_FE, CE_TR, CE_BE, CE_SERVERS, CE_CLIENTS, CE_ZEBD, CE_GROUPS };
const char *const ce__group_names[CE_GROUPS] = {"front end ACP", "router ACP", "back end ACP",
                                                "servers",       "clients",    "port daemons"};

struct ce__cpu_t {
    double machine = 0;
    double group[CE_GROUPS] = {};
    double own() const
    {
        double t = 0;
        for (double g : group)
            t += g;
        return t;
    }
};

ce__cpu_t ce__cpu_now()
{
    ce__cpu_t c;
    c.machine = ce__machine_busy();
    for (size_t i = 0; i < 3; i++)
        c.group[CE_FE + i] = ce__cpu_of(ce__acp[i]);
    c.group[CE_SERVERS] = ce__cpu_of(ce__servers);
    c.group[CE_CLIENTS] = ce__cpu_of(ce__clients.pids);
    c.group[CE_ZEBD] = ce__cpu_of(ce__g.zebd);
    return c;
}

ce__cpu_t ce__cpu_minus(const ce__cpu_t &a, const ce__cpu_t &b)
{
    ce__cpu_t d;
    d.machine = a.machine - b.machine;
    for (int i = 0; i < CE_GROUPS; i++)
        d.group[i] = a.group[i] - b.group[i];
    return d;
}

// ---- our windows ---------------------------------------------------------------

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
    ce__cpu_t cpu; // over the window
    double secs = 0;
    uint64_t flushes = 0; // flush events of the back end's journal
    uint64_t writes = 0;  // write system calls of the back end's ACP
};

void ce__sleep_until(double t)
{
    while (zeb_bench_now() < t && !bench_acp_g_stop) {
        double left = t - zeb_bench_now();
        usleep(left > 0.01 ? 10000 : (useconds_t)std::max(0.0, left * 1e6));
    }
}

// One measured window of our transactions with `clients` clients.
ce__window_t ce__zeb_window(int clients, double secs)
{
    ce__window_t w;
    // The back end's write count is reported once a second: let it settle.
    usleep(1100000);
    uint64_t f0 = ce__flushes(), sw0 = ce__syscw(ce__acp[BE]);
    double start = 0, end = 0;
    long phase = bench_acp_window_start(&ce__clients, clients, secs, 100, &start, &end);
    ce__sleep_until(start);
    ce__cpu_t c0 = ce__cpu_now();
    double t0 = zeb_bench_now();
    ce__sleep_until(end);
    w.cpu = ce__cpu_minus(ce__cpu_now(), c0);
    w.secs = zeb_bench_now() - t0;
    static_cast<bench_acp_window_t &>(w) = bench_acp_window_end(ce__g, ce__clients, phase, clients, secs);
    if (!w.ok)
        return w;
    usleep(1100000);
    w.flushes = ce__flushes() - f0;
    w.writes = ce__syscw(ce__acp[BE]) - sw0;
    return w;
}

// ---- PostgreSQL ----------------------------------------------------------------

struct ce__pg_t : zeb_bench_pg_t {
    std::string script[2]; // [0] plain COMMIT, [1] PREPARE TRANSACTION + COMMIT PREPARED
};
ce__pg_t ce__pg;

// A throw-away cluster in a directory of /tmp, the file system of the
// node roots, so of the back end's journal; connections for the largest
// number of clients.
bool ce__pg_start()
{
    // Durable commits as configured by default (fsync, synchronous commit,
    // full pages); every client its connection and its prepared
    // transaction, with room for psql; no TCP listener.
    const int conns = std::max(100, 2 * ce__max_clients + 10);
    const std::string conf = "max_prepared_transactions = " + std::to_string(conns) +
                             "\nmax_connections = " + std::to_string(conns) + "\n";
    if (!zeb_bench_pg_start(&ce__pg, zeb_testnode_run, "zeb_bench_pg", 5439, conf, {"pgbench", "psql"}))
        return false;
    std::string out;
    if (zeb_testnode_run(ce__pg.psql("postgres", "CREATE TABLE bench_tx (client int, n int, data text)"), &out) != 0) {
        ce__pg.why = "psql failed: " + out;
        return false;
    }
    std::string data100(kSize, 'p');
    const std::string insert = "INSERT INTO bench_tx (client, n, data) VALUES (:client_id, :n, '" + data100 + "');\n";
    ce__pg.script[0] = ce__pg.dir + "/plain.sql";
    std::ofstream(ce__pg.script[0]) << "\\set n random(1, 1000000000)\nBEGIN;\n" << insert << "COMMIT;\n";
    ce__pg.script[1] = ce__pg.dir + "/2pc.sql";
    std::ofstream(ce__pg.script[1]) << "\\set n random(1, 1000000000)\nBEGIN;\n"
                                    << insert << "PREPARE TRANSACTION 'x-:client_id-:n';\n"
                                    << "COMMIT PREPARED 'x-:client_id-:n';\n";
    return true;
}

// CPU of the cluster's processes: the postmaster's own and that of the
// children it reaped (backends that ended), and its children alive now.
double ce__pg_server_cpu(size_t *alive)
{
    pid_t pm = (pid_t)std::atol(bench_acp_read_file(ce__pg.data + "/postmaster.pid").c_str());
    *alive = 0;
    if (pm <= 0)
        return 0;
    ce__stat_t s = ce__stat_of(pm);
    double t = s.self + s.children;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return t;
    while (struct dirent *e = readdir(d)) {
        pid_t p = (pid_t)std::atol(e->d_name);
        if (p <= 0 || p == pm)
            continue;
        ce__stat_t c = ce__stat_of(p);
        if (c.ppid == pm) {
            t += c.self;
            (*alive)++;
        }
    }
    closedir(d);
    return t;
}

double ce__children_cpu()
{
    struct rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec * 1e-6;
}

struct ce__pg_window_t {
    bool ok = false;
    double tps = 0;      // pgbench's, without the connections' set-up
    uint64_t txs = 0;    // transactions it processed
    double lat_ms = 0;   // its average latency
    double machine = 0;  // whole-machine busy seconds over its run
    double server = 0;   // the cluster's processes
    double pgbench = 0;  // pgbench itself
    double secs = 0;     // its run
};

// pgbench's run with `clients` clients over secs seconds, the plain form
// (two_phase false) or the prepared one; not ok on failure (the reason in
// ce__pg.why).  pgbench makes its connections inside its duration (64 of
// them on a busy machine took more than 2 s, leaving no transaction), so
// it runs longer than secs by a second and one more per 32 clients; its
// rate leaves the connections' time out.  The CPU figures cover its whole
// run, the connections' set-up included.
ce__pg_window_t ce__pg_window(int clients, double secs, bool two_phase)
{
    ce__pg_window_t w;
    size_t base = 0;
    double s0 = ce__pg_server_cpu(&base), m0 = ce__machine_busy(), c0 = ce__children_cpu(), t0 = zeb_bench_now();
    std::string out;
    int rc = zeb_testnode_run({ce__pg.bin + "/pgbench", "-n", "-h", ce__pg.dir, "-p", "5439", "-U", "zebbench", "-c",
                               std::to_string(clients), "-j", std::to_string(clients), "-T",
                               std::to_string((int)(secs + 0.999) + 1 + clients / 32), "-f",
                               ce__pg.script[two_phase ? 1 : 0],
                               "postgres"},
                              &out);
    w.pgbench = ce__children_cpu() - c0;
    w.secs = zeb_bench_now() - t0;
    w.machine = ce__machine_busy() - m0;
    // The backends end after pgbench: until the postmaster has reaped them
    // (1 s at most), their CPU is still theirs.
    size_t alive = 0;
    double s1 = ce__pg_server_cpu(&alive);
    for (int i = 0; i < 100 && alive > base; i++) {
        usleep(10000);
        s1 = ce__pg_server_cpu(&alive);
    }
    w.server = s1 - s0;
    size_t at = out.find("tps = ");
    size_t n_at = out.find("actually processed: ");
    size_t l_at = out.find("latency average = ");
    // pgbench exits non-zero when a client failed.
    if (rc != 0 || at == std::string::npos || n_at == std::string::npos) {
        ce__pg.why = "pgbench failed: " + out;
        return w;
    }
    w.tps = std::atof(out.c_str() + at + 6);
    w.txs = std::strtoull(out.c_str() + n_at + 20, nullptr, 10);
    w.lat_ms = l_at == std::string::npos ? 0 : std::atof(out.c_str() + l_at + 18);
    w.ok = w.tps > 0 && w.txs > 0;
    if (!w.ok)
        ce__pg.why = "pgbench committed nothing: " + out;
    return w;
}

void ce__pg_stop()
{
    zeb_bench_pg_stop(&ce__pg);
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

// ---- the figures ---------------------------------------------------------------

// What one number of clients gathered over the rounds.
struct ce__count_t {
    std::vector<double> tps, p50, p99, cpu_machine, cpu_own, outside, tx_per_flush, tx_per_write;
    ce__cpu_t cpu_sum; // over every window
    double secs = 0;
    uint64_t txs = 0, total = 0, flushes = 0, writes = 0;
    // PostgreSQL, [0] plain, [1] 2PC
    std::vector<double> pg_tps[2], pg_lat[2], pg_cpu_machine[2], pg_cpu_own[2], pg_outside[2];
    double pg_server[2] = {}, pg_bench[2] = {}, pg_machine[2] = {}, pg_secs[2] = {};
    uint64_t pg_txs[2] = {};
    // The goals' ratios, per round.
    std::vector<double> r_tps_2pc, r_tps_plain, r_cpu_2pc, r_cpu_own_2pc;
};

std::map<int, ce__count_t> ce__fig;
std::vector<double> ce__r_lat, ce__r_scaling, ce__floors, ce__idle_machine;

double ce__per_tx_us(double secs, uint64_t txs)
{
    return txs > 0 ? secs * 1e6 / (double)txs : 0;
}

// The median of v, 0 when empty.
double ce__med(const std::vector<double> &v)
{
    return v.empty() ? 0 : zeb_bench__median(v);
}

// One number of clients in one round: ours and both PostgreSQL forms, in
// an order that turns with turn.  False (with *why) when ours failed;
// PostgreSQL's failure stops it and leaves its ratios out.
bool ce__measure(int clients, double secs, int turn, int round, std::string *why)
{
    ce__count_t &f = ce__fig[clients];
    ce__window_t z;
    ce__pg_window_t p[2];
    for (int step = 0; step < 3; step++) {
        int what = (step + turn) % 3; // 0 ours, 1 PostgreSQL 2PC, 2 PostgreSQL plain
        if (what == 0) {
            if (!ce__clients_for(clients, why))
                return false;
            z = ce__zeb_window(clients, secs);
            if (!z.ok) {
                *why = z.why;
                return false;
            }
        } else if (ce__pg.up) {
            bool two_phase = what == 1;
            p[two_phase] = ce__pg_window(clients, secs, two_phase);
            if (!p[two_phase].ok) {
                std::printf("  PostgreSQL failed, its ratios are left out: %s\n", ce__pg.why.c_str());
                ce__pg_stop();
            }
        }
    }
    const double p50 = bench_acp_pct(z.lat, 0.5), p99 = bench_acp_pct(z.lat, 0.99);
    const double cpu_m = ce__per_tx_us(z.cpu.machine, z.count), cpu_o = ce__per_tx_us(z.cpu.own(), z.count);
    const double outside = (z.cpu.machine - z.cpu.own()) / z.secs;
    const double per_flush = z.flushes ? (double)z.total / (double)z.flushes : 0.0;
    const double per_write = z.writes ? (double)z.total / (double)z.writes : 0.0;
    std::printf("  round %d, %d clients: zeb %.1f tx/s (p50 %.0f us, p99 %.0f us; CPU per tx %.0f us machine, %.0f us "
                "own processes, %.1f cores busy, %.1f outside them; %.2f tx per journal write, %.2f per disk write)",
                round, clients, z.tps, p50, p99, cpu_m, cpu_o, z.cpu.machine / z.secs, outside, per_flush, per_write);
    f.tps.push_back(z.tps);
    f.p50.push_back(p50);
    f.p99.push_back(p99);
    f.cpu_machine.push_back(cpu_m);
    f.cpu_own.push_back(cpu_o);
    f.outside.push_back(outside);
    if (z.flushes)
        f.tx_per_flush.push_back(per_flush);
    if (z.writes)
        f.tx_per_write.push_back(per_write);
    for (int i = 0; i < CE_GROUPS; i++)
        f.cpu_sum.group[i] += z.cpu.group[i];
    f.cpu_sum.machine += z.cpu.machine;
    f.secs += z.secs;
    f.txs += z.count;
    f.total += z.total;
    f.flushes += z.flushes;
    f.writes += z.writes;
    const bool pg_ok = p[0].ok && p[1].ok;
    for (int k = 1; k >= 0 && pg_ok; k--) {
        const ce__pg_window_t &w = p[k];
        const double m = ce__per_tx_us(w.machine, w.txs), o = ce__per_tx_us(w.server + w.pgbench, w.txs);
        const double out = (w.machine - w.server - w.pgbench) / w.secs;
        std::printf("; PostgreSQL %s %.1f tx/s (latency average %.0f us; CPU per tx %.0f us machine, %.0f us own "
                    "processes, %.1f cores busy, %.1f outside them)",
                    k ? "2PC" : "plain", w.tps, w.lat_ms * 1000, m, o, w.machine / w.secs, out);
        f.pg_tps[k].push_back(w.tps);
        f.pg_lat[k].push_back(w.lat_ms * 1000);
        f.pg_cpu_machine[k].push_back(m);
        f.pg_cpu_own[k].push_back(o);
        f.pg_outside[k].push_back(out);
        f.pg_server[k] += w.server;
        f.pg_bench[k] += w.pgbench;
        f.pg_machine[k] += w.machine;
        f.pg_secs[k] += w.secs;
        f.pg_txs[k] += w.txs;
    }
    std::printf("\n");
    std::fflush(stdout);
    if (pg_ok) {
        const double m2 = ce__per_tx_us(p[1].machine, p[1].txs), o2 = ce__per_tx_us(p[1].server + p[1].pgbench, p[1].txs);
        f.r_tps_2pc.push_back(z.tps / p[1].tps);
        f.r_tps_plain.push_back(z.tps / p[0].tps);
        if (m2 > 0)
            f.r_cpu_2pc.push_back(cpu_m / m2);
        if (o2 > 0)
            f.r_cpu_own_2pc.push_back(cpu_o / o2);
    }
    return true;
}

// The table of the medians and each process's CPU per transaction.
void ce__print_table(double secs, size_t rounds)
{
    char host[160] = "";
    {
        std::ifstream ci("/proc/cpuinfo");
        for (std::string l; std::getline(ci, l);)
            if (l.rfind("model name", 0) == 0) {
                std::snprintf(host, sizeof host, "%s", l.substr(l.find(':') + 2).c_str());
                break;
            }
    }
    std::printf("  end-to-end table (medians of %zu rounds of %.0f s; %s, %ld CPUs; cores busy with nothing measured "
                "running: %.1f):\n",
                rounds, secs, host, sysconf(_SC_NPROCESSORS_ONLN), ce__med(ce__idle_machine));
    std::printf("  | clients | zeb tx/s | PG 2PC tx/s | PG plain tx/s | zeb p50 / p99 us | CPU per tx, whole machine: "
                "zeb / PG 2PC / PG plain (cores busy outside the measured processes) | CPU per tx, measured processes: "
                "zeb / PG 2PC / PG plain | tx per journal write |\n");
    std::printf("  |---|---|---|---|---|---|---|---|\n");
    for (int n : ce__counts) {
        const ce__count_t &f = ce__fig[n];
        // A median of PostgreSQL's, "-" when it did not run.
        auto pg = [](const std::vector<double> &v, int decimals) {
            char t[32] = "-";
            if (!v.empty())
                std::snprintf(t, sizeof t, "%.*f", decimals, ce__med(v));
            return std::string(t);
        };
        std::printf("  | %d | %.0f | %s | %s | %.0f / %.0f | %.0f us (%.1f) / %s us (%s) / %s us (%s) | %.0f us / %s us / "
                    "%s us | %.2f |\n",
                    n, ce__med(f.tps), pg(f.pg_tps[1], 0).c_str(), pg(f.pg_tps[0], 0).c_str(), ce__med(f.p50),
                    ce__med(f.p99), ce__med(f.cpu_machine), ce__med(f.outside), pg(f.pg_cpu_machine[1], 0).c_str(),
                    pg(f.pg_outside[1], 1).c_str(), pg(f.pg_cpu_machine[0], 0).c_str(), pg(f.pg_outside[0], 1).c_str(),
                    ce__med(f.cpu_own), pg(f.pg_cpu_own[1], 0).c_str(), pg(f.pg_cpu_own[0], 0).c_str(),
                    f.flushes ? (double)f.total / (double)f.flushes : 0.0);
    }
    for (int n : ce__counts) {
        const ce__count_t &f = ce__fig[n];
        std::printf("  zeb: %d clients: CPU per tx", n);
        for (int i = 0; i < CE_GROUPS; i++)
            std::printf("%s %s %.0f us (%.2f cores)", i ? "," : "", ce__group_names[i],
                        ce__per_tx_us(f.cpu_sum.group[i], f.txs), f.secs > 0 ? f.cpu_sum.group[i] / f.secs : 0.0);
        std::printf("; all of them %.0f us, whole machine %.0f us (%.2f cores); %.2f tx per journal write (%llu "
                    "transactions, %llu writes), %.2f per disk write of the back end's ACP (%llu)\n",
                    ce__per_tx_us(f.cpu_sum.own(), f.txs), ce__per_tx_us(f.cpu_sum.machine, f.txs),
                    f.secs > 0 ? f.cpu_sum.machine / f.secs : 0.0,
                    f.flushes ? (double)f.total / (double)f.flushes : 0.0, (unsigned long long)f.total,
                    (unsigned long long)f.flushes, f.writes ? (double)f.total / (double)f.writes : 0.0,
                    (unsigned long long)f.writes);
        for (int k = 1; k >= 0; k--)
            if (f.pg_txs[k] > 0)
                std::printf("  PostgreSQL %s: %d clients: CPU per tx: server processes %.0f us (%.2f cores), pgbench "
                            "%.0f us (%.2f cores); whole machine %.0f us (%.2f cores)\n",
                            k ? "2PC" : "plain", n, ce__per_tx_us(f.pg_server[k], f.pg_txs[k]),
                            f.pg_server[k] / f.pg_secs[k], ce__per_tx_us(f.pg_bench[k], f.pg_txs[k]),
                            f.pg_bench[k] / f.pg_secs[k], ce__per_tx_us(f.pg_machine[k], f.pg_txs[k]),
                            f.pg_machine[k] / f.pg_secs[k]);
    }
    std::fflush(stdout);
}

// The goals, as ratios per round; a goal whose number of clients was not
// measured, or whose peer did not run, is left out with a line that says so.
void ce__print_goals()
{
    std::printf("  goals (ratios per round; ours over the peer unless said otherwise):\n");
    auto has = [](int n) { return ce__fig.count(n) != 0; };
    auto left_out = [](const char *goal, const char *why) {
        std::printf("  %s: left out (%s)\n", goal, why);
    };
    // A CPU goal on a machine that was busy with other work says so, with
    // the ratio of the measured processes alone.
    auto cpu_note = [](const ce__count_t &f) {
        const double outside = std::max(ce__med(f.outside), ce__med(f.pg_outside[1]));
        char t[160] = "";
        if (outside >= 0.5)
            std::snprintf(t, sizeof t, "machine shared: up to %.1f cores busy outside the measured processes; "
                          "measured processes alone %.2f", outside, ce__med(f.r_cpu_own_2pc));
        return std::string(t);
    };
    for (int n : {16, 64}) {
        std::string goal = "crm_e2e_tps_vs_pg2pc_" + std::to_string(n);
        if (!has(n))
            left_out(goal.c_str(), "not measured at this number of clients");
        else if (ce__fig[n].r_tps_2pc.empty())
            left_out(goal.c_str(), "PostgreSQL did not run");
        else
            bench_acp_summary(goal.c_str(), ce__fig[n].r_tps_2pc, 2.0, ZEB_BENCH_SPEED);
    }
    if (!has(16))
        left_out("crm_e2e_tps_vs_pgplain_16", "not measured at 16 clients");
    else if (ce__fig[16].r_tps_plain.empty())
        left_out("crm_e2e_tps_vs_pgplain_16", "PostgreSQL did not run");
    else
        bench_acp_summary("crm_e2e_tps_vs_pgplain_16", ce__fig[16].r_tps_plain, 1.0, ZEB_BENCH_SPEED);
    for (auto [n, target] : {std::pair<int, double>{16, 1.0}, {1, 2.0}}) {
        std::string goal = "crm_e2e_cpu_vs_pg2pc_" + std::to_string(n);
        if (!has(n))
            left_out(goal.c_str(), "not measured at this number of clients");
        else if (ce__fig[n].r_cpu_2pc.empty())
            left_out(goal.c_str(), "PostgreSQL did not run");
        else
            bench_acp_summary(goal.c_str(), ce__fig[n].r_cpu_2pc, target, ZEB_BENCH_COST, cpu_note(ce__fig[n]));
    }
    if (!has(1))
        left_out("crm_e2e_latency_p50", "not measured at 1 client; the single client's p50 over the floor");
    else
        bench_acp_summary("crm_e2e_latency_p50", ce__r_lat, 1.5);
    if (ce__counts.size() < 2)
        left_out("crm_e2e_scaling", "one number of clients only");
    else
        bench_acp_summary("crm_e2e_scaling", ce__r_scaling, 1.0, ZEB_BENCH_SPEED,
                          "the least tx/s over that of the number before");
    if (!has(16))
        left_out("crm_e2e_tx_per_write_16", "not measured at 16 clients");
    else
        bench_acp_summary("crm_e2e_tx_per_write_16", ce__fig[16].tx_per_flush, 8.0, ZEB_BENCH_SPEED,
                          "transactions per journal write");
}

// The floor and PostgreSQL alone (ZEB_BENCH_BASELINES_ONLY).
int ce__baselines(double secs)
{
    ce__floor_t f = ce__floor();
    std::printf("  floor %.0f us (TCP round trip front end-router %.0f us, router-back end %.0f us, fdatasync "
                "of 512 bytes %.0f us)\n",
                f.total, f.fe_tr, f.tr_be, f.sync);
    for (int n : ce__counts)
        for (int k = 1; k >= 0 && ce__pg.up; k--) {
            ce__pg_window_t w = ce__pg_window(n, secs, k == 1);
            if (!w.ok)
                break;
            std::printf("  PostgreSQL %s, %d clients: %.1f tx/s, latency average %.0f us, CPU per tx %.0f us machine, "
                        "%.0f us own processes\n",
                        k ? "2PC" : "plain", n, w.tps, w.lat_ms * 1000, ce__per_tx_us(w.machine, w.txs),
                        ce__per_tx_us(w.server + w.pgbench, w.txs));
        }
    if (!ce__pg.why.empty())
        std::printf("  PostgreSQL: %s\n", ce__pg.why.c_str());
    return f.total > 0 ? 0 : 1;
}

int ce__parent()
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!bench_acp_program(&ce__g, ce__name, {"/zeb", "/zeb_test_server", "/tests/test_e2e", "/bench/zeb_bench_acp"}))
        return 1;
    const char *counts = std::getenv("ZEB_BENCH_CLIENTS");
    if (!ce__parse_counts(counts != nullptr && *counts != '\0' ? counts : "1,4,16,64", &ce__counts)) {
        zeb_bench_fail(ce__name, "ZEB_BENCH_CLIENTS takes numbers of clients 1 to 256, comma-separated");
        return 1;
    }
    ce__max_clients = ce__counts.back();
    const int rounds = (int)bench_acp_setting("ZEB_BENCH_ROUNDS", 3);
    double secs = 4;
    if (const char *e = std::getenv("ZEB_BENCH_SECS"); e != nullptr && std::atof(e) > 0)
        secs = std::atof(e);
    const int servers = (int)bench_acp_setting("ZEB_BENCH_SERVERS", (uint64_t)ce__max_clients);
    std::string list;
    for (int n : ce__counts)
        list += (list.empty() ? "" : ",") + std::to_string(n);
    std::printf("  clients %s; %d servers; %d rounds of %.0f s per window\n", list.c_str(), servers, rounds, secs);
    std::fflush(stdout);

    std::string why;
    ce__baselines_only = std::getenv("ZEB_BENCH_BASELINES_ONLY") != nullptr;
    bool ok = ce__setup(servers, &why);
    if (ok && !ce__pg_start()) {
        std::printf("  PostgreSQL cannot run here, its ratios are left out: %s\n", ce__pg.why.c_str());
        ce__pg_stop();
    }
    if (ok && ce__baselines_only) {
        int rc = ce__baselines(secs);
        ce__pg_stop();
        bench_acp_teardown_nodes(&ce__g);
        return rc;
    }
    // What the ACPs use with no transaction running (timers, link tests),
    // and the machine's cores busy meanwhile: the floor under the figures
    // below, and how much else this machine is doing.
    if (ok) {
        ce__cpu_t c0 = ce__cpu_now();
        double t0 = zeb_bench_now();
        usleep(2000000);
        double t = zeb_bench_now() - t0;
        ce__cpu_t d = ce__cpu_minus(ce__cpu_now(), c0);
        ce__idle_machine.push_back(d.machine / t);
        std::printf("  zeb: CPU with no transaction, in %% of a core:");
        for (int i = 0; i < CE_GROUPS; i++)
            std::printf("%s %s %.1f%%", i ? "," : "", ce__group_names[i], 100 * d.group[i] / t);
        std::printf("; the machine meanwhile %.1f cores busy\n", d.machine / t);
    }
    // Warm-up of every side; PostgreSQL's counts nothing (on a busy
    // machine its connections alone may fill it).
    if (ok)
        ok = ce__clients_for(ce__max_clients, &why);
    if (ok) {
        ce__window_t w = ce__zeb_window(ce__max_clients, 1);
        ok = w.ok;
        why = w.why;
    }
    for (int k = 0; ok && k < 2 && ce__pg.up; k++)
        (void)ce__pg_window(ce__max_clients, 2, k == 1);
    for (int k = 0; ok && k < rounds && !bench_acp_g_stop; k++) {
        ce__floor_t f = ce__floor();
        if (f.total <= 0) {
            ok = false;
            why = "the floor could not be measured";
            break;
        }
        std::printf("  round %d: floor %.0f us (TCP round trip front end-router %.0f us, router-back end %.0f us, "
                    "fdatasync of 512 bytes %.0f us)\n",
                    k, f.total, f.fe_tr, f.tr_be, f.sync);
        ce__floors.push_back(f.total);
        std::vector<int> order = ce__counts;
        if (k % 2 != 0)
            std::reverse(order.begin(), order.end());
        for (size_t i = 0; ok && i < order.size(); i++)
            ok = ce__measure(order[i], secs, (int)(k + i) % 3, k, &why);
        if (!ok)
            break;
        if (ce__fig.count(1) != 0)
            ce__r_lat.push_back(ce__fig[1].p50.back() / f.total);
        double least = 0;
        for (size_t i = 1; i < ce__counts.size(); i++) {
            double r = ce__fig[ce__counts[i]].tps.back() / ce__fig[ce__counts[i - 1]].tps.back();
            least = i == 1 ? r : std::min(least, r);
        }
        if (ce__counts.size() > 1)
            ce__r_scaling.push_back(least);
    }
    if (ok && bench_acp_g_stop) {
        ok = false;
        why = "interrupted";
    }
    if (ok) {
        ce__print_table(secs, ce__floors.size());
        std::printf("  zeb: single-client commit latency p50 %.0f us, p99 %.0f us; floor %.0f us (medians)\n",
                    ce__fig.count(1) ? ce__med(ce__fig[1].p50) : 0.0, ce__fig.count(1) ? ce__med(ce__fig[1].p99) : 0.0,
                    ce__med(ce__floors));
        ce__print_goals();
    }
    ce__pg_stop();
    bench_acp_stop_clients(&ce__clients);
    if (!ok)
        return bench_acp_fail_nodes(&ce__g, ce__name, why, false);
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
