// Sorting, history lists, checksums and id texts of subsystem utl.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"
#include "runtime/utl_int.h"

#include <cstddef>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- merge sort ----

struct item_t {
    int key;
    int seq; // input position, to check stability
};

int compare_calls = 0;
int compare_key(const void *a, const void *b)
{
    ++compare_calls;
    return static_cast<const item_t *>(a)->key - static_cast<const item_t *>(b)->key;
}

TEST(UtlSort, StableAgainstStdStableSort)
{
    std::mt19937 rng(12345);
    // Sizes lie on and next to powers of two and also well off them, where runs of unequal length
    // must be merged. Range 1 makes all keys equal, so that only seq shows a wrong order; range
    // 1000 makes ties rare in small arrays.
    for (size_t n : {2u, 3u, 4u, 5u, 7u, 16u, 17u, 100u, 1000u, 4097u}) {
        for (int range : {1, 3, 1000}) {
            std::vector<item_t> v(n);
            for (size_t i = 0; i < n; ++i)
                v[i] = {static_cast<int>(rng() % range), static_cast<int>(i)};
            std::vector<item_t> expected = v;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const item_t &a, const item_t &b) { return a.key < b.key; });
            utl_merge_sort(v.data(), v.size(), sizeof(item_t), compare_key);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(v[i].key, expected[i].key) << n << "/" << range << " at " << i;
                ASSERT_EQ(v[i].seq, expected[i].seq) << n << "/" << range << " at " << i;
            }
        }
    }
}

TEST(UtlSort, EqualKeysKeepInputOrder)
{
    item_t v[] = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {2, 4}, {0, 5}};
    utl_merge_sort(v, 6, sizeof v[0], compare_key);
    const int seqs[] = {5, 1, 3, 0, 2, 4};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(v[i].seq, seqs[i]) << i;
}

TEST(UtlSort, ZeroAndOneElementsAreNotTouched)
{
    item_t one{7, 0};
    // Earlier sorts have raised the shared counter. With fewer than two elements nothing is
    // compared, so a null base with count 0 is allowed.
    compare_calls = 0;
    utl_merge_sort(&one, 1, sizeof one, compare_key);
    utl_merge_sort(nullptr, 0, sizeof one, compare_key);
    EXPECT_EQ(compare_calls, 0);
    EXPECT_EQ(one.key, 7);
}

// Record pointers, as the typed records sort their children.
TEST(UtlSort, PointerElements)
{
    item_t a{3, 0}, b{1, 1}, c{2, 2};
    item_t *v[] = {&a, &b, &c};
    // The elements are pointers, so the comparer gets pointers to pointers. The sort moves the
    // pointers and leaves a, b and c where they are.
    utl_merge_sort(v, 3, sizeof v[0], [](const void *x, const void *y) {
        return (*static_cast<item_t *const *>(x))->key - (*static_cast<item_t *const *>(y))->key;
    });
    EXPECT_EQ(v[0], &b);
    EXPECT_EQ(v[1], &c);
    EXPECT_EQ(v[2], &a);
}

// ---- history lists ----

TEST(UtlHistory, InitOnlyWhenNothingCreated)
{
    // hs_created is 0, which is what makes utl_his_init fill in the limits: 3600 seconds of life,
    // at most 50 records, at least 30.
    utl_his_hdr_t h{};
    EXPECT_EQ(utl_his_init(&h, nullptr), &h);
    EXPECT_EQ(h.hs_life_secs, 3600u);
    EXPECT_EQ(h.hs_max, 50u);
    EXPECT_EQ(h.hs_min, 30u);

    utl_his_hdr_t used{5, 1, 10, 20, 3};
    utl_his_init(&used, nullptr);
    EXPECT_EQ(used.hs_created, 5u);
    EXPECT_EQ(used.hs_deleted, 1u);
    EXPECT_EQ(used.hs_life_secs, 10u);
    EXPECT_EQ(used.hs_max, 20u);
    EXPECT_EQ(used.hs_min, 3u);
}

// The prune walk over records oldest first, as utl_his_prune drives it.
int prune_walk(utl_his_hdr_t *h, int64_t now, const std::vector<zeb_uns_32_t> &times)
{
    int all_old = 1, deleted = 0;
    for (zeb_uns_32_t t : times) {
        if (!utl__his_prune_step(h, now, t, &all_old))
            break;
        // Each step judges by the live count, hs_created - hs_deleted, so the deletion has to be
        // booked before the next step. The first refusal ends the walk, which is why old records
        // behind a young one stay.
        ++h->hs_deleted;
        ++deleted;
    }
    return deleted;
}

