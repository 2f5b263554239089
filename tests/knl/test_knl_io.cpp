// The I/O wait: readiness of sockets, pipes and eventfds in every slot,
// descriptors far above 1024, the close slot, events on the kernel queue in
// order, and the main loop's wait giving up the lock and waking at once.
#include <gtest/gtest.h>

#include "knl/knl_io.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kEvtBase = 10; // event code of slot i: kEvtBase + i
constexpr uint32_t kEvtStop = 30;

int64_t ms_since(clk::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

struct hit_t {
    uint32_t evtcod;
    uint64_t word;
};
std::vector<hit_t> g_hits;
bool g_stop_on_hit;

void on_ready(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    uint64_t w = 0;
    if (len == sizeof w)
        std::memcpy(&w, data, sizeof w);
    g_hits.push_back({evtcod, w});
    if (g_stop_on_hit)
        evt_stop_dispatch();
}

int tcp_listener(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(s, 16) != 0)
        return -1;
    socklen_t l = sizeof sa;
    getsockname(s, (struct sockaddr *)&sa, &l);
    *port = ntohs(sa.sin_port);
    return s;
}
int tcp_connect(uint16_t port, bool nonblock)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    int r = connect(s, (struct sockaddr *)&sa, sizeof sa);
    if (r != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    return s;
}
class KnlIo : public ::testing::Test {
protected:
    std::vector<IO_HANDLE *> handles;
    std::vector<int> fds;

    static void SetUpTestSuite()
    {
        env_all_first_calls();
        for (uint32_t i = 0; i < KNL_IO_NSLOTS; i++)
            (void)evt_listen_ex(kSbs, kEvtBase + i, on_ready, "test ready");
    }
    void SetUp() override
    {
        env_set_process_role(env_role_cli);
        g_hits.clear();
        g_stop_on_hit = false;
        drain();
    }
    void TearDown() override
    {
        for (IO_HANDLE *io : handles) {
            (void)knl_net_closesocket(io);
            knl_net_delete_handle(io);
        }
        for (int fd : fds)
            close(fd);
        drain();
        while (knl_glo_is_held())
            knl_glo_unlock();
        knl_io_set_runnable_probe(nullptr, -1);
        knl_io_set_pressure_probe(nullptr);
        knl_io_spin_this_thread(-1);
        knl_io_test_set_process_spin_us(-1);
        knl_io_note_reply_owed(-knl_io_replies_owed());
        env_set_process_role(env_role_application);
    }
    static void drain()
    {
        while (evt_pending_count() != 0)
            (void)evt_dispatch_all();
    }
    // A handle that owns fd (closed with it).
    IO_HANDLE *handle(int fd, const char *name = "TEST")
    {
        IO_HANDLE *io = nullptr;
        EXPECT_EQ(knl_net_create_handleEx(name, 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io), ZEB_STS_OK);
        if (io != nullptr) {
            io->sd = fd;
            handles.push_back(io);
        }
        return io;
    }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    static void reg(IO_HANDLE *io, int32_t slot)
    {
        ASSERT_EQ(knl_io_register_handle(io, knl_io_handle_word(io), kSbs, kEvtBase + (uint32_t)slot, slot),
                  ZEB_STS_OK);
    }
    // One wait step and the dispatch of what it posted.
    static int32_t poll_and_dispatch(int32_t timeout_ms)
    {
        int32_t n = knl_io_poll(timeout_ms);
        drain();
        return n;
    }
    std::vector<uint32_t> codes() const
    {
        std::vector<uint32_t> v;
        for (const hit_t &h : g_hits)
            v.push_back(h.evtcod - kEvtBase);
        return v;
    }
};

