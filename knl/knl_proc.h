/* Kernel: processes and child pipes.  (Owner: knl_proc.cpp.)

   Starting processes.  Nothing here goes through a shell unless running an
   operator's shell command is the very feature (child kind 4 and
   knl_spawn_sub_process), and then only for privilege 2 on the local
   terminal (knl_proc_shell_allowed).  A command line is split into words
   (blanks separate, a double-quoted stretch is one word, nothing else is
   special: ';', '$(...)', '|', '*' are ordinary characters) and started as
   an argument vector.  Its first word is the program: "zeb" names the
   product's own program (this program in the product's processes, the
   "zeb" installed beside the library in an application); every other
   program must be given by absolute path.

   Children with pipes: knl_exec_child starts a child whose standard output
   and error go into one pipe and whose standard input is /dev/null.  One
   reader thread per child reads the pipe without the global lock and takes
   glo_zeb_lock only to post: KNL_CHILD_DATA events of at most
   KNL_CHILD_PIECE_MAX bytes, in the order written, then exactly one
   KNL_CHILD_EXIT with the child's exit code, both on the ordinary queue;
   then the child's I/O handle ("CHILD") is freed through
   KNL_NET_FREE_HANDLE.  A child's pid is not given up (reaped) before the
   reader thread holds the lock, so a kill of a child that has not been
   reported ended can never reach a recycled pid.

   Process identity: a process is its pid together with its start-time text
   " XXXXXXXXYYYYYYYY" (a blank and 16 upper-case hexadecimal digits: the
   first 32 bits of the system's boot id, then the low 32 bits of the start
   time in clock ticks after boot, from /proc/<pid>/stat).  The registered
   form of a process, as published in the node parameter store, is
   "<pid><start-time text>". */
#ifndef ZEB_KNL_KNL_PROC_H
#define ZEB_KNL_KNL_PROC_H

#include "zeb/zeb_types.h"
#include "knl/knl.h"

#include <stddef.h>

/* ---- events (subsystem knl) ------------------------------------------- */

/* KNL_CHILD_EXIT (22) is declared with the network events in
   knl/knl_net.h; the network layer listens for it too. */
#define KNL_CHILD_DATA 20u
/* Registered at the first call but never generated on this platform: they
   serve children whose pipes are watched by readiness, and every child
   here has a reader thread. */
#define KNL_PROC_CHILD_DATA 23u
#define KNL_PROC_CHILD_EXIT 24u
#define KNL_PROC_CHILD_WRDY 29u

/* Most bytes of output in one KNL_CHILD_DATA event. */
#define KNL_CHILD_PIECE_MAX 1023u

/* Child kinds (the caller's choice, handed back in KNL_CHILD_EXIT). */
#define KNL_CHILD_KIND_NET 1     /* the network layer's */
#define KNL_CHILD_KIND_RSH 2     /* a remote shell command */
#define KNL_CHILD_KIND_COMMAND 3 /* a command child */
#define KNL_CHILD_KIND_SHELL 4   /* an operator's shell command (/bin/sh -c) */

/* The data of KNL_CHILD_DATA: 1032 bytes, in-process (copied by the event
   queue).  text holds `length` bytes (1..1023) followed by a 0. */
typedef struct knl_child_data_t {
    uint32_t pid;
    uint32_t length;
    char text[1024];
} knl_child_data_t;
static_assert(sizeof(knl_child_data_t) == 1032, "knl_child_data_t is 1032 bytes");
static_assert(offsetof(knl_child_data_t, length) == 4 && offsetof(knl_child_data_t, text) == 8,
              "layout of knl_child_data_t");

/* The data of KNL_CHILD_EXIT: 12 bytes.  exit_code is the child's exit
   status (0..255), or 128 + the signal number when a signal ended it, or
   0xFFFFFFFF when it could not be learnt (someone else reaped the child). */
typedef struct knl_child_exit_t {
    uint32_t kind;
    uint32_t pid;
    uint32_t exit_code;
} knl_child_exit_t;
static_assert(sizeof(knl_child_exit_t) == 12, "knl_child_exit_t is 12 bytes");
static_assert(offsetof(knl_child_exit_t, pid) == 4 && offsetof(knl_child_exit_t, exit_code) == 8,
              "layout of knl_child_exit_t");
#define KNL_CHILD_EXIT_UNKNOWN 0xFFFFFFFFu

/* ---- process kinds and quotas ----------------------------------------- */

