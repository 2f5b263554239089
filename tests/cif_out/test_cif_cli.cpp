// Qualifier values read through their text form: hexadecimal widths,
// ranges, hexadecimal lists, date-times, the string helpers and symbol
// substitution.
#include "cif_out_fixture.h"

#include "cif/cif_cli.h"
#include "runtime/tim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Every message line went to the collector, the status to `status`.
using CifCli = CifOutServer;

// Feeds typed texts to the qualifier getters, the date-time parser and the string helpers, and
// checks what comes back. Most tests walk a table of cases. For the number getters a row is
// checked three ways: the returned value, the status left in the fixture's status, and the message
// lines fetched with take(). Since take() also empties the collector, a row sees just its own
// messages. Date parsing gets a fixed current time, so its results do not depend on the day the
// test runs.
std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) {
        s += l;
    }
    return s;
}

/* ---- hexadecimal ---- */

TEST_F(CifCli, HexTextsFitTheirWidth)
{
    // One text with the width in bytes it must fit. value is what the call returns even when it
    // fails, namely the digits converted before the trouble.
    struct Case {
        const char *text;
        uint32_t bytes;
        uint64_t value;
        zeb_status_t latest;
        const char *message; // a piece of the message line, or ""
    };
    // Leading zeros do not count towards the width, so 00FF fits one byte. 100 does not:
    // conversion stops before the digit that would overflow and returns 0x10. 12G4 stops at the G,
    // returns 0x12 and names the rest, G4, in the message.
    const Case cases[] = {
        {"FF", 1, 0xFF, ZEB_STS_OK, ""},
        {"00FF", 1, 0xFF, ZEB_STS_OK, ""},
        {"100", 1, 0x10, ZEB_STS_VALTOOBIG, "0x100 is too big for 1 byte number"},
        {"ffffffff", 4, 0xFFFFFFFFu, ZEB_STS_OK, ""},
        {"000000000001", 4, 1, ZEB_STS_OK, ""},
        {"12G4", 4, 0x12, ZEB_STS_NUMCONILL, "illegal syntax, G4"},
        {"123456789", 4, 0x12345678, ZEB_STS_VALTOOBIG, "for 4 byte number"},
        {"", 4, 0, ZEB_STS_OK, ""},
    };
    for (const Case &c : cases) {
        // Set back for each row, so an error from the row before cannot be taken for this one's.
        status = ZEB_STS_OK;
        EXPECT_EQ(cifcli_hex_to_uns32(c.text, c.bytes), c.value) << c.text;
        EXPECT_EQ(status, c.latest) << c.text;
        // An empty piece is found in any text, so the rows without a message rest on the status
        // check above.
        EXPECT_NE(joined(take()).find(c.message), std::string::npos) << c.text;
    }
    status = ZEB_STS_OK;
    EXPECT_EQ(cifcli_hex_to_uns64("FFFFFFFFFFFFFFFF", 8), ~0ull);
    EXPECT_EQ(cifcli_hex_to_uns64("123456789abcdef0", 8), 0x123456789abcdef0ull);
    EXPECT_EQ(status, ZEB_STS_OK);
    // 17 digits for 8 bytes: the first 16 are kept, giving a 1 followed by fifteen zeros.
    EXPECT_EQ(cifcli_hex_to_uns64("10000000000000000", 8), 0x1000000000000000ull);
    EXPECT_EQ(status, ZEB_STS_VALTOOBIG);
}

/* ---- numbers in range ---- */

struct NumCase {
    // A row shared by the signed and unsigned getters. The limits are 64 bits wide so that both
    // INT32_MIN and 0xFFFFFFFF fit; the 32-bit tests cast them down at the call.
    const char *text;
    int64_t minimum;
    int64_t maximum;
    // Used for an empty text, and then checked against the range like a typed number: default 5
    // with the range 10 to 20 comes out as 10, with a message.
    int64_t dflt;
    // Width in bytes for a text that starts with 0x; decimal texts are not bound by it.
    int32_t hex_width;
    // The value returned, which for a number out of range is the limit it passed.
    int64_t value;
    zeb_status_t latest;
    const char *message; // the one message line's piece, "" for none
};

