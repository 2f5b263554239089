// Start-up once, last calls once, the main-loop wait setting, the main loop
// itself, and the small text helpers.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Test listeners live on pairs that nothing else uses (other test files of
// this program use other codes of the same subsystem).
constexpr uint32_t kSbs = env_sbs_wow;
constexpr uint32_t kStop = 51, kLog = 52, kTimerStop = 53;

// Tests that need the process as it was loaded: the death-test child is a
// fresh run of this program that executes only the statement.
class EnvFreshProcess : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EnvFreshProcess, FirstCallsRunOnce)
{
    EXPECT_EXIT(
        {
            if (env_first_calls_started() || evt_pool_count() != 0)
                _exit(10);
            setenv("ZEB_K_MAIN_WAIT", "7", 1);
            env_all_first_calls();
            if (!env_first_calls_started() || env_get_main_wait() != 7)
                _exit(11);
            if (evt_pool_count() != EVT_K_POOL_FILL) // events' first call ran
                _exit(12);
            // a second call runs nothing again
            setenv("ZEB_K_MAIN_WAIT", "9", 1);
            env_all_first_calls();
            if (env_get_main_wait() != 7)
                _exit(13);
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

size_t env_test_capture(cifshow_dump_sink_t *sink, const char *text)
{
    *static_cast<std::string *>(sink->user) += text;
    return std::strlen(text);
}

// The process's counter record holds the version text and the memory
// manager's counts from the start-up on, and its dump page shows both.
int env_test_counter_record(void)
{
    env_all_first_calls();
    env_node_counters_t *ctr = env_get_node_counters();
    if (reinterpret_cast<void *>(rdm_g_counters) != &ctr->rdm_malloc_os)
        return 10;
    if (ctr->rdm_malloc_all == 0)
        return 11; // what the start-up allocated moved along
    uint32_t before = ctr->rdm_malloc_api;
    void *p = RDM_MALLOC(env_sbs_api, 100);
    if (ctr->rdm_malloc_api != before + 1)
        return 12;
    RDM_FREE(env_sbs_api, p);
    const char *version = env_node_counter_text(ctr->zeb_version_string);
    if (version == nullptr || std::strcmp(version, env_get_version_text()) != 0)
        return 13;
    std::string page;
    cifshow_dump_sink_t sink = {env_test_capture, &page, 1};
    env_show_node_counters(nullptr, &sink);
    char line[256];
    std::snprintf(line, sizeof line, "%35s : %s\n", "zeb_version_string", env_get_version_text());
    if (page.find(line) == std::string::npos)
        return 14;
    std::snprintf(line, sizeof line, "%35s : %u\n", "rdm_malloc_api", (unsigned)ctr->rdm_malloc_api);
    if (page.find(line) == std::string::npos)
        return 15;
    if (page.find("zeb_clu_lck_path") != std::string::npos)
        return 16; // a text field without text is left out like a zero
    return 3;
}

TEST_F(EnvFreshProcess, NodeCountersHoldVersionAndMemoryCounts)
{
    EXPECT_EXIT(_exit(env_test_counter_record()), ::testing::ExitedWithCode(3), "");
}

int g_code_at_exit = 0;
void check_after_exit_handler()
{
    // registered before the first calls, so it runs after the exit handler
    if (env_last_calls_started() && evt_pool_count() == 0)
        _exit(g_code_at_exit);
    _exit(20);
}

TEST_F(EnvFreshProcess, ExitHandlerRunsTheLastCalls)
{
    EXPECT_EXIT(
        {
            g_code_at_exit = 4;
            std::atexit(check_after_exit_handler);
            env_all_first_calls();
            std::exit(0);
        },
        ::testing::ExitedWithCode(4), "");
}

int g_pool_at_exit_ok = 0;
void check_pool_after_exit_handler()
{
    _exit(evt_pool_count() == EVT_K_POOL_FILL ? g_pool_at_exit_ok : 33);
}

TEST_F(EnvFreshProcess, LastCallsRunOnceAndNeverWithoutFirstCalls)
{
    EXPECT_EXIT(
        {
            g_pool_at_exit_ok = 5;
            std::atexit(check_pool_after_exit_handler); // runs after the exit handler
            env_run_last_calls(); // nothing started: nothing to stop
            if (env_last_calls_started())
                _exit(30);
            env_all_first_calls();
            env_run_last_calls();
            if (!env_last_calls_started() || evt_pool_count() != 0)
                _exit(31);
            // restart the events by hand: a second run of the last calls (by
            // the exit handler) would empty the pool again
            if (!zeb_sts_ok(evt_first_call()) || evt_pool_count() != EVT_K_POOL_FILL)
                _exit(32);
            std::exit(0);
        },
        ::testing::ExitedWithCode(5), "");
}

// ---- the main-loop wait --------------------------------------------------

class EnvMainWait : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_all_first_calls(); }
};

TEST_F(EnvMainWait, ReadFromThePlainVariableOnly)
{
    struct row {
        const char *name;
        const char *value;
        int32_t wait;
    } rows[] = {
        {nullptr, nullptr, 500},
        {"ZEB$K_MAIN_WAIT", "7", 500}, // the settings form has no effect
        {"ZEB_K_MAIN_WAIT", "250", 250},
        {"ZEB_K_MAIN_WAIT", "0", 0},
        {"ZEB_K_MAIN_WAIT", "abc", 0}, // no number: the loop polls
        {"ZEB_K_MAIN_WAIT", " 42ms", 42},
        {"ZEB_K_MAIN_WAIT", "99999999999999", INT32_MAX},
    };
    for (const row &r : rows) {
        unsetenv("ZEB_K_MAIN_WAIT");
        unsetenv("ZEB$K_MAIN_WAIT");
        if (r.name != nullptr)
            setenv(r.name, r.value, 1);
        EXPECT_TRUE(zeb_sts_ok(env_first_call()));
        EXPECT_EQ(env_get_main_wait(), r.wait) << (r.value ? r.value : "unset");
    }
    unsetenv("ZEB_K_MAIN_WAIT");
    unsetenv("ZEB$K_MAIN_WAIT");
    EXPECT_TRUE(zeb_sts_ok(env_first_call()));
}

// ---- the main loop --------------------------------------------------------

std::vector<std::string> g_log;

void log_cb(uint32_t, uint32_t code, void *, uint32_t)
{
    g_log.push_back("e" + std::to_string(code - 50));
}

void stop_cb(uint32_t, uint32_t code, void *, uint32_t)
{
    g_log.push_back("e" + std::to_string(code - 50));
    evt_stop_dispatch();
}

class EnvMainLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env_all_first_calls();
        evt_listen_ex(kSbs, kStop, stop_cb, "env_sbs_wow TEST_STOP");
        evt_listen_ex(kSbs, kLog, log_cb, "env_sbs_wow TEST_LOG");
        evt_listen_ex(kSbs, kTimerStop, stop_cb, "env_sbs_wow TEST_TIMER_STOP");
    }
    void SetUp() override
    {
        unsetenv("ZEB_K_MAIN_WAIT");
        EXPECT_TRUE(zeb_sts_ok(env_first_call())); // the default wait of 500 ms
        ASSERT_EQ(env_get_main_wait(), 500);
        while (evt_pending_count() != 0)
            EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
        g_log.clear();
    }
};

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(EnvMainLoop, StopReturnsAndLeavesTheRestForTheNextCall)
{
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbs, kStop, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbs, kLog, nullptr, 0)));
    EXPECT_EQ((uint32_t)env_main_loop(), 0xFFB1009Au);
    EXPECT_EQ(g_log, std::vector<std::string>{"e1"});
    EXPECT_EQ(evt_pending_count(), 1u);

    // the next call dispatches what was left, then a 0-second timer stops it,
    // without ever waiting the 500 ms
    tim_set_timer(kSbs, kTimerStop, nullptr, 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((uint32_t)env_main_loop(), 0xFFB1009Au);
    EXPECT_LT(ms_since(t0), 250.0);
    std::vector<std::string> want = {"e1", "e2", "e3"};
    EXPECT_EQ(g_log, want);
}

