// The node parameter store: several processes of one node (one temporary
// root directory) share parameters by user and group.
#include <gtest/gtest.h>

#include "runtime/err.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "knl/knl_mem.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../common/node_root.h"

namespace {

// Runs body in a forked child and returns the child's pid at once. The result of body becomes the
// exit status, so it must lie in 0 to 255. A failed EXPECT inside the child does not fail the
// parent's test; only the exit status reaches it, through envprm_wait.
template <typename F> pid_t envprm_spawn(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A process of its own: its own mapping of the store.
        env_prm_detach_space();
        // _exit leaves without running the exit handlers and the test framework's shutdown that
        // the fork copied from the parent.
        _exit(body());
    }
    return pid;
}

// Folds the ways a child can end into one number, so that a comparison with 0 catches them all:
// the exit code after a normal end, 128 plus the signal number after a kill (signal 9 gives 137),
// and -1 if the wait itself fails.
int envprm_wait(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// An absent parameter reads as an empty text with a good status, so the tests compare with "" to
// say that a parameter is not there.
std::string envprm_get(int32_t scope, const char *name)
{
    char buf[ENV_PRM_VALUE_SIZE];
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter(scope, name, buf, sizeof buf)));
    return buf;
}

// Gives each test an empty node of its own: a new temporary root, no mapping carried over, the
// user alice, and a role that may create the store. The mapping, user and role are state of the
// whole process, so TearDown has to put them back for the tests that follow.
class EnvPrm : public ::testing::Test {
protected:
    zeb_test_node_root_t node;
    std::string root;

    void SetUp() override
    {
        ASSERT_TRUE(node.make("envprm"));
        root = node.path;
        env_set_process_role(env_role_cli);
        // Drops any mapping left in this process, so that the first access of the test maps the
        // store under the new root.
        env_prm_detach_space();
        env_prm_test_set_user("alice");
    }
    void TearDown() override
    {
        // The mapping goes before node.remove() deletes the directory that holds its file.
        env_prm_detach_space();
        env_prm_test_set_user(nullptr);
        env_set_process_role(env_role_application);
        node.remove();
    }
    // Maps the store, creating it if it is not there yet. Tests call it again and again and
    // subtract slots from a remembered slot pointer, so within one attachment the address has to
    // stay the same.
    env_prm_store_t *store()
    {
        env_prm_store_t *st = env_prm_create_space();
        EXPECT_NE(st, nullptr);
        return st;
    }
    // Scans the raw slot array by the full stored name, past the lookup under test. A freed slot
    // keeps its name until it is reused, so an index found here does not prove that the parameter
    // still has a value; -1 means that no slot carries the name.
    int slot_of(const char *full_name)
    {
        env_prm_store_t *st = store();
        for (int i = 0; i < ENV_PRM_SLOTS; i++)
            if (std::strcmp(st->slots[i].name, full_name) == 0)
                return i;
        return -1;
    }
};

