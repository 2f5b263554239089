// Information samples, SET LOG and SET MODE.
//
// Samples: the command-line process gathers which items of which
// information class it needs (the request area), asks the command server of
// each node of the command for them in one request, and keeps the answers
// per node and class; the command server makes the information request of
// the application interface and sends each answer back as it arrives (the
// ACP, handed such a request, answers it in place).
//
// SET LOG and SET MODE run in the user's command server, under the command
// lock taken exclusively.  SET LOG names the operator log's files: they
// stay in the node's log directory and are plain log files there, so that
// no name typed at a terminal or sent from a web page can truncate a
// journal, the parameter store or another program's log.  SET MODE's
// UNSUPPORTED switch is for operators of this node only.
#include "cif/cif_road.h"
#include "cif/cif_hold.h"

#include "api/api_rqif.h"
#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "knl/knl_file.h"
#include "knl/knl_user.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "zeb/zeb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- the request area (command-line process) --------------------------------

// The class names by index, as the application interface numbers them.
constexpr const char *cif__class_names[CIF_SAMPLE_CLASSES] = {
    "zeb", "lnk", "fac", "prc", "rpt", "bpt", "ksg", "ftx", "rtx", "btx", "srv", "cli", "hpt", "gfl", "gcs", "nfc",
};
static_assert(sizeof cif__class_names / sizeof cif__class_names[0] == CIF_SAMPLE_CLASSES, "one name per class");

constexpr uint32_t cif__class_prc = 3;

struct cifsamp_request_t {
    char items[CIF_SAMPLE_ITEMS_MAX + 1]; // "a,b,c,"
    char selection[CIF_SAMPLE_SELECTION_MAX];
};

cifsamp_request_t *cifsamp__area = nullptr;
cifsamp_sender_t cifsamp__sender = nullptr;
cifsamp_reply_sink_t cifsamp__reply_sink = nullptr;

cifsamp_request_t *cifsamp__requests(void)
{
    if (cifsamp__area == nullptr) {
        cifsamp__area = static_cast<cifsamp_request_t *>(
            RDM_CALLOC(env_sbs_cif, sizeof(cifsamp_request_t) * CIF_SAMPLE_CLASSES));
    }
    return cifsamp__area;
}

int32_t cifsamp__find_class(const char *name, size_t len)
{
    for (uint32_t i = 0; i < CIF_SAMPLE_CLASSES; i++) {
        if (std::strlen(cif__class_names[i]) == len && strncasecmp(cif__class_names[i], name, len) == 0)
            return (int32_t)i;
    }
    return -1;
}

// Appends text to out (size bytes) at *len; false when it does not fit.
bool cifsamp__append(char *out, uint32_t size, uint32_t *len, const char *text)
{
    size_t n = std::strlen(text);
    if (*len + n + 1 > size)
        return false;
    std::memcpy(out + *len, text, n + 1);
    *len += (uint32_t)n;
    return true;
}

// One class's part of a request: class, selection, item list; the process
// class asks for the process's id and names in front of the items.
bool cifsamp__append_part(uint32_t cls, char *out, uint32_t size, uint32_t *len)
{
    const cifsamp_request_t *r = &cifsamp__requests()[cls];
    char selection[CIF_SAMPLE_SELECTION_MAX];
    cifsamp_get_selection(cls, selection, sizeof selection);
    return cifsamp__append(out, size, len, cif__class_names[cls]) && cifsamp__append(out, size, len, ",") &&
           cifsamp__append(out, size, len, selection) &&
           cifsamp__append(out, size, len, cls == cif__class_prc ? ",process_id,process_name,image_name,"
                                                                 : ",$name,") &&
           cifsamp__append(out, size, len, r->items);
}

// The saved answers of the nodes of the current command, by node record.
// The command-line side clears a node's answers before it rebuilds its
// list, so a slot never outlives the node record it names.
constexpr uint32_t cifsamp__max_nodes = 256;
struct cifsamp_node_store_t {
    const cif_cmd_node_t *node;
    cif_sample_hdr_t lists[CIF_SAMPLE_LISTS];
};
cifsamp_node_store_t *cifsamp__stores = nullptr;
// The node table: the current command's nodes in list order.
const cif_cmd_node_t *cifsamp__table[cifsamp__max_nodes];
uint32_t cifsamp__table_rows = 0;

