// Local messages between two processes, each against a raw AF_UNIX
// baseline doing the same work, interleaved in the same run:
//   ipc_round_trip  an 8-byte message and its answer through the real event
//                   loops (env_main_loop on both sides), against a blocking
//                   write/read ping-pong of the same 24 + 8 bytes on a
//                   socket pair;
//   ipc_one_way     1 KB messages sent one after the other and counted by
//                   the receiver, with the library's batching (the write
//                   ring, the receiver's reads of many messages at once),
//                   against a raw sender that coalesces the same 24 + 1024
//                   byte messages into writes of up to the size of our
//                   write ring, and a raw receiver that reads large pieces,
//                   walks the message headers and hands each message to a
//                   callback.
// Both sides' partners live for the whole run: a forked raw echo process
// and this program run again with --role=peer, which starts the library on
// its own.  The driver runs on one CPU and both partners on another.
// Every process runs with the spin before the sleep off
// (zeb_bench_spin_off): the raw side never spins.
#include "bench_common.h"

#include "knl/ipc.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kPing = 1;
constexpr uint32_t kPong = 2;
constexpr uint32_t kData = 3;
constexpr uint32_t kDone = 4;
constexpr uint32_t kAck = 5;
constexpr uint32_t kStop = 6;

constexpr uint32_t kBody = 1024;
constexpr size_t kSmall = KNL_IPC_HDR_SIZE + 8;
constexpr size_t kMsg = KNL_IPC_HDR_SIZE + kBody;
constexpr size_t kCoalesce = KNL_IPC_WBUF_SIZE; // the library's write ring

// ---- the library side -------------------------------------------------------

int32_t g_partner;
int64_t g_count;
int64_t g_target;

void lib_start(void)
{
    env_set_process_role(env_role_cli);
    env_all_first_calls();
    (void)knl_glo_lock();
    (void)ipc_first_call();
}

// Sends until the partner's listener is there.
bool send_when_ready(uint32_t evtcod, const void *body, uint32_t len)
{
    for (int i = 0; i < 5000; i++) {
        zeb_status_t s = ipc_send(kSbs, evtcod, body, len, 0, g_partner, nullptr);
        if (s != ipc_sts_connect_f)
            return zeb_sts_ok(s);
        usleep(1000);
    }
    return false;
}

// The peer process: answers pings, counts data, acknowledges the end.
void peer_cb(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    int32_t from = 0;
    if (len >= sizeof from)
        std::memcpy(&from, data, sizeof from);
    switch (evtcod) {
    case kPing:
        (void)ipc_send(kSbs, kPong, data, len, 0, from, nullptr);
        break;
    case kData:
        g_count++;
        break;
    case kDone: {
        int64_t n = g_count;
        (void)ipc_send(kSbs, kAck, &n, sizeof n, 0, from, nullptr);
        g_count = 0;
        break;
    }
    case kStop:
        evt_stop_dispatch();
        break;
    default:
        break;
    }
}

int run_peer(void)
{
    zeb_bench_pin_cpu(1);
    lib_start();
    for (uint32_t c : {kPing, kData, kDone, kStop})
        (void)evt_listen_ex(kSbs, c, peer_cb, "bench ipc peer");
    (void)env_main_loop();
    ipc_last_call();
    return 0;
}

// The driving process's handlers.
void driver_cb(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (evtcod == kPong) {
        if (++g_count >= g_target) {
            evt_stop_dispatch();
            return;
        }
        (void)ipc_send(kSbs, kPing, data, len, 0, g_partner, nullptr);
    } else if (evtcod == kAck && len == sizeof g_count) {
        std::memcpy(&g_count, data, sizeof g_count);
        evt_stop_dispatch();
    }
}

uint8_t g_ping[8];
std::vector<uint8_t> g_body(kBody, 0x5a);

double lib_round_trips(uint64_t n)
{
    g_count = 0;
    g_target = (int64_t)n;
    double t0 = zeb_bench_now();
    (void)ipc_send(kSbs, kPing, g_ping, sizeof g_ping, 0, g_partner, nullptr);
    (void)env_main_loop();
    double t = zeb_bench_now() - t0;
    return g_count == (int64_t)n ? t : -1;
}

double lib_one_way(uint64_t n)
{
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++)
        (void)ipc_send(kSbs, kData, g_body.data(), kBody, 0, g_partner, nullptr);
    (void)ipc_send(kSbs, kDone, g_ping, sizeof(int32_t), 0, g_partner, nullptr);
    g_count = -1;
    (void)env_main_loop();
    double t = zeb_bench_now() - t0;
    if (g_count != (int64_t)n) {
        std::fprintf(stderr, "bench_ipc: the peer counted %lld of %llu messages\n", (long long)g_count,
                     (unsigned long long)n);
        return -1;
    }
    return t;
}

// ---- the raw baseline ---------------------------------------------------------

bool full_write(int fd, const void *p, size_t n)
{
    const char *b = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w <= 0)
            return false;
        b += w;
        n -= (size_t)w;
    }
    return true;
}

