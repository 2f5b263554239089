// Timers (on a fake clock), the clock watch, and time-block conversions.
#include <gtest/gtest.h>

#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace {

constexpr uint32_t kSbs = env_sbs_oor; // nobody else listens here

// Time as the fake clock sees it, in seconds. It is not reset between tests, even after one has
// stepped it back an hour, so tests work with differences and not with absolute values.
int64_t g_now = 1700000000;
int64_t fake_clock()
{
    return g_now;
}

std::vector<std::string> g_fired;
std::vector<int32_t> g_rebase;

// Logs an event as its code, then a colon and the data up to the first zero byte or len, whichever
// comes first. Code 1 with "zero" and length 5 becomes 1:zero; "a" with length 1 has no terminator
// and becomes 6:a; no data gives the code alone.
void fired_cb(uint32_t, uint32_t code, void *data, uint32_t len)
{
    std::string s = std::to_string(code);
    if (data != nullptr && len != 0)
        s += ":" + std::string(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), len));
    g_fired.push_back(s);
}

void rebase_cb(uint32_t, uint32_t, void *data, uint32_t len)
{
    ASSERT_EQ(len, 4u);
    int32_t d;
    std::memcpy(&d, data, 4);
    g_rebase.push_back(d);
}

void dispatch_events()
{
    // A handler may queue further events, so one call need not empty the queue. The limit of 100
    // rounds ends the loop if it never empties.
    for (int i = 0; i < 100 && evt_pending_count() != 0; i++)
        EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
}

// A timer pass as the main loop makes it: timers, then the events they queued.
void pass()
{
    tim_dispatch();
    dispatch_events();
}

class TimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env_all_first_calls();
        for (uint32_t code = 0; code <= 20; code++)
            evt_listen_ex(kSbs, code, fired_cb, "env_sbs_oor TEST");
        evt_listen_ex(env_sbs_tim, tim_ev_rebase_time, rebase_cb, "env_sbs_tim TEST_REBASE");
    }
    void SetUp() override
    {
        // Order matters. The fake clock comes first, then events left over are delivered, then a
        // pass lets the timer code take the new time. The lists are cleared last, so that whatever
        // was reported because of another clock or an earlier test does not count.
        tim_test_set_clock(fake_clock);
        env_set_process_role(env_role_application);
        dispatch_events();
        g_now += 10; // a new second, normal advance
        pass();
        g_fired.clear();
        g_rebase.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(tim_timed_count(), 0u);
        EXPECT_EQ(tim_immediate_count(), 0u);
        env_set_process_role(env_role_application);
        tim_test_set_clock(nullptr);
    }
};

TEST_F(TimTest, ZeroSecondTimerFiresAtTheNextDispatchInTheSameSecond)
{
    uint32_t id = 0;
    tim_set_timer(kSbs, 1, "zero", 5, 0, &id);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(tim_immediate_timer_pending(), 1);
    EXPECT_EQ(tim_dispatch(), 1);
    EXPECT_EQ(tim_immediate_timer_pending(), 0);
    EXPECT_TRUE(g_fired.empty()); // queued, not yet dispatched
    dispatch_events();
    EXPECT_EQ(g_fired, std::vector<std::string>{"1:zero"});

    // events pending do not hold a 0-second timer back
    g_fired.clear();
    EXPECT_TRUE(zeb_sts_ok(evt_gen(env_sbs_orr, 0, nullptr, 0)));
    tim_set_timer(kSbs, 2, nullptr, 0, 0, nullptr);
    EXPECT_EQ(tim_dispatch(), 1);
    dispatch_events();
    EXPECT_EQ(g_fired, std::vector<std::string>{"2"});
}

TEST_F(TimTest, OneSecondTimerFiresWhenTheSecondHasChanged)
{
    tim_set_timer(kSbs, 3, "one", 4, 1, nullptr);
    pass();
    EXPECT_TRUE(g_fired.empty());
    g_now += 1;
    pass();
    EXPECT_EQ(g_fired, std::vector<std::string>{"3:one"});
}

