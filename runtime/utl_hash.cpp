// Hash tables of subsystem utl: a chained table that doubles when it holds
// more than two elements per bucket, and a small table in flat arrays that
// triples when full.  Both are keyed through the caller's hash and compare
// functions, keep pointers to the caller's records and keys (never copies),
// and are filled, searched and deleted as a whole.
#include "runtime/utl.h"
#include "runtime/utl_int.h"

#include "knl/knl.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

// Both tables find a key's bucket by calling the caller's hash with the current bucket count and
// asserting that the result lies below it. Inserts put the element at the end of its bucket
// without looking for duplicates, so equal keys coexist, oldest first. Growing hashes the stored
// keys again, so each key must stay readable and unchanged while its table is in use. Finds walk
// one bucket and let the caller's compare judge the sought key against a stored record, not
// against the stored key. Growth and deletion free blocks under the sbs they are given, so a table
// needs the same sbs throughout.
void *utl__fn(utl_hash_func_t f)
{
    return reinterpret_cast<void *>(f);
}

void *utl__fn(utl_hash_compare_t f)
{
    return reinterpret_cast<void *>(f);
}

// Appends an element at the end of its bucket, keeping insertion order.
void utl__hash_append(utl_hash_bucket_t *bucket, utl_hash_entry_t *e)
{
    // During a resize the element still points into its old chain; without this reset the new
    // bucket would run on into elements that belong elsewhere.
    e->next = nullptr;
    if (bucket->last == nullptr)
        bucket->first = e;
    else
        bucket->last->next = e;
    bucket->last = e;
}

// Rehashes every element into 2n + 1 buckets, old buckets in order and each
// bucket's elements in order, so that equal keys keep their relative order.
void utl__hash_resize_sbs(uint32_t sbs, utl_hash_t *table)
{
    zeb_uns_32_t old_n = table->num_buckets;
    // The largest count that still grows is 0x7FFFFFFF, which gives exactly 0xFFFFFFFF; anything
    // above would wrap in the next computation.
    if (old_n > (0xFFFFFFFFu - 1) / 2)
        return; // cannot grow further; the chains just get longer
    // Doubling plus one keeps the count odd, for example 5, 11, 23.
    zeb_uns_32_t new_n = 2 * old_n + 1;
    utl_hash_bucket_t *old_buckets = table->buckets;
    utl_hash_bucket_t *new_buckets =
        static_cast<utl_hash_bucket_t *>(RDM_CALLOC(sbs, static_cast<size_t>(new_n) * sizeof(utl_hash_bucket_t)));
    for (zeb_uns_32_t b = 0; b < old_n; ++b) {
        utl_hash_entry_t *e = old_buckets[b].first;
        while (e != nullptr) {
            // Must be read before the append, which clears e->next.
            utl_hash_entry_t *next = e->next;
            // A bucket number holds only for the count it was computed with, so each key is hashed
            // anew.
            zeb_uns_32_t hash = table->hash(e->key, new_n);
            KNL_ASSERT(hash < new_n);
            utl__hash_append(&new_buckets[hash], e);
            e = next;
        }
    }
    // The elements themselves were relinked, not copied, so only the old array of heads is
    // released.
    table->buckets = new_buckets;
    table->num_buckets = new_n;
    RDM_FREE(sbs, old_buckets);
    ZEB_TRACE(env_sbs_utl, "resized table %p from %lu to %lu buckets", static_cast<void *>(table),
              static_cast<unsigned long>(old_n), static_cast<unsigned long>(new_n));
}

