// Link I/O between two real ACPs, against raw TCP writes of the same bytes
// between the same two network namespaces, interleaved in the same run:
//   nio_one_way_1k  1024-byte packets queued with nio_send_split_pckt on
//                   the link the link machine made between the two ACPs,
//                   kBurst packets per pass of the sender's event loop (so
//                   that each pass's packets go out as one framed link
//                   message, as the product batches), counted by the
//                   receiving ACP's query handler of the benchmark's
//                   dispatch code (each packet is a query of the
//                   no-response class: the receiving side is the product's
//                   whole path, framing check, sequence check, packet
//                   header, handler); against a sender that copies the same
//                   1024-byte packets into version-3 link framing, kBurst
//                   per write (the link message the subject sends), writes
//                   them with blocking send() on a TCP connection, and a
//                   receiver that reads what the socket has in large
//                   pieces and walks each message's packet prefixes,
//                   counting packets.  Both ends of the raw connection get
//                   the socket options the product gives every link, by
//                   the product's own routines and settings: the buffer
//                   sizes of ZEB_SO_SNDBUF_RCVBUF (knl_net_set_buf; the
//                   sender before its connect, as a link that connects,
//                   the receiver on the accepted socket, as a link that
//                   accepts) and TCP_NODELAY as ZEB_TCP_NODELAY says, so
//                   that the ratio measures our code and not a difference
//                   of configuration.
// One operation is one packet.  The sender queues the next burst when a
// link write completes, so that at most one message is in the kernel's
// hands and one waits (the raw sender is held back by its socket buffer).
// When the receiver has counted a sample, it says so to the sender: the
// ACP with a no-response query of the same dispatch code, the raw receiver
// with one byte.
// The dispatch code is qrm_k_sbs_tim (19): the product never queries the
// timer subsystem across nodes.  The ACPs would spin before they sleep and
// the raw ends would not: every process runs with the spin off
// (zeb_bench_spin_off), so that both sides wait alike.
// Target: packet rate at least 0.7 of the raw rate.
#include "bench_acp.h"

#include "knl/knl_net.h"
#include "ncf/nio.h"
#include "ncf/qrm.h"
#include "runtime/tim.h"

#include <netinet/tcp.h>

