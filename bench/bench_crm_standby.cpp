// A back end killed with SIGKILL while its journal holds voted
// transactions: how long until the first new transaction commits on the
// standby that takes its partition over, against what has to pass on that
// path.
//
// Four nodes, each in its own network namespace on a private bridge with
// its port daemon, the ACP driver of the end-to-end tests on each (as the
// standby end-to-end test makes them): sbfe the front end, sbtr the
// router, sbbe the back end owning PRT1 (keys 100-199) and sbbf the back
// end owning PRT2 (keys 300-399) and the standby of PRT1.  Both back ends
// name one host directory as their journal root (the INI file's JOURNAL)
// and run with STANDBY_WITHOUT_CLUSTER, so either may serve the other's
// journal.  Settings as that test's: JAM_DEAD_BE_SCAN_SECS and
// JAM_DEAD_BE_MASTER_SCAN_SECS 1, JAM_QUERY_RETRY_SECS 2,
// JAM_STANDBY_LOCK_BLOCK_SECS 2, JAM_JNL_OPEN_RETRY_SECS 2,
// JNL_RETAIN_SECS 5, TIMEOUT_CONNECT 5, NCF_RECONNECT_RETRY_SECS 2;
// JNL_RETAIN_MODE at its default (6: the fast dead back-end scan on).
//
// A round runs on a facility of its own: the killed owner does not come
// back, so every round makes its nodes, journals and processes again (a
// round takes 4 to 8 s; 11 rounds, ZEB_BENCH_ROUNDS; no new commit 120 s
// after the kill fails the round):
//   - servers, one thread each (a server channel carries one transaction
//     at a time, so one per voted transaction, ZEB_BENCH_SBY_VOTED, 3):
//     PRT1 on sbbe, PRT2 on sbbf holding each prepare for
//     ZEB_BENCH_SBY_HOLD_MS (500), PRT1's standby on sbbf (declared as
//     standby); one transaction committed on PRT1 first;
//   - the floor: one new transaction on PRT1 alone by a client already
//     open (held by a file), from the file to its accepted message;
//   - 3 clients each send a transaction of two messages (PRT1 and PRT2)
//     and accept it: sbbe votes, PRT2 holds its prepare, so they are
//     voted on sbbe without an outcome; 0.1 s after sbbe's prepare calls
//     (its VOTE records written; the standby's journal search shows them
//     afterwards, and a round without recoverable ones fails);
//   - sbbe's ACP is killed and at once a client already open sends a new
//     transaction on PRT1 alone (one refused is sent again by a new
//     client).  Subject: kill to its accepted message, which must come
//     from the standby's server.
//
// The protocol's timers on that path:
//   - link loss: the kernel closes the killed ACP's sockets, and the
//     router and the standby see the loss at once; the reconnect retry
//     (NCF_RECONNECT_RETRY_SECS, 2 s here) and the connect time-out
//     (TIMEOUT_CONNECT, 5 s here, 60 by default) run towards the dead node
//     only;
//   - the dead back-end scan: with the fast scan on (JNL_RETAIN_MODE bit
//     4, the default) the loss kicks the router's scan at once; with it
//     off, 3 x JAM_DEAD_BE_MASTER_SCAN_SECS (1 s here, 5 by default) would
//     be on the path (bench_jam_takeover measures that one);
//   - the journal lock take-over: the dead process's owner lock went with
//     it, so the standby's probe and its standby lock are granted without
//     the kernel's 1-second lock polling; the open retry
//     (JAM_JNL_OPEN_RETRY_SECS, 2 s here, 15 by default) follows a failed
//     open only, the standby lock's blocking period
//     (JAM_STANDBY_LOCK_BLOCK_SECS, 2 s here, 10 by default) a second
//     standby only, and without cluster software the journal's
//     definition is read at once (its 2-second retry follows a failed
//     read only); the user query resend (JAM_QUERY_RETRY_SECS, 2 s here,
//     5 by default) follows a failed query only (a recovery query that
//     found the journal unserved goes again as soon as it is served);
//   - quorum and election: the back-end quorum master moves and the
//     router elects the standby's declaration at the loss; the
//     partition's 1-second wait for a master runs without a master only;
//   - recovery: the standby searches sbbe's journal and recovers the
//     voted transactions; the partition serves once each has its outcome,
//     which the router has when PRT2 votes.  The recovery responses'
//     deferral (the answering engine keeps the responses of one second in
//     five until its next 1-second tick, a pacing of recovery queries) is
//     on the path whenever the dialogue falls into such a second: up to
//     1 s, in about one round in five, not counted in the baseline.
// So no protocol timer must expire; what must pass is the rest of PRT2's
// hold after the kill (the application's: the outcome the recovery waits
// for does not exist before) and one new transaction's own work.
// Baseline: (PRT2's last prepare answer - kill, polled every 2 ms) + the floor
// of the same round.  Target 1.3.  Each round prints where the time went:
// the router's loss of sbbe and the standby's LCL_REC, journal search,
// LCL_REC_CPL and ACTIVE, stamped in the operator logs, after the kill.
//
// The program has no roles of its own: the nodes run the end-to-end test
// program's driver, the test server and the test client.
#include "bench_common.h"
#include "tests/common/testnode.h"

