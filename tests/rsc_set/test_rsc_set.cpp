// SET PARTITION on a back end with three routers: every request gets
// exactly one answer (now, or from its pending command), only an
// operator's request is carried out, and the first failing item is the
// answer.  The engine is the real one: a test that needs the partition
// busy gives its key range a server working on a transaction.
#include "../rsc_psm/psm_fixture.h"

#include "api/api.h"
#include "crm/crm.h"
#include "crm/crm_int.h"
#include "rsc/rsc_msg.h"

#include <cctype>
#include <cstdlib>
#include <utility>

using namespace psm_test;

namespace {

// One item of a set request: its code and the raw bytes of its value. request() puts the code and
// the value's offset into the item table and the bytes themselves behind the table.
struct item_t {
    uint32_t code;
    std::vector<uint8_t> value;
};
item_t u32(uint32_t code, uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return {code, b};
}
// The value includes the terminating zero, hence the + 1. The row with an unterminated text in the
// first test builds its item by hand, because this helper cannot make one.
item_t text(uint32_t code, const char *s)
{
    return {code, std::vector<uint8_t>(s, s + std::strlen(s) + 1)};
}

// A set request: the selectors, then the operations.
std::vector<uint8_t> request(uint32_t ipchdl, const std::vector<item_t> &sel, const std::vector<item_t> &ops,
                             uint32_t object = RSC_SREQ_OBJECT_PARTITION)
{
    // Selectors and operations share one table and are told apart only by position: the first
    // RSC_SREQ_NR_SEL items select, the rest operate. The selectors must therefore be copied
    // first.
    std::vector<item_t> all = sel;
    all.insert(all.end(), ops.begin(), ops.end());
    uint32_t n = (uint32_t)all.size();
    // Fixed header, then 8 bytes per item (code, offset), then the values without padding. With
    // kPrt1 and one command n is 3, so the table takes 24 bytes: "PSM" starts at offset 24, "prt1"
    // at 28 and the command's four bytes at 33.
    std::vector<uint8_t> b(RSC_SREQ_ITEMS + 8u * n, 0);
    // The lambda asks b for its data pointer at each call instead of keeping it, because the
    // inserts in the loop below can move the vector's storage.
    auto put = [&b](uint32_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    put(RSC_SREQ_PID, 4242);
    put(RSC_SREQ_IPCHDL, ipchdl);
    // answers() expects this same value back at the start of each message, so the two constants
    // must be changed together.
    put(RSC_SREQ_CHAN, 0x00070003u);
    // A name that differs from the user of the link. The tests look for it in the log to prove
    // that the request's own text is not taken as the operator.
    std::snprintf(reinterpret_cast<char *>(b.data()) + RSC_SREQ_USER, 64, "mallory");
    put(RSC_SREQ_OBJECT, object);
    put(RSC_SREQ_NR_SEL, (uint32_t)sel.size());
    put(RSC_SREQ_NR_ITEMS, n);
    for (uint32_t i = 0; i < n; i++) {
        put(RSC_SREQ_ITEMS + 8 * i, all[i].code);
        // The offset counts from the start of the item table, not of the request. It has to be
        // taken before the insert below, while the end of the buffer is still the place where this
        // value will begin.
        put(RSC_SREQ_ITEMS + 8 * i + 4, (uint32_t)b.size() - RSC_SREQ_ITEMS);
        b.insert(b.end(), all[i].value.begin(), all[i].value.end());
    }
    return b;
}

const std::vector<item_t> kPrt1 = {text(rsc_set_item_facility, "PSM"), text(rsc_set_item_partition, "prt1")};

// Fixture for the set requests. A test sends with send() or run(), moves the engine along with
// engine_idle() or suspended_event(), and reads the outcome from the captured messages, the
// operator log, the engine's call log and the sent DCLSRV messages.
class SetTest : public PsmTest {
protected:
    void SetUp() override
    {
        PsmTest::SetUp();
        // The logs are cleared after the base set-up, so that a test which expects an empty call
        // log or counts messages sees only what it caused itself.
        crm_test_clear_call_log();
        rsc_test_set_requester(1, 0); // root: an operator
        rsc_test_set_set_be_quorum(quo_rqs_quorate);
        rsc_msg_test_sent_reset();
        for (ncf_ndb_t *r : {alpha, beta, gamma})
            r->ndb_vers = 50200438u;
    }
    void TearDown() override
    {
        // The requester and the quorum answer are set through free functions and not kept in the
        // fixture, so they would carry over into the next test if they were not put back here.
        rsc_test_set_requester(0, 0);
        rsc_test_set_set_be_quorum(-1);
        // The engine's blocks go before the base class tears down the rest. busy_tkb is a member
        // of this fixture and must be off the engine's queue before the fixture itself is
        // destroyed.
        engine_gone();
        PsmTest::TearDown();
    }

    // The engine's key range of the partition with one server; busy: the
    // server works on a transaction until engine_idle.
    crm_kr_block *krb = nullptr;
    // Stands for the transaction that keeps the server busy. It is linked into krb's queue by
    // engine_krb(true) and stays linked until engine_gone(), even after engine_idle() has released
    // its server.
    crm_tx_kr_block busy_tkb{};
    // Builds the engine's side of the partition under the same krid and name as ppb, so that a
    // request for ppb also reaches krb. Call it at most once per test: krb and busy_tkb are single
    // and are only reset by engine_gone().
    void engine_krb(bool busy)
    {
        jnl_je_id_t pjr{0, 0};
        krb = crmbe_create_krb(ppb->ppb_krid, fdb, &pjr, ppb->ppb_name);
        krb->kr_state = crm_krs_active;
        crm_test_stop_scan();
        (void)crmbe_create_srb(krb, 4242, 0x00010001, 4242);
        if (!busy)
            return;
        busy_tkb.krb_ptr = krb;
        busy_tkb.kr_state = crm_krs_active;
        crm_q_append(&krb->tkb_q, &busy_tkb.krb_link);
        // Takes the only server for the transaction. A fatal assertion in a helper returns from
        // the helper alone, so the calling test would go on, but it is marked as failed.
        ASSERT_TRUE(crmbe_get_srb(&busy_tkb));
    }
    // The server lets go of its transaction; the engine's events are handled.
    void engine_idle()
    {
        crmbe_release_srb(&busy_tkb);
        // Cleared so that engine_gone() does not release the same server a second time.
        busy_tkb.srb_ptr = nullptr;
        // The completion is not delivered from inside the release: it waits as an event, and the
        // requester's answer can only be seen once that event has been dispatched.
        dispatch();
    }
    // Undoes engine_krb() whatever state the test ended in, and does nothing when no key range was
    // made. The order matters: the server is released first so that it is on the free queue when
    // the loop below empties it, and the key range goes last.
    void engine_gone()
    {
        if (krb == nullptr)
            return;
        if (busy_tkb.srb_ptr != nullptr)
            crmbe_release_srb(&busy_tkb);
        // Tests that never asked for a busy server have an unlinked busy_tkb, which must not be
        // removed from a queue it is not on.
        if (crm_q_linked(&busy_tkb.krb_link))
            crm_q_remove(&krb->tkb_q, &busy_tkb.krb_link);
        krb->tx_presentation_state = rsc_tx_active; // no completion left behind
        // Takes the first entry afresh each time instead of walking on, because the block holding
        // the link is deleted in the body. The loop relies on crmbe_delete_srb taking the block
        // off the queue.
        while (crm_qlink_t *l = crm_q_first(&krb->srb_free_q))
            crmbe_delete_srb(CRM_Q_ENTRY(l, crm_server_block, q_link));
        crmbe_delete_krb(krb);
        crm_test_stop_scan();
        krb = nullptr;
    }

    // Sends without looking at the answer, for commands that are answered later or refused while
    // another waits. The operations come before the selectors here, the reverse of request(), so
    // that the selectors can default to kPrt1.
    void send(uint32_t ipchdl, const std::vector<item_t> &ops, const std::vector<item_t> &sel = kPrt1)
    {
        std::vector<uint8_t> b = request(ipchdl, sel, ops);
        rsc_api_set_partition(b.data(), (uint32_t)b.size());
    }
    // Every answer so far to ipchdl: the closed messages' statuses.
    static std::vector<uint32_t> answers(uint32_t ipchdl)
    {
        std::vector<uint32_t> v;
        for (const captured_t &c : captured())
            if (c.ipchdl == ipchdl) {
                // These checks run for each message to this requester, so a message of another
                // type or with another channel fails the test wherever answers() is called, even
                // if the statuses are right.
                EXPECT_EQ(c.u32(8), (uint32_t)API_MT_CLOSED);
                EXPECT_EQ(c.u32(0), 0x00070003u); // channel and sequence back
                v.push_back(c.u32(64));
            }
        return v;
    }
    // The one answer of a request that answers at once.
    zeb_status_t run(const std::vector<item_t> &ops, const std::vector<item_t> &sel = kPrt1)
    {
        // Drops the messages to all requesters, not just to 77, and does so again after reading. A
        // test that still wants to count the answers to an earlier send() must do it before the
        // next run().
        captured().clear();
        send(77, ops, sel);
        std::vector<uint32_t> a = answers(77);
        EXPECT_EQ(a.size(), 1u);
        captured().clear();
        // With no answer there is no a[0] to read. The OK returned instead cannot hide the fault,
        // since the size check above has already failed the test.
        return a.empty() ? ZEB_STS_OK : (zeb_status_t)a[0];
    }
    // The operator log holds text (the first letter of a line is lowered).
    static bool logged(const std::string &text)
    {
        auto lower = [](std::string t) {
            // Both the log and the wanted text are lowered whole, so the search ignores case
            // everywhere and not just at the start of a line. The cast is needed because tolower
            // is undefined for negative char values.
            for (char &c : t)
                c = (char)std::tolower((unsigned char)c);
            return t;
        };
        return lower(read_log()).find(lower(text)) != std::string::npos;
    }
    static std::string calls()
    {
        return crm_test_call_log();
    }
    // Calls the handler directly, past the engine's event queue, so that a test can deliver
    // completions the engine would not send at that moment. It takes plain ids and not blocks,
    // which lets it be used after the facility has gone.
    void suspended_event(uint32_t fdb_id, uint32_t krid)
    {
        crm_prt_suspended_t d{fdb_id, 0, krid};
        rsc_PrtSuspended(env_sbs_crm, CRM_EVTNUM_PRT_SUSPENDED, &d, sizeof d);
    }
    // The DCLSRV sent since the last reset, {to, instance, policy, flags}.
    struct dclsrv_t {
        ncf_ndb_t *to;
        uint32_t instance, policy, flags;
    };
    // Picks the DCLSRV messages out of everything sent, in sending order. Callers that want the
    // messages of one step must call rsc_msg_test_sent_reset() before it.
    static std::vector<dclsrv_t> dclsrvs()
    {
        std::vector<dclsrv_t> v;
        for (uint32_t i = 0; i < rsc_msg_test_sent_count(); i++) {
            uint32_t len = 0;
            ncf_ndb_t *to = nullptr;
            auto *m = static_cast<const rsc_qrmmsg_dclsrv_t *>(rsc_msg_test_sent(i, &len, &to));
            if (m != nullptr && m->qrmmsg_header.type == QRMMSG_K_DCLSRV)
                v.push_back({to, m->qrmmsg_header.instance, m->qrmmsg_header.failover_policy, m->dclsrv_dclflg});
        }
        return v;
    }
};

TEST_F(SetTest, SelectorsAndLookUpsAnswerTheirStatuses)
{
    ncf_fdb_t *fe = ncf_add_facility("FEONLY", "selfnode", NCF_ROLE_FE, 0, 0);
    ASSERT_NE(fe, nullptr);
    fe->fdb_status |= ncf_fdb_st_started;
    const item_t resume = u32(rsc_set_item_command, rsc_prt_cmd_resume);
    // The malformed values sit in the last item, so they end where the request ends: the short
    // command has two bytes where four are needed, and the node list runs to the end without a
    // zero. Neither may be read beyond the buffer.
    struct row {
        const char *what;
        std::vector<item_t> sel, ops;
        zeb_status_t sts;
    } rows[] = {
        {"no selector", {}, {resume}, ZEB_STS_NOSUCHFACILITY},
        {"no facility name", {text(rsc_set_item_partition, "PRT1")}, {resume}, ZEB_STS_NOSUCHFACILITY},
        {"no partition name", {text(rsc_set_item_facility, "PSM")}, {resume}, ZEB_STS_NOSUCHPRTN},
        {"unknown facility", {text(21, "NOPE"), text(51, "PRT1")}, {resume}, ZEB_STS_NOSUCHFACILITY},
        {"not a back end", {text(21, "FEONLY"), text(51, "PRT1")}, {resume}, ZEB_STS_PRTNOTBACKEND},
        {"unknown partition", {text(21, "psm"), text(51, "PRT2")}, {resume}, ZEB_STS_NOSUCHPRTN},
        {"no operation", kPrt1, {u32(rsc_set_item_timeout, 5)}, ZEB_STS_PRTBADCMD},
        {"command out of range", kPrt1, {u32(rsc_set_item_command, 9)}, ZEB_STS_PRTBADCMD},
        {"unknown item", kPrt1, {u32(57, 1)}, ZEB_STS_PRTBADCMD},
        {"value cut short", kPrt1, {{rsc_set_item_command, {3, 0}}}, ZEB_STS_PRTBADCMD},
        {"text not terminated", kPrt1, {{rsc_set_item_node_list, {'a', 'b'}}}, ZEB_STS_PRTBADCMD},
    };
    // run() also checks that each of these refusals is sent exactly once.
    for (const row &r : rows)
        EXPECT_EQ(run(r.ops, r.sel), r.sts) << r.what;
    EXPECT_EQ(calls(), "") << "nothing reached the engine";

    // Counts that do not fit the request, and a value offset far outside it.
    std::vector<uint8_t> b = request(77, kPrt1, {resume});
    // A thousand items would need a table of 8000 bytes, far more than the request has, so the
    // count must be checked against the length before the table is walked.
    uint32_t huge = 1000;
    std::memcpy(b.data() + RSC_SREQ_NR_ITEMS, &huge, 4);
    rsc_api_set_partition(b.data(), (uint32_t)b.size());
    b = request(77, kPrt1, {resume});
    // An offset chosen to overflow a careless 32-bit sum: 0xFFFFFFF0 plus 0x40 is 0x30, which
    // would look like a place inside the request.
    uint32_t far = 0xFFFFFFF0u;
    // Item 2 is the resume command, after the two selectors of kPrt1; the + 4 passes its code and
    // hits its offset.
    std::memcpy(b.data() + RSC_SREQ_ITEMS + 8 * 2 + 4, &far, 4);
    rsc_api_set_partition(b.data(), (uint32_t)b.size());
    EXPECT_EQ(answers(77), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTBADCMD, (uint32_t)ZEB_STS_PRTBADCMD}));
    // Too short to name its requester: nobody to answer.
    captured().clear();
    // One byte less than the fixed header. The buffer still holds the requester's handle, but only
    // the length given counts, so it must not be used.
    rsc_api_set_partition(b.data(), RSC_SREQ_ITEMS - 1);
    EXPECT_TRUE(captured().empty());
}

