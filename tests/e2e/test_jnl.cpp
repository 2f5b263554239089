// Journal files made and used by real processes of a node: one child
// creates the journal on the node's default disk (made by its first start)
// and writes through it with completion routines run from its event
// dispatch; a second child reads it all back.  Teardown checks that the
// operator log holds no fatal line and the sanitizers reported nothing.
#include "harness.h"
#include "e2e_roles.h"

#include "knl/knl_jnl.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr uint32_t kFormatBlocks = 16;
constexpr uint32_t kBlocks = 32;

std::string e2e__hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

// Data block b holds its number in every byte's low bits.
std::vector<char> e2e__block(uint32_t b)
{
    std::vector<char> v(KNL_JNL_BLOCK_SIZE);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (char)((b * 7 + i) & 0xFF);
    return v;
}

std::vector<char> e2e__defn()
{
    std::vector<char> d(KNL_JNL_DEFN_SIZE);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (char)('A' + i % 26);
    return d;
}

uint32_t e2e__completed;
bool e2e__write_returned;
bool e2e__early;
void e2e__on_complete(void *param)
{
    e2e__completed++;
    if (!e2e__write_returned)
        e2e__early = true;
    (void)param;
}

// args: number of blocks to write.  Creates NODEA's journal of group SYSTEM
// on the default disk as the journal does (create, on a missing directory
// make it and create again, format, close), grows it, writes.
int e2e__jnl_write(const std::vector<std::string> &args)
{
    uint32_t n = (uint32_t)std::stoul(args.at(0));
    char disk[KNL_JNL_PATH_MAX], file[KNL_JNL_PATH_MAX], dir[KNL_JNL_PATH_MAX];
    knl_jnl_default_journal_disk(disk, sizeof disk);
    zeb_e2e_child_result("disk", disk);
    zeb_status_t s = knl_jnl_make_journal_filename(file, dir, disk, 1, 1, "SYSTEM", "NODEA");
    if (!zeb_sts_ok(s))
        return 1;
    zeb_e2e_child_result("file", file);
    std::vector<char> d = e2e__defn();
    knl_jnlfil_t rec = {-1, 0, nullptr};
    s = knl_jnl_open_create(&rec, file, d.data());
    zeb_e2e_child_result("first-create", e2e__hex(s));
    if (s == ZEB_STS_FATAL(JNL_STS_DNF)) {
        if (!zeb_sts_ok(knl_jnl_create_jnl_directory(dir)))
            return 1;
        s = knl_jnl_open_create(&rec, file, d.data());
    }
    if (!zeb_sts_ok(s))
        return 1;
    std::vector<char> zero(KNL_JNL_BLOCK_SIZE, 0);
    for (uint32_t i = 0; i < kFormatBlocks; i++)
        if (!zeb_sts_ok(knl_jnl_locate_block(&rec, i)) ||
            knl_jnl_file_write(&rec, zero.data(), KNL_JNL_BLOCK_SIZE) != (int32_t)KNL_JNL_BLOCK_SIZE)
            return 1;
    if (knl_jnl_file_close(&rec) != 0 || !zeb_sts_ok(knl_jnl_runtime_open(&rec, file)))
        return 1;
    uint32_t result = 0;
    if (!zeb_sts_ok(knl_jnl_change_alq(&rec, kFormatBlocks, kBlocks, &result)) || result != kBlocks)
        return 1;
    for (uint32_t b = 1; b <= n; b++) {
        std::vector<char> v = e2e__block(b);
        e2e__write_returned = false;
        s = knl_jnl_runtime_write(&rec, b, v.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_alloc_flush_block(),
                                  e2e__on_complete, nullptr);
        e2e__write_returned = true;
        if (!zeb_sts_ok(s))
            return 1;
    }
    zeb_e2e_child_result("before-dispatch", std::to_string(e2e__completed));
    for (int i = 0; i < 100 && e2e__completed < n; i++) {
        tim_dispatch();
        (void)evt_dispatch_all();
    }
    zeb_e2e_child_result("completed", std::to_string(e2e__completed));
    zeb_e2e_child_result("early", e2e__early ? "yes" : "no");
    s = knl_jnl_runtime_close(&rec);
    knl_jnl_release_file(&rec);
    return zeb_sts_ok(s) ? 0 : 1;
}

// args: file, number of blocks written.  Checks the header and every block.
int e2e__jnl_read(const std::vector<std::string> &args)
{
    const std::string &file = args.at(0);
    uint32_t n = (uint32_t)std::stoul(args.at(1));
    std::vector<char> d(KNL_JNL_DEFN_SIZE);
    if (!zeb_sts_ok(knl_jnl_get_jfile_defn(file.c_str(), d.data())) || d != e2e__defn())
        return 1;
    knl_jnlfil_t rec = {-1, 0, nullptr};
    if (!zeb_sts_ok(knl_jnl_runtime_open(&rec, file.c_str())))
        return 1;
    uint32_t bad = 0;
    for (uint32_t b = 1; b <= n; b++) {
        std::vector<char> got(KNL_JNL_BLOCK_SIZE);
        knl_jnl_iosb_t iosb;
        if (!zeb_sts_ok(knl_jnl_runtime_read(&rec, b, got.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_init_iosb(&iosb))) ||
            got != e2e__block(b))
            bad++;
    }
    zeb_e2e_child_result("bad-blocks", std::to_string(bad));
    (void)knl_jnl_runtime_close(&rec);
    knl_jnl_release_file(&rec);
    return bad == 0 ? 0 : 1;
}

constexpr e2e_role_t e2e__jnl_roles_table[] = {
    {"jnl-write", e2e__jnl_write},
    {"jnl-read", e2e__jnl_read},
    {nullptr, nullptr},
};

} // namespace

const e2e_role_t *e2e_jnl_roles()
{
    return e2e__jnl_roles_table;
}

namespace {

TEST(JnlE2E, JournalWrittenByOneProcessAndReadByAnother)
{
    zeb_e2e_cluster_t cluster;
    std::string why;
    ASSERT_TRUE(cluster.setup({"jnla"}, false, &why)) << why;
    zeb_e2e_node_t &node = cluster.node(0);

    const uint32_t n = 24;
    std::string out;
    ASSERT_EQ(node.run_child("jnl-write", {std::to_string(n)}, 30000, &out), 0) << out;
    // The node's first start made its disk; the journal lies on it.
    EXPECT_EQ(zeb_e2e_result_of(out, "disk"), node.root + "/disks/DISK0/") << out;
    std::string file = zeb_e2e_result_of(out, "file");
    EXPECT_EQ(file, node.root + "/disks/DISK0/zebjnl/SYSTEM/NODEA.J00");
    EXPECT_EQ(zeb_e2e_result_of(out, "first-create"), e2e__hex(ZEB_STS_FATAL(JNL_STS_DNF)));
    // Completions come from the event dispatch, after each write returned.
    EXPECT_EQ(zeb_e2e_result_of(out, "before-dispatch"), "0");
    EXPECT_EQ(zeb_e2e_result_of(out, "completed"), std::to_string(n));
    EXPECT_EQ(zeb_e2e_result_of(out, "early"), "no");

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((uint64_t)st.st_size, (uint64_t)(kBlocks + 2) * KNL_JNL_BLOCK_SIZE);

    ASSERT_EQ(node.run_child("jnl-read", {file, std::to_string(n)}, 30000, &out), 0) << out;
    EXPECT_EQ(zeb_e2e_result_of(out, "bad-blocks"), "0");
}

} // namespace
