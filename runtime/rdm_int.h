/* Memory manager and typed records: layouts and state private to runtime/
   (the audit, the dumps and the reserve read them). */
#ifndef ZEB_RUNTIME_RDM_INT_H
#define ZEB_RUNTIME_RDM_INT_H

#include "runtime/rdm.h"
#include "runtime/env_sbs.h"

#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <string>

#if defined(ZEB_SANITIZED) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

/* Blocks are handed out 16-byte aligned, as the C library's allocator does;
   every header below is a multiple of that. */
constexpr size_t rdm_k_align = 16;

/* ---------------------------------------------------------------------
   Block layouts
   --------------------------------------------------------------------- */

/* Mode 0: header of a free-list block.  link is used while the block is
   free; total is the requested size plus every header. */
struct rdm_fl_hdr_t {
    rdm_fl_hdr_t *link;
    uint32_t total;
    uint32_t spare;
};
static_assert(sizeof(rdm_fl_hdr_t) == 16);

/* Modes 2 to 4: header of a block taken straight from the C library.
   After free it holds {0x7FFFFFFF, 32}. */
struct rdm_os_hdr_t {
    uint32_t size; /* requested size */
    uint32_t sbs;
    uint64_t spare;
};
static_assert(sizeof(rdm_os_hdr_t) == 16);
/* Bytes after the data in modes 2 to 4: the guard word in modes 3 and 4. */
constexpr size_t rdm_k_trailer = 4;
constexpr uint32_t rdm_k_guard = 0xFFF58005u;

/* Audit record, between the block header and the data (mode 1: the whole
   header).  One list per subsystem, newest first. */
struct alignas(16) rdm_audit_t {
    rdm_audit_t *prev;
    rdm_audit_t *next;
    void *data;         /* the caller's data address */
    const char *file;   /* static text of the allocating call */
    int32_t dtype;      /* 0 for plain blocks */
    uint32_t allocated; /* what the block occupies */
    uint32_t required;  /* requested plus headers */
    uint32_t requested;
    uint32_t line;
    uint32_t sbs;       /* the list it is on */
    uint32_t serial;    /* allocation serial: what dump files hold for the address */
    uint32_t flags;     /* rdm_audit_secret: the bytes are masked in dumps and listings */
};
enum : uint32_t { rdm_audit_secret = 0x1u };
static_assert(sizeof(rdm_audit_t) % rdm_k_align == 0);

/* Heads of the per-subsystem audit lists (walked by the audit and dumps). */
extern rdm_audit_t *rdm_g_audit_heads[env_nr_subsystems];
/* Serial of the newest audited allocation (never 0 for a live one). */
extern uint32_t rdm_g_audit_serial;

/* The audit record of an audited block's data address. */
inline rdm_audit_t *rdm_audit_of(void *data)
{
    return reinterpret_cast<rdm_audit_t *>(static_cast<unsigned char *>(data) - sizeof(rdm_audit_t));
}

/* Allocation modes (USE_NATIVE_MALLOC). */
enum rdm_mode_t : uint32_t {
    rdm_mode_freelist = 0,
    rdm_mode_native = 1,
    rdm_mode_native_hdr = 2,
    rdm_mode_native_guard = 3,
    rdm_mode_native_fill = 4,
};
extern uint32_t rdm_g_mode;

/* ---------------------------------------------------------------------
   Free lists
   --------------------------------------------------------------------- */

constexpr uint32_t rdm_k_max_classes = 25;

struct rdm_freelist_t {
    uint32_t granularity;
    uint32_t nclasses;
    uint32_t return_counter;
    rdm_fl_hdr_t *freelist[rdm_k_max_classes];
    uint32_t free_count[rdm_k_max_classes];
    uint32_t requests[rdm_k_max_classes];
    uint32_t returns[rdm_k_max_classes];
    uint32_t max_in_use[rdm_k_max_classes];
    uint32_t allocator_calls[rdm_k_max_classes];
    uint32_t system_frees[rdm_k_max_classes];
};

extern rdm_freelist_t small_blocks_freelist;
extern rdm_freelist_t large_blocks_freelist;
extern rdm_freelist_t crm_rqe_freelist;

/* Totals up to this many bytes go to the small list. */
constexpr uint32_t rdm_k_small_max_total = 4096;
/* The transaction engine's request element: its own list. */
constexpr int32_t rdm_k_crm_rqe_dtype = 1843;

