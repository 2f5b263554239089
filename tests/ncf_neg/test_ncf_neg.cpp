// Facility negotiation and reconnection against a node database in a
// process acting as the ACP.  The queries, answers and connects that would
// leave the process go to recorders instead (nothing is sent anywhere), and
// the clock is the test's, so that retry windows are exact.
#include "../ncf/ncf_fixture.h"

#include "ncf/ncf_msg.h"
#include "ncf/ncf_neg.h"
#include "ncf/qrm.h"
#include "ncf/quo.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <map>

using namespace ncf_test;

namespace {

struct sent_t {
    ncf_ndb_t *peer;
    ncf_fpd_msg_t msg;
    ncf_rcb_t *rcb;
};

std::vector<sent_t> g_queries;
std::vector<ncf_fpd_msg_t> g_answers;
std::vector<ncf_ndb_t *> g_connects;
zeb_status_t g_query_sts = ZEB_STS_OK;
zeb_status_t g_partner_sts = ZEB_STS_OK;
int g_net = 1;
int g_quorum = quo_rqs_quorate;
int64_t g_now = 1800000000;

zeb_status_t rec_query(ncf_ndb_t *peer, const ncf_fpd_msg_t *msg, ncf_rcb_t *rcb)
{
    if (zeb_sts_ok(g_query_sts))
        g_queries.push_back({peer, *msg, rcb});
    return g_query_sts;
}
zeb_status_t rec_respond(void *, const ncf_fpd_msg_t *msg)
{
    g_answers.push_back(*msg);
    return ZEB_STS_OK;
}
zeb_status_t rec_connect(ncf_ndb_t *peer)
{
    g_connects.push_back(peer);
    peer->ndb_status |= ncf_ndb_st_connecting;
    return ZEB_STS_OK;
}
zeb_status_t rec_partner(ncf_ndb_t *)
{
    return g_partner_sts;
}
int rec_net(void)
{
    return g_net;
}
int rec_quorum(ncf_fdb_t *)
{
    return g_quorum;
}
int64_t fake_clock()
{
    return g_now;
}

const ncf_neg_ops_t kRecorders = {rec_query, rec_respond, rec_connect, rec_partner, rec_net, rec_quorum};

class NcfNegTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        ASSERT_EQ(ncf_first_call(), ZEB_STS_OK);
        ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
        evt_listen_ex(env_sbs_ncf, ncf_ev_reconnect_tmo, ncf_hdl_reconnect_timeout, "env_sbs_ncf reconnect");
        evt_listen_ex(env_sbs_ncf, ncf_ev_be_zeb_loss, ncf_hdl_be_zeb_loss, "env_sbs_ncf be_zeb_loss");
        evt_listen_ex(env_sbs_ncf, ncf_ev_zeb_be_loss, ncf_hdl_be_zeb_loss, "env_sbs_ncf zeb_be_loss");
    }
    void SetUp() override
    {
        ncf_neg_test_set_ops(&kRecorders);
        tim_test_set_clock(fake_clock);
        g_now += 1000;
        g_queries.clear();
        g_answers.clear();
        g_connects.clear();
        g_query_sts = ZEB_STS_OK;
        g_partner_sts = ZEB_STS_OK;
        g_net = 1;
        g_quorum = quo_rqs_quorate;
        NcfTest::SetUp();
        tick(0);
    }
    void TearDown() override
    {
        NcfTest::TearDown();
        // Timers of the facilities just destroyed fire into nothing.
        g_now += 100000;
        tick(0);
        ncf_neg_test_set_ops(nullptr);
        tim_test_set_clock(nullptr);
    }

    // Advances the clock and delivers the due timers and their events.
    static void tick(int64_t secs)
    {
        g_now += secs;
        while (tim_dispatch())
            ;
        dispatch();
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;
    std::map<std::string, ncf_ndb_t *> nodes;

    // FAC1 with the own node in own_roles and the given peers; the peers
    // count as linked unless listed in unlinked.
    void define(uint32_t own_roles, const std::vector<std::pair<const char *, uint32_t>> &peers,
                const std::vector<std::string> &unlinked = {}, const char *name = "FAC1")
    {
        fac = ncf_add_facility(name, "selfnode", own_roles, own_roles, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t self_id = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &self_id, own_roles);
        ASSERT_NE(self, nullptr);
        for (const auto &p : peers) {
            bool tmpl = std::strpbrk(p.first, "*%?") != nullptr;
            ncf_adr_t id{};
            if (!tmpl)
                id = id_of(p.first);
            ncf_ndb_t *n = ncf_add_node_to_facility(fac, p.first, tmpl ? nullptr : &id, p.second);
            ASSERT_NE(n, nullptr);
            nodes[p.first] = n;
        }
        ncf_cnfg_fac_links(fac);
        for (auto &[name_, n] : nodes)
            if (std::find(unlinked.begin(), unlinked.end(), name_) == unlinked.end() &&
                (n->ndb_status & ncf_ndb_st_template) == 0)
                n->ndb_status |= ncf_ndb_st_connected;
        dispatch();
        seen().clear();
    }
    void start()
    {
        ncf_fac_add(nullptr, fac);
        dispatch();
    }
    ncf_fac_t *block(const char *name) { return ncf_get_fac(nodes.at(name), fac); }

    // A request as a peer sends it.
    static ncf_fpd_msg_t request(const char *fac_name, uint8_t role, uint8_t status, uint32_t attr = 0)
    {
        ncf_fpd_msg_t m{};
        m.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_upd};
        m.fpd_role = role;
        m.fpd_status = status;
        m.fpd_n_siz = (uint8_t)std::strlen(fac_name);
        std::memcpy(m.fpd_f_name, fac_name, m.fpd_n_siz);
        m.fpd_f_id = 77;
        m.fpd_attr = attr;
        return m;
    }
    zeb_status_t receive(ncf_ndb_t *from, ncf_fpd_msg_t m, uint32_t len = sizeof(ncf_fpd_msg_t))
    {
        ncf_msg_t buf{};
        std::memcpy(buf.bytes, &m, sizeof m);
        qrm_rsp_id_t qid{1, qrm_k_sbs_ncf};
        return ncf_hdl_dialogue(&qid, buf.bytes, len, from, nullptr);
    }
    // The answer of a peer to one recorded request.
    static void answer(const sent_t &q, zeb_status_t sts, uint32_t peer_fid = 900, uint32_t peer_attr = 0)
    {
        ncf_fpd_msg_t a = q.msg;
        a.fpd_f_id = peer_fid;
        a.fpd_attr = peer_attr;
        (void)ncf_hdl_fpd_response(sts, q.rcb, zeb_sts_ok(sts) ? &a : nullptr, zeb_sts_ok(sts) ? sizeof a : 0, 0,
                                   q.peer);
    }
    static size_t count(uint32_t code, ncf_ndb_t *p_ndb = nullptr)
    {
        size_t n = 0;
        for (const seen_t &s : seen())
            n += s.code == code && (p_ndb == nullptr || s.p_ndb == p_ndb);
        return n;
    }
    static size_t rcbs_under(void *parent)
    {
        size_t n = 0;
        uint32_t ctx = 0;
        while (rdm_find(parent, ncf_dt_rcb, &ctx) != nullptr)
            n++;
        return n;
    }
    static uint32_t ring_next() { return env_get_node_counters()->ncf_acceptfailnext; }
};

