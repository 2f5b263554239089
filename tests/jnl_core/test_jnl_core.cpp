// Journal format, record I/O and flush on a real journal file.
#include "jnl_fixture.h"

#include "runtime/ddc.h"
#include "tests/common/crc32c_ref.h"

using namespace jnltest;

namespace {

constexpr zeb_status_t F(zeb_status_t s) { return ZEB_STS_FATAL(s); }

// The seal a record's version field holds: bit 31 and the low 31 bits of
// the CRC-32C of its first 16 header bytes and its data.
uint32_t seal_of(const uint8_t *hdr16, const std::vector<uint8_t> &data)
{
    uint32_t crc = crc32c_bits(crc32c_bits(0xFFFFFFFFu, hdr16, 16), data.data(), data.size()) ^ 0xFFFFFFFFu;
    return 0x80000000u | (crc & 0x7FFFFFFFu);
}

// ---- format and locations ----

TEST(JnlFormat, PatternAndFormattedFileBytes)
{
    const uint8_t *p = jnlint__format_pattern();
    for (uint32_t i = 0; i < 512; i++) {
        uint8_t want = (i == 12 || i == 13) ? 0xFF : (uint8_t[]){0xD0, 0xD0, 0xAD, 0xDE}[i % 4];
        ASSERT_EQ(p[i], want) << "byte " << i;
    }
    for (uint32_t i = 512; i < JNL_SEGMENT_SIZE; i++)
        ASSERT_EQ(p[i], 0x7C) << "byte " << i;

    // 40 blocks: one whole segment and a shorter last piece, after the
    // definition block, which stays as written.
    char tmpl[] = "/tmp/zeb_jnlfmt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/X.J00";
    knl_jnlfil_t f = {-1, 0, nullptr};
    std::vector<char> defn(KNL_JNL_DEFN_SIZE, 'd');
    ASSERT_EQ(knl_jnl_open_create(&f, path.c_str(), defn.data()), ZEB_STS_OK);
    ASSERT_EQ(jnlbkt__format_segments(&f, 1, 40), ZEB_STS_OK);
    ASSERT_EQ(jnlbkt__format_segments(&f, 33, 40), ZEB_STS_OK);
    ASSERT_EQ(knl_jnl_file_close(&f), 0);
    knl_jnl_release_file(&f);
    std::vector<uint8_t> b = slurp(path);
    ASSERT_EQ(b.size(), 41u * 512);
    EXPECT_EQ(b[0], 'd');
    EXPECT_EQ(0, memcmp(b.data() + 512, p, JNL_SEGMENT_SIZE));
    EXPECT_EQ(0, memcmp(b.data() + 33 * 512, p, 8 * 512));
    std::filesystem::remove_all(tmpl);
}

// The seal's CRC-32C: the check value of the polynomial, and the running
// form over pieces of any length (the instruction path works 8 bytes at a
// time) equal to the bitwise one.
TEST(JnlFormat, SealIsCrc32cOverHeaderAndData)
{
    const char *check = "123456789";
    EXPECT_EQ(~jnlint_seal_more(0xFFFFFFFFu, (const uint8_t *)check, 9), 0xE3069283u);
    std::vector<uint8_t> d = pattern_data(1000, 7);
    jnl_record_hdr_t h = {5, 0x400E, 1, 1000, 0x80000003u, 0};
    for (uint32_t cut : {0u, 1u, 7u, 8u, 13u, 498u, 999u, 1000u}) {
        uint32_t crc = jnlint_seal_start(&h);
        crc = jnlint_seal_more(crc, d.data(), cut);
        crc = jnlint_seal_more(crc, d.data() + cut, 1000 - cut);
        EXPECT_EQ(jnlint_seal_of(crc), seal_of((const uint8_t *)&h, d)) << cut;
    }
}

// Pieces of 72 bytes and more are sealed in three parts side by side and
// joined: every length around the part sizes, a piece longer than three
// parts of the largest size, any starting value, any alignment.
TEST(JnlFormat, SealOfLongPiecesEqualsTheBitwiseCrc)
{
    std::vector<uint8_t> d = pattern_data(20000, 11);
    uint32_t start = 0x12345678u;
    auto check = [&](uint32_t off, uint32_t len) {
        start = start * 1103515245u + 12345u;
        EXPECT_EQ(jnlint_seal_more(start, d.data() + off, len), crc32c_bits(start, d.data() + off, len))
            << "offset " << off << " length " << len;
    };
    for (uint32_t len = 0; len <= 800; len++)
        check(len % 8, len);
    for (uint32_t len : {6143u, 6144u, 6145u, 6151u, 12288u, 12289u, 19990u})
        check(3, len);
}

TEST(JnlFormat, LocationsAndSegmentIds)
{
    // position 1 of block 1 of segment 3 on disk 2
    uint32_t loc = jnl_loc_make(2, 3, jnl_block_pos_off(1, 1));
    EXPECT_EQ(loc >> 28, 1u);
    EXPECT_EQ((loc >> 14) & 0x3FFF, 3u);
    EXPECT_EQ(loc & 0x3FFF, 14u);
    EXPECT_EQ(jnl_loc_disk(loc), 2u);
    struct {
        uint32_t block, pos, off;
    } rows[] = {{1, 1, 14}, {1, 498, 511}, {2, 1, 526}, {32, 498, 16383}, {1, 499, 512}};
    for (auto &r : rows) {
        EXPECT_EQ(jnl_block_pos_off(r.block, r.pos), r.off);
        if (r.pos <= 498) {
            EXPECT_EQ(jnl_off_block(r.off), r.block);
            EXPECT_EQ(jnl_off_pos(r.off), r.pos);
        }
    }
    char buf[32];
    EXPECT_STREQ(jnlint_location_text(loc, buf, sizeof buf), "[2,3,14]");

    EXPECT_EQ(jnlint_next_segment_id(0xDEADD0CFu), 0xDEADD0D1u);
    EXPECT_EQ(jnlint_next_segment_id(0xFFFFFFFFu), 0u);
    EXPECT_TRUE(jnlint_segid_earlier(0xFFFFFFF0u, 5u));
    EXPECT_FALSE(jnlint_segid_earlier(5u, 0xFFFFFFF0u));
}

TEST(JnlFormat, DictionaryTypesMatchTheirLayouts)
{
    env_all_first_calls();
    jnl_first_call();
    for (int32_t dt = jnl_dt_record_location; dt <= jnl_dt_list_sort_type; dt++)
        EXPECT_EQ(ddc_check_dtype(dt), ZEB_STS_OK) << ddc_dtype_name(dt);
    EXPECT_EQ(ddc_dtype_size(jnl_dt_all_disks_description), sizeof(jnl_all_disks_description_t));
    EXPECT_NE(err_registered_messages(env_sbs_jnl).items, nullptr);
}

// ---- records ----

TEST_F(JnlCore, FirstRecordBytesOnDiskAfterFlush)
{
    open(20);
    jnl_je_id_t id = {0, 0};
    std::vector<uint8_t> data = pattern_data(100, 1);
    ASSERT_EQ(write(&id, 0x5, data), ZEB_STS_OK);
    EXPECT_EQ(id.entry_nr, 1u);
    EXPECT_EQ(id.record_1_location, jnl_loc_make(1, 1, 14));
    EXPECT_EQ(flush(), 1);
    ASSERT_EQ(flush_events().size(), 1u);
    EXPECT_EQ(flush_events()[0].ticket_nr, 1);

    std::vector<uint8_t> b = file();
    size_t blk = 512; // journal block 1
    EXPECT_EQ(u32_at(b, blk + 0), 3u);  // first segment id after an empty journal
    EXPECT_EQ(u32_at(b, blk + 4), 3u);  // the oldest segment is itself
    EXPECT_EQ(u16_at(b, blk + 12), 1u); // first header at position 1
    size_t h = blk + 14;
    EXPECT_EQ(u32_at(b, h + 0), 1u);
    EXPECT_EQ(u32_at(b, h + 4), jnl_loc_make(1, 1, 14));
    EXPECT_EQ(u16_at(b, h + 8), 1u);
    EXPECT_EQ(u16_at(b, h + 10), 100u);
    EXPECT_EQ(u32_at(b, h + 12), 0x80000005u);
    EXPECT_EQ(u32_at(b, h + 16), seal_of(b.data() + h, data));
    EXPECT_EQ(0, memcmp(b.data() + h + 20, data.data(), 100));
    // fillers complete the block; the last one crosses into block 2,
    // which stays unwritten (still the format pattern)
    size_t f = h + 120;
    EXPECT_EQ(u32_at(b, f + 0), 0u);
    EXPECT_EQ(u16_at(b, f + 8), 0xFFFFu);
    EXPECT_EQ(u32_at(b, f + 12), 0x80000000u);
    EXPECT_EQ(u32_at(b, blk + 512), 0x7C7C7C7Cu);
    // next_location of block 1: the end of the last record completed in
    // it, a filler, at position 121 + 20 k
    uint32_t next = u32_at(b, blk + 8);
    EXPECT_EQ(jnl_loc_segment(next), 1u);
    EXPECT_EQ((jnl_off_pos(jnl_loc_offset(next)) - 121) % 20, 0u);
}

TEST_F(JnlCore, HeaderSplitAtTheEndOfABlock)
{
    open(20);
    // 20 + 459 bytes end at position 479: the next header starts at 480,
    // 19 bytes in block 1 and 1 byte after block 2's header
    jnl_je_id_t a = {0, 0}, b = {0, 0};
    ASSERT_EQ(write(&a, 1, pattern_data(459, 2)), ZEB_STS_OK);
    std::vector<uint8_t> d2 = pattern_data(300, 3);
    ASSERT_EQ(write(&b, 1, d2), ZEB_STS_OK);
    EXPECT_EQ(jnl_off_pos(jnl_loc_offset(b.record_1_location)), 480u);
    flush();
    std::vector<uint8_t> f = file();
    EXPECT_EQ(u32_at(f, file_off(1, 1, 480)), b.entry_nr);
    // the seal in the version field: three bytes end block 1, the last one
    // is position 1 of block 2
    uint8_t h16[16];
    std::memcpy(h16, &f[file_off(1, 1, 480)], 16);
    uint32_t seal = seal_of(h16, d2);
    EXPECT_EQ(f[file_off(1, 1, 498)], (uint8_t)(seal >> 16));
    EXPECT_EQ(f[file_off(1, 2, 1)], (uint8_t)(seal >> 24));
    // block 2's first header is the filler after the 300 data bytes
    EXPECT_EQ(u16_at(f, 2 * 512 + 12), 302u);
    EXPECT_EQ(u16_at(f, file_off(1, 2, 302) + 8), 0xFFFFu);
    // read back intact
    std::vector<uint8_t> got(300);
    jnl_piece_t buf[2] = {{300, got.data()}, {0, nullptr}};
    uint16_t nr = 1;
    uint32_t len = 0, cls = 0;
    int32_t ver = 0;
    ASSERT_EQ(jnl_read_record(hsd, &b, &nr, buf, &len, &cls, &ver), ZEB_STS_OK);
    EXPECT_EQ(len, 300u);
    EXPECT_EQ(got, d2);
    EXPECT_EQ(ver, 0x2FDFF76);
}

// Reads one record of an entry; returns the status.
struct read_result {
    zeb_status_t sts;
    uint16_t nr;
    uint32_t len, cls;
    int32_t ver;
    std::vector<uint8_t> data;
};

read_result read(jnl_hsd_t *hsd, jnl_je_id_t id, uint16_t nr, uint32_t cls, uint32_t cap)
{
    read_result r{};
    r.nr = nr;
    r.cls = cls;
    r.data.assign(cap, 0xEE);
    jnl_piece_t buf[2] = {{cap, r.data.data()}, {0, nullptr}};
    r.sts = jnl_read_record(hsd, &id, &r.nr, cap ? buf : &buf[1], &r.len, &r.cls, &r.ver);
    return r;
}

TEST_F(JnlCore, ReadByNumberAndClass)
{
    open(20);
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 0x1, pattern_data(10, 1)), ZEB_STS_OK);
    ASSERT_EQ(write(&id, 0x2, pattern_data(20, 2)), ZEB_STS_OK);
    ASSERT_EQ(write(&id, 0x6, pattern_data(0, 3)), ZEB_STS_OK);
    struct {
        uint16_t nr;
        uint32_t cls;
        zeb_status_t sts;
        uint16_t want_nr;
        uint32_t want_len, want_cls;
    } rows[] = {
        {1, 0, ZEB_STS_OK, 1, 10, 0x1},     // by number: the class is not looked at
        {0, 0x2, ZEB_STS_OK, 2, 20, 0x2},   // first record whose class matches
        {0, 0x4, ZEB_STS_OK, 3, 0, 0x6},    // a record of 0 bytes
        {3, 0, ZEB_STS_OK, 3, 0, 0x6},
        {0, 0x8, F(JNL_STS_RNF), 0, 0, 0},  // no class matches
        {4, 0, F(JNL_STS_RNF), 0, 0, 0},    // no such record
    };
    for (auto &r : rows) {
        read_result got = read(hsd, id, r.nr, r.cls, 64);
        EXPECT_EQ(got.sts, r.sts) << r.nr << "/" << r.cls;
        if (got.sts != ZEB_STS_OK)
            continue;
        EXPECT_EQ(got.nr, r.want_nr);
        EXPECT_EQ(got.len, r.want_len);
        EXPECT_EQ(got.cls, r.want_cls);
        EXPECT_EQ(got.ver, 0x2FDFF76);
        std::vector<uint8_t> want = pattern_data(r.want_len, r.want_nr);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.data.begin()));
        EXPECT_EQ(got.data[r.want_len], 0xEE); // nothing beyond the record
    }
    // a buffer shorter than the record gets its first bytes; the length is
    // still the record's
    read_result got = read(hsd, id, 2, 0, 7);
    ASSERT_EQ(got.sts, ZEB_STS_OK);
    EXPECT_EQ(got.len, 20u);
    std::vector<uint8_t> want = pattern_data(20, 2);
    EXPECT_EQ(0, memcmp(got.data.data(), want.data(), 7));
    // an entry id that names no segment of the journal, or no entry
    for (jnl_je_id_t bad : {jnl_je_id_t{1, jnl_loc_make(2, 1, 14)}, jnl_je_id_t{1, jnl_loc_make(1, 0, 14)},
                            jnl_je_id_t{1, jnl_loc_make(1, 999, 14)}, jnl_je_id_t{2, id.record_1_location}})
        EXPECT_EQ(read(hsd, bad, 0, 0xFF, 8).sts, F(JNL_STS_RNF));
    // records of the wrong entry are refused and nothing is written
    jnl_je_id_t ghost = {77, id.record_1_location};
    EXPECT_EQ(write(&ghost, 1, pattern_data(5, 5)), F(JNL_STS_RNF));
}

