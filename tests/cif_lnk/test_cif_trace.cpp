// SET, SUSPEND, RESUME and SHOW TRACE in the command server: what they
// store in the group's trace settings and what they answer.
#include "lnk_fixture.h"

#include "runtime/err.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs trace commands through the command server and compares both the answer and the stored
// settings. SetUp brings the group's trace settings to a known start and copies the in-memory
// trace objects; a test then sends commands with srv() and reads the result back through
// conditions(), format() and object(). These settings are held by the runtime, not by the fixture,
// so TearDown has to put them back or one test's patterns would reach the next. Commands that
// change tracing need set_unsupported(true) first; SHOW TRACE works without it.
class CifTrace : public CifLnkTest {
protected:
    // Copies by value, so commands that later change the live objects leave these untouched.
    // saved_count tells how many entries are filled.
    err_trace_object_t saved[ERR_TRACE_OBJECTS] = {};
    size_t saved_count = 0;

    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so the trace calls run while its
        // set-up is in force.
        CifLnkTest::SetUp();
        reset();
        err_trace_object_t *objects = nullptr;
        err_get_trace_data(nullptr, nullptr, &objects);
        // The table ends at an entry without a name; the second bound keeps the copy inside saved.
        for (size_t i = 0; objects != nullptr && i < ERR_TRACE_OBJECTS && objects[i].name != nullptr; i++)
            saved[saved_count++] = objects[i];
    }
    void TearDown() override
    {
        // Objects are put back by their type number, with state and value together, since the
        // /INMEM commands change both.
        for (size_t i = 0; i < saved_count; i++)
            (void)err_set_trace_object((uint32_t)saved[i].type, saved[i].state, saved[i].value);
        reset();
        CifLnkTest::TearDown();
    }
    // A failing ASSERT leaves this function but not its caller; the rest of SetUp still runs, and
    // googletest then skips the test body.
    static void reset()
    {
        ASSERT_EQ(err_set_trace_conditions(nullptr, nullptr), ZEB_STS_OK);
        (void)err_disable_trace();
        // Tests count on these widths: 132 is the message width that a refused command must leave
        // alone, and 15, 8, 3 and 132 appear in the SHOW TRACE listing for the widths its SET
        // TRACE does not name.
        ASSERT_EQ(err_set_trace_format(6, 15, 8, 3, 132, 12), ZEB_STS_OK);
    }

    // Runs one command line in the command server role and returns its status; the answer is then
    // in lines and text().
    zeb_status_t srv(const std::string &line) { return run(line, env_role_comserv); }

    // Asks the runtime again on each call, so a test sees what the last command stored.
    static err_trace_conditions_t *conditions()
    {
        err_trace_conditions_t *c = nullptr;
        err_get_trace_data(nullptr, &c, nullptr);
        return c;
    }
    static err_trace_fmt_t *format()
    {
        err_trace_fmt_t *f = nullptr;
        err_get_trace_data(&f, nullptr, nullptr);
        return f;
    }
    // Copies the patterns in stored order, so a comparison with Lines checks order and count as
    // well as the texts.
    static std::vector<std::string> include_list()
    {
        std::vector<std::string> v;
        err_trace_conditions_t *c = conditions();
        for (uint32_t i = 0; i < c->num_match_list_items; i++)
            v.emplace_back(c->match_list[i]);
        return v;
    }
    static std::vector<std::string> exclude_list()
    {
        std::vector<std::string> v;
        err_trace_conditions_t *c = conditions();
        for (uint32_t i = 0; i < c->num_exclude_list_items; i++)
            v.emplace_back(c->exclude_list[i]);
        return v;
    }
    // Searches up to the nameless end entry and returns null for an unknown name. Callers
    // dereference the result directly, so they must pass names that are in the table.
    static const err_trace_object_t *object(const char *name)
    {
        err_trace_object_t *objects = nullptr;
        err_get_trace_data(nullptr, nullptr, &objects);
        for (size_t i = 0; objects != nullptr && objects[i].name != nullptr; i++)
            if (std::string(objects[i].name) == name)
                return &objects[i];
        return nullptr;
    }
};

using Lines = std::vector<std::string>;