cifsamp_node_store_t *cifsamp__store_of(const cif_cmd_node_t *node, bool make)
{
    if (node == nullptr)
        return nullptr;
    if (cifsamp__stores == nullptr) {
        if (!make)
            return nullptr;
        cifsamp__stores = static_cast<cifsamp_node_store_t *>(
            RDM_CALLOC(env_sbs_cif, sizeof(cifsamp_node_store_t) * cifsamp__max_nodes));
        if (cifsamp__stores == nullptr)
            return nullptr;
    }
    cifsamp_node_store_t *free_slot = nullptr;
    for (uint32_t i = 0; i < cifsamp__max_nodes; i++) {
        if (cifsamp__stores[i].node == node)
            return &cifsamp__stores[i];
        if (cifsamp__stores[i].node == nullptr && free_slot == nullptr)
            free_slot = &cifsamp__stores[i];
    }
    if (!make || free_slot == nullptr)
        return nullptr;
    free_slot->node = node;
    return free_slot;
}

// The road's routines for a sample response and for a node's clearing.
void cifsamp__save(cif_cmd_node_t *node, const char *data, uint32_t len)
{
    cifsamp_node_store_t *st = cifsamp__store_of(node, true);
    zeb_status_t sts = st != nullptr ? cifsample_save_response(st->lists, data, len) : ZEB_STS_INSVIRMEM;
    if (zeb_sts_failed(sts))
        ZEB_TRACE(env_sbs_cif, "sample of %u bytes from node %.80s not kept: %08x", (unsigned)len,
                  node != nullptr ? node->node_name : "?", (unsigned)sts);
}

void cifsamp__clear(cif_cmd_node_t *node)
{
    cifsamp_node_store_t *st = cifsamp__store_of(node, false);
    if (st == nullptr)
        return;
    cifsamp_clear_saved_samples(st->lists);
    st->node = nullptr;
}

// ---- the command-server side ------------------------------------------------

// Longest wait for the next answer of the ACP to one information request:
// the ACP answers at once, so this only bounds a request that the ACP lost.
constexpr int32_t cifsamp__answer_wait_ms = 60000;
// Parts of one multi-sample request: one per class at most.
constexpr uint32_t cifsamp__max_parts = CIF_SAMPLE_CLASSES;

// One sample request being answered: its parts, taken in turn, each an
// information request whose answers arrive while the server goes on.
struct cifsamp__job_t {
    cif_cmd_req_t *req; // as given; in the server the wait makes it current
    uint32_t code;
    size_t at;      // the next part's offset in text
    uint32_t parts; // parts taken so far
    zeb_channel_t chan;
    bool bad;       // a message of another kind came: the part ends
    char cls[16];
    char text[CIF_CMD_SIZE];
};

// Each answer goes back with the class name in front, as the requester
// files it under that class.
char cifsamp__answer[CIF_SAMPLE_DATA_MAX + 32];

void cifsamp__next_part(cifsamp__job_t *job);

int cifsamp__part_message(void *ctx, const zeb_msgsb_t *sb, const char *data, uint32_t len)
{
    auto *job = static_cast<cifsamp__job_t *>(ctx);
    if (sb->msgtype == zeb_mt_closed)
        return 1;
    if (sb->msgtype != zeb_mt_request_info) {
        // Nothing else belongs on an information channel: give up on the
        // part rather than guess.
        ZEB_TRACE(env_sbs_cif, "sample: unexpected message type %u", (unsigned)sb->msgtype);
        (void)cif_signal(ZEB_STS_INVARGPTR);
        job->bad = true;
        return 1;
    }
    size_t head = std::strlen(job->cls) + 1;
    std::memcpy(cifsamp__answer, job->cls, head);
    size_t n = len < sizeof cifsamp__answer - head ? len : sizeof cifsamp__answer - head;
    std::memcpy(cifsamp__answer + head, data, n);
    cif_cmd_req_t *req = cifcomserv_get_current_req();
    if (cifsamp__reply_sink != nullptr)
        cifsamp__reply_sink(req != nullptr ? req : job->req, cifsamp__answer, (uint32_t)(head + n));
    return 0;
}

// One row of a part answered in place (the ACP).
void cifsamp__part_row(const char *data, uint32_t len, void *user)
{
    zeb_msgsb_t sb;
    std::memset(&sb, 0, sizeof sb);
    sb.msgtype = zeb_mt_request_info;
    sb.msglen = len;
    (void)cifsamp__part_message(user, &sb, data, len);
}