#include "zeb/zeb_status.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t sby__port = 46000;
constexpr const char *sby__fac = "BENCHFAC";
const std::vector<std::string> sby__names = {"sbfe", "sbtr", "sbbe", "sbbf"};
constexpr size_t FE = 0, TR = 1, BE = 2, BF = 3;
constexpr const char *sby__name = "crm_standby_takeover";
// The opened message's status of a server declared as standby
// (ZEB_STS_SRVDCLSBY), as the server prints it.
std::string sby__sts_standby()
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)ZEB_STS_SRVDCLSBY);
    return t;
}

volatile sig_atomic_t sby__stop;
void sby__on_signal(int)
{
    sby__stop = 1;
}

uint64_t sby__setting(const char *name, uint64_t dflt)
{
    const char *e = std::getenv(name);
    return e != nullptr && std::strtoull(e, nullptr, 10) > 0 ? std::strtoull(e, nullptr, 10) : dflt;
}

double sby__wall()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::string sby__read(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t sby__count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct sby__place_t {
    zeb_testnode_net_t net;
    std::vector<std::string> roots;
    std::string shared; // the journal root both back ends name
    std::vector<pid_t> pids;
    std::vector<pid_t> acps;
    std::string top; // the build directory
    int spawned = 0;
};
sby__place_t sby__g;

void sby__teardown()
{
    for (pid_t c : sby__g.pids)
        kill(-c, SIGKILL), kill(c, SIGKILL);
    for (pid_t c : sby__g.pids) {
        int st;
        zeb_testnode_reap(c, true, &st);
    }
    sby__g.pids.clear();
    zeb_testnode_delete_net(&sby__g.net);
    std::error_code ec;
    if (std::getenv("ZEB_BENCH_KEEP") == nullptr) {
        for (const std::string &r : sby__g.roots)
            std::filesystem::remove_all(r, ec);
        if (!sby__g.shared.empty())
            std::filesystem::remove_all(sby__g.shared, ec);
    }
    sby__g.roots.clear();
    sby__g.shared.clear();
    sby__g.net = zeb_testnode_net_t{};
}

std::string sby__out(size_t node, const std::string &tag)
{
    return sby__read(sby__g.roots[node] + "/out/" + tag + ".txt");
}

// The lines containing `what` of the outputs tag0 .. tag<n-1> of a node.
size_t sby__sum(size_t node, const std::string &tag, uint64_t n, const std::string &what)
{
    size_t k = 0;
    for (uint64_t i = 0; i < n; i++)
        k += sby__count(sby__out(node, tag + std::to_string(i)), what);
    return k;
}

std::string sby__log(size_t node)
{
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(sby__g.roots[node] + "/log", ec))
        if (e.is_regular_file())
            text += sby__read(e.path().string());
    return text;
}

