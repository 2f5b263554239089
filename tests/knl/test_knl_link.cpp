// Network links.  The framing is tested in this process with golden bytes
// and every split; the links themselves between real processes on
// loopback: this program runs again (fork + exec) as a link server or a
// link client, named by ZEB_LINK_TEST_ROLE, each with its own node root and
// its own ZEB_NET_PORT.  The server also plays the port daemon on its
// ZEB_NET_PORT (a tiny synchronous one, answering from the real published
// parameter).  Where a test needs exact bytes on the wire, the parent
// itself is the peer, with plain sockets.
#include <gtest/gtest.h>

#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "../common/child.h"
#include "tests/common/pump.h"
#include "tests/common/sock.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr zeb_status_t kOk = ZEB_STS_OK;
constexpr zeb_status_t kClosing = ZEB_STS_FATAL(KNL_STS_CLOSING);
constexpr zeb_status_t kLinkfail = ZEB_STS_FATAL(KNL_STS_LINKFAIL);
constexpr zeb_status_t kRefused = ZEB_STS_FATAL(KNL_STS_REFUSED);
constexpr zeb_status_t kUnreach = ZEB_STS_FATAL(KNL_STS_UNREACH);
constexpr zeb_status_t kNomoreaddr = ZEB_STS_FATAL(KNL_STS_NOMOREADDR);
constexpr zeb_status_t kObjcreatefailed = ZEB_STS_FATAL(KNL_STS_OBJCREATEFAILED);

constexpr uint32_t kSbs = env_sbs_wbi;
// Completion events of the test (subsystem wbi).
enum : int32_t {
    kInd = 1,     // connect indication
    kConn = 2,    // connect completion
    kAcc = 3,     // accept completion
    kRead = 4,
    kWrite = 5,
    kClose = 6,
    kDelete = 7,  // completions of delete_object
};

std::string framed(const std::string &body)
{
    return zeb_test_be32((uint32_t)body.size()) + body;
}

// Message i of a blast: its size and its bytes.
size_t blast_size(int i)
{
    static const size_t sizes[] = {1, 3, 4, 5, 1000, 4093, 4096, 20000, 65528, 777};
    return sizes[i % 10];
}

std::string blast_body(int i)
{
    std::string s(blast_size(i), '\0');
    for (size_t j = 0; j < s.size(); j++)
        s[j] = (char)((i * 7 + j * 13) & 0xFF);
    return s;
}

// ---- the framing, in this process ---------------------------------------------

struct feed_result_t {
    std::vector<std::string> msgs;
    knl_link_rx_sts_t last = knl_link_rx_more;
};

// Feeds a byte stream in pieces of `step` bytes, growing the buffer on
// demand, until the stream ends or the reader fails.
feed_result_t feed_all(const std::string &stream, size_t step, bool allow_raw, int32_t bufsiz = 65535)
{
    feed_result_t r;
    std::vector<char> buf((size_t)bufsiz);
    knl_link_rx_t rx;
    knl_link_rx_init(&rx, buf.data(), bufsiz, allow_raw ? 1 : 0);
    for (size_t off = 0; off < stream.size();) {
        size_t n = std::min(step, stream.size() - off);
        size_t pos = 0;
        while (pos < n) {
            size_t used = 0;
            knl_link_rx_sts_t s =
                knl_link_rx_feed(&rx, (const uint8_t *)stream.data() + off + pos, n - pos, &used);
            pos += used;
            r.last = s;
            if (s == knl_link_rx_message) {
                r.msgs.emplace_back(rx.buf, (size_t)rx.msglen);
                knl_link_rx_next(&rx);
            } else if (s == knl_link_rx_grow) {
                int32_t need = knl_link_rx_need(&rx);
                std::vector<char> nb((size_t)knl_link_rx_grow_size(need));
                std::memcpy(nb.data(), buf.data(), (size_t)rx.curlen);
                buf.swap(nb);
                rx.buf = buf.data();
                rx.bufsiz = (int32_t)buf.size();
            } else if (s != knl_link_rx_more) {
                return r;
            }
        }
        off += n;
    }
    return r;
}

TEST(KnlLinkFraming, AnySplitGivesTheSameMessages)
{
    // Golden stream: "0123456789", a zero-length message (no message at
    // all), "abc", and one of the largest size.
    std::string big(KNL_LINK_MAX_MSG, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 31);
    std::string stream = std::string("\x00\x00\x00\x0a", 4) + "0123456789" + std::string(4, '\0') +
                         std::string("\x00\x00\x00\x03", 4) + "abc" + std::string("\x00\x00\xff\xf8", 4) + big;
    for (size_t step : {1u, 2u, 3u, 4u, 5u, 13u, 4096u, 100000u}) {
        feed_result_t r = feed_all(stream, step, false);
        ASSERT_EQ(r.msgs.size(), 3u) << "step " << step;
        EXPECT_EQ(r.msgs[0], "0123456789");
        EXPECT_EQ(r.msgs[1], "abc");
        EXPECT_TRUE(r.msgs[2] == big) << "step " << step;
        EXPECT_EQ(r.last, knl_link_rx_message);
    }
}

TEST(KnlLinkFraming, LengthsAreCheckedBeforeUse)
{
    struct row_t {
        const char *what;
        std::string stream;
        bool allow_raw;
        knl_link_rx_sts_t last;
        size_t msgs;
    };
    const row_t rows[] = {
        {"the largest body", zeb_test_be32(65528) + std::string(65528, 'x'), false, knl_link_rx_message, 1},
        {"one byte more", zeb_test_be32(65529) + "x", false, knl_link_rx_bad_length, 0},
        {"the largest prefix", std::string(4, '\xff'), false, knl_link_rx_bad_length, 0},
        {"GET outside a command server", "GET / HTTP/1.0\r\n\r\n", false, knl_link_rx_bad_length, 0},
        {"a good message then a bad prefix", framed("ok") + zeb_test_be32(0x80000000u), false, knl_link_rx_bad_length, 1},
        {"POST is no request opener", "POST / HTTP/1.0\r\n\r\n", true, knl_link_rx_bad_length, 0},
    };
    for (const row_t &r : rows) {
        for (size_t step : {1u, 7u, 1000000u}) {
            feed_result_t f = feed_all(r.stream, step, r.allow_raw);
            EXPECT_EQ(f.last, r.last) << r.what << " step " << step;
            EXPECT_EQ(f.msgs.size(), r.msgs) << r.what;
        }
    }
}

TEST(KnlLinkFraming, RequestHeadsAreAssembledUpToTheBlankLine)
{
    std::string head1 = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string head2 = "GET /two HTTP/1.0\n\n";
    for (size_t step : {1u, 2u, 5u, 1000u}) {
        feed_result_t f = feed_all(head1 + head2, step, true);
        ASSERT_EQ(f.msgs.size(), 2u) << "step " << step;
        EXPECT_EQ(f.msgs[0], head1.substr(4)) << "the opener's GET is taken as the mode switch";
        EXPECT_EQ(f.msgs[1], head2) << "later heads arrive as sent";
    }
    // No blank line within the bound: the request is refused, not cut.
    std::string endless = "GET /" + std::string(KNL_LINK_RAW_MAX + 10, 'a');
    EXPECT_EQ(feed_all(endless, 4096, true).last, knl_link_rx_too_long);
    // A head just inside the bound.
    std::string longest = "GET " + std::string(KNL_LINK_RAW_MAX - 2, 'b') + "\n\n";
    feed_result_t f = feed_all(longest, 999, true);
    ASSERT_EQ(f.msgs.size(), 1u);
    EXPECT_EQ(f.msgs[0].size(), (size_t)KNL_LINK_RAW_MAX);
    // A small buffer grows to hold a head.
    f = feed_all(head1, 3, true, 16);
    ASSERT_EQ(f.msgs.size(), 1u);
    EXPECT_EQ(f.msgs[0], head1.substr(4));
}

