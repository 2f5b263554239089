// SET LINK and SET NODE run in the ACP against its node blocks and the
// node-wide settings; REGISTER COUNTER in the command server.
#include "lnk_fixture.h"

#include "cif/cif_lnk.h"
#include "crm/crm_int.h"
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "runtime/rdm.h"

#include <string>

namespace {

// Each test gets a fresh facility with five node blocks, sends command text through run(), then
// reads the blocks, the node counters and the collected lines directly. Names are typed in varying
// case on purpose: BETA has to reach the block called "beta".
class CifLink : public CifLnkTest {
protected:
    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *beta = nullptr;
    ncf_ndb_t *gamma = nullptr;
    // Three blocks whose names share a prefix (at the addresses of alpha,
    // delta, epsilon) and one that does not.
    ncf_ndb_t *node1 = nullptr;
    ncf_ndb_t *node2 = nullptr;
    ncf_ndb_t *node3 = nullptr;

    // The base SetUp comes first because it prepares the node database and the output sink that
    // the calls below and run() rely on. A failed ASSERT here makes gtest skip the test body, so
    // the tests use these pointers without checking them again.
    void SetUp() override
    {
        CifLnkTest::SetUp();
        fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fac, nullptr);
        beta = add_node_to(fac, "beta", NCF_ROLE_BE);
        gamma = add_node_to(fac, "gamma", NCF_ROLE_BE);
        // These addresses belong to other host names than the blocks get, so a block can be found
        // by its own name, "node1", or by a name that resolves to its address.
        ncf_adr_t a = id_of("alpha");
        ncf_adr_t d = id_of("delta");
        ncf_adr_t e = id_of("epsilon");
        node1 = ncf_add_node_to_facility(fac, "node1", &a, NCF_ROLE_FE);
        node2 = ncf_add_node_to_facility(fac, "node2", &d, NCF_ROLE_FE);
        node3 = ncf_add_node_to_facility(fac, "node3", &e, NCF_ROLE_FE);
        ASSERT_TRUE(beta && gamma && node1 && node2 && node3);
        ncf_test::dispatch();
    }
};

TEST_F(CifLink, InactivityTimerWritesItsLineAndSwitchesAnUnaskedChecksumOff)
{
    // The bit is set by hand so that the command has a checksum to switch off; the counter is read
    // first because the test compares its increase, not its absolute value.
    beta->ndb_status |= ncf_ndb_st_chksum;
    uint32_t dis = beta->ndb_cn_checksum_dis;
    EXPECT_EQ(run("SET LINK BETA /INACTIVITY_TIMER=30"), ZEB_STS_OK);
    // The line carries the block's own name, "beta", not the spelling typed in the command.
    EXPECT_EQ(text(), system_name() + ": inactivity timeout set for : beta to 30 seconds.\n");
    uint32_t period = 0;
    ncf_get_lw_inact(beta, &period);
    EXPECT_EQ(period, 30u);
    EXPECT_EQ(beta->ndb_lw_inact, 30u);
    // Without /CHECKSUM the link's checksum goes off, through the peer.
    EXPECT_EQ(beta->ndb_status & ncf_ndb_st_chksum, 0u);
    // The status bit is cleared at once, while this second bit records that the acknowledgement of
    // the change is still outstanding.
    EXPECT_NE(beta->ndb_status & ncf_ndb_st_chksum_disable_ack_pend, 0u);
    EXPECT_EQ(beta->ndb_cn_checksum_dis, dis + 1);
    // Other blocks are untouched, and /NOLOG writes nothing.
    EXPECT_NE(gamma->ndb_lw_inact, 30u);
    EXPECT_EQ(run("SET LINK GAMMA /INACTIVITY_TIMER=12 /NOLOG"), ZEB_STS_OK);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(gamma->ndb_lw_inact, 12u);
}

