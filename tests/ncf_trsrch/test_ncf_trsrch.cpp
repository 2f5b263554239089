// The router search of a front end, driven in one process: the facility
// negotiation's request, the link machine's connect and the facility's
// retry timer are replaced by recorders (the test answers them the way
// their owners do), and the dialogue's sends are caught before the
// query/response manager.
#include "../ncf/ncf_fixture.h"

#include "ncf/ncf_link_int.h"
#include "ncf/ncf_msg.h"
#include "ncf/ncf_trsrch_int.h"
#include "ncf/qrm.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <map>

using namespace ncf_test;

namespace {

// ---- the neighbours, recorded ---------------------------------------------------------

struct world_t {
    std::vector<ncf_rcb_t *> asked;    // facility update requests, oldest first
    std::vector<ncf_ndb_t *> asked_at; // the node each went to
    std::vector<ncf_ndb_t *> connects; // connects started
    std::vector<ncf_retry_t> retries;  // retry timers asked for
    uint32_t cancels = 0;              // retry timers cancelled
    uint32_t facinits = 0;
    struct sent_t {
        ncf_ndb_t *to;
        ncf_qxt_t which;
        ncf_fdb_t *p_fdb;
        int32_t dtype;
        std::vector<uint8_t> body;
    };
    std::vector<sent_t> sent; // dialogue messages sent, one per node
};
world_t *w;

// The request, as the negotiation sends it: the pair takes its link reason.
void rec_snd(ncf_rcb_t *rcb)
{
    ncf_incr_reasons(rcb->rcb_event, rcb->rcb_facb->fac_ndb, rcb->rcb_facb);
    w->asked.push_back(rcb);
    w->asked_at.push_back(rcb->rcb_facb->fac_ndb);
}
zeb_status_t rec_connect(ncf_ndb_t *p_ndb)
{
    w->connects.push_back(p_ndb);
    return ZEB_STS_OK;
}
// The retry timer's owner keeps the block under the facility until it fires.
void rec_retry(const ncf_retry_t *r)
{
    w->retries.push_back(*r);
    rdm_link(r->p_fdb, r->p_rcb);
}
void rec_cancel(ncf_fdb_t *)
{
    w->cancels++;
}
void rec_facinit(ncf_ndb_t *, ncf_fdb_t *)
{
    w->facinits++;
}
const ncf_trsrch_ops_t kOps = {rec_snd, rec_connect, rec_retry, rec_cancel, rec_facinit};

zeb_status_t rec_send(ncf_qxt_t which, ncf_ndb_t *const *nodes, const void *msg, uint32_t len, void *,
                      ncf_fdb_t *p_fdb, int32_t dtype)
{
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    for (ncf_ndb_t *const *n = nodes; *n != nullptr; n++)
        w->sent.push_back({*n, which, p_fdb, dtype, std::vector<uint8_t>(b, b + len)});
    return ZEB_STS_OK;
}

// Hosts of this suite: five routers, another front end and the own node,
// whose id sorts after the routers' (the node list is in id order).
const host_t kTrHosts[] = {
    {"selfnode", {10, 0, 9, 100}}, {"tr1", {10, 0, 1, 1}}, {"tr2", {10, 0, 1, 2}}, {"tr3", {10, 0, 1, 3}},
    {"tr4", {10, 0, 1, 4}},        {"tr5", {10, 0, 1, 5}}, {"fe2", {10, 0, 2, 1}},
};
int tr_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (canon != nullptr && canon_size != 0)
        canon[0] = '\0';
    for (const host_t &h : kTrHosts)
        if (std::strcmp(h.name, name) == 0 && max > 0) {
            std::memcpy(addrs[0], h.addr, 4);
            return 1;
        }
    return 0;
}
int tr_rev(const uint8_t addr[4], char *name, size_t size)
{
    for (const host_t &h : kTrHosts)
        if (std::memcmp(h.addr, addr, 4) == 0) {
            std::snprintf(name, size, "%s", h.name);
            return 1;
        }
    return 0;
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

class TrsrchTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        knl_n2id_test_reset();
        knl_n2id_test_set_resolver(tr_fwd, tr_rev);
        knl_n2id_test_set_hostname("selfnode");
        ASSERT_EQ(ncf_first_call(), ZEB_STS_OK);
        ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
        ASSERT_EQ(qrm_startup(), ZEB_STS_OK);
        // The search's listeners, as the start-up registers them.
        evt_listen_ex(env_sbs_ncf, ncf_ev_fe_zeb_loss, ncf_hdl_router_loss, "env_sbs_ncf ncf_ev_fe_zeb_loss");
        evt_listen_ex(env_sbs_ncf, ncf_ev_rou_quo_gain, ncf_hdl_rou_quo_gain, "env_sbs_ncf ncf_ev_rou_quo_gain");
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        w = new world_t;
        ncf_trsrch_test_set_ops(&kOps);
        ncf_dlg_test_set_hooks(rec_send, nullptr);
        log_before = read_log();
        unsetenv("ZEB_FE_SEARCH_RETRY_SECS");
    }
    void TearDown() override
    {
        unsetenv("ZEB_FE_SEARCH_RETRY_SECS");
        NcfTest::TearDown();
        ncf_trsrch_test_set_ops(nullptr);
        ncf_dlg_test_set_hooks(nullptr, nullptr);
        delete w;
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;
    std::vector<ncf_ndb_t *> tr; // tr[1] .. tr[n]
    std::string log_before;

    // The own node a front end (and a router when asked) of FAC1 with n
    // routers tr1..trn whose links are up; the facility is started.
    void define(int n, uint32_t own_roles = NCF_ROLE_FE, uint32_t attr = 0)
    {
        fac = ncf_add_facility("FAC1", "selfnode", own_roles, 0, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t sid = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &sid, own_roles);
        ASSERT_EQ(self, ncf_get_own_ndb());
        tr.assign(1, nullptr);
        for (int i = 1; i <= n; i++) {
            std::string name = "tr" + std::to_string(i);
            ncf_adr_t id = id_of(name.c_str());
            ncf_ndb_t *p = ncf_add_node_to_facility(fac, name.c_str(), &id, NCF_ROLE_TR);
            ASSERT_NE(p, nullptr);
            p->ndb_status |= ncf_ndb_st_connected;
            p->ndb_vers = 50200438;
            tr.push_back(p);
        }
        fac->fdb_status |= ncf_fdb_st_started;
        fac->fdb_attr |= attr;
    }
    ncf_fac_t *fac_of(ncf_ndb_t *p)
    {
        return ncf_get_fac(p, fac);
    }
    void start()
    {
        fac->fdb_trsrch = ncf_waiting;
        ASSERT_EQ(ncf_first_zebsearch(fac), ZEB_STS_OK);
    }
    // The candidate the last request went to.
    ncf_ndb_t *asked_node(size_t i)
    {
        return i < w->asked_at.size() ? w->asked_at[i] : nullptr;
    }
    ncf_rcb_t *last_asked()
    {
        return w->asked.empty() ? nullptr : w->asked.back();
    }
    // Answers as the facility negotiation's response handler does.
    void reject(zeb_status_t sts)
    {
        ncf_rcb_t *rcb = last_asked();
        ASSERT_NE(rcb, nullptr);
        ncf_decr_reasons(rcb->rcb_event, rcb->rcb_facb->fac_ndb, rcb->rcb_facb);
        rcb->rcb_fail_call(rcb, nullptr, sts);
    }
    void accept(uint32_t rfn = 77, uint32_t attr = ncf_fdb_at_is_zeb)
    {
        ncf_rcb_t *rcb = last_asked();
        ASSERT_NE(rcb, nullptr);
        ncf_fpd_msg_t rsp{};
        rsp.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_upd};
        rsp.fpd_f_id = rfn;
        rsp.fpd_attr = attr;
        rcb->rcb_ok_call(rcb, &rsp, ZEB_STS_OK);
    }
    // The facility's retry timer fires: its owner calls every block's ok call.
    void fire_retry()
    {
        std::vector<ncf_rcb_t *> waiting;
        uint32_t ctx = 0;
        while (auto *r = static_cast<ncf_rcb_t *>(rdm_find(fac, ncf_dt_rcb, &ctx)))
            waiting.push_back(r);
        ASSERT_FALSE(waiting.empty());
        for (ncf_rcb_t *r : waiting)
            r->rcb_ok_call(r, nullptr, ZEB_STS_OK);
    }
    static uint32_t rcbs_alive()
    {
        uint32_t n = 0, ctx = 0;
        while (rdm_find(ncf_g_roots.rcb_root, ncf_dt_rcb, &ctx) != nullptr)
            n++;
        return n;
    }
    std::string new_log()
    {
        return read_log().substr(log_before.size());
    }
    std::vector<seen_t> events(uint32_t code)
    {
        std::vector<seen_t> v;
        for (const seen_t &s : seen())
            if (s.code == code)
                v.push_back(s);
        return v;
    }
    std::vector<world_t::sent_t> sent_subtype(uint8_t subtyp)
    {
        std::vector<world_t::sent_t> v;
        for (const auto &s : w->sent)
            if (s.body.size() >= 2 && s.body[0] == NCF_MSG_TYPE && s.body[1] == subtyp)
                v.push_back(s);
        return v;
    }
    // Makes trN the current router (the first candidate accepts).
    void current_is_first()
    {
        start();
        accept();
        dispatch();
        ASSERT_EQ(fac->fdb_trsrch, ncf_current);
    }
};

