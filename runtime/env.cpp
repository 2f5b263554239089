// Start-up in the fixed order, the main loop, the last calls and the exit
// handler.
#include "runtime/env.h"

#include "knl/knl.h"
#include "knl/knl_io.h"
#include "knl/knl_lock.h"
#include "knl/ipc.h"
#include "jnl/jam.h"
#include "jnl/jnl.h"
#include "knl/knl_thr.h"
#include "ncf/ncf_msg.h"
#include "ncf/nio.h"
#include "ncf/qrm.h"
#include "ncf/quo.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"
#include "rsc/rsc.h"
#include "api/api_lib.h"
#include "api/brm.h"
#include "cif/cdu.h"
#include "crm/crm.h"
#include "fct/fct.h"
#include "cif/cif.h"
#include "cif/cif_road.h"
#include "mgmt/cif_show_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Which processes run a first or last call.
enum env__when_t : uint8_t {
    env__every_role, // every process
    env__not_app,    // every role but application (role at the time of the call)
    env__acp_only,   // the ACP
};

struct env__call_t {
    const char *name;
    void (*call)(void);
    env__when_t when;
};

// A first call answers a status: one that fails is a fault of our own
// (a message or type table that does not register), reported as a bug check.
struct env__first_call_t {
    const char *name;
    zeb_status_t (*call)(void);
    env__when_t when;
};

// The first calls in their fixed order.  Every later first call allocates
// through the memory manager, and the errors' first call reads group
// parameters, which need the prefixes set by the environment's first call.
// Subsystems that are not built yet keep their place as a comment.
constexpr env__first_call_t env__first_calls[] = {
    {"rdm_first_call", [] { rdm_first_call(); return (zeb_status_t)ZEB_STS_OK; }, env__every_role},
    {"ddc_first_call", ddc_first_call, env__every_role},
    {"utl_first_call", utl_first_call, env__every_role},
    {"env_first_call", env_first_call, env__every_role},
    {"err_first_call", err_first_call, env__every_role},
    {"evt_first_call", evt_first_call, env__every_role},
    {"tim_first_call", tim_first_call, env__every_role},
    {"zeb_first_call", zeb_first_call, env__every_role},
    {"knl_first_call", knl_first_call, env__every_role},
    {"err_first_call_nodename", err_first_call_nodename, env__every_role},
    {"api_first_call", [] { api_first_call(); return (zeb_status_t)ZEB_STS_OK; }, env__every_role},
    {"cdu_first_call", cdu_first_call, env__every_role},
    {"fct_first_call", [] { fct_first_call(); return (zeb_status_t)ZEB_STS_OK; }, env__every_role},
    {"cif_first_call", cif_first_call, env__every_role},
    // The command interface's start-up runs the lock layer's first call in
    // every role but application; BECOME COMSERV and BECOME ACP run it
    // again for the part of their role.
    {"knl_sys_first_call", knl_sys_first_call, env__not_app},
    // {"knl_dtx_first_call", [] { knl_dtx_first_call(); }, env__every_role},
    {"qrm_first_call", qrm_first_call, env__not_app},
    {"ncf_first_call", ncf_first_call, env__not_app},
    {"nio_first_call", [] { nio_first_call(); return (zeb_status_t)ZEB_STS_OK; }, env__not_app},
    {"quo_first_call", quo_first_call, env__not_app},
    {"jnl_first_call", [] { jnl_first_call(); return (zeb_status_t)ZEB_STS_OK; }, env__not_app},
    {"jam_first_call", jam_first_call, env__not_app},
    {"rsc_first_call", rsc_first_call, env__not_app},
    // Every role: applications show the engine's statuses too.
    {"crm_first_call", crm_first_call, env__every_role},
    {"brm_first_call", brm_first_call, env__not_app},
    {"cifsamp_first_call", cifsamp_first_call, env__not_app},
    // The exception handler's report of a failing command server or ACP.
    {"cifshow_dump_first_call", cifshow_dump_first_call, env__not_app},
};

// The last calls in their fixed order; the empty ones keep the places of
// subsystems whose last call has nothing to do.
constexpr env__call_t env__last_calls[] = {
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"rsc_last_call", rsc_last_call, env__acp_only},
    {"api_last_call", api_last_call, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"ipc_last_call", [] { ipc_last_call(); }, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    {"evt_last_call", evt_last_call, env__every_role},
    {"zeb_last_call", zeb_last_call, env__every_role},
    // trace off: from here on no call site traces
    {"err_trace_off", err_trace_off, env__every_role},
    {"knl_last_call", knl_last_call, env__every_role},
    // last: unmap the node parameter store when this process attached it
    {"env_prm_detach_space", env_prm_detach_space, env__every_role},
};

