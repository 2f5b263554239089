// The port daemon's request reader, template replacement and escaping,
// without sockets: the cases a peer cannot easily produce on demand.
#include "knl/knl_zebd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include "tests/common/sock.h"

namespace {

// The size travels with the pointer, so a 0 byte inside the request reaches the parser like any
// other byte and nothing depends on a terminator. A nonzero final says that no more bytes will
// come: the same "GE" is then bad and no longer incomplete.
knl_zebd_req_kind_t parse(const std::string &bytes, int final, knl_zebd_request_t *req)
{
    return knl_zebd_parse_request((const uint8_t *)bytes.data(), (uint32_t)bytes.size(), final, req);
}

TEST(ZebdReader, DecidesWhenARequestIsWhole)
{
    // The 0 is appended as a char, because inside the literal it would end the string there. The
    // text is 8 bytes long with it, and that is the length the port rows announce.
    const std::string port_text = std::string("OBJ grp") + '\0';
    // Each row gives the bytes received so far, whether the peer has finished, and the expected
    // verdict. A port request is a four-byte big-endian length followed by that many bytes of
    // text. Lengths 0 and 256 are refused from the prefix alone, before any text arrives, while
    // bytes behind a complete text do no harm.
    struct row_t {
        std::string bytes;
        int final;
        knl_zebd_req_kind_t kind;
    } rows[] = {
        {"", 0, knl_zebd_req_more},
        {"GE", 0, knl_zebd_req_more},
        {"GE", 1, knl_zebd_req_bad},
        {"GET ", 0, knl_zebd_req_more},
        {"GET ", 1, knl_zebd_req_bad}, // nothing after "GET "
        {"GET / HTTP/1.1\r\n", 0, knl_zebd_req_more},
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0, knl_zebd_req_more},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, knl_zebd_req_http},
        {"GET / HTTP/1.0\n\n", 0, knl_zebd_req_http},
        {"GET /x\r\n", 0, knl_zebd_req_http}, // no version: no header lines follow
        {"GET / HTTP/1.1", 1, knl_zebd_req_http},
        {"GET " + std::string(KNL_ZEBD_HTTP_MAX, 'a'), 0, knl_zebd_req_http}, // the bound
        {"DIE ", 0, knl_zebd_req_more},
        {"DIE ", 1, knl_zebd_req_die},
        {"DIE " + std::string(KNL_ZEBD_KEY_LEN, 'A'), 0, knl_zebd_req_die},
        {zeb_test_be32(0), 0, knl_zebd_req_bad},
        {zeb_test_be32(256), 0, knl_zebd_req_bad},
        {zeb_test_be32(0x47455420u + 1), 0, knl_zebd_req_bad}, // "GET!" as a length
        {zeb_test_be32((uint32_t)port_text.size()), 0, knl_zebd_req_more},
        {zeb_test_be32((uint32_t)port_text.size()) + port_text.substr(0, 3), 1, knl_zebd_req_bad},
        {zeb_test_be32((uint32_t)port_text.size()) + port_text, 0, knl_zebd_req_port},
        {zeb_test_be32((uint32_t)port_text.size()) + port_text + "trailing", 0, knl_zebd_req_port},
        {zeb_test_be32(1) + std::string(1, '\0'), 0, knl_zebd_req_port},
    };
    for (const row_t &r : rows) {
        knl_zebd_request_t req;
        // The message is built only on a mismatch, after parse has filled req. It prints at most
        // 40 bytes, which keeps the row with the overlong URI readable.
        EXPECT_EQ(parse(r.bytes, r.final, &req), r.kind)
            << "bytes " << r.bytes.substr(0, 40) << " final " << r.final << " -> " << knl_zebd_req_kind_names[req.kind];
    }
}