// ---- a search pass --------------------------------------------------------------------

TEST_F(TrsrchTest, FiveRoutersTheThirdAccepts)
{
    define(5);
    tr[2]->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    tr[3]->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    start();

    // tr1 is linked: asked at once.
    ASSERT_EQ(w->asked.size(), 1u);
    EXPECT_EQ(asked_node(0), tr[1]);
    EXPECT_EQ(fac->fdb_trsrch, ncf_asking);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_state, (uint32_t)ncf_asking);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_in_prog, tr[1]);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_searches, 1u);
    reject(ZEB_STS_TRNOQUO);

    // tr2 must be connected first; its connect fails.
    EXPECT_EQ(fac->fdb_trsrch, ncf_cncting);
    ASSERT_EQ(w->connects, std::vector<ncf_ndb_t *>({tr[2]}));
    EXPECT_EQ(fac->fdb_cn_ncf_fe_searches, 2u);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_sts, 0u) << "a new candidate clears the last reject";
    EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_text, nullptr);
    ncf_link_complete_rcbs(tr[2], 0, ZEB_STS_NOTRECOGNISED);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_in_prog, tr[3]);

    // tr3 connects, is asked and accepts.
    ASSERT_EQ(w->connects.size(), 2u);
    EXPECT_EQ(w->connects[1], tr[3]);
    ncf_link_complete_rcbs(tr[3], 1, ZEB_STS_OK);
    EXPECT_EQ(fac->fdb_trsrch, ncf_asking);
    ASSERT_EQ(w->asked.size(), 2u);
    EXPECT_EQ(asked_node(1), tr[3]);
    accept(4242, ncf_fdb_at_is_zeb | ncf_fdb_at_is_fe);
    dispatch();

    EXPECT_EQ(fac->fdb_trsrch, ncf_current);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_state, (uint32_t)ncf_current);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_searches, 3u);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_sts, 0u);
    ncf_fac_t *f3 = fac_of(tr[3]);
    EXPECT_NE(f3->fac_tr & ncf_rol_cur, 0u);
    EXPECT_NE(f3->fac_event_bits & ncf_fev_fe_zeb_gain, 0u);
    EXPECT_EQ(f3->fac_rfn, 4242u);
    EXPECT_EQ(f3->fac_attr, (uint32_t)(ncf_fdb_at_is_zeb | ncf_fdb_at_is_fe));
    EXPECT_EQ(f3->fac_fe_cnctd, (uint32_t)ncf_fdb_at_is_fe);
    EXPECT_EQ(fac_of(tr[1])->fac_tr & ncf_rol_cur, 0u);
    auto gains = events(ncf_ev_fe_zeb_gain);
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_EQ(gains[0].p_ndb, tr[3]);
    EXPECT_EQ(w->facinits, 1u);
    EXPECT_EQ(rcbs_alive(), 0u) << "the search block is freed after the accept";

    // Only the first reject of the search reaches the operator log.
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "esponse from Node"), 1u) << log;
    EXPECT_NE(log.find("esponse from Node tr1 about Facility FAC1"), std::string::npos) << log;
    // The refusal's text names the facility: no placeholder is left unfilled.
    EXPECT_NE(log.find("Router has no quorum in facility FAC1"), std::string::npos) << log;
    EXPECT_EQ(log.find("%s"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "no router configured"), 0u) << log;

    // The router list goes to tr3 alone: every router but the own node, in
    // preference order; ids after the first carry their header words in
    // network order.
    auto lists = sent_subtype(ncf_k_fe_trl);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].to, tr[3]);
    EXPECT_EQ(lists[0].which, ncf_qxt_trlst);
    EXPECT_EQ(lists[0].p_fdb, fac);
    EXPECT_EQ(lists[0].dtype, 550);
    const std::vector<uint8_t> &b = lists[0].body;
    ASSERT_EQ(b.size(), NCF_TRLST_SIZE(5));
    uint32_t count;
    std::memcpy(&count, &b[4], 4);
    EXPECT_EQ(count, 5u);
    for (uint32_t i = 0; i < 5; i++) {
        ncf_adr_t want = *tr[i + 1]->ndb_idp, got;
        std::memcpy(&got, &b[8 + 80 * i], 80);
        if (i > 0) {
            got.size = (uint16_t)((got.size >> 8) | (got.size << 8));
            got.cpl_flg = (uint16_t)((got.cpl_flg >> 8) | (got.cpl_flg << 8));
        }
        EXPECT_EQ(std::memcmp(&got, &want, 80), 0) << "id " << i;
    }
}

