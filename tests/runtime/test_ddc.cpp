// Type dictionary: layouts against the compiler, look-ups, walks, values as
// text and bad descriptors.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "zeb/zeb_status.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Test types live in the slots of subsystem wow (29), which registers none.
constexpr int32_t T0 = DDC_DTYPE(env_sbs_wow, 0);

// Registers a type whose descriptor is one piece; the empty string ends the list of pieces. A
// single piece is used in place, as ReRegistrationReplacesAndPiecesJoin checks, so d must outlive
// the registration. The callers here pass literals.
void define(const char *name, int32_t dtype, uint32_t size, uint32_t align, const char *d)
{
    const char *pieces[] = {d, ""};
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", pieces);
}

// Copy of the arguments of one field callback. The strings are copied so that a test can look at
// them after the walk has ended.
struct seen_t {
    std::string name;
    uint32_t kind;
    std::string type;
    uint32_t count;
    ddc_offset_t offset;
};

// Field callback that appends to the vector passed as user. It reads the running offset but leaves
// it alone, so stepping over a nested record is left to the walker or to another callback.
void collect(const char *name, uint32_t kind, const char *type, uint32_t count, ddc_offset_t *off, void *user)
{
    static_cast<std::vector<seen_t> *>(user)->push_back({name, kind, type, count, *off});
}

// Walks a descriptor from offset 0, so that the recorded offsets are relative to the start of the
// record. The end offset includes the tail padding and also covers fields that the wildcard leaves
// out. With descend at 1 the walker steps over nested records itself.
std::vector<seen_t> walk(const char *d, ddc_offset_t *end = nullptr, int descend = 1, const char *wild = "*")
{
    std::vector<seen_t> v;
    ddc_offset_t off = 0;
    EXPECT_EQ(ddc_find_fields_ext(d, &off, wild, collect, &v, descend), ZEB_STS_OK) << d;
    if (end != nullptr)
        *end = off;
    return v;
}

// ---- layouts against real structs ----

struct ccmsg_t {
    uint16_t cc_bufsiz2, cc_cputyp;
    uint32_t cc_version, cc_bufsiz;
    uint8_t cc_attr, cc_arch;
};
// Small fields before larger ones force padding at several places. With 8-byte pointers the
// offsets are 0, 8, 16, 24, 32 and 36, and the size is 40.
struct mixed_t {
    uint8_t a;
    uint64_t q;
    uint16_t w;
    void *p;
    char c[3];
    int32_t l;
};
// Flags are kept in 32-bit words, so 40 of them need two words, 8 bytes. That puts sw at 32 and
// bytes at 40 when pointers have 8 bytes.
struct ptrs_t {
    char *s;
    uint8_t b;
    void (*fn)(void);
    uint32_t flags[2]; // 40 flag bits
    int16_t sw;
    uint8_t *bytes;
};
// Seven bytes of padding follow x, which gives 16 bytes aligned to 8. outer_t needs this alignment
// to place its array.
struct inner_t {
    uint8_t x;
    uint64_t y;
};
// The nested array starts at 8, takes 2 * 16 = 32 bytes and leaves z at 40. Tail padding brings
// the record to 48.
struct outer_t {
    uint8_t a;
    inner_t in[2];
    uint16_t z;
};
// Arrays are aligned like one element: bytes follows arr directly at 28 and ends at 33, then sq
// moves up to 40.
struct arrays_t {
    uint32_t arr[7];
    uint8_t bytes[5];
    int64_t sq;
    int8_t sb;
};
struct scalars_t {
    uint32_t e; // enumeration
    int32_t b;  // boolean
    uint32_t t; // time
    uint8_t u;
    uint32_t flags;
};
struct handle_t {
    uint32_t idx, check;
};
// The nested types here are known to the dictionary without a registration by this test. h lands
// at 4 and not at 8 because its alignment is that of its 32-bit members, and b follows it at 12.
struct builtins_t {
    uint8_t a;
    handle_t h;   // knl_net_handle_t: 8 bytes aligned 4
    uint8_t b;
    void *optr;   // rdm_optr_t: a pointer
    uint32_t tid[7];
};
// Alignment registered as 0 and computed: a record of an 8-byte field is
// aligned to 8, not stopped at 4.
struct wide_t {
    uint32_t a;
    uint64_t b;
};
// w belongs at offset 8 and d at 24. If the computed alignment of wide_t stopped at 4, w would
// land at 4 and the offsets would disagree.
struct holds_wide_t {
    uint8_t c;
    wide_t w;
    uint8_t d;
};

// Size, alignment and offsets are filled in with sizeof, alignof and offsetof, so the expected
// values come from the compiler and follow the platform. An align of 0 asks the registration to
// compute it.
struct layout_case_t {
    const char *name;
    int32_t dtype;
    uint32_t size, align;
    const char *descriptor;
    std::vector<size_t> offsets;
};

// Shared by the suite set-up, which registers each row, and LayoutsMatchTheCompiler, which checks
// each row. Later tests refer to these types by number, T0 + 1 to T0 + 10, so renumbering a row
// breaks them. A record that is nested in another stands before it. In a descriptor each field is
// a percent sign, an optional count, the kind, an optional type in parentheses, an optional star
// and the name.
std::vector<layout_case_t> layout_cases()
{
    return {
        {"wow_ccmsg_t", T0 + 1, sizeof(ccmsg_t), alignof(ccmsg_t),
         "%UWcc_bufsiz2%UWcc_cputyp%ULcc_version%ULcc_bufsiz%UCcc_attr%UCcc_arch",
         {offsetof(ccmsg_t, cc_bufsiz2), offsetof(ccmsg_t, cc_cputyp), offsetof(ccmsg_t, cc_version),
          offsetof(ccmsg_t, cc_bufsiz), offsetof(ccmsg_t, cc_attr), offsetof(ccmsg_t, cc_arch)}},
        {"wow_mixed_t", T0 + 2, sizeof(mixed_t), alignof(mixed_t), "%UBa%UQq%UWw%O(void)*p%3Cc%SLl",
         {offsetof(mixed_t, a), offsetof(mixed_t, q), offsetof(mixed_t, w), offsetof(mixed_t, p),
          offsetof(mixed_t, c), offsetof(mixed_t, l)}},
        {"wow_ptrs_t", T0 + 3, sizeof(ptrs_t), alignof(ptrs_t), "%C*s%UBb%FNfn%40FL(f0,f1)flags%SWsw%UC*bytes",
         {offsetof(ptrs_t, s), offsetof(ptrs_t, b), offsetof(ptrs_t, fn), offsetof(ptrs_t, flags),
          offsetof(ptrs_t, sw), offsetof(ptrs_t, bytes)}},
        {"wow_inner_t", T0 + 4, sizeof(inner_t), alignof(inner_t), "%UBx%UQy",
         {offsetof(inner_t, x), offsetof(inner_t, y)}},
        {"wow_outer_t", T0 + 5, sizeof(outer_t), alignof(outer_t), "%UBa%2O(wow_inner_t)in%UWz",
         {offsetof(outer_t, a), offsetof(outer_t, in), offsetof(outer_t, z)}},
        {"wow_arrays_t", T0 + 6, sizeof(arrays_t), alignof(arrays_t), "%7ULarr%5UBbytes%SQsq%SBsb",
         {offsetof(arrays_t, arr), offsetof(arrays_t, bytes), offsetof(arrays_t, sq), offsetof(arrays_t, sb)}},
        {"wow_scalars_t", T0 + 7, sizeof(scalars_t), alignof(scalars_t),
         "%E(red,green)e%Bb%Tt%UBu%3FL(x,y,z)flags",
         {offsetof(scalars_t, e), offsetof(scalars_t, b), offsetof(scalars_t, t), offsetof(scalars_t, u),
          offsetof(scalars_t, flags)}},
        {"wow_builtins_t", T0 + 8, sizeof(builtins_t), alignof(builtins_t),
         "%UBa%O(knl_net_handle_t)h%UBb%O(rdm_optr_t)optr%O(zeb_tid_t)tid",
         {offsetof(builtins_t, a), offsetof(builtins_t, h), offsetof(builtins_t, b), offsetof(builtins_t, optr),
          offsetof(builtins_t, tid)}},
        {"wow_wide_t", T0 + 9, sizeof(wide_t), 0, "%ULa%UQb", {offsetof(wide_t, a), offsetof(wide_t, b)}},
        {"wow_holds_wide_t", T0 + 10, sizeof(holds_wide_t), alignof(holds_wide_t), "%UBc%O(wow_wide_t)w%UBd",
         {offsetof(holds_wide_t, c), offsetof(holds_wide_t, w), offsetof(holds_wide_t, d)}},
    };
}

