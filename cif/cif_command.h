/* The command loop of the command-line program, command files, the
   command history, and the places where commands run.  (Owners:
   cif_command.cpp for the loop and its workers, cif_verbs.cpp for
   perform_in and the verb routines of the command-line process.) */
#ifndef ZEB_CIF_CIF_COMMAND_H
#define ZEB_CIF_CIF_COMMAND_H

#include "zeb/zeb_types.h"

struct cifshow_dump_sink_t;

#include <cstdint>

/* The longest logical command line, NUL included. */
#define CIF_LINE_SIZE 2048
/* Command loops that may be open at once (the terminal, the init file and
   nested command files).  The parser already refuses the eleventh nested
   parse; this bound keeps the loop itself safe whatever the parser does. */
#define CIF_MAX_LOOPS 16
/* The history keeps at most this many bytes of commands and results. */
#define CIF_HISTORY_MAX_BYTES 50000u

/* A routine that runs one logical line; returns the latest status. */
typedef zeb_status_t (*cif_line_routine_t)(const char *line);

/* Runs one command text: trims it, turns "@x" into "EXECUTE x" and a
   leading SYS$ into the verb without it (the verb upper-cased, the rest as
   typed), keeps it in the history (secrets masked), parses and runs it.
   An empty line does nothing.  Returns the latest status. */
zeb_status_t cifcommand_process_one_command(const char *line);

/* Runs one command loop: on the command file `file` (".com" is appended
   when the name has no type) or, for NULL or "", on the terminal.  A
   non-empty `first` command is run once in place of reading (ending in
   "-", it is the start of the first line).  `verify` echoes each line read
   (a nested loop also echoes when its parent does).  Returns the latest
   status. */
zeb_status_t cifcommand_command_loop(const char *file, const char *prompt, cif_line_routine_t routine, int verify,
                                     const char *first);

/* The loops of the command-line program: the init file named by the
   setting `init_name` (ZEB$INIT, also read as ZEB_INIT), then the command
   line once, or the terminal until EXIT, QUIT or the end of input. */
zeb_status_t cifcommand_execute_zeb_cmds(uint32_t flags, const char *prompt, const char *init_name,
                                         const char *command_line);

/* Lets the current loop go on after its stop flag was set. */
void cifcommand_resume_loop(void);

/* The logical line being run ("" when none), and its replacement (by the
   commands that run another line: _STS_EXIT, _HTML). */
const char *cifcommand_line_buffer(void);
void cifcommand_set_line_buffer(const char *text);
/* The banner before the first prompt is left out once this is 1. */
void cifcommand_set_no_banner(int on);

/* The command history: number of entries kept, and the output of SHOW
   HISTORY through the output layer. */
uint32_t cifcommand_history_count(void);
void cifcommand_show_history(void);
/* The same onto a dump sink. */
void cifcommand_dump_history(struct cifshow_dump_sink_t *sink);

/* Workers of the command-line process (run through perform_in). */
void cifcommand_quit(void);
void cifcommand_help(void);
void cifcommand_spawn(void);
void cifcommand_attach(void);
void cifcommand_define_key(void);
void cifcommand_show_key(void);
void cifcommand_debug_dump(void);
void cifcommand_execute(void);

/* Replaces the value of every secret qualifier (/PASSWORD and the like) in
   `line` by asterisks, in place.  What is kept or logged of a command line
   passes through it. */
void cifcommand_mask_secrets(char *line);
/* Registers the history's record types (cif_first_call). */
void cifcommand_register_types(void);

/* ---- places of execution (cif_verbs.cpp) ---- */

/* A command's worker: reads its command through cdu_present and
   cdu_get_value and reports through the latest status. */
typedef void (*cif_worker_t)(void);

/* Places, numbered like the process roles. */
#define CIF_PLACE_CLIENT 1u
#define CIF_PLACE_SERVER 2u
#define CIF_PLACE_ACP 3u
/* Modes: the worker as is, under the node lock "zeb_cif_command" shared,
   or under it exclusively. */
#define CIF_MODE_DIRECT 0u
#define CIF_MODE_LOCKED 1u
#define CIF_MODE_EXCLUSIVE 2u

/* Runs the worker at its place: in this process when the place is the
   process's role (the command text written to the operator log first,
   secrets masked, unless no_log); from the command-line program a command
   of another place goes to the user's command server (and on to the ACP
   for place 3); a server refuses a command of another place (failure, the
   process goes on).  In the command-line program /OUTPUT=file sends the
   command's output to a new file.  Returns the latest status. */
zeb_status_t perform_in(uint32_t place, cif_worker_t worker, uint32_t mode, int no_log);

/* 1 plain text, 2 HTML (while _HTML runs a command). */
int cifactn_output_mode(void);

/* Workers of _STS_EXIT and _HTML. */
void cifactn__status(void);
void cifactn__html(void);

/* The worker of the forms this system has no use for (SET COUNTER, DEBUG
   REQUESTER, START and STOP REMOTE_CLIENT_HANDLER, WAIT): "command not
   implemented" where the command runs, and a failing status. */
void cifactn_not_implemented(void);

#endif
