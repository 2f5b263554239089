/* Journal: private to jnl/.  The control block of an open journal, the
   index, segments and their buffers, the on-disk headers and every internal
   routine of the journal modules.  (Owners per module: the map in jnl/README.md.) */
#ifndef ZEB_JNL_JNL_INT_H
#define ZEB_JNL_JNL_INT_H

#include "jnl/jnl.h"
#include "knl/knl_jnl.h"
#include "runtime/env_prm.h"
#include "runtime/err_sts.h"

#include <stddef.h>
#include <stdint.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "journal files are little-endian");

/* ---- Geometry and marks ------------------------------------------------- */

#define JNL_BLOCK_SIZE 512u
#define JNL_BLOCKS_PER_SEGMENT 32u
#define JNL_SEGMENT_SIZE 16384u
#define JNL_BLOCK_HDR_SIZE 14u
#define JNL_BLOCK_DATA 498u      /* data positions 1..498 of a block */
#define JNL_REC_HDR_SIZE 20u
#define JNL_OLD_REC_HDR_SIZE 16u /* bit 31 of record_class clear */
#define JNL_FIRST_OFFSET 14u     /* offset of position 1 of block 1 */
#define JNL_RECORD_VERSION 0x2FDFF76u
#define JNL_OLD_RECORD_VERSION 0x1304431u
#define JNL_CLASS_NEW_HDR 0x80000000u
/* record_version of a sealed record: bit 31 set, bits 30..0 the low bits of
   the CRC-32C of its first 16 header bytes and its data.  Never equal to
   JNL_RECORD_VERSION, which marks a record written before records were
   sealed (no check). */
#define JNL_SEAL_BIT 0x80000000u
#define JNL_SEGID_NONE 0xDEADD0D0u /* segment id of a segment without data */
#define JNL_FMT_BYTE 0x7Cu         /* blocks 2..32 of a formatted segment */
#define JNL_FMT_FIRST_POS 0xFFFFu  /* first_record_pos of a formatted block 1 */
#define JNL_RECNR_DELETE 0xFFFFu   /* delete and filler records */
#define JNL_MAX_RECNR 65534u
#define JNL_MAX_RECORD_LENGTH 65535u
#define JNL_MAX_SEGMENTS_PER_DISK 16383u
#define JNL_VALID_MARK 0x42424242u
#define JNL_CLOSED_MARK 0x42424243u
#define JNL_NR_IOBUFS 32u
#define JNL_CHANNEL_SLOTS 100u
#define JNL_POSCACHE_SLOTS 2048u
#define JNL_FREE_RESERVE 10        /* free segments that writes never take */
#define JNL_NONTX_MASK 0x3FFFu     /* classes without these bits are non-transactional */
#define JNL_READ_AHEAD 3u
#define JNL_KEEP_RUN 16u           /* segments a reader's channel keeps per run (the scan's window) */

/* Journal subsystem event: a channel's zero-second flush timer expired. */
#define JNL_EVT_FLUSH_REQD 2u
/* Turns of the event loop a flush may be put off behind other zero-second
   timers before it starts anyway. */
#define JNL_FLUSH_MAX_POSTPONE 3u
/* The longest a flush is held back for further requests (microseconds). */
#define JNL_FLUSH_HOLD_MAX_US 1000

/* Dictionary types of the journal. */
enum jnl_dtype_t : int32_t {
    jnl_dt_record_location = 721,
    jnl_dt_je_id = 722,
    jnl_dt_flushmsg = 723,
    jnl_dt_one_disk_description = 724,
    jnl_dt_all_disks_description = 725,
    jnl_dt_write_sync_data = 726,
    jnl_dt_format_block_data = 727,
    jnl_dt_format_block_hdr = 728,
    jnl_dt_list_sort_type = 729,
};

/* ---- On-disk headers (little-endian, packed) ---------------------------- */

