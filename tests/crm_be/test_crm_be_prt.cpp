// The partition layer's calls of the back end: SET PARTITION's suspend,
// resume and recovery retry limit with the engine's "partition suspended"
// event, the foreign-TM pseudo partition, the DTX information record, and
// the channel events that tell servers their key range's role.
#include "besched_fixture.h"

#include "runtime/evt.h"

#include <utility>

namespace {

using namespace besched_test;

std::vector<crm_prt_suspended_t> &suspended_events()
{
    static std::vector<crm_prt_suspended_t> v;
    return v;
}

void on_suspended(uint32_t, uint32_t, void *data, uint32_t len)
{
    crm_prt_suspended_t d{};
    ASSERT_EQ(len, sizeof d);
    std::memcpy(&d, data, sizeof d);
    suspended_events().push_back(d);
}

class BePrt : public BeSched {
protected:
    void SetUp() override
    {
        BeSched::SetUp();
        zeb_test_once([] { (void)evt_listen_ex(env_sbs_crm, CRM_EVTNUM_PRT_SUSPENDED, on_suspended, "test"); });
        dispatch();
        suspended_events().clear();
    }
    // The engine's events so far, handled.
    static std::vector<crm_prt_suspended_t> events()
    {
        dispatch();
        return suspended_events();
    }
    // The transaction's server lets it go (its outcome given, or it is
    // rescheduled); the TKB itself stays.
    static void finish(crm_tx_kr_block *t)
    {
        crmbe_release_srb(t);
        t->srb_ptr = nullptr;
        t->sr_state = crm_tks_done;
    }
};

// A busy partition suspends when its last server is let go; meanwhile and
// after, new transactions wait, and a resume hands them to the servers.
TEST_F(BePrt, SuspendWaitsForBusyServersAndResumeHandsOutTheWaiting)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 3);
    crm_tx_kr_block *t1 = tkb(kPart7);
    crm_tx_kr_block *t2 = tkb(kPart7);
    ASSERT_NE(t1->srb_ptr, nullptr);
    ASSERT_NE(t2->srb_ptr, nullptr);

    EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_OK);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspending);
    EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_PTRSUSPENDING);
    // A third server is free, yet a new transaction waits.
    crm_tx_kr_block *t3 = tkb(kPart7);
    EXPECT_EQ(t3->srb_ptr, nullptr);
    EXPECT_EQ(t3->in_wait_q, (uint32_t)crm_wq_get_server);

    finish(t1);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspending) << "t2 still has its server";
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(t3->srb_ptr, nullptr) << "a freed server is not handed out while suspending";

    finish(t2);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].fdb_id, fdb->fdb_id);
    EXPECT_EQ(ev[0].unused, 0u);
    EXPECT_EQ(ev[0].krid, kPart7);
    EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_PTRARDYSUSP);

    // Suspended: still nothing new starts.
    crm_tx_kr_block *t4 = tkb(kPart7);
    EXPECT_EQ(t4->srb_ptr, nullptr);

    EXPECT_EQ(crmbe_resume_partition(fdb, kPart7), ZEB_STS_OK);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_active);
    EXPECT_NE(t3->srb_ptr, nullptr);
    EXPECT_NE(t4->srb_ptr, nullptr);
    EXPECT_EQ(t3->in_wait_q, (uint32_t)crm_wq_none);
    EXPECT_TRUE(crm_q_empty(&k->get_sr_wait_q));
    EXPECT_EQ(crmbe_resume_partition(fdb, kPart7), ZEB_STS_PRTNOTSUSP);
    EXPECT_EQ(events().size(), 1u);
}

// The check after a TKB's deletion completes a suspend whose last busy
// transaction goes; a partition with idle servers suspends at once.
TEST_F(BePrt, SuspendCompletesAtOnceOrWhenTheLastBusyTransactionIsDeleted)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_OK);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(crmbe_resume_partition(fdb, kPart7), ZEB_STS_OK);

    // A server that gave the commit is still named by its TKB but no longer
    // serves it; one that serves it keeps the partition busy until the
    // transaction is gone.
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_NE(t->srb_ptr, nullptr);
    EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_OK);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspending);
    crm_server_block *s = t->srb_ptr;
    crmbe_release_srb(t); // the TKB keeps naming its server (commit given)
    EXPECT_EQ(t->srb_ptr, s);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(events().size(), 2u);

    // Deleting the last transaction with its server completes a suspend.
    EXPECT_EQ(crmbe_resume_partition(fdb, kPart7), ZEB_STS_OK);
    t->srb_ptr = nullptr;
    crm_tx_kr_block *t2 = tkb(kPart7);
    ASSERT_NE(t2->srb_ptr, nullptr);
    EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_OK);
    crm_server_block *s2 = t2->srb_ptr;
    s2->tkb_ptr = nullptr; // the server's side already let go
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspending) << "no check ran yet";
    t2->srb_ptr = nullptr;
    crmbe_delete_tkb(t2);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(events().size(), 3u);
}

