/* Kernel: the console terminal.  (Owner: knl_tio.cpp.)

   The command-line program talks to its operator through this layer: a
   VT100/xterm terminal on the standard streams, put into raw mode, driven
   with escape sequences, its keys decoded into the sequences of the key
   table below.  When standard input, output or error is not a terminal the
   process is "redirected": output goes as plain bytes through standard
   output's descriptor and no control sequence is ever written.

   State is process-wide and used by one thread (the command loop); only the
   interrupt flag, the window-size flag and the terminal restore are touched
   from signal handlers.

   Terminal records form a stack of inputs: the first describes the standard
   streams, each pushed command file gets a record on top that inherits the
   output settings of the one below. */
#ifndef ZEB_KNL_KNL_TIO_H
#define ZEB_KNL_KNL_TIO_H

#include "zeb/zeb_types.h"

#include <stddef.h>

ZEB_BEGIN_DECLS

/* ---- Key table ------------------------------------------------------------ */

#define KNLTIO_KEY_COUNT 138
/* Longest sequence the decoder collects; a longer one is not a key. */
#define KNLTIO_MAX_SEQUENCE 32

/* Key numbers (the index into the key table). */
enum knltio_key_number_t : uint32_t {
    knltio_key_none = 0,
    knltio_key_kp0 = 1, /* .. KP9 = 10 */
    knltio_key_period = 11,
    knltio_key_enter = 12,
    knltio_key_minus = 13,
    knltio_key_comma = 14,
    knltio_key_insert = 15,
    knltio_key_home = 16,
    knltio_key_delete = 17,
    knltio_key_end = 18,
    knltio_key_pgup = 19,
    knltio_key_pgdwn = 20,
    knltio_key_pf1 = 21, /* .. PF4 = 24 */
    knltio_key_f1 = 25,  /* .. F20 = 44 */
    knltio_key_crs_left = 45,
    knltio_key_crs_down = 46,
    knltio_key_crs_right = 47,
    knltio_key_crs_up = 48,
    knltio_key_devel_on = 49,
    knltio_key_devel_off = 50,
    knltio_key_ordinary = 51, /* stands for ordinary characters */
    knltio_key_esc = 52,
    knltio_key_tab = 53,
    knltio_key_cr = 54,
    knltio_key_lf = 55,
    knltio_key_bs = 56,
    knltio_key_del = 57,
    knltio_key_ctrl_w = 58,
    knltio_key_ctrl_a = 59,
    knltio_key_lone_esc = 60,
    knltio_key_gold_kp0 = 62, /* the GOLD variants of keys 1 to 48: 62 to 109 */
    knltio_key_gold_a = 110,  /* .. GOLD_Z = 135 */
};

/* One key.  The line editor keeps its key routines in a table of its own,
   indexed by the key number. */
typedef struct knltio_key_t {
    const char *name;     /* "" for the unnamed entries */
    uint32_t number;      /* equal to the entry's index */
    uint32_t gold;        /* number of the GOLD variant, 0 when none */
    uint32_t scan;        /* PC scan code, 0 when none */
    const char *sequence; /* built-in escape sequence, "" when none */
    char cap[3];          /* two-character capability code, "" when none */
    const char *text2;    /* always "" */
} knltio_key_t;

/* Lookup kinds of knltio_lookup_capability. */
enum knltio_lookup_t : int {
    knltio_by_name = 0,
    knltio_by_number = 1,
    knltio_by_gold = 2,
    knltio_by_sequence = 4,
    knltio_by_cap = 5,
    knltio_by_text2 = 6,
    knltio_by_number_1char = 9, /* by number, only keys of a one-byte sequence */
};

/* The entry that matches: kinds 0, 4, 5, 6 compare text exactly, kinds 1, 2,
   9 compare number.  NULL when none matches or the kind is unknown. */
const knltio_key_t *knltio_lookup_capability(int kind, const char *text, uint32_t number);
/* Entry index, NULL outside 0 .. KNLTIO_KEY_COUNT - 1. */
const knltio_key_t *knltio_get_capability(uint32_t index);
/* The key named by an alternative sequence (application cursor keys). */
const knltio_key_t *knltio_lookup_key_sequence(const char *text);
/* Copies text into both buffers (cut to each size - 1) and returns the
   address after text's terminating zero. */
const char *knltio_copy_pair(char *buf1, size_t size1, char *buf2, size_t size2, const char *text);

/* ---- Key decoder (pure; what knltio_read_key runs on terminal input) ----- */

/* Decodes the first key of in[0 .. n).  Results:
   > 0  the key's bytes were placed in out (that many), *used bytes consumed;
        a recognised sequence comes out as its key's built-in sequence, an
        unknown but well-formed one as it came;
   0    the bytes so far begin a sequence that is not complete: call again
        with more bytes, or with at_end set once no more are coming, which
        gives the ESC alone (*used 1), the rest then decoding as characters;
   -1   n is 0.
   ESC followed by a byte other than '[' and 'O' comes out as those two
   bytes.  out_size must be at least KNLTIO_MAX_SEQUENCE. */
int knltio_decode_key(const uint8_t *in, size_t n, int at_end, size_t *used, char *out, size_t out_size);

/* ---- Terminal -------------------------------------------------------------- */

/* Once per process.  Mode 2 sets up the console: title, raw mode on a
   terminal standard input, window-size tracking, terminal restore at exit
   and on fatal signals. */
zeb_status_t knltio_init_term(int mode);
/* Puts the terminal back as it was found (keypad mode, renditions, termios).
   Also run at exit. */
void knltio_exit_term(void);
/* The same, async-signal-safe: for the exception handler before a process
   ends by a signal or an abort.  Harmless when nothing was changed. */
void knltio_restore_after_fatal(void);

