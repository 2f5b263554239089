// Journal locks and opening: the own journal under its owner lock, the
// probe and the request that the owner give its journal up, the standby
// lock and its hand-over, the reports of opens and closes, and the dump.
// Other nodes are forked children holding the same lock files.
#include "jam_fixture.h"

using namespace jam_test;

namespace {

struct sink_t : cifshow_dump_sink_t {
    std::string text;
};
size_t sink_write(cifshow_dump_sink_t *s, const char *t)
{
    static_cast<sink_t *>(s)->text += t;
    return std::strlen(t);
}
std::string dump(uint32_t role)
{
    sink_t s{};
    s.write = sink_write;
    jam_dump_structures(role, &s);
    return s.text;
}

TEST_F(JamTest, NewLockBlockHoldsNothingAndShowsZeroes)
{
    for (int32_t t : {jam_dt_config, jam_dt_jnl_lock_blk, jam_dt_jnl_acs_blk})
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << t;
    ncf_adr_t a = id_of("alpha");
    jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
    EXPECT_EQ(jam__find_jlb(&a), p);
    // Never asked for a lock: "not held", not lock id 0.
    EXPECT_EQ(p->owner_lksb.ui32lockid, KNL_LOCK_NO_HANDLE);
    EXPECT_EQ(p->standby_lksb.ui32lockid, KNL_LOCK_NO_HANDLE);
    EXPECT_EQ(p->owner_lksb.type, JAM_OWNER_LOCK_TYPE);
    EXPECT_EQ(p->standby_lksb.type, JAM_STANDBY_LOCK_TYPE);
    EXPECT_EQ(p->jlb_get_dfn_calls + p->jlb_get_dfn_err_cnt + p->jlb_owner_lock_timer_id + p->open_to_id, 0u);
    (void)jam__find_jab(fac, nullptr, p);

    std::string d = dump(env_role_acp);
    EXPECT_EQ(d.rfind("\n\t\t\t***** Start of JAM Data Structure ******\n\n JAM Configuration:\n", 0), 0u) << d;
    EXPECT_NE(d.find("\n\n JLB  at "), std::string::npos);
    EXPECT_NE(d.find("jlb_owner_lock_timer_id: 0"), std::string::npos) << d;
    EXPECT_NE(d.find("jlb_get_dfn_calls: 0"), std::string::npos);
    EXPECT_NE(d.find("\n\n JAB  at "), std::string::npos);
    EXPECT_NE(d.find(", Total number of JAB is  1\n\n"), std::string::npos);
    EXPECT_NE(d.find("\nTotal number of JLB is  1\n\n"), std::string::npos);
    EXPECT_NE(d.find("\nTotal number of DBB is  "), std::string::npos);
    EXPECT_NE(d.find("failover_enabled: 1"), std::string::npos);
    const std::string end = "\n\n\t\t\t***** End of JAM Data Structure ******\n\n";
    EXPECT_EQ(d.substr(d.size() - end.size()), end);

    for (uint32_t role : {(uint32_t)env_role_cli, 0u, 5u})
        EXPECT_EQ(dump(role), "\n\nJAM not active in this process\n");
}

TEST_F(JamTest, OwnJournalLockedExclusivelyThenAskedOpenAndReported)
{
    knl_net_full_id_t own = own_id();
    jam_jnl_lock_blk_t *p = jam__find_jlb(&own);
    uint32_t requested = jam__config->locks_requested;
    jam__lock_and_open_jnl(&own);
    EXPECT_TRUE(p->owner_lock_enqed);
    EXPECT_EQ(jam__config->locks_requested, requested + 1);
    // A second request while the first is queued changes nothing.
    jam__lock_and_open_jnl(&own);
    EXPECT_EQ(jam__config->locks_requested, requested + 1);

    ASSERT_TRUE(pump_until([&] { return !told(own).empty(); }, 5));
    EXPECT_TRUE(p->jnl_opened);
    EXPECT_FALSE(p->owner_lock_enqed);
    EXPECT_EQ(told(own), std::vector<jam_evt_code_t>{OPEN_JNL});
    jam_jnl_acs_blk_t *jab = jam__find_jab(fac, nullptr, p);
    EXPECT_TRUE(jab->open_in_prg);
    EXPECT_FALSE(jab->opened_by_fe_only);
    {
        holder_t probe(resource('o', "selfnode"), false, false);
        EXPECT_EQ(probe.report(5000), 'R') << "another node's probe must find the owner alive";
    }

    EXPECT_EQ(jam_report_jnl_opened(&own, fac), ZEB_STS_OK);
    EXPECT_FALSE(jab->open_in_prg);
    EXPECT_EQ(jab->ndbptr, self);
    EXPECT_EQ(jab->nr_hops, 0u);
    EXPECT_EQ(knl_net_compare_ids(&jab->opener_node_id, &own), KNL_NET_ID_SAME);
    EXPECT_EQ(jam_get_jnl_ndb(fac, &own), self);
    EXPECT_TRUE(jam_jnl_is_open_here(&own));
    pump_for(0.05);
    EXPECT_EQ(told(own), (std::vector<jam_evt_code_t>{OPEN_JNL, JNL_UP}));
    // Asked again while open: no second OPEN_JNL for a facility served.
    jam__lock_and_open_jnl(&own);
    pump_for(0.05);
    EXPECT_EQ(told(own).size(), 2u);

    // Close: the users are told, the JAB forgets the server, and the lock
    // goes only behind the users' CLOSE_JNL (a channel still open here must
    // not share the journal with the next node's).
    jam__close_jnl(p);
    EXPECT_FALSE(p->jnl_opened);
    EXPECT_TRUE(p->prv_open_failed);
    EXPECT_EQ(jab->ndbptr, nullptr);
    EXPECT_NE(p->owner_lksb.ui32lockid, KNL_LOCK_NO_HANDLE);
    pump_for(0.05);
    EXPECT_EQ(told(own), (std::vector<jam_evt_code_t>{OPEN_JNL, JNL_UP, CLOSE_JNL, JNL_DOWN}));
    EXPECT_EQ(p->owner_lksb.ui32lockid, KNL_LOCK_NO_HANDLE);
    holder_t probe(resource('o', "selfnode"), false, false);
    EXPECT_EQ(probe.report(5000), 'G');
}

TEST_F(JamTest, ProbeRefusedQueuesAResignRequestThatTimesOut)
{
    holder_t owner(resource('o', "alpha"), true, false);
    ASSERT_EQ(owner.report(5000), 'G');
    ncf_adr_t a = id_of("alpha");
    jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
    add_pending(p);
    uint32_t sent = responses_sent();

    jam__lock_and_open_jnl(&a);
    EXPECT_TRUE(p->owner_lock_enqed);
    EXPECT_FALSE(p->sby_lock_enqed);
    EXPECT_NE(p->jlb_owner_lock_timer_id, 0u);
    EXPECT_EQ(pending(p), 1u) << "the request waits for the owner's decision";
    uint32_t requested = jam__config->locks_requested;
    jam__lock_and_open_jnl(&a); // nothing while the resign request is queued
    EXPECT_EQ(jam__config->locks_requested, requested);

    // The lock-wait time-out withdraws it and answers.
    jam__cb_lock_timeout(env_sbs_jam, jam__evtcod_lock_wait_timer, &a, sizeof a);
    EXPECT_FALSE(p->owner_lock_enqed);
    EXPECT_EQ(p->jlb_owner_lock_timer_id, 0u);
    EXPECT_NE(p->owner_lksb.lock_sts, knl_lock_queued);
    EXPECT_EQ(pending(p), 0u);
    EXPECT_EQ(responses_sent(), sent + 1);
    EXPECT_EQ(answers(), std::vector<uint32_t>{ZEB_STS_OK}) << "the owner is alive and serves it";
}

TEST_F(JamTest, ProbeRefusedWithRetainModeAnswersAtOnce)
{
    jam__config->jnl_retain_mode = env_retain_jnl;
    holder_t owner(resource('o', "alpha"), true, false);
    ASSERT_EQ(owner.report(5000), 'G');
    ncf_adr_t a = id_of("alpha");
    jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
    add_pending(p);
    add_pending(p);
    uint32_t sent = responses_sent();
    jam__lock_and_open_jnl(&a);
    EXPECT_TRUE(p->prv_open_failed);
    EXPECT_FALSE(p->owner_lock_enqed);
    EXPECT_EQ(p->jlb_owner_lock_timer_id, 0u);
    EXPECT_EQ(pending(p), 0u);
    EXPECT_EQ(responses_sent(), sent + 2);
    EXPECT_EQ(answers(), (std::vector<uint32_t>{ZEB_STS_OK, ZEB_STS_OK}));
}

// The owner resigns (lets its lock go): the waiting request is granted,
// released, and the probe now succeeds; the standby lock follows.  With
// no journal definition readable the take-over is closed again and
// answered, leaving nothing held.
TEST_F(JamTest, OwnerLetsGoThenStandbyWithUnreadableDefinitionClosesAndAnswers)
{
    holder_t owner(resource('o', "alpha"), true, false);
    ASSERT_EQ(owner.report(5000), 'G');
    ncf_adr_t a = id_of("alpha");
    jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
    jam__lock_and_open_jnl(&a);
    ASSERT_TRUE(p->owner_lock_enqed);
    add_pending(p);
    uint32_t sent = responses_sent();
    uint32_t freed = jam__config->locks_freed;

    ASSERT_TRUE(owner.let_go());
    ASSERT_TRUE(pump_until([&] { return p->prv_open_failed != 0; }, 6));
    EXPECT_FALSE(p->owner_lock_enqed);
    EXPECT_FALSE(p->sby_lock_enqed);
    EXPECT_FALSE(p->jnl_opened);
    EXPECT_EQ(p->jlb_owner_lock_timer_id, 0u);
    EXPECT_GE(p->jlb_get_dfn_err_cnt, 1u);
    EXPECT_EQ(pending(p), 0u);
    EXPECT_EQ(responses_sent(), sent + 1);
    // The owner is gone and the journal cannot be served here: the router
    // must move on to the next standby, not believe it served.
    EXPECT_EQ(answers(), std::vector<uint32_t>{(uint32_t)JAM_STS_JOUNOTAVA});
    EXPECT_TRUE(told(a).empty());
    // The owner lock after the grant, then probe and standby lock.
    EXPECT_EQ(jam__config->locks_freed, freed + 3);
    EXPECT_EQ(p->owner_lksb.ui32lockid, KNL_LOCK_NO_HANDLE);
    EXPECT_EQ(p->standby_lksb.ui32lockid, KNL_LOCK_NO_HANDLE);
    holder_t back(resource('o', "alpha"), true, false);
    EXPECT_EQ(back.report(5000), 'G') << "the owner gets its lock back";
}

// This node serves alpha's journal (probe's shared owner lock and the
// standby lock held) when alpha comes back and queues its owner lock: the
// journal is closed here at once and alpha is granted.
TEST_F(JamTest, OwnerBackClosesTheStandbysJournal)
{
    ncf_adr_t a = id_of("alpha");
    jam_jnl_acs_blk_t *jab = nullptr;
    jam_jnl_lock_blk_t *p = standby_opened("alpha", &jab);
    ASSERT_EQ(jab->ndbptr, self);

    holder_t owner(resource('o', "alpha"), true, true);
    ASSERT_TRUE(pump_until([&] { return p->jnl_opened == 0; }, 8));
    pump_for(0.05);
    EXPECT_EQ(told(a), (std::vector<jam_evt_code_t>{JNL_UP, CLOSE_JNL, JNL_DOWN}));
    EXPECT_EQ(jab->ndbptr, nullptr);
    EXPECT_TRUE(p->prv_open_failed);
    EXPECT_EQ(owner.report(5000), 'G');
    holder_t other(resource('s', "alpha"), true, false);
    EXPECT_EQ(other.report(5000), 'G') << "the standby lock was released too";
}

// Another standby queues the standby lock: this node keeps the journal for
// standby_lock_block_secs, then closes it and the other is granted.
TEST_F(JamTest, StandbyHandsOverAfterTheBlockDelay)
{
    ncf_adr_t a = id_of("alpha");
    jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
    ASSERT_EQ(jam_get_lock(1, 0, 0, 1, p, &a, &p->owner_lksb), ZEB_STS_OK);
    ASSERT_EQ(jam_get_lock(0, 1, 0, 1, p, &a, &p->standby_lksb), ZEB_STS_OK);
    p->jnl_opened = 1;
    jam__config->standby_lock_block_secs = 2;

    holder_t other(resource('s', "alpha"), true, true);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return p->jnl_opened == 0; }, 10));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The doorbell test comes within 3 s, the close 2 s after it.
    EXPECT_GE(waited, 2.0);
    EXPECT_EQ(other.report(5000), 'G');
    EXPECT_EQ(p->sby_close_to_id, 0u);
    // A new attempt here (probe, standby lock queued behind the other
    // standby) is not ended by a close left over from the repeated notices.
    ASSERT_EQ(jam_get_lock(1, 0, 0, 1, p, &a, &p->owner_lksb), ZEB_STS_OK);
    ASSERT_EQ(jam_get_lock(0, 1, 1, 1, p, &a, &p->standby_lksb), ZEB_STS_OK);
    p->sby_lock_enqed = 1;
    p->prv_open_failed = 0;
    pump_for(3.5);
    EXPECT_TRUE(p->sby_lock_enqed);
    EXPECT_FALSE(p->prv_open_failed);
    jam__config->standby_lock_block_secs = 1;
}

