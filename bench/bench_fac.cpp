// A whole facility of real ACPs: how long its protocol takes against the
// protocol's own timers on the same path.
//
// Five nodes, each in its own network namespace on a private bridge with
// its port daemon: fn0 front end, fn1 and fn2 routers, fn3 and fn4 back
// ends.  Each round makes fresh roots and namespaces and measures:
//   fac_form      the front end starts; once its first pass found no router
//                 the other four start together.  Time from the last start
//                 to the facility formed (every router and back end
//                 quorate, the front end with a current router), over the
//                 timers on that path: the rest of the front end's
//                 FE_SEARCH_RETRY_SECS (and a further period for each pass
//                 that still found no quorate router).  Quorum itself waits
//                 for no timer.
//   fac_fe_move   the front end's router is killed; time from the kill to
//                 the front end's next current router.  No timer is on
//                 this path (the loss restarts the search at once, the
//                 search links to the other router and asks it, and it
//                 accepts), so it is measured against the same work done
//                 apart in the same round: the link's own detection of
//                 the loss (kill to the front end's loss report) plus a
//                 search that makes a new link to a router and has its
//                 request accepted.  For the latter the front end is
//                 restarted on the formed facility before the kill, its
//                 own role added a second after its definition; from that
//                 addition to its current router.
// Every ACP prints its events with the monotonic clock (one clock for all
// namespaces), so the figures do not include the parent's polling.
// A case's ratio is elapsed / timers: 1 means nothing but the timers costs
// time; the target is 1.2.
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "acp", one ACP.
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

#include <algorithm>
#include <cmath>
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

namespace {

constexpr uint16_t fac__port = 46000;
constexpr const char *fac__facility = "BENCHFAC";
const std::vector<std::string> fac__names = {"fn0", "fn1", "fn2", "fn3", "fn4"};
const std::vector<uint32_t> fac__roles = {NCF_ROLE_FE, NCF_ROLE_TR, NCF_ROLE_TR, NCF_ROLE_BE, NCF_ROLE_BE};

// The protocol's timers shortened for the run (seconds).  The search's
// retry is the one on the path of both cases; the others are set so that
// a path that waits for one shows it.
constexpr int fac__search_retry = 2;
constexpr int fac__reconnect_retry = 2;
constexpr int fac__collision = 1;
constexpr int fac__newtr_notice = 1;

volatile sig_atomic_t fac__stop;

void fac__on_signal(int)
{
    fac__stop = 1;
}

// ---- an ACP ----------------------------------------------------------------------

void fac__report(uint32_t, uint32_t code, void *data, uint32_t len)
{
    ncf_event_data_t ed{};
    if (data != nullptr && len >= sizeof ed)
        std::memcpy(&ed, data, sizeof ed);
    const char *node =
        ed.p_ndb != nullptr && ncf_is_valid_ndb(ed.p_ndb) && ed.p_ndb->ndb_name ? ed.p_ndb->ndb_name : "-";
    std::printf("FAC-EV %.6f %u %s\n", zeb_bench_now(), (unsigned)code, node);
    std::fflush(stdout);
}

// The restarted front end (ZEB_BENCH_FE_LATE): its facility is defined
// without its own role, and the role comes a second later, once the
// definition's own work is done.  Adding the role starts the router
// search at once (a connect to the first router, its handshake, the
// request): "search" marks that instant for the floor of the move.
constexpr uint32_t fac__late_sbs = env_sbs_orr;
constexpr uint32_t fac__late_evt = 60;

void fac__add_own_fe(uint32_t, uint32_t, void *, uint32_t)
{
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac__facility);
    if (p_fdb == nullptr) {
        std::printf("FAC-FAILED late role: no facility\n");
        std::fflush(stdout);
        return;
    }
    std::printf("FAC-EV %.6f search -\n", zeb_bench_now());
    std::fflush(stdout);
    ncf_msg_t role{};
    role.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_add_fe};
    ncf_cfg_dispatch(ncf_get_own_ndb(), p_fdb, &role);
}

