// The test, diagnostic and log-conversion commands typed at the real `zeb`
// program of a node: _FORMAT TIME, _TEST WILDSTR, _TEST MESSAGE, _TEST
// HTML (in the user's command server), _TEST CONNECTION, _TEST OBJECT, _DIAGNOSTIC and
// CONVERT LOGFILE, whose XML is read back by an XML parser.  The
// development commands run only in UNSUPPORTED mode or with /UNSUPPORTED
// typed by the node's operator.
#include "tests/cif_remexe/remexe_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using remexe::node_t;
using remexe::run_t;

class CifDiag : public ::testing::Test {
protected:
    node_t node;

    void SetUp() override { node.setup(); }
    void TearDown() override { node.teardown(); }

    static bool has(const run_t &r, const std::string &piece) { return r.out.find(piece) != std::string::npos; }

    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream f(node.root + "/" + name, std::ios::binary);
        f << text;
    }

    // python3's XML parser on a file: "" when it is well-formed, else
    // the parser's complaint; the entries' MessageText lengths and ids in
    // *summary.
    static std::string parse_xml(const std::string &path, std::string *summary)
    {
        std::string out;
        int rc = -1;
        std::string cmd = "python3 -c \"import sys, xml.etree.ElementTree as E\n"
                          "r = E.parse(sys.argv[1]).getroot()\n"
                          "print(r.tag)\n"
                          "for e in r.findall('Entry'):\n"
                          "    print(e.find('AID').text, e.find('MessageID').text, "
                          "len(e.find('MessageText').text or ''))\n\" '" +
                          path + "' 2>&1";
        FILE *p = ::popen(cmd.c_str(), "r");
        if (p == nullptr)
            return "popen failed";
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        rc = ::pclose(p);
        *summary = out;
        return rc == 0 ? "" : out;
    }
};

TEST_F(CifDiag, FormatTimeWritesTheAsctimeForm)
{
    struct row_t {
        std::vector<std::string> args;
        int exit;
        const char *text;
    };
    const row_t rows[] = {
        {{"_FORMAT", "TIME", "0/UTC"}, 0, "Thu Jan  1 00:00:00 1970\n"},
        {{"_FORMAT", "TIME", "86400/UTC"}, 0, "Fri Jan  2 00:00:00 1970\n"},
        {{"_FORMAT", "TIME", "1e9/UTC"}, 1, "decimal number of seconds"},
    };
    for (const row_t &row : rows) {
        run_t r = node.run(row.args);
        EXPECT_EQ(r.status, row.exit) << row.args[2] << ": " << r.out;
        EXPECT_TRUE(has(r, row.text)) << row.args[2] << ": " << r.out;
    }
    // Local time: the TZ of the program is taken.
    run_t r = node.run({"_FORMAT", "TIME", "0"}, "", "", {"TZ=UTC"});
    EXPECT_EQ(r.out, "Thu Jan  1 00:00:00 1970\n");
}

