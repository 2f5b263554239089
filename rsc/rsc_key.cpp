// Key segments: descriptor checks, key comparison, bound texts, text
// identities, key-range event data, the back end's key check and the tree
// nodes of a declared key range.  The tree itself is in rsc_krt.cpp.
#include "rsc/rsc_key.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

// Value of one segment, read from unaligned bytes in this node's own
// representation.  Numeric kinds widen to 64 bits with their signedness,
// so one comparison serves every integer kind.
enum rsc__cls_t { rsc__cls_unsigned, rsc__cls_signed, rsc__cls_bytes, rsc__cls_bad };

// Traits of one data type, shared by the descriptor check, the texts and the event data. A size of
// 0 means the length comes from the descriptor, so a string must not be compared against it.
struct rsc__kind_t {
    rsc__cls_t cls;
    uint32_t size;       // natural length; 0 for strings
    const char *letters; // in the event data's format text
};

// An unknown type is not an error here. It comes back as rsc__cls_bad and the caller decides:
// rsc_ksd_check refuses it, rsc__bound_text writes nothing for it and rsc__kr_format writes a bare
// percent sign.
rsc__kind_t rsc__kind(uint32_t dtyp)
{
    switch (dtyp) {
    case DDC_DTYPE_UL: return {rsc__cls_unsigned, 4, "UL"};
    case DDC_DTYPE_UB: return {rsc__cls_unsigned, 1, "UB"};
    case DDC_DTYPE_UW: return {rsc__cls_unsigned, 2, "UW"};
    case DDC_DTYPE_UQ: return {rsc__cls_unsigned, 8, "UQ"};
    case DDC_DTYPE_SL: return {rsc__cls_signed, 4, "SL"};
    case DDC_DTYPE_SB: return {rsc__cls_signed, 1, "SB"};
    case DDC_DTYPE_SW: return {rsc__cls_signed, 2, "SW"};
    case DDC_DTYPE_SQ: return {rsc__cls_signed, 8, "SQ"};
    case DDC_DTYPE_C: return {rsc__cls_bytes, 0, "C"};
    default: return {rsc__cls_bad, 0, ""};
    }
}

// size must be 1, 2, 4 or 8, since anything else falls into the 8-byte read. rsc__bound_text
// therefore calls this only after finding the descriptor's length equal to the natural length.
uint64_t rsc__get_unsigned(const uint8_t *p, uint32_t size)
{
    switch (size) {
    case 1: return p[0];
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    default: { uint64_t v; memcpy(&v, p, 8); return v; }
    }
}

int64_t rsc__get_signed(const uint8_t *p, uint32_t size)
{
    switch (size) {
    // The cast carries the sign into the 64-bit result: byte 0xFF becomes -1, not 255.
    case 1: return (int8_t)p[0];
    case 2: { int16_t v; memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; memcpy(&v, p, 4); return v; }
    default: { int64_t v; memcpy(&v, p, 8); return v; }
    }
}

int rsc__cmp_value(const rsc_ksd_t *k, const uint8_t *a, const uint8_t *b)
{
    return rsc__key_cmp_value(k, a, b);
}

// A text built in two passes: the first (buf null) only counts, the second
// writes into an allocation of the counted size, so no text is ever cut.
struct rsc__text_t {
    // Null during the counting pass. len is both the count and the next write position, so it has
    // to go back to 0 between the passes.
    char *buf;
    size_t len;
};

void rsc__put(rsc__text_t *t, const char *s, size_t n)
{
    // There is no room check here. The copy fits because both passes make the same calls with the
    // same input, so the second writes exactly what the first counted.
    if (t->buf != nullptr)
        memcpy(t->buf + t->len, s, n);
    t->len += n;
}

void rsc__puts(rsc__text_t *t, const char *s) { rsc__put(t, s, strlen(s)); }

char *rsc__text_alloc(size_t len)
{
    // One byte more than asked for, with the terminator set at once, so callers fill in exactly
    // len characters and need not end the text themselves.
    char *p = (char *)RDM_MALLOC(env_sbs_rsc, len + 1);
    p[len] = '\0';
    return p;
}