// ---- the request ----------------------------------------------------------------------------------------

TEST_F(NcfNegTest, RouterRequestIsFiftyTwoBytesWithTheFacilityAndTheRolePair)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    fac->fdb_attr |= ncf_fdb_at_feshare;
    start();
    ASSERT_EQ(g_queries.size(), 1u);
    const sent_t &q = g_queries[0];
    EXPECT_EQ(q.peer, nodes["alpha"]);

    uint8_t want[52] = {94, 1, 0, 0, 4, 2, 4, 'F', 'A', 'C', '1'};
    std::memcpy(want + 40, &fac->fdb_id, 4); // our id, in our order
    const uint32_t attr = fac->fdb_attr;
    std::memcpy(want + 48, &attr, 4);
    ASSERT_EQ(sizeof q.msg, 52u);
    EXPECT_EQ(std::memcmp(&q.msg, want, 52), 0);
    EXPECT_EQ(want[48] & 0x07, 0x02) << "router, neither front end nor back end";
    EXPECT_EQ(want[49], 0x01) << "load sharing bit";

    // The pair holds the link from the request on, and the request counts.
    EXPECT_EQ(block("alpha")->fac_reasons, (uint32_t)ncf_rsn_trbelnk);
    EXPECT_EQ(nodes["alpha"]->ndb_cn_ncf_queries_sent, 1u);
    EXPECT_EQ(fac->fdb_ng_cnt, 1u);
}

TEST_F(NcfNegTest, RequestsOfEachPairAndUpperCaseForOldPeers)
{
    // A back end asks its routers; a peer of the old dialogue gets the name
    // in capitals.
    define(NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_TR}}, {}, "Fac_b");
    nodes["beta"]->ndb_vers = 19940400;
    start();
    ASSERT_EQ(g_queries.size(), 2u);
    for (const sent_t &q : g_queries) {
        EXPECT_EQ(q.msg.fpd_role, NCF_ROLE_TR);
        EXPECT_EQ(q.msg.fpd_status, NCF_ROLE_BE);
        EXPECT_EQ(q.msg.fpd_n_siz, 5u);
        EXPECT_EQ(std::string(q.msg.fpd_f_name, 5), q.peer == nodes["beta"] ? "FAC_B" : "Fac_b");
        EXPECT_EQ(ncf_get_fac(q.peer, fac)->fac_reasons, (uint32_t)ncf_rsn_betrlnk);
    }
}

