// Local messages between real processes.  Every peer is this test program
// run again (fork + exec) in a role named by ZEB_IPC_TEST_ROLE, all on one
// temporary node root; the parent only starts them, passes identities and
// reads their exit codes and logs.  Roles whose name starts with "raw" are
// plain socket code that speaks the wire format by hand: the golden bytes,
// split headers, forged and bad headers, and a user that is not allowed.
#include <gtest/gtest.h>

#include "knl/ipc.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include "../common/child.h"
#include "tests/common/pump.h"

namespace {

using clk = std::chrono::steady_clock;
using env_list_t = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kNobody = 65534;

// Event codes of the test's messages (subsystem wbi).
enum : uint32_t {
    kEcho = 5,       // body [sender id][seq][payload]: echoed back as kEchoed
    kEchoed = 6,
    kTiny = 7,       // 1-byte body: answered with kTinyAck
    kTinyAck = 8,
    kRaw = 10,       // from the raw clients: [seq][payload]
    kRawReply = 11,  // answer to a raw client
    kBad = 12,       // event code the bad headers ask for
    kHello = 20,     // flow-control test: receiver introduces itself
    kBulk = 21,
    kFinal = 22,
};

// ============================================================================
// The child side
// ============================================================================

#define CHILD_CHECK(cond)                                                                                     \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            std::fprintf(stderr, "%s:%d CHECK(%s) failed\n", __FILE__, __LINE__, #cond);                      \
            return 1;                                                                                         \
        }                                                                                                     \
    } while (0)

struct rx_t {
    uint32_t evtcod;
    std::vector<uint8_t> body;
};
std::vector<rx_t> g_rx;
std::vector<int32_t> g_lost;
std::vector<int32_t> g_wrdy;
bool g_echo; // the echo role answers kEcho and kTiny
int32_t g_last_from; // the identity the last kEcho named

std::string child_root()
{
    return env_or("ZEB_IPC_TEST_ROOT");
}

void on_msg(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    rx_t r{evtcod, {}};
    r.body.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    if (g_echo && evtcod == kEcho && len >= 8) {
        int32_t from;
        std::memcpy(&from, data, sizeof from);
        g_last_from = from;
        zeb_status_t s = ipc_send(kSbs, kEchoed, data, len, 0, from, nullptr);
        if (!zeb_sts_ok(s))
            std::fprintf(stderr, "echo to %d failed %08x\n", (int)from, (unsigned)s);
    } else if (g_echo && evtcod == kTiny && len == 1) {
        // A body too short to name its sender: answered to the one that
        // named itself before.
        uint8_t ack[8] = {static_cast<uint8_t *>(data)[0], 1};
        (void)ipc_send(kSbs, kTinyAck, ack, sizeof ack, 0, g_last_from, nullptr);
    }
    g_rx.push_back(std::move(r));
}

void on_ipc(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    int32_t id = 0;
    if (len == sizeof id)
        std::memcpy(&id, data, sizeof id);
    (evtcod == IPC_K_LOST ? g_lost : g_wrdy).push_back(id);
}

// One turn of the main loop until cond holds or ms pass.
bool pump(const std::function<bool()> &cond, int ms)
{
    return zeb_test_pump(cond, ms, {}, 20);
}

size_t count_rx(uint32_t evtcod)
{
    size_t n = 0;
    for (const rx_t &r : g_rx)
        n += r.evtcod == evtcod;
    return n;
}

// Live links named "IPC" of this process.
int count_links(void)
{
    int n = 0;
    for (int32_t i = 0; i <= knl_net_highest_index(); i++) {
        IO_HANDLE *io = knl_net_handle_at(i);
        if (io != nullptr && std::strcmp(io->objname, "IPC") == 0 && io->sd >= 0)
            n++;
    }
    return n;
}

// The library peer's start: role, first calls, listeners, the lock as the
// product's main thread holds it, and its identity published.
void child_start(const char *name, uint32_t role = env_role_cli)
{
    env_set_process_role(role);
    env_all_first_calls();
    (void)knl_glo_lock();
    for (uint32_t code = 0; code <= 30; code++)
        (void)evt_listen_ex(kSbs, code, on_msg, "test ipc message");
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_LOST, on_ipc, "test IPC_K_LOST");
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_WRDY, on_ipc, "test IPC_K_WRDY");
    zeb_status_t s = ipc_first_call();
    if (!zeb_sts_ok(s))
        std::fprintf(stderr, "ipc_first_call %08x\n", (unsigned)s);
    write_file(child_root() + "/" + name + ".id", std::to_string(ipc_get_my_pid()));
}

int32_t peer_id(void)
{
    return std::atoi(env_or("ZEB_IPC_TEST_PEER", "0").c_str());
}

// ---- echo: answers until its partner is lost ---------------------------------

