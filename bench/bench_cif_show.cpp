// SHOW TRANSACTION over a back end with many live transactions, against the
// information request alone, in the same run.
//
//   cif_show_transaction  one `zeb SHOW TRANSACTION` process on the back
//                         end's node (start to exit, its output to a file),
//                         against one process of this program that asks the
//                         back end's ACP for the same rows (zeb_request_info
//                         of class btx with the standard table's items) and
//                         receives and discards every answer up to the
//                         closing message; target: at most 2x.
//   PostgreSQL            one `psql -c 'SELECT * FROM pg_stat_activity'` to
//                         a throw-away cluster on a unix socket with 16
//                         other connections open, printed beside as a peer
//                         reference (no target).
//
// The rig: two nodes in network namespaces (tests/common/testnode.h):
// csr0 runs the end-to-end tests' scripted router (the end-to-end test
// program's ACP driver, --crm-router) and csb0 is a real node started
// with `zeb START ZEB`, its journal made with CREATE JOURNAL and the
// facility defined with CREATE FACILITY; four test servers serve PRT1
// (keys 100-199) on csb0.  The router's script sends ZEB_BENCH_SHOW_TXS
// (10,000) enqs without a vote request: each server takes one transaction
// and replies, the others wait for a server, and every one of them stays
// a live transaction of the back end until the nodes go.  The rig is ready
// once the information request counts them all.
//
// The command server's memory (VmRSS before and after, its peak VmHWM) is
// printed with the case.  Until the SHOW command's worker is built, the
// command answers that it is not available yet: the case then prints that,
// and no figure.
#include "bench_acp.h"
#include "bench_common.h"
#include "tests/common/testnode.h"

#include "zeb/zeb.h"

#include <dirent.h>
#include <pwd.h>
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

extern char **environ;

namespace {

constexpr const char *kName = "cif_show_transaction";
constexpr const char *kFac = "BENCHFAC";
constexpr size_t TR = 0, BE = 1;
// The columns of SHOW TRANSACTION's standard back-end table.
constexpr const char *kItems = "tb_txdx.tx_id,fac_id,tb_txdx.fe_user,state,tb_txdx.tx_start_time,kr_id";

// ---- the information request (role "rqif") --------------------------------------

int cs__rqif()
{
    static uint8_t buf[65536];
    zeb_channel_t ch = 0;
    zeb_status_t s = zeb_request_info(&ch, 0, "btx", "", "", kItems);
    if (!zeb_sts_ok(s)) {
        std::printf("RQIF failed request %08x\n", (unsigned)s);
        return 1;
    }
    zeb_channel_t list[2] = {ch, 0};
    uint64_t rows = 0;
    for (;;) {
        zeb_channel_t got = 0;
        zeb_msgsb_t sb{};
        s = zeb_receive_message(&got, 0, list, buf, sizeof buf, 120000, &sb);
        if (!zeb_sts_ok(s)) {
            std::printf("RQIF failed receive %08x\n", (unsigned)s);
            return 1;
        }
        if (sb.msgtype == zeb_mt_request_info)
            rows++;
        if (sb.msgtype == zeb_mt_closed) {
            uint32_t st = 0;
            std::memcpy(&st, buf, sizeof st);
            std::printf("RQIF rows=%llu status=%08x\n", (unsigned long long)rows, (unsigned)st);
            return zeb_sts_ok((zeb_status_t)st) ? 0 : 1;
        }
    }
}

// ---- the parent -----------------------------------------------------------------

bench_acp_nodes_t cs__g;
std::string cs__script;

// Runs a program (or this program in a role: cmd {self} and the role in
// more_env) in a node to its end, at most `seconds`: its exit code, -1
// when it did not end.
int cs__run(size_t node, const std::vector<std::string> &cmd, const std::string &tag, double seconds = 300,
            const std::vector<std::string> &more_env = {})
{
    pid_t p = bench_acp_spawn(&cs__g, node, cmd, tag, "", {}, more_env);
    if (p < 0)
        return -1;
    int st = 0;
    bool ended = bench_acp_wait([&] { return zeb_testnode_reap(p, false, &st); }, seconds, 2000);
    if (!ended) {
        bench_acp_kill(&cs__g, p);
        return -1;
    }
    cs__g.pids.erase(std::remove(cs__g.pids.begin(), cs__g.pids.end(), p), cs__g.pids.end());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int cs__zeb(const std::string &line, const std::string &tag, double seconds = 300)
{
    std::vector<std::string> cmd = {cs__g.top + "/zeb"};
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            cmd.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return cs__run(BE, cmd, tag, seconds);
}

// The rows the information request counts now (-1: it failed).
long long cs__rows()
{
    if (cs__run(BE, {cs__g.self}, "rqif", 300, {"ZEB_BENCH_ROLE=rqif"}) != 0)
        return -1;
    std::string v = bench_acp_last(bench_acp_out(cs__g, BE, "rqif"), "rows");
    return v.empty() ? -1 : std::atoll(v.c_str());
}

// The processes whose environment names the back end's root, by their
// command line's words (e.g. "become comserv").
std::vector<pid_t> cs__node_processes(const std::string &words)
{
    std::vector<pid_t> found;
    const std::string want = "ZEB_DIRECTORY=" + cs__g.roots[BE];
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        pid_t pid = (pid_t)std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string base = "/proc/" + std::to_string(pid);
        std::string env = bench_acp_read_file(base + "/environ");
        std::string cmd = bench_acp_read_file(base + "/cmdline");
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        bool mine = false;
        for (size_t at = 0; at < env.size() && !mine;) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos)
                end = env.size();
            mine = env.compare(at, end - at, want) == 0;
            at = end + 1;
        }
        if (mine && (words.empty() || cmd.find(words) != std::string::npos))
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

// "VmRSS" or "VmHWM" of a process, in kB (-1: unknown).
long cs__mem(pid_t pid, const char *what)
{
    std::string s = bench_acp_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find(std::string(what) + ":");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + std::strlen(what) + 1);
}

