// The command server process and the ACP's command loop: BECOME COMSERV and
// BECOME ACP turn a command-line process into a server, which alternates
// between event dispatch and running the queued command requests, one
// after another, never inside an event handler.  Also here: the idle
// time-out of the command server, the watchdog of the port daemon, the
// children of DO_COMMAND and the performance-counter host commands.
#include "cif/cif_road.h"
#include "cif/cif_remsrv.h"

#include "api/api_lib.h"
#include "cif/cdu.h"
#include "cif/cif_apichan.h"
#include "cif/cif.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "knl/ipc.h"
#include "knl/knl.h"
#include "knl/knl_ipc.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "knl/knl_user.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Seconds between two looks at the port daemon.
constexpr uint32_t cif__watchdog_secs = 10;
// The longest DO_COMMAND text (with its NUL).
constexpr size_t cif__do_command_size = 2036;

#define CIF_EVT_SRV_IDLE_TIMEOUT 3u
#define CIF_EVT_WATCHDOG_TICK 4u
#define CIF_EVT_WRITE_BUFFER 19u

struct cif__csrv_t {
    bool stop = false;
    const char *kind = "";
    char default_dir[256] = "";
    uint32_t idle_timeout = 0;
    uint32_t idle_timer = 0;
    uint32_t watchdog_timer = 0;
    int32_t children = 0;
    int32_t subprocess_quota = 0;
    uint32_t perf_pid = 0;
    uint64_t cursor = 0;
    int32_t depth = 0;
    bool buffering = false;
    bool first_call_done = false;
};

cif__csrv_t cif__s;

// SIGINT in a server: the handler only notes it; the end of the running
// dispatch pass (the signal ends the loop's wait) stops the server as
// cifcsrv_on_sigint does, so that it ends through its last calls.
volatile sig_atomic_t cif__sigint_seen = 0;

void cif__note_sigint(int)
{
    cif__sigint_seen = 1;
}

void cif__sigint_pass_end(void)
{
    if (cif__sigint_seen != 0)
        cifcsrv_on_sigint(SIGINT);
}

void cif__install_sigint(void)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = cif__note_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the loop's wait ends at once
    (void)sigaction(SIGINT, &sa, nullptr);
    evt_at_pass_end(cif__sigint_pass_end);
}

// The time-out text of the first setting that exists, else the stored one.
bool cif__idle_setting(char *text, size_t size)
{
    const char *v = std::getenv("CSV_TIMEOUT");
    if (v == nullptr)
        v = env_getenv_val("COMSERV_TIMEOUT");
    if (v != nullptr) {
        std::snprintf(text, size, "%s", v);
        return true;
    }
    text[0] = '\0';
    return !zeb_sts_failed(env_prm_get_parameter(env_prm_scope_user, "csv_timeout", text, (uint32_t)size));
}

void cif__set_idle_timeout(void)
{
    if (env_get_process_role() != env_role_comserv)
        return;
    if (cif__s.idle_timer != 0) {
        (void)tim_cancel_timer_id(cif__s.idle_timer);
        cif__s.idle_timer = 0;
    } else {
        char text[ENV_PRM_VALUE_SIZE] = "";
        if (cif__idle_setting(text, sizeof text) && text[0] != '\0') {
            char *end = nullptr;
            unsigned long v = std::strtoul(text, &end, 10);
            if (end != text && v <= 0xFFFFFFFFul)
                cif__s.idle_timeout = (uint32_t)v;
        }
        // Fewer than ten seconds would end a server between two commands
        // of one script.
        if (cif__s.idle_timeout >= 1 && cif__s.idle_timeout <= 9)
            cif__s.idle_timeout = 10;
        char stored[16];
        std::snprintf(stored, sizeof stored, "%" PRIu32, cif__s.idle_timeout);
        // Written when it differs only: a write takes the node's parameter
        // lock, and with no time-out this runs after every command.
        char current[ENV_PRM_VALUE_SIZE] = "";
        (void)env_prm_get_parameter(env_prm_scope_user, "csv_timeout", current, sizeof current);
        if (std::strcmp(current, stored) != 0)
            (void)env_prm_set_parameter(env_prm_scope_user, "csv_timeout", stored);
        ZEB_TRACE(env_sbs_cif, "Idle timer value: %s (%d)", text, (int)cif__s.idle_timeout);
    }
    if (cif__s.idle_timeout != 0)
        (void)tim_set_timer(env_sbs_cif, CIF_EVT_SRV_IDLE_TIMEOUT, nullptr, 0, cif__s.idle_timeout,
                            &cif__s.idle_timer);
}

