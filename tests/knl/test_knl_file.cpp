// Files, directories and buffered log files, each test in its own temporary
// root directory.
#include <gtest/gtest.h>

#include "knl/knl_file.h"
#include "knl/knl_w32.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The timers run on this clock, so that a flush interval passes at once.
int64_t g_now = 1700000000;
// g_now is not put back between tests, so the clock only moves forward over the whole run, and
// nothing but pump moves it.
int64_t fake_clock(void)
{
    return g_now;
}

// Cleared before and after each test, so that a setting from the shell or from an earlier test
// cannot change the buffering. ZEB_DIRECTORY is not in this list because its old value is saved
// and put back.
const char *const kLogSettings[] = {"ZEB_LOG_BUFFER_SIZE", "ZEB_LOG_BUFFER_FLUSH_INTERVAL",
                                    "ZEB_LOG_BUFFER_MAX_RETRIES_ON_ERROR", "ZEB_LOG_BUFFER_DISABLE",
                                    "ZEBHELP"};

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one asks fs::exists as well.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. A failure gives
// 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path &p)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The code under test keeps state for the whole process: the root directory, the log blocks, the
// timers. Environment, working directory and clock are shared in the same way, so the fixture sets
// all of these before a test and puts them back after it, except the log settings, which it simply
// leaves unset.
class KnlFile : public ::testing::Test {
protected:
    fs::path root;
    std::string saved_dir;
    // Tells a variable that was not set from one set to an empty string; saved_dir alone looks the
    // same in both cases.
    bool had_dir = false;
    fs::path saved_cwd;

    // GoogleTest runs this once per suite, and the alias KnlFileDeathTest counts as a suite of its
    // own. When both suites run in one process the first-call functions are called twice and must
    // succeed the second time too.
    static void SetUpTestSuite()
    {
        EXPECT_TRUE(zeb_sts_ok(evt_first_call()));
        EXPECT_TRUE(zeb_sts_ok(tim_first_call()));
        EXPECT_TRUE(zeb_sts_ok(knl_file_first_call()));
        // The report of lost lines is a message of err's table.
        EXPECT_TRUE(zeb_sts_ok(err_register_builtin_messages(env_sbs_err)));
    }

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zeb_h8_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        if (const char *v = getenv("ZEB_DIRECTORY")) {
            had_dir = true;
            saved_dir = v;
        }
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        for (const char *s : kLogSettings)
            unsetenv(s);
        saved_cwd = fs::current_path();
        // The fallback root is placed inside the temporary directory and is not created here, so a
        // test that reaches the fallback touches nothing outside its own tree. The reset also
        // drops a root directory built by an earlier test.
        knl_file_test_reset((root / "default").c_str());
        tim_test_set_clock(fake_clock);
        pump(1);
    }

    void TearDown() override
    {
        // The module is reset while the temporary tree still exists; the tree is removed as the
        // last step.
        knl_file_test_reset(nullptr);
        tim_test_set_clock(nullptr);
        // Some tests move into the temporary tree, so the process leaves it before it is deleted.
        fs::current_path(saved_cwd);
        for (const char *s : kLogSettings)
            unsetenv(s);
        if (had_dir)
            setenv("ZEB_DIRECTORY", saved_dir.c_str(), 1);
        else
            unsetenv("ZEB_DIRECTORY");
        // remove_all deletes symbolic links without following them. This matters for
        // ConfinePathTable, whose link "out" points at /tmp.
        fs::remove_all(root);
    }

    // Lets secs seconds pass and runs the timers and events they bring.
    static void pump(int secs)
    {
        // Time moves one second per step, not in one jump, so a timer started by an event in one
        // step can still fire in a later step of the same call. The flush and retry tests count on
        // this when they trace single seconds.
        for (int i = 0; i < secs; i++) {
            g_now++;
            tim_dispatch();
            // An event may queue another, hence the loop until the queue is empty. The limit of
            // 100 rounds keeps an event that queues itself again from hanging the test.
            for (int n = 0; n < 100 && evt_pending_count() != 0; n++)
                EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
        }
    }

    // Returns a new string each time, so log(...).c_str() is valid only within the statement that
    // uses it. Tests that need the path for longer keep the string in a variable.
    std::string log(const char *name) const { return (root / name).string(); }
};

// ---- Root directory ---------------------------------------------------------------

TEST_F(KnlFile, RootDirectoryFromTheEnvironment)
{
    // The root is returned with exactly one slash at its end, whether the variable has one (here)
    // or not (after the reset below).
    setenv("ZEB_DIRECTORY", (root.string() + "/").c_str(), 1);
    EXPECT_EQ(std::string(knl_get_root_directory()), root.string() + "/");
    // Without this reset the next call would return the root already built, and the form without a
    // slash would go untested.
    knl_file_test_reset((root / "default").c_str());
    setenv("ZEB_DIRECTORY", root.c_str(), 1);
    EXPECT_EQ(std::string(knl_get_root_directory()), root.string() + "/");
    // Built once: a later change of the variable does not move the node.
    setenv("ZEB_DIRECTORY", "/", 1);
    EXPECT_EQ(std::string(knl_get_root_directory()), root.string() + "/");
}

