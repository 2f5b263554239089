// The router's handling of server declarations: the checks and their
// order, key-range blocks and back-end state blocks, priorities, shadow
// and policy commands, the rebuild of the tree when a back end goes, and
// DELSCL.
#include "srv_fixture.h"

#include "runtime/evt.h"
#include "tests/common/suite_once.h"

using namespace srv_test;

namespace {

// The baseline that most tests copy. Its priority is 0, so the number a back end gets depends on
// who is already in the block.
const decl_t kFirst{};

TEST_F(SrvTest, TheFirstDeclarationSetsTheLayoutAndIsAccepted)
{
    // The counter belongs to the node and not to this facility, so the test compares it with its
    // value before the declaration instead of with a fixed number.
    const uint32_t activations = env_get_node_counters()->tr_ptn_activations;
    decl_t d;
    d.segs = {{0, 4, 8, 0, 99}, {6, 3, 12, 0x616161, 0x7a7a7a}};
    declare(alpha, d);
    EXPECT_EQ(fad->fad_tr_nr_keysegs, 2u);
    // The last segment starts at offset 12 and is 3 bytes long, so a message needs at least 12 + 3
    // = 15 bytes to contain the whole key.
    EXPECT_EQ(fad->fad_minmsglen, 15u);
    EXPECT_EQ(fad->fad_tr_access, d.access);
    ASSERT_NE(fad->fad_krbroot, nullptr);
    auto k = krbs();
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0]->krb_sts, (uint32_t)rsc_kr_blocked);
    EXPECT_EQ(k[0]->krb_curflg, (uint32_t)RSC_OPE_SERVER);
    rsc_bpsb_t *b = rsc__find_bpsb(k[0], alpha);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bpsb_seq_nr, 1u); // 0 declared: the highest (none) plus one
    EXPECT_EQ(b->bpsb_krid, d.krid);
    EXPECT_STREQ(b->bpsb_name, "PRT");
    EXPECT_STREQ(b->bpsb_clu_alias, "SITE");
    EXPECT_EQ(answer(alpha), (uint32_t)ZEB_STS_OK);
    // The answer carries the priority the router assigned, which is how a sender that declared 0
    // learns its number.
    EXPECT_EQ(sent_dclsts().back().m.dclsts_seq_nr, 1u);
    EXPECT_EQ(env_get_node_counters()->tr_ptn_activations, activations + 1);
    EXPECT_EQ(fdb->fdb_cn_rsc_tr_server_classes, 1u);
}

// Every refusal against an accepted first range [0..99] from alpha, in
// the order the checks run: each row breaks its own rule and every later
// one, so a wrong order shows as the wrong status.
TEST_F(SrvTest, RefusalsComeInTheirOrder)
{
    declare(alpha, kFirst);
    struct row_t {
        const char *what;
        decl_t d;
        zeb_status_t sts;
    };
    // Each row starts from the defaults and applies only its own changes, so what the lambda sets
    // is exactly what differs from alpha's accepted declaration.
    auto mk = [](auto f) {
        decl_t d;
        f(d);
        return d;
    };
    const row_t rows[] = {
        {"two fields, other access, overlapping",
         mk([](decl_t &d) {
             // The access and the overlap are wrong here too, but the segment count is compared
             // first. Segments can only be matched one by one once their number agrees.
             d.segs = {{0, 4, 0, 50, 150}, {0, 4, 4, 0, 1}};
             d.access = 1;
         }),
         ZEB_STS_FATAL(ZEB_STS_NRSEGSDIF)},
        {"other access, other kind, overlapping",
         mk([](decl_t &d) {
             d.access = 1;
             d.segs = {{2, 4, 0, 50, 150}};
         }),
         ZEB_STS_FATAL(ZEB_STS_NOACCESS)},
        {"other kind", mk([](decl_t &d) { d.segs = {{2, 4, 0, 200, 300}}; }), ZEB_STS_FATAL(ZEB_STS_DATTYPDIF)},
        {"other offset", mk([](decl_t &d) { d.segs = {{0, 4, 4, 200, 300}}; }), ZEB_STS_FATAL(ZEB_STS_KEYOFFDIF)},
        {"overlap, other flags",
         mk([](decl_t &d) {
             // 50 to 150 shares 50 to 99 with alpha's range without being equal to it. The changed
             // shadow flag must not be reported, because flags are compared only with the members
             // of an identical range.
             d.segs = {{0, 4, 0, 50, 150}};
             d.flags |= RSC_OPE_SHADOW;
         }),
         ZEB_STS_FATAL(ZEB_STS_KEYRANOVE)},
        {"range containing the old one", mk([](decl_t &d) { d.segs = {{0, 4, 0, 0, 500}}; }),
         ZEB_STS_FATAL(ZEB_STS_KEYRANOVE)},
        {"strict order and standby differ",
         mk([](decl_t &d) { d.flags |= RSC_OPE_STRICT_SHD_ORDER | RSC_OPE_NO_STANDBY | RSC_OPE_SHADOW; }),
         ZEB_STS_ALLSRVSTRCT},
        {"standby and shadow differ", mk([](decl_t &d) { d.flags |= RSC_OPE_NO_STANDBY | RSC_OPE_SHADOW; }),
         ZEB_STS_FATAL(ZEB_STS_ALLSRVSTA)},
        {"shadow differs", mk([](decl_t &d) { d.flags |= RSC_OPE_SHADOW; }), ZEB_STS_FATAL(ZEB_STS_ALLSRVSHA)},
        {"all-ones priority", mk([](decl_t &d) { d.seq = UINT32_MAX; }), ZEB_STS_FATAL(ZEB_STS_INVMSGFMT)},
        {"unknown state", mk([](decl_t &d) { d.pst = 99; }), ZEB_STS_FATAL(ZEB_STS_INVMSGFMT)},
        {"krid 0", mk([](decl_t &d) { d.krid = 0; }), ZEB_STS_FATAL(ZEB_STS_INVMSGFMT)},
    };
    // All rows run against the same tree. That works only because a refusal leaves nothing behind,
    // which the last three checks confirm after each row: one block, no state block for beta and
    // one tree node.
    for (const row_t &r : rows) {
        rsc_msg_test_sent_reset();
        declare(beta, r.d);
        ASSERT_EQ(sent_dclsts().size(), 1u) << r.what;
        EXPECT_EQ(sent_dclsts()[0].m.dclsts_status, (uint32_t)r.sts) << r.what;
        // A refusal reports priority 0, whatever number the declaration carried, as no place was
        // given.
        EXPECT_EQ(sent_dclsts()[0].m.dclsts_seq_nr, 0u) << r.what;
        EXPECT_EQ(sent_dclsts()[0].to, beta) << r.what;
        ASSERT_EQ(krbs().size(), 1u) << r.what;
        EXPECT_EQ(rsc__find_bpsb(krbs()[0], beta), nullptr) << r.what;
        EXPECT_EQ(fad->fad_krbroot->krt_nodes, 1u) << r.what;
    }
}

