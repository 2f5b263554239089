// The records of the links between command servers, decoded as a peer may
// send them: the two request forms and their length limits, responses,
// connect and accept data, the launcher's argument vector, and what of the
// launcher's output may reach a terminal.
#include "cif/cif_remsrv.h"

#include "runtime/rdm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a request that passes the decoder's checks, so a test can spoil one field at a time.
// Zeroing the whole record first gives the strings their NULs. The command is terminated while
// command_length stays below CIF_CMD_SIZE; at exactly that size it fills its field and has no end,
// which one test uses on purpose.
cif_cmd_req_t make_request(size_t command_length)
{
    cif_cmd_req_t req;
    std::memset(&req, 0, sizeof req);
    req.header.version = CIF_HDR_VERSION;
    req.header.rq_ipchdl = 7;
    std::strcpy(req.header.rq_node_name, "RMA");
    std::strcpy(req.header.sr_node_name, "rmb");
    req.request_code = cif_req_srv_cmd;
    std::memset(req.command, 'c', command_length);
    return req;
}

// Encodes and decodes commands on both sides of the switch between the two forms. The fixed part
// takes 356 bytes. A command of 4999 plus its NUL gives 356 + 5000 = 5356, the length that shorter
// commands are padded to; one of 5000 needs 5001 bytes and gives 5357, so from there the length
// follows the command.
TEST(CifRemoteWire, RequestFormsByCommandLength)
{
    struct row_t {
        size_t command;
        uint32_t wire;
    };
    // The command with its NUL fits 5000 bytes: the whole 5356-byte form.
    const row_t rows[] = {{0, 5356}, {1, 5356}, {4999, 5356}, {5000, 5357}, {15999, 16356}};
    // Room for the largest form: the 15999-byte command with its NUL uses this buffer to its last
    // byte.
    std::vector<uint8_t> out(sizeof(cif_cmd_req_t));
    for (const row_t &r : rows) {
        cif_cmd_req_t req = make_request(r.command);
        uint32_t len = cifremsrv_encode_request(&req, out.data(), (uint32_t)out.size());
        EXPECT_EQ(len, r.wire) << r.command;
        // Left unset on purpose: the string checks below hold only if the decoder itself fills and
        // terminates the fields, also when the message is shorter than the record.
        cif_cmd_req_t back;
        ASSERT_EQ(cifremsrv_decode_request(out.data(), len, &back), cif_wire_ok) << r.command;
        EXPECT_EQ(std::strlen(back.command), r.command);
        EXPECT_STREQ(back.header.sr_node_name, "rmb");
    }
    // A command without its end is not sent.
    cif_cmd_req_t full = make_request(CIF_CMD_SIZE);
    // Zero is the encoder's refusal, so a caller must not take it for a length to send.
    EXPECT_EQ(cifremsrv_encode_request(&full, out.data(), (uint32_t)out.size()), 0u);
}

TEST(CifRemoteWire, BadRequestsAreRefused)
{
    // The 16 spare bytes keep the over-long length tried below, one more than the record, inside
    // the buffer.
    std::vector<uint8_t> out(sizeof(cif_cmd_req_t) + 16);
    cif_cmd_req_t req = make_request(10);
    uint32_t len = cifremsrv_encode_request(&req, out.data(), (uint32_t)out.size());
    cif_cmd_req_t back;
    // 356 bytes are the fixed part alone, without even the NUL of an empty command.
    EXPECT_EQ(cifremsrv_decode_request(out.data(), 356, &back), cif_wire_short);
    EXPECT_EQ(cifremsrv_decode_request(nullptr, 0, &back), cif_wire_short);
    EXPECT_EQ(cifremsrv_decode_request(out.data(), sizeof(cif_cmd_req_t) + 1, &back), cif_wire_long);

    // Each change is made on a fresh copy of the good message, so one spoiled field cannot hide
    // behind another. The copy holds just the 5356 encoded bytes although it is viewed as the
    // larger record: a change must stay within the fields those bytes cover.
    auto mutate = [&](auto change) {
        std::vector<uint8_t> copy(out.begin(), out.begin() + len);
        change(reinterpret_cast<cif_cmd_req_t *>(copy.data()), copy);
        return cifremsrv_decode_request(copy.data(), (uint32_t)copy.size(), &back);
    };
    EXPECT_EQ(mutate([](cif_cmd_req_t *r, auto &) { r->header.version = 1; }), cif_wire_version);
    // 80 characters fill the name field completely and leave no place for its NUL.
    EXPECT_EQ(mutate([](cif_cmd_req_t *r, auto &) { std::memset(r->header.sr_node_name, 'n', 80); }),
              cif_wire_unterminated);
    EXPECT_EQ(mutate([](cif_cmd_req_t *r, auto &) { std::memset(r->default_dir, 'd', 80); }), cif_wire_unterminated);
    EXPECT_EQ(mutate([](cif_cmd_req_t *r, auto &) { r->request_code = 99; }), cif_wire_code);
    // A zero handle is reported with the same result as an unknown request code.
    EXPECT_EQ(mutate([](cif_cmd_req_t *r, auto &) { r->header.rq_ipchdl = 0; }), cif_wire_code);
    // The command must end inside the message, not in bytes beyond it.
    std::vector<uint8_t> cut(out.begin(), out.begin() + 360);
    // These are the last 4 of the 360 bytes, all the command there is. A search for the NUL that
    // ran by the size of the command field would leave the vector.
    std::memset(cut.data() + 356, 'c', 4);
    EXPECT_EQ(cifremsrv_decode_request(cut.data(), (uint32_t)cut.size(), &back), cif_wire_unterminated);
}