void cif__idle_timeout_evt(uint32_t, uint32_t, void *, uint32_t)
{
    cif__s.idle_timer = 0;
    // Open API channels of a user keep the server: they live only here.
    if (cifcomserv_waiting_count() == 0 && cifapi_any_channel_open() == 0) {
        ZEB_TRACE(env_sbs_cif, "command server idle: %s", err_get_code_text(ZEB_STS_INATIMOUT));
        cif__s.stop = true;
        evt_stop_dispatch();
        return;
    }
    uint64_t cursor = 0;
    cif_cmd_req_t *first = cifcomserv_next_req(&cursor);
    if (first != nullptr && first->header.rq_ipchdl == 0)
        evt_stop_dispatch();
    for (cursor = 0; (first = cifcomserv_next_req(&cursor)) != nullptr;)
        if (first->header.rq_ipchdl != 0)
            break;
    if (first != nullptr)
        ZEB_TRACE(env_sbs_cif, "evt_srv_idle_timeout ignored: command %.480s active on term_id %" PRIu32,
                  first->command, first->header.term_id);
    cif__set_idle_timeout();
}

void cif__watchdog_tick(uint32_t, uint32_t, void *, uint32_t)
{
    knl_net_check_zebd_alive();
    (void)tim_set_timer(env_sbs_cif, CIF_EVT_WATCHDOG_TICK, nullptr, 0, cif__watchdog_secs, &cif__s.watchdog_timer);
}

void cif__child_data(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_cif, "evt_child_data received");
    if (data == nullptr || len < offsetof(knl_child_data_t, text))
        return;
    knl_child_data_t piece;
    std::memset(&piece, 0, sizeof piece);
    std::memcpy(&piece, data, len < sizeof piece ? len : sizeof piece);
    if (piece.length > KNL_CHILD_PIECE_MAX)
        piece.length = KNL_CHILD_PIECE_MAX;
    piece.text[piece.length] = '\0';
    // A connect-back launcher's output goes to the requests waiting for it.
    if (cifremsrv_child_data(piece.pid, piece.text, piece.length) != 0)
        return;
    cif_cmd_req_t *req = cifcomserv_find_child_req(piece.pid);
    if (req == nullptr) {
        ZEB_TRACE(env_sbs_cif, "FAILED to find request for child %u data", (unsigned)piece.pid);
        cifcomserv_trace_requests();
        return;
    }
    if (req->header.rq_ipchdl != 0)
        cifcomserv_send_text_r(req, piece.text);
}

void cif__child_exit(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_cif, "evt_child_exit received");
    if (data == nullptr || len < sizeof(knl_child_exit_t))
        return;
    knl_child_exit_t ex;
    std::memcpy(&ex, data, sizeof ex);
    if (cifremsrv_child_exit(ex.pid) != 0)
        return;
    cif_cmd_req_t *req = cifcomserv_find_child_req(ex.pid);
    if (req == nullptr) {
        // Children of other layers (the network's) end here too.
        ZEB_TRACE(env_sbs_cif, "FAILED to find request for child %u exit", (unsigned)ex.pid);
        cifcomserv_trace_requests();
        return;
    }
    if (cif__s.children > 0)
        cif__s.children--;
    else
        ZEB_TRACE(env_sbs_cif, "ANOMALY more subprocesses exited than started");
    ZEB_TRACE(env_sbs_cif, "EXEC subprocess ID %u exited, now %d outstanding", (unsigned)ex.pid,
              (int)cif__s.children);
    ZEB_TRACE(env_sbs_cif, "Processing child_cmd");
    cifcomserv_set_child(req, 0);
    if (req->header.rq_ipchdl != 0)
        cifcomserv_send_final_reply_r(req, "");
    evt_stop_dispatch();
}

