// The column tables through the SHOW engine, fed with answers built here
// in the order the engine requests the fields: what SHOW FACILITY and SHOW
// TRANSACTION write with the real tables.
#include "cif/cif_out.h"
#include "mgmt/cif_show.h"
#include "mgmt/cif_show_tab.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

class ShowTabRender : public ::testing::Test {
protected:
    std::string text;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx) { static_cast<ShowTabRender *>(ctx)->text += line; }

    void SetUp() override
    {
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        env_set_process_role(env_role_comserv);
        cifoutp_set_html(0);
        configure_output(10000, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
        reset_options(0);
    }

    void TearDown() override
    {
        cifshow_write_popups(0);
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        env_set_process_role(env_role_application);
        std::memset(&cifshow_g_options, 0, sizeof cifshow_g_options);
    }

    static void reset_options(uint32_t flags)
    {
        cifshow_options_t *o = &cifshow_g_options;
        std::memset(o, 0, sizeof *o);
        o->flags = flags;
        for (char *p : {o->facility, o->partition, o->node, o->ident, o->channel, o->transactions})
            std::strcpy(p, "*");
        std::strcpy(o->counters, "~");
    }

    // The answer to the request the engine makes for the table (its field
    // list: fetched, mask met, a table width in table layout, a field
    // path), each value taken from values by label, else "v-<label>".
    static std::string answer(const cifshow_column_t *t, int table_layout, uint32_t mask,
                              const std::map<std::string, std::string> &values)
    {
        std::string a;
        for (; t->label != nullptr; t++) {
            if (t->fetched != 1 || (t->qual_mask & mask) == 0 || (table_layout && t->tab_width == 0) ||
                t->field[0] == '\0')
                continue;
            auto v = values.find(t->label);
            a += v != values.end() ? v->second : "v-" + std::string(t->label);
            a.push_back('\0');
        }
        return a;
    }

    int show(const cifshow_column_t *t, const std::string &ans, int table_layout, uint32_t mask, const char *infcla)
    {
        uint32_t n = 0;
        while (t[n].label != nullptr)
            n++;
        std::vector<const char *> cursors(n + 1);
        std::string copy = ans;
        return cifshow_ShowForEachSample(copy.data(), (uint32_t)copy.size(), "Title", infcla, t, "*", "$name",
                                         table_layout, nullptr, mask, 0, 1, cursors.data(), (uint32_t)cursors.size());
    }

    std::string take()
    {
        write_string(1, "\n");
        std::string t;
        t.swap(text);
        t.pop_back();
        return t;
    }

    static std::string pad(const std::string &s, size_t w) { return (s + std::string(w, ' ')).substr(0, w); }
};

// SHOW FACILITY, default layout: the heading and the row hold exactly
// Facility in 36 characters and the three roles in 12 each.
TEST_F(ShowTabRender, FacilityTableLayoutShowsTheFacilityAndItsRoles)
{
    cifshow_write_headings(cifshow_tab_facility, 1, nullptr);
    const std::string ans =
        answer(cifshow_tab_facility, 1, 1, {{"Facility", "FAC1"}, {"Frontend", "yes"}, {"Router", "no"}, {"Backend", "yes"}});
    EXPECT_EQ(ans, std::string("FAC1\0yes\0no\0yes\0", 16)) << "the request names exactly the four fields";
    EXPECT_EQ(show(cifshow_tab_facility, ans, 1, 1, "fac"), 1);
    const std::string out = take();
    EXPECT_EQ(out, pad("Facility", 36) + pad("Frontend", 12) + pad("Router", 12) + pad("Backend", 12) + "\n" +
                       pad("FAC1", 36) + pad("yes", 12) + pad("no", 12) + pad("yes", 12))
        << out;
}

