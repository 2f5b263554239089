// Memory manager: size classes, counters, trimming, the native modes with
// their checks, audit records, the out-of-memory path, the heap usage table,
// trace queues and the compression hooks.
//
// The mode and the audit flag are fixed for the life of a process, so every
// case that needs other settings runs in a child process that sets them and
// starts the manager afresh (rdm_test_reinit).  Checks inside a child report
// on stderr and make the child exit non-zero.
#include <gtest/gtest.h>

#include "tests/common/child_check.h"

#include "runtime/env.h"
#include "runtime/rdm.h"
#include "runtime/rdm_int.h"
#include "zeb/zeb_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// One environment setting for a child process. The name is the bare part, such as FREE_LIST_MIN;
// fresh_manager puts the ZEB_ prefix in front of it.
struct setting_t {
    const char *name;
    const char *value;
};

// Sets ZEB_<name> for each setting (clearing the ZEB$ form), the role, and
// starts the manager again.
void fresh_manager(std::initializer_list<setting_t> settings, uint32_t role = env_role_application)
{
    // The child inherits the environment of the test program, so each known setting is cleared
    // first. A case then sees just what it asked for, whatever the shell that started the tests
    // had exported. A setting added to the manager belongs in this list too.
    for (const char *n : {"AUDIT_MEMORY", "USE_NATIVE_MALLOC", "FREE_LIST_MAX_BYTES", "FREE_LIST_MIN",
                          "FREE_LIST_MIN_PERCENT"}) {
        std::string a = std::string("ZEB_") + n, b = std::string("ZEB$") + n;
        unsetenv(a.c_str());
        unsetenv(b.c_str());
    }
    for (const auto &s : settings)
        setenv((std::string("ZEB_") + s.name).c_str(), s.value, 1);
    // The role and the environment must be in place before the restart, because rdm_test_reinit is
    // where the manager settles its mode and its audit flag from them.
    env_set_process_role(role);
    rdm_test_reinit();
}

// Runs body in a child with a fresh manager; the child exits 0 when all its
// checks held.
#define IN_CHILD(settings_and_role, ...)                                                       \
    EXPECT_EXIT(                                                                               \
        {                                                                                      \
            fresh_manager settings_and_role;                                                   \
            __VA_ARGS__;                                                                       \
            std::fflush(stdout);                                                               \
            std::_Exit(0);                                                                     \
        },                                                                                     \
        ::testing::ExitedWithCode(0), "")

// Lead of a free-list block when auditing is off. The child cases that run as an application use
// it; lead() adds the audit record where the process keeps one.
constexpr size_t hdr0 = sizeof(rdm_fl_hdr_t);

// Block start to data in this process (the test program runs as an
// application, which does not audit, unless another test changed that
// before the manager's first call).
size_t lead()
{
    // The first call decides rdm_g_audit, so it has to come before the flag is read. Otherwise the
    // first test to ask could compute a lead without the audit record.
    rdm_first_call();
    return sizeof(rdm_fl_hdr_t) + (rdm_g_audit ? sizeof(rdm_audit_t) : 0);
}

// ---------------------------------------------------------------------
// Mode 0 in the test process itself: deltas only, since other tests of
// this program share the manager.
// ---------------------------------------------------------------------

TEST(RdmFreeList, SizeClassEdges)
{
    // The lists and counters are read directly below, so the manager must be up before any
    // snapshot is taken.
    rdm_first_call();
    ASSERT_EQ(rdm_g_mode, 0u);
    // Rows are given as totals because the class depends on the request plus its lead. Small
    // classes step by 200 bytes: 200 gives (200-1)/200 = 0 and 201 gives 200/200 = 1. Large ones
    // step by 4100: 8200 gives 8199/4100 = 1, and 73800 gives 17, the last class, so one byte more
    // has no list.
    struct row_t {
        size_t total; // requested + header
        rdm_freelist_t *list;
        uint32_t cls;
    } rows[] = {
        {lead() + 1, &small_blocks_freelist, 0},
        {200, &small_blocks_freelist, 0},
        {201, &small_blocks_freelist, 1},
        {4096, &small_blocks_freelist, 20}, // the largest small total: 4200-byte blocks
        {4097, &large_blocks_freelist, 0},  // the smallest large total
        {8200, &large_blocks_freelist, 1},
        {73800, &large_blocks_freelist, 17},
        {73801, nullptr, 0}, // unlisted
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.total);
        // Snapshots are taken per row, since earlier rows and other tests have already moved these
        // counters.
        uint32_t before_req = r.list ? r.list->requests[r.cls] : 0;
        rdm_unlisted_t before_u = rdm_g_unlisted;
        uint32_t os_frees = rdm_g_counters->rdm_free_os;
        // Taking lead() off the row's total makes the manager add it back and arrive at exactly
        // the edge under test.
        void *p = rdm_malloc_noaudit(env_sbs_utl, r.total - lead());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % rdm_k_align, 0u);
        // The full requested size is written, so a block from too small a class would be overrun
        // here, where a sanitizer build can see it.
        std::memset(p, 0xA5, r.total - lead());
        if (r.list) {
            EXPECT_EQ(r.list->requests[r.cls], before_req + 1);
            EXPECT_EQ(rdm_g_unlisted.allocs, before_u.allocs);
        } else {
            EXPECT_EQ(rdm_g_unlisted.allocs, before_u.allocs + 1);
            // The byte counters of unlisted blocks hold the total with the lead, not the size the
            // caller asked for.
            EXPECT_EQ(rdm_g_unlisted.alloc_bytes, before_u.alloc_bytes + r.total);
        }
        rdm_free_noaudit(env_sbs_utl, p);
        if (!r.list) {
            // An unlisted block goes straight back to the system.
            EXPECT_EQ(rdm_g_unlisted.frees, before_u.frees + 1);
            EXPECT_EQ(rdm_g_unlisted.free_bytes, before_u.free_bytes + r.total);
            EXPECT_EQ(rdm_g_counters->rdm_free_os, os_frees + 1);
        }
    }
}

