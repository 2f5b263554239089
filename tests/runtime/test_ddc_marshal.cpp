// Record marshalling: the operation per architecture pair, golden bytes for
// each representation in both directions, round trips, and records from
// other nodes that are short, oversized or described by a bad descriptor.
//
// The expected byte arrays below are written from the layout rules (packed:
// fields back to back; aligned: each field at its natural alignment, the
// record rounded to its largest; big-endian: multi-byte values reversed,
// flag bytes bit-mirrored), not produced by the code under test.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env_sbs.h"
#include "zeb/zeb_status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// Architecture codes of the node blocks.
constexpr uint32_t A_ZEBV2 = 0, A_MOSKEL = 1, A_I386 = 3, A_SPARC = 7, A_I370 = 11, A_LENDP = 12,
                   A_LENDA = 13, A_BENDP = 14, A_BENDA = 15, A_ERROR = 16, A_UNKNOWN = 17;

// Test types live in the slots of subsystem orr, which registers none.
constexpr int32_t T = DDC_DTYPE(env_sbs_orr, 0);
constexpr int32_t DT_COLOUR = T + 1, DT_ATTR = T + 2, DT_PAIR = T + 3, DT_ALL = T + 4, DT_CCMSG = T + 5,
                  DT_WORD = T + 6, DT_TAIL = T + 7, DT_THREE = T + 8, DT_WIDE = T + 9;

struct mt_pair_t {
    uint16_t w;
    uint8_t b;
};
struct mt_all_t {
    uint8_t ub;
    uint32_t ul;
    int8_t sb;
    int32_t sl;
    uint16_t uw;
    int16_t sw;
    char c[3];
    int32_t b;
    uint32_t fl; // 5 flag bits
    uint32_t t;
    uint32_t e;
    mt_pair_t pr[2];
    uint8_t uc[2];
    int64_t sq;
    uint64_t uq;
    uint32_t col;  // O(orr_mt_colour_t), an enumeration type
    uint32_t attr; // O(orr_mt_attr_t), a 5-bit flag-set type
};
static_assert(sizeof(mt_all_t) == 80 && offsetof(mt_all_t, pr) == 40 && offsetof(mt_all_t, sq) == 56 &&
              offsetof(mt_all_t, attr) == 76);
struct mt_ccmsg_t {
    uint16_t cc_bufsiz2, cc_cputyp;
    uint32_t cc_version, cc_bufsiz;
    uint8_t cc_attr, cc_arch;
};
static_assert(sizeof(mt_ccmsg_t) == 16);
struct mt_word_t {
    uint32_t a;
    uint8_t b;
};
struct mt_tail_t { // a nested record with tail padding, then a byte
    mt_word_t x;
    uint8_t c;
};
static_assert(sizeof(mt_tail_t) == 12 && offsetof(mt_tail_t, c) == 8);
struct mt_three_t {
    uint8_t n;
    mt_pair_t p[3];
};
static_assert(sizeof(mt_three_t) == 14 && offsetof(mt_three_t, p) == 2);
struct mt_wide_t { // 33 flag bits: two words
    uint32_t f[2];
    uint8_t z;
};
static_assert(sizeof(mt_wide_t) == 12);

const char *const ALL_D = "%UBub%ULul%SBsb%SLsl%UWuw%SWsw%3Cc%Bb%5FL(f0,f1,f2,f3,f4)fl%Tt%E(x,y,z)e"
                          "%2O(orr_mt_pair_t)pr%2UCuc%SQsq%UQuq%O(orr_mt_colour_t)col%O(orr_mt_attr_t)attr";
const char *const CCMSG_D = "%UWcc_bufsiz2%UWcc_cputyp%ULcc_version%ULcc_bufsiz%UCcc_attr%UCcc_arch";

void define(const char *name, int32_t dtype, uint32_t size, uint32_t align, const char *d)
{
    const char *pieces[] = {d, ""};
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", pieces);
}

// Records are compared bytewise, padding included: clear them in place and
// set members one by one (a copied or aggregate-assigned struct may carry
// any padding bytes).
template <typename T_> void clear(T_ *v)
{
    std::memset(v, 0, sizeof(*v));
}
void set_pair(mt_pair_t *p, uint16_t w, uint8_t b)
{
    p->w = w;
    p->b = b;
}

void sample_all(mt_all_t *r_)
{
    mt_all_t &r = *r_;
    clear(&r);
    r.ub = 0x11;
    r.ul = 0x01020304;
    r.sb = -2;
    r.sl = (int32_t)0xF1F2F3F4;
    r.uw = 0x2122;
    r.sw = (int16_t)0xE1E2;
    std::memcpy(r.c, "xyz", 3);
    r.b = 1;
    r.fl = 0x13;
    r.t = 0x5F5E1000;
    r.e = 2;
    set_pair(&r.pr[0], 0x3132, 0x33);
    set_pair(&r.pr[1], 0x3435, 0x36);
    r.uc[0] = 0x41;
    r.uc[1] = 0x42;
    r.sq = 0x5152535455565758;
    r.uq = 0x6162636465666768;
    r.col = 1;
    r.attr = 0x05;
}

// Little-endian packed (the version-2 form, flags 0x02): 59 bytes.
const bytes_t ALL_LE_PACKED = {
    0x11,                                           // 0 ub
    0x04, 0x03, 0x02, 0x01,                         // 1 ul
    0xFE,                                           // 5 sb
    0xF4, 0xF3, 0xF2, 0xF1,                         // 6 sl
    0x22, 0x21,                                     // 10 uw
    0xE2, 0xE1,                                     // 12 sw
    'x', 'y', 'z',                                  // 14 c
    0x01, 0x00, 0x00, 0x00,                         // 17 b
    0x13,                                           // 21 fl: 5 bits, one byte
    0x00, 0x10, 0x5E, 0x5F,                         // 22 t
    0x02, 0x00, 0x00, 0x00,                         // 26 e
    0x32, 0x31, 0x33,                               // 30 pr[0], no end padding
    0x35, 0x34, 0x36,                               // 33 pr[1]
    0x41, 0x42,                                     // 36 uc
    0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51, // 38 sq
    0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61, // 46 uq
    0x01, 0x00, 0x00, 0x00,                         // 54 col
    0x05,                                           // 58 attr
};

