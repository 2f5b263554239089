// Command lines parsed by the real engine against the real tables: every
// form in its shortest abbreviation reaches its routine, and the parse
// errors, conflicts and placements the tables decide.
#include <gtest/gtest.h>

#include "cif/cdu.h"
#include "cif/cif_out.h"
#include "cif/cif_tables.h"
#include "runtime/err.h"

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The parser takes a plain function pointer with no context argument, so what it reports has to
// land in globals. They hold the result of one parse only: parse() resets both before it starts,
// and a test must read them before it parses again.
std::string g_error_line;
int g_error_calls;

// Keeps its own copy of the text, so the caller's buffer may change after the call. A second
// message overwrites the first while the count goes on, which is why the tests check the count as
// well: a line reported twice would otherwise look the same as one reported once.
void remember_error(const char *line)
{
    g_error_line = line;
    ++g_error_calls;
}

class CifParse : public ::testing::Test {
protected:
    // gtest runs this once, before the first test of the fixture, and its void return is what
    // allows ASSERT here. Tests outside the fixture do not get these calls and have to make the
    // ones they need themselves, as FormsNotBuiltSayNotAvailableAndFail does.
    static void SetUpTestSuite()
    {
        // the message lines of the parse errors and of the routines
        ASSERT_EQ(err_first_call(), ZEB_STS_OK);
        ASSERT_EQ(zeb_first_call(), ZEB_STS_OK);
        ASSERT_EQ(cdu_first_call(), ZEB_STS_OK);
    }
    // Parses `line` against `set` with the output captured.
    zeb_status_t parse(const char *line, const cdu_table_set_t *set = cif_command_tables())
    {
        // Clearing first lets a test read zero calls as proof that this very line parsed without a
        // message; otherwise the count would run on from one table row to the next.
        g_error_line.clear();
        g_error_calls = 0;
        // The latest status outlives a command, so it is put back to success and each line starts
        // from the same state, whatever the routine of the line before left there.
        cif_set_latest_status(ZEB_STS_OK);
        // gtest allows one stdout capture at a time, so every capture must be ended before the
        // next begins. Nothing between here and GetCapturedStdout may return early, or the next
        // parse would abort the test program.
        testing::internal::CaptureStdout();
        // Parsing and running are one call: when the line is accepted, the routine of the final
        // syntax runs inside it and its status comes back. A failing status alone therefore does
        // not say who failed; a count of zero in g_error_calls shows that it was the routine and
        // not the parse.
        zeb_status_t st = cdu_parse_with(set, line, remember_error);
        output = testing::internal::GetCapturedStdout();
        return st;
    }
    // What the last parse printed to stdout, replaced on each call. Parse errors do not have to
    // appear here, since they go to remember_error; the tests look here for the text of a routine
    // that ran.
    std::string output;
};

// The shortest line of a form: the verb and each keyword cut to its
// minimum length, then whatever the final syntax requires.
struct form_row_t {
    // Serves as the label in a failure report and is not compared with anything, so two rows may
    // share it, as the two LIST /DUMP rows do. What is checked is `line` against `text`.
    const char *form;
    const char *line;  // the shortest abbreviation and the values it needs
    const char *text;  // what the routine not built says
};