TEST_F(SetTest, OnlyAnOperatorMayChangeAPartitionAndTheLogNamesTheAuthenticatedUser)
{
    const item_t limit = u32(rsc_set_item_retry_limit, 4);
    // nobody: no operator group membership.
    rsc_test_set_requester(1, 65534);
    EXPECT_EQ(run({limit}), ZEB_STS_NFW);
    // No link to the requester: its user is not known.
    rsc_test_set_requester(0, 0);
    EXPECT_EQ(run({limit}), ZEB_STS_NFW);
    EXPECT_EQ(calls(), "");
    // The refusal comes before the operation, so the limit still has its initial value.
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 0u);

    // A member of the operator group (from the user database: no process).
    setenv("ZEB_OPERATOR_GROUP", "nogroup", 1);
    rsc_test_set_requester(1, 65534);
    EXPECT_EQ(run({limit}), ZEB_STS_OK);
    unsetenv("ZEB_OPERATOR_GROUP");
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 4u);

    // The operator in the log is the link's user, not the request's text.
    rsc_test_set_requester(1, 0);
    // Without servers a new policy is stored and logged at once, which gives a log line to look at
    // without any router taking part.
    ppb->ppb_pst = rsc_ps_no_servers;
    EXPECT_EQ(run({u32(rsc_set_item_policy, 1)}), ZEB_STS_PRTNEWPOLWAIT);
    EXPECT_TRUE(logged("Failover policy for partition PSM:PRT1 set to shadow by operator root")) << read_log();
    EXPECT_FALSE(logged("mallory"));
}

