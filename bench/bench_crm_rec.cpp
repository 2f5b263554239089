// A back end's recovery of a large journal: from the restart of a killed
// back end's ACP to its partition active again, against reading the same
// journal file sequentially in the same run plus the protocol's timers on
// that path.
//
// Two nodes, each in its own network namespace on a private bridge with its
// port daemon (as bench_crm_be makes them): crr0 the router, whose ACP runs
// the tests' scripted router (tests/e2e/e2e_crm_router.cpp) in its load
// mode, and crb0 the back end, its journal a real file made by this
// program (role "create") large enough that nothing of the run wraps, its
// ACP the driver's "acp" role without --engine-recovers, so that what
// brings the partition back is the engine's own local recovery.
//
// The journal is made by real load: 16 test servers on PRT1 and the
// router's load of ZEB_BENCH_REC_TXS transactions (100,000 by default; each
// an ENQ of 200 bytes, a vote request, the vote flushed, commit, forget).
// Then every round holds ZEB_BENCH_REC_HELD (1,000) transactions
// unfinished: the router sends an enq and a vote request for each and
// gives no outcome, so that each is voted (its VOTE record flushed before
// the vote leaves) and waits.  Once every vote has come, the back end's
// ACP and its servers are killed with SIGKILL.
//
// Baseline, right after the kill: the back end's journal file read
// sequentially in 16 KB pieces by this process.  Subject: the ACP started
// again, its 16 servers started as soon as it reports ready, until the
// partition's transition to ACTIVE or PRI_ACT, as stamped in the operator
// log (the log reaches its file later than it is stamped; the stamps are
// wall-clock time, one clock for every namespace).  The router answers
// each recovered transaction's vote with commit and forget, as a router
// that knows the outcome does; a round fails unless all of them voted
// again.
//
// The protocol's timers on this path (added to the baseline): none that
// has to expire.  The restarted ACP links to the router at once (the
// router's own reconnect retry, NCF_RECONNECT_RETRY_SECS 2 here, runs
// only while the back end is down), the server's declaration goes to the
// router and its answer starts the journal search and local recovery,
// and each report moves the partition on without a wait.  So the baseline
// is the read alone, and the start of the processes (ACP and servers)
// counts against the subject.  Phases of every round are printed (ACP
// ready, servers opened, journal search started, LCL_REC).
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "create", the back end's
// journal (ZEB_BENCH_REC_BLOCKS blocks of 512 bytes).
#include "bench_acp.h"
#include "bench_common.h"
#include "tests/common/testnode.h"

#include "jnl/jnl.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *crec__fac = "BENCHFAC";
constexpr uint32_t crec__size = 200; // bytes of each transaction's message
constexpr size_t crec__servers = 16;
constexpr size_t TR = 0, BE = 1;

// ---- the journal ---------------------------------------------------------------

int crec__create()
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
    const uint64_t blocks = bench_acp_setting("ZEB_BENCH_REC_BLOCKS", 100000);
    r.dskdsc[0].dde_desi_nr_blox = r.dskdsc[0].dde_maxi_nr_blox = (uint32_t)blocks;
    zeb_status_t s = jnl_create_journal(&r);
    std::printf("REC-CREATED %08x\n", (unsigned)s);
    std::fflush(stdout);
    return zeb_sts_ok(s) ? 0 : 1;
}

// ---- the parent ----------------------------------------------------------------

// The nodes; the back end's ACP and servers of the moment.
bench_acp_nodes_t crec__g;
std::string crec__script;
pid_t crec__acp = -1;
std::string crec__acp_tag;
std::vector<pid_t> crec__servers_up;
int crec__spawned = 0;

std::string crec__out(size_t node, const std::string &tag)
{
    return bench_acp_out(crec__g, node, tag);
}

// The stamps of the back end's operator log lines that contain `what`.
std::vector<double> crec__log_times(const std::string &what)
{
    return bench_acp_log_times(crec__g, BE, what);
}

// The stamps of the partition's transitions to `to` ("from <state> to
// <state>,", names padded).
std::vector<double> crec__transitions_to(const std::string &to)
{
    std::vector<double> v = crec__log_times("PRTSTATRA");
    std::istringstream in(bench_acp_log(crec__g, BE));
    std::vector<double> r;
    size_t k = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("PRTSTATRA") == std::string::npos)
            continue;
        size_t t = line.find(" to ", line.find("PRTSTATRA"));
        size_t s = t == std::string::npos ? t : line.find_first_not_of(' ', t + 4);
        if (s != std::string::npos && line.compare(s, to.size() + 1, to + ",") == 0 && k < v.size())
            r.push_back(v[k]);
        k++;
    }
    return r;
}

