// A client of the shared library: start-up, events, timers and time blocks
// through the exported entry points only (this program is linked against
// zebdll, whose version script hides everything else).
#include <gtest/gtest.h>

// The public header together with every internal header that declares an
// export: a declaration that differs from the public one does not compile.
#include "zeb/zeb.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_n2id.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSbs = env_sbs_wow;

std::vector<std::string> g_seen;

void on_event(uint32_t sbs, uint32_t code, void *data, uint32_t len)
{
    g_seen.push_back(std::to_string(sbs) + ":" + std::to_string(code) + ":" +
                     std::string(static_cast<const char *>(data), len));
    evt_stop_dispatch();
}

class DllEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env_all_first_calls();
        env_all_first_calls(); // a second call returns at once
    }
    // The events of an earlier run (--gtest_repeat) are not this one's.
    void SetUp() override { g_seen.clear(); }
};

TEST_F(DllEntry, TimerEventEndsTheMainLoop)
{
    EXPECT_EQ(evt_listen_ex(kSbs, 5, on_event, "env_sbs_wow DLL_TEST"), 0);
    EXPECT_EQ(evt_listen_ex(kSbs, 5, on_event, "env_sbs_wow DLL_TEST"), 0);
    uint32_t id = 0;
    EXPECT_GE(tim_set_timer(kSbs, 5, "hello", 5, 0, &id), 1u);
    EXPECT_NE(id, 0u);
    zeb_status_t sts = env_main_loop();
    EXPECT_EQ((uint32_t)sts, 0xFFB1009Au);
    EXPECT_EQ(g_seen, std::vector<std::string>{"29:5:hello"});
}

TEST_F(DllEntry, CancelTimer)
{
    uint32_t id = 0;
    tim_set_timer(kSbs, 6, nullptr, 0, 30, &id);
    EXPECT_EQ(tim_cancel_timer_id(id), 1);
    EXPECT_EQ(tim_cancel_timer_id(id), 0);
    EXPECT_EQ(tim_cancel_timer_id(0), 0);
}

TEST_F(DllEntry, CurrentTimeAsBlockAndText)
{
    tim_timblk_t now;
    int64_t secs = tim_get_current_time(&now);
    int64_t t = (int64_t)std::time(nullptr);
    EXPECT_LE(t - secs, 2);
    EXPECT_EQ(now.l1 & 0xFFFFu, 0u);
    int32_t d = tim_timblk_to_secs(now);
    EXPECT_LE(d, 0);
    EXPECT_GE(d, -2);
    char text[64];
    tim_timblk_to_string(now, text, sizeof text);
    EXPECT_EQ(std::strlen(text), 24u); // "Sun Dec 13 14:41:34 2026"
    EXPECT_EQ(text[3], ' ');
}

} // namespace
