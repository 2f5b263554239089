// The ACP driver: a child role that becomes a node's ACP through the
// product's start-up (cif_first_call_as_acp), defines its facilities the
// way the command language's ADD FACILITY will (the database's
// definitions, then the configuration dispatch with 88-byte NCF
// messages), and runs the main loop with the command road (the commands
// of the node's `zeb` programs that run in the ACP are served, as BECOME
// ACP serves them) until it is killed or stopped.  Only the
// argument parsing and the reports belong to the tests: the command
// language replaces this role and nothing else.
//
// Arguments (repeatable, in order):
//   --facility NAME        starts a facility; the --node options after it
//                          belong to it
//   --node NAME:ROLES      a node of the facility with its roles, a subset
//                          of F, T, B.  The node whose address is this
//                          node's is the own node, so every ACP of a test
//                          can take the same arguments.
//   --probe                on each link gain, send the peer two NCF
//                          queries of dispatch code 9 (a subtype without
//                          handler and the link watch's check) and report
//                          the answers; and report each change of the
//                          own node's quorum states
//   --probe-fac-del        on each link gain, send the peer a facility-
//                          deleted notice (subtype 3) for no facility of
//                          its, and report the answer
//   --delete-after-gains N WHAT
//                          once N links to other nodes have come up,
//                          delete WHAT: a facility "FAC" or one role of a
//                          node in it "FAC:NODE:R" (R one of F, T, B), as
//                          the command language's DELETE commands will
//   --delete-on-usr1 WHAT  delete WHAT (as above) at the first SIGUSR1
//                          (checked each second), so a test deletes at a
//                          moment of its choosing; not with --user-query
//   --rsc-msgs             each second, report the partition messages
//                          received so far, per type, when they changed
//   --reprobe              the same two queries to every linked peer once
//                          per SIGUSR2 received (checked each second),
//                          so a test can ask for fresh answers at a moment
//                          of its choosing
//   --lw-period P          the link watch's period for every link, as SET
//                          NODE /INACTIVITY_TIMER sets it; each second the
//                          link watch's counters of a link are reported when
//                          they changed
//   --autoisolate          SET NODE /AUTOISOLATE: a link the link watch
//                          isolates stays refused to its node
//   --relink               once a second, a role pair this node connects
//                          whose link is down is connected again: the
//                          retry that the facility negotiation's timer
//                          will make
//   --jnl-user             registers the journal users that the
//                          transaction engine (dispatch code 15) and the
//                          partition subsystem (13) will be, opens and
//                          closes journals as they are told and reports
//                          what they receive (tests/common/jam_user.h)
//   --jnl-writes N         with --jnl-user: N records a second into every
//                          journal open here, tagged with this node and
//                          the open, flushed at once
//   --stop-on-term         SIGTERM stops the ACP as a stop request does
//                          (checked each second): the loop ends and the
//                          last calls run, so the journals are flushed
//                          and closed
//   --brm-counts           each second, the broadcast events the partition
//                          subsystem raised so far, per event number, when
//                          a count changed (test builds)
//   --crm-router SCRIPT    the scripted router of the engine's tests
//                          (e2e_crm_router.cpp): once ready, follows the
//                          engine-message script in file SCRIPT and reports
//                          the engine messages the back end sends
//   --no-callout           the facilities want no call-out servers (ADD
//                          FACILITY without /CALL_OUT); by default every
//                          role of the own node wants them
//   --reply-enabled        the facilities compare a replayed transaction's
//                          first reply with the one the client got
//                          (facility attribute reply_enabled)
//   --count-flushes        each second, "flushes=<n>": the finished writes
//                          of the node's journals so far, when changed
//   --crm-blocks           each second, "blocks=fe=<n> tr=<n> be=<n>
//                          anomalies=<n>": the engine's transaction blocks
//                          and its anomaly count, when changed; on a
//                          node with its journal open also "jnl-txs=<n>
//                          used=<bytes>": the transaction entries in it
//                          and the bytes it uses, when changed
//   --ipc-stats            each second, "ipc=<bad> <by reason...> over-cap <n>":
//                          the local links this ACP closed for a bad
//                          header (in total, then per knl_ipc_bad_t
//                          reason from 1), when changed
//   --commands FILE        each second, when FILE exists, its lines are run
//                          as commands of the command language in this ACP
//                          (FILE is deleted first), each reported with
//                          its output lines and its status
//   --user-query JNL FAC CODE
//                          with --jnl-user: on each SIGUSR1 (checked each
//                          second) a user query about node JNL's journal in
//                          facility FAC, CODE in its first word; repeated,
//                          the k-th signal sends the k-th query (in turn)
// Reports ("E2E-RESULT key=value" lines on standard output):
//   ready=1                 the facilities are defined, the loop runs
//   event=NAME NODE FAC     each configuration event of subsystem ncf
//   answer=SUBTYPE NODE STS each answer to a probe (status in hex)
//   quorum=ROLE FAC STATE   with --probe: a quorum block's new state (TR or
//                           BE, the state's display name)
//   deleted=WHAT STS        the deletion was applied (status in hex)
//   rscmsg=TYPE COUNT       with --rsc-msgs: partition messages of TYPE (1
//                           UPDMSK, 2 DCLSRV, 3 DCLSTS, 4 KEYINF, 5 DELSCL)
//                           received and handed to their handler
//   event=ncf_ev_set_del - - a deleted facility's blocks were removed
//   fresh=ROUND SUBTYPE NODE STS  each answer to the probes of the
//                           ROUND-th SIGUSR2
//   lw=NODE SENT ANSWERED   the link watch's check queries sent to NODE and
//                           good answers, when they changed
//   relink=NODE STS         the end of a connect made by --relink
//   failed=WHAT STS         a step of the start-up failed (exit 1)
//   brm=EVTNUM N            with --brm-counts: N broadcast events of that
//                           number raised so far, when N changed
//   brm-stats=received R refused F routed T delivered D lost L blocked B loglines G
//                           with --brm-counts: the broadcast router's
//                           counts (brm_stats_t), when one changed
//   flushes=N               with --count-flushes: journal writes finished
//   blocks=fe=N tr=N be=N anomalies=N
//                           with --crm-blocks
//   jnl-txs=N used=BYTES    with --crm-blocks, on a node with its journal open
//   ipc=BAD R1 .. Rn over-cap N
//                           with --ipc-stats
//   crm=, sent=, kr=, linked=, step=, load=, note=, timeout=, script=
//                           with --crm-router: see e2e_crm_router.cpp
//   cmd-out=TEXT            with --commands: one output line of a command
//   cmd=STS COMMAND         with --commands: a command ran (status in hex)
//   jam=, up=, opened=, closed=, flushed=, uqry-rcvd=, uqry=
//                           with --jnl-user: see tests/common/jam_user.h
#include "e2e_crm_router.h"
#include "e2e_roles.h"
#include "harness.h"

