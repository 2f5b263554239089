// The facility definition commands: CREATE, ADD, EXTEND, TRIM, DELETE and
// SET FACILITY.  Every one of them runs in the ACP (its verb routine sends
// it there), logged as a command that changes the system.  A worker builds
// a working definition (the nodes named by the command, merged with those
// the facility already has), checks it from the own node's point of view and
// hands the result to the node network: facility block, node links and
// configuration changes, which the node network then negotiates with the
// other nodes after the worker has returned.
//
// Every step does nothing once the command's latest status is a failure, so
// the first failure is the one the requester sees.
//
// A deletion (DELETE FACILITY, or a TRIM that takes the own node's last
// role) is answered only when the node network reports the facility gone
// (cif_facility_gone): the command's request is put aside until then.
#include "cif/cdu.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "jnl/jnl.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"
#include "ncf/quo.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"
#include "zeb/zeb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Role indexes of the working definition, and the role bits the node
   network takes for each (front end 1, router 2, back end 4). */
constexpr uint32_t cif__tr = 0;
constexpr uint32_t cif__be = 1;
constexpr uint32_t cif__fe = 2;
constexpr uint32_t cif__role_bit[3] = {NCF_ROLE_TR, NCF_ROLE_BE, NCF_ROLE_FE};
constexpr const char *cif__role_label[3] = {"ROUTER", "BACKEND", "FRONTEND"};

/* List kinds: nodes the facility already has, nodes the command names. */
constexpr uint32_t cif__kind_known = 0;
constexpr uint32_t cif__kind_named = 1;

constexpr size_t cif__name_size = 2048;
constexpr size_t cif__env_value_max = 255;

/* Bounds of what one command may make the ACP hold or read.  A facility's
   view of its routers and back ends travels in one quorum message, so a
   definition far beyond a few hundred nodes could not work anyway; the
   bound turns it into a clear refusal before anything is allocated for it. */
constexpr uint32_t cif__max_nodes = 256;
constexpr uint32_t cif__max_file_depth = 8;
constexpr off_t cif__max_file_bytes = 1024 * 1024;
constexpr size_t cif__max_line = 2047;

/* One node of the working definition (a plain block of subsystem cif, freed
   by the next reset). */
struct cifaddf_node_t {
    cifaddf_node_t *next;
    char name[cif__name_size];
    uint32_t existing[3];
    uint32_t requested[3];
    uint32_t resulting[3];
    knl_net_full_id_t node_id; /* all zero for a template name */
    uint32_t kind;
};

/* The working definition: module state of the ACP, rebuilt by every
   command (one command runs at a time). */
struct cif__facdef_t {
    char fac_name[cif__name_size];
    knl_net_full_id_t own_id;
    char own_name[cif__name_size];
    cifaddf_node_t *head;
    cifaddf_node_t *tail;
    uint32_t count;
    uint32_t kind;
    uint32_t role;
    uint32_t callout[3]; /* kept across resets: set only by reading /CALL_OUT */
    uint32_t own_role[3];
    uint32_t other_role[3];
    cifaddf_node_t *own;
    ncf_fdb_t *p_fdb;
    uint32_t file_depth;
};
cif__facdef_t cif__def;

/* A deletion that waits for the node network.  p_fdb only recognises the
   facility once it is gone; it is never read through. */
struct cif__facdel_t {
    cif__facdel_t *next;
    uintptr_t p_fdb;
    char fname[NCF_FAC_NAME_SIZE];
    cif_cmd_req_t *req; /* the request to answer; NULL: the command came from within the ACP */
    uint32_t request_id[2]; /* and what it was, to know it again */
    uint32_t rq_ipchdl;
};
cif__facdel_t *cif__pending;

/* Success messages of create_new_facility_defn by message index. */
constexpr zeb_status_t cif__created_sts[3] = {ZEB_STS_FACCREATED, ZEB_STS_FACADDED, ZEB_STS_FACEXTENDED};

bool cif__failed(void)
{
    return cifcomserv_latest_error_failed() != 0;
}

void cif__copy(char *dest, size_t size, const char *src)
{
    std::snprintf(dest, size, "%s", src != nullptr ? src : "");
}

