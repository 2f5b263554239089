// An application's own counters from the library's side: the refusals of
// zeb_create_counter, the slots each kind takes and the 129th, duplicate
// names, every operation of zeb_access_counter on each kind with the
// truncations, wild handles, the registration request's bytes, and the
// bound the ACP applies to a registered offset.  Requests are captured
// where they would leave for the ACP.  Each test runs in a process of its
// own, so every one starts with no counters.
#include "api/api_ctr.h"
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/rdm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One request caught on its way to the ACP. The body is a copy, so a test can still read it after
// the library's send has returned.
struct sent_t {
    uint32_t evt;
    std::vector<uint8_t> body;
};

std::vector<sent_t> &sent()
{
    // A single list serves both capture and the tests. SetUp empties it, so whatever a test finds
    // there was sent after its own setup.
    static std::vector<sent_t> v;
    return v;
}

// Takes the place of the real send and answers ZEB_STS_OK, so the library carries on as if the
// request had left.
zeb_status_t capture(uint32_t evtcod, const void *body, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(body);
    sent().push_back({evtcod, std::vector<uint8_t>(p, p + len)});
    return ZEB_STS_OK;
}

// Copies the four bytes out because a field in a byte vector need not be aligned for a uint32_t.
// The caller must keep at + 4 within the body.
uint32_t word(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class ApiCtrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        api_glo_t *g = api_glo();
        // Used only when the process has no counter block yet. It is static because g->counters
        // goes on pointing at it after SetUp returns, and static storage also starts as zeros.
        static rsc_prc_cntr_t own;
        if (g->counters == nullptr)
            g->counters = &own;
        g->last_calls_done = 0;
        sent().clear();
        api_test_set_send_capture(capture);
    }
    void TearDown() override { api_test_set_send_capture(nullptr); }
    static rsc_prc_cntr_t &cnt() { return *api_glo()->counters; }
    // Creates a counter that is expected to succeed. A failure is only recorded by EXPECT and the
    // test goes on, so callers that follow the handle assert first that it is not null.
    static void *make(const char *name, const char *group, uint32_t kind)
    {
        void *h = nullptr;
        EXPECT_EQ(zeb_create_counter(name, group, kind, &h, 0), ZEB_STS_OK) << group << "/" << name;
        return h;
    }
};

TEST_F(ApiCtrTest, CreateRefusals)
{
    // The two lengths sit on either side of the limit: 1023 characters are accepted below, for
    // name and group alike, and 1024 are refused.
    const std::string long_name(1024, 'n');
    const std::string longest(1023, 'n');
    void *h = nullptr;
    struct row_t {
        const char *what;
        const char *name, *group;
        uint32_t kind, flags;
        // When set, the call gets a null pointer in place of &h, so there is nowhere to return a
        // handle.
        bool null_handle;
        zeb_status_t sts;
    } rows[] = {
        {"kind 3", "c", "G", 3, 0, false, ZEB_STS_CTRINVTYP},
        {"no handle", "c", "G", 0, 0, true, (zeb_status_t)0xFEAD009Au},
        {"flags", "c", "G", 0, 1, false, (zeb_status_t)0xFEAD009Au},
        {"no name", nullptr, "G", 0, 0, false, ZEB_STS_CTRINVNAM},
        {"empty name", "", "G", 0, 0, false, ZEB_STS_CTRINVNAM},
        {"name of 1024", long_name.c_str(), "G", 0, 0, false, ZEB_STS_CTRINVNAM},
        {"no group", "c", nullptr, 0, 0, false, ZEB_STS_CTRINVGNAM},
        {"group of 1024", "c", long_name.c_str(), 0, 0, false, ZEB_STS_CTRINVGNAM},
        {"group api, lower case", "c", "apistuff", 0, 0, false, ZEB_STS_CTRNAMRSVD},
        {"group Zeb", "c", "Zeb", 0, 0, false, ZEB_STS_CTRNAMRSVD},
        {"group KNLIPC1", "c", "KNLIPC1", 1, 0, false, ZEB_STS_CTRNAMRSVD},
        {"group process", "c", "process", 2, 0, false, ZEB_STS_CTRNAMRSVD},
    };
    for (const row_t &r : rows) {
        const uint32_t fail0 = cnt().zeb_create_counter_fail;
        // Starts from a value that is not null, so a null afterwards proves that the refused call
        // cleared it.
        h = reinterpret_cast<void *>(1);
        EXPECT_EQ(zeb_create_counter(r.name, r.group, r.kind, r.null_handle ? nullptr : &h, r.flags), r.sts) << r.what;
        // Only the rows refused for their name or group are held to a cleared handle. For a bad
        // kind or bad flags the test makes no demand on h.
        if (!r.null_handle && r.kind <= 2 && r.flags == 0) {
            EXPECT_EQ(h, nullptr) << r.what;
        }
        EXPECT_EQ(cnt().zeb_create_counter_fail, fail0 + 1) << r.what;
    }
    // Reserved words only count at the start; the longest names pass.
    EXPECT_NE(make("c", "myapi", 0), nullptr);
    EXPECT_NE(make(longest.c_str(), longest.c_str(), 1), nullptr);
    EXPECT_TRUE(sent().empty()) << "nothing is reported while the block is private";
}

