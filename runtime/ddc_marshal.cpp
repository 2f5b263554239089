/* Record marshalling: converts records between this machine's layout and
   the layout of a node of another architecture (byte order, packed or
   aligned fields, flag-set bit order), driven by the type dictionary's
   descriptors.

   Records arrive from other nodes, so their bytes are outside input.
   Descriptors are always our own (registered types, or a tail descriptor
   that the calling subsystem built itself); a descriptor is never taken
   from a received message.  Every call lays the record out first (both
   sides, without touching either area), checks the two sizes against the
   areas it was given, and only then moves bytes: a bad record gives a
   status and leaves both areas as they were; so does a malformed
   descriptor, though that would be our own fault. */
#include "runtime/ddc.h"
#include "runtime/ddc_int.h"

#include "runtime/err.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

/* ---- choosing the operation ---- */

/* How a class of architectures lays out records on the wire. */
enum ddc_repr_class_t : uint8_t {
    ddc_rc_version2 = 0,   /* the version-2 representation */
    ddc_rc_le_packed = 1,  /* little-endian, packed */
    ddc_rc_le_aligned = 2, /* little-endian, natural alignment (ours) */
    ddc_rc_be_packed = 3,  /* big-endian, packed */
    ddc_rc_be_aligned = 4, /* big-endian, natural alignment */
    ddc_rc_count = 5
};
constexpr const char *ddc__repr_class_names[] = {
    "version2", "le_packed", "le_aligned", "be_packed", "be_aligned",
};
static_assert(sizeof(ddc__repr_class_names) / sizeof(ddc__repr_class_names[0]) == ddc_rc_count);

/* Class of each architecture code 0 .. 15. */
constexpr ddc_repr_class_t ddc__arch_class[] = {
    ddc_rc_version2,   /* 0 zebv2 */
    ddc_rc_le_packed,  /* 1 moskel */
    ddc_rc_le_aligned, /* 2 tervin */
    ddc_rc_le_aligned, /* 3 i386 */
    ddc_rc_be_aligned, /* 4 dolomar */
    ddc_rc_be_aligned, /* 5 rs6000 */
    ddc_rc_be_aligned, /* 6 disused_mips */
    ddc_rc_be_aligned, /* 7 sparc */
    ddc_rc_be_aligned, /* 8 power_pc */
    ddc_rc_be_aligned, /* 9 68000 */
    ddc_rc_be_aligned, /* 10 mips */
    ddc_rc_be_packed,  /* 11 i370 */
    ddc_rc_le_packed,  /* 12 lendp */
    ddc_rc_le_aligned, /* 13 lenda */
    ddc_rc_be_packed,  /* 14 bendp */
    ddc_rc_be_aligned, /* 15 benda */
};
static_assert(sizeof(ddc__arch_class) / sizeof(ddc__arch_class[0]) == DDC_ARCH_COUNT);
static_assert(ddc__arch_class[DDC_ARCH_OWN] == ddc_rc_le_aligned);

/* Flags by class pair.  Sending reads [larger class][smaller class],
   receiving [smaller][larger]: below the diagonal the sender's work, above
   it the receiver's.  Between the two byte orders the sender converts and
   the receiver takes the bytes as they come; towards the version-2 class
   the other node converts both ways. */
constexpr uint32_t ddc__class_matrix[ddc_rc_count][ddc_rc_count] = {
    {0x00, 0x02, 0x02, 0x21, 0x23},
    {0x02, 0x00, 0x00, 0x00, 0x00},
    {0x02, 0x02, 0x00, 0x00, 0x00},
    {0x21, 0x21, 0x23, 0x00, 0x02},
    {0x23, 0x23, 0x21, 0x00, 0x00},
};
constexpr uint32_t ddc__matrix_bits = DDC_MOP_SWAP | DDC_MOP_PACKED | DDC_MOP_FLAG_BYTES | DDC_MOP_FLAG_BITS;

/* ---- laying a record out on both sides ---- */

/* What one descriptor takes on each side.  The buffer side is found by a
   walk of its own (ddc__move without moving): a nested element there has
   no padding at its end, so its size depends on where it starts. */
