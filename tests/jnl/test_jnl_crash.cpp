// Crash safety with real processes and real files: a driver process writes,
// deletes and flushes, is killed with SIGKILL, and a fresh process opens the
// journal and reads everything back.  What a flush event confirmed must
// come back intact; what a confirmed delete removed must never come back;
// what was never confirmed may come back only intact.
#include "jnl_parent.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

constexpr uint32_t kOk = (uint32_t)ZEB_STS_OK;
constexpr uint32_t kAll = 0x7FFFFFFF;

struct dumped_t {
    uint32_t entry, r1, nr, cls, len;
    uint64_t seed;
    std::string hash;
};

std::string hash_of(uint64_t seed, uint32_t len)
{
    std::vector<uint8_t> d = drv_data(seed, len);
    char t[32];
    std::snprintf(t, sizeof t, "%" PRIx64, drv_hash(d.data(), d.size()));
    return t;
}

// Runs "dump" and parses its lines; false when the answer broke off.
bool dump(jt_node_t &n, std::vector<dumped_t> *out)
{
    out->clear();
    if (!n.send("dump"))
        return false;
    for (;;) {
        std::vector<std::string> w = jt_words(n.line());
        if (w.size() == 3 && w[0] == "end")
            return true;
        if (w.size() != 9 || w[0] != "rec")
            return false;
        out->push_back({(uint32_t)std::stoul(w[1]), jt_hex(w[2]), (uint32_t)std::stoul(w[3]), jt_hex(w[4]),
                        (uint32_t)std::stoul(w[5]), std::stoull(w[6]), w[7]});
    }
}

// Writes one record; returns the status and fills entry and r1.
bool jt__verbose = std::getenv("ZEB_JNL_CRASH_VERBOSE") != nullptr;

uint32_t write(jt_node_t &n, uint32_t *entry, uint32_t *r1, uint32_t cls, uint32_t len, uint64_t seed)
{
    char c[128];
    std::snprintf(c, sizeof c, "write %u %x %u %u %llu", *entry, *r1, cls, len, (unsigned long long)seed);
    std::vector<std::string> w = jt_words(n.ask(c));
    if (w.size() != 4 || w[0] != "wrote")
        return 0;
    *entry = (uint32_t)std::stoul(w[2]);
    *r1 = jt_hex(w[3]);
    if (jt__verbose)
        std::printf("  %s -> %s %s %s\n", c, w[1].c_str(), w[2].c_str(), w[3].c_str());
    return jt_hex(w[1]);
}

uint32_t del(jt_node_t &n, uint32_t entry, uint32_t r1, uint32_t mask)
{
    char c[96];
    std::snprintf(c, sizeof c, "delete %u %x %x", entry, r1, mask);
    std::vector<std::string> w = jt_words(n.ask(c));
    if (jt__verbose)
        std::printf("  %s -> %s\n", c, w.size() == 2 ? w[1].c_str() : "?");
    return w.size() == 2 && w[0] == "deleted" ? jt_hex(w[1]) : 0;
}

// Flushes and waits for the event; true when the event covered the ticket.
bool flush(jt_node_t &n)
{
    std::vector<std::string> w = jt_words(n.ask("flush"));
    if (jt__verbose)
        std::printf("  flush -> %s\n", w.size() == 4 ? (w[1] + " " + w[2] + " " + w[3]).c_str() : "?");
    if (w.size() != 4 || w[0] != "flushed")
        return false;
    if (jt_hex(w[1]) == (uint32_t)ZEB_STS_FATAL(ZEB_STS_NOFLUSH))
        return true; // nothing unwritten
    return jt_hex(w[1]) == kOk && std::stoi(w[3]) >= std::stoi(w[2]);
}

class JnlCrash : public ::testing::Test {
protected:
    jt_node_t node;
    void SetUp() override
    {
        ASSERT_TRUE(node.make("crash"));
        ASSERT_TRUE(node.start());
        ASSERT_EQ(node.ask("create 0 0"), "created 4a003a");
        ASSERT_EQ(node.ask("open"), "opened 4a003a");
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("driver log:\n%s\n", node.log_text().c_str());
    }
    void reopen()
    {
        node.kill9();
        ASSERT_TRUE(node.start());
        ASSERT_EQ(node.ask("open"), "opened 4a003a");
    }
};

