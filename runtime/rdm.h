/* Memory manager and typed records.  (Owner: rdmsbs.cpp, rdmsbs_rec.cpp,
   rdmsbs_trc.cpp; zlib hooks in zutil.cpp.)

   Every allocation is charged to a subsystem (env_sbs_t).  Callers use the
   audited form when rdm_g_audit is set and the plain form otherwise; the
   RDM_* macros below make that choice and pass the caller's file and line. */
#ifndef ZEB_RUNTIME_RDM_H
#define ZEB_RUNTIME_RDM_H

#include "zeb/zeb_types.h"

#include <stdarg.h>
#include <stdio.h>

ZEB_BEGIN_DECLS

/* ---------------------------------------------------------------------
   Memory manager
   --------------------------------------------------------------------- */

/* Set when blocks carry audit records in this process. */
extern int rdm_g_audit;

/* Reads the settings and fixes mode, audit flag and trim limits for the
   life of the process.  Runs once; the first allocation runs it too when
   nobody called it yet. */
void rdm_first_call(void);

void *rdm_malloc_typed(uint32_t sbs, int32_t dtype, size_t size);
void rdm_free_typed(uint32_t sbs, int32_t dtype, void *p);
void *rdm_malloc_noaudit(uint32_t sbs, size_t size);
void *rdm_malloc_audit(uint32_t sbs, size_t size, const char *file, uint32_t line);
void *rdm_calloc_noaudit(uint32_t sbs, size_t size);
void *rdm_calloc_audit(uint32_t sbs, size_t size, const char *file, uint32_t line);
void rdm_free_noaudit(uint32_t sbs, void *p);
void rdm_free_audit(uint32_t sbs, void *p);

/* Empties all free lists; returns the number of blocks given back. */
uint32_t rdm_trim_all_freelists(void);

/* Starts the emergency memory reserve (ACP start-up); a no-op until the
   reserve module installs its hooks (rdm_g_reserve_hooks). */
void rdm_reserve_init(void);

/* Hooks of the emergency memory reserve.  All NULL until the reserve
   module fills them; the allocator treats NULL as "no reserve". */
typedef struct rdm_reserve_hooks_t {
    void (*startup)(void);             /* rdm_reserve_startup */
    int (*free_next)(void);            /* rdm_free_next_resv: 1 freed, 3 empty */
    void (*set_memory_state)(int);     /* rdm_set_memory_state */
    double (*reserve_mb)(void);        /* rdm_reserve_mb */
} rdm_reserve_hooks_t;
extern rdm_reserve_hooks_t rdm_g_reserve_hooks;

/* Approximate heap use in megabytes: system bytes taken minus given back,
   plus the reserve when there is one. */
double rdm_heap_usage_approx_mb(void);

/* The memory manager's node counters.  The order is the order of these
   fields in the node counter record, so the block can be placed there as
   one piece; until then they live in a process-local record that
   rdm_g_counters points to (rdm_set_counters moves them). */
#define RDM__SBS_CTRS(x)                                                       \
    uint32_t rdm_malloc_##x, rdm_malloc_##x##_bytes, rdm_free_##x, rdm_free_##x##_bytes;
typedef struct rdm_node_counters_t {
    RDM__SBS_CTRS(os) RDM__SBS_CTRS(env) RDM__SBS_CTRS(ddc) RDM__SBS_CTRS(rdm)
    RDM__SBS_CTRS(evt) RDM__SBS_CTRS(ncf) RDM__SBS_CTRS(nio) RDM__SBS_CTRS(jnl)
    RDM__SBS_CTRS(tio) RDM__SBS_CTRS(err) RDM__SBS_CTRS(cdu) RDM__SBS_CTRS(bld)
    RDM__SBS_CTRS(qrm) RDM__SBS_CTRS(rsc) RDM__SBS_CTRS(api) RDM__SBS_CTRS(crm)
    RDM__SBS_CTRS(knl) RDM__SBS_CTRS(fct) RDM__SBS_CTRS(quo) RDM__SBS_CTRS(jam)
    RDM__SBS_CTRS(brm) RDM__SBS_CTRS(cif) RDM__SBS_CTRS(tim) RDM__SBS_CTRS(utl)
    RDM__SBS_CTRS(ipc) RDM__SBS_CTRS(zeb) RDM__SBS_CTRS(ios) RDM__SBS_CTRS(zzz)
    RDM__SBS_CTRS(all)
    uint32_t rdm_free_freelists;
} rdm_node_counters_t;
#undef RDM__SBS_CTRS

