// Process counter pages in shared memory: 11 blocks a page, the twelfth
// process on the next page, the markers at both ends of a block, one block
// per process whatever its number of channels, and blocks given back when
// processes go.  Also the history rings of the partition counters.
#include "rsc_fixture.h"

#include "knl/knl_mem.h"
#include "runtime/env_prm.h"

#include <vector>

using namespace rsc_test;

namespace {

class RscCntTest : public RscTest {
protected:
    std::vector<rsc_dpb_t *> dpbs;

    rsc_dpb_t *declare(knl_pid_t pid, uint32_t ipchdl)
    {
        auto *dpb = static_cast<rsc_dpb_t *>(RDM_CREATE(rsc__sbs, rsc_g_roots.dpb_hdr, rsc_dt_dpb));
        std::memset(dpb, 0, sizeof *dpb);
        dpb->dpb_pid = pid;
        dpb->dpb_mhqid = ipchdl;
        EXPECT_EQ(rsc_allocate_process_counters(dpb), ZEB_STS_OK);
        dpbs.push_back(dpb);
        return dpb;
    }
    // The process's channels close, then its link is lost.
    void process_goes(knl_pid_t pid)
    {
        rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb(pid);
        ASSERT_NE(pidb, nullptr);
        for (auto it = dpbs.begin(); it != dpbs.end();) {
            if ((*it)->dpb_pid == pid) {
                RDM_DELETE(rsc__sbs, *it);
                it = dpbs.erase(it);
            } else {
                ++it;
            }
        }
        rsc_deallocate_process_counters(pidb);
    }
    static std::pair<uint32_t, uint32_t> where(rsc_dpb_t *dpb)
    {
        uint32_t page = 99, slot = 99;
        rsc_get_prc_ctr_page_and_offset(dpb, &page, &slot);
        return {page, slot};
    }
    static int pages()
    {
        return count_children(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pageb);
    }
    void TearDown() override
    {
        for (rsc_dpb_t *d : dpbs)
            RDM_DELETE(rsc__sbs, d);
        dpbs.clear();
        uint32_t ctx = 0;
        while (auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(
                   rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, &ctx)))
            rsc_deallocate_process_counters(pidb);
        rsc_free_counter_pages();
        RscTest::TearDown();
    }
};

TEST_F(RscCntTest, TwelfthProcessGetsSlotZeroOfPageTwo)
{
    for (knl_pid_t pid = 1001; pid <= 1011; pid++)
        EXPECT_EQ(where(declare(pid, pid + 50000)), std::make_pair(1u, pid - 1001)) << pid;
    EXPECT_EQ(pages(), 1);
    rsc_dpb_t *twelfth = declare(1012, 51012);
    EXPECT_EQ(where(twelfth), std::make_pair(2u, 0u));
    EXPECT_EQ(pages(), 2);

    // The page is a named section that another process maps by its name.
    void *mapped = knl_map_shmem_area(env_get_prc_ctr_section_name(2), RSC_PRC_CNTR_PAGE_SIZE);
    ASSERT_NE(mapped, nullptr);
    auto *blk = static_cast<rsc_prc_cntr_t *>(mapped);
    EXPECT_EQ(blk[0].process_id, 1012u);
    EXPECT_EQ(blk[0].block_in_use, 1u);
    EXPECT_EQ(blk[1].block_in_use, 0u);
    // What the process writes, the ACP reads.
    blk[0].zeb_send_to_server_succ = 7;
    EXPECT_EQ(rsc_get_process_counters(1012)->zeb_send_to_server_succ, 7u);
    EXPECT_EQ(knl_unmap_shmem_area(mapped), ZEB_STS_OK);
}

TEST_F(RscCntTest, BlockIsMarkedAtBothEnds)
{
    declare(2001, 1);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(rsc_get_process_counters(2001));
    // Offsets a reader of a raw page relies on.
    EXPECT_EQ(std::memcmp(raw + 0, "PROCESS COUNTERS", 17), 0);
    EXPECT_EQ(std::memcmp(raw + 12820, "THE END", 8), 0);
    uint32_t in_use = 0, pid = 0;
    std::memcpy(&in_use, raw + 20, 4);
    std::memcpy(&pid, raw + 24, 4);
    EXPECT_EQ(in_use, 1u);
    EXPECT_EQ(pid, 2001u);
    // Everything between is zero for a new process.
    for (size_t i = 28; i < 12820; i++)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    // The dictionary lays the block out as the processes do.
    EXPECT_EQ(ddc_check_dtype(rsc_dt_prc_cntr), ZEB_STS_OK);
    EXPECT_EQ(ddc_dtype_size(rsc_dt_prc_cntr), 12828u);
}

