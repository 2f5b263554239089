// The SHOW engine fed with answers built here: the text and HTML it writes
// for table and labelled layouts, display codes, comma-list groups,
// /FIELD_NAMES, the /FULL-only columns, every selection kind, escaping of
// hostile names in every HTML context, pop-up numbering across tables, and
// malformed answers refused without a crash.
#include "cif/cif_out.h"
#include "mgmt/cif_show.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/tim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Columns in the order of the record's words.
cifshow_column_t col(const char *label, const char *field, uint32_t sig, uint32_t tab, uint32_t lv, const char *sep,
                     uint32_t fetched = 1, uint32_t list = 0, uint32_t code = 0, uint32_t mask = CIFSHOW_M_ALL,
                     const char *section = "", uint32_t sel = 0, const cifshow_link_t *link = nullptr)
{
    // The arguments fill the record by position, so their order has to follow the fields of
    // cifshow_column_t. Most of them are uint32_t, and two swapped ones would still compile.
    return cifshow_column_t{label, field, sig, tab, lv, sep, fetched, list, code, mask, section, sel, link, 0, 0,
                            nullptr};
}

// Closes a column table with a null label. The tables below are passed as a bare pointer, so
// show() and headings() append this record to their own copy.
const cifshow_column_t end_col = {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr};

// An answer: the texts, each with its NUL.
std::string answer(const std::vector<std::string> &values)
{
    std::string a;
    for (const std::string &v : values) {
        a += v;
        // The NUL has to be pushed separately, since appending a string leaves its terminator out.
        // {"1", "4"} becomes the four bytes 1, NUL, 4, NUL, and an empty value is a lone NUL that
        // still holds its position.
        a.push_back('\0');
    }
    return a;
}

// Fixture that puts the process in the command server role and gathers in text what the engine
// writes. A test fills table without its end record, calls headings() or show(), and reads the
// result with take(). The options are a global of the engine, so they are set up and cleared
// around each test.
class CifShow : public ::testing::Test {
protected:
    std::string text;
    zeb_status_t status = ZEB_STS_OK;
    std::vector<cifshow_column_t> table;

    // Static because the sink is a plain function with a context pointer; SetUp passes the fixture
    // itself as that context. Lines are appended as they come, with no newline added.
    static void collect(const char *line, void *ctx) { static_cast<CifShow *>(ctx)->text += line; }

    void SetUp() override
    {
        // A failed ASSERT leaves SetUp before the sink is registered, and the test body is then
        // skipped. TearDown still runs, so it must cope with a setup that was only half done.
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        env_set_process_role(env_role_comserv);
        cifoutp_set_html(0);
        configure_output(10000, 8);
        cifoutp_set_request_sink(collect, this);
        // The output code now holds the address of a member. TearDown has to withdraw it, and the
        // sink's context too, before this object is destroyed.
        cifoutp_set_request_status(&status);
        reset_options(0);
    }

    void TearDown() override
    {
        // This must come first in TearDown: it writes its menus through the sink and needs the
        // pop-up count kept in the options, and both are taken away below.
        cifshow_write_popups(0); // frees what a test left
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        env_set_process_role(env_role_application);
        std::memset(&cifshow_g_options, 0, sizeof cifshow_g_options);
    }

    static void reset_options(uint32_t flags)
    {
        cifshow_options_t *o = &cifshow_g_options;
        // Clears the whole record, including popup_count and the user, state, key range and time
        // selections. A test that wants numbered pop-ups has to call this before it makes the
        // first one.
        std::memset(o, 0, sizeof *o);
        o->flags = flags;
        std::strcpy(o->facility, "*");
        std::strcpy(o->partition, "*");
        std::strcpy(o->node, "*");
        std::strcpy(o->ident, "*");
        std::strcpy(o->channel, "*");
        std::strcpy(o->transactions, "*");
        std::strcpy(o->counters, "~");
    }

