// Settings: ZEB$ before ZEB_, defaults and ranges, the operator messages
// for bad values, the table of tested variables and SHOW VARIABLE.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Linear search over the process-wide table by way of env_var_count and env_var_entry. The stored
// name has no ZEB$ or ZEB_ prefix, so callers pass the bare name; nullptr means that no look-up
// has recorded it yet.
const env_var_t *envvar_find(const char *name)
{
    for (uint32_t i = 0; i < env_var_count(); i++)
        if (std::strcmp(env_var_entry(i)->var_name, name) == 0)
            return env_var_entry(i);
    return nullptr;
}

// A null value removes the variable, while "" leaves it defined but empty. The H7T_EMPTY row
// depends on that difference.
void envvar_set(const char *prefix, const char *name, const char *value)
{
    std::string full = std::string(prefix) + name;
    // setenv copies both strings, so the temporary name may go away afterwards; the 1 lets it
    // replace a value that is already set.
    if (value != nullptr)
        setenv(full.c_str(), value, 1);
    else
        unsetenv(full.c_str());
}

// The table lives as long as the process: each run of a test uses names
// of its own, so that the tests can be repeated in one process.
class EnvVar : public ::testing::Test {
protected:
    // Shared by the tests of the class and only ever counted up. The first test gets the tag _R1,
    // so n("H7T_COUNTED") gives H7T_COUNTED_R1, and the next test gets _R2.
    static inline int run = 0;
    std::string tag;
    void SetUp() override
    {
        // The operator messages take their text from the zeb table. Without it a bad value would
        // be logged with the "Bad status code" fallback, and the checks on TOOSMALL, TOOBIG and
        // BADENVVARIABLE would fail.
        EXPECT_TRUE(zeb_sts_ok(err_register_builtin_messages(env_sbs_zeb)));
        tag = "_R" + std::to_string(++run);
    }
    std::string n(const char *base) const { return base + tag; }
};

// Each row sets or removes both forms, looks the name up with default 5 and range 1 to 10, and
// checks the result, the log and the table entry. These names carry no tag, so var_count, which
// grows when the test is repeated, is not checked here.
TEST_F(EnvVar, IntegerSettingsTakeTheFirstFormAndTheirRange)
{
    struct {
        const char *name, *dollar, *underscore;
        int32_t expect;
        const char *logged; // a piece of the operator-log line, or NULL for none
    } rows[] = {
        {"H7T_BOTH", "3", "7", 3, nullptr},
        {"H7T_UNDERSCORE", nullptr, "7", 7, nullptr},
        {"H7T_UNSET", nullptr, nullptr, 5, nullptr},
        {"H7T_EMPTY", "", "7", 5, nullptr}, // ZEB$ defined but empty wins, and means the default
        {"H7T_SMALL", nullptr, "0", 5, "TOOSMALL, ZEB_H7T_SMALL may not be less than 1"},
        {"H7T_BIG", nullptr, "11", 5, "TOOBIG, ZEB_H7T_BIG may not be greater than 10"},
        {"H7T_HUGE", "99999999999", nullptr, 5, "TOOBIG, ZEB$H7T_HUGE may not be greater than 10"},
        {"H7T_ABC", nullptr, "abc", 5, "BADENVVARIABLE, environment variable ZEB_H7T_ABC has bad value abc"},
        {"H7T_TRAILING", nullptr, " 8xyz", 8, nullptr}, // read as "%d" reads it
        {"H7T_LOW", nullptr, "1", 1, nullptr},
    };
    for (auto &r : rows) {
        envvar_set("ZEB$", r.name, r.dollar);
        envvar_set("ZEB_", r.name, r.underscore);
        // The capture spans the look-up alone, so a row that expects no message can demand an
        // empty log.
        testing::internal::CaptureStderr();
        int32_t got = env_atoi_getenv(r.name, 5, 1, 10);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.expect) << r.name;
        if (r.logged != nullptr)
            EXPECT_NE(log.find(r.logged), std::string::npos) << r.name << ": " << log;
        else
            EXPECT_EQ(log, "") << r.name;
        const env_var_t *e = envvar_find(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->var_type, env_var_int);
        // A refused value is not kept. For H7T_BIG the environment holds 11, yet both the result
        // and the entry are the default 5, not the nearer bound 10.
        EXPECT_EQ(e->var_ivalue, r.expect);
        EXPECT_EQ(e->var_default, 5);
        EXPECT_EQ(e->var_min, 1);
        EXPECT_EQ(e->var_max, 10);
        EXPECT_NE(e->var_time, 0u);
        envvar_set("ZEB$", r.name, nullptr);
        envvar_set("ZEB_", r.name, nullptr);
    }
}

