/* What the command loop needs of the terminal layer, the keypad
   definitions and the help library, in one small place: the loop calls
   these, and each forwards to the layer that owns the work.  (Owner:
   cif_adapt.cpp.) */
#ifndef ZEB_CIF_CIF_ADAPT_H
#define ZEB_CIF_CIF_ADAPT_H

#include <cstddef>

/* Before the first and after the last line of the program's loops. */
void cifadapt_terminal_begin(void);
void cifadapt_terminal_end(void);
/* Reads one line at the prompt into buf (size bytes, NUL included, line
   end removed); false at the end of input or on an error. */
bool cifadapt_read_terminal_line(const char *prompt, char *buf, size_t size);
/* The (masked) text of a command that runs, for the recall history. */
void cifadapt_remember_line(const char *masked);
/* HELP on a topic ("" for the introduction). */
void cifadapt_help(const char *topic);
/* DEFINE/KEY and SHOW KEY, reading their command. */
void cifadapt_define_key(void);
void cifadapt_show_key(void);
/* The output goes (also) to this new file, created by the caller. */
void cifadapt_set_redirect_output(const char *path);
/* Masks the values of secret qualifiers in place. */
void cifadapt_mask_secrets(char *line);

#endif