// Bounds are packed: segments follow one another without gaps, and ksd_offset, which is a place in
// the message, plays no part. A UL of 100 followed by a two-byte string AB gives 100,"AB".
void rsc__bound_text(rsc__text_t *t, const uint8_t *bound, const rsc_ksd_t *ksd, uint32_t nsegs)
{
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < nsegs; i++) {
        const rsc_ksd_t *k = &ksd[i];
        rsc__kind_t kd = rsc__kind(k->ksd_dtyp);
        char num[32];
        if (i > 0)
            rsc__put(t, ",", 1);
        // A numeric segment is read only if its descriptor has the natural length. With another
        // length it adds no text, but the position still moves on by ksd_length, so later segments
        // stay in step.
        if (kd.cls == rsc__cls_unsigned && kd.size == k->ksd_length) {
            knl_snprintf_strict(num, sizeof num, "%llu",
                                (unsigned long long)rsc__get_unsigned(bound, kd.size));
            rsc__puts(t, num);
        } else if (kd.cls == rsc__cls_signed && kd.size == k->ksd_length) {
            knl_snprintf_strict(num, sizeof num, "%lld", (long long)rsc__get_signed(bound, kd.size));
            rsc__puts(t, num);
        } else if (kd.cls == rsc__cls_bytes) {
            rsc__put(t, "\"", 1);
            for (uint32_t j = 0; j < k->ksd_length; j++) {
                uint8_t c = bound[j];
                // Bytes outside printable ASCII take four characters, so a line feed becomes \x0A.
                // This keeps control bytes and embedded zeros out of the text, which callers
                // handle as a zero-terminated string.
                if (c < 32 || c >= 127) {
                    char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
                    rsc__put(t, esc, 4);
                } else {
                    // Quotes and backslashes inside the value get a backslash, so the closing
                    // quote and the \x escapes stay unambiguous.
                    if (c == '"' || c == '\\')
                        rsc__put(t, "\\", 1);
                    rsc__put(t, (const char *)&c, 1);
                }
            }
            rsc__put(t, "\"", 1);
        }
        // any other kind contributes nothing between its separators
        bound += k->ksd_length;
    }
}

// Whether value v of segment k lies within [low, high].
bool rsc__in_bounds(const rsc_ksd_t *k, const uint8_t *v, const uint8_t *low, const uint8_t *high)
{
    // Both ends are inclusive, so a range with equal bounds accepts exactly that one value.
    return rsc__cmp_value(k, v, low) >= 0 && rsc__cmp_value(k, v, high) <= 0;
}

// Each descriptor's low bound must not lie above its high bound.
zeb_status_t rsc__check_bounds_order(uint32_t nsegs, const rsc_ksd_t *ksd, const uint8_t *low,
                                     const uint8_t *high)
{
    // Position in the packed bounds. It advances by segment length for alternatives too, because
    // each descriptor has its own pair of bound values.
    uint32_t at = 0;
    for (uint32_t i = 0; i < nsegs; i++) {
        if (rsc__cmp_value(&ksd[i], low + at, high + at) > 0)
            return ZEB_STS_FATAL(ZEB_STS_UPPLESLOW);
        at += ksd[i].ksd_length;
    }
    return ZEB_STS_OK;
}

} // namespace

// ---- descriptors ----

uint32_t rsc_ksd_key_length(uint32_t nsegs, const rsc_ksd_t *ksd)
{
    // Length of one packed bound, with alternatives counted separately. The 32-bit sum relies on
    // descriptors that passed rsc_ksd_check, which caps the total.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < nsegs; i++)
        sum += ksd[i].ksd_length;
    return sum;
}

uint32_t rsc_ksd_key_end(uint32_t nsegs, const rsc_ksd_t *ksd)
{
    // Number of message bytes needed to hold every segment. Segments may leave gaps and come in
    // any offset order, so the maximum is taken: offset 8 length 4 and offset 0 length 2 give 12,
    // while the packed length is 6.
    uint32_t end = 0;
    for (uint32_t i = 0; i < nsegs; i++)
        if (ksd[i].ksd_offset + ksd[i].ksd_length > end)
            end = ksd[i].ksd_offset + ksd[i].ksd_length;
    return end;
}

