// The back end's side of a router's declare status: the router's view
// moves the partition, servers waiting for their declaration hear of it,
// a refusal ends them, and a node without a view of the partition changes
// nothing.
#include "psm_fixture.h"

#include "crm/crm.h"
#include "rsc/rsc_msg.h"

using namespace psm_test;

namespace {

class DclstsTest : public PsmTest {
protected:
    rsc_dpb_t *waiting = nullptr;

    void SetUp() override
    {
        PsmTest::SetUp();
        crm_test_clear_call_log();
        // A partition made by a create-partition open, so that losing its
        // last server leaves it in place without servers.
        ppb->ppb_dclflg = ppb->ppb_curflg = RSC_OPE_CREATE_PARTITION;
        ppb->ppb_pst = rsc_ps_wt_tr_ok;
        auto v = views({{alpha, rsc_ps_wt_tr_ok}});
        ppb->ppb_master_tpsb = v[0];
        std::vector<uint8_t> req(RSC_OREQ_FIXED_LEN, 0);
        const uint32_t words[][2] = {{RSC_OREQ_PID, 4711}, {RSC_OREQ_IPCHDL, 4711}, {RSC_OREQ_CHAN, 3},
                                     {RSC_OREQ_FLAGS, RSC_OPE_SERVER}};
        for (const auto &w : words)
            std::memcpy(req.data() + w[0], &w[1], 4);
        waiting = rsc_allocate_dpb_ex(fad, req.data(), (uint32_t)req.size(), 0);
        ASSERT_NE(waiting, nullptr);
        rsc_link_dpb_to_ppb(waiting, ppb);
        waiting->dpb_krid = ppb->ppb_krid;
    }

    void dclsts(ncf_ndb_t *from, zeb_status_t sts, uint32_t pst)
    {
        rsc_qrmmsg_dclsts_t m;
        std::memset(&m, 0, sizeof m);
        m.qrmmsg_header.type = QRMMSG_K_DCLSTS;
        m.dclsts_krid = ppb->ppb_krid;
        m.dclsts_seq_nr = 7;
        m.dclsts_status = (uint32_t)sts;
        m.dclsts_pst = pst;
        rsc_handle_dclsts(fad, &m, sizeof m, from);
    }
};

TEST_F(DclstsTest, TheMastersAnswerActivatesThePartitionAndOpensItsWaitingServer)
{
    dclsts(alpha, ZEB_STS_OK, rsc_ps_active);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_active);
    EXPECT_EQ(ppb->ppb_seq_nr, 7u);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].ipchdl, 4711u);
    EXPECT_EQ(captured()[0].u32(8), (uint32_t)API_MT_OPENED);
    EXPECT_EQ(captured()[0].u32(64), (uint32_t)ZEB_STS_OK);
    EXPECT_TRUE(waiting->dpb_flags & 0x1u);
    const std::string calls = crm_test_call_log();
    EXPECT_NE(calls.find("crmbe_add_server"), std::string::npos) << calls;
    EXPECT_EQ(fdb->fdb_cn_rsc_server_chans, 1u);

    // A second answer opens nothing twice.
    dclsts(alpha, ZEB_STS_OK, rsc_ps_active);
    EXPECT_EQ(captured().size(), 1u);
}

TEST_F(DclstsTest, ANodeWithoutAViewOfThePartitionChangesNothing)
{
    const uint32_t policy = ppb->ppb_failover_policy;
    dclsts(gamma, ZEB_STS_ACPINSRES, rsc_ps_active);
    dclsts(gamma, ZEB_STS_OK, rsc_ps_active);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_tr_ok);
    EXPECT_EQ(ppb->ppb_seq_nr, 0u);
    EXPECT_EQ(ppb->ppb_failover_policy, policy);
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(rsc_dpb_ppb(waiting), ppb);
}

TEST_F(DclstsTest, ARefusalClosesTheWaitingServer)
{
    dclsts(alpha, ZEB_STS_NOACCESS, rsc_ps_wt_tr_ok);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].u32(8), (uint32_t)API_MT_CLOSED);
    EXPECT_EQ(captured()[0].u32(64), (uint32_t)ZEB_STS_NOACCESS);
    // Its only server gone, the created partition waits without servers.
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_no_servers);
    EXPECT_EQ(count_children(ppb, rsc_dt_dpb), 0);
    EXPECT_EQ(std::string(crm_test_call_log()).find("crm_s_shutdown"), std::string::npos);
}

} // namespace