// Big-endian packed (flags 0x23): same places, values reversed, flag bytes
// bit-mirrored (0x13 -> 0xC8, 0x05 -> 0xA0).
const bytes_t ALL_BE_PACKED = {
    0x11,                                           // 0 ub
    0x01, 0x02, 0x03, 0x04,                         // 1 ul
    0xFE,                                           // 5 sb
    0xF1, 0xF2, 0xF3, 0xF4,                         // 6 sl
    0x21, 0x22,                                     // 10 uw
    0xE1, 0xE2,                                     // 12 sw
    'x', 'y', 'z',                                  // 14 c
    0x00, 0x00, 0x00, 0x01,                         // 17 b
    0xC8,                                           // 21 fl
    0x5F, 0x5E, 0x10, 0x00,                         // 22 t
    0x00, 0x00, 0x00, 0x02,                         // 26 e
    0x31, 0x32, 0x33,                               // 30 pr[0]
    0x34, 0x35, 0x36,                               // 33 pr[1]
    0x41, 0x42,                                     // 36 uc
    0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, // 38 sq
    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, // 46 uq
    0x00, 0x00, 0x00, 0x01,                         // 54 col
    0xA0,                                           // 58 attr
};

// Big-endian aligned (flags 0x21): fields at their alignment, padding zero;
// a nested record has no padding at its end, so uc follows pr[1] at once.
const bytes_t ALL_BE_ALIGNED = {
    0x11, 0x00, 0x00, 0x00,                         // 0 ub, pad
    0x01, 0x02, 0x03, 0x04,                         // 4 ul
    0xFE, 0x00, 0x00, 0x00,                         // 8 sb, pad
    0xF1, 0xF2, 0xF3, 0xF4,                         // 12 sl
    0x21, 0x22,                                     // 16 uw
    0xE1, 0xE2,                                     // 18 sw
    'x', 'y', 'z', 0x00,                            // 20 c, pad
    0x00, 0x00, 0x00, 0x01,                         // 24 b
    0xC8, 0x00, 0x00, 0x00,                         // 28 fl: bits mirrored, bytes in place
    0x5F, 0x5E, 0x10, 0x00,                         // 32 t
    0x00, 0x00, 0x00, 0x02,                         // 36 e
    0x31, 0x32, 0x33, 0x00,                         // 40 pr[0]; pad for pr[1].w
    0x34, 0x35, 0x36,                               // 44 pr[1]
    0x41, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 47 uc, pad to 56
    0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, // 56 sq
    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, // 64 uq
    0x00, 0x00, 0x00, 0x01,                         // 72 col
    0xA0, 0x00, 0x00, 0x00,                         // 76 attr
};

void sample_ccmsg(mt_ccmsg_t *r_, uint8_t k = 0)
{
    mt_ccmsg_t &r = *r_;
    clear(&r);
    r.cc_bufsiz2 = (uint16_t)(0x0102 + k);
    r.cc_cputyp = 0x0304;
    r.cc_version = 0x05060708;
    r.cc_bufsiz = 0x090A0B0C;
    r.cc_attr = 0x0D;
    r.cc_arch = (uint8_t)(0x0E + k);
}
const bytes_t CCMSG_LE_PACKED = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05,
                                 0x0C, 0x0B, 0x0A, 0x09, 0x0D, 0x0E};
const bytes_t CCMSG_BE_PACKED = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const bytes_t CCMSG_BE_ALIGNED = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                  0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x00, 0x00};

ddc_marshal_operation_t op_with(uint32_t flags)
{
    ddc_marshal_operation_t op{};
    op.mo_flags = flags;
    return op;
}

// Record to buffer; the buffer is exactly as large as asked.
zeb_status_t send(const void *rec, uint32_t rec_len, int32_t dtype, uint32_t flags, bytes_t *out,
                  uint32_t capacity = 4096, const char *d = nullptr, ddc_marshal_operation_t *op_out = nullptr)
{
    ddc_marshal_operation_t op = op_with(flags);
    out->assign(capacity, 0xEE);
    uint32_t len = capacity;
    zeb_status_t s = ddc_marshal_msg(const_cast<void *>(rec), rec_len, dtype, out->data(), &op, &len, d);
    if (zeb_sts_ok(s))
        out->resize(len);
    if (op_out != nullptr)
        *op_out = op;
    return s;
}

// Buffer to record (the incoming bit is added).
zeb_status_t receive(const bytes_t &in, void *rec, uint32_t rec_len, int32_t dtype, uint32_t flags,
                     uint32_t *used = nullptr, const char *d = nullptr)
{
    static uint8_t nothing;
    ddc_marshal_operation_t op = op_with(flags | DDC_MOP_INCOMING);
    bytes_t copy = in; // exactly the received bytes
    uint32_t len = (uint32_t)copy.size();
    zeb_status_t s = ddc_marshal_msg(rec, rec_len, dtype, copy.empty() ? &nothing : copy.data(), &op, &len, d);
    if (used != nullptr)
        *used = len;
    return s;
}

class DdcMarshalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EXPECT_TRUE(zeb_sts_ok(ddc_first_call()));
        define("orr_mt_colour_t", DT_COLOUR, 4, 4, "E(mt_red,mt_green,mt_blue)");
        define("orr_mt_attr_t", DT_ATTR, 4, 4, "%5FL(a,b,c,d,e)bits");
        define("orr_mt_pair_t", DT_PAIR, sizeof(mt_pair_t), alignof(mt_pair_t), "%UWw%UBb");
        define("orr_mt_all_t", DT_ALL, sizeof(mt_all_t), alignof(mt_all_t), ALL_D);
        define("orr_mt_ccmsg_t", DT_CCMSG, sizeof(mt_ccmsg_t), alignof(mt_ccmsg_t), CCMSG_D);
        define("orr_mt_word_t", DT_WORD, sizeof(mt_word_t), alignof(mt_word_t), "%ULa%UBb");
        define("orr_mt_tail_t", DT_TAIL, sizeof(mt_tail_t), alignof(mt_tail_t), "%O(orr_mt_word_t)x%UBc");
        define("orr_mt_three_t", DT_THREE, sizeof(mt_three_t), alignof(mt_three_t), "%UBn%3O(orr_mt_pair_t)p");
        define("orr_mt_wide_t", DT_WIDE, sizeof(mt_wide_t), 0, "%33FL(f0)f%UBz");
        // an element whose first field is not at its widest alignment, so
        // that every element after the first lies elsewhere on the wire
        define("orr_mt_lead_t", T + 30, 12, 4, "%UBa%ULb%UBc");
        // a thousand words: a nested record that itself repeats one
        define("orr_mt_many_t", T + 31, 8000, 4, "%1000O(orr_mt_word_t)w");
        // alignments that are no powers of two (3 and 2 inside a 3)
        define("orr_mt_odd3_t", T + 32, 3, 3, "%3UBa");
        define("orr_mt_odd_t", T + 33, 9, 3, "%UBb%O(orr_mt_odd3_t)x%UWw");
        // a byte kept at a multiple of 3 behind a word: element starts
        // cycle through three remainders modulo 12
        define("orr_mt_b3_t", T + 34, 1, 3, "%UBa");
        define("orr_mt_cycle_t", T + 35, 8, 4, "%ULa%O(orr_mt_b3_t)b");
    }
};

