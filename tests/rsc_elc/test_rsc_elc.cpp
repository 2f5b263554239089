// The router's key-range election: preference, candidates, the states
// proposed to the primary and the secondary, standby for the others, the
// routing state, the announcements and the router quorum listener.  Key
// ranges and their back ends are made by hand on a router of facility ELC
// whose back ends (configured per test) are alpha, beta and gamma, and
// whose connected front end is delta.
#include "../rsc/rsc_fixture.h"

#include "api/api.h"
#include "ncf/quo.h"
#include "rsc/rsc_msg.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace rsc_test;

struct sent_t {
    std::string to;
    uint32_t pst;
    uint32_t status;
    std::string rvy; // node name, "0" for none
};

class ElcTest : public RscTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    rsc_fad_t *fad = nullptr;
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr, *delta = nullptr;
    rsc_ksd_t ksd[1] = {};
    uint8_t low[5] = {0, 0, 0, 0, 0};
    uint8_t high[5] = {0x10, 0, 0, 0, 0};

    static void raw_type(const char *name, int32_t dtype, size_t size, size_t align)
    {
        if (ddc_find_dtype_name(dtype) != nullptr)
            return;
        // Made by the server declaration's module; a plain record of the
        // same size serves where that is not linked in.
        static std::vector<std::string> keep;
        keep.push_back("%" + std::to_string(size) + "UBraw");
        static const char *rows[3][2];
        static int used = 0;
        rows[used][0] = keep.back().c_str();
        rows[used][1] = "";
        ddc_define_ds(name, dtype, (uint32_t)size, (uint32_t)align, 0, nullptr, "", rows[used]);
        used++;
    }
    static void SetUpTestSuite()
    {
        RscTest::SetUpTestSuite();
        raw_type("rsc_krb_t", rsc_dt_krb, sizeof(rsc_krb_t), alignof(rsc_krb_t));
        raw_type("rsc_bpsb_t", rsc_dt_bpsb, sizeof(rsc_bpsb_t), alignof(rsc_bpsb_t));
        raw_type("rsc_krb_his_t", rsc_dt_krb_his, sizeof(rsc_krb_his_t), alignof(rsc_krb_his_t));
    }

    void SetUp() override
    {
        RscTest::SetUp();
        rsc_test_elc_reset();
        rsc_test_set_tr_quorum(quo_rqs_quorate);
        rsc_msg_test_sent_reset();
        api_test_brm_reset();
        fdb = ncf_add_facility("ELC", "selfnode", NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        ncf_adr_t id = id_of("delta");
        delta = ncf_add_node_to_facility(fdb, "delta", &id, NCF_ROLE_FE);
        ASSERT_NE(delta, nullptr);
        ncf_fac_t *f = ncf_get_fac(delta, fdb);
        f->fac_fe |= ncf_rol_cur;
        f->fac_event_bits |= ncf_fev_zeb_fe_gain;
        event(ncf_ev_facility_up, ncf_get_own_ndb(), fdb);
        fad = rsc_find_fad(fdb);
        ASSERT_NE(fad, nullptr);
        // One unsigned 4-byte key field at offset 0.
        std::memcpy(&ksd[0].ksd_blid, "ksd", 4);
        ksd[0].ksd_dtyp = 0;
        ksd[0].ksd_length = 4;
        ksd[0].ksd_offset = 0;
        fad->fad_tr_nr_keysegs = 1;
        fad->fad_tr_ksdarradr = ksd;
    }
    void TearDown() override
    {
        if (fad != nullptr && rsc_find_fad(fdb) == fad) {
            fad->fad_tr_ksdarradr = nullptr;
            fad->fad_tr_nr_keysegs = 0;
        }
        rsc_test_elc_reset();
        api_test_brm_reset();
        rsc_msg_test_sent_reset();
        RscTest::TearDown();
    }

    // The facility's back ends, in this order.
    void back_ends(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            ncf_adr_t id = id_of(name);
            ncf_ndb_t *n = ncf_add_node_to_facility(fdb, name, &id, NCF_ROLE_BE);
            ASSERT_NE(n, nullptr);
            if (std::strcmp(name, "alpha") == 0)
                alpha = n;
            else if (std::strcmp(name, "beta") == 0)
                beta = n;
            else if (std::strcmp(name, "gamma") == 0)
                gamma = n;
        }
    }
    ncf_ndb_t *node(const char *name)
    {
        ncf_ndb_t *n = nullptr;
        (void)ncf_find_ndb_by_name(name, &n);
        return n;
    }

    rsc_krb_t *make_krb(uint32_t curflg = 0, uint32_t policy = rsc_prt_fail_to_standby)
    {
        auto *k = static_cast<rsc_krb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_krb));
        std::memset(k, 0, sizeof *k);
        k->krb_sts = rsc_kr_blocked;
        k->krb_curflg = curflg;
        k->krb_fdbptr = fdb;
        k->krb_failover_policy = policy;
        // Copies the key-range block owns: freeing the facility's blocks
        // frees them.
        k->krb_low_bound_data = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, sizeof low));
        k->krb_high_bound_data = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, sizeof high));
        std::memcpy(k->krb_low_bound_data, low, sizeof low);
        std::memcpy(k->krb_high_bound_data, high, sizeof high);
        return k;
    }
    rsc_bpsb_t *add_bpsb(rsc_krb_t *k, ncf_ndb_t *n, uint32_t seq, const char *site, uint32_t pst)
    {
        auto *b = static_cast<rsc_bpsb_t *>(RDM_CREATE(rsc__sbs, k, rsc_dt_bpsb));
        std::memset(b, 0, sizeof *b);
        std::snprintf(reinterpret_cast<char *>(b->bpsb_cluid), sizeof b->bpsb_cluid, "%s", site);
        b->bpsb_ndbptr = n;
        b->bpsb_seq_nr = seq;
        b->bpsb_krid = 0x01000000u | seq;
        b->bpsb_pst = pst;
        b->bpsb_krbptr = k;
        return b;
    }
    // What the back end declares: its state and the recovery node it was
    // given (NULL: none).
    static void declare(rsc_bpsb_t *b, uint32_t pst, ncf_ndb_t *rvy)
    {
        b->bpsb_pst = pst;
        b->bpsb_rvy_be = rvy != nullptr ? *rvy->ndb_idp : knl_net_full_id_t{};
    }

    std::string name_of(const knl_net_full_id_t &id)
    {
        static const knl_net_full_id_t zero = {};
        if (std::memcmp(&id, &zero, sizeof id) == 0)
            return "0";
        for (const char *n : {"alpha", "beta", "gamma", "delta"}) {
            ncf_ndb_t *p = node(n);
            if (p != nullptr && std::memcmp(p->ndb_idp, &id, sizeof id) == 0)
                return n;
        }
        return "?";
    }
    // The DCLSTS messages sent since the last call.
    std::vector<sent_t> dclsts()
    {
        std::vector<sent_t> v;
        for (uint32_t i = 0; i < rsc_msg_test_sent_count(); i++) {
            uint32_t len = 0;
            ncf_ndb_t *to = nullptr;
            auto *m = static_cast<const rsc_qrmmsg_dclsts_t *>(rsc_msg_test_sent(i, &len, &to));
            if (len < sizeof *m || m->qrmmsg_header.type != QRMMSG_K_DCLSTS)
                continue;
            v.push_back({to->ndb_name, m->dclsts_pst, m->dclsts_status, name_of(m->dclsts_rvy_be)});
        }
        rsc_msg_test_sent_reset();
        return v;
    }
    // Runs the election and answers the one DCLSTS it sent to the node
    // (fails when it sent none or several to it).
    sent_t elect_one(rsc_krb_t *k, const char *to)
    {
        rsc_set_krb_from_bpsbs(k);
        std::vector<sent_t> v = dclsts();
        sent_t found{"", 99, 0, ""};
        int n = 0;
        for (const sent_t &s : v)
            if (s.to == to) {
                found = s;
                n++;
            }
        EXPECT_EQ(n, 1) << "DCLSTS to " << to;
        return found;
    }
    static std::string st(uint32_t pst)
    {
        return rsc_ps_to_str(pst);
    }
};