// Many records over more segments than there are segment buffers, one of
// them spanning three segments: read-next returns each intact, in write
// order, also the ones that come back from the file.
TEST_F(JnlCore, ReadNextInOrderAcrossSegmentsFromTheFile)
{
    open(100);
    struct rec {
        jnl_je_id_t id;
        uint32_t cls;
        std::vector<uint8_t> data;
    };
    std::vector<rec> recs;
    for (uint32_t i = 0; i < 200; i++) {
        rec r{{0, 0}, (i % 3 == 0) ? 0x10u : 0x20u, pattern_data(i == 100 ? 40000 : 3000 + i * 7, i)};
        if (i % 5 != 0 && !recs.empty())
            r.id = recs.back().id; // further records of the previous entry
        ASSERT_EQ(write(&r.id, r.cls, r.data), ZEB_STS_OK) << i;
        recs.push_back(r);
    }
    flush();

    uint32_t reads_before = env_get_node_counters()->jnl_lcl_disk_reads;
    for (uint32_t mask : {0u, 0x10u}) {
        uint32_t ctx = 0;
        size_t i = 0;
        for (;;) {
            std::vector<uint8_t> got(65535);
            jnl_piece_t buf[3] = {{100, got.data()}, {65435, got.data() + 100}, {0, nullptr}};
            jnl_je_id_t id;
            uint16_t nr = 0;
            uint32_t len = 0, cls = 0;
            int32_t ver = 0;
            zeb_status_t s = jnl_read_next_record(hsd, &ctx, &id, &nr, mask, buf, &len, &cls, &ver);
            if (s != ZEB_STS_OK) {
                EXPECT_EQ(s, F(JNL_STS_RNF));
                break;
            }
            while (i < recs.size() && mask != 0 && !(recs[i].cls & mask))
                i++;
            ASSERT_LT(i, recs.size());
            EXPECT_TRUE(jnl_je_id_equal(&id, &recs[i].id)) << i;
            EXPECT_EQ(cls, recs[i].cls);
            ASSERT_EQ(len, recs[i].data.size());
            EXPECT_EQ(0, memcmp(got.data(), recs[i].data.data(), len)) << "record " << i;
            i++;
        }
        while (i < recs.size() && mask != 0 && !(recs[i].cls & mask))
            i++;
        EXPECT_EQ(i, recs.size()) << "mask " << mask;
    }
    // the early segments had left the buffers: they were read from the file
    EXPECT_GT(env_get_node_counters()->jnl_lcl_disk_reads, reads_before);
}

