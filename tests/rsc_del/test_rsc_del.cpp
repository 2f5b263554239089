// Role and facility deletion in a process acting as the ACP: channels
// declared through the real open handlers are closed with a closed message
// each, partitions made by servers run down and withdraw their server class
// from every router (DELSCL), created partitions stay without servers, the
// router's key definition and event masks go, and a facility that goes down
// answers its parked opens and leaves no memory of subsystem rsc behind.
#include "../rsc_dcl/dcl_fixture.h"

#include "rsc/rsc_msg.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

using namespace rsc_dcl_test;

namespace {

class RscDelTest : public RscDclTest {
protected:
    ncf_ndb_t *alpha = nullptr, *beta = nullptr;

    static void SetUpTestSuite()
    {
        RscDclTest::SetUpTestSuite();
        // The pending command's layout comes with the partition commands'
        // module; a plain record of its size serves until then.
        if (ddc_find_dtype_name(rsc_dt_ppb_pend) == nullptr) {
            static const std::string piece = "%" + std::to_string(sizeof(rsc_ppb_pend_t)) + "UBpnd_raw";
            static const char *const raw[] = {piece.c_str(), ""};
            ddc_define_ds("rsc_ppb_pend_t", rsc_dt_ppb_pend, sizeof(rsc_ppb_pend_t), alignof(rsc_ppb_pend_t), 0,
                          nullptr, "", raw);
        }
    }

    void SetUp() override
    {
        RscDclTest::SetUp();
        // Two routers whose links to this back end are up: DELSCL goes to both.
        alpha = add_router(fac, "alpha");
        beta = add_router(fac, "beta");
        rsc_msg_test_sent_reset();
    }

    static ncf_ndb_t *add_router(ncf_fdb_t *f, const char *name)
    {
        ncf_adr_t id = id_of(name);
        ncf_ndb_t *n = ncf_add_node_to_facility(f, name, &id, NCF_ROLE_TR);
        EXPECT_NE(n, nullptr);
        if (n != nullptr)
            ncf_get_fac(n, f)->fac_event_bits |= ncf_fev_be_zeb_gain;
        return n;
    }

    // The DELSCLs sent since the last reset: {krid, router}.
    static std::multiset<std::pair<uint32_t, ncf_ndb_t *>> delscls()
    {
        std::multiset<std::pair<uint32_t, ncf_ndb_t *>> out;
        for (uint32_t i = 0; i < rsc_msg_test_sent_count(); i++) {
            uint32_t len = 0;
            ncf_ndb_t *to = nullptr;
            const auto *m = static_cast<const uint8_t *>(rsc_msg_test_sent(i, &len, &to));
            rsc_qrmmsg_delscl_t d{};
            if (m == nullptr || len != sizeof d)
                continue;
            std::memcpy(&d, m, sizeof d);
            if (d.qrmmsg_header.type == QRMMSG_K_DELSCL)
                out.insert({d.krid, to});
        }
        return out;
    }

    static rsc_ksd_t *ksd_array(uint32_t n)
    {
        auto *a = static_cast<rsc_ksd_t *>(RDM_CALLOC(rsc__sbs, sizeof(rsc_ksd_t) * n));
        for (uint32_t i = 0; i < n; i++) {
            std::memcpy(a[i].ksd_blid, "ksd", 4);
            a[i].ksd_dtyp = 0;
            a[i].ksd_length = 4;
            a[i].ksd_offset = 4 * i;
        }
        return a;
    }

