/* Type dictionary: field values as text, record printing and the
   alignment-check program.

   Two forms: the live form follows pointers of this process (SHOW, LIST,
   allocation printing); the dump form prints records of a loaded dump whose
   addresses belong to another process and are never followed. */
#include "runtime/ddc.h"
#include "runtime/ddc_int.h"
#include "runtime/tim.h"

#include "knl/knl.h"
#include "runtime/err.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

/* ---- the work area ---- */

struct ddc__txt_t {
    // The text is kept NUL-terminated at buf[len], with len at most one less than the array size.
    // The append helpers and the formatters rely on this, so code that writes into buf directly
    // has to restore it.
    char buf[DDC_TEXT_WORK_SIZE];
    size_t len;
    size_t limit; /* the caller's buffer length, capped at the work area */
};

// Appends formatted text at len. When the text does not fit, vsnprintf cuts it and len moves to
// the last byte of the array. With room 10 and a 25-character result, len grows by 9 and later
// calls return at once.
__attribute__((format(printf, 2, 3))) void ddc__add(ddc__txt_t *t, const char *fmt, ...)
{
    size_t room = sizeof(t->buf) - t->len;
    // A room of 1 is just the terminator, so nothing more can be added.
    if (room <= 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(t->buf + t->len, room, fmt, ap);
    va_end(ap);
    // A failed vsnprintf may leave partial output behind; putting the terminator back at len drops
    // it.
    if (n < 0)
        t->buf[t->len] = '\0';
    else
        t->len += (size_t)n < room ? (size_t)n : room - 1;
}

// Starts the text over: len has to go back to 0 as well, because ddc__add writes at len and not at
// the first NUL.
void ddc__set(ddc__txt_t *t, const char *text)
{
    t->len = 0;
    t->buf[0] = '\0';
    ddc__add(t, "%s", text);
}

// Copies the word with memcpy, so p needs no particular alignment and the type the memory was
// declared with does not matter.
uint32_t ddc__u32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Reads the pointer stored at p, not the memory that pointer refers to. Callers test the result
// for null and, where they follow it, against the address check.
const void *ddc__ptr(const void *p)
{
    const void *v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

/* The n-th member of a member list "a,b,c" (stops at ')' too). */
bool ddc__member(const char *list, uint32_t n, const char **start, size_t *len, uint32_t *nmembers)
{
    uint32_t i = 0;
    const char *p = list;
    bool found = false;
    // The scan goes on after the n-th member is found, because nmembers must hold the full count
    // for the range message in ddc__enum_text. An empty list still counts as one empty member.
    for (;;) {
        const char *e = p;
        while (*e != '\0' && *e != ',' && *e != ')')
            e++;
        if (i == n) {
            *start = p;
            *len = (size_t)(e - p);
            found = true;
        }
        i++;
        // A ')' or the end of the string ends the list; a comma means another member follows, even
        // an empty one.
        if (*e != ',')
            break;
        p = e + 1;
    }
    *nmembers = i;
    return found;
}

// The enumeration value is the zero-based position in the member list. With "a,b,c", value 1
// prints "b" and value 5 prints "5 out of range[0..2]". ddc__member reports at least one member,
// so n - 1 cannot wrap.
void ddc__enum_text(ddc__txt_t *t, const char *members, uint32_t value)
{
    const char *m;
    size_t l;
    uint32_t n;
    if (ddc__member(members, value, &m, &l, &n))
        ddc__add(t, "%.*s", (int)l, m);
    else
        ddc__add(t, "%u out of range[0..%u]", value, n - 1);
}

// Prints the names of the set bits in brackets. With members "a,b,c" and the word 5, bits 0 and 2
// are set and the text is "[a,c]". A set bit without a name prints as its number, and no set bits
// gives "[]".
void ddc__flag_text(ddc__txt_t *t, const char *members, uint32_t bits, const void *value)
{
    bool any = false;
    ddc__add(t, "[");
    for (uint32_t b = 0; b < bits; b++) {
        // Flags are stored in 32-bit words, lowest bit first: bit 33 is bit 1 of the word at byte
        // offset 4. The memory at value must therefore cover whole words up to the last flag.
        uint32_t word = ddc__u32((const char *)value + 4 * (b / 32));
        if ((word & (1u << (b % 32))) == 0)
            continue;
        const char *m;
        size_t l;
        uint32_t n;
        if (ddc__member(members, b, &m, &l, &n))
            ddc__add(t, "%.*s,", (int)l, m);
        else
            ddc__add(t, "%u,", b);
        any = true;
    }
    // The comma after the last name is overwritten by the closing bracket. The character is tested
    // first because a full work area may have cut the text before that comma.
    if (any && t->len > 0 && t->buf[t->len - 1] == ',')
        t->buf[t->len - 1] = ']';
    else
        ddc__add(t, "]");
}

/* Seconds since 1970 as local time. */
void ddc__local_time(ddc__txt_t *t, int64_t secs, const char *format)
{
    time_t tt = (time_t)secs;
    struct tm tmv;
    char out[64];
    // When the time cannot be converted or the result does not fit into out, the plain number of
    // seconds is shown instead.
    if (localtime_r(&tt, &tmv) == nullptr || std::strftime(out, sizeof(out), format, &tmv) == 0)
        ddc__add(t, "%" PRId64, secs);
    else
        ddc__add(t, "%s", out);
}

/* A time block, printed as the timers print it (asctime layout). */
void ddc__timblk_text(ddc__txt_t *t, const void *p)
{
    tim_timblk_t tb;
    // The block is copied out first, so the field may lie at an unaligned address inside a record.
    std::memcpy(&tb, p, sizeof(tb));
    char out[64];
    tim_timblk_to_string(tb, out, sizeof out);
    ddc__add(t, "%s", out);
}

/* ---- formatters registered by other subsystems ---- */

struct ddc__formatter_t {
    // A null type_name marks a free slot. The pointer is kept as passed in, not copied, so the
    // string has to outlive the registration.
    const char *type_name;
    ddc_text_formatter_t fn;
};
constexpr size_t DDC__MAX_FORMATTERS = 32;
ddc__formatter_t ddc__formatters[DDC__MAX_FORMATTERS];

// Returns null for a type without a registration, which lets ddc__special go on to the built-in
// table.
ddc_text_formatter_t ddc__find_formatter(const char *type_name)
{
    for (auto &f : ddc__formatters)
        if (f.type_name != nullptr && std::strcmp(f.type_name, type_name) == 0)
            return f.fn;
    return nullptr;
}

/* ---- fields of other subsystems' records, found through the dictionary ---- */

struct ddc__field_find_t {
    // Filled in by ddc__field_cb. The other members are meaningful only when found is true, since
    // ddc__field resets nothing else before the lookup.
    bool found;
    uint32_t kind, count;
    ddc_offset_t offset;
};

// Copies the field's properties out of the dictionary walk, because the offset is passed by
// pointer and belongs to the walk.
void ddc__field_cb(const char *, uint32_t kind, const char *, uint32_t count, ddc_offset_t *offset, void *user)
{
    auto *f = (ddc__field_find_t *)user;
    f->found = true;
    f->kind = kind;
    f->count = count;
    f->offset = *offset;
}

// Looks a field up by name, so the code here needs no declaration of the other subsystem's record.
// An unknown type, a null record and an absent field all give false.
bool ddc__field(const char *type_name, const void *rec, const char *field, ddc__field_find_t *f)
{
    f->found = false;
    int32_t dtype = ddc_name_to_dtype(type_name);
    if (dtype < 0 || rec == nullptr)
        return false;
    // The walk starts at the record's own address instead of 0, so the offset that comes back is
    // the address of the field in memory and can be cast to a pointer.
    ddc_offset_t off = (ddc_offset_t)rec;
    // A field that is not there leaves found false, which is the answer.
    (void)ddc_for_named_field(dtype, &off, field, ddc__field_cb, f);
    return f->found;
}

/* A pointer field of a record, or false when the type has no such field. */
bool ddc__pointer_field(const char *type_name, const void *rec, const char *field, const void **out)
{
    // True means that the field exists and was read; the pointer delivered may still be null,
    // which callers show differently from a missing field.
    ddc__field_find_t f;
    if (!ddc__field(type_name, rec, field, &f) || (f.kind != DDC_DTYPE_PTR && f.kind != DDC_DTYPE_CSTR))
        return false;
    *out = ddc__ptr((const void *)f.offset);
    return true;
}

// Without an installed check every address is accepted. With one, an address it rejects is printed
// or described but not followed.
bool ddc__address_ok(const void *p)
{
    return ddc_g_address_check == nullptr || ddc_g_address_check(p) != 0;
}

// Separates the reasons why a name cannot be shown, so that each caller can choose its own
// wording. ddc_nm_nofield also covers a field whose kind cannot hold a name.
enum ddc__name_rc_t { ddc_nm_ok, ddc_nm_nofield, ddc_nm_null, ddc_nm_audit, ddc_nm_nonul };

/* A name field that is a character array or a string pointer. */
ddc__name_rc_t ddc__name_field(const char *type_name, const void *rec, const char *field,
                               const char **text, size_t *max, const void **ptr)
{
    ddc__field_find_t f;
    *ptr = nullptr;
    if (!ddc__field(type_name, rec, field, &f))
        return ddc_nm_nofield;
    // An array inside the record needs no address check of its own, as it is part of memory
    // already being read. It must contain a NUL within its count, otherwise it is reported as not
    // a string.
    if (f.kind == DDC_DTYPE_C || f.kind == DDC_DTYPE_UC) {
        const char *s = (const char *)f.offset;
        *text = s;
        *max = f.count;
        return std::memchr(s, '\0', f.count) != nullptr ? ddc_nm_ok : ddc_nm_nonul;
    }
    if (f.kind != DDC_DTYPE_CSTR && f.kind != DDC_DTYPE_PTR)
        return ddc_nm_nofield;
    // Here the field holds an address: ptr is set before the null and address tests so that the
    // caller can print it even when the string must not be read.
    const char *s = (const char *)ddc__ptr((const void *)f.offset);
    *ptr = s;
    if (s == nullptr)
        return ddc_nm_null;
    if (!ddc__address_ok(s))
        return ddc_nm_audit;
    *text = s;
    *max = DDC_MAX_TEXT;
    return ddc_nm_ok;
}

/* The name of a node block, or false when it cannot be shown. */
bool ddc__node_name(ddc__txt_t *t, const void *ndb)
{
    // True means that some text was added, be it the name or a message about why there is none.
    // False means that nothing was added and the caller should print the address. ddc__fmt_fac,
    // ddc__fmt_tpsb and ddc__fmt_bpsb test the block's address before they call.
    const char *s;
    size_t max;
    const void *ptr;
    switch (ddc__name_field("ncf_ndb_t", ndb, "ndb_name", &s, &max, &ptr)) {
    case ddc_nm_ok: ddc__add(t, "%.*s", (int)max, s); return true;
    case ddc_nm_null: ddc__add(t, "Null name for NDB at %p", ndb); return true;
    case ddc_nm_audit: ddc__add(t, "%p (ndb_name's address not returned by RDM)", ptr); return true;
    case ddc_nm_nonul: ddc__add(t, "(ndb_name is not a valid string)"); return true;
    case ddc_nm_nofield: break;
    }
    return false;
}

bool ddc__facility_name(ddc__txt_t *t, const void *fdb)
{
    const char *s;
    size_t max;
    const void *ptr;
    // The block itself is checked here, before the dictionary lookup reads its name field, so
    // callers need not do it. The result has the same meaning as that of ddc__node_name.
    if (!ddc__address_ok(fdb)) {
        ddc__add(t, "(fdb_f_name's address not returned by RDM)");
        return true;
    }
    switch (ddc__name_field("ncf_fdb_t", fdb, "fdb_f_name", &s, &max, &ptr)) {
    case ddc_nm_ok: ddc__add(t, "%.*s", (int)max, s); return true;
    case ddc_nm_nonul: ddc__add(t, "(fdb_f_name is not a valid string)"); return true;
    case ddc_nm_null: ddc__add(t, "<null>"); return true;
    case ddc_nm_audit: ddc__add(t, "(fdb_f_name's address not returned by RDM)"); return true;
    case ddc_nm_nofield: break;
    }
    return false;
}

/* ---- special types ---- */

void ddc__any(ddc__txt_t *t, const void *a, const char *type_name)
{
    // The common fallback: it shows the address and the type name and reads nothing at the
    // address, so it also suits dump addresses.
    ddc__add(t, "%p:%s", a, type_name);
}

void ddc__fmt_tid(ddc__txt_t *t, const void *a, const char *)
{
    // Reads 28 bytes, the size entered for this form in ddc__specials; the two have to change
    // together.
    uint32_t w[7];
    std::memcpy(w, a, sizeof(w));
    ddc__add(t, "%x,%x,%x,%x,%x,%x,%x", w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
}
void ddc__fmt_u32(ddc__txt_t *t, const void *a, const char *) { ddc__add(t, "%u", ddc__u32(a)); }
void ddc__fmt_s32(ddc__txt_t *t, const void *a, const char *) { ddc__add(t, "%d", (int32_t)ddc__u32(a)); }
void ddc__fmt_s16(ddc__txt_t *t, const void *a, const char *)
{
    int16_t v;
    std::memcpy(&v, a, sizeof(v));
    ddc__add(t, "%hd", v);
}
void ddc__fmt_u16(ddc__txt_t *t, const void *a, const char *)
{
    uint16_t v;
    std::memcpy(&v, a, sizeof(v));
    ddc__add(t, "%hu", v);
}
void ddc__fmt_size(ddc__txt_t *t, const void *a, const char *)
{
    size_t v;
    std::memcpy(&v, a, sizeof(v));
    ddc__add(t, "%lu", (unsigned long)v);
}
void ddc__fmt_bool(ddc__txt_t *t, const void *a, const char *)
{
    // Tests against both constants instead of for non-zero, so that a field holding, say, another
    // non-zero number is shown with that number.
    int32_t v = (int32_t)ddc__u32(a);
    if (v == ZEB_TRUE)
        ddc__add(t, "ZEB_TRUE");
    else if (v == ZEB_FALSE)
        ddc__add(t, "ZEB_FALSE");
    else
        ddc__add(t, "%d (is true although not ZEB_TRUE)", v);
}
void ddc__fmt_timblk(ddc__txt_t *t, const void *a, const char *) { ddc__timblk_text(t, a); }
void ddc__fmt_timblk_short(ddc__txt_t *t, const void *a, const char *)
{
    // Used for the dump form, where the note tells the reader that the time zone applied is that
    // of the printing process.
    ddc__timblk_text(t, a);
    ddc__add(t, " (NOTE: translated according to local time)");
}
void ddc__fmt_pointer_value(ddc__txt_t *t, const void *a, const char *) { ddc__add(t, "%p", ddc__ptr(a)); }

void ddc__fmt_ndb(ddc__txt_t *t, const void *a, const char *n)
{
    if (!ddc__node_name(t, a))
        ddc__any(t, a, n);
}

void ddc__fmt_fdb(ddc__txt_t *t, const void *a, const char *n)
{
    if (!ddc__facility_name(t, a))
        ddc__any(t, a, n);
}

void ddc__fmt_fac(ddc__txt_t *t, const void *a, const char *n)
{
    // Both pointers are fetched before anything is added, so a type lacking either field still
    // gives the plain address form with no partial text in front.
    const void *fdb, *ndb;
    if (!ddc__pointer_field("ncf_fac_t", a, "fac_ifn", &fdb) ||
        !ddc__pointer_field("ncf_fac_t", a, "fac_ndb", &ndb)) {
        ddc__any(t, a, n);
        return;
    }
    ddc__add(t, "ncf_fac_t*:");
    if (fdb == nullptr)
        ddc__set(t, "<null>");
    else if (!ddc__facility_name(t, fdb))
        ddc__add(t, "%p", fdb);
    ddc__add(t, "\\");
    if (ndb == nullptr)
        ddc__set(t, "<null>");
    else if (!ddc__address_ok(ndb))
        ddc__add(t, "(ndb_name's address not returned by RDM)");
    else if (!ddc__node_name(t, ndb))
        ddc__add(t, "%p", ndb);
}

void ddc__fmt_tpsb(ddc__txt_t *t, const void *a, const char *n)
{
    // The node block stands for the whole record: its name is printed, or its address when the
    // type has no usable name field.
    const void *ndb;
    if (!ddc__pointer_field("rsc_tpsb_t", a, "tpsb_ndbptr", &ndb))
        ddc__any(t, a, n);
    else if (ndb == nullptr)
        ddc__add(t, "<null>");
    else if (!ddc__address_ok(ndb))
        ddc__add(t, "%p (tpsb_ndbptr's address not returned by RDM)", ndb);
    else if (!ddc__node_name(t, ndb))
        ddc__add(t, "%p", ndb);
}

void ddc__fmt_bpsb(ddc__txt_t *t, const void *a, const char *n)
{
    const void *ndb;
    if (!ddc__pointer_field("rsc_bpsb_t", a, "bpsb_ndbptr", &ndb)) {
        ddc__any(t, a, n);
    } else if (ndb == nullptr) {
        ddc__add(t, "<null>");
    } else if (!ddc__address_ok(ndb)) {
        ddc__add(t, "%p (bpsb_ndbptr's address not returned by RDM)", ndb);
    } else {
        // Unlike ddc__fmt_tpsb, this keeps the record's own address and puts the node name in
        // brackets behind the type.
        ddc__add(t, "%p:rsc_bpsb_t (", a);
        if (!ddc__node_name(t, ndb))
            ddc__add(t, "%p", ndb);
        ddc__add(t, ")");
    }
}

void ddc__fmt_named_string(ddc__txt_t *t, const void *a, const char *type_name, const char *field,
                           const char *what)
{
    const char *s;
    size_t max;
    const void *ptr;
    // type_name serves both as the dictionary key and as the cast shown before the name. A name
    // without a terminator is handled like a missing field and gives address and type.
    switch (ddc__name_field(type_name, a, field, &s, &max, &ptr)) {
    case ddc_nm_ok: ddc__add(t, "(%s *)%.*s", type_name, (int)max, s); break;
    case ddc_nm_null: ddc__add(t, "<null>"); break;
    case ddc_nm_audit: ddc__add(t, "%p %s", ptr, what); break;
    case ddc_nm_nonul:
    case ddc_nm_nofield: ddc__any(t, a, type_name); break;
    }
}
void ddc__fmt_ctr_coll(ddc__txt_t *t, const void *a, const char *n)
{
    ddc__fmt_named_string(t, a, n, "ce_collection_name", "(collection name address not returned by RDM)");
}
void ddc__fmt_ctr_host(ddc__txt_t *t, const void *a, const char *n)
{
    ddc__fmt_named_string(t, a, n, "ch_host_name", "(host name address not returned by RDM)");
}

void ddc__fmt_qri(ddc__txt_t *t, const void *a, const char *n)
{
    const void *fdb;
    ddc__field_find_t role;
    if (!ddc__pointer_field("quo_qri_t", a, "p_fdb_owner", &fdb) || !ddc__field("quo_qri_t", a, "role", &role)) {
        ddc__any(t, a, n);
        return;
    }
    // The role is read with the width the dictionary gives it: one byte for a byte-sized kind,
    // otherwise a 32-bit word. Reading a word from a one-byte field would mix in its neighbours.
    uint32_t r = ddc_kind_element_size(role.kind) == 1 ? *(const uint8_t *)role.offset
                                                        : ddc__u32((const void *)role.offset);
    const char *what = r == 1 ? "backend" : "router";
    if (fdb == nullptr) {
        ddc__add(t, "<null>");
        return;
    }
    if (!ddc__address_ok(fdb)) {
        ddc__add(t, "%p (fdb_owner's address not returned by RDM):%s quorum", fdb, what);
        return;
    }
    ddc__field_find_t nm;
    // An unterminated name is caught before ddc__facility_name, whose message for that case would
    // leave out the block's address.
    if (ddc__field("ncf_fdb_t", fdb, "fdb_f_name", &nm) && nm.kind == DDC_DTYPE_C &&
        std::memchr((const void *)nm.offset, '\0', nm.count) == nullptr) {
        ddc__add(t, "%p (fdb_f_name is not a valid string):%s quorum", fdb, what);
        return;
    }
    if (!ddc__facility_name(t, fdb))
        ddc__add(t, "%p", fdb);
    ddc__add(t, ":%s quorum", what);
}

/* Event numbers of a partition's 252-bit event mask, runs of three or more
   as "a-b".  Stops 10 bytes short of the caller's buffer. */
void ddc__fmt_evt_array(ddc__txt_t *t, const void *a, const char *)
{
    const uint8_t *bytes = (const uint8_t *)a;
    // Bit n is in byte n / 8, lowest bit first: event 10 is bit 2 of byte 1. The 252 bits lie
    // within the 32 bytes entered for this type in ddc__specials.
    auto bit = [bytes](int n) { return (bytes[n / 8] >> (n % 8)) & 1; };
    bool first = true;
    for (int n = 0; n < 252; n++) {
        if (!bit(n))
            continue;
        // Extends the run to its last set bit. Bits 3, 4, 7, 8 and 9 give "3,4,7-9".
        int last = n;
        while (last + 1 < 252 && bit(last + 1))
            last++;
        // The longest piece is a comma and two three-digit numbers with a dash, 8 characters, so a
        // margin of 10 keeps the next piece and its terminator inside the caller's buffer and no
        // number is cut in half.
        if (t->len + 10 >= t->limit)
            break;
        if (!first)
            ddc__add(t, ",");
        if (last == n)
            ddc__add(t, "%d", n);
        else if (last == n + 1)
            ddc__add(t, "%d,%d", n, last);
        else
            ddc__add(t, "%d-%d", n, last);
        first = false;
        // Continues behind the run; the loop's own increment then steps to the first bit after it.
        n = last;
    }
}

void ddc__fmt_elapsed(ddc__txt_t *t, const void *a, const char *) { ddc__add(t, "%d", (int32_t)ddc__u32(a)); }

void ddc__fmt_node_id(ddc__txt_t *t, const void *a, const char *n)
{
    /* the node name needs the kernel's name service, which registers a
       formatter for these types; without one, the address */
    ddc__any(t, a, n);
}

// The common shape of the built-in forms: a is the address of the value and is not null, because
// ddc__special handles null before the call.
typedef void (*ddc__fmt_fn_t)(ddc__txt_t *t, const void *a, const char *type_name);
struct ddc__special_t {
    const char *type_name;
    ddc__fmt_fn_t full;   /* live form */
    ddc__fmt_fn_t dump;   /* dump form, nullptr: "%p:%s" */
    // Zero is used for forms that find their fields through the dictionary or read nothing at the
    // address, so the size test in ddc__special does not reject them.
    uint32_t reads;       /* bytes the form reads at the address */
};

// A form may be entered for the dump only if it reads just the bytes of the value itself. Forms
// that follow pointers to other blocks have nullptr there, which makes ddc__special print address
// and type.
constexpr ddc__special_t ddc__specials[] = {
    {"env_elapsed_time_s_t", ddc__fmt_elapsed, ddc__fmt_elapsed, 4},
    {"env_elapsed_time_t", ddc__fmt_elapsed, ddc__fmt_elapsed, 4},
    {"crm_zeb_tid_t", ddc__fmt_tid, ddc__fmt_tid, 28},
    {"zeb_tid_t", ddc__fmt_tid, ddc__fmt_tid, 28},
    {"tim_timblk_t", ddc__fmt_timblk, ddc__fmt_timblk_short, 8},
    {"ncf_ndb_t", ddc__fmt_ndb, nullptr, 0},
    {"ncf_fdb_t", ddc__fmt_fdb, nullptr, 0},
    {"ncf_fac_t", ddc__fmt_fac, nullptr, 0},
    {"rsc_krid_t", ddc__fmt_s32, ddc__fmt_s32, 4},
    {"ncf_adr_t", ddc__fmt_node_id, nullptr, 0},
    {"knl_net_full_id_t", ddc__fmt_node_id, nullptr, 0},
    {"zeb_ope_flag_t", ddc__fmt_u32, ddc__fmt_u32, 4},
    {"zeb_channel_t", ddc__fmt_u32, ddc__fmt_u32, 4},
    {"zeb_uns_32_t", ddc__fmt_u32, ddc__fmt_u32, 4},
    {"jnl_ticket_t", ddc__fmt_u32, ddc__fmt_u32, 4},
    {"knl_pid_t", ddc__fmt_u32, ddc__fmt_u32, 4},
    {"rsc_tpsb_t", ddc__fmt_tpsb, nullptr, 0},
    {"rsc_bpsb_t", ddc__fmt_bpsb, nullptr, 0},
    {"jnl_channel_t", ddc__fmt_pointer_value, nullptr, 8},
    {"cif_ctr_coll_t", ddc__fmt_ctr_coll, nullptr, 0},
    {"cif_ctr_host_t", ddc__fmt_ctr_host, nullptr, 0},
    {"quo_qri_t", ddc__fmt_qri, nullptr, 0},
    {"size_t", ddc__fmt_size, ddc__fmt_size, 8},
    {"zeb_bool_t", ddc__fmt_bool, ddc__fmt_bool, 4},
    {"zeb_sgn_32_t", ddc__fmt_s32, ddc__fmt_s32, 4},
    {"zeb_sgn_16_t", ddc__fmt_s16, ddc__fmt_s16, 2},
    {"zeb_uns_16_t", ddc__fmt_u16, ddc__fmt_u16, 2},
    {"rsc_evt_array_t", ddc__fmt_evt_array, nullptr, 32},
};

// Also used by ddc__nested_struct, so adding a type to the table stops ddc_print_record from
// expanding it field by field.
const ddc__special_t *ddc__find_special(const char *type_name)
{
    for (const auto &s : ddc__specials)
        if (std::strcmp(s.type_name, type_name) == 0)
            return &s;
    return nullptr;
}

// Chooses the text of a named type in a fixed order: null, untranslated identities during an
// audit, a registered formatter, the built-in table, and last the address with the type name. A
// registered formatter therefore overrides a built-in form.
void ddc__special(ddc__txt_t *t, const void *a, const char *type_name, int full)
{
    if (a == nullptr) {
        ddc__add(t, full ? "(nil)" : "(null)");
        return;
    }
    /* while the audit prints allocations, identities are not translated */
    if (ddc_g_address_check != nullptr &&
        (std::strcmp(type_name, "ncf_adr_t") == 0 || std::strcmp(type_name, "knl_net_full_id_t") == 0)) {
        ddc__any(t, a, type_name);
        return;
    }
    ddc_text_formatter_t ext = ddc__find_formatter(type_name);
    if (ext != nullptr) {
        // The formatter writes straight into the rest of the work area. The last byte is then
        // forced to NUL so that strlen stays inside the array, and len is brought up to date from
        // what was written.
        ext(a, full, t->buf + t->len, sizeof(t->buf) - t->len);
        t->buf[sizeof(t->buf) - 1] = '\0';
        t->len += std::strlen(t->buf + t->len);
        return;
    }
    const ddc__special_t *s = ddc__find_special(type_name);
    ddc__fmt_fn_t fn = s == nullptr ? nullptr : full ? s->full : s->dump;
    /* a descriptor may name the type for a field too small for its form */
    if (s != nullptr && s->reads > ddc_named_type_size(type_name))
        fn = nullptr;
    if (fn != nullptr)
        fn(t, a, type_name);
    else
        ddc__any(t, a, type_name);
}

/* A registered enumeration or flag set: its member list and, for a flag
   set, its bit count. */
enum ddc__ek_t { ddc_ek_other, ddc_ek_enum, ddc_ek_flags };
// Parses the descriptor as a single piece. The member list returned is a view into the descriptor
// and is not terminated at mlen, so it must be copied before use as a string. The outputs are for
// use with the enum and flag results.
ddc__ek_t ddc__enum_kind(const char *descriptor, const char **members, size_t *mlen, uint32_t *bits)
{
    if (descriptor == nullptr)
        return ddc_ek_other;
    uint32_t len = (uint32_t)std::strlen(descriptor), pos = 0;
    ddc_piece_t p;
    // Text left over after the first piece means a structure with more fields, and a pointer to an
    // enumeration is not itself one; both count as other.
    if (len == 0 || !zeb_sts_ok(ddc_parse_piece(descriptor, len, &pos, &p)) || pos != len || p.is_ptr)
        return ddc_ek_other;
    *members = p.type_text;
    *mlen = p.type_len;
    *bits = p.count;
    if (p.kind == DDC_DTYPE_E)
        return ddc_ek_enum;
    if (p.kind == DDC_DTYPE_FL)
        return ddc_ek_flags;
    return ddc_ek_other;
}

// Appends the text of one field. v is the address of the value, which for pointer kinds is the
// address of the stored pointer. With full at zero, stored pointers are printed but not followed.
void ddc__convert(ddc__txt_t *t, const char *type, uint32_t kind, uint32_t count, const void *v, int full)
{
    const char *cv = (const char *)v;
    /* an empty array has no value to show */
    if (count == 0 && kind < DDC_DTYPE_COUNT)
        return;
    switch (kind) {
    case DDC_DTYPE_UL: {
        // Seven words are shown in hex, the same count and base as in ddc__fmt_tid.
        bool hex = count == 7;
        if (hex)
            ddc__add(t, "(hex)");
        for (uint32_t i = 0; i < count; i++) {
            // Longer arrays show their first eight elements: with 12 elements the text ends in ",.
            // . ." after the eighth, while exactly eight print without the mark.
            if (i == 8) {
                ddc__add(t, ",. . .");
                break;
            }
            ddc__add(t, hex ? "%s%x" : "%s%u", i > 0 ? "," : "", ddc__u32(cv + 4 * i));
        }
        break;
    }
    case DDC_DTYPE_UB: ddc__add(t, "%u", (unsigned)*(const uint8_t *)v); break;
    case DDC_DTYPE_SB: ddc__add(t, "%i", (int)*(const int8_t *)v); break;
    case DDC_DTYPE_SL: ddc__add(t, "%i", (int32_t)ddc__u32(v)); break;
    case DDC_DTYPE_UW: {
        uint16_t w;
        std::memcpy(&w, v, sizeof(w));
        ddc__add(t, "%u", (unsigned)w);
        break;
    }
    case DDC_DTYPE_SW: {
        int16_t w;
        std::memcpy(&w, v, sizeof(w));
        ddc__add(t, "%i", (int)w);
        break;
    }
    // The precision bounds the read, so the array needs no terminator; printing stops at the first
    // NUL if there is one.
    case DDC_DTYPE_C: ddc__add(t, "%.*s", (int)(count < DDC_MAX_TEXT ? count : DDC_MAX_TEXT), cv); break;
    case DDC_DTYPE_B: ddc__add(t, "%s", ddc__u32(v) != 0 ? "yes" : "no"); break;
    case DDC_DTYPE_T: {
        uint32_t secs = ddc__u32(v);
        // A time of zero prints as "0" instead of a date in 1970.
        if (secs == 0)
            ddc__add(t, "0");
        else
            ddc__local_time(t, secs, "%d-%b-%Y %H:%M:%S");
        break;
    }
    case DDC_DTYPE_E: ddc__enum_text(t, type, ddc__u32(v)); break;
    case DDC_DTYPE_FL: ddc__flag_text(t, type, count, v); break;
    case DDC_DTYPE_O: {
        // A named type may turn out to be an enumeration or flag set registered under that name;
        // its members then come from the registered descriptor. An unregistered name gives
        // ddc_ek_other and goes to ddc__special.
        const ddc_dsdef_t *def = ddc_find_dsdef_by_name(type);
        const char *members;
        size_t mlen;
        uint32_t bits;
        char list[DDC_MAX_TEXT + 1];
        switch (ddc__enum_kind(def != nullptr ? def->ds_descriptor : nullptr, &members, &mlen, &bits)) {
        case ddc_ek_enum:
            ddc_copy_view(list, members, (uint32_t)mlen);
            ddc__enum_text(t, list, ddc__u32(v));
            break;
        case ddc_ek_flags:
            ddc_copy_view(list, members, (uint32_t)mlen);
            ddc__flag_text(t, list, bits, v);
            break;
        case ddc_ek_other: ddc__special(t, v, type, full); break;
        }
        break;
    }
    case DDC_DTYPE_FN: ddc__add(t, "function not supported"); break;
    case DDC_DTYPE_UC:
        // An element adds at most four characters, a comma and three digits, so the text ends soon
        // after the bound is reached.
        for (uint32_t i = 0; i < count && t->len < 2043; i++)
            ddc__add(t, "%s%u", i > 0 ? "," : "", (unsigned)(uint8_t)cv[i]);
        break;
    case DDC_DTYPE_PTR: {
        // The stored pointer itself is handed to ddc__special, whereas the DDC_DTYPE_O case passes
        // the address of the field. The same form thus describes the target here and the embedded
        // value there.
        const void *p = ddc__ptr(v);
        if (!full)
            ddc__add(t, type[0] != '\0' ? "%p:%s" : "%p", p, type);
        else if (p != nullptr && type[0] == '\0')
            ddc__add(t, "%p", p);
        else
            ddc__special(t, p, type, full);
        break;
    }
    case DDC_DTYPE_CSTR: {
        const char *s = (const char *)ddc__ptr(v);
        // The order matters: null first, then the dump form, whose address must not be read, then
        // the address check, and only then the string, limited to DDC_MAX_TEXT characters.
        if (s == nullptr)
            ddc__add(t, "(null)");
        else if (!full)
            ddc__add(t, "%p", (const void *)s);
        else if (!ddc__address_ok(s))
            ddc__add(t, "%p (string's address not returned by RDM)", (const void *)s);
        else
            ddc__add(t, "%.*s", DDC_MAX_TEXT, s);
        break;
    }
    case DDC_DTYPE_SQ: {
        int64_t q;
        std::memcpy(&q, v, sizeof(q));
        ddc__add(t, "%" PRId64, q);
        break;
    }
    case DDC_DTYPE_UQ: {
        uint64_t q;
        std::memcpy(&q, v, sizeof(q));
        ddc__add(t, "%" PRIu64, q);
        break;
    }
    default: {
        char text[128];
        knl_snprintf(text, sizeof(text), "Invalid field type - expected DDC_DTYPE_nnn, received %u", kind);
        KNL_BUGCHECK(text);
        break;
    }
    }
}

/* ---- record printing ---- */

struct ddc__print_t {
    ddc_line_writer_t writer;
    void *user;
    // The path to the current structure, such as "outer.list[2].", put in front of each field
    // name.
    char prefix[DDC_MAX_TEXT + 1];
    // Counts the structures being expanded, so that nesting, or a type that contains itself, ends.
    uint32_t depth;
};

/* Records printed field by field: registered structures that are neither
   enumerations, flag sets nor types with a text form of their own. */
const ddc_dsdef_t *ddc__nested_struct(const char *type)
{
    const ddc_dsdef_t *def = ddc_find_dsdef_by_name(type);
    // Types with their own text form are excluded first, which keeps them on one line instead of
    // spreading out their fields.
    if (def == nullptr || ddc__find_special(type) != nullptr || ddc__find_formatter(type) != nullptr)
        return nullptr;
    const char *m;
    size_t ml;
    uint32_t bits;
    if (ddc__enum_kind(def->ds_descriptor, &m, &ml, &bits) != ddc_ek_other)
        return nullptr;
    return def;
}

void ddc__print_cb(const char *name, uint32_t kind, const char *type, uint32_t count, ddc_offset_t *offset,
                   void *user)
{
    auto *pr = (ddc__print_t *)user;
    // Remembers where this level's path ends; names of nested structures are written from there
    // and cut off again afterwards.
    size_t plen = std::strlen(pr->prefix);
    // From depth 8 on, a structure is no longer expanded and goes through the value conversion
    // like any other field.
    const ddc_dsdef_t *nested = kind == DDC_DTYPE_O && pr->depth < 8 ? ddc__nested_struct(type) : nullptr;
    if (nested != nullptr) {
        for (uint32_t i = 0; i < count; i++) {
            if (count == 1)
                std::snprintf(pr->prefix + plen, sizeof(pr->prefix) - plen, "%s.", name);
            else
                std::snprintf(pr->prefix + plen, sizeof(pr->prefix) - plen, "%s[%u].", name, i);
            // Array elements lie ds_size bytes apart: with a size of 24, element 2 starts 48 bytes
            // after the field. The callback then runs again for the fields of that element.
            ddc_offset_t off = *offset + (ddc_offset_t)i * nested->ds_size;
            pr->depth++;
            // Registered descriptors were checked when registered; a print
            // shows what it can.
            (void)ddc_find_fields_ext(nested->ds_descriptor, &off, "*", ddc__print_cb, pr, 1);
            pr->depth--;
        }
        // Without this the siblings that follow would be printed under the nested structure's
        // path.
        pr->prefix[plen] = '\0';
        return;
    }
    char value[DDC_TEXT_WORK_SIZE];
    // A value too long for the line comes back cut and marked as such.
    (void)ddc_convert_2_text_ex(type, kind, count, (const void *)*offset, value, sizeof(value), 1);
    // The line is passed without a newline and lives on this stack frame, so a writer that wants
    // to keep it must copy it.
    char line[2 * DDC_TEXT_WORK_SIZE + 4];
    std::snprintf(line, sizeof(line), "%s%s: %s", pr->prefix, name, value);
    pr->writer(line, pr->user);
}

} // namespace

// Registers, replaces or, with a null fn, removes the formatter of a type. Removing one that is
// not registered succeeds too.
zeb_status_t ddc_set_text_formatter(const char *type_name, ddc_text_formatter_t fn)
{
    if (type_name == nullptr)
        return ZEB_STS_INVARGPTR;
    // The whole table is searched for the name before a free slot is taken; otherwise a slot freed
    // earlier could receive a second entry for the same type.
    for (auto &f : ddc__formatters) {
        if (f.type_name != nullptr && std::strcmp(f.type_name, type_name) == 0) {
            f.fn = fn;
            if (fn == nullptr)
                f.type_name = nullptr;
            return ZEB_STS_OK;
        }
    }
    if (fn == nullptr)
        return ZEB_STS_OK;
    for (auto &f : ddc__formatters) {
        if (f.type_name == nullptr) {
            f.type_name = type_name;
            f.fn = fn;
            return ZEB_STS_OK;
        }
    }
    // Reached when the name is new and all 32 slots are taken; the table is unchanged.
    return ZEB_STS_OVERFLOW;
}

// Installing a check also makes ddc__special print the two node identity types as plain addresses.
// Passing null ends both effects.
void ddc_set_address_check(ddc_address_check_t fn)
{
    ddc_g_address_check = fn;
}

// Builds the text in a local work area and copies it to the caller, so that the length is known
// before deciding whether the result must be marked as cut. A null value gives "(null)", and a
// null type name is treated as empty.
zeb_status_t ddc_convert_2_text_ex(const char *type_text, uint32_t kind, uint32_t count, const void *value,
                                   char *buf, size_t len, int full)
{
    if (buf == nullptr || len == 0) {
        char text[128];
        knl_snprintf(text, sizeof(text), "died_doing(%.31s) %s", "ddc_convert_2_text_ex",
                     "buffer of 0 bytes");
        KNL_BUGCHECK(text);
        return ZEB_STS_INVBUFLEN;
    }
    ddc__txt_t t;
    t.len = 0;
    t.buf[0] = '\0';
    // Known to the formatters in advance, so that one such as ddc__fmt_evt_array can stop at a
    // whole element.
    t.limit = len < sizeof(t.buf) ? len : sizeof(t.buf);
    if (value == nullptr)
        ddc__add(&t, "(null)");
    else
        ddc__convert(&t, type_text != nullptr ? type_text : "", kind, count, value, full);

    // The comparison counts the terminator: 9 characters need a buffer of 10.
    if (t.len + 1 <= len) {
        std::memcpy(buf, t.buf, t.len + 1);
        return ZEB_STS_OK;
    }
    static const char cut[] = "...[truncated]";
    // The marker takes 15 bytes with its terminator. A buffer of 20 gets the first 5 characters
    // followed by the marker; one of 2 to 14 bytes gets "?", and one of a single byte an empty
    // string.
    if (len >= sizeof(cut)) {
        std::memcpy(buf, t.buf, len - sizeof(cut));
        std::memcpy(buf + len - sizeof(cut), cut, sizeof(cut));
    } else if (len >= 2) {
        buf[0] = '?';
        buf[1] = '\0';
    } else {
        buf[0] = '\0';
    }
    return ZEB_STS_TRUNCATED;
}

// The live form, which follows pointers; text for values out of a dump has to be requested through
// ddc_convert_2_text_ex with full at 0.
zeb_status_t ddc_convert_2_text(const char *type_text, uint32_t kind, uint32_t count, const void *value,
                                char *buf, size_t len)
{
    return ddc_convert_2_text_ex(type_text, kind, count, value, buf, len, 1);
}

// Walks the record's descriptor and hands the writer a line per printed field. The pattern applies
// to the record's own fields; structures found inside it are expanded with "*". The record must be
// readable memory of this process, since the live form is used.
zeb_status_t ddc_print_record(int32_t dtype, const void *record, const char *wild, ddc_line_writer_t writer,
                              void *user)
{
    const char *d = ddc_dtype_descriptor(dtype);
    if (d == nullptr)
        return ZEB_STS_OBJUNKNOWN;
    if (record == nullptr || writer == nullptr)
        return ZEB_STS_INVARGPTR;
    ddc__print_t pr;
    pr.writer = writer;
    pr.user = user;
    pr.prefix[0] = '\0';
    pr.depth = 0;
    // Starting at the record's address makes the offsets given to the callback usable as
    // addresses.
    ddc_offset_t off = (ddc_offset_t)record;
    return ddc_find_fields_ext(d, &off, wild, ddc__print_cb, &pr, 1);
}

namespace {

struct ddc__align_prog_t {
    const char *wild;
    ddc_line_writer_t writer;
    void *user;
    // Set once the opening lines of the generated program are out; it also tells
    // ddc_print_alignment_program whether a closing brace is due.
    bool head;
};

// Formats one line of generated source, cut to the local buffer, and passes it on at once.
// Newlines are part of the formats here, unlike in the record lines.
__attribute__((format(printf, 2, 3))) void ddc__line(ddc__align_prog_t *ap, const char *fmt, ...)
{
    char line[DDC_MAX_TEXT + 64];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    ap->writer(line, ap->user);
}

void ddc__align_prog_cb(int32_t, const ddc_dsdef_t *def, void *user)
{
    auto *ap = (ddc__align_prog_t *)user;
    if (!ddc_match_wild(def->ds_name, ap->wild))
        return;
    // Written at the first matching type instead of up front, so that a pattern matching nothing
    // produces no output.
    if (!ap->head) {
        /* offsetof, not a pointer cast: the program must build for LP64 */
        ddc__line(ap, "#include <stdio.h>\n");
        ddc__line(ap, "#include <stddef.h>\n");
        ddc__line(ap, "#include \"env_all.h\"\n");
        ddc__line(ap, "#define BYTE_ALIGNMENT(atype,afield)\t(zeb_sgn_32_t)offsetof(atype, afield)\n");
        ddc__line(ap, "int main (void)\n");
        ddc__line(ap, "{\n");
        ap->head = true;
    }
    // The alignment worked out by the dictionary, which the generated program compares with the
    // compiler's.
    int align = (int)ddc__find_required_alignment(def->ds_name);
    int size = (int)def->ds_size;
    ddc__line(ap, " \n");
    ddc__line(ap, "/* %d [%d]\t%s\t*/\n", align, size, def->ds_name);
    ddc__line(ap, "       {\n");
    // With a one-byte member in front, the offset of sbs equals the alignment the compiler gives
    // the type. For a type aligned to 8 the offset is 8, and a dictionary value of 8 gives a
    // difference of 0.
    ddc__line(ap, "            typedef struct {\n");
    ddc__line(ap, "                zeb_uns_8_t     achar ;\n");
    ddc__line(ap, "                %s\t         sbs ;\n", def->ds_name);
    ddc__line(ap, "            } fred_t ;\n");
    ddc__line(ap, "\n");
    ddc__line(ap, "            printf (\n");
    // The doubled percent signs leave "%d" in the generated source for its own printf, while the
    // type name is filled in now.
    ddc__line(ap, "    \t\t\"Alignment of %s is %%d (diff: %%d)\\n\",\n", def->ds_name);
    ddc__line(ap, "    \t\tBYTE_ALIGNMENT(fred_t, sbs),\n");
    ddc__line(ap, "    \t\t%d - BYTE_ALIGNMENT(fred_t, sbs) /* size=%d */ \n", align, size);
    ddc__line(ap, "    \t\t) ;\n");
    ddc__line(ap, "       }\n");
}

} // namespace

// Generates a C program for the types matching the pattern, where null means all types. Nothing is
// compiled or run here; the text goes to the writer.
void ddc_print_alignment_program(const char *wild, ddc_line_writer_t writer, void *user)
{
    if (writer == nullptr)
        return;
    ddc__align_prog_t ap = {wild != nullptr ? wild : "*", writer, user, false};
    ddc_for_each_dtype(ddc__align_prog_cb, &ap);
    // Closes main, which the callback opened with the first match.
    if (ap.head)
        writer("}\n", user);
}
