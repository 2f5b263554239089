// The kernel's core: conversions, bounded formatting, exits, raised
// exceptions and forced exits.
#include <gtest/gtest.h>

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sets an environment variable for the life of one test.
struct scoped_env {
    // A copy of the name, so the destructor does not depend on the caller's pointer still being
    // valid.
    std::string name;
    // The last argument makes setenv replace an existing value. That value is not kept, and the
    // destructor removes the variable.
    scoped_env(const char *n, const char *value) : name(n) { setenv(n, value, 1); }
    ~scoped_env() { unsetenv(name.c_str()); }
};

// ---- 64-bit parsing -----------------------------------------------------------

struct strtou64_row {
    // One parse: the text, its base, the expected value, and where the end pointer must be left.
    const char *text;
    int base;
    uint64_t value;
    int end_at; // offset of *end, or -1 when end must stay untouched
};

TEST(KnlNumbers, Strtou64)
{
    const strtou64_row rows[] = {
        {"  1f", 16, 31, -1},            // white space skipped; the text ends: end untouched
        {"12x", 10, 12, 2},              // stops at the x
        {"z", 36, 35, -1},               // letters are digits 10..35
        {"z", 10, 0, 0},                 // but only below the base
        {"0x1f", 16, 0, 1},              // no prefix handling: 'x' is no hex digit
        {"FF", 16, 255, -1},             // upper case as lower case
        {"", 10, 0, -1},
        {"   ", 10, 0, -1},
        {"18446744073709551615", 10, UINT64_MAX, -1},
        {"18446744073709551616", 10, 0, -1}, // modulo 2^64, no overflow report
        {"777 8", 8, 511, 3},
        {"12", 0, 0, 0}, // a base without digits reads nothing
    };
    for (const auto &r : rows) {
        // The end pointer starts at a local character outside the text. A call that leaves it
        // alone can thus be told from one that sets it to the start of the text, as "z" in base 10
        // does.
        char sentinel = 0;
        char *end = &sentinel;
        uint64_t v = knl_strtou64(r.text, &end, r.base);
        EXPECT_EQ(v, r.value) << '"' << r.text << "\" base " << r.base;
        // An offset of 2 for "12x" means that end points at the x. For "777 8" in base 8 the value
        // is 7*64 + 7*8 + 7 = 511, and end is at offset 3, the blank.
        if (r.end_at < 0)
            EXPECT_EQ(end, &sentinel) << '"' << r.text << '"';
        else
            EXPECT_EQ(end, r.text + r.end_at) << '"' << r.text << '"';
    }
    EXPECT_EQ(knl_strtou64("99", nullptr, 10), 99u); // end may be NULL
}

