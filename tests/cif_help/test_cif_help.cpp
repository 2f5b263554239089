// HELP: the library reader on good and corrupt files, the topic dialog
// (topics, abbreviations, "*", the Sorry line, paging, Qualifiers, HTML),
// the statuses of a missing or foreign library, and the real library built
// from the repository's help texts, which must hold every verb.
#include "cif/cdu.h"
#include "cif/cif_help.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the dialog wrote and asked, and the answers it is given.
std::string g_out;
// Prompts are kept in the order they were asked, apart from the text in g_out, so a test can
// compare the whole dialog at once: which levels asked, how often and in what order.
std::vector<std::string> g_prompts;
std::deque<std::string> g_answers; // once empty: RETURN, or end of input with g_eof
// Looked at only when g_answers is empty, so queued answers are handed out before the end of input
// is reported.
bool g_eof;

// Stands in for the terminal. The prompt goes into g_out as well as g_prompts, so the captured
// text reads as a user would see it, with prompts between the topics.
zeb_status_t test_reader(const char *prompt, char *buffer, int32_t size)
{
    g_prompts.emplace_back(prompt);
    g_out += prompt;
    if (g_answers.empty()) {
        if (g_eof)
            return ZEB_STS_CDUEOF;
        snprintf(buffer, static_cast<size_t>(size), "\n");
        return ZEB_STS_OK;
    }
    // The answer gets a newline, like a line typed at a terminal. An answer that does not fit in
    // size is cut by snprintf and then loses that newline, so test answers must stay short.
    snprintf(buffer, static_cast<size_t>(size), "%s\n", g_answers.front().c_str());
    g_answers.pop_front();
    return ZEB_STS_OK;
}

// Reader for HTML pages, where a question has nobody to answer it. Being called at all fails the
// test, and end of input is returned so that the dialog stops instead of asking on.
zeb_status_t no_reader(const char *prompt, char *, int32_t)
{
    ADD_FAILURE() << "asked in HTML mode: " << prompt;
    return ZEB_STS_CDUEOF;
}

void test_writer(const char *text) { g_out += text; }

// The directory is made on the first call and the same path is returned from then on. mkdtemp
// writes the final name over the X's in place, which is why the template is a local array and not
// a literal. If it fails, the path falls back to /tmp itself.
const std::string &test_dir()
{
    static std::string dir = [] {
        char name[] = "/tmp/zeb_cif_help_XXXXXX";
        return std::string(mkdtemp(name) != nullptr ? name : "/tmp");
    }();
    return dir;
}

// The test files go when the program ends.
class RemoveTestDir : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + test_dir() + "'";
        // test_dir() is /tmp itself when mkdtemp failed, and the recursive delete must not run on
        // that shared directory. The test files then stay behind.
        if (test_dir() != "/tmp")
            (void)system(cmd.c_str());
    }
};
// The initializer registers the environment before main starts. googletest takes ownership of the
// object, so it must not be deleted here, and the pointer itself is never read, hence
// maybe_unused.
[[maybe_unused]] ::testing::Environment *const g_remove_dir = ::testing::AddGlobalTestEnvironment(new RemoveTestDir);

std::string write_file(const std::string &name, const std::string &bytes)
{
    std::string path = test_dir() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // builder or loader started right after the return therefore finds the complete file. Binary
    // mode and the string's own length keep embedded NUL bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Returns the raw bytes, NULs included. A file that cannot be opened gives an empty string and no
// error, so callers notice it only through their later checks.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the builder over one source text into the library `name` of the
// test directory; its exit status.
int build(const std::string &source, const std::string &name)
{
    // The source is put next to the library with .hlp added: for "fixture.hlb" the builder reads
    // fixture.hlb.hlp and writes fixture.hlb. Its messages are discarded because some sources are
    // meant to be refused. The result is the raw value of system(), good only for comparing with
    // 0.
    std::string src = write_file(name + ".hlp", source);
    std::string cmd = std::string(ZEB_TEST_BINARY_DIR) + "/cif_helpbuild " + test_dir() + "/" + name + " " +
                      src + " 2>/dev/null";
    return system(cmd.c_str());
}

// A digit in the first column opens a topic at that level, and indented lines are text. The topics
// are chosen for the tests: SHOW and SHUTDOWN share "SH", NODE exists under both SHOW and SET, the
// slash topics follow Qualifiers, and LONG has twelve lines so that it overflows a page of six.
// Changing a name or a line here changes expected output below.
const char k_fixture[] = R"(! the tests' library
  Fixture introduction.
  Second line.
1 SHOW
  Shows things.
2 NODE
  Shows the node.
3 Qualifiers
3 /FULL
  Full node text.
3 /BRIEF
  Brief node text.
2 FACILITY
  Shows a facility.
1 SHUTDOWN
  Shut text.
1 SET
  Set text.
2 NODE
  Set node text.
1 SPAWN
  Spawn text.
1 LONG
  long line 01
  long line 02
  long line 03
  long line 04
  long line 05
  long line 06
  long line 07
  long line 08
  long line 09
  long line 10
  long line 11
  long line 12
)";

