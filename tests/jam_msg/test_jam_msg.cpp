// The journal access manager's messages, user queries and dead back-end
// scan, driven through its entry points with the sends recorded.
#include "jam_msg_fixture.h"

#include "runtime/ddc.h"
#include "runtime/env_prm.h"

#include <arpa/inet.h>

namespace jam_msg_test {
namespace {

// A status answer as a standby sends it: 4 bytes in network order.
bytes status_body(zeb_status_t s)
{
    uint32_t v = htonl((uint32_t)s);
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// ---- message layouts -------------------------------------------------------

TEST_F(JamMsgTest, MessagesCarryTheirDocumentedBytes)
{
    define(NCF_ROLE_TR | NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_ndb_t *delta = peer("delta", NCF_ROLE_TR);
    // The own node takes part as router of the facility's back ends only.
    const knl_net_full_id_t &a = *alpha->ndb_idp, &b = *beta->ndb_idp;

    // Code 0: the 92-byte header in front of the user's body.
    jam_usr_qry_blk_t *q = jam_new_query(15, &a, fac, 6);
    std::memcpy(q->p_msg, "\x03\x00\x00\x00\xAB\xCD", 6);
    jam_cb_send_user_query(0, 0, &q, sizeof q);
    ASSERT_EQ(w().queries.size(), 1u);
    {
        bytes want(98, 0);
        want[0] = 0;
        put_id(want, 2, a);
        want[88] = 92;
        want[89] = 15;
        std::memcpy(&want[92], "\x03\x00\x00\x00\xAB\xCD", 6);
        EXPECT_EQ(w().queries[0].msg, want);
        EXPECT_EQ(w().queries[0].dtype, 2290);
        EXPECT_TRUE(w().queries[0].with_response);
        ASSERT_EQ(w().queries[0].to.size(), 1u);
        EXPECT_EQ(w().queries[0].to[0], delta);
    }
    answer(w().queries[0], JAM_STS_OK, {1, 2, 3}, delta);

    // Codes 1 and 2: 168 bytes; suppress_brd set because this node is both
    // router and back end of the facility.
    w().queries.clear();
    broadcast_jnl_event(0, &a, qmc_jnl_up, &b, fac, nullptr);
    ASSERT_EQ(w().queries.size(), 1u);
    {
        bytes want(168, 0);
        want[0] = 1;
        put_id(want, 2, a);
        put_id(want, 82, b);
        want[162] = 1;
        put32(want, 164, 1);
        EXPECT_EQ(w().queries[0].msg, want);
        EXPECT_EQ(w().queries[0].dtype, 2291);
        EXPECT_FALSE(w().queries[0].with_response);
        // Flags 10: the routers of the own back end and the back ends of the
        // own router, the own node taken out.
        EXPECT_EQ(w().queries[0].to, (std::vector<ncf_ndb_t *>{alpha, beta, delta}));
    }
    w().queries.clear();
    fac->fdb_attr &= ~(uint32_t)ncf_fdb_at_is_be;
    broadcast_jnl_event(1, &a, qmc_jnl_down, &b, fac, beta);
    ASSERT_EQ(w().queries.size(), 1u);
    {
        bytes want(168, 0);
        want[0] = 2;
        put_id(want, 2, a);
        put_id(want, 82, b);
        want[162] = 2;
        EXPECT_EQ(w().queries[0].msg, want);
        EXPECT_EQ(w().queries[0].to, std::vector<ncf_ndb_t *>{beta});
    }
    fac->fdb_attr |= ncf_fdb_at_is_be;

    // Code 3: 88 bytes.
    w().queries.clear();
    jam_dead_be_blk_t *d = jam__find_dbb(fac, 1);
    d->dead_be_ndbptr = alpha;
    d->cur_sby_ndbptr = alpha;
    d->force_open = 1;
    send_sby_open_req(d);
    ASSERT_EQ(w().queries.size(), 1u);
    {
        bytes want(88, 0);
        want[0] = 3;
        put_id(want, 2, a);
        put32(want, 84, 1);
        EXPECT_EQ(w().queries[0].msg, want);
        EXPECT_EQ(w().queries[0].dtype, 2292);
        EXPECT_TRUE(w().queries[0].with_response);
    }
    // A scan that was reset meanwhile takes no notice of the late answer.
    d->dead_be_ndbptr = nullptr;
    answer(w().queries[0], ZEB_STS_OK, status_body(ZEB_STS_OK), alpha);
    EXPECT_EQ(w().queries.size(), 1u);

    // Code 4: 164 bytes, lock type passed on, to the routers.
    w().queries.clear();
    broadcast_jnl_lock_rel_req(0, &a, qmc_sby_close_req, &b, fac, 2);
    ASSERT_EQ(w().queries.size(), 1u);
    {
        bytes want(164, 0);
        want[0] = 4;
        put_id(want, 2, a);
        put_id(want, 82, b);
        want[162] = 1;
        want[163] = 2;
        EXPECT_EQ(w().queries[0].msg, want);
        EXPECT_EQ(w().queries[0].dtype, 2293);
        EXPECT_EQ(w().queries[0].to, std::vector<ncf_ndb_t *>{delta});
    }

    // Two hops are the most: neither kind is passed on a third time.
    w().queries.clear();
    broadcast_jnl_event(2, &a, qmc_jnl_up, &b, fac, nullptr);
    broadcast_jnl_lock_rel_req(2, &a, qmc_sby_close_req, &b, fac, 2);
    EXPECT_TRUE(w().queries.empty());
}

// The dictionary's descriptions are what converts the messages for a peer
// of another representation: their layouts must be the tables' too.
TEST_F(JamMsgTest, DictionaryDescribesTheMessageLayouts)
{
    struct row_t {
        int32_t dtype;
        const char *field;
        uint32_t offset;
        uint32_t size;
    } const rows[] = {
        {2289, "jnl_node_id", 2, 82},    {2290, "usr_qry_len", 84, 92}, {2290, "h_len", 88, 92},
        {2290, "dsp_code", 89, 92},      {2291, "opener_node_id", 82, 168}, {2291, "nr_hops", 162, 168},
        {2291, "suppress_brd", 164, 168}, {2292, "force_open", 84, 88},  {2293, "opener_node_id", 82, 164},
        {2293, "lock_type", 163, 164},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.field);
        EXPECT_EQ(ddc_dtype_size(r.dtype), r.size);
        ddc_offset_t base = 0;
        ddc_offset_t at = ~(ddc_offset_t)0;
        ASSERT_TRUE(zeb_sts_ok(ddc_for_named_field(
            r.dtype, &base, r.field,
            [](const char *, uint32_t, const char *, uint32_t, ddc_offset_t *off, void *user) {
                *static_cast<ddc_offset_t *>(user) = *off;
            },
            &at)));
        EXPECT_EQ(at, r.offset);
    }
}

// ---- user queries ----------------------------------------------------------------

TEST_F(JamMsgTest, UserQueryWithoutARouterFailsAtOnce)
{
    struct row_t {
        uint32_t own_roles;
        bool router_linked;
    } const rows[] = {
        {NCF_ROLE_FE, true},  // neither back end nor router with call-outs
        {NCF_ROLE_BE, false}, // a back end without a linked router
    };
    for (const row_t &r : rows) {
        define(r.own_roles);
        ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
        ncf_ndb_t *delta = peer("delta", NCF_ROLE_TR);
        if (!r.router_linked)
            ncf_get_fac(delta, fac)->fac_event_bits = 0;
        jam_usr_qry_blk_t *q = jam_new_query(15, alpha->ndb_idp, fac, 4);
        std::memcpy(q->p_msg, "\x00\x00\x00\x00", 4);
        jam_cb_send_user_query(0, 0, &q, sizeof q);
        EXPECT_TRUE(w().queries.empty());
        ASSERT_EQ(calls("response").size(), 1u);
        const call_t c = calls("response")[0];
        EXPECT_EQ(c.code, (uint32_t)JAM_STS_NOROUTERAVA);
        EXPECT_EQ(c.node, "");
        EXPECT_EQ(c.data, bytes(4, 0));
        EXPECT_EQ(c.p_fdb, fac);
        w().calls.clear();
        TearDown();
        SetUp();
    }
}

TEST_F(JamMsgTest, UserQueryFindsARouterThatKnowsTheRecoveryProtocol)
{
    env_get_node_counters()->crm_be_recovery_protocol = 30210000;
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *delta = peer("delta", NCF_ROLE_TR, 30200000);

    // Every router is older: the user is told which one.
    jam_usr_qry_blk_t *q = jam_new_query(15, alpha->ndb_idp, fac, 4);
    jam_cb_send_user_query(0, 0, &q, sizeof q);
    EXPECT_TRUE(w().queries.empty());
    ASSERT_EQ(calls("response").size(), 1u);
    EXPECT_EQ(calls("response")[0].code, (uint32_t)JAM_STS_SETNODRCVY);
    EXPECT_EQ(calls("response")[0].node, "delta");

    // A newer router further down the list is used and remembered.
    w().calls.clear();
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_TR, 30210000);
    q = jam_new_query(15, alpha->ndb_idp, fac, 4);
    jam_cb_send_user_query(0, 0, &q, sizeof q);
    ASSERT_EQ(w().queries.size(), 1u);
    EXPECT_EQ(w().queries[0].to, std::vector<ncf_ndb_t *>{gamma});
    EXPECT_EQ(jab(alpha)->ndbptr, gamma);
    answer(w().queries[0], JAM_STS_OK, {9}, gamma);
    (void)delta;
}

TEST_F(JamMsgTest, UserQueryGoesToTheOwnNodeWhenItComesFirst)
{
    env_get_node_counters()->crm_be_recovery_protocol = 30210000;
    define(NCF_ROLE_TR | NCF_ROLE_BE);
    ncf_get_fac(self, fac)->fac_event_bits |= ncf_fev_be_zeb_gain;
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    peer("delta", NCF_ROLE_TR, 30200000);
    jam_usr_qry_blk_t *q = jam_new_query(15, alpha->ndb_idp, fac, 4);
    jam_cb_send_user_query(0, 0, &q, sizeof q);
    ASSERT_EQ(w().queries.size(), 1u);
    EXPECT_EQ(w().queries[0].to, std::vector<ncf_ndb_t *>{self});
    answer(w().queries[0], JAM_STS_OK, {9}, self);
}

TEST_F(JamMsgTest, EmptyAnswersAreRetriedWithinTheLimits)
{
    struct row_t {
        uint32_t query_code;
        bool owner_lock_queued;
        int empty_answers; // before the user hears
        int sends;         // in all
    } const rows[] = {
        {0, false, 3, 3}, {3, false, 3, 3}, {6, false, 3, 3},
        {1, false, 1, 1},  // not worth retrying
        {0, true, 8, 9},   // no limit while the owner lock is queued
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.query_code);
        define(NCF_ROLE_BE);
        ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
        ncf_ndb_t *delta = peer("delta", NCF_ROLE_TR);
        jam__find_jlb(alpha->ndb_idp)->owner_lock_enqed = r.owner_lock_queued;
        jam_usr_qry_blk_t *q = jam_new_query(15, alpha->ndb_idp, fac, 4);
        std::memcpy(q->p_msg, &r.query_code, 4);
        jam_cb_send_user_query(0, 0, &q, sizeof q);
        for (int i = 0; i < r.empty_answers; i++) {
            ASSERT_EQ(w().queries.size(), (size_t)i + 1);
            // An empty body and a failure count alike.
            answer(w().queries.back(), i % 2 ? (zeb_status_t)ZEB_STS_FATAL(QRM_STS_NOSUCHQRY) : ZEB_STS_OK, {}, delta);
            tick(4);
            EXPECT_EQ(w().queries.size(), (size_t)i + 1) << "resent before 5 seconds";
            tick(1);
        }
        EXPECT_EQ(w().queries.size(), (size_t)r.sends);
        if (r.owner_lock_queued) {
            EXPECT_TRUE(calls("response").empty());
            answer(w().queries.back(), JAM_STS_OK, {7, 7}, delta);
            ASSERT_EQ(calls("response").size(), 1u);
            EXPECT_EQ(calls("response")[0].code, (uint32_t)JAM_STS_OK);
            EXPECT_EQ(calls("response")[0].data, (bytes{7, 7}));
            EXPECT_EQ(calls("response")[0].node, "delta");
        } else {
            ASSERT_EQ(calls("response").size(), 1u);
            EXPECT_EQ(calls("response")[0].code, (uint32_t)JAM_STS_JNLNODEUNREACH);
            EXPECT_EQ(calls("response")[0].node, "");
            EXPECT_EQ(calls("response")[0].data.size(), 4u);
        }
        w().calls.clear();
        w().queries.clear();
        TearDown();
        SetUp();
    }
}

TEST_F(JamMsgTest, QueryIsRetriedWithoutLimitOnceTheJournalIsServed)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_BE);
    peer("delta", NCF_ROLE_TR);
    jam_usr_qry_blk_t *q = jam_new_query(15, alpha->ndb_idp, fac, 4);
    jam_cb_send_user_query(0, 0, &q, sizeof q);
    serve(alpha, gamma);
    for (int i = 0; i < 6; i++) {
        answer(w().queries.back(), ZEB_STS_OK, {}, nullptr);
        tick(5);
        ASSERT_EQ(w().queries.size(), (size_t)i + 2);
        EXPECT_EQ(w().queries.back().to, std::vector<ncf_ndb_t *>{gamma});
    }
    EXPECT_TRUE(calls("response").empty());
    // The facility stops on this node: the query ends without a word.
    answer(w().queries.back(), ZEB_STS_FACSTOPPED, {}, nullptr);
    tick(30);
    EXPECT_TRUE(calls("response").empty());
    EXPECT_EQ(w().queries.size(), 7u);
}