TEST_F(JnlCrash, KillAfterAFlushKeepsExactlyTheFlushedRecords)
{
    struct w_t {
        uint32_t entry, r1, cls, len;
    };
    std::vector<w_t> v;
    // Five entries, the third of two records, one record over a block.
    const uint32_t lens[] = {40, 700, 8, 120, 3000};
    for (uint32_t i = 0; i < 5; i++) {
        w_t x = {0, 0, 1u << i, lens[i]};
        ASSERT_EQ(write(node, &x.entry, &x.r1, x.cls, x.len, 100 + i), kOk);
        v.push_back(x);
    }
    uint32_t e = v[2].entry, r = v[2].r1;
    ASSERT_EQ(write(node, &e, &r, 8, 60, 105), kOk);
    ASSERT_TRUE(flush(node));
    // A flushed delete of entry 2.
    ASSERT_EQ(del(node, v[1].entry, v[1].r1, kAll), kOk);
    ASSERT_TRUE(flush(node));
    // Not flushed: three writes, a delete of entry 4, a second record of 1.
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t ne = 0, nr = 0;
        ASSERT_EQ(write(node, &ne, &nr, 1, 50, 200 + i), kOk);
    }
    ASSERT_EQ(del(node, v[3].entry, v[3].r1, kAll), kOk);
    e = v[0].entry, r = v[0].r1;
    ASSERT_EQ(write(node, &e, &r, 1, 10, 210), kOk);
    reopen();

    std::vector<dumped_t> d;
    ASSERT_TRUE(dump(node, &d));
    // Write order: entry 3's second record came after entry 5.
    std::vector<std::string> got, want = {"1/1/100", "3/1/102", "4/1/103", "5/1/104", "3/2/105"};
    for (const dumped_t &x : d) {
        got.push_back(std::to_string(x.entry) + "/" + std::to_string(x.nr) + "/" + std::to_string(x.seed));
        EXPECT_EQ(x.hash, hash_of(x.seed, x.len)) << "record of seed " << x.seed;
    }
    EXPECT_EQ(got, want);
    // The unflushed entries were never on disk: their numbers are free.
    uint32_t ne = 0, nr = 0;
    ASSERT_EQ(write(node, &ne, &nr, 1, 10, 300), kOk);
    EXPECT_EQ(ne, 6u);
}

// An entry whose record 1 spans two segments loses only that record to a
// delete of its class: its later records, written after a reopen into later
// segments, stay.  With reformatting on and off.
class JnlPartialDelete : public ::testing::TestWithParam<bool> {};

TEST_P(JnlPartialDelete, LaterRecordsOfTheEntrySurviveARestart)
{
    jt_node_t node;
    ASSERT_TRUE(node.make("partial"));
    if (GetParam())
        node.extra_env.push_back("ZEB_JNL_FMT=1");
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("create 0 0"), "created 4a003a");
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    uint32_t e = 0, r = 0;
    ASSERT_EQ(write(node, &e, &r, 2, 20000, 1), kOk);
    uint32_t o = 0, or1 = 0;
    ASSERT_EQ(write(node, &o, &or1, 1, 100, 2), kOk);
    ASSERT_TRUE(flush(node));
    node.kill9();
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    uint32_t e2 = e, r2 = r;
    ASSERT_EQ(write(node, &e2, &r2, 1, 100, 3), kOk);
    ASSERT_TRUE(flush(node));
    ASSERT_EQ(del(node, e, r, 2), kOk);
    ASSERT_TRUE(flush(node));
    node.kill9();
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    std::vector<dumped_t> d;
    ASSERT_TRUE(dump(node, &d));
    std::vector<uint64_t> seeds;
    for (const dumped_t &x : d)
        seeds.push_back(x.seed);
    EXPECT_EQ(seeds, (std::vector<uint64_t>{2, 3}));
    if (HasFailure())
        std::printf("driver log:\n%s\n", node.log_text().c_str());
}

INSTANTIATE_TEST_SUITE_P(Settings, JnlPartialDelete, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "reformatting_on" : "reformatting_off");
                         });

