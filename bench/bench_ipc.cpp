// Local messages between two processes, each against a raw AF_UNIX
// baseline measured in the same run:
//   - round trips per second of an 8-byte message through the real event
//     loops (env_main_loop on both sides), against a blocking read/write
//     ping-pong on a socket pair;
//   - one-way throughput of 1 KB messages with the library's batching (the
//     write ring, the receiver's reads of many messages at once), against
//     one write per message of the same 24 + 1024 bytes.
// The peers are this program run again (--role=...), so that each process
// starts the library on its own.  Prints the rates and their ratios.
#include "knl/ipc.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"

#include <chrono>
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

using clk = std::chrono::steady_clock;

constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kPing = 1;
constexpr uint32_t kPong = 2;
constexpr uint32_t kData = 3;
constexpr uint32_t kDone = 4;
constexpr uint32_t kAck = 5;
constexpr uint32_t kStop = 6;

constexpr int kRoundTrips = 20000;
constexpr int kMessages = 200000;
constexpr uint32_t kBody = 1024;

double seconds_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// ---- the library side -------------------------------------------------------

int32_t g_partner;
int g_count;
int g_target;
uint64_t g_bytes;

void lib_start(void)
{
    env_set_process_role(env_role_cli);
    env_all_first_calls();
    (void)knl_glo_lock();
    (void)ipc_first_call();
}

// Sends until the partner's listener is there.
void send_when_ready(uint32_t evtcod, const void *body, uint32_t len)
{
    for (int i = 0; i < 5000; i++) {
        zeb_status_t s = ipc_send(kSbs, evtcod, body, len, 0, g_partner, nullptr);
        if (s != ipc_sts_connect_f)
            return;
        usleep(1000);
    }
    std::fprintf(stderr, "bench_ipc: partner %d never listened\n", (int)g_partner);
    std::exit(1);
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
        g_bytes += len;
        break;
    case kDone: {
        int32_t n = g_count;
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
    } else if (evtcod == kAck) {
        int32_t n = 0;
        std::memcpy(&n, data, sizeof n);
        g_count = n;
        evt_stop_dispatch();
    }
}

struct lib_result_t {
    double round_trips_per_sec;
    double messages_per_sec;
};

lib_result_t run_library(pid_t peer)
{
    lib_start();
    (void)evt_listen_ex(kSbs, kPong, driver_cb, "bench ipc pong");
    (void)evt_listen_ex(kSbs, kAck, driver_cb, "bench ipc ack");
    g_partner = knl_ipc_get_protocol() == env_ipc_unix ? (int32_t)peer : 0;
    if (g_partner == 0) {
        std::fprintf(stderr, "bench_ipc: run with the AF_UNIX transport\n");
        std::exit(1);
    }
    int32_t me = ipc_get_my_pid();
    uint8_t ping[8] = {};
    std::memcpy(ping, &me, sizeof me);

    // Warm up: connect, and a few hundred round trips.
    g_count = 0;
    g_target = 500;
    send_when_ready(kPing, ping, sizeof ping);
    (void)env_main_loop();

    lib_result_t r;
    g_count = 0;
    g_target = kRoundTrips;
    auto t0 = clk::now();
    (void)ipc_send(kSbs, kPing, ping, sizeof ping, 0, g_partner, nullptr);
    (void)env_main_loop();
    r.round_trips_per_sec = kRoundTrips / seconds_since(t0);

    std::vector<uint8_t> body(kBody, 0x5a);
    std::memcpy(body.data(), &me, sizeof me);
    t0 = clk::now();
    for (int i = 0; i < kMessages; i++)
        (void)ipc_send(kSbs, kData, body.data(), kBody, 0, g_partner, nullptr);
    (void)ipc_send(kSbs, kDone, &me, sizeof me, 0, g_partner, nullptr);
    g_count = -1;
    (void)env_main_loop();
    r.messages_per_sec = kMessages / seconds_since(t0);
    if (g_count != kMessages)
        std::fprintf(stderr, "bench_ipc: the peer counted %d of %d messages\n", g_count, kMessages);

    (void)ipc_send(kSbs, kStop, &me, sizeof me, 0, g_partner, nullptr);
    (void)knl_ipc_start_nb_socket_write();
    knl_ipc_flush_all_links();
    ipc_last_call();
    return r;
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

struct raw_result_t {
    double round_trips_per_sec;
    double messages_per_sec;
};

raw_result_t run_raw(void)
{
    raw_result_t r{};
    constexpr size_t kSmall = 24 + 8;
    constexpr size_t kMsg = 24 + kBody;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        char buf[65536];
        for (int i = 0; i < 500 + kRoundTrips; i++) {
            if (!full_read(sv[1], buf, kSmall) || !full_write(sv[1], buf, kSmall))
                _exit(1);
        }
        uint64_t want = (uint64_t)kMessages * kMsg;
        uint64_t got = 0;
        while (got < want) {
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n <= 0)
                _exit(1);
            got += (uint64_t)n;
        }
        char ack = 1;
        (void)full_write(sv[1], &ack, 1);
        _exit(0);
    }
    close(sv[1]);
    char small[kSmall] = {};
    for (int i = 0; i < 500; i++)
        if (!full_write(sv[0], small, kSmall) || !full_read(sv[0], small, kSmall))
            std::exit(1);
    auto t0 = clk::now();
    for (int i = 0; i < kRoundTrips; i++)
        if (!full_write(sv[0], small, kSmall) || !full_read(sv[0], small, kSmall))
            std::exit(1);
    r.round_trips_per_sec = kRoundTrips / seconds_since(t0);

    std::vector<char> msg(kMsg, 0x5a);
    t0 = clk::now();
    for (int i = 0; i < kMessages; i++)
        if (!full_write(sv[0], msg.data(), kMsg))
            std::exit(1);
    char ack;
    if (!full_read(sv[0], &ack, 1))
        std::exit(1);
    r.messages_per_sec = kMessages / seconds_since(t0);
    close(sv[0]);
    waitpid(child, nullptr, 0);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--role=peer") == 0)
        return run_peer();

    char root[] = "/tmp/zeb_bench_ipc_XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("ZEB_DIRECTORY", root, 1);
    unsetenv("ZEB_IPC_PROTOCOL");

    raw_result_t raw = run_raw();

    // The peer starts the library in its own process.
    pid_t peer = fork();
    if (peer == 0) {
        execl("/proc/self/exe", argv[0], "--role=peer", (char *)nullptr);
        _exit(127);
    }
    lib_result_t lib = run_library(peer);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(peer, &status, WNOHANG) == 0; i++)
        usleep(10000);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);

    double rt_ratio = lib.round_trips_per_sec / raw.round_trips_per_sec;
    double tp_ratio = lib.messages_per_sec / raw.messages_per_sec;
    std::printf("round trips/s     raw AF_UNIX %10.0f   local messages %10.0f   ratio %.2f (target >= 0.50)\n",
                raw.round_trips_per_sec, lib.round_trips_per_sec, rt_ratio);
    std::printf("1 KB messages/s   raw AF_UNIX %10.0f   local messages %10.0f   ratio %.2f (target >= 0.70)\n",
                raw.messages_per_sec, lib.messages_per_sec, tp_ratio);
    return 0;
}
