/* Type dictionary: registration, look-up by number and name, descriptor
   parsing, native layouts and field walks.

   Descriptors reach us from two sides: our own registrations (a malformed
   one is our bug and stops the process at start-up) and message formats
   that travel with application and peer messages.  Every walker therefore
   checks a descriptor completely before it calls anybody back, and reports
   a bad one with a status. */
#include "runtime/ddc.h"
#include "runtime/ddc_int.h"
#include "runtime/utl.h"

#include "knl/knl.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <cstring>

namespace {

/* ---- kind tables ---- */

constexpr const char *ddc__kind_names[] = {
    "UL", "UB", "SL", "SB", "UW", "SW", "C", "B", "FL", "T",
    "E", "O", "FN", "UC", "PTR", "CSTR", "SQ", "UQ",
};
// The kind tables are indexed directly by DDC_DTYPE number, so a new kind needs an entry at the
// same position in all of them. The assertions catch a missing entry, not a swapped one.
static_assert(sizeof(ddc__kind_names) / sizeof(ddc__kind_names[0]) == DDC_DTYPE_COUNT);

/* Element size of each kind on this platform (O: the named type's). */
constexpr uint32_t ddc__kind_size[] = {
    4, 1, 4, 1, 2, 2, 1, 4, 4, 4,
    4, 0, sizeof(void (*)(void)), 1, sizeof(void *), sizeof(char *), 8, 8,
};
// The 0 at O is a placeholder: ddc_piece_size resolves the named type before it would read this
// table.
static_assert(sizeof(ddc__kind_size) / sizeof(ddc__kind_size[0]) == DDC_DTYPE_COUNT);

/* Alignment of each kind on this platform (O: the named type's). */
constexpr uint32_t ddc__kind_align[] = {
    alignof(uint32_t), 1, alignof(int32_t), 1, alignof(uint16_t), alignof(int16_t), 1,
    alignof(int32_t), alignof(uint32_t), alignof(uint32_t),
    alignof(uint32_t), 0, alignof(void (*)(void)), 1, alignof(void *), alignof(char *),
    alignof(int64_t), alignof(uint64_t),
};
// ddc__layout divides by the alignment, so the 0 at O must not reach it; ddc__piece_alignment
// looks up the named type instead.
static_assert(sizeof(ddc__kind_align) / sizeof(ddc__kind_align[0]) == DDC_DTYPE_COUNT);

/* Declared type of a field built from its piece (E, FL and O: the text in
   parentheses instead). */
constexpr const char *ddc__kind_decl[] = {
    "zeb_uns_32_t", "zeb_uns_8_t", "zeb_sgn_32_t", "zeb_sgn_8_t", "zeb_uns_16_t",
    "zeb_sgn_16_t", "char", "zeb_bool_t", "", "zeb_uns_32_t",
    "", "", "function", "zeb_uns_8_t", "void", "char", "int64_t", "uint64_t",
};
// Indexed by the letters of a piece, not by its final kind: "%UL*p" has kind PTR but takes
// "zeb_uns_32_t" here, and the star is kept separately in fld_is_ptr.
static_assert(sizeof(ddc__kind_decl) / sizeof(ddc__kind_decl[0]) == DDC_DTYPE_COUNT);

/* ---- built-in types ---- */

/* Type names that appear inside "O(...)" without being registered.  Sorted
   by name (strcmp order) for the binary search.  Types that hold an address
   are pointer-sized here.  The types that have a text form of their own
   are here too, so that the text form never reads past the field that an
   outside descriptor lays out for them. */
constexpr ddc_builtin_type_t ddc__builtins[] = {
    {"crm_zeb_tid_t", 28, 4},
    {"ddc_marshal_operation_t", sizeof(ddc_marshal_operation_t), alignof(ddc_marshal_operation_t)},
    {"env_sbs_t", 4, 4},
    {"err_file_list_t", 1024, 1},
    {"err_file_ptr_t", sizeof(void *), alignof(void *)},
    {"err_match_list_t", 1024, 1},
    {"err_trace_conditions_t", 2064, 4},
    {"fct_fctl_t", 4, 4},
    {"jnl_channel_t", sizeof(void *), alignof(void *)},
    {"jnl_ticket_t", 4, 4},
    {"knl_net_handle_t", 8, 4},
    {"knl_pid_t", 4, 4},
    {"ncf_adr_t", 80, 2},
    {"ncf_log_dest_t", 4, 4},
    {"rdm_optr_t", sizeof(void *), alignof(void *)},
    {"rsc_evt_array_t", 32, 1},
    {"rsc_krid_t", 4, 4},
    {"size_t", sizeof(size_t), alignof(size_t)},
    {"tim_timblk_t", 8, 4},
    {"zeb_bool_t", 4, 4},
    {"zeb_channel_t", 4, 4},
    {"zeb_keyseg_type_t", 4, 4},
    {"zeb_ope_flag_t", 4, 4},
    {"zeb_sgn_16_t", 2, 2},
    {"zeb_sgn_32_t", 4, 4},
    {"zeb_status_t", 4, 4},
    {"zeb_tid_t", 28, 4},
    {"zeb_uns_16_t", 2, 2},
    {"zeb_uns_32_t", 4, 4},
    {"zeb_uns_8_t", 1, 1},
    {"zeb_usrhdl_t", 4, 4},
};
// Answer for a name that is neither registered nor built in. Because of it the built-in look-up
// has no failure case, and callers dereference its result without a test.
constexpr ddc_builtin_type_t ddc__builtin_default = {"zeb_sgn_32_t", 4, 4};
constexpr size_t ddc__nbuiltins = sizeof(ddc__builtins) / sizeof(ddc__builtins[0]);

// A strcmp that can run at compile time. It compares as unsigned char, the order std::strcmp uses
// in the binary search at run time.
constexpr int ddc__ccmp(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}
// The order must be strictly ascending, so a duplicate name fails as well. A zero alignment is
// refused because the layout code divides by it.
constexpr bool ddc__builtins_sorted_and_aligned()
{
    for (size_t i = 0; i < ddc__nbuiltins; i++) {
        if (ddc__builtins[i].type_alignment == 0)
            return false;
        if (i > 0 && ddc__ccmp(ddc__builtins[i - 1].type_name, ddc__builtins[i].type_name) >= 0)
            return false;
    }
    return true;
}
static_assert(ddc__builtins_sorted_and_aligned(), "built-in types must be sorted and aligned");

/* ---- the dictionary ---- */

ddc_dsdef_t *ddc__slots[DDC_MAX_DTYPES];

/* Every registered name with its dtype, sorted by (name, dtype): the name
   look-up is one binary search whatever the subsystem. */
struct ddc__name_entry_t {
    // Borrowed from the registration, not copied: the string must stay valid for as long as the
    // entry exists.
    const char *name;
    int32_t dtype;
};
// One place per dtype is enough, because registering a dtype again removes its old entry before
// the new one goes in.
ddc__name_entry_t ddc__names[DDC_MAX_DTYPES];
int32_t ddc__nnames;

uint32_t ddc__bit_masks[32];

// With equal names the lower dtype sorts first, which ddc__name_find relies on to return the
// lowest dtype of a name.
bool ddc__name_less(const ddc__name_entry_t &a, const ddc__name_entry_t &b)
{
    int c = std::strcmp(a.name, b.name);
    return c < 0 || (c == 0 && a.dtype < b.dtype);
}

// Compares the name by address, not by text: the entry was inserted with the same pointer that the
// definition holds in ds_name. Nothing happens if there is no such entry.
void ddc__name_remove(const char *name, int32_t dtype)
{
    for (int32_t i = 0; i < ddc__nnames; i++) {
        if (ddc__names[i].dtype == dtype && ddc__names[i].name == name) {
            std::memmove(&ddc__names[i], &ddc__names[i + 1],
                         (size_t)(ddc__nnames - i - 1) * sizeof(ddc__names[0]));
            ddc__nnames--;
            return;
        }
    }
}

void ddc__name_insert(const char *name, int32_t dtype)
{
    ddc__name_entry_t e = {name, dtype};
    ddc__name_entry_t *at = std::lower_bound(ddc__names, ddc__names + ddc__nnames, e, ddc__name_less);
    // Opens a gap at the insertion point: with 5 entries and a new one at index 2, the last 3 move
    // up by one. memmove is needed because the ranges overlap.
    std::memmove(at + 1, at, (size_t)(ddc__names + ddc__nnames - at) * sizeof(ddc__names[0]));
    *at = e;
    ddc__nnames++;
}

int32_t ddc__name_find(const char *name)
{
    // Dtype -1 sorts before every registered dtype, so lower_bound lands on the first entry of
    // this name, the one with the lowest dtype.
    ddc__name_entry_t e = {name, -1};
    ddc__name_entry_t *at = std::lower_bound(ddc__names, ddc__names + ddc__nnames, e, ddc__name_less);
    // lower_bound stops at the next greater name when the wanted one is absent, so the text has to
    // be compared as well.
    if (at != ddc__names + ddc__nnames && std::strcmp(at->name, name) == 0)
        return at->dtype;
    return -1;
}

// Frees only what the dictionary allocated itself: the joined descriptor, the built field block
// and the definition. The name, the values text and field records given by the caller are borrowed
// and stay untouched.
void ddc__free_def(ddc_dsdef_t *def)
{
    if (def->ds_joined != nullptr)
        RDM_FREE(env_sbs_ddc, def->ds_joined);
    if (def->ds_built_fields != nullptr)
        RDM_FREE(env_sbs_ddc, def->ds_built_fields);
    RDM_FREE(env_sbs_ddc, def);
}

bool ddc__in_range(int32_t dtype) { return dtype >= 0 && dtype < DDC_MAX_DTYPES; }

/* ---- layouts ---- */

uint32_t ddc__required_alignment(const char *type_name, uint32_t depth);

ddc_offset_t ddc__round_up(ddc_offset_t v, uint32_t a)
{
    // Rounds up to a multiple of a: v = 10 with a = 4 gives 13 / 4 * 4 = 12. An alignment of 0 or
    // 1 leaves v as it is.
    return a > 1 ? (v + a - 1) / a * a : v;
}

// A pointer to a record has kind PTR, not O, so it takes the pointer alignment without looking at
// the record. A type may therefore hold pointers to itself without recursion; only records
// embedded by value go one level deeper.
uint32_t ddc__piece_alignment(const ddc_piece_t *p, const char *type_name, uint32_t depth)
{
    if (p->kind == DDC_DTYPE_O) {
        uint32_t a = ddc__required_alignment(type_name, depth + 1);
        return a != 0 ? a : 4;
    }
    return ddc__kind_align[p->kind];
}

/* Size and alignment of a descriptor as the walk lays it out.  depth guards
   against registrations that contain themselves. */
[[nodiscard]] zeb_status_t ddc__layout(const char *d, uint32_t depth, uint32_t *size, uint32_t *align)
{
    char type_name[DDC_MAX_TEXT + 1];
    size_t slen = std::strlen(d);
    // 64 bits so that the sum cannot wrap: a piece adds at most 0x7FFFFFFF elements of a 32-bit
    // size, and the total is held against DDC_MAX_LAYOUT after each piece.
    uint64_t off = 0;
    uint32_t maxa = 0;
    uint32_t pos = 0;
    *size = 0;
    *align = 0;
    if (slen > DDC_MAX_LAYOUT)
        return ZEB_STS_INVDSDEF;
    uint32_t len = (uint32_t)slen;
    // An empty descriptor skips the loop and yields size 0 and alignment 0 with a good status;
    // callers turn that alignment into 1 where they need one.
    while (pos < len) {
        ddc_piece_t p;
        zeb_status_t s = ddc_parse_piece(d, len, &pos, &p);
        if (!zeb_sts_ok(s))
            return s;
        ddc_copy_view(type_name, p.type_text, p.type_len);
        uint32_t a = ddc__piece_alignment(&p, type_name, depth);
        // Pads to the start of the piece. For "%UBa%ULb%UWc": a lies at 0, b moves from 1 to 4 and
        // ends at 8, c lies at 8 and ends at 10; the tail padding below then makes the size 12
        // with alignment 4.
        off = (off + a - 1) / a * a;
        maxa = std::max(maxa, a);
        off += ddc_piece_size(&p);
        if (off > DDC_MAX_LAYOUT)
            return ZEB_STS_INVDSDEF;
    }
    // Tail padding, so that in an array of such records the elements after the first are aligned
    // too. It can push the size over the limit, hence the second check.
    if (maxa > 1)
        off = (off + maxa - 1) / maxa * maxa;
    if (off > DDC_MAX_LAYOUT)
        return ZEB_STS_INVDSDEF;
    *size = (uint32_t)off;
    *align = maxa;
    return ZEB_STS_OK;
}

// Finds the alignment of a named type. Registered types come before built-in ones, and a name
// known to neither gets the default of 4. An alignment registered as 0 is worked out from the
// descriptor on first use and stored in the definition.
uint32_t ddc__required_alignment(const char *type_name, uint32_t depth)
{
    int32_t dtype = ddc__name_find(type_name);
    if (dtype < 0)
        return ddc_find_builtin_type(type_name)->type_alignment;
    ddc_dsdef_t *def = ddc__slots[dtype];
    if (def == nullptr) {
        KNL_BUGCHECK("DDC - found dtype, but not dsdef");
        return 4;
    }
    // Nonzero means either given at registration or computed by an earlier call. Returning here
    // also ends the recursion for types already worked out.
    if (def->ds_alignment != 0)
        return def->ds_alignment;
    // Each record embedded by value adds one to depth through ddc__piece_alignment. A type that
    // contains itself by value would otherwise recurse until the stack runs out.
    if (depth >= DDC_MAX_NESTING) {
        KNL_BUGCHECK("DDC - record types nested too deeply");
        return 4;
    }
    uint32_t size, align;
    zeb_status_t s = ddc__layout(def->ds_descriptor, depth, &size, &align);
    if (!zeb_sts_ok(s)) {
        /* checked at registration: only a registration cycle gets here */
        KNL_BUGCHECK("DDC - record types nested too deeply");
        return 4;
    }
    /* a record without fields is still an object of one byte */
    def->ds_alignment = align != 0 ? align : 1;
    return def->ds_alignment;
}

/* ---- field records built from the descriptor ---- */

bool ddc__field_less(const ddc_field_t &a, const ddc_field_t &b)
{
    // Compares names only; fields of equal name keep their descriptor order because the records
    // are sorted with a stable sort.
    return std::strcmp(a.fld_name, b.fld_name) < 0;
}

/* Builds the field records of a registration that gave none: one block
   holding the sorted records followed by their names and type texts. */
[[nodiscard]] zeb_status_t ddc__build_fields(ddc_dsdef_t *def)
{
    const char *d = def->ds_descriptor;
    uint32_t len = (uint32_t)std::strlen(d);
    uint32_t n = 0, text_bytes = 0, pos = 0;
    bool is_enum = false;
    // First of two passes: it counts the pieces and the bytes their texts need, so that one
    // allocation of the exact size can hold everything.
    while (pos < len) {
        ddc_piece_t p;
        if (!zeb_sts_ok(ddc_parse_piece(d, len, &pos, &p)))
            return ZEB_STS_INVDSDEF;
        // A descriptor whose first piece does not begin with '%', such as "E(red,green)",
        // describes a single value and not a record.
        if (n == 0 && p.piece_pos == 0 && d[0] != '%')
            is_enum = true;
        n++;
        // The two extra bytes are the terminators of the name and of the type text; the second is
        // taken even when the type text is empty.
        text_bytes += p.name_len + 1 + p.type_len + 1;
    }
    /* enumerations and flag sets have no field records */
    if (is_enum || n == 0) {
        // The flag marks the work as done although ds_fields stays null; without it each field
        // walk over this type would parse the descriptor again.
        def->ds_flags |= DDC_DSF_FIELDS_BUILT;
        return ZEB_STS_OK;
    }
    size_t bytes = (size_t)n * sizeof(ddc_field_t) + text_bytes;
    ddc_field_t *f = (ddc_field_t *)RDM_MALLOC(env_sbs_ddc, bytes);
    if (f == nullptr)
        return ZEB_STS_INSVIRMEM;
    // The texts begin directly behind the n records. The records point into the same block, so
    // freeing ds_built_fields releases the names with them.
    char *text = (char *)(f + n);
    char type_name[DDC_MAX_TEXT + 1];
    ddc_offset_t off = 0;
    pos = 0;
    for (uint32_t i = 0; i < n; i++) {
        ddc_piece_t p;
        (void)ddc_parse_piece(d, len, &pos, &p); // every piece parsed in the count above
        ddc_copy_view(type_name, p.type_text, p.type_len);
        // Uses the same alignment rules as ddc__layout, so that the recorded offsets agree with
        // the size computed from the descriptor.
        ddc__crank_over_padding_bytes(p.kind, &off, type_name);
        ddc_field_t *r = &f[i];
        r->fld_name = text;
        std::memcpy(text, p.name, p.name_len);
        text[p.name_len] = '\0';
        text += p.name_len + 1;
        std::memcpy(text, p.type_text, p.type_len);
        text[p.type_len] = '\0';
        // Without parentheses the declared type comes from the static table, chosen by the letters
        // before any star; otherwise it is the copied text.
        r->fld_type = p.type_len > 0 ? text : ddc__kind_decl[p.letters];
        text += p.type_len + 1;
        r->fld_offset = (uint32_t)off;
        r->fld_kind = p.kind;
        r->fld_count = p.count;
        r->fld_is_ptr = p.is_ptr;
        r->fld_size = (uint32_t)ddc_piece_size(&p);
        r->fld_piece_pos = p.piece_pos;
        r->fld_paren_pos = p.paren_pos;
        off += r->fld_size;
    }
    // Sorted only now, since offsets must be assigned in descriptor order. ddc_for_named_field
    // needs the name order for its binary search. The texts do not move, so the pointers in the
    // records stay valid.
    std::stable_sort(f, f + n, ddc__field_less);
    // ds_built_fields records that the dictionary owns the block and must free it; ds_fields is
    // what the look-ups read, whether the records were built here or given by the caller.
    def->ds_built_fields = f;
    def->ds_fields = f;
    def->ds_nfields = n;
    def->ds_flags |= DDC_DSF_FIELDS_BUILT;
    return ZEB_STS_OK;
}

[[nodiscard]] zeb_status_t ddc__fields_of(int32_t dtype, ddc_dsdef_t **out)
{
    *out = nullptr;
    if (!ddc__in_range(dtype) || ddc__slots[dtype] == nullptr)
        return ZEB_STS_OBJUNKNOWN;
    ddc_dsdef_t *def = ddc__slots[dtype];
    // Field records are built on first use. If that fails, the flag stays clear and a later call
    // tries again.
    if (def->ds_fields == nullptr && !(def->ds_flags & DDC_DSF_FIELDS_BUILT)) {
        zeb_status_t s = ddc__build_fields(def);
        if (!zeb_sts_ok(s))
            return s;
    }
    *out = def;
    return ZEB_STS_OK;
}

/* The text in parentheses of the piece a field record names, as the walk
   hands it to callbacks. */
void ddc__field_type_text(const ddc_dsdef_t *def, const ddc_field_t *f, char *out)
{
    out[0] = '\0';
    // 0 can stand for "no parentheses" because at least a kind letter and the '(' come before the
    // text, so a real position is 2 or more.
    if (f->fld_paren_pos == 0)
        return;
    const char *d = def->ds_descriptor;
    size_t len = std::strlen(d);
    // Field records may also come from the registering caller, so the position is checked against
    // the descriptor before it is used.
    if (f->fld_paren_pos > len)
        return;
    const char *start = d + f->fld_paren_pos;
    const char *end = start;
    while (*end != '\0' && *end != ')' && *end != '%')
        end++;
    ddc_copy_view(out, start, (uint32_t)std::min<size_t>((size_t)(end - start), DDC_MAX_TEXT));
}

} // namespace

