/* The test, diagnostic and log-conversion commands: _FORMAT TIME, _TEST
   MESSAGE, _TEST OBJECT, _TEST WILDSTR, _TEST HTML, _TEST CONNECTION,
   _DIAGNOSTIC and CONVERT LOGFILE.  None of them changes the system, so
   none is written to the operator log.  (Owner of this file: the commands
   listed; see cif/README.md, "Test and diagnostic commands".) */
#include "cif/cif_diag.h"

#include "cif/cdu.h"
#include "cif/cif_command.h"
#include "cif/cif_lnk.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "crm/crm.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "knl/knl_user.h"
#include "mgmt/cif_show_dump.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "runtime/err.h"
#include "runtime/utl.h"
#include "zeb/zeb.h"

#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- shared -----------------------------------------------------------------------

// Whether a development command may run here.  The node's UNSUPPORTED
// mode, set by an operator, always allows it; the /UNSUPPORTED qualifier
// only when an operator typed the command at this node's command line:
// never for a web page (the command-line program runs it for the page in
// HTML mode) nor for another node.
bool ciftest__unsupported_allowed(void)
{
    if (cifutil_unsupported_mode() != 0)
        return true;
    if (cifactn_output_mode() == 2)
        return false;
    return ciflink_unsupported_allowed("UNSUPPORTED") != 0;
}

zeb_status_t ciftest__verb(uint32_t place, cif_worker_t worker)
{
    // Nothing here changes the system: never written to the operator log.
    cif_set_latest_status(perform_in(place, worker, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}

std::string ciftest__value(const char *label)
{
    char value[CDU_VALUE_SIZE] = "";
    zeb_status_t s = cdu_get_value(label, value);
    // Read the rest of a list, so that the next reader starts anew.
    if (s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED) {
        char rest[CDU_VALUE_SIZE];
        while (cdu_get_value(label, rest) != CDU_STS_ABSENT) {
        }
    }
    return s == CDU_STS_ABSENT || s == CDU_STS_NEGATED ? std::string() : std::string(value);
}

bool ciftest__given(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

// ---- _FORMAT TIME -----------------------------------------------------------------

void ciftest__time_error(int error)
{
    write_formatted("gmtime()/localtime() not available - error %d (%s)\n", error, std::strerror(error));
}

} // namespace

void ciftest_format_time(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    std::string text = ciftest__value("TIME");
    char *end = nullptr;
    errno = 0;
    long long secs = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0) {
        write_formatted("Time must be a decimal number of seconds since 1970, not \"%.64s\"\n", text.c_str());
        (void)cif_signal(ZEB_STS_IVQUAL);
        return;
    }
    auto t = static_cast<time_t>(secs);
    struct tm tm{};
    bool ok = false;
    if (ciftest__given("UTC")) {
        ok = gmtime_r(&t, &tm) != nullptr;
        if (!ok) {
            int error = errno;
            const char *diff = std::getenv("SYS$TIMEZONE_DIFFERENTIAL");
            if (diff == nullptr) {
                ciftest__time_error(error);
                return;
            }
            t -= static_cast<time_t>(std::strtoll(diff, nullptr, 10));
            ok = localtime_r(&t, &tm) != nullptr;
        }
    } else {
        ok = localtime_r(&t, &tm) != nullptr;
    }
    char buf[64];
    if (!ok || asctime_r(&tm, buf) == nullptr) {
        ciftest__time_error(errno != 0 ? errno : EOVERFLOW);
        return;
    }
    write_string(1, buf);
}

// ---- _TEST MESSAGE ----------------------------------------------------------------

void ciftest_test_message(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    // The command interface's own messages, registered once they are
    // needed.
    if (err_registered_messages(env_sbs_cif).items == nullptr)
        (void)err_register_builtin_messages(env_sbs_cif);
    for (zeb_status_t s : {CIF_STS_SUCCESS, CIF_STS_INFORMATIONAL, CIF_STS_WARNING, CIF_STS_ERROR, CIF_STS_FATAL}) {
        char line[CIFOUTP_MESSAGE_SIZE];
        (void)err_format_message(line, sizeof line, s);
        write_formatted("%s\n", line);
    }
    for (int range : {0, 10000})
        for (int n = range; n < range + 100; n++) {
            char text[256];
            // The GNU form returns the text, maybe not in text.
            const char *msg = strerror_r(n, text, sizeof text);
            write_formatted("%d: %s\n", n, msg != nullptr ? msg : "");
        }
}

// ---- _TEST OBJECT -----------------------------------------------------------------

namespace {

// The completion event of the objects' listeners (cif_create_event).
constexpr uint32_t ciftest__create_event = 7;

// Whether a live process of the node publishes the object now.  Creating
// it here would publish this program's port in its place: the ACP's
// object would no longer be found by the other nodes (and, once this
// program ended, by nobody).
bool ciftest__object_in_use(const char *name, uint32_t *pid)
{
    char value[ENV_PRM_VALUE_SIZE] = "";
    *pid = 0;
    if (!zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, name, value, sizeof value)) || value[0] == '\0')
        return false;
    uint16_t port = 0;
    if (!zeb_sts_ok(knl_link_parse_object_param(value, &port, pid)))
        return false;
    return *pid != 0 && knl_pid_exists(*pid) != 0;
}

} // namespace

