// The back end's blocks: key-range ids and look-ups, server blocks on the
// secondary list, the key range made from a declared server and its
// partition's options, servers going away, state changes from the
// partition layer, TKB deletion with the journal on files, and the
// transaction trace.
#include "besched_fixture.h"
#include "tests/common/srv_capture.h"

#include "api/api_msg.h"
#include "runtime/ddc.h"
#include "runtime/rdm_int.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace besched_test;

TEST_F(BeSched, KeyRangeIdsAndLookUps)
{
    crm_kr_block *part = krb(kPart7, crm_krs_lcl_rec);
    crm_kr_block *beco = krb(kBeCallout, crm_krs_lcl_rec);
    crm_kr_block *ftm = crmbe_create_krb(0x06000001, fdb, nullptr, "FTM");
    // The engine's id of a partition's key range has kind 5; other kinds
    // keep their id.
    EXPECT_EQ(part->crm_krid, 0x05000007u);
    EXPECT_EQ(beco->crm_krid, kBeCallout);
    EXPECT_EQ(ftm->crm_krid, 0x06000001u);
    EXPECT_TRUE(part->use_journal);
    EXPECT_TRUE(part->csn_grouping);

    ncf_fdb_t *other = ncf_add_facility("OTHERFAC", "selfnode", NCF_ROLE_BE, NCF_ROLE_BE, 0);
    ASSERT_NE(other, nullptr);
    struct {
        uint32_t krid;
        ncf_fdb_t *fac;
        crm_kr_block *want;
    } cases[] = {
        {kPart7, fdb, part},
        {kPart7, other, part},           // a partition's key range in any facility
        {0x01000008, fdb, nullptr},
        {0x040000ff, fdb, beco},         // the facility's call-out key range, whatever its index
        {kBeCallout, other, nullptr},
        {0x03000003, fdb, nullptr},
        {0x06000009, fdb, ftm},
    };
    for (const auto &c : cases) {
        crm_kr_block *got = nullptr;
        EXPECT_EQ(crmbe_find_krb(c.krid, c.fac, &got), c.want != nullptr) << std::hex << c.krid;
        EXPECT_EQ(got, c.want) << std::hex << c.krid;
    }
    // A new key range starts the scan; a foreign-TM one is active at once.
    EXPECT_TRUE(crm_g.scan_running);
    EXPECT_EQ(ftm->kr_state, (uint32_t)crm_krs_active);
}

// A foreign-TM transaction on the front end: its TKB sits on the pseudo
// partition of the client's channel, at that channel, already delivering.
TEST_F(BeSched, ForeignTmTransactionGetsItsChannelsTkb)
{
    crm_kr_block *k = crmbe_create_krb(0x06000001, fdb, nullptr, "ZEB$FTM_PSEUDO_PARTITION");
    crm_server_block *s = crmbe_create_srb(k, 900, 3, 900);
    EXPECT_EQ(k->nr_active_srb, 1u);
    crm_tx_dx_t d = txdx();
    crm_fe_tx_block fetb{};
    fetb.ipchdl = 900;
    fetb.ch_id = 3;
    fetb.ftm_betb_ptr = crmbe_create_betb(fdb, &d);
    crm_tx_kr_block *t = crmfe_create_tkb(&fetb);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->betb_ptr, fetb.ftm_betb_ptr);
    EXPECT_EQ(t->srb_ptr, s);
    EXPECT_EQ(s->tkb_ptr, nullptr);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_deq);
    EXPECT_EQ(t->kr_state, (uint32_t)crm_krs_active);
    EXPECT_EQ(k->tkb_q.count, 1u);
    // Its deletion leaves the channel's SRB where it was.
    uint32_t before = crm_g.anomalies;
    crmbe_delete_tkb(t);
    EXPECT_EQ(crm_g.anomalies, before);
    EXPECT_EQ(k->nr_active_srb, 1u);
    fetb.ch_id = 4;
    EXPECT_EQ(crmfe_create_tkb(&fetb), nullptr);
    EXPECT_EQ(crm_g.anomalies, before + 1);
}