ddc_address_check_t ddc_g_address_check;

/* ---- shared helpers ---- */

const char *ddc_field_type_name(uint32_t kind)
{
    return kind < DDC_DTYPE_COUNT ? ddc__kind_names[kind] : "?";
}

// The text need not be terminated; len alone bounds it. out must have room for DDC_MAX_TEXT + 1
// bytes, and longer text is cut.
void ddc_copy_view(char *out, const char *text, uint32_t len)
{
    if (len > DDC_MAX_TEXT)
        len = DDC_MAX_TEXT;
    std::memcpy(out, text, len);
    out[len] = '\0';
}

// No pattern matches every name.
int ddc_match_wild(const char *s, const char *p)
{
    return p == nullptr ? 1 : utl_str_match_wild(s, p);
}

// Takes one piece: an optional '%', an optional count, the kind letters, the text in parentheses
// for E, FL and O, an optional star, and the rest up to the next '%' as the name.
// "%3O(rsc_krid_t)ids" gives count 3, kind O, a type text of 10 characters at paren_pos 4, and the
// name "ids". The texts are views into d and are not terminated. *pos moves to the next piece even
// when this one is malformed.
zeb_status_t ddc_parse_piece(const char *d, uint32_t len, uint32_t *pos, ddc_piece_t *p)
{
    uint32_t i = *pos;
    p->piece_pos = i;
    if (i < len && d[i] == '%')
        i++;
    uint32_t end = i;
    while (end < len && d[end] != '%')
        end++;
    *pos = end;
    // Defaults for a piece without count, star or parentheses. They are set before the checks, but
    // kind is stored only when the whole piece is good, so p must not be used after a bad status.
    p->count = 1;
    p->is_ptr = 0;
    p->type_text = "";
    p->type_len = 0;
    p->paren_pos = 0;
    p->name = d + end;
    p->name_len = 0;
    // Bounding the whole piece also bounds its name and type text, so both fit the DDC_MAX_TEXT +
    // 1 buffers of the walkers without being cut.
    if (end - p->piece_pos > DDC_MAX_TEXT)
        return ZEB_STS_INVDSDEF;

    if (i < end && d[i] >= '0' && d[i] <= '9') {
        uint64_t count = 0;
        while (i < end && d[i] >= '0' && d[i] <= '9') {
            count = count * 10 + (uint32_t)(d[i] - '0');
            // Tested after each digit, so the 64-bit count cannot overflow however many digits
            // follow. A count of 0 passes: such a piece takes no room but still aligns the offset.
            if (count > 0x7FFFFFFFu)
                return ZEB_STS_INVDSDEF;
            i++;
        }
        p->count = (uint32_t)count;
    }
    // Refuses a piece that ends before its kind letter, such as "%" or "%12".
    if (i >= end)
        return ZEB_STS_INVDSDEF;
    char c = d[i++];
    uint32_t kind;
    switch (c) {
    case 'U':
    case 'S':
    case 'F': {
        /* the second letter is always consumed */
        if (i >= end)
            return ZEB_STS_INVDSDEF;
        char c2 = d[i++];
        // A second letter that is not listed selects the 32-bit kind, so "UL" and "UX" both give
        // UL. In the same way S falls back to SL and F to FL.
        if (c == 'U')
            kind = c2 == 'B' ? DDC_DTYPE_UB : c2 == 'C' ? DDC_DTYPE_UC : c2 == 'Q' ? DDC_DTYPE_UQ
                 : c2 == 'W' ? DDC_DTYPE_UW : DDC_DTYPE_UL;
        else if (c == 'S')
            kind = c2 == 'B' ? DDC_DTYPE_SB : c2 == 'Q' ? DDC_DTYPE_SQ : c2 == 'W' ? DDC_DTYPE_SW
                 : DDC_DTYPE_SL;
        else
            kind = c2 == 'N' ? DDC_DTYPE_FN : DDC_DTYPE_FL;
        break;
    }
    case 'C': kind = DDC_DTYPE_C; break;
    case 'B': kind = DDC_DTYPE_B; break;
    case 'T': kind = DDC_DTYPE_T; break;
    case 'E': kind = DDC_DTYPE_E; break;
    case 'O': kind = DDC_DTYPE_O; break;
    default: return ZEB_STS_INVDSDEF;
    }
    // Keeps the kind as written, before a star turns it into PTR or CSTR.
    p->letters = kind;
    if (kind == DDC_DTYPE_E || kind == DDC_DTYPE_FL || kind == DDC_DTYPE_O) {
        if (i >= end || d[i] != '(')
            return ZEB_STS_INVDSDEF;
        i++;
        uint32_t close = i;
        // The first ')' ends the text, so parentheses do not nest. It must come before the next
        // '%'.
        while (close < end && d[close] != ')')
            close++;
        if (close >= end)
            return ZEB_STS_INVDSDEF;
        p->paren_pos = i;
        p->type_text = d + i;
        p->type_len = close - i;
        i = close + 1;
    }
    if (i < end && d[i] == '*') {
        i++;
        p->is_ptr = 1;
        // A star after C or UC means a string, kind CSTR; after anything else it is a plain
        // pointer.
        kind = (kind == DDC_DTYPE_C || kind == DDC_DTYPE_UC) ? DDC_DTYPE_CSTR : DDC_DTYPE_PTR;
    }
    p->kind = kind;
    p->name = d + i;
    p->name_len = end - i;
    return ZEB_STS_OK;
}

