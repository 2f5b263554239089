// Status codes and message texts: the registry, the message line, the raw
// text and code name, the fallbacks, the formatter behind the operator log,
// the version-2 translation and the consistency of every table we define.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Statuses are compared as this text so that a mismatch prints in hex, where the message number is
// the upper half and the subsystem and severity are the low byte.
std::string hex(zeb_status_t s)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", (unsigned)s);
    return b;
}

// Every subsystem that has a table in this library, with its range and
// the number of messages (numbers that are not gaps).
struct table_row_t {
    uint32_t sbs;
    int lowest, highest, messages;
};
// A range covers highest - lowest + 1 numbers, and the message count is lower by the gaps. For zeb
// that is 174 + 631 + 1 = 806 numbers and 805 messages, for knl 32 numbers and 30 messages.
const table_row_t kTables[] = {
    {env_sbs_ncf, -23, 5, 29},  {env_sbs_nio, -12, 1, 14}, {env_sbs_jnl, -3, 1, 5},
    {env_sbs_err, -11, 4, 16},  {env_sbs_cdu, -1, 0, 2},   {env_sbs_qrm, -9, 4, 14},
    {env_sbs_crm, -9, 1, 11},   {env_sbs_knl, -30, 1, 30}, {env_sbs_quo, -17, 3, 21},
    {env_sbs_jam, -4, 1, 6},    {env_sbs_brm, -1, 3, 5},   {env_sbs_cif, -7, 3, 11},
    {env_sbs_ipc, -8, 0, 9},    {env_sbs_zeb, -631, 174, 805},
};

void register_all_tables()
{
    // A failed ASSERT_EQ leaves only this helper, not the test that called it; the caller goes on
    // and has to check for a missing table itself.
    for (const table_row_t &t : kTables)
        ASSERT_EQ(err_register_builtin_messages(t.sbs), ZEB_STS_OK) << env_sbs_name(t.sbs);
}

class ErrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: err_first_call empties every head but err's, and zeb_first_call then
        // puts the zeb table back. The other way round the tests would start without zeb texts.
        // Tests that need further tables register them themselves.
        ASSERT_EQ(err_first_call(), ZEB_STS_OK);
        ASSERT_EQ(zeb_first_call(), ZEB_STS_OK);
    }
    void TearDown() override
    {
        // Leave the process as start-up would: err and zeb registered.
        EXPECT_TRUE(zeb_sts_ok(err_first_call()));
        EXPECT_TRUE(zeb_sts_ok(zeb_first_call()));
    }
};

