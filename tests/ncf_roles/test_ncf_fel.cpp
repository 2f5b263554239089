// Front-end load balancing: credits between the load master and the
// routers, the shedding of front ends, and the preferred-router notices a
// router sends its front ends from the router lists it is given.
#include "roles_fixture.h"

#include "knl/knl_net.h"

#include <cstdlib>

using namespace roles_test;

namespace {

// Tests of the credit arithmetic. Most tests start with master(); a test that takes another role
// calls define() and peer() itself, and the three router pointers then stay null.
class FelCredits : public RolesTest {
protected:
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr;

    // The own node the load master (a back end with qm_be), three
    // negotiated routers whose standing counts.
    void master()
    {
        // define() has to come first, because peer() adds its node to fac and EXPECT alone would
        // not stop a null facility from being used.
        define(NCF_ROLE_BE);
        alpha = peer("alpha", NCF_ROLE_TR);
        beta = peer("beta", NCF_ROLE_TR);
        gamma = peer("gamma", NCF_ROLE_TR);
        // The quorum bit decides who is handed a credit, while fdb_trtot below is the divisor.
        // They are separate fields, so a test that changes one has to adjust the other itself if
        // they are to agree.
        for (ncf_ndb_t *r : {alpha, beta, gamma})
            blk(r)->fac_tr |= ncf_rol_quorum;
        fac->fdb_trtot = 3;
        fac->fdb_status |= ncf_fdb_st_qm_be;
    }
    // Takes just the sends addressed to r alone, so a credit sent to several routers at once would
    // not show up here. The tests thereby also check that credits go out one router at a time.
    static std::vector<uint16_t> credits_to(ncf_ndb_t *r)
    {
        std::vector<uint16_t> v;
        for (const sent_t &s : of(ncf_k_fe_enb))
            if (s.to == std::vector<ncf_ndb_t *>{r})
                v.push_back(count_of(s));
        return v;
    }
};

// The credit is the whole-number quotient plus one: 7 over 3 gives 2 + 1 = 3, and 9 over 3 gives 3
// + 1 = 4. With no front ends it is 1, and with no routers it is also 1 rather than a division by
// zero.
struct credit_case_t {
    uint16_t fes, routers, credit;
};
// GoogleTest finds this by argument type and prints the sentence in place of the raw bytes of the
// struct when a case fails.
inline void PrintTo(const credit_case_t &c, std::ostream *os)
{
    *os << c.fes << " FEs over " << c.routers << " routers -> credit " << c.credit;
}

class FelCreditTable : public FelCredits, public ::testing::WithParamInterface<credit_case_t> {};

TEST_P(FelCreditTable, CreditIsFrontEndsPerRouterPlusOne)
{
    master();
    fac->fdb_fetot = GetParam().fes;
    // Overrides the divisor but leaves the quorum bits of all three routers set. In the case with
    // 0 routers the three are therefore still sent a credit of 1.
    fac->fdb_trtot = GetParam().routers;
    ncf_reevaluate_fe_load(fac);
    EXPECT_EQ(fac->fdb_curcdt, GetParam().credit);
    for (ncf_ndb_t *r : {alpha, beta, gamma}) {
        // Comparing with a one-element vector checks the number of sends as well as the value.
        EXPECT_EQ(credits_to(r), std::vector<uint16_t>{GetParam().credit});
        EXPECT_EQ(blk(r)->fac_fecdt, GetParam().credit);
    }
    // The same credit is not sent twice.
    sent().clear();
    ncf_reevaluate_fe_load(fac);
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, FelCreditTable,
                         ::testing::Values(credit_case_t{7, 3, 3}, credit_case_t{0, 3, 1}, credit_case_t{9, 3, 4},
                                           credit_case_t{5, 0, 1}));

TEST_F(FelCredits, CreditGoesOnlyToConfiguredQuorateRouters)
{
    master();
    // beta loses its standing but fdb_trtot stays 3; the test looks at who is sent a credit, not
    // at the amount.
    blk(beta)->fac_tr &= ~(uint32_t)ncf_rol_quorum;
    fac->fdb_fetot = 4;
    ncf_reevaluate_fe_load(fac);
    EXPECT_EQ(credits_to(alpha).size(), 1u);
    EXPECT_TRUE(credits_to(beta).empty());
}

TEST_F(FelCredits, NewLoadMasterCollectsCountsThenHandsOutCredits)
{
    master();
    // The facility must not be master yet, so that enabling it below is a real change of state.
    fac->fdb_status &= ~(uint32_t)ncf_fdb_st_qm_be;
    blk(gamma)->fac_rfn = 0; // not negotiated: not asked
    blk(gamma)->fac_tr &= ~(uint32_t)ncf_rol_quorum;
    fac->fdb_trtot = 2;
    // A leftover total from before the takeover. It has to be dropped to 0 when the counts are
    // requested, or the answers would be added on top of it.
    fac->fdb_fetot = 50;
    ncf_enable_facility_master_be(fac);
    dispatch();
    auto req = of(ncf_k_ld_urq);
    ASSERT_EQ(req.size(), 1u);
    // One send carries both addressees, and its usr value is what the answers are matched by
    // further down.
    EXPECT_EQ(req[0].to, (std::vector<ncf_ndb_t *>{alpha, beta}));
    EXPECT_EQ(req[0].qxt, ncf_qxt_loadbal);
    EXPECT_EQ(req[0].msg.size(), 2u);
    EXPECT_EQ(fac->fdb_fetot, 0u);

    // Answers are 32-bit counts in network order; the last one re-evaluates.
    uint8_t three[4] = {0, 0, 0, 3}, four[4] = {0, 0, 0, 4}, bad[3] = {0, 0, 9};
    // The fifth argument is the number of answers still outstanding: 2, then 1, then 0. This first
    // answer is three bytes long and adds nothing, so the total is just 3 after alpha's.
    ncf_hdl_load_update_response(QRM_STS_NORMAL, req[0].usr, bad, 3, 2, gamma);
    ncf_hdl_load_update_response(QRM_STS_NORMAL, req[0].usr, three, 4, 1, alpha);
    EXPECT_EQ(fac->fdb_fetot, 3u);
    EXPECT_TRUE(of(ncf_k_fe_enb).empty());
    // With nothing outstanding the credits are worked out: 3 + 4 = 7 front ends over 2 routers
    // gives 3 + 1 = 4.
    ncf_hdl_load_update_response(QRM_STS_NORMAL, req[0].usr, four, 4, 0, beta);
    EXPECT_EQ(fac->fdb_fetot, 7u);
    EXPECT_EQ(blk(beta)->fac_fecnt, 4u);
    EXPECT_EQ(credits_to(alpha), std::vector<uint16_t>{4});
    EXPECT_EQ(credits_to(beta), std::vector<uint16_t>{4});

    // A refusal or an answer of the wrong length takes the router's count
    // out; an answer for a facility that is gone changes nothing.
    ncf_hdl_load_update_response(ZEB_STS_FACNOTDEC, req[0].usr, nullptr, 0, 1, beta);
    // beta's earlier 4 comes off the total, 7 - 4 = 3; alpha's bad answer then removes its 3 and
    // leaves 0.
    EXPECT_EQ(fac->fdb_fetot, 3u);
    ncf_hdl_load_update_response(QRM_STS_NORMAL, req[0].usr, bad, 3, 1, alpha);
    EXPECT_EQ(fac->fdb_fetot, 0u);
    // usr is a value to look up, not an address to follow, which is why a number that matches no
    // facility can be passed here.
    ncf_hdl_load_update_response(QRM_STS_NORMAL, reinterpret_cast<void *>(uintptr_t{999999}), four, 4, 0, alpha);
    EXPECT_EQ(fac->fdb_fetot, 0u);
}

TEST_F(FelCredits, RouterAnswersLoadUpdateRequestsOnlyFromItsMastersSide)
{
    define(NCF_ROLE_TR);
    ncf_ndb_t *be = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *fe = peer("beta", NCF_ROLE_FE);
    // Two different non-zero bytes make the byte order visible: the answer must read 0, 0, 1, 2,
    // high byte first.
    fac->fdb_fecnt = 0x0102;
    // Only the address matters. It is a token that must come back unchanged in the recorded
    // answer.
    int qid = 0;

    // No master known yet: refused.
    EXPECT_EQ(deliver(be, {NCF_MSG_TYPE, ncf_k_ld_urq}, &qid), ZEB_STS_FACNOTDEC);
    // fdb_qmbe points to the master's facility block, not to its node.
    fac->fdb_qmbe = blk(be);
    EXPECT_EQ(deliver(fe, {NCF_MSG_TYPE, ncf_k_ld_urq}, &qid), ZEB_STS_FACNOTDEC);
    // A refusal is the returned status; no answer goes through the respond hook, and the response
    // counter below therefore stands at 1 after the first accepted request.
    EXPECT_TRUE(answers().empty());

    EXPECT_EQ(deliver(be, {NCF_MSG_TYPE, ncf_k_ld_urq}, &qid), NCF_STS_S_NORMAL);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].qid, &qid);
    EXPECT_EQ(answers()[0].msg, (std::vector<uint8_t>{0, 0, 1, 2}));
    EXPECT_EQ(be->ndb_cn_ncf_responses_sent, 1u);

    // A facility not started refuses too.
    fac->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    EXPECT_EQ(deliver(be, {NCF_MSG_TYPE, ncf_k_ld_urq}, &qid), ZEB_STS_FACNOTDEC);
}

