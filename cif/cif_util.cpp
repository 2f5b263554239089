/* Command-interface utilities of every process role: qualifier and name
   checks, the UNSUPPORTED mode and the group, counter names of the
   monitor, the published identities of the ACP and the command server,
   their creation on demand, node names, and the end of the ACP. */
#include "cif/cif.h"

#include "api/api_rqif.h"
#include "cif/cdu.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "crm/crm.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "knl/knl_proc.h"
#include "knl/knl_tio.h"
#include "knl/knl_user.h"
#include "ncf/ncf.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cctype>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set once; the ACP's loop owner reads it after every return of the main
// loop.  Nothing clears it: a stopped ACP does not start again in the same
// process.
bool cifutil__stop = false;

constexpr const char *cifutil__acp_pid = "acp_pid";
constexpr const char *cifutil__acp_ipchdl = "acp_ipchdl";
constexpr const char *cifutil__acp_ipclock = "acp_ipclock";
constexpr const char *cifutil__csv_pid = "csv_pid";
constexpr const char *cifutil__csv_ipchdl = "csv_ipchdl";
constexpr const char *cifutil__csv_ipclock = "csv_ipclock";

char cifutil__acp_pid_text[ENV_PRM_VALUE_SIZE];
char cifutil__csv_pid_text[ENV_PRM_VALUE_SIZE];

// A published number: the decimal digits at the start of the text (a pid
// text goes on with a blank and its start time); anything else reads as 0.
uint32_t cifutil__parse(const char *text)
{
    if (text == nullptr || !std::isdigit((unsigned char)text[0]))
        return 0;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || v > UINT32_MAX || (*end != '\0' && *end != ' '))
        return 0;
    return (uint32_t)v;
}

uint32_t cifutil__get(int32_t scope, const char *name, char *raw)
{
    char buf[ENV_PRM_VALUE_SIZE] = "";
    (void)env_prm_get_parameter(scope, name, buf, sizeof buf);
    if (raw != nullptr)
        std::memcpy(raw, buf, sizeof buf);
    return cifutil__parse(buf);
}

void cifutil__set(int32_t scope, const char *name, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u", (unsigned)value);
    zeb_status_t sts = env_prm_set_parameter(scope, name, text);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(env_sbs_cif, "setting %s to %s failed: %d", name, text, (int)sts);
}

void cifutil__set_pid(int32_t scope, const char *name, uint32_t pid)
{
    zeb_status_t sts = knl_register_pid(name, scope, (knl_pid_t)pid);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(env_sbs_cif, "publishing %s = %u failed: %d", name, (unsigned)pid, (int)sts);
}

} // namespace

/* ---- published identities ------------------------------------------------ */

namespace {

// A published pid counts only while it still names its process (same
// start time): a dead or recycled one reads as 0.
uint32_t cifutil__get_live_pid(int32_t scope, const char *name, char *raw)
{
    uint32_t pid = cifutil__get(scope, name, raw);
    if (pid == 0 || pid > 0x7FFFFFFFu || knl_pid_matches((knl_pid_t)pid, raw) == 0)
        return 0;
    return pid;
}

// What the last full check of a publication found alive, and the link that
// was open to that process then.  While both are unchanged, the process is
// the same one: a link is one connection to one process (its handle word
// changes with every new connection).  Whether it is still alive is told
// by the write of the request itself: the socket of a process that ended
// is hung up at once, before the main loop has seen it, and the senders
// write their request at once (knl_ipc_send_now) and take a refused write
// as the end of that process, asking again.  Each command of a running
// program or server then asks the system nothing before it sends; any
// change in the text or the link asks the process table again.
struct cifutil__seen_t {
    char text[ENV_PRM_VALUE_SIZE];
    uint64_t link_word;
};
cifutil__seen_t cifutil__acp_seen;
cifutil__seen_t cifutil__csv_seen;

uint32_t cifutil__get_live_pid_on_link(int32_t scope, const char *name, char *raw, int32_t partner,
                                       cifutil__seen_t *seen)
{
    uint32_t pid = cifutil__get(scope, name, raw);
    if (pid == 0 || pid > 0x7FFFFFFFu)
        return 0;
    uint64_t word = partner > 0 ? knl_ipc_link_word(partner) : 0;
    if (word != 0 && seen->link_word == word && std::strncmp(seen->text, raw, sizeof seen->text) == 0)
        return pid;
    seen->link_word = 0;
    if (knl_pid_matches((knl_pid_t)pid, raw) == 0)
        return 0;
    if (word != 0) {
        std::memcpy(seen->text, raw, sizeof seen->text);
        seen->link_word = word;
    }
    return pid;
}

} // namespace

uint32_t cifutil_get_acp_pid_on_link(int32_t partner)
{
    return cifutil__get_live_pid_on_link(env_prm_scope_group, cifutil__acp_pid, cifutil__acp_pid_text, partner,
                                         &cifutil__acp_seen);
}

uint32_t cifutil_get_csv_pid_on_link(int32_t partner)
{
    return cifutil__get_live_pid_on_link(env_prm_scope_user, cifutil__csv_pid, cifutil__csv_pid_text, partner,
                                         &cifutil__csv_seen);
}

uint32_t cifutil_get_acp_pid(void)
{
    return cifutil__get_live_pid(env_prm_scope_group, cifutil__acp_pid, cifutil__acp_pid_text);
}

const char *cifutil_get_acp_pid_text(void)
{
    return cifutil__acp_pid_text;
}