#include "api/api.h"
#include "api/brm.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "runtime/err.h"
#include "knl/knl_ipc.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "ncf/quo.h"
#include "rsc/rsc_msg.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/acp_facility.h"
#include "tests/common/jam_user.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace {

using e2e__node_arg_t = zeb_acp_node_arg_t;

struct e2e__fac_arg_t {
    std::string name;
    std::vector<e2e__node_arg_t> nodes;
};

std::string e2e__hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

struct e2e__opts_t {
    bool probe = false;
    bool reprobe = false;
    long lw_period = -1;
    bool autoisolate = false;
    bool relink = false;
    bool probe_fac_del = false;
    uint32_t delete_after = 0;
    std::string delete_what;
    std::string delete_on_usr1;
    bool rsc_msgs = false;
    bool jnl_user = false;
    uint32_t jnl_writes = 0;
    bool stop_on_term = false;
    bool brm_counts = false;
    std::string crm_router;
    bool count_flushes = false;
    bool crm_blocks = false;
    bool ipc_stats = false;
    bool no_callout = false;
    bool reply_enabled = false;
    long nofile = 0; // descriptor limit (soft and hard) before the start-up; 0 as inherited
    struct user_query_t {
        std::string jnl, fac;
        uint32_t code;
    };
    std::vector<user_query_t> user_queries;
    std::string commands; // --commands FILE
};

e2e__opts_t e2e__opts;
// Links counted towards --delete-after-gains.
uint32_t e2e__gains;