void cif__write_buffer(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(uint32_t))
        return;
    uint32_t ctx = 0;
    std::memcpy(&ctx, data, sizeof ctx);
    // The owner of a buffering context keeps the request's header and the
    // request in its storage block: the request is used only while the
    // header still matches it.
    struct storage_t {
        cif_cmd_hdr_t saved;
        cif_cmd_req_t *req;
    };
    auto *st = static_cast<storage_t *>(cifoutp_get_buffer_storage(ctx));
    cif_cmd_req_t *req = st != nullptr ? cifcomserv_req_still_valid(&st->saved, st->req) : nullptr;
    if (req == nullptr) {
        ZEB_TRACE(env_sbs_cif, "error: no request pointer for buffer. cannot write buffer for context %u",
                  (unsigned)ctx);
        return;
    }
    cif_cmd_req_t *prev = cifcomserv_set_current_req(req);
    int more = cifoutp_write_next_block(ctx);
    if (more == 1)
        (void)tim_set_timer(env_sbs_cif, CIF_EVT_WRITE_BUFFER, &ctx, sizeof ctx, 0, nullptr);
    else
        cifcomserv_send_final_reply_r(req, "");
    (void)cifcomserv_set_current_req(prev == req ? nullptr : prev);
}

// The command road's listeners in a server whose role's start-up ran.
int cif__road_listeners(void)
{
    cifcsrv_first_call();
    static const evt_listener_t rows[] = {
        {env_sbs_cif, CIF_EVT_COMMAND, handle_evt_command, "env_sbs_cif cif_evt_command"},
        {env_sbs_cif, CIF_EVT_SRV_RSP, handle_evt_srv_rsp, "env_sbs_cif cif_evt_srv_rsp"},
        {env_sbs_cif, CIF_EVT_ACP_RSP, handle_evt_acp_rsp, "env_sbs_cif cif_evt_acp_rsp"},
        {env_sbs_cif, CIF_EVT_ACP_SILENT, handle_evt_acp_silent, "env_sbs_cif cif_evt_acp_silent"},
        {env_sbs_cif, CIF_EVT_SRV_IDLE_TIMEOUT, cif__idle_timeout_evt, "env_sbs_cif cif_evt_srv_idle_timeout"},
        {env_sbs_ipc, IPC_K_LOST, handle_evt_ipc_lost, "env_sbs_ipc IPC_K_LOST"},
        {env_sbs_knl, KNL_CHILD_DATA, cif__child_data, "env_sbs_knl KNL_CHILD_DATA"},
        {env_sbs_knl, KNL_CHILD_EXIT, cif__child_exit, "env_sbs_knl KNL_CHILD_EXIT"},
    };
    return zeb_sts_failed(evt_listen_table(rows, sizeof rows / sizeof rows[0])) ? 0 : 1;
}

// This process published as the node's ACP or as the user's command
// server.
void cif__publish(void)
{
    uint32_t ipchdl = (uint32_t)ipc_get_my_pid();
    uint32_t ipclock = (uint32_t)ipc_get_my_mbx_pid();
    uint32_t pid = (uint32_t)knl_get_my_pid();
    // The handle first: a reader that sees the new pid sees its handle.
    if (env_get_process_role() == env_role_acp) {
        cifutil_set_acp_ipchdl(ipchdl);
        cifutil_set_acp_ipclock(ipclock);
        cifutil_set_acp_pid(pid);
    } else {
        cifutil_set_csv_ipchdl(ipchdl);
        cifutil_set_csv_ipclock(ipclock);
        cifutil_set_csv_pid(pid);
    }
}