// ---- receiving user queries: answer, forward, relay ---------------------------------

bytes usr_query_msg(const knl_net_full_id_t &jnl, uint8_t dsp, bytes body, uint8_t h_len = 92)
{
    bytes m(92 + body.size(), 0);
    put_id(m, 2, jnl);
    m[88] = h_len;
    m[89] = dsp;
    std::copy(body.begin(), body.end(), m.begin() + 92);
    return m;
}

TEST_F(JamMsgTest, ReceivedUserQueryIsAnsweredHereOrPassedToItsServer)
{
    define(NCF_ROLE_TR | NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_BE);
    bytes m = usr_query_msg(*beta->ndb_idp, 15, {5, 6, 7});

    // Nobody known: an empty answer.
    deliver(alpha, m, {11, qrm_k_sbs_jam}, fac);
    ASSERT_EQ(w().answers.size(), 1u);
    EXPECT_EQ(w().answers[0].rsp_id.usecnt, 11u);
    EXPECT_TRUE(w().answers[0].msg.empty());

    // Served here: the user's query handler gets the body.
    serve(beta, self);
    deliver(alpha, m, {12, qrm_k_sbs_jam}, fac);
    ASSERT_EQ(calls("query").size(), 1u);
    EXPECT_EQ(calls("query")[0].data, (bytes{5, 6, 7}));
    EXPECT_EQ(calls("query")[0].node, "alpha");
    // ... unless nobody here takes that dispatch code.
    deliver(alpha, usr_query_msg(*beta->ndb_idp, 40, {1}), {13, qrm_k_sbs_jam}, fac);
    ASSERT_EQ(w().answers.size(), 2u);
    EXPECT_TRUE(w().answers[1].msg.empty());

    // Served by a third node: passed on unchanged, its answer relayed.
    serve(beta, gamma);
    struct row_t {
        zeb_status_t status;
        bytes body;
        bool relayed;
        bytes relayed_body;
    } const rows[] = {
        {ZEB_STS_OK, {8, 9}, true, {8, 9}},
        {(zeb_status_t)ZEB_STS_FATAL(QRM_STS_NOSUCHQRY), {}, true, {}},
        {ZEB_STS_FACSTOPPED, {}, false, {}},
    };
    for (const row_t &r : rows) {
        w().queries.clear();
        w().answers.clear();
        deliver(alpha, m, {20, qrm_k_sbs_jam}, fac);
        ASSERT_EQ(w().queries.size(), 1u);
        EXPECT_EQ(w().queries[0].msg, m);
        EXPECT_EQ(w().queries[0].to, std::vector<ncf_ndb_t *>{gamma});
        answer(w().queries[0], r.status, r.body, gamma);
        ASSERT_EQ(w().answers.size(), r.relayed ? 1u : 0u);
        if (r.relayed) {
            EXPECT_EQ(w().answers[0].rsp_id.usecnt, 20u);
            EXPECT_EQ(w().answers[0].msg, r.relayed_body);
            if (!r.body.empty()) {
                EXPECT_EQ(w().answers[0].dtype, 1835);
            }
        }
    }

    // Never bounced back to the node that sent it.
    w().queries.clear();
    w().answers.clear();
    serve(beta, alpha);
    deliver(alpha, m, {21, qrm_k_sbs_jam}, fac);
    EXPECT_TRUE(w().queries.empty());
    ASSERT_EQ(w().answers.size(), 1u);
    EXPECT_TRUE(w().answers[0].msg.empty());
}

