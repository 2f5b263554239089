// Lock notices between processes (grant, blocking through the doorbell,
// release by death), cluster locks and their directory, the cluster kind,
// the lock layer's first call and the standby command.
#include <gtest/gtest.h>

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "../common/child.h"
#include "../common/node_root.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const zeb_status_t kAlreadyLocked = ZEB_STS_FATAL(KNL_STS_ALREADYLOCKED);
const zeb_status_t kNodeFailed = ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED);
const zeb_status_t kClusterFailed = ZEB_STS_FATAL(KNL_STS_CLUSTLOCKFAILED);

// What the user's handlers of events 31 and 32 saw: the block the event
// named (NULL for a stale one) and its callback parameter.
struct seen_t {
    uint32_t code;
    knl_lksb_t *lksb;
    void *param;
    knl_lock_event_t raw;
};
std::vector<seen_t> g_seen;

void lock_event_cb(uint32_t, uint32_t code, void *data, uint32_t len)
{
    knl_lksb_t *lk = knl_lock_event_lksb(data, len);
    knl_lock_event_t raw{};
    if (len == sizeof raw)
        std::memcpy(&raw, data, sizeof raw);
    g_seen.push_back({code, lk, lk != nullptr ? lk->pcallbackparam : nullptr, raw});
}

size_t seen(uint32_t code, const knl_lksb_t *lk)
{
    size_t n = 0;
    for (const seen_t &s : g_seen)
        n += s.code == code && s.lksb == lk;
    return n;
}

// The holders whose doorbell was tested, one entry a test: the layer's own
// periodic event, heard beside its handler, so that a test can wait for
// the next doorbell test rather than sleep through an interval.
std::vector<const knl_lksb_t *> g_bell_tests;

void bell_test_cb(uint32_t, uint32_t, void *data, uint32_t len)
{
    g_bell_tests.push_back(knl_lock_event_lksb(data, len));
}

size_t bell_tests(const knl_lksb_t *lk)
{
    size_t n = 0;
    for (const knl_lksb_t *p : g_bell_tests)
        n += p == lk;
    return n;
}

// Long enough for a few doorbell tests on a loaded machine.
constexpr int kBellDeadlineMs = 3 * KNL_LOCK_DOORBELL_SECONDS * 1000;

// One pass of the main loop, without its I/O wait.
void pump()
{
    tim_dispatch();
    for (int i = 0; i < 100 && evt_pending_count() != 0; i++)
        (void)evt_dispatch_all();
}

// Runs the loop until cond holds or ms pass.
template <typename F> bool pump_until(F cond, int ms)
{
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        pump();
        if (cond())
            return true;
        if (ms_since(t0) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A lock that another open file of this process may hold on a doorbell,
// as a waiter of another process would.
int hold_file(const std::string &path, bool exclusive)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0)
        return -1;
    return fd;
}

// 1 when some open file holds a lock on path that conflicts with mode.
int file_locked(const std::string &path, bool exclusive)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_OFD_GETLK, &fl);
    close(fd);
    return rc != 0 ? -1 : fl.l_type != F_UNLCK;
}

// A child process (forked before the test takes any lock of its own, so it
// inherits none): it waits for "go" on a pipe, runs body, reports its
// result on the other pipe, and waits for "end" before it exits.
struct child_t {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    template <typename F> bool start(F body)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            char c;
            if (read(down[0], &c, 1) != 1)
                _exit(2);
            c = body();
            (void)!write(up[1], &c, 1);
            (void)!read(down[0], &c, 1);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_child = down[1];
        from_child = up[0];
        return pid > 0;
    }
    void go()
    {
        char c = 'g';
        (void)!write(to_child, &c, 1);
    }
    // The body's result, or 0 when it did not report within ms.
    char result(int ms)
    {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(from_child, &rd);
        if (select(from_child + 1, &rd, nullptr, nullptr, &tv) != 1)
            return 0;
        char c = 0;
        return read(from_child, &c, 1) == 1 ? c : 0;
    }
    int end()
    {
        if (pid <= 0)
            return -1;
        char c = 'e';
        (void)!write(to_child, &c, 1);
        close(to_child);
        close(from_child);
        int rc = zeb_test_finish_child(pid, 10000);
        pid = -1;
        return rc;
    }
    void kill9()
    {
        kill(pid, SIGKILL);
        close(to_child);
        close(from_child);
        zeb_test_finish_child(pid, 10000);
        pid = -1;
    }
};

