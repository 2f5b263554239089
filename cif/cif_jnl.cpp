// The journal commands (CREATE, INITIALIZE, MODIFY, DELETE and SHOW
// JOURNAL), LOG and SET TRANSACTION: their verb routines and workers.
//
// The journal commands act on the journal of the node they run on, through
// the journal's management calls; a disk named in a command must be one of
// the node's journal disks (the journal's own check), so a command can make
// or change files on those disks only.  LOG writes one operator-log line.
// SET TRANSACTION asks the ACP, as an application does, to move the
// selected transactions to another journal state, and waits for its answer.
#include "cif/cif_jnl.h"
#include "cif/cif_hold.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "crm/crm.h"
#include "jnl/jnl.h"
#include "knl/knl_file.h"
#include "knl/knl_jnl.h"
#include "knl/knl_lock.h"
#include "mgmt/cif_show.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"
#include "zeb/zeb.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The largest block count /BLOCKS and /MAXIMUM_BLOCKS take, and the one
// the journal can hold (named in EXCMAXSIZ).
constexpr int32_t cifjnl__min_blocks = 1000;
constexpr int32_t cifjnl__max_blocks = 1000000;
constexpr int32_t cifjnl__journal_limit = 524287;
// The longest LOG entry written; the rest is cut.
constexpr size_t cifjnl__log_entry_max = 255;
// Texts of the set request, as the ACP takes them.
constexpr size_t cifjnl__tid_text_max = 128;
constexpr size_t cifjnl__facility_max = 30;
constexpr size_t cifjnl__partition_max = 63;
constexpr size_t cifjnl__user_max = 64;
// The state the request names when /STATE or /NEW_STATE is not given: no
// state, which the ACP refuses as a change.
constexpr int32_t cifjnl__no_state = 12;

// The labels under which the disks of CREATE, INITIALIZE and MODIFY
// JOURNAL arrive: a list in P2, or typed apart in P3 to P8.
constexpr const char *cifjnl__disk_labels[] = {"DISK", "DISK_3", "DISK_4", "DISK_5", "DISK_6", "DISK_7", "DISK_8"};

bool cifjnl__given(const char *label)
{
    zeb_status_t s = cdu_present(label);
    return s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED;
}

// A qualifier's or parameter's next value; the walk is reset afterwards, so
// that the next reader (for the next disk) starts again at the first value.
void cifjnl__value_once(const char *label, char *buf)
{
    buf[0] = '\0';
    if (cdu_get_value(label, buf) == CDU_STS_ABSENT)
        return;
    char rest[CDU_VALUE_SIZE];
    while (cdu_get_value(label, rest) != CDU_STS_ABSENT) {
    }
}

// A text fit to be shown or logged: printable ASCII kept, anything else
// (control characters, bytes of a damaged file) shown as '?'.
std::string cifjnl__printable(const char *text, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string cifjnl__disk_name(const jnl_one_disk_description_t &d)
{
    size_t n = d.dde_disk_name_length < sizeof d.dde_disk_name ? d.dde_disk_name_length : sizeof d.dde_disk_name;
    return cifjnl__printable(d.dde_disk_name, n);
}

std::string cifjnl__file_name(const jnl_one_disk_description_t &d)
{
    size_t n = d.dde_file_name_length < sizeof d.dde_file_name ? d.dde_file_name_length : sizeof d.dde_file_name;
    return cifjnl__printable(d.dde_file_name, n);
}

// The directory of the one journal disk a disk name stands for; "" when it
// names none or several.
void cifjnl__note_disk(const char *disk, void *context)
{
    auto *found = static_cast<std::string *>(context);
    // A second match makes the name ambiguous: keep a mark that never
    // equals a path.
    *found = found->empty() ? std::string(disk) : std::string("\n");
}

std::string cifjnl__disk_directory(const char *name)
{
    std::string found;
    (void)knl_get_disks(nullptr, nullptr, name, KNL_JNL_DISK_FOR_JOURNAL, cifjnl__note_disk, &found);
    return found == "\n" ? std::string() : found;
}

// The journal's default disk as a disk name: the last part of its
// directory, which is how disks are named in commands.
bool cifjnl__default_disk(char *name, size_t size)
{
    char path[KNL_JNL_PATH_MAX] = "";
    if (!zeb_sts_ok(jnl_get_default_disk_name(path, sizeof path)) || path[0] == '\0')
        return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.empty() || last.size() >= size)
        return false;
    std::snprintf(name, size, "%s", last.c_str());
    return true;
}

