// A back end killed with SIGKILL: how long until a standby serves its
// journal, against the protocol's own timers on that path.
//
// Three nodes, each in its own network namespace on a private bridge with
// its port daemon, sharing one host directory as their journal root (the
// INI file's JOURNAL) in the standby mode without cluster software: jn0 the
// router, jn1 the back end whose journal is taken over, jn2 the standby.
// The ACPs run the journal user of the tests (tests/common/jam_user.h),
// which opens a journal when told and stamps its reports with the wall
// clock (one clock for all namespaces).
//
// One case, jam_takeover, over several rounds on the same nodes: jn1's
// ACP is killed; the time from the kill to the standby's report that it
// opened jn1's journal (the users' open included), over the timers on
// that path.  The router sees the link go at once and starts its dead
// back-end scan; with the fast scan off (retain mode 2 on the router) the
// scan's period is three times the master router's scan setting, here
// 3 x 1 s.  The scan asks the dead back end first (its link is down: the
// request fails at once and the next standby is asked from a 0-second
// timer), then jn2, whose probe of the free owner lock and request of the
// free standby lock are granted without waiting for the kernel's 1-second
// lock polling.  So the timers on the path are the scan period alone; the
// 3-second doorbell test is on the way back (fail-back), not here.
// Timers run in whole seconds, so the scan fires between 2 and 3 seconds
// after the loss: a ratio a little under 1 means nothing but the timer
// cost time.  Between rounds jn1 comes back and takes its journal back,
// and the scan is let come to rest.  The target is 1.2.
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "acp", one ACP; "create", the
// journal of the node made by the journal command.
#include "acp_facility.h"
#include "bench_acp.h"
#include "bench_common.h"
#include "jam_user.h"
#include "testnode.h"

#include "cif/cif.h"
#include "jnl/jnl.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *tko__facility = "BENCHFAC";
const std::vector<std::string> tko__names = {"jn0", "jn1", "jn2"};
const std::vector<uint32_t> tko__roles = {NCF_ROLE_TR, NCF_ROLE_BE, NCF_ROLE_BE};

// The scan settings of the run (seconds) and the scan period they give
// with the fast scan off.
constexpr int tko__scan_secs = 1;
constexpr int tko__scan_period = 3 * tko__scan_secs;

// ---- the node's processes ------------------------------------------------------------