TEST_F(KnlIo, EverySlotBecomesReady)
{
    // read: a socketpair with data; a pipe; an eventfd
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *rd = handle(sp[0], "SP");
    reg(rd, KNL_IO_READ);
    int pp[2];
    ASSERT_EQ(pipe2(pp, O_CLOEXEC), 0);
    keep(pp[1]);
    IO_HANDLE *pipe_rd = handle(pp[0], "PIPE");
    reg(pipe_rd, KNL_IO_READ);
    IO_HANDLE *efd = handle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "EFD");
    reg(efd, KNL_IO_READ);
    EXPECT_EQ(poll_and_dispatch(0), 0) << "nothing ready yet";
    EXPECT_TRUE(g_hits.empty());

    ASSERT_EQ(write(sp[1], "x", 1), 1);
    ASSERT_EQ(write(pp[1], "y", 1), 1);
    uint64_t one = 1;
    ASSERT_EQ(write(efd->sd, &one, sizeof one), (ssize_t)sizeof one);
    EXPECT_EQ(poll_and_dispatch(1000), 3);
    ASSERT_EQ(g_hits.size(), 3u);
    std::vector<uint64_t> words;
    for (const hit_t &h : g_hits) {
        EXPECT_EQ(h.evtcod, kEvtBase + KNL_IO_READ);
        words.push_back(h.word);
    }
    for (IO_HANDLE *io : {rd, pipe_rd, efd}) {
        EXPECT_NE(std::find(words.begin(), words.end(), knl_io_handle_word(io)), words.end());
        EXPECT_EQ(knl_io_handle_from_word(knl_io_handle_word(io)), io);
    }
    // Level-triggered: still ready while the data is unread.
    g_hits.clear();
    EXPECT_EQ(poll_and_dispatch(0), 3);

    // write: a fresh socket end has room
    IO_HANDLE *wr = handle(dup(sp[1]), "SPW");
    reg(wr, KNL_IO_WRITE);
    // accept, connect and out-of-band over TCP
    uint16_t port = 0;
    IO_HANDLE *lis = handle(tcp_listener(&port), "LIS");
    reg(lis, KNL_IO_ACCEPT);
    IO_HANDLE *con = handle(tcp_connect(port, true), "CON");
    reg(con, KNL_IO_CONNECT);
    int srv = accept4(lis->sd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(srv, 0);
    IO_HANDLE *oob = handle(srv, "OOB");
    reg(oob, KNL_IO_OOB);
    ASSERT_EQ(send(con->sd, "!", 1, MSG_OOB), 1);
    // the listener: one more connection waiting
    keep(tcp_connect(port, false));

    EXPECT_TRUE(zeb_sts_ok(knl_io_unregister_handle(rd, KNL_IO_ALL)));
    EXPECT_TRUE(zeb_sts_ok(knl_io_unregister_handle(pipe_rd, KNL_IO_ALL)));
    EXPECT_TRUE(zeb_sts_ok(knl_io_unregister_handle(efd, KNL_IO_ALL)));
    g_hits.clear();
    auto t0 = clk::now();
    std::vector<uint32_t> seen;
    while (seen.size() < 4 && ms_since(t0) < 3000) {
        g_hits.clear();
        poll_and_dispatch(100);
        for (uint32_t c : codes())
            if (std::find(seen.begin(), seen.end(), c) == seen.end())
                seen.push_back(c);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{KNL_IO_WRITE, KNL_IO_OOB, KNL_IO_ACCEPT, KNL_IO_CONNECT}));
}

TEST_F(KnlIo, CloseSlotFiresOnceAndReadSeesTheEnd)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    IO_HANDLE *io = handle(sp[0]);
    reg(io, KNL_IO_READ);
    reg(io, KNL_IO_CLOSE);
    ASSERT_EQ(write(sp[1], "data", 4), 4);
    close(sp[1]);
    EXPECT_EQ(poll_and_dispatch(1000), 1); // one handle, two slots
    // Slot order on the kernel queue: read before close.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ, KNL_IO_CLOSE}));
    g_hits.clear();
    poll_and_dispatch(0);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ})) << "close fires once; read goes on to the end of file";
    // Re-armed by unregistering and registering the close slot.
    EXPECT_TRUE(zeb_sts_ok(knl_io_unregister_handle(io, KNL_IO_CLOSE)));
    EXPECT_TRUE(zeb_sts_ok(knl_io_unregister_handle(io, KNL_IO_READ)));
    reg(io, KNL_IO_CLOSE);
    g_hits.clear();
    poll_and_dispatch(0);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_CLOSE}));
    g_hits.clear();
    auto t0 = clk::now();
    EXPECT_EQ(poll_and_dispatch(150), 0) << "a rested close slot does not wake the wait";
    EXPECT_GE(ms_since(t0), 100);
}

TEST_F(KnlIo, HangupNoSlotCanTakeDoesNotSpin)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    IO_HANDLE *io = handle(sp[0]);
    reg(io, KNL_IO_OOB);
    close(sp[1]);
    uint32_t before = env_get_node_counters()->knlenv_select_no_handler;
    poll_and_dispatch(100);
    EXPECT_TRUE(g_hits.empty());
    // Node counters are shared with every process of the node: at least.
    EXPECT_GE(env_get_node_counters()->knlenv_select_no_handler, before + 1);
    auto t0 = clk::now();
    poll_and_dispatch(120);
    EXPECT_GE(ms_since(t0), 100) << "the descriptor left the set";
    // A new registration brings it back, and the read slot takes the end.
    reg(io, KNL_IO_READ);
    poll_and_dispatch(1000);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ}));
}

