// Recovery's blocks on a back end, driven in one process on a real journal:
// the journal a recovery reads (FRB), the transactions found in it (TRB)
// and the copies of a primary's transactions in this shadow's journal
// (TCB).  Each state change is checked for the records it leaves in the
// entry, and for what it may cause only once the flush event has come:
// the vote to the router, the commit or abort of the transaction, the
// copy's next step.  Messages to the routers are caught
// (crm_test_set_send_capture), the copy machine's queries too
// (crmbe_test_set_tcb_query).
#include "jnlbe_fixture.h"

#include "crm/crm_int.h"
#include "crm/crm_rec.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace jnlman_test;
using namespace jnlbe_test;

std::vector<std::vector<uint8_t>> g_sent;
void capture(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    g_sent.emplace_back(b, b + len);
}
std::vector<crm_vote_msg_t> votes()
{
    std::vector<crm_vote_msg_t> v;
    for (const auto &m : g_sent)
        if (!m.empty() && m[0] == crm_tr_vote_from_be) {
            crm_vote_msg_t x{};
            std::memcpy(&x, m.data(), std::min(m.size(), sizeof x));
            v.push_back(x);
        }
    return v;
}

struct query_t {
    crm_tx_copy_t *tcb;
    uint32_t code, cls;
};
std::vector<query_t> g_queries;
zeb_status_t g_query_sts = ZEB_STS_OK;
zeb_status_t capture_query(crm_tx_copy_t *tcb, uint32_t code, uint32_t cls)
{
    g_queries.push_back({tcb, code, cls});
    return g_query_sts;
}

crm_tx_dx_t txdx(uint32_t seed)
{
    return numbered_txdx(0xC0000000u, seed);
}

constexpr uint32_t kKrid = 0x01000009;

class Rblk : public JnlFixture {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *r1 = nullptr;
    knl_net_full_id_t own{};
    std::vector<crm_kr_block *> krbs;
    uint32_t anomalies0 = 0;

    virtual jnl_all_disks_description_t disks() const { return make_request({{"DISK0", 1024, 2048}}); }