TEST_F(EnvPrm, StoreIsCreatedForTheNodeGroupOnly)
{
    // A read alone is enough to create the store in this role, and the name it does not find is no
    // error.
    EXPECT_EQ(envprm_get(env_prm_scope_user, "never_set"), "");
    struct stat st;
    ASSERT_EQ(stat((root + "/" ENV_PRM_SEGMENT_NAME).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0660 lets owner and group read
    // and write and gives other users nothing.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_size, (off_t)(sizeof(env_prm_store_t) + 36));

    // The lock directory is examined after a set, because a set takes the node lock.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "x", "1")));
    ASSERT_EQ(lstat((root + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
}

// A full name is the scope letter, the owner and the parameter name joined by dots:
// "u.alice.acp_pid" for a user and "g.SALES.trace" for a group. Equal parameter names in different
// scopes or groups are therefore separate parameters.
TEST_F(EnvPrm, ScopesBuildTheDocumentedNames)
{
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "1234")));
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "trace", "on")));
    EXPECT_GE(slot_of("u.alice.acp_pid"), 0);
    EXPECT_GE(slot_of("g..trace"), 0) << "no group: the group prefix is g..";
    EXPECT_EQ(envprm_get(env_prm_scope_user, "acp_pid"), "1234");
    EXPECT_EQ(envprm_get(env_prm_scope_group, "acp_pid"), "");

    ASSERT_TRUE(zeb_sts_ok(env_set_group("SALES")));
    char g[ENV_PRM_VALUE_SIZE];
    EXPECT_TRUE(zeb_sts_ok(env_get_group(g, sizeof g)));
    EXPECT_STREQ(g, "SALES");
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "trace", "sales")));
    EXPECT_GE(slot_of("g.SALES.trace"), 0);
    char buf[ENV_PRM_VALUE_SIZE];
    ASSERT_TRUE(zeb_sts_ok(env_prm_get_group_parameter("SALES", "trace", buf, sizeof buf)));
    EXPECT_STREQ(buf, "sales");
    // Writing for a named group leaves the process's own group alone, so the next read still gets
    // the value of SALES.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_group_parameter("OTHER", "trace", "other")));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "trace"), "sales");
    EXPECT_EQ(env_prm_set_group_parameter("../x", "trace", "1"), ZEB_STS_GRPNAMILL);

    // A long group is cut to 40 characters; a bad one changes nothing.
    ASSERT_TRUE(zeb_sts_ok(env_set_group("G123456789012345678901234567890123456789_TOO_LONG")));
    EXPECT_TRUE(zeb_sts_ok(env_get_group(g, sizeof g)));
    // The "G" and the 39 digits after it make the 40 characters that are kept; "_TOO_LONG" is
    // dropped without an error.
    EXPECT_EQ(std::string(g), "G123456789012345678901234567890123456789");
    EXPECT_EQ(env_set_group("x/y"), ZEB_STS_GRPNAMILL);
    EXPECT_TRUE(zeb_sts_ok(env_get_group(g, sizeof g)));
    EXPECT_EQ(std::string(g), "G123456789012345678901234567890123456789");
}

// Names may hold characters that mean something in a pattern, yet they are compared as plain text.
// Were "a*" taken as a pattern, it would also match "abc" and "a?c", and reads could return the
// value of whichever slot came first.
TEST_F(EnvPrm, NamesAreMatchedExactly)
{
    struct {
        const char *set, *value;
    } stored[] = {{"a*", "star"}, {"a?c", "question"}, {"abc", "plain"}, {"x%", "percent"}};
    for (auto &s : stored)
        ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, s.set, s.value)));
    // The names expected to be empty are prefixes of stored names, such as "ab", or would match
    // one only as a pattern: "a*c" would match "abc", and "xy" would match "x%" if the percent
    // sign were a wildcard.
    struct {
        const char *get, *expect;
    } rows[] = {{"a*", "star"}, {"a?c", "question"}, {"abc", "plain"}, {"a", ""},  {"ab", ""},
                {"a*c", ""},    {"x%", "percent"},   {"xy", ""},      {"a?", ""}, {"*", ""}};
    for (auto &r : rows)
        EXPECT_EQ(envprm_get(env_prm_scope_group, r.get), r.expect) << r.get;

    // A pattern-looking name must not update another parameter either.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "ab*", "new")));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "abc"), "plain");
    // Deletion has to be exact too: read as a pattern, "a?c" would also match "abc".
    ASSERT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_group, "a?c")));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "abc"), "plain");
    EXPECT_EQ(envprm_get(env_prm_scope_group, "a?c"), "");
}

TEST_F(EnvPrm, FreedSlotsAreReused)
{
    char name[16];
    for (int i = 0; i < 10; i++) {
        std::snprintf(name, sizeof name, "p%d", i);
        ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, name, "v")));
    }
    int s3 = slot_of("g..p3");
    ASSERT_GE(s3, 0);
    ASSERT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_group, "p3")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_group, "p3"))) << "absent is fine";
    // The other names must still be found after the deletion. A search that stopped at the first
    // freed slot would lose those stored beyond it.
    for (int i = 4; i < 10; i++) {
        std::snprintf(name, sizeof name, "p%d", i);
        EXPECT_EQ(envprm_get(env_prm_scope_group, name), "v") << name;
    }
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "newcomer", "n")));
    // The new name takes the freed slot although slots that were never used remain, so setting and
    // deleting in turn does not eat up the store.
    EXPECT_EQ(slot_of("g..newcomer"), s3);

    // An empty value frees the slot too.
    int s5 = slot_of("g..p5");
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "p5", "")));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "p5"), "");
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "second", "s")));
    EXPECT_EQ(slot_of("g..second"), s5);
}

