// Broadcast events between real ACPs (crm_e2e_fixture.h): user events from
// a client on a front end to the subscribed servers of two back ends, and
// from a server to the subscribed clients of two front ends, through the
// router; the network's own events reaching a client as ZEB events in
// order; malformed broadcasts from a peer ACP refused and counted; a
// client that floods.
//
// The test applications subscribe at their open (--events, --user-events,
// --recipient) and print one "event" line per event they receive; the
// ACPs run with --brm-counts, so each reports its broadcast router's
// counts ("brm-stats=...") as they change.
#include "crm_e2e_fixture.h"

#include "zeb/zeb.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class BrmE2eTest : public zeb_crm_e2e_test_t {
protected:
    void SetUp() override
    {
        zeb_crm_e2e_test_t::SetUp();
        extra_opts = {"--brm-counts"};
    }

    // The "event" lines of an application's output (prog ZTS or ZTC).
    static std::vector<std::map<std::string, std::string>> events_of(const std::string &out, const char *prog)
    {
        return zeb_e2e_app_lines(out, prog, "event");
    }
    static size_t count_evt(const std::vector<std::map<std::string, std::string>> &v, const std::string &kind,
                            int evt)
    {
        size_t n = 0;
        for (const auto &m : v)
            n += m.count("kind") != 0 && m.at("kind") == kind && m.count("evt") != 0 &&
                 std::atoi(m.at("evt").c_str()) == evt;
        return n;
    }
    size_t srv_events(size_t i, const std::string &kind, int evt) { return count_evt(events_of(srv(i), "ZTS"), kind, evt); }

    // A client on node i with these options (after --facility); its pid.
    pid_t client_on(size_t i, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {app_binary("zeb_test_client"), "--facility", fac};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t c = node(i).start("zeb_test_client", argv);
        EXPECT_GT(c, 0);
        if (i == FE)
            client_pids.push_back(c);
        else
            others.emplace_back(i, c);
        return c;
    }
    // Runs a client on node i to its end; its exit code (-1: not in time).
    int run_on(size_t i, const std::vector<std::string> &args, int ms = 90000)
    {
        pid_t c = client_on(i, args);
        int st = 0;
        if (!node(i).wait_exit(c, ms, &st))
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string everything()
    {
        std::string t = all();
        for (auto &[i, p] : others)
            t += "--- client on " + std::string(names[i]) + ":\n" + node(i).output_of(p);
        return t;
    }
    // The last brm-stats report of node i's ACP as its numbers by name.
    std::map<std::string, long long> brm_stats(size_t i)
    {
        std::map<std::string, long long> m;
        std::string o = out(i), key = "E2E-RESULT brm-stats=";
        size_t at = o.rfind(key);
        if (at == std::string::npos)
            return m;
        std::istringstream w(o.substr(at + key.size(), o.find('\n', at) - at - key.size()));
        for (std::string k, v; w >> k >> v;)
            m[k] = std::atoll(v.c_str());
        return m;
    }
    // Lines of node i's operator log that hold piece.
    size_t log_count(size_t i, const std::string &piece) { return zeb_e2e_count(node(i).log_text(), piece); }
    // Resident memory of a process in KiB (0 when unknown).
    static long long rss_kib(pid_t p)
    {
        std::ifstream f("/proc/" + std::to_string(p) + "/status");
        for (std::string l; std::getline(f, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::atoll(l.c_str() + 6);
        return 0;
    }

    std::vector<std::pair<size_t, pid_t>> others;
};

// A client on the front end broadcasts user events: the subscribed servers
// of both back ends get them through the router, a server that did not
// subscribe gets nothing, a recipient pattern picks the server by its
// name, and an event nobody subscribed to reaches nobody.  A server's
// broadcast reaches the subscribed clients of both front ends.
TEST_F(BrmE2eTest, UserEventsReachSubscribedChannelsOnEveryBackEndAndFrontEnd)
{
    second_fe = true;
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--user-events", "10-20", "--recipient", "alpha"}));
    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT2", 300, 399, {"--user-events", "10-20", "--recipient", "beta"}));
    // The second server of PRT1 subscribed to nothing.
    const pid_t first_be = servers[BE];
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    const pid_t quiet = servers[BE];
    servers[BE] = first_be;
    auto quiet_events = [&] { return events_of(node(BE).output_of(quiet), "ZTS").size(); };

    // The back ends tell the router their subscriptions when their
    // partitions are active: broadcast until both servers have heard one.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            EXPECT_EQ(run_on(FE, {"--broadcast", "12", "--broadcast-to", "*"}), 0);
            return zeb_e2e_wait_until([&] { return srv_events(BE, "user", 12) > 0 && srv_events(BE2, "user", 12) > 0; },
                                      3000);
        },
        90000))
        << everything();
    for (auto &m : events_of(srv(BE), "ZTS")) {
        if (m["evt"] == "12") {
            EXPECT_EQ(m["text"].size(), 8u) << "8 data bytes, no format text\n" << everything();
        }
    }

    // The recipient pattern: "al*" is the first server's name only.
    ASSERT_EQ(run_on(FE, {"--broadcast", "13", "--broadcast-to", "al*"}), 0) << everything();
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_events(BE, "user", 13) == 1; }, 30000)) << everything();
    // Not subscribed by anyone: nobody.
    ASSERT_EQ(run_on(FE, {"--broadcast", "30", "--broadcast-to", "*"}), 0) << everything();
    // A last one to both, as the marker that everything before it went by.
    ASSERT_EQ(run_on(FE, {"--broadcast", "14", "--broadcast-to", "*"}), 0) << everything();
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_events(BE, "user", 14) == 1 && srv_events(BE2, "user", 14) == 1; },
                                   30000))
        << everything();
    EXPECT_EQ(srv_events(BE2, "user", 13), 0u) << everything();
    size_t be2_others = 0;
    for (auto &m : events_of(srv(BE2), "ZTS"))
        be2_others += m["evt"] != "12";
    EXPECT_EQ(be2_others, 1u) << "beta hears 14 alone\n" << everything();
    EXPECT_EQ(srv_events(BE, "user", 30) + srv_events(BE2, "user", 30), 0u) << everything();
    EXPECT_EQ(quiet_events(), 0u) << node(BE).output_of(quiet) << everything();

    // Servers to clients: listeners on both front ends; the back end's
    // broadcast goes through its router to every front end whose clients
    // subscribed.  A third listener on cefe subscribed to other events.
    const pid_t l1 = client_on(FE, {"--user-events", "40-50", "--listen-ms", "120000", "--listen-events", "1"});
    const pid_t l2 = client_on(HOST, {"--user-events", "40-50", "--listen-ms", "120000", "--listen-events", "1"});
    const pid_t l3 = client_on(FE, {"--user-events", "60", "--listen-ms", "120000"});
    auto heard = [&](size_t i, pid_t p) { return count_evt(events_of(node(i).output_of(p), "ZTC"), "user", 41); };
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            // A short-lived server of a partition of its own broadcasts
            // once it runs.
            std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", fac, "--partition", "PRT9",
                                             "--seg", "u:4:0", "--low", "900", "--high", "999", "--threads", "1",
                                             "--run-ms", "500", "--broadcast", "41"};
            pid_t s = node(BE2).start("zeb_test_server", argv);
            int st = 0;
            EXPECT_TRUE(node(BE2).wait_exit(s, 60000, &st)) << node(BE2).output_of(s);
            return zeb_e2e_wait_until([&] { return heard(FE, l1) > 0 && heard(HOST, l2) > 0; }, 3000);
        },
        90000))
        << everything();
    for (auto &m : events_of(node(FE).output_of(l1), "ZTC"))
        EXPECT_EQ(m["text"], "from-server") << everything();
    EXPECT_EQ(events_of(node(FE).output_of(l3), "ZTC").size(), 0u) << everything();
    node(FE).kill(l3);
}