TEST_F(KnlFile, RootDirectoryFromTheRegistryElseTheDefault)
{
    unsetenv("ZEB_DIRECTORY");
    fs::path dflt = root / "default";
    fs::path other = root / "node1";
    // No registry, no default directory yet: it is made.
    EXPECT_EQ(std::string(knl_get_root_directory()), dflt.string() + "/");
    EXPECT_TRUE(fs::is_directory(dflt));

    // The registry lives in the default root; its ROOT names the node.
    fs::create_directory(other);
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so the
    // text is on disk before the next lookup reads it. The same form further down truncates the
    // file, so only one ROOT entry is ever present.
    std::ofstream(dflt / KNL_W32_INI_NAME) << "[" KNL_W32_PRODUCT_KEY "]\nROOT=" << other.string() << "\n";
    // Same default root as before; the call is needed only to make the next lookup read the
    // registry afresh.
    knl_file_test_reset(dflt.c_str());
    EXPECT_EQ(std::string(knl_get_root_directory()), other.string() + "/");

    // A ROOT that is no directory is passed over.
    std::ofstream(dflt / KNL_W32_INI_NAME) << "[" KNL_W32_PRODUCT_KEY "]\nROOT=" << (root / "none").string() << "\n";
    knl_file_test_reset(dflt.c_str());
    EXPECT_EQ(std::string(knl_get_root_directory()), dflt.string() + "/");
}

using KnlFileDeathTest = KnlFile;

// The alias gives these tests a suite name ending in DeathTest, which GoogleTest runs ahead of the
// other suites, while the fixture stays the same.
TEST_F(KnlFileDeathTest, NoUsableRootEndsTheProcess)
{
    // Forked without re-running the test, so that the child leaves no
    // temporary root of its own behind.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The path exists but is a plain file, so existence alone must not be enough for a root.
    std::ofstream(root / "plain") << "x";
    setenv("ZEB_DIRECTORY", (root / "plain").c_str(), 1);
    // The call runs in a child process; the parent builds no root itself and can go on to the
    // second case. The text is matched against what the child writes to stderr.
    EXPECT_EXIT(knl_get_root_directory(), ::testing::ExitedWithCode(1), "Please use e.g.");
    // No ZEB_DIRECTORY and a default root that cannot be made: no parent
    // directory is taken in its place.
    unsetenv("ZEB_DIRECTORY");
    knl_file_test_reset((root / "missing" / "default").c_str());
    EXPECT_EXIT(knl_get_root_directory(), ::testing::ExitedWithCode(1), "No usable root directory");
}

// ---- Path confinement ---------------------------------------------------------------

