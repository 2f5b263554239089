// Threads and the global lock: serialisation, recursion, waits that give up
// every level, the poll thread and its wakeup routine, the registry of
// waiting threads, and the C library forms.
#include <gtest/gtest.h>

#include "tests/common/child.h"

#include "knl/knl_io.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "zeb/zeb_status.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t kSbs = env_sbs_wbi;
// The listener and every timer set below use this pair, so an expiry of any of these timers is
// what reaches on_timer.
constexpr uint32_t kEvtTimer = 40;

// The lock, the poll thread, the wakeup routine and the environment are all process-wide, so the
// fixture resets them around each test.
class KnlThr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_all_first_calls(); }
    void SetUp() override
    {
        env_set_process_role(env_role_application);
        // TerminateOutlastsAHangingWakeupRoutine sets ZEB_WAKEUP_TIMEOUT and leaves it set;
        // clearing both variables here keeps that from changing how later tests stop their poll
        // thread.
        unsetenv("ZEB_WAKEUP_TIMEOUT");
        unsetenv("ZEB_WAKEUP_ABORT");
    }
    void TearDown() override
    {
        // The poll thread goes before its routine is cleared. The loop then drops levels that a
        // failed ASSERT left on this thread, since an early return skips the test's own unlocks
        // and a held level would block the next test's threads.
        knl_thr_poll_stop();
        knl_thr_set_wakeup(nullptr, nullptr);
        while (knl_glo_is_held())
            knl_glo_unlock();
    }
};

TEST_F(KnlThr, ThreadsSerialiseOnTheLock)
{
    constexpr int kThreads = 8, kRounds = 20000;
    long counter = 0; // plain on purpose: only the lock keeps it right
    std::atomic<int> inside{0}, overlap{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                knl_glo_lock();
                // fetch_add returns the old value, so anything but 0 means another thread was
                // between lock and unlock at that moment. This catches an overlap even when the
                // counter happens to come out right.
                if (inside.fetch_add(1) != 0)
                    overlap++;
                counter++;
                inside.fetch_sub(1);
                knl_glo_unlock();
            }
        });
    for (auto &t : ts)
        t.join();
    // 8 threads of 20000 rounds must give exactly 160000; a lost update would leave it lower.
    EXPECT_EQ(counter, (long)kThreads * kRounds);
    EXPECT_EQ(overlap.load(), 0);
}

TEST_F(KnlThr, RecursionLevelsAreCountedAndAllMustGo)
{
    EXPECT_FALSE(knl_glo_is_held());
    EXPECT_EQ(knl_glo_depth(), 0u);
    for (int i = 1; i <= 3; i++) {
        knl_glo_lock();
        EXPECT_EQ(knl_glo_depth(), (uint32_t)i);
    }
    std::atomic<bool> got{false};
    std::thread other([&] {
        knl_glo_lock();
        got = true;
        knl_glo_unlock();
    });
    // The checks run at 3, 2 and 1 levels held, and only the unlock in the last round frees the
    // lock. The sleep gives the other thread time to get in wrongly; a slow start of that thread
    // cannot make the check fail.
    for (int i = 3; i >= 1; i--) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(got.load()) << "lock taken while this thread held " << i << " levels";
        knl_glo_unlock();
    }
    EXPECT_TRUE(wait_until([&] { return got.load(); }));
    other.join();
    EXPECT_FALSE(knl_glo_is_held());
}

TEST_F(KnlThr, ReleaseAllAndRestoreKeepTheDepth)
{
    EXPECT_EQ(knl_glo_release_all(), 0u); // not held: nothing happens
    knl_glo_lock();
    knl_glo_lock();
    uint32_t depth = knl_glo_release_all();
    EXPECT_EQ(depth, 2u);
    EXPECT_FALSE(knl_glo_is_held());
    // A second thread is needed because the lock is recursive: this thread could take it again
    // whether or not it was free. The join returns only if the lock really was given up.
    std::thread([] {
        knl_glo_lock(); // free for others now
        knl_glo_unlock();
    }).join();
    knl_glo_restore(depth);
    EXPECT_EQ(knl_glo_depth(), 2u);
    knl_glo_unlock();
    knl_glo_unlock();
}

