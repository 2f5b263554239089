// Events: registration, the two queues, dispatch order, stop, data copies,
// timer-event cancel and the failure paths.
#include <gtest/gtest.h>

#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Pairs of subsystems that no part of the library listens to.
constexpr uint32_t kSbsA = env_sbs_wow;
constexpr uint32_t kSbsB = env_sbs_wbi;
constexpr uint32_t kSbsNone = env_sbs_orr; // never gets a listener table

std::vector<std::string> g_log;

std::string evt_text(uint32_t sbs, uint32_t code, const void *data, uint32_t len)
{
    std::string s = std::to_string(sbs) + ":" + std::to_string(code);
    if (data != nullptr && len != 0 && len < 64)
        s += ":" + std::string(static_cast<const char *>(data), len);
    return s;
}

void record_cb(uint32_t sbs, uint32_t code, void *data, uint32_t len)
{
    g_log.push_back(evt_text(sbs, code, data, len));
}

class EvtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_all_first_calls(); }
    void SetUp() override
    {
        // leave nothing from an earlier test in the queues
        for (int i = 0; i < 1000 && evt_pending_count() != 0; i++)
            EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
        EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
        g_log.clear();
    }
};

// The handler of K1 generates C on the ordinary queue: ordinary events
// always run before the next kernel event.
void k1_cb(uint32_t sbs, uint32_t code, void *data, uint32_t len)
{
    record_cb(sbs, code, data, len);
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 3, "C", 1)));
}

TEST_F(EvtTest, OrdinaryQueueDrainsBeforeEachKernelEvent)
{
    evt_listen_ex(kSbsA, 1, record_cb, "env_sbs_wow TEST_ORDINARY");
    evt_listen_ex(kSbsA, 3, record_cb, "env_sbs_wow TEST_C");
    evt_listen_ex(kSbsA, 2, k1_cb, "env_sbs_wow TEST_K1");
    evt_listen_ex(kSbsA, 4, record_cb, "env_sbs_wow TEST_K2");
    EXPECT_TRUE(zeb_sts_ok(evt_gen_knl(kSbsA, 2, "K1", 2)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen_knl(kSbsA, 4, "K2", 2)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 1, "A", 1)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 1, "B", 1)));
    EXPECT_EQ(evt_pending_count(), 4u);
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    std::vector<std::string> want = {"29:1:A", "29:1:B", "29:2:K1", "29:3:C", "29:4:K2"};
    EXPECT_EQ(g_log, want);
    EXPECT_EQ(evt_pending_count(), 0u);
    EXPECT_EQ(evt_pool_count(), (uint32_t)EVT_K_POOL_FILL);
}

template <int N>
void nth_cb(uint32_t, uint32_t, void *, uint32_t)
{
    g_log.push_back("cb" + std::to_string(N));
}

constexpr evt_callback_fn_t kTen[] = {nth_cb<0>, nth_cb<1>, nth_cb<2>, nth_cb<3>, nth_cb<4>,
                                      nth_cb<5>, nth_cb<6>, nth_cb<7>, nth_cb<8>, nth_cb<9>};

TEST_F(EvtTest, TenCallbacksPerPairRunInRegistrationOrder)
{
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(evt_listen_ex(kSbsA, 10, kTen[i], "env_sbs_wow TEN"), i);
    // again: same index, nothing added
    EXPECT_EQ(evt_listen_ex(kSbsA, 10, kTen[3], "env_sbs_wow OTHER_NAME"), 3);
    EXPECT_EQ(evt_get_stats()->st_maxcb, 10u);
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 10, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    std::vector<std::string> want;
    for (int i = 0; i < 10; i++)
        want.push_back("cb" + std::to_string(i));
    EXPECT_EQ(g_log, want);
}

constexpr evt_callback_fn_t kSixteen[] = {nth_cb<0>,  nth_cb<1>,  nth_cb<2>,  nth_cb<3>,  nth_cb<4>,  nth_cb<5>,
                                          nth_cb<6>,  nth_cb<7>,  nth_cb<8>,  nth_cb<9>,  nth_cb<10>, nth_cb<11>,
                                          nth_cb<12>, nth_cb<13>, nth_cb<14>, nth_cb<15>};
static_assert(std::size(kSixteen) == EVT_K_MAX_CB_PER_EVENT);