using getter_t = zeb_status_t (*)(knl_lksb_t *, zeb_bool_t, zeb_bool_t, zeb_bool_t, zeb_bool_t);

struct flavour_t {
    const char *name;
    getter_t get;
    char prefix; // of the lock file's name
};
const flavour_t kFlavours[] = {
    {"node", knl_get_node_lock, 'N'},
    {"cluster", knl_get_cluster_lock, 'C'},
};

class KnlLockCb : public ::testing::Test {
protected:
    zeb_test_node_root_t node;
    std::string root;

    static void SetUpTestSuite()
    {
        env_all_first_calls();
        evt_listen_ex(env_sbs_knl, KNL_LOCK_GRANTED, lock_event_cb, "env_sbs_knl KNL_LOCK_GRANTED");
        evt_listen_ex(env_sbs_knl, KNL_LOCK_BLOCKING, lock_event_cb, "env_sbs_knl KNL_LOCK_BLOCKING");
        evt_listen_ex(env_sbs_knl, KNL_TEST_FOR_DOORBELL_LOCK, bell_test_cb, "env_sbs_knl TEST_BELL_COUNT");
    }
    void SetUp() override
    {
        ASSERT_TRUE(node.make("knllockcb"));
        root = node.path;
        env_set_process_role(env_role_cli);
        env_prm_detach_space();
        env_prm_test_set_user("locktester");
        unsetenv("ZEB_STANDBY_WITHOUT_CLUSTER");
        unsetenv("ZEB_STANDBY_COMMAND_DIRECTORY");
        knl_clu_test_reset();
        pump();
        g_seen.clear();
        g_bell_tests.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(knl_lock_registered_count(), 0u) << "every block was freed";
        pump();
        g_seen.clear();
        unsetenv("ZEB_STANDBY_WITHOUT_CLUSTER");
        unsetenv("ZEB_STANDBY_COMMAND_DIRECTORY");
        knl_clu_test_reset();
        env_prm_detach_space();
        env_prm_test_set_user(nullptr);
        env_set_process_role(env_role_application);
        node.remove();
    }
    std::string file(const flavour_t &f, const char *res, const char *ext = ".LCK") const
    {
        return root + "/lock/" + f.prefix + "_" + res + ext;
    }
    void journal_root(const std::string &dir)
    {
        std::ofstream(root + "/zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << dir << "\n";
    }
};

// A child that takes the lock (not queued) and holds it.
char take(const flavour_t &f, const char *res, bool exclusive)
{
    static knl_lksb_t lk;
    knl_init_lock(&lk, res);
    return zeb_sts_ok(f.get(&lk, exclusive, 0, 0, 0)) ? 'y' : 'n';
}

TEST_F(KnlLockCb, QueuedRequestIsGrantedByEventWhenTheHolderReleases)
{
    for (const flavour_t &f : kFlavours) {
        SCOPED_TRACE(f.name);
        g_seen.clear();
        child_t holder;
        ASSERT_TRUE(holder.start([&] { return take(f, "zeb_q", true); }));
        holder.go();
        ASSERT_EQ(holder.result(5000), 'y');

        int param = 0;
        knl_lksb_t lk{};
        knl_init_lock(&lk, "zeb_q");
        lk.pcallbackparam = &param;
        lk.status = 7;
        ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, ZEB_TRUE, 0, ZEB_TRUE)));
        EXPECT_EQ(lk.lock_sts, knl_lock_queued);
        EXPECT_EQ(lk.ui32lockid, KNL_LOCK_NO_HANDLE);
        // The node lock reports success in status; the cluster lock leaves it.
        EXPECT_EQ(lk.status, f.prefix == 'N' ? 1u : 7u);
        // A block that waits cannot be used for another get.
        EXPECT_EQ(f.get(&lk, ZEB_TRUE, ZEB_TRUE, 0, ZEB_TRUE), f.prefix == 'N' ? kNodeFailed : kClusterFailed);

        // The first retry runs at once: the waiter rings the doorbell.
        pump();
        EXPECT_NE(lk.ui32doorbellid, KNL_LOCK_NO_HANDLE);
        EXPECT_EQ(file_locked(file(f, "zeb_q", ".BLK"), true), 1);
        EXPECT_EQ(seen(KNL_LOCK_GRANTED, &lk), 0u);

        EXPECT_EQ(holder.end(), 0);
        ASSERT_TRUE(pump_until([&] { return seen(KNL_LOCK_GRANTED, &lk) > 0; }, 5000));
        EXPECT_EQ(seen(KNL_LOCK_GRANTED, &lk), 1u);
        EXPECT_EQ(g_seen.back().param, &param) << "the handler reaches the caller's parameter";
        EXPECT_EQ(lk.lock_sts, knl_lock_granted);
        EXPECT_NE(lk.ui32lockid, KNL_LOCK_NO_HANDLE);
        EXPECT_EQ(lk.ui32doorbellid, KNL_LOCK_NO_HANDLE) << "the doorbell is closed once granted";
        EXPECT_EQ(file_locked(file(f, "zeb_q", ".BLK"), true), 0);
        EXPECT_EQ(lk.ui32blocked_timerid, 0u);

        // Granted at once with a grant callback also tells the handler.
        knl_lksb_t other{};
        knl_init_lock(&other, "zeb_q_free");
        ASSERT_TRUE(zeb_sts_ok(f.get(&other, ZEB_FALSE, ZEB_TRUE, 0, 0)));
        EXPECT_EQ(other.lock_sts, knl_lock_granted);
        pump();
        EXPECT_EQ(seen(KNL_LOCK_GRANTED, &other), 1u);

        EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
        EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&other)));
    }
}