// Checks the form only. Names inside "O(...)" are not resolved, so a record may be registered
// before the types it contains. An empty descriptor passes.
zeb_status_t ddc_check_syntax(const char *d)
{
    if (d == nullptr)
        return ZEB_STS_INVDSDEF;
    size_t len = std::strlen(d);
    if (len > DDC_MAX_LAYOUT)
        return ZEB_STS_INVDSDEF;
    uint32_t pos = 0;
    while (pos < len) {
        ddc_piece_t p;
        zeb_status_t s = ddc_parse_piece(d, (uint32_t)len, &pos, &p);
        if (!zeb_sts_ok(s))
            return s;
    }
    return ZEB_STS_OK;
}

uint32_t ddc_kind_element_size(uint32_t kind)
{
    return kind < DDC_DTYPE_COUNT ? ddc__kind_size[kind] : 0;
}

uint32_t ddc_kind_alignment(uint32_t kind)
{
    return kind < DDC_DTYPE_COUNT ? ddc__kind_align[kind] : 0;
}

uint32_t ddc_named_type_size(const char *type_name)
{
    int32_t dtype = ddc__name_find(type_name);
    // A registered type takes precedence over a built-in one of the same name. A name unknown to
    // both counts as 4 bytes.
    if (dtype >= 0 && ddc__slots[dtype] != nullptr)
        return ddc__slots[dtype]->ds_size;
    return ddc_find_builtin_type(type_name)->type_size;
}

