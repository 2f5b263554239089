// Shared memory segments: several processes of one node (one temporary
// root directory) create, map and delete the same segments.
#include <gtest/gtest.h>

#include "runtime/err.h"
#include "knl/knl_file.h"
#include "knl/knl_mem.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../common/node_root.h"

namespace {

// Each test runs on a root directory of its own, so the segments of one test cannot be met by the
// next. The tests act through the knl calls and then check the result with plain stat and access,
// which relies on a segment being a file of the same name directly below root.
class KnlMem : public ::testing::Test {
protected:
    zeb_test_node_root_t node;
    std::string root;

    void SetUp() override
    {
        ASSERT_TRUE(node.make("knlmem"));
        root = node.path;
    }
    void TearDown() override
    {
        node.remove();
    }
    std::string path(const char *name) const { return root + "/" + name; }
};

// Runs body in a child process; returns its pid.  The body's result is the
// exit code.
template <typename F> pid_t knlmem_spawn(F body)
{
    pid_t pid = fork();
    // The child leaves with _exit, so it neither runs the exit handlers inherited from the test
    // program nor flushes its copied stdio buffers a second time.
    if (pid == 0)
        _exit(body());
    return pid;
}

int knlmem_wait(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    // A child ended by a signal is reported as 128 plus the signal number, for example 139 for
    // signal 11. A crash therefore cannot pass for one of the small codes the bodies return.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(KnlMem, CreateKeepsDataAndRewritesHeader)
{
    char *data = static_cast<char *>(knl_create_shmem_area(np_write, "SEG1", 1000));
    ASSERT_NE(data, nullptr);
    // The caller gets a pointer to the data, 36 bytes after the start of the mapping where the
    // header lies. The header's size counts both parts: 36 + 1000 = 1036, which is also the file
    // size checked below.
    auto *hdr = reinterpret_cast<knl_shmem_hdr_t *>(data - 36);
    EXPECT_STREQ(hdr->name, "SEG1");
    EXPECT_EQ(hdr->size, 1036u);

    struct stat st;
    ASSERT_EQ(stat(path("SEG1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_size, 1036);

    // Eight bytes include the terminator and fill offsets 990 to 997, close to the end of the 1000
    // bytes. The header is then spoiled on purpose: the unmap must still succeed with a size of 7
    // in it, and the next create must write name and size afresh.
    std::memcpy(data + 990, "persist", 8);
    std::memset(hdr->name, 'x', sizeof hdr->name);
    hdr->size = 7;
    EXPECT_TRUE(zeb_sts_ok(knl_unmap_shmem_area(data)));

    // This create finds the file that the unmap left behind. It has to keep the data and repair
    // the header, so a create is also the way to reopen an existing segment.
    char *again = static_cast<char *>(knl_create_shmem_area(np_none, "SEG1", 1000));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again + 990, "persist");
    hdr = reinterpret_cast<knl_shmem_hdr_t *>(again - 36);
    EXPECT_STREQ(hdr->name, "SEG1");
    EXPECT_EQ(hdr->size, 1036u);
    EXPECT_TRUE(zeb_sts_ok(knl_delete_shmem_area(again, nullptr)));
    EXPECT_NE(access(path("SEG1").c_str(), F_OK), 0);
}

TEST_F(KnlMem, MapNeedsAnExistingSegmentAndAGoodName)
{
    EXPECT_EQ(knl_map_shmem_area("NEVER", 100), nullptr);
    // A failed map must not leave a new file behind as a side effect.
    EXPECT_NE(access(path("NEVER").c_str(), F_OK), 0);

    struct {
        const char *name;
        bool ok;
    } rows[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", true}, // 31 characters fit the header
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", false},
        {"zebSYSTEM.001", true},
        {"../escape", false},
        {"a/b", false},
        {".hidden", false},
        {"", false},
    };
    for (auto &r : rows) {
        void *p = knl_create_shmem_area(np_write, r.name, 64);
        EXPECT_EQ(p != nullptr, r.ok) << r.name;
        if (p != nullptr) {
            EXPECT_STREQ(reinterpret_cast<knl_shmem_hdr_t *>(static_cast<char *>(p) - 36)->name, r.name);
            EXPECT_TRUE(zeb_sts_ok(knl_delete_shmem_area(p, nullptr)));
        }
    }
    // If ".." were followed, the file would land in the parent of the root, which is /tmp for a
    // root made directly there.
    EXPECT_NE(access("/tmp/escape", F_OK), 0);
}

TEST_F(KnlMem, AnUnusableRootEndsTheProcessRatherThanFallBack)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string file = path("plainfile");
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));

    // Two kinds of bad root are tried: a path that exists but is a plain file, and a directory
    // that does not exist.
    for (std::string bad : {file, std::string("/nonexistent/zeb/root")}) {
        // The call is expected to end its process with exit code 1, so it runs in a child.
        // Reaching the return gives 0 and fails the test. The reset comes after setenv because the
        // child inherits by fork the state set up for the parent's root.
        pid_t pid = knlmem_spawn([&] {
            setenv("ZEB_DIRECTORY", bad.c_str(), 1);
            knl_file_test_reset(nullptr);
            knl_create_shmem_area(np_write, "ROOTLESS", 64);
            return 0;
        });
        EXPECT_EQ(knlmem_wait(pid), 1) << bad;
    }
    // These are the places where a fallback would show: the working directory, the file system
    // root, a newly made /nonexistent and the root of this test.
    EXPECT_NE(access((std::string(cwd) + "/ROOTLESS").c_str(), F_OK), 0);
    EXPECT_NE(access("/ROOTLESS", F_OK), 0);
    EXPECT_NE(access("/nonexistent", F_OK), 0);
    EXPECT_NE(access(path("ROOTLESS").c_str(), F_OK), 0);
}

TEST_F(KnlMem, SymbolicLinkIsNotFollowed)
{
    // The link points to a file of 4 bytes. Had create or map gone through it with a size of 4096,
    // the target could have been resized, so its unchanged size is checked as well as the two null
    // results.
    std::string target = path("target");
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), path("LINKED").c_str()), 0);

    EXPECT_EQ(knl_create_shmem_area(np_write, "LINKED", 4096), nullptr);
    EXPECT_EQ(knl_map_shmem_area("LINKED", 4096), nullptr);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(KnlMem, ProcessesShareOneSegment)
{
    char *data = static_cast<char *>(knl_create_shmem_area(np_write, "SHARED", 4096));
    ASSERT_NE(data, nullptr);
    // The child maps the segment itself, as an unrelated process would.
    pid_t pid = knlmem_spawn([] {
        char *p = static_cast<char *>(knl_map_shmem_area("SHARED", 4096));
        if (p == nullptr)
            return 1;
        std::memcpy(p + 100, "from child", 11);
        return zeb_sts_ok(knl_unmap_shmem_area(p)) ? 0 : 2;
    });
    // Waiting for the child first puts its write before the read below. Exit code 1 would mean
    // that the child's map failed, 2 that its unmap failed.
    ASSERT_EQ(knlmem_wait(pid), 0);
    EXPECT_STREQ(data + 100, "from child");
    EXPECT_TRUE(zeb_sts_ok(knl_delete_shmem_area(data, nullptr)));
}