TEST(RdmFreeList, FreedBlockIsReusedWithoutSystemCall)
{
    void *a = rdm_malloc_noaudit(env_sbs_utl, 1100);
    // Class of the first block, by the same rounding as in the edge table. With a lead of at most
    // 100 the total lies in 1101..1200, which gives class 5.
    uint32_t c = (uint32_t)((1100 + lead() - 1) / 200);
    rdm_free_noaudit(env_sbs_utl, a);
    // Read after the free and before the second request, so that any trip to the system made by
    // that request would show as a difference.
    uint32_t calls = small_blocks_freelist.allocator_calls[c];
    uint32_t os = rdm_g_counters->rdm_malloc_os;
    // The smallest total of class 5: (1001-1)/200 = 5. A different size from the first request
    // shows that reuse goes by class and not by exact length.
    void *b = rdm_malloc_noaudit(env_sbs_utl, 1001 - lead()); // same class: totals 1001..1200
    // The free list hands out the block returned last, so the very same address comes back.
    EXPECT_EQ(b, a);
    EXPECT_EQ(small_blocks_freelist.allocator_calls[c], calls);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_os, os);
    rdm_free_noaudit(env_sbs_utl, b);
}

TEST(RdmFreeList, CountersPerSubsystem)
{
    rdm_node_counters_t before = *rdm_g_counters;
    void *p = rdm_malloc_noaudit(env_sbs_api, 100);
    void *q = rdm_calloc_noaudit(env_sbs_crm, 300);
    void *r = rdm_malloc_noaudit(env_sbs_cmd, 10); // no counters of its own
    // In mode 0 the byte counters include the lead, unlike the native modes 2 to 4, which count
    // the requested size.
    const uint32_t tp = 100 + lead(), tq = 300 + lead(), tr = 10 + lead();
    EXPECT_EQ(rdm_g_counters->rdm_malloc_api, before.rdm_malloc_api + 1);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_api_bytes, before.rdm_malloc_api_bytes + tp);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_crm_bytes, before.rdm_malloc_crm_bytes + tq);
    // The cmd block has no pair of counters to itself but still counts in the totals, hence three
    // allocations here against one each for api and crm.
    EXPECT_EQ(rdm_g_counters->rdm_malloc_all, before.rdm_malloc_all + 3);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_all_bytes, before.rdm_malloc_all_bytes + tp + tq + tr);
    // A block from a free list can still hold the bytes of its last user, so the zeroes have to
    // come from the calloc form itself.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(static_cast<unsigned char *>(q)[i], 0);
    rdm_free_noaudit(env_sbs_api, p);
    rdm_free_noaudit(env_sbs_crm, q);
    rdm_free_noaudit(env_sbs_cmd, r);
    EXPECT_EQ(rdm_g_counters->rdm_free_api, before.rdm_free_api + 1);
    EXPECT_EQ(rdm_g_counters->rdm_free_api_bytes, before.rdm_free_api_bytes + tp);
    EXPECT_EQ(rdm_g_counters->rdm_free_all, before.rdm_free_all + 3);
    EXPECT_EQ(rdm_g_counters->rdm_free_all_bytes, before.rdm_free_all_bytes + tp + tq + tr);
    // bld and zzz have counters in the record but nothing counts into them.
    EXPECT_EQ(rdm_g_counters->rdm_malloc_bld, 0u);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_zzz, 0u);
}

TEST(RdmFreeList, CountersMoveWithTheirRecord)
{
    rdm_node_counters_t *old = rdm_g_counters;
    // Static, so that the record outlives this function and starts at zero; a value equal to the
    // old record's must then have been carried over by rdm_set_counters.
    static rdm_node_counters_t elsewhere;
    uint32_t before = old->rdm_malloc_jnl;
    rdm_set_counters(&elsewhere);
    EXPECT_EQ(elsewhere.rdm_malloc_jnl, before);
    void *p = rdm_malloc_noaudit(env_sbs_jnl, 8);
    EXPECT_EQ(elsewhere.rdm_malloc_jnl, before + 1);
    rdm_free_noaudit(env_sbs_jnl, p);
    // Going back carries the counts along as well: the free counted in the other record must now
    // show in the old one. The switch back also keeps later tests counting in the usual record.
    rdm_set_counters(old);
    EXPECT_EQ(old->rdm_free_jnl, elsewhere.rdm_free_jnl);
}

TEST(RdmFreeListDeath, FreeingTheListHeadTwice)
{
    // A second free in direct succession finds the pointer at the head of its class list, which is
    // what the matched assertion compares. The pattern is a regular expression, so the brackets of
    // the assertion text are escaped.
    EXPECT_DEATH(
        {
            void *p = rdm_malloc_noaudit(env_sbs_utl, 64);
            rdm_free_noaudit(env_sbs_utl, p);
            rdm_free_noaudit(env_sbs_utl, p);
        },
        "ptr != freelist -> freelist\\[freelist_idx\\]");
    EXPECT_DEATH(rdm_free_noaudit(env_sbs_utl, nullptr), "ptr != \\(\\(void \\*\\)0\\)");
}

#if defined(__SANITIZE_ADDRESS__)
// The freed block stays with the manager and never reaches the system's free. The sanitizer
// therefore reports poisoned memory, and not a heap use after free.
TEST(RdmFreeListDeath, UseAfterFreeIsCaughtBySanitizer)
{
    EXPECT_DEATH(
        {
            char *p = static_cast<char *>(rdm_malloc_noaudit(env_sbs_utl, 300));
            rdm_free_noaudit(env_sbs_utl, p);
            p[10] = 'x';
        },
        "use-after-poison");
}
#endif