TEST_F(KnlIo, RegistrationRules)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *io = handle(sp[0]);
    // The first registration of a slot wins.
    ASSERT_EQ(knl_io_register_handle(io, 111, kSbs, kEvtBase + 0, KNL_IO_READ), ZEB_STS_OK);
    ASSERT_EQ(knl_io_register_handle(io, 222, kSbs, kEvtBase + 5, KNL_IO_READ), ZEB_STS_OK);
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    poll_and_dispatch(1000);
    ASSERT_EQ(g_hits.size(), 1u);
    EXPECT_EQ(g_hits[0].evtcod, kEvtBase + 0);
    EXPECT_EQ(g_hits[0].word, 111u);
    // -1 clears every slot and takes the descriptor out of the set.
    reg(io, KNL_IO_WRITE);
    EXPECT_TRUE(knl_io_slot_registered(io, KNL_IO_WRITE));
    EXPECT_TRUE(zeb_sts_ok(knl_io_unregister_handle(io, KNL_IO_ALL)));
    for (int32_t s = 0; s < KNL_IO_NSLOTS; s++)
        EXPECT_FALSE(knl_io_slot_registered(io, s));
    EXPECT_EQ(io->vsocket->ep_fd, -1);
    g_hits.clear();
    EXPECT_EQ(poll_and_dispatch(0), 0);
    EXPECT_TRUE(g_hits.empty());

    // Bad requests are refused with a status, never a crash.
    constexpr zeb_status_t internal = ZEB_STS_FATAL(KNL_STS_INTERNAL);
    EXPECT_EQ(knl_io_register_handle(nullptr, 1, kSbs, 1, 0), internal);
    EXPECT_EQ(knl_io_register_handle(io, 1, kSbs, 1, 6), internal);
    EXPECT_EQ(knl_io_register_handle(io, 1, kSbs, 1, -1), internal);
    EXPECT_EQ(knl_io_register_handle(io, 1, 32, 1, 0), internal);
    IO_HANDLE *nosd = handle(-1, "NOSD");
    EXPECT_EQ(knl_io_register_handle(nosd, 1, kSbs, 1, 0), internal);
    // A regular file cannot be waited for: a logged system status.
    char path[] = "/tmp/knl_io_testXXXXXX";
    int f = mkstemp(path);
    ASSERT_GE(f, 0);
    unlink(path);
    IO_HANDLE *file = handle(f, "FILE");
    EXPECT_EQ((uint32_t)knl_io_register_handle(file, 1, kSbs, kEvtBase, KNL_IO_READ), 0xFFF60090u);
    EXPECT_FALSE(knl_io_slot_registered(file, KNL_IO_READ));
    // Names of slots as traces show them.
    EXPECT_STREQ(knl_io_slot_name(-2), "ALL/CLO");
    EXPECT_STREQ(knl_io_slot_name(2), "EXC|OOB");
    EXPECT_STREQ(knl_io_slot_name(5), "CLOSE  ");
}

TEST_F(KnlIo, ClosedOrDeletedHandlesPostNothing)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *io = handle(sp[0]);
    reg(io, KNL_IO_READ);
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    EXPECT_EQ(knl_net_closesocket(io), 0);
    EXPECT_EQ(io->sd, -1);
    EXPECT_EQ(io->vsocket, nullptr);
    EXPECT_EQ(poll_and_dispatch(0), 0);
    EXPECT_TRUE(g_hits.empty());
    // A word outlives its handle harmlessly.
    uint64_t word = knl_io_handle_word(io);
    knl_net_delete_handle(io);
    handles.clear();
    EXPECT_EQ(knl_io_handle_from_word(word), nullptr);
}

TEST_F(KnlIo, ForkedChildDoesNotTouchTheParentsWaitSet)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *io = handle(sp[0]);
    reg(io, KNL_IO_READ);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops the registration and waits on its own set.
        bool dropped = zeb_sts_ok(knl_io_unregister_handle(io, KNL_IO_ALL));
        reg(io, KNL_IO_WRITE);
        int32_t n = knl_io_poll(0);
        bool dropped_again = zeb_sts_ok(knl_io_unregister_handle(io, KNL_IO_ALL));
        _exit(n == 1 && dropped && dropped_again ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    EXPECT_EQ(poll_and_dispatch(1000), 1) << "the parent's registration survived the child";
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ}));
}

