// Emergency memory reserve: sizing from "resmemsize", block-by-block release
// when the memory manager's allocations fail, emergency mode and its
// operator messages, the 90-second refill on a fake clock, and the fatal
// ends.
//
// The reserve exists once per process and only in the ACP, so every case
// runs in a child process (a fork of this one) that takes the ACP role, a
// node root of its own (for the node parameter store) and a fake clock.
// Checks inside a child report on stderr and make it exit non-zero.
#include <gtest/gtest.h>

#include "tests/common/child_check.h"

#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/rdm_emgy.h"
#include "runtime/rdm_index.h"
#include "runtime/rdm_int.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int64_t g_now = 1800000000;
int64_t fake_clock()
{
    return g_now;
}

// One timer pass as the main loop makes it.
void pass()
{
    tim_dispatch();
    for (int i = 0; i < 100 && evt_pending_count() != 0; i++)
        EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
}

// Lets secs seconds go by in steps the clock watch takes as normal time.
void advance(int64_t secs)
{
    while (secs > 0) {
        int64_t step = secs < 10 ? secs : 10;
        g_now += step;
        secs -= step;
        pass();
    }
}

rdm_reserve_info_t info()
{
    rdm_reserve_info_t i;
    rdm_reserve_get_info(&i);
    return i;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The operator log of a child goes to the event-log sink: collected here.
std::string g_oplog;
void oplog_sink(uint32_t, const char *text)
{
    g_oplog += text;
    g_oplog += '\n';
}
struct oplog_t {
    oplog_t() { g_oplog.clear(); }
    std::string take()
    {
        std::string s;
        s.swap(g_oplog);
        return s;
    }
};

class RdmEmgy : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        char tmpl[] = "/tmp/zeb_rdmemgy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // In the child: this node's root, events and timers on the fake clock,
    // the ACP role, and the parameter (NULL: absent).  The memory manager
    // keeps the settings this program started it with (mode 0, no audit),
    // so the blocks the child inherited stay valid.
    void become_acp(const char *resmemsize)
    {
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        knl_file_test_reset(nullptr);
        env_prm_detach_space(); // whatever this program attached belongs to another root
        env_all_first_calls();
        rdm_first_call();
        // Move to the fake clock while the clock watch still takes the jump
        // as it does outside the ACP.
        tim_test_set_clock(fake_clock);
        g_now += 100;
        pass();
        env_set_process_role(env_role_acp);
        env_prm_detach_space(); // attached again below as the ACP attaches it
        err_test_set_event_sink(oplog_sink);
        CHILD_CHECK(zeb_sts_ok(err_set_log_files(1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr)));
        if (resmemsize != nullptr)
            CHILD_CHECK(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "resmemsize", resmemsize)));
        else
            CHILD_CHECK(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_group, "resmemsize")));
    }
};

#define IN_ACP(resmemsize, ...)                                                                \
    EXPECT_EXIT(                                                                               \
        {                                                                                      \
            become_acp(resmemsize);                                                            \
            __VA_ARGS__;                                                                       \
            std::fflush(stdout);                                                               \
            std::_Exit(0);                                                                     \
        },                                                                                     \
        ::testing::ExitedWithCode(0), "")

