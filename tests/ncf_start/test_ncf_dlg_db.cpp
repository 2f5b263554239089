// The dialogue and the facility definition against a node database: what
// a received message counts, and what a facility add and delete do to the
// own node's role pairs.
#include "../ncf/ncf_fixture.h"

#include "ncf/ncf_msg.h"
#include "ncf/ncf_neg.h"
#include "ncf/qrm.h"
#include "runtime/rdm.h"

using namespace ncf_test;

namespace {

class NcfDlgDbTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        // The message types the converter works by.
        ASSERT_EQ(ncf_first_call(), ZEB_STS_OK);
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

// The facility add negotiates the own node's pairs; nothing leaves the
// process: the connect it starts goes to a recorder.
std::vector<ncf_ndb_t *> g_connects;
zeb_status_t record_connect(ncf_ndb_t *p_ndb)
{
    g_connects.push_back(p_ndb);
    p_ndb->ndb_status |= ncf_ndb_st_connecting;
    return ZEB_STS_OK;
}

TEST_F(NcfDlgDbTest, FacilityAddStartsThePairsAndDeleteDropsThem)
{
    ncf_neg_ops_t ops = *ncf_neg_ops();
    ops.connect = record_connect;
    ncf_neg_test_set_ops(&ops);
    g_connects.clear();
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

    // The back end asks its router, whose link it connects first; another
    // back end is no pair.
    ASSERT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(g_connects[0], alpha);
    EXPECT_TRUE(has_rcb(alpha));
    EXPECT_FALSE(has_rcb(beta));
    EXPECT_EQ(fac->fdb_ng_cnt, 1u);

    // Adding the same facility again changes nothing.
    ncf_cfg_dispatch(ncf_get_own_ndb(), fac, &add);
    EXPECT_EQ(g_connects.size(), 1u);

    ncf_msg_t del{};
    del.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_del};
    ncf_cfg_dispatch(ncf_get_own_ndb(), fac, &del);
    EXPECT_NE(fac->fdb_state & ncf_fdb_state_delpend, 0u);
    ncf_fac_t *fa = ncf_get_fac(alpha, fac);
    EXPECT_EQ(fa->fac_reasons, 0u);
    EXPECT_EQ(alpha->ndb_reasons, 0u);
    // The negotiation still waiting for the link ends when the link does.
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(alpha, ncf_dt_rcb, &ctx))) {
        rdm_unlink(alpha, rcb);
        rcb->rcb_fail_call(rcb, nullptr, KNL_STS_REJECTED);
        ctx = 0;
    }
    ncf_neg_test_set_ops(nullptr);
}

TEST_F(NcfDlgDbTest, PackedBodiesOfAVersionTwoPeerAreConverted)
{
    define();
    alpha->ndb_arch = (ncf_ndb_arch_t)0; // the version-2 representation: packed
    int32_t dtype = 0;
    ncf_msg_t out;
    uint32_t out_len = sizeof out;

    // Words at offset 4 are where ours are.
    const uint8_t fdl[8] = {NCF_MSG_TYPE, ncf_k_fac_del, 0, 0, 0x04, 0x03, 0x02, 0x01};
    ASSERT_EQ(ncf__convert_v2_query(alpha, fdl, sizeof fdl, &out, &out_len, &dtype), ZEB_STS_OK);
    EXPECT_EQ(out_len, 8u);
    EXPECT_EQ(out.fdl.fdl_f_id, 0x01020304u);
    EXPECT_EQ(dtype, 522);

    // The facility update comes in 48 bytes, without the padding after the
    // name and the cpu type, and leaves as our 52.
    uint8_t fpd[48] = {NCF_MSG_TYPE, ncf_k_fac_upd, 0, 0, 2, 0, 4, 'F', 'A', 'C', '1'};
    const uint8_t tail[] = {10, 0, 0, 0, 3, 0, 0x11, 0, 0, 0};
    memcpy(fpd + 38, tail, sizeof tail);
    out_len = sizeof out;
    EXPECT_EQ(ncf__convert_v2_query(alpha, fpd, 47, &out, &out_len, &dtype), NCF_STS_E_RANGERR);
    out_len = sizeof out;
    ASSERT_EQ(ncf__convert_v2_query(alpha, fpd, sizeof fpd, &out, &out_len, &dtype), ZEB_STS_OK);
    EXPECT_EQ(out_len, 52u);
    EXPECT_EQ(out.fpd.fpd_role, 2u);
    EXPECT_EQ(memcmp(out.fpd.fpd_f_name, "FAC1", 4), 0);
    EXPECT_EQ(out.fpd.fpd_f_id, 10u);
    EXPECT_EQ(out.fpd.fpd_cputyp, 3u);
    EXPECT_EQ(out.fpd.fpd_attr, 0x11u);
    EXPECT_EQ(dtype, 518);

    // A new router's 16-bit address.
    const uint8_t qtr[4] = {NCF_MSG_TYPE, ncf_k_tr_qtr, 0x05, 0x0c};
    out_len = sizeof out;
    ASSERT_EQ(ncf__convert_v2_query(alpha, qtr, sizeof qtr, &out, &out_len, &dtype), ZEB_STS_OK);
    ASSERT_EQ(out_len, 82u);
    knl_net_full_id_t want;
    knl_net_make_phiv_id(0x0c05, &want);
    EXPECT_EQ(memcmp(&out.qtr.qtr_traddr, &want, sizeof want), 0);
}

} // namespace
