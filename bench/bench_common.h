// What every benchmark shares: a subject measured against a baseline that
// does the same work, in the same run, interleaved over repeated rounds.
//
//   static const zeb_bench_case_t c = {"trace_off", ZEB_BENCH_COST, 2.0};
//   zeb_bench_compare(c,
//       [&](uint64_t n) { ...n operations of the baseline...; return seconds; },
//       [&](uint64_t n) { ...n operations of the subject...;  return seconds; });
//   ...more cases...
//   return zeb_bench_exit(); // 0 when every case ran and met its target
//
// zeb_bench_compare sizes n on the baseline so that one sample takes about
// sample_seconds, warms both sides once, then runs `rounds` rounds of one
// baseline and one subject sample (the order alternates from round to
// round) and keeps each round's ratio:
//   ZEB_BENCH_COST   subject time / baseline time   (target: at most T)
//   ZEB_BENCH_SPEED  baseline time / subject time   (target: at least T),
//                    i.e. subject rate / baseline rate
// It prints the medians of both sides per operation, then the summary line
//   BENCH <name>: ratio median X (spread min..max), target <= T: ok|MISSED
// A case whose ratios spread more than 10x over the rounds (max / min) has
// no result to quote: its line says so and ends in "not quoted" instead
// of a verdict; it is neither met nor missed.
// A case that cannot run calls zeb_bench_fail (line "BENCH <name>: FAILED").
// ZEB_BENCH_ROUNDS in the environment overrides every case's rounds.
//
// Helpers: zeb_bench_now() (seconds, monotonic: for work that spans
// processes), zeb_bench_cpu_now() (seconds of this thread's CPU time: for
// work done entirely in this thread, so that waiting for a CPU on a busy
// machine does not count), zeb_bench_keep(x) and
// zeb_bench_clobber() (keep the compiler from dropping work),
// zeb_bench_pin_cpu(k) (with ZEB_BENCH_PIN=1 in the environment: pin this
// process to the k-th CPU it may use, so that the baseline and the subject
// run on the same CPUs; off by default, since on a loaded machine a pinned
// process waits for its one CPU while others are idle),
// zeb_bench_spin_off() (the benchmarks whose subject would spin before it
// sleeps while its baseline only sleeps: both sides wait the same way).
#ifndef ZEB_BENCH_BENCH_COMMON_H
#define ZEB_BENCH_BENCH_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

enum zeb_bench_kind_t { ZEB_BENCH_COST, ZEB_BENCH_SPEED };

struct zeb_bench_case_t {
    const char *name;
    zeb_bench_kind_t kind;
    double target;
    int rounds = 11;              // rounds of (baseline, subject)
    double sample_seconds = 0.1; // length of one sample
};

// n operations; returns the seconds they took (negative: the run failed).
typedef std::function<double(uint64_t n)> zeb_bench_fn_t;

inline int zeb_bench_failures = 0;

inline double zeb_bench_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double zeb_bench_cpu_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Polls cond every 20 ms: false after seconds, or as soon as *stop is set.
template <typename F> bool zeb_bench_wait(F cond, double seconds, const volatile sig_atomic_t *stop)
{
    double t0 = zeb_bench_now();
    while (!cond()) {
        if (zeb_bench_now() - t0 > seconds || *stop)
            return false;
        usleep(20000);
    }
    return true;
}

template <typename T> inline void zeb_bench_keep(const T &value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

inline void zeb_bench_clobber()
{
    asm volatile("" : : : "memory");
}

inline bool zeb_bench_pin_cpu(int k)
{
    const char *pin = std::getenv("ZEB_BENCH_PIN");
    if (pin == nullptr || std::atoi(pin) != 1)
        return false;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0)
        return false;
    int want = k % CPU_COUNT(&allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed) && want-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0;
        }
    return false;
}

// The spin of a wait before it sleeps, off in this process and in what it
// starts: the ACP's POLL_SPIN_USECS and an application's
// APP_POLL_SPIN_USECS (read as ZEB_...).  A subject that spins against a
// baseline that sleeps measures the spin, not the code: with both off the
// two wait alike.  A value already set in the environment is kept (to
// measure the spin on purpose); the line printed says what ran.
inline const char *const zeb_bench_spin_vars[] = {"ZEB_POLL_SPIN_USECS", "ZEB_APP_POLL_SPIN_USECS"};

inline void zeb_bench_spin_off(const char *prog)
{
    std::printf("%s: spin before the sleep", prog);
    for (const char *v : zeb_bench_spin_vars) {
        setenv(v, "0", 0);
        std::printf(" %s=%s", v, std::getenv(v));
    }
    std::printf(" (subject and baseline alike)\n");
    std::fflush(stdout);
}

