/* Kernel: files, directories and buffered log files.  (Owner: knl_file.cpp.)

   Paths are POSIX paths; a directory text returned here ends in '/'.  The
   node's root directory is ZEB_DIRECTORY, else the registry's ROOT, else
   KNL_W32_DEFAULT_ROOT (made when missing); a process that has none of
   them ends with a message (it never falls back to a parent directory).

   Files made here: ordinary files (log files, listings) are created with
   mode 0660; files that may hold secrets (dumps, error logs) are created
   0600 with O_EXCL|O_NOFOLLOW through knl_open_private_file.

   Buffered log files: knl_write_to_log_file gathers the operator log's
   texts per file and writes them when a timer posts KNL_FLUSH_LOG_BUFFERS
   (kernel event 37) a few seconds later, or when a text for another file
   comes.  A text that does not fit into a buffer goes straight to the
   file.  knl_file_first_call (run by the kernel's first call) registers
   the flush handler; until it has run every text is written at once.
   Text given up (a full disk, retries spent) is counted in lines and
   bytes; the next write that reaches the file puts an ERR_STS_LOGLOST
   entry first, which says how many lines were lost and why. */
#ifndef ZEB_KNL_KNL_FILE_H
#define ZEB_KNL_KNL_FILE_H

#include "zeb/zeb_types.h"
#include "runtime/tim.h"

#include <stdint.h>
#include <stdio.h>

/* Path buffers of this module (root directory, log file names, %PID%
   results, file name parts): at most KNL_FILE_PATH_MAX - 1
   characters and a terminator. */
#define KNL_FILE_PATH_MAX 256
/* The kernel event that flushes a log buffer; its data is the 4-byte id of
   the knl_log_buffer_block_t (not its address: the block may be gone when
   the event comes). */
#define KNL_FLUSH_LOG_BUFFERS 37
/* Record types of the kernel (16 x 120 + ordinal). */
#define KNL_DT_LOG_BUFFER_BLOCK 1937
#define KNL_DT_LOG_BUF_FLUSH_RETRY_BLOCK 1938

/* Defaults of the log-buffer settings. */
#define KNL_LOG_BUFFER_SIZE_DEFAULT 8192u
#define KNL_LOG_BUFFER_FLUSH_INTERVAL_DEFAULT 3u
#define KNL_LOG_BUFFER_MAX_RETRIES_DEFAULT 3u

/* One buffer's worth of text that could not be written (record type 1938);
   a child of its knl_log_buffer_block_t, oldest first. */
typedef struct knl_log_buf_flush_retry_block_t {
    char *p_log_buffer;                    /* owned by this block */
    uint32_t log_buffer_used;
    uint32_t log_buffer_msgs;
    uint32_t nr_flush_retries_outstanding; /* flushes left before it is given up */
    uint32_t log_buffer_capacity;          /* size of p_log_buffer */
    struct knl_log_buf_flush_retry_block_t *p_next;
} knl_log_buf_flush_retry_block_t;

/* One log file with buffered text (record type 1937).  In-process only;
   the fields after log_filename are this platform's links. */
typedef struct knl_log_buffer_block_t {
    char *p_log_buffer;
    uint32_t log_buffer_size;
    uint32_t log_buffer_used;
    uint32_t log_buffer_msgs;
    uint32_t log_buffer_overflows;
    uint32_t bytes_written_last_flush;
    uint32_t msgs_written_last_flush;
    uint32_t avg_bytes_written_per_flush;
    uint32_t avg_msgs_written_per_flush;
    tim_timblk_t last_flush_time;
    uint32_t nr_flushes_since_log_start;
    uint32_t nr_minutes_since_log_start;
    uint32_t seconds_carryover;
    uint32_t avg_flushes_per_minute;
    uint32_t timer_id;
    uint32_t flush_interval; /* 0: release after the next flush */
    uint32_t nr_open_errors;
    uint32_t nr_write_errors;
    uint32_t nr_close_errors;
    int32_t last_open_error;
    int32_t last_write_error;
    int32_t last_close_error;
    uint32_t nr_flush_retries_on_error;
    uint32_t nr_flush_retry_blocks;
    uint32_t bytes_dropped;
    char log_filename[KNL_FILE_PATH_MAX];
    uint32_t block_id;                          /* the flush event's data */
    uint32_t nr_written_through;                /* texts too long for the buffer */
    uint32_t lines_lost;                        /* lines given up (wholly or in part) */
    uint32_t lines_lost_unreported;             /* of them, not yet told in the file */
    uint32_t bytes_lost_unreported;
    int32_t lost_error;                         /* errno of the last loss */
    uint32_t file_ends_mid_line;                /* 1: a write stopped inside a line */
    knl_log_buf_flush_retry_block_t *p_retry_first;
    knl_log_buf_flush_retry_block_t *p_retry_last;
    struct knl_log_buffer_block_t *p_next;      /* every block of the process */
} knl_log_buffer_block_t;