uint64_t ddc_piece_size(const ddc_piece_t *p)
{
    uint64_t n = p->count;
    // For flag sets the count is a number of bits, stored in whole 32-bit words: 32 flags take 4
    // bytes, 33 flags take 8.
    if (p->kind == DDC_DTYPE_FL)
        return 4 * ((n + 31) / 32);
    if (p->kind == DDC_DTYPE_O) {
        char type_name[DDC_MAX_TEXT + 1];
        ddc_copy_view(type_name, p->type_text, p->type_len);
        return n * ddc_named_type_size(type_name);
    }
    return n * ddc__kind_size[p->kind];
}

uint32_t ddc__find_required_alignment(const char *type_name)
{
    return ddc__required_alignment(type_name, 0);
}

// Moves the offset to where a piece of this kind starts and returns the alignment used, from which
// callers keep the maximum for the tail padding. An unknown kind leaves the offset alone and
// returns 1.
uint32_t ddc__crank_over_padding_bytes(uint32_t kind, ddc_offset_t *offset, const char *type_name)
{
    uint32_t a;
    if (kind == DDC_DTYPE_O) {
        a = ddc__find_required_alignment(type_name);
        if (a == 0)
            a = 4;
    } else if (kind < DDC_DTYPE_COUNT) {
        a = ddc__kind_align[kind];
    } else {
        KNL_BUGCHECK("unknown DDC_DTYPE");
        return 1;
    }
    *offset = ddc__round_up(*offset, a);
    return a;
}