TEST_F(EnvVar, LookUpsAreCountedInFirstLookUpOrder)
{
    std::string counted = n("H7T_COUNTED"), str = n("H7T_STRING"), env = "ZEB_" + str;
    // Earlier tests leave their entries in the table, so counts and indexes are checked relative
    // to this start. New names go to the end: counted lands at before and str at before + 1.
    uint32_t before = env_var_count();
    for (int i = 0; i < 3; i++)
        env_atoi_getenv(counted.c_str(), 0, 0, 1);
    // Looking up an undefined variable already creates its entry. This is the first of four
    // look-ups of str, two for the value and two for existence, and each adds one to var_count
    // whether or not the variable is defined.
    EXPECT_EQ(env_getenv_val(str.c_str()), nullptr);
    setenv(env.c_str(), "hello", 1);
    EXPECT_STREQ(env_getenv_val(str.c_str()), "hello");
    EXPECT_EQ(env_getenv_exists(str.c_str()), 1);
    unsetenv(env.c_str());
    EXPECT_EQ(env_getenv_exists(str.c_str()), 0);

    // Seven look-ups of two names must give two entries. The check is fatal because the entries
    // read below have to exist.
    ASSERT_EQ(env_var_count(), before + 2);
    const env_var_t *c = env_var_entry(before);
    EXPECT_EQ(c->var_name, counted);
    EXPECT_EQ(c->var_count, 3u);
    const env_var_t *s = env_var_entry(before + 1);
    EXPECT_EQ(s->var_name, str);
    EXPECT_EQ(s->var_type, env_var_string);
    EXPECT_EQ(s->var_count, 4u);
    // The "hello" of the second look-up is gone, since the last look-up found the variable unset.
    EXPECT_EQ(s->var_cvalue, nullptr) << "the copy follows the environment";

    // The table keeps growing past its first 16 entries.
    for (int i = 0; i < 40; i++)
        env_getenv_exists((n("H7T_MANY") + "_" + std::to_string(i)).c_str());
    EXPECT_EQ(env_var_count(), before + 42);
    EXPECT_NE(envvar_find((n("H7T_MANY") + "_39").c_str()), nullptr);
    // Searched again after the growth, which shows that the entry kept its index. The pointers c
    // and s, taken before the growth, are not used any more.
    EXPECT_EQ(envvar_find(counted.c_str()), env_var_entry(before));
}