TEST(ZebdReader, TakesNamesUriAndKey)
{
    knl_zebd_request_t req;
    // The names are separated by blanks or a tab, leading blanks are skipped, and a third word is
    // ignored. The announced length is 24: 19 characters of text, the 0 and the 4 bytes of "junk"
    // behind it.
    std::string text = std::string("  MYOBJ\tgrp-1 extra") + '\0' + "junk";
    ASSERT_EQ(parse(zeb_test_be32((uint32_t)text.size()) + text, 0, &req), knl_zebd_req_port);
    EXPECT_EQ(req.length, text.size());
    EXPECT_STREQ(req.object, "MYOBJ");
    EXPECT_STREQ(req.group, "grp-1");
    // Without a group, and without the 0 (L ends the text).
    ASSERT_EQ(parse(zeb_test_be32(3) + "OBJ", 0, &req), knl_zebd_req_port);
    EXPECT_STREQ(req.object, "OBJ");
    // The same req still held "grp-1" from the request before, so this also shows that a missing
    // group is cleared.
    EXPECT_STREQ(req.group, "");

    ASSERT_EQ(parse("GET /a?&template=t.html& HTTP/1.1\r\n\r\n", 0, &req), knl_zebd_req_http);
    EXPECT_STREQ(req.uri, "/a?&template=t.html&");
    ASSERT_EQ(parse("GET /plain\r\n", 0, &req), knl_zebd_req_http);
    EXPECT_STREQ(req.uri, "/plain");
    // A long URI is cut; " HTTP/" on a later line does not count.
    ASSERT_EQ(parse("GET /" + std::string(300, 'u') + " HTTP/1.0\n\n", 0, &req), knl_zebd_req_http);
    // The URI sent has 301 characters. KNL_ZEBD_URI_MAX of them are kept, the slash included, and
    // the request still counts as HTTP.
    EXPECT_EQ(std::string(req.uri), "/" + std::string(KNL_ZEBD_URI_MAX - 1, 'u'));
    ASSERT_EQ(parse("GET /q\nX: a HTTP/1.1\n\n", 0, &req), knl_zebd_req_http);
    EXPECT_STREQ(req.uri, "/q");

    ASSERT_EQ(parse("DIE 0123456789ABCDEF0123456789ABCDEFmore", 0, &req), knl_zebd_req_die);
    EXPECT_STREQ(req.key, "0123456789ABCDEF0123456789ABCDEF");
    // A short key is taken as it stands because final is set; without that the parser would wait
    // for the rest.
    ASSERT_EQ(parse("DIE 12", 1, &req), knl_zebd_req_die);
    EXPECT_STREQ(req.key, "12");
}

