// The command road: commands that run in the ACP, typed at the command-line
// program, against what the same work costs without the road, in the same
// run.
//   cif_road_round_trip  a command of the ACP (place 3) run by this process
//                        acting as a running command-line program: to the
//                        user's command server, on to the ACP and back
//                        (cifcommand_process_one_command, output dropped),
//                        against the local-message round trip between this
//                        process and a peer of its own (an 8-byte message
//                        and its answer through both event loops);
//                        target: at most 3x;
//   cif_road_vs_psql     one `zeb <command>` process that asks the ACP for a
//                        value, against `psql -c 'SELECT 1'` to a throw-away
//                        PostgreSQL cluster on a unix socket (as
//                        bench_crm_e2e makes it); target: at most 1x;
//   cif_road_start       `zeb START ZEB` until the ACP answers, against
//                        starting the ACP program alone ("zeb become acp
//                        /pid=0") until it answers; the same probe on both
//                        sides (a process that runs the command below until
//                        it succeeds), the node stopped between samples;
//                        target: at most 1.5x.
// The command of the ACP is ZEB_BENCH_ACP_COMMAND, else SHOW VARIABLE
// ZEB_VERSION, whose place is the ACP; until its worker is built the
// ACP's answer is that it is not available yet, which still makes the
// whole trip.  A case whose node does not answer says so and fails.
// ZEB_BENCH_ONLY=<case name> runs that case alone (for profiling one).
#include "bench_common.h"

#include "../tests/common/testnode.h"

#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "knl/ipc.h"
#include "knl/knl_ipc.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace {

constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kPing = 1;
constexpr uint32_t kPong = 2;
constexpr uint32_t kStop = 6;

std::string g_zeb;     // the command-line program of this build
std::string g_command; // the command of the ACP that the node answers

std::string bench_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// The command line as words (blank-separated).
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> v;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            v.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return v;
}

int zeb(const std::string &command, std::string *out = nullptr)
{
    std::vector<std::string> argv = {g_zeb};
    for (const std::string &w : words(command))
        argv.push_back(w);
    return zeb_testnode_run(argv, out);
}

// Runs argv with output to /dev/null; true when it ended with status 0.
bool run_quiet(const std::vector<std::string> &argv)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        env.emplace_back(*e);
    pid_t pid = zeb_testnode_spawn(argv, env, "/dev/null", -1);
    int st = -1;
    return pid > 0 && zeb_testnode_reap(pid, true, &st) && st == 0;
}

// Whether the ACP answered the command: it succeeded, or the ACP's worker
// said that it is not built yet (the answer still came from the ACP: with
// no ACP the command server says that ZEB is not running).
bool acp_answered(int rc, const std::string &out)
{
    return rc == 0 || out.find("is not available yet") != std::string::npos;
}

bool probe(void)
{
    std::string out;
    int rc = zeb(g_command, &out);
    return acp_answered(rc, out);
}

// Repeats the probe until the node answers it (at most `seconds`).
bool wait_for_answer(double seconds)
{
    double end = zeb_bench_now() + seconds;
    while (zeb_bench_now() < end) {
        if (probe())
            return true;
        usleep(2000);
    }
    return false;
}

bool node_stop(void)
{
    (void)zeb("STOP ZEB");
    (void)zeb("DISCONNECT SERVER");
    double end = zeb_bench_now() + 30;
    while (zeb_bench_now() < end) {
        if (!probe())
            return true;
        usleep(10000);
    }
    return false;
}

// The first command that the running node's ACP answers.
bool choose_command(std::string *why)
{
    std::vector<std::string> candidates;
    if (const char *c = std::getenv("ZEB_BENCH_ACP_COMMAND"))
        candidates.emplace_back(c);
    candidates.emplace_back("SHOW VARIABLE ZEB_VERSION");
    std::string tried;
    for (const std::string &c : candidates) {
        std::string out;
        int rc = zeb(c, &out);
        if (acp_answered(rc, out)) {
            g_command = c;
            std::printf("bench_cif_road: the command of the ACP is %s\n", c.c_str());
            return true;
        }
        tried += "\n  " + c + ": " + out.substr(0, 200);
    }
    *why = "no command is answered by the ACP:" + tried;
    return false;
}

// ---- case 1: the round trip --------------------------------------------------

