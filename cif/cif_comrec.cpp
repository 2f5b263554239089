// The command records on the road between the command-line program, the
// user's command server and the ACP: the queue of requests a server holds,
// the current request and its status, the responses, and the handlers of
// the road's local messages.
//
// A request arrives as a local message from a peer we do not trust.  Its
// bytes are copied into a zero-filled record only after their length is
// checked, every text field must end inside its field, and the identities
// it claims (where responses go, the requester's pid and session) must be
// those of the link it came on: the transport writes the link's partner
// into the request's status word, which means nothing in transit.  The
// requester's privilege is taken from the link's peer credentials, never
// from the request.  Nothing a peer sends reaches an assertion: a bad
// request is refused, traced and counted, and the server goes on.
#include "cif/cif_road.h"
#include "cif/cif_remsrv.h"

#include "cif/cif.h"
#include "cif/cif_apichan.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "knl/ipc.h"
#include "knl/knl_file.h"
#include "knl/knl_ipc.h"
#include "knl/knl_n2id.h"
#include "knl/knl_proc.h"
#include "knl/knl_user.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// Samples are taken by the sample commands' module when it is linked in.
extern void cifsample_take_samples(cif_cmd_req_t *req) __attribute__((weak));

namespace {

// The least privilege that runs a command for a requester: the information
// group's.  What changes the node needs the operator's, which perform_in
// checks before such a worker runs (and DO_COMMAND checks itself).
constexpr uint32_t cif__run_min_privilege = knl_priv_info;

// A queued request and what the link told us of its requester.
struct cif__qreq_t {
    cif__qreq_t *next;
    cif__qreq_t *prev;
    uint64_t seq;
    int32_t link_id; // the IPC identity of the link it came on
    uint32_t uid;
    int32_t pid;        // the peer's process id (0 where the transport does not tell)
    uint32_t privilege; // knl_privilege_t of uid/pid
    int local;          // from this node's command-line program (or its command server)
    uint32_t child_pid; // the DO_COMMAND child that answers it, 0 none
    uint32_t remote_conn; // the network connection of a request from another node, 0 none
    int32_t acp_link;     // the ACP's link it was passed on, 0 none: its answers come on that link only
    uint32_t acp_timer;   // the watch on a silent ACP while acp_link is set, 0 none
    uint32_t acp_answers; // the ACP's answers since the watch was last armed
    cif_cmd_req_t req;
};

struct cif__queue_t {
    cif__qreq_t *first = nullptr;
    cif__qreq_t *last = nullptr;
    uint32_t count = 0;
    uint64_t next_seq = 1;
};

cif__queue_t cif__q;
cif_cmd_req_t *cif__current = nullptr;
cif_road_stats_t cif__stats;

bool cif__in_server(void)
{
    uint32_t role = env_get_process_role();
    return role == env_role_comserv || role == env_role_acp;
}

cif__qreq_t *cif__find(const cif_cmd_req_t *req)
{
    if (req == nullptr)
        return nullptr;
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (&q->req == req)
            return q;
    return nullptr;
}

cif__qreq_t *cif__alloc(void)
{
    void *p = RDM_MALLOC(env_sbs_cif, sizeof(cif__qreq_t));
    if (p == nullptr)
        return nullptr;
    std::memset(p, 0, sizeof(cif__qreq_t));
    return static_cast<cif__qreq_t *>(p);
}

void cif__enqueue(cif__qreq_t *q)
{
    q->seq = cif__q.next_seq++;
    q->prev = cif__q.last;
    q->next = nullptr;
    if (cif__q.last != nullptr)
        cif__q.last->next = q;
    else
        cif__q.first = q;
    cif__q.last = q;
    cif__q.count++;
}

// Frees a record, queued or not (a refused request never was).
void cif__release(cif__qreq_t *q)
{
    if (cif__current == &q->req)
        (void)cifcomserv_set_current_req(nullptr);
    if (q->acp_timer != 0)
        (void)tim_cancel_timer_id(q->acp_timer);
    bool queued = false;
    for (cif__qreq_t *p = cif__q.first; p != nullptr; p = p->next)
        queued = queued || p == q;
    if (queued) {
        if (q->prev != nullptr)
            q->prev->next = q->next;
        else
            cif__q.first = q->next;
        if (q->next != nullptr)
            q->next->prev = q->prev;
        else
            cif__q.last = q->prev;
        cif__q.count--;
    }
    RDM_FREE(env_sbs_cif, q);
}

// Output lines of the current request go to its requester, a block of
// lines to a message: a long output (DUMP JOURNAL's 275,000 lines) is not
// a message and a send per line.  A requester writes a text as it comes,
// lines or a block of them alike (a launched child's output reaches it in
// pieces of many lines too).
void cif__request_sink(const char *text, size_t, void *)
{
    cifcomserv_send_text(text);
}

const char *cif__own_node(void)
{
    return cifutil_own_node_name();
}

const char *cif__code_name(uint32_t code)
{
    static constexpr const char *names[] = {"aurevoir", "sample", "srv_cmd", "acp_cmd", "sample-multi"};
    return code < sizeof names / sizeof names[0] ? names[code] : "unknown";
}

const char *cif__reply_name(uint32_t code)
{
    static constexpr const char *names[] = {"aurevoir", "sample", "text", "final"};
    return code < sizeof names / sizeof names[0] ? names[code] : "unknown";
}

void cif__trace_hdr(const cif_cmd_hdr_t *h)
{
    ZEB_TRACE(env_sbs_cif, "request_id %08" PRIx32 ":%08" PRIx32 " rq_node %.79s version %" PRIu32, h->request_id[0],
              h->request_id[1], h->rq_node_name, h->version);
    ZEB_TRACE(env_sbs_cif, "rq_ipchdl %" PRIu32 " sr_node %.79s term_id %" PRIu32, h->rq_ipchdl, h->sr_node_name,
              h->term_id);
}

void cif__trace_req(const cif_cmd_req_t *r)
{
    cif__trace_hdr(&r->header);
    ZEB_TRACE(env_sbs_cif, "cmd_dev %.79s output_width %" PRIu32, r->cmd_dev, r->output_width);
    ZEB_TRACE(env_sbs_cif, "default_dir %.79s request_code %s", r->default_dir, cif__code_name(r->request_code));
    ZEB_TRACE(env_sbs_cif, "command: %.480s", r->command);
}

void cif__trace_rsp(const cif_cmd_rsp_t *r, const char *data)
{
    cif__trace_hdr(&r->header);
    ZEB_TRACE(env_sbs_cif, "reply_code %s  status %" PRId32 " %s", cif__reply_name(r->reply_code), r->rsp_sts,
              err_get_code_text(r->rsp_sts));
    ZEB_TRACE(env_sbs_cif, "data: %" PRIu32 " %.*s", r->data_len, (int)(r->data_len > 480 ? 480 : r->data_len),
              data != nullptr ? data : "");
}

// One message to a partner without blocking the server on a peer that does
// not read: a full link gets a bounded wait, then the response is dropped.
// A partner that let such a wait run out is not waited for again until a
// send to it succeeds: a silent requester costs the server one wait.
constexpr size_t cif__stalled_max = 16;
int32_t cif__stalled[cif__stalled_max];

bool cif__is_stalled(int32_t partner)
{
    for (int32_t p : cif__stalled)
        if (p == partner)
            return true;
    return false;
}

void cif__set_stalled(int32_t partner, bool on)
{
    for (int32_t &p : cif__stalled)
        if (p == partner)
            p = 0;
    if (!on)
        return;
    for (int32_t &p : cif__stalled)
        if (p == 0) {
            p = partner;
            return;
        }
    cif__stalled[(uint32_t)partner % cif__stalled_max] = partner;
}

void cif__send(uint32_t evtcod, const void *data, uint32_t len, int32_t partner)
{
    zeb_status_t sts = ipc_send(env_sbs_cif, evtcod, data, len, 1, partner, nullptr);
    if (sts == ipc_sts_eagain_f && !cif__is_stalled(partner)) {
        if (knl_ipc_wait_link_writable(partner, 10000) != 0)
            sts = ipc_send(env_sbs_cif, evtcod, data, len, 1, partner, nullptr);
        if (zeb_sts_failed(sts))
            cif__set_stalled(partner, true);
    }
    if (zeb_sts_ok(sts) && cif__is_stalled(partner))
        cif__set_stalled(partner, false);
    if (zeb_sts_failed(sts)) {
        cif__stats.lost_replies++;
        ZEB_TRACE(env_sbs_cif, "response 22/%u to %d not sent, status 0x%08x", (unsigned)evtcod, (int)partner,
                  (unsigned)sts);
    }
}

// 1 when the text field ends inside its size.
bool cif__terminated(const char *field, size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}

// Connections whose peer was found to be its user's published command
// server, with the publication as it read then.  A connection is one
// process for its whole life, so while the publication reads the same its
// requests need no new look at the user database or the process table (a
// server relays command after command on one connection).
struct cif__csv_seen_t {
    uint64_t link_word; // knl_io_handle_word of the connection, 0 unused
    uint32_t uid;
    int32_t pid;
    char pattern[ENV_PRM_NAME_SIZE];
    char value[ENV_PRM_VALUE_SIZE];
    env_prm_slot_t *slot; // where the publication was read last
};
constexpr size_t cif__csv_seen_max = 8;
cif__csv_seen_t cif__csv_seen[cif__csv_seen_max];
size_t cif__csv_seen_next;

// The published command server of a user, as "<pid><start time>": true
// when the request's link is that process.
bool cif__is_command_server(int32_t link_id, uint32_t uid, int32_t pid)
{
    if (pid <= 0)
        return false;
    IO_HANDLE *io = knl_ipc_find_link(link_id);
    uint64_t word = io != nullptr ? knl_io_handle_word(io) : 0;
    cif__csv_seen_t *seen = nullptr;
    for (cif__csv_seen_t &e : cif__csv_seen)
        if (word != 0 && e.link_word == word && e.uid == uid && e.pid == pid)
            seen = &e;
    char pattern[ENV_PRM_NAME_SIZE];
    if (seen != nullptr) {
        // The publication read where it was found last (one slot, not a
        // search of the whole store): the same text, the same process.
        char now[ENV_PRM_VALUE_SIZE];
        if (zeb_sts_ok(env_prm_get_key_cached(seen->pattern, now, &seen->slot)) && now[0] != '\0' &&
            std::strncmp(now, seen->value, sizeof now) == 0)
            return true;
        std::memcpy(pattern, seen->pattern, sizeof pattern);
    } else {
        char user[KNL_USER_NAME_SIZE] = "";
        knl_get_user_name(uid, user, sizeof user);
        if (std::strpbrk(user, "*?%") != nullptr)
            return false;
        std::snprintf(pattern, sizeof pattern, "u.%s.csv_pid", user);
    }
    char **slots = env_find_wild_shmem_sbs(env_sbs_cif, pattern);
    if (slots == nullptr) {
        if (seen != nullptr)
            seen->link_word = 0;
        return false;
    }
    bool found = false;
    char copy[ENV_PRM_VALUE_SIZE];
    for (char **s = slots; *s != nullptr && !found; s++) {
        const char *value = *s + ENV_PRM_NAME_SIZE;
        std::snprintf(copy, sizeof copy, "%.*s", (int)(ENV_PRM_VALUE_SIZE - 1), value);
        unsigned long v = std::strtoul(copy, nullptr, 10);
        if (v != (unsigned long)pid)
            continue;
        found = (seen != nullptr && std::strcmp(copy, seen->value) == 0) || knl_pid_matches((knl_pid_t)pid, copy) != 0;
    }
    env_free_wild_shmem_sbs(env_sbs_cif, slots);
    if (!found) {
        if (seen != nullptr)
            seen->link_word = 0;
        return false;
    }
    if (seen == nullptr && word != 0) {
        seen = &cif__csv_seen[cif__csv_seen_next++ % cif__csv_seen_max];
        seen->link_word = word;
        seen->uid = uid;
        seen->pid = pid;
        std::memcpy(seen->pattern, pattern, sizeof seen->pattern);
        seen->slot = nullptr;
    }
    if (seen != nullptr)
        std::memcpy(seen->value, copy, sizeof seen->value);
    return true;
}

// Refuses an arrived request that was never queued: its message and a final
// reply go back on the link it came on, then it is freed.
void cif__refuse(cif__qreq_t *q, zeb_status_t status, const char *why, std::initializer_list<cif_arg_t> args = {})
{
    ZEB_TRACE(env_sbs_cif, "command request from %d refused: %s", (int)q->link_id, why);
    q->req.header.rq_ipchdl = (uint32_t)q->link_id;
    q->req.latest_error_code = ZEB_STS_OK;
    cif_cmd_req_t *prev = cifcomserv_set_current_req(&q->req);
    write_formatted("command request refused: %s\n", why);
    (void)cif_signal(status, args);
    cifcomserv_send_final_reply_r(&q->req, "");
    (void)cifcomserv_set_current_req(prev == &q->req ? nullptr : prev);
    cif__release(q);
}

uint32_t cif__queued_by(int32_t link_id)
{
    uint32_t n = 0;
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (q->link_id == link_id && q->req.header.rq_ipchdl != 0)
            n++;
    return n;
}

void cif__handle_command_request(cif_cmd_req_t *req)
{
    ZEB_TRACE(env_sbs_cif, "processing: %.80s", req->command);
    if (cifcomserv_requester_privilege() < cif__run_min_privilege) {
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    configure_output(req->output_width, 0);
    char saved[256] = "";
    bool moved = false;
    // Already standing in the requester's directory (getcwd names the
    // directory as it resolves now, so the same text is the same place):
    // no move there and back.  Should the command move this process
    // itself, it is still brought back.
    bool stayed = false;
    uint32_t changes = 0;
    if (req->default_dir[0] != '\0') {
        if (getcwd(saved, sizeof saved) == nullptr)
            saved[0] = '\0';
        if (saved[0] == '/' && std::strcmp(saved, req->default_dir) == 0) {
            stayed = true;
            changes = knl_current_directory_changes();
        }
    }
    if (req->default_dir[0] != '\0' && !stayed) {
        ZEB_TRACE(env_sbs_cif, "chdir to working directory %.79s", req->default_dir);
        if (chdir(req->default_dir) != 0) {
            // A command with relative paths must not act in another
            // directory: it does not run.
            write_formatted("the command did not run: cannot change to the working directory (%s)\n",
                            knl_net_errno_text());
            (void)cif_signal(ZEB_STS_ERRACCDIR, {static_cast<const char *>(req->default_dir)});
            return;
        }
        moved = true;
    }
    ZEB_TRACE(env_sbs_cif, "leaving write_string output as unbufferred");
    (void)cifcommand_process_one_command(req->command);
    if (stayed && knl_current_directory_changes() != changes)
        moved = true;
    if (moved && saved[0] != '\0') {
        ZEB_TRACE(env_sbs_cif, "chdir to default directory %s", saved);
        if (chdir(saved) != 0)
            ZEB_TRACE(env_sbs_cif, "failed to chdir(%s) back", saved);
    }
    ZEB_TRACE(env_sbs_cif, "leaving");
}

// A live ACP that stops answering (stopped by a signal, or stuck in a
// long pass) keeps its link open, so no loss ends the wait of a request
// passed on to it: a watch does.  The request names itself in the timer
// by its queue sequence number, never by its address, as it may be freed
// before the timer fires.
void cif__watch_acp(cif__qreq_t *q)
{
    if (q->acp_timer != 0)
        (void)tim_cancel_timer_id(q->acp_timer);
    q->acp_answers = 0;
    q->acp_timer = 0;
    (void)tim_set_timer(env_sbs_cif, CIF_EVT_ACP_SILENT, &q->seq, sizeof q->seq, cifcomserv_acp_response_timeout(),
                        &q->acp_timer);
}

void cif__send_command_to_acp(cif_cmd_req_t *req)
{
    ZEB_TRACE(env_sbs_cif, "sending acp_cmd to acp");
    cifcomserv_set_latest_error(ZEB_STS_OK);
    uint32_t acp = cifutil_get_acp_ipchdl();
    bool alive = acp != 0 && acp <= (uint32_t)INT32_MAX && cifutil_get_acp_pid_on_link((int32_t)acp) != 0;
    zeb_status_t sts = ZEB_STS_OK;
    // The ACP answers to this command server, which relays.
    uint32_t requester = req->header.rq_ipchdl;
    req->header.rq_ipchdl = (uint32_t)ipc_get_my_pid();
    int written = -1;
    for (int attempt = 0; alive && attempt < 2; attempt++) {
        sts = ipc_send(env_sbs_cif, CIF_EVT_COMMAND, req, cif_req_msg_len(req), 1, (int32_t)acp, nullptr);
        if (zeb_sts_failed(sts))
            break;
        // Written at once: an ACP that ended since (its link hung up)
        // refuses the write here, and the link is closed; the process
        // table then says whether the published ACP still runs (a new
        // connection to it is tried once) or is gone ("not running").
        written = knl_ipc_send_now((int32_t)acp);
        if (written >= 0)
            break;
        alive = cifutil_get_acp_pid_on_link((int32_t)acp) != 0;
    }
    if (zeb_sts_ok(sts) && written < 0)
        sts = ipc_sts_send_err_f;
    req->header.rq_ipchdl = requester;
    if (!alive) {
        (void)cif_signal(ZEB_STS_ZEBNOTSTA);
    } else {
        if (zeb_sts_failed(sts)) {
            (void)cif_signal(ZEB_STS_NOACP);
            cifutil_set_acp_pid(0);
        } else if (cif__qreq_t *q = cif__find(req)) {
            // The ACP's answers are taken from this link even once the ACP
            // has withdrawn its publication (STOP ZEB ends it before its
            // last answer is read here).
            q->acp_link = (int32_t)acp;
            cif__watch_acp(q);
        }
    }
    if (!cifcomserv_latest_error_failed()) {
        ZEB_TRACE(env_sbs_cif, "acp command sent, awaiting results %" PRIu32 " %" PRIu32, req->header.request_id[0],
                  req->header.request_id[1]);
        (void)cifcomserv_save_cmd_for_later();
    } else {
        ZEB_TRACE(env_sbs_cif, "acp command failed, done %" PRIu32 " %" PRIu32, req->header.request_id[0],
                  req->header.request_id[1]);
    }
}

void cif__disconnect(cif_cmd_req_t *req)
{
    // Only the server's own user or an operator may end it.
    cif__qreq_t *q = cif__find(req);
    if (q == nullptr || (q->uid != (uint32_t)getuid() && q->privilege < knl_priv_operator)) {
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    bool daemon_too = req->command[0] == '+';
    for (cif__qreq_t *p = cif__q.first; p != nullptr; p = p->next) {
        if (p->req.header.rq_ipchdl == 0)
            continue;
        (void)cif_signal_for_req(&p->req, ZEB_STS_SRVDISCON, {cif__own_node(), cifutil_group_text(nullptr)});
        cifcomserv_send_final_reply_r(&p->req, "command server has disconnected");
    }
    cifcsrv_on_sigint(0);
    if (daemon_too && zeb_sts_failed(knl_stop_zebd()))
        ZEB_TRACE(env_sbs_cif, "the port daemon did not answer the stop");
}

void cif__handle_sample_request(cif_cmd_req_t *req)
{
    ZEB_TRACE(env_sbs_cif, "Requesting sampling info from acp");
    if (cifcomserv_requester_privilege() < cif__run_min_privilege) {
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    if (cifsample_take_samples == nullptr) {
        write_string(1, "information samples are not available yet\n");
        (void)cif_signal(ZEB_STS_FUNCNOTSUP);
        return;
    }
    cifsample_take_samples(req);
}

} // namespace

uint32_t cifcomserv_acp_response_timeout(void)
{
    return (uint32_t)env_atoi_getenv("ACP_RESPONSE_TIMEOUT", 300, 1, 86400);
}

// ---- the current request and its status ------------------------------------

cif_cmd_req_t *cifcomserv_get_current_req(void)
{
    return cif__current;
}

cif_cmd_req_t *cifcomserv_set_current_req(cif_cmd_req_t *req)
{
    // The lines gathered so far are the outgoing request's: they go to it
    // while it is still the current one.
    if (cif__in_server())
        cifoutp_flush_request_block();
    cif_cmd_req_t *prev = cif__current;
    cif__current = req;
    if (cif__in_server()) {
        if (req != nullptr) {
            cifoutp_set_request_block_sink(cif__request_sink, nullptr);
            cifoutp_set_request_status(&req->latest_error_code);
        } else {
            cifoutp_set_request_sink(nullptr, nullptr);
            cifoutp_set_request_status(nullptr);
        }
    }
    return prev;
}

cif_cmd_req_t *cifcomserv_save_cmd_for_later(void)
{
    cif_cmd_req_t *req = cif__current;
    (void)cifcomserv_set_current_req(nullptr);
    return req;
}

void cifcomserv_restore_saved_cmd(cif_cmd_req_t *req)
{
    (void)cifcomserv_set_current_req(req);
}

cif_cmd_req_t *cifcomserv_delete_cmd_req(cif_cmd_req_t *req)
{
    if (req == nullptr)
        return nullptr;
    ZEB_TRACE(env_sbs_cif, "marking command request for deletion");
    req->header.rq_ipchdl = 0;
    evt_stop_dispatch();
    return req;
}

void cifcomserv_set_latest_error(zeb_status_t status)
{
    if (cif__in_server()) {
        if (cif__current != nullptr)
            cif__current->latest_error_code = status;
        return;
    }
    cif_set_latest_status(status);
}

zeb_status_t cifcomserv_get_latest_error(void)
{
    if (cif__in_server())
        return cif__current != nullptr ? cif__current->latest_error_code : (zeb_status_t)ZEB_STS_OK;
    return cif_latest_status();
}

void cifcomserv_set_status_symbol(void)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.15s", err_get_code_text(cifcomserv_get_latest_error()));
    (void)knl_set_env_string("ZEB_STATUS", text);
}

zeb_status_t cif_signal_for_req(cif_cmd_req_t *req, zeb_status_t status, std::initializer_list<cif_arg_t> args)
{
    cif_cmd_req_t *prev = cifcomserv_set_current_req(req);
    zeb_status_t sts = cif_signal(status, args);
    (void)cifcomserv_set_current_req(prev);
    return sts;
}

// ---- responses -------------------------------------------------------------------

void send_reply(cif_cmd_req_t *req, cif_cmd_rsp_t *rsp, uint32_t length)
{
    if (req == nullptr || req->header.rq_ipchdl == 0)
        return;
    int32_t partner = (int32_t)req->header.rq_ipchdl;
    // A request from another node is answered over its connection.
    const cif__qreq_t *q = env_get_process_role() == env_role_comserv ? cif__find(req) : nullptr;
    if (q != nullptr && q->remote_conn != 0) {
        if (cifremsrv_send_reply(q->remote_conn, rsp, length) == 0)
            cif__stats.lost_replies++;
        return;
    }
    if (env_get_process_role() == env_role_acp) {
        cif__send(CIF_EVT_ACP_RSP, rsp, length, partner);
        return;
    }
    // A local request's answers go back on the local link it came on.
    cif__send(CIF_EVT_SRV_RSP, rsp, length, partner);
}

void cifcomserv_send_reply_r(cif_cmd_req_t *req, const cif_cmd_rsp_t *rsp, const void *data, uint32_t length)
{
    // The lines the current request's output gathered go first, so that
    // its answers keep their order (the final one last).
    if (req != nullptr && req == cif__current && cif__in_server())
        cifoutp_flush_request_block();
    if (length > IPC_MSGMAX - sizeof(cif_cmd_rsp_t))
        length = IPC_MSGMAX - sizeof(cif_cmd_rsp_t);
    uint32_t total = (uint32_t)sizeof(cif_cmd_rsp_t) + length;
    auto *block = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_cif, total));
    if (block == nullptr) {
        cif__stats.lost_replies++;
        return;
    }
    cif_cmd_rsp_t head = *rsp;
    head.data_len = length;
    head.data_ptr = 0;
    std::memcpy(block, &head, sizeof head);
    if (length > 0)
        std::memcpy(block + sizeof head, data, length);
    send_reply(req, reinterpret_cast<cif_cmd_rsp_t *>(block), total);
    RDM_FREE(env_sbs_cif, block);
}

