// The socket layer: the handle table and its limit, stale handles, the
// free-handle event, error numbers, settings and socket options.
#include <gtest/gtest.h>

#include "knl/knl_io.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The one status expected below for a closing, deleted or mismatched handle; CheckWordCases also
// pins its bit pattern to 0xFFFA0090.
constexpr zeb_status_t kClosing = ZEB_STS_FATAL(KNL_STS_CLOSING);
constexpr uint32_t kSbs = env_sbs_wbi;
constexpr uint32_t kEvtRead = 20;

// Cleared before and after each test of the fixture, so that neither the caller's environment nor
// an earlier test changes what the first call reads. A name that is not listed, such as
// ZEB$NET_PORT, has to be removed by the test that sets it.
const char *const kSettings[] = {"ZEB_SO_SNDBUF_RCVBUF", "ZEB$SO_SNDBUF_RCVBUF", "ZEB_TCP_NODELAY",
                                 "ZEB_NET_PORT",         "ZEB_PREF_PROT",        "ZEB_USE_WINSOCK2_EVENTS"};

// Keeps account of the handles a test creates, so that the table is empty again when the next test
// starts. make() records a handle, forget() takes it off the account once something else has
// deleted it, and restart() begins again with an empty table and the current settings.
class KnlNet : public ::testing::Test {
protected:
    // Handles still to be deleted by the fixture. A null entry is a handle that is already gone,
    // or one whose creation failed.
    std::vector<IO_HANDLE *> handles;
    // The flag is global to the test program, so the value found at the start is put back by
    // TearDown after a test has switched it.
    std::string death_style = GTEST_FLAG_GET(death_test_style);

    static void SetUpTestSuite() { env_all_first_calls(); }
    void SetUp() override
    {
        for (const char *s : kSettings)
            unsetenv(s);
        // The role comes before restart(), because the first call takes it into account: the event
        // mode, for one, depends on it.
        env_set_process_role(env_role_application);
        restart();
    }
    void TearDown() override
    {
        // Handles go before the event queue is drained, so events that still name one of them are
        // dispatched when it no longer exists.
        for (IO_HANDLE *io : handles)
            if (io != nullptr)
                knl_net_delete_handle(io);
        handles.clear();
        // The count is read again after each dispatch, so events queued by a listener are worked
        // off too.
        while (evt_pending_count() != 0)
            (void)evt_dispatch_all();
        for (const char *s : kSettings)
            unsetenv(s);
        env_set_process_role(env_role_application);
        // The network layer as the default settings make it: a test that
        // started it without TCP/IP must not leave the later tests without.
        restart();
        GTEST_FLAG_SET(death_test_style, death_style);
    }
    // The first call again, with the settings as they are now.
    void restart()
    {
        // Pointers a test still holds from before this call are dead afterwards.
        for (IO_HANDLE *io : handles)
            knl_net_delete_handle(io);
        handles.clear();
        // A failed ASSERT in a helper leaves only the helper: the reset below is then skipped, but
        // the calling test goes on.
        ASSERT_EQ(knl_net_handle_count(), 0u) << "a handle outlived its test";
        knl_net_test_reset();
        knl_net_first_call();
    }
    IO_HANDLE *make(const char *name = "TEST", int32_t bufsiz = 0)
    {
        IO_HANDLE *io = nullptr;
        // This is EXPECT because ASSERT cannot be used in a function that returns a value. On
        // failure the null pointer is recorded and returned, so callers that depend on the handle
        // test the result.
        EXPECT_EQ(knl_net_create_handleEx(name, 0, 0, KNL_NET_NO_SBS, nullptr, bufsiz, &io), ZEB_STS_OK);
        handles.push_back(io);
        return io;
    }
    void forget(IO_HANDLE *io)
    {
        // The entry is set to null rather than erased, so the positions of the others stay valid
        // for tests that index the vector.
        for (IO_HANDLE *&h : handles)
            if (h == io)
                h = nullptr;
    }
};