TEST_F(EnvPrm, BadArgumentsGiveStatuses)
{
    // A value may have 79 characters, which with the terminator makes 80 bytes. One more is
    // refused as a whole instead of being cut, and the old value stays.
    std::string v79(79, 'v'), v80(80, 'v');
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "long", v79.c_str())));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "long"), v79);
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, "long", v80.c_str()), ZEB_STS_INVBUFLEN);
    EXPECT_EQ(envprm_get(env_prm_scope_group, "long"), v79);

    // "g.." + name must stay below 80 characters.
    std::string n76(76, 'n'), n77(77, 'n');
    // With the prefix "g.." of 3 characters, 76 more make 79, the longest full name accepted; 77
    // make 80 and are refused.
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, n76.c_str(), "ok")));
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, n77.c_str(), "x"), ZEB_STS_INVBUFLEN);
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, "", "x"), ZEB_STS_INVARGPTR);
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, nullptr, "x"), ZEB_STS_INVARGPTR);
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, "n", nullptr), ZEB_STS_INVARGPTR);
    // 7 is neither the user nor the group scope.
    EXPECT_EQ(env_prm_set_parameter(7, "n", "x"), ZEB_STS_INVARGPTR);
    EXPECT_EQ(env_prm_get_parameter(env_prm_scope_group, "n", nullptr, 10), ZEB_STS_INVARGPTR);

    // The buffer length cuts the copy, always terminated.
    char small[5];
    // Five bytes hold four characters and the terminator. A cut copy still returns a good status,
    // so the status does not tell a caller that the value was longer.
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, "long", small, sizeof small)));
    EXPECT_STREQ(small, "vvvv");
}

TEST_F(EnvPrm, AFullStoreRefusesNewNamesOnly)
{
    char name[16];
    for (int i = 0; i < ENV_PRM_SLOTS; i++) {
        std::snprintf(name, sizeof name, "f%d", i);
        // This process is the only writer here, so the many writes that fill the store can go
        // without the node lock.
        ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter_nolock(env_prm_scope_group, name, "x"))) << i;
    }
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, "one_more", "x"), ZEB_STS_CACHEXHAU);
    // Updating a name that already has a slot needs no free one, so it works even in a full store.
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "f10", "updated")));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "f10"), "updated");
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "one_more", ""))) << "nothing to store";
    ASSERT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_group, "f500")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "one_more", "x")));
    // An empty store is filled from slot 0 upwards, so f500 sat in slot 500, and its deletion left
    // the only free place.
    EXPECT_EQ(slot_of("g..one_more"), 500);
}

