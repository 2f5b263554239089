// Role resignation, role deletion and facility deletion against a node
// database in one process: the peers' links are marked up by hand, the
// query/response manager runs with its sends caught (no link I/O), and the
// deletion's listeners are registered as the start-up registers them, after
// the recorder of the fixture.
#include "../ncf/ncf_fixture.h"

#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "ncf/qrm_int.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <algorithm>
#include <map>

using namespace ncf_test;

namespace {

constexpr uint32_t kOwnVers = 50200438;

// One caught packet: the peer, the facility id in its header, the body.
struct sent_t {
    ncf_ndb_t *to;
    uint32_t facid;
    uint32_t qual;
    uint16_t dsp_code;
    std::vector<uint8_t> body;
};
std::vector<sent_t> g_sent;

zeb_status_t catch_send(const nio_piece_t *pieces, ncf_ndb_t *p_ndb, int32_t)
{
    std::vector<uint8_t> pkt;
    for (const nio_piece_t *p = pieces; p->addr != nullptr; p++)
        pkt.insert(pkt.end(), static_cast<const uint8_t *>(p->addr), static_cast<const uint8_t *>(p->addr) + p->len);
    EXPECT_GE(pkt.size(), QRM_K_HDR_LEN + QRM_K_BODYLEN_LEN);
    qrm_msg_hdr_t hdr;
    std::memcpy(&hdr, pkt.data(), sizeof hdr);
    g_sent.push_back({p_ndb, hdr.facid, hdr.qual, hdr.dsp_code,
                      std::vector<uint8_t>(pkt.begin() + QRM_K_HDR_LEN + QRM_K_BODYLEN_LEN, pkt.end())});
    return ZEB_STS_OK;
}
int same_arch(const ncf_ndb_t *, uint32_t, ddc_marshal_operation_t *)
{
    return 0;
}
zeb_status_t no_remove(ncf_ndb_t *, zeb_status_t)
{
    return ZEB_STS_OK;
}
int valid_ndb(const ncf_ndb_t *p)
{
    return ncf_is_valid_ndb(p);
}
const qrm_peer_ops_t kOps = {ncf_check_facility_link, ncf_find_fdb_by_facid, same_arch,   ncf_check_node_version,
                             no_remove,               ncf_disconnect_link,   catch_send,  ncf_get_own_ndb,
                             valid_ndb,               ncf_recheck_fdb,       nullptr};

int64_t g_now = 2000000000;
int64_t fake_clock()
{
    return g_now;
}

// What a loss event found when its listeners ran: was the node's block
// still in the facility?
std::map<uint32_t, std::vector<bool>> g_block_at_loss;
void block_probe(uint32_t, uint32_t code, void *data, uint32_t len)
{
    ncf_event_data_t d;
    ASSERT_GE(len, sizeof d);
    std::memcpy(&d, data, sizeof d);
    g_block_at_loss[code].push_back(ncf_recheck_fdb(d.p_fdb) != nullptr && ncf_get_fac(d.p_ndb, d.p_fdb) != nullptr);
}

bool trace_remembered(const char *fmt_part)
{
    struct ctx_t {
        const char *want;
        bool found;
    } c{fmt_part, false};
    err_trace_history_walk(
        [](void *user, const char *fmt) {
            auto *c = static_cast<ctx_t *>(user);
            if (fmt != nullptr && std::strstr(fmt, c->want) != nullptr)
                c->found = true;
        },
        &c);
    return c.found;
}

class NcfDelTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            ASSERT_EQ(ncf_first_call(), ZEB_STS_OK);
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            qrm_test_set_ops(&kOps);
            ncf_declare_query_contexts();
            tim_test_set_clock(fake_clock);
            for (uint32_t code : {ncf_ev_zeb_fe_loss, ncf_ev_zeb_be_loss, ncf_ev_fe_zeb_loss, ncf_ev_be_zeb_loss})
                evt_listen_ex(env_sbs_ncf, code, block_probe, "env_sbs_ncf TEST_PROBE");
            // The deletion's listeners, in the start-up's order.
            for (uint32_t code : {ncf_ev_mod_del_fe, ncf_ev_mod_del_tr, ncf_ev_mod_del_be, ncf_ev_facility_del})
                evt_listen_ex(env_sbs_ncf, code, ncf_role_del_mapper, "env_sbs_ncf ncf_role_del_mapper");
            evt_listen_ex(env_sbs_ncf, ncf_ev_facility_down, ncf_delete_facility, "env_sbs_ncf ncf_delete_facility");
            evt_listen_ex(env_sbs_ncf, ncf_ev_fe_role_down, ncf_del_node_fe_role, "env_sbs_ncf ncf_del_node_fe_role");
            evt_listen_ex(env_sbs_ncf, ncf_ev_tr_role_down, ncf_del_node_tr_role, "env_sbs_ncf ncf_del_node_tr_role");
            evt_listen_ex(env_sbs_ncf, ncf_ev_be_role_down, ncf_del_node_be_role, "env_sbs_ncf ncf_del_node_be_role");
            evt_listen_ex(env_sbs_ncf, ncf_ev_set_del, ncf_set_del_handler, "env_sbs_ncf ncf_set_del_handler");
        });
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        g_sent.clear();
        g_block_at_loss.clear();
    }
    void TearDown() override
    {
        // Timers of a test must not fire into the next one.
        g_now += 3600;
        (void)tim_dispatch();
        NcfTest::TearDown();
        g_sent.clear();
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;
    uint32_t next_rfn = 100;

    // A started facility in which the own node holds `own` roles, with
    // peers, each configured on its link (one facility reference), linked
    // and of our protocol version.
    ncf_fdb_t *define(const char *name, uint32_t own, std::initializer_list<std::pair<const char *, uint32_t>> peers)
    {
        ncf_fdb_t *f = ncf_add_facility(name, "selfnode", own, 0, 0);
        EXPECT_NE(f, nullptr);
        ncf_adr_t sid = id_of("selfnode");
        EXPECT_NE(ncf_add_node_to_facility(f, "selfnode", &sid, own), nullptr);
        self = ncf_get_own_ndb();
        for (const auto &p : peers) {
            ncf_adr_t id = id_of(p.first);
            ncf_ndb_t *n = ncf_add_node_to_facility(f, p.first, &id, p.second);
            EXPECT_NE(n, nullptr);
            n->ndb_status |= ncf_ndb_st_configured | ncf_ndb_st_connected;
            n->ndb_faccnt++;
            n->ndb_vers = kOwnVers;
        }
        f->fdb_status |= ncf_fdb_st_started;
        dispatch();
        seen().clear();
        return f;
    }
    static ncf_ndb_t *node(const char *name)
    {
        return ncf__get_node_ptr_in_ndb(name);
    }
    ncf_fac_t *blk(const char *name, ncf_fdb_t *f = nullptr)
    {
        return ncf_get_fac(node(name), f != nullptr ? f : fac);
    }
    // The pair of the own node with a peer negotiated: the facility id the
    // peer gave, its link reason, its gain reported.
    void negotiate(const char *name, uint32_t gain_evt, ncf_fdb_t *f = nullptr)
    {
        f = f != nullptr ? f : fac;
        ncf_fac_t *b = blk(name, f);
        ASSERT_NE(b, nullptr);
        b->fac_rfn = next_rfn++;
        ncf_incr_reasons(gain_evt, node(name), b);
        switch (gain_evt) {
        case ncf_ev_zeb_fe_gain:
            b->fac_event_bits |= ncf_fev_zeb_fe_gain;
            b->fac_fe |= ncf_rol_cur;
            break;
        case ncf_ev_zeb_be_gain:
            b->fac_event_bits |= ncf_fev_zeb_be_gain;
            break;
        case ncf_ev_be_zeb_gain:
            b->fac_event_bits |= ncf_fev_be_zeb_gain;
            break;
        case ncf_ev_fe_zeb_gain:
            b->fac_event_bits |= ncf_fev_fe_zeb_gain;
            b->fac_tr |= ncf_rol_cur;
            break;
        }
    }
    // A role control block of evt waiting under `where` (a facility, a
    // node-in-facility block or a node block).
    ncf_rcb_t *rcb(void *where, uint32_t evt, ncf_fac_t *peer, uint32_t reasons = 0)
    {
        ncf_rcb_t *r = ncf_get_rcb();
        r->rcb_event = evt;
        r->rcb_fdbe = fac;
        r->rcb_facb = peer;
        r->rcb_reason_bits = reasons;
        if (reasons & ncf_rcb_init)
            fac->fdb_ng_cnt++;
        rdm_link(where, r);
        return r;
    }
    static uint32_t rcbs_under(void *where)
    {
        uint32_t n = 0, ctx = 0;
        while (rdm_find(where, ncf_dt_rcb, &ctx) != nullptr)
            n++;
        return n;
    }
    static uint32_t rcbs_alive()
    {
        return rcbs_under(ncf_g_roots.rcb_root);
    }
    void change(uint8_t subtype, ncf_ndb_t *n)
    {
        ncf_msg_t m{};
        m.ncf_msg_hdr = {NCF_MSG_TYPE, subtype};
        ncf_cfg_dispatch(n, fac, &m);
    }
    static ncf_msg_t header(uint8_t subtype)
    {
        ncf_msg_t m{};
        m.ncf_msg_hdr = {NCF_MSG_TYPE, subtype};
        return m;
    }
    std::vector<ncf_ndb_t *> sent_to(uint8_t subtype) const
    {
        std::vector<ncf_ndb_t *> v;
        for (const sent_t &s : g_sent)
            if (s.body.size() >= 2 && s.body[1] == subtype)
                v.push_back(s.to);
        return v;
    }
    static size_t index_of(uint32_t code, size_t from = 0)
    {
        for (size_t i = from; i < seen().size(); i++)
            if (seen()[i].code == code)
                return i;
        return SIZE_MAX;
    }
    static size_t count_of(uint32_t code)
    {
        return (size_t)std::count_if(seen().begin(), seen().end(), [code](const seen_t &s) { return s.code == code; });
    }
};

