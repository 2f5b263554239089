// The output layer: tab stops, lines at the width, HTML pieces, DC1, the
// column writer, message vectors, buffering contexts and redirected output.
#include "cif_out_fixture.h"

#include "cif/cif_out.h"
#include "mgmt/cif_show.h"
#include "runtime/env.h"
#include "runtime/rdm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

std::string run(size_t n, char c = 'a') { return std::string(n, c); }

/* ---- tabs and the width ---- */

struct TabCase {
    const char *what;
    uint32_t width;
    std::vector<std::string> writes; // each one write_string call
    Lines expected;
};

class CifOutLines : public CifOutServer, public ::testing::WithParamInterface<TabCase> {};

TEST_P(CifOutLines, BreakAndExpandAsTheWidthAndTabStopsSay)
{
    const TabCase &c = GetParam();
    configure_output(c.width, 8);
    for (const std::string &w : c.writes) {
        write_string(1, w.c_str());
    }
    EXPECT_EQ(take(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CifOutLines,
    ::testing::Values(
        TabCase{"ab tab c", 80, {"ab\tc\n"}, {"ab      c\n"}},
        TabCase{"stops after 8 and 16", 80, {"\tx\n", "abcd\tx\n", "abcdefgh\tx\n"},
                {"        x\n", "abcd    x\n", "abcdefgh        x\n"}},
        // From column 78 the stop is 80: three spaces, and the line is full.
        TabCase{"tab at 78 completes", 80, {run(77) + "\t", "z\n"}, {run(77) + "   \n", "z\n"}},
        TabCase{"tab at 78 then newline", 80, {run(77) + "\t\n"}, {run(77) + "   \n"}},
        // Width 75: the stop 80 lies beyond it; the tab is dropped.
        TabCase{"tab beyond the width", 75, {run(72) + "\tz\n"}, {run(72) + "\n", "z\n"}},
        TabCase{"exactly the width", 80, {run(80)}, {run(80) + "\n"}},
        TabCase{"the width and a newline", 80, {run(80) + "\n"}, {run(80) + "\n"}},
        TabCase{"one more than the width", 80, {run(81) + "\n"}, {run(80) + "\n", "a\n"}},
        TabCase{"a long text in pieces", 10, {run(25, 'q') + "\n"}, {run(10, 'q') + "\n", run(10, 'q') + "\n", "qqqqq\n"}},
        TabCase{"an empty line", 80, {"\n"}, {"\n"}},
        TabCase{"across writes", 80, {"ab", "c", "\n"}, {"abc\n"}}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (char &ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

TEST_F(CifOutServer, TextThatFillsTheWidthBeforeANewlineOfTheSameCallIsOneLine)
{
    const std::string full = run(80);
    write_string(2, full.c_str(), "\n");
    EXPECT_EQ(take(), (Lines{full + "\n"}));
    write_formatted("%s|%d\n", "x", 7);
    write_number(42, 5);
    write_newline();
    EXPECT_EQ(take(), (Lines{"x|7\n", "   42\n"}));
}

TEST_F(CifOutServer, HtmlModeHandsOnPiecesOfTheWidthWithoutNewlines)
{
    cifoutp_set_html(1);
    configure_output(10, 8);
    write_string(1, (run(25, 'h') + "\n").c_str());
    EXPECT_EQ(take(), (Lines{run(10, 'h'), run(10, 'h'), "hhhhh\n"}));
    // A tab beyond the width ends the piece without a newline too.
    write_string(1, "abcdefgh\t\n");
    EXPECT_EQ(take(), (Lines{"abcdefgh", "\n"}));
}

TEST_F(CifOutServer, ConfigureOutputKeepsLimitsAndResetsTheColumn)
{
    uint32_t width = 0;
    int32_t tab = 0;
    int32_t column = 0;
    configure_output(50, 4);
    write_string(1, "abc");
    cifoutp_get_configuration(&width, &tab, &column);
    EXPECT_EQ(width, 50u);
    EXPECT_EQ(tab, 4);
    EXPECT_EQ(column, 4);

    configure_output(0, 0);
    cifoutp_get_configuration(&width, &tab, &column);
    EXPECT_EQ(width, 50u);
    EXPECT_EQ(tab, 4);
    EXPECT_EQ(column, 1);

    configure_output(20000, 8);
    cifoutp_get_configuration(&width, &tab, nullptr);
    EXPECT_EQ(width, 10000u);
    EXPECT_EQ(tab, 8);
    // The unfinished "abc" went with the reset.
    write_string(1, "x\n");
    EXPECT_EQ(take(), (Lines{"x\n"}));
}

/* ---- DC1 ---- */

TEST_F(CifOutServer, ServersPassDc1OnAsItIs)
{
    write_string(1, "a\x11" "b\n");
    EXPECT_EQ(take(), (Lines{"a\x11" "b\n"}));
}

TEST(CifOutCli, Dc1ReachesTheTerminalAsATabOfOneColumn)
{
    env_set_process_role(env_role_cli);
    configure_output(3, 8);
    ::testing::internal::CaptureStdout();
    write_string(1, "a\x11" "b");
    write_string(1, "cd\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    configure_output(80, 8);
    env_set_process_role(env_role_application);
    EXPECT_EQ(out, "a\tb\ncd\n");
}

TEST(CifOutCli, TheProcessKeepsItsOwnLatestStatusAndHtmlGoesToTheTerminal)
{
    ASSERT_TRUE(zeb_sts_ok(err_first_call()));
    ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
    env_set_process_role(env_role_cli);
    configure_output(10, 8);
    cif_set_latest_status(ZEB_STS_OK);
    ::testing::internal::CaptureStdout();
    (void)cif_signal(ZEB_STS_REASONSTS);
    const zeb_status_t informational = cif_latest_status();
    cifoutp_set_html(1);
    write_string(1, "<p>0123456789abc</p>\n");
    cifoutp_set_html(0);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    configure_output(80, 8);
    EXPECT_EQ(informational, ZEB_STS_REASONSTS);
    EXPECT_EQ(cifcomserv_latest_error_failed(), 0);
    cif_set_latest_status(ZEB_STS_OK);
    env_set_process_role(env_role_application);
    // The message line at width 10 comes in pieces with newlines; the HTML
    // text in pieces without.
    EXPECT_EQ(out.substr(0, 22), "%ZEB-I-REA\nSONSTS, re\n");
    EXPECT_NE(out.find("\n<p>0123456789abc</p>\n"), std::string::npos) << out;
}

/* ---- columns ---- */

TEST_F(CifOutServer, WriteColumnPlacesValuesAndCarriesTheGap)
{
    struct Step {
        const char *label;
        const char *value;
        int32_t width;
        const char *written; // what this column adds to the line
        int32_t pending;
    };
    const Step steps[] = {
        {"LABEL1", "v2", 20, "LABEL1       v2", 5},
        // The gap of 5 comes before the next label.
        {"NAME", "longer-than-the-column-value", 20, "     NAMElonger-than-the-column-value", 1},
        // No value: the indent stays pending into the next column.
        {"L", "", 10, " L", 9},
        {"", "v", 10, "             v", 5},
    };
    configure_output(200, 8);
    std::string line;
    for (const Step &s : steps) {
        write_column(s.label, s.value, s.width);
        line += s.written;
        EXPECT_EQ(cifoutp_get_pending_indent(), s.pending) << s.label;
    }
    write_newline();
    EXPECT_EQ(cifoutp_get_pending_indent(), 0);
    EXPECT_EQ(take(), (Lines{line + "\n"}));
}

TEST_F(CifOutServer, WriteColumnLinesAsWritten)
{
    configure_output(200, 8);
    write_column("LABEL1", "v2", 20);
    write_column("NAME", "xyz", 20);
    write_newline();
    write_column("A", "b", 20);
    write_newline();
    EXPECT_EQ(take(), (Lines{"LABEL1       v2     NAME        xyz\n", "A             b\n"}));
}

/* ---- message vectors ---- */

TEST_F(CifOutServer, LaterLinesOfAVectorBeginWithAHyphen)
{
    (void)cif_signal({{ZEB_STS_TOOSMALL, {"LIMIT", 5}}, {ZEB_STS_REASONSTS, {}}});
    const Lines got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "%ZEB-E-TOOSMALL, LIMIT may not be less than 5\n");
    EXPECT_EQ(got[1].rfind("-ZEB-I-REASONSTS, ", 0), 0u) << got[1];
    EXPECT_EQ(status, ZEB_STS_TOOSMALL);
    EXPECT_EQ(cif_latest_status(), ZEB_STS_TOOSMALL);
    EXPECT_EQ(cifcomserv_latest_error_failed(), 1);
}

TEST_F(CifOutServer, TooFewArgumentsWriteTheFormatAndStop)
{
    (void)cif_signal({{ZEB_STS_TOOSMALL, {"LIMIT"}}, {ZEB_STS_REASONSTS, {}}});
    EXPECT_EQ(take(), (Lines{"%ZEB-E-TOOSMALL, %s may not be less than %d\n"}));
    EXPECT_EQ(status, ZEB_STS_TOOSMALL);
}

TEST_F(CifOutServer, ARecordedFailureIsNeverReplaced)
{
    struct Step {
        zeb_status_t signalled;
        zeb_status_t latest;
    };
    const Step steps[] = {
        {ZEB_STS_REASONSTS, ZEB_STS_REASONSTS}, // informational replaces success
        {ZEB_STS_OK, ZEB_STS_OK},
        {ZEB_STS_JOULOCKED, ZEB_STS_JOULOCKED}, // a warning is a failure too
        {ZEB_STS_NUMCONILL, ZEB_STS_JOULOCKED},
        {ZEB_STS_REASONSTS, ZEB_STS_JOULOCKED},
    };
    for (const Step &s : steps) {
        (void)cif_signal(s.signalled, {"x"});
        EXPECT_EQ(status, s.latest);
    }
    cif_set_latest_status(ZEB_STS_OK);
    EXPECT_EQ(status, ZEB_STS_OK);
}

TEST_F(CifOutServer, LongMessageLinesAreCut)
{
    configure_output(10000, 8);
    const std::string big(3000, 'm');
    (void)cif_signal(ZEB_STS_NUMCONILL, {big.c_str()});
    const Lines got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), static_cast<size_t>(CIFOUTP_MESSAGE_SIZE));
    EXPECT_EQ(got[0].back(), '\n');

    // Cut before its newline: the 9999 characters wait for the next one.
    const std::string huge(20000, 'f');
    write_formatted("%s\n", huge.c_str());
    EXPECT_TRUE(take().empty());
    write_newline();
    EXPECT_EQ(take(), (Lines{std::string(CIFOUTP_FORMATTED_SIZE - 1, 'f') + "\n"}));
}

TEST_F(CifOutServer, WithoutARequestNothingIsRecordedAndLinesAreCounted)
{
    cifoutp_set_request_status(nullptr);
    cifoutp_set_request_sink(nullptr, nullptr);
    const uint64_t before = cifoutp_dropped_line_count();
    (void)cif_signal(ZEB_STS_NUMCONILL, {"x"});
    EXPECT_EQ(cif_latest_status(), ZEB_STS_OK);
    EXPECT_EQ(cifoutp_dropped_line_count(), before + 1);
    EXPECT_EQ(status, ZEB_STS_OK);
    // The last line is kept all the same.
    EXPECT_EQ(std::string(cifoutp_get_last_line()), "%ZEB-E-NUMCONILL, numeric constant has illegal syntax, x\n");
    EXPECT_STREQ(cifoutp_set_last_line(""), "");
}

/* ---- lines in blocks ---- */

// The command server's sink: completed lines gathered into blocks.  What
// the blocks hold, joined, is the text the lines made one by one; the
// boundaries are where a requester that judges each text on its own (a
// message line, a CR at the end) needs them.
class CifOutBlocks : public CifOutServer {
protected:
    Lines blocks;

    static void collect_block(const char *text, size_t len, void *ctx)
    {
        EXPECT_EQ(std::strlen(text), len);
        static_cast<CifOutBlocks *>(ctx)->blocks.emplace_back(text, len);
    }

    void SetUp() override
    {
        CifOutServer::SetUp();
        cifoutp_set_request_block_sink(collect_block, this);
    }

    Lines take_blocks()
    {
        cifoutp_flush_request_block();
        Lines out;
        out.swap(blocks);
        return out;
    }
};

TEST_F(CifOutBlocks, LinesAreGatheredAndHandedOnWhenAskedOrTheSinkChanges)
{
    write_string(1, "one\n");
    write_formatted("%s|%d\n", "two", 2);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(take_blocks(), (Lines{"one\ntwo|2\n"}));
    EXPECT_TRUE(take_blocks().empty());

    // Setting a sink (any, or none) hands the gathered lines to the old one
    // first; the line sink then takes lines one by one again.
    write_string(1, "three\n");
    cifoutp_set_request_sink(collect, this);
    EXPECT_EQ(blocks, (Lines{"three\n"}));
    write_string(1, "four\n");
    EXPECT_EQ(take(), (Lines{"four\n"}));
    cifoutp_set_request_block_sink(collect_block, this);
    write_string(1, "five\n");
    cifoutp_set_request_sink(nullptr, nullptr);
    const uint64_t dropped = cifoutp_dropped_line_count();
    write_string(1, "six\n");
    EXPECT_EQ(cifoutp_dropped_line_count(), dropped + 1);
    EXPECT_EQ(take_blocks(), (Lines{"three\n", "five\n"}));
}

TEST_F(CifOutBlocks, MessageLinesTravelAloneAndBlocksStayUnder16K)
{
    write_string(1, "before\n");
    (void)cif_signal(ZEB_STS_NUMCONILL, {"x"});
    (void)cif_signal(ZEB_STS_NUMCONILL, {"y"});
    write_string(1, "after\n");
    write_string(1, "end\n");
    EXPECT_EQ(take_blocks(), (Lines{"before\n", "%ZEB-E-NUMCONILL, numeric constant has illegal syntax, x\n",
                                    "%ZEB-E-NUMCONILL, numeric constant has illegal syntax, y\n", "after\nend\n"}));

    // Lines of 7,000: two to a block; one of 9,999 never shares with
    // another that would take its block over 16,384 bytes.
    configure_output(10000, 8);
    const std::string l7 = run(6999, 's') + "\n", l10 = run(9999, 'l') + "\n";
    for (int i = 0; i < 3; ++i)
        write_string(1, l7.c_str());
    write_string(1, l10.c_str());
    write_string(1, "z\n");
    EXPECT_EQ(take_blocks(), (Lines{l7 + l7, l7, l10 + "z\n"}));
}

TEST_F(CifOutBlocks, AHtmlPieceEndingInCrEndsItsBlock)
{
    // HTML pieces end without a newline; a requester turns a CR that ends
    // a text into a newline, so such a piece must end its block.
    cifoutp_set_html(1);
    configure_output(10, 8);
    write_string(1, (run(9, 'h') + "\r" + run(3, 'k') + "\n").c_str());
    EXPECT_EQ(take_blocks(), (Lines{run(9, 'h') + "\r", "kkk\n"}));
}

// write_lines takes whole lines into the block without the line being
// built; it must give what write_string gives, block boundaries and the
// last line included, whatever the text: lines that fit, TAB stops, a line
// that fills the width, wraps, a TAB beyond the width, message lines, a
// part line left pending, texts across the 16 KB limit, a call that starts
// after column 1.
TEST_F(CifOutBlocks, WriteLinesGivesTheBlocksOfWriteString)
{
    struct Case {
        const char *what;
        uint32_t width;
        std::vector<std::string> writes;
    };
    const std::string l40 = run(39, 'm') + "\n";
    std::string many, tabbed;
    for (int i = 0; i < 1000; ++i)
        many += l40;
    for (int i = 0; i < 900; ++i)
        tabbed += "\n    TX  #" + std::to_string(i) + "\n\tfacility name   =  F\n\ttxid\t=  1,2,3\n";
    const std::vector<Case> cases = {
        {"plain and empty lines", 80, {"\nab\ncd\n\n"}},
        {"tab stops", 80, {"\tx\nabcd\tx\nabcdefgh\tx\n\t\t\n"}},
        {"the width exactly", 80, {run(80) + "\n" + run(79) + "\t\n"}},
        {"wraps and what follows", 80, {"a\n" + run(81) + "\nb\n" + run(77) + "\tz\nc\n"}},
        {"tab beyond the width", 75, {"x\n" + run(72) + "\tz\ny\n"}},
        {"message lines", 80, {"a\n%ZEB-I-X, y\nb\n", "%ZEB-W-Z\n"}},
        {"a part line", 80, {"a\nb", "c\nd\n"}},
        {"after column 1", 80, {"ab", "c\nd\n"}},
        {"dc1 and cr inside", 80, {"a\x11" "b\rc\n"}},
        {"across blocks", 80, {many, tabbed, many}},
        {"long lines across blocks", 10000, {run(9000, 'p') + "\n" + run(9000, 'q') + "\n" + run(20, 'r') + "\n"}},
    };
    for (const Case &c : cases) {
        Lines want, got;
        std::string want_last, got_last;
        for (int road = 0; road < 2; ++road) {
            configure_output(c.width, 8);
            cifoutp_set_last_line("");
            for (const std::string &w : c.writes) {
                if (road == 0)
                    write_string(1, w.c_str());
                else
                    write_lines(w.c_str(), w.size());
            }
            (road == 0 ? want_last : got_last) = cifoutp_get_last_line();
            (road == 0 ? want : got) = take_blocks();
        }
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(got_last, want_last) << c.what;
    }
}

/* ---- buffering ---- */

TEST_F(CifOutServer, FortyBuffersDrainInThreeParts)
{
    configure_output(10000, 8);
    uint32_t ctx = 0;
    cifoutp_set_buffering(1, &ctx);
    // Each text fills one buffer exactly (1023 characters).
    const std::string text = run(1022, 'b') + "\n";
    for (int i = 0; i < 40; ++i) {
        write_string(1, text.c_str());
    }
    cifoutp_set_buffering(0, nullptr);
    EXPECT_TRUE(take().empty());

    void *block = RDM_MALLOC(env_sbs_cif, 64);
    ASSERT_EQ(cifoutp_set_buffer_storage(ctx, block), 1);
    EXPECT_EQ(cifoutp_get_buffer_storage(ctx), block);

    const int expected_results[] = {1, 1, 2};
    const size_t expected_lines[] = {16, 16, 8};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cifoutp_write_next_block(ctx), expected_results[i]) << i;
        const Lines got = take();
        EXPECT_EQ(got.size(), expected_lines[i]) << i;
        for (const std::string &l : got) {
            EXPECT_EQ(l, text);
        }
    }
    // The header is gone with its storage; an unknown context gives 0.
    EXPECT_EQ(cifoutp_write_next_block(ctx), 0);
    EXPECT_EQ(cifoutp_write_next_block(ctx + 1000), 0);
    EXPECT_EQ(cifoutp_set_buffer_storage(ctx, nullptr), 0);
}

TEST_F(CifOutServer, ContextsKeepTheirOwnTextAndTabsApplyWhenDrained)
{
    uint32_t first = 0;
    uint32_t second = 0;
    cifoutp_set_buffering(1, &first);
    write_string(1, "one\tA\n");
    cifoutp_set_buffering(0, nullptr);
    cifoutp_set_buffering(1, &second);
    write_formatted("two %d\n", 2);
    cifoutp_set_buffering(0, nullptr);
    EXPECT_EQ(second, first + 1);
    EXPECT_TRUE(take().empty());

    configure_output(80, 4);
    EXPECT_EQ(cifoutp_write_next_block(second), 2);
    EXPECT_EQ(cifoutp_write_next_block(first), 2);
    EXPECT_EQ(take(), (Lines{"two 2\n", "one A\n"}));
}

/* ---- redirected output ---- */

class CifOutRedirect : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_cif_out_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        env_set_process_role(env_role_cli);
        configure_output(80, 8);
    }
    void TearDown() override
    {
        (void)cifoutp_set_redirect_output(nullptr);
        env_set_process_role(env_role_application);
        for (const char *f : {"/out.txt", "/link.txt"}) {
            (void)::unlink((dir + f).c_str());
        }
        (void)::rmdir(dir.c_str());
    }
    static std::string slurp(const std::string &path)
    {
        std::string s;
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            char buf[256];
            size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
                s.append(buf, n);
            }
            std::fclose(f);
        }
        return s;
    }
};