TEST_F(KnlThr, WaitReleasesEveryLevelAndRestoresThem)
{
    knl_glo_lock();
    knl_glo_lock();
    knl_glo_lock();
    std::atomic<bool> other_had_lock{false};
    std::thread waker([&] {
        // Succeeds only because the waiter gave up all three levels.
        wait_until([] { return knl_thr_waiter_count() == 1; });
        // The broadcast comes after the waiter has been counted, and under the lock, so it cannot
        // be sent before there is anyone to receive it.
        knl_glo_lock();
        other_had_lock = true;
        knl_thr_bro_event();
        knl_glo_unlock();
    });
    auto t0 = clk::now();
    // The 10000 ms are only a ceiling. Returning in under 5000 ms with ZEB_STS_OK shows that the
    // broadcast ended the wait, not the timeout.
    zeb_status_t sts = knl_thr_io_wait(10000);
    EXPECT_EQ(sts, ZEB_STS_OK);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_TRUE(other_had_lock.load());
    EXPECT_EQ(knl_glo_depth(), 3u);
    EXPECT_EQ(knl_thr_waiter_count(), 0u);
    waker.join();
    knl_glo_unlock();
    knl_glo_unlock();
    knl_glo_unlock();
}

TEST_F(KnlThr, WaitTimesOutWithTheFatalTimeoutStatus)
{
    knl_glo_lock();
    EXPECT_EQ((uint32_t)knl_thr_io_wait(0), 0xFF31009Au);
    auto t0 = clk::now();
    EXPECT_EQ((uint32_t)knl_thr_io_wait(60), 0xFF31009Au);
    // The bound is 55 and not 60 to leave a little room for clock rounding.
    EXPECT_GE(ms_since(t0), 55);
    EXPECT_EQ(knl_glo_depth(), 1u);
    EXPECT_EQ(knl_thr_waiter_count(), 0u);
    knl_glo_unlock();
}

TEST_F(KnlThr, BroadcastWakesEveryWaiterAndTheRegistryEmpties)
{
    constexpr int kWaiters = 6;
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; i++)
        ts.emplace_back([&] {
            knl_glo_lock();
            if (knl_thr_io_wait(10000) == ZEB_STS_OK)
                ok++;
            knl_glo_unlock();
        });
    // Each look takes the lock and drops it again, so threads still on their way to the wait can
    // get in between looks. Broadcasting before all six are registered could leave a late one
    // waiting for its full 10 seconds.
    ASSERT_TRUE(wait_until([] {
        knl_glo_lock();
        uint32_t n = knl_thr_waiter_count();
        knl_glo_unlock();
        return n == kWaiters;
    }));
    knl_glo_lock();
    knl_thr_bro_event();
    knl_glo_unlock();
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ok.load(), kWaiters);
    EXPECT_EQ(knl_thr_waiter_count(), 0u);
}

std::atomic<int> g_timer_hits{0};
std::atomic<bool> g_timer_had_lock{false};
void on_timer(uint32_t, uint32_t, void *, uint32_t)
{
    // The flag is stored before the hit is counted, so a test that has seen the hit reads the flag
    // belonging to it.
    g_timer_had_lock = knl_glo_is_held() != 0;
    g_timer_hits++;
}

// The poll thread and the test thread both touch this record, hence the atomics.
struct wake_probe_t {
    std::atomic<int> calls{0};
    std::atomic<bool> held_lock{false};
    std::atomic<bool> main_got_lock{false};
};
// Only the first call waits, for up to 3000 ms, as fetch_add returns 0 just once. The call is
// counted before the wait starts, so the test can see calls at 1 while the routine is still
// running.
void probe_wakeup(void *arg)
{
    auto *p = (wake_probe_t *)arg;
    if (knl_glo_is_held())
        p->held_lock = true;
    // The lock is free meanwhile: the test thread takes it while we wait.
    if (p->calls.fetch_add(1) == 0)
        wait_until([p] { return p->main_got_lock.load(); }, 3000);
}