// Conversions counted independently of the library: the printf grammar as
// a small state machine.
int count_conversions(const char *t)
{
    // Counts the arguments a text reads, not its percent signs: "%-*.*s" gives 3, one for the
    // string and one for each star, and "%%" gives 0.
    int n = 0;
    for (size_t i = 0; t[i] != '\0'; i++) {
        if (t[i] != '%')
            continue;
        // Stepping over the second percent sign keeps "%%d" from being counted as a "%d".
        if (t[i + 1] == '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        int stars = 0;
        // strchr also finds the terminating zero of the set it searches, so the end of the text
        // needs its own test; without it the loop would run past the string.
        while (std::strchr("-+ #0", t[j]) != nullptr && t[j] != '\0')
            j++;
        if (t[j] == '*') {
            stars++;
            j++;
        }
        while (t[j] >= '0' && t[j] <= '9')
            j++;
        if (t[j] == '.') {
            j++;
            if (t[j] == '*') {
                stars++;
                j++;
            }
            while (t[j] >= '0' && t[j] <= '9')
                j++;
        }
        while (t[j] != '\0' && std::strchr("hlLqjzt", t[j]) != nullptr)
            j++;
        // An unknown letter or the end of the text counts nothing. i then stays on the percent
        // sign, and the scan goes on with the character after it.
        if (t[j] != '\0' && std::strchr("diouxXeEfFgGaAcsp", t[j]) != nullptr) {
            n += 1 + stars;
            i = j;
        }
    }
    return n;
}

TEST_F(ErrTest, EveryTableIsComplete)
{
    register_all_tables();
    for (const table_row_t &t : kTables) {
        SCOPED_TRACE(env_sbs_name(t.sbs));
        err_msg_table_t h = err_registered_messages(t.sbs);
        ASSERT_NE(h.items, nullptr);
        EXPECT_EQ(h.lowest, t.lowest);
        EXPECT_EQ(h.highest, t.highest);
        int messages = 0;
        // A fresh set for each table: names must be unique within a subsystem, but NULL_CODE, for
        // one, exists in both err and zeb.
        std::set<std::string> names;
        for (int n = h.lowest; n <= h.highest; n++) {
            // The array is dense and starts at the lowest number. In the zeb table -631 is at
            // index 0 and 174 at index 805, and the gaps take up an entry as well.
            const err_msg_item_t &it = h.items[n - h.lowest];
            if (it.name == nullptr)
                continue; // a gap
            messages++;
            SCOPED_TRACE(it.name);
            EXPECT_STRNE(it.name, "");
            ASSERT_NE(it.text, nullptr);
            EXPECT_STRNE(it.text, "");
            // The formatter relies on this count. If it is too low, arguments are treated as
            // missing, as MissingArgumentsOfFallbackLines shows for a line with three conversions
            // and a count of 0.
            EXPECT_EQ(it.nargs, count_conversions(it.text)) << it.text;
            EXPECT_LE(it.severity, (uint32_t)ZEB_SEV_F);
            EXPECT_TRUE(names.insert(it.name).second) << "duplicate name";
            for (const char *c = it.text; *c != '\0'; c++)
                EXPECT_TRUE((unsigned char)*c < 128) << "non-ASCII text";
        }
        EXPECT_EQ(messages, t.messages);
    }
    // The known holes: zeb -96, knl -21 and -20.
    EXPECT_EQ(err_find_message(ZEB_STS_MAKE(env_sbs_zeb, -96, ZEB_SEV_E)), nullptr);
    // Both numbers lie inside the range -30 to 1, so the null answer comes from the empty entry
    // and not from the range check.
    EXPECT_EQ(err_find_message(ZEB_STS_MAKE(env_sbs_knl, -21, ZEB_SEV_E)), nullptr);
    EXPECT_EQ(err_find_message(ZEB_STS_MAKE(env_sbs_knl, -20, ZEB_SEV_E)), nullptr);
}

// Values that other parts compare as whole numbers; they pin numbering and
// severities of the tables.
TEST(ErrConstants, GoldenValues)
{
    // A status holds the signed message number in its upper 16 bits, the severity in bits 5 to 7
    // and the subsystem in the low five bits. ZEB_STS_OK is number 0x4A = 74, and 0x3A is severity
    // 1 with subsystem 26. For the fatal ZEB_STS_NFW, 0xFFB1 is -79 and 0x9A is severity 4 with
    // the same subsystem.
    struct {
        zeb_status_t s;
        uint32_t v;
    } rows[] = {
        {ZEB_STS_OK, 0x004A003Au},
        {ZEB_STS_ZEBSTART, 0x0001003Au},
        {ZEB_STS_ZEBSTOP, 0x0002003Au},
        {ZEB_STS_FACADDED, 0x0003003Au},
        {ZEB_STS_WAITING, 0x0011007Au},
        {ZEB_STS_LOGFILENT, 0x0024007Au},
        {ZEB_STS_CLIPRESENT, 0x0048003Au},
        {ZEB_STS_CLIDEFAULTED, 0x0049003Au},
        {ZEB_STS_PRTCREATE, 0x006A007Au},
        {ZEB_STS_CTREXISTS, 0x008B007Au},
        {ZEB_STS_LINKISOLATED, 0xFD89005Au},
        {ZEB_STS_SETABORTNFOUND, 0xFDEC001Au},
        {ZEB_STS_NOSUCHFACILITY, 0xFE41005Au},
        {ZEB_STS_NODISOLATED, 0xFE90005Au},
        {ZEB_STS_FATAL(ZEB_STS_NFW), 0xFFB1009Au},
        {ZEB_STS_FATAL(ZEB_STS_CLINEGATED), 0xFF2B009Au},
        {ZEB_STS_FATAL(ZEB_STS_INVARGPTR), 0xFEAD009Au},
        {ZEB_STS_FATAL(ZEB_STS_JOUNOTAVA), 0xFEA8009Au},
        {ERR_STS_NULL_CODE, 0x00000009u},
        {ZEB_STS_FATAL(KNL_STS_SYSTEM), 0xFFF60090u},
        {ZEB_STS_FATAL(IPC_STS_EAGAIN), 0xFFFF0099u},
        {ZEB_STS_FATAL(IPC_STS_CONNECT), 0xFFFD0099u},
        {ZEB_STS_FATAL(IPC_STS_SEND_ERR), 0xFFFC0099u},
        {ZEB_STS_FATAL(CRM_STS_TIMOUTABORT), 0xFFF7008Fu},
        {ZEB_STS_FATAL(JNL_STS_RNF), 0xFFFD0086u},
        {JNL_STS_NORMAL, 0x00010026u},
    };
    for (auto &r : rows)
        EXPECT_EQ(hex(r.s), hex((zeb_status_t)r.v));
}

TEST_F(ErrTest, MessageLine)
{
    // The fixture registers only err and zeb. Without these two calls the KNL and NCF rows would
    // get the "Bad status code" line.
    ASSERT_EQ(err_register_builtin_messages(env_sbs_knl), ZEB_STS_OK);
    ASSERT_EQ(err_register_builtin_messages(env_sbs_ncf), ZEB_STS_OK);
    // The returned line is itself a printf format: its leading percent sign is doubled and the
    // conversions of the text are still in place, to be filled by err_format_message.
    struct {
        zeb_status_t s;
        const char *line;
        uint16_t nargs;
        uint8_t sev;
    } rows[] = {
        // first letter lowered ...
        {ZEB_STS_OK, "%%ZEB-S-OK, normal successful completion", 0, ZEB_SEV_S},
        // ... but kept when the second is upper case
        {ZEB_STS_ZEBSTART, "%%ZEB-S-ZEBSTART, ZEB started on node %s%s", 2, ZEB_SEV_S},
        {ERR_STS_NULL_CODE, "%%ERR-W-NULL_CODE, NULL_MSG", 0, ZEB_SEV_W},
        // the line shows the table's severity, not the status's
        {ZEB_STS_FATAL(ZEB_STS_NFW), "%%ZEB-E-NFW, operation requires \"SETPRV\" privilege", 0,
         ZEB_SEV_E},
        {ZEB_STS_FATAL(KNL_STS_SYSTEM), "%%KNL-E-SYSTEM, %s", 1, ZEB_SEV_E},
        {ZEB_STS_LINKISOLATED, "%%ZEB-E-LINKISOLATED, %s Link Isolated - connection rejected", 1,
         ZEB_SEV_E},
        {NCF_STS_S_NORMAL, "%%NCF-S-S_NORMAL, o.K", 0, ZEB_SEV_S},
        // a journal disk refused for its kind: the status, and the log line
        {ZEB_STS_FATAL(ZEB_STS_JOURAMDISK), "%%ZEB-E-JOURAMDISK, journals cannot be created on a RAM disk", 0,
         ZEB_SEV_E},
        {KNL_STS_JNLDISKUNFIT, "%%KNL-E-JNLDISKUNFIT, journal disk %s refused: %s", 2, ZEB_SEV_E},
        {ZEB_STS_TOOBIG, "%%ZEB-E-TOOBIG, %s may not be greater than %d", 2, ZEB_SEV_E},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(hex(r.s));
        // No row expects 99, so a row that expects 0 also proves that the function wrote the
        // value.
        uint16_t n = 99;
        uint8_t sev = 99;
        EXPECT_STREQ(err__get_message_text(r.s, &n, &sev), r.line);
        EXPECT_EQ(n, r.nargs);
        EXPECT_EQ(sev, r.sev);
        n = 99;
        EXPECT_STREQ(err_get_message_text(r.s, &n), r.line);
        EXPECT_EQ(n, r.nargs);
        // Both output pointers may be null, and the line stays the same.
        EXPECT_STREQ(err__get_message_text(r.s, nullptr, nullptr), r.line);
    }
}

TEST_F(ErrTest, FallbacksWithoutItem)
{
    // The fallback prints the whole status in decimal. Number 1 of wow is 1 * 65536 + 0x3D =
    // 65597, and the zeb gap is -96 * 65536 + 0x5A = -6291366.
    struct {
        zeb_status_t s;
        const char *line;
    } rows[] = {
        // a subsystem without a table, a number outside a table, a gap
        {ZEB_STS_MAKE(env_sbs_wow, 1, ZEB_SEV_S), "Bad status code 65597 for err_get_message_textEx"},
        {ZEB_STS_MAKE(env_sbs_zeb, 175, ZEB_SEV_S), "Bad status code 11468858 for err_get_message_textEx"},
        {ZEB_STS_MAKE(env_sbs_zeb, -96, ZEB_SEV_E), "Bad status code -6291366 for err_get_message_textEx"},
    };
    for (auto &r : rows) {
        uint16_t n = 9;
        uint8_t sev = 9;
        EXPECT_STREQ(err__get_message_text(r.s, &n, &sev), r.line);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(sev, 0);
        EXPECT_STREQ(err_get_code_text(r.s), "");
        EXPECT_STREQ(err_zeb_message_text(r.s), "Invalid ZEB error code");
    }

    // Before the zeb table is registered only the log header has a line.
    ASSERT_EQ(err_first_call(), ZEB_STS_OK);
    uint16_t n = 9;
    EXPECT_STREQ(err__get_message_text(ZEB_STS_LOGFILENT, &n, nullptr), "%%ZEB-I-LOGFILENT, %s %s %s");
    // The count is 0 although the line has three conversions, so a caller cannot take the number
    // of conversions from it.
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(err__get_message_text(ZEB_STS_OK, nullptr, nullptr),
                 "Bad status code 4849722 for err_get_message_textEx");
    // the err table is there from err_first_call on
    EXPECT_STREQ(err_get_code_text(ERR_STS_BADSBSID), "BADSBSID");
}

TEST_F(ErrTest, RawTextAndCodeName)
{
    // Unlike the message line, the raw text has no prefix and keeps its capital letter: "Normal"
    // here, "normal" in the line.
    struct {
        zeb_status_t s;
        const char *text;
        const char *code;
    } rows[] = {
        {ZEB_STS_OK, "Normal successful completion", "OK"},
        {ZEB_STS_FATAL(ZEB_STS_TOOSMALL), "%s may not be less than %d", "TOOSMALL"},
        // 16 letters come back as 15
        {ZEB_STS_JOUDEVICEUNKNOWN, "Journal device type is unknown", "JOUDEVICEUNKNOW"},
        {ZEB_STS_IMAGEIS, "Using image '%s'", "IMAGEIS"},
        // a nonzero byte in bits 8-15: no text, but still a name
        {(zeb_status_t)((uint32_t)ZEB_STS_OK | 0x100u), "Invalid ZEB error code", "OK"},
        // message 0 is never a text
        {ERR_STS_NULL_CODE, "Invalid ZEB error code", "NULL_CODE"},
        {ZEB_STS_NULL_CODE, "Invalid ZEB error code", "NULL_CODE"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(hex(r.s));
        EXPECT_STREQ(err_zeb_message_text(r.s), r.text);
        EXPECT_STREQ(err_get_code_text(r.s), r.code);
    }
}

TEST_F(ErrTest, RegistrationErrorsLeaveTheRegistryAlone)
{
    // Registered from -1 to 1, FIRST answers for -1, the null entry is a gap at 0, and THIRD
    // answers for 1.
    static const err_msg_item_t items[] = {
        {"FIRST", "First %s", 1, ZEB_SEV_E},
        {nullptr, nullptr, 0, 0},
        {"THIRD", "Third", 0, ZEB_SEV_S},
    };
    // wow has no built-in table in kTables, so its head is empty after SetUp, and a refused
    // registration that was stored all the same would show.
    const uint32_t sbs = env_sbs_wow;
    struct {
        uint32_t sbs;
        int32_t lowest, highest;
        const err_msg_item_t *items;
        zeb_status_t expect;
    } bad[] = {
        {32, -1, 1, items, ERR_STS_BADSBSID},
        {0xFFFFFFFFu, -1, 1, items, ERR_STS_BADSBSID},
        {sbs, -1, 40000, items, ERR_STS_BADMSGID},
        {sbs, -40000, 1, items, ERR_STS_BADMSGID},
        {sbs, 40000, 1, items, ERR_STS_BADMSGID},
        {sbs, -1, -40000, items, ERR_STS_BADMSGID},
        {sbs, -1, 1, nullptr, ERR_STS_BADMSGLIST},
    };
    testing::internal::CaptureStderr();
    // Message numbers have to fit the signed 16-bit field of a status, so 40000 and -40000 are
    // refused as either bound. Subsystem 32 does not fit the five-bit field.
    for (auto &b : bad) {
        EXPECT_EQ(hex(err_register_messages(b.sbs, b.lowest, b.highest, b.items)), hex(b.expect));
        EXPECT_EQ(err_registered_messages(sbs).items, nullptr);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("%ERR-F-BADSBSID, subsystem ID 32 out of range"), std::string::npos) << log;
    EXPECT_NE(log.find("%ERR-F-BADMSGID, message ID 40000 out of range"), std::string::npos) << log;
    EXPECT_NE(log.find("%ERR-F-BADMSGID, message ID -40000 out of range"), std::string::npos) << log;
    EXPECT_NE(log.find("%ERR-F-BADMSGLIST, message array is empty"), std::string::npos) << log;

    // A good one, with a gap; a later registration replaces it.
    ASSERT_EQ(err_register_messages(sbs, -1, 1, items), ZEB_STS_OK);
    EXPECT_STREQ(err_get_code_text(ZEB_STS_MAKE(sbs, -1, ZEB_SEV_F)), "FIRST");
    EXPECT_STREQ(err__get_message_text(ZEB_STS_MAKE(sbs, 1, ZEB_SEV_S), nullptr, nullptr),
                 "%%WOW-S-THIRD, third");
    // Two ways to find nothing: 0 is the gap inside the range and 2 lies beyond it.
    EXPECT_EQ(err_find_message(ZEB_STS_MAKE(sbs, 0, ZEB_SEV_W)), nullptr);
    EXPECT_EQ(err_find_message(ZEB_STS_MAKE(sbs, 2, ZEB_SEV_W)), nullptr);
    // The new range replaces the old one as a whole instead of being merged with it: -1 is no
    // longer found, and the same first item now answers for 5.
    ASSERT_EQ(err_register_messages(sbs, 5, 5, items), ZEB_STS_OK);
    EXPECT_EQ(err_find_message(ZEB_STS_MAKE(sbs, -1, ZEB_SEV_F)), nullptr);
    EXPECT_STREQ(err_get_code_text(ZEB_STS_MAKE(sbs, 5, ZEB_SEV_F)), "FIRST");
    // lowest above highest is taken and answers nothing
    ASSERT_EQ(err_register_messages(sbs, 3, 1, items), ZEB_STS_OK);
    // The loop spans the numbers of both earlier registrations, -1 to 1 and 5, so anything left
    // over from them would be found.
    for (int n = -2; n <= 6; n++)
        EXPECT_EQ(err_find_message(ZEB_STS_MAKE(sbs, n, ZEB_SEV_S)), nullptr) << n;
    ASSERT_EQ(err_register_messages(sbs, 1, 0, items), ZEB_STS_OK); // forget it again

    // err_first_call empties every head but err's.
    ASSERT_EQ(err_register_messages(sbs, -1, 1, items), ZEB_STS_OK);
    ASSERT_EQ(err_first_call(), ZEB_STS_OK);
    // The comparison with env_sbs_err is the expected value, so exactly one head may hold a table:
    // err's must be there and the others must be empty.
    for (uint32_t s = 0; s < env_nr_subsystems; s++)
        EXPECT_EQ(err_registered_messages(s).items != nullptr, s == env_sbs_err) << s;
    EXPECT_EQ(err_registered_messages(32).items, nullptr);
}

TEST_F(ErrTest, FormatsArgumentsAsTheConversionsAsk)
{
    // Needed for the text of CRM_STS_RECORDNOTDEL, as the fixture does not register the crm table.
    ASSERT_EQ(err_register_builtin_messages(env_sbs_crm), ZEB_STS_OK);
    char buf[512];
    // Formatting turns the doubled percent sign of the line into one. The empty second argument
    // fills the last %s and leaves no trace.
    err_format_message(buf, sizeof buf, ZEB_STS_ZEBSTART, "N", "");
    EXPECT_STREQ(buf, "%ZEB-S-ZEBSTART, ZEB started on node N");
    err_format_message(buf, sizeof buf, ZEB_STS_FATAL(ZEB_STS_TOOBIG), "ZEB$X", 7);
    EXPECT_STREQ(buf, "%ZEB-E-TOOBIG, ZEB$X may not be greater than 7");
    err_format_message(buf, sizeof buf, ZEB_STS_PRTSTATRA, "active", "remember", 12, "FAC", "P1");
    EXPECT_STREQ(buf, "%ZEB-I-PRTSTATRA, from        active to      remember, 12/FAC:P1");
    err_format_message(buf, sizeof buf, CRM_STS_RECORDNOTDEL, 0x1Bu, 4u, 2u);
    EXPECT_STREQ(buf, "%CRM-W-RECORDNOTDEL, error deleting record class x01b for entry 4:2");
    err_format_message(buf, sizeof buf, ZEB_STS_FACNAMILL, "A-B", '-');
    EXPECT_STREQ(buf, "%ZEB-E-FACNAMILL, facility name A-B contains illegal character \"-\"");
    err_format_message(buf, sizeof buf, ZEB_STS_PARREQ, "P1");
    EXPECT_STREQ(buf, "%ZEB-E-PARREQ, missing parameter - supply required parameter\n \\P1\\");
    // no text to follow
    err_format_message(buf, sizeof buf, ZEB_STS_IMAGEIS, (const char *)nullptr);
    EXPECT_STREQ(buf, "%ZEB-I-IMAGEIS, using image '(null)'");
    // a message without arguments reads none, even with "%%" in it
    size_t len = err_format_message(buf, sizeof buf, ZEB_STS_OK);
    EXPECT_EQ(len, std::strlen(buf));
    EXPECT_STREQ(buf, "%ZEB-S-OK, normal successful completion");

    // sizes and "*" as other tables may use them
    static const err_msg_item_t items[] = {
        {"MIXED", "%*d|%-*.*s|%lu|%lld|%5.2f|%zu|%c|100%%", 10, ZEB_SEV_I},
    };
    // The ten arguments are two for "%*d", three for "%-*.*s" and one for each of the other five
    // conversions; "100%%" takes none. Width 4 and value 7 give "   7", and width 6 with precision
    // 3 cuts "abcdef" to "abc" and pads it on the right.
    ASSERT_EQ(err_register_messages(env_sbs_wbi, 1, 1, items), ZEB_STS_OK);
    err_format_message(buf, sizeof buf, ZEB_STS_MAKE(env_sbs_wbi, 1, ZEB_SEV_I), 4, 7, 6, 3, "abcdef",
                       123456789012UL, -5LL, 3.14159, (size_t)42, 'z');
    EXPECT_STREQ(buf, "%WBI-I-MIXED,    7|abc   |123456789012|-5| 3.14|42|z|100%");
    EXPECT_TRUE(zeb_sts_ok(err_register_messages(env_sbs_wbi, 1, 0, items)));

    // cut at the buffer, always terminated
    char small[12];
    // The result is the length written, 11 characters plus the terminator in 12 bytes. snprintf
    // would return the length of the uncut line instead.
    EXPECT_EQ(err_format_message(small, sizeof small, ZEB_STS_ZEBSTART, "NODE", "X"), 11u);
    EXPECT_STREQ(small, "%ZEB-S-ZEBS");
}

TEST_F(ErrTest, MissingArgumentsOfFallbackLines)
{
    // This drops the zeb table, so ZEB_STS_LOGFILENT uses its fallback line. The argument count of
    // that line is 0, so "ignored" is not read and each of the three %s prints the marker.
    ASSERT_EQ(err_first_call(), ZEB_STS_OK);
    char buf[256];
    err_format_message(buf, sizeof buf, ZEB_STS_LOGFILENT, "ignored");
    EXPECT_STREQ(buf, "%ZEB-I-LOGFILENT, <ATTN: Missing Argument> <ATTN: Missing Argument> "
                      "<ATTN: Missing Argument>");
    err_format_message(buf, sizeof buf, ZEB_STS_OK);
    EXPECT_STREQ(buf, "Bad status code 4849722 for err_get_message_textEx");
}

TEST_F(ErrTest, OperatorLogLine)
{
    testing::internal::CaptureStderr();
    // The status is fatal, but the line shows E, the severity from the table. "ZEB_X" and 3 fill
    // the %s and %d of the text.
    EXPECT_EQ(ERR_LOG(ZEB_STS_FATAL(ZEB_STS_TOOSMALL), "ZEB_X", 3), ZEB_STS_OK);
    std::string out = testing::internal::GetCapturedStderr();
    // "Sun Dec 13 14:41:34.123 2026 %ZEB-E-TOOSMALL, ..."
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out, testing::internal::RE("^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [0-9][0-9] "
                                   "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] [0-9]+ ")))
        << out;
    // The newline in the expected text also proves that nothing follows the message on its line.
    EXPECT_NE(out.find(" %ZEB-E-TOOSMALL, ZEB_X may not be less than 3\n"), std::string::npos) << out;
}