TEST_F(KnlMem, CreationRaceEndsInOneSegment)
{
    constexpr int kProcs = 8;
    for (int round = 0; round < 10; round++) {
        std::string name = "RACE" + std::to_string(round);
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> pids;
        for (int i = 1; i <= kProcs; i++) {
            pids.push_back(knlmem_spawn([&, i] {
                // Each child must close its own copy of the write end. A pipe reports end of file
                // only when the last write end is closed, so a child that kept one would wait for
                // itself forever.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1); // all start together when the gate closes
                char *p = static_cast<char *>(knl_create_shmem_area(np_write, name.c_str(), 4096));
                if (p == nullptr)
                    return 1;
                // Process i marks byte i, so bytes 1 to 8 end up set if all eight mapped the same
                // segment. Had the race left some process on a different file, its mark would be
                // absent from the segment mapped below.
                p[i] = (char)i;
                return 0;
            }));
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : pids)
            EXPECT_EQ(knlmem_wait(pid), 0) << name;
        char *p = static_cast<char *>(knl_map_shmem_area(name.c_str(), 4096));
        ASSERT_NE(p, nullptr);
        for (int i = 1; i <= kProcs; i++)
            EXPECT_EQ(p[i], (char)i) << name << " process " << i << " mapped another segment";
        EXPECT_TRUE(zeb_sts_ok(knl_delete_shmem_area(p, nullptr)));
    }
}

TEST_F(KnlMem, DeleteLeavesASegmentThatAnotherProcessMaps)
{
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    // The two pipes fix the order: the child signals once it has created the segment, and then
    // keeps it mapped until the parent has written 'P' and tried the delete.
    pid_t pid = knlmem_spawn([&] {
        char *p = static_cast<char *>(knl_create_shmem_area(np_write, "HELD", 128));
        if (p == nullptr)
            return 1;
        char c = 'm';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        return p[0] == 'P' ? 0 : 2; // the parent's write reached this mapping
    });
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);

    char *p = static_cast<char *>(knl_map_shmem_area("HELD", 128));
    ASSERT_NE(p, nullptr);
    p[0] = 'P';
    // The delete returns success although the file stays, because the child still has the segment
    // mapped. It does give up the parent's own mapping, which is why the parent maps again further
    // down.
    EXPECT_TRUE(zeb_sts_ok(knl_delete_shmem_area(p, nullptr)));
    EXPECT_EQ(access(path("HELD").c_str(), F_OK), 0) << "deleted while still mapped";

    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    // The child never unmaps; its exit ends the mapping. Only after this wait is the parent the
    // last user, so that the second delete can remove the file.
    EXPECT_EQ(knlmem_wait(pid), 0);

    p = static_cast<char *>(knl_map_shmem_area("HELD", 128));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 'P');
    EXPECT_TRUE(zeb_sts_ok(knl_delete_shmem_area(p, "HELD")));
    EXPECT_NE(access(path("HELD").c_str(), F_OK), 0);
}

} // namespace