uint32_t rsc_ksd_count_groups(uint32_t nsegs, const rsc_ksd_t *ksd)
{
    // A group is a run of neighbouring descriptors with the same offset, that is, the alternatives
    // for one field. Offsets 0, 0, 8 make two groups, but 0, 8, 0 make three, because only the
    // previous descriptor is compared.
    uint32_t g = nsegs > 0 ? 1 : 0;
    for (uint32_t i = 1; i < nsegs; i++)
        if (ksd[i].ksd_offset != ksd[i - 1].ksd_offset)
            g++;
    return g;
}

// Gatekeeper for descriptors: rsc_krd_build and rsc_create_node_list call it before they add up
// lengths, compare bounds or allocate. Every failure gives the same status.
zeb_status_t rsc_ksd_check(uint32_t nsegs, const rsc_ksd_t *ksd)
{
    const zeb_status_t bad = ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    if (nsegs == 0 || nsegs > RSC_KEY_MAX_DESCRIPTORS || ksd == nullptr)
        return bad;
    // Summed in 64 bits so that the total is compared with the limit before it could wrap.
    uint64_t keylen = 0;
    for (uint32_t i = 0; i < nsegs; i++) {
        const rsc_ksd_t *k = &ksd[i];
        if (memcmp(k->ksd_blid, RSC_KSD_BLID, 4) != 0)
            return bad;
        rsc__kind_t kd = rsc__kind(k->ksd_dtyp);
        if (kd.cls == rsc__cls_bad)
            return bad;
        // Strings may have any length from 1 to the key limit; numeric kinds must have exactly
        // their natural length, because values are read at that width.
        if (kd.cls == rsc__cls_bytes ? (k->ksd_length == 0 || k->ksd_length > RSC_KEY_MAX_KEYLEN)
                                     : k->ksd_length != kd.size)
            return bad;
        // Widened before adding, so a large offset cannot wrap to a small end. rsc_ksd_key_end
        // later does the same addition in 32 bits and depends on this.
        if ((uint64_t)k->ksd_offset + k->ksd_length > UINT32_MAX)
            return bad;
        // alternatives describe one field: same place, kind and length
        if (i > 0 && k->ksd_offset == ksd[i - 1].ksd_offset &&
            (k->ksd_dtyp != ksd[i - 1].ksd_dtyp || k->ksd_length != ksd[i - 1].ksd_length))
            return bad;
        keylen += k->ksd_length;
    }
    if (keylen > RSC_KEY_MAX_KEYLEN)
        return bad;
    return ZEB_STS_OK;
}

// ---- comparison ----

int rsc_compare_key_func(uint32_t nsegs, const rsc_ksd_t *ksd, const void *key, const void *low,
                         const void *high, int packed)
{
    return rsc__key_compare(nsegs, ksd, (const uint8_t *)key, (const uint8_t *)low, (const uint8_t *)high,
                            packed);
}

int rsc__key_bad_kind(const rsc_ksd_t *k)
{
    // The type, length and offset go into the bugcheck text, so the report shows which descriptor
    // could not be compared.
    char text[96];
    knl_snprintf(text, sizeof text, "Invalid DDC type %d len %d offset %d", (int)k->ksd_dtyp,
                 (int)k->ksd_length, (int)k->ksd_offset);
    KNL_BUGCHECK(text);
    return 0;
}

zeb_status_t rsc_compare_key_msg(uint32_t nsegs, const rsc_ksd_t *ksd, const void *data, uint32_t len,
                                 const void *low, const void *high, int *result)
{
    // The message must reach the end of the furthest segment before any of it is compared. If it
    // is too short, *result is left unset, so callers must look at the status first.
    if (len < rsc_ksd_key_end(nsegs, ksd))
        return ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN);
    *result = rsc_compare_key_func(nsegs, ksd, data, low, high, 0);
    return ZEB_STS_OK;
}

// ---- texts ----

