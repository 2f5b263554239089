// The bytes the journal leaves in its file, checked against images built
// by hand from the layout tables of jnl/doc/disk-layout.md (offsets, positions and
// locations computed here, never taken from the journal's own structs).
// A driver process does the journal calls; this process reads the file.
#include "jnl_parent.h"

#include "tests/common/crc32c_ref.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>


namespace {

constexpr uint32_t kOk = (uint32_t)ZEB_STS_OK;
constexpr uint32_t kNoData = 0xDEADD0D0;

// A 20-byte record header as the layout gives it: the version field holds
// the seal, bit 31 and the low 31 bits of the CRC-32C of the first 16 header
// bytes followed by the record's data.
std::vector<uint8_t> hdr(uint32_t entry, uint32_t r1, uint16_t nr, uint16_t len, uint32_t cls,
                         const std::vector<uint8_t> &data = {})
{
    std::vector<uint8_t> h(20);
    jt_put32(&h[0], entry);
    jt_put32(&h[4], r1);
    jt_put16(&h[8], nr);
    jt_put16(&h[10], len);
    jt_put32(&h[12], cls);
    uint32_t crc = crc32c_bits(crc32c_bits(0xFFFFFFFFu, h.data(), 16), data.data(), data.size()) ^ 0xFFFFFFFFu;
    jt_put32(&h[16], 0x80000000u | (crc & 0x7FFFFFFFu));
    return h;
}

std::vector<uint8_t> filler()
{
    return hdr(0, 0, 0xFFFF, 0, 0x80000000u);
}

// The format pattern of a segment: block 1 D0 D0 AD DE repeated with FF FF
// at bytes 12..13, blocks 2..32 all 7C.
std::vector<uint8_t> format_pattern()
{
    std::vector<uint8_t> s(kSegBytes, 0x7C);
    for (uint32_t i = 0; i < kBlock; i += 4)
        jt_put32(&s[i], kNoData);
    s[12] = s[13] = 0xFF;
    return s;
}

// The image of one segment as it must be on disk: starts as the format
// pattern; block headers are set explicitly, and a cursor lays bytes into
// data positions (position p of block k at (k - 1) x 512 + 13 + p),
// skipping each block's 14-byte header.
struct seg_image_t {
    std::vector<uint8_t> b = format_pattern();
    uint32_t k = 1, p = 1; // cursor: block, position

    void header(uint32_t blk, uint32_t id, uint32_t earliest, uint32_t next, uint16_t first)
    {
        uint8_t *h = &b[(blk - 1) * kBlock];
        jt_put32(h, id);
        jt_put32(h + 4, earliest);
        jt_put32(h + 8, next);
        jt_put16(h + 12, first);
    }
    // Lays bytes at the cursor; returns how many did not fit in this segment.
    size_t put(const std::vector<uint8_t> &v, size_t from = 0)
    {
        for (size_t i = from; i < v.size(); i++) {
            if (k > 32)
                return v.size() - i;
            b[(k - 1) * kBlock + 13 + p] = v[i];
            if (++p > 498) {
                k++;
                p = 1;
            }
        }
        return 0;
    }
};

std::string hexdump(const uint8_t *p, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02X ", p[i]);
        s += t;
    }
    return s;
}

// Blocks first..last of a segment image against the file; the first
// difference is reported with its block and byte.
::testing::AssertionResult same_blocks(const std::vector<uint8_t> &file, uint32_t seg, const seg_image_t &img,
                                       uint32_t first, uint32_t last)
{
    for (uint32_t k = first; k <= last; k++) {
        uint64_t off = (uint64_t)kBlock * (32 * (seg - 1) + k);
        if (off + kBlock > file.size())
            return ::testing::AssertionFailure() << "file ends before block " << k << " of segment " << seg;
        for (uint32_t i = 0; i < kBlock; i++)
            if (file[off + i] != img.b[(k - 1) * kBlock + i]) {
                uint32_t from = i >= 8 ? i - 8 : 0;
                return ::testing::AssertionFailure()
                       << "segment " << seg << " block " << k << " byte " << i << ": file "
                       << hexdump(&file[off + from], 24) << "| expected "
                       << hexdump(&img.b[(k - 1) * kBlock + from], 24) << "(from byte " << from << ")";
            }
    }
    return ::testing::AssertionSuccess();
}

class JnlLayout : public ::testing::Test {
protected:
    jt_node_t node;

