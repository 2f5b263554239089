// The link machine in an ACP process of its own against a scripted fake
// peer over real loopback sockets.  Each scenario runs in a child: the
// child is the ACP (node root, first calls, node database, network
// object), and a thread of it plays the peer with plain sockets: the port
// daemon that the kernel's connect asks first, and the other node's side
// of the handshake, byte for byte.
#include <gtest/gtest.h>

#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_link_int.h"

#include "ncf/qrm.h"

#include "knl/knl_io.h"
#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/child.h"
#include "tests/common/pump.h"
#include "tests/common/sock.h"

namespace {

using clk = std::chrono::steady_clock;

// ---- raw socket helpers of the fake peer (no zeb calls) --------------------------------

bool send_msg(int fd, const std::string &body) { return zeb_test_send_all(fd, zeb_test_be32((uint32_t)body.size()) + body); }

// One length-prefixed message; false on close or time-out.
bool recv_msg(int fd, std::string &out)
{
    uint8_t lb[4];
    if (!zeb_test_recv_exact(fd, lb, 4))
        return false;
    uint32_t l = ((uint32_t)lb[0] << 24) | ((uint32_t)lb[1] << 16) | ((uint32_t)lb[2] << 8) | lb[3];
    if (l > 70000)
        return false;
    out.assign(l, '\0');
    return l == 0 || zeb_test_recv_exact(fd, out.data(), l);
}

void set_timeout(int fd, int secs)
{
    struct timeval tv = {secs, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int listen_on(uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd)
{
    struct sockaddr_in sa = {};
    socklen_t l = sizeof sa;
    (void)getsockname(fd, (struct sockaddr *)&sa, &l);
    return ntohs(sa.sin_port);
}

int accept_within(int lfd, int ms)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    int c = accept(lfd, nullptr, nullptr);
    if (c >= 0)
        set_timeout(c, 10);
    return c;
}

int connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    set_timeout(fd, 10);
    return fd;
}

std::string bytes_of(const void *p, size_t n) { return std::string((const char *)p, n); }

std::string id_bytes(const knl_net_full_id_t &id)
{
    uint8_t b[80];
    ncf_link_put_le16(b, id.size);
    ncf_link_put_le16(b + 2, id.cpl_flg);
    std::memcpy(b + 4, id.ids, sizeof id.ids);
    return bytes_of(b, 80);
}

// A thread that is joined whatever way the scenario leaves.
struct joiner_t {
    std::thread t;
    std::function<void()> before_join;
    template <class F> explicit joiner_t(F f) : t(std::move(f)) {}
    joiner_t() = default;
    ~joiner_t()
    {
        if (before_join)
            before_join();
        if (t.joinable())
            t.join();
    }
};

// ---- the ACP side ---------------------------------------------------------------------------

std::atomic<int> g_peer_failures{0};
#define PEER_CHECK(c)                                                                             \
    do {                                                                                          \
        if (!(c)) {                                                                               \
            std::fprintf(stderr, "peer check failed: %s (line %d)\n", #c, __LINE__);              \
            g_peer_failures++;                                                                    \
        }                                                                                         \
    } while (0)

struct rcb_result_t {
    int ok = 0, fail = 0;
    zeb_status_t last = 0;
};
rcb_result_t g_rcb;
int g_gains, g_losses;

void on_ok(ncf_rcb_t *, void *, zeb_status_t s)
{
    g_rcb.ok++;
    g_rcb.last = s;
}
void on_fail(ncf_rcb_t *, void *, zeb_status_t s)
{
    g_rcb.fail++;
    g_rcb.last = s;
}
void on_link_evt(uint32_t, uint32_t evtcod, void *, uint32_t)
{
    if (evtcod == ncf_ev_link_gain)
        g_gains++;
    else if (evtcod == ncf_ev_link_loss)
        g_losses++;
}

bool pump(const std::function<bool()> &cond, int ms)
{
    return zeb_test_pump(cond, ms);
}

knl_net_full_id_t g_my_id;    // this ACP's complete id
knl_net_full_id_t g_peer_id;  // the fake peer's: a partial id of 127.0.0.1

#ifdef ZEB_FAULT_INJECTION
// "localhost" is the one name whose loopback addresses the kernel keeps;
// the address fail-over scenario gives it three.
int g_localhost_addrs = 1;
int test_resolver(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (canon != nullptr && canon_size > 0)
        canon[0] = '\0';
    int n = std::strcmp(name, "localhost") == 0 ? g_localhost_addrs : 0;
    for (int i = 0; i < n && i < max; i++) {
        const uint8_t a[4] = {127, 0, 0, (uint8_t)(1 + i)};
        std::memcpy(addrs[i], a, 4);
    }
    return n < max ? n : max;
}
int test_reverse(const uint8_t addr[4], char *name, size_t size)
{
    if (addr[0] != 127 || size < 10)
        return 0;
    std::snprintf(name, size, "localhost");
    return 1;
}
#endif

void acp_start()
{
    env_set_process_role(env_role_acp);
    env_all_first_calls();
    (void)knl_glo_lock();
#ifdef ZEB_FAULT_INJECTION
    knl_n2id_test_set_resolver(test_resolver, test_reverse);
#endif
    (void)err_register_builtin_messages(env_sbs_ncf);
    (void)ncf_db_define_types();
    ncf_db_create_roots();
    ncfnet_listen_events();
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_link_gain, on_link_evt, "test link gain");
    (void)evt_listen_ex(env_sbs_ncf, ncf_ev_link_loss, on_link_evt, "test link loss");
    knl_net_get_my_full_id(&g_my_id);
    knl_net_init_id(&g_peer_id);
    g_peer_id.ids[2] = 0x5A; // a unique id of its own
    const uint8_t lo[4] = {127, 0, 0, 1};
    (void)knl_net_append_id(&g_peer_id, knl_net_inet, lo, 4, "peer");
}

// The node block of the peer, configured, with one rcb waiting for the link.
ncf_ndb_t *peer_ndb(const char *name = "localhost", uint32_t rcb_reasons = ncf_rcb_link)
{
    int existed = 0;
    ncf_ndb_t *p = ncf_get_node_ptr(name, &existed);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
        return nullptr;
    p->ndb_status |= ncf_ndb_st_configured;
    if (rcb_reasons != 0) {
        ncf_rcb_t *rcb = ncf_get_rcb();
        EXPECT_NE(rcb, nullptr);
        if (rcb != nullptr) {
            rcb->rcb_reason_bits = rcb_reasons;
            rcb->rcb_ok_call = on_ok;
            rcb->rcb_fail_call = on_fail;
            rdm_link(p, rcb);
        }
    }
    return p;
}

uint16_t listener_port()
{
    char value[ENV_PRM_VALUE_SIZE] = "";
    (void)env_prm_get_parameter(env_prm_scope_group, ncf_link_object_name(), value, sizeof value);
    uint16_t port = 0;
    uint32_t pid = 0;
    (void)knl_link_parse_object_param(value, &port, &pid);
    return port;
}

// ---- the fake peer as acceptor: the port daemon and then the peer's listener ------------------

struct fake_acceptor_t {
    int daemon = -1, lis = -1;
    std::thread thr;
    // Serves one port request: answers the listener's port.
    bool serve_daemon(int ms = 10000)
    {
        int c = accept_within(daemon, ms);
        if (c < 0)
            return false;
        std::string req;
        bool ok = recv_msg(c, req);
        if (ok)
            ok = send_msg(c, std::string(1, (char)(port_of(lis) >> 8)) + std::string(1, (char)port_of(lis)));
        close(c);
        return ok;
    }
    void open()
    {
        daemon = listen_on(INADDR_LOOPBACK, (uint16_t)knl_net_get_net_port());
        lis = listen_on(INADDR_LOOPBACK, 0);
        EXPECT_GE(daemon, 0);
        EXPECT_GE(lis, 0);
    }
    ~fake_acceptor_t()
    {
        if (thr.joinable())
            thr.join();
        if (daemon >= 0)
            close(daemon);
        if (lis >= 0)
            close(lis);
    }
};

// ---- scenarios -------------------------------------------------------------------------------------

const uint8_t kConfirm14[14] = {0, 0, 0, 0, 0x76, 0xFF, 0xFD, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};

// Outgoing connect through the whole handshake to connected, with our version.
void scenario_initiator_full()
{
    fake_acceptor_t peer;
    peer.open();
    ncf_ndb_t *p = peer_ndb();
    ASSERT_NE(p, nullptr);
    knl_net_full_id_t target = p->ndb_idp->size != 0 ? *p->ndb_idp : p->ndb_id_create;
    peer.thr = std::thread([&] {
        PEER_CHECK(peer.serve_daemon());
        int c = accept_within(peer.lis, 10000);
        PEER_CHECK(c >= 0);
        if (c < 0)
            return;
        std::string m;
        PEER_CHECK(recv_msg(c, m));
        const uint8_t ci[9] = {0x00, 0x08, 0x00, 0x00, 0x31, 0x44, 0x30, 0x01, 0x00};
        PEER_CHECK(m == bytes_of(ci, 9));
        PEER_CHECK(send_msg(c, bytes_of(kConfirm14, 14)));
        PEER_CHECK(recv_msg(c, m));
        PEER_CHECK(m.size() == 170);
        if (m.size() == 170) {
            PEER_CHECK(m.substr(6, 80) == id_bytes(target));
            PEER_CHECK(m.substr(86, 80) == id_bytes(g_my_id));
            const uint8_t ver[4] = {0x02, 0xFD, 0xFF, 0x76}; // 50200438, network order
            PEER_CHECK(m.substr(166) == bytes_of(ver, 4));
        }
        PEER_CHECK(send_msg(c, id_bytes(g_my_id) + id_bytes(g_peer_id)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(c);
    });
    ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
    EXPECT_EQ(ncf_conn_init, (int)p->ndb_cn_ncf_connect_state);
    ASSERT_TRUE(pump([&] { return p->ndb_cn_ncf_connect_state == ncf_connected; }, 15000))
        << "state " << p->ndb_cn_ncf_connect_state << " failcode " << std::hex << p->ndb_cn_ncf_failcode;
    EXPECT_EQ(NCF_LINK_VERSION, p->ndb_vers);
    EXPECT_EQ(4096u, p->ndb_xbsz);
    EXPECT_NE(0u, p->ndb_status & ncf_ndb_st_connected);
    EXPECT_EQ(0u, p->ndb_connect_tid) << "the connect timer goes with the link up";
    EXPECT_EQ(1, g_rcb.ok);
    EXPECT_EQ(ZEB_STS_OK, g_rcb.last);
    EXPECT_TRUE(pump([] { return g_gains == 1; }, 2000)) << "link gain reaches listeners";
    EXPECT_EQ(0, std::memcmp(p->ndb_idp, &g_peer_id, 80)) << "the acceptor's own id is the node's id now";
}

// The acceptor's side of a version-3 initiator; returns the peer's socket.
int connect_in(ncf_ndb_t *p, uint16_t port, const std::string &ci2, std::string *reply)
{
    int c = connect_to(port);
    PEER_CHECK(c >= 0);
    if (c < 0)
        return -1;
    const uint8_t ci[9] = {0x00, 0x08, 0x00, 0x00, 0x31, 0x44, 0x30, 0x01, 0x00};
    PEER_CHECK(send_msg(c, bytes_of(ci, 9)));
    std::string m;
    if (!recv_msg(c, m)) {
        *reply = "<closed>";
        return c;
    }
    if (m.size() != 14) { // a reject
        *reply = m;
        return c;
    }
    PEER_CHECK(ncf_link_get_le32((const uint8_t *)m.data() + 4) == NCF_LINK_VERSION);
    (void)p;
    PEER_CHECK(send_msg(c, ci2));
    if (!recv_msg(c, m))
        m = "<closed>";
    *reply = m;
    return c;
}

std::string good_ci2(const knl_net_full_id_t &target, const knl_net_full_id_t &own)
{
    uint8_t b[170];
    EXPECT_EQ(170, ncf_link_build_ci2(8192, 0, 1, &target, &own, NCF_LINK_VERSION, b, sizeof b));
    return bytes_of(b, 170);
}

uint32_t reject_reason(const std::string &m)
{
    return m.size() == 5 ? ncf_link_get_le32((const uint8_t *)m.data()) : 0xFFFFFFFFu;
}

void accept_one(ncf_ndb_t *p, uint16_t port, int *fd_out)
{
    std::string reply;
    std::thread thr([&] { *fd_out = connect_in(p, port, good_ci2(g_my_id, g_peer_id), &reply); });
    bool up = pump([&] { return p->ndb_cn_ncf_connect_state == ncf_connected; }, 15000);
    thr.join();
    ASSERT_TRUE(up) << "state " << p->ndb_cn_ncf_connect_state;
    ASSERT_EQ(160u, reply.size());
    EXPECT_EQ(id_bytes(g_my_id), reply.substr(80)) << "the acceptor's own id";
}

// Incoming connect through the handshake; then a second connect from the
// connected node is refused as already connected.
void scenario_acceptor_and_already_connected()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    ncf_ndb_t *p = peer_ndb();
    ASSERT_NE(p, nullptr);
    uint16_t port = listener_port();
    ASSERT_NE(0, port);
    int fd = -1;
    accept_one(p, port, &fd);
    EXPECT_EQ(NCF_LINK_VERSION, p->ndb_vers);
    EXPECT_EQ(8192u, p->ndb_xbsz);
    EXPECT_EQ(p->ndb_xbsz, p->ndb_credit);
    EXPECT_EQ(1u, p->ndb_cn_ncf_accepted);
    EXPECT_TRUE(pump([] { return g_gains == 1; }, 2000));

    std::string reply;
    std::thread thr([&] {
        int c = connect_in(p, port, good_ci2(g_my_id, g_peer_id), &reply);
        if (c >= 0)
            close(c);
    });
    pump([&] { return !reply.empty(); }, 5000);
    thr.join();
    EXPECT_EQ(NCF_CR_ALRDCNCTD, reject_reason(reply));
    EXPECT_NE(0u, p->ndb_status & ncf_ndb_st_connected) << "the link stays";
    if (fd >= 0)
        close(fd);
}

// Refusals of the acceptor: an initiator naming another target, one that
// claims an id of another node, an unknown node, bad connect data.
void scenario_acceptor_refusals()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    uint16_t port = listener_port();
    ASSERT_NE(0, port);

    // No node block for 127.0.0.1 yet: not recognised.
    std::string reply;
    std::thread t0([&] {
        int c = connect_in(nullptr, port, good_ci2(g_my_id, g_peer_id), &reply);
        if (c >= 0)
            close(c);
    });
    pump([&] { return !reply.empty(); }, 5000);
    t0.join();
    EXPECT_EQ(NCF_CR_NOTRECOGNISED, reject_reason(reply));

    ncf_ndb_t *p = peer_ndb();
    ASSERT_NE(p, nullptr);
    knl_net_full_id_t other;
    knl_net_init_id(&other);
    other.ids[2] = 0x77;
    const uint8_t far[4] = {10, 200, 0, 9};
    (void)knl_net_append_id(&other, knl_net_inet, far, 4, "other");

    struct {
        const char *what;
        std::string ci2;
    } cases[] = {
        {"a target that is not this node", good_ci2(other, g_peer_id)},
        {"an own id not of the address it came from", good_ci2(g_my_id, other)},
    };
    for (auto &c : cases) {
        reply.clear();
        int before = (int)p->ndb_cn_ncf_lcl_id_err;
        std::thread t([&] {
            int fd = connect_in(p, port, c.ci2, &reply);
            if (fd >= 0)
                close(fd);
        });
        pump([&] { return !reply.empty(); }, 5000);
        t.join();
        EXPECT_EQ(std::string(160, '\0'), reply) << c.what << ": refused with the empty identity reply";
        EXPECT_EQ(before + 1, (int)p->ndb_cn_ncf_lcl_id_err) << c.what;
        EXPECT_TRUE(pump([&] { return p->ndb_cn_ncf_connect_state == ncf_no_connection; }, 3000)) << c.what;
        EXPECT_EQ(0u, p->ndb_status & ncf_ndb_st_connected) << c.what;
    }

    // Connect data of the wrong length.
    reply.clear();
    std::thread t1([&] {
        int c = connect_to(port);
        PEER_CHECK(send_msg(c, "12345678"));
        if (!recv_msg(c, reply))
            reply = "<closed>";
        close(c);
    });
    pump([&] { return !reply.empty(); }, 5000);
    t1.join();
    EXPECT_EQ(NCF_CR_PROTOCOL, reject_reason(reply));
    EXPECT_GE(env_get_node_counters()->ncf_rejecter, 2u);
}

// Both sides connect at the same moment: our acceptor refuses the peer's
// connect with "already in progress" and shortens our connect timer to 1
// second; on the peer's refusal of ours, the side with the higher id
// reports NCF_STS_E_ALRINPRGS, the other the plain reason.
void scenario_collision()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    uint16_t port = listener_port();
    fake_acceptor_t peer;
    peer.open();
    ncf_ndb_t *p = peer_ndb();
    ASSERT_NE(p, nullptr);

