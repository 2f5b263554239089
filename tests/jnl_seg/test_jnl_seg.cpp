// Segments, zombies and queued formats of an open journal, driven through
// the real write, delete and flush paths over a real file (the control
// block is opened by hand, every segment free, as in the record tests).
// The process plays the ACP: zombies are kept only there.
#include "../jnl_core/jnl_fixture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace jnltest;

// A delete record as it lies on disk: entry id, record number 0xFFFF,
// length 0, class with bit 31, sealed.
std::vector<uint8_t> delete_header(const jnl_je_id_t &id, uint32_t mask)
{
    jnl_record_hdr_t h = {id.entry_nr, id.record_1_location, JNL_RECNR_DELETE, 0, mask | JNL_CLASS_NEW_HDR, 0};
    h.record_version = jnlint_seal_of(jnlint_seal_start(&h));
    std::vector<uint8_t> v(sizeof h);
    memcpy(v.data(), &h, sizeof h);
    return v;
}

// A delete record written again: length 8, and as its data where the
// original delete was made (segment id, location), all under the seal.
std::vector<uint8_t> rewritten_delete(const jnl_je_id_t &id, uint32_t mask, const jnl_delete_limit_t &limit)
{
    jnl_record_hdr_t h = {id.entry_nr, id.record_1_location, JNL_RECNR_DELETE, 8, mask | JNL_CLASS_NEW_HDR, 0};
    uint8_t data[8];
    for (int i = 0; i < 4; i++) {
        data[i] = (uint8_t)(limit.segment_id >> (8 * i));
        data[4 + i] = (uint8_t)(limit.location >> (8 * i));
    }
    h.record_version = jnlint_seal_of(jnlint_seal_more(jnlint_seal_start(&h), data, 8));
    std::vector<uint8_t> v(sizeof h + sizeof data);
    memcpy(v.data(), &h, sizeof h);
    memcpy(v.data() + sizeof h, data, sizeof data);
    return v;
}

// Occurrences of a byte string in the data of segment s (blocks 1..32 of
// it), looked for in the file's blocks with the block headers removed.
size_t count_in_segment(const std::vector<uint8_t> &file, uint32_t s, const std::vector<uint8_t> &what)
{
    std::vector<uint8_t> data;
    for (uint32_t k = 1; k <= 32; k++) {
        size_t off = file_off(s, k, 1);
        if (off + 498 > file.size())
            break;
        data.insert(data.end(), file.begin() + (long)off, file.begin() + (long)off + 498);
    }
    size_t n = 0;
    for (auto it = data.begin(); (it = std::search(it, data.end(), what.begin(), what.end())) != data.end(); ++it)
        n++;
    return n;
}

class JnlSeg : public JnlCore {
protected:
    uint32_t old_role = 0;

    void SetUp() override
    {
        old_role = env_get_process_role();
        env_set_process_role(env_role_acp);
        JnlCore::SetUp();
    }
    void TearDown() override
    {
        JnlCore::TearDown();
        env_set_process_role(old_role);
    }

    void open_journal(uint32_t segments, int reformat, int32_t max_delwri = 50, uint32_t max_segments = 0)
    {
        flush_events().clear();
        open(segments, max_segments);
        hsd->reformat = reformat;
        hsd->max_delwri = max_delwri;
    }

    jnl_segment_t *seg(uint32_t s) { return jnlint__seg(hsd, 1, s); }
    uint32_t write_seg() { return jnl_segref_segment(hsd->used_tail); }

