// Broadcast fan-out: user events per second from one client to 16
// subscribed channels on two back ends, against the same events carried
// once over the same links to one channel.
//
// Four nodes, each in its own network namespace on a private bridge with
// its port daemon, the ACP driver built without fault-injection points
// (bench/driver) on each: bffe the front end, bftr the router, bfb1 and
// bfb2 the back ends, each with its own journal.  On bfb1 eight test
// servers of PRT1 (keys 100-199), on bfb2 eight of PRT2 (keys 300-399),
// one channel each, all subscribed to user event 12; one more server of
// PRT1 on bfb1 subscribed to user event 13 alone.
//
// Subject: a test client on bffe broadcasts N events 12 (recipient "*",
// 8 data bytes; ZEB_BENCH_BRM_EVENTS, 20000 by default) back to back: each
// goes as one link message to the router, which sends one to each back
// end, which hands it to its eight channels.  Time from the client's
// channel being open (its "open" line) to the moment every one of the 16
// channels has printed its N events (polled every 10 ms); events/s = N /
// that time.
//
// Baseline, same nodes, same run, rounds alternating which side goes
// first: the same client broadcasts N events 13, which the router sends
// as one link message to bfb1 only, delivered to one channel: the one-way
// link-message rate of this path (front end -> router -> back end) with
// the least delivery work behind it.  The raw link rate between two ACPs
// alone is bench_nio's subject.
//
//   brm_fanout_16: subject events/s / baseline events/s; target >= 0.5
//     (the fan-out to 16 channels on two back ends keeps at least half
//     the rate of a single delivery).
//
// An event a back end drops for a full channel queue never arrives: a side
// waits at most 5 s after its deliveries stop, and then counts the events
// that reached every channel (the losses are printed with the round).
#include "bench_acp.h"
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *bf__fac = "BENCHFAC";
constexpr const char *bf__name = "brm_fanout_16";
constexpr size_t FE = 0, BE1 = 2, BE2 = 3;
constexpr int kPerBackEnd = 8;
constexpr int kFanEvt = 12, kOneEvt = 13;

bench_acp_nodes_t bf__g;
int bf__spawned;

// A server's output read as it grows: the event lines of one event number.
struct bf__reader_t {
    size_t node = 0;
    std::string tag;
    std::string pattern; // "evt=E kind=user"
    std::streamoff offset = 0;
    std::string partial; // the last line, not complete yet
    uint64_t count = 0;
};

bf__reader_t bf__reader(size_t node, const std::string &tag, int evt)
{
    bf__reader_t r;
    r.node = node;
    r.tag = tag;
    r.pattern = "evt=" + std::to_string(evt) + " kind=user";
    return r;
}