TEST_F(NcfNegTest, PeerNotLinkedIsConnectedFirst)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}}, {"alpha"});
    start();
    EXPECT_TRUE(g_queries.empty());
    ASSERT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(rcbs_under(nodes["alpha"]), 1u);
    // The link comes up: the link machine hands the block back.
    uint32_t ctx = 0;
    ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(nodes["alpha"], ncf_dt_rcb, &ctx));
    ASSERT_NE(rcb, nullptr);
    rdm_unlink(nodes["alpha"], rcb);
    nodes["alpha"]->ndb_status = (nodes["alpha"]->ndb_status & ~ncf_ndb_st_connecting) | ncf_ndb_st_connected;
    rcb->rcb_ok_call(rcb, nullptr, ZEB_STS_OK);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(rcbs_under(block("alpha")), 1u);
}

// ---- the answering side -----------------------------------------------------------------------------------

TEST_F(NcfNegTest, AnswerChecksRejectInTheirOrder)
{
    struct case_t {
        const char *what;
        const char *name;      // facility named in the request
        const char *sender;    // "gamma" has no block in the facility
        uint8_t role, status;  // asked of us / the sender's own
        bool delpend, feshare, quorate, own_fe_elsewhere;
        uint16_t fecnt, fecdt;
        zeb_status_t want;
    };
    const case_t cases[] = {
        {"unknown facility", "NOFAC", "alpha", 2, 4, false, false, true, false, 0, 0, ZEB_STS_FACNOTDEC},
        {"unknown facility before unknown node", "NOFAC", "gamma", 2, 4, false, false, true, false, 0, 0,
         ZEB_STS_FACNOTDEC},
        {"unknown node", "FAC1", "gamma", 2, 4, false, false, true, false, 0, 0, ZEB_STS_NODENOTCNFG},
        {"unknown node before deletion pending", "FAC1", "gamma", 2, 4, true, false, true, false, 0, 0,
         ZEB_STS_NODENOTCNFG},
        {"deletion pending", "FAC1", "alpha", 2, 4, true, false, true, false, 0, 0, ZEB_STS_FACNOTDEC},
        {"deletion pending before roles", "FAC1", "alpha", 1, 4, true, false, true, false, 0, 0,
         ZEB_STS_FACNOTDEC},
        {"we are no front end", "FAC1", "alpha", 1, 4, false, false, true, false, 0, 0, ZEB_STS_ROLESMISMATCH},
        {"sender is no router", "FAC1", "alpha", 2, 2, false, false, true, false, 0, 0, ZEB_STS_ROLESMISMATCH},
        {"high bits are no roles", "FAC1", "alpha", 0xF8, 4, false, false, true, false, 0, 0,
         ZEB_STS_ROLESMISMATCH},
        {"roles before quorum", "FAC1", "delta", 2, 4, false, false, false, false, 0, 0, ZEB_STS_ROLESMISMATCH},
        {"front end without router quorum", "FAC1", "delta", 2, 1, false, false, false, false, 0, 0,
         ZEB_STS_TRNOQUO},
        {"quorum before credit", "FAC1", "delta", 2, 1, false, true, false, false, 1, 1, ZEB_STS_TRNOQUO},
        {"no credit left", "FAC1", "delta", 2, 1, false, true, true, false, 3, 3, ZEB_STS_NOFECREDIT},
        {"own front end elsewhere", "FAC1", "delta", 2, 1, false, true, true, true, 0, 5, ZEB_STS_NOFECREDIT},
        {"credit left", "FAC1", "delta", 2, 1, false, true, true, false, 2, 3, ZEB_STS_OK},
        {"credit counts only with sharing", "FAC1", "delta", 2, 1, false, false, true, false, 3, 3, ZEB_STS_OK},
        {"name in other letters", "fac1", "alpha", 2, 4, false, false, true, false, 0, 0, ZEB_STS_OK},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        define(NCF_ROLE_TR | (c.own_fe_elsewhere ? NCF_ROLE_FE : 0u),
               {{"alpha", NCF_ROLE_BE}, {"delta", NCF_ROLE_FE}});
        ncf_ndb_t *gamma = ncf_get_node_ptr("gamma", nullptr);
        gamma->ndb_status |= ncf_ndb_st_connected;
        fac->fdb_status |= ncf_fdb_st_started;
        if (c.delpend)
            fac->fdb_state |= ncf_fdb_state_delpend;
        if (c.quorate)
            fac->fdb_state |= ncf_fdb_state_tr_qrt;
        g_quorum = c.quorate ? quo_rqs_quorate : quo_rqs_minority;
        if (c.feshare)
            fac->fdb_attr |= ncf_fdb_at_feshare;
        fac->fdb_fecnt = c.fecnt;
        fac->fdb_fecdt = c.fecdt;
        ncf_ndb_t *from = std::string(c.sender) == "gamma" ? gamma : nodes[c.sender];
        uint32_t bits_before = ncf_get_fac(from, fac) ? ncf_get_fac(from, fac)->fac_event_bits : 0;
        uint32_t ring = ring_next();
        g_answers.clear();

        EXPECT_EQ(receive(from, request(c.name, c.role, c.status, ncf_fdb_at_feshare)), c.want);
        dispatch();
        if (zeb_sts_failed(c.want)) {
            // A refusal changes nothing but the failure ring.
            EXPECT_TRUE(g_answers.empty());
            EXPECT_EQ(ring_next(), (ring + 1) % 10);
            EXPECT_EQ(ncf_get_fac(gamma, fac), nullptr);
            if (ncf_fac_t *b = ncf_get_fac(from, fac)) {
                EXPECT_EQ(b->fac_event_bits, bits_before);
                EXPECT_EQ(b->fac_reasons, 0u);
            }
            EXPECT_EQ(fac->fdb_fecnt, c.fecnt);
            EXPECT_EQ(count(ncf_ev_zeb_fe_gain) + count(ncf_ev_zeb_be_gain), 0u);
        } else {
            EXPECT_EQ(ring_next(), ring);
            ASSERT_EQ(g_answers.size(), 1u);
        }
        NcfTest::TearDown();
        NcfTest::SetUp();
        nodes.clear();
    }
}

