// The journal access manager's resignation machine and its reactions to
// node-network events, in a process acting as the ACP: the own journal's
// owner lock is a real lock file under the test root, the router links are
// the node network's own records, and the clock is the test's.
#include "tests/ncf/ncf_fixture.h"

#include "cif/cif.h"
#include "jnl/jam.h"
#include "jnl/jam_int.h"
#include "knl/knl_lock.h"
#include "ncf/qrm.h"
#include "rsc/rsc.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace ncf_test;

namespace {

int64_t g_now = 1'900'000'000;
int64_t fake_clock()
{
    return g_now;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const char *const kDeclined = "-JNLRSGDCL, journal host role resignation declined";
const char *const kResigned = "-JNLRSG, journal host role resigned at the request of another member of the cluster";

class JamRsgTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            tim_test_set_clock(fake_clock);
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            jam_first_call();
            // As rsc_first_call and the ACP's start-up do.
            rsc_register_jam_hooks();
            jam_set_stop_routine(cifutil_stop_zeb);
            jam_startup();
            ASSERT_NE(jam__config, nullptr);
        });
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr, *alpha = nullptr, *beta = nullptr;
    size_t log_at = 0;
    bool stopped = false;

    void SetUp() override
    {
        NcfTest::SetUp();
        jam_test_reset_resignation();
        rsc_test_set_jnl_isolated(-1);
        cifutil_test_reset_stop();
        jam__config->jnl_retain_mode = env_resign_jnl_and_wait;
        jam__config->jnl_bpt_failback = 1;
        env_get_node_counters()->jam_jnl_retain_secs = 30;
        // The own node a back end, alpha and beta its routers.
        fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t id = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &id, NCF_ROLE_BE);
        ASSERT_EQ(self, ncf_get_own_ndb());
        id = id_of("alpha");
        alpha = ncf_add_node_to_facility(fac, "alpha", &id, NCF_ROLE_TR);
        id = id_of("beta");
        beta = ncf_add_node_to_facility(fac, "beta", &id, NCF_ROLE_TR);
        fac->fdb_status |= ncf_fdb_st_started;
        log_at = read_log().size();
        // The facility comes up: the own journal is locked and opened.
        gen(ncf_ev_facility_up, self);
        ASSERT_TRUE(own_jlb()->jnl_opened) << "the own journal was not opened at facility up";
    }
    // The cluster kind without cluster software (standby through a shared
    // directory), or back to none.
    static void without_cluster(bool on)
    {
        if (on)
            setenv("ZEB_STANDBY_WITHOUT_CLUSTER", "1", 1);
        else
            unsetenv("ZEB_STANDBY_WITHOUT_CLUSTER");
        knl_clu_test_reset();
        ASSERT_EQ(knl_clu_decide_cluster_type(), on ? knlsys_without_cluster : knlsys_none);
    }
    void TearDown() override
    {
        without_cluster(false);
        unsetenv("ZEB_STANDBY_COMMAND_DIRECTORY");
        rsc_test_set_jnl_isolated(-1);
        rsc_test_set_ftm_channels(-1);
        // Leave no facility and no lock behind for the next test.
        if (ncf_recheck_fdb(fac) != nullptr && (fac->fdb_status & ncf_fdb_st_markdel) == 0)
            gen(ncf_ev_facility_down, self);
        jam_test_reset_resignation();
        jam_jnl_lock_blk_t *jlb = own_jlb();
        if (jlb->jnl_opened || jlb->owner_lock_enqed)
            jam__close_jnl(jlb);
        if (jlb->owner_lksb.ui32lockid != KNL_LOCK_NO_HANDLE || jlb->owner_lksb.ui32doorbellid != KNL_LOCK_NO_HANDLE)
            (void)knl_free_node_lock(&jlb->owner_lksb);
        jlb->owner_lock_enqed = 0;
        settle();
        NcfTest::TearDown();
    }

    static jam_jnl_lock_blk_t *own_jlb() { return jam__find_own_jlb(); }

    // Runs the queued events; a stop of the ACP ends a pass with the stop
    // status, which is recorded.
    void settle()
    {
        for (int i = 0; i < 100; i++) {
            zeb_status_t sts = evt_dispatch_all();
            if (sts == evt_stop_status())
                stopped = true;
            if (evt_pending_count() == 0 && !tim_immediate_timer_pending())
                break;
            (void)tim_dispatch();
        }
    }
    void advance(uint32_t secs)
    {
        // Second by second, as the main loop would see them.
        for (uint32_t i = 0; i < secs; i++) {
            g_now++;
            (void)tim_dispatch();
            settle();
        }
        (void)tim_dispatch();
        settle();
    }
    void gen(uint32_t evt, ncf_ndb_t *n)
    {
        ncf_event_data_t d{n, fac};
        ASSERT_EQ(evt_gen(env_sbs_ncf, evt, &d, sizeof d), ZEB_STS_OK);
        settle();
    }
    // The standby's request for the own journal, as the blocking
    // notification of the own owner lock delivers it.
    void request()
    {
        jam__cb_check_jnl_isolation(env_sbs_jam, KNL_LOCK_BLOCKING, nullptr, 0);
        settle();
    }
    void links(uint32_t lw_secs, bool up)
    {
        for (ncf_ndb_t *r : {alpha, beta}) {
            ncf_fac_t *b = ncf_get_fac(r, fac);
            if (up)
                b->fac_event_bits |= ncf_fev_be_zeb_gain;
            else
                b->fac_event_bits &= ~(uint32_t)ncf_fev_be_zeb_gain;
            r->ndb_lw_inact = lw_secs;
        }
    }
    std::string new_log() { return read_log().substr(log_at); }
    // The owner lock file is free for anybody else: the standby would be
    // granted it now.
    static bool owner_lock_free()
    {
        knl_lksb_t lk{};
        knl_init_lock(&lk, own_jlb()->owner_lksb.szresourcename);
        zeb_status_t sts = knl_get_cluster_lock(&lk, 1, 0, 0, 0);
        if (zeb_sts_ok(sts))
            (void)knl_free_node_lock(&lk);
        return zeb_sts_ok(sts);
    }
};

