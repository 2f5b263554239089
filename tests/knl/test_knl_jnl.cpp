// Journal disks and journal files on real directories, each test in its own
// node root; the disks that must be RAM disks or small are tmpfs mounts made
// in a forked child's private mount namespace.
#include <gtest/gtest.h>

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_io.h"
#include "knl/knl_jnl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/test_root.h"
#include "../common/tmpfs_child.h"

namespace {

namespace fs = std::filesystem;

// Failures in these tests are compared with the fatal form of a status code, while success is
// compared with the bare ZEB_STS_OK.
constexpr zeb_status_t F(zeb_status_t s)
{
    return ZEB_STS_FATAL(s);
}

// Reads the whole file in binary, so that lengths and offsets in the result are byte positions on
// the disk. A file that cannot be opened gives an empty string and no error.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes a recognisable definition block: fill plus 0 to 6, over and over, so 'a' gives
// "abcdefgabc...". The period of seven does not divide the block size, which makes shifted content
// show, and blocks made from 'a' and 'A' differ in every byte.
std::vector<char> defn_bytes(char fill)
{
    std::vector<char> d(KNL_JNL_DEFN_SIZE);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (char)(fill + (char)(i % 7));
    return d;
}

// Callback for the disk searches; ctx must be the std::vector<std::string> that receives the
// names, and the cast is not checked.
void collect_disk(const char *disk, void *ctx)
{
    ((std::vector<std::string> *)ctx)->push_back(disk);
}

// Keeps only the last path component, so that expected lists need not contain the temporary root,
// whose name differs from run to run.
void collect_file(const char *path, void *ctx)
{
    ((std::vector<std::string> *)ctx)->push_back(fs::path(path).filename().string());
}

// Runs a disk search and returns what it reported, in the order reported. The status is expected
// to be OK even when no disk matches: an empty result is no failure here, unlike in the file
// searches, which answer ZEB_STS_NFW.
std::vector<std::string> disks(const char *pattern, uint32_t flags)
{
    std::vector<std::string> out;
    EXPECT_EQ(knl_get_disks(nullptr, nullptr, pattern, flags, collect_disk, &out), ZEB_STS_OK);
    return out;
}

// For code in a forked child, where a failed gtest assertion would be recorded only in the child's
// copy of the process. It appends the failed condition to a string named fails, which must be in
// scope, and goes on; the string is carried back and compared with "" in the parent.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fails += std::string("failed: " #cond " at line ") + std::to_string(__LINE__) + "\n"; \
    } while (0)

// Completion routines of the tests count their calls here, and whether the
// write that started them had returned by then.
struct completion_t {
    int calls = 0;
    // Set by the test itself once the write call is back. Where several writes share one object it
    // is set after the last of them, so a routine that ran inside any of the calls counts as
    // early.
    bool write_returned = false;
    bool called_before_return = false;
};
// Only counts and notes the order; the assertions are left to the test. The completion_t passed as
// param must live until the routine has run, which is why the tests dispatch events before their
// local objects go away.
void on_complete(void *param)
{
    auto *c = (completion_t *)param;
    c->calls++;
    if (!c->write_returned)
        c->called_before_return = true;
}

// One turn of the event loop without the I/O wait. Timers go first, so that events they make
// pending are delivered in the same call.
void dispatch_events()
{
    tim_dispatch();
    // Delivering an event may queue another one, so this repeats until nothing is pending; the
    // limit of 100 rounds keeps a routine that queues itself again from hanging the test.
    for (int n = 0; n < 100 && evt_pending_count() != 0; n++)
        (void)evt_dispatch_all();
}

// Waits the way the event loop does (the I/O wait, then the events) until
// cond holds, at most about 5 s; whether it held.
bool pump(const std::function<bool()> &cond)
{
    // The condition is asked before each turn, so one that already holds costs no wait. 500 turns
    // of a 10 ms wait give the 5 s.
    for (int i = 0; i < 500 && !cond(); i++) {
        (void)knl_io_poll(10);
        dispatch_events();
    }
    // Asked once more because the last turn may have been the one that made it true.
    return cond();
}

// One journal block filled with c.
std::vector<char> block(char c)
{
    return std::vector<char>(KNL_JNL_BLOCK_SIZE, c);
}

// Fixture that gives each test a fresh node root with its own registry file, log and two empty
// disks. Tests change the journal root or add directories freely, since TearDown removes the whole
// tree.
class KnlJnl : public ::testing::Test {
protected:
    fs::path root;
    fs::path jroot; // the journal root the registry names: its subdirectories are the disks