bool cif__present(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

bool cif__negated(const char *label)
{
    return cdu_present(label) == CDU_STS_NEGATED;
}

uint32_t cif__mask(const uint32_t roles[3])
{
    uint32_t m = 0;
    for (uint32_t r = 0; r < 3; r++)
        if (roles[r] != 0)
            m |= cif__role_bit[r];
    return m;
}

bool cif__any(const uint32_t roles[3])
{
    return roles[0] != 0 || roles[1] != 0 || roles[2] != 0;
}

bool cif__same_node(const knl_net_full_id_t *a, const knl_net_full_id_t *b)
{
    return cifutil_same_node(a, b) != 0;
}

/* ---- the working definition ------------------------------------------------ */

void cif__reset(void)
{
    knl_net_get_my_full_id(&cif__def.own_id);
    cif__def.own_name[0] = '\0';
    knl_net_id_to_name(&cif__def.own_id, cif__def.own_name, (uint32_t)sizeof cif__def.own_name);
    for (uint32_t r = 0; r < 3; r++) {
        cif__def.own_role[r] = 0;
        cif__def.other_role[r] = 0;
    }
    cif__def.own = nullptr;
    cif__def.kind = cif__kind_known;
    cif__def.p_fdb = nullptr;
    cif__def.file_depth = 0;
    cifaddf_node_t *n = cif__def.head;
    while (n != nullptr) {
        cifaddf_node_t *next = n->next;
        RDM_FREE(env_sbs_cif, n);
        n = next;
    }
    cif__def.head = nullptr;
    cif__def.tail = nullptr;
    cif__def.count = 0;
}

/* Reads the facility name (typed or defaulted) into the definition. */
void cif__read_fac_name(void)
{
    char value[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("FACILITY_NAME", value);
    cif__copy(cif__def.fac_name, sizeof cif__def.fac_name, value);
}

/* A name's own network id (templates: all zero); failures are signalled
   and written to the operator log. */
bool cif__resolve(const char *name, knl_net_full_id_t *id)
{
    std::memset(id, 0, sizeof *id);
    return cifutil_get_node_id_logged(name, id) != 0;
}

/* Normalises a node name: "." the own system's name, an explicit
   ZEB_NODE_<NAME> setting, no trailing "::", nothing from a double quote
   on, and the default prefix and suffix.  Only the explicit ZEB_NODE_
   prefix maps a name: a node called HOME or PATH stays what it is. */
void cif__normalise(const char *in, char *out)
{
    char name[cif__name_size];
    cif__copy(name, sizeof name, in);
    if (std::strcmp(name, ".") == 0) {
        char sys[cif__name_size] = "";
        if (zeb_sts_ok(knl_get_system_name(sys, (uint32_t)sizeof sys)))
            cif__copy(name, sizeof name, sys);
    }
    char mapped[cif__env_value_max + 1];
    if (cifutil_node_name_from_env(name, mapped, sizeof mapped) != 0)
        cif__copy(name, sizeof name, mapped);
    char stripped[CIFCLI_TEXT_SIZE];
    cifstr_strip_suffix(stripped, "::", name);
    cif__copy(name, sizeof name, stripped);
    if (char *q = std::strchr(name, '"'); q != nullptr)
        *q = '\0';
    if (std::strchr(name, '.') == nullptr || env_getenv_exists("DEFAULT_NODE_ALL") != 0) {
        const char *prefix = env_getenv_val("DEFAULT_NODE_PREFIX");
        const char *suffix = env_getenv_val("DEFAULT_NODE_SUFFIX");
        std::snprintf(out, cif__name_size, "%s%s%s", prefix != nullptr ? prefix : "", name,
                      suffix != nullptr ? suffix : "");
        return;
    }
    cif__copy(out, cif__name_size, name);
}

/* Enters a normalised node in the current role of the current list kind. */
void cif__enter(const char *name)
{
    const uint32_t role = cif__def.role;
    const uint32_t kind = cif__def.kind;
    knl_net_full_id_t id;
    if (!cif__resolve(name, &id))
        return;
    const bool tmpl = ncf_is_template_name(name) != 0;
    if (tmpl && role != cif__fe) {
        (void)cif_signal(ZEB_STS_TEMPLATE_NOT_FE, {name});
        return;
    }
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next) {
        const bool n_tmpl = ncf_is_template_name(n->name) != 0;
        bool match;
        if (tmpl || n_tmpl)
            match = std::strcmp(n->name, name) == 0;
        else
            match = cif__same_node(&n->node_id, &id);
        if (!match)
            continue;
        uint32_t *flags = kind == cif__kind_known ? n->existing : n->requested;
        if (flags[role] != 0) {
            (void)cif_signal(ZEB_STS_DUPNODNAM, {name});
            return;
        }
        flags[role] = 1;
        return;
    }
    if (cif__def.count >= cif__max_nodes) {
        write_formatted("A facility definition holds at most %u nodes\n", (unsigned)cif__max_nodes);
        (void)cif_signal(ZEB_STS_TOOMANYTRBE, {cif__def.fac_name});
        return;
    }
    auto *n = static_cast<cifaddf_node_t *>(RDM_MALLOC(env_sbs_cif, sizeof(cifaddf_node_t)));
    if (n == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    std::memset(n, 0, sizeof *n);
    cif__copy(n->name, sizeof n->name, name);
    n->node_id = id;
    n->kind = kind;
    (kind == cif__kind_known ? n->existing : n->requested)[role] = 1;
    if (cif__def.tail != nullptr)
        cif__def.tail->next = n;
    else
        cif__def.head = n;
    cif__def.tail = n;
    cif__def.count++;
    if (!tmpl && cif__same_node(&id, &cif__def.own_id))
        cif__def.own = n;
}

void cif__node_entry(const char *entry, const char *file, uint32_t line_nr);

/* A node name as a node-list file may hold it: the characters of host
   names, templates and transport prefixes only.  Anything else is taken
   for a file that is no node list, and its text is never shown. */
bool cif__node_chars(const char *name)
{
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) == 0 && std::strchr("._-$*%?:", c) == nullptr)
            return false;
    }
    return true;
}

