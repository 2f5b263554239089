/* Kernel: the registry (a read-only INI file), system error texts and
   libraries loaded at run time.  (Owner: knl_w32.cpp.)

   The registry of this platform is the file zeb.ini in the node's root
   directory: $ZEB_DIRECTORY/zeb.ini, or KNL_W32_DEFAULT_ROOT/zeb.ini when
   ZEB_DIRECTORY is not set.  A registry key is an INI section whose name
   is the key's path below the local machine, a value is an entry of that
   section; names compare without regard to ASCII case.  The product's
   values (ROOT, JOURNAL, ...) are entries of the section
   [SOFTWARE\Quillmarsh Company\ZQ Zebrano].  The file is read on every
   look-up and never written.  knl/doc/registry.md describes the format. */
#ifndef ZEB_KNL_KNL_W32_H
#define ZEB_KNL_KNL_W32_H

#include "zeb/zeb_types.h"

#include <stddef.h>
#include <wchar.h>

/* The root directory used when ZEB_DIRECTORY is not set (and the registry
   does not name one), with its trailing slash. */
#define KNL_W32_DEFAULT_ROOT "/var/lib/zeb/"
/* Name of the registry file in that directory. */
#define KNL_W32_INI_NAME "zeb.ini"
/* The product's key; its values are the entries of this section. */
#define KNL_W32_PRODUCT_KEY "SOFTWARE\\Quillmarsh Company\\ZQ Zebrano"

/* Limits of the INI file.  Longer lines, names and values are not cut:
   the line is ignored (counted as malformed). */
#define KNL_W32_INI_MAX_FILE (1024u * 1024u)
#define KNL_W32_INI_MAX_LINE 4095u
#define KNL_W32_INI_MAX_NAME 255u  /* section and entry names */
#define KNL_W32_INI_MAX_VALUE 1023u

/* Smallest buffer knl_w32_get_error_text accepts for its fall-back text. */
#define KNL_W32_ERROR_TEXT_MIN 64u

ZEB_BEGIN_DECLS

/* ---------------------------------------------------------------------
   INI parser (the registry's file format).  Works on a memory image so
   that the fuzz target and the tests drive it without a file.
   --------------------------------------------------------------------- */

/* What a parse saw. */
typedef struct knl_w32_ini_stats_t {
    uint32_t lines;     /* lines read */
    uint32_t sections;  /* valid section headers */
    uint32_t entries;   /* valid entries inside a valid section */
    uint32_t malformed; /* lines ignored: bad syntax, too long, NUL byte,
                           entries outside a valid section */
} knl_w32_ini_stats_t;

/* Called for each valid section header (name == NULL, value == NULL) and
   for each valid entry, in file order.  Return 0 to go on, anything else
   to stop the parse. */
typedef int (*knl_w32_ini_cb_t)(void *ctx, const char *section, const char *name,
                                const char *value);

/* Parses len bytes (no terminator needed).  stats may be NULL.  Returns 1
   when the callback stopped the parse, else 0. */
int knl_w32_ini_parse(const char *data, size_t len, knl_w32_ini_cb_t cb, void *ctx,
                      knl_w32_ini_stats_t *stats);

/* The first entry `name` of section `section` in the image: its length,
   with the value and a terminator in buf; -1 (and an empty buf) when there
   is no such entry or the value does not fit in size - 1 characters. */
int32_t knl_w32_ini_lookup(const char *data, size_t len, const char *section,
                           const char *name, char *buf, size_t size);

/* Reads the registry file into a buffer from RDM_MALLOC (knl); NULL when
   it is missing, not a regular file, larger than KNL_W32_INI_MAX_FILE or
   unreadable.  The caller frees it with RDM_FREE(env_sbs_knl, ...). */
char *knl_w32_ini_read_file(size_t *len);
/* Path of the registry file, in a static buffer. */
const char *knl_w32_ini_path(void);

/* ---------------------------------------------------------------------
   Registry look-ups
   --------------------------------------------------------------------- */

/* The value `subkey` of the product key (ROOT, JOURNAL, ...), without a
   terminator in the count: its length with the value and a terminator in
   buf; 0 when subkey or buf is NULL, there is no such value, or it does
   not fit in size - 1 characters. */
uint32_t knl_w32_get_zeb_registry_entry(const char *subkey, char *buf, uint32_t size);

/* The value `value_name` of any key: its length; 0 and an empty buffer
   when the key or value is missing or does not fit. */
uint32_t knl_w32_get_registry_entry(const char *key, const char *value_name, char *buf,
                                    uint32_t size);

/* Enumeration of a key's subkeys (sections named key\<child>...).  The
   caller keeps *p_key (NULL to begin) and *p_index (0 to begin) between
   calls.  Each call returns the length of the next subkey name (in
   name_buffer), or 0 at the end; after the end the index is 0 and the
   handle stays open until a call with the handle open and index 0, which
   closes it (set *p_index = 0 and call once more to stop early). */
typedef struct knl_w32_regkey_t knl_w32_regkey_t;
typedef struct knl_w32_subkey_args_t {
    knl_w32_regkey_t **p_key;
    const char *key_name;
    char *name_buffer;
    uint32_t buffer_size;
    uint32_t *p_index;
} knl_w32_subkey_args_t;
uint32_t knl_w32_get_registry_entry_subkey(knl_w32_subkey_args_t *args);

/* ---------------------------------------------------------------------
   Error texts
   --------------------------------------------------------------------- */

/* The text of a system error number (errno), without a trailing line end;
   numbers the system does not know are looked up in the table of socket
   error numbers (10004 ...); else "*No message text found for %lu (%lu)*"
   (which needs a buffer of KNL_W32_ERROR_TEXT_MIN).  Returns buf. */
char *knl_w32_get_error_text(uint32_t error, char *buf, uint32_t size);

/* The socket error table: the text of a socket error number, or NULL. */
const char *knl_w32_socket_error_text(uint32_t error);

/* ---------------------------------------------------------------------
   Libraries
   --------------------------------------------------------------------- */

/* One entry point: its name and the address of the caller's function
   pointer (any pointer-to-function variable).  A table ends with an entry
   whose name is NULL. */
typedef struct knl_w32_symbol_t {
    const char *name;
    void *p_function;
} knl_w32_symbol_t;

/* Loads a library and fills every function pointer of the table.  file is
   an absolute path, or a bare file name (no '/') found by the system's
   library search; a relative path with a directory is refused (EINVAL).
   Returns 0, or an error number (errno form) after which *p_module is NULL
   and every function pointer NULL.  report: failures go to the operator
   log, else to the trace. */
uint32_t knl_w32_load_library(void **p_module, const char *file, knl_w32_symbol_t *symbols,
                              int report);
/* Unloads; on success *p_module and every function pointer become NULL. */
void knl_w32_unload_library(void **p_module, const char *file, knl_w32_symbol_t *symbols);

/* There is no service manager to ask: always 0 ("not running"). */
int knl_w32_is_service_started(const char *service);

/* Converts a wide text of len characters to UTF-8.  *size holds the size of
   out on entry and the bytes written on return (0 on failure); a
   terminator follows when there is room (not counted).  Returns 0, EILSEQ
   for a character that is not a Unicode scalar value, or E2BIG. */
uint32_t knl_w32_wide_to_narrow(const wchar_t *wide, uint32_t len, char *out, uint32_t *size);

ZEB_END_DECLS

#endif