// The caller keeps the slot pointer between reads to save the search. The pointer is only a hint:
// the read has to check that it still leads to the wanted name, search again if not, and set it to
// null when the name is gone.
TEST_F(EnvPrm, CachedSlotIsCheckedOnEveryRead)
{
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "100")));
    env_prm_slot_t *cache = nullptr;
    char buf[ENV_PRM_VALUE_SIZE];
    ASSERT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &cache)));
    EXPECT_STREQ(buf, "100");
    ASSERT_NE(cache, nullptr);
    env_prm_slot_t *remembered = cache;

    // An update rewrites the value in place, so the remembered pointer stays good and the read
    // returns the new value through it.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "200")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &cache)));
    EXPECT_STREQ(buf, "200");
    EXPECT_EQ(cache, remembered);

    // The slot goes to another parameter: the cached read must not return
    // that parameter's value under the old name.
    ASSERT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_user, "acp_pid")));
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "csv_pid", "999")));
    // The checks below mean something only if csv_pid really took over the remembered slot, so the
    // test stops here if it did not.
    ASSERT_EQ(slot_of("u.alice.csv_pid"), (int)(remembered - store()->slots));
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &cache)));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cache, nullptr);

    // The parameter comes back elsewhere: found again and remembered there.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "300")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &cache)));
    EXPECT_STREQ(buf, "300");
    ASSERT_NE(cache, nullptr);
    // csv_pid still occupies the old slot, so acp_pid had to go to another one.
    EXPECT_NE(cache, remembered);

    // Read by its whole key, as another user's process reads it: the same
    // slot, the same checks.
    env_prm_slot_t *by_key = nullptr;
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_key_cached("u.alice.acp_pid", buf, &by_key)));
    EXPECT_STREQ(buf, "300");
    EXPECT_EQ(by_key, cache);
    ASSERT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_user, "acp_pid")));
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "other", "x")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_key_cached("u.alice.acp_pid", buf, &by_key)));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(by_key, nullptr);
    // A key of ENV_PRM_NAME_SIZE characters would leave no room for its terminator.
    EXPECT_EQ(env_prm_get_key_cached(std::string(ENV_PRM_NAME_SIZE, 'u').c_str(), buf, &by_key), ZEB_STS_INVBUFLEN);
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "300")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &cache)));

    // A pointer that is not a slot of the store is not followed.
    env_prm_slot_t stranger{};
    // The name is the right one on purpose: a check of the name alone would accept this slot and
    // return "forged". Only its address shows that it does not belong to the store.
    std::strcpy(stranger.name, "u.alice.acp_pid");
    std::strcpy(stranger.value, "forged");
    cache = &stranger;
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &cache)));
    EXPECT_STREQ(buf, "300");
}

// The sequence word a reader keeps to skip reading an unchanged value: even
// between writes, moved by every write of the slot (the same value again,
// a deletion, the slot's reuse for another name), and odd for a pointer
// that is not a slot of the store, so that such a reader reads.
TEST_F(EnvPrm, SlotVersionMovesWithEveryWriteOfTheSlot)
{
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "100")));
    env_prm_slot_t *slot = nullptr;
    char buf[ENV_PRM_VALUE_SIZE];
    ASSERT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_user, "acp_pid", buf, &slot)));
    ASSERT_NE(slot, nullptr);
    uint32_t v = env_prm_slot_version(slot);
    EXPECT_EQ(v % 2u, 0u);
    EXPECT_EQ(env_prm_slot_version(slot), v) << "a read leaves it";
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "other", "1")));
    EXPECT_EQ(env_prm_slot_version(slot), v) << "another slot's write leaves it";

    // The order matters: the same value again, a new value, the deletion, and then another name
    // that takes the freed slot. The lambdas return nothing because ASSERT_TRUE leaves its
    // function with a plain return.
    const std::function<void()> writes[] = {
        [] { ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "100"))); },
        [] { ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "200"))); },
        [] { ASSERT_TRUE(zeb_sts_ok(env_prm_delete_parameter(env_prm_scope_user, "acp_pid"))); },
        [] { ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "csv_pid", "999"))); },
    };
    for (size_t i = 0; i < std::size(writes); i++) {
        SCOPED_TRACE(i);
        writes[i]();
        uint32_t now = env_prm_slot_version(slot);
        EXPECT_NE(now, v);
        EXPECT_EQ(now % 2u, 0u);
        // Each write is compared with the version after the write before it, so a single write
        // that fails to move the word is noticed.
        v = now;
    }
    EXPECT_EQ(slot_of("u.alice.csv_pid"), (int)(slot - store()->slots)) << "the last write reused the slot";

    env_prm_slot_t stranger{};
    EXPECT_EQ(env_prm_slot_version(&stranger), 1u);
    EXPECT_EQ(env_prm_slot_version(nullptr), 1u);
    // This address lies within the slot array, so a range check alone would let it pass; it also
    // has to fall on the start of a slot.
    EXPECT_EQ(env_prm_slot_version(reinterpret_cast<env_prm_slot_t *>(store()->slots[0].value)), 1u)
        << "inside a slot but not at its start";
}