    static void SetUpTestSuite() { env_all_first_calls(); }

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zeb_jnl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Must come before the log is set up below: the log file is named there without a
        // directory and is read back from log/ under this root.
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        // A value inherited from the caller's environment would let RAM disks through as journal
        // disks and change the expected disk lists.
        unsetenv("ZEB_SCAN_ALL");
        knl_file_test_reset(nullptr);
        // Detached first, so that the create call below makes a space for this test and does not
        // meet the one of an earlier test.
        env_prm_detach_space();
        ASSERT_NE(env_prm_create_space(), nullptr);
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl, env_sbs_jnl})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        ASSERT_EQ(err_set_log_files(0, 0, 1, "jnl.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
        knl_flush_all_log_buffers();
        jroot = root / "jroot";
        // The names are in upper case because only such subdirectories of the journal root count
        // as disks.
        fs::create_directories(jroot / "DISK0");
        fs::create_directories(jroot / "DISK1");
        set_journal_root(jroot.string());
    }
    // Undoes SetUp: the parameter space is let go before the tree it was set up for is deleted,
    // and the process-wide settings are put back last, for the tests that follow in the same
    // process.
    void TearDown() override
    {
        unsetenv("ZEB_SCAN_ALL");
        env_prm_detach_space();
        fs::remove_all(root);
        zeb_test_restore_root();
        knl_file_test_reset(nullptr);
    }
    // Replaces the whole registry file with this one value. The temporary stream is closed at the
    // end of the statement, so the next lookup reads a complete file; a test may call this again
    // half way through and see the new value at once.
    void set_journal_root(const std::string &value)
    {
        std::ofstream(root / "zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << value << "\n";
    }
    std::string log() const { return slurp(root / "log" / "jnl.log"); }
    // Full path of a disk with its trailing slash, the form in which the disk searches report it.
    std::string disk(const char *name) const { return (jroot / name).string() + "/"; }
    // The journal file of NODEA on DISK0, its directory made.
    std::string make_file(uint32_t data_blocks, char fill = 'a')
    {
        char file[KNL_JNL_PATH_MAX], dir[KNL_JNL_PATH_MAX];
        EXPECT_EQ(knl_jnl_make_journal_filename(file, dir, disk("DISK0").c_str(), 1, 1, "SYSTEM", "NODEA"),
                  ZEB_STS_OK);
        EXPECT_EQ(knl_jnl_create_jnl_directory(dir), ZEB_STS_OK);
        // An fd of -1 marks a record without an open file; the tests start each record this way.
        knl_jnlfil_t rec = {-1, 0, nullptr};
        std::vector<char> d = defn_bytes(fill);
        EXPECT_EQ(knl_jnl_open_create(&rec, file, d.data()), ZEB_STS_OK);
        std::vector<char> block(KNL_JNL_BLOCK_SIZE, 0);
        for (uint32_t n = 0; n < data_blocks; n++) {
            // The block number here counts from 0 behind the header: n = 0 goes to byte 512, and
            // 64 blocks end at 65 x 512. The run-time reads and writes count differently: there
            // the first data block is number 1, at the same byte 512.
            EXPECT_EQ(knl_jnl_locate_block(&rec, n), ZEB_STS_OK);
            EXPECT_EQ(knl_jnl_file_write(&rec, block.data(), KNL_JNL_BLOCK_SIZE), (int32_t)KNL_JNL_BLOCK_SIZE);
        }
        EXPECT_EQ(knl_jnl_file_close(&rec), 0);
        return file;
    }
};

// ---- Names ----------------------------------------------------------------------

TEST_F(KnlJnl, JournalFileNames)
{
    const std::string long_name(240, 'N');
    // The extension is J and two upper-case hex digits, index - 1 and count - 1: file 2 of 2 is
    // J11, file 10 of 12 is J9B, 16 of 16 is JFF. An index of 0, an index above the count and a
    // count of 17, which no longer fits one digit, are refused. So are group and node names that
    // are empty, too long, or could lead out of the journal directory.
    struct row {
        const char *disk;
        uint32_t index, count;
        const char *group, *name;
        const char *file; // NULL: refused
    } rows[] = {
        {"/j/DISK0/", 1, 1, "SYSTEM", "NODEA", "/j/DISK0/zebjnl/SYSTEM/NODEA.J00"},
        {"/j/DISK0", 1, 2, "SYSTEM", "NODEA", "/j/DISK0/zebjnl/SYSTEM/NODEA.J01"},
        {"/j/DISK1/", 2, 2, "SYSTEM", "NODEA", "/j/DISK1/zebjnl/SYSTEM/NODEA.J11"},
        {"/j/D/", 16, 16, "G", "N", "/j/D/zebjnl/G/N.JFF"},
        {"/j/D/", 10, 12, "G", "N", "/j/D/zebjnl/G/N.J9B"},
        {"/j/D/", 0, 1, "G", "N", nullptr},
        {"/j/D/", 2, 1, "G", "N", nullptr},
        {"/j/D/", 17, 17, "G", "N", nullptr},
        {"/j/D/", 1, 1, "..", "N", nullptr},
        {"/j/D/", 1, 1, "G/H", "N", nullptr},
        {"/j/D/", 1, 1, "G", "", nullptr},
        {"/j/D/", 1, 1, "G", "../../etc/x", nullptr},
        {"/j/D/", 1, 1, "G", long_name.c_str(), nullptr},
    };
    for (const row &r : rows) {
        // Filled with "x" beforehand, so that the empty string found after a refusal proves that
        // the call cleared the file name.
        char file[KNL_JNL_PATH_MAX] = "x", dir[KNL_JNL_PATH_MAX] = "x";
        zeb_status_t s = knl_jnl_make_journal_filename(file, dir, r.disk, r.index, r.count, r.group, r.name);
        if (r.file == nullptr) {
            EXPECT_EQ(s, F(ZEB_STS_ERRACCFIL)) << r.disk << " " << r.index << "/" << r.count;
            EXPECT_STREQ(file, "");
            continue;
        }
        EXPECT_EQ(s, ZEB_STS_OK);
        EXPECT_STREQ(file, r.file);
        // The directory comes back with a trailing slash, and the disk may be given with or
        // without one: the first two rows end up in the same directory.
        EXPECT_EQ(std::string(dir), fs::path(r.file).parent_path().string() + "/");
    }
}

TEST_F(KnlJnl, JournalExtensionsAndNodeNames)
{
    // Accepted are names with a single dot, a J and exactly two upper-case hex digits. The
    // lower-case f, a single digit, three digits, the X and a second dot in the name each fail on
    // their own.
    struct {
        const char *name;
        int ok;
    } ext[] = {{"NODEA.J1F", 1}, {"NODEA.J0A", 1}, {"NODEA.J00", 1}, {"NODEA.J1f", 0}, {"NODEA.J1", 0},
               {"NODEA.OLD.J10", 0}, {"NODEA.JX1", 0}, {"NODEA", 0}, {"NODEA.J100", 0}, {"", 0}};
    for (const auto &r : ext)
        EXPECT_EQ(knl_jnl_is_journal_file_name(r.name), r.ok) << r.name;

    // The result is the bare node name in upper case. Without a colon it is the part before the
    // first dot, which drops the domain; with a prefix and a colon it is the part after the dot.
    // An empty name stays empty.
    struct {
        const char *in, *out;
    } names[] = {{"nodea", "NODEA"}, {"nodea.example.com other", "NODEA"}, {"ulv:area.nodeb", "NODEB"},
                 {"", ""}};
    for (const auto &r : names) {
        char buf[16];
        knl_jnl_strip_file_name(r.in, buf, sizeof buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }

    // The 2 is the number of directory names that follow. The parts are joined in order, and the
    // type ".J*" is appended as it stands, so the same call builds search patterns as well as file
    // names.
    knl_jnl_path_components_t pc = {"/j/DISK0/", 2, {"zebjnl", "SYSTEM"}, "NODEA", ".J*"};
    char buf[64];
    ASSERT_EQ(knl_file_name_from_components(&pc, buf, sizeof buf), ZEB_STS_OK);
    EXPECT_STREQ(buf, "/j/DISK0/zebjnl/SYSTEM/NODEA.J*");
    // Without its trailing slash the disk gives the same result; the missing separator is put in.
    pc.disk = "/j/DISK0";
    ASSERT_EQ(knl_file_name_from_components(&pc, buf, sizeof buf), ZEB_STS_OK);
    EXPECT_STREQ(buf, "/j/DISK0/zebjnl/SYSTEM/NODEA.J*");
    // One byte short: refused, not cut.
    EXPECT_EQ(knl_file_name_from_components(&pc, buf, (uint32_t)strlen("/j/DISK0/zebjnl/SYSTEM/NODEA.J*")),
              F(ZEB_STS_ERRACCFIL));
    // buf still held the full name from the call before, so the empty string shows that a refusal
    // clears the buffer. The length given was the strlen of the name, which leaves no room for the
    // terminating NUL.
    EXPECT_STREQ(buf, "");
}

// ---- Creation, header, sizes ---------------------------------------------------

TEST_F(KnlJnl, CreateNeedsItsDirectoryThenWritesTheDefinition)
{
    char file[KNL_JNL_PATH_MAX], dir[KNL_JNL_PATH_MAX];
    ASSERT_EQ(knl_jnl_make_journal_filename(file, dir, disk("DISK0").c_str(), 1, 1, "SYSTEM", "NODEA"),
              ZEB_STS_OK);
    std::vector<char> d = defn_bytes('a');
    knl_jnlfil_t rec = {-1, 0, nullptr};
    // The group directory does not exist yet. Creating a file does not make it; the caller gets a
    // status of its own for this case, has to call knl_jnl_create_jnl_directory and can then try
    // again with the same record.
    EXPECT_EQ(knl_jnl_open_create(&rec, file, d.data()), F(JNL_STS_DNF));
    EXPECT_EQ(rec.fd, -1);
    EXPECT_EQ(log().find("create("), std::string::npos) << "a missing directory is no system failure";
    ASSERT_EQ(knl_jnl_create_jnl_directory(dir), ZEB_STS_OK);
    ASSERT_EQ(knl_jnl_open_create(&rec, file, d.data()), ZEB_STS_OK);
    EXPECT_EQ(rec.open_flags, 257u);
    EXPECT_EQ(knl_jnl_file_close(&rec), 0);
    // The first close marked the record as closed, so the second finds no file and returns -1
    // instead of closing a descriptor number that may belong to something else by now.
    EXPECT_EQ(knl_jnl_file_close(&rec), -1);

    struct stat st;
    ASSERT_EQ(stat(file, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new journal file consists of its definition block and nothing more; data blocks are added
    // by later writes or by extension.
    EXPECT_EQ(slurp(file), std::string(d.begin(), d.end()));

    // Never over an existing journal.
    EXPECT_EQ(knl_jnl_open_create(&rec, file, d.data()), F(ZEB_STS_ERROPEJOU));

    std::vector<char> got(KNL_JNL_DEFN_SIZE);
    ASSERT_EQ(knl_jnl_get_jfile_defn(file, got.data()), ZEB_STS_OK);
    EXPECT_EQ(got, d);
    // Differs from the first definition in every byte, so a replacement that was only partly
    // written could not compare equal.
    std::vector<char> d2 = defn_bytes('A');
    ASSERT_EQ(knl_jnl_set_jfile_defn(file, d2.data()), ZEB_STS_OK);
    ASSERT_EQ(knl_jnl_get_jfile_defn(file, got.data()), ZEB_STS_OK);
    EXPECT_EQ(got, d2);

    // A file made read-only to us: the open's status, not a crash.  (Root
    // passes permission checks, so this only bites as another user.)
    if (geteuid() != 0) {
        chmod(file, 0400);
        EXPECT_EQ(knl_jnl_set_jfile_defn(file, d2.data()), F(ZEB_STS_JOUACCDEN));
    }
    // Here the directory exists and only the file is missing, which gives the open status and not
    // the directory status seen at creation.
    std::string missing = std::string(dir) + "NODEZ.J00";
    EXPECT_EQ(knl_jnl_get_jfile_defn(missing.c_str(), got.data()), F(ZEB_STS_ERROPEJOU));
    EXPECT_EQ(knl_jnl_set_jfile_defn(missing.c_str(), d2.data()), F(ZEB_STS_ERROPEJOU));
}

TEST_F(KnlJnl, ShortHeaderIsIncomplete)
{
    // Lengths below the 512-byte header: nothing at all, a single byte, and an odd length that can
    // be recognised in the log, where the message begins with the number of bytes the read
    // returned.
    for (size_t len : {size_t(0), size_t(1), size_t(339)}) {
        fs::path p = root / ("short" + std::to_string(len));
        std::ofstream(p, std::ios::binary) << std::string(len, 'x');
        std::vector<char> got(KNL_JNL_DEFN_SIZE);
        EXPECT_EQ(knl_jnl_get_jfile_defn(p.c_str(), got.data()), F(ZEB_STS_JOUREADINC)) << len;
        // Starts at 99 so that the 0 expected below must have been stored by the call. Counting
        // blocks succeeds on such a file, although reading its definition does not.
        uint32_t blocks = 99;
        EXPECT_EQ(knl_jnl_get_file_blocks(p.c_str(), nullptr, &blocks, nullptr), ZEB_STS_OK);
        EXPECT_EQ(blocks, 0u) << "a file without a whole header has no data blocks";
    }
    EXPECT_NE(log().find("incomplete or failed journal 339=read("), std::string::npos) << log();
}

TEST_F(KnlJnl, ExtendAndTruncate)
{
    std::string file = make_file(64);
    // 64 data blocks and the header block.
    EXPECT_EQ(fs::file_size(file), 65u * 512);
    uint32_t blocks = 0;
    ASSERT_EQ(knl_jnl_get_file_blocks(file.c_str(), nullptr, &blocks, nullptr), ZEB_STS_OK);
    EXPECT_EQ(blocks, 64u);
    EXPECT_EQ(knl_jnl_get_file_blocks((file + ".no").c_str(), nullptr, &blocks, nullptr), F(ZEB_STS_ERRACCFIL));

    knl_jnlfil_t rec = {-1, 0, nullptr};
    ASSERT_EQ(knl_jnl_runtime_open(&rec, file.c_str()), ZEB_STS_OK);
    // The record keeps the file name for as long as it is in use. Closing leaves the name in
    // place, and knl_jnl_release_file at the end of the test drops it and sets the pointer to
    // null.
    EXPECT_STREQ(rec.p_file_name, file.c_str());
    // Write-through: a write that returned is on the disk.
    std::string fdinfo = slurp("/proc/self/fdinfo/" + std::to_string(rec.fd));
    size_t at = fdinfo.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // The kernel prints the open flags in octal, hence base 8; the 6 skips the text "flags:".
    unsigned long flags = std::strtoul(fdinfo.c_str() + at + 6, nullptr, 8);
    EXPECT_EQ(flags & O_DSYNC, (unsigned long)O_DSYNC) << fdinfo;
    EXPECT_EQ(flags & O_ACCMODE, (unsigned long)O_RDWR);
    ASSERT_EQ(knl_jnl_get_file_blocks(nullptr, &rec, &blocks, nullptr), ZEB_STS_OK);
    EXPECT_EQ(blocks, 65u) << "measured on the open file, the header counts";

    uint32_t result = 0;
    // Old and new size are equal, so the file is left alone: it does not even get the extra block
    // that a real extension adds.
    EXPECT_EQ(knl_jnl_change_alq(&rec, 64, 64, &result), ZEB_STS_OK);
    EXPECT_EQ(result, 64u);
    EXPECT_EQ(fs::file_size(file), 65u * 512);

    ASSERT_EQ(knl_jnl_change_alq(&rec, 64, 96, &result), ZEB_STS_OK);
    EXPECT_EQ(result, 96u);
    // An extension from 64 to 96 leaves 98 blocks: the header, the 96 data blocks and one more
    // behind them. The caller is told 96, without the extra block.
    EXPECT_EQ(fs::file_size(file), 98u * 512);
    // The new range is allocated, not a hole that a later write would have
    // to find room for.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. A hole would
    // make this sum smaller than the file size.
    EXPECT_GE((uint64_t)st.st_blocks * 512, 98u * 512);
    std::string bytes = slurp(file);
    // Everything behind the old end reads as zeros: 98 - 65 = 33 blocks, the 32 new ones and the
    // extra one.
    EXPECT_EQ(bytes.substr(65 * 512), std::string(33 * 512, '\0'));

    ASSERT_EQ(knl_jnl_change_alq(&rec, 96, 64, &result), ZEB_STS_OK);
    EXPECT_EQ(result, 64u);
    // Shrinking cuts to the header and the 64 data blocks exactly, so the extra block of the
    // extension goes too.
    EXPECT_EQ(fs::file_size(file), 65u * 512);
    std::vector<char> d(KNL_JNL_DEFN_SIZE);
    ASSERT_EQ(knl_jnl_get_jfile_defn(file.c_str(), d.data()), ZEB_STS_OK);
    EXPECT_EQ(d, defn_bytes('a'));

    EXPECT_EQ(knl_jnl_runtime_close(&rec), ZEB_STS_OK);
    // After a close the record refuses further use with a status: a second close and a size change
    // both report an invalid channel.
    EXPECT_EQ(knl_jnl_runtime_close(&rec), F(ZEB_STS_INVCHANNEL));
    EXPECT_EQ(knl_jnl_change_alq(&rec, 64, 65, &result), F(ZEB_STS_INVCHANNEL));
    EXPECT_EQ(result, 64u);
    knl_jnl_release_file(&rec);
    EXPECT_EQ(rec.p_file_name, nullptr);
}

// ---- Run-time I/O --------------------------------------------------------------

TEST_F(KnlJnl, WriteCompletesFromTheEventLoopAfterReturning)
{
    std::string file = make_file(40);
    knl_jnlfil_t rec = {-1, 0, nullptr};
    ASSERT_EQ(knl_jnl_runtime_open(&rec, file.c_str()), ZEB_STS_OK);
    // Clears whatever is pending from before, so that the counts below belong to this test's
    // writes.
    dispatch_events();

    std::vector<char> data(2 * KNL_JNL_BLOCK_SIZE);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31 + 7);
    completion_t c;
    // Ownership passes to the write once it is accepted with a routine: the block is freed after
    // the routine has run and must not be touched after that dispatch. If the write fails, the
    // block stays with the caller.
    knl_jnl_iosb_t *iosb = knl_jnl_alloc_flush_block();
    EXPECT_EQ(knl_jnl_io_pending(iosb), 0);
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 3, data.data(), (uint32_t)data.size(), iosb, on_complete, &c), ZEB_STS_OK);
    c.write_returned = true;
    EXPECT_EQ(iosb->iosb[0], 1u) << "done when the call returns";
    EXPECT_EQ(knl_jnl_io_pending(iosb), 0);
    EXPECT_EQ(c.calls, 0) << "the routine waits for the event loop";
    // One block is held while the routine is still to come. The count falls to 0 when the event
    // loop has run the routine, so it also shows that nothing was leaked.
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 1u);
    dispatch_events(); // frees iosb after the routine
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(c.called_before_return);
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 0u);

    // On the disk at data block 3 (b x 512), read back through the read path.
    EXPECT_EQ(slurp(file).substr(3 * 512, data.size()), std::string(data.begin(), data.end()));
    std::vector<char> back(data.size());
    knl_jnl_iosb_t riosb;
    knl_jnl_init_iosb(&riosb);
    ASSERT_EQ(knl_jnl_runtime_read(&rec, 3, back.data(), (uint32_t)back.size(), &riosb), ZEB_STS_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(riosb.iosb[0], 1u);

    // More writes than slots before one dispatch: every routine runs once.
    completion_t many;
    // Five more writes than there are slots, so that slots have to be used again while their
    // routines are still waiting. The block number 1 + i % 40 stays within the 40 data blocks of
    // the file.
    for (uint32_t i = 0; i < KNL_JNL_SYNCH_SLOTS + 5; i++)
        ASSERT_EQ(knl_jnl_runtime_write(&rec, 1 + i % 40, data.data(), KNL_JNL_BLOCK_SIZE,
                                        knl_jnl_alloc_flush_block(), on_complete, &many),
                  ZEB_STS_OK);
    many.write_returned = true;
    EXPECT_EQ(many.calls, 0);
    dispatch_events();
    EXPECT_EQ(many.calls, (int)KNL_JNL_SYNCH_SLOTS + 5);
    EXPECT_FALSE(many.called_before_return);

    // A write without a routine leaves its status block with the caller.
    knl_jnl_iosb_t own;
    // The status block can live on the stack here: the write is synchronous and has no routine, so
    // nothing refers to the block once the call is back.
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 5, data.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_init_iosb(&own), nullptr,
                                    nullptr),
              ZEB_STS_OK);
    EXPECT_EQ(own.iosb[0], 1u);
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 0u);

    EXPECT_EQ(knl_jnl_runtime_close(&rec), ZEB_STS_OK);
    knl_jnl_release_file(&rec);
}