/* The disk-space record of knl_get_file_system_info (a megabyte is 1048576
   bytes; a remainder is what the whole megabytes leave over). */
typedef struct knl_disk_space_t {
    uint32_t total_mb;
    uint32_t total_rem_bytes;
    uint32_t free_mb;
    uint32_t free_rem_bytes;
} knl_disk_space_t;
static_assert(sizeof(knl_disk_space_t) == 16, "four 32-bit words");

ZEB_BEGIN_DECLS

/* ---------------------------------------------------------------------
   Directories
   --------------------------------------------------------------------- */

/* The current directory with a trailing '/'; ZEB_STS_NFW (F) when it does
   not fit or cannot be read. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t knl_get_current_directory(char *buf, uint32_t size);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t knl_set_current_directory(const char *path);
/* How many times knl_set_current_directory changed this process's current
   directory: a caller that stands where it must can tell whether something
   it ran moved it, without asking the system. */
uint32_t knl_current_directory_changes(void);
/* Makes one directory (mode 0770, less the umask); ZEB_STS_OK also when a
   directory of that name exists; ZEB_STS_CNTCRJOU (F) otherwise (also when
   a file of that name is in the way).  Parents are not made. */
ZEB_NODISCARD zeb_status_t knl_create_directory(const char *path);
/* The node's root directory with a trailing '/'.  Never fails: a process
   without a usable root directory ends with a message and exit code 1. */
const char *knl_get_root_directory(void);
/* The directory used when neither ZEB_DIRECTORY nor the registry names
   one: KNL_W32_DEFAULT_ROOT. */
const char *knl_file_default_root(void);

/* Confines a path from outside input to the node's root directory: a
   relative path is taken below the root; an absolute one must lie below
   it.  ".." components, empty paths and over-long results are refused, and
   so is a path whose existing part leads out of the root through a
   symbolic link.  ZEB_STS_OK with the absolute path in out (size bytes), or
   KNL_STS_ACCDENIED (F) with out empty. */
ZEB_NODISCARD zeb_status_t knl_confine_path(const char *path, char *out, uint32_t size);

/* 1 with a help library path that opens (ZEBHELP, else zeb.hlb in the
   current directory, else in the root directory); 0 with "zeb.hlb".  buf
   holds KNL_FILE_PATH_MAX bytes. */
int knl_get_help_library_path(char *buf);
/* Opens name in the root directory (name confined to it) with the C
   library's mode; NULL when it does not open or the name is refused. */
FILE *knl_fopen_zeb_path(const char *name, const char *mode);

/* ---------------------------------------------------------------------
   Files
   --------------------------------------------------------------------- */

/* Opens a text file: the first "%PID%" in path becomes the process id;
   write_flag: truncated or created ("w"), else appended ("a"); new files
   get mode 0660.  stream NULL: an open test (the file is closed again).
   ZEB_STS_OK, KNL_STS_FILEOPEN or KNL_STS_FILECLOSE (F). */
ZEB_NODISCARD zeb_status_t knl_open_file(const char *path, FILE **stream, void *unused, int write_flag);
ZEB_NODISCARD zeb_status_t knl_open_file_check(const char *path, int write_flag);
/* Creates a file that may hold secrets: mode 0600, O_EXCL|O_NOFOLLOW, so
   that an existing file or symbolic link is never written through.
   replace: an existing entry of that name is removed first (the entry
   itself, never what a link points to).  "%PID%" is substituted.
   ZEB_STS_OK or KNL_STS_FILEOPEN (F). */
ZEB_NODISCARD zeb_status_t knl_open_private_file(const char *path, int replace, FILE **stream);
/* The path with its first "%PID%" replaced: ZEB_STS_OK, or
   KNL_STS_FILEOPEN (F) when the result would not be shorter than size. */
ZEB_NODISCARD zeb_status_t knl_file_substitute_pid(const char *path, char *out, uint32_t size);

/* Replaces the file name (confined to the root directory) with len bytes
   of data: written under a private name, synced, renamed into place, the
   directory synced.  ZEB_STS_OK when the bytes are on disk; else
   KNL_STS_FILEOPEN or KNL_STS_FILEWRITE (F), the old file untouched. */