typedef struct __attribute__((packed)) jnl_block_hdr_t {
    uint32_t segment_id;
    uint32_t earliest_segment_id;
    uint32_t next_location;
    uint16_t first_record_pos; /* 0 none; 0xFFFF in a formatted block 1 */
} jnl_block_hdr_t;
static_assert(sizeof(jnl_block_hdr_t) == JNL_BLOCK_HDR_SIZE, "block header is 14 bytes");
static_assert(offsetof(jnl_block_hdr_t, earliest_segment_id) == 4);
static_assert(offsetof(jnl_block_hdr_t, next_location) == 8);
static_assert(offsetof(jnl_block_hdr_t, first_record_pos) == 12);

typedef struct __attribute__((packed)) jnl_record_hdr_t {
    uint32_t entry_nr;
    uint32_t record_1_location;
    uint16_t record_nr;
    uint16_t record_length;
    uint32_t record_class;
    uint32_t record_version;
} jnl_record_hdr_t;
static_assert(sizeof(jnl_record_hdr_t) == JNL_REC_HDR_SIZE, "record header is 20 bytes");
static_assert(offsetof(jnl_record_hdr_t, record_1_location) == 4);
static_assert(offsetof(jnl_record_hdr_t, record_nr) == 8);
static_assert(offsetof(jnl_record_hdr_t, record_length) == 10);
static_assert(offsetof(jnl_record_hdr_t, record_class) == 12);
static_assert(offsetof(jnl_record_hdr_t, record_version) == 16);

/* The data of a delete record written again (8 bytes; an ordinary delete
   record has none): where the original delete record was written, as the id
   of its segment's incarnation and its location.  The copy removes only the
   records of its entry written before that point, so a record written into
   the entry after the delete (a class deleted and written again) survives
   the copy's later position in the journal.  Older code reads such a copy
   as an ordinary delete record. */
typedef struct __attribute__((packed)) jnl_delete_limit_t {
    uint32_t segment_id;
    uint32_t location;
} jnl_delete_limit_t;
static_assert(sizeof(jnl_delete_limit_t) == 8, "a rewritten delete record carries 8 data bytes");
static_assert(offsetof(jnl_delete_limit_t, location) == 4);

/* ---- Locations, segment references and ids ------------------------------ */

static inline uint32_t jnl_loc_make(uint32_t disk, uint32_t segment, uint32_t offset)
{
    return ((disk - 1u) << 28) | ((segment & 0x3FFFu) << 14) | (offset & 0x3FFFu);
}
static inline uint32_t jnl_loc_disk(uint32_t loc) { return (loc >> 28) + 1u; } /* 1..16 */
static inline uint32_t jnl_loc_segment(uint32_t loc) { return (loc >> 14) & 0x3FFFu; }
static inline uint32_t jnl_loc_offset(uint32_t loc) { return loc & 0x3FFFu; }
/* Block 1..32 (33 for the end location just past block 32) and data
   position 1..499 of an offset. */
static inline uint32_t jnl_off_block(uint32_t off) { return (off >> 9) + 1u; }
static inline uint32_t jnl_off_pos(uint32_t off) { return (off & 0x1FFu) - 13u; }
static inline uint32_t jnl_block_pos_off(uint32_t block, uint32_t pos) { return block * 512u + pos - 499u; }

/* A segment reference packed into one word: disk in bits 0..7, segment in
   bits 16..31; segment 0 means none. */
typedef uint32_t jnl_segref_t;
static inline jnl_segref_t jnl_segref_make(uint32_t disk, uint32_t segment)
{
    return (disk & 0xFFu) | (segment << 16);
}
static inline uint32_t jnl_segref_disk(jnl_segref_t r) { return r & 0xFFu; }
static inline uint32_t jnl_segref_segment(jnl_segref_t r) { return r >> 16; }
static inline jnl_segref_t jnl_segref_of_loc(uint32_t loc)
{
    return jnl_segref_make(jnl_loc_disk(loc), jnl_loc_segment(loc));
}

/* The id after id; 0xDEADD0D0 is never given. */
static inline uint32_t jnlint_next_segment_id(uint32_t id)
{
    return id + 1u == JNL_SEGID_NONE ? JNL_SEGID_NONE + 1u : id + 1u;
}
/* Wrap-around order of segment ids: 1 when a is earlier than b. */
static inline int jnlint_segid_earlier(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }
/* Write order of two points of the journal, each the id of its segment's
   incarnation and a location in that segment: 1 when a comes before b. */