// ---- choosing the operation ----

TEST_F(DdcMarshalTest, OperationPerArchitecturePair)
{
    struct row_t {
        uint32_t a, dir, b;
        int want;
        uint32_t flags;
    };
    const row_t rows[] = {
        {A_I386, 0, A_LENDA, 0, 0},        // same class
        {A_I386, 1, A_LENDA, 0, 0},
        {A_I386, 0, A_SPARC, 1, 0x21},     // we convert into big-endian aligned
        {A_SPARC, 1, A_I386, 0, 0},        // ... and the sparc takes the bytes as they come
        {A_SPARC, 0, A_I386, 1, 0x21},     // it converts into ours when it sends
        {A_I386, 1, A_SPARC, 0, 0},
        {A_I386, 1, A_ZEBV2, 1, 0x06},     // version 2: we convert both ways
        {A_I386, 0, A_ZEBV2, 1, 0x02},
        {A_ZEBV2, 0, A_I386, 1, 0x02},
        {A_I386, 0, A_MOSKEL, 1, 0x02},    // towards little-endian packed
        {A_I386, 1, A_MOSKEL, 0, 0},
        {A_LENDP, 0, A_I386, 1, 0x02},     // the packed node sends packed
        {A_LENDP, 1, A_I386, 0, 0},
        {A_I386, 0, A_I370, 1, 0x23},
        {A_I386, 1, A_I370, 0, 0},
        {A_I386, 0, A_BENDP, 1, 0x23},
        {A_I386, 0, A_BENDA, 1, 0x21},
        {A_I370, 0, A_I386, 1, 0x23},
        {A_ZEBV2, 0, A_BENDA, 1, 0x23},
        {A_BENDP, 0, A_BENDA, 0, 0},
        {A_BENDP, 1, A_BENDA, 1, 0x06},
        {A_ERROR, 0, A_I386, 0, 0},        // no representation
        {A_I386, 1, A_UNKNOWN, 0, 0},
        {A_UNKNOWN, 0, A_SPARC, 0, 0},
        {A_I386, 2, A_SPARC, 0, 0},        // no such direction
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << " dir " << r.dir << " " << r.b);
        ddc_marshal_operation_t op;
        std::memset(&op, 0x5A, sizeof(op));
        EXPECT_EQ(ddc_get_marshal_op(r.a, r.dir, r.b, &op), r.want);
        EXPECT_EQ(op.mo_flags, r.flags);
        EXPECT_EQ(op.mo_src_arch, r.want ? r.a : 0u);
        EXPECT_EQ(op.mo_dst_arch, r.want ? r.b : 0u);
        EXPECT_EQ(op.mo_last_field, nullptr);
        EXPECT_EQ(op.mo_last_size, 0u);
        EXPECT_EQ(op.mo_buffer_end, nullptr);
    }
    // the order of the two architectures never changes the flags
    for (uint32_t a = 0; a < 18; a++)
        for (uint32_t b = 0; b < 18; b++)
            for (uint32_t dir = 0; dir < 2; dir++) {
                ddc_marshal_operation_t x, y;
                EXPECT_EQ(ddc_get_marshal_op(a, dir, b, &x), ddc_get_marshal_op(b, dir, a, &y));
                EXPECT_EQ(x.mo_flags, y.mo_flags) << a << " " << b << " " << dir;
                EXPECT_EQ(x.mo_flags & ~0x27u, 0u);
            }
    EXPECT_EQ(ddc_get_marshal_op(A_I386, 0, A_SPARC, nullptr), 0);
}

