// Link I/O over real kernel links.  Each scenario runs in a child process
// (this program started again, with a node root of its own) that plays an
// ACP: a fake port daemon, the object "NIOTEST", and a link from the
// process to itself, so that node block A holds the connecting end and
// node block B the accepted end.  The node network's calls (removal,
// isolation, validity) and the query/response manager's packet handler are
// replaced by recorders.  The kill scenario uses a second child that sends
// until the parent kills it.
#include <gtest/gtest.h>

#include "knl/knl_io.h"
#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/nio_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <zlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../common/child.h"
#include "../common/free_port.h"
#include "tests/common/pump.h"

namespace {

using clk = std::chrono::steady_clock;

#ifdef ZEB_FAULT_INJECTION

int g_failures;
#define CHILD_CHECK(cond)                                                                                     \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            std::fprintf(stderr, "%s:%d CHECK(%s) failed\n", __FILE__, __LINE__, #cond);                      \
            g_failures++;                                                                                     \
        }                                                                                                     \
    } while (0)

constexpr uint32_t kSbs = env_sbs_wbi;
enum : int32_t { kInd = 1, kConn = 2, kAcc = 3, kRawRead = 4 };

std::string root()
{
    return env_or("ZEB_NIO_TEST_ROOT");
}

// ---- recorders standing in for the node network and qrm ----------------------------------

struct pkt_t {
    ncf_ndb_t *ndb;
    std::string data;
};
std::vector<pkt_t> g_pkts;
std::vector<std::pair<ncf_ndb_t *, zeb_status_t>> g_removed;
std::vector<ncf_ndb_t *> g_isolated;
std::vector<ncf_ndb_t *> g_ndbs;

int rec_valid(const void *p)
{
    for (ncf_ndb_t *n : g_ndbs)
        if (n == p)
            return 1;
    return 0;
}

zeb_status_t rec_remove(ncf_ndb_t *p, zeb_status_t sts)
{
    g_removed.emplace_back(p, sts);
    p->ndb_status &= ~(uint32_t)(ncf_ndb_st_connected | ncf_ndb_st_connecting);
    (void)nio_break_link(p);
    return ZEB_STS_OK;
}

zeb_status_t rec_isolate(ncf_ndb_t *p)
{
    g_isolated.push_back(p);
    return ZEB_STS_OK;
}

std::function<void(const pkt_t &)> g_on_pkt;

void rec_dispatch(ncf_ndb_t *p, const void *pkt, uint32_t len)
{
    g_pkts.push_back({p, std::string((const char *)pkt, len)});
    if (g_on_pkt)
        g_on_pkt(g_pkts.back());
}

// ---- the event loop and the connect ------------------------------------------------------

knl_net_handle_t g_conn_h, g_ind_h, g_acc_h;
int g_conn_done, g_ind_done, g_acc_done;
zeb_status_t g_conn_sts;
/* Link records read by the test itself (kRawRead): the bytes on the wire. */
std::vector<std::vector<uint8_t>> g_raw;

void on_evt(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (len != sizeof(knl_net_evtblk_t))
        return;
    knl_net_evtblk_t b;
    std::memcpy(&b, data, sizeof b);
    if (evtcod == kRawRead) {
        CHILD_CHECK(b.status == ZEB_STS_OK && b.datlen >= 0);
        const uint8_t *p = static_cast<const uint8_t *>(b.datptr);
        g_raw.emplace_back(p, p + (b.datlen > 0 ? b.datlen : 0));
        knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, kRawRead, kSbs, nullptr);
    } else if (evtcod == kConn) {
        g_conn_h = b.knlhdl;
        g_conn_sts = b.status;
        g_conn_done++;
    } else if (evtcod == kInd) {
        g_ind_h = b.knlhdl;
        g_ind_done++;
        CHILD_CHECK(knl_net_set_handle_nodename(b.knlhdl.io_han, b.knlhdl.magic, "localhost") == ZEB_STS_OK);
        (void)knl_net_accept_req(b.knlhdl.io_han, b.knlhdl.magic, "ok", 2, kAcc, kSbs, nullptr);
    } else if (evtcod == kAcc) {
        g_acc_h = b.knlhdl;
        g_acc_done++;
    }
}

int g_daemon_fd = -1;

std::vector<int> g_daemon_clients;