TEST_F(TrsrchTest, RejectCodesAreKeptForDisplay)
{
    const struct {
        zeb_status_t sts;
        uint32_t code;
    } rows[] = {
        {ZEB_STS_NOTRECOGNISED, 1}, {ZEB_STS_ROLESMISMATCH, 2}, {ZEB_STS_TRNOQUO, 3},
        {ZEB_STS_NOFECREDIT, 4},    {ZEB_STS_FACNOTDEC, 5},     {ZEB_STS_FACSTOPPED, 0},
        {(zeb_status_t)764906, 1}, // the link's "not recognised" reject reason
    };
    define(1);
    start();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        reject(r.sts);
        // The only router refused: the pass ends and the reject stays.
        ASSERT_EQ(fac->fdb_trsrch, ncf_waiting);
        EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_sts, r.code);
        EXPECT_STREQ(fac->fdb_cn_ncf_fe_rjct_text, err_zeb_message_text(ncf_map_link_status(r.sts)));
        fire_retry();
        EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_sts, 0u);
        EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_text, nullptr);
    }
}

TEST_F(TrsrchTest, AllRejectWaitThenStartAgain)
{
    define(3);
    start();
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(asked_node(w->asked.size() - 1), tr[i]);
        reject(ZEB_STS_NOFECREDIT);
    }
    dispatch();

    // End of the pass: waiting, the last reject kept, the retry timer asked
    // for the set time without spread, and one "no current router".
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_state, (uint32_t)ncf_waiting);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_rjct_sts, 4u);
    EXPECT_STREQ(fac->fdb_cn_ncf_fe_rjct_text, "No credit for FE connect acceptance");
    ASSERT_EQ(w->retries.size(), 1u);
    EXPECT_EQ(w->retries[0].secs, 20u);
    EXPECT_EQ(w->retries[0].spread, 0u);
    EXPECT_EQ(w->retries[0].p_fdb, fac);
    EXPECT_EQ(ncf__find_curzeb_rcb(fac), w->retries[0].p_rcb);
    EXPECT_NE(fac->fdb_attr & ncf_fdb_at_no_currou, 0u);
    auto nocur = events(ncf_ev_fe_zeb_nocur);
    ASSERT_EQ(nocur.size(), 1u);
    EXPECT_EQ(nocur[0].p_ndb, tr[3]);
    EXPECT_EQ(w->facinits, 1u);
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "get_current_zeb: for FAC1, no router configured"), 1u) << log;
    EXPECT_EQ(count_of(log, "esponse from Node"), 1u) << log;

    // The timer: the search starts again at the first router, and its
    // rejects stay out of the operator log.
    setenv("ZEB_FE_SEARCH_RETRY_SECS", "5", 1);
    fire_retry();
    EXPECT_EQ(asked_node(w->asked.size() - 1), tr[1]);
    EXPECT_EQ(fac->fdb_trsrch, ncf_asking);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_searches, 4u);
    for (int i = 1; i <= 3; i++)
        reject(ZEB_STS_TRNOQUO);
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    ASSERT_EQ(w->retries.size(), 2u);
    EXPECT_EQ(w->retries[1].secs, 5u) << "FE_SEARCH_RETRY_SECS";
    EXPECT_EQ(events(ncf_ev_fe_zeb_nocur).size(), 1u) << "no_currou holds until a router is lost";
    log = new_log();
    EXPECT_EQ(count_of(log, "esponse from Node"), 1u) << log;
    EXPECT_EQ(count_of(log, "no router configured"), 2u) << log;
    EXPECT_EQ(rcbs_alive(), 1u);
}