TEST_F(JamTest, ReportsOfOpensAndClosesFollowTheRecordedServer)
{
    ncf_adr_t a = id_of("alpha"), b = id_of("beta");
    jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
    jam_jnl_acs_blk_t *jab = jam__find_jab(fac, &a, nullptr);
    p->prv_open_failed = 1;

    // First hand from beta, then the same passed on once more: kept at 1.
    report_jnl_open(p, &b, jab, 1, beta, 0);
    EXPECT_EQ(jab->ndbptr, beta);
    EXPECT_EQ(jab->nr_hops, 1u);
    EXPECT_TRUE(p->prv_open_failed) << "only the owner's own open clears it";
    report_jnl_open(p, &b, jab, 2, alpha, 0);
    EXPECT_EQ(jab->ndbptr, beta);
    EXPECT_EQ(jab->nr_hops, 1u);
    // Our own broadcast coming back is ignored.
    knl_net_full_id_t own = own_id();
    report_jnl_open(p, &own, jab, 2, alpha, 0);
    EXPECT_EQ(jab->ndbptr, beta);
    // The owner itself opens it.
    report_jnl_open(p, &a, jab, 1, alpha, 0);
    EXPECT_EQ(jab->ndbptr, alpha);
    EXPECT_FALSE(p->prv_open_failed);

    // A close by a node that is not the server leaves the record.
    report_jnl_close(beta, &a, fac, 0, 1);
    EXPECT_EQ(jab->ndbptr, alpha);
    EXPECT_EQ(knl_net_compare_ids(&jab->opener_node_id, &a), KNL_NET_ID_SAME);
    report_jnl_close(alpha, &a, fac, 0, 1);
    EXPECT_EQ(jab->ndbptr, nullptr);
    EXPECT_EQ(jab->nr_hops, 0u);
    knl_net_full_id_t zero{};
    EXPECT_EQ(std::memcmp(&jab->opener_node_id, &zero, sizeof zero), 0);
    report_jnl_close(alpha, &a, fac, 0, 1); // nobody serves it: nothing
    EXPECT_EQ(jab->ndbptr, nullptr);
}

