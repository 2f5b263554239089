/* The command-line program's terminal: line input with editing, the recall
   history and its file, the line output of the output layer, the virtual
   screen, key definitions (DEFINE KEY, SHOW KEY) and terminal capabilities.
   (Owners: cif_tio.cpp, cif_key.cpp.)

   Built on the kernel's console terminal (knl/knl_tio.h), which reads raw
   keys, decodes their escape sequences and writes the screen controls.
   When standard input or output is not a terminal nothing here writes a
   control sequence: lines are read as plain text and written as plain text.

   Used by the main thread of the command-line program only. */
#ifndef ZEB_CIF_CIF_TIO_H
#define ZEB_CIF_CIF_TIO_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <stddef.h>
#include <stdint.h>

ZEB_BEGIN_DECLS

/* The line buffer's size and the most characters a line holds. */
#define CIF_TIO_LINE_SIZE 2047
#define CIF_TIO_LINE_MAX 2046
#define CIF_TIO_HISTORY_SLOTS 50

/* ---- Start and end (cif_tio.cpp) ---------------------------------------- */

typedef void (*tio_resize_routine_t)(int rows, int columns);

/* init_type 1: the virtual screen and the kernel's terminal; 2 (the
   interactive command-line program): also the history file, the window size,
   the terminal capabilities, the application keypad and the default keys.
   width and height may be NULL.  1 when set up. */
int tio_init_tio(int *width, int *height, tio_resize_routine_t resize, void *input_routine, int init_type);
/* init_type 2 writes the history file.  1. */
int tio_exit_tio(int init_type);

/* ---- Line input ------------------------------------------------------------- */

/* Reads one line into line (its initial text on entry; size 2047 normally).
   1 with a line; -1 when the input ended (end of a command file or of
   redirected input) or Ctrl-C aborted the line.  The fourth argument is
   ignored. */
int tio_read_line(char *line, int size, const char *prompt, void *unused);
/* One key without editing: 1 with its code in *key (a control key gives its
   byte: Ctrl-W 23; an ordinary character its byte; an escape-sequence key
   its key number + 256), 0 when nothing was read. */
int tio_get_key(int *key);
void tio_wait_any_key(void);
void tio_ring_bell(void);

/* Lines read with this flag on (ZEB_INP= and ZEB_OUT= both given) are not
   added to the history. */
void tio_set_redirection(int flag);
/* The key state is reset when a line ends; 1 when the abort flag of the last
   read was set by Ctrl-C (cleared by the next read). */
int tio_aborted(void);

/* ---- Recall history ------------------------------------------------------ */

/* Adds a line as algorithm of the ring says (not empty, not RECALL, not the
   newest again, not in redirection mode); secret values are masked first. */
void tio_history_add(const char *line);
/* Entries 1 (oldest) .. count; NULL outside. */
int tio_history_count(void);
const char *tio_history_entry(int n);
void tio_history_clear(void);
/* RECALL's argument (the text after the verb): a number n gives entry n, a
   text with a wildcard lists the matching entries, other text the newest
   entry beginning with it, nothing the newest entry.  /ALL lists them all.
   1 with the recalled entry in out, 0 when nothing was recalled (a listing,
   no match, an empty history). */
int tio_recall(const char *argument, char *out, size_t out_size);
/* The listing of RECALL/ALL (pattern NULL) or of a wildcard pattern:
   " n text" lines through the terminal's line output. */
void tio_recall_list(const char *pattern);
/* The history file: ZEBHISTORY, else history.txt in the current directory.
   Load adds up to 50 non-empty lines; save rewrites it (mode 0600) with the
   entries oldest first.  Save returns ZEB_STS_OK or ZEB_STS_ERRACCFIL. */
void tio_history_load(void);
zeb_status_t tio_history_save(void);
const char *tio_history_file_name(void);

/* Masks the value of every secret qualifier in place: "/PASSWORD=x" becomes
   "/PASSWORD=********".  line's buffer must hold CIF_TIO_LINE_SIZE + 1
   bytes; the result is cut to CIF_TIO_LINE_SIZE characters.  1 when
   something was masked. */
