// Damage to a journal file, on real files with real processes: a driver
// writes entries (an enqueue record each, every other one a vote record
// too) and flushes them; the file is damaged in one way; a fresh driver
// opens the journal and reads everything back.  Every record the damage did
// not reach comes back intact, every record lost lies in a range the
// operator log names with the journal file, and no open hangs.  A journal
// whose definition or length leaves nothing to open fails its open at once,
// and the log names the file.
#include "jnl_parent.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

namespace {

constexpr uint32_t kData = 498; // data positions of a block

// A record as the writer lays it out: where its header starts and where its
// last byte lies (segment, block, position), in a fresh journal whose
// segments are taken 1, 2, 3... on its one disk.
struct rec_t {
    uint32_t entry, nr, cls, len;
    uint64_t seed;
    uint32_t seg, blk, pos;      // header
    uint32_t lseg, lblk;         // last byte
    uint32_t r1;                 // location of the entry's record 1
};

struct cursor_t {
    uint32_t seg = 1, blk = 1, pos = 1;
    void advance(uint32_t n)
    {
        pos += n;
        while (pos > kData) {
            pos -= kData;
            if (++blk > 32) {
                blk = 1;
                seg++;
            }
        }
    }
};

// File offset of data position pos of block blk of segment seg.
uint64_t file_off(uint32_t seg, uint32_t blk, uint32_t pos)
{
    return (uint64_t)kBlock * (1 + 32 * (seg - 1) + (blk - 1)) + 13 + pos;
}

std::string hash_of(uint64_t seed, uint32_t len)
{
    std::vector<uint8_t> d = drv_data(seed, len);
    char t[32];
    std::snprintf(t, sizeof t, "%" PRIx64, drv_hash(d.data(), d.size()));
    return t;
}

struct damage_case_t {
    const char *name;
    // Damages the file; gets the records as laid out.
    std::function<void(const std::string &file, const std::vector<rec_t> &recs)> damage;
    bool opens;      // the journal still opens
    // Blocks where records may be lost: a record touching one may be lost,
    // every other one must come back.  {segment, first block, last block}.
    std::function<std::vector<std::array<uint32_t, 3>>(const std::vector<rec_t> &recs)> window;
    const char *log_text; // a text the log must hold besides the file's name
};
void PrintTo(const damage_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const rec_t &find(const std::vector<rec_t> &recs, uint32_t entry, uint32_t nr)
{
    for (const rec_t &r : recs)
        if (r.entry == entry && r.nr == nr)
            return r;
    ADD_FAILURE() << "no record " << entry << "/" << nr;
    return recs.front();
}

void poke(const std::string &f, uint64_t off, uint8_t v)
{
    ASSERT_TRUE(jt_write_at(f, off, &v, 1));
}

void flip(const std::string &f, uint64_t off, uint8_t mask)
{
    std::vector<uint8_t> b = jt_read_file(f);
    ASSERT_LT(off, b.size());
    poke(f, off, (uint8_t)(b[off] ^ mask));
}

// Byte i of a record counted from its header's first byte, in the file.
uint64_t rec_byte(const rec_t &r, uint32_t i)
{
    cursor_t c{r.seg, r.blk, r.pos};
    c.advance(i);
    return file_off(c.seg, c.blk, c.pos);
}

std::vector<std::array<uint32_t, 3>> start_block_of(const rec_t &r)
{
    return {{r.seg, r.blk, r.blk}};
}

// A record whose length or form is damaged leads the walk astray: the rest
// of its segment is given up (the walk does not look for a record start in
// a segment's later blocks, which past a crash can be an earlier life's).
std::vector<std::array<uint32_t, 3>> rest_of_segment(const rec_t &r)
{
    return {{r.seg, r.blk, 32}};
}

std::vector<std::array<uint32_t, 3>> nothing(const std::vector<rec_t> &)
{
    return {};
}

const damage_case_t kCases[] = {
    {"RecordDataByte",
     [](const std::string &f, const std::vector<rec_t> &v) { flip(f, rec_byte(find(v, 20, 1), 20 + 100), 0x10); },
     true, [](const std::vector<rec_t> &v) { return start_block_of(find(v, 20, 1)); }, "record check failed"},
    {"VoteRecordDataByte",
     [](const std::string &f, const std::vector<rec_t> &v) { flip(f, rec_byte(find(v, 21, 2), 20 + 3), 0x01); },
     true, [](const std::vector<rec_t> &v) { return start_block_of(find(v, 21, 2)); }, "record check failed"},
    {"RecordLength",
     [](const std::string &f, const std::vector<rec_t> &v) { flip(f, rec_byte(find(v, 30, 1), 10), 0x25); }, true,
     [](const std::vector<rec_t> &v) { return rest_of_segment(find(v, 30, 1)); }, "record check failed"},
    {"RecordClassFormBit",
     [](const std::string &f, const std::vector<rec_t> &v) { flip(f, rec_byte(find(v, 41, 2), 15), 0x80); }, true,
     [](const std::vector<rec_t> &v) { return rest_of_segment(find(v, 41, 2)); }, "record check failed"},
    {"RecordSealByte",
     [](const std::string &f, const std::vector<rec_t> &v) { flip(f, rec_byte(find(v, 45, 1), 17), 0xFF); }, true,
     [](const std::vector<rec_t> &v) { return start_block_of(find(v, 45, 1)); }, "record check failed"},
    // Block headers: no record is lost, the damage is named all the same.
    {"BlockSegmentId", [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(1, 5, 1) - 14, 0x55); },
     true, nothing, "damage in segment 1, blocks 5 to 5 (damaged block header, read through): 0 record(s) lost"},
    // Segment 3's block 1 claims id 4 (segment 2's): the segment is out of
    // order and lost, and named.
    {"Block1SegmentIdEarlier",
     [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(3, 1, 1) - 14, 4); }, true,
     [](const std::vector<rec_t> &) { return std::vector<std::array<uint32_t, 3>>{{2, 32, 32}, {3, 1, 32}}; },
     "damage in segment 3, blocks 1 to 32 (segment id of block 1 damaged)"},
    // Segment 3's block 1 claims a later id (85, then 0x80000005): its other
    // blocks still carry 5, the id due after segment 2, whose records run on
    // into it; it is put back in its place and nothing is lost.
    {"Block1SegmentIdLater",
     [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(3, 1, 1) - 14, 0x55); }, true,
     [](const std::vector<rec_t> &) { return std::vector<std::array<uint32_t, 3>>{{2, 32, 32}, {3, 1, 1}}; },
     "damage in segment 3, blocks 1 to 1 (segment id of block 1 damaged"},
    {"Block1SegmentIdFarLater",
     [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(3, 1, 1) - 14 + 3, 0x80); }, true,
     [](const std::vector<rec_t> &) { return std::vector<std::array<uint32_t, 3>>{{2, 32, 32}, {3, 1, 1}}; },
     "damage in segment 3, blocks 1 to 1 (segment id of block 1 damaged"},
    // An earliest id damaged upwards would make segment 1 (or 1 and 2)
    // history: segment 3 still names 3 as the oldest, and so do the later
    // blocks of segment 3 itself.
    {"Block1EarliestIdLater",
     [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(2, 1, 1) - 14 + 4, 4); }, true,
     nothing, "damage in segment 2, blocks 1 to 1 (earliest segment id of block 1 damaged"},
    {"LastBlock1EarliestIdLater",
     [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(3, 1, 1) - 14 + 4, 5); }, true,
     nothing, "damage in segment 3, blocks 1 to 1 (earliest segment id of block 1 damaged"},
    {"BlockFirstRecordPos",
     [](const std::string &f, const std::vector<rec_t> &) {
         poke(f, file_off(1, 7, 1) - 2, 0);
         poke(f, file_off(1, 7, 1) - 1, 0);
     },
     true, nothing, nullptr},
    {"Block1NextLocation",
     [](const std::string &f, const std::vector<rec_t> &) { poke(f, file_off(2, 1, 1) - 5, 0x77); }, true, nothing,
     nullptr},
    // Cuts: inside segment 2, the rest of it and segment 3 are gone.
    {"CutInsideASegment",
     [](const std::string &f, const std::vector<rec_t> &) {
         ASSERT_EQ(truncate(f.c_str(), (off_t)kBlock * (1 + 32 + 10) + 200), 0);
     },
     true,
     [](const std::vector<rec_t> &) {
         return std::vector<std::array<uint32_t, 3>>{{2, 11, 32}, {3, 1, 32}, {4, 1, 32}};
     },
     "ends at block 11 of segment 2 (cut short)"},
    {"CutToItsHeader", [](const std::string &f, const std::vector<rec_t> &) { ASSERT_EQ(truncate(f.c_str(), 512), 0); },
     false, nothing, "holds no journal block (cut to its header)"},
    {"CutTo100Bytes", [](const std::string &f, const std::vector<rec_t> &) { ASSERT_EQ(truncate(f.c_str(), 100), 0); },
     false, nothing, "its definition block cannot be read"},
    // The definition block.
    {"DefinitionVersionByte", [](const std::string &f, const std::vector<rec_t> &) { poke(f, 4, 9); }, false, nothing,
     "definition block of format 0 version 9"},
    {"DefinitionFormatByte", [](const std::string &f, const std::vector<rec_t> &) { poke(f, 0, 1); }, false, nothing,
     "definition block of format 1"},
    {"DefinitionDiskCount", [](const std::string &f, const std::vector<rec_t> &) { poke(f, 264, 0); }, false,
     nothing, "spurious or damaged: disk 1 of 0"},
};

