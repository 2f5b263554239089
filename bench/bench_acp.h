// Real nodes for the benchmarks that run more than one process.
//
// First part: two real ACPs for the node-network benchmarks (bench_nio,
// bench_qrm).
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
//
// Second part (bench_acp_nodes_t): the nodes of the engine benchmarks
// (bench_crm_*, bench_jam_takeover), made as the end-to-end tests make
// theirs: a root and a network namespace per node on a private bridge,
// optionally one journal root that every node's INI file names, the
// operator log in the root, the port daemon; processes of the nodes are
// the end-to-end test program's roles (its ACP driver above all), the test
// server and client, or this program in a role of its own.  Each bench
// keeps its settings (bench_acp_nodes_t::env) and its measurements.
#ifndef ZEB_BENCH_BENCH_ACP_H
#define ZEB_BENCH_BENCH_ACP_H

#include "acp_facility.h"
#include "bench_common.h"
#include "testnode.h"

#include "cif/cif.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "runtime/env_prm.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "zeb/zeb.h"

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
#include <sys/wait.h>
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
        const std::string name = eq != nullptr ? std::string(*e, (size_t)(eq - *e)) : std::string(*e);
        bool spin = false; // the spin settings of zeb_bench_spin_off reach every role alike
        for (const char *v : zeb_bench_spin_vars)
            spin = spin || name == v;
        if (std::strncmp(*e, "ZEB_BENCH_", 10) == 0 || spin ||
            (eq != nullptr && std::strncmp(*e, "ZEB_", 4) == 0 && pass.find("," + name + ",") != std::string::npos))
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

// ---- nodes of the engine benchmarks ------------------------------------------

struct bench_acp_nodes_t {
    std::vector<std::string> names; // host names of the nodes
    zeb_testnode_net_t net;
    std::vector<std::string> roots;
    std::string shared; // the journal root every node's INI file names ("": none)
    std::vector<pid_t> pids;
    std::string top;  // the build directory
    std::string self; // this program
    // Settings (VAR=value) of every process of the nodes, after the node's
    // own ZEB_DIRECTORY and ZEB_NET_PORT.
    std::vector<std::string> env;
    // The program of the ACP role (bench_acp_start_driver): empty, the
    // end-to-end test program (built with the tests' fault-injection
    // points, which the scripted router and the journal user need); or a
    // driver built without them (bench_acp_driver_program).
    std::string driver;
    std::vector<pid_t> zebd; // the port daemons, one per node
};

// The ACP driver built against the product's library (bench/driver), for
// the benchmarks whose ACPs need none of the tests' seams.
inline std::string bench_acp_driver_program(const bench_acp_nodes_t &g)
{
    return g.top + "/bench/zeb_bench_acp";
}

// The program's start: the flag of SIGINT, SIGTERM and SIGHUP (the waits
// below look at it, so that an interrupted run still cleans up), this
// program and its build directory, the programs of the build it needs
// (paths below the build directory, e.g. "/zeb"), network namespaces.
// False, with the case's line "BENCH <name>: FAILED (...)", when it cannot
// run.
inline bool bench_acp_program(bench_acp_nodes_t *g, const char *name, const std::vector<const char *> &needs)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, bench_acp__on_signal);
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0) {
        zeb_bench_fail(name, "cannot find this program");
        return false;
    }
    self[sl] = '\0';
    g->self = self;
    g->top = std::filesystem::path(self).parent_path().parent_path().string();
    for (const char *p : needs)
        if (access((g->top + p).c_str(), X_OK) != 0) {
            zeb_bench_fail(name, (std::string("no ") + p + " in this build").c_str());
            return false;
        }
    std::string why = zeb_testnode_netns_unavailable();
    if (!why.empty()) {
        zeb_bench_fail(name, ("network namespaces are unavailable: " + why).c_str());
        return false;
    }
    return true;
}

// Waits for cond, polled every poll_us: false after seconds or when the
// program is interrupted.
template <typename F> bool bench_acp_wait(F cond, double seconds, useconds_t poll_us = 20000)
{
    double t0 = zeb_bench_now();
    while (!cond()) {
        if (zeb_bench_now() - t0 > seconds || bench_acp_g_stop)
            return false;
        usleep(poll_us);
    }
    return true;
}