// What both BECOME workers do once their role's start-up ran: the road and
// the publication, then what the server process itself wants (SIGINT, its
// directory, the port daemon's watchdog).
int cif__initialized(void)
{
    ZEB_TRACE(env_sbs_cif, "initialising for BECOME");
    cif__install_sigint();
    if (cif__road_listeners() == 0)
        return 0;
    cif__publish();
    static const evt_listener_t watchdog[] = {
        {env_sbs_cif, CIF_EVT_WATCHDOG_TICK, cif__watchdog_tick, "env_sbs_cif cif_evt_watchdog_tick"},
    };
    if (zeb_sts_failed(evt_listen_table(watchdog, 1)))
        return 0;
    const char *dump = env_getenv_val("DUMP_DIRECTORY");
    if (dump != nullptr && dump[0] != '\0') {
        ZEB_TRACE(env_sbs_cif, "chdir to dump_dir %s", dump);
        if (chdir(dump) != 0)
            ZEB_TRACE(env_sbs_cif, "failed to chdir(%s), errno=%d", dump, errno);
    }
    if (getcwd(cif__s.default_dir, sizeof cif__s.default_dir) == nullptr)
        cif__s.default_dir[0] = '\0';
    ZEB_TRACE(env_sbs_cif, "Process default directory is %s ", cif__s.default_dir);
    if (cif__s.watchdog_timer != 0)
        (void)tim_cancel_timer_id(cif__s.watchdog_timer);
    knl_net_check_zebd_alive();
    (void)tim_set_timer(env_sbs_cif, CIF_EVT_WATCHDOG_TICK, nullptr, 0, cif__watchdog_secs, &cif__s.watchdog_timer);
    return 1;
}

bool cif__loop_should_end(void)
{
    return cif__s.stop || cif__sigint_seen != 0 || (env_get_process_role() == env_role_acp && cifutil_stop_requested() != 0);
}

} // namespace

// ---- first and last calls ------------------------------------------------------

void cifcsrv_first_call(void)
{
    if (cif__s.first_call_done)
        return;
    cif__s.first_call_done = true;
    cif__s.buffering = env_getenv_exists("COMSERV_BUFFERING") != 0;
    ZEB_TRACE(env_sbs_cif, "comserver HTML buffering is %s", cif__s.buffering ? "enabled" : "disabled");
    (void)evt_listen_ex(env_sbs_cif, CIF_EVT_WRITE_BUFFER, cif__write_buffer, "env_sbs_cif cif_evt_write_buffer");
}

zeb_status_t cif_first_call_as_csv(void)
{
    env_set_process_role(env_role_comserv);
    err_set_process_tags(" (csv) ", " (  c) ");
    // Before the listener: what command-line programs and the ACP post
    // here, and nothing else.
    knl_ipc_accept_as(env_role_comserv);
    return ipc_first_call();
}

void cif_last_call_as_csv(void)
{
    cifapi_last_call();
    cifcsrv_stop_perf();
    // Only while they still name this server.
    if (cifutil_get_csv_pid() == (uint32_t)knl_get_my_pid()) {
        cifutil_set_csv_pid(0);
        cifutil_set_csv_ipchdl(0);
    }
}

void cif_last_call_as_acp(void)
{
    // Each only while it still names this process: STOP ZEB withdrew the
    // pid already, and a new ACP may have published itself since.
    if (cifutil_get_acp_pid() == (uint32_t)knl_get_my_pid())
        cifutil_set_acp_pid(0);
    if (cifutil_get_acp_ipchdl() == (uint32_t)ipc_get_my_pid())
        cifutil_set_acp_ipchdl(0);
}

int cifcsrv_serve_road_as_acp(void)
{
    if (env_get_process_role() != env_role_acp)
        return 0;
    cif__s.kind = "acp";
    return cif__road_listeners();
}

// ---- the loop ----------------------------------------------------------------------

void cifcsrv_on_sigint(int)
{
    cif__s.stop = true;
    evt_stop_dispatch();
}

uint32_t cifcsrv_idle_timeout(void)
{
    return cif__s.idle_timeout;
}

void do_env_main_loop_and_cmds(void)
{
    ZEB_TRACE(env_sbs_cif, "(pid:%u) waiting for events", (unsigned)knl_get_my_pid());
    cif__s.stop = false;
    while (!cif__loop_should_end()) {
        (void)env_main_loop();
        do_commands();
    }
}