// The verbs of the command-line process are built: outside that process
// (this test runs as an application) they refuse to run, with a failure.
const form_row_t k_form_rows[] = {
    {"ADD FACILITY", "AD F/RO=N1", "command being executed in wrong place"},
    {"ATTACH", "AT PROC", "command being executed in wrong place"},
    {"BECOME COMSERV", "B C", "command being executed in wrong place"},
    {"BECOME ACP", "B A", "command being executed in wrong place"},
    {"CALL", "CA ZEB_GET_TID", "command being executed in wrong place"},
    {"CLEAR", "CL", "CLEAR is not available yet"},
    {"CONNECT", "CONN NODE1", "command being executed in wrong place"},
    {"CONVERT LOGFILE", "CONV L F.LOG", "command being executed in wrong place"},
    {"CREATE FACILITY", "CR F/AL=N1", "command being executed in wrong place"},
    {"CREATE JOURNAL", "CR J D1", "command being executed in wrong place"},
    {"CREATE PARTITION", "CR PA", "command being executed in wrong place"},
    {"CREATE PROBLEM", "CR PR P1", "CREATE PROBLEM is not available yet"},
    {"CREATE CONNECTIONPOOL", "CR C/PASSWORD=x", "CREATE CONNECTIONPOOL is not available yet"},
    {"DEBUG RDM", "DEB RD", "command being executed in wrong place"},
    {"DEFINE /KEY", "DEF/K PF1 \"SHOW NODE\"", "command being executed in wrong place"},
    {"DELETE FACILITY", "DEL F FAC1", "command being executed in wrong place"},
    {"DISCONNECT LINK", "DISC L L1", "command being executed in wrong place"},
    {"DISPLAY SYMBOLIC", "DISP SY", "DISPLAY SYMBOLIC is not available yet"},
    {"DO_COMMAND", "DO ls -l", "command being executed in wrong place"},
    {"DUMP SYSBROWSER", "DU SY ROUTER", "command being executed in wrong place"},
    {"DUMP JOURNAL", "DU J/TID=5/MESS", "command being executed in wrong place"},
    {"EXTEND FACILITY", "EXT F/BAC=N2", "command being executed in wrong place"},
    {"HELP", "HE SET", "command being executed in wrong place"},
    {"HIDE PROBLEM", "HI P P1/FA=F/RO=ROUTER/SE=ERROR/ALLN", "HIDE PROBLEM is not available yet"},
    {"INITIALIZE JOURNAL", "I J", "command being executed in wrong place"},
    {"LIST", "LI", "command being executed in wrong place"},
    {"LIST /DUMP", "LI/D", "command being executed in wrong place"},
    {"LIST /DUMP", "LI/D/RE *", "command being executed in wrong place"},
    {"LOAD DUMP", "LOA D/FI=x.raw/FO", "command being executed in wrong place"},
    {"UNLOAD DUMP", "UNL D", "command being executed in wrong place"},
    {"DUMP PROCESS", "DU P/SE/FI=x.raw", "command being executed in wrong place"},
    {"SHOW ALLOCATIONS", "SH A/D/SU=knl/M=k.cpp/L=1/FU", "command being executed in wrong place"},
    {"SHOW ALLOCATIONS", "SH A/AD=0x10/U", "command being executed in wrong place"},
    {"FLUSH NAME_CACHE", "F N", "command being executed in wrong place"},
    {"SET COUNTER", "SET CO", "command being executed in wrong place"},
    {"START REMOTE_CLIENT_HANDLER", "STA RE", "command being executed in wrong place"},
    {"STOP REMOTE_CLIENT_HANDLER", "STO RE", "command being executed in wrong place"},
    {"LIST /REQUEST_INFO", "LI/REQ", "command being executed in wrong place"},
    {"MODIFY JOURNAL", "MOD J/B=10", "command being executed in wrong place"},
    {"REGISTER RESOURCE_MANAGER", "REG RE RM1", "REGISTER RM is not available yet"},
    {"ZEB_OPEN_CHANNEL", "ZEB_O", "command being executed in wrong place"},
    {"ZEB_SET_USER_HANDLE", "ZEB_SET_USER_H", "command being executed in wrong place"},
    {"ZEB_SEND_TO_SERVER", "ZEB_SEN A,B", "command being executed in wrong place"},
    {"SET TRACE", "SET TRAC", "command being executed in wrong place"},
    {"SET TRANSACTION", "SET TRAN", "command being executed in wrong place"},
    {"SHOW CONFIGURATION PARENT", "SH CONF P/REF=ON/MO=ALARM/VI=SIMPLE",
     "SHOW CONFIGURATION PARENT is not available yet"},
    {"SHOW CONFIGURATION INFORMATION", "SH CONF IN/VI=x/MO=y",
     "SHOW CONFIGURATION INFORMATION is not available yet"},
    {"SHOW KEY /ALL", "SH K/A", "command being executed in wrong place"},
    {"SHOW REQUESTER", "SH REQ", "command being executed in wrong place"},
    {"SHOW RDM", "SH RD", "command being executed in wrong place"},
    {"SHOW RESOURCE_MANAGER", "SH RES", "SHOW RM is not available yet"},
    {"SHOW VERSION", "SH VE", "command being executed in wrong place"},
    {"SPAWN", "SP", "command being executed in wrong place"},
    {"START PERFORMANCE_COUNTER_HOST", "STA P", "command being executed in wrong place"},
    {"_STS_EXIT", "_S SHOW NODE", "command being executed in wrong place"},
    {"STOP HTTP_SERVER", "STO H", "command being executed in wrong place"},
    {"DISCONNECT SERVER", "DISC S", "command being executed in wrong place"},
    {"TRIM FACILITY", "T F/R=N1", "command being executed in wrong place"},
    {"WAIT", "W", "command being executed in wrong place"},
    {"XA_COMMIT", "XA_COMM", "command being executed in wrong place"},
    {"_RAISE CLIENT", "_R B CL", "command being executed in wrong place"},
    {"_TEST NOMEMORY ACP", "_T N A", "command being executed in wrong place"},
    {"_TEST CONNECTION", "_T C N1 TCP", "command being executed in wrong place"},
    {"_DIAGNOSTIC SERVER", "_D S WHAT", "command being executed in wrong place"},
    {"_VIEW LOG_FILE", "_V L", "_VIEW LOG_FILE is not available yet"},
};

TEST_F(CifParse, ShortestAbbreviationsReachTheirRoutines)
{
    for (const auto &row : k_form_rows) {
        SCOPED_TRACE(row.form);
        // For example "SH K/A" has to be taken as SHOW, then KEY, then /ALL. Raising a minimum
        // length in the tables, or adding a name that shares the same first letters, makes such a
        // row fail with a parse error instead of reaching the routine.
        zeb_status_t st = parse(row.line);
        // Both kinds of row end in this same status: a routine whose worker is not built and a
        // command-line verb that refuses to run in this process. The text checked below tells the
        // two apart, and for a form not built it names the form as well.
        EXPECT_EQ(st, ZEB_STS_FUNCNOTSUP) << row.line << " -> " << g_error_line;
        EXPECT_EQ(g_error_calls, 0) << g_error_line;
        EXPECT_NE(output.find(row.text), std::string::npos) << output;
    }
}

