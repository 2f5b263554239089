/* Kernel: the files that memory dumps are written to, and the kernel's
   pieces of a process dump report.  (Owner: knl_dump.cpp.)

   Dumps hold every audited allocation of a process, so they are private
   files: created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW in the node's dump
   directory <root>/dump/ (mode 0700), never over an existing file.  A name
   that an operator gives is a plain file name inside that directory. */
#ifndef ZEB_KNL_KNL_DUMP_H
#define ZEB_KNL_KNL_DUMP_H

#include "zeb/zeb_types.h"
#include "runtime/rdm.h" /* cifshow_dump_sink_t */

#include <stdio.h>

#define KNL_DUMP_PATH_SIZE 1024
/* Sub-directory of the node's root that holds dump files. */
#define KNL_DUMP_DIRECTORY "dump"

/* An open dump file: NULL file and an empty path when none was created. */
typedef struct knl_raw_dump_file_t {
    FILE *file;
    char path[KNL_DUMP_PATH_SIZE];
} knl_raw_dump_file_t;

ZEB_BEGIN_DECLS

/* The dump directory with a trailing '/', made (0700) when missing.
   ZEB_STS_OK, or ZEB_STS_CNTCRJOU when it cannot be made or is not a
   directory of ours (a symbolic link in its place is refused). */
zeb_status_t knl_dump_directory(char *buf, uint32_t size);

/* A new raw dump file: the first of zeb0.raw .. zeb99.raw in the dump
   directory that does not exist yet, then zeb.raw when that does not exist
   either.  Nothing is ever overwritten: when all are taken, result->file
   is NULL. */
void knl_open_raw_dump_file(knl_raw_dump_file_t *result);

/* A new dump file of the given name in the dump directory.  The name must
   be a plain file name: not empty, no '/', not "." or "..", shorter than
   256 characters.  ZEB_STS_OK with result filled; ZEB_STS_INVARG for a
   refused name; ZEB_STS_FILEXISTS when it exists; ZEB_STS_NFW otherwise.
   result->path holds the full path (or the name when refused). */
zeb_status_t knl_open_named_dump_file(const char *name, knl_raw_dump_file_t *result);

/* Writes the note on the stack trace between blank lines. */
void knl_show_stack_trace_note(cifshow_dump_sink_t *sink);

/* Writes every I/O handle of the process, field by field. */
void knl_dump_io_handles(uint32_t process_kind, cifshow_dump_sink_t *sink);

ZEB_END_DECLS

#endif