// Each kind has its own slots, taken in order; the 129th signed (and 65th
// text) counter finds none while the other kinds still have theirs.  The
// same group and name, in any case, give the first handle back.
// A handle is a typed record of the dictionary's counter-handle type: the
// process's dumps find every handle it made by that type.
TEST_F(ApiCtrTest, HandlesAreTypedRecordsTheDictionaryKnows)
{
    void *a = make("ra", "Grp", 0);
    void *b = make("rb", "Grp", 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ddc_name_to_dtype("api_external_counter_t"), (int32_t)API_CTR_DT_HANDLE);
    std::vector<void *> found;
    // The search position, which rdm_find updates between calls. It must start at 0 and be kept
    // through the loop, which ends at the first null.
    uint32_t ctx = 0;
    while (void *r = rdm_find(nullptr, API_CTR_DT_HANDLE, &ctx))
        found.push_back(r);
    // An exact comparison: both handles, in creation order, and no other record of this type. A
    // counter left by another test in the same process would break it.
    EXPECT_EQ(found, (std::vector<void *>{a, b}));
    EXPECT_STREQ(static_cast<api_external_counter_t *>(b)->ext_name, "rb");
}

TEST_F(ApiCtrTest, SlotsDuplicatesAndTheLastSlot)
{
    auto *s0 = static_cast<api_external_counter_t *>(make("s0", "Grp", 0));
    auto *u0 = static_cast<api_external_counter_t *>(make("u0", "Grp", 1));
    auto *t0 = static_cast<api_external_counter_t *>(make("t0", "Grp", 2));
    auto *s1 = static_cast<api_external_counter_t *>(make("s1", "Grp", 0));
    ASSERT_TRUE(s0 && u0 && t0 && s1);
    // The unsigned and text counters made between s0 and s1 do not shift the signed slots: s1 lies
    // just 4 bytes after s0.
    EXPECT_EQ(s0->ext_offset, API_CTR_INTS_OFF);
    EXPECT_EQ(s1->ext_offset, API_CTR_INTS_OFF + 4);
    EXPECT_EQ(u0->ext_offset, API_CTR_UINTS_OFF);
    EXPECT_EQ(t0->ext_offset, API_CTR_STRINGS_OFF);
    EXPECT_EQ(s0->ext_type, API_CTR_DK_SIGNED);
    EXPECT_EQ(u0->ext_type, API_CTR_DK_UNSIGNED);
    EXPECT_EQ(t0->ext_type, API_CTR_DK_TEXT);
    // Two of 128 signed slots are taken, one of 128 unsigned and one of 64 text slots, which
    // leaves 126, 127 and 63.
    EXPECT_EQ(cnt().api_dyn_free_int, 126u);
    EXPECT_EQ(cnt().api_dyn_free_uint, 127u);
    EXPECT_EQ(cnt().api_dyn_free_string, 63u);

    void *dup = nullptr;
    const uint32_t succ0 = cnt().zeb_create_counter_succ;
    // The duplicate is found by its names alone: kind 2 is asked for, yet the signed s0 comes
    // back. The call counts as a success and uses up no slot.
    EXPECT_EQ(zeb_create_counter("S0", "gRP", 2, &dup, 0), ZEB_STS_CTREXISTS);
    EXPECT_EQ(dup, s0);
    EXPECT_EQ(cnt().zeb_create_counter_succ, succ0 + 1);
    EXPECT_EQ(cnt().api_dyn_free_int, 126u);

    // With s0 and s1 already made, these 126 fill all 128 signed slots. The next loop adds 63 to
    // t0 and fills the 64 text slots.
    for (int i = 2; i < 128; i++)
        ASSERT_NE(make(("s" + std::to_string(i)).c_str(), "Grp", 0), nullptr) << i;
    for (int i = 1; i < 64; i++)
        ASSERT_NE(make(("t" + std::to_string(i)).c_str(), "Grp", 2), nullptr) << i;
    void *h = nullptr;
    EXPECT_EQ(zeb_create_counter("s128", "Grp", 0, &h, 0), ZEB_STS_CTRINSFMEM);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(zeb_create_counter("t64", "Grp", 2, &h, 0), ZEB_STS_CTRINSFMEM);
    auto *u1 = static_cast<api_external_counter_t *>(make("u1", "Grp", 1));
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(u1->ext_offset, API_CTR_UINTS_OFF + 4);
    // A free count raised in the shared block does not hand out a slot
    // past the array.
    cnt().api_dyn_free_int = 1000;
    // The count now claims 1000 free slots although all 128 are taken, so the refusal cannot rest
    // on that count alone.
    EXPECT_EQ(zeb_create_counter("s129", "Grp", 0, &h, 0), ZEB_STS_CTRINSFMEM);
}