// The network's events as ZEB events: a client on the front end that
// asked for 96-107 hears the key range gained (102) when the server
// comes, the back end lost (101) and its key range lost (103) when the
// back end's node dies, then the back end gained (100) and the key range
// gained again when it returns, in that order; the data name the facility
// and the node.
TEST_F(BrmE2eTest, NetworkEventsReachAClientAsZebEventsInOrder)
{
    ASSERT_NO_FATAL_FAILURE(form());
    const pid_t l = client_on(FE, {"--events", "96-107", "--listen-ms", "240000"});
    auto seen = [&] {
        std::vector<int> v;
        for (auto &m : events_of(node(FE).output_of(l), "ZTC"))
            if (m["kind"] == "zeb")
                v.push_back(std::atoi(m["evt"].c_str()));
        return v;
    };
    auto has = [&](int e) {
        for (int x : seen())
            if (x == e)
                return true;
        return false;
    };
    auto text = [&] {
        std::string t;
        for (int e : seen())
            t += std::to_string(e) + " ";
        return "[" + t + "]\n" + everything();
    };
    // The listener's open reaches the router before the server's key range.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return zeb_e2e_count(node(FE).output_of(l), "ZTC open") > 0; }, 30000));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return has(ZEB_EVTNUM_KEYRANGEGAIN); }, 60000)) << text();

    node(BE).kill(servers[BE]);
    node(BE).kill(acps[BE]);
    servers.erase(BE);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return has(ZEB_EVTNUM_ZEBBELOSS) && has(ZEB_EVTNUM_KEYRANGELOSS); }, 90000)) << text();
    ASSERT_NO_FATAL_FAILURE(start_acp(BE, common, be_opts));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::vector<int> v = seen();
            return std::count(v.begin(), v.end(), ZEB_EVTNUM_KEYRANGEGAIN) >= 2 && has(ZEB_EVTNUM_ZEBBEGAIN);
        },
        120000))
        << text();
    std::vector<int> v = seen();
    auto first = [&](int e) { return std::find(v.begin(), v.end(), e) - v.begin(); };
    auto last = [&](int e) { return std::find(v.rbegin(), v.rend(), e).base() - v.begin() - 1; };
    EXPECT_LT(first(ZEB_EVTNUM_KEYRANGEGAIN), first(ZEB_EVTNUM_ZEBBELOSS)) << text();
    EXPECT_LT(first(ZEB_EVTNUM_KEYRANGEGAIN), first(ZEB_EVTNUM_KEYRANGELOSS)) << text();
    EXPECT_LT(first(ZEB_EVTNUM_ZEBBELOSS), first(ZEB_EVTNUM_ZEBBEGAIN)) << text();
    EXPECT_LT(first(ZEB_EVTNUM_KEYRANGELOSS), last(ZEB_EVTNUM_KEYRANGEGAIN)) << text();
    // Only the events of the front end's own role and of its router.
    for (int e : v) {
        EXPECT_TRUE(e >= 96 && e <= 107) << text();
    }
    for (auto &m : events_of(node(FE).output_of(l), "ZTC")) {
        if (m["evt"] == "101" || m["evt"] == "100") {
            EXPECT_EQ(m["text"], "FAC1|cebe|") << text();
        }
    }
    node(FE).kill(l);
}