// The local router role goes: one router resignation to every front end
// and back end it is paired with, every pair's loss queued while the
// blocks are in place, and only then the nodes leave.
TEST_F(NcfDelTest, LocalRouterResignsToEveryFrontEndAndBackEndBeforeAnyBlockLeaves)
{
    fac = define("FAC1", NCF_ROLE_TR,
                 {{"alpha", NCF_ROLE_FE}, {"beta", NCF_ROLE_FE}, {"gamma", NCF_ROLE_BE}, {"delta", NCF_ROLE_TR}});
    negotiate("alpha", ncf_ev_zeb_fe_gain);
    negotiate("beta", ncf_ev_zeb_fe_gain);
    negotiate("gamma", ncf_ev_zeb_be_gain);
    // A negotiation with the back end still out: cancelled, its answer
    // will find the block marked.
    ncf_rcb_t *out = rcb(blk("gamma"), ncf_ev_zeb_be_gain, blk("gamma"), ncf_rcb_facupd);

    change(ncf_k_del_tr, self);

    // Turn 1, before any listener ran: one query to the three, header
    // only, 88 bytes, with the facility ids the peers gave.
    std::vector<ncf_ndb_t *> to = sent_to(ncf_k_tr_rsn);
    std::sort(to.begin(), to.end());
    std::vector<ncf_ndb_t *> want{node("alpha"), node("beta"), node("gamma")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(to, want);
    ASSERT_EQ(g_sent.size(), 3u);
    std::vector<uint8_t> body(NCF_MSG_SIZE, 0);
    body[0] = NCF_MSG_TYPE;
    body[1] = ncf_k_tr_rsn;
    for (const sent_t &s : g_sent) {
        EXPECT_EQ(s.body, body);
        EXPECT_EQ(s.dsp_code, NCF_DSP_CODE);
        EXPECT_EQ(s.qual, QRM_QUAL_QRY_NR);
        EXPECT_EQ(s.facid, ncf_get_fac(s.to, fac)->fac_rfn);
    }
    EXPECT_NE(out->rcb_reason_bits & ncf_rcb_mrkdel, 0u);
    EXPECT_EQ(rcbs_under(blk("gamma")), 0u);
    EXPECT_EQ(fac->fdb_attr & ncf_fdb_at_is_zeb, 0u);
    EXPECT_NE(blk("selfnode")->fac_tr & ncf_rol_mrkdel, 0u);
    // The links stay for the messages; the counts follow the blocks.
    for (const char *n : {"alpha", "beta", "gamma"}) {
        EXPECT_EQ(blk(n)->fac_reasons, 0u) << n;
        EXPECT_EQ(node(n)->ndb_reasons, 0u) << n;
        EXPECT_NE(node(n)->ndb_status & ncf_ndb_st_connected, 0u) << n;
    }

    dispatch();
    size_t del = index_of(ncf_ev_mod_del_tr), down = index_of(ncf_ev_tr_role_down);
    ASSERT_NE(del, SIZE_MAX);
    ASSERT_NE(down, SIZE_MAX);
    EXPECT_EQ(count_of(ncf_ev_zeb_fe_loss), 2u);
    EXPECT_EQ(count_of(ncf_ev_zeb_be_loss), 1u);
    for (uint32_t loss : {ncf_ev_zeb_fe_loss, ncf_ev_zeb_be_loss})
        for (size_t i = index_of(loss); i != SIZE_MAX; i = index_of(loss, i + 1))
            EXPECT_LT(i, down);
    EXPECT_EQ(g_block_at_loss[ncf_ev_zeb_fe_loss], (std::vector<bool>{true, true}));
    EXPECT_EQ(g_block_at_loss[ncf_ev_zeb_be_loss], (std::vector<bool>{true}));

    // Turn 3: without the router role nobody but the other router is a
    // partner; the front ends and the back end leave, their links go.
    for (const char *n : {"alpha", "beta", "gamma"})
        EXPECT_EQ(blk(n), nullptr) << n;
    EXPECT_NE(blk("delta"), nullptr);
    EXPECT_NE(blk("selfnode"), nullptr);
    EXPECT_EQ(g_sent.size(), 3u);
}

// A facility delete runs in its turns: the change (delete pending, peers
// told), the facility-deleted event, the stop (links released, marked for
// deletion), and 3 seconds later the removal.
TEST_F(NcfDelTest, FacilityDeleteCompletesInItsTurns)
{
    fac = define("FAC1", NCF_ROLE_TR | NCF_ROLE_BE,
                 {{"alpha", NCF_ROLE_FE}, {"beta", NCF_ROLE_BE}, {"gamma", NCF_ROLE_TR}});
    // alpha and gamma stay linked for another facility; beta's link holds
    // only this facility's pair.
    ncf_fdb_t *other = define("FAC2", NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}, {"gamma", NCF_ROLE_BE}});
    negotiate("alpha", ncf_ev_zeb_fe_gain);
    negotiate("beta", ncf_ev_zeb_be_gain);
    negotiate("gamma", ncf_ev_be_zeb_gain);
    negotiate("alpha", ncf_ev_zeb_fe_gain, other);
    negotiate("gamma", ncf_ev_zeb_be_gain, other);
    ncf_rcb_t *waiting = rcb(fac, ncf_ev_zeb_be_gain, blk("beta"), ncf_rcb_init);
    ncf_rcb_t *asking = rcb(blk("gamma"), ncf_ev_be_zeb_gain, blk("gamma"), ncf_rcb_facupd);
    uint32_t fid = fac->fdb_id;
    uint32_t sent_before = node("alpha")->ndb_cn_ncf_queries_sent;

    change(ncf_k_fac_del, self);

    // Turn 0, the change itself.
    EXPECT_NE(fac->fdb_state & ncf_fdb_state_delpend, 0u);
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_started, 0u);
    EXPECT_EQ(fac->fdb_ng_cnt, 0u);
    EXPECT_NE(asking->rcb_reason_bits & ncf_rcb_mrkdel, 0u);
    EXPECT_EQ(rcbs_under(fac), 0u);
    (void)waiting; // freed
    std::vector<ncf_ndb_t *> to = sent_to(ncf_k_fac_del);
    std::sort(to.begin(), to.end());
    std::vector<ncf_ndb_t *> want{node("alpha"), node("gamma")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(to, want) << "beta's link broke with its last reason: it learns from the link";
    EXPECT_EQ(node("alpha")->ndb_cn_ncf_queries_sent, sent_before + 1);
    EXPECT_EQ(node("beta")->ndb_status & ncf_ndb_st_connected, 0u);
    for (const sent_t &s : g_sent) {
        EXPECT_EQ(s.body.size(), (size_t)NCF_MSG_SIZE);
        EXPECT_EQ(s.facid, ncf_get_fac(s.to, fac)->fac_rfn);
    }

    dispatch();
    // Turns 1 and 2: the deletion event, then the stop, after the losses.
    size_t del = index_of(ncf_ev_facility_del), down = index_of(ncf_ev_facility_down);
    ASSERT_LT(del, down);
    ASSERT_NE(down, SIZE_MAX);
    EXPECT_EQ(count_of(ncf_ev_zeb_fe_loss), 1u);
    EXPECT_EQ(count_of(ncf_ev_be_zeb_loss), 1u);
    // beta's pair went with its link: the link's loss reports it.
    EXPECT_EQ(count_of(ncf_ev_zeb_be_loss), 1u);
    EXPECT_EQ(count_of(ncf_ev_link_loss), 1u);
    EXPECT_LT(index_of(ncf_ev_zeb_fe_loss), down);
    EXPECT_EQ(ncf_get_fdb_by_id(fid), fac);
    EXPECT_EQ(fac->fdb_status & ncf_fdb_st_started, 0u);
    EXPECT_NE(fac->fdb_status & ncf_fdb_st_markdel, 0u);
    EXPECT_EQ(blk("alpha")->fac_rfn, 0u);
    // Links released by this facility only: alpha's and gamma's stay.
    EXPECT_EQ(node("alpha")->ndb_faccnt, 1u);
    EXPECT_NE(node("alpha")->ndb_status & ncf_ndb_st_connected, 0u);
    EXPECT_EQ(node("beta")->ndb_faccnt, 0u);

    // A second stop (a stray event) must not release the links again.
    ncf_post_event(ncf_ev_facility_down, self, fac);
    dispatch();
    EXPECT_EQ(node("alpha")->ndb_faccnt, 1u);

    // Not before 3 seconds.
    g_now += 2;
    (void)tim_dispatch();
    dispatch();
    EXPECT_EQ(ncf_get_fdb_by_id(fid), fac);
    g_now += 1;
    (void)tim_dispatch();
    dispatch();
    EXPECT_EQ(ncf_get_fdb_by_id(fid), nullptr);
    EXPECT_EQ(ncf_find_fdb_by_name("FAC1"), nullptr);
    // beta was in no other facility: its node block went; the others stay.
    EXPECT_EQ(node("beta"), nullptr);
    EXPECT_NE(blk("alpha", other), nullptr);
    EXPECT_NE(blk("gamma", other), nullptr);
    EXPECT_NE(ncf_get_own_ndb(), nullptr);
    // The marked block still waits for its answer.
    EXPECT_EQ(rcbs_alive(), 1u);
    ncf_free_rcb(asking);
}