TEST_F(EnvPrm, ProcessesShareParametersByUserAndGroup)
{
    ASSERT_TRUE(zeb_sts_ok(env_set_group("OPS")));
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "mine", "alice's")));

    // bob, in the same group, sees the group's parameters, not alice's own.
    pid_t pid = envprm_spawn([] {
        // The user is changed after the fork and so only in the child; the parent stays alice.
        // Each return value from 1 to 4 names the step that failed.
        env_prm_test_set_user("bob");
        if (!zeb_sts_ok(env_set_group("OPS")))
            return 1;
        if (envprm_get(env_prm_scope_user, "mine") != "")
            return 2;
        if (!zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "shared", "from bob")))
            return 3;
        if (!zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "mine", "bob's")))
            return 4;
        return 0;
    });
    ASSERT_EQ(envprm_wait(pid), 0);
    EXPECT_EQ(envprm_get(env_prm_scope_group, "shared"), "from bob");
    EXPECT_EQ(envprm_get(env_prm_scope_user, "mine"), "alice's");

    // A change here is seen there.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "shared", "changed by alice")));
    // This is a new process with a new mapping. It finds bob's own value although the process that
    // wrote it has ended, so parameters outlive their writer.
    pid = envprm_spawn([] {
        env_prm_test_set_user("bob");
        return envprm_get(env_prm_scope_group, "shared") == "changed by alice" &&
                       envprm_get(env_prm_scope_user, "mine") == "bob's"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(envprm_wait(pid), 0);
}

TEST_F(EnvPrm, ConcurrentWritersLoseNothing)
{
    constexpr int kProcs = 4, kEach = 60;
    // The store is created before the fork, so that the children compete only for slots and not
    // for its creation.
    store();
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; p++) {
        pids.push_back(envprm_spawn([p] {
            char name[32], value[32];
            for (int i = 0; i < kEach; i++) {
                std::snprintf(name, sizeof name, "w%d_%d", p, i);
                // Every value is unique to its writer and step: writer 3 at step 59 stores 3 *
                // 1000 + 59 = 3059 under w3_59, which is read back at the end.
                std::snprintf(value, sizeof value, "%d", p * 1000 + i);
                if (!zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, name, value)))
                    return 1;
            }
            return 0;
        }));
    }
    for (pid_t pid : pids)
        EXPECT_EQ(envprm_wait(pid), 0);

    std::set<std::string> names;
    uint32_t index = 0;
    int count = 0;
    // The walk counts slots and the set collects names. A slot overwritten by a second writer
    // lowers both numbers, while one name stored in two slots makes the set smaller than the
    // count.
    while (env_prm_slot_t *s = env_prm_next_slot(&index)) {
        env_prm_slot_t copy;
        env_prm_read_slot(s, &copy);
        names.insert(copy.name);
        count++;
    }
    EXPECT_EQ(count, kProcs * kEach) << "two writers took the same slot";
    EXPECT_EQ(names.size(), (size_t)(kProcs * kEach));
    EXPECT_EQ(envprm_get(env_prm_scope_group, "w3_59"), "3059");
}