// A busy server that dies while its partition suspends: with another
// server left its transaction waits for a server again; nothing runs any
// more, so the suspend completes.  The last server's death completes it
// too, as its key range goes.
TEST_F(BePrt, ServerDyingWhileSuspendingCompletesTheSuspend)
{
    for (uint32_t servers : {2u, 1u}) {
        SCOPED_TRACE(servers);
        dispatch();
        suspended_events().clear();
        crm_kr_block *k = krb(kPart7, crm_krs_active, servers);
        crm_tx_kr_block *t = tkb(kPart7);
        ASSERT_NE(t->srb_ptr, nullptr);
        EXPECT_EQ(crmbe_suspend_partition(fdb, kPart7), ZEB_STS_OK);
        EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspending);
        crm_s_shutdown(4242, t->srb_ptr->ch_id);
        crm_kr_block *found = nullptr;
        if (servers == 2) {
            EXPECT_EQ(t->srb_ptr, nullptr);
            EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_wait);
            EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_get_server);
            EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspended);
        } else {
            EXPECT_FALSE(crmbe_find_krb(kPart7, fdb, &found));
        }
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].krid, kPart7);
        clear_engine();
    }
}

// Without a key range the engine answers BENOMOSR; the retry limit is kept
// in the key range, and the partition's value is taken when its next server
// is added.
TEST_F(BePrt, StatusesWithoutKeyRangeAndTheRetryLimit)
{
    struct {
        const char *what;
        zeb_status_t (*call)(ncf_fdb_t *, uint32_t);
    } const calls[] = {
        {"suspend", crmbe_suspend_partition},
        {"resume", crmbe_resume_partition},
        {"retry limit", [](ncf_fdb_t *f, uint32_t k) { return crmbe_set_rcvy_retry_limit(f, k, 3); }},
    };
    for (const auto &c : calls)
        EXPECT_EQ(c.call(fdb, kPart7), CRM_STS_BENOMOSR) << c.what;
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    for (const auto &c : calls)
        EXPECT_EQ(c.call(fdb, 0x01000044), CRM_STS_BENOMOSR) << c.what << ": another partition";
    EXPECT_EQ(crmbe_set_rcvy_retry_limit(fdb, kPart7, 7), ZEB_STS_OK);
    EXPECT_EQ(k->recovery_retry_limit, 7u);

    // A server added later brings the partition's state and limit along.
    rsc_ppb_t ppb{};
    ppb.ppb_krid = kPart7;
    ppb.ppb_rcvy_retry_count = 9;
    ppb.ppb_tx_presentation_state = rsc_tx_suspended;
    rsc_dpb_t dpb{};
    dpb.dpb_mhqid = 77;
    dpb.dpb_chan = 0x00010009;
    dpb.dpb_pid = 77;
    crmbe_add_server(fdb, &ppb, &dpb);
    EXPECT_EQ(k->recovery_retry_limit, 9u);
    EXPECT_EQ(k->tx_presentation_state, (uint32_t)rsc_tx_suspended);
    EXPECT_EQ(crmbe_resume_partition(fdb, kPart7), ZEB_STS_OK);
}