// A peer ACP sends broadcasts that fail the check (an event number above
// 250, a routing bit that is never set, an unknown message type, a body
// shorter than the header, data without a format text) and then a flood
// of them: the router refuses and counts each, writes the refusal to its
// operator log at most once in 10 seconds, and goes on routing good ones:
// event 250, the highest, is taken.
TEST_F(BrmE2eTest, MalformedBroadcastsFromAPeerAreRefusedAndCounted)
{
    ASSERT_NO_FATAL_FAILURE(form(false, true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--user-events", "250"}));
    auto hdr = [](uint32_t routing, uint32_t evt, uint16_t type) {
        char t[200];
        // routing, event, "*" and 31 zero bytes, type, padding (little-endian)
        std::snprintf(t, sizeof t, "%02x%02x%02x%02x%02x000000", routing & 0xFF, (routing >> 8) & 0xFF,
                      (routing >> 16) & 0xFF, routing >> 24, evt);
        std::string h = t;
        h += "2a" + std::string(62, '0');
        std::snprintf(t, sizeof t, "%02x%02x0000", type & 0xFF, type >> 8);
        return h + t;
    };
    const std::vector<std::string> bad = {
        hdr(0x10, 251, 6),        // event number above 250
        hdr(0x10 | 0x80, 12, 6),  // bit 7
        hdr(0x10, 12, 7),         // message type
        "10000000",               // 4 bytes
        hdr(0x10, 12, 6) + "41424344", // data without a NUL: no format text
    };
    {
        std::ofstream s(script, std::ios::app);
        for (const std::string &b : bad)
            s << "brm 1 " << b << "\n";
    }
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return brm_stats(TR)["refused"] == (long long)bad.size(); }, 60000))
        << everything();
    // The good one: routed to the back end, whose server takes it.
    std::ofstream(script, std::ios::app) << "brm 1 " << hdr(0x10, 250, 6) << "00000000" << "41424344\n";
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_events(BE, "user", 250) == 1; }, 60000)) << everything();
    EXPECT_EQ(brm_stats(TR)["refused"], (long long)bad.size()) << everything();
    EXPECT_EQ(log_count(TR, "nrecognised broadcast from"), 1u) << node(TR).log_text();

    // A flood of refused broadcasts.
    const long long before = brm_stats(TR)["refused"];
    std::ofstream(script, std::ios::app) << "brm 20000 " << hdr(0x10, 251, 6) << "\n";
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return brm_stats(TR)["refused"] >= before + 20000; }, 120000))
        << brm_stats(TR)["refused"] << "\n"
        << everything();
    EXPECT_TRUE(node(TR).running(acps[TR])) << everything();
    // At most one line per 10 seconds.
    EXPECT_LE(log_count(TR, "nrecognised broadcast from"), 4u) << node(TR).log_text();
    // Still routing.
    std::ofstream(script, std::ios::app) << "brm 1 " << hdr(0x10, 250, 6) << "\n";
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return srv_events(BE, "user", 250) == 2; }, 60000)) << everything();
}

