// Key segments, key comparison, bound texts, event data and the back end's
// key check: the data-structure half of the partition keys, tested directly.
#include <gtest/gtest.h>

#include "rsc/rsc_key.h"
#include "runtime/ddc.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rsc_key_helpers.h"

using namespace rsc_key_test;

namespace {

// ---- comparison by kind ----

struct cmp_row {
    const char *name;
    uint32_t kind;
    uint32_t len;
    // Packed values of len bytes each; both bounds belong to the range.
    bytes low, high, key;
    // -1 when the key lies below low, 0 when it lies inside, 1 when it lies above high.
    int expect;
};

std::vector<cmp_row> cmp_rows()
{
    // Many rows pick values that a wrong signedness or width would turn round. 0x80000000 against
    // 0..0x7FFFFFFF is above as UL, but read as signed it would be below. For UQ, 0xFFFFFFFF
    // against a low of 0x100000000 has the larger low word and is still below. The last row
    // differs only after a zero byte, so a comparison that stopped there would answer 0.
    return {
        {"UL inside", DDC_DTYPE_UL, 4, u32(10), u32(20), u32(15), 0},
        {"UL equal low", DDC_DTYPE_UL, 4, u32(10), u32(20), u32(10), 0},
        {"UL equal high", DDC_DTYPE_UL, 4, u32(10), u32(20), u32(20), 0},
        {"UL below", DDC_DTYPE_UL, 4, u32(10), u32(20), u32(9), -1},
        {"UL above", DDC_DTYPE_UL, 4, u32(10), u32(20), u32(21), 1},
        {"UL top bit is large", DDC_DTYPE_UL, 4, u32(0), u32(0x7FFFFFFF), u32(0x80000000u), 1},
        {"SL negative inside", DDC_DTYPE_SL, 4, s32(-10), s32(10), s32(-1), 0},
        {"SL top bit is negative", DDC_DTYPE_SL, 4, s32(0), s32(10), u32(0x80000000u), -1},
        {"SL min below", DDC_DTYPE_SL, 4, s32(INT32_MIN + 1), s32(0), s32(INT32_MIN), -1},
        {"UB 255 above", DDC_DTYPE_UB, 1, {0}, {127}, {255}, 1},
        {"SB 255 is -1", DDC_DTYPE_SB, 1, {0xFE}, {0x01}, {0xFF}, 0},
        {"SB -128 below", DDC_DTYPE_SB, 1, {0x81}, {0x7F}, {0x80}, -1},
        {"UW 0xFFFF above", DDC_DTYPE_UW, 2, u16(0), u16(0x7FFF), u16(0xFFFF), 1},
        {"SW 0xFFFF is -1", DDC_DTYPE_SW, 2, u16(0xFFFE), u16(1), u16(0xFFFF), 0},
        {"SQ -5..5 key -1", DDC_DTYPE_SQ, 8, s64(-5), s64(5), s64(-1), 0},
        {"SQ low word alone does not decide", DDC_DTYPE_SQ, 8, s64(0), s64(0xFFFFFFFFll), s64(0x100000000ll), 1},
        {"SQ min below", DDC_DTYPE_SQ, 8, s64(INT64_MIN + 1), s64(0), s64(INT64_MIN), -1},
        {"UQ top bit above", DDC_DTYPE_UQ, 8, u64(0), u64(5), u64(0x8000000000000000ull), 1},
        {"UQ high word first", DDC_DTYPE_UQ, 8, u64(0x100000000ull), u64(0x1FFFFFFFFull), u64(0xFFFFFFFFull), -1},
        {"C inside", DDC_DTYPE_C, 3, str("AAA"), str("MMM"), str("BCD"), 0},
        {"C lower case lies above upper-case bounds", DDC_DTYPE_C, 3, str("ABC"), str("ABC"), str("abc"), 1},
        {"C no trimming: blank below letters", DDC_DTYPE_C, 3, str("AB "), str("ABZ"), str("AB\x01"), -1},
        {"C bytes are unsigned", DDC_DTYPE_C, 1, str("a"), str("z"), {0xE9}, 1},
        {"C full length counts", DDC_DTYPE_C, 4, str("ab\0\0", 4), str("ab\0\0", 4), str("ab\0x", 4), 1},
    };
}

TEST(RscKeyCompare, EveryKindInMessageAndPackedForm)
{
    for (const cmp_row &r : cmp_rows()) {
        SCOPED_TRACE(r.name);
        // message form: the segment sits at offset 3 of the data
        rsc_ksd_t k = ksd(r.kind, r.len, 3);
        // Filler that is not part of the key: a comparison that ignored ksd_offset would read 0xEE
        // and miss the expected result.
        bytes msg(3, 0xEE);
        msg.insert(msg.end(), r.key.begin(), r.key.end());
        // A last argument of 0 means the key is read at each segment's ksd_offset. With 1 the key
        // is packed like the bounds and starts at byte 0, although the descriptor still says
        // offset 3.
        EXPECT_EQ(rsc_compare_key_func(1, &k, msg.data(), r.low.data(), r.high.data(), 0), r.expect);
        EXPECT_EQ(rsc_compare_key_func(1, &k, r.key.data(), r.low.data(), r.high.data(), 1), r.expect);
    }
}

TEST(RscKeyCompare, FirstSegmentOutsideDecides)
{
    // UL at 0, C(2) at 4; range {10..20, "bb".."dd"}
    std::vector<rsc_ksd_t> k = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 2, 4)};
    bytes low = cat(u32(10), str("bb")), high = cat(u32(20), str("dd"));
    struct {
        bytes key;
        int expect;
    } rows[] = {
        {cat(u32(5), str("zz")), -1},  // first below, second above
        {cat(u32(25), str("aa")), 1},  // first above, second below
        {cat(u32(15), str("aa")), -1}, // first inside: the second decides
        {cat(u32(15), str("zz")), 1},
        {cat(u32(20), str("dd")), 0},
    };
    for (auto &r : rows) {
        // Offsets 0 and 4 are also the packed positions of the two segments, so the same key bytes
        // serve both forms.
        EXPECT_EQ(rsc_compare_key_func(2, k.data(), r.key.data(), low.data(), high.data(), 1), r.expect);
        EXPECT_EQ(rsc_compare_key_func(2, k.data(), r.key.data(), low.data(), high.data(), 0), r.expect);
    }
    // With no segments there is nothing to be outside of: the answer is 0 and the null pointers
    // are not read.
    EXPECT_EQ(rsc_compare_key_func(0, k.data(), nullptr, nullptr, nullptr, 0), 0);
}