// Both libraries are built and loaded once for the suite and shared by its tests, which only read
// them. The dialog's globals are what differs from test to test, so SetUp resets those.
class CifHelp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(build(k_fixture, "fixture.hlb"), 0);
        std::string out = test_dir() + "/fixture.hlb";
        // The built image is kept as bytes too: one test writes it out again as a good library,
        // and another cuts it at every length.
        bytes_ = read_file(out);
        ASSERT_TRUE(zeb_sts_ok(cifhelp_load(out.c_str(), &lib_)));
        // This source has no text before its first topic, so the library has no introduction and
        // HELP must fall back on its default text.
        ASSERT_EQ(build("1 ONE\n  One.\n", "bare.hlb"), 0);
        std::string bare = test_dir() + "/bare.hlb";
        ASSERT_TRUE(zeb_sts_ok(cifhelp_load(bare.c_str(), &bare_)));
    }
    static void TearDownTestSuite()
    {
        cifhelp_free(lib_);
        cifhelp_free(bare_);
    }
    void SetUp() override
    {
        g_out.clear();
        g_prompts.clear();
        g_answers.clear();
        g_eof = false;
    }
    // Runs a text-mode dialog (last argument 0) and returns all it wrote. Height 100 is tall
    // enough that the fixture's topics do not page. Only g_out and g_prompts are cleared here:
    // g_answers and g_eof are set by a test before the call and must survive it. A missed topic or
    // an end of input still has to return ZEB_STS_OK.
    static std::string run(const char *words, int height = 100, const cifhelp_library_t *lib = nullptr)
    {
        g_out.clear();
        g_prompts.clear();
        EXPECT_EQ(cifhelp_run(lib != nullptr ? lib : lib_, words, test_reader, test_writer, height, 80, 0),
                  ZEB_STS_OK);
        return g_out;
    }
    static inline std::string bytes_;
    static inline cifhelp_library_t *lib_;
    static inline cifhelp_library_t *bare_;
};

TEST_F(CifHelp, TopicsAndSubtopicsWalkDownAndBackUp)
{
    std::string out = run("SHOW NODE");
    // Each level is indented two columns more than its parent: SHOW at 0, NODE at 2 and NODE's
    // text at 4.
    EXPECT_NE(out.find("\nSHOW\n\n  NODE\n\n    Shows the node.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSHOW\n\n  Shows things.\n"), std::string::npos) << out;
    // NODE's own subtopics are listed, then each level asks on the way up.
    EXPECT_NE(out.find("Additional information available:\n\n  Qualifiers      /FULL           /BRIEF\n"),
              std::string::npos)
        << out;
    // With no answers queued every prompt gets RETURN, and each RETURN climbs one level: from SHOW
    // NODE to SHOW, then to the top, where it ends the dialog.
    EXPECT_EQ(g_prompts, (std::vector<std::string>{"\nSHOW NODE Subtopic? ", "\nSHOW Subtopic? ", "\nTopic? "}));

    // Answers typed at the prompts go on from where the dialog stands.
    g_answers = {"facility", "", "set"};
    // "facility" is shown, but it has no subtopics, so SHOW asks again. The empty answer climbs to
    // the top, "set" is taken there as a new topic, and SET asks because it has NODE below it. The
    // queue is then empty, and two RETURNs leave SET and the dialog: five prompts for three
    // answers.
    out = run("show");
    EXPECT_NE(out.find("Shows a facility."), std::string::npos) << out;
    EXPECT_NE(out.find("Set text."), std::string::npos) << out;
    EXPECT_EQ(g_prompts, (std::vector<std::string>{"\nSHOW Subtopic? ", "\nSHOW Subtopic? ", "\nTopic? ",
                                                   "\nSET Subtopic? ", "\nTopic? "}));
}