// The ACP's writes: handed to the writer thread, pending until the wait of
// the event loop takes them over, then completed like synchronous ones.
// Whoever needs one over (a recycled slot, a read, a close) waits for it.
TEST_F(KnlJnl, BackgroundWritesCompleteThroughTheWaitInTheOrderGiven)
{
    std::string file = make_file(40);
    knl_jnlfil_t rec = {-1, 0, nullptr};
    ASSERT_EQ(knl_jnl_runtime_open(&rec, file.c_str()), ZEB_STS_OK);
    dispatch_events();
    // From here on writes with a routine go to the writer thread. The setting belongs to the
    // process and not to the file, so the test turns it off again at its end.
    knl_jnl_write_in_background(1);

    // Pending after the call, done once the wait has taken it over.
    std::vector<char> data(2 * KNL_JNL_BLOCK_SIZE);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31 + 7);
    completion_t c;
    knl_jnl_iosb_t *iosb = knl_jnl_alloc_flush_block();
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 3, data.data(), (uint32_t)data.size(), iosb, on_complete, &c), ZEB_STS_OK);
    c.write_returned = true;
    EXPECT_EQ(knl_jnl_io_pending(iosb), 1) << "pending until the loop takes it over";
    dispatch_events();
    // dispatch_events leaves out knl_io_poll, and only that wait takes finished writes over. This
    // makes the check independent of the writer's speed: even a write already on the disk stays
    // pending until then.
    EXPECT_EQ(c.calls, 0) << "timers alone do not see a write the writer finished";
    EXPECT_TRUE(pump([&] { return c.calls == 1; }));
    EXPECT_FALSE(c.called_before_return);
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 0u);
    EXPECT_EQ(slurp(file).substr(3 * 512, data.size()), std::string(data.begin(), data.end()));

    // More writes of one block than there are slots, without a turn of the
    // loop: recycled slots wait for their writes, each routine runs once,
    // and the last write given is the one on the disk.
    completion_t many;
    // The buffers are kept until all routines have run, because a call may return before its data
    // is written. Neighbouring writes carry different letters, so an exchange of the last two
    // would show in the block.
    std::vector<std::vector<char>> blocks;
    for (uint32_t i = 0; i < KNL_JNL_SYNCH_SLOTS + 5; i++)
        blocks.push_back(block((char)('A' + i % 26)));
    for (uint32_t i = 0; i < KNL_JNL_SYNCH_SLOTS + 5; i++)
        ASSERT_EQ(knl_jnl_runtime_write(&rec, 7, blocks[i].data(), KNL_JNL_BLOCK_SIZE, knl_jnl_alloc_flush_block(),
                                        on_complete, &many),
                  ZEB_STS_OK);
    many.write_returned = true;
    EXPECT_TRUE(pump([&] { return many.calls == (int)KNL_JNL_SYNCH_SLOTS + 5; })) << many.calls;
    EXPECT_FALSE(many.called_before_return);
    EXPECT_EQ(slurp(file).substr(7 * 512, 512), std::string(blocks.back().begin(), blocks.back().end()));

    // Waiting for one write: done on return, its routine at the next turn.
    completion_t one;
    std::vector<char> x = block('x');
    knl_jnl_iosb_t *xb = knl_jnl_alloc_flush_block();
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 9, x.data(), KNL_JNL_BLOCK_SIZE, xb, on_complete, &one), ZEB_STS_OK);
    one.write_returned = true;
    // Waits for this one write and takes it over without running its routine. That is why the
    // plain dispatch below is enough and no I/O wait is needed.
    knl_jnl_check_io_done(xb);
    EXPECT_EQ(knl_jnl_io_pending(xb), 0);
    EXPECT_EQ(slurp(file).substr(9 * 512, 512), std::string(x.begin(), x.end()));
    dispatch_events();
    EXPECT_EQ(one.calls, 1);

    // A read right after a write sees it; so does a close, and the
    // routine still runs once.
    completion_t last;
    std::vector<char> y = block('y');
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 11, y.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_alloc_flush_block(), on_complete,
                                    &last),
              ZEB_STS_OK);
    std::vector<char> back(KNL_JNL_BLOCK_SIZE);
    knl_jnl_iosb_t riosb;
    // The block is read while its write may still be with the writer; the read has to wait for it,
    // or it would bring the zeros that make_file put there.
    ASSERT_EQ(knl_jnl_runtime_read(&rec, 11, back.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_init_iosb(&riosb)),
              ZEB_STS_OK);
    EXPECT_EQ(back, y);
    std::vector<char> z = block('z');
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 12, z.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_alloc_flush_block(), on_complete,
                                    &last),
              ZEB_STS_OK);
    last.write_returned = true;
    // The close waits for writes still under way on this file, since the writer needs the
    // descriptor. The routine outlives the close and runs at a later turn, so both writes that
    // share last are counted in the end.
    EXPECT_EQ(knl_jnl_runtime_close(&rec), ZEB_STS_OK);
    EXPECT_EQ(slurp(file).substr(12 * 512, 512), std::string(z.begin(), z.end()));
    EXPECT_TRUE(pump([&] { return last.calls == 2; })) << last.calls;
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 0u);
    knl_jnl_release_file(&rec);

    // A disk that refuses a write in the background ends the process (in a
    // child, which starts a writer of its own), after it said why.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every write to /dev/full fails for lack of space. The write call itself still returns
        // OK, because in the background the refusal is only known later.
        knl_jnlfil_t full = {open("/dev/full", O_WRONLY | O_CLOEXEC), 2, nullptr};
        std::vector<char> b = block('f');
        completion_t never;
        if (full.fd < 0 || knl_jnl_runtime_write(&full, 1, b.data(), KNL_JNL_BLOCK_SIZE,
                                                 knl_jnl_alloc_flush_block(), on_complete, &never) != ZEB_STS_OK)
            _exit(3);
        // Gives the failure up to about 5 s to show itself; a process that handles it as intended
        // never gets to the end of this loop.
        for (int i = 0; i < 500; i++) {
            (void)knl_io_poll(10);
            dispatch_events();
        }
        // _exit ends the child without running the exit handlers and stream flushes inherited from
        // the test program. Code 3 means the write could not be started, 4 that a routine ran for
        // a failed write, 0 that the process merely survived.
        _exit(never.calls == 0 ? 0 : 4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // Each of the three codes means that the child lived on, so all of them are wrong here; an end
    // by signal or with another code passes.
    EXPECT_FALSE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 3 || WEXITSTATUS(st) == 4)) << st;
    EXPECT_NE(log().find("write("), std::string::npos) << log();
    knl_jnl_write_in_background(0);
}

