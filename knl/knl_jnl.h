/* Kernel: journal disks and journal files.  (Owner: knl_jnl.cpp.)

   Journal disks.  A disk is a directory: the machine's "logical drives"
   are the subdirectories of the disks directory, which is the journal root
   that the registry's JOURNAL names (shared by the nodes that stand in for
   each other), else <root>/disks/.  Only subdirectories whose names are in
   upper case count as drives (each may be a mount point or a symbolic link
   to one).  A disk name is the drive's absolute path with a trailing '/'.
   The drive type comes from statfs: tmpfs and ramfs are RAM disks, NFS and
   CIFS/SMB remote, ISO 9660 and UDF CD-ROMs, everything else fixed.

   Journal files.  <disk>zebjnl/<group>/<node>.J<i><n>, i the disk's index
   less one and n the number of disks less one, both one hex digit.  Block
   0 (512 bytes) is the header, whose first KNL_JNL_DEFN_SIZE bytes are the
   journal's definition, written and read as a whole; data block b lies at
   b x 512.  Files are created 0600 and every open is write-through
   (O_DSYNC), so a write that returned is on the disk.  knl/doc/journal-disks.md has
   the layout and the numbering of blocks.

   Run-time I/O is synchronous.  A write may name a completion routine: it
   is called from the event loop through kernel event KNL_JNL_WRITE_SYNCH
   after the write call has returned, never inside it.  Everything here runs
   under the global lock of the process that holds the journal. */
#ifndef ZEB_KNL_KNL_JNL_H
#define ZEB_KNL_KNL_JNL_H

#include "zeb/zeb_types.h"
#include "knl/knl_n2id.h"

#include <stdint.h>

#define KNL_JNL_BLOCK_SIZE 512u
/* The journal definition at the front of the header block. */
#define KNL_JNL_DEFN_SIZE 340u
/* Path buffers of journal files and disks. */
#define KNL_JNL_PATH_MAX 256u
/* Kernel event that runs a write's completion routine; data is the 8-byte
   address of the write's synch block, which only that event frees. */
#define KNL_JNL_WRITE_SYNCH 27
/* Slots of in-flight run-time I/Os. */
#define KNL_JNL_SYNCH_SLOTS 32u

/* Open flags of a journal file (C-library style). */
#define KNL_JNL_OPEN_READ 0u    /* read the header */
#define KNL_JNL_OPEN_WRITE 1u   /* write the header */
#define KNL_JNL_OPEN_RDWR 2u    /* run-time I/O */
#define KNL_JNL_OPEN_CREATE 256u /* with 1: create a new file (257) */

/* Flags of the disk walk. */
#define KNL_JNL_DISK_FOR_JOURNAL 2u /* only disks suitable for journals */
#define KNL_JNL_DISK_ANY_NAME 4u    /* every disk, whatever its name */

/* Drive types as the walk and its traces name them. */
enum knl_jnl_drive_type_t : uint32_t {
    knl_jnl_drive_unknown = 0,
    knl_jnl_drive_no_root = 1,
    knl_jnl_drive_removable = 2,
    knl_jnl_drive_fixed = 3,
    knl_jnl_drive_remote = 4,
    knl_jnl_drive_cdrom = 5,
    knl_jnl_drive_ramdisk = 6,
};

/* The part of the journal's file record that the kernel uses; the journal
   keeps one per disk and passes it to every call here.  fd is -1 while
   closed; p_file_name is a KNL_JNL_PATH_MAX buffer that the run-time open
   allocates when it is NULL and knl_jnl_release_file frees. */
typedef struct knl_jnlfil_t {
    int32_t fd;
    uint32_t open_flags;
    char *p_file_name;
} knl_jnlfil_t;

/* Status block of one journal I/O: iosb[0] 0 pending, 1 done; iosb[1] the
   synch slot. */
typedef struct knl_jnl_iosb_t {
    uint32_t iosb[2];
} knl_jnl_iosb_t;
static_assert(sizeof(knl_jnl_iosb_t) == 8, "two 32-bit words");

typedef void (*knl_jnl_complete_fn_t)(void *param);
typedef void (*knl_jnl_disk_fn_t)(const char *disk, void *context);
typedef void (*knl_jnl_file_fn_t)(const char *path, void *context);
typedef void (*knl_jnl_jfile_fn_t)(const char *disk, const char *path, void *context);

/* Input of knl_file_name_from_components. */
typedef struct knl_jnl_path_components_t {
    const char *disk;
    uint32_t n_dirs; /* 0..2 */
    const char *dir[2];
    const char *name;
    const char *ext; /* with its leading '.' */
} knl_jnl_path_components_t;

ZEB_BEGIN_DECLS

/* ---- Journal disks ------------------------------------------------------ */

