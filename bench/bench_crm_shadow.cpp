// A shadowed partition: what the shadow costs a committing transaction, and
// how long the secondary takes to carry on when the primary dies.
//
// Four nodes, each in its own network namespace on a private bridge with
// its port daemon, the ACP driver of the end-to-end tests on each (as the
// shadow end-to-end test makes them): shfe the front end, shtr the router,
// shbe and shbf the back ends, each with its own journal (a real file made
// by the journal command).  Partition PRT1 (keys 100-199) is declared by
// both back ends' servers with SHADOW and NO_STANDBY (one site), strict
// ordering by commit sequence number (ZEB_BENCH_SHD_FLAGS: the servers'
// --flags, "shadow+no-standby+strict-order" by default): shbe declares
// first and is elected primary, shbf follows it as the secondary (SEC_ACT).
//
// Shadowed commit (one set of nodes, rounds of 4 s windows, ZEB_BENCH_SECS,
// ZEB_BENCH_ROUNDS, 3 by default): committed transactions per second of 16
// clients (processes of this program, role "client", one client channel
// each, transactions back to back: a 100-byte message, the server's
// 100-byte reply, the accept, the wait for the accepted message) on PRT1,
// 16 test servers (one thread each) on each back end.  The baseline, in
// the same run on the same facility and nodes, windows interleaved and the
// order swapped every round: the same clients on partition PRT2 (keys
// 300-399), served by 16 servers on shbe alone, without a shadow.
//   crm_shadow_tps_16: unshadowed / shadowed throughput at 16 clients,
//     i.e. how many times slower the shadowed partition commits; target
//     at most 1/0.7 (the shadowed partition keeps at least 70% of the
//     rate).
//   crm_shadow_latency_p50: single-client commit latency p50, shadowed /
//     unshadowed; target at most 1.3.
//
// Primary fail-over (rounds of their own, each on new nodes: the killed
// primary does not come back; ZEB_BENCH_SHD_FAILOVERS rounds, 5 by
// default): the pair formed, one server per back end, one transaction
// through it first; the floor: one new transaction of a test client
// already open (held by a file), from the file to its accepted message,
// on the pair.  Then shbe's ACP and server are killed with SIGKILL and at
// once a client already open sends a new transaction (one refused is sent
// again by a new client).  Subject: kill to its accepted message; shbe is
// dead, so it commits on the former secondary.
//
// The protocol's timers on that path (none of them has to expire):
//   - link loss: the kernel closes the killed ACP's sockets, and the router
//     and shbf see the loss at once; the reconnect retry
//     (NCF_RECONNECT_RETRY_SECS, 2 s here) and the connect time-out
//     (TIMEOUT_CONNECT) run towards the dead node only;
//   - election: at the loss the router's view of PRT1 loses its primary
//     and the secondary's declaration is elected primary (PRI_ACT, or
//     REMEMBER when quorate) from the loss event, without a timer; the
//     partition's 1-second wait for a master runs without a master only;
//   - the secondary's transactions of the dead primary: none is in flight
//     here (the pair is idle at the kill), so no recovery query is on the
//     path, nor its resend (JAM_QUERY_RETRY_SECS);
//   - the front end: its router is alive, so its search retry
//     (FE_SEARCH_RETRY_SECS, 1 s here) is not on the path; a transaction
//     the router refuses while PRT1 has no primary is sent again at once
//     by a new client.
// Baseline: the floor of the same round (one new transaction's own work
// on the pair).  Target 1.3.  Each round prints the router's loss of shbe
// and shbf's first PRT1 state after the kill, stamped in the operator
// logs.
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "client", one client process
// (bench_acp_client_main).
#include "bench_acp.h"
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *shd__fac = "BENCHFAC";
constexpr uint32_t kSize = 100; // bytes of each message and reply
constexpr int kClients = 16;
constexpr size_t FE = 0, TR = 1, BE = 2, BF = 3;
const char *const shd__serving[] = {"to        ACTIVE, ", "to       PRI_ACT, ", "to      REMEMBER, "};

bench_acp_nodes_t shd__g;
std::vector<pid_t> shd__acps;
std::vector<pid_t> shd__be_servers; // PRT1's on shbe
int shd__spawned = 0;

std::string shd__out(size_t node, const std::string &tag)
{
    return bench_acp_out(shd__g, node, tag);
}

std::string shd__flags()
{
    const char *f = std::getenv("ZEB_BENCH_SHD_FLAGS");
    return f != nullptr && *f != '\0' ? f : "shadow+no-standby+strict-order";
}

