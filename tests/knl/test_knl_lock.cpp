// Node file locks between processes of one node (one temporary root).
#include <gtest/gtest.h>

#include "runtime/err.h"
#include "knl/knl_file.h"
#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../common/node_root.h"

namespace {

// The tests keep two refusals apart: this one means another holder's lock conflicts, so the same
// request can succeed later. The other means the request itself cannot be carried out, as with a
// bad name, a link in the file's place or a block that already holds its lock.
const zeb_status_t kAlreadyLocked = ZEB_STS_FATAL(KNL_STS_ALREADYLOCKED);
const zeb_status_t kLockFailed = ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED);

// Gives each test its own temporary root, so lock files left by one test cannot affect the next.
// Tests that need a second process fork it from the test body, and the child inherits this set-up.
class KnlLock : public ::testing::Test {
protected:
    zeb_test_node_root_t node;
    std::string root;

    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(node.make("knllock"));
        root = node.path;
        env_set_process_role(env_role_cli);
        env_prm_detach_space();
        env_prm_test_set_user("locktester");
    }
    void TearDown() override
    {
        env_prm_detach_space();
        env_prm_test_set_user(nullptr);
        env_set_process_role(env_role_application);
        node.remove();
    }
    // Builds the path a lock file is expected to have. Group "SALES" and resource
    // "zeb_cif_command" give root/lock/NSALES_zeb_cif_command.LCK; an empty group gives a name
    // starting with "N_".
    std::string lockfile(const char *group, const char *res) const
    {
        return root + "/lock/N" + group + "_" + res + ".LCK";
    }
};

// Runs body in a forked child and makes its result the exit status. The child leaves through
// _exit, so it never returns into the test framework or reaches TearDown, which would remove the
// root its parent still uses.
template <typename F> pid_t knllock_spawn(F body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// Returns the child's exit status, 128 plus the signal number if a signal ended it (SIGKILL, 9,
// gives 137), or -1 if the wait itself failed.
int knllock_wait(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A child that takes the lock, reports on the pipe, and holds it until the
// other pipe says so.
struct knllock_holder_t {
    pid_t pid = -1;
    int release_fd = -1;
};

knllock_holder_t knllock_hold(const char *res, bool exclusive)
{
    // The child reports on up; the byte that ends its hold arrives on down.
    int up[2], down[2];
    knllock_holder_t h;
    if (pipe(up) != 0 || pipe(down) != 0)
        return h;
    h.pid = knllock_spawn([&] {
        knl_lksb_t lk{};
        knl_init_lock(&lk, res);
        // The request is not queued, so a conflict is reported as 'n' at once instead of leaving
        // the parent waiting for an answer.
        char c = zeb_sts_ok(knl_get_node_lock(&lk, exclusive, 0, 0, 0)) ? 'y' : 'n';
        (void)!write(up[1], &c, 1);
        (void)!read(down[0], &c, 1);
        return zeb_sts_ok(knl_free_node_lock(&lk)) ? 0 : 1;
    });
    char c = 0;
    // Any answer but 'y' becomes pid -1, which the callers' ASSERT_GT on the pid turns into a test
    // failure.
    if (read(up[0], &c, 1) != 1 || c != 'y')
        h.pid = -1;
    close(up[0]);
    close(up[1]);
    close(down[0]);
    h.release_fd = down[1];
    return h;
}

void knllock_release(knllock_holder_t &h)
{
    // The byte is needed: the child inherited its own copy of this write end, so closing ours
    // would not end its read.
    char c = 'r';
    (void)!write(h.release_fd, &c, 1);
    close(h.release_fd);
    // Waiting for the exit means the lock is gone by the time this returns, so the caller may
    // request it straight away.
    knllock_wait(h.pid);
}

TEST_F(KnlLock, SharedHoldersExcludeAnExclusiveOne)
{
    knllock_holder_t a = knllock_hold("zeb_test_res", false);
    ASSERT_GT(a.pid, 0);
    knllock_holder_t b = knllock_hold("zeb_test_res", false);
    ASSERT_GT(b.pid, 0) << "a second shared holder must be granted";

    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_test_res");
    EXPECT_EQ(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0), kAlreadyLocked);
    EXPECT_EQ(lk.lock_sts, knl_lock_not_granted);
    EXPECT_EQ(lk.ui32lockid, KNL_LOCK_NO_HANDLE);
    // The same block is used again without a new init, so a refused request must leave it fit for
    // another try.
    EXPECT_TRUE(zeb_sts_ok(knl_get_node_lock(&lk, ZEB_FALSE, 0, 0, 0)));
    EXPECT_EQ(lk.lock_sts, knl_lock_granted);
    EXPECT_EQ(lk.status, 1u);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    EXPECT_EQ(lk.lock_sts, knl_lock_not_granted);
    EXPECT_EQ(lk.status, 0u);

    knllock_release(a);
    knllock_release(b);
    // Exclusive access is possible only now: either of the two shared holders alone would still
    // block it.
    EXPECT_TRUE(zeb_sts_ok(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
}

TEST_F(KnlLock, TwoBlocksOfOneProcessExcludeEachOther)
{
    // Classic POSIX record locks belong to the process and would not conflict here. The test
    // requires a lock to belong to its block instead.
    knl_lksb_t a{}, b{};
    knl_init_lock(&a, "zeb_same_process");
    knl_init_lock(&b, "zeb_same_process");
    ASSERT_TRUE(zeb_sts_ok(knl_get_node_lock(&a, ZEB_TRUE, 0, 0, 0)));
    EXPECT_EQ(knl_get_node_lock(&b, ZEB_FALSE, 0, 0, 0), kAlreadyLocked);
    // A block that holds its lock cannot take it again.
    EXPECT_EQ(knl_get_node_lock(&a, ZEB_TRUE, 0, 0, 0), kLockFailed);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&a)));
    EXPECT_TRUE(zeb_sts_ok(knl_get_node_lock(&b, ZEB_FALSE, 0, 0, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&b)));
}

