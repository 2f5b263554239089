// Hash tables of subsystem utl: the chained table and the small table.
#include <gtest/gtest.h>

#include "runtime/utl.h"
#include "runtime/utl_int.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the two hash tables with record data that the tests own. A table gets its hash and
// compare callbacks at creation, and the callbacks turn its untyped key and record pointers back
// into a string or int and a rec_t. Lookups are checked by address, so records must stay where
// they are from insertion until the table is deleted. Constant, out-of-range and counting
// callbacks force single-bucket, assertion and empty-bucket cases. Expected bucket counts trace
// growth: the chained table goes from n to 2n + 1 buckets, the small one from n to 3n.
struct rec_t {
    std::string name;
    int id;
};

// Returns 1 for equal and 0 for different, the reverse of strcmp. The key comes first and the
// stored record second; they have different types, so swapping them would misread memory.
int compare_name(const void *key, const void *record)
{
    return static_cast<const rec_t *>(record)->name == static_cast<const char *>(key);
}

// Keys are small numbers given as pointers to ints; the hash is the number.
zeb_uns_32_t hash_int(const void *key, zeb_uns_32_t n)
{
    return static_cast<zeb_uns_32_t>(*static_cast<const int *>(key)) % n;
}

int compare_int(const void *key, const void *record)
{
    return static_cast<const rec_t *>(record)->id == *static_cast<const int *>(key);
}

// Shared by counting_compare and the test that reads it. It is never reset automatically, so a
// test must zero it just before the call it wants to measure.
int compare_calls = 0;
int counting_compare(const void *key, const void *record)
{
    ++compare_calls;
    return compare_int(key, record);
}

// Puts every element into bucket 0 and never reads the key, so a null key can be passed along with
// it.
zeb_uns_32_t hash_zero(const void *, zeb_uns_32_t)
{
    return 0;
}

// The result is one past the last valid bucket: with 5 buckets the valid numbers are 0 to 4 and
// this gives 5.
zeb_uns_32_t hash_out_of_range(const void *, zeb_uns_32_t n)
{
    return n;
}

// ---- chained table ----

TEST(UtlHash, CreateMakesOddSizes)
{
    // An even request is raised by one and an odd one is kept: 0 gives 1, 4 gives 5, 100 gives
    // 101, while 5 stays 5.
    struct row_t {
        zeb_uns_32_t size, buckets;
    } rows[] = {{0, 1}, {1, 1}, {4, 5}, {5, 5}, {100, 101}};
    for (const row_t &r : rows) {
        utl_hash_t *t = utl_hash_create_sbs(env_sbs_utl, utl_hash_string, compare_name, r.size);
        EXPECT_EQ(utl_hash_num_buckets(t), r.buckets) << r.size;
        EXPECT_EQ(utl_hash_count(t), 0u);
        utl_hash_delete_sbs(env_sbs_utl, t);
    }
}

// Growth: more than two elements per bucket doubles the table plus one.
TEST(UtlHash, ResizesAndKeepsEveryElement)
{
    utl_hash_t *t = utl_hash_create_sbs(env_sbs_ncf, hash_int, compare_int, 1);
    // Both vectors get their full size before the first insertion. Growing them later could move
    // the elements, and the addresses handed to the table would no longer be valid.
    std::vector<rec_t> recs(40);
    std::vector<int> keys(40);
    // element count after which the bucket count is checked
    struct row_t {
        // A resize comes with the insertion that makes the count exceed twice the buckets. The 3rd
        // element exceeds 2 * 1 and gives 3 buckets, the 7th exceeds 2 * 3 and gives 7, and 40
        // elements still fit 31 buckets because the limit there is 62.
        int count;
        zeb_uns_32_t buckets;
    } steps[] = {{1, 1}, {2, 1}, {3, 3}, {6, 3}, {7, 7}, {14, 7}, {15, 15}, {31, 31}, {40, 31}};
    int inserted = 0;
    for (const row_t &s : steps) {
        while (inserted < s.count) {
            recs[inserted] = {"r" + std::to_string(inserted), inserted * 7};
            keys[inserted] = inserted * 7;
            utl_hash_insert_sbs(env_sbs_ncf, t, &recs[inserted], &keys[inserted]);
            ++inserted;
        }
        EXPECT_EQ(utl_hash_num_buckets(t), s.buckets) << "after " << s.count;
        // Everything inserted so far is looked up again after each step, so an element lost while
        // moving to new buckets shows up at that step.
        for (int i = 0; i < inserted; ++i)
            EXPECT_EQ(utl_hash_find(t, &keys[i], nullptr), &recs[i]) << i;
    }
    // Stored ids are multiples of 7, so 5 is absent. Its bucket is not empty, though: 98 % 31 is
    // also 5, so the compare callback has to reject that record.
    int missing = 5;
    EXPECT_EQ(utl_hash_find(t, &missing, nullptr), nullptr);
    utl_hash_delete_sbs(env_sbs_ncf, t);
}

