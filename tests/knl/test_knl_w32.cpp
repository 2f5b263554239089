// The registry file (INI), error texts, libraries and wide-text conversion.
#include <gtest/gtest.h>

#include "knl/knl_file.h"
#include "knl/knl_w32.h"
#include "runtime/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// ---- INI parsing --------------------------------------------------------------

struct ini_row {
    // Printed when a row fails, since the row texts alone are hard to tell apart.
    const char *what;
    // A std::string and not a C string, because some rows hold NUL bytes and the look-up needs the
    // true length from size().
    std::string ini;
    const char *section;
    const char *name;
    const char *expect; // NULL: not found
};

// One character over the limit, so a look-up must treat the entry as absent.
const std::string kLong(KNL_W32_INI_MAX_VALUE + 1, 'v');
// Exactly at the limit. It lives at namespace scope because a row keeps kMax.c_str() as its
// expected text, and that pointer must outlive ini_rows().
const std::string kMax(KNL_W32_INI_MAX_VALUE, 'v');

std::vector<ini_row> ini_rows()
{
    // Rows with a NUL give the literal's length by hand, since the plain constructor would stop at
    // the NUL: "[a]\nx=1\0" is 8 bytes. The "2\n" after it is a separate literal because "\02"
    // would be read as a single octal escape. Recount the length when such a row is edited.
    return {
        {"plain entry", "[a]\nx=1\n", "a", "x", "1"},
        {"blanks around name and value", "[a]\n  x \t=  hello world  \n", "a", "x", "hello world"},
        {"section blanks", "[  a b  ]\nx=1\n", "a b", "x", "1"},
        {"case of section and name", "[SOFTWARE\\Q]\nRoot=/r\n", "software\\q", "ROOT", "/r"},
        {"CRLF line ends", "[a]\r\nx=1\r\ny=2\r\n", "a", "y", "2"},
        {"last line without line end", "[a]\nx=1", "a", "x", "1"},
        {"comments", "; c\n# c\n[a]\n;x=1\nx=2\n", "a", "x", "2"},
        {"inline ; and # belong to the value", "[a]\nx=/p;a#b\n", "a", "x", "/p;a#b"},
        {"quotes keep blanks", "[a]\nx=\"  q  \"\n", "a", "x", "  q  "},
        {"lone quote stays", "[a]\nx=\"\n", "a", "x", "\""},
        {"= in the value", "[a]\nx=a=b\n", "a", "x", "a=b"},
        {"empty value is a value", "[a]\nx=\n", "a", "x", ""},
        {"entry of another section", "[a]\nx=1\n[b]\ny=2\n", "a", "y", nullptr},
        {"entry before any section", "x=1\n[a]\n", "a", "x", nullptr},
        {"line without =", "[a]\njunk\nx=1\n", "a", "x", "1"},
        {"empty name", "[a]\n=1\n", "a", "", nullptr},
        {"bad header does not reopen the previous section",
         "[a]\nx=1\n[b\ny=2\n", "a", "y", nullptr},
        {"text behind the header", "[a] x\ny=2\n", "a", "y", nullptr},
        {"empty header", "[]\ny=2\n", "", "y", nullptr},
        {"first duplicate wins", "[a]\nx=1\nx=2\n", "a", "x", "1"},
        {"duplicate in another spelling", "[a]\nX=1\n[A]\nx=2\n", "a", "x", "1"},
        {"repeated section merges", "[a]\nx=1\n[b]\n[a]\ny=2\n", "a", "y", "2"},
        {"value at the limit", "[a]\nx=" + kMax + "\n", "a", "x", kMax.c_str()},
        {"value over the limit is not cut", "[a]\nx=" + kLong + "\ny=2\n", "a", "x", nullptr},
        {"over-long line", "[a]\nx=" + std::string(KNL_W32_INI_MAX_LINE, 'z') + "\n", "a", "x", nullptr},
        {"NUL in a line", std::string("[a]\nx=1\0", 8) + "2\n", "a", "x", nullptr},
        {"NUL line does not hide the next", std::string("[a]\nq\0\nx=3\n", 11), "a", "x", "3"},
        {"byte-order mark", "\xEF\xBB\xBF[a]\nx=1\n", "a", "x", "1"},
        {"empty file", "", "a", "x", nullptr},
    };
}

