// The SHOW command workers' own decisions, and the workers that need no
// information request, run in this process as the command server or the
// ACP would run them: the flags and masks their qualifiers give, SHOW
// TRANSACTION's /FULL values, the brief facility text, SHOW LOG's cells,
// and the answers of the development commands outside UNSUPPORTED mode.
#include "tests/cif_out/cif_out_fixture.h"

#include "api/api_rqif.h"
#include "cif/cif_command.h"
#include "mgmt/cif_show.h"
#include "mgmt/cif_show_cmd.h"
#include "ncf/ncf.h"
#include "runtime/env_prm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A qualifier test over a set of given names.
int given_in(const char *label, void *user)
{
    // The user pointer must be a std::set<std::string>, since the cast checks nothing. Labels
    // match exactly and case counts, so the sets below hold the qualifier names in capitals.
    return static_cast<std::set<std::string> *>(user)->count(label) != 0 ? 1 : 0;
}

struct flag_case_t {
    std::set<std::string> given;
    uint32_t expected;
};

// Status is the fallback: it appears when no section is named, and a lone VERSION or PARAMETERS
// suppresses it. FULL asks for counters and status together, and a label the function does not
// know, such as OTHER, gives the same result as no label.
TEST(ShowCmdFlags, ShowZebShowsTheStatusWhenNothingElseIsAsked)
{
    const flag_case_t cases[] = {
        {{}, CIFSHOW_F_STATUS},
        {{"VERSION"}, CIFSHOW_F_VERSION},
        {{"STATUS", "VERSION"}, CIFSHOW_F_STATUS | CIFSHOW_F_VERSION},
        {{"PARAMETERS"}, CIFSHOW_F_PARAMETERS},
        {{"FULL"}, CIFSHOW_F_COUNTERS | CIFSHOW_F_STATUS},
        {{"OTHER"}, CIFSHOW_F_STATUS},
    };
    for (const flag_case_t &c : cases) {
        // The callback takes a plain void pointer, so the const set of the row is copied into one
        // whose address can be passed.
        std::set<std::string> g = c.given;
        EXPECT_EQ(cifshowcmd_zeb_flags(0, given_in, &g), c.expected) << *c.given.begin();
    }
    // /COUNTERS alone (set by the common options) still shows the status.
    std::set<std::string> none;
    // The first argument carries flags already set. COUNTERS is kept and STATUS joined to it, so
    // counters do not count as a section that replaces the status.
    EXPECT_EQ(cifshowcmd_zeb_flags(CIFSHOW_F_COUNTERS, given_in, &none), CIFSHOW_F_COUNTERS | CIFSHOW_F_STATUS);
}