// A setting of the bench from the environment (positive), or dflt.
inline uint64_t bench_acp_setting(const char *name, uint64_t dflt)
{
    const char *e = std::getenv(name);
    return e != nullptr && std::strtoull(e, nullptr, 10) > 0 ? std::strtoull(e, nullptr, 10) : dflt;
}

// Wall-clock seconds: one clock for every namespace, and the clock of the
// operator logs' stamps.
inline double bench_acp_wall()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

inline size_t bench_acp_count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The value after the last "key=" in text, up to the next blank or line end.
inline std::string bench_acp_last(const std::string &text, const std::string &key)
{
    size_t at = text.rfind(key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 1;
    size_t end = text.find_first_of(" \n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The output of a process of a node (its tag).
inline std::string bench_acp_out(const bench_acp_nodes_t &g, size_t node, const std::string &tag)
{
    return bench_acp_read_file(g.roots[node] + "/out/" + tag + ".txt");
}

// A node's operator log (every file of its log directory).
inline std::string bench_acp_log(const bench_acp_nodes_t &g, size_t node)
{
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(g.roots[node] + "/log", ec))
        if (e.is_regular_file())
            text += bench_acp_read_file(e.path().string());
    return text;
}

// The wall-clock stamps (seconds since the epoch) of the operator log
// lines of a node that contain `what`, in order.  A line follows its stamp
// line (" (  a) %ZEB-I-LOGFILENT, Wed Dec 16 14:49:54.262 2026 ...").  The
// log reaches its file a little later than it is stamped: the stamps are
// the times.
inline std::vector<double> bench_acp_log_times(const bench_acp_nodes_t &g, size_t node, const std::string &what)
{
    std::istringstream in(bench_acp_log(g, node));
    std::vector<double> v;
    double stamp = -1;
    for (std::string line; std::getline(in, line);) {
        size_t p = line.find("LOGFILENT, ");
        if (p != std::string::npos) {
            char wday[8], mon[8];
            struct tm tm = {};
            int ms = 0;
            if (std::sscanf(line.c_str() + p + 11, "%7s %7s %d %d:%d:%d.%d %d", wday, mon, &tm.tm_mday, &tm.tm_hour,
                            &tm.tm_min, &tm.tm_sec, &ms, &tm.tm_year) == 8) {
                static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
                tm.tm_mon = 0;
                for (int m = 0; m < 12; m++)
                    if (std::strcmp(mon, months[m]) == 0)
                        tm.tm_mon = m;
                tm.tm_year -= 1900;
                tm.tm_isdst = -1;
                stamp = (double)mktime(&tm) + ms / 1000.0;
            }
            continue;
        }
        if (line.find(what) != std::string::npos)
            v.push_back(stamp);
    }
    return v;
}

// The first stamp of a log line of the node containing `what` at or after
// t, as seconds after t; -1 when there is none.
inline double bench_acp_log_after(const bench_acp_nodes_t &g, size_t node, const std::string &what, double t)
{
    for (double s : bench_acp_log_times(g, node, what))
        if (s >= t - 0.001)
            return s - t;
    return -1;
}

// The states a partition (":PRT1") entered on a node from t on, in order
// ("none" when it entered none).
inline std::string bench_acp_states_after(const bench_acp_nodes_t &g, size_t node, const std::string &prt, double t)
{
    std::vector<double> at = bench_acp_log_times(g, node, "PRTSTATRA");
    std::istringstream in(bench_acp_log(g, node));
    std::string text;
    size_t k = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("PRTSTATRA") == std::string::npos)
            continue;
        size_t to = line.find(" to ");
        if (k < at.size() && at[k] >= t - 0.001 && line.find(":" + prt) != std::string::npos &&
            to != std::string::npos) {
            size_t b = line.find_first_not_of(' ', to + 4), e = line.find(',', b);
            text += (text.empty() ? "" : " ") + line.substr(b, e - b);
        }
        k++;
    }
    return text.empty() ? "none" : text;
}