extern rdm_node_counters_t *rdm_g_counters;
/* Points the counters at another record (e.g. the node counter record),
   copying the values counted so far, and rewires the per-subsystem table. */
void rdm_set_counters(rdm_node_counters_t *where);

/* Destination of a SHOW page or a dump: the least the heap usage table
   needs.  The management views own the full form; it keeps these members. */
#ifndef CIFSHOW_DUMP_SINK_DEFINED
#define CIFSHOW_DUMP_SINK_DEFINED 1
typedef struct cifshow_dump_sink_t {
    /* appends one text; returns its length */
    size_t (*write)(struct cifshow_dump_sink_t *sink, const char *text);
    void *user;
    int format; /* 1 plain text, 2 HTML */
    /* The kinds of the management views' sinks (mgmt/cif_show_dump.h):
       an open file, a buffer that grows by doubling, or, with none of
       them and no write of a caller's own, the command output.  Makers
       that only set the members above leave these empty. */
    FILE *file = nullptr;
    char *buffer = nullptr; /* the collected text, NUL after it */
    size_t size = 0;        /* capacity of the buffer */
    size_t used = 0;        /* characters collected */
} cifshow_dump_sink_t;
#endif

/* The one way dumps and SHOW pages format onto a sink (rdm_sink.cpp).
   Nothing happens without a sink or its write; a text is never cut,
   however long a name or list makes it. */
