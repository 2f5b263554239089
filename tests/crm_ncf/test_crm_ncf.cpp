// The engine's reactions to network and partition events, role by role,
// with the events' data as the network layer delivers it; the node lists of
// a facility and their diagnostic; the forget windows and the back end's
// refusal of a transaction older than its retention.
#include "../crm_trscan/trscan_fixture.h"
#include "tests/common/srv_capture.h"

#include "api/api.h"
#include "knl/knl.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace trscan_test;

void raise(void (*fn)(uint32_t, uint32_t, void *, uint32_t), uint32_t ev, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_event_data_t d{p_ndb, p_fdb};
    fn(env_sbs_ncf, ev, &d, sizeof d);
}

class CrmNcf : public TrTest {
protected:
    void TearDown() override
    {
        uint32_t ctx = 0;
        while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx)))
            crmfe_delete_fetb(f);
        ctx = 0;
        while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx)))
            crmbe_delete_betb(b);
        crmbe_lists_init();
        while (crm_qlink_t *l = crm_q_first(&crm_g.krbs)) {
            crm_kr_block *krb = CRM_Q_ENTRY(l, crm_kr_block, all_link);
            for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
                while (crm_qlink_t *s = crm_q_first(q))
                    crmbe_delete_srb(CRM_Q_ENTRY(s, crm_server_block, q_link));
            crmbe_delete_krb(krb);
            if (crm_q_first(&crm_g.krbs) == l)
                crm_q_remove(&crm_g.krbs, l);
        }
        crm_test_stop_scan();
        crm_test_reset_ncf();
        TrTest::TearDown();
    }
    crm_fe_tx_block *fetb(uint32_t state, ncf_ndb_t *tr, int64_t age_secs)
    {
        crm_tx_dx_t d = txdx();
        tim_timblk_t start;
        tim_timblk_t now;
        int64_t secs = tim_get_current_time(&now);
        tim_secs_to_timblk(secs - age_secs, 0, &start);
        static uint32_t seq = 1;
        crm_fe_tx_block *f = crmfe_create_fetb(fdb, 77, 1, seq++, d.fe_user, &start, d.tx_id);
        f->state = state;
        f->tr_ndbptr = tr;
        return f;
    }
};

TEST_F(CrmNcf, FrontEndLosesItsRouter)
{
    crm_fe_tx_block *sending = fetb(crm_fts_sending_enqs, be1, 0);
    crm_fe_tx_block *voting = fetb(crm_fts_voting, be1, 0);
    uint32_t events = fdb->fdb_cn_crm_ncf_events_rcvd;
    uint32_t sending_tid[7];
    std::memcpy(sending_tid, sending->tb_txdx.tx_id, sizeof sending_tid);
    // No current router: the sending one is aborted (and gone), the voting
    // one stays, uncertain.
    raise(crm_ncf_evt_fe_processing, ncf_ev_fe_zeb_nocur, be1, fdb);
    crm_fe_tx_block *found = nullptr;
    EXPECT_FALSE(crmfe_find_fetb(sending_tid, &found));
    EXPECT_EQ(voting->tr_ndbptr, nullptr);
    EXPECT_TRUE(voting->uncertain);
    EXPECT_EQ(fdb->fdb_cn_crm_ncf_events_rcvd, events + 1);
    // Router lost: every block loses it, only the voting one is uncertain.
    crm_fe_tx_block *later = fetb(crm_fts_sending_enqs, be1, 0);
    raise(crm_ncf_evt_fe_processing, ncf_ev_fe_zeb_loss, be1, fdb);
    EXPECT_EQ(later->tr_ndbptr, nullptr);
    EXPECT_FALSE(later->uncertain);
}

TEST_F(CrmNcf, OldUncertainFrontEndTransactionIsReplayedWithoutItsMessages)
{
    int64_t cancel = crm_config()->fe_cancel_replay_secs;
    crm_fe_tx_block *old_unc = fetb(crm_fts_voting, nullptr, cancel + 30);
    crm_fe_tx_block *young_unc = fetb(crm_fts_voting, nullptr, 5);
    crm_fe_tx_block *old_sure = fetb(crm_fts_sending_enqs, nullptr, cancel + 30);
    old_unc->uncertain = young_unc->uncertain = ZEB_TRUE;
    for (crm_fe_tx_block *f : {old_unc, young_unc, old_sure}) {
        void *m = RDM_MALLOC(env_sbs_crm, 8); // taken over by the queue
        std::memcpy(m, "kept", 5);
        crm_rqe_add(f, m, 8);
    }
    raise(crm_ncf_evt_fe_processing, ncf_ev_fe_zeb_gain, be2, fdb);
    EXPECT_EQ(crm_rqe_nth(old_unc, 1)->msg_ptr, nullptr);
    EXPECT_NE(crm_rqe_nth(young_unc, 1)->msg_ptr, nullptr);
    EXPECT_NE(crm_rqe_nth(old_sure, 1)->msg_ptr, nullptr);
    for (crm_fe_tx_block *f : {old_unc, young_unc, old_sure})
        EXPECT_EQ(f->tr_ndbptr, be2);
}