TEST_F(TrsrchTest, NoRouterAtAllStillWaitsForTheRetry)
{
    define(0);
    start();
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    ASSERT_EQ(w->retries.size(), 1u);
    EXPECT_EQ(rcbs_alive(), 1u) << "the search keeps its block";

    // A router configured meanwhile is found at the next retry.
    ncf_adr_t id = id_of("tr1");
    ncf_ndb_t *t1 = ncf_add_node_to_facility(fac, "tr1", &id, NCF_ROLE_TR);
    t1->ndb_status |= ncf_ndb_st_connected;
    fire_retry();
    ASSERT_EQ(w->asked.size(), 1u);
    EXPECT_EQ(asked_node(0), t1);
}

// ---- leaving a router -----------------------------------------------------------------

TEST_F(TrsrchTest, OwnRouterBecomingQuorateTakesOverFromAnotherRouter)
{
    define(2, NCF_ROLE_FE | NCF_ROLE_TR);
    self->ndb_status |= ncf_ndb_st_connected;
    current_is_first();
    ASSERT_NE(fac_of(tr[1])->fac_tr & ncf_rol_cur, 0u);
    tr[1]->ndb_reasons++; // another facility keeps the link
    seen().clear();
    w->sent.clear();

    // The own router role becomes quorate.
    fac->fdb_state |= ncf_fdb_state_tr_qrt;
    ncf_post_event(ncf_ev_rou_quo_gain, self, fac);
    dispatch();

    // The front end resigned from tr1 and told it; the loss started a new
    // search from the first router at once.
    auto fer = sent_subtype(ncf_k_fe_fer);
    ASSERT_EQ(fer.size(), 1u);
    EXPECT_EQ(fer[0].to, tr[1]);
    EXPECT_EQ(fer[0].which, ncf_qxt_feshed);
    EXPECT_EQ(fer[0].p_fdb, fac);
    EXPECT_EQ(fer[0].dtype, 516);
    EXPECT_EQ(fer[0].body, [] {
        std::vector<uint8_t> v(NCF_MSG_SIZE, 0);
        v[0] = 94;
        v[1] = 13;
        return v;
    }()) << "header only, in the 88-byte form";
    EXPECT_EQ(fac_of(tr[1])->fac_reasons & ncf_rsn_fetrlnk, 0u);
    EXPECT_EQ(fac_of(tr[1])->fac_tr & ncf_rol_cur, 0u);
    EXPECT_EQ(events(ncf_ev_fe_zeb_loss).size(), 1u);
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    ASSERT_EQ(w->retries.size(), 1u);
    EXPECT_EQ(w->retries[0].secs, 0u);
    EXPECT_GE(w->cancels, 1u);

    // The retry asks the own node, which accepts: it is its own router,
    // and no router list is sent to itself.
    w->sent.clear();
    fire_retry();
    EXPECT_EQ(asked_node(w->asked.size() - 1), self);
    accept();
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_current);
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_curzeb, 0u);
    EXPECT_NE(fac_of(self)->fac_tr & ncf_rol_cur, 0u);
    EXPECT_TRUE(sent_subtype(ncf_k_fe_trl).empty());

    // Another quorate gain changes nothing: the current router is the own.
    ncf_post_event(ncf_ev_rou_quo_gain, self, fac);
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_current);
    EXPECT_TRUE(sent_subtype(ncf_k_fe_fer).empty());
}