// The fake port daemon, without blocking (the process may be its own
// client): accepts, and answers each request once all of it is there,
// from the parameter store.
void daemon_turn()
{
    struct pollfd p = {g_daemon_fd, POLLIN, 0};
    if (g_daemon_fd >= 0 && poll(&p, 1, 0) > 0) {
        int c = accept(g_daemon_fd, nullptr, nullptr);
        if (c >= 0)
            g_daemon_clients.push_back(c);
    }
    for (size_t i = 0; i < g_daemon_clients.size();) {
        int c = g_daemon_clients[i];
        char req[260];
        ssize_t n = recv(c, req, sizeof req, MSG_PEEK | MSG_DONTWAIT);
        uint32_t l = n >= 4 ? ((uint32_t)(uint8_t)req[0] << 24) | ((uint32_t)(uint8_t)req[1] << 16) |
                                  ((uint32_t)(uint8_t)req[2] << 8) | (uint8_t)req[3]
                            : 0;
        if (n == 0 || (n < 0 && errno != EAGAIN) || (n >= 4 && (l < 1 || l > 255))) {
            close(c);
            g_daemon_clients.erase(g_daemon_clients.begin() + (long)i);
            continue;
        }
        if (n < 4 || (uint32_t)n < 4 + l) {
            i++;
            continue;
        }
        (void)recv(c, req, 4 + l, 0);
        req[4 + l - 1] = '\0';
        char obj[256] = "", group[256] = "";
        (void)std::sscanf(req + 4, "%255s %255s", obj, group);
        char value[ENV_PRM_VALUE_SIZE] = "";
        (void)env_prm_get_group_parameter(group, obj, value, sizeof value);
        uint16_t port = 0;
        uint32_t pid = 0;
        (void)knl_link_parse_object_param(value, &port, &pid);
        uint8_t reply[6] = {0, 0, 0, 2, (uint8_t)(port >> 8), (uint8_t)port};
        (void)send(c, reply, sizeof reply, MSG_NOSIGNAL);
        close(c);
        g_daemon_clients.erase(g_daemon_clients.begin() + (long)i);
    }
}

bool pump(const std::function<bool()> &cond, int ms)
{
    return zeb_test_pump(cond, ms, daemon_turn);
}

void child_start(bool daemon)
{
    env_set_process_role(env_role_acp);
    env_all_first_calls();
    (void)knl_glo_lock();
    for (int32_t code = kInd; code <= kRawRead; code++)
        (void)evt_listen_ex(kSbs, (uint32_t)code, on_evt, "nio test link completion");
    /* The node block's type, as the node network registers it. */
    static std::string d = "%" + std::to_string(sizeof(ncf_ndb_t)) + "UBndb_bytes";
    static const char *pieces[] = {d.c_str(), ""};
    ddc_define_ds("ncf_ndb_t", ncf_dt_ndb, sizeof(ncf_ndb_t), alignof(ncf_ndb_t), 0, nullptr, "", pieces);
    (void)nio_startup();
    nio_test_ops_t ops = {rec_valid, rec_remove, rec_isolate, rec_dispatch};
    nio_test_set_ops(&ops);
    if (daemon) {
        g_daemon_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        (void)setsockopt(g_daemon_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)knl_net_get_net_port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CHILD_CHECK(bind(g_daemon_fd, (struct sockaddr *)&sa, sizeof sa) == 0 && listen(g_daemon_fd, 16) == 0);
    }
}

ncf_ndb_t *new_ndb(const char *name, uint32_t vers, knl_net_handle_t h, ncf_ndb_adjacency_t adj)
{
    ncf_ndb_t *n = static_cast<ncf_ndb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, ncf_dt_ndb));
    n->ndb_name = const_cast<char *>(name);
    n->ndb_vers = vers;
    n->ndb_knlhdl = h;
    n->ndb_adjacency = adj;
    n->ndb_link_protocol = ncf_tcp;
    n->ndb_sequence = (uint32_t)g_ndbs.size() + 1;
    n->ndb_status = ncf_ndb_st_connected | (adj == ncf_adj_self ? 0u : (uint32_t)ncf_ndb_st_khndl);
    g_ndbs.push_back(n);
    return n;
}

void up(ncf_ndb_t *n)
{
    nio_init_link(n);
    nio_start_link(n);
}

// The link from this process to itself: A connects, B is the accepted end.
bool make_pair(uint32_t vers_a, uint32_t vers_b, ncf_ndb_t **a, ncf_ndb_t **b)
{
    CHILD_CHECK(knl_net_create_object("NIOTEST", kInd, kSbs, nullptr) == ZEB_STS_OK);
    knl_net_handle_t out = {0, 0};
    (void)knl_net_connect(2, "localhost", "NIOTEST", "hi", 2, kConn, kSbs, nullptr, &out);
    bool ok = pump([] { return g_conn_done > 0 && g_acc_done > 0; }, 10000);
    CHILD_CHECK(ok && g_conn_sts == ZEB_STS_OK);
    if (!ok || g_conn_sts != ZEB_STS_OK)
        return false;
    /* A's peer is B's node and the other way round: each side frames for
       the other's version. */
    *a = new_ndb("NODEB", vers_b, g_conn_h, ncf_adj_neighbour);
    *b = new_ndb("NODEA", vers_a, g_ind_h, ncf_adj_neighbour);
    return true;
}

zeb_status_t send_str(ncf_ndb_t *n, const std::string &s, int32_t sbs = env_sbs_ncf)
{
    nio_piece_t pc[3] = {{s.data(), (uint32_t)(s.size() / 3)},
                         {s.data() + s.size() / 3, (uint32_t)(s.size() - s.size() / 3)},
                         {nullptr, 0}};
    return nio_send_split_pckt(pc, n, sbs);
}

size_t pkts_for(ncf_ndb_t *n)
{
    size_t c = 0;
    for (const pkt_t &p : g_pkts)
        c += p.ndb == n;
    return c;
}

std::string patterned(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (seed + i / 16) % 26);
    return s;
}