TEST_F(DdcMarshalTest, ByteSwaps)
{
    EXPECT_EQ(ddc_swap16(0x1234), 0x3412);
    EXPECT_EQ(ddc_swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(ddc_swap64(0x0102030405060708ull), 0x0807060504030201ull);
    char s[] = "abcde";
    ddc_reverse_bytes(s, 5);
    EXPECT_STREQ(s, "edcba");
    ddc_reverse_bytes(s, 4);
    EXPECT_STREQ(s, "bcdea");
    ddc_reverse_bytes(s, 1);
    ddc_reverse_bytes(nullptr, 0);
    EXPECT_STREQ(s, "bcdea");
}

// ---- golden bytes, both directions ----

struct golden_t {
    const char *what;
    int32_t dtype;
    uint32_t flags;
    const void *record;
    uint32_t record_len;
    const bytes_t *bytes;
    uint32_t last_off, last_size; // buffer side, of the last field
};

TEST_F(DdcMarshalTest, GoldenBytesEachWay)
{
    mt_all_t all;
    sample_all(&all);
    mt_ccmsg_t cc;
    sample_ccmsg(&cc);

    mt_tail_t tail;
    clear(&tail);
    tail.x.a = 0x01020304;
    tail.x.b = 0x05;
    tail.c = 0x06;
    // An aligned peer puts c right behind x.b, and rounds only the whole
    // record, to its largest element (x.a, 4 bytes): 8 bytes, not the 12 of
    // the native layout.
    const bytes_t tail_be_aligned = {0x01, 0x02, 0x03, 0x04, // x.a
                                     0x05,                   // x.b, nothing behind it
                                     0x06,                   // c at 5
                                     0x00, 0x00};            // end rounded to 4
    const bytes_t tail_le_aligned = {0x04, 0x03, 0x02, 0x01, 0x05, 0x06, 0x00, 0x00};
    const bytes_t tail_le_packed = {0x04, 0x03, 0x02, 0x01, 0x05, 0x06};

    mt_three_t three;
    clear(&three);
    three.n = 0x09;
    set_pair(&three.p[0], 0x0102, 0x03);
    set_pair(&three.p[1], 0x0405, 0x06);
    set_pair(&three.p[2], 0x0708, 0x09);
    const bytes_t three_be_aligned = {0x09, 0x00, 0x01, 0x02, 0x03, 0x00, 0x04, 0x05,
                                      0x06, 0x00, 0x07, 0x08, 0x09, 0x00};
    const bytes_t three_be_packed = {0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

    mt_wide_t wide;
    clear(&wide);
    wide.f[0] = 0x80000001;
    wide.f[1] = 0x00000001; // bit 32
    wide.z = 0x7F;
    const bytes_t wide_le_packed = {0x01, 0x00, 0x00, 0x80, 0x01, 0x7F};  // 5 flag bytes
    const bytes_t wide_bits_packed = {0x80, 0x00, 0x00, 0x01, 0x80, 0x7F}; // each byte mirrored
    // flag words do not count as elements: the end is rounded to z's size
    const bytes_t wide_be_aligned = {0x80, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x7F};
    const bytes_t wide_word_reversed = {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x7F};

    const uint32_t attr = 0x01;
    const bytes_t attr_bits_packed = {0x80};
    const uint32_t colour = 2;
    const bytes_t colour_be = {0x00, 0x00, 0x00, 0x02};

    const golden_t rows[] = {
        {"all, little-endian packed", DT_ALL, 0x02, &all, sizeof(all), &ALL_LE_PACKED, 58, 1},
        {"all, big-endian packed", DT_ALL, 0x23, &all, sizeof(all), &ALL_BE_PACKED, 58, 1},
        {"all, big-endian aligned", DT_ALL, 0x21, &all, sizeof(all), &ALL_BE_ALIGNED, 76, 4},
        {"ccmsg, packed", DT_CCMSG, 0x02, &cc, sizeof(cc), &CCMSG_LE_PACKED, 13, 1},
        {"ccmsg, big-endian packed", DT_CCMSG, 0x23, &cc, sizeof(cc), &CCMSG_BE_PACKED, 13, 1},
        {"ccmsg, big-endian aligned", DT_CCMSG, 0x21, &cc, sizeof(cc), &CCMSG_BE_ALIGNED, 13, 1},
        {"ccmsg, 0x08 with 0x02 swaps", DT_CCMSG, 0x0A, &cc, sizeof(cc), &CCMSG_BE_PACKED, 13, 1},
        {"nested, aligned big-endian", DT_TAIL, 0x21, &tail, sizeof(tail), &tail_be_aligned, 5, 1},
        {"nested, aligned, own byte order", DT_TAIL, 0x20, &tail, sizeof(tail), &tail_le_aligned, 5, 1},
        {"nested, packed", DT_TAIL, 0x02, &tail, sizeof(tail), &tail_le_packed, 5, 1},
        {"three nested, aligned", DT_THREE, 0x21, &three, sizeof(three), &three_be_aligned, 2, 11},
        {"three nested, packed", DT_THREE, 0x23, &three, sizeof(three), &three_be_packed, 1, 9},
        {"33 flag bits, packed", DT_WIDE, 0x02, &wide, sizeof(wide), &wide_le_packed, 5, 1},
        {"33 flag bits, packed, mirrored", DT_WIDE, 0x22, &wide, sizeof(wide), &wide_bits_packed, 5, 1},
        {"33 flag bits, aligned", DT_WIDE, 0x21, &wide, sizeof(wide), &wide_be_aligned, 8, 1},
        {"33 flag bits, words reversed", DT_WIDE, 0x10, &wide, sizeof(wide), &wide_word_reversed, 8, 1},
        {"flag-set type, 5 bits", DT_ATTR, 0x22, &attr, sizeof(attr), &attr_bits_packed, 0, 1},
        {"enumeration type", DT_COLOUR, 0x21, &colour, sizeof(colour), &colour_be, 0, 4},
    };
    for (const golden_t &g : rows) {
        SCOPED_TRACE(g.what);
        const bytes_t &want = *g.bytes;

        // outgoing, into a buffer of exactly the right size
        bytes_t out;
        ddc_marshal_operation_t op;
        ASSERT_EQ(send(g.record, g.record_len, g.dtype, g.flags, &out, (uint32_t)want.size(), nullptr, &op),
                  ZEB_STS_OK);
        EXPECT_EQ(out, want);
        EXPECT_EQ(op.mo_last_field, out.data() + g.last_off);
        EXPECT_EQ(op.mo_last_size, g.last_size);
        EXPECT_EQ(op.mo_buffer_end, out.data() + out.size());
        EXPECT_EQ(op.mo_flags, g.flags == 0x0A ? 0x03u : g.flags);

        uint32_t size = 0;
        ddc_marshal_operation_t q = op_with(g.flags);
        EXPECT_EQ(ddc_marshal_size(g.dtype, nullptr, &q, &size), ZEB_STS_OK);
        EXPECT_EQ(size, want.size());

        // incoming, from exactly the golden bytes, into a dirty record
        bytes_t rec(g.record_len, 0xAA);
        uint32_t used = 0;
        ASSERT_EQ(receive(want, rec.data(), g.record_len, g.dtype, g.flags, &used), ZEB_STS_OK);
        EXPECT_EQ(used, want.size());
        EXPECT_EQ(std::memcmp(rec.data(), g.record, g.record_len), 0);
    }
}

TEST_F(DdcMarshalTest, UnchangedCopy)
{
    mt_ccmsg_t cc;
    sample_ccmsg(&cc);
    for (uint32_t flags : {0x00u, 0x09u}) { // 0x08 with 0x01 leaves the bytes in order
        SCOPED_TRACE(flags);
        bytes_t out;
        ddc_marshal_operation_t op;
        ASSERT_EQ(send(&cc, sizeof(cc), DT_CCMSG, flags, &out, 64, nullptr, &op), ZEB_STS_OK);
        ASSERT_EQ(out.size(), sizeof(cc));
        EXPECT_EQ(std::memcmp(out.data(), &cc, sizeof(cc)), 0);
        EXPECT_EQ(op.mo_last_field, nullptr);
        EXPECT_EQ(op.mo_last_size, 0u);
        EXPECT_EQ(op.mo_flags, 0u);
        EXPECT_EQ(op.mo_buffer_end, out.data() + sizeof(cc));
    }
    // a descriptor copies its native size
    bytes_t out;
    ASSERT_EQ(send(&cc, sizeof(cc), 0, 0, &out, 64, CCMSG_D), ZEB_STS_OK);
    EXPECT_EQ(out.size(), 16u);
    // incoming with nothing to convert is a plain copy in the native layout
    mt_ccmsg_t back;
    clear(&back);
    bytes_t native(16);
    std::memcpy(native.data(), &cc, 16);
    ASSERT_EQ(receive(native, &back, sizeof(back), DT_CCMSG, 0), ZEB_STS_OK);
    EXPECT_EQ(std::memcmp(&back, &cc, sizeof(cc)), 0);

    // ...also for a record whose nested element has end padding, where the
    // aligned peer's layout differs from ours: what a sender with nothing
    // to convert copied must come back byte for byte, whichever way the
    // "no conversion" flags are spelt.
    mt_all_t all;
    sample_all(&all);
    for (uint32_t flags : {0x00u, 0x09u}) {
        SCOPED_TRACE(flags);
        bytes_t wire;
        ASSERT_EQ(send(&all, sizeof(all), DT_ALL, flags, &wire), ZEB_STS_OK);
        ASSERT_EQ(wire.size(), sizeof(all));
        mt_all_t got;
        clear(&got);
        uint32_t used = 0;
        ASSERT_EQ(receive(wire, &got, sizeof(got), DT_ALL, flags, &used), ZEB_STS_OK);
        EXPECT_EQ(used, sizeof(all));
        EXPECT_EQ(std::memcmp(&got, &all, sizeof(all)), 0);
    }
}

// Every combination of the flag bits, both ways.  Packed flag sets whose
// words are byte-reversed keep only the bytes the packed form has, so for
// those only buffer -> record -> buffer is exact.
TEST_F(DdcMarshalTest, RoundTripsUnderEveryFlagCombination)
{
    mt_all_t all;
    sample_all(&all);
    mt_wide_t wide;
    clear(&wide);
    wide.f[0] = 0x8000A001;
    wide.f[1] = 1;
    wide.z = 3;
    mt_three_t three;
    clear(&three);
    three.n = 1;
    set_pair(&three.p[2], 0xBEEF, 0x77);
    struct rec_t {
        int32_t dtype;
        const void *rec;
        uint32_t len;
    };
    const rec_t recs[] = {{DT_ALL, &all, sizeof(all)}, {DT_WIDE, &wide, sizeof(wide)}, {DT_THREE, &three, sizeof(three)}};
    for (uint32_t flags = 0; flags < 0x40; flags++) {
        if (flags & DDC_MOP_INCOMING)
            continue;
        for (const rec_t &r : recs) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " dtype " << r.dtype);
            bytes_t wire;
            ASSERT_EQ(send(r.rec, r.len, r.dtype, flags, &wire), ZEB_STS_OK);
            uint32_t applied = flags & DDC_MOP_INVERT ? (flags ^ 0x09) : flags;
            if (applied == 0) {
                // a plain copy, which the receiver uses as it comes
                EXPECT_EQ(wire, bytes_t((const uint8_t *)r.rec, (const uint8_t *)r.rec + r.len));
                continue;
            }
            bytes_t rec(r.len, 0xAA);
            ASSERT_EQ(receive(wire, rec.data(), r.len, r.dtype, flags), ZEB_STS_OK);
            bool lossy = (applied & DDC_MOP_PACKED) && (applied & DDC_MOP_FLAG_BYTES);
            if (!lossy) {
                EXPECT_EQ(std::memcmp(rec.data(), r.rec, r.len), 0);
            }
            bytes_t again;
            ASSERT_EQ(send(rec.data(), r.len, r.dtype, flags, &again), ZEB_STS_OK);
            EXPECT_EQ(again, wire);
        }
    }
}