namespace {

void cif__respond(cif_cmd_req_t *req, uint32_t reply_code, zeb_status_t status, const char *text)
{
    if (!cif__in_server()) {
        ZEB_TRACE(env_sbs_cif, "internal error: a response in the command-line process (cif_state != env_zeb_main)");
        return;
    }
    if (req == nullptr || req->header.rq_ipchdl == 0)
        return;
    if (text == nullptr)
        text = "";
    cif_cmd_rsp_t rsp;
    std::memset(&rsp, 0, sizeof rsp);
    rsp.header = req->header;
    rsp.rsp_sts = status;
    rsp.reply_code = reply_code;
    size_t n = std::strlen(text);
    if (n > IPC_MSGMAX - sizeof rsp - 1)
        n = IPC_MSGMAX - sizeof rsp - 1;
    // The text travels with its NUL: a cut text gets one of its own.
    char *copy = static_cast<char *>(RDM_MALLOC(env_sbs_cif, n + 1));
    if (copy == nullptr) {
        cif__stats.lost_replies++;
        return;
    }
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    cifcomserv_send_reply_r(req, &rsp, copy, (uint32_t)(n + 1));
    RDM_FREE(env_sbs_cif, copy);
}

} // namespace

void cifcomserv_send_text(const char *text)
{
    cifcomserv_send_text_r(cif__current, text);
}