// ---- preference ----

TEST_F(ElcTest, PreferenceLowestSequenceThenLowerIdAndShadowLagAcrossSites)
{
    back_ends({"alpha", "beta"});
    struct row_t {
        const char *what;
        uint32_t flags;
        const char *n1;
        uint32_t seq1;
        const char *site1;
        uint32_t pst1;
        const char *n2;
        uint32_t seq2;
        const char *site2;
        uint32_t pst2;
        int want;
    };
    const row_t rows[] = {
        {"3 beats 5", 0, "beta", 3, "A", rsc_ps_wt_tr_ok, "alpha", 5, "A", rsc_ps_wt_tr_ok, 1},
        {"5 loses to 3", 0, "alpha", 5, "A", rsc_ps_wt_tr_ok, "beta", 3, "A", rsc_ps_wt_tr_ok, 0},
        {"tie: lower id wins", 0, "alpha", 4, "A", rsc_ps_wt_tr_ok, "beta", 4, "A", rsc_ps_wt_tr_ok, 1},
        {"tie: higher id loses", 0, "beta", 4, "A", rsc_ps_wt_tr_ok, "alpha", 4, "A", rsc_ps_wt_tr_ok, 0},
        {"shadow, other site: REMEMBER beats early", RSC_OPE_SHADOW, "beta", 9, "B", rsc_ps_remember, "alpha", 1,
         "A", rsc_ps_lcl_rec, 1},
        {"shadow, other site: early loses to REMEMBER", RSC_OPE_SHADOW, "alpha", 1, "A", rsc_ps_shd_rec_fail,
         "beta", 9, "B", rsc_ps_remember, 0},
        {"shadow, same site: no lag test", RSC_OPE_SHADOW, "beta", 9, "A", rsc_ps_remember, "alpha", 1, "A",
         rsc_ps_lcl_rec, 0},
        {"shadow + NO_STANDBY, same site: lag test", RSC_OPE_SHADOW | RSC_OPE_NO_STANDBY, "beta", 9, "A",
         rsc_ps_remember, "alpha", 1, "A", rsc_ps_lcl_rec, 1},
        {"no shadow: no lag test", 0, "beta", 9, "B", rsc_ps_remember, "alpha", 1, "A", rsc_ps_lcl_rec, 0},
        {"shadow, other site, settled: sequence decides", RSC_OPE_SHADOW, "beta", 9, "B", rsc_ps_remember, "alpha",
         1, "A", rsc_ps_standby, 0},
    };
    for (const row_t &r : rows) {
        rsc_krb_t *k = make_krb(r.flags);
        rsc_bpsb_t *b1 = add_bpsb(k, node(r.n1), r.seq1, r.site1, r.pst1);
        rsc_bpsb_t *b2 = add_bpsb(k, node(r.n2), r.seq2, r.site2, r.pst2);
        EXPECT_EQ(bpsb1_later_than_bpsb2(b1, b2), r.want) << r.what;
        rsc_delete_krb(k);
    }
}