pid_t sby__spawn(size_t node, const std::vector<std::string> &cmd, const std::string &tag,
                 const std::string &role = "", const std::vector<std::string> &args = {})
{
    std::vector<std::string> env = {"ZEB_DIRECTORY=" + sby__g.roots[node],
                                    "ZEB_NET_PORT=" + std::to_string(sby__port),
                                    "ZEB_NCF_RECONNECT_RETRY_SECS=2",
                                    "ZEB_NCF_RECONNECT_COLLISION_SECS=1",
                                    "ZEB_FE_SEARCH_RETRY_SECS=1",
                                    "ZEB_NCF_NEWTR_NOTICE_SECS=1",
                                    "ZEB_STANDBY_WITHOUT_CLUSTER=1",
                                    "ZEB_TIMEOUT_CONNECT=5",
                                    "ZEB_TIMEOUT_CONNECT_RELAX=1",
                                    "ZEB_JAM_DEAD_BE_SCAN_SECS=1",
                                    "ZEB_JAM_DEAD_BE_MASTER_SCAN_SECS=1",
                                    "ZEB_JAM_QUERY_RETRY_SECS=2",
                                    "ZEB_JAM_STANDBY_LOCK_BLOCK_SECS=2",
                                    "ZEB_JAM_JNL_OPEN_RETRY_SECS=2",
                                    "ZEB_JNL_RETAIN_SECS=5",
                                    "ZEB_LOG_BUFFER_DISABLE=1"};
    if (const char *t = std::getenv("ZEB_TEST_TRACE"); t != nullptr) // where a round's time went
        env.push_back(std::string("ZEB_TEST_TRACE=") + t);
    pid_t pid = zeb_testnode_spawn_in_node(sby__g.net.node_ns[node], env, cmd, sby__g.top + "/tests/test_e2e", role,
                                           args, sby__g.roots[node] + "/out/" + tag + ".txt");
    if (pid > 0)
        sby__g.pids.push_back(pid);
    return pid;
}

template <typename F> bool sby__wait(F cond, double seconds)
{
    double t0 = zeb_bench_now();
    while (!cond()) {
        if (zeb_bench_now() - t0 > seconds || sby__stop)
            return false;
        usleep(2000);
    }
    return true;
}

// The wall-clock stamps (seconds since the epoch, one clock for every
// namespace) of the operator log lines of a node that contain `what`.  A
// line follows its stamp line (" (  a) %ZEB-I-LOGFILENT, Wed Dec 16
// 14:49:54.262 2026 ...").
std::vector<double> sby__log_times(size_t node, const std::string &what)
{
    std::istringstream in(sby__log(node));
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

// The first stamp of a log line of node containing `what` at or after t
// (seconds after t), or -1.
double sby__after(size_t node, const std::string &what, double t)
{
    for (double s : sby__log_times(node, what))
        if (s >= t - 0.001)
            return s - t;
    return -1;
}

// The states PRT1 entered on a node from t on, in order.
std::string sby__states_after(size_t node, double t)
{
    std::vector<double> at = sby__log_times(node, "PRTSTATRA");
    std::istringstream in(sby__log(node));
    std::string text;
    size_t k = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("PRTSTATRA") == std::string::npos)
            continue;
        size_t to = line.find(" to ");
        if (k < at.size() && at[k] >= t - 0.001 && line.find(":PRT1") != std::string::npos && to != std::string::npos) {
            size_t b = line.find_first_not_of(' ', to + 4), e = line.find(',', b);
            text += (text.empty() ? "" : " ") + line.substr(b, e - b);
        }
        k++;
    }
    return text.empty() ? "none" : text;
}

bool sby__run_child(size_t node, const std::string &tag, const std::string &role,
                    const std::vector<std::string> &args, std::string *why)
{
    pid_t c = sby__spawn(node, {}, tag, role, args);
    int st = 0;
    if (c < 0 || !sby__wait([&] { return zeb_testnode_reap(c, false, &st); }, 60) || !WIFEXITED(st) ||
        WEXITSTATUS(st) != 0) {
        *why = tag + " failed on " + sby__names[node] + ": " + sby__out(node, tag);
        return false;
    }
    return true;
}

// A test server on a back end; waits for its opened message, whose status
// goes to *dsts.
pid_t sby__server(size_t node, const std::string &prt, int low, int high, const std::vector<std::string> &more,
                  const std::string &tag, std::string *dsts, std::string *why)
{
    std::vector<std::string> cmd = {sby__g.top + "/zeb_test_server",
                                    "--facility", sby__fac, "--partition", prt, "--seg", "u:4:0",
                                    "--low", std::to_string(low), "--high", std::to_string(high),
                                    "--threads", "1", "--timeout", "-1", "--explicit-prepare"};
    cmd.insert(cmd.end(), more.begin(), more.end());
    pid_t s = sby__spawn(node, cmd, tag);
    if (s < 0 || !sby__wait([&] { return sby__out(node, tag).find("type=opened") != std::string::npos; }, 90)) {
        *why = tag + " was not opened: " + sby__out(node, tag);
        return -1;
    }
    std::string o = sby__out(node, tag);
    size_t at = o.find("dsts=", o.find("type=opened"));
    *dsts = o.substr(at + 5, 8);
    return s;
}