static inline int jnlint_limit_earlier(const jnl_delete_limit_t *a, const jnl_delete_limit_t *b)
{
    if (a->segment_id != b->segment_id)
        return jnlint_segid_earlier(a->segment_id, b->segment_id);
    return jnl_loc_offset(a->location) < jnl_loc_offset(b->location);
}

/* ---- Record seals ------------------------------------------------------- */

/* The seal of a record: hdr's first 16 bytes, then len bytes of data (more
   through jnlint_seal_more); jnlint_seal_of turns the running CRC-32C (not
   yet inverted) into the value stored in record_version. */
uint32_t jnlint_seal_start(const jnl_record_hdr_t *hdr);
uint32_t jnlint_seal_more(uint32_t crc, const uint8_t *data, uint32_t len);
static inline uint32_t jnlint_seal_of(uint32_t crc) { return JNL_SEAL_BIT | (~crc & 0x7FFFFFFFu); }
/* A record_version read back from a 20-byte header: sealed or not. */
static inline int jnlint_is_sealed(uint32_t version) { return (version & JNL_SEAL_BIT) != 0; }

/* ---- Queues ------------------------------------------------------------- */

/* Circular doubly linked queues.  A member carries a link; the head's
   link is the ring's anchor.  Appending gives the member the head's next
   sequence number (1 upwards, 0 never given). */
typedef struct jnl_qlink_t {
    struct jnl_qlink_t *next;
    struct jnl_qlink_t *prev;
    uint32_t seq;
} jnl_qlink_t;

typedef struct jnl_queue_t {
    jnl_qlink_t anchor;   /* next = first, prev = last; itself when empty */
    uint32_t seq_counter; /* last sequence number given */
    uint32_t link_offset; /* where the link lies inside a member */
} jnl_queue_t;

static inline void jnlq_init(jnl_queue_t *q, uint32_t link_offset)
{
    q->anchor.next = q->anchor.prev = &q->anchor;
    q->anchor.seq = 0;
    q->seq_counter = 0;
    q->link_offset = link_offset;
}
static inline int jnlq_empty(const jnl_queue_t *q) { return q->anchor.next == &q->anchor; }
static inline int jnlq_linked(const jnl_qlink_t *l) { return l->next != nullptr; }
static inline void jnlq_append(jnl_queue_t *q, jnl_qlink_t *l)
{
    if (++q->seq_counter == 0)
        q->seq_counter = 1;
    l->seq = q->seq_counter;
    l->prev = q->anchor.prev;
    l->next = &q->anchor;
    q->anchor.prev->next = l;
    q->anchor.prev = l;
}
static inline void jnlq_unlink(jnl_qlink_t *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
}
/* First / last / neighbouring link, NULL at the head. */
static inline jnl_qlink_t *jnlq_first(jnl_queue_t *q) { return jnlq_empty(q) ? nullptr : q->anchor.next; }
static inline jnl_qlink_t *jnlq_last(jnl_queue_t *q) { return jnlq_empty(q) ? nullptr : q->anchor.prev; }
static inline jnl_qlink_t *jnlq_next(jnl_queue_t *q, jnl_qlink_t *l)
{
    return l->next == &q->anchor ? nullptr : l->next;
}
static inline jnl_qlink_t *jnlq_prev(jnl_queue_t *q, jnl_qlink_t *l)
{
    return l->prev == &q->anchor ? nullptr : l->prev;
}
static inline void *jnlq_member(const jnl_queue_t *q, jnl_qlink_t *l)
{
    return l ? (void *)((char *)l - q->link_offset) : nullptr;
}
/* Repoints the ring at a head that was copied from old to q. */
static inline void jnlq_moved(jnl_queue_t *q, const jnl_queue_t *old)
{
    if (q->anchor.next == &old->anchor) {
        q->anchor.next = q->anchor.prev = &q->anchor;
        return;
    }
    q->anchor.next->prev = &q->anchor;
    q->anchor.prev->next = &q->anchor;
}