struct rdm_unlisted_t {
    uint32_t allocs, alloc_bytes, frees, free_bytes;
};
extern rdm_unlisted_t rdm_g_unlisted;

/* Settings as read at the first call. */
struct rdm_settings_t {
    uint32_t free_list_max_bytes;
    uint32_t free_list_min;
    uint32_t free_list_min_percent;
};
extern rdm_settings_t rdm_g_settings;

/* Trims one free-list object (all: keep nothing); returns blocks released. */
uint32_t rdm__free_freelists(rdm_freelist_t *fl, int all);

/* ---------------------------------------------------------------------
   Typed records
   --------------------------------------------------------------------- */

struct rdm_hdr_t;
struct rdm_link_t;

/* One side of a link: an entry in a type node's list. */
struct rdm_lent_t {
    rdm_lent_t *next;
    rdm_lent_t *prev;
    rdm_hdr_t *related; /* the record at the other end; NULL in an end marker */
    rdm_link_t *link;   /* the link this entry belongs to; NULL in an end marker */
    uint32_t seq;
};

/* A link: e[0] sits in the parent's list and names the child, e[1] sits in
   the child's list and names the parent. */
struct rdm_link_t {
    rdm_lent_t e[2];
};

/* A node of a record's type tree: the list of entries of one dtype.  ql is
   the list's end marker (related and link are NULL). */
struct rdm_tnode_t {
    rdm_tnode_t *greater;
    rdm_tnode_t *smaller;
    rdm_lent_t ql;
    uint32_t next_seq;
    int32_t dtype;
};

/* Header directly before the data of every typed record. */
struct alignas(16) rdm_hdr_t {
    rdm_tnode_t root;     /* first node of the type tree */
    rdm_hdr_t *cparent;   /* creation parent (a type root's is itself) */
    rdm_lent_t *cursor;   /* entry last returned by a search, or an end marker */
    rdm_tnode_t *cached;  /* node last looked up */
    rdm_link_t clink;     /* creation link */
    int32_t dtype;
    uint32_t sbs;
};
static_assert(sizeof(rdm_hdr_t) % rdm_k_align == 0);
// The sizes that runtime/doc/rdm.md lays out for this platform.
static_assert(sizeof(rdm_audit_t) == 64 && sizeof(rdm_hdr_t) == 176 && sizeof(rdm_tnode_t) == 64 &&
              sizeof(rdm_link_t) == 80);

inline rdm_hdr_t *rdm_hdr_of(rdm_optr_t rec)
{
    return reinterpret_cast<rdm_hdr_t *>(static_cast<unsigned char *>(rec) - sizeof(rdm_hdr_t));
}
inline rdm_optr_t rdm_data_of(rdm_hdr_t *h)
{
    return reinterpret_cast<unsigned char *>(h) + sizeof(rdm_hdr_t);
}

/* Whether the n bytes at p may be read.  A live block is always readable,
   except in sanitizer builds where its owner keeps blocks of its own and
   marks what it does not use off limits (the event layer's spare records
   and the unused tails of its cached data buffers): the memory manager
   still lists those blocks, so a walk over every block must ask. */
inline bool rdm_bytes_readable(const void *p, size_t n)
{
#if defined(ZEB_SANITIZED) && defined(__SANITIZE_ADDRESS__)
    return n == 0 || __asan_region_is_poisoned(const_cast<void *>(p), n) == nullptr;
#else
    (void)p;
    (void)n;
    return true;
#endif
}

/* 1 when an audited block is a typed record (its data starts with the
   record header).  A dtype alone does not say so: plain blocks are also
   allocated with a dtype to pick a free list. */
inline int rdm_audit_is_record(const rdm_audit_t *a)
{
    if (a->dtype == 0 || a->requested < sizeof(rdm_hdr_t) || a->data == nullptr ||
        !rdm_bytes_readable(a->data, sizeof(rdm_hdr_t)))
        return 0;
    const rdm_hdr_t *h = static_cast<const rdm_hdr_t *>(a->data);
    return h->dtype == a->dtype && h->sbs == a->sbs;
}

/* Highest dtype + 1: 32 subsystems of 120 types. */
constexpr int32_t rdm_k_ndtypes = env_nr_subsystems * 120;

/* The root of a type, or NULL when none was made yet. */
rdm_hdr_t *rdm_type_root(int32_t dtype);