struct ddc__extent_t {
    uint64_t rec_size;  /* native layout, end rounded to rec_align */
    uint32_t rec_align; /* largest field alignment (0 without fields) */
    uint64_t buf_size;  /* the other node's layout */
    bool same_offsets;  /* every field at the same offset on both sides */
};

uint64_t ddc__round(uint64_t v, uint32_t a)
{
    return a > 1 ? (v + a - 1) / a * a : v;
}

/* Kinds that cannot cross nodes: addresses mean nothing over there. */
bool ddc__kind_travels(uint32_t kind)
{
    return kind != DDC_DTYPE_FN && kind != DDC_DTYPE_PTR && kind != DDC_DTYPE_CSTR && kind < DDC_DTYPE_COUNT;
}

/* Buffer-side bytes of a flag set of count bits. */
uint64_t ddc__flag_bytes(uint64_t count, bool packed)
{
    return packed ? (count + 7) / 8 : 4 * ((count + 31) / 32);
}

[[nodiscard]] zeb_status_t ddc__measure(const char *d, uint32_t depth, ddc__extent_t *out);

/* The registered nested type of an O piece, checked: it has a descriptor,
   its descriptor lays out to the registered size, and its fields align
   within the alignment the element is placed at, so that walking the
   nested descriptor from the element's start stays inside the element. */
[[nodiscard]] zeb_status_t ddc__nested(const char *type_name, const char *field, uint32_t depth, const ddc_dsdef_t **def_out,
                         uint32_t *align_out, ddc__extent_t *ext)
{
    const ddc_dsdef_t *def = ddc_find_dsdef_by_name(type_name);
    if (def == nullptr || def->ds_descriptor == nullptr) {
        ZEB_TRACE(env_sbs_ddc, "Non-DDC object?: %.64s/%.64s", type_name, field);
        return ZEB_STS_INVMSGFMT;
    }
    zeb_status_t s = ddc__measure(def->ds_descriptor, depth + 1, ext);
    if (!zeb_sts_ok(s))
        return s;
    /* asked only now: a registration that contains itself has failed the
       depth check above before its alignment is computed */
    uint32_t a = ddc__find_required_alignment(type_name);
    if (a == 0)
        a = 4;
    if (ext->rec_size != def->ds_size || (ext->rec_align > 1 && a % ext->rec_align != 0)) {
        ZEB_TRACE(env_sbs_ddc, "%.64s: registered size %u alignment %u, descriptor gives %u/%u",
                  type_name, (unsigned)def->ds_size, (unsigned)a, (unsigned)ext->rec_size,
                  (unsigned)ext->rec_align);
        return ZEB_STS_INVDSDEF;
    }
    *def_out = def;
    *align_out = a;
    return ZEB_STS_OK;
}

/* Lays a descriptor out on the record side and refuses what cannot travel.
   Touches no record or buffer, and costs one pass per distinct nesting
   (an array of nested records is measured once, not per element). */
[[nodiscard]] zeb_status_t ddc__measure(const char *d, uint32_t depth, ddc__extent_t *out)
{
    *out = {};
    if (depth > DDC_MAX_NESTING) {
        ZEB_TRACE(env_sbs_ddc, "record types nested deeper than %u", (unsigned)DDC_MAX_NESTING);
        return ZEB_STS_INVMSGFMT;
    }
    size_t slen = std::strlen(d);
    if (slen > DDC_MAX_LAYOUT)
        return ZEB_STS_INVMSGFMT;
    uint32_t len = (uint32_t)slen, pos = 0, maxa = 0;
    uint64_t roff = 0;
    char type_name[DDC_MAX_TEXT + 1];
    char field[DDC_MAX_TEXT + 1];
    while (pos < len) {
        ddc_piece_t p;
        if (!zeb_sts_ok(ddc_parse_piece(d, len, &pos, &p))) {
            ZEB_TRACE(env_sbs_ddc, "malformed descriptor \"%.64s\"", d);
            return ZEB_STS_INVMSGFMT;
        }
        ddc_copy_view(field, p.name, p.name_len);
        if (!ddc__kind_travels(p.kind)) {
            ZEB_TRACE(env_sbs_ddc, "%.64s: unsupported data type %s", field, ddc_field_type_name(p.kind));
            return ZEB_STS_INVMSGFMT;
        }
        uint32_t a;
        uint64_t rsize;
        if (p.kind == DDC_DTYPE_O) {
            ddc_copy_view(type_name, p.type_text, p.type_len);
            const ddc_dsdef_t *def;
            ddc__extent_t n;
            zeb_status_t s = ddc__nested(type_name, field, depth, &def, &a, &n);
            if (!zeb_sts_ok(s))
                return s;
            rsize = (uint64_t)p.count * def->ds_size;
        } else {
            a = ddc_kind_alignment(p.kind);
            rsize = ddc_piece_size(&p);
        }
        roff = ddc__round(roff, a);
        maxa = std::max(maxa, a);
        roff += rsize;
        if (roff > DDC_MAX_LAYOUT) {
            ZEB_TRACE(env_sbs_ddc, "%.64s: record larger than %u bytes", field, (unsigned)DDC_MAX_LAYOUT);
            return ZEB_STS_INVMSGFMT;
        }
    }
    roff = ddc__round(roff, maxa);
    if (roff > DDC_MAX_LAYOUT)
        return ZEB_STS_INVMSGFMT;
    out->rec_size = roff;
    out->rec_align = maxa;
    out->buf_size = 0;
    return ZEB_STS_OK;
}