TEST_F(FelCredits, ThreeUpdatesReevaluateAtOnceTwoAfterThirtySeconds)
{
    master();
    // All three routers have reported after the third message, so the load is evaluated without
    // waiting: 6 over 3 gives 2 + 1 = 3. The update counter goes back to 0 and no delay timer
    // remains.
    for (ncf_ndb_t *r : {alpha, beta, gamma})
        EXPECT_EQ(deliver(r, count_msg(ncf_k_fe_upd, 2)), ZEB_STS_OK);
    EXPECT_EQ(fac->fdb_fetot, 6u);
    EXPECT_EQ(fac->fdb_trupd, 0u);
    EXPECT_EQ(credits_to(alpha), std::vector<uint16_t>{3});
    EXPECT_EQ(fac->fdb_tidld, 0u);

    sent().clear();
    deliver(alpha, count_msg(ncf_k_fe_upd, 5));
    deliver(beta, count_msg(ncf_k_fe_upd, 5));
    // gamma still counts with its earlier 2, so the total is 5 + 5 + 2 = 12 and the later credit
    // is 12 / 3 + 1 = 5.
    EXPECT_EQ(fac->fdb_fetot, 12u);
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(fac->fdb_tidld, 0u);
    // Stopping one second short and then adding one pins the delay to exactly 30 seconds. Both
    // updates arrived at the same clock reading, so the test does not tell which of them started
    // the timer.
    run_for(29);
    EXPECT_TRUE(sent().empty());
    run_for(1);
    EXPECT_EQ(credits_to(alpha), std::vector<uint16_t>{5});
    EXPECT_EQ(fac->fdb_tidld, 0u);
}