// The next disk name of the command: the values of DISK, then of DISK_3 to
// DISK_8, in order.  false after the last.
struct cifjnl__disk_walk_t {
    size_t label = 0;
};

bool cifjnl__next_disk(cifjnl__disk_walk_t *w, char *name)
{
    name[0] = '\0';
    while (w->label < sizeof cifjnl__disk_labels / sizeof cifjnl__disk_labels[0]) {
        const char *label = cifjnl__disk_labels[w->label];
        if (cdu_present(label) == CDU_STS_PRESENT && cdu_get_value(label, name) != CDU_STS_ABSENT)
            return true;
        w->label++;
    }
    return false;
}

// A disk is named by its name ("DISK0") or by its directory's full path.
// A relative path ("DISK0/x", "../y") would be taken as the disk before its
// first '/', so the name shown would not be the directory used: refused,
// as is ".." anywhere and any control character.
bool cifjnl__disk_name_ok(const char *name)
{
    for (const char *p = name; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7F)
            return false;
    if (std::strstr(name, "..") != nullptr)
        return false;
    return name[0] == '/' || std::strchr(name, '/') == nullptr;
}

// One block count of the command, read for the current disk.  The getter
// starts the latest status afresh: a failure reported before it is kept.
uint32_t cifjnl__blocks(const char *label)
{
    const zeb_status_t before = cif_latest_status();
    int32_t v = cifcli_get_sgn32(label, cifjnl__min_blocks, cifjnl__max_blocks, cifjnl__min_blocks, nullptr, 4);
    char rest[CDU_VALUE_SIZE];
    while (cdu_get_value(label, rest) != CDU_STS_ABSENT) {
    }
    if (zeb_sts_failed(before))
        cif_set_latest_status(before);
    return v > 0 ? static_cast<uint32_t>(v) : 0u;
}

// The disks of the node's current journal, as MODIFY finds them.
struct cifjnl__current_t {
    jnl_all_disks_description_t defn;
    std::string directory[JNL_MAX_DISKS]; // each disk's journal disk, "" when it is none now
};

} // namespace

/* ---- reading a journal definition from the command ---------------------- */