TEST_F(KnlNet, CreateFillsTheHandle)
{
    IO_HANDLE *io = nullptr;
    int dummy;
    ASSERT_EQ(knl_net_create_handleEx("LINKNAME", 46001, 14, 16, &dummy, 100, &io), ZEB_STS_OK);
    handles.push_back(io);
    EXPECT_STREQ(io->objname, "LINKNAME");
    // Pointer arithmetic on io gives the first byte after the record, so this holds only if name
    // and record share one block.
    EXPECT_EQ((void *)io->objname, (void *)(io + 1)) << "the name lives behind the record";
    EXPECT_EQ(io->port, 46001u);
    EXPECT_EQ(io->revt, 14);
    EXPECT_EQ(io->rsbs, 16);
    EXPECT_EQ(io->uhdl, &dummy);
    EXPECT_EQ(io->wsbs, KNL_NET_NO_SBS);
    EXPECT_EQ(io->ssbs, KNL_NET_NO_SBS);
    // A handle on no listener's queue points to itself. Queuing it makes this the listener, and
    // deleting that listener makes it null, as the test of the lists below shows.
    EXPECT_EQ(io->listl_p, io);
    EXPECT_EQ(io->sd, -1);
    EXPECT_EQ(io->pid, -1);
    EXPECT_EQ(io->vsocket, nullptr);
    EXPECT_EQ(io->bufsiz, 100);
    EXPECT_NE(io->msgptr, nullptr);
    // A new handle's check word is its serial. It must not be 0, because a caller's check word of
    // 0 is refused.
    EXPECT_EQ(io->magic, io->serial);
    EXPECT_NE(io->magic, 0u);
    EXPECT_EQ(knl_net_handle_at(io->index), io);
    EXPECT_EQ(knl_net_first_handle(), io);

    IO_HANDLE *next = make();
    EXPECT_EQ(next->magic, io->magic + 1) << "serials count up";
    EXPECT_EQ(knl_net_first_handle(), next) << "newest first";
    EXPECT_EQ(knl_net_next_handle(next), io);
}

TEST_F(KnlNet, TableFullIsAStatusAndSlotsAreReused)
{
    for (int i = 0; i < KNL_NET_MAX_HANDLES; i++)
        ASSERT_NE(make(), nullptr);
    // The table was empty and nothing was deleted meanwhile, so the slots are filled from 0
    // without a gap.
    EXPECT_EQ(knl_net_highest_index(), KNL_NET_MAX_HANDLES - 1);
    // A pointer that is not null to begin with shows that the failing call clears the result
    // itself.
    IO_HANDLE *io = (IO_HANDLE *)1;
    EXPECT_EQ((uint32_t)knl_net_create_handleEx("ONE_TOO_MANY", 0, 0, 32, nullptr, 0, &io), 0xFFF60090u);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(knl_net_handle_count(), (uint32_t)KNL_NET_MAX_HANDLES);
    EXPECT_EQ(knl_env_alloc_handle_index((IO_HANDLE *)handles[0]), -1);

    // The freed slot goes to the next handle, with a new check word.
    IO_HANDLE *victim = handles[500];
    // Slot and check word are copied now, because the record may not be read after the delete.
    int32_t slot = victim->index;
    uint32_t old_magic = victim->magic;
    knl_net_delete_handle(victim);
    forget(victim);
    IO_HANDLE *again = make();
    // Only one slot of the full table is free, so the new handle has no other place to go.
    EXPECT_EQ(again->index, slot);
    EXPECT_NE(again->magic, old_magic);
    // The old name of that slot is stale, and says so.
    IO_HANDLE *out = again;
    EXPECT_EQ(knl_net_resolve({(uint32_t)slot, old_magic}, &out), kClosing);
    EXPECT_EQ(out, nullptr);
}