TEST_F(KnlLockCb, HolderHearsOfAWaiterThroughTheDoorbell)
{
    for (const flavour_t &f : kFlavours) {
        SCOPED_TRACE(f.name);
        g_seen.clear();
        g_bell_tests.clear();
        // The waiter waits in its call (no grant callback): its result
        // comes once this process frees the lock.
        child_t waiter;
        ASSERT_TRUE(waiter.start([&] {
            knl_lksb_t lk{};
            knl_init_lock(&lk, "zeb_door");
            return zeb_sts_ok(f.get(&lk, ZEB_TRUE, 0, 0, ZEB_TRUE)) && lk.lock_sts == knl_lock_granted ? 'y' : 'n';
        }));

        knl_lksb_t lk{};
        knl_init_lock(&lk, "zeb_door");
        ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, 0, ZEB_TRUE, 0)));
        EXPECT_NE(lk.ui32doorbelltimerid, 0u);
        // No waiter yet: a doorbell test passes without a notice.
        ASSERT_TRUE(pump_until([&] { return bell_tests(&lk) > 0; }, kBellDeadlineMs));
        EXPECT_EQ(seen(KNL_LOCK_BLOCKING, &lk), 0u);

        waiter.go();
        ASSERT_TRUE(wait_for_file(file(f, "zeb_door", ".BLK"), 5000));
        // Within a doorbell interval, and again at the next one.
        ASSERT_TRUE(pump_until([&] { return seen(KNL_LOCK_BLOCKING, &lk) >= 2; }, 8000));
        EXPECT_EQ(waiter.result(0), 0) << "the waiter still waits";

        uint32_t timers = tim_timed_count();
        EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
        EXPECT_EQ(lk.ui32doorbelltimerid, 0u);
        // Nothing is left that could ring: the doorbell test's timer is
        // gone from the queue, and a test already posted finds no block.
        EXPECT_EQ(tim_timed_count(), timers - 1) << "the doorbell timer is cancelled";
        EXPECT_EQ(waiter.result(5000), 'y');
        size_t heard = seen(KNL_LOCK_BLOCKING, &lk);
        pump();
        EXPECT_EQ(seen(KNL_LOCK_BLOCKING, &lk), heard) << "a freed holder hears nothing more";
        EXPECT_EQ(waiter.end(), 0);
    }
}