// Takes one good text response and then damages its length or single bytes. The fixed part is 200
// bytes and "line\n" with its NUL is 6, hence 206. The encoder takes the data length from its
// argument, since the head passed in leaves data_len at zero.
TEST(CifRemoteWire, ResponsesKeepTheirLengthsHonest)
{
    cif_cmd_rsp_t head;
    std::memset(&head, 0, sizeof head);
    head.header = make_request(3).header;
    head.rsp_sts = -5;
    head.reply_code = cif_rsp_text;
    uint8_t *block = nullptr;
    uint32_t len = cifremsrv_encode_response(&head, "line\n", 6, &block);
    ASSERT_EQ(len, 206u);
    cif_cmd_rsp_t back;
    const uint8_t *body = nullptr;
    ASSERT_EQ(cifremsrv_decode_response(block, len, &back, &body), cif_wire_ok);
    EXPECT_EQ(back.data_len, 6u);
    EXPECT_EQ(back.rsp_sts, -5);
    EXPECT_STREQ(reinterpret_cast<const char *>(body), "line\n");

    // The encoder allocated the block and the caller frees it, with the same facility tag; the
    // copy keeps the bytes for the cases below.
    std::vector<uint8_t> b(block, block + len);
    RDM_FREE(env_sbs_cif, block);
    EXPECT_EQ(cifremsrv_decode_response(b.data(), 199, &back, &body), cif_wire_short);
    // The fixed part is whole here, but data_len promises 6 bytes and 5 follow. That is a wrong
    // length, not a short message.
    EXPECT_EQ(cifremsrv_decode_response(b.data(), 205, &back, &body), cif_wire_length);
    // Changes one byte of a copy. The offsets used below are 192 for the reply code, 196 for
    // data_len and 205, which is 200 + 5, for the last data byte.
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> c = b;
        c[at] = v;
        return cifremsrv_decode_response(c.data(), (uint32_t)c.size(), &back, &body);
    };
    EXPECT_EQ(with(0, 0), cif_wire_version);     // not 19960801
    EXPECT_EQ(with(192, 9), cif_wire_code);      // reply code
    EXPECT_EQ(with(205, 'x'), cif_wire_unterminated); // the text's NUL
    EXPECT_EQ(with(196, 7), cif_wire_length);    // rsp_len
    // A sample is counted bytes, without a NUL of its own.
    std::vector<uint8_t> s = b;
    s[192] = cif_rsp_sample;
    // The same byte that made the text response unterminated is accepted once the reply code says
    // sample.
    s[205] = 'x';
    EXPECT_EQ(cifremsrv_decode_response(s.data(), (uint32_t)s.size(), &back, &body), cif_wire_ok);
}

// Connect data is the 84-byte record followed by 32 token characters, 116 bytes in all. The token
// has no NUL on the wire; the decoder adds it, which is why the receiving buffer is one byte
// longer.
TEST(CifRemoteWire, ConnectDataNeedsItsToken)
{
    cif_conn_data_t cd;
    std::memset(&cd, 0, sizeof cd);
    cd.rec.version = CIF_HDR_VERSION;
    std::memcpy(cd.token, "0123456789abcdef0123456789abcdef", 32);
    cif_conn_rec_t rec;
    char token[CIF_CONN_TOKEN_SIZE + 1];
    ASSERT_EQ(cifremsrv_decode_connect_data(&cd, sizeof cd, &rec, token), cif_wire_ok);
    EXPECT_STREQ(token, "0123456789abcdef0123456789abcdef");
    // The bare forms of older peers carry no token: refused.
    EXPECT_EQ(cifremsrv_decode_connect_data(&cd, 80, &rec, token), cif_wire_short);
    EXPECT_EQ(cifremsrv_decode_connect_data(&cd, 84, &rec, token), cif_wire_short);
    EXPECT_EQ(cifremsrv_decode_connect_data(&cd, 117, &rec, token), cif_wire_long);
    cif_conn_data_t bad = cd;
    // G is no hexadecimal digit. The refusal also leaves the caller's token empty, so nothing of
    // the bad one can be used by mistake.
    bad.token[5] = 'G';
    EXPECT_EQ(cifremsrv_decode_connect_data(&bad, sizeof bad, &rec, token), cif_wire_token);
    EXPECT_STREQ(token, "");
    bad = cd;
    bad.rec.version = CIF_HDR_VERSION_OLD;
    EXPECT_EQ(cifremsrv_decode_connect_data(&bad, sizeof bad, &rec, token), cif_wire_version);
    // Accept data: exactly the record.
    EXPECT_EQ(cifremsrv_decode_accept_data(&cd.rec, 84, &rec), cif_wire_ok);
    EXPECT_EQ(cifremsrv_decode_accept_data(&cd.rec, 80, &rec), cif_wire_short);
    EXPECT_EQ(cifremsrv_decode_accept_data(&cd, 116, &rec), cif_wire_long);
}