TEST_F(KnlIo, DescriptorsAboveTheOldLimitsAreWaitedFor)
{
    // Room for descriptor numbers far above 1024.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    constexpr rlim_t kWant = 4096;
    if (rl.rlim_cur < kWant) {
        rl.rlim_cur = rl.rlim_max < kWant ? rl.rlim_max : kWant;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2200)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    // Every handle the table has room for, each on an eventfd numbered
    // above 1100, all ready at once.
    uint32_t room = KNL_NET_MAX_HANDLES - knl_net_handle_count();
    for (uint32_t i = 0; i < room; i++) {
        int e = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(e, 0);
        int high = fcntl(e, F_DUPFD_CLOEXEC, 1100);
        close(e);
        ASSERT_GT(high, 1024);
        IO_HANDLE *io = handle(high, "EFD");
        ASSERT_NE(io, nullptr);
        reg(io, KNL_IO_READ);
    }
    // One wait step collects a bounded batch; the rest come at the next.
    std::vector<uint64_t> words;
    g_hits.clear();
    for (int round = 0; round < 20 && words.size() < room; round++) {
        poll_and_dispatch(1000);
        for (const hit_t &h : g_hits)
            words.push_back(h.word);
        g_hits.clear();
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
    }
    EXPECT_EQ(words.size(), room);
}

TEST_F(KnlIo, ImmediateTimerMakesTheWaitNonBlocking)
{
    uint32_t id = 0;
    tim_set_timer(kSbs, kEvtStop, nullptr, 0, 0, &id);
    auto t0 = clk::now();
    EXPECT_EQ(knl_io_poll(5000), 1);
    EXPECT_LT(ms_since(t0), 1000);
    tim_cancel_timer_id(id);
    // Nothing registered, nothing pending: the whole time-out passes.
    t0 = clk::now();
    EXPECT_EQ(knl_io_poll(80), 0);
    EXPECT_GE(ms_since(t0), 75);
}

// The short timer ends a long wait at its time, finer than a millisecond's
// step, posts its event once, and is gone when cancelled or replaced.
TEST_F(KnlIo, ShortTimerEndsTheWaitOnTimeOnce)
{
    const uint64_t word = 0x1234;
    knl_io_set_short_timer(kSbs, kEvtBase, word, 1500);
    auto t0 = clk::now();
    EXPECT_EQ(knl_io_poll(5000), 1);
    drain();
    int64_t took_us = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count();
    EXPECT_GE(took_us, 1400);
    EXPECT_LT(took_us, 500000) << "slept past it";
    ASSERT_EQ(g_hits.size(), 1u);
    EXPECT_EQ(g_hits[0].evtcod, kEvtBase);
    EXPECT_EQ(g_hits[0].word, word);
    // Fired once: the next wait runs its whole time-out.
    t0 = clk::now();
    EXPECT_EQ(knl_io_poll(50), 0);
    EXPECT_GE(ms_since(t0), 45);
    // Cancelled by another handle's word: still armed; by its own: gone.
    g_hits.clear();
    knl_io_set_short_timer(kSbs, kEvtBase, word, 20000);
    knl_io_cancel_short_timer(word + 1);
    EXPECT_EQ(poll_and_dispatch(1000), 1);
    EXPECT_EQ(g_hits.size(), 1u);
    g_hits.clear();
    knl_io_set_short_timer(kSbs, kEvtBase, word, 20000);
    knl_io_cancel_short_timer(word);
    t0 = clk::now();
    EXPECT_EQ(poll_and_dispatch(80), 0);
    EXPECT_GE(ms_since(t0), 75);
    EXPECT_TRUE(g_hits.empty());
    // Armed again, the later time replaces the earlier.
    knl_io_set_short_timer(kSbs, kEvtBase, word, 1000);
    knl_io_set_short_timer(kSbs, kEvtBase + 1, word, 30000);
    t0 = clk::now();
    EXPECT_EQ(poll_and_dispatch(1000), 1);
    EXPECT_GE(ms_since(t0), 28);
    ASSERT_EQ(g_hits.size(), 1u);
    EXPECT_EQ(g_hits[0].evtcod, kEvtBase + 1);
}

