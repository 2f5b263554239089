// Broadcast destinations: the event masks a front end or back end sends its
// routers, the router's event-mask blocks, and the two look-ups.
//
// The own node "selfnode" is front end, router and back end of facility
// EMS; "alpha" is its router (current for the front end, linked for the
// back end), "beta" a front end and "gamma" a back end that send this
// router their masks.
#include "../rsc/rsc_fixture.h"

#include "rsc/rsc_msg.h"

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace rsc_test;

void set_bit(uint8_t *set, uint32_t n)
{
    n %= 256;
    set[n / 8] |= (uint8_t)(1u << (n % 8));
}

// An UPDMSK as a peer would send it (host order), names as given.
std::vector<uint8_t> updmsk(uint32_t node, std::initializer_list<uint32_t> zeb, std::initializer_list<uint32_t> user,
                            std::initializer_list<std::string> names)
{
    rsc_qrmmsg_updmsk_t m{};
    m.qrmmsg_header.type = QRMMSG_K_UPDMSK;
    m.node = node;
    for (uint32_t n : zeb)
        set_bit(m.zeb_evtnum, n);
    for (uint32_t n : user)
        set_bit(m.user_evtnum, n);
    std::vector<uint8_t> tab;
    for (const std::string &s : names) {
        tab.push_back((uint8_t)s.size());
        tab.insert(tab.end(), s.begin(), s.end());
    }
    m.nr_evtnams = (uint32_t)names.size();
    m.evtnamtablen = (uint32_t)tab.size();
    std::vector<uint8_t> out(sizeof m + tab.size());
    std::memcpy(out.data(), &m, sizeof m);
    if (!tab.empty())
        std::memcpy(out.data() + sizeof m, tab.data(), tab.size());
    return out;
}