char *rsc_new_bound_string(const void *bound, const rsc_ksd_t *ksd, uint32_t nsegs)
{
    ZEB_TRACE(env_sbs_rsc, "keysegs %d", (int)nsegs);
    // First pass with no buffer: this only measures the text.
    rsc__text_t t = {nullptr, 0};
    rsc__bound_text(&t, (const uint8_t *)bound, ksd, nsegs);
    char *p = rsc__text_alloc(t.len);
    // Second pass over the same input. len restarts at 0 because it now serves as the write
    // position. The caller owns the result and gives it back through rsc_delete_bound_string.
    t.buf = p;
    t.len = 0;
    rsc__bound_text(&t, (const uint8_t *)bound, ksd, nsegs);
    ZEB_TRACE(env_sbs_rsc, "new %p", (void *)p);
    return p;
}

void rsc_delete_bound_string(char *text)
{
    // Null is accepted, which lets rsc_krd_destroy work on a descriptor whose build failed before
    // the texts were made.
    if (text == nullptr)
        return;
    ZEB_TRACE(env_sbs_rsc, "delete %p", (void *)text);
    RDM_FREE(env_sbs_rsc, text);
}

char *rsc__bin2ascii_create(uint32_t len, const void *bytes)
{
    static const char hex[] = "0123456789abcdef";
    // Widened before doubling, so the size is not computed in 32 bits. A length of 0 gives an
    // empty text that the caller still has to free.
    char *p = rsc__text_alloc((size_t)len * 2);
    const uint8_t *b = (const uint8_t *)bytes;
    for (uint32_t i = 0; i < len; i++) {
        p[2 * i] = hex[b[i] >> 4];
        p[2 * i + 1] = hex[b[i] & 15];
    }
    return p;
}

char *rsc_create_uniq_id(uint32_t nsegs, const rsc_ksd_t *ksd, const void *low, const void *high)
{
    // per segment: 2 hex digits per byte of each bound, "." and ";"
    size_t len = 0;
    // A two-byte segment needs 2 * 4 + 2 = 10 characters: low 01 02 and high 01 FF give 0102.01ff;
    // with the semicolon included.
    for (uint32_t i = 0; i < nsegs; i++)
        len += (size_t)ksd[i].ksd_length * 4 + 2;
    char *p = rsc__text_alloc(len);
    static const char hex[] = "0123456789abcdef";
    const uint8_t *lo = (const uint8_t *)low;
    const uint8_t *hi = (const uint8_t *)high;
    size_t at = 0;
    for (uint32_t i = 0; i < nsegs; i++) {
        // Low and high of a segment stand side by side, so both pointers advance only after the
        // two sides are written. Types and offsets are not part of the text: ranges with equal
        // segment lengths and equal bytes get equal identities.
        for (int side = 0; side < 2; side++) {
            const uint8_t *b = side == 0 ? lo : hi;
            for (uint32_t j = 0; j < ksd[i].ksd_length; j++) {
                p[at++] = hex[b[j] >> 4];
                p[at++] = hex[b[j] & 15];
            }
            p[at++] = side == 0 ? '.' : ';';
        }
        lo += ksd[i].ksd_length;
        hi += ksd[i].ksd_length;
    }
    return p;
}

// ---- key-range event data ----