void cifsamp__part_end(void *ctx, zeb_status_t status, int gone)
{
    auto *job = static_cast<cifsamp__job_t *>(ctx);
    if (gone != 0) {
        RDM_FREE(env_sbs_cif, job);
        return;
    }
    if (job->bad)
        (void)zeb_close_channel(job->chan, 1);
    if (zeb_sts_failed(status)) {
        ZEB_TRACE(env_sbs_cif, "sample receive failed: %08x", (unsigned)status);
        (void)cif_signal(status);
    }
    cifsamp__next_part(job);
}

// Starts the information request of one part; false when the part was
// refused (signalled) and the next one is due.
bool cifsamp__start_part(cifsamp__job_t *job, const char *part)
{
    // class,selection,items: the selection may be empty ("*" then) and the
    // item list loses its trailing comma.
    const char *c1 = std::strchr(part, ',');
    const char *c2 = c1 != nullptr ? std::strchr(c1 + 1, ',') : nullptr;
    if (c1 == nullptr || c2 == nullptr || c1 == part || (size_t)(c1 - part) > 15) {
        (void)cif_signal(ZEB_STS_INVINFCLA);
        return false;
    }
    std::snprintf(job->cls, sizeof job->cls, "%.*s", (int)(c1 - part), part);
    if (cifsamp__find_class(job->cls, std::strlen(job->cls)) < 0) {
        (void)cif_signal(ZEB_STS_INVINFCLA);
        return false;
    }
    char selection[CIF_SAMPLE_SELECTION_MAX];
    size_t sel_len = (size_t)(c2 - c1 - 1);
    if (sel_len >= sizeof selection) {
        (void)cif_signal(ZEB_STS_CMDTOOLON);
        return false;
    }
    std::snprintf(selection, sizeof selection, "%.*s", (int)sel_len, c1 + 1);
    if (selection[0] == '\0')
        std::snprintf(selection, sizeof selection, "*");
    static char items[CIF_SAMPLE_ITEMS_MAX + 1];
    size_t items_len = std::strlen(c2 + 1);
    if (items_len > CIF_SAMPLE_ITEMS_MAX) {
        (void)cif_signal(ZEB_STS_ITMLSTTOOBIG);
        return false;
    }
    std::memcpy(items, c2 + 1, items_len + 1);
    if (items_len > 0 && items[items_len - 1] == ',')
        items[items_len - 1] = '\0';

    if (env_get_process_role() == env_role_acp) {
        // The ACP answers its own information request in place: through the
        // application interface the request would have to be served by the
        // very loop that waits for its answers.  The rows go back as they
        // are found; the part ends here.
        zeb_status_t sts = apirqif_answer_in_acp(job->cls, "$name", selection, items, cifsamp__part_row, job);
        if (zeb_sts_failed(sts))
            (void)cif_signal(sts);
        return false;
    }
    zeb_channel_t chan = 0;
    zeb_status_t sts = zeb_request_info(&chan, 0, job->cls, "$name", selection, items);
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return false;
    }
    job->chan = chan;
    job->bad = false;
    static const cifhold_ops_t ops = {cifsamp__part_message, cifsamp__part_end};
    cifhold_wait(chan, cifsamp__answer_wait_ms, &ops, job);
    return true;
}

// Takes the next part that starts an information request; with none
// left the job ends (the request, current again, gets its final reply).
void cifsamp__next_part(cifsamp__job_t *job)
{
    static char part[CIF_CMD_SIZE];
    while (job->text[job->at] != '\0') {
        const char *p = job->text + job->at;
        size_t len;
        if (job->code == cif_req_sample) {
            len = std::strlen(p);
            job->at += len;
        } else {
            const char *slash = std::strchr(p, '/');
            len = slash != nullptr ? (size_t)(slash - p) : std::strlen(p);
            job->at += len + (slash != nullptr ? 1 : 0);
        }
        if (++job->parts > cifsamp__max_parts) {
            (void)cif_signal(ZEB_STS_CMDTOOLON);
            break;
        }
        std::memcpy(part, p, len);
        part[len] = '\0';
        if (len > 0 && cifsamp__start_part(job, part))
            return; // its end takes the next one
        if (job->code == cif_req_sample)
            break;
    }
    RDM_FREE(env_sbs_cif, job);
}

// ---- SET LOG ----------------------------------------------------------------