namespace {

constexpr qrm_dsp_code_t kCode = qrm_k_sbs_tim;
constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kEvKick = 60;
constexpr uint32_t kPacket = 1024;                                      // what nio carries per packet
constexpr uint32_t kBody = kPacket - QRM_K_HDR_LEN - QRM_K_BODYLEN_LEN; // the query's body
constexpr uint32_t kBurst = 32;                                         // packets per loop pass
constexpr uint32_t kMsgMax = NIO_HDRV3_LEN + kBurst * (4 + kPacket);
constexpr uint16_t kRawPort = 46010;
static_assert(kMsgMax <= NIO_MAX_PLAIN);

struct body_head_t {
    uint64_t target; // packets of this sample
    uint64_t seq;
};

// ---- the receiving ACP (node 1) ----------------------------------------------------

qrm_qcr_t *g_done_ctx;
uint64_t g_rx_count;

// ---- the sending ACP (node 0) ---------------------------------------------------------

ncf_ndb_t *g_peer;
uint64_t g_tx_left, g_tx_seq, g_tx_target;
bool g_done;
qrm_msg_hdr_t g_hdr;
uint8_t g_body[kBody];

zeb_status_t on_query(qrm_rsp_id_t *, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *, int32_t)
{
    if (len == sizeof(uint64_t)) { // the sender: a sample's end
        g_done = true;
        evt_stop_dispatch();
        return ZEB_STS_OK;
    }
    if (len != kBody)
        return ZEB_STS_OK;
    body_head_t h;
    std::memcpy(&h, msg, sizeof h);
    if (++g_rx_count >= h.target) {
        g_rx_count = 0;
        ncf_ndb_t *to[] = {p_ndb, nullptr};
        uint64_t n = h.target;
        (void)qrm_query(g_done_ctx, to, &n, sizeof n, nullptr, nullptr, nullptr, nullptr);
    }
    return ZEB_STS_OK;
}

void send_burst()
{
    uint8_t lenw[4];
    uint32_t bl = htonl(kBody);
    std::memcpy(lenw, &bl, 4);
    for (uint32_t i = 0; i < kBurst && g_tx_left > 0; i++, g_tx_left--) {
        body_head_t h = {g_tx_target, ++g_tx_seq};
        std::memcpy(g_body, &h, sizeof h);
        g_hdr.query_id.id1 = (uint32_t)g_tx_seq | 1u;
        nio_piece_t pieces[] = {{&g_hdr, QRM_K_HDR_LEN}, {lenw, 4}, {g_body, kBody}, {nullptr, 0}};
        if (zeb_sts_failed(nio_send_split_pckt(pieces, g_peer, (int32_t)env_sbs_wbi))) {
            std::printf("bench_nio: the link went away\n");
            std::exit(1);
        }
    }
}

// After link I/O's own completion handling (which sent the waiting
// message): the next burst waits behind it.
void on_write(uint32_t, uint32_t, void *, uint32_t)
{
    if (g_tx_left > 0)
        send_burst();
}

void on_kick(uint32_t, uint32_t, void *, uint32_t)
{
    if (g_tx_left > 0)
        send_burst();
}

uint64_t g_msgs, g_pckts; // of the last subject sample

double nio_sample(uint64_t n)
{
    g_tx_left = g_tx_target = n;
    g_done = false;
    uint32_t m0 = g_peer->ndb_cn_nio_msgs_sent, p0 = g_peer->ndb_cn_nio_pckts_sent;
    double t0 = zeb_bench_now();
    send_burst();                                            // one pass: the first message
    (void)tim_set_timer(kSbs, kEvKick, nullptr, 0, 0, nullptr); // next pass: the one that waits
    while (!g_done) {
        (void)env_main_loop();
        if (zeb_bench_now() - t0 > 120) {
            std::printf("bench_nio: the receiver did not count the sample (%llu left to queue)\n",
                        (unsigned long long)g_tx_left);
            return -1;
        }
    }
    double t = zeb_bench_now() - t0;
    g_msgs = g_peer->ndb_cn_nio_msgs_sent - m0;
    g_pckts = g_peer->ndb_cn_nio_pckts_sent - p0;
    return t;
}

// ---- the raw baseline -----------------------------------------------------------------

bool io_all(int fd, void *buf, size_t n, bool writing)
{
    char *b = static_cast<char *>(buf);
    size_t off = 0;
    while (off < n) {
        ssize_t r = writing ? send(fd, b + off, n - off, MSG_NOSIGNAL) : recv(fd, b + off, n - off, 0);
        if (r <= 0)
            return false;
        off += (size_t)r;
    }
    return true;
}

// The options the product gives a link's socket (knl_link.cpp): TCP_NODELAY
// when ZEB_TCP_NODELAY is 1, the buffer sizes of ZEB_SO_SNDBUF_RCVBUF.
void raw_link_options(int s)
{
    knl_net_tcp_nodelay(s);
    knl_net_set_buf(s);
}

// The raw receiver (node 1): per sample the count, then messages until that
// many packets came, then one byte back.  It reads as much as the socket
// has (up to 256 KB at a time) and walks every complete message in it.
int run_raw_sink()
{
    // The library's first calls read the settings of the socket options.
    bench_acp_lib_start(env_role_cli);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kRawPort);
    if (bind(l, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(l, 4) != 0)
        return 1;
    bench_acp_announce();
    constexpr size_t kCap = 256 * 1024;
    static uint8_t buf[kCap + NIO_MAX_MSG];
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        raw_link_options(c);
        size_t have = 0, at = 0;
        uint64_t target = 0, count = 0;
        bool in_sample = false;
        volatile uint64_t seen = 0;
        for (;;) {
            // Everything complete in buf[at, have).
            for (;;) {
                if (!in_sample) {
                    if (have - at < sizeof target)
                        break;
                    std::memcpy(&target, buf + at, sizeof target);
                    at += sizeof target;
                    in_sample = true;
                    count = 0;
                    continue;
                }
                nio_msg_hdrv3_t h;
                if (have - at < sizeof h)
                    break;
                std::memcpy(&h, buf + at, sizeof h);
                if (h.hdr_msg_len < sizeof h || h.hdr_msg_len > NIO_MAX_MSG)
                    goto next;
                if (have - at < h.hdr_msg_len)
                    break;
                const uint8_t *m = buf + at;
                for (uint32_t pos = sizeof h; pos + 4 <= h.hdr_msg_len;) {
                    uint32_t sz;
                    std::memcpy(&sz, m + pos, 4);
                    sz = ntohl(sz);
                    if (sz > h.hdr_msg_len - pos - 4)
                        goto next;
                    seen = seen + m[pos + 4]; // a look at each packet
                    count++;
                    pos += (4 + sz + 3) & ~3u;
                }
                at += h.hdr_msg_len;
                if (count >= target) {
                    char ack = 1;
                    if (!io_all(c, &ack, 1, true))
                        goto next;
                    in_sample = false;
                }
            }
            if (at > 0) { // keep the incomplete rest at the front
                std::memmove(buf, buf + at, have - at);
                have -= at;
                at = 0;
            }
            ssize_t r = recv(c, buf + have, sizeof buf - have, 0);
            if (r <= 0)
                break;
            have += (size_t)r;
        }
    next:
        close(c);
    }
}

int g_raw = -1;
uint8_t g_raw_pckt[kPacket];
uint8_t g_raw_msg[kMsgMax];

int raw_connect(const char *addr)
{
    return zeb_bench_tcp_connect(addr, kRawPort, raw_link_options);
}