// The ACP's table grows past the default; handles keep their slots and
// names across a move, and the table shrinks only above its highest slot.
TEST_F(KnlNet, TableGrowsAndShrinksKeepingEveryHandleInItsSlot)
{
    IO_HANDLE *first = make();
    // The name is the pair of slot and check word. It is taken before the table grows, so
    // resolving it later fails if the growth moved or renumbered the handle.
    knl_net_handle_t name = knl_net_handle_of(first);
    ASSERT_EQ(knl_net_set_handle_capacity(3000), 1);
    EXPECT_EQ(knl_net_handle_capacity(), 3000);
    IO_HANDLE *out = nullptr;
    EXPECT_EQ(knl_net_resolve(name, &out), ZEB_STS_OK);
    EXPECT_EQ(out, first);
    while (knl_net_handle_count() < 3000u)
        ASSERT_NE(make(), nullptr);
    IO_HANDLE *io = (IO_HANDLE *)1;
    EXPECT_EQ((uint32_t)knl_net_create_handleEx("ONE_TOO_MANY", 0, 0, 32, nullptr, 0, &io), 0xFFF60090u);
    EXPECT_EQ(io, nullptr);
    // With all 3000 slots taken there is no room even when no slot is held back.
    EXPECT_TRUE(knl_net_handle_room_for_peer(0) == 0);
    EXPECT_EQ(knl_net_set_handle_capacity(KNL_NET_MAX_HANDLES), 0) << "slots above it are in use";
    EXPECT_EQ(knl_net_set_handle_capacity(KNL_NET_HANDLE_CAP + 1), 0);
    // The loop variable is a reference, so setting it to null changes the vector itself and
    // TearDown does not delete the handle again.
    for (IO_HANDLE *&h : handles)
        if (h != first) {
            knl_net_delete_handle(h);
            h = nullptr;
        }
    EXPECT_EQ(knl_net_set_handle_capacity(KNL_NET_MAX_HANDLES), 1);
    EXPECT_EQ(knl_net_resolve(name, &out), ZEB_STS_OK);
    EXPECT_EQ(out, first);
    // The argument acts as the number of slots to keep free. One handle is live, so
    // KNL_NET_MAX_HANDLES - 1 slots are free: holding back one less than that leaves a slot for
    // the peer, holding back all of them leaves none.
    EXPECT_EQ(knl_net_handle_room_for_peer(KNL_NET_MAX_HANDLES - 2), 1);
    EXPECT_EQ(knl_net_handle_room_for_peer(KNL_NET_MAX_HANDLES - 1), 0);
}

// The soft descriptor limit goes up to the hard one (bounded), and the
// table is the limit less the descriptors that are no handle.  Each row in
// a process of its own: a lowered hard limit cannot be raised again
// without a privilege.
TEST_F(KnlNet, TableSizedFromTheDescriptorLimit)
{
    // Used only to skip rows. The limits of this process stay as they are, since setrlimit runs in
    // the child.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct row_t {
        rlim_t soft, hard;
        rlim_t soft_after;
        int32_t slots;
    };
    // The table gets the limit less the fixed reserve and a sixteenth: 4096 / 16 is 256, and 300 /
    // 16 is 18 by integer division. A limit of 100 falls to the minimum table. In the last two
    // rows the cap bounds the table, and a soft limit already above the cap is not lowered.
    const row_t rows[] = {
        {1024, 4096, 4096, 4096 - KNL_NET_NON_HANDLE_FDS - 4096 / 16},
        {300, 300, 300, 300 - KNL_NET_NON_HANDLE_FDS - 300 / 16},
        {100, 100, 100, KNL_NET_MIN_HANDLES},
        {1024, 100000, KNL_NET_DESCRIPTOR_CAP, KNL_NET_DESCRIPTOR_CAP - KNL_NET_NON_HANDLE_FDS - KNL_NET_DESCRIPTOR_CAP / 16},
        {70000, 70000, 70000, KNL_NET_DESCRIPTOR_CAP - KNL_NET_NON_HANDLE_FDS - KNL_NET_DESCRIPTOR_CAP / 16},
    };
    // In this style the child starts the test program anew and runs only this test up to the
    // statement, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int tried = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(std::to_string(r.soft) + "/" + std::to_string(r.hard));
        // A hard limit above ours needs a privilege this process may lack.
        if (r.hard > saved.rlim_max)
            continue;
        tried++;
        // The exit code tells what went wrong: 2 and 3 for the limit calls themselves, 1 for a
        // wrong result. _exit leaves without running the exit handlers and static destructors.
        auto size_it = [&r] {
            struct rlimit rl = {r.soft, r.hard};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(2);
            int32_t slots = knl_net_size_handle_table();
            if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(3);
            // The child's standard error is shown when the expectation fails, which makes the
            // numbers visible. The empty pattern below accepts any text.
            std::fprintf(stderr, "slots %d capacity %d soft %llu\n", (int)slots, (int)knl_net_handle_capacity(),
                         (unsigned long long)rl.rlim_cur);
            bool ok = slots == r.slots && knl_net_handle_capacity() == r.slots && rl.rlim_cur == r.soft_after;
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(size_it(), ::testing::ExitedWithCode(0), "");
    }
    // Rows can be skipped, so this keeps the test from passing with hardly any of them tried. The
    // first three need a hard limit of no more than 4096.
    EXPECT_GE(tried, 3);
}

