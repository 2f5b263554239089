// A node root with three journal disks (DISK0..DISK2 under the journal root
// that the node's INI file names), the tables and the parameter store that
// journal management needs, and helpers to read the files it writes.
#ifndef ZEB_TESTS_JNL_MAN_FIXTURE_H
#define ZEB_TESTS_JNL_MAN_FIXTURE_H

#include <gtest/gtest.h>

#include "jnl/jam.h"
#include "jnl/jnl.h"
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_jnl.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../common/test_root.h"

namespace jnlman_test {

namespace fs = std::filesystem;

// Gives each test a throwaway directory under /tmp as its node root and real files to inspect
// there. SetUp points the environment, the INI file and a fake resolver at that root before it
// starts journal management and derives the node's journal name. Tests then build create or modify
// requests, locate the resulting files by disk number and disk count, and compare or patch their
// raw bytes. TearDown flushes the logs, puts the process-wide settings back and removes the tree,
// so the order of both matters.
constexpr zeb_status_t F(zeb_status_t s)
{
    return ZEB_STS_FATAL(s);
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty checks existence itself.
inline std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Opening for both input and output keeps the bytes around the patch and does not create a missing
// file.
inline void put_bytes(const fs::path &p, uint64_t off, const void *data, size_t n)
{
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)off);
    f.write((const char *)data, (std::streamsize)n);
}

struct disk_req_t {
    const char *disk;
    uint32_t desired, maximum;
};

// Zeroing first leaves the file name empty, which modify tests fill in afterwards. The caller must
// not list more disks than dskdsc holds.
inline jnl_all_disks_description_t make_request(std::initializer_list<disk_req_t> disks)
{
    jnl_all_disks_description_t r;
    std::memset(&r, 0, sizeof r);
    for (const disk_req_t &d : disks) {
        jnl_one_disk_description_t *dd = &r.dskdsc[r.nr_disks++];
        std::snprintf(dd->dde_disk_name, sizeof dd->dde_disk_name, "%s", d.disk);
        // Measured on the stored copy, so the length stays right even if the name was cut to fit.
        dd->dde_disk_name_length = (uint32_t)std::strlen(dd->dde_disk_name);
        dd->dde_desi_nr_blox = d.desired;
        dd->dde_maxi_nr_blox = d.maximum;
    }
    return r;
}

// Returns the number of addresses stored: 1 for either spelling of the host in any letter case,
// otherwise 0 with an empty canonical name.
inline int fake_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    canon[0] = '\0';
    if (strcasecmp(name, "jnlhost") != 0 && strcasecmp(name, "jnlhost.example") != 0)
        return 0;
    if (max < 1)
        return 0;
    const uint8_t a[4] = {10, 9, 8, 7};
    std::memcpy(addrs[0], a, 4);
    std::snprintf(canon, canon_size, "jnlhost.example");
    return 1;
}

inline int fake_rev(const uint8_t addr[4], char *name, size_t size)
{
    if (addr[0] != 10 || addr[1] != 9 || addr[2] != 8 || addr[3] != 7)
        return 0;
    std::snprintf(name, size, "jnlhost.example");
    return 1;
}

class JnlFixture : public ::testing::Test {
protected:
    fs::path root, jroot;
    mode_t old_umask = 0;
    std::string node; // this node's journal name

    static void SetUpTestSuite()
    {
        env_all_first_calls();
        jnl_first_call();
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_jnlman_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        setenv("ZEB_SCAN_ALL", "1", 1);
        knl_file_test_reset(nullptr);
        // Masks out group and other bits, so a file requested as 0666 would end up 0600. The mask
        // belongs to the whole process, hence the saved value.
        old_umask = umask(077);
        env_set_process_role(env_role_cli);
        env_prm_detach_space();
        ASSERT_NE(env_prm_create_space(), nullptr);
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl, env_sbs_jnl, env_sbs_jam})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        ASSERT_EQ(err_set_log_files(0, 0, 1, "jnl.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
        jroot = root / "jroot";
        for (const char *d : {"DISK0", "DISK1", "DISK2"})
            fs::create_directories(jroot / d);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // jnl_startup runs.
        std::ofstream(root / "zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << jroot.string()
                                        << "\n";
        // This node is "jnlhost" at 10.9.8.7, whatever the machine is called.
        knl_n2id_test_reset();
        knl_n2id_test_set_hostname("jnlhost");
        knl_n2id_test_set_resolver(fake_fwd, fake_rev);
        jnl_startup();
        knl_net_full_id_t own;
        knl_net_get_my_full_id(&own);
        node = jnlint_jnl_node_name(&own);
        ASSERT_EQ(node, "JNLHOST");
    }

    void TearDown() override
    {
        // Must come before the tree is removed, while the log directory still exists.
        knl_flush_all_log_buffers();
        knl_n2id_test_set_resolver(nullptr, nullptr);
        knl_n2id_test_set_hostname(nullptr);
        knl_n2id_test_reset();
        unsetenv("ZEB_SCAN_ALL");
        env_prm_detach_space();
        env_set_process_role(env_role_application);
        umask(old_umask);
        fs::remove_all(root);
        zeb_test_restore_root();
        knl_file_test_reset(nullptr);
    }

    // Flushes first, since recent lines may still sit in the log buffers.
    std::string log()
    {
        knl_flush_all_log_buffers();
        return slurp(root / "log" / "jnl.log");
    }
    // The trailing slash matches the form in which create stores the disk name.
    std::string disk_path(const char *d) const { return (jroot / d).string() + "/"; }
    // The journal file of disk i (1-based) of n on disk d, group SYSTEM.
    fs::path file(const char *d, uint32_t i, uint32_t n, const char *group = "SYSTEM") const
    {
        char ext[8];
        // Both hex digits count from zero: disk 2 of 2 gives .J11, and disk 1 of 2 gives .J01.
        std::snprintf(ext, sizeof ext, ".J%X%X", i - 1, n - 1);
        return jroot / d / "zebjnl" / group / (node + ext);
    }
    // Journal files of this node anywhere under the journal root.
    std::vector<std::string> journal_files() const
    {
        std::vector<std::string> v;
        // The iterator does not follow directory symlinks by default and its order is unspecified,
        // so compare the count rather than positions.
        for (auto &e : fs::recursive_directory_iterator(jroot))
            if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
                v.push_back(e.path().string());
        return v;
    }
};

} // namespace jnlman_test

#endif