// The facility's foreign-TM channels share one pseudo key range, made with
// the first; a channel declared again keeps its block.
TEST_F(BePrt, ForeignTmPseudoPartitionIsMadeOnceAndReused)
{
    const uint32_t kFtm = 0x06000001;
    crm_server_block *a = nullptr, *b = nullptr, *again = nullptr;
    EXPECT_EQ(crmbe_add_ftm_srb(fdb, kFtm, 900, 3, 900, &a), ZEB_STS_OK);
    ASSERT_NE(a, nullptr);
    crm_kr_block *k = a->krb_ptr;
    EXPECT_STREQ(k->kr_name, "ZEB$FTM_PSEUDO_PARTITION");
    EXPECT_EQ(k->kr_id, kFtm);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_active);
    EXPECT_EQ(k->jnl_pjr_entry.entry_nr, 0u);
    EXPECT_EQ(k->nr_active_srb, 1u) << "its channels are never handed out as servers";

    // Another requester of the facility, with another low word of its krid.
    EXPECT_EQ(crmbe_add_ftm_server(fdb, 0x06000002, 901, 4, 901), ZEB_STS_OK);
    b = crmbe_find_srb_for_sr(nullptr, 901, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->krb_ptr, k);
    EXPECT_EQ(crmbe_add_ftm_srb(fdb, kFtm, 900, 3, 1900, &again), ZEB_STS_OK);
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->pid, 1900u);
    EXPECT_EQ(k->nr_active_srb, 2u);
    size_t krbs = 0;
    for (crm_qlink_t *l = crm_q_first(&crm_g.krbs); l != nullptr; l = crm_q_next(&crm_g.krbs, l))
        krbs++;
    EXPECT_EQ(krbs, 1u);

    // The front end finds the channel's block for its transaction.
    crm_tx_dx_t d = txdx();
    crm_fe_tx_block fetb{};
    fetb.ipchdl = 901;
    fetb.ch_id = 4;
    fetb.ftm_betb_ptr = crmbe_create_betb(fdb, &d);
    crm_tx_kr_block *t = crmfe_create_tkb(&fetb);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->srb_ptr, b);

    // Another facility has a pseudo partition of its own.
    ncf_fdb_t *other = ncf_add_facility("BEFAC2", "selfnode", NCF_ROLE_BE, 0, 0);
    ASSERT_NE(other, nullptr);
    crm_server_block *c = nullptr;
    EXPECT_EQ(crmbe_add_ftm_srb(other, kFtm, 902, 5, 902, &c), ZEB_STS_OK);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->krb_ptr, k);

    // What is no foreign-TM channel makes nothing.
    uint32_t anomalies = crm_g.anomalies;
    EXPECT_EQ(crmbe_add_ftm_server(fdb, kPart7, 903, 6, 903), ZEB_STS_NOSUCHPRTN);
    EXPECT_EQ(crm_g.anomalies, anomalies + 1);
    EXPECT_EQ(crmbe_add_ftm_server(nullptr, kFtm, 903, 6, 903), ZEB_STS_NOSUCHFAC);
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 903, 6), nullptr);
}

// A DTX-managed server's declaration writes the facility's DTX information
// record to a new entry of the own journal, where a journal search reads it.
TEST_F(BePrt, DtxInformationRecordIsWrittenAndReadable)
{
    open_journal();
    const uint8_t log_id[16] = {0xde, 0xad, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xff};
    EXPECT_EQ(crmbe_declare_srv_dtx_info(fdb, ZEB_OPE_SERVER | ZEB_OPE_KOLVANE_MANAGED, log_id), ZEB_STS_OK);
    EXPECT_EQ(std::memcmp(fdb->dtx_log_id, log_id, 16), 0);

    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    uint32_t ctx = 0, cls = 0, dlen = 0;
    jnl_je_id_t entry{0, 0};
    uint16_t recnr = 0;
    crm_tx_dx_t txdx{};
    crm_jnl_record_hdr_t hdr{};
    ASSERT_EQ(crm_jnl_read_next(&ctx, &entry, &recnr, fdb->fdb_f_name, CRM_JRC_DTX_INFO, &cls, &txdx, &own, &hdr,
                                nullptr, &dlen),
              ZEB_STS_OK);
    EXPECT_EQ(cls, (uint32_t)CRM_JRC_DTX_INFO);
    EXPECT_EQ(dlen, sizeof(crm_dtx_info_data_t));
    const crm_tx_dx_t zero{};
    EXPECT_EQ(std::memcmp(txdx.tx_id, zero.tx_id, sizeof zero.tx_id), 0) << "under no transaction";
    EXPECT_NE(txdx.tx_start_time.l1 | txdx.tx_start_time.l2, 0u) << "stamped now";
    uint32_t flag = 0;
    uint8_t read_id[16] = {};
    crm_get_jnl_dtx_info(&own, &entry, &flag, read_id);
    EXPECT_EQ(flag, (uint32_t)ZEB_OPE_KOLVANE_MANAGED) << "only the manager bits are kept";
    EXPECT_EQ(std::memcmp(read_id, log_id, 16), 0);

    // Each declaration is an entry of its own.
    const uint8_t log_id2[16] = {1};
    jnl_je_id_t second{0, 0};
    crm_write_dtx_info(fdb->fdb_f_name, ZEB_OPE_XA_MANAGED, log_id2, &second);
    EXPECT_NE(second.entry_nr, entry.entry_nr);
    crm_get_jnl_dtx_info(&own, &second, &flag, read_id);
    EXPECT_EQ(flag, (uint32_t)ZEB_OPE_XA_MANAGED);
    EXPECT_EQ(read_id[0], 1u);

    EXPECT_EQ(crmbe_declare_srv_dtx_info(fdb, ZEB_OPE_XA_MANAGED, nullptr), ZEB_STS_DTXERROR);
}

