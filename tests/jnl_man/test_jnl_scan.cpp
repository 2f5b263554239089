// The open-time scan over journal files whose blocks are written here by
// hand, following the writer's rules for block headers, record headers,
// fillers and segment ends, then damaged in the ways a crash or a bad disk
// leaves them.
#include "jnl_man_fixture.h"
#include "../common/pump.h"

#include <array>
#include <random>

using namespace jnlman_test;

namespace {

constexpr uint32_t kSelf = 0xFFFFFFFEu; // record_1_location: the record's own start

struct jw_seg_t {
    uint32_t disk, seg, id, earliest;
    std::vector<uint8_t> b;
    uint32_t started;
};

// Writes a sequence of segment incarnations the way the journal's writer
// does, into memory; write() puts the started blocks into the files.
class jwriter {
public:
    std::vector<jw_seg_t> chain;
    size_t cur = 0;
    uint32_t block = 0, pos = 1;
    uint32_t last_end;

    // Each segment: {disk, segment, id, earliest id}.
    jwriter(std::initializer_list<std::array<uint32_t, 4>> segs, uint32_t last_end0 = 0) : last_end(last_end0)
    {
        for (const auto &s : segs) {
            jw_seg_t g{s[0], s[1], s[2], s[3], std::vector<uint8_t>(JNL_SEGMENT_SIZE, 0x7C), 0};
            for (uint32_t i = 0; i < 512; i += 4) {
                const uint8_t pat[4] = {0xD0, 0xD0, 0xAD, 0xDE};
                std::memcpy(&g.b[i], pat, 4);
            }
            g.b[12] = g.b[13] = 0xFF;
            chain.push_back(g);
        }
        start_block();
    }
    jnl_block_hdr_t *bh() { return (jnl_block_hdr_t *)&chain[cur].b[(block - 1) * 512]; }
    void start_block()
    {
        block++;
        chain[cur].started = block;
        jnl_block_hdr_t *h = bh();
        h->segment_id = chain[cur].id;
        h->earliest_segment_id = chain[cur].earliest;
        h->next_location = last_end;
        h->first_record_pos = 0;
        pos = 1;
    }
    void advance()
    {
        if (block == JNL_BLOCKS_PER_SEGMENT) {
            cur++;
            if (cur >= chain.size()) {
                ADD_FAILURE() << "the writer ran out of segments";
                cur--;
                return;
            }
            block = 0;
        }
        start_block();
    }
    uint32_t here() const
    {
        return jnl_loc_make(chain[cur].disk, chain[cur].seg, jnl_block_pos_off(block, pos));
    }
    void put(const uint8_t *p, uint32_t n)
    {
        while (n > 0) {
            if (pos > JNL_BLOCK_DATA)
                advance();
            uint32_t k = std::min(n, JNL_BLOCK_DATA + 1 - pos);
            std::memcpy(&chain[cur].b[(block - 1) * 512 + 13 + pos], p, k);
            pos += k;
            p += k;
            n -= k;
        }
    }
    static std::vector<uint8_t> data_of(uint32_t entry, uint32_t nr, uint32_t len)
    {
        std::vector<uint8_t> d(len);
        for (uint32_t i = 0; i < len; i++)
            d[i] = (uint8_t)(entry * 31 + nr * 7 + i);
        return d;
    }
    uint32_t record(uint32_t entry, uint32_t r1, uint16_t nr, uint16_t len, uint32_t cls, bool old = false)
    {
        if (pos > JNL_BLOCK_DATA)
            advance();
        uint32_t start = here();
        if (bh()->first_record_pos == 0)
            bh()->first_record_pos = (uint16_t)pos;
        jnl_record_hdr_t h{entry, r1 == kSelf ? start : r1, nr, len, old ? cls : (cls | JNL_CLASS_NEW_HDR),
                           JNL_RECORD_VERSION};
        put((const uint8_t *)&h, old ? JNL_OLD_REC_HDR_SIZE : JNL_REC_HDR_SIZE);
        std::vector<uint8_t> d = data_of(entry, nr, len);
        put(d.data(), len);
        if (pos > JNL_BLOCK_DATA)
            advance();
        last_end = here();
        bh()->next_location = last_end;
        if (block == JNL_BLOCKS_PER_SEGMENT && JNL_BLOCK_DATA - pos < 20)
            filler();
        return start;
    }
    void filler() { record(0, 0, 0xFFFF, 0, 0); }
    uint32_t del(uint32_t entry, uint32_t r1, uint32_t mask) { return record(entry, r1, 0xFFFF, 0, mask); }
    // A flush: the block being written is completed with fillers.
    void flush_fill()
    {
        size_t c = cur;
        uint32_t b = block;
        while (cur == c && block == b)
            filler();
    }
    // The started blocks of every segment into the file of its disk.
    void write(const std::vector<fs::path> &files, bool unfinished_too = false) const
    {
        for (size_t i = 0; i < chain.size(); i++) {
            const jw_seg_t &g = chain[i];
            uint32_t n = g.started;
            if (!unfinished_too && i == cur && n > 0)
                n--; // the block still being written never reached the disk
            if (n == 0)
                continue;
            put_bytes(files.at(g.disk - 1), (uint64_t)(32 * (g.seg - 1) + 1) * 512, g.b.data(), n * 512);
        }
    }
};

class JnlScan : public JnlFixture {
protected:
    jnl_channel_t ch = nullptr;
    std::vector<fs::path> files;