// The restarted front end's definition: the nodes as every ACP has them
// (its own block a front end's, so the role's later addition finds it),
// but the facility made without the own node's role and no role message
// for it, so that no search starts yet.
zeb_status_t fac__define_without_own_role()
{
    std::vector<ncf_adr_t> ids(fac__names.size());
    for (size_t i = 0; i < fac__names.size(); i++) {
        zeb_status_t sts = ncf_resolve_node_name(fac__names[i].c_str(), &ids[i]);
        if (zeb_sts_failed(sts))
            return sts;
    }
    if (!ncf_is_own_node_id(&ids[0]))
        return NCF_STS_E_NOSUCHNOD;
    ncf_fdb_t *p_fdb = ncf_add_facility(fac__facility, fac__names[0].c_str(), 0, 0, 0);
    if (p_fdb == nullptr)
        return NCF_STS_E_NOSUCHFAC;
    std::vector<ncf_ndb_t *> ndbs(fac__names.size());
    for (size_t i = 0; i < fac__names.size(); i++) {
        ndbs[i] = ncf_add_node_to_facility(p_fdb, fac__names[i].c_str(), &ids[i], fac__roles[i]);
        if (ndbs[i] == nullptr)
            return NCF_STS_E_NOSUCHNOD;
    }
    ncf_msg_t add{};
    add.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_add};
    ncf_cfg_dispatch(ncf_get_own_ndb(), p_fdb, &add);
    for (size_t i = 1; i < fac__names.size(); i++)
        for (uint32_t bit = 0; bit < 3; bit++)
            if (fac__roles[i] & (1u << bit)) {
                ncf_msg_t role{};
                role.ncf_msg_hdr = {NCF_MSG_TYPE, (uint8_t)(ncf_k_add_fe + bit)};
                ncf_cfg_dispatch(ndbs[i], p_fdb, &role);
            }
    return ZEB_STS_OK;
}

int fac__acp()
{
    const bool late_fe = std::getenv("ZEB_BENCH_FE_LATE") != nullptr;
    env_set_process_role(env_role_cli);
    (void)knl_glo_lock();
    env_all_first_calls();
    // An ACP starts only on a node that has its number of partition slots.
    (void)env_prm_set_parameter(env_prm_scope_group, "partition", "256");
    zeb_status_t sts = cif_first_call_as_acp();
    if (zeb_sts_failed(sts)) {
        std::printf("FAC-FAILED start-up %08x\n", (unsigned)sts);
        return 1;
    }
    for (uint32_t code : {ncf_ev_link_loss, ncf_ev_link_gain, ncf_ev_fe_zeb_loss, ncf_ev_fe_zeb_nocur, ncf_ev_fe_zeb_gain,
                          ncf_ev_rou_quo_gain, ncf_ev_rou_quo_loss, ncf_ev_be_quo_gain, ncf_ev_be_quo_loss})
        (void)evt_listen_ex(env_sbs_ncf, code, fac__report, "bench facility event");
    std::vector<zeb_acp_node_arg_t> nodes;
    for (size_t i = 0; i < fac__names.size(); i++)
        nodes.push_back({fac__names[i], fac__roles[i]});
    sts = late_fe ? fac__define_without_own_role() : zeb_acp_define_facility(fac__facility, nodes);
    if (zeb_sts_failed(sts)) {
        std::printf("FAC-FAILED facility %08x\n", (unsigned)sts);
        return 1;
    }
    std::printf("FAC-EV %.6f ready -\n", zeb_bench_now());
    std::fflush(stdout);
    if (late_fe) {
        (void)evt_listen_ex(fac__late_sbs, fac__late_evt, fac__add_own_fe, "bench late front end");
        (void)tim_set_timer(fac__late_sbs, fac__late_evt, nullptr, 0, 1, nullptr);
    }
    for (;;)
        (void)env_main_loop();
}

// ---- the parent --------------------------------------------------------------------

struct fac__event_t {
    double t;
    std::string what; // event code or "ready"
    std::string node;
};

struct fac__round_t {
    zeb_testnode_net_t net;
    std::vector<std::string> roots;
    std::vector<pid_t> pids; // daemons and ACPs
    std::vector<pid_t> acps;
};

fac__round_t fac__g_round;

void fac__teardown()
{
    fac__round_t &r = fac__g_round;
    for (pid_t p : r.pids)
        kill(-p, SIGKILL), kill(p, SIGKILL);
    for (pid_t p : r.pids) {
        int st;
        zeb_testnode_reap(p, true, &st);
    }
    r.pids.clear();
    r.acps.clear();
    zeb_testnode_delete_net(&r.net);
    r.net = {};
    std::error_code ec;
    for (std::string &root : r.roots)
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    r.roots.clear();
}