TEST(ShowCmdFlags, FacilityLinksTransactionAndPartitionMasks)
{
    // Both role functions share one signature, so a function pointer in the row lets a single loop
    // check them.
    struct mask_case_t {
        uint32_t (*fn)(cifshowcmd_given_t, void *);
        std::set<std::string> given;
        uint32_t expected;
    };
    // With no role given, each function falls back to its own default; as soon as one is named,
    // only the named ones are returned. HISTORY for a partition therefore drops BACKEND and
    // ROUTER.
    const mask_case_t cases[] = {
        {cifshowcmd_tx_roles, {}, CIFSHOW_F_BACKEND | CIFSHOW_F_ROUTER | CIFSHOW_F_FRONTEND},
        {cifshowcmd_tx_roles, {"ROUTER"}, CIFSHOW_F_ROUTER},
        {cifshowcmd_tx_roles, {"BACKEND", "FRONTEND"}, CIFSHOW_F_BACKEND | CIFSHOW_F_FRONTEND},
        // SHOW PARTITION without a role shows no history.
        {cifshowcmd_partition_roles, {}, CIFSHOW_F_BACKEND | CIFSHOW_F_ROUTER},
        {cifshowcmd_partition_roles, {"HISTORY"}, CIFSHOW_F_HISTORY},
    };
    // A row number marks the failing case, because two functions share the table and the given set
    // alone would not tell them apart.
    int row = 0;
    for (const mask_case_t &c : cases) {
        std::set<std::string> g = c.given;
        EXPECT_EQ(c.fn(given_in, &g), c.expected) << "row " << row;
        row++;
    }
    // SHOW FACILITY's sections from its flags: /FULL shows configuration,
    // state and links.
    struct fac_case_t {
        std::set<std::string> given;
        int hyperlinks;
        uint32_t mask;
    };
    // The mask is a sum of section bits. CONFIGURATION gives 2, STATE with LINKS gives 12, and
    // FULL gives 2 + 12 = 14. Bit 1 stands in when no section is chosen, which is also the result
    // for BRIEF. Hyperlinks add 128 and take the place of that default, so an empty set gives 128
    // and BALANCE gives 16 + 128 = 144.
    const fac_case_t fac_cases[] = {
        {{}, 0, 1},
        {{"CONFIGURATION"}, 0, 2},
        {{"STATE", "LINKS"}, 0, 12},
        {{"BALANCE"}, 1, 144},
        {{}, 1, 128},
        {{"BRIEF"}, 0, 1},
        {{"FULL"}, 0, 14},
    };
    for (const fac_case_t &c : fac_cases) {
        std::set<std::string> g = c.given;
        // Two steps are checked as one: qualifiers become flags, then flags and the hyperlink
        // switch become the mask. A wrong mask can come from either, and the direct checks of the
        // flags below help to tell which.
        EXPECT_EQ(cifshowcmd_fac_mask(cifshowcmd_fac_flags(0, given_in, &g), c.hyperlinks), c.mask);
    }
    // SHOW LINKS likewise from its flags.
    EXPECT_EQ(cifshowcmd_links_mask(0, 0), 1u);
    // FACILITIES and STATUS together give 32 + 4 = 36.
    EXPECT_EQ(cifshowcmd_links_mask(CIFSHOW_F_FACILITIES | CIFSHOW_F_STATUS, 0), 36u);
    // Only the hyperlink bit is added to the 36 of the line before, 36 + 128 = 164: FULL and
    // COUNTERS have no bit of their own in this mask.
    EXPECT_EQ(cifshowcmd_links_mask(CIFSHOW_F_FULL | CIFSHOW_F_FACILITIES | CIFSHOW_F_STATUS | CIFSHOW_F_COUNTERS, 1),
              164u);
    EXPECT_EQ(cifshowcmd_links_mask(0, 1), 128u);
    std::set<std::string> full = {"FULL"};
    // FULL also sets COUNTERS, yet its mask above is just 14, so counters select no section there.
    EXPECT_EQ(cifshowcmd_fac_flags(0, given_in, &full),
              CIFSHOW_F_COUNTERS | CIFSHOW_F_STATUS | CIFSHOW_F_CONFIGURATION | CIFSHOW_F_LINKS);
    std::set<std::string> brief = {"BRIEF", "STATE"};
    // The qualifier STATE is carried by the flag CIFSHOW_F_STATUS; there is no separate flag for
    // it in this result. BRIEF does not suppress it.
    EXPECT_EQ(cifshowcmd_fac_flags(0, given_in, &brief), CIFSHOW_F_BRIEF | CIFSHOW_F_STATUS);
}