TEST_F(CrmNcf, RouterLosesABackEnd)
{
    // Only sent to the lost back end: that BLE goes and a replay is asked.
    crm_tr_tx_block *sent_only = trtb(crm_rts_enqing, fe);
    ble(sent_only, be1, 0x01000001, 1, 1, zeb_tx_jnl_sending);
    crm_be_list_entry *keep = ble(sent_only, be2, 0x01000002, 2, 1, zeb_tx_jnl_sending);
    // Voted there: uncertain, no replay.
    crm_tr_tx_block *voted = trtb(crm_rts_voting, fe, 1);
    crm_be_list_entry *v = ble(voted, be1, 0x01000001, 1, 1, zeb_tx_jnl_voted);

    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_loss, be1, fdb);
    EXPECT_EQ(crm_count_children(sent_only, crm_dt_be_list_entry), 1u);
    uint32_t ctx = 0;
    EXPECT_EQ(rdm_find(sent_only, crm_dt_be_list_entry, &ctx), keep);
    EXPECT_FALSE(sent_only->uncertain);
    EXPECT_TRUE(sent_only->replay_reqd);
    EXPECT_TRUE(voted->uncertain);
    EXPECT_EQ(v->be_ndbptr, nullptr);
    EXPECT_EQ(crm_count_children(voted, crm_dt_be_list_entry), 1u);
    EXPECT_FALSE(voted->replay_reqd);
    ASSERT_EQ(crm_sent().size(), 1u);
    EXPECT_EQ(crm_sent()[0].code(), (uint32_t)crm_fe_rep_req_from_tr);
    EXPECT_EQ(crm_sent()[0].to, std::vector<ncf_ndb_t *>{fe});
}

TEST_F(CrmNcf, RouterLosesAFrontEnd)
{
    crm_tr_tx_block *open = trtb(crm_rts_voting, fe, 1);
    open->replay_reqd = ZEB_TRUE;
    crm_tr_tx_block *told = trtb(crm_rts_commit, fe, 1);
    told->fe_notified = crm_tfn_sent;
    crm_tr_tx_block *known = trtb(crm_rts_commit, fe, 1);
    known->fe_notified = crm_tfn_received;
    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_fe_loss, fe, fdb);
    EXPECT_EQ(open->fe_ndbptr, nullptr);
    EXPECT_TRUE(open->crp_in_prg);
    EXPECT_EQ(told->fe_ndbptr, nullptr);
    EXPECT_EQ(told->fe_notified, (uint32_t)crm_tfn_notsent);
    EXPECT_EQ(known->fe_ndbptr, fe);
}

TEST_F(CrmNcf, RouterSendsTheKeptVoteRequestToAGainedBackEnd)
{
    crm_tr_tx_block *t = trtb(crm_rts_voting, fe, 3);
    t->crp_in_prg = ZEB_TRUE;
    t->uncertain = ZEB_TRUE;
    t->rsnsts = 0x55;
    t->vreq.msg.data.xid_formatid = 7;
    t->vreq.msg.data.xid_gtrid_len = 4;
    t->vreq.msg.data.xid_bqual_len = 2;
    trtb(crm_rts_voting, fe, 1); // not in recovery: nothing for it
    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_gain, be2, fdb);
    ASSERT_EQ(crm_sent().size(), 1u);
    EXPECT_EQ(crm_sent()[0].to, std::vector<ncf_ndb_t *>{be2});
    ASSERT_EQ(crm_sent()[0].bytes.size(), 84u + 6u);
    crm_vreq_msg_t m;
    std::memcpy(&m, crm_sent()[0].bytes.data(), sizeof m);
    EXPECT_EQ(m.hdr.code, crm_be_vreq_from_tr);
    EXPECT_EQ(m.hdr.invocation, crm_recovery);
    EXPECT_EQ(m.hdr.uncertain, 1);
    EXPECT_EQ(m.hdr.rsnsts, 0x55u);
    EXPECT_EQ(m.data.nr_tx_enqs, 3u);
    EXPECT_EQ(std::memcmp(m.hdr.txdx.tx_id, t->tb_txdx.tx_id, sizeof m.hdr.txdx.tx_id), 0);

    // A kept request with impossible XID lengths goes without the XID.
    t->vreq.msg.data.xid_gtrid_len = 1000;
    uint32_t anomalies = crm_g.anomalies;
    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_gain, be2, fdb);
    ASSERT_EQ(crm_sent().size(), 2u);
    EXPECT_EQ(crm_sent()[1].bytes.size(), 84u);
    EXPECT_EQ(crm_g.anomalies, anomalies + 1);
}

