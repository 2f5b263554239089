/* Record index: finds records by a key stored inside them, without owning
   them; the heap-usage total; the registration of the memory manager's own
   record types.  (Owner: rdmindex.cpp.)

   An index is a fixed array of buckets, each a chain of small entries that
   point at records.  The key is key_len bytes (whole 32-bit words) at
   key_offset in every indexed record.  A chain is kept in descending key
   order (last key word as an unsigned number first, then the preceding key
   bytes in memory order) and, among equal keys, in ascending sequence
   number, so records with equal keys come back in insertion order.

   The index does not own the records: its owner removes the entry of every
   record it deletes, and deletes the index when done.  Two kinds share one
   form: ordinary indexes take their memory from the memory manager under
   subsystem rdm; audit indexes take it straight from the process heap so
   that the memory audit's bookkeeping never shows up in the audit.  Nothing
   here locks: an index belongs to the thread that holds the global lock. */
#ifndef ZEB_RUNTIME_RDM_INDEX_H
#define ZEB_RUNTIME_RDM_INDEX_H

#include "zeb/zeb_types.h"

/* Buckets of rdm_index_create and rdmaudit_index_create. */
#define RDM_INDEX_DEFAULT_BUCKETS 1024u

/* One entry of a chain (12 bytes on the original 32-bit layout). */
typedef struct rdm_index_entry_t {
    struct rdm_index_entry_t *next;
    void *record;
    uint32_t seq;
} rdm_index_entry_t;

/* The index.  Read-only to everyone but rdmindex.cpp. */
typedef struct rdm_index_t {
    uint32_t seq;                 /* last sequence number given; starts at 0 */
    uint32_t key_offset;          /* bytes, a multiple of 4 */
    uint32_t key_len;             /* bytes, a multiple of 4, at least 4 */
    rdm_index_entry_t **buckets;  /* nbuckets chain heads */
    uint32_t nbuckets;
    uint32_t heap;                /* 1: an audit index (process heap) */
} rdm_index_t;

ZEB_BEGIN_DECLS

/* A new index with cleared buckets.  A key offset or length that is not a
   multiple of 4, a key shorter than 4 bytes or no buckets is a failed
   assertion. */
rdm_index_t *rdm_index_create_Ex(uint32_t key_offset, uint32_t key_len, uint32_t nbuckets);
/* rdm_index_create_Ex with RDM_INDEX_DEFAULT_BUCKETS. */
rdm_index_t *rdm_index_create(uint32_t key_offset, uint32_t key_len);
/* Adds an entry for record behind every entry with the same key. */
void rdm_index_insert(rdm_index_t *index, void *record);
/* The next record whose key equals the key_len bytes at key and whose entry
   is numbered above *cursor; *cursor becomes its number.  Start with a
   cursor of 0; NULL when there is no further record. */
void *rdm_index_find(rdm_index_t *index, const void *key, uint32_t *cursor);
/* Removes and frees the entry of record (nothing when it is not there). */
void rdm_index_remove(rdm_index_t *index, void *record);
/* Frees the buckets and the index; entries still in it and the records are
   not touched. */
void rdm_index_delete(rdm_index_t *index);

/* The same for the memory audit: index, buckets and entries come from the
   process heap; exhaustion ends the process ("unable to allocate %lu bytes
   of data\n").  rdm_index_find serves both kinds. */
rdm_index_t *rdmaudit_index_create(uint32_t key_offset, uint32_t key_len);
void rdmaudit_index_insert(rdm_index_t *index, void *record);
void rdmaudit_index_remove(rdm_index_t *index, void *record);
void rdmaudit_index_delete(rdm_index_t *index);

/* Approximate heap use of the process in megabytes: bytes the memory
   manager took from the C library minus bytes it gave back, over 1048576;
   in the ACP plus the emergency reserve currently held. */
double rdm_heap_usage_mb(void);

/* Registers the memory manager's record types 241 to 267 with the type
   dictionary.  The typed-record module runs it once, before the first
   record's size is looked up; running it again changes nothing. */
void rdm_register_types(void);

ZEB_END_DECLS

/* Record types of subsystem rdm (120 x 2 + ordinal).  241 to 252 are also
   named in runtime/rdm_int.h. */
enum rdm_index_dtype_t : int32_t {
    rdm_dt_dump_hdr = 253,    /* rdmdump_hdr_t */
    rdm_dt_dump_rhdr = 254,   /* rdmdump_rhdr_t */
    rdm_dt_dump_record = 255, /* rdmdump_record_t */
    rdm_dt_dump_link = 256,   /* rdmdump_link_t */
    rdm_dt_dump_dtype = 257,  /* rdmdump_dtype_t */
    rdm_dt_load_sts = 258,    /* rdm_load_sts_t */
    rdm_dt_load_hdr = 259,    /* rdm_load_hdr_t */
    rdm_dt_show_link = 260,   /* rdm_show_link_t */
    rdm_dt_s1 = 261,          /* rdm_s1_t */
    rdm_dt_s2 = 262,          /* rdm_s2_t */
    rdm_dt_s3 = 263,          /* rdm_s3_t */
    rdm_dt_dsbs = 264,        /* rdm_dsbs_t */
    rdm_dt_dmod = 265,        /* rdm_dmod_t */
    rdm_dt_dline = 266,       /* rdm_dline_t */
    rdm_dt_daddr = 267,       /* rdm_daddr_t */
};

#endif