void cifutil_set_acp_pid(uint32_t pid)
{
    cifutil__set_pid(env_prm_scope_group, cifutil__acp_pid, pid);
}

uint32_t cifutil_get_csv_pid(void)
{
    return cifutil__get_live_pid(env_prm_scope_user, cifutil__csv_pid, cifutil__csv_pid_text);
}

const char *cifutil_get_csv_pid_text(void)
{
    return cifutil__csv_pid_text;
}

void cifutil_set_csv_pid(uint32_t pid)
{
    cifutil__set_pid(env_prm_scope_user, cifutil__csv_pid, pid);
}

uint32_t cifutil_get_acp_ipchdl(void)
{
    return cifutil__get(env_prm_scope_group, cifutil__acp_ipchdl, nullptr);
}

void cifutil_set_acp_ipchdl(uint32_t value)
{
    cifutil__set(env_prm_scope_group, cifutil__acp_ipchdl, value);
}

uint32_t cifutil_get_acp_ipclock(void)
{
    return cifutil__get(env_prm_scope_group, cifutil__acp_ipclock, nullptr);
}

void cifutil_set_acp_ipclock(uint32_t value)
{
    cifutil__set(env_prm_scope_group, cifutil__acp_ipclock, value);
}

uint32_t cifutil_get_csv_ipchdl(void)
{
    return cifutil__get(env_prm_scope_user, cifutil__csv_ipchdl, nullptr);
}

void cifutil_set_csv_ipchdl(uint32_t value)
{
    cifutil__set(env_prm_scope_user, cifutil__csv_ipchdl, value);
}

uint32_t cifutil_get_csv_ipclock(void)
{
    return cifutil__get(env_prm_scope_user, cifutil__csv_ipclock, nullptr);
}

void cifutil_set_csv_ipclock(uint32_t value)
{
    cifutil__set(env_prm_scope_user, cifutil__csv_ipclock, value);
}

/* ---- qualifiers, names, mode, group ------------------------------------ */

zeb_status_t cifutil_get_value_upcase(const char *label, char *buffer)
{
    zeb_status_t sts = cdu_present(label);
    if (zeb_sts_failed(sts)) {
        buffer[0] = '\0';
        return sts;
    }
    sts = cdu_get_value(label, buffer);
    if (!zeb_sts_failed(sts))
        for (char *p = buffer; *p != '\0'; p++)
            *p = (char)std::toupper((unsigned char)*p);
    return sts;
}

zeb_status_t cifutil_check_printable(const char *command_line)
{
    for (const unsigned char *p = (const unsigned char *)command_line; *p != '\0'; p++)
        if (!std::isprint(*p) && !std::isspace(*p))
            return ZEB_STS_NONPRINTBLE;
    return ZEB_STS_OK;
}

int cifutil_valid_name(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        (void)cif_signal(ZEB_STS_FACNAMBLA);
        return 0;
    }
    if (std::strlen(name) > 30) {
        (void)cif_signal(ZEB_STS_FACNAMLON, {name});
        return 0;
    }
    if (!std::isalpha((unsigned char)name[0])) {
        (void)cif_signal(ZEB_STS_FACNAMSTA, {name});
        return 0;
    }
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (!std::isalnum(c) && c != '_' && c != '$') {
            (void)cif_signal(ZEB_STS_FACNAMILL, {name, (int32_t)c});
            return 0;
        }
    }
    return 1;
}

int cifutil_unsupported_mode(void)
{
    // A command from another node (or a web page) never runs in the
    // development mode, whatever this node's setting.
    if (cifcomserv_get_current_req() != nullptr && cifcomserv_request_is_local() == 0)
        return 0;
    char buf[ENV_PRM_VALUE_SIZE] = "";
    (void)env_prm_get_parameter(env_prm_scope_group, "unsupported", buf, sizeof buf);
    return buf[0] == 'T' || buf[0] == 't' ? 1 : 0;
}

const char *cifutil_get_group(void)
{
    static char group[2048];
    group[0] = '\0';
    (void)env_prm_get_parameter(env_prm_scope_user, "group", group, sizeof group);
    return group;
}

const char *cifutil_own_node_name(void)
{
    // Asked once per process: on a node without a network address the
    // look-up logs that it falls back to loopback, and once is enough.
    static char name[256] = "";
    if (name[0] == '\0') {
        // The ACP says once that its node has no network address; the
        // command-line program would say it with every command.
        if (env_get_process_role() == env_role_cli)
            knl_n2id_quiet_loopback(1);
        if (zeb_sts_failed(knl_get_system_name(name, sizeof name)) || name[0] == '\0')
            std::snprintf(name, sizeof name, "%s", err_get_node_name());
        name[std::strcspn(name, " \t")] = '\0';
    }
    return name;
}

const char *cifutil_group_text(const char *group)
{
    static char text[2100];
    if (group == nullptr)
        group = cifutil_get_group();
    text[0] = '\0';
    if (group[0] != '\0' || cifutil_unsupported_mode() != 0)
        std::snprintf(text, sizeof text, " in group \"%s\"", group);
    return text;
}

/* ---- counter names --------------------------------------------------------- */