// The dictionary is state of the whole process, so the types registered once here stay for every
// test of the suite. Tests that register more take other slots, from T0 + 40 up, and T0 + 116 to
// T0 + 119 have to stay empty because several tests use them as unknown types.
class DdcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The dictionary has its own first call, made here before the types are registered.
        EXPECT_TRUE(zeb_sts_ok(ddc_first_call()));
        for (const auto &c : layout_cases())
            define(c.name, c.dtype, c.size, c.align, c.descriptor);
    }
};

// Gets each layout in three ways and compares them with the compiler: computed from the descriptor
// text, as offsets seen by a walk, and as stored with the registration. Nested type names are
// resolved through the dictionary, so the set-up must have registered them.
TEST_F(DdcTest, LayoutsMatchTheCompiler)
{
    for (const auto &c : layout_cases()) {
        SCOPED_TRACE(c.name);
        uint32_t size = 0, align = 0;
        ASSERT_EQ(ddc_descriptor_layout(c.descriptor, &size, &align), ZEB_STS_OK);
        ddc_offset_t end = 0;
        std::vector<seen_t> fields = walk(c.descriptor, &end);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(end, c.size);
        // Fatal on a different count, because the loop below indexes both lists with the same i.
        ASSERT_EQ(fields.size(), c.offsets.size());
        for (size_t i = 0; i < fields.size(); i++)
            EXPECT_EQ(fields[i].offset, c.offsets[i]) << fields[i].name;
        EXPECT_EQ(ddc_dtype_size(c.dtype), c.size);
        EXPECT_EQ(ddc_check_dtype(c.dtype), ZEB_STS_OK);
    }
    // alignments, the computed one included
    EXPECT_EQ(ddc_dtype_alignment(T0 + 2), alignof(mixed_t));
    // Registered with alignment 0, so the 8 can only come from the descriptor, whose widest field
    // is the 8-byte b.
    EXPECT_EQ(ddc_dtype_alignment(T0 + 9), alignof(wide_t));
    EXPECT_EQ(ddc_dtype_dsdef(T0 + 9)->ds_alignment, 8u); // stored back
    EXPECT_EQ(ddc_dtype_alignment(T0 + 8), alignof(builtins_t));
}

// The descriptor puts a at 0 and q at 8, which makes 16 bytes aligned to 8. The first registration
// has both numbers wrong, the second just the alignment, and the third agrees. All three go into
// the same slot, each replacing the one before.
TEST_F(DdcTest, CheckCatchesARegistrationThatDisagrees)
{
    define("wow_wrong_t", T0 + 40, 12, 4, "%UBa%UQq"); // really 16 aligned 8
    EXPECT_EQ(ddc_check_dtype(T0 + 40), ZEB_STS_INVDSDEF);
    define("wow_wrong_t", T0 + 40, 16, 4, "%UBa%UQq");
    EXPECT_EQ(ddc_check_dtype(T0 + 40), ZEB_STS_INVDSDEF);
    define("wow_wrong_t", T0 + 40, 16, 8, "%UBa%UQq");
    EXPECT_EQ(ddc_check_dtype(T0 + 40), ZEB_STS_OK);
    // An empty slot has its own status and is not reported as a mismatch.
    EXPECT_EQ(ddc_check_dtype(T0 + 119), ZEB_STS_OBJUNKNOWN);
}

// ---- pieces ----

TEST_F(DdcTest, PiecesUnpack)
{
    // Every descriptor in the table has exactly one field, so the callback must come once and the
    // end offset of the walk is the size of that field.
    struct row_t {
        const char *d;
        uint32_t kind, count;
        const char *type, *name;
        // Size of the whole field, the count included. 33 flags need two 32-bit words and give 8,
        // six pointers give 6 * 8 = 48 whatever they point to, and a record type that nobody
        // registered counts as 4 bytes.
        uint32_t size;
    } rows[] = {
        {"%ULcrm_qrm_queries_sent", DDC_DTYPE_UL, 1, "", "crm_qrm_queries_sent", 4},
        {"%80Cknlnet_n2id_last_cache_miss", DDC_DTYPE_C, 80, "", "knlnet_n2id_last_cache_miss", 80},
        {"%FL(init_compl)fac_status_bits", DDC_DTYPE_FL, 1, "init_compl", "fac_status_bits", 4},
        {"%33FL(a)x", DDC_DTYPE_FL, 33, "a", "x", 8},
        {"%UXa", DDC_DTYPE_UL, 1, "", "a", 4},     // second letter consumed
        {"%SZb", DDC_DTYPE_SL, 1, "", "b", 4},
        {"%FNf", DDC_DTYPE_FN, 1, "", "f", sizeof(void (*)(void))},
        {"%C*username", DDC_DTYPE_CSTR, 1, "", "username", 8},
        {"%UC*bufstart", DDC_DTYPE_CSTR, 1, "", "bufstart", 8},
        {"%UL*usr_ctxt", DDC_DTYPE_PTR, 1, "", "usr_ctxt", 8},
        {"%O(void)*l_self", DDC_DTYPE_PTR, 1, "void", "l_self", 8},
        {"%6O(wow_inner_t)*trace_q", DDC_DTYPE_PTR, 6, "wow_inner_t", "trace_q", 48},
        {"%65450UCnwb_pkts", DDC_DTYPE_UC, 65450, "", "nwb_pkts", 65450},
        {"%E(ncf_cdtreq,ncf_cdtgnt)int_subtyp", DDC_DTYPE_E, 1, "ncf_cdtreq,ncf_cdtgnt", "int_subtyp", 4},
        {"%7FL(initial,spare,curzeb,qm_tr,qm_be,started,markdel)fdb_status_bits", DDC_DTYPE_FL, 7,
         "initial,spare,curzeb,qm_tr,qm_be,started,markdel", "fdb_status_bits", 4},
        {"%O(knl_net_handle_t)h", DDC_DTYPE_O, 1, "knl_net_handle_t", "h", 8},
        {"%O(no_such_type_t)u", DDC_DTYPE_O, 1, "no_such_type_t", "u", 4},
        {"%2SQq", DDC_DTYPE_SQ, 2, "", "q", 16},
        {"E(env_net_disabled,env_net_enabled)", DDC_DTYPE_E, 1, "env_net_disabled,env_net_enabled", "", 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.d);
        ddc_offset_t end = 0;
        // The walk starts at 0, which is aligned for every kind, so no padding before the field
        // can hide a wrong size.
        std::vector<seen_t> f = walk(r.d, &end);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].kind, r.kind);
        EXPECT_EQ(f[0].count, r.count);
        EXPECT_EQ(f[0].type, r.type);
        EXPECT_EQ(f[0].name, r.name);
        EXPECT_EQ(end, r.size);
    }
}