// ---- the election: primary, standby, routing state ----

TEST_F(ElcTest, LowerSequenceIsPrimaryOthersGoToStandbyOnce)
{
    back_ends({"alpha", "beta", "gamma"});
    rsc_krb_t *k = make_krb();
    rsc_bpsb_t *a = add_bpsb(k, alpha, 5, "A", rsc_ps_wt_tr_ok);
    rsc_bpsb_t *b = add_bpsb(k, beta, 3, "A", rsc_ps_wt_tr_ok);
    rsc_bpsb_t *g = add_bpsb(k, gamma, 7, "B", rsc_ps_lcl_rec);
    g->bpsb_rvy_be = *alpha->ndb_idp;

    rsc_set_krb_from_bpsbs(k);
    EXPECT_EQ(k->krb_pri_act_bpsbptr, b);
    EXPECT_EQ(k->krb_sec_act_bpsbptr, nullptr);
    std::vector<sent_t> v = dclsts();
    ASSERT_EQ(v.size(), 3u);
    // Standby first, with the standby status and no recovery node.
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(v[i].to == "alpha" || v[i].to == "gamma") << v[i].to;
        EXPECT_EQ(v[i].pst, (uint32_t)rsc_ps_standby);
        EXPECT_EQ(v[i].status, (uint32_t)ZEB_STS_SRVDCLSBY);
        EXPECT_EQ(v[i].rvy, "0");
    }
    EXPECT_EQ(v[2].to, "beta");
    EXPECT_EQ(st(v[2].pst), "LCL_REC");
    EXPECT_EQ(v[2].status, (uint32_t)ZEB_STS_OK);
    EXPECT_EQ(v[2].rvy, "alpha"); // first back end by network id
    EXPECT_EQ(a->bpsb_pst, (uint32_t)rsc_ps_standby);
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_blocked);
    EXPECT_EQ(rsc_test_elc_keyinf(nullptr), 0u);
    EXPECT_EQ(api_test_brm_count(102), 0u);

    // Again with nothing changed: the standby back ends hear nothing more,
    // the primary's state is only recorded as no action.
    rsc_set_krb_from_bpsbs(k);
    EXPECT_TRUE(dclsts().empty());
}