// ---- what peers may not do -----------------------------------------------------------

TEST_F(JamMsgTest, MessagesFromTheWrongSenderOrMalformedAreDropped)
{
    define(NCF_ROLE_TR | NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_ndb_t *fe = peer("gamma", NCF_ROLE_FE);
    ncf_ndb_t *delta = peer("delta", NCF_ROLE_TR);
    ncf_ndb_t *unlinked = peer("tcp.weird", NCF_ROLE_TR | NCF_ROLE_BE);
    unlinked->ndb_status &= ~(uint32_t)ncf_ndb_st_connected;
    serve(beta, beta);

    bytes down(168, 0), open(88, 0);
    down[0] = 2;
    put_id(down, 2, *beta->ndb_idp);
    put_id(down, 82, *beta->ndb_idp);
    down[162] = 1;
    open[0] = 3;
    put_id(open, 2, *beta->ndb_idp);
    bytes down_of_router = down;
    put_id(down_of_router, 2, *delta->ndb_idp);
    bytes open_from_be = open;

    struct row_t {
        const char *what;
        ncf_ndb_t *from;
        bytes msg;
        ncf_fdb_t *f;
        uint32_t jam_msg_drop_counts_t::*counter;
    } const rows[] = {
        {"not linked", unlinked, down, fac, &jam_msg_drop_counts_t::bad_sender},
        {"front end", fe, down, fac, &jam_msg_drop_counts_t::bad_sender},
        {"no facility", alpha, down, nullptr, &jam_msg_drop_counts_t::bad_sender},
        {"journal of a router", alpha, down_of_router, fac, &jam_msg_drop_counts_t::bad_sender},
        {"standby open from a back end", alpha, open_from_be, fac, &jam_msg_drop_counts_t::bad_sender},
        {"user query from a front end", fe, usr_query_msg(*beta->ndb_idp, 15, {1}), fac,
         &jam_msg_drop_counts_t::bad_sender},
        {"short header", alpha, bytes(81, 0), fac, &jam_msg_drop_counts_t::bad_length},
        {"short journal down", alpha, bytes(down.begin(), down.begin() + 167), fac,
         &jam_msg_drop_counts_t::bad_length},
        {"h_len beyond the message", alpha, usr_query_msg(*beta->ndb_idp, 15, {1}, 200), fac,
         &jam_msg_drop_counts_t::bad_length},
        {"h_len inside the header", alpha, usr_query_msg(*beta->ndb_idp, 15, {1}, 10), fac,
         &jam_msg_drop_counts_t::bad_length},
        {"code 5", alpha, [] {
             bytes b(168, 0);
             b[0] = 5;
             return b;
         }(), fac, &jam_msg_drop_counts_t::bad_code},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t before = jam_msg_get_drop_counts()->*r.counter;
        w().answers.clear();
        EXPECT_EQ(deliver(r.from, r.msg, {30, qrm_k_sbs_jam}, r.f), ZEB_STS_OK);
        EXPECT_EQ(jam_msg_get_drop_counts()->*r.counter, before + 1);
        // Nothing acted on: beta still serves its journal, no user heard.
        EXPECT_EQ(jab(beta)->ndbptr, beta);
        EXPECT_TRUE(w().calls.empty());
        EXPECT_TRUE(w().queries.empty());
        // A refused standby request is answered "not available", a refused
        // user query "not known" (its asker has no time-out to end it);
        // nothing else is answered.
        bool is_query = r.msg.size() >= 92 && r.msg[0] == 0;
        bool is_open = !r.msg.empty() && r.msg[0] == 3;
        EXPECT_EQ(w().answers.size(), is_query || is_open ? 1u : 0u);
        for (const answer_t &a : w().answers)
            EXPECT_EQ(a.msg, is_query ? bytes{} : status_body(JAM_STS_JOUNOTAVA));
    }
}

// ---- journal up ------------------------------------------------------------------

TEST_F(JamMsgTest, JournalUpIsPassedOnOnceAndThenStops)
{
    define(NCF_ROLE_TR);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *beta = peer("beta", NCF_ROLE_BE);
    ncf_ndb_t *gamma = peer("gamma", NCF_ROLE_BE);
    struct row_t {
        ncf_ndb_t *jnl; // reports its own journal
        uint8_t hops;
        uint8_t suppress;
        bool passed_on;
    } const rows[] = {{alpha, 1, 0, true}, {beta, 2, 0, false}, {gamma, 1, 1, false}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(name_of(r.jnl));
        w().queries.clear();
        w().calls.clear();
        bytes up(168, 0);
        up[0] = 1;
        put_id(up, 2, *r.jnl->ndb_idp);
        put_id(up, 82, *r.jnl->ndb_idp);
        up[162] = r.hops;
        put32(up, 164, r.suppress);
        deliver(r.jnl, up, {60, qrm_k_sbs_jam}, fac);
        dispatch();
        // Recorded either way: the users hear that it is up.
        EXPECT_EQ(jab(r.jnl)->ndbptr, r.jnl);
        ASSERT_FALSE(calls("event").empty());
        EXPECT_EQ(calls("event")[0].code, (uint32_t)JNL_UP);
        std::vector<query_t> sent = of(qmc_jnl_up);
        ASSERT_EQ(sent.size(), r.passed_on ? 1u : 0u);
        if (r.passed_on) {
            EXPECT_EQ(sent[0].msg[162], 2);
            EXPECT_EQ(sent[0].to, (std::vector<ncf_ndb_t *>{alpha, beta, gamma}));
        }
    }
}

// ---- standby open requests -----------------------------------------------------------

TEST_F(JamMsgTest, StandbyOpenRequestAnswersFromTheJournalsState)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    ncf_ndb_t *delta = peer("delta", NCF_ROLE_TR);
    bytes open(88, 0);
    open[0] = 3;
    put_id(open, 2, *alpha->ndb_idp);
    bytes forced = open;
    put32(forced, 84, 1);
    jam_jnl_lock_blk_t *jlb = jam__find_jlb(alpha->ndb_idp);
    env_node_counters_t *nc = env_get_node_counters();
    uint32_t rcvd = nc->jam_be_remote_jnl_open_queries_rcvd, sent = nc->jam_be_remote_jnl_open_responses_sent;

    // Idle after a failed attempt: refused at once.
    jlb->prv_open_failed = 1;
    deliver(delta, open, {40, qrm_k_sbs_jam}, fac);
    ASSERT_EQ(w().answers.size(), 1u);
    EXPECT_EQ(w().answers[0].msg, status_body(JAM_STS_JOUNOTAVA));

    // Forced: a new attempt after the open-retry period; the answer waits.
    deliver(delta, forced, {41, qrm_k_sbs_jam}, fac);
    EXPECT_EQ(w().answers.size(), 1u);
    EXPECT_NE(jlb->open_to_id, 0u);

    // While that retry is pending an unforced request is told all is well.
    deliver(delta, open, {42, qrm_k_sbs_jam}, fac);
    ASSERT_EQ(w().answers.size(), 2u);
    EXPECT_EQ(w().answers[1].rsp_id.usecnt, 42u);
    EXPECT_EQ(w().answers[1].msg, status_body(ZEB_STS_OK));

    EXPECT_EQ(nc->jam_be_remote_jnl_open_queries_rcvd, rcvd + 3);
    EXPECT_EQ(nc->jam_be_remote_jnl_open_responses_sent, sent + 2);
    (void)tim_cancel_timer_id(jlb->open_to_id);
    jlb->open_to_id = 0;
}