    void TearDown() override
    {
        if (ch != nullptr) {
            EXPECT_EQ(jnl_close_journal(ch), ZEB_STS_OK);
        }
        ch = nullptr;
        JnlFixture::TearDown();
    }
    // A journal of `segments` segments on each of `disks` disks.
    void create(uint32_t segments, uint32_t disks = 1)
    {
        jnl_all_disks_description_t r = disks == 1 ? make_request({{"DISK0", 32 * segments, 32 * segments}})
                                                   : make_request({{"DISK0", 32 * segments, 32 * segments},
                                                                   {"DISK1", 32 * segments, 32 * segments}});
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        files.clear();
        for (uint32_t i = 1; i <= disks; i++)
            files.push_back(file(i == 1 ? "DISK0" : "DISK1", i, disks));
    }
    jnl_hsd_t *open()
    {
        EXPECT_EQ(jnl_open_journal(nullptr, 0, 1, &ch, 0), ZEB_STS_OK);
        return ch != nullptr ? jnlint__get_data_ptr(ch) : nullptr;
    }
    void reopen()
    {
        if (ch != nullptr) {
            EXPECT_EQ(jnl_close_journal(ch), ZEB_STS_OK);
        }
        ch = nullptr;
    }
    static std::vector<std::array<uint32_t, 2>> used(jnl_hsd_t *h)
    {
        std::vector<std::array<uint32_t, 2>> v;
        for (jnl_segref_t r = h->used_head; jnl_segref_segment(r) != 0 && v.size() < 1000;
             r = jnlint__seg_of_ref(h, r)->next)
            v.push_back({jnl_segref_disk(r), jnl_segref_segment(r)});
        return v;
    }
    static uint32_t free_count(jnl_hsd_t *h)
    {
        uint32_t n = 0;
        for (jnl_segref_t r = h->free_head; jnl_segref_segment(r) != 0 && n < 1000; r = jnlint__seg_of_ref(h, r)->next)
            n++;
        EXPECT_EQ((int32_t)n, h->free_segments);
        return n;
    }
    // Record nr of the entry, its data checked against what the writer put.
    bool has_record(uint32_t entry, uint32_t r1, uint16_t nr, uint32_t len, int32_t version = JNL_RECORD_VERSION)
    {
        std::vector<uint8_t> buf(len + 16);
        jnl_piece_t p[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
        jnl_je_id_t id{entry, r1};
        uint16_t n = nr;
        uint32_t l = 0, cls = 0;
        int32_t v = 0;
        if (!zeb_sts_ok(jnl_read_record(ch, &id, &n, p, &l, &cls, &v)))
            return false;
        EXPECT_EQ(l, len);
        EXPECT_EQ(v, version);
        buf.resize(l);
        EXPECT_EQ(buf, jwriter::data_of(entry, nr, len)) << "entry " << entry << " record " << nr;
        return true;
    }
};

TEST_F(JnlScan, FreshJournalHasNothingInUse)
{
    create(4, 2);
    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(used(h).empty());
    EXPECT_EQ(free_count(h), 8u);
    EXPECT_EQ(h->active_entries, 0);
    EXPECT_EQ(h->active_records, 0);
    EXPECT_EQ(h->last_segment_id, 2u);
    EXPECT_EQ(h->next_entry_nr, 1);
    EXPECT_EQ(h->write_buffer, 0);
    // Every free segment still reads as formatted.
    for (uint32_t d = 1; d <= 2; d++)
        for (uint32_t s = 1; s <= 4; s++)
            EXPECT_EQ(jnlint__seg(h, d, s)->header_formatted, 1u);
}

TEST_F(JnlScan, RescuesCompletedRecordsAndAppliesDeletes)
{
    create(16); // more than the reserve of free segments a write needs
    jwriter w({{{1, 1, 3, 3}}});
    uint32_t e1 = w.record(1, kSelf, 1, 100, 1);
    w.record(1, e1, 2, 600, 2); // crosses a block
    uint32_t e2 = w.record(2, kSelf, 1, 10, 1);
    uint32_t e3 = w.record(3, kSelf, 1, 0, 4);
    w.record(3, e3, 2, 700, 8, true); // the older 16-byte header
    w.del(1, e1, 3);                  // both records of entry 1
    uint32_t e4 = w.record(4, kSelf, 1, 50, 1);
    w.record(4, e4, 2, 50, 2);
    w.del(4, e4, 2); // only record 2
    w.flush_fill();
    w.write(files);

    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->active_entries, 3);
    EXPECT_EQ(h->active_records, 4);
    EXPECT_FALSE(has_record(1, e1, 1, 100));
    EXPECT_FALSE(has_record(1, e1, 2, 600));
    EXPECT_TRUE(has_record(2, e2, 1, 10));
    EXPECT_TRUE(has_record(3, e3, 1, 0));
    EXPECT_TRUE(has_record(3, e3, 2, 700, (int32_t)JNL_OLD_RECORD_VERSION));
    EXPECT_TRUE(has_record(4, e4, 1, 50));
    EXPECT_FALSE(has_record(4, e4, 2, 50));
    EXPECT_EQ(h->next_entry_nr, 5);
    EXPECT_EQ(h->last_segment_id, 5u);
    EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, 1}}));
    EXPECT_EQ(free_count(h), 15u);
    EXPECT_EQ(jnlint__seg(h, 1, 1)->in_use, 1u);

    // What the scan rebuilt is what the writer goes on from: a new record
    // gets the next entry number, and everything is there after the next
    // open.
    jnl_je_id_t id{0, 0};
    std::vector<uint8_t> d = jwriter::data_of(5, 1, 30);
    jnl_piece_t p[2] = {{30, d.data()}, {0, nullptr}};
    ASSERT_EQ(jnl_write_record(ch, &id, 1, p), ZEB_STS_OK);
    EXPECT_EQ(id.entry_nr, 5u);
    EXPECT_EQ(jnl_segref_of_loc(id.record_1_location), h->used_tail);
    EXPECT_EQ(h->last_segment_id, 6u);
    jnl_ticket_t t = 0;
    ASSERT_EQ(jnl_flush_to_disk(ch, &t), ZEB_STS_OK);
    ASSERT_TRUE(zeb_test_pump(
        [&] { return h->flush_timer_id == 0 && h->unwritten_data == 0 && h->outstanding_writes == 0; }, 5000));
    reopen();
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->active_entries, 4);
    EXPECT_TRUE(has_record(5, id.record_1_location, 1, 30));
    EXPECT_TRUE(has_record(2, e2, 1, 10));
    EXPECT_EQ(h->last_segment_id, 8u);
}

