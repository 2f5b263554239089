// The journal commands, LOG and SET TRANSACTION run in the process where
// they belong: this test process takes the role of the command server (or,
// for MODIFY JOURNAL, of the ACP) with a current request, and runs command
// lines as a request would, on a node root with three journal disks.
#include "../jnl_man/jnl_man_fixture.h"

#include "cif/cif_command.h"
#include "cif/cif_jnl.h"
#include "cif/cif_out.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace jnlman_test;

class CifJnl : public JnlFixture {
protected:
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx) { static_cast<CifJnl *>(ctx)->lines.emplace_back(line); }

    void SetUp() override
    {
        JnlFixture::SetUp();
        if (HasFatalFailure())
            return;
        as_role(env_role_comserv);
    }

    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        JnlFixture::TearDown();
    }

    void as_role(uint32_t role)
    {
        env_set_process_role(role);
        configure_output(80, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
    }

    // Runs one command line as the current request; its status.
    zeb_status_t run(const std::string &line)
    {
        lines.clear();
        status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(line.c_str());
        return status;
    }

    std::string output() const
    {
        std::string all;
        for (const std::string &l : lines)
            all += l;
        return all;
    }

    // The line that begins with `start`, "" when there is none.
    std::string line_starting(const std::string &start) const
    {
        for (const std::string &l : lines)
            if (l.rfind(start, 0) == 0)
                return l;
        return "";
    }

    // The desired and maximum blocks that a journal file's definition block holds.
    static std::pair<uint32_t, uint32_t> sizes_of(const fs::path &f)
    {
        std::string b = slurp(f);
        uint32_t d = 0, m = 0;
        if (b.size() >= 276) {
            std::memcpy(&d, b.data() + 268, 4);
            std::memcpy(&m, b.data() + 272, 4);
        }
        return {d, m};
    }
};

bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// ---- CREATE, SHOW and DELETE -------------------------------------------------

TEST_F(CifJnl, CreateShowAndDeleteAOneDiskJournal)
{
    ASSERT_EQ(run("CREATE JOURNAL DISK0/BLOCKS=2000"), ZEB_STS_JOURNALINI) << output();
    EXPECT_TRUE(has(output(), "JOURNALINI")) << output();
    EXPECT_TRUE(has(output(), "created on device DISK0")) << output();
    ASSERT_TRUE(fs::exists(file("DISK0", 1, 1)));
    // No maximum given: it is the desired size.
    EXPECT_EQ(sizes_of(file("DISK0", 1, 1)), std::make_pair(2000u, 2000u));
    // The change is in the operator log with the command's text.
    EXPECT_TRUE(has(log(), "EXEZEBCOM, command: CREATE JOURNAL DISK0/BLOCKS=2000")) << log();

    ASSERT_EQ(run("SHOW JOURNAL"), ZEB_STS_OK) << output();
    EXPECT_TRUE(has(output(), "Journal configuration on node ")) << output();
    std::string disk = line_starting("Disk");
    // One disk: "Disk" directly followed by the colon.
    EXPECT_EQ(disk.rfind("Disk:", 0), 0u) << output();
    EXPECT_TRUE(has(disk, "DISK0")) << disk;
    EXPECT_TRUE(has(disk, "Blocks:     2000")) << disk;
    EXPECT_FALSE(has(disk, "Allocated")) << disk;
    EXPECT_EQ(line_starting("File"), "");

    ASSERT_EQ(run("SHOW JOURNAL/FULL/FILENAMES"), ZEB_STS_OK) << output();
    // The line is wider than the requester's 80 columns: it goes on in a second.
    EXPECT_TRUE(has(line_starting("Disk:"), "Allocated: ")) << output();
    EXPECT_TRUE(has(output(), "Maximum:     2000")) << output();
    EXPECT_TRUE(has(line_starting("File:"), file("DISK0", 1, 1).filename().string())) << output();
    // Reading is not logged.
    EXPECT_FALSE(has(log(), "EXEZEBCOM, command: SHOW JOURNAL")) << log();

    ASSERT_EQ(run("DELETE JOURNAL"), ZEB_STS_JOUDELETE) << output();
    EXPECT_TRUE(journal_files().empty());
    EXPECT_TRUE(zeb_sts_failed(run("DELETE JOURNAL")));
    EXPECT_TRUE(has(output(), "JOUNOTFOU")) << output();
    EXPECT_TRUE(zeb_sts_failed(run("SHOW JOURNAL")));
    EXPECT_TRUE(has(output(), "JOUNOTFOU")) << output();
}