int cif_mask_secrets(char *line);
/* The same from in into out (out_size bytes, cut to fit). */
int cif_mask_secrets_into(const char *in, char *out, size_t out_size);

/* ---- Line output and the virtual screen ----------------------------------- */

/* One completed line of the output layer (with its newline when it has
   one): to the terminal or the redirected output, and into the virtual
   screen.  Leaves the monitor's display mode first. */
void tio_write_line(const char *text);
int tio_get_width(void);
int tio_get_height(void);
void tio_erase_screen(void);
/* Rendition bits: 1 reverse, 2 bold, 4 blink, 8 underline, 16 blank. */
void tio_put_chars(const char *text, int row, int column, int rendition);
void tio_begin_batch_update(void);
void tio_end_batch_update(void);
int tio_in_batch_update(void);
void tio_enter_vscreen_mode(int keep_origin, int silent);
void tio_leave_vscreen_mode(void);
int tio_in_vscreen_mode(void);
void tio_set_scroll_origin(int row, int column);
/* Redraws the console from the virtual screen. */
void tio_refresh_screen(void);
/* Appends the screen dump and a "\f" line to file (NULL: the terminal's
   output).  1, or 0 when the file cannot be opened. */
int tio_snapshot(const char *file);
int tio_print_screen(void *unused);
void tio_adjust_count(int *count);
void tio_suppress_if_batch(void);
void tio_close_handle(int fd);
/* The virtual screen: its first row, the others following it, as they stand
   until the next output (the screen slides down larger buffers). */
char *tio_get_vscreen_text(void);
uint8_t *tio_get_vscreen_attr(void);
int tio_get_vscreen_rows(void);
int tio_get_vscreen_cols(void);

/* ---- Keys and terminal capabilities (cif_key.cpp) ----------------------- */

/* Flags of tio_define_key. */
#define TIO_KEY_TERMINATE 1u
#define TIO_KEY_LOCK 4u
/* Status of tio_define_key for an unknown key name. */
#define TIO_KEY_UNKNOWN ((zeb_status_t)-2)

/* DEFINE KEY: ZEB_STS_OK, TIO_KEY_UNKNOWN for an unknown key name, or
   ZEB_STS_INSVIRMEM when the definitions are full. */
zeb_status_t tio_define_key(const char *key_name, const char *text, const char *set_state,
                            const char *if_state, uint32_t flags);
/* When a definition of key *code applies (GOLD pending: its GOLD key's),
   buffer receives its text (with "\n" when it terminates), the key code
   becomes 51 (ordinary characters) and the state may change; 1 then, else 0
   and nothing changes.  Clears a pending GOLD. */
int tio_translate_key(uint32_t *code, char *buffer, size_t size);
void tio_set_gold(int on);
int tio_get_gold(void);
const char *tio_key_state(void);
void tio_reset_key_state(void);
/* Forgets every definition (tests; the process otherwise keeps them). */
void tio_clear_key_definitions(void);
/* SHOW KEY: patterns with "*", "?", "%"; NULL key pattern is "*", NULL
   state pattern "DEFAULT". */
void tio_show_keys(const char *key_pattern, const char *state_pattern);
/* The key whose current sequence, name or alternative sequence is seq; 0
   when none. */
uint32_t tio_key_for_sequence(const char *seq);
const char *tio_key_current_sequence(uint32_t code);
/* The output capability's current sequence (index 0 .. 19). */
const char *tio_output_capability(int index);
/* Its built-in sequence and its two-character termcap name. */
const char *tio_output_capability_builtin(int index);
const char *tio_output_capability_name(int index);

/* Loads key and output sequences from the termcap entry of term (NULL:
   TERM, else "vt100") found through TERMCAP.  1 when an entry was loaded. */
int tio_load_termcap(const char *term);
/* The entry text of term in a termcap file's text (the tc chain joined);
   into out, 1 when found. */
int tiotermcap_find_entry(const char *file_text, size_t length, const char *term, char *out, size_t out_size);
/* The decoded value of capability cap (two characters) in entry, in a
   static area; NULL when absent. */
const char *tiotermcap__getstr(const char *cap, const char *entry);

ZEB_END_DECLS

#endif