std::vector<zeb_uns_32_t> runs(std::initializer_list<std::pair<int, int64_t>> list)
{
    std::vector<zeb_uns_32_t> v;
    for (auto &r : list)
        v.insert(v.end(), r.first, static_cast<zeb_uns_32_t>(r.second));
    return v;
}

TEST(UtlHistory, PruneSteps)
{
    const int64_t now = 1700000000;
    // One second past the default life of 3600; a record of exactly 3600 seconds is not old yet.
    const int64_t young = now - 10, old = now - 3601;
    const int64_t late = 2200000000; // past 2038: above INT32_MAX
    // Two rules work with the default limits. At 50 or more live records the oldest goes whatever
    // its age, until 49 are left and one can be added: 60 young lose 11. Old records go while more
    // than 30 are left: 35 old lose 5. With 12 old and 48 young, the old ones go, and at 48 the
    // walk stops, since the next is young and the maximum is no longer reached.
    struct row_t {
        const char *what;
        int64_t now;
        std::vector<zeb_uns_32_t> times; // oldest first; live = their number
        int deleted;
    } rows[] = {
        {"at the maximum, all young: the oldest goes", now, runs({{50, young}}), 1},
        {"five old, then young", now, runs({{5, old}, {35, young}}), 5},
        {"all old, down to the minimum", now, runs({{31, old}}), 1},
        {"at the minimum nothing goes", now, runs({{30, old}}), 0},
        {"old behind a young record stays", now, runs({{1, young}, {5, old}, {34, young}}), 0},
        {"above the maximum: down to one below it", now, runs({{60, young}}), 11},
        {"old ones go on below the maximum", now, runs({{12, old}, {48, young}}), 12},
        {"exactly the life is not old", now, runs({{35, now - 3600}}), 0},
        {"a time in the future is young", now, runs({{35, now + 100000}}), 0},
        {"time 0 is old", now, runs({{35, 0}}), 5},
        {"past 2038 young stays young", late, runs({{35, late - 10}}), 0},
        {"past 2038 old is old", late, runs({{35, late - 4000}}), 5},
        {"before the first timer pass nothing is old", -1, runs({{35, 0}}), 0},
    };
    for (const row_t &r : rows) {
        utl_his_hdr_t h{};
        utl_his_init(&h, nullptr);
        // 7 is added on both sides, so that the live count is the size of times although
        // hs_created is not. Judging by hs_created alone would fail.
        h.hs_created = static_cast<zeb_uns_32_t>(r.times.size()) + 7;
        h.hs_deleted = 7;
        EXPECT_EQ(prune_walk(&h, r.now, r.times), r.deleted) << r.what;
    }
}

// The owner's sequence on real typed records: init, prune, count, create.
// Two test types in the last, unused slots of the dictionary.
constexpr int32_t test_parent_dt = 3838;
constexpr int32_t test_hist_dt = 3839;
struct test_hist_t {
    zeb_uns_32_t hist_value;
    zeb_uns_32_t hist_time;
};

// The order counts: limits before the first prune, prune before the new record. With the default
// limits pruning leaves at most 49, so the addition does not take the list above 50. The caller
// raises hs_created itself, while utl_his_prune books hs_deleted.
void add_history(rdm_optr_t parent, utl_his_hdr_t *h, zeb_uns_32_t value, zeb_uns_32_t when)
{
    if (h->hs_created == 0)
        utl_his_init(h, nullptr);
    // The offset tells the prune where the record type keeps its time, so it needs no knowledge of
    // test_hist_t.
    utl_his_prune(env_sbs_utl, h, test_hist_dt, parent, offsetof(test_hist_t, hist_time));
    ++h->hs_created;
    auto *rec = static_cast<test_hist_t *>(RDM_CREATE(env_sbs_utl, parent, test_hist_dt));
    rec->hist_value = value;
    rec->hist_time = when;
}

std::vector<zeb_uns_32_t> history_values(rdm_optr_t parent)
{
    std::vector<zeb_uns_32_t> v;
    // 0 starts the walk; each rdm_find moves ctx on and gives the next child, here in order of
    // creation, until it returns null.
    zeb_uns_32_t ctx = 0;
    for (rdm_optr_t r; (r = rdm_find(parent, test_hist_dt, &ctx)) != nullptr;)
        v.push_back(static_cast<test_hist_t *>(r)->hist_value);
    return v;
}

