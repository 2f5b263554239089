// The simulator's own tests: real ACP cores in one process, their links
// over the simulated transport, faults and the virtual clock.  Each
// scenario runs in a child process (sim_fork_run): a process can load only
// about ten cores in its life.
#include "tests/sim/sim.h"

#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/err_sts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t FE = 1, TR = 2, BE = 4;

std::string hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

int64_t wall_secs_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
}

// Every test starts with it: the sanitizer build cannot load cores.
#define SIM_NEEDS_CORES()                                                                          \
    do {                                                                                           \
        if (sim_unavailable() != nullptr)                                                          \
            GTEST_SKIP() << sim_unavailable();                                                     \
    } while (0)

// Runs the scenario in a child; its failures are reported there and make
// the child's exit status.
void in_child(const std::function<void()> &body)
{
    int rc = sim_fork_run([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see above)";
}

// Cores sima, simb (, simc) with one facility: sima a front end, simb a
// router, simc a back end.  The front end links to the router, the router
// to the back end.
struct scenario_t {
    sim_t s;
    bool ok = false;
    explicit scenario_t(const std::vector<std::string> &names)
    {
        std::string why;
        ok = sim_create(&s, names, &why);
        EXPECT_TRUE(ok) << why;
    }
    ~scenario_t()
    {
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(sim_fatal_lines(&s, expected_fatal), "");
        if (::testing::Test::HasFailure())
            for (size_t i = 0; i < s.cores.size(); i++) {
                std::printf("---- %s at %lld ms: notes\n", s.cores[i].name.c_str(), (long long)sim_now_ms(&s));
                for (const sim_note_t &n : s.notes)
                    if (n.core == (int32_t)i)
                        std::printf("%8lld %s\n", (long long)((n.at_ns - sim_epoch_ns) / 1000000), n.text.c_str());
                std::printf("---- %s: operator log\n%s", s.cores[i].name.c_str(), sim_operator_log(&s, (int32_t)i).c_str());
            }
        sim_destroy(&s);
    }
    bool define(bool front_end = false)
    {
        // Two cores: a router and its back end, a pair that stays linked
        // without quorum (a front end's router refuses it until the router
        // is quorate, which needs a back end).
        std::vector<zeb_acp_node_arg_t> nodes = {{"sima", TR}, {"simb", BE}};
        if (front_end)
            nodes = {{"sima", FE}, {"simb", TR}};
        if (s.cores.size() > 2)
            nodes = {{"sima", FE}, {"simb", TR}, {"simc", BE}};
        zeb_status_t sts = sim_define_facility(&s, "SIMFAC", nodes);
        EXPECT_TRUE(zeb_sts_ok(sts)) << hex(sts);
        return zeb_sts_ok(sts);
    }
    bool linked(int32_t a, const char *b) { return sim_linked(&s, a, b); }
    std::vector<std::string> expected_fatal;
};

TEST(Sim, ThreeCoresLinkUpThroughTheirLinkMachines)
{
    SIM_NEEDS_CORES();
    in_child([] {
        scenario_t sc({"sima", "simb", "simc"});
        if (!sc.ok || !sc.define())
            return;
        sim_t *s = &sc.s;
        auto t0 = std::chrono::steady_clock::now();
        // The router links to its back end and becomes quorate with it; the
        // front end's first request may come before that and be refused,
        // and its router search asks again: it ends with its router.
        ASSERT_TRUE(sim_run_until(
            s, [&] { return sc.linked(1, "simc") && sc.linked(2, "simb") &&
                            sim_has_note(s, 0, sim_n_event, "ncf_ev_fe_zeb_gain simb SIMFAC") && sc.linked(0, "simb"); },
            120000))
            << s->error;
        EXPECT_EQ(sim_count_notes(s, 1, sim_n_event, "ncf_ev_link_gain simc -"), 1u);
        EXPECT_EQ(sim_count_notes(s, 2, sim_n_event, "ncf_ev_link_gain simb -"), 1u);
        // The front end and the back end never link (no pair of roles wants it).
        EXPECT_FALSE(sc.linked(0, "simc"));
        size_t fe_losses = sim_count_notes(s, 1, sim_n_event, "ncf_ev_link_loss sima -");
        // A quiet network stays up: ten virtual minutes of link watch.
        sim_run_for(s, 600000);
        EXPECT_TRUE(sc.linked(0, "simb") && sc.linked(1, "simc"));
        EXPECT_EQ(sim_count_notes(s, 1, sim_n_event, "ncf_ev_link_loss sima -"), fe_losses);
        EXPECT_EQ(sim_count_notes(s, 1, sim_n_event, "ncf_ev_link_loss simc -"), 0u);
        EXPECT_LT(wall_secs_since(t0), 60);
    });
}

// Two cores, a front end and its router, linked; the link watch of both
// set to the period (seconds).
bool two_linked(scenario_t *sc, uint32_t lw_period = 0)
{
    if (!sc->ok || !sc->define())
        return false;
    if (lw_period != 0) {
        sim_set_link_watch(&sc->s, 0, lw_period);
        sim_set_link_watch(&sc->s, 1, lw_period);
    }
    bool up = sim_run_until(&sc->s, [&] { return sc->linked(0, "simb") && sc->linked(1, "sima"); }, 120000);
    EXPECT_TRUE(up) << sc->s.error;
    return up;
}

TEST(Sim, QueryAndAnswerCrossTheLinkAfterTheDelay)
{
    SIM_NEEDS_CORES();
    // The answer is the dialogue's: a subtype without handler is answered
    // OK, a facility update shorter than its layout is refused.
    struct row_t {
        uint32_t subtype;
        zeb_status_t answer;
    };
    const row_t rows[] = {
        {4, ZEB_STS_OK},
        {1, NCF_STS_E_RANGERR},
    };
    in_child([&] {
        scenario_t sc({"sima", "simb"});
        if (!two_linked(&sc))
            return;
        sim_t *s = &sc.s;
        sim_set_delay(s, 0, 1, 250);
        for (const row_t &r : rows) {
            std::string tag = "q" + std::to_string(r.subtype);
            std::string want = tag + " simb " + hex(r.answer);
            int64_t sent = sim_now_ms(s);
            ASSERT_TRUE(zeb_sts_ok(sim_probe(s, 0, "simb", r.subtype, 30, tag)));
            ASSERT_TRUE(sim_run_until(s, [&] { return !sim_notes(s, 0, sim_n_answer).empty() &&
                                                      sim_notes(s, 0, sim_n_answer).back().rfind(tag, 0) == 0; },
                                      60000));
            EXPECT_EQ(sim_notes(s, 0, sim_n_answer).back(), want);
            // There and back, 250 ms each way.
            EXPECT_GE(sim_now_ms(s) - sent, 500);
            EXPECT_LT(sim_now_ms(s) - sent, 1500);
        }
    });
}

TEST(Sim, ADroppedQueryEndsByItsTimeOutInVirtualTime)
{
    SIM_NEEDS_CORES();
    in_child([] {
        // A quiet link: no link-watch traffic during the time-out, and no
        // dead back-end scan of the router's journal access manager.
        (void)setenv("ZEB_SIMCORE_JAM_DEAD_BE_SCAN_SECS", "100000", 1);
        (void)setenv("ZEB_SIMCORE_JAM_DEAD_BE_MASTER_SCAN_SECS", "100000", 1);
        scenario_t sc({"sima", "simb"});
        if (!two_linked(&sc, 3600))
            return;
        sim_t *s = &sc.s;
        auto t0 = std::chrono::steady_clock::now();
        sim_drop_next(s, 0, 1, 1);
        int64_t sent = sim_now_ms(s);
        ASSERT_TRUE(zeb_sts_ok(sim_probe(s, 0, "simb", 4, 300, "lost")));
        ASSERT_TRUE(sim_run_until(s, [&] { return !sim_notes(s, 0, sim_n_answer).empty(); }, 900000));
        EXPECT_EQ(sim_notes(s, 0, sim_n_answer).back(), "lost simb " + hex(QRM_STS_TIMEOUT));
        EXPECT_EQ(sim_dropped(s, 0, 1), 1u);
        // Five virtual minutes, to the second the timers count in.
        EXPECT_GE(sim_now_ms(s) - sent, 300000);
        EXPECT_LE(sim_now_ms(s) - sent, 301000);
        EXPECT_LT(wall_secs_since(t0), 10);
        EXPECT_TRUE(sc.linked(0, "simb"));
        // The loss left a gap in the link's message count: the next message
        // shows it to the receiver, which breaks the link.
        sc.expected_fatal = {"BADNETMSG"};
        ASSERT_TRUE(zeb_sts_ok(sim_probe(s, 0, "simb", 4, 300, "after")));
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_notes(s, 0, sim_n_answer).size() == 2; }, 60000));
        EXPECT_EQ(sim_notes(s, 0, sim_n_answer).back(), "after simb " + hex(QRM_STS_LINKFAIL));
        EXPECT_EQ(sim_link_info(s, 1, "sima").seq_errors, 1u);
        EXPECT_TRUE(sim_has_note(s, 0, sim_n_event, "ncf_ev_link_loss simb -"));
        EXPECT_TRUE(sim_has_note(s, 1, sim_n_event, "ncf_ev_link_loss sima -"));
    });
}

