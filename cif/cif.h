/* The command-line program's entry and the process role.  (Owner:
   cif_main.cpp.) */
#ifndef ZEB_CLI_CIF_H
#define ZEB_CLI_CIF_H

#include "zeb/zeb_types.h"

/* The command line: the program's arguments joined by single blanks, less
   than this many characters (a longer one is refused before the library
   starts). */
#define CIF_CMDLINE_SIZE 2048

/* The process role (env_get_process_role): 0 application, 1 command-line
   program, 2 command server, 3 ACP, 4 port daemon. */
uint32_t cif_get_state(void);
/* "application - or too early to tell", "CLI", "COMSERV", "ACP", "DAEMON",
   or the number of any other role (in a static buffer). */
const char *cifmain_process_type_name(uint32_t role);
/* This process's command line ("" before cifmain_run). */
const char *cifmain_command_line(void);
/* 1 when the program's first argument makes it the port daemon: "zebd" or
   "ZEBD" anywhere in it (so "xzebdx" does, "zebD" does not). */
int cifmain_wants_zebd(const char *first_arg);
/* The body of zeb_main: the role, the library's start-up, the command line
   or the port daemon; returns the exit status (1 when the latest status is
   an error, else 0; the port daemon always 1).  A command line that does
   not fit ends the process at once with status 1. */
int cifmain_run(int argc, char **argv);

/* The longest ZEB_INP= / ZEB_OUT= file name, NUL included; a longer one
   refuses the command line. */
#define CIF_REDIRECT_NAME_SIZE 96
/* Takes "TOKEN=value" (the token in any case, anywhere) out of the line:
   the value (to the next blank, case kept) into name (CIF_REDIRECT_NAME_SIZE
   bytes), the token and the blanks after it removed, trailing blanks cut.
   1 when found; 0 (name empty, line unchanged) when not, or when the value
   does not fit. */
int cifmain_take_token(char *line, const char *token, char *name);
/* Takes ZEB_INP= and ZEB_OUT= out of the line: 1 when both were there, 0
   otherwise, -1 when a name does not fit.  Nothing is deleted. */
int cifmain_get_redirection(char *line);
/* 1 when the program runs with both ZEB_INP= and ZEB_OUT=. */
int cifmain_redirected(void);
/* The library's build stamp ("date time"). */
const char *cifmain_build_stamp(void);
/* The command interface's first call (every process): its record types and
   the build stamp. */
zeb_status_t cif_first_call(void);
zeb_status_t cif_register_types(void);
/* The command-line process's start-up and shut-down of the command
   interface: the group's build stamp, the process tag, the traces. */
void cif_first_call_as_zeb(void);
void cif_last_call_as_zeb(void);
/* The image check of a command server or an ACP (role text "CSV" or
   "ACP"), before it serves anybody: the group's command-line programs
   publish the build they run ("zeb_image_date_time"); a process of another
   build shows "(<role>) A wrong image was fired up ! ..." and ends with exit
   code 1.  Nothing published yet (no command-line program of the group ran,
   a server started by hand): this build becomes the group's.  Returns
   ZEB_STS_OK or does not return. */
zeb_status_t check_image(const char *role);

/* The ACP's start-up, after the first calls ran: role 3, the process tags,
   local messages, the memory reserve, then the ACP's subsystems in their
   order (query/response manager, network configuration, link I/O, ...).
   The first failing step's status is returned and nothing after it runs.
   (Owner: cif_acp.cpp.) */
zeb_status_t cif_first_call_as_acp(void);
/* The same without the step of that name (for instance "crm_startup"): a
   benchmark's ACP that stands in for that subsystem with listeners of its
   own. */
zeb_status_t cif_first_call_as_acp_except(const char *skipped_step);

/* Stops the node's ACP: traces "Stop ZEB on node %s %s", sets the stop
   flag and ends the running dispatch pass, so that the ACP's main loop
   returns and the process leaves it.  STOP ZEB and the journal access
   manager's resignation (retain mode "resign and stop") call it.  (Owner:
   cif_util.cpp.) */
void cifutil_stop_zeb(void);
/* 1 once cifutil_stop_zeb was called in this process: whoever runs the
   ACP's main loop ends the process instead of entering the loop again. */
int cifutil_stop_requested(void);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: forget a stop, so that one test process can stop its
   stand-in ACP more than once. */
void cifutil_test_reset_stop(void);
#endif

#endif