TEST_F(KnlIo, WaitGivesUpEveryLevelOfTheLockAndTakesThemBack)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *io = handle(sp[0]);
    env_set_process_role(env_role_application); // registration lock in use too
    reg(io, KNL_IO_READ);
    knl_glo_lock();
    knl_glo_lock();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        knl_glo_lock(); // free while the other thread waits
        ssize_t r = write(sp[1], "x", 1);
        (void)r;
        knl_glo_unlock();
    });
    auto t0 = clk::now();
    EXPECT_EQ(knl_io_poll(5000), 1);
    EXPECT_LT(ms_since(t0), 2500) << "woken by the readiness, not the time-out";
    EXPECT_EQ(knl_glo_depth(), 2u);
    writer.join();
    drain();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ}));
    knl_glo_unlock();
    knl_glo_unlock();
}

// Another thread kicks after delay_ms: the wait ends with nothing ready,
// long before its time-out.
void expect_kick_ends_the_wait(int delay_ms)
{
    std::thread kicker([delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        knl_io_kick();
    });
    auto t0 = clk::now();
    EXPECT_EQ(knl_io_poll(5000), 0);
    EXPECT_LT(ms_since(t0), 2500);
    kicker.join();
}

TEST_F(KnlIo, KickEndsTheWaitFromAnotherThread)
{
    expect_kick_ends_the_wait(50);
}

// CPU time of the calling thread in microseconds.
int64_t thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Runs twice as many busy threads as CPUs until the judge calls the
// machine saturated (at most 30 s: the judging thread itself waits for a
// CPU among the busy ones): its verdict.
int32_t saturated_by_busy_threads()
{
    long n = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)) * 2 + 2;
    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    for (long i = 0; i < n; i++)
        burners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    auto t0 = clk::now();
    int32_t sat = 0;
    while ((sat = knl_io_cpus_saturated()) == 0 && ms_since(t0) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (std::thread &t : burners)
        t.join();
    return sat;
}

// Runnable-thread counts for the spin's judge of a saturated machine.
std::atomic<int32_t> g_runnable{1};
std::atomic<int32_t> g_probe_reads{0};
int32_t runnable_idle()
{
    return 1;
}
int32_t runnable_counted()
{
    g_probe_reads.fetch_add(1);
    return g_runnable.load();
}

TEST_F(KnlIo, SpinningWaitsDeliverTimeOutAndStopSpinningWhenIdle)
{
    // A budget well above what a loaded machine charges a sleeping wait,
    // so that one spin tells itself apart from scheduling noise.
    constexpr int32_t kBudgetUs = 20000;
    knl_io_spin_this_thread(kBudgetUs);
    // The machine counts as idle, so that these waits do spin.
    knl_io_set_runnable_probe(runnable_idle, 100);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *rd = handle(sp[0], "SP");
    reg(rd, KNL_IO_READ);
    char c;

    // Messages that come within the budget: each wait ends with its
    // message, whether it spun or slept.
    for (int i = 0; i < 20; i++) {
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            ASSERT_EQ(write(sp[1], "x", 1), 1);
        });
        g_hits.clear();
        EXPECT_EQ(poll_and_dispatch(5000), 1) << "message " << i;
        EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ}));
        writer.join();
        ASSERT_EQ(read(sp[0], &c, 1), 1);
    }
    // A kick ends a wait that spins.
    expect_kick_ends_the_wait(1);

    // Nothing comes: the time-out holds (at most one budget more), and the
    // spin gives up after its budget.
    auto t0 = clk::now();
    int64_t cpu0 = thread_cpu_us();
    EXPECT_EQ(knl_io_poll(100), 0);
    int64_t cpu = thread_cpu_us() - cpu0;
    EXPECT_GE(ms_since(t0), 100);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_LT(cpu, kBudgetUs + 20000) << "spun past its budget";
    // That wait slept longer than the budget: the next ones sleep at once.
    cpu0 = thread_cpu_us();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(knl_io_poll(100), 0);
    cpu = thread_cpu_us() - cpu0;
    EXPECT_LT(cpu, kBudgetUs / 2) << "an idle thread spun";
    // A message still wakes it.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(write(sp[1], "x", 1), 1);
    });
    g_hits.clear();
    EXPECT_EQ(poll_and_dispatch(5000), 1);
    late.join();
    knl_io_spin_this_thread(-1);
}