TEST(Sim, ACutLinkIsLostOnBothSides)
{
    SIM_NEEDS_CORES();
    in_child([] {
        scenario_t sc({"sima", "simb"});
        if (!two_linked(&sc))
            return;
        sim_t *s = &sc.s;
        // Any event of a core can be watched: here the link loss by number.
        const std::string watched = std::to_string(env_sbs_ncf) + " " + std::to_string(ncf_ev_link_loss) + " " +
                                    std::to_string(sizeof(ncf_event_data_t));
        for (int32_t c : {0, 1})
            ASSERT_TRUE(zeb_sts_ok(sim_watch_event(s, c, env_sbs_ncf, ncf_ev_link_loss)));
        sim_cut(s, 0, 1);
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_has_note(s, 0, sim_n_event, "ncf_ev_link_loss simb -") &&
                                                  sim_has_note(s, 1, sim_n_event, "ncf_ev_link_loss sima -"); },
                                  1000));
        EXPECT_FALSE(sc.linked(0, "simb"));
        EXPECT_FALSE(sc.linked(1, "sima"));
        // One dispatch of the watched event on each side, and nothing left queued.
        EXPECT_EQ(sim_count_notes(s, 0, sim_n_watch, watched), 1u);
        EXPECT_EQ(sim_count_notes(s, 1, sim_n_watch, watched), 1u);
        sim_run_for(s, 1000);
        EXPECT_EQ(sim_pending_events(s, 0) + sim_pending_events(s, 1), 0u);
        // Each reader saw the reset.
        EXPECT_NE(sim_operator_log(s, 0).find("link loss for simb"), std::string::npos);
        EXPECT_NE(sim_operator_log(s, 1).find("link loss for sima"), std::string::npos);
    });
}

