/* The output layer of the command language: every text a command writes,
   in whatever process it runs, and the status messages that set the
   command's outcome.  (Owner: cif_out.cpp.)

   Message vectors are typed: each argument is a number or a text pointer,
   so nothing is squeezed into 32-bit words.
       cif_signal(ZEB_STS_TOOSMALL, {label, minimum});
       cif_signal({{ZEB_STS_PARREQ, {"P1"}}, {ZEB_STS_EXEZEBCOM, {line}}}); */
#ifndef ZEB_CIF_OUT_H
#define ZEB_CIF_OUT_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

/* Sizes of the layer: the widest line, a buffer of a buffering context,
   write_formatted's work area and a message line (each with its NUL; a
   longer text is cut, never refused). */
#define CIFOUTP_MAX_WIDTH 10000u
#define CIFOUTP_BUFFER_SIZE 1024u
#define CIFOUTP_FORMATTED_SIZE 10000
#define CIFOUTP_MESSAGE_SIZE 1024

/* One argument of a message: a number or a text. */
struct cif_arg_t {
    constexpr cif_arg_t(int32_t v) : is_text(0), number(v), text(nullptr) {}
    constexpr cif_arg_t(uint32_t v) : is_text(0), number(v), text(nullptr) {}
    constexpr cif_arg_t(int64_t v) : is_text(0), number(v), text(nullptr) {}
    constexpr cif_arg_t(uint64_t v) : is_text(0), number(static_cast<int64_t>(v)), text(nullptr) {}
    constexpr cif_arg_t(const char *t) : is_text(1), number(0), text(t) {}
    int is_text;
    int64_t number;
    const char *text;
};

/* One status with its arguments. */
struct cif_msg_t {
    zeb_status_t status;
    std::initializer_list<cif_arg_t> args;
};

/* Writes the strings in turn at the current column (or into the current
   buffering context). */
void write_string(int32_t count, ...);
/* Writes text (len bytes, NUL-terminated) as write_string does; faster for
   whole lines (each ending in a newline) written at column 1. */
void write_lines(const char *text, size_t len);
/* Formats (at most 9999 characters) and writes the text as one string. */
void write_formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
void write_number(int32_t value, int32_t field_width);
void write_newline(void);
void write_column(const char *label, const char *value, int32_t column_width);
/* Width 0 keeps the width, above 10000 is 10000; tab width 0 keeps it; the
   column goes back to 1. */
void configure_output(uint32_t width, int32_t tab_width);
void cifoutp_set_html(int on);
void cifoutp_set_buffering(int on, uint32_t *context);
int cifoutp_write_next_block(uint32_t context);
void *cifoutp_get_buffer_storage(uint32_t context);
const char *cifoutp_get_last_line(void);
const char *cifoutp_set_last_line(const char *text);

/* The current width, tab width and column (any pointer may be NULL), and
   the pending indent of write_column. */
void cifoutp_get_configuration(uint32_t *width, int32_t *tab_width, int32_t *column);
int32_t cifoutp_get_pending_indent(void);
/* Attaches the owner's block to a buffering context (allocated with
   RDM_MALLOC(env_sbs_cif, ...); freed with the context's header, or here
   when another block replaces it).  0 when the context has no header. */
int cifoutp_set_buffer_storage(uint32_t context, void *block);

/* Where completed lines go in the command-line process (and any process
   that is neither a command server nor the ACP): the terminal's line
   output.  One function, so that the terminal layer takes it over. */
void cifoutp__line_sink(const char *line);

/* In the command server and the ACP each completed line goes to the
   requester of the current command request.  The command server sets the
   sink while a request is current and clears it (NULL) after; a line
   completed while none is set is dropped and counted. */
typedef void (*cifoutp_request_sink_t)(const char *line, void *ctx);
void cifoutp_set_request_sink(cifoutp_request_sink_t sink, void *ctx);
/* The same with the completed lines handed on in blocks: text (NUL-ended,
   `len` bytes) holds whole lines, at most 16 KB of them (a longer line
   alone); a line beginning "%ZEB-" travels alone and a line ending in CR
   ends its block.  The lines gathered are handed on when a sink is set
   (either kind, or none), at cifoutp_flush_request_block, and when the
   next line would not fit.  Setting either sink clears the other. */
typedef void (*cifoutp_request_block_sink_t)(const char *text, size_t len, void *ctx);
void cifoutp_set_request_block_sink(cifoutp_request_block_sink_t sink, void *ctx);
void cifoutp_flush_request_block(void);
/* The current request's latest status in those processes (NULL: no
   request is current, and nothing is recorded). */
void cifoutp_set_request_status(zeb_status_t *latest);
uint64_t cifoutp_dropped_line_count(void);

/* Redirected output of the command-line program: each completed line is
   also appended to this file, opened per line (O_APPEND|O_NOFOLLOW, never
   created here: the program entry creates it exclusively first).  NULL or
   "" ends the redirection.  ZEB_STS_BADOUTFIL (and no redirection) when
   the path is not an existing plain file. */
zeb_status_t cifoutp_set_redirect_output(const char *path);
/* The file of that redirection ("" when none). */
const char *cifoutp_get_redirect_output(void);

/* Records each status as the command's latest (a recorded failure is
   never replaced) and writes its message line; the lines after the first
   begin with "-" in place of "%". */
void va_error_message(std::initializer_list<cif_msg_t> vector);
zeb_status_t cif_signal(std::initializer_list<cif_msg_t> vector);
zeb_status_t cif_signal(zeb_status_t status, std::initializer_list<cif_arg_t> args = {});

/* The outcome of the current command in the command-line process (ZEB_STS_OK
   at start); in the command server and the ACP the current request's. */
zeb_status_t cif_latest_status(void);
void cif_set_latest_status(zeb_status_t status);
/* 1 when the current command's latest status is a failure. */
int cifcomserv_latest_error_failed(void);

/* Formats `format` (a message line from the message tables, printf
   conversions) with typed arguments into buf; a conversion whose argument
   is missing or of the other kind gives "" or 0.  Returns the length. */
size_t cif_format_typed(char *buf, size_t size, const char *format,
                        std::initializer_list<cif_arg_t> args);

#endif
