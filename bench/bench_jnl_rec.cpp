// The journal's record path against raw file I/O of the same bytes, in the
// same run, on the same file system:
//
//   jnl_rec_flush_<n> (n = 1, 16): a turn of the event loop in which n
//     writers each write a 200-byte record and ask for a flush; the turn ends
//     when the flush event covering every ticket has arrived.  Baseline: the
//     same disk writes, replayed raw: every pwrite the journal made in that
//     turn (the program records them, see pwrite below) is made again, same
//     length, same offset, to a file of the same size opened O_DSYNC in the
//     same directory.  A turn that fills a segment writes the segment's last
//     blocks and then the flushed blocks of the next: two writes on both
//     sides.  Each round interleaves the two sides turn by turn (the order
//     alternating) and compares their median turn times, as bench_jnl does:
//     a synchronous disk write is too uneven for whole samples.  Speed
//     target: at least 0.9.  Records per flush are printed.
//   jnl_open_scan: opening (and closing) a journal of 100,000 records, that
//     is its open-time scan, against reading the same file sequentially in
//     16 KB pieces.  Cost target: at most 2.
#include "bench_common.h"

#include "jnl/jnl.h"
#include "tests/common/private_node.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The disk writes of the journal's turn, as (offset, length): this program's
// pwrite stands in for the C library's (the library is linked in statically,
// so its journal writes come here), records while a turn is being recorded,
// and passes every call on to the system unchanged.
struct bench__write_t {
    off_t off;
    size_t len;
};
bool bench__recording;
std::vector<bench__write_t> bench__writes;
} // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    if (bench__recording)
        bench__writes.push_back({off, n});
    return (ssize_t)syscall(SYS_pwrite64, fd, buf, n, off);
}

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kRecord = 200;
constexpr uint32_t kJournalBlocks = 56000; // 1750 segments
constexpr int kTurns = 100;                // turns per side per round
constexpr uint32_t kScanRecords = 100000;

jnl_channel_t bench__chan;
int32_t bench__event_ticket;
uint64_t bench__events;

void bench__on_flush(uint32_t, uint32_t, void *data, uint32_t len)
{
    jnl_flushmsg_t m;
    if (data == nullptr || len < sizeof m)
        return;
    std::memcpy(&m, data, sizeof m);
    if (m.channel != bench__chan)
        return;
    bench__events++;
    if (m.ticket_nr > bench__event_ticket)
        bench__event_ticket = m.ticket_nr;
}

uint64_t bench__records;
std::vector<uint8_t> bench__data(kRecord, 0xA5);

// One turn of n writers; false on a journal error.
bool bench__turn(int n)
{
    jnl_ticket_t last = 0;
    for (int w = 0; w < n; w++) {
        jnl_je_id_t id = {0, 0};
        jnl_piece_t p[2] = {{kRecord, bench__data.data()}, {0, nullptr}};
        if (!zeb_sts_ok(jnl_write_record(bench__chan, &id, 1, p)))
            return false;
        bench__records++;
        jnl_ticket_t t = 0;
        zeb_status_t s = jnl_flush_to_disk(bench__chan, &t);
        if (!zeb_sts_ok(s))
            return false;
        last = t;
    }
    for (int spins = 0; bench__event_ticket < last; spins++) {
        (void)tim_dispatch();
        (void)evt_dispatch_all();
        if (spins > 1000000)
            return false;
    }
    return true;
}

struct raw_t {
    int fd = -1;
    std::vector<uint8_t> buf;
    // Makes the given writes again, one pwrite each; their total time.
    double replay(const std::vector<bench__write_t> &w)
    {
        double total = 0;
        for (const bench__write_t &x : w) {
            if (buf.size() < x.len)
                buf.resize(x.len, 0x5A);
            double t0 = zeb_bench_now();
            if (pwrite(fd, buf.data(), x.len, x.off) != (ssize_t)x.len)
                return -1;
            total += zeb_bench_now() - t0;
        }
        return total;
    }
};

double bench__median(std::vector<double> v)
{
    return zeb_bench__median(std::move(v));
}

