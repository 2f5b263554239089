/* Private to the utl files of runtime/: the records behind the opaque
   handles of utl.h, the structures registered with the type dictionary,
   and helpers the unit tests reach. */
#ifndef ZEB_RUNTIME_UTL_INT_H
#define ZEB_RUNTIME_UTL_INT_H

#include "runtime/utl.h"

#include <cstddef>

/* Transition tests of a wildcard automaton.  The matcher no longer builds
   automata (it runs a single-backtrack scan), but the type stays registered
   so that dumps of older processes and SHOW keep their names. */
enum utl_wildstr_test_t : uint32_t {
    utl_any_char = 0,
    utl_no_char = 1,
    utl_specific_char = 2,
};
inline constexpr const char *utl_wildstr_test_names[] = {"utl_any_char", "utl_no_char",
                                                         "utl_specific_char"};
static_assert(sizeof utl_wildstr_test_names / sizeof utl_wildstr_test_names[0] ==
                  utl_specific_char + 1,
              "one name per utl_wildstr_test_t member");

struct utl_wildstr_automata_table_t {
    zeb_uns_32_t unused;
};
static_assert(sizeof(utl_wildstr_automata_table_t) == 4, "automata table is 4 bytes");

struct utl_wildstr_automata_entry_t {
    zeb_uns_32_t state_number; /* from 1 */
    utl_wildstr_test_t test;
    char test_char;
    zeb_uns_32_t goes_to;
    zeb_bool_t is_final_state;
};
static_assert(sizeof(utl_wildstr_automata_entry_t) == 20, "automata entry is 20 bytes");

struct utl_str_hdr_t {
    char unused;
};
struct utl_str_t {
    char *str;
    zeb_uns_32_t strlen;
};

struct utl_hash_hdr_t {
    char unused;
};
struct utl_prime_t {
    size_t prime_number;
};

/* Chained hash table.  The bucket array holds the heads of the buckets'
   element lists in place (utl_hash_bucket_t); each element is a block
   (utl_hash_entry_t) under the table's subsystem.  Both are registered
   with the type dictionary in this native layout. */
struct utl_hash_entry_t {
    void *entry;             /* the caller's record */
    const void *key;
    utl_hash_entry_t *next;  /* next element of the bucket, in insertion order */
};
struct utl_hash_bucket_t {
    utl_hash_entry_t *first;
    utl_hash_entry_t *last;
};
struct utl_hash_t {
    utl_hash_func_t hash;
    utl_hash_compare_t compare;
    utl_hash_bucket_t *buckets; /* num_buckets heads */
    zeb_uns_32_t num_buckets;   /* always odd */
    zeb_uns_32_t count;
};

/* Small hash table: items in one flat array, in insertion order; the items
   of a bucket form a circular doubly linked list through their indices. */
struct utl_shash_item_t {
    zeb_uns_32_t next;
    zeb_uns_32_t prev;
    void *record;
    const void *key;
};
#define UTL_SHASH_EMPTY 0xFFFFFFFFu /* bucket head of an empty bucket */
struct utl_shash_t {
    utl_shash_item_t *items;  /* capacity items */
    zeb_uns_32_t *heads;      /* num_buckets item indices */
    zeb_uns_32_t num_buckets;
    zeb_uns_32_t count;
    zeb_uns_32_t capacity;    /* 3 x num_buckets */
    utl_hash_func_t hash;
    utl_hash_compare_t compare;
};

/* One step of the history prune walk, for a record created at rec_time.
   *all_old_so_far starts at 1 and tells whether every record before this
   one was old; it is updated.  Returns 1 when the record is to be deleted
   (the caller then deletes it and adds 1 to hs_deleted), 0 when the walk
   stops here. */
int utl__his_prune_step(const utl_his_hdr_t *hdr, int64_t now, zeb_uns_32_t rec_time,
                        int *all_old_so_far);

/* Text of the id of an XA transaction id given as its parts; used by
   utl_format_xa_xid and by the tests. */
struct utl_xid_layout_t {
    zeb_sgn_32_t formatID;
    zeb_sgn_32_t gtrid_length;
    zeb_sgn_32_t bqual_length;
    char data[128];
};
static_assert(sizeof(utl_xid_layout_t) == 140, "an XA id is 140 bytes");
static_assert(offsetof(utl_xid_layout_t, data) == 12, "XA id data at 12");
#define UTL_XID_MAXGTRIDSIZE 64
#define UTL_XID_MAXBQUALSIZE 64

#endif