int got_journal_def_parameters(int create, jnl_all_disks_description_t *defn)
{
    std::memset(defn, 0, sizeof *defn);
    cifjnl__disk_walk_t walk;
    char name[CDU_VALUE_SIZE];
    bool have = cifjnl__next_disk(&walk, name);

    cifjnl__current_t *cur = nullptr;
    if (create != 0) {
        if (!have || name[0] == '\0') {
            if (!cifjnl__default_disk(name, sizeof name)) {
                (void)cif_signal(ZEB_STS_NODEFDEV);
                return 0;
            }
            have = true;
        }
    } else {
        cur = new cifjnl__current_t;
        zeb_status_t s = jnl_get_journal_defn(nullptr, &cur->defn);
        if (!zeb_sts_ok(s)) {
            (void)cif_signal(s);
            delete cur;
            return 0;
        }
        for (uint32_t i = 0; i < cur->defn.nr_disks && i < JNL_MAX_DISKS; i++) {
            jnl_one_disk_description_t &d = cur->defn.dskdsc[i];
            char physical[KNL_JNL_PATH_MAX];
            std::string disk = cifjnl__disk_name(d);
            if (!zeb_sts_ok(knl_jnl_translate_disk_name(physical, disk.c_str())) ||
                std::strlen(physical) >= sizeof d.dde_disk_name) {
                (void)cif_signal(ZEB_STS_NFW);
                delete cur;
                return 0;
            }
            std::memset(d.dde_disk_name, 0, sizeof d.dde_disk_name);
            std::memcpy(d.dde_disk_name, physical, std::strlen(physical));
            d.dde_disk_name_length = static_cast<uint32_t>(std::strlen(physical));
            cur->directory[i] = cifjnl__disk_directory(physical);
        }
        if (!have || name[0] == '\0') {
            if (cur->defn.nr_disks == 0) {
                (void)cif_signal(ZEB_STS_JOUNOTFOU);
                delete cur;
                return 0;
            }
            std::string first = cifjnl__disk_name(cur->defn.dskdsc[0]);
            std::snprintf(name, sizeof name, "%s", first.c_str());
            have = true;
        }
    }

    defn->nr_disks = 0;
    while (have && name[0] != '\0' && cifcomserv_latest_error_failed() == 0) {
        // The name must fit the definition's field: a longer one would be
        // cut into the name of another disk.
        if (std::strlen(name) >= sizeof defn->dskdsc[0].dde_disk_name) {
            (void)cif_signal(ZEB_STS_INVDEVNAM);
        } else if (!cifjnl__disk_name_ok(name) || zeb_sts_failed(jnl_good_disk(name))) {
            (void)cif_signal(ZEB_STS_ILLDEVTYP, {cifjnl__printable(name, std::strlen(name)).c_str()});
        } else if (defn->nr_disks >= JNL_MAX_DISKS) {
            (void)cif_signal(ZEB_STS_TOOMANDIS);
        } else {
            jnl_one_disk_description_t *dd = &defn->dskdsc[defn->nr_disks++];
            // Read here, while this disk is the command's current value: a
            // /BLOCKS typed after the disk belongs to it alone.
            const bool blocks = cifjnl__given("BLOCKS");
            const bool maximum = cifjnl__given("MAXIMUM_BLOCKS");
            uint32_t desired = blocks ? cifjnl__blocks("BLOCKS") : 0u;
            uint32_t max = maximum ? cifjnl__blocks("MAXIMUM_BLOCKS") : 0u;
            size_t len = std::strlen(name);
            dd->dde_disk_name_length = static_cast<uint32_t>(len);
            std::memcpy(dd->dde_disk_name, name, len);
            if (create != 0) {
                if (!maximum)
                    max = desired;
                if (maximum && desired != static_cast<uint32_t>(cifjnl__min_blocks) && max < desired)
                    (void)cif_signal(ZEB_STS_MAXTOOSMA);
                else if (max < desired)
                    max = desired;
                dd->dde_desi_nr_blox = desired;
                dd->dde_maxi_nr_blox = max;
                std::memcpy(dd->dde_file_name, name, len);
                dd->dde_file_name_length = static_cast<uint32_t>(len);
            } else {
                dd->dde_desi_nr_blox = desired;
                dd->dde_maxi_nr_blox = max;
                const std::string dir = cifjnl__disk_directory(name);
                bool matched = false;
                for (uint32_t i = 0; i < cur->defn.nr_disks && i < JNL_MAX_DISKS && !matched; i++) {
                    const jnl_one_disk_description_t &e = cur->defn.dskdsc[i];
                    const std::string existing = cifjnl__disk_name(e);
                    if (cur->directory[i].empty()) {
                        ZEB_TRACE(env_sbs_cif, "MODIFY JOURNAL: %s is no journal disk now, skipped", existing.c_str());
                        continue;
                    }
                    // The same disk typed as in the definition, or by
                    // another name of the same directory.
                    if (existing != name && (dir.empty() || cur->directory[i] != dir))
                        continue;
                    matched = true;
                    std::memcpy(dd->dde_file_name, e.dde_file_name, sizeof dd->dde_file_name);
                    dd->dde_file_name_length = e.dde_file_name_length;
                    uint32_t d = blocks ? desired : e.dde_desi_nr_blox;
                    uint32_t m = maximum ? max : e.dde_maxi_nr_blox;
                    if (blocks && !maximum && desired > e.dde_desi_nr_blox && m < d)
                        dd->dde_maxi_nr_blox = desired;
                    else if (m < d)
                        (void)cif_signal(ZEB_STS_MAXTOOSMA);
                }
            }
        }
        have = cifjnl__next_disk(&walk, name);
    }
    delete cur;
    return cifcomserv_latest_error_failed() == 0 ? 1 : 0;
}

namespace {

void create_journal_files(const jnl_all_disks_description_t *defn)
{
    zeb_status_t s = jnl_create_journal(defn);
    if (zeb_sts_same(s, ZEB_STS_EXCMAXSIZ)) {
        (void)cif_signal(s, {cifjnl__journal_limit});
        return;
    }
    if (zeb_sts_failed(s)) {
        (void)cif_signal(s);
        return;
    }
    for (uint32_t i = 0; i < defn->nr_disks && i < JNL_MAX_DISKS; i++)
        (void)cif_signal(ZEB_STS_JOURNALINI, {cifjnl__disk_name(defn->dskdsc[i]).c_str()});
}

} // namespace