// A test client on the front end: one transaction of the messages given
// (keys), with --hold-file when hold is not empty.
pid_t sby__client(const std::vector<std::string> &more, const std::string &tag)
{
    std::vector<std::string> cmd = {sby__g.top + "/zeb_test_client", "--facility", sby__fac, "--size", "100",
                                    "--count", "1", "--timeout", "60000"};
    cmd.insert(cmd.end(), more.begin(), more.end());
    return sby__spawn(FE, cmd, tag);
}

std::string sby__tag(const char *what)
{
    return std::string(what) + std::to_string(sby__g.spawned++);
}

// Starts a held client on PRT1 alone and waits for its opened channel.
bool sby__held_client(const std::string &hold, std::string *tag, pid_t *pid)
{
    *tag = sby__tag("new");
    *pid = sby__client({"--key", "150", "--hold-file", hold}, *tag);
    return *pid > 0 && sby__wait([&] { return sby__out(FE, *tag).find("type=opened") != std::string::npos; }, 60);
}

// Releases a held client (and others after it when it fails): the
// wall-clock time of its accepted message, or -1.
double sby__release(const std::string &hold, std::string tag, pid_t pid, int *attempts)
{
    std::ofstream(hold) << "go\n";
    *attempts = 1;
    for (;;) {
        double accepted = -1;
        int st = 0;
        bool ended = false;
        if (!sby__wait(
                [&] {
                    if (sby__out(FE, tag).find("type=accepted") != std::string::npos) {
                        accepted = sby__wall();
                        return true;
                    }
                    ended = zeb_testnode_reap(pid, false, &st);
                    return ended && sby__out(FE, tag).find("type=accepted") == std::string::npos;
                },
                90))
            return -1;
        if (accepted > 0)
            return accepted;
        if (++*attempts > 200)
            return -1;
        tag = sby__tag("new");
        pid = sby__client({"--key", "150"}, tag);
        if (pid < 0)
            return -1;
    }
}

struct sby__round_t {
    double subject = -1, floor = -1, hold_rest = -1;
    double loss = -1, lcl_rec = -1, search = -1, cpl = -1, active = -1;
    int attempts = 0;
    std::string recovered;
};