TEST_F(KnlFile, ConfinePathTable)
{
    // Only "logs" and the link "out" exist. "new/dir/file" is accepted all the same, so a path
    // need not exist to be confined.
    fs::create_directory(root / "logs");
    fs::create_directory_symlink("/tmp", root / "out");
    std::string r = root.string();
    struct row {
        std::string in;
        std::string out; // empty: refused
    } rows[] = {
        {"logs/x.log", r + "/logs/x.log"},
        {"./logs//y.log", r + "/logs/y.log"},
        {r + "/logs/z", r + "/logs/z"},
        {r, r},
        {"new/dir/file", r + "/new/dir/file"},
        {"/etc/passwd", ""},
        {"../x", ""},
        {"logs/../../x", ""},
        {"logs/../x", ""},
        {r + "x/y", ""}, // a sibling whose name starts like the root
        {"out/x", ""},   // a link that leads out
        {"", ""},
        {std::string(KNL_FILE_PATH_MAX, 'a'), ""},
    };
    for (const auto &row : rows) {
        // Left uninitialised on purpose of the check below: the refused rows pass only if the
        // function itself writes the terminator. The last row fills the whole limit with its name
        // alone, before any root is put in front.
        char out[KNL_FILE_PATH_MAX];
        zeb_status_t s = knl_confine_path(row.in.c_str(), out, sizeof out);
        if (row.out.empty()) {
            // "logs/../x" is among the refused rows although it would resolve to a place inside
            // the root: a ".." step is refused even where it leads nowhere outside.
            EXPECT_EQ((uint32_t)s, (uint32_t)ZEB_STS_FATAL(KNL_STS_ACCDENIED)) << row.in;
            EXPECT_STREQ(out, "") << row.in;
        } else {
            EXPECT_TRUE(zeb_sts_ok(s)) << row.in;
            EXPECT_EQ(std::string(out), row.out) << row.in;
        }
    }
    std::ofstream(root / "zeb.hlb") << "help";
    // A relative name is looked up under the root, not in the working directory, which SetUp
    // leaves unchanged.
    FILE *f = knl_fopen_zeb_path("zeb.hlb", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(knl_fopen_zeb_path("../zeb.hlb", "r"), nullptr);
}

// ---- Opening files ------------------------------------------------------------------

TEST_F(KnlFile, PidSubstitution)
{
    std::string pid = std::to_string(getpid());
    struct row {
        std::string in, out;
    } rows[] = {
        {"/l/op_%PID%.log", "/l/op_" + pid + ".log"},
        {"/l/%PID%_%PID%", "/l/" + pid + "_%PID%"},
        {"/l/plain.log", "/l/plain.log"},
        {"%PID", "%PID"},
    };
    // Only the first %PID% is replaced: with process id 42, "/l/%PID%_%PID%" becomes
    // "/l/42_%PID%". A marker without its closing percent sign is copied as it stands, and neither
    // case is an error.
    for (const auto &r : rows) {
        char out[KNL_FILE_PATH_MAX];
        EXPECT_TRUE(zeb_sts_ok(knl_file_substitute_pid(r.in.c_str(), out, sizeof out))) << r.in;
        EXPECT_EQ(std::string(out), r.out);
    }
    // The result must stay below 256 characters.
    std::string longp = "/" + std::string(KNL_FILE_PATH_MAX - 4, 'a') + "%PID%";
    // With a four-digit process id the result would have 1 + (KNL_FILE_PATH_MAX - 4) + 4 =
    // KNL_FILE_PATH_MAX + 1 characters, more than this buffer holds. The call must fail and not
    // cut the path short, since a shortened path names another file.
    char out[KNL_FILE_PATH_MAX];
    EXPECT_FALSE(zeb_sts_ok(knl_file_substitute_pid(longp.c_str(), out, sizeof out)));

    FILE *f = nullptr;
    // knl_open_file replaces the marker itself, so callers pass the raw name; the check at the end
    // reads the file under the name with the real process id.
    ASSERT_TRUE(zeb_sts_ok(knl_open_file(log("op_%PID%.log").c_str(), &f, nullptr, 1)));
    EXPECT_TRUE(zeb_sts_ok(knl_write_file(f, "hello\n")));
    EXPECT_TRUE(zeb_sts_ok(knl_fwrite(f, "xy", 2)));
    EXPECT_TRUE(zeb_sts_ok(knl_close_file(f)));
    EXPECT_EQ(slurp(root / ("op_" + pid + ".log")), "hello\nxy");
}

TEST_F(KnlFile, OpenModesAndFileModes)
{
    // This mask would turn a requested 0660 into 0640, so the check on the mode below shows that
    // the mask does not decide it. The mask belongs to the whole process and is put back at the
    // end.
    mode_t old = umask(022);
    std::string p = log("plain.txt");
    // The check creates a missing file, which is why its mode can be read on the next line.
    EXPECT_TRUE(zeb_sts_ok(knl_open_file_check(p.c_str(), 0)));
    EXPECT_EQ(mode_of(p), 0660u); // whatever the umask
    FILE *f = nullptr;
    // The last argument chooses between appending (0) and truncating (1). The file goes from "a"
    // to "ab" with 0, then to "c" with 1.
    ASSERT_TRUE(zeb_sts_ok(knl_open_file(p.c_str(), &f, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_write_file(f, "a")));
    EXPECT_TRUE(zeb_sts_ok(knl_close_file(f)));
    ASSERT_TRUE(zeb_sts_ok(knl_open_file(p.c_str(), &f, nullptr, 0)));
    EXPECT_TRUE(zeb_sts_ok(knl_write_file(f, "b")));
    EXPECT_TRUE(zeb_sts_ok(knl_close_file(f)));
    EXPECT_EQ(slurp(p), "ab"); // appended
    ASSERT_TRUE(zeb_sts_ok(knl_open_file(p.c_str(), &f, nullptr, 1)));
    EXPECT_TRUE(zeb_sts_ok(knl_write_file(f, "c")));
    EXPECT_TRUE(zeb_sts_ok(knl_close_file(f)));
    EXPECT_EQ(slurp(p), "c"); // truncated

    // A directory and a missing parent do not open; kernel statuses come
    // with severity F.
    const uint32_t fileopen_f = (uint32_t)ZEB_STS_FATAL(KNL_STS_FILEOPEN);
    EXPECT_EQ((uint32_t)knl_open_file_check(root.c_str(), 0), fileopen_f);
    EXPECT_EQ((uint32_t)knl_open_file_check(log("no/such/file").c_str(), 1), fileopen_f);
    // A null stream gives an error status of its own for writing and for closing, so a caller
    // whose open failed gets a status back and no crash.
    EXPECT_EQ((uint32_t)knl_write_file(nullptr, "x"), (uint32_t)ZEB_STS_FATAL(KNL_STS_FILEWRITE));
    EXPECT_EQ((uint32_t)knl_close_file(nullptr), (uint32_t)ZEB_STS_FATAL(KNL_STS_FILECLOSE));
    umask(old);
}

TEST_F(KnlFile, PrivateFilesAreNewAndNeverFollowLinks)
{
    // With no mask at all, the 0600 checked below can only come from the open itself.
    mode_t old = umask(0);
    std::string p = log("dump_%PID%.txt");
    FILE *f = nullptr;
    ASSERT_TRUE(zeb_sts_ok(knl_open_private_file(p.c_str(), 0, &f)));
    fputs("secret", f);
    fclose(f);
    std::string real = log(("dump_" + std::to_string(getpid()) + ".txt").c_str());
    EXPECT_EQ(mode_of(real), 0600u);
    // It exists now: not opened again without replace.
    EXPECT_FALSE(zeb_sts_ok(knl_open_private_file(p.c_str(), 0, &f)));
    // f still held the stream closed above, so this shows that a failed open clears it. A caller
    // that tests only the pointer then does not use a dead stream.
    EXPECT_EQ(f, nullptr);

    // A link planted under the name: refused, and with replace the link
    // itself goes, never the file it points to.
    std::string target = log("target");
    std::ofstream(target) << "keep";
    fs::create_symlink(target, root / "error.log");
    EXPECT_FALSE(zeb_sts_ok(knl_open_private_file(log("error.log").c_str(), 0, &f)));
    // The second argument is the replace flag. The old name is taken away and a new file made in
    // its place, so the new file has mode 0600 whatever stood there before.
    ASSERT_TRUE(zeb_sts_ok(knl_open_private_file(log("error.log").c_str(), 1, &f)));
    fputs("new", f);
    fclose(f);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_FALSE(fs::is_symlink(root / "error.log"));
    EXPECT_EQ(slurp(root / "error.log"), "new");
    EXPECT_EQ(mode_of(root / "error.log"), 0600u);
    umask(old);
}

// ---- Small services ------------------------------------------------------------------

TEST_F(KnlFile, Directories)
{
    std::string d = log("jnl");
    EXPECT_TRUE(zeb_sts_ok(knl_create_directory(d.c_str())));
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_TRUE(zeb_sts_ok(knl_create_directory(d.c_str()))); // exists already
    std::ofstream(root / "afile") << "x";
    // Something that exists but is not a directory is an error, unlike the existing directory
    // above, which counts as success.
    EXPECT_EQ((uint32_t)knl_create_directory(log("afile").c_str()), (uint32_t)ZEB_STS_FATAL(ZEB_STS_CNTCRJOU));
    EXPECT_FALSE(zeb_sts_ok(knl_create_directory(log("a/b").c_str()))); // no parents

    char cwd[KNL_FILE_PATH_MAX];
    ASSERT_TRUE(zeb_sts_ok(knl_set_current_directory(d.c_str())));
    ASSERT_TRUE(zeb_sts_ok(knl_get_current_directory(cwd, sizeof cwd)));
    // The working directory comes back with a slash at its end, like the root directory, so a file
    // name can be appended directly.
    EXPECT_EQ(std::string(cwd), d + "/");
    EXPECT_EQ((uint32_t)knl_set_current_directory(log("none").c_str()), 0xFFB1009Au);
    // Four bytes cannot hold the path, and the call reports that with the same status as a failed
    // change of directory.
    char small[4];
    EXPECT_EQ((uint32_t)knl_get_current_directory(small, sizeof small), 0xFFB1009Au);
}

TEST_F(KnlFile, ReservedDeviceNames)
{
    // Case is ignored and so is everything from the first dot on: "PRN.x.y" is judged as PRN. A
    // bare "com" without a digit is refused as well.
    for (const char *n : {"con", "CON.txt", "lpt1.log", "Com9", "nul", "PRN.x.y", "aux", "com"})
        EXPECT_EQ((uint32_t)knl_check_reserved_device_name(n), (uint32_t)ZEB_STS_FATAL(ZEB_STS_RESERVFILE)) << n;
    // The whole part before the first dot must match, so "COMA" and "LPT10" pass, and "x.con" is
    // judged as "x".
    for (const char *n : {"console", "COMA", "LPT10", "co", "", "x.con"})
        EXPECT_TRUE(zeb_sts_ok(knl_check_reserved_device_name(n))) << n;
}

TEST_F(KnlFile, FileSpecifications)
{
    struct prow {
        const char *filespec, *dir, *name, *type;
    } prows[] = {
        {"/data/nodes.lst", "/data/", "nodes", "lst"},
        {"report", "", "report", ""},
        {"x.", "", "x", ""},
        {"a.b.c", "", "a.b", "c"},
        {"/d.x/file", "/d.x/", "file", ""},
        {"dir/", "dir/", "", ""},
        {"C:name.t", "", "C:name", "t"}, // no devices on this platform
    };
    // The directory ends at the last slash and the type starts after the last dot behind it:
    // "a.b.c" gives name "a.b" and type "c", while the dot in "/d.x/file" belongs to the
    // directory. The dot itself is in neither part, so "x." and "x" parse alike.
    for (const auto &r : prows) {
        // dev starts as "?" to show that the call empties it and does not just leave it alone.
        char dev[KNL_FILE_PATH_MAX] = "?", dir[KNL_FILE_PATH_MAX], name[KNL_FILE_PATH_MAX], type[KNL_FILE_PATH_MAX];
        knl_parse_file_spec(r.filespec, dev, dir, name, type);
        EXPECT_STREQ(dev, "") << r.filespec;
        EXPECT_STREQ(dir, r.dir) << r.filespec;
        EXPECT_STREQ(name, r.name) << r.filespec;
        EXPECT_STREQ(type, r.type) << r.filespec;
    }
    // A merge with no directory in either specification falls back on the working directory, so
    // the test fixes it first and reads it back as the system spells it.
    fs::current_path(root);
    std::string cwd = fs::current_path().string() + "/";
    char out[1024];
    char dir[KNL_FILE_PATH_MAX], type[KNL_FILE_PATH_MAX];
    // Parts missing from the first specification come from the second: "report" keeps its name and
    // takes "/data/" and "lst". The parts that went into the result are also handed out, and a
    // null pointer skips one that is not wanted.
    EXPECT_STREQ(knl_merge_file_spec(out, sizeof out, "report", "/data/nodes.lst", nullptr, dir, nullptr, type),
                 "/data/report.lst");
    EXPECT_STREQ(dir, "/data/");
    EXPECT_STREQ(type, "lst");
    // An empty type counts as missing, so "x." takes "dat" from the default.
    EXPECT_EQ(std::string(knl_merge_file_spec(out, sizeof out, "x.", "y.dat", nullptr, nullptr, nullptr, nullptr)),
              cwd + "x.dat");
    EXPECT_EQ(std::string(knl_merge_file_spec(out, sizeof out, "@", "nodes.lst", nullptr, nullptr, nullptr, nullptr)),
              cwd + "@.lst");
    // "/data/report.lst" has 16 characters and does not fit in 8 bytes; the result is an empty
    // string, not a shortened path.
    EXPECT_STREQ(knl_merge_file_spec(out, 8, "report", "/data/nodes.lst", nullptr, nullptr, nullptr, nullptr), "");
    EXPECT_STREQ(knl_file_basename("/a/b/c.log"), "c.log");
    EXPECT_STREQ(knl_file_basename("c.log"), "c.log");
}

TEST_F(KnlFile, FileFacts)
{
    std::string a = log("a.txt");
    std::ofstream(a) << "x";
    fs::create_directory(root / "d");
    fs::create_hard_link(a, root / "d" / "hard");
    // The comparison is about the file and not its spelling: a path through "d/.." and a hard link
    // both count as the same file. A path that does not exist, on either side, gives 0.
    EXPECT_EQ(knl_same_physical_file(a.c_str(), (root.string() + "/d/../a.txt").c_str()), 1);
    EXPECT_EQ(knl_same_physical_file(a.c_str(), log("d/hard").c_str()), 1);
    EXPECT_EQ(knl_same_physical_file(a.c_str(), log("none").c_str()), 0);
    EXPECT_EQ(knl_same_physical_file(log("none").c_str(), a.c_str()), 0);
    EXPECT_EQ(knl_same_physical_file(a.c_str(), root.c_str()), 0);

    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(knl_file_mtime(a.c_str()), (int64_t)st.st_mtime);
    // 0 stands for a file that cannot be found, so callers must not read it as a real time.
    EXPECT_EQ(knl_file_mtime(log("none").c_str()), 0);

    knl_disk_space_t ds;
    knl_get_file_system_info(root.c_str(), &ds);
    // Sizes are split into whole megabytes and remaining bytes: 3145733 bytes would be 3 and 5.
    // The cast keeps the product in 64 bits, since 4096 megabytes already exceed 32.
    EXPECT_GT((uint64_t)ds.total_mb * 1048576 + ds.total_rem_bytes, 0u);
    EXPECT_LT(ds.total_rem_bytes, 1048576u);
    EXPECT_LE(ds.free_mb, ds.total_mb);
    // ds still holds the figures of the call above, so the zeros show that a failure overwrites
    // them.
    knl_get_file_system_info(log("none").c_str(), &ds);
    EXPECT_EQ(ds.total_mb + ds.total_rem_bytes + ds.free_mb + ds.free_rem_bytes, 0u);

    char hosts[64];
    EXPECT_STREQ(knl_get_host_filename(hosts, sizeof hosts), "/etc/hosts");
    EXPECT_STREQ(knl_get_host_filename(hosts, 5), "");
    // The text contains conversions with no arguments behind them. It has to be treated as plain
    // text; used as a format, it would reach for arguments that are not there.
    EXPECT_TRUE(zeb_sts_ok(knl_report_event_log(ZEB_SEV_I, "zeb unit test %s %n")));
}

TEST_F(KnlFile, HelpLibraryPath)
{
    fs::create_directory(root / "cwd");
    // An empty working directory of the test's own, so that no help file lying where the tests
    // were started can be found.
    fs::current_path(root / "cwd");
    char buf[KNL_FILE_PATH_MAX];
    // The return value tells whether a library was located; even on 0 the buffer holds a usable
    // bare name. The steps below add one place at a time and show the order: ZEBHELP first, then
    // the working directory, then the root.
    EXPECT_EQ(knl_get_help_library_path(buf), 0);
    EXPECT_STREQ(buf, "zeb.hlb");
    std::ofstream(root / "zeb.hlb") << "h";
    EXPECT_EQ(knl_get_help_library_path(buf), 1);
    EXPECT_EQ(std::string(buf), root.string() + "/zeb.hlb");
    std::ofstream(root / "cwd" / "zeb.hlb") << "h";
    EXPECT_EQ(knl_get_help_library_path(buf), 1);
    EXPECT_EQ(std::string(buf), fs::current_path().string() + "/zeb.hlb");
    // The test does not create this file, and the path is still returned with 1: the variable is
    // taken at its word.
    setenv("ZEBHELP", "/opt/help/zeb.hlb", 1);
    EXPECT_EQ(knl_get_help_library_path(buf), 1);
    EXPECT_STREQ(buf, "/opt/help/zeb.hlb");
}

// ---- Buffered log files ---------------------------------------------------------------

TEST_F(KnlFile, TextsOfOneIntervalReachTheFileInOneWrite)
{
    std::string f = log("op.log");
    std::string all;
    for (int i = 0; i < 5; i++) {
        std::string t = "line " + std::to_string(i) + "\n";
        all += t;
        EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), t.c_str())));
    }
    // Until the first flush the file is not even created; the five texts exist only in memory.
    EXPECT_FALSE(fs::exists(f));
    pump(2);
    EXPECT_FALSE(fs::exists(f));
    // The third second since the first text. The interval runs from that text and is not restarted
    // by the later ones.
    pump(1);
    EXPECT_EQ(slurp(f), all);
    const knl_log_buffer_block_t *b = knl_file_find_log_block(f.c_str());
    ASSERT_NE(b, nullptr);
    // Five texts of 7 bytes each went out together: 5 messages, 35 bytes, 1 flush.
    EXPECT_EQ(b->msgs_written_last_flush, 5u);
    EXPECT_EQ(b->bytes_written_last_flush, (uint32_t)all.size());
    EXPECT_EQ(b->nr_flushes_since_log_start, 1u);
    EXPECT_EQ(b->log_buffer_used, 0u);
    // 0 means that no timer is running. The flush does not start the next one; a new text does.
    EXPECT_EQ(b->timer_id, 0u);
    EXPECT_EQ(mode_of(f), 0660u);
}

