// The partition history read back after a restart: one process journals
// partitions and a transaction and ends; a fresh process on the same node
// root runs the journal search of the own journal, as the journal access
// manager's OPEN_JNL starts it, and finds the history the first one left.
#include "rsc_ppb_fixture.h"

#include "tests/common/child.h"

#include <cinttypes>
#include <sstream>

namespace {

using namespace rsc_ppb_test;

std::string result_path()
{
    return std::string(std::getenv("ZEB_DIRECTORY")) + "/ppb_write.txt";
}

// The two lives of the node, each a child process running in the fixture
// as a test of it would: its suite's set-up, set-up, the life, tear-down.
class PpbLife : public RscPpb {
public:
    void TestBody() override {}
    static void run(void (PpbLife::*life)())
    {
        SetUpTestSuite();
        if (HasFatalFailure())
            return;
        PpbLife t;
        t.SetUp();
        if (!HasFatalFailure() && !IsSkipped())
            (t.*life)();
        t.TearDown();
        TearDownTestSuite();
    }
    void write_life();
    void read_life();
};

// First life: three partitions, a voted transaction of the first one.
void PpbLife::write_life()
{
    facility("RSTFAC");
    rsc_ppb_t *keep = alloc(range("KEEP", 1, 9));
    rsc_ppb_t *gone = alloc(range("GONE", 10, 19));
    rsc_ppb_t *dflt = alloc(range("", 20, 29));
    ASSERT_TRUE(keep && gone && dflt);
    (void)transaction(keep, {CRM_JRC_ENQ, CRM_JRC_VOTE});
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    crm_jnl_start_flush_node(nullptr);
    ASSERT_TRUE(zeb_test_pump([&] { return jab->last_flush_done == jab->last_flush_started; }, 10000));
    std::ostringstream o;
    o << keep->ppb_krid << " " << keep->ppb_pjr_jnl_entry.entry_nr << " " << keep->ppb_pjr_jnl_entry.record_1_location
      << " " << gone->ppb_krid << " " << gone->ppb_pjr_jnl_entry.entry_nr << " "
      << gone->ppb_pjr_jnl_entry.record_1_location << " " << dflt->ppb_krid << "\n";
    write_file(result_path(), o.str());
}

// Second life: the search, the purge, and the history taken over.
void PpbLife::read_life()
{
    std::istringstream in(read_file(result_path()));
    uint32_t keep_krid = 0, gone_krid = 0, dflt_krid = 0;
    jnl_je_id_t keep_pjr{}, gone_pjr{};
    in >> keep_krid >> keep_pjr.entry_nr >> keep_pjr.record_1_location >> gone_krid >> gone_pjr.entry_nr >>
        gone_pjr.record_1_location >> dflt_krid;
    ASSERT_NE(keep_krid, 0u);

    facility("RSTFAC");
    EXPECT_EQ(fad->fad_flags & rsc_fad_jnl_up, 0u);
    ASSERT_EQ(crm_startup(), ZEB_STS_OK);
    EXPECT_EQ(crm_jam_event_handler(OPEN_JNL, &own, fdb), ZEB_STS_OK);
    ASSERT_TRUE(zeb_test_pump([&] { return (fad->fad_flags & rsc_fad_jnl_up) != 0; }, 10000));

    // The partition with a journalled transaction keeps its history and
    // its krid; the others are purged with their records.
    ASSERT_EQ(phrs(), 1);
    auto *phr = static_cast<rsc_phr_t *>(rdm_first(fad, rsc_dt_phr));
    EXPECT_STREQ(phr->phr_name, "KEEP");
    EXPECT_EQ(phr->phr_krid, keep_krid);
    EXPECT_TRUE(jnl_je_id_equal(&phr->phr_journal_entry, &keep_pjr));
    EXPECT_EQ(phr->phr_txs_to_recover, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_jnl_read, 3u);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_jnl_purge, 2u);
    EXPECT_TRUE(entry_exists(keep_pjr));
    EXPECT_FALSE(entry_exists(gone_pjr));
    EXPECT_EQ(pjrs_in_journal().size(), 1u);
    EXPECT_EQ(rsc_g.krid_table[RSC_KRID_SLOT(keep_krid)], keep_krid);
    EXPECT_EQ(RSC_KRID_KIND(rsc_g.krid_table[RSC_KRID_SLOT(gone_krid)]), 0u);
    EXPECT_EQ(RSC_KRID_KIND(rsc_g.krid_table[RSC_KRID_SLOT(dflt_krid)]), 0u);
    std::string log = read_log();
    EXPECT_NE(log.find("COMJOUSEA"), std::string::npos);
    EXPECT_NE(log.find("JOUSEACOM"), std::string::npos);
    EXPECT_NE(log.find("RSTFAC"), std::string::npos);

    // The same key range again: the old krid and record, no new PJR.
    rsc_ppb_t *keep = alloc(range("KEEP", 1, 9));
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->ppb_krid, keep_krid);
    EXPECT_EQ(keep->ppb_phr, phr);
    EXPECT_EQ(pjrs_in_journal().size(), 1u);
    // A purged partition's range and name are free again.
    rsc_ppb_t *gone = alloc(range("GONE", 10, 19));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(pjrs_in_journal().size(), 2u);

    EXPECT_EQ(crm_jam_event_handler(CLOSE_JNL, &own, fdb), ZEB_STS_OK);
    EXPECT_EQ(crm_jnl_find_jab(nullptr)->use_count, 1u); // the fixture's own open
}

ZEB_TEST_CHILD(PpbWriteLife)
{
    PpbLife::run(&PpbLife::write_life);
}

ZEB_TEST_CHILD(PpbReadLife)
{
    PpbLife::run(&PpbLife::read_life);
}

TEST_F(RscPpb, HistoryIsReadBackAfterARestart)
{
    NEED_KRIDS_OR_SKIP();
    std::string sub = std::string(std::getenv("ZEB_DIRECTORY")) + "/restart" + std::to_string(getpid());
    std::filesystem::create_directories(sub);
    for (const char *life : {"PpbWriteLife", "PpbReadLife"}) {
        std::string log = sub + "/" + life + ".log";
        pid_t pid = zeb_test_spawn_child(life, {{"ZEB_DIRECTORY", sub}}, log);
        ASSERT_GT(pid, 0);
        int rc = zeb_test_finish_child(pid, 120000);
        std::string out = read_file(log);
        ASSERT_EQ(rc, 0) << life << ":\n" << out;
        EXPECT_EQ(out.find(zeb_test_child_verdict(life, "skipped")), std::string::npos) << out;
        EXPECT_NE(out.find(zeb_test_child_verdict(life, "passed")), std::string::npos) << out;
    }
}

} // namespace