constexpr uint32_t kV3 = 20060101, kV2 = NIO_V2_LAST_VERSION;

// ---- scenarios ------------------------------------------------------------------------------

// Packets queued in one pass leave in one message; sequence numbers wrap.
int scenario_batch()
{
    ncf_ndb_t *a, *b;
    if (!make_pair(kV3, kV3, &a, &b))
        return 1;
    up(a);
    up(b);
    CHILD_CHECK(send_str(a, "one") == ZEB_STS_OK);
    CHILD_CHECK(send_str(a, "two!", env_sbs_quo) == ZEB_STS_OK);
    CHILD_CHECK(send_str(a, patterned(5000, 1), 32) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return pkts_for(b) == 3; }, 10000));
    CHILD_CHECK(b->ndb_cn_nio_msgs_rcvd == 1 && b->ndb_cn_nio_pckts_rcvd == 3);
    CHILD_CHECK(a->ndb_cn_nio_msgs_sent == 1 && a->ndb_cn_nio_pckts_sent == 3);
    CHILD_CHECK(a->ndb_cn_nio_send_ncf == 1 && a->ndb_cn_nio_send_quo == 1);
    CHILD_CHECK(g_pkts.size() == 3 && g_pkts[0].data == "one" && g_pkts[1].data == "two!" &&
                g_pkts[2].data == patterned(5000, 1));
    CHILD_CHECK(pump([&] { return !(a->ndb_status & ncf_ndb_st_writing); }, 5000));
    CHILD_CHECK(a->ndb_cn_nio_msgs_done == 1 && a->ndb_cn_nio_done_quo == 1 && a->ndb_cn_nio_xbufs == 0);

    /* 300 messages, one per pass, both ways: the 8-bit sequence number wraps. */
    for (int i = 0; i < 300; i++) {
        size_t before = g_pkts.size();
        CHILD_CHECK(send_str(a, "seq" + std::to_string(i)) == ZEB_STS_OK);
        CHILD_CHECK(send_str(b, "back" + std::to_string(i)) == ZEB_STS_OK);
        if (!pump([&] { return g_pkts.size() == before + 2; }, 5000)) {
            CHILD_CHECK(!"message lost");
            break;
        }
    }
    CHILD_CHECK(b->ndb_rcnt == 301 && a->ndb_rcnt == 300 && a->ndb_xcnt == 301);
    CHILD_CHECK(g_removed.empty());
    CHILD_CHECK(env_get_node_counters()->nio_bytes_alloc == 0 ||
                pump([] { return env_get_node_counters()->nio_bytes_alloc == 0; }, 2000));

    /* A link with a latency holds a new buffer that long. */
    a->ndb_latency = 2;
    uint32_t sent = a->ndb_cn_nio_msgs_sent, tmo = a->ndb_cn_nio_tmo_sends;
    CHILD_CHECK(send_str(a, "held") == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return a->ndb_cn_nio_tmo_sends > tmo; }, 2000));
    CHILD_CHECK(a->ndb_cn_nio_msgs_sent == sent && a->ndb_xbuf == nullptr);
    CHILD_CHECK(pump([&] { return !g_pkts.empty() && g_pkts.back().data == "held"; }, 5000));
    a->ndb_latency = 0;

    /* Hold and write timers that name no buffer (stale, or posted by
       someone else) are dropped: nothing is written through the address. */
    {
        std::vector<uint64_t> decoy(1024, 0x5a5a5a5a5a5a5a5aull);
        uint32_t tmo_before = a->ndb_cn_nio_tmo_sends;
        for (void *addr : {static_cast<void *>(decoy.data()), reinterpret_cast<void *>(uintptr_t{0x1094})}) {
            CHILD_CHECK(evt_gen(env_sbs_nio, nio_ev_pckthold, &addr, sizeof addr) == ZEB_STS_OK);
            CHILD_CHECK(evt_gen(env_sbs_nio, nio_ev_link_blocked, &addr, sizeof addr) == ZEB_STS_OK);
        }
        (void)pump([] { return false; }, 100);
        CHILD_CHECK(std::all_of(decoy.begin(), decoy.end(), [](uint64_t w) { return w == 0x5a5a5a5a5a5a5a5aull; }));
        CHILD_CHECK(a->ndb_cn_nio_tmo_sends == tmo_before && g_removed.empty() && g_isolated.empty());
        CHILD_CHECK((a->ndb_status & ncf_ndb_st_connected) != 0);
    }

    /* The own node: messages go through the event queue, one per pass. */
    ncf_ndb_t *s = new_ndb("SELF", kV3, {0, 0}, ncf_adj_self);
    up(s);
    size_t before = g_pkts.size();
    CHILD_CHECK(send_str(s, "me1") == ZEB_STS_OK);
    CHILD_CHECK(send_str(s, "me2") == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return pkts_for(s) == 2; }, 5000));
    CHILD_CHECK(s->ndb_cn_nio_msgs_rcvd == 1 && g_pkts.size() == before + 2 && g_pkts[before].data == "me1");
    CHILD_CHECK(s->ndb_cn_nio_xbufs == 0 && (s->ndb_status & ncf_ndb_st_reading));
    /* A packet's handler deletes the node block's buffers while its own
       message is being read: the buffer is freed once, after the read. */
    g_on_pkt = [s](const pkt_t &p) {
        if (p.data == "me3")
            CHILD_CHECK(nio_delete_nwb(s) == ZEB_STS_OK);
    };
    CHILD_CHECK(send_str(s, "me3") == ZEB_STS_OK);
    CHILD_CHECK(send_str(s, "me4") == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return pkts_for(s) == 4; }, 5000));
    g_on_pkt = nullptr;
    (void)pump([] { return false; }, 50);
    CHILD_CHECK(env_get_node_counters()->nio_bytes_alloc == 0 && s->ndb_cn_nio_xbufs == 0);

    /* Not connected: nothing is queued. */
    ncf_ndb_t *d = new_ndb("DOWN", kV3, {0, 0}, ncf_adj_neighbour);
    d->ndb_status = 0;
    CHILD_CHECK(send_str(d, "x") == ZEB_STS_FATAL(NIO_STS_E_NOLINK));
    CHILD_CHECK(d->ndb_xbuf == nullptr);
    return 0;
}

