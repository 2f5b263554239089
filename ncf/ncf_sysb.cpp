/* The system browser in the ACP: the picture of every facility in which
   the own node is a back end, gathered from the facility's routers.

   A gathering cycle starts when an information request for class gcs or
   gfl finds no current data (api_rqif.cpp).  The back end enters what it
   knows itself (its own entry, its partitions, the configured nodes as it
   sees them), then sends a gather request (subtype 31, msg_type 1) to
   every router of the facility it is linked to.  Each router answers with
   one or more packets (msg_type 2) describing every node of the facility
   it knows; the back end merges the reports into one entry per node, role
   and facility.  The cycle ends with the last packet of the last router,
   or when the watchdog runs out; the data are then handed back to the
   information requests that wait for them.

   Everything here runs in the ACP's event loop.  Every message comes from
   another node: each is checked for its NUL before its text is read, and
   every field of a report is bounded by the record that keeps it (longer
   texts are cut, never overrun).

   A router keeps the last problem report (msg_type 0) of each node of its
   facilities and passes its problems and platform texts on in its
   answers.  No node detects its own problems yet, so no report is sent;
   gathered entries show "Data not available" for os and version. */
#include "ncf/ncf_msg.h"
#include "ncf/ncf.h"
#include "ncf/ncf_db_int.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

/* ---- records --------------------------------------------------------------------------- */

#define NCFSYSB_NAME_SIZE 257   /* a display name and its NUL */
// The uid is facility, node name and role run together, so its size is the sum of the three
// buffers: 32 + 257 + 9 = 298. ncfsysb_define_types repeats that figure in a literal and asserts
// it, so both places change together.
#define NCFSYSB_UID_SIZE (NCF_FAC_NAME_SIZE + NCFSYSB_NAME_SIZE + 9)
#define NCFSYSB_ROLE_SIZE 9
#define NCFSYSB_TEXT_SIZE 128
#define NCFSYSB_ID_SIZE 256
#define NCFSYSB_MESG_SIZE 512
#define NCFSYSB_REASON_SIZE 1024
/* What one cycle keeps, whatever its routers send: gathered records, and
   reasons for incomplete data. */
#define NCFSYSB_MAX_RECORDS 16384u
#define NCFSYSB_MAX_REASONS 64u

// The values match the %E list that ncfsysb_define_types gives for gcs_connected. Records are
// zero-filled when created, so a fresh entry reads as ncf_disconn until its creator sets it.
enum ncf_conn_t : uint32_t {
    ncf_disconn = 0,
    ncf_conn = 1,
};

// The root record: it is created once and kept, and the facility list, the node entries and the
// reasons hang below it. Order and types of the fields must agree with the hdr_p text in
// ncfsysb_define_types.
struct ncf_gpt_hdr_t {
    uint32_t maximum_problems;
    uint32_t problem_detection_timer_id;
    uint32_t amount_of_problems;
    // Last packets still awaited, counted per router and facility, so a router asked for two
    // facilities counts twice. At 0 no cycle waits and answers are ignored.
    uint32_t trs_left_for_data_gather;
    // Set to 1 when a cycle starts and to 0 by the first reason for missing data; nothing sets it
    // back to 1 before the next cycle.
    zeb_bool_t is_data_cpl;
    zeb_bool_t is_gathering_data;
    uint32_t real_detection_interval;
    zeb_bool_t can_compute_link_busyness;
};

struct ncf_gfl_t {
    char gfl_name[NCF_FAC_NAME_SIZE];
};

// One node in one role in one facility; a node that is both router and back end has two entries.
// Its partitions, its missing partners and its problems are child records of the entry, not
// fields.
struct ncf_gcs_t {
    char gcs_uid[NCFSYSB_UID_SIZE];
    char gcs_node[NCFSYSB_NAME_SIZE];
    char gcs_fac[NCF_FAC_NAME_SIZE];
    char gcs_role[NCFSYSB_ROLE_SIZE];
    char gcs_clust[NCFSYSB_TEXT_SIZE];
    char gcs_os[NCFSYSB_TEXT_SIZE];
    char gcs_version[NCFSYSB_TEXT_SIZE];
    ncf_conn_t gcs_connected;
};

struct ncf_gst_t {
    char gst_name[NCFSYSB_TEXT_SIZE];
    char gst_mesg[NCFSYSB_MESG_SIZE];
    char severity[16];
};

struct ncf_gpt_t {
    char gpt_ptn[NCFSYSB_TEXT_SIZE];
    char gpt_id[NCFSYSB_ID_SIZE];
    uint32_t gpt_state; /* the partition state, 0 .. 17 */
};

// The name of a node to which the owning entry has no link. ncfsysb__finish_gathered_data joins
// these names into the text of the *CONNECT* problem.
struct ncf_cst_t {
    char cst_name[NCFSYSB_NAME_SIZE];
};

struct ncf_reason_icpl_t {
    char reason[NCFSYSB_REASON_SIZE];
};

namespace {

constexpr uint32_t ncfsysb__sbs = env_sbs_ncf;

// The numbers under which the records are created, searched and put into the dictionary.
// ncfsysb__dt_sysb_msg is the exception here: it is passed along with the messages given to
// ncf_dlg_query.
enum : int32_t {
    ncfsysb__dt_gpt_hdr = 556,
    ncfsysb__dt_gfl = 560,
    ncfsysb__dt_gcs = 561,
    ncfsysb__dt_cst = 562,
    ncfsysb__dt_gst = 563,
    ncfsysb__dt_gpt = 564,
    ncfsysb__dt_sysb_msg = 568,
    ncfsysb__dt_reason_icpl = 575,
};

/* The part of the version field of our nodes from which a router answers
   gather requests. */
constexpr uint32_t ncfsysb__min_router_version = 50000000u;

/* The duplicate index of one facility: a node's entry is found by any of
   the addresses under which a router reported it, per role and protocol;
   partition names by key-range id (the first name seen wins). */
struct ncfsysb__ffac_t {
    // The spelling seen first; the map that holds this index is keyed by the upper-cased name.
    std::string fac_name;
    std::map<std::string, std::string> ptn_names;
    // Keyed by role, then protocol, then address, or the upper-cased node name where the address
    // is empty. The pointers are borrowed from the records under the root, so
    // ncfsysb__clear_gathered_data must drop this index whenever it deletes them.
    std::map<std::string, std::map<std::string, std::map<std::string, ncf_gcs_t *>>> ids;
};

/* A router's copy of a node's last problem report in one facility: the
   stored text (the sender's browser version, then every entry but the
   platform marker, each followed by the entry separator), its problem
   count, and the platform texts the marker carried. */
struct ncfsysb__report_t {
    bool has_report = false;
    // With problems A and B from a sender of browser version 1 this is "1\/A\/B\/". Split without
    // the empty tail it gives 1, A, B, so a reader must step over index 0 to reach the problems.
    std::string data;
    uint32_t amount_of_problems = 0;
    bool has_platform = false;
    std::string os;
    std::string version;
};
// By upper-cased facility name and node name: a block that goes away
// leaves no pointer behind.
using ncfsysb__report_key_t = std::pair<std::string, std::string>;

// The state of both sides: a router uses the reports and packet_max, a back end the root, the
// facility indexes, the sequence number, the watchdog and the two counters. Nothing here takes a
// lock, so it must stay in the one event loop.
struct ncfsysb__state_t {
    ncf_gpt_hdr_t *root = nullptr;
    std::map<ncfsysb__report_key_t, ncfsysb__report_t> reports;
    std::map<std::string, ncfsysb__ffac_t> ffacs; /* by upper-cased facility name */
    // Goes up by one when a cycle finishes, be it by the last answer, by timeout or for want of
    // routers. Requests carry it and routers echo it. If cycle 4 times out the number becomes 5,
    // and a late packet that still says 4 is dropped.
    uint32_t seq_nr = 0;
    // 0 means that no watchdog is running, so it must be cleared both on cancel and when the timer
    // has fired.
    uint32_t watchdog_timer_id = 0;
    // Kept for whoever asks through the interface; nothing in this module acts on the value.
    uint32_t info_cache_lifetime = 0;
    // In seconds. With 0 a cycle runs without a watchdog and waits for the routers' last packets
    // alone.
    uint32_t router_response_timeout = 30;
    // Bounds a whole answer message: header, text and the closing NUL. See
    // ncfsysb__answer_t::fits.
    uint32_t packet_max = 64000;
    uint32_t show_icons = 0; // gathering cycles give the sample data
    ncfsysb_new_data_fn_t new_data = nullptr;
    // Can reach NCFSYSB_MAX_RECORDS + 1, which marks that the refusal has already been reported.
    uint32_t records = 0; // gathered records of this cycle
    uint32_t reasons = 0;
};
ncfsysb__state_t ncfsysb__s;

/* ---- texts ----------------------------------------------------------------------------- */

void ncfsysb__copy(char *dst, size_t size, const std::string &src)
{
    // Cuts the text to size - 1 characters and ends it with a NUL: a 40-character facility name
    // goes into a 32-byte field as its first 31 characters.
    std::snprintf(dst, size, "%s", src.c_str());
}

// Changes a to z and leaves other bytes as they are, whatever the locale, so a key built now
// matches the key built from the same name later.
std::string ncfsysb__upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

// A null text equals nothing, not even another null.
bool ncfsysb__equal_nocase(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && utl_str_equal_nocase(a, b);
}

/* The text split at backslash + sep; with drop_trailing an empty last part
   is left out. */
std::vector<std::string> ncfsysb__split(const std::string &text, char sep, bool drop_trailing)
{
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < text.size(); i++) {
        // A backslash before some other character is plain text and stays, and so does one at the
        // very end, where the length test keeps the look-ahead inside the text.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == sep) {
            parts.push_back(cur);
            cur.clear();
            i++;
            continue;
        }
        cur += text[i];
    }
    if (!(drop_trailing && cur.empty()))
        parts.push_back(cur);
    return parts;
}

constexpr std::string_view ncfsysb__persist =
    "If the problem persists then contact the appropriate support personnel.";

// The parts joined, in one allocation.
std::string ncfsysb__cat(std::initializer_list<std::string_view> parts)
{
    std::string t;
    for (std::string_view p : parts)
        t.append(p);
    return t;
}

std::string ncfsysb__sep(char c)
{
    return std::string("\\") + c;
}

/* The display name: the real name up to its first blank. */
std::string ncfsysb__first_realname(const ncf_ndb_t *p_ndb)
{
    // The real name if there is one, else the node name, else an empty text; a null node also
    // gives the empty text.
    const char *n = p_ndb != nullptr && p_ndb->ndb_realname != nullptr && p_ndb->ndb_realname[0] != '\0'
                        ? p_ndb->ndb_realname
                        : p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "";
    // At most 256 characters are taken, so the result fits a NCFSYSB_NAME_SIZE field uncut. "alpha
    // second host" becomes "alpha", and a name that begins with a blank becomes empty.
    std::string s(n, strnlen(n, NCFSYSB_NAME_SIZE - 1));
    const size_t blank = s.find(' ');
    return blank == std::string::npos ? s : s.substr(0, blank);
}

std::string ncfsysb__own_name(void)
{
    return ncfsysb__first_realname(ncf_get_own_ndb());
}

/* The address text: protocol and address of every address of the node,
   joined by the field separator; "\^" alone for a node without one. */
std::string ncfsysb__node_ids(const ncf_ndb_t *p_ndb)
{
    char **protos = nullptr;
    char **addrs = nullptr;
    uint32_t n = 0;
    if (p_ndb != nullptr && p_ndb->ndb_idp != nullptr)
        knl_net_id_list_addresses(p_ndb->ndb_idp, &protos, &addrs, &n);
    std::string t;
    // Two addresses give "P1\^A1\^P2\^A2": protocol and address alternate. ncfsysb__add_gcs reads
    // the text back in steps of two, so an empty protocol or address must still take its place.
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0)
            t += ncfsysb__sep('^');
        t += protos[i] != nullptr ? protos[i] : "";
        t += ncfsysb__sep('^');
        t += addrs[i] != nullptr ? addrs[i] : "";
    }
    if (protos != nullptr || addrs != nullptr)
        knl_net_id_free_address_lists(protos, addrs);
    // The lone separator splits into two empty fields, that is one pair without an address, and
    // ncfsysb__add_gcs then keys the node by its name.
    return n == 0 ? ncfsysb__sep('^') : t;
}