void bench__flush_case(int n, raw_t &raw)
{
    char name[64];
    std::snprintf(name, sizeof name, "jnl_rec_flush_%d", n);
    int rounds = 11;
    if (const char *r = std::getenv("ZEB_BENCH_ROUNDS"); r != nullptr && std::atoi(r) > 0)
        rounds = std::atoi(r);
    // Warm up: a few turns of the journal, so that its buffers exist; the
    // last one's writes are the first a baseline that goes first replays.
    std::vector<bench__write_t> last;
    for (int i = 0; i < 5; i++) {
        bench__writes.clear();
        bench__recording = true;
        bool ok = bench__turn(n);
        bench__recording = false;
        if (!ok) {
            zeb_bench_fail(name, "the journal refused a write or a flush");
            return;
        }
        last = bench__writes;
    }
    std::vector<double> ratios, subj_med, base_med;
    uint64_t events0 = bench__events, recs0 = bench__records, blocks_total = 0, calls_total = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<double> ts, tb;
        for (int i = 0; i < kTurns; i++) {
            bool base_first = (i + r) % 2 == 1;
            if (base_first) {
                double b = raw.replay(last);
                if (b < 0)
                    return zeb_bench_fail(name, "the raw write failed");
                tb.push_back(b);
            }
            bench__writes.clear();
            bench__recording = true;
            double t0 = zeb_bench_now();
            bool ok = bench__turn(n);
            double t1 = zeb_bench_now();
            bench__recording = false;
            if (!ok)
                return zeb_bench_fail(name, "the journal refused a write or a flush");
            ts.push_back(t1 - t0);
            last = bench__writes;
            calls_total += last.size();
            for (const bench__write_t &w : last)
                blocks_total += w.len / kBlock;
            if (!base_first) {
                double b = raw.replay(last);
                if (b < 0)
                    return zeb_bench_fail(name, "the raw write failed");
                tb.push_back(b);
            }
        }
        double ms = bench__median(ts), mb = bench__median(tb);
        subj_med.push_back(ms);
        base_med.push_back(mb);
        ratios.push_back(mb / ms);
    }
    uint64_t flushes = bench__events - events0, recs = bench__records - recs0;
    double med = bench__median(ratios);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    bool ok = med >= 0.9;
    std::printf("  %s: baseline %.4g us/turn, subject %.4g us/turn (medians; %d rounds of %d turns); "
                "%.2f records per flush, %.2f blocks per flush, %.2f disk writes per turn (both sides)\n",
                name, bench__median(base_med) * 1e6, bench__median(subj_med) * 1e6, rounds, kTurns,
                flushes ? (double)recs / (double)flushes : 0.0, flushes ? (double)blocks_total / (double)flushes : 0.0,
                (double)calls_total / (double)(rounds * kTurns));
    std::printf("BENCH %s: ratio median %.2f (spread %.2f..%.2f), target >= 0.90: %s\n", name, med, *lo, *hi,
                ok ? "ok" : "MISSED");
    std::fflush(stdout);
    if (!ok)
        zeb_bench_failures++;
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/zeb_bench_jnlrec_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    std::string why;
    if (!zeb_test_private_node_name(dir, &why)) {
        zeb_bench_fail("jnl_rec_flush_1", why.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    setenv("ZEB_DIRECTORY", dir.c_str(), 1);
    env_set_process_role(env_role_acp);
    knl_glo_lock();
    env_all_first_calls();
    jnl_startup();
    (void)evt_listen_ex(0, 0, bench__on_flush, "bench flush");

    jnl_all_disks_description_t req;
    std::memset(&req, 0, sizeof req);
    char disk[256] = {};
    if (!zeb_sts_ok(jnl_get_default_disk_name(disk, sizeof disk)))
        return 1;
    req.nr_disks = 1;
    if (std::strlen(disk) >= sizeof req.dskdsc[0].dde_disk_name) {
        zeb_bench_fail("jnl_rec_flush_1", "the journal disk's name is too long");
        return 1;
    }
    std::memcpy(req.dskdsc[0].dde_disk_name, disk, std::strlen(disk));
    req.dskdsc[0].dde_disk_name_length = (uint32_t)std::strlen(disk);
    req.dskdsc[0].dde_desi_nr_blox = kJournalBlocks;
    req.dskdsc[0].dde_maxi_nr_blox = kJournalBlocks;
    if (!zeb_sts_ok(jnl_create_journal(&req)) || !zeb_sts_ok(jnl_open_journal(nullptr, 0, 1, &bench__chan, 0))) {
        zeb_bench_fail("jnl_rec_flush_1", "cannot create or open the journal");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::string jpath;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir + "/disks"))
        if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
            jpath = e.path().string();

    // The raw file: same size, same directory, written through once as the
    // journal's was when it was formatted.
    raw_t raw;
    std::string rpath = std::filesystem::path(jpath).parent_path().string() + "/raw";
    raw.fd = open(rpath.c_str(), O_CREAT | O_RDWR | O_DSYNC | O_CLOEXEC, 0600);
    {
        std::vector<uint8_t> z(16384, 0);
        for (uint64_t off = 0; off < (uint64_t)(kJournalBlocks + 1) * kBlock; off += z.size())
            if (raw.fd < 0 || pwrite(raw.fd, z.data(), z.size(), (off_t)off) != (ssize_t)z.size())
                return 1;
    }

    // ZEB_BENCH_ONLY=jnl_open_scan skips the flush cases (for profiling the
    // scan alone; the journal is then filled by the loop below only).
    const char *only = std::getenv("ZEB_BENCH_ONLY");
    bool flush_cases = only == nullptr || std::strncmp(only, "jnl_rec_flush", 13) == 0;
    if (flush_cases) {
        bench__flush_case(1, raw);
        bench__flush_case(16, raw);
    }
    close(raw.fd);
    unlink(rpath.c_str());

    // Fill the journal up to 100,000 records, flushing every 1000.
    while (bench__records < kScanRecords) {
        jnl_je_id_t id = {0, 0};
        jnl_piece_t p[2] = {{kRecord, bench__data.data()}, {0, nullptr}};
        if (!zeb_sts_ok(jnl_write_record(bench__chan, &id, 1, p)))
            break;
        if (++bench__records % 1000 == 0 || bench__records == kScanRecords) {
            jnl_ticket_t t;
            (void)jnl_flush_to_disk(bench__chan, &t);
            while (bench__event_ticket < t) {
                (void)tim_dispatch();
                (void)evt_dispatch_all();
            }
        }
    }
    (void)jnl_close_journal(bench__chan);
    bench__chan = nullptr;
    (void)evt_dispatch_all();
    if (only != nullptr && std::strcmp(only, "jnl_open_scan") != 0) {
        // the scan case was not asked for
    } else if (bench__records < kScanRecords) {
        zeb_bench_fail("jnl_open_scan", "the journal filled before 100,000 records");
    } else {
        uint64_t found = 0;
        static const zeb_bench_case_t scan = {"jnl_open_scan", ZEB_BENCH_COST, 2.0, 11, 0.3};
        std::vector<uint8_t> buf(16384);
        zeb_bench_compare(
            scan,
            [&](uint64_t n) {
                double t0 = zeb_bench_now();
                for (uint64_t i = 0; i < n; i++) {
                    int fd = open(jpath.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0)
                        return -1.0;
                    uint64_t sum = 0;
                    ssize_t r;
                    while ((r = read(fd, buf.data(), buf.size())) > 0)
                        sum += buf[(size_t)r / 2];
                    zeb_bench_keep(sum);
                    close(fd);
                }
                return zeb_bench_now() - t0;
            },
            [&](uint64_t n) {
                double t0 = zeb_bench_now();
                for (uint64_t i = 0; i < n; i++) {
                    jnl_channel_t ch = nullptr;
                    if (!zeb_sts_ok(jnl_open_journal(nullptr, 0, 1, &ch, 0)))
                        return -1.0;
                    if (i == 0 && found == 0) {
                        uint32_t mx, tot, used;
                        (void)jnl_get_usage(ch, &mx, &tot, &used);
                        uint32_t ctx = 0, len, cls;
                        jnl_je_id_t id;
                        uint16_t nr;
                        int32_t ver;
                        jnl_piece_t none[1] = {{0, nullptr}};
                        while (zeb_sts_ok(jnl_read_next_record(ch, &ctx, &id, &nr, 0, none, &len, &cls, &ver)))
                            found++;
                    }
                    (void)jnl_close_journal(ch);
                    (void)evt_dispatch_all();
                }
                return zeb_bench_now() - t0;
            });
        std::printf("  jnl_open_scan: %" PRIu64 " records found by the scan, file of %" PRIu64 " bytes\n", found,
                    (uint64_t)std::filesystem::file_size(jpath));
        if (found != kScanRecords) {
            std::printf("BENCH jnl_open_scan: FAILED (the scan found %" PRIu64 " records)\n", found);
            zeb_bench_failures++;
        }
    }
    std::filesystem::remove_all(dir);
    return zeb_bench_exit();
}