// Every verb typed at its minimum length is that verb: with nothing after
// it the verb's own routine runs, or the parse asks for the keyword.
TEST_F(CifParse, EveryVerbAtItsMinimumLength)
{
    // The verbs fill the first 90 entries of the syntax array and the nameless sub-syntaxes
    // follow, so an index below 90 is a verb. VerbsInTheirOrderWithTheirMinimumLengths holds the
    // table to that; adding a verb means raising the number in both places.
    const cdu_table_set_t *t = cif_command_tables();
    for (int i = 0; i < 90; ++i) {
        const cdu_syntax_t &v = t->syntaxes[i];
        // Takes the first min_length characters of the name: SHOW with 2 gives "SH", DEFINE with 3
        // gives "DEF". Using the table's own length keeps this test in step when a minimum
        // changes.
        std::string typed(v.name, static_cast<size_t>(v.min_length));
        SCOPED_TRACE(typed);
        zeb_status_t st = parse(typed.c_str());
        EXPECT_FALSE(zeb_sts_same(st, ZEB_STS_IVVERB)) << g_error_line;
        EXPECT_FALSE(zeb_sts_same(st, ZEB_STS_ABVERB)) << g_error_line;
        // A verb without a routine only leads on to sub-syntaxes, so typed alone it has nothing to
        // run: "SH" lacks its keyword and gives PARREQ. For verbs that have a routine no
        // particular status is asked for, because some of them need parameters and others run at
        // once.
        if (v.routine == nullptr) {
            // the keyword that leads on is required (DEFINE's rule asks for /KEY)
            EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_PARREQ) || zeb_sts_same(st, ZEB_STS_CONFLICT)) << g_error_line;
        }
        // A verb with a minimum of 1, such as BECOME or QUIT, has no shorter form, and cutting it
        // further would parse an empty line.
        if (v.min_length > 1) {
            // one character fewer is ambiguous or another verb, never this one silently
            std::string shorter(v.name, static_cast<size_t>(v.min_length - 1));
            zeb_status_t s2 = parse(shorter.c_str());
            // SET with 3 is cut to "SE", which could also be SEND, so the parse reports ABVERB and
            // must do so exactly once. When the shorter text happens to select some other verb, no
            // status is demanded, since that depends on the verb found.
            if (zeb_sts_same(s2, ZEB_STS_ABVERB)) {
                EXPECT_EQ(g_error_calls, 1);
            }
        }
    }
}

// Shared by two tests that read `shown` differently. ErrorsTheTablesDecide searches the message
// line for it; JavaFormsTakeTheQualifiersOfTheirCommands does so for parse errors, but searches
// the routine's output when the expected status is ZEB_STS_FUNCNOTSUP.
struct error_row_t {
    const char *line;
    zeb_status_t status;
    const char *shown;  // text on the message line, or ""
};

TEST_F(CifParse, ErrorsTheTablesDecide)
{
    // Several rows differ from a valid line by one detail. SHOWNODE is read as SHOW, so it fails
    // for want of its keyword and not as an unknown verb. SHOW/FULL NODE fails because a qualifier
    // is looked up in the syntax reached so far, and /FULL belongs to the one that NODE leads to.
    // SHOW R fits REQUESTER, RDM, RM and RESOURCE_MANAGER at once.
    const error_row_t k_rows[] = {
        {"SE", ZEB_STS_ABVERB, ""},
        {"SETX", ZEB_STS_IVVERB, "\\SETX\\"},
        {"SHOWNODE", ZEB_STS_PARREQ, ""},
        {"SHOW/FULL NODE", ZEB_STS_IVQUAL, "FULL"},
        {"SHOW R", ZEB_STS_ABKEYW, ""},
        {"SHOW NODE/FORMAT", ZEB_STS_VALREQ, ""},
        {"SET FACILITY/NOCLUSTER", ZEB_STS_NOTNEG, "CLUSTER"},
        {"CLEAR/ALL/X=1", ZEB_STS_CONFLICT, ""},
        {"DEFINE", ZEB_STS_CONFLICT, ""},
        {"MODIFY JOURNAL", ZEB_STS_CONFLICT, ""},
        {"SET LINK L1/ENABLE/DISABLE", ZEB_STS_CONFLICT, ""},
        {"CREATE FACILITY F1", ZEB_STS_CONFLICT, ""},
        {"CREATE FACILITY F1/ROUTER=A/RM=X/RESOURCE_MANAGER=Y", ZEB_STS_CONFLICT, ""},
        {"SHOW FACILITY/DELTA", ZEB_STS_CONFLICT, "DELTA"},
        {"ZEB_GET_TID/CHANNEL_NAME=C/XA_CHANNEL", ZEB_STS_CONFLICT, ""},
        {"DUMP JOURNAL/MESSAGE_NUMBER=3", ZEB_STS_CONFLICT, ""},
        {"SHOW CONFIGURATION PARENT/MODE=ALARM", ZEB_STS_CONFLICT, ""},
        {"_TEST WILDSTR A*/STRINGS=(A,B)/DIRECTORY=D", ZEB_STS_CONFLICT, ""},
        {"SHOW NODE X", ZEB_STS_MAXPARM, ""},
        {"SHOW NODE/NOSUCH", ZEB_STS_IVQUAL, "SUCH"},
        {"EXIT/ALL", ZEB_STS_IVQUAL, ""},
        {"SET TRANSACTION/STATE=BOGUS", ZEB_STS_IVKEYW, "BOGUS"},
        {"DELETE FACILITY", ZEB_STS_PARREQ, ""},
        {"SHOW JOURNAL/FULL=3", ZEB_STS_NOVALU, ""},
        {"LOG A,B", ZEB_STS_NOLIST, ""},
    };
    for (const auto &row : k_rows) {
        SCOPED_TRACE(row.line);
        zeb_status_t st = parse(row.line);
        // The status is printed in hexadecimal on failure, together with the message line, so that
        // a row failing with a different parse error can be told from one that was accepted.
        EXPECT_TRUE(zeb_sts_same(st, row.status)) << std::hex << st << " " << g_error_line;
        EXPECT_TRUE(zeb_sts_failed(st));
        // One bad line gives one message: the parse has to stop at its first error and not go on
        // to report others that follow from it.
        EXPECT_EQ(g_error_calls, 1);
        EXPECT_NE(g_error_line.find(row.shown), std::string::npos) << g_error_line;
        EXPECT_EQ(output.find("not available yet"), std::string::npos) << "no routine runs";
    }
}

