// What the partition subsystem does when a journal comes up (the foreign-TM
// requesters that wait for it), and the closing of the channels of a
// partition that cannot recover.
#include "../rsc_dcl/dcl_fixture.h"

#include "jnl/jam.h"
#include "runtime/evt.h"

using namespace rsc_dcl_test;

namespace {

class RcvJnlTest : public RscDclTest {
protected:
    ncf_fdb_t *fe = nullptr;
    rsc_fad_t *fe_fad = nullptr;

    void SetUp() override
    {
        RscDclTest::SetUp();
        // A facility of which this node is only a front end, with the
        // routers' key information in.
        fe = make_fac("FTMFAC", NCF_ROLE_FE);
        fe_fad = rsc_find_fad(fe);
        ASSERT_NE(fe_fad, nullptr);
        fe_fad->fad_fe_nr_keysegs = 1;
        fe_fad->fad_fe_access = rsc_access_hash("acc", 3);
        fad->fad_fe_nr_keysegs = 1;
        fad->fad_fe_access = rsc_access_hash("acc", 3);
    }
    static open_req_t ftm_requester(const char *facility)
    {
        open_req_t r = on_fac(requester(), facility);
        r.flags |= RSC_OPE_FOREIGN_TM;
        r.segs = {{3, 0, 0}};
        return r;
    }
    static std::vector<rsc_dpb_t *> requesters(rsc_fad_t *f)
    {
        std::vector<rsc_dpb_t *> v;
        void *hdr = rdm_first(f, rsc_dt_req_dpb_hdr);
        uint32_t ctx = 0;
        while (hdr != nullptr)
            if (auto *d = static_cast<rsc_dpb_t *>(rdm_find(hdr, rsc_dt_dpb, &ctx)))
                v.push_back(d);
            else
                break;
        return v;
    }
    static knl_net_full_id_t own_id()
    {
        knl_net_full_id_t id{};
        (void)ncf_get_node_id(ncf_get_own_ndb(), &id);
        return id;
    }
    static size_t opened_for(uint32_t ipchdl)
    {
        size_t n = 0;
        for (const answer_t &a : answers())
            n += a.ipchdl == ipchdl && a.msgtype == API_MT_OPENED ? 1 : 0;
        return n;
    }
};

TEST_F(RcvJnlTest, JournalUpResumesEveryWaitingForeignTmRequester)
{
    NEEDS_PARTITION_MODULES();
    open(ftm_requester("FTMFAC"));
    open(second_proc(ftm_requester("FTMFAC")));
    // A plain requester of the same facility that is declared at once.
    open_req_t plain = on_fac(requester(), "FTMFAC");
    plain.pid = plain.ipchdl = 4244;
    open(plain);
    ASSERT_EQ(requesters(fe_fad).size(), 3u);
    ASSERT_EQ(opened_for(4244), 1u);
    for (rsc_dpb_t *d : requesters(fe_fad))
        if (d->dpb_dclflg & RSC_OPE_FOREIGN_TM) {
            ASSERT_EQ(d->dpb_req_sts, (uint32_t)rsc_rs_wait_jnlscan);
        }
    const knl_net_full_id_t me = own_id();
    const knl_net_full_id_t other = id_of("beta");

    // Neither another event nor another node's journal resumes them.
    EXPECT_EQ(rsc_hdl_jam_event(JNL_DOWN, &me, fe), ZEB_STS_OK);
    EXPECT_EQ(rsc_hdl_jam_event(JNL_UP, &other, fe), ZEB_STS_OK);
    EXPECT_EQ(opened_for(4242) + opened_for(4243), 0u);

    // The own journal is up: both are opened by the one event.
    EXPECT_EQ(rsc_hdl_jam_event(JNL_UP, &me, fe), ZEB_STS_OK);
    EXPECT_EQ(opened_for(4242), 1u);
    EXPECT_EQ(opened_for(4243), 1u);
    for (rsc_dpb_t *d : requesters(fe_fad))
        EXPECT_EQ(d->dpb_req_sts, (uint32_t)rsc_rs_declared);
    EXPECT_EQ(fe->fdb_cn_rsc_requester_chans, 3u);
    // A second journal-up finds nobody waiting.
    const size_t before = answers().size();
    EXPECT_EQ(rsc_hdl_jam_event(JNL_UP, &me, fe), ZEB_STS_OK);
    EXPECT_EQ(answers().size(), before);
}

TEST_F(RcvJnlTest, BackEndOrCallOutNodeDoesNotResumeOnJournalUp)
{
    NEEDS_PARTITION_MODULES();
    // DCLFAC has this node as a back end as well: it is left alone.
    open(ftm_requester("DCLFAC"));
    std::vector<rsc_dpb_t *> waiting = requesters(fad);
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(waiting[0]->dpb_req_sts, (uint32_t)rsc_rs_wait_jnlscan);
    const knl_net_full_id_t me = own_id();
    EXPECT_EQ(rsc_hdl_jam_event(JNL_UP, &me, fac), ZEB_STS_OK);
    EXPECT_EQ(waiting[0]->dpb_req_sts, (uint32_t)rsc_rs_wait_jnlscan);
    EXPECT_EQ(opened_for(4242), 0u);
    // Nor a facility that is gone, nor no facility.
    EXPECT_EQ(rsc_hdl_jam_event(JNL_UP, &me, nullptr), ZEB_STS_OK);
    EXPECT_EQ(rsc_hdl_jam_event(JNL_UP, nullptr, fe), ZEB_STS_OK);
}

struct nonrec_t {
    uint32_t krid, fac_id;
    zeb_status_t sts;
};

TEST_F(RcvJnlTest, NonRecoverablePartitionClosesItsChannels)
{
    NEEDS_PARTITION_MODULES();
    open(server(1, 9, "P1"));
    open(second_proc(server(1, 9, "P1")));
    ASSERT_EQ(partitions().size(), 1u);
    rsc_ppb_t *ppb = partitions()[0];
    ASSERT_EQ(dpbs(true), 2);
    answers().clear();

    // A facility deleted meanwhile, a partition that is gone, a short
    // event: nothing happens.
    nonrec_t gone_fac{ppb->ppb_krid, fac->fdb_id + 1000, ZEB_STS_NOSRVAVL};
    nonrec_t gone_prt{ppb->ppb_krid + 1, fac->fdb_id, ZEB_STS_NOSRVAVL};
    ASSERT_EQ(evt_gen(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, &gone_fac, sizeof gone_fac), ZEB_STS_OK);
    ASSERT_EQ(evt_gen(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, &gone_prt, sizeof gone_prt), ZEB_STS_OK);
    ASSERT_EQ(evt_gen(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, &gone_prt, 8), ZEB_STS_OK);
    dispatch();
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(dpbs(true), 2);

    // The engine gave the partition up: each server is closed with the
    // engine's reason.
    nonrec_t ev{ppb->ppb_krid, fac->fdb_id, ZEB_STS_NOSRVAVL};
    ASSERT_EQ(evt_gen(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, &ev, sizeof ev), ZEB_STS_OK);
    dispatch();
    ASSERT_EQ(answers().size(), 2u);
    for (const answer_t &a : answers()) {
        EXPECT_EQ(a.msgtype, API_MT_CLOSED);
        EXPECT_EQ(a.sts, ZEB_STS_NOSRVAVL);
    }
    EXPECT_EQ(dpbs(true), 0);
}

} // namespace