    void SetUp() override
    {
        JnlFixture::SetUp();
        define_types_once();
        for (uint32_t sbs : {env_sbs_crm, env_sbs_ncf})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        env_set_process_role(env_role_acp);
        knl_n2id_test_set_resolver(fwd, rev);
        jnl_all_disks_description_t r = disks();
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        knl_net_get_my_full_id(&own);
        ncf_db_create_roots();
        fdb = ncf_add_facility("RBLK", "jnlhost", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        ncf_adr_t id;
        ASSERT_TRUE(zeb_sts_ok(knl_net_name_to_id("r1", &id)));
        r1 = ncf_add_node_to_facility(fdb, "r1", &id, NCF_ROLE_TR);
        ASSERT_NE(r1, nullptr);
        ncf_get_fac(r1, fdb)->fac_event_bits |= ncf_fev_be_zeb_gain;
        crm_tb_init();
        crm_test_set_send_capture(capture);
        crmbe_test_set_tcb_query(capture_query);
        g_sent.clear();
        g_queries.clear();
        g_query_sts = ZEB_STS_OK;
        anomalies0 = crm_g.anomalies;
    }

    void TearDown() override
    {
        delete_recovery_blocks();
        for (crm_kr_block *k : krbs) {
            while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_first(k, crm_dt_tx_copy)))
                crmbe_delete_tcb(tcb);
            rdm_delete_noaudit(crm__sbs, k);
        }
        crm_test_set_send_capture(nullptr);
        crmbe_test_set_tcb_query(nullptr);
        while (crm_jnl_find_jab(nullptr)->use_count != 0)
            crm_jnl_close(nullptr);
        drain();
        ncf_db_destroy();
        JnlFixture::TearDown();
    }

    static void drain()
    {
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }
    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }

    crm_fr_block *open_frb()
    {
        crm_fr_block *frb = nullptr;
        EXPECT_EQ(crmbe_create_frb(nullptr, fdb, &frb), ZEB_STS_OK);
        return frb;
    }

    // An entry of the own journal with n ENQ records of the transaction.
    jnl_je_id_t entry_with_enqs(const crm_tx_dx_t &t, uint32_t n)
    {
        jnl_je_id_t e{0, 0};
        for (uint32_t i = 1; i <= n; i++) {
            const char data[] = "payload";
            crm_enq_msg_data_t d{kKrid, 1, i, (uint32_t)sizeof data - 1};
            std::vector<uint8_t> b(sizeof d + sizeof data, 0);
            std::memcpy(b.data(), &d, sizeof d);
            std::memcpy(b.data() + sizeof d, data, sizeof data - 1);
            EXPECT_EQ(crm_jnl_write("RBLK", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, b.data()), ZEB_STS_OK);
        }
        return e;
    }

    static std::vector<uint32_t> records(const jnl_je_id_t &e) { return record_classes(e); }
    static crm_vote_msg_data_t vote_record(const jnl_je_id_t &e)
    {
        crm_vote_msg_data_t v{};
        for (uint16_t nr = 1; nr < 20; nr++) {
            uint16_t r = nr;
            uint32_t cls = 0;
            crm_jnl_record_hdr_t h;
            uint8_t data[CRM_JNL_MAX_DATA];
            if (zeb_sts_ok(crm_jnl_read(&e, &r, &cls, nullptr, &h, data, nullptr, nullptr)) &&
                h.jrc_class == CRM_JRC_VOTE)
                std::memcpy(&v, data, sizeof v);
        }
        return v;
    }

    // A recovered transaction: its BETB (router r1), an entry with two ENQ
    // records, its TRB in the given state.
    crm_tr_block *recovered(uint32_t seed, uint32_t state = zeb_tx_jnl_sending, uint32_t krid = kKrid)
    {
        crm_fr_block *frb = crmbe_find_frb(nullptr, fdb);
        if (frb == nullptr)
            frb = open_frb();
        crm_tx_dx_t t = txdx(seed);
        crm_be_tx_block *b = crmbe_create_betb(fdb, &t);
        b->tr_ndbptr = r1;
        b->nr_tx_enqs = 4; // more than this key range's: the router decides
        jnl_je_id_t e = entry_with_enqs(t, 2);
        crm_tr_block *trb = nullptr;
        EXPECT_TRUE(crmbe_create_trb(b, nullptr, krid, 1, &e, &trb));
        trb->rvy_jnl_state = state;
        trb->enqs_from_tr = 2;
        trb->commit_seq_nr = 77;
        trb->kr_state = crm_krs_active;
        return trb;
    }
    static bool betb_exists(const crm_tx_dx_t &t)
    {
        crm_be_tx_block *b = nullptr;
        return crmbe_find_betb(t.tx_id, &b);
    }

    crm_kr_block *krb(const knl_net_full_id_t &ctr_be)
    {
        auto *k = static_cast<crm_kr_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_kr_block));
        std::memset(k, 0, sizeof *k);
        for (crm_qhead_t *q : {&k->srb_free_q, &k->srb_active_q, &k->tkb_q, &k->get_sr_wait_q, &k->ctr_wait_q})
            crm_q_init(q);
        k->kr_id = kKrid;
        k->crm_krid = CRM_KRID_WITH_KIND(kKrid, CRM_KIND_ENGINE_PARTITION);
        k->ctr_krid = 0x05000042;
        k->fac_id = fdb;
        k->kr_state = crm_krs_shd_rec;
        k->ctr_be = ctr_be;
        krbs.push_back(k);
        return k;
    }
    // A copy response of the primary for a transaction of n messages.
    static crm_rec_rsp_msg_t copy_rsp(const crm_tx_dx_t &t, uint32_t n, uint32_t state = zeb_tx_jnl_voted)
    {
        crm_rec_rsp_msg_t r{};
        r.qry.code = rqm_copy_next_txs;
        r.qry.txdx = t;
        r.qry.rec_krid = 0x05000042;
        r.qry.jnl_entry = jnl_je_id_t{900, 901};
        r.qry.jnl_state = state;
        r.first_kr_enq = 1;
        r.nr_kr_enqs = n;
        r.nr_tx_enqs = n;
        r.commit_seq_nr = 55;
        return r;
    }
    // A TCB of the own journal's copy of a transaction, its messages written.
    crm_tx_copy_t *copy(uint32_t seed, uint32_t n, uint32_t copied)
    {
        if (crmbe_find_frb(nullptr, fdb) == nullptr)
            (void)open_frb();
        crm_kr_block *k = krbs.empty() ? krb(own) : krbs.front();
        crm_rec_rsp_msg_t r = copy_rsp(txdx(seed), n);
        crm_tx_copy_t *tcb = crmbe_create_tcb(k, nullptr, &r);
        tcb->copy_jnl_entry = entry_with_enqs(tcb->txdx, copied);
        tcb->enqs_from_tr = copied;
        return tcb;
    }
};

// ---------------------------------------------------------------------
// FRB
// ---------------------------------------------------------------------

// The dump prints the blocks through their descriptors: these must lay
// out as the compiler does.
TEST_F(Rblk, DescriptorsMatchTheNativeLayouts)
{
    for (int32_t t : {crm_dt_fr_block, crm_dt_tr_block, crm_dt_tx_copy, crm_dt_jnl_access_block}) {
        ASSERT_NE(ddc_dtype_size(t), 0u) << t;
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << ddc_dtype_name(t);
    }
}