// A process in a node: a program (cmd), or with cmd empty the end-to-end
// test program's child role with its arguments; more_env after the
// nodes' settings.  ZEB_TEST_TRACE passes through to every process, so
// that ZEB_TEST_TRACE='CRM<*,JNL<*' (with ZEB_BENCH_KEEP=1) puts timed
// engine traces in each node's log.
inline pid_t bench_acp_spawn(bench_acp_nodes_t *g, size_t node, const std::vector<std::string> &cmd,
                             const std::string &tag, const std::string &role = "",
                             const std::vector<std::string> &args = {}, const std::vector<std::string> &more_env = {})
{
    std::vector<std::string> env = {"ZEB_DIRECTORY=" + g->roots[node],
                                    "ZEB_NET_PORT=" + std::to_string(bench_acp_net_port)};
    env.insert(env.end(), g->env.begin(), g->env.end());
    env.insert(env.end(), more_env.begin(), more_env.end());
    if (const char *t = std::getenv("ZEB_TEST_TRACE"); t != nullptr)
        env.push_back(std::string("ZEB_TEST_TRACE=") + t);
    // Product settings named in ZEB_BENCH_PASS (comma-separated, e.g.
    // ZEB_SHADOW_VOTE_MODE) pass through too: what a setting changes can be
    // measured without a change of the program.
    if (const char *pass = std::getenv("ZEB_BENCH_PASS"); pass != nullptr) {
        std::istringstream names(pass);
        for (std::string n; std::getline(names, n, ',');)
            if (const char *v = n.rfind("ZEB_", 0) == 0 ? std::getenv(n.c_str()) : nullptr; v != nullptr)
                env.push_back(n + "=" + v);
    }
    const std::string program = role == "acp" && !g->driver.empty() ? g->driver : g->top + "/tests/test_e2e";
    pid_t pid = zeb_testnode_spawn_in_node(g->net.node_ns[node], env, cmd, program, role, args,
                                           g->roots[node] + "/out/" + tag + ".txt");
    if (pid > 0)
        g->pids.push_back(pid);
    return pid;
}