void do_commands(void)
{
    ZEB_TRACE(env_sbs_cif, "entered context=%" PRIu64, cif__s.cursor);
    if (cif__s.depth != 0)
        ZEB_TRACE(env_sbs_cif, "WARNING: recursion %d", (int)cif__s.depth);
    cif__s.depth++;
    cif_cmd_req_t *req;
    while ((req = cifcomserv_next_req(&cif__s.cursor)) != nullptr) {
        if (req->header.rq_ipchdl == 0) {
            cifcomserv_free_req(req);
            continue;
        }
        (void)cifcomserv_set_current_req(req);
        req->latest_error_code = ZEB_STS_OK;
        if (req->header.version != CIF_HDR_VERSION)
            ZEB_TRACE(env_sbs_cif, "Version mismatch: %u != %u", (unsigned)req->header.version,
                      (unsigned)CIF_HDR_VERSION);
        if (cifcsrv_remote_node(req->header.sr_node_name) != 0) {
            // Only this node's command-line programs send on: a request
            // from another node or a web page never travels further.
            if (cifcomserv_request_is_local() == 0 || env_get_process_role() != env_role_comserv) {
                write_formatted("commands for node %s are sent on only for this node's programs\n",
                                req->header.sr_node_name);
                (void)cif_signal(ZEB_STS_INSUFPRIV);
            } else {
                (void)do_remote_command(req);
            }
        } else {
            cifcomserv_run_request(req);
        }
        // A request that no handler detached gets its final reply now.
        if (cifcomserv_get_current_req() == req)
            cifcomserv_send_final_reply_r(req, "");
        (void)cifcomserv_set_current_req(nullptr);
        // A nested pass leaves the freeing to the outermost one, which may
        // still hold its own request.
        if (req->header.rq_ipchdl == 0 && cif__s.depth == 1)
            cifcomserv_free_req(req);
        cif__set_idle_timeout();
    }
    if (cif__s.depth == 1)
        cifcomserv_free_marked();
    ZEB_TRACE(env_sbs_cif, "returning");
    cif__s.depth--;
}

void cifcsrv_warn_if_present(const char *label, zeb_status_t status)
{
    if (cli_present(label) != 1)
        return;
    (void)cif_signal(status, {label});
    cifcomserv_set_latest_error(ZEB_STS_OK);
}

void cifcsrv_count_subprocess(void)
{
    cif__s.children++;
}

// ---- BECOME ------------------------------------------------------------------------

void cifcomserv_become_comserv(void)
{
    cif__s.kind = "csv";
    // Before the standard handles go: the refusal is seen by whoever
    // started this process.
    (void)check_image("CSV");
    knl_zebd_detach_std_handles();
    zeb_status_t sts = cif_first_call_as_csv();
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return;
    }
    if (cif__initialized() == 0)
        return;
    cif__set_idle_timeout();
    api_set_active_in_comserver();
    cifapi_first_call();
    cif_rmon_register();
    const char *quota = env_getenv_val("SUBPROCESS_QUOTA");
    cif__s.subprocess_quota =
        quota != nullptr ? (int32_t)std::strtol(quota, nullptr, 10) : (int32_t)knl_get_default_subprocess_quota();
    do_env_main_loop_and_cmds();
    cif_rmon_deregister();
    cif_last_call_as_csv();
}

void cifcomserv_become_acp(void)
{
    if (knl_get_privilege() != knl_priv_operator) {
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    cif__s.kind = "acp";
    (void)check_image("ACP");
    knl_zebd_detach_std_handles();
    zeb_status_t sts = cif_first_call_as_acp();
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return;
    }
    if (cif__initialized() == 0)
        return;
    ZEB_TRACE(env_sbs_cif, "(pid:%u) waiting for events", (unsigned)knl_get_my_pid());
    do_env_main_loop_and_cmds();
    cif_last_call_as_acp();
}

// ---- DO_COMMAND ------------------------------------------------------------------