double raw_sample(uint64_t n)
{
    double t0 = zeb_bench_now();
    if (!io_all(g_raw, &n, sizeof n, true))
        return -1;
    uint64_t seq = 0;
    for (uint64_t left = n; left > 0;) {
        uint32_t k = (uint32_t)std::min<uint64_t>(kBurst, left);
        uint32_t pos = NIO_HDRV3_LEN;
        for (uint32_t i = 0; i < k; i++) {
            body_head_t h = {n, ++seq};
            std::memcpy(g_raw_pckt + QRM_K_HDR_LEN + QRM_K_BODYLEN_LEN, &h, sizeof h);
            uint32_t pfx = htonl(kPacket);
            std::memcpy(g_raw_msg + pos, &pfx, 4);
            std::memcpy(g_raw_msg + pos + 4, g_raw_pckt, kPacket);
            pos += 4 + kPacket;
        }
        nio_msg_hdrv3_t hdr = {NIO_MARK_PLAIN, NIO_HDRV3_LEN, 0, 0, pos, k};
        std::memcpy(g_raw_msg, &hdr, sizeof hdr);
        if (!io_all(g_raw, g_raw_msg, pos, true))
            return -1;
        left -= k;
    }
    char ack;
    if (!io_all(g_raw, &ack, 1, false))
        return -1;
    return zeb_bench_now() - t0;
}

// ---- roles ------------------------------------------------------------------------------

int run_receiver()
{
    std::string why;
    if (!bench_acp_become(&why)) {
        std::printf("bench_nio receiver: %s\n", why.c_str());
        return 1;
    }
    if (zeb_sts_failed(qrm_declare_query_handler(kCode, on_query, nullptr)) ||
        qrm_dcl_query_context(&g_done_ctx, qrm_no_response_reqd, kCode, nullptr, 0, 1, 0, nullptr) !=
            QRM_STS_NORMAL)
        return 1;
    bench_acp_announce();
    for (;;)
        (void)env_main_loop();
}

int run_sender()
{
    std::string why;
    if (!bench_acp_become(&why)) {
        std::printf("bench_nio: %s\n", why.c_str());
        return 1;
    }
    if (zeb_sts_failed(qrm_declare_query_handler(kCode, on_query, nullptr)))
        return 1;
    (void)evt_listen_ex(env_sbs_nio, nio_ev_write, on_write, "bench nio write");
    (void)evt_listen_ex(kSbs, kEvKick, on_kick, "bench nio kick");
    g_peer = bench_acp_wait_link(60);
    if (g_peer == nullptr) {
        std::printf("BENCH nio_one_way_1k: FAILED (no link to the other ACP within 60 s)\n");
        return 1;
    }
    g_hdr.type = (uint8_t)QRM_K_PKT_TYPE;
    g_hdr.len = (uint8_t)QRM_K_HDR_LEN;
    g_hdr.dsp_code = (uint16_t)kCode;
    g_hdr.qual = QRM_QUAL_QRY_NR;
    std::memset(g_body, 'p', sizeof g_body);
    std::memset(g_raw_pckt, 'p', sizeof g_raw_pckt);
    std::memcpy(g_raw_pckt, &g_hdr, sizeof g_hdr);
    uint32_t bl = htonl(kBody);
    std::memcpy(g_raw_pckt + QRM_K_HDR_LEN, &bl, 4);
    g_raw = raw_connect(std::getenv("ZEB_BENCH_PEER_ADDR"));
    if (g_raw < 0) {
        std::printf("BENCH nio_one_way_1k: FAILED (cannot reach the raw receiver)\n");
        return 1;
    }
    zeb_bench_pin_cpu(0);
    const zeb_bench_case_t c = {"nio_one_way_1k", ZEB_BENCH_SPEED, 0.7};
    zeb_bench_compare(c, raw_sample, nio_sample);
    std::printf("  nio_one_way_1k: the last subject sample sent %llu packets in %llu link messages (the raw "
                "sender: %u per write)\n",
                (unsigned long long)g_pckts, (unsigned long long)g_msgs, kBurst);
    std::fflush(stdout);
    close(g_raw);
    return zeb_bench_exit();
}

} // namespace

int main(int, char **)
{
    if (const char *role = std::getenv("ZEB_BENCH_ROLE"); role != nullptr) {
        if (std::strcmp(role, "acp-recv") == 0) {
            zeb_bench_pin_cpu(1);
            return run_receiver();
        }
        if (std::strcmp(role, "raw-sink") == 0) {
            zeb_bench_pin_cpu(1);
            return run_raw_sink();
        }
        if (std::strcmp(role, "acp-send") == 0)
            return run_sender();
        return 2;
    }
    zeb_bench_spin_off("bench_nio");
    return bench_acp_parent("bench_nio", {{1, "acp-recv", true}, {1, "raw-sink", true}, {0, "acp-send", false}},
                            540);
}