TEST(RscKeyCompare, MessageShorterThanKeyIsRefusedUnread)
{
    // The key ends at byte 8 + 2 = 10, with a gap in bytes 4 to 7 that belongs to no segment.
    rsc_ksd_t k[] = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UW, 2, 8)};
    // Bounds are packed without the gap, 6 bytes each, while the message below needs all 10.
    bytes low = cat(u32(0), u16(0)), high = cat(u32(9), u16(9));
    bytes msg = cat(u32(1), u32(0), u16(1));
    // 99 is no comparison result, so it shows whether the call wrote to r.
    int r = 99;
    EXPECT_EQ(rsc_compare_key_msg(2, k, msg.data(), 10, low.data(), high.data(), &r), ZEB_STS_OK);
    EXPECT_EQ(r, 0);
    r = 99;
    // Nine bytes cut the UW segment in half. The call must fail and leave r alone, even though the
    // first segment is complete.
    EXPECT_EQ((uint32_t)rsc_compare_key_msg(2, k, msg.data(), 9, low.data(), high.data(), &r), 0xFF5D009Au);
    EXPECT_EQ(r, 99);
}

// ---- descriptor checks ----

TEST(RscKeyDescriptors, OutsideDescriptorsAreChecked)
{
    auto bad_blid = ksd(DDC_DTYPE_UL, 4, 0);
    // Only the block id is spoiled; kind, length and offset stay valid, so nothing else can cause
    // the refusal.
    bad_blid.ksd_blid[2] = 'x';
    struct {
        const char *name;
        std::vector<rsc_ksd_t> k;
        bool ok;
    } rows[] = {
        {"every key kind", {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UB, 1, 4), ksd(DDC_DTYPE_SL, 4, 5),
                            ksd(DDC_DTYPE_SB, 1, 9), ksd(DDC_DTYPE_UW, 2, 10), ksd(DDC_DTYPE_SW, 2, 12),
                            ksd(DDC_DTYPE_C, 7, 14), ksd(DDC_DTYPE_SQ, 8, 21), ksd(DDC_DTYPE_UQ, 8, 29)}, true},
        {"alternatives alike", {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UL, 4, 0)}, true},
        {"none", {}, false},
        {"block id", {bad_blid}, false},
        {"boolean kind", {ksd(DDC_DTYPE_B, 4, 0)}, false},
        {"nested record kind", {ksd(DDC_DTYPE_O, 4, 0)}, false},
        {"unknown kind", {ksd(99, 4, 0)}, false},
        {"UL of 2 bytes", {ksd(DDC_DTYPE_UL, 2, 0)}, false},
        {"SQ of 4 bytes", {ksd(DDC_DTYPE_SQ, 4, 0)}, false},
        {"empty string", {ksd(DDC_DTYPE_C, 0, 0)}, false},
        {"string too long", {ksd(DDC_DTYPE_C, RSC_KEY_MAX_KEYLEN + 1, 0)}, false},
        {"offset wraps", {ksd(DDC_DTYPE_UL, 4, 0xFFFFFFFEu)}, false},
        {"alternative of other length", {ksd(DDC_DTYPE_C, 4, 0), ksd(DDC_DTYPE_C, 5, 0)}, false},
        {"alternative of other kind", {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_SL, 4, 0)}, false},
        {"key too long in sum", {ksd(DDC_DTYPE_C, RSC_KEY_MAX_KEYLEN, 0), ksd(DDC_DTYPE_C, 1, 0x10000)}, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // An empty row passes a count of 0, which is refused here although the comparison accepts
        // it.
        zeb_status_t s = rsc_ksd_check((uint32_t)r.k.size(), r.k.data());
        if (r.ok)
            EXPECT_EQ(s, ZEB_STS_OK);
        else
            EXPECT_EQ(s, ZEB_STS_FATAL(ZEB_STS_INVKEYFMT));
    }
    // The descriptors are all alike and so count as alternatives of one segment. That leaves the
    // number of descriptors as the only thing wrong: one over the limit fails, and the limit
    // itself passes.
    std::vector<rsc_ksd_t> many(RSC_KEY_MAX_DESCRIPTORS + 1, ksd(DDC_DTYPE_UB, 1, 0));
    EXPECT_EQ(rsc_ksd_check((uint32_t)many.size(), many.data()), ZEB_STS_FATAL(ZEB_STS_INVKEYFMT));
    EXPECT_EQ(rsc_ksd_check(RSC_KEY_MAX_DESCRIPTORS, many.data()), ZEB_STS_OK);
}