// The process's own spin (the ACP's) runs only while an answer is owed to
// it: waiting for new work alone, however close it comes, the wait sleeps.
TEST_F(KnlIo, TheProcessSpinsOnlyWhileAnAnswerIsOwed)
{
    constexpr int32_t kBudgetUs = 20000;
    knl_io_test_set_process_spin_us(kBudgetUs);
    knl_io_set_runnable_probe(runnable_idle, 100); // the machine counts as idle
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *rd = handle(sp[0], "SP");
    reg(rd, KNL_IO_READ);

    // The count never goes below 0.
    knl_io_note_reply_owed(-3);
    EXPECT_EQ(knl_io_replies_owed(), 0);

    struct row_t {
        const char *what;
        int32_t owed, answered; // noted before each wait
        bool may_spin;
    } rows[] = {
        {"nothing owed: new work", 0, 0, false},
        {"two owed, both answered", 2, 2, false},
        {"one owed", 1, 0, true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        constexpr int kRounds = 30;
        std::vector<int64_t> share; // each wait's CPU in percent of its wall time
        for (int i = 0; i < kRounds; i++) {
            knl_io_note_reply_owed(r.owed);
            knl_io_note_reply_owed(-r.answered);
            std::thread writer([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                ASSERT_EQ(write(sp[1], "x", 1), 1);
            });
            int64_t cpu0 = thread_cpu_us();
            auto t0 = clk::now();
            EXPECT_EQ(poll_and_dispatch(5000), 1);
            int64_t cpu = thread_cpu_us() - cpu0;
            int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count();
            share.push_back(cpu * 100 / std::max<int64_t>(wall, 1));
            writer.join();
            char c;
            ASSERT_EQ(read(sp[0], &c, 1), 1);
            knl_io_note_reply_owed(-r.owed); // the answer came
        }
        // As in the receive's test: a spin cannot be told from a loaded
        // machine's preemption, a sleep can (a few per cent of the wait).
        std::sort(share.begin(), share.end());
        if (!r.may_spin) {
            EXPECT_LT(share[kRounds / 2], 50) << "% of the wait on the CPU in the median of " << kRounds << " waits";
        }
        EXPECT_EQ(knl_io_replies_owed(), 0);
    }

    // An answer owed for a second is not coming within a spin: a wait that
    // slept that long forgets it.
    knl_io_note_reply_owed(1);
    EXPECT_EQ(knl_io_poll(1100), 0);
    EXPECT_EQ(knl_io_replies_owed(), 0);
    knl_io_test_set_process_spin_us(-1);
}

TEST_F(KnlIo, NoSpinWhileTheMachineIsSaturated)
{
    constexpr int32_t kBudgetUs = 20000;
    knl_io_spin_this_thread(kBudgetUs);
    g_runnable = 1;
    knl_io_set_runnable_probe(runnable_counted, 100);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *rd = handle(sp[0], "SP");
    reg(rd, KNL_IO_READ);
    char c;
    // A wait that ends at once makes the thread hot: the next would spin.
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    EXPECT_EQ(poll_and_dispatch(5000), 1);
    ASSERT_EQ(read(sp[0], &c, 1), 1);

    // More runnable threads than CPUs: the wait sleeps at once, and a
    // message still ends it.
    g_runnable = 100000;
    knl_io_set_runnable_probe(runnable_counted, 100);
    int64_t cpu0 = thread_cpu_us();
    EXPECT_EQ(knl_io_poll(100), 0);
    EXPECT_LT(thread_cpu_us() - cpu0, kBudgetUs / 2) << "spun on a saturated machine";
    EXPECT_GE(g_probe_reads.load(), 1);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(write(sp[1], "x", 1), 1);
    });
    g_hits.clear();
    EXPECT_EQ(poll_and_dispatch(5000), 1);
    late.join();
    ASSERT_EQ(read(sp[0], &c, 1), 1);

    // Once saturated the judge rests before it reads again, then sees the
    // machine idle.  Between readings every caller goes by the last one.
    g_runnable = 100000;
    knl_io_set_runnable_probe(runnable_counted, 100);
    EXPECT_EQ(knl_io_cpus_saturated(), 1);
    g_runnable = 1;
    int32_t reads = g_probe_reads.load();
    auto t0 = clk::now();
    for (int i = 0; i < 1000; i++)
        (void)knl_io_cpus_saturated();
    if (ms_since(t0) < 10) { // not held up by a loaded machine meanwhile
        EXPECT_EQ(g_probe_reads.load(), reads) << "read again within its rest";
    }
    t0 = clk::now();
    while (knl_io_cpus_saturated() != 0 && ms_since(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(knl_io_cpus_saturated(), 0);
    // Idle, it reads at most every few milliseconds however often asked.
    reads = g_probe_reads.load();
    t0 = clk::now();
    for (int i = 0; i < 100000; i++)
        (void)knl_io_cpus_saturated();
    int64_t ms = ms_since(t0);
    EXPECT_LE(g_probe_reads.load() - reads, ms + 1) << "read on every call";
}

TEST_F(KnlIo, SaturationIsReadFromTheSystem)
{
    // The system's own count: twice as many busy threads as CPUs are
    // seen as saturated within a few readings.
    knl_io_set_runnable_probe(nullptr, 100);
    EXPECT_EQ(saturated_by_busy_threads(), 1);
}

// The CPU pressure as a test sets it: the share of the time (percent) in
// which threads waited for a CPU, accumulated as the kernel does.
std::atomic<int64_t> g_pressure_pct{0};
int64_t pressure_probe()
{
    static std::mutex m;
    static int64_t total = 0, at = 0;
    std::lock_guard<std::mutex> g(m);
    int64_t now = knl_io_now_us();
    if (at != 0)
        total += (now - at) * g_pressure_pct.load() / 100;
    at = now;
    return total;
}

// By default the judge goes by the CPU pressure, not by the runnable count,
// which holds the spinning threads themselves: a machine whose runnable
// threads all get a CPU is not saturated however many there are.
TEST_F(KnlIo, PressureJudgesSaturationWithoutCountingSpinners)
{
    g_runnable = 100000; // ignored by this judge
    knl_io_set_runnable_probe(runnable_counted, 0);
    knl_io_set_pressure_probe(pressure_probe);
    auto settle = [](int32_t want) {
        auto t0 = clk::now();
        while (knl_io_cpus_saturated() != want && ms_since(t0) < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return knl_io_cpus_saturated();
    };
    struct row_t {
        int64_t pct;
        int32_t saturated;
    } rows[] = {{5, 0}, {90, 1}, {20, 0}, {100, 1}, {0, 0}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.pct);
        g_pressure_pct = r.pct;
        EXPECT_EQ(settle(r.saturated), r.saturated);
        // and stays so
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(knl_io_cpus_saturated(), r.saturated);
    }
    // Saturated, a hot thread's wait sleeps at once.
    constexpr int32_t kBudgetUs = 20000;
    knl_io_spin_this_thread(kBudgetUs);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *rd = handle(sp[0], "SP");
    reg(rd, KNL_IO_READ);
    char c;
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    EXPECT_EQ(poll_and_dispatch(5000), 1);
    ASSERT_EQ(read(sp[0], &c, 1), 1);
    g_pressure_pct = 95;
    ASSERT_EQ(settle(1), 1);
    int64_t cpu0 = thread_cpu_us();
    EXPECT_EQ(knl_io_poll(100), 0);
    EXPECT_LT(thread_cpu_us() - cpu0, kBudgetUs / 2) << "spun on a saturated machine";
    knl_io_set_pressure_probe(nullptr);
}

// A system without CPU pressure to read is judged by the runnable count,
// with the line at every CPU busy.
int64_t no_pressure_probe()
{
    return -1;
}

TEST_F(KnlIo, WithoutPressureTheRunnableCountJudges)
{
    knl_io_set_runnable_probe(runnable_counted, 0);
    knl_io_set_pressure_probe(no_pressure_probe);
    const int32_t cpus = (int32_t)std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    struct row_t {
        int32_t runnable;
        int32_t saturated;
    } rows[] = {{1, 0}, {cpus * 3, 1}, {cpus, 0}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.runnable);
        g_runnable = r.runnable;
        auto t0 = clk::now();
        while (knl_io_cpus_saturated() != r.saturated && ms_since(t0) < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(knl_io_cpus_saturated(), r.saturated);
    }
    knl_io_set_pressure_probe(nullptr);
    g_runnable = 1;
}

// The kernel's own pressure: twice as many busy threads as CPUs are seen
// as saturated within a few readings.
TEST_F(KnlIo, PressureIsReadFromTheSystem)
{
    if (access("/proc/pressure/cpu", R_OK) != 0)
        GTEST_SKIP() << "no CPU pressure on this system";
    knl_io_set_runnable_probe(nullptr, 0);
    knl_io_set_pressure_probe(nullptr);
    EXPECT_EQ(saturated_by_busy_threads(), 1);
}

TEST_F(KnlIo, EventQueuedByAnotherThreadEndsTheWait)
{
    // An application's caller thread queues an event while the poll thread
    // waits: the wait ends so that it is dispatched now.
    env_set_process_role(env_role_application);
    std::thread caller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        knl_glo_lock();
        uint64_t w = 77;
        EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbs, kEvtBase, &w, sizeof w)));
        knl_glo_unlock();
    });
    knl_glo_lock();
    auto t0 = clk::now();
    knl_io_poll(5000);
    EXPECT_LT(ms_since(t0), 2500);
    caller.join();
    drain();
    knl_glo_unlock();
    ASSERT_EQ(g_hits.size(), 1u);
    EXPECT_EQ(g_hits[0].word, 77u);
}