TEST_F(FelCredits, AdditionsAndDeletionsKeepTheTotal)
{
    master();
    // An addition is evaluated at once, unlike a lone update: 4 over 3 gives 1 + 1 = 2.
    deliver(alpha, count_msg(ncf_k_fe_add, 4));
    EXPECT_EQ(fac->fdb_fetot, 4u);
    EXPECT_EQ(credits_to(alpha), std::vector<uint16_t>{2});
    sent().clear();
    // The message carries the router's full count, not a difference. Repeating 4 must leave the
    // total at 4, not raise it to 8.
    deliver(alpha, count_msg(ncf_k_fe_add, 4)); // redundant
    EXPECT_EQ(fac->fdb_fetot, 4u);
    EXPECT_TRUE(sent().empty());

    // A deletion stands for one front end fewer; the 3 is the sender's count after it, and here it
    // agrees with 4 - 1.
    deliver(alpha, count_msg(ncf_k_fe_del, 3));
    EXPECT_EQ(fac->fdb_fetot, 3u);
    EXPECT_EQ(blk(alpha)->fac_fecnt, 3u);
    // A count that disagrees is only traced.
    fac->fdb_curcdt = 77;
    deliver(alpha, count_msg(ncf_k_fe_del, 0));
    EXPECT_EQ(fac->fdb_curcdt, 77u);

    // Not the load master, or not a router: nothing is counted.
    ncf_ndb_t *fe = peer("delta", NCF_ROLE_FE);
    deliver(fe, count_msg(ncf_k_fe_add, 9));
    fac->fdb_status &= ~(uint32_t)ncf_fdb_st_qm_be;
    deliver(beta, count_msg(ncf_k_fe_add, 9));
    // The deletion with the wrong count still took one off the total, 3 - 1 = 2, and the two
    // additions of 9 left no trace.
    EXPECT_EQ(fac->fdb_fetot, 2u);
}

// ---- the router's side ---------------------------------------------------------

class FelRouter : public RolesTest {
protected:
    ncf_ndb_t *be = nullptr;
    std::vector<ncf_ndb_t *> fes;