// Every line of the command-line program first leaves the monitor's
// display, which is not built yet: asking says so (never success), and the
// line is written all the same.
TEST_F(CifOutRedirect, LinesGoOutThoughTheMonitorDisplayIsNotAvailableYet)
{
    EXPECT_EQ(cifmonitor_enter_command_mode(), ZEB_STS_FUNCNOTSUP);
    ::testing::internal::CaptureStdout();
    write_string(1, "a line\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a line\n");
    EXPECT_TRUE(zeb_sts_ok(cif_latest_status()));
}

TEST_F(CifOutRedirect, LinesAreAppendedToTheExistingFileOnly)
{
    const std::string out = dir + "/out.txt";
    const std::string link = dir + "/link.txt";
    EXPECT_EQ(cifoutp_set_redirect_output(out.c_str()), ZEB_STS_BADOUTFIL) << "a missing file is refused";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::symlink(out.c_str(), link.c_str()), 0);
    EXPECT_EQ(cifoutp_set_redirect_output(link.c_str()), ZEB_STS_BADOUTFIL) << "a link is refused";
    ASSERT_EQ(cifoutp_set_redirect_output(out.c_str()), ZEB_STS_OK);

    ::testing::internal::CaptureStdout();
    write_string(1, "first\tline\n");
    (void)cif_signal(ZEB_STS_NUMCONILL, {"q"});
    cif_set_latest_status(ZEB_STS_OK);
    const std::string terminal = ::testing::internal::GetCapturedStdout();
    const std::string expected = "first   line\n%ZEB-E-NUMCONILL, numeric constant has illegal syntax, q\n";
    EXPECT_EQ(terminal, expected);
    EXPECT_EQ(slurp(out), expected);

    // A file removed meanwhile is not made again; the terminal still gets the line.
    ASSERT_EQ(::unlink(out.c_str()), 0);
    ::testing::internal::CaptureStdout();
    write_string(1, "after\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "after\n");
    struct stat sb = {};
    EXPECT_NE(::lstat(out.c_str(), &sb), 0);
}

} // namespace