/* For the dumps: the number of link entries in a record's whole tree, and
   its related records in tree order (greater subtree before smaller, each
   list in order; NULL for a type root).  Returns the number stored. */
uint32_t rdm_tree_link_count(rdm_optr_t rec);
uint32_t rdm_tree_links(rdm_optr_t rec, rdm_optr_t *out, uint32_t max);

/* Creates a record of an explicit size (the manager's own record types,
   whose size it knows without asking the type dictionary). */
rdm_optr_t rdm__create_sized(uint32_t sbs, rdm_optr_t parent, int32_t dtype, size_t size,
                             const char *file, uint32_t line);

/* The common allocator with a record type and the caller's file and line
   (NULL file: the plain form). */
void *rdm__alloc_typed_at(uint32_t sbs, int32_t dtype, size_t size, const char *file, uint32_t line);

/* Record size from the type dictionary. */
size_t rdm__dtype_size(int32_t dtype);

/* ---------------------------------------------------------------------
   Trace queues
   --------------------------------------------------------------------- */

enum : int32_t {
    rdm_dt_hdr = 241,
    rdm_dt_list = 242,
    rdm_dt_trace_queue = 243,
    rdm_dt_trace_root = 244,
    rdm_dt_trace_header = 245,
    rdm_dt_sbs_trace = 246,
    rdm_dt_evt_trace = 247,
    rdm_dt_net_trace = 248,
    rdm_dt_msg_trace = 249,
    rdm_dt_txn_trace_data = 250,
    rdm_dt_txn_trace = 251,
    rdm_dt_cnt_trace = 252,
};

struct rdm_trace_header_t {
    int64_t trace_time; /* time_t */
    char trace_file[16];
    uint32_t trace_line;
};
struct rdm_sbs_trace_t {
    rdm_trace_header_t hdr;
    char trace_text[132];
};
struct rdm_evt_trace_t { rdm_trace_header_t hdr; uint32_t spare; };
struct rdm_net_trace_t { rdm_trace_header_t hdr; uint32_t spare; };
struct rdm_msg_trace_t { rdm_trace_header_t hdr; uint32_t spare; };
struct rdm_cnt_trace_t { rdm_trace_header_t hdr; uint32_t spare; };
struct rdm_txn_trace_data_t {
    char sr_state[32];
    char kr_state[32];
    char jnl_state[32];
    char txid[64];
    uint32_t enqs;
    char trace_text[132];
};
static_assert(sizeof(rdm_txn_trace_data_t) == 296);
struct rdm_txn_trace_t {
    rdm_trace_header_t hdr;
    rdm_txn_trace_data_t txn;
};

struct rdm_trace_queue_t {
    zeb_bool_t suspended;
    int32_t dtype;
    uint32_t nitems;
    uint32_t item_size;
    zeb_bool_t isfull;
    unsigned char *bufstart;
    unsigned char *bufptr;
    unsigned char *bufend;
    rdm_trace_formatter_t get_object_info;
};
struct rdm_trace_root_t {
    rdm_trace_queue_t *trace_q[rdm_trq_count];
};
extern rdm_trace_root_t *rdm_trace_root;

/* ---------------------------------------------------------------------
   Neighbours
   --------------------------------------------------------------------- */

/* The registration of the memory manager's own types, kept with the
   record index. */
extern "C" void rdm_register_types(void);


/* ---------------------------------------------------------------------
   Test builds
   --------------------------------------------------------------------- */
#ifdef ZEB_FAULT_INJECTION
/* Forgets every block, list, root and counter and reads the settings again
   (only for a process that will not touch its earlier blocks, e.g. a test
   child). */
void rdm_test_reinit(void);
/* The next n system allocations fail. */
void rdm_test_fail_allocs(uint32_t n);
#endif
/* Size look-up used instead of the dictionary when set (tests). */
extern size_t (*rdm_test_size_hook)(int32_t dtype);

/* ---------------------------------------------------------------------
   Listing text (shared by the live audit and the loaded-dump listings)
   --------------------------------------------------------------------- */

/* Escapes a text for a listing: C escapes for 7..13, the quote and the
   backslash; other unprintable bytes as <nnn> in decimal, or as <xx> in
   hex where hex is set. */
std::string rdm_escape_text(const unsigned char *s, size_t n, bool hex);

#endif