/* ---- The index ---------------------------------------------------------- */

typedef struct jnl_entry_t {
    jnl_qlink_t seg_link; /* in the entries-created-here queue of record 1's segment */
    uint32_t entry_nr;
    uint32_t record_1_location;
    jnl_queue_t records; /* jnl_record_t by entry_link, in record-number order */
    uint32_t nontx;      /* some record of the entry was non-transactional */
    uint32_t record_1_pinned; /* record 1 deleted while later records live: the
                                 segments it spans (its first excluded) stay
                                 pinned, or the scan could not find the entry */
} jnl_entry_t;

typedef struct jnl_record_t {
    jnl_qlink_t entry_link; /* in its entry's record queue */
    uint16_t record_nr;
    uint16_t record_length;
    uint32_t record_class; /* bits 30..0 */
    jnl_qlink_t jnl_link;  /* in the journal's record queue */
    uint32_t location;     /* of its header */
    jnl_entry_t *entry;
} jnl_record_t;

/* ---- Segments ----------------------------------------------------------- */

/* One per usable segment of a disk, in segarr[disk - 1][segment - 1]. */
typedef struct jnl_segment_t {
    uint32_t segment_id;
    jnl_segref_t next;
    jnl_segref_t previous;
    uint32_t in_use;
    jnl_queue_t entries_created_here; /* jnl_entry_t by seg_link */
    jnl_queue_t zombies_created_here; /* jnl_zombie_t by created_link */
    jnl_queue_t zombies_deleted_here; /* jnl_zombie_t by deleted_link */
    uint16_t nr_zombies_created_here;
    uint16_t nr_zombies_deleted_here;
    uint32_t header_formatted;
    uint32_t incarnation; /* counts the takings for writing; tags queued formats */
    uint32_t pinned;      /* deleted records 1 of live entries that span it: busy */
    uint32_t nr_zombies_queued_here; /* on the zombies-to-kill queue with their delete
                                        record here (format entries not counted) */
} jnl_segment_t;

/* The links first: a long history keeps a zombie for nearly every entry it
   had, and the fields after them fill what would otherwise be padding. */
typedef struct jnl_zombie_t {
    jnl_qlink_t created_link;
    jnl_qlink_t deleted_link;
    uint32_t entry_nr; /* entry_nr and mask 0: a format entry */
    uint32_t record_1_location;
    uint32_t mask;
    jnl_segref_t created_in;
    jnl_segref_t deleted_in;
    uint32_t incarnation; /* created_in's incarnation at the delete; a format entry:
                             deleted_in's when queued */
    jnl_delete_limit_t limit; /* where the delete was made: its copies remove
                                 only the entry's records written before */
} jnl_zombie_t;

/* A segment buffer; 32 per process, shared by all open journals. */
typedef struct jnl_iobuf_t {
    uint8_t data[JNL_SEGMENT_SIZE];
    uint8_t disk;              /* 255 none */
    uint16_t segment;          /* 0xFFFF none */
    uint16_t next_flush_start; /* 1..33: first block not yet written */
    uint16_t valid;
    knl_jnl_iosb_t iosb;
    knl_jnlfil_t *jnlfil;
    struct jnl_hsd_t *owner;
    uint32_t age;
    jnl_segment_t *saptr;
} jnl_iobuf_t;

/* A disk write in progress (typed record 726 under its type's root). */
typedef struct jnl_write_sync_data_t {
    uint32_t iobuf_idx; /* 0..31 */
    jnl_ticket_t flush_ast_ticket_nr;
    knl_jnl_iosb_t *p_iosb;
    struct jnl_hsd_t *sd_hsdptr;
} jnl_write_sync_data_t;

/* Queued segment formats (727 under the control block's 728). */
typedef struct jnl_format_block_hdr_t {
    uint32_t nr_formats;
} jnl_format_block_hdr_t;

