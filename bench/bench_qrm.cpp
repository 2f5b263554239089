// Query/answer round trips of the query/response manager between two
// processes on two nodes, against the link round trip of the same bytes,
// interleaved in the same run:
//   qrm_round_trip_<size>  qrm_query of a <size>-byte body to the server
//                          node, whose query handler answers with
//                          qrm_respond of the same body, until the
//                          requester's response handler has it: header,
//                          body length and body each way, packets checked,
//                          incoming query and expected answer made and
//                          freed; against a knl_net_write of a message of
//                          the same length (<size> + 28) and its echo on a
//                          link between the same two processes.
// The manager's packets travel one per link message (the link layer's
// batching is not in this measure; neither side has anything to batch).
// Nodes, namespaces and the server roles as in bench_link: the port
// daemon, a link echo and a query server are this program run again in the
// server node with ZEB_BENCH_ROLE set.  Target: query rate at least 0.8 of
// the link rate.
#include "bench_common.h"
#include "testnode.h"

#include "knl/knl.h"
#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "ncf/qrm_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "tests/common/free_port.h"

extern char **environ;

namespace {

constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kEvInd = 40, kEvAcc = 41, kEvRead = 42, kEvWrite = 43, kEvConn = 44;
constexpr uint32_t kEvQConn = 45, kEvQRead = 46, kEvQWrite = 47;
constexpr const char *kEchoObject = "BENCHQECHO";
constexpr const char *kQrmObject = "BENCHQRM";
constexpr const char *kGroup = "bench";
constexpr uint32_t kSizes[] = {64, 4096};
constexpr uint32_t kMaxBody = 4096;
constexpr uint32_t kPktOverhead = 28; // header and body length
constexpr int32_t kPeerType = DDC_DTYPE(env_sbs_oor, 1);

bool get_evtblk(void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (data == nullptr || len != sizeof *b)
        return false;
    std::memcpy(b, data, sizeof *b);
    return true;
}

void lib_start(uint32_t role)
{
    env_set_process_role(role);
    (void)knl_glo_lock();
    env_all_first_calls();
}

// ---- the manager on a bare link ------------------------------------------------
// Each process has one peer: a stand-in node block whose packets go out as
// one link message each on the link in g_qlink.

knl_net_handle_t g_qlink;
char g_qout[kMaxBody + 64];
ncf_ndb_t *g_peer;

zeb_status_t b_check_link(ncf_fdb_t *, ncf_ndb_t *, uint32_t *id)
{
    *id = 1;
    return ZEB_STS_OK;
}
zeb_status_t b_find_fdb(uint32_t, ncf_ndb_t *, ncf_fdb_t **)
{
    return ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
}
int b_arch(const ncf_ndb_t *, uint32_t, ddc_marshal_operation_t *op)
{
    *op = ddc_marshal_operation_t{};
    return 0;
}
int b_version(const ncf_ndb_t *, uint32_t, uint32_t)
{
    return 1;
}
zeb_status_t b_link(ncf_ndb_t *, zeb_status_t)
{
    return ZEB_STS_OK;
}
zeb_status_t b_disc(ncf_ndb_t *)
{
    return ZEB_STS_OK;
}
// Link I/O's part: gather the pieces into the link's write buffer.
zeb_status_t b_send(const nio_piece_t *pieces, ncf_ndb_t *, int32_t)
{
    uint32_t n = 0;
    for (const nio_piece_t *p = pieces; p->addr != nullptr; p++) {
        std::memcpy(g_qout + n, p->addr, p->len);
        n += p->len;
    }
    knl_net_write(g_qlink.io_han, g_qlink.magic, g_qout, (int32_t)n, kEvQWrite, kSbs, nullptr);
    return ZEB_STS_OK;
}
ncf_ndb_t *b_own()
{
    return nullptr;
}
int b_valid(const ncf_ndb_t *)
{
    return 1;
}
ncf_fdb_t *b_recheck(ncf_fdb_t *f)
{
    return f;
}
const qrm_peer_ops_t kOps = {b_check_link, b_find_fdb, b_arch, b_version, b_link,
                             b_disc,       b_send,     b_own,  b_valid,   b_recheck};

void qrm_setup(const char *peer_name)
{
    (void)qrm_first_call();
    static const char *const d[] = {"%2000UCraw", ""};
    static_assert(sizeof(ncf_ndb_t) <= 2000);
    ddc_define_ds("bench_peer_t", kPeerType, 2000, 8, 0, nullptr, "", d);
    g_peer = static_cast<ncf_ndb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, kPeerType));
    g_peer->ndb_name = const_cast<char *>(peer_name);
    g_peer->ndb_vers = 50200438;
    g_peer->ndb_arch = (ncf_ndb_arch_t)DDC_ARCH_OWN;
    qrm_g_ops = &kOps;
}