TEST_F(CifDiag, WildstrMatchesStringsAndDirectoriesOnlyWhenUnsupportedIsAllowed)
{
    run_t r = node.run({"_TEST", "WILDSTR", "a*c", "/STRINGS=(abc,ab,xaxc)"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\nThis command is available only in UNSUPPORTED mode.\n");

    r = node.run({"_TEST", "WILDSTR", "a*c", "/STRINGS=(abc,ab,xaxc)", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\nabc MATCH\nab NO\nxaxc NO\n");

    // The directory's listing filtered by the system and by the matcher;
    // a name that would be a shell command is only a pattern.
    fs::create_directories(node.root + "/w");
    for (const char *n : {"a1c", "abc", "b.txt", "ac"})
        std::ofstream(node.root + "/w/" + n) << "x";
    r = node.run({"_TEST", "WILDSTR", "a*c", "/DIRECTORY=w", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "SYSTEM FILTER")) << r.out;
    EXPECT_TRUE(has(r, "LOCAL FILTER")) << r.out;
    for (const char *n : {"a1c", "abc", "ac"})
        EXPECT_TRUE(has(r, std::string(n) + std::string(43 - std::strlen(n), ' ') + n + "\n")) << n << r.out;
    EXPECT_FALSE(has(r, "b.txt")) << r.out;
    r = node.run({"_TEST", "WILDSTR", "\"*;touch x\"", "/DIRECTORY=w", "/UNSUPPORTED"});
    EXPECT_FALSE(fs::exists(node.root + "/x"));
    EXPECT_FALSE(fs::exists(node.root + "/w/x"));
    // Both at once are refused by the command's syntax.
    r = node.run({"_TEST", "WILDSTR", "a*c", "/DIRECTORY=w", "/STRINGS=a", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 1) << r.out;

    // The node's UNSUPPORTED mode, set by an operator, allows it without
    // the qualifier.
    r = node.run({"SET", "MODE/UNSUPPORTED"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = node.run({"_TEST", "WILDSTR", "a*", "/STRINGS=(abc,b)"});
    EXPECT_EQ(r.out, "\nabc MATCH\nb NO\n");
    r = node.run({"_TEST", "WILDSTR", "a*", "/STATISTICS=ONE_STARS"});
    EXPECT_EQ(r.out, "\nRunning utl_str_match_wild 100,000 times with one star.\n");
}

TEST_F(CifDiag, MessagesDiagnosticsHtmlAndConnectionTest)
{
    run_t r = node.run({"_TEST", "MESSAGE"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *sev : {"SUCCESS", "INFORMATIONAL", "WARNING", "ERROR", "FATAL"})
        EXPECT_TRUE(has(r, std::string(", this message has a severity level of ") + sev + "\n")) << r.out;
    EXPECT_TRUE(has(r, "\n2: No such file or directory\n")) << r.out;
    EXPECT_TRUE(has(r, "\n10099: ")) << r.out;

    // Four letters choose: "errn" is ERRNO.
    r = node.run({"_DIAGNOSTIC", "REQUESTER", "errn", "2"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "CMDRESDEV")) << r.out;
    r = node.run({"_DIAGNOSTIC", "REQUESTER", "errn", "2", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "No such file or directory\n");
    r = node.run({"_DIAGNOSTIC", "SERVER", "ERRNO", "13", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Permission denied\n")) << r.out;
    r = node.run({"_DIAGNOSTIC", "SERVER", "INTERFACE_TEST", "/UNSUPPORTED"});
    EXPECT_TRUE(has(r, "Test fail count: 0")) << r.out;
    // This program's self-test is the timer's: a 10-second timer through
    // the main loop.
    r = node.run({"_DIAGNOSTIC", "REQUESTER", "INTERFACE_TEST", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "TIM test complete -- 0 failures.")) << r.out;
    EXPECT_TRUE(has(r, "Test fail count: 0")) << r.out;
    // The command server lists its local-message links: the one to this
    // program at least.  A port that names none is only listed again.
    for (const char *what : {"REGISTERED", "REREGISTER"}) {
        r = node.run({"_DIAGNOSTIC", "SERVER", what, "0", "/UNSUPPORTED"});
        EXPECT_EQ(r.status, 0) << what << ": " << r.out;
        EXPECT_TRUE(has(r, "is registered  sock=")) << what << ": " << r.out;
        EXPECT_FALSE(has(r, "re-registering")) << what << ": " << r.out;
    }

    // _TEST HTML runs in the command server: every line until the size.
    r = node.run({"_TEST", "HTML/SIZE=300/FORMAT=HTML/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "0 BYTES SENT: HTML NOT YET FINISHED<BR>\n")) << r.out;
    EXPECT_TRUE(has(r, "HTML DONE. IF YOU CAN SEE THIS LINE, THERE WAS NO HANG.<BR>")) << r.out;
    r = node.run({"_TEST", "HTML/FORMAT=HTML/UNSUPPORTED"});
    EXPECT_TRUE(has(r, "This command requires the /SIZE qualifier.")) << r.out;
    r = node.run({"_TEST", "HTML/SIZE=300"});
    EXPECT_TRUE(has(r, "This command is only available in UNSUPPORTED mode")) << r.out;

    // _TEST CONNECTION: a try count of 0 writes the usage; 250 tries
    // against a node where nobody listens count 250 connects, with a
    // progress line at every 100th.
    r = node.run({"_TEST", "CONNECTION", "localhost", "TCP", "0", "/UNSUPPORTED"});
    EXPECT_EQ(r.out, "Usage: _test connect <node> <transport> <try count>\n");
    // (The command tables take only the transports' keywords.)
    r = node.run({"_TEST", "CONNECTION", "localhost", "XYZ", "5", "/UNSUPPORTED"});
    EXPECT_TRUE(has(r, "IVKEYW")) << r.out;
    r = node.run({"_TEST", "CONNECTION", "localhost", "TCP", "250", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "To node      : localhost\n")) << r.out;
    EXPECT_TRUE(has(r, "Try count    : 250\n")) << r.out;
    EXPECT_TRUE(has(r, "Progress: 100\n") && has(r, "Progress: 200\n")) << r.out;
    EXPECT_FALSE(has(r, "Progress: 300")) << r.out;
    int ok = -1, fail = -1;
    const size_t at = r.out.find("Connect OK   : ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Connect OK   : %d\nConnect fail : %d", &ok, &fail), 2) << r.out;
    EXPECT_EQ(ok + fail, 250) << r.out;
    EXPECT_TRUE(has(r, "Ended at     : ")) << r.out;
    r = node.run({"_TEST", "CONNECTION", "localhost", "TCP", "5"});
    EXPECT_EQ(r.out, "");

    // _TEST OBJECT makes the command server's and the ACP's network
    // objects in this program and takes them away again.
    r = node.run({"_TEST", "OBJECT"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "CMDRESDEV")) << r.out;
    r = node.run({"_TEST", "OBJECT", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Command server object ZEB$")) << r.out;
    EXPECT_TRUE(has(r, "ACP object ")) << r.out;
}

// A log with markup in its texts, a message longer than an entry holds
// and a damaged header converts to well-formed XML; the conversion goes
// on after the damage.
TEST_F(CifDiag, ConvertLogfileWritesWellFormedEscapedXml)
{
    const std::string long_text(3000, 'x');
    std::string log;
    log += " (  a) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:34.123 2026 N 4711\n";
    log += "%ZEB-S-ZEBSTART, ZEB started on node <N> & \"q\" 'a' ]]>\n";
    log += " ( c ) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:35.000 2026 N 4712\n";
    log += "%ZEB-E-LONG, first " + long_text + "\n";
    log += "%KNL-E-MORE, second line\n";
    log += "%NCF-E-MORE, third line\n";
    log += " ( c ) N 4711 20261213 14:41:34.123 evt.cpp   812 evt_dispatch_all handling <event> 7\n";
    log += " (  a) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:36.000 2026 N 4713\n";
    log += "%ZEB-I-CTRL, bytes \x01 \xff -- end\n";
    write("op.log", log);

    run_t r = node.run({"CONVERT", "LOGFILE", "op.log"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "CMDRESDEV")) << r.out;
    EXPECT_FALSE(has(r, "<ZEBLogFile>")) << r.out;

    r = node.run({"CONVERT", "LOGFILE", "op.log", "/OUTPUT=op.xml", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string summary;
    EXPECT_EQ(parse_xml(node.root + "/op.xml", &summary), "") << remexe::read_file(node.root + "/op.xml");
    EXPECT_NE(summary.find("ZEBLogFile\n0 ZEBSTART "), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n1 LONG 2047\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n2 evt.cpp   812 "), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n3 CTRL "), std::string::npos) << summary;
    std::string xml = remexe::read_file(node.root + "/op.xml");
    EXPECT_NE(xml.find("<MessageText>ZEB started on node &lt;N&gt; &amp; &quot;q&quot; &apos;a&apos; ]]&gt;</MessageText>"),
              std::string::npos)
        << xml;
    // The cut is noted in a comment, never in the text of the document.
    EXPECT_NE(xml.find("<!-- Log entry at Sun Dec 13 14:41:35.000 2026, message text cut to 2047 characters -->"),
              std::string::npos)
        << xml;

    // A header of six tokens: noted, the file's status is INVFILNAM, and
    // the entries after it are converted all the same.  The entry numbers
    // of a second conversion in one run go on.
    write("bad.log", " (  a) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:34.123 2026 N\n"
                     "%ZEB-S-ONE, one\n"
                     " (  a) %ZEB-I-LOGFILENT, Sun Dec 13 14:41:34.123 2026 N 4711\n"
                     "%ZEB-S-TWO, two\n");
    write("cmds.com", "CONVERT LOGFILE bad.log /OUTPUT=bad.xml /UNSUPPORTED\n"
                      "CONVERT LOGFILE op.log /OUTPUT=again.xml /UNSUPPORTED\n");
    r = node.run({"@cmds"});
    std::string bad = remexe::read_file(node.root + "/bad.xml");
    EXPECT_EQ(parse_xml(node.root + "/bad.xml", &summary), "") << bad;
    EXPECT_NE(bad.find("<!-- getLogFilEnt - bad token count -->"), std::string::npos) << bad;
    EXPECT_NE(summary.find(" TWO "), std::string::npos) << summary;
    EXPECT_EQ(parse_xml(node.root + "/again.xml", &summary), "") << remexe::read_file(node.root + "/again.xml");
    EXPECT_EQ(summary.find("\n0 "), std::string::npos) << summary;

    // The output file is confined: never into the node's log directory,
    // never over an existing file.
    r = node.run({"CONVERT", "LOGFILE", "op.log", "/OUTPUT=\"" + node.root + "/log/x.xml\"", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(node.root + "/log/x.xml"));
    r = node.run({"CONVERT", "LOGFILE", "op.log", "/OUTPUT=op.xml", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 1) << r.out;

    // A file that cannot be opened.
    r = node.run({"CONVERT", "LOGFILE", "nosuch.log", "/UNSUPPORTED"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "Error opening file 'nosuch.log'")) << r.out;
    EXPECT_TRUE(has(r, "nvalid file name, nosuch.log")) << r.out;
}

} // namespace
