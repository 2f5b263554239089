/* Utilities of subsystem utl: strings and wildcard matching (utl_str.cpp),
   hash tables (utl_hash.cpp), sorting, history lists, checksums and the
   text forms of transaction ids (utl.cpp).

   Every string or array these functions return is a block of the memory
   manager under subsystem utl; free it with utl_free (arrays with
   utl_str_array_free, growable strings with utl_str_free). */
#ifndef ZEB_RUNTIME_UTL_H
#define ZEB_RUNTIME_UTL_H

#include "zeb/zeb_types.h"
#include "runtime/env_sbs.h"

/* Success status of utl_str_upcase_n: message 1 of subsystem utl, severity S
   (0x00010038). */
#define UTL_STS_NORMAL ZEB_STS_MAKE(env_sbs_utl, 1, ZEB_SEV_S)

/* Record types of subsystem utl (120 x 24 + ordinal). */
enum utl_dtype_t : int32_t {
    utl_dt_wildstr_test = 2881,          /* utl_wildstr_test_t */
    utl_dt_wildstr_automata_table = 2882,
    utl_dt_wildstr_automata_entry = 2883,
    utl_dt_str_hdr = 2884,
    utl_dt_str = 2885,
    utl_dt_his_hdr = 2886,               /* utl_his_hdr_t */
    utl_dt_hash_hdr = 2887,
    utl_dt_hash_bucket = 2888,
    utl_dt_hash_entry = 2889,
    utl_dt_prime = 2890,
};

/* History list header, embedded in the owner's record (20 bytes, shown by
   SHOW and written into dumps, so its layout is fixed). */
struct utl_his_hdr_t {
    zeb_uns_32_t hs_created;   /* records created so far */
    zeb_uns_32_t hs_deleted;   /* records pruned so far */
    zeb_uns_32_t hs_life_secs; /* age beyond which a record may go */
    zeb_uns_32_t hs_max;       /* live records that force pruning */
    zeb_uns_32_t hs_min;       /* live records always kept */
};
static_assert(sizeof(utl_his_hdr_t) == 20, "utl_his_hdr_t is 20 bytes");

/* Growable string. */
struct utl_vect_t {
    char *text;
    zeb_uns_32_t str_len;   /* length of the text */
    zeb_uns_32_t array_len; /* bytes of the text block, terminator included */
};

/* Hash and compare functions of both hash tables.  The hash function
   returns a bucket number below num_buckets; the compare function returns
   non-zero when the record is the one for the key. */
typedef zeb_uns_32_t (*utl_hash_func_t)(const void *key, zeb_uns_32_t num_buckets);
typedef int (*utl_hash_compare_t)(const void *key, const void *record);

/* Opaque tables (utl_int.h). */
struct utl_hash_t;
struct utl_shash_t;

/* Compare function of utl_merge_sort: > 0 when a belongs after b. */
typedef int (*utl_sort_compare_t)(const void *a, const void *b);

/* Sizes of the text buffers that utl_format_tid and utl_format_xa_xid fill:
   a caller's buffer must hold at least this many bytes. */
#define UTL_TID_TEXT_SIZE 64
#define UTL_XID_TEXT_SIZE 256
/* Size of utl_bad_index_text's buffer and of utl_num_to_str's block. */
#define UTL_BAD_INDEX_TEXT_SIZE 256
#define UTL_NUM_TEXT_SIZE 1024

ZEB_BEGIN_DECLS

/* ---- strings and wildcards (utl_str.cpp) ---- */

/* 1 when the whole string matches the pattern: '*' any run of characters,
   '?' and '%' exactly one character, anything else itself (case counts).
   Linear in the string for a given pattern; never allocates. */
int utl_str_match_wild(const char *string, const char *pattern);

/* Trimming: a character is blank when its unsigned value is 32 or less.
   out must hold strlen(in) + 1 bytes; out may be in. */
char *utl_TrimLeft(char *out, const char *in);
char *utl_TrimRight(char *out, const char *in);
ZEB_EXPORT char *utl_Trim(char *out, const char *in);
/* Copy of in, filled with fill up to n characters when shorter; out must
   hold max(strlen(in), n) + 1 bytes. */
char *utl_str_pad(char *out, const char *in, char fill, zeb_uns_32_t n);

char *utl_strdup(const char *text);
char *utl_strdup_upper(const char *text);
char *utl_strdup_lower(const char *text);
/* Copy of the characters before the first c (the whole text without one). */
char *utl_strdup_until(const char *text, char c);
/* At most n characters of in, upper-cased, into out (n + 1 bytes), always
   terminated.  Returns UTL_STS_NORMAL. */
ZEB_NODISCARD zeb_status_t utl_str_upcase_n(char *out, const char *in, zeb_uns_32_t n);
/* 1 when both are non-NULL and equal ignoring case. */
int utl_str_equal_nocase(const char *a, const char *b);
/* First position of pattern in string ignoring case, or NULL; an empty
   pattern gives the string itself. */
const char *utl_str_find_nocase(const char *string, const char *pattern);
/* strncpy of size characters, then always terminated within size bytes
   (size 0 leaves out untouched). */
char *utl_strncpy(char *out, const char *in, size_t size);
/* New UTL_NUM_TEXT_SIZE-byte block with the value as text: unsigned for
   kinds 1, 2 and 3, signed for any other kind. */
char *utl_num_to_str(const zeb_uns_32_t *value, int kind);
/* 1 when text is one whole 32-bit number (base 16 after "0x" when longer
   than 2 characters, else base 10); the value is stored in any case.  The
   empty text stores 0 and gives 0; a number beyond 32 bits stores
   0xFFFFFFFF and gives 0. */
int utl_str_to_number(const char *text, zeb_uns_32_t *value);