// SET TRANSACTION comes through the same entry and the same check: a user
// without the operator privilege is refused before the engine sees the
// request, and the engine's log names the link's user.
TEST_F(SetTest, SetTransactionTakesThePartitionsCheckOfTheRequester)
{
    // Item 154 appears twice with different meanings: among the selectors it is the state to
    // change from (11), among the operations the state to change to (2). The log line below shows
    // them as old and new.
    const std::vector<item_t> sel = {text(rsc_set_item_facility, "NOFAC"), text(rsc_set_item_partition, "PRT1"),
                                     u32(154, 11)};
    std::vector<uint8_t> b = request(41, sel, {u32(154, 2)}, RSC_SREQ_OBJECT_TRANSACTION);
    // The same bytes are sent twice and only the requester on the link changes, so the different
    // outcome can come from nothing in the request.
    rsc_test_set_requester(1, 65534);
    rsc_api_set_request(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), (uint32_t)b.size());
    EXPECT_EQ(answers(41), (std::vector<uint32_t>{(uint32_t)ZEB_STS_NFW}));
    EXPECT_FALSE(logged("Facility:NOFAC"));

    rsc_test_set_requester(1, 0);
    captured().clear();
    rsc_api_set_request(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), (uint32_t)b.size());
    // Prepared (11) is no state to change from: refused by the engine.
    EXPECT_EQ(answers(41), (std::vector<uint32_t>{(uint32_t)ZEB_STS_INVSTATCHANGE}));
    // The request is logged although it is refused, with the operator taken from the link.
    EXPECT_TRUE(logged("Facility:NOFAC partition:PRT1 tx:* old:zeb_tx_jnl_prepared new:zeb_tx_jnl_commit since:eternity "
                       "before:eternity user:<none> by operator root"))
        << read_log();
    EXPECT_FALSE(logged("mallory"));
}