TEST_F(CifTrace, ChangesAreDevelopmentCommands)
{
    // The last line shows that /UNSUPPORTED on RESUME does not lift the refusal either.
    for (const char *line : {"SET TRACE/SUBSYSTEM=CIF", "SUSPEND TRACE", "RESUME TRACE", "RESUME TRACE/UNSUPPORTED"}) {
        SCOPED_TRACE(line);
        zeb_status_t st = srv(line);
        EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_CMDRESDEV)) << std::hex << st;
    }
    // SET TRACE's own qualifier counts only for an operator at this node's
    // command line (test_cif_lnk_zeb.cpp); a request the server cannot
    // vouch for is refused.
    zeb_status_t st = srv("SET TRACE/SUBSYSTEM=CIF/UNSUPPORTED");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_CMDRESDEV)) << std::hex << st;
    // The refusal must come before anything is stored: the list and the state are still as reset()
    // left them.
    EXPECT_EQ(include_list(), Lines{});
    EXPECT_EQ(conditions()->file_trace_state, 0u);
}

TEST_F(CifTrace, PatternsAreNormalisedAndStored)
{
    set_unsupported(true);
    // Covers three spellings: cif gets the missing "<*>" and upper case, ncf<ncf_lw> keeps its own
    // second part, and the quoted "  jnl " loses its blanks.
    zeb_status_t st = srv("SET TRACE/SUBSYSTEM=(cif,ncf<ncf_lw>,\"  jnl \")/EXCLUDE=knl");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TRACESTAR)) << std::hex << st;
    EXPECT_NE(text().find("%ZEB-S-TRACESTAR, trace started"), std::string::npos) << text();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(include_list(), (Lines{"CIF<*>", "NCF<NCF_LW>", "JNL<*>"}));
    EXPECT_EQ(exclude_list(), Lines{"KNL<*>"});
    EXPECT_EQ(conditions()->file_trace_state, 1u);

    // No include pattern: everything is cleared and file tracing stops.
    st = srv("SET TRACE");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TRACESTOP)) << std::hex << st;
    EXPECT_EQ(include_list(), Lines{});
    EXPECT_EQ(exclude_list(), Lines{});
    EXPECT_EQ(conditions()->file_trace_state, 0u);

    // /SUSPEND stores the patterns and leaves file tracing as it was.
    st = srv("SET TRACE/SUBSYSTEM=CIF/SUSPEND");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TRACESTAR)) << std::hex << st;
    EXPECT_EQ(include_list(), Lines{"CIF<*>"});
    EXPECT_EQ(conditions()->file_trace_state, 0u);
}

TEST_F(CifTrace, PatternLimitsRefuseAndKeepTheStoredConditions)
{
    set_unsupported(true);
    // Stores a known pattern first, so that the next accepted command visibly replaces it.
    ASSERT_TRUE(zeb_sts_same(srv("SET TRACE/SUBSYSTEM=OLD"), ZEB_STS_TRACESTAR));
    // 28 characters and "<*>" make 31: accepted; one more is refused.
    std::string name28(28, 'A');
    EXPECT_TRUE(zeb_sts_same(srv("SET TRACE/SUBSYSTEM=" + name28), ZEB_STS_TRACESTAR));
    EXPECT_EQ(include_list(), Lines{name28 + "<*>"});
    // X is valid and comes first, yet it is not stored: 29 characters and "<*>" make 32, and one
    // bad pattern refuses the whole command.
    zeb_status_t st = srv("SET TRACE/SUBSYSTEM=(X," + name28 + "B)");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_SUBTOOLON)) << std::hex << st;
    // The message shows the pattern in its completed form, with the "<*>" that was not typed.
    EXPECT_NE(text().find(name28 + "B<*>"), std::string::npos) << text();
    EXPECT_EQ(include_list(), Lines{name28 + "<*>"});

    std::string list;
    // Builds S0 to S31, which is 32 patterns, the largest list accepted.
    for (int i = 0; i < 32; i++)
        list += (i != 0 ? "," : "") + std::string("S") + std::to_string(i);
    EXPECT_TRUE(zeb_sts_same(srv("SET TRACE/EXCLUDE=(" + list + ")/SUBSYSTEM=CIF"), ZEB_STS_TRACESTAR));
    EXPECT_EQ(exclude_list().size(), 32u);
    // S32 is the 33rd exclude pattern. The valid include pattern NCF is dropped with it, so CIF
    // from the command before stays.
    st = srv("SET TRACE/EXCLUDE=(" + list + ",S32)/SUBSYSTEM=NCF");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TOOMANSUB)) << std::hex << st;
    EXPECT_EQ(include_list(), Lines{"CIF<*>"});
}

