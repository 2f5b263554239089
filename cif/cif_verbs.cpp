// Where a command runs.  Every verb routine hands its worker to perform_in
// with the place the command belongs to: 1 this command-line process, 2 the
// user's command server, 3 the node's ACP.  A command runs here when its
// place is this process's role (under the node lock "zeb_cif_command" for
// the locked modes); the command-line program sends the others to the
// user's command server (cif_remexe.cpp), and a server refuses a command
// that does not belong to it.
//
// Also here: the verb routines of the commands that run in the command-line
// process, and _STS_EXIT and _HTML, which run another command line.
#include "cif/cif_command.h"
#include "cif/cif_jnl.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "cif/cif_tables.h"
#include "knl/knl_lock.h"
#include "knl/knl_user.h"
#include "mgmt/cif_show.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cstdio>
#include <cstring>

namespace {

int cif__html = 0;

// The command's text as the operator log keeps it: secrets masked.
void cif__log_command(void)
{
    char text[CIF_LINE_SIZE];
    std::snprintf(text, sizeof text, "%s", cdu_current_command_line());
    cifcommand_mask_secrets(text);
    (void)ERR_LOG(ZEB_STS_EXEZEBCOM, static_cast<const char *>(text));
}

const char *cif__place_name(uint32_t place)
{
    switch (place) {
    case CIF_PLACE_SERVER:
        return "the command server";
    case CIF_PLACE_ACP:
        return "the ACP";
    default:
        return "the command-line program";
    }
}

// The error routine of _STS_EXIT: the message only reaches the trace; the
// status shows in the exit-status line.
void cif__status_error(const char *message)
{
    ZEB_TRACE(env_sbs_cif, "Error called by parse_and_dispatch() - '%s'", message);
}

void cif__html_error(const char *message)
{
    write_string(3, "</HEAD>\n<BODY class=\"ZebDefault\">\n<br>\n", message, "\n<br>\n");
}

// Reads COMMAND_LINE of _STS_EXIT or _HTML into buf; false when absent.
bool cif__command_line_value(char *buf)
{
    buf[0] = '\0';
    if (cdu_present("COMMAND_LINE") != CDU_STS_PRESENT)
        return false;
    (void)cdu_get_value("COMMAND_LINE", buf);
    return true;
}

// Runs a command line inside _STS_EXIT or _HTML; returns its status.
zeb_status_t cif__run_inner(const char *line, cdu_error_routine_t error_routine)
{
    cifcommand_set_line_buffer(line);
    cif_set_latest_status(ZEB_STS_OK);
    zeb_status_t sts = cdu_parse_with(cif_command_tables(), line, error_routine);
    if (zeb_sts_failed(sts) && !zeb_sts_failed(cif_latest_status()))
        cif_set_latest_status(sts);
    return sts;
}

} // namespace

zeb_status_t perform_in(uint32_t place, cif_worker_t worker, uint32_t mode, int no_log)
{
    uint32_t role = cif_get_state();
    if (place != role && role != env_role_cli) {
        // Only the command-line program sends commands on; a command that
        // reached a server it does not belong to (a place-1 command through
        // DO_COMMAND, say) is refused, and the server goes on.
        ZEB_TRACE(env_sbs_cif, "command being executed in wrong place (%u in role %u)", (unsigned)place,
                  (unsigned)role);
        write_formatted("%s: command being executed in wrong place (it runs in %s)\n", cdu_current_command_line(),
                        cif__place_name(place));
        (void)cif_signal(ZEB_STS_FUNCNOTSUP);
        return cif_latest_status();
    }
    // A server runs reading commands for the information group too; what
    // changes the node (a logged command, one that takes the node's command
    // lock exclusively, LOG's operator-log entry) needs an operator, as the
    // connection's credentials show him.  (A command without a request is
    // the process's own.)
    if (place == role && role != env_role_cli && cifcomserv_get_current_req() != nullptr &&
        (no_log == 0 || mode == CIF_MODE_EXCLUSIVE || worker == cifjournal_log_entry) &&
        cifcomserv_requester_privilege() < knl_priv_operator) {
        write_formatted("%s: changes to the node need an operator\n", cdu_current_command_line());
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return cif_latest_status();
    }
    // The operator log gets the command once, from the process that runs
    // the worker (so a place-3 command is logged by the ACP alone).
    if (place == role && no_log == 0)
        cif__log_command();
    bool output_file = false;
    if (role == env_role_cli) {
        if (cdu_present("OUTPUT") == CDU_STS_PRESENT) {
            char file[CDU_VALUE_SIZE] = "";
            (void)cdu_get_value("OUTPUT", file);
            if (file[0] != '\0') {
                if (!zeb_sts_ok(cifremx_begin_output(file)))
                    return cif_latest_status();
                output_file = true;
            }
        }
        // /FORMAT asks for lines of up to 1,024 columns.
        configure_output(cdu_present("FORMAT") == CDU_STS_PRESENT ? 1024u : 0u, 8);
    }
    // The page head of a command run by _HTML is closed here, just before
    // the worker writes its body.
    if (cif__html != 0)
        write_string(1, "</HEAD>\n<BODY class=\"ZebDefault\">\n");
    if (place != role)
        (void)cifremexe_execute_remote_cmd(place, cifremx_is_group_routine(worker), cif__html);
    else if (mode == CIF_MODE_DIRECT)
        worker();
    else
        cifremexe_execute_local_cmd(worker, mode == CIF_MODE_EXCLUSIVE ? 1 : 0);
    if (output_file)
        cifremx_end_output();
    return cif_latest_status();
}

