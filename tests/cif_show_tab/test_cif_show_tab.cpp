// The SHOW column tables: every table passes the build's check against its
// information class, the check finds the faults it exists for, and the
// tables hold the layouts and links the SHOW commands depend on.
#include "mgmt/cif_show_tab.h"

#include "api/api_rqif.h"

#include "runtime/env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct fault_t {
    std::string table, label, field, what;
};

void collect(const cifshow_tab_entry_t *entry, uint32_t, const char *label, const char *field, const char *what,
             void *user)
{
    static_cast<std::vector<fault_t> *>(user)->push_back({entry->name, label, field, what});
}

class ShowTabTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The classes' record types are those of the daemons, where the
        // SHOW commands run.
        env_set_process_role(env_role_comserv);
        env_all_first_calls();
    }
};

const cifshow_tab_entry_t *entry_of(const cifshow_column_t *table)
{
    for (const cifshow_tab_entry_t *e = cifshow_tab_all; e->name != nullptr; e++)
        if (e->table == table)
            return e;
    return nullptr;
}

// The labels of the columns that the table layout shows for a show mask:
// table width not 0, mask met, and without /FULL no "Start time" or
// "Key-Range-Id".
std::vector<std::string> table_layout(const cifshow_column_t *t, uint32_t mask, bool full)
{
    std::vector<std::string> v;
    for (; t->label != nullptr; t++) {
        if (!full && (std::strcmp(t->label, "Start time") == 0 || std::strcmp(t->label, "Key-Range-Id") == 0))
            continue;
        if ((t->qual_mask & mask) != 0 && t->tab_width != 0)
            v.push_back(std::string(t->label) + "/" + std::to_string(t->tab_width));
    }
    return v;
}

const cifshow_column_t *column(const cifshow_column_t *t, const char *label)
{
    for (; t->label != nullptr; t++)
        if (std::strcmp(t->label, label) == 0)
            return t;
    return nullptr;
}

TEST_F(ShowTabTest, EveryTablePassesTheCheckAgainstItsClass)
{
    std::vector<fault_t> faults;
    EXPECT_EQ(cifshow_tab_check_all(collect, &faults), 0u);
    for (const fault_t &f : faults)
        ADD_FAILURE() << f.table << " \"" << f.label << "\" " << f.field << ": " << f.what;
    // Every table of the SHOW commands is in the list the build checks.
    for (const cifshow_column_t *t :
         {cifshow_tab_facility, cifshow_tab_links, cifshow_tab_log, cifshow_tab_node, cifshow_tab_node_unsupported,
          cifshow_tab_process, cifshow_tab_ftx, cifshow_tab_rtx_std, cifshow_tab_rtx_wide, cifshow_tab_btx_std,
          cifshow_tab_btx_wide, cifshow_tab_rpt, cifshow_tab_bpt, cifshow_tab_hpt, cifshow_tab_servers,
          cifshow_tab_clients, cifshow_tab_segments, cifshow_tab_part_key, cifshow_tab_tx_key, cifshow_tab_tx_part})
        EXPECT_NE(entry_of(t), nullptr);
}