class EmsTest : public RscTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    rsc_fad_t *fad = nullptr;
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr;

    void SetUp() override
    {
        RscTest::SetUp();
        rsc_ems_test_reset();
        fdb = ncf_add_facility("EMS", "selfnode", NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        alpha = add_node("alpha", NCF_ROLE_TR);
        beta = add_node("beta", NCF_ROLE_FE);
        gamma = add_node("gamma", NCF_ROLE_BE);
        alpha->ndb_vers = beta->ndb_vers = gamma->ndb_vers = 50200438;
        ncf_fac_t *f = ncf_get_fac(alpha, fdb);
        f->fac_tr |= ncf_rol_cur;
        f->fac_event_bits |= ncf_fev_fe_zeb_gain | ncf_fev_be_zeb_gain;
        event(ncf_ev_facility_up, ncf_get_own_ndb(), fdb);
        fad = rsc_find_fad(fdb);
        ASSERT_NE(fad, nullptr);
        fad->fad_flags |= rsc_fad_fe | rsc_fad_tr | rsc_fad_be;
    }

    void TearDown() override
    {
        rsc_ems_test_reset();
        RscTest::TearDown();
    }

    ncf_ndb_t *add_node(const char *name, uint32_t role)
    {
        ncf_ndb_t *n = add_node_to(fdb, name, role);
        EXPECT_NE(n, nullptr);
        return n;
    }

    // A declared channel: requester (client) or server, its event sets and
    // recipient name.
    rsc_dpb_t *channel(bool client, std::initializer_list<uint32_t> zeb, std::initializer_list<uint32_t> user,
                       const char *name, uint32_t chan = 1)
    {
        std::vector<uint8_t> oreq(RSC_OREQ_FIXED_LEN, 0);
        auto put32 = [&](size_t off, uint32_t v) { std::memcpy(oreq.data() + off, &v, 4); };
        put32(RSC_OREQ_PID, 4242);
        put32(RSC_OREQ_IPCHDL, 77);
        put32(RSC_OREQ_CHAN, chan);
        put32(RSC_OREQ_FLAGS, client ? RSC_OPE_CLIENT : RSC_OPE_SERVER);
        std::memcpy(oreq.data() + RSC_OREQ_RCPNAM, name, strnlen(name, 32));
        for (uint32_t n : zeb)
            set_bit(oreq.data() + RSC_OREQ_ZEB_EVTNUM, n);
        for (uint32_t n : user)
            set_bit(oreq.data() + RSC_OREQ_USER_EVTNUM, n);
        rsc_dpb_t *dpb = rsc_allocate_dpb_ex(fad, oreq.data(), (uint32_t)oreq.size(), 0);
        EXPECT_NE(dpb, nullptr);
        if (client && dpb != nullptr)
            dpb->dpb_req_sts = rsc_rs_declared;
        return dpb;
    }

    rsc_ppb_t *partition(uint32_t state)
    {
        auto *p = static_cast<rsc_ppb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_ppb));
        std::memset(p, 0, sizeof *p);
        p->ppb_fdbptr = fdb;
        p->ppb_pst = state;
        return p;
    }

    // The last UPDMSK this node built.
    const rsc_qrmmsg_updmsk_t *sent(uint32_t *len = nullptr, uint32_t *routers = nullptr)
    {
        return static_cast<const rsc_qrmmsg_updmsk_t *>(rsc_ems_test_last_updmsk(len, routers));
    }

    std::vector<uint8_t> sent_bytes()
    {
        uint32_t len = 0;
        const void *p = rsc_ems_test_last_updmsk(&len, nullptr);
        std::vector<uint8_t> v(len);
        if (p != nullptr && len != 0)
            std::memcpy(v.data(), p, len);
        return v;
    }

    std::vector<std::string> names_of(const rsc_qrmmsg_updmsk_t *m)
    {
        std::vector<std::string> v;
        const uint8_t *t = reinterpret_cast<const uint8_t *>(m + 1);
        uint32_t pos = 0;
        for (uint32_t i = 0; i < m->nr_evtnams && pos < m->evtnamtablen; i++) {
            v.emplace_back(reinterpret_cast<const char *>(t + pos + 1), t[pos]);
            pos += 1 + t[pos];
        }
        EXPECT_EQ(pos, m->evtnamtablen);
        return v;
    }

    void receive(const std::vector<uint8_t> &m, ncf_ndb_t *from)
    {
        rsc_handle_updmsk(fad, reinterpret_cast<const rsc_qrmmsg_updmsk_t *>(m.data()), (uint32_t)m.size(), from);
    }

    // Destinations as node pointers (terminator checked and dropped);
    // `null_array` when the look-up gave no array at all.
    std::vector<ncf_ndb_t *> dst(uint32_t evtnum, uint32_t kind, const char *rcp, uint32_t role,
                                 bool *null_array = nullptr)
    {
        ncf_ndb_t **a = reinterpret_cast<ncf_ndb_t **>(uintptr_t{1});
        EXPECT_EQ(rsc_getevtdst_sbs(rsc__sbs, fdb, evtnum, kind, rcp, role, &a), ZEB_STS_OK);
        std::vector<ncf_ndb_t *> v;
        if (null_array != nullptr)
            *null_array = a == nullptr;
        if (a == nullptr)
            return v;
        for (ncf_ndb_t **p = a; *p != nullptr; p++)
            v.push_back(*p);
        rsc_free_item_sbs(rsc__sbs, a);
        return v;
    }

    std::vector<uint32_t> rcv_chans(uint32_t evtnum, uint32_t kind, const char *rcp)
    {
        uint32_t n = 99;
        rsc_r_rcvinf_t *a = nullptr;
        EXPECT_EQ(rsc_getevtrcv_sbs(rsc__sbs, fdb, evtnum, kind, rcp, &n, &a), ZEB_STS_OK);
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(a[i].rsc_rcvinf_pid, 4242u);
            EXPECT_EQ(a[i].rsc_rcvinf_mhqid, 77u);
            v.push_back(a[i].rsc_rcvinf_chan);
        }
        rsc_free_item_sbs(rsc__sbs, a);
        return v;
    }

    int blocks(int32_t hdr_type)
    {
        uint32_t ctx = 0;
        void *hdr = rdm_find(fad, hdr_type, &ctx);
        return hdr != nullptr ? count_children(hdr, rsc_dt_ems) : -1;
    }
};