    std::string in_reply;
    peer.thr = std::thread([&] {
        PEER_CHECK(peer.serve_daemon());
        int ours = accept_within(peer.lis, 10000); // our outgoing connect, held
        std::string m;
        PEER_CHECK(ours >= 0 && recv_msg(ours, m));
        int c = connect_in(p, port, good_ci2(g_my_id, g_peer_id), &in_reply); // the peer's own connect
        if (c >= 0)
            close(c);
        // Now refuse ours as the peer's acceptor would.
        uint8_t cr[5];
        ncf_link_build_crmsg(NCF_CR_ALRINPRGS, cr);
        PEER_CHECK(send_msg(ours, bytes_of(cr, 5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(ours);
    });
    ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
    ASSERT_TRUE(pump([&] { return g_rcb.fail == 1; }, 15000));
    peer.thr.join();
    EXPECT_EQ(NCF_CR_ALRINPRGS, reject_reason(in_reply)) << "our acceptor refused the crossing connect";
    int cmp = knl_net_compare_ids(&g_my_id, p->ndb_idp);
    if (cmp == KNL_NET_ID_AFTER)
        EXPECT_EQ(NCF_STS_E_ALRINPRGS, g_rcb.last) << "the higher id retries soon";
    else
        EXPECT_EQ(ZEB_STS_ALRINPRGS, g_rcb.last) << "the lower id reports the plain reason, as a failure";
    EXPECT_EQ(ncf_no_connection, (int)p->ndb_cn_ncf_connect_state);
}

// Which of the two ids is higher decides the status: the same refusal with
// the node's id made lower, then higher, than ours.
void scenario_collision_by_id()
{
    fake_acceptor_t peer;
    peer.open();
    ncf_ndb_t *p = peer_ndb("localhost", 0);
    ASSERT_NE(p, nullptr);
    // Complete ids order by their unique ids: the node's made lowest, then
    // highest of all.
    struct {
        uint8_t uniq;
        int want_cmp;
    } cases[] = {{0x00, KNL_NET_ID_AFTER}, {0xFF, KNL_NET_ID_BEFORE}};
    int ran = 0;
    for (auto &c : cases) {
        knl_net_full_id_t id = g_my_id;
        std::memset(id.ids + 2, c.uniq, KNL_NET_UNIQ_LEN);
        *p->ndb_idp = id;
        int cmp = knl_net_compare_ids(&g_my_id, &id);
        if (cmp != c.want_cmp)
            continue; // our own unique id is itself all 0x00 or 0xFF
        ran++;
        g_rcb = {};
        peer_ndb(); // a fresh rcb
        peer.thr = std::thread([&] {
            PEER_CHECK(peer.serve_daemon());
            int ours = accept_within(peer.lis, 10000);
            std::string m;
            PEER_CHECK(ours >= 0 && recv_msg(ours, m));
            uint8_t cr[5];
            ncf_link_build_crmsg(NCF_CR_ALRINPRGS, cr);
            PEER_CHECK(send_msg(ours, bytes_of(cr, 5)));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            close(ours);
        });
        ncf_link_cancel_connect_timer(p);
        ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
        ASSERT_TRUE(pump([&] { return g_rcb.fail == 1; }, 15000));
        peer.thr.join();
        if (cmp == KNL_NET_ID_AFTER)
            EXPECT_EQ(NCF_STS_E_ALRINPRGS, g_rcb.last);
        else
            EXPECT_EQ(ZEB_STS_ALRINPRGS, g_rcb.last);
    }
    EXPECT_GE(ran, 1);
}

// The peer refuses our connect with a reject reason.  The version-2 codes
// are positive numbers: the waiting rcb must hear a failure status (one a
// caller can tell from success by its sign), the same one the other
// refusals of the link machine give; the node block keeps the reason as
// received for display.
void scenario_reject_reasons()
{
    fake_acceptor_t peer;
    peer.open();
    ncf_ndb_t *p = peer_ndb("localhost", 0);
    ASSERT_NE(p, nullptr);
    const struct {
        const char *what;
        uint32_t reason;
        zeb_status_t want;
    } cases[] = {
        {"not recognised", NCF_CR_NOTRECOGNISED, ZEB_STS_NOTRECOGNISED},
        {"protocol error", NCF_CR_PROTOCOL, ZEB_STS_PROTOCOL},
        {"already connected", NCF_CR_ALRDCNCTD, ZEB_STS_ALRDCNCTD},
        {"a current status passes as it is", (uint32_t)ZEB_STS_LINKDISABLED, ZEB_STS_LINKDISABLED},
        {"a success status is no success", (uint32_t)ZEB_STS_OK, NCF_STS_E_REFUSED},
        {"an unknown positive number", 4242u, NCF_STS_E_REFUSED},
    };
    EXPECT_EQ((uint32_t)ZEB_STS_NOTRECOGNISED, 0xFF7F005Au);
    for (auto &c : cases) {
        g_rcb = {};
        peer_ndb(); // a fresh rcb
        peer.thr = std::thread([&] {
            PEER_CHECK(peer.serve_daemon());
            int ours = accept_within(peer.lis, 10000);
            std::string m;
            PEER_CHECK(ours >= 0 && recv_msg(ours, m));
            uint8_t cr[5];
            ncf_link_build_crmsg(c.reason, cr);
            PEER_CHECK(send_msg(ours, bytes_of(cr, 5)));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (ours >= 0)
                close(ours);
        });
        ncf_link_cancel_connect_timer(p);
        ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p)) << c.what;
        ASSERT_TRUE(pump([&] { return g_rcb.fail == 1; }, 15000)) << c.what;
        peer.thr.join();
        EXPECT_EQ(c.want, g_rcb.last) << c.what << std::hex << ": " << (uint32_t)g_rcb.last;
        EXPECT_TRUE(zeb_sts_failed(g_rcb.last)) << c.what;
        EXPECT_EQ((zeb_status_t)c.reason, p->ndb_cn_ncf_failcode) << c.what;
        EXPECT_EQ(ncf_no_connection, (int)p->ndb_cn_ncf_connect_state) << c.what;
    }
}

// The connect times out (a port daemon that never answers); the relax timer
// then waits 1 second when only a front end wants the link, the setting's
// seconds when a back-end/router link is sought.
void scenario_relax_timers()
{
    int daemon = listen_on(INADDR_LOOPBACK, (uint16_t)knl_net_get_net_port());
    ASSERT_GE(daemon, 0);
    std::vector<int> held;
    std::atomic<bool> stop{false};
    joiner_t thr([&] {
        while (!stop) {
            int c = accept_within(daemon, 100);
            if (c >= 0)
                held.push_back(c); // never answered
        }
    });
    thr.before_join = [&] { stop = true; };
    struct {
        const char *what;
        uint32_t rcb;
        bool restarts_soon;
    } cases[] = {{"front-end link", ncf_rcb_link, true}, {"back-end/router link", ncf_rcb_be_zeb, false}};
    uint32_t n = 0;
    for (auto &c : cases) {
        ncf_ndb_t *p = peer_ndb("localhost", c.rcb);
        ASSERT_NE(p, nullptr);
        n++;
        ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
        ASSERT_TRUE(pump([&] { return p->ndb_cn_ncf_connect_timeouts == n; }, 15000)) << c.what;
        bool restarted = pump([&] { return p->ndb_cn_ncf_connect_restarts == n; }, 4000);
        EXPECT_EQ(c.restarts_soon, restarted) << c.what;
        if (restarted) { // the restarted attempt ends: this node has one address and one transport
            EXPECT_TRUE(pump([&] { return p->ndb_connect_tid == 0 && (p->ndb_status & ncf_ndb_st_connecting) == 0; },
                             3000));
        }
    }
    stop = true;
    thr.t.join();
    for (int fd : held)
        close(fd);
    close(daemon);
}

// A node with three addresses: each is tried in turn (the port daemon sees
// .1, .2, .3), then the kernel has no more; with no second transport the
// connect fails with the code recorded before, not "no more addresses".
void scenario_address_failover()
{
#ifdef ZEB_FAULT_INJECTION
    int daemon = listen_on(INADDR_ANY, (uint16_t)knl_net_get_net_port());
    ASSERT_GE(daemon, 0);
    std::vector<std::string> seen;
    std::atomic<bool> stop{false};
    joiner_t thr([&] {
        while (!stop) {
            int c = accept_within(daemon, 100);
            if (c < 0)
                continue;
            struct sockaddr_in sa = {};
            socklen_t l = sizeof sa;
            (void)getsockname(c, (struct sockaddr *)&sa, &l);
            char text[32];
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            seen.emplace_back(text);
            close(c); // refuses: the port request finds no answer
        }
    });
    thr.before_join = [&] { stop = true; };
    g_localhost_addrs = 3;
    ncf_ndb_t *p = peer_ndb("localhost");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
    ASSERT_TRUE(pump([&] { return g_rcb.fail == 1; }, 20000));
    stop = true;
    thr.t.join();
    close(daemon);
    std::vector<std::string> want = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    EXPECT_EQ(want, seen);
    EXPECT_EQ(3u, p->ndb_cn_ncf_addr_fover) << "indexes 1, 2 and the one that found no address";
    EXPECT_FALSE(zeb_sts_same(g_rcb.last, KNL_STS_NOMOREADDR)) << std::hex << g_rcb.last;
    EXPECT_EQ(ncf_no_connection, (int)p->ndb_cn_ncf_connect_state);
#else
    GTEST_SKIP() << "needs the test resolver of the fault-injection build";
#endif
}

// The operator log as the console shows it: the child's own output file.
std::string oplog()
{
    std::fflush(stdout);
    std::fflush(stderr);
    return read_file(env_or("ZEB_DIRECTORY") + "/child.log");
}

// Three removals within the window isolate the link with the operator
// message; its next incoming connect is refused as link isolated.  Three
// removals spread wider than the window do not.
void scenario_auto_isolation()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    uint16_t port = listener_port();
    struct {
        const char *name;
        uint32_t step; // seconds between removals
        bool isolated;
    } cases[] = {{"localhost", 350, false}, {"localhost", 100, true}};
    for (auto &c : cases) {
        ncf_ndb_t *p = peer_ndb(c.name, 0);
        ASSERT_NE(p, nullptr);
        ncf_set_link_autoisolate(p, 3, 600);
        for (int i = 0; i < 3; i++) {
            int fd = -1;
            accept_one(p, port, &fd);
            ASSERT_EQ(ZEB_STS_OK, ncf_remove_link(p, ZEB_STS_PROTOCOL));
            EXPECT_NE(0u, p->ndb_status & ncf_ndb_st_plost);
            EXPECT_EQ(ncf_no_connection, (int)p->ndb_cn_ncf_connect_state);
            if (fd >= 0)
                close(fd);
            // The window is measured on the times of the removals: age the
            // recorded ones instead of waiting.
            for (ncf_ndb_record_time *r = p->ndb_auto_isolate_timer_list_head; r != nullptr; r = r->next)
                r->connect_time -= c.step;
        }
        EXPECT_EQ(c.isolated, (p->ndb_attr & ncf_ndb_at_linkisolated) != 0) << c.step;
        EXPECT_EQ(c.isolated ? 1u : 0u, p->ndb_cn_link_auto_isolated) << c.step;
        if (c.isolated) {
            EXPECT_NE(std::string::npos, oplog().find("localhost Link Isolated - connection rejected"));
            std::string reply;
            std::thread t([&] {
                int fd = connect_in(p, port, good_ci2(g_my_id, g_peer_id), &reply);
                if (fd >= 0)
                    close(fd);
            });
            pump([&] { return !reply.empty(); }, 5000);
            t.join();
            EXPECT_EQ((uint32_t)ZEB_STS_LINKISOLATED, reject_reason(reply));
            ncf_set_link_autoisolate(p, 0, 0);
        }
        EXPECT_TRUE(pump([&] { return g_losses == g_gains; }, 2000)) << "each gain has its loss";
        ncf_set_link_autoisolate(p, 0, 0);
    }
}

