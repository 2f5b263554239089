// Flow-control credits between real ACP cores: a front end, a router and a
// back end.  The engine that charges link credit does not exist yet, so the
// scenarios charge it the way the engine will (fct_consume_link_credit,
// through the core entry sim_core_fct) and play the application's credit
// request (API event 23); the grants travel between the cores as queries
// and answers of dispatch code 6.
#include "tests/sim/sim.h"

#include "zeb/zeb.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string FAC = "CFAC";

typedef int64_t (*fct_fn)(const char *fac, uint32_t op, uint32_t dir, int64_t arg);

enum : uint32_t {
    op_charge = 0, op_dir_credit = 1, op_held_peer = 2, op_held_app = 3, op_free_jnl = 4, op_app_req = 5,
    op_credit_msgs = 6, op_bad = 7, op_avail = 8, op_raw_query = 9, op_raw_status = 10, op_wait = 11,
    op_app_req_fac = 12, op_closed = 13, op_raw_word = 14, op_bad_facid = 15, op_dests = 16,
};

// The three cores up: every role quorate and the front end with a router.
struct trio_t {
    sim_t s;
    int32_t fe = -1, tr = -1, be = -1;
    std::vector<fct_fn> fn;
    bool up = false;

    int64_t call(int32_t core, uint32_t op, uint32_t dir, int64_t arg = 0)
    {
        return fn[(size_t)core](FAC.c_str(), op, dir, arg);
    }
};

bool trio_start(trio_t *t)
{
    std::string why;
    if (!sim_create(&t->s, {"fea", "rta", "bea"}, &why)) {
        ADD_FAILURE() << why;
        return false;
    }
    EXPECT_TRUE(zeb_sts_ok(sim_define_facility(&t->s, FAC, {{"fea", 1}, {"rta", 2}, {"bea", 4}})));
    t->fe = sim_core_index(&t->s, "fea");
    t->tr = sim_core_index(&t->s, "rta");
    t->be = sim_core_index(&t->s, "bea");
    for (const sim_core_t &c : t->s.cores)
        t->fn.push_back(reinterpret_cast<fct_fn>(dlsym(c.dl, "sim_core_fct")));
    for (fct_fn f : t->fn)
        if (f == nullptr) {
            ADD_FAILURE() << "no sim_core_fct in the core library";
            return false;
        }
    t->up = sim_run_until(&t->s,
                          [&] {
                              return t->call(t->fe, op_dests, 1) == 1 && t->call(t->tr, op_dests, 3) == 1 &&
                                     t->call(t->tr, op_dests, 2) == 1 && t->call(t->be, op_dests, 4) == 1;
                          },
                          240000);
    EXPECT_TRUE(t->up) << t->s.error;
    return t->up;
}