bool e2e__parse(const std::vector<std::string> &args, std::vector<e2e__fac_arg_t> *facs, e2e__opts_t *o)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--probe") {
            o->probe = true;
        } else if (args[i] == "--probe-fac-del") {
            o->probe_fac_del = true;
        } else if (args[i] == "--delete-after-gains" && i + 2 < args.size()) {
            o->delete_after = (uint32_t)std::stoul(args[i + 1]);
            o->delete_what = args[i + 2];
            i += 2;
        } else if (args[i] == "--delete-on-usr1" && i + 1 < args.size()) {
            o->delete_on_usr1 = args[++i];
        } else if (args[i] == "--rsc-msgs") {
            o->rsc_msgs = true;
        } else if (args[i] == "--reprobe") {
            o->reprobe = true;
        } else if (args[i] == "--autoisolate") {
            o->autoisolate = true;
        } else if (args[i] == "--relink") {
            o->relink = true;
        } else if (args[i] == "--stop-on-term") {
            o->stop_on_term = true;
        } else if (args[i] == "--brm-counts") {
            o->brm_counts = true;
        } else if (args[i] == "--crm-router" && i + 1 < args.size()) {
            o->crm_router = args[++i];
        } else if (args[i] == "--no-callout") {
            o->no_callout = true;
        } else if (args[i] == "--nofile" && i + 1 < args.size()) {
            o->nofile = std::atol(args[++i].c_str());
        } else if (args[i] == "--commands" && i + 1 < args.size()) {
            o->commands = args[++i];
        } else if (args[i] == "--reply-enabled") {
            o->reply_enabled = true;
        } else if (args[i] == "--count-flushes") {
            o->count_flushes = true;
        } else if (args[i] == "--crm-blocks") {
            o->crm_blocks = true;
        } else if (args[i] == "--ipc-stats") {
            o->ipc_stats = true;
        } else if (args[i] == "--jnl-user") {
            o->jnl_user = true;
        } else if (args[i] == "--jnl-writes" && i + 1 < args.size()) {
            o->jnl_writes = (uint32_t)std::stoul(args[++i]);
        } else if (args[i] == "--user-query" && i + 3 < args.size()) {
            o->user_queries.push_back({args[i + 1], args[i + 2], (uint32_t)std::stoul(args[i + 3])});
            i += 3;
        } else if (args[i] == "--lw-period" && i + 1 < args.size()) {
            o->lw_period = std::atol(args[++i].c_str());
            if (o->lw_period < 0)
                return false;
        } else if (args[i] == "--facility" && i + 1 < args.size()) {
            facs->push_back({args[++i], {}});
        } else if (args[i] == "--node" && i + 1 < args.size() && !facs->empty()) {
            const std::string &v = args[++i];
            size_t colon = v.find(':');
            if (colon == std::string::npos || colon == 0)
                return false;
            uint32_t roles = 0;
            for (char c : v.substr(colon + 1)) {
                if (c == 'F' || c == 'f')
                    roles |= 1;
                else if (c == 'T' || c == 't')
                    roles |= 2;
                else if (c == 'B' || c == 'b')
                    roles |= 4;
                else
                    return false;
            }
            facs->back().nodes.push_back({v.substr(0, colon), roles});
        } else {
            return false;
        }
    }
    // Both would take SIGUSR1.
    if (!o->delete_on_usr1.empty() && !o->user_queries.empty())
        return false;
    return !facs->empty();
}

void e2e__report_event(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_event_data_t ed{};
    if (data != nullptr && len >= sizeof ed)
        std::memcpy(&ed, data, sizeof ed);
    const char *evt = evtcod < NCF_EV_COUNT && ncf_ev_names[evtcod] ? ncf_ev_names[evtcod] : "?";
    std::string node = ed.p_ndb != nullptr && ncf_is_valid_ndb(ed.p_ndb) && ed.p_ndb->ndb_name ? ed.p_ndb->ndb_name : "-";
    std::string fac = ed.p_fdb != nullptr ? ncf_recheck_fdb(ed.p_fdb) ? ed.p_fdb->fdb_f_name : "-" : "-";
    zeb_e2e_child_result("event", std::string(evt) + " " + node + " " + fac);
}

// ---- probes --------------------------------------------------------------------
// A guaranteed-delivery context: the other ACP's query/response manager
// answers each probe with the dialogue's status.

qrm_qcr_t *e2e__probe_ctx;
bool e2e__probe;