// A write the caller asks to do itself (knl_jnl_write_here_next): done on
// return as without the writer, its routine still at the next turn; with a
// write still at the writer it goes behind it to the writer, so the two
// complete in the order given; the request holds for one write only.
TEST_F(KnlJnl, WriteHereNextIsDoneOnReturnUnlessAWriteIsOnItsWay)
{
    std::string file = make_file(40);
    knl_jnlfil_t rec = {-1, 0, nullptr};
    ASSERT_EQ(knl_jnl_runtime_open(&rec, file.c_str()), ZEB_STS_OK);
    dispatch_events();
    knl_jnl_write_in_background(1);

    std::vector<char> a = block('a');
    completion_t here;
    knl_jnl_iosb_t *ab = knl_jnl_alloc_flush_block();
    // Applies to the next write only and therefore stands directly before it.
    knl_jnl_write_here_next();
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 4, a.data(), KNL_JNL_BLOCK_SIZE, ab, on_complete, &here), ZEB_STS_OK);
    here.write_returned = true;
    EXPECT_EQ(knl_jnl_io_pending(ab), 0) << "written by the caller";
    EXPECT_EQ(slurp(file).substr(4 * 512, 512), std::string(a.begin(), a.end()));
    EXPECT_EQ(here.calls, 0) << "the routine waits for the event loop";
    dispatch_events();
    EXPECT_EQ(here.calls, 1);
    EXPECT_FALSE(here.called_before_return);

    // Consumed: the next write goes to the writer again.
    std::vector<char> b = block('b');
    completion_t bg;
    knl_jnl_iosb_t *bb = knl_jnl_alloc_flush_block();
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 5, b.data(), KNL_JNL_BLOCK_SIZE, bb, on_complete, &bg), ZEB_STS_OK);
    bg.write_returned = true;
    // Without a new request the write is pending again, which proves that the first write used the
    // request up.
    EXPECT_EQ(knl_jnl_io_pending(bb), 1) << "with the writer";
    EXPECT_TRUE(pump([&] { return bg.calls == 1; }));

    // Behind a write not yet taken over: to the writer, completed in order.
    std::vector<int> order;
    struct tagged_t {
        std::vector<int> *order;
        int tag;
    };
    // A lambda without captures converts to the plain function pointer the write expects, so its
    // data has to come through the parameter.
    auto note = [](void *p) {
        auto *t = static_cast<tagged_t *>(p);
        t->order->push_back(t->tag);
    };
    tagged_t first{&order, 1}, second{&order, 2};
    std::vector<char> c1 = block('c'), c2 = block('d');
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 6, c1.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_alloc_flush_block(), note, &first),
              ZEB_STS_OK);
    knl_jnl_iosb_t *db = knl_jnl_alloc_flush_block();
    // No turn of the loop lies between the two writes, so the first still counts as under way even
    // if the writer has already finished it. Both go to block 6: written at once, the second could
    // be overwritten by the first.
    knl_jnl_write_here_next();
    ASSERT_EQ(knl_jnl_runtime_write(&rec, 6, c2.data(), KNL_JNL_BLOCK_SIZE, db, note, &second), ZEB_STS_OK);
    EXPECT_EQ(knl_jnl_io_pending(db), 1) << "queued behind the first";
    EXPECT_TRUE(pump([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(slurp(file).substr(6 * 512, 512), std::string(c2.begin(), c2.end())) << "the later write last";
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 0u);

    EXPECT_EQ(knl_jnl_runtime_close(&rec), ZEB_STS_OK);
    knl_jnl_release_file(&rec);
    knl_jnl_write_in_background(0);
}

// Many single blocks at once: more than one batch of the submission ring,
// blocks out of order and repeated, some beyond the end of the file; then
// the same from a forked child, which may not use its parent's ring and
// reads block by block.  Both must bring the same bytes and flags.
TEST_F(KnlJnl, BatchedBlockReadsBringEachBlockOrSayItDidNot)
{
    constexpr uint32_t kData = 600;
    std::string file = make_file(kData);
    {
        int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> all((size_t)kData * KNL_JNL_BLOCK_SIZE);
        // Byte i of block b is b * 7 + i * 13 modulo 256, so block 1 begins with 7 and block 2
        // with 14. The buffer starts at data block 1, and the pwrite offset of one block leaves
        // the header as it is.
        for (uint32_t b = 1; b <= kData; b++)
            for (uint32_t i = 0; i < KNL_JNL_BLOCK_SIZE; i++)
                all[(size_t)(b - 1) * KNL_JNL_BLOCK_SIZE + i] = (uint8_t)(b * 7 + i * 13);
        ASSERT_EQ(pwrite(fd, all.data(), all.size(), KNL_JNL_BLOCK_SIZE), (ssize_t)all.size());
        close(fd);
    }
    constexpr uint32_t kWanted = 700; // past one ring's worth
    std::vector<uint32_t> blocks(kWanted);
    // The step of 37 has no common factor with 603, so the first 603 entries name every block from
    // 1 to 603 once, out of order (1, 38, 75, ...), and the remaining 97 repeat earlier ones.
    for (uint32_t i = 0; i < kWanted; i++)
        blocks[i] = (i * 37u) % (kData + 3u) + 1u; // 601..603 lie beyond the end
    // Compares one batched read with the pattern and returns the first difference as text, or ""
    // if there is none. Text instead of assertions lets the forked child use the same check and
    // report by its exit code.
    auto check = [&](const knl_jnlfil_t *rec) -> std::string {
        // The fillers are no valid outcome: a flag still at 9 is neither read nor not read, so an
        // entry the call skipped cannot pass.
        std::vector<uint8_t> out((size_t)kWanted * KNL_JNL_BLOCK_SIZE, 0xEE);
        std::vector<uint8_t> whole(kWanted, 9);
        knl_jnl_read_blocks(const_cast<knl_jnlfil_t *>(rec), blocks.data(), kWanted, out.data(), whole.data());
        for (uint32_t i = 0; i < kWanted; i++) {
            uint32_t b = blocks[i];
            if (whole[i] != (b <= kData ? 1 : 0))
                return "flag of block " + std::to_string(b) + " at " + std::to_string(i);
            // The bytes are compared only for blocks inside the file; for the others the flag
            // alone says that the buffer holds nothing usable.
            for (uint32_t k = 0; b <= kData && k < KNL_JNL_BLOCK_SIZE; k++)
                if (out[(size_t)i * KNL_JNL_BLOCK_SIZE + k] != (uint8_t)(b * 7 + k * 13))
                    return "byte " + std::to_string(k) + " of block " + std::to_string(b) + " at " +
                           std::to_string(i);
        }
        return "";
    };
    knl_jnlfil_t rec = {-1, 0, nullptr};
    ASSERT_EQ(knl_jnl_runtime_open(&rec, file.c_str()), ZEB_STS_OK);
    EXPECT_EQ(check(&rec), "");
    EXPECT_EQ(check(&rec), "") << "the kept ring, a second time";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(check(&rec).empty() ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;

    // Nothing asked, or no open file: every flag says not read.
    uint8_t w = 7;
    // With a count of 0 no flag is written, so w keeps its 7, and the null output buffer is never
    // used.
    knl_jnl_read_blocks(&rec, blocks.data(), 0, nullptr, &w);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(knl_jnl_runtime_close(&rec), ZEB_STS_OK);
    uint8_t buf[KNL_JNL_BLOCK_SIZE];
    // With the file closed the call still sets the flag of the block it was asked for, here from 7
    // to 0. It returns no status, so the flags are the only way to learn of the failure.
    knl_jnl_read_blocks(&rec, blocks.data(), 1, buf, &w);
    EXPECT_EQ(w, 0);
    knl_jnl_release_file(&rec);
}

TEST_F(KnlJnl, RuntimeFailuresAreStatuses)
{
    std::string file = make_file(4);
    knl_jnlfil_t rec = {-1, 0, nullptr};
    ASSERT_EQ(knl_jnl_runtime_open(&rec, file.c_str()), ZEB_STS_OK);
    std::vector<char> buf(2 * KNL_JNL_BLOCK_SIZE);
    knl_jnl_iosb_t iosb;
    // Data blocks 4 and 5 of a file that ends after block 4.
    EXPECT_EQ(knl_jnl_runtime_read(&rec, 4, buf.data(), (uint32_t)buf.size(), knl_jnl_init_iosb(&iosb)),
              F(ZEB_STS_JOUREADINC));
    // The first longword says that the operation is over, not that it succeeded: it is 1 after
    // this failed read as well. Success or failure is told by the returned status.
    EXPECT_EQ(iosb.iosb[0], 1u);
    // The file has 5 blocks with its header. The read at block 4 got one of its two blocks, the
    // one at block 9 gets nothing at all, and both count as incomplete.
    EXPECT_EQ(knl_jnl_runtime_read(&rec, 9, buf.data(), 512, &iosb), F(ZEB_STS_JOUREADINC));
    EXPECT_NE(log().find("incomplete or failed journal 512=read("), std::string::npos) << log();
    EXPECT_EQ(knl_jnl_runtime_close(&rec), ZEB_STS_OK);
    EXPECT_EQ(knl_jnl_runtime_read(&rec, 1, buf.data(), 512, &iosb), F(ZEB_STS_INVCHANNEL));

    // A device that is always full: the write's status, no routine, and
    // the status block stays the caller's.
    knl_jnlfil_t full = {open("/dev/full", O_WRONLY | O_CLOEXEC), 2, nullptr};
    ASSERT_GE(full.fd, 0);
    completion_t c;
    knl_jnl_iosb_t *fb = knl_jnl_alloc_flush_block();
    // This test runs without the writer thread, so the refusal is known before the call returns
    // and comes back as its status.
    EXPECT_EQ(knl_jnl_runtime_write(&full, 1, buf.data(), 512, fb, on_complete, &c), F(ZEB_STS_JOUDISKFULL));
    EXPECT_EQ(fb->iosb[0], 1u);
    dispatch_events();
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(knl_jnl_synch_blocks_alive(), 0u);
    // The write was refused, so no event will free the block, and the caller has to do it.
    free(fb);
    close(full.fd);

    // Runtime open of a missing file.
    EXPECT_EQ(knl_jnl_runtime_open(&rec, (file + "X").c_str()), F(ZEB_STS_ERROPEJOU));
    knl_jnl_release_file(&rec);
}

// A small file system: extension that does not fit says so at once and
// leaves the file as it was; once it fits, every block of it can be written.
TEST_F(KnlJnl, FullDiskShowsAtExtension)
{
    // The mount point has to exist before the child mounts the small file system on it.
    fs::path small = jroot / "SMALL";
    fs::create_directories(small);
    std::string fails;
    bool mounted = zeb_test_in_tmpfs_child(small.string(), "size=2m", [&]() {
        // The child's own string, hiding the outer one. It is returned at the end of the function
        // and reaches the parent through the last argument of the helper.
        std::string fails;
        char file[KNL_JNL_PATH_MAX], dir[KNL_JNL_PATH_MAX];
        CHILD_CHECK(knl_jnl_make_journal_filename(file, dir, disk("SMALL").c_str(), 1, 1, "SYSTEM", "NODEA") ==
                    ZEB_STS_OK);
        CHILD_CHECK(knl_jnl_create_jnl_directory(dir) == ZEB_STS_OK);
        std::vector<char> d = defn_bytes('a');
        knl_jnlfil_t rec = {-1, 0, nullptr};
        CHILD_CHECK(knl_jnl_open_create(&rec, file, d.data()) == ZEB_STS_OK);
        CHILD_CHECK(knl_jnl_file_close(&rec) == 0);
        CHILD_CHECK(knl_jnl_runtime_open(&rec, file) == ZEB_STS_OK);
        // Any value but 0, so that the check after the refused extension shows that the call
        // reports the old size.
        uint32_t result = 7;
        // 8 MB on a 2 MB file system.
        CHILD_CHECK(knl_jnl_change_alq(&rec, 0, 16384, &result) == F(ZEB_STS_JOUDISKFULL));
        CHILD_CHECK(result == 0);
        // The refused extension leaves only the header; space it may have claimed on the way is
        // given back.
        CHILD_CHECK(fs::file_size(file) == KNL_JNL_DEFN_SIZE);
        // What fits: about 1.5 MB.
        CHILD_CHECK(knl_jnl_change_alq(&rec, 0, 3000, &result) == ZEB_STS_OK);
        // 3000 data blocks, the header and the extra block make 3002 x 512 = 1537024 bytes, which
        // fits into 2 MB.
        CHILD_CHECK(result == 3000);
        // Fill the rest of the file system with another file.
        {
            int fd = open((std::string(disk("SMALL")) + "filler").c_str(), O_CREAT | O_WRONLY, 0600);
            std::vector<char> junk(65536, 'j');
            // Runs until a write brings nothing more. A short write still counts as progress, so
            // the last free space is used up before the loop ends.
            while (write(fd, junk.data(), junk.size()) > 0) {
            }
            close(fd);
        }
        std::vector<char> block(KNL_JNL_BLOCK_SIZE, 'w');
        knl_jnl_iosb_t iosb;
        // Block 3001 is the extra one behind the 3000 asked for. With the rest of the file system
        // full, these writes succeed only because the extension allocated every block in advance,
        // and the size check below shows that they did not lengthen the file.
        for (uint32_t b = 1; b <= 3001; b++)
            if (knl_jnl_runtime_write(&rec, b, block.data(), KNL_JNL_BLOCK_SIZE, knl_jnl_init_iosb(&iosb),
                                      nullptr, nullptr) != ZEB_STS_OK) {
                fails += "write of data block " + std::to_string(b) + " failed\n";
                // One message is enough: on a full disk the blocks after it would most likely fail
                // as well.
                break;
            }
        CHILD_CHECK(fs::file_size(file) == 3002u * 512);
        CHILD_CHECK(knl_jnl_runtime_close(&rec) == ZEB_STS_OK);
        knl_jnl_release_file(&rec);
        return fails;
    }, &fails);
    if (!mounted)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(fails, "");
}

// ---- Disks and file searches ---------------------------------------------------

TEST_F(KnlJnl, DisksAreTheUpperCaseDirectoriesOfTheJournalRoot)
{
    struct statfs sfs;
    ASSERT_EQ(statfs(root.c_str(), &sfs), 0);
    // Only suitable drive types are accepted for journals, so on a temporary directory that is
    // itself a RAM disk the lists expected below would be empty.
    if (knl_jnl_drive_type(disk("DISK0").c_str()) != knl_jnl_drive_fixed)
        GTEST_SKIP() << "the test root is not on a fixed disk";

    // Candidates of each kind: a lower-case directory and a plain file are not disks, while an
    // upper-case link to a directory elsewhere is one.
    fs::create_directories(jroot / "lower");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", jroot / "LINKED");
    std::ofstream(jroot / "FILE") << "not a disk";

    std::vector<std::string> all = {disk("DISK0"), disk("DISK1"), disk("LINKED")};
    EXPECT_EQ(disks("*", KNL_JNL_DISK_FOR_JOURNAL), all);
    // The pattern is matched without regard to case, and the disk is reported under its real name.
    EXPECT_EQ(disks("disk1", KNL_JNL_DISK_FOR_JOURNAL), std::vector<std::string>{disk("DISK1")});
    // What follows the disk name in the pattern is ignored, so a path into the disk finds the disk
    // as well. A full path below the journal root works too, as the check two lines down shows.
    EXPECT_EQ(disks("disk1/zebjnl", 0), std::vector<std::string>{disk("DISK1")});
    EXPECT_EQ(disks("DISK?", 0), (std::vector<std::string>{disk("DISK0"), disk("DISK1")}));
    EXPECT_EQ(disks((jroot / "DISK0/").c_str(), 0), std::vector<std::string>{disk("DISK0")});
    EXPECT_EQ(disks("NOPE", 0), std::vector<std::string>{});
    // With this flag the pattern does not restrict the result, so a name that matches nothing
    // gives all disks.
    EXPECT_EQ(disks("NOPE", KNL_JNL_DISK_ANY_NAME), all);

    EXPECT_EQ(knl_jnl_good_disk("disk1"), ZEB_STS_OK);
    // The question is about one disk, so a pattern that fits several gets the same answer as a
    // name that fits none.
    EXPECT_EQ(knl_jnl_good_disk("*"), F(ZEB_STS_NFW));
    EXPECT_EQ(knl_jnl_good_disk("nope"), F(ZEB_STS_NFW));

    char buf[KNL_JNL_PATH_MAX];
    ASSERT_EQ(knl_jnl_default_journal_disk(buf, sizeof buf), ZEB_STS_OK);
    // With several disks present the default is the first in name order.
    EXPECT_EQ(std::string(buf), disk("DISK0"));

    EXPECT_EQ(knl_jnl_drive_type((root / "gone").c_str()), knl_jnl_drive_no_root);
    EXPECT_EQ(knl_jnl_disk_ok_for_journal((root / "gone").c_str()), 0);
    EXPECT_STREQ(knl_jnl_drive_type_text(6), "drive is a RAM disk");
    EXPECT_STREQ(knl_jnl_drive_type_text(9), "Unknown drive type: 9");

    // A RAM disk is no candidate, unless everything is scanned.
    std::string fails;
    // Made only now because until the child mounts a RAM disk on it, this is an ordinary
    // upper-case directory, which the lists checked above would have included.
    fs::create_directories(jroot / "RAM");
    bool mounted = zeb_test_in_tmpfs_child((jroot / "RAM").string(), "size=1m", [&]() {
        std::string fails;
        CHILD_CHECK(knl_jnl_drive_type(disk("RAM").c_str()) == knl_jnl_drive_ramdisk);
        CHILD_CHECK(knl_jnl_disk_ok_for_journal(disk("RAM").c_str()) == 0);
        CHILD_CHECK(disks("*", KNL_JNL_DISK_FOR_JOURNAL) == all);
        // named alone it is refused for what it is, and the operator is told
        CHILD_CHECK(knl_jnl_good_disk("ram") == F(ZEB_STS_JOURAMDISK));
        CHILD_CHECK(knl_jnl_good_disk((jroot / "RAM").c_str()) == F(ZEB_STS_JOURAMDISK));
        CHILD_CHECK(knl_jnl_good_disk("*") == F(ZEB_STS_NFW)); // several disks: no single reason
        // The log is read back through the file, so buffered lines have to be written out first.
        knl_flush_all_log_buffers();
        std::string line = "-JNLDISKUNFIT, journal disk " + disk("RAM") + " refused: drive is a RAM disk";
        std::string text = log();
        size_t lines = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            lines++;
        // The two refusals are the ones by name and by full path. Neither the search with "*" nor
        // the plain suitability question adds a line.
        CHILD_CHECK(lines == 2); // one line per refusal
        // Set in the child only, so the environment of the parent and of later tests stays as it
        // was.
        setenv("ZEB_SCAN_ALL", "", 1);
        CHILD_CHECK(disks("*", KNL_JNL_DISK_FOR_JOURNAL) ==
                    (std::vector<std::string>{disk("DISK0"), disk("DISK1"), disk("LINKED"), disk("RAM")}));
        CHILD_CHECK(knl_jnl_good_disk("ram") == ZEB_STS_OK);
        CHILD_CHECK(knl_jnl_disk_ok_for_journal(disk("RAM").c_str()) == 1);
        return fails;
    }, &fails);
    if (!mounted)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(fails, "");
}

TEST_F(KnlJnl, WithoutJournalRootTheNodeHasItsOwnDisks)
{
    // Removing the registry file takes the journal root away; the lookup then returns 0 and the
    // node falls back to disks/ under its own root.
    fs::remove(root / "zeb.ini");
    char buf[KNL_JNL_PATH_MAX];
    EXPECT_EQ(w32_get_journal_root(sizeof buf, buf), 0);
    knl_jnl_disks_directory(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), root.string() + "/disks/");
    // No disks yet: the default is the one a first start makes, and the
    // first call makes it.
    ASSERT_EQ(knl_jnl_default_journal_disk(buf, sizeof buf), ZEB_STS_OK);
    EXPECT_EQ(std::string(buf), root.string() + "/disks/DISK0/");
    // Naming the default disk has not created it: the search still finds nothing until
    // knl_jnl_first_call has run.
    EXPECT_EQ(disks("*", 0), std::vector<std::string>{});
    ASSERT_EQ(knl_jnl_first_call(), ZEB_STS_OK);
    EXPECT_TRUE(fs::is_directory(root / "disks" / "DISK0"));
    // Whether the new directory may hold journals depends on the file system under the temporary
    // root, so the list is checked only where the drive is fixed.
    if (knl_jnl_drive_type(buf) == knl_jnl_drive_fixed) {
        EXPECT_EQ(disks("*", KNL_JNL_DISK_FOR_JOURNAL), std::vector<std::string>{root.string() + "/disks/DISK0/"});
    }

    // A registry value with the journal directory in it names its parent.
    set_journal_root(jroot.string() + "/zebjnl/");
    // The trailing journal directory is cut off, since the file names add it again below each
    // disk; keeping it would double that part of the path.
    ASSERT_EQ(w32_get_journal_root(sizeof buf, buf), 1);
    EXPECT_EQ(std::string(buf), jroot.string() + "/");
    set_journal_root("relative/path");
    // A relative value is treated as if there were none, because its meaning would change with the
    // current directory.
    EXPECT_EQ(w32_get_journal_root(sizeof buf, buf), 0);
}

TEST_F(KnlJnl, FileSearchesAndTheNodesJournalFiles)
{
    fs::path sys = jroot / "DISK0" / "zebjnl" / "SYSTEM";
    fs::create_directories(sys / "NODEA.J02"); // a directory is no file
    for (const char *n : {"NODEA.J00", "NODEA.J1F", "NODEA.J1f", "NODEA.J1", "NODEA.OLD.J10", "NODEB.J00"})
        std::ofstream(sys / n) << "x";

    std::vector<std::string> got;
    std::string pattern = (sys / "NODEA.J*").string();
    ASSERT_EQ(knl_get_files_chk_extension(pattern.c_str(), nullptr, collect_file, &got, 1), ZEB_STS_OK);
    // The checked search drops J1f and J1, which are not journal extensions. The OLD file and
    // NODEB already fail the pattern, and the directory J02 is left out although its name would
    // pass.
    EXPECT_EQ(got, (std::vector<std::string>{"NODEA.J00", "NODEA.J1F"}));
    got.clear();
    ASSERT_EQ(knl_get_files(pattern.c_str(), nullptr, collect_file, &got), ZEB_STS_OK);
    // Without the check every file that fits the pattern is reported, sorted by character code: J1
    // before the longer J1F, and the upper-case F before the lower-case f.
    EXPECT_EQ(got, (std::vector<std::string>{"NODEA.J00", "NODEA.J1", "NODEA.J1F", "NODEA.J1f"}));

    got.clear();
    std::string none = (sys / "NODEC.J*").string();
    // No match and a missing directory give the same status, so a caller can search all disks
    // without first testing which of them have a journal directory.
    EXPECT_EQ(knl_get_files(none.c_str(), nullptr, collect_file, &got), F(ZEB_STS_NFW));
    std::string gone = (jroot / "DISK9" / "zebjnl" / "NODEA.J*").string();
    EXPECT_EQ(knl_get_files(gone.c_str(), nullptr, collect_file, &got), F(ZEB_STS_NFW));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log().find("opendir"), std::string::npos) << "a missing directory is not logged\n" << log();
}

} // namespace