// A name as it may appear in a message: printable characters only, cut.
void cifsetlog__shown_name(const char *name, char *out, size_t size)
{
    size_t n = 0;
    for (const char *p = name; *p != '\0' && n + 1 < size; p++)
        out[n++] = (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    out[n] = '\0';
}

bool cifsetlog__is_console(const char *name)
{
    return strcasecmp(name, "SYS$OUTPUT") == 0 || strcasecmp(name, "stderr") == 0 ||
           strcasecmp(name, "stdout") == 0;
}

// The operator's name completed with the type ".log" when it has none.
// False when the result would not fit a log-file name.
bool cifsetlog__complete(const char *name, char *out, size_t size)
{
    const char *base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    int n = std::strchr(base, '.') != nullptr || cifsetlog__is_console(name)
                ? std::snprintf(out, size, "%s", name)
                : std::snprintf(out, size, "%s.log", name);
    return n > 0 && (size_t)n < size && (size_t)n < ERR_LOG_NAME_SIZE;
}

// Whether the completed name may become a log file.  It must lie in the
// node's log directory, be of the type ".log" (what other programs leave in
// that directory has other types), and when it exists be a plain file:
// not a symbolic or hard link that leads to a journal or some other file.
// With `create`, a file that does not exist yet is created here,
// exclusively and without following a link, so that the later open for the
// log cannot be redirected; names are checked first and created only once
// every name of the command passed.
bool cifsetlog__acceptable(const char *name, bool create)
{
    if (cifsetlog__is_console(name))
        return true;
    char path[ERR_LOG_NAME_SIZE];
    if (!err_log_confine_name(name, path, sizeof path))
        return false;
    const char *base = knl_file_basename(path);
    const char *dot = std::strrchr(base, '.');
    if (dot == nullptr || dot == base || std::strcmp(dot, ".log") != 0)
        return false;
    struct stat st{};
    if (lstat(path, &st) == 0)
        return S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (errno != ENOENT)
        return false;
    if (!create)
        return true;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0)
        return errno == EEXIST && lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    (void)close(fd);
    return true;
}

// ---- SET MODE ---------------------------------------------------------------

// The first character of a group name that may not be in one, or 0.
char cifmode__bad_group_char(const char *group)
{
    for (const char *p = group; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '-' ||
              c == '_'))
            return *p;
    }
    return '\0';
}

} // namespace

// ---- sample accessors (command-line process) ---------------------------------

void cifsamp_reset_requests(void)
{
    cifsamp_request_t *r = cifsamp__requests();
    if (r != nullptr)
        std::memset(r, 0, sizeof(cifsamp_request_t) * CIF_SAMPLE_CLASSES);
}

uint32_t cifsample_add_to_sample_list(const char *class_name, const char *item)
{
    cifsamp_request_t *area = cifsamp__requests();
    int32_t cls = class_name != nullptr ? cifsamp__find_class(class_name, std::strlen(class_name)) : -1;
    // Names reach here from expressions typed by a user: refuse what the
    // list cannot hold rather than trusting them.
    if (area == nullptr || cls < 0 || item == nullptr || item[0] == '\0' || std::strchr(item, ',') != nullptr ||
        std::strchr(item, '/') != nullptr) {
        (void)cif_signal(ZEB_STS_INVARGPTR);
        return 0;
    }
    char *list = area[cls].items;
    size_t item_len = std::strlen(item);
    uint32_t pos = 0;
    for (const char *p = list; *p != '\0';) {
        const char *comma = std::strchr(p, ',');
        size_t len = comma != nullptr ? (size_t)(comma - p) : std::strlen(p);
        pos++;
        if (len == item_len && std::strncmp(p, item, len) == 0)
            return pos;
        p += len + (comma != nullptr ? 1 : 0);
    }
    size_t used = std::strlen(list);
    if (used + item_len + 2 > CIF_SAMPLE_ITEMS_MAX) {
        (void)cif_signal(ZEB_STS_ITMLSTTOOBIG);
        return 0;
    }
    std::memcpy(list + used, item, item_len);
    list[used + item_len] = ',';
    list[used + item_len + 1] = '\0';
    return pos + 1;
}

void cifsamp_set_selection(uint32_t class_index, const char *text)
{
    cifsamp_request_t *area = cifsamp__requests();
    if (area == nullptr || class_index >= CIF_SAMPLE_CLASSES || text == nullptr)
        return;
    // A selection travels inside the request text, where "/" ends a part.
    char *sel = area[class_index].selection;
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n + 1 < CIF_SAMPLE_SELECTION_MAX; p++) {
        if (*p != '/' && *p != ',')
            sel[n++] = *p;
    }
    sel[n] = '\0';
}