    // An event-mask block of a node under the facility's front-end (fe) or
    // back-end header, with a name table of its own.
    static rsc_ems_t *ems_of(rsc_fad_t *f, ncf_ndb_t *node, bool fe)
    {
        rsc_ems_t *ems = rsc_create_ems_block(f);
        rdm_link(rdm_first(f, fe ? rsc_dt_fe_ems_hdr : rsc_dt_be_ems_hdr), ems);
        ems->ems_ndbe = node;
        ems->ems_evtnamtab = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, 4));
        std::memcpy(ems->ems_evtnamtab, "\x03" "abc", 4);
        ems->ems_evtnamtablen = 4;
        ems->ems_nr_evtnams = 1;
        uint32_t &cnt = fe ? f->fad_facid->fdb_cn_rsc_fe_nodes : f->fad_facid->fdb_cn_rsc_be_nodes;
        cnt++;
        return ems;
    }

    static void key_info(rsc_fad_t *f)
    {
        f->fad_fe_nr_keysegs = 1;
        f->fad_fe_ksdarradr = ksd_array(1);
        f->fad_fe_access = rsc_access_hash("acc", 3);
    }

    static open_req_t chan_of(open_req_t o, uint32_t chan)
    {
        o.chan = chan;
        return o;
    }

    static int64_t rsc_bytes()
    {
        return (int64_t)rdm_g_counters->rdm_malloc_rsc_bytes - (int64_t)rdm_g_counters->rdm_free_rsc_bytes;
    }

    // The closed messages since the last clear, by {ipchdl, channel}.
    static std::map<std::pair<uint32_t, uint32_t>, zeb_status_t> closed()
    {
        std::map<std::pair<uint32_t, uint32_t>, zeb_status_t> m;
        for (const answer_t &a : answers()) {
            EXPECT_EQ(a.msgtype, (uint32_t)API_MT_CLOSED) << "ipc " << a.ipchdl << " chan " << a.chan;
            m[{a.ipchdl, a.chan}] = a.sts;
        }
        return m;
    }
};

/* ---- roles ---- */

TEST_F(RscDelTest, FrontEndRoleDeletionClosesEveryRequesterAndForgetsTheKey)
{
    NEEDS_PARTITION_MODULES();
    key_info(fad);
    open(chan_of(requester(), 1));
    open(chan_of(requester(), 2));
    open(second_proc(chan_of(requester(), 1)));
    // One still waits for key information of its own access.
    open_req_t waiting = chan_of(requester(), 3);
    waiting.flags |= RSC_OPE_FOREIGN_TM;
    open(waiting);
    open(chan_of(server(1, 9, "P1"), 5));
    ASSERT_EQ(dpbs(false), 4);
    ASSERT_EQ(fac->fdb_cn_rsc_requester_chans, 3u);
    answers().clear();

    event(ncf_ev_mod_del_fe, ncf_get_own_ndb(), fac);

    const std::map<std::pair<uint32_t, uint32_t>, zeb_status_t> want = {
        {{4242, 1}, ZEB_STS_UNKNOFAC},
        {{4242, 2}, ZEB_STS_UNKNOFAC},
        {{4243, 1}, ZEB_STS_UNKNOFAC},
        {{4242, 3}, ZEB_STS_UNKNOFAC},
    };
    EXPECT_EQ(closed(), want);
    EXPECT_EQ(answers().size(), 4u) << "one closed message per channel";
    EXPECT_EQ(dpbs(false), 0);
    EXPECT_EQ(fac->fdb_cn_rsc_requester_chans, 0u);
    EXPECT_EQ(fad->fad_fe_ftm_channels, 0u);
    EXPECT_EQ(fad->fad_fe_ksdarradr, nullptr);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);
    EXPECT_FALSE(fad->fad_flags & rsc_fad_fe);
    // The other roles keep what they hold.
    EXPECT_EQ(dpbs(true), 1);
    EXPECT_TRUE(fad->fad_flags & rsc_fad_be);
    EXPECT_TRUE(fad->fad_flags & rsc_fad_tr);
    EXPECT_TRUE(delscls().empty());

    // Another node's front-end role is not ours: nothing of ours goes.
    key_info(fad);
    fad->fad_flags |= rsc_fad_fe;
    event(ncf_ev_mod_del_fe, alpha, fac);
    EXPECT_NE(fad->fad_fe_ksdarradr, nullptr);
    EXPECT_TRUE(fad->fad_flags & rsc_fad_fe);
}