    // The own node a quorate router whose load master is alpha; beta,
    // gamma and delta its current front ends, with load sharing.
    void router(int feshare)
    {
        // feshare sets load sharing for the facility, whereas the front ends below carry the share
        // attribute in either case. Passing 0 thus tests the facility's own setting.
        define(NCF_ROLE_TR, feshare);
        be = peer("alpha", NCF_ROLE_BE);
        fac->fdb_qmbe = blk(be);
        fac->fdb_state |= ncf_fdb_state_tr_qrt;
        fes.clear();
        for (const char *n : {"beta", "gamma", "delta"}) {
            ncf_ndb_t *p = peer(n, NCF_ROLE_FE);
            ncf_fac_t *f = blk(p);
            f->fac_fe |= ncf_rol_cur;
            f->fac_attr = ncf_fdb_at_feshare;
            // The event bit and the reason count are set as a pair, as if the gain had already
            // happened. Without the reason there would be no ncf_rsn_trfelnk for the shedding
            // tests to see removed.
            f->fac_event_bits |= ncf_fev_zeb_fe_gain;
            ncf_incr_reasons(ncf_ev_zeb_fe_gain, p, f);
            fes.push_back(p);
        }
        // The count and the credit are written directly because no gain event is posted here. They
        // start equal, so a credit of 2 or less means an excess.
        fac->fdb_fecnt = 3;
        fac->fdb_fecdt = 3;
    }
};

TEST_F(FelRouter, CreditAtOrAboveTheCountChangesNothing)
{
    router(1);
    // Covers the boundary, 3 against 3, and then a credit above the count; the second one must
    // also be stored.
    EXPECT_EQ(deliver(be, count_msg(ncf_k_fe_enb, 3)), ZEB_STS_OK);
    EXPECT_EQ(deliver(be, count_msg(ncf_k_fe_enb, 5)), ZEB_STS_OK);
    EXPECT_EQ(fac->fdb_fecdt, 5u);
    EXPECT_TRUE(sent().empty());
    for (ncf_ndb_t *p : fes)
        EXPECT_EQ(blk(p)->fac_reasons, (uint32_t)ncf_rsn_trfelnk);
}

TEST_F(FelRouter, WithoutLoadSharingALowerCreditIsAnsweredWithTheCount)
{
    // The credit of 1 is below the count of 3, yet no link reason is taken away. The master gets
    // the real count back instead.
    router(0);
    deliver(be, count_msg(ncf_k_fe_enb, 1));
    auto add = of(ncf_k_fe_add);
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].to, std::vector<ncf_ndb_t *>{be});
    EXPECT_EQ(count_of(add[0]), 3u);
    for (ncf_ndb_t *p : fes)
        EXPECT_EQ(blk(p)->fac_reasons, (uint32_t)ncf_rsn_trfelnk);
}

TEST_F(FelRouter, WithLoadSharingALowerCreditShedsTheExcess)
{
    router(1);
    // beta's link also serves another facility; gamma's does not.
    fes[0]->ndb_reasons = 2;
    // The excess is 3 - 1 = 2, taken in the order in which the front ends were added: beta and
    // gamma go, delta stays.
    deliver(be, count_msg(ncf_k_fe_enb, 1));
    EXPECT_EQ(blk(fes[0])->fac_reasons, 0u);
    EXPECT_EQ(blk(fes[1])->fac_reasons, 0u);
    EXPECT_EQ(blk(fes[2])->fac_reasons, (uint32_t)ncf_rsn_trfelnk) << "only the excess goes";
    auto noc = of(ncf_k_tr_noc);
    ASSERT_EQ(noc.size(), 1u);
    EXPECT_EQ(noc[0].to, std::vector<ncf_ndb_t *>{fes[0]}) << "only a front end whose link stays is told";
    EXPECT_EQ(noc[0].msg.size(), 2u);
    // The losses are posted as events, so they become visible to events() only after a dispatch.
    dispatch();
    EXPECT_EQ(events(ncf_ev_zeb_fe_loss).front(), fes[0]);
}

TEST_F(FelRouter, RouterQuorumLossShedsEveryFrontEnd)
{
    router(0);
    fes[2]->ndb_reasons = 3;
    // Load sharing is off and the credit equals the count, so neither plays a part: losing quorum
    // removes all three. Only delta, whose node keeps other reasons, is sent the notice.
    ncf_disable_router_quorum(fac);
    dispatch();
    for (ncf_ndb_t *p : fes)
        EXPECT_EQ(blk(p)->fac_reasons, 0u);
    auto noq = of(ncf_k_tr_noq);
    ASSERT_EQ(noq.size(), 1u);
    EXPECT_EQ(noq[0].to, std::vector<ncf_ndb_t *>{fes[2]});
    EXPECT_EQ(noq[0].qxt, ncf_qxt_feshed);
}