// Follows one suspend through its whole life: accepted and counted, pending while the server is
// busy, completed by the engine's event, then resumed. Partition and key range keep separate
// states, and both are checked at each turn.
TEST_F(SetTest, SuspendWithoutTimeOutIsAnsweredWhenTheEngineHasSuspended)
{
    engine_krb(true);
    send(11, {u32(rsc_set_item_command, rsc_prt_cmd_suspend)});
    EXPECT_TRUE(answers(11).empty());
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_suspending);
    EXPECT_NE(calls().find("crmbe_suspend_partition fac=PSM"), std::string::npos) << calls();
    EXPECT_EQ(fdb->fdb_cn_rsc_prt_susp_cmds_acc, 1u);

    // No timer: a long wait changes nothing.
    advance(3600);
    EXPECT_TRUE(answers(11).empty());

    // Stale events: another facility id, a krid no longer in its slot.
    suspended_event(fdb->fdb_id + 1000, ppb->ppb_krid);
    // Adding 0x10000 leaves the low 16 bits as they are. An event matched by those bits alone
    // would complete the suspend of the wrong partition, so the whole krid has to agree.
    suspended_event(fdb->fdb_id, ppb->ppb_krid + 0x10000u);
    EXPECT_TRUE(answers(11).empty());

    // The server's transaction ends: the engine's event completes it.
    EXPECT_EQ(krb->tx_presentation_state, (uint32_t)rsc_tx_suspending);
    engine_idle();
    EXPECT_EQ(krb->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(answers(11), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTSUSPENDED}));
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_suspended);
    // The pending command is freed when it is answered; that is why the second completion below
    // has nobody to tell.
    EXPECT_EQ(count_children(ppb, rsc_dt_ppb_pend), 0);
    EXPECT_EQ(fdb->fdb_cn_rsc_prt_susp_cmds_comp, 1u);
    EXPECT_TRUE(logged("Partition PSM:PRT1 suspended by operator root"));

    // A second completion finds nothing to answer.
    suspended_event(fdb->fdb_id, ppb->ppb_krid);
    EXPECT_EQ(answers(11).size(), 1u);

    // Resumed: the engine resumes, the requester hears PRTRESUME.
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_resume)}), ZEB_STS_PRTRESUME);
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_active);
    EXPECT_EQ(krb->tx_presentation_state, (uint32_t)rsc_tx_active);
}

TEST_F(SetTest, ASuspendThatTimesOutIsAnsweredOnceAndThePartitionResumed)
{
    engine_krb(true);
    // The time-out stands before the command because a command that is answered later must be the
    // last item of its request.
    send(11, {u32(rsc_set_item_timeout, 5), u32(rsc_set_item_command, rsc_prt_cmd_suspend)});
    // Fatal, because the block found below is used without a null check.
    ASSERT_EQ(count_children(ppb, rsc_dt_ppb_pend), 1);
    uint32_t ctx = 0;
    auto *pnd = static_cast<rsc_ppb_pend_t *>(rdm_find(ppb, rsc_dt_ppb_pend, &ctx));
    EXPECT_NE(pnd->pnd_timer_id, 0u);
    EXPECT_STREQ(pnd->pnd_loginname, "root");
    advance(4);
    EXPECT_TRUE(answers(11).empty());
    // The log already holds the suspend. Clearing it ties the resume found below to the time-out.
    crm_test_clear_call_log();
    // Four seconds have passed, so this reaches six and crosses the limit of five.
    advance(2);
    EXPECT_EQ(answers(11), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTSUSTMO}));
    EXPECT_NE(calls().find("crmbe_resume_partition fac=PSM"), std::string::npos) << calls();
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_active);
    EXPECT_EQ(krb->tx_presentation_state, (uint32_t)rsc_tx_active);
    EXPECT_EQ(fdb->fdb_cn_rsc_prt_susp_cmds_tmo, 1u);
    EXPECT_TRUE(logged("after 5 seconds"));

    // The engine's late completion neither answers again nor suspends.
    suspended_event(fdb->fdb_id, ppb->ppb_krid);
    EXPECT_EQ(answers(11).size(), 1u);
    // The late event must not put the partition back to suspended: the time-out has already
    // resumed it and the requester was told so.
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_active);
}

// Three requesters are used so that each answer can be told apart: 11 has the pending suspend, 12
// is refused without disturbing it, and 13 resumes, which ends the command of 11 as well as its
// own.
TEST_F(SetTest, AResumeCancelsThePendingSuspendAndEachRequesterHearsOnce)
{
    engine_krb(true);
    send(11, {u32(rsc_set_item_timeout, 5), u32(rsc_set_item_command, rsc_prt_cmd_suspend)});
    // A second suspend while the first waits is the engine's refusal.
    send(12, {u32(rsc_set_item_command, rsc_prt_cmd_suspend)});
    EXPECT_EQ(answers(12), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PTRSUSPENDING}));
    send(13, {u32(rsc_set_item_command, rsc_prt_cmd_resume)});
    EXPECT_EQ(answers(11), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTSUSCAN}));
    EXPECT_EQ(answers(13), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTRESUME}));
    EXPECT_EQ(fdb->fdb_cn_rsc_prt_susp_cmds_can, 1u);
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_active);
    // The cancelled timer does not fire, the engine's server finishing
    // completes nothing, a stale completion finds nobody.
    advance(10);
    engine_idle();
    EXPECT_EQ(krb->tx_presentation_state, (uint32_t)rsc_tx_active);
    suspended_event(fdb->fdb_id, ppb->ppb_krid);
    // One message each for 11, 12 and 13. The ten seconds, the server's end and the stale event
    // have added none.
    EXPECT_EQ(captured().size(), 3u);
    EXPECT_EQ(fdb->fdb_cn_rsc_prt_susp_cmds_tmo, 0u);
    EXPECT_TRUE(logged("Suspend cancelled for partition PSM:PRT1, operator root"));
}