TEST(KnlW32Ini, LookupTable)
{
    for (const auto &r : ini_rows()) {
        // The size leaves room for kLong and its terminator (limit + 1 + 1), so the over-limit row
        // fails because of the value limit and not for lack of buffer. The 'X' fill shows that the
        // look-up itself wrote the terminator.
        std::vector<char> buf(KNL_W32_INI_MAX_VALUE + 2, 'X');
        int32_t n = knl_w32_ini_lookup(r.ini.data(), r.ini.size(), r.section, r.name, buf.data(), buf.size());
        if (r.expect == nullptr) {
            // Not found is -1, which keeps it apart from an entry with an empty value, whose
            // length is 0. The buffer is emptied as well.
            EXPECT_EQ(n, -1) << r.what;
            EXPECT_EQ(buf[0], '\0') << r.what;
        } else {
            EXPECT_EQ(n, (int32_t)strlen(r.expect)) << r.what;
            EXPECT_STREQ(buf.data(), r.expect) << r.what;
        }
    }
}

TEST(KnlW32Ini, CountsWhatItIgnores)
{
    // The ten lines split into two good headers ([a] and [c]), two entries (x=1 and z=3), four
    // malformed lines, one blank line and one comment. The last two count as lines only.
    std::string ini = "x=0\n[a]\nx=1\njunk\n[b\ny=2\n\n; c\n[c]\nz=3\n";
    knl_w32_ini_stats_t st;
    // The statistics are filled even with null for the two arguments before them.
    knl_w32_ini_parse(ini.data(), ini.size(), nullptr, nullptr, &st);
    EXPECT_EQ(st.lines, 10u);
    EXPECT_EQ(st.sections, 2u);
    EXPECT_EQ(st.entries, 2u);
    // x=0 (no section), junk, [b, y=2 (after the bad header)
    EXPECT_EQ(st.malformed, 4u);
}

TEST(KnlW32Ini, ValueThatDoesNotFitIsNotCut)
{
    std::string ini = "[a]\nx=123456\n";
    // "123456" needs seven bytes with its terminator, so this buffer is one short and the one
    // below fits exactly.
    char buf[6];
    EXPECT_EQ(knl_w32_ini_lookup(ini.data(), ini.size(), "a", "x", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    char ok[7];
    EXPECT_EQ(knl_w32_ini_lookup(ini.data(), ini.size(), "a", "x", ok, sizeof ok), 6);
}

// ---- The registry file ----------------------------------------------------------

class KnlW32Registry : public ::testing::Test {
protected:
    fs::path dir;
    std::string old_dir;
    bool had_dir = false;

    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zeb_h8_reg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        // had_dir keeps "was unset" apart from "was set but empty", so TearDown can restore either
        // state.
        if (const char *v = getenv("ZEB_DIRECTORY")) {
            had_dir = true;
            old_dir = v;
        }
        setenv("ZEB_DIRECTORY", dir.c_str(), 1);
    }
    void TearDown() override
    {
        if (had_dir)
            setenv("ZEB_DIRECTORY", old_dir.c_str(), 1);
        else
            unsetenv("ZEB_DIRECTORY");
        fs::remove_all(dir);
    }
    void write_ini(const std::string &text)
    {
        // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
        // statement, so the text is on disk before the next look-up, and a second call replaces
        // the earlier contents.
        std::ofstream(dir / KNL_W32_INI_NAME, std::ios::binary) << text;
    }
};

TEST_F(KnlW32Registry, ProductValuesAndAnyKey)
{
    write_ini("; node registry\n"
              "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\n"
              "ROOT = /srv/zeb/n1\n"
              "JOURNAL = /srv/zeb/n1/jnl\n"
              "[SOFTWARE\\Other]\n"
              "Version = 5.1\n");
    char buf[64];
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("ROOT", buf, sizeof buf), 11u);
    EXPECT_STREQ(buf, "/srv/zeb/n1");
    // "Journal" and "JOURNAL" are one value: names ignore case.
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("Journal", buf, sizeof buf), 15u);
    EXPECT_STREQ(buf, "/srv/zeb/n1/jnl");
    // The registry calls answer 0 for a missing value, unlike the -1 of knl_w32_ini_lookup.
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("MISSING", buf, sizeof buf), 0u);
    EXPECT_EQ(knl_w32_get_zeb_registry_entry(nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("ROOT", nullptr, 10), 0u);
    // Too small a buffer: nothing, never a cut path.
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("ROOT", buf, 11), 0u);
    // The path has 11 characters and needs 12 bytes, so a size of 11 must leave an empty string.
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(knl_w32_get_registry_entry("software\\other", "version", buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "5.1");
    // Stale text goes in first, to show that a failed look-up empties the buffer.
    strcpy(buf, "junk");
    EXPECT_EQ(knl_w32_get_registry_entry("SOFTWARE\\Nope", "Version", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
}

TEST_F(KnlW32Registry, MissingOrUnusableFileReadsAsNoValues)
{
    char buf[64];
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("ROOT", buf, sizeof buf), 0u); // no file
    fs::create_directory(dir / KNL_W32_INI_NAME);                             // a directory
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("ROOT", buf, sizeof buf), 0u);
    // The directory has to go first, or write_ini could not create a file of that name.
    fs::remove(dir / KNL_W32_INI_NAME);
    // Larger than the limit: refused as a whole, not read in part.
    write_ini("[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nROOT=/x\n" +
              std::string(KNL_W32_INI_MAX_FILE, '\n'));
    // ROOT stands at the start of the file, so a reader that merely stopped at the limit would
    // still find it.
    EXPECT_EQ(knl_w32_get_zeb_registry_entry("ROOT", buf, sizeof buf), 0u);
}