void cifcomserv_send_text_r(cif_cmd_req_t *req, const char *text)
{
    cif__respond(req, cif_rsp_text, ZEB_STS_OK, text);
}

void cifcomserv_send_final_reply(const char *text)
{
    cifcomserv_send_final_reply_r(cif__current, text);
}

void cifcomserv_send_final_reply_r(cif_cmd_req_t *req, const char *text)
{
    if (req == nullptr || !cif__in_server())
        return cif__respond(req, cif_rsp_final, ZEB_STS_OK, text);
    cif__respond(req, cif_rsp_final, req->latest_error_code, text);
    (void)cifcomserv_delete_cmd_req(req);
}

// ---- the requester ---------------------------------------------------------

uint32_t cifcomserv_requester_privilege(void)
{
    if (!cif__in_server())
        return knl_get_privilege();
    cif__qreq_t *q = cif__find(cif__current);
    return q != nullptr ? q->privilege : (uint32_t)knl_priv_none;
}

int cifcomserv_request_is_local(void)
{
    if (!cif__in_server())
        return 1;
    cif__qreq_t *q = cif__find(cif__current);
    return q != nullptr ? q->local : 0;
}

uint32_t cifcomserv_requester_uid(const cif_cmd_req_t *req)
{
    cif__qreq_t *q = cif__find(req);
    return q != nullptr ? q->uid : 0xFFFFFFFFu;
}