TEST(ShowCmdFlags, FullValuesOfShowTransaction)
{
    struct full_case_t {
        const char *value;
        zeb_status_t sts;
        int wide;
    };
    // A value is accepted in either case when it is a leading part of STANDARD or WIDESTANDARD.
    // Std fails because its third letter departs from STANDARD, STANDARDS because it is one letter
    // too long, and WIDEX because WIDE must be followed by S.
    const full_case_t cases[] = {
        {"", ZEB_STS_OK, 0},          {"STANDARD", ZEB_STS_OK, 0}, {"s", ZEB_STS_OK, 0},
        {"Std", ZEB_STS_IVKEYW, 0},   {"W", ZEB_STS_OK, 1},        {"wide", ZEB_STS_OK, 1},
        {"WIDESTANDARD", ZEB_STS_OK, 1}, {"X", ZEB_STS_IVKEYW, 0}, {"STANDARDS", ZEB_STS_IVKEYW, 0},
        {"WIDEX", ZEB_STS_IVKEYW, 0},
    };
    for (const full_case_t &c : cases) {
        // Neither valid answer is -1, so an accepted value that leaves the output unwritten fails
        // the check below.
        int wide = -1;
        EXPECT_EQ(cifshowcmd_full_variant(c.value, &wide), c.sts) << c.value;
        // The output is compared only after success; what a refused value leaves in it is not part
        // of the contract tested here.
        if (c.sts == ZEB_STS_OK) {
            EXPECT_EQ(wide, c.wide) << c.value;
        }
    }
    // A value far longer than either keyword is refused, and on this path the output pointer may
    // be null.
    EXPECT_EQ(cifshowcmd_full_variant(std::string(200, 'W').c_str(), nullptr), ZEB_STS_IVKEYW);
}