/* Refuses a node-list file without showing what it holds. */
void cif__refuse_file(const char *file, const char *why, uint32_t line_nr)
{
    if (line_nr != 0)
        write_formatted("Node-list file %s, line %u: %s\n", file, (unsigned)line_nr, why);
    else
        write_formatted("Node-list file %s: %s\n", file, why);
    (void)cif_signal(ZEB_STS_ERRACCFIL, {file});
}

/* A node line: comma-separated node specifications, a "!" or "#" starting
   a comment. */
void cif__node_line(char *line, const char *file, uint32_t line_nr)
{
    size_t cut = std::strcspn(line, "!#");
    line[cut] = '\0';
    char *rest = line;
    while (!cif__failed()) {
        char *comma = std::strchr(rest, ',');
        if (comma != nullptr)
            *comma = '\0';
        char entry[cif__name_size];
        utl_Trim(entry, rest);
        if (entry[0] != '\0')
            cif__node_entry(entry, file, line_nr);
        if (comma == nullptr)
            break;
        rest = comma + 1;
    }
}

/* Reads a node-list file.  It is read confined: a regular file reached
   without a symbolic link in its last part, of bounded size, lines of
   bounded length and text only.  A refusal names the file and the line,
   never what the line holds. */
void cif__node_file(const char *entry)
{
    char rest[CIFCLI_TEXT_SIZE];
    cifstr_strip_prefix(rest, "@", entry);
    char path[KNL_FILE_PATH_MAX] = "";
    knl_merge_file_spec(path, (uint32_t)sizeof path, rest, "nodes.lst", nullptr, nullptr, nullptr, nullptr);
    if (path[0] == '\0') {
        (void)cif_signal(ZEB_STS_ERROPEFIL, {rest});
        return;
    }
    if (cif__def.file_depth >= cif__max_file_depth) {
        char why[96];
        std::snprintf(why, sizeof why, "node-list files nested deeper than %u", (unsigned)cif__max_file_depth);
        cif__refuse_file(path, why, 0);
        return;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        (void)cif_signal(ZEB_STS_ERROPEFIL, {path});
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        cif__refuse_file(path, "not a regular file", 0);
        return;
    }
    if (st.st_size > cif__max_file_bytes) {
        close(fd);
        char why[96];
        std::snprintf(why, sizeof why, "larger than %lld bytes", (long long)cif__max_file_bytes);
        cif__refuse_file(path, why, 0);
        return;
    }
    const size_t size = (size_t)st.st_size;
    auto *buf = static_cast<char *>(RDM_MALLOC(env_sbs_cif, size + 1));
    if (buf == nullptr) {
        close(fd);
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    buf[got] = '\0';
    // Every line is checked before any is used, so that a file that is no
    // node list is refused whole rather than half applied.
    uint32_t line_nr = 0;
    for (size_t at = 0; at < got;) {
        size_t end = at;
        while (end < got && buf[end] != '\n')
            end++;
        line_nr++;
        size_t len = end - at;
        if (len > 0 && buf[at + len - 1] == '\r')
            len--;
        const char *why = nullptr;
        if (len > cif__max_line)
            why = "line longer than 2047 characters";
        for (size_t i = 0; why == nullptr && i < len; i++) {
            unsigned char c = static_cast<unsigned char>(buf[at + i]);
            if ((c < 0x20 && c != '\t') || c >= 0x7F)
                why = "not text (control or non-ASCII bytes)";
        }
        if (why != nullptr) {
            RDM_FREE(env_sbs_cif, buf);
            cif__refuse_file(path, why, line_nr);
            return;
        }
        at = end + 1;
    }
    cif__def.file_depth++;
    line_nr = 0;
    for (size_t at = 0; at < got && !cif__failed();) {
        size_t end = at;
        while (end < got && buf[end] != '\n')
            end++;
        line_nr++;
        char raw[cif__max_line + 2];
        size_t len = end - at;
        if (len > 0 && buf[at + len - 1] == '\r')
            len--;
        std::memcpy(raw, buf + at, len);
        raw[len] = '\0';
        char trimmed[cif__max_line + 2];
        utl_Trim(trimmed, raw);
        char line[CIFCLI_TEXT_SIZE];
        cifstr_remove_quotes(line, trimmed);
        if (line[0] != '\0')
            cif__node_line(line, path, line_nr);
        at = end + 1;
    }
    cif__def.file_depth--;
    RDM_FREE(env_sbs_cif, buf);
}

/* One node entry in the current role: a node name, or "@file". */
void cif__node_entry(const char *entry, const char *file, uint32_t line_nr)
{
    if (cif__failed())
        return;
    if (std::strchr(entry, '@') != nullptr) {
        cif__node_file(entry);
        return;
    }
    if (file != nullptr && !cif__node_chars(entry)) {
        cif__refuse_file(file, "not a node name", line_nr);
        return;
    }
    char name[cif__name_size];
    cif__normalise(entry, name);
    cif__enter(name);
}

/* Reads every value of a role qualifier, each in the given roles. */
void cif__read_role_values(const char *label, const uint32_t *roles, uint32_t nroles)
{
    if (!cif__present(label))
        return;
    char value[CDU_VALUE_SIZE];
    // The parser holds a bounded number of values; the bound here only
    // keeps the walk finite whatever it answers.
    for (uint32_t guard = 0; guard < CDU_VALUE_SIZE && !cif__failed(); guard++) {
        value[0] = '\0';
        zeb_status_t sts = cdu_get_value(label, value);
        if (sts == CDU_STS_ABSENT || sts == CDU_STS_NEGATED || zeb_sts_failed(sts))
            break;
        if (value[0] == '\0')
            continue;
        for (uint32_t i = 0; i < nroles && !cif__failed(); i++) {
            cif__def.role = roles[i];
            cif__node_entry(value, nullptr, 0);
        }
    }
}

/* The nodes the command names: /ALL_ROLES in every role (router, back end,
   front end), then /ROUTER, /BACKEND, /FRONTEND. */
void cif__read_nodes(void)
{
    cif__def.kind = cif__kind_named;
    static constexpr uint32_t all[3] = {cif__tr, cif__be, cif__fe};
    cif__read_role_values("ALL_ROLES", all, 3);
    for (uint32_t r = 0; r < 3; r++)
        cif__read_role_values(cif__role_label[r], &all[r], 1);
}

/* The nodes the facility has, in each configured role (front end, router,
   back end). */
void cif__load_facility(ncf_fdb_t *p_fdb)
{
    cif__def.kind = cif__kind_known;
    cif__def.p_fdb = p_fdb;
    static constexpr uint32_t order[3] = {cif__fe, cif__tr, cif__be};
    ncf_ndb_iter_t it{};
    uint32_t roles = 0;
    for (ncf_ndb_t *p = ncf_get_next_ndb(p_fdb, &it, &roles); p != nullptr && !cif__failed();
         p = ncf_get_next_ndb(p_fdb, &it, &roles)) {
        const char *name = p->ndb_name != nullptr ? p->ndb_name : "";
        for (uint32_t i = 0; i < 3 && !cif__failed(); i++) {
            if ((roles & cif__role_bit[order[i]]) == 0)
                continue;
            cif__def.role = order[i];
            cif__enter(name);
        }
    }
}

void cif__merge(bool adding)
{
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next)
        for (uint32_t r = 0; r < 3; r++) {
            if (adding) {
                n->requested[r] = n->requested[r] != 0 && n->existing[r] == 0 ? 1 : 0;
                n->resulting[r] = n->requested[r] != 0 || n->existing[r] != 0 ? 1 : 0;
            } else {
                n->requested[r] = n->requested[r] != 0 && n->existing[r] != 0 ? 1 : 0;
                n->resulting[r] = n->existing[r] != 0 && n->requested[r] == 0 ? 1 : 0;
            }
        }
}