// Every DISALLOW rule of the tables, those of forms whose workers come
// later included: each refuses its combinations (CONFLICT, before any
// routine runs) and lets the near misses through to the routine.
TEST_F(CifParse, EveryDisallowRuleRefusesItsCombinationsOnly)
{
    // Each refused line is paired where possible with a line that differs in a single item.
    // CLEAR's rule is ALL and (X or Y): /ALL/Y=2 gives 1 and (0 or 1), refused; /ALL gives 1 and
    // 0, accepted; /X=1/Y=2 gives 0 and 1, accepted. A negated qualifier counts as absent, so
    // DELETE CONNECTIONPOOL P1/NOFROMWEB passes while P1/FROMWEB does not, and a qualifier typed
    // without a value, such as /WARNING, counts as present.
    const struct {
        const char *line;
        // False means only that no DISALLOW rule and no other parse error stops the line. The
        // routine it reaches may still fail, so the status is not expected to be success.
        bool refused;
    } k_rows[] = {
        {"CLEAR/ALL/Y=2", true},
        {"CLEAR/ALL", false},
        {"CLEAR/X=1/Y=2", false},
        {"DEFINE", true},
        {"DEFINE/KEY PF1 X", false},
        {"ZEB_ACCEPT_TX/CHANNEL_NAME=C/XA_CHANNEL", true},
        {"ZEB_ACCEPT_TX/XA_CHANNEL", false},
        {"ZEB_GET_TID/CHANNEL_NAME=C/XA_CHANNEL", true},
        {"ZEB_GET_TID/CHANNEL_NAME=C", false},
        {"ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=C/XA_CHANNEL", true},
        {"ZEB_RECEIVE_MESSAGE/XA_CHANNEL", false},
        {"ZEB_REJECT_TX/CHANNEL_NAME=C/XA_CHANNEL", true},
        {"ZEB_REJECT_TX/CHANNEL_NAME=C", false},
        {"ZEB_SEND_TO_SERVER abc/CHANNEL_NAME=C/XA_CHANNEL", true},
        {"ZEB_SEND_TO_SERVER abc/XA_CHANNEL", false},
        {"ZEB_START_TX/CHANNEL_NAME=C/XA_CHANNEL", true},
        {"ZEB_START_TX/XA_CHANNEL", false},
        {"ADD FACILITY F1", true},
        {"ADD FACILITY F1/ROUTER=N1", false},
        {"ADD FACILITY F1/ROUTER=N1/RM=X/RESOURCE_MANAGER=Y", true},
        {"CREATE FACILITY F1/ALL_ROLES=N1", false},
        {"CREATE FACILITY F1/FRONTEND=N1/RM=X/RESOURCE_MANAGER=Y", true},
        {"EXTEND FACILITY F1", true},
        {"EXTEND FACILITY F1/BACKEND=N1", false},
        {"TRIM FACILITY F1/CLUSTER", true},
        {"TRIM FACILITY F1/ALL_ROLES=N1", false},
        {"MODIFY JOURNAL D1", true},
        {"MODIFY JOURNAL D1/MAXIMUM_BLOCKS=100", false},
        {"DUMP JOURNAL/MESSAGE_NUMBER=3", true},
        {"DUMP JOURNAL/TID=*/MESSAGE_NUMBER=3", false},
        {"DUMP JOURNAL/TID=*/RAW_DATA=X", true},
        {"DUMP JOURNAL/TID=*/MESSAGE_NUMBER=3/RAW_DATA=X", false},
        {"DUMP JOURNAL/LOCK/UNSUPPORTED", true},
        {"DUMP JOURNAL/LOCK", false},
        {"SET LINK L1/ENABLE/DISABLE", true},
        {"SET LINK L1/DISABLE", false},
        {"CREATE PARTITION P1/RM=A/RESOURCE_MANAGER=B", true},
        {"CREATE PARTITION P1/RESOURCE_MANAGER=B/DATASOURCE=D", true},
        {"CREATE PARTITION P1/DATASOURCE=D", false},
        {"SET PARTITION P1/SUSPEND/RESUME", true},
        {"SET PARTITION P1/IGNORE_RECOVERY/RESTART_RECOVERY", true},
        {"SET PARTITION P1/SUSPEND/IGNORE_RECOVERY", false},
        {"SET TRACE/NET_OBJECT=5", true},
        {"SET TRACE/INMEM/NET_OBJECT=5", false},
        {"SET TRACE/INMEM/SBS_OBJECT=5", true},
        {"SET TRACE/INMEM/SUBSYSTEM=CIF/SBS_OBJECT=5", false},
        {"HIDE PROBLEM X/FACILITY=F/ROLE=ROUTER/SEVERITY=ERROR", true},
        {"HIDE PROBLEM X/FACILITY=F/ROLE=ROUTER/SEVERITY=ERROR/ALLNODES", false},
        {"HIDE PROBLEM X/FACILITY=F/ROLE=ROUTER/SEVERITY=ERROR/ALLNODES/TARGET_NODES=N1", true},
        {"HIDE PROBLEM X/ROLE=ROUTER/SEVERITY=ERROR/GENERATE", true},
        {"SHOW CONFIGURATION PARENT/REFRESH=ON/MODE=ALARM", true},
        {"SHOW CONFIGURATION PARENT/REFRESH=ON/MODE=ALARM/VIEW=SIMPLE", false},
        {"SHOW CONFIGURATION ICONS/MODE=ALARM/VIEW=SIMPLE", true},
        {"SHOW CONFIGURATION ICONS/REFRESH=OFF/MODE=NAVIGATION/VIEW=PARTITION", false},
        {"SHOW CONFIGURATION INFORMATION/VIEW=X", true},
        {"SHOW CONFIGURATION INFORMATION/VIEW=X/MODE=Y", false},
        {"SHOW FACILITY/DELTA", true},
        {"SHOW FACILITY/DELTA/COUNTERS", false},
        {"SHOW TRANSACTION/ARRIVED/STARTED", true},
        {"SHOW TRANSACTION/ARRIVED", false},
        {"_TEST WILDSTR A*/STRINGS=(A,B)/DIRECTORY=D", true},
        {"_TEST WILDSTR A*/STRINGS=(A,B)", false},
        // /FROMWEB asks for the form's page: no object may be named
        {"CREATE CONNECTIONPOOL P1/FROMWEB", true},
        {"CREATE CONNECTIONPOOL/FROMWEB", false},
        {"MODIFY CONNECTIONPOOL P1/FROMWEB", true},
        {"DELETE CONNECTIONPOOL P1/FROMWEB", true},
        {"DELETE CONNECTIONPOOL P1/NOFROMWEB", false},
        {"CREATE DATASOURCE D1/FR", true},
        {"MODIFY DATASOURCE D1/FROMWEB", true},
        {"DELETE DATASOURCE/FROMWEB", false},
        {"DELETE DATASOURCE D1/FROMWEB", true},
        {"CREATE SERVICEPROVIDER S1/FROMWEB", true},
        {"MODIFY SERVICEPROVIDER S1/FROMWEB", true},
        {"MODIFY SERVICEPROVIDER/FROMWEB", false},
        {"DELETE SERVICEPROVIDER S1/FROMWEB", true},
        // a data source's resource manager takes no XA library
        {"REGISTER RM R1/DATASOURCE=D1/OPEN_STRING=x", true},
        {"REGISTER RM R1/DATASOURCE=D1/CLOSE_STRING=x", true},
        {"REGISTER RESOURCE_MANAGER R1/DATASOURCE=D1/LIBRARY_PATH=l", true},
        {"REGISTER RM R1/DATASOURCE=D1/XASWITCH_NAME=s", true},
        {"REGISTER RM R1/DATASOURCE=D1", false},
        {"REGISTER RM R1/OPEN_STRING=x/XASWITCH_NAME=s/LIBRARY_PATH=l/CLOSE_STRING=y", false},
        // an expression is remembered with its three formulas and messages;
        // the direct form is for development only
        {"REMEMBER EXPRESSION X", true},
        {"REMEMBER EXPRESSION X/WARNING=W1/ERROR=E1/FATAL=F1/MGWARN=w/MGERROR=e", true},
        {"REMEMBER EXPRESSION X/WARNING=W1/ERROR=E1/FATAL=F1/MGWARN=w/MGERROR=e/MGFATAL=f", false},
        {"REMEMBER EXPRESSION X/WARNING/ERROR/FATAL/MGWARN/MGERROR/MGFATAL", false},
        {"REMEMBER EXPRESSION X/FORMULA=F1/SEVERITY=FATAL", true},
        {"REMEMBER EXPRESSION X/FORMULA=F1/SEVERITY=FATAL/UNSUPPORTED", false},
        {"REMEMBER EXPRESSION X/WARNING/ERROR/FATAL/MGWARN/MGERROR/MGFATAL/NOUNSUPPORTED", false},
    };
    for (const auto &row : k_rows) {
        SCOPED_TRACE(row.line);
        zeb_status_t st = parse(row.line);
        if (row.refused) {
            EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_CONFLICT)) << std::hex << st << " " << g_error_line;
            EXPECT_EQ(g_error_calls, 1);
            EXPECT_EQ(output.find("not available yet"), std::string::npos) << "no routine runs";
        } else {
            // Only CONFLICT is excluded by status, but the zero count below rules out every
            // reported parse error too. A near miss that was misspelt would therefore fail here
            // and not pass for the wrong reason.
            EXPECT_FALSE(zeb_sts_same(st, ZEB_STS_CONFLICT)) << g_error_line;
            EXPECT_EQ(g_error_calls, 0) << g_error_line;
        }
    }
}