TEST_F(RscDelTest, BackEndRoleDeletionClosesServersOfEveryPartition)
{
    NEEDS_PARTITION_MODULES();
    open(chan_of(server(1, 9, "P1"), 1));
    open(second_proc(chan_of(server(1, 9, "P1"), 1)));
    open(chan_of(server(10, 19, "P2"), 2));
    open(chan_of(with(server(20, 29, "P3"), RSC_OPE_CREATE_PARTITION), 3));
    open(chan_of(server(20, 29, "P3"), 4));
    open(chan_of(requester(), 1));
    ASSERT_EQ(partitions().size(), 3u);
    rsc_ppb_t *p1 = rsc__FindPpbByName(fad, "P1");
    rsc_ppb_t *p2 = rsc__FindPpbByName(fad, "P2");
    rsc_ppb_t *p3 = rsc__FindPpbByName(fad, "P3");
    ASSERT_TRUE(p1 && p2 && p3);
    const uint32_t k1 = p1->ppb_krid, k2 = p2->ppb_krid, k3 = p3->ppb_krid;
    ASSERT_EQ(dpbs(true), 4);
    answers().clear();
    rsc_msg_test_sent_reset();

    event(ncf_ev_mod_del_be, ncf_get_own_ndb(), fac);
    dispatch();

    const std::map<std::pair<uint32_t, uint32_t>, zeb_status_t> want = {
        {{4242, 1}, ZEB_STS_UNKNOFAC},
        {{4243, 1}, ZEB_STS_UNKNOFAC},
        {{4242, 2}, ZEB_STS_UNKNOFAC},
        {{4242, 4}, ZEB_STS_UNKNOFAC},
    };
    EXPECT_EQ(closed(), want);
    EXPECT_EQ(answers().size(), 4u);
    EXPECT_EQ(dpbs(true), 0);
    EXPECT_EQ(dpbs(false), 1) << "requesters belong to the front end";
    EXPECT_FALSE(fad->fad_flags & rsc_fad_be);

    // Partitions made by servers ran down; the created one stays, empty.
    std::vector<rsc_ppb_t *> left = partitions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], p3);
    EXPECT_EQ(p3->ppb_pst, (uint32_t)rsc_ps_no_servers);
    EXPECT_EQ(count_children(p3, rsc_dt_dpb), 0);

    // Each server class went from both routers, once.
    const std::multiset<std::pair<uint32_t, ncf_ndb_t *>> sent = {
        {k1, alpha}, {k1, beta}, {k2, alpha}, {k2, beta}, {k3, alpha}, {k3, beta},
    };
    EXPECT_EQ(delscls(), sent);
}

TEST_F(RscDelTest, RouterRoleDeletionClearsKeyDefinitionAndEventMasks)
{
    fad->fad_tr_nr_keysegs = 2;
    fad->fad_tr_ksdarradr = ksd_array(2);
    fad->fad_tr_access = 0x1234;
    fad->fad_minmsglen = 8;
    (void)ems_of(fad, alpha, true);
    (void)ems_of(fad, beta, true);
    (void)ems_of(fad, alpha, false);
    key_info(fad);

    event(ncf_ev_mod_del_tr, ncf_get_own_ndb(), fac);

    EXPECT_EQ(fad->fad_tr_ksdarradr, nullptr);
    EXPECT_EQ(fad->fad_tr_nr_keysegs, 0u);
    EXPECT_EQ(fad->fad_tr_access, 0u);
    EXPECT_EQ(fad->fad_minmsglen, 0u);
    EXPECT_EQ(count_children(fad, rsc_dt_ems), 0);
    EXPECT_EQ(count_children(rsc_g_roots.ems_hdr, rsc_dt_ems), 0);
    EXPECT_EQ(fac->fdb_cn_rsc_fe_nodes, 0u);
    EXPECT_EQ(fac->fdb_cn_rsc_be_nodes, 0u);
    EXPECT_FALSE(fad->fad_flags & rsc_fad_tr);
    // The front end's key information is the front end's.
    EXPECT_NE(fad->fad_fe_ksdarradr, nullptr);
    EXPECT_TRUE(fad->fad_flags & rsc_fad_fe);
    EXPECT_EQ(rsc_find_fad(fac), fad);
}