// ---- The machine's table, one script per row ----
//
//   req        the standby's request (blocking notification)
//   adv N      N seconds pass
//   links N    router links up, link watch period N s
//   nolinks    every router link gone
//   gain       the link-gain event of router alpha (ncf_ev_be_zeb_gain)
//   veto       the partition subsystem refuses
//   down       the (last) facility goes down
//   =STATE     the resignation state now
//   dcl N, rsg N   declined / resigned lines in the operator log so far
//   open N     the own journal open here (1) or closed (0)
//   free N     the own owner lock free for a standby (1) or held (0)
//   stop N     the ACP told to stop
//   fb N       fail-back policy calls so far
struct machine_case_t {
    const char *name;
    env_jnl_retain_mode_t mode;
    uint32_t retain_secs;
    const char *script;
};
void PrintTo(const machine_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const machine_case_t kMachineCases[] = {
    {"IsolatedResignsAfterRetention", env_resign_jnl_and_wait, 30,
     "nolinks req =WAIT_TMR adv 29 =WAIT_TMR rsg 0 open 1 adv 1 =RESIGNED rsg 1 dcl 0 open 0 free 1 fb 1 stop 0"},
    {"StopModeStopsTheNode", env_resign_jnl_and_stop, 30,
     "nolinks req adv 30 =RESIGNED rsg 1 stop 1 fb 0 open 1"},
    {"RepeatedRequestsDoNotShortenRetention", env_resign_jnl_and_wait, 30,
     "nolinks req adv 3 req adv 3 req adv 3 req =WAIT_TMR adv 20 =WAIT_TMR req adv 1 =RESIGNED rsg 1"},
    {"LinksRemainDeclines", env_resign_jnl_and_wait, 30,
     "links 12 req =WAIT_LINK adv 11 =WAIT_LINK dcl 0 adv 1 =HOSTED dcl 1 rsg 0 open 1 free 0"},
    {"DeclineIsQuietUntilRearmed", env_resign_jnl_and_wait, 30,
     "links 12 req adv 12 dcl 1 req =HOSTED adv 19 req =HOSTED adv 1 req =WAIT_LINK adv 12 dcl 2"},
    {"LinksLostMeanwhileWaitTheRest", env_resign_jnl_and_wait, 30,
     "links 12 req adv 6 nolinks adv 6 =WAIT_TMR adv 17 =WAIT_TMR adv 1 =RESIGNED rsg 1 dcl 0"},
    {"RetentionNotAboveLinkWatchWaitsZero", env_resign_jnl_and_wait, 10,
     "links 12 req nolinks adv 12 =RESIGNED rsg 1"},
    {"LinkGainInWaitTmrDeclinesAtOnce", env_resign_jnl_and_wait, 30,
     "nolinks req adv 10 links 5 gain =HOSTED dcl 1 adv 30 =HOSTED rsg 0 open 1"},
    {"LinkGainInWaitLinkDeclinesAtOnce", env_resign_jnl_and_wait, 30,
     "links 12 req gain =HOSTED dcl 1 adv 15 dcl 1 rsg 0"},
    {"PartitionVetoDeclines", env_resign_jnl_and_wait, 30,
     "nolinks veto req adv 30 =HOSTED dcl 1 rsg 0 open 1 fb 0"},
    {"ResignedTakesJournalBackOnLinkGain", env_resign_jnl_and_wait, 30,
     "nolinks req adv 30 =RESIGNED open 0 links 5 gain =HOSTED open 1 free 0 rsg 1 dcl 0"},
    {"RetainModeIgnoresRequests", env_retain_jnl, 30,
     "nolinks req =HOSTED adv 60 req adv 60 =HOSTED rsg 0 dcl 0 open 1"},
    {"LastFacilityDownCancelsQuietly", env_resign_jnl_and_wait, 30,
     "nolinks req =WAIT_TMR down adv 60 =WAIT_TMR rsg 0 dcl 0"},
};

class JamRsgMachine : public JamRsgTest, public ::testing::WithParamInterface<machine_case_t> {};

TEST_P(JamRsgMachine, FollowsItsTable)
{
    const machine_case_t &c = GetParam();
    jam__config->jnl_retain_mode = c.mode;
    env_get_node_counters()->jam_jnl_retain_secs = c.retain_secs;
    uint32_t fb0 = rsc_test_failback_calls(nullptr);
    std::istringstream in(c.script);
    std::string w;
    int step = 0;
    while (in >> w) {
        step++;
        SCOPED_TRACE("step " + std::to_string(step) + " '" + w + "'");
        auto num = [&in] {
            long v = -1;
            in >> v;
            return v;
        };
        if (w == "req") {
            request();
        } else if (w == "adv") {
            advance((uint32_t)num());
        } else if (w == "links") {
            links((uint32_t)num(), true);
        } else if (w == "nolinks") {
            links(0, false);
        } else if (w == "gain") {
            gen(ncf_ev_be_zeb_gain, alpha);
        } else if (w == "veto") {
            rsc_test_set_jnl_isolated(0);
        } else if (w == "down") {
            fac->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
            fac->fdb_status |= ncf_fdb_st_markdel;
            env_node_counters_t *nc = env_get_node_counters();
            ASSERT_EQ(nc->ncf_facility_up, nc->ncf_facility_down + 1) << "the test's facility is not the last";
            gen(ncf_ev_facility_down, self);
        } else if (w[0] == '=') {
            EXPECT_STREQ(jam_resig_state_names[jam__resig_state], w.c_str() + 1);
        } else if (w == "dcl") {
            EXPECT_EQ((long)count_of(new_log(), kDeclined), num());
        } else if (w == "rsg") {
            EXPECT_EQ((long)count_of(new_log(), kResigned), num());
        } else if (w == "open") {
            EXPECT_EQ((long)own_jlb()->jnl_opened, num());
        } else if (w == "free") {
            EXPECT_EQ(owner_lock_free() ? 1L : 0L, num());
        } else if (w == "stop") {
            long want = num();
            EXPECT_EQ((long)(stopped ? 1 : 0), want);
            EXPECT_EQ((long)cifutil_stop_requested(), want);
        } else if (w == "fb") {
            int last = -1;
            EXPECT_EQ((long)(rsc_test_failback_calls(&last) - fb0), num());
            if (rsc_test_failback_calls(nullptr) != fb0) {
                EXPECT_EQ(last, 1) << "the fail-back policy gets JNL_PARTITION_FAILBACK";
            }
        } else {
            FAIL() << "bad script word " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, JamRsgMachine, ::testing::ValuesIn(kMachineCases),
                         [](const ::testing::TestParamInfo<machine_case_t> &i) { return std::string(i.param.name); });

// ---- The close script ----

struct script_case_t {
    const char *name;
    mode_t mode;
    int exit_code;
    const char *logged;
    bool runs;
};
void PrintTo(const script_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const script_case_t kScriptCases[] = {
    {"Succeeds", 0700, 0, "freeremotedisk executed successfully", true},
    {"FailsWithItsExitCode", 0700, 3, "freeremotedisk execution failed", true},
    // Anybody of the group could have put their own program there.
    {"GroupWritableIsRefused", 0770, 0, "freeremotedisk execution failed", false},
};

class JamRsgCloseScript : public JamRsgTest, public ::testing::WithParamInterface<script_case_t> {
protected:
    std::string dir;
    void SetUp() override
    {
        JamRsgTest::SetUp();
        dir = std::string(std::getenv("ZEB_DIRECTORY")) + "/standby_cmd";
        ::mkdir(dir.c_str(), 0700);
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        setenv("ZEB_STANDBY_COMMAND_DIRECTORY", dir.c_str(), 1);
        without_cluster(true);
    }
};

TEST_P(JamRsgCloseScript, RunsTheStandbyCommandAndLogsItsResult)
{
    const script_case_t &c = GetParam();
    std::string prog = dir + "/freeremotedisk", mark = dir + "/ran";
    ::unlink(mark.c_str());
    ::unlink(prog.c_str());
    {
        std::ofstream f(prog);
        f << "#!/bin/sh\ntouch " << mark << "\nexit " << c.exit_code << "\n";
    }
    ASSERT_EQ(::chmod(prog.c_str(), c.mode), 0);
    knl_net_full_id_t id;
    knl_net_get_my_full_id(&id);
    ASSERT_EQ(evt_gen(env_sbs_jam, evtcod_run_close_script, &id, sizeof id), ZEB_STS_OK);
    settle();
    std::string log = new_log();
    EXPECT_EQ(count_of(log, c.logged), 1u) << log;
    EXPECT_EQ(count_of(log, "freeremotedisk execut"), 1u) << "exactly one of the two texts";
    EXPECT_EQ(::access(mark.c_str(), F_OK) == 0, c.runs);
}

INSTANTIATE_TEST_SUITE_P(Rows, JamRsgCloseScript, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<script_case_t> &i) { return std::string(i.param.name); });

// ---- Node-network events ----

// The own node leaves the back-end role of a facility.
TEST_F(JamRsgTest, OwnBackEndRoleDeletedClosesForTheFacility)
{
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    jam_jnl_acs_blk_t *jab = jam__find_jab(fac, &own, nullptr);
    ASSERT_EQ(jab->open_in_prg, 1u) << "the users were asked to open it";
    gen(ncf_ev_mod_del_be, self);
    EXPECT_EQ(jab->open_in_prg, 0u) << "closed for the facility";
    EXPECT_EQ(jab->opened_by_fe_only, 0u);
}

// With FTM channels on its front end the journal stays open for them.
TEST_F(JamRsgTest, OwnBackEndRoleDeletedKeepsJournalForFtmChannels)
{
    fac->fdb_attr |= ncf_fdb_at_is_fe;
    rsc_test_set_ftm_channels(1);
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    jam_jnl_acs_blk_t *jab = jam__find_jab(fac, &own, nullptr);
    gen(ncf_ev_mod_del_be, self);
    rsc_test_set_ftm_channels(-1);
    EXPECT_EQ(jab->opened_by_fe_only, 1u);
    EXPECT_EQ(jab->open_in_prg, 1u) << "not closed for the facility";
    EXPECT_TRUE(own_jlb()->jnl_opened);
    EXPECT_FALSE(owner_lock_free());
}

// Another node's role changes do not touch the own journal.
TEST_F(JamRsgTest, OtherNodesRoleEventsLeaveOwnJournal)
{
    gen(ncf_ev_mod_add_be, alpha);
    gen(ncf_ev_mod_del_be, alpha);
    gen(ncf_ev_mod_del_tr, alpha);
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    EXPECT_EQ(jam__find_jab(fac, &own, nullptr)->open_in_prg, 1u);
    EXPECT_TRUE(own_jlb()->jnl_opened);
}

// The last facility that uses the journal goes down: closed here, the
// facility's access blocks and dead back-end block gone with their timer.
TEST_F(JamRsgTest, FacilityDownClosesAndDeletesItsBlocks)
{
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    jam_dead_be_blk_t *dbb = jam__find_dbb(fac, ZEB_TRUE);
    ASSERT_NE(dbb, nullptr);
    fac->fdb_status |= ncf_fdb_st_markdel;
    fac->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    gen(ncf_ev_facility_down, self);
    EXPECT_EQ(jam__find_dbb(fac, ZEB_FALSE), nullptr);
    EXPECT_FALSE(rdm_has_children(own_jlb(), jam_dt_jnl_acs_blk));
    EXPECT_FALSE(own_jlb()->jnl_opened);
    EXPECT_TRUE(owner_lock_free());
}

// A second facility whose users were asked to open the journal keeps it
// open when the first goes down.
TEST_F(JamRsgTest, FacilityDownKeepsJournalOfAnotherFacility)
{
    ncf_fdb_t *f1 = fac;
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_BE, 0, 0);
    ASSERT_NE(f2, nullptr);
    ncf_adr_t id = id_of("selfnode");
    ASSERT_EQ(ncf_add_node_to_facility(f2, "selfnode", &id, NCF_ROLE_BE), self);
    f2->fdb_status |= ncf_fdb_st_started;
    fac = f2;
    gen(ncf_ev_facility_up, self);
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    ASSERT_EQ(jam__find_jab(f2, &own, nullptr)->open_in_prg, 1u);
    fac = f1;
    f1->fdb_status |= ncf_fdb_st_markdel;
    f1->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    gen(ncf_ev_facility_down, self);
    EXPECT_TRUE(own_jlb()->jnl_opened) << "FAC2 still uses the journal";
    EXPECT_FALSE(owner_lock_free());
    fac = f2;
    f2->fdb_status |= ncf_fdb_st_markdel;
    f2->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    gen(ncf_ev_facility_down, self);
    EXPECT_FALSE(own_jlb()->jnl_opened);
    EXPECT_TRUE(owner_lock_free());
}

// Without cluster software, the link of a node whose journal is served here
// coming back means its owner is back: the journal is given back.
TEST_F(JamRsgTest, OwnerBackClosesItsJournalHere)
{
    without_cluster(true);
    ncf_adr_t aid;
    ASSERT_TRUE(zeb_sts_ok(ncf_get_node_id(alpha, &aid)));
    jam_jnl_lock_blk_t *jlb = jam__find_jlb(&aid);
    jlb->jnl_opened = 1; // as after a take-over
    gen(ncf_ev_be_zeb_gain, alpha);
    EXPECT_EQ(jlb->jnl_opened, 0u);
    EXPECT_TRUE(own_jlb()->jnl_opened) << "the own journal is not concerned";
}

// A node's link is lost: the journals it served in the facility are no
// longer served as far as this node knows; the others stay as they were.
TEST_F(JamRsgTest, LostNodesJournalsAreReportedDown)
{
    ncf_adr_t aid, bid;
    ASSERT_TRUE(zeb_sts_ok(ncf_get_node_id(alpha, &aid)));
    ASSERT_TRUE(zeb_sts_ok(ncf_get_node_id(beta, &bid)));
    jam_jnl_acs_blk_t *ja = jam__find_jab(fac, &aid, nullptr);
    jam_jnl_acs_blk_t *jb = jam__find_jab(fac, &bid, nullptr);
    ja->ndbptr = alpha;
    ja->opener_node_id = aid;
    jb->ndbptr = beta;
    jb->opener_node_id = bid;
    gen(ncf_ev_be_zeb_loss, self); // the own node: nothing
    EXPECT_EQ(ja->ndbptr, alpha);
    gen(ncf_ev_be_zeb_loss, alpha);
    EXPECT_EQ(ja->ndbptr, nullptr);
    EXPECT_EQ(jb->ndbptr, beta);
    gen(ncf_ev_zeb_be_loss, beta);
    EXPECT_EQ(jb->ndbptr, nullptr);
    EXPECT_TRUE(own_jlb()->jnl_opened);
}

// ---- The request as the kernel delivers it ----

// A standby waits at the own owner lock's doorbell.  The kernel's doorbell
// test tells the owner every 3 seconds; the isolated owner still waits its
// whole retention time from the first notice, then lets go of the lock.
TEST_F(JamRsgTest, StandbyAtTheDoorbellGetsTheLockAfterRetention)
{
    links(0, false);
    std::string bell = own_jlb()->owner_lksb.szfilename;
    ASSERT_GT(bell.size(), 4u);
    bell.replace(bell.size() - 4, 4, ".BLK");
    int fd = ::open(bell.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0) << bell;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    advance(3);
    EXPECT_STREQ(jam_resig_state_names[jam__resig_state], "WAIT_TMR") << "the first notice starts the retention";
    advance(28);
    EXPECT_STREQ(jam_resig_state_names[jam__resig_state], "WAIT_TMR");
    EXPECT_FALSE(owner_lock_free());
    advance(3);
    EXPECT_STREQ(jam_resig_state_names[jam__resig_state], "RESIGNED");
    EXPECT_EQ(count_of(new_log(), kResigned), 1u);
    EXPECT_TRUE(owner_lock_free());
    ::close(fd);
}

} // namespace