TEST_F(RdmEmgy, ReserveSizeComesFromTheNodeParameter)
{
    struct row_t {
        const char *value; // NULL: absent
        uint32_t blocks;
        const char *logged; // the corrupt-value message, or NULL
    } rows[] = {
        {"10", 80, nullptr},
        {"1", 8, nullptr},
        {"500", 4000, nullptr},
        {"0", 80, "The value 0 has been reset to 10."},
        {nullptr, 80, "The value 0 has been reset to 10."},
        {"501", 80, "The value 501 has been reset to 10."},
        {"junk", 80, "The value 0 has been reset to 10."},
        {"99999999999", 80, "The value 4294967295 has been reset to 10."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(absent)");
        IN_ACP(r.value, {
            oplog_t log;
            CHILD_CHECK(rdm_in_emergency_mode() == 0);
            const double before = rdm_heap_usage_mb();
            rdm_reserve_startup();
            const std::string out = log.take();
            const rdm_reserve_info_t i = info();
            CHILD_CHECK(i.blocks == r.blocks && i.capacity == r.blocks);
            CHILD_CHECK(i.block_kb == 128 && i.current_kb == r.blocks * 128 && i.target_kb == r.blocks * 128);
            CHILD_CHECK(i.state == rdm_mem_sufficient && i.timer_id == 0);
            CHILD_CHECK(rdm_in_emergency_mode() == 0);
            CHILD_CHECK(rdm_reserve_mb() == r.blocks / 8.0);
            // The reserve counts in the ACP's heap total.
            CHILD_CHECK(rdm_heap_usage_mb() - before > r.blocks / 8.0 - 0.01);
            CHILD_CHECK(count(out, "RESERVECORRUPT") == (r.logged != nullptr ? 1u : 0u));
            CHILD_CHECK(r.logged == nullptr || out.find(r.logged) != std::string::npos);
            CHILD_CHECK(count(out, "ACPLOWMEMORY") == 0 && count(out, "ACPSUFMEMORY") == 0);
        });
    }
}

// An exhausted heap in the ACP: each failed allocation of the manager gives
// back one block; the first one switches to emergency mode with the
// reserve that is left; a check 90 seconds later refills and switches back.
TEST_F(RdmEmgy, ExhaustedAllocationsReleaseBlocksOneByOne)
{
    IN_ACP("1", {
        oplog_t log;
        rdm_reserve_startup();
        CHILD_CHECK(info().blocks == 8);
        (void)log.take();

        rdm_trim_all_freelists(); // every allocation below needs the system
        rdm_test_fail_allocs(1);
        void *p = rdm_malloc_noaudit(env_sbs_crm, 100);
        CHILD_CHECK(p != nullptr);
        rdm_reserve_info_t i = info();
        CHILD_CHECK(i.blocks == 7 && i.current_kb == 7 * 128);
        CHILD_CHECK(i.state == rdm_mem_emergency && i.timer_id != 0);
        CHILD_CHECK(rdm_in_emergency_mode() == 1);
        std::string out = log.take();
        CHILD_CHECK(count(out, "ACPLOWMEMORY") == 1);
        // What is left (7 x 128 KB), not the target of 1 MB.
        CHILD_CHECK(out.find("has fallen to 0.88 MB (total ") != std::string::npos);
        CHILD_CHECK(out.find("MB allocated). New and uncommitted transactions are subject to rejection") !=
                    std::string::npos);
        const uint32_t first_timer = i.timer_id;

        // Another one: one more block, the timer re-armed, no new message.
        advance(30);
        rdm_trim_all_freelists();
        rdm_test_fail_allocs(1);
        void *q = rdm_malloc_noaudit(env_sbs_crm, 200);
        CHILD_CHECK(q != nullptr);
        i = info();
        CHILD_CHECK(i.blocks == 6 && i.state == rdm_mem_emergency);
        CHILD_CHECK(i.timer_id != 0 && i.timer_id != first_timer);
        CHILD_CHECK(tim_timed_count() == 1);
        out = log.take();
        CHILD_CHECK(count(out, "ACPLOWMEMORY") == 0 && count(out, "ACPSUFMEMORY") == 0);

        // The re-armed timer runs a full 90 seconds from the second failure.
        advance(89);
        CHILD_CHECK(info().blocks == 6 && rdm_in_emergency_mode() == 1);
        advance(1);
        i = info();
        CHILD_CHECK(i.blocks == 8 && i.current_kb == 1024);
        CHILD_CHECK(i.state == rdm_mem_sufficient && i.timer_id == 0);
        CHILD_CHECK(rdm_in_emergency_mode() == 0);
        out = log.take();
        CHILD_CHECK(count(out, "ACPSUFMEMORY") == 1);
        CHILD_CHECK(out.find("Transactions and broadcasts being processed according to ZEB's original policies") !=
                        std::string::npos ||
                    out.find("transactions and broadcasts being processed according to ZEB's original policies") !=
                        std::string::npos);
        // The checks have stopped.
        advance(200);
        CHILD_CHECK(tim_timed_count() == 0);
        CHILD_CHECK(log.take().empty());
        rdm_free_noaudit(env_sbs_crm, p);
        rdm_free_noaudit(env_sbs_crm, q);
    });
}

// Arming the check timer allocates too; when that allocation also fails,
// it takes a second block from inside the first state change, and there is
// still one timer and one message.
TEST_F(RdmEmgy, FailureWhileEnteringEmergencyModeTakesAnotherBlock)
{
    IN_ACP("1", {
        oplog_t log;
        rdm_reserve_startup();
        (void)log.take();
        rdm_trim_all_freelists();
        rdm_test_fail_allocs(2);
        void *p = rdm_malloc_noaudit(env_sbs_crm, 100);
        CHILD_CHECK(p != nullptr);
        rdm_reserve_info_t i = info();
        CHILD_CHECK(i.blocks == 6 && i.state == rdm_mem_emergency && i.timer_id != 0);
        CHILD_CHECK(tim_timed_count() == 1);
        std::string out = log.take();
        CHILD_CHECK(count(out, "ACPLOWMEMORY") == 1);
        CHILD_CHECK(out.find("has fallen to 0.75 MB") != std::string::npos);
        rdm_free_noaudit(env_sbs_crm, p);
    });
}

// A heap that holds only part of the reserve at start-up: emergency mode
// from the start, a check every 90 seconds while the heap stays short, and
// a return to normal once the reserve is whole.
TEST_F(RdmEmgy, PartialReserveAtStartupRetriesEveryNinetySeconds)
{
    IN_ACP("1", {
        oplog_t log;
        rdm_reserve_test_limit_blocks(4);
        rdm_reserve_startup();
        rdm_reserve_info_t i = info();
        CHILD_CHECK(i.blocks == 4 && i.capacity == 8 && i.state == rdm_mem_emergency && i.timer_id != 0);
        CHILD_CHECK(rdm_in_emergency_mode() == 1);
        std::string out = log.take();
        CHILD_CHECK(count(out, "ACPLOWMEMORY") == 1 && out.find("has fallen to 0.50 MB") != std::string::npos);

        // Still short: the check re-arms itself without a new message.
        rdm_reserve_test_limit_blocks(2);
        advance(90);
        i = info();
        CHILD_CHECK(i.blocks == 6 && i.state == rdm_mem_emergency && i.timer_id != 0);
        CHILD_CHECK(tim_timed_count() == 1);
        CHILD_CHECK(log.take().empty());

        rdm_reserve_test_limit_blocks(-1);
        advance(89);
        CHILD_CHECK(info().blocks == 6);
        advance(1);
        i = info();
        CHILD_CHECK(i.blocks == 8 && i.state == rdm_mem_sufficient && i.timer_id == 0);
        out = log.take();
        CHILD_CHECK(count(out, "ACPSUFMEMORY") == 1 && count(out, "ACPLOWMEMORY") == 0);
        advance(200);
        CHILD_CHECK(tim_timed_count() == 0 && log.take().empty());
    });
}

// A failed block allocation first empties the manager's free lists and
// tries again (the refill gives up only when they held nothing, as in the
// partial start-up above).
TEST_F(RdmEmgy, RefillTrimsTheFreeListsBeforeGivingUp)
{
    IN_ACP("1", {
        oplog_t log;
        rdm_reserve_test_limit_blocks(7);
        rdm_reserve_startup();
        CHILD_CHECK(info().blocks == 7 && rdm_in_emergency_mode() == 1);
        rdm_reserve_test_limit_blocks(-1);

        // Something on a free list: the failure is cured by trimming.
        rdm_trim_all_freelists();
        void *p = rdm_malloc_noaudit(env_sbs_utl, 3000);
        rdm_free_noaudit(env_sbs_utl, p);
        const uint32_t cls = (uint32_t)((3000 + sizeof(rdm_fl_hdr_t) + (rdm_g_audit ? sizeof(rdm_audit_t) : 0) - 1) /
                                        small_blocks_freelist.granularity);
        CHILD_CHECK(small_blocks_freelist.free_count[cls] == 1);
        rdm_reserve_test_fail_blocks(1);
        advance(90);
        CHILD_CHECK(small_blocks_freelist.free_count[cls] == 0);
        CHILD_CHECK(info().blocks == 8 && rdm_in_emergency_mode() == 0);
    });
}

TEST_F(RdmEmgy, EmergencyModeIsOnlyTheAcps)
{
    IN_ACP("1", {
        CHILD_CHECK(rdm_in_emergency_mode() == 0); // before start-up
        rdm_reserve_test_limit_blocks(3);
        rdm_reserve_startup();
        CHILD_CHECK(rdm_in_emergency_mode() == 1);
        for (uint32_t role : {env_role_application, env_role_cli, env_role_comserv, env_role_zebd}) {
            env_set_process_role(role);
            CHILD_CHECK(rdm_in_emergency_mode() == 0);
            CHILD_CHECK(rdm_heap_usage_mb() == rdm_heap_usage_approx_mb());
        }
        env_set_process_role(env_role_acp);
        CHILD_CHECK(rdm_in_emergency_mode() == 1);
        CHILD_CHECK(rdm_reserve_mb() == 3 * 0.125);
    });
}

TEST_F(RdmEmgy, FatalEnds)
{
    // Not one block at start-up.
    EXPECT_DEATH(
        {
            become_acp("1");
            rdm_reserve_test_limit_blocks(0);
            rdm_reserve_startup();
        },
        "Cannot allocate enough memory\\. Please increase available memory to the ACP");
    // The reserve used up block by block, then the manager gives up.
    EXPECT_DEATH(
        {
            become_acp("1");
            rdm_reserve_startup();
            rdm_trim_all_freelists();
            rdm_test_fail_allocs(1000);
            rdm_malloc_noaudit(env_sbs_crm, 100);
        },
        "The ZEBACP used up available heap memory and could not allocate [0-9]+ bytes\\. "
        "Approximate heap usage total is [0-9.]+ megabytes\\.");
}

} // namespace