TEST_F(CrmNcf, RouterLosesAKeyRange)
{
    const uint32_t kr = 0x01000009;
    crm_tr_tx_block *t = trtb(crm_rts_voting, fe, 2);
    ble(t, be1, kr, 1, 1, zeb_tx_jnl_sending);
    ble(t, be1, 0x0100000a, 2, 1, zeb_tx_jnl_sending);
    crm_tr_tx_block *asked = trtb(crm_rts_voting, fe, 1);
    ble(asked, be1, kr, 1, 1, zeb_tx_jnl_sending)->be_requested_replay = ZEB_TRUE;
    crm_tr_tx_block *other = trtb(crm_rts_voting, fe, 1);
    ble(other, be2, kr, 1, 1, zeb_tx_jnl_sending);

    rsc_tr_be_loss_t ev{fdb->fdb_id, be1->ndb_sequence, kr};
    crm_rsc_evt_tr_processing(env_sbs_rsc, 0, &ev, sizeof ev);
    EXPECT_EQ(crm_count_children(t, crm_dt_be_list_entry), 1u);
    EXPECT_TRUE(t->uncertain);
    EXPECT_TRUE(t->replay_reqd);
    EXPECT_EQ(crm_count_children(asked, crm_dt_be_list_entry), 0u);
    EXPECT_FALSE(asked->uncertain); // the back end had asked for the replay itself
    EXPECT_TRUE(asked->replay_reqd);
    EXPECT_EQ(crm_count_children(other, crm_dt_be_list_entry), 1u);
    EXPECT_FALSE(other->replay_reqd);

    // Other partition events, short data: nothing.
    crm_rsc_evt_tr_processing(env_sbs_rsc, 1, &ev, sizeof ev);
    uint32_t anomalies = crm_g.anomalies;
    crm_rsc_evt_tr_processing(env_sbs_rsc, 0, &ev, 4);
    EXPECT_EQ(crm_g.anomalies, anomalies + 1);
}

TEST_F(CrmNcf, FacilityDownAndRoleDeletedDeleteTheRoutersBlocks)
{
    trtb(crm_rts_voting, fe, 1);
    raise(crm_ncf_evt_tr_processing, ncf_ev_mod_del_tr, be1, fdb); // another node's role
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_tr_tx_block), 1u);
    raise(crm_ncf_evt_tr_processing, ncf_ev_mod_del_tr, own, fdb);
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_tr_tx_block), 0u);
    trtb(crm_rts_commit, fe, 1);
    raise(crm_ncf_evt_tr_processing, ncf_ev_facility_down, nullptr, fdb);
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_tr_tx_block), 0u);
}

TEST_F(CrmNcf, PeriodicForgetCheckStartsOncePerProcess)
{
    ncf_fdb_t *fe_only = ncf_add_facility("FEONLY", "selfnode", NCF_ROLE_FE, 0, 0);
    ASSERT_NE(fe_only, nullptr);
    raise(crm_ncf_evt_tr_processing, ncf_ev_facility_up, nullptr, fe_only); // not a router there
    EXPECT_FALSE(crmtr_scan_state()->started);
    raise(crm_ncf_evt_tr_processing, ncf_ev_facility_up, nullptr, fdb);
    EXPECT_TRUE(crmtr_scan_state()->started);
    EXPECT_EQ(crmtr_scan_state()->passes, 1u);
    EXPECT_NE(crmtr_scan_state()->timer_id, 0u);
    raise(crm_ncf_evt_tr_processing, ncf_ev_mod_add_tr, own, fdb);
    raise(crm_ncf_evt_tr_processing, ncf_ev_facility_up, nullptr, fdb);
    EXPECT_EQ(crmtr_scan_state()->passes, 1u);
    // The timer's event runs the next pass.
    crm_cb_link_test(env_sbs_crm, CRM_EVTNUM_LINK_TEST, nullptr, 0);
    EXPECT_EQ(crmtr_scan_state()->passes, 2u);
}