TEST_F(SetTest, TheEngineWithoutAKeyRangeBlockOrRefusingDecidesAtOnce)
{
    // No key range in the engine (no servers): suspended at once.
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_resume)}), ZEB_STS_PRTNOTSUSP);
    // The answer is plain OK and not PRTSUSPENDED, because no pending command was made: with
    // nothing to wait for in the engine the partition is suspended within the request.
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_suspend)}), ZEB_STS_OK);
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(count_children(ppb, rsc_dt_ppb_pend), 0);
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_resume)}), ZEB_STS_PRTRESUME);
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_active);
    EXPECT_EQ(run({u32(rsc_set_item_retry_limit, 6)}), ZEB_STS_OK);
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 6u);

    // Idle servers: the engine's completion comes with the next dispatch.
    engine_krb(false);
    captured().clear();
    send(11, {u32(rsc_set_item_command, rsc_prt_cmd_suspend)});
    EXPECT_TRUE(answers(11).empty());
    // The key range is suspended within the call already, yet the requester has heard nothing: its
    // answer hangs on the event, not on the engine's state.
    EXPECT_EQ(krb->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    dispatch();
    EXPECT_EQ(answers(11), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTSUSPENDED}));
    // The engine refuses what does not fit its state.
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_suspend)}), ZEB_STS_PTRARDYSUSP);
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_resume)}), ZEB_STS_PRTRESUME);
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_resume)}), ZEB_STS_PRTNOTSUSP);
    EXPECT_EQ(ppb->ppb_tx_presentation_state, (uint32_t)rsc_tx_active);

    // The retry limit reaches the engine's key range too.
    EXPECT_EQ(run({u32(rsc_set_item_retry_limit, 5)}), ZEB_STS_OK);
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 5u);
    // The limit is kept twice, in the partition and in the key range, and one request must change
    // both.
    EXPECT_EQ(krb->recovery_retry_limit, 5u);
}

TEST_F(SetTest, RecoverAndExitwaitByState)
{
    struct row {
        uint32_t cmd, state;
        int quorate;
        zeb_status_t sts;
    } rows[] = {
        {rsc_prt_cmd_exitwait, rsc_ps_lcl_rec_fail, 1, ZEB_STS_PRTLCLRECEXT},
        {rsc_prt_cmd_exitwait, rsc_ps_shd_rec_fail, 1, ZEB_STS_PRTSHDRECEXT},
        {rsc_prt_cmd_exitwait, rsc_ps_shd_rec_fail, 0, ZEB_STS_PRTBENOQUO},
        {rsc_prt_cmd_exitwait, rsc_ps_active, 1, ZEB_STS_PRTNOTWAIT},
        {rsc_prt_cmd_recover, rsc_ps_lcl_rec, 1, ZEB_STS_PRTRECSTATE},
        {rsc_prt_cmd_recover, rsc_ps_standby, 1, ZEB_STS_PRTRECSTATE},
        {rsc_prt_cmd_recover, rsc_ps_active, 1, ZEB_STS_PRTRSRTRCVY},
        {rsc_prt_cmd_recover, rsc_ps_remember, 1, ZEB_STS_PRTRSRTRCVY},
    };
    // Two views, of which v[0] serves as the master in each row. The rows change the state, the
    // master and the identifiers, so the loop sets all of them again before each command.
    auto v = views({{alpha, rsc_ps_active}, {beta, rsc_ps_active}});
    for (const row &r : rows) {
        ppb->ppb_pst = r.state;
        ppb->ppb_master_tpsb = v[0]; // the incomplete states are told to the master
        ppb->ppb_ignore_rec = 0;
        // A non-zero pattern, since clearing the identifier would not show on one that was zero to
        // begin with.
        for (rsc_tpsb_t *t : v)
            std::memset(&t->tpsb_rvy_be, 0x11, sizeof t->tpsb_rvy_be);
        rsc_test_set_set_be_quorum(r.quorate ? quo_rqs_quorate : quo_rqs_minority);
        EXPECT_EQ(run({u32(rsc_set_item_command, r.cmd)}), r.sts) << r.cmd << " in " << rsc_ps_to_str(r.state);
        const knl_net_full_id_t zero{};
        bool cleared = std::memcmp(&v[0]->tpsb_rvy_be, &zero, sizeof zero) == 0;
        // Only a restarted recovery clears the identifier; the other rows must leave the pattern
        // in place.
        EXPECT_EQ(cleared, r.sts == ZEB_STS_PRTRSRTRCVY) << rsc_ps_to_str(r.state);
        if (r.sts == ZEB_STS_PRTNOTWAIT || r.sts == ZEB_STS_PRTRECSTATE || r.sts == ZEB_STS_PRTBENOQUO) {
            EXPECT_EQ(ppb->ppb_pst, r.state) << "nothing done";
        }
        if (r.sts == ZEB_STS_PRTLCLRECEXT) {
            EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec_icpl);
        }
        if (r.sts == ZEB_STS_PRTSHDRECEXT) {
            EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_shd_rec_icpl);
            // An exitwait from the failed shadow recovery also leaves this flag set, which is why
            // the loop resets it for each row.
            EXPECT_EQ(ppb->ppb_ignore_rec, 1u);
        }
    }
}

