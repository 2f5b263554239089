// The election of a key range's back ends between real ACPs: a front end
// (elfe), a router (eltr) and two back ends (elb1, elb2) of facility FAC1,
// each node in its own namespace and root, unique ids pinned in that
// order.  Fake applications (the child role "fake-app") declare one server
// channel for the same key range on each back end, and a client channel on
// the front end.  The engine does every recovery itself: local recovery
// from the back ends' journals, and the shadow's recovery and catch-up by
// copying the primary's transactions.  The ACP driver reports the
// broadcast events raised (--brm-counts).
//
// What is observed, and where:
// - a back end's partition states: the operator log's state transitions
//   ("from X to Y, krid/FAC1:PRT1"), one line per real change;
// - the key information at the front end: the client's opened message,
//   which the ACP holds back until a router sent KEYINF;
// - the key-range gain event: the router ACP's "brm=102 N" reports.
#include "acp_test.h"

#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Node indexes.
constexpr size_t FE = 0, TR = 1, BE1 = 2, BE2 = 3;
const std::vector<std::string> elc__names = {"elfe", "eltr", "elb1", "elb2"};

// States in which a primary serves the key range.
const std::set<std::string> elc__primary_states = {"ACTIVE", "REMEMBER", "PRI_ACT"};

class ElectE2eTest : public zeb_e2e_acp_test_t {
protected:
    // --relink: a connect refused while the peer's ACP was still starting
    // is made again (as the facility negotiation's timer will).
    // --brm-counts: the broadcast events raised, for the key-range gain.
    const std::vector<std::string> args = {"--relink", "--brm-counts", "--facility", "FAC1",   "--node", "elfe:F",
                                           "--node",   "eltr:T",       "--node",     "elb1:B", "--node", "elb2:B"};
    struct app_t {
        size_t node;
        pid_t pid;
        std::string script;
    };
    std::vector<app_t> apps;

    // Four nodes with pinned ids and their daemons, a journal on each back
    // end, the ACPs started (back ends last), and every link of the
    // facility up as each side sees it.
    void form()
    {
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"},
                             {"ZEB_TEST_CRM_CALL_LOG", "1"}};
        make_nodes(elc__names, std::vector<zeb_e2e_env_t>(elc__names.size(), env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        for (size_t b : {BE1, BE2}) {
            std::string o;
            ASSERT_EQ(node(b).run_child("jam-jnl-cmd", {"create"}, 30000, &o), 0) << o;
            ASSERT_EQ(zeb_e2e_result_of(o, "status"), zeb_e2e_hex(ZEB_STS_OK)) << o << node(b).log_text();
        }
        acps.assign(elc__names.size(), -1);
        for (size_t i : {TR, FE, BE1, BE2}) {
            start_acp(i, args);
            if (HasFatalFailure())
                return;
        }
        for (size_t b : {BE1, BE2}) {
            expect_line(TR, "event=ncf_ev_zeb_be_gain " + elc__names[b] + " FAC1\n", 60000);
            expect_line(b, "event=ncf_ev_be_zeb_gain eltr FAC1\n", 60000);
        }
        expect_line(FE, "event=ncf_ev_fe_zeb_gain eltr FAC1\n", 60000);
    }

    // A fake application of node i's ACP running script (more() appends).
    pid_t app(size_t i, const std::string &script)
    {
        std::string path = node(i).root + "/out/app" + std::to_string(apps.size() + 1) + ".script";
        std::ofstream(path) << script;
        pid_t p = node(i).start_child("app", "fake-app", {std::to_string(acps[i]), path});
        EXPECT_GT(p, 0);
        apps.push_back({i, p, path});
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return app_has(p, "ready pid="); }, 20000)) << app_out(p);
        return p;
    }
    void more(pid_t p, const std::string &lines)
    {
        for (const app_t &a : apps)
            if (a.pid == p)
                std::ofstream(a.script, std::ios::app) << lines;
    }
    std::string app_out(pid_t p)
    {
        for (const app_t &a : apps)
            if (a.pid == p)
                return node(a.node).output_of(p);
        return "";
    }
    bool app_has(pid_t p, const std::string &text) { return app_out(p).find(text) != std::string::npos; }
    void expect_app_line(pid_t p, const std::string &text, int ms = 60000)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return app_has(p, text); }, ms))
            << "application never printed \"" << text << "\"\n"
            << app_out(p) << everything();
    }

    // The states partition PRT1 of node i entered, in order.
    std::vector<std::string> states(size_t i)
    {
        return node(i).partition_states("FAC1:PRT1");
    }
    std::string last_state(size_t i)
    {
        std::vector<std::string> v = states(i);
        return v.empty() ? "" : v.back();
    }
    std::string state_text(size_t i)
    {
        std::string t;
        for (const std::string &s : states(i))
            t += (t.empty() ? "" : " ") + s;
        return node(i).name + ": " + t + "\n";
    }
    // A state the router chose: anything but the waits of the back end's
    // own (WT_QUORUM, WT_TR_OK) and the partition's rest (NO_SERVERS).
    bool router_answered(size_t i)
    {
        for (const std::string &s : states(i))
            if (s != "WT_QUORUM" && s != "WT_TR_OK" && s != "NO_SERVERS")
                return true;
        return false;
    }

    // The router's reports of the key-range gain event (102): the counts.
    std::vector<std::string> gains()
    {
        std::vector<std::string> v;
        std::string o = out(TR);
        const std::string key = "E2E-RESULT brm=102 ";
        for (size_t p = o.find(key); p != std::string::npos; p = o.find(key, p + 1)) {
            size_t b = p + key.size();
            v.push_back(o.substr(b, o.find('\n', b) - b));
        }
        return v;
    }

    std::string everything()
    {
        std::string t;
        for (size_t i = 0; i < elc__names.size(); i++)
            t += state_text(i);
        for (size_t i = 0; i < elc__names.size(); i++)
            if (i < acps.size() && acps[i] > 0)
                t += "--- " + node(i).name + " ACP:\n" + out(i);
        return t;
    }

    // Waits until node i's partition has entered a state of want after its
    // first `after` states, and returns that state ("" on time-out).
    std::string wait_state(size_t i, const std::set<std::string> &want, size_t after = 0, int ms = 90000)
    {
        std::string got;
        (void)zeb_e2e_wait_until(
            [&] {
                std::vector<std::string> v = states(i);
                for (size_t k = after; k < v.size(); k++)
                    if (want.count(v[k]) != 0)
                        got = v[k];
                return !got.empty();
            },
            ms);
        return got;
    }
};