TEST_F(CrmNcf, EventsWithoutUsableDataAreDropped)
{
    uint32_t anomalies = crm_g.anomalies;
    crm_ncf_evt_be_processing(env_sbs_ncf, ncf_ev_be_zeb_loss, nullptr, 0);
    crm_ncf_evt_fe_processing(env_sbs_ncf, ncf_ev_fe_zeb_loss, &anomalies, 4);
    EXPECT_EQ(crm_g.anomalies, anomalies + 2);
    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_loss, be1, nullptr); // no facility: nothing
}

/* ---- back end ---- */

class CrmNcfBe : public CrmNcf {
protected:
    ncf_fdb_t *bfdb = nullptr;
    ncf_ndb_t *tr = nullptr;
    crm_kr_block *krb = nullptr;
    void SetUp() override
    {
        CrmNcf::SetUp();
        bfdb = ncf_add_facility("BEFAC", "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(bfdb, nullptr);
        tr = add_node_to(bfdb, "delta", NCF_ROLE_TR);
        ASSERT_NE(tr, nullptr);
        jnl_je_id_t pjr{0, 0};
        krb = crmbe_create_krb(0x01000007, bfdb, &pjr, "PART");
        krb->kr_state = crm_krs_active;
        crm_test_stop_scan();
    }
    crm_tx_kr_block *tkb(const crm_tx_dx_t &d, uint32_t first)
    {
        crm_tx_kr_block *t = nullptr;
        EXPECT_EQ(crmbe_create_tkb(bfdb, &d, tr, krb->kr_id, first, crm_original, 0, &t, 0, 0, 0), 2);
        return t;
    }
    static crm_be_tx_block *betb_of(const crm_tx_dx_t &d)
    {
        crm_be_tx_block *b = nullptr;
        return crmbe_find_betb(d.tx_id, &b) ? b : nullptr;
    }
};

TEST_F(CrmNcfBe, BackEndLosesItsRouter)
{
    // Waiting for a server with messages missing: aborted and deleted.
    crm_tx_dx_t waiting = txdx();
    tkb(waiting, 1);
    // At a server with messages missing, another router told of it: kept,
    // marked (that router may still carry it).
    crm_tx_dx_t served = txdx();
    crm_tx_kr_block *at_server = tkb(served, 1);
    at_server->sr_state = crm_tks_deq;
    betb_of(served)->crp_in_prg = ZEB_TRUE;
    crm_tx_kr_block *gone = tkb(served, 2);
    // Complete: untouched.
    crm_tx_dx_t whole = txdx();
    crm_tx_kr_block *all = tkb(whole, 1);
    all->all_enqs_rcvd = ZEB_TRUE;

    raise(crm_ncf_evt_be_processing, ncf_ev_be_zeb_loss, tr, bfdb);
    EXPECT_EQ(betb_of(waiting), nullptr);
    crm_be_tx_block *b = betb_of(served);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tr_ndbptr, nullptr);
    EXPECT_TRUE(at_server->tr_link_lost);
    EXPECT_EQ(crm_count_children(b, crm_dt_tx_kr_block), 1u);
    (void)gone;
    crm_be_tx_block *w = betb_of(whole);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(all->tr_link_lost);
    EXPECT_EQ(w->tr_ndbptr, nullptr);
}