TEST_F(SetTest, ShadowOnAndOffFromTheInitialState)
{
    struct row {
        uint32_t cmd, state;
        bool shadow;
        zeb_status_t sts;
    } rows[] = {
        {rsc_prt_cmd_shadow, rsc_ps_active, true, ZEB_STS_ALRDYINSTATE},
        {rsc_prt_cmd_noshadow, rsc_ps_standby, false, ZEB_STS_ALRDYINSTATE},
        {rsc_prt_cmd_noshadow, rsc_ps_active, true, ZEB_STS_PRTMODRMBR},
        {rsc_prt_cmd_shadow, rsc_ps_wt_tr_ok, false, ZEB_STS_WTTR},
        {rsc_prt_cmd_shadow, rsc_ps_wt_quorum, false, ZEB_STS_WTTR},
        {rsc_prt_cmd_shadow, rsc_ps_rundown, false, ZEB_STS_PRTRUNDOWN},
        {rsc_prt_cmd_shadow, rsc_ps_no_servers, false, ZEB_STS_PRTSCOPE},
        {rsc_prt_cmd_noshadow, rsc_ps_no_servers, true, ZEB_STS_PRTSCOPE},
    };
    views({{alpha, rsc_ps_active}});
    for (const row &r : rows) {
        ppb->ppb_pst = r.state;
        ppb->ppb_curflg = r.shadow ? RSC_OPE_SHADOW : 0;
        rsc_msg_test_sent_reset();
        EXPECT_EQ(run({u32(rsc_set_item_command, r.cmd)}), r.sts) << r.cmd << " in " << rsc_ps_to_str(r.state);
        EXPECT_TRUE(dclsrvs().empty()) << "no router is asked";
        bool now = (ppb->ppb_curflg & RSC_OPE_SHADOW) != 0;
        // Only the PRTSCOPE rows flip the flag: with no servers, shadow turns false into true and
        // noshadow turns true into false. In the other rows the flag stays as the row set it.
        EXPECT_EQ(now, r.sts == ZEB_STS_PRTSCOPE ? !r.shadow : r.shadow) << "only the local change";
        EXPECT_EQ(count_children(ppb, rsc_dt_ppb_pend), 0);
    }
    // Routers before the version of shadow control refuse.
    ppb->ppb_pst = rsc_ps_active;
    ppb->ppb_curflg = 0;
    // beta has no view of the partition in this test, yet its version alone is enough for the
    // refusal.
    beta->ndb_vers = 30100000u;
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_shadow)}), ZEB_STS_TRNOTALL032);
    // Routers that do not answer shadow changes: done when sent.
    beta->ndb_vers = 30200000u;
    rsc_msg_test_sent_reset();
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_shadow)}), ZEB_STS_OK);
    // Only one message is expected: alpha is the only router with a view. The command leaves
    // nothing pending to wait for an answer.
    ASSERT_EQ(dclsrvs().size(), 1u);
    EXPECT_EQ(dclsrvs()[0].flags & RSC_DCLSRV_SHADOW_ON, RSC_DCLSRV_SHADOW_ON);
    EXPECT_TRUE(logged("Partition PSM:PRT1 shadow state set to on by operator root"));
}

TEST_F(SetTest, APendingShadowChangeIsCompletedByTheRoutersDeclareStatus)
{
    ppb->ppb_pst = rsc_ps_standby;
    auto v = views({{alpha, rsc_ps_standby}, {beta, rsc_ps_standby}});
    ppb->ppb_master_tpsb = v[0];
    // Delivers a declare status as if it came from the given router. Policy and state repeat what
    // the partition already has, so that the status is the only thing that can make a difference.
    auto dclsts = [&](ncf_ndb_t *from, zeb_status_t sts) {
        rsc_qrmmsg_dclsts_t m{};
        m.qrmmsg_header.type = QRMMSG_K_DCLSTS;
        m.qrmmsg_header.failover_policy = (uint8_t)ppb->ppb_failover_policy;
        m.dclsts_krid = ppb->ppb_krid;
        m.dclsts_status = (uint32_t)sts;
        m.dclsts_pst = rsc_ps_standby;
        rsc_handle_dclsts(fad, &m, sizeof m, from);
    };
    struct row {
        zeb_status_t dclsts;
        zeb_status_t answer;
        bool shadow_after;
    } rows[] = {
        {RSC_STS_SHADOW_ON, ZEB_STS_OK, true},
        {RSC_STS_STANDBY_SHADOW_ON, ZEB_STS_OK, true},
        {RSC_STS_SHDCHG_OLDVER, ZEB_STS_BENOTALL032, false},
        {RSC_STS_SHDCHG_NOREMEMBER, ZEB_STS_PRTMODRMBR, false},
        {ZEB_STS_ALLSRVSHA, ZEB_STS_ALLSRVSHA, false},
    };
    for (const row &r : rows) {
        // The row before may have switched shadow on, so state, flag and captured messages all
        // start afresh.
        ppb->ppb_pst = rsc_ps_standby;
        ppb->ppb_curflg = 0;
        captured().clear();
        rsc_msg_test_sent_reset();
        send(21, {u32(rsc_set_item_command, rsc_prt_cmd_shadow)});
        EXPECT_TRUE(answers(21).empty());
        ASSERT_EQ(dclsrvs().size(), 2u) << "both routers are asked";
        // A second command while the first waits is refused and sends nothing.
        rsc_msg_test_sent_reset();
        send(22, {u32(rsc_set_item_command, rsc_prt_cmd_shadow)});
        EXPECT_EQ(answers(22), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTCMDACTV}));
        EXPECT_TRUE(dclsrvs().empty());
        // Ordinary statuses complete nothing.
        dclsts(alpha, ZEB_STS_OK);
        EXPECT_TRUE(answers(21).empty());
        dclsts(alpha, r.dclsts);
        dclsts(beta, r.dclsts); // the second router finds no command left
        EXPECT_EQ(answers(21), (std::vector<uint32_t>{(uint32_t)r.answer})) << std::hex << (uint32_t)r.dclsts;
        // Sending the command does not change the flag; it changes with the routers' word that
        // shadow is on. After the three refusals it is still off.
        EXPECT_EQ((ppb->ppb_curflg & RSC_OPE_SHADOW) != 0, r.shadow_after);
        EXPECT_EQ(count_children(ppb, rsc_dt_ppb_pend), 0);
    }
}

