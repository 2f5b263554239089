// The command-line side of the command road.  A command whose place is the
// command server or the ACP is sent from here, as one request per target
// node, to the user's command server on this node (created when none
// runs); its responses come back as text lines, samples and one final
// response carrying the command's status, and are printed node by node.
//
// Also here: a worker run in this process under the node lock, the /OUTPUT
// file of a command, and the workers of CONNECT, DISCONNECT SERVER (STOP
// HTTP_SERVER), SET ENVIRONMENT and SHOW ENVIRONMENT.
//
// A request for another node goes to this node's command server too, which
// sends it on to the user's command server of that node (cif_remsrv.cpp).
#include "cif/cif_road.h"
#include "cif/cif_remsrv.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_list.h"
#include "cif/cif_out.h"
#include "cif/cif_tables.h"
#include "knl/ipc.h"
#include "knl/knl_file.h"
#include "knl/knl_ipc.h"
#include "knl/knl_jnl.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "knl/knl_proc.h"
#include "knl/knl_tio.h"
#include "mgmt/cif_show.h"
#include "mgmt/cif_show_cmd.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// A response waiting under its node: the 200-byte head and a NUL-ended
// copy of its data.
struct cifremx__rsp_t {
    cifremx__rsp_t *next;
    cif_cmd_rsp_t head;
    char *data; // data_len bytes and a NUL; NULL when there are none
};

// A line held back in HTML mode.
struct cifremx__line_t {
    cifremx__line_t *next;
    char *msg;
};

