// The router's link test (engine message 18) doubles as a flush probe: a
// back end that receives it starts a flush of every journal it has open,
// here a real one on files.
#include "../crm/crm_jnl_fixture.h"

#include "crm/crm_int.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <vector>

namespace {

using namespace jnlman_test;

class CrmMsgFlush : public crm_test::CrmJnlFixture {
protected:
    // A record written and not flushed.
    static void write_one()
    {
        std::vector<uint8_t> d(40, 7);
        uint32_t len = (uint32_t)d.size();
        std::memcpy(d.data() + 8, &len, 4); // a partition record carries its length
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t t{};
        ASSERT_EQ(crm_jnl_write("FLUSHFAC", &e, &t, CRM_JRC_PARTITION, nullptr, nullptr, d.data()), ZEB_STS_OK);
        ASSERT_NE(e.record_1_location, 0u);
    }
    static void dispatch(uint32_t code)
    {
        crm_msg_hdr_t m{};
        m.code = (uint8_t)code;
        qrm_rsp_id_t rsp{0, qrm_k_sbs_tm};
        // The link test names no facility; a router's test query to a node
        // it shares several facilities with is one query.
        EXPECT_EQ(crm_query_dispatch(&rsp, &m, sizeof m, nullptr, nullptr, 0), ZEB_STS_OK);
    }
};

TEST_F(CrmMsgFlush, TheLinkTestFlushesEveryOpenJournalAndNothingElseDoes)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    write_one();
    drain();
    jnl_ticket_t before = jab->last_flush_started;

    // A commit (header only, like the link test) starts nothing.
    dispatch(crm_be_forget_from_tr);
    EXPECT_EQ(jab->last_flush_started, before);

    dispatch(crm_test_query);
    EXPECT_NE(jab->last_flush_started, before);
    jnl_ticket_t started = jab->last_flush_started;
    drain();
    EXPECT_EQ(jab->last_flush_done, started);
}

} // namespace