int g_pre_wait_calls;
void count_pre_wait(void)
{
    g_pre_wait_calls++;
}

TEST_F(KnlIo, PreWaitHookRunsFirst)
{
    g_pre_wait_calls = 0;
    knl_io_set_pre_wait(count_pre_wait);
    knl_io_poll(0);
    knl_io_poll(0);
    knl_io_set_pre_wait(nullptr);
    knl_io_poll(0);
    EXPECT_EQ(g_pre_wait_calls, 2);
}

int g_timer_rounds;
void on_timer_round(uint32_t, uint32_t, void *, uint32_t)
{
    if (++g_timer_rounds == 5) {
        evt_stop_dispatch();
        return;
    }
    uint32_t id = 0;
    tim_set_timer(kSbs, kEvtStop, nullptr, 0, 0, &id);
}

class KnlIoMainLoop : public KnlIo {
protected:
    void SetUp() override
    {
        KnlIo::SetUp();
        setenv("ZEB_K_MAIN_WAIT", "5000", 1);
        (void)env_first_call();
        (void)evt_listen_ex(kSbs, kEvtStop, on_timer_round, "test timer round");
    }
    void TearDown() override
    {
        unsetenv("ZEB_K_MAIN_WAIT");
        (void)env_first_call();
        KnlIo::TearDown();
    }
};

