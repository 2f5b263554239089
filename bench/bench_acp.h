// Two real ACPs for the node-network benchmarks (bench_nio, bench_qrm).
//
// The program runs in three modes, chosen by ZEB_BENCH_ROLE:
//   (none)    the parent: makes two node roots and two network namespaces
//             on a private bridge (tests/common/testnode.h), starts the
//             port daemon ("zeb zebd" of this build) in each node, then the
//             roles the program asks for, each with "ip netns exec" so that
//             it takes its node's name; waits for the last role (the one
//             that measures), prints its output, kills every process,
//             deletes the namespaces and roots, and exits with the
//             measuring role's exit code.
//   acp-*     an ACP: the library's first calls, the product's ACP start-up
//             (cif_first_call_as_acp), one facility holding both nodes
//             (node 0 router, node 1 back end: node 0 makes the link), and
//             the wait for the link gain of the other node.
//   others    helpers of the baselines, program-defined.
// Without network namespaces (not root, no ip) the program fails with a
// message: the two ACPs must be two nodes, each with its own address and
// name.
#ifndef ZEB_BENCH_BENCH_ACP_H
#define ZEB_BENCH_BENCH_ACP_H

#include "acp_facility.h"
#include "bench_common.h"
#include "testnode.h"

#include "cli/cif.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "runtime/env_prm.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern char **environ;

inline constexpr uint16_t bench_acp_net_port = 46000;
inline constexpr const char *bench_acp_facility = "BENCHFAC";
inline constexpr const char *bench_acp_ready = "BENCH-ACP ready";

struct bench_acp_role_t {
    int node;         // 0 or 1
    const char *role; // ZEB_BENCH_ROLE of the process
    bool announces;   // the parent waits for its line bench_acp_ready before the next role
};

struct bench_acp_place_t {
    zeb_testnode_net_t net;
    std::string roots[2];
    std::vector<pid_t> children;
};

inline bench_acp_place_t bench_acp_g_place;
inline volatile sig_atomic_t bench_acp_g_stop; // SIGINT, SIGTERM or SIGHUP in the parent

inline void bench_acp__on_signal(int)
{
    bench_acp_g_stop = 1;
}

// ---- the parent ----------------------------------------------------------------

inline void bench_acp_teardown()
{
    bench_acp_place_t &p = bench_acp_g_place;
    // Each child leads a process group of its own ("ip netns exec" and what
    // it runs).  A polite signal first, so that a profiler wrapped around a
    // role (ZEB_BENCH_WRAP) writes its data; then the hard one.
    for (pid_t c : p.children)
        kill(-c, SIGTERM);
    double t0 = zeb_bench_now();
    for (pid_t c : p.children) {
        int st;
        while (!zeb_testnode_reap(c, false, &st) && zeb_bench_now() - t0 < 3)
            usleep(10000);
        kill(-c, SIGKILL);
        kill(c, SIGKILL);
        zeb_testnode_reap(c, true, &st);
    }
    p.children.clear();
    zeb_testnode_delete_net(&p.net);
    std::error_code ec;
    const char *keep = std::getenv("ZEB_BENCH_KEEP");
    for (std::string &r : p.roots)
        if (!r.empty() && (keep == nullptr || std::strcmp(keep, "1") != 0))
            std::filesystem::remove_all(r, ec);
        else if (!r.empty())
            std::printf("kept node root %s\n", r.c_str());
}

inline std::string bench_acp_read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string bench_acp_out_path(int node, const std::string &role)
{
    return bench_acp_g_place.roots[node] + "/out/" + role + ".txt";
}

