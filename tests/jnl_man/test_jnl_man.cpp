// Journal management on real files in a temporary node root: create,
// delete, modify, the definition read back from the files, the journal
// locks against another process, and open and close.
#include "jnl_man_fixture.h"

#include "tests/common/tmpfs_child.h"

#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace jnlman_test;

namespace {

class JnlMan : public JnlFixture {};

// The definition block as the layout gives it, byte by byte.
std::string golden_defn(const std::string &disk, const std::string &path, uint16_t disk_nr, uint16_t nr_disks,
                        uint32_t desired, uint32_t maximum, const std::string &group)
{
    std::string g(340, '\0');
    g[0] = 0;            // format
    g[4] = 5;            // version, little-endian u16
    g[5] = 0;
    g.replace(6, disk.size(), disk);
    g.replace(134, path.size(), path);
    g[262] = (char)(disk_nr & 0xFF);
    g[263] = (char)(disk_nr >> 8);
    g[264] = (char)(nr_disks & 0xFF);
    g[265] = (char)(nr_disks >> 8);
    for (int i = 0; i < 4; i++) {
        g[268 + i] = (char)((desired >> (8 * i)) & 0xFF);
        g[272 + i] = (char)((maximum >> (8 * i)) & 0xFF);
    }
    g.replace(276, 12, std::string("see jnlman!\0", 12));
    g.replace(308, group.size(), group);
    return g;
}

TEST_F(JnlMan, CreateWritesDefinitionBlocksAndFormattedFiles)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 0, 0}, {"disk1", 64, 96}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);

    // Sizes 0 take the default of 1000 blocks; the file holds the header
    // block and the formatted blocks 1..desired.
    fs::path f1 = file("DISK0", 1, 2), f2 = file("DISK1", 2, 2);
    ASSERT_TRUE(fs::exists(f1)) << f1;
    ASSERT_TRUE(fs::exists(f2)) << f2;
    EXPECT_EQ(fs::file_size(f1), 1001u * 512);
    EXPECT_EQ(fs::file_size(f2), 65u * 512);
    EXPECT_EQ(fs::status(f1).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::string b1 = slurp(f1), b2 = slurp(f2);
    EXPECT_EQ(b1.substr(0, 340), golden_defn(disk_path("DISK0"), f1.string(), 1, 2, 1000, 1000, "SYSTEM"));
    EXPECT_EQ(b2.substr(0, 340), golden_defn(disk_path("DISK1"), f2.string(), 2, 2, 64, 96, "SYSTEM"));
    // Block 1 of the first segment carries the format pattern.
    EXPECT_EQ((uint8_t)b1[512], 0xD0);
    EXPECT_EQ((uint8_t)b1[512 + 12], 0xFF);
    EXPECT_EQ((uint8_t)b1[1024], 0x7C);

    jnl_all_disks_description_t d;
    ASSERT_EQ(jnl_get_journal_defn(nullptr, &d), ZEB_STS_OK);
    ASSERT_EQ(d.nr_disks, 2u);
    EXPECT_EQ(d.dskdsc[0].dde_alq_nr_blox, 1000u);
    EXPECT_EQ(d.dskdsc[0].dde_usable_nr_blox, 1000u);
    EXPECT_EQ(d.dskdsc[0].dde_desi_nr_blox, 1000u);
    EXPECT_EQ(d.dskdsc[0].dde_maxi_nr_blox, 1000u);
    EXPECT_EQ(d.dskdsc[1].dde_alq_nr_blox, 64u);
    EXPECT_EQ(d.dskdsc[1].dde_maxi_nr_blox, 96u);
    EXPECT_STREQ(d.dskdsc[1].dde_file_name, f2.c_str());
    EXPECT_EQ(d.dskdsc[1].dde_file_name_length, f2.string().size());
    EXPECT_STREQ(d.dskdsc[1].dde_disk_name, disk_path("DISK1").c_str());
}