TEST_F(FelRouter, FrontEndGainsAndLossesAreReportedToTheLoadMaster)
{
    router(0);
    // Above the credit without load sharing: a gain is not reported.
    fac->fdb_fecdt = 2;
    ncf_post_event(ncf_ev_zeb_fe_gain, fes[0], fac);
    dispatch();
    EXPECT_TRUE(of(ncf_k_fe_add).empty());
    fac->fdb_fecdt = 3;
    ncf_post_event(ncf_ev_zeb_fe_gain, fes[0], fac);
    dispatch();
    ASSERT_EQ(of(ncf_k_fe_add).size(), 1u);
    // The gain is for a front end already among the three, and the reported count stays 3.
    EXPECT_EQ(count_of(of(ncf_k_fe_add)[0]), 3u);

    // A loss: one fewer, and a front end without link reasons is
    // forgotten.
    blk(fes[1])->fac_reasons = 0;
    ncf_post_event(ncf_ev_zeb_fe_loss, fes[1], fac);
    dispatch();
    EXPECT_EQ(fac->fdb_fecnt, 2u);
    ASSERT_EQ(of(ncf_k_fe_del).size(), 1u);
    EXPECT_EQ(count_of(of(ncf_k_fe_del)[0]), 2u);
    EXPECT_EQ(blk(fes[1])->fac_rfn, 0u);
    EXPECT_EQ(blk(fes[1])->fac_attr, 0x30303030u);
}

// ---- the front end's side -------------------------------------------------------

TEST_F(FelRouter, FrontEndLeavesItsCurrentRouterWhenToldItLostQuorum)
{
    // Uses define() instead of router(), so the own node is the front end here, and be and fes
    // stay unset.
    define(NCF_ROLE_FE);
    ncf_ndb_t *tr = peer("alpha", NCF_ROLE_TR);
    ncf_fac_t *f = blk(tr);
    f->fac_tr |= ncf_rol_cur;
    f->fac_event_bits |= ncf_fev_fe_zeb_gain;
    ncf_incr_reasons(ncf_ev_fe_zeb_gain, tr, f);
    tr->ndb_reasons = 2; // the link serves another facility too
    // The search must be at rest on a current router; the last part of the test shows that the
    // same kind of message acts differently while a search is under way.
    fac->fdb_trsrch = ncf_current;

    EXPECT_EQ(deliver(tr, {NCF_MSG_TYPE, ncf_k_tr_noq}), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(fac->fdb_cn_ncf_fe_quo_loss, 1u);
    EXPECT_EQ(f->fac_reasons, 0u);
    EXPECT_EQ(events(ncf_ev_fe_zeb_loss), std::vector<ncf_ndb_t *>{tr});
    EXPECT_EQ(f->fac_rfn, 0u);

    // Told again without the reason: nothing more is counted.
    deliver(tr, {NCF_MSG_TYPE, ncf_k_tr_noc});
    EXPECT_EQ(fac->fdb_cn_ncf_fe_quo_loss, 1u);

    // While a search runs, the search is aborted.
    ncf_incr_reasons(ncf_ev_fe_zeb_gain, tr, f);
    fac->fdb_trsrch = ncf_asking;
    deliver(tr, {NCF_MSG_TYPE, ncf_k_tr_noc});
    EXPECT_EQ(fac->fdb_trsrch, ncf_abort);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_state, (uint32_t)ncf_abort);
}

// ---- router lists and preferred-router notices -------------------------------------

class FelNotices : public RolesTest {
protected:
    // Filled by router(). Front ends are added separately with fe(), which must come after it
    // because it needs the facility.
    ncf_ndb_t *be = nullptr, *tr2 = nullptr;

    // The own node a router; alpha a back end, beta another router, gamma
    // and delta current front ends of this router.
    void router()
    {
        define(NCF_ROLE_TR);
        be = peer("alpha", NCF_ROLE_BE);
        tr2 = peer("beta", NCF_ROLE_TR);
    }
    ncf_ndb_t *fe(const char *name, uint32_t vers = 50200438)
    {
        ncf_ndb_t *p = peer(name, NCF_ROLE_FE, vers);
        blk(p)->fac_fe |= ncf_rol_cur;
        return p;
    }
    // Walks the records attached to the own node's facility block; ctx starts at 0 and carries the
    // position between calls. The pointers are good only until another list replaces the records,
    // so call this again after each delivery.
    std::vector<ncf_newtr_t *> records() const
    {
        std::vector<ncf_newtr_t *> v;
        uint32_t ctx = 0;
        while (auto *q = static_cast<ncf_newtr_t *>(rdm_find(blk(self), ncf_dt_newtr, &ctx)))
            v.push_back(q);
        return v;
    }
    static std::vector<sent_t> notices_to(ncf_ndb_t *p)
    {
        std::vector<sent_t> v;
        for (const sent_t &s : of(ncf_k_tr_qtr))
            if (s.to == std::vector<ncf_ndb_t *>{p})
                v.push_back(s);
        return v;
    }
};