    void SetUp() override
    {
        ASSERT_TRUE(node.make("layout"));
        ASSERT_TRUE(node.start());
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("driver log:\n%s\n", node.log_text().c_str());
    }

    void create_and_open(uint32_t desired = 0, uint32_t maxi = 0)
    {
        ASSERT_EQ(jt_words(node.ask("create " + std::to_string(desired) + " " + std::to_string(maxi))),
                  (std::vector<std::string>{"created", "4a003a"}));
        ASSERT_EQ(node.ask("open"), "opened 4a003a");
    }

    // Writes a record; returns {entry, record_1_location}.
    std::pair<uint32_t, uint32_t> write(uint32_t entry, uint32_t r1, uint32_t cls, uint32_t len, uint64_t seed)
    {
        char c[128];
        std::snprintf(c, sizeof c, "write %u %x %u %u %llu", entry, r1, cls, len, (unsigned long long)seed);
        std::vector<std::string> w = jt_words(node.ask(c));
        EXPECT_EQ(w.size(), 4u);
        if (w.size() != 4)
            return {0, 0};
        EXPECT_EQ(jt_hex(w[1]), kOk) << c;
        return {(uint32_t)std::stoul(w[2]), jt_hex(w[3])};
    }

    // Flushes and waits for its event; returns the ticket.
    int flush()
    {
        std::vector<std::string> w = jt_words(node.ask("flush"));
        EXPECT_EQ(w.size(), 4u);
        if (w.size() != 4)
            return -1;
        EXPECT_EQ(jt_hex(w[1]), kOk);
        EXPECT_GE(std::stoi(w[3]), std::stoi(w[2])) << "no flush event for the ticket";
        return std::stoi(w[2]);
    }

    std::vector<std::vector<std::string>> dump()
    {
        std::vector<std::vector<std::string>> v;
        node.send("dump");
        for (;;) {
            std::vector<std::string> w = jt_words(node.line());
            if (w.empty() || w[0] != "rec") {
                EXPECT_TRUE(!w.empty() && w[0] == "end");
                return v;
            }
            v.push_back(w);
        }
    }

    std::string file()
    {
        std::vector<std::string> f = node.journal_files();
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? "" : f[0];
    }
};

std::string hash_of(uint64_t seed, uint32_t len)
{
    std::vector<uint8_t> d = drv_data(seed, len);
    char t[32];
    std::snprintf(t, sizeof t, "%" PRIx64, drv_hash(d.data(), d.size()));
    return t;
}

TEST_F(JnlLayout, FreshFileIsDefinitionBlockThenFormattedSegments)
{
    // Sizes of 0 mean 1000 blocks; a file of D blocks is (D + 1) x 512 bytes.
    create_and_open(0, 0);
    std::string path = file();
    std::string want_tail = "/zebjnl/SYSTEM/NODEA.J00";
    ASSERT_GE(path.size(), want_tail.size());
    EXPECT_EQ(path.substr(path.size() - want_tail.size()), want_tail);
    std::vector<uint8_t> f = jt_read_file(path);
    ASSERT_EQ(f.size(), 1001u * kBlock);

    // The definition block, field by field.
    std::string disk = path.substr(0, path.size() - want_tail.size() + 1);
    EXPECT_EQ(f[0], 0) << "format byte";
    EXPECT_EQ(hexdump(&f[1], 3), "00 00 00 ");
    EXPECT_EQ(jt_get16(&f[4]), 5) << "definition version";
    EXPECT_EQ(std::string((const char *)&f[6]), disk);
    EXPECT_EQ(std::string((const char *)&f[134]), path);
    for (size_t i = 6 + disk.size(); i < 134; i++)
        ASSERT_EQ(f[i], 0) << "disk name field byte " << i;
    for (size_t i = 134 + path.size(); i < 262; i++)
        ASSERT_EQ(f[i], 0) << "path field byte " << i;
    EXPECT_EQ(jt_get16(&f[262]), 1) << "disk number";
    EXPECT_EQ(jt_get16(&f[264]), 1) << "number of disks";
    EXPECT_EQ(jt_get16(&f[266]), 0);
    EXPECT_EQ(jt_get32(&f[268]), 1000u) << "desired";
    EXPECT_EQ(jt_get32(&f[272]), 1000u) << "maximum";
    EXPECT_EQ(std::string((const char *)&f[276], 12), std::string("see jnlman!\0", 12));
    for (size_t i = 288; i < 308; i++)
        ASSERT_EQ(f[i], 0) << "reserved byte " << i;
    EXPECT_EQ(std::string((const char *)&f[308]), "SYSTEM");
    for (size_t i = 308 + 6; i < 512; i++)
        ASSERT_EQ(f[i], 0) << "byte " << i << " after the group name";

    // Every journal block, also the 8 beyond the last whole segment, holds
    // the pattern of its place in a segment.
    std::vector<uint8_t> pat = format_pattern();
    for (uint32_t b = 1; b <= 1000; b++) {
        const uint8_t *blk = &f[(size_t)b * kBlock];
        ASSERT_EQ(std::memcmp(blk, &pat[((b - 1) % 32) * kBlock], kBlock), 0)
            << "journal block " << b << ": " << hexdump(blk, 16);
    }
    // Reading it gives nothing; the usage counts 31 segments, 10 held back.
    EXPECT_TRUE(dump().empty());
    EXPECT_EQ(node.ask("usage"), "usage 4a003a " + std::to_string(31 * kSegBytes) + " " +
                                     std::to_string(31 * kSegBytes) + " " + std::to_string(10 * kSegBytes));
}

