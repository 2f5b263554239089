/* Memory audit, memory dump files, and their loading and analysis.
   (Owners: rdmaudit.cpp, rdm_dump.cpp, rdm_load.cpp.)

   The audit lists what the memory manager's audit records say about the
   live allocations of this process (SHOW ALLOCATIONS).  A dump file holds
   the same allocations with their bytes, written on request (DUMP PROCESS)
   or as a raw dump beside every dump report, the exception handler's
   included.  The command-line program loads a dump (LOAD DUMP), lists it
   (SHOW ALLOCATIONS /DUMP, LIST /DUMP) and frees it (UNLOAD DUMP).

   Dump files keep 32-bit address fields: each holds the allocation serial
   of the audit record, never a 64-bit address of the writing process.
   Pointers inside a dumped record that point at another audited
   allocation are written as that allocation's serial too, so the loader
   can follow them through its address table.  Every output goes to a
   cifshow_dump_sink_t; statuses are returned and their message text is
   also written to the sink. */
#ifndef ZEB_RUNTIME_RDM_DUMP_H
#define ZEB_RUNTIME_RDM_DUMP_H

#include "runtime/rdm.h"

#include <stddef.h>
#include <stdint.h>

/* ---------------------------------------------------------------------
   File layout (little-endian but for the first six header words)
   --------------------------------------------------------------------- */

#define RDMDUMP_MARKER_SIZE 8
extern const unsigned char rdmdump_record_marker[RDMDUMP_MARKER_SIZE]; /* FF 01 FE 02 FE 03 FD 04 */
extern const unsigned char rdmdump_end_marker[RDMDUMP_MARKER_SIZE];    /* "dcebfag`" */

#define RDMDUMP_TEXT_SIZE 1024
#define RDMDUMP_MODULE_SIZE 256

/* The six numbers are big-endian on disk; rdmdump_fill_header fills them
   in host order and the writer converts them. */
typedef struct __attribute__((packed)) rdmdump_hdr_t {
    uint32_t zeb_vers;
    uint32_t os;
    uint32_t arch;
    uint32_t app_type; /* 0 CLI, 1 command server, 2 ACP or application, 3 port daemon */
    uint32_t extra2;
    uint32_t extra3;
    char host_name[RDMDUMP_TEXT_SIZE];
    char node_name[RDMDUMP_TEXT_SIZE];
    char dump_time[RDMDUMP_TEXT_SIZE];
    char tcp_enabled[RDMDUMP_TEXT_SIZE];
    char gza_version[RDMDUMP_TEXT_SIZE];
    char zeb_vers_string[RDMDUMP_TEXT_SIZE];
    char os_runtime_string[RDMDUMP_TEXT_SIZE];
    char os_compile_string[RDMDUMP_TEXT_SIZE];
    char compile_date[RDMDUMP_TEXT_SIZE];
    char krv_class[RDMDUMP_TEXT_SIZE];
    char extra4[RDMDUMP_TEXT_SIZE];
} rdmdump_hdr_t;

typedef struct __attribute__((packed)) rdmdump_rhdr_t {
    uint32_t sbs;
    char module[RDMDUMP_MODULE_SIZE];
    uint32_t line;
    uint32_t caddr; /* allocation serial */
    uint32_t asize;
    uint32_t rsize;
    uint32_t esize; /* data bytes that follow the link words */
    int32_t dtype;  /* 0: plain block */
    uint32_t nr_links;
} rdmdump_rhdr_t;

#ifdef __cplusplus
static_assert(sizeof(rdmdump_hdr_t) == 11288);
static_assert(offsetof(rdmdump_hdr_t, app_type) == 12 && offsetof(rdmdump_hdr_t, host_name) == 24 &&
              offsetof(rdmdump_hdr_t, node_name) == 1048 && offsetof(rdmdump_hdr_t, dump_time) == 2072 &&
              offsetof(rdmdump_hdr_t, tcp_enabled) == 3096 && offsetof(rdmdump_hdr_t, gza_version) == 4120 &&
              offsetof(rdmdump_hdr_t, zeb_vers_string) == 5144 &&
              offsetof(rdmdump_hdr_t, os_runtime_string) == 6168 &&
              offsetof(rdmdump_hdr_t, os_compile_string) == 7192 &&
              offsetof(rdmdump_hdr_t, compile_date) == 8216 && offsetof(rdmdump_hdr_t, krv_class) == 9240 &&
              offsetof(rdmdump_hdr_t, extra4) == 10264);