// One FRB per journal and facility, holding one use of the journal; its
// close lets its TRBs go without touching the journal, and their
// transactions with them, and gives the journal back.
TEST_F(Rblk, FrbIsMadeOnceAndClosesWithItsTrbs)
{
    crm_fr_block *a = open_frb();
    ASSERT_NE(a, nullptr);
    crm_fr_block *b = nullptr;
    ASSERT_EQ(crmbe_create_frb(&own, fdb, &b), ZEB_STS_OK);
    EXPECT_EQ(a, b) << "the own node by name or by NULL is one journal";
    EXPECT_EQ(crm_jnl_find_jab(nullptr)->use_count, 1u);
    EXPECT_EQ(crmbe_find_frb(nullptr, fdb), a);
    EXPECT_TRUE(a->own_node_jnl);
    for (uint32_t v : a->jnl_record_version)
        EXPECT_EQ(v, CRM_JNL_RECORD_VERSION);
    ncf_fdb_t other{};
    EXPECT_EQ(crmbe_find_frb(nullptr, &other), nullptr);

    // TRBs: made once per (transaction, journal, entry).
    crm_tr_block *t1 = recovered(1, zeb_tx_jnl_voted);
    crm_tx_dx_t id1 = t1->betb_ptr->tb_txdx;
    crm_tr_block *again = nullptr;
    jnl_je_id_t e1 = t1->jnl_entry;
    EXPECT_TRUE(crmbe_create_trb(t1->betb_ptr, &own, kKrid, 1, &e1, &again));
    EXPECT_EQ(again, t1);
    EXPECT_EQ(crmbe_find_trb(t1->betb_ptr, nullptr, &e1), t1);
    jnl_je_id_t none{e1.entry_nr + 100, 1};
    EXPECT_EQ(crmbe_find_trb(t1->betb_ptr, nullptr, &none), nullptr);
    // A TRB waiting on its flush when the FRB closes leaves the queue.
    crm_tr_block *t2 = recovered(2, zeb_tx_jnl_voted);
    crm_tx_dx_t id2 = t2->betb_ptr->tb_txdx;
    ASSERT_EQ(crmbe_set_trb_state(t2, zeb_tx_jnl_commit), ZEB_STS_OK);
    ASSERT_NE(t2->in_flushing_q, nullptr);

    crmbe_close_frb(a);
    EXPECT_EQ(crmbe_find_frb(nullptr, fdb), nullptr);
    EXPECT_FALSE(betb_exists(id1));
    EXPECT_FALSE(betb_exists(id2));
    EXPECT_EQ(crm_jnl_find_jab(nullptr)->use_count, 0u);
    EXPECT_TRUE(crm_q_empty(&crm_jnl_find_jab(nullptr)->trb_flush_waiters));
    drain(); // the close's flush event finds nobody
    // The transactions stay in the journal for the next recovery.
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    EXPECT_EQ(records(e1), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ}));
    crm_jnl_close(nullptr);

    // A TRB needs its journal open.
    crm_tx_dx_t t = txdx(3);
    crm_be_tx_block *betb = crmbe_create_betb(fdb, &t);
    crm_tr_block *no = nullptr;
    uint32_t before = anomalies();
    EXPECT_FALSE(crmbe_create_trb(betb, nullptr, kKrid, 1, &e1, &no));
    EXPECT_EQ(no, nullptr);
    EXPECT_EQ(anomalies(), before + 1);
}

// Older record versions are reported once each, four remembered; a
// version before 3.2 only when this node recovers with the newer protocol.
TEST_F(Rblk, RecordVersionsAreReportedOnceEach)
{
    uint32_t proto = env_get_node_counters()->crm_be_recovery_protocol;
    auto count = [&](const std::string &what) {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1))
            n++;
        return n;
    };
    const std::string rep = "JOUTXVERSION";
    const std::string unrec = "JOUTXUNRECOV";
    crm_fr_block *frb = open_frb();

    env_get_node_counters()->crm_be_recovery_protocol = CRM_REC_PROTOCOL_V32;
    crmbe_check_jnl_record_version(frb, 30199999u);
    crmbe_check_jnl_record_version(frb, 30199999u);
    EXPECT_EQ(count(rep), 0u) << "pre-3.2 on a 3.2 node: stored without a word";
    EXPECT_EQ(frb->jnl_record_version[0], 30199999u);
    EXPECT_EQ(frb->jnl_record_version[1], CRM_JNL_RECORD_VERSION);

    env_get_node_counters()->crm_be_recovery_protocol = CRM_REC_PROTOCOL_V40;
    crmbe_check_jnl_record_version(frb, 19980401u);
    EXPECT_EQ(count(rep), 1u);
    EXPECT_EQ(count(unrec), 1u);
    crmbe_check_jnl_record_version(frb, CRM_JNL_RECORD_VERSION); // the current one: nothing
    crmbe_check_jnl_record_version(frb, 40000000u);
    crmbe_check_jnl_record_version(frb, 40000000u);
    EXPECT_EQ(count(rep), 2u);
    EXPECT_EQ(count(unrec), 1u);
    // The fourth distinct version moves the mark back to the first slot,
    // whose version is then reported again.
    crmbe_check_jnl_record_version(frb, 40000001u);
    EXPECT_EQ(count(rep), 3u);
    EXPECT_EQ(frb->jnl_record_version[0], CRM_JNL_RECORD_VERSION);
    crmbe_check_jnl_record_version(frb, 40000000u);
    EXPECT_EQ(count(rep), 4u) << "the walk ends at the mark: reported again";
    EXPECT_EQ(frb->jnl_record_version[0], 40000000u);
    EXPECT_EQ(frb->jnl_record_version[1], CRM_JNL_RECORD_VERSION);
    crmbe_check_jnl_record_version(frb, 40000000u);
    EXPECT_EQ(count(rep), 4u);
    crmbe_check_jnl_record_version(frb, 30199999u);
    EXPECT_EQ(count(rep), 5u);
    EXPECT_EQ(count(unrec), 2u);
    env_get_node_counters()->crm_be_recovery_protocol = proto;
}

// ---------------------------------------------------------------------
// TRB machine
// ---------------------------------------------------------------------