void bf__advance(bf__reader_t *r)
{
    std::ifstream f(bf__g.roots[r->node] + "/out/" + r->tag + ".txt", std::ios::binary);
    if (!f)
        return;
    f.seekg(r->offset);
    std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    r->offset += (std::streamoff)chunk.size();
    r->partial += chunk;
    size_t start = 0;
    for (size_t nl; (nl = r->partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = r->partial.substr(start, nl - start);
        if (line.rfind("ZTS event ", 0) == 0 && line.find(r->pattern) != std::string::npos)
            r->count++;
    }
    r->partial.erase(0, start);
}

struct bf__side_t {
    int evt = 0;
    std::vector<bf__reader_t> readers;
};

bf__side_t bf__fan, bf__one;

// The fewest events any channel of the side has received.
uint64_t bf__min(bf__side_t *s)
{
    uint64_t m = UINT64_MAX;
    for (bf__reader_t &r : s->readers) {
        bf__advance(&r);
        m = std::min(m, r.count);
    }
    return m;
}

uint64_t bf__sum(const bf__side_t &s)
{
    uint64_t n = 0;
    for (const bf__reader_t &r : s.readers)
        n += r.count;
    return n;
}

// A client on the front end broadcasting n events evt; its tag.
std::string bf__client(int evt, uint64_t n, pid_t *pid)
{
    std::string tag = "client" + std::to_string(bf__spawned++);
    std::vector<std::string> cmd = {bf__g.top + "/zeb_test_client", "--facility", bf__fac, "--count", "0",
                                    "--broadcast", std::to_string(evt), "--broadcast-count", std::to_string(n),
                                    "--broadcast-to", "*", "--broadcast-size", "8"};
    *pid = bench_acp_spawn(&bf__g, FE, cmd, tag);
    return tag;
}

struct bf__run_t {
    double rate = -1; // events per second
    uint64_t lost = 0;
    std::string why;
};

// One side's measurement: n broadcasts of its event.
bf__run_t bf__run(bf__side_t *s, uint64_t n)
{
    bf__run_t r;
    const uint64_t base = bf__min(s), sum0 = bf__sum(*s);
    pid_t pid = -1;
    const std::string tag = bf__client(s->evt, n, &pid);
    if (pid < 0) {
        r.why = "cannot start the client";
        return r;
    }
    double t0 = -1;
    if (!bench_acp_wait(
            [&] {
                if (bench_acp_out(bf__g, FE, tag).find("ZTC open") == std::string::npos)
                    return false;
                t0 = bench_acp_wall();
                return true;
            },
            60, 1000)) {
        r.why = "the client did not open: " + bench_acp_out(bf__g, FE, tag);
        bench_acp_kill(&bf__g, pid);
        return r;
    }
    double t_last = t0;
    uint64_t last_sum = sum0;
    bool all = false;
    (void)bench_acp_wait(
        [&] {
            const uint64_t m = bf__min(s), sum = bf__sum(*s);
            const double now = bench_acp_wall();
            if (sum != last_sum) {
                last_sum = sum;
                t_last = now;
            }
            if (m - base >= n) {
                all = true;
                return true;
            }
            // Deliveries stopped: what was lost stays lost.
            return now - t_last > 5 && bench_acp_out(bf__g, FE, tag).find("ZTC broadcasts sent=") != std::string::npos;
        },
        300, 10000);
    (void)bench_acp_wait(
        [&] { return bench_acp_out(bf__g, FE, tag).find("ZTC broadcasts sent=") != std::string::npos; }, 60);
    const std::string out = bench_acp_out(bf__g, FE, tag);
    if (out.find("errors=0") == std::string::npos) {
        r.why = "the client's broadcasts failed: " + out;
        bench_acp_kill(&bf__g, pid);
        return r;
    }
    (void)bench_acp_exit_ok(pid, 30);
    const uint64_t got = bf__min(s) - base;
    r.lost = (uint64_t)s->readers.size() * n - (bf__sum(*s) - sum0);
    if (got == 0 || t_last <= t0) {
        r.why = "no event reached every channel";
        return r;
    }
    r.rate = (double)(all ? n : got) / (t_last - t0);
    return r;
}

bool bf__servers(std::string *why)
{
    const std::vector<std::string> fan = {"--user-events", std::to_string(kFanEvt), "--quiet"};
    for (int k = 0; k < kPerBackEnd; k++) {
        const std::string t1 = "fan1_" + std::to_string(k), t2 = "fan2_" + std::to_string(k);
        if (bench_acp_server(&bf__g, BE1, bf__fac, "PRT1", 100, 199, fan, t1, true, why) < 0 ||
            bench_acp_server(&bf__g, BE2, bf__fac, "PRT2", 300, 399, fan, t2, true, why) < 0)
            return false;
        bf__fan.readers.push_back(bf__reader(BE1, t1, kFanEvt));
        bf__fan.readers.push_back(bf__reader(BE2, t2, kFanEvt));
    }
    if (bench_acp_server(&bf__g, BE1, bf__fac, "PRT1", 100, 199,
                         {"--user-events", std::to_string(kOneEvt), "--quiet"}, "one", true, why) < 0)
        return false;
    bf__one.readers.push_back(bf__reader(BE1, "one", kOneEvt));
    bf__fan.evt = kFanEvt;
    bf__one.evt = kOneEvt;
    // The back ends tell the router their subscriptions once their
    // partitions are active: broadcast one of each until every channel
    // has heard both sides' events.
    const double until = bench_acp_wall() + 120;
    while (bench_acp_wall() < until && !bench_acp_g_stop) {
        for (int evt : {kFanEvt, kOneEvt}) {
            pid_t p = -1;
            (void)bf__client(evt, 1, &p);
            if (p > 0)
                (void)bench_acp_exit_ok(p, 30);
        }
        if (bench_acp_wait([&] { return bf__min(&bf__fan) > 0 && bf__min(&bf__one) > 0; }, 3))
            return true;
    }
    *why = "the subscribed channels did not all hear a broadcast";
    return false;
}

int bf__parent()
{
    bf__g.names = {"bffe", "bftr", "bfb1", "bfb2"};
    bf__g.env = {"ZEB_NCF_RECONNECT_RETRY_SECS=2", "ZEB_NCF_RECONNECT_COLLISION_SECS=1", "ZEB_FE_SEARCH_RETRY_SECS=1",
                 "ZEB_NCF_NEWTR_NOTICE_SECS=1"};
    if (!bench_acp_program(&bf__g, bf__name,
                           {"/zeb", "/zeb_test_server", "/zeb_test_client", "/tests/test_e2e", "/bench/zeb_bench_acp"}))
        return 1;
    bf__g.driver = bench_acp_driver_program(bf__g);
    const uint64_t n = bench_acp_setting("ZEB_BENCH_BRM_EVENTS", 20000);
    const int rounds = (int)bench_acp_setting("ZEB_BENCH_ROUNDS", 7);
    std::string why;
    std::vector<pid_t> acps;
    bool ok = bench_acp_make_nodes(&bf__g, "bench_brm", "zf", false, &why) &&
              bench_acp_start_nodes(&bf__g, true, &why) &&
              bench_acp_start_facility(&bf__g, bf__fac, "FTBB", {}, &acps, &why) && bf__servers(&why);
    // Warm-up: one run of each side.
    for (bf__side_t *s : {&bf__fan, &bf__one}) {
        if (!ok)
            break;
        bf__run_t w = bf__run(s, n / 5 + 1);
        ok = w.rate > 0;
        why = "warm-up: " + w.why;
    }
    std::vector<double> ratios, fan, one;
    for (int k = 0; ok && k < rounds; k++) {
        bf__run_t f, o;
        if (k % 2 == 0) {
            f = bf__run(&bf__fan, n);
            o = f.rate > 0 ? bf__run(&bf__one, n) : o;
        } else {
            o = bf__run(&bf__one, n);
            f = o.rate > 0 ? bf__run(&bf__fan, n) : f;
        }
        if (f.rate <= 0 || o.rate <= 0) {
            why = f.rate <= 0 ? "fan-out: " + f.why : "single channel: " + o.why;
            ok = false;
            break;
        }
        std::printf("  round %d: 16 channels %.0f events/s (%llu of %llu deliveries lost), one channel %.0f "
                    "events/s (%llu lost)\n",
                    k, f.rate, (unsigned long long)f.lost,
                    (unsigned long long)bf__fan.readers.size() * (unsigned long long)n, o.rate,
                    (unsigned long long)o.lost);
        std::fflush(stdout);
        ratios.push_back(f.rate / o.rate);
        fan.push_back(f.rate);
        one.push_back(o.rate);
    }
    if (!ok)
        return bench_acp_fail_nodes(&bf__g, bf__name, why, false);
    bench_acp_teardown_nodes(&bf__g);
    std::printf("  %llu events a side: 16 channels on two back ends %.0f events/s, one channel %.0f events/s "
                "(medians of %d rounds)\n",
                (unsigned long long)n, zeb_bench__median(fan), zeb_bench__median(one), rounds);
    bench_acp_summary(bf__name, ratios, 0.5, ZEB_BENCH_SPEED);
    return zeb_bench_exit();
}

} // namespace

int main()
{
    return bf__parent();
}