/* ---- moving the fields ---- */

struct ddc__mctx_t {
    uint8_t *rec;
    uint64_t rec_len;
    uint8_t *buf;
    uint64_t buf_len;
    uint32_t flags;
    bool packed, incoming, swap;
    bool dry;          /* lay the buffer side out only: no check, no move */
    bool moved_field;  /* some field lies elsewhere in the buffer */
    uint32_t max_elem; /* largest scalar element on the way, nested ones too */
    uint64_t last_off; /* buffer side, of the last top-level field */
    uint64_t last_size;
    bool have_last;
    uint32_t phases;   /* lcm of the buffer-side alignments on the way (1: none) */
    bool many_phases;  /* that lcm passed ddc__max_phases */
};

/* The most buffer-side phases the planner follows; an lcm of alignments
   beyond it (only odd registered alignments make one) is walked element by
   element. */
constexpr uint32_t ddc__max_phases = 64;

void ddc__add_phase(ddc__mctx_t *c, uint32_t a)
{
    if (c->many_phases || a <= 1)
        return;
    uint64_t m = (uint64_t)c->phases / std::gcd(c->phases, a) * a;
    if (m > ddc__max_phases)
        c->many_phases = true;
    else
        c->phases = (uint32_t)m;
}

uint8_t ddc__reverse_bits(uint8_t b)
{
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

/* Both ranges lie inside their areas.  The layout was checked against the
   areas before the first move, so this never fails; it is kept so that a
   mistake in the walk shows as a status, not as a stray write. */
bool ddc__fits(const ddc__mctx_t *c, uint64_t roff, uint64_t rn, uint64_t boff, uint64_t bn)
{
    return roff <= c->rec_len && rn <= c->rec_len - roff && boff <= c->buf_len && bn <= c->buf_len - boff;
}

/* count elements of size bytes, reversed each when swapping. */
void ddc__move_scalars(const ddc__mctx_t *c, uint64_t roff, uint64_t boff, uint32_t count, uint32_t size)
{
    uint8_t *dst = c->incoming ? c->rec + roff : c->buf + boff;
    const uint8_t *src = c->incoming ? c->buf + boff : c->rec + roff;
    uint64_t n = (uint64_t)count * size;
    if (!c->swap || size == 1) {
        if (dst != src)
            std::memmove(dst, src, n);
        return;
    }
    for (uint64_t i = 0; i < n; i += size) {
        uint8_t t[8];
        std::memcpy(t, src + i, size);
        std::reverse(t, t + size);
        std::memcpy(dst + i, t, size);
    }
}

/* A flag set: one 32-bit record word per started 32 bits; on the buffer
   side 4 bytes per word, or (count + 7) / 8 bytes in all when packed, the
   last word then giving only its first bytes. */
void ddc__move_flags(const ddc__mctx_t *c, uint64_t roff, uint64_t boff, uint32_t count)
{
    uint64_t words = ((uint64_t)count + 31) / 32;
    uint64_t bbytes = ddc__flag_bytes(count, c->packed);
    for (uint64_t w = 0; w < words; w++) {
        uint64_t side = std::min<uint64_t>(4, bbytes - 4 * w);
        uint8_t t[4] = {0, 0, 0, 0};
        if (c->incoming)
            std::memcpy(t, c->buf + boff + 4 * w, side);
        else
            std::memcpy(t, c->rec + roff + 4 * w, 4);
        if (c->flags & DDC_MOP_FLAG_BYTES)
            std::reverse(t, t + 4);
        if (c->flags & DDC_MOP_FLAG_BITS)
            for (uint8_t &b : t)
                b = ddc__reverse_bits(b);
        if (c->incoming)
            std::memcpy(c->rec + roff + 4 * w, t, 4);
        else
            std::memcpy(c->buf + boff + 4 * w, t, side);
    }
}

[[nodiscard]] zeb_status_t ddc__move(ddc__mctx_t *c, const char *d, uint32_t depth, uint64_t *roff_io,
                                     uint64_t *boff_io);

/* The buffer side of count nested elements in a dry walk, without walking
   every one (a hostile count would take minutes).  An element's walk
   depends on where it starts only through the start's remainder modulo the
   lcm L of the alignments used inside it, so within L + 1 elements a start
   repeats a remainder; from there each period of p elements advances the
   buffer by the same D bytes.  Elements of a later period lie D - p * size
   further from their record offsets than their twins, so unless that is 0
   some field lies elsewhere in the buffer. */
[[nodiscard]] zeb_status_t ddc__plan_array(ddc__mctx_t *c, const ddc_dsdef_t *def, uint32_t count, uint32_t depth,
                                           uint64_t start, uint64_t *boff_io)
{
    uint64_t starts[ddc__max_phases + 1];
    uint32_t outer_phases = c->phases;
    bool outer_many = c->many_phases;
    c->phases = 1;
    c->many_phases = false;
    uint64_t boff = *boff_io;
    zeb_status_t s = ZEB_STS_OK;
    for (uint32_t i = 0; i < count; i++) {
        /* the alignments inside are known once one element was walked */
        if (i > 0 && !c->many_phases) {
            uint32_t l = c->phases, j = 0;
            while (j < i && starts[j] % l != boff % l)
                j++;
            if (j < i) {
                uint32_t p = i - j, left = count - i;
                uint64_t d = boff - starts[j];
                boff += (uint64_t)(left / p) * d + (starts[j + left % p] - starts[j]);
                if (d != (uint64_t)p * def->ds_size)
                    c->moved_field = true;
                break;
            }
        }
        if (i <= ddc__max_phases)
            starts[i] = boff;
        uint64_t r = start + (uint64_t)i * def->ds_size;
        s = ddc__move(c, def->ds_descriptor, depth + 1, &r, &boff);
        if (zeb_sts_ok(s) && boff > DDC_MAX_LAYOUT)
            s = ZEB_STS_INVMSGFMT;
        if (!zeb_sts_ok(s))
            break;
    }
    if (zeb_sts_ok(s) && boff > DDC_MAX_LAYOUT) {
        ZEB_TRACE(env_sbs_ddc, "%.64s: %u elements lay out past %u bytes", def->ds_name, (unsigned)count,
                  (unsigned)DDC_MAX_LAYOUT);
        s = ZEB_STS_INVMSGFMT;
    }
    uint32_t inner = c->phases;
    bool inner_many = c->many_phases;
    c->phases = outer_phases;
    c->many_phases = outer_many || inner_many;
    ddc__add_phase(c, inner);
    *boff_io = boff;
    return s;
}

/* Walks a descriptor that ddc__measure accepted, moving each field.  roff
   and boff are relative to the start of the top-level record on each side;
   on return they are past this descriptor's record.  The record side ends
   rounded to the record's alignment.  The buffer side is what an aligned
   peer lays out: each field at its alignment, nothing behind a nested
   element, and only the whole record's end rounded, to the size of the
   largest scalar element in it (nested ones included); packed, nothing is
   rounded at all. */
[[nodiscard]] zeb_status_t ddc__move(ddc__mctx_t *c, const char *d, uint32_t depth, uint64_t *roff_io, uint64_t *boff_io)
{
    uint32_t len = (uint32_t)std::strlen(d), pos = 0, maxa = 0;
    uint64_t roff = *roff_io, boff = *boff_io;
    char type_name[DDC_MAX_TEXT + 1];
    while (pos < len) {
        ddc_piece_t p;
        if (!zeb_sts_ok(ddc_parse_piece(d, len, &pos, &p)) || !ddc__kind_travels(p.kind))
            return ZEB_STS_INVMSGFMT;
        uint32_t a;
        const ddc_dsdef_t *def = nullptr;
        if (p.kind == DDC_DTYPE_O) {
            ddc_copy_view(type_name, p.type_text, p.type_len);
            def = ddc_find_dsdef_by_name(type_name);
            if (def == nullptr)
                return ZEB_STS_INVMSGFMT;
            a = ddc__find_required_alignment(type_name);
            if (a == 0)
                a = 4;
        } else {
            a = ddc_kind_alignment(p.kind);
        }
        roff = ddc__round(roff, a);
        if (!c->packed) {
            boff = ddc__round(boff, a);
            ddc__add_phase(c, a);
        }
        maxa = std::max(maxa, a);
        uint64_t bstart = boff;
        if (roff != boff)
            c->moved_field = true;

        switch (p.kind) {
        case DDC_DTYPE_UB:
        case DDC_DTYPE_SB:
        case DDC_DTYPE_C:
        case DDC_DTYPE_UC:
        case DDC_DTYPE_UW:
        case DDC_DTYPE_SW:
        case DDC_DTYPE_UL:
        case DDC_DTYPE_SL:
        case DDC_DTYPE_B:
        case DDC_DTYPE_T:
        case DDC_DTYPE_E:
        case DDC_DTYPE_SQ:
        case DDC_DTYPE_UQ: {
            uint32_t size = ddc_kind_element_size(p.kind);
            uint64_t n = (uint64_t)p.count * size;
            c->max_elem = std::max(c->max_elem, size);
            if (!c->dry) {
                if (!ddc__fits(c, roff, n, boff, n))
                    return ZEB_STS_INVDSDEF;
                ddc__move_scalars(c, roff, boff, p.count, size);
            }
            roff += n;
            boff += n;
            break;
        }
        case DDC_DTYPE_FL: {
            uint64_t rn = ddc_piece_size(&p), bn = ddc__flag_bytes(p.count, c->packed);
            if (!c->dry) {
                if (!ddc__fits(c, roff, rn, boff, bn))
                    return ZEB_STS_INVDSDEF;
                ddc__move_flags(c, roff, boff, p.count);
            }
            roff += rn;
            boff += bn;
            break;
        }
        case DDC_DTYPE_O: {
            uint64_t start = roff;
            /* an element of no bytes moves nothing, however many there are */
            if (def->ds_size == 0)
                break;
            if (c->dry) {
                zeb_status_t s = ddc__plan_array(c, def, p.count, depth, start, &boff);
                if (!zeb_sts_ok(s))
                    return s;
                roff = start + (uint64_t)p.count * def->ds_size;
                break;
            }
            for (uint32_t i = 0; i < p.count; i++) {
                uint64_t r = start + (uint64_t)i * def->ds_size;
                if (!c->dry && !ddc__fits(c, r, def->ds_size, boff, 0))
                    return ZEB_STS_INVDSDEF;
                zeb_status_t s = ddc__move(c, def->ds_descriptor, depth + 1, &r, &boff);
                if (!zeb_sts_ok(s))
                    return s;
            }
            roff = start + (uint64_t)p.count * def->ds_size;
            break;
        }
        default:
            return ZEB_STS_INVMSGFMT;
        }
        if (depth == 0) {
            c->last_off = bstart;
            c->last_size = boff - bstart;
            c->have_last = true;
        }
    }
    roff = ddc__round(roff, maxa);
    if (!c->packed && depth == 0)
        boff = ddc__round(boff, c->max_elem);
    *roff_io = roff;
    *boff_io = boff;
    return ZEB_STS_OK;
}

/* The flags a call applies: DDC_MOP_INVERT flips the swap and goes. */
uint32_t ddc__applied_flags(uint32_t flags)
{
    if (flags & DDC_MOP_INVERT)
        flags = (flags ^ DDC_MOP_SWAP) & ~DDC_MOP_INVERT;
    /* A direction alone converts nothing: the sender of a record that needs
       no conversion copies it as it is, so the receiver must take it the
       same way and not walk another layout. */
    if ((flags & ~DDC_MOP_INCOMING) == 0)
        return 0;
    return flags;
}

/* The descriptor a call walks, and the native size the caller's record
   must have (the registered size for a dtype). */
[[nodiscard]] zeb_status_t ddc__descriptor_of(int32_t dtype, const char *descriptor, const char **d_out, uint32_t *size_out)
{
    *d_out = nullptr;
    *size_out = 0;
    if (dtype == 0) {
        if (descriptor == nullptr)
            return ZEB_STS_INVMSGFMT;
        *d_out = descriptor;
        return ZEB_STS_OK;
    }
    const ddc_dsdef_t *def = ddc_dtype_dsdef(dtype);
    if (def == nullptr || def->ds_descriptor == nullptr) {
        ZEB_TRACE(env_sbs_ddc, "ddc_marshal_message() - data types must be known to DDC (dtype %d)", (int)dtype);
        return ZEB_STS_INVMSGFMT;
    }
    *d_out = def->ds_descriptor;
    *size_out = def->ds_size;
    return ZEB_STS_OK;
}

/* Both sides of one record under the applied flags: checks that the type
   can travel and that a registration agrees with its descriptor. */
[[nodiscard]] zeb_status_t ddc__plan(int32_t dtype, const char *descriptor, uint32_t flags, const char **d_out,
                       ddc__extent_t *ext)
{
    uint32_t registered;
    zeb_status_t s = ddc__descriptor_of(dtype, descriptor, d_out, &registered);
    if (!zeb_sts_ok(s))
        return s;
    s = ddc__measure(*d_out, 0, ext);
    if (!zeb_sts_ok(s))
        return s;
    if (dtype != 0 && ext->rec_size != registered) {
        ZEB_TRACE(env_sbs_ddc, "%s: registered size %u, descriptor gives %u", ddc_dtype_name(dtype),
                  (unsigned)registered, (unsigned)ext->rec_size);
        return ZEB_STS_INVDSDEF;
    }
    ddc__mctx_t c = {};
    c.flags = flags;
    c.packed = (flags & DDC_MOP_PACKED) != 0;
    c.dry = true;
    c.max_elem = 1;
    c.phases = 1;
    uint64_t roff = 0, boff = 0;
    s = ddc__move(&c, *d_out, 0, &roff, &boff);
    if (!zeb_sts_ok(s))
        return s;
    if (boff > DDC_MAX_LAYOUT)
        return ZEB_STS_INVMSGFMT;
    ext->buf_size = boff;
    ext->same_offsets = !c.moved_field && !c.packed;
    return ZEB_STS_OK;
}

/* The bytes a plain copy takes: the registered size, or the native layout
   of a descriptor (checked like any other: it describes outside bytes). */
[[nodiscard]] zeb_status_t ddc__copy_size(int32_t dtype, const char *descriptor, uint32_t *n)
{
    const char *d;
    zeb_status_t s = ddc__descriptor_of(dtype, descriptor, &d, n);
    if (!zeb_sts_ok(s) || dtype != 0)
        return s;
    ddc__extent_t ext;
    s = ddc__measure(d, 0, &ext);
    *n = zeb_sts_ok(s) ? (uint32_t)ext.rec_size : 0;
    return s;
}

bool ddc__overlap(const void *a, uint64_t alen, const void *b, uint64_t blen)
{
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return alen > 0 && blen > 0 && x < y + blen && y < x + alen;
}

void ddc__clear_result(ddc_marshal_operation_t *op, void *buffer)
{
    op->mo_last_field = nullptr;
    op->mo_last_size = 0;
    op->mo_buffer_end = buffer;
}

} // namespace