void cif__role_flags(void)
{
    for (uint32_t r = 0; r < 3; r++) {
        cif__def.own_role[r] = 0;
        cif__def.other_role[r] = 0;
    }
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next) {
        const bool own = ncf_is_template_name(n->name) == 0 && cif__same_node(&n->node_id, &cif__def.own_id);
        for (uint32_t r = 0; r < 3; r++)
            if (n->resulting[r] != 0)
                (own ? cif__def.own_role : cif__def.other_role)[r] = 1;
    }
}

/* Each node keeps only what its own roles need: a router its front ends
   and back ends, a front end or back end its routers. */
void cif__suppress(void)
{
    const bool own_tr = cif__def.own_role[cif__tr] != 0;
    const bool own_febe = cif__def.own_role[cif__fe] != 0 || cif__def.own_role[cif__be] != 0;
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next) {
        if (n == cif__def.own)
            continue;
        if (!own_tr)
            for (uint32_t r : {cif__be, cif__fe}) {
                n->requested[r] = 0;
                n->resulting[r] = 0;
            }
        if (!own_febe) {
            n->requested[cif__tr] = 0;
            n->resulting[cif__tr] = 0;
        }
    }
}

/* 1 when the definition makes sense from the own node; else one message. */
int cif__role_check(void)
{
    const uint32_t *own = cif__def.own_role;
    const uint32_t *other = cif__def.other_role;
    if (!cif__any(own)) {
        (void)cif_signal(ZEB_STS_OWNNODMIS, {cif__def.own_name});
        return 0;
    }
    if ((own[cif__fe] != 0 || own[cif__be] != 0) && own[cif__tr] == 0 && other[cif__tr] == 0) {
        (void)cif_signal(ZEB_STS_NOROUTERS);
        return 0;
    }
    if (own[cif__tr] != 0 && own[cif__fe] == 0 && other[cif__fe] == 0) {
        (void)cif_signal(ZEB_STS_NOFRONTEN);
        return 0;
    }
    if (own[cif__tr] != 0 && own[cif__be] == 0 && other[cif__be] == 0) {
        (void)cif_signal(ZEB_STS_NOBACKEND);
        return 0;
    }
    return 1;
}