TEST_F(ApiCtrTest, NumberOperations)
{
    void *s = make("s", "G", 0);
    void *u = make("u", "G", 1);
    auto *hs = static_cast<api_external_counter_t *>(s);
    auto *hu = static_cast<api_external_counter_t *>(u);
    // Reads the slot directly from the block, so the writing operations are checked without
    // relying on ZEB_CTR_READ.
    auto value = [](api_external_counter_t *h) {
        uint32_t v = 0;
        std::memcpy(&v, reinterpret_cast<uint8_t *>(api_glo()->counters) + h->ext_offset, 4);
        return v;
    };
    // The signed slot starts at 0: less 5 gives -5, and the increment then gives -4.
    uint32_t arg = 5;
    EXPECT_EQ(zeb_access_counter(s, ZEB_CTR_SUBTRACT, &arg, 4), ZEB_STS_OK);
    EXPECT_EQ((int32_t)value(hs), -5);
    EXPECT_EQ(zeb_access_counter(s, ZEB_CTR_INCREMENT, nullptr, 0), ZEB_STS_OK);
    EXPECT_EQ((int32_t)value(hs), -4);
    arg = 0xFFFFFFFFu;
    EXPECT_EQ(zeb_access_counter(u, ZEB_CTR_WRITE, &arg, 4), ZEB_STS_OK);
    EXPECT_EQ(zeb_access_counter(u, ZEB_CTR_INCREMENT, nullptr, 0), ZEB_STS_OK);
    EXPECT_EQ(value(hu), 0u) << "wraps";
    // Wraps the other way, from 0 back to 0xFFFFFFFF. Adding 3 to that gives 2.
    EXPECT_EQ(zeb_access_counter(u, ZEB_CTR_DECREMENT, nullptr, 0), ZEB_STS_OK);
    arg = 3;
    EXPECT_EQ(zeb_access_counter(u, ZEB_CTR_ADD, &arg, 4), ZEB_STS_OK);
    EXPECT_EQ(value(hu), 2u);
    uint32_t out = 0;
    EXPECT_EQ(zeb_access_counter(u, ZEB_CTR_READ, &out, 4), ZEB_STS_OK);
    EXPECT_EQ(out, 2u);
    // A buffer too small for the number gets its first two bytes and the truncation status.
    // Comparing with the start of an int32_t of -4 keeps the check independent of byte order, and
    // the 0xAA fill shows that the bytes were really written.
    uint8_t two[2] = {0xAA, 0xAA};
    EXPECT_EQ(zeb_access_counter(s, ZEB_CTR_READ, two, 2), (zeb_status_t)0xFF0B009Au);
    int32_t minus4 = -4;
    EXPECT_EQ(std::memcmp(two, &minus4, 2), 0);
    const uint32_t succ0 = cnt().zeb_access_counter_succ, fail0 = cnt().zeb_access_counter_fail;
    EXPECT_EQ(zeb_access_counter(s, 6, &arg, 4), ZEB_STS_CTRBADOPER);
    EXPECT_EQ(cnt().zeb_access_counter_fail, fail0 + 1);
    EXPECT_EQ(cnt().zeb_access_counter_succ, succ0);
}