void cifsamp_get_selection(uint32_t class_index, char *out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    cifsamp_request_t *area = cifsamp__requests();
    if (area == nullptr || class_index >= CIF_SAMPLE_CLASSES)
        return;
    if (class_index == 1 || class_index == 2 || class_index == 5 || class_index == 15)
        std::snprintf(out, size, "%s", area[class_index].selection);
}

int cifsamp_class_requested(uint32_t class_index)
{
    cifsamp_request_t *area = cifsamp__requests();
    return area != nullptr && class_index < CIF_SAMPLE_CLASSES && area[class_index].items[0] != '\0' ? 1 : 0;
}

uint32_t cifsamp_build_request(int32_t class_index, char *out, uint32_t size)
{
    if (out == nullptr || size == 0 || cifsamp__requests() == nullptr)
        return 0;
    out[0] = '\0';
    uint32_t len = 0;
    if (class_index >= 0) {
        if ((uint32_t)class_index >= CIF_SAMPLE_CLASSES || !cifsamp_class_requested((uint32_t)class_index) ||
            !cifsamp__append_part((uint32_t)class_index, out, size, &len))
            return 0;
        return len;
    }
    for (uint32_t cls = 0; cls < CIF_SAMPLE_CLASSES; cls++) {
        if (!cifsamp_class_requested(cls))
            continue;
        if (!cifsamp__append_part(cls, out, size, &len) || !cifsamp__append(out, size, &len, "/")) {
            out[0] = '\0';
            return 0;
        }
    }
    return len;
}

zeb_status_t cifsample_save_response(cif_sample_hdr_t *lists, const char *data, uint32_t length)
{
    if (lists == nullptr || data == nullptr || length == 0 || length > CIF_SAMPLE_DATA_MAX + 32)
        return ZEB_STS_INVARGPTR;
    // The class name is the first NUL-ended text of the answer.
    const void *nul = std::memchr(data, '\0', length < 16 ? length : 16);
    if (nul == nullptr)
        return ZEB_STS_INVARGPTR;
    int32_t cls = cifsamp__find_class(data, (size_t)(static_cast<const char *>(nul) - data));
    if (cls < 0)
        return ZEB_STS_INVARGPTR;
    cif_sample_hdr_t *h = &lists[cls];
    if (h->sl_count >= CIF_SAMPLE_MAX_PER_CLASS)
        return ZEB_STS_INSVIRMEM;
    if (h->sl_count == h->sl_max_slots) {
        uint32_t slots = h->sl_max_slots + 32;
        auto *grown = static_cast<cif_saved_sample_rsp_t *>(
            RDM_CALLOC(env_sbs_cif, sizeof(cif_saved_sample_rsp_t) * slots));
        if (grown == nullptr)
            return ZEB_STS_INSVIRMEM;
        if (h->sl_ptr_list != nullptr) {
            std::memcpy(grown, h->sl_ptr_list, sizeof(cif_saved_sample_rsp_t) * h->sl_count);
            (void)RDM_FREE(env_sbs_cif, h->sl_ptr_list);
        }
        h->sl_ptr_list = grown;
        h->sl_max_slots = slots;
    }
    // One NUL more than the data: a last value without its NUL still ends.
    char *copy = static_cast<char *>(RDM_MALLOC(env_sbs_cif, length + 1));
    if (copy == nullptr)
        return ZEB_STS_INSVIRMEM;
    std::memcpy(copy, data, length);
    copy[length] = '\0';
    h->sl_ptr_list[h->sl_count].data_len = length;
    h->sl_ptr_list[h->sl_count].data_ptr = copy;
    h->sl_count++;
    return ZEB_STS_OK;
}

void cifsamp_clear_saved_samples(cif_sample_hdr_t *lists)
{
    if (lists == nullptr)
        return;
    for (uint32_t cls = 0; cls < CIF_SAMPLE_CLASSES; cls++) {
        cif_sample_hdr_t *h = &lists[cls];
        if (h->sl_ptr_list == nullptr)
            continue;
        ZEB_TRACE(env_sbs_cif, "Freeing %u samples for class '%s'", (unsigned)h->sl_count, cif__class_names[cls]);
        for (uint32_t i = 0; i < h->sl_count; i++)
            (void)RDM_FREE(env_sbs_cif, h->sl_ptr_list[i].data_ptr);
        (void)RDM_FREE(env_sbs_cif, h->sl_ptr_list);
        h->sl_ptr_list = nullptr;
        h->sl_count = 0;
        h->sl_max_slots = 0;
    }
}