// The first stamp of PRT1 entering a serving state on a node at or after
// t (seconds after t), or -1.
double shd__serving_after(size_t node, double t)
{
    double best = -1;
    for (const char *s : shd__serving)
        for (double at : bench_acp_log_times(shd__g, node, s))
            if (at >= t - 0.001 && (best < 0 || at - t < best))
                best = at - t;
    return best;
}

bool shd__has_state(size_t node, const std::string &what)
{
    return !bench_acp_log_times(shd__g, node, what).empty();
}

// Nodes, journals and ACPs of the facility.
bool shd__form(const std::string &tag, std::string *why)
{
    bench_acp_nodes_t &g = shd__g;
    if (!bench_acp_make_nodes(&g, tag, "zh", false, why) || !bench_acp_start_nodes(&g, true, why))
        return false;
    return bench_acp_start_facility(&g, shd__fac, "FTBB", {}, &shd__acps, why);
}

// n servers of PRT1 on shbe, then n on shbf, each side settled: shbe
// serving, shbf SEC_ACT.
bool shd__pair(int n, std::string *why)
{
    const std::vector<std::string> more = {"--flags", shd__flags(), "--reply-size", std::to_string(kSize)};
    shd__be_servers.clear();
    for (int k = 0; k < n; k++) {
        pid_t s = bench_acp_server(&shd__g, BE, shd__fac, "PRT1", 100, 199, more, "prt1_be" + std::to_string(k),
                                   true, why);
        if (s < 0)
            return false;
        shd__be_servers.push_back(s);
    }
    if (!bench_acp_wait(
            [&] {
                for (const char *s : shd__serving)
                    if (shd__has_state(BE, s))
                        return true;
                return false;
            },
            90)) {
        *why = "PRT1 did not become active on shbe";
        return false;
    }
    for (int k = 0; k < n; k++)
        if (bench_acp_server(&shd__g, BF, shd__fac, "PRT1", 100, 199, more, "prt1_bf" + std::to_string(k), true,
                             why) < 0)
            return false;
    if (!bench_acp_wait([&] { return shd__has_state(BF, "to       SEC_ACT, "); }, 120)) {
        *why = "shbf did not become PRT1's secondary (states: " + bench_acp_states_after(shd__g, BF, "PRT1", 0) +
               ")";
        return false;
    }
    return true;
}

// ---- shadowed commit -------------------------------------------------------------

int shd__commit()
{
    std::string why;
    bench_acp_clients_t clients;
    const double secs = std::max(0.5, bench_acp_setting("ZEB_BENCH_SECS", 4) * 1.0);
    const int rounds = (int)bench_acp_setting("ZEB_BENCH_ROUNDS", 3);
    bool ok = shd__form("bench_shd", &why) && shd__pair(kClients, &why);
    for (int k = 0; ok && k < kClients; k++)
        ok = bench_acp_server(&shd__g, BE, shd__fac, "PRT2", 300, 399, {"--reply-size", std::to_string(kSize)},
                              "prt2_" + std::to_string(k), true, &why) >= 0;
    ok = ok && bench_acp_start_clients(&shd__g, &clients, FE, kClients, "ZEB_BENCH_ROLE=client", &why);
    // Warm-up of both partitions (the first transactions find the router's
    // view still forming).
    for (unsigned key : {100u, 300u}) {
        bench_acp_window_t w;
        for (int t = 0; ok && t < 30 && !w.ok; t++) {
            w = bench_acp_window(shd__g, &clients, 1, 1, key);
            if (!w.ok)
                usleep(500000);
        }
        if (ok && !w.ok) {
            why = "no transaction committed on " + std::string(key == 100 ? "PRT1" : "PRT2") + ": " + w.why;
            ok = false;
        }
        if (ok)
            w = bench_acp_window(shd__g, &clients, kClients, 1, key);
        if (ok && !w.ok) {
            why = "the warm-up failed: " + w.why;
            ok = false;
        }
    }
    std::vector<double> r_tps, r_lat, tps_s, tps_p, p50_s, p50_p;
    for (int k = 0; ok && k < rounds; k++) {
        bench_acp_window_t s1, s16, p1, p16;
        for (int step = 0; step < 2 && ok; step++) {
            if ((step == 0) == (k % 2 == 0)) {
                s1 = bench_acp_window(shd__g, &clients, 1, secs, 100);
                s16 = s1.ok ? bench_acp_window(shd__g, &clients, kClients, secs, 100) : s1;
                ok = s1.ok && s16.ok;
                why = "shadowed: " + (s1.ok ? s16.why : s1.why);
            } else {
                p1 = bench_acp_window(shd__g, &clients, 1, secs, 300);
                p16 = p1.ok ? bench_acp_window(shd__g, &clients, kClients, secs, 300) : p1;
                ok = p1.ok && p16.ok;
                why = "unshadowed: " + (p1.ok ? p16.why : p1.why);
            }
        }
        if (!ok)
            break;
        const double sp50 = bench_acp_pct(s1.lat, 0.5), pp50 = bench_acp_pct(p1.lat, 0.5);
        std::printf("  round %d: shadowed 1 client %.1f tx/s (p50 %.0f us, p99 %.0f us), %d clients %.1f tx/s; "
                    "unshadowed 1 client %.1f tx/s (p50 %.0f us, p99 %.0f us), %d clients %.1f tx/s\n",
                    k, s1.tps, sp50, bench_acp_pct(s1.lat, 0.99), kClients, s16.tps, p1.tps, pp50,
                    bench_acp_pct(p1.lat, 0.99), kClients, p16.tps);
        std::fflush(stdout);
        r_tps.push_back(p16.tps / s16.tps);
        r_lat.push_back(sp50 / pp50);
        tps_s.push_back(s16.tps);
        tps_p.push_back(p16.tps);
        p50_s.push_back(sp50);
        p50_p.push_back(pp50);
    }
    bench_acp_stop_clients(&clients);
    if (!ok) {
        for (size_t i = 0; i < shd__g.roots.size(); i++)
            std::printf("--- node %s:\n%s", shd__g.names[i].c_str(), shd__out(i, "acp").c_str());
        bench_acp_teardown_nodes(&shd__g);
        zeb_bench_fail("crm_shadow_tps_16", bench_acp_g_stop ? "interrupted" : why.c_str());
        return 1;
    }
    bench_acp_teardown_nodes(&shd__g);
    std::printf("  %d clients: shadowed %.1f tx/s, unshadowed %.1f tx/s; 1 client p50: shadowed %.0f us, unshadowed "
                "%.0f us (medians of %d rounds of %.0f s)\n",
                kClients, zeb_bench__median(tps_s), zeb_bench__median(tps_p), zeb_bench__median(p50_s),
                zeb_bench__median(p50_p), rounds, secs);
    bench_acp_summary("crm_shadow_tps_16", r_tps, 1 / 0.7);
    bench_acp_summary("crm_shadow_latency_p50", r_lat, 1.3);
    return 0;
}