// The last flush was torn: block 3 never reached the disk (it still holds an
// older incarnation's bytes, or nothing).  Entry 3 crosses into it.
TEST_F(JnlScan, TornLastFlushDropsOnlyTheRecordThatCrossesIntoIt)
{
    struct row {
        const char *what;
        int damage; // 0 older id, 1 zeros
    } rows[] = {{"older incarnation", 0}, {"zeroed", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        create(4);
        jwriter w({{{1, 1, 3, 3}}});
        uint32_t e1 = w.record(1, kSelf, 1, 400, 1);
        uint32_t e2 = w.record(2, kSelf, 1, 400, 1);
        uint32_t e3 = w.record(3, kSelf, 1, 500, 1);
        ASSERT_EQ(w.block, 3u);
        w.record(4, kSelf, 1, 10, 1);
        w.flush_fill();
        w.write(files);
        uint64_t b3 = (uint64_t)3 * 512;
        if (r.damage == 0) {
            const uint32_t old_id = 1;
            put_bytes(files[0], b3, &old_id, 4);
        } else {
            std::vector<uint8_t> z(512, 0);
            put_bytes(files[0], b3, z.data(), z.size());
        }
        jnl_hsd_t *h = open();
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(has_record(1, e1, 1, 400));
        EXPECT_TRUE(has_record(2, e2, 1, 400));
        EXPECT_FALSE(has_record(3, e3, 1, 500));
        EXPECT_EQ(h->active_entries, 2);
        // Entry 3's header was read: its number is not given again.
        EXPECT_EQ(h->next_entry_nr, 4);
        reopen();
        ASSERT_EQ(jnl_delete_journal(), ZEB_STS_OK);
    }
}

// The last record of a segment ends exactly with its block 32; the writer
// noted its end in block 1 of the next segment, which never reached the
// disk.  The record is whole on the disk and comes back.
TEST_F(JnlScan, RecordClosingTheLastBlockOfASegmentNeedsNoNextSegment)
{
    create(4);
    jwriter w({{{1, 1, 3, 3}}, {{1, 2, 4, 3}}});
    uint32_t e1 = w.record(1, kSelf, 1, 100, 1);
    while (w.block < JNL_BLOCKS_PER_SEGMENT)
        w.flush_fill();
    uint16_t len = (uint16_t)(JNL_BLOCK_DATA + 1 - w.pos - JNL_REC_HDR_SIZE);
    uint32_t e2 = w.record(2, kSelf, 1, len, 1);
    ASSERT_EQ(w.cur, 1u) << "the writer moved on";
    w.write(files); // segment 1 whole; segment 2's block 1 still being written
    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has_record(1, e1, 1, 100));
    EXPECT_TRUE(has_record(2, e2, 1, len));
    EXPECT_EQ(h->next_entry_nr, 3);
}