TEST_F(JnlCore, ReadNextContextResumesAndSkipsDeletedRecords)
{
    open(20);
    std::vector<jnl_je_id_t> ids(50, jnl_je_id_t{0, 0});
    for (uint32_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(write(&ids[i], 1, pattern_data(8, i)), ZEB_STS_OK);
    for (uint32_t i = 0; i < ids.size(); i += 2)
        ASSERT_EQ(jnl_delete_records(hsd, &ids[i], 1), ZEB_STS_OK);
    uint32_t ctx = 0;
    for (uint32_t i = 1; i < ids.size(); i += 2) {
        uint8_t b[8];
        jnl_piece_t buf[2] = {{8, b}, {0, nullptr}};
        jnl_je_id_t id;
        uint16_t nr;
        uint32_t len, cls;
        int32_t ver;
        ASSERT_EQ(jnl_read_next_record(hsd, &ctx, &id, &nr, 0, buf, &len, &cls, &ver), ZEB_STS_OK);
        EXPECT_EQ(id.entry_nr, ids[i].entry_nr);
        EXPECT_EQ(b[0], pattern_data(8, i)[0]);
        // a context kept by the caller resumes after the record it names
        uint32_t again = ctx;
        if (i + 2 < ids.size()) {
            ASSERT_EQ(jnl_read_next_record(hsd, &again, &id, &nr, 0, buf, &len, &cls, &ver), ZEB_STS_OK);
            EXPECT_EQ(id.entry_nr, ids[i + 2].entry_nr);
        }
    }
}

TEST_F(JnlCore, RecordCountAndLengthLimits)
{
    open(120);
    jnl_je_id_t id = {0, 0};
    for (uint32_t i = 1; i <= 65534; i++)
        ASSERT_EQ(write(&id, 1, {}), ZEB_STS_OK) << i;
    uint64_t written = env_get_node_counters()->jnl_lcl_stsucc_write;
    EXPECT_EQ(write(&id, 1, {}), ZEB_STS_TOOMANREC);
    EXPECT_EQ(env_get_node_counters()->jnl_lcl_stsucc_write, written);
    EXPECT_EQ(hsd->active_records, 65534);
    EXPECT_EQ(read(hsd, id, 65534, 0, 0).sts, ZEB_STS_OK);

    // a record must fit the 16-bit length of its header
    jnl_je_id_t big = {0, 0};
    std::vector<uint8_t> a(40000, 1), b(25536, 2);
    jnl_piece_t two[3] = {{40000, a.data()}, {25536, b.data()}, {0, nullptr}};
    EXPECT_EQ(jnl_write_record(hsd, &big, 1, two), ZEB_STS_INVBUFLEN);
    EXPECT_EQ(big.entry_nr, 0u);
    two[1].length = 25535;
    ASSERT_EQ(jnl_write_record(hsd, &big, 1, two), ZEB_STS_OK);
    read_result r = read(hsd, big, 1, 0, 65535);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.len, 65535u);
    EXPECT_EQ(r.data[39999], 1);
    EXPECT_EQ(r.data[40000], 2);
}