int cifcsrv_remote_node(const char *node_name)
{
    if (node_name == nullptr || node_name[0] == '\0')
        return 0;
    // Cut as the record's field is; asked for every request, so copied
    // without formatting.
    char name[CIF_NODE_NAME_SIZE];
    size_t n = strnlen(node_name, sizeof name - 1);
    std::memcpy(name, node_name, n);
    name[n] = '\0';
    if (strcasecmp(name, cif__own_node()) == 0)
        return 0;
    knl_net_full_id_t id;
    if (zeb_sts_failed(knl_net_name_to_id(name, &id))) {
        ZEB_TRACE(env_sbs_cif, "cifutil_get_node_id() failed for node %s", name);
        return 1;
    }
    knl_net_full_id_t mine;
    knl_net_get_my_full_id(&mine);
    return knl_net_compare_ids(&id, &mine) == KNL_NET_ID_SAME ? 0 : 1;
}

// ---- the queue ----------------------------------------------------------------

cif_cmd_req_t *cifcomserv_next_req(uint64_t *cursor)
{
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (q->seq > *cursor) {
            *cursor = q->seq;
            return &q->req;
        }
    return nullptr;
}

uint32_t cifcomserv_queued_count(void)
{
    return cif__q.count;
}

void cifcomserv_free_req(cif_cmd_req_t *req)
{
    cif__qreq_t *q = cif__find(req);
    if (q != nullptr)
        cif__release(q);
}