// ---- the dead back-end scan ----------------------------------------------------------

class JamScanTest : public JamMsgTest {
protected:
    ncf_ndb_t *A = nullptr, *B = nullptr, *C = nullptr;
    void routers_view(bool master)
    {
        define(NCF_ROLE_TR);
        A = peer("alpha", NCF_ROLE_BE);
        B = peer("beta", NCF_ROLE_BE);
        C = peer("gamma", NCF_ROLE_BE);
        if (master)
            fac->fdb_status |= ncf_fdb_st_qm_tr;
    }
    // The standby open requests sent so far: "<node><forced>".
    std::vector<std::string> asked() const
    {
        std::vector<std::string> v;
        for (const query_t &q : of(qmc_sby_open_req))
            v.push_back(name_of(q.to.at(0)) + (q.msg.at(84) ? "!" : ""));
        return v;
    }
    // The last standby says no.
    void refuse(ncf_ndb_t *by)
    {
        answer(of(qmc_sby_open_req).back(), ZEB_STS_OK, status_body(JAM_STS_JOUNOTAVA), by);
    }
};

TEST_F(JamScanTest, StandbysAreAskedInOrderThenForcedThenTheScanMovesOn)
{
    routers_view(true);
    kick_dead_be_scan(fac);
    // A kick while the walk waits for an answer starts no second walk.
    kick_dead_be_scan(fac);
    EXPECT_EQ(asked().size(), 1u);
    const ncf_ndb_t *order[] = {A, B, C, A, B, C};
    for (const ncf_ndb_t *n : order) {
        ASSERT_FALSE(of(qmc_sby_open_req).empty());
        refuse(const_cast<ncf_ndb_t *>(n));
        tick(0);
    }
    EXPECT_EQ(asked(), (std::vector<std::string>{"alpha", "beta", "gamma", "alpha!", "beta!", "gamma!", "beta"}));
    // Every request went out with a response expected, to one node, about
    // the dead back end.
    for (const query_t &q : of(qmc_sby_open_req)) {
        EXPECT_TRUE(q.with_response);
        EXPECT_EQ(q.to.size(), 1u);
    }
    EXPECT_EQ(std::memcmp(&of(qmc_sby_open_req)[0].msg[2], A->ndb_idp, 80), 0);
    EXPECT_EQ(std::memcmp(&of(qmc_sby_open_req)[6].msg[2], B->ndb_idp, 80), 0);
}