TEST_F(TimTest, DueTimersAreQueuedInTheOrderTheyWereSet)
{
    // With T the start, X is due at T+5 and Y at T+2; Z, set at T+1, is due at T+2. The pass at
    // T+6 finds all three, and X must still come first, because the order of setting counts and
    // not the due time.
    tim_set_timer(kSbs, 4, "X", 2, 5, nullptr);
    tim_set_timer(kSbs, 4, "Y", 2, 2, nullptr);
    g_now += 1;
    pass();
    tim_set_timer(kSbs, 4, "Z", 2, 1, nullptr);
    g_now += 5; // all three due in one pass
    pass();
    std::vector<std::string> want = {"4:X", "4:Y", "4:Z"};
    EXPECT_EQ(g_fired, want);

    // many with the same expiry, and one earlier, keep the order of setting
    g_fired.clear();
    want.clear();
    for (int i = 0; i < 300; i++) {
        std::string s = std::to_string(i);
        tim_set_timer(kSbs, 5, s.c_str(), (uint32_t)s.size() + 1, i == 150 ? 1 : 3, nullptr);
        want.push_back("5:" + s);
    }
    g_now += 1;
    pass();
    EXPECT_EQ(g_fired, std::vector<std::string>{"5:150"});
    want.erase(want.begin() + 150);
    g_fired.clear();
    g_now += 2;
    pass();
    EXPECT_EQ(g_fired, want);
}

TEST_F(TimTest, CancelQueuedAndExpiredUndeliveredTimers)
{
    uint32_t a = 0, b = 0, c = 0;
    // One timer for each state a cancel can meet: a still waits for its second, c waits for the
    // next dispatch, and b will have expired with its event not yet delivered.
    tim_set_timer(kSbs, 6, "a", 1, 5, &a);
    tim_set_timer(kSbs, 6, "b", 1, 1, &b);
    tim_set_timer(kSbs, 6, "c", 1, 0, &c);
    EXPECT_EQ(tim_cancel_timer_id(a), 1);
    EXPECT_EQ(tim_cancel_timer_id(c), 1);
    EXPECT_EQ(tim_immediate_timer_pending(), 0);
    g_now += 1;
    tim_dispatch(); // b expires: its event is queued
    EXPECT_EQ(evt_timer_queued(b), 1);
    uint32_t before = tim_get_counters()->tim_timer_cancels;
    EXPECT_EQ(tim_cancel_timer_id(b), 1);
    EXPECT_EQ(tim_get_counters()->tim_timer_cancels, before + 1);
    dispatch_events();
    EXPECT_TRUE(g_fired.empty());

    uint32_t not_before = tim_get_counters()->tim_timer_not_cancels;
    EXPECT_EQ(tim_cancel_timer_id(b), 0);
    EXPECT_EQ(tim_cancel_timer_id(0), 0);
    EXPECT_EQ(tim_get_counters()->tim_timer_not_cancels, not_before + 2);

    // a delivered timer cannot be cancelled any more
    uint32_t d = 0;
    tim_set_timer(kSbs, 6, "d", 1, 0, &d);
    pass();
    EXPECT_EQ(g_fired, std::vector<std::string>{"6:d"});
    EXPECT_EQ(tim_cancel_timer_id(d), 0);
}

TEST_F(TimTest, IdIsStoredBeforeTheDataIsCopied)
{
    struct {
        char tag[4];
        uint32_t id;
    } data = {"id", 0};
    uint32_t sets = tim_get_counters()->tim_timer_sets;
    // The id is written into the very data the timer copies. Were the copy made first, it would
    // carry the old 0. The call returns the count of timers set so far.
    EXPECT_EQ(tim_set_timer(kSbs, 7, &data, sizeof data, 0, &data.id), sets + 1);
    uint32_t id = data.id;
    // Clearing the original shows that the delivered bytes come from the timer's own copy.
    data.id = 0;
    struct probe {
        static void cb(uint32_t, uint32_t, void *p, uint32_t len)
        {
            got().assign(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + len);
        }
        static std::vector<uint8_t> &got()
        {
            static std::vector<uint8_t> v;
            return v;
        }
    };
    evt_listen_ex(kSbs, 7, probe::cb, "env_sbs_oor PROBE");
    pass();
    ASSERT_EQ(probe::got().size(), sizeof data);
    uint32_t carried;
    std::memcpy(&carried, probe::got().data() + 4, 4);
    EXPECT_EQ(carried, id);

    // long data travels in its own buffer
    std::string big(3000, 'q');
    tim_set_timer(kSbs, 7, big.c_str(), (uint32_t)big.size(), 0, nullptr);
    pass();
    EXPECT_EQ(probe::got().size(), 3000u);
}