// The forms of the Java integration take the qualifiers of their own
// commands: each line reaches the routine (not built yet) or is refused
// with the parse error its qualifier table decides.
TEST_F(CifParse, JavaFormsTakeTheQualifiersOfTheirCommands)
{
    // Adjacent string literals are joined, so the long rows are one command line each. The
    // abbreviation rows sit on the border of two names: /SERV fits both SERVICEPROVIDER_NAME and
    // SERVERNAME and is ambiguous, while /SERVI is enough. In the same way /PRO fits PROPERTY and
    // PROVIDER_URL, and /PROV only the second. A new qualifier with such a beginning can turn an
    // accepted row into ABKEYW.
    const error_row_t k_rows[] = {
        // every qualifier of a connection pool, negations where allowed
        {"CREATE CONNECTIONPOOL P1/CLASSNAME=c/JNDI_NAME=j/SERVICEPROVIDER_NAME=s/PROPERTY=(a,b)/DATABASENAME=d"
         "/DESCRIPTION=x/NETWORKPROTOCOL=tcp/PASSWORD=p/PORTNUMBER=1/ROLENAME=r/SERVERNAME=h/TEST/USER=u"
         "/CON_INITIALCAPACITY=1/CON_MAXIMUMCAPACITY=2/CON_CAPACITYINCREMENT=1/NODE=(A,B)/FORMAT=HTML",
         ZEB_STS_FUNCNOTSUP, "CREATE CONNECTIONPOOL is not available yet"},
        {"CREATE CONNECTIONPOOL P1/NOCLASSNAME/NOJNDI_NAME/NOCON_INITIALCAPACITY/NOTEST/NOFROMWEB",
         ZEB_STS_FUNCNOTSUP, "CREATE CONNECTIONPOOL is not available yet"},
        {"MODIFY CONNECTIONPOOL P1/CON_MAXI=9/SERVI=s", ZEB_STS_FUNCNOTSUP,
         "MODIFY CONNECTIONPOOL is not available yet"},
        {"MODIFY CONNECTIONPOOL P1/NOCLASSNAME", ZEB_STS_NOTNEG, "CLASSNAME"},
        {"CREATE CONNECTIONPOOL P1/SERV=x", ZEB_STS_ABKEYW, ""},
        {"CREATE CONNECTIONPOOL P1/INITIAL_CAPACITY=5", ZEB_STS_IVQUAL, "INITIAL_CAPACITY"},
        {"CREATE CONNECTIONPOOL P1/MAXIMUM_CAPACITY=5", ZEB_STS_IVQUAL, "MAXIMUM_CAPACITY"},
        {"CREATE CONNECTIONPOOL P1/CLUSTER", ZEB_STS_IVQUAL, "CLUSTER"},
        {"DELETE CONNECTIONPOOL P1/PROPERTY_STRING=(a,b)/OUTPUT=f", ZEB_STS_FUNCNOTSUP,
         "DELETE CONNECTIONPOOL is not available yet"},
        {"DELETE CONNECTIONPOOL P1/CLASSNAME=c", ZEB_STS_IVQUAL, "CLASSNAME"},
        // data sources name their pool and provider with /POOL_NAME and /SERVICEPROVIDER_NAME
        {"CREATE DATASOURCE D1/JNDI_NAME=j/POOL_NAME=p/SERVICEPROVIDER_NAME=s/NODE=A", ZEB_STS_FUNCNOTSUP,
         "CREATE DATASOURCE is not available yet"},
        {"MODIFY DATASOURCE D1/P=p/S=s", ZEB_STS_FUNCNOTSUP, "MODIFY DATASOURCE is not available yet"},
        {"CREATE DATASOURCE D1/CONNECTIONPOOL=p", ZEB_STS_IVQUAL, "CONNECTIONPOOL"},
        {"DELETE DATASOURCE D1/JNDI_NAME=j", ZEB_STS_IVQUAL, "JNDI_NAME"},
        // service providers
        {"CREATE SERVICEPROVIDER S1/INITIAL_CONTEXT_FACTORY=f/OBJECT_FACTORIES=o/URL_PKG_PREFIXES=u"
         "/PROVIDER_URL=p/DNS_URL=d/PROPERTY=(a,b)/TEST=t/OUTPUT=x",
         ZEB_STS_FUNCNOTSUP, "CREATE SERVICEPROVIDER is not available yet"},
        {"MODIFY SERVICEPROVIDER S1/PROV=p", ZEB_STS_FUNCNOTSUP, "MODIFY SERVICEPROVIDER is not available yet"},
        {"MODIFY SERVICEPROVIDER S1/PRO=p", ZEB_STS_ABKEYW, ""},
        {"CREATE SERVICEPROVIDER S1/O=x", ZEB_STS_ABKEYW, ""},
        // SHOW forms: /FORMAT and /NODE, SHOW SERVICEPROVIDER also /OUTPUT
        {"SHOW CONNECTIONPOOL/FORMAT=XML/NODE=(A,B)", ZEB_STS_FUNCNOTSUP, "SHOW CONNECTIONPOOL is not available yet"},
        {"SHOW DATASOURCE D1", ZEB_STS_FUNCNOTSUP, "SHOW DATASOURCE is not available yet"},
        {"SHOW SERVICEPROVIDER/OUTPUT=x", ZEB_STS_FUNCNOTSUP, "SHOW SERVICEPROVIDER is not available yet"},
        {"SHOW DATASOURCE/OUTPUT=x", ZEB_STS_IVQUAL, "OUTPUT"},
        {"SHOW CONNECTIONPOOL/NOFORMAT", ZEB_STS_NOTNEG, "FORMAT"},
        // SET JZEB: the debug string of the ACP's bridge
        {"SET JZEB/ACP_DEBUG_STRING=x/UNSUPPORTED/FORMAT=XML", ZEB_STS_FUNCNOTSUP, "SET JZEB is not available yet"},
        {"SET JZEB/NOACP_DEBUG_STRING", ZEB_STS_FUNCNOTSUP, "SET JZEB is not available yet"},
        {"SET JZEB/FROMWEB", ZEB_STS_IVQUAL, "FROMWEB"},
        // the resource-manager forms beside them
        {"UNREGISTER RM R1/NODE=A/FORMAT=HTML/OUTPUT=x", ZEB_STS_FUNCNOTSUP, "UNREGISTER RM is not available yet"},
        {"UNREGISTER RM R1/CLUSTER", ZEB_STS_IVQUAL, "CLUSTER"},
        {"SHOW RM R1/FULL/CLUSTER/NODE=A/OUTPUT=x", ZEB_STS_FUNCNOTSUP, "SHOW RM is not available yet"},
        {"SHOW RM/NOFULL", ZEB_STS_FUNCNOTSUP, "SHOW RM is not available yet"},
        {"SHOW RM/FORMAT=HTML", ZEB_STS_IVQUAL, "FORMAT"},
    };
    for (const auto &row : k_rows) {
        SCOPED_TRACE(row.line);
        zeb_status_t st = parse(row.line);
        EXPECT_TRUE(zeb_sts_same(st, row.status)) << std::hex << st << " " << g_error_line << output;
        // The expected status selects the checks. FUNCNOTSUP comes from the routine, so no message
        // may have been reported and the form's sentence must be in the output; every other status
        // comes from the parse, so there must be one message and no sentence from a routine.
        if (zeb_sts_same(row.status, ZEB_STS_FUNCNOTSUP)) {
            EXPECT_EQ(g_error_calls, 0) << g_error_line;
            EXPECT_NE(output.find(row.shown), std::string::npos) << output;
        } else {
            EXPECT_EQ(g_error_calls, 1);
            EXPECT_NE(g_error_line.find(row.shown), std::string::npos) << g_error_line;
            EXPECT_EQ(output.find("not available yet"), std::string::npos) << "no routine runs";
        }
    }
}