static_assert(sizeof(rdmdump_rhdr_t) == 288);
static_assert(offsetof(rdmdump_rhdr_t, module) == 4 && offsetof(rdmdump_rhdr_t, line) == 260 &&
              offsetof(rdmdump_rhdr_t, caddr) == 264 && offsetof(rdmdump_rhdr_t, asize) == 268 &&
              offsetof(rdmdump_rhdr_t, rsize) == 272 && offsetof(rdmdump_rhdr_t, esize) == 276 &&
              offsetof(rdmdump_rhdr_t, dtype) == 280 && offsetof(rdmdump_rhdr_t, nr_links) == 284);
#endif

/* Values of the header's numbers for this build. */
#define RDMDUMP_ZEB_VERS 50200438u
#define RDMDUMP_OS 1u
#define RDMDUMP_ARCH 3u

/* Record types of the two headers. */
#define RDMDUMP_DTYPE_HDR 253
#define RDMDUMP_DTYPE_RHDR 254

ZEB_BEGIN_DECLS

/* ---------------------------------------------------------------------
   Secrets: bytes that dumps and listings show masked
   --------------------------------------------------------------------- */

/* Marks one audited allocation secret: a plain block (its data address)
   or a typed record (its rdm_optr_t).  Nothing happens without auditing
   (nothing is dumped then either). */
void rdm_mark_secret_block(void *data);
void rdm_mark_secret_record(rdm_optr_t rec);
/* Marks a field of every record of dtype secret: length bytes at offset
   of the record's data.  Up to 64 such fields. */
zeb_status_t rdm_mark_secret_field(int32_t dtype, uint32_t offset, uint32_t length);
/* Copies n bytes of an allocation with its secret parts masked: each
   secret range becomes "********" (cut to fit) followed by NULs, so a
   masked string stays a string and tells nothing of its length.
   data_offset is the offset of src in the record's data (typed records)
   or block. */
void rdm_mask_secrets(const void *audit_rec, uint32_t data_offset, const void *src, void *dst, size_t n);

/* ---------------------------------------------------------------------
   Memory audit: SHOW ALLOCATIONS
   --------------------------------------------------------------------- */

/* The parsed SHOW ALLOCATIONS command; NULL texts are qualifiers not given. */
typedef struct rdm_show_alloc_args_t {
    uint32_t dump;        /* /DUMP: the loaded dump */
    uint32_t full;        /* /FULL */
    uint32_t unsupported; /* /UNSUPPORTED, or the process is in UNSUPPORTED mode */
    uint32_t acp, server, client;
    const char *subsystem;
    const char *module;
    const char *line;
    const char *address;
} rdm_show_alloc_args_t;

zeb_status_t rdm_show_allocations(const rdm_show_alloc_args_t *args, cifshow_dump_sink_t *sink);
/* 1 while auditing is on and a listing is being printed. */
int rdmaudit_is_safe(void);
/* The requested size of the live audited allocation that starts at p (for
   a typed record: its rdm_optr_t), 0 for none.  Only while rdmaudit_is_safe. */
size_t rdmaudit_get_alloc_size(const void *p);
/* "1023 bytes", "1.50 KB (1536 bytes)", ... as the live listing prints them. */
void rdmaudit_size_text(uint64_t bytes, char *buf, size_t size);

/* ---------------------------------------------------------------------
   Dump files: DUMP PROCESS and the raw dump
   --------------------------------------------------------------------- */

typedef struct rdm_dump_args_t {
    const char *file;   /* /FILE: a file name in the node's dump directory */
    uint32_t privilege; /* the requester's privilege level (knl_privilege_t) */
} rdm_dump_args_t;

/* Writes a dump of this process to the /FILE file.  Needs privilege 2. */
zeb_status_t rdm_dump_process(const rdm_dump_args_t *args, cifshow_dump_sink_t *sink);
/* In the CLI, command server, ACP and port daemon: a raw dump in a new
   file of the dump directory, its path in name; else name is "". */
void rdm_write_dump(char *name, size_t len);
/* The raw dump and its note, as a dump report begins. */
void rdm_write_dump_note(cifshow_dump_sink_t *sink);
void rdmdump_fill_header(rdmdump_hdr_t *hdr);

/* ---------------------------------------------------------------------
   Dump loading and analysis
   --------------------------------------------------------------------- */

typedef struct rdm_load_args_t {
    const char *file; /* /FILE: any path the user may read */
    uint32_t force;   /* /FORCE */
} rdm_load_args_t;

zeb_status_t rdm_load_dump(const rdm_load_args_t *args, cifshow_dump_sink_t *sink);
zeb_status_t rdm_unload_dump(cifshow_dump_sink_t *sink);
zeb_status_t rdm_list_dump_records(const char *spec, uint32_t record_types, cifshow_dump_sink_t *sink);
zeb_status_t rdmdump_show_allocations(const rdm_show_alloc_args_t *args, cifshow_dump_sink_t *sink);
/* Records of the loaded dump (0 when none is loaded). */
uint32_t rdm_dump_loaded_records(void);

ZEB_END_DECLS

#endif
