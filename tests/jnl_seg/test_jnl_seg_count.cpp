// How many segments a record occupies, from its length and the offset of
// its header: this count decides which segments a destroyed record frees
// and which ones the open-time scan marks in use, so an undercount frees a
// segment that still holds live bytes.
#include <gtest/gtest.h>

#include "jnl/jnl_int.h"

namespace {

struct count_case_t {
    uint32_t length, offset, segments;
    const char *why;
};

TEST(JnlSegCount, SegmentsOfARecord)
{
    const uint32_t block32 = 31u * 512u + 14u; // position 1 of block 32
    const count_case_t cases[] = {
        {0, 14, 1, "empty record at the start"},
        {20000, 14, 2, "20000 bytes from the start of a segment"},
        {15901, 14, 1, "length plus offset exactly 15915"},
        {15916, 14, 1, "header and data fill the segment's 15936 data bytes exactly"},
        {15917, 14, 2, "one byte more than a segment holds"},
        {30, block32, 1, "50 bytes from position 1 of block 32"},
        {479, block32, 2, "header and data one byte past block 32"},
        {478, block32, 1, "header and data end with position 498 of block 32"},
        {65535, 14, 5, "the longest record"},
        {65535, block32, 6, "the longest record from block 32"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jnlint__nr_segments_used(c.length, c.offset), c.segments) << c.why;
}

// The count against a walk over the data positions: every (length, offset)
// pair of a grid must match the segment in which the record's last byte
// lies.
TEST(JnlSegCount, MatchesAWalkOverTheBlocks)
{
    for (uint32_t block = 1; block <= 32; block += 3) {
        for (uint32_t pos = 1; pos <= 498; pos += 37) {
            uint32_t offset = block * 512u + pos - 499u;
            for (uint32_t length = 0; length <= 65535; length += 997) {
                // Bytes before the record in its segment, then header and data.
                uint32_t before = (block - 1) * 498u + (pos - 1);
                uint32_t last = before + 20u + length - 1u; // index of the last byte
                uint32_t want = last / (32u * 498u) + 1u;
                ASSERT_EQ(jnlint__nr_segments_used(length, offset), want)
                    << "length " << length << " block " << block << " pos " << pos;
            }
        }
    }
}

} // namespace