    // Renders one object; the text written, the pending line ended.
    int show(const std::string &ans, int table_layout, uint32_t row = 1, uint32_t mask = CIFSHOW_M_ALL,
             const char *infcla = "fac")
    {
        // Works on a copy so that the member table stays without its end record and can be shown
        // again. The cursor array gets one entry for each column, the end record included. The
        // result is 1 for an object written, 0 for one the selection skips and -1 for a malformed
        // answer.
        std::vector<cifshow_column_t> t = table;
        t.push_back(end_col);
        std::vector<const char *> cursors(t.size());
        std::string copy = ans; // the engine cuts comma lists in place
        return cifshow_ShowForEachSample(copy.data(), (uint32_t)copy.size(), "Title", infcla, t.data(), "*", "$name",
                                         table_layout, nullptr, mask, 0, row, cursors.data(),
                                         (uint32_t)cursors.size());
    }

    std::string take()
    {
        // Output reaches the sink by completed lines, so a row still being built would be missing
        // from text without this newline. It also guarantees the one character that pop_back()
        // below removes, even when the test wrote nothing.
        write_string(1, "\n"); // completes the pending line
        std::string t;
        // The swap leaves text empty, so each take() returns only what was written since the one
        // before. A test with several checks on the same output has to keep the returned string.
        t.swap(text);
        t.pop_back();
        return t;
    }

    void headings(uint32_t mask = CIFSHOW_M_ALL)
    {
        // Takes the same mask as show(). Both calls need the same one, or the headings would not
        // stand above the columns of the rows.
        std::vector<cifshow_column_t> t = table;
        t.push_back(end_col);
        cifshow_write_headings(t.data(), mask, nullptr);
    }
};

/* ---- display codes and printable values ---- */

struct CodeCase {
    uint32_t code;
    const char *value;
    const char *expected;
};

// Runs the fixture once for each CodeCase, so every case starts with fresh options and an empty
// text.
class CifShowCodes : public CifShow, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CifShowCodes, RenderTheValueAsTheCodeSays)
{
    const CodeCase &c = GetParam();
    char out[1024];
    cifshow__special_display("OBJ", c.code, c.value, out, "fac", sizeof out);
    EXPECT_STREQ(out, c.expected) << "code " << c.code << " value " << c.value;
}

// A flag bit without a name is printed in hex ahead of the names: 524289 is 0x80001 and gives
// "80000,CLI". 511999 is 0x7CFFF, where only bits 12 and 13 of the low 19 are clear, hence 17
// names. Partition features also have words for clear bits, so 0 is not empty. 1572928 is
// 0x180040: 0x40 gives Shadow and the two high bits give the last two words. State names not in a
// table, like "other", pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CifShowCodes,
    ::testing::Values(CodeCase{CIFSHOW_DC_CHAN_FLAGS, "3", "CLI,SRV"},
                      CodeCase{CIFSHOW_DC_CHAN_FLAGS, "524289", "80000,CLI"}, // 0x80001
                      CodeCase{CIFSHOW_DC_CHAN_FLAGS, "0", ""},
                      CodeCase{CIFSHOW_DC_CHAN_FLAGS, "524288", "80000,"},
                      CodeCase{CIFSHOW_DC_CHAN_FLAGS, "511999", "CLI,SRV,EXA,FEC,TRC,BEC,SHD,NSB,NCC,EXP,DTM,XAM,FTM,REP,SNB,NPP,EXS"},
                      CodeCase{CIFSHOW_DC_PART_FEATURES, "480", "Callout,Shadow,NoStandby,NoConcurrent"}, // 0x1e0
                      CodeCase{CIFSHOW_DC_PART_FEATURES, "0", "NoShadow,Standby,Concurrent"},
                      CodeCase{CIFSHOW_DC_PART_FEATURES, "1572928", "Shadow,Standby,Concurrent,StrictShdOrd,NonRecoverable"},
                      CodeCase{CIFSHOW_DC_NO_RSC_RS, "rsc_rs_active,rsc_rs_idle", "active,idle"},
                      CodeCase{CIFSHOW_DC_NO_RSC_PRT, "rsc_prt_open", "open"},
                      CodeCase{CIFSHOW_DC_QUOTED, "a b", "\"a b\""},
                      CodeCase{CIFSHOW_DC_JNL_STATE, "zeb_tx_jnl_voted,zeb_tx_jnl_done,other", "VOTED,DONE,other"},
                      CodeCase{CIFSHOW_DC_TR_STATE, "2", "COMMITTING"},
                      CodeCase{CIFSHOW_DC_BE_STATE, "crm_bts_vote", "VOTED"},
                      CodeCase{CIFSHOW_DC_KRB_STATE, "rsc_kr_takeovr", "TAKEOVR"},
                      CodeCase{CIFSHOW_DC_NCF_STATE, "ncf_asking", "negotiating"},
                      CodeCase{CIFSHOW_DC_KSD_TYPE, "17", "unsigned quadword"},
                      CodeCase{CIFSHOW_DC_FAKEPBM, "2", "manual"},
                      // Outside HTML the link codes leave the value empty.
                      CodeCase{CIFSHOW_DC_MONI_LINKS, "x", ""},
                      CodeCase{CIFSHOW_DC_LEFT, "as is", "as is"},
                      CodeCase{99, "as is", "as is"}));

