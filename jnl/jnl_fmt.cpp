// Journal file format: the format pattern of a fresh segment, formatting of
// new and extended files, the node name of journal file names, and the text
// form of a record location.  The block and record layouts themselves are
// in jnl_int.h and jnl/doc/disk-layout.md.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "runtime/err.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#endif

// One segment of the pattern, built on first use and kept for the life of
// the process: block 1 says "no data here" in every header field (and in
// its data, so a stale reader sees nothing plausible), blocks 2..32 hold a
// byte that never forms a valid block header of a live incarnation.
static uint8_t jnl__pattern[JNL_SEGMENT_SIZE];
static int jnl__pattern_built;

const uint8_t *jnlint__format_pattern(void)
{
    if (!jnl__pattern_built) {
        const uint32_t none = JNL_SEGID_NONE;
        for (uint32_t i = 0; i < JNL_BLOCK_SIZE; i += 4)
            memcpy(jnl__pattern + i, &none, 4);
        jnl__pattern[12] = 0xFF;
        jnl__pattern[13] = 0xFF;
        memset(jnl__pattern + JNL_BLOCK_SIZE, JNL_FMT_BYTE, JNL_SEGMENT_SIZE - JNL_BLOCK_SIZE);
        jnl__pattern_built = 1;
    }
    return jnl__pattern;
}

zeb_status_t jnlbkt__format_segments(knl_jnlfil_t *jnlfil, uint32_t first, uint32_t last)
{
    if (jnlfil == nullptr)
        KNL_BUGCHECK("invalid p_jnlfil");
    KNL_ASSERT((first % 32) == 1);
    if (last < first)
        return ZEB_STS_OK;
    const uint8_t *pattern = jnlint__format_pattern();
    if (!zeb_sts_ok(knl_jnl_locate_block(jnlfil, first - 1)))
        return ZEB_STS_FATAL(ZEB_STS_BADDSKWRI);
    uint64_t left = (uint64_t)(last - first + 1) * JNL_BLOCK_SIZE;
    // Every piece starts on a segment boundary, so each is a prefix of the
    // pattern.
    while (left > 0) {
        uint32_t n = left > JNL_SEGMENT_SIZE ? JNL_SEGMENT_SIZE : (uint32_t)left;
        if (knl_jnl_file_write(jnlfil, pattern, n) != (int32_t)n)
            return ZEB_STS_FATAL(ZEB_STS_BADDSKWRI);
        left -= n;
    }
    return ZEB_STS_OK;
}

void jnlbkt_rt_format_segments(knl_jnlfil_t *jnlfil, uint32_t first, uint32_t last)
{
    KNL_ASSERT((first % 32) == 1);
    const uint8_t *pattern = jnlint__format_pattern();
    for (uint32_t b = first; b <= last; b += JNL_BLOCKS_PER_SEGMENT) {
        uint32_t blocks = last - b + 1 < JNL_BLOCKS_PER_SEGMENT ? last - b + 1 : JNL_BLOCKS_PER_SEGMENT;
        knl_jnl_iosb_t iosb;
        knl_jnl_init_iosb(&iosb);
        zeb_status_t sts = knl_jnl_runtime_write(jnlfil, b, pattern, blocks * JNL_BLOCK_SIZE, &iosb,
                                                 nullptr, nullptr);
        // The kernel reports a failed run-time write as a status; the
        // journal cannot go on with a segment it could not format.
        if (!zeb_sts_ok(sts))
            KNL_DIED_DOING("knl_jnl_runtime_write", sts);
        knl_jnl_check_io_done(&iosb);
    }
}

const char *jnlint_jnl_node_name(const knl_net_full_id_t *node)
{
    static char result[257];
    char name[257];
    knl_net_id_to_name(node, name, sizeof name);
    name[sizeof name - 1] = '\0';
    knl_jnl_strip_file_name(name, result, sizeof result);
    for (char *p = result; *p; ++p)
        *p = (char)toupper((unsigned char)*p);
    return result;
}

const char *jnlint_location_text(uint32_t loc, char *buf, uint32_t size)
{
    snprintf(buf, size, "[%u,%u,%u]", jnl_loc_disk(loc), jnl_loc_segment(loc), jnl_loc_offset(loc));
    return buf;
}

/* ---- record seals: CRC-32C ---- */