    jnl_je_id_t put(uint32_t size, uint32_t cls = 1)
    {
        jnl_je_id_t id = {0, 0};
        EXPECT_EQ(write(&id, cls, pattern_data(size, id.entry_nr + size)), ZEB_STS_OK);
        return id;
    }
    void del(jnl_je_id_t id, uint32_t mask = 0x7FFFFFFF)
    {
        ASSERT_EQ(jnl_delete_records(hsd, &id, mask), ZEB_STS_OK);
    }
    // Flushes (each flush completes the block being written with fillers)
    // until the writer has left its segment.
    void leave_write_segment()
    {
        uint32_t s = write_seg();
        for (int i = 0; i < 40 && write_seg() == s; i++) {
            flush();
            if (write_seg() == s) {
                // Nothing unwritten: a filler gives the next flush its work.
                jnl_record_hdr_t filler = {0, 0, JNL_RECNR_DELETE, 0, 0, 0};
                jnlint__append_record(hsd, &filler, nullptr);
                hsd->unwritten_data++;
            }
        }
        ASSERT_NE(write_seg(), s);
    }
    std::vector<jnl_zombie_t *> kill_queue()
    {
        std::vector<jnl_zombie_t *> v;
        for (jnl_qlink_t *l = jnlq_first(&hsd->zombies_to_kill); l; l = jnlq_next(&hsd->zombies_to_kill, l))
            v.push_back((jnl_zombie_t *)jnlq_member(&hsd->zombies_to_kill, l));
        return v;
    }
    std::vector<uint32_t> free_list()
    {
        std::vector<uint32_t> v;
        for (jnl_segref_t r = hsd->free_head; r; r = jnlint__seg_of_ref(hsd, r)->next)
            v.push_back(jnl_segref_segment(r));
        return v;
    }
    bool on_free_list(uint32_t s)
    {
        auto v = free_list();
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    bool readable(jnl_je_id_t id)
    {
        uint16_t nr = 1;
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        jnl_piece_t none = {0, nullptr};
        return jnl_read_record(hsd, &id, &nr, &none, &len, &cls, &ver) == ZEB_STS_OK;
    }
    // Block 1 header of segment s in the file.
    uint32_t block1_id(uint32_t s) { return u32_at(file(), (size_t)(32 * (s - 1) + 1) * 512); }
    uint16_t block1_first_pos(uint32_t s) { return u16_at(file(), (size_t)(32 * (s - 1) + 1) * 512 + 12); }
};

// A delete keeps a zombie only when the entry's first record lies in an
// older segment that still holds data: it is counted there and in the write
// segment, which holds the delete record.
TEST_F(JnlSeg, ZombieOnlyForAnEntryOfAnOlderBusySegment)
{
    open_journal(16, 0);
    jnl_je_id_t a = put(100), b = put(100);
    ASSERT_EQ(write_seg(), 1u);
    del(a); // created in the write segment: no zombie
    EXPECT_EQ(seg(1)->nr_zombies_created_here, 0u);
    EXPECT_EQ(seg(1)->nr_zombies_deleted_here, 0u);

    jnl_je_id_t c = put(100);
    leave_write_segment();
    uint32_t w = write_seg();
    del(c);
    EXPECT_EQ(seg(1)->nr_zombies_created_here, 1u);
    EXPECT_EQ(seg(w)->nr_zombies_deleted_here, 1u);
    EXPECT_TRUE(readable(b));

    // A mask that matches nothing writes no delete record and keeps no zombie.
    jnl_je_id_t d = put(10, 2);
    EXPECT_EQ(jnl_delete_records(hsd, &b, 4), ZEB_STS_FATAL(ZEB_STS_NOFLUSH));
    EXPECT_EQ(seg(1)->nr_zombies_created_here, 1u);
    (void)d;
}

// Reformatting off: the segment holding delete records of entries whose
// segment is still busy is vacated when the writer leaves it, and keeps its
// zombies: nothing formats it, so its delete records stay on the disk, and
// the writer takes other free segments first.  Nothing is written again.
TEST_F(JnlSeg, VacatedSegmentKeepsItsDeleteRecordsUntilTakenAgain)
{
    open_journal(16, 0);
    jnl_je_id_t a = put(100), b = put(100), c = put(100);
    leave_write_segment();
    ASSERT_EQ(write_seg(), 2u);
    del(a);
    del(c);
    ASSERT_EQ(seg(2)->nr_zombies_deleted_here, 2u);
    flush();
    const uint32_t id2 = seg(2)->segment_id;

    for (int i = 0; i < 20; i++)
        leave_write_segment();
    EXPECT_TRUE(on_free_list(2));
    EXPECT_TRUE(kill_queue().empty());
    EXPECT_EQ(seg(2)->nr_zombies_deleted_here, 2u);
    EXPECT_EQ(seg(2)->segment_id, id2); // never taken again
    EXPECT_EQ(seg(1)->nr_zombies_created_here, 2u);
    auto f = file();
    EXPECT_EQ(block1_id(2), id2);
    EXPECT_EQ(count_in_segment(f, 2, delete_header(a, 0x7FFFFFFF)), 1u);
    EXPECT_EQ(count_in_segment(f, 2, delete_header(c, 0x7FFFFFFF)), 1u);
    for (uint32_t s = 3; s <= 16; s++)
        EXPECT_EQ(count_in_segment(f, s, delete_header(a, 0x7FFFFFFF)), 0u) << s;
    EXPECT_TRUE(readable(b));
    EXPECT_FALSE(readable(a));
}

// Every free segment holds a delete record of an entry of the busy first
// segment, so the writer has to take them again: each delete record is
// written again once, when its segment is taken, however often the writer
// goes round.  Before, a segment left with nothing but copies was vacated
// at once and its copies written again into the next, round and round: a
// disk write per copy per segment the writer passed.
TEST_F(JnlSeg, EachDeleteRecordIsWrittenAgainOncePerReuse)
{
    open_journal(16, 0);
    jnl_je_id_t keep = put(100);
    std::vector<jnl_je_id_t> gone;
    for (int i = 0; i < 40; i++)
        gone.push_back(put(100));
    std::vector<jnl_delete_limit_t> limits;
    std::vector<uint32_t> first_seg;
    for (size_t i = 0; i < gone.size(); i++) {
        leave_write_segment();
        const uint32_t w = write_seg();
        del(gone[i]);
        jnl_segment_t *d = seg(w);
        // The copies of a segment taken again come first: the new one is last.
        ASSERT_GE(d->nr_zombies_deleted_here, 1u);
        limits.push_back(((jnl_zombie_t *)jnlq_member(&d->zombies_deleted_here, jnlq_last(&d->zombies_deleted_here)))->limit);
        first_seg.push_back(w);
    }
    leave_write_segment();
    flush();
    // The writer went round the 15 other segments more than twice.
    auto f = file();
    uint32_t copies = 0;
    for (size_t i = 0; i < gone.size(); i++) {
        uint32_t n = 0;
        for (uint32_t s = 1; s <= 16; s++)
            n += (uint32_t)count_in_segment(f, s, rewritten_delete(gone[i], 0x7FFFFFFF, limits[i]));
        EXPECT_LE(n, 1u) << i;
        copies += n;
        EXPECT_FALSE(readable(gone[i])) << i;
    }
    // Only those whose segment was taken again while the first segment
    // still held their records were written again: at most one a segment
    // taken.
    EXPECT_GT(copies, 0u);
    EXPECT_LE(copies, (uint32_t)gone.size());
    EXPECT_TRUE(readable(keep));
    EXPECT_TRUE(kill_queue().empty());
}

// Reformatting on: a vacated segment's delete records are written again at
// once below JNL_MAX_DELWRI zombies, or queued (with a format entry behind
// them) from that many on; either way the segment's block 1 holds the format
// pattern once the rewritten records are on disk.
TEST_F(JnlSeg, ReformattingRewritesOrQueuesThenFormats)
{
    struct mode_t_ {
        int32_t max_delwri;
        uint32_t zombies;
        bool queued;
    } modes[] = {{50, 3, false}, {10, 12, true}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.max_delwri);
        open_journal(20, 1, m.max_delwri);
        jnl_je_id_t keeper = put(100);
        std::vector<jnl_je_id_t> gone;
        for (uint32_t i = 0; i < m.zombies; i++)
            gone.push_back(put(50));
        leave_write_segment();
        ASSERT_EQ(write_seg(), 2u);
        std::vector<jnl_delete_limit_t> limits;
        for (auto &g : gone) {
            del(g);
            jnl_queue_t *dq = &seg(2)->zombies_deleted_here;
            limits.push_back(((jnl_zombie_t *)jnlq_member(dq, jnlq_last(dq)))->limit);
        }
        ASSERT_EQ(seg(2)->nr_zombies_deleted_here, m.zombies);
        // A record in segment 2 that runs into segment 3; deleting it leaves
        // segment 2 idle while the writer is in segment 3.
        jnl_je_id_t spacer = put(16000);
        ASSERT_EQ(write_seg(), 3u);
        del(spacer);
        EXPECT_TRUE(on_free_list(2));
        EXPECT_EQ(seg(2)->header_formatted, 0u);
        if (m.queued) {
            auto q = kill_queue();
            ASSERT_EQ(q.size(), m.zombies + 1);
            EXPECT_EQ(q.back()->entry_nr, 0u); // the format entry
            EXPECT_EQ(q.back()->mask, 0u);
        } else {
            EXPECT_TRUE(kill_queue().empty());
            EXPECT_EQ(hsd->outstanding_formats, 1);
            EXPECT_EQ(seg(3)->nr_zombies_deleted_here, m.zombies);
        }
        for (int i = 0; i < 4 && (hsd->outstanding_formats != 0 || !kill_queue().empty()); i++) {
            jnl_record_hdr_t filler = {0, 0, JNL_RECNR_DELETE, 0, 0, 0};
            jnlint__append_record(hsd, &filler, nullptr);
            hsd->unwritten_data++;
            flush();
        }
        EXPECT_TRUE(kill_queue().empty());
        EXPECT_EQ(hsd->outstanding_formats, 0);
        EXPECT_EQ(seg(2)->header_formatted, 1u);
        EXPECT_EQ(block1_id(2), JNL_SEGID_NONE);
        EXPECT_EQ(block1_first_pos(2), JNL_FMT_FIRST_POS);
        auto f = file();
        for (size_t i = 0; i < gone.size(); i++)
            EXPECT_EQ(count_in_segment(f, 3, rewritten_delete(gone[i], 0x7FFFFFFF, limits[i])), 1u)
                << gone[i].entry_nr;
        EXPECT_TRUE(readable(keeper));
        close();
        fs::remove(path);
    }
}