// The user context of a probe: its subtype in the low byte, the round of
// a --reprobe (0 for the probes of a link gain) above it.
zeb_status_t e2e__probe_answer(zeb_status_t status, void *usr_ctxt, void *, uint32_t, uint32_t, ncf_ndb_t *p_ndb)
{
    std::string node = p_ndb != nullptr && ncf_is_valid_ndb(p_ndb) && p_ndb->ndb_name ? p_ndb->ndb_name : "-";
    uintptr_t u = (uintptr_t)usr_ctxt;
    std::string what = std::to_string(u & 0xFF) + " " + node + " " + e2e__hex(status);
    if (u >> 8 == 0)
        zeb_e2e_child_result("answer", what);
    else
        zeb_e2e_child_result("fresh", std::to_string(u >> 8) + " " + what);
    return ZEB_STS_OK;
}

void e2e__probe_node(ncf_ndb_t *p_ndb, uintptr_t round)
{
    ncf_ndb_t *nodes[2] = {p_ndb, nullptr};
    ncf_msg_t plain{};
    plain.ncf_msg_hdr = {NCF_MSG_TYPE, 4};
    (void)qrm_query(e2e__probe_ctx, nodes, &plain, sizeof(ncf_msg_hdr_t), (void *)(round << 8 | 4), nullptr, nullptr,
                    nullptr);
    const ncf_msg_t *check = ncf_link_check_msg();
    (void)qrm_query(e2e__probe_ctx, nodes, check, sizeof(ncf_fpd_msg_t), (void *)(round << 8 | 1), nullptr, nullptr,
                    nullptr);
}

void e2e__send_probes(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_event_data_t ed{};
    if (data == nullptr || len < sizeof ed)
        return;
    std::memcpy(&ed, data, sizeof ed);
    if (ed.p_ndb == nullptr || !ncf_is_valid_ndb(ed.p_ndb) || ed.p_ndb == ncf_get_own_ndb())
        return;
    if (e2e__opts.probe_fac_del) {
        ncf_ndb_t *nodes[2] = {ed.p_ndb, nullptr};
        ncf_msg_t del{};
        del.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_del};
        (void)qrm_query(e2e__probe_ctx, nodes, &del, NCF_MSG_SIZE, (void *)(uintptr_t)ncf_k_fac_del, nullptr, nullptr,
                        nullptr);
    }
    if (e2e__opts.probe)
        e2e__probe_node(ed.p_ndb, 0);
}

// ---- --commands: command lines run in this ACP ------------------------------------

void e2e__command_line_out(const char *line, void *)
{
    std::string t = line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    zeb_e2e_child_result("cmd-out", t);
}

// Runs the lines of the file as the command server would hand them to the
// ACP: each one current in turn, its lines and status reported.
void e2e__run_commands(const std::string &file)
{
    std::ifstream in(file);
    if (!in)
        return;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    in.close();
    (void)std::remove(file.c_str());
    for (const std::string &l : lines) {
        zeb_status_t sts = ZEB_STS_OK;
        cifoutp_set_request_sink(e2e__command_line_out, nullptr);
        cifoutp_set_request_status(&sts);
        (void)cifcommand_process_one_command(l.c_str());
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        zeb_e2e_child_result("cmd", e2e__hex(sts) + " " + l);
    }
}

// ---- the once-a-second tick of --reprobe, --lw-period and --relink ----------------

constexpr uint32_t e2e__tick_sbs = env_sbs_orr;
constexpr uint32_t e2e__tick_evt = 60;

std::vector<e2e__fac_arg_t> e2e__facs;
volatile sig_atomic_t e2e__usr2_count;
uintptr_t e2e__rounds_done;
std::map<std::string, std::pair<uint32_t, uint32_t>> e2e__lw_seen;

void e2e__on_usr2(int)
{
    e2e__usr2_count = e2e__usr2_count + 1;
}

volatile sig_atomic_t e2e__term_count;

void e2e__on_term(int)
{
    e2e__term_count = 1;
}

volatile sig_atomic_t e2e__usr1_count;
uint32_t e2e__queries_done;

void e2e__on_usr1(int)
{
    e2e__usr1_count = e2e__usr1_count + 1;
}

bool e2e__is_peer(ncf_ndb_t *p)
{
    return p != nullptr && ncf_is_valid_ndb(p) && p != ncf_get_own_ndb() && p->ndb_adjacency != ncf_adj_self &&
           p->ndb_name != nullptr;
}