TEST_F(CifLink, SixtyMeansTheNodeDefaultPeriod)
{
    // The node default is moved to 45 first, so that a 60 taken literally would show up. The link
    // command then stores 45 and also reports 45, the period in effect rather than the number
    // typed.
    EXPECT_EQ(run("SET NODE /INACTIVITY_TIMER=45"), ZEB_STS_OK);
    EXPECT_EQ(text(), "inactivity timeout set for node : " + system_name() + "\n");
    EXPECT_EQ(run("SET LINK beta /INACTIVITY_TIMER=60"), ZEB_STS_OK);
    EXPECT_EQ(beta->ndb_lw_inact, 45u);
    EXPECT_NE(text().find(" to 45 seconds."), std::string::npos) << text();
    // Given without a value the qualifier is 60 as well.
    EXPECT_EQ(run("SET LINK gamma /INACTIVITY_TIMER"), ZEB_STS_OK);
    EXPECT_EQ(gamma->ndb_lw_inact, 45u);
}

TEST_F(CifLink, AStarPatternChangesEveryMatchOtherPatternsTheFirst)
{
    EXPECT_EQ(run("SET LINK NODE* /DISABLE"), ZEB_STS_OK);
    for (ncf_ndb_t *p : {node1, node2, node3})
        EXPECT_NE(p->ndb_attr & ncf_ndb_at_disabled, 0u) << p->ndb_name;
    EXPECT_EQ(beta->ndb_attr & ncf_ndb_at_disabled, 0u);

    // Enabling the three blocks again brings the number of disabled ones back to zero, which the
    // count after the next command depends on.
    EXPECT_EQ(run("SET LINK node* /ENABLE"), ZEB_STS_OK);
    for (ncf_ndb_t *p : {node1, node2, node3})
        EXPECT_EQ(p->ndb_attr & ncf_ndb_at_disabled, 0u) << p->ndb_name;

    // The pattern fits node1, node2 and node3 alike, yet one block is changed. The test counts the
    // disabled blocks instead of naming one, so it does not depend on the order in which the
    // blocks are searched.
    EXPECT_EQ(run("SET LINK NODE? /DISABLE"), ZEB_STS_OK);
    int disabled = 0;
    for (ncf_ndb_t *p : {node1, node2, node3})
        disabled += (p->ndb_attr & ncf_ndb_at_disabled) != 0 ? 1 : 0;
    EXPECT_EQ(disabled, 1);
}

TEST_F(CifLink, ANameReachesTheBlockOfTheNodeItResolvesTo)
{
    // "alias-of-alpha" resolves to alpha's address, which node1 carries.
    EXPECT_EQ(run("SET LINK alias-of-alpha /DELAY_TIMER=7"), ZEB_STS_OK);
    // No block is called alias-of-alpha, so the match has to come from the address. node2 holds
    // delta's address and keeps its latency of 0.
    EXPECT_EQ(node1->ndb_latency, 7u);
    EXPECT_EQ(node2->ndb_latency, 0u);
}

TEST_F(CifLink, RefusalsChangeNothing)
{
    // Taken before both refused commands and compared after the second, so a change by either of
    // them would be seen.
    uint32_t attr = beta->ndb_attr;
    zeb_status_t st = run("SET LINK NOPE /DISABLE");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_NOSUCHNOD)) << std::hex << st;
    EXPECT_NE(text().find("NOPE"), std::string::npos) << text();
    // The parser refuses both switches at once.
    st = run("SET LINK BETA /ENABLE /DISABLE");
    EXPECT_TRUE(zeb_sts_failed(st));
    EXPECT_EQ(beta->ndb_attr, attr);
    // Out of range: reported, and the bound is used.
    st = run("SET LINK BETA /INACTIVITY_TIMER=99");
    // Unlike the refusals above, this command does change the block: 99 is cut to the upper bound
    // 65, and the message has to mention that bound.
    EXPECT_EQ(beta->ndb_lw_inact, 65u);
    EXPECT_NE(text().find("65"), std::string::npos) << text();
}