// ---- look-ups ----

TEST_F(DdcTest, NamesAndNumbers)
{
    EXPECT_EQ(ddc_name_to_dtype("wow_ccmsg_t"), T0 + 1);
    EXPECT_EQ(ddc_name_to_dtype("wow_holds_wide_t"), T0 + 10);
    // Three ways to fail with the same answer: a known prefix without such a type, a prefix that
    // is no subsystem, and a null name.
    EXPECT_EQ(ddc_name_to_dtype("wow_nothing_t"), -1);
    EXPECT_EQ(ddc_name_to_dtype("qqq_not_a_subsystem_t"), -1);
    EXPECT_EQ(ddc_name_to_dtype(nullptr), -1);

    // Two look-ups differ for a number without a type: ddc_dtype_name returns a printable text,
    // ddc_find_dtype_name returns null. The rows take the numbers just outside both ends of the
    // table, -1 and DDC_MAX_DTYPES, and one far outside.
    struct { int32_t dtype; uint32_t size; const char *name, *found; bool descr; } rows[] = {
        {T0 + 1, 16, "wow_ccmsg_t", "wow_ccmsg_t", true},
        {T0 + 118, 0, "unknown dtype", nullptr, false}, // in range, empty
        {-1, 0, "unknown dtype", nullptr, false},
        {DDC_MAX_DTYPES, 0, "unknown dtype", nullptr, false},
        {100000, 0, "unknown dtype", nullptr, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.dtype);
        EXPECT_EQ(ddc_dtype_size(r.dtype), r.size);
        EXPECT_STREQ(ddc_dtype_name(r.dtype), r.name);
        // EXPECT_STREQ takes two null pointers as equal, which the rows with a null found rely on.
        EXPECT_STREQ(ddc_find_dtype_name(r.dtype), r.found);
        EXPECT_EQ(ddc_dtype_descriptor(r.dtype) != nullptr, r.descr);
        EXPECT_EQ(ddc_dtype_dsdef(r.dtype) != nullptr, r.descr);
    }
}

// A second registration in a slot replaces the first one completely, its name included, so the old
// name must no longer lead to the number.
TEST_F(DdcTest, ReRegistrationReplacesAndPiecesJoin)
{
    const char *one[] = {"%ULa%ULb", ""};
    ddc_define_ds("wow_twice_t", T0 + 50, 8, 4, 0, nullptr, "", one);
    EXPECT_EQ(ddc_dtype_descriptor(T0 + 50), one[0]); // used in place
    // The pieces break in the middle of a field code and between a code and its name. They can be
    // parsed only after they are joined, as a piece need not be a whole field.
    const char *three[] = {"%UB", "a%U", "Wb%ULc", ""};
    ddc_define_ds("wow_twice2_t", T0 + 50, 8, 4, 0, nullptr, "", three);
    EXPECT_STREQ(ddc_dtype_descriptor(T0 + 50), "%UBa%UWb%ULc");
    EXPECT_STREQ(ddc_dtype_name(T0 + 50), "wow_twice2_t");
    EXPECT_EQ(ddc_name_to_dtype("wow_twice_t"), -1); // the old name is gone
    EXPECT_EQ(ddc_name_to_dtype("wow_twice2_t"), T0 + 50);
    // a takes one byte, b is aligned to 2 and c to 4, so the joined text gives offsets 0, 2 and 4.
    std::vector<seen_t> f = walk(ddc_dtype_descriptor(T0 + 50));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].offset, 2u);
    EXPECT_EQ(f[2].offset, 4u);
}

TEST_F(DdcTest, WildcardSearchAndEnumeration)
{
    char name[64];
    std::vector<int32_t> found;
    // The search starts at the cursor and leaves it on the type it returns. The caller has to add
    // one before the next call, or the same type would be found again. At the end the result is
    // negative and the name buffer is emptied.
    for (int32_t cursor = 0;; cursor++) {
        int32_t d = ddc_find_dtype_wild("wow_*er_t", name, sizeof(name), &cursor);
        if (d < 0) {
            EXPECT_STREQ(name, "");
            break;
        }
        EXPECT_EQ(d, cursor);
        EXPECT_STREQ(name, ddc_dtype_name(d));
        found.push_back(d);
    }
    EXPECT_EQ(found, (std::vector<int32_t>{T0 + 4, T0 + 5})); // inner, outer
    int32_t cursor = 0;
    // Room for five characters and the terminator. The match is made on the full name, and just
    // the copy is shortened.
    char small[6];
    EXPECT_EQ(ddc_find_dtype_wild("wow_cc?sg_t", small, sizeof(small), &cursor), T0 + 1);
    EXPECT_STREQ(small, "wow_c"); // cut to the buffer
    // The search before left the cursor on its match, so it is set back to start from the
    // beginning.
    cursor = 0;
    // The two percent signs in the pattern stand for the two letters cc of wow_ccmsg_t.
    EXPECT_EQ(ddc_find_dtype_wild("wow_%%msg_t", name, sizeof(name), &cursor), T0 + 1);

    std::vector<int32_t> all;
    ddc_for_each_dtype([](int32_t d, const ddc_dsdef_t *, void *u) { static_cast<std::vector<int32_t> *>(u)->push_back(d); },
                       &all);
    // Strictly ascending numbers also mean that no type is reported twice.
    for (size_t i = 1; i < all.size(); i++)
        EXPECT_LT(all[i - 1], all[i]);
}

TEST_F(DdcTest, BuiltinTypes)
{
    // An unknown name does not give null but the entry of zeb_sgn_32_t, 4 bytes aligned to 4. That
    // fits the 4 bytes that PiecesUnpack expects for a field of an unregistered type.
    struct { const char *name, *found; uint32_t size, align; } rows[] = {
        {"knl_net_handle_t", "knl_net_handle_t", 8, 4},
        {"ncf_adr_t", "ncf_adr_t", 80, 2},
        {"zeb_tid_t", "zeb_tid_t", 28, 4},
        {"rdm_optr_t", "rdm_optr_t", 8, 8},
        {"ddc_marshal_operation_t", "ddc_marshal_operation_t", sizeof(ddc_marshal_operation_t), 8},
        {"zeb_usrhdl_t", "zeb_usrhdl_t", 4, 4},
        {"zeb_uns_16_t", "zeb_uns_16_t", 2, 2}, // basic types have their own sizes
        {"zeb_uns_8_t", "zeb_uns_8_t", 1, 1},
        {"size_t", "size_t", 8, 8},
        {"nothing_t", "zeb_sgn_32_t", 4, 4},
    };
    for (const auto &r : rows) {
        const ddc_builtin_type_t *b = ddc_find_builtin_type(r.name);
        EXPECT_STREQ(b->type_name, r.found);
        EXPECT_EQ(b->type_size, r.size) << r.name;
        EXPECT_EQ(b->type_alignment, r.align) << r.name;
    }
}

// ---- walks ----

