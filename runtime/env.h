/* Process role and settings read from the environment. */
#ifndef ZEB_RUNTIME_ENV_H
#define ZEB_RUNTIME_ENV_H

#include "zeb/zeb_types.h"
#include "runtime/env_sbs.h"

/* Process roles. */
enum env_role_t : uint32_t {
    env_role_application = 0,
    env_role_cli = 1,
    env_role_comserv = 2,
    env_role_acp = 3,
    env_role_zebd = 4,
};

uint32_t env_get_process_role(void);
void env_set_process_role(uint32_t role);

/* An integer setting: ZEB$<name>, else ZEB_<name>; the default when
   undefined, not a number or out of range (the last two are reported). */
int32_t env_atoi_getenv(const char *name, int32_t dflt, int32_t minimum, int32_t maximum);
/* A text setting read the same way, or NULL when undefined. */
const char *env_getenv_val(const char *name);
/* 1 when the setting is defined under either name. */
int env_getenv_exists(const char *name);

/* ---- Start-up, main loop and last calls (env.cpp) ---- */

/* Record types of subsystem env (120 x 0 + ordinal).  Ordinals 7 (the node
   counters) and 12 (a tested environment variable) belong to the settings
   module, which registers them. */
enum env_dtype_t : int32_t {
    env_dt_sbs = 1,
    env_dt_net_state = 2,
    env_dt_ipc_protocol = 3,
    env_dt_cluster_type = 4,
    env_dt_fake_problems = 5,
    env_dt_jnl_retain_mode = 6,
    env_dt_node_counters = 7,
    env_dt_userinfo = 8,
    env_dt_csv_info = 9,
    env_dt_var_hdr = 10,
    env_dt_var_type = 11,
    env_dt_var = 12,
};

enum env_net_state_t : uint32_t { env_net_disabled = 0, env_net_enabled = 1 };
inline constexpr const char *env_net_state_names[] = {"env_net_disabled", "env_net_enabled"};
static_assert(sizeof env_net_state_names / sizeof env_net_state_names[0] == env_net_enabled + 1);

enum env_ipc_protocol_t : uint32_t {
    env_ipc_inet = 0, env_ipc_unix = 1, env_ipc_ulvorn = 2, env_ipc_mailbox = 3
};
inline constexpr const char *env_ipc_protocol_names[] = {"env_ipc_inet", "env_ipc_unix",
                                                         "env_ipc_ulvorn", "env_ipc_mailbox"};
static_assert(sizeof env_ipc_protocol_names / sizeof env_ipc_protocol_names[0] == env_ipc_mailbox + 1);

/* The node's cluster kind as the kernel detects it. */
enum env_cluster_type_t : uint32_t {
    knlsys_unknown = 0, knlsys_none, knlsys_xylalone, knlsys_xylcluster, knlsys_oqr_dlm,
    knlsys_oqr_ase, knlsys_pellaront, knlsys_mscs, knlsys_without_cluster
};
inline constexpr const char *env_cluster_type_names[] = {
    "knlsys_unknown", "knlsys_none", "knlsys_xylalone", "knlsys_xylcluster", "knlsys_oqr_dlm",
    "knlsys_oqr_ase", "knlsys_pellaront", "knlsys_mscs", "knlsys_without_cluster"};
static_assert(sizeof env_cluster_type_names / sizeof env_cluster_type_names[0] ==
              knlsys_without_cluster + 1);

enum env_fake_problems_t : uint32_t { env_fake_off = 0, env_fake_automatic = 1, env_fake_manual = 2 };
inline constexpr const char *env_fake_problems_names[] = {"env_fake_off", "env_fake_automatic",
                                                          "env_fake_manual"};
static_assert(sizeof env_fake_problems_names / sizeof env_fake_problems_names[0] == env_fake_manual + 1);

enum env_jnl_retain_mode_t : uint32_t {
    env_retain_jnl = 0, env_resign_jnl_and_stop = 1, env_resign_jnl_and_wait = 2
};
inline constexpr const char *env_jnl_retain_mode_names[] = {"env_retain_jnl", "env_resign_jnl_and_stop",
                                                            "env_resign_jnl_and_wait"};
static_assert(sizeof env_jnl_retain_mode_names / sizeof env_jnl_retain_mode_names[0] ==
              env_resign_jnl_and_wait + 1);

enum env_var_type_t : uint32_t { env_var_string = 0, env_var_int = 1 };
inline constexpr const char *env_var_type_names[] = {"env_var_string", "env_var_int"};
static_assert(sizeof env_var_type_names / sizeof env_var_type_names[0] == env_var_int + 1);

/* A user known to the node, and the command server of a user. */
struct env_userinfo_t {
    char *username;
    char *group;
    uint32_t csv_pid;
    uint32_t csv_port;
};
struct env_csv_info_t {
    char *username;
    uint32_t csv_pid;
};
struct env_var_hdr_t {
    uint32_t unused;
};

/* The main loop's wait when ZEB_K_MAIN_WAIT is not defined, in ms. */
#define ENV_K_MAIN_WAIT_DEFAULT 500

ZEB_BEGIN_DECLS

/* Runs every subsystem's first call once, in the fixed order (the
   daemon-side ones only when the role is not 0), then registers the exit
   handler.  A second call, or one from inside a first call, returns at once. */
ZEB_EXPORT void env_all_first_calls(void);
/* Dispatch events, wait for I/O, dispatch timers, until a dispatch pass
   reports a stop; returns that (negative) status. */
ZEB_NODISCARD ZEB_EXPORT zeb_status_t env_main_loop(void);
/* The environment's own first call (reads ZEB_K_MAIN_WAIT). */
ZEB_NODISCARD zeb_status_t env_first_call(void);
/* Runs the last calls once; nothing when the first calls never ran. */
void env_run_last_calls(void);
/* Nonzero once the first calls, resp. the last calls, have begun. */
int env_first_calls_started(void);
int env_last_calls_started(void);
/* The exit handler that env_all_first_calls registers with atexit. */
void env_exit_handler(void);
/* The main loop's wait in milliseconds. */
int32_t env_get_main_wait(void);
/* The arguments of zeb_main, kept for the life of the process. */
void env_set_main_args(int argc, char **argv);
int env_get_main_args(char ***argv);
/* "%x,%x,%x,%x,%x,%x,%x" of a transaction id (seven 32-bit words).  When
   the text does not fit in len bytes, len - 1 '<' and a terminator. */
void env_format_tid(const void *tid, char *buf, size_t len);
/* The product's version text (the node counter zeb_version_string). */
const char *env_get_version_text(void);
/* The legal banner line of the command-line program. */
const char *env_get_banner_text(void);

ZEB_END_DECLS

#endif