uint32_t cifsamp_sample_count_in(const cif_sample_hdr_t *lists, uint32_t class_index)
{
    return lists != nullptr && class_index < CIF_SAMPLE_CLASSES ? lists[class_index].sl_count : 0;
}

const char *cifsamp_get_sample_field_in(const cif_sample_hdr_t *lists, const char *node_name, uint32_t class_index,
                                        uint32_t n, uint32_t f)
{
    if (lists == nullptr || class_index >= CIF_SAMPLE_CLASSES || n >= lists[class_index].sl_count)
        return nullptr;
    if (class_index == 0 && f == 0)
        return node_name;
    if (class_index == cif__class_prc && f >= 1)
        f += 2;
    const cif_saved_sample_rsp_t *s = &lists[class_index].sl_ptr_list[n];
    const char *end = s->data_ptr + s->data_len;
    const char *p = s->data_ptr + std::strlen(s->data_ptr) + 1; // past the class name
    for (uint32_t i = 0; i < f && p < end; i++)
        p += std::strlen(p) + 1;
    return p < end ? p : nullptr;
}

zeb_status_t cifsamp_first_call(void)
{
    // Only the command-line program keeps samples and sends group changes
    // last; the routines are plain registrations, harmless elsewhere.
    cifremx_set_sample_routines(cifsamp__save, cifsamp__clear);
    cifremx_set_group_routine(cifmode_set_group);
    return ZEB_STS_OK;
}

void cifsamp_build_node_table(void)
{
    cifsamp__table_rows = 0;
    uint32_t ctx = 0;
    for (cif_cmd_node_t *n = cifremx__next_sample_node(&ctx); n != nullptr && cifsamp__table_rows < cifsamp__max_nodes;
         n = cifremx__next_sample_node(&ctx))
        cifsamp__table[cifsamp__table_rows++] = n;
}

const cif_cmd_node_t *cifsamp_get_node(uint32_t row)
{
    return row < cifsamp__table_rows ? cifsamp__table[row] : nullptr;
}

uint32_t cifsamp_sample_count(uint32_t row, uint32_t class_index)
{
    const cifsamp_node_store_t *st = cifsamp__store_of(cifsamp_get_node(row), false);
    return st != nullptr ? cifsamp_sample_count_in(st->lists, class_index) : 0;
}

const char *cifsamp_get_sample_field(uint32_t row, uint32_t class_index, uint32_t n, uint32_t f)
{
    const cif_cmd_node_t *node = cifsamp_get_node(row);
    const cifsamp_node_store_t *st = cifsamp__store_of(node, false);
    return st != nullptr ? cifsamp_get_sample_field_in(st->lists, node->node_name, class_index, n, f) : nullptr;
}

void cifsamp_set_sender(cifsamp_sender_t sender)
{
    cifsamp__sender = sender;
}

// The road's own sender: the command servers of the current command.
static zeb_status_t cifsamp__contact(uint32_t request_code, const char *text)
{
    return cifremexe_contact_servers(request_code, text, 0, nullptr);
}

zeb_status_t cifsample_get_next_sample(void)
{
    if (cifsamp__sender == nullptr)
        cifsamp__sender = cifsamp__contact;
    cifremx__clear_node_samples();
    static char text[CIF_CMD_SIZE];
    if (env_getenv_exists("DISABLE_SAMP_MULTI") == 0) {
        if (cifsamp_build_request(-1, text, sizeof text) == 0)
            return cif_latest_status();
        return cifsamp__sender(cif_req_sample_multi, text);
    }
    for (uint32_t cls = 0; cls < CIF_SAMPLE_CLASSES; cls++) {
        if (cifsamp_build_request((int32_t)cls, text, sizeof text) == 0)
            continue;
        zeb_status_t sts = cifsamp__sender(cif_req_sample, text);
        if (sts == ZEB_STS_NOACP || sts == ZEB_STS_ACPNOTVIA)
            break;
        if (zeb_sts_failed(sts))
            ZEB_TRACE(env_sbs_cif, "sample of class %s failed: %08x", cif__class_names[cls], (unsigned)sts);
    }
    return cif_latest_status();
}

// ---- samples (command server) -------------------------------------------------

void cifsamp_set_reply_sink(cifsamp_reply_sink_t sink)
{
    cifsamp__reply_sink = sink;
}

// Each answer goes back to the requester as a sample response.
static void cifsamp__reply(cif_cmd_req_t *req, const char *data, uint32_t length)
{
    cif_cmd_rsp_t rsp{};
    rsp.header = req->header;
    rsp.rsp_sts = ZEB_STS_OK;
    rsp.reply_code = cif_rsp_sample;
    rsp.data_len = length;
    cifcomserv_send_reply_r(req, &rsp, data, length);
}