TEST(UtlHistory, PruneTypedRecords)
{
    static const char *const parent_d[] = {"%ULunused", ""};
    static const char *const hist_d[] = {"%ULhist_value%ULhist_time", ""};
    ddc_define_ds("utl_test_parent_t", test_parent_dt, 4, 4, 0, nullptr, "", parent_d);
    ddc_define_ds("utl_test_hist_t", test_hist_dt, sizeof(test_hist_t), alignof(test_hist_t), 0, nullptr, "",
                  hist_d);
    tim_dispatch(); // takes the clock for the cached time
    int64_t now = tim_get_cached_time();
    if (now < 100000)
        GTEST_SKIP() << "no cached time";

    rdm_optr_t parent = RDM_CREATE(env_sbs_utl, nullptr, test_parent_dt);
    utl_his_hdr_t h{};
    // These totals are not tied to one list, so the test looks at what its own records add.
    zeb_uns_32_t created0 = utl_his_created(), deleted0 = utl_his_deleted(), bytes0 = utl_his_bytes();

    // 60 young records: the list stops at 50, the oldest going first.
    for (zeb_uns_32_t i = 0; i < 60; ++i)
        add_history(parent, &h, i, static_cast<zeb_uns_32_t>(now));
    std::vector<zeb_uns_32_t> v = history_values(parent);
    ASSERT_EQ(v.size(), 50u);
    EXPECT_EQ(v.front(), 10u);
    EXPECT_EQ(v.back(), 59u);
    EXPECT_EQ(h.hs_created, 60u);
    EXPECT_EQ(h.hs_deleted, 10u);
    EXPECT_EQ(utl_his_created() - created0, 60u);
    EXPECT_EQ(utl_his_deleted() - deleted0, 10u);
    EXPECT_EQ(utl_his_bytes() - bytes0, 50u * sizeof(test_hist_t));

    // Age the oldest 25: the next addition prunes old records down to the
    // minimum of 30, then adds one.
    zeb_uns_32_t ctx = 0;
    int n = 0;
    // Values 10 to 34 become old. The next prune starts from 50 and takes 10 to 29, which leaves
    // 30; the old ones 30 to 34 stay because of the minimum. With value 100 added there are 31.
    for (rdm_optr_t r; n < 25 && (r = rdm_find(parent, test_hist_dt, &ctx)) != nullptr; ++n)
        static_cast<test_hist_t *>(r)->hist_time = static_cast<zeb_uns_32_t>(now - 4000);
    add_history(parent, &h, 100, static_cast<zeb_uns_32_t>(now));
    v = history_values(parent);
    ASSERT_EQ(v.size(), 31u);
    EXPECT_EQ(v.front(), 30u);
    EXPECT_EQ(v.back(), 100u);
    EXPECT_EQ(h.hs_created - h.hs_deleted, 31u);

    RDM_DELETE(env_sbs_utl, parent);
}

// ---- type registrations ----

TEST(UtlTypes, RegisteredInTheirSlots)
{
    ASSERT_TRUE(zeb_sts_ok(utl_first_call()));
    struct row_t {
        int32_t dtype;
        const char *name;
        uint32_t size;
    } rows[] = {
        {2881, "utl_wildstr_test_t", 4},
        {2882, "utl_wildstr_automata_table_t", 4},
        {2883, "utl_wildstr_automata_entry_t", 20},
        {2884, "utl_str_hdr_t", 1},
        {2885, "utl_str_t", sizeof(utl_str_t)},
        {2886, "utl_his_hdr_t", 20},
        {2887, "utl_hash_hdr_t", 1},
        {2888, "utl_hash_bucket_t", sizeof(utl_hash_bucket_t)},
        {2889, "utl_hash_entry_t", sizeof(utl_hash_entry_t)},
        {2890, "utl_prime_t", sizeof(size_t)},
    };
    for (const row_t &r : rows) {
        EXPECT_STREQ(ddc_find_dtype_name(r.dtype), r.name);
        EXPECT_EQ(ddc_name_to_dtype(r.name), r.dtype);
        EXPECT_EQ(ddc_dtype_size(r.dtype), r.size) << r.name;
        // the descriptor lays out exactly the registered size and alignment
        EXPECT_TRUE(zeb_sts_ok(ddc_check_dtype(r.dtype))) << r.name;
    }
}

// ---- CRC ----