TEST_F(CifLink, ChecksumAndFaultInjectionAreRewrittenByEveryCommand)
{
    uint32_t ena = beta->ndb_cn_checksum_ena;
    // A SET LINK that leaves out /CHECKSUM or /FAULT_INJECTION turns that setting off. The first
    // command sets both, the second names only the checksum and so drops fault injection to 0, and
    // the third names neither and so clears the checksum as well.
    EXPECT_EQ(run("SET LINK BETA /CHECKSUM /FAULT_INJECTION"), ZEB_STS_OK);
    EXPECT_NE(beta->ndb_status & ncf_ndb_st_chksum, 0u);
    EXPECT_NE(beta->ndb_status & ncf_ndb_st_chksum_enable_ack_pend, 0u);
    EXPECT_EQ(beta->ndb_cn_checksum_ena, ena + 1);
    EXPECT_EQ(beta->ndb_fault_injection, 1);
    // Asked again: already on, not counted twice.
    EXPECT_EQ(run("SET LINK BETA /CHECKSUM"), ZEB_STS_OK);
    // Still ena + 1: the counter follows changes from off to on, not the number of requests.
    EXPECT_EQ(beta->ndb_cn_checksum_ena, ena + 1);
    EXPECT_EQ(beta->ndb_fault_injection, 0);
    EXPECT_EQ(run("SET LINK BETA /DELAY_TIMER=0"), ZEB_STS_OK);
    EXPECT_EQ(beta->ndb_status & ncf_ndb_st_chksum, 0u);
}

TEST_F(CifLink, AutoIsolationIsSetAndLifted)
{
    // The count and the timer are stored in separate fields of the block, next to the attribute
    // bit that enables isolation. /NOAUTOISOLATE below has to reset these three together.
    EXPECT_EQ(run("SET LINK BETA /AUTOISOLATE /COUNT=3 /TIMER=600"), ZEB_STS_OK);
    EXPECT_NE(beta->ndb_attr & ncf_ndb_at_isol_ebld, 0u);
    EXPECT_EQ(beta->ndb_auto_isolate_counter, 3u);
    EXPECT_EQ(beta->ndb_auto_isolate_timer, 600u);
    // /COUNT and /TIMER without values: 3 and 600; /SUSPECT is the same setting.
    EXPECT_EQ(run("SET LINK GAMMA /SUSPECT /COUNT /TIMER"), ZEB_STS_OK);
    EXPECT_EQ(gamma->ndb_auto_isolate_counter, 3u);
    EXPECT_EQ(gamma->ndb_auto_isolate_timer, 600u);

    // A loss recorded by the link layer is forgotten by the next SET LINK.
    auto *rec = static_cast<ncf_ndb_record_time *>(rdm_calloc_noaudit(env_sbs_ncf, sizeof(ncf_ndb_record_time)));
    // The record and the isolated bit are planted by hand to imitate a link that has already lost
    // a connection, since no real link is dropped in this test.
    rec->connect_time = 1;
    beta->ndb_auto_isolate_timer_list_head = rec;
    beta->ndb_attr |= ncf_ndb_at_linkisolated;
    EXPECT_EQ(run("SET LINK BETA /NOAUTOISOLATE"), ZEB_STS_OK);
    // Both bits are masked together, so the result is zero only if the enabling bit and the
    // isolated state are both gone.
    EXPECT_EQ(beta->ndb_attr & (ncf_ndb_at_isol_ebld | ncf_ndb_at_linkisolated), 0u);
    EXPECT_EQ(beta->ndb_auto_isolate_counter, 0u);
    EXPECT_EQ(beta->ndb_auto_isolate_timer, 0u);
    EXPECT_EQ(beta->ndb_auto_isolate_timer_list_head, nullptr);
}

TEST_F(CifLink, SetLinkIsLoggedInTheAcp)
{
    EXPECT_EQ(run("SET LINK BETA /DELAY_TIMER=2"), ZEB_STS_OK);
    EXPECT_NE(ncf_test::read_log().find("SET LINK BETA /DELAY_TIMER=2"), std::string::npos);
}