TEST_F(NcfNegTest, AcceptedRequestIsAnsweredAndGainedOnce)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"delta", NCF_ROLE_FE}});
    fac->fdb_status |= ncf_fdb_st_started;
    fac->fdb_state |= ncf_fdb_state_tr_qrt;

    // A back end asks the router.
    ASSERT_EQ(receive(nodes["alpha"], request("FAC1", 2, 4 | 0xF0, 0x4)), ZEB_STS_OK);
    dispatch();
    ASSERT_EQ(g_answers.size(), 1u);
    const ncf_fpd_msg_t &a = g_answers[0];
    EXPECT_EQ(a.ncf_msg_hdr.hdr_typ, NCF_MSG_TYPE);
    EXPECT_EQ(a.fpd_f_id, fac->fdb_id);
    EXPECT_EQ(a.fpd_attr, fac->fdb_attr);
    EXPECT_EQ(a.fpd_role, NCF_ROLE_BE) << "the roles we know the sender in";
    EXPECT_EQ(a.fpd_status, 4u) << "cut to the role bits";
    EXPECT_EQ(std::string(a.fpd_f_name, a.fpd_n_siz), "FAC1");
    ncf_fac_t *b = block("alpha");
    EXPECT_EQ(b->fac_rfn, 77u);
    EXPECT_EQ(b->fac_attr, 0x4u);
    EXPECT_EQ(b->fac_reasons, (uint32_t)ncf_rsn_trbelnk);
    EXPECT_NE(nodes["alpha"]->ndb_reservation & ncf_ndb_rsv_rptloss, 0u);
    EXPECT_EQ(count(ncf_ev_zeb_be_gain, nodes["alpha"]), 1u);

    // A front end: counted, current, gained.
    ASSERT_EQ(receive(nodes["delta"], request("FAC1", 2, 1, ncf_fdb_at_is_fe)), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(fac->fdb_fecnt, 1u);
    EXPECT_NE(block("delta")->fac_fe & ncf_rol_cur, 0u);
    EXPECT_EQ(block("delta")->fac_fe_cnctd, 1u);
    EXPECT_EQ(count(ncf_ev_zeb_fe_gain, nodes["delta"]), 1u);

    // The same requests again: answered, no second gain, no second count.
    ASSERT_EQ(receive(nodes["alpha"], request("FAC1", 2, 4)), ZEB_STS_OK);
    ASSERT_EQ(receive(nodes["delta"], request("FAC1", 2, 1)), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(g_answers.size(), 4u);
    EXPECT_EQ(count(ncf_ev_zeb_be_gain), 1u);
    EXPECT_EQ(count(ncf_ev_zeb_fe_gain), 1u);
    EXPECT_EQ(fac->fdb_fecnt, 1u);
    EXPECT_EQ(nodes["alpha"]->ndb_reasons, 1u);
}

TEST_F(NcfNegTest, LinkWatchProbeRefreshesInsteadOfEnteringTheRing)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    uint32_t ring = ring_next();
    const ncf_msg_t *probe = ncf_link_check_msg();
    ncf_msg_t m = *probe;
    qrm_rsp_id_t qid{1, qrm_k_sbs_ncf};
    EXPECT_EQ(ncf_hdl_dialogue(&qid, m.bytes, sizeof(ncf_fpd_msg_t), nodes["alpha"], nullptr), ZEB_STS_FACNOTDEC);
    EXPECT_EQ(ncf_hdl_facility_update(&qid, m.bytes, sizeof(ncf_fpd_msg_t), nodes["alpha"], nullptr),
              ZEB_STS_FACNOTDEC);
    EXPECT_EQ(ring_next(), ring);
}

