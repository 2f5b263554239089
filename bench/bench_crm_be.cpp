// The transaction engine's back end under load: transactions per second
// through a real back-end ACP, against the journal's own flush rate for the
// same records measured in the same run.
//
// Two nodes, each in its own network namespace on a private bridge with its
// port daemon: cbr0 the router, whose ACP runs the tests' scripted router
// (tests/e2e/e2e_crm_router.cpp, the driver role "acp" of the end-to-end
// test program, --crm-router) in its load mode, and cbb0 the back end, its
// journal a real file (the journal command "create"), with 1 and then 16
// test servers (tools/zeb_test_server) on partition PRT1.  Each transaction
// is an enq of kSize bytes and a vote request; the back end journals the
// ENQ record, delivers it, takes the server's reply and accept, writes and
// flushes the VOTE record and votes; the router forgets the transaction on
// the vote.  The router reports transactions per second; the back end's ACP
// counts its journal writes (--count-flushes).
//
// The figure and its target: transactions per journal write, from the
// transactions the router completed and the writes the back end's ACP
// counted over the same load (the grouping of votes into one flush); at 16
// servers at least 8.  Against it, interleaved round by round, the
// journal's own rate for the same records: a process of this program on a
// journal of the same kind (same file system, created by
// jnl_create_journal) writes per transaction an ENQ record of
// 100 + 16 + kSize + 1 bytes and a VOTE record of 100 + 44 bytes, flushes
// and waits for the flush, and deletes the entry: one flush per transaction,
// the rate of a back end that never groups.  The ratio of the back end's
// transactions per second to that rate is printed with each case.
//
// Roles (ZEB_BENCH_ROLE): none, the parent; "jnlrate", the baseline process
// (ZEB_BENCH_SECS seconds of transactions; prints "JNL-RATE tps=..").
#include "bench_acp.h"
#include "bench_common.h"
#include "tests/common/private_node.h"
#include "tests/common/testnode.h"

#include "crm/crm.h"
#include "jnl/jnl.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *cbe__fac = "BENCHFAC";
constexpr uint32_t kSize = 200;          // bytes of each transaction's message
constexpr uint32_t kJournalBlocks = 20000;
constexpr size_t TR = 0, BE = 1;

// ---- the baseline process ------------------------------------------------------

jnl_channel_t cbe__chan;
int32_t cbe__done_ticket;

void cbe__on_flush(uint32_t, uint32_t, void *data, uint32_t len)
{
    jnl_flushmsg_t m;
    if (data == nullptr || len < sizeof m)
        return;
    std::memcpy(&m, data, sizeof m);
    if (m.channel == cbe__chan && m.ticket_nr > cbe__done_ticket)
        cbe__done_ticket = m.ticket_nr;
}

int cbe__jnlrate()
{
    double secs = 2;
    if (const char *e = std::getenv("ZEB_BENCH_SECS"); e != nullptr && std::atof(e) > 0)
        secs = std::atof(e);
    char tmpl[] = "/tmp/zeb_bench_crmjnl_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl, why;
    if (!zeb_test_private_node_name(dir, &why)) {
        std::printf("JNL-RATE failed %s\n", why.c_str());
        return 1;
    }
    setenv("ZEB_DIRECTORY", dir.c_str(), 1);
    env_set_process_role(env_role_acp);
    knl_glo_lock();
    env_all_first_calls();
    jnl_startup();
    (void)evt_listen_ex(0, 0, cbe__on_flush, "bench flush");
    jnl_all_disks_description_t req;
    std::memset(&req, 0, sizeof req);
    char disk[256] = {};
    if (!zeb_sts_ok(jnl_get_default_disk_name(disk, sizeof disk)) ||
        std::strlen(disk) >= sizeof req.dskdsc[0].dde_disk_name)
        return 1;
    req.nr_disks = 1;
    std::memcpy(req.dskdsc[0].dde_disk_name, disk, std::strlen(disk));
    req.dskdsc[0].dde_disk_name_length = (uint32_t)std::strlen(disk);
    req.dskdsc[0].dde_desi_nr_blox = kJournalBlocks;
    req.dskdsc[0].dde_maxi_nr_blox = kJournalBlocks;
    int rc = 1;
    if (zeb_sts_ok(jnl_create_journal(&req)) && zeb_sts_ok(jnl_open_journal(nullptr, 0, 1, &cbe__chan, 0))) {
        std::vector<uint8_t> enq(CRM_JNL_HDR_LEN + 16 + kSize + 1, 0x11), vote(CRM_JNL_HDR_LEN + 44, 0x22);
        uint64_t txs = 0;
        bool failed = false;
        double t0 = zeb_bench_now(), t = t0;
        while (!failed && (t = zeb_bench_now()) - t0 < secs) {
            jnl_je_id_t id = {0, 0};
            jnl_piece_t pe[2] = {{(uint32_t)enq.size(), enq.data()}, {0, nullptr}};
            jnl_piece_t pv[2] = {{(uint32_t)vote.size(), vote.data()}, {0, nullptr}};
            jnl_ticket_t tk = 0;
            zeb_status_t s1 = jnl_write_record(cbe__chan, &id, CRM_JRC_ENQ, pe);
            zeb_status_t s2 = zeb_sts_ok(s1) ? jnl_write_record(cbe__chan, &id, CRM_JRC_VOTE, pv) : s1;
            zeb_status_t s3 = zeb_sts_ok(s2) ? jnl_flush_to_disk(cbe__chan, &tk) : s2;
            // A journal that fills (deleted entries come back only as its
            // segments wrap) ends the measurement: the rate so far stands.
            if (zeb_sts_same(s3, ZEB_STS_JOUFILFUL) && txs >= 100)
                break;
            failed = !zeb_sts_ok(s3);
            if (failed)
                std::printf("JNL-RATE status %08x after %llu\n", (unsigned)s3, (unsigned long long)txs);
            while (!failed && cbe__done_ticket < tk) {
                (void)tim_dispatch();
                (void)evt_dispatch_all();
            }
            // The entry goes, as a forgotten transaction's does; the space
            // is reused.
            if (!failed)
                (void)jnl_delete_records(cbe__chan, &id, 0);
            txs++;
        }
        if (!failed) {
            std::printf("JNL-RATE tps=%.2f txs=%llu secs=%.3f\n", (double)txs / (t - t0), (unsigned long long)txs,
                        t - t0);
            rc = 0;
        } else {
            std::printf("JNL-RATE failed journal\n");
        }
        (void)jnl_close_journal(cbe__chan);
        (void)evt_dispatch_all();
    } else {
        std::printf("JNL-RATE failed create\n");
    }
    std::fflush(stdout);
    env_run_last_calls();
    knl_glo_unlock();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}