std::string fac__read(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The events node's ACP printed; tag names its output (a restarted ACP
// has its own).
std::vector<fac__event_t> fac__events(size_t node, const std::string &tag = "acp")
{
    std::vector<fac__event_t> v;
    std::istringstream in(fac__read(fac__g_round.roots[node] + "/out/" + tag + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("FAC-EV ", 0) != 0)
            continue;
        std::istringstream l(line.substr(7));
        fac__event_t e;
        if (l >> e.t >> e.what >> e.node)
            v.push_back(e);
    }
    return v;
}

// The time of the k-th (0-based) event `what` of a node, or -1.
double fac__when(size_t node, const std::string &what, size_t k = 0, std::string *peer = nullptr,
                 const std::string &tag = "acp")
{
    for (const fac__event_t &e : fac__events(node, tag))
        if (e.what == what && k-- == 0) {
            if (peer != nullptr)
                *peer = e.node;
            return e.t;
        }
    return -1;
}

pid_t fac__spawn(size_t node, const std::vector<std::string> &cmd, const std::string &tag, bool acp,
                 bool late_fe = false)
{
    fac__round_t &r = fac__g_round;
    std::vector<std::string> argv = {zeb_testnode_ip(), "netns", "exec", r.net.node_ns[node]};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0)
            envs.emplace_back(*e);
    envs.insert(envs.end(), {"ZEB_DIRECTORY=" + r.roots[node], "ZEB_NET_PORT=" + std::to_string(fac__port),
                             "ZEB_FE_SEARCH_RETRY_SECS=" + std::to_string(fac__search_retry),
                             "ZEB_NCF_RECONNECT_RETRY_SECS=" + std::to_string(fac__reconnect_retry),
                             "ZEB_NCF_RECONNECT_COLLISION_SECS=" + std::to_string(fac__collision),
                             "ZEB_NCF_NEWTR_NOTICE_SECS=" + std::to_string(fac__newtr_notice)});
    if (acp)
        envs.push_back("ZEB_BENCH_ROLE=acp");
    if (late_fe)
        envs.push_back("ZEB_BENCH_FE_LATE=1");
    pid_t pid = zeb_testnode_spawn(argv, envs, r.roots[node] + "/out/" + tag + ".txt", -1);
    if (pid > 0)
        r.pids.push_back(pid);
    return pid;
}

// Waits (polling) until cond() or the time-out; false on time-out or stop.
template <typename F> bool fac__wait(F cond, double seconds)
{
    double t0 = zeb_bench_now();
    while (!cond()) {
        if (zeb_bench_now() - t0 > seconds || fac__stop)
            return false;
        usleep(10000);
    }
    return true;
}

struct fac__figures_t {
    std::vector<double> form, form_timers, move, move_floor;
};