TEST_F(DdcTest, WalkOfTheHandshakeRecord)
{
    const char *d = ddc_dtype_descriptor(T0 + 1);
    ddc_offset_t end = 0;
    // The fields end at 12 + 1 + 1 = 14, and the record alignment of 4 rounds the end offset up to
    // 16.
    std::vector<seen_t> f = walk(d, &end);
    std::vector<ddc_offset_t> offs;
    for (auto &s : f)
        offs.push_back(s.offset);
    EXPECT_EQ(offs, (std::vector<ddc_offset_t>{0, 2, 4, 8, 12, 13}));
    EXPECT_EQ(end, 16u);
    // nothing matches: the offset still covers the record
    EXPECT_TRUE(walk(d, &end, 0, "nomatch*").empty());
    EXPECT_EQ(end, 16u);
    // a base address instead of 0
    std::vector<seen_t> v;
    // The running offset may start at an address, and the callbacks then get addresses of fields.
    // The pattern picks cc_bufsiz2 at 0 and cc_bufsiz at 8, while the end moves by the full 16
    // bytes.
    ddc_offset_t off = 0x1000;
    EXPECT_TRUE(zeb_sts_ok(ddc_find_fields(d, &off, "cc_?uf*", collect, &v)));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].offset, 0x1000u);
    EXPECT_EQ(v[1].offset, 0x1008u);
    EXPECT_EQ(off, 0x1010u);
}

// A callback in the style of record conversion: it walks into nested
// records itself and advances the running offset.
void descend_cb(const char *, uint32_t kind, const char *type, uint32_t count, ddc_offset_t *off, void *user)
{
    // Simple fields need nothing here, since the walker has stepped over them itself.
    if (kind != DDC_DTYPE_O)
        return;
    int32_t dt = ddc_name_to_dtype(type);
    // One walk for each array element, all sharing the running offset. Each walk ends after the
    // element's tail padding, so for outer_t the offset goes from 8 to 24 and then to 40, where
    // the outer walk goes on with z.
    for (uint32_t i = 0; i < count; i++)
        EXPECT_TRUE(zeb_sts_ok(ddc_find_fields(ddc_dtype_descriptor(dt), off, "*", collect, user)));
}

TEST_F(DdcTest, NestedRecordsAndTheDescendFlag)
{
    // With descend at 0 the walker aligns for the nested field but does not step over it: a ends
    // at 1, the offset moves to 8, z takes 8 and 9, and rounding up to 8 gives 16. That is 48 less
    // the 32 bytes of the array. A callback used in this mode must advance the offset itself.
    const char *d = ddc_dtype_descriptor(T0 + 5); // %UBa%2O(wow_inner_t)in%UWz
    ddc_offset_t off = 0;
    EXPECT_TRUE(zeb_sts_ok(ddc_find_fields_ext(d, &off, "*", [](const char *, uint32_t, const char *, uint32_t, ddc_offset_t *, void *) {},
                        nullptr, 0)));
    EXPECT_EQ(off, sizeof(outer_t) - sizeof(inner_t[2])); // short by the nested field
    off = 0;
    EXPECT_TRUE(zeb_sts_ok(ddc_find_fields_ext(d, &off, "*", [](const char *, uint32_t, const char *, uint32_t, ddc_offset_t *, void *) {},
                        nullptr, 1)));
    EXPECT_EQ(off, sizeof(outer_t));

    std::vector<seen_t> inner;
    off = 0;
    // ddc_find_fields leaves nested records to the callback. descend_cb passes on just the nested
    // fields, so a and z are missing from the list, and the total comes out right because the
    // callback moved the offset.
    EXPECT_TRUE(zeb_sts_ok(ddc_find_fields(d, &off, "*", descend_cb, &inner)));
    EXPECT_EQ(off, sizeof(outer_t));
    // Two fields in each of two elements, at 8, 16, 24 and 32.
    ASSERT_EQ(inner.size(), 4u);
    EXPECT_EQ(inner[0].offset, offsetof(outer_t, in[0].x));
    EXPECT_EQ(inner[1].offset, offsetof(outer_t, in[0].y));
    EXPECT_EQ(inner[2].offset, offsetof(outer_t, in[1].x));
    EXPECT_EQ(inner[3].offset, offsetof(outer_t, in[1].y));
}

TEST_F(DdcTest, FieldsByNameOrder)
{
    // This walk uses the stored field table, which is sorted by name, and not the descriptor text.
    // Field order therefore differs from memory order, while every field keeps its real offset.
    std::vector<seen_t> v;
    // 100 is no multiple of 8, so the results hold only if the base is added to the stored offsets
    // and is not aligned itself: p is expected at 100 + 24 = 124.
    ddc_offset_t off = 100;
    EXPECT_EQ(ddc_for_each_field(T0 + 2, &off, "*", collect, &v), ZEB_STS_OK);
    EXPECT_EQ(off, 100 + sizeof(mixed_t));
    std::vector<std::string> names;
    for (auto &s : v)
        names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "l", "p", "q", "w"}));
    EXPECT_EQ(v[3].offset, 100 + offsetof(mixed_t, p));
    EXPECT_EQ(v[3].kind, DDC_DTYPE_PTR);
    EXPECT_EQ(v[3].type, "void");
    EXPECT_EQ(v[1].count, 3u);

    const ddc_dsdef_t *def = ddc_dtype_dsdef(T0 + 2);
    // Fatal because the lines below index the table up to 5.
    ASSERT_EQ(def->ds_nfields, 6u);
    EXPECT_STREQ(def->ds_fields[5].fld_name, "w");
    EXPECT_STREQ(def->ds_fields[5].fld_type, "zeb_uns_16_t");
    EXPECT_EQ(def->ds_fields[3].fld_is_ptr, 1u);
    EXPECT_EQ(def->ds_fields[3].fld_size, 8u);

    v.clear();
    off = 0;
    // The other fields get no callback, yet the offset still moves past the whole record, to 20.
    EXPECT_EQ(ddc_for_named_field(T0 + 7, &off, "flags", collect, &v), ZEB_STS_OK);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].offset, offsetof(scalars_t, flags));
    EXPECT_EQ(v[0].type, "x,y,z");
    EXPECT_EQ(off, sizeof(scalars_t));
    v.clear();
    off = 0;
    // The name has to match in full; a mere beginning finds nothing. That is no error: the status
    // stays good and the offset moves as for a hit.
    EXPECT_EQ(ddc_for_named_field(T0 + 7, &off, "flag", collect, &v), ZEB_STS_OK);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(off, sizeof(scalars_t));
    EXPECT_EQ(ddc_for_each_field(T0 + 117, &off, "*", collect, &v), ZEB_STS_OBJUNKNOWN);
}

TEST_F(DdcTest, PackedSizeOfAMessageFormat)
{
    // Message formats are packed, so the sizes are added without alignment: 4 + 2 + 5 = 11, and
    // the handshake record gives 14 where its structure has 16. Flags, nested records, pointers
    // and functions are not allowed in a message. They add nothing, but fields after them still
    // count: 4 + 1 = 5 in the first failing row.
    struct { const char *d; zeb_status_t sts; uint32_t size; } rows[] = {
        {"%ULa%UWb%5Cc", ZEB_STS_OK, 11},
        {"%UWcc_bufsiz2%UWcc_cputyp%ULcc_version%ULcc_bufsiz%UCcc_attr%UCcc_arch", ZEB_STS_OK, 14},
        {"%2SQa%UBb", ZEB_STS_OK, 17},
        {"%ULa%5FL(x)f%UBb", ZEB_STS_INVMSGFMT, 5},
        {"%ULa%O(zeb_tid_t)t", ZEB_STS_INVMSGFMT, 4},
        {"%C*s%UWw", ZEB_STS_INVMSGFMT, 2},
        {"%FNf", ZEB_STS_INVMSGFMT, 0},
        {"%ULa%E", ZEB_STS_INVMSGFMT, 4},
        {"", ZEB_STS_OK, 0},
    };
    for (const auto &r : rows) {
        // Starts with a value that no row expects, so that a size of 0 shows the function wrote
        // it.
        uint32_t size = 99;
        EXPECT_EQ(ddc_descriptor_size(r.d, &size), r.sts) << r.d;
        EXPECT_EQ(size, r.size) << r.d;
    }
}