// A zombie whose delete record is tracked nowhere when its entry's segment
// is vacated must not be given up (the entry would come back at the next
// open): its delete record is queued and written again.
TEST_F(JnlSeg, UntrackedZombieIsWrittenAgainNotDropped)
{
    for (int reformat : {0, 1}) {
        SCOPED_TRACE(reformat);
        open_journal(16, reformat);
        jnl_je_id_t a = put(100), b = put(100);
        leave_write_segment();
        uint32_t w = write_seg();
        del(a);
        jnl_segment_t *d = seg(w);
        ASSERT_EQ(d->nr_zombies_deleted_here, 1u);
        // The zombie's delete record is no longer tracked by its segment.
        jnl_zombie_t *z =
            (jnl_zombie_t *)jnlq_member(&d->zombies_deleted_here, jnlq_first(&d->zombies_deleted_here));
        jnlq_unlink(&z->deleted_link);
        d->nr_zombies_deleted_here--;
        const jnl_delete_limit_t limit = z->limit;
        EXPECT_EQ(limit.segment_id, d->segment_id);

        // Segment 1 is idle now and vacated; the zombie is queued, and as it
        // names the write segment, the delete record of b already takes it
        // along.
        del(b);
        EXPECT_TRUE(on_free_list(1));

        flush();
        EXPECT_TRUE(kill_queue().empty());
        if (reformat) {
            // Segment 1 was vacated with nothing to write again, so its block
            // 1 was formatted at once: the entry cannot come back, and the
            // zombie is let go.
            EXPECT_EQ(block1_id(1), JNL_SEGID_NONE);
            EXPECT_EQ(count_in_segment(file(), w, delete_header(a, 0x7FFFFFFF)), 1u);
            EXPECT_EQ(count_in_segment(file(), w, rewritten_delete(a, 0x7FFFFFFF, limit)), 0u);
        } else {
            EXPECT_EQ(count_in_segment(file(), w, delete_header(a, 0x7FFFFFFF)), 1u);
            EXPECT_EQ(count_in_segment(file(), w, rewritten_delete(a, 0x7FFFFFFF, limit)), 1u);
            EXPECT_EQ(d->nr_zombies_deleted_here, 1u);
        }
        close();
        fs::remove(path);
    }
}