// The router died while it still sent the transaction, and no other router
// heard of it from this node: no router will send the rest, so a server
// working on it is told at once (not when a new router times it out) and
// serves the next one.  A part already voted waits for the outcome, and
// so does one in recovery.
TEST_F(CrmNcfBe, ServerOfAnUnfinishedTransactionIsFreedWhenItsOnlyRouterGoes)
{
    g_to_srv.clear();
    api_test_set_capture(capture_to_server);
    struct row_t {
        const char *what;
        uint32_t sr_state, jnl_state, invocation;
        bool crp, freed;
    } const rows[] = {
        {"delivered, unvoted", crm_tks_deq, zeb_tx_jnl_sending, crm_original, false, true},
        {"asked to vote", crm_tks_vreq, zeb_tx_jnl_sending, crm_original, false, true},
        {"unvoted, another router told", crm_tks_deq, zeb_tx_jnl_sending, crm_original, true, false},
        {"voted", crm_tks_voted, zeb_tx_jnl_voted, crm_original, false, false},
        {"in recovery", crm_tks_deq, zeb_tx_jnl_sending, crm_recovery, false, false},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        g_to_srv.clear();
        crm_server_block *srb = crmbe_create_srb(krb, 4300, 1, 4300);
        crm_tx_dx_t d = txdx();
        crm_tx_kr_block *t = tkb(d, 1);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->srb_ptr, srb);
        t->sr_state = r.sr_state;
        t->jnl_state = r.jnl_state;
        t->invocation = r.invocation;
        t->enqs_from_tr = 2;
        t->enqs_to_sr = 1;
        crm_be_tx_block *b = betb_of(d);
        b->crp_in_prg = r.crp ? ZEB_TRUE : ZEB_FALSE;

        raise(crm_ncf_evt_be_processing, ncf_ev_be_zeb_loss, tr, bfdb);
        if (r.freed) {
            EXPECT_EQ(betb_of(d), nullptr) << "nothing left of it";
            EXPECT_EQ(srb->tkb_ptr, nullptr);
            EXPECT_EQ(krb->srb_free_q.count, 1u) << "the server is free";
            ASSERT_EQ(g_to_srv.size(), 1u);
            EXPECT_EQ(g_to_srv[0].ipchdl, 4300u);
            EXPECT_EQ(g_to_srv[0].msgtype, (uint32_t)zeb_mt_rejected);
            EXPECT_EQ(g_to_srv[0].status, (uint32_t)ZEB_STS_RTLINLOS);
        } else {
            ASSERT_EQ(betb_of(d), b);
            EXPECT_EQ(t->srb_ptr, srb);
            EXPECT_EQ(srb->tkb_ptr, t);
            EXPECT_TRUE(g_to_srv.empty());
            EXPECT_EQ(b->tr_ndbptr, nullptr);
            crmbe_release_srb(t);
            t->srb_ptr = nullptr;
            crmbe_delete_betb(b);
        }
        crmbe_delete_srb(srb);
    }
    api_test_set_capture(nullptr);
}

// The vote request of a back end that lost its router can be lost too: sent
// while no router is up, or dropped by a router not yet ready.  The back end
// asks again until some router says anything of the transaction.
TEST_F(CrmNcfBe, BackEndAsksAgainUntilARouterAnswersItsVoteRequest)
{
    crm_tx_dx_t d = txdx();
    crm_tx_kr_block *t = tkb(d, 1);
    t->sr_state = crm_tks_deq;
    t->all_enqs_rcvd = ZEB_TRUE;
    raise(crm_ncf_evt_be_processing, ncf_ev_be_zeb_loss, tr, bfdb);
    crm_be_tx_block *b = betb_of(d);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(crm_sent().empty()) << "no router to ask";
    EXPECT_TRUE(b->vreq_unanswered);

    // The router is back, but its gain came and went without reaching us.
    ncf_get_fac(tr, bfdb)->fac_event_bits |= ncf_fev_be_zeb_gain;
    knl_timespec_t ts{};
    (void)knl_gettime(&ts);
    uint32_t now = (uint32_t)ts.seconds;
    struct {
        uint32_t asked_ago;
        size_t sent;
    } const cases[] = {{0, 0}, {4, 0}, {5, 1}, {60, 1}};
    for (const auto &c : cases) {
        crm_sent().clear();
        b->vreq_asked_secs = now - c.asked_ago;
        crmbe_repeat_unanswered_vreqs();
        ASSERT_EQ(crm_sent().size(), c.sent) << "asked " << c.asked_ago << " s ago";
        if (c.sent != 0) {
            EXPECT_EQ(crm_sent()[0].code(), (uint32_t)crm_tr_vreq_from_be);
            EXPECT_EQ(crm_sent()[0].to, std::vector<ncf_ndb_t *>{tr});
            EXPECT_EQ(std::memcmp(crm_sent()[0].hdr().txdx.tx_id, d.tx_id, sizeof d.tx_id), 0);
            EXPECT_EQ(b->tr_ndbptr, tr);
            EXPECT_GE(b->vreq_asked_secs, now) << "the clock starts again";
        }
    }

    // A committed or aborted transaction holds no server: it waits only for
    // the router's forget, and asking for its votes again would have the
    // router rebuild and decide every one of them anew.
    const uint32_t open_state = b->state;
    for (uint32_t done : {(uint32_t)crm_bts_commit, (uint32_t)crm_bts_abort}) {
        b->state = done;
        b->vreq_asked_secs = now - 60;
        crm_sent().clear();
        crmbe_repeat_unanswered_vreqs();
        EXPECT_TRUE(crm_sent().empty()) << "state " << done;
    }
    b->state = open_state;

    // The router answers (here with an abort it knows nothing better of):
    // no more asking.
    crm_msg_hdr_t ab{};
    ab.code = crm_be_abort_from_tr;
    ab.txdx = b->tb_txdx;
    crmbe_abort_from_tr(bfdb, &ab, tr);
    b = betb_of(d);
    if (b != nullptr) {
        EXPECT_FALSE(b->vreq_unanswered);
        b->vreq_asked_secs = now - 60;
    }
    crm_sent().clear();
    crmbe_repeat_unanswered_vreqs();
    for (const crm_sent_t &s : crm_sent())
        EXPECT_NE(s.code(), (uint32_t)crm_tr_vreq_from_be);
}