TEST_F(EnvPrm, ReaderNeverSeesATornValue)
{
    // The two values differ in every byte and in length, so that a read in
    // the middle of a rewrite shows.
    const std::string a(79, 'A'), b(41, 'B');
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "torn", a.c_str())));
    // No byte is ever sent through this pipe. It only tells the reader that the writer has closed
    // its end, which a read reports as 0.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t writer = envprm_spawn([&] {
        close(done[0]);
        int failed = 0;
        // Even steps write the 41 B's and odd steps the 79 A's, so every write changes the whole
        // value. There is only one writer, so the setter without the lock will do.
        for (int i = 0; i < 200000; i++)
            if (!zeb_sts_ok(env_prm_set_parameter_nolock(env_prm_scope_group, "torn", (i & 1) ? a.c_str() : b.c_str())))
                failed = 1;
        close(done[1]);
        return failed;
    });
    // The parent has to close its own copy of the write end; while that stayed open, read would
    // never report the end.
    close(done[1]);
    // While the writer is still busy, read now returns -1 at once instead of blocking the loop.
    fcntl(done[0], F_SETFL, O_NONBLOCK);

    env_prm_slot_t *cache = nullptr;
    long reads = 0, torn = 0;
    char c;
    // The limit ends the loop even if the writer is slower than two million reads.
    for (; reads < 2000000; reads++) {
        char buf[ENV_PRM_VALUE_SIZE];
        // Odd reads search by name and even reads go through the remembered slot, so both ways of
        // reading meet the running writer.
        if (reads % 2)
            EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, "torn", buf, sizeof buf)));
        else
            EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter_cached(env_prm_scope_group, "torn", buf, &cache)));
        if (buf != a && buf != b)
            torn++;
        // The pipe is asked only once in 1024 reads, so that system calls do not take time from
        // the reads under test.
        if (reads % 1024 == 0 && read(done[0], &c, 1) == 0)
            break; // the writer has finished
    }
    close(done[0]);
    EXPECT_EQ(envprm_wait(writer), 0);
    EXPECT_EQ(torn, 0) << "out of " << reads << " reads";
}

TEST_F(EnvPrm, ASlotLeftHalfWrittenIsReadAndRepaired)
{
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "victim", "value")));
    env_prm_store_t *st = store();
    int i = slot_of("g..victim");
    ASSERT_GE(i, 0);
    // An odd sequence word marks a write in progress. Setting the lowest bit by hand leaves the
    // slot as a dead writer would, with nobody left to make the word even.
    st->seq[i] |= 1u; // a writer died in the middle of its write
    // The read must neither wait for ever nor fail: it returns the value and leaves the word even
    // again.
    EXPECT_EQ(envprm_get(env_prm_scope_group, "victim"), "value");
    EXPECT_EQ(st->seq[i] % 2u, 0u);

    // The same state met by a writer. Adding one before and one after the write would not do here:
    // 5 would become 7, which is still odd.
    st->seq[i] |= 1u;
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "victim", "next")));
    EXPECT_EQ(st->seq[i] % 2u, 0u);
    EXPECT_EQ(envprm_get(env_prm_scope_group, "victim"), "next");
}

// A process remembers where names were found, and that they were absent:
// every write of another process, whichever slot it takes, is seen by the
// next read all the same.
TEST_F(EnvPrm, ReadsFollowOtherProcessesWritesAfterRepeatedLookups)
{
    // Runs one operation in another process and returns its exit status. An op that begins with
    // 's' sets the value; any other op deletes the name and ignores the value.
    auto in_child = [](const char *op, const char *name, const char *value) {
        pid_t pid = envprm_spawn([op, name, value] {
            zeb_status_t sts = op[0] == 's' ? env_prm_set_parameter(env_prm_scope_group, name, value)
                                            : env_prm_delete_parameter(env_prm_scope_group, name);
            return zeb_sts_ok(sts) ? 0 : 1;
        });
        return envprm_wait(pid);
    };
    // More absent names than a process remembers, each read twice.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(envprm_get(env_prm_scope_group, ("absent" + std::to_string(i)).c_str()), "");
    // The rows are one sequence: each starts from the store as the row before left it, so they
    // cannot be reordered or run alone.
    struct {
        const char *op, *name, *value; // what another process does
        const char *read, *expect;     // what this one reads next
    } rows[] = {
        {"set", "absent3", "now here", "absent3", "now here"},
        {"set", "absent39", "late", "absent39", "late"},
        {"set", "absent3", "changed", "absent3", "changed"},
        {"delete", "absent3", "", "absent3", ""},
        // absent3's slot goes to another name: not read under the old one.
        {"set", "taker", "t", "absent3", ""},
        {"set", "taker", "t", "taker", "t"},
        {"set", "absent3", "back", "absent3", "back"},
        {"set", "absent0", "", "absent0", ""},
    };
    for (const auto &r : rows) {
        // Read before and after: the first read is remembered.
        (void)envprm_get(env_prm_scope_group, r.read);
        (void)envprm_get(env_prm_scope_group, r.name);
        ASSERT_EQ(in_child(r.op, r.name, r.value), 0) << r.op << " " << r.name;
        // The first read must notice the other process's write; the second goes through whatever
        // the first one remembered and must agree.
        EXPECT_EQ(envprm_get(env_prm_scope_group, r.read), r.expect) << r.op << " " << r.name;
        EXPECT_EQ(envprm_get(env_prm_scope_group, r.read), r.expect) << r.op << " " << r.name << " (again)";
    }
    EXPECT_GE(slot_of("g..taker"), 0);

    // A store mapped anew after a detach is searched afresh.
    env_prm_detach_space();
    EXPECT_EQ(envprm_get(env_prm_scope_group, "absent3"), "back");
    EXPECT_EQ(envprm_get(env_prm_scope_group, "absent5"), "");
}