TEST_F(JnlMan, SizeLimitOnEveryDisk)
{
    struct row {
        uint32_t d1_desired, d1_max, d2_desired, d2_max;
        zeb_status_t want;
    } rows[] = {
        {64, 524288, 64, 64, ZEB_STS_EXCMAXSIZ},
        {524288, 64, 64, 64, ZEB_STS_EXCMAXSIZ},
        {64, 64, 64, 524288, ZEB_STS_EXCMAXSIZ}, // not only the first disk
        {64, 64, 600000, 64, ZEB_STS_EXCMAXSIZ},
        {64, 524287, 64, 524287, ZEB_STS_OK},
    };
    for (const row &w : rows) {
        jnl_all_disks_description_t r =
            make_request({{"DISK0", w.d1_desired, w.d1_max}, {"DISK1", w.d2_desired, w.d2_max}});
        EXPECT_EQ(check_journal_size(&r), w.want);
        EXPECT_EQ(jnl_create_journal(&r), w.want);
        if (w.want == ZEB_STS_OK) {
            EXPECT_EQ(journal_files().size(), 2u);
            EXPECT_EQ(jnl_delete_journal(), ZEB_STS_OK);
        }
        EXPECT_TRUE(journal_files().empty());
        EXPECT_EQ(jnl_modify_journal(&r), w.want == ZEB_STS_OK ? F(ZEB_STS_JOUNOTFOU) : w.want);
    }
    jnl_all_disks_description_t none = make_request({});
    EXPECT_EQ(check_journal_size(&none), ZEB_STS_OK);
}

TEST_F(JnlMan, CreateOverAnExistingJournalTouchesNothing)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    std::string before = slurp(file("DISK0", 1, 1));
    jnl_all_disks_description_t again = make_request({{"DISK1", 128, 128}, {"DISK2", 0, 0}});
    EXPECT_EQ(jnl_create_journal(&again), F(ZEB_STS_JOUALREXI));
    EXPECT_EQ(slurp(file("DISK0", 1, 1)), before);
    EXPECT_EQ(journal_files().size(), 1u);
}

TEST_F(JnlMan, MissingFileFailsEveryReadOfTheDefinition)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}, {"DISK1", 64, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    fs::remove(file("DISK1", 2, 2));
    jnl_all_disks_description_t d;
    EXPECT_EQ(jnl_get_journal_defn(nullptr, &d), F(ZEB_STS_JOUFILMIS));
    // A damaged journal is in the way of a create: its status comes back.
    EXPECT_EQ(jnl_create_journal(&r), F(ZEB_STS_JOUFILMIS));
    EXPECT_TRUE(fs::exists(file("DISK0", 1, 2)));
    jnl_channel_t ch = nullptr;
    EXPECT_EQ(jnl_open_journal(nullptr, 0, 1, &ch, 0), F(ZEB_STS_JOUFILMIS));
    EXPECT_EQ(ch, nullptr);
}

TEST_F(JnlMan, FailedSecondDiskRemovesTheFirstFile)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}, {"NOSUCHDISK", 64, 64}});
    zeb_status_t s = jnl_create_journal(&r);
    EXPECT_FALSE(zeb_sts_ok(s));
    EXPECT_TRUE(journal_files().empty());
    jnl_all_disks_description_t d;
    EXPECT_EQ(jnl_get_journal_defn(nullptr, &d), F(ZEB_STS_JOUNOTFOU));
}