// A format entry queued for a segment that is taken for writing again before
// the entry's turn comes is stale: applying it would put the format pattern
// over the new incarnation's block 1.
TEST_F(JnlSeg, StaleFormatEntryIsDropped)
{
    open_journal(16, 1);
    jnl_je_id_t a = put(100);
    ASSERT_EQ(hsd->free_head, jnl_segref_make(1, 2));
    jnl_zombie_t *f = jnlint__zombie_get(hsd);
    f->deleted_in = jnl_segref_make(1, 2);
    f->incarnation = seg(2)->incarnation;
    jnlq_append(&hsd->zombies_to_kill, &f->deleted_link);

    // Segment 2 becomes the write segment; the first record there works off
    // the entry (it names the write segment).
    jnl_je_id_t b = put(15900);
    ASSERT_EQ(write_seg(), 2u);
    jnl_je_id_t c = put(100);
    EXPECT_TRUE(kill_queue().empty());
    EXPECT_EQ(hsd->outstanding_formats, 0);
    flush();
    flush();
    EXPECT_EQ(block1_id(2), seg(2)->segment_id);
    EXPECT_NE(block1_first_pos(2), JNL_FMT_FIRST_POS);
    EXPECT_EQ(seg(2)->header_formatted, 0u);
    EXPECT_TRUE(readable(a) && readable(b) && readable(c));
}