TEST_F(TrsrchTest, OwnRouterQuorateWhileWaitingIsAskedAtOnce)
{
    define(2, NCF_ROLE_FE | NCF_ROLE_TR);
    self->ndb_status |= ncf_ndb_st_connected;
    start();
    // The own router, not quorate, is tried in its place in the list (last
    // here) and refuses like any other.
    for (int i = 0; i < 3; i++)
        reject(ZEB_STS_TRNOQUO);
    ASSERT_EQ(fac->fdb_trsrch, ncf_waiting);
    ASSERT_EQ(w->asked.size(), 3u);
    EXPECT_EQ(asked_node(2), self);
    ncf_rcb_t *waiting = ncf__find_curzeb_rcb(fac);
    ASSERT_NE(waiting, nullptr);

    fac->fdb_state |= ncf_fdb_state_tr_qrt;
    ncf_post_event(ncf_ev_rou_quo_gain, self, fac);
    dispatch();
    // The same block, taken off the timer (which nothing else waits for).
    EXPECT_EQ(ncf__find_curzeb_rcb(fac), nullptr);
    EXPECT_EQ(w->cancels, 1u);
    ASSERT_EQ(w->asked.size(), 4u);
    EXPECT_EQ(w->asked[3], waiting);
    EXPECT_EQ(asked_node(3), self);
    EXPECT_EQ(fac->fdb_trsrch, ncf_asking);
    EXPECT_EQ(rcbs_alive(), 1u);
}

TEST_F(TrsrchTest, CurrentRouterLostStartsANewSearch)
{
    define(3);
    current_is_first();
    fac->fdb_attr |= ncf_fdb_at_no_currou;
    seen().clear();

    // The link to the current router goes (or it resigned): its loss.
    ncf_report_fac_trloss(tr[1], fac, fac_of(tr[1]));
    dispatch();
    EXPECT_EQ(fac_of(tr[1])->fac_tr & ncf_rol_cur, 0u);
    EXPECT_EQ(fac->fdb_attr & ncf_fdb_at_no_currou, 0u);
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    EXPECT_EQ(w->cancels, 1u);
    ASSERT_EQ(w->retries.size(), 1u);
    EXPECT_EQ(w->retries[0].secs, 0u);
    EXPECT_EQ(w->retries[0].spread, 0u);
    fire_retry();
    EXPECT_EQ(asked_node(w->asked.size() - 1), tr[2]) << "from the first router again, but the one just lost";

    // A second loss event with no current router changes nothing.
    size_t retries = w->retries.size();
    ncf_post_event(ncf_ev_fe_zeb_loss, tr[2], fac);
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_asking);
    EXPECT_EQ(w->retries.size(), retries);
}

// The search a loss starts asks the router just lost last: its link is
// gone, and a connect to it would only hold up the others (refused, or
// with its node down a connect time-out).  The passes after it take the
// plain order again.
TEST_F(TrsrchTest, RouterJustLostIsAskedLastInTheSearchItStarts)
{
    define(3);
    start();
    reject(ZEB_STS_TRNOQUO); // tr1
    accept();                // tr2
    dispatch();
    ASSERT_EQ(fac->fdb_trsrch, ncf_current);
    ASSERT_NE(fac_of(tr[2])->fac_tr & ncf_rol_cur, 0u);

    // tr2's link goes.
    tr[2]->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    ncf_report_fac_trloss(tr[2], fac, fac_of(tr[2]));
    dispatch();
    size_t asked = w->asked.size();
    fire_retry();
    ASSERT_EQ(w->asked.size(), asked + 1);
    EXPECT_EQ(asked_node(asked), tr[1]);
    reject(ZEB_STS_TRNOQUO);
    ASSERT_EQ(w->asked.size(), asked + 2);
    EXPECT_EQ(asked_node(asked + 1), tr[3]) << "tr2 passed over";
    EXPECT_TRUE(w->connects.empty());
    reject(ZEB_STS_TRNOQUO);
    // Then tr2, last: its link must be made again.
    ASSERT_EQ(w->connects, std::vector<ncf_ndb_t *>({tr[2]}));
    EXPECT_EQ(fac->fdb_trsrch, ncf_cncting);
    ncf_link_complete_rcbs(tr[2], 0, KNL_STS_REFUSED);
    // Every router asked once: the pass ends.
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    EXPECT_EQ(w->asked.size(), asked + 2);
    EXPECT_EQ(w->connects.size(), 1u);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_searches, 5u);

    // The next pass: tr1, tr2 (connecting), tr3 in their order.
    tr[2]->ndb_status |= ncf_ndb_st_connected;
    fire_retry();
    EXPECT_EQ(asked_node(w->asked.size() - 1), tr[1]);
    reject(ZEB_STS_TRNOQUO);
    EXPECT_EQ(asked_node(w->asked.size() - 1), tr[2]);
    accept();
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_current);
    EXPECT_EQ(rcbs_alive(), 0u);
}