/* A back end, or a router that calls out, needs the own node's journal;
   a node without a cluster may go without one. */
void cif__journal_check(void)
{
    if (cif__failed())
        return;
    const bool needs = cif__def.own_role[cif__be] != 0 ||
                       (cif__def.own_role[cif__tr] != 0 && cif__def.callout[cif__tr] != 0);
    if (!needs)
        return;
    static jnl_all_disks_description_t defn;
    zeb_status_t sts = jnl_get_journal_defn(&cif__def.own_id, &defn);
    if (zeb_sts_failed(sts) && knl_get_cluster_type() != knlsys_without_cluster)
        (void)cif_signal(sts);
}

void cif__read_callout(void)
{
    for (uint32_t r = 0; r < 3; r++)
        cif__def.callout[r] = 0;
    if (!cif__present("CALL_OUT"))
        return;
    char value[CDU_VALUE_SIZE];
    for (uint32_t guard = 0; guard < 8; guard++) {
        value[0] = '\0';
        zeb_status_t sts = cdu_get_value("CALL_OUT", value);
        if (sts == CDU_STS_ABSENT || zeb_sts_failed(sts) || value[0] == '\0')
            break;
        switch (value[0]) {
        case 'R':
        case 'r':
            cif__def.callout[cif__tr] = 1;
            break;
        case 'B':
        case 'b':
            cif__def.callout[cif__be] = 1;
            break;
        case 'F':
        case 'f':
            cif__def.callout[cif__fe] = 1;
            break;
        default:
            (void)cif_signal(ZEB_STS_BADOP, {__FILE__, (int32_t)__LINE__});
            return;
        }
    }
}

/* Front-end load balancing: given sets it, negated clears it. */
void cif__balance(ncf_fdb_t *p_fdb)
{
    if (cif__present("BALANCE"))
        ncf_set_fe_load_balance(p_fdb, 1);
    else if (cif__negated("BALANCE"))
        ncf_set_fe_load_balance(p_fdb, 0);
}

/* One configuration change of the node network, its header only. */
void cif__dispatch(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint8_t code)
{
    ncf_msg_t msg{};
    msg.ncf_msg_hdr = {NCF_MSG_TYPE, code};
    ncf_cfg_dispatch(p_ndb, p_fdb, &msg);
}

/* The node block of an entry: by id, a template by name, then by name. */
ncf_ndb_t *cif__find_ndb(const cifaddf_node_t *n)
{
    ncf_ndb_t *p_ndb = nullptr;
    if (zeb_sts_ok(ncf_find_ndb(n->name, &n->node_id, &p_ndb)) && p_ndb != nullptr)
        return p_ndb;
    p_ndb = nullptr;
    if (zeb_sts_ok(ncf_find_ndb_by_name(n->name, &p_ndb)) && p_ndb != nullptr)
        return p_ndb;
    (void)cif_signal(ZEB_STS_NODNOTFND, {n->name});
    return nullptr;
}

/* Resource-manager names are taken only where the own node becomes a back
   end.  The XA interface that would check and associate them is not part
   of this system yet, so a command that names some is refused rather than
   creating a facility without them. */
void cif__read_rm_names(void)
{
    if (cif__failed() || cif__def.own_role[cif__be] == 0)
        return;
    for (const char *label : {"RM", "RESOURCE_MANAGER", "DATASOURCE"})
        if (cif__present(label)) {
            write_formatted("/%s: resource managers are not available yet\n", label);
            (void)cif_signal(ZEB_STS_FUNCNOTSUP);
            return;
        }
}