namespace {

struct cifutil__alias_t {
    const char *full;
    const char *short_name;
};

// The counters of a facility block and of a node block under the short
// names operators type in monitor pictures: the full name less its prefix,
// upper-cased, with a leading CRM spelt TM.
#define CIFUTIL_FAC(x) {"fdb_cn_" #x, nullptr}
#define CIFUTIL_LNK(x) {"ndb_cn_" #x, nullptr}
const cifutil__alias_t cifutil__fac_counters[] = {
    CIFUTIL_FAC(asm_msgs_to_apps), CIFUTIL_FAC(asm_msgs_from_apps), CIFUTIL_FAC(bm_ncf_events_delivered),
    CIFUTIL_FAC(bm_ncf_events_rcvd), CIFUTIL_FAC(crm_ncf_events_rcvd), CIFUTIL_FAC(crmfe_tx_rq_starts),
    CIFUTIL_FAC(crmfe_tx_rq_enqs), CIFUTIL_FAC(crmfe_tx_rq_commits), CIFUTIL_FAC(crmfe_tx_rq_aborts),
    CIFUTIL_FAC(crmfe_tx_accepts), CIFUTIL_FAC(crmfe_tx_rejects), CIFUTIL_FAC(crmfe_tx_replays),
    CIFUTIL_FAC(crmrt_tx_rq_starts), CIFUTIL_FAC(crmrt_tx_rq_enqs), CIFUTIL_FAC(crmrt_tx_rq_commits),
    CIFUTIL_FAC(crmrt_tx_rq_aborts), CIFUTIL_FAC(crmrt_tx_accepts), CIFUTIL_FAC(crmrt_tx_rejects),
    CIFUTIL_FAC(crmbe_tx_rq_starts), CIFUTIL_FAC(crmbe_tx_rq_enqs), CIFUTIL_FAC(crmbe_tx_rq_commits),
    CIFUTIL_FAC(crmbe_tx_rq_aborts), CIFUTIL_FAC(crmbe_tx_accepts), CIFUTIL_FAC(crmbe_tx_rejects),
    CIFUTIL_FAC(crmbe_tx_zeb_forgets), CIFUTIL_FAC(crmbe_crps_requested), CIFUTIL_FAC(rsc_gettxdst_calls),
    CIFUTIL_FAC(rsc_gettxdst_success), CIFUTIL_FAC(rsc_getevtdst_calls), CIFUTIL_FAC(rsc_getevtdst_success),
    CIFUTIL_FAC(rsc_gettxsrv_calls), CIFUTIL_FAC(rsc_gettxsrv_success), CIFUTIL_FAC(rsc_getevtrcv_calls),
    CIFUTIL_FAC(rsc_getevtrcv_success), CIFUTIL_FAC(rsc_fe_nodes), CIFUTIL_FAC(rsc_be_nodes),
    CIFUTIL_FAC(rsc_tr_server_classes), CIFUTIL_FAC(rsc_be_server_classes), CIFUTIL_FAC(rsc_server_chans),
    CIFUTIL_FAC(rsc_requester_chans), CIFUTIL_FAC(ncf_tr_fe_loss), CIFUTIL_FAC(ncf_tr_be_loss),
    CIFUTIL_FAC(ncf_tr_fe_gain), CIFUTIL_FAC(ncf_tr_be_gain), CIFUTIL_FAC(ncf_tr_fqm_loss),
    CIFUTIL_FAC(ncf_fe_tr_loss), CIFUTIL_FAC(ncf_fe_tr_nocur), CIFUTIL_FAC(ncf_fe_tr_gain),
    CIFUTIL_FAC(ncf_be_tr_loss), CIFUTIL_FAC(ncf_be_tr_gain), CIFUTIL_FAC(ncf_fqm_tr_loss),
    CIFUTIL_FAC(qrm_req_fac_queue), CIFUTIL_FAC(qrm_rsp_fac_queue), CIFUTIL_FAC(quo_tr_negos),
    CIFUTIL_FAC(quo_be_negos), CIFUTIL_FAC(quo_roles), CIFUTIL_FAC(quo_cfg_rejects), CIFUTIL_FAC(quo_atr_rejects),
    CIFUTIL_FAC(quo_viw_rejects), CIFUTIL_FAC(quo_rjct_from), CIFUTIL_FAC(quo_tr_bes_cnf),
    CIFUTIL_FAC(quo_tr_bes_rch), CIFUTIL_FAC(quo_tr_bes_qrt), CIFUTIL_FAC(quo_tr_trs_cnf),
    CIFUTIL_FAC(quo_tr_trs_rch), CIFUTIL_FAC(quo_tr_trs_qrt), CIFUTIL_FAC(quo_be_bes_cnf),
    CIFUTIL_FAC(quo_be_bes_rch), CIFUTIL_FAC(quo_be_bes_qrt), CIFUTIL_FAC(quo_be_trs_cnf),
    CIFUTIL_FAC(quo_be_trs_rch), CIFUTIL_FAC(quo_be_trs_qrt), CIFUTIL_FAC(quo_tr_mdps), CIFUTIL_FAC(quo_be_mdps),
    CIFUTIL_FAC(quo_tr_dmrs), CIFUTIL_FAC(quo_be_dmrs), CIFUTIL_FAC(quo_tr_state), CIFUTIL_FAC(quo_be_state),
    CIFUTIL_FAC(lck_holder), CIFUTIL_FAC(lck_quelen), CIFUTIL_FAC(fct_fe_to_tr_credit_used),
    CIFUTIL_FAC(fct_fe_to_tr_credit_rcvd), CIFUTIL_FAC(fct_fe_to_tr_credit_avl),
    CIFUTIL_FAC(fct_fe_to_tr_wait_secs), CIFUTIL_FAC(fct_fe_to_tr_reqs_sent),
    CIFUTIL_FAC(fct_fe_to_tr_grants_sent), CIFUTIL_FAC(fct_fe_to_tr_reqs_rcvd),
    CIFUTIL_FAC(fct_fe_to_tr_grants_rcvd), CIFUTIL_FAC(fct_tr_to_fe_credit_used),
    CIFUTIL_FAC(fct_tr_to_fe_credit_rcvd), CIFUTIL_FAC(fct_tr_to_fe_credit_avl),
    CIFUTIL_FAC(fct_tr_to_fe_wait_secs), CIFUTIL_FAC(fct_tr_to_fe_reqs_sent),
    CIFUTIL_FAC(fct_tr_to_fe_grants_sent), CIFUTIL_FAC(fct_tr_to_fe_reqs_rcvd),
    CIFUTIL_FAC(fct_tr_to_fe_grants_rcvd), CIFUTIL_FAC(fct_be_to_tr_credit_used),
    CIFUTIL_FAC(fct_be_to_tr_credit_rcvd), CIFUTIL_FAC(fct_be_to_tr_credit_avl),
    CIFUTIL_FAC(fct_be_to_tr_wait_secs), CIFUTIL_FAC(fct_be_to_tr_reqs_sent),
    CIFUTIL_FAC(fct_be_to_tr_grants_sent), CIFUTIL_FAC(fct_be_to_tr_reqs_rcvd),
    CIFUTIL_FAC(fct_be_to_tr_grants_rcvd), CIFUTIL_FAC(fct_tr_to_be_credit_used),
    CIFUTIL_FAC(fct_tr_to_be_credit_rcvd), CIFUTIL_FAC(fct_tr_to_be_credit_avl),
    CIFUTIL_FAC(fct_tr_to_be_wait_secs), CIFUTIL_FAC(fct_tr_to_be_reqs_sent),
    CIFUTIL_FAC(fct_tr_to_be_grants_sent), CIFUTIL_FAC(fct_tr_to_be_reqs_rcvd),
    CIFUTIL_FAC(fct_tr_to_be_grants_rcvd), CIFUTIL_FAC(fct_brd_to_tr_credit_used),
    CIFUTIL_FAC(fct_brd_to_tr_credit_rcvd), CIFUTIL_FAC(fct_brd_to_tr_credit_avl),
    CIFUTIL_FAC(fct_brd_to_tr_wait_secs), CIFUTIL_FAC(fct_brd_to_tr_reqs_sent),
    CIFUTIL_FAC(fct_brd_to_tr_grants_sent), CIFUTIL_FAC(fct_brd_to_tr_reqs_rcvd),
    CIFUTIL_FAC(fct_brd_to_tr_grants_rcvd), CIFUTIL_FAC(fct_brd_to_be_credit_used),
    CIFUTIL_FAC(fct_brd_to_be_credit_rcvd), CIFUTIL_FAC(fct_brd_to_be_credit_avl),
    CIFUTIL_FAC(fct_brd_to_be_wait_secs), CIFUTIL_FAC(fct_brd_to_be_reqs_sent),
    CIFUTIL_FAC(fct_brd_to_be_grants_sent), CIFUTIL_FAC(fct_brd_to_be_reqs_rcvd),
    CIFUTIL_FAC(fct_brd_to_be_grants_rcvd), CIFUTIL_FAC(fct_nr_fac_link_blocks),
    CIFUTIL_FAC(fct_nr_crd_req_q_entries), CIFUTIL_FAC(fct_min_brd_out_rate), CIFUTIL_FAC(ncf_fe_state),
    CIFUTIL_FAC(ncf_fe_in_prog), CIFUTIL_FAC(ncf_fe_rjct_sts), CIFUTIL_FAC(ncf_fe_searches),
    CIFUTIL_FAC(ncf_fe_quo_loss), CIFUTIL_FAC(ncf_fe_balance), CIFUTIL_FAC(fct_rq_fac_blkd),
    CIFUTIL_FAC(fct_sr_fac_blkd), CIFUTIL_FAC(fct_brd_fac_blkd), CIFUTIL_FAC(facility_spare_1),
    CIFUTIL_FAC(facility_spare_2), CIFUTIL_FAC(facility_spare_3), CIFUTIL_FAC(facility_spare_4),
    CIFUTIL_FAC(facility_spare_5), {nullptr, nullptr}};
const cifutil__alias_t cifutil__lnk_counters[] = {
    CIFUTIL_LNK(nio_msgs_sent), CIFUTIL_LNK(nio_tmo_sends), CIFUTIL_LNK(nio_msgs_rcvd), CIFUTIL_LNK(nio_pckts_sent),
    CIFUTIL_LNK(nio_pckts_rcvd), CIFUTIL_LNK(nio_bytes_sent), CIFUTIL_LNK(nio_bytes_rcvd),
    CIFUTIL_LNK(nio_writes_active), CIFUTIL_LNK(nio_reads_active), CIFUTIL_LNK(nio_bufovf), CIFUTIL_LNK(nio_seqerr),
    CIFUTIL_LNK(nio_rdincmp), CIFUTIL_LNK(nio_rderror), CIFUTIL_LNK(nio_wrerror), CIFUTIL_LNK(nio_reading),
    CIFUTIL_LNK(nio_writing), CIFUTIL_LNK(nio_waiting), CIFUTIL_LNK(ncf_initiated), CIFUTIL_LNK(ncf_confirmed),
    CIFUTIL_LNK(ncf_accepted), CIFUTIL_LNK(ncf_aborted), CIFUTIL_LNK(ncf_rejectee), CIFUTIL_LNK(ncf_link_loss),
    CIFUTIL_LNK(ncf_link_gain), CIFUTIL_LNK(ncf_ipt_msgs_sent), CIFUTIL_LNK(ncf_ipt_msgs_rcvd),
    CIFUTIL_LNK(ncf_queries_sent), CIFUTIL_LNK(ncf_responses_rcvd), CIFUTIL_LNK(ncf_queries_rcvd),
    CIFUTIL_LNK(ncf_responses_sent), CIFUTIL_LNK(ncf_pathlost), CIFUTIL_LNK(ncf_thirdparty),
    CIFUTIL_LNK(ncf_disconnect), CIFUTIL_LNK(ncf_linkexit), CIFUTIL_LNK(ncf_timeout), CIFUTIL_LNK(ncf_protocol),
    CIFUTIL_LNK(ncf_isolates), CIFUTIL_LNK(ncf_failcode), CIFUTIL_LNK(qrm_req_link_queue),
    CIFUTIL_LNK(qrm_rsp_link_queue), CIFUTIL_LNK(lck_req_in_link), CIFUTIL_LNK(lck_req_out_link),
    CIFUTIL_LNK(lck_grants_link), CIFUTIL_LNK(fct_credit_used), CIFUTIL_LNK(fct_credit_rcvd),
    CIFUTIL_LNK(fct_credit_wait_secs), CIFUTIL_LNK(fct_credit_reqs_rcvd), CIFUTIL_LNK(fct_credit_grants_rcvd),
    CIFUTIL_LNK(fct_credit_reqs_sent), CIFUTIL_LNK(fct_credit_grants_sent), CIFUTIL_LNK(nio_stall_1_sec),
    CIFUTIL_LNK(nio_stall_3_sec), CIFUTIL_LNK(nio_stall_10_sec), CIFUTIL_LNK(nio_stall_30_sec),
    CIFUTIL_LNK(nio_tot_stall), CIFUTIL_LNK(nio_tot_stall_sec), CIFUTIL_LNK(link_spare_1),
    CIFUTIL_LNK(link_spare_2), CIFUTIL_LNK(link_spare_3), CIFUTIL_LNK(link_spare_4), CIFUTIL_LNK(link_spare_5),
    {nullptr, nullptr}};
#undef CIFUTIL_FAC
#undef CIFUTIL_LNK
static_assert(sizeof cifutil__fac_counters / sizeof cifutil__fac_counters[0] == 146, "145 facility counters");
static_assert(sizeof cifutil__lnk_counters / sizeof cifutil__lnk_counters[0] == 62, "61 link counters");

// The short name of a full counter name (see above) into out.
void cifutil__short_name(const char *full, char *out, size_t size)
{
    const char *rest = full + 7; // "fdb_cn_" and "ndb_cn_" alike
    std::string s;
    if (std::strncmp(rest, "crm", 3) == 0) {
        s = "TM";
        rest += 3;
    }
    for (const char *p = rest; *p != '\0'; p++)
        s += (char)std::toupper((unsigned char)*p);
    std::snprintf(out, size, "%s", s.c_str());
}

// The full name of a short counter name, or NULL.
const char *cifutil__alias(const char *upper)
{
    char name[80];
    for (const cifutil__alias_t *table : {cifutil__fac_counters, cifutil__lnk_counters})
        for (const cifutil__alias_t *a = table; a->full != nullptr; a++) {
            cifutil__short_name(a->full, name, sizeof name);
            if (std::strcmp(name, upper) == 0)
                return a->full;
        }
    return nullptr;
}

struct cifutil__xref_t {
    std::string cls;
    std::string field;
    std::string files;
};
bool cifutil__xref_on = false;
std::vector<cifutil__xref_t> cifutil__xref; // sorted by field
std::string cifutil__xref_file;             // "name.type " of the current picture
uint32_t cifutil__last_class = 0;

void cifutil__xref_add(const char *cls, const char *field)
{
    if (!cifutil__xref_on)
        return;
    size_t i = 0;
    while (i < cifutil__xref.size() && cifutil__xref[i].field < field)
        i++;
    if (i == cifutil__xref.size() || cifutil__xref[i].field != field) {
        cifutil__xref_t e;
        e.cls.assign(cls, std::min<size_t>(std::strlen(cls), 16));
        e.field.assign(field, std::min<size_t>(std::strlen(field), 34));
        cifutil__xref.insert(cifutil__xref.begin() + (std::ptrdiff_t)i, e);
    }
    if (!cifutil__xref_file.empty() && cifutil__xref[i].files.find(cifutil__xref_file) == std::string::npos)
        cifutil__xref[i].files += cifutil__xref_file;
}

zeb_status_t cifutil__resolve(char *buffer, size_t size, bool alias_done)
{
    char text[256];
    std::snprintf(text, sizeof text, "%s", buffer);
    for (char *p = text; *p != '\0'; p++)
        *p = (char)std::tolower((unsigned char)*p);
    char *colon = std::strchr(text, ':');
    if (colon != nullptr) {
        *colon = '\0';
        const char *cls = text;
        const char *field = colon + 1;
        if (field[0] != '\0' && apirqif_check_infcla_item(cls, field) != 0) {
            cifutil__xref_add(cls, field);
            std::snprintf(buffer, size, "%s:%s", cls, field);
            return ZEB_STS_OK;
        }
        *colon = ':';
        (void)cif_signal(ZEB_STS_FLDNFND, {text});
        return ZEB_STS_FLDNFND;
    }
    if (!alias_done) {
        char upper[256];
        std::snprintf(upper, sizeof upper, "%s", text);
        for (char *p = upper; *p != '\0'; p++)
            *p = (char)std::toupper((unsigned char)*p);
        if (const char *full = cifutil__alias(upper)) {
            std::snprintf(buffer, size, "%s", full);
            return cifutil__resolve(buffer, size, true);
        }
    }
    for (uint32_t n = 0; n < 16; n++) {
        uint32_t cls = (cifutil__last_class + n) % 16;
        const char *name = apirqif_infcla_name(cls);
        if (name == nullptr || name[0] == '\0')
            continue;
        if (apirqif_check_infcla_item(name, text) != 0) {
            cifutil__last_class = cls;
            cifutil__xref_add(name, text);
            std::snprintf(buffer, size, "%s:%s", name, text);
            return ZEB_STS_OK;
        }
    }
    (void)cif_signal(ZEB_STS_FLDNFND, {text});
    return ZEB_STS_FLDNFND;
}

} // namespace