namespace {

// The format text of one bound; returns its length (writes when out is set).
uint32_t rsc__kr_format(char *out, const rsc_ksd_t *ksd, uint32_t nsegs)
{
    // A UL followed by a 12-byte string gives %UL%12C. Strings and byte kinds carry their length
    // unless it is 1; the wider numeric kinds have it implied by their letters.
    uint32_t n = 0;
    char piece[24];
    for (uint32_t i = 0; i < nsegs; i++) {
        const rsc_ksd_t *k = &ksd[i];
        rsc__kind_t kd = rsc__kind(k->ksd_dtyp);
        int m;
        if (kd.cls == rsc__cls_bad)
            m = knl_snprintf_strict(piece, sizeof piece, "%%");
        else if (k->ksd_dtyp == DDC_DTYPE_UB || k->ksd_dtyp == DDC_DTYPE_SB || kd.cls == rsc__cls_bytes)
            m = k->ksd_length == 1 ? knl_snprintf_strict(piece, sizeof piece, "%%%s", kd.letters)
                                   : knl_snprintf_strict(piece, sizeof piece, "%%%u%s",
                                                         (unsigned)k->ksd_length, kd.letters);
        else
            m = knl_snprintf_strict(piece, sizeof piece, "%%%s", kd.letters);
        // The piece's terminator is not copied; rsc_make_kr_event_data ends the whole format
        // itself.
        if (out != nullptr)
            memcpy(out + n, piece, (size_t)m);
        n += (uint32_t)m;
    }
    return n;
}

uint32_t rsc__kr_align(const rsc_ksd_t *k)
{
    // Numeric fields are aligned to their natural size. Strings, unknown kinds and numeric kinds
    // with an unexpected length go on any byte.
    rsc__kind_t kd = rsc__kind(k->ksd_dtyp);
    return kd.cls == rsc__cls_bytes || kd.cls == rsc__cls_bad || k->ksd_length != kd.size ? 1 : kd.size;
}

// Lays out both bounds in the data part; returns its length (writes when out is set).
uint32_t rsc__kr_data(uint8_t *out, const rsc_ksd_t *ksd, uint32_t nsegs, const uint8_t *low,
                      const uint8_t *high)
{
    // Positions count from the start of the data part. A 3-byte string and a UL put the string at
    // 0, one pad byte at 3 and the UL at 4; the high bound follows at 8 and 12, 16 bytes in all.
    uint32_t at = 0, maxal = 1;
    for (int side = 0; side < 2; side++) {
        const uint8_t *b = side == 0 ? low : high;
        uint32_t from = 0; // offset in the bound (b is null when only measuring)
        for (uint32_t i = 0; i < nsegs; i++) {
            uint32_t al = rsc__kr_align(&ksd[i]);
            if (al > maxal)
                maxal = al;
            // Padding is written as zeros, so the caller's buffer does not pass old bytes into the
            // event. The position moves on even when only measuring, which keeps both uses in
            // agreement.
            while (at % al != 0) {
                if (out != nullptr)
                    out[at] = 0;
                at++;
            }
            if (out != nullptr)
                memcpy(out + at, b + from, ksd[i].ksd_length);
            at += ksd[i].ksd_length;
            from += ksd[i].ksd_length;
        }
    }
    // The end is padded to the strictest alignment used. A UL and a UB per bound end at byte 13,
    // so three zero bytes bring the length to 16.
    while (at % maxal != 0) {
        if (out != nullptr)
            out[at] = 0;
        at++;
    }
    return at;
}

} // namespace

uint32_t rsc_kr_event_data_size(uint32_t nsegs, const rsc_ksd_t *ksd)
{
    // Two copies of the format, its terminator, then the data. Null bounds are fine because
    // rsc__kr_data does not read them without an output buffer.
    return 2 * rsc__kr_format(nullptr, ksd, nsegs) + 1 + rsc__kr_data(nullptr, ksd, nsegs, nullptr, nullptr);
}

uint32_t rsc_make_kr_event_data(void *out, uint32_t out_size, const rsc_ksd_t *ksd, uint32_t nsegs,
                                const void *low, const void *high)
{
    // Sized in full before anything is written: a buffer that is too small stays untouched and the
    // result is 0, which no successful call returns.
    uint32_t need = rsc_kr_event_data_size(nsegs, ksd);
    if (out_size < need)
        return 0;
    char *o = (char *)out;
    uint32_t flen = rsc__kr_format(o, ksd, nsegs);
    // the second copy describes the high bound's fields
    memcpy(o + flen, o, flen);
    o[2 * flen] = '\0';
    // The data starts right after the terminator, wherever that falls. One UL segment gives a
    // 7-byte format part, so the data begins at byte 7 and the total is 15; alignment holds within
    // the data part, not from the start of out.
    uint32_t dlen = rsc__kr_data((uint8_t *)o + 2 * flen + 1, ksd, nsegs, (const uint8_t *)low,
                                 (const uint8_t *)high);
    return 2 * flen + 1 + dlen;
}

// ---- key range descriptors of partitions ----