TEST_F(ElcTest, RecoveryWalkWithoutPreviousNodeTakesEachBackEndInIdOrderThenActive)
{
    back_ends({"gamma", "alpha", "beta"}); // configured out of id order
    rsc_krb_t *k = make_krb();
    rsc_bpsb_t *b = add_bpsb(k, beta, 1, "A", rsc_ps_wt_tr_ok);

    sent_t s = elect_one(k, "beta");
    EXPECT_EQ(st(s.pst), "LCL_REC");
    EXPECT_EQ(s.rvy, "alpha");
    const char *order[] = {"beta", "gamma"};
    for (const char *next : order) {
        declare(b, rsc_ps_lcl_rec_icpl, node(s.rvy.c_str()));
        s = elect_one(k, "beta");
        EXPECT_EQ(st(s.pst), "LCL_REC");
        EXPECT_EQ(s.rvy, next);
        EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_blocked);
    }
    // The last source done: local recovery complete, and without shadowing
    // the range is active at once.
    declare(b, rsc_ps_lcl_rec_icpl, gamma);
    s = elect_one(k, "beta");
    EXPECT_EQ(st(s.pst), "ACTIVE");
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_active);
    EXPECT_EQ(k->krb_prv_pri_ndbptr, beta);
    // Settled: the primary is inaugurated.
    EXPECT_EQ(k->krb_prv_inaug_pri_ndbptr, beta);
    EXPECT_STREQ(reinterpret_cast<const char *>(k->krb_cur_inaug_pri_cluid), "A");
}

TEST_F(ElcTest, RecoveryWithPreviousNodeTriesOnlyThatNode)
{
    back_ends({"alpha", "beta", "gamma"});
    rsc_krb_t *k = make_krb();
    k->krb_prv_pri_ndbptr = gamma;
    rsc_bpsb_t *b = add_bpsb(k, beta, 1, "A", rsc_ps_standby);

    sent_t s = elect_one(k, "beta");
    EXPECT_EQ(st(s.pst), "LCL_REC");
    EXPECT_EQ(s.rvy, "gamma");
    declare(b, rsc_ps_lcl_rec_icpl, gamma);
    s = elect_one(k, "beta");
    EXPECT_EQ(st(s.pst), "ACTIVE");
    EXPECT_EQ(k->krb_prv_pri_ndbptr, beta);
}

TEST_F(ElcTest, FailedRecoveryMovesOnRetriesOrWaits)
{
    back_ends({"alpha", "gamma"});
    rsc_krb_t *k = make_krb();
    rsc_bpsb_t *b = add_bpsb(k, alpha, 1, "A", rsc_ps_lcl_rec_fail);

    // A source that is no back end of the facility any more (beta): the
    // walk goes on with the back end ordered after it.
    b->bpsb_rvy_be = id_of("beta");
    sent_t s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "LCL_REC");
    EXPECT_EQ(s.rvy, "gamma");

    // A back end whose journal another node serves: tried again from it.
    declare(b, rsc_ps_lcl_rec_fail, gamma);
    rsc_test_set_jnl_server(1, alpha);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "LCL_REC");
    EXPECT_EQ(s.rvy, "gamma");

    // Nobody serves it: the back end stays failed, and is not told again.
    declare(b, rsc_ps_lcl_rec_fail, gamma);
    rsc_test_set_jnl_server(1, nullptr);
    rsc_set_krb_from_bpsbs(k);
    EXPECT_TRUE(dclsts().empty());
    EXPECT_EQ(b->bpsb_pst, (uint32_t)rsc_ps_lcl_rec_fail);
}

TEST_F(ElcTest, WalkGoesOnAfterASourceThatLeftTheFacility)
{
    // beta was tried last and is no back end any more: gamma, which orders
    // after it, is still recovered instead of ending the walk.
    back_ends({"alpha", "gamma"});
    rsc_krb_t *k = make_krb();
    rsc_bpsb_t *a = add_bpsb(k, alpha, 1, "A", rsc_ps_lcl_rec_icpl);
    ncf_adr_t beta_id = id_of("beta");
    a->bpsb_rvy_be = beta_id;
    sent_t s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "LCL_REC");
    EXPECT_EQ(s.rvy, "gamma");

    // Past the last one: done.
    declare(a, rsc_ps_lcl_rec_icpl, gamma);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "ACTIVE");
}