/* CREATE and ADD FACILITY, and EXTEND of a facility that does not exist. */
void cif__create_new_facility_defn(uint32_t msg_index)
{
    cif_set_latest_status(ZEB_STS_OK);
    cif__reset();
    cif__read_callout();
    cif__read_nodes();
    if (cif__failed())
        return;
    cif__merge(true);
    cif__role_flags();
    if (cif__failed() || cifutil_valid_name(cif__def.fac_name) == 0)
        return;
    if (ncf_facility_exists(cif__def.fac_name) != 0) {
        (void)cif_signal(ZEB_STS_FACALREXI, {cif__def.fac_name});
        return;
    }
    if (cif__role_check() == 0)
        return;
    cif__suppress();
    cif__journal_check();
    cif__read_rm_names();
    if (cif__failed())
        return;
    const uint32_t own_mask = cif__mask(cif__def.own_role);
    const uint32_t callout_mask = cif__mask(cif__def.callout);
    ncf_fdb_t *p_fdb = ncf_add_facility(cif__def.fac_name, cif__def.own->name, own_mask, callout_mask,
                                        cif__present("BALANCE") ? 1 : 0);
    if (p_fdb == nullptr) {
        (void)cif_signal(ZEB_STS_BADOP, {__FILE__, (int32_t)__LINE__});
        return;
    }
    // Every node with a role is linked (the own node among them), then the
    // facility is started and each node's roles are announced, as the node
    // network expects them.
    for (cifaddf_node_t *n = cif__def.head; n != nullptr && !cif__failed(); n = n->next) {
        if (n->kind != cif__kind_named || !cif__any(n->resulting))
            continue;
        const bool tmpl = ncf_is_template_name(n->name) != 0;
        ncf_ndb_t *p_ndb = ncf_add_node_to_facility(p_fdb, n->name, tmpl ? nullptr : &n->node_id,
                                                    cif__mask(n->resulting));
        if (p_ndb == nullptr)
            (void)cif_signal(ZEB_STS_NODNOTFND, {n->name});
    }
    if (cif__failed())
        return;
    p_fdb->dtx_ope_flags |= ZEB_OPE_XA_MANAGED;
    cif__dispatch(ncf_get_own_ndb(), p_fdb, ncf_k_fac_add);
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next) {
        if (n->kind != cif__kind_named || !cif__any(n->resulting))
            continue;
        ncf_ndb_t *p_ndb = nullptr;
        if (zeb_sts_failed(ncf_find_ndb(n->name, &n->node_id, &p_ndb)) || p_ndb == nullptr)
            continue;
        static constexpr struct {
            uint32_t role;
            uint8_t code;
        } adds[3] = {{cif__fe, ncf_k_add_fe}, {cif__tr, ncf_k_add_tr}, {cif__be, ncf_k_add_be}};
        for (const auto &a : adds)
            if (n->resulting[a.role] != 0)
                cif__dispatch(p_ndb, p_fdb, a.code);
    }
    (void)cif_signal(cif__created_sts[msg_index], {cif__def.fac_name});
}

/* Puts the command's request aside and asks the node network to delete
   the facility; the requester is answered when it is gone. */
void cif__start_deletion(ncf_fdb_t *p_fdb)
{
    auto *d = static_cast<cif__facdel_t *>(RDM_MALLOC(env_sbs_cif, sizeof(cif__facdel_t)));
    if (d == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    std::memset(d, 0, sizeof *d);
    d->p_fdb = reinterpret_cast<uintptr_t>(p_fdb);
    cif__copy(d->fname, sizeof d->fname, p_fdb->fdb_f_name);
    d->req = cifcomserv_get_current_req() != nullptr ? cifcomserv_save_cmd_for_later() : nullptr;
    if (d->req != nullptr) {
        d->request_id[0] = d->req->header.request_id[0];
        d->request_id[1] = d->req->header.request_id[1];
        d->rq_ipchdl = d->req->header.rq_ipchdl;
    }
    d->next = cif__pending;
    cif__pending = d;
    cif__dispatch(ncf_get_own_ndb(), p_fdb, ncf_k_fac_del);
}

/* A facility that is being deleted counts as gone for the commands. */
ncf_fdb_t *cif__live_facility(const char *name)
{
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(name);
    if (p_fdb == nullptr || (p_fdb->fdb_status & ncf_fdb_st_markdel) != 0 ||
        (p_fdb->fdb_state & ncf_fdb_state_delpend) != 0)
        return nullptr;
    return p_fdb;
}

} // namespace

/* ---- workers ---------------------------------------------------------------- */

void cifaddfac_create_facility(void)
{
    cif__read_fac_name();
    cif__create_new_facility_defn(0);
}

void cifaddfac_add_facility(void)
{
    cif__read_fac_name();
    cif__create_new_facility_defn(1);
}