TEST(RdmFreeList, TrimAllEmptiesEveryList)
{
    // Ten blocks are held at once before the first is freed. Allocating and freeing in turn would
    // recycle a single block and leave just one on the list.
    std::vector<void *> v;
    for (int i = 0; i < 10; i++)
        v.push_back(rdm_malloc_noaudit(env_sbs_utl, 5000));
    for (void *p : v)
        rdm_free_noaudit(env_sbs_utl, p);
    uint32_t passes = rdm_g_counters->rdm_free_freelists;
    // At least ten, because blocks that earlier tests left on the lists are released by the same
    // call.
    EXPECT_GE(rdm_trim_all_freelists(), 10u);
    // One pass is counted for each of the three lists, even for a list that had nothing to
    // release.
    EXPECT_EQ(rdm_g_counters->rdm_free_freelists, passes + 3);
    for (const rdm_freelist_t *fl : {&small_blocks_freelist, &large_blocks_freelist, &crm_rqe_freelist})
        for (uint32_t c = 0; c < fl->nclasses; c++) {
            EXPECT_EQ(fl->free_count[c], 0u);
            EXPECT_EQ(fl->freelist[c], nullptr);
        }
}

// ---------------------------------------------------------------------
// Trimming on the 1002nd return, in a fresh process.
// ---------------------------------------------------------------------

struct trim_row_t {
    // Text, since these go into the environment as FREE_LIST_MIN, FREE_LIST_MIN_PERCENT and
    // FREE_LIST_MAX_BYTES. A max_bytes of "0" sets no bound: the first row releases 998 blocks
    // under it.
    const char *min, *pct, *max_bytes;
    int allocs, frees; // blocks of class 0 allocated, then freed
    uint32_t expect_free, expect_released;
};

// Runs in a child with a fresh manager, so the absolute counts below start from zero. Blocks
// beyond r.frees are never returned; they are the "in use" number from which the percentage is
// taken.
void trim_case(const trim_row_t &r)
{
    const size_t size = 100; // class 0 of the small list
    std::vector<void *> v;
    for (int i = 0; i < r.allocs; i++)
        v.push_back(rdm_malloc_noaudit(env_sbs_utl, size));
    // Stops one short, so that the last return, the one that may set off the trim, can be looked
    // at separately.
    for (int i = 0; i < r.frees - 1; i++)
        rdm_free_noaudit(env_sbs_utl, v[i]);
    if (r.frees > 1001) {
        // 1001 returns trim nothing
        CHILD_CHECK(small_blocks_freelist.system_frees[0] == 0);
        CHILD_CHECK(small_blocks_freelist.free_count[0] == (uint32_t)r.frees - 1);
    }
    rdm_free_noaudit(env_sbs_utl, v[r.frees - 1]);
    CHILD_CHECK(small_blocks_freelist.free_count[0] == r.expect_free);
    CHILD_CHECK(small_blocks_freelist.system_frees[0] == r.expect_released);
    CHILD_CHECK(rdm_g_counters->rdm_free_os == r.expect_released);
    // Released bytes count whole blocks: a request of 100 occupies a 200-byte block, so 998
    // released blocks make 199600 bytes.
    CHILD_CHECK(rdm_g_counters->rdm_free_os_bytes == r.expect_released * 200);
}

TEST(RdmTrimDeath, EveryThousandAndSecondReturnTrims)
{
    // Kept and released blocks add up to the returns: 1102 allocated less 1002 freed leaves 100 in
    // use, 4 stay on the list and 1002 - 4 = 998 go. The byte bound limits what one pass releases:
    // 2000 / 200 = 10 blocks, so 992 stay.
    const trim_row_t rows[] = {
        // 100 in use at the trim: 5 % through the single-precision constant keeps 4
        {"0", "5", "0", 1102, 1002, 4, 998},
        // the absolute minimum wins over a smaller percentage
        {"7", "5", "0", 1102, 1002, 7, 995},
        // 1001 returns: no trim yet
        {"3", "5", "0", 1102, 1001, 1001, 0},
        // a byte bound of 10 blocks' worth
        {"3", "5", "2000", 1102, 1002, 992, 10},
        // a bound below one block still releases one block per pass
        {"3", "5", "100", 1102, 1002, 1001, 1},
        // 50 % of 1000 in use: 499.99998 truncates to 499
        {"3", "50", "0", 2002, 1002, 499, 503},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.min) + "/" + r.pct + "/" + r.max_bytes);
        // The first macro argument is a complete argument list in parentheses, placed right after
        // the name fresh_manager. The parentheses also keep the commas inside the braces from
        // splitting the macro's arguments.
        IN_CHILD(({{"FREE_LIST_MIN", r.min}, {"FREE_LIST_MIN_PERCENT", r.pct}, {"FREE_LIST_MAX_BYTES", r.max_bytes}}),
                 trim_case(r));
    }
}

// ---------------------------------------------------------------------
// Native modes
// ---------------------------------------------------------------------