// The same for a queued format record: queued while its segment was free,
// worked off only after the segment was taken again and its block 1 written.
TEST_F(JnlSeg, StaleFormatRecordIsDropped)
{
    open_journal(16, 1);
    put(100);
    ASSERT_EQ(hsd->free_head, jnl_segref_make(1, 2));
    jnlint__queue_format(hsd, 1, 2);
    ASSERT_EQ(hsd->outstanding_formats, 1);

    put(15900); // into segment 2; the write of segment 1 completes later
    ASSERT_EQ(write_seg(), 2u);
    put(100);
    jnlint_start_flush(hsd); // segment 2's block 1 goes to the disk now
    ASSERT_EQ(block1_id(2), seg(2)->segment_id);
    drain(); // the write completions work off the queued format
    EXPECT_EQ(hsd->outstanding_formats, 0);
    EXPECT_EQ(block1_id(2), seg(2)->segment_id);
    EXPECT_NE(block1_first_pos(2), JNL_FMT_FIRST_POS);
    EXPECT_EQ(seg(2)->header_formatted, 0u);
}

// A free segment that still holds delete records waiting to be written
// again is passed over when a write segment is taken: overwriting it first
// would leave those entries unprotected until the next flush.
TEST_F(JnlSeg, FreeSegmentHoldingQueuedDeletesIsTakenLater)
{
    open_journal(16, 0);
    jnl_je_id_t a = put(100);
    ASSERT_EQ(hsd->free_head, jnl_segref_make(1, 2));
    jnl_zombie_t *z = jnlint__zombie_get(hsd);
    z->entry_nr = 4242;
    z->record_1_location = a.record_1_location;
    z->mask = 1;
    z->created_in = jnl_segref_make(1, 1);
    z->deleted_in = jnl_segref_make(1, 2);
    z->incarnation = seg(1)->incarnation;
    const jnl_delete_limit_t limit = {seg(1)->segment_id, jnl_loc_make(1, 1, 200)};
    z->limit = limit;
    jnlint__kill_queue_append(hsd, z);

    put(16000); // runs out of segment 1
    EXPECT_EQ(write_seg(), 3u);
    EXPECT_EQ(hsd->free_head, jnl_segref_make(1, 2));
    ASSERT_EQ(kill_queue().size(), 1u);
    flush();
    EXPECT_TRUE(kill_queue().empty());
    EXPECT_EQ(seg(3)->nr_zombies_deleted_here, 1u);
    jnl_je_id_t gone = {4242, a.record_1_location};
    EXPECT_EQ(count_in_segment(file(), 3, rewritten_delete(gone, 1, limit)), 1u);
}