TEST(UtlHash, EleventhElementOfFiveBucketsResizesToEleven)
{
    utl_hash_t *t = utl_hash_create_sbs(env_sbs_utl, utl_hash_string, compare_name, 4);
    ASSERT_EQ(utl_hash_num_buckets(t), 5u);
    std::vector<rec_t> recs(11);
    for (int i = 0; i < 11; ++i) {
        recs[i] = {"name" + std::to_string(i), i};
        utl_hash_insert_sbs(env_sbs_utl, t, &recs[i], recs[i].name.c_str());
        // The index is zero-based: i = 10 inserts the 11th element, which exceeds 2 * 5 and gives
        // 2 * 5 + 1 = 11 buckets.
        EXPECT_EQ(utl_hash_num_buckets(t), i < 10 ? 5u : 11u) << i;
    }
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(utl_hash_find(t, recs[i].name.c_str(), nullptr), &recs[i]);
    utl_hash_delete_sbs(env_sbs_utl, t);
}

// Equal keys: the context walks them in insertion order, across a resize.
TEST(UtlHash, DuplicatesThroughContext)
{
    utl_hash_t *t = utl_hash_create_sbs(env_sbs_utl, utl_hash_string, compare_name, 1);
    // The string hash adds up the characters, so reordered letters collide at every table size:
    // both sums are 329, which is bucket 0 of 1 and bucket 2 of 3.
    rec_t first{"dup", 1}, second{"dup", 2}, other{"pud", 3}; // "pud" shares the bucket
    utl_hash_insert_sbs(env_sbs_utl, t, &first, "dup");
    utl_hash_insert_sbs(env_sbs_utl, t, &other, "pud");
    utl_hash_insert_sbs(env_sbs_utl, t, &second, "dup");
    EXPECT_EQ(utl_hash_num_buckets(t), 3u);
    // A context of 0 starts a walk, and each find moves it past the element returned. It must be
    // set back to 0 before walking another key.
    zeb_uns_32_t ctx = 0;
    EXPECT_EQ(utl_hash_find(t, "dup", &ctx), &first);
    EXPECT_EQ(utl_hash_find(t, "dup", &ctx), &second);
    EXPECT_EQ(utl_hash_find(t, "dup", &ctx), nullptr);
    // A finished walk stays finished; another call does not start again at the first element.
    EXPECT_EQ(utl_hash_find(t, "dup", &ctx), nullptr);
    ctx = 0;
    EXPECT_EQ(utl_hash_find(t, "pud", &ctx), &other);
    EXPECT_EQ(utl_hash_find(t, "pud", &ctx), nullptr);
    utl_hash_delete_sbs(env_sbs_utl, t);
}

// All elements in one bucket: many duplicates survive several resizes in
// insertion order.
TEST(UtlHash, OneBucketManyDuplicatesKeepOrder)
{
    utl_hash_t *t = utl_hash_create_sbs(env_sbs_utl, hash_zero, compare_int, 3);
    std::vector<rec_t> recs(100);
    int key = 9;
    for (int i = 0; i < 100; ++i) {
        // Odd positions get id 9 and even ones id 8, so the 50 records searched for alternate with
        // 50 that the walk must skip.
        recs[i] = {"x", i % 2 ? 9 : 8};
        utl_hash_insert_sbs(env_sbs_utl, t, &recs[i], i % 2 ? &key : nullptr);
    }
    EXPECT_EQ(utl_hash_num_buckets(t), 63u); // 3 -> 7 -> 15 -> 31 -> 63
    zeb_uns_32_t ctx = 0;
    for (int i = 1; i < 100; i += 2)
        EXPECT_EQ(utl_hash_find(t, &key, &ctx), &recs[i]);
    EXPECT_EQ(utl_hash_find(t, &key, &ctx), nullptr);
    utl_hash_delete_sbs(env_sbs_utl, t);
}

TEST(UtlHash, StringHash)
{
    // The hash is the 32-bit sum of the characters taken as signed values, modulo n. For "ab" that
    // is 97 + 98 = 195; "\x80" counts as -128, wraps to 4294967168 and lands in bucket 168 of
    // 1000.
    struct row_t {
        const char *text;
        zeb_uns_32_t n, bucket;
    } rows[] = {
        {"", 7, 0},
        {"a", 1000, 97},
        {"ab", 1000, 195},
        {"a\xff", 1000, 96},            // 97 + (-1)
        {"\x80", 1000, (zeb_uns_32_t)(0x100000000ull - 128) % 1000u},
        {"\xff", 7, 4294967295u % 7u},  // the sum wraps to 0xFFFFFFFF
        {"abc", 1, 0},
        {"abc", 0, 0},                  // no buckets: 0 rather than a division by zero
    };
    for (const row_t &r : rows)
        EXPECT_EQ(utl_hash_string(r.text, r.n), r.bucket) << r.text << " / " << r.n;
}