// An outside transaction manager acknowledges the outcome on its client
// channel (application event 13): only the committed transaction it names,
// on that channel, is finished, and the channel stays out of the server pool.
TEST_F(BeSched, OutsideManagersAcknowledgementFinishesItsParticipant)
{
    crm_kr_block *k = crmbe_create_krb(0x06000001, fdb, nullptr, "ZEB$FTM_PSEUDO_PARTITION");
    crm_server_block *s = crmbe_create_srb(k, 900, 3, 900);
    crm_tx_dx_t d = txdx(), other = txdx();
    crm_fe_tx_block fetb{};
    fetb.ipchdl = 900;
    fetb.ch_id = 3;
    fetb.ftm_betb_ptr = crmbe_create_betb(fdb, &d);
    crm_tx_kr_block *t = crmfe_create_tkb(&fetb);
    ASSERT_NE(t, nullptr);
    t->jnl_state = zeb_tx_jnl_voted; // the router's outcome still to come: no journal change

    auto ack = [](uint32_t ipc, uint32_t chan, const crm_tx_dx_t &tx) {
        api_ack_req_t a{};
        a.hdr.ipc_id = ipc;
        a.hdr.chanword = chan;
        std::memcpy(a.tid.w, tx.tx_id, sizeof a.tid.w);
        crmbe_cb_ack_from_ftm(env_sbs_api, API_EVT_REQ2ACP_ACKTX, &a, sizeof a);
    };
    struct {
        const char *what;
        uint32_t sr_state, chan;
        const crm_tx_dx_t *tx;
    } const ignored[] = {
        {"before the commit", crm_tks_voted, 3, &d},
        {"another channel", crm_tks_commit, 4, &d},
        {"another transaction", crm_tks_commit, 3, &other},
    };
    for (const auto &c : ignored) {
        t->sr_state = c.sr_state;
        ack(900, c.chan, *c.tx);
        EXPECT_EQ(t->sr_state, c.sr_state) << c.what;
        EXPECT_EQ(t->srb_ptr, s) << c.what;
    }
    t->sr_state = crm_tks_commit;
    ack(900, 3, d);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_done);
    EXPECT_EQ(t->srb_ptr, nullptr);
    EXPECT_EQ(k->nr_active_srb, 1u) << "the client's channel is no server to hand out";
    EXPECT_EQ(s->tkb_ptr, nullptr);
}

TEST_F(BeSched, DictionaryDescribesTheBlocks)
{
    for (int32_t t : {crm_dt_qhead, crm_dt_kr_block, crm_dt_server_block, crm_dt_tx_kr_block})
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << t;
}

TEST_F(BeSched, ServersOfASecondaryAreFoundByChannel)
{
    crm_kr_block *k = krb(kPart7, crm_krs_sec_act);
    crm_server_block *s1 = add_srb(k, 1);
    crm_kr_block *a = krb(0x01000009, crm_krs_active);
    crm_server_block *s2 = add_srb(a, 2);
    EXPECT_EQ(crmbe_find_srb_for_sr(&crm_g.sec_srbs, 4242, 1), s1);
    EXPECT_EQ(crmbe_find_srb_for_sr(&crm_g.sec_srbs, 4242, 2), nullptr);
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 4242, 2), s2);
    EXPECT_EQ(crmbe_find_srb_for_sr(k, 4242, 2), nullptr);
    EXPECT_EQ(crmbe_find_srb_for_sr(a, 4242, 2), s2);
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 4243, 2), nullptr);

    // The partition layer's state changes move them on and off the list.
    crm_set_kr_state(kPart7, fdb, crm_krs_pri_act, nullptr);
    EXPECT_EQ(crmbe_find_srb_for_sr(&crm_g.sec_srbs, 4242, 1), nullptr);
    crm_set_kr_state(0x01000009, fdb, crm_krs_catchup_sec, nullptr);
    EXPECT_EQ(a->kr_state, (uint32_t)crm_krs_shd_rec);
    EXPECT_EQ(crmbe_find_srb_for_sr(&crm_g.sec_srbs, 4242, 2), s2);
    crmbe_delete_srb(s2);
    EXPECT_EQ(crmbe_find_srb_for_sr(&crm_g.sec_srbs, 4242, 2), nullptr);
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 4242, 2), nullptr);
}

TEST_F(BeSched, AKeyRangeWithBlocksStillListedIsKept)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    uint32_t before = crm_g.anomalies;
    crmbe_delete_krb(k);
    EXPECT_EQ(crm_g.anomalies, before + 1);
    crm_kr_block *found = nullptr;
    ASSERT_TRUE(crmbe_find_krb(kPart7, fdb, &found));
    crmbe_delete_srb(CRM_Q_ENTRY(crm_q_first(&k->srb_free_q), crm_server_block, q_link));
    crmbe_delete_krb(k);
    EXPECT_FALSE(crmbe_find_krb(kPart7, fdb, &found));
    EXPECT_EQ(crm_g.anomalies, before + 1);
}