void trio_end(trio_t *t, const std::vector<std::string> &expected = {})
{
    EXPECT_EQ(t->s.error, "");
    EXPECT_EQ(sim_fatal_lines(&t->s, expected), "");
    sim_destroy(&t->s);
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// A back end short of journal space holds its routers' tr_to_be requests;
// a router overdrawn toward its back ends holds its front ends' fe_to_tr
// requests; a front end overdrawn toward its router holds its
// applications.  Journal space coming back releases the whole chain, with
// the grant sizes of the overdrafts.
TEST(SimFct, AShortJournalStallsRoutersThenFrontEndsThenApplications)
{
    if (sim_unavailable() != nullptr)
        GTEST_SKIP() << sim_unavailable();
    int rc = sim_fork_run([] {
        trio_t t;
        if (trio_start(&t)) {
            t.call(t.be, op_free_jnl, 0, 1000); // under MIN_FREE_JNL_BYTES (200000)
            // A new link credit starts at 20000: 10000 go out without a request.
            EXPECT_EQ(t.call(t.tr, op_charge, 3, 10000), 1);
            EXPECT_EQ(t.call(t.tr, op_avail, 3), 10000);
            EXPECT_EQ(t.call(t.tr, op_wait, 3), 0);
            // The next byte asks; the router overdraws by 90000 (beyond the
            // 64000 a fresh request may hide).
            EXPECT_EQ(t.call(t.tr, op_charge, 3, 100000), 1);
            EXPECT_EQ(t.call(t.tr, op_wait, 3), 1);
            sim_run_for(&t.s, 500);
            EXPECT_EQ(t.call(t.be, op_held_peer, 3), 1);
            // Overdrawn toward the back ends (a router that calls out counts
            // itself as one more back end, with a fresh 20000).
            EXPECT_EQ(t.call(t.tr, op_avail, 3), -90000);
            EXPECT_LT(t.call(t.tr, op_dir_credit, 3), 0);

            // The front end overdraws toward the router and asks.
            EXPECT_EQ(t.call(t.fe, op_charge, 1, 25000), 1);
            EXPECT_EQ(t.call(t.fe, op_avail, 1), -5000);
            sim_run_for(&t.s, 500);
            EXPECT_EQ(t.call(t.tr, op_held_peer, 1), 1);

            // An application of the front end asks: held, no credit message.
            EXPECT_EQ(t.call(t.fe, op_app_req, 1, 4242), 0);
            sim_run_for(&t.s, 500);
            EXPECT_EQ(t.call(t.fe, op_held_app, 1), 1);
            EXPECT_EQ(t.call(t.fe, op_credit_msgs, 1), 0);

            // Stalled for 40 s: every hold stays, the waits are counted and
            // the router reports the congestion toward the back end (after
            // 29 flow checks, then every 30).
            sim_run_for(&t.s, 40000);
            EXPECT_EQ(t.call(t.be, op_held_peer, 3), 1);
            EXPECT_EQ(t.call(t.tr, op_held_peer, 1), 1);
            EXPECT_EQ(t.call(t.fe, op_held_app, 1), 1);
            EXPECT_EQ(t.call(t.fe, op_credit_msgs, 1), 0);
            EXPECT_GE(t.call(t.tr, op_wait, 3), 40);
            std::string log = sim_operator_log(&t.s, t.tr);
            EXPECT_EQ(count_of(log, "flow congestion on link to node bea for facility CFAC"), 1) << log;
            EXPECT_EQ(count_of(sim_operator_log(&t.s, t.be), "FCT-W-FLOWJNL"), 1);

            // Space again: the back end grants at its next flow check.
            t.call(t.be, op_free_jnl, 0, 100000000);
            bool freed = sim_run_until(&t.s, [&] { return t.call(t.fe, op_credit_msgs, 1) == 1; }, 5000);
            EXPECT_TRUE(freed);
            EXPECT_EQ(t.call(t.be, op_held_peer, 3), 0);
            EXPECT_EQ(t.call(t.tr, op_held_peer, 1), 0);
            EXPECT_EQ(t.call(t.fe, op_held_app, 1), 0);
            // Router: -90000 + 20000 + 90000/3 = -40000, still short, so it
            // asks again at once, and again until it holds 10000 or more.
            sim_run_for(&t.s, 2000);
            int32_t want = -90000;
            while (want < 10000)
                want = want + 20000 + (want < 0 ? -want / 3 : 0);
            EXPECT_EQ(want, 15555);
            EXPECT_EQ(t.call(t.tr, op_avail, 3), want);
            EXPECT_EQ(t.call(t.tr, op_wait, 3), 0);
            // Front end: -5000 + 20000 + 5000/3.
            EXPECT_EQ(t.call(t.fe, op_avail, 1), -5000 + 20000 + 5000 / 3);
            EXPECT_EQ(t.call(t.fe, op_wait, 1), 0);
        }
        trio_end(&t);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see above)";
}

// Applications: granted at once while the node's credit toward the router
// is not overdrawn, answered with a credit message on the asking channel
// (server-side directions too); an unknown facility closes the channel;
// a bad direction is refused and counted; a second request of the same
// application does not pile up.
TEST(SimFct, ApplicationRequestsAreGrantedHeldOrRefused)
{
    if (sim_unavailable() != nullptr)
        GTEST_SKIP() << sim_unavailable();
    int rc = sim_fork_run([] {
        trio_t t;
        if (trio_start(&t)) {
            EXPECT_EQ(t.call(t.fe, op_app_req, 1, 100), 0);
            EXPECT_EQ(t.call(t.be, op_app_req, 4, 200), 0);
            EXPECT_EQ(t.call(t.be, op_app_req, 7, 200), 0);
            sim_run_for(&t.s, 200);
            EXPECT_EQ(t.call(t.fe, op_credit_msgs, 1), 1);
            EXPECT_EQ(t.call(t.be, op_credit_msgs, 4), 1);
            EXPECT_EQ(t.call(t.be, op_credit_msgs, 7), 1);

            // Bad directions from an application: 0, 2, 3, 6, 8, 9.
            int64_t bad0 = t.call(t.fe, op_bad, 0);
            for (uint32_t d : {0u, 2u, 3u, 6u, 8u, 9u, 0x80000001u})
                EXPECT_EQ(t.call(t.fe, op_app_req, d, 100), 0);
            sim_run_for(&t.s, 200);
            EXPECT_EQ(t.call(t.fe, op_bad, 0) - bad0, 7);
            for (uint32_t d : {0u, 2u, 3u, 6u, 8u})
                EXPECT_EQ(t.call(t.fe, op_credit_msgs, d), 0);

            // Unknown facility: closed with UNKNOFAC, counted.
            EXPECT_EQ(t.call(t.fe, op_app_req_fac, 777777, 100), 0);
            sim_run_for(&t.s, 200);
            EXPECT_EQ(t.call(t.fe, op_closed, 0), (int64_t)(uint32_t)ZEB_STS_UNKNOFAC);
            EXPECT_EQ(t.call(t.fe, op_bad_facid, 0), 1);

            // A stalled chain (short journal, overdrawn router and front end):
            // one application asking many times is held once.
            t.call(t.be, op_free_jnl, 0, 1000);
            EXPECT_EQ(t.call(t.tr, op_charge, 3, 200000), 1);
            sim_run_for(&t.s, 200);
            EXPECT_EQ(t.call(t.fe, op_charge, 1, 200000), 1);
            for (int i = 0; i < 50; i++)
                EXPECT_EQ(t.call(t.fe, op_app_req, 1, 300), 0);
            EXPECT_EQ(t.call(t.fe, op_app_req, 1, 301), 0);
            sim_run_for(&t.s, 100);
            EXPECT_EQ(t.call(t.fe, op_held_app, 1), 2);
        }
        trio_end(&t);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see above)";
}

// Credit queries from a peer: the direction word in network order is
// granted with the same word back; a short or long body, or a direction
// outside 1-8, is refused with an error answer and counted; nothing of it
// reaches an assertion.
TEST(SimFct, PeerQueriesAreCheckedBeforeUse)
{
    if (sim_unavailable() != nullptr)
        GTEST_SKIP() << sim_unavailable();
    int rc = sim_fork_run([] {
        trio_t t;
        if (trio_start(&t)) {
            // A well-formed query (direction 2, network order) reaches the
            // router's handler, whose local checks grant it: the answer
            // carries the same word.
            EXPECT_EQ(t.call(t.fe, op_raw_query, 2, 4), 0);
            EXPECT_TRUE(sim_run_until(&t.s, [&] { return t.call(t.fe, op_raw_status, 0) != -1; }, 5000));
            EXPECT_TRUE(zeb_sts_ok((zeb_status_t)t.call(t.fe, op_raw_status, 0)));
            EXPECT_EQ(t.call(t.fe, op_raw_word, 0), 2);

            struct bad_t {
                uint32_t dir;
                int64_t len;
            };
            const bad_t bad[] = {{0, 4}, {9, 4}, {0xFFFFFFFFu, 4}, {0x01000000u, 4}, {1, 0}, {1, 3}, {1, 5}, {1, 64}};
            int64_t before = t.call(t.tr, op_bad, 0);
            for (const bad_t &b : bad) {
                SCOPED_TRACE(b.dir);
                SCOPED_TRACE(b.len);
                EXPECT_EQ(t.call(t.fe, op_raw_query, b.dir, b.len), 0);
                EXPECT_TRUE(sim_run_until(&t.s, [&] { return t.call(t.fe, op_raw_status, 0) != -1; }, 5000));
                int64_t st = t.call(t.fe, op_raw_status, 0);
                EXPECT_NE(st, -1);
                EXPECT_FALSE(zeb_sts_ok((zeb_status_t)st)) << std::hex << st;
            }
            // 0x01000000 read in network order is 16777216: out of range too.
            EXPECT_EQ(t.call(t.tr, op_bad, 0) - before, (int64_t)(sizeof bad / sizeof bad[0]));
            EXPECT_EQ(t.call(t.tr, op_held_peer, 1), 0);
        }
        trio_end(&t);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see above)";
}

} // namespace
