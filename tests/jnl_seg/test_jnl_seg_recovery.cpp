// What the open-time scan finds after segments have been reused many times:
// a journal is created and opened through journal management as the ACP
// does, entries are written and deleted at random against a model, and the
// file as it lies on disk right after a flush (what a crash at that moment
// leaves) is opened again: exactly the model's entries come back, with
// their data, and no deleted one.  With reformatting off, on (delete records
// written again at once) and on with the smallest JNL_MAX_DELWRI (queued).
#include "../jnl_man/jnl_man_fixture.h"

#include "runtime/evt.h"
#include "runtime/tim.h"
#include "tests/common/pump.h"

#include <map>
#include <random>

namespace {

using namespace jnlman_test;

constexpr uint32_t kFlushCode = 9;

std::vector<jnl_flushmsg_t> &events()
{
    static std::vector<jnl_flushmsg_t> v;
    return v;
}

void on_flush(uint32_t, uint32_t, void *data, uint32_t len)
{
    jnl_flushmsg_t m;
    if (len == sizeof m) {
        memcpy(&m, data, sizeof m);
        events().push_back(m);
    }
}

std::vector<uint8_t> data_of(uint32_t entry_nr, uint32_t record_nr, uint32_t size)
{
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; i++)
        v[i] = (uint8_t)(entry_nr * 131u + record_nr * 17u + i * 7u + (i >> 9));
    return v;
}

struct entry_t {
    jnl_je_id_t id;
    std::vector<uint32_t> sizes; // of records 1, 2, ...
};
using model_t = std::map<uint32_t, entry_t>; // by entry_nr

struct churn_mode_t {
    const char *name;
    bool reformat;
    int max_delwri;
};
void PrintTo(const churn_mode_t &c, std::ostream *os)
{
    *os << c.name;
}

class JnlSegRecovery : public JnlFixture, public ::testing::WithParamInterface<churn_mode_t> {
protected:
    jnl_channel_t ch = nullptr;
    fs::path jfile;

    void SetUp() override
    {
        JnlFixture::SetUp();
        static bool listening = false;
        if (!listening) {
            evt_listen_ex(env_sbs_jnl, kFlushCode, on_flush, "jnl seg test flush");
            listening = true;
        }
        events().clear();
        const churn_mode_t &m = GetParam();
        if (m.reformat)
            setenv("ZEB_JNL_FMT", "1", 1);
        if (m.max_delwri)
            setenv("ZEB_JNL_MAX_DELWRI", std::to_string(m.max_delwri).c_str(), 1);
    }
    void TearDown() override
    {
        if (ch) {
            EXPECT_EQ(jnl_close_journal(ch), ZEB_STS_OK);
            ch = nullptr;
        }
        unsetenv("ZEB_JNL_FMT");
        unsetenv("ZEB_JNL_MAX_DELWRI");
        JnlFixture::TearDown();
    }

