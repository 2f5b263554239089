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
#include "bench_acp.h"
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

constexpr const char *sby__fac = "BENCHFAC";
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

bench_acp_nodes_t sby__g;
std::vector<pid_t> sby__acps;
int sby__spawned = 0;

std::string sby__out(size_t node, const std::string &tag)
{
    return bench_acp_out(sby__g, node, tag);
}

// The lines containing `what` of the outputs tag0 .. tag<n-1> of a node.
size_t sby__sum(size_t node, const std::string &tag, uint64_t n, const std::string &what)
{
    size_t k = 0;
    for (uint64_t i = 0; i < n; i++)
        k += bench_acp_count(sby__out(node, tag + std::to_string(i)), what);
    return k;
}

// Polled every 2 ms: the times measured from the parent's side.
template <typename F> bool sby__wait(F cond, double seconds)
{
    return bench_acp_wait(cond, seconds, 2000);
}

pid_t sby__spawn(size_t node, const std::vector<std::string> &cmd, const std::string &tag)
{
    return bench_acp_spawn(&sby__g, node, cmd, tag);
}

// A test server on a back end (prepares answered explicitly); waits for
// its opened message, whose status goes to *dsts.
pid_t sby__server(size_t node, const std::string &prt, int low, int high, const std::vector<std::string> &more,
                  const std::string &tag, std::string *dsts, std::string *why)
{
    std::vector<std::string> m = {"--explicit-prepare"};
    m.insert(m.end(), more.begin(), more.end());
    return bench_acp_server(&sby__g, node, sby__fac, prt, low, high, m, tag, true, why, dsts);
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
    return std::string(what) + std::to_string(sby__spawned++);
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
                        accepted = bench_acp_wall();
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
    bench_acp_nodes_t &g = sby__g;
    if (!bench_acp_make_nodes(&g, "bench_sby", "zs" + std::to_string(k) + "p", true, why) ||
        !bench_acp_start_nodes(&g, true, why))
        return false;
    return bench_acp_start_facility(&g, sby__fac, "FTBB", {"--count-flushes", "--crm-blocks"}, &sby__acps, why);
}