TEST_F(CifJnl, TwoDisksEachWithTheBlocksTypedAfterIt)
{
    ASSERT_FALSE(zeb_sts_failed(run("CREATE JOURNAL DISK0 DISK1/BLOCKS=3000"))) << output();
    EXPECT_TRUE(has(output(), "device DISK0")) << output();
    EXPECT_TRUE(has(output(), "device DISK1")) << output();
    EXPECT_EQ(sizes_of(file("DISK0", 1, 2)).first, 1000u);
    EXPECT_EQ(sizes_of(file("DISK1", 2, 2)), std::make_pair(3000u, 3000u));

    ASSERT_EQ(run("SHOW JOURNAL/FILENAMES"), ZEB_STS_OK) << output();
    std::string d1 = line_starting("Disk(1):"), d2 = line_starting("Disk(2):");
    EXPECT_TRUE(has(d1, "DISK0") && has(d1, "Blocks:     1000")) << output();
    EXPECT_TRUE(has(d2, "DISK1") && has(d2, "Blocks:     3000")) << output();
    EXPECT_NE(line_starting("File(2):"), "") << output();

    ASSERT_EQ(run("SHOW JOURNAL/FORMAT=HTML"), ZEB_STS_OK) << output();
    EXPECT_TRUE(has(output(), "<TABLE")) << output();
    EXPECT_TRUE(has(output(), "Free space")) << output();
    EXPECT_TRUE(has(output(), "<TD>3000</TD>")) << output();
}