// True when process pid ends with exit code 0 within seconds.
inline bool bench_acp_exit_ok(pid_t pid, double seconds)
{
    int st = 0;
    return pid > 0 && bench_acp_wait([&] { return zeb_testnode_reap(pid, false, &st); }, seconds) &&
           WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs a child role of the end-to-end test program in a node to its end
// (60 s at most): false, with its output in *why, when it failed.
inline bool bench_acp_run_child(bench_acp_nodes_t *g, size_t node, const std::string &tag, const std::string &role,
                                const std::vector<std::string> &args, std::string *why)
{
    if (!bench_acp_exit_ok(bench_acp_spawn(g, node, {}, tag, role, args), 60)) {
        *why = tag + " failed on " + g->names[node] + ": " + bench_acp_out(*g, node, tag);
        return false;
    }
    return true;
}

// Kills a process of the nodes (and its group) and reaps it.
inline void bench_acp_kill(bench_acp_nodes_t *g, pid_t c)
{
    kill(-c, SIGKILL);
    kill(c, SIGKILL);
    int st;
    zeb_testnode_reap(c, true, &st);
    g->pids.erase(std::remove(g->pids.begin(), g->pids.end(), c), g->pids.end());
}

// The nodes' roots (zeb_testnode_make_root(tag + "_n<i>")), with
// shared_journal a journal root that every node's INI file names (back
// ends that name it may serve each other's journals), and the network
// namespaces (net_prefix: a few letters, made unique with this pid).
inline bool bench_acp_make_nodes(bench_acp_nodes_t *g, const std::string &tag, const std::string &net_prefix,
                                 bool shared_journal, std::string *why)
{
    for (size_t i = 0; i < g->names.size(); i++) {
        g->roots.push_back(zeb_testnode_make_root(tag + "_n" + std::to_string(i)));
        if (g->roots.back().empty()) {
            *why = "cannot make a node root";
            return false;
        }
    }
    if (shared_journal) {
        std::string t = "/tmp/zeb_" + tag + "_jnl_XXXXXX";
        std::vector<char> tmpl(t.begin(), t.end());
        tmpl.push_back('\0');
        if (mkdtemp(tmpl.data()) == nullptr) {
            *why = "cannot make the shared journal root";
            return false;
        }
        g->shared = tmpl.data();
        std::filesystem::create_directories(g->shared + "/DISK0");
        for (const std::string &r : g->roots)
            std::ofstream(r + "/zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << g->shared
                                          << "\n";
    }
    return zeb_testnode_make_net(&g->net, net_prefix + std::to_string(getpid()), g->names, why);
}

// Each node's operator log into its root and the node parameters an ACP
// needs, as the end-to-end harness sets a node up (setup_log: the
// end-to-end test program's role "setup-log"), then the port daemons,
// listening.
inline bool bench_acp_start_nodes(bench_acp_nodes_t *g, bool setup_log, std::string *why)
{
    for (size_t i = 0; i < g->names.size() && setup_log; i++)
        if (!bench_acp_run_child(g, i, "setup", "setup-log", {"operator.log"}, why))
            return false;
    g->zebd.clear();
    for (size_t i = 0; i < g->names.size(); i++) {
        g->zebd.push_back(bench_acp_spawn(g, i, {g->top + "/zeb", "zebd"}, "zebd"));
        if (g->zebd.back() < 0) {
            *why = "cannot start a port daemon";
            return false;
        }
    }
    for (size_t i = 0; i < g->names.size(); i++)
        if (!bench_acp_wait(
                [&] { return zeb_testnode_port_open(g->net.node_ns[i], g->net.addresses[i], bench_acp_net_port); },
                20)) {
            *why = "a port daemon did not start listening";
            return false;
        }
    return true;
}

// The end-to-end driver's ACP (role "acp") on a node with its arguments;
// waits for its "E2E-RESULT ready=1".  The pid, or -1 with *why.
inline pid_t bench_acp_start_driver(bench_acp_nodes_t *g, size_t node, const std::vector<std::string> &args,
                                    const std::string &tag, std::string *why)
{
    pid_t p = bench_acp_spawn(g, node, {}, tag, "acp", args);
    if (p < 0 || !bench_acp_wait(
                     [&] { return bench_acp_out(*g, node, tag).find("E2E-RESULT ready=1") != std::string::npos; },
                     60)) {
        *why = "the ACP of " + g->names[node] + " did not start: " + bench_acp_out(*g, node, tag);
        return -1;
    }
    return p;
}

// The facility's ACPs (the end-to-end driver) on every node, roles[i]
// the role letter of node i ('F' front end, 'T' router, 'B' back end):
// each back end's journal made first (the journal command "create"), the
// routers started, then the back ends, each until a router reports its
// gain, then the front ends, each until it has a router.  Back ends get
// be_args before the common ones.  Their pids go to *acps (per node).
inline bool bench_acp_start_facility(bench_acp_nodes_t *g, const char *facility, const std::string &roles,
                                     const std::vector<std::string> &be_args, std::vector<pid_t> *acps,
                                     std::string *why)
{
    std::vector<std::string> common = {"--relink", "--no-callout", "--facility", facility};
    size_t router = SIZE_MAX;
    for (size_t i = 0; i < g->names.size() && i < roles.size(); i++) {
        common.insert(common.end(), {"--node", g->names[i] + ":" + roles[i]});
        if (roles[i] == 'T' && router == SIZE_MAX)
            router = i;
        if (roles[i] == 'B' && !bench_acp_run_child(g, i, "create", "jam-jnl-cmd", {"create"}, why))
            return false;
    }
    if (router == SIZE_MAX) {
        *why = "no router in the facility";
        return false;
    }
    acps->assign(g->names.size(), -1);
    for (char role : {'T', 'B', 'F'})
        for (size_t i = 0; i < g->names.size() && i < roles.size(); i++) {
            if (roles[i] != role)
                continue;
            std::vector<std::string> a = common;
            if (role == 'B')
                a.insert(a.begin(), be_args.begin(), be_args.end());
            (*acps)[i] = bench_acp_start_driver(g, i, a, "acp", why);
            if ((*acps)[i] < 0)
                return false;
            const std::string gain = role == 'B' ? "event=ncf_ev_zeb_be_gain " + g->names[i] + " " + facility + "\n"
                                                 : "event=ncf_ev_fe_zeb_gain " + g->names[router] + " " + facility;
            const size_t watch = role == 'B' ? router : i;
            if (role != 'T' &&
                !bench_acp_wait(
                    [&] { return bench_acp_out(*g, watch, "acp").find(gain) != std::string::npos; }, 60)) {
                *why = role == 'B' ? "the router did not gain " + g->names[i] : g->names[i] + " found no router";
                return false;
            }
        }
    return true;
}

// Starts the test server of a partition (keys low..high in the first 4
// bytes, one thread: a server channel carries one transaction at a time)
// with more options; with wait, waits for its opened message, whose
// status goes to *dsts.  The pid, or -1 with *why.
inline pid_t bench_acp_server(bench_acp_nodes_t *g, size_t node, const char *facility, const std::string &prt,
                              int low, int high, const std::vector<std::string> &more, const std::string &tag,
                              bool wait, std::string *why, std::string *dsts = nullptr)
{
    std::vector<std::string> cmd = {g->top + "/zeb_test_server",
                                    "--facility", facility, "--partition", prt, "--seg", "u:4:0",
                                    "--low", std::to_string(low), "--high", std::to_string(high),
                                    "--threads", "1", "--timeout", "-1"};
    cmd.insert(cmd.end(), more.begin(), more.end());
    pid_t s = bench_acp_spawn(g, node, cmd, tag);
    if (s < 0) {
        *why = "cannot start a server";
        return -1;
    }
    if (wait && !bench_acp_wait(
                    [&] { return bench_acp_out(*g, node, tag).find("type=opened") != std::string::npos; }, 90)) {
        *why = tag + " was not opened: " + bench_acp_out(*g, node, tag);
        return -1;
    }
    if (wait && dsts != nullptr) {
        std::string o = bench_acp_out(*g, node, tag);
        size_t at = o.find("dsts=", o.find("type=opened"));
        *dsts = at == std::string::npos ? "" : o.substr(at + 5, 8);
    }
    return s;
}

// Kills every process of the nodes, deletes the namespaces and (unless
// ZEB_BENCH_KEEP is set) the roots and the shared journal root; the nodes
// can be made again.
inline void bench_acp_teardown_nodes(bench_acp_nodes_t *g)
{
    for (pid_t c : g->pids)
        kill(-c, SIGKILL), kill(c, SIGKILL);
    for (pid_t c : g->pids) {
        int st;
        zeb_testnode_reap(c, true, &st);
    }
    g->pids.clear();
    zeb_testnode_delete_net(&g->net);
    g->net = zeb_testnode_net_t{};
    std::error_code ec;
    const bool keep = std::getenv("ZEB_BENCH_KEEP") != nullptr;
    for (const std::string &r : g->roots)
        if (!keep)
            std::filesystem::remove_all(r, ec);
        else
            std::printf("kept node root %s\n", r.c_str());
    if (!g->shared.empty() && !keep)
        std::filesystem::remove_all(g->shared, ec);
    g->roots.clear();
    g->shared.clear();
}

// A run that failed: each node's ACP output (tags[i], "acp" when not
// given), with logs its operator log too, the teardown, the case's line
// "BENCH <name>: FAILED (why)".  Returns 1, the program's exit code.
inline int bench_acp_fail_nodes(bench_acp_nodes_t *g, const char *name, const std::string &why, bool logs,
                                const std::vector<std::string> &tags = {})
{
    for (size_t i = 0; i < g->roots.size() && i < g->names.size(); i++) {
        const std::string tag = i < tags.size() ? tags[i] : "acp";
        std::printf("--- node %s:\n%s", g->names[i].c_str(), bench_acp_out(*g, i, tag).c_str());
        if (logs)
            std::printf("--- log:\n%s", bench_acp_log(*g, i).c_str());
    }
    bench_acp_teardown_nodes(g);
    zeb_bench_fail(name, bench_acp_g_stop ? "interrupted" : why.c_str());
    return 1;
}

// ---- clients of this program ---------------------------------------------------
//
// bench_acp_client_main: a client process of the engine benchmarks (run
// by a program's role).  Opens one client channel of the facility, prints
// "CLIENT opened", then follows the control file (ZEB_BENCH_CTL; its index
// ZEB_BENCH_CLIENT): a line "<phase> <start> <end> <clients> [<key>
// [<errors> [<first>]]]" (times on the monotonic clock, one clock for
// every namespace) makes the clients with an index below <clients> run
// transactions back to back from <start> until <end>, each a message of
// msg_size bytes to a key of <key> .. <key> + 99 (100 by default), the
// reply, the accept and the wait for the accepted message, until <errors>
// transactions failed (10 by default), with <first> 1 only until the
// first commits; the result goes to <ctl>.<phase>.<index>:
// "count=<committed in the window> total=<committed in all> errors=<n>
// first=<the first commit's time, 0: none>" and one latency (us, send to
// accepted) per line of the transactions that ended in the window.
// "quit" closes the channel and ends the process.

inline void bench_acp_write_atomic(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << text;
    }
    (void)std::rename(tmp.c_str(), path.c_str());
}

inline uint8_t bench_acp__buf[65536];

// Waits for a message of type want (or an outcome) on ch: its type, or
// UINT32_MAX when the receive failed or the channel closed.
inline uint32_t bench_acp__wait_msg(zeb_channel_t ch, uint32_t want)
{
    zeb_channel_t list[2] = {ch, 0};
    for (;;) {
        zeb_channel_t got = 0;
        zeb_msgsb_t sb{};
        zeb_status_t s = zeb_receive_message(&got, 0, list, bench_acp__buf, sizeof bench_acp__buf, 10000, &sb);
        if (!zeb_sts_ok(s)) {
            std::printf("CLIENT receive %08x\n", (unsigned)s);
            return UINT32_MAX;
        }
        if (sb.msgtype == zeb_mt_closed)
            return UINT32_MAX;
        if (sb.msgtype == want || sb.msgtype == zeb_mt_accepted || sb.msgtype == zeb_mt_rejected)
            return sb.msgtype;
    }
}

// One transaction: true when it committed.
inline bool bench_acp__tx(zeb_channel_t ch, uint32_t key, uint32_t msg_size)
{
    std::vector<uint8_t> msg(std::max<uint32_t>(msg_size, 4), 'm');
    std::memcpy(msg.data(), &key, 4);
    zeb_status_t s = zeb_send_to_server(ch, 0, msg.data(), (uint32_t)msg.size(), nullptr);
    if (!zeb_sts_ok(s)) {
        std::printf("CLIENT send %08x\n", (unsigned)s);
        return false;
    }
    if (bench_acp__wait_msg(ch, zeb_mt_reply) != zeb_mt_reply)
        return false;
    s = zeb_accept_tx(ch, 0, 0);
    if (!zeb_sts_ok(s)) {
        std::printf("CLIENT accept %08x\n", (unsigned)s);
        return false;
    }
    return bench_acp__wait_msg(ch, zeb_mt_accepted) == zeb_mt_accepted;
}

inline int bench_acp_client_main(const char *facility, uint32_t msg_size)
{
    const char *ctl = std::getenv("ZEB_BENCH_CTL");
    const char *idx_text = std::getenv("ZEB_BENCH_CLIENT");
    if (ctl == nullptr || idx_text == nullptr)
        return 2;
    int idx = std::atoi(idx_text);
    zeb_channel_t ch = 0;
    zeb_status_t s = zeb_open_channel(&ch, ZEB_OPE_CLIENT, facility, nullptr, nullptr, nullptr, 0, nullptr);
    if (!zeb_sts_ok(s)) {
        std::printf("CLIENT open %08x\n", (unsigned)s);
        return 1;
    }
    for (;;) {
        zeb_channel_t got = 0;
        zeb_msgsb_t sb{};
        s = zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, bench_acp__buf, sizeof bench_acp__buf, 120000, &sb);
        if (!zeb_sts_ok(s) || sb.msgtype == zeb_mt_closed) {
            std::printf("CLIENT open-wait %08x type %u\n", (unsigned)s, (unsigned)sb.msgtype);
            return 1;
        }
        if (sb.msgtype == zeb_mt_opened) {
            uint32_t dsts = 0;
            if (sb.msglen >= 4)
                std::memcpy(&dsts, bench_acp__buf, 4);
            if (!zeb_sts_ok((zeb_status_t)dsts)) {
                std::printf("CLIENT opened with %08x\n", (unsigned)dsts);
                return 1;
            }
            break;
        }
    }
    std::printf("CLIENT opened\n");
    std::fflush(stdout);
    long last_phase = 0;
    uint32_t n = (uint32_t)idx * 7;
    for (;;) {
        std::string line = bench_acp_read_file(ctl);
        if (line.rfind("quit", 0) == 0)
            break;
        long phase = 0;
        double start = 0, end = 0;
        int clients = 0;
        unsigned key = 100, max_errors = 10, first_only = 0;
        int got = std::sscanf(line.c_str(), "%ld %lf %lf %d %u %u %u", &phase, &start, &end, &clients, &key,
                              &max_errors, &first_only);
        if (got < 4 || phase <= last_phase) {
            usleep(10000);
            continue;
        }
        last_phase = phase;
        if (idx >= clients)
            continue;
        while (zeb_bench_now() < start)
            usleep(200);
        std::vector<double> lat;
        uint64_t count = 0, total = 0, errors = 0;
        double t0 = zeb_bench_now(), first = 0;
        while (t0 < end && errors < max_errors && (first_only == 0 || first == 0)) {
            bool ok = bench_acp__tx(ch, key + (n++ % 100), msg_size);
            double t1 = zeb_bench_now();
            if (!ok) {
                errors++;
            } else {
                total++;
                if (first == 0)
                    first = t1;
                if (t1 <= end) {
                    count++;
                    lat.push_back((t1 - t0) * 1e6);
                }
            }
            t0 = t1;
        }
        char first_text[32];
        std::snprintf(first_text, sizeof first_text, "%.6f", first);
        std::string out = "count=" + std::to_string(count) + " total=" + std::to_string(total) +
                          " errors=" + std::to_string(errors) + " first=" + first_text + "\n";
        for (double l : lat)
            out += std::to_string(l) + "\n";
        bench_acp_write_atomic(std::string(ctl) + "." + std::to_string(phase) + "." + std::to_string(idx), out);
    }
    (void)zeb_close_channel(ch, 0);
    return 0;
}