/* ---- interface ---- */

int ddc_get_marshal_op(uint32_t arch_a, uint32_t direction, uint32_t arch_b, ddc_marshal_operation_t *op)
{
    if (op == nullptr)
        return 0;
    *op = ddc_marshal_operation_t{};
    if (arch_a >= DDC_ARCH_COUNT || arch_b >= DDC_ARCH_COUNT || direction > 1)
        return 0;
    ddc_repr_class_t ca = ddc__arch_class[arch_a], cb = ddc__arch_class[arch_b];
    if (ca == cb)
        return 0;
    ddc_repr_class_t hi = std::max(ca, cb), lo = std::min(ca, cb);
    uint32_t entry = (direction == 0 ? ddc__class_matrix[hi][lo] : ddc__class_matrix[lo][hi]) & ddc__matrix_bits;
    if (entry == 0)
        return 0;
    op->mo_src_arch = arch_a;
    op->mo_dst_arch = arch_b;
    op->mo_flags = entry | (direction == 1 ? DDC_MOP_INCOMING : 0);
    ZEB_TRACE(env_sbs_ddc, "arch %u %s arch %u: %s to %s, flags 0x%02x", (unsigned)arch_a,
              direction == 0 ? "sending to" : "receiving from", (unsigned)arch_b,
              ddc__repr_class_names[ca], ddc__repr_class_names[cb], (unsigned)op->mo_flags);
    return 1;
}