// A record whose bytes all reached the disk but whose last block never saw
// it completed (its next location still names the record's start).
TEST_F(JnlScan, RecordNeverCompletedInItsBlockIsDropped)
{
    create(4);
    jwriter w({{{1, 1, 3, 3}}});
    uint32_t e1 = w.record(1, kSelf, 1, 100, 1);
    uint32_t e2 = w.record(2, kSelf, 1, 100, 1);
    w.write(files, true);
    jnl_block_hdr_t bh;
    std::string f = slurp(files[0]);
    std::memcpy(&bh, f.data() + 512, sizeof bh);
    bh.next_location = e2;
    put_bytes(files[0], 512, &bh, sizeof bh);
    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has_record(1, e1, 1, 100));
    EXPECT_FALSE(has_record(2, e2, 1, 100));
    EXPECT_EQ(h->active_entries, 1);
}

// Segment 1 (id 3) lies before the oldest segment that segment 2's block 1
// still needed (8): its records are history, and a delete record for one
// of its entries destroys nothing.
TEST_F(JnlScan, PrehistoryIsDroppedWithItsRecords)
{
    create(4);
    jwriter old({{{1, 1, 3, 3}}});
    uint32_t e1 = old.record(1, kSelf, 1, 100, 1);
    old.flush_fill();
    old.write(files);
    jwriter w({{{1, 2, 8, 8}}}, old.last_end);
    w.del(1, e1, 1);
    uint32_t e5 = w.record(5, kSelf, 1, 100, 1);
    w.flush_fill();
    w.write(files);

    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, 2}}));
    EXPECT_EQ(free_count(h), 3u);
    EXPECT_FALSE(has_record(1, e1, 1, 100));
    EXPECT_TRUE(has_record(5, e5, 1, 100));
    EXPECT_EQ(h->active_entries, 1);
    EXPECT_EQ(h->last_segment_id, 10u);
}

// Segment 1 held only entries that segment 2 deletes: nothing in it is
// needed any more, and it is free after the scan.  Entry 2's single record
// runs on from segment 1 into segment 2.
TEST_F(JnlScan, SegmentOfDeletedEntriesEndsFree)
{
    create(4);
    jwriter w({{{1, 1, 3, 3}}, {{1, 2, 4, 3}}});
    uint32_t e1 = w.record(1, kSelf, 1, 5000, 1);
    uint32_t e2 = w.record(2, kSelf, 1, 12000, 1);
    ASSERT_EQ(w.cur, 1u) << "entry 2 runs into the second segment";
    w.del(1, e1, 1);
    w.del(2, e2, 1);
    uint32_t e3 = w.record(3, kSelf, 1, 100, 1);
    w.flush_fill();
    w.write(files);

    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, 2}}));
    EXPECT_EQ(free_count(h), 3u);
    EXPECT_EQ(h->active_entries, 1);
    EXPECT_TRUE(has_record(3, e3, 1, 100));
    // A record spanning two segments comes back whole.
    reopen();
    jwriter w2({{{1, 1, 3, 3}}, {{1, 2, 4, 3}}});
    e1 = w2.record(1, kSelf, 1, 5000, 1);
    e2 = w2.record(2, kSelf, 1, 12000, 1);
    w2.flush_fill();
    w2.write(files);
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has_record(2, e2, 1, 12000));
    EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, 1}, {1, 2}}));
    EXPECT_EQ(jnlint__seg(h, 1, 1)->in_use, 1u);
    EXPECT_EQ(jnlint__seg(h, 1, 2)->in_use, 1u);
}