const ddc_dsdef_t *ddc_find_dsdef_by_name(const char *name)
{
    if (name == nullptr)
        return nullptr;
    int32_t dtype = ddc__name_find(name);
    return dtype >= 0 ? ddc__slots[dtype] : nullptr;
}

/* ---- interface ---- */

zeb_status_t ddc_first_call(void)
{
    for (uint32_t i = 0; i < 32; i++)
        ddc__bit_masks[i] = 1u << i;
    return ZEB_STS_OK;
}

// Registers a type or replaces the one at dtype. The name, the fields, the values and a
// single-piece descriptor are kept by address, so they must outlive the registration. Given fields
// must be sorted by name in strcmp order, because ddc_for_named_field searches them in halves. If
// anything fails on the way, the earlier definition stays in place. A successful replacement frees
// it, and pointers obtained from ddc_dtype_dsdef end with it.
void ddc_define_ds(const char *name, int32_t dtype, uint32_t size, uint32_t alignment,
                   uint32_t nfields, const ddc_field_t *fields, const char *values,
                   const char *const *pieces)
{
    KNL_ASSERT((dtype >= 0) && (dtype < (int32_t)((env_nr_subsystems) * (120))));
    KNL_ASSERT(name != nullptr && pieces != nullptr);
    if (!ddc__in_range(dtype) || name == nullptr || pieces == nullptr)
        return;

    size_t npieces = 0, total = 0;
    // The list of pieces ends at a null pointer or at an empty string, whichever comes first.
    while (pieces[npieces] != nullptr && pieces[npieces][0] != '\0') {
        total += std::strlen(pieces[npieces]);
        npieces++;
    }
    const char *descriptor = "";
    char *joined = nullptr;
    if (npieces == 1) {
        descriptor = pieces[0];
    } else if (npieces > 1) {
        // Several pieces are joined into one block: "%ULa" and "%UWb" give total = 8 and a 9-byte
        // copy "%ULa%UWb". A single piece is used in place, without a copy.
        joined = (char *)RDM_MALLOC(env_sbs_ddc, total + 1);
        if (joined == nullptr) {
            KNL_BUGCHECK("died_doing(ddc_define_ds) no memory for a descriptor");
            return;
        }
        size_t at = 0;
        for (size_t i = 0; i < npieces; i++) {
            size_t l = std::strlen(pieces[i]);
            std::memcpy(joined + at, pieces[i], l);
            at += l;
        }
        joined[at] = '\0';
        descriptor = joined;
    }
    // Done before the dictionary is touched. Size and alignment are not compared with the
    // descriptor here; ddc_check_dtype does that.
    if (!zeb_sts_ok(ddc_check_syntax(descriptor))) {
        char text[256];
        knl_snprintf(text, sizeof(text), "died_doing(%.31s) malformed descriptor of %.128s",
                     "ddc_define_ds", name);
        if (joined != nullptr)
            RDM_FREE(env_sbs_ddc, joined);
        KNL_BUGCHECK(text);
        return;
    }

    // Must be zeroed: ds_flags and ds_built_fields are not set below, and ddc__fields_of and
    // ddc__free_def read them.
    ddc_dsdef_t *def = (ddc_dsdef_t *)RDM_CALLOC(env_sbs_ddc, sizeof(ddc_dsdef_t));
    if (def == nullptr) {
        if (joined != nullptr)
            RDM_FREE(env_sbs_ddc, joined);
        KNL_BUGCHECK("died_doing(ddc_define_ds) no memory for a definition");
        return;
    }
    def->ds_name = name;
    def->ds_descriptor = descriptor;
    // Fields and their count are kept consistent: if either is missing, both are cleared and the
    // records are built from the descriptor on first use.
    def->ds_fields = nfields > 0 ? fields : nullptr;
    def->ds_values = values != nullptr ? values : "";
    def->ds_nfields = def->ds_fields != nullptr ? nfields : 0;
    def->ds_size = size;
    def->ds_alignment = alignment;
    def->ds_joined = joined;

    // The order matters: the name entry is removed while old->ds_name can still be read, then the
    // definition is freed, and only then is the new name inserted.
    ddc_dsdef_t *old = ddc__slots[dtype];
    if (old != nullptr) {
        ddc__name_remove(old->ds_name, dtype);
        ddc__free_def(old);
    }
    ddc__slots[dtype] = def;
    ddc__name_insert(name, dtype);
    ZEB_TRACE(env_sbs_ddc, "defined %s as dtype %d, size %u, alignment %u", name, (int)dtype,
              (unsigned)size, (unsigned)alignment);
}