enum knl_process_type_t : int32_t {
    knl_process_acp = 0,
    knl_process_comserv = 1,
    knl_process_zebd = 2,
    knl_process_ulvorn_obj = 3,
    knl_process_spawn = 4,
    knl_process_do = 5,
};
inline constexpr const char *knl_process_type_names[] = {"knl_process_acp",        "knl_process_comserv",
                                                         "knl_process_zebd",       "knl_process_ulvorn_obj",
                                                         "knl_process_spawn",      "knl_process_do"};
static_assert(sizeof knl_process_type_names / sizeof knl_process_type_names[0] == knl_process_do + 1,
              "one name per knl_process_type_t value");

/* The argument of knl_exec (record type 1943).  Only process_type is
   filled by callers here; nothing reads the rest. */
typedef struct knl_process_quotas_t {
    knl_process_type_t process_type;
    int32_t priority;
    uint32_t virtual_size;
    uint32_t physical_size;
    uint32_t partition_size;
    uint32_t reserve_memory_size;
    uint32_t links;
    uint32_t xyl_astlm;
    uint32_t xyl_biolm;
    uint32_t xyl_bytlm;
    uint32_t xyl_cpulm;
    uint32_t xyl_diolm;
    uint32_t xyl_fillm;
    uint32_t xyl_pgflquota;
    uint32_t xyl_prclm;
    uint32_t xyl_tqelm;
    uint32_t xyl_wsquota;
    uint32_t xyl_wsdefault;
    uint32_t xyl_enqlm;
    uint32_t xyl_wsextent;
    uint32_t xyl_jtquota;
    uint32_t xyl_astcnt;
    uint32_t xyl_biocnt;
    uint32_t xyl_bytcnt;
    uint32_t xyl_filcnt;
    uint32_t xyl_tqecnt;
    uint32_t xyl_enqcnt;
    uint32_t sts; /* knl_syserr_t */
} knl_process_quotas_t;
static_assert(sizeof(knl_process_quotas_t) == 112, "knl_process_quotas_t is 112 bytes");
static_assert(offsetof(knl_process_quotas_t, links) == 24 && offsetof(knl_process_quotas_t, xyl_astcnt) == 84 &&
                  offsetof(knl_process_quotas_t, sts) == 108,
              "layout of knl_process_quotas_t");

/* ---- argument vectors -------------------------------------------------- */

/* Longest command line accepted (longer ones are refused, never cut: a cut
   command would be another command). */
#define KNL_PROC_COMMAND_MAX 1023
/* Most words of a command. */
#define KNL_PROC_MAX_ARGS 64

/* An argument vector and the text its words live in (in-process). */
typedef struct knl_proc_argv_t {
    int32_t argc;
    const char *argv[KNL_PROC_MAX_ARGS + 1]; /* argv[argc] is NULL */
    char text[4096];
} knl_proc_argv_t;

/* Size of a start-time text with its terminator (" " + 16 digits + 0). */
#define KNL_PROC_START_TIME_SIZE 18

ZEB_BEGIN_DECLS

/* ---- start-up ---------------------------------------------------------- */

/* Once per process (later calls return at once): record types 1942 and
   1943, the listeners of the kernel events 23, 24 and 29, and the network
   layer's first call (its free-handle listener deletes the child handles).
   Every call below that starts a child makes it first. */
ZEB_NODISCARD zeb_status_t knl_proc_first_call(void);
/* Hook of the ACP's start-up: nothing to do here. */
void knl_proc_acp_init(void);

/* ---- starting processes ------------------------------------------------ */

/* Splits a command line into words as described above.  ZEB_STS_OK;
   KNL_STS_PROCREATEFAILED (severity F) for NULL, an empty command, a line
   longer than KNL_PROC_COMMAND_MAX, more than KNL_PROC_MAX_ARGS words or an
   unclosed double quote.  Not logged. */
ZEB_NODISCARD zeb_status_t knl_proc_split_command(const char *command, knl_proc_argv_t *out);
/* Makes argv[0] a program path: "zeb" becomes the product's own program,
   an absolute path stays; anything else (a bare name that would need PATH,
   a relative path) gives KNL_STS_PROCREATEFAILED (F).  Not logged. */
ZEB_NODISCARD zeb_status_t knl_proc_resolve_program(knl_proc_argv_t *args);
/* The argument vector of a child: kind 4 gives {"/bin/sh", "-c", command},
   any other kind the split and resolved command.  Statuses as above. */