TEST_F(CrmNcfBe, FacilityDownDeletesEveryBackEndBlockOfTheFacility)
{
    crm_tx_dx_t d = txdx();
    crm_tx_kr_block *t = tkb(d, 1);
    crm_server_block *srb = crmbe_create_srb(krb, 4242, 100, 4242);
    // Bound to a server: the server must not keep naming the freed TKB.
    t->srb_ptr = srb;
    srb->tkb_ptr = t;
    uint32_t anomalies = crm_g.anomalies;
    raise(crm_ncf_evt_be_processing, ncf_ev_facility_down, nullptr, bfdb);
    EXPECT_EQ(betb_of(d), nullptr);
    crm_kr_block *k = nullptr;
    EXPECT_FALSE(crmbe_find_krb(0x01000007, bfdb, &k));
    EXPECT_EQ(crm_g.anomalies, anomalies);
}

TEST_F(CrmNcfBe, BackEndRefusesATransactionOlderThanItsRetention)
{
    uint32_t keep = crm_config()->be_forget_to_secs;
    struct row_t {
        int64_t age;
        bool too_old;
    };
    for (const row_t &r : {row_t{0, false}, row_t{(int64_t)keep - 5, false}, row_t{(int64_t)keep + 5, true},
                           row_t{-3600, false}}) {
        SCOPED_TRACE(r.age);
        crm_tx_dx_t d = txdx();
        tim_timblk_t now;
        tim_secs_to_timblk(tim_get_current_time(&now) - r.age, 0, &d.tx_start_time);
        EXPECT_EQ(crmbe_tx_too_old(&d), r.too_old);
        crm_tx_kr_block *t = nullptr;
        int res = crmbe_create_tkb(bfdb, &d, tr, krb->kr_id, 1, crm_original, 0, &t, 0, 0, 0);
        EXPECT_EQ(res, r.too_old ? 0 : 2);
        EXPECT_EQ(betb_of(d) == nullptr, r.too_old);
    }
}

/* ---- the forget windows ---- */

TEST(CrmForgetWindows, OutOfOrderSettingsAreCorrected)
{
    struct row_t {
        uint32_t cancel, forget, keep;
        uint32_t want_cancel, want_keep;
    };
    const row_t rows[] = {
        {480, 600, 600, 480, 600},  // the defaults: in order
        {480, 600, 900, 480, 900},  // longer retention is fine
        {480, 600, 70, 480, 600},   // the old back-end default
        {600, 600, 600, 540, 600},  // cancel must end before the forget
        {480, 1200, 700, 480, 1200},
    };
    for (const row_t &r : rows) {
        crm_config_t c{};
        c.fe_cancel_replay_secs = r.cancel;
        c.tr_forget_to_secs = r.forget;
        c.be_forget_to_secs = r.keep;
        crm_check_forget_windows(&c);
        EXPECT_EQ(c.fe_cancel_replay_secs, r.want_cancel) << r.cancel << "/" << r.forget << "/" << r.keep;
        EXPECT_EQ(c.tr_forget_to_secs, r.forget);
        EXPECT_EQ(c.be_forget_to_secs, r.want_keep) << r.cancel << "/" << r.forget << "/" << r.keep;
        EXPECT_LT(c.fe_cancel_replay_secs, c.tr_forget_to_secs);
        EXPECT_LE(c.tr_forget_to_secs, c.be_forget_to_secs);
    }
}