// The text goes where the command runs: the terminal here, the reply to
// the requester in a server.  The status is a failure: a script must not
// take one of these commands for done.
void cifactn_not_implemented(void)
{
    write_string(1, "command not implemented\n");
    cif_set_latest_status(ZEB_STS_FUNCNOTSUP);
}

int cifactn_output_mode(void)
{
    return cif__html != 0 ? 2 : 1;
}

void cifactn__status(void)
{
    char line[CDU_VALUE_SIZE];
    if (!cif__command_line_value(line))
        return;
    zeb_status_t sts = cif__run_inner(line, cif__status_error);
    write_formatted("%s%d%s\n", "<exit_status>", (int)sts, "</exit_status>");
}

void cifactn__html(void)
{
    char line[CDU_VALUE_SIZE];
    if (!cif__command_line_value(line))
        return;
    // Web pages quote a value's double quote as three.
    char *w = line;
    for (const char *r = line; *r != '\0';) {
        if (r[0] == '"' && r[1] == '"' && r[2] == '"') {
            *w++ = '"';
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    configure_output(1024, 8);
    write_string(2, "<HTML>\n<HEAD>\n", cifhttp_GetStyleLink());
    cifupds_write_popup_script();
    write_string(1, "<meta HTTP-EQUIV=\"Cache-Control\" content=\"no-cache\">\n"
                    "<META HTTP-EQUIV=\"pragma\" CONTENT=\"NO-CACHE\">\n"
                    "<META HTTP-EQUIV=\"expires\" CONTENT=\"-1\">\n");
    cif__html = 1;
    cifoutp_set_html(1);
    (void)cif__run_inner(line, cif__html_error);
    cifoutp_set_html(0);
    cif__html = 0;
    write_string(1, "</BODY>\n</HTML>\n");
}

// ---- verb routines of the command-line process ---------------------------------

namespace {
zeb_status_t cif__local(cif_worker_t worker, uint32_t mode = CIF_MODE_DIRECT, int no_log = 1)
{
    cif_set_latest_status(perform_in(CIF_PLACE_CLIENT, worker, mode, no_log));
    return cif_latest_status();
}

// _STS_EXIT, _HTML: at once in the command-line process (no log entry, no
// /OUTPUT); elsewhere (a command that travelled) through perform_in, which
// refuses a place it cannot reach.
zeb_status_t cif__wrapper(cif_worker_t worker)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (cif_get_state() == env_role_cli && cdu_present("NODE") != CDU_STS_PRESENT) {
        worker();
        return cif_latest_status();
    }
    return perform_in(CIF_PLACE_CLIENT, worker, CIF_MODE_DIRECT, 1);
}

void cif__nothing(void) {}
} // namespace

zeb_status_t cifverb_exit(void)
{
    return cif__local(cifcommand_quit);
}
zeb_status_t cifverb_quit(void)
{
    return cif__local(cifcommand_quit);
}
zeb_status_t cifverb_help(void)
{
    return cif__local(cifcommand_help);
}
zeb_status_t cifverb_execute(void)
{
    return cif__local(cifcommand_execute);
}
zeb_status_t cifverb_recall(void)
{
    return cif__local(cif__nothing);
}
zeb_status_t cifverb_spawn(void)
{
    return cif__local(cifcommand_spawn);
}
zeb_status_t cifverb_attach(void)
{
    return cif__local(cifcommand_attach, CIF_MODE_DIRECT, 0);
}
zeb_status_t cifverb_wait(void)
{
    return cif__local(cifactn_not_implemented);
}
zeb_status_t cifverb_define_key(void)
{
    return cif__local(cifcommand_define_key);
}
zeb_status_t cifverb_show_key(void)
{
    return cif__local(cifcommand_show_key);
}
zeb_status_t cifverb_show_history(void)
{
    return cif__local(cifcommand_show_history);
}
zeb_status_t cifverb__sts_exit(void)
{
    return cif__wrapper(cifactn__status);
}
zeb_status_t cifverb__html(void)
{
    return cif__wrapper(cifactn__html);
}
zeb_status_t cifverb_debug_requester(void)
{
    return cif__local(cifactn_not_implemented);
}
// SET COUNTER belongs to the ACP, START and STOP REMOTE_CLIENT_HANDLER to the
// command server: each answers there, logged as the commands that change
// the node are.
zeb_status_t cifverb_set_counter(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, cifactn_not_implemented, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}
zeb_status_t cifverb_remote_client_handler(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifactn_not_implemented, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}
zeb_status_t cifverb_debug_server(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifcommand_debug_dump, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}
zeb_status_t cifverb_debug_acp(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, cifcommand_debug_dump, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}
zeb_status_t cifverb_obsolete_tx(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    write_string(1, "\n Obsolete function. Please use the CALL verb.\n");
    return cif_latest_status();
}