// In the ACP the scan keeps track of deleted entries whose delete record
// must outlive the segment their record 1 lies in.
TEST_F(JnlScan, AcpKeepsZombiesOfEntriesStillInBusySegments)
{
    create(4);
    jwriter w({{{1, 1, 3, 3}}, {{1, 2, 4, 3}}});
    uint32_t e1 = w.record(1, kSelf, 1, 100, 1);
    uint32_t e2 = w.record(2, kSelf, 1, 100, 1);
    w.record(9, kSelf, 1, 16000, 1); // fills segment 1, runs into segment 2
    ASSERT_EQ(w.cur, 1u);
    w.del(1, e1, 1);
    w.flush_fill();
    w.write(files);

    env_set_process_role(env_role_acp);
    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has_record(2, e2, 1, 100));
    EXPECT_FALSE(has_record(1, e1, 1, 100));
    EXPECT_EQ(jnlint__seg(h, 1, 1)->nr_zombies_created_here, 1u);
    EXPECT_EQ(jnlint__seg(h, 1, 2)->nr_zombies_deleted_here, 1u);
    EXPECT_TRUE(jnlq_empty(&h->zombies_to_kill));
    EXPECT_EQ(h->write_buffer, 0) << "nothing had to be written again";
    reopen();
    env_set_process_role(env_role_cli);
}

// Entry 1's record 1 ran from segment 1 through segment 2 into segment 3;
// its class was deleted while record 2 lives on, so segment 2 was free
// to be taken again (here: formatted).  Record 2 still needs its entry.
TEST_F(JnlScan, LaterRecordsOfAnEntryOutliveTheSegmentsOfItsDeletedRecord1)
{
    struct row {
        const char *what;
        bool deleted; // the delete record of record 1 is there
    } rows[] = {{"record 1 deleted", true}, {"record 1 never deleted", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        create(8);
        jwriter w({{{1, 1, 3, 3}}, {{1, 2, 4, 3}}, {{1, 3, 5, 3}}});
        uint32_t e0 = w.record(7, kSelf, 1, 50, 1);
        uint32_t e1 = w.record(1, kSelf, 1, 33000, 1);
        ASSERT_EQ(w.cur, 2u);
        w.record(1, e1, 2, 300, 2);
        if (r.deleted)
            w.del(1, e1, 1);
        uint32_t e2 = w.record(2, kSelf, 1, 40, 1);
        w.flush_fill();
        w.write(files);
        std::vector<uint8_t> fmt(512);
        for (uint32_t i = 0; i < 512; i += 4) {
            const uint8_t pat[4] = {0xD0, 0xD0, 0xAD, 0xDE};
            std::memcpy(&fmt[i], pat, 4);
        }
        fmt[12] = fmt[13] = 0xFF;
        put_bytes(files[0], (uint64_t)(32 + 1) * 512, fmt.data(), fmt.size());

        jnl_hsd_t *h = open();
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(has_record(1, e1, 2, 300));
        EXPECT_FALSE(has_record(1, e1, 1, 33000));
        EXPECT_TRUE(has_record(7, e0, 1, 50));
        EXPECT_TRUE(has_record(2, e2, 1, 40));
        EXPECT_EQ(h->active_entries, 3);
        EXPECT_EQ(h->active_records, 3);
        // A later delete of the rest removes the entry for good.
        jnl_je_id_t id{1, e1};
        EXPECT_EQ(jnl_delete_records(ch, &id, 2), ZEB_STS_OK);
        EXPECT_EQ(h->active_entries, 2);
        reopen();
        ASSERT_EQ(jnl_delete_journal(), ZEB_STS_OK);
    }
}

// Entry 1's delete record lies in a segment that holds nothing else, which
// the ACP frees.  Without reformatting the segment keeps the delete record
// on the disk, and the ACP tracks it there: the open writes nothing, and
// the entry stays deleted at the next open.  With reformatting the segment
// may be formatted, so the ACP writes the delete record again into a new
// write segment first: segment 2 formatted then brings nothing back.
TEST_F(JnlScan, AcpKeepsOrWritesAgainDeleteRecordsOfSegmentsItFrees)
{
    create(16);
    jwriter w({{{1, 1, 3, 3}}, {{1, 2, 4, 3}}});
    uint32_t e1 = w.record(1, kSelf, 1, 100, 1);
    uint32_t e2 = w.record(2, kSelf, 1, 100, 1);
    while (w.cur == 0)
        w.flush_fill();
    w.del(1, e1, 1);
    w.flush_fill();
    w.write(files);

    env_set_process_role(env_role_acp);
    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(has_record(1, e1, 1, 100));
    EXPECT_TRUE(has_record(2, e2, 1, 100));
    EXPECT_EQ(h->write_buffer, 0) << "nothing written again";
    EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, 1}}));
    EXPECT_EQ(jnlint__seg(h, 1, 2)->nr_zombies_deleted_here, 1u);
    EXPECT_EQ(jnlint__seg(h, 1, 1)->nr_zombies_created_here, 1u);
    reopen();
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(has_record(1, e1, 1, 100)) << "a deleted entry came back";
    EXPECT_TRUE(has_record(2, e2, 1, 100));
    EXPECT_EQ(h->write_buffer, 0);
    reopen();

    setenv("ZEB_JNL_FMT", "1", 1);
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(has_record(1, e1, 1, 100));
    ASSERT_NE(h->write_buffer, 0) << "a write segment holds the delete record again";
    EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, 1}, {1, 3}}));
    EXPECT_EQ(jnlint__seg(h, 1, 3)->nr_zombies_deleted_here, 1u);
    EXPECT_EQ(jnlint__seg(h, 1, 1)->nr_zombies_created_here, 1u);
    ASSERT_TRUE(zeb_test_pump(
        [&] { return h->flush_timer_id == 0 && h->unwritten_data == 0 && h->outstanding_writes == 0; }, 5000))
        << "the scan asked for a flush of what it wrote again";
    reopen();
    unsetenv("ZEB_JNL_FMT");

    // Segment 2 formatted: its old delete record is gone.
    std::vector<uint8_t> fmt(512);
    for (uint32_t i = 0; i < 512; i += 4) {
        const uint8_t pat[4] = {0xD0, 0xD0, 0xAD, 0xDE};
        std::memcpy(&fmt[i], pat, 4);
    }
    fmt[12] = fmt[13] = 0xFF;
    put_bytes(files[0], (uint64_t)(32 + 1) * 512, fmt.data(), fmt.size());
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(has_record(1, e1, 1, 100)) << "a deleted entry came back";
    EXPECT_TRUE(has_record(2, e2, 1, 100));
    reopen();
    env_set_process_role(env_role_cli);

    // Outside the ACP the scan keeps no zombies and writes nothing.
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->write_buffer, 0);
    EXPECT_EQ(jnlint__seg(h, 1, 1)->nr_zombies_created_here, 0u);
}