inline void zeb_bench_fail(const char *name, const char *why)
{
    std::printf("BENCH %s: FAILED (%s)\n", name, why);
    std::fflush(stdout);
    zeb_bench_failures++;
}

inline double zeb_bench__median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// True when the case ran and met its target.
inline bool zeb_bench_compare(const zeb_bench_case_t &c, const zeb_bench_fn_t &baseline, const zeb_bench_fn_t &subject)
{
    int rounds = c.rounds;
    if (const char *r = std::getenv("ZEB_BENCH_ROUNDS"); r != nullptr && std::atoi(r) > 0)
        rounds = std::atoi(r);

    // Size one sample on the baseline.
    uint64_t n = 1;
    double t = 0;
    for (;;) {
        t = baseline(n);
        if (t < 0) {
            zeb_bench_fail(c.name, "the baseline failed");
            return false;
        }
        if (t >= c.sample_seconds / 4 || n >= (uint64_t)1 << 40)
            break;
        n *= t < c.sample_seconds / 64 ? 8 : 2;
    }
    if (t > 0 && t < c.sample_seconds)
        n = std::max<uint64_t>(1, (uint64_t)((double)n * c.sample_seconds / t));
    if (subject(n) < 0) { // warm-up of the subject
        zeb_bench_fail(c.name, "the subject failed");
        return false;
    }

    std::vector<double> ratios, base_t, subj_t;
    for (int i = 0; i < rounds; i++) {
        double b, s;
        if (i % 2 == 0) {
            b = baseline(n);
            s = subject(n);
        } else {
            s = subject(n);
            b = baseline(n);
        }
        if (b <= 0 || s <= 0) {
            zeb_bench_fail(c.name, b <= 0 ? "the baseline failed" : "the subject failed");
            return false;
        }
        base_t.push_back(b);
        subj_t.push_back(s);
        ratios.push_back(c.kind == ZEB_BENCH_COST ? s / b : b / s);
    }
    double med = zeb_bench__median(ratios);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    bool ok = c.kind == ZEB_BENCH_COST ? med <= c.target : med >= c.target;
    std::printf("  %s: baseline %.4g ns/op, subject %.4g ns/op (medians; %d rounds of %llu ops)\n", c.name,
                zeb_bench__median(base_t) * 1e9 / (double)n, zeb_bench__median(subj_t) * 1e9 / (double)n, rounds,
                (unsigned long long)n);
    if (*hi > 10 * *lo) {
        std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f, %.0fx over the rounds, above 10x), target %s "
                    "%.2f: not quoted\n",
                    c.name, med, *lo, *hi, *hi / *lo, c.kind == ZEB_BENCH_COST ? "<=" : ">=", c.target);
        std::fflush(stdout);
        return false;
    }
    std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f), target %s %.2f: %s\n", c.name, med, *lo, *hi,
                c.kind == ZEB_BENCH_COST ? "<=" : ">=", c.target, ok ? "ok" : "MISSED");
    std::fflush(stdout);
    if (!ok)
        zeb_bench_failures++;
    return ok;
}

// The exit code of a benchmark program: 0 when every case ran and met its
// target, 1 otherwise.
inline int zeb_bench_exit()
{
    return zeb_bench_failures == 0 ? 0 : 1;
}

// A plain TCP connection to addr:port, tried every 20 ms for up to 20
// seconds (the peer may still be starting): the socket, or -1.  Without
// setup the socket gets TCP_NODELAY; with it, setup(socket) runs before
// the connect instead and sets what the caller wants (socket buffer sizes
// must be set before the connect to count).
inline int zeb_bench_tcp_connect(const char *addr, uint16_t port, void (*setup)(int) = nullptr)
{
    double t0 = zeb_bench_now();
    while (zeb_bench_now() - t0 < 20) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (setup != nullptr)
            setup(s);
        if (connect(s, (struct sockaddr *)&sa, sizeof sa) == 0) {
            int on = 1;
            if (setup == nullptr)
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return s;
        }
        close(s);
        usleep(20000);
    }
    return -1;
}

// A throw-away PostgreSQL cluster, the peer reference of several
// benchmarks: initdb in a new directory of /tmp, run by an unprivileged
// user (PostgreSQL refuses root), on a unix socket in that directory and
// no TCP listener.  Programs run through the caller's runner (the
// benchmarks' zeb_testnode_run: argv, output; its exit code).
//
//   zeb_bench_pg_t pg;
//   if (!zeb_bench_pg_start(&pg, run, "zeb_bench_pgshow", 5442, "", {"psql"}))
//       ...pg.why says why...
//   run(pg.psql("postgres", "SELECT 1"), &out);
//   zeb_bench_pg_stop(&pg);   // also after a failed start
using zeb_bench_run_fn_t = std::function<int(const std::vector<std::string> &, std::string *)>;