zeb_status_t ddc_marshal_size(int32_t dtype, const char *descriptor, const ddc_marshal_operation_t *op,
                              uint32_t *length)
{
    if (length != nullptr)
        *length = 0;
    if (op == nullptr || length == nullptr)
        return ZEB_STS_INVARGPTR;
    uint32_t flags = ddc__applied_flags(op->mo_flags);
    if (flags == 0)
        return ddc__copy_size(dtype, descriptor, length);
    const char *d;
    ddc__extent_t ext;
    zeb_status_t s = ddc__plan(dtype, descriptor, flags, &d, &ext);
    if (zeb_sts_ok(s))
        *length = (uint32_t)ext.buf_size;
    return s;
}

zeb_status_t ddc_marshal_msg(void *record, uint32_t record_len, int32_t dtype, void *buffer,
                             ddc_marshal_operation_t *op, uint32_t *length, const char *descriptor)
{
    if (op == nullptr || length == nullptr) {
        if (length != nullptr)
            *length = 0;
        return ZEB_STS_INVARGPTR;
    }
    uint32_t capacity = *length;
    *length = 0;
    ddc__clear_result(op, buffer);
    if (record == nullptr || buffer == nullptr)
        return ZEB_STS_INVARGPTR;
    uint32_t flags = ddc__applied_flags(op->mo_flags);

    if (flags == 0) {
        /* same representation: one copy of the native bytes */
        uint32_t n;
        zeb_status_t s = ddc__copy_size(dtype, descriptor, &n);
        if (!zeb_sts_ok(s))
            return s;
        if (n > record_len)
            return ZEB_STS_INVDSDEF;
        if (n > capacity) {
            *length = n;
            return ZEB_STS_TRUNCATED;
        }
        if (record != buffer) {
            if (op->mo_flags & DDC_MOP_INCOMING)
                std::memmove(record, buffer, n);
            else
                std::memmove(buffer, record, n);
        }
        *length = n;
        op->mo_buffer_end = (uint8_t *)buffer + n;
        op->mo_flags = 0;
        return ZEB_STS_OK;
    }

    const char *d;
    ddc__extent_t ext;
    zeb_status_t s = ddc__plan(dtype, descriptor, flags, &d, &ext);
    if (!zeb_sts_ok(s))
        return s;
    if (ext.rec_size > record_len) {
        ZEB_TRACE(env_sbs_ddc, "record area of %u bytes, record needs %u", (unsigned)record_len,
                  (unsigned)ext.rec_size);
        return ZEB_STS_INVDSDEF;
    }
    if (ext.buf_size > capacity) {
        ZEB_TRACE(env_sbs_ddc, "buffer of %u bytes, record needs %u (flags 0x%02x)", (unsigned)capacity,
                  (unsigned)ext.buf_size, (unsigned)flags);
        *length = (uint32_t)ext.buf_size;
        return ZEB_STS_TRUNCATED;
    }
    bool packed = (flags & DDC_MOP_PACKED) != 0;
    /* converting in place works only where both sides share offsets */
    if (ddc__overlap(record, ext.rec_size, buffer, ext.buf_size) && (record != buffer || !ext.same_offsets))
        return ZEB_STS_INVARGPTR;

    ddc__mctx_t c = {};
    c.rec = (uint8_t *)record;
    c.rec_len = ext.rec_size;
    c.buf = (uint8_t *)buffer;
    c.buf_len = ext.buf_size;
    c.flags = flags;
    c.packed = packed;
    c.incoming = (flags & DDC_MOP_INCOMING) != 0;
    c.swap = (flags & DDC_MOP_SWAP) != 0;
    c.max_elem = 1;
    c.phases = 1;
    /* padding goes out as zeroes, never as whatever the buffer held */
    if (record != buffer) {
        if (c.incoming)
            std::memset(record, 0, ext.rec_size);
        else
            std::memset(buffer, 0, ext.buf_size);
    }
    uint64_t roff = 0, boff = 0;
    s = ddc__move(&c, d, 0, &roff, &boff);
    if (!zeb_sts_ok(s))
        return s;
    *length = (uint32_t)ext.buf_size;
    op->mo_last_field = c.have_last ? c.buf + c.last_off : nullptr;
    op->mo_last_size = (uint32_t)c.last_size;
    op->mo_buffer_end = c.buf + ext.buf_size;
    op->mo_flags = flags;
    return ZEB_STS_OK;
}