TEST_F(ApiCtrTest, TextOperations)
{
    void *t = make("t", "G", 2);
    uint32_t one = 1;
    // Arithmetic on text has a status of its own, distinct from the one for an operation that does
    // not exist, such as 9 below.
    for (uint32_t op : {ZEB_CTR_ADD, ZEB_CTR_SUBTRACT, ZEB_CTR_INCREMENT, ZEB_CTR_DECREMENT})
        EXPECT_EQ(zeb_access_counter(t, op, &one, 4), ZEB_STS_CTRBADTOPER) << op;
    EXPECT_EQ(zeb_access_counter(t, 9, &one, 4), ZEB_STS_CTRBADOPER);

    char ten[] = "abcdefghij";
    // sizeof counts the NUL, so 11 bytes are written.
    EXPECT_EQ(zeb_access_counter(t, ZEB_CTR_WRITE, ten, sizeof ten), ZEB_STS_OK);
    char five[5];
    // The fill leaves no NUL in the buffer, so the one that ends "abcd" must come from the call:
    // four letters and a terminator in five bytes.
    std::memset(five, 'x', sizeof five);
    EXPECT_EQ(zeb_access_counter(t, ZEB_CTR_READ, five, sizeof five), (zeb_status_t)0xFF0B009Au);
    EXPECT_STREQ(five, "abcd");
    char eleven[11];
    EXPECT_EQ(zeb_access_counter(t, ZEB_CTR_READ, eleven, sizeof eleven), ZEB_STS_OK);
    EXPECT_STREQ(eleven, "abcdefghij");

    std::string long_text(200, 'L');
    // The length covers 200 letters and their NUL. A text slot has 128 bytes, so 127 letters and a
    // NUL are kept and the status reports the cut.
    EXPECT_EQ(zeb_access_counter(t, ZEB_CTR_WRITE, long_text.data(), 201), (zeb_status_t)0xFF0B009Au);
    char back[200];
    // This read loses nothing, because the stored text is already down to 127 letters, so it
    // returns ZEB_STS_OK.
    EXPECT_EQ(zeb_access_counter(t, ZEB_CTR_READ, back, sizeof back), ZEB_STS_OK);
    EXPECT_EQ(std::string(back), std::string(127, 'L'));
    // A shorter text leaves nothing of the longer one behind.
    char hi[] = "hi";
    EXPECT_EQ(zeb_access_counter(t, ZEB_CTR_WRITE, hi, 3), ZEB_STS_OK);
    const char *slot = reinterpret_cast<const char *>(api_glo()->counters) +
                       static_cast<api_external_counter_t *>(t)->ext_offset;
    EXPECT_STREQ(slot, "hi");
    // The byte after the terminator held an L from the long text. STREQ stops at the NUL and would
    // not notice it.
    EXPECT_EQ(slot[3], '\0');
}

// Handles the library did not make are refused without being followed.
TEST_F(ApiCtrTest, WildHandlesAreRefused)
{
    void *good = make("c", "G", 0);
    api_external_counter_t fake{};
    // The imitation points to itself and has a valid type, so its contents alone must not be
    // enough to pass. If it were accepted, the write would land at the very start of the counter
    // block.
    fake.ext_self = &fake;
    fake.ext_offset = 0;
    fake.ext_type = API_CTR_DK_SIGNED;
    uint32_t v = 1;
    const uint32_t fail0 = cnt().zeb_access_counter_fail;
    EXPECT_EQ(zeb_access_counter(nullptr, ZEB_CTR_INCREMENT, nullptr, 0), ZEB_STS_CTRBADREF);
    EXPECT_EQ(zeb_access_counter(&fake, ZEB_CTR_WRITE, &v, 4), ZEB_STS_CTRBADREF);
    EXPECT_EQ(zeb_access_counter(reinterpret_cast<void *>(0x10), ZEB_CTR_READ, &v, 4), ZEB_STS_CTRBADREF);
    // An address inside a real handle is no handle either: only its start counts.
    EXPECT_EQ(zeb_access_counter(static_cast<uint8_t *>(good) + 4, ZEB_CTR_READ, &v, 4), ZEB_STS_CTRBADREF);
    EXPECT_EQ(cnt().zeb_access_counter_fail, fail0 + 4);
}