struct zeb_bench_pg_t {
    std::string bin, dir, data, user = "postgres", why;
    int port = 0;
    bool up = false;
    zeb_bench_run_fn_t run;

    // psql on the cluster's socket as its superuser, one command.
    std::vector<std::string> psql(const std::string &db, const std::string &sql) const
    {
        return {bin + "/psql", "-h", dir, "-p", std::to_string(port), "-U", "zebbench", "-d", db, "-q", "-c", sql};
    }
    // As the cluster's owner.
    int as_user(const std::vector<std::string> &cmd, std::string *out) const
    {
        std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--"};
        if (access(argv[0].c_str(), X_OK) != 0)
            argv[0] = "/sbin/runuser";
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        return run(argv, out);
    }
};

// The newest installation with initdb, pg_ctl and the named programs:
// /usr/lib/postgresql/*/bin, else the directory /usr/local/bin/postgres
// links into; "" when there is none.
inline std::string zeb_bench_pg_bindir(const std::vector<std::string> &programs)
{
    auto usable = [&](const std::string &b) {
        if (access((b + "/initdb").c_str(), X_OK) != 0 || access((b + "/pg_ctl").c_str(), X_OK) != 0)
            return false;
        for (const std::string &p : programs)
            if (access((b + "/" + p).c_str(), X_OK) != 0)
                return false;
        return true;
    };
    std::error_code ec;
    std::string best;
    for (const auto &e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        std::string b = e.path().string() + "/bin";
        if (usable(b) && b > best)
            best = b;
    }
    if (best.empty()) {
        std::filesystem::path p = std::filesystem::canonical("/usr/local/bin/postgres", ec);
        if (!ec && usable(p.parent_path().string()))
            best = p.parent_path().string();
    }
    return best;
}

// Makes and starts the cluster (directory /tmp/<prefix>_XXXXXX, the port,
// conf lines appended to postgresql.conf before the socket's); false with
// pg->why on failure.
inline bool zeb_bench_pg_start(zeb_bench_pg_t *pg, const zeb_bench_run_fn_t &run, const char *prefix, int port,
                               const std::string &conf, const std::vector<std::string> &programs)
{
    pg->run = run;
    pg->port = port;
    pg->bin = zeb_bench_pg_bindir(programs);
    if (pg->bin.empty()) {
        pg->why = "no PostgreSQL under /usr/lib/postgresql/*/bin (scripts/bench.sh installs it)";
        return false;
    }
    struct passwd *pw = getpwnam(pg->user.c_str());
    if (pw == nullptr) {
        pg->user = "nobody";
        pw = getpwnam("nobody");
    }
    if (pw == nullptr || pw->pw_uid == 0) {
        pg->why = "no unprivileged user to run PostgreSQL";
        return false;
    }
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (mkdtemp(t.data()) == nullptr) {
        pg->why = "cannot make a temporary directory";
        return false;
    }
    pg->dir = t.data();
    pg->data = pg->dir + "/data";
    if (chown(pg->dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        pg->why = "cannot give the temporary directory to " + pg->user;
        return false;
    }
    std::string out;
    if (pg->as_user({pg->bin + "/initdb", "-D", pg->data, "-A", "trust", "-U", "zebbench", "--no-sync"}, &out) != 0) {
        pg->why = "initdb failed: " + out;
        return false;
    }
    std::ofstream(pg->data + "/postgresql.conf", std::ios::app)
        << "\n" << conf << "listen_addresses = ''\nunix_socket_directories = '" << pg->dir << "'\nport = " << port
        << "\n";
    if (pg->as_user({pg->bin + "/pg_ctl", "-D", pg->data, "-l", pg->dir + "/log", "-w", "-t", "60", "start"}, &out) !=
        0) {
        std::ifstream log(pg->dir + "/log");
        std::stringstream text;
        text << log.rdbuf();
        pg->why = "the server did not start: " + out + text.str();
        return false;
    }
    pg->up = true;
    return true;
}

// Stops the cluster at once and removes its directory.
inline void zeb_bench_pg_stop(zeb_bench_pg_t *pg)
{
    if (pg->up) {
        std::string out;
        (void)pg->as_user({pg->bin + "/pg_ctl", "-D", pg->data, "-m", "immediate", "-w", "stop"}, &out);
        pg->up = false;
    }
    std::error_code ec;
    if (!pg->dir.empty())
        std::filesystem::remove_all(pg->dir, ec);
}

#endif