TEST(RdmModesDeath, NativeModes)
{
    // Mode 1: exact size from the system, no header and no counters.
    IN_CHILD(({{"USE_NATIVE_MALLOC", "1"}}), {
        rdm_node_counters_t before = *rdm_g_counters;
        void *p = rdm_malloc_noaudit(env_sbs_api, 0);
        CHILD_CHECK(p != nullptr);
        void *q = rdm_malloc_noaudit(env_sbs_api, 77);
        std::memset(q, 1, 77);
        rdm_free_noaudit(env_sbs_api, p);
        rdm_free_noaudit(env_sbs_api, q);
        CHILD_CHECK(std::memcmp(&before, rdm_g_counters, sizeof before) == 0);
    });
    // Modes 2 to 4: header, trailer, counters with the requested size.
    for (const char *mode : {"2", "3", "4"}) {
        SCOPED_TRACE(mode);
        // The header lies directly before the data and the four-byte trailer directly after the
        // requested 50 bytes, at an unaligned address, hence the memcpy. Modes 3 and 4 write the
        // guard value there, low byte first, and mode 4 also fills the data with 0xCD. The system
        // counters take in header and trailer, while the subsystem counters take 50 alone.
        IN_CHILD(({{"USE_NATIVE_MALLOC", mode}}), {
            rdm_node_counters_t before = *rdm_g_counters;
            unsigned char *p = static_cast<unsigned char *>(rdm_malloc_noaudit(env_sbs_rsc, 50));
            const rdm_os_hdr_t *h = reinterpret_cast<const rdm_os_hdr_t *>(p - sizeof(rdm_os_hdr_t));
            CHILD_CHECK(h->size == 50 && h->sbs == env_sbs_rsc);
            uint32_t guard;
            std::memcpy(&guard, p + 50, 4);
            if (rdm_g_mode >= 3)
                CHILD_CHECK(guard == 0xFFF58005u && p[50] == 0x05 && p[51] == 0x80 && p[52] == 0xF5 && p[53] == 0xFF);
            if (rdm_g_mode == 4)
                CHILD_CHECK(p[0] == 0xCD && p[49] == 0xCD);
            CHILD_CHECK(rdm_g_counters->rdm_malloc_rsc_bytes == before.rdm_malloc_rsc_bytes + 50);
            CHILD_CHECK(rdm_g_counters->rdm_malloc_all_bytes == before.rdm_malloc_all_bytes + 50);
            CHILD_CHECK(rdm_g_counters->rdm_malloc_os_bytes ==
                        before.rdm_malloc_os_bytes + 50 + sizeof(rdm_os_hdr_t) + 4);
            rdm_free_noaudit(env_sbs_rsc, p);
            CHILD_CHECK(rdm_g_counters->rdm_free_rsc == before.rdm_free_rsc + 1);
            CHILD_CHECK(rdm_g_counters->rdm_free_os == before.rdm_free_os + 1);
        });
    }
}

TEST(RdmModesDeath, ChecksAtFree)
{
    // With 20 bytes requested, p[20] is the first byte of the trailer. The write itself goes
    // unnoticed; the damage is found when the block is freed and the guard no longer matches.
    EXPECT_DEATH(
        {
            fresh_manager({{"USE_NATIVE_MALLOC", "3"}});
            char *p = static_cast<char *>(rdm_malloc_noaudit(env_sbs_rsc, 20));
            p[20] = 'x'; // one past the end
            rdm_free_noaudit(env_sbs_rsc, p);
        },
        "heap_buffer_bounds_intact");
    // The header remembers the subsystem that allocated, so a block must be freed under the same
    // one.
    EXPECT_DEATH(
        {
            fresh_manager({{"USE_NATIVE_MALLOC", "2"}});
            void *p = rdm_malloc_noaudit(env_sbs_rsc, 20);
            rdm_free_noaudit(env_sbs_api, p);
        },
        "buffer_obtained_from_malloc->h.sbs == sbs");
    // A null pointer is refused in the native modes too, including mode 1, which has no header to
    // check.
    for (const char *mode : {"1", "2"})
        EXPECT_DEATH(
            {
                fresh_manager({{"USE_NATIVE_MALLOC", mode}});
                rdm_free_noaudit(env_sbs_rsc, nullptr);
            },
            "buffer_from_rdm_malloc");
}

// ---------------------------------------------------------------------
// Audit records
// ---------------------------------------------------------------------