ZEB_NODISCARD zeb_status_t knl_replace_file_durably(const char *name, const void *data, uint32_t len);
/* len bytes from the system's random source; KNL_STS_FILEOPEN (F) when it
   cannot be read. */
ZEB_NODISCARD zeb_status_t knl_random_bytes(void *buf, uint32_t len);

ZEB_NODISCARD zeb_status_t knl_write_file(FILE *stream, const char *text);
ZEB_NODISCARD zeb_status_t knl_fwrite(FILE *stream, const void *data, uint32_t length);
ZEB_NODISCARD zeb_status_t knl_close_file(FILE *stream);

/* Last modification in seconds since 1970; 0 when it cannot be read. */
int64_t knl_file_mtime(const char *path);
/* 1 when both paths name one file (device and inode), else 0. */
int knl_same_physical_file(const char *path1, const char *path2);
/* ZEB_STS_OK, or ZEB_STS_RESERVFILE (F) for the device names CON, PRN,
   AUX, NUL, COM, LPT and COM0-9, LPT0-9 (any case, before the first '.'),
   kept so that file names stay portable between nodes. */
ZEB_NODISCARD zeb_status_t knl_check_reserved_device_name(const char *name);

/* Splits a file name: the directory is everything up to and
   including the last '/', the type what follows the last '.' of the rest,
   the name what precedes it.  There are no devices: device is always
   empty.  Each buffer holds KNL_FILE_PATH_MAX bytes; the name is
   cut to KNL_FILE_PATH_MAX - 1 characters first. */
void knl_parse_file_spec(const char *filespec, char *device, char *directory, char *name,
                         char *type);
/* Takes each part from filespec when it is not empty, else from dflt, with the
   current directory when neither has one; result = directory + name, then
   "." and the type when there is one.  The four part buffers (each
   KNL_FILE_PATH_MAX bytes, or NULL) receive the chosen parts.  A result
   that does not fit in result_size leaves result empty.  Returns result. */
char *knl_merge_file_spec(char *result, uint32_t result_size, const char *filespec, const char *dflt,
                          char *device, char *directory, char *name, char *type);
/* The part of path after its last '/' (the whole path when none). */
const char *knl_file_basename(const char *path);

/* Writes one entry to the system log (syslog, ident "ZQ ZEB"): severity W
   (0) a warning, E (2) and F (4) an error, every other an informational
   entry.  ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_report_event_log(uint32_t severity, const char *text);
/* The hosts file's path ("/etc/hosts"); empty when it does not fit. */
char *knl_get_host_filename(char *buf, uint32_t size);
/* Size and free space of the file system holding path; zeros when it
   cannot be examined (logged). */
void knl_get_file_system_info(const char *path, knl_disk_space_t *info);

/* ---------------------------------------------------------------------
   Buffered log files
   --------------------------------------------------------------------- */

/* Appends text to the log file (buffered).  Always ZEB_STS_OK: failures
   stay in the block's counters. */
ZEB_NODISCARD zeb_status_t knl_write_to_log_file(const char *filename, const char *text);
/* Handler of KNL_FLUSH_LOG_BUFFERS; data is the block's 4-byte id. */
void knl_cb_flush_log_buffers(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Writes every buffered log file now and turns buffering off for the rest
   of the process. */
void knl_flush_all_log_buffers(void);
/* Registers knl_cb_flush_log_buffers for (knl, 37) and starts buffering;
   called by the kernel's first call where it marks the kernel started. */
ZEB_NODISCARD zeb_status_t knl_file_first_call(void);

/* Look-ups for SHOW and the tests: the block of a file (NULL when none),
   and the first block (then p_next). */
const knl_log_buffer_block_t *knl_file_find_log_block(const char *filename);
const knl_log_buffer_block_t *knl_file_first_log_block(void);

#ifdef ZEB_FAULT_INJECTION
/* Test builds only: forget the root directory, the pid text, the log
   blocks (freed unwritten) and the started and buffering-off flags, and
   use dir (NULL: the built-in one) as the default root directory. */
void knl_file_test_reset(const char *default_root);
/* Test builds only: every write to a log file fails with err (0: they
   work again); the first failing write still puts partial bytes out, as a
   disk that fills in the middle of a write does. */
void knl_file_test_fail_log_writes(int err, uint32_t partial);
#endif

ZEB_END_DECLS

#endif
