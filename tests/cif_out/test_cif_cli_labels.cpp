// The getters inside a command routine, reading labels of a parsed command
// (a one-verb table set of their own).
#include "cif_out_fixture.h"

#include "cif/cdu.h"
#include "cif/cif_cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Runs the getters from inside a command routine, where they read labels of the command being
// executed. A test stores its checks in g_body and calls run(); the parser matches the line
// against the tables built here and calls get_routine, which calls g_body. Because the checks
// happen in that callback, each test also confirms through a flag that it ran.
std::function<void()> g_body;

// The table takes a plain function pointer, which cannot carry a test's captured variables; g_body
// carries them instead.
zeb_status_t get_routine(void)
{
    if (g_body) {
        g_body();
    }
    return ZEB_STS_OK;
}

cdu_entity_t entity(const char *name, const char *label, int32_t value_allowed)
{
    // Zeroes the fields not set below, among them negatable and default_present, which get_tables
    // turns on for single entries.
    cdu_entity_t e{};
    e.name = name;
    e.min_length = 1;
    e.label = label;
    e.syntax_change = -1;
    e.value_allowed = value_allowed;
    e.default_value = value_allowed ? "" : nullptr;
    e.first_keyword = CDU_FREE_VALUE;
    e.placement = CDU_PLACE_COMMAND;
    return e;
}

const cdu_table_set_t *get_tables(void)
{
    // Static because the returned set points into these arrays and must stay valid after the
    // return.
    static cdu_entity_t entities[6];
    static cdu_syntax_t syntaxes[2];
    static cdu_table_set_t set;
    entities[0] = entity("P1", "NUMBER", 1);
    // Makes the parameter optional: the second test types GET without one.
    entities[0].min_length = 0;
    entities[1] = entity("COUNT", "COUNT", 1);
    entities[2] = entity("WORDS", "WORDS", 1);
    entities[3] = entity("SINCE", "SINCE", 1);
    entities[4] = entity("FULL", "FULL", 0);
    // Lets the command line say /NOFULL, which cli_present then reports as 0.
    entities[4].negatable = 1;
    entities[5] = entity("BRIEF", "BRIEF", 0);
    entities[5].default_present = 1;
    syntaxes[0] = {"GET", 1, get_routine, -1, 1, 0, 5, 1};
    syntaxes[1] = {nullptr, 0, nullptr, -1, 0, 0, 0, 0};
    // The 6 matches the size of entities, so another entry means changing both.
    set = {1, syntaxes, 6, entities, 0, nullptr};
    return &set;
}

std::string g_parse_error;
void on_error(const char *line) { g_parse_error = line; }

class CifCliLabels : public CifOutServer {
protected:
    void SetUp() override
    {
        CifOutServer::SetUp();
        ASSERT_TRUE(zeb_sts_ok(cdu_first_call()));
        // Wide enough to keep a message on one line, as the exact comparison in the first test
        // needs.
        configure_output(200, 8);
        g_parse_error.clear();
    }
    void TearDown() override
    {
        // The stored lambda refers to local variables of the test that has just ended, so it must
        // not outlive it.
        g_body = nullptr;
        CifOutServer::TearDown();
    }
    // Parses one line, which also runs its routine, and shows the parser's own error text if that
    // fails.
    void run(const char *line)
    {
        const zeb_status_t st = cdu_parse_with(get_tables(), line, on_error);
        EXPECT_TRUE(zeb_sts_ok(st)) << line << ": " << g_parse_error;
    }
};

TEST_F(CifCliLabels, GettersReadTheCommandsValuesAndNameTheLabel)
{
    bool ran = false;
    g_body = [&] {
        ran = true;
        EXPECT_EQ(cli_present("NUMBER"), 1);
        EXPECT_EQ(cli_present("FULL"), 0);  // negated
        EXPECT_EQ(cli_present("BRIEF"), 1); // defaulted
        EXPECT_EQ(cli_present("SINCE"), 1);
        EXPECT_EQ(cli_present("WORDS"), 0); // absent

        // With no text given, the getter reads the label: the typed 12 is cut to 10, and the
        // message names NUMBER, not the typed text.
        EXPECT_EQ(cifcli_get_sgn32("NUMBER", 0, 10, 0, nullptr, 4), 10);
        EXPECT_EQ(status, ZEB_STS_TOOBIG);
        EXPECT_EQ(take(), (std::vector<std::string>{"%ZEB-E-TOOBIG, NUMBER may not be greater than 10\n"}));

        // 0x1FF does not fit one byte, so the digits before the overflow remain, 0x1F.
        EXPECT_EQ(cifcli_get_uns32("COUNT", 0, 0xFF, 0, nullptr, 1), 0x1Fu);
        EXPECT_EQ(status, ZEB_STS_VALTOOBIG);
        take();

        tim_timblk_t t = {};
        EXPECT_EQ(cifcli_datetime("SINCE", &t), ZEB_STS_OK);
        // The status was VALTOOBIG before this call, so OK shows that it was set afresh.
        EXPECT_EQ(status, ZEB_STS_OK);
        // A label without a value: the parser's status, and the message.
        const zeb_status_t absent = cifcli_datetime("WORDS", &t);
        EXPECT_TRUE(zeb_sts_failed(absent));
        EXPECT_TRUE(zeb_sts_same(absent, ZEB_STS_CLIABSENT)) << std::hex << absent;
        EXPECT_EQ(status, ZEB_STS_INVDATETIME);
        take();
    };
    run("GET 12 /COUNT=0x1FF /SINCE=TOMORROW:08:00 /NOFULL");
    // Without this check, a routine that was never called would let the test pass.
    EXPECT_TRUE(ran);
}

TEST_F(CifCliLabels, AQuotedValueFeedsTheHexList)
{
    bool ran = false;
    g_body = [&] {
        ran = true;
        EXPECT_EQ(cifcli_get_uns32("COUNT", 0, 100, 5, nullptr, 4), 7u);
        EXPECT_EQ(status, ZEB_STS_OK);
        // The quoted value arrives without its quotes.
        char words[CIFCLI_TEXT_SIZE];
        // A failed ASSERT leaves just the lambda; the rest of the test still runs.
        ASSERT_TRUE(zeb_sts_ok(cdu_get_value("WORDS", words)));
        uint32_t list[2] = {};
        // Two words need 8 bytes, which is exactly the size of list.
        EXPECT_EQ(cifcli_get_hex_list(list, words, sizeof list, 2), 1) << words;
        EXPECT_EQ(list[0], 0xABu);
        EXPECT_EQ(list[1], 0xCDu);
    };
    run("GET /COUNT=7 /WORDS=\"AB,CD\"");
    EXPECT_TRUE(ran);
}

} // namespace