ZEB_NODISCARD zeb_status_t knl_proc_build_argv(int32_t kind, const char *command, knl_proc_argv_t *out);

/* 1 when an operator's shell command may run in this process: the process
   is the command-line program (role 1) with a terminal on its standard
   input, and its user has privilege 2 (knl/knl_user.h). */
int knl_proc_shell_allowed(void);

/* Starts a detached process: its own session, standard input, output and
   error on /dev/null, no other descriptor inherited, and not a child of
   this process (it is handed to the system's reaper at once, so that its
   end never leaves a zombie that would pass for a live process).
   ZEB_STS_OK and *pid; KNL_STS_PROCREATEFAILED (F), logged, when it could
   not be started (the program's exec failure included); *pid is then 0.
   argv[0] must be an absolute path. */
ZEB_NODISCARD zeb_status_t knl_exec_argv(const char *const argv[], knl_pid_t *pid);
/* The command-line form: the command is split and resolved (see above).
   quotas may be NULL and is not read. */
ZEB_NODISCARD zeb_status_t knl_exec_ex(const char *command, const knl_process_quotas_t *quotas, knl_pid_t *pid);
/* The same, returning the pid, or 0 when no process was started (logged). */
knl_pid_t knl_exec(const char *command, const knl_process_quotas_t *quotas);

/* Starts a child with its output piped back as events (see above).  The
   caller holds glo_zeb_lock (it is taken here when not).  ZEB_STS_OK and
   *pid; KNL_STS_PROCREATEFAILED (F) when the child could not be started,
   its reader thread could not be started (the child is then ended), or no
   I/O handle was free; ZEB_STS_NFW (F) for kind 4 where
   knl_proc_shell_allowed says no.  Every failure is logged.  argv[0] must
   be an absolute path. */
ZEB_NODISCARD zeb_status_t knl_exec_child_argv(int32_t kind, const char *const argv[], knl_pid_t *pid);
/* The exported command-line form: the argument vector of
   knl_proc_build_argv.  The child's pid, or -1 when it was not started.
   The last two arguments are not used. */
ZEB_EXPORT int32_t knl_exec_child(int32_t kind, const char *command, const void *unused1, const void *unused2);

/* Routine of knl_exec_wait: one piece of the child's output. */
typedef void (*knl_exec_wait_routine_t)(const char *text, void *context);
/* Runs the command as a child of kind 3 and calls routine(text, context)
   for each piece of its output, serving the event queue meanwhile, until
   that child (not any other) has ended.  ZEB_STS_OK, and the exit code in
   *exit_code when it is not NULL; ZEB_STS_CREPRCFAIL when the child could
   not be started.  Must not be called from an event callback (it
   dispatches). */
ZEB_NODISCARD zeb_status_t knl_exec_wait_ex(const char *command, knl_exec_wait_routine_t routine, void *context,
                              uint32_t *exit_code);
ZEB_NODISCARD zeb_status_t knl_exec_wait(const char *command, knl_exec_wait_routine_t routine, void *context);

/* Runs an operator's shell command (/bin/sh -c, or an interactive /bin/sh
   for an empty command) on this process's terminal and waits for it.
   ZEB_STS_OK; ZEB_STS_NFW (F), logged, when knl_proc_shell_allowed says no
   or the shell could not be started.  glo_zeb_lock is released while it
   waits.  The second argument is not used. */
ZEB_NODISCARD zeb_status_t knl_spawn_sub_process(const char *command, const void *unused);

/* Runs a command on another node with the remote shell, as a child of
   kind 2.  The node name's prefix decides: "tcp." (any case) is dropped,
   "gza." (any case) is refused, no prefix is refused unless TCP/IP is the
   first preferred protocol.  The remote user is the setting
   RSH_REMOTE_USER.  The child's pid; 0 when refused; -1 when it could not
   be started (also for a node or user name that is not a plain name, or a
   command that cannot be split). */
int32_t knl_rsh_remote_command(const char *node, const char *command);
/* The remote shell's argument vector: {rsh, node, ["-l", user,] words},
   each word of the command single-quoted for the remote shell so that it
   arrives as written.  node and user must be 1..255 characters of
   [A-Za-z0-9._-] not starting with '-' (user NULL or "": none).
   ZEB_STS_OK, or KNL_STS_PROCREATEFAILED (F). */
ZEB_NODISCARD zeb_status_t knl_proc_build_rsh_argv(const char *node, const char *user, const char *command,
                                     knl_proc_argv_t *out);