int knltio_isatty(int fd);
/* 1 when the current output descriptor is a character device. */
int knltio_output_isatty(void);
/* 0 while a picture file is compiled; 1 when redirected (output is a plain
   stream); otherwise, once the terminal is started, the line editor's
   terminal-output switch. */
int knltio_is_redirected(void);
/* 1 when the input of the current terminal record is read as a console. */
int knltio_is_console(void);
/* While set, knltio_is_redirected answers 0 (the monitor compiling a
   picture file). */
void knltio_set_picture_compile(int flag);
/* The line editor's terminal-output switch (1 at start), which
   knltio_is_redirected answers once the terminal is started and output is
   not redirected. */
void knltio_set_terminal_output(int flag);

void knltio_put_char(int c);
int knltio_put_string(const char *text);
/* Gathering: while on (calls nest), text written to a plain stream stays in
   the standard output's buffer instead of being written at once, so that
   the lines of one answer reach a file or pipe in few writes; a terminal's
   line buffering still writes each line.  Turning the last level off
   writes what was gathered.  A caller turns it off before it waits for
   anything, so that nothing shown is held back while the program waits. */
void knltio_gather_output(int on);
/* 1 while gathering. */
int knltio_output_gathered(void);
/* Attribute flags: 1 reverse, 2 bold, 4 blink, 8 underline. */
void knltio_put_char_attr(int c, uint32_t flags);

/* Screen-control codes and their arguments. */
enum knltio_control_t : int {
    knltio_ctl_move = 0,        /* row, column from 1 */
    knltio_ctl_up = 2,          /* n rows */
    knltio_ctl_down = 3,        /* n rows */
    knltio_ctl_keypad_on = 5,   /* application keypad and cursor keys */
    knltio_ctl_keypad_off = 6,
    knltio_ctl_clear = 7,       /* whole screen, cursor top left */
    knltio_ctl_clear_eol = 8,
    knltio_ctl_blink = 10,
    knltio_ctl_bold = 11,
    knltio_ctl_reverse = 12,
    knltio_ctl_underline = 13,
    knltio_ctl_normal = 15,
    knltio_ctl_bell = 18,
    knltio_ctl_cr = 19,
};
#define KNLTIO_ATTR_REVERSE 1u
#define KNLTIO_ATTR_BOLD 2u
#define KNLTIO_ATTR_BLINK 4u
#define KNLTIO_ATTR_UNDERLINE 8u
/* 1 for codes 2 and 3 and when silent, else 0.  Writes nothing when
   redirected. */
int knltio_screen_control(int code, int arg1, int arg2);
/* The attribute flags in force. */
uint32_t knltio_get_attribute_flags(void);

/* ---- Virtual screen ---------------------------------------------------- */

#define KNLTIO_VSCREEN_ROWS 1024
#define KNLTIO_VSCREEN_COLS 132
/* The cursor of the virtual screen. */
extern int g_VSCR_X; /* column, 0 .. KNLTIO_VSCREEN_COLS - 1 */
extern int g_VSCR_Y; /* row, 0 .. KNLTIO_VSCREEN_ROWS - 1 */

enum knltio_vscreen_op_t : int {
    knltio_vs_clear_eol = 0,
    knltio_vs_newline = 10,
    knltio_vs_cr = 13,
    knltio_vs_off1 = 256,
    knltio_vs_off2 = 257,
    knltio_vs_on1 = 258,
    knltio_vs_on2 = 259,
    knltio_vs_move = 260,     /* row, column from 1 */
    knltio_vs_column = 261,   /* column from 1 */
    knltio_vs_move_col = 262, /* by n columns */
    knltio_vs_clear = 263,
};
/* The line editor hands its buffers over (rows x columns bytes each, row
   after row); NULL detaches them.  Updates do nothing without them. */
void knltio_set_vscreen(char *text, uint8_t *renditions);
/* The same with buffers of capacity_rows rows (at least the screen's): the
   screen is a window that slides down them as it scrolls and moves back to
   their start only at their end, so that a scroll copies the screen once
   per (capacity_rows - rows) lines, not at every line.  The window's first
   row in the buffers is knltio_vscreen_top(). */
void knltio_set_vscreen_rows(char *text, uint8_t *renditions, int capacity_rows);
int knltio_vscreen_top(void);
/* An operation, or a character with its rendition in arg1. */
void knltio_update_VSCREEN(int op, int arg1, int arg2);

/* Rows and columns of the window (columns at most 132); 1 when either
   changed since the last call. */
int knltio_get_window_size(int *rows, int *columns);

void knltio_set_silent(int flag);
int knltio_get_silent(void);

/* Output to a file (NULL: back to standard output). */
zeb_status_t knltio_set_output_file(const char *path);
/* Push (path) or pop (NULL) a command input file.  name is the caller's
   name to keep on push and receives the kept name on pop. */
zeb_status_t knltio_push_input_file(const char *path, uint32_t option, char *name, size_t name_size,
                                    int pop);
/* 1 when the first record was popped without a record below. */
int knltio_end_of_input(void);

/* One key: its bytes in buf (size at least KNLTIO_MAX_SEQUENCE), or -1 when
   there is none yet (a console never blocks: it waits at most 5 ms) or, for
   a file, at its end. */
int knltio_read_key(char *buf, size_t size);

void knltio_set_interrupt(int value);
int knltio_get_interrupt(void);
void knltio_raise_interrupt(void);
/* The interrupt keys of a terminal in raw mode: off (0) while the line
   editor reads, so Ctrl-C is a key; on (1) while a command runs, so Ctrl-C
   raises SIGINT, whose handler sets the interrupt flag that long waits
   check.  Nothing without a raw terminal. */
void knltio_set_signal_keys(int on);

ZEB_END_DECLS

#endif