ncfsysb__report_key_t ncfsysb__report_key(const ncf_fdb_t *p_fdb, const ncf_ndb_t *p_ndb)
{
    // The facility part is upper-cased but the node name is taken as spelled. Storing, finding and
    // erasing all build their key here, which is what keeps them in step.
    return {ncfsysb__upper(p_fdb->fdb_f_name), p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : ""};
}

const ncfsysb__report_t *ncfsysb__find_report(const ncf_fdb_t *p_fdb, const ncf_ndb_t *p_ndb)
{
    // The pointer leads into the map. New reports for other nodes do not move it, but it is gone
    // once ncfsysb__delete_all_data erases the entry.
    auto it = ncfsysb__s.reports.find(ncfsysb__report_key(p_fdb, p_ndb));
    return it != ncfsysb__s.reports.end() ? &it->second : nullptr;
}

/* ---- the gathered records -------------------------------------------------------------- */

template <typename T> T *ncfsysb__create(void *parent, int32_t dtype)
{
    auto *r = static_cast<T *>(RDM_CREATE(ncfsysb__sbs, parent, dtype));
    // The zero fill turns each text field into the empty string, which ncfsysb__fill_if_empty and
    // ncfsysb__finish_gathered_data test by the first byte. T must be plain data, since a member
    // with a constructor would be overwritten.
    std::memset(r, 0, sizeof *r);
    return r;
}

// The root must exist. With complete set, just the flag changes and stored reasons stay, so a new
// cycle calls ncfsysb__clear_gathered_data first. Otherwise the reason is also stored for
// ncfsysb_next_icpl_reason.
void ncfsysb__set_data_cpl(const std::string &reason, bool complete)
{
    if (complete) {
        ncfsysb__s.root->is_data_cpl = 1;
        return;
    }
    // The flag drops before the count is looked at: the 65th reason is not stored, yet it still
    // marks the data incomplete.
    ncfsysb__s.root->is_data_cpl = 0;
    if (ncfsysb__s.reasons >= NCFSYSB_MAX_REASONS)
        return;
    ncfsysb__s.reasons++;
    ZEB_TRACE(ncfsysb__sbs, "data incomplete: %s", reason.c_str());
    auto *r = ncfsysb__create<ncf_reason_icpl_t>(ncfsysb__s.root, ncfsysb__dt_reason_icpl);
    ncfsysb__copy(r->reason, sizeof r->reason, reason);
    ncfsysb__s.root->is_data_cpl = 0;
}

// Empties the picture but keeps the root and the settings. Partitions, partners and problems are
// not named in the loop because they were created with their node entry as parent. The indexes
// point at the deleted entries, so they must go in the same step, and the two counters start a
// fresh allowance.
void ncfsysb__clear_gathered_data(void)
{
    for (int32_t dt : {ncfsysb__dt_gfl, ncfsysb__dt_gcs, ncfsysb__dt_reason_icpl}) {
        uint32_t ctx = 0;
        while (void *r = rdm_find(ncfsysb__s.root, dt, &ctx))
            RDM_DELETE(ncfsysb__sbs, r);
    }
    ncfsysb__s.ffacs.clear();
    ncfsysb__s.records = 0;
    ncfsysb__s.reasons = 0;
}

// Room for one more gathered record in this cycle; the first refusal
// makes the data incomplete.
bool ncfsysb__room(void)
{
    // Calls 1 to 16384 succeed. Call 16385 finds the counter at the limit, moves it one further
    // and stores the reason. Later calls match neither test, so the reason is given once and the
    // counter stands still. A caller must create its record after true, since the place is already
    // counted.
    if (ncfsysb__s.records < NCFSYSB_MAX_RECORDS) {
        ncfsysb__s.records++;
        return true;
    }
    if (ncfsysb__s.records == NCFSYSB_MAX_RECORDS) {
        ncfsysb__s.records++;
        ncfsysb__set_data_cpl("More than " + std::to_string(NCFSYSB_MAX_RECORDS) +
                                  " entries were reported; the rest are left out.",
                              false);
    }
    return false;
}

// Names that differ in case alone share one index. The address stays good while other facilities
// are added, because std::map does not move its elements, and it ends with
// ncfsysb__clear_gathered_data.
ncfsysb__ffac_t *ncfsysb__find_ffac(const std::string &fac)
{
    ncfsysb__ffac_t &f = ncfsysb__s.ffacs[ncfsysb__upper(fac)];
    if (f.fac_name.empty())
        f.fac_name = fac;
    return &f;
}

// The search comes before ncfsysb__room, so a facility named again by a further router or packet
// uses up none of the record allowance.
void ncfsysb__add_gfl(const std::string &fac)
{
    uint32_t ctx = 0;
    while (auto *g = static_cast<ncf_gfl_t *>(rdm_find(ncfsysb__s.root, ncfsysb__dt_gfl, &ctx)))
        if (ncfsysb__equal_nocase(g->gfl_name, fac.c_str()))
            return;
    if (!ncfsysb__room())
        return;
    auto *g = ncfsysb__create<ncf_gfl_t>(ncfsysb__s.root, ncfsysb__dt_gfl);
    ncfsysb__copy(g->gfl_name, sizeof g->gfl_name, fac);
}

// The first value that is not empty stays. The back end enters nodes with empty cluster and
// platform texts, and the first router that knows them fills them in; a later router cannot change
// them.
void ncfsysb__fill_if_empty(char *field, size_t size, const std::string &value)
{
    if (field[0] == '\0' && !value.empty())
        ncfsysb__copy(field, size, value);
}

/* Merges one report of a node in a role into its entry, found through any
   of its addresses, or makes the entry. */
ncf_gcs_t *ncfsysb__add_gcs(ncfsysb__ffac_t *ffac, const std::string &ids, const std::string &fac,
                            const std::string &role, const std::string &node, const std::string &clust,
                            const std::string &os, const std::string &version, bool connected)
{
    // "P1\^A1\^P2\^A2" gives two pairs. Both "\^" and an empty text give one pair of empty fields,
    // so the loop below runs at least once and a node without addresses is found by its name under
    // the empty protocol.
    const std::vector<std::string> parts = ncfsysb__split(ids, '^', false);
    auto &by_proto = ffac->ids[role];
    // Holds the addresses of map slots while further slots are inserted. That works because
    // std::map leaves its elements in place; a container that moves them would break the loop at
    // the end.
    std::vector<ncf_gcs_t **> slots;
    ncf_gcs_t *gcs = nullptr;
    for (size_t i = 0; i < parts.size(); i += 2) {
        const std::string &proto = parts[i];
        const std::string addr = i + 1 < parts.size() ? parts[i + 1] : std::string();
        const std::string key = addr.empty() ? ncfsysb__upper(node) : addr;
        // An unknown address gets a null slot here, to be pointed at the entry once it is found or
        // made.
        ncf_gcs_t *&slot = by_proto[proto][key];
        // The first address that is known decides which entry takes the report.
        if (gcs == nullptr && slot != nullptr)
            gcs = slot;
        slots.push_back(&slot);
    }
    // Say one router reports a node as connected and another as disconnected. A front end ends up
    // connected, since one good link is enough; a back end ends up disconnected, since one lost
    // link is worth showing. The order of the two reports does not matter.
    if (gcs != nullptr) {
        ncfsysb__fill_if_empty(gcs->gcs_clust, sizeof gcs->gcs_clust, clust);
        ncfsysb__fill_if_empty(gcs->gcs_os, sizeof gcs->gcs_os, os);
        ncfsysb__fill_if_empty(gcs->gcs_version, sizeof gcs->gcs_version, version);
        // A front end is connected when any router sees it; a router or a
        // back end is disconnected when any report says so.
        if (role == "frontend" && connected)
            gcs->gcs_connected = ncf_conn;
        else if (role != "frontend" && !connected)
            gcs->gcs_connected = ncf_disconn;
    } else {
        // On refusal the new slots stay null, which reads as an unknown node next time. Callers
        // get a null entry and must be ready for it.
        if (!ncfsysb__room())
            return nullptr;
        gcs = ncfsysb__create<ncf_gcs_t>(ncfsysb__s.root, ncfsysb__dt_gcs);
        ncfsysb__copy(gcs->gcs_uid, sizeof gcs->gcs_uid, fac + node + role);
        ncfsysb__copy(gcs->gcs_node, sizeof gcs->gcs_node, node);
        ncfsysb__copy(gcs->gcs_fac, sizeof gcs->gcs_fac, fac);
        ncfsysb__copy(gcs->gcs_role, sizeof gcs->gcs_role, role);
        ncfsysb__copy(gcs->gcs_clust, sizeof gcs->gcs_clust, clust);
        ncfsysb__copy(gcs->gcs_os, sizeof gcs->gcs_os, os);
        ncfsysb__copy(gcs->gcs_version, sizeof gcs->gcs_version, version);
        gcs->gcs_connected = connected ? ncf_conn : ncf_disconn;
    }
    // Makes the entry known under the addresses new in this report: found by A1, it can afterwards
    // be found by A2 alone. A slot that already leads to an entry is left as it is.
    for (ncf_gcs_t **slot : slots)
        if (*slot == nullptr)
            *slot = gcs;
    return gcs;
}

void ncfsysb__add_partition(ncfsysb__ffac_t *ffac, ncf_gcs_t *gcs, const std::string &name, uint32_t state,
                            const std::string &id)
{
    if (gcs == nullptr)
        return;
    // The stored id may be cut, so the new id is cut the same way before the comparison; otherwise
    // an overlong id would not match its own stored copy and would be added again with each
    // report.
    char idbuf[NCFSYSB_ID_SIZE];
    ncfsysb__copy(idbuf, sizeof idbuf, id);
    uint32_t ctx = 0;
    // An id already listed keeps the state reported first. The own back end enters its partitions
    // before any request goes out, so for the own node the local state stands.
    while (auto *p = static_cast<ncf_gpt_t *>(rdm_find(gcs, ncfsysb__dt_gpt, &ctx)))
        if (std::strcmp(p->gpt_id, idbuf) == 0)
            return;
    if (!ncfsysb__room())
        return;
    // emplace leaves an existing name alone and returns it. If one node calls key range k "east"
    // and a later one calls it "west", both entries show "east".
    auto it = ffac->ptn_names.emplace(id, name).first;
    auto *p = ncfsysb__create<ncf_gpt_t>(gcs, ncfsysb__dt_gpt);
    ncfsysb__copy(p->gpt_ptn, sizeof p->gpt_ptn, it->second);
    ncfsysb__copy(p->gpt_id, sizeof p->gpt_id, id);
    p->gpt_state = state;
}

// name is the partner and gcs the entry that lacks the link to it. A null entry, from a refused
// record, is passed over, so callers need no test of their own.
void ncfsysb__add_cst(const std::string &name, ncf_gcs_t *gcs)
{
    if (gcs == nullptr)
        return;
    uint32_t ctx = 0;
    while (auto *c = static_cast<ncf_cst_t *>(rdm_find(gcs, ncfsysb__dt_cst, &ctx)))
        if (ncfsysb__equal_nocase(c->cst_name, name.c_str()))
            return;
    if (!ncfsysb__room())
        return;
    auto *c = ncfsysb__create<ncf_cst_t>(gcs, ncfsysb__dt_cst);
    ncfsysb__copy(c->cst_name, sizeof c->cst_name, name);
}