// A journal file cut inside a block (its tail lost) still opens: the file's
// size in blocks is rounded up, so the last whole segment counted includes
// the cut block and its read comes back short: the blocks that do not come
// whole read as missing, the records before them come back.
TEST_F(JnlCrash, FileCutInsideItsLastSegmentStillOpens)
{
    // 20 records of 1000 bytes: segment 1 full, segment 2 to about block 10.
    for (uint32_t i = 0; i < 20; i++) {
        uint32_t e = 0, r = 0;
        ASSERT_EQ(write(node, &e, &r, 1, 1000, 500 + i), kOk);
    }
    ASSERT_TRUE(flush(node));
    node.kill9();
    std::vector<std::string> files = node.journal_files();
    ASSERT_EQ(files.size(), 1u);
    // 100 bytes short of the end of segment 2: far behind the data.
    ASSERT_EQ(truncate(files[0].c_str(), (off_t)kBlock * (1 + 64) - 100), 0);

    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    std::vector<dumped_t> d;
    ASSERT_TRUE(dump(node, &d));
    ASSERT_EQ(d.size(), 20u);
    for (uint32_t i = 0; i < 20; i++)
        EXPECT_EQ(d[i].hash, hash_of(500 + i, 1000));
}

// A flush that reached the disk only in part: one block of its write still
// holds what it held before.  Records wholly before that block come back;
// the one crossing into it does not, and nothing after it.  A block of
// another id is not read through in the segment being written, even with
// the new bytes under it: past a crash such a block can as well be an
// earlier life's, whose records check as well as any.
struct torn_case_t {
    const char *name;
    uint32_t stale_block; // block of segment 1 left stale
    int kind;             // 0 zeros, 1 the format pattern, 2 the written bytes under an older segment id
    uint32_t survivors;   // records rescued
    uint32_t next_entry;  // the number the next new entry gets
};
void PrintTo(const torn_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class JnlTorn : public JnlCrash, public ::testing::WithParamInterface<torn_case_t> {};

TEST_P(JnlTorn, DropsOnlyTheRecordCrossingIntoTheStaleBlock)
{
    const torn_case_t &tc = GetParam();
    // R1 ends at position 421 of block 1; R2 runs into block 2 (to 343); R3
    // starts in block 2 and ends in block 3.  One flush writes blocks 1..3.
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t e = 0, r = 0;
        ASSERT_EQ(write(node, &e, &r, 1, 400, 10 + i), kOk);
        ASSERT_EQ(e, i + 1);
    }
    ASSERT_TRUE(flush(node));
    node.kill9();

    std::vector<std::string> files = node.journal_files();
    ASSERT_EQ(files.size(), 1u);
    uint64_t off = (uint64_t)kBlock * tc.stale_block;
    std::vector<uint8_t> blk(kBlock);
    if (tc.kind == 1) {
        std::fill(blk.begin(), blk.end(), 0x7C);
    } else if (tc.kind == 2) {
        std::vector<uint8_t> f = jt_read_file(files[0]);
        ASSERT_GE(f.size(), off + kBlock);
        std::memcpy(blk.data(), &f[off], kBlock);
        ASSERT_EQ(jt_get32(blk.data()), 3u);
        jt_put32(blk.data(), 1); // an earlier incarnation's id
    }
    ASSERT_TRUE(jt_write_at(files[0], off, blk.data(), blk.size()));

    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    std::vector<dumped_t> d;
    ASSERT_TRUE(dump(node, &d));
    ASSERT_EQ(d.size(), tc.survivors);
    for (uint32_t i = 0; i < tc.survivors; i++) {
        EXPECT_EQ(d[i].entry, i + 1);
        EXPECT_EQ(d[i].seed, 10u + i);
        EXPECT_EQ(d[i].hash, hash_of(10 + i, 400));
    }
    // A dropped record's header that was read keeps its entry number used.
    uint32_t e = 0, r = 0;
    ASSERT_EQ(write(node, &e, &r, 1, 10, 20), kOk);
    EXPECT_EQ(e, tc.next_entry);
}