TEST_F(DdcMarshalTest, InPlaceSwapOfAnAlignedRecord)
{
    // Every field at the same offset on both sides: converted in place.
    mt_ccmsg_t cc;
    sample_ccmsg(&cc);
    ddc_marshal_operation_t op = op_with(0x21);
    uint32_t len = sizeof(cc);
    ASSERT_EQ(ddc_marshal_msg(&cc, sizeof(cc), DT_CCMSG, &cc, &op, &len, nullptr), ZEB_STS_OK);
    ASSERT_EQ(len, CCMSG_BE_ALIGNED.size());
    EXPECT_EQ(std::memcmp(&cc, CCMSG_BE_ALIGNED.data(), len), 0);
    op = op_with(0x25);
    ASSERT_EQ(ddc_marshal_msg(&cc, sizeof(cc), DT_CCMSG, &cc, &op, &len, nullptr), ZEB_STS_OK);
    mt_ccmsg_t want;
    sample_ccmsg(&want);
    EXPECT_EQ(std::memcmp(&cc, &want, sizeof(cc)), 0);

    // A nested record's missing end padding moves later fields on the
    // wire: in place that would overwrite fields not yet read, so it is
    // refused and the record is left alone.
    mt_all_t all;
    sample_all(&all);
    for (uint32_t flags : {0x21u, 0x25u}) {
        op = op_with(flags);
        len = sizeof(all);
        EXPECT_EQ(ddc_marshal_msg(&all, sizeof(all), DT_ALL, &all, &op, &len, nullptr), ZEB_STS_INVARGPTR);
        mt_all_t same;
        sample_all(&same);
        EXPECT_EQ(std::memcmp(&all, &same, sizeof(all)), 0);
    }
}

// ---- records from other nodes that do not fit ----

TEST_F(DdcMarshalTest, ShortBuffersAreRefusedWithoutTouchingAnything)
{
    mt_all_t all;
    sample_all(&all);
    struct row_t {
        uint32_t flags;
        const bytes_t *bytes;
    };
    const row_t rows[] = {{0x02, &ALL_LE_PACKED}, {0x23, &ALL_BE_PACKED}, {0x21, &ALL_BE_ALIGNED}};
    for (const row_t &r : rows) {
        for (size_t have : {size_t(0), size_t(1), r.bytes->size() / 2, r.bytes->size() - 1}) {
            SCOPED_TRACE(testing::Message() << "flags " << r.flags << ", " << have << " bytes");
            // incoming: exactly `have` received bytes
            bytes_t in(r.bytes->begin(), r.bytes->begin() + (ptrdiff_t)have);
            bytes_t rec(sizeof(mt_all_t), 0xAA);
            uint32_t used = 0;
            EXPECT_EQ(receive(in, rec.data(), (uint32_t)rec.size(), DT_ALL, r.flags, &used), ZEB_STS_TRUNCATED);
            EXPECT_EQ(used, r.bytes->size()); // what the record needs
            EXPECT_EQ(rec, bytes_t(sizeof(mt_all_t), 0xAA));
            // outgoing into a buffer too small
            ddc_marshal_operation_t op = op_with(r.flags);
            bytes_t out(have + 1, 0xEE);
            uint32_t len = (uint32_t)have;
            EXPECT_EQ(ddc_marshal_msg((void *)&all, sizeof(all), DT_ALL, out.data(), &op, &len, nullptr),
                      ZEB_STS_TRUNCATED);
            EXPECT_EQ(len, r.bytes->size());
            EXPECT_EQ(out, bytes_t(have + 1, 0xEE));
            EXPECT_EQ(op.mo_buffer_end, out.data());
        }
    }
    // the unchanged copy checks its buffer too
    ddc_marshal_operation_t op = op_with(0);
    uint8_t small[15];
    uint32_t len = sizeof(small);
    EXPECT_EQ(ddc_marshal_msg((void *)&all, sizeof(all), DT_CCMSG, small, &op, &len, nullptr), ZEB_STS_TRUNCATED);
    EXPECT_EQ(len, 16u);
}