namespace {

// A list holds each node once; the bound keeps a list of names typed on one
// command line in fixed storage.
constexpr uint32_t cifremx__max_nodes = 64;
// In HTML mode a node's lines beyond this many printed characters are held
// back until its final response.
constexpr uint32_t cifremx__html_hold_after = 2048;
// Held-back lines are printed once they reach this many bytes: a server
// that writes without end must not take this process's memory with it.
constexpr size_t cifremx__html_hold_max = 4u * 1024u * 1024u;
// Longest command sent (the parser's line, NUL excluded).
constexpr size_t cifremx__max_command = CIF_LINE_SIZE - 1;

struct cifremx__list_t {
    cif_cmd_node_t nodes[cifremx__max_nodes];
    uint32_t count;
};

struct cifremx__state_t {
    bool initialised;
    cif_cmd_req_t *request;     // the process's one request record
    uint32_t last_id[2];        // request_id of the previous request
    cifremx__list_t lists[2];   // 0 default (SET ENVIRONMENT), 1 the command's
    knl_net_full_id_t ids[2][cifremx__max_nodes]; // the nodes' ids, by list and position
    zeb_status_t overall;       // the command's status over all nodes
    bool html_line_flag;        // the previous printed line began with "%ZEB-"
    bool on_road;               // a command is being sent or waits for responses
    size_t held_bytes;          // bytes of the held-back lines
    cifremx_sample_sink_t sample_save;
    cifremx_sample_clear_t sample_clear;
    void (*group_routine)(void);
    // /OUTPUT: the redirection it replaced (ZEB_OUT=), restored after.
    bool output_set;
    char saved_output[4096];
};
cifremx__state_t cifremx__st;

// Signals the status (its message line, and it becomes the command's
// latest) and returns it: cif_signal itself returns the output layer's
// status, not the one signalled.
zeb_status_t cifremx__fail(zeb_status_t status, std::initializer_list<cif_arg_t> args = {})
{
    (void)cif_signal(status, args);
    return status;
}

const char *cifremx__own_node(void)
{
    return cifutil_own_node_name();
}

// Bounded copy that always ends the field with a NUL.
void cifremx__copy(char *dst, size_t size, const char *src)
{
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

void cifremx__free_rsp(cifremx__rsp_t *r)
{
    if (r->data != nullptr)
        RDM_FREE(env_sbs_cif, r->data);
    RDM_FREE(env_sbs_cif, r);
}

void cifremx__free_held(cif_cmd_node_t *node)
{
    while (node->held_first != nullptr) {
        cifremx__line_t *l = node->held_first;
        node->held_first = l->next;
        RDM_FREE(env_sbs_cif, l->msg);
        RDM_FREE(env_sbs_cif, l);
    }
    node->held_last = nullptr;
}

void cifremx__free_responses(cif_cmd_node_t *node)
{
    while (node->rsp_first != nullptr) {
        cifremx__rsp_t *r = node->rsp_first;
        node->rsp_first = r->next;
        cifremx__free_rsp(r);
    }
    node->rsp_last = nullptr;
}

void cifremx__clear_list(uint32_t kind)
{
    cifremx__list_t &list = cifremx__st.lists[kind];
    for (uint32_t i = 0; i < list.count; i++) {
        cifremx__free_responses(&list.nodes[i]);
        cifremx__free_held(&list.nodes[i]);
    }
    std::memset(&list, 0, sizeof list);
}

// 1 when the name is this node: its name in any case, or a name that
// resolves to this node's id.
int cifremx__is_own_node(const char *name)
{
    if (name[0] == '\0' || strcasecmp(name, cifremx__own_node()) == 0)
        return 1;
    knl_net_full_id_t id;
    knl_net_full_id_t me;
    if (!zeb_sts_ok(knl_net_name_to_id(name, &id))) {
        ZEB_TRACE(env_sbs_cif, "node name %.80s does not resolve", name);
        return 0;
    }
    knl_net_get_my_full_id(&me);
    return knl_net_compare_ids(&id, &me) == KNL_NET_ID_SAME ? 1 : 0;
}

// Adds a name to list k: refused when it does not fit the 80-byte field,
// is not a plain node name or does not resolve (the resolver says why);
// skipped when the list holds that node already.  This node is kept under
// its own name (the name its command server answers with), another node
// under the name as given.
zeb_status_t cifremx__add_node(uint32_t kind, const char *name)
{
    if (std::strlen(name) >= CIF_NODE_NAME_SIZE) {
        write_formatted("node name too long (%u characters, at most %u)\n", (unsigned)std::strlen(name),
                        CIF_NODE_NAME_SIZE - 1);
        return cifremx__fail(ZEB_STS_NAMERR);
    }
    knl_net_full_id_t id;
    std::memset(&id, 0, sizeof id);
    if (cifremx__is_own_node(name) != 0) {
        name = cifremx__own_node();
        knl_net_get_my_full_id(&id);
    } else {
        if (cifremsrv_valid_node_name(name) == 0) {
            write_formatted("not a node name: %.79s\n", name);
            return cifremx__fail(ZEB_STS_NAMERR);
        }
        if (cifutil_get_node_id(name, &id) == 0)
            return cif_latest_status();
    }
    cifremx__list_t &list = cifremx__st.lists[kind];
    for (uint32_t i = 0; i < list.count; i++)
        if (std::strcmp(list.nodes[i].node_name, name) == 0 || cifutil_same_node(&cifremx__st.ids[kind][i], &id) != 0)
            return ZEB_STS_OK;
    if (list.count >= cifremx__max_nodes) {
        write_formatted("more than %u nodes named\n", cifremx__max_nodes);
        return cifremx__fail(ZEB_STS_FUNCNOTSUP);
    }
    cifremx__st.ids[kind][list.count] = id;
    cif_cmd_node_t &node = list.nodes[list.count++];
    std::memset(&node, 0, sizeof node);
    cifremx__copy(node.node_name, sizeof node.node_name, name);
    node.list_kind = kind;
    return ZEB_STS_OK;
}

// A new request id: the time now, the first word raised by one when it
// equals the previous id.
void cifremx__new_request_id(cif_cmd_req_t *req)
{
    tim_timblk_t now = {};
    (void)tim_get_current_time(&now);
    if (now.l1 == cifremx__st.last_id[0] && now.l2 == cifremx__st.last_id[1])
        now.l1++;
    req->header.request_id[0] = now.l1;
    req->header.request_id[1] = now.l2;
    cifremx__st.last_id[0] = now.l1;
    cifremx__st.last_id[1] = now.l2;
}

// The working directory goes with every request: the command runs there
// in the server.  One that does not fit the field is refused rather than
// cut, which would make relative paths act in another directory.
zeb_status_t cifremx__set_default_dir(cif_cmd_req_t *req)
{
    char dir[KNL_FILE_PATH_MAX * 4];
    if (!zeb_sts_ok(knl_get_current_directory(dir, sizeof dir))) {
        write_string(1, "the working directory cannot be read\n");
        return cifremx__fail(ZEB_STS_ERRACCDIR, {"."});
    }
    size_t n = std::strlen(dir);
    if (n > 1 && dir[n - 1] == '/')
        dir[--n] = '\0';
    if (n >= sizeof req->default_dir) {
        write_formatted("working directory too long to send (more than %u characters)\n",
                        (unsigned)sizeof req->default_dir - 1);
        return cifremx__fail(ZEB_STS_ERRACCDIR, {static_cast<const char *>(dir)});
    }
    std::memcpy(req->default_dir, dir, n + 1);
    return ZEB_STS_OK;
}

[[maybe_unused]] cif_cmd_node_t *cifremx__find_node(uint32_t kind, const char *name)
{
    cifremx__list_t &list = cifremx__st.lists[kind];
    for (uint32_t i = 0; i < list.count; i++)
        if (std::strcmp(list.nodes[i].node_name, name) == 0)
            return &list.nodes[i];
    return nullptr;
}

// ---- output of the responses ----

void cifremx__display_line(const char *line)
{
    if (line[0] == '\0')
        return;
    bool zeb_line = std::strncmp(line, "%ZEB-", 5) == 0;
    if (cifactn_output_mode() == 2) {
        if (zeb_line && cifremx__st.html_line_flag)
            write_string(1, "<br>");
        cifremx__st.html_line_flag = zeb_line;
    }
    write_string(1, line);
}

// Header and footer: only when the list has more than one node.
uint32_t cifremx__write_header(const char *node_name)
{
    if (cifremx__st.lists[1].count <= 1)
        return 0;
    char text[1024];
    if (cifactn_output_mode() == 1) {
        char dashes[81];
        std::memset(dashes, '-', 80);
        dashes[80] = '\0';
        std::snprintf(text, sizeof text, "----%s%s", node_name, dashes);
        text[80] = '\0';
        write_string(2, text, "\n");
        return 81;
    }
    if (cifactn_output_mode() == 2) {
        std::snprintf(text, sizeof text,
                      "  <br><hr class=\"ZebNodeBreak\">\n  <a name=\"%s\"></a><h3 class=\"ZebNodeName\">%s:</h3>\n",
                      node_name, node_name);
        write_string(1, text);
        return (uint32_t)std::strlen(text);
    }
    return 0;
}

void cifremx__write_footer(void)
{
    if (cifremx__st.lists[1].count <= 1 || cifactn_output_mode() != 1)
        return;
    char dashes[82];
    std::memset(dashes, '-', 80);
    dashes[80] = '\n';
    dashes[81] = '\0';
    write_string(1, dashes);
}

// Table of contents and index: HTML with more than three nodes.
bool cifremx__want_toc(void)
{
    return cifactn_output_mode() == 2 && cifremx__st.lists[1].count > 3;
}

void cifremx__write_toc(void)
{
    if (!cifremx__want_toc())
        return;
    const cifremx__list_t &list = cifremx__st.lists[1];
    write_string(1, "<h3 class=\"ZebNodeName\">Table of Contents</h3>\n");
    for (uint32_t i = 0; i < list.count; i++)
        write_formatted("<br><a href=\"#%s\">%s</a>\n", list.nodes[i].node_name, list.nodes[i].node_name);
}

void cifremx__write_index(void)
{
    if (!cifremx__want_toc())
        return;
    const cifremx__list_t &list = cifremx__st.lists[1];
    const char *names[cifremx__max_nodes];
    for (uint32_t i = 0; i < list.count; i++)
        names[i] = list.nodes[i].node_name;
    std::qsort(names, list.count, sizeof names[0], [](const void *a, const void *b) {
        return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
    });
    write_string(1, "<br><hr class=\"ZebNodeBreak\">\n<h3 class=\"ZebNodeName\">Index</h3>\n");
    for (uint32_t i = 0; i < list.count; i++)
        write_formatted("%s<a href=\"#%s\">%s</a>\n", i == 0 ? "" : "<br>", names[i], names[i]);
}

// ---- the road ----

// Sends the request to one node's command server (for now always this
// node's).  A send that fails to a server published earlier (it ended
// since) is tried once more with a new server.
zeb_status_t cifremx__send_request(cif_cmd_node_t *node)
{
    cif_cmd_req_t *req = cifremx__st.request;
    cifremx__copy(req->header.sr_node_name, sizeof req->header.sr_node_name, node->node_name);
    ZEB_TRACE(env_sbs_cif, "Sending request type %u to node %s", (unsigned)req->request_code, node->node_name);
    ZEB_TRACE(env_sbs_cif, "  command '%.480s'", req->command);
    if (req->request_code == cif_req_aurevoir && cifutil_get_csv_ipchdl() == 0) {
        // Nothing to disconnect, and no server is started for it.
        (void)cif_signal(ZEB_STS_SRVNOTRUN, {cifremx__own_node()});
        cif_set_latest_status(CIF_STS_E_SRVNOTRUN);
        return CIF_STS_E_SRVNOTRUN;
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        if (req->request_code != cif_req_aurevoir) {
            (void)cifutil_create_zeb_prc_if_reqd(CIF_PRC_COMSERV, 0, 0);
            if (cifcomserv_latest_error_failed() != 0)
                return cif_latest_status();
        }
        uint32_t hdl = cifutil_get_csv_ipchdl();
        if (hdl == 0 || hdl > (uint32_t)INT32_MAX)
            break;
        zeb_status_t sts = ipc_send(env_sbs_cif, CIF_EVT_COMMAND, req, cif_req_msg_len(req), 0, (int32_t)hdl, nullptr);
        // Written at once, not before the main loop's next wait: a server
        // that ended since (its link hung up) refuses the write here, while
        // a new server can still be chosen, and nothing was asked before
        // (cifutil_get_csv_pid_on_link trusts a known link).
        if (zeb_sts_ok(sts) && knl_ipc_send_now((int32_t)hdl) < 0)
            sts = ipc_sts_send_err_f;
        if (zeb_sts_ok(sts))
            return ZEB_STS_OK;
        ZEB_TRACE(env_sbs_cif, "ipc_send failed with %d on csv_ipchdl:%u", (int)sts, (unsigned)hdl);
        if (req->request_code == cif_req_aurevoir) {
            // The server published is gone: nothing runs to disconnect.
            cifutil_set_csv_ipchdl(0);
            cifutil_set_csv_pid(0);
            (void)cif_signal(ZEB_STS_SRVNOTRUN, {cifremx__own_node()});
            cif_set_latest_status(CIF_STS_E_SRVNOTRUN);
            return CIF_STS_E_SRVNOTRUN;
        }
        // The published server ended since: forget it, so that the
        // creation starts a new one.
        cifutil_set_csv_ipchdl(0);
        cifutil_set_csv_pid(0);
    }
    write_formatted("the command server of node %s cannot be reached\n", node->node_name);
    return cifremx__fail(ZEB_STS_ERRACCNOD, {static_cast<const char *>(node->node_name)});
}

// The next stored response of the node; runs the main loop until one is
// stored or the command has failed (a lost server ends the wait).
cifremx__rsp_t *cifremx__got_reply(cif_cmd_node_t *node)
{
    for (;;) {
        if (node->rsp_first != nullptr) {
            cifremx__rsp_t *r = node->rsp_first;
            node->rsp_first = r->next;
            if (node->rsp_first == nullptr)
                node->rsp_last = nullptr;
            r->next = nullptr;
            return r;
        }
        if (cifcomserv_latest_error_failed() != 0)
            return nullptr;
        if (knltio_get_interrupt() != 0) {
            // Ctrl-C: the wait ends here.  The command may still run in
            // the server; its later responses carry this request's id and
            // are dropped, and what was held back is not printed half.
            cifremx__free_held(node);
            cifremx__st.held_bytes = 0;
            write_formatted("\ncommand interrupted: it may still run on node %s\n", node->node_name);
            cif_set_latest_status(CIF_STS_ERROR);
            return nullptr;
        }
        // What was shown so far is written before the wait.
        knltio_gather_output(0);
        (void)env_main_loop();
        knltio_gather_output(1);
    }
}

// Ends the main loop's pass once Ctrl-C was pressed while a command waits
// for its responses (the signal itself only sets the terminal's flag).
void cifremx__pass_end(void)
{
    if (cifremx__st.on_road && knltio_get_interrupt() != 0)
        evt_stop_dispatch();
}

void cifremx__print_held(cif_cmd_node_t *node)
{
    for (cifremx__line_t *l = node->held_first; l != nullptr; l = l->next)
        cifremx__display_line(l->msg);
    cifremx__free_held(node);
    cifremx__st.held_bytes = 0;
}

void cifremx__hold_line(cif_cmd_node_t *node, const char *text)
{
    auto *l = static_cast<cifremx__line_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifremx__line_t)));
    if (l == nullptr)
        return;
    size_t n = std::strlen(text);
    l->msg = static_cast<char *>(RDM_MALLOC(env_sbs_cif, n + 1));
    if (l->msg == nullptr) {
        RDM_FREE(env_sbs_cif, l);
        return;
    }
    std::memcpy(l->msg, text, n + 1);
    if (node->held_last != nullptr)
        node->held_last->next = l;
    else
        node->held_first = l;
    node->held_last = l;
}

