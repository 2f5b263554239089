// The command parser against a small table set (cdu_test_tables.h): what
// a routine sees through cdu_present / cdu_get_value for each line, and the
// status and the one message line of each refused line.
#include "cif/cdu.h"
#include "runtime/err.h"
#include "tests/cif_cdu/cdu_test_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_out;              // what the routine saw
std::vector<std::string> g_err; // the message lines handed to the error routine

void on_error(const char *line) { g_err.emplace_back(line); }

char status_letter(zeb_status_t s)
{
    if (s == CDU_STS_PRESENT)
        return 'P';
    if (s == CDU_STS_DEFAULTED)
        return 'D';
    if (s == CDU_STS_NEGATED)
        return 'N';
    if (s == CDU_STS_ABSENT)
        return 'A';
    return '?';
}

// All values of one name, walked with cdu_get_value, joined by '|'.
std::string walk(const char *name)
{
    std::string out;
    char buf[CDU_VALUE_SIZE];
    for (int i = 0; i < 50; i++) {
        zeb_status_t s = cdu_get_value(name, buf);
        if (s == CDU_STS_ABSENT)
            return out;
        if (i > 0)
            out += '|';
        out += buf;
        if (s == CDU_STS_NEGATED)
            return out;
    }
    return out + "<no end>";
}

const char *const kQualifiers[] = {"FULL", "NODE", "CLUSTER", "X", "FORMAT", "OUTPUT", "COLOURS", "LEVEL", "ITEM",
                                   "BLOCKS", "ALL", "Y", "KEY", "A", "B", "C", "Q", "R"};

// The default routine: "tag VERB P1x=v|v ... /NAMEx=v|v ...".
zeb_status_t dump(int tag)
{
    char buf[CDU_VALUE_SIZE];
    g_out = cdut_tag_names[tag];
    EXPECT_EQ(cdu_get_value("$VERB", buf), CDU_STS_PRESENT);
    g_out += std::string(" ") + buf;
    for (int k = 1; k <= 8; k++) {
        std::string p = "P" + std::to_string(k);
        zeb_status_t s = cdu_present(p.c_str());
        if (s == CDU_STS_ABSENT)
            continue;
        g_out += " " + p + status_letter(s) + "=" + walk(p.c_str());
    }
    for (const char *q : kQualifiers) {
        zeb_status_t s = cdu_present(q);
        if (s == CDU_STS_ABSENT)
            continue;
        g_out += std::string(" /") + q + status_letter(s) + "=" + walk(q);
    }
    return ZEB_STS_OK;
}

class CduTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(err_first_call(), ZEB_STS_OK);
        ASSERT_EQ(zeb_first_call(), ZEB_STS_OK);
        ASSERT_EQ(cdu_first_call(), ZEB_STS_OK);
    }
    void SetUp() override
    {
        g_out.clear();
        g_err.clear();
        cdut_hook = dump;
    }
    void TearDown() override { cdut_hook = nullptr; }
    static zeb_status_t parse(const std::string &line) { return cdu_parse_with(cdut_tables(), line.c_str(), on_error); }
};

struct row_t {
    const char *line;
    const char *expect; // what the routine saw, or the error: "!CODE" or "!CODE \ARG\"
};

std::string describe_error(zeb_status_t sts)
{
    // "!IVVERB \SETX\" from "%ZEB-F-IVVERB, unrecognized ...\n \SETX\"
    if (g_err.size() != 1)
        return "error routine called " + std::to_string(g_err.size()) + " times";
    const std::string &line = g_err[0];
    std::string want_prefix = std::string("%ZEB-F-") + err_get_code_text(sts) + ",";
    if (line.compare(0, want_prefix.size(), want_prefix) != 0)
        return "message line " + line + " does not show " + want_prefix;
    std::string out = std::string("!") + err_get_code_text(sts);
    size_t nl = line.find('\n');
    if (nl != std::string::npos)
        out += line.substr(nl + 1);
    return out;
}

