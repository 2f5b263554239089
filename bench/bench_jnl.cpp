// Journal block writes through the journal-file layer against raw
// write-through writes of the same blocks, in the same run:
//   - subject: knl_jnl_runtime_write of each write with a completion routine
//     and a flush block from knl_jnl_alloc_flush_block, then one dispatch of
//     the events that runs the routine (as the journal's event loop would);
//   - baseline: pwrite of the same bytes at the same offsets to a file of
//     the same size, opened O_DSYNC, in the same directory.
// Each round interleaves the two sides write by write; the ratio
// subject/baseline of the median write rates is printed as median and
// spread (min .. max) per write size, with the fdatasync floor (one
// 512-byte write, then fdatasync) measured in the same run.
#include "knl/knl_jnl.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using clk = std::chrono::steady_clock;

constexpr uint32_t kFileBlocks = 256; // data blocks of each file
constexpr int kWrites = 200;          // writes per side per round
constexpr int kRounds = 11;
constexpr double kTarget = 0.9;       // journal write rate / raw O_DSYNC rate

double seconds_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

uint64_t g_completed;
void on_done(void *)
{
    g_completed++;
}

// One write of each side; returns the seconds it took.
double subject_write(knl_jnlfil_t *rec, const char *buf, uint32_t blocks, uint32_t b)
{
    auto t0 = clk::now();
    if (knl_jnl_runtime_write(rec, b, buf, blocks * KNL_JNL_BLOCK_SIZE, knl_jnl_alloc_flush_block(), on_done,
                              nullptr) != ZEB_STS_OK) {
        std::fprintf(stderr, "bench_jnl: journal write failed\n");
        std::exit(1);
    }
    tim_dispatch();
    (void)evt_dispatch_all();
    return seconds_since(t0);
}

double baseline_write(int fd, const char *buf, uint32_t blocks, uint32_t b)
{
    auto t0 = clk::now();
    size_t len = blocks * KNL_JNL_BLOCK_SIZE;
    if (pwrite(fd, buf, len, (off_t)b * KNL_JNL_BLOCK_SIZE) != (ssize_t)len) {
        std::fprintf(stderr, "bench_jnl: raw write failed\n");
        std::exit(1);
    }
    return seconds_since(t0);
}

// One round: kWrites writes of each side, one of each in turn with the
// order alternating, so that the disk's other traffic falls on both alike.
// The rates come from the median time of one write (robust against the
// stray slow sync); returns their ratio, subject / baseline.
double run_round(knl_jnlfil_t *rec, int fd, const char *buf, uint32_t blocks, double *subj_rate,
                 double *base_rate)
{
    std::vector<double> ts, tb;
    for (int i = 0; i < kWrites; i++) {
        uint32_t b = 1 + (uint32_t)(i * blocks) % (kFileBlocks - blocks);
        if (i % 2 == 0) {
            ts.push_back(subject_write(rec, buf, blocks, b));
            tb.push_back(baseline_write(fd, buf, blocks, b));
        } else {
            tb.push_back(baseline_write(fd, buf, blocks, b));
            ts.push_back(subject_write(rec, buf, blocks, b));
        }
    }
    std::sort(ts.begin(), ts.end());
    std::sort(tb.begin(), tb.end());
    *subj_rate = 1 / ts[ts.size() / 2];
    *base_rate = 1 / tb[tb.size() / 2];
    return tb[tb.size() / 2] / ts[ts.size() / 2];
}

double fdatasync_floor_us(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    char block[512] = {};
    std::vector<double> t;
    for (int i = 0; i < 50; i++) {
        auto t0 = clk::now();
        if (pwrite(fd, block, sizeof block, 0) != (ssize_t)sizeof block || fdatasync(fd) != 0)
            std::exit(1);
        t.push_back(seconds_since(t0) * 1e6);
    }
    close(fd);
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/zeb_bench_jnl_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    setenv("ZEB_DIRECTORY", dir.c_str(), 1);
    env_set_process_role(env_role_cli);
    env_all_first_calls();

    // The journal file, made as the journal makes it, and the raw file of
    // the same size beside it.
    std::string jpath = dir + "/NODEA.J00";
    std::vector<char> defn(KNL_JNL_DEFN_SIZE, 'd');
    knl_jnlfil_t rec = {-1, 0, nullptr};
    uint32_t result = 0;
    if (knl_jnl_open_create(&rec, jpath.c_str(), defn.data()) != ZEB_STS_OK || knl_jnl_file_close(&rec) != 0 ||
        knl_jnl_runtime_open(&rec, jpath.c_str()) != ZEB_STS_OK ||
        knl_jnl_change_alq(&rec, 0, kFileBlocks, &result) != ZEB_STS_OK) {
        std::fprintf(stderr, "bench_jnl: cannot make the journal file\n");
        return 1;
    }
    std::string rpath = dir + "/raw";
    int raw = open(rpath.c_str(), O_CREAT | O_RDWR | O_DSYNC | O_CLOEXEC, 0600);
    if (raw < 0 || posix_fallocate(raw, 0, (off_t)(kFileBlocks + 2) * KNL_JNL_BLOCK_SIZE) != 0)
        return 1;

    // Both files written through once, so that no side pays for first
    // writes into freshly allocated blocks.
    {
        std::vector<char> zero(KNL_JNL_BLOCK_SIZE, 0);
        for (uint32_t b = 1; b <= kFileBlocks; b++) {
            (void)subject_write(&rec, zero.data(), 1, b);
            (void)baseline_write(raw, zero.data(), 1, b);
        }
    }
    std::printf("fdatasync floor (512-byte write + fdatasync): %.1f us median\n",
                fdatasync_floor_us(dir + "/floor"));
    int missed = 0;
    for (uint32_t blocks : {1u, 16u}) {
        std::vector<char> buf(blocks * KNL_JNL_BLOCK_SIZE, 'j');
        std::vector<double> ratios, subj, base;
        for (int r = 0; r < kRounds; r++) {
            (void)r;
            double s, b;
            ratios.push_back(run_round(&rec, raw, buf.data(), blocks, &s, &b));
            subj.push_back(s);
            base.push_back(b);
        }
        std::sort(ratios.begin(), ratios.end());
        std::sort(subj.begin(), subj.end());
        std::sort(base.begin(), base.end());
        std::printf("%2u-block writes: journal %.0f/s, raw O_DSYNC %.0f/s (medians); ratio median %.3f, "
                    "spread %.3f .. %.3f over %d rounds\n",
                    blocks, subj[kRounds / 2], base[kRounds / 2], ratios[kRounds / 2], ratios.front(),
                    ratios.back(), kRounds);
        bool ok = ratios[kRounds / 2] >= kTarget;
        missed += ok ? 0 : 1;
        std::printf("BENCH jnl_write_%ublock: ratio median %.2f (spread %.2f..%.2f), target >= %.2f: %s\n", blocks,
                    ratios[kRounds / 2], ratios.front(), ratios.back(), kTarget, ok ? "ok" : "MISSED");
    }
    if (g_completed != (uint64_t)kRounds * kWrites * 2 + kFileBlocks) {
        // Every write's routine must have run exactly once.
        std::printf("BENCH jnl_write: FAILED (%llu completions)\n", (unsigned long long)g_completed);
        missed++;
    }
    (void)knl_jnl_runtime_close(&rec);
    knl_jnl_release_file(&rec);
    close(raw);
    std::filesystem::remove_all(dir);
    return missed == 0 ? 0 : 1;
}