// The answer to a facility delete, for a sender that has a block here and
// for ones that must be ignored (the ACP used to stop on a stray one).
TEST_F(NcfDelTest, FacilityDeleteNoticeIsActedOnOnlyFromAPartner)
{
    fac = define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}, {"beta", NCF_ROLE_BE}});
    ncf_fdb_t *other = define("FAC2", NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}, {"gamma", NCF_ROLE_FE}});
    negotiate("alpha", ncf_ev_zeb_fe_gain);
    negotiate("alpha", ncf_ev_zeb_fe_gain, other);
    ncf_msg_t m = header(ncf_k_fac_del);

    // Stray: gamma has no block in FAC1; an unknown facility (none); a
    // sender whose link is down.
    struct stray_t {
        ncf_ndb_t *from;
        ncf_fdb_t *f;
        const char *why;
    };
    ncf_ndb_t *beta = node("beta");
    beta->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    for (const stray_t &s : {stray_t{node("gamma"), fac, "no block"}, stray_t{node("alpha"), nullptr, "no facility"},
                             stray_t{beta, fac, "not linked"}}) {
        uint32_t ignored = ncf_del_ignored_count();
        EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, s.from, s.f), NCF_STS_S_NORMAL) << s.why;
        EXPECT_EQ(ncf_del_ignored_count(), ignored + 1) << s.why;
    }
    EXPECT_TRUE(trace_remembered("ignored: %s"));
    dispatch();
    EXPECT_TRUE(seen().empty());

    // From alpha: its pair's loss, its facility id forgotten, the block
    // kept and marked (alpha is no template).
    ncf_fac_t *a = blk("alpha");
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, node("alpha"), fac), NCF_STS_S_NORMAL);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_zeb_fe_loss}));
    EXPECT_EQ(a->fac_reasons, 0u);
    EXPECT_EQ(a->fac_rfn, 0u);
    EXPECT_NE(a->fac_event_bits & ncf_fev_delete_loss, 0u);
    EXPECT_EQ(blk("alpha"), a);
    EXPECT_EQ(node("alpha")->ndb_reasons, 1u) << "the other facility's pair keeps the link";

    // A late repeat finds nothing left to lose.
    seen().clear();
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, node("alpha"), fac), NCF_STS_S_NORMAL);
    dispatch();
    EXPECT_TRUE(seen().empty());
}