TEST_F(CifShow, TablesReadByPositionHoldTheEnumerationValue)
{
    // The entries are reached by index, so one inserted or removed in the middle would shift the
    // names of those after it. These spot checks pin chosen positions to their names. The last one
    // requires a null short name at entry 17, just after the entry for EXPLICIT_START.
    EXPECT_STREQ(cifshow_jnl_state_names[11].key, "zeb_tx_jnl_prepared");
    EXPECT_STREQ(cifshow_krb_state_names[1].key, "rsc_kr_blocked"); // the states start at 1
    EXPECT_STREQ(cifshow_tks_state_names[7].text, "WaitOnExcept");
    EXPECT_STREQ(cifshow_chan_flag_names[16].long_name, "EXPLICIT_START");
    EXPECT_EQ(cifshow_chan_flag_names[17].short_name, nullptr);
}

TEST_F(CifShow, ControlCharactersBecomeTheirCodeAndLongValuesAreCutWhole)
{
    char out[1024];
    // The literal is split because a hex escape takes as many hex digits as follow: "\x7fc" would
    // be read as one character code instead of 0x7f and the letter c.
    cifshow__make_printable("a\tb\x7f" "c", out, sizeof out);
    EXPECT_STREQ(out, "a<09>b<7f>c");
    std::string many(400, '\n');
    cifshow__make_printable(many.c_str(), out, sizeof out);
    // 400 newlines would need 1600 characters at four each. The buffer leaves 1023 beside the NUL,
    // room for 255 whole codes, so the result stops at 1020 and the last three places stay unused.
    EXPECT_EQ(std::strlen(out), 1020u); // 255 whole "<0a>", never a piece of one
}

/* ---- layouts ---- */

TEST_F(CifShow, TableLayoutTextPadsAndCutsToTheColumns)
{
    // The third column cuts its value to 4 characters and then pads it to its width of 6. Control
    // characters are replaced before the cut: "xy\tz" first becomes "xy<09>z" and then "xy<0", so
    // here a code can be split.
    table = {col("Name", "$name", 0, 10, 20, "\n"), col("Flags", "chan_flags", 0, 12, 20, "\n", 1, 0, 1),
             col("Long", "long", 4, 6, 20, "\n")};
    headings();
    EXPECT_EQ(show(answer({"FAC1", "3", "abcdefgh"}), 1), 1);
    EXPECT_EQ(show(answer({"FAC2", "1", "xy\tz"}), 1), 1);
    EXPECT_EQ(take(), "Name      Flags       Long  \n"
                      "FAC1      CLI,SRV     abcd  \n"
                      "FAC2      CLI         xy<0  ");
}