TEST_F(KnlLockCb, OnlyAWaiterOfAConflictingModeRingsTheDoorbell)
{
    const flavour_t &f = kFlavours[0];
    std::string bell = file(f, "zeb_modes", ".BLK");
    struct {
        bool holder_exclusive;
        bool waiter_exclusive;
        bool heard;
    } rows[] = {
        {false, false, false},
        {false, true, true},
        {true, false, true},
        {true, true, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.holder_exclusive) + std::to_string(r.waiter_exclusive));
        g_seen.clear();
        g_bell_tests.clear();
        knl_lksb_t lk{};
        knl_init_lock(&lk, "zeb_modes");
        ASSERT_TRUE(zeb_sts_ok(f.get(&lk, r.holder_exclusive, 0, ZEB_TRUE, 0)));
        // A waiter's doorbell lock, held by another open file.
        int fd = hold_file(bell, r.waiter_exclusive);
        ASSERT_GE(fd, 0);
        // The first doorbell test decides: a notice then or none.
        EXPECT_TRUE(pump_until([&] { return bell_tests(&lk) > 0; }, kBellDeadlineMs));
        EXPECT_EQ(seen(KNL_LOCK_BLOCKING, &lk) > 0, r.heard);
        close(fd);
        EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    }
}

TEST_F(KnlLockCb, ALockDiesWithItsHolder)
{
    for (const flavour_t &f : kFlavours) {
        SCOPED_TRACE(f.name);
        g_seen.clear();
        child_t holder;
        ASSERT_TRUE(holder.start([&] { return take(f, "zeb_death", true); }));
        holder.go();
        ASSERT_EQ(holder.result(5000), 'y');

        knl_lksb_t lk{};
        knl_init_lock(&lk, "zeb_death");
        EXPECT_EQ(f.get(&lk, ZEB_FALSE, 0, 0, 0), kAlreadyLocked);
        ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_FALSE, ZEB_TRUE, 0, ZEB_TRUE)));
        pump();
        EXPECT_EQ(lk.lock_sts, knl_lock_queued);
        holder.kill9();
        ASSERT_TRUE(pump_until([&] { return seen(KNL_LOCK_GRANTED, &lk) > 0; }, 5000));
        EXPECT_EQ(lk.lock_sts, knl_lock_granted);
        EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    }
}