void ciftest_test_object(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (!ciftest__unsupported_allowed()) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    // The command server's object, "ZEB$" and the user's name, and the
    // ACP's, named after the group.
    char user[64] = "";
    knl_get_my_username(user, sizeof user);
    std::string csv_object = std::string("ZEB$") + user;
    if (csv_object.size() > 32)
        csv_object.resize(32);
    const char *group = cifutil_get_group();
    std::string acp_object = group != nullptr && group[0] != '\0' ? group : "#11";
    struct object_t {
        const std::string *name;
        const char *label;
    };
    const object_t objects[] = {{&csv_object, "Command server object"}, {&acp_object, "ACP object"}};
    std::vector<std::string> created;
    for (const object_t &o : objects) {
        uint32_t pid = 0;
        if (ciftest__object_in_use(o.name->c_str(), &pid)) {
            write_formatted("%s %s is in use by process %u: not created\n", o.label, o.name->c_str(), pid);
            continue;
        }
        zeb_status_t s = knl_net_create_object(o.name->c_str(), ciftest__create_event, env_sbs_cif, nullptr);
        if (!zeb_sts_ok(s)) {
            write_formatted("%s\n", o.label);
            (void)cif_signal(s);
            break;
        }
        write_formatted("%s %s created\n", o.label, o.name->c_str());
        created.push_back(*o.name);
    }
    // This program does not serve them: they go again, and with them what
    // they published.
    for (const std::string &name : created)
        knl_net_delete_object(name.c_str(), ciftest__create_event, env_sbs_cif, nullptr);
}

// ---- _TEST WILDSTR ----------------------------------------------------------------