TEST_F(SrvTest, AnIdenticalRangeJoinsItsBlockAndADisjointOneMakesItsOwn)
{
    declare(alpha, kFirst);
    declare(beta, kFirst);
    decl_t other;
    // The range begins right after 99, so it neither equals nor overlaps the first one and gets a
    // block of its own.
    other.segs = {{0, 4, 0, 100, 199}};
    declare(gamma, other);
    auto k = krbs();
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(count_children(k[0], rsc_dt_bpsb), 2);
    EXPECT_EQ(rsc__find_bpsb(k[0], beta)->bpsb_seq_nr, 2u); // last place
    // Priorities are counted per block: gamma gets 1 here although the other block has already
    // reached 2.
    EXPECT_EQ(rsc__find_bpsb(k[1], gamma)->bpsb_seq_nr, 1u);
    // alpha (1) is elected: beta waits as standby.
    EXPECT_EQ(answer(beta), (uint32_t)ZEB_STS_SRVDCLSBY);
    EXPECT_EQ(answer(gamma), (uint32_t)ZEB_STS_OK);
    EXPECT_EQ(fad->fad_krbroot->krt_nodes, 2u);
}

TEST_F(SrvTest, ARepeatedDeclarationFindsItsStateBlockWithoutTheFlagRules)
{
    declare(alpha, kFirst);
    decl_t again = kFirst;
    again.flags |= RSC_OPE_SHADOW; // a first declaration would be refused for this
    // This is the number alpha was given the first time, so the priority stays as it is and only
    // the state in the message is new.
    again.seq = 1;
    again.pst = rsc_ps_active;
    declare(alpha, again);
    ASSERT_EQ(krbs().size(), 1u);
    EXPECT_EQ(count_children(krbs()[0], rsc_dt_bpsb), 1);
    EXPECT_EQ(rsc__find_bpsb(krbs()[0], alpha)->bpsb_pst, (uint32_t)rsc_ps_active);
    EXPECT_EQ(answer(alpha), (uint32_t)ZEB_STS_OK);
}

TEST_F(SrvTest, NoStandbyServersStayOnThePrimarysNode)
{
    decl_t d = kFirst;
    d.flags |= RSC_OPE_NO_STANDBY;
    declare(alpha, d);
    rsc_krb_t *krb = krbs().at(0);
    // The primary is set by hand, so that the node check has a primary to compare the next sender
    // with.
    krb->krb_pri_act_bpsbptr = rsc__find_bpsb(krb, alpha);
    declare(beta, d);
    EXPECT_EQ(answer(beta), (uint32_t)ZEB_STS_FATAL(ZEB_STS_NOTSAMNOD));
    rsc_msg_test_sent_reset();
    // The sender is on the primary's node this time, so the same declaration that beta was refused
    // for is accepted.
    declare(alpha, d);
    EXPECT_EQ(answer(alpha), (uint32_t)ZEB_STS_OK);
}