// A server declared by the partition layer: the key range comes from the
// partition (its state when settled, its options), and the server's flags
// are known before it may get a transaction.
TEST_F(BeSched, DeclaredServerMakesItsKeyRange)
{
    struct {
        uint32_t pst, curflg;
        const char *env; // NO_SHADOW_RECOVERY / SHADOW_VOTE_MODE
        uint32_t kr_state;
        bool grouping, journal, early;
    } cases[] = {
        {rsc_ps_active, 0, nullptr, crm_krs_active, true, true, false},
        {rsc_ps_lcl_rec, ZEB_OPE_STRICT_ORDER, nullptr, crm_krs_lcl_rec, false, true, false},
        {rsc_ps_sec_act, ZEB_OPE_NO_RECOVERY, nullptr, crm_krs_sec_act, true, false, true},
        {rsc_ps_remember, ZEB_OPE_SHADOW, nullptr, crm_krs_pri_lone, true, true, false},
        {rsc_ps_pri_act, ZEB_OPE_SHADOW, "NSR", crm_krs_pri_act, true, false, true},
        {rsc_ps_pri_act, 0, "SVM2", crm_krs_pri_act, true, true, false},
        {rsc_ps_pri_act, 0, "SVM3", crm_krs_pri_act, true, true, true},
    };
    for (const auto &c : cases) {
        unsetenv("ZEB_NO_SHADOW_RECOVERY");
        unsetenv("ZEB_SHADOW_VOTE_MODE");
        if (c.env != nullptr && std::string(c.env) == "NSR")
            setenv("ZEB_NO_SHADOW_RECOVERY", "", 1);
        if (c.env != nullptr && c.env[0] == 'S')
            setenv("ZEB_SHADOW_VOTE_MODE", c.env + 3, 1);
        rsc_ppb_t ppb{};
        ppb.ppb_krid = kPart7;
        ppb.ppb_pst = c.pst;
        ppb.ppb_curflg = c.curflg;
        ppb.ppb_rcvy_retry_count = 4;
        std::snprintf(ppb.ppb_name, sizeof ppb.ppb_name, "P7");
        rsc_dpb_t dpb{};
        dpb.dpb_mhqid = 77;
        dpb.dpb_chan = 0x00010001;
        dpb.dpb_pid = 77;
        dpb.dpb_dclflg = ZEB_OPE_SERVER | ZEB_OPE_RECEIVE_REPLIES;
        crmbe_add_server(fdb, &ppb, &dpb);
        dpb.dpb_chan = 0x00010002;
        crmbe_add_server(fdb, &ppb, &dpb);
        crm_kr_block *k = nullptr;
        ASSERT_TRUE(crmbe_find_krb(kPart7, fdb, &k));
        EXPECT_STREQ(k->kr_name, "P7");
        EXPECT_EQ(k->kr_state, c.kr_state) << c.pst;
        EXPECT_EQ(k->csn_grouping != 0, c.grouping) << c.pst;
        EXPECT_EQ(k->use_journal != 0, c.journal) << c.pst;
        EXPECT_EQ(k->csn_early_vote != 0, c.early) << c.pst;
        EXPECT_EQ(k->recovery_retry_limit, 4u);
        EXPECT_EQ(k->srb_free_q.count, 2u);
        crm_server_block *s = crmbe_find_srb_for_sr(k, 77, 0x00010002);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->sflags, (uint32_t)(ZEB_OPE_SERVER | ZEB_OPE_RECEIVE_REPLIES));
        EXPECT_EQ(crmbe_find_srb_for_sr(&crm_g.sec_srbs, 77, 0x00010002) != nullptr,
                  c.kr_state == crm_krs_sec_act);
        clear_engine();
    }
    unsetenv("ZEB_NO_SHADOW_RECOVERY");
    unsetenv("ZEB_SHADOW_VOTE_MODE");
}