// The front end's masks: the union of its declared requesters' sets, each
// named channel's name (equal names all kept), one empty name however many
// channels have none, and nothing from channels not declared yet.
TEST_F(EmsTest, FrontEndMasksUnionAndNameTable)
{
    struct case_t {
        const char *what;
        std::vector<const char *> names;
        std::vector<std::string> expect;
    };
    const case_t cases[] = {
        {"two without names", {"", ""}, {""}},
        {"same name twice", {"A", "A"}, {"A", "A"}},
        {"mixed", {"", "X*", "", "Y"}, {"", "X*", "Y"}},
        {"a full 32-character name", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t chan = 1;
        std::vector<rsc_dpb_t *> made;
        for (const char *n : c.names)
            made.push_back(channel(true, {chan}, {300}, n, chan)), chan++;
        // Declared later: its sets and name do not go yet.
        rsc_dpb_t *pending = channel(true, {200}, {}, "PENDING", 50);
        pending->dpb_req_sts = rsc_rs_wait_keyinf;
        made.push_back(pending);

        rsc_send_updmsk(fad, 1);
        uint32_t len = 0, routers = 0;
        const rsc_qrmmsg_updmsk_t *m = sent(&len, &routers);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(routers, 1u);
        EXPECT_EQ(m->node, RSC_UPDMSK_NODE_FE);
        EXPECT_EQ(len, sizeof *m + m->evtnamtablen);
        EXPECT_EQ(names_of(m), c.expect);
        for (uint32_t n = 1; n < chan; n++)
            EXPECT_TRUE(m->zeb_evtnum[n / 8] & (1u << (n % 8))) << n;
        EXPECT_EQ(m->zeb_evtnum[200 / 8], 0) << "a requester still declaring is left out";
        // 300 is 44 modulo 256: bit 4 of byte 5 and nothing else.
        for (uint32_t i = 0; i < RSC_EVT_ARRAY_SIZE; i++)
            EXPECT_EQ(m->user_evtnum[i], i == 5 ? 0x10 : 0) << i;
        for (rsc_dpb_t *d : made)
            RDM_DELETE(rsc__sbs, d);
    }
}

// A back end tells its routers only about servers whose partition is in a
// state that takes work; a partition waiting for quorum gives empty sets.
TEST_F(EmsTest, BackEndMasksFollowThePartitionState)
{
    rsc_ppb_t *ppb = partition(rsc_ps_wt_quorum);
    rsc_dpb_t *srv = channel(false, {7}, {8}, "SRV");
    rsc_link_dpb_to_ppb(srv, ppb);

    const uint32_t states[] = {rsc_ps_wt_quorum, rsc_ps_standby, rsc_ps_lcl_rec, rsc_ps_active, rsc_ps_catchup,
                               rsc_ps_remember,  rsc_ps_pri_act, rsc_ps_sec_act};
    for (uint32_t st : states) {
        SCOPED_TRACE(rsc_ps_to_str(st));
        ppb->ppb_pst = st;
        rsc_send_updmsk(fad, 2);
        const rsc_qrmmsg_updmsk_t *m = sent();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->node, RSC_UPDMSK_NODE_BE);
        const bool on = st == rsc_ps_active || st == rsc_ps_catchup || st == rsc_ps_remember ||
                        st == rsc_ps_pri_act || st == rsc_ps_sec_act;
        EXPECT_EQ(m->zeb_evtnum[0] == 0x80, on);
        EXPECT_EQ(m->user_evtnum[1] == 0x01, on);
        EXPECT_EQ(m->nr_evtnams, on ? 1u : 0u);
        if (!on) {
            static const uint8_t zero[RSC_EVT_ARRAY_SIZE] = {};
            EXPECT_EQ(std::memcmp(m->zeb_evtnum, zero, sizeof zero), 0);
            EXPECT_EQ(std::memcmp(m->user_evtnum, zero, sizeof zero), 0);
        }
    }
    // A server not linked to a partition sends nothing either.
    rsc_dpb_t *loose = channel(false, {9}, {}, "LOOSE", 2);
    ppb->ppb_pst = rsc_ps_wt_quorum;
    rsc_send_updmsk(fad, 2);
    EXPECT_EQ(sent()->zeb_evtnum[1], 0);
    RDM_DELETE(rsc__sbs, loose);
}

// Without a router to tell, nothing is built or sent.
TEST_F(EmsTest, NoRoutersSendsNothing)
{
    ncf_get_fac(alpha, fdb)->fac_event_bits = 0;
    ncf_get_fac(alpha, fdb)->fac_tr &= ~(uint32_t)ncf_rol_cur;
    channel(true, {1}, {}, "");
    rsc_send_updmsk(fad, 1);
    rsc_send_updmsk(fad, 2);
    EXPECT_EQ(sent(), nullptr);
}