TEST_F(CifShow, LabelledLayoutTextWithSectionsSpacersAndUnfetchedColumns)
{
    // Label and value together fill 24 places with the value at the right: "Facility:" takes 9,
    // FAC1 takes 4, and 11 blanks lie between. Frontend ends in three blanks instead of a newline,
    // so Spacer follows on its line. An unfetched column takes no value from the answer: without a
    // field name it is just its label, with one it shows *tbs*. That is why three values serve
    // five columns.
    table = {col("Facility", "$name", 0, 0, 24, "\n"), col("Frontend", "fe", 0, 0, 24, "   ", 1, 0, 0, CIFSHOW_M_ALL, "Configuration:-"),
             col("Spacer", "", 0, 0, 24, "\n", 0), col("Pending", "pend", 0, 0, 24, "\n", 0),
             col("Left", "left", 0, 0, 24, "\n", 1, 0, CIFSHOW_DC_LEFT)};
    EXPECT_EQ(show(answer({"FAC1", "yes", "lv"}), 0), 1);
    EXPECT_EQ(take(), "\n"
                      "Facility:           FAC1\n"
                      "\n"
                      "Configuration:-\n"
                      "\n"
                      "Frontend:            yes   "
                      "Spacer                  \n"
                      "Pending:           *tbs*\n"
                      "Left: lv\n"
                      "\n");
}

TEST_F(CifShow, ACommaListGroupRepeatsOncePerElement)
{
    // The two columns marked as lists advance together, so element n of the links is printed with
    // element n of the roles. Name is outside the group and the section title belongs to its
    // start, so both appear once.
    table = {col("Name", "$name", 0, 0, 12, "\n"),
             col("Link to", "fac_ndb", 0, 0, 12, "\n", 1, 1, 0, CIFSHOW_M_ALL, "Links:-"),
             col("Role", "role", 0, 0, 8, "\n", 1, 1)};
    EXPECT_EQ(show(answer({"F", "a,b,c", "F,T,B"}), 0), 1);
    EXPECT_EQ(take(), "\nName:      F\n\nLinks:-\n\nLink to:   a\nRole:  F\n"
                      "\nLink to:   b\nRole:  T\n"
                      "\nLink to:   c\nRole:  B\n\n");

    // An empty list: the group once, with empty values.
    EXPECT_EQ(show(answer({"G", "", ""}), 0), 1);
    EXPECT_EQ(take(), "\nName:      G\n\nLinks:-\n\nLink to:    \nRole:   \n\n");
}

// A render callback rewrites the line of the columns after the first; each
// pass of a comma-list group is one line.
void bracket(char *line, size_t size, uint32_t first_col, uint32_t)
{
    // The new text is built in a separate string first, because line is both the source and the
    // target and snprintf must not be given overlapping buffers. The size bound cuts a result that
    // is too long.
    std::string t = "[" + std::string(line) + "]" + std::to_string(first_col);
    std::snprintf(line, size, "%s", t.c_str());
}

TEST_F(CifShow, ARenderCallbackRewritesEachPassOfTheOneLine)
{
    table = {col("Facility", "$name", 0, 10, 20, "\n"), col("Node", "nodes", 0, 4, 20, "\n", 1, 1),
             col("Role", "roles", 0, 4, 20, "\n", 1, 1)};
    // The call is made directly because show() passes no callback. The answer needs no copy here,
    // as it is not used again after the engine has cut its lists.
    std::vector<cifshow_column_t> t = table;
    t.push_back(end_col);
    std::vector<const char *> cursors(t.size());
    std::string ans = answer({"FAC1", "a,b", "x,y"});
    cifshow_write_headings(t.data(), CIFSHOW_M_ALL, bracket); // nothing with a callback
    EXPECT_EQ(cifshow_ShowForEachSample(ans.data(), (uint32_t)ans.size(), "T", "fac", t.data(), "*", "$name", 1,
                                        bracket, CIFSHOW_M_ALL, 0, 1, cursors.data(), (uint32_t)cursors.size()),
              1);
    // The first column is written with its label and does not pass through the callback, which is
    // why the brackets start at column 1. The values in the rewritten line are followed by a
    // single blank, not padded to their width of 4.
    EXPECT_EQ(take(), "\nFacility:     FAC1      \n[a x ]1\n[b y ]1\n");
}