// Appends item idx at the end of its bucket's circular list (it becomes
// the head's predecessor; in an empty bucket it is the head, linked to
// itself).
void utl__shash_link(utl_shash_item_t *items, zeb_uns_32_t *heads, zeb_uns_32_t bucket_nr, zeb_uns_32_t idx)
{
    zeb_uns_32_t head = heads[bucket_nr];
    if (head == UTL_SHASH_EMPTY) {
        heads[bucket_nr] = idx;
        items[idx].next = idx;
        items[idx].prev = idx;
        return;
    }
    // The head's prev is the tail, so appending needs no walk. With items 0 and 4 in the bucket
    // and idx 7, tail is 4 and the ring becomes 0, 4, 7 and back to 0. With a single item, tail
    // equals head and both of its links end up at idx.
    zeb_uns_32_t tail = items[head].prev;
    items[tail].next = idx;
    items[idx].prev = tail;
    items[idx].next = head;
    items[head].prev = idx;
}

zeb_uns_32_t *utl__shash_new_heads(uint32_t sbs, zeb_uns_32_t n)
{
    zeb_uns_32_t *heads = static_cast<zeb_uns_32_t *>(RDM_MALLOC(sbs, static_cast<size_t>(n) * sizeof(zeb_uns_32_t)));
    // Zeroed memory would not do here, because 0 is the index of a real item.
    for (zeb_uns_32_t b = 0; b < n; ++b)
        heads[b] = UTL_SHASH_EMPTY;
    return heads;
}

// Full table: three times the buckets, capacity three times that.
void utl__shash_grow(uint32_t sbs, utl_shash_t *table)
{
    // The capacity becomes nine times the old bucket count. The limit is 477218588, whose ninefold
    // 4294967292 still fits in 32 bits and keeps all indices below UTL_SHASH_EMPTY.
    if (table->num_buckets > 0xFFFFFFFFu / 9)
        KNL_FATAL("small hash table beyond 4G items");
    zeb_uns_32_t new_size = 3 * table->num_buckets;
    zeb_uns_32_t new_capacity = 3 * new_size;
    utl_shash_item_t *items =
        static_cast<utl_shash_item_t *>(RDM_MALLOC(sbs, static_cast<size_t>(new_capacity) * sizeof(utl_shash_item_t)));
    // The copied next and prev values describe the old buckets. The loop below overwrites both for
    // each item, and going by ascending index keeps insertion order within the new buckets.
    std::memcpy(items, table->items, static_cast<size_t>(table->count) * sizeof(utl_shash_item_t));
    zeb_uns_32_t *heads = utl__shash_new_heads(sbs, new_size);
    for (zeb_uns_32_t i = 0; i < table->count; ++i) {
        zeb_uns_32_t bucket_nr = table->hash(items[i].key, new_size);
        KNL_ASSERT(bucket_nr < new_size);
        utl__shash_link(items, heads, bucket_nr, i);
    }
    RDM_FREE(sbs, table->items);
    RDM_FREE(sbs, table->heads);
    table->items = items;
    table->heads = heads;
    table->num_buckets = new_size;
    table->capacity = new_capacity;
}

void utl__shash_insert(uint32_t sbs, utl_shash_t *table, void *record, const void *key)
{
    // Growth has to come first: it replaces the items array and changes the bucket count that the
    // hash below depends on.
    if (table->count == table->capacity)
        utl__shash_grow(sbs, table);
    zeb_uns_32_t idx = table->count;
    table->items[idx].record = record;
    table->items[idx].key = key;
    zeb_uns_32_t bucket_nr = table->hash(key, table->num_buckets);
    KNL_ASSERT(bucket_nr < table->num_buckets);
    utl__shash_link(table->items, table->heads, bucket_nr, idx);
    ++table->count;
}

} // namespace

// ---- chained table ----

utl_hash_t *utl_hash_create_sbs(uint32_t sbs, utl_hash_func_t hash, utl_hash_compare_t compare, zeb_uns_32_t size)
{
    utl_hash_t *table = static_cast<utl_hash_t *>(RDM_MALLOC(sbs, sizeof(utl_hash_t)));
    table->hash = hash;
    table->compare = compare;
    table->num_buckets = size | 1u; // odd: an even size is raised by 1, 0 gives 1
    table->count = 0;
    // Zeroed heads mean first and last are null, which is how append and find recognise an empty
    // bucket.
    table->buckets = static_cast<utl_hash_bucket_t *>(
        RDM_CALLOC(sbs, static_cast<size_t>(table->num_buckets) * sizeof(utl_hash_bucket_t)));
    ZEB_TRACE(env_sbs_utl, "created hash table %p for sbs=%d, hash_function=%p, compare_func=%p, initial size=%lu",
              static_cast<void *>(table), static_cast<int>(sbs), utl__fn(hash), utl__fn(compare),
              static_cast<unsigned long>(table->num_buckets));
    return table;
}