bool sby__form(int k, std::string *why)
{
    sby__place_t &g = sby__g;
    for (size_t i = 0; i < sby__names.size(); i++) {
        g.roots.push_back(zeb_testnode_make_root("bench_sby_n" + std::to_string(i)));
        if (g.roots.back().empty()) {
            *why = "cannot make a node root";
            return false;
        }
    }
    char tmpl[] = "/tmp/zeb_bench_sby_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *why = "cannot make the shared journal root";
        return false;
    }
    g.shared = tmpl;
    std::filesystem::create_directories(g.shared + "/DISK0");
    for (const std::string &r : g.roots)
        std::ofstream(r + "/zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << g.shared << "\n";
    if (!zeb_testnode_make_net(&g.net, "zs" + std::to_string(getpid()) + "r" + std::to_string(k), sby__names, why))
        return false;
    for (size_t i = 0; i < sby__names.size(); i++)
        if (!sby__run_child(i, "setup", "setup-log", {"operator.log"}, why))
            return false;
    for (size_t i = 0; i < sby__names.size(); i++)
        if (sby__spawn(i, {g.top + "/zeb", "zebd"}, "zebd") < 0) {
            *why = "cannot start a port daemon";
            return false;
        }
    for (size_t i = 0; i < sby__names.size(); i++)
        if (!sby__wait([&] { return zeb_testnode_port_open(g.net.node_ns[i], g.net.addresses[i], sby__port); }, 20)) {
            *why = "a port daemon did not start listening";
            return false;
        }
    for (size_t i : {BE, BF})
        if (!sby__run_child(i, "create", "jam-jnl-cmd", {"create"}, why))
            return false;
    const std::vector<std::string> common = {"--relink", "--no-callout", "--facility", sby__fac,
                                             "--node",   "sbfe:F",       "--node",     "sbtr:T",
                                             "--node",   "sbbe:B",       "--node",     "sbbf:B"};
    g.acps.assign(sby__names.size(), -1);
    for (size_t i : {TR, BE, BF, FE}) {
        std::vector<std::string> a = common;
        if (i == BE || i == BF)
            a.insert(a.begin(), {"--count-flushes", "--crm-blocks"});
        g.acps[i] = sby__spawn(i, {}, "acp", "acp", a);
        if (g.acps[i] < 0 ||
            !sby__wait([&] { return sby__out(i, "acp").find("E2E-RESULT ready=1") != std::string::npos; }, 60)) {
            *why = "the ACP of " + sby__names[i] + " did not start: " + sby__out(i, "acp");
            return false;
        }
        if ((i == BE || i == BF) &&
            !sby__wait([&] {
                return sby__out(TR, "acp").find("event=ncf_ev_zeb_be_gain " + sby__names[i] + " " + sby__fac + "\n") !=
                       std::string::npos;
            }, 60)) {
            *why = "the router did not gain " + sby__names[i];
            return false;
        }
    }
    if (!sby__wait([&] { return sby__out(FE, "acp").find("event=ncf_ev_fe_zeb_gain sbtr") != std::string::npos; },
                   60)) {
        *why = "the front end found no router";
        return false;
    }
    return true;
}