// ---- the parent ----------------------------------------------------------------

bench_acp_nodes_t cbe__g;
std::string cbe__script;

std::string cbe__out(size_t node, const std::string &tag)
{
    return bench_acp_out(cbe__g, node, tag);
}

bool cbe__setup(std::string *why)
{
    cbe__g.names = {"cbr0", "cbb0"};
    cbe__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1"};
    if (!bench_acp_make_nodes(&cbe__g, "bench_crm", "zc", false, why) || !bench_acp_start_nodes(&cbe__g, true, why) ||
        !bench_acp_run_child(&cbe__g, BE, "create", "jam-jnl-cmd", {"create"}, why))
        return false;
    const std::vector<std::string> common = {"--relink", "--no-callout", "--facility", cbe__fac,
                                             "--node",   "cbr0:T",       "--node",     "cbb0:B"};
    std::vector<std::string> be = {"--count-flushes"};
    be.insert(be.end(), common.begin(), common.end());
    cbe__script = cbe__g.roots[TR] + "/out/router.script";
    std::ofstream(cbe__script) << "be cbb0\n";
    std::vector<std::string> tr = {"--crm-router", cbe__script};
    tr.insert(tr.end(), common.begin(), common.end());
    if (bench_acp_start_driver(&cbe__g, BE, be, "acp", why) < 0)
        return false;
    if (bench_acp_spawn(&cbe__g, TR, {}, "acp", "acp", tr) < 0 ||
        !bench_acp_wait([&] { return cbe__out(TR, "acp").find("E2E-RESULT linked=cbb0") != std::string::npos; },
                        90)) {
        *why = "the router did not link to the back end: " + cbe__out(TR, "acp");
        return false;
    }
    return true;
}

// Starts servers until n run on PRT1; the first waits for the router to
// know the key range.
bool cbe__servers(size_t n, size_t *running, std::string *why)
{
    for (; *running < n; (*running)++)
        if (bench_acp_server(&cbe__g, BE, cbe__fac, "PRT1", 100, 199, {"--reply-size", "16"},
                             "server" + std::to_string(*running), true, why) < 0)
            return false;
    if (cbe__out(TR, "acp").find("E2E-RESULT kr=PRT1") == std::string::npos) {
        std::ofstream(cbe__script, std::ios::app) << "kr PRT1\n";
        if (!bench_acp_wait([&] { return cbe__out(TR, "acp").find("E2E-RESULT kr=PRT1") != std::string::npos; }, 90)) {
            *why = "the router never learnt PRT1's key range";
            return false;
        }
    }
    return true;
}