/* ---- the facility ---- */

// Everything the facility held goes, and the memory of subsystem rsc is
// back where it was: the plain blocks under records (key ranges, names,
// name tables, key arrays, an operator's name) included.
TEST_F(RscDelTest, FacilityDownAnswersWhatWaitsAndFreesEverything)
{
    NEEDS_PARTITION_MODULES();
    // A process of its own holds the counter page before the count starts.
    open(on_fac(chan_of(requester(), 9), "DCLFAC"));
    // The copy of the last UPDMSK that test builds keep is not the facility's.
    rsc_ems_test_reset();
    const int64_t before = rsc_bytes();

    ncf_fdb_t *go = make_fac("GOFAC", NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE);
    rsc_fad_t *gfad = rsc_find_fad(go);
    ASSERT_NE(gfad, nullptr);
    (void)add_router(go, "gamma");
    key_info(gfad);
    gfad->fad_tr_nr_keysegs = 1;
    gfad->fad_tr_ksdarradr = ksd_array(1);
    (void)ems_of(gfad, alpha, true);
    (void)ems_of(gfad, alpha, false);
    open(on_fac(chan_of(requester(), 1), "GOFAC"));
    open(on_fac(chan_of(server(1, 9, "P1"), 2), "GOFAC"));
    open(on_fac(chan_of(with(server(20, 29, "P3"), RSC_OPE_CREATE_PARTITION), 3), "GOFAC"));
    rsc_ppb_t *p3 = rsc__FindPpbByName(gfad, "P3");
    ASSERT_NE(p3, nullptr);
    // A partition command waits on the created partition.
    auto *pnd = static_cast<rsc_ppb_pend_t *>(RDM_CREATE(rsc__sbs, p3, rsc_dt_ppb_pend));
    std::memset(pnd, 0, sizeof *pnd);
    pnd->pnd_channel = 7;
    pnd->pnd_ipchdl = 4244;
    pnd->pnd_krid = p3->ppb_krid;
    pnd->pnd_operation = rsc_prt_suspend;
    pnd->pnd_loginname = static_cast<char *>(RDM_MALLOC(rsc__sbs, 6));
    std::memcpy(pnd->pnd_loginname, "oper1", 6);
    // The history has not been read yet: a new server's open waits.
    gfad->fad_flags &= ~(uint32_t)rsc_fad_jnl_up;
    open(second_proc(on_fac(chan_of(server(40, 49, "P4"), 5), "GOFAC")));
    ASSERT_EQ(parked(gfad), 1);
    answers().clear();
    rsc_msg_test_sent_reset();

    event(ncf_ev_facility_down, ncf_get_own_ndb(), go);
    dispatch();

    EXPECT_EQ(rsc_find_fad(go), nullptr);
    const std::map<std::pair<uint32_t, uint32_t>, zeb_status_t> want = {
        {{4242, 1}, ZEB_STS_UNKNOFAC},   // the requester
        {{4242, 2}, ZEB_STS_UNKNOFAC},   // the server
        {{4243, 5}, ZEB_STS_NOSUCHFAC},  // the parked open
        {{4244, 7}, ZEB_STS_PRTDELCAN},  // the partition command
    };
    EXPECT_EQ(closed(), want);
    EXPECT_EQ(answers().size(), 4u);
    // P1 ran down and was withdrawn from the router; P3 never had a server.
    EXPECT_EQ(delscls().size(), 1u);
    uint32_t ctx = 0;
    while (auto *p = static_cast<rsc_ppb_t *>(rdm_find(rsc_g_roots.ppb_hdr, rsc_dt_ppb, &ctx)))
        EXPECT_NE(p->ppb_fdbptr, go) << "a partition of the facility outlived it";

    // The processes go (their counter blocks with them), as in teardown.
    for (uint32_t h : {4243u, 4244u}) {
        int32_t id = (int32_t)h;
        rsc_hdl_ipc_lost(env_sbs_ipc, IPC_K_LOST, &id, sizeof id);
    }
    dispatch();
    rsc_ems_test_reset();
    EXPECT_EQ(rsc_bytes(), before);
}