// One round; false (with *why) when it could not be made.
bool fac__one_round(const std::string &zeb, const std::string &self, int k, fac__figures_t *fig, std::string *why)
{
    fac__round_t &r = fac__g_round;
    for (size_t i = 0; i < fac__names.size(); i++) {
        r.roots.push_back(zeb_testnode_make_root("bench_fac_n" + std::to_string(i)));
        if (r.roots.back().empty()) {
            *why = "cannot make a node root";
            return false;
        }
    }
    if (!zeb_testnode_make_net(&r.net, "zf" + std::to_string(getpid()) + "r" + std::to_string(k), fac__names, why))
        return false;
    for (size_t i = 0; i < fac__names.size(); i++)
        if (fac__spawn(i, {zeb, "zebd"}, "zebd", false) < 0) {
            *why = "cannot start a port daemon";
            return false;
        }
    for (size_t i = 0; i < fac__names.size(); i++)
        if (!fac__wait([&] { return zeb_testnode_port_open(r.net.node_ns[i], r.net.addresses[i], fac__port); },
                       20)) {
            *why = "a port daemon did not start listening";
            return false;
        }
    r.acps.assign(fac__names.size(), -1);
    // The front end first: once its first pass has found no router (event
    // 14, its retry timer runs from there), the other four together.
    r.acps[0] = fac__spawn(0, {self}, "acp", true);
    if (!fac__wait([&] { return fac__when(0, "14") > 0; }, 30)) {
        *why = "the front end's first pass did not end";
        return false;
    }
    for (size_t i = 1; i < fac__names.size(); i++)
        r.acps[i] = fac__spawn(i, {self}, "acp", true);
    std::string cur;
    auto formed = [&] {
        return fac__when(1, "25") > 0 && fac__when(2, "25") > 0 && fac__when(3, "27") > 0 && fac__when(4, "27") > 0 &&
               fac__when(0, "15", 0, &cur) > 0;
    };
    if (!fac__wait(formed, 60)) {
        *why = "the facility did not form (every role quorate, the front end with a router)";
        return false;
    }
    double ready = 0, quorate = 0;
    for (size_t i = 0; i < fac__names.size(); i++)
        ready = std::max(ready, fac__when(i, "ready"));
    for (auto [i, ev] : {std::pair<size_t, const char *>{1, "25"}, {2, "25"}, {3, "27"}, {4, "27"}})
        quorate = std::max(quorate, fac__when(i, ev));
    double gained = fac__when(0, "15");
    double done = std::max(quorate, gained);
    // The timers on the path: the rest of the front end's retry timer after
    // the last start, plus one more period for each retry that still found
    // no quorate router.
    double expiry = fac__when(0, "14") + fac__search_retry;
    while (expiry < quorate)
        expiry += fac__search_retry;
    fig->form.push_back(done - ready);
    fig->form_timers.push_back(expiry - ready);
    // One request and its answer in the formation: the accepting pass
    // starts at the expiry.
    const double one_ask = std::max(0.0, gained - expiry);

    // The floor of the move, same round, same nodes: the front end starts
    // again on the formed facility (both routers quorate), gets its role a
    // second after its definition, and its first search makes a new link
    // to a router (port request, connect, handshake) and asks it once.
    // Timed from the role's addition ("search") to its current router.
    // The old front end goes first, and its router sees it go, so that the
    // new one finds no link of the old.
    size_t cur_i = cur == "fn1" ? 1 : cur == "fn2" ? 2 : 0;
    if (cur_i == 0) {
        *why = "the front end's router is no router: " + cur;
        return false;
    }
    kill(r.acps[0], SIGKILL);
    auto fe_gone = [&] {
        for (const fac__event_t &e : fac__events(cur_i))
            if (e.what == "0" && e.node == "fn0")
                return true;
        return false;
    };
    if (!fac__wait(fe_gone, 30)) {
        *why = "the front end's router did not see it go";
        return false;
    }
    const std::string fe = "acp2";
    r.acps[0] = fac__spawn(0, {self}, fe, true, true);
    std::string cur2;
    if (!fac__wait([&] { return fac__when(0, "15", 0, &cur2, fe) > 0; }, 60)) {
        *why = "the restarted front end found no router";
        return false;
    }
    const double fe_search = fac__when(0, "search", 0, nullptr, fe);
    const double fe_gained = fac__when(0, "15", 0, nullptr, fe);
    double fe_link = -1;
    for (const fac__event_t &e : fac__events(0, fe))
        if (e.what == "1" && e.node == cur2 && e.t >= fe_search) {
            fe_link = e.t;
            break;
        }
    const double setup_ask = fe_gained - fe_search;
    if (fac__when(0, "14", 0, nullptr, fe) > 0) {
        *why = "the restarted front end's first pass found no router";
        return false;
    }
    if (fe_link < 0) {
        *why = "the restarted front end's router was linked before its search: no link set-up in the floor";
        return false;
    }

    // Kill the front end's router.
    size_t dead = cur2 == "fn1" ? 1 : cur2 == "fn2" ? 2 : 0;
    if (dead == 0) {
        *why = "the restarted front end's router is no router: " + cur2;
        return false;
    }
    double killed = zeb_bench_now();
    kill(r.acps[dead], SIGKILL);
    std::string next;
    if (!fac__wait([&] { return fac__when(0, "15", 1, &next, fe) > 0; }, 60)) {
        *why = "the front end found no new router";
        return false;
    }
    double lost = fac__when(0, "13", 0, nullptr, fe);
    double moved = fac__when(0, "15", 1, nullptr, fe);
    if (next == cur2 || lost < 0) {
        *why = "the front end moved to " + next + " without losing " + cur2;
        return false;
    }
    // Where the move spends its time: the link to the dead router lost,
    // the link to the next one up (first of each after the kill).
    double link_lost = -1, link_up = -1;
    for (const fac__event_t &e : fac__events(0, fe)) {
        if (e.t < killed)
            continue;
        if (e.what == "0" && e.node == cur2 && link_lost < 0)
            link_lost = e.t;
        if (e.what == "1" && e.node == next && link_up < 0)
            link_up = e.t;
    }
    if (link_up < 0) {
        *why = "the front end moved to " + next + " without a new link: the floor's link set-up is not on its path";
        return false;
    }
    fig->move.push_back(moved - killed);
    // No timer on this path: the floor is the link's detection of the loss
    // (kill to the front end's loss report) plus a new link and one
    // request and answer (the restarted front end's, above).
    fig->move_floor.push_back((lost - killed) + setup_ask);
    std::printf("round %d: formed %.3f s after the last start (quorate at %.3f s, front end at %.3f s, timers "
                "%.3f s, one request %.4f s); front end restarted: link to %s after %.4f s, current after %.4f s; "
                "router %s killed: loss after %.4f s (link %.4f s), link to %s after %.4f s, current after "
                "%.4f s\n",
                k, done - ready, quorate - ready, gained - ready, expiry - ready, one_ask, cur2.c_str(),
                fe_link < 0 ? -1.0 : fe_link - fe_search, setup_ask, cur2.c_str(), lost - killed, link_lost < 0 ? -1.0 : link_lost - killed,
                next.c_str(), link_up < 0 ? -1.0 : link_up - killed, moved - killed);
    if (std::getenv("ZEB_BENCH_FAC_SHOW") != nullptr)
        std::printf("--- front end before the move:\n%s--- front end after it:\n%s",
                    fac__read(r.roots[0] + "/out/acp.txt").c_str(), fac__read(r.roots[0] + "/out/" + fe + ".txt").c_str());
    std::fflush(stdout);
    return true;
}

