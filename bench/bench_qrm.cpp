// Query/answer round trips of the query/response manager between two real
// ACPs, against the link round trip of the same bytes between the same two
// network namespaces, interleaved in the same run:
//   qrm_round_trip_<size>  qrm_query of a <size>-byte body from the ACP of
//                          node 0 to the ACP of node 1, whose query handler
//                          answers with qrm_respond of the same body, until
//                          the requester's response handler has it: the
//                          whole path of both ACPs (query context, packet
//                          header, link I/O framing and sequence check on
//                          the link the link machine made, incoming query
//                          and expected answer made and freed); against a
//                          knl_net_write of a message of the same length on
//                          the wire (<size> + 28 for the packet header and
//                          body length, + 16 for the link message header and
//                          packet prefix) and its echo by a plain process
//                          of node 1, on a kernel link between the same two
//                          namespaces.
// The packets travel one per link message (neither side has anything to
// batch).  The dispatch code is qrm_k_sbs_tim (19): the product never
// queries the timer subsystem across nodes.  The ACPs would spin before
// they sleep and the echo would not: every process runs with the spin off
// (zeb_bench_spin_off), so that both sides wait alike.  Target: query rate at least
// 0.8 of the link rate.
#include "bench_acp.h"

#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "ncf/qrm.h"

namespace {

constexpr qrm_dsp_code_t kCode = qrm_k_sbs_tim;
constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kEvInd = 40, kEvAcc = 41, kEvRead = 42, kEvWrite = 43, kEvConn = 44;
constexpr const char *kEchoObject = "BENCHQECHO";
constexpr uint32_t kSizes[] = {64, 4096};
constexpr uint32_t kMaxBody = 4096;
constexpr uint32_t kWireOverhead = QRM_K_HDR_LEN + QRM_K_BODYLEN_LEN + 12 + 4; // packet, link message

bool get_evtblk(void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (data == nullptr || len != sizeof *b)
        return false;
    std::memcpy(b, data, sizeof *b);
    return true;
}

// ---- the baseline's echo (node 1): a plain process with a kernel link object ----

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
    bench_acp_lib_start(env_role_cli);
    evt_listen_ex(kSbs, kEvInd, echo_ind, "bench echo ind");
    evt_listen_ex(kSbs, kEvAcc, echo_acc, "bench echo acc");
    evt_listen_ex(kSbs, kEvRead, echo_read, "bench echo read");
    evt_listen_ex(kSbs, kEvWrite, echo_write, "bench echo write");
    if (!zeb_sts_ok(knl_net_create_object(kEchoObject, kEvInd, kSbs, nullptr)))
        return 1;
    bench_acp_announce();
    for (;;)
        (void)env_main_loop();
}

// ---- the answering ACP (node 1) ------------------------------------------------------

zeb_status_t srv_query(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *, ncf_fdb_t *, int32_t)
{
    return qrm_respond(rsp_id, msg, len, nullptr, nullptr, nullptr);
}

int run_qrm_server()
{
    std::string why;
    if (!bench_acp_become(&why)) {
        std::printf("bench_qrm server: %s\n", why.c_str());
        return 1;
    }
    if (zeb_sts_failed(qrm_declare_query_handler(kCode, srv_query, nullptr)))
        return 1;
    bench_acp_announce();
    for (;;)
        (void)env_main_loop();
}

// ---- the asking ACP (node 0): measures ---------------------------------------------------

knl_net_handle_t g_link;
zeb_status_t g_conn_status;
bool g_connected;
bool g_reply;
bool g_failed;
char g_msg[kMaxBody + 64];
qrm_qcr_t *g_ctx;
ncf_ndb_t *g_peer;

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
        g_failed = true;
    g_reply = true;
    evt_stop_dispatch();
}

uint32_t g_expect;
zeb_status_t cl_response(zeb_status_t status, void *, void *, uint32_t len, uint32_t, ncf_ndb_t *)
{
    if (status != QRM_STS_NORMAL || len != g_expect)
        g_failed = true;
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
        usleep(20000);
    }
    return false;
}

bool wait_reply(double t0)
{
    while (!g_reply) {
        (void)env_main_loop();
        if (zeb_bench_now() - t0 > 120) {
            std::printf("bench_qrm: no answer for too long\n");
            return false;
        }
    }
    if (g_failed)
        std::printf("bench_qrm: a round trip failed\n");
    return !g_failed;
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

int run_client()
{
    std::string why;
    if (!bench_acp_become(&why)) {
        std::printf("bench_qrm: %s\n", why.c_str());
        return 1;
    }
    if (qrm_dcl_query_context(&g_ctx, qrm_best_effort, kCode, cl_response, 0, 1, 0, nullptr) != QRM_STS_NORMAL)
        return 1;
    evt_listen_ex(kSbs, kEvConn, cl_conn, "bench client conn");
    evt_listen_ex(kSbs, kEvWrite, cl_write, "bench client write");
    evt_listen_ex(kSbs, kEvRead, cl_read, "bench client read");
    std::memset(g_msg, 'm', sizeof g_msg);
    g_peer = bench_acp_wait_link(60);
    if (g_peer == nullptr) {
        std::printf("BENCH qrm_round_trip: FAILED (no link to the other ACP within 60 s)\n");
        return 1;
    }
    knl_net_handle_t echo;
    if (!link_connect(std::getenv("ZEB_BENCH_PEER_ADDR"), kEchoObject, &echo)) {
        std::printf("BENCH qrm_round_trip: FAILED (cannot reach the echo, %08x)\n", (unsigned)g_conn_status);
        return 1;
    }
    zeb_bench_pin_cpu(0);
    for (uint32_t size : kSizes) {
        const std::string name = "qrm_round_trip_" + std::to_string(size);
        const zeb_bench_case_t c = {name.c_str(), ZEB_BENCH_SPEED, 0.8};
        zeb_bench_compare(
            c, [&](uint64_t n) { return link_round_trips(echo, n, size + kWireOverhead); },
            [&](uint64_t n) { return qrm_round_trips(n, size); });
    }
    knl_net_drop_link(echo.io_han, echo.magic);
    return zeb_bench_exit();
}

} // namespace

int main(int, char **)
{
    if (const char *role = std::getenv("ZEB_BENCH_ROLE"); role != nullptr) {
        if (std::strcmp(role, "acp-srv") == 0) {
            zeb_bench_pin_cpu(1);
            return run_qrm_server();
        }
        if (std::strcmp(role, "echo") == 0) {
            zeb_bench_pin_cpu(1);
            return run_link_echo();
        }
        if (std::strcmp(role, "acp-cli") == 0)
            return run_client();
        return 2;
    }
    zeb_bench_spin_off("bench_qrm");
    return bench_acp_parent("bench_qrm", {{1, "acp-srv", true}, {1, "echo", true}, {0, "acp-cli", false}}, 540);
}