TEST_F(KnlW32Registry, SubkeyEnumeration)
{
    write_ini("[SOFTWARE\\Q]\n"
              "[SOFTWARE\\Q\\Alpha]\nx=1\n"
              "[software\\q\\alpha\\deep]\n" // same child, other spelling
              "[SOFTWARE\\Q\\Beta\\deeper]\n"
              "[SOFTWARE\\Qx]\n");           // not below SOFTWARE\Q
    knl_w32_regkey_t *key = nullptr;
    uint32_t index = 0;
    char name[32];
    // The position between calls lives in key and index, which the caller owns. All three argument
    // blocks in this test point at the same pair, so each enumeration must end with the key closed
    // and index 0 before the next begins.
    knl_w32_subkey_args_t a = {&key, "SOFTWARE\\Q", name, sizeof name, &index};
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&a), 5u);
    EXPECT_STREQ(name, "Alpha");
    // The second child is Beta, not Alpha again: the "alpha\deep" section folds into the child
    // already reported. Beta has no section of its own and is known only through "Beta\deeper".
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&a), 4u);
    EXPECT_STREQ(name, "Beta");
    // The end of the list answers 0 and resets index but leaves the key open. The next call sees
    // index 0 with an open key and closes it.
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&a), 0u);
    EXPECT_EQ(index, 0u);
    EXPECT_NE(key, nullptr); // open until the closing call
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&a), 0u);
    EXPECT_EQ(key, nullptr);

    // Ending early: index 0 with the handle open closes it.
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&a), 5u);
    index = 0;
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&a), 0u);
    EXPECT_EQ(key, nullptr);

    // A name that does not fit ends the enumeration and closes the key.
    char small[3];
    // "Alpha" needs six bytes and small has three. The 0 returned here looks like a normal end,
    // but the key is already closed, so no closing call follows.
    knl_w32_subkey_args_t s = {&key, "SOFTWARE\\Q", small, sizeof small, &index};
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&s), 0u);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(index, 0u);

    knl_w32_subkey_args_t m = {&key, "SOFTWARE\\Missing", name, sizeof name, &index};
    EXPECT_EQ(knl_w32_get_registry_entry_subkey(&m), 0u);
    EXPECT_EQ(key, nullptr);
}

// ---- Error texts ------------------------------------------------------------------

TEST(KnlW32ErrorText, SystemSocketTableAndFallback)
{
    char buf[128];
    char expect[128];
    // The expected text comes from the system itself, so the test does not depend on its wording.
    // The comparison relies on the GNU strerror_r, which returns the text pointer.
    EXPECT_STREQ(knl_w32_get_error_text(ECONNREFUSED, buf, sizeof buf),
                 strerror_r(ECONNREFUSED, expect, sizeof expect));
    // The system has no text for socket numbers: the table's.
    EXPECT_STREQ(knl_w32_get_error_text(10054, buf, sizeof buf), "WSAECONNRESET, Connection reset by peer.");
    EXPECT_STREQ(knl_w32_get_error_text(10092, buf, sizeof buf),
                 "WSAVERNOTSUPPORTED, WINSOCK.DLL version out of range.");
    EXPECT_STREQ(knl_w32_get_error_text(996, buf, sizeof buf),
                 "WSA_IO_INCOMPLETE, Overlapped I/O event object not in signaled state.");
    // The number in brackets is 22, EINVAL on Linux, which is what strerror_r gives for a number
    // it does not know.
    EXPECT_STREQ(knl_w32_get_error_text(123456, buf, sizeof buf), "*No message text found for 123456 (22)*");
    // A table text that does not fit gives way to the fall-back text.
    char small[64];
    // The table text for 996 has 69 characters and cannot fit in 64 bytes, while the fall-back
    // text needs only 37 with its terminator.
    EXPECT_STREQ(knl_w32_get_error_text(996, small, sizeof small), "*No message text found for 996 (22)*");
    for (uint32_t n : {10013u, 10061u, 11001u, 100006u})
        EXPECT_EQ(strchr(knl_w32_get_error_text(n, buf, sizeof buf), '\n'), nullptr);
}