/* ---- the workers -------------------------------------------------------- */

void cifjournal_create_journal(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    jnl_all_disks_description_t defn;
    if (got_journal_def_parameters(1, &defn) == 0)
        return;
    if (cli_present("SUPERSEDE")) {
        zeb_status_t s = jnl_delete_journal();
        if (zeb_sts_failed(s) && !zeb_sts_same(s, ZEB_STS_JOUNOTFOU))
            (void)cif_signal(s);
    }
    create_journal_files(&defn);
}

void cifjournal_delete_journal(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    zeb_status_t s = jnl_delete_journal();
    (void)cif_signal(zeb_sts_failed(s) ? s : ZEB_STS_JOUDELETE);
}

void cifjournal_modify_journal(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    jnl_all_disks_description_t defn;
    if (got_journal_def_parameters(0, &defn) == 0)
        return;
    zeb_status_t s = jnl_modify_journal(&defn);
    if (zeb_sts_same(s, ZEB_STS_EXCMAXSIZ))
        (void)cif_signal(s, {cifjnl__journal_limit});
    else
        (void)cif_signal(s);
}

namespace {

// "Journal configuration on node NODE at TIME".
std::string cifjnl__title(const char *what)
{
    char node[KNL_LOCK_RESOURCE_SIZE] = "";
    knl_lock_system_name(node, sizeof node);
    char group[ENV_PRM_VALUE_SIZE] = "";
    (void)env_get_group(group, sizeof group);
    std::string in_group = group[0] != '\0' ? std::string(" group \"") + group + "\"" : std::string();
    char when[64];
    tim_timblk_t now;
    (void)tim_get_current_time(&now);
    tim_timblk_to_string(now, when, sizeof when);
    char title[512];
    std::snprintf(title, sizeof title, "%s on node %s%s at %s", what, node, in_group.c_str(), when);
    return title;
}

bool cifjnl__html_wanted(void)
{
    if (cifactn_output_mode() == 2)
        return true;
    if (cdu_present("FORMAT") != CDU_STS_PRESENT)
        return false;
    char fmt[CDU_VALUE_SIZE];
    cifjnl__value_once("FORMAT", fmt);
    return fmt[0] == 'H' || fmt[0] == 'h';
}

std::string cifjnl__html_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The free space of the disk that holds the file.
std::string cifjnl__free_space(const std::string &file)
{
    knl_disk_space_t info;
    std::memset(&info, 0, sizeof info);
    knl_get_file_system_info(file.c_str(), &info);
    // A disk whose size cannot be read says so rather than dividing by 0.
    if (info.total_mb == 0)
        return "unknown";
    char text[64];
    if (info.free_mb >= 1)
        std::snprintf(text, sizeof text, "%u Mbyte (%u%%)", info.free_mb,
                      static_cast<unsigned>(static_cast<uint64_t>(info.free_mb) * 100u / info.total_mb));
    else
        std::snprintf(text, sizeof text, "%u Kbyte (%u%%)", info.free_rem_bytes / 1024u,
                      static_cast<unsigned>((static_cast<uint64_t>(info.free_rem_bytes) * 100u / 1048576u) /
                                            info.total_mb));
    return text;
}

// The part of a file name after its first ']' (the whole name without one).
std::string cifjnl__file_part(const std::string &file)
{
    size_t b = file.find(']');
    return b == std::string::npos ? file : file.substr(b + 1);
}

void cifshowjourn__show_disk(const jnl_all_disks_description_t &defn, uint32_t n, bool full, bool filenames)
{
    const jnl_one_disk_description_t &d = defn.dskdsc[n - 1];
    char index[16] = "";
    if (defn.nr_disks > 1)
        std::snprintf(index, sizeof index, "(%u)", n);
    const std::string disk = cifjnl__disk_name(d);
    write_string(6, "Disk", index, ":", "\t", disk.c_str(), "\t");
    write_string(1, "Blocks: ");
    write_number(static_cast<int32_t>(d.dde_desi_nr_blox), 8);
    if (full) {
        write_string(2, " ", "Allocated: ");
        write_number(static_cast<int32_t>(d.dde_alq_nr_blox), 8);
        write_string(2, " ", "Maximum: ");
        write_number(static_cast<int32_t>(d.dde_maxi_nr_blox), 8);
    }
    write_string(1, "\n");
    if (filenames) {
        const std::string file = cifjnl__file_part(cifjnl__file_name(d));
        write_string(6, "File", index, ":", "\t", file.c_str(), "\n");
    }
}

void cifshowjourn__show_disks_html(const jnl_all_disks_description_t &defn)
{
    static const char *const heads[][2] = {
        {"Device", "ZEB supports journal disk striping. This table contains a row for each device or partition so "
                   "employed."},
        {"Journal file name", "Journal file path name (most platforms)"},
        {"Initial size", "Initial journal size (512 byte blocks)"},
        {"Current size", "Current journal size (512 byte blocks)"},
        {"Maximum size", "Maximum size to which journal is permitted to grow (512 byte blocks)"},
        {"Free space", "Free space remaining on device or partition."},
    };
    write_string(1, "<TR>");
    for (const auto &h : heads)
        write_formatted("<TH TITLE=\"%s\">%s</TH>", h[1], h[0]);
    write_string(1, "</TR>\n");
    for (uint32_t i = 0; i < defn.nr_disks && i < JNL_MAX_DISKS; i++) {
        const jnl_one_disk_description_t &d = defn.dskdsc[i];
        const std::string file = cifjnl__file_name(d);
        write_formatted("<TR><TD>%s</TD><TD>%s</TD><TD>%u</TD><TD>%u</TD><TD>%u</TD><TD>%s</TD></TR>\n",
                        cifjnl__html_escape(cifjnl__disk_name(d)).c_str(), cifjnl__html_escape(file).c_str(),
                        d.dde_desi_nr_blox, d.dde_alq_nr_blox, d.dde_maxi_nr_blox,
                        cifjnl__html_escape(cifjnl__free_space(file)).c_str());
    }
}

} // namespace