// The variables are defined only around their look-up and removed before the listing, so the
// values shown can come only from the table. The expected text is built in the order of the first
// look-ups, and H7T_OTHER lies outside the pattern.
TEST_F(EnvVar, ShowVariableListsTheMatchingVariables)
{
    std::string dflt = n("H7T_SHOW_DEFAULT"), set = n("H7T_SHOW_SET"), undef = n("H7T_SHOW_UNDEF"),
                str = n("H7T_SHOW_STR"), other = n("H7T_OTHER");
    for (int i = 0; i < 3; i++)
        env_atoi_getenv(dflt.c_str(), 5, 1, 10);
    setenv(("ZEB_" + set).c_str(), "9", 1);
    env_atoi_getenv(set.c_str(), 5, 1, 10);
    unsetenv(("ZEB_" + set).c_str());
    env_getenv_val(undef.c_str());
    setenv(("ZEB$" + str).c_str(), "on", 1);
    env_getenv_val(str.c_str());
    unsetenv(("ZEB$" + str).c_str());
    env_getenv_val(other.c_str());

    env_set_process_role(env_role_cli);
    std::string out;
    // The lambda captures nothing and reaches the output string through ctx, which is the &out
    // handed to env_show_variable.
    auto sink = [](void *ctx, const char *text) { *static_cast<std::string *>(ctx) += text; };
    // The brackets show where the result of the title routine goes. The text it receives starts
    // with a newline, hence "[\nClient Variables]" below.
    auto title = [](const char *text, char *buf, size_t size) { std::snprintf(buf, size, "[%s]", text); };
    // The pattern is upper-cased.
    std::string pattern = "h7t_show*" + tag;
    // The tag at the end of the pattern keeps entries of earlier runs out. It is lowered as well,
    // _R1 to _r1, so nothing matches unless the whole pattern is upper-cased again.
    for (char &ch : pattern)
        ch = (char)std::tolower((unsigned char)ch);
    ASSERT_TRUE(zeb_sts_ok(env_show_variable(pattern.c_str(), ZEB_FALSE, sink, &out, title)));
    env_set_process_role(env_role_application);

    char line[256];
    std::string expect = "[\nClient Variables]\n\n";
    std::snprintf(line, sizeof line, " %-32s %6s %5s %11s %11s %11s %11s\n", "Name", "Type", "Count", "Default",
                  "Minimum", "Maximum", "Value");
    expect += line;
    char values[128];
    // Four columns of 11 and three blanks make 47 characters. The %-64s below adds 17 blanks
    // before the newline, and the exact comparison counts them.
    std::snprintf(values, sizeof values, "%11d %11d %11d %11d", 5, 1, 10, 5);
    std::snprintf(line, sizeof line, "%s%-32s %6s %5u %-64s\n", " ", dflt.c_str(), "int", 3u, values);
    expect += line;
    // The value 9 differs from the default 5, so this line gets the star that the line for dflt
    // lacks.
    std::snprintf(values, sizeof values, "%11d %11d %11d %11d", 5, 1, 10, 9);
    std::snprintf(line, sizeof line, "%s%-32s %6s %5u %-64s\n", "*", set.c_str(), "int", 1u, values);
    expect += line;
    // A string variable has no default or bounds, so three columns stay blank. "<not defined>" has
    // 13 characters and overruns its column of 11, because a printf width pads but does not cut.
    std::snprintf(values, sizeof values, "%11s %11s %11s %11s", "", "", "", "<not defined>");
    std::snprintf(line, sizeof line, "%s%-32s %6s %5u %-64s\n", " ", undef.c_str(), "string", 1u, values);
    expect += line;
    std::snprintf(values, sizeof values, "%11s %11s %11s %11s", "", "", "", "on");
    std::snprintf(line, sizeof line, "%s%-32s %6s %5u %-64s\n", "*", str.c_str(), "string", 1u, values);
    expect += line;
    EXPECT_EQ(out, expect);

    // HTML is framed; another role names itself; nothing else matches.
    out.clear();
    env_set_process_role(env_role_acp);
    EXPECT_TRUE(zeb_sts_ok(env_show_variable(other.c_str(), ZEB_TRUE, sink, &out, title)));
    env_set_process_role(env_role_application);
    // rfind from position 0 can match only at the start, so this tests for a prefix. The role now
    // gives "ACP" where the listing above had "Client".
    EXPECT_EQ(out.rfind("<PRE>\n[\nACP Variables]\n\n", 0), 0u) << out;
    EXPECT_NE(out.find(other), std::string::npos);
    EXPECT_EQ(out.find("H7T_SHOW"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 7), "</PRE>\n");
}

