/* The SHOW engine: column tables, show options, display-name tables and the
   operations that turn information requests into text tables, labelled
   blocks or HTML.  (Owner: cif_show.cpp and cif_show_*.cpp.)

   A SHOW worker parses the common options, names an information class, a
   selector and a column table, and lets cifshow__table_based_show request
   the columns' fields and render each answer as it arrives.  Workers that
   build their own answers (SHOW LOG, SHOW JOURNAL) call
   cifshow_write_headings and cifshow_ShowForEachSample directly. */
#ifndef ZEB_MGMT_CIF_SHOW_H
#define ZEB_MGMT_CIF_SHOW_H

#include "zeb/zeb.h"
#include "zeb/zeb_status.h"

#include <cstddef>
#include <cstdint>

/* ---- column tables ------------------------------------------------------- */

/* How a link from a value to another page is made.  A URL format is a path
   appended to the base URL of the user's own web server: its first %s
   takes the value, a second %s the identification pattern.  A pop-up class
   ("fac", "lnk", "btx", "bpt") turns the link into a pop-up menu.  The
   full-layout pair applies with CIFSHOW_F_FULL. */
struct cifshow_link_t {
    const char *url_std;   /* null: no link */
    const char *url_full;  /* null: no link */
    const char *popup_std; /* null: a plain link */
    const char *popup_full;
};

/* One column.  A table is an array of these ended by a record whose label
   is null; the order of the columns is the order of the fields requested
   and therefore of the values in each answer. */
struct cifshow_column_t {
    const char *label;        /* heading / label; "" makes a spacer column */
    const char *field;        /* item of the class ("$name", "#type", a dotted
                                 path); "" = no value */
    uint32_t sig_width;       /* characters of the value shown; 0 = layout width */
    uint32_t tab_width;       /* table layout width; 0 = not in table layout */
    uint32_t lv_width;        /* labelled layout: label, colon and value */
    const char *separator;    /* labelled text layout: written after the value */
    uint32_t fetched;         /* 1 = requested, the value stands in the answer */
    uint32_t comma_list;      /* 1 = a comma list shown one element per pass */
    uint32_t display;         /* CIFSHOW_DC_* */
    uint32_t qual_mask;       /* takes part when (qual_mask & show mask) != 0 */
    const char *section;      /* labelled layout: opens a section; "" or null = none */
    uint32_t sel_kind;        /* CIFSHOW_SEL_* */
    const cifshow_link_t *link; /* null = no link */
    uint32_t value_colspan;   /* HTML labelled layout; 0 = none */
    uint32_t head_colspan;    /* HTML table layout; 0 = none */
    const char *head_title;   /* HTML table layout tool tip; null = none */
};

/* Qualifier masks: every show mask, and the monitor-link columns that only
   /SHOW_HYPERLINKS shows (and that write no cells of their own in HTML
   labelled layout). */
#define CIFSHOW_M_ALL 0xFFFFFFFFu
#define CIFSHOW_M_HYPERLINKS 128u

/* Selection kinds (word 11). */
#define CIFSHOW_SEL_NONE 0u
#define CIFSHOW_SEL_FACILITY 1u
#define CIFSHOW_SEL_IDENT 2u
#define CIFSHOW_SEL_START_TIME 3u
#define CIFSHOW_SEL_USER 4u
#define CIFSHOW_SEL_STATE 5u
#define CIFSHOW_SEL_KEY_RANGE 6u
#define CIFSHOW_SEL_CHANNEL 7u

/* Display codes (word 8), applied before the value is made printable.
   Codes above CIFSHOW_DC_LAST show the value as it stands. */