TEST_F(KnlFile, AnotherFileFirstWritesThePreviousOne)
{
    std::string a = log("a.log"), b = log("b.log");
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(a.c_str(), "to a\n")));
    // No time passes here, so the text for a.log reaches the disk inside this very call. The text
    // for b.log then waits for its own interval.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(b.c_str(), "to b\n")));
    EXPECT_EQ(slurp(a), "to a\n");
    EXPECT_EQ(knl_file_find_log_block(a.c_str()), nullptr); // released
    EXPECT_FALSE(fs::exists(b));
    pump(3);
    EXPECT_EQ(slurp(b), "to b\n");
}

TEST_F(KnlFile, FullBufferFlushesBeforeAndLongTextsGoStraightThrough)
{
    setenv("ZEB_LOG_BUFFER_SIZE", "16", 1);
    std::string f = log("small.log");
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "0123456789")));
    // used + length = size: flushed before the text is added.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "abcdef")));
    // 10 bytes used plus 6 new ones make 16, the size set above. A sum equal to the size already
    // counts as full, so the first text is on disk and the second is alone in the buffer.
    EXPECT_EQ(slurp(f), "0123456789");
    const knl_log_buffer_block_t *b = knl_file_find_log_block(f.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->log_buffer_overflows, 1u);
    EXPECT_EQ(b->log_buffer_used, 6u);

    // Longer than a whole buffer: the pending text first, then this one,
    // both at once, and nothing written past the buffer.
    std::string big(100, 'L');
    // The 6 waiting bytes must go out before the 100 new ones, or the log would be out of order.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), big.c_str())));
    EXPECT_EQ(slurp(f), "0123456789abcdef" + big);
    EXPECT_EQ(b->log_buffer_used, 0u);
    EXPECT_EQ(b->nr_written_through, 1u);
    // Writing straight through does not end buffering: this short text waits in the buffer again
    // for the usual three seconds.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "tail")));
    pump(3);
    EXPECT_EQ(slurp(f), "0123456789abcdef" + big + "tail");
}