TEST(RdmAuditDeath, WhoAuditsFollowsRoleAndSetting)
{
    // Application and zebd do not audit even when the setting asks for it. The cli, comserv and
    // acp roles audit when nothing is set, and for the acp a "0" turns it off.
    struct row_t {
        uint32_t role;
        const char *setting; // nullptr: not set
        int audit;
    } rows[] = {
        {env_role_application, "1", 0}, {env_role_zebd, "1", 0}, {env_role_cli, nullptr, 1},
        {env_role_comserv, nullptr, 1},  {env_role_acp, nullptr, 1}, {env_role_acp, "0", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.role);
        // Written out instead of using IN_CHILD because a row without a setting needs a different
        // call of fresh_manager. The flag alone is not enough: the list head of the subsystem
        // shows whether the allocation really left a record.
        EXPECT_EXIT(
            {
                if (r.setting)
                    fresh_manager({{"AUDIT_MEMORY", r.setting}}, r.role);
                else
                    fresh_manager({}, r.role);
                CHILD_CHECK(rdm_g_audit == r.audit);
                void *p = RDM_MALLOC(env_sbs_api, 10);
                CHILD_CHECK((rdm_g_audit_heads[env_sbs_api] != nullptr) == (r.audit == 1));
                RDM_FREE(env_sbs_api, p);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Needs a child in mode 0 with auditing on. It checks class sizes, which exist only with the free
// lists, and expects the lists of ncf and quo to be empty at the start.
void audit_lists_case()
{
    CHILD_CHECK(rdm_g_audit == 1);
    // An audited block carries the free-list header and then the audit record before the data, so
    // both count in the size that picks the class.
    const size_t lead = sizeof(rdm_fl_hdr_t) + sizeof(rdm_audit_t);
    void *a = rdm_malloc_audit(env_sbs_ncf, 10, "a.cpp", 11);
    void *b = rdm_calloc_audit(env_sbs_ncf, 5000, "b.cpp", 22);
    void *c = rdm_malloc_audit(env_sbs_ncf, 30, "c.cpp", 33);
    // A block of another subsystem must go on its own list and leave the chain of three untouched.
    void *other = rdm_malloc_audit(env_sbs_quo, 1, "d.cpp", 44);
    CHILD_CHECK(reinterpret_cast<uintptr_t>(a) % rdm_k_align == 0);
    // newest first
    rdm_audit_t *h = rdm_g_audit_heads[env_sbs_ncf];
    CHILD_CHECK(h != nullptr && h->data == c && h->next->data == b && h->next->next->data == a);
    CHILD_CHECK(h->next->next->next == nullptr && h->prev == nullptr && h->next->prev == h);
    CHILD_CHECK(rdm_g_audit_heads[env_sbs_quo]->data == other);
    // the record lies right before the data
    rdm_audit_t *rb = rdm_audit_of(b);
    CHILD_CHECK(rb == h->next);
    CHILD_CHECK(std::strcmp(rb->file, "b.cpp") == 0 && rb->line == 22 && rb->dtype == 0);
    // 5000 plus the lead is above 4096, so the block comes from the large list; "required" is that
    // sum and "allocated" the full size of the class.
    CHILD_CHECK(rb->requested == 5000 && rb->required == 5000 + lead);
    CHILD_CHECK(rb->allocated == 8200); // large class 1
    CHILD_CHECK(rdm_audit_of(a)->allocated == 200 && rdm_audit_of(a)->required == 10 + lead);
    // unlinking from the middle, then the head
    rdm_free_audit(env_sbs_ncf, b);
    // Taking out the middle record leaves the head in place and must join its neighbours in both
    // directions.
    h = rdm_g_audit_heads[env_sbs_ncf];
    CHILD_CHECK(h->data == c && h->next->data == a && h->next->prev == h);
    // Freeing the head must move the list head to the next record and clear that record's prev, or
    // a later unlink would follow a pointer into a freed block.
    rdm_free_audit(env_sbs_ncf, c);
    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf]->data == a && rdm_g_audit_heads[env_sbs_ncf]->prev == nullptr);
    rdm_free_audit(env_sbs_ncf, a);
    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf] == nullptr);
    // the plain form in an audited process still keeps the lists sound
    void *d = rdm_malloc_noaudit(env_sbs_ncf, 8);
    // The plain call has no file and line to give but still links a record, so rdm_free_noaudit
    // has one to unlink.
    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf]->data == d);
    rdm_free_noaudit(env_sbs_ncf, d);
    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf] == nullptr);
    rdm_free_audit(env_sbs_quo, other);
}