TEST_F(JnlCore, DeleteMatchingNothingAndDeletingAWholeEntry)
{
    open(20);
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 0x1, pattern_data(10, 1)), ZEB_STS_OK);
    ASSERT_EQ(write(&id, 0x2, pattern_data(10, 2)), ZEB_STS_OK);
    flush();
    uint32_t at = hsd->write_location.record_location;
    EXPECT_EQ(jnl_delete_records(hsd, &id, 0x4), (zeb_status_t)0xFF8E009A);
    EXPECT_EQ(hsd->write_location.record_location, at);
    EXPECT_EQ(hsd->unwritten_data, 0u);

    ASSERT_EQ(jnl_delete_records(hsd, &id, 0x1), ZEB_STS_OK);
    EXPECT_EQ(read(hsd, id, 1, 0, 8).sts, F(JNL_STS_RNF));
    EXPECT_EQ(read(hsd, id, 2, 0, 8).sts, ZEB_STS_OK);
    ASSERT_EQ(jnl_delete_records(hsd, &id, 0x2), ZEB_STS_OK);
    EXPECT_EQ(hsd->active_entries, 0);
    EXPECT_EQ(write(&id, 1, pattern_data(3, 3)), (zeb_status_t)0xFFFD0086);
    flush();
    // the delete records are on disk: entry id, 0xFFFF, length 0, the mask
    std::vector<uint8_t> f = file();
    uint32_t dpos = jnl_off_pos(jnl_loc_offset(at));
    size_t d = file_off(1, jnl_off_block(jnl_loc_offset(at)), dpos);
    EXPECT_EQ(u32_at(f, d), id.entry_nr);
    EXPECT_EQ(u32_at(f, d + 4), id.record_1_location);
    EXPECT_EQ(u16_at(f, d + 8), 0xFFFFu);
    EXPECT_EQ(u16_at(f, d + 10), 0u);
    EXPECT_EQ(u32_at(f, d + 12), 0x80000001u);
}