TEST_F(ErrTest, BadSettingsReachTheOperatorLog)
{
    struct {
        const char *value;
        const char *line;
    } rows[] = {
        {"abc", "%ZEB-E-BADENVVARIABLE, environment variable ZEB_ERRTEST_VALUE has bad value abc"},
        {"1", "%ZEB-E-TOOSMALL, ZEB_ERRTEST_VALUE may not be less than 5"},
        {"99", "%ZEB-E-TOOBIG, ZEB_ERRTEST_VALUE may not be greater than 10"},
    };
    for (auto &r : rows) {
        setenv("ZEB_ERRTEST_VALUE", r.value, 1);
        testing::internal::CaptureStderr();
        // All three rows return the default 7. Neither 1 nor 99 is moved to the nearer bound, 5 or
        // 10.
        EXPECT_EQ(env_atoi_getenv("ERRTEST_VALUE", 7, 5, 10), 7);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(r.line), std::string::npos) << out;
    }
    unsetenv("ZEB_ERRTEST_VALUE");
}

TEST(ErrV2, Translation)
{
    // older code -> current status (failures in their fatal form)
    struct {
        // Several older codes fold into one status: 0x000B803A, 0x000B805A and 0x000B996A all
        // become ZEB_STS_TXNOTACT, which goes back as 753698, that is 0x000B8022. The two
        // directions are therefore not inverses, and each has its own rows.
        uint32_t v2;
        zeb_status_t v3;
    } down[] = {
        {0x000B801Au, ZEB_STS_FATAL(ZEB_STS_CHANOTOPE)},
        {0x000B8032u, ZEB_STS_FATAL(ZEB_STS_NOCHANOPEN)},
        {0x000B81C3u, ZEB_STS_FATAL(ZEB_STS_NOCHANOPEN)},
        {0x000B803Au, ZEB_STS_FATAL(ZEB_STS_TXNOTACT)},
        {0x000B805Au, ZEB_STS_FATAL(ZEB_STS_TXNOTACT)},
        {0x000B996Au, ZEB_STS_FATAL(ZEB_STS_TXNOTACT)},
        {764906, ZEB_STS_FATAL(ZEB_STS_NOTRECOGNISED)},
        {765178, ZEB_STS_FATAL(ZEB_STS_NODISOLATED)},
        {755265, ZEB_STS_STARTTX},
        {0x000B8C81u, ZEB_STS_ZEBSTART},
        // not translatable: unchanged
        {1, 1},
        {0x000B8FFFu, (zeb_status_t)0x000B8FFF},
    };
    for (auto &r : down)
        EXPECT_EQ(hex(err_v2cc_to_v3status(r.v2)), hex(r.v3)) << r.v2;

    // current status -> older code, whatever the status's severity
    struct {
        // ZEB_STS_TXNOTACT stands here twice, plain and fatal, with the same older code, because
        // the severity takes no part in the look-up.
        zeb_status_t v3;
        uint32_t v2;
    } up[] = {
        {ZEB_STS_OK, 1},
        {ZEB_STS_ZEBSTART, 0x000B8C81u},
        {ZEB_STS_ZEBSTOP, 0x000B8C89u},
        {ZEB_STS_FACADDED, 0x000B8C91u},
        {ZEB_STS_TXNOTACT, 753698},
        {ZEB_STS_FATAL(ZEB_STS_TXNOTACT), 753698},
        {ZEB_STS_INVMSGLEN, 753834},
        {ZEB_STS_INSVIRMEM, 777698},
        {ZEB_STS_INVKSTYPE, 760314},
        // not translatable: unchanged
        {ZEB_STS_BUGCHECK, (uint32_t)ZEB_STS_BUGCHECK},
        {NCF_STS_S_NORMAL, (uint32_t)NCF_STS_S_NORMAL},
    };
    for (auto &r : up)
        EXPECT_EQ(hex((zeb_status_t)err_v3status_to_v2cc(r.v3)), hex((zeb_status_t)r.v2)) << hex(r.v3);

    // round trips of statuses that own their older code (ZEB_STS_OK does
    // not: 1 is the older success and stays 1)
    const zeb_status_t trips[] = {
        ZEB_STS_ZEBSTART, ZEB_STS_ZEBSTOP,   ZEB_STS_FACADDED,   ZEB_STS_CHANOTOPE,
        ZEB_STS_NOCHANOPEN, ZEB_STS_INVCHANNEL, ZEB_STS_ABORT,  ZEB_STS_COMMIT,     ZEB_STS_PROTOCOL,
        ZEB_STS_ALRINPRGS, ZEB_STS_UNKNOFAC, ZEB_STS_SHUTDOWN,  ZEB_STS_INSVIRMEM,  ZEB_STS_STATXREC,
    };
    for (zeb_status_t s : trips) {
        // A failure comes back in its fatal form, so comparing whole values could fail on the
        // severity alone; zeb_sts_same is used instead.
        zeb_status_t back = err_v2cc_to_v3status(err_v3status_to_v2cc(s));
        EXPECT_TRUE(zeb_sts_same(back, s)) << hex(s) << " came back as " << hex(back);
    }
}