TEST_F(JamScanTest, AStandbyThatTakesOverEndsTheRound)
{
    routers_view(true);
    serve(B, B);
    serve(C, C);
    kick_dead_be_scan(fac);
    ASSERT_EQ(asked(), std::vector<std::string>{"alpha"});
    serve(A, B);
    answer(of(qmc_sby_open_req).back(), ZEB_STS_OK, status_body(ZEB_STS_OK), A);
    run_for(200);
    EXPECT_EQ(asked().size(), 1u);
    jam_dead_be_blk_t *d = jam__find_dbb(fac, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dead_be_ndbptr, nullptr);
    EXPECT_EQ(d->scan_to_id, 0u);
}

TEST_F(JamScanTest, StandbysOutsideTheClusterRulesAreSkippedAfterASecond)
{
    // Not the master router: a standby and a journal both outside this
    // router's cluster are not paired; the journal's own node is always
    // asked.
    routers_view(false);
    kick_dead_be_scan(fac);
    ASSERT_EQ(asked(), std::vector<std::string>{"alpha"});
    refuse(A);
    tick(0); // beta skipped
    EXPECT_EQ(asked().size(), 1u);
    tick(1); // gamma skipped
    EXPECT_EQ(asked().size(), 1u);
    tick(1);
    EXPECT_EQ(asked(), (std::vector<std::string>{"alpha", "alpha!"}));
}