void check_messages(const NumCase &c, const std::vector<std::string> &lines)
{
    // Stricter than a search for an empty piece: a row without a message must have produced no
    // line at all.
    if (c.message[0] == '\0') {
        EXPECT_TRUE(lines.empty()) << c.text << ": " << joined(lines);
    } else {
        // Guards the lines[0] below. A failure here leaves just this function, so the caller goes
        // on with the next row.
        ASSERT_EQ(lines.size(), 1u) << c.text << ": " << joined(lines);
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << c.text << ": " << lines[0];
    }
}

TEST_F(CifCli, Signed32)
{
    // Hexadecimal is read as a bit pattern of the given width and sign-extended: 0xFF in one byte
    // is -1, while 0x7FFF in two is 32767. Width 3 is not supported and yields the default 7.
    // Decimal numbers beyond 32 bits do not wrap; 12345678901 ends at the maximum 1000. Text after
    // the digits is ignored, so "  42xyz" is 42.
    const NumCase cases[] = {
        {"0xFF", -128, 127, 0, 1, -1, ZEB_STS_OK, ""},
        {"0x7FFF", -40000, 40000, 0, 2, 32767, ZEB_STS_OK, ""},
        {"0xFFFF", -40000, 40000, 0, 2, -1, ZEB_STS_OK, ""},
        {"0x80000000", INT32_MIN, INT32_MAX, 0, 4, INT32_MIN, ZEB_STS_OK, ""},
        {"0x123456789", INT32_MIN, INT32_MAX, 0, 4, 0x12345678, ZEB_STS_VALTOOBIG, "too big for 4 byte"},
        {"0x10", 0, 100, 7, 3, 7, ZEB_STS_OK, ""},
        // The conversion's result, not the default, and no range message.
        {"abc", 5, 100, 7, 4, 0, ZEB_STS_NUMCONILL, "illegal syntax, abc"},
        {"12345678901", 0, 1000, 0, 4, 1000, ZEB_STS_TOOBIG, "12345678901 may not be greater than 1000"},
        {"-12345678901", -5, 5, 0, 4, -5, ZEB_STS_TOOSMALL, "may not be less than -5"},
        {"", 10, 20, 5, 4, 10, ZEB_STS_TOOSMALL, "may not be less than 10"},
        {"", 0, 20, 5, 4, 5, ZEB_STS_OK, ""},
        {"  42xyz", 0, 100, 0, 4, 42, ZEB_STS_OK, ""},
        {"-3", -10, 10, 0, 4, -3, ZEB_STS_OK, ""},
        {"50", 0, 40, 0, 4, 40, ZEB_STS_TOOBIG, "50 may not be greater than 40"},
    };
    for (const NumCase &c : cases) {
        status = ZEB_STS_NUMCONILL; // each getter starts the command's status again
        // A null label with a text makes the getter use that text instead of a parsed command, so
        // messages name the typed text.
        const int32_t v = cifcli_get_sgn32(nullptr, static_cast<int32_t>(c.minimum), static_cast<int32_t>(c.maximum),
                                           static_cast<int32_t>(c.dflt), c.text, c.hex_width);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(status, c.latest) << c.text;
        check_messages(c, take());
    }
}