// Handles one node's responses until its final one (or a failure).
void cifremx__handle_response(cif_cmd_node_t *node)
{
    ZEB_TRACE(env_sbs_cif, "Handling response from node %s", node->node_name);
    int state = 0;
    uint32_t printed = 0;
    bool done = false;
    // The lines of the responses that have arrived go out together (a
    // block of lines in one write, not one write each); the wait for the
    // next response writes them first.
    knltio_gather_output(1);
    while (!done && cifcomserv_latest_error_failed() == 0) {
        cifremx__rsp_t *r = cifremx__got_reply(node);
        if (r == nullptr)
            break;
        char *text = r->data != nullptr ? r->data : const_cast<char *>("");
        switch (r->head.reply_code) {
        case cif_rsp_aurevoir:
            break;
        case cif_rsp_sample:
            if (r->head.rsp_sts < 0) {
                (void)cif_signal({{ZEB_STS_ERRACCNOD, {static_cast<const char *>(r->head.header.sr_node_name)}},
                                  {r->head.rsp_sts, {}}});
            } else if (cifremx__st.sample_save != nullptr) {
                ZEB_TRACE(env_sbs_cif, "saving sample from node %s: %.40s . . .", node->node_name, text);
                cifremx__st.sample_save(node, r->data, r->head.data_len);
            } else {
                ZEB_TRACE(env_sbs_cif, "sample from node %s dropped: no one keeps samples", node->node_name);
            }
            break;
        case cif_rsp_text: {
            ZEB_TRACE(env_sbs_cif, "response type: text");
            size_t n = std::strlen(text);
            if (n > 0 && text[n - 1] == '\r') {
                ZEB_TRACE(env_sbs_cif, "Substituting \\r at end of %.80s", text);
                text[n - 1] = '\n';
            }
            if (state == 0) {
                printed += cifremx__write_header(r->head.header.sr_node_name);
                state = 1;
            }
            if (cifactn_output_mode() == 2 && node->sent_first_msg != 0) {
                if (cifremx__st.held_bytes + n > cifremx__html_hold_max)
                    cifremx__print_held(node);
                cifremx__hold_line(node, text);
                cifremx__st.held_bytes += n;
            } else {
                printed += (uint32_t)n;
                cifremx__display_line(text);
                if (printed > cifremx__html_hold_after)
                    node->sent_first_msg = 1;
            }
            break;
        }
        case cif_rsp_final:
            ZEB_TRACE(env_sbs_cif, "response type: final");
            cifremx__print_held(node);
            if (!zeb_sts_failed(cifremx__st.overall))
                cifremx__st.overall = r->head.rsp_sts;
            (void)knl_set_env_string("ZEB$MESSAGE", text);
            done = true;
            break;
        default:
            // Only a faulty server sends another code: the command fails,
            // this program goes on.
            write_formatted("node %s sent a response of unknown kind %u\n", node->node_name,
                            (unsigned)r->head.reply_code);
            (void)cif_signal(ZEB_STS_ERRACCNOD, {static_cast<const char *>(node->node_name)});
            break;
        }
        cifremx__free_rsp(r);
    }
    knltio_gather_output(0);
}