// The whole language on one table of lines.
TEST_F(CduTest, LinesParseAsTheTablesSay)
{
    const row_t rows[] = {
        // verbs: table order, the 4-character rule, minimum lengths
        {"SE", "!ABVERB"},
        {"SEN", "send SEND"},
        {"SET NODE alpha", "setnode SET P1P=NODE P2P=alpha"},
        {"SETX", "!IVVERB \\SETX\\"},
        {"setx", "!IVVERB \\SETX\\"},
        {"SHOWNODE NODE", "shownode SHOW P1P=NODE"},
        {"show node", "shownode SHOW P1P=node"},
        {"\"\"", "!ABVERB"},
        {"S\xc3\xa9T", "!IVVERB \\S\xc3\xa9T\\"},
        // keywords: every typed character, minimum length, syntax change
        {"SHOW R", "!ABKEYW"},
        {"SHOW RD", "showrdm SHOW P1P=RD"},
        {"SHOW REQ", "showreq SHOW P1P=REQ"},
        {"SHOW REQUESTERS", "!IVKEYW \\REQUESTERS\\"},
        {"SET N,L", "!NOLIST"},
        {"SET", "!PARREQ \\P1\\"},
        {"SET NODE", "!PARREQ \\P2\\"},
        {"SET LOG", "setlog SET P1P=LOG"},
        // qualifiers belong to the syntax the keyword selected
        {"SHOW NODE/FULL", "shownode SHOW P1P=NODE /FULLP="},
        {"SHOW/FULL NODE", "!IVQUAL \\FULL\\"},
        // negation
        {"SHOW NODE/NOFULL", "shownode SHOW P1P=NODE /FULLN="},
        {"LIST a/NODE=x", "list LIST P1P=a /NODEP=x /OUTPUTD=SYS$OUTPUT"},
        {"LIST a/NONODE", "list LIST P1P=a /NODEN= /OUTPUTD=SYS$OUTPUT"},
        {"LIST a/NO=x", "list LIST P1P=a /NODEP=x /OUTPUTD=SYS$OUTPUT"},
        {"LIST a/NOCLUSTER", "!NOTNEG \\NOCLUSTER\\"},
        {"LIST a/NOXYZ", "!IVQUAL \\NOXYZ\\"},
        {"LIST a/N", "!ABKEYW"},
        {"LIST a/FULLER", "list LIST P1P=a /FULLP= /OUTPUTD=SYS$OUTPUT"},
        // hyphens: a value before a digit, a qualifier otherwise
        {"LIST -5", "list LIST P1P=-5 /OUTPUTD=SYS$OUTPUT"},
        {"LIST a -FULL", "list LIST P1P=a /FULLP= /OUTPUTD=SYS$OUTPUT"},
        {"LIST a-b", "list LIST P1P=a-b /OUTPUTD=SYS$OUTPUT"},
        // lists
        {"LIST A,,B", "list LIST P1P=A||B /OUTPUTD=SYS$OUTPUT"},
        {"LIST A , B", "list LIST P1P=A|B /OUTPUTD=SYS$OUTPUT"},
        {"LIST A,", "!VALREQ"},
        {"LIST A,,", "!VALREQ"},
        {"LIST A/FULL,B", "list LIST P1P=A|B /FULLP= /OUTPUTD=SYS$OUTPUT"},
        {"LIST ,A", "!NOLIST"},
        {"SHOW,NODE", "!NOLIST"},
        {"LIST/FULL,A", "!PARMDEL \\,\\"},
        {"LIST A/FULL,/X", "!PARMDEL \\/\\"},
        {"LIST A/X=(A,,B)", "list LIST P1P=A /X" "P=A||B /OUTPUTD=SYS$OUTPUT"},
        {"LIST A/X=(\"p q\",r)", "list LIST P1P=A /XP=p q|r /OUTPUTD=SYS$OUTPUT"},
        {"LIST A/X=()", "!VALREQ"},
        {"LIST A/X=(a", "!VALREQ"},
        {"LIST A/X=(a,", "!VALREQ"},
        {"LIST A/X=/FULL", "!VALREQ"},
        {"LIST A/X=", "!VALREQ"},
        {"LIST A B", "!MAXPARM"},
        // quotes, case, comments
        {"LIST \"a \"\"b\"\" C\"", "list LIST P1P=a \"b\" C /OUTPUTD=SYS$OUTPUT"},
        {"LIST \"a\"\"b\"", "list LIST P1P=a\"b /OUTPUTD=SYS$OUTPUT"},
        {"LIST \"open", "list LIST P1P=open /OUTPUTD=SYS$OUTPUT"},
        {"LIST a\"b", "list LIST P1P=a\"b /OUTPUTD=SYS$OUTPUT"},
        {"LIST Ab/X=Cd", "list LIST P1P=Ab /XP=Cd /OUTPUTD=SYS$OUTPUT"},
        {"LIST a ! /FULL and more", "list LIST P1P=a /OUTPUTD=SYS$OUTPUT"},
        {"LIST \"a!b\"", "list LIST P1P=a!b /OUTPUTD=SYS$OUTPUT"},
        {"LIST \xc3\xa9t\xc3\xa9\x01", "list LIST P1P=\xc3\xa9t\xc3\xa9\x01 /OUTPUTD=SYS$OUTPUT"},
        // the last one wins; a default never replaces what was given
        {"LIST A/X=1/X=(2,3)", "list LIST P1P=A /XP=2|3 /OUTPUTD=SYS$OUTPUT"},
        {"LIST A/NOFULL/FULL", "list LIST P1P=A /FULLP= /OUTPUTD=SYS$OUTPUT"},
        {"LIST A/OUTPUT=f.txt", "list LIST P1P=A /OUTPUTP=f.txt"},
        {"LIST A/OUTPUT", "list LIST P1P=A /OUTPUTP=SYS$OUTPUT"},
        {"LIST A/COLOURS", "list LIST P1P=A /OUTPUTD=SYS$OUTPUT /COLOURSP=RED|dark blue"},
        // values a qualifier must or must not have
        {"LIST A/FORMAT", "!VALREQ"},
        {"LIST A/FORMAT=ht", "list LIST P1P=A /FORMATP=ht /OUTPUTD=SYS$OUTPUT"},
        {"LIST A/FORMAT=xml", "!IVKEYW \\XML\\"},
        {"LIST A/FORMAT=(TEXT,HTML)", "!NOLIST"},
        {"LIST A/LEVEL", "!VALREQ"},
        {"LIST A/FULL=3", "!NOVALU"},
        {"LIST A/", "!NOKEYW"},
        {"LIST A/\"FULL\"", "!NOKEYW"},
        // elements that cannot begin
        {"LIST (", "!PARMDEL \\(\\"},
        {"LIST A =B", "!PARMDEL \\=\\"},
        {"LIST A)", "!PARMDEL \\)\\"},
        {"/FULL", "!IVQUAL \\FULL\\"},
        {",A", "!PARMDEL \\,\\"},
        // lines without a verb
        {"", ""},
        {"   \t ", "!IVVERB \\\\"},
        {"! a comment", "!IVVERB \\\\"},
        // a qualifier of a parameter value needs a parameter
        {"LIST A/ITEM=i", "list LIST P1P=A /OUTPUTD=SYS$OUTPUT /ITEMP=i"},
        {"LIST/ITEM=i A", "!IVQUAL \\ITEM\\"},
        // DISALLOW, with the entity it names
        {"CLEAR/ALL/X", "!CONFLICT \\X\\"},
        {"CLEAR/ALL/Y", "!CONFLICT \\Y\\"},
        {"CLEAR/ALL/X/Y", "!CONFLICT \\Y\\"},
        {"CLEAR/ALL", "clear CLEAR /ALLP="},
        {"CLEAR/X/Y", "clear CLEAR /XP= /YP="},
        {"DEFINE", "!CONFLICT \\KEY\\"},
        {"DEFINE/KEY", "defkey DEFINE /KEYP="},
        {"TWO/A/C", "!CONFLICT \\C\\"},
        {"TWO/B", "two TWO /BP="},
        // the rest of the line, verbatim
        {"CALL show x/full ! not \"a\" comment", "call CALL P1P=show x/full ! not \"a\" comment"},
        {"CALL \"q\" r", "call CALL P1P=\"q\" r"},
        {"CALL", "call CALL"},
        {"NEST", "!PARREQ \\P1\\"},
        // defaults of parameters (a keyword one matched as typed) and qualifiers
        {"DEFP", "defp DEFP P1D=dflt P2D=te /QD=qd /RD="},
        {"DEFP x TEXT/NOR", "defp DEFP P1P=x P2P=TEXT /QD=qd /RN="},
        {"DEFP x T", "!ABKEYW"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.line);
        g_out.clear();
        g_err.clear();
        zeb_status_t sts = parse(r.line);
        if (r.expect[0] == '!') {
            EXPECT_EQ(ZEB_STS_SEV(sts), static_cast<uint32_t>(ZEB_SEV_F));
            EXPECT_EQ(describe_error(sts), r.expect);
            EXPECT_EQ(g_out, "") << "a routine ran for a refused line";
        } else {
            EXPECT_EQ(sts, ZEB_STS_OK);
            EXPECT_TRUE(g_err.empty()) << g_err[0];
            EXPECT_EQ(g_out, r.expect);
        }
        EXPECT_STREQ(cdu_current_command_line(), "no active command");
    }
}