// A server that goes: an idle one is dropped; an unvoted transaction it had
// moves to another server of the key range and starts over; a voted one
// waits without a server; the last server of an empty key range takes the
// key range with it.
TEST_F(BeSched, ServerShutdownHandsTransactionsOn)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active);
    crm_server_block *s1 = crmbe_create_srb(k, 501, 1, 501);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->srb_ptr, s1);
    // Its two messages are kept in memory (a key range without a journal),
    // so that the next server can be given them again.
    k->use_journal = 0;
    auto two_messages = [&] {
        crm_jnl_free_mem_recs(t);
        for (uint32_t n = 1; n <= 2; n++) {
            uint8_t body[sizeof(crm_enq_msg_data_t) + 2] = {};
            crm_enq_msg_data_t d{k->kr_id, 1, n, 1};
            std::memcpy(body, &d, sizeof d);
            body[sizeof d] = (uint8_t)('0' + n);
            t->enqs_from_tr = n;
            ASSERT_EQ(crm_jnl_write_to_memory(t, CRM_JRC_ENQ, body, sizeof body), ZEB_STS_OK);
        }
    };
    ASSERT_NO_FATAL_FAILURE(two_messages());
    t->enqs_to_sr = 1;
    crm_server_block *s2 = crmbe_create_srb(k, 502, 1, 502);
    EXPECT_EQ(k->nr_active_srb, 1u);

    crm_s_shutdown(501, 0);
    EXPECT_EQ(t->srb_ptr, s2);
    EXPECT_EQ(s2->tkb_ptr, t);
    EXPECT_EQ(t->nr_servers_killed, 1u);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_deq);
    EXPECT_EQ(t->enqs_to_sr, 2u); // both messages delivered again, from the first
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 501, 1), nullptr);

    // Voted, with another server left: the vote binds this node, so the
    // transaction starts over on that server, and the death counts.
    t->jnl_state = zeb_tx_jnl_voted;
    t->sr_state = crm_tks_voted;
    ASSERT_NO_FATAL_FAILURE(two_messages()); // delivered ones are not kept in memory
    crm_server_block *s3 = crmbe_create_srb(k, 503, 1, 503);
    crm_s_shutdown(502, 1);
    EXPECT_EQ(t->srb_ptr, s3);
    EXPECT_EQ(s3->tkb_ptr, t);
    EXPECT_EQ(t->nr_servers_killed, 2u);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_deq);
    EXPECT_EQ(t->enqs_to_sr, 2u);
    EXPECT_FALSE(t->srv_died_cmt);

    // Commit given: the server was let go but is still named by its TKB,
    // to match its acknowledgement.  Its death leaves no name behind, and
    // the next server hears of the transaction as uncertain.
    crm_server_block *s4 = crmbe_create_srb(k, 504, 1, 504);
    crm_tx_kr_block *c = tkb(kPart7);
    ASSERT_EQ(c->srb_ptr, s4);
    c->jnl_state = zeb_tx_jnl_commit;
    c->sr_state = crm_tks_commit;
    crmbe_release_srb(c);
    EXPECT_EQ(c->srb_ptr, s4);
    EXPECT_EQ(k->srb_free_q.count, 1u);
    crm_s_shutdown(504, 1);
    EXPECT_EQ(c->srb_ptr, nullptr);
    EXPECT_EQ(crmbe_find_tkb_for_channel(c->betb_ptr->tb_txdx.tx_id, 504, 1), nullptr);
    EXPECT_TRUE(c->srv_died_cmt);
    EXPECT_EQ(c->sr_state, (uint32_t)crm_tks_wait);
    EXPECT_EQ(c->in_wait_q, (uint32_t)crm_wq_get_server); // s3 is busy
    EXPECT_EQ(c->nr_servers_killed, 1u);

    // The last server goes: without a journal nothing keeps the voted
    // transactions, and the key range goes with its transactions.
    crm_s_shutdown(503, 0);
    crm_kr_block *found = nullptr;
    EXPECT_FALSE(crmbe_find_krb(kPart7, fdb, &found));

    // An idle server of another key range: a channel word of 0 names every
    // channel of the process; the key range goes with its last server.
    crm_kr_block *k9 = krb(0x01000009, crm_krs_active);
    crmbe_create_srb(k9, 600, 1, 600);
    crmbe_create_srb(k9, 600, 2, 600);
    crmbe_create_srb(k9, 601, 1, 601);
    crm_s_shutdown(600, 2);
    EXPECT_EQ(k9->srb_free_q.count, 2u);
    crm_s_shutdown(600, 0);
    EXPECT_EQ(k9->srb_free_q.count, 1u);
    crm_s_shutdown(601, 0);
    EXPECT_FALSE(crmbe_find_krb(0x01000009, fdb, &found));
}


// A dead server's voted transaction (CSN 7) goes to the head of the wait
// queue, followed by the later vote of a live server (CSN 8, whose server
// is told it was rescheduled) and the live servers' unvoted work; the
// earlier vote (CSN 5) stays with its server, and what waited already
// waits behind them.
TEST_F(BeSched, DeadServersVoteRetriesLaterVotesInCsnOrder)
{
    g_to_srv.clear();
    api_test_set_capture(capture_to_server);
    crm_kr_block *k = krb(kPart7, crm_krs_active);
    auto busy = [&](uint32_t ipc, uint32_t csn, bool voted) {
        crm_server_block *s = crmbe_create_srb(k, ipc, 1, ipc);
        crm_tx_kr_block *t = tkb(kPart7, csn);
        EXPECT_EQ(t->srb_ptr, s);
        if (voted) {
            t->jnl_state = zeb_tx_jnl_voted;
            t->sr_state = crm_tks_voted;
        }
        t->enqs_to_sr = 1;
        return t;
    };
    crm_tx_kr_block *t7 = busy(700, 7, true);
    crm_tx_kr_block *t5 = busy(701, 5, true);
    crm_tx_kr_block *t8 = busy(702, 8, true);
    crm_tx_kr_block *tu = busy(703, 0, false);
    crm_tx_kr_block *tw = tkb(kPart7); // no server free
    ASSERT_EQ(tw->in_wait_q, (uint32_t)crm_wq_get_server);
    crm_server_block *s5 = t5->srb_ptr;
    // Held, so that the queue shows the order servers would take them in.
    k->tx_presentation_state = rsc_tx_suspended;

    crm_s_shutdown(700, 0);
    std::vector<crm_tx_kr_block *> order;
    for (crm_qlink_t *l = crm_q_first(&k->get_sr_wait_q); l != nullptr; l = crm_q_next(&k->get_sr_wait_q, l))
        order.push_back(CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link));
    EXPECT_EQ(order, (std::vector<crm_tx_kr_block *>{t7, t8, tu, tw}));
    for (crm_tx_kr_block *t : {t7, t8, tu}) {
        EXPECT_EQ(t->srb_ptr, nullptr);
        EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_wait);
        EXPECT_EQ(t->enqs_to_sr, 0u);
    }
    EXPECT_EQ(t7->nr_servers_killed, 1u);
    EXPECT_EQ(t8->nr_servers_killed, 0u);
    EXPECT_EQ(t5->srb_ptr, s5);
    EXPECT_EQ(t5->sr_state, (uint32_t)crm_tks_voted);
    EXPECT_EQ(k->nr_active_srb, 1u);
    EXPECT_EQ(k->srb_free_q.count, 2u);
    // The live servers that gave theirs up were told so; the dead one and
    // the one that keeps its vote were not.
    std::vector<uint32_t> told;
    for (const to_server_t &m : g_to_srv) {
        EXPECT_EQ(m.msgtype, (uint32_t)zeb_mt_rejected);
        EXPECT_EQ(m.status, (uint32_t)ZEB_STS_DLKTXRES);
        told.push_back(m.ipchdl);
    }
    EXPECT_EQ(told, (std::vector<uint32_t>{702, 703}));
    api_test_set_capture(nullptr);
}