// Two segments carry id 5.  The real one is full and its last record runs
// on into segment id 6; the stale one is an older incarnation.  Whichever
// disk slot the stale copy sits in, the real one is kept with its records
// and the stale one is freed, and the log names it.
TEST_F(JnlScan, SegmentsSharingTheFirstIdKeepTheOneThatContinues)
{
    struct row {
        uint32_t real_seg, stale_seg, succ_seg;
    } rows[] = {{1, 3, 2}, {3, 1, 4}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.real_seg);
        create(6);
        jwriter stale({{{1, r.stale_seg, 5, 5}}, {{1, 6, 99, 5}}});
        uint32_t s1 = stale.record(50, kSelf, 1, 3000, 1);
        while (stale.cur == 0)
            stale.record(51, kSelf, 1, 777, 1);
        stale.write(files);

        jwriter w({{{1, r.real_seg, 5, 5}}, {{1, r.succ_seg, 6, 5}}});
        uint32_t e1 = w.record(1, kSelf, 1, 1000, 1);
        uint32_t e2 = w.record(2, kSelf, 1, 14000, 1);
        uint32_t e3 = w.record(3, kSelf, 1, 2000, 1);
        ASSERT_EQ(w.cur, 1u);
        w.flush_fill();
        w.write(files);

        jnl_hsd_t *h = open();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(used(h), (std::vector<std::array<uint32_t, 2>>{{1, r.real_seg}, {1, r.succ_seg}}));
        EXPECT_TRUE(has_record(1, e1, 1, 1000));
        EXPECT_TRUE(has_record(2, e2, 1, 14000));
        EXPECT_TRUE(has_record(3, e3, 1, 2000));
        EXPECT_FALSE(has_record(50, s1, 1, 3000));
        EXPECT_EQ(free_count(h), 4u) << "the stale copy is free again";
        std::string l = log();
        char seg[32];
        std::snprintf(seg, sizeof seg, "[1,%u]", r.stale_seg);
        EXPECT_NE(l.find(std::string("segment ") + seg + " holds a stale copy of segment id 5"), std::string::npos)
            << l;
        reopen();
        ASSERT_EQ(jnl_delete_journal(), ZEB_STS_OK);
    }
}

// Two copies of id 5 and nothing after them: no way to tell which is the
// journal's; both stay out, on neither list, and the log names both.
TEST_F(JnlScan, SegmentsSharingTheFirstIdThatCannotBeToldApartAreLeftOut)
{
    create(4);
    for (uint32_t s : {1u, 2u}) {
        jwriter w({{{1, s, 5, 5}}});
        w.record(s, kSelf, 1, 100, 1);
        w.flush_fill();
        w.write(files);
    }
    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(used(h).empty());
    EXPECT_EQ(free_count(h), 2u);
    EXPECT_EQ(h->active_entries, 0);
    std::string l = log();
    EXPECT_NE(l.find("segment [1,1] shares segment id 5"), std::string::npos) << l;
    EXPECT_NE(l.find("segment [1,2] shares segment id 5"), std::string::npos) << l;
}