INSTANTIATE_TEST_SUITE_P(Cases, JnlTorn,
                         ::testing::Values(torn_case_t{"block3_zeroed", 3, 0, 2, 4},
                                           torn_case_t{"block3_format", 3, 1, 2, 4},
                                           torn_case_t{"block3_older_id", 3, 2, 2, 4},
                                           torn_case_t{"block2_zeroed", 2, 0, 1, 3},
                                           torn_case_t{"block2_format", 2, 1, 1, 3},
                                           torn_case_t{"block2_older_id", 2, 2, 1, 3}),
                         [](const ::testing::TestParamInfo<torn_case_t> &i) { return std::string(i.param.name); });

// ---- The randomised run against a model ---------------------------------

// One record the parent ever had written; seeds are unique and grow in
// write order.
struct mrec_t {
    uint32_t entry, r1, nr, cls, len;
    bool durable;   // a flush event (or a read after a reopen) showed it on disk
    bool deleted;   // removed from the index by a delete of this process
};

struct model_t {
    std::map<uint64_t, mrec_t> recs;  // live or deleted-not-yet-durable, by seed
    std::set<uint64_t> gone;          // must never be read again
    std::vector<std::pair<uint32_t, uint32_t>> order; // live entries, oldest first
    // Entries that lost some of their records: no more records are added to
    // them (a delete record, rewritten later, would also take the new ones).
    std::set<std::pair<uint32_t, uint32_t>> partial;
    uint64_t next_seed = 1000;

    // Live (in-index) records of an entry.
    std::vector<uint64_t> live_of(uint32_t entry, uint32_t r1) const
    {
        std::vector<uint64_t> v;
        for (const auto &[s, r] : recs)
            if (r.entry == entry && r.r1 == r1 && !r.deleted)
                v.push_back(s);
        return v;
    }
    uint64_t live_bytes() const
    {
        uint64_t b = 0;
        for (const auto &[s, r] : recs)
            if (!r.deleted)
                b += r.len + 20;
        return b;
    }
};

std::string describe(const dumped_t &d)
{
    return "entry " + std::to_string(d.entry) + " r1 " + std::to_string(d.r1) + " nr " + std::to_string(d.nr) +
           " seed " + std::to_string(d.seed);
}

// After a reopen: check the dump against the model, then make the model the
// dump (what is on disk now is durable; what is not can never return).
::testing::AssertionResult reconcile(model_t &m, const std::vector<dumped_t> &d)
{
    std::set<uint64_t> seen;
    uint64_t prev = 0;
    for (const dumped_t &x : d) {
        if (m.gone.count(x.seed) != 0)
            return ::testing::AssertionFailure() << "a deleted or lost record came back: " << describe(x);
        auto it = m.recs.find(x.seed);
        if (it == m.recs.end())
            return ::testing::AssertionFailure() << "a record never written came back: " << describe(x);
        const mrec_t &r = it->second;
        if (x.entry != r.entry || x.r1 != r.r1 || x.nr != r.nr || x.cls != r.cls || x.len != r.len ||
            x.hash != hash_of(x.seed, x.len))
            return ::testing::AssertionFailure()
                   << "record differs: " << describe(x) << ", written as entry " << r.entry << " r1 " << r.r1
                   << " nr " << r.nr << " class " << r.cls << " len " << r.len;
        if (x.seed <= prev)
            return ::testing::AssertionFailure() << "read-next out of write order at " << describe(x);
        prev = x.seed;
        seen.insert(x.seed);
    }
    for (const auto &[s, r] : m.recs)
        if (r.durable && !r.deleted && seen.count(s) == 0)
            return ::testing::AssertionFailure()
                   << "a flushed record was lost: entry " << r.entry << " nr " << r.nr << " seed " << s;
    // The model becomes the disk.
    for (auto it = m.recs.begin(); it != m.recs.end();) {
        if (seen.count(it->first) == 0) {
            m.gone.insert(it->first);
            it = m.recs.erase(it);
        } else {
            it->second.durable = true;
            it->second.deleted = false;
            ++it;
        }
    }
    m.order.clear();
    std::set<std::pair<uint32_t, uint32_t>> ids;
    for (const auto &[s, r] : m.recs)
        if (ids.insert({r.entry, r.r1}).second)
            m.order.push_back({r.entry, r.r1});
    return ::testing::AssertionSuccess();
}