// ---- server roles (in the server node) ----------------------------------------

char g_echo[KNL_NET_MAX_HANDLES][kMaxBody + 64];

void echo_ind(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        (void)knl_net_accept_req(b.knlhdl.io_han, b.knlhdl.magic, "ok", 2, kEvAcc, kSbs, nullptr);
}

void echo_acc(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvRead, kSbs, nullptr);
}

void echo_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status) || b.datlen < 0 ||
        (uint32_t)b.datlen > sizeof g_echo[0])
        return;
    char *out = g_echo[b.knlhdl.io_han % KNL_NET_MAX_HANDLES];
    std::memcpy(out, b.datptr, (size_t)b.datlen);
    knl_net_write(b.knlhdl.io_han, b.knlhdl.magic, out, b.datlen, kEvWrite, kSbs, nullptr);
}

void echo_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvRead, kSbs, nullptr);
}

int run_link_echo()
{
    lib_start(env_role_cli);
    if (!zeb_sts_ok(env_set_group(kGroup)))
        return 1;
    evt_listen_ex(kSbs, kEvInd, echo_ind, "bench echo ind");
    evt_listen_ex(kSbs, kEvAcc, echo_acc, "bench echo acc");
    evt_listen_ex(kSbs, kEvRead, echo_read, "bench echo read");
    evt_listen_ex(kSbs, kEvWrite, echo_write, "bench echo write");
    if (!zeb_sts_ok(knl_net_create_object(kEchoObject, kEvInd, kSbs, nullptr)))
        return 1;
    for (;;)
        (void)env_main_loop();
}

// The query server: every query is answered with its own body.
zeb_status_t srv_query(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *, ncf_fdb_t *, int32_t)
{
    return qrm_respond(rsp_id, msg, len, nullptr, nullptr, nullptr);
}

void srv_acc(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status)) {
        g_qlink = b.knlhdl;
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvQRead, kSbs, nullptr);
    }
}

void srv_ind(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        (void)knl_net_accept_req(b.knlhdl.io_han, b.knlhdl.magic, "ok", 2, kEvAcc, kSbs, nullptr);
}

void srv_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status) || b.datlen < 0)
        return;
    // The answer's write completion starts the next read.
    qrm_dispatch_nio_read_pkt(g_peer, b.datptr, (uint32_t)b.datlen);
}

void srv_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvQRead, kSbs, nullptr);
}

int run_qrm_server()
{
    lib_start(env_role_cli);
    if (!zeb_sts_ok(env_set_group(kGroup)))
        return 1;
    qrm_setup("CLIENT");
    if (!zeb_sts_ok(qrm_declare_query_handler(qrm_k_sbs_jam, srv_query, nullptr)))
        return 1;
    evt_listen_ex(kSbs, kEvInd, srv_ind, "bench qrm ind");
    evt_listen_ex(kSbs, kEvAcc, srv_acc, "bench qrm acc");
    evt_listen_ex(kSbs, kEvQRead, srv_read, "bench qrm read");
    evt_listen_ex(kSbs, kEvQWrite, srv_write, "bench qrm write");
    if (!zeb_sts_ok(knl_net_create_object(kQrmObject, kEvInd, kSbs, nullptr)))
        return 1;
    for (;;)
        (void)env_main_loop();
}

int run_zebd()
{
    lib_start(env_role_zebd);
    return knl_net_deliver_name("zebd");
}

// ---- the set-up -------------------------------------------------------------------

struct place_t {
    bool netns = false;
    zeb_testnode_net_t net; // node 0 the client, node 1 the server
    std::string server_addr;
    std::string client_root, server_root;
    uint16_t net_port = 46000;
    std::vector<pid_t> children;
} g_place;