int32_t ddc_name_to_dtype(const char *name)
{
    if (name == nullptr)
        return -1;
    return ddc__name_find(name);
}

uint32_t ddc_dtype_size(int32_t dtype)
{
    if (!ddc__in_range(dtype) || ddc__slots[dtype] == nullptr)
        return 0;
    return ddc__slots[dtype]->ds_size;
}

uint32_t ddc_dtype_alignment(int32_t dtype)
{
    if (!ddc__in_range(dtype) || ddc__slots[dtype] == nullptr)
        return 0;
    // ds_alignment may still be 0 at this point; this call computes it from the descriptor and
    // stores it.
    return ddc__find_required_alignment(ddc__slots[dtype]->ds_name);
}

const ddc_dsdef_t *ddc_dtype_dsdef(int32_t dtype)
{
    return ddc__in_range(dtype) ? ddc__slots[dtype] : nullptr;
}

const char *ddc_find_dtype_name(int32_t dtype)
{
    return ddc__in_range(dtype) && ddc__slots[dtype] != nullptr ? ddc__slots[dtype]->ds_name : nullptr;
}

// Does not return null, unlike ddc_find_dtype_name, so the result can go straight into a format
// string.
const char *ddc_dtype_name(int32_t dtype)
{
    const char *n = ddc_find_dtype_name(dtype);
    return n != nullptr ? n : "unknown dtype";
}

const char *ddc_dtype_descriptor(int32_t dtype)
{
    return ddc__in_range(dtype) && ddc__slots[dtype] != nullptr ? ddc__slots[dtype]->ds_descriptor
                                                                : nullptr;
}