// ---- bad descriptors from outside ----

TEST_F(DdcTest, MalformedDescriptorsGetAStatusAndNoCallback)
{
    // The two long strings go beyond what the parser accepts for a name and for a type. They are
    // kept in variables because the table below holds pointers into them.
    std::string long_name = "%UL" + std::string(3000, 'n');
    std::string long_type = "%O(" + std::string(2100, 't') + ")x";
    // The rows with large counts would overflow a 32-bit size: 50000000 elements of the 48-byte
    // wow_outer_t are 2.4 billion bytes. Such a count has to be refused, not wrapped round.
    const char *rows[] = {
        "%E(a,b",           // no ")"
        "%Ex",              // no "("
        "%FLx",
        "%O",
        "%ULa%",            // empty piece
        "%%ULa",
        "%Qx",              // unknown kind
        "%lowercase",
        "%U",               // second letter missing
        "%12",
        "%99999999999ULx",  // count out of range
        "%2147483647UQx",   // layout beyond 2 GB
        "%ULa%2147483647ULb",
        "%50000000O(wow_outer_t)x",
        long_name.c_str(),
        long_type.c_str(),
        "E(a,b)",           // fine: an enumeration
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        // The last row is the one good descriptor, so new malformed rows must go in before it.
        bool good = i == sizeof(rows) / sizeof(rows[0]) - 1;
        std::vector<seen_t> v;
        ddc_offset_t off = 0;
        EXPECT_EQ(ddc_find_fields(rows[i], &off, "*", collect, &v), good ? ZEB_STS_OK : ZEB_STS_INVDSDEF)
            << rows[i];
        if (!good) {
            // Some rows, such as the one with an empty second piece, begin with a valid field. No
            // callback for that field either means the whole descriptor is checked before the
            // first callback.
            EXPECT_TRUE(v.empty()) << rows[i];
            uint32_t size;
            // The layout function must refuse the same texts, and it takes a null alignment when
            // the caller wants just the size.
            EXPECT_EQ(ddc_descriptor_layout(rows[i], &size, nullptr), ZEB_STS_INVDSDEF) << rows[i];
        }
    }
}

TEST_F(DdcTest, EnumValuesAndFlags)
{
    // The value of a member is its position, counted from 0, and the last argument limits how many
    // members are tried. The name must match a whole member, so b does not find bb.
    EXPECT_EQ(ddc_enum_value("a,bb,c", "bb", 3), 1);
    EXPECT_EQ(ddc_enum_value("a,bb,c", "c", 2), -1); // only two tried
    EXPECT_EQ(ddc_enum_value("a,bb,c", "b", 3), -1);
    // A full descriptor works as well as the bare list; the members are then taken from between
    // the parentheses.
    EXPECT_EQ(ddc_enum_value("E(x,y)", "y", 10), 1);
    EXPECT_EQ(ddc_enum_value("%5FL(p,q,r)bits", "r", 5), 2);
    EXPECT_EQ(ddc_enum_value("a,b", "B", 2), -1); // case counts
    // Bits 0, 2 and 31 are set. A set flag gives some nonzero value, not necessarily 1, and number
    // 32, just past the word, counts as clear.
    uint32_t w = 0x80000005u;
    EXPECT_NE(ddc_test_flag(0, &w), 0u);
    EXPECT_EQ(ddc_test_flag(1, &w), 0u);
    EXPECT_NE(ddc_test_flag(31, &w), 0u);
    EXPECT_EQ(ddc_test_flag(32, &w), 0u);
}

// ---- values as text ----

std::string text(const char *type, uint32_t kind, uint32_t count, const void *v, size_t len = 512, int full = 1)
{
    // The vector starts zeroed, so the result is a terminated string even if nothing was written.
    // full at 1 asks for the live form, which follows pointers, and 0 for the dump form, which
    // prints them as addresses.
    std::vector<char> buf(len);
    EXPECT_TRUE(zeb_sts_ok(ddc_convert_2_text_ex(type, kind, count, v, buf.data(), len, full)));
    return buf.data();
}