namespace {

// A random string for the matcher's timing: length below 99, characters
// 32..111 without '*', then no star, one, or up to 11 at random places.
std::string ciftest__random_pattern(std::mt19937 &rng, int stars)
{
    std::string s;
    size_t len = rng() % 99;
    if (stars != 0 && len == 0)
        len = 1;
    for (size_t i = 0; i < len; i++) {
        char c = static_cast<char>(32 + rng() % 80);
        s += c == '*' ? 'c' : c;
    }
    int n = stars == 0 ? 0 : stars == 1 ? 1 : static_cast<int>(rng() % 12);
    for (int i = 0; i < n && !s.empty(); i++)
        s[rng() % s.size()] = '*';
    return s;
}

// The names of a directory, sorted.
std::vector<std::string> ciftest__names(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return v;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            v.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

void ciftest_test_wildstr(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (!ciftest__unsupported_allowed()) {
        write_string(1, "\nThis command is available only in UNSUPPORTED mode.\n");
        return;
    }
    std::string pattern = ciftest__value("PATTERN");
    if (ciftest__given("DIRECTORY")) {
        std::string dir = ciftest__value("DIRECTORY");
        // The system's own filter is glob(3) on the directory and the
        // pattern, and the whole listing is read here: neither is ever
        // handed to a shell, so nothing typed can form a command.
        std::vector<std::string> all = ciftest__names(dir);
        std::vector<std::string> sys;
        std::string where = dir + "/" + pattern;
        glob_t g{};
        if (glob(where.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; i++) {
                const char *base = std::strrchr(g.gl_pathv[i], '/');
                sys.emplace_back(base != nullptr ? base + 1 : g.gl_pathv[i]);
            }
        }
        globfree(&g);
        std::sort(sys.begin(), sys.end());
        std::vector<std::string> local;
        for (const std::string &n : all)
            if (utl_str_match_wild(n.c_str(), pattern.c_str()) != 0)
                local.push_back(n);
        write_formatted("%-40s %s\n", "SYSTEM FILTER", "LOCAL FILTER");
        write_formatted("%-40s %s\n", std::string(13, '-').c_str(), std::string(12, '-').c_str());
        size_t rows = std::max(sys.size(), local.size());
        for (size_t i = 0; i < rows; i++)
            write_formatted("%-43s%s\n", i < sys.size() ? sys[i].c_str() : "",
                            i < local.size() ? local[i].c_str() : "");
        return;
    }
    if (ciftest__given("STRINGS")) {
        char value[CDU_VALUE_SIZE];
        while (cdu_get_value("STRINGS", value) != CDU_STS_ABSENT)
            write_formatted("\n%s %s", value, utl_str_match_wild(value, pattern.c_str()) != 0 ? "MATCH" : "NO");
        write_newline();
        return;
    }
    if (ciftest__given("STATISTICS")) {
        std::string kind = ciftest__value("STATISTICS");
        char first = kind.empty() ? 'M' : static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
        std::mt19937 rng(static_cast<uint32_t>(std::time(nullptr)));
        int stars = first == 'N' ? 0 : first == 'O' ? 1 : 2;
        std::string text = ciftest__random_pattern(rng, 0);
        std::string pat = ciftest__random_pattern(rng, stars);
        int rounds = stars == 2 ? 200 : 100000;
        write_string(1, stars == 0   ? "\nRunning utl_str_match_wild 100,000 times with no stars.\n"
                        : stars == 1 ? "\nRunning utl_str_match_wild 100,000 times with one star.\n"
                                     : "\nRunning utl_str_match_wild 200 times with many stars.\n");
        volatile int sink = 0;
        for (int i = 0; i < rounds; i++)
            sink = sink + utl_str_match_wild(text.c_str(), pat.c_str());
        (void)sink;
    }
}

// ---- _TEST HTML (command server) ------------------------------------------------

void ciftest_test_html(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (!ciftest__unsupported_allowed()) {
        write_string(1, "This command is only available in UNSUPPORTED mode\n");
        return;
    }
    if (!ciftest__given("FORMAT")) {
        write_string(1, "This command only works with /FORMAT=HTML\n");
        return;
    }
    if (!ciftest__given("SIZE")) {
        write_string(1, "This command requires the /SIZE qualifier.\n");
        write_string(1, "The /SIZE qualifier specifies the size, in bytes, of\nthe HTML to be sent.\n");
        return;
    }
    std::string text = ciftest__value("SIZE");
    long long size = 64000;
    if (!text.empty()) {
        char *end = nullptr;
        size = std::strtoll(text.c_str(), &end, 10);
        if (end == nullptr || *end != '\0' || size < 1 || size > 9000000) {
            write_formatted("/SIZE must be a number from 1 to 9000000, not \"%.32s\"\n", text.c_str());
            (void)cif_signal(ZEB_STS_IVQUAL);
            return;
        }
    }
    long long sent = 0;
    char line[128];
    while (sent < size) {
        int n = std::snprintf(line, sizeof line, "%lld BYTES SENT: %s<BR>\n", sent, "HTML NOT YET FINISHED");
        write_string(1, line);
        sent += n;
    }
    write_formatted("%lld BYTES SENT: %s<BR>\n", sent, "HTML DONE. IF YOU CAN SEE THIS LINE, THERE WAS NO HANG.");
}

// ---- _TEST CONNECTION -------------------------------------------------------------

namespace {

// The timer subsystem's spare events, on which the soak's completions
// arrive: connect done, close done.
constexpr uint32_t ciftest__k_event_1 = 10;
constexpr uint32_t ciftest__k_event_2 = 11;

struct ciftest_conn_state_t {
    int32_t connect_ok;
    int32_t connect_fail;
    int32_t close_ok;
    int32_t close_fail;
    long tries_left;
    uint32_t progress;
    int32_t transport; // 1 Ulvorn, 2 TCP
    char node[128];
    char object[128];
};

ciftest_conn_state_t ciftest__conn;
// The connect data: 12 zero bytes, which must stay until the completion.
const uint8_t ciftest__connect_data[12] = {};

bool ciftest__evtblk(const void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (data == nullptr || len != sizeof *b)
        return false;
    std::memcpy(b, data, sizeof *b);
    return true;
}

void ciftest__cb_close_done(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b{};
    zeb_status_t status = ciftest__evtblk(data, len, &b) ? b.status : ZEB_STS_OK;
    if (!zeb_sts_ok(status)) {
        write_formatted("Bad close status: %d\n\n", static_cast<int>(status));
        ciftest__conn.close_fail++;
    } else {
        ciftest__conn.close_ok++;
    }
    if (ciftest__conn.tries_left <= 0) {
        evt_stop_dispatch();
        return;
    }
    ciftest__conn.tries_left--;
    (void)knl_net_connect(ciftest__conn.transport, ciftest__conn.node, ciftest__conn.object, ciftest__connect_data,
                          static_cast<int32_t>(sizeof ciftest__connect_data), ciftest__k_event_1, env_sbs_tim,
                          nullptr, nullptr);
}

void ciftest__cb_connect_done(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    if (++ciftest__conn.progress % 100 == 0)
        write_formatted("Progress: %u\n", ciftest__conn.progress);
    knl_net_evtblk_t b{};
    if (!ciftest__evtblk(data, len, &b) || !zeb_sts_ok(b.status)) {
        ciftest__conn.connect_fail++;
        // On as after a close that went well.
        ciftest__cb_close_done(sbs, evtcod, nullptr, 0);
        return;
    }
    ciftest__conn.connect_ok++;
    knl_net_close_link(b.knlhdl.io_han, b.knlhdl.magic, ciftest__k_event_2, env_sbs_tim, nullptr);
}

std::string ciftest__now_text(void)
{
    time_t now = std::time(nullptr);
    struct tm tm{};
    char when[64] = "\n";
    if (localtime_r(&now, &tm) != nullptr)
        (void)asctime_r(&tm, when);
    return when;
}

} // namespace

void ciftest_test_connection(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (!ciftest__unsupported_allowed())
        return;
    const char *usage = "Usage: _test connect <node> <transport> <try count>\n";
    std::string node = ciftest__value("NODE_NAME");
    std::string proto = ciftest__value("PROTOCOL");
    std::string tries_text = ciftest__value("TRY_COUNT");
    if (node.empty()) {
        write_string(1, usage);
        return;
    }
    char p = proto.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(proto[0])));
    int32_t transport = p == 'T' ? 2 : p == 'Z' || p == 'D' ? 1 : 0;
    if (transport == 0) {
        write_string(2, "Unrecognised transport\n", usage);
        return;
    }
    long tries = tries_text.empty() ? 1 : std::strtol(tries_text.c_str(), nullptr, 10);
    if (tries <= 0) {
        write_string(1, usage);
        return;
    }
    ciftest_conn_state_t &c = ciftest__conn;
    c = ciftest_conn_state_t{};
    // The start counts as a close that went well.
    c.close_ok = -1;
    c.tries_left = tries;
    c.transport = transport;
    std::snprintf(c.node, sizeof c.node, "%s", node.c_str());
    const char *group = cifutil_get_group();
    std::snprintf(c.object, sizeof c.object, "%s", group != nullptr && group[0] != '\0' ? group : "#11");
    write_formatted("\nConnection soak test \n\nTo node      : %s\nGroup        : %s\nStarted at   : %sTry "
                    "count    : %ld\n\n",
                    c.node, c.object, ciftest__now_text().c_str(), tries);
    evt_listen_ex(env_sbs_tim, ciftest__k_event_1, ciftest__cb_connect_done, "env_sbs_tim K_EVENT_1");
    evt_listen_ex(env_sbs_tim, ciftest__k_event_2, ciftest__cb_close_done, "env_sbs_tim K_EVENT_2");
    ciftest__cb_close_done(env_sbs_tim, ciftest__k_event_2, nullptr, 0);
    // Ends with the stop of the last close's handler.
    (void)env_main_loop();
    write_formatted("\nConnect OK   : %d\nConnect fail : %d\nClose OK     : %d\nClose fail   : %d\nEnded at     : %s\n",
                    c.connect_ok, c.connect_fail, c.close_ok, c.close_fail, ciftest__now_text().c_str());
}