void cifdo_do_command(void)
{
    cifcomserv_set_latest_error(ZEB_STS_OK);
    // Running a program is an operator's feature, for an operator on this
    // node: never for a web page or another node.
    if (cifcomserv_request_is_local() == 0) {
        write_string(1, "DO_COMMAND runs only for commands given on this node\n");
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    if (cifcomserv_requester_privilege() != knl_priv_operator) {
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    char text[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("COMMAND", text);
    // A command line whose program begins with "/" is given in double
    // quotes (the slash would start a qualifier): one pair around the whole
    // text is dropped, and "" inside it is one quote.
    size_t len = std::strlen(text);
    if (len >= 2 && text[0] == '"' && text[len - 1] == '"') {
        size_t n = 0;
        for (size_t i = 1; i + 1 < len; i++) {
            if (text[i] == '"' && text[i + 1] == '"' && i + 2 < len)
                i++;
            text[n++] = text[i];
        }
        text[n] = '\0';
    }
    if (std::strlen(text) >= cif__do_command_size) {
        (void)cif_signal(ZEB_STS_CMDTOOLON);
        return;
    }
    // An argument vector, no shell: the first word must be a program given
    // by its absolute path.
    knl_proc_argv_t args;
    if (zeb_sts_failed(knl_proc_split_command(text, &args)) || args.argc < 1 || args.argv[0][0] != '/') {
        write_string(1, "DO_COMMAND needs a program given by its absolute path, then its arguments (no shell)\n");
        (void)cif_signal(ZEB_STS_CHLDERR, {static_cast<const char *>(text)});
        return;
    }
    knl_pid_t pid = 0;
    if (zeb_sts_failed(knl_exec_child_argv(KNL_CHILD_KIND_COMMAND, args.argv, &pid)) || pid == 0) {
        char etext[129];
        std::snprintf(etext, sizeof etext, "%.128s", knl_net_errno_text());
        ZEB_TRACE(env_sbs_cif, "DO_COMMAND child not started: %s", etext);
        (void)cif_signal(ZEB_STS_CHLDERR, {static_cast<const char *>(etext)});
        return;
    }
    cif__s.children++;
    ZEB_TRACE(env_sbs_cif, "EXEC subprocess started for DO, now %d outstanding", (int)cif__s.children);
    ZEB_TRACE(env_sbs_cif, "%u=knl_exec_child(%.480s)", (unsigned)pid, text);
    // The child's output and its end answer the request.
    cif_cmd_req_t *req = cifcomserv_save_cmd_for_later();
    cifcomserv_set_child(req, (uint32_t)pid);
}

// ---- the performance-counter host ----------------------------------------------

void cifcsrv_start_perf(void)
{
    // The counter host is a program of another platform.
    (void)cif_signal(ZEB_STS_WINONLY);
}

void cifcsrv_stop_perf(void)
{
    if (cif__s.perf_pid == 0)
        return;
    ZEB_TRACE(env_sbs_cif, "Stopping process %u", (unsigned)cif__s.perf_pid);
    (void)knl_force_exit((knl_pid_t)cif__s.perf_pid, ZEB_STS_OK);
    cif__s.perf_pid = 0;
}

// ---- verb routines ---------------------------------------------------------------

zeb_status_t cifverb_become_comserv(void)
{
    char pid[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("PID", pid);
    ZEB_TRACE(env_sbs_cif, "BECOME COMSERV, started by %s", pid);
    return perform_in(CIF_PLACE_CLIENT, cifcomserv_become_comserv, CIF_MODE_DIRECT, 1);
}

zeb_status_t cifverb_become_acp(void)
{
    char pid[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("PID", pid);
    ZEB_TRACE(env_sbs_cif, "BECOME ACP, started by %s", pid);
    return perform_in(CIF_PLACE_CLIENT, cifcomserv_become_acp, CIF_MODE_DIRECT, 1);
}

zeb_status_t cifverb_do_command(void)
{
    return perform_in(CIF_PLACE_SERVER, cifdo_do_command, CIF_MODE_DIRECT, 0);
}

zeb_status_t cifverb_start_performance_counter_host(void)
{
    return perform_in(CIF_PLACE_SERVER, cifcsrv_start_perf, CIF_MODE_EXCLUSIVE, 0);
}

zeb_status_t cifverb_stop_performance_counter_host(void)
{
    return perform_in(CIF_PLACE_SERVER, cifcsrv_stop_perf, CIF_MODE_DIRECT, 0);
}