TEST_F(CifCli, Unsigned32)
{
    // Minus one is taken as a huge unsigned number and so ends at the maximum, not the minimum.
    // 4294967296 is one more than 32 bits can hold and is also cut to the maximum instead of
    // wrapping to 0. 0x1FF in one byte stops at 0x1F, which is inside the range, so the width
    // error is the one message.
    const NumCase cases[] = {
        {"0x1FF", 0, 0xFF, 0, 1, 0x1F, ZEB_STS_VALTOOBIG, "0x1FF is too big for 1 byte number"},
        {"0xFF", 0, 0xFF, 0, 1, 0xFF, ZEB_STS_OK, ""},
        {"0xFFFF", 0, 0xFFFFFFFF, 0, 2, 0xFFFF, ZEB_STS_OK, ""},
        {"0x10000", 0, 0xFFFFFFFF, 0, 2, 0x1000, ZEB_STS_VALTOOBIG, "for 2 byte"},
        {"4294967295", 0, 0xFFFFFFFF, 0, 4, 0xFFFFFFFF, ZEB_STS_OK, ""},
        {"4294967296", 0, 1000, 0, 4, 1000, ZEB_STS_TOOBIG, "may not be greater than 1000"},
        {"-1", 0, 1000, 0, 4, 1000, ZEB_STS_TOOBIG, "may not be greater than 1000"},
        {"x1", 0, 1000, 9, 4, 0, ZEB_STS_NUMCONILL, "illegal syntax, x1"},
        {"3", 5, 1000, 0, 4, 5, ZEB_STS_TOOSMALL, "3 may not be less than 5"},
        {"", 0, 1000, 77, 4, 77, ZEB_STS_OK, ""},
    };
    for (const NumCase &c : cases) {
        status = ZEB_STS_OK;
        const uint32_t v = cifcli_get_uns32(nullptr, static_cast<uint32_t>(c.minimum),
                                            static_cast<uint32_t>(c.maximum), static_cast<uint32_t>(c.dflt),
                                            c.text, c.hex_width);
        EXPECT_EQ(v, static_cast<uint32_t>(c.value)) << c.text;
        EXPECT_EQ(status, c.latest) << c.text;
        check_messages(c, take());
    }
}

TEST_F(CifCli, Sixty4BitGetters)
{
    // The 64-bit getter follows the same rules with larger numbers: sixteen F digits are the bit
    // pattern of -1 and do not count as an overflow.
    const NumCase cases[] = {
        {"9000000000", 0, INT64_MAX, 0, 8, 9000000000LL, ZEB_STS_OK, ""},
        {"-9000000000", INT64_MIN, 0, 0, 8, -9000000000LL, ZEB_STS_OK, ""},
        {"0xFFFFFFFFFFFFFFFF", INT64_MIN, INT64_MAX, 0, 8, -1, ZEB_STS_OK, ""},
        // Hexadecimal only for width 8: another width keeps the default.
        {"0x10", 0, 100, 7, 4, 7, ZEB_STS_OK, ""},
        {"x", 0, 100, 7, 8, 0, ZEB_STS_NUMCONILL, "illegal syntax, x"},
        {"5", 10, 100, 0, 8, 10, ZEB_STS_TOOSMALL, "5 may not be less than 10"},
        // The limit in the message is its low 32 bits.
        {"0x200000005", 0, 0x100000004LL, 0, 8, 0x100000004LL, ZEB_STS_TOOBIG, "may not be greater than 4"},
    };
    for (const NumCase &c : cases) {
        status = ZEB_STS_OK;
        EXPECT_EQ(cifcli_get_sgn64(nullptr, c.minimum, c.maximum, c.dflt, c.text, c.hex_width), c.value) << c.text;
        EXPECT_EQ(status, c.latest) << c.text;
        check_messages(c, take());
    }
    // Checked outside the table because UINT64_MAX does not fit the signed fields of NumCase.
    status = ZEB_STS_OK;
    EXPECT_EQ(cifcli_get_uns64(nullptr, 0, UINT64_MAX, 0, "18446744073709551615", 8), UINT64_MAX);
    EXPECT_EQ(cifcli_get_uns64(nullptr, 0, UINT64_MAX, 0, "0xFFFFFFFFFFFFFFFF", 8), UINT64_MAX);
    EXPECT_EQ(cifcli_get_uns64(nullptr, 0, 10, 3, "", 8), 3u);
    // Covers the three calls above together; the next one goes past the maximum 10 and is cut to
    // it.
    EXPECT_EQ(status, ZEB_STS_OK);
    EXPECT_EQ(cifcli_get_uns64(nullptr, 0, 10, 3, "11", 8), 10u);
    EXPECT_EQ(status, ZEB_STS_TOOBIG);
    take();
}