// A message's variable tail: the fixed record, then bytes described by a
// descriptor that travelled with the message, marshalled with dtype 0.
TEST_F(DdcMarshalTest, VariableTailDescribedByAReceivedDescriptor)
{
    bytes_t msg = CCMSG_BE_PACKED;
    const bytes_t tail = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x2A}; // UW n, 3C name, UL v
    msg.insert(msg.end(), tail.begin(), tail.end());
    const char *tail_d = "%UWn%3Cname%ULv";

    mt_ccmsg_t cc;
    clear(&cc);
    ddc_marshal_operation_t op = op_with(0x27);
    uint32_t len = (uint32_t)msg.size();
    ASSERT_EQ(ddc_marshal_msg(&cc, sizeof(cc), DT_CCMSG, msg.data(), &op, &len, nullptr), ZEB_STS_OK);
    EXPECT_EQ(len, 14u);
    mt_ccmsg_t want;
    sample_ccmsg(&want);
    EXPECT_EQ(std::memcmp(&cc, &want, sizeof(cc)), 0);

    struct tail_t {
        uint16_t n;
        char name[3];
        uint32_t v;
    };
    uint32_t native = 0, align = 0;
    ASSERT_EQ(ddc_descriptor_layout(tail_d, &native, &align), ZEB_STS_OK);
    ASSERT_EQ(native, sizeof(tail_t));
    tail_t t;
    clear(&t);
    const uint8_t *rest = (const uint8_t *)op.mo_buffer_end;
    uint32_t left = (uint32_t)(msg.data() + msg.size() - rest);
    ASSERT_EQ(left, 9u);
    bytes_t rest_bytes(rest, rest + left);
    ASSERT_EQ(receive(rest_bytes, &t, sizeof(t), 0, 0x23, nullptr, tail_d), ZEB_STS_OK);
    EXPECT_EQ(t.n, 3);
    EXPECT_EQ(std::string(t.name, 3), "abc");
    EXPECT_EQ(t.v, 42u);

    // the same tail cut short, and a descriptor claiming more than arrived
    bytes_t cut(rest_bytes.begin(), rest_bytes.end() - 1);
    EXPECT_EQ(receive(cut, &t, sizeof(t), 0, 0x23, nullptr, tail_d), ZEB_STS_TRUNCATED);
    char big[4096];
    EXPECT_EQ(receive(rest_bytes, big, sizeof(big), 0, 0x23, nullptr, "%UWn%1000Cname"), ZEB_STS_TRUNCATED);
}

TEST_F(DdcMarshalTest, BadDescriptorsAndTypesGiveStatuses)
{
    // registrations that cannot travel or disagree with themselves
    define("orr_mt_ptr_t", T + 20, 16, 8, "%ULa%C*s");
    define("orr_mt_fn_t", T + 21, 8, 8, "%FNf");
    define("orr_mt_handle_t", T + 22, 12, 4, "%ULa%O(knl_net_handle_t)h");
    define("orr_mt_liar_t", T + 23, 12, 4, "%ULa");
    define("orr_mt_loop_t", T + 24, 8, 4, "%ULa%O(orr_mt_loop_t)x");
    define("orr_mt_badnest_t", T + 25, 8, 4, "%ULa%O(orr_mt_liar_t)x"); // nested size disagrees

    struct row_t {
        int32_t dtype;
        const char *d;
        zeb_status_t want;
    };
    const row_t rows[] = {
        {T + 20, nullptr, ZEB_STS_INVMSGFMT},      // string pointer
        {T + 21, nullptr, ZEB_STS_INVMSGFMT},      // function pointer
        {T + 22, nullptr, ZEB_STS_INVMSGFMT},      // nested type without descriptor
        {T + 23, nullptr, ZEB_STS_INVDSDEF},       // registered size is not the descriptor's
        {T + 24, nullptr, ZEB_STS_INVMSGFMT},      // contains itself
        {T + 25, nullptr, ZEB_STS_INVDSDEF},
        {T + 100, nullptr, ZEB_STS_INVMSGFMT},     // empty slot
        {-1, nullptr, ZEB_STS_INVMSGFMT},
        {DDC_MAX_DTYPES, nullptr, ZEB_STS_INVMSGFMT},
        {0, nullptr, ZEB_STS_INVMSGFMT},           // dtype 0 without descriptor
        {0, "%E", ZEB_STS_INVMSGFMT},
        {0, "%Qx", ZEB_STS_INVMSGFMT},
        {0, "%3", ZEB_STS_INVMSGFMT},
        {0, "%4000000000UBx", ZEB_STS_INVMSGFMT},  // count past 31 bits
        {0, "%2000000000ULx", ZEB_STS_INVMSGFMT},  // layout past 2 GB
        {0, "%1000000000O(orr_mt_all_t)x", ZEB_STS_INVMSGFMT},
        {0, "%100000000ULx", ZEB_STS_INVDSDEF},    // more than the record area
        {0, "%ULa%UL*p", ZEB_STS_INVMSGFMT},
        {0, "%O(orr_mt_pair_t)*p", ZEB_STS_INVMSGFMT},
        {0, "%O(orr_mt_nothing_t)x", ZEB_STS_INVMSGFMT},
        {0, "%O(zeb_uns_32_t)x", ZEB_STS_INVMSGFMT},
    };
    for (uint32_t flags : {0x02u, 0x21u, 0x25u}) {
        for (const row_t &r : rows) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " dtype " << r.dtype << " "
                                            << (r.d != nullptr ? r.d : ""));
            bytes_t rec(4096, 0xAA), buf(4096, 0xEE);
            ddc_marshal_operation_t op = op_with(flags);
            uint32_t len = (uint32_t)buf.size();
            EXPECT_EQ(ddc_marshal_msg(rec.data(), (uint32_t)rec.size(), r.dtype, buf.data(), &op, &len, r.d),
                      r.want);
            EXPECT_EQ(len, 0u);
            EXPECT_EQ(rec, bytes_t(4096, 0xAA));
            EXPECT_EQ(buf, bytes_t(4096, 0xEE));
            uint32_t size = 7;
            op = op_with(flags);
            EXPECT_EQ(ddc_marshal_size(r.dtype, r.d, &op, &size), r.want == ZEB_STS_INVDSDEF && r.dtype == 0
                                                                      ? ZEB_STS_OK // no record area asked
                                                                      : r.want);
        }
    }
}