TEST(Sim, AConnectToAnUnreachablePeerEndsByTheConnectTimer)
{
    SIM_NEEDS_CORES();
    in_child([] {
        scenario_t sc({"sima", "simb"});
        if (!sc.ok)
            return;
        sim_t *s = &sc.s;
        sim_set_unreachable(s, 0, 1, true);
        if (!sc.define(true))
            return;
        // The connect vanishes; the front end's connect timer (60 s, and
        // the second timers count from) ends it, counted from the attempt.
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_dropped(s, 0, 1) != 0; }, 120000));
        sim_run_for(s, 58000);
        EXPECT_EQ(sim_operator_log(s, 0).find("Connect timeout"), std::string::npos);
        sim_run_for(s, 4000);
        EXPECT_NE(sim_operator_log(s, 0).find("Connect timeout"), std::string::npos);
        EXPECT_EQ(sim_dropped(s, 0, 1), 1u);
        EXPECT_FALSE(sc.linked(0, "simb"));
        EXPECT_FALSE(sim_has_note(s, 1, sim_n_event, "ncf_ev_link_gain sima -"));
    });
}

// A router whose back end cannot be reached.  Its connect has its timer
// like any other (60 s), but a link sought for a router / back-end pair then
// relaxes (90 s) before the attempt fails: "Connect timeout" is written at
// 150 s, not at 60 s as for a front end.  The pair's reconnection then tries
// again after its retry time (30 s and up to 5 s of spread), and again after
// each failure: the pair is never left without a connect in view.
TEST(Sim, ARouterConnectToAnUnreachableBackEndEndsByItsTimersAndIsTriedAgain)
{
    SIM_NEEDS_CORES();
    in_child([] {
        scenario_t sc({"sima", "simb"});
        if (!sc.ok)
            return;
        sim_t *s = &sc.s;
        sim_set_unreachable(s, 0, 1, true);
        if (!sc.define())
            return;
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_dropped(s, 0, 1) != 0; }, 1000));
        int64_t first = sim_now_ms(s);
        EXPECT_EQ(sim_dropped(s, 0, 1), 1u);
        // Past the connect timer: still no failure, the relax timer runs.
        sim_run_for(s, 62000);
        EXPECT_EQ(sim_operator_log(s, 0).find("Connect timeout"), std::string::npos);
        EXPECT_EQ(sim_dropped(s, 0, 1), 1u) << "no second connect while the first one's timers run";
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_operator_log(s, 0).find("Connect timeout") != std::string::npos; },
                                  100000));
        int64_t failed = sim_now_ms(s) - first;
        EXPECT_GE(failed, 149000);
        EXPECT_LE(failed, 151000);
        EXPECT_NE(sim_operator_log(s, 0).find("connection to node simb failed"), std::string::npos);
        // The reconnection: the next connect, and after it the same cycle again.
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_dropped(s, 0, 1) == 2; }, 40000));
        int64_t retry = sim_now_ms(s) - first;
        EXPECT_GE(retry, 179000);
        EXPECT_LE(retry, 186000);
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_dropped(s, 0, 1) == 3; }, 190000));
        EXPECT_FALSE(sc.linked(0, "simb"));
        EXPECT_FALSE(sim_has_note(s, 0, sim_n_event, "ncf_ev_zeb_be_gain simb SIMFAC"));
    });
}