// A lost router that is the only one, or the last in the order anyway, is
// asked once in the pass, where it stands.
TEST_F(TrsrchTest, OnlyRouterLostIsAskedAtOnce)
{
    define(1);
    current_is_first();
    ncf_report_fac_trloss(tr[1], fac, fac_of(tr[1]));
    dispatch();
    size_t asked = w->asked.size();
    fire_retry();
    ASSERT_EQ(w->asked.size(), asked + 1);
    EXPECT_EQ(asked_node(asked), tr[1]);
    reject(ZEB_STS_TRNOQUO);
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting) << "asked once in the pass";
    EXPECT_EQ(w->asked.size(), asked + 1);
}

TEST_F(TrsrchTest, LastRouterLostPassesOverNothingBeforeIt)
{
    define(3);
    start();
    reject(ZEB_STS_TRNOQUO);
    reject(ZEB_STS_TRNOQUO);
    accept(); // tr3
    dispatch();
    ncf_report_fac_trloss(tr[3], fac, fac_of(tr[3]));
    dispatch();
    size_t asked = w->asked.size();
    fire_retry();
    reject(ZEB_STS_TRNOQUO);
    reject(ZEB_STS_TRNOQUO);
    reject(ZEB_STS_TRNOQUO);
    ASSERT_EQ(w->asked.size(), asked + 3);
    EXPECT_EQ(std::vector<ncf_ndb_t *>(w->asked_at.begin() + (long)asked, w->asked_at.end()),
              std::vector<ncf_ndb_t *>({tr[1], tr[2], tr[3]}));
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
}

TEST_F(TrsrchTest, RouterLostWhileTheFacilityIsBeingDeletedStartsNothing)
{
    define(2);
    current_is_first();
    fac->fdb_state |= ncf_fdb_state_delpend;
    ncf_report_fac_trloss(tr[1], fac, fac_of(tr[1]));
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    EXPECT_TRUE(w->retries.empty());
    EXPECT_EQ(rcbs_alive(), 0u);
}

TEST_F(TrsrchTest, AbortedSearchStillTakesTheAnsweringRouter)
{
    define(3);
    tr[1]->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    start();
    ASSERT_EQ(fac->fdb_trsrch, ncf_cncting);

    // Told to move on while connecting: the state says so, the connect goes on.
    ncf_send_fe_resignation(tr[1], fac);
    EXPECT_EQ(fac->fdb_trsrch, ncf_abort);
    EXPECT_EQ(fac->fdb_cn_ncf_fe_state, (uint32_t)ncf_abort);
    ncf_link_complete_rcbs(tr[1], 1, ZEB_STS_OK);
    EXPECT_EQ(fac->fdb_trsrch, ncf_abort) << "a connect does not undo the abort";
    ASSERT_EQ(w->asked.size(), 1u);

    // The accept makes tr1 current; the preference scan with tr1's own id
    // finds tr1 first, so the front end stays.
    accept();
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_current);
    EXPECT_TRUE(sent_subtype(ncf_k_fe_fer).empty());
    EXPECT_TRUE(events(ncf_ev_fe_zeb_loss).empty());
}

TEST_F(TrsrchTest, AbortedSearchLeavesForTheOwnQuorateRouter)
{
    define(2, NCF_ROLE_FE | NCF_ROLE_TR);
    start();
    ASSERT_EQ(asked_node(0), tr[1]);
    tr[1]->ndb_reasons++; // another facility keeps the link
    // Quorate while asking: the request stays out, the search is told to move.
    fac->fdb_state |= ncf_fdb_state_tr_qrt;
    ncf_post_event(ncf_ev_rou_quo_gain, self, fac);
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_abort);
    EXPECT_TRUE(sent_subtype(ncf_k_fe_fer).empty());

    accept();
    dispatch();
    // Taken and left at once: resignation, loss, and a new search.
    auto fer = sent_subtype(ncf_k_fe_fer);
    ASSERT_EQ(fer.size(), 1u);
    EXPECT_EQ(fer[0].to, tr[1]);
    EXPECT_EQ(events(ncf_ev_fe_zeb_loss).size(), 1u);
    EXPECT_EQ(fac->fdb_trsrch, ncf_waiting);
    ASSERT_EQ(w->retries.size(), 1u);
    EXPECT_EQ(w->retries[0].secs, 0u);
}