class JnlDamage : public ::testing::TestWithParam<damage_case_t> {
protected:
    jt_node_t node;
    std::vector<rec_t> recs;

    void TearDown() override
    {
        if (HasFailure())
            std::printf("driver log:\n%s\n", node.log_text().c_str());
    }

    uint32_t write(uint32_t *entry, uint32_t *r1, uint32_t cls, uint32_t len, uint64_t seed)
    {
        char c[128];
        std::snprintf(c, sizeof c, "write %u %x %u %u %llu", *entry, *r1, cls, len, (unsigned long long)seed);
        std::vector<std::string> w = jt_words(node.ask(c));
        if (w.size() != 4 || w[0] != "wrote")
            return 0;
        *entry = (uint32_t)std::stoul(w[2]);
        *r1 = jt_hex(w[3]);
        return jt_hex(w[1]);
    }

    // 60 entries: an enqueue record of 600 bytes each, and after it, for
    // every odd entry, a vote record of 200 bytes; one flush.  About 2.75
    // segments.
    void write_journal()
    {
        cursor_t c;
        for (uint32_t i = 1; i <= 60; i++) {
            uint32_t e = 0, r1 = 0;
            for (uint32_t nr = 1; nr <= (i % 2 ? 2u : 1u); nr++) {
                uint32_t cls = nr == 1 ? 1 : 2, len = nr == 1 ? 600 : 200;
                rec_t r{i, nr, cls, len, 1000ull * i + nr, c.seg, c.blk, c.pos, 0, 0, 0};
                ASSERT_EQ(write(&e, &r1, cls, len, r.seed), (uint32_t)ZEB_STS_OK);
                ASSERT_EQ(e, i);
                if (nr == 1) {
                    ASSERT_EQ(r1, jt_pos_loc(1, c.seg, c.blk, c.pos)) << "the layout model is wrong";
                }
                r.r1 = r1;
                c.advance(20 + len - 1);
                r.lseg = c.seg;
                r.lblk = c.blk;
                c.advance(1);
                // Fewer than 21 bytes left in block 32: a filler to the next segment.
                if (c.blk == 32 && kData - c.pos < 20)
                    c.advance(20);
                recs.push_back(r);
            }
        }
        std::vector<std::string> w = jt_words(node.ask("flush"));
        ASSERT_EQ(w.size(), 4u);
        ASSERT_EQ(w[1], "4a003a");
        ASSERT_EQ(node.quit(), 0);
    }