TEST_F(NcfDelTest, FacilityDeleteFromATemplatedNodeRemovesItsBlockAtOnce)
{
    fac = define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}, {"beta", NCF_ROLE_BE}});
    negotiate("alpha", ncf_ev_zeb_fe_gain);
    negotiate("beta", ncf_ev_zeb_be_gain);
    node("alpha")->ndb_status |= ncf_ndb_st_fromtemplate;
    ncf_msg_t m = header(ncf_k_fac_del);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &m, NCF_MSG_SIZE, node("alpha"), fac), NCF_STS_S_NORMAL);
    EXPECT_EQ(blk("alpha"), nullptr);
    // Its only reason went: the link broke and reported the loss, once.
    dispatch();
    EXPECT_EQ(count_of(ncf_ev_zeb_fe_loss), 1u);
    EXPECT_EQ(count_of(ncf_ev_link_loss), 1u);
    EXPECT_NE(blk("beta"), nullptr);
}

// Resignations received: acted on only from a linked sender holding the
// role the message speaks for; the loss is reported here only while the
// link keeps other reasons (otherwise the link's loss reports it).
TEST_F(NcfDelTest, ResignationsReceived)
{
    fac = define("FAC1", NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE,
                 {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_BE}, {"gamma", NCF_ROLE_FE}});
    ncf_fdb_t *other = define("FAC2", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}});
    negotiate("alpha", ncf_ev_be_zeb_gain); // own back end with router alpha
    negotiate("alpha", ncf_ev_zeb_be_gain, other);
    negotiate("beta", ncf_ev_zeb_be_gain); // own router with back end beta
    negotiate("gamma", ncf_ev_zeb_fe_gain);
    ncf_msg_t tr = header(ncf_k_tr_rsn), be = header(ncf_k_be_rsn);

    // Not from a holder of the role: gamma (a front end) resigning as a
    // router or a back end; beta resigning as a router.  Not linked: a
    // router whose link is down.  Nothing changes.
    uint32_t ignored = ncf_del_ignored_count();
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &tr, 2, node("gamma"), fac), ZEB_STS_OK);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &be, 2, node("gamma"), fac), ZEB_STS_OK);
    blk("beta")->fac_reasons |= ncf_rsn_betrlnk; // would be dropped if the role were not checked
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &tr, 2, node("beta"), fac), ZEB_STS_OK);
    blk("beta")->fac_reasons &= ~(uint32_t)ncf_rsn_betrlnk;
    node("alpha")->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &tr, 2, node("alpha"), fac), ZEB_STS_OK);
    node("alpha")->ndb_status |= ncf_ndb_st_connected;
    EXPECT_EQ(ncf_del_ignored_count(), ignored + 4);
    EXPECT_EQ(blk("gamma")->fac_reasons, (uint32_t)ncf_rsn_trfelnk);
    EXPECT_EQ(blk("alpha")->fac_reasons, (uint32_t)ncf_rsn_betrlnk);
    dispatch();
    EXPECT_TRUE(seen().empty());

    // Router alpha resigns: its link keeps FAC2's pair, so the back end's
    // loss of it is reported here.
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &tr, 2, node("alpha"), fac), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_be_zeb_loss}));
    EXPECT_EQ(blk("alpha")->fac_reasons, 0u);
    EXPECT_EQ(node("alpha")->ndb_reasons, 1u);

    // Back end beta resigns: its only reason goes with it, the link breaks
    // and the link's loss reports the pair, once; the facility id is
    // forgotten.
    seen().clear();
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &be, 2, node("beta"), fac), ZEB_STS_OK);
    dispatch();
    EXPECT_EQ(codes(), (std::vector<uint32_t>{ncf_ev_zeb_be_loss, ncf_ev_link_loss}));
    EXPECT_EQ(blk("beta")->fac_rfn, 0u);
    // The second time there is nothing to resign from.
    seen().clear();
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &be, 2, node("beta"), fac), ZEB_STS_OK);
    dispatch();
    EXPECT_TRUE(seen().empty());
}

