/* What the command loop needs of the terminal layer, the keypad
   definitions and the help library, in one small place: the loop calls
   these, and each forwards to the layer that owns the work.  (Owner:
   cif_adapt.cpp.) */
#ifndef ZEB_CIF_CIF_ADAPT_H
#define ZEB_CIF_CIF_ADAPT_H

#include "zeb/zeb_types.h"

#include <cstddef>

/* The terminal's initialisation type for a program's command line: 0 for a
   BECOME command (no terminal), 2 for the interactive program (no command,
   or one that begins with MON or H, or holds /OUT), else 1. */
int cifadapt_terminal_type(const char *command_line);
/* Before the first and after the last line of the program's loops. */
void cifadapt_terminal_begin(int type);
void cifadapt_terminal_end(int type);
/* Reads one line at the prompt into buf (size bytes, NUL included, line
   end removed); false at the end of input or on an error. */
bool cifadapt_read_terminal_line(const char *prompt, char *buf, size_t size);
/* HELP on a topic ("" for the introduction); the status to keep. */
zeb_status_t cifadapt_help(const char *topic);
/* DEFINE/KEY and SHOW KEY, reading their command. */
void cifadapt_define_key(void);
void cifadapt_show_key(void);
/* The output goes (also) to this new file, created by the caller. */
zeb_status_t cifadapt_set_redirect_output(const char *path);
/* Masks the values of secret qualifiers in place (a buffer of at least
   2,048 bytes). */
void cifadapt_mask_secrets(char *line);

#endif