TEST_F(KnlFile, BufferingDisabledWritesAtOnce)
{
    setenv("ZEB_LOG_BUFFER_DISABLE", "", 1);
    std::string f = log("now.log");
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "one\n")));
    // Nothing pumps the clock in this test, so each text must be on disk when its call returns.
    EXPECT_EQ(slurp(f), "one\n");
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "two\n")));
    EXPECT_EQ(slurp(f), "one\ntwo\n");
}

TEST_F(KnlFile, FlushAllWritesEverythingAndStopsBuffering)
{
    std::string a = log("a.log");
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(a.c_str(), "x")));
    knl_flush_all_log_buffers();
    EXPECT_EQ(slurp(a), "x");
    EXPECT_EQ(knl_file_first_log_block(), nullptr);
    // No timer is pumped after this, so the text can only have been written directly. Text logged
    // after the final flush would otherwise sit in a buffer that nobody writes out.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(a.c_str(), "y")));
    EXPECT_EQ(slurp(a), "xy");
}

TEST_F(KnlFile, UnwritableFileKeepsTextForRetriesThenWritesIt)
{
    // A directory in the file's place: every open fails until it goes.
    std::string f = log("blocked.log");
    fs::create_directory(f);
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "first\n")));
    pump(3);
    const knl_log_buffer_block_t *b = knl_file_find_log_block(f.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->nr_open_errors, 1u);
    EXPECT_EQ(b->last_open_error, EISDIR);
    // The text that could not be written moves to a retry block, which leaves the buffer free for
    // "second".
    EXPECT_EQ(b->nr_flush_retry_blocks, 1u);
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "second\n")));
    fs::remove(f);
    pump(1); // the retry timer: the old text first, then the newer one
    EXPECT_EQ(slurp(f), "first\nsecond\n");
    EXPECT_EQ(b->nr_flush_retry_blocks, 0u);
    // Retrying is not a loss: the counter of dropped bytes moves only when text is given up.
    EXPECT_EQ(b->bytes_dropped, 0u);
}