zeb_status_t rsc_krd_build(rsc_krd_t *krd, uint32_t nsegs, const rsc_ksd_t *ksd, const void *low,
                           const void *high)
{
    // Cleared before the checks, so a failed build leaves something rsc_krd_destroy accepts.
    // Anything the descriptor already owned would be lost, so destroy it before building again.
    memset(krd, 0, sizeof *krd);
    zeb_status_t s = rsc_ksd_check(nsegs, ksd);
    if (!zeb_sts_ok(s))
        return s;
    uint32_t keylen = rsc_ksd_key_length(nsegs, ksd);
    s = rsc__check_bounds_order(nsegs, ksd, (const uint8_t *)low, (const uint8_t *)high);
    if (!zeb_sts_ok(s))
        return s;
    size_t dsz = sizeof(rsc_ksd_t) * nsegs;
    // One block holds the descriptors, the low bound and the high bound. The descriptors come
    // first because they need alignment, while the bounds are plain bytes.
    uint8_t *blk = (uint8_t *)RDM_MALLOC(env_sbs_rsc, dsz + 2 * (size_t)keylen);
    memcpy(blk, ksd, dsz);
    memcpy(blk + dsz, low, keylen);
    memcpy(blk + dsz + keylen, high, keylen);
    krd->krd_nr_segs = nsegs;
    krd->krd_keylen = keylen;
    krd->krd_ksdptr = (rsc_ksd_t *)blk;
    krd->krd_low_bound_data = blk + dsz;
    krd->krd_high_bound_data = blk + dsz + keylen;
    // Made from the copies just stored. The descriptor keeps no pointer to the caller's
    // descriptors or bounds, so those may go away after the return.
    krd->krd_low_bound = rsc_new_bound_string(krd->krd_low_bound_data, krd->krd_ksdptr, nsegs);
    krd->krd_high_bound = rsc_new_bound_string(krd->krd_high_bound_data, krd->krd_ksdptr, nsegs);
    return ZEB_STS_OK;
}

void rsc_krd_destroy(rsc_krd_t *krd)
{
    rsc_delete_bound_string(krd->krd_low_bound);
    rsc_delete_bound_string(krd->krd_high_bound);
    // krd_ksdptr is the start of the shared block, so this also releases both bounds; they must
    // not be freed on their own.
    if (krd->krd_ksdptr != nullptr)
        RDM_FREE(env_sbs_rsc, krd->krd_ksdptr);
    // Clearing makes a second destroy harmless. It also turns the descriptor into one without a
    // key, which rsc_krd_check_key lets everything through, so it must no longer be in use for
    // checking.
    memset(krd, 0, sizeof *krd);
}

zeb_status_t rsc_krd_check_key(const rsc_krd_t *krd, const void *data, uint32_t len)
{
    const uint32_t n = krd->krd_nr_segs;
    const rsc_ksd_t *ksd = krd->krd_ksdptr;
    if (n == 0 || ksd == nullptr)
        return ZEB_STS_OK; // a partition without a key takes every transaction
    // A message that ends before the key cannot be shown to lie in the
    // partition, so it is refused, never waved through unchecked.
    if (len < rsc_ksd_key_end(n, ksd))
        return ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN);
    const uint8_t *d = (const uint8_t *)data;
    const uint8_t *lo = krd->krd_low_bound_data;
    const uint8_t *hi = krd->krd_high_bound_data;
    // The partition's range is the union of its combinations of
    // alternatives: each segment must lie within one of its alternatives.
    uint32_t i = 0;
    // Each round handles one group of alternatives. With 1 to 10 and 20 to 30 declared at the same
    // offset, the value 25 fails the first, passes the second, and the group counts as matched.
    while (i < n) {
        bool inside = false;
        uint32_t off = ksd[i].ksd_offset;
        // The loop runs on after a match, since lo and hi must pass the bounds of the remaining
        // alternatives or the next group would be compared with the wrong ones.
        for (; i < n && ksd[i].ksd_offset == off; i++) {
            if (!inside && rsc__in_bounds(&ksd[i], d + off, lo, hi))
                inside = true;
            lo += ksd[i].ksd_length;
            hi += ksd[i].ksd_length;
        }
        // One group without a match is enough to refuse the key, and the groups after it are not
        // looked at.
        if (!inside)
            return RSC_STS_KEY_NOT_IN_RANGE;
    }
    return ZEB_STS_OK;
}

// ---- tree nodes of a declared key range ----