// A journal written before records were sealed, whose block 6 has a damaged
// id while later blocks of the segment carry the right one: only the
// records that touch block 6 are lost (the rest of the segment used to go
// with them), and the log names the file, the segment and the block.
TEST_F(JnlScan, UnsealedJournalLosesOnlyTheRecordsOfADamagedBlock)
{
    create(16);
    jwriter w({{{1, 1, 3, 3}}});
    std::vector<uint32_t> starts;
    for (uint32_t e = 1; e <= 40; e++)
        starts.push_back(w.record(e, kSelf, 1, 300, 1));
    uint32_t end = w.here();
    w.flush_fill();
    w.write(files);
    const uint32_t bad = 6;
    const uint32_t wrong_id = 0x12345678;
    put_bytes(files[0], (uint64_t)bad * 512, &wrong_id, 4);

    jnl_hsd_t *h = open();
    ASSERT_NE(h, nullptr);
    uint32_t lost = 0;
    for (uint32_t e = 1; e <= 40; e++) {
        uint32_t first = jnl_off_block(jnl_loc_offset(starts[e - 1]));
        uint32_t next = e < 40 ? starts[e] : end;
        uint32_t last = jnl_off_block(jnl_loc_offset(next)) - (jnl_off_pos(jnl_loc_offset(next)) == 1 ? 1 : 0);
        bool touches = first <= bad && last >= bad;
        bool kept = has_record(e, starts[e - 1], 1, 300);
        EXPECT_EQ(kept, !touches) << "entry " << e << " in blocks " << first << " to " << last;
        lost += kept ? 0 : 1;
    }
    EXPECT_GE(lost, 2u);
    EXPECT_LE(lost, 3u);
    std::string l = log();
    std::string head = "Journal file \"" + files[0].string() + "\": damage in segment 1, blocks ";
    size_t at = l.find(head);
    ASSERT_NE(at, std::string::npos) << l;
    unsigned from = 0, to = 0, recs = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + at + head.size(), "%u to %u (%*[^)]): %u record", &from, &to, &recs), 3) << l;
    EXPECT_LE(from, bad);
    EXPECT_GE(to, bad);
    EXPECT_LE(to, bad);
}

// Whatever the bytes of a journal hold, the open reads nothing outside its
// segment buffers, asserts nothing, and leaves a journal that closes.
TEST_F(JnlScan, DamagedBytesNeverStopTheScan)
{
    create(4, 2);
    jwriter w({{{1, 1, 3, 3}}, {{2, 1, 4, 3}}, {{1, 2, 5, 3}}, {{2, 2, 6, 4}}});
    std::vector<uint32_t> r1;
    for (uint32_t e = 1; w.cur < 3; e++) {
        r1.push_back(w.record(e, kSelf, 1, (uint16_t)(e * 397 % 3000), e & 7));
        if (e % 3 == 0)
            w.record(e, r1.back(), 2, 40, 2);
        if (e % 4 == 0)
            w.del(e - 2, r1[e - 3], 7);
    }
    w.flush_fill();
    w.write(files);
    std::vector<std::string> orig = {slurp(files[0]), slurp(files[1])};

    std::mt19937 rng(11);
    const uint32_t seg_bytes = 2 * JNL_SEGMENT_SIZE; // the data of the two written segments of each file
    for (int round = 0; round < 150; round++) {
        for (size_t i = 0; i < 2; i++)
            std::ofstream(files[i], std::ios::binary) << orig[i];
        int n = 1 + (int)(rng() % 40);
        for (int k = 0; k < n; k++) {
            size_t fi = rng() % 2;
            uint32_t off = 512 + (uint32_t)(rng() % seg_bytes);
            // Mostly block and record headers, sometimes anywhere.
            if (rng() % 3 != 0)
                off = 512 + (uint32_t)(rng() % (seg_bytes / 512)) * 512 + (uint32_t)(rng() % 48);
            uint8_t v[4];
            uint32_t x = rng();
            std::memcpy(v, &x, 4);
            if (rng() % 4 == 0)
                v[0] = v[1] = 0xFF;
            put_bytes(files[fi], off, v, 1 + rng() % 4);
        }
        env_set_process_role(round % 2 ? env_role_acp : env_role_cli);
        jnl_hsd_t *h = open();
        ASSERT_NE(h, nullptr) << "round " << round;
        EXPECT_GE(h->active_records, 0);
        EXPECT_EQ((int32_t)(used(h).size() + free_count(h)) <= h->segments_in_files, true);
        reopen();
    }
    env_set_process_role(env_role_cli);
}