// The same scenario twice gives the same events at the same virtual
// times: nothing in a core reads the real clock or depends on the host.
TEST(Sim, TwoRunsOfAScenarioAreAlike)
{
    SIM_NEEDS_CORES();
    std::string out[2];
    for (std::string &o : out) {
        char path[] = "/tmp/zeb_sim_run_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        in_child([&] {
            scenario_t sc({"sima", "simb", "simc"});
            if (!sc.ok || !sc.define())
                return;
            sim_t *s = &sc.s;
            sim_set_delay(s, 0, 1, 7);
            sim_set_delay(s, 1, 2, 13);
            sim_run_for(s, 120000);
            sim_cut(s, 1, 2);
            sim_run_for(s, 60000);
            FILE *f = std::fopen(path, "w");
            ASSERT_NE(f, nullptr);
            for (const sim_note_t &n : s->notes)
                std::fprintf(f, "%lld %d %s\n", (long long)(n.at_ns - sim_epoch_ns), (int)n.core, n.text.c_str());
            std::fprintf(f, "passes %llu\n", (unsigned long long)s->steps);
            std::fclose(f);
        });
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        o = ss.str();
        unlink(path);
    }
    EXPECT_NE(out[0].find("ncf_ev_link_loss simc"), std::string::npos);
    EXPECT_EQ(out[0], out[1]);
}

// The link watch's check query must count as the peer's sign of life: it
// is shorter than a facility update, and once was refused for it, so that
// each check wrote "Query status ... report to ZEB Engineering".
TEST(Sim, LinkWatchChecksAreAnsweredAsSignsOfLife)
{
    SIM_NEEDS_CORES();
    in_child([] {
        scenario_t sc({"sima", "simb"});
        if (!two_linked(&sc, 30))
            return;
        sim_run_for(&sc.s, 120000);
        EXPECT_EQ(sim_operator_log(&sc.s, 0).find("Query status"), std::string::npos);
        EXPECT_EQ(sim_operator_log(&sc.s, 1).find("Query status"), std::string::npos);
    });
}

TEST(Sim, TheLinkWatchIsolatesAPeerThatFallsSilent)
{
    SIM_NEEDS_CORES();
    in_child([] {
        scenario_t sc({"sima", "simb"});
        // A period of 30 s: a check every 10 s, its answer due within 10 s.
        if (!two_linked(&sc, 30))
            return;
        sim_t *s = &sc.s;
        sc.expected_fatal = {"NODISOLAT"};
        int64_t silent_at = sim_now_ms(s);
        sim_set_silent(s, 1, 0, true);
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_link_info(s, 0, "simb").isolates != 0; }, 300000));
        int64_t took = sim_now_ms(s) - silent_at;
        // The first check (10 s and up to 10 s of spread) and its time-out;
        // the quorum views that crossed just before the silence can count as
        // the peer's traffic of the first check period, which adds one.
        EXPECT_GE(took, 20000);
        EXPECT_LE(took, 41000);
        ASSERT_TRUE(sim_run_until(s, [&] { return sim_has_note(s, 0, sim_n_event, "ncf_ev_link_loss simb -") &&
                                                  sim_has_note(s, 1, sim_n_event, "ncf_ev_link_loss sima -"); },
                                  1000));
        EXPECT_NE(sim_operator_log(s, 0).find("NODISOLAT"), std::string::npos);
        // The silent side never isolated anybody.
        EXPECT_EQ(sim_link_info(s, 1, "sima").isolates, 0u);
    });
}

} // namespace