// ---- _DIAGNOSTIC ------------------------------------------------------------------

namespace {

// The first four characters of a keyword, upper-cased.
std::string ciftest__keyword4(const std::string &s)
{
    std::string k = s.substr(0, 4);
    for (char &c : k)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
}

} // namespace

namespace {

void ciftest__write_line(const char *text, void *)
{
    write_string(1, text);
}

// The command interface's own self-test in the ACP: the SHOW engine's
// object dump of the default facility's block, into the operator log.
// (No key-range block is made for it: one made here would join the
// running engine's key ranges, and start a journal scan, for a range
// that nobody serves.)
uint32_t ciftest__self_test(void)
{
    const char *name = "ZEB$DEFAULT_FACILITY";
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(name);
    if (p_fdb == nullptr) {
        write_string(3, "No such facility: ", name, ", unable to test.\n");
        return 1;
    }
    write_string(1, "CIF\n  Testing interface cifshow_DumpObject()\n");
    if (!zeb_sts_ok(cifshow_DumpObject(ncf_dt_fdb, p_fdb, nullptr))) {
        write_string(1, "  The dump of the FDB failed\n");
        return 1;
    }
    write_string(1, "  Check in the ZEB log file for a formatted dump of the FDB.\n");
    return 0;
}

// A readiness slot of a local-message link as it was registered.
struct ciftest__slot_t {
    int32_t slot;
    uint32_t sbs;
    uint32_t evtcod;
    uint64_t uhdl;
};

// A handle of the local-message layer: an open socket whose slots post
// the layer's own events.
bool ciftest__ipc_handle(const IO_HANDLE *io, std::vector<ciftest__slot_t> *slots)
{
    if (io->sd < 0 || io->vsocket == nullptr)
        return false;
    bool ipc = false;
    for (int32_t i = 0; i < io->vsocket->count && i < KNL_IO_NSLOTS; i++) {
        const knl_vslot_t *v = io->vsocket->slotp[i];
        if (v == nullptr || v->sbs == KNL_IO_NO_SBS || knl_io_slot_registered(io, i) == 0)
            continue;
        if (v->sbs == env_sbs_knl && (v->evtcod == KNL_IPC_RRDY || v->evtcod == KNL_IPC_WRDY || v->evtcod == KNL_IPC_CLOSE))
            ipc = true;
        slots->push_back({i, v->sbs, v->evtcod, v->uhdl});
    }
    return ipc;
}

// REGISTERED, UNREGISTER and REREGISTER: every local-message link of this
// process is listed; the one whose port is `port` is taken out of the
// readiness wait (UNREGISTER), or taken out and registered again as it
// was (REREGISTER).  A link here is named by its partner's process id,
// which is what our local transport uses for a port.
void ciftest__diagnostic_unregister(const std::string &what, long port)
{
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io)) {
        std::vector<ciftest__slot_t> slots;
        if (!ciftest__ipc_handle(io, &slots))
            continue;
        const int link_port = io->con_pid;
        if (link_port != port || what == "REGI") {
            write_formatted("is registered  sock=%lld port=%d\n", static_cast<long long>(io->sd), link_port);
            continue;
        }
        write_formatted("%s sock=%lld port=%d\n", what == "UNRE" ? "un-registering" : "re-registering",
                        static_cast<long long>(io->sd), link_port);
        (void)knl_io_unregister_handle(io, KNL_IO_ALL);
        if (what != "RERE")
            continue;
        for (const ciftest__slot_t &v : slots) {
            zeb_status_t s = knl_io_register_handle(io, v.uhdl, v.sbs, v.evtcod, v.slot);
            if (!zeb_sts_ok(s))
                (void)cif_signal(s);
        }
    }
}

} // namespace