TEST(RdmAuditDeath, AuditListLinkage)
{
    // Linkage has to hold in each mode, even in mode 1, where blocks have no header of the
    // manager's. The full case runs for mode 0 and a shorter one for the rest.
    for (const char *mode : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE(mode);
        EXPECT_EXIT(
            {
                fresh_manager({{"USE_NATIVE_MALLOC", mode}}, env_role_cli);
                if (rdm_g_mode == 0) {
                    audit_lists_case();
                } else {
                    void *a = RDM_MALLOC(env_sbs_ncf, 10);
                    void *b = RDM_MALLOC(env_sbs_ncf, 20);
                    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf]->data == b);
                    // Allocating b must not disturb the record in front of a, which is found from
                    // the data pointer alone.
                    CHILD_CHECK(rdm_audit_of(a)->requested == 10);
                    CHILD_CHECK(reinterpret_cast<uintptr_t>(a) % rdm_k_align == 0);
                    RDM_FREE(env_sbs_ncf, b);
                    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf]->data == a);
                    RDM_FREE(env_sbs_ncf, a);
                    CHILD_CHECK(rdm_g_audit_heads[env_sbs_ncf] == nullptr);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// ---------------------------------------------------------------------
// Request elements of the transaction engine: their own list
// ---------------------------------------------------------------------

TEST(RdmCrmListDeath, OneClassFixedByTheFirstRequest)
{
    // The first request sets the granularity to 100 plus the header, and later ones must match it.
    // Block a is freed and comes straight back as c, so just two blocks exist and both are on the
    // list at the end.
    IN_CHILD(({}), {
        void *a = rdm_malloc_typed(env_sbs_crm, 1843, 100);
        void *b = rdm_malloc_typed(env_sbs_crm, 1843, 100);
        CHILD_CHECK(crm_rqe_freelist.granularity == 100 + hdr0);
        CHILD_CHECK(crm_rqe_freelist.requests[0] == 2);
        rdm_free_typed(env_sbs_crm, 1843, a);
        void *c = rdm_malloc_typed(env_sbs_crm, 1843, 100);
        CHILD_CHECK(c == a);
        rdm_free_typed(env_sbs_crm, 1843, b);
        rdm_free_typed(env_sbs_crm, 1843, c);
        CHILD_CHECK(crm_rqe_freelist.free_count[0] == 2);
    });
    // One byte more is enough to fail: this list does no rounding up to a class.
    EXPECT_DEATH(
        {
            fresh_manager({});
            rdm_malloc_typed(env_sbs_crm, 1843, 100);
            rdm_malloc_typed(env_sbs_crm, 1843, 101);
        },
        "alloc_size == crm_rqe_freelist.granularity");
}

// ---------------------------------------------------------------------
// System allocator failure
// ---------------------------------------------------------------------

int reserve_blocks = 0;
// Counts the calls that report state 0; the test expects one for each reserve block given back.
int reserve_states = 0;
// Stands in for the ACP's reserve: it returns 1 while a block could be given back and 3 once none
// is left.
int fake_free_next()
{
    if (reserve_blocks == 0)
        return 3;
    reserve_blocks--;
    return 1;
}
// Other states are ignored, so the counter reflects state 0 alone.
void fake_set_state(int s)
{
    if (s == 0)
        reserve_states++;
}

// The hooks and the armed failures live in the child that sets them, so no case here affects the
// next one or the test program.
TEST(RdmOutOfMemoryDeath, TrimThenReserveThenGiveUp)
{
    // A failure that trimming can cure: the free block is released and the retry works.
    IN_CHILD(({}), {
        void *p = rdm_malloc_noaudit(env_sbs_utl, 3000);
        rdm_free_noaudit(env_sbs_utl, p);
        rdm_test_fail_allocs(1);
        void *q = rdm_malloc_noaudit(env_sbs_utl, 100); // another class: needs the system
        CHILD_CHECK(q != nullptr);
        CHILD_CHECK(small_blocks_freelist.free_count[(3000 + hdr0 - 1) / 200] == 0);
        rdm_free_noaudit(env_sbs_utl, q);
    });
    // In the ACP each further failure gives back one reserve block.
    IN_CHILD(({{"AUDIT_MEMORY", "0"}}, env_role_acp), {
        reserve_blocks = 2;
        rdm_g_reserve_hooks.free_next = fake_free_next;
        rdm_g_reserve_hooks.set_memory_state = fake_set_state;
        rdm_test_fail_allocs(2);
        void *q = rdm_malloc_noaudit(env_sbs_crm, 100);
        CHILD_CHECK(q != nullptr && reserve_blocks == 0 && reserve_states == 2);
    });
    // With a thousand failures armed, neither trimming nor retrying can help. The message names
    // 200 bytes and not 100, because it reports the class 0 block that was wanted from the system.
    EXPECT_DEATH(
        {
            fresh_manager({});
            rdm_test_fail_allocs(1000);
            rdm_malloc_noaudit(env_sbs_utl, 100);
        },
        "The ZEB application used up available heap memory and could not allocate 200 bytes\\. "
        "Approximate heap usage total is [0-9.]+ megabytes\\.");
    // The same failure under the acp role ends with a message naming the ZEBACP in place of the
    // application.
    EXPECT_DEATH(
        {
            fresh_manager({{"AUDIT_MEMORY", "0"}}, env_role_acp);
            rdm_test_fail_allocs(1000);
            rdm_malloc_noaudit(env_sbs_utl, 100);
        },
        "The ZEBACP used up available heap memory and could not allocate 200 bytes");
    // A single failure is fatal in mode 2: a retry would have succeeded, since just one is armed.
    // The message gives the requested 123, without header or trailer.
    EXPECT_DEATH(
        {
            fresh_manager({{"USE_NATIVE_MALLOC", "2"}});
            rdm_test_fail_allocs(1);
            rdm_malloc_noaudit(env_sbs_utl, 123);
        },
        "out of memory malloc\\(123\\), ");
}

// ---------------------------------------------------------------------
// Heap usage table
// ---------------------------------------------------------------------

size_t capture_write(cifshow_dump_sink_t *sink, const char *text)
{
    // The sink's user pointer carries the string that collects the output, so each sink in these
    // tests must have a std::string there.
    static_cast<std::string *>(sink->user)->append(text);
    return std::strlen(text);
}

TEST(RdmHeapUsage, TableLayout)
{
    std::string out;
    // The last field picks the format: 1 gives plain text, and 2, used further down, gives the
    // same table inside PRE tags.
    cifshow_dump_sink_t sink = {capture_write, &out, 1};
    // 100000 is above the largest class total of 73800, so the block is counted as unlisted.
    // Keeping it until after the show guarantees an in-use count of at least 1 and at least 100000
    // net bytes.
    void *p = rdm_malloc_noaudit(env_sbs_utl, 100000); // unlisted, stays out during the show
    rdm_show_heap_usage(nullptr, &sink);
    rdm_free_noaudit(env_sbs_utl, p);

    // rfind with position 0 can match at the very start only, which makes it a prefix test.
    EXPECT_EQ(out.rfind("\nHeap memory usage on node ", 0), 0u) << out.substr(0, 80);
    EXPECT_NE(out.find("Columns are:\n    Block index\n"), std::string::npos);
    const char *heading =
        "     Index Block size  Frequency   malloc()     free()     In use        Max       Free      Bytes\n";
    size_t at = 0;
    int headings = 0;
    while ((at = out.find(heading, at)) != std::string::npos) {
        headings++;
        // Moves past the start of this match; without it the search would find the same heading
        // forever.
        at++;
    }
    EXPECT_EQ(headings, 3);
    // 21 + 18 + 1 class lines of nine right-aligned columns
    size_t small = out.find("Small Block List:\n");
    size_t large = out.find("Large Block List:\n");
    size_t crm = out.find("CRM RQE List:\n");
    ASSERT_TRUE(small < large && large < crm);
    // Counts newlines between two offsets. From one list title to the next that is the title line,
    // the column heading and one line per class, hence 2 + 21 for the small list.
    auto lines_between = [&](size_t from, size_t to) {
        int n = 0;
        for (size_t i = from; i < to; i++)
            n += out[i] == '\n';
        return n;
    };
    EXPECT_EQ(lines_between(small, large), 2 + 21);
    EXPECT_EQ(lines_between(large, crm), 2 + 18);
    EXPECT_NE(out.find("         0        200 "), std::string::npos);
    EXPECT_NE(out.find("        20       4200 "), std::string::npos);
    EXPECT_NE(out.find("        17      73800 "), std::string::npos);
    // The match begins at the newline that ends the last CRM line, so the count further down goes
    // to unl + 1 to include it: title, heading and one class.
    size_t unl = out.find("\nUnlisted              ");
    size_t tot = out.find("\nTotals                ");
    ASSERT_NE(unl, std::string::npos);
    ASSERT_NE(tot, std::string::npos);
    EXPECT_EQ(lines_between(crm, unl + 1), 2 + 1);
    // the unlisted line: allocations twice, frees, the difference, net bytes
    unsigned a1, a2, f, d, bytes;
    // Both the frequency and the malloc() columns show the number of allocations, so the first two
    // numbers must agree. The in-use column is allocations less frees.
    ASSERT_EQ(std::sscanf(out.c_str() + unl + 1, "Unlisted %u %u %u %u %u", &a1, &a2, &f, &d, &bytes), 5);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(d, a1 - f);
    EXPECT_GE(d, 1u);
    EXPECT_GE(bytes, 100000u);
    EXPECT_TRUE(out.ends_with("\nNB: RDM node counters are displayed by ENV\n\n"));
    EXPECT_EQ(out.find("<PRE>"), std::string::npos);

    std::string html;
    cifshow_dump_sink_t hsink = {capture_write, &html, 2};
    rdm_show_heap_usage(nullptr, &hsink);
    EXPECT_EQ(html.rfind("<PRE>\n\n", 0), 0u);
    EXPECT_NE(html.find("</PRE>\n\nNB: RDM"), std::string::npos);
}

// Every dump formats through rdm_sink_printf: a piece longer than its line
// buffer (a long list of names) arrives whole, and a missing sink or write
// is passed over.
TEST(RdmSink, PrintfNeverCutsAndNeedsASink)
{
    // The lengths are those of the name; the fixed text adds five characters, so a name of 511
    // already makes 516. Together they cover an empty name, both sides of 512 and a text many
    // times that size.
    for (size_t len : {0u, 1u, 511u, 512u, 513u, 5000u}) {
        std::string out;
        cifshow_dump_sink_t sink = {capture_write, &out, 1};
        const std::string name(len, 'n');
        rdm_sink_printf(&sink, "<%s> %d\n", name.c_str(), 7);
        EXPECT_EQ(out, "<" + name + "> 7\n") << "length " << len;
    }
    // Nothing can be compared in these calls; the check is that they return without following the
    // null sink or the null write function.
    rdm_sink_printf(nullptr, "%s", "nothing");
    cifshow_dump_sink_t mute = {nullptr, nullptr, 1};
    rdm_sink_printf(&mute, "%s", "nothing");
    rdm_sink_line("nothing", &mute);

    std::string out;
    cifshow_dump_sink_t sink = {capture_write, &out, 1};
    // rdm_sink_line takes the text first and the sink second, and adds the newline itself.
    rdm_sink_line("field: 1", &sink);
    EXPECT_EQ(out, "field: 1\n");
}

// ---------------------------------------------------------------------
// Trace queues
// ---------------------------------------------------------------------

TEST(RdmTraceQueue, StatesAndIndexes)
{
    // The first argument picks the queue. Indexes 1 and 5 answer that the function is not
    // supported, while 6 gets a different status, so a caller can tell the two cases apart.
    EXPECT_EQ(rdm_trace_set_state(1, 1, 3), ZEB_STS_FUNCNOTSUP);
    EXPECT_EQ(rdm_trace_set_state(5, 1, 3), ZEB_STS_FUNCNOTSUP);
    EXPECT_EQ(rdm_trace_set_state(6, 1, 3), ZEB_STS_INVOBJCT);
}

std::vector<std::string> queue_texts(rdm_trace_queue_t *q)
{
    std::vector<std::string> v;
    // The context must start at 0; rdm_find keeps its place in it between calls and returns null
    // after the last item, which ends the loop.
    uint32_t ctx = 0;
    while (rdm_optr_t it = rdm_find(q, rdm_dt_sbs_trace, &ctx))
        v.push_back(static_cast<rdm_sbs_trace_t *>(it)->trace_text);
    return v;
}

TEST(RdmTraceQueue, RingKeepsTheNewest)
{
    // Arguments are queue 0, state 1 (record) and room for 3 items. The test walks through one
    // queue's life in order, so each step relies on the contents left by the one before.
    ASSERT_EQ(rdm_trace_set_state(0, 1, 3), ZEB_STS_OK);
    ASSERT_NE(rdm_trace_root, nullptr);
    rdm_trace_queue_t *q = rdm_trace_root->trace_q[0];
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->nitems, 3u);
    EXPECT_EQ(q->bufstart, nullptr); // no buffer before the first record
    EXPECT_EQ(rdm_dtype(q), rdm_dt_trace_queue);
    EXPECT_EQ(rdm_parent(q), static_cast<void *>(rdm_trace_root));

    const char *texts[] = {"one", "two", "three", "four", "five"};
    for (int i = 0; i < 5; i++)
        rdm_trace_record(0, env_sbs_api, "a_rather_long_file_name.cpp", 100 + i, texts[i]);
    EXPECT_TRUE(q->isfull);
    // three items, as linked: the newest three
    std::vector<std::string> got = queue_texts(q);
    EXPECT_EQ(got, (std::vector<std::string>{"three", "four", "five"}));
    // in the ring the oldest follows bufptr
    auto *oldest = reinterpret_cast<rdm_sbs_trace_t *>(q->bufptr + sizeof(rdm_hdr_t));
    EXPECT_STREQ(oldest->trace_text, "three");
    // "three" was recorded with i = 2, so its line is 100 + 2.
    EXPECT_EQ(oldest->hdr.trace_line, 102u);
    EXPECT_STREQ(oldest->hdr.trace_file, "a_rather_long_f"); // 15 characters
    EXPECT_EQ(rdm_parent(oldest), static_cast<void *>(q));

    // suspended: nothing recorded; resumed: recording again
    ASSERT_EQ(rdm_trace_set_state(0, 2, 0), ZEB_STS_OK);
    rdm_trace_record(0, env_sbs_api, "f.cpp", 1, "six");
    EXPECT_EQ(queue_texts(q).back(), "five");
    // Resuming with a count of 0 keeps the ring as it was: "four" and "five" are still there, and
    // "seven" replaces only the oldest, "three".
    ASSERT_EQ(rdm_trace_set_state(0, 1, 0), ZEB_STS_OK);
    rdm_trace_record(0, env_sbs_api, "f.cpp", 1, "seven");
    EXPECT_EQ(queue_texts(q), (std::vector<std::string>{"four", "five", "seven"}));

    // a text longer than the item keeps 131 characters and its terminator
    std::string longtext(300, 'x');
    rdm_trace_record(0, env_sbs_api, "f.cpp", 1, longtext.c_str());
    EXPECT_EQ(queue_texts(q).back(), std::string(131, 'x'));

    // off: queue and buffer gone, the root stays
    uint32_t frees = rdm_g_counters->rdm_free_rdm;
    // State 0 releases at least two blocks, the queue and its buffer. It also leaves queue 0
    // switched off for whatever test runs next.
    ASSERT_EQ(rdm_trace_set_state(0, 0, 0), ZEB_STS_OK);
    EXPECT_EQ(rdm_trace_root->trace_q[0], nullptr);
    EXPECT_GE(rdm_g_counters->rdm_free_rdm, frees + 2);
    // Recording to a queue that is off must simply return, since there is no queue object to write
    // to.
    rdm_trace_record(0, env_sbs_api, "f.cpp", 1, "nobody listens");
}