// The back end's own processes (ACP, command server, port daemon) are not
// children of this program: they are stopped with the product's commands,
// then whatever of that root is left is ended by its id.
void cs__stop_node()
{
    if (cs__g.roots.size() <= BE)
        return;
    (void)cs__zeb("STOP ZEB", "stop", 60);
    (void)cs__zeb("DISCONNECT SERVER /DAEMON", "disconnect", 60);
    for (int k = 0; k < 50; k++) {
        std::vector<pid_t> left = cs__node_processes("");
        if (left.empty())
            break;
        for (pid_t p : left)
            kill(p, SIGKILL);
        usleep(100000);
    }
}

bool cs__setup(size_t txs, std::string *why)
{
    cs__g.names = {"csr0", "csb0"};
    // The baseline's answers, 10,000 rows of six items, wait in the ACP for
    // a reader that a loaded machine slows down: beyond the channel's
    // wait-queue limit the ACP would discard them (ZEB_STS_CACHEXHAU).
    cs__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1",
                 "ZEB_MAX_CHANNEL_WAITQ_LIMIT=1073741824"};
    if (!bench_acp_make_nodes(&cs__g, "bench_cifshow", "cs", false, why) || !bench_acp_start_nodes(&cs__g, true, why))
        return false;
    const std::vector<std::string> steps = {
        "START ZEB", "CREATE JOURNAL DISK0 /BLOCKS=40000",
        std::string("CREATE FACILITY ") + kFac + " /ROUTER=csr0 /FRONTEND=csr0 /BACKEND=csb0"};
    for (size_t i = 0; i < steps.size(); i++) {
        std::string tag = "step" + std::to_string(i);
        if (cs__zeb(steps[i], tag, 120) != 0) {
            *why = "`zeb " + steps[i] + "` failed: " + bench_acp_out(cs__g, BE, tag);
            return false;
        }
    }
    cs__script = cs__g.roots[TR] + "/out/router.script";
    std::ofstream(cs__script) << "be csb0\n";
    std::vector<std::string> tr = {"--crm-router", cs__script, "--relink", "--no-callout", "--facility",
                                   kFac,           "--node",   "csr0:FT",  "--node",       "csb0:B"};
    if (bench_acp_spawn(&cs__g, TR, {}, "acp", "acp", tr) < 0 ||
        !bench_acp_wait([&] { return bench_acp_out(cs__g, TR, "acp").find("E2E-RESULT linked=csb0") != std::string::npos; },
                        90)) {
        *why = "the router did not link to the back end: " + bench_acp_out(cs__g, TR, "acp");
        return false;
    }
    for (int i = 0; i < 4; i++)
        if (bench_acp_server(&cs__g, BE, kFac, "PRT1", 100, 199, {"--reply-size", "16", "--quiet"},
                             "server" + std::to_string(i), true, why) < 0)
            return false;
    std::ofstream(cs__script, std::ios::app) << "kr PRT1\n";
    if (!bench_acp_wait([&] { return bench_acp_out(cs__g, TR, "acp").find("E2E-RESULT kr=PRT1") != std::string::npos; },
                        90)) {
        *why = "the router never learnt PRT1's key range: " + bench_acp_out(cs__g, TR, "acp");
        return false;
    }
    {
        std::ofstream s(cs__script, std::ios::app);
        for (size_t t = 1; t <= txs; t++)
            s << "enq " << t << " PRT1 1 1 @" << (100 + t % 100) << "\n";
        s << "report enqs-sent\n";
    }
    long long rows = 0;
    if (!bench_acp_wait(
            [&] {
                rows = cs__rows();
                return rows >= (long long)txs;
            },
            300, 1000000)) {
        *why = "the back end holds " + std::to_string(rows) + " of " + std::to_string(txs) +
               " transactions: " + bench_acp_out(cs__g, BE, "rqif");
        return false;
    }
    std::printf("  %s: the back end holds %lld live transactions\n", kName, rows);
    std::fflush(stdout);
    return true;
}

// ---- PostgreSQL ---------------------------------------------------------------------

struct cs__pg_t {
    zeb_bench_pg_t pg;
    std::vector<pid_t> idle;
};
cs__pg_t cs__pg;