TEST_F(CifTrace, AWidthOutOfRangeStoresNothing)
{
    set_unsupported(true);
    // 9 differs from the width set by reset(), so the checks below can tell a kept value from a
    // reset one.
    ASSERT_TRUE(zeb_sts_same(srv("SET TRACE/SUBSYSTEM=OLD/L_NODE=9"), ZEB_STS_TRACESTAR));
    EXPECT_EQ(format()->node_length, 9u);
    // The second line adds a valid /L_NODE=10. Node length must still stay 9, which shows that
    // widths are not stored one at a time as they are read.
    for (const char *line : {"SET TRACE/SUBSYSTEM=NEW/L_MESSAGE=300", "SET TRACE/SUBSYSTEM=NEW/L_MESSAGE=300/L_NODE=10"}) {
        SCOPED_TRACE(line);
        zeb_status_t st = srv(line);
        EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TOOBIG)) << std::hex << st;
        EXPECT_NE(text().find("256"), std::string::npos) << text();
        EXPECT_EQ(format()->msg_length, 132u);
        EXPECT_EQ(format()->node_length, 9u);
        EXPECT_EQ(include_list(), Lines{"OLD<*>"});
    }
}

// The text form of SHOW TRACE: a label, its colon and a tab reach column
// 33; the total line's tab column 17.
std::string width_line(const char *label, unsigned w, bool first)
{
    std::string s = std::string(label) + ":";
    s.resize(32, ' ');
    char v[16];
    std::snprintf(v, sizeof v, "%3u", w);
    return s + v + (first ? "" : "  (+2)") + "\n";
}

TEST_F(CifTrace, ShowTraceTextForm)
{
    // Asked before any SET TRACE, the command answers that tracing is not active.
    zeb_status_t st = srv("SHOW TRACE");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TRANOTACT)) << std::hex << st;
    set_unsupported(true);
    ASSERT_TRUE(zeb_sts_same(srv("SET TRACE/SUBSYSTEM=(cif,ncf)/EXCLUDE=knl/L_NODE=10/L_TIME"), ZEB_STS_TRACESTAR));
    // Switched off again to show that SHOW TRACE is not one of the restricted commands.
    set_unsupported(false);
    // The closing lines of the listing depend on this variable: unset gives the advice on how to
    // disable buffering, set gives the sentence looked for in the page below.
    unsetenv("ZEB_LOG_BUFFER_DISABLE");
    EXPECT_EQ(srv("SHOW TRACE"), ZEB_STS_OK);
    // node 10, process 15, date 8, time 8 (the qualifier's value), subsystem 3, message 132.
    Lines expected = {"\n",
                      "Trace is on\n",
                      "\n",
                      "Include: CIF<*> NCF<*> \n",
                      "Exclude: KNL<*> \n",
                      "\n",
                      width_line("/L_NODE         Node length", 10, true),
                      width_line("/L_PROCESS_NAME Prcnam length", 15, false),
                      width_line("/L_DATE         Date length", 8, false),
                      width_line("/L_TIME         Time length", 8, false),
                      width_line("/L_SUBSYSTEM    Subsys. length", 3, false),
                      width_line("/L_MESSAGE      Message length", 132, false),
                      std::string(16, ' ') + "---\n",
                      "Total length:   188\n",
                      "\n",
                      "If you wish to disable log and trace buffering for a process:\n",
                      "   try setting the ZEB_LOG_BUFFER_DISABLE environment variable\n",
                      "   before starting the process.\n",
                      "\n"};
    // The whole answer is compared, blank lines included, so a change in order or spacing fails
    // here.
    EXPECT_EQ(lines, expected);

    // A page's lines are as wide as /FORMAT makes them.
    configure_output(1024, 8);
    setenv("ZEB_LOG_BUFFER_DISABLE", "1", 1);
    EXPECT_EQ(srv("SHOW TRACE/FORMAT=HTML"), ZEB_STS_OK);
    unsetenv("ZEB_LOG_BUFFER_DISABLE");
    std::string page = text();
    EXPECT_NE(page.find("<font color=\"green\">on</font>"), std::string::npos) << page;
    EXPECT_NE(page.find("ZebShowTable"), std::string::npos) << page;
    // The same total as in the text form, since no setting changed in between: the widths 10 + 15
    // + 8 + 8 + 3 + 132 make 176, and the total is 12 more.
    EXPECT_NE(page.find(">188<"), std::string::npos) << page;
    EXPECT_NE(page.find("ZEB_LOG_BUFFER_DISABLE is set for this process"), std::string::npos) << page;
}