TEST_F(TrsrchTest, FrontEndRoleGoneEndsTheSearch)
{
    // The answer finds the node no longer a front end: an accept is taken
    // only to be left, a reject or failed connect ends the search; the
    // block is freed either way and no further router is asked.
    for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(kind);
        define(2);
        if (kind == 2)
            tr[1]->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
        start();
        tr[1]->ndb_reasons++;
        fac->fdb_attr &= ~(uint32_t)ncf_fdb_at_is_fe;
        size_t asked = w->asked.size();
        if (kind == 0) {
            accept();
            EXPECT_EQ(sent_subtype(ncf_k_fe_fer).size(), 1u);
        } else if (kind == 1) {
            reject(ZEB_STS_TRNOQUO);
        } else {
            ncf_link_complete_rcbs(tr[1], 0, ZEB_STS_ALRDCNCTD);
        }
        EXPECT_EQ(fac->fdb_trsrch, ncf_unused);
        EXPECT_EQ(w->asked.size(), asked);
        EXPECT_EQ(rcbs_alive(), 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(TrsrchTest, AnswersAfterTheFacilityStoppedOnlyEndTheSearch)
{
    define(2);
    tr[2]->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    start();
    reject(ZEB_STS_TRNOQUO);
    ASSERT_EQ(fac->fdb_trsrch, ncf_cncting);
    fac->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    ncf_link_complete_rcbs(tr[2], 1, ZEB_STS_OK);
    EXPECT_EQ(rcbs_alive(), 0u);
    EXPECT_EQ(w->asked.size(), 1u);
}

// ---- order of preference --------------------------------------------------------------

TEST_F(TrsrchTest, PreferenceOrderBySortIdWithLoadSharingElseByList)
{
    define(4);
    const uint32_t ids[] = {0, 300, 100, 400, 200};
    for (int i = 1; i <= 4; i++)
        fac_of(tr[i])->fac_sort_id = ids[i];
    fac_of(tr[3])->fac_tr |= ncf_rol_mrkdel;

    auto walk = [&] {
        std::vector<ncf_ndb_t *> v;
        uint32_t ctx = 0;
        while (ncf_fac_t *f = ncf_next_preferred_router(fac, &ctx))
            v.push_back(f->fac_ndb);
        return v;
    };
    // Without load sharing: the list order, a router being deleted skipped.
    EXPECT_EQ(walk(), std::vector<ncf_ndb_t *>({tr[1], tr[2], tr[4]}));
    EXPECT_EQ(ncf_next_tr_after(nullptr, fac), fac_of(tr[1]));
    EXPECT_EQ(ncf_next_tr_after(fac_of(tr[2]), fac), fac_of(tr[4]));
    EXPECT_EQ(ncf_next_tr_after(fac_of(tr[4]), fac), nullptr) << "no wrap";

    // With it: ascending sort ids, every configured router.
    fac->fdb_attr |= ncf_fdb_at_feshare;
    EXPECT_EQ(walk(), std::vector<ncf_ndb_t *>({tr[2], tr[4], tr[1], tr[3]}));
    EXPECT_NE(fac->fdb_attr & ncf_fdb_at_fac_sorted, 0u);
    EXPECT_EQ(ncf_next_tr_after(fac_of(tr[4]), fac), fac_of(tr[1]));

    // Another front end's ids give another order; a re-sort follows them.
    fac_of(tr[1])->fac_sort_id = 1;
    EXPECT_EQ(walk(), std::vector<ncf_ndb_t *>({tr[2], tr[4], tr[1], tr[3]})) << "kept while sorted";
    ncf_order_preferred_routers(fac);
    EXPECT_EQ(walk(), std::vector<ncf_ndb_t *>({tr[1], tr[2], tr[4], tr[3]}));

    // The search follows the same order.
    start();
    EXPECT_EQ(asked_node(0), tr[1]);
    reject(ZEB_STS_TRNOQUO);
    EXPECT_EQ(asked_node(1), tr[2]);
}

// ---- the dialogue -----------------------------------------------------------------------

TEST_F(TrsrchTest, NewQuorateRouterNoticeMovesOnlyToAPreferredRouter)
{
    struct row_t {
        const char *what;
        int sender;    // index of tr, 0: a node outside the facility
        int named;     // router named in the notice
        bool disabled; // the named router's link is disabled
        bool resigns;
    };
    const row_t rows[] = {
        {"current router names one before it", 3, 1, false, true},
        {"current router names one after it", 3, 4, false, false},
        {"current router names itself", 3, 3, false, false},
        {"preferred router's link disabled", 3, 2, true, false},
        {"sender is no current router", 2, 1, false, false},
        {"sender outside the facility", 0, 1, false, false},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        define(4);
        ncf_adr_t oid = id_of("fe2");
        ncf_ndb_t *outsider = ncf_add_node_to_facility(ncf_add_facility("FAC2", "selfnode", 0, 0, 0), "fe2", &oid,
                                                       NCF_ROLE_FE);
        outsider->ndb_status |= ncf_ndb_st_connected;
        start();
        reject(ZEB_STS_TRNOQUO);
        reject(ZEB_STS_TRNOQUO);
        accept();
        dispatch();
        ASSERT_NE(fac_of(tr[3])->fac_tr & ncf_rol_cur, 0u);
        tr[3]->ndb_reasons++;
        if (r.disabled)
            tr[r.named]->ndb_attr |= ncf_ndb_at_disabled;
        w->sent.clear();

        ncf_msg_t m{};
        m.qtr.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_qtr};
        m.qtr.qtr_traddr = *tr[r.named]->ndb_idp;
        ncf_ndb_t *from = r.sender ? tr[r.sender] : outsider;
        EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, sizeof(ncf_qtr_msg_t), from, fac), ZEB_STS_OK);
        dispatch();
        auto fer = sent_subtype(ncf_k_fe_fer);
        EXPECT_EQ(fer.size(), r.resigns ? 1u : 0u);
        if (r.resigns) {
            EXPECT_EQ(fer[0].to, tr[3]);
            EXPECT_EQ(fac->fdb_trsrch, ncf_waiting) << "the loss starts a new search";
        } else {
            EXPECT_EQ(fac->fdb_trsrch, ncf_current);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(TrsrchTest, FrontEndResignationOnTheRouter)
{
    // The own node is a router; fe2 a front end attached to it.
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_adr_t sid = id_of("selfnode"), fid = id_of("fe2"), tid = id_of("tr1");
    ASSERT_NE(ncf_add_node_to_facility(fac, "selfnode", &sid, NCF_ROLE_TR), nullptr);
    ncf_ndb_t *fe = ncf_add_node_to_facility(fac, "fe2", &fid, NCF_ROLE_FE);
    ncf_ndb_t *other = ncf_add_node_to_facility(fac, "tr1", &tid, NCF_ROLE_TR);
    fac->fdb_status |= ncf_fdb_st_started;
    fe->ndb_status |= ncf_ndb_st_connected;
    other->ndb_status |= ncf_ndb_st_connected;
    ncf_fac_t *ff = ncf_get_fac(fe, fac);
    ncf_incr_reasons(ncf_ev_zeb_fe_gain, fe, ff);
    fe->ndb_reasons++; // the link serves another facility too
    ff->fac_fe |= ncf_rol_cur;
    ff->fac_event_bits |= ncf_fev_zeb_fe_gain;

    ncf_msg_t m{};
    m.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fe_fer};
    // From a node that is no front end here: ignored.
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, other, fac), ZEB_STS_OK);
    // From the front end while its link is down (a late message): ignored.
    fe->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, fe, fac), ZEB_STS_OK);
    fe->ndb_status |= ncf_ndb_st_connected;
    // Without a facility (the sender named none we know): ignored.
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, fe, nullptr), ZEB_STS_OK);
    dispatch();
    EXPECT_TRUE(events(ncf_ev_zeb_fe_loss).empty());
    EXPECT_NE(ff->fac_reasons & ncf_rsn_trfelnk, 0u);

    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, fe, fac), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(ff->fac_reasons & ncf_rsn_trfelnk, 0u);
    EXPECT_EQ(ff->fac_fe & ncf_rol_cur, 0u);
    ASSERT_EQ(events(ncf_ev_zeb_fe_loss).size(), 1u);
    EXPECT_EQ(events(ncf_ev_zeb_fe_loss)[0].p_ndb, fe);

    // Again: no reason left, nothing more.
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, fe, fac), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(events(ncf_ev_zeb_fe_loss).size(), 1u);
}