void e2e__relink_done(ncf_rcb_t *rcb, void *, zeb_status_t sts)
{
    ncf_ndb_t *p = rcb->rcb_facb != nullptr ? rcb->rcb_facb->fac_ndb : nullptr;
    zeb_e2e_child_result("relink", std::string(p != nullptr && ncf_is_valid_ndb(p) && p->ndb_name ? p->ndb_name : "-") +
                                       " " + e2e__hex(sts));
    ncf_free_rcb(rcb);
}

// The pairs this node connects (own FE to a router, own router to a back
// end) whose link is down and not being made: their reason is taken again
// and the link started, as the facility definition did at first.
void e2e__relink()
{
    ncf_ndb_t *own = ncf_get_own_ndb();
    auto cfg = [](uint32_t role) { return (role & ncf_rol_cfg) != 0 && (role & ncf_rol_mrkdel) == 0; };
    for (const e2e__fac_arg_t &f : e2e__facs) {
        ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(f.name.c_str());
        ncf_fac_t *own_fac = p_fdb != nullptr && own != nullptr ? ncf_get_fac(own, p_fdb) : nullptr;
        if (own_fac == nullptr)
            continue;
        for (ncf_fac_t *fac = p_fdb->fdb_nlink; fac != nullptr; fac = fac->fac_nlink) {
            ncf_ndb_t *p = fac->fac_ndb;
            uint32_t rctx = 0;
            if (!e2e__is_peer(p) || (p->ndb_status & ncf_ndb_st_configured) == 0 ||
                (p->ndb_status & (ncf_ndb_st_connected | ncf_ndb_st_connecting)) != 0 || p->ndb_connect_tid != 0 ||
                rdm_find(p, ncf_dt_rcb, &rctx) != nullptr)
                continue;
            uint32_t evt = cfg(own_fac->fac_fe) && cfg(fac->fac_tr)   ? (uint32_t)ncf_ev_fe_zeb_gain
                           : cfg(own_fac->fac_tr) && cfg(fac->fac_be) ? (uint32_t)ncf_ev_zeb_be_gain
                                                                       : 0u;
            if (evt == 0)
                continue;
            ncf_rcb_t *rcb = ncf_get_rcb();
            if (rcb == nullptr)
                continue;
            ncf_incr_reasons(evt, p, fac);
            rcb->rcb_reason_bits = ncf_rcb_link;
            rcb->rcb_fdbe = p_fdb;
            rcb->rcb_facb = fac;
            rcb->rcb_event = evt;
            rcb->rcb_ok_call = e2e__relink_done;
            rcb->rcb_fail_call = e2e__relink_done;
            rdm_link(p, rcb);
            (void)ncf_initiate_asynch(p);
        }
    }
}

// ---- broadcast counts (--brm-counts) -------------------------------------------

#ifdef ZEB_FAULT_INJECTION
// The broadcast counts last reported.
uint32_t e2e__brm_seen[256];

void e2e__report_brm_counts()
{
    for (uint32_t e = 0; e < 256; e++) {
        uint32_t n = api_test_brm_count(e);
        if (n != e2e__brm_seen[e]) {
            e2e__brm_seen[e] = n;
            zeb_e2e_child_result("brm", std::to_string(e) + " " + std::to_string(n));
        }
    }
    // What the broadcast router did with what came from other nodes.
    static std::string last;
    const brm_stats_t *st = brm_get_stats();
    std::string now = "received " + std::to_string(st->received) + " refused " + std::to_string(st->refused) +
                      " routed " + std::to_string(st->routed) + " delivered " + std::to_string(st->delivered) +
                      " lost " + std::to_string(st->lost) + " blocked " + std::to_string(st->blocked_nodes) +
                      " loglines " + std::to_string(st->log_lines);
    if (now != last) {
        last = now;
        zeb_e2e_child_result("brm-stats", now);
    }
}
#else
void e2e__report_brm_counts() {}
#endif

zeb_status_t e2e__delete(const std::string &what);
bool e2e__usr1_deleted;
uint32_t e2e__rsc_seen[RSC_QRMMSG_TYPES];
std::string e2e__ipc_seen;