TEST_F(EnvPrm, AWriteThatCannotLockWritesNothing)
{
    // The store is made beforehand, so that the failures below come from the lock and not from a
    // missing store.
    store();
    // Something that is not a directory where the lock directory belongs.
    int fd = open((root + "/lock").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_group, "locked", "x"),
              ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED));
    // A deletion changes a slot as well, so it needs the same lock and fails with the same status.
    EXPECT_EQ(env_prm_delete_parameter(env_prm_scope_group, "locked"),
              ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED));
    // Reading still works while the lock cannot be taken. The raw scan that follows shows that the
    // refused set did not even claim a slot for the name.
    EXPECT_EQ(envprm_get(env_prm_scope_group, "locked"), "");
    EXPECT_EQ(slot_of("g..locked"), -1);
}

TEST_F(EnvPrm, ApplicationsOnlyMapAnExistingStore)
{
    env_set_process_role(env_role_application);
    // The buffer starts with other text to show that a refused read empties it and does not leave
    // old content for the caller.
    char buf[ENV_PRM_VALUE_SIZE] = "junk";
    EXPECT_EQ(env_prm_get_parameter(env_prm_scope_user, "acp_pid", buf, sizeof buf), ZEB_STS_NOACP);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "1"), ZEB_STS_NOACP);
    EXPECT_EQ(env_prm_attach_space(), nullptr);
    // None of the refused calls may have created the file as a side effect.
    EXPECT_NE(access((root + "/" ENV_PRM_SEGMENT_NAME).c_str(), F_OK), 0);

    // A product process of the node starts and publishes.
    pid_t pid = envprm_spawn([] {
        env_set_process_role(env_role_acp);
        return zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "acp_pid", "4242")) ? 0 : 1;
    });
    ASSERT_EQ(envprm_wait(pid), 0);
    // The application's earlier failures are not remembered: once another process has created the
    // store, the next call maps it.
    EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter(env_prm_scope_user, "acp_pid", buf, sizeof buf)));
    EXPECT_STREQ(buf, "4242");
}

TEST_F(EnvPrm, WildcardCopiesAndSlotWalk)
{
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "http_info", "8080 1")));
    env_prm_test_set_user("bob");
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "http_info", "8081 2")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "other", "x")));
    env_prm_test_set_user("carol");
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "http_info", "gone")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "http_info", ""))); // freed, its name stays

    // The pattern is matched against full names, and the result is an array of pointers to slots
    // that ends with a null pointer. Carol's entry is missing because its value is empty, and
    // bob's "other" because its name does not match. The caller gives the array back with
    // env_free_wild_shmem_sbs.
    char **found = env_find_wild_shmem_sbs(env_sbs_cif, "u.*.http_info");
    ASSERT_NE(found, nullptr);
    std::set<std::string> got;
    int n = 0;
    for (; found[n] != nullptr; n++) {
        auto *slot = reinterpret_cast<env_prm_slot_t *>(found[n]);
        got.insert(std::string(slot->name) + "=" + slot->value);
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(got, (std::set<std::string>{"u.alice.http_info=8080 1", "u.bob.http_info=8081 2"}));
    env_free_wild_shmem_sbs(env_sbs_cif, found);

    // Without a match the result is still an array, holding only the closing null pointer, and it
    // has to be freed as well.
    found = env_find_wild_shmem_sbs(env_sbs_cif, "nothing*");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found[0], nullptr);
    env_free_wild_shmem_sbs(env_sbs_cif, found);

    uint32_t index = 0;
    int used = 0;
    while (env_prm_next_slot(&index) != nullptr)
        used++;
    // Two http_info entries with values, bob's "other" and carol's freed slot make 4. Unlike the
    // wildcard search, this walk does not skip a slot whose value is empty, so its callers have to
    // check the value.
    EXPECT_EQ(used, 4) << "next_slot walks every slot with a name";
    uint32_t end = index;
    EXPECT_EQ(env_prm_next_slot(&index), nullptr);
    // At the end the index stays where it is, so a further call returns null again and does not
    // start over.
    EXPECT_EQ(index, end);
}