TEST_F(KnlFile, TextIsGivenUpAfterTheRetries)
{
    setenv("ZEB_LOG_BUFFER_MAX_RETRIES_ON_ERROR", "2", 1);
    std::string f = log("blocked.log");
    fs::create_directory(f);
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "lost\n")));
    pump(3); // fails: kept with 2 retries
    const knl_log_buffer_block_t *b = knl_file_find_log_block(f.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->nr_flush_retry_blocks, 1u);
    pump(1); // 1 left
    EXPECT_EQ(b->nr_flush_retry_blocks, 1u);
    EXPECT_EQ(b->bytes_dropped, 0u);
    pump(1); // given up
    EXPECT_EQ(b->nr_flush_retry_blocks, 0u);
    EXPECT_EQ(b->bytes_dropped, 5u);
    EXPECT_EQ(b->lines_lost, 1u);
    // One failed flush and two failed retries, each of which tried to open the file: 1 + 2 = 3.
    EXPECT_EQ(b->nr_open_errors, 3u);
    fs::remove(f);
    // The block outlived the loss with its counters, which is how the report can still be written
    // ahead of this text.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "kept\n")));
    pump(3);
    // What was given up is reported ahead of the first text that arrives.
    std::string got = slurp(f);
    EXPECT_NE(got.find("1 lines (5 bytes) of this log could not be written"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\nkept\n")) << got;
}

// ---- A full disk ---------------------------------------------------------------

// The lines of a log file, with each LOGLOST report (and its header line)
// as "lost <lines> <bytes>".
std::vector<std::string> log_outline(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t at = l.find("LOGLOST, ");
        if (at == std::string::npos) {
            out.push_back(l);
            continue;
        }
        if (out.empty())
            out.push_back("no header");
        // The header was stored as an ordinary line before its report was recognised. Taking it
        // off leaves one entry per report.
        out.pop_back();
        unsigned lines = 0, bytes = 0;
        // Both numbers must be readable and the text for ENOSPC must be present, so a report with
        // the wrong cause shows up as a bad one. "LOGLOST, 4 lines (13 bytes)" with that cause
        // becomes "lost 4 13".
        if (std::sscanf(l.c_str() + at, "LOGLOST, %u lines (%u bytes)", &lines, &bytes) == 2 &&
            l.find(strerror(ENOSPC)) != std::string::npos)
            out.push_back("lost " + std::to_string(lines) + " " + std::to_string(bytes));
        else
            out.push_back("bad report: " + l);
    }
    return out;
}