TEST_F(FelNotices, RouterListsReplaceTheRecordsWithoutTheOwnNode)
{
    router();
    ncf_adr_t b = *tr2->ndb_idp, d = id_of("delta"), own = *self->ndb_idp;
    // The own id sits in the middle, so the test also shows that the ids on both sides of it are
    // kept and stay in order.
    EXPECT_EQ(deliver(be, trlist(ncf_k_trlst, {b, own, d})), ZEB_STS_OK);
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(memcmp(&r[0]->newtr_id, &b, sizeof b), 0);
    EXPECT_EQ(memcmp(&r[1]->newtr_id, &d, sizeof d), 0) << "ids after the first come back to host order";
    EXPECT_EQ(r[0]->newtr_sndr_vers, be->ndb_vers);
    EXPECT_EQ(fac->fdb_newtr_count, 2u);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_maxdepth, 2u);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_updbe, be);
    EXPECT_NE(blk(self)->fac_newtr_run_timer_id, 0u) << "the scan is armed";

    // The next list replaces them; a single notice adds once.
    deliver(be, trlist(ncf_k_trlst, {d}));
    EXPECT_EQ(records().size(), 1u);
    // The notice is filled in through its own member of the union and sent as raw bytes, cut to
    // the size of that message.
    ncf_msg_t nqr{};
    nqr.nqr.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_nqr};
    nqr.nqr.nqr_adr = b;
    std::vector<uint8_t> m(nqr.bytes, nqr.bytes + sizeof(ncf_nqr_msg_t));
    deliver(be, m);
    // The duplicate adds no record but is still counted as received: two lists and two notices
    // make the 4 below.
    deliver(be, m);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_qryin, 4u);

    // Only a back end may report routers.
    deliver(tr2, trlist(ncf_k_trlst, {}));
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_qryin, 4u);
}

TEST_F(FelNotices, FrontEndRouterListIsKeptInItsOrder)
{
    router();
    ncf_ndb_t *g = fe("gamma");
    ncf_adr_t b = *tr2->ndb_idp, own = *self->ndb_idp;
    // Unlike the back end's list, this one keeps the router's own id: its place in the order tells
    // whether the front end already prefers this router.
    deliver(g, trlist(ncf_k_fe_trl, {own, b}));
    std::vector<ncf_fecfg_t *> v;
    uint32_t ctx = 0;
    while (auto *q = static_cast<ncf_fecfg_t *>(rdm_find(blk(g), ncf_dt_fecfg, &ctx)))
        v.push_back(q);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(memcmp(&v[0]->fecfg_id, &own, sizeof own), 0);
    EXPECT_EQ(memcmp(&v[1]->fecfg_id, &b, sizeof b), 0);
    // A back end's list is no front end's list.
    deliver(be, trlist(ncf_k_fe_trl, {b}));
    // Back to 0 so that the search starts afresh and does not continue from the end of the
    // previous one.
    ctx = 0;
    EXPECT_EQ(rdm_find(blk(be), ncf_dt_fecfg, &ctx), nullptr);
}

TEST_F(FelNotices, ScanTellsFrontEndsThatPreferAReportedRouterOnePerStep)
{
    router();
    ncf_ndb_t *g = fe("gamma");                // no list: told the first record
    ncf_ndb_t *d = fe("delta");                // puts this router first
    ncf_adr_t own = *self->ndb_idp, b = *tr2->ndb_idp;
    deliver(d, trlist(ncf_k_fe_trl, {own, b}));
    // Six quorate routers make the steps 6 / 2 = 3 seconds apart. It is set before the list
    // arrives, since the list arms the scan.
    fac->fdb_cn_quo_tr_trs_qrt = 6;
    deliver(be, trlist(ncf_k_trlst, {b}));

    tick(1);
    auto n = notices_to(g);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].msg.size(), 88u);
    EXPECT_EQ(n[0].qxt, ncf_qxt_feshed);
    EXPECT_EQ(memcmp(&n[0].msg[2], &b, sizeof b), 0);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_fe_msgs, 1u);
    EXPECT_EQ(g->ndb_cn_ncf_queries_sent, 1u);

    // The next step comes half the quorate routers later; delta is not
    // interested and the scan completes.
    run_for(2);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_scan_cnt, 0u);
    run_for(1);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_scan_cnt, 1u);
    EXPECT_TRUE(notices_to(d).empty());
    // Counts the notice that was spared because delta already lists this router first.
    EXPECT_EQ(fac->fdb_cn_rfb_trs_msgopt, 1u);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_relax_secs, 20u);
    EXPECT_EQ(records().size(), 1u) << "a current back end's records outlive the scan";
}