zeb_status_t rsc_create_node_list(uint32_t fac_nsegs, const rsc_ksd_t *fac_ksd, const rsc_ksd_t *dcl_ksd,
                                  const void *low, const void *high, uint32_t ndcl,
                                  rsc_node_list_t **nodes, uint32_t *count)
{
    *nodes = nullptr;
    *count = 0;
    zeb_status_t s = rsc_ksd_check(ndcl, dcl_ksd);
    if (!zeb_sts_ok(s))
        return s;
    // Besides matching the declaration to the facility, this keeps the group index below
    // fac_nsegs, which the array g and fac_ksd rely on further down.
    if (rsc_ksd_count_groups(ndcl, dcl_ksd) != fac_nsegs)
        return ZEB_STS_FATAL(ZEB_STS_NRSEGSDIF);
    s = rsc__check_bounds_order(ndcl, dcl_ksd, (const uint8_t *)low, (const uint8_t *)high);
    if (!zeb_sts_ok(s))
        return s;

    // Groups: first descriptor, alternatives and the bound data offset of
    // the first; each alternative must match the facility's segment.
    struct group_t {
        // cur is the alternative chosen for the node being built, and runs from 0 to alts - 1.
        uint32_t first, alts, bound_at, cur;
    };
    // Zeroed memory matters twice: alts of 0 marks a group whose first descriptor is still to
    // come, and cur must begin at the first alternative.
    group_t *g = (group_t *)RDM_CALLOC(env_sbs_rsc, sizeof(group_t) * fac_nsegs);
    uint32_t at = 0, gi = 0;
    uint64_t combos = 1;
    for (uint32_t i = 0; i < ndcl; i++) {
        if (i > 0 && dcl_ksd[i].ksd_offset != dcl_ksd[i - 1].ksd_offset)
            gi++;
        if (g[gi].alts == 0) {
            g[gi].first = i;
            g[gi].bound_at = at;
        }
        g[gi].alts++;
        // The loop does not stop at a mismatch, so when several descriptors differ the status of
        // the last one is returned. For a single descriptor a type difference takes precedence
        // over a length difference.
        if (dcl_ksd[i].ksd_dtyp != fac_ksd[gi].ksd_dtyp)
            s = ZEB_STS_FATAL(ZEB_STS_DATTYPDIF);
        else if (dcl_ksd[i].ksd_length != fac_ksd[gi].ksd_length)
            s = ZEB_STS_FATAL(ZEB_STS_KEYLENDIF);
        at += dcl_ksd[i].ksd_length;
    }
    for (uint32_t j = 0; j < fac_nsegs && zeb_sts_ok(s); j++) {
        // Tested after every factor, so the product cannot run far past the limit. Groups with 2
        // and 3 alternatives make 6 nodes.
        combos *= g[j].alts;
        if (combos > RSC_KEY_MAX_NODES)
            s = ZEB_STS_FATAL(ZEB_STS_TOOMANYOBJ);
    }
    if (!zeb_sts_ok(s)) {
        RDM_FREE(env_sbs_rsc, g);
        return s;
    }

    // A node takes one alternative from each group, and those were found equal in length to the
    // facility's segments, so its bounds have the facility's key length, not the declaration's.
    uint32_t keylen = rsc_ksd_key_length(fac_nsegs, fac_ksd);
    uint32_t n = (uint32_t)combos;
    // One block: the nodes, then each node's low and high bound (each with
    // its extra zero byte).  A look-up reads a node and its bounds, so they
    // share cache lines instead of being three allocations apart.
    size_t bsz = (size_t)keylen + 1;
    size_t nsz = sizeof(rsc_node_list_t) * n;
    // Zeroed, which supplies the extra byte after each bound and leaves the tree header of every
    // node empty.
    uint8_t *blk = (uint8_t *)RDM_CALLOC(env_sbs_rsc, nsz + 2 * bsz * n);
    rsc_node_list_t *list = (rsc_node_list_t *)blk;
    const uint8_t *lo = (const uint8_t *)low;
    const uint8_t *hi = (const uint8_t *)high;
    for (uint32_t k = 0; k < n; k++) {
        rsc_node_list_t *nd = &list[k];
        // With a key length of 4, bsz is 5: node 1 has its low bound 10 bytes after the end of the
        // node array and its high bound at 15.
        nd->krb_low_bound_data = blk + nsz + 2 * bsz * k;
        nd->krb_high_bound_data = nd->krb_low_bound_data + bsz;
        uint32_t put = 0;
        for (uint32_t j = 0; j < fac_nsegs; j++) {
            uint32_t len = fac_ksd[j].ksd_length;
            // The alternatives of a group lie next to each other in the packed bounds and have
            // equal length, so the chosen one is found by multiplying: bound_at 4, length 2 and
            // cur 1 give offset 6.
            uint32_t from = g[j].bound_at + g[j].cur * len;
            memcpy(nd->krb_low_bound_data + put, lo + from, len);
            memcpy(nd->krb_high_bound_data + put, hi + from, len);
            put += len;
        }
        // next combination: segment 0 changes fastest
        for (uint32_t j = 0; j < fac_nsegs; j++) {
            // Counts like an odometer. For 2 and 3 alternatives the order is (0,0), (1,0), (0,1),
            // (1,1), (0,2), (1,2). A group that has reached its last alternative goes back to 0
            // and carries into the next.
            if (g[j].cur + 1 < g[j].alts) {
                g[j].cur++;
                break;
            }
            g[j].cur = 0;
        }
        nd->krb_low_bound = rsc_new_bound_string(nd->krb_low_bound_data, fac_ksd, fac_nsegs);
        nd->krb_high_bound = rsc_new_bound_string(nd->krb_high_bound_data, fac_ksd, fac_nsegs);
        ZEB_TRACE(env_sbs_rsc, "Node created no : %d : low = %s , high = %s", (int)k, nd->krb_low_bound,
                  nd->krb_high_bound);
    }
    RDM_FREE(env_sbs_rsc, g);
    *nodes = list;
    *count = n;
    return ZEB_STS_OK;
}