void e2e__report_ipc_stats()
{
    const knl_ipc_stats_t *st = knl_ipc_get_stats();
    std::string now = std::to_string(st->bad_headers);
    for (uint32_t r = 1; r < knl_ipc_bad_count; r++)
        now += " " + std::to_string(st->bad_by_reason[r]);
    now += " over-cap " + std::to_string(st->over_cap);
    if (now == e2e__ipc_seen)
        return;
    e2e__ipc_seen = now;
    zeb_e2e_child_result("ipc", now);
}

void e2e__tick(uint32_t, uint32_t, void *, uint32_t)
{
    if (e2e__opts.brm_counts)
        e2e__report_brm_counts();
    if (!e2e__opts.delete_on_usr1.empty() && e2e__usr1_count != 0 && !e2e__usr1_deleted) {
        e2e__usr1_deleted = true;
        zeb_e2e_child_result("deleted",
                             e2e__opts.delete_on_usr1 + " " + e2e__hex(e2e__delete(e2e__opts.delete_on_usr1)));
    }
    if (e2e__opts.rsc_msgs) {
        const rsc_msg_counters_t *c = rsc_msg_get_counters();
        for (uint32_t t = 1; c != nullptr && t < RSC_QRMMSG_TYPES; t++) {
            if (c->received[t] == e2e__rsc_seen[t])
                continue;
            e2e__rsc_seen[t] = c->received[t];
            zeb_e2e_child_result("rscmsg", std::to_string(t) + " " + std::to_string(c->received[t]));
        }
    }
    if (e2e__opts.ipc_stats)
        e2e__report_ipc_stats();
    if (e2e__opts.stop_on_term && e2e__term_count != 0 && !cifutil_stop_requested())
        cifutil_stop_zeb();
    if (e2e__opts.reprobe && e2e__rounds_done != (uintptr_t)e2e__usr2_count) {
        e2e__rounds_done = (uintptr_t)e2e__usr2_count;
        uint32_t ctx = 0;
        while (ncf_ndb_t *p = ncf_scan_ndbs(&ctx))
            if (e2e__is_peer(p) && (p->ndb_status & ncf_ndb_st_connected) != 0)
                e2e__probe_node(p, e2e__rounds_done);
    }
    if (e2e__opts.lw_period >= 0) {
        uint32_t ctx = 0;
        while (ncf_ndb_t *p = ncf_scan_ndbs(&ctx)) {
            if (!e2e__is_peer(p))
                continue;
            std::pair<uint32_t, uint32_t> now{p->ndb_cn_ncf_queries_sent, p->ndb_cn_ncf_responses_rcvd};
            auto it = e2e__lw_seen.find(p->ndb_name);
            if (it != e2e__lw_seen.end() && it->second == now)
                continue;
            if (it == e2e__lw_seen.end() && now.first == 0 && now.second == 0)
                continue;
            e2e__lw_seen[p->ndb_name] = now;
            zeb_e2e_child_result("lw", std::string(p->ndb_name) + " " + std::to_string(now.first) + " " +
                                           std::to_string(now.second));
        }
    }
    if (e2e__opts.relink)
        e2e__relink();
    if (!e2e__opts.commands.empty())
        e2e__run_commands(e2e__opts.commands);
    while (!e2e__opts.user_queries.empty() && e2e__queries_done != (uint32_t)e2e__usr1_count) {
        const auto &q = e2e__opts.user_queries[e2e__queries_done % e2e__opts.user_queries.size()];
        e2e__queries_done++;
        if (!zeb_jam_user_send_query(q.jnl, q.fac, q.code))
            zeb_e2e_child_result("uqry", std::to_string(e2e__queries_done) + " unknown - 0 -");
    }
    (void)tim_set_timer(e2e__tick_sbs, e2e__tick_evt, nullptr, 0, 1, nullptr);
}

// A quorum event names the facility; its state is read when the event is
// dispatched, after quorum stored it.
void e2e__report_quorum(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = nullptr;
    if (data == nullptr || len < sizeof p_fdb)
        return;
    std::memcpy(&p_fdb, data, sizeof p_fdb);
    p_fdb = ncf_recheck_fdb(p_fdb);
    if (p_fdb == nullptr)
        return;
    bool router = evtcod == QUO_EVT_NEW_ROUTER_QUORUM;
    quo_role_quorum_state_t s = router ? quo_get_router_quorum_state(p_fdb) : quo_get_backend_quorum_state(p_fdb);
    zeb_e2e_child_result("quorum", std::string(router ? "TR " : "BE ") + p_fdb->fdb_f_name + " " + quo_rqs_name(s));
}