bool crec__start_servers(std::vector<pid_t> *pids, std::string *why)
{
    std::vector<std::string> tags;
    for (size_t k = 0; k < crec__servers; k++) {
        std::string tag = "server" + std::to_string(crec__spawned++);
        pid_t s = bench_acp_server(&crec__g, BE, crec__fac, "PRT1", 100, 199, {"--reply-size", "16"}, tag, false, why);
        if (s < 0)
            return false;
        pids->push_back(s);
        tags.push_back(tag);
    }
    for (const std::string &tag : tags)
        if (!bench_acp_wait([&] { return crec__out(BE, tag).find("type=opened") != std::string::npos; }, 90)) {
            *why = tag + " was not opened: " + crec__out(BE, tag);
            return false;
        }
    return true;
}

const std::vector<std::string> &crec__common()
{
    static const std::vector<std::string> c = {"--relink", "--no-callout", "--facility", crec__fac,
                                               "--node",   "crr0:T",       "--node",     "crb0:B"};
    return c;
}

pid_t crec__start_be_acp(const std::string &tag)
{
    std::vector<std::string> be = {"--count-flushes"};
    be.insert(be.end(), crec__common().begin(), crec__common().end());
    crec__acp_tag = tag;
    crec__acp = bench_acp_spawn(&crec__g, BE, {}, tag, "acp", be);
    return crec__acp;
}

// The script's lines so far (the router reports "step=<n>" as line n
// starts).
size_t crec__lines = 1;

void crec__script_lines(const std::vector<std::string> &lines)
{
    std::ofstream f(crec__script, std::ios::app);
    for (const std::string &l : lines)
        f << l << "\n";
    crec__lines += lines.size();
}

bool crec__step_reached(size_t line)
{
    return crec__out(TR, "acp").find("E2E-RESULT step=" + std::to_string(line) + "\n") != std::string::npos;
}

// Waits for the router's next load report and checks it: the line, or "".
std::string crec__load_end(size_t loads_before, uint64_t n, double seconds)
{
    if (!bench_acp_wait([&] { return bench_acp_count(crec__out(TR, "acp"), "E2E-RESULT load=") > loads_before; }, seconds))
        return "";
    std::string o = crec__out(TR, "acp");
    size_t at = o.rfind("E2E-RESULT load=");
    std::string line = o.substr(at + 11, o.find('\n', at) - at - 11);
    return bench_acp_last(line, "done") == std::to_string(n) ? line : "";
}

// The bytes a process has written to storage (its journal writes).
uint64_t crec__written(pid_t pid)
{
    std::string io = bench_acp_read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("\nwrite_bytes: ");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 14, nullptr, 10);
}