TEST_F(CifParse, LinesThatReachTheRoutine)
{
    // The spelling is part of the test: "sh rd" and "Exit" show that case does not matter, and the
    // text after "!" must not be counted as another parameter. In SHOW NODE an extra word would
    // give MAXPARM, so the comment really has to be dropped.
    const char *const k_lines[] = {
        "SHOWNODE NODE",          // characters beyond the fourth are ignored
        "SHOW NODE/FULL",
        "SHOW NODE/NOFULL",
        "-SHOW NODE -FULL",       // not a verb: refused below
        "sh rd",
        "SHOW RESOURCE_MANAGER",
        "SET TRANSACTION/STATE=V/NEW_STATE=DO",
        "CLEAR/X=1/Y=2",
        "CREATE FACILITY/ALL_ROLES=(A,B)",
        "SHOW NODE ! a comment",
        "HELP SHOW NODE/FULL ! all of it is the topic",
        // what the keypad's default definitions type
        "MONITOR/RESUME", "SCROLL DOWN 1", "SCROLL LEFT 10", "SCROLL HOME", "HELP", "Exit",
        "RECALL/ALL", "RECALL 3",
    };
    for (const char *line : k_lines) {
        SCOPED_TRACE(line);
        zeb_status_t st = parse(line);
        // The leading hyphen picks out the one line that must fail. Any line added to the list
        // with a hyphen in front is held to the same rule and skips the check for the routine's
        // status.
        if (line[0] == '-') {
            EXPECT_TRUE(zeb_sts_failed(st));
            continue;
        }
        EXPECT_EQ(st, ZEB_STS_FUNCNOTSUP) << g_error_line;
    }
}