zeb_status_t cifutil_resolve_counter_name(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return ZEB_STS_INVARGPTR;
    return cifutil__resolve(buffer, size, false);
}

void cifutil_set_counter_xref(int on)
{
    cifutil__xref_on = on != 0;
}

void cifutil_set_xref_file(const char *file_spec)
{
    cifutil__xref_file.clear();
    if (file_spec == nullptr || file_spec[0] == '\0')
        return;
    std::vector<char> dev(KNL_FILE_PATH_MAX), dir(KNL_FILE_PATH_MAX), name(KNL_FILE_PATH_MAX),
        type(KNL_FILE_PATH_MAX);
    knl_parse_file_spec(file_spec, dev.data(), dir.data(), name.data(), type.data());
    cifutil__xref_file = std::string(name.data()) + "." + type.data() + " ";
}

void cifutil_print_counter_xref(void)
{
    for (const cifutil__xref_t &e : cifutil__xref) {
        std::string key = e.cls + ":" + e.field;
        write_formatted("%-36s used in : %s\n", key.c_str(), e.files.c_str());
    }
}

void cifutil_free_counter_xref(void)
{
    cifutil__xref.clear();
    cifutil__xref_file.clear();
}

/* ---- node names ------------------------------------------------------------ */

int cifutil_node_name_from_env(const char *name, char *out, size_t size)
{
    if (name == nullptr || name[0] == '\0' || out == nullptr || size == 0)
        return 0;
    std::string var = "ZEB_NODE_";
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        // A variable name holds letters, digits and '_' only; any other
        // character in the node name means no variable can map it.
        if (!std::isalnum(c) && c != '_')
            return 0;
        var += (char)std::toupper(c);
    }
    const char *value = knl_get_env_string(var.c_str());
    if (value == nullptr || value[0] == '\0')
        return 0;
    std::snprintf(out, size < 256 ? size : 256, "%s", value);
    return 1;
}