/* The link message a version-3 peer must receive for these packets, sent
   as message number seq without a checksum: every byte of it, the fill in
   front of each prefix zero. */
std::vector<uint8_t> wire_v3(uint8_t seq, const std::vector<std::string> &pkts)
{
    std::vector<uint8_t> m(12, 0);
    for (const std::string &p : pkts) {
        while (m.size() % 4 != 0)
            m.push_back(0);
        uint32_t n = (uint32_t)p.size();
        m.insert(m.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        m.insert(m.end(), p.begin(), p.end());
    }
    uint32_t len = (uint32_t)m.size(), cnt = (uint32_t)pkts.size();
    m[0] = NIO_MARK_PLAIN;
    m[1] = NIO_HDRV3_LEN;
    m[2] = seq;
    std::memcpy(&m[4], &len, 4); /* little-endian: the receiver's representation */
    std::memcpy(&m[8], &cnt, 4);
    return m;
}

size_t nwb_records()
{
    size_t n = 0;
    uint32_t ctx = 0;
    while (rdm_find(nullptr, nio_dt_nwb, &ctx) != nullptr)
        n++;
    return n;
}

// Write buffers are reused without being cleared: after a message that
// filled a buffer with 0xEE, small packets whose prefixes need fill go out
// with every byte as the framing defines it (fill zero, nothing of the
// earlier message), with a checksum byte too.
int scenario_wire()
{
    ncf_ndb_t *a, *b;
    if (!make_pair(kV3, kV3, &a, &b))
        return 1;
    (void)b; /* its end is read by the test, not by link I/O */
    up(a);
    knl_net_read(g_ind_h.io_han, g_ind_h.magic, kRawRead, kSbs, nullptr);

    const std::vector<std::string> big = {std::string(NIO_MAX_PCKT - 100, '\xEE'), std::string(37, '\xEE')};
    for (const std::string &p : big)
        CHILD_CHECK(send_str(a, p) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return g_raw.size() == 1 && !(a->ndb_status & ncf_ndb_st_writing); }, 10000));
    CHILD_CHECK(g_raw.size() == 1 && g_raw[0] == wire_v3(0, big));
    const size_t records = nwb_records(); /* the freed buffer, kept */
    CHILD_CHECK(records >= 1 && env_get_node_counters()->nio_bytes_alloc == 0);

    const std::vector<std::string> small = {"a", "bc", "def", "ghijk", "lmnopqrstuvw", "x"};
    for (const std::string &p : small)
        CHILD_CHECK(send_str(a, p) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return g_raw.size() == 2 && !(a->ndb_status & ncf_ndb_st_writing); }, 10000));
    CHILD_CHECK(nwb_records() == records); /* it went out of the reused buffer */
    std::vector<uint8_t> want = wire_v3(1, small);
    if (g_raw.size() == 2 && g_raw[1] != want) {
        for (size_t i = 0; i < std::min(want.size(), g_raw[1].size()); i++)
            if (want[i] != g_raw[1][i])
                std::fprintf(stderr, "byte %zu: 0x%02x on the wire, 0x%02x wanted\n", i, g_raw[1][i], want[i]);
        std::fprintf(stderr, "%zu bytes on the wire, %zu wanted\n", g_raw[1].size(), want.size());
    }
    CHILD_CHECK(g_raw.size() == 2 && g_raw[1] == want);

    /* With the checksum: byte 0 is the marker 0, the sum byte follows the
       message; it is written, not left from the message before. */
    nio_set_link_checksum(a, 1);
    for (const std::string &p : small)
        CHILD_CHECK(send_str(a, p) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return g_raw.size() == 3; }, 10000));
    want = wire_v3(2, small);
    want[0] = NIO_MARK_PLAIN_LRC;
    uint8_t sum = 0;
    for (uint8_t c : want)
        sum = (uint8_t)(sum + c);
    want.push_back((uint8_t)(0u - sum));
    CHILD_CHECK(g_raw.size() == 3 && g_raw[2] == want);
    CHILD_CHECK(g_removed.empty());
    return 0;
}