TEST(ShowCmdLog, SizeAndFreeSpaceCells)
{
    struct size_case_t {
        int examined;
        uint64_t bytes;
        const char *text;
    };
    // A file that was not examined shows 0 whatever its byte count. Otherwise half a kilobyte is
    // enough to count as one: 511 bytes give 0, 512 give 1 kbytes. Larger sizes stay in kbytes,
    // with no step up to megabytes.
    const size_case_t sizes[] = {
        {0, 5000, "0"}, {1, 0, "0"}, {1, 511, "0"}, {1, 512, "1 kbytes"}, {1, 1048576, "1024 kbytes"},
    };
    char out[64];
    for (const size_case_t &c : sizes) {
        cifshowcmd_log_size_text(c.examined, c.bytes, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.bytes;
    }
    struct free_case_t {
        knl_disk_space_t space; // total MB, total rest, free MB, free rest
        const char *text;
    };
    // Whole free megabytes are shown when there are some, otherwise the rest in bytes is divided
    // by 1024. The percentage is cut, not rounded: half a megabyte of 51 is about 0.98 percent and
    // shows 0. In the last row 4000000000 times 100 would not fit in 32 bits.
    const free_case_t frees[] = {
        {{51, 0, 0, 512 * 1024}, "512 Kbyte (0%)"},
        {{1, 0, 0, 512 * 1024}, "512 Kbyte (50%)"},
        {{200, 0, 100, 0}, "100 Mbyte (50%)"},
        // A device that could not be examined, and one whose total reads
        // 0: no division by it.
        {{0, 0, 0, 0}, "0 Kbyte (0%)"},
        {{0, 0, 7, 0}, "7 Mbyte (0%)"},
        {{0, 0, 0, 4096}, "4 Kbyte (0%)"},
        // Forty terabytes and more: the percentage does not wrap.
        {{4000000000u, 0, 4000000000u, 0}, "4000000000 Mbyte (100%)"},
    };
    for (const free_case_t &c : frees) {
        cifshowcmd_log_free_text(&c.space, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(ShowCmdBrief, FacilityConfigurationStateAndLinks)
{
    // The three counters say which parts are still to be written and are cleared by the call. The
    // links value is passed by value and stays as it is, which lets the Links heading appear once
    // while later links still get their text.
    struct brief_case_t {
        const char *line;
        uint32_t config, state, links_once;
        int links;
        const char *text;
    };
    // Words are read by position: eight for the configuration, five for the state, and a name with
    // eleven more for a link. Load balance is mentioned only for a frontend, so the row of eight
    // no words prints neither form. For the state, unused reads Idle and current reads Connected
    // to router, followed by the router and backend quorum answers, the threshold and the rate.
    const brief_case_t cases[] = {
        {"yes yes no no yes no yes no ", 1, 0, 0, 0,
         "Configuration:  Router callout, Frontend, Load balance\n\n"},
        {"no no yes yes no yes no yes ", 1, 0, 0, 0, "Configuration:  Backend callout Quorum-check off,  Reply checksum\n\n"},
        {"no no no no no no no no ", 1, 0, 0, 0, "Configuration:  \n\n"},
        {"unused no no 2 1000 ", 0, 1, 0, 0,
         "State:          Idle\n Quorum threshold 2, Minimum broadcast rate 1000\n\n"},
        {"current yes yes 1 5 ", 0, 1, 0, 0,
         "State:          Connected to router, Router quorate, Backend quorate\n Quorum threshold 1, Minimum broadcast "
         "rate 5\n\n"},
        {"waiting no yes 0 0 ", 0, 1, 0, 0,
         "State:          Waiting, Backend quorate\n Quorum threshold 0, Minimum broadcast rate 0\n\n"},
        {"beta yes yes no yes no no no no no yes no ", 0, 0, 1, 1,
         "Links:-\n\nbeta  (Current router, Frontend connected)"},
        {"gamma no yes yes no no yes yes yes yes no yes ", 0, 0, 0, 1,
         "gamma  (Backend coordinator, Router quorate)"},
        {"delta no no yes no no yes no no no no no ", 0, 0, 0, 1, "delta  (Backend connected)"},
    };
    for (const brief_case_t &c : cases) {
        // The text replaces the input in the same buffer, so each row needs a writable copy with
        // room for the longer result.
        char line[1024];
        std::snprintf(line, sizeof line, "%s", c.line);
        uint32_t config = c.config, state = c.state, links_once = c.links_once;
        EXPECT_EQ(cifshowcmd_brief_text(line, sizeof line, &config, &state, &links_once, c.links), 1) << c.line;
        EXPECT_STREQ(line, c.text);
        // Each part is written once per object.
        EXPECT_EQ(config, 0u);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(links_once, 0u);
    }
    // Configuration and state of one facility in one line.
    char line[1024] = "yes no no no no no no no unused no no 0 0 ";
    // Both parts are asked for at once, so the line holds the eight configuration words followed
    // directly by the five state words.
    uint32_t config = 1, state = 1, links_once = 0;
    ASSERT_EQ(cifshowcmd_brief_text(line, sizeof line, &config, &state, &links_once, 0), 1);
    EXPECT_STREQ(line, "Configuration:  Frontend, No load balance\n\nState:          Idle\n Quorum threshold 0, "
                       "Minimum broadcast rate 0\n\n");
    // A line short of values, or a buffer too small for the text, stays
    // as it was (and the parts stay to be written).
    char short_line[64] = "yes yes ";
    // The successful call above cleared both parts. Only the configuration is asked for again, and
    // the line has two of the eight words it needs.
    config = 1;
    EXPECT_EQ(cifshowcmd_brief_text(short_line, sizeof short_line, &config, &state, &links_once, 0), 0);
    EXPECT_STREQ(short_line, "yes yes ");
    EXPECT_EQ(config, 1u);
    // The 26 characters of input and their NUL fill this buffer exactly. The text cannot fit, as
    // even the shorter result checked above takes 43 characters.
    char tiny[27];
    std::snprintf(tiny, sizeof tiny, "%s", "yes yes no no no no no no ");
    config = 1;
    state = 0;
    EXPECT_EQ(cifshowcmd_brief_text(tiny, sizeof tiny, &config, &state, &links_once, 0), 0);
    EXPECT_STREQ(tiny, "yes yes no no no no no no ");
}

// ---- the workers, run as the command server or the ACP runs them -------------------

class ShowCmdRun : public CifOutServer {
protected:
    void SetUp() override
    {
        env_all_first_calls();
        ASSERT_TRUE(zeb_sts_ok(ncf_first_call()));
        CifOutServer::SetUp();
        configure_output(1024, 8);
        apirqif_first_call();
        set_unsupported(false);
        ASSERT_TRUE(zeb_sts_ok(env_set_group("")));
    }

    void TearDown() override
    {
        set_unsupported(false);
        CifOutServer::TearDown();
    }

    static void set_unsupported(bool on)
    {
        // The parameter belongs to the group in force at the time of the call, so a test that
        // changes groups must set and clear the mode while its own group is selected. ASSERT_TRUE
        // requires a function returning void, which is why nothing is handed back.
        ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "unsupported", on ? "TRUE" : "")));
    }

    zeb_status_t run(const std::string &line, uint32_t role = env_role_comserv)
    {
        // The role decides which process the command believes it runs in. It is put back to the
        // command server afterwards, so a role given for one command does not carry over to the
        // next.
        env_set_process_role(role);
        lines.clear();
        // The outcome is read from this member rather than from the call's own result, so it is
        // reset first; otherwise an earlier command's status could be returned.
        status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(line.c_str());
        env_set_process_role(env_role_comserv);
        return status;
    }

    std::string text() const
    {
        // Only the output of the latest run is here, as each run clears the lines first. Nothing
        // is put between them, so every newline in the text was written by the command.
        std::string t;
        for (const std::string &l : lines)
            t += l;
        return t;
    }
};

TEST_F(ShowCmdRun, DevelopmentCommandsFollowTheNodesMode)
{
    struct dev_case_t {
        const char *line;
        uint32_t role;
        const char *unsupported_text; // a piece of the output in UNSUPPORTED mode
    };
    const dev_case_t cases[] = {
        {"DEBUG RDM", env_role_acp, "free blocks given back"},
        {"SHOW RDM", env_role_acp, ""},
        {"DEBUG KNLPRIV", env_role_acp, "\nPrivilege = "},
    };
    for (const dev_case_t &c : cases) {
        EXPECT_EQ(run(c.line, c.role), ZEB_STS_CMDRESDEV) << c.line << "\n" << text();
        EXPECT_NE(text().find("command reserved to ZEB development"), std::string::npos) << c.line << text();
    }
    // DEBUG ALIGN writes nothing outside the mode.
    EXPECT_EQ(run("DEBUG ALIGN", env_role_cli), ZEB_STS_OK);
    // The same rows run again with only the mode changed, so the different answers come from the
    // parameter and not from the role or the command line.
    set_unsupported(true);
    for (const dev_case_t &c : cases) {
        EXPECT_EQ(run(c.line, c.role), ZEB_STS_OK) << c.line << "\n" << text();
        EXPECT_NE(text().find(c.unsupported_text), std::string::npos) << c.line << "\n" << text();
    }
}

TEST_F(ShowCmdRun, ShowModeShowsTheModeAndTheGroup)
{
    EXPECT_EQ(run("SHOW MODE"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nGROUP name is \"\"\n\n");
    // The mode is a parameter of the group.
    ASSERT_TRUE(zeb_sts_ok(env_set_group("blue")));
    // This must follow the change of group, or the mode would be set for the previous group and
    // SHOW MODE would not report it for blue.
    set_unsupported(true);
    EXPECT_EQ(run("SHOW MODE"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nUNSUPPORTED mode is enabled\n\nGROUP name is \"blue\"\n\n");
    // Cleared while blue is still selected, because the clearing in TearDown acts on the group
    // restored on the next line.
    set_unsupported(false);
    ASSERT_TRUE(zeb_sts_ok(env_set_group("")));
}

TEST_F(ShowCmdRun, ShowFormIsNotAvailableYet)
{
    EXPECT_EQ(run("SHOW FORM /OBJECT=set_fac /TARGET_NODE=a /IDENT=b"), ZEB_STS_FUNCNOTSUP);
    EXPECT_NE(text().find("SHOW FORM is not available yet"), std::string::npos) << text();
}

TEST_F(ShowCmdRun, ShowVersionGivesBuildDetailsOnlyInUnsupportedMode)
{
    // No ACP is published here: the version comes first, then the status.
    EXPECT_EQ(run("SHOW VERSION"), ZEB_STS_ZEBNOTSTA);
    std::string t = text();
    EXPECT_NE(t.find("ZEB version:    "), std::string::npos) << t;
    EXPECT_EQ(t.find("KRV version"), std::string::npos) << t;
    EXPECT_LT(t.find("ZEB version:"), t.find("ZEB not running")) << t;
    set_unsupported(true);
    EXPECT_EQ(run("SHOW VERSION"), ZEB_STS_ZEBNOTSTA);
    // The second run cleared the collected lines, so the text has to be fetched again.
    t = text();
    EXPECT_NE(t.find("KRV version:    KIT_20090508_438_52_RUV1 ("), std::string::npos) << t;
    // The build details end with the data model, so this expects a build with 64-bit longs and
    // pointers.
    EXPECT_NE(t.find(", LP64)\n"), std::string::npos) << t;
    // SHOW ZEB without /VERSION writes no version.
    EXPECT_EQ(run("SHOW ZEB"), ZEB_STS_ZEBNOTSTA);
    // The mode is still on here, so the missing version text is due to the missing qualifier
    // alone.
    EXPECT_EQ(text().find("ZEB version"), std::string::npos) << text();
}

TEST_F(ShowCmdRun, ShowZebParametersDumpsTheStoreInUnsupportedModeOnly)
{
    // A parameter of the test's own gives the pattern showcmd something certain to match.
    ASSERT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "showcmd_probe", "xyz")));
    EXPECT_EQ(run("SHOW ZEB /PARAMETERS=showcmd"), ZEB_STS_ZEBNOTSTA);
    EXPECT_EQ(text().find("Shared Memory Dump"), std::string::npos) << text();
    set_unsupported(true);
    // The status is the same with and without the mode, as it reports that ZEB is not started;
    // only the text shows whether the dump was made.
    EXPECT_EQ(run("SHOW ZEB /PARAMETERS=showcmd"), ZEB_STS_ZEBNOTSTA);
    std::string t = text();
    EXPECT_NE(t.find("ZEB Shared Memory Dump as seen by : csv\n"), std::string::npos) << t;
    EXPECT_NE(t.find("showcmd_probe\""), std::string::npos) << t;
    EXPECT_NE(t.find("\"xyz\""), std::string::npos) << t;
    // The unsupported parameter was set just above and is in the store, but its name does not
    // contain showcmd, so the dump must leave it out.
    EXPECT_EQ(t.find("\"unsupported\""), std::string::npos) << "the pattern selects: " << t;
    EXPECT_NE(t.find("total Byte-usage  names : "), std::string::npos) << t;
}

TEST_F(ShowCmdRun, ShowTransactionRefusesAnUnknownFullValueAndCleansUp)
{
    // The user and state selections are valid and stand beside the bad FULL value, so there is
    // something to clean up when the command is refused.
    EXPECT_EQ(run("SHOW TRANSACTION /FULL=X /USER=bob /STATE=VOTED"), ZEB_STS_IVKEYW);
    EXPECT_NE(text().find("\\X\\"), std::string::npos) << text();
    // These options are global and outlive the command, so a selection left behind could narrow
    // the next SHOW command.
    const cifshow_options_t &o = cifshow_g_options;
    EXPECT_EQ(o.tx_show_active, 0u);
    EXPECT_STREQ(o.user, "");
    EXPECT_STREQ(o.state, "");
    // One check covers four flags: if any of them were still set, the masked value would not be
    // zero.
    EXPECT_EQ(o.flags & (CIFSHOW_F_STATE_SEL | CIFSHOW_F_FULL_COLUMNS | CIFSHOW_F_KEYRANGE_SEL | CIFSHOW_F_TIME_SEL),
              0u);
}

} // namespace