TEST(KnlLinkFraming, BuffersGrowInWholeKilobytes)
{
    EXPECT_EQ(knl_link_rx_grow_size(2000), 2048);
    EXPECT_EQ(knl_link_rx_grow_size(2048), 3072);
    EXPECT_EQ(knl_link_rx_grow_size(65528), 65536);
    // A 2000-byte message on a 1024-byte buffer asks for growth once.
    std::vector<char> buf(1024);
    knl_link_rx_t rx;
    knl_link_rx_init(&rx, buf.data(), 1024, 0);
    std::string m = framed(std::string(2000, 'q'));
    size_t used = 0;
    EXPECT_EQ(knl_link_rx_feed(&rx, (const uint8_t *)m.data(), m.size(), &used), knl_link_rx_grow);
    EXPECT_EQ(used, 4u) << "the prefix is taken, the body waits for room";
    EXPECT_EQ(knl_link_rx_need(&rx), 2000);
    // Bodies received in place count the same as fed ones.
    std::vector<char> big(2048);
    rx.buf = big.data();
    rx.bufsiz = 2048;
    char *at = nullptr;
    ASSERT_EQ(knl_link_rx_body_room(&rx, &at), 2000);
    std::memcpy(at, m.data() + 4, 1500);
    EXPECT_EQ(knl_link_rx_body_filled(&rx, 1500), knl_link_rx_more);
    EXPECT_EQ(knl_link_rx_feed(&rx, (const uint8_t *)m.data() + 1504, 500, &used), knl_link_rx_message);
    EXPECT_EQ(std::string(rx.buf, (size_t)rx.msglen), std::string(2000, 'q'));
}

TEST(KnlLinkFraming, PortRequestAndPublishedValue)
{
    char buf[KNL_LINK_PORT_REQ_SIZE];
    ASSERT_EQ(knl_link_port_request("LINKTEST", "ops", buf, sizeof buf), 13);
    EXPECT_EQ(std::string(buf, 13), std::string("LINKTEST ops\0", 13));
    ASSERT_EQ(knl_link_port_request("LINKTEST", "", buf, sizeof buf), 10) << "no group: the text ends in the blank";
    EXPECT_EQ(std::string(buf, 10), std::string("LINKTEST \0", 10));
    EXPECT_EQ(knl_link_port_request("", "g", buf, sizeof buf), -1);
    EXPECT_EQ(knl_link_port_request("A B", "g", buf, sizeof buf), -1);
    std::string name(200, 'n'), group(53, 'g');
    EXPECT_EQ(knl_link_port_request(name.c_str(), group.c_str(), buf, sizeof buf), 255) << "255 with the NUL fits";
    group += "g";
    EXPECT_EQ(knl_link_port_request(name.c_str(), group.c_str(), buf, sizeof buf), -1) << "256 does not";

    uint16_t port = 1;
    uint32_t pid = 1;
    EXPECT_EQ(knl_link_parse_object_param("46001 1234", &port, &pid), kOk);
    EXPECT_EQ(port, 46001);
    EXPECT_EQ(pid, 1234u);
    EXPECT_EQ(knl_link_parse_object_param("", &port, &pid), kRefused);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(knl_link_parse_object_param("70000 1", &port, &pid), kRefused);
    // A sign wraps in sscanf's %u; a value past 32 bits, a third word or a
    // single number is not a registration either.
    for (const char *bad : {"-1 5", "5 -1", "1 4294967296", "1 2 3", "46001", "46001 12x", "x 1"})
        EXPECT_EQ(knl_link_parse_object_param(bad, &port, &pid), kRefused) << bad;
    EXPECT_EQ(knl_link_parse_object_param(" 7  4294967295\n", &port, &pid), kOk);
    EXPECT_EQ(pid, 4294967295u);
}

TEST(KnlLinkLocal, StreamSocketListenerIsNamedByItsObject)
{
    env_all_first_calls();
    char dir[] = "/tmp/zeb_lunix_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/listener";
    IO_HANDLE *io = nullptr;
    ASSERT_EQ(knl_net_create_handleEx(name.c_str(), 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io), kOk);
    ASSERT_EQ(knl_net_init_tcp_unix(io), kOk);
    EXPECT_EQ(io->prot, knl_net_unix);
    EXPECT_TRUE(std::filesystem::is_socket(name));
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.c_str(), name.size() + 1);
    EXPECT_EQ(connect(c, (struct sockaddr *)&sa, sizeof sa), 0) << "the listener takes connections";
    close(c);
    knl_net_delete_handle(io);
    // A name that does not fit a socket address is refused, nothing opened.
    std::string longname(200, 'x');
    ASSERT_EQ(knl_net_create_handleEx(longname.c_str(), 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io), kOk);
    EXPECT_EQ(knl_net_init_tcp_unix(io), (zeb_status_t)-1);
    EXPECT_EQ(io->sd, -1);
    knl_net_delete_handle(io);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ============================================================================
// The child side
// ============================================================================

int g_failures;

#define CHILD_CHECK(cond)                                                                                     \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            std::fprintf(stderr, "%s:%d CHECK(%s) failed\n", __FILE__, __LINE__, #cond);                      \
            g_failures++;                                                                                     \
        }                                                                                                     \
    } while (0)

struct rec_t {
    int32_t evtcod;
    knl_net_handle_t h;
    void *u;
    zeb_status_t sts;
    std::string data;
    int32_t ev_type;
};
std::vector<rec_t> g_recs;
std::function<void(const rec_t &)> g_on_rec;

void on_evt(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (len != sizeof(knl_net_evtblk_t))
        return;
    knl_net_evtblk_t b;
    std::memcpy(&b, data, sizeof b);
    rec_t r{(int32_t)evtcod, b.knlhdl, b.usrhdl, b.status, {}, b.ev_type};
    if (b.datptr != nullptr && b.datlen > 0)
        r.data.assign((const char *)b.datptr, (size_t)b.datlen);
    g_recs.push_back(r);
    if (g_on_rec)
        g_on_rec(g_recs.back());
}

std::string child_root()
{
    return env_or("ZEB_LINK_TEST_ROOT");
}

std::function<void()> g_idle; // the fake port daemon's turn

// Main-loop turns until cond holds or ms pass.
bool pump(const std::function<bool()> &cond, int ms)
{
    return zeb_test_pump(cond, ms, g_idle);
}

size_t count_recs(int32_t evtcod)
{
    size_t n = 0;
    for (const rec_t &r : g_recs)
        n += r.evtcod == evtcod;
    return n;
}

void child_start(uint32_t role)
{
    env_set_process_role(role);
    env_all_first_calls();
    (void)knl_glo_lock();
    for (int32_t code = kInd; code <= kDelete; code++)
        (void)evt_listen_ex(kSbs, (uint32_t)code, on_evt, "test link completion");
}

// ---- the fake port daemon ------------------------------------------------------------

int g_daemon_fd = -1;