// Every node of the rig takes the machine's host name, so all of them
// declare one cluster id: the two back ends are one site.  A shadow from
// the primary's own site needs NO_STANDBY with SHADOW.
const std::string kDecl = "open server FAC1 shadow+nostandby ACC1 PRT1 u:4:0 100 199\n";
const std::string kDeclPlain = "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n";
const std::string kClient = "open client FAC1 - ACC1\n";

// Shadow mode (with NO_STANDBY, see kDecl): the back end that declared
// first (priority 1), elb2, is elected primary and elb1 its shadow.
// Both run through recovery to their settled states;
// the client waits for the router's key information and is opened once
// the primary serves; the router raises the key-range gain event once.
// Then the primary's ACP dies: the shadow becomes the primary (PRI_ACT or
// REMEMBER), the event is not raised again, and a new client channel
// still opens.
TEST_F(ElectE2eTest, ShadowPairElectedAndShadowTakesOverFromKilledPrimary)
{
    ASSERT_NO_FATAL_FAILURE(form());
    // The primary is the back end of the higher id: the one left after it
    // dies then holds the back-end quorum's tie (the lower id) and keeps
    // serving, where the other would lose its quorum.
    const size_t P = BE2, S = BE1;

    pid_t sp = app(P, kDecl);
    pid_t client = app(FE, kClient);
    // While the primary is still recovering locally (LCL_REC, or the
    // states before it), it has not told the router its recovery ended, so
    // no election can have made the range usable and no KEYINF has gone:
    // a client snapshot taken before such a state is seen must not be
    // opened.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::string c = app_out(client);
            if (!router_answered(P))
                return false;
            std::string st = last_state(P);
            if (st == "LCL_REC" || st == "LCL_REC_ICPL") {
                EXPECT_EQ(c.find("opened chan=1 "), std::string::npos)
                    << "client opened while the range had no usable primary\n"
                    << c << everything();
            }
            return true;
        },
        90000))
        << "the router never answered the first back end\n"
        << everything();
    EXPECT_FALSE(app_has(client, "closed chan=1 ")) << app_out(client);

    pid_t ss = app(S, kDecl);

    // Both settled at once: the primary serving, the shadow following it
    // in SEC_ACT.  Nothing but the shadow's engine ends its catch-up (the
    // copy of the primary's transactions reports to the partition layer),
    // so a shadow left in CATCHUP is an engine that never finished.
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::vector<std::string> s = states(S);
            auto catchup = std::find(s.begin(), s.end(), "CATCHUP");
            return catchup != s.end() && std::find(catchup, s.end(), "SEC_ACT") != s.end() &&
                   elc__primary_states.count(last_state(P)) != 0 && last_state(S) == "SEC_ACT";
        },
        120000))
        << "primary and shadow never settled\n"
        << everything();
    std::vector<std::string> p_states = states(P), s_states = states(S);
    // Both passed local recovery.  The engine reports an empty journal
    // incomplete (LCL_REC_ICPL) and the routers walk on to the next back
    // end's journal, so which of the two ends a recovery depends on the
    // journals, not on the election.
    for (const std::vector<std::string> *st : {&p_states, &s_states}) {
        EXPECT_NE(std::find(st->begin(), st->end(), "LCL_REC"), st->end()) << everything();
        EXPECT_TRUE(std::find(st->begin(), st->end(), "LCL_REC_CPL") != st->end() ||
                    std::find(st->begin(), st->end(), "LCL_REC_ICPL") != st->end())
            << everything();
    }
    EXPECT_NE(std::find(s_states.begin(), s_states.end(), "SHD_REC"), s_states.end())
        << "the shadow recovers from the primary first\n"
        << everything();
    EXPECT_EQ(std::find(p_states.begin(), p_states.end(), "STANDBY"), p_states.end()) << everything();
    EXPECT_EQ(std::find(s_states.begin(), s_states.end(), "STANDBY"), s_states.end()) << everything();
    expect_app_line(sp, "opened chan=1 ");
    expect_app_line(ss, "opened chan=1 ");
    EXPECT_FALSE(app_has(ss, "sts=0x" + zeb_e2e_hex(ZEB_STS_SRVDCLSBY))) << "the shadow is no standby\n"
                                                                          << app_out(ss);

    // KEYINF reached the front end: the waiting client is opened.
    expect_app_line(client, "opened chan=1 ");
    EXPECT_FALSE(app_has(client, "closed chan=1 ")) << app_out(client);

    // The gain event, once.
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return !gains().empty(); }, 30000)) << everything();
    EXPECT_EQ(gains(), std::vector<std::string>{"1"}) << everything();

    // The primary's ACP dies.
    size_t seen = states(S).size();
    node(P).kill(acps[P]);
    expect_line(TR, "event=ncf_ev_zeb_be_loss " + elc__names[P] + " FAC1\n", 60000);
    std::string now = wait_state(S, {"PRI_ACT", "REMEMBER"}, seen);
    EXPECT_FALSE(now.empty()) << "the shadow never became the primary\n" << everything();
    // What comes after is quorum's: with one router, a back end left alone
    // of two is a minority (it reaches one partner of the three nodes of
    // the two roles), so its partition soon waits in WT_QUORUM.  The test
    // asks nothing of it.

    // The front end still routes the range: a new client channel opens.
    more(client, kClient);
    expect_app_line(client, "opened chan=2 ");
    EXPECT_FALSE(app_has(client, "closed chan=2 ")) << app_out(client);

    // No second gain event for the same range.
    EXPECT_EQ(gains(), std::vector<std::string>{"1"}) << everything();
    EXPECT_TRUE(node(TR).running(acps[TR])) << everything();
    EXPECT_TRUE(node(FE).running(acps[FE])) << everything();
    EXPECT_TRUE(node(S).running(acps[S])) << everything();
}