// Shadow mode with a primary (site A) and a secondary (site B): a third
// back end from site C is refused, one from site A is accepted; with
// NO_STANDBY no third member is taken at all.
TEST_F(SrvTest, AShadowSetTakesAThirdMemberOnlyFromASiteItHas)
{
    for (uint32_t extra : {0u, (uint32_t)RSC_OPE_NO_STANDBY}) {
        SCOPED_TRACE(extra);
        decl_t d = kFirst;
        d.flags |= RSC_OPE_SHADOW | extra;
        // The second pass needs a range of its own beside the one from the first pass. Adding the
        // flag value to the krid and to both bounds moves it away, which works as long as that
        // value is above 99; otherwise the two ranges would overlap and be refused.
        d.krid += extra;
        d.segs[0].lo += extra;
        d.segs[0].hi += extra;
        d.cluid = "A";
        declare(alpha, d);
        d.cluid = "B";
        declare(beta, d);
        // The block made in this pass is the last one in the list, since the first pass leaves its
        // own in place.
        rsc_krb_t *krb = krbs().back();
        // Both active places are filled by hand, so the next two declarations meet a complete
        // shadow set and the choice rests on the site id and the standby flag.
        krb->krb_pri_act_bpsbptr = rsc__find_bpsb(krb, alpha);
        krb->krb_sec_act_bpsbptr = rsc__find_bpsb(krb, beta);
        d.cluid = "C";
        declare(gamma, d);
        EXPECT_EQ(answer(gamma), (uint32_t)ZEB_STS_FATAL(ZEB_STS_TOOMANSHA));
        d.cluid = "A";
        rsc_msg_test_sent_reset();
        declare(delta, d);
        // Site A already has the primary: delta joins as standby.
        EXPECT_EQ(answer(delta),
                  extra ? (uint32_t)ZEB_STS_FATAL(ZEB_STS_TOOMANSHA) : (uint32_t)ZEB_STS_SRVDCLSBY);
        EXPECT_EQ(rsc__find_bpsb(krb, delta) != nullptr, extra == 0);
    }
}

