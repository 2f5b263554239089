// The command server's channel table and held calls, and the display of a
// received message, run in a process that acts as a command server with
// its output collected.
#include "tests/cif_out/cif_out_fixture.h"

#include "cif/cif_apichan.h"
#include "knl/knl_proc.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// One field line as the output layer delivers it: the tab before a note
// expanded to the next multiple of 8.
std::string field(const std::string &label, const std::string &value, const std::string &note = "")
{
    // The label is padded to 14 columns after one leading space, so a value starts at column 16
    // unless the label is longer. A longer label is kept whole and pushes the value right.
    char text[512];
    std::snprintf(text, sizeof text, " %-14s %s", label.c_str(), value.c_str());
    std::string line = text;
    if (!note.empty()) {
        // This yields 1 to 8 spaces, never 0, because a tab on a multiple of 8 moves on a full
        // stop. With the value "200" the line is 19 characters, so 5 spaces bring the note to
        // column 24.
        line += std::string(8 - line.size() % 8, ' ');
        line += "(" + note + ")";
    }
    return line + "\n";
}

// Builds one row of a hex dump as the display prints it: offset, 16 byte columns, then the text.
// The caller gives the text with its dots already in place, so the expectation does not repeat the
// display's own rule for unprintable bytes.
std::string bytes_line(const std::string &offset, const std::vector<int> &bytes, const std::string &text)
{
    std::string line = "   " + offset + " ";
    char hex[8];
    for (size_t i = 0; i < 16; i++) {
        if (i < bytes.size()) {
            std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
            line += hex;
        } else {
            // A missing byte takes the same three characters as a present one, which keeps the
            // text column in place on a short last row.
            line += "   ";
        }
    }
    // The text is padded to 16 characters and must not be longer, since the subtraction is
    // unsigned and would wrap.
    return line + "  " + text + std::string(16 - text.size(), ' ') + "\n";
}

const std::string bytes_heading = "   offset  bytes                                           text\n";
const std::string value_heading = "   offset  value\n";

// Makes the descriptor of a message with fixed user handle and tid, so that tx_head can expect
// constant text. The length is stored as given and not taken from any data, so a case must keep it
// in step with its bytes.
zeb_msgsb_t sb_of(uint32_t type, uint32_t len, uint32_t evtnum = 0)
{
    zeb_msgsb_t sb;
    std::memset(&sb, 0, sizeof sb);
    sb.msgtype = type;
    sb.usrhdl = 0x2a;
    sb.msglen = len;
    // The seven words become 10 to 16, which the display prints in hex as a to f and then 10. This
    // shows that the words are neither decimal nor zero-padded.
    for (uint32_t i = 0; i < 7; i++)
        sb.tid.w[i] = i + 10;
    sb.evtnum = evtnum;
    return sb;
}

// The lines every displayed message begins with. Type and length are passed as text because a type
// without a name is shown by its number, as in the case of type 18.
Lines head(const char *type, const char *len)
{
    return {field("channel name:", "CHAN"), field("msgsb", ""), field("  msgtype:", type), field("  msglen:", len)};
}

// The head of a message of a transaction: with the user handle and tid.
Lines tx_head(const char *type, const char *len)
{
    Lines l = head(type, len);
    l.push_back(field("  usrhdl:", "0x2a"));
    l.push_back(field("  tid:", "a,b,c,d,e,f,10"));
    return l;
}