// ---- deletion ------------------------------------------------------------------

zeb_status_t e2e__delete(const std::string &what)
{
    size_t c1 = what.find(':');
    if (c1 == std::string::npos)
        return zeb_acp_delete_facility(what);
    size_t c2 = what.find(':', c1 + 1);
    if (c2 == std::string::npos || c2 + 2 != what.size())
        return NCF_STS_W_BADPARAM;
    char r = what[c2 + 1];
    uint32_t role = r == 'F' ? NCF_ROLE_FE : r == 'T' ? NCF_ROLE_TR : r == 'B' ? NCF_ROLE_BE : 0;
    if (role == 0)
        return NCF_STS_W_BADPARAM;
    return zeb_acp_delete_role(what.substr(0, c1), what.substr(c1 + 1, c2 - c1 - 1), role);
}

void e2e__count_gains(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_event_data_t ed{};
    if (data == nullptr || len < sizeof ed)
        return;
    std::memcpy(&ed, data, sizeof ed);
    if (ed.p_ndb == nullptr || ed.p_ndb == ncf_get_own_ndb() || e2e__opts.delete_after == 0)
        return;
    if (++e2e__gains != e2e__opts.delete_after)
        return;
    zeb_e2e_child_result("deleted", e2e__opts.delete_what + " " + e2e__hex(e2e__delete(e2e__opts.delete_what)));
}

// ---- the facilities --------------------------------------------------------------

zeb_status_t e2e__define(const e2e__fac_arg_t &f)
{
    return zeb_acp_define_facility(f.name, f.nodes);
}