// A copy of the real tables with test routines in place of the ones not
// built, to see what a worker would read.
struct probe_t {
    // The table stores routines as plain function pointers, so a probe has no object to write to
    // and collects its rows here. The vector is created on first use and lasts until the program
    // ends, so the test must clear it before each line.
    static std::vector<std::string> &seen()
    {
        static std::vector<std::string> v;
        return v;
    }
    // Walks the disks (P2 to P8) and, after each value, the BLOCKS attached to it.
    static zeb_status_t journal(void)
    {
        char value[CDU_VALUE_SIZE];
        // P1 holds the keyword JOURNAL, so the disks start at P2, and P8 is the last slot because
        // a syntax has at most eight parameters. Slots that were not filled end the inner loop at
        // once.
        for (int k = 2; k <= 8; ++k) {
            const std::string slot = "P" + std::to_string(k);
            // Each call yields the next value of the slot, so a list such as A,B is read by
            // calling until the status is no longer PRESENT. The call also decides which disk the
            // questions about BLOCKS refer to, so those must come after it and before the next
            // one.
            while (cdu_get_value(slot.c_str(), value) == CDU_STS_PRESENT) {
                std::string row = value;
                char blocks[CDU_VALUE_SIZE];
                // Asked apart from the value because the text alone cannot show whether 1000 was
                // typed or came from the table. The answer is kept in `st` before BLOCKS is read.
                zeb_status_t st = cdu_present("BLOCKS");
                // A disk with no BLOCKS of its own and no default adds its bare name. In
                // INITIALIZE JOURNAL A,B/BLOCKS=7 that gives "A" and then "B 7".
                if (cdu_get_value("BLOCKS", blocks) != CDU_STS_ABSENT) {
                    row += std::string(st == CDU_STS_DEFAULTED ? " default " : " ") + blocks;
                }
                // Finishes reading BLOCKS for this disk before the next disk is fetched. What the
                // call leaves in `blocks` does not matter, as `row` already holds its own copy of
                // the text.
                cdu_get_value("BLOCKS", blocks);  // past the last value
                seen().push_back(row);
            }
        }
        return ZEB_STS_OK;
    }
    // Reports the queries of a message-carrying API verb.
    static zeb_status_t message(void)
    {
        char value[CDU_VALUE_SIZE];
        // Walks the message fields in the order typed and asks for the type while the field is
        // current. ZEB_SEND_TO_SERVER A/TYPE=SIGNED,B gives "A:SIGNED" and then "B:STRING": the
        // typed type stays with A, and B gets the default.
        while (cdu_get_value("MESSAGE", value) == CDU_STS_PRESENT) {
            char type[CDU_VALUE_SIZE];
            cdu_get_value("TYPE_OF_FIELD", type);
            cdu_get_value("TYPE_OF_FIELD", type + std::strlen(type));  // resets
            seen().push_back(std::string(value) + ":" + type);
        }
        return ZEB_STS_OK;
    }
};

