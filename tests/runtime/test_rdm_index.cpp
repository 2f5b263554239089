// Record index: chain order, insertion order among equal keys, cursors,
// collisions, removal, the sequence wrap and the create assertions, for
// both kinds (memory manager and process heap); the heap-usage total; the
// registration of the memory manager's record types.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/rdm.h"
#include "runtime/rdm_index.h"
#include "runtime/rdm_int.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A record with the key somewhere inside it: offset 4, up to 12 bytes.
struct rec_t {
    uint32_t before;
    uint32_t key[3];
    uint32_t after;
};
constexpr uint32_t kKeyOff = offsetof(rec_t, key);

rec_t make(uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0)
{
    rec_t r{};
    r.before = 0xDEADBEEF;
    r.key[0] = w0;
    r.key[1] = w1;
    r.key[2] = w2;
    r.after = 0xFEEDFACE;
    return r;
}

enum kind_t { kManager, kHeap };

rdm_index_t *create(kind_t kind, uint32_t key_len)
{
    return kind == kHeap ? rdmaudit_index_create(kKeyOff, key_len) : rdm_index_create(kKeyOff, key_len);
}
void insert(kind_t kind, rdm_index_t *ix, rec_t *r)
{
    kind == kHeap ? rdmaudit_index_insert(ix, r) : rdm_index_insert(ix, r);
}
void remove(kind_t kind, rdm_index_t *ix, rec_t *r)
{
    kind == kHeap ? rdmaudit_index_remove(ix, r) : rdm_index_remove(ix, r);
}
void destroy(kind_t kind, rdm_index_t *ix)
{
    kind == kHeap ? rdmaudit_index_delete(ix) : rdm_index_delete(ix);
}

// Every record a key finds, in order, from a cursor of 0.
std::vector<rec_t *> find_all(rdm_index_t *ix, const uint32_t *key)
{
    std::vector<rec_t *> out;
    uint32_t cursor = 0;
    while (void *p = rdm_index_find(ix, key, &cursor)) {
        out.push_back(static_cast<rec_t *>(p));
        if (out.size() > 1000)
            break;
    }
    return out;
}

uint32_t chain_length(const rdm_index_t *ix, uint32_t bucket)
{
    uint32_t n = 0;
    for (const rdm_index_entry_t *e = ix->buckets[bucket]; e != nullptr; e = e->next)
        n++;
    return n;
}

class RdmIndex : public ::testing::TestWithParam<kind_t> {};

TEST_P(RdmIndex, EqualKeysComeBackInInsertionOrder)
{
    const kind_t kind = GetParam();
    for (uint32_t key_len : {4u, 8u, 12u}) {
        SCOPED_TRACE(key_len);
        rdm_index_t *ix = create(kind, key_len);
        rec_t a = make(7, 8, 9), b = make(7, 8, 9), c = make(7, 8, 9), other = make(1, 8, 9);
        insert(kind, ix, &a);
        insert(kind, ix, &other);
        insert(kind, ix, &b);
        insert(kind, ix, &c);
        EXPECT_EQ(find_all(ix, a.key), (std::vector<rec_t *>{&a, &b, &c}));

        // The cursor is the number of the entry returned, so a walk resumes
        // where it stopped even when records were added meanwhile.
        uint32_t cursor = 0;
        EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), &a);
        EXPECT_NE(cursor, 0u);
        rec_t d = make(7, 8, 9);
        insert(kind, ix, &d);
        EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), &b);
        EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), &c);
        EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), &d);
        const uint32_t at_end = cursor;
        EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), nullptr);
        EXPECT_EQ(cursor, at_end) << "a failed find leaves the cursor alone";

        // Removing the middle one keeps the rest in order.
        remove(kind, ix, &b);
        EXPECT_EQ(find_all(ix, a.key), (std::vector<rec_t *>{&a, &c, &d}));
        remove(kind, ix, &a);
        remove(kind, ix, &d);
        EXPECT_EQ(find_all(ix, a.key), (std::vector<rec_t *>{&c}));
        remove(kind, ix, &c);
        EXPECT_TRUE(find_all(ix, a.key).empty());
        EXPECT_EQ(find_all(ix, other.key), (std::vector<rec_t *>{&other}));
        // A record that is not there changes nothing.
        remove(kind, ix, &c);
        EXPECT_EQ(find_all(ix, other.key), (std::vector<rec_t *>{&other}));
        remove(kind, ix, &other);
        destroy(kind, ix);
        // The records themselves are never touched.
        EXPECT_EQ(a.before, 0xDEADBEEF);
        EXPECT_EQ(d.after, 0xFEEDFACE);
    }
}

