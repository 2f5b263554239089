// The dialogue and the least facility definition against a node database:
// what a received message counts, and what a facility add and delete do
// to the links of the own node's role pairs.
#include "../ncf/ncf_fixture.h"

#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "runtime/rdm.h"

using namespace ncf_test;

namespace {

class NcfDlgDbTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        // The links of a facility are prepared with the query/response
        // manager's records.
        ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *alpha = nullptr;
    ncf_ndb_t *beta = nullptr;

    // The own node a back end and a front end of FAC1, alpha its router,
    // beta another back end.  Neither pair is one the own node calls, so no
    // connect leaves this process.
    void define()
    {
        fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_BE, NCF_ROLE_BE, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t self_id = id_of("selfnode"), a = id_of("alpha"), b = id_of("beta");
        ASSERT_NE(ncf_add_node_to_facility(fac, "selfnode", &self_id, NCF_ROLE_BE), nullptr);
        alpha = ncf_add_node_to_facility(fac, "alpha", &a, NCF_ROLE_TR);
        beta = ncf_add_node_to_facility(fac, "beta", &b, NCF_ROLE_BE);
        ASSERT_NE(alpha, nullptr);
        ASSERT_NE(beta, nullptr);
    }
    static bool has_rcb(ncf_ndb_t *p_ndb)
    {
        uint32_t ctx = 0;
        return rdm_find(p_ndb, ncf_dt_rcb, &ctx) != nullptr;
    }
};

TEST_F(NcfDlgDbTest, ReceivedMessagesAreCountedOnlyWhenAccepted)
{
    define();
    uint32_t before = alpha->ndb_cn_ncf_queries_rcvd;
    ncf_msg_t m{};
    m.ncf_msg_hdr = {NCF_MSG_TYPE, 4};
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, 2, alpha, fac), ZEB_STS_OK);
    EXPECT_EQ(alpha->ndb_cn_ncf_queries_rcvd, before + 1);
    m.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_nqr};
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, 81, alpha, fac), NCF_STS_E_RANGERR);
    EXPECT_EQ(alpha->ndb_cn_ncf_queries_rcvd, before + 1);

    // A back-end query notice counts once per message in the facility.
    uint32_t q = fac->fdb_cn_rfb_be_qryin;
    m.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_be_qry};
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, 2, alpha, fac), ZEB_STS_OK);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, 2, alpha, fac), ZEB_STS_OK);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, 2, alpha, nullptr), ZEB_STS_OK);
    EXPECT_EQ(fac->fdb_cn_rfb_be_qryin, q + 2);
}

TEST_F(NcfDlgDbTest, FacilityAddStartsThePairsAndDeleteDropsThem)
{
    define();
    ncf_msg_t add{};
    add.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_add};
    ncf_cfg_dispatch(ncf_get_own_ndb(), fac, &add);
    dispatch();
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_started, 0u);
    bool up = false;
    for (const seen_t &s : seen())
        up |= s.code == ncf_ev_facility_up && s.p_fdb == fac;
    EXPECT_TRUE(up);

    // The back end holds a reason for its router, whose call it waits
    // for; another back end is no pair.
    ncf_fac_t *fa = ncf_get_fac(alpha, fac), *fb = ncf_get_fac(beta, fac);
    EXPECT_EQ(fa->fac_reasons, (uint32_t)ncf_rsn_betrlnk);
    EXPECT_EQ(fb->fac_reasons, 0u);
    EXPECT_EQ(alpha->ndb_reasons, 1u);
    EXPECT_FALSE(has_rcb(alpha));

    // Adding the same facility again changes nothing.
    ncf_cfg_dispatch(ncf_get_own_ndb(), fac, &add);
    EXPECT_EQ(alpha->ndb_reasons, 1u);

    ncf_msg_t del{};
    del.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_del};
    ncf_cfg_dispatch(ncf_get_own_ndb(), fac, &del);
    EXPECT_NE(fac->fdb_state & ncf_fdb_state_delpend, 0u);
    EXPECT_EQ(fa->fac_reasons, 0u);
    EXPECT_EQ(alpha->ndb_reasons, 0u);
}

} // namespace