uint32_t done_bytes(const ncf_ndb_t *n)
{
    return n->ndb_cn_nio_done_kbytes * 1024 + n->ndb_cn_nio_done_bytes;
}

bool idle(ncf_ndb_t *a, ncf_ndb_t *b)
{
    return pump([&] { return !(a->ndb_status & ncf_ndb_st_writing) && !(b->ndb_status & ncf_ndb_st_writing); },
                5000);
}

// Compression on (COMPRESS_ALL_PCKT): version-3 messages go compressed,
// version-2 ones plain.
int scenario_compress()
{
    ncf_ndb_t *a, *b;
    if (!make_pair(kV3, kV3, &a, &b))
        return 1;
    up(a);
    up(b);
    std::string big = patterned(30000, 7), small = patterned(600, 3);
    CHILD_CHECK(send_str(a, big) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return pkts_for(b) == 1; }, 10000));
    CHILD_CHECK(send_str(b, big) == ZEB_STS_OK);
    CHILD_CHECK(send_str(b, small) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return pkts_for(a) == 2; }, 10000));
    CHILD_CHECK(idle(a, b));
    uint32_t a_sent = done_bytes(a);
    CHILD_CHECK(a_sent < 30016 / 4);
    CHILD_CHECK(done_bytes(b) < 30620 / 4);
    CHILD_CHECK(a->ndb_cn_nio_bytes_rcvd == 30620);

    /* Both ends now speak version 2 (checked at every buffer, send and read). */
    a->ndb_vers = b->ndb_vers = kV2;
    CHILD_CHECK(send_str(a, big) == ZEB_STS_OK);
    CHILD_CHECK(pump([&] { return pkts_for(b) == 2; }, 10000));
    CHILD_CHECK(idle(a, b));
    CHILD_CHECK(done_bytes(a) - a_sent == 7 + 2 + 30000);
    CHILD_CHECK(g_pkts.size() == 4 && g_pkts[0].data == big && g_pkts[1].data == big && g_pkts[2].data == small &&
                g_pkts[3].data == big);
    CHILD_CHECK(g_removed.empty());
    return 0;
}

// The checksum follows the peer; the operator's choice holds.
int scenario_checksum()
{
    ncf_ndb_t *a, *b;
    if (!make_pair(kV3, kV3, &a, &b))
        return 1;
    up(a);
    up(b);
    size_t na = 0, nb = 0;
    auto a_to_b = [&](const char *s) {
        CHILD_CHECK(send_str(a, s) == ZEB_STS_OK);
        nb++;
        CHILD_CHECK(pump([&] { return pkts_for(b) == nb; }, 5000));
    };
    auto b_to_a = [&](const char *s) {
        CHILD_CHECK(send_str(b, s) == ZEB_STS_OK);
        na++;
        CHILD_CHECK(pump([&] { return pkts_for(a) == na; }, 5000));
    };
    const uint32_t on = ncf_ndb_st_chksum;
    /* A's operator switches it on; B follows; B's answer ends A's wait. */
    nio_set_link_checksum(a, 1);
    a_to_b("sum1");
    CHILD_CHECK((b->ndb_status & on) && b->ndb_cn_nio_lrctrailer == 1);
    b_to_a("sum2");
    CHILD_CHECK(!(a->ndb_status & ncf_ndb_st_chksum_enable_ack_pend) && a->ndb_cn_nio_lrctrailer == 1);
    /* A's operator switches it off: B, which only followed, follows again. */
    nio_set_link_checksum(a, 0);
    a_to_b("plain1");
    CHILD_CHECK(!(b->ndb_status & on) && b->ndb_cn_nio_lrcundone == 1);
    b_to_a("plain2");
    CHILD_CHECK(!(a->ndb_status & on) && !(a->ndb_status & ncf_ndb_st_chksum_disable_ack_pend));
    /* B's operator switches it on; A follows. */
    nio_set_link_checksum(b, 1);
    b_to_a("sum3");
    CHILD_CHECK(a->ndb_status & on);
    a_to_b("sum4");
    CHILD_CHECK(!(b->ndb_status & ncf_ndb_st_chksum_enable_ack_pend));
    /* A plain message from A cannot switch off what B's operator set. */
    nio_set_link_checksum(a, 0);
    a_to_b("plain3");
    CHILD_CHECK(b->ndb_status & on);
    /* and A, waiting for a plain message, does not follow B's checksum. */
    b_to_a("sum5");
    CHILD_CHECK(!(a->ndb_status & on) && (a->ndb_status & ncf_ndb_st_chksum_disable_ack_pend));
    CHILD_CHECK(g_removed.empty() && a->ndb_cn_nio_lrcerror == 0 && b->ndb_cn_nio_lrcerror == 0);
    return 0;
}