TEST_F(NcfNegTest, FailureRingWrapsAfterTenAndKeepsTheLatest)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    env_node_counters_t *nc = env_get_node_counters();
    nc->ncf_acceptfailnext = 0;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(receive(nodes["alpha"], request("NOFAC", 2, 4)), ZEB_STS_FACNOTDEC);
    EXPECT_EQ(nc->ncf_acceptfailnext, 0u);
    EXPECT_STREQ(nc->ncf_acceptfaillink9, "alpha");
    // The eleventh overwrites the first entry, and only that one.
    EXPECT_EQ(receive(nodes["beta"], request("FAC1", 1, 4)), ZEB_STS_ROLESMISMATCH);
    EXPECT_EQ(nc->ncf_acceptfailnext, 1u);
    EXPECT_STREQ(nc->ncf_acceptfaillink0, "beta");
    // Texts are cut to 39 characters and terminated.
    EXPECT_STREQ(nc->ncf_acceptfailrsn0, "Node role definitions do not match for ");
    EXPECT_STREQ(nc->ncf_acceptfaillink1, "alpha");
    EXPECT_STREQ(nc->ncf_acceptfailrsn1, "Facility name not matched");
}

TEST_F(NcfNegTest, BadRequestsAreRefusedWithoutReadingPastThem)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    fac->fdb_status |= ncf_fdb_st_started;
    ncf_fpd_msg_t m = request("FAC1", 2, 4);
    EXPECT_EQ(receive(nodes["alpha"], m, 51), NCF_STS_E_RANGERR);
    m.fpd_n_siz = 32;
    EXPECT_EQ(receive(nodes["alpha"], m), ZEB_STS_FACNOTDEC);
    m.fpd_n_siz = 255;
    EXPECT_EQ(receive(nodes["alpha"], m), ZEB_STS_FACNOTDEC);
    m = request("FAC1", 2, 4);
    m.fpd_n_siz = 3; // "FAC" is another name
    EXPECT_EQ(receive(nodes["alpha"], m), ZEB_STS_FACNOTDEC);
    m = request("FAC1", 2, 4);
    m.fpd_f_name[1] = '\0'; // a name with a NUL inside its length
    EXPECT_EQ(receive(nodes["alpha"], m), ZEB_STS_FACNOTDEC);
    EXPECT_TRUE(g_answers.empty());
}

// ---- link templates --------------------------------------------------------------------------------------

TEST_F(NcfNegTest, TemplateMakesTheSendersBlockAndALaterRejectionRemovesIt)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"gam*", NCF_ROLE_BE}});
    fac->fdb_status |= ncf_fdb_st_started;
    ncf_ndb_t *gamma = ncf_get_node_ptr("gamma", nullptr);
    gamma->ndb_status |= ncf_ndb_st_connected | ncf_ndb_st_configured;
    ncf_ndb_t *delta = ncf_get_node_ptr("delta", nullptr);
    delta->ndb_status |= ncf_ndb_st_connected | ncf_ndb_st_configured;

    // A node the pattern does not name stays unknown.
    EXPECT_EQ(receive(delta, request("FAC1", 2, 4)), ZEB_STS_NODENOTCNFG);

    // gamma matches: its block is made as a copy of the template's and
    // stays with the accepted request.
    ASSERT_EQ(receive(gamma, request("FAC1", 2, 4)), ZEB_STS_OK);
    ncf_fac_t *b = ncf_get_fac(gamma, fac);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->fac_be & ncf_rol_cfg, (uint32_t)ncf_rol_cfg);
    EXPECT_EQ(b->fac_ndb, gamma);
    EXPECT_EQ(b->fac_rfn, 77u);
    dispatch();
    EXPECT_EQ(count(ncf_ev_zeb_be_gain, gamma), 1u);

    // Another matching node whose request fails a later check (it claims
    // a role the template does not give): the block made for it goes
    // again.
    ncf_ndb_t *g2 = ncf_get_node_ptr("gamma2", nullptr);
    ASSERT_NE(g2, nullptr);
    g2->ndb_status |= ncf_ndb_st_connected | ncf_ndb_st_configured;
    EXPECT_EQ(receive(g2, request("FAC1", 2, 1)), ZEB_STS_ROLESMISMATCH);
    EXPECT_EQ(ncf_get_fac(g2, fac), nullptr);
    uint32_t n = 0;
    for (ncf_fac_t *q = fac->fdb_nlink; q != nullptr; q = q->fac_nlink)
        n++;
    EXPECT_EQ(n, 4u) << "own node, alpha, template, gamma";
}