// Every free segment holds a delete record waiting on the zombies-to-kill
// queue: the head is taken, its zombies go to the front of the queue in
// their order (a format entry naming it stays where it was, as do the
// others) and are written again right after the record that opened it.
TEST_F(JnlSeg, TakenHeadsQueuedDeletesMoveToTheFrontInOrder)
{
    open_journal(16, 0);
    jnl_je_id_t a = put(100);
    ASSERT_EQ(hsd->free_head, jnl_segref_make(1, 2));
    std::vector<uint32_t> frees = free_list();
    ASSERT_GT(frees.size(), 3u);
    uint32_t next_entry = 5000;
    auto zombie = [&](uint32_t deleted_in) {
        jnl_zombie_t *z = jnlint__zombie_get(hsd);
        z->entry_nr = next_entry++;
        z->record_1_location = a.record_1_location;
        z->mask = 1;
        z->created_in = jnl_segref_make(1, 1);
        z->deleted_in = jnl_segref_make(1, deleted_in);
        z->incarnation = seg(1)->incarnation;
        z->limit = {seg(1)->segment_id, jnl_loc_make(1, 1, 200)};
        jnlint__kill_queue_append(hsd, z);
        return z;
    };
    jnl_zombie_t *x1 = zombie(2);
    jnl_zombie_t *y3 = zombie(3);
    jnl_zombie_t *f2 = jnlint__zombie_get(hsd); // a format entry naming segment 2
    f2->deleted_in = jnl_segref_make(1, 2);
    f2->incarnation = seg(2)->incarnation;
    jnlint__kill_queue_append(hsd, f2);
    jnl_zombie_t *x2 = zombie(2);
    std::vector<jnl_zombie_t *> rest = {y3, f2};
    for (size_t i = 2; i < frees.size(); i++)
        rest.push_back(zombie(frees[i]));
    ASSERT_EQ(seg(2)->nr_zombies_queued_here, 2u);

    put(16000); // runs out of segment 1
    EXPECT_EQ(write_seg(), 2u);
    EXPECT_EQ(kill_queue(), rest);
    EXPECT_EQ(seg(2)->nr_zombies_queued_here, 0u);
    std::vector<jnl_zombie_t *> tracked;
    jnl_queue_t *q = &seg(2)->zombies_deleted_here;
    for (jnl_qlink_t *l = jnlq_first(q); l; l = jnlq_next(q, l))
        tracked.push_back((jnl_zombie_t *)jnlq_member(q, l));
    EXPECT_EQ(tracked, (std::vector<jnl_zombie_t *>{x1, x2}));
    jnl_delete_limit_t limit = x1->limit;
    jnl_je_id_t gone1 = {x1->entry_nr, a.record_1_location}, gone2 = {x2->entry_nr, a.record_1_location};
    flush();
    EXPECT_EQ(count_in_segment(file(), 2, rewritten_delete(gone1, 1, limit)), 1u);
    EXPECT_EQ(count_in_segment(file(), 2, rewritten_delete(gone2, 1, limit)), 1u);
}

// Zombies come from the journal's own chunks: each one zeroed and apart
// from every other live one, a freed one given out again before new memory
// is taken, and the chunks, which grow, gone with the journal (the fixture
// closes it; the sanitizer builds catch a zombie used after it was freed or
// a chunk that leaked).
TEST_F(JnlSeg, ZombiesComeFromChunksAndAreReused)
{
    open_journal(16, 0);
    std::vector<jnl_zombie_t *> got;
    for (int i = 0; i < 1000; i++) { // several chunks
        jnl_zombie_t *z = jnlint__zombie_get(hsd);
        const jnl_zombie_t zero{};
        ASSERT_EQ(std::memcmp(z, &zero, sizeof zero), 0) << i;
        std::memset(z, 0xA5, sizeof *z);
        got.push_back(z);
    }
    std::vector<jnl_zombie_t *> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); i++)
        ASSERT_GE((char *)sorted[i] - (char *)sorted[i - 1], (ptrdiff_t)sizeof(jnl_zombie_t));
    EXPECT_EQ((uintptr_t)got[0] % alignof(jnl_zombie_t), 0u);

    jnlint__zombie_put(hsd, got[10]);
    jnlint__zombie_put(hsd, got[500]);
    jnl_zombie_t *a = jnlint__zombie_get(hsd), *b = jnlint__zombie_get(hsd);
    EXPECT_EQ(a, got[500]);
    EXPECT_EQ(b, got[10]);
    EXPECT_EQ(a->entry_nr, 0u);
    EXPECT_EQ(b->limit.location, 0u);
    const uint32_t left = hsd->zombie_left;
    (void)jnlint__zombie_get(hsd); // from the newest chunk again
    EXPECT_EQ(hsd->zombie_left, left == 0 ? hsd->zombie_chunk_size - 1 : left - 1);
}

