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
// default): the pair formed with one server per back end, and one client
// of this program on the front end; the floor: the p50 of its
// transactions on the pair over 0.5 s.  Optionally ZEB_BENCH_SHD_LOAD test
// clients run transactions back to back, so that some are in flight at
// the kill.  Then shbe's ACP and server are killed with SIGKILL as the
// client sends its next transaction, and the client goes on until one
// commits (those refused meanwhile are counted).  Subject: the kill to
// that commit (the monotonic clock, one for every namespace); shbe is
// dead, so it commits on the former secondary.
//
// The protocol's timers on that path (none of them has to expire):
//   - link loss: the kernel closes the killed ACP's sockets as the process
//     ends, and the router and shbf see the loss then; the reconnect
//     retry (NCF_RECONNECT_RETRY_SECS, 2 s here) and the connect
//     time-out (TIMEOUT_CONNECT) run towards the dead node only;
//   - election: at the loss the router's view of PRT1 loses its primary
//     and the secondary's declaration is elected primary (PRI_ACT, then
//     REMEMBER) from the loss event, without a timer; the partition's
//     1-second wait for a master runs without a master only;
//   - the secondary's transactions of the dead primary: their outcome is
//     the router's (it has every vote), so no recovery query and none of
//     its resends (JAM_QUERY_RETRY_SECS) is on the path;
//   - the front end: its router is alive, so its search retry
//     (FE_SEARCH_RETRY_SECS, 1 s here) is not on the path; a transaction
//     refused while PRT1 has no primary is sent again at once.
// What must pass: the end of the killed process, which closes its
// sockets (the kill to the router's loss of shbe, stamped in its operator
// log, 1 ms steps), and one transaction's own work (the floor).  Baseline:
// their sum, per round.  Target 1.3.  Each round prints shbf's first
// serving state of PRT1 after the kill and the states it went through.
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "client", one client process
// (bench_acp_client_main).
#include "bench_acp.h"
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
        return bench_acp_fail_nodes(&shd__g, "crm_shadow_tps_16", why, false);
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

// A test client on the front end: transactions to key 150.
pid_t shd__client(const std::vector<std::string> &more)
{
    std::vector<std::string> cmd = {shd__g.top + "/zeb_test_client", "--facility", shd__fac, "--size",
                                    std::to_string(kSize), "--count", "1", "--key", "150", "--timeout", "60000"};
    cmd.insert(cmd.end(), more.begin(), more.end());
    return bench_acp_spawn(&shd__g, FE, cmd, "load" + std::to_string(shd__spawned++));
}

struct shd__round_t {
    double subject = -1, floor = -1, loss = -1, serving = -1;
    uint64_t failed = 0;
    std::string states;
};

bool shd__failover_round(int k, shd__round_t *r, std::string *why)
{
    bench_acp_nodes_t &g = shd__g;
    bench_acp_clients_t client;
    if (!shd__form("bench_shdf" + std::to_string(k), why) || !shd__pair(1, why) ||
        !bench_acp_start_clients(&g, &client, FE, 1, "ZEB_BENCH_ROLE=client", why))
        return false;
    // The first transactions may find the router's view still forming.
    bench_acp_window_t w;
    for (int t = 0; t < 30 && !w.ok && !bench_acp_g_stop; t++) {
        w = bench_acp_window(g, &client, 1, 0.2, 100);
        if (!w.ok)
            usleep(500000);
    }
    // The floor: the client's transactions on the pair.
    w = w.ok ? bench_acp_window(g, &client, 1, 0.5, 100) : w;
    if (!w.ok) {
        *why = "no transaction committed on PRT1: " + w.why;
        return false;
    }
    r->floor = bench_acp_pct(w.lat, 0.5) / 1e6;

    // Load in flight at the kill: test clients running transactions back
    // to back (those in flight at the kill may fail).
    const uint64_t load = bench_acp_setting("ZEB_BENCH_SHD_LOAD", 0);
    std::vector<std::string> load_tags;
    for (uint64_t l = 0; l < load; l++) {
        load_tags.push_back("load" + std::to_string(shd__spawned));
        if (shd__client({"--count", "100000", "--timeout", "10000"}) < 0) {
            *why = "cannot start a load client";
            return false;
        }
    }
    if (load > 0 && !bench_acp_wait(
                        [&] {
                            for (const std::string &t : load_tags)
                                if (bench_acp_count(shd__out(FE, t), "type=accepted") < 20)
                                    return false;
                            return true;
                        },
                        60)) {
        *why = "the load did not run";
        return false;
    }

    // The primary's node dies (its ACP and its server) as the client
    // sends its next transaction: it goes on until one commits.
    double start = 0, end = 0;
    const long phase = bench_acp_window_start(&client, 1, 120, 100, &start, &end, true);
    while (zeb_bench_now() < start)
        usleep(100);
    const double killed = zeb_bench_now(), killed_wall = bench_acp_wall();
    kill(shd__acps[BE], SIGKILL);
    for (pid_t p : shd__be_servers)
        kill(p, SIGKILL);
    if (!bench_acp_wait([&] { return access((client.ctl + "." + std::to_string(phase) + ".0").c_str(), F_OK) == 0; },
                        130, 2000)) {
        *why = "no new transaction committed within 120 s of the kill (shbf's PRT1 states after the kill: " +
               bench_acp_states_after(g, BF, "PRT1", killed_wall) + ")";
        return false;
    }
    w = bench_acp_window_end(g, client, phase, 1, end - start, true);
    if (w.first <= 0) {
        *why = "no new transaction committed after the kill (" + std::to_string(w.errors) +
               " failed; shbf's PRT1 states after the kill: " + bench_acp_states_after(g, BF, "PRT1", killed_wall) +
               ")";
        return false;
    }
    r->subject = w.first - killed;
    r->failed = w.errors;
    r->loss = bench_acp_log_after(g, TR, "FACLOSTBE", killed_wall);
    if (r->loss < 0) {
        *why = "the router's log shows no loss of shbe";
        return false;
    }
    r->serving = shd__serving_after(BF, killed_wall);
    r->states = bench_acp_states_after(g, BF, "PRT1", killed_wall);
    bench_acp_stop_clients(&client);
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
            return bench_acp_fail_nodes(&shd__g, name, "round " + std::to_string(k) + ": " + why, true);
        }
        bench_acp_teardown_nodes(&shd__g);
        const double b = std::max(0.0, r.loss) + r.floor;
        ratios.push_back(r.subject / b);
        subj.push_back(r.subject);
        base.push_back(b);
        std::printf("  fail-over round %d: kill to the first new transaction committed on the former secondary "
                    "%.4f s (%llu failed before); baseline %.4f s = the router's loss %.3f + a transaction %.4f "
                    "(p50 on the pair); shbf serving %.3f after the kill (PRT1 states: %s)\n",
                    k, r.subject, (unsigned long long)r.failed, b, r.loss, r.floor, r.serving, r.states.c_str());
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