int role_echo(void)
{
    g_echo = true;
    child_start("echo", env_role_acp);
    if (knl_ipc_get_protocol() == env_ipc_unix) {
        struct stat st;
        CHILD_CHECK(stat(knl_ipc_get_socket_path(), &st) == 0 && S_ISSOCK(st.st_mode));
        CHILD_CHECK((st.st_mode & 0777) == 0700);
        std::string run = child_root() + "/run";
        CHILD_CHECK(stat(run.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700);
    }
    int expected_lost = std::atoi(env_or("ZEB_IPC_TEST_EXPECT_LOST", "1").c_str());
    int most_links = 0;
    bool ok = pump(
        [&] {
            int n = count_links();
            if (n > most_links)
                most_links = n;
            return (int)g_lost.size() >= expected_lost;
        },
        20000);
    CHILD_CHECK(ok);
    // One connection per partner, carrying both directions.
    CHILD_CHECK(most_links == 1);
    for (int32_t id : g_lost)
        CHILD_CHECK(id != 0 && id != -1);
    CHILD_CHECK(knl_ipc_get_stats()->bad_headers == 0);
    write_file(child_root() + "/echo.result", std::to_string(g_rx.size()) + " " + std::to_string(g_lost[0]));
    ipc_last_call();
    return 0;
}

// ---- client of the echo role ---------------------------------------------------

bool expect_echo(uint32_t seq, const std::vector<uint8_t> &sent)
{
    bool ok = pump(
        [&] {
            for (const rx_t &r : g_rx)
                if (r.evtcod == kEchoed && r.body.size() >= 8 && std::memcmp(r.body.data() + 4, &seq, 4) == 0)
                    return true;
            return false;
        },
        10000);
    if (!ok)
        return false;
    for (const rx_t &r : g_rx)
        if (r.evtcod == kEchoed && r.body.size() >= 8 && std::memcmp(r.body.data() + 4, &seq, 4) == 0)
            return r.body == sent;
    return false;
}

std::vector<uint8_t> echo_body(uint32_t seq, size_t size)
{
    std::vector<uint8_t> b(size);
    int32_t me = ipc_get_my_pid();
    std::memcpy(b.data(), &me, 4);
    std::memcpy(b.data() + 4, &seq, 4);
    for (size_t i = 8; i < size; i++)
        b[i] = (uint8_t)(i * 7 + seq);
    return b;
}

// An application (role 0) without a poll thread: its blocking sends leave
// at once.
int role_client(void)
{
    child_start("client", env_role_application);
    int32_t partner = peer_id();
    CHILD_CHECK(partner > 0);
    CHILD_CHECK(knl_ipc_find_link(partner) == nullptr);
    CHILD_CHECK(knl_ipc_wait_link_writable(partner, 0) == 0);

    uint32_t seq = 1;
    // Sizes up to the largest body; the first send opens the link.
    for (size_t size : {8ul, 100ul, 1024ul, 4096ul, 65000ul}) {
        std::vector<uint8_t> b = echo_body(seq, size);
        CHILD_CHECK(ipc_send(kSbs, kEcho, b.data(), (uint32_t)b.size(), 0, partner, nullptr) == ZEB_STS_OK);
        IO_HANDLE *link = knl_ipc_find_link(partner);
        CHILD_CHECK(link != nullptr && link->type == KNL_NET_TYPE_OUTGOING);
        CHILD_CHECK(expect_echo(seq, b));
        seq++;
    }
    // The reply came back on the link this process opened: still one.
    CHILD_CHECK(count_links() == 1);
    // An open link with room: the wait for room ends at once.
    CHILD_CHECK(knl_ipc_wait_link_writable(partner, 0) == 1);

    // Body limits: refused at the sender, nothing sent.
    std::vector<uint8_t> big(IPC_MSGMAX + 1, 1);
    CHILD_CHECK(ipc_send(kSbs, kEcho, big.data(), (uint32_t)big.size(), 0, partner, nullptr) == ipc_sts_size_f);
    CHILD_CHECK(ipc_send(kSbs, kEcho, big.data(), 0, 0, partner, nullptr) == ipc_sts_size_f);
    CHILD_CHECK(ipc_send(kSbs, 65, big.data(), 8, 0, partner, nullptr) == ipc_sts_param_f);
    // A body in pieces arrives as one.
    {
        std::vector<uint8_t> whole = echo_body(seq, 3000);
        ipc_piece_t pieces[] = {{whole.data(), 8}, {whole.data() + 8, 1000}, {whole.data() + 1008, 1992}, {nullptr, 0}};
        CHILD_CHECK(ipc_send_n(kSbs, kEcho, pieces, 0, partner, nullptr) == ZEB_STS_OK);
        CHILD_CHECK(expect_echo(seq, whole));
        seq++;
    }
    // A 1-byte body.
    {
        uint8_t one = 0x5a;
        CHILD_CHECK(ipc_send(kSbs, kTiny, &one, 1, 0, partner, nullptr) == ZEB_STS_OK);
        CHILD_CHECK(pump([] { return count_rx(kTinyAck) == 1; }, 10000));
        for (const rx_t &r : g_rx)
            if (r.evtcod == kTinyAck)
                CHILD_CHECK(r.body.size() == 8 && r.body[0] == 0x5a && r.body[1] == 1);
    }
    // A burst: many messages per send and per read, delivered in order.
    std::vector<std::vector<uint8_t>> burst;
    uint32_t first = seq;
    for (int i = 0; i < 300; i++) {
        burst.push_back(echo_body(seq++, 1000 + (size_t)i));
        CHILD_CHECK(ipc_send(kSbs, kEcho, burst.back().data(), (uint32_t)burst.back().size(), 0, partner, nullptr) ==
                    ZEB_STS_OK);
    }
    CHILD_CHECK(pump([&] { return count_rx(kEchoed) == 6 + burst.size(); }, 20000));
    uint32_t expect = first;
    for (const rx_t &r : g_rx) {
        if (r.evtcod != kEchoed)
            continue;
        uint32_t s;
        std::memcpy(&s, r.body.data() + 4, 4);
        if (s < first)
            continue;
        CHILD_CHECK(s == expect);
        CHILD_CHECK(r.body == burst[s - first]);
        expect++;
    }
    // A held message waits in the link's buffer (nothing comes back while
    // the echo role runs), and the next started send carries it, in order;
    // a held message alone leaves with the next wait.
    {
        std::vector<uint8_t> held = echo_body(seq, 500), next = echo_body(seq + 1, 700);
        const size_t before = count_rx(kEchoed), first_rx = g_rx.size();
        CHILD_CHECK(ipc_send(kSbs, kEcho, held.data(), (uint32_t)held.size(), IPC_SEND_HOLD, partner, nullptr) ==
                    ZEB_STS_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int waiting = -1;
        CHILD_CHECK(ioctl((int)knl_ipc_find_link(partner)->sd, FIONREAD, &waiting) == 0);
        CHILD_CHECK(waiting == 0);
        CHILD_CHECK(ipc_send(kSbs, kEcho, next.data(), (uint32_t)next.size(), 1, partner, nullptr) == ZEB_STS_OK);
        CHILD_CHECK(pump([&] { return count_rx(kEchoed) == before + 2; }, 10000));
        CHILD_CHECK(expect_echo(seq, held) && expect_echo(seq + 1, next));
        uint32_t order[2] = {0, 0};
        for (size_t i = first_rx, k = 0; i < g_rx.size() && k < 2; i++)
            if (g_rx[i].evtcod == kEchoed)
                std::memcpy(&order[k++], g_rx[i].body.data() + 4, 4);
        CHILD_CHECK(order[0] == seq && order[1] == seq + 1);
        seq += 2;
        std::vector<uint8_t> alone = echo_body(seq, 300);
        CHILD_CHECK(ipc_send(kSbs, kEcho, alone.data(), (uint32_t)alone.size(), IPC_SEND_HOLD, partner, nullptr) ==
                    ZEB_STS_OK);
        CHILD_CHECK(expect_echo(seq, alone));
        seq++;
    }
    CHILD_CHECK(count_links() == 1);
    write_file(child_root() + "/client.done", "1");
    // Wait to be killed: the echo role must learn of it by IPC_K_LOST.
    pump([] { return false; }, 30000);
    return 2;
}

// ---- flow control: a receiver that stops reading -----------------------------

int role_slow_receiver(void)
{
    child_start("slow");
    int32_t partner = peer_id();
    int32_t me = ipc_get_my_pid();
    // A link whose socket cannot be waited for is not kept half made: that
    // send fails, and the next one opens a link of its own.
    knl_io_test_fail_registrations(1);
    CHILD_CHECK(ipc_send(kSbs, kHello, &me, sizeof me, 0, partner, nullptr) == ipc_sts_connect_f);
    knl_io_test_fail_registrations(0);
    CHILD_CHECK(knl_ipc_find_link(partner) == nullptr);
    CHILD_CHECK(ipc_send(kSbs, kHello, &me, sizeof me, 0, partner, nullptr) == ZEB_STS_OK);
    CHILD_CHECK(pump([] { return knl_ipc_start_nb_socket_write() == 1; }, 5000));
    // Stalled: nothing is read until the sender has seen its buffer full.
    write_file(child_root() + "/slow.stalled", "1");
    CHILD_CHECK(wait_for_file(child_root() + "/go", 20000));
    CHILD_CHECK(pump([] { return count_rx(kFinal) == 1; }, 20000));
    uint32_t queued = 0;
    for (const rx_t &r : g_rx)
        if (r.evtcod == kFinal)
            std::memcpy(&queued, r.body.data(), sizeof queued);
    // Every message the sender was told was taken arrived, whole and in order.
    CHILD_CHECK(count_rx(kBulk) == queued);
    uint32_t expect = 0;
    for (const rx_t &r : g_rx) {
        if (r.evtcod != kBulk)
            continue;
        CHILD_CHECK(r.body.size() == 8000);
        uint32_t s;
        std::memcpy(&s, r.body.data(), 4);
        CHILD_CHECK(s == expect++);
    }
    // A readiness reads a bounded amount: the full socket buffer never
    // queued as events at once.
    const uint32_t per_ready = KNL_IPC_READS_PER_READY * KNL_IPC_RBUF_SIZE / (KNL_IPC_HDR_SIZE + 8000) + 1;
    CHILD_CHECK(evt_get_stats()->st_maxdepth <= per_ready + 4);
    ipc_last_call();
    return 0;
}

int role_fast_sender(void)
{
    child_start("fast");
    CHILD_CHECK(pump([] { return count_rx(kHello) == 1; }, 10000));
    int32_t partner;
    std::memcpy(&partner, g_rx[0].body.data(), sizeof partner);
    CHILD_CHECK(wait_for_file(child_root() + "/slow.stalled", 10000));
    std::vector<uint8_t> body(8000, 0x33);
    uint32_t queued = 0;
    uint32_t rejections = 0;
    IO_HANDLE *link = nullptr;
    // Fill until refused.  The kernel may still take more afterwards (TCP
    // grows its buffers): then the ring drains, exactly one IPC_K_WRDY
    // follows, and the sender fills again, until nothing moves any more.
    for (int cycle = 0; cycle < 5000; cycle++) {
        zeb_status_t s = ZEB_STS_OK;
        for (int i = 0; i < 100000 && s == ZEB_STS_OK; i++) {
            std::memcpy(body.data(), &queued, 4);
            s = ipc_send(kSbs, kBulk, body.data(), (uint32_t)body.size(), 1, partner, nullptr);
            if (s == ZEB_STS_OK)
                queued++;
            if (i % 4 == 3) { // the wait steps move the ring into the socket
                (void)evt_dispatch_all();
                (void)knl_io_poll(0);
            }
        }
        CHILD_CHECK(s == ipc_sts_eagain_f);
        rejections++;
        link = knl_ipc_find_link(partner);
        CHILD_CHECK(link != nullptr && link->send_rejected == 1);
        // Still full: refused again at once, and no second notice owed.
        CHILD_CHECK(ipc_send(kSbs, kBulk, body.data(), (uint32_t)body.size(), 1, partner, nullptr) ==
                    ipc_sts_eagain_f);
        pump([] { return false; }, 300);
        CHILD_CHECK(g_wrdy.size() <= rejections);
        if (g_wrdy.size() < rejections)
            break; // really full: the receiver does not read
    }
    CHILD_CHECK(g_wrdy.size() == rejections - 1);
    write_file(child_root() + "/go", "1");
    CHILD_CHECK(pump([&] { return g_wrdy.size() == rejections; }, 20000));
    for (int32_t id : g_wrdy)
        CHILD_CHECK(id == partner);
    // Exactly one per refusal, however long the link stays quiet.
    pump([] { return false; }, 300);
    CHILD_CHECK(g_wrdy.size() == rejections);
    CHILD_CHECK(link->send_rejected == 0);
    CHILD_CHECK(ipc_send(kSbs, kFinal, &queued, sizeof queued, 0, partner, nullptr) == ZEB_STS_OK);
    CHILD_CHECK(pump([] { return !g_lost.empty(); }, 20000));
    CHILD_CHECK(g_lost[0] == partner);
    write_file(child_root() + "/fast.result", std::to_string(queued));
    ipc_last_call();
    return 0;
}

// ---- a receiver for the raw clients ------------------------------------------------

// Counts what the raw clients bring; answers the good one; ends when the
// expected bad headers were counted and the good client is gone.
int role_sink(void)
{
    child_start("sink");
    uint32_t bad_expected = (uint32_t)std::atoi(env_or("ZEB_IPC_TEST_BAD", "0").c_str());
    uint32_t refused_expected = (uint32_t)std::atoi(env_or("ZEB_IPC_TEST_REFUSED", "0").c_str());
    uint32_t over_cap_expected = (uint32_t)std::atoi(env_or("ZEB_IPC_TEST_OVER_CAP", "0").c_str());
    uint32_t timeouts_expected = (uint32_t)std::atoi(env_or("ZEB_IPC_TEST_TIMEOUTS", "0").c_str());
    std::string done_file = env_or("ZEB_IPC_TEST_DONE_FILE");
    int good_expected = std::atoi(env_or("ZEB_IPC_TEST_GOOD", "0").c_str());
    const knl_ipc_stats_t *st = knl_ipc_get_stats();
    bool replied = false;
    bool ok = pump(
        [&] {
            if (!replied && count_rx(kRaw) >= 3) {
                // Answer on the link the raw client opened.
                int32_t client = std::atoi(read_file(child_root() + "/raw_good.id").c_str());
                const char text[] = "reply";
                replied = ipc_send(kSbs, kRawReply, text, sizeof text, 0, client, nullptr) == ZEB_STS_OK;
            }
            return st->bad_headers >= bad_expected && st->refused_peers >= refused_expected &&
                   st->over_cap >= over_cap_expected && st->read_timeouts >= timeouts_expected &&
                   (done_file.empty() || access((child_root() + "/" + done_file).c_str(), F_OK) == 0) &&
                   (int)count_rx(kRaw) >= good_expected * 3 && (int)g_lost.size() >= good_expected;
        },
        30000);
    std::fprintf(stderr, "sink: bad %u refused %u over_cap %u timeouts %u raw %zu lost %zu links %d\n",
                 (unsigned)st->bad_headers, (unsigned)st->refused_peers, (unsigned)st->over_cap,
                 (unsigned)st->read_timeouts, count_rx(kRaw), g_lost.size(), count_links());
    CHILD_CHECK(ok);
    CHILD_CHECK(st->bad_headers == bad_expected);
    CHILD_CHECK(st->refused_peers == refused_expected);
    CHILD_CHECK(count_rx(kBad) == 0);
    // The good client's messages, in order, whole.
    int seq = 0;
    for (const rx_t &r : g_rx) {
        if (r.evtcod != kRaw)
            continue;
        CHILD_CHECK(r.body.size() >= 4);
        uint32_t s;
        std::memcpy(&s, r.body.data(), 4);
        CHILD_CHECK(s == (uint32_t)(seq % 3 + 1));
        for (size_t i = 4; i < r.body.size(); i++)
            CHILD_CHECK(r.body[i] == (uint8_t)(i + s));
        seq++;
    }
    CHILD_CHECK(seq == good_expected * 3);
    // Accepted links closed before their first message tell nobody.
    CHILD_CHECK((int)g_lost.size() == good_expected);
    std::string counts;
    for (uint32_t i = 0; i < knl_ipc_bad_count; i++)
        counts += std::to_string(st->bad_by_reason[i]) + " ";
    counts += std::to_string(st->over_cap) + " " + std::to_string(st->read_timeouts) + " " +
              std::to_string(knl_net_handle_count());
    write_file(child_root() + "/sink.result", counts);
    ipc_last_call();
    return 0;
}

// ---- raw clients: the wire format by hand ----------------------------------------

struct wire_hdr_t {
    uint32_t pdu_len, sndpid, PID, sbs, evtcod, msglen;
};
static_assert(sizeof(wire_hdr_t) == 24);

int raw_connect_once(void)
{
    std::string proto = env_or("ZEB_IPC_PROTOCOL", "UNIX");
    int32_t partner = peer_id();
    if (proto == "TCP") {
        int sd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)partner);
        if (connect(sd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(sd);
            return -1;
        }
        return sd;
    }
    int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/run/ipc.%d", child_root().c_str(), (int)partner);
    if (connect(sd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        int err = errno;
        close(sd);
        errno = err;
        return -1;
    }
    return sd;
}

// A connect that fails is tried again for a few seconds (a loaded machine
// can leave the listener's backlog full for a moment); each failure says
// why in the child's log.
int raw_connect(void)
{
    for (int tries = 0;; tries++) {
        int sd = raw_connect_once();
        if (sd >= 0 || tries >= 50)
            return sd;
        std::fprintf(stderr, "connect failed (try %d): %s\n", tries + 1, std::strerror(errno));
        usleep(100 * 1000);
    }
}

bool write_all(int sd, const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t r = write(sd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

bool read_all(int sd, void *p, size_t n, int ms)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        struct pollfd pf = {sd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0)
            return false;
        ssize_t r = read(sd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

// true when the other end closes the connection within ms.
bool closed_by_peer(int sd, int ms)
{
    auto t0 = clk::now();
    char buf[256];
    while (ms_since(t0) < ms) {
        struct pollfd pf = {sd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0)
            continue;
        ssize_t r = read(sd, buf, sizeof buf);
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return true;
    }
    return false;
}

std::vector<uint8_t> raw_message(uint32_t seq, uint32_t body_len)
{
    uint32_t me = (uint32_t)getpid();
    std::vector<uint8_t> m(24 + body_len);
    wire_hdr_t h = {body_len + 20, me, me, kSbs, kRaw, body_len};
    std::memcpy(m.data(), &h, 24);
    std::memcpy(m.data() + 24, &seq, 4);
    for (uint32_t i = 4; i < body_len; i++)
        m[24 + i] = (uint8_t)(i + seq);
    return m;
}

// A good client: a header in two reads, a body in two reads, then two
// messages in one write; then it reads the answer and checks its bytes.
int role_raw_good(void)
{
    write_file(child_root() + "/raw_good.id", std::to_string(getpid()));
    int sd = raw_connect();
    CHILD_CHECK(sd >= 0);
    std::vector<uint8_t> m1 = raw_message(1, 300);
    CHILD_CHECK(write_all(sd, m1.data(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHILD_CHECK(write_all(sd, m1.data() + 10, 14));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHILD_CHECK(write_all(sd, m1.data() + 24, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHILD_CHECK(write_all(sd, m1.data() + 124, 200));
    std::vector<uint8_t> two = raw_message(2, 50);
    std::vector<uint8_t> m3 = raw_message(3, 4);
    two.insert(two.end(), m3.begin(), m3.end());
    CHILD_CHECK(write_all(sd, two.data(), two.size()));

    // The answer: the documented 24 bytes, then the body.
    wire_hdr_t h;
    CHILD_CHECK(read_all(sd, &h, sizeof h, 10000));
    uint32_t sink = (uint32_t)peer_id();
    CHILD_CHECK(h.msglen == 6 && h.pdu_len == 26);
    CHILD_CHECK(h.sndpid == sink && h.PID == sink);
    CHILD_CHECK(h.sbs == kSbs && h.evtcod == kRawReply);
    char body[6];
    CHILD_CHECK(read_all(sd, body, sizeof body, 5000));
    CHILD_CHECK(std::memcmp(body, "reply", 6) == 0);
    close(sd);
    return 0;
}

// One bad header per connection (ZEB_IPC_TEST_CASE): the receiver must
// close this connection.
struct bad_case_t {
    const char *name;
    wire_hdr_t (*make)(uint32_t me);
};
constexpr bad_case_t kBadCases[] = {
    {"msglen 0", [](uint32_t me) { return wire_hdr_t{20, me, me, kSbs, kBad, 0}; }},
    {"msglen too big", [](uint32_t me) { return wire_hdr_t{65021, me, me, kSbs, kBad, 65001}; }},
    {"msglen negative", [](uint32_t me) { return wire_hdr_t{19, me, me, kSbs, kBad, 0xFFFFFFFFu}; }},
    {"pdu_len", [](uint32_t me) { return wire_hdr_t{99, me, me, kSbs, kBad, 10}; }},
    {"subsystem 40", [](uint32_t me) { return wire_hdr_t{30, me, me, 40, kBad, 10}; }},
    {"kernel event", [](uint32_t me) { return wire_hdr_t{28, me, me, env_sbs_knl, 17, 8}; }},
    {"event code 65", [](uint32_t me) { return wire_hdr_t{30, me, me, kSbs, 65, 10}; }},
    {"forged identity", [](uint32_t me) { return wire_hdr_t{30, me + 1, me, kSbs, kBad, 10}; }},
    {"forged pid", [](uint32_t me) { return wire_hdr_t{30, me, 1, kSbs, kBad, 10}; }},
};
constexpr knl_ipc_bad_t kBadReasons[] = {knl_ipc_bad_msglen_low, knl_ipc_bad_msglen_high, knl_ipc_bad_msglen_low,
                                         knl_ipc_bad_pdu_len,    knl_ipc_bad_sbs,         knl_ipc_bad_sbs,
                                         knl_ipc_bad_evtcod,     knl_ipc_bad_sndpid,      knl_ipc_bad_pid};
static_assert(sizeof kBadCases / sizeof kBadCases[0] == sizeof kBadReasons / sizeof kBadReasons[0]);
constexpr int kNBad = sizeof kBadCases / sizeof kBadCases[0];

int role_raw_bad(void)
{
    int idx = std::atoi(env_or("ZEB_IPC_TEST_CASE", "-1").c_str());
    CHILD_CHECK(idx >= 0 && idx < kNBad);
    int sd = raw_connect();
    CHILD_CHECK(sd >= 0);
    wire_hdr_t h = kBadCases[idx].make((uint32_t)getpid());
    std::vector<uint8_t> m(24 + 16, 0x41);
    std::memcpy(m.data(), &h, 24);
    CHILD_CHECK(write_all(sd, m.data(), m.size()));
    CHILD_CHECK(closed_by_peer(sd, 10000));
    close(sd);
    return 0;
}

// Connects and goes away without a word.
int role_raw_silent(void)
{
    int sd = raw_connect();
    CHILD_CHECK(sd >= 0);
    close(sd);
    return 0;
}

// A hostile but allowed peer: 1,100 connections held open, each with half
// a message (a header cut short, or a header and part of its body), then
// 2,000 connects that close at once.  Writes flood.holding once its
// connections are open, waits for go.flood, then checks that the receiver
// closed every one it held (its half message timed out).
int role_raw_flood(void)
{
    struct rlimit rl;
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max >= 4096);
    rl.rlim_cur = 4096;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    std::vector<uint8_t> half = raw_message(7, 1000);
    std::vector<int> held;
    auto t0 = clk::now();
    while (held.size() < 1100 && ms_since(t0) < 8000) {
        int sd = raw_connect();
        if (sd < 0) {
            // A full listen queue: the receiver is busy closing what is
            // over its limits.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        size_t cut = held.size() % 2 == 0 ? 10 : 24 + 500;
        (void)send(sd, half.data(), cut, MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(sd);
    }
    std::fprintf(stderr, "flood: %zu connections\n", held.size());
    CHILD_CHECK(held.size() == 1100);
    write_file(child_root() + "/flood.holding", "1");
    CHILD_CHECK(wait_for_file(child_root() + "/go.flood", 30000));
    // Every connection ends: closed over the limit at once, or after its
    // half message timed out.
    size_t open = held.size();
    auto t1 = clk::now();
    while (open > 0 && ms_since(t1) < 10000) {
        open = 0;
        for (int &sd : held) {
            if (sd < 0)
                continue;
            struct pollfd pf = {sd, POLLIN, 0};
            char c;
            if (poll(&pf, 1, 0) == 1 && read(sd, &c, 1) <= 0) {
                close(sd);
                sd = -1;
                continue;
            }
            open++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "flood: %zu still open\n", open);
    CHILD_CHECK(open == 0);
    for (int i = 0; i < 2000; i++) {
        int sd = raw_connect();
        if (sd >= 0)
            close(sd);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    write_file(child_root() + "/flood.done", "1");
    return 0;
}

void become_nobody(void)
{
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
}

// A user that is not allowed on the node: on AF_UNIX the run directory
// keeps it out; on TCP the receiver refuses the connection it cannot stop.
int role_raw_stranger(void)
{
    become_nobody();
    CHILD_CHECK(getuid() == kNobody);
    int sd = raw_connect();
    if (env_or("ZEB_IPC_PROTOCOL", "UNIX") != "TCP") {
        CHILD_CHECK(sd < 0 && (errno == EACCES || errno == ENOENT));
        return 0;
    }
    CHILD_CHECK(sd >= 0);
    uint32_t me = (uint32_t)getpid();
    std::vector<uint8_t> m(24 + 10, 0x42);
    wire_hdr_t h = {30, 40001, me, kSbs, kBad, 10};
    std::memcpy(m.data(), &h, 24);
    (void)write_all(sd, m.data(), m.size()); // may already be closed
    CHILD_CHECK(closed_by_peer(sd, 10000));
    close(sd);
    return 0;
}

// The transport a value of ZEB_IPC_PROTOCOL selects.
int role_proto(void)
{
    child_start("proto");
    uint32_t want = (uint32_t)std::atoi(env_or("ZEB_IPC_TEST_EXPECT", "99").c_str());
    std::fprintf(stderr, "protocol %u, identity %d\n", (unsigned)knl_ipc_get_protocol(), (int)ipc_get_my_pid());
    CHILD_CHECK(knl_ipc_get_protocol() == want);
    if (want == env_ipc_inet)
        CHILD_CHECK(ipc_get_my_pid() >= KNL_IPC_TCP_BASE_PORT && ipc_get_my_pid() <= 65535);
    else
        CHILD_CHECK(ipc_get_my_pid() == (int32_t)getpid());
    ipc_last_call();
    return 0;
}

// ---- the identity of an application's open and close requests ---------------

struct api_rx_t {
    uint32_t evtcod;
    std::vector<uint8_t> body;
};
std::vector<api_rx_t> g_api;

void on_api(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    g_api.push_back({evtcod, std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len)});
}

int32_t word_at(const std::vector<uint8_t> &b, size_t off)
{
    int32_t w;
    std::memcpy(&w, b.data() + off, sizeof w);
    return w;
}

// Sends open and close requests that name another process (init, its own
// parent) and a made-up IPC identity, one too short to name anybody, and
// the same forged words under a code that is not a request of that kind.
int role_forger(void)
{
    child_start("forger", env_role_application);
    write_file(child_root() + "/forger.pid", std::to_string(getpid()));
    int32_t partner = peer_id();
    CHILD_CHECK(partner > 0);
    auto forged = [](size_t n, int32_t pid, int32_t ipc) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = (uint8_t)(i * 13 + 1);
        if (n >= 8) {
            std::memcpy(b.data(), &pid, 4);
            std::memcpy(b.data() + 4, &ipc, 4);
        }
        return b;
    };
    struct send_t {
        uint32_t sbs, evtcod;
        std::vector<uint8_t> body;
    } sends[] = {
        {env_sbs_api, 14, forged(748 + 12 + 8, 1, 4242)},
        {env_sbs_api, 2, forged(748, (int32_t)getppid(), 4242)},
        {env_sbs_api, 3, forged(24, (int32_t)getppid(), 777)},
        {env_sbs_api, 15, forged(8, 1, 1)},
        {env_sbs_api, 3, forged(4, 0, 0)},
        {env_sbs_api, 19, forged(56, 1, 4242)},
        {env_sbs_api, 24, forged(24, 1, 4242)},
        {kSbs, kRaw, forged(24, 1, 4242)},
    };
    for (const send_t &m : sends)
        CHILD_CHECK(ipc_send(m.sbs, m.evtcod, m.body.data(), (uint32_t)m.body.size(), 0, partner, nullptr) ==
                    ZEB_STS_OK);
    ipc_last_call();
    return 0;
}

// The receiver of the forger: its requests (opens, closes, a reply) arrive
// with the forger's own pid and identity; what is short, of an api event no
// application sends (24), or of another subsystem arrives as sent.
int role_stamp_sink(void)
{
    child_start("stamp", env_role_acp);
    for (uint32_t code : {2u, 3u, 14u, 15u, 19u, 24u})
        (void)evt_listen_ex(env_sbs_api, code, on_api, "test api request");
    CHILD_CHECK(pump([] { return g_api.size() >= 7 && count_rx(kRaw) >= 1; }, 20000));
    CHILD_CHECK(wait_for_file(child_root() + "/forger.pid", 5000));
    int32_t fpid = std::atoi(read_file(child_root() + "/forger.pid").c_str());
    int32_t fid = std::atoi(read_file(child_root() + "/forger.id").c_str());
    CHILD_CHECK(fpid > 0 && fid > 0);
    const uint32_t want_codes[] = {14, 2, 3, 15, 3, 19, 24};
    const size_t want_lens[] = {768, 748, 24, 8, 4, 56, 24};
    CHILD_CHECK(g_api.size() == 7);
    for (size_t i = 0; i < 7; i++) {
        const api_rx_t &r = g_api[i];
        CHILD_CHECK(r.evtcod == want_codes[i] && r.body.size() == want_lens[i]);
        if (r.evtcod == 24) {
            CHILD_CHECK(word_at(r.body, 0) == 1 && word_at(r.body, 4) == 4242);
        } else if (r.body.size() >= 8) {
            CHILD_CHECK(word_at(r.body, 0) == fpid);
            CHILD_CHECK(word_at(r.body, 4) == fid);
        } else {
            CHILD_CHECK(r.body[0] == 1 && r.body[3] == (uint8_t)(3 * 13 + 1));
        }
        for (size_t k = 8; k < r.body.size(); k++)
            CHILD_CHECK(r.body[k] == (uint8_t)(k * 13 + 1));
    }
    for (const rx_t &r : g_rx)
        if (r.evtcod == kRaw)
            CHILD_CHECK(word_at(r.body, 0) == 1 && word_at(r.body, 4) == 4242);
    write_file(child_root() + "/stamp.result", "ok");
    ipc_last_call();
    return 0;
}

struct role_t {
    const char *name;
    int (*run)(void);
};
constexpr role_t kRoles[] = {
    {"echo", role_echo},           {"client", role_client},         {"slow", role_slow_receiver},
    {"fast", role_fast_sender},    {"sink", role_sink},             {"raw_good", role_raw_good},
    {"raw_bad", role_raw_bad},     {"raw_silent", role_raw_silent}, {"raw_stranger", role_raw_stranger},
    {"proto", role_proto},         {"raw_flood", role_raw_flood},   {"forger", role_forger},
    {"stamp", role_stamp_sink},
};

// ============================================================================
// The parent side
// ============================================================================

class Ipc : public ::testing::TestWithParam<const char *> {
protected:
    std::string top;  // the temporary directory
    std::string root; // the node root: top, or a directory below it
    std::vector<pid_t> kids;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_ipc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = root = tmpl;
    }
    void TearDown() override
    {
        for (pid_t p : kids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (std::getenv("ZEB_IPC_TEST_KEEP") != nullptr) // for a look at the logs
            return;
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
    }
    const char *protocol() const { return GetParam(); }

    // Starts this program again in a role; its output goes to <name>.log.
    pid_t spawn(const char *role, const std::string &name, const env_list_t &env = {})
    {
        env_list_t all = {{"ZEB_DIRECTORY", root}, {"ZEB_IPC_TEST_ROOT", root}, {"ZEB_IPC_TEST_ROLE", role},
                          {"ZEB_IPC_PROTOCOL", protocol()}};
        all.insert(all.end(), env.begin(), env.end());
        pid_t pid = zeb_test_spawn_child("IpcChild", all, root + "/" + name + ".log");
        kids.push_back(pid);
        return pid;
    }
    // The child's exit code; -1 when it did not end within ms (killed).
    int finish(pid_t pid, int ms = 30000)
    {
        int code = zeb_test_finish_child(pid, ms);
        std::erase(kids, pid);
        return code;
    }
    std::string id_of(const std::string &name)
    {
        EXPECT_TRUE(wait_for_file(root + "/" + name + ".id", 10000)) << log(name);
        return read_file(root + "/" + name + ".id");
    }
    std::string log(const std::string &name) { return "--- " + name + ".log:\n" + read_file(root + "/" + name + ".log"); }
    bool unix_mode() const { return std::strcmp(protocol(), "TCP") != 0; }
};

// Two library processes: every size up to the largest body, a body in
// pieces, a 1-byte body, a burst of 300 in order, held messages (carried
// by the next send, or by the next wait), the reply on the connection the
// first send opened, and IPC_K_LOST when the client is killed.  The socket file goes with the last call.
TEST_P(Ipc, ExchangeEchoAndLostPartner)
{
    pid_t echo = spawn("echo", "echo");
    std::string echo_id = id_of("echo");
    pid_t client = spawn("client", "client", {{"ZEB_IPC_TEST_PEER", echo_id}});
    std::string client_id = id_of("client");
    ASSERT_TRUE(wait_for_file(root + "/client.done", 30000)) << log("client") << log("echo");
    kill(client, SIGKILL);
    EXPECT_EQ(finish(client), 128 + SIGKILL);
    ASSERT_EQ(finish(echo), 0) << log("echo") << log("client");
    std::istringstream result(read_file(root + "/echo.result"));
    size_t received = 0;
    std::string lost;
    result >> received >> lost;
    EXPECT_EQ(received, 5u + 1u + 1u + 300u + 3u);
    EXPECT_EQ(lost, client_id) << "IPC_K_LOST names the killed partner";
    if (unix_mode()) {
        EXPECT_EQ(echo_id, std::to_string(echo));
        EXPECT_NE(access((root + "/run/ipc." + echo_id).c_str(), F_OK), 0) << "socket file removed";
    }
}

// A non-blocking sender meets a receiver that stops reading: its sends
// are refused with IPC_STS_EAGAIN once the ring and the socket are full,
// exactly one IPC_K_WRDY follows the drain, and nothing is lost.  The
// receiver's first link cannot be waited for: it is dropped, not kept.
TEST_P(Ipc, FullBufferRefusesThenOneWriteReady)
{
    pid_t fast = spawn("fast", "fast");
    std::string fast_id = id_of("fast");
    pid_t slow = spawn("slow", "slow", {{"ZEB_IPC_TEST_PEER", fast_id}});
    EXPECT_EQ(finish(slow), 0) << log("slow") << log("fast");
    EXPECT_EQ(finish(fast), 0) << log("fast") << log("slow");
    EXPECT_GT(std::atoi(read_file(root + "/fast.result").c_str()), 8) << "the socket took some before it was full";
}

// An application's open and close requests name it by the link they came
// on, not by what their bodies claim: another process's pid (which a stop
// would kill) and a made-up identity are replaced with the sender's own.
// On loopback TCP the pid is the header's, the identity the link's.
TEST_P(Ipc, OpenAndCloseRequestsCarryTheSendersOwnIdentity)
{
    pid_t sink = spawn("stamp", "stamp");
    std::string sink_id = id_of("stamp");
    pid_t forger = spawn("forger", "forger", {{"ZEB_IPC_TEST_PEER", sink_id}});
    EXPECT_EQ(finish(forger), 0) << log("forger");
    EXPECT_EQ(finish(sink), 0) << log("stamp") << log("forger");
    EXPECT_EQ(read_file(root + "/stamp.result"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Transports, Ipc, ::testing::Values("UNIX", "TCP"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

class IpcUnix : public Ipc {};
class IpcTcp : public Ipc {};

// The wire format by hand: split header and body, two messages in one
// write, and the answer's 24 header bytes.  Then every kind of bad header,
// each on its own connection: each closes only its connection, is counted
// under its reason, posts no event, and the receiver goes on serving.
TEST_P(IpcUnix, SplitReadsGoldenBytesAndBadHeaders)
{
    pid_t sink = spawn("sink", "sink",
                       {{"ZEB_IPC_TEST_BAD", std::to_string(kNBad)}, {"ZEB_IPC_TEST_GOOD", "1"}});
    std::string sink_id = id_of("sink");
    env_list_t peer = {{"ZEB_IPC_TEST_PEER", sink_id}};
    // Connected and gone before a first message: no IPC_K_LOST.
    EXPECT_EQ(finish(spawn("raw_silent", "silent", peer)), 0) << log("silent");
    for (int i = 0; i < kNBad; i++) {
        env_list_t e = peer;
        e.emplace_back("ZEB_IPC_TEST_CASE", std::to_string(i));
        std::string name = "bad" + std::to_string(i);
        EXPECT_EQ(finish(spawn("raw_bad", name, e)), 0) << kBadCases[i].name << "\n" << log(name) << log("sink");
    }
    EXPECT_EQ(finish(spawn("raw_good", "raw_good", peer)), 0) << log("raw_good") << log("sink");
    ASSERT_EQ(finish(sink), 0) << log("sink");
    std::istringstream counts(read_file(root + "/sink.result"));
    uint32_t by_reason[knl_ipc_bad_count] = {};
    for (uint32_t &c : by_reason)
        counts >> c;
    uint32_t want[knl_ipc_bad_count] = {};
    for (knl_ipc_bad_t r : kBadReasons)
        want[r]++;
    for (uint32_t i = 0; i < knl_ipc_bad_count; i++)
        EXPECT_EQ(by_reason[i], want[i]) << knl_ipc_bad_names[i];
    // The operator log has the report of a refused header.
    std::string oplog;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".log") != std::string::npos &&
            e.path().filename().string().find("bad") == std::string::npos)
            oplog += read_file(e.path());
    EXPECT_NE(oplog.find("IPCERR:msg_hdr a:"), std::string::npos);
}

// A root directory too deep for a socket address: the sockets are reached
// through the run directory's descriptor.
TEST_P(IpcUnix, RootTooDeepForSocketAddress)
{
    root = top + "/" + std::string(120, 'd');
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_GT(root.size() + std::strlen("/run/ipc.4194304"), sizeof(((struct sockaddr_un *)nullptr)->sun_path));
    pid_t echo = spawn("echo", "echo");
    std::string echo_id = id_of("echo");
    pid_t client = spawn("client", "client", {{"ZEB_IPC_TEST_PEER", echo_id}});
    ASSERT_TRUE(wait_for_file(root + "/client.done", 30000)) << log("client") << log("echo");
    kill(client, SIGKILL);
    EXPECT_EQ(finish(client), 128 + SIGKILL);
    EXPECT_EQ(finish(echo), 0) << log("echo");
}

// A user that is not allowed cannot deliver: kept out of the run directory.
TEST_P(IpcUnix, StrangerCannotConnect)
{
    pid_t sink = spawn("sink", "sink", {{"ZEB_IPC_TEST_GOOD", "1"}});
    env_list_t peer = {{"ZEB_IPC_TEST_PEER", id_of("sink")}};
    EXPECT_EQ(finish(spawn("raw_stranger", "stranger", peer)), 0) << log("stranger");
    EXPECT_EQ(finish(spawn("raw_good", "raw_good", peer)), 0) << log("raw_good") << log("sink");
    EXPECT_EQ(finish(sink), 0) << log("sink");
}

// An allowed peer floods the receiver with idle connections, half-sent
// messages and connect/close cycles: it keeps a few links of that peer and
// times out the half messages, another sender's messages still arrive,
// and the operator log stays short.
TEST_P(IpcUnix, AFloodingPeerHoldsOnlyItsOwnFewLinks)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < 4096)
        GTEST_SKIP() << "needs 4096 descriptors";
    rl.rlim_cur = 4096; // the receiver's table, not its descriptors, is what is tested
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    pid_t sink = spawn("sink", "sink",
                       {{"ZEB_IPC_TEST_GOOD", "1"},
                        {"ZEB_IPC_TEST_OVER_CAP", "1000"},
                        {"ZEB_IPC_TEST_TIMEOUTS", "1"},
                        {"ZEB_IPC_TEST_DONE_FILE", "flood.done"},
                        {"ZEB_IPC_READ_TIMOUT", "1"}});
    env_list_t peer = {{"ZEB_IPC_TEST_PEER", id_of("sink")}};
    pid_t flood = spawn("raw_flood", "flood", peer);
    ASSERT_TRUE(wait_for_file(root + "/flood.holding", 20000)) << log("flood") << log("sink");
    // While the flood holds its connections, another process is served.
    EXPECT_EQ(finish(spawn("raw_good", "raw_good", peer)), 0) << log("raw_good") << log("sink");
    write_file(root + "/go.flood", "1");
    EXPECT_EQ(finish(flood), 0) << log("flood") << log("sink");
    ASSERT_EQ(finish(sink), 0) << log("sink");
    std::istringstream counts(read_file(root + "/sink.result"));
    uint32_t skip = 0, over_cap = 0, timeouts = 0, handles = 0;
    for (uint32_t i = 0; i < knl_ipc_bad_count; i++)
        counts >> skip;
    counts >> over_cap >> timeouts >> handles;
    EXPECT_GE(over_cap, 1000u);
    EXPECT_GE(timeouts, 1u) << "the links kept were closed when their half message timed out";
    EXPECT_LT(handles, 40u) << "nothing of the flood is left";
    // A few lines per kind of fault, not one per connection.
    std::string text = read_file(root + "/sink.log");
    size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines += line.find("IPCERR") != std::string::npos || line.find("no sockets") != std::string::npos ||
                 line.find("accept") != std::string::npos;
    EXPECT_LE(lines, 4 * (KNL_LOG_THROTTLE_FIRST + 2)) << text.substr(0, 4000);
}

// On loopback TCP nothing stops the connect: the receiver finds the user
// of the peer's socket and refuses it before reading a byte.
TEST_P(IpcTcp, StrangerIsRefused)
{
    pid_t sink = spawn("sink", "sink", {{"ZEB_IPC_TEST_REFUSED", "1"}});
    env_list_t peer = {{"ZEB_IPC_TEST_PEER", id_of("sink")}};
    EXPECT_EQ(finish(spawn("raw_stranger", "stranger", peer)), 0) << log("stranger") << log("sink");
    EXPECT_EQ(finish(sink), 0) << log("sink");
}

INSTANTIATE_TEST_SUITE_P(Unix, IpcUnix, ::testing::Values("UNIX"),
                         [](const ::testing::TestParamInfo<const char *> &) { return std::string("UNIX"); });
INSTANTIATE_TEST_SUITE_P(Tcp, IpcTcp, ::testing::Values("TCP"),
                         [](const ::testing::TestParamInfo<const char *> &) { return std::string("TCP"); });

// ZEB_IPC_PROTOCOL, compared exactly: only "TCP" selects loopback TCP.
class IpcProto : public Ipc {};
TEST_P(IpcProto, TransportSetting)
{
    const char *value = GetParam();
    uint32_t want = std::strcmp(value, "TCP") == 0 ? env_ipc_inet : env_ipc_unix;
    pid_t p = spawn("proto", "proto", {{"ZEB_IPC_TEST_EXPECT", std::to_string(want)}});
    EXPECT_EQ(finish(p), 0) << value << "\n" << log("proto");
}
INSTANTIATE_TEST_SUITE_P(Values, IpcProto, ::testing::Values("UNIX", "TCP", "tcp", "", "bogus"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return i.index == 3 ? std::string("empty") : std::string(i.param);
                         });

// Who may talk to a node: root, its owner, its group.
TEST(IpcPeers, AllowedUsers)
{
    struct row_t {
        uint32_t owner;
        int64_t group;
        uint32_t uid;
        uint32_t gid;
        int allowed;
    };
    constexpr row_t rows[] = {
        {1000, -1, 0, 0, 1},         // root
        {1000, -1, 1000, 1000, 1},   // the owner
        {1000, -1, 1001, 1000, 0},   // another user, no node group
        {1000, 2000, 1001, 2000, 1}, // a member through its group
        {1000, 2000, 1001, 2001, 0}, // not a member
        {0, -1, kNobody, kNobody, 0},
    };
    for (const row_t &r : rows) {
        knl_ipc_test_set_node(r.owner, r.group);
        EXPECT_EQ(knl_ipc_peer_allowed(r.uid, r.gid, 0), r.allowed)
            << "owner " << r.owner << " group " << r.group << " uid " << r.uid << " gid " << r.gid;
    }
    knl_ipc_test_set_node(0, -1);
}

// The reader in one process: arbitrary splits give the same messages, and
// each header word is checked against the link.
struct fed_t {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> msgs;
};
void fed_cb(IO_HANDLE *, const knl_ipc_hdr_t *h, void *body, void *ctx)
{
    auto *f = static_cast<fed_t *>(ctx);
    f->msgs.emplace_back(h->evtcod, std::vector<uint8_t>(static_cast<uint8_t *>(body),
                                                         static_cast<uint8_t *>(body) + h->msglen));
    RDM_FREE(env_sbs_evt, body);
}

TEST(IpcReader, AnySplitGivesTheSameMessages)
{
    env_all_first_calls();
    std::vector<uint8_t> stream;
    for (uint32_t i = 1; i <= 5; i++) {
        uint32_t len = i * 37;
        wire_hdr_t h = {len + 20, 77, 77, kSbs, i, len};
        const uint8_t *hp = reinterpret_cast<const uint8_t *>(&h);
        stream.insert(stream.end(), hp, hp + 24);
        for (uint32_t k = 0; k < len; k++)
            stream.push_back((uint8_t)(k ^ i));
    }
    for (uint32_t step : {1u, 2u, 7u, 23u, 24u, 25u, 1000u}) {
        IO_HANDLE io = {};
        io.prot = knl_net_unix;
        io.con_pid = 77;
        fed_t f;
        for (size_t off = 0; off < stream.size(); off += step) {
            uint32_t n = (uint32_t)std::min<size_t>(step, stream.size() - off);
            uint32_t used = 0;
            ASSERT_EQ(knl_ipc_reader_feed(&io, stream.data() + off, n, fed_cb, &f, &used), knl_ipc_bad_none);
            ASSERT_EQ(used, n);
        }
        ASSERT_EQ(f.msgs.size(), 5u) << "step " << step;
        for (uint32_t i = 1; i <= 5; i++) {
            EXPECT_EQ(f.msgs[i - 1].first, i);
            ASSERT_EQ(f.msgs[i - 1].second.size(), i * 37);
            EXPECT_EQ(f.msgs[i - 1].second[3], (uint8_t)(3 ^ i));
        }
        EXPECT_EQ(io.pid, 77) << "the first message names the partner";
        knl_ipc_reader_reset(&io);
    }
}

} // namespace

// The entry of a child: runs its role and ends the process with its result.
ZEB_TEST_CHILD(IpcChild)
{
    std::string role = env_or("ZEB_IPC_TEST_ROLE");
    if (role.empty())
        FAIL() << "started without ZEB_IPC_TEST_ROLE";
    int rc = 3;
    for (const role_t &r : kRoles)
        if (role == r.name)
            rc = r.run();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