TEST_F(JnlLayout, RecordsFillersAndNextLocationsOfTwoFlushes)
{
    create_and_open();
    // A fresh journal's first write segment is segment 1 with id 3.
    auto a = write(0, 0, 1, 100, 11);
    auto b = write(0, 0, 2, 0, 12);
    EXPECT_EQ(a, std::make_pair(1u, 0x400Eu)); // position 1 of block 1: offset 14
    EXPECT_EQ(b, std::make_pair(2u, 0x4086u)); // position 121: offset 134
    EXPECT_EQ(flush(), 1);

    // Block 1: A at 1..120, B at 121..140, then 17 whole fillers (141..480)
    // and the first 18 bytes of an 18th; block 2 was not written.
    seg_image_t img;
    img.put(hdr(1, 0x400E, 1, 100, 0x80000001u, drv_data(11, 100)));
    img.put(drv_data(11, 100));
    img.put(hdr(2, 0x4086, 1, 0, 0x80000002u));
    for (int i = 0; i < 18; i++)
        img.put(filler());
    // next_location: the end of the last record completed in the block (the
    // 17th filler, position 481); the 18th completes in block 2.
    img.header(1, 3, 3, jt_pos_loc(1, 1, 1, 481), 1);
    std::vector<uint8_t> f = jt_read_file(file());
    EXPECT_TRUE(same_blocks(f, 1, img, 1, 1));
    seg_image_t fresh;
    EXPECT_TRUE(same_blocks(f, 1, fresh, 2, 32)) << "blocks 2..32 must still hold the format pattern";
    EXPECT_EQ(jt_pos_loc(1, 1, 1, 481), 0x41EEu);

    // Second flush: block 2 starts with the filler's last 2 bytes; its
    // next_location starts at the journal's last record end (0x41EE) and
    // follows each completion: the filler (position 3), C, the fillers.
    auto c = write(0, 0, 4, 30, 13);
    EXPECT_EQ(c, std::make_pair(3u, jt_pos_loc(1, 1, 2, 3)));
    EXPECT_EQ(flush(), 2);
    img.put(hdr(3, jt_pos_loc(1, 1, 2, 3), 1, 30, 0x80000004u, drv_data(13, 30)));
    img.put(drv_data(13, 30));
    for (int i = 0; i < 23; i++) // 22 whole ones to position 493, one crossing
        img.put(filler());
    img.header(2, 3, 3, jt_pos_loc(1, 1, 2, 493), 3);
    f = jt_read_file(file());
    EXPECT_TRUE(same_blocks(f, 1, img, 1, 2));
    EXPECT_TRUE(same_blocks(f, 1, fresh, 3, 32));

    // What the file says is what a fresh process reads.
    ASSERT_EQ(node.quit(), 0);
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    auto recs = dump();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], (std::vector<std::string>{"rec", "1", "400e", "1", "1", "100", "11", hash_of(11, 100),
                                                  "2fdff76"}));
    EXPECT_EQ(recs[1][1], "2");
    EXPECT_EQ(recs[1][5], "0");
    EXPECT_EQ(recs[2][7], hash_of(13, 30));
}