// A write that never completes isolates the link after NIO_WRITE_TIMEOUT.
int scenario_blocked()
{
    ncf_ndb_t *a, *b;
    if (!make_pair(kV3, kV3, &a, &b))
        return 1;
    up(a); /* B never reads */
    std::string big = patterned(NIO_MAX_PCKT, 9);
    for (int i = 0; i < 64 && g_isolated.empty(); i++) {
        CHILD_CHECK(send_str(a, big) == ZEB_STS_OK);
        (void)pump([] { return false; }, 20);
    }
    CHILD_CHECK(pump([] { return !g_isolated.empty(); }, 15000));
    CHILD_CHECK(g_isolated.size() == 1 && g_isolated[0] == a);
    CHILD_CHECK(a->ndb_status & ncf_ndb_st_writing);
    /* Breaking the link keeps only the buffer being written. */
    const uint32_t one = (uint32_t)sizeof(nio_nwb_t);
    CHILD_CHECK(send_str(a, big) == ZEB_STS_OK); /* a queued buffer behind the one being written */
    CHILD_CHECK(env_get_node_counters()->nio_bytes_alloc >= 2 * one);
    (void)nio_break_link(a);
    CHILD_CHECK(env_get_node_counters()->nio_bytes_alloc == one);
    CHILD_CHECK(!(a->ndb_status & ncf_ndb_st_writing) && a->ndb_xbuf == nullptr && a->ndb_cn_nio_xbufs == 0);
    /* A packet queued while the link is only connecting waits; then the
       node block goes without its buffers being dropped (the node network
       does so while a write is outstanding).  Closing the link completes
       the write, which frees its buffer and the one left behind. */
    a->ndb_status = (a->ndb_status & ~(uint32_t)ncf_ndb_st_connected) | ncf_ndb_st_connecting;
    CHILD_CHECK(send_str(a, "late") == ZEB_STS_OK);
    CHILD_CHECK(env_get_node_counters()->nio_bytes_alloc == 2 * one);
    knl_net_handle_t h = a->ndb_knlhdl;
    std::erase(g_ndbs, a);
    RDM_DELETE(env_sbs_ncf, a);
    knl_net_close_link(h.io_han, h.magic, kInd + 20, kSbs, nullptr);
    CHILD_CHECK(pump([] { return env_get_node_counters()->nio_bytes_alloc == 0; }, 5000));
    return 0;
}

// Server of the kill scenario: B reads what the sender sends until the link is lost.
int scenario_receiver()
{
    CHILD_CHECK(knl_net_create_object("NIOTEST", kInd, kSbs, nullptr) == ZEB_STS_OK);
    write_file(root() + "/ready", "1");
    CHILD_CHECK(pump([] { return g_acc_done > 0; }, 20000));
    ncf_ndb_t *b = new_ndb("SENDER", kV3, g_ind_h, ncf_adj_neighbour);
    up(b);
    bool lost = pump([] { return !g_removed.empty(); }, 60000);
    CHILD_CHECK(lost);
    CHILD_CHECK(b->ndb_cn_nio_rderror == 1 && g_removed.size() == 1 && g_removed[0].first == b);
    /* Every packet delivered is whole. */
    size_t bad = 0;
    for (size_t i = 0; i < g_pkts.size(); i++)
        bad += g_pkts[i].data != patterned(40000, (uint32_t)i);
    CHILD_CHECK(bad == 0 && g_pkts.size() >= 20);
    CHILD_CHECK(b->ndb_cn_nio_pckts_rcvd == g_pkts.size());
    write_file(root() + "/received", std::to_string(g_pkts.size()));
    return 0;
}

int scenario_sender()
{
    knl_net_handle_t out = {0, 0};
    (void)knl_net_connect(2, "localhost", "NIOTEST", "hi", 2, kConn, kSbs, nullptr, &out);
    CHILD_CHECK(pump([] { return g_conn_done > 0; }, 20000) && g_conn_sts == ZEB_STS_OK);
    ncf_ndb_t *a = new_ndb("RECEIVER", kV3, g_conn_h, ncf_adj_neighbour);
    up(a);
    for (uint32_t i = 0;; i++) {
        CHILD_CHECK(send_str(a, patterned(40000, i)) == ZEB_STS_OK);
        (void)pump([&] { return a->ndb_cn_nio_msgs_done > i; }, 1000);
        if (i == 20)
            write_file(root() + "/sending", "1");
    }
}

// Received messages handed straight to the read handler, as the kernel
// would complete them: every fault breaks the link with its status and
// delivers nothing.
std::vector<uint8_t> frame_v3(uint8_t seq, const std::vector<std::string> &pkts, int chksum = 0)
{
    std::vector<uint8_t> m(NIO_NWB_MSG + 1);
    nio_fmt_t f{1, 0, 0, 0};
    nio_frm_init(m.data(), 1);
    for (const std::string &p : pkts) {
        nio_piece_t pc[2] = {{p.data(), (uint32_t)p.size()}, {nullptr, 0}};
        nio_frm_add(m.data(), &f, pc, (uint32_t)p.size());
    }
    static std::vector<uint8_t> z(NIO_ZAREA);
    nio_seal_t seal;
    CHILD_CHECK(nio_frm_seal(m.data(), &f, seq, 0, chksum, 0, NIO_THRESHOLD_DEFAULT, z.data(), &seal));
    m.resize(seal.len);
    return m;
}