TEST(RscKeyDescriptors, LengthsEndsAndGroups)
{
    // The first two entries share offset, kind and length, which makes them alternatives. The
    // string sits in front of them in the message, so offsets need not rise.
    std::vector<rsc_ksd_t> k = {ksd(DDC_DTYPE_UL, 4, 8), ksd(DDC_DTYPE_UL, 4, 8), ksd(DDC_DTYPE_C, 6, 0),
                                ksd(DDC_DTYPE_UW, 2, 20)};
    // Every alternative takes room in the packed bounds: 4 + 4 + 6 + 2 = 16.
    EXPECT_EQ(rsc_ksd_key_length(4, k.data()), 16u);
    // The furthest byte any segment reaches in the message, here 20 + 2 = 22, not the sum of the
    // lengths.
    EXPECT_EQ(rsc_ksd_key_end(4, k.data()), 22u);
    // The two alternatives count once: UL, C and UW make three groups.
    EXPECT_EQ(rsc_ksd_count_groups(4, k.data()), 3u);
    EXPECT_EQ(rsc_ksd_count_groups(0, k.data()), 0u);
}

// ---- texts ----

TEST(RscKeyText, BoundStringOfEveryKind)
{
    std::vector<rsc_ksd_t> k = {ksd(DDC_DTYPE_UL, 4, 0),  ksd(DDC_DTYPE_SL, 4, 4),  ksd(DDC_DTYPE_UB, 1, 8),
                                ksd(DDC_DTYPE_SB, 1, 9),  ksd(DDC_DTYPE_UW, 2, 10), ksd(DDC_DTYPE_SW, 2, 12),
                                ksd(DDC_DTYPE_SQ, 8, 14), ksd(DDC_DTYPE_UQ, 8, 22), ksd(DDC_DTYPE_C, 6, 30)};
    // The raw bytes 0x80 and 0x8000 are given to signed kinds, so they must print as -128 and
    // -32768.
    bytes b = cat(u32(4000000000u), s32(-7), bytes{200}, bytes{0x80}, u16(65535), u16(0x8000),
                  s64(-9000000000ll), u64(18000000000000000000ull), str("a\"\\\x01~\x7f"));
    char *t = rsc_new_bound_string(b.data(), k.data(), (uint32_t)k.size());
    // Inside quotes, a quote and a backslash get a backslash in front, and bytes 0x01 and 0x7F
    // become \x with two upper-case digits. The tilde, 0x7E, is still printed as it is.
    EXPECT_STREQ(t, "4000000000,-7,200,-128,65535,-32768,-9000000000,18000000000000000000,"
                    "\"a\\\"\\\\\\x01~\\x7F\"");
    // The text belongs to the caller and goes back through this call; a null pointer is accepted
    // too.
    rsc_delete_bound_string(t);
    rsc_delete_bound_string(nullptr);
}