TEST_F(FelNotices, StepsAreOneSecondApartWithFewQuorateRouters)
{
    router();
    ncf_ndb_t *g = fe("gamma"), *d = fe("delta");
    // Half of one router is 0 in whole numbers, so this checks that the step does not fall below
    // one second.
    fac->fdb_cn_quo_tr_trs_qrt = 1;
    deliver(be, trlist(ncf_k_trlst, {*tr2->ndb_idp}));
    tick(1);
    EXPECT_EQ(notices_to(g).size(), 1u);
    EXPECT_TRUE(notices_to(d).empty());
    tick(1);
    EXPECT_EQ(notices_to(d).size(), 1u);
}

// The kept cases do not follow from one lowest version: 30141000 is kept while the higher 30200000
// is dropped, and records are kept again at 30201000. Both boundaries are tested from either side.
struct drop_case_t {
    uint32_t be_vers;
    size_t kept;
};
inline void PrintTo(const drop_case_t &c, std::ostream *os)
{
    *os << "back end " << c.be_vers << " -> " << c.kept << " kept";
}

class FelDrop : public FelNotices, public ::testing::WithParamInterface<drop_case_t> {};

TEST_P(FelDrop, RecordsOfOlderBackEndsAreDroppedAfterTheFirstScan)
{
    router();
    // Set before the delivery because each record takes the sender's version when it is made.
    be->ndb_vers = GetParam().be_vers;
    deliver(be, trlist(ncf_k_trlst, {*tr2->ndb_idp}));
    EXPECT_EQ(records().size(), 1u);
    // No front end is defined, so the scan has nobody to tell and completes on its first step.
    tick(1);
    EXPECT_EQ(fac->fdb_cn_rfb_trs_scan_cnt, 1u);
    EXPECT_EQ(records().size(), GetParam().kept);
    EXPECT_EQ(fac->fdb_newtr_count, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Versions, FelDrop,
                         ::testing::Values(drop_case_t{30140999, 0}, drop_case_t{30141000, 1},
                                           drop_case_t{30200000, 0}, drop_case_t{30200999, 0},
                                           drop_case_t{30201000, 1}));

struct throttle_case_t {
    const char *count_setting; // ZEB_FE_NOTIFICATION_MSG_COUNT, or NULL
    size_t allowed;
};
// The null test is needed because streaming a null character pointer is undefined.
inline void PrintTo(const throttle_case_t &c, std::ostream *os)
{
    *os << "count setting " << (c.count_setting ? c.count_setting : "unset") << " -> " << c.allowed << " allowed";
}

class FelThrottle : public FelNotices, public ::testing::WithParamInterface<throttle_case_t> {};

TEST_P(FelThrottle, NoticesPerFrontEndAreLimitedThenSuspended)
{
    if (GetParam().count_setting != nullptr)
        setenv("ZEB_FE_NOTIFICATION_MSG_COUNT", GetParam().count_setting, 1);
    // SetUp() has already reset this state, but before the variable was set. The second reset lets
    // the setting take effect for this case.
    ncf_fel_test_reset();
    router();
    ncf_ndb_t *g = fe("gamma");
    deliver(be, trlist(ncf_k_trlst, {*tr2->ndb_idp}));
    // One scan every 21 seconds or so: all within the 600-second window.
    run_for(21 * (int64_t)(GetParam().allowed + 3));
    // A setting of 2 still allows 3 notices, so a lower value does not reduce the limit, while 5
    // raises it.
    EXPECT_EQ(notices_to(g).size(), GetParam().allowed);
    uint32_t resume = blk(g)->fac_resume_fe_notification;
    EXPECT_GT(resume, (uint32_t)now());
    EXPECT_LE(resume, (uint32_t)now() + 14400);
    // The resume time is a clock reading 14400 seconds after the suspension began. The two bounds
    // place that beginning within the last 21 * 4 = 84 seconds of the run.
    EXPECT_GT(resume + 0u, (uint32_t)now() + 14400 - 21 * 4);
}

INSTANTIATE_TEST_SUITE_P(Settings, FelThrottle,
                         ::testing::Values(throttle_case_t{nullptr, 3}, throttle_case_t{"2", 3},
                                           throttle_case_t{"5", 5}));

TEST_F(FelNotices, ScanEndsWhenTheRouterRoleGoes)
{
    router();
    ncf_ndb_t *g = fe("gamma");
    deliver(be, trlist(ncf_k_trlst, {*tr2->ndb_idp}));
    // The role goes after the list has armed the timer, so it is the timer's handler that must
    // notice and stop, leaving no timer id behind.
    blk(self)->fac_tr &= ~(uint32_t)ncf_rol_cfg;
    run_for(60);
    EXPECT_TRUE(notices_to(g).empty());
    EXPECT_EQ(blk(self)->fac_newtr_run_timer_id, 0u);
    // Bad or stale timer data does nothing.
    ncf_fescan_evt_t e{self->ndb_sequence, 999999};
    ncrzeb_NotifyNextFETEvent(env_sbs_ncf, ncf_ev_new_tr_next_fe, &e, sizeof e);
    ncrzeb_NotifyNextFETEvent(env_sbs_ncf, ncf_ev_new_tr_next_fe, &e, 4);
    EXPECT_TRUE(sent().empty());
}

} // namespace