TEST_F(CifHelp, AbbreviationShowsEveryTopicThatBeginsWithIt)
{
    std::string out = run("SH");
    EXPECT_NE(out.find("Shows things."), std::string::npos);
    EXPECT_NE(out.find("Shut text."), std::string::npos);
    // Two topics shown: the dialog stays at the top.
    EXPECT_EQ(g_prompts, (std::vector<std::string>{"\nTopic? "}));

    // A trailing star changes nothing; a lone star shows the whole level.
    EXPECT_EQ(run("SHO*"), run("SHO"));
    // The whole outputs are compared, so neither the star nor the case of the typed word may show
    // anywhere in the text.
    EXPECT_EQ(run("sh*"), run("SH"));
    out = run("*");
    for (const char *t : {"Shows things.", "Shut text.", "Set text.", "Spawn text.", "long line 12"})
        EXPECT_NE(out.find(t), std::string::npos) << t;
    // An exact match of the prompts also proves that no paging prompt came in between, so the
    // whole level was written in one go.
    EXPECT_EQ(g_prompts, (std::vector<std::string>{"\nTopic? "}));
}

TEST_F(CifHelp, UnknownWordGivesTheSorryLineAndDropsTheRest)
{
    std::string out = run("BOGUS");
    EXPECT_NE(out.find("\nSorry, no documentation on BOGUS\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Additional information available:"), std::string::npos);

    out = run("show bogus node");
    // The Sorry line names the path walked so far and the missed word, in upper case. NODE is
    // typed after the miss because it does exist under SHOW: if the rest were not dropped, its
    // text would appear.
    EXPECT_NE(out.find("\nSorry, no documentation on SHOW BOGUS\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Shows the node."), std::string::npos) << "the words after a miss are dropped";
    // The dialog stays at SHOW, the last level that was found, and does not fall back to the top.
    EXPECT_EQ(g_prompts.front(), "\nSHOW Subtopic? ");

    // "?" lists the level again.
    g_answers = {"?"};
    // Empty words start at the top, where the list is written once. The second search begins one
    // character after the first hit, so it can succeed only on a second list.
    out = run("");
    size_t first = out.find("Additional information available:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find("Additional information available:", first + 1), std::string::npos);
}

TEST_F(CifHelp, QualifiersTopicShowsTheSlashTopicsAfterIt)
{
    // "QUAL" abbreviates Qualifiers, which has no text of its own in the fixture. What is shown
    // instead are the topics after it that begin with a slash, each with its own heading and text.
    std::string out = run("SHOW NODE QUAL");
    EXPECT_NE(out.find("    /FULL\n\n      Full node text.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    /BRIEF\n\n      Brief node text.\n"), std::string::npos) << out;
    // A single qualifier by its name.
    out = run("SHOW NODE /BR");
    EXPECT_NE(out.find("Brief node text."), std::string::npos);
    EXPECT_EQ(out.find("Full node text."), std::string::npos);
}

TEST_F(CifHelp, PagingStopsAtTheHeightAndTakesAnAnswerAsTheNextTopic)
{
    // RETURN at each paging prompt: everything is shown.
    std::string out = run("LONG", 6);
    EXPECT_NE(out.find("long line 12"), std::string::npos);
    size_t pages = 0;
    for (const std::string &p : g_prompts)
        pages += p == "\n Press RETURN to continue ... ";
    // Twelve text lines and a heading cannot fit on two pages of six, so at least two stops are
    // needed. The exact number is left open, as it depends on how headings and blank lines are
    // counted.
    EXPECT_GE(pages, 2u);

    // A word typed there cuts the topic short and is the next topic.
    g_answers = {"spawn"};
    out = run("LONG", 6);
    EXPECT_EQ(out.find("long line 12"), std::string::npos) << out;
    EXPECT_NE(out.find("Spawn text."), std::string::npos) << out;
    EXPECT_EQ(g_prompts.back(), "\nTopic? ");

    // End of input at a prompt ends HELP.
    g_eof = true;
    // The previous run used up "spawn", so the queue is empty and the first paging prompt already
    // reports end of input. One prompt in all means that HELP did not go on to ask for a topic.
    out = run("LONG", 6);
    EXPECT_EQ(g_prompts.size(), 1u);
    EXPECT_EQ(out.find("long line 12"), std::string::npos);
}

TEST_F(CifHelp, IntroductionOrTheDefaultText)
{
    std::string out = run("");
    // rfind with position 0 can match only at the very start, so the introduction has to be the
    // first thing written.
    EXPECT_EQ(out.rfind("  Fixture introduction.\n  Second line.\n", 0), 0u) << out;
    // Cells are 16 columns wide after an indent of two: LONG is followed by twelve blanks and
    // SHUTDOWN by eight. The top level comes out in alphabetical order, not in the order of the
    // source.
    EXPECT_NE(out.find("  LONG            SET             SHOW            SHUTDOWN        SPAWN\n"),
              std::string::npos)
        << out;

    out = run("", 100, bare_);
    EXPECT_EQ(out.rfind("\nHELP\n\n  The HELP command\n", 0), 0u) << out;
    EXPECT_NE(out.find("  ONE\n"), std::string::npos) << "the top-level list follows";
}

TEST_F(CifHelp, HtmlPageHasLinksAndNoPrompts)
{
    // The base already holds a query, so each link is continued with "&verb=help". The setting
    // outlives the call and is therefore put back to empty at the end of the test.
    cifhelp_set_html_base("http://node:8080/zeb?x=1");
    g_out.clear();
    ASSERT_EQ(cifhelp_run(lib_, "show", no_reader, test_writer, 2048, 0, 1), ZEB_STS_OK);
    std::string out = g_out;
    // A link carries the full path of its topic with blanks written as %20, so a page can be asked
    // for by itself, without a dialog that remembers the level.
    EXPECT_NE(out.find("&verb=help&p1=SHOW%20NODE&\">NODE\n</a>"), std::string::npos) << out;
    EXPECT_NE(out.find("&verb=help&p1=SHOW%20FACILITY&\">FACILITY\n</a>"), std::string::npos) << out;
    EXPECT_NE(out.find("<pre>\n  Shows things.\n</pre>"), std::string::npos) << out;
    // Two cells and two fillers make the row.
    EXPECT_NE(out.find("<td width=\"25%\">&nbsp</td>\n<td width=\"25%\">&nbsp</td>\n</tr>\n</table>"),
              std::string::npos)
        << out;

    // Deeper, the path above the topic is a line of links.
    g_out.clear();
    ASSERT_EQ(cifhelp_run(lib_, "show node", no_reader, test_writer, 2048, 0, 1), ZEB_STS_OK);
    EXPECT_NE(g_out.find("</br>\n<a href=\"http://node:8080/zeb?x=1&verb=help&p1=SHOW&\"><b>SHOW</b></a>\n"),
              std::string::npos)
        << g_out;
    // In the link the slash of a qualifier topic is written as "!", while the label the user sees
    // stays /FULL.
    EXPECT_NE(g_out.find("&verb=help&p1=SHOW%20NODE%20!FULL&\">/FULL\n</a>"), std::string::npos) << g_out;

    g_out.clear();
    ASSERT_EQ(cifhelp_run(lib_, "", no_reader, test_writer, 2048, 0, 1), ZEB_STS_OK);
    EXPECT_EQ(g_out.rfind("<H1><font color=#000080 ><b>Welcome to ZEB Help</b></font></H1>\n<pre>", 0), 0u);
    for (const char *t : {"LONG", "SET", "SHOW", "SHUTDOWN", "SPAWN"})
        EXPECT_NE(g_out.find(std::string("&p1=") + t + "&\">" + t), std::string::npos) << t;

    g_out.clear();
    ASSERT_EQ(cifhelp_run(lib_, "nothing", no_reader, test_writer, 2048, 0, 1), ZEB_STS_OK);
    EXPECT_NE(g_out.find("Sorry, no documentation on NOTHING\n<br>\n"), std::string::npos);
    cifhelp_set_html_base("");
}

TEST_F(CifHelp, LibraryPathStatusesAndTheCommandForm)
{
    std::string good = write_file("good.hlb", bytes_);
    // The length of 24 takes in the NUL after the 23 characters; without it the string would end
    // before the NUL. The header is thus properly terminated, and only its opening word is
    // foreign.
    std::string foreign = write_file("foreign.hlb", std::string("NOT_HELP V1.01 whatever\0", 24));
    // cifhelp_help_command has no parameters for a reader and a writer, so it gets them from here.
    // They are removed again at the end of the test.
    cifhelp_set_terminal(test_reader, test_writer);
    struct row_t {
        std::string path;
        zeb_status_t status;
    } rows[] = {{"/nonexistent/zeb.hlb", ZEB_STS_HLPNOTFND}, {foreign, ZEB_STS_HLBNCPTBL}, {good, ZEB_STS_OK}};
    for (const row_t &r : rows) {
        setenv("ZEBHELP", r.path.c_str(), 1);
        // ZEBHELP has just changed, so what was kept from the row before must be dropped, or the
        // old path and library could answer for this row.
        cifhelp_forget_library();
        EXPECT_STREQ(cifhelp_library_path(), r.path.c_str());
        EXPECT_EQ(cifhelp_help("SHOW", test_reader, test_writer, 20, 80, 0), r.status) << r.path;
        EXPECT_EQ(cifhelp_help_command("SHOW", 20, 80), r.status) << r.path;
    }

    // /FORMAT and what comes before it are dropped; one HTML page results.
    g_out.clear();
    g_prompts.clear();
    EXPECT_EQ(cifhelp_help_command("/FORMAT=HTML SPAWN", 20, 80), ZEB_STS_OK);
    EXPECT_NE(g_out.find("<pre>\n  Spawn text.\n</pre>"), std::string::npos) << g_out;
    EXPECT_TRUE(g_prompts.empty());
    g_out.clear();
    // The qualifier is accepted in lower case too, and with no topic after it the welcome page is
    // the result.
    EXPECT_EQ(cifhelp_help_command("/format=html", 20, 80), ZEB_STS_OK);
    EXPECT_NE(g_out.find("Welcome to ZEB Help"), std::string::npos);

    // The environment variable, the terminal functions and the kept library belong to the whole
    // process. They are reset so that later tests do not run against this test's files.
    unsetenv("ZEBHELP");
    cifhelp_set_terminal(nullptr, nullptr);
    cifhelp_forget_library();
}

// A library put together by hand, so that each field can be made wrong.
std::string hand_library(const std::string &root, const std::vector<std::string> &intro,
                         const std::vector<std::string> &records, const std::string &data)
{
    // The layout is a header, a root record, the introduction's lines and the topic records, each
    // ended by a NUL, and then the texts. A topic record holds level, next sibling, first child,
    // name, text offset and text length. Indexes count topic records from 0, with -1 for none. The
    // root's last two numbers are the record count including the root and the introduction's
    // bytes: "1 0 0 X 3 3" means two topics and "in" with its NUL.
    std::string b = std::string("CNV_HELP V1.01 x") + '\0' + root + '\0';
    for (const std::string &l : intro)
        b += l + '\0';
    for (const std::string &r : records)
        b += r + '\0';
    return b + data;
}

TEST_F(CifHelp, CorruptLibrariesAreRefused)
{
    // Seven bytes: "aa" with its NUL at offset 0, length 3, and "bbb" with its NUL at offset 3,
    // length 4. So "3 5" ends at 8, one byte past the data, and "0 2" stops before the NUL; both
    // must be refused.
    const std::string data = std::string("aa") + '\0' + "bbb" + '\0';
    struct row_t {
        const char *what;
        std::string bytes;
        bool ok;
    } rows[] = {
        {"sound", hand_library("1 0 0 X 3 3", {"in"}, {"1 1 -1 A 0 3", "1 -1 -1 B 3 4"}, data), true},
        {"short magic", "CNV_HELP V1.0", false},
        {"no NUL after the header", "CNV_HELP V1.01 x", false},
        {"root record cut", std::string("CNV_HELP V1.01") + '\0' + "1 0 0 X 3", false},
        {"root record not numbers", hand_library("1 0 0 X three 0", {}, {}, ""), false},
        {"count beyond the file", hand_library("1 0 0 X 99999999 0", {}, {}, ""), false},
        {"introduction beyond the file", hand_library("1 0 0 X 1 500", {"in"}, {}, ""), false},
        {"sibling index outside", hand_library("1 0 0 X 3 0", {}, {"1 7 -1 A 0 3", "1 -1 -1 B 3 4"}, data), false},
        {"child index outside", hand_library("1 0 0 X 3 0", {}, {"1 1 2 A 0 3", "1 -1 -1 B 3 4"}, data), false},
        {"negative index", hand_library("1 0 0 X 3 0", {}, {"1 -2 -1 A 0 3", "1 -1 -1 B 3 4"}, data), false},
        {"sibling cycle", hand_library("1 0 0 X 3 0", {}, {"1 1 -1 A 0 3", "1 0 -1 B 3 4"}, data), false},
        {"self as child", hand_library("1 0 0 X 3 0", {}, {"1 -1 0 A 0 3", "1 -1 -1 B 3 4"}, data), false},
        {"child is also a sibling", hand_library("1 0 0 X 3 0", {}, {"1 1 1 A 0 3", "1 -1 -1 B 3 4"}, data), false},
        {"text beyond the data", hand_library("1 0 0 X 3 0", {}, {"1 1 -1 A 0 3", "1 -1 -1 B 3 5"}, data), false},
        {"offset beyond the data", hand_library("1 0 0 X 3 0", {}, {"1 1 -1 A 0 3", "1 -1 -1 B 99 0"}, data), false},
        {"negative length", hand_library("1 0 0 X 3 0", {}, {"1 1 -1 A 0 -3", "1 -1 -1 B 3 4"}, data), false},
        {"text without its NUL", hand_library("1 0 0 X 3 0", {}, {"1 1 -1 A 0 2", "1 -1 -1 B 3 4"}, data), false},
        {"record with five fields", hand_library("1 0 0 X 2 0", {}, {"1 -1 -1 A 0"}, data), false},
        {"number too big", hand_library("1 0 0 X 2 0", {}, {"1 -1 -1 A 0 99999999999"}, data), false},
        {"no records at all", hand_library("1 0 0 X 1 0", {}, {}, ""), true},
    };
    for (const row_t &r : rows) {
        cifhelp_library_t *lib = nullptr;
        zeb_status_t s =
            cifhelp_parse(reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size(), &lib);
        // A refusal must leave the pointer null as well as give the status, since cifhelp_free
        // below is called on it in either case.
        EXPECT_EQ(s, r.ok ? ZEB_STS_OK : ZEB_STS_HLBNCPTBL) << r.what;
        EXPECT_EQ(lib != nullptr, r.ok) << r.what;
        if (lib != nullptr) {
            // An accepted library is also walked in full, to show that the links and texts that
            // passed the checks can really be used.
            EXPECT_EQ(cifhelp_run(lib, "*", test_reader, test_writer, 10, 80, 0), ZEB_STS_OK);
        }
        cifhelp_free(lib);
    }

    // A chain of children deeper than the limit.
    std::vector<std::string> deep;
    // Each record is the first child of the one before, and the last has none. With a limit of 3
    // there would be four records with children 1, 2, 3 and -1, and a root count of 5. All links
    // and empty texts are valid, so the depth is the only reason to refuse.
    for (int i = 0; i < CIFHELP_MAX_DEPTH + 1; ++i)
        deep.push_back("1 -1 " + std::to_string(i == CIFHELP_MAX_DEPTH ? -1 : i + 1) + " T 0 0");
    std::string b = hand_library("1 0 0 X " + std::to_string(deep.size() + 1) + " 0", {}, deep, "");
    cifhelp_library_t *lib = nullptr;
    EXPECT_EQ(cifhelp_parse(reinterpret_cast<const uint8_t *>(b.data()), b.size(), &lib), ZEB_STS_HLBNCPTBL);

    // Every cut of the real fixture is refused or read, never read beyond.
    for (size_t n = 0; n < bytes_.size(); ++n) {
        // The copy holds exactly n bytes, so a read past the cut leaves the allocation, where a
        // memory checker can notice it. Cutting only the last byte must be refused too, because
        // the final text then lacks its NUL.
        std::vector<uint8_t> cut(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
        zeb_status_t s = cifhelp_parse(cut.data(), cut.size(), &lib);
        EXPECT_EQ(s, ZEB_STS_HLBNCPTBL) << "cut at " << n;
        cifhelp_free(lib);
    }
}

TEST(CifHelpBuilder, RefusesMalformedSources)
{
    struct row_t {
        const char *source;
        bool ok;
    } rows[] = {
        {"1 A\n  a\n2 B\n  b\n1 C\n", true},
        {"1 A\n3 B\n", false},          // a level skipped
        {"2 A\n", false},               // no parent
        {"1 A\n1 a\n", false},          // the same topic twice
        {"1 A B\n", false},             // a blank in a name
        {"1 A\n2 X\n1 B\n2 X\n", true}, // the same name under two parents
    };
    // Only success against failure is compared. The two accepted sources show that a level may
    // drop back from 2 to 1 and that names need to be unique only under one parent; the refused "1
    // a" after "1 A" shows that case does not make names different.
    for (const row_t &r : rows)
        EXPECT_EQ(build(r.source, "builder.hlb") == 0, r.ok) << r.source;
}

// Every verb of the command language, and every keyword that leads to a
// form of its own, has a topic in the library built from the repository.
TEST(CifHelpLibrary, EveryVerbAndKeywordFormHasATopic)
{
    cifhelp_library_t *lib = nullptr;
    std::string path = std::string(ZEB_TEST_BINARY_DIR) + "/zeb.hlb";
    // Every lookup below needs the library, so a failed load stops the test here instead of
    // reporting each topic as missing.
    ASSERT_EQ(cifhelp_load(path.c_str(), &lib), ZEB_STS_OK) << path;
    static const char *const verbs[] = {
        "ADD", "ATTACH", "BECOME", "CALL", "CLEAR", "CONNECT", "CONVERT", "CREATE", "DEBUG", "DEFINE", "DELETE",
        "DISCONNECT", "DISPLAY", "DO_COMMAND", "DUMP", "EVALUATE", "EXECUTE", "EXPORT", "EXIT", "EXTEND", "FLUSH",
        "HELP", "HIDE", "_HTML", "INITIALIZE", "LIST", "LOAD", "LOG", "MODIFY", "MONITOR", "PAUSE", "PRINT",
        "QUIT", "RECALL", "REGISTER", "REMEMBER", "RESUME", "ZEB_ACCEPT_TX", "ZEB_BROADCAST_EVENT",
        "ZEB_CLOSE_CHANNEL", "ZEB_ERROR_TEXT", "ZEB_EXT_BROADCAST_EVENT", "ZEB_GET_TID", "ZEB_GET_USER_CONTEXT",
        "ZEB_OPEN_CHANNEL", "ZEB_PREPARE_TX", "ZEB_RECEIVE_MESSAGE", "ZEB_REJECT_TX", "ZEB_REPLY_TO_CLIENT",
        "ZEB_REQUEST_INFO", "ZEB_SEND_TO_SERVER", "ZEB_SET_USER_CONTEXT", "ZEB_SET_USER_HANDLE", "ZEB_START_TX",
        "SCROLL", "SEND", "SET", "SHOW", "SPAWN", "START", "_STS_EXIT", "STOP", "SUSPEND", "TRIM", "UNLOAD",
        "UNREGISTER", "WAIT", "XA_CLOSE", "XA_COMMIT", "XA_COMPLETE", "XA_END", "XA_FORGET", "XA_OPEN",
        "XA_PREPARE", "XA_RECOVER", "XA_ROLLBACK", "XA_START", "$ABORT_TX", "$COMMIT_TX", "$DCL_TX_PRC",
        "$DEQ_TX", "$ENQ_TX", "$START_TX", "$SYNCH", "$VOTE_TX", "_RAISE", "_TEST", "_FORMAT", "_DIAGNOSTIC",
        "_VIEW"};
    // The list is kept by hand, so adding or removing a verb means changing this number too. It
    // also catches a forgotten comma, which would silently join two neighbouring names into one
    // string.
    static_assert(sizeof verbs / sizeof verbs[0] == 90, "the command language has 90 verbs");
    // The result is an index, and 0 is a valid one; a missing topic gives a negative number.
    for (const char *v : verbs)
        EXPECT_GE(cifhelp_find_topic(lib, v), 0) << v;
    // The same holds for the verbs of the generated tables.
    const cdu_table_set_t *tables = cif_command_tables();
    // The table ends at an entry with a null name, and entries with an empty name are skipped. A
    // verb that is in the tables but was not added to the list above is still caught here.
    for (int32_t k = 0; tables->syntaxes[k].name != nullptr; k++) {
        if (tables->syntaxes[k].name[0] != '\0') {
            EXPECT_GE(cifhelp_find_topic(lib, tables->syntaxes[k].name), 0) << tables->syntaxes[k].name;
        }
    }

    static const char *const forms[] = {
        "ADD FACILITY", "BECOME COMSERV", "BECOME ACP", "CONVERT LOGFILE", "CREATE FACILITY", "CREATE JOURNAL",
        "CREATE PARTITION", "CREATE PROBLEM", "CREATE DATASOURCE", "CREATE CONNECTIONPOOL",
        "CREATE SERVICEPROVIDER", "DEBUG REQUESTER", "DEBUG SERVER", "DEBUG ACP", "DEBUG ALIGN", "DEBUG RDM",
        "DEBUG KNLPRIV", "DELETE FACILITY", "DELETE JOURNAL", "DELETE PARTITION", "DELETE PROBLEM",
        "DELETE DATASOURCE", "DELETE CONNECTIONPOOL", "DELETE SERVICEPROVIDER", "DISCONNECT SERVER",
        "DISCONNECT LINK", "DISPLAY NUMERIC", "DISPLAY BAR", "DISPLAY TEXT", "DISPLAY SYMBOLIC", "DISPLAY STRING",
        "DUMP ACP", "DUMP CSS_STYLES", "DUMP JOURNAL", "DUMP PROCESS", "DUMP REQUESTER", "DUMP SERVER",
        "DUMP SYSBROWSER", "EVALUATE EXPRESSIONS", "EXPORT COUNTERS", "EXTEND FACILITY", "FLUSH NAME_CACHE",
        "HIDE PROBLEM", "INITIALIZE JOURNAL", "LOAD DUMP", "MODIFY JOURNAL", "MODIFY DATASOURCE",
        "MODIFY CONNECTIONPOOL", "MODIFY SERVICEPROVIDER", "REGISTER RM", "REGISTER RESOURCE_MANAGER",
        "REGISTER COUNTER", "REMEMBER EXPRESSION", "RESUME TRACE", "SEND PROBLEMS", "SET ENVIRONMENT",
        "SET LOG", "SET MODE", "SET NODE", "SET TRACE", "SET COUNTER", "SET FACILITY", "SET LINK",
        "SET TRANSACTION", "SET PARTITION", "SET JZEB", "SHOW ALLOCATIONS", "SHOW CHANNEL", "SHOW CLIENT",
        "SHOW CONFIGURATION", "SHOW CONNECTIONPOOL", "SHOW DATASOURCE", "SHOW DISPLAY", "SHOW ENVIRONMENT",
        "SHOW FACILITY", "SHOW FORM", "SHOW HIDDEN", "SHOW JOURNAL", "SHOW KEY", "SHOW LINKS", "SHOW LOG",
        "SHOW MODE", "SHOW NODE", "SHOW PARTITION", "SHOW PROCESS", "SHOW REQUESTER", "SHOW QUORUM", "SHOW RDM",
        "SHOW RM", "SHOW RESOURCE_MANAGER", "SHOW ZEB", "SHOW SEGMENT", "SHOW SERVER", "SHOW SERVICEPROVIDER",
        "SHOW TRACE", "SHOW TRANSACTION", "SHOW VARIABLE", "SHOW VERSION", "START ZEB",
        "START REMOTE_CLIENT_HANDLER", "START HTTP_SERVER", "START PERFORMANCE_COUNTER_HOST", "STOP ZEB",
        "STOP REMOTE_CLIENT_HANDLER", "STOP HTTP_SERVER", "STOP PERFORMANCE_COUNTER_HOST", "SUSPEND TRACE",
        "TRIM FACILITY", "UNLOAD DUMP", "UNREGISTER RM", "UNREGISTER RESOURCE_MANAGER", "_TEST CONNECTION",
        "_TEST MESSAGE", "_TEST NOMEMORY", "_TEST OBJECT", "_TEST WILDSTR", "_TEST HTML", "_FORMAT TIME",
        "_DIAGNOSTIC ACP", "_DIAGNOSTIC SERVER", "_DIAGNOSTIC REQUESTER", "_VIEW LOG_FILE"};
    // Each form is a path of two words, so the second must exist as a subtopic under the first; a
    // topic of the same name elsewhere does not count.
    for (const char *f : forms)
        EXPECT_GE(cifhelp_find_topic(lib, f), 0) << f;

    // HELP finds it next to the program when nothing else names it (the
    // tests' program lives elsewhere, so only the path's form is checked).
    unsetenv("ZEBHELP");
    // Dropped after the variable is removed, so that the path is worked out anew from the default
    // and not taken from an earlier lookup.
    cifhelp_forget_library();
    EXPECT_NE(std::string(cifhelp_library_path()).find("zeb.hlb"), std::string::npos);
    cifhelp_free(lib);
}

} // namespace