TEST(RscKeyText, LongStringBoundIsNeverCut)
{
    // each byte escapes to four characters: far beyond any fixed work area
    const uint32_t n = 20000;
    rsc_ksd_t k[] = {ksd(DDC_DTYPE_C, n, 0), ksd(DDC_DTYPE_UL, 4, n)};
    bytes b(n, 0x01);
    b = cat(b, u32(7));
    char *t = rsc_new_bound_string(b.data(), k, 2);
    std::string s(t);
    rsc_delete_bound_string(t);
    // Opening quote, 80000 escaped characters, closing quote and then ",7": 80004 characters in
    // all.
    ASSERT_EQ(s.size(), 1 + 4 * (size_t)n + 1 + 2);
    EXPECT_EQ(s.substr(0, 9), "\"\\x01\\x01");
    // The tail proves that the last string byte, the closing quote and the following segment all
    // survived.
    EXPECT_EQ(s.substr(s.size() - 7), "\\x01\",7");
}

TEST(RscKeyText, UniqueIdAndHex)
{
    rsc_ksd_t k[] = {ksd(DDC_DTYPE_UW, 2, 0), ksd(DDC_DTYPE_C, 2, 2)};
    // The second string needs its length spelled out because its last byte is zero.
    bytes low = cat(u16(0x0102), str("Az")), high = cat(u16(0xABCD), str("\xff\x00", 2));
    char *t = rsc_create_uniq_id(2, k, low.data(), high.data());
    // Each segment gives low, a dot, high and a semicolon, as lower-case hex of the bytes in
    // memory order. 0x0102 appears as 0201, so the expected text assumes a little-endian host.
    EXPECT_STREQ(t, "0201.cdab;417a.ff00;");
    rsc_delete_bound_string(t);
    // No segments still give a text, an empty one, which has to be released like the others.
    t = rsc_create_uniq_id(0, k, low.data(), high.data());
    EXPECT_STREQ(t, "");
    rsc_delete_bound_string(t);
    // The count is given, so the leading zero byte is converted and does not end the input.
    t = rsc__bin2ascii_create(3, "\x00\x7f\xa0");
    EXPECT_STREQ(t, "007fa0");
    rsc_delete_bound_string(t);
}

// ---- key-range event data ----

TEST(RscKeyEventData, FormatTwiceThenAlignedBounds)
{
    {
        // a 4-byte unsigned segment and a 12-byte string
        rsc_ksd_t k[] = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 12, 4)};
        bytes low = cat(u32(1), str("abcdefghijkl")), high = cat(u32(2), str("ABCDEFGHIJKL"));
        uint32_t size = rsc_kr_event_data_size(2, k);
        // Eight spare bytes make the buffer larger than needed, so the returned length must come
        // from the data and not from the buffer size.
        bytes out(size + 8, 0x55);
        uint32_t len = rsc_make_kr_event_data(out.data(), (uint32_t)out.size(), k, 2, low.data(), high.data());
        const std::string fmt = "%UL%12C%UL%12C";
        // The format, its terminating zero, then 2 * (4 + 12) = 32 bytes of bounds.
        ASSERT_EQ(len, fmt.size() + 1 + 32);
        EXPECT_EQ(len, size);
        EXPECT_EQ(std::string((const char *)out.data()), fmt);
        bytes data(out.begin() + (long)fmt.size() + 1, out.begin() + len);
        // The high bound starts at data offset 16, already aligned for its UL, so low and high
        // follow each other without padding.
        EXPECT_EQ(data, cat(low, high));
        // One byte too few: the answer is 0, not a shortened record.
        EXPECT_EQ(rsc_make_kr_event_data(out.data(), size - 1, k, 2, low.data(), high.data()), 0u);
    }
    {
        // a byte, a 3-byte unsigned run and a signed quad: the quad is aligned
        // to 8 inside the data part, and the end is padded to 8
        rsc_ksd_t k[] = {ksd(DDC_DTYPE_UB, 1, 0), ksd(DDC_DTYPE_C, 3, 1), ksd(DDC_DTYPE_SQ, 8, 4),
                         ksd(DDC_DTYPE_SW, 2, 12)};
        bytes low = cat(bytes{7}, str("xyz"), s64(-2), u16(3)), high = cat(bytes{9}, str("XYZ"), s64(5), u16(4));
        bytes out(rsc_kr_event_data_size(4, k));
        uint32_t len = rsc_make_kr_event_data(out.data(), (uint32_t)out.size(), k, 4, low.data(), high.data());
        const std::string fmt = "%UB%3C%SQ%SW%UB%3C%SQ%SW";
        EXPECT_EQ(std::string((const char *)out.data()), fmt);
        // Offsets count from the start of the data part, not of the buffer. Low: UB at 0, string
        // at 1, 4 bytes of padding, quad at 8, SW at 16. High: UB at 18, string at 19, 2 bytes of
        // padding, quad at 24, SW at 32. The end at 34 is padded to 40.
        bytes expect_data = cat(bytes{7}, str("xyz"), bytes(4, 0), s64(-2), u16(3), bytes{9}, str("XYZ"),
                                bytes(2, 0), s64(5), u16(4), bytes(6, 0));
        ASSERT_EQ(len, fmt.size() + 1 + expect_data.size());
        EXPECT_EQ(bytes(out.begin() + (long)fmt.size() + 1, out.begin() + len), expect_data);
        // the documented worst case (key length plus 32 format bytes per
        // segment, twice) always holds the data
        EXPECT_LE(len, (rsc_ksd_key_length(4, k) + 32 * 4) * 2);
    }
}