bool sby__round(int k, sby__round_t *r, std::string *why)
{
    sby__place_t &g = sby__g;
    if (!sby__form(k, why))
        return false;
    const uint64_t hold_ms = sby__setting("ZEB_BENCH_SBY_HOLD_MS", 500);
    const uint64_t voted = sby__setting("ZEB_BENCH_SBY_VOTED", 3);
    std::string dsts;
    // A server channel carries one transaction at a time: one server of
    // each partition per voted transaction.
    for (uint64_t v = 0; v < voted; v++)
        if (sby__server(BE, "PRT1", 100, 199, {}, "prt1_" + std::to_string(v), &dsts, why) < 0 ||
            sby__server(BF, "PRT2", 300, 399, {"--prepare-think", std::to_string(hold_ms)},
                        "prt2_" + std::to_string(v), &dsts, why) < 0)
            return false;
    if (!sby__wait([&] { return !sby__log_times(BE, "to        ACTIVE, ").empty() ||
                                !sby__log_times(BE, "to       PRI_ACT, ").empty(); },
                   60)) {
        *why = "PRT1 did not become active on sbbe";
        return false;
    }
    for (uint64_t v = 0; v < voted; v++) {
        if (sby__server(BF, "PRT1", 100, 199, {}, "standby" + std::to_string(v), &dsts, why) < 0)
            return false;
        // The node's declaration is the first server's; the others join it.
        if (v == 0 && dsts != sby__sts_standby()) {
            *why = "PRT1's server on sbbf was not opened as standby: " + dsts;
            return false;
        }
    }
    // The first transaction may find the router's view still forming.
    const std::string hold = g.roots[FE] + "/out/hold";
    bool first = false;
    for (int t = 0; t < 60 && !first && !sby__stop; t++) {
        std::string tag = sby__tag("warm");
        pid_t c = sby__client({"--key", "150", "--timeout", "20000"}, tag);
        int st = 0;
        first = c > 0 && sby__wait([&] { return zeb_testnode_reap(c, false, &st); }, 30) && WIFEXITED(st) &&
                WEXITSTATUS(st) == 0;
        if (!first)
            usleep(500000);
    }
    if (!first) {
        *why = "no transaction committed on PRT1";
        return false;
    }

    // The floor: one new transaction of an open client.
    std::string tag;
    pid_t c;
    int attempts = 0;
    if (!sby__held_client(hold + "0", &tag, &c)) {
        *why = "the floor's client did not open";
        return false;
    }
    double f0 = sby__wall();
    double fa = sby__release(hold + "0", tag, c, &attempts);
    if (fa < 0 || attempts != 1) {
        *why = "the floor's transaction did not commit";
        return false;
    }
    r->floor = fa - f0;

    // The transactions so far forgotten on sbbe, so that its journal holds
    // the voted ones only (a finished transaction's forget comes on a
    // later pass of the router's 1-second scan).
    if (!sby__wait(
            [&] {
                const std::string a = sby__out(BE, "acp");
                const size_t at = a.rfind("E2E-RESULT jnl-txs=");
                return at != std::string::npos && std::strtoll(a.c_str() + at + 19, nullptr, 10) == 0;
            },
            30)) {
        *why = "sbbe's journal kept finished transactions";
        return false;
    }

    // The voted transactions: sbbe votes, PRT2 holds its prepare.
    const std::string prt1 = "prt1_", prt2 = "prt2_";
    const size_t prepares1 = sby__sum(BE, prt1, voted, "call prepare");
    const size_t arrived2 = sby__sum(BF, prt2, voted, "type=prepare");
    const size_t answered2 = sby__sum(BF, prt2, voted, "call prepare");
    if (!sby__held_client(hold + "1", &tag, &c)) {
        *why = "the new transaction's client did not open";
        return false;
    }
    for (uint64_t v = 0; v < voted; v++)
        if (sby__client({"--msgs-per-tx", "2", "--keys", "150,350", "--timeout", "120000"}, sby__tag("voted")) < 0) {
            *why = "cannot start a client";
            return false;
        }
    if (!sby__wait(
            [&] {
                return sby__sum(BE, prt1, voted, "call prepare") >= prepares1 + voted &&
                       sby__sum(BF, prt2, voted, "type=prepare") > arrived2;
            },
            30)) {
        *why = "the transactions were not voted on sbbe";
        return false;
    }
    // The server's prepare call is answered before the VOTE record is
    // written; one synchronous write of a block follows.  The journal
    // search on the standby tells afterwards whether they were on disk.
    usleep(100000);
    if (sby__sum(BF, prt2, voted, "call prepare") != answered2) {
        *why = "PRT2 answered a prepare before the kill (hold too short for this machine)";
        return false;
    }
    const double killed = sby__wall();
    kill(g.acps[BE], SIGKILL);
    // PRT2's answers: the last of the voted transactions' ends the hold
    // (polled here).
    double prt2_answer = -1;
    double accepted = -1;
    {
        std::ofstream(hold + "1") << "go\n";
        attempts = 1;
        std::string t = tag;
        pid_t p = c;
        for (;;) {
            int st = 0;
            bool ended = false;
            // One deadline from the kill for every attempt.
            const double left = 120 - (sby__wall() - killed);
            bool ok = left > 0 && sby__wait(
                [&] {
                    if (prt2_answer < 0 && sby__sum(BF, prt2, voted, "call prepare") >= answered2 + voted)
                        prt2_answer = sby__wall();
                    if (sby__out(FE, t).find("type=accepted") != std::string::npos) {
                        accepted = sby__wall();
                        return true;
                    }
                    ended = zeb_testnode_reap(p, false, &st);
                    return ended;
                },
                left);
            if (!ok || accepted > 0)
                break;
            if (++attempts > 500)
                break;
            t = sby__tag("new");
            p = sby__client({"--key", "150"}, t);
            if (p < 0)
                break;
        }
        if (accepted < 0) {
            *why = "no new transaction committed within 120 s of the kill (" + std::to_string(attempts) +
                   " attempts; the standby's PRT1 states after the kill: " + sby__states_after(BF, killed) + ")";
            return false;
        }
        if (prt2_answer < 0 &&
            !sby__wait([&] { return sby__sum(BF, prt2, voted, "call prepare") >= answered2 + voted; }, 30)) {
            *why = "PRT2 never answered its prepare";
            return false;
        }
        if (prt2_answer < 0)
            prt2_answer = sby__wall();
        // The new transaction went to the standby.
        if (sby__sum(BF, "standby", voted, "type=msg1 ") == 0) {
            *why = "the new transaction was not served by the standby";
            return false;
        }
    }
    r->subject = accepted - killed;
    r->hold_rest = std::max(0.0, prt2_answer - killed);
    r->attempts = attempts;
    r->loss = sby__after(TR, "FACLOSTBE", killed);
    r->lcl_rec = sby__after(BF, "to       LCL_REC, ", killed);
    r->search = sby__after(BF, "JOUSEACOM, journal search of node sbbe", killed);
    r->cpl = sby__after(BF, "to   LCL_REC_CPL, ", killed);
    r->active = -1;
    for (const char *s : {"to        ACTIVE, ", "to       PRI_ACT, "})
        if (double a = sby__after(BF, s, killed); a >= 0 && (r->active < 0 || a < r->active))
            r->active = a;
    std::string l = sby__log(BF);
    size_t at = l.find("journal search of node sbbe facility");
    if (at != std::string::npos) {
        size_t e = l.find(" recoverable", at);
        size_t s = l.rfind(' ', e - 1);
        r->recovered = e != std::string::npos ? l.substr(s + 1, e - s - 1) : "?";
    }
    if (r->recovered.empty() || r->recovered == "0") {
        *why = "the standby found no voted transaction in sbbe's journal";
        return false;
    }
    return true;
}