// ---- flush ----

TEST_F(JnlCore, RequestsOfOneTurnMergeIntoOneWrite)
{
    open(20);
    jnl_ticket_t t0 = -1;
    EXPECT_EQ(jnl_flush_to_disk(hsd, &t0), F(ZEB_STS_NOFLUSH));
    EXPECT_EQ(t0, 1); // nothing to flush: still the ticket of the next write
    jnl_je_id_t a = {0, 0}, b = {0, 0};
    ASSERT_EQ(write(&a, 1, pattern_data(50, 1)), ZEB_STS_OK);
    jnl_ticket_t t1 = 0, t2 = 0;
    ASSERT_EQ(jnl_flush_to_disk(hsd, &t1), ZEB_STS_OK);
    ASSERT_EQ(write(&b, 1, pattern_data(50, 2)), ZEB_STS_OK);
    ASSERT_EQ(jnl_flush_to_disk(hsd, &t2), ZEB_STS_OK);
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(t2, t1);
    uint32_t writes = env_get_node_counters()->jnl_lcl_disk_writes;
    ASSERT_TRUE(pump_until([&] { return !flush_events().empty(); }));
    drain();
    EXPECT_EQ(env_get_node_counters()->jnl_lcl_disk_writes, writes + 1);
    ASSERT_EQ(flush_events().size(), 1u);
    EXPECT_EQ(flush_events()[0].ticket_nr, t1);
    EXPECT_EQ(flush_events()[0].channel, hsd);
    // both records are in the file
    std::vector<uint8_t> f = file();
    EXPECT_EQ(u32_at(f, file_off(1, 1, 1)), a.entry_nr);
    EXPECT_EQ(u32_at(f, file_off(1, 1, 71)), b.entry_nr);
    // right after the flush started, nothing new: NOFLUSH and the next ticket
    jnl_ticket_t t3 = 0;
    EXPECT_EQ(jnl_flush_to_disk(hsd, &t3), F(ZEB_STS_NOFLUSH));
    EXPECT_EQ(t3, 2);
}

// Group commit under load: while the callers expect more requests, a flush
// that could start waits for them, at most one write's time; a lone
// caller's flush (no hint) goes at once, and a hint of 0 ends a hold.
TEST_F(JnlCore, AFlushWaitsForExpectedRequestsAtMostOneWrite)
{
    open(20);
    jnl_je_id_t id = {0, 0};
    auto writes = [] { return env_get_node_counters()->jnl_lcl_disk_writes; };
    auto covered = [&](jnl_ticket_t t) {
        for (auto &e : flush_events())
            if (e.ticket_nr >= t)
                return true;
        return false;
    };
    // One write timed first: a hold never outlasts it.
    ASSERT_EQ(write(&id, 1, pattern_data(50, 1)), ZEB_STS_OK);
    flush();
    ASSERT_GT(hsd->last_write_us, 0);
    struct row_t {
        const char *what;
        uint32_t hint;     // before the first request
        bool second;       // a second request joins during the hold
        uint32_t hint2;    // with the second request
        bool held;         // the first request's flush waits
    } rows[] = {
        {"no hint: at once", 0, false, 0, false},
        {"more expected: held, the next request joins", 3, true, 2, true},
        {"the last expected ends the hold", 3, true, 0, true},
        {"expected but none comes: the hold times out", 1, false, 0, true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        flush_events().clear();
        uint32_t w0 = writes();
        ASSERT_EQ(write(&id, 1, pattern_data(50, 2)), ZEB_STS_OK);
        jnl_ticket_t t1 = 0, t2 = 0;
        // A slow last write: the hold may last its longest.
        hsd->last_write_us = 1000000;
        jnl_flush_hint(hsd, r.hint);
        ASSERT_EQ(jnl_flush_to_disk(hsd, &t1), ZEB_STS_OK);
        int64_t asked = knl_io_now_us();
        drain();
        // A machine so loaded that the turns outlasted the hold tells nothing.
        if (!r.held || knl_io_now_us() - asked < JNL_FLUSH_HOLD_MAX_US) {
            EXPECT_EQ(writes() - w0, r.held ? 0u : 1u);
            EXPECT_EQ(hsd->hold_until_us != 0, r.held);
        }
        if (r.second) {
            ASSERT_EQ(write(&id, 1, pattern_data(50, 3)), ZEB_STS_OK);
            jnl_flush_hint(hsd, r.hint2);
            ASSERT_EQ(jnl_flush_to_disk(hsd, &t2), ZEB_STS_OK);
            EXPECT_EQ(t2, t1) << "joins the held write";
        }
        ASSERT_TRUE(pump_until([&] { return covered(t1); }));
        EXPECT_EQ(writes() - w0, 1u) << "one write for both";
        // The hold lasts at most the last write's time (a loaded machine
        // gets room); one that ended by the hint of 0 does not wait for it.
        int64_t waited = knl_io_now_us() - asked;
        EXPECT_LT(waited, JNL_FLUSH_HOLD_MAX_US + 300000);
        EXPECT_EQ(hsd->hold_until_us, 0);
    }
}

// A caller alone with its flush (jnl_flush_alone): with the writer thread
// in use, its write is done in the loop's turn, so the flush event follows
// without a wait taking a write over; the flag lasts for that write only,
// and without it the write goes to the writer and needs the wait.
TEST_F(JnlCore, AFlushOfACallerAloneIsWrittenInTheLoop)
{
    open(20);
    knl_jnl_write_in_background(1);
    jnl_je_id_t id = {0, 0};
    auto writes = [] { return env_get_node_counters()->jnl_lcl_disk_writes; };
    for (bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "not alone");
        flush_events().clear();
        uint32_t w0 = writes();
        ASSERT_EQ(write(&id, 1, pattern_data(50, alone ? 1u : 2u)), ZEB_STS_OK);
        jnl_ticket_t t = 0;
        jnl_flush_hint(hsd, 0);
        jnl_flush_alone(hsd, alone ? 1 : 0);
        ASSERT_EQ(jnl_flush_to_disk(hsd, &t), ZEB_STS_OK);
        drain();
        EXPECT_EQ(writes() - w0, 1u);
        EXPECT_EQ(hsd->flush_alone, 0) << "for one write only";
        EXPECT_EQ(flush_events().size(), alone ? 1u : 0u);
        ASSERT_TRUE(pump_until([&] { return !flush_events().empty(); }));
        EXPECT_EQ(flush_events()[0].ticket_nr, t);
        EXPECT_GT(hsd->last_write_us, 0) << "timed from before the call";
        if (alone) { // the first record of the journal, on the disk
            EXPECT_EQ(u32_at(file(), file_off(1, 1, 1)), id.entry_nr);
        }
    }
    knl_jnl_write_in_background(0);
}