inline pid_t bench_acp_start(int node, const std::vector<std::string> &cmd, const std::string &role,
                             const std::string &tag)
{
    bench_acp_place_t &p = bench_acp_g_place;
    std::vector<std::string> argv = {zeb_testnode_ip(), "netns", "exec", p.net.node_ns[(size_t)node]};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0)
            envs.emplace_back(*e);
    // The bench's own knobs pass through, and the product settings named in
    // ZEB_BENCH_PASS (comma-separated, e.g. ZEB_SO_SNDBUF_RCVBUF).
    const std::string pass = std::string(",") + (std::getenv("ZEB_BENCH_PASS") ? std::getenv("ZEB_BENCH_PASS") : "") + ",";
    for (char **e = environ; *e != nullptr; e++) {
        const char *eq = std::strchr(*e, '=');
        if (std::strncmp(*e, "ZEB_BENCH_", 10) == 0 ||
            (eq != nullptr && std::strncmp(*e, "ZEB_", 4) == 0 &&
             pass.find("," + std::string(*e, (size_t)(eq - *e)) + ",") != std::string::npos))
            envs.emplace_back(*e);
    }
    envs.insert(envs.end(), {"ZEB_DIRECTORY=" + p.roots[node], "ZEB_NET_PORT=" + std::to_string(bench_acp_net_port),
                             "ZEB_BENCH_PEER_ADDR=" + p.net.addresses[(size_t)(1 - node)],
                             "ZEB_BENCH_NODE0=" + std::string("benchn0"), "ZEB_BENCH_NODE1=" + std::string("benchn1")});
    if (!role.empty())
        envs.push_back("ZEB_BENCH_ROLE=" + role);
    // ZEB_BENCH_WRAP=<role> runs that role under ZEB_BENCH_WRAP_TOOL: "perf"
    // (perf record -g, data in the node's out/<role>.perf), "perf-dwarf"
    // (the same with call chains unwound from the stack, for the code
    // without frame pointers) or "strace" (-f, out/<role>.strace).  The node roots go at the end: ZEB_BENCH_KEEP=1
    // keeps them.
    if (const char *w = std::getenv("ZEB_BENCH_WRAP"); w != nullptr && role == w) {
        const char *tool = std::getenv("ZEB_BENCH_WRAP_TOOL");
        const std::string out = bench_acp_out_path(node, tag);
        if (tool != nullptr && std::strcmp(tool, "strace") == 0)
            argv.insert(argv.begin() + 4, {"strace", "-f", "-o", out + ".strace"});
        else if (tool != nullptr && std::strcmp(tool, "perf-dwarf") == 0) // call chains through the C library
            argv.insert(argv.begin() + 4,
                        {"perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "1000", "-o", out + ".perf"});
        else
            argv.insert(argv.begin() + 4, {"perf", "record", "-q", "-g", "-F", "2000", "-o", out + ".perf"});
    }
    pid_t pid = zeb_testnode_spawn(argv, envs, bench_acp_out_path(node, tag), -1);
    if (pid > 0)
        p.children.push_back(pid);
    return pid;
}

inline int bench_acp_fail(const char *prog, const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
    std::printf("BENCH %s: FAILED (%s)\n", prog, why.c_str());
    std::fflush(stdout);
    bench_acp_teardown();
    return 1;
}

// The parent's whole run.  roles: started in order; the last one measures.
inline int bench_acp_parent(const char *prog, const std::vector<bench_acp_role_t> &roles, int timeout_s)
{
    bench_acp_place_t &p = bench_acp_g_place;
    // Interrupted, the parent still kills its processes and deletes the
    // namespaces: the waits below look at the flag.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, bench_acp__on_signal);
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0)
        return bench_acp_fail(prog, "cannot find this program");
    self[sl] = '\0';
    const std::string zeb = std::filesystem::path(self).parent_path().parent_path().string() + "/zeb";
    if (access(zeb.c_str(), X_OK) != 0)
        return bench_acp_fail(prog, "no port daemon program " + zeb + " (build the release configuration)");

    std::string why = zeb_testnode_netns_unavailable();
    if (!why.empty())
        return bench_acp_fail(prog, "network namespaces are unavailable (" + why +
                                        "): two ACPs need two nodes; run as root with ip");
    for (int i = 0; i < 2; i++) {
        p.roots[i] = zeb_testnode_make_root(std::string(prog) + "_n" + std::to_string(i));
        if (p.roots[i].empty())
            return bench_acp_fail(prog, "cannot make a node root");
    }
    std::string prefix = std::string("z") + prog[6] + std::to_string(getpid()); // bench_n... / bench_q...
    if (!zeb_testnode_make_net(&p.net, prefix, {"benchn0", "benchn1"}, &why))
        return bench_acp_fail(prog, "cannot make the network namespaces: " + why);
    std::printf("%s: nodes benchn0 (%s, namespace %s) and benchn1 (%s, namespace %s)\n", prog,
                p.net.addresses[0].c_str(), p.net.node_ns[0].c_str(), p.net.addresses[1].c_str(),
                p.net.node_ns[1].c_str());
    std::fflush(stdout);

    for (int i = 0; i < 2; i++)
        if (bench_acp_start(i, {zeb, "zebd"}, "", "zebd") < 0)
            return bench_acp_fail(prog, "cannot start a port daemon");
    for (int i = 0; i < 2; i++) {
        double t0 = zeb_bench_now();
        while (!zeb_testnode_port_open(p.net.node_ns[(size_t)i], p.net.addresses[(size_t)i], bench_acp_net_port)) {
            if (zeb_bench_now() - t0 > 20 || bench_acp_g_stop)
                return bench_acp_fail(prog, bench_acp_g_stop ? "interrupted" : "a port daemon did not start listening");
            usleep(20000);
        }
    }

    pid_t last = -1;
    for (const bench_acp_role_t &r : roles) {
        last = bench_acp_start(r.node, {self}, r.role, r.role);
        if (last < 0)
            return bench_acp_fail(prog, std::string("cannot start role ") + r.role);
        if (!r.announces)
            continue;
        double t0 = zeb_bench_now();
        while (bench_acp_read_file(bench_acp_out_path(r.node, r.role)).find(bench_acp_ready) == std::string::npos) {
            int st;
            if (zeb_testnode_reap(last, false, &st) || zeb_bench_now() - t0 > 30 || bench_acp_g_stop) {
                std::string out = bench_acp_read_file(bench_acp_out_path(r.node, r.role));
                std::fputs(out.c_str(), stdout);
                return bench_acp_fail(prog, std::string("role ") + r.role + " did not come up");
            }
            usleep(20000);
        }
    }

    // The measuring role prints the figures; relay them as they come.
    const std::string out_path = bench_acp_out_path(roles.back().node, roles.back().role);
    size_t shown = 0;
    int st = 0;
    bool ended = false;
    double t0 = zeb_bench_now();
    for (;;) {
        ended = zeb_testnode_reap(last, false, &st);
        std::string out = bench_acp_read_file(out_path);
        if (out.size() > shown) {
            std::fputs(out.substr(shown).c_str(), stdout);
            std::fflush(stdout);
            shown = out.size();
        }
        if (ended || zeb_bench_now() - t0 > timeout_s || bench_acp_g_stop)
            break;
        usleep(50000);
    }
    for (size_t i = 0; i + 1 < roles.size() && ended; i++) // a helper that died explains a failure
        if (int hst; zeb_testnode_reap(p.children[2 + i], false, &hst))
            std::printf("%s: role %s ended early (status %d)\n", prog, roles[i].role, hst);
    int rc = ended && WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    if (!ended && bench_acp_g_stop)
        std::printf("BENCH %s: FAILED (interrupted)\n", prog);
    else if (!ended)
        std::printf("BENCH %s: FAILED (no result within %d s)\n", prog, timeout_s);
    else if (rc != 0 && shown == 0)
        std::printf("BENCH %s: FAILED (the measuring role exited with status %d)\n", prog, st);
    std::fflush(stdout);
    bench_acp_teardown();
    return rc;
}

