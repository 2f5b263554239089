/* The public interface of zebdll: every entry point the library exports.
   Usable from C (C17) and C++; fixed-width types only. */
#ifndef ZEB_ZEB_H
#define ZEB_ZEB_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

ZEB_BEGIN_DECLS

/* ---- types that cross the interface ---------------------------------- */

/* The system's absolute time stamp: an unsigned 64-bit count of 100-ns
   units since 17 November 1858 00:00 UTC whose low 16 bits are always 0,
   kept as two little-endian 32-bit words, low word first. */
typedef struct tim_timblk_t {
    uint32_t l1; /* bytes 0-3 (bytes 0 and 1 are always 0) */
    uint32_t l2; /* bytes 4-7 */
} tim_timblk_t;

/* A node's network identity, 80 bytes: `size` (78, the bytes that follow),
   `cpl_flg` (1 complete, 0 partial), then entries {u8 protocol, u8 length,
   value[length]} ended by a protocol byte 0, the first always the 20-byte
   unique id. */
typedef struct knl_net_full_id_t {
    uint16_t size;
    uint16_t cpl_flg;
    uint8_t ids[76];
} knl_net_full_id_t;

/* A process id as the kernel layer passes it. */
typedef uint32_t knl_pid_t;

/* An event listener: the event's subsystem, its code and its data. */
typedef void (*evt_callback_fn_t)(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- the command-line program ----------------------------------------- */

/* Runs the command-line program, or the role its arguments name, and ends
   the process with its exit status: it does not return. */
ZEB_EXPORT int zeb_main(int argc, char **argv);

/* ---- start-up, events, timers and time stamps ------------------------- */

/* Runs every subsystem's first call once; later calls return at once. */
ZEB_EXPORT void env_all_first_calls(void);
/* Dispatches events, waits for I/O and runs due timers until a listener
   calls evt_stop_dispatch; returns that (negative) status. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t env_main_loop(void);
/* The empty last call that several subsystems share. */
ZEB_EXPORT void zeb_last_call(void);

/* Registers cb for (sbs, evtcod); returns its index among the pair's
   listeners.  The same callback again changes nothing. */
ZEB_EXPORT int32_t evt_listen_ex(uint32_t sbs, uint32_t evtcod, evt_callback_fn_t cb, const char *name);
/* Ends the running dispatch pass after the current event. */
ZEB_EXPORT void evt_stop_dispatch(void);

/* Sets a timer of secs seconds (0: at the next timer pass) that queues the
   event (sbs, evtcod) with a copy of data; the timer's id goes to *id when
   id is not NULL.  Returns the number of timers set so far in this process. */
ZEB_EXPORT uint32_t tim_set_timer(uint32_t sbs, uint32_t evtcod, const void *data, uint32_t len, uint32_t secs,
                                  uint32_t *id);
/* 1 when the timer was found (queued, or expired with its event not yet
   delivered) and removed, else 0. */
ZEB_EXPORT int tim_cancel_timer_id(uint32_t id);
/* Now as a time stamp in *out; returns now in seconds since 1970. */
ZEB_EXPORT int64_t tim_get_current_time(tim_timblk_t *out);
/* Seconds from now until t (negative for the past), clamped to int32. */
ZEB_EXPORT int32_t tim_timblk_to_secs(tim_timblk_t t);
/* Local time of t as "Sun Dec 13 14:41:34 2026", cut to len - 1
   characters and terminated. */
ZEB_EXPORT void tim_timblk_to_string(tim_timblk_t t, char *buf, uint32_t len);

/* in without leading and trailing blanks (characters of value 32 or less)
   into out, which may be in and must hold strlen(in) + 1 bytes; returns out. */
ZEB_EXPORT char *utl_Trim(char *out, const char *in);

/* ---- the kernel layer ------------------------------------------------- */

/* Starts a child process from a command line whose first word is the
   program's absolute path; its output comes back as events.  The child's
   pid, or -1 when it was not started.  The last two arguments are not used. */
ZEB_EXPORT int32_t knl_exec_child(int32_t kind, const char *command, const void *unused1, const void *unused2);
/* The current directory with a trailing '/'. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t knl_get_current_directory(char *buf, uint32_t size);
ZEB_NODISCARD ZEB_EXPORT zeb_status_t knl_set_current_directory(const char *path);
/* The value of a variable of the process's environment, or NULL. */
ZEB_EXPORT const char *knl_get_env_string(const char *name);
ZEB_EXPORT knl_pid_t knl_get_my_pid(void);
ZEB_EXPORT knl_pid_t knl_get_my_parent_pid(void);
/* Ends a process at once; 1 when the signal was sent, else 0. */
ZEB_EXPORT int knl_kill_process(knl_pid_t pid);
/* Sleeps; 0 and negative return at once. */
ZEB_EXPORT void knl_sleep(int32_t seconds);
/* Next token of string (NULL: go on where *position stopped), NULL at the
   end; empty tokens are skipped. */
ZEB_EXPORT char *knl_strtok_r(char *string, const char *delimiters, char **position);
/* This node's complete identity. */
ZEB_EXPORT void knl_net_get_my_full_id(knl_net_full_id_t *id);
/* The node's names, blank-separated, into buf (at most size - 1 characters). */
ZEB_EXPORT void knl_net_id_to_name(const knl_net_full_id_t *id, char *buf, uint32_t size);

/* ---- the application interface ---------------------------------------- */

/* The message text of a status (a status without a text gives the text of
   ZEB_STS_INVZEBSTS; "ZEB not running" when no node runs on this system). */
ZEB_EXPORT const char *zeb_error_text(zeb_status_t status);

ZEB_END_DECLS

#endif