// Without shadow mode one back end serves and the other waits: the first
// declared (priority 1) becomes ACTIVE, the second goes to STANDBY and
// its server channel is answered as a standby declaration.
TEST_F(ElectE2eTest, WithoutShadowFirstDeclaredActiveOtherStandby)
{
    ASSERT_NO_FATAL_FAILURE(form());

    pid_t s1 = app(BE1, kDeclPlain);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return router_answered(BE1); }, 90000))
        << "the router never answered the first back end\n"
        << everything();
    pid_t s2 = app(BE2, kDeclPlain);

    EXPECT_EQ(wait_state(BE1, {"ACTIVE"}), "ACTIVE") << everything();
    EXPECT_EQ(wait_state(BE2, {"STANDBY"}), "STANDBY") << everything();
    expect_app_line(s1, "opened chan=1 ");
    expect_app_line(s2, "opened chan=1 sts=0x" + zeb_e2e_hex(ZEB_STS_SRVDCLSBY));
    EXPECT_FALSE(app_has(s1, "sts=0x" + zeb_e2e_hex(ZEB_STS_SRVDCLSBY))) << app_out(s1);

    // Settled: the standby is never elected while the active one serves.
    std::vector<std::string> s2_states = states(BE2);
    for (const std::string &s : s2_states)
        EXPECT_TRUE(s == "WT_QUORUM" || s == "WT_TR_OK" || s == "STANDBY") << s << everything();
    EXPECT_EQ(last_state(BE1), "ACTIVE") << everything();

    // A client is routed to the range.
    pid_t client = app(FE, kClient);
    expect_app_line(client, "opened chan=1 ");
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return !gains().empty(); }, 30000)) << everything();
    EXPECT_EQ(gains(), std::vector<std::string>{"1"}) << everything();
}

} // namespace