// The vote: a VOTE record with the TRB's data at once, the vote to the
// router only after the flush.  Then the router's commit: a COMMIT
// record, the transaction committed after its flush; done deletes the
// messages, and the router's forget lets the TRB and its entry go.
TEST_F(Rblk, TrbVotesCommitsAndIsForgottenAfterItsFlushes)
{
    crm_tr_block *trb = recovered(10);
    crm_be_tx_block *betb = trb->betb_ptr;
    crm_tx_dx_t id = betb->tb_txdx;
    jnl_je_id_t e = trb->jnl_entry;

    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_voted), ZEB_STS_OK);
    EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(records(e), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ, CRM_JRC_VOTE}));
    crm_vote_msg_data_t v = vote_record(e);
    EXPECT_EQ(v.kr_id, kKrid);
    EXPECT_EQ(v.first_kr_enq, 1u);
    EXPECT_EQ(v.nr_kr_enqs, 2u);
    EXPECT_EQ(v.state, (int8_t)zeb_tx_jnl_voted);
    EXPECT_EQ(v.commit_seq_nr, 77u);
    EXPECT_EQ(v.nr_tx_enqs, 4u);
    EXPECT_EQ(v.kr_state, (uint8_t)crm_krs_active);
    EXPECT_NE(trb->in_flushing_q, nullptr);
    EXPECT_TRUE(votes().empty()) << "no vote before its record is on disk";

    drain();
    EXPECT_EQ(trb->in_flushing_q, nullptr);
    ASSERT_EQ(votes().size(), 1u);
    EXPECT_EQ(votes()[0].data.state, (int8_t)zeb_tx_jnl_voted);
    EXPECT_EQ(votes()[0].data.kr_id, kKrid);
    EXPECT_EQ(votes()[0].data.commit_seq_nr, 77u);
    EXPECT_EQ(betb->state, (uint32_t)crm_bts_vote);

    // Asking voted again of a committed TRB changes nothing.
    crm_msg_hdr_t commit{};
    commit.code = crm_be_commit_from_tr;
    commit.txdx = id;
    crmbe_commit_from_tr(fdb, &commit, r1);
    EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(records(e).back(), (uint32_t)CRM_JRC_COMMIT);
    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_voted), ZEB_STS_OK);
    EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_commit);
    drain();
    EXPECT_EQ(betb->state, (uint32_t)crm_bts_commit);
    EXPECT_TRUE(betb_exists(id)) << "kept until the router forgets";

    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_done), ZEB_STS_OK);
    EXPECT_EQ(records(e), (std::vector<uint32_t>{CRM_JRC_VOTE, CRM_JRC_COMMIT}));
    crm_msg_hdr_t forget = commit;
    forget.code = crm_be_forget_from_tr;
    crmbe_forget_from_tr(fdb, &forget, r1);
    EXPECT_TRUE(betb_exists(id)) << "the done flush is not in yet";
    drain();
    EXPECT_FALSE(betb_exists(id));
    EXPECT_TRUE(records(e).empty()) << "the whole entry went with the forgotten TRB";
    EXPECT_EQ(anomalies(), 0u);
}

// The router's abort: an ABORT record, the messages deleted, and the
// transaction aborted once that is on disk.
TEST_F(Rblk, TrbAbortDeletesTheMessagesAndAbortsAfterTheFlush)
{
    crm_tr_block *trb = recovered(20, zeb_tx_jnl_voted);
    crm_be_tx_block *betb = trb->betb_ptr;
    crm_tx_dx_t id = betb->tb_txdx;
    jnl_je_id_t e = trb->jnl_entry;
    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_abort), ZEB_STS_OK);
    EXPECT_EQ(records(e), (std::vector<uint32_t>{CRM_JRC_ABORT}));
    EXPECT_NE(betb->state, (uint32_t)crm_bts_abort);
    drain();
    ASSERT_TRUE(betb_exists(id));
    EXPECT_EQ(betb->state, (uint32_t)crm_bts_abort);
    EXPECT_TRUE(zeb_sts_same(betb->status, ZEB_STS_ABORT));
    // The router forgets it: the TRB and its entry go.
    crm_msg_hdr_t forget{};
    forget.code = crm_be_forget_from_tr;
    forget.txdx = id;
    crmbe_forget_from_tr(fdb, &forget, r1);
    EXPECT_FALSE(betb_exists(id));
    EXPECT_TRUE(records(e).empty());
}

// Each transition of the table, with the records the entry holds after it.
TEST_F(Rblk, TrbTransitions)
{
    using S = zeb_tx_jnl_state_t;
    constexpr uint32_t E = CRM_JRC_ENQ;
    struct row_t {
        const char *what;
        S from, to, expect;
        std::vector<uint32_t> recs;
        bool with_tcb = false;
    } rows[] = {
        {"sending to commit: ignored", zeb_tx_jnl_sending, zeb_tx_jnl_commit, zeb_tx_jnl_sending, {E, E}},
        {"commit to voted: ignored", zeb_tx_jnl_commit, zeb_tx_jnl_voted, zeb_tx_jnl_commit, {E, E}},
        {"exception to commit", zeb_tx_jnl_exception, zeb_tx_jnl_commit, zeb_tx_jnl_commit, {E, E, CRM_JRC_COMMIT}},
        {"done from abort: ignored", zeb_tx_jnl_abort, zeb_tx_jnl_done, zeb_tx_jnl_abort, {E, E}},
        {"voted to pri_done", zeb_tx_jnl_voted, zeb_tx_jnl_pri_done, zeb_tx_jnl_pri_done, {E, E, CRM_JRC_PRI_DONE}},
        {"sec_done to pri_done is done", zeb_tx_jnl_sec_done, zeb_tx_jnl_pri_done, zeb_tx_jnl_done, {}},
        {"commit to sec_done", zeb_tx_jnl_commit, zeb_tx_jnl_sec_done, zeb_tx_jnl_sec_done, {E, E, CRM_JRC_SEC_DONE}},
        {"commit to sec_done with a copy is done", zeb_tx_jnl_commit, zeb_tx_jnl_sec_done, zeb_tx_jnl_done, {}, true},
        {"pri_done to sec_done is done", zeb_tx_jnl_pri_done, zeb_tx_jnl_sec_done, zeb_tx_jnl_done, {}},
        {"pri_done to exception", zeb_tx_jnl_pri_done, zeb_tx_jnl_exception, zeb_tx_jnl_exception,
         {E, E, CRM_JRC_EXCEPTION}},
        {"sending to exception: ignored", zeb_tx_jnl_sending, zeb_tx_jnl_exception, zeb_tx_jnl_sending, {E, E}},
    };
    uint32_t seed = 100;
    for (const row_t &r : rows) {
        crm_tr_block *trb = recovered(seed++, r.from);
        crm_tx_copy_t *tcb = nullptr;
        if (r.with_tcb) {
            crm_kr_block *k = krbs.empty() ? krb(own) : krbs.front();
            tcb = crmbe_create_tcb(k, nullptr, nullptr);
            tcb->trb_ptr = trb;
            trb->p_tcb = tcb;
        }
        jnl_je_id_t e = trb->jnl_entry;
        EXPECT_EQ(crmbe_set_trb_state(trb, r.to), ZEB_STS_OK) << r.what;
        EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)r.expect) << r.what;
        EXPECT_EQ(records(e), r.recs) << r.what;
        if (r.with_tcb) {
            EXPECT_EQ(trb->p_tcb, nullptr) << r.what;
            EXPECT_EQ(rdm_first(krbs.front(), crm_dt_tx_copy), nullptr) << "the copy went: " << r.what;
        }
    }
    EXPECT_NE(log().find("JOUEXCWRIT"), std::string::npos);
    drain();
    EXPECT_EQ(anomalies(), 0u);
}