// The launcher text is split at blanks into local arguments and the node name follows unquoted, so
// it has to be a plain name. The remaining words are quoted because ssh hands them to a shell on
// the other node. In it's the quote is closed, an escaped quote is added and a new quote is
// opened.
TEST(CifRemoteWire, LauncherQuotesEveryRemoteWordAndChecksNames)
{
    char text[1024];
    const char *argv[16];
    const char *words[] = {"zeb", "CONNECT", "it's", "/TOKEN=ab"};
    ASSERT_EQ(cifremsrv_build_launcher_argv("/usr/bin/ssh -o BatchMode=yes", "node-b.example", words, 4, text,
                                            sizeof text, argv, 16),
              ZEB_STS_OK);
    // Copied out before the later calls reuse text and argv.
    std::vector<std::string> got;
    for (int i = 0; argv[i] != nullptr; i++)
        got.emplace_back(argv[i]);
    const std::vector<std::string> want = {"/usr/bin/ssh", "-o",        "BatchMode=yes",   "node-b.example",
                                           "'zeb'",        "'CONNECT'", "'it'\\''s'", "'/TOKEN=ab'"};
    EXPECT_EQ(got, want);
    struct row_t {
        const char *launcher;
        const char *node;
    };
    const row_t refused[] = {
        {"ssh -o BatchMode=yes", "b"},   // not an absolute program
        {"", "b"},                       // no program
        {"/usr/bin/ssh", "-oProxyCommand=x"}, // a node that would be an option
        {"/usr/bin/ssh", "a b"},         // not a plain name
        {"/usr/bin/ssh", "a;b"},
        {"/usr/bin/ssh", ""},
    };
    // The words are the good ones from above, so a refusal can come only from the launcher or the
    // node name.
    for (const row_t &r : refused)
        EXPECT_EQ(cifremsrv_build_launcher_argv(r.launcher, r.node, words, 4, text, sizeof text, argv, 16),
                  ZEB_STS_CHLDERR)
            << r.launcher << " " << r.node;
    std::string long_name(80, 'a');
    EXPECT_EQ(cifremsrv_valid_node_name(long_name.c_str()), 0);
    // 79 characters and the NUL fill an 80-byte name field.
    EXPECT_EQ(cifremsrv_valid_node_name(long_name.substr(0, 79).c_str()), 1);
    // Too little room: refused, never cut.
    EXPECT_EQ(cifremsrv_build_launcher_argv("/usr/bin/ssh", "b", words, 4, text, 20, argv, 16), ZEB_STS_CHLDERR);
    // Six arguments and the closing null pointer need 7 places, and 4 are given.
    EXPECT_EQ(cifremsrv_build_launcher_argv("/usr/bin/ssh", "b", words, 4, text, sizeof text, argv, 4),
              ZEB_STS_CHLDERR);
}

TEST(CifRemoteWire, LauncherOutputCannotDriveTheTerminal)
{
    struct row_t {
        std::string in;
        std::string shown;
    };
    // Tab, newline and well-formed UTF-8 pass, a return directly before a newline is dropped, and
    // other control or malformed bytes become a four-character escape. C2 9B is well-formed but
    // encodes the control U+009B, so it is escaped too. The literals are split before 2J because
    // the 2 would otherwise be read as another hex digit.
    const row_t rows[] = {
        {"Permission denied (publickey).\n", "Permission denied (publickey).\n"},
        {"a\tb\r\n", "a\tb\n"},                                     // a remote shell's line end
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"}, // title and clear screen
        {"x\ry", "x\\x0dy"},                                       // a lone return overwrites
        {std::string("n\0ul", 4), "n\\x00ul"},
        {"\x7f\x08", "\\x7f\\x08"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}, // UTF-8 text stays
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                         // the 8-bit CSI, as UTF-8
        {"\x9b" "2J", "\\x9b2J"},                                  // and as a bare byte
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},     // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                       // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},                                // cut short
    };
    for (const row_t &r : rows) {
        char out[256];
        size_t n = cifremsrv_visible_text(r.in.data(), r.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), r.shown) << r.in;
        // Shows that the output is terminated at the returned length and that a NUL in the input
        // never reaches it raw.
        EXPECT_EQ(std::strlen(out), n);
    }
    // Too little room: what fits, never half an escape.
    char small[6];
    // Two letters, a four-character escape and the NUL need 7 bytes, one more than there is, so
    // the escape is left out whole.
    EXPECT_EQ(cifremsrv_visible_text("ab\x1b", 3, small, sizeof small), 2u);
    EXPECT_STREQ(small, "ab");
    // One escape and the NUL take 5 of the 6 bytes; the second escape does not fit.
    EXPECT_EQ(cifremsrv_visible_text("\x1b\x1b", 2, small, sizeof small), 4u);
    EXPECT_STREQ(small, "\\x1b");
}

} // namespace