// Returns the first dtype at or after *cursor whose name matches, or -1. The cursor is set to the
// match itself, so a caller that wants the next one must add 1 first. Without a match the cursor
// keeps its value and the name buffer is emptied.
int32_t ddc_find_dtype_wild(const char *wild, char *name, size_t name_len, int32_t *cursor)
{
    int32_t from = cursor != nullptr && *cursor > 0 ? *cursor : 0;
    for (int32_t d = from; d < DDC_MAX_DTYPES; d++) {
        const ddc_dsdef_t *def = ddc__slots[d];
        if (def == nullptr || !ddc_match_wild(def->ds_name, wild))
            continue;
        if (name != nullptr && name_len > 0) {
            // A name longer than the buffer is cut to name_len - 1 characters, so the result is
            // terminated.
            size_t l = std::min(std::strlen(def->ds_name), name_len - 1);
            std::memcpy(name, def->ds_name, l);
            name[l] = '\0';
        }
        if (cursor != nullptr)
            *cursor = d;
        return d;
    }
    if (name != nullptr && name_len > 0)
        name[0] = '\0';
    return -1;
}

const ddc_builtin_type_t *ddc_find_builtin_type(const char *name)
{
    if (name == nullptr)
        return &ddc__builtin_default;
    const ddc_builtin_type_t *at =
        std::lower_bound(ddc__builtins, ddc__builtins + ddc__nbuiltins, name,
                         [](const ddc_builtin_type_t &e, const char *n) { return std::strcmp(e.type_name, n) < 0; });
    if (at != ddc__builtins + ddc__nbuiltins && std::strcmp(at->type_name, name) == 0)
        return at;
    return &ddc__builtin_default;
}

void ddc_for_each_dtype(ddc_dtype_cb_t cb, void *user)
{
    for (int32_t d = 0; d < DDC_MAX_DTYPES; d++)
        if (ddc__slots[d] != nullptr)
            cb(d, ddc__slots[d], user);
}

zeb_status_t ddc_find_fields_ext(const char *descriptor, ddc_offset_t *offset, const char *wild,
                                 ddc_field_cb_t cb, void *user, int descend)
{
    uint32_t size, align;
    if (descriptor == nullptr || offset == nullptr)
        return ZEB_STS_INVDSDEF;
    // Lays out the whole descriptor first. A malformed one is thus refused before any callback has
    // run and with *offset unchanged.
    zeb_status_t s = ddc__layout(descriptor, 0, &size, &align);
    if (!zeb_sts_ok(s)) {
        ZEB_TRACE(env_sbs_ddc, "malformed descriptor \"%.64s\"", descriptor);
        return s;
    }
    char name[DDC_MAX_TEXT + 1];
    char type_text[DDC_MAX_TEXT + 1];
    uint32_t len = (uint32_t)std::strlen(descriptor);
    uint32_t pos = 0, maxa = 0;
    while (pos < len) {
        ddc_piece_t p;
        (void)ddc_parse_piece(descriptor, len, &pos, &p); // the layout above parsed it all
        ddc_copy_view(type_text, p.type_text, p.type_len);
        ddc_copy_view(name, p.name, p.name_len);
        // Padding works on the running offset, not on the distance from the start, so the fields
        // land as ddc__layout places them only if *offset begins at a multiple of the record's
        // alignment.
        uint32_t a = ddc__crank_over_padding_bytes(p.kind, offset, type_text);
        maxa = std::max(maxa, a);
        // Decides who advances the offset. For a matched O field with descend 0, the callback has
        // to move *offset past all elements of the field. For other fields the walk adds the piece
        // size afterwards, so the callback must leave *offset as it found it.
        bool matched = ddc_match_wild(name, wild) != 0;
        if (matched && cb != nullptr)
            cb(name, p.kind, type_text, p.count, offset, user);
        /* the callback has walked into a nested record itself */
        if (p.kind == DDC_DTYPE_O && matched && !descend)
            continue;
        *offset += (ddc_offset_t)ddc_piece_size(&p);
    }
    *offset = ddc__round_up(*offset, maxa);
    return ZEB_STS_OK;
}

zeb_status_t ddc_find_fields(const char *descriptor, ddc_offset_t *offset, const char *wild,
                             ddc_field_cb_t cb, void *user)
{
    return ddc_find_fields_ext(descriptor, offset, wild, cb, user, 0);
}

// Works from the field records instead of parsing the descriptor, so fields come in name order and
// not in layout order. Enumerations and flag sets have no records: no callback runs and *offset
// just advances by the size.
zeb_status_t ddc_for_each_field(int32_t dtype, ddc_offset_t *offset, const char *wild,
                                ddc_field_cb_t cb, void *user)
{
    ddc_dsdef_t *def;
    zeb_status_t s = ddc__fields_of(dtype, &def);
    if (!zeb_sts_ok(s) || offset == nullptr)
        return zeb_sts_ok(s) ? ZEB_STS_INVARGPTR : s;
    char type_text[DDC_MAX_TEXT + 1];
    // Each field's offset is computed afresh from this base, so whatever a callback does to
    // *offset does not affect the next field.
    ddc_offset_t base = *offset;
    for (uint32_t i = 0; i < def->ds_nfields; i++) {
        const ddc_field_t *f = &def->ds_fields[i];
        if (!ddc_match_wild(f->fld_name, wild))
            continue;
        *offset = base + f->fld_offset;
        ddc__field_type_text(def, f, type_text);
        if (cb != nullptr)
            cb(f->fld_name, f->fld_kind, type_text, f->fld_count, offset, user);
    }
    *offset = base + def->ds_size;
    return ZEB_STS_OK;
}

// Calls back for at most one field. A field name that does not exist is no error: the status is
// good, no callback runs, and *offset still ends behind the record.
zeb_status_t ddc_for_named_field(int32_t dtype, ddc_offset_t *offset, const char *field,
                                 ddc_field_cb_t cb, void *user)
{
    ddc_dsdef_t *def;
    zeb_status_t s = ddc__fields_of(dtype, &def);
    if (!zeb_sts_ok(s) || offset == nullptr || field == nullptr)
        return zeb_sts_ok(s) ? ZEB_STS_INVARGPTR : s;
    ddc_offset_t base = *offset;
    if (def->ds_nfields > 0) {
        ddc_field_t key = {};
        key.fld_name = field;
        const ddc_field_t *end = def->ds_fields + def->ds_nfields;
        const ddc_field_t *f = std::lower_bound(def->ds_fields, end, key, ddc__field_less);
        if (f != end && std::strcmp(f->fld_name, field) == 0) {
            char type_text[DDC_MAX_TEXT + 1];
            ddc__field_type_text(def, f, type_text);
            *offset = base + f->fld_offset;
            if (cb != nullptr)
                cb(f->fld_name, f->fld_kind, type_text, f->fld_count, offset, user);
        }
    }
    *offset = base + def->ds_size;
    return ZEB_STS_OK;
}