// A partition's timers and rundown steps carry its facility's id and krid;
// once the facility has gone (and come back with a new partition), a step
// that was on its way finds nothing it may act on.
TEST_F(RscDelTest, RundownStepAfterTheFacilityWentDoesNothing)
{
    NEEDS_PARTITION_MODULES();
    open(chan_of(with(server(20, 29, "P3"), RSC_OPE_CREATE_PARTITION), 3));
    rsc_ppb_t *p3 = rsc__FindPpbByName(fad, "P3");
    ASSERT_NE(p3, nullptr);
    rsc_prt_timer_data_t step{fac->fdb_id, p3->ppb_krid};
    event(ncf_ev_facility_down, ncf_get_own_ndb(), fac);
    ASSERT_EQ(rsc_find_fad(fac), nullptr);
    rsc_PpbTxScanNext(env_sbs_rsc, rsc_evt_ppb_rundown_next, &step, sizeof step);
    // Too short to name a partition.
    rsc_PpbTxScanNext(env_sbs_rsc, rsc_evt_ppb_rundown_next, &step, 4);

    // Up again, with a partition that is not running down under that krid.
    event(ncf_ev_facility_up, ncf_get_own_ndb(), fac);
    fad = rsc_find_fad(fac);
    ASSERT_NE(fad, nullptr);
    fad->fad_flags |= rsc_fad_jnl_up;
    answers().clear();
    open(chan_of(with(server(20, 29, "P3"), RSC_OPE_CREATE_PARTITION), 3));
    ASSERT_EQ(partitions().size(), 1u);
    rsc_ppb_t *again = partitions()[0];
    step.krid = again->ppb_krid;
    rsc_PpbTxScanNext(env_sbs_rsc, rsc_evt_ppb_rundown_next, &step, sizeof step);
    dispatch();
    ASSERT_EQ(partitions().size(), 1u);
    EXPECT_EQ(partitions()[0]->ppb_pst, (uint32_t)rsc_ps_no_servers);
}

// The general closing walk: under a header every channel is answered with
// the kind its open flags give; under a partition it ends with the
// partition.
TEST_F(RscDelTest, AbortDeclaresUnderAHeaderOrAPartition)
{
    NEEDS_PARTITION_MODULES();
    open(chan_of(server(1, 9, "P1"), 1));
    open(second_proc(chan_of(server(1, 9, "P1"), 1)));
    rsc_ppb_t *p1 = rsc__FindPpbByName(fad, "P1");
    ASSERT_NE(p1, nullptr);
    answers().clear();
    rscdelfc_abort_declares_hdr(fad, p1, ZEB_STS_WTTROKERR);
    dispatch();
    EXPECT_EQ(answers().size(), 2u);
    EXPECT_TRUE(partitions().empty());

    // Nothing under the header, or no header: nothing happens.
    answers().clear();
    rscdelfc_abort_declares_hdr(fad, rdm_first(fad, rsc_dt_srv_dpb_hdr), ZEB_STS_UNKNOFAC);
    rscdelfc_abort_declares_hdr(fad, nullptr, ZEB_STS_UNKNOFAC);
    EXPECT_TRUE(answers().empty());
}

} // namespace