// ---- primary fail-over -----------------------------------------------------------

// A test client on the front end: one transaction to key 150.
pid_t shd__client(const std::vector<std::string> &more, const std::string &tag)
{
    std::vector<std::string> cmd = {shd__g.top + "/zeb_test_client", "--facility", shd__fac, "--size",
                                    std::to_string(kSize), "--count", "1", "--key", "150", "--timeout", "60000"};
    cmd.insert(cmd.end(), more.begin(), more.end());
    return bench_acp_spawn(&shd__g, FE, cmd, tag);
}

std::string shd__tag(const char *what)
{
    return std::string(what) + std::to_string(shd__spawned++);
}

// Starts a held client and waits for its opened channel.
bool shd__held_client(const std::string &hold, std::string *tag, pid_t *pid)
{
    *tag = shd__tag("new");
    *pid = shd__client({"--hold-file", hold}, *tag);
    return *pid > 0 && bench_acp_wait([&] { return shd__out(FE, *tag).find("type=opened") != std::string::npos; },
                                      60, 2000);
}

// Releases a held client (and sends again with new clients while it
// fails, until deadline on the wall clock): the wall-clock time of the
// accepted message, or -1.
double shd__release(const std::string &hold, std::string tag, pid_t pid, double deadline, int *attempts)
{
    std::ofstream(hold) << "go\n";
    *attempts = 1;
    for (;;) {
        double accepted = -1;
        int st = 0;
        bool ended = false;
        const double left = deadline - bench_acp_wall();
        if (left <= 0 || !bench_acp_wait(
                             [&] {
                                 if (shd__out(FE, tag).find("type=accepted") != std::string::npos) {
                                     accepted = bench_acp_wall();
                                     return true;
                                 }
                                 ended = zeb_testnode_reap(pid, false, &st);
                                 return ended;
                             },
                             left, 2000))
            return -1;
        if (accepted > 0)
            return accepted;
        if (++*attempts > 500)
            return -1;
        tag = shd__tag("new");
        pid = shd__client({}, tag);
        if (pid < 0)
            return -1;
    }
}

struct shd__round_t {
    double subject = -1, floor = -1, loss = -1, serving = -1;
    int attempts = 0;
    std::string states;
};