// A segment's end writes it on the way, whatever is outstanding; a flush
// waits until those writes completed and then covers the caller's ticket.
TEST_F(JnlCore, AtMostTwoWritesOutstanding)
{
    open(30);
    jnl_je_id_t id = {0, 0};
    // about two and a half segments in one turn: two segment-end writes
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(write(&id, 1, pattern_data(5000, (uint32_t)i)), ZEB_STS_OK);
    EXPECT_EQ(hsd->outstanding_writes, 2u);
    jnl_ticket_t t = 0;
    ASSERT_EQ(jnl_flush_to_disk(hsd, &t), ZEB_STS_OK);
    EXPECT_EQ(t, 3);
    uint32_t max_outstanding = 0;
    ASSERT_TRUE(zeb_test_pump(
        [&] {
            max_outstanding = std::max(max_outstanding, hsd->outstanding_writes);
            for (auto &e : flush_events())
                if (e.ticket_nr >= t)
                    return true;
            return false;
        },
        5000, [&] { max_outstanding = std::max(max_outstanding, hsd->outstanding_writes); }));
    EXPECT_LE(max_outstanding, 2u);
    std::vector<int32_t> tickets;
    for (auto &e : flush_events())
        tickets.push_back(e.ticket_nr);
    EXPECT_EQ(tickets, (std::vector<int32_t>{1, 2, 3}));
}