TEST_F(EvtTest, OneCallbackBeyondTheLimitIsAnInternalError)
{
    for (evt_callback_fn_t cb : kSixteen)
        evt_listen_ex(kSbsA, 11, cb, "env_sbs_wow SIXTEEN");
    EXPECT_DEATH(evt_listen_ex(kSbsA, 11, record_cb, "env_sbs_wow SEVENTEEN"),
                 "Increase size of EVT_K_MAX_CB_PER_EVENT to more than 16");
}

TEST_F(EvtTest, BadPairsAreInternalErrors)
{
    EXPECT_DEATH(evt_listen_ex(32, 0, record_cb, "bad"), "event 0 or sbs number 32 too big");
    EXPECT_DEATH(evt_listen_ex(0, 65, record_cb, "bad"), "event 65 or sbs number 0 too big");
    EXPECT_DEATH((void)evt_gen(kSbsA, 65, nullptr, 0), "bad subsystem 29 or event number 65");
    EXPECT_DEATH((void)evt_gen_knl(40, 1, nullptr, 0), "bad subsystem 40 or event number 1");
}

// A listener table registers every row in order: each pair reaches its
// callbacks, a pair listed twice with two callbacks calls both, and a row
// repeated changes nothing.
TEST_F(EvtTest, ListenerTableRegistersEveryRow)
{
    static constexpr evt_listener_t rows[] = {
        {kSbsB, 20, record_cb, "env_sbs_wbi TABLE_20"},
        {kSbsB, 21, record_cb, "env_sbs_wbi TABLE_21"},
        {kSbsB, 21, kTen[0], "env_sbs_wbi TABLE_21_CB0"},
        {kSbsB, 21, record_cb, "env_sbs_wbi TABLE_21_AGAIN"},
    };
    EXPECT_EQ(evt_listen_table(rows, std::size(rows)), ZEB_STS_OK);
    EXPECT_EQ(evt_listen_table(rows, 0), ZEB_STS_OK);
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 20, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 21, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    EXPECT_EQ(g_log, (std::vector<std::string>{"30:20", "30:21", "cb0"}));
}

// A refused row is an internal error, as evt_listen_ex's own.
TEST_F(EvtTest, ListenerTableWithABadRowIsAnInternalError)
{
    static constexpr evt_listener_t rows[] = {
        {kSbsB, 22, record_cb, "env_sbs_wbi TABLE_22"},
        {kSbsB, 65, record_cb, "env_sbs_wbi TABLE_65"},
    };
    EXPECT_DEATH((void)evt_listen_table(rows, std::size(rows)), "event 65 or sbs number 30 too big");
}

void stop_cb(uint32_t sbs, uint32_t code, void *data, uint32_t len)
{
    record_cb(sbs, code, data, len);
    evt_stop_dispatch();
}

TEST_F(EvtTest, StopInsideHandlerLeavesTheRestForTheNextPass)
{
    evt_listen_ex(kSbsA, 20, stop_cb, "env_sbs_wow STOP");
    evt_listen_ex(kSbsA, 20, record_cb, "env_sbs_wow STOP");
    evt_listen_ex(kSbsA, 21, record_cb, "env_sbs_wow AFTER");
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 20, "s", 1)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 21, "o", 1)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen_knl(kSbsA, 21, "k", 1)));
    zeb_status_t sts = evt_dispatch_all();
    EXPECT_EQ((uint32_t)sts, 0xFFB1009Au);
    // the other callback of the same event still ran
    std::vector<std::string> want = {"29:20:s", "29:20:s"};
    EXPECT_EQ(g_log, want);
    EXPECT_EQ(evt_pending_count(), 2u);
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    want.push_back("29:21:o");
    want.push_back("29:21:k");
    EXPECT_EQ(g_log, want);
}

std::vector<uint8_t> g_data;
void data_cb(uint32_t, uint32_t, void *data, uint32_t len)
{
    g_data.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
}

TEST_F(EvtTest, DataIsCopiedInlineUpTo256BytesAndAllocatedAbove)
{
    evt_listen_ex(kSbsB, 30, data_cb, "env_sbs_wbi DATA");
    struct {
        uint32_t len;
        uint32_t allocs;
    } rows[] = {{1, 0}, {256, 0}, {257, 1}, {70000, 1}};
    for (const auto &r : rows) {
        std::vector<uint8_t> in(r.len);
        for (uint32_t i = 0; i < r.len; i++)
            in[i] = (uint8_t)(i * 7 + r.len);
        uint32_t before = evt_get_stats()->st_dallocs;
        EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 30, in.data(), r.len)));
        in.assign(r.len, 0); // the event holds its own copy
        EXPECT_EQ(evt_get_stats()->st_dallocs - before, r.allocs) << r.len;
        g_data.clear();
        EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
        ASSERT_EQ(g_data.size(), r.len);
        for (uint32_t i = 0; i < r.len; i++)
            ASSERT_EQ(g_data[i], (uint8_t)(i * 7 + r.len)) << r.len;
    }
    EXPECT_GE(evt_get_stats()->st_maxevtlen, 70000u);
}