void tko__say(const std::string &key, const std::string &value)
{
    std::printf("JAM-USER %s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

int tko__acp()
{
    env_set_process_role(env_role_cli);
    (void)knl_glo_lock();
    env_all_first_calls();
    // An ACP starts only on a node that has its number of partition slots.
    (void)env_prm_set_parameter(env_prm_scope_group, "partition", "256");
    zeb_status_t sts = cif_first_call_as_acp();
    if (zeb_sts_failed(sts)) {
        std::printf("JAM-FAILED start-up %08x\n", (unsigned)sts);
        return 1;
    }
    sts = zeb_jam_user_start(tko__say, 0);
    if (zeb_sts_failed(sts)) {
        std::printf("JAM-FAILED journal user %08x\n", (unsigned)sts);
        return 1;
    }
    std::vector<zeb_acp_node_arg_t> nodes;
    for (size_t i = 0; i < tko__names.size(); i++)
        nodes.push_back({tko__names[i], tko__roles[i]});
    sts = zeb_acp_define_facility(tko__facility, nodes);
    if (zeb_sts_failed(sts)) {
        std::printf("JAM-FAILED facility %08x\n", (unsigned)sts);
        return 1;
    }
    std::printf("JAM-READY\n");
    std::fflush(stdout);
    for (;;)
        (void)env_main_loop();
}

int tko__create()
{
    env_set_process_role(env_role_cli);
    (void)knl_glo_lock();
    env_all_first_calls();
    jnl_startup();
    jnl_all_disks_description_t r;
    std::memset(&r, 0, sizeof r);
    r.nr_disks = 1;
    std::snprintf(r.dskdsc[0].dde_disk_name, sizeof r.dskdsc[0].dde_disk_name, "DISK0");
    r.dskdsc[0].dde_disk_name_length = 5;
    r.dskdsc[0].dde_desi_nr_blox = r.dskdsc[0].dde_maxi_nr_blox = 1000;
    zeb_status_t s = jnl_create_journal(&r);
    std::printf("JAM-CREATED %08x\n", (unsigned)s);
    return zeb_sts_ok(s) ? 0 : 1;
}

// ---- the parent ----------------------------------------------------------------------

bench_acp_nodes_t tko__g;
std::vector<pid_t> tko__acps;
std::vector<std::string> tko__acp_tags;

std::string tko__out(size_t node, const std::string &tag)
{
    return bench_acp_out(tko__g, node, tag);
}

// A process of this program in a role (ZEB_BENCH_ROLE) on a node.  The
// fast scan off on the router: the loss starts the scan's timer instead
// of running the scan at once.
pid_t tko__spawn_self(size_t node, const std::string &tag, const char *role)
{
    std::vector<std::string> env = {std::string("ZEB_BENCH_ROLE=") + role};
    if (node == 0)
        env.push_back("ZEB_JNL_RETAIN_MODE=2");
    return bench_acp_spawn(&tko__g, node, {tko__g.self}, tag, "", {}, env);
}

// The wall-clock seconds of the k-th "opened=<jnl> BENCHFAC <OK> ..." of a
// node's ACP output, or -1.
double tko__opened(size_t node, const std::string &tag, const std::string &jnl, size_t k)
{
    char ok[16];
    std::snprintf(ok, sizeof ok, "%08x", (unsigned)ZEB_STS_OK);
    const std::string key = "JAM-USER opened=" + jnl + " " + tko__facility + " " + ok + " ";
    std::string o = tko__out(node, tag);
    for (size_t at = o.find(key); at != std::string::npos; at = o.find(key, at + 1)) {
        if (k-- != 0)
            continue;
        std::istringstream in(o.substr(at + key.size(), o.find('\n', at) - at - key.size()));
        std::string epoch;
        long long ms = 0;
        if (in >> epoch >> ms)
            return (double)ms / 1000.0;
        return -1;
    }
    return -1;
}

bool tko__start_acp(size_t node, const std::string &tag)
{
    tko__acps[node] = tko__spawn_self(node, tag, "acp");
    tko__acp_tags[node] = tag;
    return tko__acps[node] > 0 &&
           bench_acp_wait([&] { return tko__out(node, tag).find("JAM-READY") != std::string::npos; }, 30, 10000);
}

bool tko__run(std::vector<double> *elapsed, std::string *why)
{
    bench_acp_nodes_t &p = tko__g;
    p.names = tko__names;
    p.env = {"ZEB_STANDBY_WITHOUT_CLUSTER=1", "ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1",
             "ZEB_JAM_DEAD_BE_SCAN_SECS=" + std::to_string(tko__scan_secs),
             "ZEB_JAM_DEAD_BE_MASTER_SCAN_SECS=" + std::to_string(tko__scan_secs)};
    if (!bench_acp_make_nodes(&p, "bench_jam", "zj", true, why) || !bench_acp_start_nodes(&p, false, why))
        return false;
    for (size_t i : {1u, 2u})
        if (!bench_acp_exit_ok(tko__spawn_self(i, "create", "create"), 30)) {
            *why = "the journal of " + tko__names[i] + " could not be created: " + tko__out(i, "create");
            return false;
        }
    tko__acps.assign(tko__names.size(), -1);
    tko__acp_tags.assign(tko__names.size(), "");
    for (size_t i : {1u, 2u, 0u})
        if (!tko__start_acp(i, "acp")) {
            *why = "the ACP of " + tko__names[i] + " did not start";
            return false;
        }
    if (!bench_acp_wait([&] { return tko__opened(1, "acp", "jn1", 0) > 0 && tko__opened(2, "acp", "jn2", 0) > 0; },
                        60, 10000)) {
        *why = "the back ends did not open their journals";
        return false;
    }

    int rounds = 5;
    if (const char *e = std::getenv("ZEB_BENCH_ROUNDS"); e != nullptr && std::atoi(e) > 0)
        rounds = std::atoi(e);
    size_t standby_opens = 0;
    for (int k = 0; k < rounds && !bench_acp_g_stop; k++) {
        // The scan at rest: its timer from the facility's forming or the
        // last fail-back has run out.
        (void)bench_acp_wait([] { return false; }, tko__scan_period + 2, 10000);
        double killed = bench_acp_wall();
        kill(tko__acps[1], SIGKILL);
        if (!bench_acp_wait([&] { return tko__opened(2, tko__acp_tags[2], "jn1", standby_opens) > 0; }, 60, 10000)) {
            *why = "round " + std::to_string(k) + ": the standby did not open jn1's journal";
            return false;
        }
        double served = tko__opened(2, tko__acp_tags[2], "jn1", standby_opens);
        standby_opens++;
        elapsed->push_back(served - killed);
        std::printf("round %d: jn1's journal served by jn2 %.3f s after the kill (timers %d s)\n", k, served - killed,
                    tko__scan_period);
        std::fflush(stdout);
        // Fail-back, so that the next round starts from the owner serving.
        const std::string tag = "acp" + std::to_string(k + 1);
        if (!tko__start_acp(1, tag) ||
            !bench_acp_wait([&] { return tko__opened(1, tag, "jn1", 0) > 0; }, 60, 10000)) {
            *why = "round " + std::to_string(k) + ": jn1 did not take its journal back";
            return false;
        }
    }
    return !bench_acp_g_stop;
}

int tko__parent()
{
    if (!bench_acp_program(&tko__g, "jam_takeover", {"/zeb"}))
        return 1;
    std::string why;
    std::vector<double> elapsed;
    if (!tko__run(&elapsed, &why)) {
        for (size_t i = 0; i < tko__g.roots.size(); i++)
            for (const std::string &tag : {std::string("acp"), tko__acp_tags.size() > i ? tko__acp_tags[i] : ""})
                if (!tag.empty() && std::filesystem::exists(tko__g.roots[i] + "/out/" + tag + ".txt"))
                    std::printf("--- node %s (%s):\n%s", tko__names[i].c_str(), tag.c_str(),
                                tko__out(i, tag).c_str());
        bench_acp_teardown_nodes(&tko__g);
        zeb_bench_fail("jam_takeover", bench_acp_g_stop ? "interrupted" : why.c_str());
        return 1;
    }
    bench_acp_teardown_nodes(&tko__g);
    std::vector<double> ratios;
    for (double e : elapsed)
        ratios.push_back(e / tko__scan_period);
    std::printf("jam_takeover: elapsed median %.3f s, timers %d s (scan period; lock polling and doorbell not on "
                "this path)\n",
                zeb_bench__median(elapsed), tko__scan_period);
    bench_acp_summary("jam_takeover", ratios, 1.2);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "acp") == 0)
        return tko__acp();
    if (role != nullptr && std::strcmp(role, "create") == 0)
        return tko__create();
    return tko__parent();
}