// One request per turn, served synchronously as the real daemon does.
void daemon_turn(void)
{
    struct pollfd p = {g_daemon_fd, POLLIN, 0};
    if (g_daemon_fd < 0 || poll(&p, 1, 0) <= 0)
        return;
    int c = accept(g_daemon_fd, nullptr, nullptr);
    if (c < 0)
        return;
    struct timeval tv = {2, 0};
    (void)setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t lb[4];
    char req[256];
    if (zeb_test_recv_exact(c, lb, 4)) {
        uint32_t l = ((uint32_t)lb[0] << 24) | ((uint32_t)lb[1] << 16) | ((uint32_t)lb[2] << 8) | lb[3];
        if (l >= 1 && l <= 255 && zeb_test_recv_exact(c, req, l)) {
            req[l - 1] = '\0';
            char obj[256] = "", group[256] = "";
            (void)std::sscanf(req, "%255s %255s", obj, group);
            std::string reply;
            if (std::strcmp(obj, "SHORTANSWER") == 0) {
                reply = zeb_test_be32(1) + "x";
            } else {
                char value[ENV_PRM_VALUE_SIZE] = "";
                (void)env_prm_get_group_parameter(group, obj, value, sizeof value);
                uint16_t port = 0;
                uint32_t pid = 0;
                (void)knl_link_parse_object_param(value, &port, &pid);
                if (pid != 0 && kill((pid_t)pid, 0) != 0)
                    port = 0;
                reply = zeb_test_be32(2) + std::string(1, (char)(port >> 8)) + std::string(1, (char)port);
            }
            (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    close(c);
}

void start_daemon(void)
{
    g_daemon_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)setsockopt(g_daemon_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)knl_net_get_net_port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(g_daemon_fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(g_daemon_fd, 16) != 0) {
        std::fprintf(stderr, "fake daemon: bind/listen %d failed: %s\n", (int)knl_net_get_net_port(),
                     std::strerror(errno));
        g_failures++;
    }
    g_idle = daemon_turn;
}

// ---- the link server ------------------------------------------------------------------------
//
// Connect data: "accept-me" accepts with "welcome", "accept-nodata"
// accepts without data, "reject-me" rejects with "go away", "claim <node>"
// names the link after <node> first.  Messages: "bye" closes the link,
// "blast <n>" sends n messages (blast_body), "stall" writes until a write
// stays pending and then closes the link with its read and write pending;
// anything else is echoed.  A raw link answers each request head.

struct srv_link_t {
    knl_net_handle_t h;
    std::deque<std::string> outq;
    bool writing = false;
    bool raw = false;
    bool closing = false;
};
std::map<uint64_t, srv_link_t> g_links;
int g_results_accept_closing;
uint64_t g_stall_key; // a link whose "stall" waits for the main loop

uint64_t key_of(knl_net_handle_t h)
{
    return ((uint64_t)h.io_han << 32) | h.magic;
}

void srv_next_write(srv_link_t &l)
{
    if (l.writing || l.outq.empty() || l.closing)
        return;
    l.writing = true;
    knl_net_write(l.h.io_han, l.h.magic, l.outq.front().data(), (int32_t)l.outq.front().size(), kWrite, kSbs,
                  (void *)(uintptr_t)key_of(l.h));
}

void srv_send(srv_link_t &l, std::string msg)
{
    l.outq.push_back(std::move(msg));
    srv_next_write(l);
}

void srv_read(srv_link_t &l)
{
    knl_net_read(l.h.io_han, l.h.magic, kRead, kSbs, (void *)(uintptr_t)key_of(l.h));
}

// Writes 65528-byte messages until one stays pending, then closes the link
// with its read and that write pending: the three completions come in
// this order.
void srv_stall(srv_link_t &l)
{
    static std::string big(KNL_LINK_MAX_MSG, 's');
    void *u = (void *)(uintptr_t)key_of(l.h);
    l.closing = true;
    for (int i = 0; i < 2000; i++) {
        size_t before = count_recs(kWrite);
        knl_net_write(l.h.io_han, l.h.magic, big.data(), (int32_t)big.size(), kWrite, kSbs, u);
        if (!pump([&] { return count_recs(kWrite) > before; }, 300))
            break;
    }
    size_t first = g_recs.size();
    knl_net_close_link(l.h.io_han, l.h.magic, kClose, kSbs, u);
    CHILD_CHECK(pump([&] { return g_recs.size() >= first + 3; }, 2000));
    CHILD_CHECK(g_recs.size() >= first + 3);
    if (g_recs.size() >= first + 3) {
        const rec_t &r = g_recs[first], &w = g_recs[first + 1], &c = g_recs[first + 2];
        CHILD_CHECK(r.evtcod == kRead && r.sts == kLinkfail && r.h.magic == KNL_NET_MAGIC_CLOSING);
        CHILD_CHECK(r.h.io_han == l.h.io_han && r.u == u);
        CHILD_CHECK(w.evtcod == kWrite && w.sts == kLinkfail && w.h.magic == KNL_NET_MAGIC_CLOSING);
        CHILD_CHECK(c.evtcod == kClose && c.sts == kOk && c.h.magic == 0);
        write_file(child_root() + "/stalled", "1");
    }
}

void srv_on_rec(const rec_t &r)
{
    switch (r.evtcod) {
    case kInd: {
        srv_link_t l;
        l.h = r.h;
        l.raw = r.ev_type == 1;
        auto &lk = g_links[key_of(r.h)] = l;
        if (lk.raw) {
            write_file(child_root() + "/raw_request", r.data);
            (void)knl_net_accept_req(r.h.io_han, r.h.magic, nullptr, 0, kAcc, kSbs, (void *)(uintptr_t)key_of(r.h));
            srv_send(lk, "HTTP/1.1 200 OK\r\n\r\nhello");
            srv_read(lk);
        } else if (r.data == "reject-me") {
            (void)knl_net_reject_req(r.h.io_han, r.h.magic, "go away", 7);
            g_links.erase(key_of(r.h));
        } else if (r.data.rfind("claim ", 0) == 0) {
            zeb_status_t s = knl_net_set_handle_nodename(r.h.io_han, r.h.magic, r.data.c_str() + 6);
            write_file(child_root() + "/claim_" + r.data.substr(6), s == kOk ? "ok" : "refused");
            (void)knl_net_accept_req(r.h.io_han, r.h.magic, "welcome", 7, kAcc, kSbs, (void *)(uintptr_t)key_of(r.h));
        } else if (r.data == "accept-nodata") {
            (void)knl_net_accept_req(r.h.io_han, r.h.magic, nullptr, 0, kAcc, kSbs, (void *)(uintptr_t)key_of(r.h));
        } else {
            CHILD_CHECK(knl_net_set_handle_nodename(r.h.io_han, r.h.magic, "localhost") == kOk);
            (void)knl_net_accept_req(r.h.io_han, r.h.magic, "welcome", 7, kAcc, kSbs, (void *)(uintptr_t)key_of(r.h));
        }
        break;
    }
    case kAcc: {
        auto it = g_links.find((uint64_t)(uintptr_t)r.u);
        if (it == g_links.end())
            break;
        if (r.sts == kClosing) {
            g_results_accept_closing++;
            g_links.erase(it);
            break;
        }
        if (it->second.raw)
            break;
        it->second.writing = false;
        if (r.sts != kOk) {
            g_links.erase(it);
            break;
        }
        srv_read(it->second);
        break;
    }
    case kWrite: {
        auto it = g_links.find((uint64_t)(uintptr_t)r.u);
        if (it == g_links.end() || it->second.closing)
            break;
        it->second.writing = false;
        if (r.sts != kOk) {
            g_links.erase(it);
            break;
        }
        it->second.outq.pop_front();
        srv_next_write(it->second);
        break;
    }
    case kRead: {
        auto it = g_links.find((uint64_t)(uintptr_t)r.u);
        if (it == g_links.end() || it->second.closing)
            break;
        srv_link_t &l = it->second;
        if (r.sts != kOk) {
            write_file(child_root() + "/lost_" + std::to_string(r.h.io_han) + "_" + std::to_string(g_recs.size()),
                       std::to_string((unsigned)r.sts));
            g_links.erase(it);
            break;
        }
        if (l.raw) {
            CHILD_CHECK(r.ev_type == 1);
            srv_send(l, "HTTP/1.1 200 OK\r\n\r\n" + std::to_string(r.data.size()));
            srv_read(l);
        } else if (r.data == "bye") {
            l.closing = true;
            knl_net_close_link(l.h.io_han, l.h.magic, kClose, kSbs, r.u);
        } else if (r.data.rfind("blast ", 0) == 0) {
            int n = std::atoi(r.data.c_str() + 6);
            for (int i = 0; i < n; i++)
                srv_send(l, blast_body(i));
            srv_read(l);
        } else if (r.data == "stall") {
            srv_read(l);
            g_stall_key = it->first; // it pumps: not from inside a handler
        } else {
            srv_send(l, r.data);
            srv_read(l);
        }
        break;
    }
    default:
        break;
    }
}

#ifdef ZEB_FAULT_INJECTION
// Names the address check meets: "nearnode" is this machine (its host
// name, with a made-up address), "farnode" another one.  Nothing is ever
// sent to either address: the links come over loopback.
int test_resolver(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (max < 1)
        return 0;
    if (canon != nullptr && canon_size > 0)
        canon[0] = '\0';
    const uint8_t far[4] = {10, 9, 8, 7}, near[4] = {10, 1, 1, 1}, lo[4] = {127, 0, 0, 1};
    if (std::strcmp(name, "farnode") == 0) {
        std::memcpy(addrs[0], far, 4);
        return 1;
    }
    if (std::strcmp(name, "nearnode") == 0) {
        std::memcpy(addrs[0], near, 4);
        return 1;
    }
    if (std::strcmp(name, "localhost") == 0) {
        std::memcpy(addrs[0], lo, 4);
        return 1;
    }
    return 0;
}
#endif

int role_server(void)
{
    child_start((uint32_t)std::atoi(env_or("ZEB_LINK_TEST_SERVER_ROLE", "3").c_str()));
#ifdef ZEB_FAULT_INJECTION
    if (!env_or("ZEB_LINK_TEST_RESOLVER").empty()) {
        knl_n2id_test_reset();
        knl_n2id_test_set_resolver(test_resolver, nullptr);
        knl_n2id_test_set_hostname("nearnode");
    }
#endif
    if (!env_or("ZEB_LINK_TEST_DAEMON").empty())
        start_daemon();
    g_on_rec = srv_on_rec;
    CHILD_CHECK(knl_net_create_object("LINKTEST", kInd, kSbs, (void *)0x5eed) == kOk);
    char value[ENV_PRM_VALUE_SIZE] = "";
    (void)env_prm_get_parameter(env_prm_scope_group, "LINKTEST", value, sizeof value);
    uint16_t port = 0;
    uint32_t pid = 0;
    CHILD_CHECK(knl_link_parse_object_param(value, &port, &pid) == kOk);
    CHILD_CHECK(pid == (uint32_t)getpid());
    write_file(child_root() + "/ready", std::to_string(port));
    std::string stop = child_root() + "/stop";
    // "probe": the handles this process can still take for itself (up to
    // 32), and the handles in use before, written to probe_result.
    std::string probe = child_root() + "/probe";
    bool probed = false;
    auto answer_probe = [&] {
        if (probed || access(probe.c_str(), F_OK) != 0)
            return;
        probed = true;
        uint32_t in_use = knl_net_handle_count();
        std::vector<IO_HANDLE *> taken;
        for (int i = 0; i < 32; i++) {
            IO_HANDLE *io = nullptr;
            if (zeb_sts_ok(knl_net_create_handleEx("PROBE", 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io)))
                taken.push_back(io);
        }
        for (IO_HANDLE *io : taken)
            knl_net_delete_handle(io);
        write_file(child_root() + "/probe_result", std::to_string(taken.size()) + " " + std::to_string(in_use));
    };
    while (!pump(
               [&] {
                   answer_probe();
                   return access(stop.c_str(), F_OK) == 0 || g_stall_key != 0;
               },
               120000) ||
           g_stall_key != 0) {
        auto it = g_links.find(g_stall_key);
        g_stall_key = 0;
        if (it == g_links.end())
            break;
        srv_stall(it->second);
    }

    // Deleting the object closes every link it still has, then itself.
    size_t open = 0;
    for (auto &[k, l] : g_links)
        open += !l.closing;
    g_on_rec = nullptr;
    size_t before = g_recs.size();
    knl_net_delete_object("LINKTEST", kDelete, kSbs, (void *)0xde1);
    (void)pump([] { return false; }, 200);
    size_t fails = 0, oks = 0;
    for (size_t i = before; i < g_recs.size(); i++)
        if (g_recs[i].evtcod == kDelete) {
            fails += g_recs[i].sts == kLinkfail;
            oks += g_recs[i].sts == kOk;
        }
    CHILD_CHECK(oks == 1);
    (void)env_prm_get_parameter(env_prm_scope_group, "LINKTEST", value, sizeof value);
    CHILD_CHECK(value[0] == '\0');
    const knl_link_stats_t *st = knl_link_get_stats();
    std::ostringstream res;
    res << "open=" << open << " delete_linkfail=" << fails << " bad_prefix=" << st->bad_prefix
        << " cd_tmo=" << st->connect_data_tmo << " raw_too_long=" << st->raw_too_long
        << " partner_refused=" << st->partner_refused << " accept_closing=" << g_results_accept_closing
        << " accept_refused=" << st->accept_refused
        << " wrdy=" << env_get_node_counters()->knlnet_wrdy << "\n";
    write_file(child_root() + "/results", res.str());
    return g_failures == 0 ? 0 : 1;
}

// ---- the link client ------------------------------------------------------------------------

struct conn_result_t {
    zeb_status_t ret;
    knl_net_handle_t out;
    std::vector<rec_t> completions;
};

conn_result_t client_connect(const char *node, const char *object, const std::string &data, uint32_t index = 0)
{
    conn_result_t r;
    static int tag;
    void *u = (void *)(uintptr_t)(++tag + 1000);
    size_t before = g_recs.size();
    r.ret = knl_net_connect_n(2, node, object, data.data(), (int32_t)data.size(), kConn, kSbs, u, &r.out, index);
    (void)pump(
        [&] {
            for (size_t i = before; i < g_recs.size(); i++)
                if (g_recs[i].evtcod == kConn && g_recs[i].u == u)
                    return true;
            return false;
        },
        10000);
    // A second completion would arrive now, if there were one.
    (void)pump([] { return false; }, 100);
    for (size_t i = before; i < g_recs.size(); i++)
        if (g_recs[i].evtcod == kConn && g_recs[i].u == u)
            r.completions.push_back(g_recs[i]);
    return r;
}

rec_t client_wait(int32_t evtcod, size_t after, int ms = 10000)
{
    rec_t none{-1, {0, 0}, nullptr, 0, {}, 0};
    (void)pump(
        [&] {
            for (size_t i = after; i < g_recs.size(); i++)
                if (g_recs[i].evtcod == evtcod)
                    return true;
            return false;
        },
        ms);
    for (size_t i = after; i < g_recs.size(); i++)
        if (g_recs[i].evtcod == evtcod)
            return g_recs[i];
    return none;
}

// Writes a message and reads one back.
std::string client_exchange(knl_net_handle_t h, const std::string &msg)
{
    size_t before = g_recs.size();
    knl_net_write(h.io_han, h.magic, msg.data(), (int32_t)msg.size(), kWrite, kSbs, (void *)1);
    knl_net_read(h.io_han, h.magic, kRead, kSbs, (void *)2);
    rec_t w = client_wait(kWrite, before);
    CHILD_CHECK(w.sts == kOk && w.h.io_han == h.io_han && w.h.magic == h.magic && w.u == (void *)1);
    rec_t r = client_wait(kRead, before);
    CHILD_CHECK(r.sts == kOk && r.h.io_han == h.io_han && r.u == (void *)2 && r.ev_type == 0);
    return r.data;
}

int role_client(void)
{
    child_start(env_role_acp);

    // Failures reported once: by the completion, never also by the result.
    struct fail_row_t {
        const char *node;
        const char *object;
        uint32_t index;
        zeb_status_t expect;
    };
    const fail_row_t fails[] = {
        {"localhost", "NOSUCHOBJECT", 0, kRefused},    // the daemon answers port 0
        {"localhost", "SHORTANSWER", 0, kRefused},     // an answer that is not a port
        {"no-such-node.invalid", "LINKTEST", 0, kUnreach},
        {"localhost", "LINKTEST", 1, kNomoreaddr},     // one IPv4 address only
    };
    for (const fail_row_t &f : fails) {
        conn_result_t r = client_connect(f.node, f.object, "accept-me", f.index);
        CHILD_CHECK(r.ret == kOk);
        CHILD_CHECK(r.completions.size() == 1);
        if (r.completions.size() == 1) {
            CHILD_CHECK(r.completions[0].sts == f.expect);
            CHILD_CHECK(r.completions[0].h.io_han == 0 && r.completions[0].h.magic == 0);
        }
        if (f.expect == kUnreach || f.expect == kNomoreaddr)
            CHILD_CHECK(r.out.io_han == 0 && r.out.magic == 0); // ended at once
        if (g_failures != 0)
            std::fprintf(stderr, "after %s/%s\n", f.node, f.object);
    }

    // A reject is a successful connect that carries the reject data; the
    // link then ends from the far side.
    conn_result_t rej = client_connect("localhost", "LINKTEST", "reject-me");
    CHILD_CHECK(rej.completions.size() == 1);
    if (rej.completions.size() == 1) {
        const rec_t &c = rej.completions[0];
        CHILD_CHECK(c.sts == kOk && c.data == "go away");
        CHILD_CHECK(c.h.io_han == rej.out.io_han && c.h.magic == rej.out.magic);
        size_t before = g_recs.size();
        knl_net_read(c.h.io_han, c.h.magic, kRead, kSbs, (void *)7);
        rec_t r = client_wait(kRead, before);
        CHILD_CHECK(r.sts == kLinkfail && r.h.magic == 0 && r.u == (void *)7);
    }

    // Accepted: messages both ways up to the largest size.
    conn_result_t acc = client_connect("localhost", "LINKTEST", "accept-me");
    CHILD_CHECK(acc.completions.size() == 1);
    if (acc.completions.size() != 1)
        return 1;
    const rec_t &c = acc.completions[0];
    CHILD_CHECK(c.sts == kOk && c.data == "welcome");
    knl_net_handle_t h = c.h;
    CHILD_CHECK(h.io_han == acc.out.io_han && h.magic == acc.out.magic);
    for (size_t size : {1u, 100u, 4096u, 65527u, 65528u}) {
        std::string m(size, '\0');
        for (size_t j = 0; j < size; j++)
            m[j] = (char)(j * 7 + size);
        CHILD_CHECK(client_exchange(h, m) == m);
    }
    // A burst: the server sends 25 messages back to back, most of them in
    // the same segments; each read takes exactly one.
    {
        size_t before = g_recs.size();
        std::string cmd = "blast 25";
        knl_net_write(h.io_han, h.magic, cmd.data(), (int32_t)cmd.size(), kWrite, kSbs, (void *)1);
        for (int i = 0; i < 25; i++) {
            size_t b2 = g_recs.size();
            knl_net_read(h.io_han, h.magic, kRead, kSbs, (void *)3);
            rec_t r = client_wait(kRead, b2);
            CHILD_CHECK(r.sts == kOk && r.data == blast_body(i));
        }
        (void)before;
    }
    // One write at a time; a second, while the first is out, is our own
    // fault and not reachable from outside, so not tried here.  A write
    // longer than the wire allows fails the link where the fault is.
    {
        conn_result_t l2 = client_connect("localhost", "LINKTEST", "accept-me");
        CHILD_CHECK(l2.completions.size() == 1 && l2.completions[0].sts == kOk);
        knl_net_handle_t h2 = l2.out;
        size_t before = g_recs.size();
        std::string big(KNL_LINK_MAX_MSG + 1, 'b');
        knl_net_read(h2.io_han, h2.magic, kRead, kSbs, (void *)4);
        knl_net_write(h2.io_han, h2.magic, big.data(), (int32_t)big.size(), kWrite, kSbs, (void *)5);
        rec_t r = client_wait(kRead, before);
        rec_t w = client_wait(kWrite, before);
        CHILD_CHECK(r.sts == kLinkfail && r.h.magic == KNL_NET_MAGIC_CLOSING && r.u == (void *)4);
        CHILD_CHECK(w.sts == kLinkfail && w.h.magic == 0 && w.u == (void *)5);
        CHILD_CHECK(knl_link_get_stats()->write_too_long == 1);
        // The stale handle: every call on it completes with KNL_STS_CLOSING.
        (void)pump([] { return false; }, 50);
        before = g_recs.size();
        knl_net_read(h2.io_han, h2.magic, kRead, kSbs, (void *)6);
        knl_net_close_link(h2.io_han, h2.magic, kClose, kSbs, (void *)6);
        CHILD_CHECK(client_wait(kRead, before).sts == kClosing);
        CHILD_CHECK(client_wait(kClose, before).sts == kClosing);
    }
#ifdef ZEB_FAULT_INJECTION
    // Sends refused for their size are halved down to 100 bytes: nine
    // refusals still get the largest message out intact, ten fail the link.
    {
        conn_result_t l3 = client_connect("localhost", "LINKTEST", "accept-me");
        CHILD_CHECK(l3.completions.size() == 1 && l3.completions[0].sts == kOk);
        std::string m(KNL_LINK_MAX_MSG, '\0');
        for (size_t j = 0; j < m.size(); j++)
            m[j] = (char)(j * 5 + 1);
        knl_link_test_fail_sends_msgsize(9);
        CHILD_CHECK(client_exchange(l3.out, m) == m);
        knl_link_test_fail_sends_msgsize(10);
        size_t before = g_recs.size();
        knl_net_write(l3.out.io_han, l3.out.magic, m.data(), (int32_t)m.size(), kWrite, kSbs, (void *)11);
        rec_t w = client_wait(kWrite, before);
        CHILD_CHECK(w.sts == kLinkfail && w.h.magic == 0 && w.u == (void *)11);
        knl_link_test_fail_sends_msgsize(0);
    }
#endif
    // Closing completes the pending read first, then the close.
    {
        size_t before = g_recs.size();
        knl_net_read(h.io_han, h.magic, kRead, kSbs, (void *)8);
        knl_net_close_link(h.io_han, h.magic, kClose, kSbs, (void *)9);
        (void)pump([&] { return g_recs.size() >= before + 2; }, 2000);
        CHILD_CHECK(g_recs.size() >= before + 2);
        if (g_recs.size() >= before + 2) {
            CHILD_CHECK(g_recs[before].evtcod == kRead && g_recs[before].sts == kLinkfail);
            CHILD_CHECK(g_recs[before].h.magic == KNL_NET_MAGIC_CLOSING && g_recs[before].u == (void *)8);
            CHILD_CHECK(g_recs[before + 1].evtcod == kClose && g_recs[before + 1].sts == kOk);
            CHILD_CHECK(g_recs[before + 1].u == (void *)9);
        }
    }
    // One more link stays open for the server's delete_object.
    conn_result_t last = client_connect("localhost", "LINKTEST", "accept-me");
    CHILD_CHECK(last.completions.size() == 1 && last.completions[0].sts == kOk);
    size_t before = g_recs.size();
    knl_net_read(last.out.io_han, last.out.magic, kRead, kSbs, (void *)10);
    write_file(child_root() + "/client_done", "1");
    rec_t r = client_wait(kRead, before, 20000);
    CHILD_CHECK(r.sts == kLinkfail); // the server deleted its object
    return g_failures == 0 ? 0 : 1;
}

// ---- listen and publish -------------------------------------------------------------------

int role_publish(void)
{
    child_start(env_role_acp);
    uint32_t base = knl_net_get_net_port();
    CHILD_CHECK(knl_net_create_object("OBJ_A", kInd, kSbs, nullptr) == kOk);
    CHILD_CHECK(knl_net_create_object("OBJ_B", kInd, kSbs, nullptr) == kOk);
    char a[ENV_PRM_VALUE_SIZE], b[ENV_PRM_VALUE_SIZE];
    (void)env_prm_get_parameter(env_prm_scope_group, "OBJ_A", a, sizeof a);
    (void)env_prm_get_parameter(env_prm_scope_group, "OBJ_B", b, sizeof b);
    // The parent holds base + 1: the listeners take the next free ports.
    CHILD_CHECK(std::string(a) == std::to_string(base + 2) + " " + std::to_string(getpid()));
    CHILD_CHECK(std::string(b) == std::to_string(base + 3) + " " + std::to_string(getpid()));

    // A bind host without an address: nothing opens, nothing is published.
    setenv("ZEB_BIND_HOST", "no-such-host.invalid", 1);
    CHILD_CHECK(knl_net_create_object("OBJ_C", kInd, kSbs, nullptr) == kObjcreatefailed);
    unsetenv("ZEB_BIND_HOST");
    char cval[ENV_PRM_VALUE_SIZE];
    (void)env_prm_get_parameter(env_prm_scope_group, "OBJ_C", cval, sizeof cval);
    CHILD_CHECK(cval[0] == '\0');

    size_t before = g_recs.size();
    knl_net_delete_object("OBJ_A", kDelete, kSbs, (void *)0xa);
    (void)pump([] { return false; }, 100);
    CHILD_CHECK(g_recs.size() == before + 1);
    if (g_recs.size() == before + 1)
        CHILD_CHECK(g_recs[before].sts == kOk && g_recs[before].u == (void *)0xa);
    (void)env_prm_get_parameter(env_prm_scope_group, "OBJ_A", a, sizeof a);
    (void)env_prm_get_parameter(env_prm_scope_group, "OBJ_B", b, sizeof b);
    CHILD_CHECK(a[0] == '\0');
    CHILD_CHECK(std::string(b) == std::to_string(base + 3) + " " + std::to_string(getpid()));
    // The freed port is taken again by the next object.
    CHILD_CHECK(knl_net_create_object("OBJ_D", kInd, kSbs, nullptr) == kOk);
    char d[ENV_PRM_VALUE_SIZE];
    (void)env_prm_get_parameter(env_prm_scope_group, "OBJ_D", d, sizeof d);
    CHILD_CHECK(std::string(d) == std::to_string(base + 2) + " " + std::to_string(getpid()));
    return g_failures == 0 ? 0 : 1;
}

// ============================================================================
// The parent side
// ============================================================================

int tcp_connect(uint16_t port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

void send_pieces(int fd, const std::string &s, size_t piece, int gap_ms)
{
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t off = 0; off < s.size(); off += piece) {
        send_all(fd, s.substr(off, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
}

// Exactly n bytes, or what came before the end, an error or the time-out.
std::string recv_n(int fd, size_t n, int ms = 10000)
{
    std::string out;
    auto t0 = clk::now();
    while (out.size() < n) {
        int left = ms - (int)ms_since(t0);
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[65536];
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    return out;
}

// True when the peer ends the connection within ms (nothing else arrives).
bool sees_eof(int fd, int ms)
{
    auto t0 = clk::now();
    for (;;) {
        int left = ms - (int)ms_since(t0);
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char c;
        ssize_t r = recv(fd, &c, 1, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return true;
        if (r > 0)
            return false;
    }
}

// A base port with the next few ports free on loopback.
uint16_t pick_port(void)
{
    std::mt19937 rng((unsigned)getpid() ^ (unsigned)clk::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 200; attempt++) {
        uint16_t base = (uint16_t)(21000 + rng() % 30000);
        bool ok = true;
        for (uint16_t p = base; p < base + 6 && ok; p++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(p);
            ok = bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
            close(fd);
        }
        if (ok)
            return base;
    }
    return 0;
}

bool wait_until(const std::function<bool()> &cond, int ms)
{
    auto t0 = clk::now();
    while (!cond()) {
        if (ms_since(t0) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Raises this process's descriptor limit (children inherit it) to at least
// want; false when the hard limit does not allow it.
bool raise_nofile(rlim_t want)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < want)
        return false;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return false;
    }
    return true;
}

// Connections that say nothing: n non-blocking connects to port; the
// descriptors (those the system gave).
std::vector<int> idle_connects(uint16_t port, int n)
{
    std::vector<int> out;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        out.push_back(fd);
    }
    return out;
}

// Waits up to 10 s until at least want of fds are ended by the far end
// (or have something to read); ended: how many were at the last look.
bool wait_ended(const std::vector<int> &fds, size_t want, size_t &ended)
{
    return wait_until(
        [&] {
            ended = 0;
            for (int fd : fds) {
                struct pollfd p = {fd, POLLIN, 0};
                ended += poll(&p, 1, 0) == 1;
            }
            return ended >= want;
        },
        10000);
}

// Lines of text that hold what; the operator log of a child without log
// files reaches its standard error, which is its log file here.
size_t lines_with(const std::string &text, const std::string &what)
{
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos;
    return n;
}

class KnlLink : public ::testing::Test {
protected:
    std::string top;
    std::vector<pid_t> kids;
    std::vector<int> fds;
    uint16_t port = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_link_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        port = pick_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        for (pid_t p : kids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (std::getenv("ZEB_LINK_TEST_KEEP") != nullptr)
            return;
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
    }
    // Starts this program again in a role with a node root of its own.
    pid_t spawn(const char *role, const std::string &name, const std::vector<std::pair<std::string, std::string>> &env)
    {
        std::string root = top + "/" + name;
        std::filesystem::create_directories(root);
        zeb_test_env_t all = {{"ZEB_DIRECTORY", root}, {"ZEB_LINK_TEST_ROOT", root}, {"ZEB_LINK_TEST_ROLE", role}};
        all.insert(all.end(), env.begin(), env.end());
        pid_t pid = zeb_test_spawn_child("KnlLinkChild", all, root + "/child.log");
        kids.push_back(pid);
        return pid;
    }
    int finish(pid_t pid, int ms = 60000)
    {
        int code = zeb_test_finish_child(pid, ms);
        std::erase(kids, pid);
        return code;
    }
    std::string path(const std::string &name, const std::string &file) { return top + "/" + name + "/" + file; }
    std::string log(const std::string &name) { return read_file(path(name, "child.log")); }

    // A server child; its listener's port.
    uint16_t start_server(const std::string &name, std::vector<std::pair<std::string, std::string>> env = {})
    {
        env.emplace_back("ZEB_NET_PORT", std::to_string(port));
        spawn("server", name, env);
        EXPECT_TRUE(wait_for_file(path(name, "ready"), 20000)) << log(name);
        return (uint16_t)std::atoi(read_file(path(name, "ready")).c_str());
    }
    // Stops a server child; its results line.
    std::string stop_server(const std::string &name, pid_t pid)
    {
        write_file(path(name, "stop"), "1");
        EXPECT_EQ(finish(pid), 0) << log(name);
        return read_file(path(name, "results"));
    }
    int open_link(uint16_t p, const std::string &connect_data, int rcvbuf = 0)
    {
        int fd = tcp_connect(p, rcvbuf);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            fds.push_back(fd);
            send_all(fd, framed(connect_data));
        }
        return fd;
    }
};

TEST_F(KnlLink, ListenersTakeTheNextFreePortsAndPublishThem)
{
    // Hold base + 1, as another process of the node might.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds.push_back(holder);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)(port + 1));
    ASSERT_EQ(bind(holder, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    pid_t pid = spawn("publish", "pub", {{"ZEB_NET_PORT", std::to_string(port)}});
    EXPECT_EQ(finish(pid), 0) << log("pub");
}

TEST_F(KnlLink, ConnectThroughThePortDaemonBetweenTwoProcesses)
{
    pid_t srv = 0;
    {
        std::vector<std::pair<std::string, std::string>> env = {{"ZEB_LINK_TEST_DAEMON", "1"},
                                                                {"ZEB_NET_PORT", std::to_string(port)}};
        srv = spawn("server", "srv", env);
        ASSERT_TRUE(wait_for_file(path("srv", "ready"), 20000)) << log("srv");
    }
    pid_t cli = spawn("client", "cli", {{"ZEB_NET_PORT", std::to_string(port)}});
    ASSERT_TRUE(wait_for_file(path("cli", "client_done"), 60000)) << log("cli") << log("srv");
    std::string res = stop_server("srv", srv);
    EXPECT_EQ(finish(cli), 0) << log("cli");
    // The client left one link open: deleting the object closed it.
    EXPECT_NE(res.find("open=1 delete_linkfail=1 "), std::string::npos) << res;
}

TEST_F(KnlLink, GoldenFramingSplitsAndBurstsOnTheWire)
{
    pid_t srv = 0;
    uint16_t lp;
    {
        srv = spawn("server", "srv", {{"ZEB_NET_PORT", std::to_string(port)}});
        ASSERT_TRUE(wait_for_file(path("srv", "ready"), 20000)) << log("srv");
        lp = (uint16_t)std::atoi(read_file(path("srv", "ready")).c_str());
    }
    int fd = tcp_connect(lp);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Connect data one byte at a time; the answer's exact bytes.
    send_pieces(fd, std::string("\x00\x00\x00\x09", 4) + "accept-me", 1, 3);
    EXPECT_EQ(recv_n(fd, 11), std::string("\x00\x00\x00\x07welcome", 11));
    // A 10-byte message in 1-byte pieces comes back whole, once.
    send_pieces(fd, std::string("\x00\x00\x00\x0a", 4) + "0123456789", 1, 2);
    EXPECT_EQ(recv_n(fd, 14), std::string("\x00\x00\x00\x0a", 4) + "0123456789");
    // Several messages in one segment, one of them empty (no message).
    std::string burst = std::string(4, '\0') + framed("abc") + framed("de") + framed("f");
    send_all(fd, burst);
    EXPECT_EQ(recv_n(fd, burst.size() - 4), framed("abc") + framed("de") + framed("f"));
    // The largest message, prefix and body split unevenly.
    std::string big(KNL_LINK_MAX_MSG, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 17 + 3);
    std::string fb = framed(big);
    send_all(fd, fb.substr(0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_all(fd, fb.substr(2, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_all(fd, fb.substr(30002));
    EXPECT_TRUE(recv_n(fd, fb.size()) == fb);
    // One byte over the maximum breaks this link, counted, and nothing else.
    send_all(fd, zeb_test_be32(KNL_LINK_MAX_MSG + 1) + "x");
    EXPECT_TRUE(sees_eof(fd, 5000));
    int fd2 = open_link(lp, "accept-me");
    EXPECT_EQ(recv_n(fd2, 11), framed("welcome")) << "the listener goes on";
    std::string res = stop_server("srv", srv);
    EXPECT_NE(res.find("bad_prefix=1 "), std::string::npos) << res;
}

TEST_F(KnlLink, PartialWritesKeepTheirOffset)
{
#ifndef ZEB_FAULT_INJECTION
    GTEST_SKIP() << "needs the fault-injection points";
#endif
    // Every send of the server carries at most 3 bytes, so prefixes leave
    // in pieces; its socket buffers are small and we read slowly.
    uint16_t lp = start_server("srv", {{"ZEB_SO_SNDBUF_RCVBUF", "4096"}, {"ZEB_LINK_TEST_SEND_LIMIT", "3"}});
    pid_t srv = kids.back();
    int fd = open_link(lp, "accept-me", 4096);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recv_n(fd, 11), framed("welcome"));
    send_all(fd, framed("blast 10"));
    for (int i = 0; i < 10; i++) {
        std::string hdr = recv_n(fd, 4);
        ASSERT_EQ(hdr, zeb_test_be32((uint32_t)blast_size(i))) << "message " << i;
        std::string body;
        while (body.size() < blast_size(i)) {
            std::string piece = recv_n(fd, std::min<size_t>(700, blast_size(i) - body.size()));
            ASSERT_FALSE(piece.empty());
            body += piece;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        ASSERT_TRUE(body == blast_body(i)) << "message " << i;
    }
    std::string res = stop_server("srv", srv);
    size_t at = res.find("wrdy=");
    ASSERT_NE(at, std::string::npos) << res;
    EXPECT_GT(std::atoi(res.c_str() + at + 5), 0) << "the socket filled up, and writing went on at readiness";
}

TEST_F(KnlLink, ClosingCompletesAPendingReadAndWriteInOrder)
{
    // We stop reading: the server's writes back up until one stays pending;
    // then it closes with its read and that write pending.
    uint16_t lp = start_server("srv", {{"ZEB_SO_SNDBUF_RCVBUF", "4096"}});
    pid_t srv = kids.back();
    int fd = open_link(lp, "accept-me", 4096);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recv_n(fd, 11), framed("welcome"));
    send_all(fd, framed("stall"));
    EXPECT_TRUE(wait_for_file(path("srv", "stalled"), 30000)) << log("srv");
    stop_server("srv", srv);
}

TEST_F(KnlLink, ASilentClientBlocksNoOtherAccept)
{
    uint16_t lp = start_server("srv", {{"ZEB_NET_CONNECT_DATA_TIMOUT", "1"}});
    pid_t srv = kids.back();
    auto silent_at = clk::now();
    int silent = tcp_connect(lp);
    ASSERT_GE(silent, 0);
    fds.push_back(silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; i++) {
        auto t0 = clk::now();
        int fd = open_link(lp, "accept-me");
        EXPECT_EQ(recv_n(fd, 11, 800), framed("welcome")) << "connect " << i << " waited for the silent one";
        EXPECT_LT(ms_since(t0), 800);
    }
    // The silent one is dropped once its connect data is late, not before.
    EXPECT_TRUE(sees_eof(silent, 5000));
    EXPECT_GE(ms_since(silent_at), 1000);
    std::string res = stop_server("srv", srv);
    EXPECT_NE(res.find("cd_tmo=1 "), std::string::npos) << res;
}

// 1,100 connections that never send connect data: the listener keeps a
// bounded number waiting and closes the oldest of them as more come, so a
// partner that does send its connect data is answered at once, and the
// operator log holds a few lines about it, not one per connection.
TEST_F(KnlLink, AFloodOfSilentConnectionsIsCappedPerListener)
{
    if (!raise_nofile(4096))
        GTEST_SKIP() << "needs 4096 descriptors";
    uint16_t lp = start_server("srv", {{"ZEB_NET_CONNECT_DATA_TIMOUT", "60"}, {"ZEB_NET_CONNECT_DATA_MAX", "50"}});
    pid_t srv = kids.back();
    std::vector<int> flood = idle_connects(lp, 1100);
    fds.insert(fds.end(), flood.begin(), flood.end());
    ASSERT_GT(flood.size(), 1000u);
    // The listener closes what is over its cap: most of the flood ends.
    size_t ended = 0;
    EXPECT_TRUE(wait_ended(flood, flood.size() - 50, ended))
        << ended << " of " << flood.size() << " ended";
    for (int i = 0; i < 3; i++) {
        auto t0 = clk::now();
        int fd = open_link(lp, "accept-me");
        EXPECT_EQ(recv_n(fd, 11, 2000), framed("welcome")) << "connect " << i;
        EXPECT_LT(ms_since(t0), 2000);
    }
    std::string res = stop_server("srv", srv);
    size_t at = res.find("accept_refused=");
    ASSERT_NE(at, std::string::npos) << res;
    EXPECT_GE(std::atoi(res.c_str() + at + 15), 1000) << res;
    size_t lines = lines_with(log("srv"), "connections wait for their connect data, the oldest");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, KNL_LOG_THROTTLE_FIRST + 1) << "one line per refused connection";
    EXPECT_EQ(lines_with(log("srv"), "no sockets available"), 0u);
}

// With the cap out of the way, a flood still stops short of the handle
// table's end: the process keeps handles for its own files, pipes and
// local messages.
TEST_F(KnlLink, AcceptsLeaveTheHandleReserveFree)
{
    if (!raise_nofile(4096))
        GTEST_SKIP() << "needs 4096 descriptors";
    uint16_t lp = start_server("srv", {{"ZEB_NET_CONNECT_DATA_TIMOUT", "60"},
                                       {"ZEB_NET_CONNECT_DATA_MAX", std::to_string(KNL_NET_MAX_HANDLES)}});
    pid_t srv = kids.back();
    std::vector<int> flood = idle_connects(lp, 1100);
    fds.insert(fds.end(), flood.begin(), flood.end());
    ASSERT_GT(flood.size(), 1000u);
    // Refused ones end at once; the accepted ones stay open.
    size_t ended = 0;
    EXPECT_TRUE(wait_ended(flood, flood.size() - (KNL_NET_MAX_HANDLES - KNL_NET_DEFAULT_RESERVE), ended))
        << ended << " of " << flood.size() << " ended";
    write_file(path("srv", "probe"), "1");
    ASSERT_TRUE(wait_for_file(path("srv", "probe_result"), 10000)) << log("srv");
    std::istringstream probe(read_file(path("srv", "probe_result")));
    size_t own = 0, in_use = 0;
    probe >> own >> in_use;
    EXPECT_EQ(own, 32u) << "the process still has handles of its own";
    EXPECT_LE(in_use, (size_t)(KNL_NET_MAX_HANDLES - KNL_NET_DEFAULT_RESERVE));
    EXPECT_GE(in_use, (size_t)(KNL_NET_MAX_HANDLES - KNL_NET_DEFAULT_RESERVE - 8));
    for (int fd : flood)
        close(fd);
    fds.clear();
    std::string res = stop_server("srv", srv);
    EXPECT_EQ(lines_with(log("srv"), "no sockets available"), 0u);
    EXPECT_LE(lines_with(log("srv"), "refused: the handle table is near full"), KNL_LOG_THROTTLE_FIRST + 1);
}

// A peer that breaks its links with bad length prefixes, 300 times: each
// breaks only its link, and the log says so a few times, then counts.
TEST_F(KnlLink, RepeatedBadPrefixesAreLoggedAFewTimes)
{
    uint16_t lp = start_server("srv");
    pid_t srv = kids.back();
    for (int i = 0; i < 300; i++) {
        int fd = tcp_connect(lp);
        ASSERT_GE(fd, 0);
        send_all(fd, zeb_test_be32(KNL_LINK_MAX_MSG + 1) + "x");
        EXPECT_TRUE(sees_eof(fd, 5000)) << i;
        close(fd);
    }
    int fd = open_link(lp, "accept-me");
    EXPECT_EQ(recv_n(fd, 11), framed("welcome"));
    std::string res = stop_server("srv", srv);
    EXPECT_NE(res.find("bad_prefix=300 "), std::string::npos) << res;
    size_t lines = lines_with(log("srv"), "link loss for ?, read: len 4");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, KNL_LOG_THROTTLE_FIRST) << "one line per broken link";
}

TEST_F(KnlLink, AnAddressThatIsNotTheClaimedNodesIsRefused)
{
#ifndef ZEB_FAULT_INJECTION
    GTEST_SKIP() << "needs the test resolver";
#endif
    uint16_t lp = start_server("srv", {{"ZEB_LINK_TEST_RESOLVER", "1"}});
    pid_t srv = kids.back();
    // From loopback: only a node of this machine may be the partner.
    int far = open_link(lp, "claim farnode");
    EXPECT_TRUE(sees_eof(far, 5000)) << "refused, not only traced";
    int near = open_link(lp, "claim nearnode");
    EXPECT_EQ(recv_n(near, 11), framed("welcome"));
    int lo = open_link(lp, "claim localhost");
    EXPECT_EQ(recv_n(lo, 11), framed("welcome"));
    EXPECT_EQ(read_file(path("srv", "claim_farnode")), "refused");
    EXPECT_EQ(read_file(path("srv", "claim_nearnode")), "ok");
    EXPECT_EQ(read_file(path("srv", "claim_localhost")), "ok");
    std::string res = stop_server("srv", srv);
    EXPECT_NE(res.find("partner_refused=1 accept_closing=1"), std::string::npos) << res;
}

TEST_F(KnlLink, ACommandServerAssemblesRawRequests)
{
    uint16_t lp = start_server("srv", {{"ZEB_LINK_TEST_SERVER_ROLE", "2"}});
    pid_t srv = kids.back();
    int fd = tcp_connect(lp);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // The request head in three pieces: delivered once, whole.
    send_all(fd, "GET /index.html HT");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(fd, "TP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(fd, "\r\n");
    std::string reply = "HTTP/1.1 200 OK\r\n\r\nhello";
    EXPECT_EQ(recv_n(fd, reply.size()), reply) << "written without a prefix";
    EXPECT_EQ(read_file(path("srv", "raw_request")), "/index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    // A second head on the same link.
    std::string head2 = "GET /two HTTP/1.1\r\n\r\n";
    send_pieces(fd, head2, 4, 5);
    std::string reply2 = "HTTP/1.1 200 OK\r\n\r\n" + std::to_string(head2.size());
    EXPECT_EQ(recv_n(fd, reply2.size()), reply2);
    // A head without an end within the bound ends that link only.
    int fd2 = tcp_connect(lp);
    ASSERT_GE(fd2, 0);
    fds.push_back(fd2);
    send_all(fd2, "GET /" + std::string(KNL_LINK_RAW_MAX + 100, 'a'));
    EXPECT_TRUE(sees_eof(fd2, 5000));
    std::string res = stop_server("srv", srv);
    EXPECT_NE(res.find("raw_too_long=1 "), std::string::npos) << res;
}

} // namespace

// The child's entry: runs only when this program was started as a child.
ZEB_TEST_CHILD(KnlLinkChild)
{
    std::string role = env_or("ZEB_LINK_TEST_ROLE");
    if (role.empty())
        FAIL() << "started without ZEB_LINK_TEST_ROLE";
#ifdef ZEB_FAULT_INJECTION
    if (!env_or("ZEB_LINK_TEST_SEND_LIMIT").empty())
        knl_link_test_set_send_limit(std::atoi(env_or("ZEB_LINK_TEST_SEND_LIMIT").c_str()));
#endif
    int rc = 2;
    if (role == "server")
        rc = role_server();
    else if (role == "client")
        rc = role_client();
    else if (role == "publish")
        rc = role_publish();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}