TEST_P(RdmIndex, KeysThatShareABucketAreToldApart)
{
    const kind_t kind = GetParam();
    // 8-byte keys: bucket = (word0 + word1) % 1024.  All of these land in 6,
    // and some share their last word.
    rdm_index_t *ix = create(kind, 8);
    std::vector<rec_t> recs = {make(1, 5), make(2, 4), make(6, 0), make(1030, 0), make(0xFFFFFFFF, 7),
                               make(5, 1), make(2, 4)};
    for (auto &r : recs)
        insert(kind, ix, &r);
    EXPECT_EQ(chain_length(ix, 6), recs.size());
    EXPECT_EQ(find_all(ix, recs[0].key), (std::vector<rec_t *>{&recs[0]}));
    EXPECT_EQ(find_all(ix, recs[1].key), (std::vector<rec_t *>{&recs[1], &recs[6]}));
    EXPECT_EQ(find_all(ix, recs[2].key), (std::vector<rec_t *>{&recs[2]}));
    EXPECT_EQ(find_all(ix, recs[3].key), (std::vector<rec_t *>{&recs[3]}));
    EXPECT_EQ(find_all(ix, recs[4].key), (std::vector<rec_t *>{&recs[4]}));
    // Same last word as an indexed key, other first word: not there.
    for (rec_t probe : {make(3, 4), make(9, 5), make(7, 0)})
        EXPECT_TRUE(find_all(ix, probe.key).empty()) << probe.key[0] << "," << probe.key[1];
    for (auto &r : recs)
        remove(kind, ix, &r);
    EXPECT_EQ(chain_length(ix, 6), 0u);
    destroy(kind, ix);

    // 4-byte keys: the key modulo the bucket count.
    ix = create(kind, 4);
    rec_t x = make(3), y = make(3 + 1024), z = make(3 + 2048);
    insert(kind, ix, &y);
    insert(kind, ix, &x);
    insert(kind, ix, &z);
    EXPECT_EQ(chain_length(ix, 3), 3u);
    EXPECT_EQ(find_all(ix, y.key), (std::vector<rec_t *>{&y}));
    EXPECT_EQ(find_all(ix, x.key), (std::vector<rec_t *>{&x}));
    for (rec_t *r : {&x, &y, &z})
        remove(kind, ix, r);
    destroy(kind, ix);
}

// The documented chain order, checked on one bucket against a reference
// sort: descending by the last word (unsigned), then by the bytes before it
// in memory order (unsigned), then insertion order.
TEST_P(RdmIndex, ChainOrderMatchesTheReferenceOrder)
{
    const kind_t kind = GetParam();
    for (uint32_t key_len : {4u, 12u}) {
        SCOPED_TRACE(key_len);
        rdm_index_t *ix = kind == kHeap ? rdmaudit_index_create(kKeyOff, key_len)
                                        : rdm_index_create_Ex(kKeyOff, key_len, 1);
        if (kind == kHeap)
            ix->nbuckets = 1; // one chain holds everything (only the first bucket is used)
        std::mt19937 rng(key_len);
        std::vector<rec_t> recs(300);
        const uint32_t words[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x80000000u, 0xFFFFFFFFu};
        for (auto &r : recs)
            r = make(words[rng() % 8], words[rng() % 8], words[rng() % 8]);
        for (auto &r : recs)
            insert(kind, ix, &r);

        auto less_key = [&](const rec_t *a, const rec_t *b) { // true: a before b
            const unsigned char *ka = reinterpret_cast<const unsigned char *>(a->key);
            const unsigned char *kb = reinterpret_cast<const unsigned char *>(b->key);
            uint32_t la, lb;
            std::memcpy(&la, ka + key_len - 4, 4);
            std::memcpy(&lb, kb + key_len - 4, 4);
            if (la != lb)
                return la > lb;
            return std::memcmp(ka, kb, key_len - 4) > 0;
        };
        std::vector<rec_t *> expect;
        for (auto &r : recs)
            expect.push_back(&r);
        std::stable_sort(expect.begin(), expect.end(), less_key);
        std::vector<rec_t *> chain;
        uint32_t last_seq = 0;
        const rec_t *prev = nullptr;
        for (const rdm_index_entry_t *e = ix->buckets[0]; e != nullptr; e = e->next) {
            const rec_t *r = static_cast<const rec_t *>(e->record);
            if (prev != nullptr && !less_key(prev, r)) {
                EXPECT_GT(e->seq, last_seq) << "equal keys in sequence order";
            }
            last_seq = e->seq;
            prev = r;
            chain.push_back(static_cast<rec_t *>(e->record));
        }
        EXPECT_EQ(chain, expect);
        for (auto &r : recs)
            EXPECT_FALSE(find_all(ix, r.key).empty());
        for (auto &r : recs)
            remove(kind, ix, &r);
        EXPECT_EQ(ix->buckets[0], nullptr);
        destroy(kind, ix);
    }
}