TEST_F(CrmNcf, SettingsKeepTheWindowsInOrderAndLogOnlyACorrection)
{
    const std::string warn = "forget windows out of order";
    auto warnings = [&] {
        std::string log = read_log();
        size_t n = 0;
        for (size_t at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1))
            n++;
        return n;
    };
    size_t before = warnings();
    crm_config_t c{};
    crm_read_settings(&c);
    EXPECT_EQ(c.tr_forget_to_secs, 600u);
    EXPECT_EQ(c.be_forget_to_secs, 600u); // follows the router's forget time
    ::setenv("ZEB_CRM_TR_FORGET_TO_SECS", "900", 1);
    crm_read_settings(&c);
    EXPECT_EQ(c.be_forget_to_secs, 900u);
    EXPECT_EQ(warnings(), before);

    ::setenv("ZEB_CRM_BE_FORGET_TO_SECS", "100", 1);
    crm_read_settings(&c);
    ::unsetenv("ZEB_CRM_BE_FORGET_TO_SECS");
    ::unsetenv("ZEB_CRM_TR_FORGET_TO_SECS");
    EXPECT_EQ(c.be_forget_to_secs, 900u);
    EXPECT_EQ(warnings(), before + 1);
    std::string log = read_log();
    EXPECT_NE(log.find("CRM_BE_FORGET_TO_SECS 100"), std::string::npos) << log;
}

/* ---- node lists and their diagnostic ---- */

TEST_F(CrmNcf, RouterCallOutPutsThisNodeBehindTheList)
{
    struct row_t {
        uint32_t attr;
        uint32_t sel;
        bool own_listed;
    };
    const uint32_t co = ncf_fdb_at_tr_call_out;
    for (const row_t &r : {row_t{co, NCF_SEL_TR_BES, true}, row_t{co, NCF_SEL_BE_ROUTERS, true},
                           row_t{co, NCF_SEL_FE_ROUTERS, false}, row_t{co | ncf_fdb_at_is_be, NCF_SEL_TR_BES, false},
                           row_t{0, NCF_SEL_TR_BES, false}}) {
        uint32_t saved = fdb->fdb_attr;
        fdb->fdb_attr = (saved & ~(co | ncf_fdb_at_is_be)) | r.attr;
        uint32_t n = 99;
        ncf_ndb_t **list = crm_ncf_gal_ex(fdb, r.sel, &n);
        fdb->fdb_attr = saved;
        uint32_t listed = 0;
        bool own_seen = false;
        for (ncf_ndb_t **p = list; p != nullptr && *p != nullptr; p++, listed++)
            own_seen = own_seen || *p == own;
        EXPECT_EQ(own_seen, r.own_listed) << r.attr << " " << r.sel;
        EXPECT_EQ(n, listed);
        crm_ncf_free_address_list(list);
    }
}

TEST_F(CrmNcf, DiagnosticOfTheNodeLists)
{
    std::string out;
    auto sink = [](const char *text, void *user) { *static_cast<std::string *>(user) += text; };
    EXPECT_EQ(crm_test_ncf_interfaces_to(sink, &out), 1u);
    EXPECT_EQ(out, "Testing interfaces crm_ncf_gal_ex/crm_ncf_free_address_list\n"
                   "No such facility: ZEB$DEFAULT_FACILITY, unable to test.\n");

    ASSERT_NE(ncf_add_facility("ZEB$DEFAULT_FACILITY", "selfnode", NCF_ROLE_BE, 0, 0), nullptr);
    out.clear();
    EXPECT_EQ(crm_test_ncf_interfaces_to(sink, &out), 0u) << out;
    for (const char *piece : {"  Fetching all routers . . .\n", "  NULL count arguments didn't blow up -- good\n",
                              "  Total of 0 node(s)\n", "  Count argument result consistent with list contents\n",
                              "  No memory leaks\n", "  Test complete -- 0 failures.\n\n"})
        EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
}

} // namespace

namespace {

// A back end that recovers a transaction whose front end is gone: its
// vote request and votes reach a router that will never hear from the
// front end again; the router's scan must still end the transaction and
// tell that back end, also after it restarted a second time.
class CrmNcfRecovered : public CrmNcf {
protected:
    static crm_vreq_msg_t vreq_of(const crm_tr_tx_block *t, bool uncertain)
    {
        crm_vreq_msg_t m{};
        m.hdr.code = crm_tr_vreq_from_be;
        m.hdr.txdx = t->tb_txdx;
        m.hdr.uncertain = uncertain ? 1 : 0;
        m.data.xid_formatid = -1; // nr_tx_enqs 0: no vote request ever reached it
        return m;
    }
    static crm_vote_msg_t vote_of(const crm_tr_tx_block *t, int8_t state)
    {
        crm_vote_msg_t v{};
        v.hdr.code = crm_tr_vote_from_be;
        v.hdr.txdx = t->tb_txdx;
        v.data.kr_id = 0x01000001;
        v.data.first_kr_enq = 1;
        v.data.nr_kr_enqs = 1;
        v.data.state = state;
        v.data.kr_state = crm_krs_active;
        return v;
    }
    // The back end comes back, asks for the vote and votes.
    void recovers(crm_tr_tx_block *t, bool uncertain, int8_t state)
    {
        raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_gain, be1, fdb);
        crm_vreq_msg_t q = vreq_of(t, uncertain);
        crmtr_vreq_from_be(fdb, &q, sizeof q, be1);
        crm_vote_msg_t v = vote_of(t, state);
        crmtr_vote_from_be(fdb, &v, be1);
    }
};