// A shadow change waits for the routers; when the last of them goes the
// requester is told so instead of waiting for ever.  Losing one router of
// two leaves the command waiting, and a pending suspend is not touched.
TEST_F(SetTest, APendingShadowChangeEndsWithTheLastRouter)
{
    ppb->ppb_pst = rsc_ps_standby;
    ppb->ppb_curflg = 0;
    auto v = views({{alpha, rsc_ps_standby}, {beta, rsc_ps_standby}});
    ppb->ppb_master_tpsb = v[0];
    captured().clear();
    send(31, {u32(rsc_set_item_command, rsc_prt_cmd_shadow)});
    EXPECT_TRUE(answers(31).empty());
    ASSERT_EQ(count_children(ppb, rsc_dt_ppb_pend), 1);
    // The suspend is put in place directly, without a request or the engine, under its own
    // requester number 32. Any answer to it can then only come from the loss of the routers.
    rsc_ppb_pend_t *sus = rsc__CreatePendingCommand(ppb, 0x00070003u, 32, 0, 0, "root", rsc_prt_suspend);
    ASSERT_NE(sus, nullptr);

    event(ncf_ev_be_zeb_loss, beta, fdb);
    EXPECT_TRUE(answers(31).empty()) << "alpha may still answer";
    EXPECT_EQ(count_children(ppb, rsc_dt_ppb_pend), 2);

    event(ncf_ev_be_zeb_loss, alpha, fdb);
    EXPECT_EQ(count_children(ppb, rsc_dt_tpsb), 0);
    EXPECT_EQ(answers(31), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTNOTR}));
    EXPECT_TRUE(answers(32).empty());
    EXPECT_EQ(count_children(ppb, rsc_dt_ppb_pend), 1);
    uint32_t ctx = 0;
    // Compares the block itself, so the one command left is proved to be the suspend and not a
    // shadow change that survived.
    EXPECT_EQ(rdm_find(ppb, rsc_dt_ppb_pend, &ctx), sus) << "the suspend stays";
    // Nothing else will complete this command, so the test frees what it made.
    rsc_free_pnd(sus);

    // A router coming back finds nothing left to answer.
    event(ncf_ev_be_zeb_gain, alpha, fdb);
    EXPECT_EQ(answers(31).size(), 1u);
}

TEST_F(SetTest, FailoverPolicyIsStoredWithoutServersAndSentToTheRoutersWithThem)
{
    EXPECT_EQ(run({u32(rsc_set_item_policy, 3)}), ZEB_STS_PRTBADFPOL);

    ppb->ppb_pst = rsc_ps_no_servers;
    ppb->ppb_failover_policy = rsc_prt_fail_to_standby;
    EXPECT_EQ(run({u32(rsc_set_item_policy, rsc_prt_fail_to_shadow)}), ZEB_STS_PRTNEWPOLWAIT);
    EXPECT_EQ(ppb->ppb_failover_policy, (uint32_t)rsc_prt_fail_to_shadow);
    EXPECT_TRUE(dclsrvs().empty());

    ppb->ppb_pst = rsc_ps_active;
    ppb->ppb_failover_policy = rsc_prt_fail_to_standby;
    views({{alpha, rsc_ps_active}, {beta, rsc_ps_active}, {gamma, rsc_ps_active}});
    EXPECT_EQ(run({u32(rsc_set_item_policy, rsc_prt_fail_to_shadow)}), ZEB_STS_PRTNEWFPOLS);
    std::vector<dclsrv_t> d = dclsrvs();
    ASSERT_EQ(d.size(), 3u);
    ncf_ndb_t *const order[] = {alpha, beta, gamma};
    // The routers are not all told in the same way: the last one in the order gets the advice
    // instance, those before it the forward instance.
    const uint32_t instance[] = {rsc_msg_set_pls_forward, rsc_msg_set_pls_forward, rsc_msg_set_advice};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(d[i].to, order[i]);
        EXPECT_EQ(d[i].instance, instance[i]) << i;
        EXPECT_EQ(d[i].policy, (uint32_t)rsc_prt_fail_to_shadow);
    }
    // With servers the request changes nothing locally. The policy is only sent out, so the old
    // value must still be there when the requester has its answer.
    EXPECT_EQ(ppb->ppb_failover_policy, (uint32_t)rsc_prt_fail_to_standby) << "the routers bring it back";

    ppb->ppb_pst = rsc_ps_rundown;
    EXPECT_EQ(run({u32(rsc_set_item_policy, 1)}), ZEB_STS_PRTRUNDOWN);
    // Older routers take only the pre-V3.2 policy.
    ppb->ppb_pst = rsc_ps_active;
    // One old router among three is enough to refuse the newer policy, while the older policy
    // still goes through with the same routers.
    gamma->ndb_vers = 30100000u;
    EXPECT_EQ(run({u32(rsc_set_item_policy, rsc_prt_fail_to_shadow)}), ZEB_STS_TRNOTALL032);
    EXPECT_EQ(run({u32(rsc_set_item_policy, rsc_prt_pre_v32_compatibilty)}), ZEB_STS_PRTNEWFPOLS);
}

TEST_F(SetTest, ThePriorityIsTheOwnNodesPlaceInTheList)
{
    ppb->ppb_pst = rsc_ps_no_servers;
    // seq is the priority after the row, counted from 1, and the rows build on each other. A
    // failing list leaves the priority alone, so the last three rows still show the 2 set by the
    // third. A transport prefix and blanks around a name do not matter; an empty name counts as an
    // unknown node.
    struct row {
        const char *list;
        zeb_status_t sts;
        uint32_t seq;
    } rows[] = {
        {"alpha,beta,selfnode", ZEB_STS_PRTNEWPRIWAIT, 3},
        {"tcp.selfnode", ZEB_STS_PRTNEWPRIWAIT, 1},
        {"alpha, selfnode ,beta", ZEB_STS_PRTNEWPRIWAIT, 2},
        {"alpha,beta", ZEB_STS_PRTNODNOTLST, 2},
        {"alpha,nosuchhost,selfnode", ZEB_STS_PRTNODNOTDEF, 2},
        {"alpha,,selfnode", ZEB_STS_PRTNODNOTDEF, 2},
    };
    for (const row &r : rows) {
        EXPECT_EQ(run({text(rsc_set_item_node_list, r.list)}), r.sts) << r.list;
        EXPECT_EQ(ppb->ppb_seq_nr, r.seq) << r.list;
    }
    EXPECT_TRUE(logged("Node not known, nosuchhost"));
    EXPECT_TRUE(logged("Priority for partition PSM:PRT1 set to 3 by operator root"));

    // With servers the partition is declared again with the new priority;
    // a lowered priority is forgotten.
    ppb->ppb_pst = rsc_ps_active;
    views({{alpha, rsc_ps_active}});
    // Lowered on purpose first, so that the check after the request shows that a new list takes
    // the lowering back.
    rscprtn_lower_priority_ppb(ppb);
    EXPECT_EQ(run({text(rsc_set_item_node_list, "beta,selfnode")}), ZEB_STS_PRTNEWPRIO);
    EXPECT_EQ(ppb->ppb_seq_nr, 2u);
    EXPECT_FALSE(rscprtn_is_priority_lowered(ppb));
    alpha->ndb_vers = 30100000u;
    EXPECT_EQ(run({text(rsc_set_item_node_list, "selfnode")}), ZEB_STS_TRNOTALL032);
}