TEST_F(ElcTest, QuorumDecidesWhatAWaitingPrimaryIsProposed)
{
    back_ends({"alpha"});
    struct row_t {
        uint32_t q;
        uint32_t declared;
        const char *want; // nullptr: nothing sent
    };
    const row_t rows[] = {
        {quo_rqs_quorate, rsc_ps_wt_tr_ok, "LCL_REC"},  {quo_rqs_quorate, rsc_ps_standby, "LCL_REC"},
        {quo_rqs_bad_view, rsc_ps_wt_tr_ok, "STANDBY"}, {quo_rqs_bad_view, rsc_ps_standby, nullptr},
        {quo_rqs_minority, rsc_ps_wt_tr_ok, nullptr},   {quo_rqs_bad_config, rsc_ps_standby, nullptr},
    };
    for (const row_t &r : rows) {
        rsc_test_set_tr_quorum((int)r.q);
        rsc_krb_t *k = make_krb();
        add_bpsb(k, alpha, 1, "A", r.declared);
        rsc_set_krb_from_bpsbs(k);
        std::vector<sent_t> v = dclsts();
        if (r.want == nullptr) {
            EXPECT_TRUE(v.empty()) << quo_rqs_name(r.q) << " " << st(r.declared);
        } else {
            ASSERT_EQ(v.size(), 1u) << quo_rqs_name(r.q) << " " << st(r.declared);
            EXPECT_EQ(st(v[0].pst), r.want) << quo_rqs_name(r.q);
        }
        EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_blocked);
        rsc_delete_krb(k);
    }
}

// ---- candidates and the secondary ----

TEST_F(ElcTest, CandidatesFollowThePolicyAfterThePrimaryIsLost)
{
    back_ends({"alpha", "beta", "gamma"});
    struct row_t {
        const char *what;
        uint32_t policy;
        bool inaugurated;
        bool general;
        bool keep_primary;   // the inaugurated primary is still elected
        bool beta_present;   // the other back end of the primary's site
        const char *want;
    };
    const row_t rows[] = {
        {"standby: same site", rsc_prt_fail_to_standby, true, false, false, true, "beta"},
        {"shadow: other site", rsc_prt_fail_to_shadow, true, false, false, true, "gamma"},
        {"pre-V3.2: all", rsc_prt_pre_v32_compatibilty, true, false, false, true, "gamma"},
        {"general election: all", rsc_prt_fail_to_standby, true, true, false, true, "gamma"},
        {"never inaugurated: all", rsc_prt_fail_to_standby, false, false, false, true, "gamma"},
        {"standby, site empty: all", rsc_prt_fail_to_standby, true, false, false, false, "gamma"},
        {"no failover: the inaugurated site", rsc_prt_fail_to_shadow, true, false, true, true, "alpha"},
    };
    for (const row_t &r : rows) {
        rsc_krb_t *k = make_krb(0, r.policy);
        // alpha (site A) was the inaugurated primary; gamma (site B) has
        // the best priority of all, beta (site A) the best of its site.
        rsc_bpsb_t *a = r.keep_primary ? add_bpsb(k, alpha, 4, "A", rsc_ps_active) : nullptr;
        if (r.beta_present)
            add_bpsb(k, beta, 5, "A", rsc_ps_standby);
        add_bpsb(k, gamma, 2, "B", rsc_ps_standby);
        k->krb_pri_act_bpsbptr = a;
        k->krb_prv_pri_ndbptr = alpha;
        if (r.inaugurated) {
            k->krb_prv_inaug_pri_ndbptr = alpha;
            std::memcpy(k->krb_cur_inaug_pri_cluid, "A", 2);
        }
        if (r.general)
            k->krb_flags |= RSC_KRB_GENERAL_ELECTION;
        rsc_set_krb_from_bpsbs(k);
        ASSERT_NE(k->krb_pri_act_bpsbptr, nullptr) << r.what;
        EXPECT_STREQ(k->krb_pri_act_bpsbptr->bpsb_ndbptr->ndb_name, r.want) << r.what;
        dclsts();
        rsc_delete_krb(k);
    }
}

TEST_F(ElcTest, SecondaryNeverFromThePrimarysSiteUnlessNoStandby)
{
    back_ends({"alpha", "beta", "gamma"});
    struct row_t {
        uint32_t flags;
        bool with_gamma;
        const char *want; // nullptr: no secondary
    };
    const row_t rows[] = {
        {RSC_OPE_SHADOW, true, "gamma"},
        {RSC_OPE_SHADOW, false, nullptr},
        {RSC_OPE_SHADOW | RSC_OPE_NO_STANDBY, true, "beta"},
        {0, true, nullptr},
    };
    for (const row_t &r : rows) {
        rsc_test_set_tr_quorum(quo_rqs_minority); // keep the states still
        rsc_krb_t *k = make_krb(r.flags);
        add_bpsb(k, alpha, 1, "A", rsc_ps_standby);
        add_bpsb(k, beta, 2, "A", rsc_ps_standby);
        if (r.with_gamma)
            add_bpsb(k, gamma, 3, "B", rsc_ps_standby);
        rsc_set_krb_from_bpsbs(k);
        ASSERT_NE(k->krb_pri_act_bpsbptr, nullptr);
        EXPECT_EQ(k->krb_pri_act_bpsbptr->bpsb_ndbptr, alpha);
        const rsc_bpsb_t *sec = k->krb_sec_act_bpsbptr;
        EXPECT_STREQ(sec != nullptr ? sec->bpsb_ndbptr->ndb_name : "<none>", r.want != nullptr ? r.want : "<none>");
        dclsts();
        rsc_delete_krb(k);
    }
}