// ---- SET NODE ----------------------------------------------------------------------

TEST_F(CifLink, NoIsolateLiftsTheNodesIsolation)
{
    EXPECT_EQ(run("SET NODE /ISOLATE"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->ncf_isol_ebld, 1u);
    // The isolated state is set by hand, as nothing in this test isolates the node. It shows that
    // the negated switch also lifts an isolation already in force, besides clearing the enabling
    // flag.
    env_get_node_counters()->ncf_isolated = 1;
    EXPECT_EQ(run("SET NODE /NOISOLATE"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->ncf_isol_ebld, 0u);
    EXPECT_EQ(env_get_node_counters()->ncf_isolated, 0u);
    // /AUTOISOLATE is the same switch.
    EXPECT_EQ(run("SET NODE /AUTOISOLATE"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->ncf_isol_ebld, 1u);
    env_get_node_counters()->ncf_isolated = 1;
    EXPECT_EQ(run("SET NODE /NOAUTOISOLATE"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->ncf_isolated, 0u);
}

TEST_F(CifLink, PartitionDelaysWriteTheirLines)
{
    struct row_t {
        const char *command;
        const char *text;
        uint32_t priswitch, trok;
    };
    // The rows build on each other and must stay in this order, because a command changes one
    // delay and the other keeps its value. Row three sets 5 for the TR check while the switch
    // delay is still the 0 left by row two.
    const row_t rows[] = {
        {"SET NODE /SWITCH_DELAY", "\nSetting SWITCH_DELAY to 1800 seconds\nPriority switching is enabled\n", 1800, 9},
        {"SET NODE /SWITCH_DELAY=0", "\nSetting SWITCH_DELAY to 0 seconds\nPriority Switching is disabled\n", 0, 9},
        {"SET NODE /TR_OK_DELAY=5", "\nSetting TR_OK_DELAY to 5 seconds\nTR OK state checking is enabled\n", 0, 5},
        {"SET NODE /TR_OK_DELAY=0", "\nSetting TR_OK_DELAY to 0 seconds\nTR OK state checking is disabled\n", 0, 0},
    };
    // A starting value that no row sets, so the first two rows prove that /SWITCH_DELAY leaves the
    // other delay alone.
    env_get_node_counters()->rsc_tr_ok_delay = 9;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(run(r.command), ZEB_STS_OK);
        EXPECT_EQ(text(), r.text);
        EXPECT_EQ(env_get_node_counters()->rsc_priswitch_delay, r.priswitch);
        EXPECT_EQ(env_get_node_counters()->rsc_tr_ok_delay, r.trok);
    }
}

TEST_F(CifLink, RecoveryProtocolGoesToTheEngine)
{
    // The value is accepted in either case, as V32 and v40 show. Two different protocols in a row
    // make sure the field is really written and does not just hold a matching default.
    EXPECT_EQ(run("SET NODE /RECOVERY=V32"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->crm_be_recovery_protocol, CRM_REC_PROTOCOL_V32);
    EXPECT_EQ(run("SET NODE /RECOVERY=v40"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->crm_be_recovery_protocol, CRM_REC_PROTOCOL_V40);
}

TEST_F(CifLink, SystemBrowserTimersAreSetProblemDetectionIsNotAvailable)
{
    // One unavailable qualifier fails the command's status but does not stop the rest: the switch
    // delay given with it is still stored as 7.
    zeb_status_t st = run("SET NODE /DETECTION_INTERVAL=10 /SWITCH_DELAY=7");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_FUNCNOTSUP)) << std::hex << st;
    EXPECT_NE(text().find("DETECTION_INTERVAL is not available yet"), std::string::npos) << text();
    EXPECT_EQ(env_get_node_counters()->rsc_priswitch_delay, 7u);
    EXPECT_EQ(run("SET NODE /INFO_CACHE_LIFETIME=5"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nSetting INFO_CACHE_LIFETIME to 5 seconds\n");
    EXPECT_EQ(ncfsysb_get_info_cache_lifetime(), 5u);
    EXPECT_EQ(run("SET NODE /ROUTER_RESPONSE_TIMEOUT=0"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nSetting ROUTER_RESPONSE_TIMEOUT to 0 seconds\n"
                      "No attempt will be made to detect non-responsive routers\n");
    EXPECT_EQ(ncfsysb_get_router_response_timeout(), 0u);
    // The timeout is 0 from the step before, so reading 30 shows that the bare qualifier supplies
    // a value of its own.
    EXPECT_EQ(run("SET NODE /ROUTER_RESPONSE_TIMEOUT"), ZEB_STS_OK);
    EXPECT_EQ(ncfsysb_get_router_response_timeout(), 30u);
    // A value out of range says so; nothing is set.
    st = run("SET NODE /INFO_CACHE_LIFETIME=70000");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_TOOBIG)) << std::hex << st;
    EXPECT_NE(text().find("may not be greater than 65534"), std::string::npos) << text();
    // Still the 5 set earlier. Here an excessive value is rejected, whereas the link's inactivity
    // timer is cut to its bound.
    EXPECT_EQ(ncfsysb_get_info_cache_lifetime(), 5u);
}

TEST_F(CifLink, DevelopmentQualifiersOutsideUnsupportedMode)
{
    // The tools only tell that they need the mode; no failure.
    EXPECT_EQ(run("SET NODE /FAKE_PROBLEMS=OFF"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nThis qualifier is only available in UNSUPPORTED mode.\n");
    EXPECT_EQ(run("SET NODE /SHOW_ICONS=ON"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nThis qualifier is only available in UNSUPPORTED mode.\n");
    // The journal's fail-back is refused.
    zeb_status_t st = run("SET NODE /NOJOURNAL_PARTITION_FAILBACK");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_CMDRESDEV)) << std::hex << st;
    // In the mode, the fail-back switch is taken; fake problems say
    // they are not there.
    set_unsupported(true);
    // The same qualifier that returned success with a notice outside the mode now returns a
    // failure, so callers see different statuses for it depending on the mode.
    st = run("SET NODE /FAKE_PROBLEMS=MANUAL");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_FUNCNOTSUP)) << std::hex << st;
    EXPECT_NE(text().find("FAKE_PROBLEMS is not available yet"), std::string::npos) << text();
    // The sample data are switched by the value's second letter.
    EXPECT_EQ(run("SET NODE /SHOW_ICONS=ON"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nUsing fake data to show all icons on System Browser.\n");
    EXPECT_EQ(run("SET NODE /SHOW_ICONS=OFF"), ZEB_STS_OK);
    EXPECT_EQ(text(), "\nUsing real data for the System Browser.\n");
    EXPECT_EQ(run("SET NODE /JOURNAL_PARTITION_FAILBACK"), ZEB_STS_OK);
    EXPECT_EQ(run("SET NODE /NOJOURNAL_PARTITION_FAILBACK"), ZEB_STS_OK);
    // Outside the mode, /UNSUPPORTED from a requester the server cannot
    // vouch for as this node's operator changes nothing.
    set_unsupported(false);
    st = run("SET NODE /JOURNAL_PARTITION_FAILBACK /UNSUPPORTED");
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_CMDRESDEV)) << std::hex << st;
}

// ---- REGISTER COUNTER ------------------------------------------------------------------

int children_of(void *parent, int32_t type)
{
    int n = 0;
    uint32_t ctx = 0;
    while (rdm_find(parent, type, &ctx) != nullptr)
        n++;
    return n;
}

TEST_F(CifLink, RegisterCounterKeepsOneInstancePerHostAndCollection)
{
    // The records live as long as the process: names of this round only.
    static int round = 0;
    // The number keeps names apart when the test is repeated in one process: round 1 uses
    // PerfCtr1.ctr and beta1, round 2 uses PerfCtr2.ctr and beta2. Without it, instances from an
    // earlier round would upset the counts.
    const std::string r = std::to_string(++round);
    const std::string coll_name = "PerfCtr" + r + ".ctr";
    const std::string t1 = "beta" + r, t2 = "gamma" + r;
    EXPECT_EQ(run("REGISTER COUNTER /COLLECTION=" + coll_name + " /COUNTER_HOST=hostA" + r + " /TARGETS=(" + t1 + "," +
                      t2 + "," + t1 + ")",
                  env_role_comserv),
              ZEB_STS_OK);
    EXPECT_EQ(text(), "");
    // The upper-case names must find the records made from the mixed-case command. Since this call
    // creates what it does not find, a mismatch would return a new collection without instances,
    // and the count of 1 below would fail.
    cif_ctr_coll_t *coll = ciflink_find_or_create_coll(("PERFCTR" + r + ".CTR").c_str());
    cif_ctr_host_t *host = ciflink_find_or_create_host(("HOSTA" + r).c_str());
    ASSERT_EQ(children_of(coll, CIF_DT_CTR_INST), 1);
    auto *first = static_cast<cif_ctr_inst_t *>(rdm_first(coll, CIF_DT_CTR_INST));
    EXPECT_EQ(first->ci_host, host);
    EXPECT_EQ(first->ci_coll, coll);
    cif_ctr_target_t *b = ciflink_find_target(t1.c_str());
    ASSERT_NE(b, nullptr);
    // Named twice, linked once.
    EXPECT_EQ(children_of(b, CIF_DT_CTR_INST), 1);
    // A pattern finds it too.
    EXPECT_EQ(ciflink_find_target(("B*" + r).c_str()), b);

    // The same host again: one instance, the later one, with its own targets.
    EXPECT_EQ(run("REGISTER COUNTER /COLLECTION=" + coll_name + " /COUNTER_HOST=HOSTA" + r + " /TARGETS=" + t2,
                  env_role_comserv),
              ZEB_STS_OK);
    // The instance is fetched again because the second registration replaces the earlier one; the
    // pointer in first must not be used from here on.
    ASSERT_EQ(children_of(coll, CIF_DT_CTR_INST), 1);
    auto *later = static_cast<cif_ctr_inst_t *>(rdm_first(coll, CIF_DT_CTR_INST));
    EXPECT_EQ(later->ci_host, host);
    EXPECT_GT(later->ci_time_last_visit, 0);
    // The target record is still there, but its link went with the replaced instance, as the new
    // command names only the other target.
    EXPECT_EQ(children_of(b, CIF_DT_CTR_INST), 0);
    EXPECT_EQ(children_of(ciflink_find_target(t2.c_str()), CIF_DT_CTR_INST), 1);
    // Another host: a second instance.
    EXPECT_EQ(run("REGISTER COUNTER /COLLECTION=" + coll_name + " /COUNTER_HOST=hostB" + r + " /TARGETS=" + t1,
                  env_role_comserv),
              ZEB_STS_OK);
    EXPECT_EQ(children_of(coll, CIF_DT_CTR_INST), 2);
}

TEST_F(CifLink, RegisterCounterNeedsCollectionAndHost)
{
    // The negated qualifier counts as a missing host, so the command fails although a collection
    // is given.
    zeb_status_t st = run("REGISTER COUNTER /COLLECTION=X.ctr /NOCOUNTER_HOST", env_role_comserv);
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_VALREQ)) << std::hex << st;
    // The workers run only where they belong.
    st = run("REGISTER COUNTER /COLLECTION=X.ctr /COUNTER_HOST=h", env_role_acp);
    EXPECT_TRUE(zeb_sts_failed(st));
    EXPECT_TRUE(zeb_sts_same(st, ZEB_STS_FUNCNOTSUP)) << std::hex << st;
    EXPECT_NE(text().find("REGISTER COUNTER /COLLECTION=X.ctr /COUNTER_HOST=h: command being executed in"),
              std::string::npos)
        << text();
}

} // namespace
