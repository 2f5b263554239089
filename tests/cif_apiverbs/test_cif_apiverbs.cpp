// The argument building of the API verbs, without a node: the bytes and
// format of a message from its typed fields, the event lists of
// ZEB_OPEN_CHANNEL, the key segments of KEY1..KEY9, the XA join identifier,
// and CALL's completion of a routine word.  Bad values must be refused with
// their message and must never produce bytes.
#include "tests/cif_out/cif_out_fixture.h"

#include "cif/cif_apichan.h"
#include "cif/cif_apiverbs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the functions that turn the words of an API verb into binary arguments: message bytes
// with their format string, event lists, key segments, XA identifiers and completed routine names.
// Most tests walk a table of rows, call one function per row and name the row when an expectation
// fails. The builders return a status and fill output variables, so both are compared. Where the
// text of a refusal matters, take() is called once beforehand with its result dropped, and again
// after the call, so that the joined lines belong to that row alone.
class CifApiVerbs : public CifOutServer {
protected:
    // Puts no separator between the lines, so one find() searches everything that was said for a
    // row.
    static std::string joined(const std::vector<std::string> &lines)
    {
        std::string out;
        for (const std::string &l : lines)
            out += l;
        return out;
    }
};

// An empty length means that none was given, which is not the same as a length of zero. Without
// one the builder takes the text and its NUL: "abc" becomes 4 bytes and "%4C".
cifapi_field_t str(const std::string &text, const std::string &length = "")
{
    return cifapi_field_t{text, cif_string_type, length};
}
// The number stays text here, so syntax and range errors arise in the function under test and not
// in this helper.
cifapi_field_t uns(const std::string &text, const std::string &length = "")
{
    return cifapi_field_t{text, cif_unsigned_type, length};
}
// Differs from uns() only in the type, which decides the accepted range and the format: "-1" in
// one byte gives 0xFF and "%SB" here, while uns() with a negative number is refused.
cifapi_field_t sgn(const std::string &text, const std::string &length = "")
{
    return cifapi_field_t{text, cif_signed_type, length};
}

TEST_F(CifApiVerbs, MessagesAreBuiltFromTextAndNumbers)
{
    struct row_t {
        const char *what;
        std::vector<cifapi_field_t> fields;
        std::vector<uint8_t> bytes;
        const char *format;
    };
    // Numbers are laid out with the low byte first: "5" in 2 bytes is 5, 0. The last letter of the
    // format follows the width, with B, W, L and Q for 1, 2, 4 and 8 bytes, and a string carries
    // its byte count before the C. An explicit string length is exact: a longer text is cut
    // without a NUL, a shorter one is filled with zeros.
    const std::vector<row_t> rows = {
        {"string and 2-byte unsigned", {str("abc"), uns("5", "2")}, {0x61, 0x62, 0x63, 0, 5, 0}, "%4C%UW"},
        {"default number is 4 bytes", {uns("0x01020304")}, {4, 3, 2, 1}, "%UL"},
        {"signed byte", {sgn("-1", "1")}, {0xFF}, "%SB"},
        {"signed word, hexadecimal", {sgn("0x7FFF", "2")}, {0xFF, 0x7F}, "%SW"},
        {"unsigned quadword", {uns("18446744073709551615", "8")}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "%UQ"},
        {"signed quadword", {sgn("-2", "8")}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "%SQ"},
        {"string cut to its field, no NUL", {str("abcdef", "3")}, {'a', 'b', 'c'}, "%3C"},
        {"string padded with zeros", {str("ab", "5")}, {'a', 'b', 0, 0, 0}, "%5C"},
        {"empty string is its NUL", {str("")}, {0}, "%1C"},
    };
    for (const row_t &r : rows) {
        // Fresh outputs for each row keep bytes or format text of an earlier row from making this
        // one pass.
        std::vector<uint8_t> msg;
        std::string format;
        EXPECT_EQ(cifapi_build_message(r.fields, &msg, &format), ZEB_STS_OK) << r.what;
        EXPECT_EQ(msg, r.bytes) << r.what;
        EXPECT_EQ(format, r.format) << r.what;
    }
}