// A foreign manager's transaction votes to the router without a record,
// and its abort keeps the PREPARE data and tells the router after the
// flush.
TEST_F(Rblk, ForeignManagerTrbVotesByMessage)
{
    crm_tr_block *trb = recovered(30, zeb_tx_jnl_prepare, 0x06000001);
    crm_be_tx_block *betb = trb->betb_ptr;
    betb->state = crm_bts_vote;
    jnl_je_id_t e = trb->jnl_entry;
    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_voted), ZEB_STS_OK);
    EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(records(e), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ})) << "no VOTE record";
    ASSERT_EQ(votes().size(), 1u);
    EXPECT_EQ(votes()[0].data.kr_id, 0x06000001u);

    g_sent.clear();
    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_abort), ZEB_STS_OK);
    EXPECT_EQ(records(e), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ, CRM_JRC_ABORT}));
    EXPECT_TRUE(votes().empty());
    drain();
    ASSERT_FALSE(votes().empty()) << "the router hears of the abort";
    EXPECT_EQ(votes()[0].data.state, (int8_t)zeb_tx_jnl_abort);
}

// A prepared branch of a distributed transaction cannot be settled: no
// resource-manager layer exists.  The TRB says so and keeps its state and
// mark; only the vote, which settles nothing, goes on.
TEST_F(Rblk, PreparedDistributedTransactionIsNotSettledWithoutItsManager)
{
    crm_tr_block *trb = recovered(40, zeb_tx_jnl_voted);
    trb->dtx_prepared = 1;
    jnl_je_id_t e = trb->jnl_entry;
    uint32_t failures = fdb->fdb_cn_dtx_inquire_failure;
    for (uint32_t s : {zeb_tx_jnl_commit, zeb_tx_jnl_abort, zeb_tx_jnl_done}) {
        EXPECT_TRUE(zeb_sts_same(crmbe_set_trb_state(trb, s), ZEB_STS_FUNCNOTSUP)) << s;
        EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_voted) << s;
        EXPECT_TRUE(trb->dtx_prepared) << s;
    }
    EXPECT_EQ(fdb->fdb_cn_dtx_inquire_failure, failures + 3);
    EXPECT_EQ(records(e), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ}));
    EXPECT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_voted), ZEB_STS_OK);
    EXPECT_EQ(records(e).back(), (uint32_t)CRM_JRC_VOTE);
}