void cifaddfac_extend_facility(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cif__read_fac_name();
    ncf_fdb_t *p_fdb = cif__live_facility(cif__def.fac_name);
    if (p_fdb == nullptr) {
        cif__create_new_facility_defn(2);
        return;
    }
    cif__reset();
    const bool callout = cif__present("CALL_OUT") || cif__negated("CALL_OUT");
    if (callout)
        cif__read_callout();
    cif__load_facility(p_fdb);
    cif__read_nodes();
    if (cif__failed())
        return;
    cif__merge(true);
    cif__role_flags();
    if (cif__role_check() == 0)
        return;
    // The system browser would be asked here to send the problem state to
    // the routers at its next cycle; this system has no browser yet.
    cif__suppress();
    cif__journal_check();
    if (cif__failed())
        return;
    // The own entry's new roles first, then the others' in list order.
    cifaddf_node_t *order[cif__max_nodes + 1];
    uint32_t count = 0;
    if (cif__def.own != nullptr)
        order[count++] = cif__def.own;
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next)
        if (n != cif__def.own)
            order[count++] = n;
    for (uint32_t i = 0; i < count && !cif__failed(); i++) {
        cifaddf_node_t *n = order[i];
        if (!cif__any(n->requested))
            continue;
        ncf_ndb_t *p_ndb;
        if (n->kind == cif__kind_named) {
            const bool tmpl = ncf_is_template_name(n->name) != 0;
            p_ndb = ncf_add_node_to_facility(p_fdb, n->name, tmpl ? nullptr : &n->node_id, cif__mask(n->resulting));
            if (p_ndb == nullptr)
                (void)cif_signal(ZEB_STS_NODNOTFND, {n->name});
        } else {
            p_ndb = cif__find_ndb(n);
        }
        if (p_ndb == nullptr)
            continue;
        static constexpr struct {
            uint32_t role;
            uint8_t code;
        } adds[3] = {{cif__tr, ncf_k_add_tr}, {cif__be, ncf_k_add_be}, {cif__fe, ncf_k_add_fe}};
        for (const auto &a : adds)
            if (n->requested[a.role] != 0 && !cif__failed())
                cif__dispatch(p_ndb, p_fdb, a.code);
    }
    if (callout)
        ncf_set_call_out(p_fdb, cif__mask(cif__def.callout));
    if (cif__failed())
        return;
    cif__balance(p_fdb);
    (void)cif_signal(ZEB_STS_FACEXTENDED, {cif__def.fac_name});
}

void ciftrimfac_trim_facility(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cif__read_fac_name();
    ncf_fdb_t *p_fdb = cif__live_facility(cif__def.fac_name);
    if (p_fdb == nullptr) {
        (void)cif_signal(ZEB_STS_NOSUCHFAC, {cif__def.fac_name});
        return;
    }
    cif__reset();
    cif__load_facility(p_fdb);
    cif__read_nodes();
    if (cif__failed())
        return;
    cif__merge(false);
    cif__role_flags();
    if (!cif__any(cif__def.own_role)) {
        cif__start_deletion(p_fdb);
        return;
    }
    if (cif__role_check() == 0)
        return;
    cif__suppress();
    static constexpr struct {
        uint32_t role;
        uint8_t code;
    } dels[3] = {{cif__fe, ncf_k_del_fe}, {cif__be, ncf_k_del_be}, {cif__tr, ncf_k_del_tr}};
    auto remove = [p_fdb](cifaddf_node_t *n) {
        if (!cif__any(n->requested) || cif__failed())
            return;
        ncf_ndb_t *p_ndb = cif__find_ndb(n);
        if (p_ndb == nullptr)
            return;
        for (const auto &d : dels) {
            if (n->requested[d.role] == 0 || cif__failed())
                continue;
            if (d.role == cif__tr && n == cif__def.own) {
                // The router's front ends and back ends go with its role.
                uint32_t fe = 0, tr = 0, be = 0;
                ncffac_count_configured(p_fdb, &fe, &tr, &be);
                if (fe > 0 && n->existing[cif__fe] != 0)
                    fe--;
                if (be > 0 && n->existing[cif__be] != 0)
                    be--;
                if (fe != 0)
                    (void)cif_signal(ZEB_STS_DROPPEDFE, {fe, cif__def.fac_name});
                if (be != 0)
                    (void)cif_signal(ZEB_STS_DROPPEDBE, {be, cif__def.fac_name});
            }
            cif__dispatch(p_ndb, p_fdb, d.code);
        }
    };
    for (cifaddf_node_t *n = cif__def.head; n != nullptr; n = n->next)
        if (n != cif__def.own)
            remove(n);
    if (cif__def.own != nullptr)
        remove(cif__def.own);
    if (!cif__failed())
        (void)cif_signal(ZEB_STS_FACTRIMMED, {cif__def.fac_name});
}

