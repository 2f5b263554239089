// A back end of facility PSM with three routers (alpha, beta, gamma) whose
// links to us are up, one partition block made by hand, and a view of the
// partition for whichever routers a test names, in that order.  The
// back-end quorum is set by the test; a router's quorum is its own flag.
#ifndef ZEB_TESTS_RSC_PSM_PSM_FIXTURE_H
#define ZEB_TESTS_RSC_PSM_PSM_FIXTURE_H

#include "../rsc/rsc_fixture.h"

#include "api/api.h"
#include "ncf/quo.h"
#include "runtime/tim.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace psm_test {

using namespace rsc_test;

struct captured_t {
    uint32_t ipchdl;
    std::vector<uint8_t> bytes;
    uint32_t u32(size_t off) const
    {
        uint32_t v = 0;
        if (off + 4 <= bytes.size())
            std::memcpy(&v, bytes.data() + off, 4);
        return v;
    }
};

inline std::vector<captured_t> &captured()
{
    static std::vector<captured_t> v;
    return v;
}

inline void capture_cb(uint32_t ipchdl, const void *msg, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    captured().push_back({ipchdl, std::vector<uint8_t>(p, p + len)});
}

inline int64_t &fake_now()
{
    static int64_t now = 2000000000;
    return now;
}
inline int64_t fake_clock()
{
    return fake_now();
}

class PsmTest : public RscTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    rsc_fad_t *fad = nullptr;
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr;
    rsc_ppb_t *ppb = nullptr;

    static void SetUpTestSuite()
    {
        RscTest::SetUpTestSuite();
        // The partition block's own layout comes with its module; a plain
        // record of its size serves until then.
        if (ddc_find_dtype_name(rsc_dt_ppb) == nullptr) {
            static const std::string piece = "%" + std::to_string(sizeof(rsc_ppb_t)) + "UBppb_raw";
            static const char *const raw[] = {piece.c_str(), ""};
            ddc_define_ds("rsc_ppb_t", rsc_dt_ppb, sizeof(rsc_ppb_t), alignof(rsc_ppb_t), 0, nullptr, "", raw);
        }
    }

    void SetUp() override
    {
        RscTest::SetUp();
        tim_test_set_clock(fake_clock);
        advance(1); // the timer module reads the test's clock from here on
        rsc_test_set_be_quorum(quo_rqs_quorate);
        rsc_test_clear_psm_log();
        api_test_set_capture(capture_cb);
        captured().clear();
        env_get_node_counters()->rsc_priswitch_delay = 0;
        env_get_node_counters()->rsc_tr_ok_delay = 0;

        fdb = ncf_add_facility("PSM", "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        alpha = add_router("alpha");
        beta = add_router("beta");
        gamma = add_router("gamma");
        event(ncf_ev_facility_up, ncf_get_own_ndb(), fdb);
        fad = rsc_find_fad(fdb);
        ASSERT_NE(fad, nullptr);
        ppb = make_ppb("PRT1");
    }

    void TearDown() override
    {
        api_test_set_capture(nullptr);
        rsc_test_set_be_quorum(-1);
        uint32_t ctx = 0;
        if (fad != nullptr && rsc_find_fad(fdb) == fad)
            while (auto *p = static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &ctx))) {
                (void)tim_cancel_timer_id(p->ppb_timer_id);
                drop_ppb(p);
            }
        tim_test_set_clock(nullptr);
        RscTest::TearDown();
    }

    ncf_ndb_t *add_router(const char *name)
    {
        ncf_adr_t id = id_of(name);
        ncf_ndb_t *n = ncf_add_node_to_facility(fdb, name, &id, NCF_ROLE_TR);
        EXPECT_NE(n, nullptr);
        if (n != nullptr)
            ncf_get_fac(n, fdb)->fac_event_bits |= ncf_fev_be_zeb_gain;
        return n;
    }
    void set_router_quorate(ncf_ndb_t *n, bool on)
    {
        ncf_fac_t *f = ncf_get_fac(n, fdb);
        if (on)
            f->fac_tr |= ncf_rol_quorum;
        else
            f->fac_tr &= ~(uint32_t)ncf_rol_quorum;
    }

    rsc_ppb_t *make_ppb(const char *name)
    {
        auto *p = static_cast<rsc_ppb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_ppb));
        std::memset(p, 0, sizeof *p);
        p->ppb_fdbptr = fdb;
        p->ppb_pst = rsc_ps_wt_quorum;
        std::snprintf(p->ppb_name, sizeof p->ppb_name, "%s", name);
        EXPECT_EQ(rsc_get_next_krid(RSC_KRID_KIND_PARTITION, &p->ppb_krid), ZEB_STS_OK);
        rsc_prt_counter_t *cnt = rsc_get_prt_counter(p->ppb_krid);
        std::memset(cnt, 0, sizeof *cnt);
        return p;
    }
    void drop_ppb(rsc_ppb_t *p)
    {
        // A partition's own rundown may have freed its krid already.
        if (rsc_g.krid_table[RSC_KRID_SLOT(p->ppb_krid)] == p->ppb_krid)
            (void)rsc_free_krid(p->ppb_krid);
        RDM_DELETE(rsc__sbs, p);
    }

    // Views of the partition in this order, each {router, state}.
    struct view_t {
        ncf_ndb_t *router;
        uint32_t state;
    };
    std::vector<rsc_tpsb_t *> views(std::initializer_list<view_t> vs)
    {
        std::vector<rsc_tpsb_t *> out;
        for (const view_t &v : vs) {
            rsc_tpsb_t *t = rsc__create_tpsb(ppb, v.router);
            t->tpsb_pst = v.state;
            out.push_back(t);
        }
        return out;
    }

    static std::string log()
    {
        return rsc_test_psm_log();
    }
    static void advance(int64_t secs)
    {
        fake_now() += secs;
        tim_dispatch();
        dispatch();
    }
};

} // namespace psm_test

#endif