TEST_F(CrmNcfRecovered, FrontEndGoneBackEndRecoveredTwiceGetsTheAbort)
{
    struct row_t {
        const char *what;
        bool second_restart; // the back end dies again after it voted
        zeb_status_t sts;
    };
    const row_t rows[] = {
        {"recovered once, unvoted then voted", false, ZEB_STS_FELINLOS},
        {"recovered twice, voted before the second loss", true, ZEB_STS_FATAL(ZEB_STS_COMSTAUNO)},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        crm_tr_tx_block *t = trtb(crm_rts_enqing, fe);
        ble(t, be1, 0x01000001, 1, 1, zeb_tx_jnl_sending);
        ble(t, be2, 0x01000002, 2, 1, zeb_tx_jnl_sending);
        raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_fe_loss, fe, fdb);
        raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_loss, be2, fdb);
        raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_loss, be1, fdb);
        recovers(t, false, zeb_tx_jnl_sending);
        crm_vote_msg_t v = vote_of(t, zeb_tx_jnl_voted);
        crmtr_vote_from_be(fdb, &v, be1);
        if (r.second_restart) {
            raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_loss, be1, fdb);
            recovers(t, true, zeb_tx_jnl_voted);
        }
        // Still open: nobody has decided it, and the front end never will.
        EXPECT_EQ(t->state, (uint32_t)crm_rts_enqing);
        EXPECT_EQ(t->fe_ndbptr, nullptr);
        crm_sent().clear();
        uint32_t aborts = crmtr_scan_state()->aborts;
        for (int i = 0; i < 130 && crmtr_scan_state()->aborts == aborts; i++)
            crmtr_forget_done_txs();
        ASSERT_EQ(crmtr_scan_state()->aborts, aborts + 1);
        EXPECT_EQ(crmtr_scan_state()->last_abort_sts, (int32_t)r.sts);
        std::vector<crm_sent_t> ab = crm_sent_of(crm_be_abort_from_tr);
        ASSERT_EQ(ab.size(), 1u);
        EXPECT_NE(std::find(ab[0].to.begin(), ab[0].to.end(), be1), ab[0].to.end());
        uint32_t ctx = 0;
        while (auto *x = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx)))
            crmtr_delete_trtb(x);
    }
}

TEST_F(CrmNcfRecovered, AbortDecidedWhileTheBackEndWasAwayReachesItWhenItAsks)
{
    // Voted, then lost: the transaction is uncertain; the scan aborts it
    // while the back end is away, so the abort goes to nobody.
    crm_tr_tx_block *t = trtb(crm_rts_enqing, fe);
    ble(t, be1, 0x01000001, 1, 1, zeb_tx_jnl_sending);
    crm_vote_msg_t v = vote_of(t, zeb_tx_jnl_voted);
    crmtr_vote_from_be(fdb, &v, be1);
    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_fe_loss, fe, fdb);
    raise(crm_ncf_evt_tr_processing, ncf_ev_zeb_be_loss, be1, fdb);
    crm_sent().clear();
    for (int i = 0; i < 130 && t->state != crm_rts_abort; i++)
        crmtr_forget_done_txs();
    ASSERT_EQ(t->state, (uint32_t)crm_rts_abort);
    EXPECT_TRUE(crm_sent_of(crm_be_abort_from_tr).empty() || crm_sent_of(crm_be_abort_from_tr)[0].to.empty());

    // It comes back with the transaction recovered as voted and asks: the
    // answer and its votes bring it the abort.
    crm_sent().clear();
    recovers(t, true, zeb_tx_jnl_voted);
    std::vector<crm_sent_t> ab = crm_sent_of(crm_be_abort_from_tr);
    ASSERT_FALSE(ab.empty());
    EXPECT_NE(std::find(ab[0].to.begin(), ab[0].to.end(), be1), ab[0].to.end());
}

} // namespace