// Group commit: while a flush write is on its way, the records appended in
// later turns and their flush requests wait for it, and all of them go to
// the disk in one write that starts at its completion, under one ticket.
TEST_F(JnlCore, RecordsAppendedWhileAWriteIsOutstandingGoInTheNextWrite)
{
    open(20);
    jnl_je_id_t a = {0, 0};
    ASSERT_EQ(write(&a, 1, pattern_data(50, 1)), ZEB_STS_OK);
    jnl_ticket_t t1 = 0;
    ASSERT_EQ(jnl_flush_to_disk(hsd, &t1), ZEB_STS_OK);
    // run the flush handler, not yet the write's completion
    (void)tim_dispatch();
    (void)evt_dispatch_all();
    ASSERT_EQ(hsd->outstanding_writes, 1u);
    ASSERT_TRUE(flush_events().empty());
    uint32_t writes = env_get_node_counters()->jnl_lcl_disk_writes;

    std::vector<jnl_je_id_t> ids(3, jnl_je_id_t{0, 0});
    std::vector<jnl_ticket_t> tickets;
    for (size_t i = 0; i < ids.size(); i++) {
        ASSERT_EQ(write(&ids[i], 1, pattern_data(50, (uint32_t)(i + 2))), ZEB_STS_OK);
        jnl_ticket_t t = 0;
        ASSERT_EQ(jnl_flush_to_disk(hsd, &t), ZEB_STS_OK);
        tickets.push_back(t);
        // The flush timer runs before the completion, as in a process whose
        // writes go to the disk beside its loop: it starts nothing.
        if (hsd->flush_timer_id != 0) {
            ASSERT_EQ(tim_cancel_timer_id(hsd->flush_timer_id), 1);
            jnl_hsd_t *data = hsd;
            jnlint_flush_reqd_callback(env_sbs_jnl, JNL_EVT_FLUSH_REQD, &data, sizeof data);
        }
        EXPECT_EQ(hsd->outstanding_writes, 1u);
        EXPECT_EQ(env_get_node_counters()->jnl_lcl_disk_writes, writes);
    }
    EXPECT_EQ(tickets, (std::vector<jnl_ticket_t>(3, t1 + 1)));

    uint32_t max_outstanding = 0;
    auto watch = [&] { max_outstanding = std::max(max_outstanding, hsd->outstanding_writes); };
    ASSERT_TRUE(zeb_test_pump(
        [&] {
            watch();
            return flush_events().size() >= 2;
        },
        5000, watch));
    drain();
    EXPECT_LE(max_outstanding, 1u);
    EXPECT_EQ(env_get_node_counters()->jnl_lcl_disk_writes, writes + 1);
    std::vector<jnl_ticket_t> got;
    for (auto &e : flush_events())
        got.push_back(e.ticket_nr);
    EXPECT_EQ(got, (std::vector<jnl_ticket_t>{t1, t1 + 1}));
    EXPECT_EQ(hsd->unwritten_data, 0u);
    EXPECT_FALSE(hsd->flush_pending);
    // the first write completed block 1; the three records follow it
    std::vector<uint8_t> f = file();
    EXPECT_EQ(u32_at(f, file_off(1, 1, 1)), a.entry_nr);
    for (size_t i = 0; i < ids.size(); i++) {
        uint32_t off = jnl_loc_offset(ids[i].record_1_location);
        EXPECT_EQ(jnl_off_block(off), 2u) << i;
        EXPECT_EQ(u32_at(f, file_off(1, jnl_off_block(off), jnl_off_pos(off))), ids[i].entry_nr) << i;
    }
}

// A flush in block 32: its fillers cross into a new segment, the old
// segment's block 32 goes to the disk on the way, and the flush writes
// nothing more.
TEST_F(JnlCore, FlushAtTheEndOfASegment)
{
    open(20);
    jnl_je_id_t id = {0, 0};
    // fill to position 300 of block 32: 31 x 498 + 299 data positions
    uint32_t room = 31 * 498 + 299;
    ASSERT_EQ(write(&id, 1, pattern_data(room - 20, 1)), ZEB_STS_OK);
    ASSERT_EQ(hsd->write_block, 32);
    ASSERT_EQ(hsd->block_position, 300);
    uint32_t writes = env_get_node_counters()->jnl_lcl_disk_writes;
    EXPECT_EQ(flush(), 1);
    drain();
    EXPECT_EQ(env_get_node_counters()->jnl_lcl_disk_writes, writes + 1);
    EXPECT_EQ(jnl_segref_segment(hsd->used_tail), 2u);
    EXPECT_EQ(hsd->write_block, 1);
    EXPECT_EQ(hsd->block_position, 2); // the last filler's last byte
    std::vector<uint8_t> f = file();
    for (uint32_t pos = 300; pos <= 480; pos += 20)
        EXPECT_EQ(u16_at(f, file_off(1, 32, pos) + 8), 0xFFFFu) << pos; // fillers in block 32
    EXPECT_EQ(u32_at(f, (32 + 1) * 512), JNL_SEGID_NONE);               // segment 2 not written yet
    ASSERT_EQ(flush_events().size(), 1u);

    // a record that ends leaving 20 bytes or fewer in block 32 is followed
    // by a filler at once; one that leaves 21 is not
    for (uint32_t left : {20u, 21u}) {
        jnl_je_id_t e = {0, 0};
        uint32_t free_now = (32 - hsd->write_block) * 498 + (499 - hsd->block_position);
        uint32_t seg = jnl_segref_segment(hsd->used_tail);
        ASSERT_EQ(write(&e, 1, pattern_data(free_now - 20 - left, 2)), ZEB_STS_OK);
        if (left == 20) {
            EXPECT_EQ(jnl_segref_segment(hsd->used_tail), seg + 1);
            EXPECT_EQ(hsd->write_block, 1);
            EXPECT_EQ(hsd->block_position, 1);
        } else {
            EXPECT_EQ(jnl_segref_segment(hsd->used_tail), seg);
            EXPECT_EQ(hsd->write_block, 32);
            EXPECT_EQ(hsd->block_position, 499 - left);
        }
    }
}

TEST_F(JnlCore, PostponementBehindOtherTimersIsBounded)
{
    open(20);
    static int ticks;
    ticks = 0;
    evt_listen_ex(env_sbs_jnl, 10, [](uint32_t, uint32_t, void *, uint32_t) { ticks++; }, "jnl test tick");
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 1, pattern_data(10, 1)), ZEB_STS_OK);
    jnl_ticket_t t = 0;
    ASSERT_EQ(jnl_flush_to_disk(hsd, &t), ZEB_STS_OK);
    // a zero-second timer set in every turn, for ever
    int turns = 0;
    auto tick = [&] {
        turns++;
        tim_set_timer(env_sbs_jnl, 10, nullptr, 0, 0, nullptr);
    };
    tick();
    EXPECT_TRUE(zeb_test_pump([&] { return !flush_events().empty(); }, 5000, tick));
    EXPECT_LE(turns, (int)JNL_FLUSH_MAX_POSTPONE + 4);
    EXPECT_GT(ticks, 0);
}