// ---- event handlers ----

// 22/1: a response from the command server.  Everything in it comes from
// another process and is checked before use.
void cifremx__handle_rsp_event(uint32_t /*sbs*/, uint32_t /*evtcod*/, void *data, uint32_t len)
{
    if (!cifremx__st.on_road) {
        ZEB_TRACE(env_sbs_cif, "response of %u bytes dropped: no command waits", (unsigned)len);
        return;
    }
    if (data == nullptr || len < sizeof(cif_cmd_rsp_t)) {
        ZEB_TRACE(env_sbs_cif, "response of %u bytes dropped: shorter than its head", (unsigned)len);
        return;
    }
    cif_cmd_rsp_t head;
    std::memcpy(&head, data, sizeof head);
    uint32_t data_len = len - (uint32_t)sizeof head;
    if (head.data_len != data_len) {
        ZEB_TRACE(env_sbs_cif, "response dropped: data_len %u in a message of %u bytes", (unsigned)head.data_len,
                  (unsigned)len);
        return;
    }
    head.header.sr_node_name[CIF_NODE_NAME_SIZE - 1] = '\0';
    head.header.rq_node_name[CIF_NODE_NAME_SIZE - 1] = '\0';
    const cif_cmd_req_t *req = cifremx__st.request;
    cifremx__list_t &list = cifremx__st.lists[1];
    for (uint32_t i = 0; i < list.count; i++) {
        cif_cmd_node_t *node = &list.nodes[i];
        if (std::strcmp(node->node_name, head.header.sr_node_name) != 0) {
            ZEB_TRACE(env_sbs_cif, "  response from remote node '%s'", head.header.sr_node_name);
            continue;
        }
        if (head.header.request_id[0] != req->header.request_id[0] ||
            head.header.request_id[1] != req->header.request_id[1]) {
            ZEB_TRACE(env_sbs_cif, "  wrong response request id '%lu,%lu'", (unsigned long)head.header.request_id[0],
                      (unsigned long)head.header.request_id[1]);
            continue;
        }
        if (head.header.version != CIF_HDR_VERSION && cifremx__is_own_node(head.header.sr_node_name) != 0) {
            (void)cif_signal(ZEB_STS_VERMISMAT);
            break;
        }
        auto *r = static_cast<cifremx__rsp_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifremx__rsp_t)));
        if (r == nullptr)
            break;
        r->head = head;
        r->head.data_ptr = 0;
        if (data_len > 0) {
            r->data = static_cast<char *>(RDM_MALLOC(env_sbs_cif, (size_t)data_len + 1));
            if (r->data == nullptr) {
                RDM_FREE(env_sbs_cif, r);
                break;
            }
            std::memcpy(r->data, static_cast<const char *>(data) + sizeof head, data_len);
            r->data[data_len] = '\0';
        }
        if (node->rsp_last != nullptr)
            node->rsp_last->next = r;
        else
            node->rsp_first = r;
        node->rsp_last = r;
        break;
    }
    // The waiting step looks at what is stored.
    evt_stop_dispatch();
}