TEST_F(CifApiVerbs, MessageSizeIsBoundedAt64000Bytes)
{
    std::vector<uint8_t> msg;
    std::string format;
    // Exactly the limit, across two fields.
    EXPECT_EQ(cifapi_build_message({str("x", "63996"), uns("7")}, &msg, &format), ZEB_STS_OK);
    // 63996 bytes of string plus the default 4 bytes of the number make exactly 64000.
    EXPECT_EQ(msg.size(), 64000u);
    EXPECT_EQ(msg[0], 'x');
    // The number starts right behind the padded string, without alignment, and its low byte comes
    // first.
    EXPECT_EQ(msg[63996], 7);
    EXPECT_EQ(format, "%63996C%UL");
    take();
    // One byte more, and a wild length that would wrap a 32-bit total.
    for (const auto &fields : {std::vector<cifapi_field_t>{str("x", "63997"), uns("7")},
                               std::vector<cifapi_field_t>{str("x", "4294967295"), str("y", "4294967295")},
                               std::vector<cifapi_field_t>{str("x", "64001")}}) {
        // The first list comes to 63997 + 4 = 64001 bytes, one too many only when both fields are
        // added up. The last exceeds the limit with a single field.
        EXPECT_EQ(cifapi_build_message(fields, &msg, &format), ZEB_STS_MSGTOOBIG);
        EXPECT_NE(joined(take()).find("exceeds the maximum of 64000"), std::string::npos);
    }
}

TEST_F(CifApiVerbs, BadFieldsAreRefusedWithTheirMessage)
{
    struct row_t {
        const char *what;
        cifapi_field_t field;
        const char *message;
    };
    // The range rows sit one step outside the type: 256 is one above the largest unsigned byte,
    // and -129 is one below the smallest signed byte. The length is itself parsed as a number, so
    // "ten" and "99999999999" are refused as bad numbers, not as a message that is too big.
    const std::vector<row_t> rows = {
        {"3-byte number", uns("1", "3"), "must be 1, 2, 4 or 8 bytes"},
        {"16-byte signed", sgn("1", "16"), "must be 1, 2, 4 or 8 bytes"},
        {"byte out of range", uns("256", "1"), "may not be greater than"},
        {"negative unsigned", uns("-1", "2"), "may not be"},
        {"signed byte too small", sgn("-129", "1"), "may not be less than"},
        {"not a number", uns("x12"), "illegal syntax"},
        {"length zero", str("a", "0"), "may not be less than"},
        {"length not a number", str("a", "ten"), "illegal syntax"},
        {"length beyond 32 bits", str("a", "99999999999"), "may not be greater than"},
    };
    for (const row_t &r : rows) {
        std::vector<uint8_t> msg;
        std::string format;
        take();
        // Only failure is asked for here, as the rows are told apart by their message and not by a
        // status code.
        EXPECT_TRUE(zeb_sts_failed(cifapi_build_message({r.field}, &msg, &format))) << r.what;
        const std::string said = joined(take());
        EXPECT_NE(said.find(r.message), std::string::npos) << r.what << ": " << said;
        // The failure must also show in the fixture's status, not just in the return value.
        EXPECT_TRUE(zeb_sts_failed(status)) << r.what;
    }
}

TEST_F(CifApiVerbs, FieldTypeIsTheKeywordsSecondLetter)
{
    EXPECT_EQ(cifapi_field_type("SIGNED"), (uint32_t)cif_signed_type);
    EXPECT_EQ(cifapi_field_type("si"), (uint32_t)cif_signed_type);
    EXPECT_EQ(cifapi_field_type("UNSIGNED"), (uint32_t)cif_unsigned_type);
    // A lone "U" has no second letter to tell it from other words, so it falls to the string type,
    // as STRING does with its T.
    EXPECT_EQ(cifapi_field_type("U"), (uint32_t)cif_string_type);
    EXPECT_EQ(cifapi_field_type("STRING"), (uint32_t)cif_string_type);
}

TEST_F(CifApiVerbs, EventListsOfOpenChannel)
{
    struct row_t {
        std::vector<std::string> values;
        std::vector<uint8_t> list;
    };
    // Each list ends with 255. In the bytes, 252 stands for USER, 253 for ZEB and 254 for TO, so
    // USER 1 TO 5 ZEB 100 becomes 252, 1, 254, 5, 253, 100, 255. A keyword without numbers gets
    // its full range, 0 to 250 or 96 to 113, and no words at all give both ranges. Numbers without
    // a keyword are stored bare.
    const std::vector<row_t> rows = {
        {{}, {252, 0, 254, 250, 253, 96, 254, 113, 255}},
        {{"7"}, {7, 255}},
        {{"zeb"}, {253, 96, 254, 113, 255}},
        {{"USER"}, {252, 0, 254, 250, 255}},
        {{"USER", "1", "TO", "5", "ZEB", "100"}, {252, 1, 254, 5, 253, 100, 255}},
        {{"250", "0"}, {250, 0, 255}},
    };
    for (const row_t &r : rows) {
        std::vector<uint8_t> list;
        EXPECT_EQ(cifapi_build_event_list(r.values, &list), ZEB_STS_OK);
        EXPECT_EQ(list, r.list);
    }
    // Shared by the three bad words: USER before them is valid, so a list begun for it must not be
    // left behind. 251 is one above the last user event.
    std::vector<uint8_t> list;
    for (const char *bad : {"251", "-1", "ALL"}) {
        EXPECT_TRUE(zeb_sts_failed(cifapi_build_event_list({"USER", bad}, &list))) << bad;
        EXPECT_TRUE(list.empty()) << bad;
    }
}