TEST_F(RscCntTest, SecondChannelOfAProcessSharesItsBlock)
{
    rsc_dpb_t *a = declare(3001, 11);
    rsc_dpb_t *b = declare(3001, 11);
    declare(3002, 12);
    EXPECT_EQ(where(a), where(b));
    EXPECT_EQ(where(a), std::make_pair(1u, 0u));
    EXPECT_EQ(rsc_find_pidb(3001)->page_offset, 0u);
    EXPECT_EQ(count_children(rsc_find_pidb(3001), rsc_dt_dpb), 2);
    EXPECT_EQ(count_children(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb), 2);
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(12), rsc_get_process_counters(3002));
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(13), nullptr);
}

TEST_F(RscCntTest, BlocksOfProcessesThatWentAreReused)
{
    for (knl_pid_t pid = 4001; pid <= 4012; pid++)
        declare(pid, pid);
    rsc_prc_cntr_t *first_block = rsc_get_process_counters(4001);
    first_block->zeb_start_tx_succ = 99;
    process_goes(4001);
    process_goes(4005);
    EXPECT_EQ(rsc_find_pidb(4001), nullptr);
    // The slot is cleared, the page kept.
    EXPECT_EQ(first_block->block_in_use, 0u);
    EXPECT_EQ(first_block->zeb_start_tx_succ, 0u);
    EXPECT_EQ(first_block->intro[0], '\0');
    EXPECT_EQ(pages(), 2);
    // New processes take the first free slots of the first page with room.
    EXPECT_EQ(where(declare(4100, 1)), std::make_pair(1u, 0u));
    EXPECT_EQ(rsc_get_process_counters(4100)->zeb_start_tx_succ, 0u);
    EXPECT_EQ(where(declare(4101, 1)), std::make_pair(1u, 4u));
    EXPECT_EQ(where(declare(4102, 1)), std::make_pair(2u, 1u));
    EXPECT_EQ(pages(), 2);

    // Every page of process 1: one walk visits each process once.
    uint32_t ctx = 0;
    rsc_prc_cntr_t *blk = nullptr;
    int n = 0;
    while (rsc_get_next_process_counters(&blk, &ctx) != nullptr)
        n++;
    EXPECT_EQ(n, 13);
    EXPECT_EQ(blk, nullptr);
}

// The look-up by IPC handle, asked once per delivered broadcast, never
// answers with the block of a process that went, also when a new process
// comes with the same handle and takes another slot.
TEST_F(RscCntTest, LookupByHandleFollowsProcessesThatGoAndCome)
{
    declare(4201, 21);
    declare(4202, 22);
    rsc_prc_cntr_t *b21 = rsc_get_process_counters_by_ipchdl(21);
    ASSERT_EQ(b21, rsc_get_process_counters(4201));
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(21), b21);
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(22), rsc_get_process_counters(4202));
    process_goes(4201);
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(21), nullptr);
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(22), rsc_get_process_counters(4202));
    // Slot 0 taken by a process with another handle; the old handle comes
    // back with a third process, in the next slot.
    declare(4203, 23);
    declare(4204, 21);
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(21), rsc_get_process_counters(4204));
    EXPECT_NE(rsc_get_process_counters_by_ipchdl(21), rsc_get_process_counters(4203));
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(21)->process_id, (knl_pid_t)4204);
    // The pages go: nothing is found any more.
    process_goes(4202);
    process_goes(4203);
    process_goes(4204);
    rsc_free_counter_pages();
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(21), nullptr);
    EXPECT_EQ(rsc_get_process_counters_by_ipchdl(22), nullptr);
}

TEST_F(RscCntTest, SlotHoldingAnotherProcessIdIsLeftAlone)
{
    declare(5001, 1);
    rsc_prc_cntr_t *blk = rsc_get_process_counters(5001);
    // Something in the node wrote over the block's process id.
    blk->process_id = 6666;
    blk->zeb_exec_succ = 3;
    process_goes(5001);
    EXPECT_EQ(blk->process_id, 6666u);
    EXPECT_EQ(blk->zeb_exec_succ, 3u);
    EXPECT_EQ(blk->block_in_use, 1u);
    EXPECT_EQ(rsc_find_pidb(5001), nullptr);
    EXPECT_NE(read_log().find("Process id does not match in shared memory PRC CNTR process_id:0x1a0a PIDB DUMP "
                              "process_id:0x1389"),
              std::string::npos);
    // The slot stays taken: the next process goes to slot 1.
    EXPECT_EQ(where(declare(5002, 2)), std::make_pair(1u, 1u));
}

TEST_F(RscCntTest, ClearingChannelQueueCountersTouchesNothingElse)
{
    declare(7001, 1);
    declare(7002, 2);
    for (knl_pid_t pid : {7001u, 7002u}) {
        rsc_prc_cntr_t *b = rsc_get_process_counters(pid);
        b->fct_cli_channelq_full = 5;
        b->fct_srv_channelq_full = 6;
        b->fct_srv_brd_cdt_stall_max_sec = 8;
        b->fct_ga_credit_last_fac = -1;
    }
    rsc_clear_channelq_full_counters();
    for (knl_pid_t pid : {7001u, 7002u}) {
        rsc_prc_cntr_t *b = rsc_get_process_counters(pid);
        EXPECT_EQ(b->fct_cli_channelq_full, 0u);
        EXPECT_EQ(b->fct_srv_channelq_full, 0u);
        EXPECT_EQ(b->fct_srv_brd_cdt_stall_max_sec, 8u);
        EXPECT_EQ(b->fct_ga_credit_last_fac, -1);
    }
}