TEST_F(KnlLock, QueuedRequestWaitsForTheHolder)
{
    knllock_holder_t h = knllock_hold("zeb_queued", true);
    ASSERT_GT(h.pid, 0);
    // Release the holder from another process after a moment, while this
    // one waits in the call.
    pid_t releaser = knllock_spawn([&] {
        usleep(300 * 1000);
        char c = 'r';
        // Only the byte is sent from here. The holder is not this process's child, so the parent
        // has to collect its exit status.
        return write(h.release_fd, &c, 1) == 1 ? 0 : 1;
    });
    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_queued");
    // The clock starts after the fork, when the releaser may already be sleeping. The check below
    // therefore asks for 200 ms of the 300 ms delay.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(zeb_sts_ok(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, ZEB_TRUE)));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_EQ(lk.lock_sts, knl_lock_granted);
    EXPECT_EQ(lk.ui32doorbellid, KNL_LOCK_NO_HANDLE) << "the doorbell is closed once granted";
    // The doorbell file stays on disk after the grant; only the handle to it is closed.
    EXPECT_EQ(access((root + "/lock/N_zeb_queued.BLK").c_str(), F_OK), 0);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    EXPECT_EQ(knllock_wait(releaser), 0);
    close(h.release_fd);
    knllock_wait(h.pid);
}