// Does not look for duplicates; a caller that may see the same problem twice asks ncfsysb__has_gst
// first. The message comes before the severity here, the other way round than in the packets.
void ncfsysb__add_gst(ncf_gcs_t *gcs, const std::string &name, const std::string &mesg, const std::string &sev)
{
    if (gcs == nullptr || !ncfsysb__room())
        return;
    auto *g = ncfsysb__create<ncf_gst_t>(gcs, ncfsysb__dt_gst);
    ncfsysb__copy(g->gst_name, sizeof g->gst_name, name);
    ncfsysb__copy(g->gst_mesg, sizeof g->gst_mesg, mesg);
    ncfsysb__copy(g->severity, sizeof g->severity, sev);
}

// Compares the name alone, so two problems with one name but different messages count as the same.
bool ncfsysb__has_gst(ncf_gcs_t *gcs, const std::string &name)
{
    uint32_t ctx = 0;
    while (auto *g = static_cast<ncf_gst_t *>(rdm_find(gcs, ncfsysb__dt_gst, &ctx)))
        if (ncfsysb__equal_nocase(g->gst_name, name.c_str()))
            return true;
    return false;
}

std::vector<std::string> ncfsysb__csts(ncf_gcs_t *gcs)
{
    std::vector<std::string> v;
    uint32_t ctx = 0;
    while (auto *c = static_cast<ncf_cst_t *>(rdm_find(gcs, ncfsysb__dt_cst, &ctx)))
        v.emplace_back(c->cst_name);
    return v;
}

std::string ncfsysb__join(const std::vector<std::string> &v, const char *with)
{
    std::string t;
    for (size_t i = 0; i < v.size(); i++) {
        if (i > 0)
            t += with;
        t += v[i];
    }
    return t;
}

void ncfsysb__add_bytes(uint32_t *kb, uint32_t *b, uint32_t n)
{
    // The counter is kept as whole KB plus a rest below 1024. With a rest of 1000 and 100 new
    // bytes the total is 1100, so KB grows by 1 and the rest becomes 76. The sum is 64 bits wide,
    // so a large n cannot wrap it.
    const uint64_t total = (uint64_t)*b + n;
    *kb += (uint32_t)(total / 1024);
    *b = (uint32_t)(total % 1024);
}

/* ---- the end of a cycle ------------------------------------------------------------------ */

void ncfsysb__finish_gathered_data(void)
{
    // From here on, packets with the finished cycle's number are turned away, so nothing is merged
    // behind the texts added below.
    ncfsysb__s.seq_nr++;
    uint32_t ctx = 0;
    while (auto *g = static_cast<ncf_gcs_t *>(rdm_find(ncfsysb__s.root, ncfsysb__dt_gcs, &ctx))) {
        // The default text must wait until the end of the cycle: ncfsysb__fill_if_empty takes a
        // field with text as settled, so an earlier default would shut out a router's real value.
        for (char *f : {g->gcs_os, g->gcs_version})
            if (f[0] == '\0')
                ncfsysb__copy(f, NCFSYSB_TEXT_SIZE, "Data not available");
        if (g->gcs_connected == ncf_conn)
            continue;
        const std::vector<std::string> partners = ncfsysb__csts(g);
        // Chooses singular or plural: one partner gives "router r1.", two give "routers r1 and
        // r2.".
        const bool one = partners.size() == 1;
        std::string msg;
        const char *sev = "ERROR";
        if (std::strcmp(g->gcs_role, "frontend") == 0) {
            msg = "This frontend is not connected to any router.";
            sev = "WARNING";
        } else if (std::strcmp(g->gcs_role, "router") == 0) {
            msg = std::string(one ? "This router is not connected to backend "
                                  : "This router is not connected to backends ") +
                  ncfsysb__join(partners, " and ") + ".";
        } else {
            msg = std::string(one ? "This backend is not connected to router "
                                  : "This backend is not connected to routers ") +
                  ncfsysb__join(partners, " and ") + ".";
        }
        ncfsysb__add_gst(g, "*CONNECT*", msg, sev);
    }
}

// The last step of a cycle, after ncfsysb__finish_gathered_data, so that the handler finds the
// final flag, reasons and problem texts.
void ncfsysb__hand_back(void)
{
    if (ncfsysb__s.new_data != nullptr)
        ncfsysb__s.new_data();
}

void ncfsysb__cancel_rqif_watchdog_timer(void)
{
    // Happens in normal running when the response timeout is 0: the cycle then had no watchdog,
    // yet its end still comes through here.
    if (ncfsysb__s.watchdog_timer_id == 0) {
        ZEB_TRACE(ncfsysb__sbs, "attempted to cancel the watchdog, yet it is not running");
        return;
    }
    (void)tim_cancel_timer_id(ncfsysb__s.watchdog_timer_id);
    ncfsysb__s.watchdog_timer_id = 0;
    ZEB_TRACE(ncfsysb__sbs, "cancelled the rqif watchdog timer");
}

void ncfsysb__start_rqif_watchdog_timer(void)
{
    if (ncfsysb__s.watchdog_timer_id != 0) {
        // One cycle at a time: a running watchdog belongs to a cycle that
        // was never ended.  Cancel it rather than keep two.
        ZEB_TRACE(ncfsysb__sbs, "the watchdog timer cannot be active at this point (must be 0 but actually is %u)",
                  (unsigned)ncfsysb__s.watchdog_timer_id);
        ncfsysb__cancel_rqif_watchdog_timer();
    }
    // The seconds are passed twice, as the interval and as the event's data. The handler can then
    // quote the interval this timer was started with, even if the setting has changed since.
    const uint32_t secs = ncfsysb__s.router_response_timeout;
    (void)tim_set_timer(env_sbs_ncf, ncf_ev_rqif_gcs_timeout, &secs, sizeof secs, secs,
                        &ncfsysb__s.watchdog_timer_id);
    ZEB_TRACE(ncfsysb__sbs, "the rqif watchdog timer will fire in %u seconds", (unsigned)secs);
}

void ncfsysb__hdl_rqif_gcs_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t secs = ncfsysb__s.router_response_timeout;
    if (data != nullptr && len >= sizeof secs)
        std::memcpy(&secs, data, sizeof secs);
    ZEB_TRACE(ncfsysb__sbs, "the watchdog timer fired - reseting value to 0");
    // The timer has fired, so there is nothing left to cancel; with the old id in place the next
    // start would try to.
    ncfsysb__s.watchdog_timer_id = 0;
    (void)ERR_LOG(ZEB_STS_ROUTIMEOUT, (int)secs);
    // Read before it is set to 0 below, because the message tells how many routers stayed silent.
    const uint32_t left = ncfsysb__s.root->trs_left_for_data_gather;
    ncfsysb__set_data_cpl(std::to_string(left) + " router" + (left == 1 ? "" : "s") +
                              " failed to respond with the requested information within the " +
                              std::to_string(secs) + " second timeout. Hence the requesting node " +
                              ncfsysb__own_name() +
                              " was unable to gather all of the information. If you wish to increase this "
                              "timeout then use the SET NODE/ROUTER_RESPONSE_TIMEOUT command.",
                          false);
    // Ends the wait: answers that still come in find no cycle waiting for them.
    ncfsysb__s.root->trs_left_for_data_gather = 0;
    ncfsysb__finish_gathered_data();
    ncfsysb__hand_back();
}

/* ---- the back end's own data --------------------------------------------------------------- */

struct ncfsysb__local_ptn_t {
    // Carries the facility index and the own entry through the user pointer of
    // rsc_visit_partitions. Both are borrowed for the length of that call.
    ncfsysb__ffac_t *ffac;
    ncf_gcs_t *gcs;
};

// Called once per partition by rsc_visit_partitions. name and id become std::string, so neither
// may be null.
void ncfsysb__local_partition(const char *name, uint32_t state, const char *id, void *user)
{
    auto *l = static_cast<ncfsysb__local_ptn_t *>(user);
    ncfsysb__add_partition(l->ffac, l->gcs, name, state, id);
    ZEB_TRACE(ncfsysb__sbs, "added local partition %s", name);
}

// A name with '*', '?' or '%' is a pattern and not a node of its own. A null name counts as one
// too, so callers pass over such a block.
bool ncfsysb__is_template(const char *name)
{
    return name == nullptr || std::strpbrk(name, "*?%") != nullptr;
}

// Enters what this node can tell without asking anyone. It runs before the requests go out, so
// routers' reports are merged into these entries and the picture holds the configured nodes even
// if no router answers.
void ncfsysb__add_local_info(ncf_fdb_t *p_fdb)
{
    const std::string fac = p_fdb->fdb_f_name;
    ncfsysb__ffac_t *ffac = ncfsysb__find_ffac(fac);
    const ncf_ndb_t *self = ncf_get_own_ndb();
    const std::string own = ncfsysb__own_name();
    // The own entry comes first, because the partitions and the missing router links below are
    // hung on it. It starts as connected and loses that with the first router that is not linked.
    ncf_gcs_t *me = ncfsysb__add_gcs(ffac, ncfsysb__node_ids(self), fac, "backend", own, "", "", "", true);
    ncfsysb__add_gfl(fac);
    if (me == nullptr)
        return;
    ncfsysb__local_ptn_t l{ffac, me};
    rsc_visit_partitions(p_fdb, ncfsysb__local_partition, &l);

    uint32_t missing = 0;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
        const ncf_ndb_t *n = p_fac->fac_ndb;
        if (n == nullptr || ncfsysb__is_template(n->ndb_name) || n == self)
            continue;
        const std::string name = ncfsysb__first_realname(n);
        const std::string ids = ncfsysb__node_ids(n);
        // A back end has no say on the links of front ends, so they start as disconnected. One
        // router that reports the link raises them; if none does, the entry ends with a warning.
        if ((p_fac->fac_fe & ncf_rol_cfg) != 0)
            (void)ncfsysb__add_gcs(ffac, ids, fac, "frontend", name, "", "", "", false);
        if ((p_fac->fac_tr & ncf_rol_cfg) != 0) {
            const bool linked = (p_fac->fac_reasons & ncf_rsn_betrlnk) != 0;
            ncf_gcs_t *tr = ncfsysb__add_gcs(ffac, ids, fac, "router", name, "", "", "", linked);
            if (!linked && tr != nullptr) {
                ZEB_TRACE(ncfsysb__sbs, "router %s is not connected", name.c_str());
                // The missing link is noted on both ends: the own entry gets the router's name and
                // the router's entry gets the own name, so each *CONNECT* text can name the other
                // side.
                me->gcs_connected = ncf_disconn;
                missing++;
                ncfsysb__add_cst(own, tr);
                ncfsysb__add_cst(name, me);
            }
        }
        // Other back ends start as connected, since for this role a report can take the link away
        // but not give it back.
        if ((p_fac->fac_be & ncf_rol_cfg) != 0)
            (void)ncfsysb__add_gcs(ffac, ids, fac, "backend", name, "", "", "", true);
    }
    // The reason names the routers from the partner list just built, so it has to come after the
    // loop.
    if (missing == 0)
        return;
    const std::vector<std::string> partners = ncfsysb__csts(me);
    std::string r = "The requesting node " + std::string(me->gcs_node) + " has " + (missing == 1 ? "a" : "") +
                    " disconnected link" + (missing == 1 ? "" : "s") + " with ";
    if (partners.size() == 1)
        r += " router " + partners[0];
    else
        r += " routers " + ncfsysb__join(partners, " and ");
    r += ". Hence the requesting node could not gather all of the requested information.";
    ncfsysb__set_data_cpl(r, false);
}

/* The linked routers of a facility that answer gather requests; the
   explanation of those left out for their version in *why. */