// While writes fail with ENOSPC, every line given up is counted (a line
// cut in the middle too); the first write that works puts one report of
// them ahead of its text, and only one.
TEST_F(KnlFile, LinesLostToAFullDiskAreCountedAndReportedByTheNextWrite)
{
    std::string f = log("full.log");
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "before\n")));
    pump(3);
    // From here on each log write fails with this error. The second argument is the number of
    // bytes that still get out before the failure, and two zeros switch the failure off again.
    knl_file_test_fail_log_writes(ENOSPC, 0);
    // A failed write gives its buffer up at once: 3 lines.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "l1\n")));
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "l2\nl2b\n")));
    pump(3);
    const knl_log_buffer_block_t *b = knl_file_find_log_block(f.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->lines_lost, 3u);
    EXPECT_EQ(b->lost_error, ENOSPC);
    // The report cannot be written either: the next text waits its retries
    // (3), then is given up as well.
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "l3\n")));
    pump(3);
    EXPECT_EQ(b->nr_flush_retry_blocks, 1u);
    // One retry per second uses up the three retries; only then does the fourth line join the
    // count.
    pump(3);
    EXPECT_EQ(b->nr_flush_retry_blocks, 0u);
    EXPECT_EQ(b->lines_lost, 4u);
    // Two counters: lines_lost keeps the total, while lines_lost_unreported is what the next
    // report has to cover and goes back to 0 once that is written.
    EXPECT_EQ(b->lines_lost_unreported, 4u);
    EXPECT_EQ(slurp(f), "before\n");
    knl_file_test_fail_log_writes(0, 0);
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "after\n")));
    pump(3);
    // The 13 bytes are 3 + 3 + 4 for the first three lines and 3 for "l3", newlines included. Both
    // losses, given up at different times, share one report.
    EXPECT_EQ(log_outline(slurp(f)), (std::vector<std::string>{"before", "lost 4 13", "after"}));
    EXPECT_EQ(b->lines_lost_unreported, 0u);
    EXPECT_EQ(b->lines_lost, 4u);
    EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "later\n")));
    pump(3);
    EXPECT_EQ(log_outline(slurp(f)), (std::vector<std::string>{"before", "lost 4 13", "after", "later"}));
}