// A write whose buffer is waited for before its completion routine ran
// (a buffer taken over, an extension): its ticket still gets its event,
// once.
TEST_F(JnlCore, TicketCompletedWhileWaitingForTheBufferIsReported)
{
    open(20);
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 1, pattern_data(10, 1)), ZEB_STS_OK);
    jnl_ticket_t t = 0;
    ASSERT_EQ(jnl_flush_to_disk(hsd, &t), ZEB_STS_OK);
    // run the flush handler, not yet the write's completion
    (void)tim_dispatch();
    (void)evt_dispatch_all();
    ASSERT_EQ(hsd->outstanding_writes, 1u);
    ASSERT_TRUE(flush_events().empty());
    jnlint__complete_buffer_io(hsd->write_buffer);
    EXPECT_EQ(hsd->outstanding_writes, 0u);
    drain();
    ASSERT_EQ(flush_events().size(), 1u);
    EXPECT_EQ(flush_events()[0].ticket_nr, t);
}

// ---- full journal, reserve for deletes, extension ----

TEST_F(JnlCore, FullJournalRefusesWritesButKeepsRoomForDeletes)
{
    open(14); // no room to grow
    std::vector<jnl_je_id_t> ids;
    zeb_status_t s = ZEB_STS_OK;
    while (s == ZEB_STS_OK) {
        jnl_je_id_t id = {0, 0};
        s = write(&id, 1, pattern_data(4000, (uint32_t)ids.size()));
        if (s == ZEB_STS_OK)
            ids.push_back(id);
    }
    EXPECT_EQ(s, (zeb_status_t)0xFF94009A);
    EXPECT_LE(hsd->free_segments, JNL_FREE_RESERVE);
    uint32_t mx, total, used;
    ASSERT_EQ(jnl_get_usage(hsd, &mx, &total, &used), ZEB_STS_OK);
    EXPECT_EQ(mx, 14u * 16384);
    EXPECT_EQ(total, 14u * 16384);
    EXPECT_EQ(used, total); // the reserve counts as used

    // every delete is written or refused; none is reported done without
    // its delete record
    size_t done = 0, refused = 0;
    jnl_je_id_t keep = {0, 0};
    for (size_t i = 0; i < ids.size(); i++) {
        uint32_t before = hsd->write_location.record_location;
        zeb_status_t d = jnl_delete_records(hsd, &ids[i], 1);
        if (d == ZEB_STS_OK) {
            done++;
            EXPECT_NE(hsd->write_location.record_location, before);
        } else {
            EXPECT_EQ(d, (zeb_status_t)0xFF94009A);
            EXPECT_EQ(read(hsd, ids[i], 1, 0, 4).sts, ZEB_STS_OK); // still there
            refused++;
            keep = ids[i];
        }
    }
    EXPECT_EQ(done, ids.size()); // deleting frees segments as it goes
    (void)refused;
    (void)keep;
    flush();
}

// Deletes may take the reserve down to its last segment, then are
// refused: the records stay, and every delete that returned OK has its
// delete record in the file.
TEST_F(JnlCore, DeletesWithoutAFreeSegmentAreRefusedNotLost)
{
    open(20);
    std::vector<jnl_je_id_t> ids(1000, jnl_je_id_t{0, 0});
    for (auto &id : ids) {
        ASSERT_EQ(write(&id, 0x1, {}), ZEB_STS_OK);
        ASSERT_EQ(write(&id, 0x2, {}), ZEB_STS_OK);
    }
    // the reserve is used up but one segment (by deletes before these)
    while (hsd->free_segments > 1)
        (void)jnlint__take_free_head(hsd);
    uint32_t seg = jnl_segref_segment(hsd->used_tail);
    size_t refused = 0;
    std::vector<uint32_t> written_at;
    for (auto &id : ids) {
        uint32_t at = hsd->write_location.record_location;
        zeb_status_t d = jnl_delete_records(hsd, &id, 0x2);
        if (d == ZEB_STS_OK) {
            ASSERT_EQ(refused, 0u); // once refused, always refused
            written_at.push_back(at);
            EXPECT_EQ(read(hsd, id, 2, 0, 0).sts, F(JNL_STS_RNF));
        } else {
            ASSERT_EQ(d, (zeb_status_t)0xFF94009A);
            EXPECT_EQ(read(hsd, id, 2, 0, 0).sts, ZEB_STS_OK);
            refused++;
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(written_at.size(), 0u);
    EXPECT_EQ(hsd->free_segments, 0);
    EXPECT_NE(jnl_segref_segment(hsd->used_tail), seg); // deletes went on into the last one
    EXPECT_EQ(write(&ids[0], 0x1, {}), (zeb_status_t)0xFF94009A);
    flush();
    std::vector<uint8_t> f = file();
    for (size_t i = 0; i < written_at.size(); i++) {
        uint32_t off = jnl_loc_offset(written_at[i]);
        size_t at = file_off(jnl_loc_segment(written_at[i]), jnl_off_block(off), jnl_off_pos(off));
        if (jnl_off_pos(off) > 479)
            continue; // a header split over two blocks
        EXPECT_EQ(u16_at(f, at + 8), 0xFFFFu) << i;
        EXPECT_EQ(u32_at(f, at + 12), 0x80000002u) << i;
    }
    EXPECT_NE(log_text().find("JOUFULLRECNOTDEL"), std::string::npos) << log_text();
}

} // namespace