TEST_F(SetTest, TheFirstFailingItemIsTheAnswerAndEndsTheRequest)
{
    ppb->ppb_pst = rsc_ps_no_servers;
    // The items run in order: limit 9 is stored, policy 7 is refused, and the node list is not
    // reached. There is no roll-back, so what ran before the failure stays.
    EXPECT_EQ(run({u32(rsc_set_item_retry_limit, 9), u32(rsc_set_item_policy, 7),
                   text(rsc_set_item_node_list, "selfnode")}),
              ZEB_STS_PRTBADFPOL);
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 9u) << "the item before ran";
    EXPECT_EQ(ppb->ppb_seq_nr, 0u) << "the item after did not";

    // All good: the last item's status.
    EXPECT_EQ(run({u32(rsc_set_item_retry_limit, 3), text(rsc_set_item_node_list, "alpha,selfnode")}),
              ZEB_STS_PRTNEWPRIWAIT);
    EXPECT_EQ(ppb->ppb_seq_nr, 2u);

    // A command answered later must come last: refused before anything runs.
    crm_test_clear_call_log();
    EXPECT_EQ(run({u32(rsc_set_item_command, rsc_prt_cmd_suspend), u32(rsc_set_item_retry_limit, 1)}),
              ZEB_STS_PRTBADCMD);
    EXPECT_EQ(calls(), "");
    // Still the 3 of the request before. The whole list is checked before its first item runs, so
    // neither the suspend nor the limit has taken effect.
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 3u);
}

TEST_F(SetTest, TheAcpEntryDispatchesPartitionsAndTransactionsAndRefusesOtherObjects)
{
    std::vector<uint8_t> b = request(31, kPrt1, {u32(rsc_set_item_retry_limit, 8)});
    rsc_api_set_request(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), (uint32_t)b.size());
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 8u);
    // The same items under another object number: the object alone decides who reads them, and the
    // limit of 1 must not reach the partition.
    b = request(32, kPrt1, {u32(rsc_set_item_retry_limit, 1)}, 2);
    rsc_api_set_request(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), (uint32_t)b.size());
    EXPECT_EQ(answers(31), (std::vector<uint32_t>{(uint32_t)ZEB_STS_OK}));
    // Object 2 is SET TRANSACTION's, which knows no item 53.
    EXPECT_EQ(answers(32), (std::vector<uint32_t>{(uint32_t)ZEB_STS_INVSTATCHANGE}));
    EXPECT_EQ(ppb->ppb_rcvy_retry_count, 8u);
    b = request(33, kPrt1, {u32(rsc_set_item_retry_limit, 1)}, 3);
    rsc_api_set_request(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), (uint32_t)b.size());
    EXPECT_EQ(answers(33), (std::vector<uint32_t>{(uint32_t)ZEB_STS_INVOBJCT}));
    // 50 bytes cannot hold the fixed header, whose user field alone takes 64. No requester can be
    // read from it, so the total stays at the three answers of 31, 32 and 33.
    rsc_api_set_request(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), 50);
    EXPECT_EQ(captured().size(), 3u);
}

TEST_F(SetTest, AFacilityWithAnOldRouterGetsThePreV32PolicyOnEveryPartition)
{
    rsc_ppb_t *second = make_ppb("PRT2");
    ppb->ppb_pst = second->ppb_pst = rsc_ps_no_servers;
    // Called directly and not through a request, so there is no requester. Both partitions of the
    // facility must change, not just the one the fixture made.
    rsc__SetFacilityFailover(rsc_prt_pre_v32_compatibilty, fad);
    EXPECT_EQ(ppb->ppb_failover_policy, (uint32_t)rsc_prt_pre_v32_compatibilty);
    EXPECT_EQ(second->ppb_failover_policy, (uint32_t)rsc_prt_pre_v32_compatibilty);
    EXPECT_TRUE(captured().empty()) << "nobody to answer";
    EXPECT_TRUE(logged("by operator ZEB - obsolescent router version detected"));
}

} // namespace

namespace {

TEST_F(SetTest, AFacilityThatGoesDownAnswersItsPendingCommands)
{
    engine_krb(true);
    send(41, {u32(rsc_set_item_timeout, 30), u32(rsc_set_item_command, rsc_prt_cmd_suspend)});
    EXPECT_TRUE(answers(41).empty());
    // The ids are copied while the blocks exist; after the facility has gone down fdb and ppb must
    // not be read any more, and the late completion below needs the numbers.
    const uint32_t fdb_id = fdb->fdb_id;
    const uint32_t krid = ppb->ppb_krid;
    event(ncf_ev_facility_down, ncf_get_own_ndb(), fdb);
    EXPECT_EQ(answers(41), (std::vector<uint32_t>{(uint32_t)ZEB_STS_PRTDELCAN}));
    // Drops the fixture's pointer, so that nothing run later works with a facility that has gone.
    fad = nullptr;
    // Neither the cancelled timer nor a late completion finds anything.
    advance(60);
    suspended_event(fdb_id, krid);
    EXPECT_EQ(captured().size(), 1u);
}

} // namespace