TEST_F(CifTrace, SuspendTurnsTracingOffAndResumeFindsNothingSuspended)
{
    set_unsupported(true);
    ASSERT_TRUE(zeb_sts_same(srv("SET TRACE/SUBSYSTEM=CIF"), ZEB_STS_TRACESTAR));
    EXPECT_EQ(srv("SUSPEND TRACE"), ZEB_STS_OK);
    EXPECT_EQ(conditions()->file_trace_state, 0u);
    // SUSPEND leaves the same state 0 as tracing that was never started, so RESUME answers that
    // nothing is suspended and does not switch file tracing on.
    zeb_status_t st = srv("RESUME TRACE");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TRANOTSUS)) << std::hex << st;
    EXPECT_EQ(conditions()->file_trace_state, 0u);
}

TEST_F(CifTrace, InMemoryObjects)
{
    set_unsupported(true);
    // With no objects saved, the loops below would check nothing and still pass.
    ASSERT_GT(saved_count, 0u);
    // Without a value or a named object, /INMEM turns on the whole table, each object with the
    // value 1000.
    EXPECT_EQ(srv("SET TRACE/INMEM"), ZEB_STS_OK);
    for (size_t i = 0; i < saved_count; i++) {
        SCOPED_TRACE(saved[i].name);
        EXPECT_EQ(object(saved[i].name)->state, 1u);
        EXPECT_EQ(object(saved[i].name)->value, 1000u);
    }
    // A value of 0 switches off the named object and leaves the others on.
    EXPECT_EQ(srv("SET TRACE/INMEM/TXN_OBJECT=0"), ZEB_STS_OK);
    EXPECT_EQ(object("TXN_OBJECT")->state, 0u);
    EXPECT_EQ(object("MSG_OBJECT")->state, 1u);
    // Suspending gives state 2 and keeps the value 1000, whereas DISABLE below clears both state
    // and value.
    EXPECT_EQ(srv("SET TRACE/INMEM=SUSPEND/MSG_OBJECT"), ZEB_STS_OK);
    EXPECT_EQ(object("MSG_OBJECT")->state, 2u);
    EXPECT_EQ(object("MSG_OBJECT")->value, 1000u);
    EXPECT_EQ(srv("SET TRACE/INMEM=DISABLE"), ZEB_STS_OK);
    for (size_t i = 0; i < saved_count; i++) {
        SCOPED_TRACE(saved[i].name);
        EXPECT_EQ(object(saved[i].name)->state, 0u);
        EXPECT_EQ(object(saved[i].name)->value, 0u);
    }
    // An object without /INMEM, or the subsystem object without patterns:
    // refused by the parser.
    EXPECT_TRUE(zeb_sts_failed(srv("SET TRACE/TXN_OBJECT=5")));
    EXPECT_TRUE(zeb_sts_failed(srv("SET TRACE/INMEM/SBS_OBJECT")));
    // With them, the subsystem object takes the patterns along.
    EXPECT_EQ(srv("SET TRACE/INMEM/SBS_OBJECT=50/SUBSYSTEM=CIF"), ZEB_STS_OK);
    EXPECT_EQ(object("SBS_OBJECT")->value, 50u);
    EXPECT_EQ(include_list(), Lines{"CIF<*>"});
}

} // namespace