void ciftest_diagnostic(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (!ciftest__unsupported_allowed()) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    std::string what = ciftest__keyword4(ciftest__value("WHAT"));
    std::string arg = ciftest__value("ARGUMENT");
    long number = std::strtol(arg.c_str(), nullptr, 0);
    uint32_t role = env_get_process_role();
    if (what == "ERRN") {
        char text[256];
        const char *msg = strerror_r(static_cast<int>(number), text, sizeof text);
        write_formatted("%s\n", msg != nullptr ? msg : "");
    } else if (what == "INTE") {
        uint32_t failures = 0;
        if (role == env_role_acp) {
            failures += crm_test_ncf_interfaces_to(ciftest__write_line, nullptr);
            failures += quo_test(ciftest__write_line, nullptr);
            failures += ciftest__self_test();
        } else if (role == env_role_cli) {
            // The timer's self-test runs a 10-second timer through the
            // main loop; it writes its own lines.
            int n = tim_test();
            failures += n > 0 ? static_cast<uint32_t>(n) : 0u;
        }
        write_formatted("\nTest fail count: %u\n", failures);
    } else if (what == "PROC") {
        // Reads its argument; the default-protection step does nothing.
        (void)number;
    } else if (what == "REGI" || what == "UNRE" || what == "RERE") {
        ciftest__diagnostic_unregister(what, number);
    }
}

// ---- CONVERT LOGFILE --------------------------------------------------------------