int cifutil_get_node_id(const char *node_name, knl_net_full_id_t *id)
{
    if (ncf_is_template_name(node_name) != 0) {
        std::memset(id, 0, sizeof *id);
        return 1;
    }
    zeb_status_t sts = ncf_resolve_node_name(node_name, id);
    if (zeb_sts_ok(sts) || sts == ZEB_STS_NOGZANAM || sts == ZEB_STS_NOIPNAM)
        return 1;
    (void)cif_signal(sts, {node_name});
    return 0;
}

int cifutil_get_node_id_logged(const char *node_name, knl_net_full_id_t *id)
{
    if (ncf_is_template_name(node_name) != 0) {
        std::memset(id, 0, sizeof *id);
        return 1;
    }
    zeb_status_t sts = ncf_resolve_node_name(node_name, id);
    if (zeb_sts_ok(sts))
        return 1;
    int result = 0;
    zeb_status_t shown = sts;
    if (sts == ZEB_STS_NOGZANAM || sts == ZEB_STS_NOIPNAM) {
        (void)cif_signal(sts, {node_name});
        cif_set_latest_status(ZEB_STS_OK);
        result = 1;
    } else if (sts == ZEB_STS_ENOGZANAM || sts == ZEB_STS_ENOIPNAM || sts == ZEB_STS_NOGZA ||
               sts == ZEB_STS_NOTCP) {
        (void)cif_signal(sts, {node_name});
    } else {
        shown = ZEB_STS_NODNOTKNO;
        (void)cif_signal(ZEB_STS_NODNOTKNO, {node_name});
    }
    (void)ERR_LOG(ZEB_STS_NAMERR);
    (void)ERR_LOG(shown, node_name);
    return result;
}