TEST_F(JamScanTest, ScanRestsWhenEveryJournalIsServed)
{
    routers_view(true);
    serve(A, A);
    serve(B, B);
    serve(C, C);
    kick_dead_be_scan(fac);
    jam_dead_be_blk_t *d = jam__find_dbb(fac, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->scan_to_id, 0u);
    EXPECT_EQ(d->dead_be_ndbptr, nullptr);
    run_for(100);
    EXPECT_TRUE(w().queries.empty());
}

TEST_F(JamScanTest, ScanPeriodsOnTheMasterRouterAndElsewhere)
{
    struct row_t {
        bool master;
        bool fast;
        int secs;
    } const rows[] = {{false, true, 30}, {false, false, 90}, {true, true, 5}, {true, false, 15}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.secs);
        routers_view(r.master);
        start_dead_be_scan(fac, r.fast);
        run_for(r.secs - 1);
        EXPECT_TRUE(asked().empty());
        tick(1);
        EXPECT_EQ(asked(), std::vector<std::string>{"alpha"});
        // A second start while one runs changes nothing.
        uint32_t cnt = jam__find_dbb(fac, 0)->scan_cnt;
        start_dead_be_scan(fac, r.fast);
        EXPECT_EQ(jam__find_dbb(fac, 0)->scan_cnt, cnt);
        w().queries.clear();
        TearDown();
        SetUp();
    }
}