#define CIFSHOW_DC_NONE 0u
#define CIFSHOW_DC_CHAN_FLAGS 1u    /* decimal value as short flag names */
#define CIFSHOW_DC_NO_RSC_RS 2u     /* "rsc_rs_" removed */
#define CIFSHOW_DC_QUOTED 3u        /* in double quotes */
#define CIFSHOW_DC_FE_STATE 4u      /* cifshow_fe_state_names */
#define CIFSHOW_DC_TR_STATE 5u      /* cifshow_tr_state_names */
#define CIFSHOW_DC_BE_STATE 6u      /* cifshow_be_state_names */
#define CIFSHOW_DC_JNL_STATE 7u     /* cifshow_jnl_state_names */
#define CIFSHOW_DC_TKS_STATE 8u     /* cifshow_tks_state_names */
#define CIFSHOW_DC_NCF_STATE 9u     /* cifshow_ncf_state_names */
#define CIFSHOW_DC_KSD_TYPE 10u     /* cifshow_ksd_type_names */
#define CIFSHOW_DC_KRS_STATE 11u    /* cifshow_krs_state_names */
#define CIFSHOW_DC_INVOCATION 12u   /* cifshow_invocation_names */
#define CIFSHOW_DC_NO_RSC_PS 13u    /* "rsc_ps_" removed */
#define CIFSHOW_DC_KRB_STATE 14u    /* cifshow_krb_state_names */
#define CIFSHOW_DC_NO_RSC_TX 15u    /* "rsc_tx_" removed */
#define CIFSHOW_DC_NO_RSC_PRT 16u   /* "rsc_prt_" removed */
#define CIFSHOW_DC_NETSTATE 17u     /* cifshow_netstate_names */
#define CIFSHOW_DC_AUTOISOL 18u     /* cifshow_autoisol_names */
#define CIFSHOW_DC_FAKEPBM 19u      /* cifshow_fakepbm_names */
#define CIFSHOW_DC_ICONS 20u        /* cifshow_icons_names */
#define CIFSHOW_DC_PART_FEATURES 21u /* partition features text */
#define CIFSHOW_DC_MONI_LINKS 22u   /* monitor links (HTML only; value empty) */
#define CIFSHOW_DC_COUNTERS_LINK 23u /* counters link (HTML only) */
#define CIFSHOW_DC_LEFT 24u         /* as it stands, left-aligned in labelled text */
#define CIFSHOW_DC_LAST 24u

/* ---- show options --------------------------------------------------------- */

/* Show flags. */
#define CIFSHOW_F_COUNTERS 0x2u        /* counters of each object after it */
#define CIFSHOW_F_PARAMETERS 0x8u
#define CIFSHOW_F_STATUS 0x10u         /* /STATUS; /STATE of SHOW FACILITY */
#define CIFSHOW_F_VERSION 0x20u
#define CIFSHOW_F_CONFIGURATION 0x40u
#define CIFSHOW_F_LINKS 0x80u
#define CIFSHOW_F_BALANCE 0x100u
#define CIFSHOW_F_FACILITIES 0x200u
#define CIFSHOW_F_FULL 0x800u          /* labelled layout, full-layout links */
#define CIFSHOW_F_BACKEND 0x2000u
#define CIFSHOW_F_FRONTEND 0x4000u
#define CIFSHOW_F_ROUTER 0x8000u
#define CIFSHOW_F_FIELD_NAMES 0x20000u /* field path in place of the value */
#define CIFSHOW_F_HISTORY 0x40000u
#define CIFSHOW_F_USER_SEL 0x80000u    /* /USER given */
#define CIFSHOW_F_TIME_SEL 0x100000u   /* /BEFORE or /SINCE given */
#define CIFSHOW_F_FULL_COLUMNS 0x200000u /* "Start time" and "Key-Range-Id" shown */
#define CIFSHOW_F_STATE_SEL 0x400000u  /* /STATE given (not SHOW FACILITY) */
#define CIFSHOW_F_KEYRANGE_SEL 0x800000u /* /PARTITION of SHOW TRANSACTION */
#define CIFSHOW_F_FORMAT 0x1000000u    /* HTML output */
#define CIFSHOW_F_HYPERLINKS 0x2000000u /* /SHOW_HYPERLINKS */
#define CIFSHOW_F_BRIEF 0x4000000u     /* /BRIEF of SHOW FACILITY */