TEST_F(SrvTest, PrioritiesAreAdoptedAssignedAndNeverWrap)
{
    decl_t d = kFirst;
    d.seq = 9;
    declare(alpha, d);
    rsc_krb_t *krb = krbs().at(0);
    // Alpha becomes the primary with priority 9, the value the next two declarations are measured
    // against. A lower number ranks ahead: 12 leaves the primary alone, while 7 asks for a general
    // election.
    krb->krb_pri_act_bpsbptr = rsc__find_bpsb(krb, alpha);
    EXPECT_EQ(krb->krb_pri_act_bpsbptr->bpsb_seq_nr, 9u);

    d.seq = 12; // behind the primary: no general election
    declare(beta, d);
    EXPECT_EQ(krb->krb_flags & RSC_KRB_GENERAL_ELECTION, 0u);
    d.seq = 7; // ahead of the primary
    declare(gamma, d);
    EXPECT_NE(krb->krb_flags & RSC_KRB_GENERAL_ELECTION, 0u);
    EXPECT_EQ(rsc__find_bpsb(krb, gamma)->bpsb_seq_nr, 7u);

    // A changed number is taken (and logged); 0 takes the highest plus one.
    d.seq = UINT32_MAX - 1;
    declare(beta, d);
    EXPECT_EQ(rsc__find_bpsb(krb, beta)->bpsb_seq_nr, UINT32_MAX - 1);
    d.seq = 0;
    // The highest number in the block is now beta's 4294967294, so delta gets 4294967295. A
    // declaration may not carry that value itself, but an assignment can still reach it.
    declare(delta, d);
    EXPECT_EQ(rsc__find_bpsb(krb, delta)->bpsb_seq_nr, UINT32_MAX);
    // Now the next assignment would wrap to 0: refused, nothing changes.
    rsc_msg_test_sent_reset();
    // Gamma is already a member, so the refusal has to leave its state block and its old priority
    // 7 in place.
    declare(gamma, d);
    EXPECT_EQ(answer(gamma), (uint32_t)ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
    EXPECT_EQ(rsc__find_bpsb(krb, gamma)->bpsb_seq_nr, 7u);
    uint32_t ctx = 0;
    // 0 means "assign me a number" in a declaration, so no stored priority may ever have that
    // value.
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
        EXPECT_NE(b->bpsb_seq_nr, 0u);
}

// Whether a DCLSTS with either status went to the node.
static bool told(ncf_ndb_t *n, zeb_status_t a, zeb_status_t b)
{
    // Unlike answer(), this searches the whole list, because an election can send a node more than
    // one message. Callers pass both the plain and the standby status, as either may be the one a
    // back end hears.
    for (const sent_dclsts_t &d : sent_dclsts())
        if (d.to == n && (d.m.dclsts_status == (uint32_t)a || d.m.dclsts_status == (uint32_t)b))
            return true;
    return false;
}

TEST_F(SrvTest, ShadowCommandsSwitchEveryBackEndOfTheRange)
{
    declare(alpha, kFirst);
    declare(beta, kFirst);
    rsc_krb_t *krb = krbs().at(0);

    decl_t on = kFirst;
    // The priority alpha already holds, so the command is not mixed up with a change of rank.
    on.seq = 1;
    on.flags |= RSC_DCLSRV_SHADOW_ON;
    rsc_msg_test_sent_reset();
    declare(alpha, on);
    EXPECT_NE(krb->krb_curflg & RSC_OPE_SHADOW, 0u);
    // The command bits are only orders. What the block keeps is the resulting RSC_OPE_SHADOW mode,
    // and a command bit left in krb_curflg would make later flag comparisons fail.
    EXPECT_EQ(krb->krb_curflg & (RSC_DCLSRV_SHADOW_ON | RSC_DCLSRV_SHADOW_OFF), 0u);
    EXPECT_EQ(answer(alpha), (uint32_t)RSC_STS_SHADOW_ON);
    EXPECT_EQ(rsc__find_bpsb(krb, alpha)->bpsb_flags, 0u); // told, so cleared
    // The re-election tells beta too, and that clears its flag.
    EXPECT_TRUE(told(beta, RSC_STS_SHADOW_ON, RSC_STS_STANDBY_SHADOW_ON));
    EXPECT_EQ(rsc__find_bpsb(krb, beta)->bpsb_flags, 0u);

    // Off needs a back end in REMEMBER; a sender that knows the answer gets it.
    decl_t off = on;
    // The flags are written out in full instead of being added to, because the copy from on still
    // carries the shadow-on bit. RSC_OPE_SHADOW stays set to match the mode the block has at this
    // point.
    off.flags = RSC_OPE_SERVER | RSC_OPE_SHADOW | RSC_DCLSRV_SHADOW_OFF;
    rsc_msg_test_sent_reset();
    declare(alpha, off);
    EXPECT_EQ(answer(alpha), (uint32_t)RSC_STS_SHDCHG_NOREMEMBER);
    EXPECT_NE(krb->krb_curflg & RSC_OPE_SHADOW, 0u);
    alpha->ndb_vers = 30200000; // older senders hear nothing
    rsc_msg_test_sent_reset();
    declare(alpha, off);
    EXPECT_EQ(sent_dclsts().size(), 0u);

    alpha->ndb_vers = 50000000;
    // Setting beta's state by hand meets the condition the two earlier attempts failed on. The
    // same message now succeeds, since those failures left the mode unchanged.
    rsc__find_bpsb(krb, beta)->bpsb_pst = rsc_ps_remember;
    rsc_msg_test_sent_reset();
    declare(alpha, off);
    EXPECT_EQ(krb->krb_curflg & RSC_OPE_SHADOW, 0u);
    EXPECT_EQ(answer(alpha), (uint32_t)RSC_STS_SHADOW_OFF);
    EXPECT_TRUE(told(beta, RSC_STS_SHADOW_OFF, RSC_STS_STANDBY_SHADOW_OFF));
}

TEST_F(SrvTest, AShadowCommandThatFailsOnANewRangeLeavesNoBlock)
{
    decl_t off = kFirst;
    off.flags |= RSC_DCLSRV_SHADOW_OFF;
    declare(alpha, off);
    EXPECT_EQ(answer(alpha), (uint32_t)RSC_STS_SHDCHG_NOREMEMBER);
    // The range was new, so a block had to be made before the command could be judged. It is taken
    // away again when the command fails, and the tree root goes with it because no other range
    // exists.
    EXPECT_TRUE(krbs().empty());
    EXPECT_EQ(fad->fad_krbroot, nullptr);
}

TEST_F(SrvTest, PolicyNoticesChangeOnlyThePolicy)
{
    declare(alpha, kFirst);
    declare(beta, kFirst);
    rsc_krb_t *krb = krbs().at(0);
    decl_t n = kFirst;
    n.seq = 1;
    // An advice notice is applied without any answer. Only the policy moves: the sender is not
    // added a second time, so the block still has two members.
    n.instance = rsc_msg_set_advice;
    n.policy = rsc_prt_fail_to_shadow;
    rsc_msg_test_sent_reset();
    declare(alpha, n);
    EXPECT_EQ(krb->krb_failover_policy, (uint32_t)rsc_prt_fail_to_shadow);
    EXPECT_TRUE(sent_dclsts().empty());
    EXPECT_EQ(count_children(krb, rsc_dt_bpsb), 2);

    // This kind is applied and then passed on. The back ends receive it as set_advice, the kind
    // that is applied silently, so it is not forwarded again.
    n.instance = rsc_msg_set_pls_forward;
    n.policy = rsc_prt_fail_to_standby;
    declare(alpha, n);
    EXPECT_EQ(krb->krb_failover_policy, (uint32_t)rsc_prt_fail_to_standby);
    // The count needs no reset before it, because the advice notice above sent nothing.
    auto s = sent_dclsts();
    ASSERT_EQ(s.size(), 2u); // every back end, the sender too
    for (const sent_dclsts_t &x : s) {
        EXPECT_EQ(x.m.qrmmsg_header.instance, (uint8_t)rsc_msg_set_advice);
        EXPECT_EQ(x.m.qrmmsg_header.failover_policy, (uint8_t)rsc_prt_fail_to_standby);
        EXPECT_EQ(x.m.dclsts_status, (uint32_t)ZEB_STS_OK);
    }
    // A notice for a range nobody declared changes and sends nothing.
    n.segs = {{0, 4, 0, 500, 600}};
    rsc_msg_test_sent_reset();
    declare(alpha, n);
    EXPECT_TRUE(sent_dclsts().empty());
    EXPECT_EQ(krbs().size(), 1u);
}

TEST_F(SrvTest, SendersBeforeNamesGiveEmptyNamesAndAliases)
{
    // build() writes the name and the alias whatever the version is, so the empty strings come
    // from the router's look at the sender's version. It has to be lowered before beta declares.
    beta->ndb_vers = 40100000;
    declare(alpha, kFirst);
    declare(beta, kFirst);
    rsc_krb_t *krb = krbs().at(0);
    EXPECT_STREQ(rsc__find_bpsb(krb, alpha)->bpsb_name, "PRT");
    EXPECT_STREQ(rsc__find_bpsb(krb, beta)->bpsb_name, "");
    EXPECT_STREQ(rsc__find_bpsb(krb, beta)->bpsb_clu_alias, "");
}

TEST_F(SrvTest, OnlyABackEndOfTheFacilityMayDeclare)
{
    ncf_adr_t id = id_of("tcp.weird");
    ncf_ndb_t *fe = ncf_add_node_to_facility(fdb, "tcp.weird", &id, NCF_ROLE_FE);
    ASSERT_NE(fe, nullptr);
    declare(fe, kFirst);
    EXPECT_TRUE(krbs().empty());
    // The message is dropped and not refused: a sender without the back-end role gets no DCLSTS at
    // all.
    EXPECT_TRUE(sent_dclsts().empty());
    // a truncated message is dropped too
    std::vector<uint8_t> m = build(kFirst);
    // Only the length passed in is 100 bytes short. The buffer and the length written inside the
    // message stay complete, so the handler must compare the two.
    rsc_handle_dclsrv(fad, reinterpret_cast<const rsc_qrmmsg_dclsrv_t *>(m.data()), (uint32_t)m.size() - 100, alpha);
    EXPECT_TRUE(krbs().empty());
}

/* ---- losing back ends, DELSCL ---- */

std::vector<rsc_tr_be_loss_t> &losses()
{
    static std::vector<rsc_tr_be_loss_t> v;
    return v;
}
void loss_cb(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_tr_be_loss_t d{};
    // Data of another size is ignored, so the copy into d always has the right length.
    if (len == sizeof d) {
        std::memcpy(&d, data, sizeof d);
        losses().push_back(d);
    }
}

class SrvLossTest : public SrvTest {
protected:
    static void SetUpTestSuite()
    {
        SrvTest::SetUpTestSuite();
        // The listener stays registered for later suites. Registering it twice would record each
        // loss twice and break the counts below.
        zeb_test_once([] {
            evt_listen_ex(env_sbs_rsc, rsc_evt_tr_be_loss, loss_cb, "env_sbs_rsc TEST be loss");
        });
    }
    void SetUp() override
    {
        SrvTest::SetUp();
        // Events still waiting from the setup are delivered first and then cleared, so that each
        // test sees only the losses it causes itself.
        dispatch();
        losses().clear();
    }
};

TEST_F(SrvLossTest, ASoleBackEndsLossTakesItsRangeAndTheLastRangeClearsTheLayout)
{
    declare(alpha, kFirst);
    decl_t other = kFirst;
    other.segs = {{0, 4, 0, 100, 199}};
    other.krid = 0x01000022;
    // Alpha now serves two ranges: alone in 0 to 99, and together with beta in 100 to 199. Its
    // loss therefore has to remove one block and keep the other.
    declare(alpha, other);
    declare(beta, other);
    rsc_krb_t *shared = krbs().at(1);
    shared->krb_pri_act_bpsbptr = rsc__find_bpsb(shared, alpha);

    rsc_delete_tree(fad, alpha, 0);
    dispatch();
    ASSERT_EQ(krbs().size(), 1u);
    EXPECT_EQ(krbs()[0], shared);
    // The primary went: the election made the remaining back end primary.
    EXPECT_EQ(shared->krb_pri_act_bpsbptr, rsc__find_bpsb(shared, beta));
    EXPECT_EQ(count_children(shared, rsc_dt_bpsb), 1);
    // Only 0 to 99 lost its last server, so one range loss is reported, while the two loss events
    // below match alpha's membership in two ranges.
    EXPECT_EQ(api_test_brm_count(ZEB_EVTNUM_KEYRANGELOSS), 1u);
    EXPECT_EQ(fad->fad_krbroot->krt_nodes, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_tr_server_classes, 1u);
    ASSERT_EQ(losses().size(), 2u);
    for (const rsc_tr_be_loss_t &l : losses()) {
        EXPECT_EQ(l.fdb_id, fdb->fdb_id);
        EXPECT_EQ(l.ndb_sequence, alpha->ndb_sequence);
    }
    // One range is left, so the key layout must stay for later declarations to be compared with.
    EXPECT_EQ(fad->fad_tr_nr_keysegs, 1u);

    // the last range goes: the layout is forgotten
    rsc__tree_be_lost(fad, beta);
    EXPECT_TRUE(krbs().empty());
    EXPECT_EQ(fad->fad_krbroot, nullptr);
    EXPECT_EQ(fad->fad_tr_nr_keysegs, 0u);
    EXPECT_EQ(fad->fad_tr_ksdarradr, nullptr);
    EXPECT_EQ(fad->fad_key_arch, RSC_KEY_ARCH_UNKNOWN);
    EXPECT_EQ(api_test_brm_count(ZEB_EVTNUM_KEYRANGELOSS), 2u);
    // and the next declaration sets a new one
    decl_t two = kFirst;
    two.segs = {{0, 4, 0, 0, 9}, {4, 2, 4, 0, 9}};
    // With the old layout in force, two segments would be refused with NRSEGSDIF. Being accepted
    // proves that the layout was really cleared.
    declare(gamma, two);
    EXPECT_EQ(answer(gamma), (uint32_t)ZEB_STS_OK);
    EXPECT_EQ(fad->fad_tr_nr_keysegs, 2u);
}

TEST_F(SrvLossTest, DelsclRemovesOnlyThatKridOfTheSender)
{
    declare(alpha, kFirst);
    declare(beta, kFirst);
    rsc_krb_t *krb = krbs().at(0);
    rsc_qrmmsg_delscl_t m{};
    m.qrmmsg_header.type = QRMMSG_K_DELSCL;
    // Alpha's krid is 0x01000011, so the values tried are 0 and 0x01000012. Neither may remove a
    // state block.
    for (rsc_krid_t wrong : {0u, kFirst.krid + 1}) {
        m.krid = wrong;
        rsc_handle_delscl(fad, &m, sizeof m, alpha);
        EXPECT_EQ(count_children(krb, rsc_dt_bpsb), 2) << wrong;
    }
    const int his = count_children(krb, rsc_dt_krb_his);
    m.krid = kFirst.krid;
    // Beta declared the same krid, so the krid alone does not decide what goes: only the state
    // block of the sending node is removed.
    rsc_handle_delscl(fad, &m, sizeof m, alpha);
    EXPECT_EQ(rsc__find_bpsb(krb, alpha), nullptr);
    EXPECT_NE(rsc__find_bpsb(krb, beta), nullptr);
    // The DELSCL is in the history; the primary's going re-ran the election,
    // which adds its own records after it.
    EXPECT_GT(count_children(krb, rsc_dt_krb_his), his);
    uint32_t ctx = 0;
    int delscl = 0;
    while (auto *h = static_cast<rsc_krb_his_t *>(rdm_find(krb, rsc_dt_krb_his, &ctx)))
        delscl += h->kh_aatype == (uint32_t)rsc_krb_delscl;
    // The total number of records depends on the election, so the DELSCL ones are counted by type.
    // Exactly one also shows that the two wrong krids above left no such record.
    EXPECT_EQ(delscl, 1);
    m.krid = kFirst.krid;
    // Beta is the last member, so its DELSCL takes the block as well and krb must not be used
    // after this line.
    rsc_handle_delscl(fad, &m, sizeof m, beta);
    EXPECT_TRUE(krbs().empty());
}

TEST_F(SrvLossTest, EveryRangeGoesWhenNoNodeIsNamed)
{
    declare(alpha, kFirst);
    decl_t other = kFirst;
    other.segs = {{0, 4, 0, 100, 199}};
    declare(beta, other);
    // The two ranges belong to different back ends, so naming either node would have left one of
    // them.
    rsc_delete_tree(fad, nullptr, 0);
    EXPECT_TRUE(krbs().empty());
    EXPECT_EQ(api_test_brm_count(ZEB_EVTNUM_KEYRANGELOSS), 2u);
}

TEST_F(SrvTest, WaitingRecoveriesRestartForTheirJournalOnly)
{
    declare(alpha, kFirst);
    declare(beta, kFirst);
    rsc_krb_t *krb = krbs().at(0);
    rsc_bpsb_t *a = rsc__find_bpsb(krb, alpha), *b = rsc__find_bpsb(krb, beta);
    a->bpsb_pst = rsc_ps_lcl_rec_fail;
    // bpsb_rvy_be names the back end whose journal the recovery waits for. The two state blocks
    // wait for different ones, so a retry for gamma may move only alpha's.
    a->bpsb_rvy_be = id_of("gamma");
    b->bpsb_pst = rsc_ps_shd_rec_fail;
    b->bpsb_rvy_be = id_of("delta");
    const ncf_adr_t g = id_of("gamma");
    rsc_msg_test_sent_reset();
    rsc__retry_router_recoveries(fad, &g);
    EXPECT_EQ(a->bpsb_pst, (uint32_t)rsc_ps_lcl_rec);
    EXPECT_EQ(b->bpsb_pst, (uint32_t)rsc_ps_shd_rec_fail);
    ASSERT_EQ(sent_dclsts().size(), 1u);
    EXPECT_EQ(sent_dclsts()[0].to, alpha);
    EXPECT_EQ(sent_dclsts()[0].m.dclsts_pst, (uint32_t)rsc_ps_lcl_rec);
    // a back end removed elsewhere: every waiting one restarts
    rsc__retry_wait_jnl_partitions(fad);
    // No address is given this time, so the one still waiting for delta restarts too. Each failed
    // state returns to its own kind of recovery, local or shadow.
    EXPECT_EQ(b->bpsb_pst, (uint32_t)rsc_ps_shd_rec);
    krb->krb_prv_pri_ndbptr = krb->krb_prv_inaug_pri_ndbptr = beta;
    krb->krb_prv_sec_ndbptr = alpha;
    // Only pointers to the named node are cleared. The previous secondary is alpha, so it stays.
    rsc__forget_prv_nodes(fad, beta);
    EXPECT_EQ(krb->krb_prv_pri_ndbptr, nullptr);
    EXPECT_EQ(krb->krb_prv_inaug_pri_ndbptr, nullptr);
    EXPECT_EQ(krb->krb_prv_sec_ndbptr, alpha);
}

/* ---- the back end's enqueue check, histories ---- */

TEST_F(SrvTest, TheEnqueueCheckUsesThePartitionsOwnRange)
{
    auto *ppb = static_cast<rsc_ppb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_ppb));
    std::memset(ppb, 0, sizeof *ppb);
    ppb->ppb_fdbptr = fdb;
    ppb->ppb_krid = 0x01000042;
    // The key sits at offset 4 with 4 bytes, so the data must be at least 8 bytes long, which is
    // why the row with length 7 fails although its key 15 is in range.
    const rsc_ksd_t k{{'k', 's', 'd', 0}, 0, 4, 4};
    const uint32_t lo = 10, hi = 20;
    ASSERT_EQ(rsc_krd_build(&ppb->ppb_krd, 1, &k, &lo, &hi), ZEB_STS_OK);
    struct row_t {
        uint32_t krid;
        uint32_t key;
        uint32_t len;
        zeb_status_t sts;
    } rows[] = {
        {0x01000042, 15, 8, ZEB_STS_OK},
        {0x01000042, 10, 8, ZEB_STS_OK},
        {0x01000042, 21, 8, RSC_STS_KEY_NOT_IN_RANGE},
        {0x01000042, 15, 7, ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN)}, // short data is never waved through
        {0x01000043, 15, 8, RSC_STS_KEY_NOT_IN_RANGE},           // no such partition
        {0x02000043, 99, 0, ZEB_STS_OK},                         // call-out kinds
        {0x03000043, 99, 0, ZEB_STS_OK},
        {0x04000043, 99, 0, ZEB_STS_OK},
    };
    for (const row_t &r : rows) {
        // The first word is filler far outside 10 to 20, so reading the key at offset 0 instead of
        // 4 would fail the accepted rows. The array is always 8 bytes, and r.len is only the
        // length claimed.
        uint32_t data[2] = {0xFFFFFFFF, r.key};
        EXPECT_EQ(rsc_enq_in_key_range(fdb, r.krid, data, r.len), r.sts) << std::hex << r.krid << " " << r.key;
    }
    // The key range lives inside the partition block, so it is destroyed before the block is
    // deleted.
    rsc_krd_destroy(&ppb->ppb_krd);
    RDM_DELETE(rsc__sbs, ppb);
}