// A peer that refuses us as isolated holds back only the link to that
// peer, for the setting's seconds; the node's other links and the network
// object stay.
void scenario_peer_says_isolated()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    fake_acceptor_t peer;
    peer.open();
    ncf_ndb_t *p = peer_ndb();
    ASSERT_NE(p, nullptr);
    peer.thr = std::thread([&] {
        PEER_CHECK(peer.serve_daemon());
        int c = accept_within(peer.lis, 10000);
        std::string m;
        PEER_CHECK(c >= 0 && recv_msg(c, m));
        uint8_t cr[5];
        ncf_link_build_crmsg((uint32_t)ZEB_STS_NODISOLATED, cr);
        PEER_CHECK(send_msg(c, bytes_of(cr, 5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(c);
    });
    ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
    ASSERT_TRUE(pump([&] { return g_rcb.fail == 1; }, 15000));
    peer.thr.join();
    EXPECT_EQ(ZEB_STS_NODISOLATED, g_rcb.last);
    EXPECT_EQ(0u, env_get_node_counters()->ncf_isolated) << "the node is not isolated by one peer";
    EXPECT_EQ(1u, env_get_node_counters()->ncf_net_state) << "the network object stays";
    EXPECT_EQ(1, ncf_link_peer_held(p));
    // While held, a new attempt fails at once without a connect.
    peer_ndb();
    uint32_t initiated = p->ndb_cn_ncf_initiated;
    ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
    EXPECT_EQ(2, g_rcb.fail);
    EXPECT_EQ(initiated, p->ndb_cn_ncf_initiated);
    // The hold ends after NCF_PEER_ISOLATED_HOLD seconds (1 here).
    EXPECT_TRUE(pump([&] { return ncf_link_peer_held(p) == 0; }, 5000));
}

// Link watch on a connected link (periods shortened through the link's
// inactivity setting): traffic both ways sends no check query; a silent
// peer gets one, and a time-out of it with nothing received isolates the
// link with the operator message.  With isolation on, this node then
// does not connect to the isolated node again.
void scenario_link_watch()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    ncf_set_isolation(1);
    uint16_t port = listener_port();
    ncf_ndb_t *p = peer_ndb("localhost", 0);
    ASSERT_NE(p, nullptr);
    ncf_set_lw_inact(p, 3); // checks every second, query time-out 1 second
    EXPECT_EQ(1u, p->ndb_lwtimr);
    EXPECT_EQ(1u, p->ndb_lwqtmo);
    int fd = -1;
    accept_one(p, port, &fd);
    ASSERT_TRUE(pump([&] { return p->ndb_htid != 0; }, 2000)) << "link gain sets the check timer";

    // Traffic both ways between checks: each check only sets the timer
    // again.  (The first check comes 1 + 0..10 seconds after the gain.)
    uint32_t checks = 0, last = p->ndb_lw_check_ts;
    auto t0 = clk::now();
    while (checks < 2 && ms_since(t0) < 20000) {
        p->ndb_rcnt++;
        p->ndb_cn_nio_msgs_done++;
        (void)pump([&] { return p->ndb_lw_check_ts != last; }, 200);
        if (p->ndb_lw_check_ts != last || p->ndb_lw_check_actn == ncf_set_timer) {
            if (p->ndb_lw_check_actn == ncf_set_timer && p->ndb_htid != 0) {
                checks++;
                p->ndb_lw_check_actn = ncf_c_none;
            }
            last = p->ndb_lw_check_ts;
        }
    }
    EXPECT_EQ(2u, checks);
    EXPECT_EQ(0u, p->ndb_cn_ncf_queries_sent) << "traffic both ways sends no check query";

    // Silence: the next check sends the query.
    ASSERT_TRUE(pump([&] { return p->ndb_cn_ncf_queries_sent == 1; }, 5000));
    if ((p->ndb_status & ncf_ndb_st_connected) != 0) {
        EXPECT_NE(0u, p->ndb_reservation & ncf_ndb_rsv_lwact);
        EXPECT_EQ(0u, p->ndb_htid) << "no timer while the query is out";
    }
    // No answer comes (the peer speaks no link I/O here): the query/response
    // manager reports a failure or its time-out, and with nothing received
    // meanwhile the link is isolated.  Should neither come, the test gives
    // the time-out.
    if (!pump([&] { return (p->ndb_status & ncf_ndb_st_connected) == 0; }, 3000))
        (void)ncf_lw_test_response(QRM_STS_TIMEOUT, p->ndb_sequence);
    EXPECT_EQ(ncf_r_isolate, (int)p->ndb_lw_rsp_actn);
    EXPECT_EQ(1u, p->ndb_cn_ncf_isolates);
    EXPECT_EQ(0u, p->ndb_status & ncf_ndb_st_connected);
    // The message's text is "Isolating %s ..."; like every message line of
    // the log it follows "%ZEB-E-NODISOLAT, " with its first letter lowered.
    EXPECT_STREQ("Isolating %s - node suspected of causing congestion. No response from the remote node",
                 err_zeb_message_text(ZEB_STS_NODISOLAT));
    EXPECT_NE(std::string::npos, oplog().find("%ZEB-E-NODISOLAT, isolating localhost - node suspected of causing "
                                              "congestion. No response from the remote node"));
    // A role's reconnection after the loss must not bring the link back:
    // no connect goes out, and whoever waits for the link fails at once.
    EXPECT_NE(0u, p->ndb_attr & ncf_ndb_at_isolated);
    (void)peer_ndb("localhost", ncf_rcb_link);
    uint32_t initiated = p->ndb_cn_ncf_initiated;
    int fails = g_rcb.fail;
    ASSERT_EQ(ZEB_STS_OK, ncf_initiate_asynch(p));
    EXPECT_EQ(fails + 1, g_rcb.fail);
    EXPECT_EQ(ZEB_STS_LINKISOLATED, g_rcb.last);
    EXPECT_EQ(initiated, p->ndb_cn_ncf_initiated);
    EXPECT_EQ(0u, p->ndb_status & (ncf_ndb_st_connecting | ncf_ndb_st_connected));
    if (fd >= 0)
        close(fd);
}

// The split of the inactivity period, and the answers of the watch.
void scenario_link_watch_periods()
{
    struct {
        uint32_t p, check, qtmo;
    } cases[] = {{0, 20, 20}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {60, 20, 20}, {65, 21, 23}, {10, 3, 4}};
    for (auto &c : cases) {
        uint32_t chk = 0, q = 0;
        ncf_split_lw_period(c.p, &chk, &q);
        EXPECT_EQ(c.check, chk) << c.p;
        EXPECT_EQ(c.qtmo, q) << c.p;
    }
    ncf_ndb_t *a = peer_ndb("localhost", 0), *b = peer_ndb("isonode", 0);
    ncf_set_lw_inact(a, 9);
    ncf_set_lw_inact(nullptr, 30); // the node default overwrites every link
    uint32_t got = 0;
    ncf_get_lw_inact(a, &got);
    EXPECT_EQ(30u, got);
    ncf_get_lw_inact(b, &got);
    EXPECT_EQ(30u, got);
    ncf_get_lw_inact(nullptr, &got);
    EXPECT_EQ(30u, got);
}

// An unknown node that a link template matches gets a node block made from
// the template and links up; its removal deletes that block again.
void scenario_template()
{
    ASSERT_EQ(ZEB_STS_OK, ncf_create_net_object());
    uint16_t port = listener_port();
    knl_net_full_id_t lo;
    (void)knl_net_name_to_id("localhost", &lo); // loopback addresses are named from the cache only
    char names[256] = "";
    knl_net_id_to_name(&g_peer_id, names, sizeof names);
    if (std::string(names).find("localhost") == std::string::npos)
        GTEST_SKIP() << "127.0.0.1 has no name here: " << names;
    int existed = 0;
    ncf_ndb_t *t = ncf_get_node_ptr("LOCAL*", &existed);
    ASSERT_NE(t, nullptr);
    t->ndb_status |= ncf_ndb_st_configured;
    ASSERT_NE(0u, t->ndb_status & ncf_ndb_st_template);
    uint32_t created = env_get_node_counters()->ncf_template_ndb_created;

    std::string reply;
    int fd = -1;
    std::thread thr([&] { fd = connect_in(nullptr, port, good_ci2(g_my_id, g_peer_id), &reply); });
    ncf_ndb_t *p = nullptr;
    bool up = pump(
        [&] {
            p = ncf__get_node_ptr_in_ndb("localhost");
            return p != nullptr && p->ndb_cn_ncf_connect_state == ncf_connected;
        },
        10000);
    thr.join();
    ASSERT_TRUE(up) << reply.size();
    EXPECT_NE(0u, p->ndb_status & ncf_ndb_st_fromtemplate);
    EXPECT_EQ(created + 1, env_get_node_counters()->ncf_template_ndb_created);
    uint32_t seq = p->ndb_sequence;
    ASSERT_EQ(ZEB_STS_OK, ncf_remove_link(p, ZEB_STS_PROTOCOL));
    EXPECT_TRUE(pump([&] { return ncf_find_ndb_by_sequence(seq) == nullptr; }, 3000))
        << "the block made from the template goes with its link";
    if (fd >= 0)
        close(fd);
}

// Template names match the words of a partner's name list.
void scenario_match_names()
{
    struct {
        const char *tmpl, *names;
        int want;
    } cases[] = {
        {"node*", "NODE7.example.com other", 1}, {"n?de%", "alpha NODE1", 1}, {"node*", "alpha beta", 0},
        {"*", "", 0}, {"beta", "alpha  beta", 1}, {"b*", " ", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, ncf_MatchNames(c.tmpl, c.names)) << c.tmpl << " / " << c.names;
}

} // namespace

// ---- the child: runs one scenario in an ACP of its own ----------------------------------------

ZEB_TEST_CHILD(NcfLinkChild)
{
    std::string which = env_or("ZEB_NCF_LINK_SCENARIO");
    if (which.empty())
        FAIL() << "started without ZEB_NCF_LINK_SCENARIO";
    acp_start();
    if (ncf_g_roots.ndb_root == nullptr)
        GTEST_SKIP() << "needs the node database";
    static const struct {
        const char *name;
        void (*fn)();
    } scenarios[] = {
        {"initiator_full", scenario_initiator_full},
        {"acceptor", scenario_acceptor_and_already_connected},
        {"acceptor_refusals", scenario_acceptor_refusals},
        {"collision", scenario_collision},
        {"collision_by_id", scenario_collision_by_id},
        {"reject_reasons", scenario_reject_reasons},
        {"relax", scenario_relax_timers},
        {"address_failover", scenario_address_failover},
        {"auto_isolation", scenario_auto_isolation},
        {"peer_isolated", scenario_peer_says_isolated},
        {"link_watch", scenario_link_watch},
        {"link_watch_periods", scenario_link_watch_periods},
        {"match_names", scenario_match_names},
        {"template", scenario_template},
    };
    bool found = false;
    for (const auto &s : scenarios)
        if (which == s.name) {
            found = true;
            s.fn();
        }
    EXPECT_TRUE(found) << which;
    EXPECT_EQ(0, g_peer_failures.load());
}

// ---- the parent -------------------------------------------------------------------------------------

namespace {

uint16_t free_port()
{
    int fd = listen_on(INADDR_LOOPBACK, 0);
    uint16_t p = fd >= 0 ? port_of(fd) : 0;
    if (fd >= 0)
        close(fd);
    return p;
}

class NcfLinkMachine : public ::testing::TestWithParam<const char *> {};

TEST_P(NcfLinkMachine, Scenario)
{
    char tmpl[] = "/tmp/zeb_ncflink_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    uint16_t port = free_port();
    ASSERT_NE(0, port);
    zeb_test_env_t env = {
        {"ZEB_DIRECTORY", root},
        {"ZEB_NCF_LINK_SCENARIO", GetParam()},
        {"ZEB_NET_PORT", std::to_string(port)},
        {"ZEB_TIMEOUT_CONNECT", "5"},
        {"ZEB_TIMEOUT_CONNECT_RELAX", "30"},
        {"ZEB_NCF_PEER_ISOLATED_HOLD", "1"},
    };
    pid_t pid = zeb_test_spawn_child("NcfLinkChild", env, root + "/child.log");
    ASSERT_GT(pid, 0);
    int code = zeb_test_finish_child(pid, 120000);
    EXPECT_EQ(0, code) << read_file(root + "/child.log");
    if (code == 0 && std::getenv("ZEB_NCF_LINK_KEEP") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

INSTANTIATE_TEST_SUITE_P(All, NcfLinkMachine,
                         ::testing::Values("initiator_full", "acceptor", "acceptor_refusals", "collision",
                                           "collision_by_id", "reject_reasons", "relax", "address_failover", "auto_isolation",
                                           "peer_isolated", "link_watch", "link_watch_periods", "match_names",
                                           "template"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

} // namespace