// Without cluster software: a new block never opens without its lock,
// and a definition that cannot be read is read again once a second, not on
// every pass of the loop.
TEST_F(JamTest, WithoutClusterLocksFirstAndRetriesTheDefinitionOnceASecond)
{
    knl_clu_test_reset();
    setenv("ZEB_STANDBY_WITHOUT_CLUSTER", "1", 1);
    ASSERT_EQ(knl_clu_decide_cluster_type(), knlsys_without_cluster);

    ncf_adr_t a = id_of("alpha");
    jam_jnl_lock_blk_t *pa = jam__find_jlb(&a);
    uint32_t requested = jam__config->locks_requested;
    jam__lock_and_open_jnl(&a);
    EXPECT_GT(jam__config->locks_requested, requested) << "the probe comes first";
    EXPECT_EQ(pa->not_locked_on_open_jnl, 0u);

    knl_net_full_id_t own = own_id();
    jam_jnl_lock_blk_t *p = jam__find_jlb(&own);
    jam__lock_and_open_jnl(&own);
    EXPECT_FALSE(p->jnl_opened);
    EXPECT_TRUE(p->owner_lock_enqed);
    ASSERT_TRUE(pump_until([&] { return p->open_to_id != 0; }, 5));
    EXPECT_FALSE(p->jnl_opened);
    uint32_t calls = p->jlb_get_dfn_calls;
    pump_for(2.5);
    EXPECT_LE(p->jlb_get_dfn_calls - calls, 3u);
    EXPECT_GE(p->jlb_get_dfn_calls - calls, 1u);
    EXPECT_NE(p->open_to_id, 0u);
    EXPECT_FALSE(p->jnl_opened);
    unsetenv("ZEB_STANDBY_WITHOUT_CLUSTER");
}