// Each death a transaction causes counts.  A voted one past the key
// range's recovery retry limit is left in exception for the operator (the
// limit 0 sets none); an unvoted one is aborted at its third.
TEST_F(BeSched, TransactionThatKeepsKillingServersIsSetAside)
{
    struct {
        uint32_t jnl_state;
        uint32_t limit;
        uint32_t killed_before;
        bool set_aside;
    } cases[] = {
        {zeb_tx_jnl_voted, 2, 1, false},  {zeb_tx_jnl_voted, 2, 2, true},   {zeb_tx_jnl_commit, 1, 1, true},
        {zeb_tx_jnl_voted, 0, 40, false}, {zeb_tx_jnl_sending, 0, 1, false}, {zeb_tx_jnl_sending, 9, 2, true},
    };
    uint32_t ipc = 800;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.jnl_state << " limit " << c.limit << " killed "
                                        << c.killed_before);
        crm_kr_block *k = krb(kPart7, crm_krs_active);
        k->recovery_retry_limit = c.limit;
        const uint32_t dying = ipc++;
        crmbe_create_srb(k, dying, 1, dying);
        crm_tx_kr_block *t = tkb(kPart7);
        ASSERT_NE(t, nullptr);
        t->jnl_state = c.jnl_state;
        t->sr_state = c.jnl_state == zeb_tx_jnl_sending ? crm_tks_deq : crm_tks_voted;
        t->nr_servers_killed = c.killed_before;
        crm_be_tx_block *betb = t->betb_ptr;
        const uint32_t live = ipc++;
        crmbe_create_srb(k, live, 1, live);
        k->tx_presentation_state = rsc_tx_suspended; // nothing is given out

        crm_s_shutdown(dying, 0);
        crm_kr_block *found = nullptr;
        ASSERT_TRUE(crmbe_find_krb(kPart7, fdb, &found));
        if (!c.set_aside) {
            EXPECT_EQ(t->nr_servers_killed, c.killed_before + 1);
            EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_get_server);
            EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_wait);
        } else if (c.jnl_state == zeb_tx_jnl_sending) {
            EXPECT_EQ(betb->state, (uint32_t)crm_bts_abort);
            EXPECT_EQ(betb->status, (int32_t)ZEB_STS_SRVDIED);
        } else {
            EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_exception);
            EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_exception);
            EXPECT_EQ(t->invocation, (uint32_t)crm_waitonexception);
            EXPECT_EQ(t->srb_ptr, nullptr);
            EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_none);
        }
        // The key range serves on with its live server.
        EXPECT_EQ(k->srb_free_q.count, 1u);
        clear_engine();
    }
}

// The last server of a key range goes: an unvoted transaction is replayed
// by the router (or, on the back-end call-out key range, aborted), and
// the key range goes with its transactions, so that the next server
// starts it afresh.
TEST_F(BeSched, LastServerGoneRunsDownTheKeyRange)
{
    for (uint32_t krid : {kPart7, kBeCallout}) {
        SCOPED_TRACE(testing::Message() << std::hex << krid);
        crm_kr_block *k = krb(krid, crm_krs_active, 1);
        crm_tx_kr_block *t = tkb(krid);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->srb_ptr, nullptr);
        crm_tx_dx_t d = t->betb_ptr->tb_txdx;
        crm_s_shutdown(4242, 0);
        crm_kr_block *found = nullptr;
        EXPECT_FALSE(crmbe_find_krb(krid, fdb, &found));
        (void)k;
        crm_be_tx_block *betb = nullptr;
        if (krid == kBeCallout) {
            ASSERT_TRUE(crmbe_find_betb(d.tx_id, &betb));
            EXPECT_EQ(betb->status, (int32_t)ZEB_STS_REQCALLUN);
        } else if (crmbe_find_betb(d.tx_id, &betb)) {
            uint32_t ctx = 0;
            EXPECT_EQ(rdm_find(betb, crm_dt_tx_kr_block, &ctx), nullptr); // replayed: its TKB is gone
        }
        clear_engine();
    }
}

// The start-up's listener of the rundown of a server past its bound.
void listen_unacked_rundown()
{
    zeb_test_once([] { (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_UNACKED_RUNDOWN, crmbe_cb_unacked_rundown, "test"); });
}