TEST_F(KnlLockCb, EventsOfAFreedRequestAreDropped)
{
    const flavour_t &f = kFlavours[1];
    child_t holder;
    ASSERT_TRUE(holder.start([&] { return take(f, "zeb_stale", true); }));
    holder.go();
    ASSERT_EQ(holder.result(5000), 'y');

    // Freed before its first retry ran: the retry finds no block.
    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_stale");
    ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, ZEB_TRUE, ZEB_TRUE, ZEB_TRUE)));
    EXPECT_EQ(knl_lock_registered_count(), 1u);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    EXPECT_EQ(knl_lock_registered_count(), 0u);
    EXPECT_EQ(lk.ui32doorbelltimerid, 0u);
    pump();
    EXPECT_EQ(lk.ui32doorbellid, KNL_LOCK_NO_HANDLE);
    EXPECT_NE(file_locked(file(f, "zeb_stale", ".BLK"), false), 1) << "nobody rings for a freed request";

    // Freed while waiting on its 1-second retry timer, with its doorbell
    // held: the timer and the doorbell go with it.
    knl_init_lock(&lk, "zeb_stale");
    ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, ZEB_TRUE, 0, ZEB_TRUE)));
    pump();
    EXPECT_NE(lk.ui32blocked_timerid, 0u);
    EXPECT_EQ(file_locked(file(f, "zeb_stale", ".BLK"), false), 1);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    EXPECT_EQ(lk.ui32blocked_timerid, 0u);
    EXPECT_EQ(file_locked(file(f, "zeb_stale", ".BLK"), false), 0) << "a freed waiter leaves the doorbell";

    // An event that names a block re-used for another lock since is not
    // that block's any more: the handle's check word differs.
    knl_init_lock(&lk, "zeb_stale_other");
    ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, ZEB_TRUE, 0, 0)));
    pump();
    ASSERT_EQ(seen(KNL_LOCK_GRANTED, &lk), 1u);
    knl_lock_event_t first = g_seen.back().raw;
    EXPECT_EQ(knl_lock_event_lksb(&first, sizeof first), &lk);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    EXPECT_EQ(knl_lock_event_lksb(&first, sizeof first), nullptr);
    knl_init_lock(&lk, "zeb_stale_other");
    ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, ZEB_TRUE, 0, 0)));
    pump();
    ASSERT_EQ(seen(KNL_LOCK_GRANTED, &lk), 2u);
    knl_lock_event_t second = g_seen.back().raw;
    EXPECT_EQ(second.slot, first.slot) << "the same slot, taken again";
    EXPECT_EQ(knl_lock_event_lksb(&first, sizeof first), nullptr) << "the earlier use's event is stale";
    EXPECT_EQ(knl_lock_event_lksb(&second, sizeof second), &lk);
    EXPECT_EQ(knl_lock_event_lksb(&second, 4), nullptr);
    // Posted again (as a queue would still hold it), it reaches the
    // handler as no block.
    g_seen.clear();
    ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_knl, KNL_LOCK_GRANTED, &first, sizeof first)));
    pump();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].lksb, nullptr);
    // Initialising a block with events outstanding releases it.
    knl_init_lock(&lk, "zeb_stale_other");
    EXPECT_EQ(knl_lock_registered_count(), 0u);
    size_t before_count = g_seen.size();
    pump();
    for (size_t i = before_count; i < g_seen.size(); i++)
        EXPECT_EQ(g_seen[i].lksb, nullptr) << "stale events resolve to no block";
    knl_lksb_t again{};
    knl_init_lock(&again, "zeb_stale_other");
    EXPECT_TRUE(zeb_sts_ok(f.get(&again, ZEB_TRUE, 0, 0, 0))) << "the re-initialised block let the lock go";
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&again)));
    EXPECT_EQ(holder.end(), 0);
}

TEST_F(KnlLockCb, ADoorbellThatCannotBeOpenedIsRetriedNotFatal)
{
    const flavour_t &f = kFlavours[0];
    child_t holder;
    ASSERT_TRUE(holder.start([&] { return take(f, "zeb_bad_bell", true); }));
    holder.go();
    ASSERT_EQ(holder.result(5000), 'y');
    // A link in the doorbell's place is never followed: the open fails.
    std::string bell = file(f, "zeb_bad_bell", ".BLK");
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), bell.c_str()), 0);

    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_bad_bell");
    ASSERT_TRUE(zeb_sts_ok(f.get(&lk, ZEB_TRUE, ZEB_TRUE, 0, ZEB_TRUE)));
    pump_until([] { return false; }, 1500);
    EXPECT_EQ(lk.lock_sts, knl_lock_queued) << "still waiting, the process goes on";
    EXPECT_EQ(lk.ui32doorbellid, KNL_LOCK_NO_HANDLE);
    EXPECT_NE(lk.ui32blocked_timerid, 0u);
    EXPECT_FALSE(fs::exists(root + "/elsewhere"));

    ASSERT_EQ(unlink(bell.c_str()), 0);
    EXPECT_EQ(holder.end(), 0);
    ASSERT_TRUE(pump_until([&] { return seen(KNL_LOCK_GRANTED, &lk) > 0; }, 5000));
    EXPECT_EQ(lk.lock_sts, knl_lock_granted);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
}