    // Does the record have a byte in one of the ranges?
    static bool touches(const rec_t &r, const std::vector<std::array<uint32_t, 3>> &ranges)
    {
        for (const auto &g : ranges)
            for (uint32_t s = r.seg; s <= r.lseg; s++) {
                uint32_t from = s == r.seg ? r.blk : 1, to = s == r.lseg ? r.lblk : 32;
                if (s == g[0] && from <= g[2] && to >= g[1])
                    return true;
            }
        return false;
    }

    // The operator log of the driver's node, wherever the process put it.
    std::string oplog() const
    {
        std::string all;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(node.root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string p = it->path().string();
            if (!it->is_regular_file() || p.find("/zebjnl/") != std::string::npos)
                continue;
            std::ifstream in(p);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
};

TEST_P(JnlDamage, IntactRecordsKeptLossesLoggedNoHang)
{
    const damage_case_t &dc = GetParam();
    ASSERT_TRUE(node.make("damage"));
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.ask("create 0 0"), "created 4a003a");
    ASSERT_EQ(node.ask("open"), "opened 4a003a");
    write_journal();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> files = node.journal_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string &file = files[0];
    dc.damage(file, recs);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(node.start());
    // An open that hangs leaves the answer empty after the time-out.
    std::vector<std::string> w = jt_words(node.ask("open", 20000));
    ASSERT_EQ(w.size(), 2u) << "the open did not answer";
    std::string log = oplog();
    // Damage that is found is named with the journal file; damage that
    // costs nothing may pass unseen (a block header field that is not used).
    if (dc.log_text != nullptr) {
        EXPECT_NE(log.find("Journal file \"" + file + "\""), std::string::npos) << log;
        EXPECT_NE(log.find(dc.log_text), std::string::npos) << log;
    }
    if (!dc.opens) {
        EXPECT_NE(w[1], "4a003a");
        return;
    }
    ASSERT_EQ(w[1], "4a003a");

    // What came back, by entry and record number.
    ASSERT_TRUE(node.send("dump"));
    std::map<std::pair<uint32_t, uint32_t>, std::string> got;
    for (;;) {
        std::vector<std::string> d = jt_words(node.line());
        ASSERT_FALSE(d.empty()) << "dump broke off";
        if (d[0] == "end")
            break;
        ASSERT_EQ(d.size(), 9u);
        got[{(uint32_t)std::stoul(d[1]), (uint32_t)std::stoul(d[3])}] = d[7];
        EXPECT_EQ(d[8], "2fdff76") << "the version a reader sees";
    }

    // The ranges the log names (and for a cut, everything after it).
    std::vector<std::array<uint32_t, 3>> logged;
    std::regex range("Journal file \"" + std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                     R"(\": damage in segment (\d+), blocks (\d+) to (\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), range), e; it != e; ++it)
        logged.push_back({(uint32_t)std::stoul((*it)[1]), (uint32_t)std::stoul((*it)[2]),
                          (uint32_t)std::stoul((*it)[3])});
    std::smatch cut;
    if (std::regex_search(log, cut, std::regex(R"(ends at block (\d+) of segment (\d+))"))) {
        uint32_t b = (uint32_t)std::stoul(cut[1]), s = (uint32_t)std::stoul(cut[2]);
        logged.push_back({s, b, 32});
        for (uint32_t t = s + 1; t <= 40; t++)
            logged.push_back({t, 1, 32});
    }

    const auto window = dc.window(recs);
    uint32_t lost = 0;
    for (const rec_t &r : recs) {
        auto it = got.find({r.entry, r.nr});
        if (it != got.end()) {
            EXPECT_EQ(it->second, hash_of(r.seed, r.len)) << "record " << r.entry << "/" << r.nr << " came back wrong";
            continue;
        }
        lost++;
        EXPECT_TRUE(touches(r, window)) << "record " << r.entry << "/" << r.nr << " at segment " << r.seg
                                        << " block " << r.blk << " was lost though the damage did not reach it";
        EXPECT_TRUE(touches(r, logged)) << "record " << r.entry << "/" << r.nr << " at segment " << r.seg
                                        << " block " << r.blk << " was lost without a log line naming its range";
    }
    // A damaged record is never read back as valid.
    EXPECT_EQ(got.size() + lost, recs.size());
    if (!window.empty() && dc.log_text != nullptr && std::string(dc.log_text) == "record check failed") {
        EXPECT_GE(lost, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JnlDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<damage_case_t> &i) { return std::string(i.param.name); });

} // namespace