void ptr_cb(uint32_t, uint32_t, void *data, uint32_t len)
{
    g_log.push_back(data == nullptr ? "null:" + std::to_string(len) : "data:" + std::to_string(len));
}

TEST_F(EvtTest, NoDataGivesNullAndHandedOverBufferIsDelivered)
{
    evt_listen_ex(kSbsB, 31, ptr_cb, "env_sbs_wbi PTR");
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 31, nullptr, 12)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 31, "abc", 0)));
    auto *buf = static_cast<char *>(RDM_MALLOC(env_sbs_evt, 600));
    std::memset(buf, 'x', 600);
    EXPECT_TRUE(zeb_sts_ok(evt_gen_nocopy(kSbsB, 31, buf, 600))); // freed after dispatch (the sanitizer build checks)
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    std::vector<std::string> want = {"null:12", "null:0", "data:600"};
    EXPECT_EQ(g_log, want);
}

TEST_F(EvtTest, EventsWithoutListenersAreDropped)
{
    evt_listen_ex(kSbsB, 40, record_cb, "env_sbs_wbi FORTY");
    // a table but no callback for the code: dropped, the drain goes on
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 41, "x", 1)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 40, "a", 1)));
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    EXPECT_EQ(g_log, std::vector<std::string>{"30:40:a"});
    // no table at all: dropped, and the drain of that queue ends for this pass
    g_log.clear();
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsNone, 1, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 40, "b", 1)));
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(evt_pending_count(), 1u);
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    EXPECT_EQ(g_log, std::vector<std::string>{"30:40:b"});
}

TEST_F(EvtTest, QueuedTimerEventCanBeCancelled)
{
    evt_listen_ex(kSbsB, 50, record_cb, "env_sbs_wbi TIMER");
    EXPECT_TRUE(zeb_sts_ok(evt_gen_timer(kSbsB, 50, "t1", 2, 7001)));
    EXPECT_TRUE(zeb_sts_ok(evt_gen_timer(kSbsB, 50, "t2", 2, 7002)));
    EXPECT_EQ(evt_timer_queued(7001), 1);
    EXPECT_EQ(evt_cancel_timer(7001), 1);
    EXPECT_EQ(evt_cancel_timer(7001), 0);
    EXPECT_EQ(evt_cancel_timer(7999), 0);
    EXPECT_EQ(evt_pending_count(), 1u);
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    EXPECT_EQ(g_log, std::vector<std::string>{"30:50:t2"});
    EXPECT_EQ(evt_timer_queued(7002), 0);
    EXPECT_EQ(evt_cancel_timer(7002), 0); // delivered: nothing left to cancel
}

TEST_F(EvtTest, IoDispatchCallsTheOneCallbackAtOnce)
{
    evt_listen_ex(kSbsB, 60, record_cb, "env_sbs_wbi IO");
    char data[] = "io";
    evt_io_dispatch(kSbsB, 60, data, 2);
    EXPECT_EQ(g_log, std::vector<std::string>{"30:60:io"});
    EXPECT_EQ(evt_pending_count(), 0u);
    evt_io_dispatch(kSbsB, 61, data, 2); // nobody listens: dropped
    evt_listen_ex(kSbsB, 62, record_cb, "env_sbs_wbi IO2");
    evt_listen_ex(kSbsB, 62, ptr_cb, "env_sbs_wbi IO2");
    EXPECT_DEATH(evt_io_dispatch(kSbsB, 62, data, 2), "More than one callback 2 from I/O completion");
}

void nested_dispatch_cb(uint32_t, uint32_t, void *, uint32_t)
{
    EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
}

TEST_F(EvtTest, HandlerThatDispatchesIsAnAssertionFailure)
{
    evt_listen_ex(kSbsB, 63, nested_dispatch_cb, "env_sbs_wbi NESTED");
    EXPECT_DEATH(
        {
            EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 63, nullptr, 0)));
            EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
        },
        "entered_evt_dispatch");
}