void cifshowjourn_show_journal(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    const bool html = cifjnl__html_wanted();
    const bool full = cli_present("FULL") != 0;
    const bool filenames = cli_present("FILENAMES") != 0;
    jnl_all_disks_description_t defn;
    zeb_status_t s = jnl_get_journal_defn(nullptr, &defn);
    if (zeb_sts_failed(s)) {
        (void)cif_signal(s);
        return;
    }
    const std::string title = cifjnl__title("Journal configuration");
    if (html) {
        configure_output(1024, 8);
        write_formatted("<TABLE BORDER=1>\n<CAPTION>%s</CAPTION>\n", cifjnl__html_escape(title).c_str());
        cifshowjourn__show_disks_html(defn);
        write_string(1, "</TABLE>\n");
        return;
    }
    write_string(3, "\n", title.c_str(), ":-\n\n");
    for (uint32_t n = 1; n <= defn.nr_disks && n <= JNL_MAX_DISKS; n++)
        cifshowjourn__show_disk(defn, n, full, filenames);
    write_string(1, "\n");
}

void cifjournal_log_entry(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char entry[CDU_VALUE_SIZE];
    cifjnl__value_once("LOG_ENTRY", entry);
    // One line of the operator log, of at most 255 characters: a line end
    // or another control character would let the entry forge lines of its
    // own, so each is written as a blank.
    std::string text;
    for (size_t i = 0; entry[i] != '\0' && text.size() < cifjnl__log_entry_max; i++) {
        unsigned char c = static_cast<unsigned char>(entry[i]);
        text += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    (void)ERR_LOG(ZEB_STS_ZEBLOGENT, text.c_str());
}

/* ---- SET TRANSACTION ------------------------------------------------------ */

int cifjnl_match_name(const char *name, const char *pattern)
{
    if (name == nullptr || pattern == nullptr)
        return 0;
    char *n = utl_strdup_upper(name);
    char *p = utl_strdup_upper(pattern);
    int match = (n != nullptr && p != nullptr) ? (utl_str_match_wild(n, p) != 0 ? 1 : 0) : 0;
    utl_free(n);
    utl_free(p);
    return match;
}

namespace {

struct cifjnl__state_kw_t {
    const char *name;
    uint32_t value;
};
// The keywords of /STATE and of /NEW_STATE, in the order the command
// tables list them (an abbreviation means the first that it begins).
constexpr cifjnl__state_kw_t cifjnl__from_states[] = {
    {"SENDING", zeb_tx_jnl_sending}, {"VOTED", zeb_tx_jnl_voted},       {"COMMIT", zeb_tx_jnl_commit},
    {"EXCEPTION", zeb_tx_jnl_exception}, {"PRI_DONE", zeb_tx_jnl_pri_done}, {"DEFER", zeb_tx_jnl_deferred},
};
constexpr cifjnl__state_kw_t cifjnl__to_states[] = {
    {"COMMIT", zeb_tx_jnl_commit},       {"DONE", zeb_tx_jnl_done},
    {"ABORT", zeb_tx_jnl_abort},         {"EXCEPTION", zeb_tx_jnl_exception},
    {"PRI_DONE", zeb_tx_jnl_pri_done},   {"DEFER", zeb_tx_jnl_deferred},
};

template <size_t N> int32_t cifjnl__lookup_state(const char *text, const cifjnl__state_kw_t (&table)[N])
{
    size_t n = std::strlen(text);
    if (n == 0)
        return -1;
    for (const cifjnl__state_kw_t &k : table)
        if (std::strncmp(k.name, text, n) == 0)
            return static_cast<int32_t>(k.value);
    return -1;
}

// The value of a qualifier that must have one, upper-cased; false (VALREQ
// reported) when it is empty.
bool cifjnl__required_upcase(const char *label, char *buf)
{
    cifjnl__value_once(label, buf);
    for (char *p = buf; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    if (buf[0] == '\0') {
        (void)cif_signal(ZEB_STS_VALREQ);
        return false;
    }
    return true;
}

// The seconds since 1970 of /BEFORE or /SINCE; false (VALREQ reported)
// when the value is not a date-time.
bool cifjnl__seconds(const char *label, int32_t *secs)
{
    tim_timblk_t t;
    std::memset(&t, 0, sizeof t);
    if (zeb_sts_failed(cifcli_datetime(label, &t))) {
        (void)cif_signal(ZEB_STS_VALREQ);
        return false;
    }
    char rest[CDU_VALUE_SIZE];
    while (cdu_get_value(label, rest) != CDU_STS_ABSENT) {
    }
    *secs = static_cast<int32_t>(tim_timblk_secs(&t));
    return true;
}

// How long SET TRANSACTION waits for the ACP's answer: a change made on
// the journal file goes one record per timer event.
int32_t cifjnl__answer_wait_ms(void)
{
    return env_atoi_getenv("SET_TRANSACTION_WAIT", 120, 1, 3600) * 1000;
}

// A named transaction: the node's back-end information tells its facility
// and, when it has one participant, its partition.  What was typed must
// agree with what is found; what is found fills what was not typed.  False
// (reported) when the command cannot go on.
bool cifjnl__tx_location(const char *ids, char *facility, char *partition)
{
    static char found[4096];
    cifshow_get_tx_key_range(found, ids);
    if (cifcomserv_latest_error_failed() != 0)
        return false; // the look-up's own failure (no node running, say)
    const char *fac = found;
    const char *prt = found + 2048;
    if (fac[0] == '\0') {
        (void)cif_signal(ZEB_STS_TXNOTFOUND);
        return false;
    }
    if (prt[0] == '\0') {
        // Several participants: the partition must be typed.
        if (partition[0] == '\0') {
            (void)cif_signal(ZEB_STS_MLTPRTTX);
            return false;
        }
        std::snprintf(facility, CDU_VALUE_SIZE, "%.*s", (int)(CDU_VALUE_SIZE - 1), fac);
        return true;
    }
    if (facility[0] != '\0' && strcasecmp(facility, fac) != 0) {
        (void)cif_signal(ZEB_STS_INVALIDFACILITY);
        return false;
    }
    if (partition[0] != '\0' && strcasecmp(partition, prt) != 0) {
        (void)cif_signal(ZEB_STS_NOSUCHPRTN);
        return false;
    }
    std::snprintf(facility, CDU_VALUE_SIZE, "%.*s", (int)(CDU_VALUE_SIZE - 1), fac);
    std::snprintf(partition, CDU_VALUE_SIZE, "%.*s", (int)(CDU_VALUE_SIZE - 1), prt);
    return true;
}

// What the answer of one SET TRANSACTION is reported with.
struct cifjnl__settx_t {
    char facility[cifjnl__facility_max + 1];
    char partition[cifjnl__partition_max + 1];
    int32_t wait_ms;
    bool answered;
};

// The answer is one closed message: {status, 0, number changed}; nothing
// else belongs on the channel.
int cifjnl__settx_message(void *ctx, const zeb_msgsb_t *sb, const char *data, uint32_t len)
{
    auto *c = static_cast<cifjnl__settx_t *>(ctx);
    if (sb->msgtype != zeb_mt_closed)
        return 0;
    uint32_t words[3] = {0, 0, 0};
    std::memcpy(words, data, len < sizeof words ? len : sizeof words);
    const zeb_status_t answer = static_cast<zeb_status_t>(words[0]);
    if (zeb_sts_same(answer, ZEB_STS_SETTRANDONE))
        (void)cif_signal(answer, {static_cast<int32_t>(words[2]), c->partition[0] != '\0' ? c->partition : "*",
                                  c->facility[0] != '\0' ? c->facility : "*"});
    else
        (void)cif_signal(answer);
    c->answered = true;
    return 1;
}

void cifjnl__settx_end(void *ctx, zeb_status_t status, int gone)
{
    auto *c = static_cast<cifjnl__settx_t *>(ctx);
    if (gone == 0 && !c->answered) {
        if (zeb_sts_same(status, ZEB_STS_TIMOUT))
            write_formatted("SET TRANSACTION: the ACP did not answer within %d seconds\n", (int)(c->wait_ms / 1000));
        (void)cif_signal(zeb_sts_failed(status) ? status : ZEB_STS_NFW);
    }
    RDM_FREE(env_sbs_cif, c);
}

// Sends the request; the ACP's answer is reported when it comes, and the
// command server serves other commands meanwhile.
void cifjnl__send_settx(const zeb_set_item_t *sel, const zeb_set_item_t *set, const char *facility,
                        const char *partition)
{
    auto *c = static_cast<cifjnl__settx_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifjnl__settx_t)));
    if (c == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    std::snprintf(c->facility, sizeof c->facility, "%s", facility);
    std::snprintf(c->partition, sizeof c->partition, "%s", partition);
    c->wait_ms = cifjnl__answer_wait_ms();
    zeb_channel_t ch = 0;
    zeb_status_t s = zeb_set_info(&ch, 0, 0, ZEB_TRANSACTION_OBJECT, sel, set);
    if (zeb_sts_failed(s)) {
        RDM_FREE(env_sbs_cif, c);
        (void)cif_signal(s);
        return;
    }
    static const cifhold_ops_t ops = {cifjnl__settx_message, cifjnl__settx_end};
    cifhold_wait(ch, c->wait_ms, &ops, c);
}

} // namespace

