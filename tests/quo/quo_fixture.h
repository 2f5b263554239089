// Quorum in one process acting as the ACP: a node database with a
// facility, partners whose links are marked up by hand, a recorder of the
// reports quorum makes to the node network and of the view messages it
// sends, and a maker of view messages as peers send them.
#ifndef ZEB_TESTS_QUO_QUO_FIXTURE_H
#define ZEB_TESTS_QUO_QUO_FIXTURE_H

#include "../ncf/ncf_fixture.h"

#include "ncf/qrm.h"
#include "ncf/quo_int.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <map>

namespace quo_tst {

using namespace ncf_test;

// Names "nNNN" resolve to 10.1.x.y, besides the ncf fixture's hosts.
inline int quo_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    unsigned k = 0;
    if (max > 0 && std::sscanf(name, "n%u", &k) == 1 && k < 65536) {
        if (canon != nullptr && canon_size != 0)
            canon[0] = '\0';
        uint8_t a[4] = {10, 1, (uint8_t)(k >> 8), (uint8_t)k};
        std::memcpy(addrs[0], a, 4);
        return 1;
    }
    return fake_fwd(name, addrs, max, canon, canon_size);
}
inline int quo_rev(const uint8_t addr[4], char *name, size_t size)
{
    if (addr[0] == 10 && addr[1] == 1) {
        std::snprintf(name, size, "n%u", (unsigned)(addr[2] << 8 | addr[3]));
        return 1;
    }
    return fake_rev(addr, name, size);
}

struct sent_t {
    std::vector<std::string> to;
    std::vector<uint8_t> bytes;
    quo_qry_hdr_t hdr() const
    {
        quo_qry_hdr_t h{};
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }
};

struct recorder_t {
    std::vector<std::string> reports; // "enable_router_quorum", "enable_backend_link alpha", ...
    std::vector<sent_t> sent;
    std::vector<uint32_t> quo_events; // QUO event codes dispatched
    void clear()
    {
        reports.clear();
        sent.clear();
        quo_events.clear();
    }
};
inline recorder_t &rec()
{
    static recorder_t r;
    return r;
}

inline std::string name_of(const ncf_ndb_t *p)
{
    return p != nullptr && p->ndb_name != nullptr ? p->ndb_name : "?";
}