int cifutil_same_node(const knl_net_full_id_t *a, const knl_net_full_id_t *b)
{
    return knl_net_compare_ids(a, b) == KNL_NET_ID_SAME ? 1 : 0;
}

/* ---- creating the ACP or the command server ------------------------------- */

uint32_t cifutil_process_start_timeout(void)
{
    return (uint32_t)env_atoi_getenv("PROCESS_START_TIMEOUT", 60, 1, 3600);
}

namespace {

// The program the new process runs: the setting's absolute path, else this
// very program (never a name looked up in PATH).
bool cifutil__image(int32_t type, char *buf, size_t size)
{
    const char *dbg = knl_get_env_string(type == CIF_PRC_ACP ? "ZEB_DBG_ACP_IMAGE" : "ZEB_DBG_CSV_IMAGE");
    if (dbg != nullptr && dbg[0] == '/' && std::strlen(dbg) < size) {
        std::snprintf(buf, size, "%s", dbg);
        return true;
    }
    if (dbg != nullptr && dbg[0] != '\0')
        ZEB_TRACE(env_sbs_cif, "ignoring image %s: not an absolute path", dbg);
    return knl_get_image_file_name(nullptr, buf, size) != 0;
}

// One step of the wait: in a server the event queue is served (requests
// arriving meanwhile are queued by their handlers and run after this
// command), in the command-line program the process just sleeps.
void cifutil__wait_step(int32_t ms)
{
    uint32_t role = cif_get_state();
    if (role != env_role_comserv && role != env_role_acp) {
        knl_sleep_ms(ms);
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // A stop ends one pass only; the server's loop looks at its own
        // stop flag once this command is done.
        (void)evt_dispatch_all();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        (void)knl_io_poll(evt_pending_count() != 0 || tim_immediate_timer_pending() ? 0 : (int32_t)left.count());
        (void)tim_dispatch();
    }
}

// Waits until the new process publishes its handle, dies, or outlives the
// deadline (then it is killed).  `registered` identifies the process
// ("<pid> <start time>"); pid 0: a live process found published, wait for
// its handle only.
void cifutil__wait_for(int32_t type, const char *kind, uint32_t pid, const char *registered, const char *node)
{
    using clock = std::chrono::steady_clock;
    const uint32_t limit_s = cifutil_process_start_timeout();
    const clock::time_point start = clock::now();
    const clock::time_point deadline = start + std::chrono::seconds(limit_s);
    clock::time_point next_note = start + std::chrono::seconds(10);
    for (;;) {
        uint32_t hdl = type == CIF_PRC_ACP ? cifutil_get_acp_ipchdl() : cifutil_get_csv_ipchdl();
        if (hdl != 0)
            return;
        bool alive;
        if (pid != 0) {
            alive = knl_pid_matches((knl_pid_t)pid, registered) != 0;
        } else {
            uint32_t p = type == CIF_PRC_ACP ? cifutil_get_acp_pid() : cifutil_get_csv_pid();
            alive = p != 0 && knl_pid_matches((knl_pid_t)p, type == CIF_PRC_ACP ? cifutil_get_acp_pid_text()
                                                                                 : cifutil_get_csv_pid_text()) != 0;
        }
        if (!alive) {
            // It may have published its handle just before it ended.
            hdl = type == CIF_PRC_ACP ? cifutil_get_acp_ipchdl() : cifutil_get_csv_ipchdl();
            if (hdl == 0)
                (void)cif_signal(ZEB_STS_ERRACCNOD, {node});
            return;
        }
        if (clock::now() >= deadline) {
            ZEB_TRACE(env_sbs_cif, "%s (pid %u) did not start within %u seconds", kind, (unsigned)pid,
                      (unsigned)limit_s);
            write_formatted("%s did not start within %u seconds and was stopped\n", kind, (unsigned)limit_s);
            if (pid != 0) {
                (void)knl_kill_process_matching((knl_pid_t)pid, registered);
                // Whatever it published of itself names a dead process now.
                uint32_t published = type == CIF_PRC_ACP ? cifutil_get_acp_pid() : cifutil_get_csv_pid();
                if (published == pid) {
                    if (type == CIF_PRC_ACP)
                        cifutil_set_acp_pid(0);
                    else
                        cifutil_set_csv_pid(0);
                }
            }
            (void)cif_signal(ZEB_STS_ERRACCNOD, {node});
            return;
        }
        cifutil__wait_step(50);
        // Ctrl-C in the command-line program ends the wait; the process
        // goes on starting and serves the next command.
        if (cif_get_state() == env_role_cli && knltio_get_interrupt() != 0) {
            write_formatted("\ncommand interrupted while %s was starting\n", kind);
            cif_set_latest_status(CIF_STS_ERROR);
            return;
        }
        if (clock::now() >= next_note) {
            next_note += std::chrono::seconds(10);
            (void)cif_signal(ZEB_STS_WFPROCESS, {kind});
            cif_set_latest_status(ZEB_STS_OK);
        }
    }
}

void cifutil__lock_resource(int32_t type, char *buf, size_t size)
{
    if (type == CIF_PRC_ACP) {
        std::snprintf(buf, size, "create_acp_");
        return;
    }
    char user[256] = "";
    knl_get_my_username(user, sizeof user);
    std::string r = "create_csv_";
    for (size_t i = 0; user[i] != '\0' && i < 32; i++) {
        unsigned char c = (unsigned char)std::tolower((unsigned char)user[i]);
        // The lock file's name allows [A-Za-z0-9_$.-]; anything else (a
        // domain's backslash among them) becomes a hyphen.
        r += std::isalnum(c) || c == '_' || c == '$' || c == '.' || c == '-' ? (char)c : '-';
    }
    std::snprintf(buf, size, "%s", r.c_str());
}

} // namespace

