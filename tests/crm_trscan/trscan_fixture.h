// The router's blocks in one process acting as the ACP: a node database
// with one facility in which this node is a router, a front end (alpha) and
// two back ends (beta, gamma); TRTBs and their BLEs made directly; every
// engine message the code sends is captured instead of going out.
#ifndef ZEB_TESTS_CRM_TRSCAN_TRSCAN_FIXTURE_H
#define ZEB_TESTS_CRM_TRSCAN_TRSCAN_FIXTURE_H

#include "../crm_msg/crm_test_once.h"
#include "../ncf/ncf_fixture.h"

#include "../crm_msg/crm_sent.h"
#include "crm/crm_int.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>
#include <vector>

namespace trscan_test {

using namespace ncf_test;

// Builds a small router by hand, so that a test can call the scan or a handler and then read the
// result from the blocks and the captured messages. SetUp makes the facility and nodes first, then
// empties the capture list and resets the scan state, so counts start from zero. trtb makes a
// transaction block in a chosen state, and ble hangs back-end entries under it. TearDown deletes
// the blocks left over while the capture is still in place.
class TrTest : public NcfTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *fe = nullptr, *be1 = nullptr, *be2 = nullptr, *own = nullptr;
    static inline uint32_t next_tid = 1;

    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        crm_test_first_call(crm_test_types_be | crm_test_types_jnl);
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        fdb = ncf_add_facility("TRFAC", "selfnode", NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fe = add_node_to(fdb, "alpha", NCF_ROLE_FE);
        be1 = add_node_to(fdb, "beta", NCF_ROLE_BE);
        be2 = add_node_to(fdb, "gamma", NCF_ROLE_BE);
        ASSERT_TRUE(fe != nullptr && be1 != nullptr && be2 != nullptr);
        own = ncf_get_own_ndb();
        ASSERT_NE(own, nullptr);
        // The scan does not time out voting transactions on a router without this bit, so the
        // abort tests need it set; one test clears it again.
        fdb->fdb_state |= ncf_fdb_state_tr_qrt;
        crm_sent().clear();
        crm_test_set_send_capture(crm_sent_capture);
        crm_test_reset_scan();
    }
    void TearDown() override
    {
        uint32_t ctx = 0;
        while (auto *t = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx)))
            crmtr_delete_trtb(t);
        crm_test_reset_scan();
        crm_test_set_send_capture(nullptr);
        NcfTest::TearDown();
    }

    static crm_tx_dx_t txdx()
    {
        crm_tx_dx_t t{};
        uint32_t n = next_tid++;
        // Ids are 16 apart and use 7 words, so they never overlap: n = 1 gives 0x7a000010 to
        // 0x7a000016, n = 2 starts at 0x7a000020.
        for (uint32_t i = 0; i < 7; i++)
            t.tx_id[i] = 0x7a000000u + n * 16 + i;
        (void)tim_get_current_time(&t.tx_start_time);
        std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)n);
        return t;
    }
    crm_tr_tx_block *trtb(uint32_t state, ncf_ndb_t *p_fe, uint32_t nr_tx_enqs = 0)
    {
        crm_tx_dx_t d = txdx();
        crm_tr_tx_block *t = nullptr;
        EXPECT_EQ(crmtr_create_trtb(fdb, &t, &d), 1);
        t->state = state;
        t->fe_ndbptr = p_fe;
        t->nr_tx_enqs = nr_tx_enqs;
        return t;
    }
    // A null be stands for an ENQ whose back end is not connected.
    static crm_be_list_entry *ble(crm_tr_tx_block *t, ncf_ndb_t *be, uint32_t krid, uint32_t first_enq,
                                  uint32_t nr_enqs, uint32_t be_state, uint32_t kr_state = crm_krs_active)
    {
        auto *b = static_cast<crm_be_list_entry *>(RDM_CREATE(env_sbs_crm, t, crm_dt_be_list_entry));
        b->be_ndbptr = be;
        b->kr_id = krid;
        b->first_enq_nr = first_enq;
        b->nr_enqs = nr_enqs;
        b->be_state = be_state;
        b->kr_state = kr_state;
        return b;
    }
    // Only compares the pointer t and never follows it, so t may already be deleted; that is why
    // the id comes in separately.
    static bool alive(const crm_tr_tx_block *t, const crm_tx_dx_t &d)
    {
        crm_tr_tx_block *f = nullptr;
        return crmtr_find_trtb(d.tx_id, &f) && f == t;
    }
    static uint32_t count_code(uint32_t code)
    {
        uint32_t n = 0;
        // Counts messages, not receivers: one link test to three nodes adds 1.
        for (const crm_sent_t &s : crm_sent())
            n += s.code() == code;
        return n;
    }
};

} // namespace trscan_test

#endif