// Takes the first list by value, so it can be extended and returned without changing the caller's
// list.
Lines cat(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Consecutive byte values from the given first one, wrapping at 256; seq(6, 0xA0) gives A0 to A5.
Bytes seq(size_t n, uint8_t first = 1)
{
    Bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

// Lays the words out in the byte order of the machine running the test, as a sender on the same
// machine would. The expected 64-bit values and the cases written byte by byte assume
// little-endian.
Bytes words(std::initializer_list<uint32_t> w)
{
    Bytes v(w.size() * 4);
    size_t i = 0;
    for (uint32_t x : w) {
        std::memcpy(v.data() + i, &x, 4);
        i += 4;
    }
    return v;
}

// No terminating NUL is added; a case whose message needs one appends it itself.
Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One message and the exact lines its display must give. The field type matters as much as the
// message type: the same bytes are shown as a dump, a signed value or an unsigned value depending
// on it.
struct DispCase {
    const char *what;
    uint32_t field_type;
    zeb_msgsb_t sb;
    Bytes data;
    Lines expected;
};

std::vector<DispCase> disp_cases()
{
    std::vector<DispCase> c;
    c.push_back({"msg1 abc, unspecified: bytes and text", cif_unspecified_type, sb_of(zeb_mt_msg1, 3),
                 text_bytes("abc"),
                 cat(tx_head("zeb_mt_msg1", "3"),
                     {field("message", ""), bytes_heading, bytes_line("000000", {0x61, 0x62, 0x63}, "abc")})});
    {
        // One unprintable byte is put in each row: index 1 in the first, and index 17 in the
        // second, where it is the second byte at offset hex 10. One is a control character and the
        // other lies above ASCII.
        Bytes d = text_bytes("0123456789abcdefXY");
        d[1] = 0x07;
        d[17] = 0xC3;
        c.push_back({"two lines, unprintable bytes as dots", cif_string_type, sb_of(zeb_mt_reply, 18), d,
                     cat(tx_head("zeb_mt_reply", "18"),
                         {field("message", ""), bytes_heading,
                          bytes_line("000000",
                                     {0x30, 0x07, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63,
                                      0x64, 0x65, 0x66},
                                     "0.23456789abcdef"),
                          bytes_line("000010", {0x58, 0xC3}, "X.")})});
    }
    // The value is above the signed 32-bit range, so a display that read it as signed would print
    // -294967296 and fail.
    c.push_back({"4 bytes unsigned: one value", cif_unsigned_type, sb_of(zeb_mt_msgn, 4), words({4000000000u}),
                 cat(tx_head("zeb_mt_msgn", "4"), {field("message", ""), value_heading, "   000000  4000000000\n"})});
    c.push_back({"4 bytes signed", cif_signed_type, sb_of(zeb_mt_msgn, 4), words({0xFFFFFFFEu}),
                 cat(tx_head("zeb_mt_msgn", "4"), {field("message", ""), value_heading, "   000000  -2\n"})});
    {
        // Rows cover 16 bytes. The full first row is expected with an empty value, and only the
        // remaining 4 bytes at offset hex 10 are read as a number, 77.
        Bytes d = seq(16);
        Bytes tail = words({77});
        d.insert(d.end(), tail.begin(), tail.end());
        c.push_back({"20 bytes unsigned: the value of the last 4", cif_unsigned_type, sb_of(zeb_mt_msg1, 20), d,
                     cat(tx_head("zeb_mt_msg1", "20"),
                         {field("message", ""), value_heading, "   000000  \n", "   000010  77\n"})});
    }
    {
        Bytes d(8, 0xFF);
        c.push_back({"8 bytes signed: one 64-bit value", cif_signed_type, sb_of(zeb_mt_msg1, 8), d,
                     cat(tx_head("zeb_mt_msg1", "8"), {field("message", ""), value_heading, "   000000  -1\n"})});
    }
    // Closed and opened messages carry no user handle or tid in the display, hence head and not
    // tx_head; an accepted message does show them.
    c.push_back({"closed: status lowered, reason", cif_unspecified_type, sb_of(zeb_mt_closed, 8),
                 words({(uint32_t)ZEB_STS_OK, 7}),
                 cat(head("zeb_mt_closed", "8"), {field("message", ""), field("  status:", "normal successful completion"),
                                                  field("  reason:", "0x00000007")})});
    c.push_back({"accepted: an upper-case second letter keeps the first", cif_unspecified_type,
                 sb_of(zeb_mt_accepted, 8), words({(uint32_t)ZEB_STS_ZEBRCHSTART, 0xABCDEF}),
                 cat(tx_head("zeb_mt_accepted", "8"),
                     {field("message", ""), field("  status:", "ZEB remote command handler started"),
                      field("  reason:", "0x00abcdef")})});
    // Only the status word is present. The reason must come out as 0 and not as whatever lies
    // behind the 4 bytes.
    c.push_back({"opened, 4 bytes: the reason reads as 0", cif_unspecified_type, sb_of(zeb_mt_opened, 4),
                 words({(uint32_t)ZEB_STS_OK}),
                 cat(head("zeb_mt_opened", "4"), {field("message", ""), field("  status:", "normal successful completion"),
                                                  field("  reason:", "0x00000000")})});
    c.push_back({"zeb event 200: unrecognised, dumped", cif_unspecified_type, sb_of(zeb_mt_zeb_event, 2, 200),
                 text_bytes("hi"),
                 cat(head("zeb_mt_zeb_event", "2"),
                     {field("  evtnum:", "200", "Unrecognised zeb event number"), field("message", ""), bytes_heading,
                      bytes_line("000000", {0x68, 0x69}, "hi")})});
    {
        // The body is two NUL-terminated strings in a row, 4 + 1 + 6 + 1 = 12 bytes, which is the
        // length expected in the head.
        Bytes d = text_bytes("FAC1");
        d.push_back(0);
        Bytes l = text_bytes("LINK_B");
        d.insert(d.end(), l.begin(), l.end());
        d.push_back(0);
        c.push_back({"facility ready: facility and link", cif_unspecified_type,
                     sb_of(zeb_mt_zeb_event, (uint32_t)d.size(), 96), d,
                     cat(head("zeb_mt_zeb_event", "12"),
                         {field("  evtnum:", "96", "ZEB_EVTNUM_FACREADY"), field("message", ""),
                          field("  facility: ", "FAC1"), field("      link: ", "LINK_B")})});
    }
    {
        // The body is split into two equal halves, the low bound and then the high bound. Each
        // 8-byte half is one little-endian number, so its second word, 0x22222222, is printed
        // before 0x11111111.
        Bytes d = words({0x11111111, 0x22222222, 0x33333333, 0x44444444});
        c.push_back({"key range of 16 bytes, unsigned: high word first", cif_unsigned_type,
                     sb_of(zeb_mt_zeb_event, 16, 102), d,
                     cat(head("zeb_mt_zeb_event", "16"),
                         {field("  evtnum:", "102", "ZEB_EVTNUM_KEYRANGEGAIN"), field("message", ""),
                          field("  ks_lo_bound:", "0x2222222211111111"), field("  ks_hi_bound:", "0x4444444433333333")})});
        // With the signed type an 8-byte half is shown byte by byte, four characters each with the
        // sign included: 0xFF is -001, 0x80 is -128 and 0x7F is 0127. A space follows each byte,
        // the last one too.
        Bytes s8 = {0x01, 0xFF, 0x80, 0x7F, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0xFE};
        c.push_back({"key range of 16 bytes, signed: each byte", cif_signed_type, sb_of(zeb_mt_zeb_event, 16, 103), s8,
                     cat(head("zeb_mt_zeb_event", "16"),
                         {field("  evtnum:", "103", "ZEB_EVTNUM_KEYRANGELOSS"), field("message", ""),
                          field("  ks_lo_bound:", "0001 -001 -128 0127 0000 0000 0000 0000 "),
                          field("  ks_hi_bound:", "0002 0000 0000 0000 0000 0000 0000 -002 ")})});
    }
    {
        Bytes d = text_bytes(std::string(25, 'L') + std::string(25, 'H'));
        c.push_back({"key range of 50 bytes, string: 20 shown, 5 unlisted", cif_string_type,
                     sb_of(zeb_mt_zeb_event, 50, 102), d,
                     cat(head("zeb_mt_zeb_event", "50"),
                         {field("  evtnum:", "102", "ZEB_EVTNUM_KEYRANGEGAIN"), field("message", ""),
                          field("  ks_lo_bound:", std::string(20, 'L') + " [5 bytes unlisted]"),
                          field("  ks_hi_bound:", std::string(20, 'H') + " [5 bytes unlisted]")})});
        // A half of 3 bytes fits no integer size, so its bytes are printed in memory order without
        // a 0x prefix.
        Bytes h = seq(6, 0xA0);
        c.push_back({"key range of 6 bytes, unsigned: each byte in hex", cif_unsigned_type,
                     sb_of(zeb_mt_zeb_event, 6, 102), h,
                     cat(head("zeb_mt_zeb_event", "6"),
                         {field("  evtnum:", "102", "ZEB_EVTNUM_KEYRANGEGAIN"), field("message", ""),
                          field("  ks_lo_bound:", "a0a1a2"), field("  ks_hi_bound:", "a3a4a5")})});
        // The same four bytes serve this case and the next: FE FF is -2 when signed and 0xfffe
        // when unsigned, so only the field type makes the difference.
        Bytes two = {0xFE, 0xFF, 0x05, 0x00};
        c.push_back({"key range of 2-byte halves: signed values", cif_signed_type, sb_of(zeb_mt_zeb_event, 4, 103), two,
                     cat(head("zeb_mt_zeb_event", "4"),
                         {field("  evtnum:", "103", "ZEB_EVTNUM_KEYRANGELOSS"), field("message", ""),
                          field("  ks_lo_bound:", "-2"), field("  ks_hi_bound:", "5")})});
        c.push_back({"key range of 2-byte halves: unsigned in 4 digits", cif_unsigned_type,
                     sb_of(zeb_mt_zeb_event, 4, 103), two,
                     cat(head("zeb_mt_zeb_event", "4"),
                         {field("  evtnum:", "103", "ZEB_EVTNUM_KEYRANGELOSS"), field("message", ""),
                          field("  ks_lo_bound:", "0xfffe"), field("  ks_hi_bound:", "0x0005")})});
    }
    c.push_back({"user event: its number, then a dump", cif_unspecified_type, sb_of(zeb_mt_user_event, 1, 42),
                 text_bytes("!"),
                 cat(head("zeb_mt_user_event", "1"),
                     {field("  evtnum:", "42"), field("message", ""), bytes_heading, bytes_line("000000", {0x21}, "!")})});
    // With no data even the "message" line is left out. The three length 0 cases differ in which
    // head line comes last.
    c.push_back({"length 0 ends after the tid", cif_unspecified_type, sb_of(zeb_mt_msg1, 0), {},
                 tx_head("zeb_mt_msg1", "0")});
    c.push_back({"length 0 of an event ends after evtnum", cif_unspecified_type, sb_of(zeb_mt_zeb_event, 0, 97), {},
                 cat(head("zeb_mt_zeb_event", "0"), {field("  evtnum:", "97", "ZEB_EVTNUM_FACDEAD")})});
    c.push_back({"length 0 of an opened message ends after msglen", cif_unspecified_type, sb_of(zeb_mt_opened, 0), {},
                 head("zeb_mt_opened", "0")});
    // 18 is the first number past the named types. The five bytes are really supplied, yet nothing
    // of them may appear.
    c.push_back({"type 18 and up: its number and length only", cif_unspecified_type, sb_of(18, 5), text_bytes("hello"),
                 head("18", "5")});
    // The zero byte in the middle must show as a dot and not end the dump, so the length decides
    // and not a terminator.
    c.push_back({"a request-information answer is dumped", cif_unspecified_type, sb_of(zeb_mt_request_info, 3),
                 Bytes{0x61, 0x00, 0x62},
                 cat(head("zeb_mt_request_info", "3"),
                     {field("message", ""), bytes_heading, bytes_line("000000", {0x61, 0x00, 0x62}, "a.b")})});
    return c;
}

// Joins the output-collecting fixture with the table, so each case runs as a test of its own.
class CifApiDisplay : public CifOutServer, public ::testing::WithParamInterface<DispCase> {};

TEST_P(CifApiDisplay, ShowsTheMessageByTypeAndFieldType)
{
    const DispCase &c = GetParam();
    // An empty body is passed as a null pointer, so the length 0 cases also check that the data
    // pointer is not needed then.
    cifapi_print_message("CHAN", c.field_type, c.data.empty() ? nullptr : c.data.data(), &c.sb);
    // The whole list is compared, so an extra or missing line fails as well as a wrong one.
    EXPECT_EQ(take(), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, CifApiDisplay, ::testing::ValuesIn(disp_cases()));

TEST_F(CifOutServer, FieldLineKeepsLongLabelsAndPutsTheNoteAfterATab)
{
    // The first argument is the note, and both null and an empty string mean that there is none.
    // The last call has a label of 20 characters, which is wider than the column and must still be
    // followed by one space.
    cifapi_print_field(nullptr, "tid:", "1,2");
    cifapi_print_field("", "error text", "Normal");
    cifapi_print_field("4711", "client", "MY_CHANNEL");
    cifapi_print_field(nullptr, "a label of twenty ch", "v");
    EXPECT_EQ(take(), (Lines{" tid:           1,2\n", " error text     Normal\n",
                             " client         MY_CHANNEL      (4711)\n", " a label of twenty ch v\n"}));
}

TEST(CifApiPrintable, FirstTwentyBytesThenTheCountOfTheRest)
{
    char out[128];
    const std::string s20 = "abcdefghij0123456789";
    EXPECT_STREQ(cifapi_printable("a\tb", 3, out, sizeof out), "a.b");
    // Exactly 20 bytes is the boundary: all are shown and no count follows. The 25-byte string
    // below goes over it by 5.
    EXPECT_STREQ(cifapi_printable(s20.data(), 20, out, sizeof out), s20.c_str());
    const std::string s25 = s20 + "vwxyz";
    EXPECT_STREQ(cifapi_printable(s25.data(), 25, out, sizeof out), (s20 + " [5 bytes unlisted]").c_str());
    EXPECT_STREQ(cifapi_printable("", 0, out, sizeof out), "");
    // A small buffer is cut, never overrun.
    char small[8];
    // Eight bytes hold seven characters and the NUL, so the cut falls before the count of unlisted
    // bytes is reached.
    EXPECT_STREQ(cifapi_printable(s25.data(), 25, small, sizeof small), "abcdefg");
}

TEST(CifApiNames, MessageTypesAndZebEvents)
{
    EXPECT_STREQ(cifapi_msgtype_name(0), "zeb_mt_msg1");
    EXPECT_STREQ(cifapi_msgtype_name(17), "zeb_mt_prepared");
    // The first number past the end has no name and gives null, not a placeholder text. The event
    // numbers below are checked the same way just outside both ends of 96 to 113.
    EXPECT_EQ(cifapi_msgtype_name(18), nullptr);
    EXPECT_STREQ(cifapi_zeb_event_name(96), "ZEB_EVTNUM_FACREADY");
    EXPECT_STREQ(cifapi_zeb_event_name(113), "ZEB_EVTNUM_SRRECOVERCMPL");
    EXPECT_EQ(cifapi_zeb_event_name(95), nullptr);
    EXPECT_EQ(cifapi_zeb_event_name(114), nullptr);
}

} // namespace