zeb_status_t cifutil_create_zeb_prc_if_reqd(int32_t process_type, int32_t partitions, int32_t reserve_mb)
{
    if (process_type != CIF_PRC_ACP && process_type != CIF_PRC_COMSERV) {
        ZEB_TRACE(env_sbs_cif, "Illegal process_quotas->process_type %d", (int)process_type);
        write_formatted("Illegal process_quotas->process_type %d\n", (int)process_type);
        (void)cif_signal(ZEB_STS_BUGCHECK);
        return ZEB_STS_BUGCHECK;
    }
    const bool acp = process_type == CIF_PRC_ACP;
    const char *kind = acp ? "acp" : "comserv";
    // A live command server published with its handle: nothing to create
    // and no lock to take (the locked path would find the same and return).
    // This is every command of a running program after its first.
    if (!acp) {
        uint32_t hdl = cifutil_get_csv_ipchdl();
        if (hdl != 0 && hdl <= (uint32_t)INT32_MAX && cifutil_get_csv_pid_on_link((int32_t)hdl) != 0)
            return ZEB_STS_OK;
    }
    // the name read once at start-up (asking the kernel again logs a
    // warning on every call where the node has no network address)
    const char *node = cifutil_own_node_name();

    char resource[KNL_LOCK_RESOURCE_SIZE];
    cifutil__lock_resource(process_type, resource, sizeof resource);
    knl_lksb_t lock;
    std::memset(&lock, 0, sizeof lock);
    knl_init_lock(&lock, resource);
    if (zeb_sts_failed(knl_get_node_lock(&lock, 1, 0, 0, 1))) {
        (void)cif_signal(ZEB_STS_LOCKFAIL, {resource});
        return ZEB_STS_OK;
    }

    uint32_t pid = acp ? cifutil_get_acp_pid() : cifutil_get_csv_pid();
    const char *text = acp ? cifutil_get_acp_pid_text() : cifutil_get_csv_pid_text();
    if (pid != 0 && knl_pid_matches((knl_pid_t)pid, text) != 0) {
        if (acp)
            (void)cif_signal(ZEB_STS_ZEBALRSTA);
        cifutil__wait_for(process_type, kind, 0, "", node);
        return knl_free_node_lock(&lock);
    }
    // A stale pid (its process gone, or the number reused) is withdrawn.
    if (cifutil__parse(text) != 0) {
        if (acp)
            cifutil_set_acp_pid(0);
        else
            cifutil_set_csv_pid(0);
    }
    if (acp) {
        cifutil_set_acp_ipchdl(0);
        const err_log_data_t *log = err_get_log_data();
        if (log != nullptr && log->num_files == 0 && log->output_to_console == 0)
            (void)cif_signal(ZEB_STS_NOLOGSET);
        (void)cif_signal(ZEB_STS_ZEBSTART, {node, cifutil_group_text(nullptr)});
    } else {
        cifutil_set_csv_ipchdl(0);
        (void)cif_signal(ZEB_STS_STACOMSRV, {node, cifutil_group_text(nullptr)});
        knl_ipc_reset_proc_table();
    }

    // The sizes are in the store before the ACP exists: it reads them early
    // in its start-up and refuses to run without the partition count.
    if (acp) {
        char value[16];
        std::snprintf(value, sizeof value, "%d", (int)partitions);
        (void)env_prm_set_parameter(env_prm_scope_group, "partition", value);
        std::snprintf(value, sizeof value, "%d", (int)reserve_mb);
        (void)env_prm_set_parameter(env_prm_scope_group, "resmemsize", value);
    }
    char image[KNL_FILE_PATH_MAX] = "";
    knl_pid_t child = 0;
    if (cifutil__image(process_type, image, sizeof image)) {
        uint32_t role = cif_get_state();
        uint32_t self = role == env_role_comserv || role == env_role_acp ? (uint32_t)knl_get_my_pid() : 0;
        char pidarg[32];
        std::snprintf(pidarg, sizeof pidarg, "/pid=%u", (unsigned)self);
        const char *argv[] = {image, "become", kind, pidarg, nullptr};
        ZEB_TRACE(env_sbs_cif, "starting %s become %s %s", image, kind, pidarg);
        if (zeb_sts_failed(knl_exec_argv(argv, &child)))
            child = 0;
    }
    if (child == 0) {
        (void)cif_signal(ZEB_STS_KNLEXECFAIL, {kind, node, cifutil_group_text(nullptr)});
        return knl_free_node_lock(&lock);
    }
    // The identity of the new process, read at once: a pid that is reused
    // later never passes for it.
    char registered[32 + KNL_PROC_START_TIME_SIZE];
    char start[KNL_PROC_START_TIME_SIZE] = "";
    (void)knl_get_pid_start_time(child, start, sizeof start);
    std::snprintf(registered, sizeof registered, "%u%s", (unsigned)child, start);
    cifutil__wait_for(process_type, kind, (uint32_t)child, registered, node);
    return knl_free_node_lock(&lock);
}