// The parent's side: clients started on a node, and windows of their
// transactions.
struct bench_acp_clients_t {
    size_t node = 0;
    std::string ctl; // the control file
    long phase = 0;
    int started = 0;
    std::vector<pid_t> pids;
};

// Starts n clients (this program in its role, role_env e.g.
// "ZEB_BENCH_ROLE=client") on a node and waits until each has opened.
inline bool bench_acp_start_clients(bench_acp_nodes_t *g, bench_acp_clients_t *c, size_t node, int n,
                                    const std::string &role_env, std::string *why)
{
    c->node = node;
    c->ctl = g->roots[node] + "/out/ctl";
    bench_acp_write_atomic(c->ctl, "0 0 0 0\n");
    c->pids.clear();
    for (int k = 0; k < n; k++) {
        c->pids.push_back(bench_acp_spawn(g, node, {g->self}, "client" + std::to_string(k), "", {},
                                          {role_env, "ZEB_BENCH_CTL=" + c->ctl,
                                           "ZEB_BENCH_CLIENT=" + std::to_string(k)}));
        if (c->pids.back() < 0) {
            *why = "cannot start a client";
            return false;
        }
    }
    for (int k = 0; k < n; k++) {
        std::string tag = "client" + std::to_string(k);
        if (!bench_acp_wait([&] { return bench_acp_out(*g, node, tag).find("CLIENT opened") != std::string::npos; },
                            120)) {
            *why = tag + " was not opened: " + bench_acp_out(*g, node, tag);
            return false;
        }
    }
    c->started = n;
    return true;
}