zeb_status_t ddc_marshal_array(void *first, uint32_t records_len, void *buffer, ddc_marshal_operation_t *op,
                               uint32_t count, int32_t dtype, uint32_t *total)
{
    if (op == nullptr || total == nullptr) {
        if (total != nullptr)
            *total = 0;
        return ZEB_STS_INVARGPTR;
    }
    uint32_t capacity = *total;
    *total = 0;
    ddc__clear_result(op, buffer);
    if (count == 0)
        return ZEB_STS_OK;
    if (first == nullptr || buffer == nullptr)
        return ZEB_STS_INVARGPTR;
    if (dtype == 0)
        return ZEB_STS_INVMSGFMT;
    uint32_t one;
    zeb_status_t s = ddc_marshal_size(dtype, nullptr, op, &one);
    if (!zeb_sts_ok(s))
        return s;
    uint64_t need = (uint64_t)count * one;
    if (need > capacity) {
        ZEB_TRACE(env_sbs_ddc, "%u records of %u bytes in a buffer of %u", (unsigned)count, (unsigned)one,
                  (unsigned)capacity);
        *total = (uint32_t)std::min<uint64_t>(need, 0xFFFFFFFFu);
        return ZEB_STS_TRUNCATED;
    }
    uint64_t size = ddc_dtype_size(dtype);
    if ((uint64_t)count * size > records_len) {
        ZEB_TRACE(env_sbs_ddc, "%u records of %u bytes in an area of %u", (unsigned)count, (unsigned)size,
                  (unsigned)records_len);
        return ZEB_STS_INVDSDEF;
    }
    uint8_t *rec = (uint8_t *)first;
    uint8_t *pos = (uint8_t *)buffer;
    uint32_t left = capacity;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t len = left;
        s = ddc_marshal_msg(rec + (uint64_t)i * size, (uint32_t)size, dtype, pos, op, &len, nullptr);
        if (!zeb_sts_ok(s))
            return s;
        pos = (uint8_t *)op->mo_buffer_end;
        left -= len;
    }
    *total = (uint32_t)(pos - (uint8_t *)buffer);
    return ZEB_STS_OK;
}

uint16_t ddc_swap16(uint16_t v)
{
    return (uint16_t)(v >> 8 | v << 8);
}

uint32_t ddc_swap32(uint32_t v)
{
    return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}

uint64_t ddc_swap64(uint64_t v)
{
    return (uint64_t)ddc_swap32((uint32_t)v) << 32 | ddc_swap32((uint32_t)(v >> 32));
}

void ddc_reverse_bytes(void *buf, uint32_t len)
{
    if (buf == nullptr || len < 2)
        return;
    std::reverse((uint8_t *)buf, (uint8_t *)buf + len);
}