TEST_F(KnlNet, DeletingTheHighestSlotSkipsFreeSlotsBelow)
{
    IO_HANDLE *a = make(), *b = make(), *c = make(), *d = make();
    (void)a;
    int32_t base = a->index;
    knl_net_delete_handle(b);
    knl_net_delete_handle(c);
    forget(b);
    forget(c);
    // Freeing the two middle slots leaves the highest index alone. Deleting d must then step down
    // over both of them to a, and deleting a must give -1 for an empty table.
    EXPECT_EQ(knl_net_highest_index(), base + 3);
    knl_net_delete_handle(d);
    forget(d);
    EXPECT_EQ(knl_net_highest_index(), base);
    knl_net_delete_handle(a);
    forget(a);
    EXPECT_EQ(knl_net_highest_index(), -1);
}

TEST_F(KnlNet, CheckWordCases)
{
    IO_HANDLE *io = make();
    uint32_t m = io->magic;
    struct row_t {
        const char *what;
        uint32_t handle_magic;
        uint32_t caller_magic;
        zeb_status_t want;
    };
    const row_t rows[] = {
        {"live, matching", m, m, ZEB_STS_OK},
        {"caller's magic 0", m, 0, kClosing},
        {"closing", KNL_NET_MAGIC_CLOSING, m, kClosing},
        {"deleted", 0, m, kClosing},
        {"mismatch (a stale name from outside)", m, m + 7, kClosing},
    };
    for (const row_t &r : rows) {
        // The check word is overwritten in the live record to play each state, so it has to be put
        // back before the handle is used or deleted again.
        io->magic = r.handle_magic;
        EXPECT_EQ(knl_net_check_magic(io, r.caller_magic), r.want) << r.what;
    }
    io->magic = m;
    EXPECT_EQ((uint32_t)kClosing, 0xFFFA0090u);
    EXPECT_EQ(knl_net_check_magic(nullptr, m), kClosing);

    IO_HANDLE *out = nullptr;
    knl_net_handle_t h = knl_net_handle_of(io);
    EXPECT_EQ(knl_net_resolve(h, &out), ZEB_STS_OK);
    EXPECT_EQ(out, io);
    EXPECT_EQ(knl_net_resolve({5000, m}, &out), kClosing) << "index out of range";
    // As a signed number this index is -1, so a check against the upper bound alone would let it
    // through.
    EXPECT_EQ(knl_net_resolve({0xFFFFFFFFu, m}, &out), kClosing);
}

