/* Qualifier values and the string helpers of the command language: the
   typed getters a verb routine reads its command through, the date-time
   words, and the substitution of symbols in a command line.  (Owner:
   cif_cli.cpp; cifmain_get_env_value in cif_env.cpp.)

   A getter given a label reads the label's next value from the parsed
   command (cdu_get_value); given NULL it reads `text` instead.  Bad values
   are reported through cif_signal, one message line each, and leave the
   command's latest status failed (cifcomserv_latest_error_failed). */
#ifndef ZEB_CIF_CLI_H
#define ZEB_CIF_CLI_H

#include "zeb/zeb.h"
#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstdint>
#include <ctime>

/* Work areas of the getters and of substitute_symbols, NUL included: a
   longer value is cut to CIFCLI_TEXT_SIZE - 1 characters. */
#define CIFCLI_TEXT_SIZE 2048
/* The longest symbol value taken by substitute_symbols, NUL included. */
#define CIFCLI_SYMBOL_VALUE_SIZE 256
/* The "not found" offset of the find helpers. */
#define CIFSTR_NOT_FOUND 0xFFFFu

/* 1 when the label is present or defaulted, 0 when negated or absent; any
   other answer of the parser is an internal error. */
int cli_present(const char *label);

/* Hexadecimal digits (no "0x") to a number of n bytes (n at most 4, resp.
   8): leading zeros skipped, then at most 2n digits.  A character that is
   no digit signals ZEB_STS_NUMCONILL and ends the parse with the value so
   far; digits beyond 2n signal ZEB_STS_VALTOOBIG. */
uint32_t cifcli_hex_to_uns32(const char *text, uint32_t n);
uint64_t cifcli_hex_to_uns64(const char *text, uint32_t n);

/* A number in [minimum, maximum]; an empty value gives the default (which
   is checked too).  Decimal, or "0x" hexadecimal of hex_width bytes (1, 2
   or 4 for the 32-bit getters, 8 for the 64-bit ones; another width keeps
   the default).  Out of range: ZEB_STS_TOOSMALL / ZEB_STS_TOOBIG and the
   limit is returned; bad syntax: ZEB_STS_NUMCONILL and no range check. */
int32_t cifcli_get_sgn32(const char *label, int32_t minimum, int32_t maximum, int32_t dflt,
                         const char *text, int32_t hex_width);
uint32_t cifcli_get_uns32(const char *label, uint32_t minimum, uint32_t maximum, uint32_t dflt,
                          const char *text, int32_t hex_width);
int64_t cifcli_get_sgn64(const char *label, int64_t minimum, int64_t maximum, int64_t dflt,
                         const char *text, int32_t hex_width);
uint64_t cifcli_get_uns64(const char *label, uint64_t minimum, uint64_t maximum, uint64_t dflt,
                          const char *text, int32_t hex_width);

/* `count` comma-separated hexadecimal words of at most 8 digits into array
   (size in bytes).  1 when done; ZEB_STS_INVJOINTXID for a missing comma or
   a longer word, ZEB_STS_NUMCONILL when the array is too small (these two
   are returned, not signalled); 0 for a NULL array, size or count below 1. */
int32_t cifcli_get_hex_list(uint32_t *array, const char *text, int32_t size, int32_t count);

/* The label's value as a date-time: DD-MMM-YYYY:HH:MM:SS.CC and its
   shorter forms, YESTERDAY, TODAY, TOMORROW (Y, TOD, TOM at least), a time
   of day, and deltas from now ("+1-" one day on, "-0:30" half an hour
   ago).  ZEB_STS_OK, or ZEB_STS_INVDATETIME (signalled), or the failure
   of reading the value. */
zeb_status_t cifcli_datetime(const char *label, tim_timblk_t *out);
/* The same on a text. */
zeb_status_t cifcli__datetime_text(const char *text, tim_timblk_t *out);
/* The parse itself, against a given local time `now`: the broken-down time
   (tm_isdst -1) and the milliseconds to add to it.  ZEB_STS_OK or
   ZEB_STS_INVDATETIME; nothing is signalled. */
zeb_status_t cifcli__datetime_parse(const char *text, const struct tm *now, struct tm *tm_out, double *ms_out);

/* String helpers; each returns dest.  dest holds CIFCLI_TEXT_SIZE bytes
   (cifstr_strip_*: the source's length and its NUL). */
char *cifstr_strip_suffix(char *dest, const char *suffix, const char *source);
char *cifstr_strip_prefix(char *dest, const char *prefix, const char *source);
char *cifstr_remove_quotes(char *dest, const char *source);
/* Offset of the first occurrence, or CIFSTR_NOT_FOUND (also for an empty
   pattern, and for the character NUL). */
uint32_t cifstr_find_substring(const char *pattern, const char *text);
uint32_t cifstr_find_char(int c, const char *text);

/* The command line with its symbol references ('NAME or 'NAME') replaced
   by their values; nothing inside double quotes is replaced, and an
   undefined reference stays as typed.  dest holds CIFCLI_TEXT_SIZE bytes. */
char *substitute_symbols(char *dest, const char *line);

/* The value of a setting or symbol of the process environment into buffer
   (CIFCLI_SYMBOL_VALUE_SIZE bytes, cut to fit): the name as given, and for a
   name ZEB$X also ZEB_X (a shell cannot export the first).  `table` names
   a table of names; the environment is the only one, so it is not used and
   may be NULL.  1 when found, else 0 and an empty buffer. */
int cifmain_get_env_value(char *buffer, const char *name, const char *table);

#endif