/* Size of every pattern and text field of the options (127 characters and
   the NUL); longer values are cut. */
#define CIFSHOW_PATTERN_SIZE 128u
/* Size of the object's first value. */
#define CIFSHOW_FIRST_VALUE_SIZE 2048u
/* Answer buffer of one show, and the fixed value buffers. */
#define CIFSHOW_ANSWER_SIZE 64000u
#define CIFSHOW_PRINTABLE_SIZE 1024u
#define CIFSHOW_ONELINE_SIZE 1024u
#define CIFSHOW_HTML_CELL_SIZE 2048u
/* The widest column or value written. */
#define CIFSHOW_MAX_WIDTH 255u

/* The options of the SHOW being executed; one record per process. */
struct cifshow_options_t {
    uint32_t flags;                             /* CIFSHOW_F_* */
    char facility[CIFSHOW_PATTERN_SIZE];        /* default "*" */
    char partition[CIFSHOW_PATTERN_SIZE];       /* default "*" outside SHOW TRANSACTION */
    char node[CIFSHOW_PATTERN_SIZE];            /* SHOW LINKS P2; default "*" */
    char ident[CIFSHOW_PATTERN_SIZE];           /* extended process id; default "*" */
    char channel[CIFSHOW_PATTERN_SIZE];         /* default "*" */
    char user[CIFSHOW_PATTERN_SIZE];            /* trimmed; "" when absent */
    char state[CIFSHOW_PATTERN_SIZE];           /* trimmed; "" when absent */
    char transactions[CIFSHOW_PATTERN_SIZE];    /* /TRANSACTION_ID values joined by ","; "*" */
    tim_timblk_t before;                        /* valid when before_text is not empty */
    tim_timblk_t since;
    char before_text[CIFSHOW_PATTERN_SIZE];
    char since_text[CIFSHOW_PATTERN_SIZE];
    char counters[CIFSHOW_PATTERN_SIZE];        /* "~" absent, "*" no value, else lower case */
    char key_range[CIFSHOW_PATTERN_SIZE];       /* key-range id of the /PARTITION partition */
    char first_value[CIFSHOW_FIRST_VALUE_SIZE]; /* first column of the object being rendered */
    uint32_t tx_show_active;                    /* SHOW TRANSACTION runs */
    uint32_t row_open;                          /* HTML: a row is open */
    uint32_t popup_count;                       /* pop-up links made by this command */
    uint32_t once_config;                       /* brief facility renderer: headings */
    uint32_t once_state;                        /*   still to be written */
    uint32_t once_links;
    uint32_t answer_count;                      /* answers counted by cifshow__GetPartKeyId */
};

/* The process-wide options. */
extern cifshow_options_t cifshow_g_options;

/* The render callback of a table: rewrites in place the one-line buffer
   that holds the values of the columns after the first (each followed by
   a blank); the engine then writes the buffer and "\n". */
typedef void (*cifshow_render_cb_t)(char *line, size_t size, uint32_t first_col, uint32_t show_mask);

/* ---- display-name tables -------------------------------------------------- */

/* {key, display text}, ended by a null pair.  Tables keyed by enumerator
   names hold the pair of value v at position v, so other subsystems may
   name a state by indexing. */
struct cifshow_name_t {
    const char *key;
    const char *text;
};

/* {short name, long name, mask}, ended by a null triple. */
struct cifshow_chan_flag_t {
    const char *short_name;
    const char *long_name;
    uint32_t mask;
};