// An output routine that looks a setting up itself (a command server's
// response does) must not find the table locked by the listing that calls
// it: each line looks one up, new and known, and the listing ends.
void envvar_reading_sink(void *context, const char *text)
{
    // The text is appended first, so the length in the second name grows with every non-empty
    // piece and gives a new name. Both names start with H7T_ and so match the pattern of the
    // listing in progress, which must still come to its end.
    auto *out = static_cast<std::string *>(context);
    *out += text;
    (void)env_atoi_getenv("H7T_READ_BY_OUTPUT", 3, 0, 10);
    (void)env_getenv_val(("H7T_NEW_BY_OUTPUT_" + std::to_string(out->size())).c_str());
}

TEST_F(EnvVar, AnOutputRoutineThatReadsSettingsDoesNotStopTheListing)
{
    (void)env_atoi_getenv("H7T_LISTED_A", 1, 0, 10);
    (void)env_atoi_getenv("H7T_LISTED_B", 1, 0, 10);
    // The block runs in a child process, so the names added by the sink stay out of the parent's
    // table. A stuck listing is killed by SIGALRM after 20 seconds, which does not count as an
    // exit with code 0.
    EXPECT_EXIT(
        {
            alarm(20); // a listing that stopped ends the child
            std::string out;
            zeb_status_t s = env_show_variable("H7T_*", ZEB_FALSE, envvar_reading_sink, &out, nullptr);
            bool listed = out.find("H7T_LISTED_B") != std::string::npos;
            std::_Exit(zeb_sts_ok(s) && listed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EnvVar, ADefaultOutsideItsRangeIsOurOwnBug)
{
    // The default 11 is above the minimum and fails only against the maximum 10. The text looked
    // for must therefore come from a check that covers both bounds.
    EXPECT_DEATH(env_atoi_getenv("H7T_BAD_DEFAULT", 11, 1, 10), "default_value >= minimum");
    // With the four characters of ZEB$ or ZEB_ the 76 letters make 80, a length that must already
    // be refused.
    std::string long_name(76, 'N');
    EXPECT_DEATH(env_getenv_val(long_name.c_str()), "prefixed_variable");
}

// The node counter page of a process dump: the counters by name, the notes
// on variables, and every variable this process looked up.
size_t envvar_capture(cifshow_dump_sink_t *sink, const char *text)
{
    *static_cast<std::string *>(sink->user) += text;
    return std::strlen(text);
}

TEST_F(EnvVar, NodeCounterPageListsCountersAndEveryVariable)
{
    EXPECT_TRUE(zeb_sts_ok(ddc_first_call()));
    EXPECT_TRUE(zeb_sts_ok(env_prm_first_call())); // registers env_node_counters_t
    std::string set = n("H7T_DUMP_SET"), str = n("H7T_DUMP_STR");
    setenv(("ZEB_" + set).c_str(), "9", 1);
    env_atoi_getenv(set.c_str(), 5, 1, 10);
    unsetenv(("ZEB_" + set).c_str());
    setenv(("ZEB_" + str).c_str(), "a<b>&c", 1);
    env_getenv_val(str.c_str());
    unsetenv(("ZEB_" + str).c_str());

    // ctr points to the live counters of the process. They are copied, changed for the two pages
    // and put back before the first check on the pages, so a failed check cannot leave the test
    // values behind.
    env_node_counters_t *ctr = env_get_node_counters();
    env_node_counters_t saved;
    std::memcpy(&saved, ctr, sizeof saved);
    ctr->cif_test_field = 4242;
    ctr->be_3strikes_txns = 0;
    std::snprintf(ctr->knlnet_n2id_last_cache_miss, sizeof ctr->knlnet_n2id_last_cache_miss, "%s", "far<x>");

    std::string out, html;
    // The last field selects the form: 1 gives plain text here, and 2 below gives the framed HTML.
    cifshow_dump_sink_t sink = {envvar_capture, &out, 1};
    env_show_node_counters(nullptr, &sink);
    cifshow_dump_sink_t hsink = {envvar_capture, &html, 2};
    env_show_node_counters(nullptr, &hsink);
    env_show_node_counters(nullptr, nullptr); // nothing to write to: no crash
    std::memcpy(ctr, &saved, sizeof saved);

    char line[512];
    std::snprintf(line, sizeof line, "ENV Node Counters at %p\n\n", static_cast<void *>(ctr));
    EXPECT_EQ(out.rfind(line, 0), 0u) << out.substr(0, 80);
    std::snprintf(line, sizeof line, "%35s : %s\n", "cif_test_field", "4242");
    EXPECT_NE(out.find(line), std::string::npos);
    std::snprintf(line, sizeof line, "%35s : %s\n", "knlnet_n2id_last_cache_miss", "far<x>");
    EXPECT_NE(out.find(line), std::string::npos);
    EXPECT_EQ(out.find("be_3strikes_txns"), std::string::npos) << "a zero counter is left out";

    // The notes and the header, word for word, then one line per variable.
    std::string fixed =
        "\nEnvironment Variables\n----------------------\n"
        "This process has tested for the presence of the environment variables listed below.\n"
        "In addition to the name displayed, a prefix of either 'ZEB_' or 'ZEB$' is present.\n"
        "Variable usage can be classified to one of two types: values that can be converted \n"
        "to an integer, and values that are strings.\n\n"
        "'*' denotes either an integer variable whose value is *not* the default, or a string \n"
        "variable that was tested and found to be defined and therefore likely to be responsible \n"
        "for optional behaviour.\n\n"
        "Columns are:\n\tName of the variable without prefix (see above).\n\tType of variable.\n"
        "\tCount of accesses to the variable. CAUTION - counts greater than 1 may indicate a performance "
        "problem.\n"
        "\tValue, which may be undefined for a string variable, or a default for an integer variable\n"
        "For integer variables, the following additional columns are displayed:\n"
        "\tDefault value, applied by the software if the variable is not defined.\n"
        "\tMinimum and maximum values allowed for the variable.\n\n";
    std::snprintf(line, sizeof line, " %-32s %6s %5s %11s %11s %11s %11s\n", "Name", "Type", "Count", "Default",
                  "Minimum", "Maximum", "Value");
    fixed += line;
    const std::string end = "\nEnd of environment variables section.\n\n";
    size_t at = out.find(fixed);
    ASSERT_NE(at, std::string::npos) << out;
    // Guards the unsigned subtraction below: if the end text overlapped the header, the length
    // would wrap to a huge number.
    ASSERT_GE(out.size(), at + fixed.size() + end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    std::string vars = out.substr(at + fixed.size(), out.size() - end.size() - at - fixed.size());
    // Each variable takes one line, so the newlines between the header and the end text count the
    // variables listed.
    size_t lines = 0;
    for (char ch : vars)
        lines += ch == '\n';
    EXPECT_EQ(lines, env_var_count()) << "every recorded variable, not only some";
    char values[128];
    std::snprintf(values, sizeof values, "%11d %11d %11d %11d", 5, 1, 10, 9);
    std::snprintf(line, sizeof line, "%s%-32s %6s %5u %-64s\n", "*", set.c_str(), "int", 1u, values);
    EXPECT_NE(vars.find(line), std::string::npos) << vars;
    EXPECT_NE(vars.find(str), std::string::npos);

    // HTML: framed, and what came from outside stays text.
    EXPECT_EQ(html.rfind("<PRE>\nENV Node Counters at ", 0), 0u);
    // The 7 is the length of "</PRE>\n": the end text must stand directly before the closing tag.
    EXPECT_EQ(html.substr(html.size() - 7 - end.size()), end + "</PRE>\n");
    EXPECT_NE(html.find("far&lt;x&gt;"), std::string::npos);
    EXPECT_NE(html.find("a&lt;b&gt;&amp;c"), std::string::npos);
    // Finding the escaped form is not enough; the raw form must be absent too. The plain page
    // above shows the same far<x> unchanged.
    EXPECT_EQ(html.find("far<x>"), std::string::npos);
    EXPECT_EQ(html.find("a<b>"), std::string::npos);
}

} // namespace