void utl_hash_insert_sbs(uint32_t sbs, utl_hash_t *table, void *record, const void *key)
{
    zeb_uns_32_t hash = table->hash(key, table->num_buckets);
    KNL_ASSERT(hash < table->num_buckets);
    utl_hash_entry_t *e = static_cast<utl_hash_entry_t *>(RDM_MALLOC(sbs, sizeof(utl_hash_entry_t)));
    e->entry = record;
    e->key = key;
    utl__hash_append(&table->buckets[hash], e);
    ++table->count;
    ZEB_TRACE(env_sbs_utl, "inserted record=%p and key=%p into hash table %p", record, key,
              static_cast<void *>(table));
    // Checked after the insert: with 5 buckets the 11th element triggers growth to 11 buckets. The
    // 2ull makes the product 64 bits wide, so it cannot wrap for large counts.
    if (table->count > 2ull * table->num_buckets) {
        ZEB_TRACE(env_sbs_utl, "table has %lu elements and %lu buckets, which exceeds 2 per bucket. Resizing table.",
                  static_cast<unsigned long>(table->count), static_cast<unsigned long>(table->num_buckets));
        utl__hash_resize_sbs(sbs, table);
    }
}

// To visit all matches, start with *context at 0 and repeat the call with the same key until it
// returns null. If matches sit at positions 0 and 2, the calls leave the context at 1, then 3, and
// the third finds nothing. A null context yields the first match. An insert that resizes the table
// between calls rearranges the buckets and makes a saved position meaningless.
void *utl_hash_find(utl_hash_t *table, const void *key, zeb_uns_32_t *context)
{
    zeb_uns_32_t hash = table->hash(key, table->num_buckets);
    KNL_ASSERT(hash < table->num_buckets);
    // The context is the position behind the element last returned.
    zeb_uns_32_t from = context != nullptr ? *context : 0;
    zeb_uns_32_t pos = 0;
    for (utl_hash_entry_t *e = table->buckets[hash].first; e != nullptr; e = e->next, ++pos) {
        if (pos < from)
            continue;
        // Nonzero means a match, unlike the convention of strcmp.
        if (table->compare(key, e->entry)) {
            if (context != nullptr)
                *context = pos + 1;
            ZEB_TRACE(env_sbs_utl, "found element %p in table %p with key %p", e->entry, static_cast<void *>(table),
                      key);
            return e->entry;
        }
    }
    ZEB_TRACE(env_sbs_utl, "could not find element in table %p with key %p", static_cast<void *>(table), key);
    return nullptr;
}

void utl_hash_delete_sbs(uint32_t sbs, utl_hash_t *table)
{
    if (table == nullptr)
        return;
    ZEB_TRACE(env_sbs_utl, "deleting hash table %p for sbs=%d, hash_function=%p, compare_func=%p, current size=%lu",
              static_cast<void *>(table), static_cast<int>(sbs), utl__fn(table->hash), utl__fn(table->compare),
              static_cast<unsigned long>(table->num_buckets));
    for (zeb_uns_32_t b = 0; b < table->num_buckets; ++b) {
        utl_hash_entry_t *e = table->buckets[b].first;
        while (e != nullptr) {
            // Saved first because the element is gone after the free.
            utl_hash_entry_t *next = e->next;
            RDM_FREE(sbs, e);
            e = next;
        }
    }
    RDM_FREE(sbs, table->buckets);
    RDM_FREE(sbs, table);
}

zeb_uns_32_t utl_hash_num_buckets(const utl_hash_t *table)
{
    return table->num_buckets;
}

