// Application requests through the real library to a real ACP, against raw
// local messages of the same size between the same two processes:
//   api_send_1ch    1 KB zeb_send_to_server on one client channel, each
//                   sample ended by one more send that the ACP answers with
//                   a reply, taken by zeb_receive_message;
//                   baseline: the same bodies (header, empty format, 1 KB)
//                   as raw local messages (ipc_send, one per take of the
//                   global lock, the output started after each as the
//                   library does) and the same closing send and reply;
//   api_send_16ch   the same spread over 16 channels, each closed by its own
//                   send and reply;
//   api_credit      the library's sends with flow-control credit as it runs
//                   by default, against the same sends in a second
//                   application process with a grant so large that no
//                   request for credit is made after the first; the two
//                   processes take turns sample by sample (orders and times
//                   on two pipes), so both see the same machine.
//   api_request_info  zeb_request_info of one row's state (class fac,
//                   selected by the facility's name, four items) and all of
//                   its answer (the row and the closed message), one
//                   request after the other; baseline: the local-message
//                   round trip, one raw message that the ACP answers with
//                   an empty reply, taken by zeb_receive_message.
//
// The ACP is the product's (cif_first_call_as_acp_except, without the
// transaction engine, whose front end would abort each transaction for
// want of a router) on node 0 of two nodes (bench_acp.h); the facility's
// router (node 1) never runs, so no engine or router answers the
// application: the ACP role stands in for them with
// listeners of its own: an open is answered opened, an identifier request
// with a block of 65536 identifiers, and a transaction message whose last
// byte is 'E' with an empty reply; raw messages are counted the same way.
// Credit requests go to the ACP's real flow control.
#include "bench_acp.h"

#include "api/api.h"
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "knl/ipc.h"
#include "knl/knl_ipc.h"
#include "zeb/zeb.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kProg = "bench_api";
constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kRawData = 61; // of env_sbs_wbi: a raw transaction message
constexpr uint32_t kBody = 1024;
constexpr int kChannels = 16;

// ---- the ACP role ------------------------------------------------------------

ncf_fdb_t *g_fdb;
uint32_t g_tid_base = 0x10000;
uint64_t g_msgs;

void acp__send_to_app(uint32_t ipchdl, const api_acp2app_msg_t &m, const void *data, uint32_t len)
{
    std::vector<uint8_t> buf(sizeof m + len);
    std::memcpy(buf.data(), &m, sizeof m);
    if (len != 0)
        std::memcpy(buf.data() + sizeof m, data, len);
    (void)ipc_send(env_sbs_api, API_EVT_ACP2APP_MSG, buf.data(), (uint32_t)buf.size(), 1, (int32_t)ipchdl, nullptr);
}

void acp__on_open(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_open_req_t req;
    if (data == nullptr || len < sizeof req)
        return;
    std::memcpy(&req, data, sizeof req);
    (void)api_send_opened_msg(req.chanword, 0, req.ipc_id, g_fdb, 0, 0, ZEB_STS_OK);
}

void acp__on_gettid(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_req_hdr_t h;
    if (data == nullptr || len < sizeof h)
        return;
    std::memcpy(&h, data, sizeof h);
    api_acp2app_msg_t m{};
    m.msgtype = zeb_mt_tid;
    m.msglen = 4;
    m.tid[0] = 0x42454e43; // any fixed node part
    m.tid[6] = g_tid_base;
    g_tid_base += 0x10000;
    uint32_t mask = 0xFFFF;
    acp__send_to_app(h.ipc_id, m, &mask, sizeof mask);
}

// A transaction message (library or raw): counted; one whose last byte is
// 'E' is answered with an empty reply on its channel.
void acp__on_msg(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_txmsg_hdr_t h;
    if (data == nullptr || len < sizeof h)
        return;
    g_msgs++;
    if (static_cast<const uint8_t *>(data)[len - 1] != 'E')
        return;
    std::memcpy(&h, data, sizeof h);
    api_acp2app_msg_t m{};
    m.chan = (uint16_t)(h.hdr.chanword & 0xFFFF);
    m.chan_seq = (uint16_t)(h.hdr.chanword >> 16);
    m.fac_id = h.hdr.fac_id;
    m.msgtype = zeb_mt_reply;
    std::memcpy(m.tid, &h.tid, sizeof m.tid);
    acp__send_to_app(h.hdr.ipc_id, m, nullptr, 0);
}