void cifcomserv_free_marked(void)
{
    cif__qreq_t *q = cif__q.first;
    while (q != nullptr) {
        cif__qreq_t *next = q->next;
        if (q->req.header.rq_ipchdl == 0)
            cif__release(q);
        q = next;
    }
}

void cifcomserv_set_child(cif_cmd_req_t *req, uint32_t pid)
{
    cif__qreq_t *q = cif__find(req);
    if (q == nullptr)
        return;
    q->child_pid = pid;
    req->header.term_id = pid;
}

cif_cmd_req_t *cifcomserv_find_child_req(uint32_t pid)
{
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (pid != 0 && q->child_pid == pid)
            return &q->req;
    return nullptr;
}

uint32_t cifcomserv_waiting_count(void)
{
    uint32_t n = 0;
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (q->req.header.rq_ipchdl != 0)
            n++;
    return n;
}

void cifcomserv_trace_requests(void)
{
    ZEB_TRACE(env_sbs_cif, "Request list:%s", cif__q.first == nullptr ? " (empty)" : "");
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        cif__trace_req(&q->req);
}

const cif_road_stats_t *cifcomserv_stats(void)
{
    return &cif__stats;
}

cif_cmd_req_t *cifcomserv_find_matching_req(const cif_cmd_hdr_t *h)
{
    uint32_t own = (uint32_t)ipc_get_my_pid();
    cif_cmd_req_t *found = nullptr;
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next) {
        const cif_cmd_hdr_t &r = q->req.header;
        if (r.rq_ipchdl == 0)
            continue;
        if (r.request_id[0] != h->request_id[0] || r.request_id[1] != h->request_id[1])
            continue;
        if (!(r.rq_ipchdl == h->rq_ipchdl || r.rq_ipchdl == own || h->rq_ipchdl == own))
            continue;
        if (std::strncmp(r.rq_node_name, h->rq_node_name, CIF_NODE_NAME_SIZE) != 0 ||
            std::strncmp(r.sr_node_name, h->sr_node_name, CIF_NODE_NAME_SIZE) != 0 || r.rq_pid != h->rq_pid)
            continue;
        if (found != nullptr)
            ZEB_TRACE(env_sbs_cif, "ANOMALY: multiple request match");
        found = &q->req;
    }
    return found;
}

