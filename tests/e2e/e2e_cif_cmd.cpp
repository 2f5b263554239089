// The child role "acp-cmd": an ACP started through the product's start-up
// that runs command lines of the command language in itself, the way a
// command handed over by the command server runs there (the process role
// is the ACP's, so every ACP command's verb routine finds itself in its
// place).  Each output line of a command goes to standard output as
// "E2E-RESULT out=<line>", and each command's final status as
// "E2E-RESULT cmd=<k>.<i> <status hex>" (file k, line i).  Lines written
// later for a command that waits (a facility deletion) come the same way.
//
// Arguments: PATH, a file of command lines run once the ACP has started
// (file 0); then every second PATH.1, PATH.2, ... are run as they appear
// (a test writes each under another name and renames it, so that a file
// is never read half written).  After every file, the facilities as the
// node network holds them: "E2E-RESULT fac=<k> NAME node:mask,..." (mask:
// front end 1, router 2, back end 4), and "E2E-RESULT facs=<k> <count>";
// each second, a link to another node that came up or went down:
// "E2E-RESULT link=<node> 1|0".  Commands that the node's `zeb` programs
// send to the ACP are served as well, over the command road.
#include "e2e_roles.h"
#include "harness.h"

#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "ncf/ncf.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr uint32_t cmd__tick_sbs = env_sbs_orr;
constexpr uint32_t cmd__tick_evt = 62;

std::string cmd__path;
uint32_t cmd__next = 1;
zeb_status_t cmd__status = ZEB_STS_OK;

std::string cmd__hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

void cmd__sink(const char *line, void *)
{
    std::string s(line != nullptr ? line : "");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    zeb_e2e_child_result("out", s);
}

void cmd__report_facilities(uint32_t k)
{
    uint32_t count = 0;
    uint32_t ctx = 0;
    while (ncf_fdb_t *p_fdb = ncf_g_roots.fdb_root != nullptr
                                  ? static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, &ctx))
                                  : nullptr) {
        count++;
        std::string nodes;
        ncf_ndb_iter_t it{};
        uint32_t roles = 0;
        for (ncf_ndb_t *p = ncf_get_next_ndb(p_fdb, &it, &roles); p != nullptr;
             p = ncf_get_next_ndb(p_fdb, &it, &roles))
            nodes += (nodes.empty() ? "" : ",") + std::string(p->ndb_name != nullptr ? p->ndb_name : "?") + ":" +
                     std::to_string(roles);
        zeb_e2e_child_result("fac", std::to_string(k) + " " + p_fdb->fdb_f_name + " " + nodes +
                                        ((p_fdb->fdb_status & ncf_fdb_st_markdel) != 0 ? " markdel" : ""));
    }
    zeb_e2e_child_result("facs", std::to_string(k) + " " + std::to_string(count));
}

void cmd__run_file(const std::string &path, uint32_t k)
{
    std::ifstream in(path);
    std::string line;
    for (uint32_t i = 1; std::getline(in, line); i++) {
        if (line.empty())
            continue;
        cmd__status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(line.c_str());
        zeb_e2e_child_result("cmd", std::to_string(k) + "." + std::to_string(i) + " " + cmd__hex(cmd__status));
    }
    cmd__report_facilities(k);
}

// Links to other nodes as they come and go: "E2E-RESULT link=<node> 1|0".
void cmd__report_links(void)
{
    static std::map<std::string, bool> seen;
    uint32_t ctx = 0;
    while (ncf_ndb_t *p = ncf_scan_ndbs(&ctx)) {
        if (p == ncf_get_own_ndb() || p->ndb_name == nullptr)
            continue;
        bool up = (p->ndb_status & ncf_ndb_st_connected) != 0;
        auto it = seen.find(p->ndb_name);
        if (it != seen.end() ? it->second == up : !up)
            continue;
        seen[p->ndb_name] = up;
        zeb_e2e_child_result("link", std::string(p->ndb_name) + (up ? " 1" : " 0"));
    }
}

void cmd__tick(uint32_t, uint32_t, void *, uint32_t)
{
    cmd__report_links();
    std::string next = cmd__path + "." + std::to_string(cmd__next);
    struct stat st {};
    if (stat(next.c_str(), &st) == 0) {
        cmd__run_file(next, cmd__next);
        cmd__next++;
    }
    (void)tim_set_timer(cmd__tick_sbs, cmd__tick_evt, nullptr, 0, 1, nullptr);
}

int cmd__acp(const std::vector<std::string> &args)
{
    if (args.empty()) {
        zeb_e2e_child_result("failed", "arguments");
        return 1;
    }
    cmd__path = args[0];
    zeb_status_t sts = cif_first_call_as_acp();
    if (zeb_sts_failed(sts)) {
        zeb_e2e_child_result("failed", "start-up " + cmd__hex(sts));
        return 1;
    }
    // What the command server does while a request is current: the lines
    // go to the requester and the statuses become the request's.
    cifoutp_set_request_sink(cmd__sink, nullptr);
    cifoutp_set_request_status(&cmd__status);
    // A wide requester: no line is broken at the terminal's width.
    configure_output(1024, 8);
    cmd__run_file(cmd__path, 0);
    // The node's `zeb` programs reach this ACP too: their requests run
    // between two passes, each with its requester as the sink, and the
    // files' sink is put back after them.
    if (cifcsrv_serve_road_as_acp() == 0) {
        zeb_e2e_child_result("failed", "command road");
        return 1;
    }
    zeb_e2e_child_result("ready", "1");
    (void)evt_listen_ex(cmd__tick_sbs, cmd__tick_evt, cmd__tick, "e2e acp-cmd tick");
    (void)tim_set_timer(cmd__tick_sbs, cmd__tick_evt, nullptr, 0, 1, nullptr);
    while (!cifutil_stop_requested()) {
        (void)env_main_loop();
        if (cifcomserv_queued_count() == 0)
            continue;
        do_commands();
        cifoutp_set_request_sink(cmd__sink, nullptr);
        cifoutp_set_request_status(&cmd__status);
        configure_output(1024, 8);
    }
    zeb_e2e_child_result("stopped", "1");
    return 0;
}

constexpr e2e_role_t cmd__roles[] = {
    {"acp-cmd", cmd__acp},
    {nullptr, nullptr},
};

} // namespace

const e2e_role_t *e2e_cif_cmd_roles()
{
    return cmd__roles;
}