TEST_F(ErrTest, PublicEnumerationsAreRegistered)
{
    // The fixture's two start-up calls are the only preparation, so the types must be known by
    // then. Checking the last enumerator also notices a name lost or added before it in an
    // enumeration that counts up.
    struct {
        int32_t dtype;
        const char *name;
        const char *last;
        int32_t value;
    } rows[] = {
        {3121, "zeb_keyseg_type_t", "zeb_keyseg_foreign_tm_id", 5},
        {3122, "zeb_msg_type_t", "zeb_mt_prepared", 17},
        {3123, "zeb_partition_state_t", "zeb_partition_state_endlist", 9},
        {3124, "zeb_partition_failover_policy_t", "zeb_partition_fail_endlist", 3},
        {3125, "zeb_verb_t", "zeb_verb_set", 0},
        {3126, "zeb_managed_object_t", "zeb_transaction_object", 2},
        {3127, "zeb_tx_jnl_state_t", "zeb_tx_jnl_endlist", 12},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ddc_find_dtype_name(r.dtype), r.name);
        EXPECT_EQ(ddc_dtype_size(r.dtype), 4u);
        const char *d = ddc_dtype_descriptor(r.dtype);
        // Fatal, so that a missing descriptor is not passed on to ddc_enum_value.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(ddc_enum_value(d, r.last, 64), r.value);
    }
}

} // namespace