TEST_F(KnlLock, FilesLiveInTheGroupNamespaceOfTheLockDirectory)
{
    ASSERT_TRUE(zeb_sts_ok(env_set_group("SALES")));
    knl_lksb_t lk{};
    lk.type = 77;
    knl_init_lock(&lk, "zeb_cif_command");
    EXPECT_EQ(lk.type, 77u) << "init keeps the caller's type";
    ASSERT_TRUE(zeb_sts_ok(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0)));
    EXPECT_EQ(std::string(lk.szfilename), lockfile("SALES", "zeb_cif_command"));
    EXPECT_EQ(lk.imode, 0);

    struct stat st;
    // lstat, unlike stat, would show a link standing in for the directory.
    ASSERT_EQ(lstat((root + "/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(stat(lk.szfilename, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));

    // The node-wide form ignores the group: every group shares the file.
    knl_init_lock_nodewide(&lk, "zeb_everyone");
    ASSERT_TRUE(zeb_sts_ok(knl_get_node_lock(&lk, ZEB_FALSE, 0, 0, 0)));
    // SALES is still the group set above, yet the name has no group part.
    EXPECT_EQ(std::string(lk.szfilename), lockfile("", "zeb_everyone"));
    EXPECT_EQ(lk.imode, 1);
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
}

TEST_F(KnlLock, LockFilesAreNeverTruncatedNorFollowed)
{
    char dir[4096];
    // A fresh root has no lock directory, so this call must create it before the test can plant a
    // file there.
    ASSERT_TRUE(zeb_sts_ok(knl_lock_directory(dir, sizeof dir)));
    std::string file = lockfile("", "zeb_content");
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "precious", 8), 8);
    close(fd);

    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_content");
    ASSERT_TRUE(zeb_sts_ok(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_free_node_lock(&lk)));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // All eight bytes of "precious" remain; opening with truncation would have left 0.
    EXPECT_EQ(st.st_size, 8);

    // A planted link is refused and its target left alone.
    std::string target = root + "/victim";
    fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, "victim", 6), 6);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), lockfile("", "zeb_linked").c_str()), 0);
    knl_init_lock(&lk, "zeb_linked");
    EXPECT_EQ(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0), kLockFailed);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
}

TEST_F(KnlLock, ALinkedLockDirectoryIsRefused)
{
    std::string elsewhere = root + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // The link must be in place before the first lock call, which would otherwise create a real
    // directory.
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/lock").c_str()), 0);
    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_dir");
    EXPECT_EQ(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0), kLockFailed);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(KnlLock, NamesThatWouldLeaveTheLockDirectoryAreRefused)
{
    struct {
        const char *group;
        bool ok;
    } groups[] = {
        {"SALES", true}, {"a_b-c$1", true}, {"", true}, {"../x", false}, {"a/b", false},
        {"a.b", false},  {"a b", false},    {"..", false},
    };
    for (auto &g : groups) {
        // The name check and the setter must agree on each row. The empty group is valid and
        // stands for no group.
        EXPECT_EQ(knl_lock_valid_group_name(g.group) != 0, g.ok) << g.group;
        EXPECT_EQ(zeb_sts_ok(env_set_group(g.group)), g.ok) << g.group;
    }

    // A bad group that reached the store by another path still cannot
    // become part of a lock file's name.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_user, "group", "../../evil")));
    knl_lksb_t lk{};
    knl_init_lock(&lk, "zeb_res");
    EXPECT_EQ(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0), kLockFailed);
    EXPECT_NE(access((root + "/evil_zeb_res.LCK").c_str(), F_OK), 0);

    const char *resources[] = {"../up", "a/b", "", ".dot",
                               "a_resource_name_that_is_much_longer_than_sixty_three_characters_x"};
    for (const char *r : resources) {
        // The bad group is still stored, so the node-wide form is used: it leaves the group out,
        // and each refusal must then come from the resource name. The last name has 65 characters.
        knl_init_lock_nodewide(&lk, r);
        EXPECT_EQ(knl_get_node_lock(&lk, ZEB_TRUE, 0, 0, 0), kLockFailed) << r;
    }
}

TEST_F(KnlLock, RegisteredLayoutMatchesTheBlock)
{
    // Both first calls come before the lookups, which ask the type registry about the lock layer's
    // types.
    EXPECT_TRUE(zeb_sts_ok(ddc_first_call()));
    EXPECT_TRUE(zeb_sts_ok(knl_lock_first_call()));
    EXPECT_STREQ(ddc_dtype_name(knl_dt_lksb), "knl_lksb_t");
    EXPECT_EQ(ddc_check_dtype(knl_dt_lksb), ZEB_STS_OK);
    EXPECT_EQ(ddc_dtype_size(knl_dt_lock_sts), 4u);
}

} // namespace