bool full_read(int fd, void *p, size_t n)
{
    char *b = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

// A command to the raw partner: what to do, how many times.
struct raw_cmd_t {
    uint32_t op; // 1 ping-pong, 2 receive messages, 3 end
    uint64_t count;
};

uint64_t g_raw_bytes;

void raw_deliver(const uint8_t *body, uint32_t len)
{
    g_raw_bytes += len + body[0];
}

// The raw partner: the same framing as ours (a 24-byte header whose first
// word is the body length); each message is handed to a callback, as the
// library hands each to its listener.
void raw_partner(int fd)
{
    void (*volatile deliver)(const uint8_t *, uint32_t) = raw_deliver;
    zeb_bench_pin_cpu(1);
    static uint8_t buf[2 * kCoalesce];
    raw_cmd_t cmd;
    while (full_read(fd, &cmd, sizeof cmd)) {
        if (cmd.op == 1) {
            for (uint64_t i = 0; i < cmd.count; i++)
                if (!full_read(fd, buf, kSmall) || !full_write(fd, buf, kSmall))
                    _exit(1);
        } else if (cmd.op == 2) {
            uint64_t counted = 0;
            size_t have = 0;
            while (counted < cmd.count) {
                ssize_t r = read(fd, buf + have, sizeof buf - have);
                if (r <= 0)
                    _exit(1);
                have += (size_t)r;
                size_t pos = 0;
                for (;;) {
                    if (have - pos < KNL_IPC_HDR_SIZE)
                        break;
                    uint32_t len;
                    std::memcpy(&len, buf + pos, sizeof len);
                    if (have - pos < KNL_IPC_HDR_SIZE + len)
                        break;
                    deliver(buf + pos + KNL_IPC_HDR_SIZE, len);
                    pos += KNL_IPC_HDR_SIZE + len;
                    counted++;
                }
                std::memmove(buf, buf + pos, have - pos);
                have -= pos;
            }
            if (!full_write(fd, &counted, sizeof counted))
                _exit(1);
        } else {
            break;
        }
    }
    _exit(0);
}

int g_raw = -1;

double raw_round_trips(uint64_t n)
{
    raw_cmd_t cmd = {1, n};
    uint8_t small[kSmall] = {};
    double t0 = zeb_bench_now();
    if (!full_write(g_raw, &cmd, sizeof cmd))
        return -1;
    for (uint64_t i = 0; i < n; i++)
        if (!full_write(g_raw, small, kSmall) || !full_read(g_raw, small, kSmall))
            return -1;
    return zeb_bench_now() - t0;
}

double raw_one_way(uint64_t n)
{
    static std::vector<uint8_t> out(kCoalesce);
    raw_cmd_t cmd = {2, n};
    double t0 = zeb_bench_now();
    if (!full_write(g_raw, &cmd, sizeof cmd))
        return -1;
    size_t used = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (used + kMsg > out.size()) {
            if (!full_write(g_raw, out.data(), used))
                return -1;
            used = 0;
        }
        uint32_t len = kBody;
        std::memset(out.data() + used, 0, KNL_IPC_HDR_SIZE);
        std::memcpy(out.data() + used, &len, sizeof len);
        std::memcpy(out.data() + used + KNL_IPC_HDR_SIZE, g_body.data(), kBody);
        used += kMsg;
    }
    uint64_t counted = 0;
    if (!full_write(g_raw, out.data(), used) || !full_read(g_raw, &counted, sizeof counted) || counted != n)
        return -1;
    return zeb_bench_now() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--role=peer") == 0)
        return run_peer();

    zeb_bench_spin_off("bench_ipc");
    char root[] = "/tmp/zeb_bench_ipc_XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("ZEB_DIRECTORY", root, 1);
    unsetenv("ZEB_IPC_PROTOCOL");

    // The raw partner is forked before this process starts the library.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 1;
    pid_t raw_child = fork();
    if (raw_child == 0) {
        close(sv[0]);
        raw_partner(sv[1]);
    }
    close(sv[1]);
    g_raw = sv[0];

    pid_t peer = fork();
    if (peer == 0) {
        execl("/proc/self/exe", argv[0], "--role=peer", (char *)nullptr);
        _exit(127);
    }
    zeb_bench_pin_cpu(0);
    lib_start();
    (void)evt_listen_ex(kSbs, kPong, driver_cb, "bench ipc pong");
    (void)evt_listen_ex(kSbs, kAck, driver_cb, "bench ipc ack");
    g_partner = knl_ipc_get_protocol() == env_ipc_unix ? (int32_t)peer : 0;
    int32_t me = ipc_get_my_pid();
    std::memcpy(g_ping, &me, sizeof me);
    std::memcpy(g_body.data(), &me, sizeof me);

    if (g_partner == 0) {
        zeb_bench_fail("ipc_round_trip", "the library does not use the AF_UNIX transport");
    } else if (!send_when_ready(kPing, g_ping, sizeof g_ping)) {
        zeb_bench_fail("ipc_round_trip", "the peer never listened");
    } else {
        // The first pong of the ping above.
        g_count = 0;
        g_target = 1;
        (void)env_main_loop();
        static const zeb_bench_case_t round_trip = {"ipc_round_trip", ZEB_BENCH_SPEED, 0.5};
        static const zeb_bench_case_t one_way = {"ipc_one_way", ZEB_BENCH_SPEED, 0.7};
        zeb_bench_compare(round_trip, raw_round_trips, lib_round_trips);
        zeb_bench_compare(one_way, raw_one_way, lib_one_way);
        (void)ipc_send(kSbs, kStop, &me, sizeof me, 0, g_partner, nullptr);
        (void)knl_ipc_start_nb_socket_write();
        knl_ipc_flush_all_links();
    }
    ipc_last_call();

    raw_cmd_t end = {3, 0};
    (void)full_write(g_raw, &end, sizeof end);
    close(g_raw);
    waitpid(raw_child, nullptr, 0);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(peer, &status, WNOHANG) == 0; i++)
        usleep(10000);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return zeb_bench_exit();
}