// A RAM disk cannot keep a journal over a restart.  A create that names
// one is refused with that reason, the file already made on the first
// disk is removed, and the operator log says which directory and why, once.
// DISK1 is a tmpfs in the private mount namespace of a forked child.
TEST_F(JnlMan, ARamDiskIsRefusedForWhatItIs)
{
    if (knl_jnl_drive_type(disk_path("DISK0").c_str()) != knl_jnl_drive_fixed)
        GTEST_SKIP() << "the test root is not on a fixed disk";
    std::string fails;
    bool mounted = zeb_test_in_tmpfs_child((jroot / "DISK1").string(), "size=1m", [&]() {
        unsetenv("ZEB_SCAN_ALL"); // judge the disks by their kind
        std::string fails;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok)
                fails += what + "\n";
        };
        check(knl_jnl_drive_type(disk_path("DISK1").c_str()) == knl_jnl_drive_ramdisk, "DISK1 is no RAM disk");
        jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}, {"DISK1", 64, 64}});
        zeb_status_t s = jnl_create_journal(&r);
        check(s == F(ZEB_STS_JOURAMDISK), "create gave " + std::to_string(s));
        check(journal_files().empty(), "a journal file is left");
        jnl_all_disks_description_t d;
        check(jnl_get_journal_defn(nullptr, &d) == F(ZEB_STS_JOUNOTFOU), "a journal is defined");
        std::string text = log(), line = "journal disk " + disk_path("DISK1") + " refused: drive is a RAM disk";
        size_t at = text.find(line);
        check(at != std::string::npos && text.find(line, at + 1) == std::string::npos,
              "not exactly one log line \"" + line + "\" in:\n" + text);
        // the fixed disk alone is still fine
        r = make_request({{"DISK0", 64, 64}});
        check(jnl_create_journal(&r) == ZEB_STS_OK, "DISK0 alone refused");
        return fails;
    }, &fails);
    if (!mounted)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(fails, "");
}

TEST_F(JnlMan, DeleteRemovesEveryFileAndReportsNone)
{
    EXPECT_EQ(jnl_delete_journal(), F(ZEB_STS_JOUNOTFOU));
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}, {"DISK1", 64, 64}, {"DISK2", 32, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    EXPECT_EQ(journal_files().size(), 3u);
    EXPECT_EQ(jnl_delete_journal(), ZEB_STS_OK);
    EXPECT_TRUE(journal_files().empty());
    EXPECT_EQ(jnl_delete_journal(), F(ZEB_STS_JOUNOTFOU));
}

TEST_F(JnlMan, ModifyChangesOnlyWhatDiffers)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 128}, {"DISK1", 64, 128}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    std::string p1 = file("DISK0", 1, 2).string(), p2 = file("DISK1", 2, 2).string();
    auto mod = [](const std::string &path, uint32_t desired, uint32_t maximum) {
        jnl_all_disks_description_t m = make_request({{"DISK1", desired, maximum}});
        std::snprintf(m.dskdsc[0].dde_file_name, sizeof m.dskdsc[0].dde_file_name, "%s", path.c_str());
        m.dskdsc[0].dde_file_name_length = (uint32_t)path.size();
        return m;
    };
    jnl_all_disks_description_t m = mod(p2, 64, 128);
    EXPECT_EQ(jnl_modify_journal(&m), ZEB_STS_NOCHANGES);
    m = mod(p2, 0, 0); // 0 is "unchanged"
    EXPECT_EQ(jnl_modify_journal(&m), ZEB_STS_NOCHANGES);
    m = mod(jroot.string() + "/DISK2/zebjnl/SYSTEM/" + node + ".J11", 64, 256);
    EXPECT_EQ(jnl_modify_journal(&m), F(ZEB_STS_DSKNOTSET));
    m = mod(p2, 0, 524288);
    EXPECT_EQ(jnl_modify_journal(&m), ZEB_STS_EXCMAXSIZ);

    std::string before1 = slurp(p1);
    m = mod(p2, 0, 4096);
    EXPECT_EQ(jnl_modify_journal(&m), ZEB_STS_OK);
    EXPECT_EQ(slurp(p1), before1);
    std::string b2 = slurp(p2);
    EXPECT_EQ(b2.substr(0, 340), golden_defn(disk_path("DISK1"), p2, 2, 2, 64, 4096, "SYSTEM"));
    EXPECT_NE(log().find("has been modified on device " + disk_path("DISK1")), std::string::npos) << log();
    jnl_all_disks_description_t d;
    ASSERT_EQ(jnl_get_journal_defn(nullptr, &d), ZEB_STS_OK);
    EXPECT_EQ(d.dskdsc[1].dde_maxi_nr_blox, 4096u);
    EXPECT_EQ(d.dskdsc[1].dde_desi_nr_blox, 64u);
}