void start_server_role(const char *role, const std::string &self)
{
    std::vector<std::string> argv;
    if (g_place.netns)
        argv = {zeb_testnode_ip(), "netns", "exec", g_place.net.node_ns[1]};
    argv.push_back(self);
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0)
            envs.emplace_back(*e);
    envs.insert(envs.end(), {"ZEB_BENCH_ROLE=" + std::string(role), "ZEB_DIRECTORY=" + g_place.server_root,
                             "ZEB_NET_PORT=" + std::to_string(g_place.net_port)});
    pid_t p = zeb_testnode_spawn(argv, envs, g_place.server_root + "/out/" + role + ".txt", -1);
    if (p > 0)
        g_place.children.push_back(p);
}

void teardown()
{
    for (pid_t p : g_place.children) {
        kill(p, SIGKILL);
        int st;
        zeb_testnode_reap(p, true, &st);
    }
    g_place.children.clear();
    zeb_testnode_delete_net(&g_place.net);
    std::error_code ec;
    if (!g_place.client_root.empty())
        std::filesystem::remove_all(g_place.client_root, ec);
    if (!g_place.server_root.empty())
        std::filesystem::remove_all(g_place.server_root, ec);
}

// ---- the client: this process ----------------------------------------------------------

knl_net_handle_t g_link;
zeb_status_t g_conn_status;
bool g_connected;
bool g_reply;
char g_msg[kMaxBody + 64];
qrm_qcr_t *g_ctx;

void fail_exit(const char *why)
{
    zeb_bench_fail("qrm_round_trip", why);
    teardown();
    std::exit(zeb_bench_exit());
}

void cl_conn(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b = {};
    g_connected = true;
    g_conn_status = get_evtblk(data, len, &b) ? b.status : ZEB_STS_FATAL(KNL_STS_LINKFAIL);
    g_link = b.knlhdl;
    evt_stop_dispatch();
}

void cl_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvRead, kSbs, nullptr);
}

void cl_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status))
        fail_exit("the echo link failed");
    g_reply = true;
    evt_stop_dispatch();
}

void cl_qwrite(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (get_evtblk(data, len, &b) && zeb_sts_ok(b.status))
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kEvQRead, kSbs, nullptr);
}

void cl_qread(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!get_evtblk(data, len, &b) || !zeb_sts_ok(b.status) || b.datlen < 0)
        fail_exit("the query link failed");
    qrm_dispatch_nio_read_pkt(g_peer, b.datptr, (uint32_t)b.datlen);
}

uint32_t g_expect;
zeb_status_t cl_response(zeb_status_t status, void *, void *, uint32_t len, uint32_t, ncf_ndb_t *)
{
    if (status != QRM_STS_NORMAL || len != g_expect)
        fail_exit("an answer failed or changed its length");
    g_reply = true;
    evt_stop_dispatch();
    return ZEB_STS_OK;
}

bool link_connect(const std::string &node, const char *object, knl_net_handle_t *out)
{
    double t0 = zeb_bench_now();
    while (zeb_bench_now() - t0 < 20) {
        g_connected = false;
        (void)knl_net_connect(2, node.c_str(), object, "bench", 5, kEvConn, kSbs, nullptr, nullptr);
        while (!g_connected && zeb_bench_now() - t0 < 30)
            (void)env_main_loop();
        if (!g_connected)
            return false;
        if (zeb_sts_ok(g_conn_status)) {
            *out = g_link;
            return true;
        }
        usleep(20000); // the server's object is not there yet
    }
    return false;
}

bool wait_reply(double t0)
{
    while (!g_reply) {
        (void)env_main_loop();
        if (zeb_bench_now() - t0 > 120) {
            std::fprintf(stderr, "bench_qrm: no answer for too long\n");
            return false;
        }
    }
    return true;
}

double link_round_trips(knl_net_handle_t h, uint64_t n, uint32_t size)
{
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++) {
        g_reply = false;
        knl_net_write(h.io_han, h.magic, g_msg, (int32_t)size, kEvWrite, kSbs, nullptr);
        if (!wait_reply(t0))
            return -1;
    }
    return zeb_bench_now() - t0;
}

double qrm_round_trips(uint64_t n, uint32_t size)
{
    ncf_ndb_t *to[] = {g_peer, nullptr};
    g_expect = size;
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++) {
        g_reply = false;
        if (qrm_query(g_ctx, to, g_msg, size, nullptr, nullptr, nullptr, nullptr) != QRM_STS_NORMAL)
            return -1;
        if (!wait_reply(t0))
            return -1;
    }
    return zeb_bench_now() - t0;
}

} // namespace