// More names than one message holds: the names go, the sets stay, so the
// routers send every event of the sets here and none is lost.
TEST_F(EmsTest, NameTableBeyondTheWorkAreaIsSentWithoutNames)
{
    const uint32_t per = 33, fit = (RSC_UPDMSK_WORK_SIZE - (uint32_t)sizeof(rsc_qrmmsg_updmsk_t)) / per;
    std::vector<rsc_dpb_t *> made;
    char name[40];
    for (uint32_t i = 0; i < fit; i++) {
        std::snprintf(name, sizeof name, "N%031u", (unsigned)i);
        made.push_back(channel(true, {}, {}, name, i + 1));
    }
    rsc_send_updmsk(fad, 1);
    EXPECT_EQ(sent()->nr_evtnams, fit) << "exactly full still carries every name";

    std::snprintf(name, sizeof name, "X%031u", 0u);
    made.push_back(channel(true, {}, {61}, name, fit + 1));
    uint32_t len = 0;
    rsc_send_updmsk(fad, 1);
    const rsc_qrmmsg_updmsk_t *m = sent(&len);
    EXPECT_EQ(m->nr_evtnams, 0u);
    EXPECT_EQ(m->evtnamtablen, 0u);
    EXPECT_EQ(len, sizeof *m);
    EXPECT_EQ(m->user_evtnum[61 / 8], 1u << (61 % 8));

    // The router that gets it takes the node for any recipient name.
    receive(sent_bytes(), beta);
    EXPECT_EQ(dst(61, RSC_EVT_KIND_USER, "ANYTHING", RSC_EVT_DST_FE), std::vector<ncf_ndb_t *>{beta});
    for (rsc_dpb_t *d : made)
        RDM_DELETE(rsc__sbs, d);
}

// What a front end sends reaches the router through the message layer
// (network order and back) and makes that front end a destination.
TEST_F(EmsTest, SentMasksRoundTripThroughTheDispatcher)
{
    channel(true, {}, {12}, "ORDERS*");
    rsc_send_updmsk(fad, 1);
    uint32_t len = 0;
    const rsc_qrmmsg_updmsk_t *m = sent(&len);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> wire = sent_bytes();
    ASSERT_EQ(wire.size(), len);
    ASSERT_EQ(rsc__cnvrt_msg(wire.data(), len, 1), ZEB_STS_OK);
    ASSERT_EQ(rsc__qrm_dispatcher(nullptr, wire.data(), len, beta, fdb, 0), ZEB_STS_OK);
    EXPECT_EQ(blocks(rsc_dt_fe_ems_hdr), 1);
    // The recipient name is the pattern; the channel's name the candidate.
    EXPECT_EQ(dst(12, RSC_EVT_KIND_USER, "ORDERS*", RSC_EVT_DST_FE), std::vector<ncf_ndb_t *>{beta});
    EXPECT_TRUE(dst(12, RSC_EVT_KIND_USER, "ORDERS", RSC_EVT_DST_FE).empty());
    EXPECT_TRUE(dst(12, RSC_EVT_KIND_USER, "*", RSC_EVT_DST_BE).empty()) << "front ends only";
}