TEST_F(CifCli, HexLists)
{
    // size is the room in bytes and count the number of words wanted. result is 1 for a filled
    // list, 0 when there is nothing to do, or an error status.
    struct Case {
        const char *text;
        int32_t size;
        int32_t count;
        int32_t result;
        std::vector<uint32_t> words;
    };
    // The text must hold as many fields as count asks for, with at most eight digits each. Empty
    // fields before the last read as 0, so ",,FF" gives 0, 0, 0xFF, but an empty last field as in
    // "1," is refused. Three words need 12 bytes, so a size of 8 is refused with a different
    // status.
    const Case cases[] = {
        {"1,2,ABCDEF01", 12, 3, 1, {1, 2, 0xABCDEF01}},
        {",,FF", 12, 3, 1, {0, 0, 0xFF}},
        {"1,2", 12, 3, ZEB_STS_INVJOINTXID, {}},
        {"123456789,1", 8, 2, ZEB_STS_INVJOINTXID, {}},
        {"1,123456789", 8, 2, ZEB_STS_INVJOINTXID, {}},
        {"1,", 8, 2, ZEB_STS_INVJOINTXID, {}},
        {"1,2,3", 8, 3, ZEB_STS_NUMCONILL, {}},
        {"1", 0, 1, 0, {}},
        {"1", 4, 0, 0, {}},
    };
    for (const Case &c : cases) {
        uint32_t words[4] = {};
        EXPECT_EQ(cifcli_get_hex_list(words, c.text, c.size, c.count), c.result) << c.text;
        // Rows without words check the result alone; what a refused list leaves in the buffer is
        // not laid down here.
        for (size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(words[i], c.words[i]) << c.text << " word " << i;
        }
    }
    // A null destination counts as nothing to do, like a size or count of 0.
    EXPECT_EQ(cifcli_get_hex_list(nullptr, "1", 4, 1), 0);
    // Lists are returned, not signalled.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(status, ZEB_STS_OK);
}

/* ---- date-times ---- */

struct DateCase {
    // The result comes in two parts: a calendar time and an offset in milliseconds to add to it.
    // For rows that are not valid the remaining fields are ignored.
    const char *text;
    bool valid;
    int mday, mon, year; // year as typed (2026 ...); mon from 0
    int hour, min, sec;
    // The offset may be negative: Y keeps the date 15 March and gives minus one day, -86400000.
    double ms;
};

// Both constants are in milliseconds, as the parser's offset is.
constexpr double kHour = 3600000.0;
constexpr double kDay = 24 * kHour;