zeb_uns_32_t utl_hash_count(const utl_hash_t *table)
{
    return table->count;
}

// The key must be a non-null, null-terminated string. "ab" sums to 97 + 98 = 195, which in 7
// buckets gives 6; "ba" lands there too, since order does not count.
zeb_uns_32_t utl_hash_string(const void *key, zeb_uns_32_t num_buckets)
{
    const char *text = static_cast<const char *>(key);
    // Characters count as signed bytes, in a sum that wraps at 32 bits.
    zeb_uns_32_t sum = 0;
    for (const char *p = text; *p != '\0'; ++p)
        sum += static_cast<zeb_uns_32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    // The test avoids a division by zero; no buckets gives 0.
    zeb_uns_32_t bucket = num_buckets != 0 ? sum % num_buckets : 0;
    ZEB_TRACE(env_sbs_utl, "string \"%s\" hashes to a value of %lu in the range %d-%lu", text,
              static_cast<unsigned long>(bucket), 0,
              static_cast<unsigned long>(num_buckets != 0 ? num_buckets - 1 : 0));
    return bucket;
}

// ---- small table ----

utl_shash_t *utl_shash_create(uint32_t sbs, utl_hash_func_t hash, utl_hash_compare_t compare, zeb_uns_32_t n)
{
    if (n == 0)
        n = 1; // a table without buckets could never hold an item
    // At the limit 1431655765 the capacity is 0xFFFFFFFF, so the highest index is 0xFFFFFFFE and
    // never collides with UTL_SHASH_EMPTY.
    if (n > 0xFFFFFFFFu / 3)
        KNL_FATAL("small hash table beyond 4G items");
    utl_shash_t *table = static_cast<utl_shash_t *>(RDM_MALLOC(sbs, sizeof(utl_shash_t)));
    table->num_buckets = n;
    table->capacity = 3 * n;
    table->count = 0;
    table->hash = hash;
    table->compare = compare;
    // The items stay uninitialised; they are reached only through the heads or below count.
    table->items =
        static_cast<utl_shash_item_t *>(RDM_MALLOC(sbs, static_cast<size_t>(table->capacity) * sizeof(utl_shash_item_t)));
    table->heads = utl__shash_new_heads(sbs, n);
    return table;
}

void utl_shash_insert(uint32_t sbs, utl_shash_t *table, void *record, const void *key)
{
    utl__shash_insert(sbs, table, record, key);
}

// Returns the earliest inserted match; with no context to resume from, later duplicates stay out
// of reach.
void *utl_shash_find(utl_shash_t *table, const void *key)
{
    zeb_uns_32_t bucket_nr = table->hash(key, table->num_buckets);
    KNL_ASSERT(bucket_nr < table->num_buckets);
    zeb_uns_32_t head = table->heads[bucket_nr];
    // The marker is not an index and must be caught before items is read.
    if (head == UTL_SHASH_EMPTY)
        return nullptr;
    zeb_uns_32_t i = head;
    // The ring has no null end, so the walk stops on returning to the head; testing at the bottom
    // lets the head itself be compared first.
    do {
        if (table->compare(key, table->items[i].record))
            return table->items[i].record;
        i = table->items[i].next;
    } while (i != head);
    return nullptr;
}

void utl_shash_delete(uint32_t sbs, utl_shash_t *table)
{
    if (table == nullptr)
        return;
    // Items live in one block, so no walk over the buckets is needed; the table goes last because
    // it holds both pointers.
    RDM_FREE(sbs, table->items);
    RDM_FREE(sbs, table->heads);
    RDM_FREE(sbs, table);
}

zeb_uns_32_t utl_shash_num_buckets(const utl_shash_t *table)
{
    return table->num_buckets;
}

// The number of items the table holds before the next insert makes it grow.
zeb_uns_32_t utl_shash_capacity(const utl_shash_t *table)
{
    return table->capacity;
}

zeb_uns_32_t utl_shash_count(const utl_shash_t *table)
{
    return table->count;
}