// CRC-32C (Castagnoli), the polynomial the processor's crc32 instruction
// computes: the scan checks every byte of every record at each open, and
// the instruction does it several times faster than a table.  The table is
// for processors without it.
//
// One crc32 instruction waits for the one before it (three cycles), but
// the processor can run three at once: a piece of 72 bytes or more is cut
// into three parts whose CRCs are made side by side, then joined.  Joining
// moves a part's CRC past the bytes after it: s * x^(8L) mod P for L bytes,
// a carry-less multiplication by a constant of L and one crc32 instruction
// to reduce the product (which multiplies by x^32: the constants hold
// x^(8L-32)).
namespace {

constexpr uint32_t jnl__crc32c_poly = 0x82F63B78u;
// Parts of at most this many 8-byte words; a longer piece is taken in
// rounds of three such parts.
constexpr uint32_t jnl__crc32c_max_words = 256;

uint32_t jnl__crc32c_table[256];
int jnl__crc32c_hw = -1;    // -1 not yet known
int jnl__crc32c_clmul = 0;  // three parts side by side
// jnl__crc32c_shift[w]: x^(64w - 32) mod P, to move a CRC past w words.
uint32_t jnl__crc32c_shift[2 * jnl__crc32c_max_words + 1];

void jnl__crc32c_init(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1u) ? (c >> 1) ^ jnl__crc32c_poly : c >> 1;
        jnl__crc32c_table[i] = c;
    }
    // x^0 is the top bit in the reflected form; multiplying by x is a
    // shift right and a reduction.
    uint32_t x = 0x80000000u;
    for (uint32_t w = 0, n = 0; w <= 2 * jnl__crc32c_max_words; w++) {
        const uint32_t want = w == 0 ? 0 : 64 * w - 32;
        for (; n < want; n++)
            x = (x & 1u) ? (x >> 1) ^ jnl__crc32c_poly : x >> 1;
        jnl__crc32c_shift[w] = x;
    }
#if defined(__x86_64__)
    jnl__crc32c_clmul = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") ? 1 : 0;
    jnl__crc32c_hw = __builtin_cpu_supports("sse4.2") ? 1 : 0;
#else
    jnl__crc32c_hw = 0;
#endif
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t jnl__crc32c_sse(uint32_t crc, const uint8_t *p, uint32_t n)
{
    uint64_t c = crc;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
    }
    uint32_t c32 = (uint32_t)c;
    for (; n > 0; p++, n--)
        c32 = _mm_crc32_u8(c32, *p);
    return c32;
}

// The CRC s moved past w words of zeros.
__attribute__((target("sse4.2,pclmul"))) inline uint64_t jnl__crc32c_move(uint64_t s, uint32_t w)
{
    __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi32_si128((int)(uint32_t)s),
                                        _mm_cvtsi32_si128((int)jnl__crc32c_shift[w]), 0);
    return _mm_crc32_u64(0, (uint64_t)_mm_cvtsi128_si64(prod) << 1);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t jnl__crc32c_three(uint32_t crc, const uint8_t *p, uint32_t n)
{
    uint64_t c0 = crc;
    while (n >= 72) {
        uint32_t w = n / 24;
        if (w > jnl__crc32c_max_words)
            w = jnl__crc32c_max_words;
        const uint8_t *p1 = p + 8 * w, *p2 = p1 + 8 * w;
        uint64_t c1 = 0, c2 = 0;
        for (uint32_t i = 0; i < w; i++) {
            uint64_t v0, v1, v2;
            memcpy(&v0, p + 8 * i, 8);
            memcpy(&v1, p1 + 8 * i, 8);
            memcpy(&v2, p2 + 8 * i, 8);
            c0 = _mm_crc32_u64(c0, v0);
            c1 = _mm_crc32_u64(c1, v1);
            c2 = _mm_crc32_u64(c2, v2);
        }
        c0 = jnl__crc32c_move(c0, 2 * w) ^ jnl__crc32c_move(c1, w) ^ c2;
        p += 24 * w;
        n -= 24 * w;
    }
    return jnl__crc32c_sse((uint32_t)c0, p, n);
}
#endif

} // namespace

uint32_t jnlint_seal_start(const jnl_record_hdr_t *hdr)
{
    return jnlint_seal_more(0xFFFFFFFFu, (const uint8_t *)hdr, JNL_OLD_REC_HDR_SIZE);
}

uint32_t jnlint_seal_more(uint32_t crc, const uint8_t *data, uint32_t len)
{
    if (jnl__crc32c_hw < 0)
        jnl__crc32c_init();
#if defined(__x86_64__)
    if (jnl__crc32c_clmul && len >= 72)
        return jnl__crc32c_three(crc, data, len);
    if (jnl__crc32c_hw)
        return jnl__crc32c_sse(crc, data, len);
#endif
    for (uint32_t i = 0; i < len; i++)
        crc = jnl__crc32c_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}
