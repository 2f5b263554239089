// The back end's blocks and scheduling in one process acting as the ACP: a
// node database with one back-end facility and a router node, the engine's
// record types, and (for the tests that look at records) the node's journal
// on files in the test root.  Every test starts without engine blocks.
#ifndef ZEB_TESTS_CRM_BE_BESCHED_FIXTURE_H
#define ZEB_TESTS_CRM_BE_BESCHED_FIXTURE_H

#include "../ncf/ncf_fixture.h"

#include "crm/crm_int.h"
#include "jnl/jnl.h"
#include "knl/knl_file.h"
#include "rsc/rsc_int.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/pump.h"
#include "tests/common/suite_once.h"

#include <filesystem>
#include <string>
#include <vector>

namespace besched_test {

using namespace ncf_test;

constexpr uint32_t kPart7 = 0x01000007;   // a partition's key range, index 7
constexpr uint32_t kBeCallout = 0x04000003; // the facility's back-end call-out key range

class BeSched : public NcfTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *router = nullptr;
    static inline uint32_t next_tid = 1; // ids never repeat within the program (done table)

    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            jnl_first_call();
            for (uint32_t sbs : {env_sbs_crm, env_sbs_jnl})
                ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
            crm_tb_init();
            crm_be_define_types();
            crm_jnl_define_types();
        });
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        fdb = ncf_add_facility("BEFAC", "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        router = add_node_to(fdb, "alpha", NCF_ROLE_TR);
        ASSERT_NE(router, nullptr);
        crm_test_stop_scan();
    }
    void TearDown() override
    {
        clear_engine();
        if (jnl_open) {
            crm_jnl_close(nullptr);
            (void)jnl_delete_journal();
            jnl_open = false;
        }
        NcfTest::TearDown();
    }

    // The node's journal on files (DISK0 of the test root).
    bool jnl_open = false;
    void open_journal()
    {
        std::string disk = std::string(knl_get_root_directory()) + "disks/DISK0";
        std::filesystem::create_directories(disk);
        jnl_startup();
        jnl_all_disks_description_t r;
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.dskdsc[0].dde_disk_name, sizeof r.dskdsc[0].dde_disk_name, "DISK0");
        r.dskdsc[0].dde_disk_name_length = 5;
        r.dskdsc[0].dde_desi_nr_blox = 512;
        r.dskdsc[0].dde_maxi_nr_blox = 1024;
        r.nr_disks = 1;
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
        jnl_open = true;
    }

    // Every BETB (with its TKBs), SRB and KRB goes; the scan stops.
    static void clear_engine()
    {
        crm_test_set_delivery(nullptr);
        uint32_t ctx = 0;
        while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx))) {
            crmbe_delete_betb(b);
            ctx = 0;
        }
        crmbe_lists_init();
        while (crm_qlink_t *l = crm_q_first(&crm_g.krbs)) {
            crm_kr_block *krb = CRM_Q_ENTRY(l, crm_kr_block, all_link);
            for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
                while (crm_qlink_t *s = crm_q_first(q))
                    crmbe_delete_srb(CRM_Q_ENTRY(s, crm_server_block, q_link));
            crmbe_delete_krb(krb);
            if (crm_q_first(&crm_g.krbs) == l) // kept: a test left it inconsistent
                crm_q_remove(&crm_g.krbs, l);
        }
        crm_test_stop_scan();
        crm_g.delivery_depth = 0;
        crm_config()->be_deferred_flush_reqd = ZEB_FALSE;
        crm_config()->be_no_defers_of_this_flush = ZEB_FALSE;
    }

    crm_tx_dx_t txdx()
    {
        crm_tx_dx_t t{};
        uint32_t n = next_tid++;
        for (uint32_t i = 0; i < 7; i++)
            t.tx_id[i] = 0xbe000000u + n * 16 + i;
        (void)tim_get_current_time(&t.tx_start_time); // the back end refuses transactions older than its retention
        std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)n);
        return t;
    }

    crm_kr_block *krb(uint32_t krid, uint32_t state, uint32_t servers = 0)
    {
        jnl_je_id_t pjr{0, 0};
        crm_kr_block *k = crmbe_create_krb(krid, fdb, &pjr, "PART");
        k->kr_state = state;
        for (uint32_t i = 0; i < servers; i++)
            add_srb(k, 100 + i);
        return k;
    }
    static crm_server_block *add_srb(crm_kr_block *k, uint32_t chan)
    {
        return crmbe_create_srb(k, 4242, chan, 4242);
    }

    // A TKB made as a first message makes it (0: the call's result said none).
    crm_tx_kr_block *tkb(uint32_t krid, uint32_t csn = 0, uint32_t first = 1, const crm_tx_dx_t *t = nullptr,
                         int *result = nullptr)
    {
        crm_tx_dx_t d = t != nullptr ? *t : txdx();
        crm_tx_kr_block *out = nullptr;
        int r = crmbe_create_tkb(fdb, &d, router, krid, first, crm_original, csn, &out, 0, 0, 0);
        if (result != nullptr)
            *result = r;
        return out;
    }

    // An ENQ message (header and body) with n data bytes and an empty format.
    static std::vector<uint8_t> enq(const crm_tx_dx_t &t, uint32_t krid, uint32_t first, uint32_t nr,
                                    uint32_t rsnsts = 0, uint32_t n = 4)
    {
        std::vector<uint8_t> m(sizeof(crm_enq_msg_t) + n + 1, 0);
        auto *e = reinterpret_cast<crm_enq_msg_t *>(m.data());
        e->hdr.code = crm_be_enq_from_tr;
        e->hdr.txdx = t;
        e->hdr.rsnsts = rsnsts;
        e->data = {krid, first, nr, n};
        return m;
    }
    static const crm_enq_msg_t *as_enq(const std::vector<uint8_t> &m)
    {
        return reinterpret_cast<const crm_enq_msg_t *>(m.data());
    }

    static std::vector<crm_tx_kr_block *> queue(crm_qhead_t *q)
    {
        std::vector<crm_tx_kr_block *> v;
        for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l))
            v.push_back(CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link));
        return v;
    }
};

} // namespace besched_test

#endif