TEST_F(CifApiVerbs, KeySegmentsFromKeywordValuePairs)
{
    zeb_keyseg_t seg{};
    // The defaults: unsigned, 4 bytes at offset 0, 0 .. 4294967295.
    ASSERT_EQ(cifapi_key_segment("KEY1", {}, 0, &seg), ZEB_STS_OK);
    EXPECT_EQ(seg.type, (uint32_t)zeb_keyseg_unsigned);
    EXPECT_EQ(seg.length, 4u);
    EXPECT_EQ(seg.offset, 0u);
    // Both start with values other than the expected ones, so a bound that was not filled in as
    // expected is noticed.
    uint32_t lo = 1, hi = 0;
    std::memcpy(&lo, seg.low, 4);
    std::memcpy(&hi, seg.high, 4);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0xFFFFFFFFu);
    // The high bound lies directly behind the low one, one segment length further on. The string
    // case below relies on this when it compares both bounds at once.
    EXPECT_EQ(static_cast<const uint8_t *>(seg.high), static_cast<const uint8_t *>(seg.low) + 4);
    cifapi_free_key_segments(&seg, 1);

    // Keywords may be abbreviated and in lower case: "le", "off", "lo" and "hi" are enough to tell
    // them apart.
    ASSERT_EQ(cifapi_key_segment("KEY2", {"type", "signed", "le", "2", "off", "6", "lo", "-5", "hi", "300"}, 0, &seg),
              ZEB_STS_OK);
    EXPECT_EQ(seg.type, (uint32_t)zeb_keyseg_signed);
    EXPECT_EQ(seg.length, 2u);
    EXPECT_EQ(seg.offset, 6u);
    int16_t slo = 0, shi = 0;
    std::memcpy(&slo, seg.low, 2);
    std::memcpy(&shi, seg.high, 2);
    EXPECT_EQ(slo, -5);
    EXPECT_EQ(shi, 300);
    cifapi_free_key_segments(&seg, 1);

    // A string key: at most length characters of each bound, zero-filled.
    ASSERT_EQ(cifapi_key_segment("KEY1", {"TYPE", "STRING", "LENGTH", "3", "LOW", "A", "HIGH", "ZZZZ"}, 0, &seg),
              ZEB_STS_OK);
    // "A" is filled up to 3 bytes and "ZZZZ" is cut to 3, so both bounds together are 6 bytes.
    EXPECT_EQ(std::memcmp(seg.low, "A\0\0ZZZ", 6), 0);
    cifapi_free_key_segments(&seg, 1);

    // A journal stream's partition: offset 2.
    ASSERT_EQ(cifapi_key_segment("KEY1", {}, 1, &seg), ZEB_STS_OK);
    EXPECT_EQ(seg.offset, 2u);
    cifapi_free_key_segments(&seg, 1);
}

TEST_F(CifApiVerbs, BadKeySegmentsAreRefused)
{
    struct row_t {
        const char *what;
        std::vector<std::string> values;
        int jstream;
        zeb_status_t sts; // 0: any failure
        const char *message;
    };
    // The first row fails because the default high bound, 4294967295, does not fit a signed 4-byte
    // key, whose largest value is 2147483647. "L" could begin LENGTH or LOW, and "S" could be
    // SIGNED or STRING, so each is refused as ambiguous instead of being resolved by order.
    const std::vector<row_t> rows = {
        {"signed 4 without a high bound", {"TYPE", "SIGNED"}, 0, 0, "may not be greater than"},
        {"bound keyword without value", {"TYPE", "SIGNED", "HIGH_BOUND"}, 0, ZEB_STS_NOKEYBOUND, "bound value is missing for KEY1"},
        {"L alone", {"L", "4"}, 0, ZEB_STS_BADKEYWORDL, "keyword string \"L\" ambiguous"},
        {"unknown keyword", {"WIDTH", "4"}, 0, ZEB_STS_BADKEYWORD, "keyword \"WIDTH\" unrecognised"},
        {"S alone", {"TYPE", "S"}, 0, ZEB_STS_BADKEYLEN, "string \"S\" of KEY1 ambiguous"},
        {"bad type", {"TYPE", "FLOAT"}, 0, ZEB_STS_BADKEYTYPE, "\"FLOAT\" of KEY1 invalid"},
        {"type without value", {"TYPE"}, 0, ZEB_STS_KEYTYPEVAL, "type value for KEY1 missing"},
        {"length without value", {"LENGTH"}, 0, ZEB_STS_NOLENVAL, "clause Length of KEY1"},
        {"offset in a journal stream", {"OFFSET", "4"}, 1, ZEB_STS_OFFSETNOTREQD, "OFFSET should not be used"},
        {"integer of 3 bytes", {"LENGTH", "3"}, 0, ZEB_STS_BADINTLEN, "length 3 are not supported"},
        {"length beyond a message", {"TYPE", "STRING", "LENGTH", "64001"}, 0, 0, "may not be greater than"},
    };
    for (const row_t &r : rows) {
        take();
        zeb_keyseg_t seg{};
        zeb_status_t sts = cifapi_key_segment("KEY1", r.values, r.jstream, &seg);
        EXPECT_TRUE(zeb_sts_failed(sts)) << r.what;
        if (r.sts != 0) {
            EXPECT_EQ(sts, r.sts) << r.what;
        }
        // A refused segment holds no bounds, which is why this loop has no call to
        // cifapi_free_key_segments.
        EXPECT_EQ(seg.low, nullptr) << r.what;
        const std::string said = joined(take());
        EXPECT_NE(said.find(r.message), std::string::npos) << r.what << ": " << said;
    }
    // With its high bound the signed 4-byte segment is fine.
    zeb_keyseg_t seg{};
    EXPECT_EQ(cifapi_key_segment("KEY1", {"TYPE", "SIGNED", "HIGH", "100"}, 0, &seg), ZEB_STS_OK);
    cifapi_free_key_segments(&seg, 1);
}