// A qualifier with positional placement after a keyword that changed the
// syntax goes to the command while no value has been given after the
// keyword, and to that value afterwards.
TEST_F(CduTest, PositionalQualifierAttachesToTheValueBeforeIt)
{
    cdut_hook = [](int) -> zeb_status_t {
        char buf[CDU_VALUE_SIZE];
        g_out.clear();
        for (const char *p : {"JOURNAL_NAME", "DISK"}) {
            while (cdu_get_value(p, buf) == CDU_STS_PRESENT) {
                g_out += std::string(buf) + ":";
                char blocks[CDU_VALUE_SIZE];
                zeb_status_t s = cdu_get_value("BLOCKS", blocks);
                g_out += s == CDU_STS_PRESENT ? blocks : "-";
                while (s == CDU_STS_PRESENT) // to the end of its walk, for the next value
                    s = cdu_get_value("BLOCKS", buf);
                g_out += " ";
            }
        }
        return ZEB_STS_OK;
    };
    EXPECT_EQ(parse("CREATE JOURNAL DISK1/BLOCKS=5000 DISK2"), ZEB_STS_OK);
    EXPECT_EQ(g_out, "DISK1:5000 DISK2:- ");
    EXPECT_EQ(parse("CREATE JOURNAL/BLOCKS=5000 DISK1 DISK2"), ZEB_STS_OK);
    EXPECT_EQ(g_out, "DISK1:5000 DISK2:5000 ");
    EXPECT_EQ(parse("CREATE JOURNAL DISK1 DISK2/BLOCKS=7"), ZEB_STS_OK);
    EXPECT_EQ(g_out, "DISK1:- DISK2:7 ");
    EXPECT_TRUE(g_err.empty());
}