std::vector<ncf_ndb_t *> ncfsysb__associated_routers(ncf_fdb_t *p_fdb, std::string *why)
{
    std::vector<ncf_ndb_t *> kept;
    ncf_ndb_t **list = nullptr;
    uint32_t count = 0;
    zeb_status_t sts = ncf_get_address_list_ex_sorted(ncfsysb__sbs, p_fdb, NCF_KIND_CONFIGURED, NCF_SEL_BE_ROUTERS,
                                                      0, &list, &count);
    // A list can come back along with a failure status and is given back in that case too.
    if (zeb_sts_failed(sts) || list == nullptr) {
        if (list != nullptr)
            ncf_free_address_list(ncfsysb__sbs, list);
        return kept;
    }
    std::vector<std::string> old;
    for (uint32_t i = 0; i < count && list[i] != nullptr; i++) {
        // Only routers the back end's link to is up (as its own entry
        // counts them).
        const ncf_fac_t *p_fac = ncf_get_fac(list[i], p_fdb);
        if (p_fac == nullptr || (p_fac->fac_reasons & ncf_rsn_betrlnk) == 0)
            continue;
        // Such a router would count as one that owes an answer, so it is left out before the
        // request and explained to the user instead.
        if (list[i]->ndb_vers < ncfsysb__min_router_version) {
            ZEB_TRACE(ncfsysb__sbs, "omitting current router %s because its version is %u",
                      ncfsysb__first_realname(list[i]).c_str(), (unsigned)list[i]->ndb_vers);
            old.push_back(ncfsysb__first_realname(list[i]));
            continue;
        }
        kept.push_back(list[i]);
    }
    // Returns the array; the node blocks it pointed to stay in use through kept.
    ncf_free_address_list(ncfsysb__sbs, list);
    // *why is written just when a router was left out for its version, and the caller takes an
    // empty text as nothing to report.
    if (!old.empty()) {
        std::string t = "The requesting node " + ncfsysb__own_name() + " cannot gather information from";
        for (size_t i = 0; i < old.size(); i++)
            t += std::string(i > 0 ? " and" : "") + " router " + old[i];
        t += " in facility " + std::string(p_fdb->fdb_f_name) + ".";
        t += old.size() == 1 ? " That router is " : " Those routers are ";
        t += "running a version of ZEB that does not include the ZEB Explorer. Consider upgrading ZEB on ";
        t += old.size() == 1 ? "that node." : "those nodes.";
        *why = t;
    }
    ZEB_TRACE(ncfsysb__sbs, "found %d associated routers", (int)kept.size());
    return kept;
}

// Fields not named here are zero. The separators must be the characters the rest of the module
// splits and joins with, because a receiver translates the text by what the header says. In the
// text each one stands behind a backslash.
ncf_sysb_msg_t ncfsysb__header(uint32_t type, uint32_t cpl, uint32_t last, uint32_t seq)
{
    ncf_sysb_msg_t h{};
    h.hdr_typ = NCF_MSG_TYPE;
    h.hdr_subtyp = ncf_k_sysb;
    h.sysbrowser_version = 1;
    h.tr_sysbrowser_version = 1;
    h.msg_type = type;
    h.data_cpl = cpl;
    h.is_last_packet = last;
    h.seq_nr = seq;
    h.entry_separator = '/';
    h.field_separator = '^';
    h.node_separator = '|';
    h.fac_separator = '~';
    h.facdata_separator = '%';
    h.nodedata_separator = '&';
    h.unused4 = '(';
    h.unused5 = ')';
    return h;
}

std::vector<uint8_t> ncfsysb__message(const ncf_sysb_msg_t &h, const std::string &text)
{
    // The buffer is one byte longer than header and text, and the zero fill makes that byte the
    // NUL that ncf_hdl_sysb_msg insists on. A gather request has an empty text and is therefore
    // the header and one byte, the shortest message accepted there.
    std::vector<uint8_t> m(NCF_SYSB_HDR_SIZE + text.size() + 1, 0);
    std::memcpy(m.data(), &h, NCF_SYSB_HDR_SIZE);
    std::memcpy(m.data() + NCF_SYSB_HDR_SIZE, text.data(), text.size());
    return m;
}

/* ---- a router's answer -------------------------------------------------------------------- */

/* What this router knows of a back end from its partition data: the
   cluster alias it declared with and one text per partition (name, state,
   key-range id and two empty fields, joined by the field separator). */
struct ncfsysb__be_ptns_t {
    std::string clust;
    std::vector<std::string> ptns;
};
using ncfsysb__picture_t = std::map<const ncf_ndb_t *, ncfsysb__be_ptns_t>;

void ncfsysb__picture_ptn(const ncf_ndb_t *p_ndb, const char *alias, const char *name, uint32_t state, const char *id,
                          void *user)
{
    // The first partition of a back end makes its element. The alias is taken from the first call
    // that has a non-empty one.
    ncfsysb__be_ptns_t &b = (*static_cast<ncfsysb__picture_t *>(user))[p_ndb];
    if (b.clust.empty() && alias != nullptr)
        b.clust = alias;
    const std::string f = ncfsysb__sep('^');
    // Name p, state 12 and id k give "p\^12\^k\^\^", which is five fields with the last two empty.
    // The receiving back end walks the list in steps of five, so the number of fields must not
    // change on one side alone.
    b.ptns.push_back(std::string(name != nullptr ? name : "") + f + std::to_string(state) + f + (id != nullptr ? id : "") +
                     f + f);
}

/* One node's single-valued fields, each followed by the entry separator:
   the eight fields but the partitions.  The platform texts and the
   browser version come from the node's last problem report. */
std::string ncfsysb__node_head(const ncf_ndb_t *n, const ncf_fac_t *p_fac, const std::string &clust,
                               const ncfsysb__report_t *rep)
{
    // Gives "YESCON", "YESDIS" or "NO CON", and without the link part "YES" or "NO ". The blank
    // after NO keeps the first part three characters long, because the receiver reads the link
    // state from the fourth character on.
    auto role = [](uint32_t bits, uint32_t link, bool with_link) {
        std::string t = (bits & ncf_rol_cfg) != 0 ? "YES" : "NO ";
        if (with_link)
            t += (bits & ncf_rol_cfg) != 0 && link == 0 ? "DIS" : "CON";
        return t;
    };
    // A router that describes itself has no link to itself; its front end and back end roles count
    // as connected.
    const bool self = n == ncf_get_own_ndb();
    const std::string f = ncfsysb__sep('/');
    std::string t = ncfsysb__first_realname(n) + f + ncfsysb__node_ids(n) + f;
    t += role(p_fac->fac_fe, self ? 1 : p_fac->fac_reasons & ncf_rsn_trfelnk, true) + ncfsysb__sep('^');
    t += role(p_fac->fac_tr, 0, false) + ncfsysb__sep('^');
    t += role(p_fac->fac_be, self ? 1 : p_fac->fac_reasons & ncf_rsn_trbelnk, true);
    const bool plat = rep != nullptr && rep->has_platform;
    std::string browser = "unknown";
    if (rep != nullptr && rep->has_report) {
        const std::vector<std::string> parts = ncfsysb__split(rep->data, '/', true);
        if (!parts.empty())
            browser = parts[0];
    }
    // The order is name, addresses, roles, cluster, os, version, browser version. The separator at
    // the end opens the eighth field, index 7 for the receiver, and ncfsysb__pack_node appends the
    // partitions there.
    t += f + clust + f + (plat ? rep->os : "") + f + (plat ? rep->version : "") + f + browser + f;
    return t;
}

/* The problems of a node's last report, each name "\^" severity "\^"
   message. */
std::vector<std::string> ncfsysb__report_problems(const ncfsysb__report_t *rep)
{
    std::vector<std::string> v;
    if (rep == nullptr || !rep->has_report)
        return v;
    v = ncfsysb__split(rep->data, '/', true);
    // The first part is the sender's browser version and not a problem.
    if (!v.empty())
        v.erase(v.begin());
    return v;
}

void ncfsysb__send_answer(ncf_ndb_t *requester, ncf_fdb_t *p_fdb, uint32_t seq, uint32_t cpl, uint32_t last,
                          const std::string &text)
{
    ZEB_TRACE(ncfsysb__sbs, last != 0 ? "sending the last packet" : "there are more packets to send");
    const std::vector<uint8_t> m = ncfsysb__message(ncfsysb__header(ncf_send_data, cpl, last, seq), text);
    // The list of receivers ends with a null pointer.
    ncf_ndb_t *const nodes[2] = {requester, nullptr};
    zeb_status_t sts =
        ncf_dlg_query(ncf_qxt_sysb_answer, nodes, m.data(), (uint32_t)m.size(), nullptr, p_fdb, ncfsysb__dt_sysb_msg);
    if (zeb_sts_failed(sts)) {
        ZEB_TRACE(ncfsysb__sbs, "answer packet to %s not sent: 0x%08x", ncfsysb__first_realname(requester).c_str(),
                  (unsigned)sts);
        return;
    }
    // Counted after the send, so the counters cover the packets that were handed over and not the
    // failed ones.
    ncfsysb__add_bytes(&requester->ndb_cn_sysb_gather_kb_sent, &requester->ndb_cn_sysb_gather_b_sent,
                       (uint32_t)m.size());
    ncfsysb__add_bytes(&p_fdb->fdb_cn_sysb_gather_kb_sent, &p_fdb->fdb_cn_sysb_gather_b_sent, (uint32_t)m.size());
}

/* The answer packets of one gather request, built and sent one at a time. */
struct ncfsysb__answer_t {
    ncf_ndb_t *requester;
    ncf_fdb_t *p_fdb;
    uint32_t seq_nr;
    uint32_t max;
    std::string start;  // the facility part every packet begins with
    std::string packet;
    bool has_node = false;
    // Speaks for the packet being built. The flush that sends it also sets it back to 1, so the
    // packet that lost something bears the mark, and one such packet makes the whole picture
    // incomplete at the back end.
    uint32_t cpl = 1;

    // The packet would stay below the limit with extra more characters
    // (the header and the text's NUL counted).
    bool fits(size_t extra) const { return NCF_SYSB_HDR_SIZE + packet.size() + extra + 1 < max; }
    // Sends the packet even if it holds no node. The next one begins with the facility part again,
    // because the receiver reads each packet on its own.
    void flush(uint32_t last)
    {
        ncfsysb__send_answer(requester, p_fdb, seq_nr, cpl, last, packet);
        packet = start;
        has_node = false;
        cpl = 1;
    }
    void omit(void)
    {
        ZEB_TRACE(ncfsysb__sbs, "had to omit some data, so marking data as incomplete");
        cpl = 0;
    }
};

/* Adds to t the pieces of list from index i on, joined by sep, as long as the
   packet keeps room for reserve more characters behind them; of_node tells
   that some of the node is in t already.  True where a piece did not fit and
   the packet is to go out; a piece that would not fit in an empty packet
   either is skipped (and the answer marked incomplete). */
bool ncfsysb__pack_pieces(ncfsysb__answer_t &a, std::string &t, const std::vector<std::string> &list, size_t &i,
                          char sep, size_t reserve, bool &of_node)
{
    // first is true again with each call, so the first piece in a packet has no separator before
    // it. The index belongs to the caller and moves on with each piece taken or skipped, which is
    // how the next packet knows where to go on.
    for (bool first = true; i < list.size(); first = false) {
        const std::string piece = (first ? std::string() : ncfsysb__sep(sep)) + list[i];
        if (a.fits(t.size() + piece.size() + reserve)) {
            t += piece;
            of_node = true;
            i++;
            continue;
        }
        // The packet holds nothing but this node's head, so a fresh packet would offer no more
        // room: the piece is skipped, or the caller would try it for ever. In the other case the
        // index stays and the piece is tried again in the next packet.
        if (!of_node && !a.has_node) {
            a.omit();
            i++;
        }
        return true;
    }
    return false;
}

/* Packs one node: its single-valued fields, its partitions, "\&" and its
   problems.  A packet that ends inside the node goes out with what of the
   node fitted; the next one repeats the single-valued fields and goes on
   where the last stopped.  A piece that does not fit even where nothing
   else of the packet could make room is left out. */