// Each way a text reaches the file: buffered, unbuffered (the block is
// kept until its report is out), too long for the buffer, and a disk that
// fills inside a line (the report starts on a line of its own).
TEST_F(KnlFile, TheReportOfALossComesFirstOnEveryPath)
{
    struct row_t {
        const char *name;
        const char *env;  // set to "1"; NULL: none
        uint32_t partial; // bytes the failing write still puts out
        bool flush_all;   // the process flushes its logs as it ends
        std::string text; // written while the disk is full
        std::vector<std::string> outline;
    };
    const std::string big(200, 'B');
    // In "cut line" 3 of the 10 bytes get out, leaving "gon" in the file. The other 7 are lost,
    // and the line cut in two counts as lost along with "also", hence "lost 2 7". In "too long"
    // the text has 200 + 1 bytes against a buffer of 64.
    const row_t rows[] = {
        {"buffered", nullptr, 0, false, "gone\n", {"lost 1 5", "after"}},
        {"unbuffered", "ZEB_LOG_BUFFER_DISABLE", 0, false, "gone\n", {"lost 1 5", "after"}},
        {"flushed at the end", nullptr, 0, true, "gone\n", {"lost 1 5", "after"}},
        {"cut line", nullptr, 3, false, "gone\nalso\n", {"gon", "lost 2 7", "after"}},
        {"too long", "ZEB_LOG_BUFFER_SIZE", 0, false, big + "\n", {"lost 1 201", "after"}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one test body, so each starts from a reset module and cleared settings.
        // The row that flushes everything ends buffering, which the rows after it need again.
        knl_file_test_reset((root / "default").c_str());
        for (const char *e : kLogSettings)
            unsetenv(e);
        if (r.env != nullptr)
            setenv(r.env, std::strcmp(r.env, "ZEB_LOG_BUFFER_SIZE") == 0 ? "64" : "1", 1);
        std::string f = log((std::string(r.name) + ".log").c_str());
        knl_file_test_fail_log_writes(ENOSPC, r.partial);
        EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), r.text.c_str())));
        if (r.flush_all)
            knl_flush_all_log_buffers(); // the block goes, unless it owes a report
        else
            pump(3);
        knl_file_test_fail_log_writes(0, 0);
        // The first write after the disk has room again. It has to bring the report with it,
        // whichever way the loss came about.
        EXPECT_TRUE(zeb_sts_ok(knl_write_to_log_file(f.c_str(), "after\n")));
        pump(3);
        EXPECT_EQ(log_outline(slurp(f)), r.outline);
    }
}

TEST_F(KnlFile, StaleFlushEventIsIgnored)
{
    // No timer has this id, as when an event arrives after its block is gone. The calls below pass
    // it whole, then with a length of 2, shorter than an id, then no data at all; all three must
    // return without creating a block.
    uint32_t id = 12345678;
    knl_cb_flush_log_buffers(env_sbs_knl, KNL_FLUSH_LOG_BUFFERS, &id, sizeof id);
    knl_cb_flush_log_buffers(env_sbs_knl, KNL_FLUSH_LOG_BUFFERS, &id, 2);
    knl_cb_flush_log_buffers(env_sbs_knl, KNL_FLUSH_LOG_BUFFERS, nullptr, 0);
    EXPECT_EQ(knl_file_first_log_block(), nullptr);
}

} // namespace