// The clients' "quit" (bench_acp_teardown_nodes kills them anyway).
inline void bench_acp_stop_clients(bench_acp_clients_t *c)
{
    if (!c->ctl.empty())
        bench_acp_write_atomic(c->ctl, "quit\n");
}

struct bench_acp_window_t {
    bool ok = false;
    std::string why;
    double tps = 0;
    uint64_t count = 0, total = 0, errors = 0;
    double first = 0; // the first commit of a client (zeb_bench_now's clock; 0: none)
    std::vector<double> lat; // us
};

// Starts a window of `clients` clients from 0.1 s on (the clients poll
// every 10 ms) for secs seconds, keys from key on; the window's start and
// end on zeb_bench_now's clock go to *start and *end.  With failures, a
// window that expects failures: its transactions go on until one commits,
// however many fail.
inline long bench_acp_window_start(bench_acp_clients_t *c, int clients, double secs, unsigned key, double *start,
                                   double *end, bool failures = false)
{
    long phase = ++c->phase;
    *start = zeb_bench_now() + 0.1;
    *end = *start + secs;
    char line[160];
    std::snprintf(line, sizeof line, "%ld %.6f %.6f %d %u %u %u\n", phase, *start, *end, clients, key,
                  failures ? 1000000u : 10u, failures ? 1u : 0u);
    bench_acp_write_atomic(c->ctl, line);
    return phase;
}