// The router's look-up: event bits by kind, unnamed nodes match every
// name, named nodes match by wildcard, counters as it goes.
TEST_F(EmsTest, DestinationsByBitKindAndName)
{
    receive(updmsk(RSC_UPDMSK_NODE_FE, {3}, {300}, {}), beta);
    receive(updmsk(RSC_UPDMSK_NODE_BE, {300}, {3}, {"PAY01", "ORD??"}), gamma);
    EXPECT_EQ(fdb->fdb_cn_rsc_fe_nodes, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_be_nodes, 1u);

    struct case_t {
        uint32_t evt, kind, role;
        const char *rcp;
        bool found;
    } const cases[] = {
        {44, RSC_EVT_KIND_USER, RSC_EVT_DST_FE, "X", true}, // 300 modulo 256
        {300, RSC_EVT_KIND_USER, RSC_EVT_DST_FE, "", true},
        {45, RSC_EVT_KIND_USER, RSC_EVT_DST_FE, "X", false},
        {3, RSC_EVT_KIND_ZEB, RSC_EVT_DST_FE, "X", true},
        {3, RSC_EVT_KIND_USER, RSC_EVT_DST_FE, "X", false},
        {44, RSC_EVT_KIND_ZEB, RSC_EVT_DST_BE, "PAY*", true},
        {44, RSC_EVT_KIND_ZEB, RSC_EVT_DST_BE, "ORD%1", false}, // "ORD??" is no pattern here
        {44, RSC_EVT_KIND_ZEB, RSC_EVT_DST_BE, "*", true},
        {44, RSC_EVT_KIND_ZEB, RSC_EVT_DST_BE, "PAY0", false},
        {3, RSC_EVT_KIND_USER, RSC_EVT_DST_BE, "?AY01", true},
        {3, RSC_EVT_KIND_USER, 1, "*", false}, // no header of its own
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.evt) + "/" + std::to_string(c.kind) + "/" + c.rcp);
        auto v = dst(c.evt, c.kind, c.rcp, c.role);
        EXPECT_EQ(v, c.found ? std::vector<ncf_ndb_t *>{c.role == RSC_EVT_DST_FE ? beta : gamma}
                             : std::vector<ncf_ndb_t *>{});
    }
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtdst_calls, (uint32_t)std::size(cases));
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtdst_success, 6u);
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtdst_nodst, 5u);

    // An unknown kind with a block present: at once, no array, counted.
    bool null_array = false;
    EXPECT_TRUE(dst(44, 7, "*", RSC_EVT_DST_FE, &null_array).empty());
    EXPECT_TRUE(null_array);
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtdst_unknown_type_cnt, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtdst_unknown_type_last, 7u);
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtdst_nodst, 5u);
}

// A second UPDMSK replaces the first wholesale; losing the link or the
// role removes the node's block and counts it down.
TEST_F(EmsTest, ReplaceOnUpdateAndRemoveOnNodeLoss)
{
    receive(updmsk(RSC_UPDMSK_NODE_FE, {}, {10}, {"OLD"}), beta);
    receive(updmsk(RSC_UPDMSK_NODE_FE, {}, {11}, {"NEW"}), beta);
    EXPECT_EQ(blocks(rsc_dt_fe_ems_hdr), 1);
    EXPECT_EQ(fdb->fdb_cn_rsc_fe_nodes, 1u);
    EXPECT_TRUE(dst(10, RSC_EVT_KIND_USER, "*", RSC_EVT_DST_FE).empty());
    EXPECT_TRUE(dst(11, RSC_EVT_KIND_USER, "OLD", RSC_EVT_DST_FE).empty());
    EXPECT_EQ(dst(11, RSC_EVT_KIND_USER, "NEW", RSC_EVT_DST_FE), std::vector<ncf_ndb_t *>{beta});
    receive(updmsk(RSC_UPDMSK_NODE_FE, {}, {11}, {}), beta);
    EXPECT_EQ(dst(11, RSC_EVT_KIND_USER, "OLD", RSC_EVT_DST_FE), std::vector<ncf_ndb_t *>{beta})
        << "no names any more: every name";

    receive(updmsk(RSC_UPDMSK_NODE_BE, {1}, {}, {}), gamma);
    EXPECT_EQ(count_children(rsc_g_roots.ems_hdr, rsc_dt_ems), 2);

    // The loss of another node's link leaves these alone.
    event(ncf_ev_zeb_fe_loss, alpha, fdb);
    EXPECT_EQ(blocks(rsc_dt_fe_ems_hdr), 1);
    event(ncf_ev_zeb_fe_loss, beta, fdb);
    EXPECT_EQ(blocks(rsc_dt_fe_ems_hdr), 0);
    EXPECT_EQ(fdb->fdb_cn_rsc_fe_nodes, 0u);
    EXPECT_TRUE(dst(11, RSC_EVT_KIND_USER, "*", RSC_EVT_DST_FE).empty());
    event(ncf_ev_mod_del_be, gamma, fdb);
    EXPECT_EQ(blocks(rsc_dt_be_ems_hdr), 0);
    EXPECT_EQ(fdb->fdb_cn_rsc_be_nodes, 0u);
    EXPECT_EQ(count_children(rsc_g_roots.ems_hdr, rsc_dt_ems), 0);

    // A node back after the loss starts a fresh block; the facility's
    // deletion takes it with its name table (ASan: no leak).
    receive(updmsk(RSC_UPDMSK_NODE_FE, {}, {11}, {"AGAIN"}), beta);
    EXPECT_EQ(fdb->fdb_cn_rsc_fe_nodes, 1u);
}