TEST_F(TimTest, BackwardClockStepKeepsRemainingTime)
{
    // Ten seconds from T. After 3 seconds 7 remain; the hour back is handed to the listener as
    // -3600 and leaves the 7 untouched. Six more seconds make 9 and nothing fires, the next makes
    // 10.
    tim_set_timer(kSbs, 8, "late", 5, 10, nullptr);
    g_now += 3;
    pass();
    uint32_t corr = tim_get_counters()->tim_clock_corr_back;
    g_now -= 3600;
    pass();
    EXPECT_EQ(g_rebase, std::vector<int32_t>{-3600});
    EXPECT_EQ(tim_get_counters()->tim_clock_corr_back, corr + 1);
    EXPECT_EQ(tim_get_counters()->tim_last_skew[0], -3600);
    g_now += 6;
    pass();
    EXPECT_TRUE(g_fired.empty());
    g_now += 1; // 10 seconds of timer time have passed
    pass();
    EXPECT_EQ(g_fired, std::vector<std::string>{"8:late"});
}

TEST_F(TimTest, TimerSetAfterAnUnseenBackwardStepIsNotShifted)
{
    g_now -= 3600; // the dispatch has not seen this yet
    // The due time must follow the stepped clock, 5 seconds after the new g_now. The next pass
    // still reports -3600, and 5 seconds on the timer must have gone off instead of waiting an
    // hour for the old clock to return.
    tim_set_timer(kSbs, 9, "new", 4, 5, nullptr);
    pass();
    EXPECT_EQ(g_rebase, std::vector<int32_t>{-3600});
    g_now += 5;
    pass();
    EXPECT_EQ(g_fired, std::vector<std::string>{"9:new"});
}

// Moves the clock by n seconds in normal steps, a pass after each.
void advance(int64_t n)
{
    // Steps of at most 30 seconds stay clear of what is treated as a change of the clock: 299
    // becomes nine steps of 30 and one of 29.
    while (n > 0) {
        int64_t step = n < 30 ? n : 30;
        g_now += step;
        n -= step;
        pass();
    }
}

TEST_F(TimTest, ForwardStepIsCompensatedOnlyInCommandServerAndAcp)
{
    struct row {
        uint32_t role;
        bool compensated;
    } rows[] = {{env_role_application, false}, {env_role_cli, false}, {env_role_comserv, true},
                {env_role_acp, true}, {env_role_zebd, false}};
    for (const row &r : rows) {
        env_set_process_role(r.role);
        g_fired.clear();
        g_rebase.clear();
        uint32_t uptime = tim_get_uptime();
        tim_set_timer(kSbs, 10, "f", 1, 300, nullptr);
        // A single step of 120 seconds is treated as a change of the clock and not as time passed,
        // so the uptime stands still in each role.
        g_now += 120;
        pass();
        EXPECT_EQ(tim_get_uptime(), uptime) << r.role;
        if (r.compensated) {
            // the timer keeps its 300 seconds
            EXPECT_EQ(g_rebase, std::vector<int32_t>{120}) << r.role;
            advance(299);
        } else {
            // not compensated: it fires 120 s early by the process's own reckoning
            EXPECT_TRUE(g_rebase.empty()) << r.role;
            advance(179);
        }
        EXPECT_TRUE(g_fired.empty()) << r.role;
        advance(1);
        EXPECT_EQ(g_fired, std::vector<std::string>{"10:f"}) << r.role;
    }
}

TEST_F(TimTest, ForwardStepBelowAMinuteCountsAsUptime)
{
    // A role that does compensate, so the missing rebase below is due to the size of the step
    // alone. The 59 seconds are counted as a forward skew and still added to the uptime.
    env_set_process_role(env_role_acp);
    uint32_t uptime = tim_get_uptime();
    uint32_t skews = tim_get_counters()->tim_clock_skew_forw;
    g_now += 59;
    pass();
    EXPECT_TRUE(g_rebase.empty());
    EXPECT_EQ(tim_get_uptime(), uptime + 59);
    EXPECT_EQ(tim_get_counters()->tim_clock_skew_forw, skews + 1);
    EXPECT_EQ(tim_get_cached_time(), g_now);
}