TEST(ZebdReader, QueryValues)
{
    // One buffer serves all rows, so a row that finds nothing must leave it empty: the third row
    // would otherwise still show "b.html" from the second.
    char out[KNL_ZEBD_VALUE_SIZE];
    struct row_t {
        const char *uri, *name;
        int found;
        const char *value;
    } rows[] = {
        {"/?&template=a.html&", "template", 1, "a.html"},
        {"/?&access=anonymous&template=b.html&", "template", 1, "b.html"},
        {"/?&template=a.html", "template", 0, ""}, // not followed by "&"
        {"/?template=a.html&", "template", 0, ""}, // not after "&"
        {"/?&mytemplate=a.html&", "template", 0, ""},
        {"/?&template=&", "template", 1, ""},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(knl_zebd_get_value(r.uri, r.name, out, sizeof out), r.found) << r.uri;
        EXPECT_STREQ(out, r.value) << r.uri;
    }
    // A value longer than the buffer is cut to leave room for the terminator, and it still counts
    // as found.
    std::string longv = "/?&access=" + std::string(200, 'v') + "&";
    EXPECT_EQ(knl_zebd_get_value(longv.c_str(), "access", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string(KNL_ZEBD_VALUE_SIZE - 1, 'v'));
}

TEST(ZebdReader, TemplateNames)
{
    const char *good[] = {"page.html", "A-b_c.HTM", "x.js", "style.css", "zebhead.html"};
    // These fail for an empty stem, a path separator or drive colon, a blank, or an ending that is
    // not accepted. In "a.html.bak" an accepted ending in the middle is not enough.
    const char *bad[] = {"", ".html", "../a.html", "a/b.html", "a\\b.html", "c:a.html", "ZEBENVPS", "zeb.ini",
                         "zeb_node.uid", "a.html.bak", "a b.html", "operator.log"};
    for (const char *n : good)
        EXPECT_EQ(knl_zebd_template_name_ok(n), 1) << n;
    for (const char *n : bad)
        EXPECT_EQ(knl_zebd_template_name_ok(n), 0) << n;
    // The characters and the ending are acceptable here, so only the length of 75 can be the
    // reason for the refusal.
    EXPECT_EQ(knl_zebd_template_name_ok((std::string(70, 'a') + ".html").c_str()), 0);
}

// Runs one replacement from init to finish, handing the input over in slices of the given size;
// piece must not be 0, or the loop would not advance. A 9-byte input in pieces of 5 is fed as 5
// and then 4 bytes.
std::string subst(const std::string &in, size_t piece)
{
    knl_zebd_subst_t s;
    knl_zebd_buf_t out = {};
    knl_zebd_subst_init(&s, "HOST", "4600");
    for (size_t off = 0; off < in.size(); off += piece)
        knl_zebd_subst_feed(&s, in.data() + off, std::min(piece, in.size() - off), &out);
    // Text held back as a possible token start comes out at the latest here, which the rows ending
    // inside a token rely on.
    knl_zebd_subst_finish(&s, &out);
    // The data pointer is tested first, since a std::string must not be built from null. The copy
    // is taken before the buffer is freed.
    std::string r = out.data != nullptr ? std::string(out.data, out.len) : "";
    knl_zebd_buf_free(&out);
    return r;
}

TEST(ZebdTemplate, TokensAreReplacedWhateverThePieces)
{
    // A closing quote is used up by its token, so it cannot open the next one: "zeb_server_port'"
    // stays as text after HOST. When a match breaks off at a quote, that quote may start a new
    // token, as in "'zeb_host'zeb_hostname'".
    struct row_t {
        const char *in, *out;
    } rows[] = {
        {"'zeb_hostname'", "HOST"},
        {"a'zeb_server_port'b", "a4600b"},
        {"''zeb_hostname''", "'HOST'"},
        {"'zeb_hostname'zeb_server_port'", "HOSTzeb_server_port'"},
        {"'zeb_host'zeb_hostname'", "'zeb_hostHOST"},
        {"'zeb_serv", "'zeb_serv"},
        {"'zeb_", "'zeb_"},
        {"no tokens at all", "no tokens at all"},
        {"'zeb_hostnamE'", "'zeb_hostnamE'"},
    };
    // Pieces of 1 put a boundary at every position of a token, and 1000 passes each row in one
    // call. The result must be the same for all sizes.
    for (const row_t &r : rows)
        for (size_t piece : {1ul, 2ul, 5ul, 1000ul})
            EXPECT_EQ(subst(r.in, piece), r.out) << r.in << " in pieces of " << piece;
}

TEST(ZebdPage, EscapingForEachContext)
{
    knl_zebd_buf_t b = {};
    knl_zebd_buf_put_html(&b, "a<b>&\"c'");
    EXPECT_STREQ(b.data, "a&lt;b&gt;&amp;&quot;c&#39;");
    knl_zebd_buf_free(&b);
    // The buffer is used again right after being freed, without a new initialisation. Script
    // escaping also covers the semicolon, parentheses and slashes, while letters, digits, "-" and
    // "." stay.
    knl_zebd_buf_put_js(&b, "node-1.x';alert(1)//\\");
    EXPECT_STREQ(b.data, "node-1.x\\x27\\x3Balert\\x281\\x29\\x2F\\x2F\\x5C");
    knl_zebd_buf_free(&b);

    // The node name in the page's script is safe in the string and in what
    // the script writes into the document.
    knl_zebd_http_server_t s = {"bob", 1, 5001};
    knl_zebd_build_entry_page(&s, 1, 1, "h<x>'", 46000, &b);
    std::string page(b.data, b.len);
    knl_zebd_buf_free(&b);
    // The name is escaped for HTML first and for the script second: "<" becomes "&lt;" and then
    // "\x26lt\x3B". In the other order the document would receive the markup unescaped once the
    // script had decoded its string.
    EXPECT_NE(page.find("var nodename='h\\x26lt\\x3Bx\\x26gt\\x3B\\x26\\x2339\\x3B';\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("h<x>"), std::string::npos);
}

TEST(ZebdPage, EntryPageLayout)
{
    knl_zebd_http_server_t servers[] = {{"ann", 1, 5001}, {"bo", 2, 5002}};
    knl_zebd_buf_t b = {};
    knl_zebd_build_entry_page(servers, 2, 0, "nodex", 47000, &b);
    std::string page(b.data, b.len);
    knl_zebd_buf_free(&b);
    // These pieces must appear in this order, though other text may lie between them. The empty
    // "if (false) {}" lets every server's branch have the same "else if" form.
    const char *in_order[] = {
        "HTTP/1.1 200 OK\n\n<html>\n<head>\n" KNL_ZEBD_STYLE_LINK "<TITLE>Select the ZEB HTTP Server</TITLE>\n<SCRIPT>\n",
        "var nodename='nodex';\n",
        "  top.location = 'http://' + nodename + ':47000' + filename;\n}\nports[5001] = '1';\nports[5002] = '1';\n",
        "  if (false) {}\n  else if (choices.value == 'id5001')\n  {\n    document.cookie='5001';\n"
        "    top.location = 'http://' + nodename + ':5001' + filename;\n  }\n",
        "}\n</SCRIPT>\n<STYLE>\n",
        "</head>\n<body>\nWARNING: An internal error prevented all ZEB HTTP servers from\n",
        "<OPTION value='id5001'>ann on port 5001\n<OPTION value='id5002'>bo on port 5002\n</SELECT>\n</CENTER></FORM>\n",
        "</body>\n</html>\n",
    };
    size_t at = 0;
    for (const char *piece : in_order) {
        // Each search starts behind the previous match, so a piece that occurs only earlier in the
        // page counts as missing.
        size_t p = page.find(piece, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << piece << "\n" << page;
        at = p + std::strlen(piece);
    }
    // The last match must end exactly at the end of the page, so nothing may follow the closing
    // html tag.
    EXPECT_EQ(at, page.size());
}

} // namespace
