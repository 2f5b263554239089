// The journal commands, LOG and SET TRANSACTION typed at the real `zeb`
// program of a node: each command travels to the user's command server
// (started on demand), which runs the journal commands, LOG and SET
// TRANSACTION itself and passes MODIFY JOURNAL on to the ACP that START ZEB
// created.  The journal lives on the node's own two disks.
#include "tests/cif_remexe/remexe_fixture.h"
#include "tests/common/child_main.h"

#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The node's operator log to operator.log in its log directory (the entry
// the road's fixture runs for node_t::setup_log).
ZEB_TEST_CHILD(RemexeSetupLog)
{
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    const char *bad = nullptr;
    zeb_status_t s = err_set_log_files(0, 0, 0, "operator.log", nullptr, nullptr, nullptr, &bad);
    EXPECT_TRUE(zeb_sts_ok(s)) << (bad != nullptr ? bad : "");
}

namespace {

namespace fs = std::filesystem;
using remexe::node_t;
using remexe::run_t;

constexpr int kWaitMs = 60000;

// The output with its lines joined: long message lines are wrapped at the
// terminal's width.
std::string flat(const run_t &r)
{
    std::string s;
    for (char c : r.out)
        if (c != '\n')
            s += c;
    return s;
}

class CifJnlZeb : public ::testing::Test {
protected:
    node_t node;

    void SetUp() override
    {
        node.setup();
        ASSERT_TRUE(node.setup_log());
        fs::create_directories(node.root + "/disks/DISK0");
        fs::create_directories(node.root + "/disks/DISK1");
    }
    void TearDown() override { node.teardown(); }