TEST_F(CifParse, PositionalQualifiersAttachToTheirValue)
{
    const cdu_table_set_t *real = cif_command_tables();
    // Copies one entry more than syntax_count, to take along the end record with the null name
    // that closes the array. The copy is needed because the real tables are constant and the
    // routines are about to be replaced.
    std::vector<cdu_syntax_t> syntaxes(real->syntaxes, real->syntaxes + real->syntax_count + 1);
    for (auto &s : syntaxes) {
        // Syntaxes without a routine stay that way: they only lead on to others, and giving them
        // one would let an unfinished command run.
        if (s.routine == nullptr) {
            continue;
        }
        // the routine of CREATE JOURNAL and INITIALIZE JOURNAL; the message verbs
        const cdu_entity_t &p = real->entities[s.first_param];
        // Finds the journal forms by the label of their second parameter, not by index, so the
        // test holds when syntaxes move in the table. The count is tested first so that the entry
        // after first_param is read only when it belongs to this syntax.
        if (s.param_count >= 2 && std::strcmp(real->entities[s.first_param + 1].label, "DISK") == 0) {
            s.routine = probe_t::journal;
        } else if (s.param_count >= 1 && std::strcmp(p.label, "MESSAGE") == 0) {
            s.routine = probe_t::message;
        }
    }
    // Copies the structure but not the arrays: entities and DISALLOW programs are still the real
    // ones, and only the syntax pointer is swapped. That works because the copied syntaxes keep
    // their order and so their indexes. `syntaxes` must outlive `set` and must not grow after
    // data() is taken.
    cdu_table_set_t set = *real;
    set.syntaxes = syntaxes.data();

    // A qualifier after a value belongs to that value alone: DISK1/BLOCKS=5000 DISK2 leaves DISK2
    // with the default 1000. Placed on the command, before any disk, it reaches the disk that
    // follows. MODIFY JOURNAL has no default, and the probe asks only for BLOCKS, so
    // B/MAXIMUM_BLOCKS=2 shows as plain "B".
    const struct {
        const char *line;
        std::vector<std::string> seen;
    } k_rows[] = {
        {"CREATE JOURNAL DISK1/BLOCKS=5000 DISK2", {"DISK1 5000", "DISK2 default 1000"}},
        {"CREATE JOURNAL/BLOCKS=5000 DISK1", {"DISK1 5000"}},
        {"INITIALIZE JOURNAL A,B/BLOCKS=7", {"A", "B 7"}},
        {"MODIFY JOURNAL A/BLOCKS=9 B/MAXIMUM_BLOCKS=2", {"A 9", "B"}},
        {"ZEB_SEND_TO_SERVER A/TYPE=SIGNED,B", {"A:SIGNED", "B:STRING"}},
    };
    for (const auto &row : k_rows) {
        SCOPED_TRACE(row.line);
        probe_t::seen().clear();
        EXPECT_EQ(parse(row.line, &set), ZEB_STS_OK) << g_error_line;
        // Compares the whole vector, so a value that is lost, repeated or out of order fails as
        // well as one with the wrong qualifier. The success status checked before it can only come
        // from a probe, since the routines they replace fail in this process.
        EXPECT_EQ(probe_t::seen(), row.seen);
    }
}

} // namespace