// IPC_K_LOST: a partner's link closed.  The loss of the user's command
// server ends the wait for its responses.
void cifremx__handle_csrv_loss_event(uint32_t /*sbs*/, uint32_t /*evtcod*/, void *data, uint32_t len)
{
    int32_t lost = 0;
    if (data != nullptr && len >= sizeof lost)
        std::memcpy(&lost, data, sizeof lost);
    uint32_t csv = cifutil_get_csv_ipchdl();
    ZEB_TRACE(env_sbs_cif, "evt_ipc_lost received, msgptr_pid:%lu  csv pid %lu", (unsigned long)(uint32_t)lost,
              (unsigned long)csv);
    // A loss after the command's last response (a server that ended on
    // DISCONNECT SERVER, say) concerns no command.
    if (!cifremx__st.on_road)
        return;
    if (csv != 0 && (uint32_t)lost == csv) {
        (void)cif_signal(ZEB_STS_ERRACCNOD, {cifremx__own_node()});
        evt_stop_dispatch();
    } else if (csv == 0) {
        ZEB_TRACE(env_sbs_cif, "get_csv_pid() == 0 - stopping evt dispatch");
        cif_set_latest_status(ZEB_STS_NFW);
        evt_stop_dispatch();
    }
}

bool cifremx__present(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

} // namespace

// ---- interface ----

zeb_status_t cifremx__initialize(void)
{
    cifremx__state_t &st = cifremx__st;
    if (st.initialised)
        return ZEB_STS_OK;
    // The command server's responses are the only messages this process
    // takes from others.
    if (knl_ipc_accepting_role() < 0)
        knl_ipc_accept_as(env_role_cli);
    zeb_status_t sts = ipc_first_call();
    if (!zeb_sts_ok(sts))
        return cifremx__fail(sts);
    st.request = static_cast<cif_cmd_req_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cif_cmd_req_t)));
    if (st.request == nullptr)
        return cifremx__fail(ZEB_STS_NFW);
    cif_cmd_req_t *req = st.request;
    req->header.version = CIF_HDR_VERSION;
    cifremx__copy(req->header.rq_node_name, sizeof req->header.rq_node_name, cifremx__own_node());
    req->header.rq_ipchdl = (uint32_t)ipc_get_my_pid();
    req->header.term_id = (uint32_t)knl_get_my_session_id();
    req->header.rq_pid = (uint32_t)knl_get_my_pid();
    knl_get_command_device(req->cmd_dev, sizeof req->cmd_dev);
    static const evt_listener_t rows[] = {
        {env_sbs_ipc, IPC_K_LOST, cifremx__handle_csrv_loss_event, "env_sbs_ipc IPC_K_LOST"},
        {env_sbs_cif, CIF_EVT_SRV_RSP, cifremx__handle_rsp_event, "env_sbs_cif cif_evt_srv_rsp"},
    };
    sts = evt_listen_table(rows, sizeof rows / sizeof rows[0]);
    if (!zeb_sts_ok(sts))
        return cifremx__fail(sts);
    evt_at_pass_end(cifremx__pass_end);
    st.initialised = true;
    return ZEB_STS_OK;
}

cif_cmd_req_t *cifremx_request(void)
{
    return cifremx__st.request;
}

uint32_t cifremx_node_count(uint32_t kind)
{
    return kind < 2 ? cifremx__st.lists[kind].count : 0;
}

void cifremx_set_sample_routines(cifremx_sample_sink_t save, cifremx_sample_clear_t clear)
{
    cifremx__st.sample_save = save;
    cifremx__st.sample_clear = clear;
}

void cifremx_set_group_routine(void (*worker)(void))
{
    cifremx__st.group_routine = worker;
}

int cifremx_is_group_routine(void (*worker)(void))
{
    return worker != nullptr && worker == cifremx__st.group_routine ? 1 : 0;
}

cif_cmd_node_t *cifremx__next_sample_node(uint32_t *context)
{
    cifremx__list_t &list = cifremx__st.lists[1];
    if (*context >= list.count)
        return nullptr;
    return &list.nodes[(*context)++];
}

void cifremx__clear_node_samples(void)
{
    if (cifremx__st.sample_clear == nullptr)
        return;
    cifremx__list_t &list = cifremx__st.lists[1];
    for (uint32_t i = 0; i < list.count; i++)
        cifremx__st.sample_clear(&list.nodes[i]);
}

zeb_status_t cifremexe_build_server_list(uint32_t kind)
{
    if (kind > 1)
        return cifremx__fail(ZEB_STS_BUGCHECK);
    if (kind == 1)
        cifremx__clear_node_samples();
    cifremx__clear_list(kind);
    char value[CDU_VALUE_SIZE];
    zeb_status_t sts = ZEB_STS_OK;
    if (cifremx__present("CLUSTER")) {
        int32_t ctx = 0;
        char member[CDU_VALUE_SIZE];
        while (zeb_sts_ok(sts) && knl_get_cluster_node_name(&ctx, member, sizeof member, nullptr) != 0 &&
               member[0] != '\0')
            sts = cifremx__add_node(kind, member);
    } else if (cifremx__present("NODE")) {
        bool first = true;
        while (zeb_sts_ok(sts)) {
            zeb_status_t v = cdu_get_value("NODE", value);
            if (v == CDU_STS_ABSENT)
                break;
            if (value[0] == '\0') {
                // An empty first value is this node; later empty ones are
                // holes in the list.
                if (first)
                    sts = cifremx__add_node(kind, cifremx__own_node());
                first = false;
                continue;
            }
            first = false;
            size_t n = std::strlen(value);
            if (n >= 2 && value[n - 1] == ':' && value[n - 2] == ':')
                value[n - 2] = '\0';
            sts = cifremx__add_node(kind, value);
        }
    } else if (kind == 1 && cifremx__st.lists[0].count > 0) {
        const cifremx__list_t &dflt = cifremx__st.lists[0];
        for (uint32_t i = 0; i < dflt.count && zeb_sts_ok(sts); i++)
            sts = cifremx__add_node(kind, dflt.nodes[i].node_name);
    } else {
        sts = cifremx__add_node(kind, cifremx__own_node());
    }
    if (!zeb_sts_ok(sts) || cifcomserv_latest_error_failed() != 0) {
        cifremx__clear_list(kind);
        return cif_latest_status();
    }
    return ZEB_STS_OK;
}