TEST_F(EvtTest, ManyEventsKeepTheirOrderAndRecycleRecords)
{
    evt_listen_ex(kSbsB, 64, record_cb, "env_sbs_wbi MANY");
    for (int round = 0; round < 3; round++) {
        g_log.clear();
        for (int i = 0; i < 500; i++) {
            std::string s = std::to_string(i);
            if (i % 2)
                EXPECT_TRUE(zeb_sts_ok(evt_gen_knl(kSbsB, 64, s.data(), (uint32_t)s.size())));
            else
                EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 64, s.data(), (uint32_t)s.size())));
        }
        EXPECT_EQ(evt_pending_count(), 500u);
        EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
        ASSERT_EQ(g_log.size(), 500u);
        // every ordinary (even) event first, in order, then the kernel ones
        for (int i = 0; i < 250; i++) {
            EXPECT_EQ(g_log[i], "30:64:" + std::to_string(2 * i));
            EXPECT_EQ(g_log[250 + i], "30:64:" + std::to_string(2 * i + 1));
        }
        EXPECT_EQ(evt_pool_count(), (uint32_t)EVT_K_POOL_FILL);
    }
    EXPECT_GE(evt_get_stats()->st_maxdepth, 250u);
}

} // namespace

namespace {

// Empty passes until every window that saw a burst has ended.
void idle_passes()
{
    for (int i = 0; i < 2 * EVT_K_SPARE_WINDOW; i++)
        EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
}

uint32_t g_seen;
void count_cb(uint32_t, uint32_t, void *, uint32_t)
{
    g_seen++;
}

void burst(uint32_t n, uint32_t code)
{
    for (uint32_t i = 0; i < n; i++)
        ASSERT_TRUE(zeb_sts_ok(evt_gen(kSbsB, code, &i, sizeof i)));
    g_seen = 0;
    ASSERT_TRUE(zeb_sts_ok(evt_dispatch_all()));
    ASSERT_EQ(g_seen, n);
}

TEST_F(EvtTest, BurstRecordsAreKeptUpToTheRecentPeakAndGivenBackWhenIdle)
{
    evt_listen_ex(kSbsB, 50, count_cb, "env_sbs_wbi BURST");
    idle_passes();
    ASSERT_EQ(evt_spare_count(), 0u);

    burst(600, 50);
    uint32_t kept = evt_spare_count();
    EXPECT_GE(kept, 600u - EVT_K_POOL_FILL - 2);
    EXPECT_LE(kept, 600u);
    EXPECT_EQ(evt_pool_count(), (uint32_t)EVT_K_POOL_FILL);
    // the same burst again comes without the memory manager
    uint32_t calls = evt_get_stats()->st_rdm_calls;
    burst(600, 50);
    EXPECT_EQ(evt_get_stats()->st_rdm_calls, calls);
    EXPECT_EQ(evt_spare_count(), kept);

    // a smaller burst after a quiet window keeps no more than it needs
    idle_passes();
    EXPECT_EQ(evt_spare_count(), 0u);
    burst(100, 50);
    EXPECT_LE(evt_spare_count(), 100u);
    idle_passes();
    EXPECT_EQ(evt_spare_count(), 0u);

    // never more than the limit, however large the burst
    burst(EVT_K_SPARE_MAX + 700, 50);
    EXPECT_EQ(evt_spare_count(), (uint32_t)EVT_K_SPARE_MAX);
    idle_passes();
    EXPECT_EQ(evt_spare_count(), 0u);
    EXPECT_EQ(evt_pool_count(), (uint32_t)EVT_K_POOL_FILL);
}

std::vector<std::string> g_bodies;
void body_cb(uint32_t, uint32_t, void *data, uint32_t len)
{
    g_bodies.emplace_back(static_cast<const char *>(data), len);
}

// Data buffers are reused: a shorter event in a buffer that carried a
// longer one delivers its own bytes only, and the cache empties when idle.
TEST_F(EvtTest, ReusedDataBuffersCarryOnlyTheirOwnEvent)
{
    evt_listen_ex(kSbsB, 51, body_cb, "env_sbs_wbi BODY");
    idle_passes();
    ASSERT_EQ(evt_data_cache_count(), 0u);
    struct row_t {
        uint32_t len;
        char fill;
        bool handed_over; // evt_data_buffer + evt_gen_buffer, else evt_gen
    } rows[] = {{1000, 'A', false}, {600, 'B', false}, {1000, 'C', true}, {513, 'D', true},
                {2048, 'E', true},  {300, 'F', false}, {2049, 'G', true}, {70000, 'H', false}};
    for (int round = 0; round < 2; round++) {
        uint32_t calls = evt_get_stats()->st_rdm_calls;
        g_bodies.clear();
        for (const row_t &r : rows) {
            if (r.handed_over) {
                auto *buf = static_cast<char *>(evt_data_buffer(r.len));
                std::memset(buf, r.fill, r.len);
                ASSERT_TRUE(zeb_sts_ok(evt_gen_buffer(kSbsB, 51, buf, r.len)));
            } else {
                std::string in(r.len, r.fill);
                ASSERT_TRUE(zeb_sts_ok(evt_gen(kSbsB, 51, in.data(), r.len)));
            }
            ASSERT_TRUE(zeb_sts_ok(evt_dispatch_all())); // one at a time: each reuses the last
        }
        ASSERT_EQ(g_bodies.size(), std::size(rows));
        for (size_t i = 0; i < std::size(rows); i++)
            EXPECT_EQ(g_bodies[i], std::string(rows[i].len, rows[i].fill)) << i;
        if (round == 1) { // only the sizes above the cached ones went to the memory manager
            EXPECT_EQ(evt_get_stats()->st_rdm_calls - calls, 4u);
        }
    }
    EXPECT_GT(evt_data_cache_count(), 0u);
    idle_passes();
    EXPECT_EQ(evt_data_cache_count(), 0u);
}

// An end-of-pass function, inert unless a test switches it on: it logs
// "end" and generates event 30 of kSbsA while its budget lasts.
bool g_pe_on;
int g_pe_budget;
void pass_end_fn()
{
    if (!g_pe_on)
        return;
    g_log.push_back("end");
    if (g_pe_budget > 0) {
        g_pe_budget--;
        EXPECT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 30, "g", 1)));
    }
}