// In table layout a value never runs into the next column: a transaction
// id of seven words (54 characters) is cut so that a blank stays before
// the facility, as is one that would just fill the 36 places; a shorter
// one is shown whole.  The row stays within the heading's width.
TEST_F(ShowTabRender, TableLayoutKeepsABlankBetweenColumns)
{
    const std::string seven = "ba254c9a,28147d83,db870fa,ad1022c4,c2de0704,2b1b9bdc,1";
    const struct {
        std::string tid;
        std::string shown;
    } cases[] = {
        {seven, seven.substr(0, 35)},
        {std::string(36, 'a'), std::string(35, 'a')},
        {std::string(35, 'b'), std::string(35, 'b')},
        {"1a,2b,3c", "1a,2b,3c"},
    };
    for (const auto &c : cases) {
        const std::map<std::string, std::string> v = {
            {"Tid", c.tid}, {"Facility", "DEMO"}, {"FE-User", "root.26312"}, {"State", "1"}};
        cifshow_write_headings(cifshow_tab_rtx_std, 1, nullptr);
        EXPECT_EQ(show(cifshow_tab_rtx_std, answer(cifshow_tab_rtx_std, 1, 1, v), 1, 1, "rtx"), 1);
        const std::string out = take();
        const std::string heading = pad("Tid", 36) + pad("Facility", 22) + pad("FE-User", 13) + pad("State", 8);
        EXPECT_EQ(out, heading + "\n" + pad(c.shown, 36) + pad("DEMO", 22) + pad("root.26312", 13) + pad("VOTING", 8))
            << c.tid;
        const std::string row = out.substr(out.find('\n') + 1);
        EXPECT_EQ(row.size(), heading.size()) << row;
        EXPECT_EQ(row.compare(35, 6, " DEMO "), 0) << row;
    }
}

// The standard router transaction table: Tid, Facility, FE-User and State
// in table layout (Start time and Key-Range-Id are requested but not
// shown); /FULL shows every fetched column labelled, those two included,
// and the column that is not fetched as "*tbs*".
TEST_F(ShowTabRender, RouterTransactionsStandardAndFull)
{
    const std::map<std::string, std::string> v = {
        {"Tid", "TID-1"}, {"Facility", "FAC1"}, {"FE-User", "alice"}, {"State", "1"},
        {"Start time", "Thu Dec 17 12:00:00 2026"}, {"Key-Range-Id", "42"}};
    cifshow_write_headings(cifshow_tab_rtx_std, 1, nullptr);
    EXPECT_EQ(show(cifshow_tab_rtx_std, answer(cifshow_tab_rtx_std, 1, 1, v), 1, 1, "rtx"), 1);
    std::string out = take();
    EXPECT_EQ(out, pad("Tid", 36) + pad("Facility", 22) + pad("FE-User", 13) + pad("State", 8) + "\n" +
                       pad("TID-1", 36) + pad("FAC1", 22) + pad("alice", 13) + pad("VOTING", 8))
        << out;

    reset_options(CIFSHOW_F_FULL | CIFSHOW_F_FULL_COLUMNS);
    EXPECT_EQ(show(cifshow_tab_rtx_std, answer(cifshow_tab_rtx_std, 0, 1, v), 0, 1, "rtx"), 1);
    out = take();
    for (const cifshow_column_t *c = cifshow_tab_rtx_std; c->label != nullptr; c++) {
        EXPECT_NE(out.find(std::string(c->label) + ":"), std::string::npos) << c->label << "\n" << out;
        if (c->fetched == 1 && v.count(c->label) == 0 && std::strcmp(c->label, "State") != 0) {
            EXPECT_NE(out.find("v-" + std::string(c->label)), std::string::npos) << c->label << "\n" << out;
        }
    }
    for (const char *shown : {"TID-1", "FAC1", "alice", "VOTING", "Thu Dec 17 12:00:00 2026", "42", "*tbs*"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
}

// The Journal-Node value of a back-end transaction, in both the standard
// and the wide table, is a link pop-up whose menu leads to the node's link
// page.
TEST_F(ShowTabRender, JournalNodeOfABackendTransactionLinksToTheLinkPage)
{
    for (const cifshow_column_t *t : {cifshow_tab_btx_std, cifshow_tab_btx_wide}) {
        reset_options(CIFSHOW_F_FULL | CIFSHOW_F_FULL_COLUMNS | CIFSHOW_F_FORMAT);
        EXPECT_EQ(show(t, answer(t, 0, 1, {{"Journal-Node", "nodej"}, {"Router", "noder"}}), 0, 1, "btx"), 1);
        const std::string rows = take();
        const size_t at = rows.find("Journal-Node:");
        ASSERT_NE(at, std::string::npos) << rows;
        // Pop-up links are numbered in the order of the values: Tid,
        // Facility, Router before the journal node.
        const std::string cell = rows.substr(at, rows.find("</TD>\n  </TR>", rows.find("nodej", at)) - at);
        EXPECT_NE(cell.find("MM_showOnlyLayers('LinkMenu"), std::string::npos) << cell;
        EXPECT_NE(cell.find(">nodej</a>"), std::string::npos) << cell;
        cifshow_write_popups(0);
        const std::string menus = take();
        EXPECT_NE(menus.find("&verb=show&p1=link&p2=nodej!full!show_hyperlink&\"><span id=\"menuStyle\">Show link "
                             "nodej details</span>"),
                  std::string::npos)
            << menus;
    }
}

} // namespace