TEST_F(TimTest, TimedTimersWaitForThePassFrequencyWhileEventsArePending)
{
    tim_set_timer(kSbs, 11, "pf", 2, 1, nullptr);
    g_now += 1;
    EXPECT_TRUE(zeb_sts_ok(evt_gen(env_sbs_orr, 1, nullptr, 0))); // keeps an event pending
    // The event is left undelivered on purpose: with something in the queue, four calls return
    // without expiring the due timer.
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(tim_dispatch(), 0) << i;
    EXPECT_EQ(tim_dispatch(), 1); // the fifth call looks at the clock
    dispatch_events();
    EXPECT_EQ(g_fired, std::vector<std::string>{"11:pf"});
}

// ---- time blocks ----------------------------------------------------------

// How long an I/O wait may sleep before a timer is due.
TEST_F(TimTest, NextDueTellsHowLongAWaitMaySleep)
{
    EXPECT_EQ(tim_next_due_ms(), -1) << "no timer: no limit";
    tim_set_timer(kSbs, 9, nullptr, 0, 3, nullptr);
    EXPECT_EQ(tim_next_due_ms(), 1000) << "a replaced clock is looked at once a second";
    tim_set_timer(kSbs, 9, nullptr, 0, 0, nullptr);
    EXPECT_EQ(tim_next_due_ms(), 0) << "a 0-second timer goes at the next dispatch";
    pass();
    EXPECT_EQ(tim_next_due_ms(), 1000);
    g_now += 3;
    EXPECT_EQ(tim_next_due_ms(), 0);
    pass();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"9", "9"}));
    EXPECT_EQ(tim_next_due_ms(), -1);

    // On the real clock: the time until the due second begins.
    tim_test_set_clock(nullptr);
    uint32_t far = 0, near = 0;
    tim_set_timer(kSbs, 9, nullptr, 0, 30, &far);
    tim_set_timer(kSbs, 9, nullptr, 0, 2, &near);
    // The 2-second timer is due when the second after next begins, so less than 2000 ms may be
    // left, depending on how far the current second has run.
    int32_t ms = tim_next_due_ms(); // a second may begin meanwhile
    EXPECT_GE(ms, 1);
    EXPECT_LE(ms, 2000);
    EXPECT_EQ(tim_cancel_timer_id(near), 1);
    ms = tim_next_due_ms();
    EXPECT_GT(ms, 28000);
    EXPECT_LE(ms, 30000);
    EXPECT_EQ(tim_cancel_timer_id(far), 1);
    EXPECT_EQ(tim_next_due_ms(), -1);
}

class TimBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied into a string because setenv may change the storage getenv points to. had_tz_
        // tells an unset TZ from an empty one, so that TearDown puts back the right state.
        const char *tz = std::getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        tim_test_set_clock(nullptr);
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(TimBlockTest, GoldenValuesAndTexts)
{
    // A block counts units of 100 ns from 17 Nov 1858, with the low 16 bits cut to 0. For 1970
    // that is 3506716800 s * 10^7 = 0x007C95674BEB4000, stored as l2 0x007C9567 and l1 0x4BEB0000.
    struct row {
        int64_t secs;
        uint32_t l1, l2;
        const char *text;
    } rows[] = {
        {-TIM_K_EPOCH_OFFSET, 0x00000000u, 0x00000000u, "Wed Nov 17 00:00:00 1858"},
        {0, 0x4BEB0000u, 0x007C9567u, "Thu Jan  1 00:00:00 1970"},
        {1709164800, 0xB3950000u, 0x00B94E2Au, "Thu Feb 29 00:00:00 2024"},
        {1709251199, 0xDD660000u, 0x00B94EF3u, "Thu Feb 29 23:59:59 2024"},
    };
    for (const row &r : rows) {
        tim_timblk_t b;
        tim_secs_to_timblk(r.secs, 0, &b);
        EXPECT_EQ(b.l1, r.l1) << r.secs;
        EXPECT_EQ(b.l2, r.l2) << r.secs;
        // The cut loses up to 6.5 ms, so dropping the fraction could give one second too few; the
        // way back has to round.
        EXPECT_EQ(tim_timblk_secs(&b), r.secs);
        char text[64];
        tim_timblk_to_string(b, text, sizeof text);
        EXPECT_STREQ(text, r.text);
    }
    // the layout is little-endian words, low word first: bytes 0 and 1 are 0
    tim_timblk_t b;
    tim_secs_to_timblk(0, 0, &b);
    const uint8_t want[8] = {0x00, 0x00, 0xEB, 0x4B, 0x67, 0x95, 0x7C, 0x00};
    EXPECT_EQ(std::memcmp(&b, want, 8), 0);
}