// Collects a window's results once it has ended (with failures: failed
// transactions counted, not a failure of the window).
inline bench_acp_window_t bench_acp_window_end(const bench_acp_nodes_t &g, const bench_acp_clients_t &c, long phase,
                                               int clients, double secs, bool failures = false)
{
    bench_acp_window_t w;
    for (int k = 0; k < clients; k++) {
        std::string path = c.ctl + "." + std::to_string(phase) + "." + std::to_string(k);
        if (!bench_acp_wait([&] { return access(path.c_str(), F_OK) == 0; }, 30)) {
            w.why = "client " + std::to_string(k) + " gave no result: " +
                    bench_acp_out(g, c.node, "client" + std::to_string(k));
            return w;
        }
        std::istringstream in(bench_acp_read_file(path));
        std::string head;
        std::getline(in, head);
        w.errors += std::strtoull(bench_acp_last(head, "errors").c_str(), nullptr, 10);
        if (const double f = std::atof(bench_acp_last(head, "first").c_str()); f > 0 && (w.first == 0 || f < w.first))
            w.first = f;
        if (!failures && bench_acp_last(head, "errors") != "0") {
            w.why = "client " + std::to_string(k) + " failed transactions (" + head +
                    "): " + bench_acp_out(g, c.node, "client" + std::to_string(k));
            return w;
        }
        w.count += std::strtoull(bench_acp_last(head, "count").c_str(), nullptr, 10);
        w.total += std::strtoull(bench_acp_last(head, "total").c_str(), nullptr, 10);
        for (std::string l; std::getline(in, l);)
            if (!l.empty())
                w.lat.push_back(std::atof(l.c_str()));
    }
    w.tps = (double)w.count / secs;
    w.ok = w.count > 0;
    if (!w.ok)
        w.why = "no transaction committed";
    return w;
}