zeb_status_t cifremexe_contact_servers(uint32_t request_code, const char *text, int local_last, void * /*unused*/)
{
    zeb_status_t sts = cifremx__initialize();
    if (!zeb_sts_ok(sts))
        return sts;
    cifremx__state_t &st = cifremx__st;
    cif_cmd_req_t *req = st.request;
    cif_set_latest_status(ZEB_STS_OK);
    st.overall = ZEB_STS_OK;
    st.html_line_flag = false;
    st.held_bytes = 0;
    // The text trimmed of blanks at both ends.
    while (*text == ' ' || *text == '\t')
        text++;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    if (n > cifremx__max_command)
        return cifremx__fail(ZEB_STS_CMDTOOLON);
    req->request_code = request_code;
    std::memcpy(req->command, text, n);
    req->command[n] = '\0';
    uint32_t width = 0;
    cifoutp_get_configuration(&width, nullptr, nullptr);
    req->output_width = width > 132 ? 132 : width;
    cifremx__new_request_id(req);
    req->header.rq_pid = (uint32_t)knl_get_my_pid();
    req->header.rq_ipchdl = (uint32_t)ipc_get_my_pid();
    if (request_code != cif_req_aurevoir && !zeb_sts_ok(cifremx__set_default_dir(req)))
        return cif_latest_status();

    cifremx__list_t &list = st.lists[1];
    bool ok = true;
    st.on_road = true;
    if (request_code != cif_req_aurevoir && local_last != 1) {
        cifremx__write_toc();
        for (uint32_t i = 0; i < list.count && ok; i++) {
            list.nodes[i].sent_first_msg = 0;
            ok = zeb_sts_ok(cifremx__send_request(&list.nodes[i])) && cifcomserv_latest_error_failed() == 0;
        }
        for (uint32_t i = 0; i < list.count && ok; i++) {
            cifremx__handle_response(&list.nodes[i]);
            ok = cifcomserv_latest_error_failed() == 0;
        }
        if (ok) {
            if (request_code != cif_req_sample)
                cifremx__write_index();
            cifremx__write_footer();
            cif_set_latest_status(st.overall);
        }
    } else {
        // The other nodes first, this node last: a disconnect or a group
        // change must not end the road it travels before the others.
        for (int pass = 0; pass < 2 && ok; pass++) {
            for (uint32_t i = 0; i < list.count && ok; i++) {
                cif_cmd_node_t *node = &list.nodes[i];
                if ((cifremx__is_own_node(node->node_name) != 0) != (pass == 1))
                    continue;
                node->sent_first_msg = 0;
                ok = zeb_sts_ok(cifremx__send_request(node)) && cifcomserv_latest_error_failed() == 0;
                if (ok) {
                    cifremx__handle_response(node);
                    ok = cifcomserv_latest_error_failed() == 0;
                }
            }
        }
        if (ok) {
            cifremx__write_footer();
            cif_set_latest_status(st.overall);
        }
    }
    st.on_road = false;
    // The command is settled: a server that ends after its final response
    // (SET MODE's group change ends it on purpose) changes no outcome.
    // What arrived with the final response and waits in the queue is
    // dispatched now; what comes later is the business of the main loop's
    // next wait, which looks at every link anyway (no look of its own per
    // command: a loss after the last response concerns no command, and a
    // dead link is met by the next request's write).
    zeb_status_t settled = cif_latest_status();
    if (evt_pending_count() != 0)
        (void)evt_dispatch_all();
    cif_set_latest_status(settled);
    return cif_latest_status();
}

zeb_status_t cifremexe_execute_remote_cmd(uint32_t place, int local_last, int /*html*/)
{
    zeb_status_t sts = cifremx__initialize();
    if (!zeb_sts_ok(sts))
        return sts;
    const char *line = cdu_current_command_line();
    if (std::strlen(line) >= CIF_LINE_SIZE)
        return cifremx__fail(ZEB_STS_CMDTOOLON);
    if (!zeb_sts_ok(cifremexe_build_server_list(1)))
        return cif_latest_status();
    return cifremexe_contact_servers(place == CIF_PLACE_SERVER ? cif_req_srv_cmd : cif_req_acp_cmd, line, local_last,
                                     nullptr);
}

void cifremexe_execute_local_cmd(void (*worker)(void), int exclusive)
{
    knl_lksb_t lock;
    std::memset(&lock, 0, sizeof lock);
    knl_init_lock(&lock, "zeb_cif_command");
    zeb_status_t sts = knl_get_node_lock(&lock, exclusive != 0 ? 1 : 0, 0, 0, 1);
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return;
    }
    worker();
    (void)knl_free_node_lock(&lock);
}

// ---- /OUTPUT ----

namespace {

// realpath of the directory part of a full path ("" when it cannot be
// resolved).
void cifremx__real_dir(const char *path, char *out, size_t size)
{
    out[0] = '\0';
    char dir[PATH_MAX];
    cifremx__copy(dir, sizeof dir, path);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        return;
    slash[1] = '\0';
    char real[PATH_MAX];
    if (::realpath(dir, real) == nullptr)
        return;
    std::snprintf(out, size, "%s/", std::strcmp(real, "/") == 0 ? "" : real);
}

// 1 when the directory `dir` (resolved, with a trailing '/') lies in or
// below `top` (resolved here).
int cifremx__below(const char *dir, const char *top)
{
    if (top == nullptr || top[0] == '\0')
        return 0;
    char real[PATH_MAX];
    if (::realpath(top, real) == nullptr)
        return 0;
    size_t n = std::strlen(real);
    if (n > 0 && real[n - 1] == '/')
        real[--n] = '\0';
    return std::strncmp(dir, real, n) == 0 && (dir[n] == '/' || dir[n] == '\0') ? 1 : 0;
}

int cifremx__hex_e(char c)
{
    c = (char)std::toupper((unsigned char)c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'E') ? 1 : 0;
}

} // namespace