double fac__median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void fac__print(const char *name, const std::vector<double> &subject, const std::vector<double> &base,
                double target)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < subject.size(); i++)
        ratios.push_back(base[i] > 0 ? subject[i] / base[i] : 0);
    double med = fac__median(ratios);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    bool ok = med <= target;
    std::printf("%s: elapsed median %.3f s, timers/floor median %.3f s\n", name, fac__median(subject),
                fac__median(base));
    std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f), target <= %.2f: %s\n", name, med, *lo, *hi, target,
                ok ? "ok" : "MISSED");
    if (!ok)
        zeb_bench_failures++;
}

int fac__parent()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, fac__on_signal);
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0) {
        zeb_bench_fail("fac", "cannot find this program");
        return 1;
    }
    self[sl] = '\0';
    const std::string zeb = std::filesystem::path(self).parent_path().parent_path().string() + "/zeb";
    if (access(zeb.c_str(), X_OK) != 0) {
        zeb_bench_fail("fac", "no zeb program of this build");
        return 1;
    }
    std::string why = zeb_testnode_netns_unavailable();
    if (!why.empty()) {
        zeb_bench_fail("fac", ("network namespaces are unavailable: " + why).c_str());
        return 1;
    }
    int rounds = 5;
    if (const char *e = std::getenv("ZEB_BENCH_ROUNDS"); e != nullptr && std::atoi(e) > 0)
        rounds = std::atoi(e);
    fac__figures_t fig;
    for (int k = 0; k < rounds && !fac__stop; k++) {
        bool ok = fac__one_round(zeb, self, k, &fig, &why);
        if (!ok) {
            for (size_t i = 0; i < fac__g_round.roots.size(); i++)
                for (const char *tag : {"acp", "acp2"})
                    if (std::filesystem::exists(fac__g_round.roots[i] + "/out/" + tag + ".txt"))
                        std::printf("--- node %zu (%s):\n%s", i, tag,
                                    fac__read(fac__g_round.roots[i] + "/out/" + tag + ".txt").c_str());
            fac__teardown();
            zeb_bench_fail("fac", why.c_str());
            return 1;
        }
        fac__teardown();
    }
    if (fac__stop) {
        fac__teardown();
        zeb_bench_fail("fac", "interrupted");
        return 1;
    }
    fac__print("fac_form", fig.form, fig.form_timers, 1.2);
    fac__print("fac_fe_move", fig.move, fig.move_floor, 1.2);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "acp") == 0)
        return fac__acp();
    return fac__parent();
}