TEST_P(RdmIndex, SequenceNumbersWrapToOne)
{
    const kind_t kind = GetParam();
    rdm_index_t *ix = create(kind, 4);
    rec_t a = make(5), b = make(5);
    insert(kind, ix, &a);
    EXPECT_EQ(ix->seq, 1u);
    ix->seq = 0xFFFFFFFEu; // as after 4294967294 insertions
    insert(kind, ix, &b);
    uint32_t cursor = 0;
    EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), &a);
    EXPECT_EQ(rdm_index_find(ix, a.key, &cursor), &b);
    EXPECT_EQ(cursor, 0xFFFFFFFFu);
    rec_t c = make(6);
    insert(kind, ix, &c); // the 4294967296th: never 0, which means "from the start"
    cursor = 0;
    EXPECT_EQ(rdm_index_find(ix, c.key, &cursor), &c);
    EXPECT_EQ(cursor, 1u);
    for (rec_t *r : {&a, &b, &c})
        remove(kind, ix, r);
    destroy(kind, ix);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RdmIndex, ::testing::Values(kManager, kHeap),
                         [](const ::testing::TestParamInfo<kind_t> &i) {
                             return std::string(i.param == kHeap ? "Heap" : "Manager");
                         });

// Ordinary indexes are charged to subsystem rdm and give everything back;
// audit indexes never show up in the memory manager.
TEST(RdmIndexMemory, ManagerIndexIsChargedToRdmAuditIndexIsNot)
{
    rdm_first_call();
    const rdm_node_counters_t before = *rdm_g_counters;
    rdm_index_t *ix = rdmaudit_index_create(0, 4);
    std::vector<rec_t> recs(50, make(1));
    for (auto &r : recs)
        rdmaudit_index_insert(ix, &r);
    for (auto &r : recs)
        rdmaudit_index_remove(ix, &r);
    rdmaudit_index_delete(ix);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_all, before.rdm_malloc_all);
    EXPECT_EQ(rdm_g_counters->rdm_free_all, before.rdm_free_all);

    ix = rdm_index_create(0, 4);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_rdm, before.rdm_malloc_rdm + 2) << "index and buckets";
    for (auto &r : recs)
        rdm_index_insert(ix, &r);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_rdm, before.rdm_malloc_rdm + 2 + recs.size());
    for (auto &r : recs)
        rdm_index_remove(ix, &r);
    rdm_index_delete(ix);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_rdm - rdm_g_counters->rdm_free_rdm,
              before.rdm_malloc_rdm - before.rdm_free_rdm);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_rdm_bytes - rdm_g_counters->rdm_free_rdm_bytes,
              before.rdm_malloc_rdm_bytes - before.rdm_free_rdm_bytes);
}