// Covers the sign in front of the digits and both ends of the signed range. A sign with no digits
// behind it gives 0.
TEST(KnlNumbers, Strtoi64)
{
    struct {
        const char *text;
        int64_t value;
    } rows[] = {
        {" -42", -42},
        {"+7", 7},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"-0", 0},
        {"-", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(knl_strtoi64(r.text, nullptr, 10), r.value) << '"' << r.text << '"';
    char *end = nullptr;
    // Hexadecimal 1f is 16 + 15 = 31, negated by the sign. Reading stops at the semicolon, where
    // end must point.
    EXPECT_EQ(knl_strtoi64("-1f;", &end, 16), -31);
    EXPECT_STREQ(end, ";");
}

// The same 64 bits are printed as signed or unsigned, depending on the function called: all bits
// set is 18446744073709551615 in one case and -1 in the other.
TEST(KnlNumbers, DecimalText)
{
    struct {
        uint64_t bits;
        bool is_signed;
        const char *text;
    } rows[] = {
        {0, false, "0"},
        {0, true, "0"},
        {UINT64_MAX, false, "18446744073709551615"},
        {UINT64_MAX, true, "-1"},
        {0x8000000000000000ull, true, "-9223372036854775808"},
        {0x7FFFFFFFFFFFFFFFull, true, "9223372036854775807"},
        {0x100000000ull, false, "4294967296"},
    };
    for (const auto &r : rows) {
        // Four bytes more than the documented size, filled with a marker so that a write past that
        // size can be seen.
        char buf[KNL_I64_TEXT_SIZE + 4];
        std::memset(buf, '#', sizeof buf);
        // The functions take the number as two 32-bit halves, low half first. 0x100000000 is
        // passed as 0 and 1 and must come out as 4294967296, which fails if the halves are
        // swapped.
        uint32_t low = (uint32_t)r.bits, high = (uint32_t)(r.bits >> 32);
        int len = r.is_signed ? knl_i64_to_text(buf, low, high) : knl_u64_to_text(buf, low, high);
        EXPECT_STREQ(buf, r.text);
        EXPECT_EQ(len, (int)std::strlen(r.text));
        EXPECT_EQ(buf[KNL_I64_TEXT_SIZE], '#') << "wrote past the documented size";
    }
}

// Blanks may stand before the number but not after it. Hexadecimal letters count even without a
// prefix, so "abc" is a number and "xyz" is not, while "0x" or "-" without a digit behind it is
// none.
TEST(KnlNumbers, IsNumber)
{
    struct {
        const char *text;
        int expect;
    } rows[] = {
        {"0x1F", 1}, {"0X1f", 1}, {"1234", 1}, {"-5", 1},   {" 7", 1},    {"abc", 1},
        {"12 ab", 0}, {"7 ", 0},  {"", 0},     {"0x", 0},   {"-", 0},     {"xyz", 0},
        {"1.5", 0},   {"0x1g", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(knl_is_number(r.text), r.expect) << '"' << r.text << '"';
    EXPECT_EQ(knl_is_number(nullptr), 0);
}

TEST(KnlNumbers, FormatUintField)
{
    uint32_t v = 0xFFFFFFFFu;
    // The formatter wants the address of a pointer to the value, not the value itself, which is
    // why this extra variable exists.
    const uint32_t *addr = &v;
    char buf[16];
    // The last argument chooses the reading: 1 prints the 32 bits unsigned, ten characters, and 0
    // prints the same bits signed, as -1. The return value is the length of the text without its
    // NUL.
    EXPECT_EQ(knl_format_uint_field(buf, sizeof buf, &addr, 1), 10);
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_EQ(knl_format_uint_field(buf, sizeof buf, &addr, 0), 2);
    EXPECT_STREQ(buf, "-1");
}

// ---- Time ----------------------------------------------------------------------

TEST(KnlTime, Diff)
{
    // The difference is second minus first, with nanoseconds kept from 0 to 999999999. In the
    // first row 100000000 - 900000000 is negative, so one second is borrowed: 200000000 ns and 7 -
    // 5 - 1 = 1 s. In the last row one nanosecond backwards is therefore written as -1 s and
    // 999999999 ns.
    struct {
        knl_timespec_t first, second, diff;
    } rows[] = {
        {{5, 900000000}, {7, 100000000}, {1, 200000000}}, // borrow
        {{1, 0}, {1, 0}, {0, 0}},
        {{3, 5}, {10, 7}, {7, 2}},
        {{10, 0}, {9, 999999999}, {-1, 999999999}},
    };
    for (const auto &r : rows) {
        knl_timespec_t d = knl_time_diff(&r.first, &r.second);
        EXPECT_EQ(d.seconds, r.diff.seconds);
        EXPECT_EQ(d.nanoseconds, r.diff.nanoseconds);
    }
}

TEST(KnlTime, GettimeIsTheWallClock)
{
    // Bounds from the same clock: time() reads a coarse copy that may still
    // show the second before the one clock_gettime() already reports.
    knl_timespec_t now;
    struct timespec ts;
    // The clock is read before and after the call under test, whose seconds must lie between the
    // two. A second that turns over in the middle still passes.
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t before = ts.tv_sec;
    EXPECT_EQ(knl_gettime(&now), 0);
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t after = ts.tv_sec;
    EXPECT_GE(now.seconds, (int64_t)before);
    EXPECT_LE(now.seconds, (int64_t)after);
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LT(now.nanoseconds, 1000000000);
}

// The zone is a setting of the whole process, so the test puts back what it found before it ends.
TEST(KnlTime, Timezone)
{
    const char *old = getenv("TZ");
    // Copied before setenv runs, because the text getenv points to may be replaced by it. The
    // pointer itself is later used only to tell whether the variable existed.
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC", 1);
    // The C library takes the zone from TZ when tzset is called, so each change of the variable is
    // followed by one.
    tzset();
    char buf[16];
    EXPECT_EQ(knl_get_timezone(buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "UTC");
    // Cut to the buffer; the length returned is what the buffer holds.
    EXPECT_EQ(knl_get_timezone(buf, 2), 1);
    EXPECT_STREQ(buf, "U");
    EXPECT_EQ(knl_get_timezone(buf, 0), 0);
    // A variable that was not there has to be removed and not set to an empty text, because the C
    // library treats an empty TZ differently from a missing one.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- Texts -----------------------------------------------------------------------

TEST(KnlText, BasenameCopy)
{
    // The size includes the terminating NUL: with 5 bytes "longname" is cut to "long", and with 1
    // byte only the NUL fits. A path that ends in a slash has an empty base name.
    struct {
        const char *path;
        size_t size;
        const char *expect;
    } rows[] = {
        {"/a/b/c.txt", 64, "c.txt"},
        {"noslash", 64, "noslash"},
        {"/a/b/", 64, ""},
        {"/a/longname", 5, "long"},
        {"/a/x", 1, ""},
        {"C:\\dir\\f", 64, "C:\\dir\\f"}, // a backslash is an ordinary character here
    };
    for (const auto &r : rows) {
        char buf[64];
        EXPECT_EQ(knl_file_basename_copy(r.path, buf, r.size), buf);
        EXPECT_STREQ(buf, r.expect) << r.path;
    }
    // With a size of 0 there is no room even for the NUL, so the buffer must keep its old content.
    char untouched[4] = "abc";
    knl_file_basename_copy("/x/y", untouched, 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST(KnlText, PlatformTexts)
{
    char buf[16];
    EXPECT_STREQ(knl_get_data_model_text(buf, sizeof buf), ", LP64");
    EXPECT_STRNE(knl_get_build_platform(), "");
    // Both start at a value that is no expected result, so an output the function failed to set
    // would be noticed. The same goes for the previous protection below.
    uint32_t order = 99, platform = 99;
    knl_gethostplatform(&order, &platform);
    EXPECT_EQ(order, 0u);
    EXPECT_EQ(platform, 3u);
    EXPECT_EQ(knl_get_platform_code(), 3u);
    EXPECT_EQ(knl_is_windows_nt(), 0);
    uint32_t previous = 99;
    EXPECT_EQ(knl_set_default_protection(0755, &previous, 1), ZEB_STS_OK);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(knl_v3status_to_v2cc(ZEB_STS_NFW), (uint32_t)ZEB_STS_NFW);
}

TEST(KnlText, QuotaWarningsInOrder)
{
    // The routine is passed as a plain function pointer, so the lambda cannot capture anything and
    // has to write to static storage. That storage outlives the test, hence the clear when the
    // tests are repeated in one process.
    static std::vector<std::pair<std::string, zeb_status_t>> seen;
    seen.clear();
    knl_warn_unsupported_quotas(nullptr, [](const char *label, zeb_status_t sts) { seen.emplace_back(label, sts); });
    // Stops the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen.front().first, "ASTLM");
    EXPECT_EQ(seen[6].first, "PGFLQUOTA");
    EXPECT_EQ(seen.back().first, "PROCESS_TABLE_SIZE");
    for (const auto &s : seen)
        EXPECT_EQ((uint32_t)s.second, 0xFE49001Au) << s.first;
    knl_warn_unsupported_quotas(nullptr, nullptr); // no routine: nothing to do
}

// ---- Start-up ---------------------------------------------------------------------

TEST(KnlStart, FirstCall)
{
    EXPECT_EQ(knl_first_call(), ZEB_STS_OK);
    EXPECT_EQ(knl_is_started(), 1);
    err_msg_table_t table = err_registered_messages(env_sbs_knl);
    // Without a registered table there is nothing to compare the message range with, so the test
    // ends here.
    ASSERT_NE(table.items, nullptr);
    EXPECT_EQ(table.lowest, -30);
    EXPECT_EQ(table.highest, 1);
    EXPECT_STREQ(err_zeb_message_text(KNL_STS_CLOSING), "Close in progress for this link");
    EXPECT_EQ(std::strncmp(knl_get_os_version_text(), "Linux V", 7), 0) << knl_get_os_version_text();
    EXPECT_LT(std::strlen(knl_get_os_version_text()), 64u);
    EXPECT_STREQ(ddc_find_dtype_name(knl_dt_sig_stats), "knl_sig_stats_t");
    EXPECT_EQ(ddc_dtype_size(knl_dt_sig_stats), 64u);
    EXPECT_STREQ(ddc_find_dtype_name(knl_dt_xyl_iosb), "knl_xyl_iosb_t");
    EXPECT_EQ(ddc_dtype_size(knl_dt_xyl_iosb), 8u);
    // The counter record sits at the root of its type, all zero.
    auto *stats = static_cast<const knl_sig_stats_t *>(rdm_first(nullptr, knl_dt_sig_stats));
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->knl_sighup, 0u);
    EXPECT_EQ(stats->knl_sig_spare2, 0u);
    // A second run (tests, or a re-entered start-up) makes no second record.
    EXPECT_EQ(knl_first_call(), ZEB_STS_OK);
    // The search context starts at zero and is carried from call to call, so each call finds the
    // next record until none is left.
    uint32_t ctx = 0;
    int records = 0;
    while (rdm_find(nullptr, knl_dt_sig_stats, &ctx) != nullptr)
        records++;
    EXPECT_EQ(records, 1);
    zeb_last_call();
}

// ---- Bounded formatting -------------------------------------------------------------

TEST(KnlFormat, FitsAndCuts)
{
    // Eight bytes hold seven characters and the NUL. The return value is the text's length when it
    // fits and -1 when it was cut, so a caller can tell an exactly full buffer from a cut one.
    char buf[8];
    EXPECT_EQ(knl_snprintf(buf, sizeof buf, "%s-%d", "ab", 12), 5);
    EXPECT_STREQ(buf, "ab-12");
    EXPECT_EQ(knl_snprintf(buf, sizeof buf, "%s", "1234567"), 7); // exactly full
    EXPECT_STREQ(buf, "1234567");

    // Outside input that does not fit is cut and terminated; the process goes on.
    std::string outside(300, 'q');
    // The text needs 302 characters; the first seven of them are kept, the bracket and six q's.
    EXPECT_EQ(knl_snprintf(buf, sizeof buf, "<%s>", outside.c_str()), -1);
    EXPECT_STREQ(buf, "<qqqqqq");
    EXPECT_EQ(knl_snprintf(buf, 1, "%s", "x"), -1);
    EXPECT_STREQ(buf, "");
    char untouched[4] = "abc";
    EXPECT_EQ(knl_snprintf(untouched, 0, "%s", "x"), -1);
    EXPECT_STREQ(untouched, "abc");
}

// The strict form treats text that does not fit as an error of the program and aborts. Three
// digits and the NUL just fill the four bytes; a fourth digit is too much. The abort happens in a
// child process, so the test itself goes on.
TEST(KnlFormatDeathTest, StrictOverflowIsAnInternalError)
{
    char buf[4];
    EXPECT_EQ(knl_snprintf_strict(buf, sizeof buf, "%d", 123), 3);
    EXPECT_EXIT(knl_snprintf_strict(buf, sizeof buf, "%d", 1234), testing::KilledBySignal(SIGABRT),
                "ZEB exception: knl\\.cpp:[0-9]+: knl_snprintf: sprintf array bound");
}

// With the variable set, the same kind of overflow returns -1 and leaves the three characters that
// fit, and the process lives on.
TEST(KnlFormat, StrictCutsWhenTheSettingAsks)
{
    scoped_env e("ZEB_TRUNCATE_SPRINTF", "");
    char buf[4];
    EXPECT_EQ(knl_snprintf_strict(buf, sizeof buf, "%d", 12345), -1);
    EXPECT_STREQ(buf, "123");
}

// ---- Raised exceptions ----------------------------------------------------------------

void test_hook(uint32_t code, const knl_exception_record_t *rec)
{
    // Writes to stderr because the hook runs in the child process of a death test, whose stderr is
    // what the expected pattern is matched against. It also prints whether the memory reserve is
    // still held at that moment.
    std::fprintf(stderr, "HOOK code=%x text=%s file=%s line=%u reserve=%d\n", (unsigned)code, rec->text,
                 rec->file, (unsigned)rec->line, knl_holds_memory_reserve());
}

// Each statement runs in a child that must die by SIGABRT. KNL_ASSERT reports the text of its
// condition, and the file and function come from the place where the macro stands.
TEST(KnlRaiseDeathTest, ReportsAndAborts)
{
    // Report line on stderr, file name without directories, then abort.
    EXPECT_EXIT(KNL_BUGCHECK("it broke"), testing::KilledBySignal(SIGABRT),
                "ZEB exception: test_knl\\.cpp:[0-9]+: TestBody: it broke\n");
    EXPECT_EXIT(KNL_ASSERT(1 + 1 == 3), testing::KilledBySignal(SIGABRT),
                "ZEB exception: test_knl\\.cpp:[0-9]+: TestBody: 1 \\+ 1 == 3\n");
    EXPECT_EXIT(KNL_FATAL("Neither TCP/IP nor Ulvorn enabled, check your network setup"),
                testing::KilledBySignal(SIGABRT),
                "ZEB exception: test_knl\\.cpp:[0-9]+: TestBody: Neither TCP/IP nor Ulvorn enabled, "
                "check your network setup\n");
    // The text is cut at 256 characters.
    std::string longtext(300, 'x');
    // The directories are dropped from the file name. The pattern wants the line end straight
    // after 256 x's, so a report that kept all 300 would not match.
    EXPECT_EXIT(knl_bugcheck(longtext.c_str(), "r", "/some/dir/f.cpp", 7), testing::KilledBySignal(SIGABRT),
                "ZEB exception: f\\.cpp:7: r: x{256}\n");
    // Missing texts are printed as "(null)"; the report must not crash over them.
    EXPECT_EXIT(knl_bugcheck(nullptr, nullptr, nullptr, 1), testing::KilledBySignal(SIGABRT),
                "ZEB exception: \\(null\\):1: \\(null\\): \\(null\\)\n");
}

TEST(KnlRaiseDeathTest, HandlerRunsAfterTheReportWithTheRecord)
{
    // The reserve is taken afresh and verified; without it the child leaves with code 3, which
    // fails the test. The hook then sees reserve=0, so the memory was given up before the hook
    // ran. The optional line in the pattern allows for one more line between the report and the
    // hook's output.
    EXPECT_EXIT(
        {
            knl_test_reset_memory_reserve();
            knl_reserve_memory();
            if (!knl_holds_memory_reserve())
                std::exit(3);
            knl_set_exception_hook(test_hook);
            knl_assert_failed("x > 0", "foo", "/src/foo.c", 12);
        },
        testing::KilledBySignal(SIGABRT),
        "ZEB exception: foo\\.c:12: foo: x > 0\n(.*\n)?HOOK code=e0000001 text=x > 0 file=foo\\.c line=12 reserve=0");
    // The code passed to the hook tells the kinds of exception apart: e0000001 for a failed
    // assertion above, e0000002 for a fatal error here and e0000000 for an internal error below.
    EXPECT_EXIT(
        {
            knl_set_exception_hook(test_hook);
            KNL_FATAL("shown unchanged");
        },
        testing::KilledBySignal(SIGABRT), "HOOK code=e0000002 text=shown unchanged file=test_knl\\.cpp");
    EXPECT_EXIT(
        {
            knl_set_exception_hook(test_hook);
            KNL_BUGCHECK("internal");
        },
        testing::KilledBySignal(SIGABRT), "HOOK code=e0000000 text=internal");
}

TEST(KnlRaiseDeathTest, NoReserveStillReports)
{
    // The variable must be set before the reserve is requested, as it decides whether one is
    // taken. Here holding a reserve is the wrong outcome and ends the child with code 3. The
    // report and the hook must work all the same.
    EXPECT_EXIT(
        {
            scoped_env e("ZEB_RESERVE_MEMORY", "0");
            knl_test_reset_memory_reserve();
            knl_reserve_memory();
            if (knl_holds_memory_reserve())
                std::exit(3);
            knl_set_exception_hook(test_hook);
            KNL_BUGCHECK("without reserve");
        },
        testing::KilledBySignal(SIGABRT), "without reserve\n(.*\n)?HOOK code=e0000000");
}

TEST(KnlRaiseDeathTest, RaiseInsideTheHandlerDoesNotLoop)
{
    // The hook raises an exception itself. Both texts must be reported and the child must end by
    // SIGABRT; calling the hook again for the second exception would recurse without end.
    EXPECT_EXIT(
        {
            knl_set_exception_hook([](uint32_t, const knl_exception_record_t *) { KNL_BUGCHECK("second"); });
            KNL_BUGCHECK("first");
        },
        testing::KilledBySignal(SIGABRT), "first\n(.*\n)?ZEB exception: .*: second\n");
}

// The messages are registered first, because the report has to contain the status's text and not
// just its number. The call's text is cut after "jam_get_lock( ZEB_FALSE, ZEB_TR", which is
// exactly 31 characters.
TEST(KnlRaiseDeathTest, DiedDoing)
{
    // The text names the call (cut to 31 characters) and the status's message.
    EXPECT_EXIT(
        {
            if (!zeb_sts_ok(err_register_builtin_messages(env_sbs_zeb)))
                _exit(1);
            KNL_DIED_DOING("jam_get_lock( ZEB_FALSE, ZEB_TRUE, ZEB_FALSE, ZEB_FALSE, NULL )", ZEB_STS_NFW);
        },
        testing::KilledBySignal(SIGABRT),
                "ZEB exception: test_knl\\.cpp:[0-9]+: TestBody: died_doing\\(jam_get_lock\\( ZEB_FALSE, "
                "ZEB_TR\\) Operation requires \"SETPRV\" privilege\n");
    // KNL_MUST_SUCCEED reports its own argument as the failed call. That text has 29 characters,
    // so it appears uncut.
    EXPECT_EXIT(
        {
            if (!zeb_sts_ok(err_register_builtin_messages(env_sbs_knl)))
                _exit(1);
            KNL_MUST_SUCCEED(ZEB_STS_FATAL(KNL_STS_CLOSED));
        },
        testing::KilledBySignal(SIGABRT), "died_doing\\(ZEB_STS_FATAL\\(KNL_STS_CLOSED\\)\\) Connection closed\n");
    // A good status must pass without effect. This runs in the test process itself, so an abort
    // here would end the whole run.
    KNL_MUST_SUCCEED(ZEB_STS_OK);
}

// Runs the start-up and the last calls, as an exiting process has.
void begin_last_calls()
{
    // The first calls must come before the last calls. The exit code 99 matches no expectation of
    // the tests that use this, so a child that did not reach the intended state fails.
    env_all_first_calls();
    env_run_last_calls();
    if (!env_last_calls_started())
        std::exit(99);
}

// Exit code 7 marks the line after the raise. The first case expects it, because the internal
// error returned 0 and the child went on; in the other two it would mean that an error which must
// end the process had returned.
TEST(KnlRaiseDeathTest, AfterTheLastCalls)
{
    // An internal error reports and returns; the caller goes on.
    EXPECT_EXIT(
        {
            knl_set_exception_hook(test_hook);
            begin_last_calls();
            int r = KNL_BUGCHECK("late bugcheck");
            std::fprintf(stderr, "returned %d\n", r);
            std::exit(7);
        },
        testing::ExitedWithCode(7), "ZEB exception: .*: late bugcheck\n(.*\n)?returned 0\n");
    // A failed assertion or a fatal error still ends the process (without the
    // handler, which runs the last calls itself).
    EXPECT_EXIT(
        {
            knl_set_exception_hook(test_hook);
            begin_last_calls();
            KNL_ASSERT(!"late assertion");
            std::fprintf(stderr, "assertion returned\n");
            std::exit(7);
        },
        testing::KilledBySignal(SIGABRT), "ZEB exception: .*: !\"late assertion\"\n");
    // Installs no hook of its own: the process must end by SIGABRT without one too.
    EXPECT_EXIT(
        {
            begin_last_calls();
            KNL_FATAL("late fatal");
            std::exit(7);
        },
        testing::KilledBySignal(SIGABRT), "late fatal\n");
}

// ---- Exits -------------------------------------------------------------------------

TEST(KnlExitDeathTest, Exit)
{
    // Exit code 0 is a normal end and prints nothing, whatever the text. Any output would break
    // the empty pattern.
    EXPECT_EXIT(knl_exit(0, "quiet"), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(knl_exit(3, "bad thing"), testing::ExitedWithCode(3),
                "^ZEB exit: appname not available: bad thing: exitcode=3\n$");
    // With this variable set the exit is reported in a shorter form, without the application's
    // name. The variable is set inside the child, so it does not reach the other tests.
    EXPECT_EXIT(
        {
            scoped_env e("ZEB$NOMSGBOX", "");
            knl_exit(4, "check_image");
        },
        testing::ExitedWithCode(4), "^knl_exit: check_image: exitcode=4\n$");
}

TEST(KnlExit, MessageBox)
{
    // The message box returns to its caller, so its output can be captured in this process and
    // needs no child.
    testing::internal::CaptureStderr();
    knl_message_box("(%s) A wrong image was fired up ! ZEB is : %s", "acp", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zeb message: (acp) A wrong image was fired up ! ZEB is : x\n");
    // Set only after the first half, since it silences the message box. It lasts until the end of
    // the test.
    scoped_env e("ZEB_NOMSGBOX", "1");
    testing::internal::CaptureStderr();
    knl_message_box("hidden");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Ending another process -----------------------------------------------------------

TEST(KnlForceExit, EndsAChild)
{
    // The child does nothing but wait, so it ends only when something kills it. It must not return
    // from here, or it would go on to run the remaining tests as a second process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;)
            pause();
    }
    EXPECT_EQ(knl_force_exit((knl_pid_t)child, 5), ZEB_STS_OK);
    int status = 0;
    // Collects the child, which avoids leaving a zombie and tells how it ended. The status shows
    // SIGKILL; the 5 passed above does not appear in it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(KnlForceExit, FailureIsReported)
{
    // A process that is gone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    int status = 0;
    // The child must be collected before the call below. Until then it remains as a zombie, and a
    // signal sent to its id would still succeed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(knl_force_exit((knl_pid_t)child, 0), knl_sts_system_f);
    // Ids that would name a process group or every process are refused, and
    // we are still here to see it.
    EXPECT_EQ(knl_force_exit(0, 0), knl_sts_system_f);
    // As a signed process id this is -1, which kill() takes as every process it may signal; the 0
    // above means the caller's own group. INT_MAX + 1 below would turn negative too and name a
    // group.
    EXPECT_EQ(knl_force_exit(0xFFFFFFFFu, 0), knl_sts_system_f);
    EXPECT_EQ(knl_force_exit((knl_pid_t)INT_MAX + 1, 0), knl_sts_system_f);
}

// ---- Starting the command-line program ------------------------------------------------

TEST(KnlSpawn, WaitsAndGivesTheExitCode)
{
    // The argument vector is made of pointers to writable characters, so the words are local
    // arrays and not string literals.
    char t[] = "true", f[] = "false", sh[] = "sh", c[] = "-c", kill9[] = "kill -9 $$", ex[] = "exit 42";
    char *argv_true[] = {t, nullptr};
    char *argv_false[] = {f, nullptr};
    char *argv_kill[] = {sh, c, kill9, nullptr};
    char *argv_42[] = {sh, c, ex, nullptr};
    EXPECT_EQ(knl_sys_spawn_wait("/bin/true", argv_true), 0);
    EXPECT_EQ(knl_sys_spawn_wait("/bin/false", argv_false), 1);
    EXPECT_EQ(knl_sys_spawn_wait("/bin/sh", argv_42), 42);
    // A child ended by a signal has no exit code and gives -1, and so does a program that cannot
    // be started. The two cannot be told apart by the result.
    EXPECT_EQ(knl_sys_spawn_wait("/bin/sh", argv_kill), -1);
    EXPECT_EQ(knl_sys_spawn_wait("/nonexistent/zeb", argv_true), -1);
}

TEST(KnlSpawn, FindsTheProgram)
{
    char self[4096];
    ASSERT_EQ(knl_sys_self_exe(self, sizeof self), 1);
    EXPECT_EQ(self[0], '/');
    // The check relies on the test program's own name, so renaming the program means changing this
    // text as well.
    EXPECT_NE(std::strstr(self, "test_knl"), nullptr);
    char module[4096];
    ASSERT_EQ(knl_sys_own_module(module, sizeof module), 1);
    EXPECT_EQ(module[0], '/');

    // An installation: lib/libzebdll.so and bin/zeb.
    char dir[] = "/tmp/knl_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
    // root path is taken from it only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = dir;
    ASSERT_EQ(mkdir((root + "/lib").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/bin").c_str(), 0700), 0);
    // The library file itself is never created. The search uses just the directory part of its
    // path, so a made-up name is enough.
    std::string lib = root + "/lib/libzebdll.so", prog = root + "/bin/zeb";
    // Creates an empty file without execute permission, as fopen does, which is what the first
    // search needs.
    FILE *fp = std::fopen(prog.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    char found[4096];
    // Not executable yet: not a program.
    EXPECT_EQ(knl_sys_find_program_beside(lib.c_str(), "zeb", found, sizeof found), 0);
    ASSERT_EQ(chmod(prog.c_str(), 0700), 0);
    ASSERT_EQ(knl_sys_find_program_beside(lib.c_str(), "zeb", found, sizeof found), 1);
    // The result is the library's directory with "../bin" appended, not a shortened path, so the
    // comparison has to spell it the same way.
    EXPECT_EQ(std::string(found), root + "/lib/../bin/zeb");
    // The same directory comes first.
    std::string beside = root + "/lib/zeb";
    // Now both places hold a program of that name. A link to an executable counts as one, and the
    // search must return the one beside the library.
    ASSERT_EQ(symlink(prog.c_str(), beside.c_str()), 0);
    ASSERT_EQ(knl_sys_find_program_beside(lib.c_str(), "zeb", found, sizeof found), 1);
    EXPECT_EQ(std::string(found), beside);
    // A module path without a slash has no directory to search from, so nothing is found.
    EXPECT_EQ(knl_sys_find_program_beside("nodirectory", "zeb", found, sizeof found), 0);
    // rmdir removes only empty directories, so the link and the program go first, then the two
    // directories, and the root last.
    unlink(beside.c_str());
    unlink(prog.c_str());
    rmdir((root + "/bin").c_str());
    rmdir((root + "/lib").c_str());
    rmdir(root.c_str());
}

} // namespace