// Every refusal leaves the disks as they were.
TEST_F(CifJnl, CreateRefusesBadDefinitionsAndTouchesNothing)
{
    const std::string long_name(70, 'D');
    std::string seventeen = "CREATE JOURNAL DISK0";
    for (int i = 1; i < 17; i++)
        seventeen += ",DISK0";
    const struct {
        std::string line;
        const char *message;
    } rows[] = {
        {"CREATE JOURNAL DISK0/BLOCKS=2000/MAXIMUM_BLOCKS=1500", "MAXTOOSMA"},
        {"CREATE JOURNAL DISK9", "ILLDEVTYP"},
        // Only the node's journal disks: no other directory, by any path.
        {"CREATE JOURNAL \"/etc\"", "ILLDEVTYP"},
        {"CREATE JOURNAL \"" + root.string() + "\"", "ILLDEVTYP"},
        {"CREATE JOURNAL \"../../etc\"", "ILLDEVTYP"},
        {"CREATE JOURNAL \"DISK0/../../..\"", "ILLDEVTYP"},
        {"CREATE JOURNAL \"DISK0/sub\"", "ILLDEVTYP"},
        {"CREATE JOURNAL \"" + (jroot / "DISK0" / "..").string() + "\"", "ILLDEVTYP"},
        {"CREATE JOURNAL \"DISK*\"", "ILLDEVTYP"},
        {"CREATE JOURNAL " + long_name, "INVDEVNAM"},
        {seventeen, "TOOMANDIS"},
        {"CREATE JOURNAL DISK0/BLOCKS=999", "TOOSMALL"},
        {"CREATE JOURNAL DISK0/BLOCKS=1000001", "TOOBIG"},
        {"CREATE JOURNAL DISK0/BLOCKS=abc", "NUMCONILL"},
        // A bad first disk stops the command before the good second one.
        {"CREATE JOURNAL DISK9,DISK0", "ILLDEVTYP"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_TRUE(zeb_sts_failed(run(row.line))) << output();
        EXPECT_TRUE(has(output(), row.message)) << output();
        EXPECT_FALSE(has(output(), "JOURNALINI")) << output();
        EXPECT_TRUE(journal_files().empty());
    }
    EXPECT_FALSE(fs::exists("/etc/zebjnl"));
    EXPECT_FALSE(fs::exists(root / "zebjnl"));
}

TEST_F(CifJnl, AnExistingJournalIsNeverOverwrittenButInitializeReplacesIt)
{
    ASSERT_FALSE(zeb_sts_failed(run("CREATE JOURNAL DISK0/BLOCKS=2000"))) << output();
    const std::string before = slurp(file("DISK0", 1, 1));
    EXPECT_TRUE(zeb_sts_failed(run("CREATE JOURNAL DISK0/BLOCKS=4000"))) << output();
    EXPECT_TRUE(has(output(), "JOUALREXI")) << output();
    EXPECT_EQ(slurp(file("DISK0", 1, 1)), before);

    // INITIALIZE supersedes by default: the old journal goes, the new one
    // is made where the command says.
    ASSERT_FALSE(zeb_sts_failed(run("INITIALIZE JOURNAL DISK1"))) << output();
    EXPECT_FALSE(fs::exists(file("DISK0", 1, 1)));
    EXPECT_TRUE(fs::exists(file("DISK1", 1, 1)));
    // /NOSUPERSEDE keeps it.
    EXPECT_TRUE(zeb_sts_failed(run("INITIALIZE JOURNAL/NOSUPERSEDE DISK2"))) << output();
    EXPECT_TRUE(has(output(), "JOUALREXI")) << output();
    EXPECT_TRUE(fs::exists(file("DISK1", 1, 1)));

    ASSERT_FALSE(zeb_sts_failed(run("DELETE JOURNAL"))) << output();
    // On a node without a journal INITIALIZE just creates it.
    ASSERT_FALSE(zeb_sts_failed(run("INITIALIZE JOURNAL DISK2"))) << output();
    EXPECT_FALSE(has(output(), "JOUNOTFOU")) << output();
    EXPECT_TRUE(fs::exists(file("DISK2", 1, 1)));
}

TEST_F(CifJnl, CreateWithoutADiskUsesTheDefaultDisk)
{
    ASSERT_FALSE(zeb_sts_failed(run("CREATE JOURNAL"))) << output();
    EXPECT_TRUE(has(output(), "created on device DISK0")) << output();
    EXPECT_EQ(sizes_of(file("DISK0", 1, 1)), std::make_pair(1000u, 1000u));
    // A disk may also be named by its directory's full path.
    ASSERT_FALSE(zeb_sts_failed(run("DELETE JOURNAL"))) << output();
    ASSERT_FALSE(zeb_sts_failed(run("CREATE JOURNAL \"" + (jroot / "DISK1").string() + "\""))) << output();
    EXPECT_TRUE(fs::exists(file("DISK1", 1, 1)));
}

// ---- MODIFY, in the ACP ------------------------------------------------------

TEST_F(CifJnl, ModifyChangesTheSizesOfTheJournalFiles)
{
    ASSERT_FALSE(zeb_sts_failed(run("CREATE JOURNAL DISK0,DISK1/BLOCKS=2000"))) << output();
    as_role(env_role_acp);

    // More blocks than the maximum raise it.
    ASSERT_FALSE(zeb_sts_failed(run("MODIFY JOURNAL DISK0/BLOCKS=3000"))) << output();
    EXPECT_EQ(sizes_of(file("DISK0", 1, 2)), std::make_pair(3000u, 3000u));
    EXPECT_EQ(sizes_of(file("DISK1", 2, 2)), std::make_pair(2000u, 2000u));
    EXPECT_TRUE(has(log(), "EXEZEBCOM, command: MODIFY JOURNAL DISK0/BLOCKS=3000")) << log();

    // Without a disk: the journal's first disk.  A maximum below the
    // desired size is refused.
    EXPECT_TRUE(zeb_sts_failed(run("MODIFY JOURNAL/MAXIMUM_BLOCKS=1500"))) << output();
    EXPECT_TRUE(has(output(), "MAXTOOSMA")) << output();
    ASSERT_FALSE(zeb_sts_failed(run("MODIFY JOURNAL/MAXIMUM_BLOCKS=5000"))) << output();
    EXPECT_EQ(sizes_of(file("DISK0", 1, 2)), std::make_pair(3000u, 5000u));

    ASSERT_EQ(run("MODIFY JOURNAL DISK1/MAXIMUM_BLOCKS=2000"), ZEB_STS_NOCHANGES) << output();
    EXPECT_TRUE(has(output(), "NOCHANGES")) << output();

    // A journal disk that holds no file of this journal.
    EXPECT_TRUE(zeb_sts_failed(run("MODIFY JOURNAL DISK2/BLOCKS=3000"))) << output();
    EXPECT_TRUE(has(output(), "DSKNOTSET")) << output();
    EXPECT_TRUE(zeb_sts_failed(run("MODIFY JOURNAL \"/etc\"/BLOCKS=3000"))) << output();
    EXPECT_TRUE(has(output(), "ILLDEVTYP")) << output();
    EXPECT_TRUE(zeb_sts_failed(run("MODIFY JOURNAL DISK0/BLOCKS=600000"))) << output();
    EXPECT_TRUE(has(output(), "EXCMAXSIZ")) << output();
    EXPECT_TRUE(has(output(), "524287")) << output();

    // Neither size: refused by the parser, nothing runs.
    EXPECT_TRUE(zeb_sts_failed(run("MODIFY JOURNAL DISK0")));
    EXPECT_EQ(sizes_of(file("DISK0", 1, 2)), std::make_pair(3000u, 5000u));
}

TEST_F(CifJnl, ModifyWithoutAJournal)
{
    as_role(env_role_acp);
    EXPECT_TRUE(zeb_sts_failed(run("MODIFY JOURNAL/BLOCKS=2000"))) << output();
    EXPECT_TRUE(has(output(), "JOUNOTFOU")) << output();
}

// ---- LOG ---------------------------------------------------------------------

TEST_F(CifJnl, LogWritesOneOperatorLogLineAndNothingToTheRequester)
{
    ASSERT_EQ(run("LOG \"backup of the ledger starts\""), ZEB_STS_OK) << output();
    EXPECT_TRUE(lines.empty()) << output();
    EXPECT_TRUE(has(log(), "backup of the ledger starts")) << log();
    // LOG itself is not logged as a command.
    EXPECT_FALSE(has(log(), "EXEZEBCOM, command: LOG")) << log();

    // Control characters cannot forge lines of their own; a long entry is cut.
    ASSERT_EQ(run("LOG \"one\x1b[2Jtwo\""), ZEB_STS_OK) << output();
    EXPECT_TRUE(has(log(), "one [2Jtwo")) << log();
    const std::string longer = std::string(250, 'a') + std::string(50, 'b');
    ASSERT_EQ(run("LOG " + longer), ZEB_STS_OK) << output();
    std::string l = log();
    EXPECT_TRUE(has(l, std::string(250, 'a') + "bbbbb")) << l;
    EXPECT_FALSE(has(l, std::string(250, 'a') + "bbbbbb")) << l;

    EXPECT_TRUE(zeb_sts_failed(run("LOG")));
}

// ---- SET TRANSACTION ---------------------------------------------------------

TEST_F(CifJnl, SetTransactionChecksItsQualifiersBeforeAskingTheAcp)
{
    const struct {
        const char *line;
        const char *message;
    } rows[] = {
        {"SET TRANSACTION/STATE=COMMIT/NEW_STATE=ABORT", "VALREQ"},
        {"SET TRANSACTION */STATE=VOTED/NEW_STATE=ABORT/FACILITY=FAC1", "VALREQ"},
        {"SET TRANSACTION 1,2,3,4,5,6,7/STATE=PRI_DONE/NEW_STATE=DONE", "FACPRTREQ"},
        {"SET TRANSACTION 1,2,3,4,5,6,7/STATE=DEFER/NEW_STATE=PRI_DONE/FACILITY=F1", "FACPRTREQ"},
        {"SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/PARTITION=P1/BEFORE=NOTADATE", "VALREQ"},
        {"SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/PARTITION=P1/USER=\"\"", "VALREQ"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_TRUE(zeb_sts_failed(run(row.line))) << output();
        EXPECT_TRUE(has(output(), row.message)) << output();
    }
    // The command is logged once the parser took it.
    EXPECT_TRUE(has(log(), "EXEZEBCOM, command: SET TRANSACTION/STATE=COMMIT/NEW_STATE=ABORT")) << log();
}

TEST_F(CifJnl, SetTransactionWithoutARunningNodeFails)
{
    EXPECT_TRUE(zeb_sts_failed(run("SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/PARTITION=P1"))) << output();
    EXPECT_FALSE(lines.empty());
}

// ---- names -------------------------------------------------------------------

TEST(CifJnlMatchName, WildcardsIgnoringCase)
{
    const struct {
        const char *name, *pattern;
        int match;
    } rows[] = {
        {"NODE1", "node*", 1}, {"NODE1", "NODE?", 1}, {"NODE10", "NODE?", 0}, {"node1", "NODE%", 1},
        {"anything", "*", 1},  {"", "*", 1},          {"NODE1", "NODE2", 0},  {"NODE1", "", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(cifjnl_match_name(r.name, r.pattern), r.match) << r.name << " " << r.pattern;
    EXPECT_EQ(cifjnl_match_name(nullptr, "*"), 0);
}

} // namespace