namespace {

// What one node sends, another reads: the bytes recorded on a back end (the
// load master) are delivered through the dialogue of a router.
class FelWire : public RolesTest {
protected:
    // Calls the base class versions, not those of RolesTest, so the send hooks and the test clock
    // stay in place while the node database is rebuilt. Node and facility pointers from before are
    // stale afterwards, and fac and self stay so until define() runs again.
    void restart()
    {
        NcfTest::TearDown();
        NcfTest::SetUp();
        sent().clear();
    }
};

TEST_F(FelWire, RouterReadsTheListsAndCreditsABackEndSends)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_TR), *beta = peer("beta", NCF_ROLE_TR);
    ncf_enable_router_link(fac, alpha);
    ncf_enable_router_link(fac, beta);
    ncf_enable_facility_master_be(fac);
    dispatch();
    // Set after the takeover, which zeroes the total; the other way round the 8 would be lost.
    fac->fdb_fetot = 8;
    ncf_reevaluate_fe_load(fac);
    // The bytes, and the ids below, are copied out because restart() clears the recorded sends and
    // discards the nodes. The last list is taken since an earlier one may not name both routers.
    std::vector<uint8_t> list = of(ncf_k_trlst).back().msg, credit = of(ncf_k_fe_enb).front().msg;
    ncf_adr_t a = *alpha->ndb_idp, b = *beta->ndb_idp;
    ASSERT_EQ(list.size(), 168u);
    ASSERT_EQ(credit.size(), 6u);

    // Now a router of the same facility, gamma its back end.
    restart();
    define(NCF_ROLE_TR);
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_BE);
    peer("alpha", NCF_ROLE_TR);
    peer("beta", NCF_ROLE_TR);
    EXPECT_EQ(deliver(gamma, list), ZEB_STS_OK);
    std::vector<ncf_newtr_t *> r;
    uint32_t ctx = 0;
    while (auto *q = static_cast<ncf_newtr_t *>(rdm_find(blk(self), ncf_dt_newtr, &ctx)))
        r.push_back(q);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(memcmp(&r[0]->newtr_id, &a, sizeof a), 0);
    EXPECT_EQ(memcmp(&r[1]->newtr_id, &b, sizeof b), 0);

    fac->fdb_fecnt = 9;
    EXPECT_EQ(deliver(gamma, credit), ZEB_STS_OK);
    EXPECT_EQ(fac->fdb_fecdt, 5u); // 8 over 2 routers, plus one

    // One byte short of either is refused before any handler reads it.
    uint32_t refused = ncf_dlg_refused_count();
    list.pop_back();
    credit.pop_back();
    EXPECT_EQ(deliver(gamma, list), NCF_STS_E_RANGERR);
    EXPECT_EQ(deliver(gamma, credit), NCF_STS_E_RANGERR);
    EXPECT_EQ(ncf_dlg_refused_count(), refused + 2);
    EXPECT_EQ(fac->fdb_fecdt, 5u);
}

} // namespace