int main(int, char **)
{
    if (const char *role = std::getenv("ZEB_BENCH_ROLE"); role != nullptr) {
        zeb_bench_pin_cpu(1);
        if (std::strcmp(role, "zebd") == 0)
            return run_zebd();
        if (std::strcmp(role, "echo") == 0)
            return run_link_echo();
        if (std::strcmp(role, "qrm") == 0)
            return run_qrm_server();
        return 2;
    }
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0)
        return 2;
    self[sl] = '\0';

    g_place.client_root = zeb_testnode_make_root("bench_qrm_cli");
    g_place.server_root = zeb_testnode_make_root("bench_qrm_srv");
    if (g_place.client_root.empty() || g_place.server_root.empty()) {
        zeb_bench_fail("qrm_round_trip", "no node root");
        teardown();
        return zeb_bench_exit();
    }
    std::string why = std::getenv("ZEB_BENCH_NO_NETNS") != nullptr ? "ZEB_BENCH_NO_NETNS is set"
                                                                     : zeb_testnode_netns_unavailable();
    if (why.empty()) {
        g_place.netns =
            zeb_testnode_make_net(&g_place.net, "zq" + std::to_string(getpid()), {"qrmcli", "qrmsrv"}, &why);
        if (!g_place.netns)
            zeb_testnode_delete_net(&g_place.net);
    }
    if (g_place.netns) {
        g_place.server_addr = g_place.net.addresses[1];
        std::printf("bench_qrm: client and server in network namespaces %s and %s (bridge in %s)\n",
                    g_place.net.node_ns[0].c_str(), g_place.net.node_ns[1].c_str(), g_place.net.switch_ns.c_str());
    } else {
        g_place.net_port = zeb_test_free_port();
        g_place.server_addr = "127.0.0.1";
        std::printf("bench_qrm: no network namespaces (%s): both ends on the loopback interface\n", why.c_str());
    }
    std::fflush(stdout);
    start_server_role("zebd", self);
    start_server_role("echo", self);
    start_server_role("qrm", self);

    if (g_place.netns && !zeb_testnode_enter_netns(g_place.net.node_ns[0])) {
        zeb_bench_fail("qrm_round_trip", "cannot enter the client's namespace");
        teardown();
        return zeb_bench_exit();
    }
    zeb_bench_pin_cpu(0);
    setenv("ZEB_DIRECTORY", g_place.client_root.c_str(), 1);
    setenv("ZEB_NET_PORT", std::to_string(g_place.net_port).c_str(), 1);
    lib_start(env_role_cli);
    (void)env_set_group(kGroup);
    qrm_setup("SERVER");
    if (qrm_dcl_query_context(&g_ctx, qrm_best_effort, qrm_k_sbs_jam, cl_response, 0, 1, 0, nullptr) !=
        QRM_STS_NORMAL)
        fail_exit("no query context");
    evt_listen_ex(kSbs, kEvConn, cl_conn, "bench client conn");
    evt_listen_ex(kSbs, kEvWrite, cl_write, "bench client write");
    evt_listen_ex(kSbs, kEvRead, cl_read, "bench client read");
    evt_listen_ex(kSbs, kEvQWrite, cl_qwrite, "bench client qrm write");
    evt_listen_ex(kSbs, kEvQRead, cl_qread, "bench client qrm read");
    std::memset(g_msg, 'm', sizeof g_msg);

    const std::string server = g_place.netns ? g_place.server_addr : "localhost";
    knl_net_handle_t echo;
    if (!link_connect(server, kEchoObject, &echo) || !link_connect(server, kQrmObject, &g_qlink)) {
        char text[128];
        std::snprintf(text, sizeof text, "could not reach the server node (%08x)", (unsigned)g_conn_status);
        fail_exit(text);
    }
    for (uint32_t size : kSizes) {
        const std::string name = "qrm_round_trip_" + std::to_string(size);
        const zeb_bench_case_t c = {name.c_str(), ZEB_BENCH_SPEED, 0.8};
        zeb_bench_compare(
            c, [&](uint64_t n) { return link_round_trips(echo, n, size + kPktOverhead); },
            [&](uint64_t n) { return qrm_round_trips(n, size); });
    }
    knl_net_drop_link(echo.io_han, echo.magic);
    knl_net_drop_link(g_qlink.io_han, g_qlink.magic);
    teardown();
    return zeb_bench_exit();
}