TEST_F(DdcMarshalTest, BadArguments)
{
    mt_ccmsg_t cc;
    sample_ccmsg(&cc);
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    ddc_marshal_operation_t op = op_with(0x02);
    EXPECT_EQ(ddc_marshal_msg(&cc, sizeof(cc) - 1, DT_CCMSG, buf, &op, &len, nullptr), ZEB_STS_INVDSDEF);
    len = sizeof(buf);
    EXPECT_EQ(ddc_marshal_msg(nullptr, sizeof(cc), DT_CCMSG, buf, &op, &len, nullptr), ZEB_STS_INVARGPTR);
    len = sizeof(buf);
    EXPECT_EQ(ddc_marshal_msg(&cc, sizeof(cc), DT_CCMSG, nullptr, &op, &len, nullptr), ZEB_STS_INVARGPTR);
    EXPECT_EQ(ddc_marshal_msg(&cc, sizeof(cc), DT_CCMSG, buf, &op, nullptr, nullptr), ZEB_STS_INVARGPTR);
    len = sizeof(buf);
    EXPECT_EQ(ddc_marshal_msg(&cc, sizeof(cc), DT_CCMSG, buf, nullptr, &len, nullptr), ZEB_STS_INVARGPTR);
    EXPECT_EQ(len, 0u);
    // overlapping areas: only the same address on an aligned buffer side
    uint8_t area[64] = {};
    len = 40;
    EXPECT_EQ(ddc_marshal_msg(area, 16, DT_CCMSG, area + 4, &op, &len, nullptr), ZEB_STS_INVARGPTR);
    len = 40;
    EXPECT_EQ(ddc_marshal_msg(area, 16, DT_CCMSG, area, &op, &len, nullptr), ZEB_STS_INVARGPTR);
    op = op_with(0x21);
    len = 40;
    EXPECT_EQ(ddc_marshal_msg(area + 8, 16, DT_CCMSG, area, &op, &len, nullptr), ZEB_STS_INVARGPTR);
}

// ---- repeated nested records ----

// The buffer side of an array of nested records is planned from a few
// elements and multiplied; the move still walks every element, so the two
// must agree for every type, count, starting phase and flag set.
TEST_F(DdcMarshalTest, PlannedSizeIsWhatTheMoveLaysOut)
{
    const char *const types[] = {"orr_mt_word_t", "orr_mt_pair_t", "orr_mt_ccmsg_t", "orr_mt_tail_t",
                                 "orr_mt_three_t", "orr_mt_all_t", "orr_mt_wide_t", "orr_mt_lead_t",
                                 "orr_mt_odd_t", "orr_mt_cycle_t"};
    for (const char *type : types) {
        for (const char *lead : {"", "%UBz", "%3UBz"}) {
            for (uint32_t count = 1; count <= 9; count++) {
                std::string d = std::string(lead) + "%" + std::to_string(count) + "O(" + type + ")x%UBt";
                uint32_t native = 0, align = 0;
                ASSERT_EQ(ddc_descriptor_layout(d.c_str(), &native, &align), ZEB_STS_OK) << d;
                bytes_t rec(native);
                for (uint32_t i = 0; i < native; i++)
                    rec[i] = (uint8_t)(i * 7 + 1);
                for (uint32_t flags : {0x02u, 0x21u, 0x23u}) {
                    SCOPED_TRACE(testing::Message() << d << " flags " << flags);
                    ddc_marshal_operation_t op = op_with(flags);
                    uint32_t planned = 0;
                    ASSERT_EQ(ddc_marshal_size(0, d.c_str(), &op, &planned), ZEB_STS_OK);
                    bytes_t out;
                    ASSERT_EQ(send(rec.data(), native, 0, flags, &out, 4096, d.c_str()), ZEB_STS_OK);
                    EXPECT_EQ(out.size(), planned);
                    bytes_t back(native, 0xAA);
                    uint32_t used = 0;
                    ASSERT_EQ(receive(out, back.data(), native, 0, flags, &used, d.c_str()), ZEB_STS_OK);
                    EXPECT_EQ(used, planned);
                }
            }
        }
    }

    // In place only where every element keeps its offsets: words do (each
    // one's end padding comes back as the next one's alignment), records
    // led by a byte do not after the first.
    struct row_t {
        const char *d;
        zeb_status_t want;
    };
    for (const row_t &r : {row_t{"%5O(orr_mt_word_t)x", ZEB_STS_OK}, row_t{"%5O(orr_mt_lead_t)x", ZEB_STS_INVARGPTR},
                           row_t{"%2O(orr_mt_lead_t)x", ZEB_STS_INVARGPTR}}) {
        SCOPED_TRACE(r.d);
        uint32_t native = 0, align = 0;
        ASSERT_EQ(ddc_descriptor_layout(r.d, &native, &align), ZEB_STS_OK);
        bytes_t area(native, 0x11);
        ddc_marshal_operation_t op = op_with(0x21);
        uint32_t len = native;
        EXPECT_EQ(ddc_marshal_msg(area.data(), native, 0, area.data(), &op, &len, r.d), r.want);
    }
}