// After an extension the new segments come after the older free ones, and
// everything that pointed into the old segment array (buffers, queues of
// entries and zombies) follows it to the new one.
TEST_F(JnlSeg, ExtensionKeepsFreeOrderAndMovesTheSegments)
{
    open_journal(12, 0, 50, 100);
    jnl_je_id_t a = put(100), b = put(100);
    jnl_je_id_t x = put(40000); // segments 1 to 3
    ASSERT_EQ(write_seg(), 3u);
    del(x); // segment 2 held only x: freed, behind the untouched ones
    del(a);
    ASSERT_EQ(free_list(), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 2}));
    ASSERT_EQ(seg(1)->nr_zombies_created_here, 2u); // x and a
    ASSERT_EQ(seg(3)->nr_zombies_deleted_here, 2u);

    // The file grows by 16 formatted segments, as an extension does.
    uint32_t result = 0;
    ASSERT_EQ(knl_jnl_change_alq(&hsd->jnlfil[0], 12 * 32, 28 * 32, &result), ZEB_STS_OK);
    jnlbkt_rt_format_segments(&hsd->jnlfil[0], 12 * 32 + 1, 28 * 32);
    jnl_segment_t *old = hsd->segarr[0];
    jnlint__enlarge_segarr(hsd, 1, 12 * 32, 28 * 32);
    ASSERT_NE(hsd->segarr[0], old);
    hsd->defn.dskdsc[0].dde_usable_nr_blox = 28 * 32;
    hsd->segments_in_files = 28;

    std::vector<uint32_t> want = {4, 5, 6, 7, 8, 9, 10, 11, 12, 2};
    for (uint32_t s = 13; s <= 28; s++)
        want.push_back(s);
    EXPECT_EQ(free_list(), want);
    EXPECT_EQ(hsd->free_segments, (int32_t)want.size());
    EXPECT_EQ(hsd->nr_segments[0], 28u);
    EXPECT_EQ(jnl_iobuf(hsd->write_buffer)->saptr, seg(3));
    for (uint32_t s = 13; s <= 28; s++)
        EXPECT_EQ(seg(s)->header_formatted, 1u);

    // The moved queues still work: the zombies stay tracked by segment 3
    // when segment 1 is vacated, and entries are found again.
    EXPECT_TRUE(readable(b));
    del(b);
    EXPECT_TRUE(on_free_list(1));
    EXPECT_EQ(seg(1)->nr_zombies_created_here, 0u);
    EXPECT_EQ(seg(3)->nr_zombies_deleted_here, 2u);
    jnl_je_id_t c = put(100);
    flush();
    EXPECT_TRUE(readable(c));
}

// More segments than there are buffers, read back in full: read-ahead and
// reads take buffers from each other but never the write segment's, whose
// unwritten records must survive.
TEST_F(JnlSeg, BuffersUnderPressureKeepTheWriteSegment)
{
    open_journal(60, 0);
    std::vector<jnl_je_id_t> ids;
    for (int i = 0; i < 45; i++)
        ids.push_back(put(15000, 1));
    flush();
    jnl_je_id_t last = put(300); // not flushed yet
    uint32_t ctx = 0, n = 0;
    std::vector<uint8_t> buf(16000);
    for (;;) {
        jnl_je_id_t id;
        uint16_t nr;
        uint32_t len, cls;
        int32_t ver;
        jnl_piece_t p[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
        if (jnl_read_next_record(hsd, &ctx, &id, &nr, 0, p, &len, &cls, &ver) != ZEB_STS_OK)
            break;
        if (n < ids.size()) {
            auto want = pattern_data(15000, 15000);
            ASSERT_EQ(len, 15000u);
            ASSERT_EQ(0, memcmp(buf.data(), want.data(), len)) << n;
        }
        n++;
    }
    EXPECT_EQ(n, ids.size() + 1);
    flush();
    auto f = file();
    auto want = pattern_data(300, 300);
    // The last record's data sits in the write segment's file blocks.
    std::vector<uint8_t> seg_data;
    uint32_t s = jnl_loc_segment(last.record_1_location);
    for (uint32_t k = 1; k <= 32; k++)
        seg_data.insert(seg_data.end(), f.begin() + (long)file_off(s, k, 1), f.begin() + (long)file_off(s, k, 1) + 498);
    EXPECT_NE(std::search(seg_data.begin(), seg_data.end(), want.begin(), want.end()), seg_data.end());
}

} // namespace