// A flush event covered everything written so far.
void confirmed(model_t &m)
{
    for (auto it = m.recs.begin(); it != m.recs.end();)
        if (it->second.deleted) {
            m.gone.insert(it->first);
            it = m.recs.erase(it);
        } else {
            it->second.durable = true;
            ++it;
        }
}

struct crash_run_t {
    const char *name;
    bool fmt; // JNL_FMT set
};
void PrintTo(const crash_run_t &c, std::ostream *os)
{
    *os << c.name;
}

class JnlRandomKill : public ::testing::TestWithParam<crash_run_t> {};

int rounds_from_env()
{
    if (const char *r = std::getenv("ZEB_JNL_CRASH_ROUNDS"); r != nullptr && std::atoi(r) > 0)
        return std::atoi(r);
#if defined(__SANITIZE_ADDRESS__)
    return 60;
#else
    return 250;
#endif
}

TEST_P(JnlRandomKill, NoFlushedRecordLostNoDeleteUndone)
{
    uint64_t seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    if (const char *s = std::getenv("ZEB_JNL_CRASH_SEED"); s != nullptr)
        seed = std::strtoull(s, nullptr, 10);
    const int rounds = rounds_from_env();
    // Triage: deletes of whole entries only.
    const bool whole_deletes = std::getenv("ZEB_JNL_CRASH_WHOLE_DELETES") != nullptr;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZEB_JNL_CRASH_SEED reruns it)");
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };

    jt_node_t node;
    ASSERT_TRUE(node.make("random"));
    if (GetParam().fmt)
        node.extra_env.push_back("ZEB_JNL_FMT=1");
    ASSERT_TRUE(node.start());
    // 62 segments, growing to 124: extensions happen, and segments are reused.
    ASSERT_EQ(node.ask("create 2000 4000"), "created 4a003a");
    model_t m;
    const uint32_t classes[] = {1, 2, 4, 0x20000};
    int kills = 0, full = 0, writes = 0, deletes = 0;

    for (int round = 0; round < rounds && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(node.start());
        }
        std::string opened = node.ask("open");
        if (opened.empty() && node.pid > 0) {
            // No answer: say whether the driver ended, and how.
            int st = 0;
            pid_t w = waitpid(node.pid, &st, WNOHANG);
            std::printf("driver %d: %s, status %#x\n", (int)node.pid, w == node.pid ? "ended" : "still running",
                        (unsigned)st);
            if (w == node.pid)
                node.pid = -1;
        }
        ASSERT_EQ(opened, "opened 4a003a") << node.log_text();
        std::vector<dumped_t> d;
        ASSERT_TRUE(dump(node, &d)) << node.log_text();
        ASSERT_TRUE(reconcile(m, d)) << node.log_text();

        int ops = 1 + (int)pick(30);
        for (int op = 0; op < ops; op++) {
            uint64_t dice = pick(100);
            bool crowded = m.order.size() > 40 || m.live_bytes() > 400000;
            if (dice < 40 && !crowded) {
                // A new entry.
                uint32_t len = dice < 2 ? 10000 + (uint32_t)pick(30000)
                               : dice < 10 ? 300 + (uint32_t)pick(3000)
                                           : 8 + (uint32_t)pick(300);
                uint32_t cls = classes[pick(4)], e = 0, r1 = 0;
                uint64_t s = m.next_seed++;
                uint32_t sts = write(node, &e, &r1, cls, len, s);
                if (sts == (uint32_t)ZEB_STS_FATAL(ZEB_STS_JOUFILFUL)) {
                    full++;
                    m.gone.insert(s);
                    continue;
                }
                ASSERT_EQ(sts, kOk) << "new entry";
                for (const auto &[os, r] : m.recs)
                    ASSERT_FALSE(r.entry == e && r.r1 == r1 && !r.deleted) << "entry id given twice: " << e;
                m.recs[s] = {e, r1, 1, cls, len, false, false};
                m.order.push_back({e, r1});
                writes++;
            } else if (dice < 55 && !m.order.empty()) {
                // One more record of a live entry.
                auto [e, r1] = m.order[pick(m.order.size())];
                if (m.partial.count({e, r1}) != 0)
                    continue;
                std::vector<uint64_t> live = m.live_of(e, r1);
                uint32_t nr = 0;
                for (uint64_t x : live)
                    nr = std::max(nr, m.recs.at(x).nr);
                uint32_t cls = classes[pick(4)], len = 8 + (uint32_t)pick(500);
                uint64_t s = m.next_seed++;
                uint32_t sts = write(node, &e, &r1, cls, len, s);
                if (sts == (uint32_t)ZEB_STS_FATAL(ZEB_STS_JOUFILFUL)) {
                    full++;
                    m.gone.insert(s);
                    continue;
                }
                ASSERT_EQ(sts, kOk) << "record " << nr + 1 << " of entry " << e;
                m.recs[s] = {e, r1, nr + 1, cls, len, false, false};
                writes++;
            } else if (dice < 85 && !m.order.empty()) {
                // A delete: mostly the oldest entry, as transactions end.
                size_t i = pick(10) < 7 ? 0 : pick(m.order.size());
                auto [e, r1] = m.order[i];
                uint32_t mask = pick(10) < 7 || whole_deletes ? kAll : classes[pick(4)];
                std::vector<uint64_t> live = m.live_of(e, r1);
                bool any = false;
                for (uint64_t x : live)
                    any |= (m.recs.at(x).cls & mask) != 0;
                uint32_t sts = del(node, e, r1, mask);
                if (!any) {
                    ASSERT_EQ(sts, (uint32_t)ZEB_STS_FATAL(ZEB_STS_NOFLUSH)) << "delete matching nothing";
                    continue;
                }
                if (sts != kOk) {
                    // A journal too full to take the delete record refuses
                    // the delete: the records stay.
                    ASSERT_TRUE(zeb_sts_failed((zeb_status_t)sts)) << std::hex << sts;
                    full++;
                    continue;
                }
                bool left = false;
                for (uint64_t x : live) {
                    mrec_t &r = m.recs.at(x);
                    if ((r.cls & mask) != 0)
                        r.deleted = true;
                    else
                        left = true;
                }
                if (!left)
                    m.order.erase(m.order.begin() + (long)i);
                else
                    m.partial.insert({e, r1});
                deletes++;
            } else {
                ASSERT_TRUE(flush(node)) << node.log_text();
                confirmed(m);
            }
        }
        // The kill: right after the last call, or with a flush requested
        // and the event loop running, or after a confirmed flush or a close.
        uint64_t how = pick(10);
        if (jt__verbose)
            std::printf("round %d ends with %s\n", round, how < 4 ? "flushreq+kill" : how < 6 ? "flush+kill" : how < 7 ? "close+kill" : "kill");
        if (how < 4) {
            std::vector<std::string> w = jt_words(node.ask("flushreq"));
            ASSERT_EQ(w.size(), 3u);
            node.send("pump 5");
            std::this_thread::sleep_for(std::chrono::microseconds(pick(6000)));
        } else if (how < 6) {
            ASSERT_TRUE(flush(node));
            confirmed(m);
        } else if (how < 7) {
            // A clean close writes what is unwritten before it returns.
            ASSERT_EQ(node.ask("close"), "closed 4a003a");
            confirmed(m);
        }
        node.kill9();
        kills++;
    }
    std::printf("seed %llu: %d rounds, %d writes, %d deletes, %d refused as full\n", (unsigned long long)seed, kills,
                writes, deletes, full);
    // A last reopen checks the last round.
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    std::vector<dumped_t> d;
    ASSERT_TRUE(dump(node, &d));
    ASSERT_TRUE(reconcile(m, d));
    if (HasFailure())
        std::printf("driver log:\n%s\n", node.log_text().c_str());
}

// Both settings: with JNL_FMT set, vacated segments are formatted and the
// delete records of their zombies written again, the harder path.
INSTANTIATE_TEST_SUITE_P(Settings, JnlRandomKill,
                         ::testing::Values(crash_run_t{"reformatting_off", false}, crash_run_t{"reformatting_on", true}),
                         [](const ::testing::TestParamInfo<crash_run_t> &i) { return std::string(i.param.name); });

} // namespace