TEST(UtlHashDeathTest, HashOutOfRangeIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    utl_hash_t *t = utl_hash_create_sbs(env_sbs_utl, hash_out_of_range, compare_int, 5);
    rec_t r{"r", 1};
    // The statement runs in a child process, so the failed insertion leaves this process's table
    // unchanged and it can still be deleted below.
    EXPECT_DEATH(utl_hash_insert_sbs(env_sbs_utl, t, &r, &r.id), "hash < table->num_buckets");
    utl_hash_delete_sbs(env_sbs_utl, t);
}

// ---- small table ----

TEST(UtlShash, GrowsByThree)
{
    utl_shash_t *t = utl_shash_create(env_sbs_rdm, hash_int, compare_int, 2);
    EXPECT_EQ(utl_shash_num_buckets(t), 2u);
    EXPECT_EQ(utl_shash_capacity(t), 6u);
    std::vector<rec_t> recs(60);
    std::vector<int> keys(60);
    // Capacity is three items per bucket, and an insertion into a full table triples the buckets.
    // The 7th item finds 6 places taken and moves to 6 buckets with 18 places; the 19th leads to
    // 18 buckets and 54 places.
    struct row_t {
        int count;
        zeb_uns_32_t buckets, capacity;
    } steps[] = {{6, 2, 6}, {7, 6, 18}, {18, 6, 18}, {19, 18, 54}, {55, 54, 162}};
    int inserted = 0;
    for (const row_t &s : steps) {
        while (inserted < s.count) {
            recs[inserted] = {"s", 1000 + inserted};
            keys[inserted] = 1000 + inserted;
            utl_shash_insert(env_sbs_rdm, t, &recs[inserted], &keys[inserted]);
            ++inserted;
        }
        EXPECT_EQ(utl_shash_num_buckets(t), s.buckets) << s.count;
        EXPECT_EQ(utl_shash_capacity(t), s.capacity) << s.count;
        EXPECT_EQ(utl_shash_count(t), (zeb_uns_32_t)s.count);
        for (int i = 0; i < inserted; ++i)
            EXPECT_EQ(utl_shash_find(t, &keys[i]), &recs[i]) << i;
    }
    utl_shash_delete(env_sbs_rdm, t);
}

// Duplicates: the first inserted is found, also after the items moved to
// bigger arrays.
TEST(UtlShash, FirstOfEqualKeysWins)
{
    // With one shared bucket, up to nine items sit in bucket 0 while the table has three buckets.
    // Three per bucket is therefore a limit on the total, not on a single bucket.
    utl_shash_t *t = utl_shash_create(env_sbs_utl, hash_zero, compare_int, 1);
    std::vector<rec_t> recs(10);
    int key = 5, other = 6;
    for (int i = 0; i < 10; ++i) {
        recs[i] = {"d", i < 2 ? 6 : 5};
        utl_shash_insert(env_sbs_utl, t, &recs[i], i < 2 ? &other : &key);
    }
    EXPECT_EQ(utl_shash_num_buckets(t), 9u); // 1 -> 3 at the 4th, -> 9 at the 10th
    EXPECT_EQ(utl_shash_find(t, &key), &recs[2]);
    EXPECT_EQ(utl_shash_find(t, &other), &recs[0]);
    int absent = 7;
    EXPECT_EQ(utl_shash_find(t, &absent), nullptr);
    utl_shash_delete(env_sbs_utl, t);
}

TEST(UtlShash, EmptyBucketDoesNotCallCompare)
{
    utl_shash_t *t = utl_shash_create(env_sbs_utl, hash_int, counting_compare, 4);
    rec_t r{"r", 1};
    int k1 = 1, k2 = 2;
    utl_shash_insert(env_sbs_utl, t, &r, &k1);
    // Cleared after the insertion so that only the lookups below are counted.
    compare_calls = 0;
    EXPECT_EQ(utl_shash_find(t, &k2), nullptr);
    EXPECT_EQ(compare_calls, 0);
    EXPECT_EQ(utl_shash_find(t, &k1), &r);
    EXPECT_EQ(compare_calls, 1);
    utl_shash_delete(env_sbs_utl, t);
}

TEST(UtlShash, ZeroBucketsBecomeOne)
{
    utl_shash_t *t = utl_shash_create(env_sbs_utl, hash_int, compare_int, 0);
    EXPECT_EQ(utl_shash_num_buckets(t), 1u);
    EXPECT_EQ(utl_shash_capacity(t), 3u);
    // One bucket holds three items, so the fourth record forces a growth step and the lookups run
    // on the enlarged table.
    rec_t recs[4] = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
    for (rec_t &r : recs)
        utl_shash_insert(env_sbs_utl, t, &r, &r.id);
    for (rec_t &r : recs)
        EXPECT_EQ(utl_shash_find(t, &r.id), &r);
    utl_shash_delete(env_sbs_utl, t);
}

TEST(UtlShashDeathTest, HashOutOfRangeIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    utl_shash_t *t = utl_shash_create(env_sbs_utl, hash_out_of_range, compare_int, 2);
    rec_t r{"r", 1};
    EXPECT_DEATH(utl_shash_insert(env_sbs_utl, t, &r, &r.id), "bucket_nr < table->num_buckets");
    utl_shash_delete(env_sbs_utl, t);
}

} // namespace