int e2e__acp(const std::vector<std::string> &args)
{
    std::vector<e2e__fac_arg_t> &facs = e2e__facs;
    e2e__opts_t &o = e2e__opts;
    if (!e2e__parse(args, &facs, &o)) {
        zeb_e2e_child_result("failed", "arguments 0");
        return 1;
    }
    if (o.nofile > 0) {
        // Lowering needs no privilege, and the start-up raises the soft
        // limit only as far as the hard one.
        struct rlimit rl = {(rlim_t)o.nofile, (rlim_t)o.nofile};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            zeb_e2e_child_result("failed", "setrlimit");
            return 1;
        }
    }
    zeb_status_t sts = cif_first_call_as_acp();
    if (zeb_sts_failed(sts)) {
        zeb_e2e_child_result("failed", "start-up " + e2e__hex(sts));
        return 1;
    }
    // A debugging aid for the rigs: ZEB_TEST_TRACE names the trace points
    // to switch on (a pattern such as "CRM<*"); their lines go where the
    // node's traces go.
    if (const char *pattern = std::getenv("ZEB_TEST_TRACE"); pattern != nullptr && pattern[0] != '\0') {
        // The lists are read slot by slot up to the first empty one; the
        // setting's patterns are separated by commas.
        char match[ERR_TRACE_MAX_PATTERNS + 1][ERR_TRACE_PATTERN_SIZE] = {};
        char none[1][ERR_TRACE_PATTERN_SIZE] = {};
        std::string all = pattern;
        size_t n = 0;
        for (size_t at = 0; at <= all.size() && n < ERR_TRACE_MAX_PATTERNS;) {
            size_t comma = all.find(',', at);
            std::string one = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (!one.empty())
                std::snprintf(match[n++], sizeof match[0], "%s", one.c_str());
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        if (zeb_sts_failed(err_set_trace_conditions(match[0], none[0])) || zeb_sts_failed(err_enable_trace())) {
            zeb_e2e_child_result("failed", "trace settings");
            return 1;
        }
    }
    // Registered after the start-up's own listeners, so each report comes
    // after the network configuration has handled the event.
    for (uint32_t evt = 0; evt <= ncf_ev_mod_del_be; evt++)
        (void)evt_listen_ex(env_sbs_ncf, evt, e2e__report_event, "e2e acp report");
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_set_del, e2e__report_event, "e2e acp report");
    if (o.delete_after != 0)
        (void)evt_listen_ex(env_sbs_ncf, ncf_ev_link_gain, e2e__count_gains, "e2e acp delete");
    e2e__probe = o.probe || o.reprobe || o.probe_fac_del;
    if (e2e__probe) {
        sts = qrm_dcl_query_context(&e2e__probe_ctx, qrm_guaranteed_delivery, qrm_k_sbs_ncf, e2e__probe_answer, 10, 1,
                                    NCF_MSG_SIZE, nullptr);
        if (zeb_sts_failed(sts)) {
            zeb_e2e_child_result("failed", "probe context " + e2e__hex(sts));
            return 1;
        }
        if (o.probe || o.probe_fac_del)
            (void)evt_listen_ex(env_sbs_ncf, ncf_ev_link_gain, e2e__send_probes, "e2e acp probe");
        if (o.probe) {
            (void)evt_listen_ex(env_sbs_quo, QUO_EVT_NEW_BACKEND_QUORUM, e2e__report_quorum, "e2e acp quorum");
            (void)evt_listen_ex(env_sbs_quo, QUO_EVT_NEW_ROUTER_QUORUM, e2e__report_quorum, "e2e acp quorum");
        }
    }
    // Settings the command language will make; before the facilities, so
    // that every node block starts with them.
    if (o.lw_period >= 0)
        ncf_set_lw_inact(nullptr, (uint32_t)o.lw_period);
    if (o.autoisolate)
        ncf_set_isolation(1);
    if (o.reprobe) {
        struct sigaction sa {};
        sa.sa_handler = e2e__on_usr2;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGUSR2, &sa, nullptr);
    }
    if (o.jnl_user) {
        sts = zeb_jam_user_start(zeb_e2e_child_result, o.jnl_writes);
        if (zeb_sts_failed(sts)) {
            zeb_e2e_child_result("failed", "jnl user " + e2e__hex(sts));
            return 1;
        }
    }
    if (o.stop_on_term) {
        struct sigaction sa {};
        sa.sa_handler = e2e__on_term;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGTERM, &sa, nullptr);
    }
    if (!o.user_queries.empty() || !o.delete_on_usr1.empty()) {
        struct sigaction sa {};
        sa.sa_handler = e2e__on_usr1;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGUSR1, &sa, nullptr);
    }
    if (o.reprobe || o.lw_period >= 0 || o.relink || !o.user_queries.empty() || o.stop_on_term ||
        !o.delete_on_usr1.empty() || o.rsc_msgs || o.brm_counts || o.ipc_stats || !o.commands.empty()) {
        (void)evt_listen_ex(e2e__tick_sbs, e2e__tick_evt, e2e__tick, "e2e acp tick");
        (void)tim_set_timer(e2e__tick_sbs, e2e__tick_evt, nullptr, 0, 1, nullptr);
    }
    for (const e2e__fac_arg_t &f : facs) {
        sts = e2e__define(f);
        if (zeb_sts_failed(sts)) {
            zeb_e2e_child_result("failed", "facility " + f.name + " " + e2e__hex(sts));
            return 1;
        }
        if (o.no_callout)
            if (ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(f.name.c_str()))
                ncf_set_call_out(p_fdb, 0);
        if (o.reply_enabled)
            if (ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(f.name.c_str()))
                p_fdb->fdb_attr |= ncf_fdb_at_reply_enabled;
    }
    if (o.count_flushes)
        e2e_crm_count_flushes_start();
    if (o.crm_blocks)
        e2e_crm_count_blocks_start();
    // Commands that the node's programs send to the ACP come over the
    // command road, as to an ACP that BECOME ACP started.
    if (cifcsrv_serve_road_as_acp() == 0) {
        zeb_e2e_child_result("failed", "command road");
        return 1;
    }
    zeb_e2e_child_result("ready", "1");
    if (!o.crm_router.empty() && !e2e_crm_router_start(o.crm_router, facs.front().name))
        return 1;
    // The ACP ends when it is told to stop (a journal resigned in the
    // retain mode that stops the node, STOP ZEB).
    do_env_main_loop_and_cmds();
    // The journal user writes no more from here: when its loop ended.
    if (e2e__opts.jnl_user)
        zeb_e2e_child_result("loop-ended", zeb_jam_user_ms());
    zeb_e2e_child_result("stopped", "1");
    return 0;
}

constexpr e2e_role_t e2e__acp_roles[] = {
    {"acp", e2e__acp},
    {nullptr, nullptr},
};

} // namespace

const e2e_role_t *e2e_acp_roles()
{
    return e2e__acp_roles;
}
