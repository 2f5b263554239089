// The SHOW column tables against a real ACP: the fields every table
// requests are items of its class there too (no "?item:?" in place of a
// value) and each request answers with OK.  The build checks the same
// items in a process of its own; this is the ACP's own resolution and row
// walk, with a facility, a partition and a server declaration to read.
//
// The node is front end, router and back end of FAC1; a fake server
// declares partition PRT1 with one key segment, so the router holds its
// key layout and a key range, the back end the partition.
#include "acp_test.h"

#include "mgmt/cif_show_tab.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class ShowTabE2eTest : public zeb_e2e_acp_test_t {
protected:
    std::string info(const std::string &script)
    {
        std::string path = node(0).root + "/out/showtab.script";
        std::ofstream(path) << script;
        pid_t p = node(0).start("info", {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_info", path});
        EXPECT_GT(p, 0);
        int st = 0;
        EXPECT_TRUE(node(0).wait_exit(p, 120000, &st)) << node(0).output_of(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << node(0).output_of(p);
        return node(0).output_of(p);
    }
    static std::vector<std::string> lines(const std::string &out, int line, const std::string &what)
    {
        std::vector<std::string> v;
        const std::string head = "ZTI " + std::to_string(line) + " " + what;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, head.size(), head) == 0)
                v.push_back(l.size() > head.size() ? l.substr(head.size() + 1) : std::string());
        return v;
    }
};

// The fields a table requests in either layout, in table order.
std::string requested_fields(const cifshow_column_t *t)
{
    std::string list;
    for (; t->label != nullptr; t++)
        if (t->fetched == 1 && t->field != nullptr && t->field[0] != '\0')
            list += (list.empty() ? "" : ",") + std::string(t->field);
    return list;
}

TEST_F(ShowTabE2eTest, EveryTableIsAnsweredByItsClassOnARealAcp)
{
    make_nodes({"shta"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(create_journal(0));
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", "FAC1", "--node", "shta:FTB"}));
    start_fake_app(0, "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return std::regex_search(node(0).log_text(), std::regex("created +[0-9]+/FAC1:PRT1\\b")); }, 30000))
        << node(0).log_text() << out(0);

    std::string script;
    std::vector<const cifshow_tab_entry_t *> asked;
    for (const cifshow_tab_entry_t *e = cifshow_tab_all; e->name != nullptr; e++) {
        if (e->infcla == nullptr)
            continue;
        asked.push_back(e);
        script += "info " + std::string(e->infcla) + " - - " + requested_fields(e->table) + "\n";
    }
    const std::string o = info(script);
    const std::string all = o + "--- ACP:\n" + out(0) + node(0).log_text();
    const std::regex unresolved("\\?[^|]*:\\?");
    for (size_t i = 0; i < asked.size(); i++) {
        const int line = (int)i + 1;
        std::vector<std::string> closed = lines(o, line, "closed");
        ASSERT_EQ(closed.size(), 1u) << asked[i]->name << "\n" << all;
        EXPECT_EQ(closed[0].substr(0, closed[0].find(' ')), "sts=" + zeb_e2e_hex(ZEB_STS_OK))
            << asked[i]->name << "\n" << all;
        for (const std::string &row : lines(o, line, "row"))
            EXPECT_FALSE(std::regex_search(row, unresolved)) << asked[i]->name << ": " << row;
    }
    // The objects the node holds answer with their values.
    auto first_values = [&](const char *name) {
        std::vector<std::string> v;
        for (size_t i = 0; i < asked.size(); i++)
            if (std::string(asked[i]->name) == name)
                for (const std::string &row : lines(o, (int)i + 1, "row"))
                    v.push_back(row.substr(0, row.find('|')));
        return v;
    };
    EXPECT_EQ(first_values("FACILITY"), std::vector<std::string>{"FAC1"}) << all;
    EXPECT_EQ(first_values("BACKEND PARTITIONS"), std::vector<std::string>{"PRT1"}) << all;
    EXPECT_EQ(first_values("SERVERS").size(), 1u) << all;
    EXPECT_EQ(first_values("NODE").size(), 1u) << all;
    // The key layout the server declared: one segment, an unsigned
    // longword of 4 bytes at offset 0, under the facility's name.
    std::vector<std::string> ksg;
    for (size_t i = 0; i < asked.size(); i++)
        if (std::string(asked[i]->name) == "KEY SEGMENTS")
            ksg = lines(o, (int)i + 1, "row");
    EXPECT_EQ(ksg, std::vector<std::string>{"FAC1|0|4|0"}) << all;
}

} // namespace