void ncfsysb__pack_node(ncfsysb__answer_t &a, const std::string &name, const std::string &head,
                        const std::vector<std::string> &ptns, const std::vector<std::string> &problems)
{
    const std::string amp = ncfsysb__sep('&');
    size_t pi = 0, qi = 0;
    // One turn fills one packet. If a packet has room for the head and two pieces, five partitions
    // go out as 1-2, 3-4 and 5, and the problems follow in the third as far as they fit. Each turn
    // either takes or skips a piece, sends off earlier nodes, or ends.
    for (;;) {
        const std::string sep = a.has_node ? ncfsysb__sep('|') : std::string();
        std::string t = sep + head;
        // The head goes in just with room for the "\&" behind it, since the receiver rejects a
        // node without that mark.
        if (!a.fits(t.size() + amp.size())) {
            // Earlier nodes take up the room: they are sent and the head is tried again in an
            // empty packet. If it is too long there as well, has_node is false and the node is
            // given up below.
            if (a.has_node) {
                ZEB_TRACE(ncfsysb__sbs, "Will attempt to put node in the next packet");
                a.flush(0);
                continue;
            }
            ZEB_TRACE(ncfsysb__sbs, "skipping node %s", name.c_str());
            a.omit();
            a.flush(0);
            return;
        }
        bool of_node = false; // a partition or problem of this node is in t
        if (pi > 0 && pi == ptns.size() && !ptns.empty())
            ZEB_TRACE(ncfsysb__sbs, "partitions have already been sent for node %s. continuing with status problems",
                      name.c_str());
        // Keeps room for the "\&", which is added next whether or not the partitions came to an
        // end, so a node cut inside its partitions still splits into two parts.
        bool ended = ncfsysb__pack_pieces(a, t, ptns, pi, '^', amp.size(), of_node);
        t += amp;
        // Problems start once the last partition is in; until then qi stays at 0.
        if (!ended)
            ended = ncfsysb__pack_pieces(a, t, problems, qi, '/', 0, of_node);
        a.packet += t;
        a.has_node = true;
        if (!ended)
            return;
        a.flush(0);
        // The last piece may have been skipped as too long. Without this test one more packet
        // would go out with the head alone.
        if (pi >= ptns.size() && qi >= problems.size())
            return;
    }
}

// The router's side of a cycle: it walks the nodes it knows, packs those that belong to the
// facility, and sends full packets along the way. The request's sequence number goes back
// unchanged, as the back end matches answers by it.
zeb_status_t ncfsysb__hdl_gather_data_query(ncf_ndb_t *requester, ncf_fdb_t *p_fdb, const ncf_sysb_msg_t &h,
                                            uint32_t len)
{
    const uint32_t max = ncfsysb__s.packet_max;
    ZEB_TRACE(ncfsysb__sbs, "will send data in packets of size %lu", (unsigned long)max);
    ncfsysb__add_bytes(&requester->ndb_cn_sysb_gather_kb_recd, &requester->ndb_cn_sysb_gather_b_recd, len);
    ncfsysb__add_bytes(&p_fdb->fdb_cn_sysb_gather_kb_recd, &p_fdb->fdb_cn_sysb_gather_b_recd, len);
    // The back ends' partitions as this router knows them, built once for
    // the whole answer.
    ncfsysb__picture_t picture;
    rsc_visit_router_partitions(p_fdb, ncfsysb__picture_ptn, &picture);
    ncfsysb__answer_t a{requester, p_fdb, h.seq_nr, max, std::string(p_fdb->fdb_f_name) + ncfsysb__sep('%'), {}};
    a.packet = a.start;
    // A lasting empty list, so that the choice below can yield a reference in both cases without
    // copying a back end's partitions.
    static const std::vector<std::string> none;
    uint32_t ctx = 0;
    while (ncf_ndb_t *n = ncf_scan_ndbs(&ctx)) {
        if (ncfsysb__is_template(n->ndb_name))
            continue;
        const ncf_fac_t *p_fac = ncf_get_fac(n, p_fdb);
        if (p_fac == nullptr)
            continue;
        // A node without partition data here gets an empty cluster alias and an empty partition
        // field, which keeps the field count the same.
        auto it = picture.find(n);
        const ncfsysb__be_ptns_t *b = it != picture.end() ? &it->second : nullptr;
        const ncfsysb__report_t *rep = ncfsysb__find_report(p_fdb, n);
        ncfsysb__pack_node(a, ncfsysb__first_realname(n),
                           ncfsysb__node_head(n, p_fac, b != nullptr ? b->clust : "", rep),
                           b != nullptr ? b->ptns : none, ncfsysb__report_problems(rep));
    }
    // Sent whatever the packet holds. If the last node has just been flushed, the text is the
    // facility part alone, and the back end takes that as no further node data. It needs this
    // packet all the same, because the last-packet mark is what counts the router as done.
    a.flush(1);
    return ZEB_STS_OK;
}

/* ---- a router keeps a node's problem report ------------------------------------------------ */