TEST_F(KnlThr, PollThreadDispatchesTimersAndCallsWakeupWithoutTheLock)
{
    (void)evt_listen_ex(kSbs, kEvtTimer, on_timer, "test timer");
    wake_probe_t probe;
    knl_glo_lock(); // as an API entry
    knl_thr_set_wakeup(probe_wakeup, &probe);
    knl_thr_thread_t *t = knl_thr_poll_start(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(knl_thr_poll_start(nullptr), t); // one poll thread only
    EXPECT_FALSE(knl_thr_is_current(t));
    // Reset while the lock is held and before the timer is set, so that the count of exactly 1
    // expected below belongs to this timer alone.
    g_timer_hits = 0;
    uint32_t id = 0;
    tim_set_timer(kSbs, kEvtTimer, nullptr, 0, 0, &id);
    knl_glo_unlock();

    ASSERT_TRUE(wait_until([&] { return probe.calls.load() >= 1; }));
    knl_glo_lock(); // possible only because the wakeup runs without the lock
    probe.main_got_lock = true;
    knl_glo_unlock();
    EXPECT_FALSE(probe.held_lock.load());
    EXPECT_TRUE(wait_until([] { return g_timer_hits.load() == 1; }));
    EXPECT_TRUE(g_timer_had_lock.load());

    knl_glo_lock();
    auto t0 = clk::now();
    knl_thr_poll_stop();
    // The kick ends the poll thread's wait at once, not after 500 ms.
    EXPECT_LT(ms_since(t0), 450);
    EXPECT_EQ(knl_thr_poll_thread(), nullptr);
    EXPECT_EQ(knl_glo_depth(), 1u);
    knl_glo_unlock();
    // Equal counts mean that no call of the wakeup routine is still under way.
    EXPECT_EQ(knl_thr_wakeup_entries(), knl_thr_wakeup_exits());
}

TEST_F(KnlThr, CallerThreadWaitingForThePollThreadIsWoken)
{
    knl_glo_lock();
    ASSERT_NE(knl_thr_poll_start(nullptr), nullptr);
    auto t0 = clk::now();
    // The poll thread signals every waiter after each pass; with a 0-second
    // timer its next pass is at once.
    uint32_t id = 0;
    // Set with the lock held; the wait on the next line gives the lock up, which lets the poll
    // thread make its pass and signal this thread.
    tim_set_timer(kSbs, kEvtTimer, nullptr, 0, 0, &id);
    EXPECT_EQ(knl_thr_io_wait(10000), ZEB_STS_OK);
    EXPECT_LT(ms_since(t0), 2000);
    knl_thr_poll_stop();
    knl_glo_unlock();
}

std::atomic<bool> g_release_hang{false};
// The limit of 10 seconds keeps a test that fails before releasing it from hanging for good.
void hanging_wakeup(void *)
{
    wait_until([] { return g_release_hang.load(); }, 10000);
}

TEST_F(KnlThr, TerminateOutlastsAHangingWakeupRoutine)
{
    // ZEB_WAKEUP_TIMEOUT 0: the first wait gives up at once, the log lines
    // are written, and the unlimited wait follows (ZEB_WAKEUP_ABORT 0).
    setenv("ZEB_WAKEUP_TIMEOUT", "0", 1);
    g_release_hang = false;
    knl_glo_lock();
    knl_thr_set_wakeup(hanging_wakeup, nullptr);
    ASSERT_NE(knl_thr_poll_start(nullptr), nullptr);
    uint32_t id = 0;
    tim_set_timer(kSbs, kEvtTimer, nullptr, 0, 0, &id);
    knl_glo_unlock();
    // Entries ahead of exits means the poll thread is inside the routine now, so the stop below
    // has a hanging call to outlast.
    ASSERT_TRUE(wait_until([] { return knl_thr_wakeup_entries() != knl_thr_wakeup_exits(); }));

    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        g_release_hang = true;
    });
    knl_glo_lock();
    knl_thr_poll_stop();
    EXPECT_EQ(knl_thr_poll_thread(), nullptr);
    EXPECT_EQ(knl_thr_wakeup_entries(), knl_thr_wakeup_exits());
    knl_glo_unlock();
    releaser.join();
}

// A plain int is enough: the pass changes it with the lock held, and the test reads it under the
// lock.
int g_self_stop_passes = 0;
int self_stopping_pass(void)
{
    // Stopping oneself is a no-op: the loop goes on until told from outside.
    knl_thr_terminate(knl_thr_poll_thread());
    g_self_stop_passes++;
    (void)knl_io_poll(5); // the wait step is where others get the lock
    return 0;
}

TEST_F(KnlThr, TerminateOnThePollThreadItselfDoesNothing)
{
    g_self_stop_passes = 0;
    knl_glo_lock();
    knl_thr_thread_t *t = knl_thr_poll_start(self_stopping_pass);
    ASSERT_NE(t, nullptr);
    knl_glo_unlock();
    // Three passes show that the loop went on after the first call that tried to stop it from
    // within.
    ASSERT_TRUE(wait_until([] {
        knl_glo_lock();
        int n = g_self_stop_passes;
        knl_glo_unlock();
        return n >= 3;
    }));
    knl_glo_lock();
    EXPECT_EQ(knl_thr_poll_thread(), t);
    knl_thr_poll_stop();
    EXPECT_EQ(knl_thr_poll_thread(), nullptr);
    knl_glo_unlock();
}