int acp_role()
{
    bench_acp_lib_start(env_role_cli);
    (void)env_prm_set_parameter(env_prm_scope_group, "partition", "256");
    // Without the transaction engine: its front end would abort every
    // transaction (no router ever runs) before this role's reply.
    zeb_status_t sts = cif_first_call_as_acp_except("crm_startup");
    if (zeb_sts_failed(sts)) {
        std::printf("ACP start-up failed %08x\n", (unsigned)sts);
        return 1;
    }
    // The raw messages of the baseline are this benchmark's own.
    sts = knl_ipc_accept_also(kSbs, kRawData, 1, IPC_MSGMAX);
    if (zeb_sts_failed(sts)) {
        std::printf("raw messages not accepted %08x\n", (unsigned)sts);
        return 1;
    }
    // Node 0 is the facility's front end: an application's client opens are
    // held there for the router's key information, which never comes, so
    // only this role's answer reaches the application.
    sts = zeb_acp_define_facility(bench_acp_facility, {{std::getenv("ZEB_BENCH_NODE0"), NCF_ROLE_FE},
                                                       {std::getenv("ZEB_BENCH_NODE1"), NCF_ROLE_TR}});
    g_fdb = ncf_find_fdb_by_name(bench_acp_facility);
    if (zeb_sts_failed(sts) || g_fdb == nullptr) {
        std::printf("facility definition failed %08x\n", (unsigned)sts);
        return 1;
    }
    (void)evt_listen_ex(env_sbs_api, API_EVT_REQ2ACP_OPEN, acp__on_open, "bench open");
    (void)evt_listen_ex(env_sbs_api, API_EVT_REQ2ACP_GETTID, acp__on_gettid, "bench tid");
    for (uint32_t e : {API_EVT_REQ2ACP_MESSAGE_1, API_EVT_REQ2ACP_MESSAGE_1_STARTED, API_EVT_REQ2ACP_MESSAGE_N})
        (void)evt_listen_ex(env_sbs_api, e, acp__on_msg, "bench msg");
    (void)evt_listen_ex(kSbs, kRawData, acp__on_msg, "bench raw msg");
    bench_acp_announce();
    for (;;)
        (void)env_main_loop();
}

// ---- the application role ----------------------------------------------------

zeb_channel_t g_chan[kChannels];
std::vector<uint8_t> g_data(kBody, 'x'), g_last(kBody, 'x');

bool app_fail(const char *what, zeb_status_t s)
{
    std::printf("BENCH %s: FAILED (%s: %08x)\n", kProg, what, (unsigned)s);
    std::fflush(stdout);
    return false;
}

// Waits for one message of the given type on channel ch.
bool app_wait(zeb_channel_t ch, uint32_t type)
{
    static uint8_t buf[65536];
    zeb_channel_t list[2] = {ch, 0};
    for (;;) {
        zeb_channel_t got = 0;
        zeb_msgsb_t sb{};
        zeb_status_t s = zeb_receive_message(&got, 0, list, buf, sizeof buf, 30000, &sb);
        if (!zeb_sts_ok(s))
            return app_fail("receive", s);
        if (sb.msgtype == type)
            return true;
    }
}

bool app_open()
{
    for (int i = 0; i < kChannels; i++) {
        zeb_status_t s =
            zeb_open_channel(&g_chan[i], ZEB_OPE_CLIENT, bench_acp_facility, nullptr, nullptr, nullptr, 0, nullptr);
        if (!zeb_sts_ok(s))
            return app_fail("open", s);
        if (!app_wait(g_chan[i], zeb_mt_opened))
            return false;
    }
    g_last.back() = 'E';
    // The first message of each channel starts its transaction; all later
    // ones are further messages of it.
    for (int i = 0; i < kChannels; i++) {
        zeb_status_t s = zeb_send_to_server(g_chan[i], 0, g_last.data(), kBody, nullptr);
        if (!zeb_sts_ok(s))
            return app_fail("first send", s);
        if (!app_wait(g_chan[i], zeb_mt_reply))
            return false;
    }
    return true;
}

bool g_ok = true;