int32_t g_partner;
int64_t g_count;
int64_t g_target;
uint8_t g_ping[8];

void peer_cb(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    int32_t from = 0;
    if (len >= sizeof from)
        std::memcpy(&from, data, sizeof from);
    if (evtcod == kPing)
        (void)ipc_send(kSbs, kPong, data, len, 0, from, nullptr);
    else if (evtcod == kStop)
        evt_stop_dispatch();
}

int run_peer(void)
{
    env_set_process_role(env_role_cli);
    env_all_first_calls();
    (void)knl_glo_lock();
    (void)ipc_first_call();
    // The benchmark's own messages, besides what the role takes.
    for (uint32_t c : {kPing, kStop}) {
        (void)knl_ipc_accept_also(kSbs, c, 1, 64);
        (void)evt_listen_ex(kSbs, c, peer_cb, "bench road peer");
    }
    (void)env_main_loop();
    ipc_last_call();
    return 0;
}

void driver_cb(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (evtcod != kPong)
        return;
    if (++g_count >= g_target) {
        evt_stop_dispatch();
        return;
    }
    (void)ipc_send(kSbs, kPing, data, len, 0, g_partner, nullptr);
}

double local_round_trips(uint64_t n)
{
    g_count = 0;
    g_target = (int64_t)n;
    double t0 = zeb_bench_now();
    (void)ipc_send(kSbs, kPing, g_ping, sizeof g_ping, 0, g_partner, nullptr);
    (void)env_main_loop();
    double t = zeb_bench_now() - t0;
    return g_count == (int64_t)n ? t : -1;
}

// The command's lines go to the terminal: to /dev/null while measuring.
double command_round_trips(uint64_t n)
{
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    (void)dup2(null, 1);
    bool ok = true;
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n && ok; i++)
    {
        zeb_status_t sts = cifcommand_process_one_command(g_command.c_str());
        ok = zeb_sts_ok(sts) || sts == ZEB_STS_FUNCNOTSUP;
    }
    double t = zeb_bench_now() - t0;
    fflush(stdout);
    (void)dup2(saved, 1);
    close(saved);
    close(null);
    return ok ? t : -1;
}

// ---- case 2: PostgreSQL --------------------------------------------------------

zeb_bench_pg_t g_pg;

bool pg_start(void)
{
    return zeb_bench_pg_start(&g_pg, zeb_testnode_run, "zeb_bench_pgroad", 5441, "", {"psql"});
}

void pg_stop(void)
{
    zeb_bench_pg_stop(&g_pg);
}

double psql_n(uint64_t n)
{
    const std::vector<std::string> argv = g_pg.psql("postgres", "SELECT 1");
    double t0 = zeb_bench_now();
    std::string out;
    for (uint64_t i = 0; i < n; i++)
        if (zeb_testnode_run(argv, &out) != 0)
            return -1;
    return zeb_bench_now() - t0;
}

// Both sides collect the program's output the same way.
double zeb_command_n(uint64_t n)
{
    double t0 = zeb_bench_now();
    std::string out;
    for (uint64_t i = 0; i < n; i++) {
        int rc = zeb(g_command, &out);
        if (!acp_answered(rc, out))
            return -1;
    }
    return zeb_bench_now() - t0;
}

// ---- case 3: the node's start ---------------------------------------------------

// n starts by START ZEB, each until the probe is answered; the stops are
// not counted.
double start_zeb_n(uint64_t n)
{
    double total = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (!node_stop())
            return -1;
        double t0 = zeb_bench_now();
        if (!run_quiet({g_zeb, "START", "ZEB"}) || !wait_for_answer(60))
            return -1;
        total += zeb_bench_now() - t0;
    }
    return total;
}