template <int N>
void pass_end_nth()
{
}

TEST_F(EvtTest, EndOfPassFunctionsRunWhenTheQueuesAreEmptyAndTheirEventsInTheSamePass)
{
    evt_listen_ex(kSbsA, 30, record_cb, "env_sbs_wow PASS_END");
    evt_listen_ex(kSbsA, 31, stop_cb, "env_sbs_wow PASS_END_STOP");
    evt_at_pass_end(pass_end_fn);
    evt_at_pass_end(pass_end_fn); // again: still one call per round
    g_pe_on = true;

    // After both queues, once; what it generates runs in the same pass,
    // and the function runs once more after it.
    g_pe_budget = 1;
    ASSERT_TRUE(zeb_sts_ok(evt_gen_knl(kSbsA, 30, "k", 1)));
    ASSERT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 30, "a", 1)));
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"29:30:a", "29:30:k", "end", "29:30:g", "end"}));
    EXPECT_EQ(evt_pending_count(), 0u);

    // A pass with nothing queued still runs it once.
    g_log.clear();
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    EXPECT_EQ(g_log, std::vector<std::string>{"end"});

    // One that always generates cannot hold the pass: it ends after the
    // bounded rounds, with the last event left for the next pass.
    g_log.clear();
    g_pe_budget = 1000;
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "end"), EVT_K_PASS_END_ROUNDS);
    EXPECT_EQ(evt_pending_count(), 1u);

    // A stop: the function still runs, but its event waits for the next pass.
    g_pe_budget = 0;
    ASSERT_TRUE(zeb_sts_ok(evt_dispatch_all())); // the event left above
    g_log.clear();
    g_pe_budget = 1;
    ASSERT_TRUE(zeb_sts_ok(evt_gen(kSbsA, 31, "s", 1)));
    EXPECT_EQ((uint32_t)evt_dispatch_all(), 0xFFB1009Au);
    EXPECT_EQ(g_log, (std::vector<std::string>{"29:31:s", "end"}));
    EXPECT_EQ(evt_pending_count(), 1u);
    EXPECT_EQ(evt_dispatch_all(), ZEB_STS_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"29:31:s", "end", "29:30:g", "end"}));
    g_pe_on = false;

    EXPECT_DEATH(
        {
            evt_at_pass_end(pass_end_nth<0>);
            evt_at_pass_end(pass_end_nth<1>);
            evt_at_pass_end(pass_end_nth<2>);
            evt_at_pass_end(pass_end_nth<3>);
        },
        "too many end-of-pass functions");
}

} // namespace