// A peer role deleted where the local node pairs with it; a back end whose
// link is down sends nothing and only frees the pending negotiations.
TEST_F(NcfDelTest, PeerRoleDeletedOnTheLocalSide)
{
    fac = define("FAC1", NCF_ROLE_TR | NCF_ROLE_BE,
                 {{"alpha", NCF_ROLE_FE}, {"beta", NCF_ROLE_BE}, {"gamma", NCF_ROLE_BE}, {"delta", NCF_ROLE_TR}});
    ncf_fdb_t *other = define("FAC2", NCF_ROLE_TR, {{"alpha", NCF_ROLE_FE}, {"beta", NCF_ROLE_BE}, {"delta", NCF_ROLE_BE}});
    negotiate("alpha", ncf_ev_zeb_fe_gain);
    negotiate("alpha", ncf_ev_zeb_fe_gain, other);
    negotiate("beta", ncf_ev_zeb_be_gain);
    negotiate("beta", ncf_ev_zeb_be_gain, other);
    negotiate("delta", ncf_ev_be_zeb_gain);
    negotiate("delta", ncf_ev_zeb_be_gain, other);
    // gamma's link is down: its negotiation waits for the retry timer and
    // for the link (an initial one, counted).
    ncf_rcb_t *r1 = rcb(fac, ncf_ev_zeb_be_gain, blk("gamma"), ncf_rcb_init);
    ncf_rcb_t *r2 = rcb(node("gamma"), ncf_ev_zeb_be_gain, blk("gamma"), ncf_rcb_link);
    ncf_rcb_t *keep = rcb(fac, ncf_ev_zeb_be_gain, blk("beta"));
    (void)r1;
    (void)r2;

    struct row_t {
        const char *name;
        uint8_t subtype;   // the change
        uint8_t told;      // what the peer gets (0: nothing)
        uint32_t loss;     // the loss event (0: none)
    };
    const row_t rows[] = {
        {"gamma", ncf_k_del_be, 0, 0},
        {"alpha", ncf_k_del_fe, ncf_k_tr_noq, ncf_ev_zeb_fe_loss},
        {"beta", ncf_k_del_be, ncf_k_tr_rsn, ncf_ev_zeb_be_loss},
        {"delta", ncf_k_del_tr, ncf_k_be_rsn, ncf_ev_be_zeb_loss},
    };
    for (const row_t &r : rows) {
        g_sent.clear();
        seen().clear();
        uint32_t reasons = node(r.name)->ndb_reasons;
        change(r.subtype, node(r.name));
        if (r.told != 0) {
            ASSERT_EQ(g_sent.size(), 1u) << r.name;
            EXPECT_EQ(g_sent[0].to, node(r.name)) << r.name;
            EXPECT_EQ(g_sent[0].body.size(), (size_t)NCF_MSG_SIZE) << r.name;
            EXPECT_EQ(g_sent[0].body[1], r.told) << r.name;
            EXPECT_EQ(node(r.name)->ndb_reasons, reasons - 1) << r.name;
        } else {
            EXPECT_TRUE(g_sent.empty()) << r.name;
            // Only gamma's negotiations went; beta's waits on.
            EXPECT_EQ(fac->fdb_ng_cnt, 0u);
            EXPECT_EQ(rcbs_under(fac), 1u);
            EXPECT_EQ(rcbs_alive(), 1u);
        }
        dispatch();
        if (r.loss != 0)
            EXPECT_EQ(count_of(r.loss), 1u) << r.name;
        else
            EXPECT_EQ(count_of(ncf_ev_zeb_be_loss), 0u) << r.name;
        // The node had only that role here: it left the facility, and
        // stays in the database for the other one.
        EXPECT_EQ(blk(r.name), nullptr) << r.name;
    }
    // beta left the facility: its waiting negotiation went with it.
    EXPECT_EQ(rcbs_alive(), 0u);
    (void)keep;
    EXPECT_EQ(node("gamma"), nullptr) << "gamma was in no other facility";
    EXPECT_NE(node("alpha"), nullptr);
}