// A whole window: started, waited for, collected.
inline bench_acp_window_t bench_acp_window(const bench_acp_nodes_t &g, bench_acp_clients_t *c, int clients,
                                           double secs, unsigned key)
{
    double start = 0, end = 0;
    long phase = bench_acp_window_start(c, clients, secs, key, &start, &end);
    while (zeb_bench_now() < end && !bench_acp_g_stop)
        usleep(10000);
    return bench_acp_window_end(g, *c, phase, clients, secs);
}

// The p-quantile (0..1) of v (0 when empty).
inline double bench_acp_pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5));
    return v[i];
}

// Prints a case's line from its per-round ratios (cost kind: target is the
// most; speed kind: the least); with target 0 the ratio is printed without
// a target.  A note, when given, follows the spread inside its brackets,
// so that the line still ends in its verdict.
inline void bench_acp_summary(const char *name, const std::vector<double> &v, double target,
                              zeb_bench_kind_t kind = ZEB_BENCH_COST, const std::string &note = "")
{
    if (v.empty()) {
        zeb_bench_fail(name, "no round");
        return;
    }
    double med = zeb_bench__median(v);
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const std::string more = note.empty() ? "" : "; " + note;
    if (target <= 0) {
        std::printf("  %s: ratio median %.2f (spread %.2f..%.2f%s), no target\n", name, med, *lo, *hi, more.c_str());
    } else {
        bool ok = kind == ZEB_BENCH_COST ? med <= target : med >= target;
        std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f%s), target %s %.2f: %s\n", name, med, *lo, *hi,
                    more.c_str(), kind == ZEB_BENCH_COST ? "<=" : ">=", target, ok ? "ok" : "MISSED");
        if (!ok)
            zeb_bench_failures++;
    }
    std::fflush(stdout);
}

#endif