bool env__first_calls_started;
bool env__last_calls_started;
int32_t env__main_wait = ENV_K_MAIN_WAIT_DEFAULT;
int env__argc;
char **env__argv;

constexpr const char env__version[] = "ZQ Zebrano V1.0 (Linux x86-64, LP64)";

constexpr const char env__banner[] =
    "ZQ Zebrano transaction router -- Copyright (c) Quillmarsh Company. All rights reserved.";

bool env__runs_here(env__when_t when, uint32_t role)
{
    switch (when) {
    case env__every_role: return true;
    case env__not_app: return role != env_role_application;
    case env__acp_only: return role == env_role_acp;
    }
    return false;
}

// atoi without its undefined overflow: optional blanks and sign, then
// digits; anything else ends the number; too large a value saturates.
int32_t env__atoi(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < (int64_t)INT32_MAX + 1)
            v = v * 10 + (*p - '0');
        p++;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

void env__register_types()
{
    static const char *const sbs_d[] = {
        "E(env_sbs_env,env_sbs_ddc,env_sbs_rdm,env_sbs_evt,env_sbs_ncf,env_sbs_nio,"
        "env_sbs_jnl,env_sbs_cmd,env_sbs_tio,env_sbs_err,env_sbs_cdu,env_sbs_bld,"
        "env_sbs_qrm,env_sbs_rsc,env_sbs_api,env_sbs_crm,env_sbs_knl,env_sbs_fct,"
        "env_sbs_quo,env_sbs_jam,env_sbs_mem,env_sbs_brm,env_sbs_cif,env_sbs_tim,"
        "env_sbs_utl,env_sbs_ipc,env_sbs_zeb,env_sbs_ios,env_sbs_oor,env_sbs_wow,"
        "env_sbs_wbi,env_sbs_orr,env_nr_subsystems)",
        ""};
    static const char *const net_d[] = {"E(env_net_disabled,env_net_enabled)", ""};
    static const char *const ipc_d[] = {"E(env_ipc_inet,env_ipc_unix,env_ipc_ulvorn,env_ipc_mailbox)", ""};
    static const char *const clu_d[] = {
        "E(knlsys_unknown,knlsys_none,knlsys_xylalone,knlsys_xylcluster,knlsys_oqr_dlm,"
        "knlsys_oqr_ase,knlsys_pellaront,knlsys_mscs,knlsys_without_cluster)",
        ""};
    static const char *const fake_d[] = {"E(env_fake_off,env_fake_automatic,env_fake_manual)", ""};
    static const char *const ret_d[] = {"E(env_retain_jnl,env_resign_jnl_and_stop,env_resign_jnl_and_wait)", ""};
    static const char *const usr_d[] = {"%C*username", "%C*group", "%ULcsv_pid", "%ULcsv_port", ""};
    static const char *const csv_d[] = {"%C*username", "%ULcsv_pid", ""};
    static const char *const hdr_d[] = {"%ULunused", ""};
    static const char *const vty_d[] = {"E(env_var_string,env_var_int)", ""};
    ddc_define_ds("env_sbs_t", env_dt_sbs, 4, 4, 0, nullptr, "", sbs_d);
    ddc_define_ds("env_net_state_t", env_dt_net_state, 4, 4, 0, nullptr, "", net_d);
    ddc_define_ds("env_ipc_protocol_t", env_dt_ipc_protocol, 4, 4, 0, nullptr, "", ipc_d);
    ddc_define_ds("env_cluster_type_t", env_dt_cluster_type, 4, 4, 0, nullptr, "", clu_d);
    ddc_define_ds("env_fake_problems_t", env_dt_fake_problems, 4, 4, 0, nullptr, "", fake_d);
    ddc_define_ds("env_jnl_retain_mode_t", env_dt_jnl_retain_mode, 4, 4, 0, nullptr, "", ret_d);
    ddc_define_ds("env_userinfo_t", env_dt_userinfo, sizeof(env_userinfo_t), alignof(env_userinfo_t),
                  0, nullptr, "", usr_d);
    ddc_define_ds("env_csv_info_t", env_dt_csv_info, sizeof(env_csv_info_t), alignof(env_csv_info_t),
                  0, nullptr, "", csv_d);
    ddc_define_ds("env_var_hdr_t", env_dt_var_hdr, sizeof(env_var_hdr_t), alignof(env_var_hdr_t), 0,
                  nullptr, "", hdr_d);
    ddc_define_ds("env_var_type_t", env_dt_var_type, 4, 4, 0, nullptr, "", vty_d);
}

} // namespace