// The registration request: header for the process, offset, kind and the
// two names; every counter again, in creation order, when the block is
// mapped.
TEST_F(ApiCtrTest, RegistrationRequests)
{
    auto *a = static_cast<api_external_counter_t *>(make("alpha", "Grp1", 1));
    auto *b = static_cast<api_external_counter_t *>(make("b", "G", 2));
    ASSERT_TRUE(a && b);
    // Called directly because creating a counter sends nothing while the block is private.
    ASSERT_EQ(api__DynCounterUpdate(a), ZEB_STS_OK);
    ASSERT_EQ(sent().size(), 1u);
    // Refers into the list that is cleared further down, so every check of r has to come before
    // that.
    const sent_t &r = sent()[0];
    EXPECT_EQ(r.evt, (uint32_t)API_EVT_APP2ACP_NEW_COUNTER);
    // 28 bytes precede the names, and each name ends in a NUL. Grp1 fills 28 to 31 with its NUL at
    // 32, and alpha fills 33 to 37 with its NUL at 38, 39 bytes in all.
    ASSERT_EQ(r.body.size(), 30u + 4 + 5);
    EXPECT_EQ(word(r.body, 8), 0u) << "channel 0";
    EXPECT_EQ(word(r.body, 20), API_CTR_UINTS_OFF);
    EXPECT_EQ(word(r.body, 24), API_CTR_DK_UNSIGNED);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.body.data()) + 28), "Grp1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.body.data()) + 33), "alpha");
    EXPECT_EQ(r.body.back(), 0);
    // Ties the two sides together: what the library sends must pass the bound that the ACP
    // applies.
    EXPECT_TRUE(api_ctr_offset_ok(word(r.body, 24), word(r.body, 20)));

    sent().clear();
    apictr_Mapped();
    // Both counters are sent, including alpha, which had already been reported once.
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(word(sent()[0].body, 20), a->ext_offset);
    EXPECT_EQ(word(sent()[1].body, 20), b->ext_offset);
    EXPECT_EQ(word(sent()[1].body, 24), API_CTR_DK_TEXT);
}

// The bound the ACP checks before it reads a block at a registered offset.
TEST(ApiCtrOffsetBound, WholeSlotsOfTheKindsOwnArray)
{
    // Offsets 4 * 127 and 128 * 63 are the last slots of their arrays, and one step further is
    // refused. An offset inside a slot or in another kind's array fails too. With 0xFFFFFFFF,
    // adding the 128-byte slot size would wrap to 127, so a check by plain addition could be
    // fooled.
    struct row_t {
        uint32_t kind, offset;
        int ok;
    } rows[] = {
        {API_CTR_DK_SIGNED, API_CTR_INTS_OFF, 1},
        {API_CTR_DK_SIGNED, API_CTR_INTS_OFF + 4 * 127, 1},
        {API_CTR_DK_SIGNED, API_CTR_INTS_OFF + 4 * 128, 0},
        {API_CTR_DK_SIGNED, API_CTR_INTS_OFF + 2, 0},
        {API_CTR_DK_SIGNED, API_CTR_INTS_OFF - 4, 0},
        {API_CTR_DK_SIGNED, API_CTR_UINTS_OFF + 4, 0},
        {API_CTR_DK_UNSIGNED, API_CTR_UINTS_OFF + 4 * 127, 1},
        {API_CTR_DK_UNSIGNED, API_CTR_INTS_OFF, 0},
        {API_CTR_DK_TEXT, API_CTR_STRINGS_OFF + 128 * 63, 1},
        {API_CTR_DK_TEXT, API_CTR_STRINGS_OFF + 128 * 64, 0},
        {API_CTR_DK_TEXT, API_CTR_STRINGS_OFF + 4, 0},
        {API_CTR_DK_TEXT, 0xFFFFFFFFu, 0},
        {5, API_CTR_INTS_OFF, 0},
        {API_CTR_DK_SIGNED, 0, 0},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(api_ctr_offset_ok(r.kind, r.offset), r.ok) << r.kind << " at " << r.offset;
    // The end of the text array must not pass last_process_counter, so every text offset accepted
    // above stays within the block.
    EXPECT_LE(API_CTR_STRINGS_OFF + 128 * 64, (uint32_t)offsetof(rsc_prc_cntr_t, last_process_counter));
}

} // namespace