// ---- an ACP --------------------------------------------------------------------

inline ncf_ndb_t *bench_acp_g_peer;

inline void bench_acp__gain(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_event_data_t ed{};
    if (data == nullptr || len < sizeof ed)
        return;
    std::memcpy(&ed, data, sizeof ed);
    if (ed.p_ndb != nullptr && ncf_is_valid_ndb(ed.p_ndb) && ed.p_ndb != ncf_get_own_ndb())
        bench_acp_g_peer = ed.p_ndb;
}

// The library's first calls as a plain process, as every child of ours does.
inline void bench_acp_lib_start(uint32_t role)
{
    env_set_process_role(role);
    (void)knl_glo_lock();
    env_all_first_calls();
}

// Becomes this node's ACP with the benchmark's facility.  Call
// bench_acp_wait_link afterwards (after declaring the query handlers).
inline bool bench_acp_become(std::string *why)
{
    bench_acp_lib_start(env_role_cli);
    // An ACP starts only on a node that has its number of partition slots.
    (void)env_prm_set_parameter(env_prm_scope_group, "partition", "256");
    zeb_status_t sts = cif_first_call_as_acp();
    char text[96];
    if (zeb_sts_failed(sts)) {
        std::snprintf(text, sizeof text, "the ACP start-up failed (%08x)", (unsigned)sts);
        *why = text;
        return false;
    }
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_link_gain, bench_acp__gain, "bench link gain");
    const char *n0 = std::getenv("ZEB_BENCH_NODE0");
    const char *n1 = std::getenv("ZEB_BENCH_NODE1");
    if (n0 == nullptr || n1 == nullptr) {
        *why = "node names missing";
        return false;
    }
    sts = zeb_acp_define_facility(bench_acp_facility, {{n0, NCF_ROLE_TR}, {n1, NCF_ROLE_BE}});
    if (zeb_sts_failed(sts)) {
        std::snprintf(text, sizeof text, "the facility definition failed (%08x)", (unsigned)sts);
        *why = text;
        return false;
    }
    return true;
}

inline constexpr uint32_t bench_acp_ev_tick = 59; // of env_sbs_wbi

inline void bench_acp__tick(uint32_t, uint32_t, void *, uint32_t)
{
    evt_stop_dispatch();
}

// Runs the loop until the other node's link is up; the peer's node block,
// or NULL after the given seconds.  A one-second timer wakes the loop while
// nothing else happens.
inline ncf_ndb_t *bench_acp_wait_link(double seconds)
{
    (void)evt_listen_ex(env_sbs_wbi, bench_acp_ev_tick, bench_acp__tick, "bench tick");
    double t0 = zeb_bench_now();
    while (bench_acp_g_peer == nullptr && zeb_bench_now() - t0 < seconds) {
        uint32_t id = 0;
        (void)tim_set_timer(env_sbs_wbi, bench_acp_ev_tick, nullptr, 0, 1, &id);
        (void)env_main_loop();
        (void)tim_cancel_timer_id(id);
    }
    return bench_acp_g_peer;
}

inline void bench_acp_announce()
{
    std::printf("%s\n", bench_acp_ready);
    std::fflush(stdout);
}

#endif