extern "C" {
extern const cifshow_chan_flag_t cifshow_chan_flag_names[];
extern const cifshow_name_t cifshow_fe_state_names[];
extern const cifshow_name_t cifshow_tr_state_names[];
extern const cifshow_name_t cifshow_be_state_names[];
extern const cifshow_name_t cifshow_jnl_state_names[];
extern const cifshow_name_t cifshow_tks_state_names[];
extern const cifshow_name_t cifshow_ncf_state_names[];
extern const cifshow_name_t cifshow_ksd_type_names[];
extern const cifshow_name_t cifshow_krs_state_names[];
extern const cifshow_name_t cifshow_invocation_names[];
extern const cifshow_name_t cifshow_krb_state_names[];
extern const cifshow_name_t cifshow_netstate_names[];
extern const cifshow_name_t cifshow_autoisol_names[];
extern const cifshow_name_t cifshow_fakepbm_names[];
extern const cifshow_name_t cifshow_icons_names[];
}

/* The table of a display code (4-12, 14, 17-20), or null. */
const cifshow_name_t *cifshow_names_of_code(uint32_t code);

/* Monitor pictures offered per class: {class, picture, title}, ended by a
   null class. */
struct cifshow_monitor_page_t {
    const char *infcla;
    const char *picture;
    const char *title;
};
extern const cifshow_monitor_page_t cifshow_monitor_pages[];

/* Keys of the classes that link to monitors and counters:
   {class, key name, key format, SHOW verb word}, ended by a null class. */
struct cifshow_object_key_t {
    const char *infcla;
    const char *key_name;
    const char *key_format;
    const char *verb_word;
};
extern const cifshow_object_key_t cifshow_object_keys[];

/* Record type of a pop-up record (memory manager). */
#define CIFSHOW_DT_POPUP_DIV 2668
/* One pop-up link rendered and its menu not yet written; owned copies. */
struct cif_popup_div_t {
    char *p_infcla;
    char *p_node_name;
};

/* Contexts of cifshow_escape.  Every value that reaches HTML or XML output
   goes through one of them: names and peers' texts are not ours. */
#define CIFSHOW_ESC_TEXT 0u /* HTML element text: & < > " ' */
#define CIFSHOW_ESC_ATTR 1u /* HTML attribute value in double quotes */
#define CIFSHOW_ESC_JS 2u   /* a JavaScript string in single quotes inside an attribute */
#define CIFSHOW_ESC_URL 3u  /* a URL component: %hh except unreserved characters */
#define CIFSHOW_ESC_XML 4u  /* XML text or attribute: & < > " ' */

/* ---- operations ----------------------------------------------------------- */