// The item forms the tables use beyond plain fields: a flag set's bit view,
// a queue head's member count, the transaction identification embedded in
// the transaction blocks, the partition state record.
TEST_F(ShowTabTest, ItemFormsOfTheTablesResolveAndTheirNearMissesDoNot)
{
    struct row_t {
        const char *infcla, *item;
        int resolves;
    };
    const row_t rows[] = {
        {"fac", "fdb_attr.fdb_attr_bits.is_fe", 1},
        {"fac", "fdb_attr.is_fe", 1},
        {"fac", "fdb_attr.fdb_attr_bits", 0},        // the view alone is no bit
        {"fac", "fdb_attr.fdb_attr_bits.nobit", 0},
        {"fac", "fdb_attr.is_fe.fdb_attr_bits", 0},  // nothing below a bit
        {"fac", "fdb_f_name.x_bits.y", 0},           // a text has no bits
        {"lnk", "fac_tr.rol_bits.rol_quorum", 1},
        {"bpt", "srb_active_q.#crm_server_block", 1},
        {"bpt", "tkb_q.#crm_tx_kr_block", 1},
        {"bpt", "srb_active_q.#crm_server_block.x", 0},
        {"bpt", "ppb_name.#crm_server_block", 0},    // no queue head
        {"ftx", "$name", 1},
        {"btx", "tb_txdx.fe_user", 1},
        {"rtx", "tb_txdx.tx_start_time", 1},
        {"btx", "tb_txdx.no_such", 0},
        {"bpt", "ppb_pst.prt_ps", 1},
        {"rpt", "bpsb_pst.prt_ps", 1},
        {"ksg", "$name", 1},
        {"ksg", "ksd_dtyp", 1},
        {"srv", "$name", 1},                         // keyed by the declaring process
        {"cli", "$name", 1},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(apirqif_check_infcla_item(r.infcla, r.item), r.resolves) << r.infcla << " " << r.item;
}

// Wrong tables: each fault is reported once, with its table, label and
// field, and a correct column beside it is not.
TEST_F(ShowTabTest, TheCheckReportsEachFaultyColumn)
{
    struct row_t {
        const char *infcla;
        cifshow_column_t col;
        uint32_t table_layout;
        const char *what; // null: no fault
    };
    const char *nl = "\n";
    const row_t rows[] = {
        {"fac", {"Facility", "fdb_f_name", 31, 36, 36, nl, 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr}, 1,
         nullptr},
        {"fac", {"Bogus", "fdb_no_such_field", 0, 12, 24, nl, 1, 0, 0, 1, "", 0, nullptr, 0, 0, nullptr}, 1,
         "is not an item of the class"},
        // A bit the flag set does not have, through its bit view.
        {"fac", {"Bit", "fdb_attr.fdb_attr_bits.no_bit", 0, 4, 24, nl, 1, 0, 0, 2, "", 0, nullptr, 0, 0, nullptr}, 1,
         "is not an item of the class"},
        // A field of another class's records.
        {"lnk", {"Key", "ppb_krid", 0, 0, 36, nl, 1, 0, 0, 4, "", 0, nullptr, 0, 0, nullptr}, 1,
         "is not an item of the class"},
        // srv is keyed by the declaring process: "$name" is an item there.
        {"srv", {"Name", "$name", 0, 13, 36, nl, 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr}, 1,
         nullptr},
        // Not fetched: never requested, so not checked.
        {"rtx", {"Frontend", "fe_node_id", 0, 0, 36, nl, 0, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr}, 1,
         nullptr},
        // A state selection needs the state names of its display code.
        {"btx", {"State", "state", 0, 8, 36, nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_STATE, nullptr,
                 0, 0, nullptr}, 1, "is selected by state without a state display code"},
    };
    for (const row_t &r : rows) {
        const cifshow_column_t table[] = {r.col, {}};
        const cifshow_tab_entry_t e{"T", r.infcla, table, r.table_layout};
        std::vector<fault_t> faults;
        uint32_t n = cifshow_tab_check(&e, collect, &faults);
        if (r.what == nullptr) {
            EXPECT_EQ(n, 0u) << r.col.field;
            continue;
        }
        ASSERT_EQ(n, 1u) << r.col.field;
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].table, "T");
        EXPECT_EQ(faults[0].label, r.col.label);
        EXPECT_EQ(faults[0].field, r.col.field);
        EXPECT_EQ(faults[0].what, r.what);
    }
}

// The renderer skips "Start time" and "Key-Range-Id" without /FULL and does
// not step over their values: in a table the table layout shows, a column
// that layout requests after them would read the wrong value.
TEST_F(ShowTabTest, TheCheckRefusesAColumnAfterAFullOnlyColumnInTableLayout)
{
    const char *nl = "\n";
    const cifshow_column_t misplaced[] = {
        {"Tid", "tb_txdx.tx_id", 0, 36, 77, nl, 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
        {"Start time", "tb_txdx.tx_start_time", 0, 25, 36, nl, 1, 0, 0, CIFSHOW_M_ALL, "", 3, nullptr, 0, 0, nullptr},
        {"State", "state", 0, 8, 36, nl, 1, 0, CIFSHOW_DC_BE_STATE, CIFSHOW_M_ALL, "", 5, nullptr, 0, 0, nullptr},
        {"Router", "tr_ndbptr", 0, 0, 36, nl, 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
        {}};
    std::vector<fault_t> faults;
    const cifshow_tab_entry_t shown{"T", "btx", misplaced, 1};
    EXPECT_EQ(cifshow_tab_check(&shown, collect, &faults), 1u);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].label, "State");
    // Shown only labelled (the wide tables): the order is free.
    const cifshow_tab_entry_t labelled{"T", "btx", misplaced, 0};
    EXPECT_EQ(cifshow_tab_check(&labelled, nullptr, nullptr), 0u);
}