// Takes the list and count exactly as rsc_create_node_list returned them. The texts are separate
// allocations and go first; the bounds are part of the block. No tree may still link to these
// nodes.
void rsc_free_node_list(rsc_node_list_t *nodes, uint32_t count)
{
    if (nodes == nullptr)
        return;
    for (uint32_t k = 0; k < count; k++) {
        rsc_node_list_t *nd = &nodes[k];
        rsc_delete_bound_string(nd->krb_low_bound);
        rsc_delete_bound_string(nd->krb_high_bound);
    }
    RDM_FREE(env_sbs_rsc, nodes);
}

// ---- record types ----

void rsc_key_define_types(void)
{
    // These descriptions are kept by hand: a change to the members of one of the structs has to be
    // repeated here in the same order.
    static const char *const hdr_d[] = {"%O(rsc_node_list_t)*left_link", "%O(rsc_node_list_t)*right_link",
                                        "%SWbalance", ""};
    static const char *const node_d[] = {"%O(rsc_node_header_t)krb_tree_hdr", "%UB*krb_low_bound_data",
                                         "%UB*krb_high_bound_data", "%C*krb_low_bound",
                                         "%C*krb_high_bound", "%O(rsc_krb_t)*bpsb_krbptr", ""};
    static const char *const ksd_d[] = {"%4Cksd_blid", "%ULksd_dtyp", "%ULksd_length", "%ULksd_offset", ""};
    static const char *const krd_d[] = {"%ULkrd_nr_segs", "%ULkrd_keylen", "%O(rsc_ksd_t)*krd_ksdptr",
                                        "%UB*krd_low_bound_data", "%UB*krd_high_bound_data",
                                        "%C*krd_low_bound", "%C*krd_high_bound", ""};
// The macro takes name, size and alignment from the type itself, so those follow the struct. The
// ordinal becomes part of the type code and must be unique within this subsystem.
#define RSC__DEFINE(type, ordinal, d)                                                                  \
    ddc_define_ds(#type, DDC_DTYPE(env_sbs_rsc, ordinal), sizeof(type), alignof(type), 0, nullptr, "", d)
    RSC__DEFINE(rsc_node_header_t, 1, hdr_d);
    RSC__DEFINE(rsc_node_list_t, 2, node_d);
    RSC__DEFINE(rsc_ksd_t, 4, ksd_d);
    RSC__DEFINE(rsc_krd_t, 5, krd_d);
#undef RSC__DEFINE
}