// Role down: a node that keeps another role stays, marked; one with none
// left leaves, and its node block goes when it is in no other facility.
TEST_F(NcfDelTest, RoleDownKeepsANodeWithAnotherRole)
{
    fac = define("FAC1", NCF_ROLE_TR | NCF_ROLE_FE,
                 {{"alpha", NCF_ROLE_TR | NCF_ROLE_BE}, {"beta", NCF_ROLE_TR}, {"gamma", NCF_ROLE_FE | NCF_ROLE_BE}});
    (void)define("FAC2", NCF_ROLE_TR, {{"gamma", NCF_ROLE_FE}});
    ncf_fac_t *a = blk("alpha");
    a->fac_tr |= ncf_rol_quorum | ncf_rol_qmaster | ncf_rol_cur;
    a->fac_be |= ncf_rol_quorum | ncf_rol_qmaster;

    change(ncf_k_del_tr, node("alpha"));
    dispatch();
    EXPECT_EQ(blk("alpha"), a);
    EXPECT_EQ(a->fac_tr, (uint32_t)(ncf_rol_maydel | ncf_rol_mrkdel));
    EXPECT_EQ(a->fac_be, (uint32_t)ncf_rol_cfg);

    change(ncf_k_del_tr, node("beta"));
    dispatch();
    EXPECT_EQ(blk("beta"), nullptr);
    EXPECT_EQ(node("beta"), nullptr);

    // A repeated change for a node that left does nothing (it holds no
    // link reference of this facility any more).
    ncf_ndb_t *g = node("gamma");
    change(ncf_k_del_be, g);
    change(ncf_k_del_fe, g);
    dispatch();
    EXPECT_EQ(blk("gamma"), nullptr);
    uint32_t faccnt = g->ndb_faccnt;
    EXPECT_EQ(faccnt, 1u) << "FAC2's reference";
    ncf_post_event(ncf_ev_fe_role_down, g, fac);
    dispatch();
    EXPECT_EQ(g->ndb_faccnt, faccnt);
}