std::vector<std::string> g_trail;
// Records what the listener finds at dispatch time: the handle already freed, still there but
// closing, or still live.
void on_read_of_closing_link(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint64_t w;
    ASSERT_EQ(len, sizeof w);
    std::memcpy(&w, data, sizeof w);
    IO_HANDLE *io = knl_io_handle_from_word(w);
    if (io == nullptr) {
        g_trail.push_back("gone");
        return;
    }
    // The handle is compared with its own serial, so the check can fail only because the check
    // word was changed after creation.
    g_trail.push_back(knl_net_check_magic(io, io->serial) == kClosing ? "closing" : "live");
}

TEST_F(KnlNet, FreeHandleComesAfterEverythingQueuedBeforeIt)
{
    (void)evt_listen_ex(kSbs, kEvtRead, on_read_of_closing_link, "test read");
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    IO_HANDLE *io = make("LINK");
    io->sd = sp[0];
    // The test opened this descriptor itself, so it also adds it to the layer's socket count.
    knl_net_count_socket(1);
    ASSERT_EQ(knl_io_register_handle(io, knl_io_handle_word(io), kSbs, kEvtRead, KNL_IO_READ), ZEB_STS_OK);
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    ASSERT_EQ(knl_io_poll(1000), 1); // the read event waits on the kernel queue
    int32_t index = io->index;
    // The link closes: check word -1, socket closed, free event queued.
    io->magic = KNL_NET_MAGIC_CLOSING;
    EXPECT_EQ(knl_net_closesocket(io), 0);
    // The free goes through the same queue as the read event, behind it. Freed at once, the handle
    // would be missing when the read is dispatched and the trail would say "gone".
    ASSERT_EQ(knl_net_post_free_handle(io), ZEB_STS_OK);
    // The queued event deletes the handle now; left on the account it would be deleted twice.
    forget(io);
    g_trail.clear();
    while (evt_pending_count() != 0)
        (void)evt_dispatch_all();
    EXPECT_EQ(g_trail, (std::vector<std::string>{"closing"}));
    EXPECT_EQ(knl_net_handle_at(index), nullptr);
    // A second free of the same handle (its slot now reused) does nothing.
    IO_HANDLE *other = make("OTHER");
    knl_net_handle_t stale = {(uint32_t)index, 12345};
    // The listener is called directly with a name whose slot is in use but whose check word is
    // made up, so it must leave the new owner of the slot alone.
    knl_net_free_handle(env_sbs_knl, KNL_NET_FREE_HANDLE, &stale, sizeof stale);
    EXPECT_EQ(knl_net_handle_at(other->index), other);
    close(sp[1]);
}

TEST_F(KnlNet, DeleteClosesAForgottenDescriptorAndUnlinksTheLists)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    IO_HANDLE *lis = make("LISTENER");
    knl_net_listener_insert(lis);
    IO_HANDLE *l1 = make("A1"), *l2 = make("A2");
    knl_net_data_queue_insert(lis, l1);
    knl_net_data_queue_insert(lis, l2);
    EXPECT_EQ(l1->listl_p, lis);
    EXPECT_EQ(l1->type, KNL_NET_TYPE_ACCEPTED);
    EXPECT_EQ(knl_net_first_listener(), lis);
    l1->sd = sp[0];
    // The listener goes first, while both links still point to it.
    knl_net_delete_handle(lis);
    forget(lis);
    EXPECT_EQ(knl_net_first_listener(), nullptr);
    EXPECT_EQ(l1->listl_p, nullptr) << "no pointer to a deleted listener";
    EXPECT_EQ(l2->listl_p, nullptr);
    knl_net_delete_handle(l1);
    forget(l1);
    // sp[0] was closed with its handle: the peer sees the end.
    char c;
    // A read returns 0 only when the other end has no open descriptor left. If the delete had left
    // sp[0] open, this call would block rather than fail.
    EXPECT_EQ(read(sp[1], &c, 1), 0);
    close(sp[1]);
}