struct inject_row_t {
    const char *name;
    uint32_t vers;
    std::vector<uint8_t> msg;
    zeb_status_t kstatus;
    zeb_status_t removed; /* ZEB_STS_OK: not removed */
    size_t delivered;
};

int scenario_inject()
{
    std::vector<uint8_t> good = frame_v3(0, {"abc", "defgh"});
    std::vector<uint8_t> longer = good;
    longer.insert(longer.end(), 5, 0);
    std::vector<uint8_t> leftover = good;
    leftover.insert(leftover.end(), 3, 0);
    uint32_t l = (uint32_t)leftover.size();
    memcpy(&leftover[4], &l, 4);
    std::vector<uint8_t> badsum = frame_v3(0, {"abc"}, 1);
    badsum[13] ^= 0x40;
    std::vector<uint8_t> zbomb(NIO_HDRV3_LEN);
    {
        std::vector<uint8_t> plain(200000, 0);
        uLongf n = compressBound(plain.size());
        std::vector<uint8_t> st(n);
        compress2(st.data(), &n, plain.data(), plain.size(), 9);
        zbomb[0] = NIO_MARK_COMPRESSED;
        zbomb[1] = NIO_HDRV3_LEN;
        uint32_t L = NIO_HDRV3_LEN + (uint32_t)n, c = 1;
        memcpy(&zbomb[4], &L, 4);
        memcpy(&zbomb[8], &c, 4);
        zbomb.insert(zbomb.end(), st.begin(), st.begin() + (long)n);
    }
    const zeb_status_t kLinkfail = ZEB_STS_FATAL(KNL_STS_LINKFAIL);
    const inject_row_t rows[] = {
        {"good", kV3, good, ZEB_STS_OK, ZEB_STS_OK, 2},
        {"wrong sequence number", kV3, frame_v3(1, {"abc"}), ZEB_STS_OK, ZEB_STS_BADNETMSG, 0},
        {"one byte short", kV3, std::vector<uint8_t>(good.begin(), good.end() - 1), ZEB_STS_OK,
         ZEB_STS_FATAL(NIO_STS_E_LEN), 0},
        {"shorter than a header", kV3, std::vector<uint8_t>(good.begin(), good.begin() + 9), ZEB_STS_OK,
         ZEB_STS_FATAL(NIO_STS_E_LEN), 0},
        {"five bytes too long", kV3, longer, ZEB_STS_OK, ZEB_STS_OK, 2},
        {"three bytes unaccounted", kV3, leftover, ZEB_STS_OK, ZEB_STS_BADNETMSG, 0},
        {"checksum wrong", kV3, badsum, ZEB_STS_OK, ZEB_STS_FATAL(ZEB_STS_LRCERROR), 0},
        {"inflates beyond the limit", kV3, zbomb, ZEB_STS_OK, ZEB_STS_BADNETMSG, 0},
        {"version-2 interrupt", kV2, {1, 2, 3, 4}, ZEB_STS_OK, ZEB_STS_OK, 0},
        {"kernel read failure", kV3, {}, kLinkfail, kLinkfail, 0},
    };
    for (const inject_row_t &r : rows) {
        g_pkts.clear();
        g_removed.clear();
        ncf_ndb_t *x = new_ndb(r.name, r.vers, {0, 0}, ncf_adj_neighbour);
        x->ndb_status &= ~(uint32_t)ncf_ndb_st_khndl; /* no kernel read: the test completes it */
        up(x);
        std::vector<uint8_t> buf = r.msg;
        knl_net_evtblk_t ev;
        memset(&ev, 0, sizeof ev);
        ev.usrhdl = x;
        ev.status = r.kstatus;
        ev.datptr = buf.empty() ? nullptr : buf.data();
        ev.datlen = (int32_t)buf.size();
        CHILD_CHECK(evt_gen_knl(env_sbs_nio, nio_ev_read, &ev, sizeof ev) == ZEB_STS_OK);
        (void)pump([&] { return (x->ndb_status & ncf_ndb_st_reading) || !g_removed.empty(); }, 2000);
        (void)pump([] { return false; }, 20);
        bool ok = g_pkts.size() == r.delivered &&
                  (r.removed == ZEB_STS_OK ? g_removed.empty()
                                           : g_removed.size() == 1 && g_removed[0].second == r.removed);
        if (!ok)
            std::fprintf(stderr, "%s: delivered %zu, removed %zu (0x%x)\n", r.name, g_pkts.size(), g_removed.size(),
                         g_removed.empty() ? 0u : (unsigned)g_removed[0].second);
        CHILD_CHECK(ok);
        CHILD_CHECK(r.removed != ZEB_STS_OK || (x->ndb_status & ncf_ndb_st_reading));
        if (std::string(r.name) == "five bytes too long")
            CHILD_CHECK(x->ndb_cn_nio_recv2long == 1 && x->ndb_cn_nio_recv2longbytes == 4);
        if (std::string(r.name) == "version-2 interrupt")
            CHILD_CHECK(x->ndb_cn_nio_msgs_rcvd == 0);
    }

    /* A completion for a node block that is gone is dropped. */
    ncf_ndb_t *gone = new_ndb("gone", kV3, {0, 0}, ncf_adj_neighbour);
    gone->ndb_status &= ~(uint32_t)ncf_ndb_st_khndl;
    up(gone);
    g_ndbs.pop_back();
    g_pkts.clear();
    std::vector<uint8_t> buf = good;
    knl_net_evtblk_t ev;
    memset(&ev, 0, sizeof ev);
    ev.usrhdl = gone;
    ev.status = ZEB_STS_OK;
    ev.datptr = buf.data();
    ev.datlen = (int32_t)buf.size();
    CHILD_CHECK(evt_gen_knl(env_sbs_nio, nio_ev_read, &ev, sizeof ev) == ZEB_STS_OK);
    (void)pump([] { return false; }, 50);
    CHILD_CHECK(g_pkts.empty() && gone->ndb_cn_nio_msgs_rcvd == 0);
    return 0;
}