    std::vector<std::string> journal_files() const
    {
        std::vector<std::string> v;
        for (auto &e : fs::recursive_directory_iterator(node.root + "/disks"))
            if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
                v.push_back(e.path().string());
        return v;
    }
    // The desired and maximum blocks of the journal file on a disk.
    std::pair<uint32_t, uint32_t> sizes_on(const std::string &disk) const
    {
        for (const std::string &f : journal_files())
            if (f.find("/disks/" + disk + "/") != std::string::npos) {
                std::string b = remexe::read_file(f);
                uint32_t d = 0, m = 0;
                if (b.size() >= 276) {
                    std::memcpy(&d, b.data() + 268, 4);
                    std::memcpy(&m, b.data() + 272, 4);
                }
                return {d, m};
            }
        return {0, 0};
    }
    // The line of the output that begins with `start`.
    static std::string line_starting(const run_t &r, const std::string &start)
    {
        size_t at = 0;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            std::string l = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (l.rfind(start, 0) == 0)
                return l;
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return "";
    }
};

TEST_F(CifJnlZeb, CreateShowModifyInitializeDeleteAndLogThroughTheCommandServer)
{
    run_t r = node.run({"CREATE", "JOURNAL", "DISK0/BLOCKS=2000/MAXIMUM_BLOCKS=1500"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("MAXTOOSMA"), std::string::npos) << r.out;
    EXPECT_TRUE(journal_files().empty());
    r = node.run({"CREATE", "JOURNAL", "\"/etc\""});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("ILLDEVTYP"), std::string::npos) << r.out;

    // One disk: SHOW writes "Disk:".
    r = node.run({"CREATE", "JOURNAL", "DISK0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(flat(r).find("created on device DISK0"), std::string::npos) << r.out;
    r = node.run({"SHOW", "JOURNAL"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(line_starting(r, "Disk:").find("Blocks:     1000"), std::string::npos) << r.out;
    // INITIALIZE replaces it with a journal on two disks.
    r = node.run({"INITIALIZE", "JOURNAL", "DISK0,DISK1/BLOCKS=3000"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(flat(r).find("created on device DISK1"), std::string::npos) << r.out;
    EXPECT_EQ(journal_files().size(), 2u);
    r = node.run({"SHOW", "JOURNAL/FILENAMES"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(line_starting(r, "Disk(1):").find("Blocks:     1000"), std::string::npos) << r.out;
    EXPECT_NE(line_starting(r, "Disk(2):").find("Blocks:     3000"), std::string::npos) << r.out;
    EXPECT_NE(line_starting(r, "File(2):"), "") << r.out;
    // An existing journal is never overwritten.
    r = node.run({"CREATE", "JOURNAL", "DISK1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("JOUALREXI"), std::string::npos) << r.out;
    EXPECT_EQ(sizes_on("DISK1"), std::make_pair(3000u, 3000u));

    // MODIFY runs in the ACP.
    r = node.run({"MODIFY", "JOURNAL", "DISK1/BLOCKS=4000"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("ZEB not running"), std::string::npos) << r.out;
    r = node.run({"START", "ZEB"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = node.run({"MODIFY", "JOURNAL", "DISK1/BLOCKS=4000"});
    EXPECT_EQ(r.status, 0) << r.out << node.log_text();
    EXPECT_EQ(sizes_on("DISK1"), std::make_pair(4000u, 4000u));
    r = node.run({"MODIFY", "JOURNAL", "DISK1/MAXIMUM_BLOCKS=2000"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("MAXTOOSMA"), std::string::npos) << r.out;

    r = node.run({"LOG", "\"nightly check of the journal done\""});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(remexe::wait_until(
        [&] { return node.log_text().find("nightly check of the journal done") != std::string::npos; }, kWaitMs))
        << node.log_text();

    // Each change is in the operator log once, with its text.
    const std::string log = node.log_text();
    EXPECT_NE(log.find("command: INITIALIZE JOURNAL DISK0,DISK1/BLOCKS=3000"), std::string::npos) << log;
    const std::string modify = "command: MODIFY JOURNAL DISK1/BLOCKS=4000";
    size_t first = log.find(modify);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(modify, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("command: SHOW JOURNAL"), std::string::npos) << log;

    r = node.run({"STOP", "ZEB"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = node.run({"DELETE", "JOURNAL"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(flat(r).find("journal has been deleted"), std::string::npos) << r.out;
    EXPECT_TRUE(journal_files().empty());
    r = node.run({"SHOW", "JOURNAL"});
    EXPECT_EQ(r.status, 1) << r.out;
}

// SET TRANSACTION goes from the command server to the ACP as a settings
// request and reports the engine's answer.
TEST_F(CifJnlZeb, SetTransactionIsAnsweredByTheAcp)
{
    run_t r = node.run({"CREATE", "JOURNAL", "DISK0"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Checked before anything is sent.
    r = node.run({"SET", "TRANSACTION/STATE=VOTED/NEW_STATE=ABORT"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("VALREQ"), std::string::npos) << r.out;
    // No node running: the library's answer, not success.
    r = node.run({"SET", "TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=NOFAC/PARTITION=PRT1"});
    EXPECT_EQ(r.status, 1) << r.out;

    r = node.run({"START", "ZEB"});
    ASSERT_EQ(r.status, 0) << r.out;
    // A facility the node does not know: the engine's refusal.
    r = node.run({"SET", "TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=NOFAC/PARTITION=PRT1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("%ZEB-E-"), std::string::npos) << r.out << node.log_text();
    EXPECT_EQ(flat(r).find("TIMOUT"), std::string::npos) << r.out;
    // A change the engine does not allow.
    r = node.run({"SET", "TRANSACTION/STATE=SENDING/NEW_STATE=DONE/FACILITY=NOFAC/PARTITION=PRT1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("INVSTATCHANGE"), std::string::npos) << r.out << node.log_text();
    // A named transaction is looked up on the node first: one it does not
    // hold is reported before anything is sent; PRI_DONE needs both names.
    r = node.run({"SET", "TRANSACTION", "1a2b,3c4d,5e6f,7a8b/STATE=VOTED/NEW_STATE=ABORT"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("TXNOTFOUND, specified transaction not found"), std::string::npos) << r.out;
    r = node.run({"SET", "TRANSACTION", "1a2b,3c4d,5e6f,7a8b/STATE=PRI_DONE/NEW_STATE=ABORT/FACILITY=F1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("FACPRTREQ"), std::string::npos) << r.out;
    const std::string log = node.log_text();
    EXPECT_NE(log.find("command: SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=NOFAC"), std::string::npos)
        << log;
    r = node.run({"STOP", "ZEB"});
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