TEST_F(JnlLayout, HeaderSplitAtTheEndOfABlock)
{
    create_and_open();
    // A ends at position 480, so B's header has 19 bytes in block 1 and its
    // last byte at position 1 of block 2, after that block's 14-byte header.
    write(0, 0, 1, 459, 21);
    auto b = write(0, 0, 1, 10, 22);
    EXPECT_EQ(b.second, jt_pos_loc(1, 1, 1, 480));
    EXPECT_EQ(flush(), 1);

    seg_image_t img;
    img.put(hdr(1, 0x400E, 1, 459, 0x80000001u, drv_data(21, 459)));
    img.put(drv_data(21, 459));
    img.put(hdr(2, b.second, 1, 10, 0x80000001u, drv_data(22, 10)));
    img.put(drv_data(22, 10));
    for (int i = 0; i < 25; i++) // from position 12: 24 whole fillers, one crossing
        img.put(filler());
    img.header(1, 3, 3, jt_pos_loc(1, 1, 1, 480), 1);
    // Block 2: no header starts there before the first filler at 12.
    img.header(2, 3, 3, jt_pos_loc(1, 1, 2, 492), 12);
    std::vector<uint8_t> f = jt_read_file(file());
    EXPECT_TRUE(same_blocks(f, 1, img, 1, 2));
    // The split header by itself: the 19 bytes before the block end, the
    // 20th after the next block header.
    EXPECT_EQ(hexdump(&f[kBlock + 14 + 479], 19), hexdump(hdr(2, b.second, 1, 10, 0x80000001u, drv_data(22, 10)).data(), 19));
    EXPECT_EQ(f[2 * kBlock + 14], hdr(2, b.second, 1, 10, 0x80000001u, drv_data(22, 10))[19]);

    ASSERT_EQ(node.quit(), 0);
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    auto recs = dump();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1][6], "22");
    EXPECT_EQ(recs[1][7], hash_of(22, 10));
}

TEST_F(JnlLayout, RecordSpanningTwoSegments)
{
    create_and_open();
    write(0, 0, 1, 0, 31);
    auto b = write(0, 0, 2, 20000, 32);
    EXPECT_EQ(b.second, jt_pos_loc(1, 1, 1, 21));
    // Crossing into segment 2 wrote all of segment 1; the flush writes
    // blocks 1..9 of segment 2 (id 4; segment 1, id 3, still the oldest).
    EXPECT_EQ(flush(), 2);

    const uint32_t a_end = jt_pos_loc(1, 1, 1, 21);
    seg_image_t s1, s2;
    s1.put(hdr(1, 0x400E, 1, 0, 0x80000001u));
    std::vector<uint8_t> bd = drv_data(32, 20000);
    std::vector<uint8_t> bh = hdr(2, b.second, 1, (uint16_t)20000, 0x80000002u, bd);
    bh.insert(bh.end(), bd.begin(), bd.end());
    size_t rest = s1.put(bh);
    ASSERT_EQ(rest, 4104u); // 20 + 20000 - (498 x 32 - 20)
    s2.put(bh, bh.size() - rest);
    EXPECT_EQ(s2.k, 9u);
    EXPECT_EQ(s2.p, 121u);
    for (int i = 0; i < 19; i++) // 18 whole fillers to 481, one crossing
        s2.put(filler());
    s1.header(1, 3, 3, a_end, 1);
    for (uint32_t k = 2; k <= 32; k++)
        s1.header(k, 3, 3, a_end, 0);
    for (uint32_t k = 1; k <= 8; k++)
        s2.header(k, 4, 3, a_end, 0);
    s2.header(9, 4, 3, jt_pos_loc(1, 2, 9, 481), 121);
    std::vector<uint8_t> f = jt_read_file(file());
    EXPECT_TRUE(same_blocks(f, 1, s1, 1, 32));
    EXPECT_TRUE(same_blocks(f, 2, s2, 1, 9));
    seg_image_t fresh;
    EXPECT_TRUE(same_blocks(f, 2, fresh, 10, 32));
    EXPECT_TRUE(same_blocks(f, 3, fresh, 1, 32));

    ASSERT_EQ(node.quit(), 0);
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    auto recs = dump();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], (std::vector<std::string>{"rec", "2", "4022", "1", "2", "20000", "32", hash_of(32, 20000),
                                                  "2fdff76"}));
    // After the open the next write segment's id lies two beyond the
    // highest found (4): block 1 of the next segment gets 7.
    write(0, 0, 1, 10, 33);
    EXPECT_EQ(flush(), 1);
    f = jt_read_file(file());
    // The write segment is segment 3, the head of the free list.
    EXPECT_EQ(jt_get32(&f[(size_t)kBlock * (32 * 2 + 1)]), 7u);
    EXPECT_EQ(jt_get32(&f[(size_t)kBlock * (32 * 2 + 1) + 4]), 3u) << "segment 1 is still the oldest in use";
}

