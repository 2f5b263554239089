// The throttle of operator-log lines that peers can cause, on a clock the
// test sets: a few lines of a kind per window, the rest counted and
// reported by the first line of a later window.
#include <gtest/gtest.h>

#include "knl/knl.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_window_ms = (uint64_t)KNL_LOG_THROTTLE_WINDOW_SECS * 1000u;
constexpr uint32_t k_first = KNL_LOG_THROTTLE_FIRST;

// count causes at at_ms, each expected to return expect.
struct throttle_step_t {
    uint64_t at_ms;
    uint32_t count;
    uint32_t expect;
};

struct throttle_case_t {
    const char *name;
    knl_log_throttle_t start;
    std::vector<throttle_step_t> steps;
};

void PrintTo(const throttle_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class KnlThrottle : public ::testing::TestWithParam<throttle_case_t> {};

TEST_P(KnlThrottle, WritesTheFirstLinesOfAWindowAndReportsTheRestInTheNext)
{
    const throttle_case_t &c = GetParam();
    knl_log_throttle_t t = c.start;
    for (size_t s = 0; s < c.steps.size(); s++)
        for (uint32_t i = 0; i < c.steps[s].count; i++)
            ASSERT_EQ(knl_log_throttle_at(&t, c.steps[s].at_ms), c.steps[s].expect)
                << "step " << s << ", cause " << i << " at " << c.steps[s].at_ms << " ms";
}

// A window opened at 5000 ms lasts until 5000 + k_window_ms - 1.
constexpr uint64_t w0 = 5000;
constexpr uint64_t w1 = w0 + k_window_ms;

INSTANTIATE_TEST_SUITE_P(
    Cases, KnlThrottle,
    ::testing::Values(
        throttle_case_t{"first lines pass, the rest of the window is passed over",
                        {},
                        {{w0, k_first, 1}, {w0 + 1, 1000, 0}, {w1 - 1, 1, 0}}},
        throttle_case_t{"the next window's first line stands for those passed over",
                        {},
                        {{w0, k_first, 1}, {w0 + 10, 7, 0}, {w1, 1, 8}, {w1 + 1, k_first - 1, 1}, {w1 + 2, 3, 0},
                         {w1 + k_window_ms, 1, 4}}},
        throttle_case_t{"a window without suppressed lines starts the next one fresh",
                        {},
                        {{w0, 3, 1}, {w1, k_first, 1}, {w1 + 5, 1, 0}}},
        throttle_case_t{"a quiet hour between: the count waits for the next line",
                        {},
                        {{w0, k_first, 1}, {w0, 2, 0}, {w0 + 3600u * 1000u, 1, 3}}},
        throttle_case_t{"the window is measured from its first line, not the last",
                        {},
                        {{w0, 1, 1}, {w1 - 1, k_first - 1, 1}, {w1 - 1, 1, 0}, {w1, 1, 2}}},
        throttle_case_t{"a time before the window's start opens a new window",
                        {},
                        {{w0, k_first, 1}, {w0, 1, 0}, {w0 - 1, 1, 2}, {w0 - 1, k_first - 1, 1}}},
        throttle_case_t{"a record of zeros at time 0 still writes its first lines",
                        {},
                        {{0, k_first, 1}, {1, 1, 0}, {k_window_ms, 1, 2}}},
        // The count a line reports never wraps: at its limit the cause is
        // written at once, standing for every one before it.
        throttle_case_t{"the suppressed count at its limit is written, not wrapped",
                        {w0, k_first, UINT32_MAX - 2},
                        {{w0 + 1, 1, 0}, {w0 + 2, 1, UINT32_MAX}, {w0 + 3, 2, 0}, {w1, 1, 3}}}));

TEST(KnlThrottleNote, SaysHowManyWerePassedOverAndFitsTheCallersBuffer)
{
    struct row_t {
        uint32_t stands_for;
        const char *note;
    };
    const row_t rows[] = {
        {0, ""},
        {1, ""},
        {2, " (1 more such line suppressed in a 60 s window)"},
        {1025, " (1024 more such lines suppressed in a 60 s window)"},
        {UINT32_MAX, " (4294967294 more such lines suppressed in a 60 s window)"},
    };
    for (const row_t &r : rows) {
        char note[64]; // the size every caller uses
        std::memset(note, 'x', sizeof note);
        EXPECT_STREQ(knl_log_throttle_note(r.stands_for, note, sizeof note), r.note) << r.stands_for;
    }
    char none[1] = {'x'};
    EXPECT_EQ(knl_log_throttle_note(5, none, 0), none);
    EXPECT_EQ(none[0], 'x');
}

// The real clock: a burst far beyond the first lines writes only them.
TEST(KnlThrottleClock, ABurstOnTheMonotonicClockWritesOnlyTheFirstLines)
{
    knl_log_throttle_t t{};
    uint32_t written = 0;
    for (int i = 0; i < 100000; i++)
        written += knl_log_throttle(&t) != 0 ? 1u : 0u;
    EXPECT_EQ(written, k_first);
    EXPECT_EQ(t.suppressed, 100000u - k_first);
}

} // namespace
