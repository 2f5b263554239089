/* HELP: the help library file, its reader and the topic dialog.  (Owner:
   cif_help.cpp; the library is made at build time by tools/cif_helpbuild
   from the .hlp files of cif/help, see cif/README.md.)

   The dialog asks and writes through two callbacks, so that the terminal
   layer, the output layer of a web page and the tests can each supply
   their own. */
#ifndef ZEB_CIF_HELP_H
#define ZEB_CIF_HELP_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstddef>
#include <cstdint>

/* Writes prompt (a leading newline as a line of its own), reads one line
   into buffer (size bytes, NUL-ended); an empty answer is "\n".  ZEB_STS_OK
   when a line was read; anything else (end of input) ends HELP. */
typedef zeb_status_t (*cifhelp_reader_t)(const char *prompt, char *buffer, int32_t size);
/* Writes text as it is; it may hold several newlines or none. */
typedef void (*cifhelp_writer_t)(const char *text);

/* The first 14 bytes of every help library. */
#define CIFHELP_MAGIC "CNV_HELP V1.01"
#define CIFHELP_MAGIC_LEN 14
/* The longest answer read at a prompt. */
#define CIFHELP_ANSWER_SIZE 256
/* Topic levels a library may have; deeper ones are refused as corrupt. */
#define CIFHELP_MAX_DEPTH 32
/* Libraries above this size are refused as corrupt. */
#define CIFHELP_MAX_FILE_SIZE (64u * 1024u * 1024u)

/* A library read into memory (opaque). */
struct cifhelp_library_t;

/* Reads a library from bytes: ZEB_STS_OK with *lib (free it with
   cifhelp_free), or ZEB_STS_HLBNCPTBL for a wrong magic or any structure
   that does not hold together (offsets, lengths or indices outside the
   file, a topic reached twice, missing NULs, too deep). */
zeb_status_t cifhelp_parse(const uint8_t *bytes, size_t size, cifhelp_library_t **lib);
/* Reads the library file: ZEB_STS_HLPNOTFND when it does not open, else as
   cifhelp_parse. */
zeb_status_t cifhelp_load(const char *path, cifhelp_library_t **lib);
void cifhelp_free(cifhelp_library_t *lib);

/* Number of topic records, and a record's name (NULL outside). */
int32_t cifhelp_topic_count(const cifhelp_library_t *lib);
const char *cifhelp_topic_name(const cifhelp_library_t *lib, int32_t index);
/* The record of a topic path ("SHOW NODE"), matching whole names without
   regard to case; -1 when there is none. */
int32_t cifhelp_find_topic(const cifhelp_library_t *lib, const char *path);

/* Runs the dialog over an open library (what cifhelp_help does once the
   library is read).  html: one page, no prompts, no paging. */
zeb_status_t cifhelp_run(const cifhelp_library_t *lib, const char *topic_text, cifhelp_reader_t reader,
                         cifhelp_writer_t writer, int32_t page_height, int32_t width, int html);

/* The library's path: ZEBHELP when set; else zeb.hlb in the current
   directory, in the node's root directory or next to the running program,
   whichever opens first; else "/zeb/zeb.hlb".  Computed once per process. */
const char *cifhelp_library_path(void);

/* HELP: reads the library on first use (kept for the process), then runs the
   dialog.  ZEB_STS_OK, ZEB_STS_HLPNOTFND or ZEB_STS_HLBNCPTBL (the caller
   signals the last two with cifhelp_library_path()). */
zeb_status_t cifhelp_help(const char *topic_text, cifhelp_reader_t reader, cifhelp_writer_t writer,
                          int32_t page_height, int32_t width, int html);

/* The HELP verb's work: a "/FORMAT" in the text selects one HTML page (the
   text up to and including the first blank after it is dropped, the page
   height becomes 2048 and the width 0); then cifhelp_help with the
   terminal's reader and writer (cifhelp_set_terminal). */
zeb_status_t cifhelp_help_command(const char *topic_text, int32_t page_height, int32_t width);

/* The reader and writer of cifhelp_help_command; NULL restores the
   defaults (standard input, and write_string of the output layer). */
void cifhelp_set_terminal(cifhelp_reader_t reader, cifhelp_writer_t writer);
/* The start of every link of an HTML page (the user's web server, with the
   query's first part); "" by default. */
void cifhelp_set_html_base(const char *base_url);
/* Drops the kept library and path, so the next HELP reads them again. */
void cifhelp_forget_library(void);

#endif
