// LIST typed at the real `zeb` program of a node: the records of a type by
// pattern in the command-line program itself (/CLIENT) and in the user's
// command server (/SERVER), their fields with addresses and offsets, the
// type texts of /NAMES without any record, the linked record types, the
// refusals of unknown types and field specifications, and the item lists
// of LIST/REQUEST_INFO.
#include "tests/cif_remexe/remexe_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using remexe::node_t;
using remexe::run_t;

class CifList : public ::testing::Test {
protected:
    node_t node;

    void SetUp() override { node.setup(); }
    void TearDown() override { node.teardown(); }

    // Long lines are wrapped at the terminal's width: searched joined.
    static bool has(const run_t &r, const std::string &piece)
    {
        std::string flat;
        for (char c : r.out)
            if (c != '\n')
                flat += c;
        std::string p;
        for (char c : piece)
            if (c != '\n')
                p += c;
        return flat.find(p) != std::string::npos;
    }
    static size_t lines_matching(const run_t &r, const std::string &re)
    {
        std::regex rx(re);
        size_t n = 0;
        size_t at = 0;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            std::string l = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (std::regex_match(l, rx))
                n++;
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return n;
    }
};

// Every process has its one record of signal counts at the root of its
// type; the command server also has its node-name cache.
TEST_F(CifList, RecordsOfATypeByPatternWithAddressesAndOffsets)
{
    run_t r = node.run({"LIST/CLIENT", "knl_sig_stats_t:knl_sigi*"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The record's header, then each matching field: address, offset,
    // name padded to 35 columns, value.
    EXPECT_EQ(lines_matching(r, "[0-9a-f]{8,}:knl_sig_stats_t/"), 1u) << r.out;
    EXPECT_EQ(lines_matching(r, "[0-9a-f]{8,}: \\[ *[0-9]+\\] knl_sigi(nt|o): +[0-9]+"), 2u) << r.out;
    EXPECT_FALSE(has(r, "knl_sigterm")) << r.out;

    // No address columns, no offset, no header: the name and the value.
    r = node.run({"LIST/CLIENT/NOADDRESS/NOOFFSET/NOHEADER/NOSEPARATOR", "knl_sig_stats_t:knl_sigint"});
    EXPECT_EQ(r.out, "knl_sigint:" + std::string(35 - 11, ' ') + "0\n");

    // In the command server.
    r = node.run({"LIST/SERVER/NOADDRESS", "knl_node_id_name_t:node_name"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GE(lines_matching(r, "\\[ +8\\] node_name: +.+"), 1u) << r.out;

    // The types linked at the top: every type with a record.
    r = node.run({"LIST/CLIENT/RECORD_TYPES", "knl_sig*"});
    EXPECT_TRUE(has(r, "Records of type knl_sig* linked at this instance:\n\nknl_sig_stats_t\n")) << r.out;
}

TEST_F(CifList, UnknownTypesFieldsAndEmptyTypesAreReportedInTheOutput)
{
    struct row_t {
        const char *object;
        const char *text;
    };
    const row_t rows[] = {
        {"nosuch_t:*", "expected dtype, encountered nosuch_t\n"},
        {"knl_sig_stats_t:nosuchfield",
         "expected field specification <dtype>:[<dtype>:]<field_spec>, encountered nosuchfield\n"},
        {"knl_sig_stats_t:knl_node_id_name_t:*", "no objects found of type knl_sig_stats_t:knl_node_id_name_t:*\n"},
        {"knl_sig_stats_t:nosuch_t:*", "expected dtype, encountered nosuch_t\n"},
    };
    for (const row_t &row : rows) {
        run_t r = node.run({"LIST/CLIENT", row.object});
        // Reported, not failed.
        EXPECT_EQ(r.status, 0) << row.object << ": " << r.out;
        EXPECT_TRUE(has(r, row.text)) << row.object << ": " << r.out;
    }
}

TEST_F(CifList, NamesListTypesWithoutRecordsAndRequestInfoListsTheClasses)
{
    // /NAMES runs in the command-line program and walks no record.
    run_t r = node.run({"LIST/NAMES", "ncf_ndb_t:ndb_*name"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_matching(r, "\\[ +[0-9]+\\] ndb_name: +string"), 1u) << r.out;
    EXPECT_EQ(lines_matching(r, "\\[ +[0-9]+\\] ndb_realname: +string"), 1u) << r.out;
    EXPECT_FALSE(has(r, "no objects found")) << r.out;

    r = node.run({"LIST/REQUEST_INFO", "lnk"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "! zeb_request_info item list for info class lnk : Link to other node\n")) << r.out;
    EXPECT_TRUE(has(r, "! ZEB version id: 50200438")) << r.out;
    EXPECT_TRUE(has(r, "! Level1 object ncf_ndb_t: ")) << r.out;
    EXPECT_EQ(lines_matching(r, "lnk ndb_name +char\\*"), 1u) << r.out;
    EXPECT_FALSE(has(r, "info class fac")) << r.out;
    // An unknown class prints nothing; no class prints every class.
    r = node.run({"LIST/REQUEST_INFO", "nosuch"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    r = node.run({"LIST/REQUEST_INFO"});
    for (const char *c : {"zeb", "lnk", "fac", "prc", "nfc"})
        EXPECT_TRUE(has(r, std::string("info class ") + c + " : ")) << c;
}

} // namespace