// ---- the back end's key check ----

TEST(RscKeyPartition, KeyCheckUsesThePartitionsOwnDescriptors)
{
    // two segments; the second has two alternatives
    std::vector<rsc_ksd_t> k = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 2, 4), ksd(DDC_DTYPE_C, 2, 4)};
    // Bounds carry both alternatives, 4 + 2 + 2 = 8 bytes, whereas a message holds the string once
    // and needs only 6.
    bytes low = cat(u32(100), str("AA"), str("MM")), high = cat(u32(199), str("CC"), str("PP"));
    rsc_krd_t krd;
    ASSERT_EQ(rsc_krd_build(&krd, 3, k.data(), low.data(), high.data()), ZEB_STS_OK);
    EXPECT_EQ(krd.krd_keylen, 8u);
    // The text lists the alternatives one after the other, in descriptor order.
    EXPECT_STREQ(krd.krd_low_bound, "100,\"AA\",\"MM\"");
    struct {
        bytes msg;
        uint32_t expect;
    } rows[] = {
        {cat(u32(150), str("BB")), 0x004A003Au},
        {cat(u32(150), str("NZ")), 0x004A003Au},  // in the second alternative
        {cat(u32(150), str("DD")), 0xFFB1009Au},  // between the alternatives
        {cat(u32(99), str("BB")), 0xFFB1009Au},
        {cat(u32(150), str("BB"), str("tail")), 0x004A003Au},
        {cat(u32(150), str("B")), 0xFF5D009Au},   // shorter than the key: refused
        {bytes{}, 0xFF5D009Au},
    };
    // "DD" lies above "CC" and below "MM", so neither alternative holds it. Bytes after the key,
    // as in "tail", do not matter, but a message of 5 bytes gets the status for short data, not
    // the one for a key out of range.
    for (auto &r : rows)
        EXPECT_EQ((uint32_t)rsc_krd_check_key(&krd, r.msg.data(), (uint32_t)r.msg.size()), r.expect);
    rsc_krd_destroy(&krd);
    // The pointer is null after the destroy, and the same block is then used for further builds.
    EXPECT_EQ(krd.krd_ksdptr, nullptr);

    // refused when built: low above high, bad descriptors
    bytes bad_low = cat(u32(5), str("AA"), str("MM")), bad_high = cat(u32(4), str("CC"), str("PP"));
    // Only the UL segment is reversed, 5 above 4; both string ranges are in order.
    EXPECT_EQ(rsc_krd_build(&krd, 3, k.data(), bad_low.data(), bad_high.data()),
              ZEB_STS_FATAL(ZEB_STS_UPPLESLOW));
    // The descriptors are spoiled last, since the earlier steps need them valid; a UL must have 4
    // bytes.
    k[0].ksd_length = 3;
    EXPECT_EQ(rsc_krd_build(&krd, 3, k.data(), low.data(), high.data()), ZEB_STS_FATAL(ZEB_STS_INVKEYFMT));
}

} // namespace