// Only a router keeps masks.
TEST_F(EmsTest, NotARouterIgnoresMasks)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_tr;
    receive(updmsk(RSC_UPDMSK_NODE_FE, {}, {1}, {"A"}), beta);
    EXPECT_EQ(blocks(rsc_dt_fe_ems_hdr), 0);
    EXPECT_EQ(fdb->fdb_cn_rsc_fe_nodes, 0u);
}

// A received name table is never trusted: each malformed form is dropped
// (the block keeps what it had) and no look-up reads past the table.
TEST_F(EmsTest, MalformedNameTablesAreDropped)
{
    receive(updmsk(RSC_UPDMSK_NODE_FE, {}, {5}, {"GOOD"}), beta);
    auto good_only = [&] {
        EXPECT_EQ(dst(5, RSC_EVT_KIND_USER, "GOOD", RSC_EVT_DST_FE), std::vector<ncf_ndb_t *>{beta});
        EXPECT_TRUE(dst(5, RSC_EVT_KIND_USER, "BAD*", RSC_EVT_DST_FE).empty());
    };
    good_only();

    struct case_t {
        const char *what;
        std::vector<uint8_t> msg;
    };
    std::vector<case_t> cases;
    auto base = [] { return updmsk(RSC_UPDMSK_NODE_FE, {}, {5}, {"BAD1", "BAD2"}); };
    auto set32 = [](std::vector<uint8_t> &m, size_t off, uint32_t v) { std::memcpy(m.data() + off, &v, 4); };
    {
        auto m = base();
        set32(m, offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams), 3);
        cases.push_back({"more names than the table", m});
    }
    {
        auto m = base();
        set32(m, offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams), 0x7FFFFFFF);
        cases.push_back({"huge count", m});
    }
    {
        auto m = base();
        m[sizeof(rsc_qrmmsg_updmsk_t)] = 200; // first name runs past the end
        cases.push_back({"name length beyond the table", m});
    }
    {
        auto m = base();
        set32(m, offsetof(rsc_qrmmsg_updmsk_t, evtnamtablen), 4000);
        cases.push_back({"table length beyond the message", m});
    }
    {
        auto m = updmsk(RSC_UPDMSK_NODE_FE, {}, {5}, {std::string(40, 'B')});
        cases.push_back({"name longer than 32", m});
    }
    {
        auto m = base();
        set32(m, offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams), 1);
        cases.push_back({"bytes after the last name", m});
    }
    {
        auto m = base();
        set32(m, offsetof(rsc_qrmmsg_updmsk_t, node), 9);
        cases.push_back({"unknown node kind", m});
    }
    {
        auto m = base();
        m.resize(sizeof(rsc_qrmmsg_updmsk_t) - 1);
        cases.push_back({"shorter than the fixed part", m});
    }
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Each in a block of exactly its length, so ASan sees any read past it.
        std::vector<uint8_t> exact(c.msg);
        exact.shrink_to_fit();
        receive(exact, beta);
        good_only();
        EXPECT_EQ(blocks(rsc_dt_fe_ems_hdr), 1);
    }

    // Even a block whose table and count disagree (as a corrupt block
    // would) is walked inside its table.
    uint32_t ctx = 0;
    void *hdr = rdm_find(fad, rsc_dt_fe_ems_hdr, &ctx);
    ctx = 0;
    auto *ems = static_cast<rsc_ems_t *>(rdm_find(hdr, rsc_dt_ems, &ctx));
    ASSERT_NE(ems, nullptr);
    ems->ems_nr_evtnams = 1000;
    EXPECT_EQ(dst(5, RSC_EVT_KIND_USER, "GOOD", RSC_EVT_DST_FE), std::vector<ncf_ndb_t *>{beta});
    EXPECT_TRUE(dst(5, RSC_EVT_KIND_USER, "X", RSC_EVT_DST_FE).empty());
}