TEST_F(KnlIoMainLoop, WakesAtOnceOnReadiness)
{
    ASSERT_EQ(env_get_main_wait(), 5000);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    IO_HANDLE *io = handle(sp[0]);
    reg(io, KNL_IO_READ);
    g_stop_on_hit = true;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ssize_t r = write(sp[1], "x", 1);
        (void)r;
    });
    knl_glo_lock(); // as the product's main thread holds it
    auto t0 = clk::now();
    zeb_status_t sts = env_main_loop();
    int64_t took = ms_since(t0);
    knl_glo_unlock();
    writer.join();
    EXPECT_TRUE(zeb_sts_failed(sts));
    EXPECT_LT(took, 2500);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KNL_IO_READ}));
}

TEST_F(KnlIoMainLoop, PendingWorkMakesEveryWaitZero)
{
    // Each round sets a 0-second timer: five rounds of a 5-second main wait
    // pass at once.
    g_timer_rounds = 0;
    uint32_t id = 0;
    tim_set_timer(kSbs, kEvtStop, nullptr, 0, 0, &id);
    auto t0 = clk::now();
    zeb_status_t sts = env_main_loop();
    EXPECT_TRUE(zeb_sts_failed(sts));
    EXPECT_EQ(g_timer_rounds, 5);
    EXPECT_LT(ms_since(t0), 2500);
}

TEST_F(KnlIo, WaitCountersMoveWithTheOutcome)
{
    env_node_counters_t *c = env_get_node_counters();
    uint32_t calls = c->knlenv_select_call, errs = c->knlenv_select_err_cnt, rdy = c->knlenv_select_soc_rdy,
             cnt = c->knlenv_select_soc_rdy_cnt;
    // Node counters are shared with the node's other processes (and other
    // test programs running now): they move at least by our share.
    knl_io_poll(0); // nothing ready: counted as a wait without readiness
    EXPECT_GE(c->knlenv_select_call, calls + 1);
    EXPECT_GE(c->knlenv_select_err_cnt, errs + 1);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    keep(sp[1]);
    reg(handle(sp[0]), KNL_IO_WRITE);
    EXPECT_EQ(knl_io_poll(1000), 1);
    EXPECT_GE(c->knlenv_select_soc_rdy, rdy + 1);
    EXPECT_GE(c->knlenv_select_soc_rdy_cnt, cnt + 1);
}

} // namespace