bool shd__failover_round(int k, shd__round_t *r, std::string *why)
{
    bench_acp_nodes_t &g = shd__g;
    if (!shd__form("bench_shdf" + std::to_string(k), why) || !shd__pair(1, why))
        return false;
    bool first = false;
    for (int t = 0; t < 60 && !first && !bench_acp_g_stop; t++) {
        first = bench_acp_exit_ok(shd__client({"--timeout", "20000"}, shd__tag("warm")), 30);
        if (!first)
            usleep(500000);
    }
    if (!first) {
        *why = "no transaction committed on PRT1";
        return false;
    }
    const std::string hold = g.roots[FE] + "/out/hold";
    std::string tag;
    pid_t c;
    int attempts = 0;
    if (!shd__held_client(hold + "0", &tag, &c)) {
        *why = "the floor's client did not open";
        return false;
    }
    const double f0 = bench_acp_wall();
    const double fa = shd__release(hold + "0", tag, c, f0 + 90, &attempts);
    if (fa < 0 || attempts != 1) {
        *why = "the floor's transaction did not commit";
        return false;
    }
    r->floor = fa - f0;

    if (!shd__held_client(hold + "1", &tag, &c)) {
        *why = "the new transaction's client did not open";
        return false;
    }
    const double killed = bench_acp_wall();
    // The primary's node dies: its ACP and its server.
    kill(shd__acps[BE], SIGKILL);
    for (pid_t p : shd__be_servers)
        kill(p, SIGKILL);
    const double accepted = shd__release(hold + "1", tag, c, killed + 120, &attempts);
    if (accepted < 0) {
        *why = "no new transaction committed within 120 s of the kill (" + std::to_string(attempts) +
               " attempts; shbf's PRT1 states after the kill: " + bench_acp_states_after(g, BF, "PRT1", killed) + ")";
        return false;
    }
    r->subject = accepted - killed;
    r->attempts = attempts;
    r->loss = bench_acp_log_after(g, TR, "FACLOSTBE", killed);
    r->serving = shd__serving_after(BF, killed);
    r->states = bench_acp_states_after(g, BF, "PRT1", killed);
    return true;
}

int shd__failover()
{
    const char *name = "crm_shadow_failover";
    const int rounds = (int)bench_acp_setting("ZEB_BENCH_SHD_FAILOVERS", 5);
    std::vector<double> ratios, subj, base;
    for (int k = 0; k < rounds; k++) {
        shd__round_t r;
        std::string why;
        if (!shd__failover_round(k, &r, &why)) {
            for (size_t i = 0; i < shd__g.roots.size(); i++)
                std::printf("--- node %s:\n%s--- log:\n%s", shd__g.names[i].c_str(), shd__out(i, "acp").c_str(),
                            bench_acp_log(shd__g, i).c_str());
            bench_acp_teardown_nodes(&shd__g);
            zeb_bench_fail(name,
                           bench_acp_g_stop ? "interrupted" : ("round " + std::to_string(k) + ": " + why).c_str());
            return 1;
        }
        bench_acp_teardown_nodes(&shd__g);
        ratios.push_back(r.subject / r.floor);
        subj.push_back(r.subject);
        base.push_back(r.floor);
        std::printf("  fail-over round %d: kill to the first new transaction committed on the former secondary "
                    "%.3f s (%d attempt%s); baseline (floor) %.3f s; after the kill: router's loss %.3f, shbf "
                    "serving %.3f (PRT1 states: %s)\n",
                    k, r.subject, r.attempts, r.attempts == 1 ? "" : "s", r.floor, r.loss, r.serving,
                    r.states.c_str());
        std::fflush(stdout);
    }
    std::printf("  %s: kill to commit on the former secondary %.3f s, baseline %.3f s (medians); no protocol timer "
                "expires on the path\n",
                name, zeb_bench__median(subj), zeb_bench__median(base));
    bench_acp_summary(name, ratios, 1.3);
    return 0;
}

int shd__parent()
{
    shd__g.names = {"shfe", "shtr", "shbe", "shbf"};
    shd__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1", "ZEB_FE_SEARCH_RETRY_SECS=1",
                  "ZEB_NCF_NEWTR_NOTICE_SECS=1", "ZEB_LOG_BUFFER_DISABLE=1"};
    if (!bench_acp_program(&shd__g, "crm_shadow_tps_16",
                           {"/zeb", "/zeb_test_server", "/zeb_test_client", "/tests/test_e2e"}))
        return 1;
    const char *only = std::getenv("ZEB_BENCH_SHD_ONLY"); // "commit" or "failover"
    if (only == nullptr || std::strcmp(only, "failover") != 0)
        (void)shd__commit();
    if (!bench_acp_g_stop && (only == nullptr || std::strcmp(only, "commit") != 0))
        (void)shd__failover();
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "client") == 0)
        return bench_acp_client_main(shd__fac, kSize);
    return shd__parent();
}
