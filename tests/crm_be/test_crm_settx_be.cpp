// SET TRANSACTION on live back-end blocks: the scenarios that change a TKB
// in place (done by the key range's role, exception, commit again for
// redelivery) and the refusal of a pair the table does not allow.
#include "besched_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace besched_test;

class CrmSettxBe : public BeSched {};

TEST_F(CrmSettxBe, ATkbTakesTheStateItsScenarioAndKeyRangeGive)
{
    constexpr uint32_t kSec = 0x01000008;
    krb(kPart7, crm_krs_active);
    krb(kSec, crm_krs_sec_act);
    struct case_t {
        const char *what;
        uint32_t krid, kr_state, cur, next;
        uint32_t want_jnl, want_sr;
    };
    const case_t cases[] = {
        {"commit -> done, active", kPart7, crm_krs_active, zeb_tx_jnl_commit, zeb_tx_jnl_done, zeb_tx_jnl_commit,
         crm_tks_done},
        {"exception -> done, secondary", kSec, crm_krs_sec_act, zeb_tx_jnl_exception, zeb_tx_jnl_done,
         zeb_tx_jnl_sec_done, crm_tks_done},
        {"prepare -> done, primary", kPart7, crm_krs_pri_act, zeb_tx_jnl_prepare, zeb_tx_jnl_done,
         zeb_tx_jnl_pri_done, crm_tks_done},
        {"commit -> exception", kPart7, crm_krs_active, zeb_tx_jnl_commit, zeb_tx_jnl_exception,
         zeb_tx_jnl_exception, crm_tks_exception},
    };
    for (const case_t &c : cases) {
        crm_tx_kr_block *t = tkb(c.krid);
        ASSERT_NE(t, nullptr) << c.what;
        t->jnl_state = c.cur;
        t->kr_state = c.kr_state;
        t->sr_state = crm_tks_voted;
        EXPECT_EQ(crm__set_new_state(c.next, fdb, t, nullptr, c.cur), ZEB_STS_OK) << c.what;
        EXPECT_EQ(t->jnl_state, c.want_jnl) << c.what;
        EXPECT_EQ(t->sr_state, c.want_sr) << c.what;
    }

    // Pairs outside the table change nothing.
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_NE(t, nullptr);
    t->jnl_state = zeb_tx_jnl_abort;
    t->sr_state = crm_tks_abort;
    EXPECT_EQ(crm__set_new_state(zeb_tx_jnl_commit, fdb, t, nullptr, zeb_tx_jnl_abort), ZEB_STS_INVSTATCHANGE);
    EXPECT_EQ(crm__set_new_state(zeb_tx_jnl_deferred, fdb, t, nullptr, zeb_tx_jnl_pri_done),
              ZEB_STS_INVSTATCHANGE); // made offline only
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_abort);
    EXPECT_EQ(crm__set_new_state(zeb_tx_jnl_commit, fdb, nullptr, nullptr, zeb_tx_jnl_exception),
              ZEB_STS_INVSTATCHANGE);
}

} // namespace