// n library sends over the first k channels, then one closing send and
// its reply per channel.
double lib_sample(uint64_t n, int k)
{
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n && g_ok; i++) {
        zeb_status_t s = zeb_send_to_server(g_chan[i % (uint64_t)k], 0, g_data.data(), kBody, nullptr);
        if (!zeb_sts_ok(s))
            g_ok = app_fail("send", s);
    }
    for (int c = 0; c < k && g_ok; c++) {
        zeb_status_t s = zeb_send_to_server(g_chan[c], 0, g_last.data(), kBody, nullptr);
        if (!zeb_sts_ok(s))
            g_ok = app_fail("closing send", s);
    }
    for (int c = 0; c < k && g_ok; c++)
        g_ok = app_wait(g_chan[c], zeb_mt_reply);
    return zeb_bench_now() - t0;
}

// The same bodies as raw local messages to the ACP, one per take of the
// lock; the closing sends and replies go through the library as above.
double raw_sample(uint64_t n, int k)
{
    api_glo_t *g = api_glo();
    std::vector<uint8_t> body(sizeof(api_txmsg_hdr_t) + 1 + kBody, 'x');
    std::memset(body.data(), 0, sizeof(api_txmsg_hdr_t) + 1);
    api_txmsg_hdr_t h{};
    h.hdr.pid = g->own_pid;
    h.hdr.ipc_id = g->own_ipc_id;
    std::memcpy(body.data(), &h, sizeof h);
    int32_t acp = (int32_t)get_acp_ipchdl();
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++) {
        (void)knl_glo_lock();
        zeb_status_t s = ipc_send(kSbs, kRawData, body.data(), (uint32_t)body.size(), 0, acp, nullptr);
        (void)knl_ipc_start_nb_socket_write();
        (void)knl_glo_unlock();
        if (!zeb_sts_ok(s)) {
            g_ok = app_fail("raw send", s);
            break;
        }
    }
    for (int c = 0; c < k && g_ok; c++) {
        zeb_status_t s = zeb_send_to_server(g_chan[c], 0, g_last.data(), kBody, nullptr);
        if (!zeb_sts_ok(s))
            g_ok = app_fail("closing send", s);
    }
    for (int c = 0; c < k && g_ok; c++)
        g_ok = app_wait(g_chan[c], zeb_mt_reply);
    return zeb_bench_now() - t0;
}

// n local-message round trips: one raw message the ACP answers with a
// reply on the first channel, and its reply.
double rt_raw_sample(uint64_t n)
{
    api_glo_t *g = api_glo();
    std::vector<uint8_t> body(sizeof(api_txmsg_hdr_t) + 1 + 64, 'x');
    std::memset(body.data(), 0, sizeof(api_txmsg_hdr_t) + 1);
    body.back() = 'E';
    api_txmsg_hdr_t h{};
    h.hdr.pid = g->own_pid;
    h.hdr.ipc_id = g->own_ipc_id;
    h.hdr.chanword = ((uint32_t)g->chan[g_chan[0]].seq << 16) | (uint32_t)g_chan[0];
    std::memcpy(body.data(), &h, sizeof h);
    int32_t acp = (int32_t)get_acp_ipchdl();
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n && g_ok; i++) {
        (void)knl_glo_lock();
        zeb_status_t s = ipc_send(kSbs, kRawData, body.data(), (uint32_t)body.size(), 0, acp, nullptr);
        (void)knl_ipc_start_nb_socket_write();
        (void)knl_glo_unlock();
        if (!zeb_sts_ok(s))
            g_ok = app_fail("raw round trip", s);
        else
            g_ok = app_wait(g_chan[0], zeb_mt_reply);
    }
    return zeb_bench_now() - t0;
}

// n information requests, each answered in full before the next.
double info_sample(uint64_t n)
{
    static uint8_t buf[65536];
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n && g_ok; i++) {
        zeb_channel_t ch = 0;
        zeb_status_t s = zeb_request_info(&ch, 0, "fac", "fdb_f_name", bench_acp_facility,
                                          "fdb_f_name,fdb_id,fad_flags,fad_fe_nr_keysegs");
        if (!zeb_sts_ok(s)) {
            g_ok = app_fail("request info", s);
            break;
        }
        zeb_channel_t list[2] = {ch, 0};
        uint32_t rows = 0;
        for (;;) {
            zeb_channel_t got = 0;
            zeb_msgsb_t sb{};
            s = zeb_receive_message(&got, 0, list, buf, sizeof buf, 30000, &sb);
            if (!zeb_sts_ok(s)) {
                g_ok = app_fail("receive info", s);
                break;
            }
            if (sb.msgtype == zeb_mt_request_info)
                rows++;
            if (sb.msgtype == zeb_mt_closed) {
                uint32_t st = 0;
                std::memcpy(&st, buf, sizeof st);
                if (!zeb_sts_ok((zeb_status_t)st) || rows != 1)
                    g_ok = app_fail("info answer", (zeb_status_t)st);
                break;
            }
        }
    }
    return zeb_bench_now() - t0;
}