TEST(UtlCrc, NibbleTable)
{
    zeb_uns_32_t t[16];
    // Entry i is i shifted right four times, with 0xA001 exclusive-ored in whenever a 1 bit drops
    // out. For 1 the steps are 0xA001, 0xF001, 0xD801, 0xCC01. For 8 the bit drops out at the last
    // shift, which gives 0xA001 itself.
    utl_crc_make_table(0xA001, t);
    const zeb_uns_32_t expected[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
                                       0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4400};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(t[i], expected[i]) << i;
}

TEST(UtlCrc, GoldenValues)
{
    zeb_uns_32_t t[16];
    utl_crc_make_table(0xA001, t);
    // Holds each byte value once, among them those above 127, which are negative where char is
    // signed.
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    struct row_t {
        std::string data;
        zeb_uns_32_t crc;
    } rows[] = {
        {"123456789", 0xBB3D}, {"A", 0x30C0}, {"", 0}, {std::string(10, '\xff'), 0x8331}, {all, 0xBAD3},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(utl_crc_update(t, 0, r.data.data(), r.data.size()), r.crc) << r.data.size();
        // carried across pieces, as the front end does over its replies
        size_t half = r.data.size() / 2;
        // The first result is the start value of the second call. For one character half is 0, so
        // an empty piece must hand the start value on unchanged.
        zeb_uns_32_t c = utl_crc_update(t, 0, r.data.data(), half);
        EXPECT_EQ(utl_crc_update(t, c, r.data.data() + half, r.data.size() - half), r.crc);
    }
}

// ---- ids as text ----

TEST(UtlIds, FormatTid)
{
    const zeb_uns_32_t zero[7] = {};
    char buf[UTL_TID_TEXT_SIZE];
    EXPECT_EQ(utl_format_tid(zero, buf), buf);
    EXPECT_STREQ(buf, "0,0,0,0,0,0,0");
    // Gives the longest text: 7 * 8 digits and 6 commas are 62 characters, 63 with the terminator.
    const zeb_uns_32_t full[7] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_STREQ(utl_format_tid(full, buf), "ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff");
    EXPECT_LT(std::strlen(buf), (size_t)UTL_TID_TEXT_SIZE);
    const zeb_uns_32_t some[7] = {1, 0x2a, 0xdead, 0, 7, 0x10000, 3};
    char *s = utl_format_tid(some, nullptr);
    EXPECT_STREQ(s, "1,2a,dead,0,7,10000,3");
    EXPECT_EQ(utl_format_tid(zero, nullptr), s); // the one static buffer
}

// The lengths are stored as given and not compared with n, so that malformed ids can be made. n
// must not exceed the data array; bytes beyond n stay 0.
utl_xid_layout_t make_xid(int32_t fmt, int32_t glen, int32_t blen, const void *data, size_t n)
{
    utl_xid_layout_t x{};
    x.formatID = fmt;
    x.gtrid_length = glen;
    x.bqual_length = blen;
    std::memcpy(x.data, data, n);
    return x;
}