extern "C" {

/* Fills the show options from the parsed command (clears the flags
   first).  Every table-driven SHOW worker starts with it. */
void cifshow__get_common_options(void);

/* Requests the fields of the table from class, selected by selector_field
   = selector_value, and renders every answer as it arrives.  Returns the
   number of answers received. */
uint32_t cifshow__table_based_show(const char *title, const char *infcla, const cifshow_column_t *table,
                                   const char *selector_value, const char *selector_field, int table_layout,
                                   cifshow_render_cb_t render, uint32_t show_mask, uint32_t counters_flag);

/* Renders one object from an answer (the values of the requested columns
   as NUL-terminated texts in table order; comma lists are cut in place).
   cursors has one slot per column of the table.  Returns 0 when the object
   was filtered out, 1 when it was written, -1 when the answer was
   malformed (a value outside answer_len; reported with a failure status). */
int cifshow_ShowForEachSample(char *answer, uint32_t answer_len, const char *title, const char *infcla,
                              const cifshow_column_t *table, const char *selector_value,
                              const char *selector_field, int table_layout, cifshow_render_cb_t render,
                              uint32_t show_mask, uint32_t counters_flag, uint32_t row_number,
                              const char **cursors, uint32_t ncursors);

/* The heading row of the table layout. */
void cifshow_write_headings(const cifshow_column_t *table, uint32_t show_mask, cifshow_render_cb_t render);

/* "<text> on node <node><group> at <time>" into out; returns out. */
char *cifshow_make_title(const char *text, char *out, size_t size);

/* 2 when the current command has /FORMAT (HTML), else 1. */
int cifshow_get_format(void);

/* Writes an HTML table caption; the result of the write. */
zeb_status_t cifshow_html_table_caption(const char *caption);

/* HTML page frame (only with /FORMAT); text may be null. */
void cifmoni__html_page_head(const char *text);
void cifmoni__html_page_tail(void);

/* The style-sheet line of the management pages. */
const char *cifhttp_GetStyleLink(void);

/* Writes the pop-up script and style block that _HTML puts into the head
   of its pages (cif_upds.cpp). */
void cifupds_write_popup_script(void);

/* Leaves the monitor's display for command input before a line is written
   to the command-line program's terminal.  The monitor's display is not
   built yet: nothing is ever displayed, nothing is left, and the answer is
   ZEB_STS_FUNCNOTSUP (not available yet), never success. */
zeb_status_t cifmonitor_enter_command_mode(void);

/* Selected counters of one object, one line of name and value each. */
zeb_status_t cifshow__itmlst_based_show(const char *title, int title_line, const char *infcla,
                                        const char *object_name, const char *counters_pattern);

/* The counters of every object of the class when /COUNTERS was given. */
zeb_status_t cifshow__class_counters(const char *infcla);

/* Fills the partition key range (bpt), the facility pattern (btx) or,
   with an empty selector field, the partition pattern and answer count. */
void cifshow__GetPartKeyId(const char *infcla, const cifshow_column_t *table, const char *selector_value,
                           const char *selector_field, int table_layout, uint32_t show_mask);

/* out (4096 bytes): [0..2047] the facility of the transaction ("" when
   none), [2048..] its partition when the facility has exactly one. */
void cifshow_get_tx_key_range(char *out, const char *transaction_id);

/* The port, and the base URL "http://host:port/", of the user's own web
   server; "" when none is known. */
char *cifshow_get_own_http_port(char *out, size_t size);
char *cifshow_get_own_http_url(char *out, size_t size);

/* The current local time in the asctime layout (with its newline); out
   holds at least 26 bytes. */
char *cifshow_time_text(char *out);

/* 1 when the upper-cased text matches the upper-cased wildcard pattern
   ("*" any run, "?" and "%" one character), else 0. */
int cifshow_match_nocase(const char *text, const char *pattern);

/* The pop-up script and one menu per pop-up link made so far. */
void cifshow_write_popups(int cursor_offset);

/* Characters below 32 and 127 as "<hh>"; out holds size bytes. */
void cifshow__make_printable(const char *value, char *out, size_t size);

/* The display code applied to value into out (cleared first).  first_value
   is the object's name (monitor and counters links). */
void cifshow__special_display(const char *first_value, uint32_t code, const char *value, char *out,
                              const char *infcla, size_t size);

/* The HTML of a printable value with its link or pop-up; returns out. */
char *cifshow__RenderItem(const char *value, const cifshow_column_t *column, const char *selector_value,
                          uint32_t show_mask, char *out, size_t size);

/* 1 when the answer passes the selection qualifiers, 0 to skip it.  The
   columns that took part in the request (table layout, show mask) stand in
   the answer; a value reaching past answer_len rejects the object. */
int cif__PassFurtherSelection(const cifshow_column_t *table, const char *answer, uint32_t answer_len,
                              int table_layout, uint32_t show_mask);

/* Escapes text for where it is written (CIFSHOW_ESC_*) into out (size
   bytes, always terminated; cut at a whole entity).  Returns the length. */
size_t cifshow_escape(const char *text, uint32_t context, char *out, size_t size);

/* Installs the title maker into the runtime's hook (the command
   interface's first call). */
void cifshow_first_call(void);

} /* extern "C" */

#endif
