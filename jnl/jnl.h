/* Journal: the interface other subsystems call.  (Owners: jnl_rec.cpp,
   jnl_flush.cpp, jnl_man.cpp; see jnl/README.md.)

   A back end keeps one journal: one file on each of its journal disks.
   Records are appended to a write segment in memory and reach the disk only
   when the channel is flushed; every finished disk write is reported with an
   event (flush subsystem and code given to jnl_open_journal) whose data is a
   jnl_flushmsg_t carrying the write's ticket.  Everything runs in the event
   loop of the process that opened the channel. */
#ifndef ZEB_JNL_JNL_H
#define ZEB_JNL_JNL_H

#include "zeb/zeb_types.h"
#include "knl/knl_n2id.h"

#include <stdint.h>

#define JNL_MAX_DISKS 16u
#define JNL_DISK_NAME_SIZE 60u
#define JNL_FILE_NAME_SIZE 100u
#define JNL_SERVICE_SIZE 64u
#define JNL_KEEP_MAX_BYTES (32u << 20) /* what the reader's channels of a process keep at most */

/* disk - 1 in bits 31..28, segment in 27..14, byte offset in 13..0. */
typedef struct jnl_record_location_t {
    uint32_t record_location;
} jnl_record_location_t;

/* A journal entry id: entry number and the location of record 1's header. */
typedef struct jnl_je_id_t {
    uint32_t entry_nr;
    uint32_t record_1_location;
} jnl_je_id_t;

typedef int32_t jnl_ticket_t;

/* The handle of an open journal; the control block stays the journal's. */
typedef struct jnl_hsd_t *jnl_channel_t;

/* One piece of a record (write) or one buffer (read); a list ends with a
   piece of length 0. */
typedef struct jnl_piece_t {
    uint32_t length;
    void *pointer;
} jnl_piece_t;

/* One disk of a journal definition (dictionary type 724). */
typedef struct jnl_one_disk_description_t {
    uint32_t dde_alq_nr_blox;    /* blocks allocated; 0: file not found */
    uint32_t dde_desi_nr_blox;   /* desired blocks */
    uint32_t dde_maxi_nr_blox;   /* maximum blocks */
    uint32_t dde_usable_nr_blox; /* blocks usable for segments */
    uint32_t dde_disk_name_length;
    char dde_disk_name[JNL_DISK_NAME_SIZE];
    uint32_t dde_file_name_length;
    char dde_file_name[JNL_FILE_NAME_SIZE];
} jnl_one_disk_description_t;

/* A journal's definition (dictionary type 725); disk n in dskdsc[n - 1]. */
typedef struct jnl_all_disks_description_t {
    uint32_t nr_disks;
    char service[JNL_SERVICE_SIZE];
    jnl_one_disk_description_t dskdsc[JNL_MAX_DISKS];
} jnl_all_disks_description_t;

/* Data of a flush event (dictionary type 723).  The channel is compared by
   the receiver with the channels it holds, never dereferenced blindly. */
typedef struct jnl_flushmsg_t {
    jnl_channel_t channel;
    int32_t ticket_nr;
} jnl_flushmsg_t;

ZEB_BEGIN_DECLS

/* Dictionary types and the message table; once per non-application process. */
void jnl_first_call(void);
/* Start-up of the ACP and the command server: flush handler, empty tables. */
void jnl_startup(void);

/* Record I/O (jnl_rec.cpp). */
zeb_status_t jnl_write_record(jnl_channel_t chan, jnl_je_id_t *je_id, uint32_t cls,
                              const jnl_piece_t *pieces);
zeb_status_t jnl_delete_records(jnl_channel_t chan, jnl_je_id_t *je_id, uint32_t mask);
zeb_status_t jnl_read_record(jnl_channel_t chan, jnl_je_id_t *je_id, uint16_t *record_nr,
                             const jnl_piece_t *bufs, uint32_t *length, uint32_t *cls,
                             int32_t *version);
zeb_status_t jnl_read_next_record(jnl_channel_t chan, uint32_t *ctx, jnl_je_id_t *je_id,
                                  uint16_t *record_nr, uint32_t mask, const jnl_piece_t *bufs,
                                  uint32_t *length, uint32_t *cls, int32_t *version);
/* As jnl_read_next_record, but the record's data is not copied into
   pieces: *data points at it, where the channel keeps it in memory (a
   reader's channel) when it lies in one block there, or else at scratch,
   into which at most scratch_size bytes of it are copied.  *length is the
   record's length either way.  *data is good until the next call on the
   channel. */