#define QUO_T_REPORT1(fn)                                                                          \
    inline zeb_status_t rec_##fn(ncf_fdb_t *)                                                      \
    {                                                                                              \
        rec().reports.push_back(#fn);                                                              \
        return ZEB_STS_OK;                                                                         \
    }
#define QUO_T_REPORT2(fn)                                                                          \
    inline zeb_status_t rec_##fn(ncf_fdb_t *, ncf_ndb_t *p)                                        \
    {                                                                                              \
        rec().reports.push_back(std::string(#fn " ") + name_of(p));                                \
        return ZEB_STS_OK;                                                                         \
    }
QUO_T_REPORT1(enable_router_quorum)
QUO_T_REPORT1(disable_router_quorum)
QUO_T_REPORT1(enable_be_quorum)
QUO_T_REPORT1(disable_be_quorum)
QUO_T_REPORT1(enable_master_tr)
QUO_T_REPORT1(disable_master_tr)
QUO_T_REPORT1(enable_master_be)
QUO_T_REPORT1(disable_master_be)
QUO_T_REPORT2(enable_backend_link)
QUO_T_REPORT2(disable_backend_link)
QUO_T_REPORT2(enable_router_link)
QUO_T_REPORT2(disable_router_link)

inline zeb_status_t rec_query(qrm_qcr_t *, ncf_ndb_t *const *nodes, const void *msg, uint32_t len, void *,
                              ncf_fdb_t *, const int32_t *p_dtype, qrm_cnvrt_msg_to_v2_rtn_t)
{
    EXPECT_NE(p_dtype, nullptr);
    if (p_dtype != nullptr) {
        EXPECT_EQ(*p_dtype, 2168);
    }
    sent_t s;
    for (ncf_ndb_t *const *p = nodes; p != nullptr && *p != nullptr; p++)
        s.to.push_back(name_of(*p));
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    s.bytes.assign(b, b + len);
    rec().sent.push_back(s);
    return QRM_STS_NORMAL;
}

inline const quo_peer_ops_t kRecOps = {
    rec_enable_router_quorum, rec_disable_router_quorum, rec_enable_be_quorum, rec_disable_be_quorum,
    rec_enable_master_tr,     rec_disable_master_tr,     rec_enable_master_be, rec_disable_master_be,
    rec_enable_backend_link,  rec_disable_backend_link,  rec_enable_router_link, rec_disable_router_link,
    rec_query,
};

inline void quo_event_cb(uint32_t, uint32_t code, void *, uint32_t)
{
    rec().quo_events.push_back(code);
}

// One entry of a hand-built view.
struct ent_t {
    ncf_ndb_t *node;
    uint32_t status;
};

class QuoTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        knl_n2id_test_set_resolver(quo_fwd, quo_rev);
        zeb_test_once([] {
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            ASSERT_EQ(quo_first_call(), ZEB_STS_OK);
            // The listeners and the query handler, once per process; the test
            // ops stand in for the node network's marks and the sends.
            ASSERT_EQ(quo_startup(), ZEB_STS_OK);
            evt_listen_ex(env_sbs_quo, QUO_EVT_NEW_BACKEND_QUORUM, quo_event_cb, "env_sbs_quo TEST_RECORD");
            evt_listen_ex(env_sbs_quo, QUO_EVT_NEW_ROUTER_QUORUM, quo_event_cb, "env_sbs_quo TEST_RECORD");
        });
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        quo_test_set_ops(&kRecOps);
        quo_test_reset();
        rec().clear();
    }
    void TearDown() override
    {
        NcfTest::TearDown();
        quo_test_set_ops(nullptr);
        rec().clear();
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;
    std::map<std::string, ncf_ndb_t *> nodes;

    // A started facility: the own node in own_roles, each peer in its roles.
    void define(const char *fac_name, uint32_t own_roles,
                const std::vector<std::pair<std::string, uint32_t>> &peers)
    {
        fac = ncf_add_facility(fac_name, "selfnode", own_roles, 0, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t self_id = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &self_id, own_roles);
        ASSERT_NE(self, nullptr);
        ASSERT_EQ(self, ncf_get_own_ndb());
        for (const auto &p : peers) {
            ncf_adr_t id = id_of(p.first.c_str());
            ncf_ndb_t *n = ncf_add_node_to_facility(fac, p.first.c_str(), &id, p.second);
            ASSERT_NE(n, nullptr) << p.first;
            nodes[p.first] = n;
        }
        fac->fdb_status |= ncf_fdb_st_started;
        dispatch();
        ASSERT_EQ(quo_hdl_fac_gain(fac), QUO_STS_I_NORMAL);
        dispatch();
        rec().clear();
    }
    ncf_ndb_t *N(const std::string &name) { return nodes.at(name); }
    quo_qri_t *tr() { return find_role_qri(fac, quo_qct_router); }
    quo_qri_t *be() { return find_role_qri(fac, quo_qct_backend); }

    // The link of a peer in the facility comes up: its gain bit, then the
    // gain event quorum listens to (the router's back end or the back
    // end's router).
    void link_up(ncf_ndb_t *p, uint32_t gain_bit, uint32_t evt)
    {
        ncf_fac_t *f = ncf_get_fac(p, fac);
        ASSERT_NE(f, nullptr);
        f->fac_event_bits |= gain_bit;
        ncf_post_event(evt, p, fac);
        dispatch();
    }
    void be_up(const std::string &name) { link_up(N(name), ncf_fev_zeb_be_gain, ncf_ev_zeb_be_gain); }
    void tr_up(const std::string &name) { link_up(N(name), ncf_fev_be_zeb_gain, ncf_ev_be_zeb_gain); }
    void be_down(const std::string &name)
    {
        ncf_fac_t *f = ncf_get_fac(N(name), fac);
        f->fac_event_bits &= ~(uint32_t)ncf_fev_zeb_be_gain;
        ncf_post_event(ncf_ev_zeb_be_loss, N(name), fac);
        dispatch();
    }

    // A complete identity with a unique id of its own (sorting after every
    // incomplete one, in the order of uniq).
    static void make_complete(ncf_ndb_t *p, uint8_t uniq)
    {
        p->ndb_idp->cpl_flg = 1;
        for (int i = 0; i < 20; i++)
            p->ndb_idp->ids[2 + i] = (uint8_t)(uniq + i);
    }

    // A view message as a peer sends it.
    static std::vector<uint8_t> view(uint32_t code, quo_role_counts_t colleagues, quo_role_counts_t partners,
                                     uint32_t state, const std::vector<ent_t> &entries)
    {
        std::vector<uint8_t> b(QUO_HDR_LEN + QUO_ENTRY_LEN * entries.size());
        quo_qry_hdr_t h{};
        h.qry_code = code;
        h.colleagues = colleagues;
        h.partners = partners;
        h.sender_quorum_state = state;
        std::memcpy(b.data(), &h, sizeof h);
        for (size_t i = 0; i < entries.size(); i++) {
            quo_node_info_t e{};
            EXPECT_TRUE(zeb_sts_ok(ncf_get_node_id(entries[i].node, &e.node_id)));
            e.node_status = entries[i].status;
            std::memcpy(b.data() + QUO_HDR_LEN + QUO_ENTRY_LEN * i, &e, sizeof e);
        }
        return b;
    }
    void deliver(ncf_ndb_t *from, std::vector<uint8_t> b)
    {
        EXPECT_EQ(quo_cb_qrm2quo_query_handler(nullptr, b.data(), (uint32_t)b.size(), from, fac, 0), ZEB_STS_OK);
        dispatch();
    }
    // The configured partners of a block, in the order quorum sees them.
    static std::vector<ncf_ndb_t *> configured(quo_qri_t *qri)
    {
        ncf_ndb_t **l = nullptr;
        get_partner_participant_list(&l, qri, NCF_KIND_CONFIGURED);
        std::vector<ncf_ndb_t *> v;
        for (ncf_ndb_t **p = l; p != nullptr && *p != nullptr; p++)
            v.push_back(*p);
        ncf_free_address_list(env_sbs_quo, l);
        return v;
    }
    static size_t count_reports(const std::string &what)
    {
        size_t n = 0;
        for (const std::string &r : rec().reports)
            n += r == what;
        return n;
    }
};

} // namespace quo_tst

#endif