zeb_status_t ncfsysb__hdl_stschange_query(ncf_ndb_t *sender, ncf_fdb_t *p_fdb, const ncf_sysb_msg_t &h,
                                          const std::string &text, uint32_t len)
{
    const std::string name = ncfsysb__first_realname(sender);
    // A report in a later format is logged and dropped before it is split or counted; what was
    // kept of the node stays.
    if (h.tr_sysbrowser_version >= 2) {
        (void)ERR_LOG(ZEB_STS_ZEBNEEDUPGRADE, name.c_str(), p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    const std::vector<std::string> entries = ncfsysb__split(text, '/', true);
    ncfsysb__add_bytes(&sender->ndb_cn_sysb_sts_chg_kb_recd, &sender->ndb_cn_sysb_sts_chg_b_recd, len);
    ncfsysb__add_bytes(&p_fdb->fdb_cn_sysb_sts_chg_kb_recd, &p_fdb->fdb_cn_sysb_sts_chg_b_recd, len);
    // Must come before the counting below, where size() - 1 would wrap for an empty list.
    if (entries.empty()) {
        ZEB_TRACE(ncfsysb__sbs, "problem report of node %s holds no entries", name.c_str());
        return ZEB_STS_OK;
    }
    sender->ndb_cn_sysb_sts_chg_pbs_recd += (uint32_t)entries.size() - 1;
    p_fdb->fdb_cn_sysb_sts_chg_pbs_recd += (uint32_t)entries.size() - 1;
    // Tested before the report map is touched, because the index operator below creates an entry
    // where there is none.
    if (ncf_get_fac(sender, p_fdb) == nullptr) {
        ZEB_TRACE(ncfsysb__sbs, "there is no facb for node %s in facility %s!", name.c_str(), p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    ncfsysb__report_t &rep = ncfsysb__s.reports[ncfsysb__report_key(p_fdb, sender)];
    auto first_field = [](const std::string &entry) {
        const std::vector<std::string> f = ncfsysb__split(entry, '^', true);
        return f.empty() ? std::string() : f[0];
    };
    // The first entry decides for the whole message; entries behind *ALLOK* are not read.
    if (first_field(entries[0]) == "*ALLOK*") {
        // All is well again: the problems go, the platform texts stay.
        ZEB_TRACE(ncfsysb__sbs, "The message is the ALLOK message. Discarding all previous data.");
        rep.has_report = false;
        rep.data.clear();
        rep.amount_of_problems = 0;
        return ZEB_STS_OK;
    }
    const std::string f = ncfsysb__sep('/');
    rep.has_report = true;
    // A report replaces the one before it as a whole; problems are not merged.
    rep.data = std::to_string(h.sysbrowser_version) + f;
    rep.amount_of_problems = 0;
    // Points into entries, which is const, so it stays good to the end of the function.
    const std::string *marker = nullptr;
    for (const std::string &e : entries) {
        // The first *PM* entry gives the platform and is kept out of the problems. A further one
        // would be stored like a problem.
        if (marker == nullptr && first_field(e) == "*PM*") {
            marker = &e;
            continue;
        }
        rep.data += e + f;
        rep.amount_of_problems++;
    }
    if (marker != nullptr) {
        // The marker's message is the node's platform: os "#" version.
        const std::vector<std::string> mf = ncfsysb__split(*marker, '^', true);
        rep.has_platform = true;
        rep.os.clear();
        rep.version.clear();
        if (mf.size() < 3) {
            ZEB_TRACE(ncfsysb__sbs, "improperly formatted status problem \"%s\" from node %s", marker->c_str(),
                      name.c_str());
        } else {
            const size_t hash = mf[2].find('#');
            rep.os = mf[2].substr(0, hash);
            // For "os1#5.1#x" the first '#' is at 3 and the second at 7, so the length is 7 - 3 -
            // 1 = 3 and the version "5.1". Without a second '#' the length becomes very large and
            // substr stops at the end of the text.
            if (hash != std::string::npos)
                rep.version = mf[2].substr(hash + 1, mf[2].find('#', hash + 1) - hash - 1);
        }
    }
    return ZEB_STS_OK;
}

// A router's link to a front end or back end of a facility is lost: what
// it kept of that node there goes.
void ncfsysb__delete_all_data(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_event_data_t ev{};
    if (data == nullptr || len < sizeof ev)
        return;
    std::memcpy(&ev, data, sizeof ev);
    // The event carries bare pointers, and the blocks may be gone by the time it is delivered.
    // Both are looked up first, because building the key reads through them.
    if (!ncf_db_ndb_is_listed(ev.p_ndb) || !ncf_db_fdb_is_live(ev.p_fdb))
        return;
    ncfsysb__s.reports.erase(ncfsysb__report_key(ev.p_fdb, ev.p_ndb));
    ZEB_TRACE(ncfsysb__sbs, "lost link to frontend or backend %s in facility %s, deleted sysb data",
              ev.p_ndb->ndb_name != nullptr ? ev.p_ndb->ndb_name : "", ev.p_fdb->fdb_f_name);
}

/* ---- a back end receives a packet --------------------------------------------------------- */

zeb_status_t ncfsysb__hdl_tr_gather_data_response(ncf_ndb_t *router, ncf_fdb_t *p_fdb, const ncf_sysb_msg_t &h,
                                                  const std::string &text, uint32_t len)
{
    // The number changes when a cycle finishes, so this refuses packets that were asked for by an
    // earlier one.
    if (h.seq_nr != ncfsysb__s.seq_nr) {
        ZEB_TRACE(ncfsysb__sbs, "router sent seq_nr %u, but the current seq_nr is %u. ignoring message",
                  (unsigned)h.seq_nr, (unsigned)ncfsysb__s.seq_nr);
        return ZEB_STS_OK;
    }
    if (ncfsysb__s.root->trs_left_for_data_gather == 0) {
        // No cycle waits for this router (its answer came twice, or no
        // request went to it): nothing to merge.
        ZEB_TRACE(ncfsysb__sbs, "no gathering cycle waits for router answers. ignoring message");
        return ZEB_STS_OK;
    }
    const std::string tr = ncfsysb__first_realname(router);
    const std::string facility = p_fdb->fdb_f_name;
    // One incomplete packet is enough, but the packet's contents are still merged.
    if (h.data_cpl == 0)
        ncfsysb__set_data_cpl("Router " + tr + " in facility " + facility + " sent incomplete data.", false);
    const std::vector<std::string> facs = ncfsysb__split(text, '~', true);
    if (facs.empty() || facs[0].empty()) {
        ncfsysb__set_data_cpl(ncfsysb__cat({"Router ", tr, " sent no configuration and status information for facility ",
                                            facility,
                                            ". If the problem persists then contact the appropriate support personnel."}),
                              false);
    } else {
        for (const std::string &fitem : facs) {
            // The empty tail must be kept here: "FAC\%" is a facility without nodes and gives two
            // parts. With the tail dropped it would have one and be taken as malformed.
            const std::vector<std::string> fparts = ncfsysb__split(fitem, '%', false);
            if (fparts.size() < 2) {
                ncfsysb__set_data_cpl(ncfsysb__cat({"Router ", tr, " sent malformed data. Facility ", facility,
                                                    " has malformed data. ", ncfsysb__persist}),
                                      false);
                continue;
            }
            // Without dropping the tail the split gives at least one part, so index 0 exists even
            // for an empty text.
            const std::string fname = ncfsysb__split(fparts[0], '/', false)[0];
            ncf_fdb_t *known = nullptr;
            std::string name = "<null>";
            // The lookup serves the counters and the name used in messages. Data for a facility
            // not known here are merged all the same, under the name the router sent.
            if (zeb_sts_failed(ncf_get_fac_id(fname.c_str(), &known)) || known == nullptr) {
                ZEB_TRACE(ncfsysb__sbs, "warning! received data from a node in a non-existent facility %s!",
                          fname.c_str());
                known = nullptr;
            } else {
                name = known->fdb_f_name;
                ncfsysb__add_bytes(&router->ndb_cn_sysb_gather_kb_recd, &router->ndb_cn_sysb_gather_b_recd, len);
                ncfsysb__add_bytes(&p_fdb->fdb_cn_sysb_gather_kb_recd, &p_fdb->fdb_cn_sysb_gather_b_recd, len);
            }
            ncfsysb__ffac_t *ffac = ncfsysb__find_ffac(fname);
            ncfsysb__add_gfl(fname);
            if (fparts[1].empty()) {
                ZEB_TRACE(ncfsysb__sbs, "facility contains no node data (not necessarily an error condition)");
                continue;
            }
            const std::string bad = ncfsysb__cat({"Router ", tr, " sent malformed data for facility ", name, ". "});
            const std::string tail = ". If the problem persists then contact the appropriate support personnel.";
            for (const std::string &nitem : ncfsysb__split(fparts[1], '|', true)) {
                // The sender writes the mark for nodes without problems too, so a missing one
                // means a damaged text. The bad node is passed over and the rest of the packet is
                // still read.
                const std::vector<std::string> nparts = ncfsysb__split(nitem, '&', false);
                if (nparts.size() < 2) {
                    ncfsysb__set_data_cpl(
                        ncfsysb__cat({"Router ", tr, " sent malformed data. Facility ", name, " has malformed node data", tail}),
                        false);
                    continue;
                }
                // Index 0 is the name, 1 the addresses, 2 the roles, 3 the cluster, 4 the os, 5
                // the version, 6 the browser version and 7 the partitions. The empty tail is kept,
                // as a node without partitions ends in an empty eighth field.
                const std::vector<std::string> f = ncfsysb__split(nparts[0], '/', false);
                if (f.size() < 8) {
                    ncfsysb__set_data_cpl(
                        ncfsysb__cat({bad, "The facility has malformed node configuration information", tail}), false);
                    continue;
                }
                const std::string &node = f[0];
                const std::vector<std::string> roles = ncfsysb__split(f[2], '^', true);
                if (roles.size() != 3) {
                    ncfsysb__set_data_cpl(
                        ncfsysb__cat({bad, "Node ", node, " has malformed role information \"", f[2], "\"", tail}), false);
                    continue;
                }
                const bool fe = roles[0].compare(0, 3, "YES") == 0, be = roles[2].compare(0, 3, "YES") == 0;
                const bool trr = roles[1].compare(0, 3, "YES") == 0;
                // The length is tested first, because substr(3) throws on a text shorter than
                // three characters. "YESDIS" leaves "DIS", so the role is configured but not
                // linked.
                const bool fe_con = roles[0].size() >= 3 && roles[0].substr(3) == "CON";
                const bool be_con = roles[2].size() >= 3 && roles[2].substr(3) == "CON";
                const std::vector<std::string> problems = ncfsysb__split(nparts[1], '/', true);
                router->ndb_cn_sysb_gather_pbs_recd += (uint32_t)problems.size();
                p_fdb->fdb_cn_sysb_gather_pbs_recd += (uint32_t)problems.size();
                struct role_t {
                    bool cfg;
                    const char *name;
                    bool con;
                };
                // Runs once per configured role. A node that is front end and back end gets two
                // entries, both with the node's partitions and problems. The router role has no
                // link part in the packet and is entered as connected.
                for (const role_t &r : {role_t{fe, "frontend", fe_con}, role_t{trr, "router", true},
                                        role_t{be, "backend", be_con}}) {
                    if (!r.cfg)
                        continue;
                    ncf_gcs_t *g = ncfsysb__add_gcs(ffac, f[1], fname, r.name, node, f[3], f[4], f[5], r.con);
                    if (g == nullptr)
                        continue;
                    // If router r1 reports back end b1 as not linked, r1's own entry becomes
                    // disconnected with partner b1, and b1 gets partner r1. r1 may not have been
                    // described yet, so its entry is found or made here from its address list.
                    if (std::strcmp(r.name, "backend") == 0 && !r.con) {
                        ncf_gcs_t *rg =
                            ncfsysb__add_gcs(ffac, ncfsysb__node_ids(router), fname, "router", tr, "", "", "", false);
                        ncfsysb__add_cst(node, rg);
                        ncfsysb__add_cst(tr, g);
                    }
                    // The empty tail counts: "p\^12\^k\^\^" must give five fields. If the last
                    // empty one were dropped, the last partition of the list would have four and
                    // the loop below would miss it.
                    const std::vector<std::string> pf = ncfsysb__split(f[7], '^', false);
                    // Ten fields give i = 0 and 5. A rest of fewer than five fields is not read.
                    for (size_t i = 0; i + 5 <= pf.size(); i += 5)
                        ncfsysb__add_partition(ffac, g, pf[i], (uint32_t)std::strtoul(pf[i + 1].c_str(), nullptr, 10),
                                               pf[i + 2]);
                    for (const std::string &pb : problems) {
                        // The order in the packet is name, severity, message; ncfsysb__add_gst
                        // takes them as name, message, severity.
                        const std::vector<std::string> pp = ncfsysb__split(pb, '^', true);
                        if (pp.size() < 3) {
                            ncfsysb__set_data_cpl(
                                ncfsysb__cat({bad, "Node ", node, " has malformed status problem ", pb, tail}), false);
                            continue;
                        }
                        std::string mesg = pp[2];
                        for (char &c : mesg)
                            if (c == ',')
                                c = ' ';
                        // The same problem can come again from another router that keeps a report
                        // of this node. The first one by that name stays.
                        if (!ncfsysb__has_gst(g, pp[0]))
                            ncfsysb__add_gst(g, pp[0], mesg, pp[1]);
                    }
                }
            }
        }
    }
    if (h.is_last_packet != 1) {
        ZEB_TRACE(ncfsysb__sbs, "router %s has more packets to send", tr.c_str());
        return ZEB_STS_OK;
    }
    // The test at the top made sure the count is at least 1, so it cannot wrap.
    if (--ncfsysb__s.root->trs_left_for_data_gather > 0) {
        ZEB_TRACE(ncfsysb__sbs, "router %s sent last packet, %lu routers remaining to give responses", tr.c_str(),
                  (unsigned long)ncfsysb__s.root->trs_left_for_data_gather);
        return ZEB_STS_OK;
    }
    ZEB_TRACE(ncfsysb__sbs, "all data has been gathered -- continuing request_info calls");
    // The watchdog goes first. Left running, it could fire after the hand-back and end a later
    // cycle before its time. The texts are then completed before the waiting requests see the
    // data.
    ncfsysb__cancel_rqif_watchdog_timer();
    ncfsysb__finish_gathered_data();
    ncfsysb__hand_back();
    return ZEB_STS_OK;
}

} // namespace

/* ---- interface --------------------------------------------------------------------------- */

extern "C" void ncfsysb_define_types(void)
{
    // Each text lists the fields of its struct in order with type and size; a field added to the
    // struct has to be added here too, at the same place.
    static const char *const hdr_p[] = {"%ULmaximum_problems%ULproblem_detection_timer_id%ULamount_of_problems"
                                        "%ULtrs_left_for_data_gather%SLis_data_cpl%SLis_gathering_data"
                                        "%ULreal_detection_interval%SLcan_compute_link_busyness",
                                        ""};
    static const char *const gfl_p[] = {"%32Cgfl_name", ""};
    static const char *const gcs_p[] = {"%298Cgcs_uid%257Cgcs_node%32Cgcs_fac%9Cgcs_role%128Cgcs_clust%128Cgcs_os"
                                        "%128Cgcs_version%E(ncf_disconn,ncf_conn)gcs_connected",
                                        ""};
    static const char *const gst_p[] = {"%128Cgst_name%512Cgst_mesg%16Cseverity", ""};
    // The position in the list is the state number, from 0 for ncf_ps_wt_tr_ok over 12 for
    // ncf_ps_active to 17 for ncf_ps_rundown.
    static const char *const gpt_p[] = {"%128Cgpt_ptn%256Cgpt_id"
                                        "%E(ncf_ps_wt_tr_ok,ncf_ps_wt_quorum,ncf_ps_lcl_rec,ncf_ps_lcl_rec_fail,"
                                        "ncf_ps_lcl_rec_icpl,ncf_ps_lcl_rec_cpl,ncf_ps_shd_rec,ncf_ps_shd_rec_fail,"
                                        "ncf_ps_shd_rec_icpl,ncf_ps_shd_rec_cpl,ncf_ps_catchup,ncf_ps_standby,"
                                        "ncf_ps_active,ncf_ps_pri_act,ncf_ps_sec_act,ncf_ps_remember,"
                                        "ncf_ps_no_servers,ncf_ps_rundown)gpt_state",
                                        ""};
    static const char *const cst_p[] = {"%257Ccst_name", ""};
    static const char *const rsn_p[] = {"%1024Creason", ""};
    // Covers the three sizes named here. The 128, 256, 512 and 1024 in the texts have to be kept
    // in step with their macros by hand.
    static_assert(NCFSYSB_UID_SIZE == 298 && NCFSYSB_NAME_SIZE == 257 && NCF_FAC_NAME_SIZE == 32,
                  "the dictionary's sizes of the gathered records");
    struct def_t {
        const char *name;
        int32_t dtype;
        uint32_t size;
        uint32_t align;
        const char *const *pieces;
    };
    const def_t defs[] = {
        {"ncf_gpt_hdr_t", ncfsysb__dt_gpt_hdr, sizeof(ncf_gpt_hdr_t), alignof(ncf_gpt_hdr_t), hdr_p},
        {"ncf_gfl_t", ncfsysb__dt_gfl, sizeof(ncf_gfl_t), alignof(ncf_gfl_t), gfl_p},
        {"ncf_gcs_t", ncfsysb__dt_gcs, sizeof(ncf_gcs_t), alignof(ncf_gcs_t), gcs_p},
        {"ncf_cst_t", ncfsysb__dt_cst, sizeof(ncf_cst_t), alignof(ncf_cst_t), cst_p},
        {"ncf_gst_t", ncfsysb__dt_gst, sizeof(ncf_gst_t), alignof(ncf_gst_t), gst_p},
        {"ncf_gpt_t", ncfsysb__dt_gpt, sizeof(ncf_gpt_t), alignof(ncf_gpt_t), gpt_p},
        {"ncf_reason_icpl_t", ncfsysb__dt_reason_icpl, sizeof(ncf_reason_icpl_t), alignof(ncf_reason_icpl_t),
         rsn_p},
    };
    for (const def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.align, 0, nullptr, "", d.pieces);
}

extern "C" void ncf_initialize_system_browser(void)
{
    // The root survives a repeated call, while the settings below go back to their defaults. It
    // starts as complete, since nothing has been found missing yet.
    if (ncfsysb__s.root == nullptr) {
        ncfsysb__s.root = ncfsysb__create<ncf_gpt_hdr_t>(nullptr, ncfsysb__dt_gpt_hdr);
        ncfsysb__s.root->is_data_cpl = 1;
    }
    ncfsysb__s.info_cache_lifetime = 0;
    ncfsysb__s.router_response_timeout = 30;
    ncfsysb__s.show_icons = 0;
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_zeb_be_loss, ncfsysb__delete_all_data, "env_sbs_ncf ncf_ev_zeb_be_loss");
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_zeb_fe_loss, ncfsysb__delete_all_data, "env_sbs_ncf ncf_ev_zeb_fe_loss");
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_rqif_gcs_timeout, ncfsysb__hdl_rqif_gcs_timeout,
                        "env_sbs_ncf ncf_ev_rqif_gcs_timeout");
    ncfsysb__s.packet_max = (uint32_t)env_atoi_getenv("EXPLORER_PACKET_MAX", 64000, 3, 64000);
    ZEB_TRACE(ncfsysb__sbs, "set NCF_EXPLORER_PACKET_MAX to %lu", (unsigned long)ncfsysb__s.packet_max);
}