TEST_F(CifShow, FieldNamesReplaceEveryValue)
{
    // The display code is bypassed as well: the second column prints its field name chan_flags
    // where the value 3 would otherwise become CLI,SRV.
    reset_options(CIFSHOW_F_FIELD_NAMES);
    table = {col("Name", "$name", 0, 12, 20, "\n"), col("Flags", "chan_flags", 0, 12, 20, "\n", 1, 0, 1)};
    EXPECT_EQ(show(answer({"FAC1", "3"}), 1), 1);
    EXPECT_EQ(take(), "\n$name       chan_flags  ");
}

TEST_F(CifShow, StartTimeAndKeyRangeColumnsOnlyWithFull)
{
    table = {col("Tx", "tx", 0, 6, 20, "\n"), col("Start time", "start", 0, 26, 20, "\n"),
             col("Key-Range-Id", "kr", 0, 4, 20, "\n")};
    headings();
    // The answer holds all three values though only the first is printed. These columns are still
    // fetched when hidden, unlike those left out by the mask in the next test, so their values
    // must be present in the answer.
    EXPECT_EQ(show(answer({"t1", "Thu Dec 17 10:00:00 2026", "7"}), 1), 1);
    EXPECT_EQ(take(), "Tx    \nt1    ");

    reset_options(CIFSHOW_F_FULL_COLUMNS);
    headings();
    EXPECT_EQ(show(answer({"t1", "Thu Dec 17 10:00:00 2026", "7"}), 1), 1);
    EXPECT_EQ(take(), "Tx    Start time                Key-\nt1    Thu Dec 17 10:00:00 2026  7   ");
}

TEST_F(CifShow, MaskAndTableWidthDecideWhichColumnsTakePart)
{
    // Column 2 is only for mask 4, column 3 has no table width: neither is
    // requested, so the answer holds two values.
    table = {col("A", "a", 0, 4, 20, "\n"), col("B", "b", 0, 4, 20, "\n", 1, 0, 0, 4), col("C", "c", 0, 0, 20, "\n"),
             col("D", "d", 0, 4, 20, "\n")};
    headings(1);
    // A column that takes no part must not consume a value. If B or C took the "4", D would find
    // the answer already at its end.
    EXPECT_EQ(show(answer({"1", "4"}), 1, 1, 1), 1);
    EXPECT_EQ(take(), "A   D   \n1   4   ");
}

/* ---- selection ---- */

tim_timblk_t at(int h, int m, int s)
{
    // The C library counts years from 1900 and months from 0, so 11 is December. The date matches
    // the one in the time cases below.
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 17;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // A negative value tells the C library that it is not known whether daylight saving time
    // applies.
    tm.tm_isdst = -1;
    tim_timblk_t t;
    (void)tim_make_timblk(&tm, 0.0, &t);
    return t;
}

// One selection case: kind goes into the column's sel field, code into its display code, and value
// is the text the answer gives for it.
struct SelCase {
    const char *what;
    uint32_t kind;
    uint32_t code;
    const char *value;
    bool shown;
};

class CifShowSelection : public CifShow, public ::testing::WithParamInterface<SelCase> {};