void cifdelfac_delete_facility(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cif__read_fac_name();
    ncf_fdb_t *p_fdb = cif__live_facility(cif__def.fac_name);
    if (p_fdb == nullptr) {
        (void)cif_signal(ZEB_STS_NOSUCHFAC, {cif__def.fac_name});
        return;
    }
    // The node network marks the facility itself when it stops it (a
    // second stop is ignored there), so it is not marked here.  A facility
    // of this system never has resource-manager associations to undo: the
    // XA interface that would make them is not part of it yet.
    cif__start_deletion(p_fdb);
}

void cifsetfac_set_facility(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cif__read_fac_name();
    char format[CDU_VALUE_SIZE] = "";
    if (cif__present("FORMAT"))
        (void)cdu_get_value("FORMAT", format);
    const bool html = format[0] == 'H' || format[0] == 'h';
    if (html)
        write_string(1, "<br>\n");
    ncf_fdb_t *p_fdb = cif__live_facility(cif__def.fac_name);
    if (p_fdb == nullptr) {
        (void)cif_signal(ZEB_STS_NOSUCHFAC, {cif__def.fac_name});
        return;
    }
    if (cif__present("REPLY_CHECKSUM"))
        p_fdb->fdb_attr |= ncf_fdb_at_reply_enabled;
    else if (cif__negated("REPLY_CHECKSUM"))
        p_fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_reply_enabled;
    if (cif__present("QUORUM_THRESHOLD")) {
        int32_t value = cifcli_get_sgn32("QUORUM_THRESHOLD", 0, INT32_MAX, 0, nullptr, 4);
        if (cif__failed())
            return;
        write_formatted("quorum threshold set to %d (from %d) for facility %s\n", (int)value,
                        (int)p_fdb->fdb_iqt_cnt, cif__def.fac_name);
        if (html)
            write_string(1, "<br>\n");
        p_fdb->fdb_iqt_cnt = (uint32_t)value;
        quo_new_quorum_threshold(p_fdb, (uint32_t)value);
    }
    cif__balance(p_fdb);
    if (cif__present("BROADCAST_MINIMUM_RATE")) {
        int32_t value = cifcli_get_sgn32("BROADCAST_MINIMUM_RATE", 0, INT32_MAX, 1000, nullptr, 4);
        if (cif__failed())
            return;
        write_formatted("broadcast minimum rate set to %d (from %d) for facility %s\n", (int)value,
                        (int)p_fdb->fdb_cn_fct_min_brd_out_rate, cif__def.fac_name);
        if (html)
            write_string(1, "<br>\n");
        p_fdb->fdb_cn_fct_min_brd_out_rate = (uint32_t)value;
    }
    (void)cif_signal(ZEB_STS_OK);
}

void cif_facility_gone(const ncf_fdb_t *p_fdb)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(p_fdb);
    cif__facdel_t **link = &cif__pending;
    while (*link != nullptr && (*link)->p_fdb != key)
        link = &(*link)->next;
    cif__facdel_t *d = *link;
    if (d == nullptr)
        return;
    *link = d->next;
    if (d->req == nullptr) {
        (void)cif_signal(ZEB_STS_FACDELETE, {d->fname});
    } else if (cifcomserv_request_is_queued(d->req) != 0 && d->req->header.request_id[0] == d->request_id[0] &&
               d->req->header.request_id[1] == d->request_id[1] && d->req->header.rq_ipchdl == d->rq_ipchdl) {
        (void)cif_signal_for_req(d->req, ZEB_STS_FACDELETE, {d->fname});
        cifcomserv_send_final_reply_r(d->req, "");
    } else {
        // Its requester went away while the node network worked: there is
        // no one to tell.
        ZEB_TRACE(env_sbs_cif, "facility %s deleted; its requester is gone", d->fname);
    }
    RDM_FREE(env_sbs_cif, d);
}

uint32_t cif_facility_deletions_pending(void)
{
    uint32_t n = 0;
    for (const cif__facdel_t *d = cif__pending; d != nullptr; d = d->next)
        n++;
    return n;
}

/* ---- verb routines ------------------------------------------------------------ */

namespace {
zeb_status_t cif__in_acp(cif_worker_t worker)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, worker, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}
} // namespace

zeb_status_t cifverb_create_facility(void)
{
    return cif__in_acp(cifaddfac_create_facility);
}
zeb_status_t cifverb_add_facility(void)
{
    return cif__in_acp(cifaddfac_add_facility);
}
zeb_status_t cifverb_extend_facility(void)
{
    return cif__in_acp(cifaddfac_extend_facility);
}
zeb_status_t cifverb_trim_facility(void)
{
    return cif__in_acp(ciftrimfac_trim_facility);
}
zeb_status_t cifverb_delete_facility(void)
{
    return cif__in_acp(cifdelfac_delete_facility);
}
zeb_status_t cifverb_set_facility(void)
{
    return cif__in_acp(cifsetfac_set_facility);
}