/* 1 with the registry's JOURNAL (cut where "zebjnl/" begins, with a
   trailing '/') in buf, 0 when the registry has none. */
int w32_get_journal_root(uint32_t size, char *buf);
/* The directory whose subdirectories are the disks, with a trailing '/'. */
void knl_jnl_disks_directory(char *buf, uint32_t size);
/* The drive type of a disk directory. */
knl_jnl_drive_type_t knl_jnl_drive_type(const char *disk);
const char *knl_jnl_drive_type_text(uint32_t code);
/* The first fixed disk, else <disks>/DISK0/.  Never fails. */
zeb_status_t knl_jnl_default_journal_disk(char *buf, uint32_t size);
/* 1 when the disk may hold journals (always with ZEB_SCAN_ALL set). */
int knl_jnl_disk_ok_for_journal(const char *disk);
/* Calls routine(disk, context) for each disk matching pattern; ZEB_STS_OK. */
zeb_status_t knl_get_disks(char *work, void *unused, const char *pattern, uint32_t flags,
                           knl_jnl_disk_fn_t routine, void *context);
/* ZEB_STS_OK when exactly one suitable disk matches pattern, else ZEB_STS_NFW (F);
   but when the pattern names one disk of a kind that cannot hold journals
   (RAM disk, CD-ROM, remote, unknown), that kind's status (F), with one
   operator-log line KNL_STS_JNLDISKUNFIT naming the disk and the reason. */
zeb_status_t knl_jnl_good_disk(const char *pattern);
/* Calls routine(full path, context) for each file (not directory) that
   matches the wildcard name part of path; with check set only names with a
   journal extension.  ZEB_STS_NFW (F) when nothing could be searched. */
zeb_status_t knl_get_files_chk_extension(const char *path, void *unused, knl_jnl_file_fn_t routine,
                                         void *context, int check);
zeb_status_t knl_get_files(const char *path, void *unused, knl_jnl_file_fn_t routine, void *context);
/* 1 when name (no directory) has exactly one '.' and the extension is ".J"
   style: three characters, the second and third 0-9 or A-F. */
int knl_jnl_is_journal_file_name(const char *name);
/* Joins disk, directories, name and extension with single '/'.  ZEB_STS_OK,
   or ZEB_STS_ERRACCFIL (F) with buf empty when it does not fit. */
zeb_status_t knl_file_name_from_components(const knl_jnl_path_components_t *c, char *buf,
                                           uint32_t size);
/* Copies the disk name (KNL_JNL_PATH_MAX buffer); ZEB_STS_OK. */
zeb_status_t knl_jnl_translate_disk_name(char *result, const char *disk);

/* ---- Journal files ------------------------------------------------------ */

/* Listens for KNL_JNL_WRITE_SYNCH; on a node's first start (no registry
   journal root, no disks directory) makes <root>/disks/DISK0. */
zeb_status_t knl_jnl_first_call(void);
/* file_name and directory are KNL_JNL_PATH_MAX buffers.  ZEB_STS_OK, or
   ZEB_STS_ERRACCFIL (F) for an index or count outside 1..16, a group or
   name that is not one path component, or a path that does not fit. */
zeb_status_t knl_jnl_make_journal_filename(char *file_name, char *directory, const char *disk,
                                           uint32_t disk_index, uint32_t n_disks,
                                           const char *group_dir, const char *jnl_name);
/* Makes every missing directory along path (up to its last '/'). */
zeb_status_t knl_jnl_create_jnl_directory(const char *path);
/* Creates the file (0600, never over an existing one), writes the
   definition and leaves it open in rec.  JNL_STS_DNF (F) when the directory
   is missing; ZEB_STS_DISKACCDEN, ZEB_STS_JOUDISKFULL, ZEB_STS_ERROPEJOU,
   ZEB_STS_BADDSKWRI (F). */
zeb_status_t knl_jnl_open_create(knl_jnlfil_t *rec, const char *path, const void *defn);
/* Bytes written at the current position, or -1. */
int32_t knl_jnl_file_write(knl_jnlfil_t *rec, const void *buf, uint32_t len);
/* 0, or -1 when the descriptor does not close. */
int knl_jnl_file_close(knl_jnlfil_t *rec);
/* Position at data block index n ((n + 1) x 512): ZEB_STS_OK or
   ZEB_STS_INVCHANNEL (F). */
zeb_status_t knl_jnl_locate_block(knl_jnlfil_t *rec, uint32_t n);
/* Position at file block k >= 1 ((k - 1) x 512). */
zeb_status_t knl_jnl_locate_block_1_to_n(uint32_t k, knl_jnlfil_t *rec);
zeb_status_t knl_jnl_set_jfile_defn(const char *path, const void *defn);
/* ZEB_STS_JOUREADINC (F) when fewer than KNL_JNL_DEFN_SIZE bytes come. */
zeb_status_t knl_jnl_get_jfile_defn(const char *path, void *defn);
/* With rec: whole blocks of the open file, header included.  With only a
   path: blocks rounded up, less the header.  ZEB_STS_ERRACCFIL (F). */