typedef struct jnl_format_block_data_t {
    uint16_t saved_write_buf_nr;
    uint16_t saved_write_blk_nr;
    uint32_t disk_nr;
    uint32_t segment_nr;
    uint32_t incarnation; /* of the segment when queued; a stale format is dropped */
} jnl_format_block_data_t;

typedef struct jnl_list_sort_type {
    uint32_t sort_kind;
} jnl_list_sort_type;

/* ---- The control block of an open journal --------------------------------- */

typedef struct jnl_hsd_t {
    knl_net_full_id_t jnl_node_id;
    uint32_t flush_timer_id;
    int32_t segments_in_files;
    int32_t maximum_segments;
    int32_t free_segments;
    int32_t active_entries;
    int32_t active_records;
    uint32_t outstanding_writes;
    int32_t outstanding_formats;
    jnl_segref_t used_head, used_tail;
    jnl_segref_t free_head, free_tail;
    jnl_record_location_t last_record_end;
    jnl_queue_t record_queue; /* jnl_record_t by jnl_link, in write order */
    uint32_t last_segment_id;
    int32_t next_entry_nr;
    jnl_all_disks_description_t defn;
    uint16_t read_buffer; /* 1..32, 0 none */
    jnl_record_location_t write_location;
    uint16_t block_position; /* 1..499 */
    uint16_t write_buffer;   /* 1..32, 0 no write segment */
    uint16_t write_block;    /* 1..32 */
    uint8_t *current_block;
    knl_jnlfil_t jnlfil[JNL_MAX_DISKS];
    jnl_segment_t *segarr[JNL_MAX_DISKS];
    uint32_t valid_mark;
    uint32_t unwritten_data;
    uint32_t flush_pending;
    uint32_t flush_evt_sbs, flush_evt_code;
    jnl_ticket_t next_ticket;
    jnl_queue_t zombies_to_kill; /* jnl_zombie_t by deleted_link */
    jnl_format_block_hdr_t *format_queue;

    /* Beyond the documented fields. */
    uint32_t nr_segments[JNL_MAX_DISKS]; /* elements in segarr[d] */
    int32_t is_remote;                   /* another node's journal */
    int32_t reformat;                    /* JNL_FMT */
    int32_t max_delwri;                  /* JNL_MAX_DELWRI */
    uint32_t flush_postponed;            /* turns put off behind other timers */
    uint32_t flush_hint;                 /* further requests the callers expect soon (jnl_flush_hint) */
    int32_t flush_alone;                 /* the caller has nothing else to do meanwhile (jnl_flush_alone) */
    int64_t hold_until_us;               /* a flush held back until then (monotonic); 0: none */
    int64_t write_started_us;            /* the last write's start */
    int64_t last_write_us;               /* the last write's time from start to completion */
    jnl_ticket_t last_reported_ticket;   /* highest ticket of a flush event */
    struct jnl_hsd_t *open_next;         /* every open control block of the process */
    uint32_t zombie_rewriting;           /* the append is working off zombies to kill */
    void *index_chunks;                  /* slots of index entries and records, freed at close */
    void *index_free;                    /* slots given back, linked through their first word */
    uint32_t index_left;                 /* slots never used at the end of the newest chunk */
    void *zombie_chunks;                 /* zombies, as the index's slots; freed at close */
    void *zombie_free;                   /* zombies given back, linked through their first word */
    uint32_t zombie_left;                /* zombies never used at the end of the newest chunk */
    uint32_t zombie_chunk_size;          /* zombies in the newest chunk */
    uint32_t scanning;                   /* the open-time scan runs: no read-ahead */
    uint32_t scan_reports;               /* damage the open-time scan logged (jnl_get_scan_reports) */
    /* A reader's channel (jnl_open_journal_to_read): the runs of segments
       the scan read, kept so that the records are not read from the files
       again.  Run k of disk d holds segments k * JNL_KEEP_RUN + 1 onwards. */
    uint32_t keep;
    uint8_t **kept[JNL_MAX_DISKS];       /* NULL: run not kept */
    uint32_t kept_runs[JNL_MAX_DISKS];   /* elements of kept[d] */
    uint32_t kept_bytes;
    /* Where jnl_view_next_record left off: the record it returned last and
       the count of records taken out of the index then (removals). */
    uint32_t removals;
    /* Live records of non-transactional classes, and live entries with one
       (counted at close, when the index goes at once). */
    int32_t nontx_records_live, nontx_entries_live;
    jnl_qlink_t *view_link;
    uint32_t view_seq;
    uint32_t view_removals;
    /* jnl_open_journal_to_read_hooked: the hook the scan hands each record
       it indexes, until a record leaves the index or the hook says stop
       (hook_stopped). */
    jnl_scan_hook_t scan_hook;
    void *scan_hook_arg;
    uint32_t hook_stopped;
} jnl_hsd_t;