// cdu_get_value walks one value per call, gives ABSENT once after the last
// and then starts again; qualifiers and unknown names behave alike.
TEST_F(CduTest, GetValueWalksAndRestarts)
{
    cdut_hook = [](int) -> zeb_status_t {
        char buf[CDU_VALUE_SIZE];
        g_out.clear();
        for (const char *name : {"P1", "P1", "P1", "P1", "P1", "WHAT", "X", "X", "X", "X", "FULL", "NOSUCH"}) {
            std::strcpy(buf, "junk");
            zeb_status_t s = cdu_get_value(name, buf);
            g_out += std::string(name) + status_letter(s) + "=" + buf + " ";
        }
        g_out += std::string("line=") + cdu_current_command_line();
        return ZEB_STS_OK;
    };
    EXPECT_EQ(parse("LIST A,,B/X=x/NOFULL"), ZEB_STS_OK);
    EXPECT_EQ(g_out, "P1P=A P1P= P1P=B P1A= P1P=A WHATP= XP=x XA= XP=x XA= FULLN= NOSUCHA= "
                     "line=LIST A,,B/X=x/NOFULL");

    // outside a routine nothing is found
    char buf[CDU_VALUE_SIZE] = "junk";
    EXPECT_EQ(cdu_get_value("P1", buf), CDU_STS_ABSENT);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cdu_present("$VERB"), CDU_STS_ABSENT);
}

// The queries see the innermost parse; ten parses nest, an eleventh is
// refused before it reads anything, and the ten around it go on.
int g_depth;
int g_max_depth;
std::vector<zeb_status_t> g_inner_status;
std::vector<std::string> g_lines_after;

zeb_status_t nest(int tag)
{
    if (tag != cdut_nest)
        return dump(tag);
    char inner[CDU_VALUE_SIZE];
    EXPECT_EQ(cdu_get_value("COMMAND_LINE", inner), CDU_STS_PRESENT);
    std::string own = cdu_current_command_line();
    g_depth++;
    if (g_depth > g_max_depth)
        g_max_depth = g_depth;
    zeb_status_t s = cdu_parse_with(cdut_tables(), inner, on_error);
    g_depth--;
    g_inner_status.push_back(s);
    // back in this routine's own parse
    EXPECT_EQ(cdu_current_command_line(), own);
    char again[CDU_VALUE_SIZE];
    cdu_get_value("P1", again); // the walk above gave the only value; this ends it
    EXPECT_EQ(cdu_get_value("P1", again), CDU_STS_PRESENT);
    EXPECT_STREQ(again, inner);
    return s;
}