int cifremx_protected_output_path(const char *path)
{
    char dir[PATH_MAX + 2];
    cifremx__real_dir(path, dir, sizeof dir);
    // A directory that cannot be resolved cannot be checked: refused.
    if (dir[0] == '\0')
        return 1;
    const char *base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    // A journal file: type J and two of 0-9, A-E, in a directory whose
    // name holds ZEBJNL (any case).
    const char *dot = std::strrchr(base, '.');
    if (dot != nullptr && std::strlen(dot) == 4 && std::toupper((unsigned char)dot[1]) == 'J' &&
        cifremx__hex_e(dot[2]) != 0 && cifremx__hex_e(dot[3]) != 0) {
        char upper[PATH_MAX + 2];
        size_t i = 0;
        for (; path + i < base && i + 1 < sizeof upper; i++)
            upper[i] = (char)std::toupper((unsigned char)path[i]);
        upper[i] = '\0';
        if (std::strstr(upper, "ZEBJNL") != nullptr || std::strstr(dir, "zebjnl") != nullptr)
            return 1;
    }
    // The node's log directory (every operator log file lies there) and
    // its journal disks.
    char top[KNL_FILE_PATH_MAX * 2];
    std::snprintf(top, sizeof top, "%s%s", knl_get_root_directory(), ERR_LOG_DIRECTORY);
    if (cifremx__below(dir, top) != 0)
        return 1;
    knl_jnl_disks_directory(top, sizeof top);
    if (cifremx__below(dir, top) != 0)
        return 1;
    if (w32_get_journal_root(sizeof top, top) != 0 && cifremx__below(dir, top) != 0)
        return 1;
    // An operator log file named elsewhere.
    for (const char *const *names = err_get_log_file_names(); names != nullptr && *names != nullptr; names++) {
        char log_dir[PATH_MAX + 2];
        cifremx__real_dir(*names, log_dir, sizeof log_dir);
        const char *log_base = std::strrchr(*names, '/');
        log_base = log_base != nullptr ? log_base + 1 : *names;
        if (log_dir[0] != '\0' && std::strcmp(log_dir, dir) == 0 && std::strcmp(log_base, base) == 0)
            return 1;
    }
    return 0;
}

zeb_status_t cifremx_begin_output(const char *value)
{
    // Completed to a full path: a relative name is taken in the working
    // directory.
    char spec[KNL_FILE_PATH_MAX * 2] = "";
    char full[KNL_FILE_PATH_MAX];
    full[0] = '\0';
    if (value[0] != '/') {
        char cwd[KNL_FILE_PATH_MAX];
        if (zeb_sts_ok(knl_get_current_directory(cwd, sizeof cwd)))
            std::snprintf(spec, sizeof spec, "%s%s", cwd, value);
    } else {
        cifremx__copy(spec, sizeof spec, value);
    }
    if (spec[0] != '\0' && std::strlen(spec) < KNL_FILE_PATH_MAX)
        (void)knl_merge_file_spec(full, sizeof full, spec, "", nullptr, nullptr, nullptr, nullptr);
    if (full[0] == '\0') {
        write_string(1, "/OUTPUT file name too long\n");
        return cifremx__fail(ZEB_STS_BADOUTFIL);
    }
    if (cifremx_protected_output_path(full) != 0) {
        write_string(1, "/OUTPUT may not name a log or journal file, nor write in their directories\n");
        return cifremx__fail(ZEB_STS_BADOUTFIL);
    }
    // Created here, exclusively and never through a link: an existing file
    // is refused rather than overwritten.
    FILE *f = nullptr;
    if (!zeb_sts_ok(knl_open_private_file(full, 0, &f))) {
        write_string(1, "/OUTPUT file exists already or cannot be created\n");
        return cifremx__fail(ZEB_STS_BADOUTFIL);
    }
    (void)knl_close_file(f);
    cifremx__copy(cifremx__st.saved_output, sizeof cifremx__st.saved_output, cifoutp_get_redirect_output());
    if (!zeb_sts_ok(cifoutp_set_redirect_output(full))) {
        (void)cifoutp_set_redirect_output(cifremx__st.saved_output);
        return cifremx__fail(ZEB_STS_BADOUTFIL);
    }
    cifremx__st.output_set = true;
    return ZEB_STS_OK;
}

void cifremx_end_output(void)
{
    if (!cifremx__st.output_set)
        return;
    cifremx__st.output_set = false;
    (void)cifoutp_set_redirect_output(cifremx__st.saved_output);
}

// ---- workers ----

// CONNECT, in the command server: the group part, then the connect-back to
// the requesting node's command server (the launcher of that node runs it
// here with the request's token).
void cifremx_connect(void)
{
    if (cdu_present("GROUP") == CDU_STS_PRESENT || cdu_present("GROUP") == CDU_STS_NEGATED) {
        if (cifremx__st.group_routine == nullptr) {
            write_string(1, "CONNECT /GROUP is not available yet\n");
            (void)cif_signal(ZEB_STS_FUNCNOTSUP);
            return;
        }
        cifremx__st.group_routine();
        if (cifcomserv_latest_error_failed() != 0)
            return;
    }
    char user[CDU_VALUE_SIZE] = "";
    char token[CDU_VALUE_SIZE] = "";
    if (cdu_present("USER") == CDU_STS_PRESENT)
        (void)cdu_get_value("USER", user);
    if (cdu_present("TOKEN") == CDU_STS_PRESENT)
        (void)cdu_get_value("TOKEN", token);
    // Case matters in both: the parser may have raised them.
    for (char *p = token; *p != '\0'; p++)
        *p = (char)std::tolower((unsigned char)*p);
    char value[CDU_VALUE_SIZE];
    while (cdu_get_value("NODE_NAME", value) != CDU_STS_ABSENT && value[0] != '\0') {
        size_t n = std::strlen(value);
        if (n >= 2 && value[n - 1] == ':' && value[n - 2] == ':')
            value[n - 2] = '\0';
        if (std::strlen(value) >= CIF_NODE_NAME_SIZE) {
            write_formatted("node name too long (%u characters, at most %u)\n", (unsigned)std::strlen(value),
                            CIF_NODE_NAME_SIZE - 1);
            (void)cif_signal(ZEB_STS_NAMERR);
            return;
        }
        if (cifremx__is_own_node(value) != 0)
            continue;
        // Only a program of this node opens links for this node's server.
        if (cifcomserv_request_is_local() == 0 || env_get_process_role() != env_role_comserv) {
            write_string(1, "CONNECT to another node is given on this node only\n");
            (void)cif_signal(ZEB_STS_INSUFPRIV);
            return;
        }
        cif_do_connect_command(value, user, token);
        // One node at a time: the request waits for this connect.
        return;
    }
}

