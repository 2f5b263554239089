// The journal access manager's messages in one process acting as the ACP:
// a node database with one facility (the own node "selfnode" and peers
// alpha, beta, gamma, delta), the query/response manager's two sends
// caught and recorded in place of the links, a clock the test moves, and
// two users registered under dispatch codes 15 and 13 that record what
// they are told.
#ifndef ZEB_TESTS_JAM_MSG_JAM_MSG_FIXTURE_H
#define ZEB_TESTS_JAM_MSG_JAM_MSG_FIXTURE_H

#include "../ncf/ncf_fixture.h"

#include "jnl/jam.h"
#include "jnl/jam_int.h"
#include "knl/knl_net.h"
#include "ncf/qrm.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <cstring>
#include <string>
#include <vector>

namespace jam_msg_test {

using namespace ncf_test;
using bytes = std::vector<uint8_t>;

// One message handed to the query/response manager.
struct query_t {
    bool with_response; // sent with the best-effort context
    std::vector<ncf_ndb_t *> to;
    bytes msg;
    void *ctx;
    ncf_fdb_t *p_fdb;
    int32_t dtype;
    uint8_t code() const { return msg.empty() ? 0xFF : msg[0]; }
};

// One answer given through jam_respond.
struct answer_t {
    qrm_rsp_id_t rsp_id;
    bytes msg;
    int32_t dtype; // -1 without one
};

// One call of a user's handler.
struct call_t {
    std::string what; // "event", "query", "response"
    uint32_t dsp_code;
    uint32_t code;    // event code, or the response status
    std::string node; // the journal node (events), or the node concerned
    ncf_fdb_t *p_fdb;
    bytes data;
};

struct world_t {
    std::vector<query_t> queries;
    std::vector<void *> open_ctx; // contexts of queries not answered yet
    std::vector<answer_t> answers;
    std::vector<call_t> calls;
    jam_config_t config{};
};
inline world_t &w()
{
    static world_t v;
    return v;
}

inline zeb_status_t rec_query(qrm_qcr_t *ctx, ncf_ndb_t *const *nodes, const void *msg, uint32_t len,
                              void *usr_ctxt, ncf_fdb_t *p_fdb, const int32_t *p_dtype)
{
    query_t q{};
    q.with_response = ctx == w().config.qrm_be_query_ctxt;
    for (ncf_ndb_t *const *p = nodes; p != nullptr && *p != nullptr; p++)
        q.to.push_back(*p);
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    q.msg.assign(b, b + len);
    q.ctx = usr_ctxt;
    q.p_fdb = p_fdb;
    q.dtype = p_dtype != nullptr ? *p_dtype : -1;
    w().queries.push_back(q);
    if (q.with_response)
        w().open_ctx.push_back(usr_ctxt);
    return QRM_STS_NORMAL;
}

inline zeb_status_t rec_respond(const qrm_rsp_id_t *rsp_id, const void *msg, uint32_t len, const int32_t *p_dtype)
{
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    w().answers.push_back({*rsp_id, len != 0 ? bytes(b, b + len) : bytes{}, p_dtype != nullptr ? *p_dtype : -1});
    return QRM_STS_NORMAL;
}

inline const jam_msg_ops_t kRecOps = {rec_query, rec_respond};

inline std::string name_of(const ncf_ndb_t *p)
{
    return p != nullptr && p->ndb_name != nullptr ? p->ndb_name : "";
}

inline std::string id_name(const knl_net_full_id_t *id)
{
    char buf[KNL_NET_NAME_LIST_SIZE];
    return knl_node_id_to_name(id, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

template <uint32_t Dsp> zeb_status_t rec_event(jam_evt_code_t code, const knl_net_full_id_t *id, ncf_fdb_t *p_fdb)
{
    w().calls.push_back({"event", Dsp, code, id_name(id), p_fdb, {}});
    return ZEB_STS_OK;
}
inline zeb_status_t rec_user_query(const qrm_rsp_id_t *, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *body, uint32_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(body);
    w().calls.push_back({"query", 15, 0, name_of(p_ndb), p_fdb, bytes(b, b + len)});
    return ZEB_STS_OK;
}
inline zeb_status_t rec_response(zeb_status_t status, void *data, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    const uint8_t *b = static_cast<const uint8_t *>(data);
    w().calls.push_back({"response", 15, (uint32_t)status, name_of(p_ndb), p_fdb,
                         len != 0 ? bytes(b, b + len) : bytes{}});
    return ZEB_STS_OK;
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

class JamMsgTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            ASSERT_EQ(jam_first_call(), ZEB_STS_OK);
            // Stand-ins for the contexts: only their addresses are compared.
            static int be_ctx, nr_ctx;
            w().config.qrm_be_query_ctxt = reinterpret_cast<qrm_qcr_t *>(&be_ctx);
            w().config.qrm_nr_query_ctxt = reinterpret_cast<qrm_qcr_t *>(&nr_ctx);
            listen_all(env_sbs_jam,
                       {
                           {evtcod_scan_dead_be, jam_cb_scan_dead_be},
                           {evtcod_resend_user_query, jam_cb_send_user_query},
                           {evtcod_call_next_sby_be, jam_cb_poll_next_standby_be},
                           {evtcod_dispatch_events, jam_cb_dispatch_jam_event},
                       },
                       "env_sbs_jam TEST_JAM_MSG");
        });
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        jam_config_t &c = w().config;
        c.query_retry_secs = 5;
        c.dead_be_scan_secs = 30;
        c.dead_be_master_scan_secs = 5;
        c.standby_lock_block_secs = 10;
        c.jnl_open_retry_secs = 15;
        c.an_ncf_event_occurred = 0;
        saved_config = jam__config;
        jam__config = &c;
        jam_msg_test_set_ops(&kRecOps);
        jam_msg_test_reset();
        (void)jam_declare(15, rec_event<15>, rec_user_query, rec_response);
        (void)jam_declare(13, rec_event<13>, nullptr, nullptr);
        tim_test_set_clock(fake_clock);
        now() += 100000;
        tick(0);
        w().queries.clear();
        w().answers.clear();
        w().calls.clear();
        env_get_node_counters()->crm_be_recovery_protocol = 0;
    }
    void TearDown() override
    {
        // The manager answers every query once; those a test left open end
        // as when the facility stops.
        while (!w().open_ctx.empty()) {
            void *c = w().open_ctx.back();
            w().open_ctx.pop_back();
            (void)jam_qrm_response_handler(ZEB_STS_FACSTOPPED, c, nullptr, 0, 0, nullptr);
        }
        // Every scan block goes with its facility's blocks.
        uint32_t ctx = 0;
        while (jam_dead_be_blk_t *d = static_cast<jam_dead_be_blk_t *>(rdm_find(nullptr, jam_dt_dead_be_blk, &ctx))) {
            if (d->scan_to_id != 0)
                (void)tim_cancel_timer_id(d->scan_to_id);
            if (d->next_sby_be_to_id != 0)
                (void)tim_cancel_timer_id(d->next_sby_be_to_id);
            RDM_DELETE(env_sbs_jam, d);
        }
        // The journals' records outlive facilities; what a test recorded in
        // them goes with its facility.
        ctx = 0;
        while (jam_jnl_lock_blk_t *l = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &ctx))) {
            uint32_t c2 = 0;
            while (void *j = rdm_find(l, jam_dt_jnl_acs_blk, &c2))
                RDM_DELETE(env_sbs_jam, j);
            c2 = 0;
            while (void *r = rdm_find(l, qrm_dt_rsp_id, &c2))
                RDM_DELETE(env_sbs_jam, r);
            if (l->open_to_id != 0)
                (void)tim_cancel_timer_id(l->open_to_id);
            l->open_to_id = 0;
            l->owner_lock_enqed = 0;
            l->sby_lock_enqed = 0;
            l->prv_open_failed = 0;
        }
        jam_msg_test_reset();
        jam_msg_test_undeclare(15);
        jam_msg_test_undeclare(13);
        tick(100000);
        NcfTest::TearDown();
        jam_msg_test_set_ops(nullptr);
        jam__config = saved_config;
        tim_test_set_clock(nullptr);
    }

    // Moves the clock and delivers what is due, with the events it causes.
    static void tick(int64_t secs)
    {
        dispatch();
        now() += secs;
        (void)tim_dispatch();
        dispatch();
    }
    static void run_for(int64_t secs)
    {
        for (int64_t i = 0; i < secs; i++)
            tick(1);
    }

    jam_config_t *saved_config = nullptr;
    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;

    // Facility FAC1 in which the own node holds own_roles.
    void define(uint32_t own_roles)
    {
        fac = ncf_add_facility("FAC1", "selfnode", own_roles, 0, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t sid = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &sid, own_roles);
        ASSERT_NE(self, nullptr);
        self->ndb_status |= ncf_ndb_st_connected;
        fac->fdb_status |= ncf_fdb_st_started;
    }
    // A linked peer with roles, counted as gained by the own roles (so that
    // the lists of linked participants take it).
    ncf_ndb_t *peer(const char *name, uint32_t roles, uint32_t vers = 50200438)
    {
        ncf_adr_t id = id_of(name);
        ncf_ndb_t *p = ncf_add_node_to_facility(fac, name, &id, roles);
        EXPECT_NE(p, nullptr);
        p->ndb_status |= ncf_ndb_st_connected;
        p->ndb_vers = vers;
        p->ndb_arch = self->ndb_arch;
        ncf_fac_t *f = ncf_get_fac(p, fac);
        f->fac_rfn = 7;
        if (roles & NCF_ROLE_TR)
            f->fac_event_bits |= ncf_fev_be_zeb_gain | ncf_fev_fe_zeb_gain;
        if (roles & NCF_ROLE_BE)
            f->fac_event_bits |= ncf_fev_zeb_be_gain;
        if (roles & NCF_ROLE_FE)
            f->fac_event_bits |= ncf_fev_zeb_fe_gain;
        return p;
    }
    jam_jnl_acs_blk_t *jab(ncf_ndb_t *jnl) { return jam__find_jab(fac, jnl->ndb_idp, nullptr); }
    // Who serves jnl's journal, as this node records it.
    void serve(ncf_ndb_t *jnl, ncf_ndb_t *server) { jab(jnl)->ndbptr = server; }

    static std::vector<query_t> of(uint8_t code)
    {
        std::vector<query_t> v;
        for (const query_t &q : w().queries)
            if (q.code() == code)
                v.push_back(q);
        return v;
    }
    static std::vector<call_t> calls(const std::string &what)
    {
        std::vector<call_t> v;
        for (const call_t &c : w().calls)
            if (c.what == what)
                v.push_back(c);
        return v;
    }
    // Delivers a message as a peer's query would arrive.
    static zeb_status_t deliver(ncf_ndb_t *from, bytes m, qrm_rsp_id_t rsp = {77, qrm_k_sbs_jam},
                                ncf_fdb_t *f = nullptr)
    {
        return jam_qrm_query_handler(&rsp, m.data(), (uint32_t)m.size(), from, f, 0);
    }
    // Answers a recorded query that expects a response.
    static void answer(const query_t &q, zeb_status_t status, bytes body, ncf_ndb_t *from)
    {
        ASSERT_TRUE(q.with_response);
        auto &o = w().open_ctx;
        for (size_t i = 0; i < o.size(); i++)
            if (o[i] == q.ctx) {
                o.erase(o.begin() + (long)i);
                break;
            }
        (void)jam_qrm_response_handler(status, q.ctx, body.empty() ? nullptr : body.data(), (uint32_t)body.size(), 0,
                                       from);
    }
};

// Little-endian words and node ids placed by hand at their offsets.
inline void put32(bytes &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = (uint8_t)(v >> (8 * i));
}
inline void put_id(bytes &b, size_t off, const knl_net_full_id_t &id)
{
    std::memcpy(&b[off], &id, sizeof id);
}

} // namespace jam_msg_test

#endif