TEST_F(DdcTest, ValuesAsText)
{
    // Times are written in local time, so the zone has to be fixed before the first conversion.
    setenv("TZ", "UTC", 1);
    tzset();
    uint32_t ul[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Seven values of kind UL come out in hexadecimal behind a mark, whereas three or ten are
    // decimal, and a list of ten stops after eight with dots.
    uint32_t hex[7] = {0x1a, 0xff, 0, 1, 2, 3, 0xdeadbeef};
    int8_t sb = -5;
    uint8_t ub = 200;
    int32_t sl = -70000;
    uint16_t uw = 65535;
    int16_t sw = -2;
    char c[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // Any of these values is legal input: 7 reads as yes because it is not zero, e5 lies beyond
    // the last member and is reported with the valid range, and fl has bits 0 and 2, hence x and
    // z.
    uint32_t yes = 7, no = 0, e1 = 1, e5 = 5, fl = 5, none = 0;
    // Zero prints as a plain 0 and not as a date in 1970. The other value is midnight UTC on 1
    // January 2000.
    uint32_t t0 = 0, t2000 = 946684800;
    uint8_t uc[4] = {0, 1, 200, 255};
    int64_t sq = -1234567890123LL;
    uint64_t uq = 18446744073709551615ULL;
    const char *str = "a string", *nul = nullptr;
    // Bit 0 of the first word is flag 0. Bit 7 of the second is flag 32 + 7 = 39, which has no
    // member name and is printed as its number.
    uint32_t fl40[2] = {0x1, 0x80};

    // v is the address of the value. For the pointer kinds that is the address of the pointer,
    // which is why the rows pass &str and &nul.
    struct { const char *type; uint32_t kind, count; const void *v; const char *expect; } rows[] = {
        {"", DDC_DTYPE_UL, 1, ul, "1"},
        {"", DDC_DTYPE_UL, 3, ul, "1,2,3"},
        {"", DDC_DTYPE_UL, 7, hex, "(hex)1a,ff,0,1,2,3,deadbeef"},
        {"", DDC_DTYPE_UL, 10, ul, "1,2,3,4,5,6,7,8,. . ."},
        {"", DDC_DTYPE_UB, 1, &ub, "200"},
        {"", DDC_DTYPE_UB, 0, &ub, ""}, // an empty array reads nothing
        {"zeb_tid_t", DDC_DTYPE_O, 0, &ub, ""},
        {"", DDC_DTYPE_SB, 1, &sb, "-5"},
        {"", DDC_DTYPE_SL, 1, &sl, "-70000"},
        {"", DDC_DTYPE_UW, 1, &uw, "65535"},
        {"", DDC_DTYPE_SW, 1, &sw, "-2"},
        {"", DDC_DTYPE_C, 8, c, "abcdefgh"}, // no NUL inside: stops at the count
        {"", DDC_DTYPE_C, 3, c, "abc"},
        {"", DDC_DTYPE_B, 1, &yes, "yes"},
        {"", DDC_DTYPE_B, 1, &no, "no"},
        {"", DDC_DTYPE_T, 1, &t0, "0"},
        {"", DDC_DTYPE_T, 1, &t2000, "01-Jan-2000 00:00:00"},
        {"red,green,blue", DDC_DTYPE_E, 1, &e1, "green"},
        {"red,green,blue", DDC_DTYPE_E, 1, &e5, "5 out of range[0..2]"},
        {"x,y,z", DDC_DTYPE_FL, 3, &fl, "[x,z]"},
        {"x,y,z", DDC_DTYPE_FL, 3, &none, "[]"},
        {"a", DDC_DTYPE_FL, 40, fl40, "[a,39]"}, // a bit without a member name
        {"", DDC_DTYPE_FN, 1, &yes, "function not supported"},
        {"", DDC_DTYPE_UC, 4, uc, "0,1,200,255"},
        {"", DDC_DTYPE_SQ, 1, &sq, "-1234567890123"},
        {"", DDC_DTYPE_UQ, 1, &uq, "18446744073709551615"},
        {"", DDC_DTYPE_CSTR, 1, &str, "a string"},
        {"", DDC_DTYPE_CSTR, 1, &nul, "(null)"},
        {"", DDC_DTYPE_PTR, 1, &nul, "(nil)"},
        {"wow_scalars_t", DDC_DTYPE_PTR, 1, &nul, "(nil)"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(text(r.type, r.kind, r.count, r.v), r.expect) << ddc_field_type_name(r.kind) << " " << r.expect;
}

TEST_F(DdcTest, SpecialTypesAsText)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // As a named type the seven words are printed in hexadecimal without the mark that a plain UL
    // array of seven gets.
    uint32_t tid[7] = {1, 0x2b, 3, 4, 5, 6, 0xffffffff};
    int32_t t = 1, f = 0, odd = 3, neg = -7;
    int16_t s16 = -3;
    uint16_t u16 = 40000;
    size_t sz = 123456789012ULL;
    // 51544 days after 17 November 1858, counted in steps of 100 ns: 51544 * 86400 * 10000000.
    uint64_t timblk = 44534016000000000ULL; // 1 January 2000, 00:00 UTC
    uint8_t evt[32] = {};
    // Event b is bit b % 8 of byte b / 8, the lowest bit first, so event 9 is bit 1 of byte 1. The
    // run 1, 2, 3 is shortened to 1-3, while the pair 9, 10 is written out.
    for (int b : {1, 2, 3, 7, 9, 10})
        evt[b / 8] |= (uint8_t)(1u << (b % 8));
    uint8_t evt_all[32];
    // All 256 bits are set, but the text ends at 251: the last four bits are not reported as
    // events.
    std::memset(evt_all, 0xff, sizeof(evt_all));
    uint8_t evt_none[32] = {};

    struct { const char *type; const void *v; int full; const char *expect; } rows[] = {
        {"zeb_tid_t", tid, 1, "1,2b,3,4,5,6,ffffffff"},
        {"crm_zeb_tid_t", tid, 0, "1,2b,3,4,5,6,ffffffff"},
        {"zeb_bool_t", &t, 1, "ZEB_TRUE"},
        {"zeb_bool_t", &f, 1, "ZEB_FALSE"},
        {"zeb_bool_t", &odd, 0, "3 (is true although not ZEB_TRUE)"},
        {"zeb_sgn_32_t", &neg, 1, "-7"},
        {"rsc_krid_t", &neg, 0, "-7"},
        {"zeb_uns_32_t", &odd, 1, "3"},
        {"zeb_sgn_16_t", &s16, 1, "-3"},
        {"zeb_uns_16_t", &u16, 1, "40000"},
        {"size_t", &sz, 1, "123456789012"},
        {"tim_timblk_t", &timblk, 1, "Sat Jan  1 00:00:00 2000"},
        {"tim_timblk_t", &timblk, 0, "Sat Jan  1 00:00:00 2000 (NOTE: translated according to local time)"},
        {"rsc_evt_array_t", evt, 1, "1-3,7,9,10"},
        {"rsc_evt_array_t", evt_all, 1, "0-251"},
        {"rsc_evt_array_t", evt_none, 1, ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(text(r.type, DDC_DTYPE_O, 1, r.v, 512, r.full), r.expect) << r.type;

    // an unknown type prints its address and name
    char want[64];
    // Addresses differ from run to run, so the expected text is built with the same %p format.
    std::snprintf(want, sizeof(want), "%p:wow_unknown_t", (const void *)tid);
    EXPECT_EQ(text("wow_unknown_t", DDC_DTYPE_O, 1, tid), want);
    // through a pointer: followed in the live form, not in the dump form
    const void *p = tid;
    EXPECT_EQ(text("zeb_tid_t", DDC_DTYPE_PTR, 1, &p), "1,2b,3,4,5,6,ffffffff");
    std::snprintf(want, sizeof(want), "%p:zeb_tid_t", p);
    EXPECT_EQ(text("zeb_tid_t", DDC_DTYPE_PTR, 1, &p, 512, 0), want);
    // In the dump form a string pointer is printed as an address even though this one could be
    // read.
    const char *s = "never followed";
    std::snprintf(want, sizeof(want), "%p", (const void *)s);
    EXPECT_EQ(text("", DDC_DTYPE_CSTR, 1, &s, 512, 0), want);
}

TEST_F(DdcTest, RegisteredEnumerationsAndFlagSetsAsText)
{
    // Neither type is a record: one is a bare enumeration, the other a single set of flags. A
    // field of such a type has kind O, and the formatter gets the member names from the registered
    // descriptor.
    define("wow_colour_t", T0 + 60, 4, 4, "E(wow_red,wow_green,wow_blue)");
    define("wow_attr_t", T0 + 61, 4, 4, "%5FL(linkisolated,isol_ebld,isolated,disabled,bendian)attr_bits");
    // 0x12 has bits 1 and 4 set, which are isol_ebld and bendian.
    uint32_t two = 2, nine = 9, bits = 0x12;
    EXPECT_EQ(text("wow_colour_t", DDC_DTYPE_O, 1, &two), "wow_blue");
    EXPECT_EQ(text("wow_colour_t", DDC_DTYPE_O, 1, &nine), "9 out of range[0..2]");
    EXPECT_EQ(text("wow_attr_t", DDC_DTYPE_O, 1, &bits), "[isol_ebld,bendian]");
    EXPECT_EQ(ddc_dtype_size(T0 + 60), 4u);
    EXPECT_EQ(ddc_check_dtype(T0 + 60), ZEB_STS_OK);
    EXPECT_EQ(ddc_check_dtype(T0 + 61), ZEB_STS_OK);
    // no field records for either
    ddc_offset_t off = 0;
    std::vector<seen_t> v;
    // The walk succeeds without a callback and still moves the offset by the 4 bytes of the type.
    EXPECT_TRUE(zeb_sts_ok(ddc_for_each_field(T0 + 60, &off, "*", collect, &v)));
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(off, 4u);
}

TEST_F(DdcTest, TextIsCutToTheBuffer)
{
    std::string hundred(100, 'x');
    for (size_t i = 0; i < 100; i++)
        hundred[i] = (char)('a' + i % 26);
    // The mark "...[truncated]" has 14 characters, so a buffer of 20 keeps five characters of
    // text, the mark and the terminator. With 10 bytes the mark does not fit and a single "?"
    // takes its place; with 1 byte there is room for the terminator alone.
    char buf[20];
    EXPECT_EQ(ddc_convert_2_text_ex("", DDC_DTYPE_C, 100, hundred.c_str(), buf, 20, 1), ZEB_STS_TRUNCATED);
    EXPECT_STREQ(buf, "abcde...[truncated]");
    EXPECT_EQ(ddc_convert_2_text_ex("", DDC_DTYPE_C, 100, hundred.c_str(), buf, 10, 1), ZEB_STS_TRUNCATED);
    EXPECT_STREQ(buf, "?");
    EXPECT_EQ(ddc_convert_2_text_ex("", DDC_DTYPE_C, 100, hundred.c_str(), buf, 1, 1), ZEB_STS_TRUNCATED);
    EXPECT_STREQ(buf, "");
    // 19 characters and the terminator fill the buffer exactly, and this must not count as
    // truncation.
    EXPECT_EQ(ddc_convert_2_text_ex("", DDC_DTYPE_C, 19, hundred.c_str(), buf, 20, 1), ZEB_STS_OK);
    EXPECT_EQ(std::strlen(buf), 19u);
    // the event list stops short of a small buffer instead of being cut
    uint8_t evt[32];
    for (size_t i = 0; i < sizeof(evt); i++)
        evt[i] = 0x55; // every even bit
    // The status is ZEB_STS_OK although events are missing, so a caller cannot tell a shortened
    // event list by the status.
    EXPECT_EQ(ddc_convert_2_text_ex("rsc_evt_array_t", DDC_DTYPE_O, 1, evt, buf, 20, 1), ZEB_STS_OK);
    EXPECT_STREQ(buf, "0,2,4,6,8,10");
    // a long byte array stops near the end of the work area
    std::vector<uint8_t> many(5000, 7);
    // The full text would need about 10000 characters. The result ends close to 2048 although this
    // buffer has 4096, so the limit is the work area of the conversion and not the caller's
    // buffer.
    std::vector<char> big(4096);
    EXPECT_TRUE(zeb_sts_ok(ddc_convert_2_text("", DDC_DTYPE_UC, 5000, many.data(), big.data(), big.size())));
    EXPECT_LE(std::strlen(big.data()), 2048u);
    EXPECT_GE(std::strlen(big.data()), 2043u);
}

// Records of other subsystems whose text form is found through their
// registered fields.
struct fake_ndb_t {
    // Stands before the name so that ndb_name is not at offset 0: the formatter has to use the
    // registered offset to find it.
    uint32_t ndb_flags;
    char *ndb_name;
};
struct fake_fdb_t {
    // The name is inside the record, not behind a pointer as in fake_ndb_t, so it is bounded by 32
    // bytes and may lack a terminator.
    char fdb_f_name[32];
    uint32_t fdb_other;
};
struct fake_fac_t {
    fake_fdb_t *fac_ifn;
    fake_ndb_t *fac_ndb;
};
struct fake_holder_t {
    fake_ndb_t *ndb;
    fake_fac_t *fac;
    char *text;
};

// Global because the address check receives an address and no user pointer. check_address refuses
// this one address and accepts all others.
const void *g_bad_address;
int check_address(const void *p) { return p != g_bad_address; }

TEST_F(DdcTest, RecordsNamedThroughTheirFields)
{
    // The formatter looks for these type and field names, so the registrations use the names of
    // the ncf subsystem and its slots. The structures need no more than the fields used for the
    // text.
    define("ncf_ndb_t", DDC_DTYPE(env_sbs_ncf, 17), sizeof(fake_ndb_t), alignof(fake_ndb_t),
           "%ULndb_flags%C*ndb_name");
    define("ncf_fdb_t", DDC_DTYPE(env_sbs_ncf, 18), sizeof(fake_fdb_t), alignof(fake_fdb_t),
           "%32Cfdb_f_name%ULfdb_other");
    define("ncf_fac_t", DDC_DTYPE(env_sbs_ncf, 19), sizeof(fake_fac_t), alignof(fake_fac_t),
           "%O(ncf_fdb_t)*fac_ifn%O(ncf_ndb_t)*fac_ndb");
    char node[] = "NODEA";
    fake_ndb_t ndb = {0, node};
    fake_fdb_t fdb = {"FAC1", 0};
    fake_fac_t fac = {&fdb, &ndb};
    const void *pndb = &ndb, *pfac = &fac;
    EXPECT_EQ(text("ncf_ndb_t", DDC_DTYPE_PTR, 1, &pndb), "NODEA");
    EXPECT_EQ(text("ncf_fdb_t", DDC_DTYPE_O, 1, &fdb), "FAC1");
    // The text joins the name from the record behind fac_ifn and the name from the one behind
    // fac_ndb. The steps below break one link at a time and repair it before the next, so each
    // result has a single cause.
    EXPECT_EQ(text("ncf_fac_t", DDC_DTYPE_PTR, 1, &pfac), "ncf_fac_t*:FAC1\\NODEA");
    fac.fac_ifn = nullptr;
    EXPECT_EQ(text("ncf_fac_t", DDC_DTYPE_PTR, 1, &pfac), "<null>\\NODEA");
    fac.fac_ifn = &fdb;
    // Without the node record the whole text is "<null>", although the facility name could still
    // be read.
    fac.fac_ndb = nullptr;
    EXPECT_EQ(text("ncf_fac_t", DDC_DTYPE_PTR, 1, &pfac), "<null>");
    fac.fac_ndb = &ndb;
    // All 32 bytes are filled, so reading on to a terminator would run into fdb_other. The
    // formatter has to stop at the size of the field and say that the string is not valid.
    std::memset(fdb.fdb_f_name, 'F', sizeof(fdb.fdb_f_name)); // no terminator
    EXPECT_EQ(text("ncf_fac_t", DDC_DTYPE_PTR, 1, &pfac), "ncf_fac_t*:(fdb_f_name is not a valid string)\\NODEA");
    std::strcpy(fdb.fdb_f_name, "FAC1");
    ndb.ndb_name = nullptr;
    char want[96];
    std::snprintf(want, sizeof(want), "Null name for NDB at %p", pndb);
    EXPECT_EQ(text("ncf_ndb_t", DDC_DTYPE_PTR, 1, &pndb), want);
    ndb.ndb_name = node;

    // while the memory audit checks addresses
    g_bad_address = node;
    // The check is set for the whole process. A string pointer that it refuses must be printed as
    // an address, with the field name in the message where a field held it, and must not be
    // followed.
    ddc_set_address_check(check_address);
    std::snprintf(want, sizeof(want), "%p (ndb_name's address not returned by RDM)", (void *)node);
    EXPECT_EQ(text("ncf_ndb_t", DDC_DTYPE_PTR, 1, &pndb), want);
    const char *s = node;
    std::snprintf(want, sizeof(want), "%p (string's address not returned by RDM)", (void *)node);
    EXPECT_EQ(text("", DDC_DTYPE_CSTR, 1, &s), want);
    // Has to be taken out again, or later conversions would still ask check_address.
    ddc_set_address_check(nullptr);
    EXPECT_EQ(text("", DDC_DTYPE_CSTR, 1, &s), "NODEA");
}

// Formatter for a type of another subsystem. It copies the value with memcpy, so the address need
// not be aligned, and it must stay within len bytes. The argument without a name is not needed
// here.
void pid_text(const void *a, int, char *buf, size_t len)
{
    uint32_t v;
    std::memcpy(&v, a, sizeof(v));
    std::snprintf(buf, len, "pid<%u>", v);
}

TEST_F(DdcTest, FormattersOfOtherSubsystems)
{
    uint32_t pid = 4242;
    EXPECT_EQ(text("knl_pid_t", DDC_DTYPE_O, 1, &pid), "4242");
    // A formatter set by name goes before the built-in text. Setting null brings the built-in text
    // back, which also leaves the dictionary as other tests expect it.
    EXPECT_EQ(ddc_set_text_formatter("knl_pid_t", pid_text), ZEB_STS_OK);
    EXPECT_EQ(text("knl_pid_t", DDC_DTYPE_O, 1, &pid), "pid<4242>");
    EXPECT_EQ(ddc_set_text_formatter("knl_pid_t", nullptr), ZEB_STS_OK);
    EXPECT_EQ(text("knl_pid_t", DDC_DTYPE_O, 1, &pid), "4242");
}

// ---- printing records ----

void lines(const char *text, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(text); }

TEST_F(DdcTest, PrintARecord)
{
    // Nested records are printed down to their simple fields, one line each, with the path and the
    // array index in the name.
    outer_t o = {};
    o.a = 7;
    o.in[0] = {1, 100};
    o.in[1] = {2, 200};
    o.z = 65000;
    std::vector<std::string> out;
    EXPECT_EQ(ddc_print_record(T0 + 5, &o, "*", lines, &out), ZEB_STS_OK);
    EXPECT_EQ(out, (std::vector<std::string>{"a: 7", "in[0].x: 1", "in[0].y: 100", "in[1].x: 2", "in[1].y: 200",
                                             "z: 65000"}));
    // The flags value 6 has bits 1 and 2 set, hence y and z.
    scalars_t sc = {1, 1, 0, 9, 6};
    out.clear();
    EXPECT_EQ(ddc_print_record(T0 + 7, &sc, "*", lines, &out), ZEB_STS_OK);
    EXPECT_EQ(out, (std::vector<std::string>{"e: green", "b: yes", "t: 0", "u: 9", "flags: [y,z]"}));
    out.clear();
    // The pattern matches names of one letter, so flags is left out.
    EXPECT_EQ(ddc_print_record(T0 + 7, &sc, "?", lines, &out), ZEB_STS_OK);
    EXPECT_EQ(out, (std::vector<std::string>{"e: green", "b: yes", "t: 0", "u: 9"}));
    EXPECT_EQ(ddc_print_record(T0 + 116, &sc, "*", lines, &out), ZEB_STS_OBJUNKNOWN);
}

TEST_F(DdcTest, AlignmentProgram)
{
    std::string prog;
    // Appends each part to the string, so the test does not depend on how the program text is
    // divided into calls.
    auto writer = [](const char *t, void *u) { *static_cast<std::string *>(u) += t; };
    ddc_print_alignment_program("wow_ccmsg_t", writer, &prog);
    // Compared character by character, tabs and trailing blanks included. The 4 and the 16 are the
    // alignment and size of wow_ccmsg_t. The generated program finds the alignment as the offset
    // of a field placed after a single byte, and prints its difference from the registered value.
    EXPECT_EQ(prog, "#include <stdio.h>\n"
                    "#include <stddef.h>\n"
                    "#include \"env_all.h\"\n"
                    "#define BYTE_ALIGNMENT(atype,afield)\t(zeb_sgn_32_t)offsetof(atype, afield)\n"
                    "int main (void)\n"
                    "{\n"
                    " \n"
                    "/* 4 [16]\twow_ccmsg_t\t*/\n"
                    "       {\n"
                    "            typedef struct {\n"
                    "                zeb_uns_8_t     achar ;\n"
                    "                wow_ccmsg_t\t         sbs ;\n"
                    "            } fred_t ;\n"
                    "\n"
                    "            printf (\n"
                    "    \t\t\"Alignment of wow_ccmsg_t is %d (diff: %d)\\n\",\n"
                    "    \t\tBYTE_ALIGNMENT(fred_t, sbs),\n"
                    "    \t\t4 - BYTE_ALIGNMENT(fred_t, sbs) /* size=16 */ \n"
                    "    \t\t) ;\n"
                    "       }\n"
                    "}\n");
    // Without a match nothing is written, not even the include lines.
    prog.clear();
    ddc_print_alignment_program("nothing_matches_*", writer, &prog);
    EXPECT_EQ(prog, "");
}

// ---- every subsystem's registrations agree with its structures ----

void count_mismatch(int32_t d, const ddc_dsdef_t *def, void *u)
{
    // The user pointer is the array of two counters in check_all_registrations: the first counts
    // mismatches, the second all types visited.
    auto *c = static_cast<int *>(u);
    c[1]++;
    if (ddc_check_dtype(d) == ZEB_STS_OK)
        return;
    // Computed again just for the message, so that it shows the registered numbers beside those of
    // the descriptor.
    uint32_t size = 0, align = 0;
    EXPECT_TRUE(zeb_sts_ok(ddc_descriptor_layout(def->ds_descriptor, &size, &align)));
    std::fprintf(stderr, "dtype %d %s: registered %u/%u, descriptor %u/%u\n", (int)d, def->ds_name,
                 (unsigned)def->ds_size, (unsigned)def->ds_alignment, (unsigned)size, (unsigned)align);
    c[0]++;
}

// In a fresh process: the first calls of the whole library register their
// types; _Exit leaves the exit handlers out.
void check_all_registrations()
{
    env_all_first_calls();
    int counts[2] = {0, 0}; // mismatches, types
    ddc_for_each_dtype(count_mismatch, counts);
    // Exit code 0 needs at least one visited type as well as no mismatch, so a library that
    // registered nothing fails the test.
    std::_Exit(counts[0] == 0 && counts[1] > 0 ? 0 : 1);
}

TEST(DdcRegistrations, EveryRegisteredTypeMatchesItsDescriptor)
{
    // This style runs the test binary again for the child, so the child has a fresh dictionary
    // without the types and the replaced ncf records of DdcTest.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_all_registrations(), ::testing::ExitedWithCode(0), "");
}

// ---- our own programming errors stay fatal ----

TEST(DdcDeathTest, RegistrationErrorsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // the kernel decides how the report is written; the process must end
    const char *pieces[] = {"%ULa", ""};
    // DDC_MAX_DTYPES is the first number past the table and -1 the last before it. Each statement
    // runs in a child process, so the dictionary of the parent stays as it was.
    EXPECT_DEATH(ddc_define_ds("wow_bad_t", DDC_MAX_DTYPES, 4, 4, 0, nullptr, "", pieces), "");
    EXPECT_DEATH(ddc_define_ds("wow_bad_t", -1, 4, 4, 0, nullptr, "", pieces), "");
    // The pieces join to an enumeration without a closing parenthesis.
    // MalformedDescriptorsGetAStatusAndNoCallback gets a status for the same text from a walk; in
    // a registration it ends the process.
    const char *bad[] = {"%E", "(a,b", ""};
    EXPECT_DEATH(ddc_define_ds("wow_bad_t", T0 + 70, 4, 4, 0, nullptr, "", bad), "");
    uint32_t v = 0;
    char buf[8];
    // 18 is not accepted as a kind, and the line below passes a buffer length of 0, which has no
    // room even for the terminator. Both end the process instead of returning a status.
    EXPECT_DEATH((void)ddc_convert_2_text("", 18, 1, &v, buf, sizeof(buf)), "");
    EXPECT_DEATH((void)ddc_convert_2_text("", DDC_DTYPE_UL, 1, &v, buf, 0), "");
}

} // namespace