/* ---- the end of the ACP ------------------------------------------------------ */

void cifutil_stop_zeb(void)
{
    ZEB_TRACE(env_sbs_cif, "Stop ZEB on node %s %s", cifutil_own_node_name(), cifutil_group_text(nullptr));
    // Two flushes: the second one carries what the first one's completion
    // still wrote.
    crm_jnl_start_flush_node(nullptr);
    crm_jnl_start_flush_node(nullptr);
    knl_env_close_gza_sockets();
    // Stopped by a command (STOP ZEB through the command server): the pid
    // is withdrawn at once, so that no further command is sent here.  The
    // command server relaying this very STOP ZEB takes the answer from the
    // link it passed the request on, so the last calls withdraw the handle
    // too (both only while they still name this process).
    if (cifcomserv_get_current_req() != nullptr && cifutil_get_acp_pid() == (uint32_t)knl_get_my_pid())
        cifutil_set_acp_pid(0);
    // Ending the pass after the current event lets the handler that asked
    // for the stop finish first.
    cifutil__stop = true;
    cifcsrv_on_sigint(SIGINT);
}

int cifutil_stop_requested(void)
{
    return cifutil__stop ? 1 : 0;
}

#ifdef ZEB_FAULT_INJECTION
void cifutil_test_reset_stop(void)
{
    cifutil__stop = false;
}
#endif