TEST_P(CifShowSelection, KeepsOrSkipsTheObject)
{
    const SelCase &c = GetParam();
    // All the selections are active in each case, but the table has just one column with a
    // selection kind. The others have nothing to test, so an ident case passes without any
    // facility that matches fac*.
    reset_options(CIFSHOW_F_USER_SEL | CIFSHOW_F_STATE_SEL | CIFSHOW_F_KEYRANGE_SEL | CIFSHOW_F_TIME_SEL);
    cifshow_options_t *o = &cifshow_g_options;
    std::strcpy(o->facility, "fac*");
    std::strcpy(o->ident, "0000001?");
    // The percent sign stands for exactly one character: c2 matches and c22 does not.
    std::strcpy(o->channel, "%2");
    std::strcpy(o->user, "op*");
    std::strcpy(o->state, "vot*");
    // Compared with whole elements of the comma list: 12 is found in "3,12,40" but not in "3,120".
    std::strcpy(o->key_range, "12");
    o->since = at(10, 0, 0);
    o->before = at(11, 0, 0);
    std::strcpy(o->since_text, "since");
    std::strcpy(o->before_text, "before");
    table = {col("Name", "$name", 0, 8, 20, "\n"), col("Sel", "sel", 0, 30, 20, "\n", 1, 0, c.code, CIFSHOW_M_ALL, "", c.kind)};
    EXPECT_EQ(show(answer({"obj", c.value}), 1), c.shown ? 1 : 0) << c.what;
    // text is read without take() because a row starts with a newline. That newline reaches the
    // sink while the row itself is still pending, so a shown object leaves something here.
    EXPECT_EQ(text.empty(), !c.shown) << c.what << ": a skipped object writes nothing";
}

// The state pattern vot* is matched against the translated text: crm_bts_vote passes because its
// table gives VOTED, though the raw name does not begin with vot. Both time bounds are inclusive,
// so 10:00:00 and 11:00:00 are kept and one second outside either is skipped. A text that cannot
// be read as a time is skipped too.
INSTANTIATE_TEST_SUITE_P(
    Cases, CifShowSelection,
    ::testing::Values(SelCase{"facility matches, case ignored", 1, 0, "FACX", true},
                      SelCase{"facility differs", 1, 0, "other", false},
                      SelCase{"ident", 2, 0, "00000017", true}, SelCase{"ident differs", 2, 0, "00000027", false},
                      SelCase{"channel", 7, 0, "c2", true}, SelCase{"channel differs", 7, 0, "c22", false},
                      SelCase{"user", 4, 0, "Operator", true}, SelCase{"user differs", 4, 0, "guest", false},
                      SelCase{"state through the table", 5, 6, "crm_bts_vote", true},
                      SelCase{"state differs", 5, 6, "crm_bts_commit", false},
                      SelCase{"state of a code with no table", 5, 7, "zeb_tx_jnl_voted", false},
                      SelCase{"key range in the list", 6, 0, "3,12,40", true},
                      SelCase{"key range only a prefix", 6, 0, "3,120", false},
                      SelCase{"since bound included", 3, 0, "Thu Dec 17 10:00:00 2026", true},
                      SelCase{"before bound included", 3, 0, "Thu Dec 17 11:00:00 2026", true},
                      SelCase{"a second early", 3, 0, "Thu Dec 17 09:59:59 2026", false},
                      SelCase{"a second late", 3, 0, "Thu Dec 17 11:00:01 2026", false},
                      SelCase{"no time to read", 3, 0, "yesterday", false}));

TEST_F(CifShow, SelectionsNotGivenLetEverythingThrough)
{
    // SetUp left the flags at 0, so the user, state, key range and time values are not examined
    // and even junk or an empty text passes. The facility pattern is "*", which accepts any name.
    table = {col("Name", "$name", 0, 8, 20, "\n"), col("U", "u", 0, 8, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 4),
             col("S", "s", 0, 8, 20, "\n", 1, 0, 6, CIFSHOW_M_ALL, "", 5),
             col("K", "k", 0, 8, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 6),
             col("T", "t", 0, 8, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 3),
             col("F", "f", 0, 8, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 1)};
    EXPECT_EQ(show(answer({"o", "anyone", "junk", "", "junk", "anyfac"}), 1), 1);
}

/* ---- HTML ---- */

const char *const hostile = "x<y>&\"'z";