TEST_F(SrvTest, HistoriesStayBounded)
{
    declare(alpha, kFirst);
    rsc_krb_t *krb = krbs().at(0);
    decl_t again = kFirst;
    again.seq = 1;
    // Eighty repeats are more than a history may hold. The bounds 30 and 50 show that old records
    // are dropped while a good part of the recent past is kept.
    for (int i = 0; i < 80; i++)
        declare(alpha, again);
    const int n = count_children(krb, rsc_dt_krb_his);
    EXPECT_LE(n, 50);
    EXPECT_GE(n, 30);

    auto *ppb = static_cast<rsc_ppb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_ppb));
    std::memset(ppb, 0, sizeof *ppb);
    ppb->ppb_fdbptr = fdb;
    ppb->ppb_pst = rsc_ps_active;
    for (int i = 0; i < 80; i++)
        rsc__add_ppb_history(ppb, rsc_ppb_e_ncf_event, ncf_ev_zeb_be_loss);
    const knl_net_full_id_t rvy = id_of("gamma");
    // This record comes last, after the 80 events, so the walk below finds it at the end and an
    // event record at the front.
    rsc__add_ppb_history_ex(ppb, rsc_ppb_e_msg_in, alpha, (uint32_t)ZEB_STS_SRVDCLSBY, rsc_ps_standby, &rvy, 0);
    EXPECT_LE(count_children(ppb, rsc_dt_ppb_his), 50);
    rsc_ppb_his_t *first = nullptr, *last = nullptr;
    uint32_t ctx = 0;
    while (auto *h = static_cast<rsc_ppb_his_t *>(rdm_find(ppb, rsc_dt_ppb_his, &ctx))) {
        if (first == nullptr)
            first = h;
        last = h;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ph_aatype, (uint32_t)rsc_ppb_e_ncf_event);
    EXPECT_EQ(first->ph_ncf_ev, (uint32_t)ncf_ev_zeb_be_loss);
    EXPECT_EQ(first->ph_sts, 0u);
    EXPECT_EQ(first->ph_ps, (uint32_t)rsc_ps_active);
    EXPECT_EQ(last->ph_ndb, alpha);
    EXPECT_EQ(last->ph_sts, (uint32_t)ZEB_STS_SRVDCLSBY);
    // A message record has no event, and it says so with a marker value instead of 0. The event
    // record has status 0 in the same way, as no status came with it.
    EXPECT_EQ(last->ph_ncf_ev, RSC_PPB_HIS_NO_NCF_EV);
    EXPECT_STREQ(last->ph_rvy_be, "gamma");
    RDM_DELETE(rsc__sbs, ppb);
}