// A BETB deleted while its TRB waits for a flush takes the TRB off the
// journal's queue: the flush event finds nothing of it.
TEST_F(Rblk, DeletedTransactionLeavesTheFlushQueue)
{
    crm_tr_block *trb = recovered(50);
    crm_be_tx_block *betb = trb->betb_ptr;
    ASSERT_EQ(crmbe_set_trb_state(trb, zeb_tx_jnl_voted), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    EXPECT_EQ(jab->trb_flush_waiters.count, 1u);
    crmbe_delete_betb(betb);
    EXPECT_TRUE(crm_q_empty(&jab->trb_flush_waiters));
    drain();
    EXPECT_TRUE(votes().empty());
}

// ---------------------------------------------------------------------
// TCB machine
// ---------------------------------------------------------------------

// A copy votes with the primary's CSN, commits (with a COMMIT record only
// while messages are missing), gets its TRB once that is on disk; its
// pri_done is final after the flush, which tells the primary; pri_forget,
// once on disk, lets the copy go and its TRB keep the entry.
TEST_F(Rblk, CopyRunsFromVoteToPriForget)
{
    crm_tx_copy_t *tcb = copy(60, 3, 3);
    EXPECT_EQ(tcb->invocation, (uint32_t)crm_original);
    EXPECT_EQ(tcb->frb_ptr, crmbe_find_frb(nullptr, fdb));
    jnl_je_id_t e = tcb->copy_jnl_entry;
    EXPECT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_voted, 55), ZEB_STS_OK);
    EXPECT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_voted, 55), ZEB_STS_OK) << "the state it has";
    crm_vote_msg_data_t v = vote_record(e);
    EXPECT_EQ(v.kr_id, 0x05000042u);
    EXPECT_EQ(v.nr_kr_enqs, 3u);
    EXPECT_EQ(v.commit_seq_nr, 55u);
    EXPECT_EQ(v.nr_tx_enqs, 3u);
    EXPECT_EQ(v.kr_state, (uint8_t)crm_krs_shd_rec);
    EXPECT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_commit, 0), ZEB_STS_OK);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(records(e).back(), (uint32_t)CRM_JRC_VOTE) << "all copied: no COMMIT record";

    crm_jnl_start_flush(nullptr, nullptr, tcb, nullptr);
    EXPECT_EQ(tcb->trb_ptr, nullptr);
    drain();
    crm_tr_block *trb = tcb->trb_ptr;
    ASSERT_NE(trb, nullptr);
    EXPECT_EQ(trb->p_tcb, tcb);
    EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(trb->enqs_from_tr, 3u);
    EXPECT_EQ(trb->commit_seq_nr, 55u);
    EXPECT_EQ(trb->krid, kKrid);
    EXPECT_EQ(trb->jnl_entry.entry_nr, e.entry_nr);
    EXPECT_TRUE(crmbe_frb_has_shd_rec_trb(tcb->frb_ptr, kKrid));
    EXPECT_TRUE(crmbe_frb_has_shd_rec_trb(tcb->frb_ptr, CRM_KRID_WITH_KIND(kKrid, CRM_KIND_ENGINE_PARTITION)));
    EXPECT_FALSE(crmbe_frb_has_shd_rec_trb(tcb->frb_ptr, 0x01000001));
    crm_tx_dx_t id = tcb->txdx;
    crm_be_tx_block *betb = nullptr;
    ASSERT_TRUE(crmbe_find_betb(id.tx_id, &betb));

    EXPECT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_done, 0), ZEB_STS_OK);
    EXPECT_EQ(records(e).back(), (uint32_t)CRM_JRC_PRI_DONE);
    EXPECT_TRUE(g_queries.empty()) << "the primary hears only once it is on disk";
    drain();
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_sec_done);
    EXPECT_TRUE(tcb->copy_tx_done_in_progress);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].code, (uint32_t)rqm_copy_tx_done);

    EXPECT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_forget, 0), ZEB_STS_OK);
    EXPECT_EQ(records(e).back(), (uint32_t)CRM_JRC_PRI_FORGET);
    drain();
    EXPECT_EQ(rdm_first(krbs.front(), crm_dt_tx_copy), nullptr);
    EXPECT_EQ(trb->p_tcb, nullptr);
    EXPECT_EQ(crmbe_find_trb(betb, nullptr, &e), trb) << "the TRB keeps the entry";
    EXPECT_EQ(anomalies(), 0u);
}

// A copy with messages missing writes its COMMIT; an abort takes the
// copy's whole entry and its TRB; a state out of turn is refused.
TEST_F(Rblk, CopyCommitAbortAndRefusals)
{
    crm_tx_copy_t *part = copy(70, 3, 2);
    ASSERT_EQ(crmbe_set_tcb_jnl_state(part, zeb_tx_jnl_voted, 9), ZEB_STS_OK);
    ASSERT_EQ(crmbe_set_tcb_jnl_state(part, zeb_tx_jnl_commit, 0), ZEB_STS_OK);
    EXPECT_EQ(records(part->copy_jnl_entry).back(), (uint32_t)CRM_JRC_COMMIT);

    crm_tx_copy_t *ab = copy(71, 2, 2);
    jnl_je_id_t e = ab->copy_jnl_entry;
    ASSERT_EQ(crmbe_set_tcb_jnl_state(ab, zeb_tx_jnl_voted, 9), ZEB_STS_OK);
    crm_jnl_start_flush(nullptr, nullptr, ab, nullptr);
    drain();
    ASSERT_NE(ab->trb_ptr, nullptr);
    crm_be_tx_block *betb = ab->trb_ptr->betb_ptr;
    ASSERT_EQ(crmbe_set_tcb_jnl_state(ab, zeb_tx_jnl_abort, 0), ZEB_STS_OK);
    EXPECT_TRUE(records(e).empty());
    EXPECT_EQ(rdm_first(betb, crm_dt_tr_block), nullptr);
    uint32_t n = 0, ctx = 0;
    while (rdm_find(krbs.front(), crm_dt_tx_copy, &ctx) != nullptr)
        n++;
    EXPECT_EQ(n, 1u) << "only the committed copy is left";

    struct {
        uint32_t from, to;
    } refused[] = {{zeb_tx_jnl_sending, zeb_tx_jnl_commit},   {zeb_tx_jnl_voted, zeb_tx_jnl_pri_done},
                   {zeb_tx_jnl_commit, zeb_tx_jnl_pri_forget}, {zeb_tx_jnl_commit, zeb_tx_jnl_done},
                   {zeb_tx_jnl_sending, zeb_tx_jnl_abort},     {zeb_tx_jnl_pri_forget, zeb_tx_jnl_voted}};
    uint32_t before = anomalies();
    for (auto &r : refused) {
        part->jnl_state = r.from;
        EXPECT_TRUE(zeb_sts_same(crmbe_set_tcb_jnl_state(part, r.to, 0), ZEB_STS_INVSTATCHANGE)) << r.from << r.to;
        EXPECT_EQ(part->jnl_state, r.from);
    }
    EXPECT_EQ(anomalies(), before + 6);
}