TEST_F(JnlMan, ModifyOfAMovedFileRecordsWhereItIsNow)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 128}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    // The file moves to another disk (as after a disk was copied).
    fs::create_directories(jroot / "DISK2" / "zebjnl" / "SYSTEM");
    fs::rename(file("DISK0", 1, 1), file("DISK2", 1, 1));
    std::string p = file("DISK2", 1, 1).string();
    jnl_all_disks_description_t m = make_request({{"DISK2", 96, 0}});
    std::snprintf(m.dskdsc[0].dde_file_name, sizeof m.dskdsc[0].dde_file_name, "%s", p.c_str());
    m.dskdsc[0].dde_file_name_length = (uint32_t)p.size();
    EXPECT_EQ(jnl_modify_journal(&m), ZEB_STS_OK);
    EXPECT_EQ(slurp(p).substr(0, 340), golden_defn("DISK2", p, 1, 1, 96, 128, "SYSTEM"));
}

TEST_F(JnlMan, SpuriousAndForeignFiles)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}, {"DISK1", 64, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    fs::path f1 = file("DISK0", 1, 2), f2 = file("DISK1", 2, 2);
    std::string orig2 = slurp(f2);
    jnl_all_disks_description_t d;

    // Fields of the second file's definition block that no creator writes,
    // or that contradict the first file.
    struct row {
        const char *what;
        uint32_t off;
        std::vector<uint8_t> bytes;
        zeb_status_t want;
    } rows[] = {
        {"disk 0", 262, {0, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"disk 17 of 2", 262, {17, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"disk 3 of 2", 262, {3, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"disk 0xFFFF", 262, {0xFF, 0xFF}, F(ZEB_STS_SPUJOUFIL)},
        {"17 disks", 264, {17, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"0 disks", 264, {0, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"3 disks", 264, {3, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"disk 1 again", 262, {1, 0}, F(ZEB_STS_SPUJOUFIL)},
        {"version 4", 4, {4, 0}, F(ZEB_STS_JOUFORCHA)},
        {"format 1", 0, {1}, F(ZEB_STS_JOUFORCHA)},
    };
    for (const row &w : rows) {
        std::ofstream(f2, std::ios::binary) << orig2;
        put_bytes(f2, w.off, w.bytes.data(), w.bytes.size());
        EXPECT_EQ(jnl_get_journal_defn(nullptr, &d), w.want) << w.what;
        EXPECT_EQ(jnl_create_journal(&r), w.want) << w.what;
    }
    EXPECT_NE(log().find("Spurious journal file \"" + f2.string() + "\" for \"" + f1.string() + "\""),
              std::string::npos)
        << log();

    // A file shorter than its definition block.
    std::ofstream(f2, std::ios::binary) << orig2.substr(0, 100);
    EXPECT_FALSE(zeb_sts_ok(jnl_get_journal_defn(nullptr, &d)));
    std::ofstream(f2, std::ios::binary) << orig2;
    EXPECT_EQ(jnl_get_journal_defn(nullptr, &d), ZEB_STS_OK);
}

TEST_F(JnlMan, OneFileReachedThroughTwoDisksCountsOnce)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    fs::create_directory_symlink(jroot / "DISK0", jroot / "DISK9");
    jnl_all_disks_description_t d;
    ASSERT_EQ(jnl_get_journal_defn(nullptr, &d), ZEB_STS_OK);
    EXPECT_EQ(d.nr_disks, 1u);
    EXPECT_EQ(d.dskdsc[0].dde_alq_nr_blox, 64u);
}

TEST_F(JnlMan, NamesThatCannotBePartOfAPathAreRefused)
{
    struct {
        const char *name;
        bool ok;
    } groups[] = {{"SYSTEM", true}, {"g1_$-x", true}, {"", false}, {"a/b", false}, {"..", false},
                  {"a.b", false}, {"a b", false}, {"abcdefghijabcdefghijabcdefghij1", true},
                  {"abcdefghijabcdefghijabcdefghij12", false}, {"\xc3\xa9t\xc3\xa9", false}};
    for (const auto &g : groups)
        EXPECT_EQ(zeb_sts_ok(jnlman__check_group_name(g.name)), g.ok) << g.name;
    std::string n53(53, 'N'), n54(54, 'N');
    struct {
        const char *name;
        bool ok;
    } nodes[] = {{"NODEA", true}, {"node-7_$", true}, {n53.c_str(), true}, {n54.c_str(), false},
                 {"", false}, {"NODE/../X", false}, {"10.1.2.3", false}, {"a:b", false}};
    for (const auto &n : nodes)
        EXPECT_EQ(zeb_sts_ok(jnlman__check_node_name(n.name)), n.ok) << n.name;

    // A group the parameter store accepts but a definition block cannot
    // hold: every call that builds a path refuses it, nothing is made.
    ASSERT_EQ(env_set_group("G2345678901234567890123456789012345"), ZEB_STS_OK);
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}});
    EXPECT_EQ(jnl_create_journal(&r), F(ZEB_STS_GRPNAMILL));
    EXPECT_EQ(jnl_delete_journal(), F(ZEB_STS_GRPNAMILL));
    EXPECT_EQ(jnl_modify_journal(&r), F(ZEB_STS_GRPNAMILL));
    jnl_all_disks_description_t d;
    EXPECT_EQ(jnl_get_journal_defn(nullptr, &d), F(ZEB_STS_GRPNAMILL));
    EXPECT_TRUE(journal_files().empty());

    // A group of its own gets its own directory.
    ASSERT_EQ(env_set_group("OPS"), ZEB_STS_OK);
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    EXPECT_TRUE(fs::exists(file("DISK0", 1, 1, "OPS")));
    EXPECT_EQ(slurp(file("DISK0", 1, 1, "OPS")).substr(308, 4), std::string("OPS\0", 4));
}

// A second process holds the owner lock exclusively, as the ACP that
// serves the journal does: the commands give up at once.
TEST_F(JnlMan, CommandsStayOffAJournalItsNodeServes)
{
    jnl_all_disks_description_t r = make_request({{"DISK0", 64, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);

    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    char name[256];
    knl_node_id_to_name(&own, name, sizeof name);
    std::string res = std::string("zeb_jam_o_") + name;
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    if (pid == 0) {
        knl_lksb_t l{};
        knl_init_lock(&l, res.c_str());
        char c = zeb_sts_ok(knl_get_cluster_lock(&l, 1, 0, 0, 0)) ? 'y' : 'n';
        (void)!write(up[1], &c, 1);
        (void)!read(down[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    knl_lksb_t o, s;
    EXPECT_EQ(jam_grab_jnl_lock(nullptr, &o, &s), F(KNL_STS_ALREADYLOCKED));
    EXPECT_EQ(jam_grab_owner_lock(nullptr, &o), F(KNL_STS_ALREADYLOCKED));
    EXPECT_EQ(jnl_delete_journal(), F(ZEB_STS_JOUINUSE));
    EXPECT_EQ(jnl_create_journal(&r), F(ZEB_STS_JOUINUSE));
    jnl_all_disks_description_t m = make_request({{"DISK0", 96, 0}});
    std::string p = file("DISK0", 1, 1).string();
    std::snprintf(m.dskdsc[0].dde_file_name, sizeof m.dskdsc[0].dde_file_name, "%s", p.c_str());
    m.dskdsc[0].dde_file_name_length = (uint32_t)p.size();
    EXPECT_EQ(jnl_modify_journal(&m), F(ZEB_STS_JOUINUSE));
    EXPECT_EQ(journal_files().size(), 1u);

    (void)!write(down[1], "x", 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    for (int fd : {up[0], up[1], down[0], down[1]})
        close(fd);

    // Released: both locks are taken and given back, and the commands work.
    ASSERT_EQ(jam_grab_jnl_lock(nullptr, &o, &s), ZEB_STS_OK);
    EXPECT_NE(o.ui32lockid, KNL_LOCK_NO_HANDLE);
    EXPECT_NE(s.ui32lockid, KNL_LOCK_NO_HANDLE);
    EXPECT_EQ(o.type, JAM_OWNER_LOCK_TYPE);
    EXPECT_EQ(s.type, JAM_STANDBY_LOCK_TYPE);
    EXPECT_EQ(jam_free_jnl_locks(&o, &s), ZEB_STS_OK);
    EXPECT_EQ(jnl_modify_journal(&m), ZEB_STS_OK);
    EXPECT_EQ(jnl_delete_journal(), ZEB_STS_OK);
}

TEST_F(JnlMan, OpenAndCloseKeepCountersAndBuffers)
{
    env_node_counters_t *ctr = env_get_node_counters();
    uint32_t fail0 = ctr->jnl_lcl_stfail_open, ok0 = ctr->jnl_lcl_stsucc_open, close0 = ctr->jnl_lcl_stsucc_close;
    uint32_t got0 = ctr->jnl_lcl_mem_bytes_got, freed0 = ctr->jnl_lcl_mem_bytes_freed;

    // No journal: the open fails, counts, and leaves nothing behind.
    jnl_channel_t ch = nullptr;
    EXPECT_EQ(jnl_open_journal(nullptr, 0, 1, &ch, 0), F(ZEB_STS_JOUNOTFOU));
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(ctr->jnl_lcl_stfail_open, fail0 + 1);
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++)
        EXPECT_EQ(jnl_g_iobufs[i], nullptr);
    EXPECT_EQ(jnl_g_open_list, nullptr);
    EXPECT_EQ(ctr->jnl_lcl_mem_bytes_got - got0, ctr->jnl_lcl_mem_bytes_freed - freed0);

    jnl_all_disks_description_t r = make_request({{"DISK0", 128, 256}, {"DISK1", 64, 64}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    EXPECT_EQ(jam_jnl_is_open_here(nullptr), 0);
    jnl_channel_t a = nullptr, b = nullptr;
    ASSERT_EQ(jnl_open_journal(nullptr, 0, 1, &a, 0), ZEB_STS_OK);
    ASSERT_EQ(jnl_open_journal(nullptr, 0, 1, &b, 0), ZEB_STS_OK);
    EXPECT_EQ(ctr->jnl_lcl_stsucc_open, ok0 + 2);
    EXPECT_EQ(jam_jnl_is_open_here(nullptr), 1);
    jnl_hsd_t *h = jnlint__get_data_ptr(a);
    EXPECT_EQ(h->valid_mark, JNL_VALID_MARK);
    EXPECT_EQ(h->next_ticket, 1);
    EXPECT_EQ(h->segments_in_files, 4 + 2);
    EXPECT_EQ(h->maximum_segments, 8 + 2);
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++)
        EXPECT_NE(jnl_g_iobufs[i], nullptr);

    EXPECT_EQ(jnl_close_journal(a), ZEB_STS_OK);
    EXPECT_EQ(jam_jnl_is_open_here(nullptr), 1);
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++)
        EXPECT_NE(jnl_g_iobufs[i], nullptr) << "closing one of two keeps the buffers";
    EXPECT_EQ(jnl_close_journal(b), ZEB_STS_OK);
    EXPECT_EQ(jam_jnl_is_open_here(nullptr), 0);
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++)
        EXPECT_EQ(jnl_g_iobufs[i], nullptr) << "closing the last frees them";
    EXPECT_EQ(ctr->jnl_lcl_stsucc_close, close0 + 2);
    EXPECT_EQ(ctr->jnl_lcl_mem_bytes_got - got0, ctr->jnl_lcl_mem_bytes_freed - freed0);

    uint32_t cfail0 = ctr->jnl_lcl_stfail_close;
    EXPECT_EQ(jnl_close_journal(nullptr), F(ZEB_STS_CHNNOTOPE));
    EXPECT_EQ(ctr->jnl_lcl_stfail_close, cfail0 + 1);

    // Open files keep the journal from being deleted under them only by
    // the locks of the ACP; the files themselves are closed again here.
    EXPECT_EQ(jnl_delete_journal(), ZEB_STS_OK);
}

// The close gives the whole index back at once and counts what it held:
// every entry and record made (by writes, or by the scan of an open) is
// counted deleted exactly once over its life, transactional or not, and
// the memory the index got is given back, whether the records went by a
// delete or with the close.
TEST_F(JnlMan, CloseCountsEveryEntryAndRecordItHeld)
{
    env_node_counters_t *ctr = env_get_node_counters();
    jnl_all_disks_description_t r = make_request({{"DISK0", 512, 512}});
    ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    struct counts_t {
        uint32_t v[8];
    };
    auto now = [&] {
        return counts_t{{ctr->jnl_lcl_entries_cre, ctr->jnl_lcl_entries_del, ctr->jnl_lcl_records_cre,
                         ctr->jnl_lcl_records_del, ctr->jnl_lcl_nontx_entries_cre, ctr->jnl_lcl_nontx_entries_del,
                         ctr->jnl_lcl_nontx_records_cre, ctr->jnl_lcl_nontx_records_del}};
    };
    const counts_t before = now();
    const uint32_t got0 = ctr->jnl_lcl_mem_bytes_got, freed0 = ctr->jnl_lcl_mem_bytes_freed;
    for (int open = 0; open < 2; open++) {
        jnl_channel_t ch = nullptr;
        ASSERT_EQ(jnl_open_journal(nullptr, 0, 1, &ch, 0), ZEB_STS_OK);
        uint8_t body[40] = {};
        jnl_piece_t p[2] = {{sizeof body, body}, {0, nullptr}};
        for (uint32_t e = 0; e < 60; e++) {
            jnl_je_id_t id{};
            // Transactional records, then (every third entry) one of a class
            // without the transactional bits; every fifth entry is deleted
            // whole, every seventh loses its transactional records.
            ASSERT_EQ(jnl_write_record(ch, &id, 0x1, p), ZEB_STS_OK);
            ASSERT_EQ(jnl_write_record(ch, &id, 0x2, p), ZEB_STS_OK);
            if (e % 3 == 0) {
                ASSERT_EQ(jnl_write_record(ch, &id, 0x10000, p), ZEB_STS_OK);
            }
            if (e % 5 == 0) {
                ASSERT_EQ(jnl_delete_records(ch, &id, 0x33FFF), ZEB_STS_OK);
            } else if (e % 7 == 0) {
                ASSERT_EQ(jnl_delete_records(ch, &id, JNL_NONTX_MASK), ZEB_STS_OK);
            }
        }
        ASSERT_EQ(jnl_close_journal(ch), ZEB_STS_OK);
    }
    const counts_t after = now();
    counts_t d{};
    for (int k = 0; k < 8; k++)
        d.v[k] = after.v[k] - before.v[k];
    // Records count as made and as deleted by their class; an entry is made
    // as its first record's class says, and deleted as non-transactional
    // once any of its records was: the two kinds of entry balance together.
    EXPECT_EQ(d.v[2], d.v[3]) << "records";
    EXPECT_EQ(d.v[6], d.v[7]) << "non-transactional records";
    EXPECT_EQ(d.v[0] + d.v[4], d.v[1] + d.v[5]) << "entries";
    EXPECT_GT(d.v[5], 0u);
    EXPECT_GT(d.v[7], 0u);
    EXPECT_EQ(ctr->jnl_lcl_mem_bytes_got - got0, ctr->jnl_lcl_mem_bytes_freed - freed0);
    EXPECT_EQ(jnl_delete_journal(), ZEB_STS_OK);
}

} // namespace