void cifsample_take_samples(cif_cmd_req_t *req)
{
    if (req == nullptr)
        return;
    if (cifsamp__reply_sink == nullptr)
        cifsamp__reply_sink = cifsamp__reply;
    // Samples are reading: the information group may ask for them.
    if (cifcomserv_requester_privilege() < knl_priv_info) {
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    if (req->request_code != cif_req_sample && req->request_code != cif_req_sample_multi) {
        (void)cif_signal(ZEB_STS_INVARGPTR);
        return;
    }
    // The request came from outside: never read past its record.
    req->command[CIF_CMD_SIZE - 1] = '\0';
    auto *job = static_cast<cifsamp__job_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifsamp__job_t)));
    if (job == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    job->req = req;
    job->code = req->request_code;
    std::memcpy(job->text, req->command, CIF_CMD_SIZE);
    cifsamp__next_part(job);
}

// ---- SET LOG -------------------------------------------------------------------

void cifsetlog_set_log(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    bool to_operator = cdu_present("OPERATOR") == CDU_STS_PRESENT;
    bool to_terminal = cdu_present("TERMINAL") == CDU_STS_PRESENT;
    bool supersede = cdu_present("SUPERSEDE") == CDU_STS_PRESENT;
    if (to_terminal && !(cifutil_unsupported_mode() != 0)) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    char names[ERR_LOG_MAX_FILES][ERR_LOG_NAME_SIZE] = {};
    uint32_t count = 0;
    if (cdu_present("FILES") == CDU_STS_PRESENT) {
        char value[CDU_VALUE_SIZE];
        while (cdu_get_value("FILES", value) != CDU_STS_ABSENT) {
            if (count == ERR_LOG_MAX_FILES) {
                (void)cif_signal(ZEB_STS_TOOMANLOG);
                // Read the list to its end, so the next reader starts anew.
                while (cdu_get_value("FILES", value) != CDU_STS_ABSENT) {
                }
                return;
            }
            char shown[96];
            cifsetlog__shown_name(value, shown, sizeof shown);
            if (value[0] == '\0' || !cifsetlog__complete(value, names[count], sizeof names[count]) ||
                !cifsetlog__acceptable(names[count], false)) {
                // Only the name: never anything read from the file.
                (void)cif_signal(ERR_STS_BADFILE, {static_cast<const char *>(shown)});
                while (cdu_get_value("FILES", value) != CDU_STS_ABSENT) {
                }
                return;
            }
            count++;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        if (!cifsetlog__acceptable(names[i], true)) {
            char shown[96];
            cifsetlog__shown_name(names[i], shown, sizeof shown);
            (void)cif_signal(ERR_STS_BADFILE, {static_cast<const char *>(shown)});
            return;
        }
    }
    if (to_operator)
        (void)cif_signal(ZEB_STS_LOGFILSET, {"operator console"});
    if (to_terminal)
        (void)cif_signal(ZEB_STS_LOGFILSET, {"ZEB> tty"});
    if (!to_operator && !to_terminal && count == 0)
        (void)cif_signal(ZEB_STS_LOGFILSUP);

    err_log_data_t old = *err_get_log_data();
    const char *bad = nullptr;
    zeb_status_t sts = err_set_log_files(to_operator ? 1 : 0, to_terminal ? 1 : 0, supersede ? 1 : 0,
                                         count > 0 ? names[0] : nullptr, count > 1 ? names[1] : nullptr,
                                         count > 2 ? names[2] : nullptr, count > 3 ? names[3] : nullptr, &bad);
    if (zeb_sts_failed(sts)) {
        char shown[96];
        cifsetlog__shown_name(bad != nullptr ? bad : "", shown, sizeof shown);
        char quoted[100];
        std::snprintf(quoted, sizeof quoted, "\"%s\"", shown);
        (void)cif_signal(sts == ERR_STS_BADFILE ? sts : ERR_STS_BADFILE, {static_cast<const char *>(quoted)});
        return;
    }
    for (uint32_t i = 0; i < old.num_files && i < ERR_LOG_MAX_FILES; i++) {
        if (old.file_list[i][0] != '\0')
            write_formatted("     ...  closing log-file : \"%s\"\n", old.file_list[i]);
    }
    const char *const *now = err_get_log_file_names();
    for (uint32_t i = 0; i < ERR_LOG_MAX_FILES && now[i] != nullptr; i++) {
        char quoted[ERR_LOG_NAME_SIZE + 2];
        std::snprintf(quoted, sizeof quoted, "\"%s\"", now[i]);
        (void)cif_signal(ZEB_STS_LOGFILSET, {static_cast<const char *>(quoted)});
    }
}

// ---- SET MODE ------------------------------------------------------------------

void cifmode_set_unsupported(void)
{
    zeb_status_t want_on = cdu_present("UNSUPPORTED");
    if (want_on != CDU_STS_PRESENT && want_on != CDU_STS_NEGATED)
        return;
    // The switch unlocks the development commands of the whole group: only
    // an operator of this node, typing at it, may throw it.  A request from
    // a web page or another node never does, whatever it carries.
    if (cifcomserv_requester_privilege() != knl_priv_operator || !cifcomserv_request_is_local()) {
        write_string(1, "UNSUPPORTED mode is switched by an operator of this node only\n");
        (void)cif_signal(ZEB_STS_INSUFPRIV);
        return;
    }
    char group[ENV_PRM_GROUP_MAX + 1] = "";
    (void)env_get_group(group, sizeof group);
    bool was_on = (cifutil_unsupported_mode() != 0);
    if (want_on == CDU_STS_NEGATED) {
        (void)env_prm_set_parameter(env_prm_scope_group, "unsupported", "");
        if (was_on)
            write_formatted("\nUNSUPPORTED mode is no longer enabled in GROUP \"%s\"\n\n", group);
        return;
    }
    if (was_on)
        return;
    zeb_status_t sts = env_prm_set_parameter(env_prm_scope_group, "unsupported", "true");
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return;
    }
    write_string(1, "\n*** WARNING ***\n");
    write_string(1, "Unsupported commands are reserved to ZQ and\n");
    write_string(1, "may not be available in future releases of ZEB.\n");
    write_string(1, "Their use may have a detrimental effect on performance and reliability.\n\n");
    write_formatted("UNSUPPORTED mode is now enabled in GROUP \"%s\"\n\n", group);
}