TEST(RdmIndexDeathTest, CreateRefusesKeysThatAreNotWholeWords)
{
    struct row_t {
        uint32_t offset, len, buckets;
        const char *text;
    } rows[] = {
        {2, 4, 1024, "0 == \\(key_offset % sizeof\\(zeb_uns_32_t\\)\\)"},
        {0, 6, 1024, "0 == \\(key_len % sizeof\\(zeb_uns_32_t\\)\\)"},
        {2, 6, 1024, "0 == \\(key_len % sizeof\\(zeb_uns_32_t\\)\\)"},
        {0, 0, 1024, "key_len >= sizeof\\(zeb_uns_32_t\\)"},
        {0, 4, 0, "nbuckets != 0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_DEATH(rdm_index_create_Ex(r.offset, r.len, r.buckets), r.text);
    }
    EXPECT_DEATH(rdm_index_create(2, 4), "0 == \\(key_offset % sizeof\\(zeb_uns_32_t\\)\\)");
    EXPECT_DEATH(rdmaudit_index_create(0, 6), "0 == \\(key_len % sizeof\\(zeb_uns_32_t\\)\\)");
}

// ---------------------------------------------------------------------
// Heap-usage total
// ---------------------------------------------------------------------

TEST(RdmHeapUsage, FollowsTheSystemBytesOfTheManager)
{
    rdm_first_call();
    auto net_mb = [] {
        return (double)(uint32_t)(rdm_g_counters->rdm_malloc_os_bytes - rdm_g_counters->rdm_free_os_bytes) /
               1048576.0;
    };
    EXPECT_DOUBLE_EQ(rdm_heap_usage_mb(), net_mb());
    const double before = rdm_heap_usage_mb();
    void *p = rdm_malloc_noaudit(env_sbs_utl, 3 * 1048576); // unlisted: straight from the system
    EXPECT_NEAR(rdm_heap_usage_mb() - before, 3.0, 0.01);
    EXPECT_DOUBLE_EQ(rdm_heap_usage_mb(), rdm_heap_usage_approx_mb());
    rdm_free_noaudit(env_sbs_utl, p);
    EXPECT_NEAR(rdm_heap_usage_mb(), before, 0.0001);
}

// ---------------------------------------------------------------------
// Record types of subsystem rdm
// ---------------------------------------------------------------------

TEST(RdmRegisterTypes, AllTwentySevenWithConsistentLayouts)
{
    rdm_register_types();
    rdm_register_types(); // again: replaces, changes nothing
    const char *names[] = {"rdm_hdr_t", "rdm_list_t", "rdm_trace_queue_t", "rdm_trace_root_t",
                           "rdm_trace_header_t", "rdm_sbs_trace_t", "rdm_evt_trace_t", "rdm_net_trace_t",
                           "rdm_msg_trace_t", "rdm_txn_trace_data_t", "rdm_txn_trace_t", "rdm_cnt_trace_t",
                           "rdmdump_hdr_t", "rdmdump_rhdr_t", "rdmdump_record_t", "rdmdump_link_t",
                           "rdmdump_dtype_t", "rdm_load_sts_t", "rdm_load_hdr_t", "rdm_show_link_t",
                           "rdm_s1_t", "rdm_s2_t", "rdm_s3_t", "rdm_dsbs_t", "rdm_dmod_t", "rdm_dline_t",
                           "rdm_daddr_t"};
    for (int32_t i = 0; i < 27; i++) {
        const int32_t dtype = 241 + i;
        SCOPED_TRACE(dtype);
        ASSERT_NE(ddc_find_dtype_name(dtype), nullptr);
        EXPECT_STREQ(ddc_find_dtype_name(dtype), names[i]);
        EXPECT_EQ(ddc_name_to_dtype(names[i]), dtype);
        EXPECT_EQ(ddc_check_dtype(dtype), ZEB_STS_OK) << "registered size and alignment match the descriptor";
    }
    EXPECT_EQ(ddc_find_dtype_name(268), nullptr) << "nothing past the last ordinal";
    struct size_row_t {
        int32_t dtype;
        uint32_t size;
    } sizes[] = {
        {241, 4},                               // one word, as the dictionary always described it
        {243, sizeof(rdm_trace_queue_t)},       {246, sizeof(rdm_sbs_trace_t)},
        {250, 296},                             {251, sizeof(rdm_txn_trace_t)},
        {253, 11288},                           {254, 288}, // the dump file's layouts
        {258, 4},
    };
    for (const auto &r : sizes)
        EXPECT_EQ(ddc_dtype_size(r.dtype), r.size) << r.dtype;
    EXPECT_STREQ(ddc_dtype_descriptor(241), "%ULlh_cnt");
    EXPECT_EQ(ddc_enum_value(ddc_dtype_descriptor(258), "rdm_loaded", 2), 1);
}

// The typed-record module registers the types before it looks up the first
// record's size: a fresh process can create a record of one of them at once.
TEST(RdmRegisterTypesDeathTest, FirstRecordRegistersTheTypes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, not a copy of this one
    EXPECT_EXIT(
        {
            if (ddc_find_dtype_name(rdm_dt_dump_link) != nullptr)
                std::_Exit(2);
            rdm_optr_t r = rdm_create_noaudit(env_sbs_rdm, nullptr, rdm_dt_dump_link);
            if (r == nullptr || ddc_find_dtype_name(rdm_dt_dump_link) == nullptr)
                std::_Exit(3);
            rdm_delete_noaudit(env_sbs_rdm, r);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

} // namespace
