// The command history of the command loop, in this process: what it keeps
// of each command (secrets masked), and its bound of 50,000 bytes.  The
// output goes to a collector, as a command server's would.
#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

class CifHistory : public ::testing::Test {
protected:
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx)
    {
        static_cast<CifHistory *>(ctx)->lines.emplace_back(line);
    }
    void SetUp() override
    {
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        ASSERT_TRUE(zeb_sts_ok(cdu_first_call()));
        // the history's record types, which SHOW HISTORY walks
        ASSERT_TRUE(zeb_sts_ok(cif_first_call()));
        env_set_process_role(env_role_comserv);
        configure_output(1024, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
    }
    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        env_set_process_role(env_role_application);
    }
    std::string history()
    {
        lines.clear();
        cifcommand_show_history();
        std::string all;
        for (const std::string &l : lines)
            all += l;
        return all;
    }
};

TEST_F(CifHistory, KeepsCommandsMaskedAndWithinItsBound)
{
    uint32_t before = cifcommand_history_count();
    (void)cifcommand_process_one_command("  XYZ /PASSWORD=hunter2 /passw=\"a b\"  ");
    (void)cifcommand_process_one_command("");
    (void)cifcommand_process_one_command("@nothing_here");
    (void)cifcommand_process_one_command("sys$xyz_tx /NAME=\"MiXed Case\"");
    EXPECT_EQ(cifcommand_history_count(), before + 3); // the empty line is not kept
    std::string h = history();
    EXPECT_EQ(h.find("hunter2"), std::string::npos) << h;
    EXPECT_EQ(h.find("a b"), std::string::npos) << h;
    EXPECT_NE(h.find("cmd_string : XYZ /PASSWORD=********"), std::string::npos) << h;
    // the at-sign form is kept as the EXECUTE it runs
    EXPECT_NE(h.find("cmd_string : EXECUTE nothing_here"), std::string::npos) << h;
    // SYS$ goes, the verb alone is upper-cased
    EXPECT_NE(h.find("cmd_string : $XYZ_TX /NAME=\"MiXed Case\""), std::string::npos) << h;

    // Each entry is every field the type dictionary knows of it, in name
    // order, the time as a date; a field without a value (no result) is
    // left out, and so is the link to the next entry: an address tells the
    // operator nothing.
    const std::regex entry("( +cmd_result : [^\n]+\n)? +cmd_string : [^\n]+\n"
                           " +cmd_time : [0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:]{8}\n\n");
    const auto first = std::sregex_iterator(h.begin(), h.end(), entry);
    EXPECT_EQ((uint32_t)std::distance(first, std::sregex_iterator()), cifcommand_history_count()) << h;
    EXPECT_EQ(h.find("cmd_next"), std::string::npos) << h;
    EXPECT_FALSE(std::regex_search(h, std::regex("0x[0-9a-f]{6,}"))) << "an address in the history\n" << h;

    // 100 commands of 1,000 characters: only the newest 50,000 bytes or so stay
    for (int i = 0; i < 100; i++) {
        std::string cmd = "C" + std::to_string(1000 + i) + " " + std::string(990, 'x');
        (void)cifcommand_process_one_command(cmd.c_str());
    }
    uint32_t kept = cifcommand_history_count();
    EXPECT_GE(kept, 40u);
    EXPECT_LE(kept, 52u);
    h = history();
    EXPECT_EQ(h.find("cmd_string : C1000 "), std::string::npos);
    EXPECT_NE(h.find("cmd_string : C1099 "), std::string::npos);
    EXPECT_NE(h.find("Number of commands formatted: " + std::to_string(kept)), std::string::npos);
}

} // namespace