void cifjnl_set_transaction(void)
{
    cif_set_latest_status(ZEB_STS_OK);

    // Every TRANSACTION_ID value, joined by commas ("*": all of them).
    std::string ids;
    char value[CDU_VALUE_SIZE];
    if (cdu_present("TRANSACTION_ID") == CDU_STS_PRESENT || cdu_present("TRANSACTION_ID") == CDU_STS_DEFAULTED) {
        while (cdu_get_value("TRANSACTION_ID", value) != CDU_STS_ABSENT) {
            if (!ids.empty())
                ids += ",";
            ids += value;
        }
    }
    if (ids.empty())
        ids.push_back('*');
    if (ids.size() > cifjnl__tid_text_max) {
        (void)cif_signal(ZEB_STS_INVSELITM);
        return;
    }

    int32_t state = cifjnl__no_state;
    int32_t new_state = cifjnl__no_state;
    char text[CDU_VALUE_SIZE];
    if (cdu_present("STATE") == CDU_STS_PRESENT) {
        if (!cifjnl__required_upcase("STATE", text))
            return;
        state = cifjnl__lookup_state(text, cifjnl__from_states);
    }
    if (cdu_present("NEW_STATE") == CDU_STS_PRESENT) {
        if (!cifjnl__required_upcase("NEW_STATE", text))
            return;
        new_state = cifjnl__lookup_state(text, cifjnl__to_states);
    }
    if (state < 0 || new_state < 0) {
        (void)cif_signal(ZEB_STS_VALREQ);
        return;
    }

    char facility[CDU_VALUE_SIZE] = "";
    char partition[CDU_VALUE_SIZE] = "";
    const bool typed_facility = cdu_present("FACILITY") == CDU_STS_PRESENT;
    const bool typed_partition = cdu_present("PARTITION") == CDU_STS_PRESENT;
    if (ids[0] == '*') {
        if (cifjnl__given("FACILITY"))
            cifjnl__value_once("FACILITY", facility);
        if (typed_partition)
            cifjnl__value_once("PARTITION", partition);
        if (partition[0] == '\0') {
            (void)cif_signal(ZEB_STS_VALREQ);
            return;
        }
    } else {
        if (typed_facility)
            cifjnl__value_once("FACILITY", facility);
        if (typed_partition)
            cifjnl__value_once("PARTITION", partition);
        if ((state == zeb_tx_jnl_pri_done || state == zeb_tx_jnl_deferred) &&
            (facility[0] == '\0' || partition[0] == '\0')) {
            (void)cif_signal(ZEB_STS_FACPRTREQ);
            return;
        }
        if (state != zeb_tx_jnl_pri_done && state != zeb_tx_jnl_deferred &&
            !cifjnl__tx_location(ids.c_str(), facility, partition))
            return;
    }
    if (std::strlen(facility) > cifjnl__facility_max) {
        (void)cif_signal(ZEB_STS_FACNAMLONG);
        return;
    }
    if (std::strlen(partition) > cifjnl__partition_max) {
        (void)cif_signal(ZEB_STS_PARTNAMELONG);
        return;
    }

    char user[CDU_VALUE_SIZE] = "";
    const bool by_user = cdu_present("USER") == CDU_STS_PRESENT;
    if (by_user) {
        cifjnl__value_once("USER", user);
        if (user[0] == '\0') {
            (void)cif_signal(ZEB_STS_VALREQ);
            return;
        }
        if (std::strlen(user) > cifjnl__user_max) {
            (void)cif_signal(ZEB_STS_INVSELITM);
            return;
        }
    }
    int32_t before = 0, since = 0;
    const bool by_before = cdu_present("BEFORE") == CDU_STS_PRESENT;
    const bool by_since = cdu_present("SINCE") == CDU_STS_PRESENT;
    if (by_before && !cifjnl__seconds("BEFORE", &before))
        return;
    if (by_since && !cifjnl__seconds("SINCE", &since))
        return;
    int32_t confirm = cdu_present("CONFIRM") == CDU_STS_PRESENT ? 1 : 0;

    zeb_set_item_t sel[9];
    size_t n = 0;
    sel[n++] = {156, ids.c_str()};
    if (facility[0] != '\0')
        sel[n++] = {21, facility};
    if (partition[0] != '\0')
        sel[n++] = {51, partition};
    sel[n++] = {154, &state};
    if (by_user)
        sel[n++] = {158, user};
    if (by_before)
        sel[n++] = {152, &before};
    if (by_since)
        sel[n++] = {153, &since};
    sel[n++] = {ZEB_SET_ITEM_END, nullptr};
    const zeb_set_item_t set[3] = {{154, &new_state}, {221, &confirm}, {ZEB_SET_ITEM_END, nullptr}};
    cifjnl__send_settx(sel, set, facility, partition);
}

/* ---- verb routines --------------------------------------------------------- */

zeb_status_t cifverb_create_journal(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifjournal_create_journal, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_delete_journal(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifjournal_delete_journal, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_modify_journal(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, cifjournal_modify_journal, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_show_journal(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifshowjourn_show_journal, CIF_MODE_LOCKED, 1));
    return cif_latest_status();
}

zeb_status_t cifverb_log(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifjournal_log_entry, CIF_MODE_LOCKED, 1));
    return cif_latest_status();
}

zeb_status_t cifverb_set_transaction(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifjnl_set_transaction, CIF_MODE_LOCKED, 0));
    return cif_latest_status();
}
