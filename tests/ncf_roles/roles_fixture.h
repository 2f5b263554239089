// A node database in a process acting as the ACP, with the dialogue's sends
// and answers recorded instead of sent, a clock the test moves, and the
// listeners of the facility roles and FE load balancing registered as the
// start-up registers them.
#ifndef ZEB_TESTS_NCF_ROLES_ROLES_FIXTURE_H
#define ZEB_TESTS_NCF_ROLES_ROLES_FIXTURE_H

#include "../ncf/ncf_fixture.h"

#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace roles_test {

using namespace ncf_test;

// One message handed to the dialogue's send path.
struct sent_t {
    ncf_qxt_t qxt;
    std::vector<ncf_ndb_t *> to;
    std::vector<uint8_t> msg;
    void *usr;
    ncf_fdb_t *p_fdb;
    int32_t dtype;
    uint8_t subtyp() const { return msg.size() > 1 ? msg[1] : 0; }
};

inline std::vector<sent_t> &sent()
{
    static std::vector<sent_t> v;
    return v;
}

// What ncf_dlg_query returns to the code under test.
inline zeb_status_t &send_result()
{
    static zeb_status_t s = ZEB_STS_OK;
    return s;
}

inline zeb_status_t record_send(ncf_qxt_t qxt, ncf_ndb_t *const *nodes, const void *msg, uint32_t len, void *usr,
                                ncf_fdb_t *p_fdb, int32_t dtype)
{
    sent_t s{qxt, {}, {}, usr, p_fdb, dtype};
    for (ncf_ndb_t *const *p = nodes; p != nullptr && *p != nullptr; p++)
        s.to.push_back(*p);
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    s.msg.assign(b, b + len);
    sent().push_back(s);
    return send_result();
}

struct answer_t {
    void *qid;
    std::vector<uint8_t> msg;
};

inline std::vector<answer_t> &answers()
{
    static std::vector<answer_t> v;
    return v;
}

inline zeb_status_t record_respond(void *qid, const void *msg, uint32_t len, int32_t)
{
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    answers().push_back({qid, std::vector<uint8_t>(b, b + len)});
    return QRM_STS_NORMAL;
}

inline int64_t &now()
{
    static int64_t t = 1900000000;
    return t;
}

inline int64_t fake_clock()
{
    return now();
}

class RolesTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            ASSERT_EQ(ncf_first_call(), ZEB_STS_OK);
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            listen_all(env_sbs_ncf,
                       {
                           {ncf_ev_zeb_fe_gain, ncf_hdl_fe_gain},
                           {ncf_ev_zeb_fqm_gain, ncf_hdl_fe_gain},
                           {ncf_ev_zeb_fe_loss, ncf_hdl_fe_loss},
                           {ncf_ev_fqm_enable, ncf_hdl_fqm_enable},
                           {ncf_ev_rou_quo_loss, ncf_tr_quorum_loss},
                           {ncf_ev_new_tr, ncfzeb_NewTREvent},
                           {ncf_ev_mod_del_tr, ncf_hdl_tr_config_change},
                           {ncf_ev_mod_add_tr, ncf_hdl_tr_config_change},
                           {ncf_ev_new_tr_next_fe, ncrzeb_NotifyNextFETEvent},
                           {ncf_ev_schedule_reevaluation, ncf_schedule_reevaluation},
                       },
                       "env_sbs_ncf TEST_ROLES");
        });
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        ncf_dlg_test_set_hooks(record_send, record_respond);
        tim_test_set_clock(fake_clock);
        now() += 100000;
        tick(0);
        ncf_fel_test_reset();
        sent().clear();
        answers().clear();
        send_result() = ZEB_STS_OK;
    }
    void TearDown() override
    {
        NcfTest::TearDown();
        ncf_dlg_test_set_hooks(nullptr, nullptr);
        // Timers of blocks that are gone find nothing when they fire.
        tick(100000);
        dispatch();
        tim_test_set_clock(nullptr);
        unsetenv("ZEB_FE_NOTIFICATION_MSG_COUNT");
    }

    // Moves the clock and delivers what is due, with the events it causes.
    static void tick(int64_t secs)
    {
        dispatch();
        now() += secs;
        (void)tim_dispatch();
        dispatch();
    }
    // Moves the clock one second at a time.
    static void run_for(int64_t secs)
    {
        for (int64_t i = 0; i < secs; i++)
            tick(1);
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;

    // A started facility FAC1 in which the own node holds own_roles; peers
    // are added with peer().
    void define(uint32_t own_roles, int loadbal = 0)
    {
        fac = ncf_add_facility("FAC1", "selfnode", own_roles, 0, loadbal);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t sid = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &sid, own_roles);
        ASSERT_NE(self, nullptr);
        self->ndb_status |= ncf_ndb_st_connected;
        fac->fdb_status |= ncf_fdb_st_started;
    }
    // A linked peer holding roles, negotiated (fac_rfn set).
    ncf_ndb_t *peer(const char *name, uint32_t roles, uint32_t vers = 50200438)
    {
        ncf_adr_t id = id_of(name);
        ncf_ndb_t *p = ncf_add_node_to_facility(fac, name, &id, roles);
        EXPECT_NE(p, nullptr);
        p->ndb_status |= ncf_ndb_st_connected;
        p->ndb_vers = vers;
        blk(p)->fac_rfn = 7;
        return p;
    }
    ncf_fac_t *blk(ncf_ndb_t *p) const { return ncf_get_fac(p, fac); }

    // The recorded sends of one subtype.
    static std::vector<sent_t> of(uint8_t subtyp)
    {
        std::vector<sent_t> v;
        for (const sent_t &s : sent())
            if (s.subtyp() == subtyp)
                v.push_back(s);
        return v;
    }
    // Recorded events of one code, with their nodes.
    static std::vector<ncf_ndb_t *> events(uint32_t code)
    {
        std::vector<ncf_ndb_t *> v;
        for (const seen_t &s : seen())
            if (s.code == code)
                v.push_back(s.p_ndb);
        return v;
    }
    // A count or credit message as the peers send it (6 bytes).
    static std::vector<uint8_t> count_msg(uint8_t subtyp, uint16_t n)
    {
        return {NCF_MSG_TYPE, subtyp, 0, 0, (uint8_t)(n & 0xFF), (uint8_t)(n >> 8)};
    }
    static uint16_t count_of(const sent_t &s)
    {
        EXPECT_EQ(s.msg.size(), (size_t)NCF_COUNT_MSG_LEN);
        return (uint16_t)(s.msg[4] | s.msg[5] << 8);
    }
    // Delivers a message through the dialogue as a peer's query would.
    zeb_status_t deliver(ncf_ndb_t *from, std::vector<uint8_t> m, void *qid = nullptr)
    {
        return ncf_hdl_dialogue(qid, m.data(), (uint32_t)m.size(), from, fac);
    }
    // A router list (subtype 27 or 30) as it travels: ids 2.. with their
    // two header words in network order.
    static std::vector<uint8_t> trlist(uint8_t subtyp, const std::vector<ncf_adr_t> &ids)
    {
        std::vector<uint8_t> m(NCF_TRLST_SIZE(ids.size()), 0);
        m[0] = NCF_MSG_TYPE;
        m[1] = subtyp;
        uint32_t n = (uint32_t)ids.size();
        memcpy(&m[4], &n, 4);
        for (size_t i = 0; i < ids.size(); i++)
            memcpy(&m[NCF_TRLST_SIZE(i)], &ids[i], sizeof(ncf_adr_t));
        ncfzeb__SwapTRListIds(m.data(), (uint32_t)m.size(), 1);
        return m;
    }
};

} // namespace roles_test

#endif