// SHOW FACILITY's default table layout (mask 1): Facility in 36
// characters, the three roles in 12 each, nothing else.
TEST_F(ShowTabTest, FacilityTableLayoutIsFacilityAndTheThreeRoles)
{
    EXPECT_EQ(table_layout(cifshow_tab_facility, 1, false),
              (std::vector<std::string>{"Facility/36", "Frontend/12", "Router/12", "Backend/12"}));
    // /SHOW_HYPERLINKS alone (mask 128, also table layout) adds only the
    // monitor-link column.
    EXPECT_EQ(table_layout(cifshow_tab_facility, 128, false), (std::vector<std::string>{"Facility/36", "Not displayed/1"}));
}

// The standard router transaction table: Tid, Facility, FE-User and State
// in table layout; its /FULL labelled layout holds every fetched column,
// Start time and Key-Range-Id included, in that order.
TEST_F(ShowTabTest, RouterTransactionLayouts)
{
    EXPECT_EQ(table_layout(cifshow_tab_rtx_std, 1, false),
              (std::vector<std::string>{"Tid/36", "Facility/22", "FE-User/13", "State/8"}));
    std::vector<std::string> fetched;
    for (const cifshow_column_t *c = cifshow_tab_rtx_std; c->label != nullptr; c++)
        if (c->fetched == 1 && (c->qual_mask & 1) != 0)
            fetched.push_back(c->label);
    EXPECT_EQ(fetched, (std::vector<std::string>{"Tid", "Facility", "FE-User", "State", "Start time", "Key-Range-Id",
                                                 "FE-Connected", "Total-Tx-Enqs", "First-Enq", "Nr-Enqs", "Backend",
                                                 "Key-Range-State", "Journal-State"}));
    // The one column not fetched shows "*tbs*": the front end's node id is
    // no field of the router's block.
    const cifshow_column_t *fe = column(cifshow_tab_rtx_std, "Frontend");
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->fetched, 0u);
}

// The Journal-Node value of a back-end transaction links to the node's
// link page, as a link pop-up, in the standard and the wide table.
TEST_F(ShowTabTest, JournalNodeLinksToTheLinkPageInBothBackendTables)
{
    for (const cifshow_column_t *t : {cifshow_tab_btx_std, cifshow_tab_btx_wide}) {
        const cifshow_column_t *c = column(t, "Journal-Node");
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->link, nullptr);
        EXPECT_EQ(c->link, &cifshow_link_l11);
        EXPECT_STREQ(c->link->url_std, "&verb=show&p1=link&p2=%s!full!show_hyperlink&");
        EXPECT_STREQ(c->link->url_full, "&verb=show&p1=link&p2=%s!full!show_hyperlink&");
        EXPECT_STREQ(c->link->popup_std, "lnk");
        EXPECT_STREQ(c->link->popup_full, "lnk");
    }
}

// A link's formats take at most the value and the identification pattern
// (nothing but %s, which the renderer fills with texts); pop-up classes are
// the four the menus know.
TEST_F(ShowTabTest, LinksAndPopUpsAreWellFormed)
{
    auto count_s = [](const char *f) {
        int n = 0;
        for (const char *p = f; (p = std::strchr(p, '%')) != nullptr; p++) {
            EXPECT_EQ(p[1], 's') << f;
            n++;
        }
        return n;
    };
    for (const cifshow_tab_entry_t *e = cifshow_tab_all; e->name != nullptr; e++)
        for (const cifshow_column_t *c = e->table; c->label != nullptr; c++) {
            if (c->link == nullptr)
                continue;
            for (const char *f : {c->link->url_std, c->link->url_full}) {
                if (f != nullptr) {
                    EXPECT_LE(count_s(f), 2) << e->name << " " << c->label;
                }
            }
            for (const char *p : {c->link->popup_std, c->link->popup_full}) {
                if (p != nullptr) {
                    EXPECT_TRUE(std::strcmp(p, "fac") == 0 || std::strcmp(p, "lnk") == 0 ||
                                std::strcmp(p, "btx") == 0 || std::strcmp(p, "bpt") == 0)
                        << e->name << " " << c->label << " " << p;
                }
            }
        }
}

} // namespace