namespace {

constexpr size_t ciftest__line_max = 2047;
constexpr size_t ciftest__text_max = 2047;

struct ciftest_log_entry_t {
    uint32_t nmessages;
    std::string ProcessType;
    std::string ProcessID;
    std::string NodeName;
    std::string DateString;
    std::string MessageID;
    std::string MessageSeverity;
    std::string MessageText;
    std::string TimeStamp;
    bool truncated;
};

// Entry numbers go on across conversions in one process.
unsigned long ciftest__aid = 0;

// The text made fit for an XML element: the five markup characters as
// entities, control characters other than tab as '.', and bytes that do
// not form UTF-8 as '?', so that the document is well-formed whatever the
// log holds.
std::string ciftest__xml(const std::string &s)
{
    std::string out;
    out.reserve(s.size() + 16);
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c < 0x20 && c != '\t' && c != '\n' ? '.' : static_cast<char>(c); break;
            }
            i++;
            continue;
        }
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++)
            ok = (p[i + k] & 0xC0) == 0x80;
        // No overlong three-byte forms, no surrogates, nothing above U+10FFFF.
        if (ok && len == 3)
            ok = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
        if (ok && len == 4)
            ok = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
        if (!ok) {
            out += '?';
            i++;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

// A diagnostic of the conversion: as an XML comment, so that the document
// stays well-formed ("--" may not appear in one).
void ciftest__note(const std::string &text)
{
    std::string t = ciftest__xml(text);
    for (size_t at; (at = t.find("--")) != std::string::npos;)
        t.replace(at, 2, "- ");
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    write_string(3, "<!-- ", t.c_str(), " -->\n");
}

void ciftest__bad(const std::string &text)
{
    ciftest__note(text);
    cif_set_latest_status(ZEB_STS_INVFILNAM);
}

int ciftest__process_kind(const std::string &line)
{
    if (line.find("(r  )") != std::string::npos)
        return 1;
    if (line.find("( c )") != std::string::npos)
        return 2;
    if (line.find("(  a)") != std::string::npos)
        return 3;
    return 0;
}

const char *ciftest__process_type(int kind)
{
    static const char *const names[] = {"App", "CLI", "CSV", "ACP", "Dae"};
    return kind >= 0 && kind <= 4 ? names[kind] : "???";
}

// A decimal number of a log line (0 when there is none).
int ciftest__int(const std::string &s)
{
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

std::vector<std::string> ciftest__tokens(const std::string &s)
{
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t')
            i++;
        if (i > b)
            v.push_back(s.substr(b, i - b));
    }
    return v;
}

// The month's index 0..11 from the locale's abbreviations, or -1.
int ciftest__month(const std::string &name)
{
    static char months[12][32];
    static bool filled = false;
    if (!filled) {
        for (int m = 0; m < 12; m++) {
            struct tm tm{};
            tm.tm_mon = m;
            if (std::strftime(months[m], sizeof months[m], "%b", &tm) == 0)
                months[m][0] = '\0';
        }
        filled = true;
    }
    for (int m = 0; m < 12; m++)
        if (months[m][0] != '\0' && name == months[m])
            return m;
    return -1;
}

void ciftest__write_entry(const ciftest_log_entry_t &e)
{
    struct field_t {
        const char *tag;
        const std::string *value;
    };
    write_string(1, "<Entry>\n");
    write_formatted("<AID>%lu</AID>\n", ciftest__aid++);
    const field_t fields[] = {{"DateString", &e.DateString},   {"TimeStamp", &e.TimeStamp},
                              {"ProcessType", &e.ProcessType}, {"NodeName", &e.NodeName},
                              {"ProcessID", &e.ProcessID},     {"MessageID", &e.MessageID},
                              {"MessageSeverity", &e.MessageSeverity}, {"MessageText", &e.MessageText}};
    for (const field_t &f : fields) {
        std::string v = ciftest__xml(*f.value);
        write_string(7, "<", f.tag, ">", v.c_str(), "</", f.tag, ">\n");
    }
    write_string(1, "</Entry>\n");
}

// An entry header: " (  a) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:34.123 2026 N 4711".
bool ciftest__parse_header(const std::string &line, ciftest_log_entry_t &e)
{
    e = ciftest_log_entry_t{};
    e.ProcessType = ciftest__process_type(ciftest__process_kind(line));
    size_t comma = line.find(',');
    if (comma == std::string::npos) {
        ciftest__note("Could not locate date in '" + line + "'");
        return false;
    }
    std::string rest = comma + 2 <= line.size() ? line.substr(comma + 2) : std::string();
    if (rest.size() < 24) {
        ciftest__bad("getLogFilEnt - bad string length");
        return false;
    }
    std::vector<std::string> t = ciftest__tokens(rest);
    if (t.size() != 7) {
        ciftest__bad("getLogFilEnt - bad token count");
        return false;
    }
    // weekday, month, day, time, year: the date as the log wrote it.
    e.DateString = t[0] + " " + t[1] + " " + t[2] + " " + t[3] + " " + t[4];
    e.NodeName = t[5].substr(0, 127);
    e.ProcessID = t[6].substr(0, 31);
    struct tm tm{};
    int month = ciftest__month(t[1]);
    if (month < 0) {
        ciftest__bad("Failed to decode month index!");
        return true;
    }
    tm.tm_mon = month;
    tm.tm_mday = ciftest__int(t[2]);
    tm.tm_year = ciftest__int(t[4]) - 1900;
    // hh:mm:ss, maybe with a fraction
    const std::string &hms = t[3];
    size_t c1 = hms.find(':');
    size_t c2 = c1 == std::string::npos ? std::string::npos : hms.find(':', c1 + 1);
    tm.tm_hour = ciftest__int(hms);
    tm.tm_min = c1 != std::string::npos ? ciftest__int(hms.substr(c1 + 1)) : 0;
    tm.tm_sec = c2 != std::string::npos ? ciftest__int(hms.substr(c2 + 1)) : 0;
    tm.tm_isdst = -1;
    time_t secs = mktime(&tm);
    e.TimeStamp = std::to_string(static_cast<unsigned long>(secs));
    return true;
}

void ciftest__append_text(ciftest_log_entry_t &e, const std::string &text)
{
    if (e.MessageText.size() + text.size() <= ciftest__text_max) {
        e.MessageText += text;
        return;
    }
    // A message longer than an entry's text is cut, and the conversion
    // goes on.
    e.MessageText += text.substr(0, ciftest__text_max - e.MessageText.size());
    if (!e.truncated)
        ciftest__note("Log entry at " + e.DateString + ", message text cut to " +
                      std::to_string(ciftest__text_max) + " characters");
    e.truncated = true;
}

// A message line: "%ZEB-S-ZEBSTART, ZEB started on node N".
void ciftest__parse_message(const std::string &line, ciftest_log_entry_t &e)
{
    if (e.nmessages++ > 0) {
        ciftest__append_text(e, "\n" + line);
        return;
    }
    std::vector<std::string> parts;
    size_t b = 0;
    for (size_t i = 0; i <= line.size() && parts.size() < 3; i++) {
        if (i == line.size() || line[i] == '-') {
            if (parts.size() == 2) {
                parts.push_back(line.substr(b));
                break;
            }
            parts.push_back(line.substr(b, i - b));
            b = i + 1;
        }
    }
    if (parts.size() < 3) {
        ciftest__bad("getLogMessage - bad token count");
        return;
    }
    e.MessageSeverity = parts[1].substr(0, 31);
    e.MessageID = parts[2].substr(0, parts[2].find(',')).substr(0, 31);
    size_t at = line.find(", ");
    if (at == std::string::npos) {
        ciftest__bad("getLogMessage - bad string length");
        return;
    }
    ciftest__append_text(e, line.substr(at + 2));
}

// A line of its own (a trace line):
// " ( c ) N 4711 20261213 14:41:34.123 evt.cpp   812 evt_dispatch_all text".
void ciftest__parse_trace_line(const std::string &line, ciftest_log_entry_t &e)
{
    e = ciftest_log_entry_t{};
    int kind = ciftest__process_kind(line);
    e.ProcessType = ciftest__process_type(kind);
    e.MessageSeverity = "T";
    std::string s = kind != 0 && line.size() >= 7 ? line.substr(7) : line;
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && s[i] == ' ')
            i++;
    };
    auto word = [&] {
        size_t b = i;
        while (i < s.size() && s[i] != ' ')
            i++;
        return s.substr(b, i - b);
    };
    // Two words with the blanks between them.
    auto two = [&] {
        skip();
        size_t b = i;
        (void)word();
        skip();
        (void)word();
        return s.substr(b, i - b);
    };
    skip();
    e.NodeName = word().substr(0, 127);
    skip();
    e.ProcessID = word().substr(0, 31);
    e.DateString = two().substr(0, 31);
    e.MessageID = two().substr(0, 31);
    skip();
    e.MessageText = s.substr(std::min(i, s.size())).substr(0, ciftest__text_max);
    const std::string &d = e.DateString;
    if (d.size() >= 17) {
        struct tm tm{};
        tm.tm_year = ciftest__int(d.substr(0, 4)) - 1900;
        tm.tm_mon = ciftest__int(d.substr(4, 2)) - 1;
        tm.tm_mday = ciftest__int(d.substr(6, 2));
        tm.tm_hour = ciftest__int(d.substr(9, 2));
        tm.tm_min = ciftest__int(d.substr(12, 2));
        tm.tm_sec = ciftest__int(d.substr(15, 2));
        tm.tm_isdst = -1;
        e.TimeStamp = std::to_string(static_cast<unsigned long>(mktime(&tm))) + d.substr(17);
    }
}