TEST_F(CifShow, HtmlEscapesValuesLabelsAndLinksInEveryContext)
{
    reset_options(CIFSHOW_F_FORMAT);
    static const cifshow_link_t link = {"&verb=show&p1=facility&p2=%s!full&", "&verb=show&p1=facility&p2=%s!full&",
                                        nullptr, nullptr};
    table = {col("Facility", "$name", 0, 10, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, &link),
             col("Note<>", "note", 0, 10, 20, "\n")};
    headings();
    EXPECT_EQ(show(answer({hostile, hostile}), 1, 2), 1);
    // The same name is escaped differently in its two places: percent codes inside the href, where
    // < is %3C, and entities in the visible cell, where it is &lt;. Only the inserted name is
    // encoded; the ampersands of the link's own format stay as they are. Row number 2 selects the
    // even row class.
    EXPECT_EQ(take(), "  <TR class=\"ZebShowTableHdr\">\n"
                      "    <td >Facility</td>\n"
                      "    <td >Note&lt;&gt;</td>\n"
                      "  </TR>\n"
                      "  <TR class=\"ZebRowEven\">\n"
                      "    <TD><a href=\"&verb=show&p1=facility&p2=x%3Cy%3E%26%22%27z!full&\">"
                      "x&lt;y&gt;&amp;&quot;&#39;z</a></td>\n"
                      "    <TD>x&lt;y&gt;&amp;&quot;&#39;z</td>\n"
                      "  </TR>\n");

    // Labelled layout: label cell, value cell, the object's first row.
    table = {col("Name", "$name", 0, 0, 20, "\n"), col("Peer", "peer", 0, 0, 20, "\n")};
    EXPECT_EQ(show(answer({"n", "<b>"}), 0), 1);
    const std::string t = take();
    EXPECT_NE(t.find("  <TR class=\"ZebShowNoBriefH1\">\n    <TD class=\"ZebShowNoBriefLabelCell\">Name:</TD>\n"
                     "    <TD class=\"ZebShowNoBriefValueCell\">n</TD>\n  </TR>\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("<TD class=\"ZebShowNoBriefValueCell\">&lt;b&gt;</TD>"), std::string::npos) << t;
    EXPECT_EQ(t.find("<b>"), std::string::npos) << t;

    char out[256];
    // The input is four characters, a, quote, b and backslash. The quote and the backslash each
    // become a four-character \x code, so the length is 1 + 4 + 1 + 4 = 10.
    EXPECT_EQ(cifshow_escape("a'b\\", CIFSHOW_ESC_JS, out, sizeof out), 10u);
    EXPECT_STREQ(out, "a\\x27b\\x5C");
    // "a&amp;" needs six characters and a NUL, one byte more than the size given. The whole entity
    // is dropped and the return value counts just the "a" that was written.
    EXPECT_EQ(cifshow_escape("a&b", CIFSHOW_ESC_XML, out, 6), 1u); // "&amp;" does not fit: cut before it
    EXPECT_STREQ(out, "a");
}