// One client broadcasts 20,000 events as fast as its credit lets it, to a
// server that subscribed: the ACPs stay up, their memory stays bounded,
// the server hears the events (those dropped for its queue are counted,
// not lost silently), and transactions still go through afterwards.
TEST_F(BrmE2eTest, AFloodOfBroadcastsFromOneClientLeavesTheAcpsServing)
{
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--user-events", "12", "--quiet"}));
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            EXPECT_EQ(run_on(FE, {"--broadcast", "12"}), 0);
            return zeb_e2e_wait_until([&] { return srv_events(BE, "user", 12) > 0; }, 3000);
        },
        90000))
        << everything();
    const long long rss_fe = rss_kib(acps[FE]), rss_be = rss_kib(acps[BE]);
    int st = -1;
    std::string o = run_client({"--count", "0", "--broadcast", "12", "--broadcast-count", "20000",
                                "--broadcast-size", "200"},
                               &st, 300000);
    EXPECT_EQ(st, 0) << o;
    EXPECT_NE(o.find("ZTC broadcasts sent=20000 errors=0"), std::string::npos) << o;
    // Every event is either delivered or counted as lost on the back end.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            auto s = brm_stats(BE);
            return s["delivered"] + s["lost"] + brm_stats(TR)["blocked"] + brm_stats(FE)["blocked"] >= 20000;
        },
        120000))
        << out(BE);
    EXPECT_TRUE(node(FE).running(acps[FE]) && node(TR).running(acps[TR]) && node(BE).running(acps[BE]))
        << everything();
    EXPECT_LT(rss_kib(acps[FE]) - rss_fe, 200 * 1024) << everything();
    EXPECT_LT(rss_kib(acps[BE]) - rss_be, 200 * 1024) << everything();
    EXPECT_LE(log_count(BE, "discarded because of memory cache congestion"), 30u);
    // And transactions still run.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            run_client({"--msg", "150", "--timeout", "20000"}, &st, 40000);
            return st == 0;
        },
        90000))
        << everything();
}

} // namespace