TEST_F(JamScanTest, DeletedBackEndRestartsAWaitingScan)
{
    routers_view(true);
    kick_dead_be_scan(fac);
    refuse(A);
    jam_dead_be_blk_t *d = jam__find_dbb(fac, 0);
    ASSERT_NE(d->next_sby_be_to_id, 0u);
    jam__CheckDeadBeScans(fac, A);
    EXPECT_EQ(d->next_sby_be_to_id, 0u);
    EXPECT_EQ(d->dead_be_ndbptr, nullptr);
    EXPECT_NE(d->scan_to_id, 0u);
    tick(0);
    EXPECT_EQ(asked().size(), 1u);
    run_for(5);
    EXPECT_EQ(asked().size(), 2u);
}

// ---- user events -------------------------------------------------------------------

TEST_F(JamMsgTest, UserEventsReachEveryUserInRegistrationOrder)
{
    define(NCF_ROLE_BE);
    ncf_ndb_t *alpha = peer("alpha", NCF_ROLE_BE);
    jam__queue_user_event(OPEN_JNL, alpha->ndb_idp, fac);
    EXPECT_TRUE(w().calls.empty());
    dispatch();
    ASSERT_EQ(w().calls.size(), 2u);
    EXPECT_EQ(w().calls[0].dsp_code, 15u);
    EXPECT_EQ(w().calls[1].dsp_code, 13u);
    for (const call_t &c : w().calls) {
        EXPECT_EQ(c.code, (uint32_t)OPEN_JNL);
        EXPECT_EQ(c.node, "ALPHA");
        EXPECT_EQ(c.p_fdb, fac);
    }
    // A facility gone before the event is handled is not passed on by a
    // stale address.
    w().calls.clear();
    jam__queue_user_event(CLOSE_JNL, alpha->ndb_idp, fac);
    ncf_delete_fdb(fac);
    fac = nullptr;
    dispatch();
    ASSERT_EQ(w().calls.size(), 2u);
    EXPECT_EQ(w().calls[0].code, (uint32_t)CLOSE_JNL);
    EXPECT_EQ(w().calls[0].p_fdb, nullptr);
}

} // namespace
} // namespace jam_msg_test