TEST_F(RscCntTest, ShowDumpListsEachProcessWithItsChannels)
{
    declare(8001, 1);
    declare(8001, 1);
    std::string t = show(env_role_acp);
    char line[96];
    std::snprintf(line, sizeof line, "\nTotal of 2 DPB at PIDB %p\n\n", (void *)rsc_find_pidb(8001));
    EXPECT_NE(t.find(line), std::string::npos) << t;
    EXPECT_NE(t.find("\nTotal of 1 PIDB \n\n"), std::string::npos);
    EXPECT_NE(t.find("page_offset"), std::string::npos);
}

TEST_F(RscCntTest, LastCallRemovesThePagesAndANewAcpClearsStaleOnes)
{
    declare(9001, 1);
    const std::string name = env_get_prc_ctr_section_name(1);
    rsc_free_counter_pages();
    EXPECT_EQ(pages(), 0);
    EXPECT_EQ(knl_map_shmem_area(name.c_str(), RSC_PRC_CNTR_PAGE_SIZE), nullptr);
    // The process's block went with its page: forget the process.
    for (rsc_dpb_t *d : dpbs)
        RDM_DELETE(rsc__sbs, d);
    dpbs.clear();
    uint32_t ctx = 0;
    while (auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(
               rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, &ctx)))
        RDM_DELETE(rsc__sbs, pidb);

    // A page an earlier ACP left behind is removed before the first block
    // is handed out, so its stale block cannot be taken for a live one.
    void *stale = knl_create_shmem_area(np_write, env_get_prc_ctr_section_name(3), RSC_PRC_CNTR_PAGE_SIZE);
    ASSERT_NE(stale, nullptr);
    static_cast<rsc_prc_cntr_t *>(stale)->block_in_use = 1;
    EXPECT_EQ(knl_unmap_shmem_area(stale), ZEB_STS_OK);
    rsc_g.old_pages_removed = 0;
    declare(9002, 2);
    EXPECT_EQ(knl_map_shmem_area(env_get_prc_ctr_section_name(3), RSC_PRC_CNTR_PAGE_SIZE), nullptr);
    EXPECT_EQ(where(dpbs.back()), std::make_pair(1u, 0u));
}

TEST_F(RscCntTest, ProcessBeyondTheLastPageIsRefusedAndLeavesNothing)
{
    // Pages 1 to 98: the ones a new ACP sweeps.
    const knl_pid_t n = 98 * RSC_PRC_CNTR_PER_PAGE;
    for (knl_pid_t pid = 1; pid <= n; pid++)
        declare(100000 + pid, pid);
    EXPECT_EQ(pages(), 98);
    EXPECT_EQ(where(dpbs.back()), std::make_pair(98u, 10u));
    auto *dpb = static_cast<rsc_dpb_t *>(RDM_CREATE(rsc__sbs, rsc_g_roots.dpb_hdr, rsc_dt_dpb));
    std::memset(dpb, 0, sizeof *dpb);
    dpb->dpb_pid = 999999;
    EXPECT_EQ(rsc_allocate_process_counters(dpb), ZEB_STS_ACPINSRES);
    EXPECT_EQ(rsc_find_pidb(999999), nullptr);
    EXPECT_EQ(rsc_find_pidb_of_dpb(dpb), nullptr);
    EXPECT_EQ(pages(), 98);
    RDM_DELETE(rsc__sbs, dpb);
    // A process that goes makes room again.
    process_goes(100000 + 500);
    EXPECT_EQ(where(declare(999999, 1)), std::make_pair(46u, 4u));
}

TEST(RscHist, RingsWrapAfterThirtyTwoAndNamesAreCut)
{
    rsc_hist_ulong_t ring{};
    for (uint32_t v = 1; v <= 33; v++)
        rsc_hist_add_ulong(&ring, v);
    EXPECT_EQ(ring.next, 1u);
    EXPECT_EQ(ring.hist[0], 33u);
    EXPECT_EQ(ring.hist[31], 32u);

    rsc_hist_nodename_t names{};
    std::memset(&names, 'x', sizeof names);
    names.next = 5;
    rsc_hist_add_name(&names, "a-node-name-that-is-longer-than-31-characters");
    EXPECT_EQ(names.next, 6u);
    EXPECT_EQ(std::string(names.hist[5]), "a-node-name-that-is-longer-than");
    EXPECT_EQ(names.hist[5][31], '\0');
    rsc_hist_add_name(&names, "b");
    EXPECT_EQ(std::string(names.hist[6]), "b");
    EXPECT_EQ(names.hist[6][2], '\0'); // the entry was cleared, not just terminated
}

} // namespace