cif_cmd_req_t *cifcomserv_req_still_valid(const cif_cmd_hdr_t *saved, cif_cmd_req_t *req)
{
    cif__qreq_t *q = cif__find(req);
    if (q == nullptr || saved == nullptr)
        return nullptr;
    const cif_cmd_hdr_t &r = req->header;
    if (r.request_id[0] != saved->request_id[0] || r.request_id[1] != saved->request_id[1] ||
        r.rq_ipchdl != saved->rq_ipchdl || r.term_id != saved->term_id || r.rq_pid != saved->rq_pid ||
        std::strncmp(r.rq_node_name, saved->rq_node_name, CIF_NODE_NAME_SIZE) != 0 ||
        std::strncmp(r.sr_node_name, saved->sr_node_name, CIF_NODE_NAME_SIZE) != 0)
        return nullptr;
    return req;
}

cif_cmd_req_t *cifcomserv_only_req(void)
{
    return cif__q.count == 1 ? &cif__q.first->req : nullptr;
}

// ---- running a request ------------------------------------------------------------

void cifcomserv_run_request(cif_cmd_req_t *req)
{
    uint32_t role = env_get_process_role();
    switch (req->request_code) {
    case cif_req_aurevoir:
        cif__disconnect(req);
        break;
    case cif_req_sample:
    case cif_req_sample_multi:
        cif__handle_sample_request(req);
        break;
    case cif_req_srv_cmd:
        cif__handle_command_request(req);
        break;
    case cif_req_acp_cmd:
        if (role == env_role_acp) {
            cif__handle_command_request(req);
        } else if (cifcomserv_requester_privilege() < cif__run_min_privilege) {
            (void)cif_signal(ZEB_STS_INSUFPRIV);
        } else {
            cif__send_command_to_acp(req);
        }
        break;
    default:
        ZEB_TRACE(env_sbs_cif, "Ignoring unhandled command code '%u'", (unsigned)req->request_code);
        break;
    }
}

// ---- handlers ----------------------------------------------------------------------

uint32_t cifcomserv_take_request(const void *data, uint32_t len, cif_cmd_req_t *req, int32_t *link_id)
{
    std::memset(req, 0, sizeof *req);
    *link_id = 0;
    if (data == nullptr || len < CIF_REQ_FIXED_SIZE + 1 || len > sizeof(cif_cmd_req_t))
        return cif_req_short;
    std::memcpy(req, data, len);
    // The transport put the link's partner here; nothing else may.
    *link_id = req->latest_error_code;
    req->latest_error_code = ZEB_STS_OK;
    return cif_req_accepted;
}

uint32_t cifcomserv_check_request(cif_cmd_req_t *req, uint32_t len, int32_t link_id, int32_t peer_pid, int in_acp)
{
    cif_cmd_req_t &r = *req;
    size_t command_size = len > CIF_REQ_FIXED_SIZE ? len - CIF_REQ_FIXED_SIZE : 0;
    if (command_size > CIF_CMD_SIZE)
        command_size = CIF_CMD_SIZE;
    if (command_size == 0 || !cif__terminated(r.command, command_size) ||
        !cif__terminated(r.header.rq_node_name, CIF_NODE_NAME_SIZE) ||
        !cif__terminated(r.header.sr_node_name, CIF_NODE_NAME_SIZE) || !cif__terminated(r.cmd_dev, sizeof r.cmd_dev) ||
        !cif__terminated(r.default_dir, sizeof r.default_dir)) {
        // The fields are made safe to show before a refusal quotes them.
        r.header.rq_node_name[CIF_NODE_NAME_SIZE - 1] = '\0';
        r.header.sr_node_name[CIF_NODE_NAME_SIZE - 1] = '\0';
        r.cmd_dev[sizeof r.cmd_dev - 1] = '\0';
        r.default_dir[sizeof r.default_dir - 1] = '\0';
        r.command[command_size > 0 ? command_size - 1 : 0] = '\0';
        return cif_req_unterminated;
    }
    if (r.header.rq_ipchdl != (uint32_t)link_id)
        return cif_req_not_the_link;
    // In the ACP the link is a command server's, relaying for its requester.
    if (in_acp == 0 && peer_pid > 0 &&
        (r.header.rq_pid != (uint32_t)peer_pid || r.header.term_id != (uint32_t)peer_pid))
        return cif_req_not_the_peer;
    return cif_req_accepted;
}