/* Array of n blocks of length + 1 bytes (contents not set), ended by NULL. */
char **utl_str_array_alloc(zeb_uns_32_t n, zeb_uns_32_t length);
void utl_str_array_free(char **array);
/* Splits string at every separator; the array is returned and stored in
   *array, its element count in *count.  With drop set an empty piece after
   the last separator is not an element.  An empty separator gives the
   whole string as the one element. */
char **utl_str_split(const char *string, char ***array, zeb_uns_32_t *count,
                     const char *separator, int drop);
/* New string with every occurrence of pattern replaced, left to right, not
   overlapping; an empty pattern gives a copy. */
char *utl_str_replace_all(const char *string, const char *pattern, const char *replacement);
/* New string: the n texts (const char *) joined in argument order. */
char *utl_str_concat(zeb_uns_32_t n, ...);
/* Frees a block of subsystem utl; NULL is ignored. */
void utl_free(void *block);

/* Growable strings. */
utl_vect_t *utl_str_new(void);
utl_vect_t *utl_str_clone(const utl_vect_t *vect);
zeb_uns_32_t utl_str_length(const utl_vect_t *vect);
char *utl_str_text(const utl_vect_t *vect);
void utl_str_free(utl_vect_t *vect);
zeb_uns_32_t utl_append_str(utl_vect_t *vect, const char *text);
zeb_uns_32_t utl_prepend_str(utl_vect_t *vect, const char *text);

/* ---- hash tables (utl_hash.cpp) ---- */

/* Chained table under subsystem sbs; size made odd (0 gives 1).  It doubles
   (plus one) when it holds more than two elements per bucket. */
utl_hash_t *utl_hash_create_sbs(uint32_t sbs, utl_hash_func_t hash, utl_hash_compare_t compare,
                                zeb_uns_32_t size);
/* Adds an element; duplicates are allowed.  The table keeps the pointers,
   not copies. */
void utl_hash_insert_sbs(uint32_t sbs, utl_hash_t *table, void *record, const void *key);
/* The next record of the key's bucket that compare accepts, or NULL.  Set
   *context to 0 before the first call; repeated calls with the same context
   return further matches.  context may be NULL (first match only). */
void *utl_hash_find(utl_hash_t *table, const void *key, zeb_uns_32_t *context);
/* Deletes the table; the callers' records are not touched. */
void utl_hash_delete_sbs(uint32_t sbs, utl_hash_t *table);
zeb_uns_32_t utl_hash_num_buckets(const utl_hash_t *table);
zeb_uns_32_t utl_hash_count(const utl_hash_t *table);
/* Sum of the characters (signed) of a text, modulo num_buckets. */
zeb_uns_32_t utl_hash_string(const void *text, zeb_uns_32_t num_buckets);

/* Small table held in flat arrays: n buckets (0 gives 1), capacity 3n,
   tripling when full. */
utl_shash_t *utl_shash_create(uint32_t sbs, utl_hash_func_t hash, utl_hash_compare_t compare,
                              zeb_uns_32_t n);
void utl_shash_insert(uint32_t sbs, utl_shash_t *table, void *record, const void *key);
void *utl_shash_find(utl_shash_t *table, const void *key);
void utl_shash_delete(uint32_t sbs, utl_shash_t *table);
zeb_uns_32_t utl_shash_num_buckets(const utl_shash_t *table);
zeb_uns_32_t utl_shash_capacity(const utl_shash_t *table);
zeb_uns_32_t utl_shash_count(const utl_shash_t *table);

/* ---- sorting, history lists, checksums, ids (utl.cpp) ---- */

/* Registers the record types of subsystem utl; run once at start-up. */
ZEB_NODISCARD zeb_status_t utl_first_call(void);

/* Stable merge sort in place. */
void utl_merge_sort(void *base, size_t count, size_t size, utl_sort_compare_t compare);

/* Sets the defaults (3600 s, at most 50, at least 30) while nothing has been
   created on the header; returns the header. */
utl_his_hdr_t *utl_his_init(utl_his_hdr_t *hdr, void *unused);
/* Prunes the history records of dtype under parent before the owner adds
   one; time_offset is the offset of the record's 32-bit creation time. */
void utl_his_prune(uint32_t sbs, utl_his_hdr_t *hdr, int32_t dtype, void *parent,
                   zeb_uns_32_t time_offset);
/* Bytes held in history records, records created and pruned (process-wide). */
zeb_uns_32_t utl_his_bytes(void);
zeb_uns_32_t utl_his_created(void);
zeb_uns_32_t utl_his_deleted(void);

/* "%x,%x,%x,%x,%x,%x,%x" of a transaction id (seven 32-bit words, 28 bytes)
   into buf (UTL_TID_TEXT_SIZE bytes), or a static buffer when buf is NULL. */
char *utl_format_tid(const void *tid, char *buf);
/* Text of an XA transaction id (140 bytes: formatID, gtrid_length,
   bqual_length, data[128]) into buf (UTL_XID_TEXT_SIZE bytes), or a static
   buffer when buf is NULL.  An id whose lengths break the XA bounds gives
   its three numbers followed by "{error: malformed XID}". */
char *utl_format_xa_xid(const void *xid, char *buf);
/* "{error: bad index value %d at %s:%d}" in a static buffer. */
char *utl_bad_index_text(int value, const char *file, int line);

/* Nibble table of a reflected CRC (16 entries) and its update; with the
   0xA001 table and start 0 this is CRC-16/ARC. */
void utl_crc_make_table(zeb_uns_32_t poly, zeb_uns_32_t table[16]);
zeb_uns_32_t utl_crc_update(const zeb_uns_32_t table[16], zeb_uns_32_t crc, const void *data,
                            size_t length);

ZEB_END_DECLS

#endif