// A name is "zeb", the group, a dot and the number padded to three digits. Without a group, SYSTEM
// stands in, and a longer group is cut to 8 characters: VERYLONGGROUP becomes VERYLONG.
TEST_F(EnvPrm, CounterPageNamesUseTheGroup)
{
    EXPECT_STREQ(env_get_prc_ctr_section_name(1), "zebSYSTEM.001");
    ASSERT_TRUE(zeb_sts_ok(env_set_group("VERYLONGGROUP")));
    EXPECT_STREQ(env_get_prc_ctr_section_name(42), "zebVERYLONG.042");
}

TEST_F(EnvPrm, NodeCountersBelongToTheirProcess)
{
    env_prm_detach_space();
    env_node_counters_t *before_attach = env_get_node_counters();
    env_prm_store_t *st = store();
    env_node_counters_t *mine = env_get_node_counters();
    EXPECT_EQ(mine, before_attach) << "attaching the store does not move the record";
    auto *seg = reinterpret_cast<unsigned char *>(st);
    auto *rec = reinterpret_cast<unsigned char *>(mine);
    // The record must lie wholly before or wholly after the mapped store; any overlap would mean
    // shared counters.
    EXPECT_TRUE(rec + sizeof *mine <= seg || rec >= seg + sizeof *st) << "the record is not in shared memory";

    // The counter may already hold something from earlier in this process, so both sides check the
    // difference from this value. The child inherits it through the fork.
    const uint32_t start = mine->qrm_queries_sent;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = envprm_spawn([&] {
        if (env_prm_create_space() == nullptr)
            return 1;
        for (int i = 0; i < 1000; i++)
            env_node_counter_add(&env_get_node_counters()->qrm_queries_sent, 1);
        // the parent's own counting after the fork never shows here
        char c;
        // Waits until the parent has done its 7 additions, since its byte is sent only after them.
        // A shared counter would then stand at 1007 above the start instead of 1000.
        if (read(fds[0], &c, 1) != 1)
            return 2;
        return env_get_node_counters()->qrm_queries_sent - start == 1000 ? 0 : 3;
    });
    for (int i = 0; i < 7; i++)
        env_node_counter_add(&mine->qrm_queries_sent, 1);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(envprm_wait(pid), 0);
    close(fds[0]);
    close(fds[1]);
    // The child has added 1000 and ended by now, so a shared record would show 1007 here.
    EXPECT_EQ(mine->qrm_queries_sent - start, 7u) << "another process's counting never shows here";
}

TEST_F(EnvPrm, RegisteredLayoutsMatchTheStructures)
{
    EXPECT_TRUE(zeb_sts_ok(ddc_first_call()));
    EXPECT_TRUE(zeb_sts_ok(env_prm_first_call()));
    EXPECT_STREQ(ddc_dtype_name(env_dt_node_counters), "env_node_counters_t");
    // The size is written as a number and not as sizeof, so a change of the record that alters its
    // registered size fails here.
    EXPECT_EQ(ddc_dtype_size(env_dt_node_counters), 3500u);
    EXPECT_EQ(ddc_check_dtype(env_dt_node_counters), ZEB_STS_OK);
    EXPECT_EQ(ddc_check_dtype(env_dt_var), ZEB_STS_OK);
}

} // namespace