TEST(KnlNetErrno, MappingTable)
{
    struct row_t {
        int err;
        int32_t wsa;
        const char *text;
    };
    // The last row has no socket number of its own, so it passes through both conversions
    // unchanged and its text carries no symbolic name.
    const row_t rows[] = {
        {EINTR, 10004, "(10004: WSAEINTR"},
        {EAGAIN, 10035, "(10035: WSAEWOULDBLOCK"},
        {EINPROGRESS, 10036, "(10036: WSAEINPROGRESS"},
        {ENOTSOCK, 10038, "(10038: WSAENOTSOCK"},
        {EADDRINUSE, 10048, "(10048: WSAEADDRINUSE"},
        {ECONNRESET, 10054, "(10054: WSAECONNRESET, Connection reset by peer."},
        {ENOBUFS, 10055, "(10055: WSAENOBUFS"},
        {ETIMEDOUT, 10060, "(10060: WSAETIMEDOUT"},
        {ECONNREFUSED, 10061, "(10061: WSAECONNREFUSED"},
        {EHOSTUNREACH, 10065, "(10065: WSAEHOSTUNREACH"},
        {ENOENT, ENOENT, "(2: No such file or directory)"},
    };
    for (const row_t &r : rows) {
        errno = r.err;
        EXPECT_EQ(knl_get_errno(), r.wsa) << r.err;
        EXPECT_EQ(knl_net_errno_to_wsa(r.err), r.wsa);
        EXPECT_EQ(knl_net_wsa_to_errno(r.wsa), r.err);
        std::string text = knl_net_errno_text();
        // rfind with position 0 looks at the start only, so this compares a prefix.
        EXPECT_EQ(text.rfind(r.text, 0), 0u) << text;
        EXPECT_EQ(text.back(), ')');
        EXPECT_EQ(errno, r.err) << "the text leaves the error alone";
    }
    // Saving and restoring through the socket numbers loses nothing.
    for (int e = 1; e < 134; e++) {
        errno = e;
        int32_t saved = knl_get_errno();
        // Cleared in between, so that the value found afterwards can only come from the restore.
        errno = 0;
        knl_set_errno(saved);
        EXPECT_EQ(errno, e);
    }
    errno = 0;
    EXPECT_EQ(std::string(knl_net_errno_text()), "(0: unknown errno)");
}