TEST_F(CduTest, TenParsesNestAndTheEleventhIsRefused)
{
    cdut_hook = nest;
    g_depth = g_max_depth = 0;
    g_inner_status.clear();
    std::string line;
    for (int i = 0; i < 9; i++)
        line += "NEST ";
    line += "SEND x";
    EXPECT_EQ(parse(line), ZEB_STS_OK);
    EXPECT_EQ(g_max_depth, 9);
    EXPECT_EQ(g_out, "send SEND P1P=x");
    EXPECT_TRUE(g_err.empty());

    g_depth = g_max_depth = 0;
    g_inner_status.clear();
    g_out.clear();
    line = "NEST " + line;
    zeb_status_t sts = parse(line);
    EXPECT_EQ(sts, ZEB_STS_FATAL(CDU_STS_TOODEEP));
    EXPECT_EQ(g_max_depth, 10);
    ASSERT_EQ(g_inner_status.size(), 10u); // every level ran on after the refusal
    for (zeb_status_t s : g_inner_status)
        EXPECT_EQ(s, ZEB_STS_FATAL(CDU_STS_TOODEEP));
    EXPECT_EQ(g_out, "") << "the eleventh line ran";
    ASSERT_EQ(g_err.size(), 1u);
    EXPECT_EQ(g_err[0].rfind("%CDU-F-TOODEEP,", 0), 0u) << g_err[0];
    EXPECT_STREQ(cdu_current_command_line(), "no active command");

    // and the engine is whole afterwards
    cdut_hook = dump;
    EXPECT_EQ(parse("SEND y"), ZEB_STS_OK);
    EXPECT_EQ(g_out, "send SEND P1P=y");
}

// The first (innermost) error is the one shown, once.
TEST_F(CduTest, OnlyTheInnermostErrorIsReported)
{
    cdut_hook = nest;
    g_depth = g_max_depth = 0;
    EXPECT_EQ(parse("NEST NEST SETX"), ZEB_STS_FATAL(ZEB_STS_IVVERB));
    ASSERT_EQ(g_err.size(), 1u);
    EXPECT_EQ(g_err[0], "%ZEB-F-IVVERB, unrecognized command verb - check validity and spelling\n \\SETX\\");
}

// Lines no operator types: nothing crashes, no state is left behind.
TEST_F(CduTest, HugeAndBinaryLinesAreRefusedCleanly)
{
    // a value as long as the pool leaves room for
    EXPECT_EQ(parse("LIST " + std::string(2000, 'W')), ZEB_STS_OK);
    EXPECT_EQ(g_out.size(), std::string("list LIST P1P= /OUTPUTD=SYS$OUTPUT").size() + 2000);
    g_out.clear();

    g_err.clear();
    EXPECT_EQ(parse("LIST " + std::string(2048, 'W')), ZEB_STS_FATAL(ZEB_STS_CMDTOOLON));
    EXPECT_EQ(describe_error(ZEB_STS_FATAL(ZEB_STS_CMDTOOLON)), "!CMDTOOLON");

    std::string many = "LIST A";
    while (many.size() < (1u << 20))
        many += ",bb";
    g_err.clear();
    EXPECT_EQ(parse(many), ZEB_STS_FATAL(ZEB_STS_CMDTOOLON)); // the names and values overflow the pool
    g_err.clear();
    EXPECT_EQ(parse("CALL " + std::string(1u << 20, 'c')), ZEB_STS_FATAL(ZEB_STS_CMDTOOLON));
    g_err.clear();
    EXPECT_EQ(parse("LIST \"" + std::string(1u << 20, 'q')), ZEB_STS_FATAL(ZEB_STS_CMDTOOLON));
    g_err.clear();
    EXPECT_EQ(parse(std::string(1u << 20, ' ')), ZEB_STS_FATAL(ZEB_STS_IVVERB));
    g_err.clear();
    std::string quals = "LIST A";
    while (quals.size() < 4000)
        quals += "/FU";
    EXPECT_EQ(parse(quals), ZEB_STS_FATAL(ZEB_STS_CMDTOOLON));

    // every byte value except NUL, in every position of a short line
    for (int b = 1; b < 256; b++) {
        for (const char *fmt : {"%c", "LIST %c", "LIST A/%c", "LIST A/X=(%c", "CALL %c", "SHOW %c"}) {
            char line[32];
            std::snprintf(line, sizeof line, fmt, b);
            g_err.clear();
            zeb_status_t s = parse(line);
            EXPECT_TRUE(zeb_sts_ok(s) || g_err.size() == 1u) << line;
        }
    }

    // the pool and the node arenas are empty again after each parse
    g_out.clear();
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(parse("LIST A,B,C/X=(1,2,3)/ITEM=i/FULL"), ZEB_STS_OK);
    // (ITEM hangs on C; after the walk of P1 the current value is A again)
    EXPECT_EQ(g_out, "list LIST P1P=A|B|C /FULLP= /XP=1|2|3 /OUTPUTD=SYS$OUTPUT");
}

} // namespace