bool sby__round(int k, sby__round_t *r, std::string *why)
{
    bench_acp_nodes_t &g = sby__g;
    if (!sby__form(k, why))
        return false;
    const uint64_t hold_ms = bench_acp_setting("ZEB_BENCH_SBY_HOLD_MS", 500);
    const uint64_t voted = bench_acp_setting("ZEB_BENCH_SBY_VOTED", 3);
    std::string dsts;
    // A server channel carries one transaction at a time: one server of
    // each partition per voted transaction.
    for (uint64_t v = 0; v < voted; v++)
        if (sby__server(BE, "PRT1", 100, 199, {}, "prt1_" + std::to_string(v), &dsts, why) < 0 ||
            sby__server(BF, "PRT2", 300, 399, {"--prepare-think", std::to_string(hold_ms)},
                        "prt2_" + std::to_string(v), &dsts, why) < 0)
            return false;
    if (!sby__wait([&] { return !bench_acp_log_times(g, BE, "to        ACTIVE, ").empty() ||
                                !bench_acp_log_times(g, BE, "to       PRI_ACT, ").empty(); },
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
    for (int t = 0; t < 60 && !first && !bench_acp_g_stop; t++) {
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
    double f0 = bench_acp_wall();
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
    const double killed = bench_acp_wall();
    kill(sby__acps[BE], SIGKILL);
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
            const double left = 120 - (bench_acp_wall() - killed);
            bool ok = left > 0 && sby__wait(
                [&] {
                    if (prt2_answer < 0 && sby__sum(BF, prt2, voted, "call prepare") >= answered2 + voted)
                        prt2_answer = bench_acp_wall();
                    if (sby__out(FE, t).find("type=accepted") != std::string::npos) {
                        accepted = bench_acp_wall();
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
                   " attempts; the standby's PRT1 states after the kill: " + bench_acp_states_after(g, BF, "PRT1", killed) + ")";
            return false;
        }
        if (prt2_answer < 0 &&
            !sby__wait([&] { return sby__sum(BF, prt2, voted, "call prepare") >= answered2 + voted; }, 30)) {
            *why = "PRT2 never answered its prepare";
            return false;
        }
        if (prt2_answer < 0)
            prt2_answer = bench_acp_wall();
        // The new transaction went to the standby.
        if (sby__sum(BF, "standby", voted, "type=msg1 ") == 0) {
            *why = "the new transaction was not served by the standby";
            return false;
        }
    }
    r->subject = accepted - killed;
    r->hold_rest = std::max(0.0, prt2_answer - killed);
    r->attempts = attempts;
    r->loss = bench_acp_log_after(g, TR, "FACLOSTBE", killed);
    r->lcl_rec = bench_acp_log_after(g, BF, "to       LCL_REC, ", killed);
    r->search = bench_acp_log_after(g, BF, "JOUSEACOM, journal search of node sbbe", killed);
    r->cpl = bench_acp_log_after(g, BF, "to   LCL_REC_CPL, ", killed);
    r->active = -1;
    for (const char *s : {"to        ACTIVE, ", "to       PRI_ACT, "})
        if (double a = bench_acp_log_after(g, BF, s, killed); a >= 0 && (r->active < 0 || a < r->active))
            r->active = a;
    std::string l = bench_acp_log(g, BF);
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
    sby__g.names = {"sbfe", "sbtr", "sbbe", "sbbf"};
    sby__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2",   "ZEB_NCF_RECONNECT_COLLISION_SECS=1",
                  "ZEB_FE_SEARCH_RETRY_SECS=1",       "ZEB_NCF_NEWTR_NOTICE_SECS=1",
                  "ZEB_STANDBY_WITHOUT_CLUSTER=1",    "ZEB_TIMEOUT_CONNECT=5",
                  "ZEB_TIMEOUT_CONNECT_RELAX=1",      "ZEB_JAM_DEAD_BE_SCAN_SECS=1",
                  "ZEB_JAM_DEAD_BE_MASTER_SCAN_SECS=1", "ZEB_JAM_QUERY_RETRY_SECS=2",
                  "ZEB_JAM_STANDBY_LOCK_BLOCK_SECS=2", "ZEB_JAM_JNL_OPEN_RETRY_SECS=2",
                  "ZEB_JNL_RETAIN_SECS=5",            "ZEB_LOG_BUFFER_DISABLE=1"};
    if (!bench_acp_program(&sby__g, sby__name, {"/zeb", "/zeb_test_server", "/zeb_test_client", "/tests/test_e2e"}))
        return 1;
    std::string why;
    const int rounds = (int)bench_acp_setting("ZEB_BENCH_ROUNDS", 11);
    std::printf("  %s: %d rounds, each on new nodes; %llu voted transactions held by PRT2 for %llu ms\n", sby__name,
                rounds, (unsigned long long)bench_acp_setting("ZEB_BENCH_SBY_VOTED", 3),
                (unsigned long long)bench_acp_setting("ZEB_BENCH_SBY_HOLD_MS", 500));
    std::fflush(stdout);
    std::vector<double> ratios, subj, base;
    for (int k = 0; k < rounds; k++) {
        sby__round_t r;
        bool ok = sby__round(k, &r, &why);
        if (!ok) {
            return bench_acp_fail_nodes(&sby__g, sby__name, "round " + std::to_string(k) + ": " + why, true);
        }
        bench_acp_teardown_nodes(&sby__g);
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
    std::printf("  %s: kill to commit on the standby %.3f s, baseline %.3f s (medians); no protocol timer expires "
                "on the path\n",
                sby__name, zeb_bench__median(subj), zeb_bench__median(base));
    bench_acp_summary(sby__name, ratios, 1.3);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    return sby__parent();
}