TEST_F(EnvMainLoop, EventsLeftQueuedDoNotWaitForTheTimeOut)
{
    // an event of a subsystem without listeners ends the drain of its queue;
    // the one behind it runs at the next pass, which must not wait
    EXPECT_TRUE(zeb_sts_ok(evt_gen(env_sbs_orr, 5, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbs, kStop, nullptr, 0)));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((uint32_t)env_main_loop(), 0xFFB1009Au);
    EXPECT_LT(ms_since(t0), 250.0);
    EXPECT_EQ(g_log, std::vector<std::string>{"e1"});
}

TEST_F(EnvMainLoop, TimedTimerEndsTheLoopAfterItsSecond)
{
    uint32_t id = 0;
    tim_set_timer(kSbs, kTimerStop, nullptr, 0, 1, &id);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((uint32_t)env_main_loop(), 0xFFB1009Au);
    double ms = ms_since(t0);
    EXPECT_GT(ms, 0.0);
    EXPECT_LT(ms, 2600.0); // at most one second plus a wait or two
    EXPECT_EQ(g_log, std::vector<std::string>{"e3"});
}

// ---- small helpers --------------------------------------------------------

TEST(EnvFormatTid, TextAndOverflow)
{
    const uint32_t tid[7] = {1, 2, 3, 0xa, 0xffffffffu, 0, 0x10};
    const std::string want = "1,2,3,a,ffffffff,0,10";
    char buf[128];
    env_format_tid(tid, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), want);
    env_format_tid(tid, buf, want.size() + 1); // exactly fits
    EXPECT_EQ(std::string(buf), want);

    std::memset(buf, 'x', sizeof buf);
    env_format_tid(tid, buf, want.size()); // one short: '<' marks, still terminated
    EXPECT_EQ(std::string(buf), std::string(want.size() - 1, '<'));
    EXPECT_EQ(buf[want.size()], 'x'); // nothing written beyond the buffer
    env_format_tid(tid, buf, 1);
    EXPECT_STREQ(buf, "");

    const uint32_t widest[7] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                0xffffffffu, 0xffffffffu, 0xffffffffu};
    env_format_tid(widest, buf, 63);
    EXPECT_EQ(std::strlen(buf), 62u);
}