// One line of at most 2047 characters, without its new line; the rest of
// a longer line is read and dropped.  False at the end of the file.
bool ciftest__read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < ciftest__line_max)
            line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

void ciftest__convert_lines(FILE *f)
{
    ciftest_log_entry_t entry{};
    bool open = false;
    std::string line;
    while (ciftest__read_line(f, line)) {
        if (line.find("LOGFILENT") != std::string::npos) {
            if (open)
                ciftest__write_entry(entry);
            open = ciftest__parse_header(line, entry);
        } else if (line.find("%ZEB") != std::string::npos || line.find("%KNL") != std::string::npos ||
                   line.find("%NCF") != std::string::npos || line.find("%JAM") != std::string::npos) {
            if (!open) {
                // A message line without its header: an entry of its own.
                entry = ciftest_log_entry_t{};
                entry.ProcessType = ciftest__process_type(0);
                open = true;
            }
            ciftest__parse_message(line, entry);
        } else {
            if (open)
                ciftest__write_entry(entry);
            open = false;
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            ciftest__parse_trace_line(line, entry);
            ciftest__write_entry(entry);
        }
    }
    if (open)
        ciftest__write_entry(entry);
}

} // namespace

void ciftest_ConvertLog(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (!ciftest__unsupported_allowed()) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    std::string name = ciftest__value("LOG_FILE");
    FILE *f = std::fopen(name.c_str(), "r");
    if (f == nullptr) {
        int error = errno;
        std::fprintf(stderr, "Error opening file '%s': %s\n", name.c_str(), std::strerror(error));
        char text[300];
        std::snprintf(text, sizeof text, "Error opening file '%.200s', %.64s", name.c_str(), std::strerror(error));
        ERR_LOG(KNL_STS_SYSTEM, text);
        (void)cif_signal(ZEB_STS_INVFILNAM, {name.c_str()});
        return;
    }
    // Element lines are written whole: a width that no line reaches.
    uint32_t width = 0;
    int32_t tab = 0;
    int32_t column = 0;
    cifoutp_get_configuration(&width, &tab, &column);
    configure_output(CIFOUTP_MAX_WIDTH, 0);
    write_string(1, "<?xml version=\"1.0\" ?>\n<ZEBLogFile>\n");
    ciftest__convert_lines(f);
    write_string(1, "</ZEBLogFile>\n");
    configure_output(width, 0);
    if (std::fclose(f) != 0) {
        char text[300];
        std::snprintf(text, sizeof text, "Error closing file '%.200s', %.64s", name.c_str(), std::strerror(errno));
        ERR_LOG(KNL_STS_SYSTEM, text);
    }
}

// ---- verb routines ----------------------------------------------------------------

zeb_status_t cifverb_format_time(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_format_time);
}

zeb_status_t cifverb_test_message(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_test_message);
}

zeb_status_t cifverb_test_object(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_test_object);
}

zeb_status_t cifverb_test_wildstr(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_test_wildstr);
}

zeb_status_t cifverb_test_html(void)
{
    return ciftest__verb(CIF_PLACE_SERVER, ciftest_test_html);
}

zeb_status_t cifverb_test_connection(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_test_connection);
}

zeb_status_t cifverb_diagnostic_acp(void)
{
    return ciftest__verb(CIF_PLACE_ACP, ciftest_diagnostic);
}

zeb_status_t cifverb_diagnostic_server(void)
{
    return ciftest__verb(CIF_PLACE_SERVER, ciftest_diagnostic);
}

zeb_status_t cifverb_diagnostic_requester(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_diagnostic);
}

zeb_status_t cifverb_convert_logfile(void)
{
    return ciftest__verb(CIF_PLACE_CLIENT, ciftest_ConvertLog);
}