bool crec__setup(uint64_t txs, std::string *why)
{
    crec__g.names = {"crr0", "crb0"};
    crec__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1"};
    if (!bench_acp_make_nodes(&crec__g, "bench_crec", "zr", false, why) || !bench_acp_start_nodes(&crec__g, true, why))
        return false;
    // Room for the whole run without wrapping: about 3 blocks a
    // transaction, with a margin.
    const uint64_t held = bench_acp_setting("ZEB_BENCH_REC_HELD", 1000);
    const uint64_t rounds = bench_acp_setting("ZEB_BENCH_ROUNDS", 5);
    const uint64_t blocks = bench_acp_setting("ZEB_BENCH_REC_BLOCKS", 4 * (txs + (held + 16) * (rounds + 1)) + 20000);
    pid_t c = bench_acp_spawn(&crec__g, BE, {crec__g.self}, "create", "", {},
                              {"ZEB_BENCH_ROLE=create", "ZEB_BENCH_REC_BLOCKS=" + std::to_string(blocks)});
    if (!bench_acp_exit_ok(c, 120)) {
        *why = "the back end's journal could not be created: " + crec__out(BE, "create");
        return false;
    }
    crec__script = crec__g.roots[TR] + "/out/router.script";
    std::ofstream(crec__script) << "be crb0\n";
    std::vector<std::string> tr = {"--crm-router", crec__script};
    tr.insert(tr.end(), crec__common().begin(), crec__common().end());
    if (crec__start_be_acp("acp") < 0 ||
        !bench_acp_wait([&] { return crec__out(BE, "acp").find("E2E-RESULT ready=1") != std::string::npos; }, 60)) {
        *why = "the back end's ACP did not start: " + crec__out(BE, "acp");
        return false;
    }
    if (bench_acp_spawn(&crec__g, TR, {}, "acp", "acp", tr) < 0 ||
        !bench_acp_wait([&] { return crec__out(TR, "acp").find("E2E-RESULT linked=crb0") != std::string::npos; }, 90)) {
        *why = "the router did not link to the back end: " + crec__out(TR, "acp");
        return false;
    }
    if (!crec__start_servers(&crec__servers_up, why))
        return false;
    crec__script_lines({"kr PRT1"});
    if (!bench_acp_wait([&] { return crec__out(TR, "acp").find("E2E-RESULT kr=PRT1") != std::string::npos; }, 90)) {
        *why = "the router never learnt PRT1's key range";
        return false;
    }
    const uint64_t w0 = crec__written(crec__acp);
    double t0 = zeb_bench_now();
    crec__script_lines({"load " + std::to_string(txs) + " 64 " + std::to_string(crec__size) + " PRT1"});
    std::string line = crec__load_end(0, txs, 900);
    if (line.empty()) {
        *why = "the load that fills the journal did not finish: " + bench_acp_last(crec__out(TR, "acp"), "load");
        return false;
    }
    const uint64_t w = crec__written(crec__acp) - w0;
    std::printf("  journal filled: %s (%.1f s); the back end's ACP wrote %llu bytes, %.2f blocks a transaction\n",
                line.c_str(), zeb_bench_now() - t0, (unsigned long long)w, (double)w / 512.0 / (double)txs);
    std::fflush(stdout);
    return true;
}

// The journal file of the back end and the seconds to read it in 16 KB
// pieces (negative: failed).
double crec__read_journal(uint64_t *bytes, std::string *path)
{
    std::error_code ec;
    std::string file;
    for (const auto &e : std::filesystem::recursive_directory_iterator(crec__g.roots[BE], ec))
        if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
            file = e.path().string();
    if (file.empty())
        return -1;
    static std::vector<char> buf(16384);
    double t0 = zeb_bench_now();
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint64_t n = 0;
    for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;)
        n += (uint64_t)r;
    close(fd);
    *bytes = n;
    *path = file.substr(crec__g.roots[BE].size() + 1);
    return zeb_bench_now() - t0;
}

struct crec__round_t {
    double read = -1, recover = -1;
    double ready = -1, opened = -1, lcl = -1, search = -1;
    uint64_t bytes = 0;
    std::string file;
};