// ---- shadow pairs ----

TEST_F(ElcTest, ShadowPairRecoversThenPrimaryCatchesUpAndSecondaryIsActive)
{
    back_ends({"alpha", "gamma"});
    rsc_krb_t *k = make_krb(RSC_OPE_SHADOW);
    rsc_bpsb_t *a = add_bpsb(k, alpha, 1, "A", rsc_ps_wt_tr_ok);
    rsc_bpsb_t *g = add_bpsb(k, gamma, 2, "B", rsc_ps_wt_tr_ok);

    rsc_set_krb_from_bpsbs(k);
    EXPECT_EQ(k->krb_pri_act_bpsbptr, a);
    EXPECT_EQ(k->krb_sec_act_bpsbptr, g);
    std::vector<sent_t> v = dclsts();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].to + " " + st(v[0].pst) + " " + v[0].rvy, "alpha LCL_REC alpha");
    EXPECT_EQ(v[1].to + " " + st(v[1].pst) + " " + v[1].rvy, "gamma LCL_REC alpha");

    // The primary's local recovery: alpha, gamma, done; in shadow mode it
    // then catches up from its secondary.
    declare(a, rsc_ps_lcl_rec_icpl, alpha);
    sent_t s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "LCL_REC gamma");
    declare(a, rsc_ps_lcl_rec_icpl, gamma);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "CATCHUP gamma");
    // Usable, but the secondary is still recovering.
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_catchup);

    // The secondary's local recovery, then shadow recovery from the
    // primary (SHD_REC_ICPL -> SHD_REC -> SHD_REC_CPL), then catch-up.
    declare(g, rsc_ps_lcl_rec_icpl, alpha);
    s = elect_one(k, "gamma");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "LCL_REC gamma");
    declare(g, rsc_ps_lcl_rec_icpl, gamma);
    s = elect_one(k, "gamma");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "SHD_REC alpha");
    declare(g, rsc_ps_shd_rec_icpl, alpha);
    s = elect_one(k, "gamma");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "CATCHUP alpha");
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_active);
    EXPECT_EQ(k->krb_prv_sec_ndbptr, gamma);

    // Both declare catch-up done (sent as SEC_ACT): the secondary stays,
    // the primary becomes PRI_ACT.
    declare(g, rsc_ps_sec_act, alpha);
    declare(a, rsc_ps_sec_act, gamma);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "PRI_ACT");
    EXPECT_EQ(g->bpsb_pst, (uint32_t)rsc_ps_sec_act);
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_active);
    EXPECT_EQ(k->krb_prv_inaug_pri_ndbptr, alpha);
}

TEST_F(ElcTest, LonePrimaryShadowRecoversFromEachBackEndThenRemembers)
{
    back_ends({"alpha", "beta"});
    rsc_krb_t *k = make_krb(RSC_OPE_SHADOW);
    k->krb_prv_pri_ndbptr = alpha; // local recovery from its own journal only
    rsc_bpsb_t *a = add_bpsb(k, alpha, 1, "A", rsc_ps_lcl_rec_icpl);
    a->bpsb_rvy_be = *alpha->ndb_idp;
    add_bpsb(k, beta, 2, "A", rsc_ps_standby); // same site: no secondary

    sent_t s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "SHD_REC alpha");
    declare(a, rsc_ps_shd_rec_icpl, alpha);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst) + " " + s.rvy, "SHD_REC beta");
    declare(a, rsc_ps_shd_rec_icpl, beta);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "REMEMBER");
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_active);

    // Without router quorum a completed shadow recovery goes to PRI_ACT,
    // and an existing REMEMBER stays.
    rsc_test_set_tr_quorum(quo_rqs_minority);
    declare(a, rsc_ps_shd_rec_cpl, beta);
    s = elect_one(k, "alpha");
    EXPECT_EQ(st(s.pst), "PRI_ACT");
    declare(a, rsc_ps_remember, nullptr);
    rsc_set_krb_from_bpsbs(k);
    EXPECT_TRUE(dclsts().empty());
    EXPECT_EQ(a->bpsb_pst, (uint32_t)rsc_ps_remember);
}