void cifremexe_disconnect_server(void)
{
    ZEB_TRACE(env_sbs_cif, "disconnecting the command server");
    if (!zeb_sts_ok(cifremx__initialize()))
        return;
    if (!zeb_sts_ok(cifremexe_build_server_list(1)))
        return;
    const char *text = cifremx__present("DAEMON") || cifremx__present("DEMON") ? "+" : "-";
    (void)cifremexe_contact_servers(cif_req_aurevoir, text, 1, nullptr);
    if (cif_latest_status() == CIF_STS_E_SRVNOTRUN)
        cif_set_latest_status(ZEB_STS_SRVNOTRUN1);
}

void cifremx_show_environment(void)
{
    // Sent to command servers (/NODE, /CLUSTER), each names its own node.
    if (env_get_process_role() != env_role_cli) {
        (void)cif_signal(ZEB_STS_COMARESEN, {cifremx__own_node()});
        return;
    }
    if (!zeb_sts_ok(cifremx__initialize()))
        return;
    const cifremx__list_t &list = cifremx__st.lists[0];
    if (list.count == 0) {
        (void)cif_signal(ZEB_STS_COMARESEN, {cifremx__own_node()});
        return;
    }
    for (uint32_t i = 0; i < list.count; i++)
        (void)cif_signal(ZEB_STS_COMARESEN, {static_cast<const char *>(list.nodes[i].node_name)});
}

void cifremx_set_environment(void)
{
    if (!zeb_sts_ok(cifremx__initialize()))
        return;
    if (zeb_sts_ok(cifremexe_build_server_list(0)))
        cifremx_show_environment();
}

// ---- verb routines ----

namespace {

zeb_status_t cifremx__verb(uint32_t place, cif_worker_t worker, uint32_t mode, int no_log)
{
    cif_set_latest_status(perform_in(place, worker, mode, no_log));
    return cif_latest_status();
}

// Given on the command line (a default does not count).
bool cifremx__given(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

void cifremx__show_variable_output(void *, const char *text)
{
    write_string(1, text);
}

void cifremx__show_variable_title(const char *text, char *out, size_t size)
{
    (void)cifshow_make_title(text, out, size);
}

// SHOW VARIABLE: the settings this process has looked up, with their
// defaults, ranges and values.  The table's lines are wider than a
// terminal: they are written whole.
void cifremx__show_variable_worker(void)
{
    char name[CDU_VALUE_SIZE] = "";
    if (cdu_present("VARIABLE") != CDU_STS_ABSENT)
        (void)cdu_get_value("VARIABLE", name);
    uint32_t width = 0;
    int32_t tab = 0;
    int32_t column = 0;
    cifoutp_get_configuration(&width, &tab, &column);
    configure_output(CIFOUTP_MAX_WIDTH, 0);
    zeb_status_t s = env_show_variable(name, cifactn_output_mode() == 2 ? ZEB_TRUE : ZEB_FALSE,
                                       cifremx__show_variable_output, nullptr, cifremx__show_variable_title);
    configure_output(width, 0);
    cif_set_latest_status(s);
}
void cifremx__list_worker(void)
{
    ciflist_list();
}

} // namespace

zeb_status_t cifverb_connect(void)
{
    return cifremx__verb(CIF_PLACE_SERVER, cifremx_connect, CIF_MODE_DIRECT, 1);
}

// DISCONNECT SERVER and STOP HTTP_SERVER.
zeb_status_t cifverb_disconnect_server(void)
{
    return cifremx__verb(CIF_PLACE_CLIENT, cifremexe_disconnect_server, CIF_MODE_DIRECT, 0);
}

zeb_status_t cifverb_set_environment(void)
{
    return cifremx__verb(CIF_PLACE_CLIENT, cifremx_set_environment, CIF_MODE_DIRECT, 1);
}

// SHOW ENVIRONMENT: the default list here; with /NODE or /CLUSTER each
// node's command server answers with its own name.
zeb_status_t cifverb_show_environment(void)
{
    uint32_t place = cifremx__given("NODE") || cifremx__given("CLUSTER") ? CIF_PLACE_SERVER : CIF_PLACE_CLIENT;
    return cifremx__verb(place, cifremx_show_environment, CIF_MODE_DIRECT, 1);
}

// SHOW ZEB and SHOW VERSION: /CLIENT here, /ACP in the ACP, else the
// command server.
zeb_status_t cifverb_show_zeb(void)
{
    uint32_t place = cifremx__given("CLIENT") ? CIF_PLACE_CLIENT
                     : cifremx__given("ACP")  ? CIF_PLACE_ACP
                                              : CIF_PLACE_SERVER;
    return cifremx__verb(place, cifshow_show_zeb, CIF_MODE_LOCKED, 1);
}

zeb_status_t cifverb_show_variable(void)
{
    uint32_t place = cifremx__given("CLIENT") || cifremx__given("REQUESTER") ? CIF_PLACE_CLIENT
                     : cifremx__given("SERVER")                              ? CIF_PLACE_SERVER
                                                                             : CIF_PLACE_ACP;
    return cifremx__verb(place, cifremx__show_variable_worker, CIF_MODE_DIRECT, 1);
}

// LIST: /NAMES (given or defaulted) lists here whatever else is given.
zeb_status_t cifverb_list(void)
{
    uint32_t place = cifremx__given("CLIENT") ? CIF_PLACE_CLIENT
                     : cifremx__given("SERVER") ? CIF_PLACE_SERVER
                                                : CIF_PLACE_ACP;
    zeb_status_t names = cdu_present("NAMES");
    if (names == CDU_STS_PRESENT || names == CDU_STS_DEFAULTED)
        place = CIF_PLACE_CLIENT;
    uint32_t mode = place == CIF_PLACE_ACP ? CIF_MODE_DIRECT : CIF_MODE_LOCKED;
    return cifremx__verb(place, cifremx__list_worker, mode, 1);
}