// ---------------------------------------------------------------------
// Compression hooks
// ---------------------------------------------------------------------

TEST(RdmZlib, AllocationsGoThroughTheManagerUnderNio)
{
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "transaction " + std::to_string(i % 17) + ";";
    // compressBound gives the worst case for this input length, so the first compression cannot
    // fail for lack of room.
    std::vector<unsigned char> packed(compressBound(text.size()));
    // The length goes in as the capacity and comes back as the bytes written. That is why back_len
    // is set again before each later call.
    unsigned long packed_len = packed.size();
    uint32_t nio_allocs = rdm_g_counters->rdm_malloc_nio;
    // Same arguments and result as zlib's compress2, at level 6. The difference is that its
    // working memory is counted under nio.
    ASSERT_EQ(zutil_compress2(packed.data(), &packed_len, reinterpret_cast<const unsigned char *>(text.data()),
                              text.size(), 6),
              Z_OK);
    EXPECT_LT(packed_len, text.size());
    EXPECT_GT(rdm_g_counters->rdm_malloc_nio, nio_allocs);

    // the library's own uncompress reads what we packed, and ours reads it too
    std::vector<unsigned char> back(text.size());
    unsigned long back_len = back.size();
    ASSERT_EQ(uncompress(back.data(), &back_len, packed.data(), packed_len), Z_OK);
    EXPECT_EQ(std::string(back.begin(), back.begin() + back_len), text);
    back_len = back.size();
    ASSERT_EQ(zutil_uncompress(back.data(), &back_len, packed.data(), packed_len), Z_OK);
    EXPECT_EQ(std::string(back.begin(), back.begin() + back_len), text);

    // the same return codes as the library's: a short output buffer, a cut input
    unsigned long small_len = 10;
    // Ten bytes of output cannot hold the text, which is a buffer error and not a sign of bad
    // input.
    EXPECT_EQ(zutil_uncompress(back.data(), &small_len, packed.data(), packed_len), Z_BUF_ERROR);
    back_len = back.size();
    // With half the input gone but room left in the output, the stream ends too early, and that
    // counts as damaged data.
    EXPECT_EQ(zutil_uncompress(back.data(), &back_len, packed.data(), packed_len / 2), Z_DATA_ERROR);
    // Last on purpose: this call writes into packed, whose contents the checks above still needed.
    unsigned long tiny = 4;
    EXPECT_EQ(zutil_compress2(packed.data(), &tiny, reinterpret_cast<const unsigned char *>(text.data()),
                              text.size(), 6),
              Z_BUF_ERROR);
}

TEST(RdmZlib, StreamHooksBalance)
{
    rdm_node_counters_t before = *rdm_g_counters;
    z_stream s;
    // zlib reads zalloc, zfree and opaque during deflateInit. The hooks must be set before it, or
    // zlib falls back on its own allocator and nothing is counted.
    std::memset(&s, 0, sizeof s);
    s.zalloc = zutil_alloc;
    s.zfree = zutil_free;
    ASSERT_EQ(deflateInit(&s, 9), Z_OK);
    EXPECT_GT(rdm_g_counters->rdm_malloc_nio, before.rdm_malloc_nio);
    deflateEnd(&s);
    // No data is compressed, so the difference is the stream's own state. deflateEnd must give
    // back as many blocks and bytes as deflateInit took, compared as deltas because other tests
    // count under nio too.
    EXPECT_EQ(rdm_g_counters->rdm_malloc_nio - before.rdm_malloc_nio,
              rdm_g_counters->rdm_free_nio - before.rdm_free_nio);
    EXPECT_EQ(rdm_g_counters->rdm_malloc_nio_bytes - before.rdm_malloc_nio_bytes,
              rdm_g_counters->rdm_free_nio_bytes - before.rdm_free_nio_bytes);
}

} // namespace