TEST_F(KnlNet, SocketOptionsFollowTheSettings)
{
    // getsockopt overwrites the length with what it returned, so it is set again before the second
    // call.
    auto opts = [](int s, int *snd, int *nodelay) {
        socklen_t l = sizeof *snd;
        getsockopt(s, SOL_SOCKET, SO_SNDBUF, snd, &l);
        l = sizeof *nodelay;
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, nodelay, &l);
    };
    // A socket the layer has not touched shows the system's own buffer size, which the row with
    // "0" must leave in place.
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int dflt_snd, dflt_nd;
    opts(plain, &dflt_snd, &dflt_nd);
    close(plain);

    struct row_t {
        const char *bufsize;
        const char *nodelay;
        int want_snd; // 0: the system's default
        bool want_nodelay;
    };
    const row_t rows[] = {
        {nullptr, nullptr, 65536, true}, // defaults
        {"32768", "0", 32768, false},
        {"0", "1", 0, true},            // 0 leaves the buffers alone
        {"-5", "7", 65536, true},       // out of range: defaults
    };
    for (const row_t &r : rows) {
        if (r.bufsize)
            setenv("ZEB_SO_SNDBUF_RCVBUF", r.bufsize, 1);
        else
            unsetenv("ZEB_SO_SNDBUF_RCVBUF");
        if (r.nodelay)
            setenv("ZEB_TCP_NODELAY", r.nodelay, 1);
        else
            unsetenv("ZEB_TCP_NODELAY");
        // The settings are read by the first call, so a changed variable has no effect until then.
        restart();
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        knl_net_set_buf(s);
        knl_net_tcp_nodelay(s);
        int snd = 0, nd = 0;
        opts(s, &snd, &nd);
        close(s);
        // The system reports twice the size it was given.
        EXPECT_EQ(snd, r.want_snd ? 2 * r.want_snd : dflt_snd) << (r.bufsize ? r.bufsize : "unset");
        EXPECT_EQ(nd != 0, r.want_nodelay) << (r.nodelay ? r.nodelay : "unset");
    }
    setenv("ZEB$NET_PORT", "47000", 1);
    restart();
    EXPECT_EQ(knl_net_port(), 47000);
    unsetenv("ZEB$NET_PORT");

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    knl_net_nonblock(s);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    knl_net_block(s);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    knl_net_pth_nonblock(s);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    knl_net_pth_block(s);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    close(s);
    // The swapped result holds on a little-endian machine. The round trip below holds on any.
    EXPECT_EQ(knl_htons(0x1234), 0x3412);
    EXPECT_EQ(knl_ntohl(knl_htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

TEST_F(KnlNet, PreferredTransports)
{
    struct row_t {
        const char *value;
        int32_t first, second; // after the unavailable Ulvorn is dropped
        int tcp;
        int32_t single;
    };
    // 2 stands for TCP/IP and 0 for none. With "zeb_gza_first" the first place is empty, yet
    // TCP/IP in the second is still enabled and is the single protocol chosen. That row also shows
    // that case does not matter, and "TCP" that an unknown value gives the default.
    const row_t rows[] = {
        {nullptr, 2, 0, 1, 2},
        {"ZEB_TCP_FIRST", 2, 0, 1, 2},
        {"ZEB_TCP_ONLY", 2, 0, 1, 2},
        {"zeb_gza_first", 0, 2, 1, 2},
        {"ZEB_GZA_ONLY", 0, 0, 0, 0},
        {"TCP", 2, 0, 1, 2},
    };
    for (const row_t &r : rows) {
        if (r.value)
            setenv("ZEB_PREF_PROT", r.value, 1);
        else
            unsetenv("ZEB_PREF_PROT");
        restart();
        // Neither value is a valid result, so an output the call leaves unset shows up.
        int32_t a = -1, b = -1;
        knl_net_get_preference(&a, &b);
        const char *what = r.value ? r.value : "unset";
        EXPECT_EQ(a, r.first) << what;
        EXPECT_EQ(b, r.second) << what;
        EXPECT_EQ(knl_net_tcp_enabled(), r.tcp) << what;
        EXPECT_EQ(knl_net_gza_enabled(), 0) << what;
        EXPECT_EQ(knlnet_GetSingleNetProtocol(), r.single) << what;
    }
    EXPECT_NE(knl_net_hostname()[0], '\0');
}

TEST_F(KnlNet, EventModeSettingSwitchesTheCounterOnly)
{
    EXPECT_EQ(knl_net_event_mode(), 0);
    setenv("ZEB_USE_WINSOCK2_EVENTS", "", 1); // defined, even empty
    env_set_process_role(env_role_cli);
    restart();
    EXPECT_EQ(knl_net_event_mode(), 1);
    EXPECT_EQ(env_get_node_counters()->knlws_wversion, 0x0202);
    // Applications never switch.
    env_set_process_role(env_role_application);
    // The variable is still defined here, so the role alone accounts for the different result.
    restart();
    EXPECT_EQ(knl_net_event_mode(), 0);
}

TEST_F(KnlNet, NoTransportStopsEveryRoleButApplications)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("ZEB_PREF_PROT", "ZEB_GZA_ONLY", 1);
    restart(); // role 0: starts without a transport
    EXPECT_EQ(knl_net_tcp_enabled(), 0);
    // The statement runs in a child process, so its change of role does not reach this one.
    EXPECT_DEATH(
        {
            env_set_process_role(env_role_acp);
            knl_net_test_reset();
            knl_net_first_call();
        },
        "Neither TCP/IP nor Ulvorn enabled, check your network setup");
}

} // namespace