TEST_F(NcfNegTest, TemplateAdmitsOnlyANodeWhoseAddressIsOfItsName)
{
    define(NCF_ROLE_TR, {{"gam*", NCF_ROLE_BE}});
    fac->fdb_status |= ncf_fdb_st_started;
    ncf_ndb_t *gamma = ncf_get_node_ptr("gamma", nullptr);
    gamma->ndb_status |= ncf_ndb_st_connected | ncf_ndb_st_configured;
    g_partner_sts = KNL_STS_REFUSED;
    EXPECT_EQ(receive(gamma, request("FAC1", 2, 4)), ZEB_STS_NODENOTCNFG);
    EXPECT_EQ(ncf_get_fac(gamma, fac), nullptr);
    EXPECT_TRUE(g_answers.empty());
}

// ---- both sides at once ----------------------------------------------------------------------------------

// The own node is a router with another router (gamma) and two back ends
// (alpha, beta).  The own router asks both back ends; each back end asks
// the own router too.  Whichever comes first, every pair ends gained once,
// each own pending request the peer's superseded is dropped, and the
// facility is initialised once.
TEST_F(NcfNegTest, PairsNegotiatedFromBothSidesEndOnceEach)
{
    define(NCF_ROLE_TR, {{"gamma", NCF_ROLE_TR}, {"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}}, {"beta"});
    fac->fdb_state |= ncf_fdb_state_tr_qrt;
    start();
    ASSERT_EQ(g_queries.size(), 1u) << "alpha is asked; beta is being connected";
    ASSERT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(fac->fdb_ng_cnt, 2u);

    // alpha's own request arrives while ours is out: ours is superseded.
    ASSERT_EQ(receive(nodes["alpha"], request("FAC1", 2, 4)), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(fac->fdb_ng_cnt, 1u);
    EXPECT_EQ(rcbs_under(block("alpha")), 0u);
    EXPECT_EQ(count(ncf_ev_zeb_be_gain, nodes["alpha"]), 1u);
    // Its late answer changes nothing.
    answer(g_queries[0], ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(count(ncf_ev_zeb_be_gain, nodes["alpha"]), 1u);
    EXPECT_EQ(count(ncf_ev_facility_init), 0u);
    EXPECT_EQ(nodes["alpha"]->ndb_reasons, 1u);

    // beta links and asks before our connect completes: the block waiting
    // for the link goes, and the facility is initialised.
    nodes["beta"]->ndb_status |= ncf_ndb_st_connected;
    ASSERT_EQ(receive(nodes["beta"], request("FAC1", 2, 4)), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(rcbs_under(nodes["beta"]), 0u);
    EXPECT_EQ(fac->fdb_ng_cnt, 0u);
    EXPECT_EQ(count(ncf_ev_facility_init), 1u);
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_initial, 0u);

    // Our accepted request to a peer that asks too: one gain only.
    ncf_fac_t *ab = block("alpha");
    ab->fac_event_bits &= ~(uint32_t)ncf_fev_zeb_be_gain;
    ncf_tr_negotiate_new_be(nodes["alpha"], fac);
    ASSERT_EQ(g_queries.size(), 2u);
    answer(g_queries[1], ZEB_STS_OK, 321, ncf_fdb_at_is_be);
    ASSERT_EQ(receive(nodes["alpha"], request("FAC1", 2, 4)), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(count(ncf_ev_zeb_be_gain, nodes["alpha"]), 2u) << "once before, once now";
    EXPECT_EQ(ab->fac_rfn, 77u);
    EXPECT_EQ(count(ncf_ev_facility_init), 1u);
    EXPECT_EQ(rcbs_under(fac) + rcbs_under(ab) + rcbs_under(nodes["alpha"]), 0u);
}

TEST_F(NcfNegTest, FacilityWithoutPairsIsInitialisedAtItsStart)
{
    define(NCF_ROLE_TR, {{"gamma", NCF_ROLE_TR}});
    start();
    EXPECT_EQ(count(ncf_ev_facility_up), 1u);
    EXPECT_EQ(count(ncf_ev_facility_init), 1u);
    start();
    EXPECT_EQ(count(ncf_ev_facility_init), 1u);
}

TEST_F(NcfNegTest, RoleAddsOpenOneNegotiationPerNewPair)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    start();
    ASSERT_EQ(g_queries.size(), 1u);
    // The definition repeats the roles it gave: nothing new to negotiate.
    EXPECT_EQ(ncf_add_be(nodes["alpha"], fac), ZEB_STS_OK);
    EXPECT_EQ(ncf_add_tr(self, fac), ZEB_STS_OK);
    EXPECT_EQ(g_queries.size(), 1u);
    // A new back end joins the started facility: it is configured and
    // negotiated.
    ncf_adr_t b = id_of("beta");
    ncf_ndb_t *beta = ncf_add_node_to_facility(fac, "beta", &b, NCF_ROLE_BE);
    ASSERT_NE(beta, nullptr);
    ncf_get_fac(beta, fac)->fac_be = 0; // defined, its role not yet added
    EXPECT_EQ(ncf_add_be(beta, fac), ZEB_STS_OK);
    EXPECT_NE(beta->ndb_status & ncf_ndb_st_configured, 0u);
    EXPECT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(g_connects[0], beta);
    dispatch();
    EXPECT_EQ(count(ncf_ev_mod_add_be, beta), 1u);
}

// ---- reconnection -----------------------------------------------------------------------------------------

TEST_F(NcfNegTest, LossSchedulesTheFirstRetryWithinOneToFiveSeconds)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    start();
    answer(g_queries[0], ZEB_STS_OK);
    answer(g_queries[1], ZEB_STS_OK);
    dispatch();
    g_queries.clear();

    // Both back ends are lost: one timer serves both reconnections.
    for (const char *n : {"alpha", "beta"}) {
        nodes[n]->ndb_status &= ~ncf_ndb_st_connected;
        ncf_report_fac_beloss(nodes[n], fac, block(n));
    }
    dispatch();
    EXPECT_NE(fac->fdb_tid, 0u);
    EXPECT_EQ(rcbs_under(fac), 2u);
    EXPECT_EQ(block("alpha")->fac_attr, 0u);
    tick(0);
    EXPECT_TRUE(g_connects.empty()) << "not at once";
    // Within five seconds both are connected again.
    for (int s = 0; s < 5 && g_connects.size() < 2; s++)
        tick(1);
    EXPECT_EQ(g_connects.size(), 2u);
    EXPECT_EQ(fac->fdb_tid, 0u);
    EXPECT_EQ(rcbs_under(fac), 0u);
    EXPECT_EQ(rcbs_under(nodes["alpha"]), 1u);
}

TEST_F(NcfNegTest, RetriesFollowTheNatureOfTheFailure)
{
    struct case_t {
        const char *what;
        bool at_connect;     // the connect fails, else the answer
        zeb_status_t sts;
        int64_t lo, hi;      // retry window in seconds, 0 0: no retry
    };
    const case_t cases[] = {
        {"peer software rejects the link", true, KNL_STS_REJECTED, 0, 0},
        {"peer unreachable", true, KNL_STS_UNREACH, 30, 34},
        {"connect collision", true, NCF_STS_E_ALRINPRGS, 5, 9},
        {"no such facility", false, ZEB_STS_FACNOTDEC, 0, 0},
        {"roles do not match", false, ZEB_STS_ROLESMISMATCH, 0, 0},
        {"node not configured", false, ZEB_STS_NODENOTCNFG, 0, 0},
        {"facility stopped", false, ZEB_STS_FACSTOPPED, 0, 0},
        {"router without quorum", false, ZEB_STS_TRNOQUO, 30, 34},
        {"link lost", false, QRM_STS_LINKFAIL, 30, 34},
        {"time-out", false, QRM_STS_TIMEOUT, 30, 34},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        define(NCF_ROLE_BE, {{"alpha", NCF_ROLE_TR}}, c.at_connect ? std::vector<std::string>{"alpha"}
                                                                   : std::vector<std::string>{});
        start();
        ncf_ndb_t *alpha = nodes["alpha"];
        if (c.at_connect) {
            ASSERT_EQ(g_connects.size(), 1u);
            uint32_t ctx = 0;
            ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(alpha, ncf_dt_rcb, &ctx));
            ASSERT_NE(rcb, nullptr);
            rdm_unlink(alpha, rcb);
            alpha->ndb_status &= ~ncf_ndb_st_connecting;
            rcb->rcb_fail_call(rcb, nullptr, c.sts);
        } else {
            ASSERT_EQ(g_queries.size(), 1u);
            answer(g_queries[0], c.sts);
            EXPECT_EQ(block("alpha")->fac_reasons, 0u) << "the failed pair drops its link reason";
        }
        dispatch();
        // The first outcome ends the initial negotiation either way.
        EXPECT_EQ(fac->fdb_ng_cnt, 0u);
        EXPECT_EQ(count(ncf_ev_facility_init), 1u);
        size_t before = g_connects.size() + g_queries.size();
        if (c.hi == 0) {
            EXPECT_EQ(fac->fdb_tid, 0u);
            EXPECT_EQ(rcbs_under(fac), 0u);
            tick(100);
            EXPECT_EQ(g_connects.size() + g_queries.size(), before);
        } else {
            EXPECT_EQ(rcbs_under(fac), 1u);
            tick(c.lo - 1);
            EXPECT_EQ(g_connects.size() + g_queries.size(), before) << "too early";
            for (int64_t s = c.lo - 1; s < c.hi && g_connects.size() + g_queries.size() == before; s++)
                tick(1);
            EXPECT_EQ(g_connects.size() + g_queries.size(), before + 1) << "retried within the window";
        }
        NcfTest::TearDown();
        tick(100000);
        NcfTest::SetUp();
        nodes.clear();
        g_queries.clear();
        g_connects.clear();
    }
}

TEST_F(NcfNegTest, NoReconnectionToARoleBeingRemoved)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    start();
    answer(g_queries[0], ZEB_STS_OK);
    answer(g_queries[1], ZEB_STS_OK);
    dispatch();
    // alpha's role is on its way out: its loss schedules nothing.
    block("alpha")->fac_be |= ncf_rol_mrkdel;
    ncf_report_fac_beloss(nodes["alpha"], fac, block("alpha"));
    dispatch();
    EXPECT_EQ(fac->fdb_tid, 0u);
    EXPECT_EQ(rcbs_under(fac), 0u);
    // A retry that finds the role marked meanwhile gives up.
    ncf_report_fac_beloss(nodes["beta"], fac, block("beta"));
    dispatch();
    ASSERT_EQ(rcbs_under(fac), 1u);
    nodes["beta"]->ndb_status &= ~ncf_ndb_st_connected;
    tick(5);
    ASSERT_EQ(rcbs_under(nodes["beta"]), 1u);
    block("beta")->fac_be |= ncf_rol_mrkdel;
    uint32_t ctx = 0;
    ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(nodes["beta"], ncf_dt_rcb, &ctx));
    rdm_unlink(nodes["beta"], rcb);
    rcb->rcb_fail_call(rcb, nullptr, KNL_STS_UNREACH);
    EXPECT_EQ(rcbs_under(fac), 0u);
    EXPECT_EQ(fac->fdb_tid, 0u);
}

TEST_F(NcfNegTest, WithoutTheListenerOnlyTheOwnNodeIsRetried)
{
    // The own node is router and back end; alpha is another back end.
    define(NCF_ROLE_TR | NCF_ROLE_BE, {{"alpha", NCF_ROLE_BE}});
    start();
    for (const sent_t &q : std::vector<sent_t>(g_queries))
        answer(q, ZEB_STS_OK);
    dispatch();
    g_queries.clear();
    ncf_schedule_reconnection(ncf_ev_zeb_be_gain, fac, ncf_get_fac(self, fac));
    ncf_schedule_reconnection(ncf_ev_zeb_be_gain, fac, block("alpha"));
    g_net = 0;
    tick(5);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].peer, self);
    EXPECT_EQ(rcbs_under(fac), 1u) << "alpha waits for the next expiry";
}