// A copy whose journal is not open here writes through its journal node;
// a query that does not go leaves the state.  Without the dialogue the
// stand-in says so.
TEST_F(Rblk, CopyWithoutItsJournalAsksItsJournalNode)
{
    knl_net_full_id_t prim;
    ASSERT_TRUE(zeb_sts_ok(knl_net_name_to_id("prim", &prim)));
    crm_kr_block *k = krb(prim);
    crm_rec_rsp_msg_t r = copy_rsp(txdx(80), 2);
    crm_tx_copy_t *tcb = crmbe_create_tcb(k, nullptr, &r);
    EXPECT_EQ(tcb->frb_ptr, nullptr);
    EXPECT_TRUE(zeb_sts_same(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_voted, 1), ZEB_STS_INVJOUCHN));
    tcb->jnl_state = zeb_tx_jnl_commit;
    ASSERT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_done, 0), ZEB_STS_OK);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].code, (uint32_t)rqm_write_jnl);
    EXPECT_EQ(g_queries[0].cls, (uint32_t)CRM_JRC_PRI_DONE);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_pri_done);

    g_query_sts = ZEB_STS_JOUFILFUL;
    EXPECT_TRUE(zeb_sts_same(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_forget, 0), ZEB_STS_JOUFILFUL));
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_pri_done);
    EXPECT_TRUE(zeb_sts_same(tcb->status, ZEB_STS_JOUFILFUL));

    // The copy-done query that does not go leaves the copy to be retried.
    crmbe_test_set_tcb_query(nullptr);
    EXPECT_TRUE(zeb_sts_same(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_sec_done, 0), ZEB_STS_FUNCNOTSUP));
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_sec_done);
    EXPECT_FALSE(tcb->copy_tx_done_in_progress);
    EXPECT_EQ(tcb->invocation, (uint32_t)crm_retry);
}

// The primary's answer settles an uncertain copy, once.
TEST_F(Rblk, ReconciliationWithThePrimarysAnswer)
{
    struct row_t {
        const char *what;
        uint32_t tcb_state, answer;
        uint32_t expect;  // the TCB's state afterwards; 99: the TCB is gone
        bool flush;       // a flush of the TCB was started
    } rows[] = {
        {"voted, primary committed", zeb_tx_jnl_voted, zeb_tx_jnl_commit, zeb_tx_jnl_commit, true},
        {"voted, primary done", zeb_tx_jnl_voted, zeb_tx_jnl_done, zeb_tx_jnl_pri_done, true},
        {"voted, primary still voted", zeb_tx_jnl_voted, zeb_tx_jnl_voted, zeb_tx_jnl_voted, false},
        {"voted, primary aborted", zeb_tx_jnl_voted, zeb_tx_jnl_abort, 99, false},
        {"commit, primary pri_done", zeb_tx_jnl_commit, zeb_tx_jnl_pri_done, zeb_tx_jnl_pri_done, true},
        {"pri_done: the primary hears again", zeb_tx_jnl_pri_done, zeb_tx_jnl_pri_done, zeb_tx_jnl_sec_done, false},
    };
    uint32_t seed = 90;
    for (const row_t &r : rows) {
        g_queries.clear();
        crm_tx_copy_t *tcb = copy(seed++, 2, 1); // one message short: COMMIT written
        tcb->invocation = crm_recovery;
        ASSERT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_voted, 5), ZEB_STS_OK);
        if (r.tcb_state != zeb_tx_jnl_voted) {
            ASSERT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_commit, 0), ZEB_STS_OK);
        }
        if (r.tcb_state == zeb_tx_jnl_pri_done) {
            ASSERT_EQ(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_done, 0), ZEB_STS_OK);
        }
        // The flush of the set-up steps is not what is looked at.
        crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
        if (tcb->copy_jnl_flush_q != nullptr) {
            crm_q_remove(&jab->tcb_flush_waiters, &tcb->flush_link);
            tcb->copy_jnl_flush_q = nullptr;
        }
        crm_rec_rsp_msg_t other = copy_rsp(txdx(seed + 1000), 2, r.answer);
        EXPECT_FALSE(crmbe_resolve_tcb_with_rsp(tcb, &other)) << r.what;
        EXPECT_FALSE(tcb->incmpl_tx_synched) << r.what;
        crm_rec_rsp_msg_t ans = copy_rsp(tcb->txdx, 2, r.answer);
        ans.forget = 1;
        EXPECT_TRUE(crmbe_resolve_tcb_with_rsp(tcb, &ans)) << r.what;
        if (r.expect == 99) {
            uint32_t ctx = 0;
            bool found = false;
            while (auto *c = static_cast<crm_tx_copy_t *>(rdm_find(krbs.front(), crm_dt_tx_copy, &ctx)))
                found = found || c == tcb;
            EXPECT_FALSE(found) << r.what;
            continue;
        }
        EXPECT_EQ(tcb->jnl_state, r.expect) << r.what;
        EXPECT_EQ(tcb->copy_jnl_flush_q != nullptr, r.flush) << r.what;
        EXPECT_EQ(tcb->remember_jnl_entry.entry_nr, 900u) << r.what;
        // A second answer for the same transaction does nothing more.
        uint32_t state = tcb->jnl_state;
        size_t queries = g_queries.size();
        crm_rec_rsp_msg_t again = copy_rsp(tcb->txdx, 2, zeb_tx_jnl_abort);
        EXPECT_TRUE(crmbe_resolve_tcb_with_rsp(tcb, &again)) << r.what;
        EXPECT_EQ(tcb->jnl_state, state) << r.what;
        EXPECT_EQ(g_queries.size(), queries) << r.what;
        if (r.tcb_state == zeb_tx_jnl_pri_done) {
            ASSERT_EQ(g_queries.size(), 1u);
            EXPECT_EQ(g_queries[0].code, (uint32_t)rqm_copy_tx_done);
        }
    }
    drain();
    EXPECT_EQ(anomalies(), 0u);
}