// The local front end deleted while a router is being asked: nothing is
// sent (the answer finds no front end).  When the routers then leave with
// the role, the outstanding search block is marked, so that its late
// answer touches no block that is gone.
TEST_F(NcfDelTest, LocalFrontEndDeletedDuringASearchSendsNothing)
{
    fac = define("FAC1", NCF_ROLE_FE, {{"alpha", NCF_ROLE_TR}, {"beta", NCF_ROLE_TR}});
    ncf_rcb_t *asking = rcb(blk("alpha"), ncf_ev_fe_zeb_gain, blk("alpha"), ncf_rcb_curzeb | ncf_rcb_facupd);
    ncf_incr_reasons(ncf_ev_fe_zeb_gain, node("alpha"), blk("alpha"));
    fac->fdb_trsrch = ncf_asking;
    change(ncf_k_del_fe, self);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(fac->fdb_attr & ncf_fdb_at_is_fe, 0u);
    EXPECT_EQ(asking->rcb_reason_bits & ncf_rcb_mrkdel, 0u) << "the answer ends the search itself";
    dispatch();
    EXPECT_EQ(fac->fdb_trsrch, ncf_unused);
    EXPECT_EQ(blk("alpha"), nullptr);
    EXPECT_NE(asking->rcb_reason_bits & ncf_rcb_mrkdel, 0u);
    ncf_free_rcb(asking);
}