TEST(CifCliDate, FormsAgainstAFixedNow)
{
    // Sunday 15 March 2026, 14:20:33 local time.
    struct tm now = {};
    // Years count from 1900 and months from 0 in struct tm, so 126 and 2 stand for March 2026.
    now.tm_year = 126;
    now.tm_mon = 2;
    now.tm_mday = 15;
    now.tm_hour = 14;
    now.tm_min = 20;
    now.tm_sec = 33;
    now.tm_wday = 0;
    now.tm_yday = 73;
    // Forms with a date, a day word or a clock time start from midnight. A form that is just a
    // delta starts from the current time: "+1-" keeps 14:20:33 and adds a day. The number before
    // the dash is days, so "+2-3:00" is 2 days and 3 hours, 183600000 ms. Day words may be cut
    // short while they stay unambiguous: TOD and TOM work, TO does not. Years need four digits,
    // and hours end at 23.
    const DateCase cases[] = {
        {"29-FEB-2001", false, 0, 0, 0, 0, 0, 0, 0},
        {"31-APR-2001", false, 0, 0, 0, 0, 0, 0, 0},
        {"29-FEB-2000", true, 29, 1, 2000, 0, 0, 0, 0},
        {"29-FEB-1900", false, 0, 0, 0, 0, 0, 0, 0},
        {"29-FEB", false, 0, 0, 0, 0, 0, 0, 0}, // 2026 is no leap year
        {"31-MAR-2001", true, 31, 2, 2001, 0, 0, 0, 0},
        {"1-jan-99", false, 0, 0, 0, 0, 0, 0, 0},
        {"1-jan-2024", true, 1, 0, 2024, 0, 0, 0, 0},
        {"1-XYZ-2024", false, 0, 0, 0, 0, 0, 0, 0},
        {"0-JAN-2024", false, 0, 0, 0, 0, 0, 0, 0},
        {"15-", true, 15, 2, 2026, 0, 0, 0, 0},
        {"5-MAR-2026 10:00", true, 5, 2, 2026, 0, 0, 0, 10 * kHour},
        {"5-MAR-2026:10:00:30.50", true, 5, 2, 2026, 0, 0, 0, 10 * kHour + 30500},
        {"Y", true, 15, 2, 2026, 0, 0, 0, -kDay},
        {"yes", true, 15, 2, 2026, 0, 0, 0, -kDay},
        {"YESTERDAYS", false, 0, 0, 0, 0, 0, 0, 0},
        {"TO", false, 0, 0, 0, 0, 0, 0, 0},
        {"TOD", true, 15, 2, 2026, 0, 0, 0, 0},
        {"TOM", true, 15, 2, 2026, 0, 0, 0, kDay},
        {"TOMORROW:08:30", true, 15, 2, 2026, 0, 0, 0, kDay + 8.5 * kHour},
        {"TODAY+1:00", true, 15, 2, 2026, 0, 0, 0, kHour},
        {"today 23:59:59.99", true, 15, 2, 2026, 0, 0, 0, kDay - 10},
        {"+1-", true, 15, 2, 2026, 14, 20, 33, kDay},
        {"-0:30", true, 15, 2, 2026, 14, 20, 33, -0.5 * kHour},
        {"+2-3:00", true, 15, 2, 2026, 14, 20, 33, 2 * kDay + 3 * kHour},
        {"--1:00", true, 15, 2, 2026, 14, 20, 33, -kHour},
        {"+1-+1", false, 0, 0, 0, 0, 0, 0, 0},
        {"12:60", false, 0, 0, 0, 0, 0, 0, 0},
        {"24", false, 0, 0, 0, 0, 0, 0, 0},
        {"123", false, 0, 0, 0, 0, 0, 0, 0},
        {"10", true, 15, 2, 2026, 0, 0, 0, 10 * kHour},
        {"  10:11:12.13  ", true, 15, 2, 2026, 0, 0, 0, ((10 * 3600 + 11 * 60 + 12) * 100 + 13) * 10.0},
        {"10 +1-", true, 15, 2, 2026, 0, 0, 0, 10 * kHour + kDay},
        {"10x", false, 0, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const DateCase &c : cases) {
        struct tm tm = {};
        // No row expects -1, so a parser that forgets to set the offset is caught.
        double ms = -1;
        const zeb_status_t st = cifcli__datetime_parse(c.text, &now, &tm, &ms);
        // For a refused text the status is the whole check; tm and ms are not looked at.
        if (!c.valid) {
            EXPECT_EQ(st, ZEB_STS_INVDATETIME) << "'" << c.text << "'";
            continue;
        }
        // In a test body a failed ASSERT ends the test, so the rows after it are not tried.
        ASSERT_EQ(st, ZEB_STS_OK) << "'" << c.text << "'";
        EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
        EXPECT_EQ(tm.tm_year + 1900, c.year) << c.text;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
        EXPECT_EQ(tm.tm_min, c.min) << c.text;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.text;
        // -1 leaves it to the time conversion to work out whether daylight saving applies on that
        // date.
        EXPECT_EQ(tm.tm_isdst, -1) << c.text;
        EXPECT_DOUBLE_EQ(ms, c.ms) << c.text;
    }
}

TEST_F(CifCli, AnInvalidDateTimeIsSignalledWithTheTypedValue)
{
    tim_timblk_t t = {};
    // Run at the fixture's width of 80, where the message is folded. Its two lines stay in the
    // collector, because take() is not called before the second attempt.
    EXPECT_EQ(cifcli__datetime_text("31-APR-2001", &t), ZEB_STS_INVDATETIME);
    EXPECT_EQ(status, ZEB_STS_INVDATETIME);
    // At width 200 the same message fits on one line, which makes it the third line collected and
    // lets its full text be compared.
    configure_output(200, 8);
    (void)cifcli__datetime_text("31-APR-2001", &t);
    const std::vector<std::string> got = take();
    ASSERT_EQ(got.size(), 3u) << "at width 80 the line is in two";
    EXPECT_EQ(got[2], "%ZEB-E-INVDATETIME, invalid date/time \"31-APR-2001\" - use DD-MMM-YYYY:HH:MM:SS.CC format\n");

    // A valid one comes out as the time block of the same local time.
    status = ZEB_STS_OK;
    ASSERT_EQ(cifcli__datetime_text("1-JAN-2030:12:00", &t), ZEB_STS_OK);
    struct tm tm = {};
    // 2030 counted from 1900. The month stays 0 from the initialisation, which is January.
    tm.tm_year = 130;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    // Matches what the parser fills in, so both sides settle daylight saving the same way.
    tm.tm_isdst = -1;
    tim_timblk_t expected = {};
    (void)tim_make_timblk(&tm, 0, &expected);
    // Time blocks are compared through the library's own function, where 0 means equal.
    EXPECT_EQ(tim_cmp_timblk(&t, &expected), 0);
    EXPECT_TRUE(take().empty());
}

/* ---- strings ---- */

TEST(CifStr, Helpers)
{
    char out[CIFCLI_TEXT_SIZE];
    struct Strip {
        // Tried both as a suffix and as a prefix of source, so a row also shows that the other
        // helper leaves the text alone.
        const char *affix;
        const char *source;
        const char *suffix_result;
        const char *prefix_result;
    };
    // Matching respects case: ".txt" is not removed from "abc.TXT". An affix longer than the
    // source changes nothing, and one equal to the whole source leaves an empty string.
    const Strip strips[] = {
        {".txt", "abc.txt", "abc", "abc.txt"},
        {"ZEB_", "ZEB_X", "ZEB_X", "X"},
        {".txt", "abc.TXT", "abc.TXT", "abc.TXT"},
        {"", "abc", "abc", "abc"},
        {"abcd", "abc", "abc", "abc"},
        {"abc", "abc", "", ""},
    };
    for (const Strip &s : strips) {
        EXPECT_STREQ(cifstr_strip_suffix(out, s.affix, s.source), s.suffix_result) << s.source;
        EXPECT_STREQ(cifstr_strip_prefix(out, s.affix, s.source), s.prefix_result) << s.source;
    }
    // In place.
    char same[] = "ZEB_NAME";
    EXPECT_STREQ(cifstr_strip_prefix(same, "ZEB_", same), "NAME");

    // Pairs of input and result. A doubled quote inside a quoted part stands for one quote, and a
    // quote that is never closed is simply dropped.
    const char *const quotes[][2] = {
        {"\"a\"\"b\"", "a\"b"}, {"a\"b c\"d", "ab cd"}, {"\"\"", ""}, {"plain", "plain"}, {"\"open", "open"}};
    for (const auto &q : quotes) {
        EXPECT_STREQ(cifstr_remove_quotes(out, q[0]), q[1]) << q[0];
    }

    // Unlike strstr, an empty search text counts as not found.
    EXPECT_EQ(cifstr_find_substring("", "abc"), CIFSTR_NOT_FOUND);
    EXPECT_EQ(cifstr_find_substring("bc", "abc"), 1u);
    EXPECT_EQ(cifstr_find_substring("abc", "abc"), 0u);
    EXPECT_EQ(cifstr_find_substring("x", "abc"), CIFSTR_NOT_FOUND);
    EXPECT_EQ(cifstr_find_substring("abcd", "abc"), CIFSTR_NOT_FOUND);
    EXPECT_EQ(cifstr_find_char('c', "abc"), 2u);
    EXPECT_EQ(cifstr_find_char('z', "abc"), CIFSTR_NOT_FOUND);
    // Unlike strchr, the terminating null is not part of the searched text.
    EXPECT_EQ(cifstr_find_char('\0', "abc"), CIFSTR_NOT_FOUND);
}

TEST(CifStr, SubstituteSymbols)
{
    ASSERT_EQ(::setenv("FOO", "bar", 1), 0);
    // Set with an underscore, and the dollar spelling removed, so that 'ZEB$SYM' in the cases has
    // to fall back to this one.
    ASSERT_EQ(::setenv("ZEB_SYM", "zv", 1), 0);
    ::unsetenv("ZEB$SYM");
    ::unsetenv("NOSUCH");
    // A name starts at an apostrophe and ends at the next one, a blank, a double quote or the end
    // of the line. It is looked up in upper case, so 'foo' finds FOO. An unknown name stays as
    // typed, apostrophes included, and nothing inside double quotes is replaced.
    const char *const cases[][2] = {
        {"SHOW 'FOO'", "SHOW bar"},
        {"SHOW 'FOO X", "SHOW bar X"},
        {"SHOW 'foo'/FULL", "SHOW bar/FULL"},
        {"SHOW 'NOSUCH'", "SHOW 'NOSUCH'"},
        {"SHOW 'nosuch X", "SHOW 'nosuch X"},
        {"SHOW \"'FOO'\"", "SHOW \"'FOO'\""},
        {"'ZEB$SYM'", "zv"},
        {"'FOO", "bar"},
        {"'", "'"},
        {"''FOO'", "''FOO'"},
        // The double quote that ends a name still opens a quoted part.
        {"'FOO\"x 'FOO'\" 'FOO'", "bar\"x 'FOO'\" bar"},
        {"A-'FOO'-B", "A-bar-B"},
    };
    char out[CIFCLI_TEXT_SIZE];
    for (const auto &c : cases) {
        EXPECT_STREQ(substitute_symbols(out, c[0]), c[1]) << c[0];
    }
    // Cut at the work area.
    const std::string long_line(5000, 'L');
    // One place of the work area is kept for the terminating null, hence the size less one.
    EXPECT_EQ(std::string(substitute_symbols(out, long_line.c_str())), long_line.substr(0, CIFCLI_TEXT_SIZE - 1));
    ::unsetenv("FOO");
    ::unsetenv("ZEB_SYM");
}

TEST(CifStr, SettingsAreReadWithEitherPrefix)
{
    char value[CIFCLI_SYMBOL_VALUE_SIZE];
    ::unsetenv("ZEB$CIFTEST");
    ASSERT_EQ(::setenv("ZEB_CIFTEST", "under", 1), 0);
    EXPECT_EQ(cifmain_get_env_value(value, "ZEB$CIFTEST", nullptr), 1);
    EXPECT_STREQ(value, "under");
    // With both spellings set, the exact name wins over the underscore form.
    ASSERT_EQ(::setenv("ZEB$CIFTEST", "dollar", 1), 0);
    EXPECT_EQ(cifmain_get_env_value(value, "ZEB$CIFTEST", nullptr), 1);
    EXPECT_STREQ(value, "dollar");
    // Only ZEB$ names have the second spelling.
    EXPECT_EQ(cifmain_get_env_value(value, "ZEB_NOSUCH_CIFTEST", nullptr), 0);
    EXPECT_STREQ(value, "");
    // A value that is too long is cut to the buffer and still reported as found.
    const std::string big(1000, 'v');
    ASSERT_EQ(::setenv("ZEB_CIFTEST", big.c_str(), 1), 0);
    EXPECT_EQ(cifmain_get_env_value(value, "ZEB_CIFTEST", nullptr), 1);
    EXPECT_EQ(std::string(value), big.substr(0, CIFCLI_SYMBOL_VALUE_SIZE - 1));
    ::unsetenv("ZEB$CIFTEST");
    ::unsetenv("ZEB_CIFTEST");
}

} // namespace