// A server that never acknowledges its outcomes keeps their journal
// entries for ever, until the journal fills and flow control stops every
// application.  Past the bound it is run down as an exited server: its
// committed transactions go to another server of the key range, as
// uncertain, and the operator log names it.  An acknowledgement makes
// room, and a count that drifted high is checked before it acts.
TEST_F(BeSched, ServerThatNeverAcknowledgesIsRunDown)
{
    listen_unacked_rundown();
    struct limit_t {
        uint32_t keep = crm_config()->be_unacked_tx_limit;
        ~limit_t() { crm_config()->be_unacked_tx_limit = keep; }
    } restore;
    EXPECT_EQ(restore.keep, CRM_BE_UNACKED_TX_LIMIT_DEFAULT);
    crm_config()->be_unacked_tx_limit = 3;
    g_to_srv.clear();
    api_test_set_capture(capture_to_server);
    crm_kr_block *k = krb(kPart7, crm_krs_active);
    k->use_journal = 0;
    crm_server_block *a = crmbe_create_srb(k, 910, 1, 9100);
    // A transaction to a, voted and committed: the server is let go.
    auto commit_one = [&]() -> crm_tx_kr_block * {
        crm_tx_kr_block *t = tkb(kPart7);
        EXPECT_NE(t, nullptr);
        if (t == nullptr)
            return nullptr;
        EXPECT_EQ(t->srb_ptr, a);
        t->enqs_to_sr = 1;
        t->sr_state = crm_tks_voted;
        t->jnl_state = zeb_tx_jnl_commit;
        crmbe_send_commit_to_sr(t);
        EXPECT_EQ(a->tkb_ptr, nullptr);
        return t;
    };
    std::vector<crm_tx_kr_block *> held;
    for (int i = 0; i < 3; i++)
        held.push_back(commit_one());
    EXPECT_EQ(a->nr_unacked, 3u);
    dispatch();
    EXPECT_NE(crmbe_find_srb_for_sr(nullptr, 910, 1), nullptr) << "at the bound, not past it";

    // One acknowledged: room for one more.
    api_ack_req_t ack{};
    ack.hdr.ipc_id = 910;
    ack.hdr.chanword = 1;
    std::memcpy(ack.tid.w, held[0]->betb_ptr->tb_txdx.tx_id, 28);
    crmbe_cb_ack_from_sr(env_sbs_api, API_EVT_SRV2ACP_ACKTX, &ack, sizeof ack);
    EXPECT_EQ(held[0]->sr_state, (uint32_t)crm_tks_done);
    EXPECT_EQ(a->nr_unacked, 2u);
    held.erase(held.begin());
    held.push_back(commit_one());
    // A count that went astray is made exact, not acted on.
    a->nr_unacked = 50;
    crm_tx_kr_block *extra = commit_one();
    EXPECT_EQ(a->nr_unacked, 4u);
    EXPECT_TRUE(a->unacked_rundown);
    held.push_back(extra);
    EXPECT_EQ(crmbe_unacked_of(a), 4u);
    // Nothing is deleted under the commit that crossed the bound.
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 910, 1), a);

    crm_server_block *b = crmbe_create_srb(k, 911, 1, 9110);
    k->tx_presentation_state = rsc_tx_suspended; // the queue shows what was handed on
    dispatch();
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 910, 1), nullptr);
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 911, 1), b);
    for (crm_tx_kr_block *t : held) {
        EXPECT_EQ(t->srb_ptr, nullptr);
        EXPECT_TRUE(t->srv_died_cmt) << "the next server hears of it as uncertain";
        EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_get_server);
    }
    std::string log = read_log();
    EXPECT_NE(log.find("Server channel 0x00000001 (process 9100, IPC 910) of partition PART"), std::string::npos)
        << log;
    EXPECT_NE(log.find("left 4 transaction outcomes unacknowledged"), std::string::npos) << log;
    api_test_set_capture(nullptr);
}

// No bound (0): nothing is ever run down.
TEST_F(BeSched, WithoutABoundUnacknowledgedOutcomesAreKept)
{
    listen_unacked_rundown();
    struct limit_t {
        uint32_t keep = crm_config()->be_unacked_tx_limit;
        ~limit_t() { crm_config()->be_unacked_tx_limit = keep; }
    } restore;
    crm_config()->be_unacked_tx_limit = 0;
    crm_kr_block *k = krb(kPart7, crm_krs_active);
    k->use_journal = 0;
    crm_server_block *a = crmbe_create_srb(k, 920, 1, 920);
    for (int i = 0; i < 5; i++) {
        crm_tx_kr_block *t = tkb(kPart7);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->srb_ptr, a);
        t->enqs_to_sr = 1;
        t->sr_state = crm_tks_voted;
        t->jnl_state = zeb_tx_jnl_commit;
        crmbe_send_commit_to_sr(t);
    }
    dispatch();
    EXPECT_EQ(crmbe_find_srb_for_sr(nullptr, 920, 1), a);
    EXPECT_FALSE(a->unacked_rundown);
}

