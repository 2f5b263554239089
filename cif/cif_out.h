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

#include <cstdint>
#include <initializer_list>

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