// Without an answer the primary no longer has the transaction.
TEST_F(Rblk, ReconciliationWithoutAnAnswer)
{
    // voted: aborted, the copy and its entry gone.
    crm_tx_copy_t *v = copy(110, 2, 2);
    v->invocation = crm_recovery;
    jnl_je_id_t ve = v->copy_jnl_entry;
    ASSERT_EQ(crmbe_set_tcb_jnl_state(v, zeb_tx_jnl_voted, 5), ZEB_STS_OK);
    EXPECT_FALSE(crmbe_resolve_tcb_with_rsp(v, nullptr));
    EXPECT_TRUE(records(ve).empty());

    // pri_done: forgotten, pri_forget written, the copy gone after the flush.
    crm_tx_copy_t *p = copy(111, 2, 2);
    p->invocation = crm_recovery;
    ASSERT_EQ(crmbe_set_tcb_jnl_state(p, zeb_tx_jnl_voted, 5), ZEB_STS_OK);
    ASSERT_EQ(crmbe_set_tcb_jnl_state(p, zeb_tx_jnl_commit, 0), ZEB_STS_OK);
    ASSERT_EQ(crmbe_set_tcb_jnl_state(p, zeb_tx_jnl_pri_done, 0), ZEB_STS_OK);
    jnl_je_id_t pe = p->copy_jnl_entry;
    EXPECT_FALSE(crmbe_resolve_tcb_with_rsp(p, nullptr));
    EXPECT_TRUE(p->forget);
    EXPECT_EQ(p->jnl_state, (uint32_t)zeb_tx_jnl_pri_forget);
    EXPECT_EQ(records(pe).back(), (uint32_t)CRM_JRC_PRI_FORGET);

    // A retried copy asks the primary again, once at a time.
    crm_tx_copy_t *r = copy(112, 2, 2);
    r->invocation = crm_retry;
    r->jnl_state = zeb_tx_jnl_sec_done;
    g_queries.clear();
    EXPECT_FALSE(crmbe_resolve_tcb_with_rsp(r, nullptr));
    EXPECT_FALSE(crmbe_resolve_tcb_with_rsp(r, nullptr));
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].code, (uint32_t)rqm_copy_tx_done);
    EXPECT_EQ(r->jnl_state, (uint32_t)zeb_tx_jnl_sec_done);

    // A copy that never voted is an orphan, reported.
    crm_tx_copy_t *o = copy(113, 2, 1);
    o->invocation = crm_recovery;
    EXPECT_FALSE(crmbe_resolve_tcb_with_rsp(o, nullptr));
    EXPECT_TRUE(zeb_sts_same(o->status, ZEB_STS_ORPHANSHADTX));
    EXPECT_NE(log().find("no longer found on primary"), std::string::npos);
    drain();
    uint32_t n = 0, ctx = 0;
    while (rdm_find(krbs.front(), crm_dt_tx_copy, &ctx) != nullptr)
        n++;
    EXPECT_EQ(n, 2u) << "the retried and the orphan copies are left";
}

// ---------------------------------------------------------------------
// A full journal
// ---------------------------------------------------------------------

class RblkFull : public Rblk {
protected:
    jnl_all_disks_description_t disks() const override { return make_request({{"DISK0", 384, 384}}); }
    void fill()
    {
        std::vector<uint8_t> big(4000);
        uint32_t len = (uint32_t)big.size();
        std::memcpy(big.data() + 8, &len, 4);
        int failures = 0;
        for (int i = 0; i < 200 && failures < 2; i++) {
            jnl_je_id_t e{0, 0};
            if (!zeb_sts_ok(crm_jnl_write("RBLK", &e, nullptr, CRM_JRC_PARTITION, nullptr, nullptr, big.data())))
                failures++;
        }
        ASSERT_EQ(failures, 2);
    }
};

// A vote that cannot be written is no vote: the TRB stays unvoted and the
// router hears nothing; a copy's vote fails with its entry gone and says
// so.
TEST_F(RblkFull, VotesThatCannotBeWrittenCountForNothing)
{
    crm_tr_block *trb = recovered(120);
    crm_tx_copy_t *tcb = copy(121, 2, 2);
    fill();
    zeb_status_t sts = crmbe_set_trb_state(trb, zeb_tx_jnl_voted);
    EXPECT_TRUE(zeb_sts_same(sts, ZEB_STS_JOUFILFUL)) << std::hex << (unsigned)sts;
    EXPECT_EQ(trb->rvy_jnl_state, (uint32_t)zeb_tx_jnl_sending);
    EXPECT_EQ(trb->in_flushing_q, nullptr);
    drain();
    EXPECT_TRUE(votes().empty());

    sts = crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_voted, 3);
    EXPECT_TRUE(zeb_sts_same(sts, ZEB_STS_JOUFILFUL)) << std::hex << (unsigned)sts;
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_sending);
    EXPECT_TRUE(tcb->jnl_full_entry_deleted);
    EXPECT_TRUE(zeb_sts_same(tcb->status, ZEB_STS_JOUFILFUL));
}

} // namespace