int sby__parent()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, sby__on_signal);
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0) {
        zeb_bench_fail(sby__name, "cannot find this program");
        return 1;
    }
    self[sl] = '\0';
    sby__g.top = std::filesystem::path(self).parent_path().parent_path().string();
    for (const char *p : {"/zeb", "/zeb_test_server", "/zeb_test_client", "/tests/test_e2e"})
        if (access((sby__g.top + p).c_str(), X_OK) != 0) {
            zeb_bench_fail(sby__name, (std::string("no ") + p + " in this build").c_str());
            return 1;
        }
    std::string why = zeb_testnode_netns_unavailable();
    if (!why.empty()) {
        zeb_bench_fail(sby__name, ("network namespaces are unavailable: " + why).c_str());
        return 1;
    }
    const int rounds = (int)sby__setting("ZEB_BENCH_ROUNDS", 11);
    std::printf("  %s: %d rounds, each on new nodes; %llu voted transactions held by PRT2 for %llu ms\n", sby__name,
                rounds, (unsigned long long)sby__setting("ZEB_BENCH_SBY_VOTED", 3),
                (unsigned long long)sby__setting("ZEB_BENCH_SBY_HOLD_MS", 500));
    std::fflush(stdout);
    std::vector<double> ratios, subj, base;
    for (int k = 0; k < rounds; k++) {
        sby__round_t r;
        bool ok = sby__round(k, &r, &why);
        if (!ok) {
            for (size_t i = 0; i < sby__g.roots.size(); i++)
                std::printf("--- node %s:\n%s--- log:\n%s", sby__names[i].c_str(), sby__out(i, "acp").c_str(),
                            sby__log(i).c_str());
            sby__teardown();
            zeb_bench_fail(sby__name, sby__stop ? "interrupted" : ("round " + std::to_string(k) + ": " + why).c_str());
            return 1;
        }
        sby__teardown();
        const double b = r.hold_rest + r.floor;
        ratios.push_back(r.subject / b);
        subj.push_back(r.subject);
        base.push_back(b);
        std::printf("  round %d: kill to the first new transaction committed on the standby %.3f s (%d attempt%s); "
                    "baseline %.3f s = PRT2's hold after the kill %.3f + floor %.3f; after the kill: router's loss "
                    "%.3f, standby LCL_REC %.3f, journal search done %.3f (%s recoverable), LCL_REC_CPL %.3f, active %.3f\n",
                    k, r.subject, r.attempts, r.attempts == 1 ? "" : "s", b, r.hold_rest, r.floor, r.loss, r.lcl_rec,
                    r.search, r.recovered.c_str(), r.cpl, r.active);
        std::fflush(stdout);
    }
    double med = zeb_bench__median(ratios);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %s: kill to commit on the standby %.3f s, baseline %.3f s (medians); no protocol timer expires "
                "on the path\n",
                sby__name, zeb_bench__median(subj), zeb_bench__median(base));
    bool ok = med <= 1.3;
    std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f), target <= 1.30: %s\n", sby__name, med, *lo, *hi,
                ok ? "ok" : "MISSED");
    std::fflush(stdout);
    if (!ok)
        zeb_bench_failures++;
    return zeb_bench_exit();
}

} // namespace

int main()
{
    return sby__parent();
}