TEST(KnlW32ErrorTextDeathTest, FallbackNeedsRoom)
{
    // The threadsafe style runs the test binary anew for the dying statement instead of continuing
    // in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[16];
    // Even the fall-back text is longer than 16 bytes, and then the call ends the process. The
    // empty pattern accepts whatever it prints.
    EXPECT_DEATH(knl_w32_get_error_text(123456, buf, sizeof buf), "");
}

// ---- Libraries -------------------------------------------------------------------

TEST(KnlW32Library, LoadFillsAndUnloadClears)
{
    void *module = nullptr;
    size_t (*my_strlen)(const char *) = nullptr;
    int (*my_abs)(int) = nullptr;
    // Each entry pairs a name with the address of the pointer to fill, and a null pair ends the
    // table. Unloading takes the same table, to clear pointers that would otherwise lead into a
    // closed library.
    knl_w32_symbol_t syms[] = {{"strlen", &my_strlen}, {"abs", &my_abs}, {nullptr, nullptr}};
    ASSERT_EQ(knl_w32_load_library(&module, "libc.so.6", syms, 0), 0u);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(my_strlen, nullptr);
    EXPECT_EQ(my_strlen("abcd"), 4u);
    EXPECT_EQ(my_abs(-3), 3);
    knl_w32_unload_library(&module, "libc.so.6", syms);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(my_strlen, nullptr);
    EXPECT_EQ(my_abs, nullptr);
}

TEST(KnlW32Library, MissingEntryPointUnloadsAndClearsAll)
{
    void *module = nullptr;
    void *(*a)(size_t) = nullptr;
    void (*b)(void *) = nullptr;
    void (*c)(void) = nullptr;
    // The missing name stands last, after two that exist, so the checks below show that a partial
    // success leaves no pointer set.
    knl_w32_symbol_t syms[] = {{"malloc", &a}, {"free", &b}, {"zeb_no_such_entry_point", &c}, {nullptr, nullptr}};
    EXPECT_NE(knl_w32_load_library(&module, "libc.so.6", syms, 0), 0u);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
}

TEST(KnlW32Library, RefusesRelativePathsAndReportsMissingFiles)
{
    // Starts non-null, so the check below proves that a refused load clears the handle.
    void *module = reinterpret_cast<void *>(1);
    // A path with a slash that does not start at the root would depend on the current directory. A
    // bare name such as "libc.so.6" is accepted, as the tests above show.
    EXPECT_EQ(knl_w32_load_library(&module, "lib/libc.so.6", nullptr, 0), (uint32_t)EINVAL);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(knl_w32_load_library(&module, "./libc.so.6", nullptr, 0), (uint32_t)EINVAL);
    EXPECT_NE(knl_w32_load_library(&module, "/nonexistent/zeb_h8_libnone.so", nullptr, 0), 0u);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(knl_w32_is_service_started("anything"), 0);
}

// ---- Wide texts ------------------------------------------------------------------

TEST(KnlW32Wide, ToUtf8)
{
    // Each input is a single wchar_t, which has 32 bits on Linux, so 0x1F600 needs no surrogate
    // pair. A lone surrogate (0xD800) and a value past the Unicode end of 0x10FFFF have no UTF-8
    // form and give EILSEQ.
    struct row {
        std::wstring in;
        std::string out;
        uint32_t rc;
    } rows[] = {
        {L"abc", "abc", 0},
        {L"", "", 0},
        {std::wstring(1, (wchar_t)0xE9), "\xC3\xA9", 0},
        {std::wstring(1, (wchar_t)0x20AC), "\xE2\x82\xAC", 0},
        {std::wstring(1, (wchar_t)0x1F600), "\xF0\x9F\x98\x80", 0},
        {std::wstring(1, (wchar_t)0xD800), "", EILSEQ},
        {std::wstring(1, (wchar_t)0x110000), "", EILSEQ},
    };
    for (const auto &r : rows) {
        char out[16];
        // In and out: the capacity before the call, the bytes written after it, and 0 on failure.
        // It must be set again for every call.
        uint32_t size = sizeof out;
        EXPECT_EQ(knl_w32_wide_to_narrow(r.in.data(), (uint32_t)r.in.size(), out, &size), r.rc);
        EXPECT_EQ(size, (uint32_t)r.out.size());
        if (r.rc == 0) {
            // The string is built from size, so the test does not rely on a terminator in out.
            EXPECT_EQ(std::string(out, size), r.out);
        }
    }
    // Three characters of three bytes each. Two would fit in the eight bytes, yet the size comes
    // back as 0 and not 6: a partial result is not reported.
    std::wstring euro(3, (wchar_t)0x20AC);
    char out[8];
    uint32_t size = sizeof out; // 9 bytes needed
    EXPECT_EQ(knl_w32_wide_to_narrow(euro.data(), 3, out, &size), (uint32_t)E2BIG);
    EXPECT_EQ(size, 0u);
}

} // namespace