TEST_F(TimBlockTest, ConversionsRoundTripExactly)
{
    // The stride is 28516319 seconds, about 330 days and no whole number of minutes, so the
    // samples from 1858 up to 2100 fall at changing times of day.
    for (int64_t s = -TIM_K_EPOCH_OFFSET; s < 4102444800; s += 7919 * 3601) {
        tim_timblk_t b;
        tim_secs_to_timblk(s, 0, &b);
        ASSERT_EQ(tim_timblk_secs(&b), s);
        ASSERT_EQ(b.l1 & 0xFFFFu, 0u);
    }
    // milliseconds: one grain (6.5536 ms) is one unit of bytes 2..7
    struct tm tm = {};
    tm.tm_year = 70;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    tim_timblk_t a, c;
    EXPECT_EQ(tim_make_timblk(&tm, 0.0, &a), 0);
    tim_make_timblk(&tm, 6.5536, &c);
    EXPECT_EQ(tim_timblk_value(&c) - tim_timblk_value(&a), 65536u);
    tim_make_timblk(&tm, 499.0, &c);
    EXPECT_EQ(tim_timblk_secs(&c), 0);
    tim_make_timblk(&tm, 510.0, &c); // 501 ms would fall to 498 ms on the 6.5536-ms grain
    EXPECT_EQ(tim_timblk_secs(&c), 1);
}

TEST_F(TimBlockTest, SecondsFromNowAreClamped)
{
    tim_test_set_clock(fake_clock);
    tim_timblk_t b;
    tim_secs_to_timblk(g_now - 10, 0, &b);
    EXPECT_EQ(tim_timblk_to_secs(b), -10);
    // 100 * 366 * 86400 = 3162240000 exceeds INT32_MAX, so the difference is clamped; the LL keeps
    // the product itself from overflowing an int. Going back to 1858 is about -5.2 billion seconds
    // and clamps at the other end.
    tim_secs_to_timblk(g_now + 100LL * 366 * 86400, 0, &b);
    EXPECT_EQ(tim_timblk_to_secs(b), INT32_MAX);
    tim_secs_to_timblk(-TIM_K_EPOCH_OFFSET, 0, &b);
    EXPECT_EQ(tim_timblk_to_secs(b), INT32_MIN);
    tim_timblk_t now;
    EXPECT_EQ(tim_get_current_time(&now), g_now);
    EXPECT_EQ(tim_timblk_secs(&now), g_now);
}

TEST_F(TimBlockTest, CompareAndCutTexts)
{
    tim_timblk_t a = {0x00010000u, 0}, b = {0x00020000u, 0}, c = {0, 0x01000000u};
    EXPECT_EQ(tim_cmp_timblk(&a, &b), -1);
    EXPECT_EQ(tim_cmp_timblk(&b, &a), 1);
    EXPECT_EQ(tim_cmp_timblk(&a, &a), 0);
    EXPECT_EQ(tim_cmp_timblk(&c, &b), 1); // byte 7 decides first

    tim_timblk_t z;
    tim_secs_to_timblk(0, 0, &z);
    char text[32];
    // Filled so that a missing terminator would show. Size 11 holds 10 characters and the
    // terminator; size 1 holds the terminator alone.
    std::memset(text, 'x', sizeof text);
    tim_timblk_to_string(z, text, 11);
    EXPECT_STREQ(text, "Thu Jan  1");
    tim_timblk_to_string(z, text, 1);
    EXPECT_STREQ(text, "");
}

} // namespace