// ---- channel events of servers ----

std::vector<std::pair<uint32_t, uint32_t>> &srv_events() // {channel, event}
{
    static std::vector<std::pair<uint32_t, uint32_t>> v;
    return v;
}

class BeSrvEvents : public BePrt {
protected:
    void SetUp() override
    {
        BePrt::SetUp();
        srv_events().clear();
        crm_test_set_srb_event_capture(
            [](const crm_server_block *srb, uint32_t evtnum) { srv_events().emplace_back(srb->ch_id, evtnum); });
    }
    void TearDown() override
    {
        crm_test_set_srb_event_capture(nullptr);
        BePrt::TearDown();
    }
    static std::vector<uint32_t> events_of(uint32_t chan)
    {
        std::vector<uint32_t> v;
        for (const auto &e : srv_events())
            if (e.first == chan)
                v.push_back(e.second);
        srv_events().clear();
        return v;
    }
    using evs = std::vector<uint32_t>;
};

// A free server of a key range that becomes active after local recovery
// hears primary and recovery complete, once; a busy one hears primary at
// once and recovery complete when it is free again.
TEST_F(BeSrvEvents, PrimaryAndRecoveryCompleteOncePerChange)
{
    crm_kr_block *k = krb(kPart7, crm_krs_lcl_rec, 1);
    crm_server_block *s = CRM_Q_ENTRY(crm_q_first(&k->srb_free_q), crm_server_block, q_link);
    crmbe_gen_srb_event_if_reqd(s);
    EXPECT_EQ(events_of(100), evs{}) << "local recovery of a non-standby partition";
    k->kr_state = crm_krs_active;
    crmbe_gen_srb_event_if_reqd(s);
    EXPECT_EQ(events_of(100), (evs{ZEB_EVTNUM_SRPRIMARY, ZEB_EVTNUM_SRRECOVERCMPL}));
    crmbe_gen_srb_event_if_reqd(s);
    EXPECT_EQ(events_of(100), evs{}) << "nothing changed";

    // A second server, given a transaction at once.
    crm_server_block *s2 = add_srb(k, 101);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_NE(t->srb_ptr, nullptr);
    const uint32_t busy_chan = t->srb_ptr->ch_id;
    EXPECT_EQ(events_of(busy_chan), evs{ZEB_EVTNUM_SRPRIMARY});
    EXPECT_TRUE(t->srb_ptr->rcvy_in_progress);
    finish(t);
    crm_server_block *freed = busy_chan == 100 ? s : s2;
    crmbe_gen_srb_event_if_reqd(freed);
    EXPECT_EQ(events_of(busy_chan), evs{ZEB_EVTNUM_SRRECOVERCMPL});
    crmbe_gen_srb_event_if_reqd(freed);
    EXPECT_EQ(events_of(busy_chan), evs{});
}

// The key range's role changes as the partition layer tells them: a
// secondary hears secondary, a primary that loses its partner shadow lost,
// and one that regains it shadow gained without a new primary.
TEST_F(BeSrvEvents, SecondaryAndShadowPartnerEvents)
{
    crm_kr_block *k = krb(kPart7, crm_krs_lcl_rec, 1);
    crm_server_block *s = CRM_Q_ENTRY(crm_q_first(&k->srb_free_q), crm_server_block, q_link);
    struct {
        uint32_t state;
        evs want;
    } const steps[] = {
        {crm_krs_sec_act, {ZEB_EVTNUM_SRSECONDARY, ZEB_EVTNUM_SRRECOVERCMPL}},
        {crm_krs_pri_lone, {ZEB_EVTNUM_SRSHADOWLOST, ZEB_EVTNUM_SRPRIMARY}},
        {crm_krs_pri_act, {ZEB_EVTNUM_SRSHADOWGAIN}},
        {crm_krs_pri_lone, {ZEB_EVTNUM_SRSHADOWLOST}},
    };
    for (const auto &st : steps) {
        k->kr_state = st.state;
        crmbe_gen_srb_event_if_reqd(s);
        EXPECT_EQ(events_of(100), st.want) << crm_be_kr_state_name(st.state);
        EXPECT_EQ(s->previous_kr_state, st.state);
    }
}

} // namespace