// The baseline: transactions per second of the journal alone.
double cbe__baseline(const std::string &self)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0)
            envs.emplace_back(*e);
    envs.push_back("ZEB_BENCH_ROLE=jnlrate");
    std::string out = cbe__g.roots[BE] + "/out/jnlrate.txt";
    pid_t p = zeb_testnode_spawn({self}, envs, out, -1);
    int st = 0;
    if (p < 0 || !zeb_testnode_reap(p, true, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    std::string v = bench_acp_last(bench_acp_read_file(out), "tps");
    return v.empty() ? -1 : std::atof(v.c_str());
}

struct cbe__load_t {
    double tps = -1;
    double tx_per_write = 0;
    std::string line;
};

// One load of n transactions, conc in flight, through the router.
cbe__load_t cbe__load(uint32_t n, uint32_t conc)
{
    cbe__load_t r;
    std::string before = cbe__out(TR, "acp");
    size_t loads = bench_acp_count(before, "E2E-RESULT load=");
    // The back end's write count settles before and after the load.
    usleep(1200000);
    std::string f0 = bench_acp_last(cbe__out(BE, "acp"), "E2E-RESULT flushes");
    std::ofstream(cbe__script, std::ios::app)
        << "load " << n << " " << conc << " " << kSize << " PRT1\n";
    if (!bench_acp_wait([&] { return bench_acp_count(cbe__out(TR, "acp"), "E2E-RESULT load=") > loads; }, 300))
        return r;
    usleep(1200000);
    std::string f1 = bench_acp_last(cbe__out(BE, "acp"), "E2E-RESULT flushes");
    std::string o = cbe__out(TR, "acp");
    size_t at = o.rfind("E2E-RESULT load=");
    r.line = o.substr(at + 11, o.find('\n', at) - at - 11);
    std::string done = bench_acp_last(r.line, "done"), aborted = bench_acp_last(r.line, "aborted");
    if (done != std::to_string(n) || aborted != "0")
        return r;
    r.tps = std::atof(bench_acp_last(r.line, "tps").c_str());
    uint64_t writes = std::strtoull(f1.c_str(), nullptr, 10) - std::strtoull(f0.c_str(), nullptr, 10);
    r.tx_per_write = writes > 0 ? (double)n / (double)writes : 0;
    return r;
}

int cbe__parent()
{
    if (!bench_acp_program(&cbe__g, "crm_be_tx_per_flush_16", {"/zeb", "/zeb_test_server", "/tests/test_e2e"}))
        return 1;
    const std::string self = cbe__g.self;
    std::string why;
    int rounds = 5;
    if (const char *e = std::getenv("ZEB_BENCH_ROUNDS"); e != nullptr && std::atoi(e) > 0)
        rounds = std::atoi(e);
    bool ok_all = cbe__setup(&why);
    size_t running = 0;
    struct case_t {
        size_t servers;
        uint32_t n, conc;
        double target; // 0: none
    };
    const case_t cases[] = {{1, 300, 4, 0}, {16, 3000, 64, 8}};
    for (const case_t &c : cases) {
        if (!ok_all)
            break;
        std::string name = "crm_be_tx_per_flush_" + std::to_string(c.servers);
        if (!cbe__servers(c.servers, &running, &why)) {
            ok_all = false;
            break;
        }
        (void)cbe__load(c.n / 4, c.conc); // warm-up
        std::vector<double> ratios, vs_jnl, tps, base;
        for (int k = 0; k < rounds && ok_all; k++) {
            double b = -1;
            cbe__load_t s;
            if (k % 2 == 0) {
                b = cbe__baseline(self);
                s = cbe__load(c.n, c.conc);
            } else {
                s = cbe__load(c.n, c.conc);
                b = cbe__baseline(self);
            }
            if (b <= 0 || s.tps <= 0) {
                why = b <= 0 ? "the journal baseline failed" : "the load failed: " + s.line;
                ok_all = false;
                break;
            }
            std::printf("  %s round %d: %s; journal alone %.1f tx/s; back end %.2f tx per journal write\n",
                        name.c_str(), k, s.line.c_str(), b, s.tx_per_write);
            std::fflush(stdout);
            ratios.push_back(s.tx_per_write);
            vs_jnl.push_back(s.tps / b);
            tps.push_back(s.tps);
            base.push_back(b);
        }
        if (!ok_all)
            break;
        double med = zeb_bench__median(ratios);
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  %s: %zu servers, %u in flight: %.1f tx/s, journal alone (one flush per transaction) %.1f "
                    "tx/s, ratio %.2f (medians)\n",
                    name.c_str(), c.servers, c.conc, zeb_bench__median(tps), zeb_bench__median(base),
                    zeb_bench__median(vs_jnl));
        if (c.target <= 0) {
            std::printf("  %s: %.2f tx per journal write (spread %.2f..%.2f), no target\n", name.c_str(), med, *lo,
                        *hi);
            std::fflush(stdout);
            continue;
        }
        bool ok = med >= c.target;
        std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f), target >= %.2f: %s\n", name.c_str(), med, *lo,
                    *hi, c.target, ok ? "ok" : "MISSED");
        std::fflush(stdout);
        if (!ok)
            zeb_bench_failures++;
    }
    if (!ok_all) {
        return bench_acp_fail_nodes(&cbe__g, "crm_be_tx_per_flush_16", why, false);
    }
    bench_acp_teardown_nodes(&cbe__g);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role != nullptr && std::strcmp(role, "jnlrate") == 0)
        return cbe__jnlrate();
    return cbe__parent();
}
