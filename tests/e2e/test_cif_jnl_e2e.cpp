// The journal commands, LOG and SET TRANSACTION in real processes of a
// node: each command runs in a child process that takes the command
// server's role (the place of these commands) and runs the command line as
// a request would, printing every line the requester would get; the
// node's ACP is the ACP driver's (a back end of FAC1), on the journal the
// commands made on the node's own disks.
//
// What is shown: CREATE JOURNAL on two disks and its size check, SHOW
// JOURNAL of one and two disks, DELETE refused while the ACP serves the
// journal and done once it stopped, LOG in the node's operator log, and
// SET TRANSACTION answered by the real ACP: its refusals come from the
// engine, not from the command.
#include "acp_test.h"

#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "tests/common/child_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Child: runs ZEB_E2E_ARG0 (a command line) as the command server would
// run a request, and reports each output line ("line=...") and the status.
void cifjnl_e2e__print_line(const char *line, void *)
{
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    std::printf("E2E-RESULT line=%s\n", l.c_str());
    std::fflush(stdout);
}

} // namespace

ZEB_TEST_CHILD(CifJnlCommand)
{
    std::vector<std::string> args = zeb_e2e_child_args();
    ASSERT_EQ(args.size(), 1u);
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    env_set_process_role(env_role_comserv);
    zeb_status_t status = ZEB_STS_OK;
    cifoutp_set_request_sink(cifjnl_e2e__print_line, nullptr);
    cifoutp_set_request_status(&status);
    (void)cifcommand_process_one_command(args[0].c_str());
    cifoutp_set_request_sink(nullptr, nullptr);
    cifoutp_set_request_status(nullptr);
    zeb_e2e_child_result("status", zeb_e2e_hex(status));
    std::fflush(stdout);
    env_set_process_role(env_role_cli);
    env_run_last_calls();
    knl_glo_unlock();
}

namespace {

class CifJnlE2eTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> common = {"--facility", "FAC1", "--node", "cjbe:B"};

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"cjbe"});
        if (HasFatalFailure())
            return;
        // The node's first start made disks/DISK0; a second disk beside it.
        fs::create_directories(node(0).root + "/disks/DISK1");
    }

    struct result_t {
        std::string status;
        std::vector<std::string> lines;
        std::string all;
        std::string text() const
        {
            std::string t;
            for (const std::string &l : lines)
                t += l + "\n";
            return t;
        }
        bool has(const std::string &piece) const { return all.find(piece) != std::string::npos; }
        std::string line_starting(const std::string &start) const
        {
            for (const std::string &l : lines)
                if (l.rfind(start, 0) == 0)
                    return l;
            return "";
        }
    };

    // Runs one command in a command-server child of the node.
    result_t command(const std::string &line)
    {
        auto saved = node(0).env;
        node(0).env.emplace_back("ZEB_E2E_ARG0", line);
        pid_t pid = node(0).start("cmd", {zeb_e2e_test_binary(), zeb_test_child_arg("CifJnlCommand")});
        node(0).env = saved;
        result_t r;
        int st = 0;
        EXPECT_TRUE(node(0).wait_exit(pid, 180000, &st)) << line;
        r.all = node(0).output_of(pid);
        r.status = zeb_e2e_result_of(r.all, "status");
        // The lines as written (a value with blanks is one line here).
        const std::string mark = "E2E-RESULT line=";
        size_t at = 0;
        while ((at = r.all.find(mark, at)) != std::string::npos) {
            at += mark.size();
            size_t end = r.all.find('\n', at);
            r.lines.push_back(r.all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        return r;
    }

    std::vector<std::string> journal_files()
    {
        std::vector<std::string> v;
        for (auto &e : fs::recursive_directory_iterator(node(0).root + "/disks"))
            if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
                v.push_back(e.path().string());
        return v;
    }
};

TEST_F(CifJnlE2eTest, JournalCommandsOnTheNodesDisksAndSetTransactionAnsweredByTheAcp)
{
    result_t r = command("CREATE JOURNAL DISK0/BLOCKS=2000/MAXIMUM_BLOCKS=1500");
    EXPECT_TRUE(r.has("MAXTOOSMA")) << r.all;
    EXPECT_NE(r.status, zeb_e2e_hex(ZEB_STS_OK));
    EXPECT_TRUE(journal_files().empty());
    r = command("CREATE JOURNAL \"/tmp\"");
    EXPECT_TRUE(r.has("ILLDEVTYP")) << r.all;

    r = command("CREATE JOURNAL DISK0");
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_JOURNALINI)) << r.all << node(0).log_text();
    r = command("SHOW JOURNAL/FULL");
    EXPECT_NE(r.line_starting("Disk:").find("Blocks:     1000"), std::string::npos) << r.all;
    r = command("DELETE JOURNAL");
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_JOUDELETE)) << r.all;
    EXPECT_TRUE(journal_files().empty());

    r = command("CREATE JOURNAL DISK0,DISK1/BLOCKS=3000");
    EXPECT_TRUE(r.has("created on device DISK0") && r.has("created on device DISK1")) << r.all;
    EXPECT_EQ(journal_files().size(), 2u);
    r = command("SHOW JOURNAL/FILENAMES");
    EXPECT_NE(r.line_starting("Disk(1):").find("DISK0"), std::string::npos) << r.all;
    EXPECT_NE(r.line_starting("Disk(2):").find("Blocks:     3000"), std::string::npos) << r.all;
    EXPECT_NE(r.line_starting("File(2):"), "") << r.all;
    const std::string log = node(0).log_text();
    EXPECT_NE(log.find("command: CREATE JOURNAL DISK0,DISK1/BLOCKS=3000"), std::string::npos) << log;

    // The back end's ACP opens the journal.
    ASSERT_NO_FATAL_FAILURE(start_acp(0, common, {"--stop-on-term"}));

    // The engine answers: a partition this back end does not have, and a
    // facility it does not know (the change is then tried on the journal).
    r = command("SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=FAC1/PARTITION=PRT9");
    EXPECT_NE(r.status, zeb_e2e_hex(ZEB_STS_OK)) << r.all;
    EXPECT_FALSE(r.has("TIMOUT")) << r.all;
    EXPECT_FALSE(r.has("NOACP")) << r.all;
    r = command("SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=NOFAC/PARTITION=PRT1");
    EXPECT_TRUE(r.has("INVALIDFACILITY")) << r.all << node(0).log_text();
    // A change the engine does not allow.
    r = command("SET TRANSACTION/STATE=SENDING/NEW_STATE=DONE/FACILITY=FAC1/PARTITION=PRT1");
    EXPECT_TRUE(r.has("INVSTATCHANGE")) << r.all;
    EXPECT_NE(node(0).log_text().find("command: SET TRANSACTION/STATE=VOTED"), std::string::npos);

    // The ACP holds the journal: it is not deleted under it.
    r = command("DELETE JOURNAL");
    EXPECT_TRUE(r.has("JOUINUSE")) << r.all;
    EXPECT_EQ(journal_files().size(), 2u);

    r = command("LOG \"operator note: journal checked\"");
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_OK)) << r.all;
    EXPECT_TRUE(r.lines.empty()) << r.all;
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] { return node(0).log_text().find("operator note: journal checked") != std::string::npos; }, 30000))
        << node(0).log_text();

    EXPECT_TRUE(node(0).stop(acps[0], 15000)) << out(0);
    r = command("DELETE JOURNAL");
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_JOUDELETE)) << r.all;
    EXPECT_TRUE(journal_files().empty());
}

} // namespace