TEST_F(CifApiVerbs, XaJoinIdentifierLengths)
{
    struct row_t {
        size_t chars;
        zeb_status_t sts;
        uint32_t gtrid, bqual;
    };
    // The NUL counts as part of the identifier, so n characters need n + 1 bytes. The first 64 go
    // to the gtrid and the rest to the bqual: 64 characters are 65 bytes, split 64 and 1. 127
    // characters fill both parts, and 128 would need 129 bytes.
    for (const row_t &r : {row_t{0, ZEB_STS_OK, 1, 0}, row_t{63, ZEB_STS_OK, 64, 0}, row_t{64, ZEB_STS_OK, 64, 1},
                           row_t{127, ZEB_STS_OK, 64, 64}, row_t{128, ZEB_STS_INVJOINTXID, 0, 0}}) {
        zeb_xid_t xid{};
        const std::string text(r.chars, 'j');
        EXPECT_EQ(cifapi_xa_join_xid(text.c_str(), &xid), r.sts) << r.chars;
        // For the refused row this also proves that both lengths keep the zero they started with.
        EXPECT_EQ(xid.gtrid_length, r.gtrid) << r.chars;
        EXPECT_EQ(xid.bqual_length, r.bqual) << r.chars;
        if (r.sts == ZEB_STS_OK) {
            EXPECT_EQ(xid.formatID, 669);
            // One byte more than the text is compared, so the closing NUL must be there too.
            EXPECT_EQ(std::memcmp(xid.data, text.c_str(), r.chars + 1), 0);
        }
    }
}

TEST_F(CifApiVerbs, CallCompletesRoutineWords)
{
    struct row_t {
        const char *word;
        uint32_t count;
        const char *name;
    };
    // The result is the number of routines that match. Case does not matter and the ZEB_ prefix
    // may be left out. "set" and "ZEB_RE" each fit four routines, and "frobnicate" fits none.
    for (const row_t &r : {row_t{"accept", 1, "ZEB_ACCEPT_TX"}, row_t{"ZEB_START_TX", 1, "ZEB_START_TX"},
                           row_t{"SEND_TO", 1, "ZEB_SEND_TO_SERVER"}, row_t{"zeb_open", 1, "ZEB_OPEN_CHANNEL"},
                           row_t{"set", 4, nullptr}, row_t{"ZEB_RE", 4, nullptr}, row_t{"frobnicate", 0, nullptr}}) {
        const char *name = nullptr;
        EXPECT_EQ(cifapi_complete_routine(r.word, &name), r.count) << r.word;
        // A name is compared only when exactly one routine matches; for the other rows its content
        // is left open.
        if (r.name != nullptr) {
            EXPECT_STREQ(name, r.name) << r.word;
        }
    }
}

TEST_F(CifApiVerbs, XaReturnCodeNames)
{
    EXPECT_STREQ(cifapi_xa_code_name(0), "XA_OK");
    EXPECT_STREQ(cifapi_xa_code_name(107), "XA_RBTRANSIENT");
    EXPECT_STREQ(cifapi_xa_code_name(-9), "XAER_OUTSIDE");
    // A code without a name gives a string and not a null pointer, for negative and positive codes
    // alike.
    EXPECT_STREQ(cifapi_xa_code_name(-1), "UNKNOWN");
    EXPECT_STREQ(cifapi_xa_code_name(1), "UNKNOWN");
}

} // namespace