TEST_F(ElcTest, RememberingPrimaryStopsWhenItsSecondaryCatchesUp)
{
    back_ends({"alpha", "gamma"});
    rsc_krb_t *k = make_krb(RSC_OPE_SHADOW);
    rsc_bpsb_t *a = add_bpsb(k, alpha, 1, "A", rsc_ps_remember);
    rsc_bpsb_t *g = add_bpsb(k, gamma, 2, "B", rsc_ps_shd_rec_icpl);
    g->bpsb_rvy_be = *alpha->ndb_idp; // shadow recovery from the primary done

    // The primary keeps remembering while the secondary recovers; once the
    // secondary enters CATCHUP the primary is told PRI_ACT first.
    rsc_set_krb_from_bpsbs(k);
    std::vector<sent_t> v = dclsts();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].to + " " + st(v[0].pst), "alpha PRI_ACT");
    EXPECT_EQ(v[1].to + " " + st(v[1].pst) + " " + v[1].rvy, "gamma CATCHUP alpha");
    EXPECT_EQ(a->bpsb_pst, (uint32_t)rsc_ps_pri_act);
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_active);
}

TEST_F(ElcTest, BothInRememberPrimaryCatchesUpFromSecondary)
{
    back_ends({"alpha", "gamma"});
    rsc_krb_t *k = make_krb(RSC_OPE_SHADOW);
    add_bpsb(k, alpha, 1, "A", rsc_ps_remember);
    add_bpsb(k, gamma, 2, "B", rsc_ps_remember);
    rsc_set_krb_from_bpsbs(k);
    std::vector<sent_t> v = dclsts();
    ASSERT_EQ(v.size(), 2u);
    // The primary takes the secondary's transactions; the secondary is
    // taken through SHD_REC_CPL to catch up with the primary in turn.
    EXPECT_EQ(v[0].to + " " + st(v[0].pst) + " " + v[0].rvy, "alpha CATCHUP gamma");
    EXPECT_EQ(v[1].to + " " + st(v[1].pst) + " " + v[1].rvy, "gamma CATCHUP alpha");
    EXPECT_EQ(k->krb_sts, (uint32_t)rsc_kr_active);
}

// ---- routing state and announcements ----

TEST_F(ElcTest, RoutingStateFollowsThePair)
{
    back_ends({"alpha", "gamma"});
    struct row_t {
        uint32_t flags;
        uint32_t pri;
        int32_t sec; // -1: no secondary
        uint32_t want;
    };
    const row_t rows[] = {
        {0, rsc_ps_active, -1, rsc_kr_active},
        {0, rsc_ps_lcl_rec, -1, rsc_kr_blocked},
        {RSC_OPE_SHADOW, rsc_ps_pri_act, rsc_ps_sec_act, rsc_kr_active},
        {RSC_OPE_SHADOW, rsc_ps_pri_act, rsc_ps_lcl_rec, rsc_kr_catchup},
        {RSC_OPE_SHADOW, rsc_ps_remember, rsc_ps_shd_rec, rsc_kr_catchup},
        {RSC_OPE_SHADOW, rsc_ps_shd_rec, rsc_ps_lcl_rec, rsc_kr_blocked},
    };
    for (const row_t &r : rows) {
        rsc_krb_t *k = make_krb(r.flags);
        add_bpsb(k, alpha, 1, "A", r.pri);
        if (r.sec >= 0)
            add_bpsb(k, gamma, 2, "B", (uint32_t)r.sec);
        rsc_set_krb_from_bpsbs(k);
        EXPECT_EQ(k->krb_sts, r.want) << st(r.pri) << " / " << (r.sec >= 0 ? st((uint32_t)r.sec) : "-");
        // Nothing in these states moves.
        EXPECT_TRUE(dclsts().empty()) << st(r.pri);
        rsc_delete_krb(k);
    }
}