zeb_status_t knl_jnl_get_file_blocks(const char *path, knl_jnlfil_t *rec, uint32_t *blocks,
                                     void *unused);
/* Resizes to wanted data blocks.  Extension allocates the whole new range
   first, so a full disk shows here: ZEB_STS_JOUDISKFULL or
   ZEB_STS_BADDSKWRI (F) with *result = current and the file as it was. */
zeb_status_t knl_jnl_change_alq(knl_jnlfil_t *rec, uint32_t current, uint32_t wanted,
                                uint32_t *result);
zeb_status_t knl_jnl_runtime_open(knl_jnlfil_t *rec, const char *path);
/* ZEB_STS_OK or ZEB_STS_INVCHANNEL (F). */
zeb_status_t knl_jnl_runtime_close(knl_jnlfil_t *rec);
/* Frees the path buffer of a record the journal deletes. */
void knl_jnl_release_file(knl_jnlfil_t *rec);
/* Reads bytes at data block b (b x 512); ZEB_STS_JOUREADINC (F) when not
   all come.  iosb stays the caller's and is done on return. */
zeb_status_t knl_jnl_runtime_read(knl_jnlfil_t *rec, uint32_t b, void *buf, uint32_t bytes,
                                  knl_jnl_iosb_t *iosb);
/* Reads one 512-byte block at each of the n data block numbers blocks[i]
   into out + i x 512; whole[i] is 1 when the block came whole, else 0 (the
   caller reads it again its own way).  Many small reads in few system
   calls where the system allows it (a shared submission ring), one read
   each otherwise.  No status block: the reads are done on return. */
void knl_jnl_read_blocks(knl_jnlfil_t *rec, const uint32_t *blocks, uint32_t n, void *out, uint8_t *whole);
/* on: writes with a completion routine go to a writer thread from now on.
   For a process whose event loop waits in knl_io_poll (the ACP): the wait
   takes the finished writes over. */
void knl_jnl_write_in_background(int on);
/* Writes bytes at data block b.  With a routine the status block (from
   knl_jnl_alloc_flush_block) is handed over and freed after routine(param)
   has run from the event loop.  In the background (see above) such a write
   goes to the writer thread and returns at once: the status block stays
   pending (and buf must stay as it is) until the event loop's wait takes
   the finished write over (knl_jnl_check_io_done waits for it); the process
   ends when the disk refuses it.  Otherwise the write is done on return,
   and a failed one returns ZEB_STS_JOUDISKFULL or ZEB_STS_BADDSKWRI (F);
   the routine is then not called and the status block stays the
   caller's. */
zeb_status_t knl_jnl_runtime_write(knl_jnlfil_t *rec, uint32_t b, const void *buf, uint32_t bytes,
                                   knl_jnl_iosb_t *iosb, knl_jnl_complete_fn_t routine, void *param);
/* The next knl_jnl_runtime_write with a routine is done in the calling
   thread, as without the writer thread (the routine still runs from the
   event loop afterwards), provided no write is with the writer or waiting to
   be taken over.  For a caller with nothing else to do during the write (a
   lone transaction's vote): handing the write to a writer asleep on an idle
   CPU only adds that thread's wake-up to the disk's time.  Consumed by that
   next write, whichever way it goes. */
void knl_jnl_write_here_next(void);
knl_jnl_iosb_t *knl_jnl_init_iosb(knl_jnl_iosb_t *iosb);
int knl_jnl_io_pending(const knl_jnl_iosb_t *iosb);
void knl_jnl_check_io_done(knl_jnl_iosb_t *iosb);
/* A status block for a write with a completion routine (never NULL). */
knl_jnl_iosb_t *knl_jnl_alloc_flush_block(void);
/* Calls routine(disk, path, context) for each journal file of the node on
   each suitable disk; ZEB_STS_OK. */
zeb_status_t knl_jnl_get_journal_files(const char *group_dir, const knl_net_full_id_t *node,
                                       knl_jnl_jfile_fn_t routine, void *context);
/* The node's journal name from its name: cut at the first blank; with a
   ':' the text after the last '.', else the text before the first '.';
   upper case.  buf holds size bytes. */
void knl_jnl_strip_file_name(const char *name, char *buf, uint32_t size);
/* Removes a journal file (the entry itself, never what a link names):
   0, or the errno, with its text in errtext (size bytes) when not NULL. */
int knl_jnl_remove_file(const char *path, char *errtext, uint32_t size);
/* Synch blocks alive (pending I/O or waiting for their event); tests. */
uint32_t knl_jnl_synch_blocks_alive(void);

ZEB_END_DECLS

#endif