/* The remote shell program. */
#define KNL_PROC_RSH_PROGRAM "/usr/bin/rsh"

/* ---- process facts ----------------------------------------------------- */

ZEB_EXPORT knl_pid_t knl_get_my_pid(void);
/* The parent's pid (getppid). */
ZEB_EXPORT knl_pid_t knl_get_my_parent_pid(void);
/* The process id too: callers compare it with pids. */
knl_pid_t knl_get_my_session_id(void);

/* 1 when a process of that id exists (also one of another user), else 0;
   0 for pid 0 and ids above INT_MAX. */
int knl_pid_exists(knl_pid_t pid);
/* The start-time text of a process into buf (at least
   KNL_PROC_START_TIME_SIZE bytes): empty for pid 0 or a process that is
   gone or unreadable.  Returns buf. */
char *knl_get_pid_start_time(knl_pid_t pid, char *buf, size_t size);
/* The same in a per-thread buffer, valid until this thread's next call. */
const char *knl_get_pid_start_time_text(knl_pid_t pid);
/* 1 when the process exists and, when the registered text carries a start
   time (the part from its first blank) and the process's own can be read,
   the two are equal; else 0.  A recycled pid does not pass, nor (with a
   start time) a process that ended and waits to be reaped. */
int knl_pid_matches(knl_pid_t pid, const char *registered);
/* Publishes "<pid><start-time text>" as the node parameter `name` (scope
   0 user, 1 group); pid 0 publishes "0".  The store's status. */
ZEB_NODISCARD zeb_status_t knl_register_pid(const char *name, int32_t scope, knl_pid_t pid);
/* "%u" of the pid, cut to size - 1; returns buf. */
char *knl_format_pid(char *buf, size_t size, knl_pid_t pid);
/* The extended form of a pid text is the text itself here: a copy cut to
   size - 1; returns buf. */
char *knl_extend_pid(char *buf, size_t size, const char *pid_text);

/* process NULL: the full path of the running program (at most size - 1
   characters) and 1; on failure "<errno> <not available>" and 0.  Any
   other process: "<not available>" and 0. */
int knl_get_image_file_name(const void *process, char *buf, size_t size);
/* Copies the program's first command-line argument, cut to size - 1. */
void knl_get_image_name(const char *arg0, char *buf, size_t size);
/* "<program file name> <user name>" cut to 15 characters, then to
   size - 1.  ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_get_image_and_username(char *buf, size_t size);
/* "NO_IDEA"; the buffer must hold it (an assertion of our callers). */
void knl_get_command_device(char *buf, size_t size);
/* All zero here; ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_get_process_quotas(knl_process_quotas_t *quotas);
/* The command server's child limit when ZEB_SUBPROCESS_QUOTA is not set. */
uint32_t knl_get_default_subprocess_quota(void);

/* ---- utilities ---------------------------------------------------------- */

/* Ends a process at once (SIGKILL; no exit code can be given).  A child of
   this process that has not been reported ended is killed by its pid (it
   cannot have been recycled); one that has ended is not touched; any
   other pid is taken as it names a process now (pidfd).  1 when the
   signal was sent, 0 otherwise (pid 0 and ids above INT_MAX included). */
ZEB_EXPORT int knl_kill_process(knl_pid_t pid);
/* Ends the process only while knl_pid_matches(pid, registered) holds, and
   without a window in which its pid could be recycled between the check
   and the kill.  1 when the signal was sent, else 0. */
int knl_kill_process_matching(knl_pid_t pid, const char *registered);

/* Sleeps; 0 and negative return at once.  glo_zeb_lock is kept. */
ZEB_EXPORT void knl_sleep(int32_t seconds);
/* The same in milliseconds, resumed after a signal; not exported. */
void knl_sleep_ms(int32_t ms);
/* The value of a variable of the process's environment, or NULL. */
ZEB_EXPORT const char *knl_get_env_string(const char *name);
/* Sets (value NULL: removes) a variable of the process's environment;
   1 on success, 0 otherwise (a name with '=' or an empty one). */
int knl_set_env_string(const char *name, const char *value);

/* The DEBUG command's forced dump: an internal error
   "dump-forced, because of DEBUG-cmd". */
void knlproc_debug(void);

/* ---- tests -------------------------------------------------------------- */

/* Children started and not yet reported ended. */
uint32_t knl_proc_live_children(void);

ZEB_END_DECLS

#endif