TEST_F(JamTest, OwnJournalOnRequestNeedsItsDefinition)
{
    knl_net_full_id_t own = own_id();
    jam_jnl_lock_blk_t *p = jam__find_jlb(&own);
    uint32_t requested = jam__config->locks_requested;
    EXPECT_FALSE(zeb_sts_ok(jam_open_own_jnl())) << "no journal was created on this node";
    EXPECT_EQ(jam__config->locks_requested, requested);
    EXPECT_FALSE(p->owner_lock_enqed);
    EXPECT_EQ(p->jlb_get_dfn_calls, 1u);
    EXPECT_EQ(p->jlb_get_dfn_err_cnt, 1u);
    EXPECT_NE(p->jlb_get_dfn_err_last, 0);
}

} // namespace

// With the journal manager's trace points on, the journal's close names the
// journal node in a short trace buffer: the name lookup wants a buffer of
// its full size and stopped the process on a short one.
TEST_F(JamTest, TracedCloseNamesTheJournalWithoutStoppingTheProcess)
{
    char match[2][ERR_TRACE_PATTERN_SIZE] = {"JAM<*", ""};
    char none[1][ERR_TRACE_PATTERN_SIZE] = {""};
    ASSERT_EQ(err_set_trace_conditions(match[0], none[0]), ZEB_STS_OK);
    ASSERT_EQ(err_enable_trace(), ZEB_STS_OK);
    jam_jnl_acs_blk_t *jab = nullptr;
    jam_jnl_lock_blk_t *p = standby_opened("alpha", &jab);
    holder_t owner(resource('o', "alpha"), true, true);
    EXPECT_TRUE(pump_until([&] { return p->jnl_opened == 0; }, 8));
    (void)err_disable_trace();
}