TEST_F(NcfNegTest, ReconnectTimerNamesTheFacilityByItsId)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    start();
    answer(g_queries[0], ZEB_STS_TRNOQUO);
    dispatch();
    ASSERT_NE(fac->fdb_tid, 0u);
    // Ids of no facility, and data of another size, find nothing.
    uint32_t stale = 0x7fffffff;
    ncf_hdl_reconnect_timeout(env_sbs_ncf, ncf_ev_reconnect_tmo, &stale, sizeof stale);
    ncf_hdl_reconnect_timeout(env_sbs_ncf, ncf_ev_reconnect_tmo, &stale, 2);
    ncf_fdb_t *as_pointer = fac;
    ncf_hdl_reconnect_timeout(env_sbs_ncf, ncf_ev_reconnect_tmo, &as_pointer, sizeof as_pointer);
    EXPECT_EQ(rcbs_under(fac), 1u);
    EXPECT_EQ(g_queries.size() + g_connects.size(), 1u);
    // The facility's own id runs the waiting reconnection.
    uint32_t id = fac->fdb_id;
    ncf_hdl_reconnect_timeout(env_sbs_ncf, ncf_ev_reconnect_tmo, &id, sizeof id);
    EXPECT_EQ(rcbs_under(fac), 0u);
    EXPECT_EQ(g_queries.size() + g_connects.size(), 2u);
    EXPECT_EQ(fac->fdb_tid, 0u);
}

// A peer block made from a template goes with its link while its
// reconnection waits for the retry timer: the expiry must not reach the
// freed block (it did, and read freed memory).
TEST_F(NcfNegTest, ReconnectionForgetsADeletedPeerBlock)
{
    define(NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    start();
    for (const sent_t &q : std::vector<sent_t>(g_queries))
        answer(q, ZEB_STS_OK);
    dispatch();
    g_queries.clear();
    ncf_schedule_reconnection(ncf_ev_zeb_be_gain, fac, block("alpha"));
    ASSERT_EQ(rcbs_under(fac), 1u);
    ncf_delete_fac(block("alpha"));
    EXPECT_EQ(rcbs_under(fac), 0u);
    tick(5);
    EXPECT_TRUE(g_queries.empty());
    EXPECT_TRUE(g_connects.empty());
}

} // namespace