void handle_evt_command(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t role = env_get_process_role();
    cif__qreq_t *q = cif__alloc();
    if (q == nullptr) {
        ZEB_TRACE(env_sbs_cif, "no memory for a command request");
        return;
    }
    if (cifcomserv_take_request(data, len, &q->req, &q->link_id) != cif_req_accepted) {
        cif__stats.short_requests++;
        ZEB_TRACE(env_sbs_cif, "command request of %u bytes dropped", (unsigned)len);
        cif__release(q);
        return;
    }
    int32_t pid = 0;
    if (q->link_id == 0 || q->link_id == -1 || knl_ipc_peer_identity(q->link_id, &q->uid, &pid) == 0) {
        cif__stats.unknown_link++;
        ZEB_TRACE(env_sbs_cif, "command request on no known link (%d) dropped", (int)q->link_id);
        cif__release(q);
        return;
    }
    q->pid = pid;
    q->privilege = knl_get_user_privilege(q->uid, pid);
    cif_cmd_req_t &r = q->req;
    switch (cifcomserv_check_request(&r, len, q->link_id, pid, role == env_role_acp ? 1 : 0)) {
    case cif_req_accepted:
        break;
    case cif_req_unterminated:
        cif__stats.unterminated++;
        cif__refuse(q, ZEB_STS_ILLIPCOP, "a text field of the request has no end");
        return;
    case cif_req_not_the_link:
        cif__stats.identity_mismatch++;
        cif__refuse(q, ZEB_STS_ILLIPCOP, "its reply handle is not the link it came on");
        return;
    default:
        cif__stats.identity_mismatch++;
        cif__refuse(q, ZEB_STS_ILLIPCOP, "its process or session is not that of the link it came on");
        return;
    }
    // The ACP takes commands from command servers only, which checked
    // their requesters; the privilege is that of the server's user.
    if (role == env_role_acp && !cif__is_command_server(q->link_id, q->uid, pid)) {
        cif__stats.not_a_command_server++;
        cif__refuse(q, ZEB_STS_ILLIPCOP, "the ACP takes commands from command servers only");
        return;
    }
    q->local = cifcsrv_remote_node(r.header.rq_node_name) == 0 ? 1 : 0;
    if (cif__queued_by(q->link_id) >= CIF_QUEUE_PER_REQUESTER || cif__q.count >= CIF_QUEUE_TOTAL) {
        cif__stats.over_cap++;
        cif__refuse(q, ZEB_STS_TOOMANYOBJ, "too many requests are waiting in the command server");
        return;
    }
    cif__enqueue(q);
    ZEB_TRACE(env_sbs_cif, "event command from %d (uid %u, privilege %u)", (int)q->link_id, (unsigned)q->uid,
              (unsigned)q->privilege);
    cif__trace_req(&r);
    evt_stop_dispatch();
}

void handle_evt_srv_rsp(uint32_t, uint32_t, void *, uint32_t len)
{
    // Servers never receive responses of a command server.
    cif__stats.bad_responses++;
    ZEB_TRACE(env_sbs_cif, "server response of %u bytes in a server dropped", (unsigned)len);
}

void handle_evt_acp_rsp(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(cif_cmd_rsp_t)) {
        cif__stats.bad_responses++;
        ZEB_TRACE(env_sbs_cif, "acp response of %u bytes dropped", (unsigned)len);
        return;
    }
    auto *rsp = static_cast<cif_cmd_rsp_t *>(data);
    int32_t link_id = (int32_t)rsp->data_ptr;
    rsp->data_ptr = 0;
    // Only from a link that a waiting request was passed on: the ACP it
    // went to answers it, whatever is published by then.
    bool from_acp = false;
    if (link_id > 0)
        for (const cif__qreq_t *q = cif__q.first; q != nullptr && !from_acp; q = q->next)
            from_acp = q->req.header.rq_ipchdl != 0 && q->acp_link == link_id;
    if (rsp->data_len != len - sizeof(cif_cmd_rsp_t) || !from_acp || env_get_process_role() != env_role_comserv) {
        cif__stats.bad_responses++;
        ZEB_TRACE(env_sbs_cif, "acp response dropped: data_len %u in %u bytes, from %d, the ACP is %u",
                  (unsigned)rsp->data_len, (unsigned)len, (int)link_id, (unsigned)cifutil_get_acp_ipchdl());
        return;
    }
    const char *text = static_cast<const char *>(data) + sizeof(cif_cmd_rsp_t);
    ZEB_TRACE(env_sbs_cif, "event acp response");
    cif__trace_rsp(rsp, text);
    cif_cmd_req_t *req = cifcomserv_find_matching_req(&rsp->header);
    cif__qreq_t *wq = req != nullptr ? cif__find(req) : nullptr;
    if (wq == nullptr || wq->acp_link != link_id) {
        cif__stats.unmatched_responses++;
        ZEB_TRACE(env_sbs_cif, "FAILED to find matching request for acp_response");
        return;
    }
    if (rsp->header.version == CIF_HDR_VERSION || cifcsrv_remote_node(req->header.rq_node_name) != 0) {
        ZEB_TRACE(env_sbs_cif, "evt_acp_rsp: found command, sending to ipchdl %" PRIu32, req->header.rq_ipchdl);
        rsp->header.rq_ipchdl = req->header.rq_ipchdl;
        wq->acp_answers++;
        send_reply(req, rsp, len);
        if (rsp->reply_code == cif_rsp_final)
            (void)cifcomserv_delete_cmd_req(req);
        return;
    }
    ZEB_TRACE(env_sbs_cif, "evt_acp_rsp: version mismatch");
    (void)cif_signal_for_req(req, ZEB_STS_VERMISMAT);
    cifcomserv_send_final_reply_r(req, "");
}