    void open_acp()
    {
        env_set_process_role(env_role_acp);
        ASSERT_EQ(jnl_open_journal(nullptr, env_sbs_jnl, 1, &ch, kFlushCode), ZEB_STS_OK);
    }
    // A journal of one disk, desired and maximum blocks, opened as the ACP.
    void create_and_open(uint32_t desired, uint32_t maximum)
    {
        jnl_all_disks_description_t r = make_request({{"DISK0", desired, maximum}});
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        open_acp();
    }
    // The journal read through with read-next: each record's entry and
    // number to fn; the number of records read.
    template <class Fn> uint32_t read_each(Fn fn)
    {
        uint32_t ctx = 0, found = 0;
        for (;;) {
            jnl_je_id_t id;
            uint16_t rn;
            uint32_t len, cls;
            int32_t ver;
            jnl_piece_t none = {0, nullptr};
            if (jnl_read_next_record(ch, &ctx, &id, &rn, 0, &none, &len, &cls, &ver) != ZEB_STS_OK)
                return found;
            fn(id, rn);
            found++;
        }
    }
    void close_journal()
    {
        ASSERT_EQ(jnl_close_journal(ch), ZEB_STS_OK);
        ch = nullptr;
        // Turns of the loop for completions of writes the close started.
        for (int i = 0; i < 10; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }
    void flush()
    {
        jnl_ticket_t t = 0;
        if (jnl_flush_to_disk(ch, &t) != ZEB_STS_OK)
            return;
        ASSERT_TRUE(zeb_test_pump(
            [&] {
                for (auto &e : events())
                    if (e.channel == ch && e.ticket_nr >= t)
                        return true;
                return false;
            },
            5000));
        // Let the remaining completions of this turn run too.
        for (int i = 0; i < 3; i++)
            (void)evt_dispatch_all();
    }

    // Every entry of the model reads back with its data; read-next finds
    // nothing else.
    void expect_model(const model_t &model, const char *when)
    {
        SCOPED_TRACE(when);
        for (const auto &[nr, e] : model) {
            for (uint32_t r = 1; r <= e.sizes.size(); r++) {
                jnl_je_id_t id = e.id;
                uint16_t rn = (uint16_t)r;
                std::vector<uint8_t> buf(e.sizes[r - 1] + 1);
                jnl_piece_t p[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
                uint32_t len = 0, cls = 0;
                int32_t ver = 0;
                ASSERT_EQ(jnl_read_record(ch, &id, &rn, p, &len, &cls, &ver), ZEB_STS_OK)
                    << "entry " << nr << " record " << r;
                ASSERT_EQ(len, e.sizes[r - 1]);
                auto want = data_of(r == 1 ? 0 : nr, r, len);
                ASSERT_EQ(0, memcmp(buf.data(), want.data(), len)) << "entry " << nr << " record " << r;
            }
        }
        uint32_t found = read_each([&](const jnl_je_id_t &id, uint16_t rn) {
            auto it = model.find(id.entry_nr);
            if (it == model.end()) {
                ADD_FAILURE() << "deleted entry " << id.entry_nr << " came back";
                return;
            }
            EXPECT_LE(rn, it->second.sizes.size());
        });
        size_t want = 0;
        for (const auto &[nr, e] : model)
            want += e.sizes.size();
        EXPECT_EQ(found, want);
    }
};

TEST_P(JnlSegRecovery, ReusedSegmentsNeverBringDeletedEntriesBack)
{
    // 24 segments that may grow to 40: the churn below goes round the free
    // list several times.
    ASSERT_NO_FATAL_FAILURE(create_and_open(24 * 32, 40 * 32));
    jfile = file("DISK0", 1, 1);

    std::mt19937 rng(20261214);
    model_t model;
    std::vector<std::pair<std::string, model_t>> snapshots;
    uint64_t bytes = 0;
    for (int op = 0; op < 1500; op++) {
        uint32_t pick = rng() % 100;
        if (pick < 50 || model.empty()) {
            if (model.size() >= 30)
                continue;
            // A new entry of one to three records; now and then a big one
            // that spans segments.  Record 1's data cannot depend on the
            // entry number, which the write gives.
            uint32_t n = 1 + rng() % 3;
            entry_t e;
            jnl_je_id_t id = {0, 0};
            for (uint32_t k = 1; k <= n; k++) {
                uint32_t size = rng() % 10 == 0 ? 17000 + rng() % 8000 : rng() % 1500;
                std::vector<uint8_t> d = data_of(k == 1 ? 0 : id.entry_nr, k, size);
                jnl_piece_t p[2] = {{size, d.data()}, {0, nullptr}};
                ASSERT_EQ(jnl_write_record(ch, &id, 1u << (k - 1), size ? p : &p[1]), ZEB_STS_OK);
                e.sizes.push_back(size);
                bytes += size;
            }
            e.id = id;
            model[id.entry_nr] = e;
        } else if (pick < 90) {
            auto it = model.begin();
            std::advance(it, (long)(rng() % model.size()));
            jnl_je_id_t id = it->second.id;
            ASSERT_EQ(jnl_delete_records(ch, &id, 0x7FFFFFFF), ZEB_STS_OK);
            model.erase(it);
        } else {
            flush();
            if (snapshots.size() < 6 && op > 300 && rng() % 3 == 0) {
                std::string snap = (root / ("snap" + std::to_string(snapshots.size()))).string();
                fs::copy_file(jfile, snap);
                snapshots.push_back({snap, model});
            }
        }
    }
    ASSERT_GT(bytes, 40u * 16384u) << "the churn should go round the segments";
    flush();
    close_journal();

    open_acp();
    expect_model(model, "after close");
    close_journal();

    for (size_t i = 0; i < snapshots.size(); i++) {
        fs::copy_file(snapshots[i].first, jfile, fs::copy_options::overwrite_existing);
        open_acp();
        expect_model(snapshots[i].second, ("snapshot " + std::to_string(i)).c_str());
        close_journal();
    }
    EXPECT_GE(snapshots.size(), 3u);
}

// An entry whose record 1 (running over three segments) is deleted while
// its record 2 lives: the open-time scan finds an entry only through its
// record 1, so the segments record 1 runs into must not be formatted or
// reused while the entry lives, however much is written meanwhile.
TEST_P(JnlSegRecovery, LiveEntryKeepsItsDeletedFirstRecordReadable)
{
    ASSERT_NO_FATAL_FAILURE(create_and_open(24 * 32, 24 * 32));
    jnl_je_id_t e = {0, 0};
    std::vector<uint8_t> d1 = data_of(0, 1, 40000), d2 = data_of(0, 2, 100);
    jnl_piece_t p1[2] = {{40000, d1.data()}, {0, nullptr}}, p2[2] = {{100, d2.data()}, {0, nullptr}};
    ASSERT_EQ(jnl_write_record(ch, &e, 1, p1), ZEB_STS_OK);
    ASSERT_EQ(jnl_write_record(ch, &e, 2, p2), ZEB_STS_OK);
    ASSERT_EQ(jnl_delete_records(ch, &e, 1), ZEB_STS_OK);
    flush();
    // Go round the free list a few times.
    for (int i = 0; i < 80; i++) {
        jnl_je_id_t x = {0, 0};
        std::vector<uint8_t> dx = data_of(0, 1, 12000);
        jnl_piece_t px[2] = {{12000, dx.data()}, {0, nullptr}};
        ASSERT_EQ(jnl_write_record(ch, &x, 1, px), ZEB_STS_OK);
        flush();
        ASSERT_EQ(jnl_delete_records(ch, &x, 0x7FFFFFFF), ZEB_STS_OK);
    }
    flush();
    close_journal();

    open_acp();
    uint16_t nr = 2;
    std::vector<uint8_t> buf(200);
    jnl_piece_t pb[2] = {{200, buf.data()}, {0, nullptr}};
    uint32_t len = 0, cls = 0;
    int32_t ver = 0;
    jnl_je_id_t id = e;
    ASSERT_EQ(jnl_read_record(ch, &id, &nr, pb, &len, &cls, &ver), ZEB_STS_OK);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(0, memcmp(buf.data(), d2.data(), 100));
    nr = 1;
    EXPECT_EQ(jnl_read_record(ch, &id, &nr, pb, &len, &cls, &ver), ZEB_STS_FATAL(JNL_STS_RNF));
}

// A partial delete followed by a new record of a deleted class in the same
// entry, the delete record then written again at the end of the journal
// (its segment vacated, then reused): the copy lies after the new record
// and must remove only what was written before the delete.  Entry A loses
// its highest record, whose number the new record takes again; entry B
// loses record 1 (three segments long) while record 2 lives.
TEST_P(JnlSegRecovery, RewrittenPartialDeleteSparesLaterRecords)
{
    ASSERT_NO_FATAL_FAILURE(create_and_open(24 * 32, 40 * 32));
    auto put = [&](jnl_je_id_t *id, uint32_t cls, const std::vector<uint8_t> &d) {
        jnl_piece_t p[2] = {{(uint32_t)d.size(), (void *)d.data()}, {0, nullptr}};
        ASSERT_EQ(jnl_write_record(ch, id, cls, p), ZEB_STS_OK);
    };
    jnl_je_id_t a = {0, 0}, b = {0, 0}, pad = {0, 0}, spacer = {0, 0}, pad2 = {0, 0};
    const auto a1 = data_of(1, 1, 100), a2 = data_of(1, 2, 100), a2new = data_of(1, 22, 150);
    const auto b1 = data_of(2, 1, 40000), b2 = data_of(2, 2, 100), b3 = data_of(2, 3, 120);
    put(&a, 0x1, a1);
    put(&a, 0x2, a2);
    put(&b, 0x1, b1); // segments 1..3
    put(&b, 0x2, b2);
    put(&pad, 0x8, data_of(3, 1, 16000)); // on into segment 4
    const jnl_segref_t w = ch->used_tail;
    ASSERT_EQ(jnl_delete_records(ch, &a, 0x2), ZEB_STS_OK);
    ASSERT_EQ(jnl_delete_records(ch, &b, 0x1), ZEB_STS_OK);
    put(&spacer, 0x8, data_of(4, 1, 100));
    put(&pad2, 0x8, data_of(5, 1, 16000)); // the writer leaves the delete records' segment
    ASSERT_NE(ch->used_tail, w);
    put(&a, 0x2, a2new); // record 2 again
    put(&b, 0x1, b3);    // record 3
    flush();
    // The delete records' segment goes idle: they are written again after
    // the new records.
    for (jnl_je_id_t *x : {&pad, &spacer, &pad2})
        ASSERT_EQ(jnl_delete_records(ch, x, 0x7FFFFFFF), ZEB_STS_OK);
    flush();
    // Round the free list a few times: the original delete records are
    // overwritten, the copies written again.
    for (int i = 0; i < 80; i++) {
        jnl_je_id_t x = {0, 0};
        put(&x, 0x8, data_of(0, 1, 12000));
        flush();
        ASSERT_EQ(jnl_delete_records(ch, &x, 0x7FFFFFFF), ZEB_STS_OK);
    }
    flush();
    close_journal();

    open_acp();
    auto read = [&](jnl_je_id_t id, uint16_t nr, std::vector<uint8_t> *out) {
        std::vector<uint8_t> buf(41000);
        jnl_piece_t p[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        zeb_status_t sts = jnl_read_record(ch, &id, &nr, p, &len, &cls, &ver);
        buf.resize(len);
        *out = buf;
        return sts;
    };
    std::vector<uint8_t> got;
    ASSERT_EQ(read(a, 1, &got), ZEB_STS_OK);
    EXPECT_EQ(got, a1);
    ASSERT_EQ(read(a, 2, &got), ZEB_STS_OK);
    EXPECT_EQ(got, a2new);
    EXPECT_EQ(read(b, 1, &got), ZEB_STS_FATAL(JNL_STS_RNF));
    ASSERT_EQ(read(b, 2, &got), ZEB_STS_OK);
    EXPECT_EQ(got, b2);
    ASSERT_EQ(read(b, 3, &got), ZEB_STS_OK);
    EXPECT_EQ(got, b3);
    // Nothing else came back, and a second open reads the same.
    for (int round = 0; round < 2; round++) {
        uint32_t found = read_each([&](const jnl_je_id_t &id, uint16_t) {
            EXPECT_TRUE(id.entry_nr == a.entry_nr || id.entry_nr == b.entry_nr) << id.entry_nr;
        });
        EXPECT_EQ(found, 4u);
        close_journal();
        open_acp();
    }
    ASSERT_EQ(read(a, 2, &got), ZEB_STS_OK);
    EXPECT_EQ(got, a2new);
    ASSERT_EQ(read(b, 3, &got), ZEB_STS_OK);
    EXPECT_EQ(got, b3);
}

// The back end's recovery after a kill: a journal of many finished
// transactions (record 1 deleted at commit while the vote lives, then the
// rest), an old partition record in the first segment, and transactions
// left with their first records only when the process died.  Reopened from
// the file as the kill left it, the recovery deletes the unfinished ones,
// then the partition record: the deletes must leave the segment lists
// whole, and the next open must find nothing.
TEST_P(JnlSegRecovery, RecoveryDeletesAfterKillKeepTheListsWhole)
{
    ASSERT_NO_FATAL_FAILURE(create_and_open(400 * 32, 400 * 32));
    jfile = file("DISK0", 1, 1);
    std::mt19937 rng(20261216);
    auto put = [&](jnl_je_id_t *id, uint32_t cls, uint32_t size) {
        std::vector<uint8_t> d = data_of(id->entry_nr, cls, size);
        jnl_piece_t p[2] = {{size, d.data()}, {0, nullptr}};
        ASSERT_EQ(jnl_write_record(ch, id, cls, p), ZEB_STS_OK);
    };
    constexpr uint32_t kEnq = 0x1, kVote = 0x2, kAllTx = 0x3FFF, kPartition = 0x20000;
    jnl_je_id_t partition = {0, 0};
    ASSERT_NO_FATAL_FAILURE(put(&partition, kPartition, 120));
    flush();

    // Transactions in flight, each at its stage: 1 enqueued, 2 voted,
    // 3 committed (its enqueues deleted).
    struct tx_t {
        jnl_je_id_t id;
        int stage;
    };
    std::vector<tx_t> window;
    int started = 0;
    while (started < 5000 || !window.empty()) {
        if (started < 5000 && window.size() < 64) {
            tx_t t = {{0, 0}, 1};
            ASSERT_NO_FATAL_FAILURE(put(&t.id, kEnq, 200 + rng() % 100));
            window.push_back(t);
            started++;
        } else {
            size_t i = rng() % window.size();
            tx_t &t = window[i];
            if (t.stage == 1) {
                ASSERT_NO_FATAL_FAILURE(put(&t.id, kVote, 80));
            } else if (t.stage == 2) {
                ASSERT_EQ(jnl_delete_records(ch, &t.id, kEnq), ZEB_STS_OK);
            } else {
                ASSERT_EQ(jnl_delete_records(ch, &t.id, kAllTx), ZEB_STS_OK);
                window.erase(window.begin() + (long)i);
                continue;
            }
            t.stage++;
        }
        if (rng() % 16 == 0)
            flush();
    }
    // Held at the enqueue stage: written and on disk, never voted.
    std::vector<jnl_je_id_t> held;
    for (int i = 0; i < 200; i++) {
        jnl_je_id_t id = {0, 0};
        ASSERT_NO_FATAL_FAILURE(put(&id, kEnq, 200 + rng() % 100));
        if (rng() % 3 == 0) {
            ASSERT_NO_FATAL_FAILURE(put(&id, kEnq, 200));
        }
        held.push_back(id);
        if (rng() % 8 == 0)
            flush();
    }
    flush();
    // The kill: the file as it is on disk now.
    std::string snap = (root / "killed").string();
    fs::copy_file(jfile, snap);
    close_journal();
    fs::copy_file(snap, jfile, fs::copy_options::overwrite_existing);

    open_acp();
    for (size_t i = 0; i < held.size(); i++) {
        ASSERT_EQ(jnl_delete_records(ch, &held[i], kAllTx), ZEB_STS_OK) << i;
        jnl_ticket_t t = 0;
        (void)jnl_flush_to_disk(ch, &t);
        if (i % 16 == 0)
            flush();
    }
    ASSERT_EQ(jnl_delete_records(ch, &partition, kPartition), ZEB_STS_OK);
    flush();
    close_journal();
    open_acp();
    expect_model({}, "after the recovery's deletes");
}

INSTANTIATE_TEST_SUITE_P(Modes, JnlSegRecovery,
                         ::testing::Values(churn_mode_t{"off", false, 0}, churn_mode_t{"rewrite", true, 200},
                                           churn_mode_t{"queue", true, 10}),
                         [](const ::testing::TestParamInfo<churn_mode_t> &i) { return std::string(i.param.name); });

} // namespace