// A record ending in block 32 with 20 or fewer data bytes left is followed
// at once by a filler running into the next segment, which writes the whole
// segment without a flush; with 21 bytes left nothing follows until a flush.
TEST_F(JnlLayout, SegmentEndFillerOnlyWhenTwentyOrFewerBytesRemain)
{
    struct row_t {
        uint32_t end_pos; // where the big record ends in block 32
        bool filler;
    };
    for (const row_t &row : {row_t{481, true}, row_t{478, false}}) {
        SCOPED_TRACE("record ends at position " + std::to_string(row.end_pos) + " of block 32");
        jt_node_t n;
        ASSERT_TRUE(n.make("segend"));
        ASSERT_TRUE(n.start());
        ASSERT_EQ(n.ask("create 0 0"), "created 4a003a");
        ASSERT_EQ(n.ask("open"), "opened 4a003a");
        // A (empty) ends at 21; B runs from there to end_pos of block 32:
        // 478 + 30 x 498 + end_pos - 1 bytes, 20 of them its header.
        ASSERT_EQ(jt_words(n.ask("write 0 0 1 0 1"))[1], "4a003a");
        uint32_t len = 478 + 30 * 498 + row.end_pos - 1 - 20;
        ASSERT_EQ(jt_words(n.ask("write 0 0 1 " + std::to_string(len) + " 2"))[1], "4a003a");
        std::vector<std::string> files = n.journal_files();
        ASSERT_EQ(files.size(), 1u);
        std::vector<uint8_t> f = jt_read_file(files[0]);
        EXPECT_EQ(jt_get32(&f[(size_t)kBlock * 32]), row.filler ? 3u : 0x7C7C7C7Cu)
            << "block 32 of segment 1 before any flush";
        ASSERT_EQ(jt_words(n.ask("flush"))[1], "4a003a");

        const uint32_t a_end = jt_pos_loc(1, 1, 1, 21);
        seg_image_t s1, s2;
        s1.put(hdr(1, 0x400E, 1, 0, 0x80000001u));
        std::vector<uint8_t> bd = drv_data(2, len), b = hdr(2, a_end, 1, (uint16_t)len, 0x80000001u, bd);
        b.insert(b.end(), bd.begin(), bd.end());
        ASSERT_EQ(s1.put(b), 0u);
        ASSERT_EQ(s1.k, 32u);
        ASSERT_EQ(s1.p, row.end_pos);
        s1.header(1, 3, 3, a_end, 1);
        for (uint32_t k = 2; k <= 31; k++)
            s1.header(k, 3, 3, a_end, 0);
        f = jt_read_file(files[0]);
        if (row.filler) {
            // The filler: 18 bytes in block 32, 2 in block 1 of segment 2;
            // then the flush's fillers from position 3 (24 whole, one over).
            std::vector<uint8_t> fl = filler();
            size_t rest = s1.put(fl);
            ASSERT_EQ(rest, 2u);
            s2.put(fl, fl.size() - rest);
            for (int i = 0; i < 25; i++)
                s2.put(filler());
            s1.header(32, 3, 3, jt_pos_loc(1, 1, 32, 481), 481);
            s2.header(1, 4, 3, jt_pos_loc(1, 2, 1, 483), 3);
            EXPECT_TRUE(same_blocks(f, 1, s1, 1, 32));
            EXPECT_TRUE(same_blocks(f, 2, s2, 1, 1));
        } else {
            // The flush fills block 32: one whole filler to 498, one into
            // segment 2, whose block 1 no flush has written yet.
            s1.put(filler());
            ASSERT_EQ(s1.put(filler()), 19u);
            s1.header(32, 3, 3, jt_pos_loc(1, 1, 32, 498), 478);
            EXPECT_TRUE(same_blocks(f, 1, s1, 1, 32));
            EXPECT_TRUE(same_blocks(f, 2, s2, 1, 32));
        }
        if (HasFailure())
            std::printf("driver log:\n%s\n", n.log_text().c_str());
    }
}

} // namespace