int child_main()
{
    std::string sc = env_or("ZEB_NIO_TEST_SCENARIO");
    child_start(sc != "sender");
    if (sc == "batch")
        return scenario_batch() + g_failures;
    if (sc == "compress")
        return scenario_compress() + g_failures;
    if (sc == "checksum")
        return scenario_checksum() + g_failures;
    if (sc == "blocked")
        return scenario_blocked() + g_failures;
    if (sc == "inject")
        return scenario_inject() + g_failures;
    if (sc == "wire")
        return scenario_wire() + g_failures;
    if (sc == "receiver")
        return scenario_receiver() + g_failures;
    if (sc == "sender")
        return scenario_sender() + g_failures;
    return 99;
}

#endif // ZEB_FAULT_INJECTION

class NioLink : public ::testing::Test {
  protected:
    std::string top;
    uint16_t port = 0;
    std::vector<pid_t> kids;

    void SetUp() override
    {
#ifndef ZEB_FAULT_INJECTION
        GTEST_SKIP() << "needs the test seams";
#endif
        char tmpl[] = "/tmp/zeb_nio_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        port = zeb_test_free_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        for (pid_t p : kids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::error_code ec;
        if (std::getenv("ZEB_NIO_TEST_KEEP") == nullptr)
            std::filesystem::remove_all(top, ec);
    }
    pid_t spawn(const std::string &name, const std::string &scenario, zeb_test_env_t env = {})
    {
        std::string r = top + "/" + name;
        std::filesystem::create_directories(r);
        env.insert(env.end(), {{"ZEB_DIRECTORY", r},
                               {"ZEB_NIO_TEST_ROOT", r},
                               {"ZEB_NIO_TEST_SCENARIO", scenario},
                               {"ZEB_NET_PORT", std::to_string(port)}});
        pid_t pid = zeb_test_spawn_child("NioLinkChild", env, r + "/child.log");
        kids.push_back(pid);
        return pid;
    }
    int finish(pid_t pid, int ms = 90000)
    {
        int code = zeb_test_finish_child(pid, ms);
        std::erase(kids, pid);
        return code;
    }
    std::string log(const std::string &name) { return read_file(top + "/" + name + "/child.log"); }
    void run(const std::string &scenario, zeb_test_env_t env = {})
    {
        pid_t p = spawn(scenario, scenario, env);
        EXPECT_EQ(finish(p), 0) << log(scenario);
    }
};

TEST_F(NioLink, PacketsOfOnePassLeaveInOneMessageAndSequenceNumbersWrap)
{
    run("batch");
}

TEST_F(NioLink, CompressionRoundTripsAndNeverGoesToVersionTwoPeers)
{
    run("compress", {{"ZEB_COMPRESS_ALL_PCKT", "1"}, {"ZEB_COMPRESS_PCKT_THRESHOLD", "512"}});
}

TEST_F(NioLink, ChecksumFollowsThePeerButTheOperatorsChoiceHolds)
{
    run("checksum");
}

TEST_F(NioLink, AWriteThatNeverCompletesIsolatesTheLink)
{
    run("blocked", {{"ZEB_NIO_WRITE_TIMEOUT", "1"}, {"ZEB_SO_SNDBUF_RCVBUF", "4096"}});
}

TEST_F(NioLink, ReusedWriteBuffersPutOnlyTheCurrentMessageOnTheWire)
{
    run("wire");
}

TEST_F(NioLink, BadMessagesBreakTheLinkAndDeliverNothing)
{
    run("inject");
}

TEST_F(NioLink, APeerKilledMidStreamGivesLinkLossAndNothingHalfDelivered)
{
    pid_t r = spawn("receiver", "receiver");
    ASSERT_TRUE(wait_for_file(top + "/receiver/ready", 20000)) << log("receiver");
    pid_t s = spawn("sender", "sender");
    ASSERT_TRUE(wait_for_file(top + "/sender/sending", 30000)) << log("sender");
    kill(s, SIGKILL);
    finish(s);
    EXPECT_EQ(finish(r), 0) << log("receiver");
}

} // namespace

ZEB_TEST_CHILD(NioLinkChild)
{
    if (env_or("ZEB_NIO_TEST_SCENARIO").empty())
        FAIL() << "started without ZEB_NIO_TEST_SCENARIO";
    int rc = 98;
#ifdef ZEB_FAULT_INJECTION
    rc = child_main();
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}