extern "C" void ncfsysb_set_new_data_handler(ncfsysb_new_data_fn_t fn)
{
    // With null the end of a cycle is not passed on to anyone.
    ncfsysb__s.new_data = fn;
}

extern "C" zeb_bool_t ncfsysb_is_data_complete(void)
{
    // Without a root no cycle has run and nothing is known to be missing, so the answer is
    // complete.
    return ncfsysb__s.root != nullptr ? ncfsysb__s.root->is_data_cpl : 1;
}

// The caller starts with *ctx at 0 and calls again until it gets null. The text lies inside the
// record, so it must be used or copied before the next cycle clears the reasons.
extern "C" const char *ncfsysb_next_icpl_reason(uint32_t *ctx)
{
    if (ncfsysb__s.root == nullptr || ctx == nullptr)
        return nullptr;
    auto *r = static_cast<ncf_reason_icpl_t *>(rdm_find(ncfsysb__s.root, ncfsysb__dt_reason_icpl, ctx));
    return r != nullptr ? r->reason : nullptr;
}

extern "C" uint32_t ncfsysb_get_info_cache_lifetime(void)
{
    return ncfsysb__s.info_cache_lifetime;
}

extern "C" void ncfsysb_set_info_cache_lifetime(uint32_t secs)
{
    ncfsysb__s.info_cache_lifetime = secs;
}

extern "C" uint32_t ncfsysb_get_router_response_timeout(void)
{
    return ncfsysb__s.router_response_timeout;
}

extern "C" void ncfsysb_set_router_response_timeout(uint32_t secs)
{
    // Counts from the next cycle on; a watchdog already running keeps its interval and quotes it
    // if it fires.
    ncfsysb__s.router_response_timeout = secs;
}

namespace {

// Goes by the facilities' node lists and not by the report map, so reports are shown in
// configuration order. The text is passed to write piece by piece, with user handed through
// unchanged.
void ncfsysb__dump_router(ncfsysb_write_fn_t write, void *user)
{
    write("\n    Dump of System Browser Router Data\n  ======================================", user);
    uint32_t ctx = 0;
    ncf_fdb_t *p_fdb = nullptr;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != nullptr) {
        for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
            ZEB_TRACE(ncfsysb__sbs, "Performing action for node %s in facility %s",
                      p_fac->fac_ndb != nullptr && p_fac->fac_ndb->ndb_name != nullptr ? p_fac->fac_ndb->ndb_name : "",
                      p_fdb->fdb_f_name);
            // The heading comes with the first node of the list, so a facility without nodes
            // prints none.
            if (p_fac == p_fdb->fdb_nlink) {
                write("\n  FACILITY: ", user);
                write(p_fdb->fdb_f_name, user);
            }
            const ncfsysb__report_t *rep =
                p_fac->fac_ndb != nullptr ? ncfsysb__find_report(p_fdb, p_fac->fac_ndb) : nullptr;
            if (rep != nullptr && rep->has_report) {
                write("\n    NODE: ", user);
                write(ncfsysb__first_realname(p_fac->fac_ndb).c_str(), user);
            }
            if (rep != nullptr && rep->has_platform) {
                write("\n      OS: ", user);
                write(rep->os.empty() ? "Data not available" : rep->os.c_str(), user);
                write("\n      VERSION: ", user);
                write(rep->version.empty() ? "Data not available" : rep->version.c_str(), user);
            }
            if (rep != nullptr && rep->has_report) {
                const std::vector<std::string> parts = ncfsysb__split(rep->data, '/', true);
                if (parts.empty())
                    write("\nError this node has no sysbrowser_version in the saved data", user);
                // Part 0 is the browser version, so the index serves as the problem's number,
                // beginning with 1.
                for (size_t i = 0; i < parts.size(); i++) {
                    if (i == 0) {
                        write(("\n      SYSBROWSER VERSION: " + parts[0]).c_str(), user);
                        continue;
                    }
                    const std::vector<std::string> pf = ncfsysb__split(parts[i], '^', false);
                    // Stored problems were not checked for their number of fields, so a missing
                    // one prints as empty.
                    auto field = [&pf](size_t k) { return k < pf.size() ? pf[k] : std::string(); };
                    write(ncfsysb__cat({"\n        PROBLEM ", std::to_string(i), ": \n", "        NAME: ", field(0),
                                        "\n        SEVERITY: ", field(1), "\n        MSG: ", field(2)})
                              .c_str(),
                          user);
                }
            }
            write("\n", user);
        }
    }
    write("\n", user);
}

void ncfsysb__dump_backend(ncfsysb_write_fn_t write, void *user)
{
    write("\n    Dump of System Browser Backend Data\n  ======================================", user);
    write("\n    GFL:", user);
    // Null before the first initialization; the loops test it, and the dump then shows the
    // headings alone.
    ncf_gpt_hdr_t *root = ncfsysb__s.root;
    uint32_t ctx = 0;
    while (auto *g = root != nullptr ? static_cast<ncf_gfl_t *>(rdm_find(root, ncfsysb__dt_gfl, &ctx)) : nullptr) {
        write("\n      ", user);
        write(g->gfl_name, user);
    }
    write("\n\n    GCS:", user);
    ctx = 0;
    while (auto *g = root != nullptr ? static_cast<ncf_gcs_t *>(rdm_find(root, ncfsysb__dt_gcs, &ctx)) : nullptr) {
        const std::pair<const char *, const char *> fields[] = {{"\n\n      UID:   ", g->gcs_uid},
                                                                {"\n      NODE:  ", g->gcs_node},
                                                                {"\n      FAC:   ", g->gcs_fac},
                                                                {"\n      ROLE:  ", g->gcs_role},
                                                                {"\n      CLUST: ", g->gcs_clust}};
        for (const auto &f : fields) {
            write(f.first, user);
            write(f.second, user);
        }
        write("\n      PARTITIONS:", user);
        // A cursor of its own, so that the search among the children leaves the outer one in
        // place. It is set back to 0 before the problems are walked.
        uint32_t pctx = 0;
        while (auto *p = static_cast<ncf_gpt_t *>(rdm_find(g, ncfsysb__dt_gpt, &pctx))) {
            const std::string line = ncfsysb__cat({"\n        ", p->gpt_ptn, " in state ", std::to_string(p->gpt_state)});
            write(line.c_str(), user);
        }
        write("\n      STATUS PROBLEMS:", user);
        pctx = 0;
        while (auto *p = static_cast<ncf_gst_t *>(rdm_find(g, ncfsysb__dt_gst, &pctx))) {
            const std::string line = ncfsysb__cat(
                {"\n        NAME:", p->gst_name, "\n        SEV: ", p->severity, "\n        MSG: ", p->gst_mesg});
            write(line.c_str(), user);
        }
    }
    write("\n", user);
}

} // namespace

namespace {

/* ---- the sample data (SHOW_ICONS) ---------------------------------------------------------- */

enum ncfsysb__sample_pb_t { ncfsysb__pb_none, ncfsysb__pb_warning, ncfsysb__pb_error, ncfsysb__pb_fatal };

struct ncfsysb__sample_t {
    ncfsysb__ffac_t *ffac;
    std::string fac;
};

ncf_gcs_t *ncfsysb__sample_node(const ncfsysb__sample_t &f, const char *role, const std::string &node,
                                ncfsysb__sample_pb_t pb = ncfsysb__pb_none, const char *clust = "",
                                const char *os = "DOS 1.0", const char *version = "ZEB (Punchcard version)")
{
    // With no address text the entry is keyed by the upper-cased name. Two sample nodes of one
    // name merge if they share facility and role, while the same name in another role is an entry
    // of its own.
    ncf_gcs_t *g = ncfsysb__add_gcs(f.ffac, "", f.fac, role, node, clust, os, version, true);
    switch (pb) {
    case ncfsysb__pb_warning: ncfsysb__add_gst(g, "SHOW_ICONS", "No partitions are ready", "warning"); break;
    case ncfsysb__pb_error: ncfsysb__add_gst(g, "SHOW_ICONS", "The journal is 85 percent full", "error"); break;
    case ncfsysb__pb_fatal: ncfsysb__add_gst(g, "SHOW_ICONS", "The journal has been obliterated", "fatal"); break;
    case ncfsysb__pb_none: break;
    }
    return g;
}

// A facility of the sample data: on the facility list before its nodes,
// whatever is there already.
ncfsysb__sample_t ncfsysb__sample_fac(const char *fac)
{
    // Without room the facility is missing from the list, but its index is still returned so that
    // callers need no test.
    if (ncfsysb__room()) {
        auto *g = ncfsysb__create<ncf_gfl_t>(ncfsysb__s.root, ncfsysb__dt_gfl);
        ncfsysb__copy(g->gfl_name, sizeof g->gfl_name, fac);
    }
    return ncfsysb__sample_t{ncfsysb__find_ffac(fac), fac};
}

/* A fixed picture that shows every icon of the explorer pages: every role,
   problem severity and partition state, and facilities of typical and
   large size. */
void ncfsysb__build_sample_data(void)
{
    ZEB_TRACE(ncfsysb__sbs, "adding show icons data");
    const struct {
        const char *fac;
        const char *node;
        ncfsysb__sample_pb_t pb;
    } singles[] = {{"good_facility", "good_node", ncfsysb__pb_none},
                   {"warning_facility", "warning_node", ncfsysb__pb_warning},
                   {"error_facility", "error_node", ncfsysb__pb_error},
                   {"fatal_facility", "fatal_node", ncfsysb__pb_fatal}};
    for (const auto &one : singles)
        ncfsysb__sample_node(ncfsysb__sample_fac(one.fac), "frontend", one.node, one.pb);

    const ncfsysb__sample_t all = ncfsysb__sample_fac("all_images_fac");
    // Gives 5 + 5 + 5 + 10 = 25 front ends, from a_good_node1 to d_fatal_node10, and then four
    // routers named by the bare prefixes.
    const struct {
        const char *prefix;
        int count;
        ncfsysb__sample_pb_t pb;
    } fes[] = {{"a_good_node", 5, ncfsysb__pb_none},
               {"b_warning_node", 5, ncfsysb__pb_warning},
               {"c_error_node", 5, ncfsysb__pb_error},
               {"d_fatal_node", 10, ncfsysb__pb_fatal}};
    for (const auto &fe : fes)
        for (int i = 1; i <= fe.count; i++)
            ncfsysb__sample_node(all, "frontend", fe.prefix + std::to_string(i), fe.pb);
    for (const auto &fe : fes)
        ncfsysb__sample_node(all, "router", fe.prefix, fe.pb);
    // The index is the partition state that the back end will show, so the order must follow the
    // states of gpt_state: index 12 is l_ncf_ps_active.
    static const char *const states[] = {
        "a_ncf_ps_wt_tr_ok",    "b_ncf_ps_wt_quorum",   "c_ncf_ps_lcl_rec",      "d_ncf_ps_lcl_rec_fail",
        "e_ncf_ps_lcl_rec_icpl", "en_ncf_ps_lcl_rec_cpl", "f_ncf_ps_shd_rec",     "g_ncf_ps_shd_rec_fail",
        "h_ncf_ps_shd_rec_icpl", "i_ncf_ps_shd_rec_cpl",  "j_ncf_ps_catchup",     "k_ncf_ps_standby",
        "l_ncf_ps_active",       "m_ncf_ps_pri_act",      "n_ncf_ps_sec_act",     "o_ncf_ps_remember",
        "p_ncf_ps_no_servers",   "q_ncf_ps_rundown"};
    for (uint32_t st = 0; st < sizeof states / sizeof states[0]; st++)
        ncfsysb__add_partition(all.ffac, ncfsysb__sample_node(all, "backend", states[st], ncfsysb__pb_none, "clust1"),
                               "part1", st, "part1");

    const ncfsysb__sample_t typ = ncfsysb__sample_fac("typical_facility");
    for (const char *n : {"amethyst", "beryl",     "chrysolite", "diamond",  "emerald",  "foolsgold", "gold",
                          "hyalite",  "isopyre",   "jacinth",    "kunzite",  "larimar",  "magnesium", "natrolite",
                          "obsidian", "platinum",  "quartz",     "ruby",     "sardonyx", "topaz",     "uvarovite",
                          "verdelite", "wiluite",  "xenon",      "yellowstone", "zircon"}) {
        const std::string_view v = n;
        ncfsysb__sample_node(typ, "frontend", n,
                             v == "beryl" ? ncfsysb__pb_error : v == "platinum" ? ncfsysb__pb_warning : ncfsysb__pb_none);
    }
    for (const char *n : {"amber", "fancy", "hawkseye", "jade", "jasper"})
        ncfsysb__sample_node(typ, "router", n);
    // The partition name serves as its key-range id as well. Both back ends of "japan" show states
    // 13 and 14, and those of "users" 12 and 11.
    const struct {
        const char *node;
        const char *clust;
        ncfsysb__sample_pb_t pb;
        const char *ptn;
        uint32_t state;
    } typ_bes[] = {{"lavender", "onsite", ncfsysb__pb_warning, "japan", 13},
                   {"moonstone", "offsite", ncfsysb__pb_none, "japan", 14},
                   {"pearl", "burrow", ncfsysb__pb_none, "users", 12},
                   {"plasma", "burrow", ncfsysb__pb_none, "users", 11}};
    for (const auto &b : typ_bes)
        ncfsysb__add_partition(typ.ffac, ncfsysb__sample_node(typ, "backend", b.node, b.pb, b.clust), b.ptn, b.state,
                               b.ptn);

    // The large facility: 1000 front ends of made-up names, no platform.
    const ncfsysb__sample_t big = ncfsysb__sample_fac("large_facility");
    // The three digits of i pick the syllables: 427 gives "pe", "mi", "to" and so "pemitonode".
    // Ten different syllables give 1000 different names, which matters because entries without
    // addresses are told apart by name.
    static const char *const syll[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "vu", "ze"};
    for (int i = 0; i < 1000; i++)
        ncfsysb__sample_node(big, "frontend",
                             std::string(syll[i / 100]) + syll[(i / 10) % 10] + syll[i % 10] + "node",
                             ncfsysb__pb_none, "", "", "");
    for (const char *n : {"amethyst", "beryl", "chrysolite", "emerald", "foolsgold", "gold", "hyalite", "isopyre",
                          "jacinth", "kunzite", "larimar", "magnesium", "natrolite", "obsidian", "platinum", "quartz",
                          "ruby", "sardonyx", "topaz"})
        ncfsysb__sample_node(big, "router", n, ncfsysb__pb_none, "", "", "");
    const struct {
        const char *node;
        const char *clust;
        const char *os;
        const char *version;
        uint32_t state;
    } big_bes[] = {{"uvarovite", "FortKnox", "Orl64", "ZEB Version 59", 13},
                   {"yellowstone", "FortKnox", "Orl64", "ZEB Version 59", 11},
                   {"amber", "FortKnox", "Orl64", "ZEB Version 59", 11},
                   {"hawkseye", "Pentagon", "XYL", "ZEB Version 57", 14},
                   {"moonstone", "Pentagon", "XYL", "ZEB Version 57", 11},
                   {"plasma", "Pentagon", "XYL", "ZEB Version 57", 11}};
    for (const auto &b : big_bes) {
        ncf_gcs_t *g = ncfsysb__sample_node(big, "backend", b.node, ncfsysb__pb_none, b.clust, b.os, b.version);
        // Eight key ranges on each of the six back ends, 48 partition records, each in the state
        // of its back end.
        for (const char *p : {"Names A-E", "Names F-H", "Names I-K", "Names L-P", "Names Q-R", "Names S-T",
                              "Names V-W", "Names X-Z"})
            ncfsysb__add_partition(big.ffac, g, p, b.state, p);
    }
}

} // namespace