bool crec__round(int k, uint64_t held, crec__round_t *r, std::string *why)
{
    // The held transactions: an enq and a vote request each, which the
    // back end votes (its VOTE record flushed) and the router leaves
    // without an outcome.  Then the router takes those votes, so that its
    // waits after the restart see only the votes of the recovery.
    const uint64_t base = 1 + (uint64_t)k * held;
    std::vector<std::string> lines = {"kr PRT1"};
    for (uint64_t t = base; t < base + held; t++) {
        lines.push_back("enq " + std::to_string(t) + " PRT1 1 1 #" + std::to_string(crec__size));
        lines.push_back("vreq " + std::to_string(t) + " 1");
    }
    for (uint64_t t = base; t < base + held; t++)
        lines.push_back("wait 7 " + std::to_string(t) + " 60000");
    crec__script_lines(lines);
    if (!bench_acp_wait([&] { return crec__step_reached(crec__lines); }, 120) ||
        !bench_acp_wait([&] { return crec__out(TR, "acp").find("script=end", crec__out(TR, "acp").rfind(
                                     "step=" + std::to_string(crec__lines) + "\n")) != std::string::npos; },
                    120)) {
        *why = "round " + std::to_string(k) + ": the held transactions were not all voted";
        return false;
    }
    bench_acp_kill(&crec__g, crec__acp);
    for (pid_t s : crec__servers_up)
        bench_acp_kill(&crec__g, s);
    crec__servers_up.clear();

    r->read = crec__read_journal(&r->bytes, &r->file);
    if (r->read <= 0) {
        *why = "cannot read the back end's journal file";
        return false;
    }

    // The router answers each recovered transaction's vote with its
    // commit, as a router that knows the outcome does.
    lines.clear();
    for (uint64_t t = base; t < base + held; t++)
        lines.insert(lines.end(), {"wait 7 " + std::to_string(t) + " 300000", "commit " + std::to_string(t),
                                   "forget " + std::to_string(t)});
    crec__script_lines(lines);

    const size_t actives = crec__transitions_to("ACTIVE").size() + crec__transitions_to("PRI_ACT").size();
    const size_t lcls = crec__transitions_to("LCL_REC").size(), searches = crec__log_times("COMJOUSEA").size();
    const std::string tag = "acp" + std::to_string(k + 1);
    const double t0 = bench_acp_wall(), m0 = zeb_bench_now();
    if (crec__start_be_acp(tag) < 0 ||
        !bench_acp_wait([&] { return crec__out(BE, tag).find("E2E-RESULT ready=1") != std::string::npos; }, 60)) {
        *why = "round " + std::to_string(k) + ": the back end's ACP did not start again";
        return false;
    }
    r->ready = zeb_bench_now() - m0;
    if (!crec__start_servers(&crec__servers_up, why))
        return false;
    r->opened = zeb_bench_now() - m0;
    // The log reaches its file a little later than it is stamped: the
    // stamps are the times.
    double active = -1;
    if (!bench_acp_wait(
            [&] {
                std::vector<double> a = crec__transitions_to("ACTIVE"), p = crec__transitions_to("PRI_ACT");
                a.insert(a.end(), p.begin(), p.end());
                std::sort(a.begin(), a.end());
                if (a.size() <= actives)
                    return false;
                active = a[actives];
                return true;
            },
            300)) {
        *why = "round " + std::to_string(k) + ": the partition did not become active again";
        return false;
    }
    r->recover = active - t0;
    std::vector<double> l = crec__transitions_to("LCL_REC"), srch = crec__log_times("COMJOUSEA");
    r->lcl = l.size() > lcls ? l[lcls] - t0 : -1;
    r->search = srch.size() > searches ? srch[searches] - t0 : -1;
    if (!bench_acp_wait([&] { return crec__step_reached(crec__lines); }, 300) ||
        crec__out(TR, "acp").find("timeout=wait") != std::string::npos) {
        *why = "round " + std::to_string(k) + ": the recovered transactions were not all voted again";
        return false;
    }
    std::printf("  round %d: journal %s, %llu bytes read in %.3f s; restart to active %.3f s (ACP ready %.3f, 16 "
                "servers opened %.3f, journal search %.3f, LCL_REC %.3f)\n",
                k, r->file.c_str(), (unsigned long long)r->bytes, r->read, r->recover, r->ready, r->opened, r->search,
                r->lcl);
    std::fflush(stdout);
    return true;
}

int crec__parent()
{
    const char *name = "crm_rec_local";
    if (!bench_acp_program(&crec__g, name, {"/zeb", "/zeb_test_server", "/tests/test_e2e"}))
        return 1;
    std::string why;
    const uint64_t txs = bench_acp_setting("ZEB_BENCH_REC_TXS", 100000);
    const uint64_t held = bench_acp_setting("ZEB_BENCH_REC_HELD", 1000);
    const int rounds = (int)bench_acp_setting("ZEB_BENCH_ROUNDS", 5);
    std::printf("  %s: %llu finished and %llu unfinished transactions, %d rounds\n", name, (unsigned long long)txs,
                (unsigned long long)held, rounds);
    std::fflush(stdout);
    bool ok_all = crec__setup(txs, &why);
    std::vector<double> ratios, rec, base;
    for (int k = 0; k < rounds && ok_all; k++) {
        crec__round_t r;
        ok_all = crec__round(k, held, &r, &why);
        if (ok_all) {
            ratios.push_back(r.recover / r.read);
            rec.push_back(r.recover);
            base.push_back(r.read);
        }
    }
    if (!ok_all) {
        return bench_acp_fail_nodes(&crec__g, name, why, false, {"acp", crec__acp_tag});
    }
    bench_acp_teardown_nodes(&crec__g);
    std::printf("  %s: restart to active %.3f s, journal read %.3f s, no timer on the path (medians)\n", name,
                zeb_bench__median(rec), zeb_bench__median(base));
    bench_acp_summary(name, ratios, 2.0);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "create") == 0)
        return crec__create();
    return crec__parent();
}