zeb_status_t jnl_view_next_record(jnl_channel_t chan, uint32_t *ctx, jnl_je_id_t *je_id,
                                  uint16_t *record_nr, uint32_t mask, uint8_t *scratch,
                                  uint32_t scratch_size, const uint8_t **data, uint32_t *length,
                                  uint32_t *cls, int32_t *version);
zeb_status_t jnl_get_usage(jnl_channel_t chan, uint32_t *max_nr_bytes, uint32_t *total_nr_bytes,
                           uint32_t *nr_bytes_used);
/* The number of live entries (the open-time scan's count kept up to date). */
zeb_status_t jnl_get_entry_count(jnl_channel_t chan, uint32_t *nr_entries);
zeb_status_t jnl_get_journal_defn(const knl_net_full_id_t *node, jnl_all_disks_description_t *defn);
zeb_status_t jnl_get_default_disk_name(char *buf, uint32_t size);
zeb_status_t jnl_good_disk(const char *disk);
int jnl_je_id_equal(const jnl_je_id_t *a, const jnl_je_id_t *b);
/* How many damaged ranges (and files cut short) the open-time scan of the
   channel's journal found and named in the operator log; 0 for none or a
   channel that is not open. */
uint32_t jnl_get_scan_reports(jnl_channel_t chan);
void jnlbkt_refresh_open_journals(void);

/* Flush (jnl_flush.cpp). */
zeb_status_t jnl_flush_to_disk(jnl_channel_t chan, jnl_ticket_t *ticket);
/* Group commit under load: the caller expects `more` further flush
   requests soon (the back end: transactions of the key range about to
   vote).  A flush that finds no write on its way is then held back, at most
   the last write's time and JNL_FLUSH_HOLD_MAX_US, so that they join its
   write; a hint of 0 (a lone caller) starts it at once, and ends a hold.
   The hint holds until the next write starts.  Call it before
   jnl_flush_to_disk. */
void jnl_flush_hint(jnl_channel_t chan, uint32_t more);
/* The caller has nothing else to do while the next write is on the disk
   (the back end: no other transaction of the node at work).  That write is
   then done in the calling thread when no other write is on its way, rather
   than handed to the writer thread, whose wake-up on an idle CPU would be
   added to the disk's time.  Holds until the next write starts.  Call it
   before jnl_flush_to_disk. */
void jnl_flush_alone(jnl_channel_t chan, int alone);

/* Management (jnl_man.cpp). */
zeb_status_t jnl_open_journal(const knl_net_full_id_t *node, uint32_t subsystem, uint32_t access,
                              jnl_channel_t *chan, uint32_t event_code);
/* The same for a process that reads the journal through once and writes
   nothing (DUMP JOURNAL): the open-time scan keeps the segments it read
   (up to JNL_KEEP_MAX_BYTES over the process, memory the process keeps
   for the next such open) and the reads take them from memory, so the
   files are read once.  Ignored in the ACP.  A write, delete or extension
   on the channel drops what was kept. */
zeb_status_t jnl_open_journal_to_read(const knl_net_full_id_t *node, uint32_t subsystem, jnl_channel_t *chan);
/* A reader that takes the records as the open-time scan reads them, so
   that it need not read them again afterwards: the hook is called once for
   every record the scan puts into the channel's index, in the index's
   order, with the record's bytes (good during the call only) and what
   jnl_read_next_record would give for it.  Once a record has been taken out
   of the index again (the journal held a delete record that matched it),
   or the hook answered non-zero, the hook is called no more.  Without a
   hook, as jnl_open_journal_to_read. */
typedef int (*jnl_scan_hook_t)(void *arg, const jnl_je_id_t *je_id, uint16_t record_nr, uint32_t cls,
                               int32_t version, const uint8_t *data, uint32_t length);
zeb_status_t jnl_open_journal_to_read_hooked(const knl_net_full_id_t *node, uint32_t subsystem,
                                             jnl_channel_t *chan, jnl_scan_hook_t hook, void *arg);
/* 1 when the hook of jnl_open_journal_to_read_hooked saw every record of
   the channel's index, in its order (no record was taken out again and the
   hook never asked to stop), so that reading the records through would
   give the hook's records again; 0 otherwise. */
int jnl_hook_saw_all(jnl_channel_t chan);
zeb_status_t jnl_close_journal(jnl_channel_t chan);
zeb_status_t jnl_create_journal(const jnl_all_disks_description_t *request);
zeb_status_t jnl_delete_journal(void);
zeb_status_t jnl_modify_journal(const jnl_all_disks_description_t *request);

ZEB_END_DECLS

#endif