// n starts of the ACP program alone (no command server before it), each
// until the same probe is answered.
double start_acp_n(uint64_t n)
{
    double total = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (!node_stop())
            return -1;
        double t0 = zeb_bench_now();
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; e++)
            env.emplace_back(*e);
        pid_t acp = zeb_testnode_spawn({g_zeb, "become", "acp", "/pid=0"}, env, "/dev/null", -1);
        if (acp <= 0 || !wait_for_answer(60))
            return -1;
        total += zeb_bench_now() - t0;
        (void)zeb_testnode_reap(acp, false, nullptr);
    }
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--role=peer") == 0)
        return run_peer();

    // Every process of both sides (the node's too, which inherit this
    // environment) waits the same way.
    zeb_bench_spin_off("bench_cif_road");
    std::string dir = bench_dir();
    g_zeb = dir + "/../zeb";
    char root[] = "/tmp/zeb_bench_road_XXXXXX";
    if (mkdtemp(root) == nullptr || chdir(root) != 0) {
        zeb_bench_fail("cif_road_round_trip", "no node root");
        return zeb_bench_exit();
    }
    setenv("ZEB_DIRECTORY", root, 1);
    unsetenv("ZEB_INIT");
    unsetenv("ZEB$INIT");

    const char *only = std::getenv("ZEB_BENCH_ONLY");
    auto wanted = [only](const char *name) { return only == nullptr || std::strcmp(only, name) == 0; };

    std::string out, why;
    bool node_up = zeb("START ZEB", &out) == 0;
    if (!node_up)
        why = "START ZEB failed: " + out.substr(0, 400);
    else if (!choose_command(&why))
        node_up = false;

    // 1: the round trip, this process a running command-line program.
    pid_t peer = fork();
    if (peer == 0) {
        execl("/proc/self/exe", argv[0], "--role=peer", (char *)nullptr);
        _exit(127);
    }
    env_set_process_role(env_role_cli);
    env_all_first_calls();
    (void)knl_glo_lock();
    (void)ipc_first_call();
    cif_first_call_as_zeb();
    // The road's side first (it sets what this process accepts), then the
    // benchmark's own answer.
    (void)cifremx__initialize();
    (void)knl_ipc_accept_also(kSbs, kPong, 1, 64);
    (void)evt_listen_ex(kSbs, kPong, driver_cb, "bench road pong");
    g_partner = knl_ipc_get_protocol() == env_ipc_unix ? (int32_t)peer : 0;
    int32_t me = ipc_get_my_pid();
    std::memcpy(g_ping, &me, sizeof me);
    bool peer_up = false;
    for (int i = 0; i < 5000 && g_partner != 0; i++) {
        zeb_status_t s = ipc_send(kSbs, kPing, g_ping, sizeof g_ping, 0, g_partner, nullptr);
        if (s != ipc_sts_connect_f) {
            peer_up = zeb_sts_ok(s);
            break;
        }
        usleep(1000);
    }
    if (peer_up) {
        g_count = 0;
        g_target = 1;
        (void)env_main_loop();
    }
    if (!wanted("cif_road_round_trip")) {
    } else if (!node_up)
        zeb_bench_fail("cif_road_round_trip", why.c_str());
    else if (!peer_up)
        zeb_bench_fail("cif_road_round_trip", "the local-message peer never answered");
    else
        zeb_bench_compare({"cif_road_round_trip", ZEB_BENCH_COST, 3.0}, local_round_trips, command_round_trips);
    if (peer_up) {
        (void)ipc_send(kSbs, kStop, &me, sizeof me, 0, g_partner, nullptr);
        (void)knl_ipc_start_nb_socket_write();
        knl_ipc_flush_all_links();
    }

    // 2: one command process against one psql process.
    if (!wanted("cif_road_vs_psql")) {
    } else if (!node_up) {
        zeb_bench_fail("cif_road_vs_psql", why.c_str());
    } else if (!pg_start()) {
        zeb_bench_fail("cif_road_vs_psql", g_pg.why.c_str());
    } else {
        zeb_bench_compare({"cif_road_vs_psql", ZEB_BENCH_COST, 1.0, 11, 0.3}, psql_n, zeb_command_n);
    }
    pg_stop();

    // 3: the node's start, a few rounds (each sample starts a node).
    if (!wanted("cif_road_start")) {
    } else if (!node_up)
        zeb_bench_fail("cif_road_start", why.c_str());
    else
        zeb_bench_compare({"cif_road_start", ZEB_BENCH_COST, 1.5, 7, 0.01}, start_acp_n, start_zeb_n);

    // The probes of the stop start a command server again: it goes too.
    (void)node_stop();
    (void)zeb("DISCONNECT SERVER");
    ipc_last_call();
    int status = 0;
    for (int i = 0; i < 500 && waitpid(peer, &status, WNOHANG) == 0; i++)
        usleep(10000);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return zeb_bench_exit();
}