// The credit-off partner: a second application process whose grant no run
// uses up (the grant size is read once per process).  It runs one sample
// per order the measuring process writes on a pipe (the number of sends)
// and answers with the sample's time, so the two sides alternate sample by
// sample like every other case, never running at the same time.
std::string credit_pipe(const char *end)
{
    const char *root = std::getenv("ZEB_DIRECTORY"); // both roles run on node 0
    return std::string(root ? root : ".") + "/out/credit-off." + end;
}

int credit_off_role()
{
    if (!app_open())
        return 1;
    for (const char *end : {"cmd", "res"}) {
        (void)unlink(credit_pipe(end).c_str());
        if (mkfifo(credit_pipe(end).c_str(), 0600) != 0) {
            std::printf("mkfifo %s: %s\n", credit_pipe(end).c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::printf("%s\n", bench_acp_ready);
    std::fflush(stdout);
    int cmd = open(credit_pipe("cmd").c_str(), O_RDONLY);
    int res = open(credit_pipe("res").c_str(), O_WRONLY);
    if (cmd < 0 || res < 0)
        return 1;
    uint64_t n;
    while (read(cmd, &n, sizeof n) == (ssize_t)sizeof n && g_ok) {
        double t = lib_sample(n, 1);
        if (!g_ok)
            t = -1;
        if (write(res, &t, sizeof t) != (ssize_t)sizeof t)
            break;
    }
    return 0;
}

int app_role()
{
    if (!app_open())
        return 1;
    zeb_bench_compare({"api_send_1ch", ZEB_BENCH_SPEED, 0.7}, [](uint64_t n) { return raw_sample(n, 1); },
                      [](uint64_t n) { return lib_sample(n, 1); });
    zeb_bench_compare({"api_send_16ch", ZEB_BENCH_SPEED, 0.7}, [](uint64_t n) { return raw_sample(n, kChannels); },
                      [](uint64_t n) { return lib_sample(n, kChannels); });
    // Credit on (this process) against credit off (the partner), sample by
    // sample.
    int cmd = open(credit_pipe("cmd").c_str(), O_WRONLY);
    int res = cmd < 0 ? -1 : open(credit_pipe("res").c_str(), O_RDONLY);
    if (cmd < 0 || res < 0) {
        zeb_bench_fail("api_credit", "no credit-off partner");
    } else {
        zeb_bench_compare(
            {"api_credit", ZEB_BENCH_SPEED, 0.9},
            [&](uint64_t n) {
                double t = -1;
                if (write(cmd, &n, sizeof n) != (ssize_t)sizeof n || read(res, &t, sizeof t) != (ssize_t)sizeof t ||
                    t < 0) {
                    g_ok = app_fail("credit-off partner", 0);
                    return 1e9;
                }
                return t;
            },
            [](uint64_t n) { return lib_sample(n, 1); });
        close(cmd);
        close(res);
    }
    zeb_bench_compare({"api_request_info", ZEB_BENCH_COST, 3.0}, [](uint64_t n) { return rt_raw_sample(n); },
                      [](uint64_t n) { return info_sample(n); });
    std::fflush(stdout);
    if (!g_ok)
        zeb_bench_failures++;
    return zeb_bench_exit();
}

} // namespace

int main()
{
    const char *role = std::getenv("ZEB_BENCH_ROLE");
    if (role == nullptr) {
        // The credit-off process gets a grant no run exhausts; the
        // measuring one runs with the default.
        return bench_acp_parent(kProg, {{0, "acp-api", true}, {0, "app-nocredit", true}, {0, "app", false}}, 900);
    }
    if (std::strcmp(role, "acp-api") == 0)
        return acp_role();
    if (std::strcmp(role, "app-nocredit") == 0) {
        setenv("ZEB_CREDIT_GRANT_BYTES_API", "2147483647", 1);
        setenv("CREDIT_GRANT_BYTES_API", "2147483647", 1);
        return credit_off_role();
    }
    if (std::strcmp(role, "app") == 0)
        return app_role();
    return 2;
}