TEST_F(BeSched, KeyRangeBecomingActiveGivesWaitingTransactionsAServer)
{
    crm_kr_block *k = krb(kPart7, crm_krs_lcl_rec, 1);
    // A recovery back end is known: the key range takes transactions, but
    // they wait until it is active.
    knl_net_get_my_full_id(&k->rec_be);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->in_wait_q, (uint32_t)crm_wq_none);
    EXPECT_EQ(t->srb_ptr, nullptr);
    EXPECT_EQ(t->kr_state, (uint32_t)crm_krs_lcl_rec);

    crm_set_kr_state(kPart7, fdb, crm_krs_active, nullptr);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_active);
    EXPECT_EQ(t->kr_state, (uint32_t)crm_krs_active);
    EXPECT_NE(t->srb_ptr, nullptr);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_deq);

    // Unknown key ranges and a running recovery leave things as they are.
    crm_set_kr_state(0x01000055, fdb, crm_krs_active, nullptr);
    k->rec_next_tx_state = crm_rnt_wait_srs;
    crm_set_kr_state(kPart7, fdb, crm_krs_sec_act, nullptr);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_active);
    k->rec_next_tx_state = crm_rnt_done;
}

// A lone primary's shadow comes back to catch up: a transaction that came
// in alone and is still sending is aborted (the shadow never got its
// messages, and as a shadowed vote the catch-up copy would not look for
// it); one already voted keeps its lone vote for the copy; one that came
// in afterwards is the pair's and carries on.
TEST_F(BeSched, ShadowComingBackAbortsWhatCameInAloneAndIsStillSending)
{
    crm_kr_block *k = krb(kPart7, crm_krs_pri_lone, 2);
    crm_tx_kr_block *sending = tkb(kPart7);
    crm_tx_kr_block *voted = tkb(kPart7);
    ASSERT_NE(sending, nullptr);
    ASSERT_NE(voted, nullptr);
    voted->jnl_state = zeb_tx_jnl_voted;
    crm_be_tx_block *sending_tx = sending->betb_ptr;
    const uint32_t before = crm_config()->be_lone_txs_aborted;

    crm_set_kr_state(kPart7, fdb, crm_krs_pri_act, nullptr);
    EXPECT_EQ(k->kr_state, (uint32_t)crm_krs_pri_act);
    EXPECT_EQ(sending_tx->state, (uint32_t)crm_bts_abort);
    EXPECT_EQ(sending_tx->status, ZEB_STS_KRCATCHUP);
    EXPECT_EQ(crm_config()->be_lone_txs_aborted, before + 1);
    EXPECT_EQ(voted->kr_state, (uint32_t)crm_krs_pri_lone) << "its vote stays the lone one";
    EXPECT_NE(voted->betb_ptr->state, (uint32_t)crm_bts_abort);

    crm_tx_kr_block *later = tkb(kPart7);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->kr_state, (uint32_t)crm_krs_pri_act);
    crm_set_kr_state(kPart7, fdb, crm_krs_pri_act, nullptr);
    EXPECT_NE(later->betb_ptr->state, (uint32_t)crm_bts_abort);
    EXPECT_EQ(crm_config()->be_lone_txs_aborted, before + 1);
}

// Deleting a TKB: in pri_done the entry stays for the shadow, marked with
// a PRI_FORGET record; otherwise the whole entry goes; a recovery TKB's
// entry belongs to recovery.
TEST_F(BeSched, DeletedTkbLeavesPriForgetOrDeletesItsEntry)
{
    open_journal();
    crm_kr_block *k = krb(kPart7, crm_krs_pri_lone);
    struct {
        uint32_t jnl_state;
        uint32_t invocation;
        bool kept;
        uint32_t last_class;
    } cases[] = {
        {zeb_tx_jnl_pri_done, crm_original, true, CRM_JRC_PRI_FORGET},
        {zeb_tx_jnl_done, crm_original, false, 0},
        {zeb_tx_jnl_abort, crm_replay, false, 0},
        {zeb_tx_jnl_pri_done, crm_recovery, true, CRM_JRC_ENQ},
    };
    for (const auto &c : cases) {
        crm_tx_kr_block *t = tkb(kPart7);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(crm_jnl_write("BEFAC", &t->jnl_entry, &t->betb_ptr->tb_txdx, CRM_JRC_ENQ, &k->jnl_pjr_entry,
                                nullptr, nullptr),
                  ZEB_STS_OK);
        jnl_je_id_t entry = t->jnl_entry;
        t->jnl_state = c.jnl_state;
        t->invocation = c.invocation;
        t->sr_state = crm_tks_done;
        crm_config()->be_deferred_flush_reqd = ZEB_FALSE;
        crmbe_delete_tkb(t);
        EXPECT_TRUE(crm_q_empty(&k->tkb_q));
        EXPECT_EQ(crm_config()->be_deferred_flush_reqd != 0, c.invocation != crm_recovery);

        crm_jnl_record_hdr_t hdr;
        uint32_t cls = 0, len = 0;
        uint16_t nr = 1;
        zeb_status_t s = crm_jnl_read(&entry, &nr, &cls, nullptr, &hdr, nullptr, &len, nullptr);
        EXPECT_EQ(zeb_sts_ok(s), c.kept) << c.jnl_state << " " << c.invocation;
        if (c.kept) {
            EXPECT_EQ(cls, (uint32_t)CRM_JRC_ENQ);
            nr = 2;
            s = crm_jnl_read(&entry, &nr, &cls, nullptr, &hdr, nullptr, &len, nullptr);
            if (c.last_class == CRM_JRC_PRI_FORGET) {
                ASSERT_EQ(s, ZEB_STS_OK);
                EXPECT_EQ(cls, (uint32_t)CRM_JRC_PRI_FORGET);
                EXPECT_EQ(std::memcmp(hdr.fac_name, "BEFAC", 6), 0);
            } else {
                EXPECT_FALSE(zeb_sts_ok(s));
            }
            (void)crm_jnl_delete(&entry, 0, nullptr);
        }
    }
}