namespace {

int nodea_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (strcasecmp(name, "nodea") != 0 || max < 1)
        return 0;
    const uint8_t a[4] = {10, 9, 9, 9};
    memcpy(addrs[0], a, 4);
    snprintf(canon, canon_size, "nodea.example.com");
    return 1;
}
// The reverse of nodea_fwd for the same address, so that the node's identity can be turned back
// into its name. Any other address is unknown.
int nodea_rev(const uint8_t addr[4], char *name, size_t size)
{
    if (addr[0] != 10 || addr[1] != 9 || addr[2] != 9 || addr[3] != 9)
        return 0;
    snprintf(name, size, "nodea.example.com");
    return 1;
}

// Joins disk and file name with a bar, so that the expected list also shows on which disk each
// file was found.
void collect_jfile(const char *disk, const char *path, void *ctx)
{
    ((std::vector<std::string> *)ctx)->push_back(std::string(disk) + "|" + fs::path(path).filename().string());
}

// The node's journal files on every suitable disk, found by its identity.
TEST_F(KnlJnl, NodesJournalFilesOnEveryDisk)
{
    if (knl_jnl_drive_type(disk("DISK0").c_str()) != knl_jnl_drive_fixed)
        GTEST_SKIP() << "the test root is not on a fixed disk";
    // Node nodea as the test resolver knows it: its name comes back with
    // its domain, and the journal name is NODEA.
    knl_n2id_test_reset();
    knl_n2id_test_set_resolver(nodea_fwd, nodea_rev);
    knl_net_set_preference(2, 0);
    knl_net_full_id_t id;
    zeb_status_t s = knl_net_name_to_id("nodea", &id);
    // The setting and the resolver are put back before the status is asserted, so that a failed
    // lookup, which ends the test at once, does not leave them to later tests.
    knl_net_set_preference(2, 1);
    knl_n2id_test_set_resolver(nullptr, nullptr);
    ASSERT_EQ(s, ZEB_STS_OK);
    const std::string n = "NODEA";
    for (const char *d : {"DISK0", "DISK1"})
        fs::create_directories(jroot / d / "zebjnl" / "SYSTEM");
    // Two files that must be found, one on each disk, and three that must not: one with a second
    // dot in its name, one of another node, and one of the same node in another group.
    for (const std::string &f : std::vector<std::string>{"DISK0/zebjnl/SYSTEM/" + n + ".J01", "DISK1/zebjnl/SYSTEM/" + n + ".J11",
                                "DISK1/zebjnl/SYSTEM/" + n + ".OLD.J11", "DISK1/zebjnl/SYSTEM/OTHER.J00",
                                "DISK1/zebjnl/OTHERGROUP/" + n + ".J00"}) {
        fs::create_directories((jroot / f).parent_path());
        std::ofstream(jroot / f) << "x";
    }
    std::vector<std::string> got;
    // Installed a second time because the search is given only the identity and has to look up the
    // node name again.
    knl_n2id_test_set_resolver(nodea_fwd, nodea_rev);
    knl_net_set_preference(2, 0);
    s = knl_jnl_get_journal_files("SYSTEM", &id, collect_jfile, &got);
    knl_net_set_preference(2, 1);
    knl_n2id_test_set_resolver(nullptr, nullptr);
    knl_n2id_test_reset();
    ASSERT_EQ(s, ZEB_STS_OK);
    // The files come disk by disk in name order. The domain is gone from the node name, or the
    // search would have looked for files that do not exist.
    EXPECT_EQ(got, (std::vector<std::string>{disk("DISK0") + "|" + n + ".J01", disk("DISK1") + "|" + n + ".J11"}));
}

} // namespace