void handle_evt_acp_silent(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint64_t seq = 0;
    if (data == nullptr || len < sizeof seq)
        return;
    std::memcpy(&seq, data, sizeof seq);
    cif__qreq_t *q = cif__q.first;
    while (q != nullptr && q->seq != seq)
        q = q->next;
    if (q == nullptr)
        return;
    q->acp_timer = 0;
    cif_cmd_req_t *r = &q->req;
    if (r->header.rq_ipchdl == 0 || q->acp_link == 0)
        return;
    // Answers came since the watch was armed: the ACP is slow, not silent.
    // The silence that ends the wait lies between one and two periods.
    if (q->acp_answers != 0) {
        cif__watch_acp(q);
        return;
    }
    uint32_t secs = cifcomserv_acp_response_timeout();
    ZEB_TRACE(env_sbs_cif, "the ACP on link %d gave no answer in %u seconds", (int)q->acp_link, (unsigned)secs);
    // What it may still send for this request is dropped: it comes on a
    // link that no waiting request names.
    q->acp_link = 0;
    char text[160];
    std::snprintf(text, sizeof text, "the ACP of node %s did not answer within %u seconds\n", cif__own_node(),
                  (unsigned)secs);
    cifcomserv_send_text_r(r, text);
    (void)cif_signal_for_req(r, ZEB_STS_NOACP);
    cifcomserv_send_final_reply_r(r, "");
}

void handle_evt_ipc_lost(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(int32_t))
        return;
    int32_t lost = 0;
    std::memcpy(&lost, data, sizeof lost);
    ZEB_TRACE(env_sbs_cif, "event ipc lost ipchdl=%u (0x%x)", (unsigned)lost, (unsigned)lost);
    cif__set_stalled(lost, false);
    if (env_get_process_role() == env_role_comserv) {
        uint32_t acp = cifutil_get_acp_ipchdl();
        // The held API calls first, while their requests are still queued:
        // each gets its final reply before the requests of the lost partner
        // are marked below.
        cifapi_cleanup_after_prc_death((uint32_t)lost);
        if (acp == 0 || (int32_t)acp == lost)
            cifapi_cleanup_after_acp_death();
        // The requests passed on to the ACP of that link get no more
        // answers from it.  Each knows its ACP's link: the publication may
        // already be withdrawn (a stopped ACP) or name a new ACP.
        for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next) {
            cif_cmd_req_t *r = &q->req;
            if (r->header.rq_ipchdl == 0 || q->acp_link == 0 || q->acp_link != lost || r == cif__current)
                continue;
            ZEB_TRACE(env_sbs_cif, "handle_evt_ipc_lost: ACP lost");
            (void)cif_signal_for_req(r, ZEB_STS_ACPNOTVIA);
            cifcomserv_send_final_reply_r(r, "");
        }
        // A publication of that link names a process that is gone.
        if (lost > 0 && cifutil_get_acp_ipchdl() == (uint32_t)lost && cifutil_get_acp_pid() == 0)
            cifutil_set_acp_ipchdl(0);
    }
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next) {
        if (q->req.header.rq_ipchdl != 0 && q->remote_conn == 0 && (int32_t)q->req.header.rq_ipchdl == lost) {
            ZEB_TRACE(env_sbs_cif, "deleting command for dead client %d", (int)lost);
            (void)cifcomserv_delete_cmd_req(&q->req);
        }
    }
}

int cifcomserv_request_is_queued(const cif_cmd_req_t *req)
{
    // Only addresses are compared: a request put aside may have been freed
    // since (its requester went away), and must not be read then.
    for (const cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (&q->req == req)
            return q->req.header.rq_ipchdl != 0 ? 1 : 0;
    return 0;
}

// ---- requests from other nodes ------------------------------------------------

int cifcomserv_take_remote_request(const cif_cmd_req_t *req, uint32_t conn)
{
    cif__qreq_t *q = cif__alloc();
    if (q == nullptr)
        return 0;
    q->req = *req;
    // The requester is known by its connection: its link id is one no
    // local link has, so the per-requester limit counts it apart.
    q->remote_conn = conn;
    q->link_id = INT32_MIN + (int32_t)(conn & 0xFFu);
    // The serving node's user is the one the connect-back logged in as:
    // this server's own, with that user's privilege here.
    q->uid = (uint32_t)getuid();
    q->pid = (int32_t)getpid();
    q->privilege = knl_get_user_privilege(q->uid, q->pid);
    q->local = 0;
    // The requester's directory is of its own node.
    q->req.default_dir[0] = '\0';
    q->req.latest_error_code = ZEB_STS_OK;
    if (cif__queued_by(q->link_id) >= CIF_QUEUE_PER_REQUESTER || cif__q.count >= CIF_QUEUE_TOTAL) {
        cif__stats.over_cap++;
        ZEB_TRACE(env_sbs_cif, "request from node %.79s refused: too many waiting", q->req.header.rq_node_name);
        cif__enqueue(q);
        cif_cmd_req_t *prev = cifcomserv_set_current_req(&q->req);
        write_string(1, "command request refused: too many requests are waiting in the command server\n");
        (void)cif_signal(ZEB_STS_TOOMANYOBJ);
        cifcomserv_send_final_reply_r(&q->req, "");
        (void)cifcomserv_set_current_req(prev == &q->req ? nullptr : prev);
        return 0;
    }
    cif__enqueue(q);
    ZEB_TRACE(env_sbs_cif, "request from node %.79s on connection %u", q->req.header.rq_node_name, (unsigned)conn);
    cif__trace_req(&q->req);
    return 1;
}

uint32_t cifcomserv_request_conn(const cif_cmd_req_t *req)
{
    const cif__qreq_t *q = cif__find(req);
    return q != nullptr ? q->remote_conn : 0;
}

void cifcomserv_drop_conn_requests(uint32_t conn)
{
    for (cif__qreq_t *q = cif__q.first; q != nullptr; q = q->next)
        if (conn != 0 && q->remote_conn == conn && q->req.header.rq_ipchdl != 0)
            (void)cifcomserv_delete_cmd_req(&q->req);
}