void cifmode_set_group(void)
{
    char current[ENV_PRM_GROUP_MAX + 1] = "";
    (void)env_get_group(current, sizeof current);
    char wanted[CDU_VALUE_SIZE] = "";
    zeb_status_t q = cdu_present("GROUP");
    if (q == CDU_STS_PRESENT) {
        (void)cdu_get_value("GROUP", wanted);
        if (wanted[0] == '\0')
            knl_get_my_username(wanted, ENV_PRM_GROUP_MAX + 1);
    } else if (q == CDU_STS_NEGATED) {
        wanted[0] = '\0';
    } else {
        std::snprintf(wanted, sizeof wanted, "%s", current);
    }
    char bad = cifmode__bad_group_char(wanted);
    if (bad != '\0') {
        char shown[96];
        cifsetlog__shown_name(wanted, shown, sizeof shown);
        (void)cif_signal(ZEB_STS_GRPNAMILL, {static_cast<const char *>(shown), (int32_t)(unsigned char)bad});
        cifmode_set_unsupported();
        return;
    }
    if (std::strlen(wanted) > ENV_PRM_GROUP_MAX) {
        // A cut name would be another group than the one asked for.
        char shown[96];
        cifsetlog__shown_name(wanted, shown, sizeof shown);
        (void)cif_signal(ZEB_STS_INVBUFLEN);
        cifmode_set_unsupported();
        return;
    }
    if (std::strcmp(wanted, current) == 0) {
        cifmode_set_unsupported();
        return;
    }
    (void)cif_signal(ZEB_STS_GRPMODCHG, {static_cast<const char *>(current), static_cast<const char *>(wanted)});
    zeb_status_t sts = env_set_group(wanted);
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return;
    }
    (void)env_prm_set_parameter(env_prm_scope_group, "zeb_image_date_time", cifmain_build_stamp());
    cifmode_set_unsupported();
    (void)cif_signal(ZEB_STS_SRVDISCON, {cifutil_own_node_name(), cifutil_group_text(current)});
    // This server belongs to the old group: the user's next command starts
    // one in the new group.
    cifutil_set_csv_pid(0);
    cifutil_set_csv_ipchdl(0);
    cifcsrv_on_sigint(SIGINT);
}

// ---- verb routines ----------------------------------------------------------------

zeb_status_t cifverb_set_log(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifsetlog_set_log, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_set_mode(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifmode_set_group, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}