// A router the local front end is still connecting to is deleted: the
// search block waiting for its link goes and the search starts again (it
// finds no other router here, so it connects nowhere).
TEST_F(NcfDelTest, RouterDeletedWhileTheFrontEndConnectsToIt)
{
    fac = define("FAC1", NCF_ROLE_FE, {{"alpha", NCF_ROLE_TR}});
    node("alpha")->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    rcb(node("alpha"), ncf_ev_fe_zeb_gain, blk("alpha"), ncf_rcb_curzeb | ncf_rcb_link);
    fac->fdb_trsrch = ncf_cncting;
    change(ncf_k_del_tr, node("alpha"));
    EXPECT_EQ(rcbs_under(node("alpha")), 0u);
    EXPECT_NE(fac->fdb_trsrch, ncf_cncting);
    EXPECT_NE(fac->fdb_trsrch, ncf_unused);
    EXPECT_TRUE(g_sent.empty());
    dispatch();
    EXPECT_EQ(blk("alpha"), nullptr);
}

TEST_F(NcfDelTest, RemovalOfRoleControlBlocks)
{
    fac = define("FAC1", NCF_ROLE_TR, {{"alpha", NCF_ROLE_BE}, {"beta", NCF_ROLE_BE}});
    ncf_fac_t *a = blk("alpha"), *b = blk("beta");
    // Under the facility: only alpha's blocks of the event, unless the
    // event is the router search's (its blocks have no fixed peer).
    rcb(fac, ncf_ev_zeb_be_gain, a, ncf_rcb_init);
    rcb(fac, ncf_ev_zeb_be_gain, b);
    rcb(fac, ncf_ev_fe_zeb_gain, nullptr);
    ncf_rmv_role_rcbs_from_fdb_list(ncf_ev_zeb_be_gain, a, fac);
    EXPECT_EQ(rcbs_under(fac), 2u);
    EXPECT_EQ(fac->fdb_ng_cnt, 0u);
    ncf_rmv_role_rcbs_from_fdb_list(ncf_ev_fe_zeb_gain, a, fac);
    EXPECT_EQ(rcbs_under(fac), 1u);

    // Under a peer block: marked, not freed; statuses say whether any was.
    ncf_rcb_t *m = rcb(a, ncf_ev_zeb_be_gain, a, ncf_rcb_facupd | ncf_rcb_init);
    EXPECT_EQ(ncf_rmv_role_rcbs_from_fac_list(ncf_ev_be_zeb_gain, a, fac), NCF_STS_E_NORCB);
    EXPECT_EQ(ncf_rmv_role_rcbs_from_fac_list(ncf_ev_zeb_be_gain, a, fac), NCF_STS_S_NORMAL);
    EXPECT_EQ(m->rcb_reason_bits, (uint32_t)(ncf_rcb_facupd | ncf_rcb_mrkdel));
    EXPECT_EQ(rcbs_under(a), 0u);
    EXPECT_EQ(fac->fdb_ng_cnt, 0u);
    ncf_free_rcb(m);

    // Under a node: only the facility's blocks of the event.
    ncf_rcb_t *mine = rcb(node("alpha"), ncf_ev_zeb_be_gain, a, ncf_rcb_link);
    ncf_rcb_t *foreign = rcb(node("alpha"), ncf_ev_zeb_be_gain, a, ncf_rcb_link);
    foreign->rcb_fdbe = nullptr;
    EXPECT_EQ(ncf_rmv_role_rcbs_from_ndb_list(ncf_ev_zeb_be_gain, node("alpha"), fac), NCF_STS_S_NORMAL);
    EXPECT_EQ(ncf_rmv_role_rcbs_from_ndb_list(ncf_ev_zeb_be_gain, node("alpha"), fac), NCF_STS_E_NORCB);
    EXPECT_EQ(rcbs_under(node("alpha")), 1u);
    (void)mine;
    ncf_free_node_fac_rcbs(nullptr, node("alpha"));
    EXPECT_EQ(rcbs_under(node("alpha")), 0u);

    // Everything under the facility, with its timers.
    (void)tim_set_timer(env_sbs_ncf, ncf_ev_schedule_reevaluation, nullptr, 0, 60, &fac->fdb_tidld);
    uint32_t timers = tim_timed_count();
    ncf_free_fac_rcbs(fac);
    EXPECT_EQ(rcbs_under(fac), 0u);
    EXPECT_EQ(fac->fdb_tidld, 0u);
    EXPECT_EQ(tim_timed_count(), timers - 1);
    EXPECT_EQ(rcbs_alive(), 0u);
}

} // namespace