// Either output pointer may be null. When the descriptor is refused, both outputs are 0.
zeb_status_t ddc_descriptor_layout(const char *descriptor, uint32_t *size, uint32_t *alignment)
{
    uint32_t sz = 0, al = 0;
    zeb_status_t s = descriptor != nullptr ? ddc__layout(descriptor, 0, &sz, &al) : ZEB_STS_INVDSDEF;
    if (size != nullptr)
        *size = sz;
    if (alignment != nullptr)
        *alignment = al;
    return s;
}

// Adds up the element sizes without padding, unlike ddc_descriptor_layout: "%UBa%ULb" gives 5 here
// and 8 there. The size is written on failure too and then covers only the pieces that were
// counted.
zeb_status_t ddc_descriptor_size(const char *descriptor, uint32_t *size)
{
    uint64_t sum = 0;
    zeb_status_t result = ZEB_STS_OK;
    if (descriptor == nullptr) {
        if (size != nullptr)
            *size = 0;
        return ZEB_STS_INVMSGFMT;
    }
    size_t len = std::strlen(descriptor);
    uint32_t pos = 0;
    // A descriptor that is too long is not parsed at all; it yields size 0 and the bad status set
    // after the loop.
    while (len <= DDC_MAX_LAYOUT && pos < len) {
        ddc_piece_t p;
        if (!zeb_sts_ok(ddc_parse_piece(descriptor, (uint32_t)len, &pos, &p))) {
            result = ZEB_STS_INVMSGFMT;
            break;
        }
        switch (p.kind) {
        case DDC_DTYPE_FL:
        case DDC_DTYPE_O:
        case DDC_DTYPE_FN:
        case DDC_DTYPE_PTR:
        case DDC_DTYPE_CSTR:
            /* no fixed packed size; the others still count */
            result = ZEB_STS_INVMSGFMT;
            // Leaves only the switch, so the walk goes on with the next piece while the bad status
            // stays.
            break;
        default:
            sum += ddc_piece_size(&p);
            break;
        }
        // Clamped so that the sum fits the 32-bit output.
        if (sum > DDC_MAX_LAYOUT) {
            sum = DDC_MAX_LAYOUT;
            result = ZEB_STS_INVMSGFMT;
            break;
        }
    }
    if (len > DDC_MAX_LAYOUT)
        result = ZEB_STS_INVMSGFMT;
    if (size != nullptr)
        *size = (uint32_t)sum;
    return result;
}

// Compares the registered size and alignment with what the descriptor yields. The types named in
// "O(...)" should be registered before this is called, because an unknown name counts as 4 bytes
// aligned to 4 and can produce a false mismatch.
zeb_status_t ddc_check_dtype(int32_t dtype)
{
    if (!ddc__in_range(dtype) || ddc__slots[dtype] == nullptr)
        return ZEB_STS_OBJUNKNOWN;
    const ddc_dsdef_t *def = ddc__slots[dtype];
    uint32_t size, align;
    zeb_status_t s = ddc__layout(def->ds_descriptor, 0, &size, &align);
    // A record without fields has alignment 1, as in ddc__required_alignment.
    if (zeb_sts_ok(s) && align == 0)
        align = 1;
    // A stored alignment of 0 means not yet computed, so it is not held against the descriptor.
    if (!zeb_sts_ok(s) || size != def->ds_size ||
        (def->ds_alignment != 0 && align != def->ds_alignment)) {
        ZEB_TRACE(env_sbs_ddc, "%s (dtype %d): registered size %u alignment %u, descriptor gives %u/%u",
                  def->ds_name, (int)dtype, (unsigned)def->ds_size, (unsigned)def->ds_alignment,
                  (unsigned)size, (unsigned)align);
        return ZEB_STS_INVDSDEF;
    }
    return ZEB_STS_OK;
}

// Returns the position of a name in a member list, which serves as its value: "green" in
// "E(red,green,blue)" with n = 3 gives 1. A list without '(' is read from its start. The result is
// -1 if the name is not among the first n members.
int32_t ddc_enum_value(const char *members, const char *name, int32_t n)
{
    if (members == nullptr || name == nullptr)
        return -1;
    const char *p = std::strchr(members, '(');
    p = p != nullptr ? p + 1 : members;
    size_t nlen = std::strlen(name);
    for (int32_t i = 0; i < n; i++) {
        const char *e = p;
        while (*e != '\0' && *e != ',' && *e != ')')
            e++;
        // Comparing the lengths first keeps "red" from matching "redder". Blanks are not skipped,
        // so a space after a comma belongs to the next name.
        if ((size_t)(e - p) == nlen && std::strncmp(p, name, nlen) == 0)
            return i;
        if (*e != ',')
            break;
        p = e + 1;
    }
    return -1;
}

// Returns the masked bit itself and not 1: for bit 5 that is 32 when set. Only the first word at
// flags is read, and a bit of 32 or more yields 0, which also keeps the shift within its defined
// range.
uint32_t ddc_test_flag(uint32_t bit, const zeb_uns_32_t *flags)
{
    if (bit >= 32 || flags == nullptr)
        return 0;
    /* the masks are filled by the first call; before it, compute */
    uint32_t mask = ddc__bit_masks[bit] != 0 ? ddc__bit_masks[bit] : 1u << bit;
    return *flags & mask;
}