// Local receivers: servers then requesters, only channels that have had
// their opened message, by event bit and wildcard name.
TEST_F(EmsTest, LocalReceivers)
{
    rsc_dpb_t *s1 = channel(false, {300}, {}, "PAY01", 1);
    rsc_dpb_t *s2 = channel(false, {300}, {}, "PAY02", 2); // no opened message yet
    rsc_dpb_t *r1 = channel(true, {300}, {9}, "", 3);
    rsc_dpb_t *r2 = channel(true, {}, {9}, "ORD", 4);
    for (rsc_dpb_t *d : {s1, r1, r2})
        d->dpb_flags |= 0x1u;
    (void)s2;

    struct case_t {
        uint32_t evt, kind;
        const char *rcp;
        std::vector<uint32_t> chans;
    } const cases[] = {
        {44, RSC_EVT_KIND_ZEB, "PAY*", {1}},
        {300, RSC_EVT_KIND_ZEB, "*", {1, 3}},
        {44, RSC_EVT_KIND_ZEB, "", {3}},
        {9, RSC_EVT_KIND_USER, "*", {3, 4}},
        {9, RSC_EVT_KIND_USER, "O?D", {4}},
        {9, RSC_EVT_KIND_ZEB, "*", {}},
        {44, RSC_EVT_KIND_ZEB, "PAY02", {}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.evt) + "/" + c.rcp);
        EXPECT_EQ(rcv_chans(c.evt, c.kind, c.rcp), c.chans);
    }
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtrcv_calls, (uint32_t)std::size(cases));
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtrcv_success, 7u);

    uint32_t n = 99;
    rsc_r_rcvinf_t *a = reinterpret_cast<rsc_r_rcvinf_t *>(uintptr_t{1});
    EXPECT_EQ(rsc_getevtrcv_sbs(rsc__sbs, fdb, 44, 0, "*", &n, &a), ZEB_STS_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtrcv_unknown_type_cnt, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_getevtrcv_unknown_type_last, 0u);
}

// The growing array: starts at the hint, doubles, keeps every item.
TEST_F(EmsTest, GrowingArray)
{
    void *arr = nullptr;
    uint32_t count = 0, cap = 0;
    auto store = [](void *a, uint32_t i, const void *item) {
        static_cast<uint32_t *>(a)[i] = *static_cast<const uint32_t *>(item);
    };
    std::vector<uint32_t> caps;
    for (uint32_t v = 0; v < 50; v++) {
        ASSERT_EQ(rsc_add_item_sbs(rsc__sbs, &v, &arr, 4, store, 3, &count, &cap), ZEB_STS_OK);
        if (caps.empty() || caps.back() != cap)
            caps.push_back(cap);
    }
    EXPECT_EQ(count, 50u);
    EXPECT_EQ(caps, (std::vector<uint32_t>{3, 6, 12, 24, 48, 96}));
    for (uint32_t v = 0; v < 50; v++)
        EXPECT_EQ(static_cast<uint32_t *>(arr)[v], v);
    rsc_free_item_sbs(rsc__sbs, arr);
    rsc_free_item_sbs(rsc__sbs, nullptr);

    arr = nullptr;
    count = cap = 0;
    uint32_t one = 1;
    ASSERT_EQ(rsc_add_item_sbs(rsc__sbs, &one, &arr, 4, store, 0, &count, &cap), ZEB_STS_OK);
    EXPECT_EQ(cap, 1u) << "a hint of 0 starts at one item";
    rsc_free_item_sbs(rsc__sbs, arr);
    EXPECT_EQ(rsc_add_item_sbs(rsc__sbs, &one, nullptr, 4, store, 1, &count, &cap), ZEB_STS_INVARGPTR);
}

// SHOW prints the blocks with their fields.
TEST_F(EmsTest, ShowListsTheBlocks)
{
    receive(updmsk(RSC_UPDMSK_NODE_BE, {1}, {}, {"N"}), gamma);
    std::string text = show(env_role_acp);
    EXPECT_NE(text.find("Total of 1 EMS for FAD"), std::string::npos);
    EXPECT_NE(text.find("ems_nr_evtnams"), std::string::npos);
}

} // namespace