uint32_t return_code(void *arg)
{
    return (uint32_t)(uintptr_t)arg;
}

TEST_F(KnlThr, CreateFreeAndIdentity)
{
    knl_thr_thread_t me = {nullptr, 0};
    knl_thr_current_id(&me);
    EXPECT_EQ(me.id, knl_thr_self_id());
    EXPECT_TRUE(knl_thr_is_current(&me));
    // A record filled with only an id still counts as null, though it does match the current
    // thread.
    EXPECT_TRUE(knl_thr_is_null(&me));
    EXPECT_FALSE(knl_thr_is_current(nullptr)); // id 0 is nobody's

    knl_thr_thread_t *t = knl_thr_create_thread(return_code, (void *)7);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->id, 0u);
    EXPECT_NE(t->id, me.id);
    EXPECT_FALSE(knl_thr_is_null(t));
    EXPECT_FALSE(knl_thr_is_current(t));
    knl_thr_yield();
    EXPECT_EQ(knl_thr_free(t), 0); // never blocks, whether or not it ended
}

// Two threads take the lock for the first time at once (in a fresh
// process): one initialises the layer, the other waits for it.
int first_lock_race(void)
{
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    auto body = [&] {
        // Spinning on the flag lets both threads reach their first lock at nearly the same moment;
        // without it the first could be done before the second had started.
        while (!go.load()) {
        }
        knl_glo_lock();
        done++;
        knl_glo_unlock();
    };
    std::thread a(body);
    std::thread b(body);
    go = 1;
    a.join();
    b.join();
    return done.load() == 2 && !knl_glo_is_held() ? 3 : 4;
}

TEST(KnlThrFresh, FirstLockRaceInitialisesOnce)
{
    // The threadsafe style runs the test binary anew for the child, so the lock has not been used
    // there yet. A plain fork would inherit a layer that earlier tests had already initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(first_lock_race()), ::testing::ExitedWithCode(3), "");
}

TEST(KnlThrLibc, StrtokSkipsEmptyTokensAndKeepsItsPlace)
{
    struct row_t {
        const char *text;
        const char *delims;
        std::vector<std::string> tokens;
    };
    const row_t rows[] = {
        {"a,,b", ",", {"a", "b"}},
        {",,lead,trail,,", ",", {"lead", "trail"}},
        {"one", ",", {"one"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"x y\tz", " \t", {"x", "y", "z"}},
    };
    for (const row_t &r : rows) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", r.text);
        char *pos = nullptr;
        std::vector<std::string> got;
        // The buffer is passed on every call, so it is pos, null at first, that tells a start from
        // a continuation. With "a,,b" the calls give "a", then "b" past both commas, then null.
        for (char *tok = knl_strtok_r(buf, r.delims, &pos); tok != nullptr; tok = knl_strtok_r(buf, r.delims, &pos))
            got.emplace_back(tok);
        EXPECT_EQ(got, r.tokens) << r.text;
        EXPECT_EQ(knl_strtok_r(buf, r.delims, &pos), nullptr) << "stays at the end: " << r.text;
    }
}

TEST(KnlThrLibc, TimeForms)
{
    // 1970 had 365 days, so this many seconds end exactly at the new year; tm_year counts from
    // 1900 and tm_yday from 0, hence 71 and 0.
    time_t t = 86400 * 365; // 1 January 1971, 00:00 UTC
    struct tm tm;
    ASSERT_EQ(knl_gmtime_r(&t, &tm), &tm);
    EXPECT_EQ(tm.tm_year, 71);
    EXPECT_EQ(tm.tm_yday, 0);
    char buf[32];
    ASSERT_NE(knl_asctime_r(&tm, buf), nullptr);
    EXPECT_STREQ(buf, "Fri Jan  1 00:00:00 1971\n");
    // Only the returned pointer is checked, because the local fields depend on the time zone of
    // the machine.
    EXPECT_EQ(knl_localtime_r(&t, &tm), &tm);
    EXPECT_EQ(knl_localtime_r(nullptr, &tm), nullptr);
    EXPECT_EQ(knl_gmtime_r(&t, nullptr), nullptr);
}

} // namespace