void rdm_sink_printf(cifshow_dump_sink_t *sink, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rdm_sink_vprintf(cifshow_dump_sink_t *sink, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/* A line writer of the type dictionary (ddc_line_writer_t) whose user is a
   sink: the text, then a new line. */
void rdm_sink_line(const char *text, void *user);
/* Every field of a record of type dtype onto the sink, one line each. */
void rdm_sink_fields(cifshow_dump_sink_t *sink, int32_t dtype, const void *rec);

/* Fills the page title "%s on node %s%s at %s" (text, node name, suffix,
   current time) into out.  NULL until the management views install theirs;
   the heap usage table then writes its own with the node name "node?". */
extern char *(*rdm_g_make_title)(const char *text, char *out, size_t size);

/* The heap usage table to standard output, or to a sink. */
void rdm_print_heap_usage(void);
void rdm_show_heap_usage(void *unused, cifshow_dump_sink_t *sink);

/* ---------------------------------------------------------------------
   Typed records
   --------------------------------------------------------------------- */

/* Pointer to the data of a typed record (the first byte after its header).
   NULL as a parent means the root of the record's type. */
typedef void *rdm_optr_t;

rdm_optr_t rdm_create_noaudit(uint32_t sbs, rdm_optr_t parent, int32_t dtype);
rdm_optr_t rdm_create_audit(uint32_t sbs, rdm_optr_t parent, int32_t dtype,
                            const char *file, uint32_t line);
/* A record block whose header is filled later by rdm_adopt. */
rdm_optr_t rdm_alloc_record(uint32_t sbs, int32_t dtype, size_t extra);
rdm_optr_t rdm_alloc_record_audit(uint32_t sbs, int32_t dtype, size_t extra,
                                  const char *file, uint32_t line);
void rdm_adopt(uint32_t sbs, rdm_optr_t rec, rdm_optr_t parent, int32_t dtype);

/* Extra links between existing records; NULL parent: the child's type
   root; NULL child: the root of the parent's own type (not both NULL). */
void rdm_link(rdm_optr_t parent, rdm_optr_t child);
void rdm_unlink(rdm_optr_t parent, rdm_optr_t child);

/* Next record of type dtype linked with rec (NULL rec: the type's root).
   *ctx is 0 to start; it survives deletion of the record last returned. */
rdm_optr_t rdm_find(rdm_optr_t rec, int32_t dtype, uint32_t *ctx);
rdm_optr_t rdm_find_match(rdm_optr_t rec, int32_t dtype, uint32_t *ctx, size_t offset,
                          size_t len, const void *value);
rdm_optr_t rdm_find_string(rdm_optr_t rec, int32_t dtype, uint32_t *ctx, size_t offset,
                           const char *text);
rdm_optr_t rdm_first(rdm_optr_t rec, int32_t dtype);
int rdm_has_children(rdm_optr_t rec, int32_t dtype);
rdm_optr_t rdm_parent(rdm_optr_t rec);
int32_t rdm_dtype(rdm_optr_t rec);

/* Deletes rec and, depth first, every record created under it; removes
   its other links.  rec must not be NULL. */
void rdm_delete_noaudit(uint32_t sbs, rdm_optr_t rec);
void rdm_delete_audit(uint32_t sbs, rdm_optr_t rec, const char *file, uint32_t line);
/* What delete does, without freeing rec itself; returns rec. */
rdm_optr_t rdm_remove_links(uint32_t sbs, rdm_optr_t rec);
/* Frees the block of a record whose links are gone. */
void rdm_free_record(uint32_t sbs, rdm_optr_t rec);
void rdm_free_record_audit(uint32_t sbs, rdm_optr_t rec, const char *file, uint32_t line);

/* Reorders rec's list of dtype (stable); compare gets pointers to two
   record pointers and returns <0, 0, >0. */
typedef int (*rdm_compare_t)(const void *a, const void *b);
void rdm_sort_tree(rdm_optr_t rec, int32_t dtype, rdm_compare_t compare);

/* ---------------------------------------------------------------------
   Trace queues (0 SBS, 1 EVT, 2 NET, 3 MSG, 4 TXN, 5 CNT)
   --------------------------------------------------------------------- */

enum { rdm_trq_sbs = 0, rdm_trq_evt, rdm_trq_net, rdm_trq_msg, rdm_trq_txn, rdm_trq_cnt,
       rdm_trq_count };

/* Fills an item (past its common header) from rdm_trace_record's arguments. */
typedef void (*rdm_trace_formatter_t)(void *item, va_list args);
/* The transaction engine installs the TXN formatter here. */
extern rdm_trace_formatter_t rdm_g_txn_trace_formatter;

/* A trace queue's buffer never takes more than this: the number of items
   comes from the node-wide parameter store, where one bad value would
   otherwise make every process of the node fail at its next trace point. */
#define RDM_TRACE_QUEUE_MAX_BYTES (64u * 1024u * 1024u)
/* The most items queue index may hold within RDM_TRACE_QUEUE_MAX_BYTES (0
   for an index that is no queue). */
uint32_t rdm_trace_max_items(uint32_t index);
/* ZEB_STS_TOOBIG (nothing created) when a queue to create would hold more
   than rdm_trace_max_items. */
ZEB_NODISCARD zeb_status_t rdm_trace_set_state(uint32_t index, uint32_t state, uint32_t nitems);
void rdm_trace_record(uint32_t index, uint32_t sbs, const char *file, uint32_t line, ...);

/* ---------------------------------------------------------------------
   The compression library's allocation hooks (zutil.cpp): z_stream's
   zalloc and zfree, charged to subsystem nio; and compress2 / uncompress
   with the same results, allocating through them.
   --------------------------------------------------------------------- */
void *zutil_alloc(void *opaque, unsigned items, unsigned size);
void zutil_free(void *opaque, void *ptr);
int zutil_compress2(unsigned char *dest, unsigned long *dest_len, const unsigned char *source,
                    unsigned long source_len, int level);
int zutil_uncompress(unsigned char *dest, unsigned long *dest_len, const unsigned char *source,
                     unsigned long source_len);

ZEB_END_DECLS

/* Allocate through the audited form when auditing is on, as every caller must. */
#define RDM_MALLOC(sbs, size)                                                   \
    (rdm_g_audit ? rdm_malloc_audit((sbs), (size), __FILE__, __LINE__)        \
                 : rdm_malloc_noaudit((sbs), (size)))
#define RDM_CALLOC(sbs, size)                                                   \
    (rdm_g_audit ? rdm_calloc_audit((sbs), (size), __FILE__, __LINE__)        \
                 : rdm_calloc_noaudit((sbs), (size)))
#define RDM_FREE(sbs, p)                                                        \
    (rdm_g_audit ? rdm_free_audit((sbs), (p)) : rdm_free_noaudit((sbs), (p)))

#define RDM_CREATE(sbs, parent, dtype)                                          \
    (rdm_g_audit ? rdm_create_audit((sbs), (parent), (dtype), __FILE__, __LINE__) \
                 : rdm_create_noaudit((sbs), (parent), (dtype)))
#define RDM_DELETE(sbs, rec)                                                    \
    (rdm_g_audit ? rdm_delete_audit((sbs), (rec), __FILE__, __LINE__)         \
                 : rdm_delete_noaudit((sbs), (rec)))
#define RDM_ALLOC_RECORD(sbs, dtype, extra)                                     \
    (rdm_g_audit ? rdm_alloc_record_audit((sbs), (dtype), (extra), __FILE__, __LINE__) \
                 : rdm_alloc_record((sbs), (dtype), (extra)))
#define RDM_FREE_RECORD(sbs, rec)                                               \
    (rdm_g_audit ? rdm_free_record_audit((sbs), (rec), __FILE__, __LINE__)    \
                 : rdm_free_record((sbs), (rec)))

#endif