/* ---- Process-wide state (jnl_rec.cpp) ------------------------------------ */

extern jnl_iobuf_t *jnl_g_iobufs[JNL_NR_IOBUFS]; /* index 0..31 = buffer 1..32 */
extern uint32_t jnl_g_iobuf_age;
extern jnl_hsd_t *jnl_g_channels[JNL_CHANNEL_SLOTS];
extern uint32_t jnl_g_open_local, jnl_g_open_remote;
extern jnl_hsd_t *jnl_g_open_list; /* every open control block */
extern knl_net_full_id_t jnl_g_my_node_id;

/* The node counter of the journal's kind: JNL_CTR(hsd, entries_cre). */
#define JNL_CTR(hsd, name)                                                     \
    (*((hsd)->is_remote ? &env_get_node_counters()->jnl_rmt_##name             \
                        : &env_get_node_counters()->jnl_lcl_##name))

/* The buffer of a 1-based index. */
static inline jnl_iobuf_t *jnl_iobuf(uint32_t idx) { return jnl_g_iobufs[idx - 1u]; }

ZEB_BEGIN_DECLS

/* ---- jcore: jnl_fmt.cpp -------------------------------------------------- */

/* The 16384-byte format pattern, built on first use. */
const uint8_t *jnlint__format_pattern(void);
/* Formats blocks first..last of a file being created (first = 32k + 1). */
zeb_status_t jnlbkt__format_segments(knl_jnlfil_t *jnlfil, uint32_t first, uint32_t last);
/* The same through run-time writes of an open journal file. */
void jnlbkt_rt_format_segments(knl_jnlfil_t *jnlfil, uint32_t first, uint32_t last);
/* The node's name as journal file names use it (static buffer). */
const char *jnlint_jnl_node_name(const knl_net_full_id_t *node);
/* "[%d,%d,%d]" of a location into buf. */
const char *jnlint_location_text(uint32_t loc, char *buf, uint32_t size);

/* ---- jcore: jnl_rec.cpp -------------------------------------------------- */

/* The control block of a channel; a bad mark is a bugcheck. */
jnl_hsd_t *jnlint__get_data_ptr(jnl_channel_t chan);
/* Appends a header (record_class without bit 31) and its pieces (NULL for
   none) to the write segment. */
void jnlint__append_record(jnl_hsd_t *hsd, const jnl_record_hdr_t *hdr, const jnl_piece_t *pieces);
/* Starts block write_block of the write buffer: header, position 1. */
void jnlint__start_block(jnl_hsd_t *hsd);
/* Inserts a record whose header starts at location into the index.  hdr's
   record_nr: 1 new entry (created in the segment of location), 0 next
   number of the entry (set in hdr), else that number (the scan; it makes
   the entry when record 1 could not be read back but its segment is still
   the one record 1 was written in).  JNL_STS_RNF, ZEB_STS_TOOMANREC. */
zeb_status_t jnlint__insert_record(jnl_hsd_t *hsd, jnl_record_hdr_t *hdr, uint32_t location,
                                   jnl_record_t **out);
/* NULL when the entry is not in the index (or its location names no
   usable segment). */
jnl_entry_t *jnlint__find_entry(jnl_hsd_t *hsd, const jnl_je_id_t *je_id);
jnl_record_t *jnlint__find_record(jnl_entry_t *entry, uint32_t record_nr);
/* Unlink and free, keeping counts and the position cache right. */
void jnlint__remove_record(jnl_hsd_t *hsd, jnl_record_t *rec);
void jnlint__remove_entry(jnl_hsd_t *hsd, jnl_entry_t *entry);
/* Block (1..32) of a segment through the segment buffers, read ahead. */
uint8_t *jnlint__get_block(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment, uint32_t block);
/* A reader's channel: the memory in which it keeps segments first..first +
   count - 1 of disk (first is the first segment of a run of JNL_KEEP_RUN),
   for the scan to read them into.  NULL when the channel keeps nothing,
   keeps that run already or would keep more than JNL_KEEP_MAX_BYTES.
   jnlint__unclaim_run gives it back when the read failed. */
uint8_t *jnlint__claim_run(jnl_hsd_t *hsd, uint32_t disk, uint32_t first, uint32_t count);
void jnlint__unclaim_run(jnl_hsd_t *hsd, uint32_t disk, uint32_t first);
/* Segment of disk as kept, or NULL. */
const uint8_t *jnlint__kept_segment(const jnl_hsd_t *hsd, uint32_t disk, uint32_t segment);
/* Frees what the channel kept; its reads go to the files from then on. */
void jnlint__drop_kept(jnl_hsd_t *hsd);
/* Tries to add wanted segments (at least 2) per disk that may grow. */
void jnlint__extend(jnl_hsd_t *hsd, int32_t wanted);
/* Close's freeing of the index, counted as deleted. */
void jnlint__free_index(jnl_hsd_t *hsd);
void jnlint__free_index_slots(jnl_hsd_t *hsd);
/* A zombie, zeroed, from the journal's own chunks; given back with
   jnlint__zombie_put.  Every chunk goes with the journal at close (or at a
   failed open): jnlint__free_zombie_slots. */
jnl_zombie_t *jnlint__zombie_get(jnl_hsd_t *hsd);
void jnlint__zombie_put(jnl_hsd_t *hsd, jnl_zombie_t *z);
void jnlint__free_zombie_slots(jnl_hsd_t *hsd);
void jnlint__poscache_clear(int remote_only);
/* Channel table and open list of the process. */
void jnlint__channel_add(jnl_hsd_t *hsd);
void jnlint__channel_remove(jnl_hsd_t *hsd);
/* 1 when hsd is an open control block of this process. */
int jnlint__channel_is_open(const jnl_hsd_t *hsd);
/* Segment element of a reference or of disk and segment; NULL outside the arrays. */
jnl_segment_t *jnlint__seg(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment);

/* ---- jcore: jnl_flush.cpp ------------------------------------------------ */

void jnlint_flush_reqd_callback(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Arms the zero-second flush timer (flush pending); 0 when nothing to flush. */
int jnlint__request_flush(jnl_hsd_t *hsd);
void jnlint_start_flush(jnl_hsd_t *hsd);
/* Ends a flush held back for further requests (the channel closes). */
void jnlint__end_hold(jnl_hsd_t *hsd);
/* Writes blocks next_flush_start..last of the write buffer. */
void jnlint__start_flush(jnl_hsd_t *hsd, uint32_t last);
/* Completion routine of every disk write (param: the control block). */
void jnlint__write_complete(void *param);
void jnlint__free_write_record(jnl_write_sync_data_t *wr);
/* A write record whose buffer was waited for: posts the flush event for
   its ticket (so no ticket goes unreported) and frees it. */
void jnlint__complete_write_record(jnl_write_sync_data_t *wr);

/* ---- jseg: jnl_seg.cpp --------------------------------------------------- */

void jnlint__open_write_segment(jnl_hsd_t *hsd);
/* A buffer (1..32) for the segment, for reading or writing. */
uint16_t jnlint__select_buffer(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment);
/* Completes the buffer's own I/O, then the write records that refer to it
   (each through jnlint__complete_write_record). */
void jnlint__complete_buffer_io(uint32_t idx);
void jnlint__make_iobufs(void);
/* Frees the channel's buffers; all 32 when no journal is open. */
void jnlint__release_iobufs(jnl_hsd_t *hsd);
void jnlint__vacate_segment(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment, int initialising);
/* Destroys the records of the entry whose class shares a bit with mask;
   only those written before *before when it is given (a delete record
   written again, read by the scan).  A zombie it keeps is limited to the
   write position at the call.  1 when a record was destroyed. */
int jnlint__destroy_records(jnl_hsd_t *hsd, const jnl_je_id_t *je_id, uint32_t mask,
                            const jnl_delete_limit_t *before, int initialising);
void jnlint__free_segments_of_record(jnl_hsd_t *hsd, jnl_record_t *rec, int initialising);
uint32_t jnlint__nr_segments_used(uint32_t length, uint32_t offset);
void jnlint__rewrite_first_zombie(jnl_hsd_t *hsd);
/* Writes the zombie's delete record again, carrying its limit. */
void jnlint__rewrite_zombie(jnl_hsd_t *hsd, jnl_zombie_t *z);
void jnlint__queue_format(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment);
void jnlint__work_off_formats(jnl_hsd_t *hsd);
/* Grows segarr[disk - 1] from old_blocks to new_blocks usable blocks; the
   new segments go to the end of the free list. */
void jnlint__enlarge_segarr(jnl_hsd_t *hsd, uint32_t disk, uint32_t old_blocks, uint32_t new_blocks);
void jnlint_free_zombies_to_kill(jnl_hsd_t *hsd);
void jnlint__kill_queue_append(jnl_hsd_t *hsd, jnl_zombie_t *z);
void jnlint__kill_queue_unlink(jnl_hsd_t *hsd, jnl_zombie_t *z);
/* List primitives over segment references. */
jnl_segment_t *jnlint__seg_of_ref(jnl_hsd_t *hsd, jnl_segref_t ref);
void jnlint__used_unlink(jnl_hsd_t *hsd, jnl_segref_t ref);
void jnlint__used_append(jnl_hsd_t *hsd, jnl_segref_t ref);
void jnlint__used_insert_after(jnl_hsd_t *hsd, jnl_segref_t after, jnl_segref_t ref);
void jnlint__free_unlink(jnl_hsd_t *hsd, jnl_segref_t ref);
void jnlint__free_append(jnl_hsd_t *hsd, jnl_segref_t ref);
/* Unlinks the head of the free list (free segments - 1); 0 when empty. */
jnl_segref_t jnlint__take_free_head(jnl_hsd_t *hsd);
int jnlint__segment_busy(jnl_hsd_t *hsd, jnl_segref_t ref);

/* ---- jmgmt: jnl_scan.cpp, jnl_man.cpp ------------------------------------ */

/* The open-time scan: definition, files, index. */
zeb_status_t jnlinit__startup_init(jnl_hsd_t *hsd);
zeb_status_t jnlman__get_jnl_defn(const knl_net_full_id_t *node, jnl_all_disks_description_t *defn,
                                  const char *group);
zeb_status_t jnlman__read_channel_defn(const knl_net_full_id_t *node, jnl_all_disks_description_t *defn);
zeb_status_t check_journal_size(const jnl_all_disks_description_t *request);
zeb_status_t jnlman__create_1_jnl_file(const char *node_name, const char *disk_name, uint32_t disk_nr,
                                       uint32_t nr_disks, uint32_t desired, uint32_t maximum,
                                       const char *group);
zeb_status_t jnlman__delete_jnl_files(const knl_net_full_id_t *node, const char *group);
zeb_status_t jnl__modify_locked_journal(const jnl_all_disks_description_t *request);
/* Names that become parts of journal paths and lock names: 1 to the
   maximum characters of [A-Za-z0-9_$-].  ZEB_STS_GRPNAMILL or
   ZEB_STS_INVBCKENDNAMARG (severity F). */
#define JNL_GROUP_NAME_MAX 31u /* the definition block's 32 bytes */
#define JNL_NODE_NAME_MAX 53u  /* "zeb_jam_o_" + name within a lock name */
zeb_status_t jnlman__check_group_name(const char *group);
zeb_status_t jnlman__check_node_name(const char *name);

ZEB_END_DECLS

#endif