TEST(UtlIds, FormatXid)
{
    // The system's own id: gtrid a transaction id, bqual a key-range id, a
    // first-enqueue flag and the facility name.
    unsigned char d[128] = {};
    const zeb_uns_32_t tid[7] = {1, 2, 3, 4, 5, 6, 0xabcdef};
    // gtrid is 7 words of 4 bytes, 28 in all. bqual follows at once with two words and the name: 4
    // + 4 + 5 = 13 bytes with the terminator.
    std::memcpy(d, tid, 28);
    const zeb_uns_32_t krid = 0x2a, flag = 1;
    std::memcpy(d + 28, &krid, 4);
    std::memcpy(d + 32, &flag, 4);
    std::memcpy(d + 36, "FAC1", 5);
    const std::string head_ok = "00000000005a4542,000000000000001c,000000000000000d,";

    std::string full_data(128, 'A');
    // With gtrid_length 4, bqual begins at byte 4 and the name 8 bytes later, at 12. Bytes 0x22
    // and 0x33 read as a little-endian word give 3322.
    unsigned char short_g[128] = {};
    short_g[0] = 0x11;
    short_g[4] = 0x22; // bqual starts here
    short_g[5] = 0x33;
    std::memcpy(short_g + 12, "XY", 3);

    // The three header fields are printed as 16 hex digits without sign extension, so -1 gives
    // 00000000ffffffff. A length below 0 or above 64 puts the error text in place of the rest. The
    // name has at most bqual_length - 8 characters: 13 shows FAC1, 10 only FA, 64 gives 56
    // letters. Missing bytes of a short part count as 0.
    struct row_t {
        const char *what;
        utl_xid_layout_t xid;
        std::string text;
    } rows[] = {
        {"own id", make_xid(0x5A4542, 28, 13, d, sizeof d), head_ok + "1,2,3,4,5,6,abcdef,002a,0001,FAC1"},
        {"name cut by bqual_length", make_xid(0x5A4542, 28, 10, d, sizeof d),
         "00000000005a4542,000000000000001c,000000000000000a,1,2,3,4,5,6,abcdef,002a,0001,FA"},
        {"short gtrid and bqual", make_xid(1, 4, 10, short_g, sizeof short_g),
         "0000000000000001,0000000000000004,000000000000000a,11,0,0,0,0,0,0,3322,0000,XY"},
        {"bqual shorter than its two words", make_xid(1, 4, 2, short_g, sizeof short_g),
         "0000000000000001,0000000000000004,0000000000000002,11,0,0,0,0,0,0,3322,0000,"},
        {"empty", make_xid(0, 0, 0, d, 0), "0000000000000000,0000000000000000,0000000000000000,0,0,0,0,0,0,0,0000,0000,"},
        {"null id", make_xid(-1, 0, 0, d, 0), "00000000ffffffff,0000000000000000,0000000000000000,0,0,0,0,0,0,0,0000,0000,"},
        {"largest lengths, no terminator anywhere", make_xid(2, 64, 64, full_data.data(), 128),
         "0000000000000002,0000000000000040,0000000000000040,41414141,41414141,41414141,41414141,41414141,"
         "41414141,41414141,41414141,41414141," +
             std::string(56, 'A')},
        {"gtrid too long", make_xid(3, 65, 0, d, sizeof d),
         "0000000000000003,0000000000000041,0000000000000000,{error: malformed XID}"},
        {"bqual too long", make_xid(3, 28, 100, d, sizeof d),
         "0000000000000003,000000000000001c,0000000000000064,{error: malformed XID}"},
        {"negative gtrid", make_xid(3, -1, 8, d, sizeof d),
         "0000000000000003,00000000ffffffff,0000000000000008,{error: malformed XID}"},
        {"negative bqual", make_xid(3, 28, INT32_MIN, d, sizeof d),
         "0000000000000003,000000000000001c,0000000080000000,{error: malformed XID}"},
        {"huge lengths", make_xid(3, INT32_MAX, INT32_MAX, d, sizeof d),
         "0000000000000003,000000007fffffff,000000007fffffff,{error: malformed XID}"},
    };
    for (const row_t &r : rows) {
        // Each id sits in a block of exactly its size, so that a read past
        // it shows under the address sanitizer.
        void *block = std::malloc(sizeof(utl_xid_layout_t));
        std::memcpy(block, &r.xid, sizeof r.xid);
        char buf[UTL_XID_TEXT_SIZE];
        // The fill makes a missing terminator or a stray byte visible.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(utl_format_xa_xid(block, buf), buf);
        EXPECT_EQ(std::string(buf), r.text) << r.what;
        std::free(block);
    }
    // no buffer: a static one
    utl_xid_layout_t x = make_xid(0x5A4542, 28, 13, d, sizeof d);
    EXPECT_EQ(std::string(utl_format_xa_xid(&x, nullptr)), head_ok + "1,2,3,4,5,6,abcdef,002a,0001,FAC1");
}

TEST(UtlIds, BadIndexText)
{
    EXPECT_STREQ(utl_bad_index_text(7, "knl", 12), "{error: bad index value 7 at knl:12}");
    EXPECT_STREQ(utl_bad_index_text(-1, "rsc_ppb.cpp", 0), "{error: bad index value -1 at rsc_ppb.cpp:0}");
    // an over-long file name is cut, never overflows the 256-byte buffer
    std::string longname(1000, 'f');
    // The name is cut to 200 characters. With both numbers at their longest the text is 24 + 11 +
    // 4 + 200 + 1 + 10 + 1 = 251 characters, which fits the buffer with its terminator.
    const char *t = utl_bad_index_text(INT32_MIN, longname.c_str(), INT32_MAX);
    EXPECT_LT(std::strlen(t), (size_t)UTL_BAD_INDEX_TEXT_SIZE);
    EXPECT_EQ(std::string(t), "{error: bad index value -2147483648 at " + std::string(200, 'f') + ":2147483647}");
}

} // namespace