extern "C" void ncfsysb_set_show_icons(uint32_t on)
{
    // Read at the start of the next cycle; a picture already gathered stays as it is.
    ncfsysb__s.show_icons = on;
}

extern "C" void ncfsysb_dump(uint32_t kind, ncfsysb_write_fn_t write, void *user)
{
    if (write == nullptr)
        return;
    // 0 writes the reports kept as a router, 1 the picture gathered as a back end. Another kind
    // writes nothing.
    if (kind == 0)
        ncfsysb__dump_router(write, user);
    else if (kind == 1)
        ncfsysb__dump_backend(write, user);
}

// Starts a cycle and mostly returns before it ends; the data are ready when the new-data handler
// is called. That can happen inside this call, with the sample data or when no router has to
// answer, so the caller must be prepared for it before calling.
extern "C" zeb_status_t ncf_update_gcs_gfl_data(void)
{
    if (ncfsysb__s.root == nullptr)
        ncf_initialize_system_browser();
    // The old reasons are removed first, as setting the flag to complete does not delete them.
    ncfsysb__clear_gathered_data();
    ncfsysb__set_data_cpl("", true);
    if (ncfsysb__s.show_icons != 0) {
        // In place of a cycle, complete as it is.
        ncfsysb__build_sample_data();
        ncfsysb__hand_back();
        return ZEB_STS_OK;
    }
    uint32_t expected = 0;
    const std::string own = ncfsysb__own_name();
    uint32_t ctx = 0;
    ncf_fdb_t *p_fdb = nullptr;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != nullptr) {
        // Passes over facilities in which this node is not a back end and those marked for
        // deletion.
        uint32_t attr = 0;
        if (zeb_sts_failed(ncf_get_node_info(p_fdb, nullptr, nullptr, &attr, nullptr)) ||
            (attr & ncf_fdb_at_is_be) == 0 || (p_fdb->fdb_status & ncf_fdb_st_markdel) != 0)
            continue;
        const std::string fac = p_fdb->fdb_f_name;
        ncfsysb__add_local_info(p_fdb);
        std::string why;
        std::vector<ncf_ndb_t *> routers = ncfsysb__associated_routers(p_fdb, &why);
        // Stored even if other routers of the facility can be asked, since those left out may know
        // more.
        if (!why.empty())
            ncfsysb__set_data_cpl(why, false);
        if (routers.empty()) {
            ZEB_TRACE(ncfsysb__sbs, "no associated routers available to query the configuration and status "
                                    "information");
            continue;
        }
        // The null pointer ends the list for ncf_dlg_query. It is also why the counting loop below
        // tests each element.
        routers.push_back(nullptr);
        // Carries the number of this cycle, which stays the same until the cycle finishes.
        const std::vector<uint8_t> m =
            ncfsysb__message(ncfsysb__header(ncf_gather_data, 1, 1, ncfsysb__s.seq_nr), std::string());
        zeb_status_t sts = ncf_dlg_query(ncf_qxt_sysb_gather, routers.data(), m.data(), (uint32_t)m.size(), nullptr,
                                         p_fdb, ncfsysb__dt_sysb_msg);
        // The facility goes out as one query, so on failure none of its routers is counted as
        // owing an answer. The other facilities are still asked.
        if (zeb_sts_failed(sts)) {
            const char *name = err_get_code_text(sts);
            ncfsysb__set_data_cpl(
                ncfsysb__cat({"An internal error occurred in the ZEBACP on the requesting node ", own,
                              " that prevented it from gathering the data from all routers in facility ", fac,
                              ". The internal status is \"", name != nullptr ? name : "",
                              "\". If the problem persists then contact the appropriate support personnel."}),
                false);
            continue;
        }
        for (ncf_ndb_t *r : routers)
            if (r != nullptr) {
                // Adds up over the facilities: three routers in one and two in another make five
                // last packets to wait for.
                expected++;
                ncfsysb__add_bytes(&r->ndb_cn_sysb_gather_kb_sent, &r->ndb_cn_sysb_gather_b_sent,
                                   (uint32_t)m.size());
                ncfsysb__add_bytes(&p_fdb->fdb_cn_sysb_gather_kb_sent, &p_fdb->fdb_cn_sysb_gather_b_sent,
                                   (uint32_t)m.size());
            }
    }
    if (expected > 0) {
        ncfsysb__s.root->trs_left_for_data_gather = expected;
        if (ncfsysb__s.router_response_timeout != 0)
            ncfsysb__start_rqif_watchdog_timer();
        else
            ZEB_TRACE(ncfsysb__sbs, "SET NODE/ROUTER_RESPONSE_TIMEOUT is 0, so not setting watchdog timer");
        return ZEB_STS_OK;
    }
    ZEB_TRACE(ncfsysb__sbs, "there were no routers to contact");
    // Nobody will answer, so the cycle ends here with the local data, through the same steps as
    // after a last packet.
    ncfsysb__finish_gathered_data();
    ncfsysb__hand_back();
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_hdl_sysb_msg(void *, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    // The dialogue's length check let through the header and one byte.
    const auto *b = static_cast<const uint8_t *>(msg);
    // At least one byte must follow the header for the NUL. Messages dropped here or below still
    // return ZEB_STS_OK, so the caller is not told of them.
    if (msg == nullptr || len <= NCF_SYSB_HDR_SIZE || p_ndb == nullptr || p_fdb == nullptr ||
        ncfsysb__s.root == nullptr)
        return ZEB_STS_OK;
    ncf_sysb_msg_t h;
    std::memcpy(&h, b, NCF_SYSB_HDR_SIZE);
    const char *t = reinterpret_cast<const char *>(b + NCF_SYSB_HDR_SIZE);
    const size_t room = len - NCF_SYSB_HDR_SIZE;
    const size_t n = strnlen(t, room);
    // strnlen stops at the end of the message, so a result equal to room means that no NUL was
    // found. With the shortest message room is 1 and n is 0, which passes as an empty text.
    if (n == room) {
        ZEB_TRACE(ncfsysb__sbs, "message from node %s without the NUL of its text: dropped",
                  p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "");
        return ZEB_STS_OK;
    }
    std::string text(t, n);
    ZEB_TRACE(ncfsysb__sbs, "processing message from node %s in facility %s, where the data is \"%.200s\"",
              p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "", p_fdb->fdb_f_name, text.c_str());
    // The sender's separators become ours.
    const char theirs[6] = {h.entry_separator, h.field_separator,    h.node_separator,
                            h.fac_separator,   h.facdata_separator, h.nodedata_separator};
    // In the same order as the list above; these are the characters that ncfsysb__header announces
    // and ncfsysb__split is called with.
    const char ours[6] = {'/', '^', '|', '~', '%', '&'};
    for (int i = 0; i < 6; i++) {
        if (theirs[i] == ours[i])
            continue;
        for (size_t k = 0; k + 1 < text.size(); k++)
            if (text[k] == '\\' && text[k + 1] == theirs[i])
                text[++k] = ours[i];
    }
    // One entry point serves both sides: a router receives problem reports and gather requests, a
    // back end the routers' answers.
    switch (h.msg_type) {
    case ncf_sts_change:
        return ncfsysb__hdl_stschange_query(p_ndb, p_fdb, h, text, len);
    case ncf_gather_data:
        return ncfsysb__hdl_gather_data_query(p_ndb, p_fdb, h, len);
    case ncf_send_data:
        return ncfsysb__hdl_tr_gather_data_response(p_ndb, p_fdb, h, text, len);
    default:
        ZEB_TRACE(ncfsysb__sbs, "invalid message type \"%d\"!", (int)h.msg_type);
        return ZEB_STS_OK;
    }
}