TEST(EnvMisc, BannerAndMainArgs)
{
    EXPECT_GT(std::strlen(env_get_banner_text()), 10u);
    char a0[] = "zeb", a1[] = "exit";
    char *argv[] = {a0, a1, nullptr};
    env_set_main_args(2, argv);
    char **got = nullptr;
    EXPECT_EQ(env_get_main_args(&got), 2);
    EXPECT_EQ(got, argv);
}

} // namespace

// ---- record types ---------------------------------------------------------

namespace {

TEST(EnvRecordTypes, RegisteredLayoutsMatchTheStructures)
{
    env_all_first_calls();
    struct row {
        int32_t dtype;
        const char *name;
    } rows[] = {
        {1, "env_sbs_t"}, {2, "env_net_state_t"}, {3, "env_ipc_protocol_t"},
        {4, "env_cluster_type_t"}, {5, "env_fake_problems_t"}, {6, "env_jnl_retain_mode_t"},
        {8, "env_userinfo_t"}, {9, "env_csv_info_t"}, {10, "env_var_hdr_t"}, {11, "env_var_type_t"},
        {361, "evt_stats_t"}, {362, "evt_callback_t"}, {363, "evt_qhdr_type_e"}, {364, "evt_qhdr_t"},
        {2761, "tim_hdr_t"}, {2762, "tim_qhdr_t"}, {2763, "tim_stats_t"}, {2764, "tim_event"},
        {2765, "tim_timblk_t"},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(ddc_dtype_name(r.dtype), r.name);
        EXPECT_EQ(ddc_check_dtype(r.dtype), ZEB_STS_OK) << r.name;
    }
    EXPECT_EQ(ddc_dtype_size(362), (uint32_t)sizeof(evt_callback_t));
    EXPECT_EQ(ddc_enum_value(ddc_dtype_descriptor(1), "env_sbs_zeb", 33), 26);
    EXPECT_EQ(ddc_enum_value(ddc_dtype_descriptor(1), "env_nr_subsystems", 33), 32);
}

} // namespace