TEST_F(CifShow, PopUpsAreNumberedAcrossTablesAndTheirMenusEscaped)
{
    reset_options(CIFSHOW_F_FORMAT);
    // The two link records stand for different kinds of object, so the numbering is tested across
    // kinds as well as across tables.
    static const cifshow_link_t fac = {"&p2=%s", "&p2=%s", "fac", "fac"};
    static const cifshow_link_t lnk = {"&p2=%s", "&p2=%s", "lnk", "lnk"};
    table = {col("Facility", "$name", 0, 10, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, &fac)};
    EXPECT_EQ(show(answer({"F1"}), 1), 1);
    EXPECT_EQ(show(answer({hostile}), 1, 2), 1);
    table = {col("Node", "$name", 0, 10, 20, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, &lnk)};
    EXPECT_EQ(show(answer({"tcp.nodeb"}), 1, 1, CIFSHOW_M_ALL, "lnk"), 1);
    const std::string rows = take();
    for (int n = 1; n <= 3; n++)
        EXPECT_NE(rows.find("MM_showOnlyLayers('LinkMenu" + std::to_string(n) + "', '' , 'show');"),
                  std::string::npos)
            << rows;
    // The count lives in the global options, which is how the numbering goes on from one call to
    // the next. It must survive until cifshow_write_popups() has written the matching menus.
    EXPECT_EQ(cifshow_g_options.popup_count, 3u);

    cifshow_write_popups(0);
    const std::string menus = take();
    EXPECT_NE(menus.find("var totalMenu = 3;"), std::string::npos);
    EXPECT_NE(menus.find("'menucloser','','hide','LinkMenu1','','hide','LinkMenu2','','hide','LinkMenu3','','hide',"),
              std::string::npos);
    EXPECT_NE(menus.find("<div id=\"LinkMenu1\""), std::string::npos);
    EXPECT_NE(menus.find("&verb=show&p1=facility&p2=F1!full!show_hyperlink&\"><span id=\"menuStyle\">Show facility F1 "
                         "details</span>"),
              std::string::npos)
        << menus;
    EXPECT_NE(menus.find("p2=x%3Cy%3E%26%22%27z!full"), std::string::npos) << menus;
    EXPECT_NE(menus.find("Set facility x&lt;y&gt;&amp;&quot;&#39;z</span>"), std::string::npos) << menus;
    // Searches the complete page part, so the raw name is ruled out in the script and the
    // attributes as well as in the visible text.
    EXPECT_EQ(menus.find(hostile), std::string::npos) << "the raw name reached the page";
    EXPECT_NE(menus.find("<div id=\"LinkMenu3\""), std::string::npos);
    EXPECT_NE(menus.find("Manage computer tcp.nodeb in new window"), std::string::npos) << menus;
    // Writing the menus also ends the numbering: with the count at 0 a second call has nothing to
    // write, as checked below.
    EXPECT_EQ(cifshow_g_options.popup_count, 0u);

    // Nothing made since: nothing written.
    cifshow_write_popups(0);
    EXPECT_EQ(take(), "");
}

/* ---- answers that are not what they should be ---- */

TEST_F(CifShow, AMalformedAnswerIsRefusedWithAFailureStatus)
{
    // Both columns are fetched, so a well-formed answer has two values, each ended by its NUL.
    table = {col("A", "a", 0, 4, 20, "\n"), col("B", "b", 0, 4, 20, "\n")};
    // One value where two are asked, and a value without its NUL.
    EXPECT_EQ(show(answer({"1"}), 1), -1);
    EXPECT_TRUE(zeb_sts_failed(status));
    std::string t = take();
    EXPECT_NE(t.find("Malformed answer"), std::string::npos) << t;
    // Reset so that the second check cannot be satisfied by the failure the first answer left
    // behind.
    status = ZEB_STS_OK;
    // The literal is split so that \0 and 2 are not read as one octal escape. The length 3 is
    // given because the constructor would otherwise stop at the first NUL. The second value then
    // ends with the answer, without a terminator inside the counted bytes.
    EXPECT_EQ(show(std::string("1\0" "2", 3), 1), -1);
    EXPECT_TRUE(zeb_sts_failed(status));
    (void)take();
}

TEST_F(CifShow, MatchIgnoresCaseAndTheTimeTextHasTheAsctimeLayout)
{
    // Case is ignored in both directions, pattern and value. The question mark needs a character
    // to match, so "fac?" rejects "fac".
    EXPECT_EQ(cifshow_match_nocase("Facility1", "FAC*"), 1);
    EXPECT_EQ(cifshow_match_nocase("fac1", "F%C?"), 1);
    EXPECT_EQ(cifshow_match_nocase("fac", "fac?"), 0);
    char t[32];
    cifshow_time_text(t);
    // The asctime form, such as "Thu Dec 17 10:00:00 2026", has 24 characters and a newline after
    // them. The hour starts at index 11, which puts the first colon at 13.
    EXPECT_EQ(std::strlen(t), 25u) << t;
    EXPECT_EQ(t[24], '\n');
    EXPECT_EQ(t[3], ' ');
    EXPECT_EQ(t[13], ':');
}

} // namespace