void env_all_first_calls(void)
{
    // Marked before any first call runs, so that a first call that comes
    // back here returns at once.
    if (env__first_calls_started)
        return;
    env__first_calls_started = true;
    // The daemon-side first calls depend on the role at this moment: a
    // process that becomes the ACP later keeps what it ran as role 1.
    uint32_t role = env_get_process_role();
    for (const env__first_call_t &c : env__first_calls) {
        if (!env__runs_here(c.when, role))
            continue;
        zeb_status_t sts = c.call();
        if (!zeb_sts_ok(sts)) {
            char text[96];
            knl_snprintf(text, sizeof text, "%s failed with status %08X", c.name, (unsigned)sts);
            KNL_BUGCHECK(text);
        }
    }
    std::atexit(env_exit_handler);
}

zeb_status_t env_first_call(void)
{
    // A plain variable: read under this one name, no range, not recorded.
    const char *wait = std::getenv("ZEB_K_MAIN_WAIT");
    env__main_wait = wait != nullptr ? env__atoi(wait) : ENV_K_MAIN_WAIT_DEFAULT;
    knl_env_first_call();
    env__register_types();
    // The user and group prefixes of the node parameter store: the errors'
    // first call reads group parameters.
    zeb_status_t sts = env_prm_first_call();
    if (env_get_process_role() != env_role_application)
        knl_reserve_memory();
    env_node_counters_t *ctr = env_get_node_counters();
    env_node_counter_set_text(&ctr->zeb_version_string, env__version);
    ctr->cif_test_field = 1234567890;
    // From here on the memory manager counts into this process's record,
    // which its dump page shows; what it counted so far moves along.
    rdm_set_counters(reinterpret_cast<rdm_node_counters_t *>(&ctr->rdm_malloc_os));
    return sts;
}

zeb_status_t env_main_loop(void)
{
    for (;;) {
        zeb_status_t sts = evt_dispatch_all();
        if (zeb_sts_failed(sts))
            return sts;
        // Events left queued (their subsystem had no listener, which ends a
        // drain) or a 0-second timer must not wait for the time-out.
        int32_t wait = env__main_wait;
        if (evt_pending_count() != 0 || tim_immediate_timer_pending())
            wait = 0;
        // A negative setting would wait for I/O alone and stop the timers.
        knl_io_poll(wait < 0 ? ENV_K_MAIN_WAIT_DEFAULT : wait);
        tim_dispatch();
    }
}

void env_run_last_calls(void)
{
    if (!env__first_calls_started || env__last_calls_started)
        return;
    env__last_calls_started = true;
    uint32_t role = env_get_process_role();
    for (const env__call_t &c : env__last_calls)
        if (env__runs_here(c.when, role))
            c.call();
}

int env_first_calls_started(void)
{
    return env__first_calls_started ? 1 : 0;
}

int env_last_calls_started(void)
{
    return env__last_calls_started ? 1 : 0;
}

void env_exit_handler(void)
{
    // In an application the handler takes the global lock around the last
    // calls (and keeps it when EXIT_WITH_LOCK is set); other roles hold it
    // already.
    bool app = env_get_process_role() == env_role_application;
    if (app)
        knl_glo_lock();
    env_run_last_calls();
    if (app && !env_getenv_exists("EXIT_WITH_LOCK"))
        knl_glo_unlock();
}

int32_t env_get_main_wait(void)
{
    return env__main_wait;
}

void env_set_main_args(int argc, char **argv)
{
    env__argc = argc;
    env__argv = argv;
}

int env_get_main_args(char ***argv)
{
    if (argv != nullptr)
        *argv = env__argv;
    return env__argc;
}

void env_format_tid(const void *tid, char *buf, size_t len)
{
    if (buf == nullptr || len == 0)
        return;
    uint32_t w[7];
    std::memcpy(w, tid, sizeof w);
    int n = std::snprintf(buf, len, "%x,%x,%x,%x,%x,%x,%x", (unsigned)w[0], (unsigned)w[1],
                          (unsigned)w[2], (unsigned)w[3], (unsigned)w[4], (unsigned)w[5],
                          (unsigned)w[6]);
    if (n < 0 || (size_t)n >= len) {
        // does not fit: say so, and stay a terminated text
        std::memset(buf, '<', len - 1);
        buf[len - 1] = '\0';
    }
}

const char *env_get_version_text(void)
{
    return env__version;
}

const char *env_get_banner_text(void)
{
    return env__banner;
}