// Every record read-next gives, with its id, number, class, version and
// bytes, as one text to compare.
std::string read_all(jnl_channel_t c)
{
    std::string all;
    std::vector<uint8_t> buf(JNL_MAX_RECORD_LENGTH);
    jnl_piece_t p[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
    uint32_t ctx = 0;
    for (;;) {
        jnl_je_id_t id{};
        uint16_t nr = 0;
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        if (!zeb_sts_ok(jnl_read_next_record(c, &ctx, &id, &nr, 0, p, &len, &cls, &ver)))
            return all;
        char head[96];
        std::snprintf(head, sizeof head, "%u/%08x/%u cls %x ver %x len %u:", id.entry_nr, id.record_1_location,
                      (unsigned)nr, cls, (unsigned)ver, len);
        all += head;
        all.append((const char *)buf.data(), std::min<size_t>(len, buf.size()));
        all += '\n';
    }
}

// A reader's channel (DUMP JOURNAL's) reads its records from what its scan
// kept, not from the files: the same records, bytes and damage reports as
// a plain channel over the same files, intact, cut short or damaged, over
// two disks.  A delete on it drops what it kept and reads go to the files.
TEST_F(JnlScan, ReaderChannelReadsWhatAPlainOneReadsWithoutReadingTheFilesAgain)
{
    create(4, 2);
    jwriter w({{{1, 1, 3, 3}}, {{2, 1, 4, 3}}, {{1, 2, 5, 3}}, {{2, 2, 6, 4}}});
    std::vector<uint32_t> r1;
    for (uint32_t e = 1; w.cur < 3; e++) {
        r1.push_back(w.record(e, kSelf, 1, (uint16_t)(e * 397 % 3000), e & 7));
        if (e % 3 == 0)
            w.record(e, r1.back(), 2, 40, 2);
        if (e % 4 == 0)
            w.del(e - 2, r1[e - 3], 7);
    }
    w.flush_fill();
    w.write(files);
    const std::vector<std::string> orig = {slurp(files[0]), slurp(files[1])};
    auto put_back = [&](const std::vector<std::string> &v) {
        for (size_t i = 0; i < 2; i++)
            std::ofstream(files[i], std::ios::binary | std::ios::trunc) << v[i];
    };
    env_set_process_role(env_role_cli);
    std::mt19937 rng(23);
    const uint32_t seg_bytes = 2 * JNL_SEGMENT_SIZE;
    uint32_t damaged_rounds = 0;
    for (int round = 0; round < 60; round++) {
        put_back(orig);
        if (round == 1)
            fs::resize_file(files[1], 512 + JNL_SEGMENT_SIZE + 3000); // inside its second segment
        for (int k = 0, n = round < 2 ? 0 : 1 + (int)(rng() % 20); k < n; k++) {
            uint32_t off = 512 + (uint32_t)(rng() % (seg_bytes / 512)) * 512 + (uint32_t)(rng() % 48);
            if (rng() % 3 == 0)
                off = 512 + (uint32_t)(rng() % seg_bytes);
            uint32_t x = rng();
            put_bytes(files[rng() % 2], off, &x, 1 + rng() % 4);
        }
        // An open grows a file cut short back: each channel gets the same files.
        const std::vector<std::string> bad = {slurp(files[0]), slurp(files[1])};
        ASSERT_NE(open(), nullptr) << "round " << round;
        const uint32_t reports = jnl_get_scan_reports(ch);
        const std::string plain = read_all(ch);
        reopen();
        put_back(bad);
        ASSERT_EQ(jnl_open_journal_to_read(nullptr, 0, &ch), ZEB_STS_OK) << "round " << round;
        jnl_hsd_t *h = jnlint__get_data_ptr(ch);
        const uint32_t disk_reads = env_get_node_counters()->jnl_lcl_disk_reads;
        EXPECT_EQ(read_all(ch), plain) << "round " << round;
        EXPECT_EQ(jnl_get_scan_reports(ch), reports) << "round " << round;
        if (round == 0) {
            EXPECT_GT(h->kept_bytes, 0u);
            EXPECT_EQ(env_get_node_counters()->jnl_lcl_disk_reads, disk_reads) << "read-next read the files";
            EXPECT_EQ(reports, 0u);
        }
        damaged_rounds += reports != 0;
        reopen();
    }
    EXPECT_GT(damaged_rounds, 10u);

    put_back(orig);
    ASSERT_EQ(jnl_open_journal_to_read(nullptr, 0, &ch), ZEB_STS_OK);
    jnl_hsd_t *h = jnlint__get_data_ptr(ch);
    ASSERT_GT(h->kept_bytes, 0u);
    const std::string before = read_all(ch);
    jnl_je_id_t third{3, r1[2]};
    // Refused or not (this small journal may have no free segment left),
    // the delete drops what was kept; the files give the same records.
    zeb_status_t ds = jnl_delete_records(ch, &third, 0x7FFFFFFFu);
    EXPECT_EQ(h->kept_bytes, 0u);
    const std::string after = read_all(ch);
    if (zeb_sts_ok(ds)) {
        EXPECT_LT(after.size(), before.size());
    } else {
        EXPECT_EQ(after, before);
    }
}

} // namespace