// A descriptor that repeats a nested record a huge number of times is
// planned in a moment, with the right size; a record area that cannot
// hold it is refused as quickly, and nothing is touched.
TEST_F(DdcMarshalTest, HugeRepeatCountsArePlannedAtOnce)
{
    struct row_t {
        const char *d;
        uint32_t flags;
        uint32_t want;
    };
    const row_t rows[] = {
        // words: 5 bytes from an aligned start, then 8 each (the next one's
        // alignment); the end rounded to 4
        {"%100000000O(orr_mt_word_t)x", 0x21, 800000000u},
        {"%100000000O(orr_mt_word_t)x", 0x02, 500000000u},
        {"%UBz%100000000O(orr_mt_word_t)x", 0x21, 800000004u},
        {"%UBz%100000000O(orr_mt_word_t)x", 0x23, 500000001u},
        // the fuzzer's finding: 14 bytes, then 16 each
        {"%77795220O(orr_mt_ccmsg_t)x", 0x21, 16u * 77795220u},
        {"%77795220O(orr_mt_ccmsg_t)x", 0x02, 14u * 77795220u},
        // repeated inside a repeat: 200000 times 1000 words
        {"%200000O(orr_mt_many_t)x", 0x21, 1600000000u},
        {"%200000O(orr_mt_many_t)x", 0x02, 1000000000u},
        // byte, word, byte: 9 bytes from an aligned start, then 8 each
        // (12 in the record: no element after the first keeps its offsets)
        {"%100000000O(orr_mt_lead_t)x", 0x21, 800000004u},
    };
    auto t0 = std::chrono::steady_clock::now();
    for (const row_t &r : rows) {
        SCOPED_TRACE(testing::Message() << r.d << " flags " << r.flags);
        ddc_marshal_operation_t op = op_with(r.flags);
        uint32_t size = 0;
        EXPECT_EQ(ddc_marshal_size(0, r.d, &op, &size), ZEB_STS_OK);
        EXPECT_EQ(size, r.want);
        bytes_t rec(4096, 0xAA), buf(4096, 0xEE);
        op = op_with(r.flags);
        uint32_t len = (uint32_t)buf.size();
        EXPECT_EQ(ddc_marshal_msg(rec.data(), (uint32_t)rec.size(), 0, buf.data(), &op, &len, r.d), ZEB_STS_INVDSDEF);
        op = op_with(r.flags | DDC_MOP_INCOMING);
        len = (uint32_t)buf.size();
        EXPECT_EQ(ddc_marshal_msg(rec.data(), (uint32_t)rec.size(), 0, buf.data(), &op, &len, r.d), ZEB_STS_INVDSDEF);
        EXPECT_EQ(rec, bytes_t(4096, 0xAA));
        EXPECT_EQ(buf, bytes_t(4096, 0xEE));
    }
    // walked element by element this took minutes
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

// ---- arrays ----

TEST_F(DdcMarshalTest, Arrays)
{
    mt_ccmsg_t recs[3];
    for (uint8_t k = 0; k < 3; k++)
        sample_ccmsg(&recs[k], k);
    // three packed records back to back; the second and third differ in
    // their first and last bytes
    bytes_t want;
    for (uint8_t k = 0; k < 3; k++) {
        bytes_t one = CCMSG_LE_PACKED;
        one[0] = (uint8_t)(one[0] + k);
        one[13] = (uint8_t)(one[13] + k);
        want.insert(want.end(), one.begin(), one.end());
    }
    bytes_t buf(want.size(), 0xEE);
    ddc_marshal_operation_t op = op_with(0x02);
    uint32_t total = (uint32_t)buf.size();
    ASSERT_EQ(ddc_marshal_array(recs, sizeof(recs), buf.data(), &op, 3, DT_CCMSG, &total), ZEB_STS_OK);
    EXPECT_EQ(total, 42u);
    EXPECT_EQ(buf, want);
    EXPECT_EQ(op.mo_buffer_end, buf.data() + 42);
    EXPECT_EQ(op.mo_last_field, buf.data() + 41);

    // back, from exactly those bytes
    mt_ccmsg_t back[3];
    std::memset(back, 0xAA, sizeof(back));
    op = op_with(0x06);
    total = (uint32_t)want.size();
    ASSERT_EQ(ddc_marshal_array(back, sizeof(back), want.data(), &op, 3, DT_CCMSG, &total), ZEB_STS_OK);
    EXPECT_EQ(total, 42u); // bytes consumed on the buffer side
    EXPECT_EQ(std::memcmp(back, recs, sizeof(recs)), 0);

    // aligned: each record with its tail padding
    bytes_t al(48, 0xEE);
    op = op_with(0x21);
    total = 48;
    ASSERT_EQ(ddc_marshal_array(recs, sizeof(recs), al.data(), &op, 3, DT_CCMSG, &total), ZEB_STS_OK);
    EXPECT_EQ(total, 48u);
    EXPECT_EQ(bytes_t(al.begin() + 16, al.begin() + 32),
              (bytes_t{0x01, 0x03, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F, 0, 0}));

    // count 0 converts nothing
    op = op_with(0x02);
    total = 0;
    EXPECT_EQ(ddc_marshal_array(recs, sizeof(recs), buf.data(), &op, 0, DT_CCMSG, &total), ZEB_STS_OK);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(op.mo_buffer_end, buf.data());

    // a count beyond the received bytes: refused before the first record
    std::memset(back, 0xAA, sizeof(back));
    mt_ccmsg_t more[4];
    std::memset(more, 0xAA, sizeof(more));
    op = op_with(0x06);
    total = 42;
    EXPECT_EQ(ddc_marshal_array(more, sizeof(more), want.data(), &op, 4, DT_CCMSG, &total), ZEB_STS_TRUNCATED);
    EXPECT_EQ(total, 56u);
    for (const mt_ccmsg_t &m : more)
        EXPECT_EQ(m.cc_version, 0xAAAAAAAAu);
    // counts far beyond them: the length needed, saturated
    for (uint32_t count : {0x10000000u, 0xFFFFFFFFu}) {
        op = op_with(0x06);
        total = 42;
        EXPECT_EQ(ddc_marshal_array(back, sizeof(back), want.data(), &op, count, DT_CCMSG, &total),
                  ZEB_STS_TRUNCATED);
        EXPECT_EQ(total, count == 0x10000000u ? 0xE0000000u : 0xFFFFFFFFu);
    }
    // enough bytes, but a record area of three records
    bytes_t four = want;
    four.insert(four.end(), CCMSG_LE_PACKED.begin(), CCMSG_LE_PACKED.end());
    op = op_with(0x06);
    total = (uint32_t)four.size();
    EXPECT_EQ(ddc_marshal_array(back, sizeof(back), four.data(), &op, 4, DT_CCMSG, &total), ZEB_STS_INVDSDEF);
    EXPECT_EQ(back[0].cc_version, 0xAAAAAAAAu);
    op = op_with(0x02);
    total = 64;
    EXPECT_EQ(ddc_marshal_array(recs, sizeof(recs), buf.data(), &op, 1, T + 100, &total), ZEB_STS_INVMSGFMT);
}

} // namespace