// The dump names every record type of the router by its fields.
TEST_F(SrvTest, TheDumpShowsKeyRangesAndTheirBackEnds)
{
    declare(alpha, kFirst);
    std::string s = show(env_role_acp);
    // The bounds are printed as low:high, here from the 0 and 99 of the default declaration.
    EXPECT_NE(s.find("KRB key range 0:99"), std::string::npos) << s;
    EXPECT_NE(s.find("bpsb_seq_nr"), std::string::npos);
    EXPECT_NE(s.find("kh_aatype"), std::string::npos);
}

} // namespace

namespace {

// A new range whose first declaration carries a shadow-on command keeps
// the declaration's other flags: a later back end with the same flags joins.
TEST_F(SrvTest, AShadowCommandOnANewRangeKeepsItsOtherFlags)
{
    decl_t d = kFirst;
    d.flags |= RSC_OPE_NO_STANDBY | RSC_OPE_SHADOW | RSC_DCLSRV_SHADOW_ON;
    declare(alpha, d);
    ASSERT_EQ(krbs().size(), 1u);
    // The comparison is exact: the command bit must be gone, and the server, no-standby and shadow
    // flags must all remain.
    EXPECT_EQ(krbs()[0]->krb_curflg, (uint32_t)(RSC_OPE_SERVER | RSC_OPE_NO_STANDBY | RSC_OPE_SHADOW));
    d.flags &= ~RSC_DCLSRV_SHADOW_ON;
    // Beta sends the same flags without the command. Had the block lost one of them, the flag
    // rules would refuse beta here.
    declare(beta, d);
    EXPECT_EQ(answer(beta), (uint32_t)ZEB_STS_OK);
    EXPECT_EQ(count_children(krbs()[0], rsc_dt_bpsb), 2);
}

} // namespace