std::vector<std::string> cs__psql(const std::string &sql)
{
    return cs__pg.pg.psql("postgres", sql);
}

bool cs__pg_start()
{
    if (!zeb_bench_pg_start(&cs__pg.pg, zeb_testnode_run, "zeb_bench_pgshow", 5442, "", {"psql"}))
        return false;
    // Sixteen connections that stay: sessions that sleep.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        env.emplace_back(*e);
    for (int i = 0; i < 16; i++) {
        pid_t p = zeb_testnode_spawn(cs__psql("SELECT pg_sleep(3600)"), env, "/dev/null", -1);
        if (p > 0)
            cs__pg.idle.push_back(p);
    }
    std::string n;
    bool all = bench_acp_wait(
        [&] {
            n.clear();
            return zeb_testnode_run(cs__psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"),
                                    &n) == 0 &&
                   n.find("16") != std::string::npos;
        },
        60, 200000);
    if (!all)
        cs__pg.pg.why = "the 16 connections did not come: " + n;
    return all;
}

void cs__pg_stop()
{
    for (pid_t p : cs__pg.idle) {
        kill(p, SIGKILL);
        int st;
        zeb_testnode_reap(p, true, &st);
    }
    zeb_bench_pg_stop(&cs__pg.pg);
}

int cs__parent()
{
    if (!bench_acp_program(&cs__g, kName, {"/zeb", "/zeb_test_server", "/tests/test_e2e"}))
        return 1;
    const size_t txs = bench_acp_setting("ZEB_BENCH_SHOW_TXS", 10000);
    std::string why;
    if (!cs__setup(txs, &why)) {
        cs__stop_node();
        return bench_acp_fail_nodes(&cs__g, kName, why, true, {"acp", "step0"});
    }
    // The command, once: is its worker there?
    (void)cs__zeb("SHOW TRANSACTION", "show", 300);
    std::string shown = bench_acp_out(cs__g, BE, "show");
    bool available = shown.find("not available yet") == std::string::npos && shown.find("%ZEB-E") == std::string::npos &&
                     shown.find("%ZEB-F") == std::string::npos;
    if (!available) {
        for (int k = 0; k < 3; k++) {
            double t0 = zeb_bench_now();
            long long rows = cs__rows();
            double t = zeb_bench_now() - t0;
            if (rows < 0)
                std::printf("  %s: the information request failed: %s\n", kName,
                            bench_acp_out(cs__g, BE, "rqif").c_str());
            else
                std::printf("  %s: the information request alone, one process: %.1f ms, %lld rows\n", kName, t * 1e3,
                            rows);
        }
        std::string first = shown.substr(0, shown.find('\n'));
        std::printf("  %s: SHOW TRANSACTION answers \"%s\"\n", kName, first.c_str());
        std::printf("BENCH %s: not available yet (the command's worker is not built)\n", kName);
    } else {
        std::vector<pid_t> csv = cs__node_processes("become comserv");
        long rss0 = csv.size() == 1 ? cs__mem(csv[0], "VmRSS") : -1;
        zeb_bench_compare(
            {kName, ZEB_BENCH_COST, 2.0, 7, 0.01},
            [&](uint64_t n) {
                double t0 = zeb_bench_now();
                for (uint64_t i = 0; i < n; i++)
                    if (cs__rows() < (long long)txs)
                        return -1.0;
                return zeb_bench_now() - t0;
            },
            [&](uint64_t n) {
                double t0 = zeb_bench_now();
                for (uint64_t i = 0; i < n; i++)
                    if (cs__zeb("SHOW TRANSACTION", "show", 300) != 0)
                        return -1.0;
                return zeb_bench_now() - t0;
            });
        csv = cs__node_processes("become comserv");
        if (csv.size() == 1)
            std::printf("  %s: command server memory VmRSS %ld kB before, %ld kB after, peak VmHWM %ld kB\n", kName,
                        rss0, cs__mem(csv[0], "VmRSS"), cs__mem(csv[0], "VmHWM"));
        else
            std::printf("  %s: the command server's memory was not found (%zu processes)\n", kName, csv.size());
    }
    // The peer: PostgreSQL's view of its 16 sessions.
    if (!cs__pg_start()) {
        std::printf("  %s: PostgreSQL reference not measured: %s\n", kName, cs__pg.pg.why.c_str());
    } else {
        std::vector<double> t;
        std::string out;
        for (int i = 0; i < 7; i++) {
            double t0 = zeb_bench_now();
            if (zeb_testnode_run(cs__psql("SELECT * FROM pg_stat_activity"), &out) != 0)
                break;
            t.push_back(zeb_bench_now() - t0);
        }
        if (!t.empty())
            std::printf("  %s: peer reference psql -c 'SELECT * FROM pg_stat_activity' (16 connections): %.1f ms "
                        "(median of %zu)\n",
                        kName, zeb_bench__median(t) * 1e3, t.size());
    }
    cs__pg_stop();
    std::fflush(stdout);
    cs__stop_node();
    bench_acp_teardown_nodes(&cs__g);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "rqif") == 0)
        return cs__rqif();
    return cs__parent();
}