TEST_F(ElcTest, KeyinfOnEveryUsableElectionGainEventOnce)
{
    back_ends({"alpha"});
    rsc_krb_t *k = make_krb();
    rsc_bpsb_t *a = add_bpsb(k, alpha, 1, "A", rsc_ps_lcl_rec);
    rsc_set_krb_from_bpsbs(k);
    EXPECT_EQ(rsc_test_elc_keyinf(nullptr), 0u);
    EXPECT_EQ(api_test_brm_count(102), 0u);

    a->bpsb_pst = rsc_ps_active;
    for (int i = 0; i < 3; i++)
        rsc_set_krb_from_bpsbs(k);
    uint32_t nodes = 0;
    EXPECT_EQ(rsc_test_elc_keyinf(&nodes), 3u);
    EXPECT_EQ(nodes, 1u); // delta, the one connected front end
    EXPECT_EQ(api_test_brm_count(102), 1u);
    EXPECT_TRUE(k->krb_flags & RSC_KRB_KRGAIN_SENT);
    uint32_t len = 0;
    const void *data = api_test_brm_last(&len);
    std::vector<uint8_t> want(rsc_kr_event_data_size(1, ksd));
    uint32_t wlen = rsc_make_kr_event_data(want.data(), (uint32_t)want.size(), ksd, 1, low, high);
    ASSERT_EQ(len, wlen);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, want.data(), wlen), 0);

    // Blocked again and usable again: KEYINF again, still no second event.
    a->bpsb_pst = rsc_ps_lcl_rec;
    rsc_set_krb_from_bpsbs(k);
    a->bpsb_pst = rsc_ps_active;
    rsc_set_krb_from_bpsbs(k);
    EXPECT_EQ(rsc_test_elc_keyinf(nullptr), 4u);
    EXPECT_EQ(api_test_brm_count(102), 1u);
}

TEST_F(ElcTest, InaugurationWaitsUntilEveryBackEndHasSettled)
{
    back_ends({"alpha", "beta", "gamma"});
    rsc_krb_t *k = make_krb(RSC_OPE_SHADOW);
    k->krb_flags |= RSC_KRB_GENERAL_ELECTION;
    add_bpsb(k, alpha, 1, "A", rsc_ps_pri_act);
    rsc_bpsb_t *g = add_bpsb(k, gamma, 2, "B", rsc_ps_lcl_rec);
    add_bpsb(k, beta, 3, "A", rsc_ps_standby);
    rsc_test_set_tr_quorum(quo_rqs_minority);
    rsc_set_krb_from_bpsbs(k);
    EXPECT_EQ(k->krb_prv_inaug_pri_ndbptr, nullptr);
    EXPECT_TRUE(k->krb_flags & RSC_KRB_GENERAL_ELECTION);

    g->bpsb_pst = rsc_ps_sec_act;
    rsc_set_krb_from_bpsbs(k);
    EXPECT_EQ(k->krb_prv_inaug_pri_ndbptr, alpha);
    EXPECT_STREQ(reinterpret_cast<const char *>(k->krb_cur_inaug_pri_cluid), "A");
    EXPECT_FALSE(k->krb_flags & RSC_KRB_GENERAL_ELECTION);
}

// ---- router quorum listener ----

TEST_F(ElcTest, QuorumListenerRunsEveryElectionUnlessUncertain)
{
    back_ends({"alpha", "beta"});
    rsc_krb_t *k1 = make_krb();
    add_bpsb(k1, alpha, 1, "A", rsc_ps_wt_tr_ok);
    rsc_krb_t *k2 = make_krb();
    add_bpsb(k2, beta, 1, "A", rsc_ps_wt_tr_ok);

    ncf_fdb_t *data = fdb;
    rsc_test_set_tr_quorum(quo_rqs_uncertain);
    rsc_krb_quo_check(env_sbs_quo, QUO_EVT_NEW_ROUTER_QUORUM, &data, sizeof data);
    EXPECT_TRUE(dclsts().empty());
    EXPECT_EQ(count_children(k1, rsc_dt_krb_his), 0);

    // Short data and a facility without a partition block: nothing.
    rsc_test_set_tr_quorum(quo_rqs_quorate);
    rsc_krb_quo_check(env_sbs_quo, QUO_EVT_NEW_ROUTER_QUORUM, &data, 4);
    ncf_fdb_t *other = reinterpret_cast<ncf_fdb_t *>(&data);
    rsc_krb_quo_check(env_sbs_quo, QUO_EVT_NEW_ROUTER_QUORUM, &other, sizeof other);
    EXPECT_TRUE(dclsts().empty());

    rsc_krb_quo_check(env_sbs_quo, QUO_EVT_NEW_ROUTER_QUORUM, &data, sizeof data);
    std::vector<sent_t> v = dclsts();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].to + " " + st(v[0].pst), "alpha LCL_REC");
    EXPECT_EQ(v[1].to + " " + st(v[1].pst), "beta LCL_REC");
    // Each range has the quorum event in its history.
    bool seen = false;
    uint32_t ctx = 0;
    while (auto *h = static_cast<rsc_krb_his_t *>(rdm_find(k1, rsc_dt_krb_his, &ctx)))
        seen = seen || h->kh_aatype == rsc_krb_quorum_event;
    EXPECT_TRUE(seen);
}

} // namespace