TEST_F(KnlLockCb, ClusterLocksLiveInTheJournalRootOfTheIniFile)
{
    knl_lksb_t lk{};
    // Without a journal root: the node's lock directory, "C" for "N".
    knl_init_lock(&lk, "zeb_cif_command");
    ASSERT_TRUE(zeb_sts_ok(env_set_group("SALES")));
    ASSERT_TRUE(zeb_sts_ok(knl_get_cluster_lock(&lk, ZEB_TRUE, 0, 0, 0)));
    EXPECT_EQ(std::string(lk.szfilename), root + "/lock/CSALES_zeb_cif_command.LCK");
    knl_lksb_t nl{};
    knl_init_lock(&nl, "zeb_cif_command");
    ASSERT_TRUE(zeb_sts_ok(knl_get_node_lock(&nl, ZEB_TRUE, 0, 0, 0))) << "node and cluster locks are apart";
    EXPECT_EQ(std::string(nl.szfilename), root + "/lock/NSALES_zeb_cif_command.LCK");
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&nl)));
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));

    // With one: the shared directory itself, seen by another node's
    // process as the same lock.
    std::string shared = root + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0770), 0);
    journal_root(shared);
    knl_init_lock(&lk, "zeb_jam_o_ALPHA");
    ASSERT_TRUE(zeb_sts_ok(knl_get_cluster_lock(&lk, ZEB_TRUE, 0, 0, 0)));
    EXPECT_EQ(std::string(lk.szfilename), shared + "/CSALES_zeb_jam_o_ALPHA.LCK");
    int fd = hold_file(shared + "/CSALES_zeb_jam_o_ALPHA.LCK", false);
    EXPECT_EQ(fd, -1) << "the file in the shared directory carries the lock";
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));

    // Another node (its own root, its INI naming the same directory)
    // holds the cluster lock: this node finds it taken, its node lock of
    // the same name is not.
    std::string other = root + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    std::ofstream(other + "/zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << shared << "\n";
    child_t node2;
    ASSERT_TRUE(node2.start([&] {
        setenv("ZEB_DIRECTORY", other.c_str(), 1);
        knl_file_test_reset(nullptr);
        return take(kFlavours[1], "zeb_jam_o_ALPHA", true);
    }));
    node2.go();
    ASSERT_EQ(node2.result(5000), 'y');
    EXPECT_FALSE(fs::exists(other + "/lock")) << "the other node's lock went to the shared directory";
    knl_init_lock(&lk, "zeb_jam_o_ALPHA");
    EXPECT_EQ(knl_get_cluster_lock(&lk, ZEB_FALSE, 0, 0, 0), kAlreadyLocked);
    knl_init_lock(&nl, "zeb_jam_o_ALPHA");
    EXPECT_TRUE(zeb_sts_ok(knl_get_node_lock(&nl, ZEB_TRUE, 0, 0, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&nl)));
    EXPECT_EQ(node2.end(), 0);
    EXPECT_TRUE(zeb_sts_ok(knl_get_cluster_lock(&lk, ZEB_FALSE, 0, 0, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));

    // A journal root that does not exist is not made here.
    journal_root(root + "/missing");
    knl_init_lock(&lk, "zeb_jam_o_ALPHA");
    EXPECT_EQ(knl_get_cluster_lock(&lk, ZEB_TRUE, 0, 0, 0), kClusterFailed);
    EXPECT_EQ(lk.lock_sts, knl_lock_not_granted);
    EXPECT_FALSE(fs::exists(root + "/missing"));
}

TEST_F(KnlLockCb, FirstCallDecidesTheClusterKindInTheDaemons)
{
    // The command-line program: listeners and namespace only.
    EXPECT_TRUE(zeb_sts_ok(knl_sys_first_call()));
    EXPECT_EQ(knl_get_cluster_type(), knlsys_unknown);
    char ns[KNL_LOCK_FILENAME_SIZE];
    ASSERT_TRUE(zeb_sts_ok(knl_lock_node_namespace_id(ns, sizeof ns, 0)));
    EXPECT_EQ(std::string(ns), root + "/lock/N_");

    // The same process become the ACP, in standby mode without a cluster.
    setenv("ZEB_STANDBY_WITHOUT_CLUSTER", "", 1);
    env_set_process_role(env_role_acp);
    EXPECT_TRUE(zeb_sts_ok(knl_sys_first_call()));
    EXPECT_EQ(knl_get_cluster_type(), knlsys_without_cluster);
    const env_node_counters_t *c = env_get_node_counters();
    EXPECT_EQ(c->knlsys_cluster_type, (uint32_t)knlsys_without_cluster);
    std::string id = c->knlsys_cluster_id;
    EXPECT_GT(id.size(), std::string(".standalone").size());
    EXPECT_EQ(id.substr(id.size() - 11), ".standalone");
    char name[80];
    EXPECT_TRUE(zeb_sts_ok(knl_get_cluster_name(name, sizeof name)));
    EXPECT_EQ(std::string(name), id);
    // Every node counts as a member in that mode.
    knl_net_full_id_t someone{};
    EXPECT_EQ(knl_node_in_my_cluster(&someone), 1);

    // Without the setting: none, and the member list is this node alone.
    unsetenv("ZEB_STANDBY_WITHOUT_CLUSTER");
    knl_clu_test_reset();
    EXPECT_EQ(knl_clu_decide_cluster_type(), knlsys_none);
    int32_t ctx = 0;
    char member[256];
    ASSERT_EQ(knl_get_cluster_node_name(&ctx, member, sizeof member, nullptr), 1);
    EXPECT_NE(member[0], '\0');
    EXPECT_EQ(knl_get_cluster_node_name(&ctx, member, sizeof member, nullptr), 0);
    EXPECT_EQ(ctx, 0);
    EXPECT_EQ(member[0], '\0');
    knl_net_full_id_t me;
    knl_net_get_my_full_id(&me);
    EXPECT_EQ(knl_node_in_my_cluster(&me), 1);
    EXPECT_EQ(knl_node_in_my_cluster(&someone), 0);
}

TEST_F(KnlLockCb, TidOptionSetting)
{
    struct {
        const char *value;
        uint16_t expect;
    } rows[] = {{nullptr, 0}, {"5", 5}, {"65535", 65535}, {"-1", 0}, {"70000", 0}, {"x", 0}};
    for (auto &r : rows) {
        if (r.value != nullptr)
            setenv("ZEB_TID_OPTION", r.value, 1);
        else
            unsetenv("ZEB_TID_OPTION");
        EXPECT_EQ(knl_get_tid_option(), r.expect) << (r.value ? r.value : "unset");
    }
    unsetenv("ZEB_TID_OPTION");
}

class KnlStandby : public KnlLockCb {
protected:
    std::string dir;

    void SetUp() override
    {
        KnlLockCb::SetUp();
        dir = root + "/standby";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        setenv("ZEB_STANDBY_COMMAND_DIRECTORY", dir.c_str(), 1);
    }
    std::string script(const char *name, mode_t mode, const char *body = "echo standby-out \"$0\"\nexit 3\n")
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string log(const char *name) const { return root + "/log/" + name + ".LOG"; }
};

TEST_F(KnlStandby, RunsOnlyInStandbyModeWithoutACluster)
{
    script("freeremotedisk", 0700);
    EXPECT_EQ(knl_clu_decide_cluster_type(), knlsys_none);
    EXPECT_EQ(knl_run_standby_command("freeremotedisk"), 0);
    EXPECT_FALSE(fs::exists(log("freeremotedisk"))) << "nothing ran";

    setenv("ZEB_STANDBY_WITHOUT_CLUSTER", "1", 1);
    knl_clu_test_reset();
    ASSERT_EQ(knl_clu_decide_cluster_type(), knlsys_without_cluster);
    EXPECT_EQ(knl_run_standby_command("freeremotedisk"), 3);
    std::string out = read_file(log("freeremotedisk"));
    EXPECT_NE(out.find("standby-out " + dir + "/freeremotedisk"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(stat(log("freeremotedisk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Appended, not replaced.
    EXPECT_EQ(knl_run_standby_command("freeremotedisk"), 3);
    out = read_file(log("freeremotedisk"));
    EXPECT_NE(out.find("standby-out"), out.rfind("standby-out"));
}

TEST_F(KnlStandby, UnsafeCommandsAreRefused)
{
    setenv("ZEB_STANDBY_WITHOUT_CLUSTER", "1", 1);
    ASSERT_EQ(knl_clu_decide_cluster_type(), knlsys_without_cluster);
    std::string marker = root + "/ran";
    std::string body = "touch " + marker + "\n";
    script("good", 0700, body.c_str());
    script("groupwritable", 0770, body.c_str());
    script("otherwritable", 0702, body.c_str());
    script("notexecutable", 0600, body.c_str());
    std::string foreign = script("foreign", 0700, body.c_str());
    ASSERT_EQ(chown(foreign.c_str(), geteuid() == 0 ? 65534 : 0, (gid_t)-1), geteuid() == 0 ? 0 : -1);
    ASSERT_EQ(symlink((dir + "/good").c_str(), (dir + "/linked").c_str()), 0);

    const char *refused[] = {"groupwritable", "otherwritable", "notexecutable", "foreign", "linked",
                             "../standby/good", "/bin/true", ".hidden", "", "missing"};
    for (const char *name : refused) {
        EXPECT_EQ(knl_run_standby_command(name), -1) << name;
        EXPECT_FALSE(fs::exists(marker)) << name;
    }
    EXPECT_EQ(knl_run_standby_command(nullptr), -1);

    // A relative directory, and a directory that others may write.
    setenv("ZEB_STANDBY_COMMAND_DIRECTORY", "standby", 1);
    EXPECT_EQ(knl_run_standby_command("good"), -1);
    setenv("ZEB_STANDBY_COMMAND_DIRECTORY", dir.c_str(), 1);
    chmod(dir.c_str(), 0770);
    EXPECT_EQ(knl_run_standby_command("good"), -1);
    EXPECT_FALSE(fs::exists(marker));

    chmod(dir.c_str(), 0700);
    EXPECT_EQ(knl_run_standby_command("good"), 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(KnlStandby, TheJournalDirectoryIsTheDefault)
{
    setenv("ZEB_STANDBY_WITHOUT_CLUSTER", "1", 1);
    unsetenv("ZEB_STANDBY_COMMAND_DIRECTORY");
    ASSERT_EQ(knl_clu_decide_cluster_type(), knlsys_without_cluster);
    std::string shared = root + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    journal_root(shared);
    std::string p = shared + "/freeremotedisk";
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    chmod(p.c_str(), 0700);
    EXPECT_EQ(knl_run_standby_command("freeremotedisk"), 0);
    EXPECT_TRUE(fs::exists(log("freeremotedisk")));
}

} // namespace