// A TKB deleted while its server still served it does not leave the server
// pointing at freed memory: the server is free again and the case counted.
TEST_F(BeSched, DeletingABoundTkbFreesItsServer)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    crm_tx_kr_block *t = tkb(kPart7);
    ASSERT_NE(t->srb_ptr, nullptr);
    crm_server_block *s = t->srb_ptr;
    crm_tx_kr_block *waiting = tkb(kPart7);
    EXPECT_EQ(waiting->in_wait_q, (uint32_t)crm_wq_get_server);
    uint32_t before = crm_g.anomalies;
    crmbe_delete_tkb(t);
    EXPECT_EQ(crm_g.anomalies, before + 1);
    // The freed server went straight to the transaction that waited.
    EXPECT_EQ(s->tkb_ptr, waiting);
    EXPECT_EQ(waiting->srb_ptr, s);
    EXPECT_EQ(k->nr_active_srb, 1u);
}

// The server freed last is the next one given out (it is the one most
// likely still running); a new server goes in behind the idle ones.
TEST_F(BeSched, TheServerFreedLastIsGivenOutFirst)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active);
    crm_server_block *s1 = crmbe_create_srb(k, 501, 1, 501);
    crm_server_block *s2 = crmbe_create_srb(k, 502, 1, 502);
    crm_server_block *s3 = crmbe_create_srb(k, 503, 1, 503);
    crm_tx_kr_block *a = tkb(kPart7), *b = tkb(kPart7);
    ASSERT_NE(a->srb_ptr, nullptr);
    ASSERT_NE(b->srb_ptr, nullptr);
    crm_server_block *sa = a->srb_ptr, *sb = b->srb_ptr;
    for (crm_server_block *freed_last : {sa, sb}) {
        crm_tx_kr_block *first = freed_last == sa ? b : a, *second = freed_last == sa ? a : b;
        crmbe_release_srb(first);
        first->srb_ptr = nullptr;
        crmbe_release_srb(second);
        second->srb_ptr = nullptr;
        crm_tx_kr_block *next = tkb(kPart7);
        EXPECT_EQ(next->srb_ptr, freed_last);
        crmbe_release_srb(next);
        next->srb_ptr = nullptr;
        ASSERT_TRUE(crmbe_get_srb(a));
        ASSERT_TRUE(crmbe_get_srb(b));
        sa = a->srb_ptr;
        sb = b->srb_ptr;
    }
    EXPECT_EQ(k->srb_free_q.count, 1u);
    (void)s1;
    (void)s2;
    (void)s3;
}

TEST_F(BeSched, TransactionTraceRecordsTkbs)
{
    ASSERT_EQ(rdm_trace_set_state(rdm_trq_txn, 1, 16), ZEB_STS_OK);
    krb(kPart7, crm_krs_active);
    crm_tx_dx_t d = txdx();
    crm_tx_kr_block *t = tkb(kPart7, 0, 1, &d);
    ASSERT_NE(t, nullptr);
    crmbe_delete_tkb(t);
    std::vector<std::string> texts;
    rdm_trace_queue_t *q = rdm_trace_root->trace_q[rdm_trq_txn];
    uint32_t ctx = 0;
    char tid[64];
    crm_tid_text(d.tx_id, tid, sizeof tid);
    while (auto *item = static_cast<rdm_txn_trace_t *>(rdm_find(q, rdm_dt_txn_trace, &ctx))) {
        texts.push_back(item->txn.trace_text);
        EXPECT_STREQ(item->txn.txid, tid);
        EXPECT_STREQ(item->txn.kr_state, "active");
        EXPECT_STREQ(item->txn.sr_state, "wait");
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"state change: q_to_get_server", "tkb created", "being deleted"}));
    ASSERT_EQ(rdm_trace_set_state(rdm_trq_txn, 0, 0), ZEB_STS_OK);
}

} // namespace