TEST_F(TrsrchTest, RouterListIsNotSentToItselfNorToOldPeers)
{
    define(3, NCF_ROLE_FE | NCF_ROLE_TR);
    // To the own node: nothing.
    ncfzeb_SendTRListToTR(self, fac);
    // To a peer older than the router lists: nothing.
    tr[2]->ndb_vers = 19940400;
    ncfzeb_SendTRListToTR(tr[2], fac);
    EXPECT_TRUE(w->sent.empty());
    // The list never holds the own node, even when it is a router.
    fac_of(tr[1])->fac_rfn = 9;
    ncfzeb_SendTRListToTR(tr[1], fac);
    auto lists = sent_subtype(ncf_k_fe_trl);
    ASSERT_EQ(lists.size(), 1u);
    uint32_t count;
    std::memcpy(&count, &lists[0].body[4], 4);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(lists[0].body.size(), NCF_TRLST_SIZE(3));
}

// ---- node lists --------------------------------------------------------------------------

TEST_F(TrsrchTest, NodeListsGrowAndKeepTheirEntries)
{
    define(2);
    ncf_ndb_t **list = nullptr;
    uint32_t cap = 0;
    const uint32_t n = 25;
    for (uint32_t i = 1; i <= n; i++) {
        ASSERT_EQ(ncfzeb_AddToList(tr[1 + i % 2], &list, i, &cap), ZEB_STS_OK);
        if (i == 10) {
            EXPECT_EQ(cap, 10u);
        }
        if (i == 11) {
            EXPECT_EQ(cap, 20u);
        }
    }
    ASSERT_EQ(ncfzeb_AddToList(nullptr, &list, n + 1, &cap), ZEB_STS_OK);
    EXPECT_EQ(cap, 40u);
    for (uint32_t i = 1; i <= n; i++)
        EXPECT_EQ(list[i - 1], tr[1 + i % 2]) << i;
    EXPECT_EQ(list[n], nullptr);
    EXPECT_EQ(ncfzeb_AddToList(tr[1], &list, 0, &cap), NCF_STS_W_BADPARAM);
    ncfzeb_FreeList(list);
}

} // namespace
