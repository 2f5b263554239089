// The journal search for transactions to recover and the answering side of
// the recovery dialogue, in one process on a real journal: entries in each
// journal state are written, the search is run through the journal access
// manager's event, and recovery queries are answered as another node's
// back end would send them.  Every answer is put through the requester's
// own check (crmbe_check_rec_response), so a response that a recovering
// node would refuse fails here.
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
#include <set>
#include <string>
#include <vector>

namespace {

using namespace jnlman_test;
using namespace jnlbe_test;

std::vector<std::vector<uint8_t>> g_answers;

crm_tx_dx_t txdx(uint32_t seed)
{
    return numbered_txdx(0xA0000000u, seed);
}

constexpr uint32_t kKrid = 0x01000009;    // the partition, as the journal names it
constexpr uint32_t kRecKrid = 0x05000009; // the same, as a walk names it
constexpr uint32_t kCopyKrid = 0x05000042;

crm_rec_rsp_msg_t head(const std::vector<uint8_t> &m, size_t off = 0)
{
    crm_rec_rsp_msg_t r{};
    std::memcpy(&r, m.data() + off, sizeof r);
    return r;
}

class Rans : public JnlFixture {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *r1 = nullptr;
    knl_net_full_id_t own{};
    uint32_t refused0 = 0;

    void SetUp() override
    {
        JnlFixture::SetUp();
        define_types_once();
        zeb_test_once([] {
            ASSERT_EQ(crm_rec_msg_first_call(), ZEB_STS_OK);
            // The search's steps, as the engine's start-up listens for them.
            (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_TX_RCVY_FIND, crmbe_find_tx_to_recover_now,
                                "env_sbs_crm CRM_EVTNUM_TX_RCVY_FIND");
        });
        for (uint32_t sbs : {env_sbs_crm, env_sbs_ncf})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        env_set_process_role(env_role_acp);
        env_get_node_counters()->crm_be_recovery_protocol = CRM_REC_VERSION_CURRENT;
        knl_n2id_test_set_resolver(fwd, rev);
        jnl_all_disks_description_t r = make_request({{"DISK0", 1024, 2048}});
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        knl_net_get_my_full_id(&own);
        ncf_db_create_roots();
        fdb = ncf_add_facility("RANS", "r1", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        ncf_adr_t id;
        ASSERT_TRUE(zeb_sts_ok(knl_net_name_to_id("r1", &id)));
        r1 = ncf_add_node_to_facility(fdb, "r1", &id, NCF_ROLE_TR);
        ASSERT_NE(r1, nullptr);
        crm_tb_init();
        crm_test_set_send_capture([](ncf_fdb_t *, const void *, uint32_t, ncf_ndb_t *const *) {});
        crm_test_set_rec_capture(nullptr, [](const qrm_rsp_id_t *, const void *msg, uint32_t len) {
            const auto *b = static_cast<const uint8_t *>(msg);
            g_answers.emplace_back(b, b + len);
        });
        crm_test_reset_rec_responses();
        crm_config()->be_rec_rsp_network_msg_bytes = 2 * 32671;
        g_answers.clear();
        refused0 = crm_config()->be_rec_msgs_refused;
        // The journal must be open for writing the entries the search finds.
        ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    }

    void TearDown() override
    {
        delete_recovery_blocks();
        crm_test_set_send_capture(nullptr);
        crm_test_set_rec_capture(nullptr, nullptr);
        crm_test_reset_rec_responses();
        crm_test_set_search_progress_every(0);
        while (crm_jnl_find_jab(nullptr)->use_count != 0)
            crm_jnl_close(nullptr);
        drain();
        ncf_db_destroy();
        JnlFixture::TearDown();
    }

    static void drain()
    {
        for (int i = 0; i < 50; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }
    uint32_t refused() const { return crm_config()->be_rec_msgs_refused - refused0; }

    std::string oplog()
    {
        knl_flush_all_log_buffers();
        std::string all;
        if (fs::exists(root / "log"))
            for (auto &e : fs::directory_iterator(root / "log"))
                all += slurp(e.path());
        return all;
    }

    // An entry with n ENQ records; message i is "msg<i>" padded to len
    // bytes (len 0: no message), each with the text "T".
    jnl_je_id_t enqs(const crm_tx_dx_t &t, uint32_t n, uint32_t krid = kKrid, uint32_t len = 5)
    {
        jnl_je_id_t e{0, 0};
        write_enqs("RANS", &e, t, krid, n, "msg", len);
        return e;
    }
    void vote(jnl_je_id_t *e, const crm_tx_dx_t &t, uint32_t n, uint32_t nr_tx_enqs, uint32_t csn,
              uint32_t kr_state = crm_krs_active, uint32_t krid = kKrid)
    {
        write_vote("RANS", e, t, krid, n, nr_tx_enqs, csn, kr_state);
    }
    void record(jnl_je_id_t *e, const crm_tx_dx_t &t, uint32_t cls)
    {
        EXPECT_EQ(crm_jnl_write("RANS", e, &t, cls, nullptr, nullptr, nullptr), ZEB_STS_OK);
    }
    static std::vector<uint32_t> classes(const jnl_je_id_t &e) { return record_classes(e); }

    crm_fr_block *search()
    {
        EXPECT_EQ(crm_jam_event_handler(OPEN_JNL, &own, fdb), ZEB_STS_OK);
        drain();
        return crmbe_find_frb(nullptr, fdb);
    }
    static crm_tr_block *trb_of(const crm_tx_dx_t &t)
    {
        crm_be_tx_block *b = nullptr;
        if (!crmbe_find_betb(t.tx_id, &b) || b == nullptr)
            return nullptr;
        return static_cast<crm_tr_block *>(rdm_first(b, crm_dt_tr_block));
    }

    // A query as a recovering back end sends it, with data behind it.
    std::vector<uint8_t> query(uint32_t code, const crm_tx_dx_t *t = nullptr, std::vector<uint8_t> behind = {})
    {
        crm_rec_qry_msg_t q{};
        q.code = code;
        if (t != nullptr)
            q.txdx = *t;
        q.status = ZEB_STS_OK;
        q.rsp_be = own;
        q.kr_id = kKrid;
        q.kr_state = crm_krs_lcl_rec;
        std::vector<uint8_t> m(sizeof q + behind.size(), 0);
        std::memcpy(m.data(), &q, sizeof q);
        if (!behind.empty())
            std::memcpy(m.data() + sizeof q, behind.data(), behind.size());
        return m;
    }
    static crm_rec_qry_msg_t *q(std::vector<uint8_t> &m) { return reinterpret_cast<crm_rec_qry_msg_t *>(m.data()); }

    // The answer to a query; checked as the requester checks it.
    std::vector<uint8_t> ask(std::vector<uint8_t> m)
    {
        g_answers.clear();
        qrm_rsp_id_t id{};
        EXPECT_EQ(crm_jam_query_dispatch(&id, r1, fdb, m.data(), (uint32_t)m.size()), ZEB_STS_OK);
        EXPECT_EQ(g_answers.size(), 1u) << "exactly one answer";
        if (g_answers.empty())
            return std::vector<uint8_t>(CRM_REC_RSP_LEN, 0);
        std::vector<uint8_t> a = g_answers.front();
        EXPECT_EQ(crmbe_check_rec_response(a.data(), (uint32_t)a.size(), r1), ZEB_STS_OK)
            << "code " << q(m)->code << ", " << a.size() << " bytes";
        EXPECT_LE(a.size(), crm_config()->be_rec_rsp_network_msg_bytes);
        return a;
    }
    // The message of a single-ENQ answer.
    static std::string message(const std::vector<uint8_t> &a)
    {
        crm_rec_rsp_msg_t r = head(a);
        std::string m(reinterpret_cast<const char *>(a.data()) + CRM_REC_RSP_LEN, r.enqlen);
        return m.substr(0, m.find('\0'));
    }
};

// The search takes each entry by its state: an enqueued, unvoted part goes
// from the journal; a voted one and a committed one become TRBs that wait
// for recovery; an aborted one is aborted and let go.  An entry of two
// votes is taken once.  The operator hears the start, the progress every N
// entries (not one line per transaction) and the end with the count.
TEST_F(Rans, SearchFindsTheTransactionsToRecover)
{
    crm_tx_dx_t unvoted = txdx(1), voted = txdx(2), committed = txdx(3), aborted = txdx(4), twice = txdx(5);
    jnl_je_id_t e_unvoted = enqs(unvoted, 2);
    jnl_je_id_t e_voted = enqs(voted, 2);
    vote(&e_voted, voted, 2, 4, 7);
    jnl_je_id_t e_committed = enqs(committed, 3);
    vote(&e_committed, committed, 3, 5, 8);
    record(&e_committed, committed, CRM_JRC_COMMIT);
    jnl_je_id_t e_aborted = enqs(aborted, 1);
    record(&e_aborted, aborted, CRM_JRC_ABORT);
    jnl_je_id_t e_twice = enqs(twice, 1);
    vote(&e_twice, twice, 1, 3, 7);
    vote(&e_twice, twice, 1, 3, 9);
    crm_test_set_search_progress_every(2);

    crm_fr_block *frb = search();
    ASSERT_NE(frb, nullptr);
    EXPECT_EQ(frb->read_jrc_class, 0x20A0Bu);
    EXPECT_EQ(frb->read_to_id, 0u) << "the search has ended";

    EXPECT_TRUE(classes(e_unvoted).empty()) << "an incomplete part is deleted";
    crm_tr_block *t_voted = trb_of(voted);
    ASSERT_NE(t_voted, nullptr);
    EXPECT_EQ(t_voted->rvy_jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(t_voted->enqs_from_tr, 2u);
    EXPECT_EQ(t_voted->commit_seq_nr, 7u);
    EXPECT_EQ(t_voted->betb_ptr->nr_tx_enqs, 4u);
    EXPECT_EQ(t_voted->frb_ptr, frb);
    crm_tr_block *t_committed = trb_of(committed);
    ASSERT_NE(t_committed, nullptr);
    EXPECT_EQ(t_committed->rvy_jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(t_committed->enqs_from_tr, 3u);
    crm_tr_block *t_twice = trb_of(twice);
    ASSERT_NE(t_twice, nullptr);
    EXPECT_EQ(t_twice->commit_seq_nr, 9u) << "taken at the last vote";
    EXPECT_EQ(crm_count_children(t_twice->betb_ptr, crm_dt_tr_block), 1u);
    // An aborted part is aborted here and stays, so that its recovering
    // node hears the outcome, until the router forgets it.
    crm_tr_block *t_aborted = trb_of(aborted);
    ASSERT_NE(t_aborted, nullptr);
    EXPECT_EQ(t_aborted->rvy_jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(t_aborted->betb_ptr->state, (uint32_t)crm_bts_abort);

    std::string log = oplog();
    EXPECT_NE(log.find("ommencing journal search"), std::string::npos) << log;
    EXPECT_NE(log.find("entries read"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t p = log.find("entries read"); p != std::string::npos; p = log.find("entries read", p + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << "five entries, a line every two";
    // Each line says how far of the whole journal: the total is taken when
    // the search starts, so the incomplete entry it deletes still counts.
    EXPECT_NE(log.find("2 entries read of 5 in the journal, 0 recoverable"), std::string::npos) << log;
    EXPECT_NE(log.find("4 entries read of 5 in the journal"), std::string::npos) << log;
    EXPECT_NE(log.find("completed. 4 recoverable transactions found"), std::string::npos) << log;

    // Opened again: searched again, without PREPARE records, nothing twice.
    EXPECT_EQ(crm_jam_event_handler(OPEN_JNL, &own, fdb), ZEB_STS_OK);
    drain();
    EXPECT_EQ(frb->read_jrc_class, 0x2020Bu);
    EXPECT_EQ(crm_count_children(frb, crm_dt_tr_block), 4u);
    EXPECT_EQ(crm_count_children(t_twice->betb_ptr, crm_dt_tr_block), 1u);

    // Closed: the TRBs go, the entries stay for the next recovery.
    EXPECT_EQ(crm_jam_event_handler(CLOSE_JNL, &own, fdb), ZEB_STS_OK);
    EXPECT_EQ(crmbe_find_frb(nullptr, fdb), nullptr);
    EXPECT_EQ(trb_of(voted), nullptr);
    EXPECT_FALSE(classes(e_voted).empty());
}

// A copy this node made as a shadow, done on its side and not yet
// forgotten by its primary, becomes a TCB of the journal; an entry that a
// running transaction of this node holds is not recovery's.
TEST_F(Rans, SearchKeepsCopiesAndLeavesLiveEntriesAlone)
{
    crm_tx_dx_t copy = txdx(6);
    jnl_je_id_t e = enqs(copy, 2, kCopyKrid);
    vote(&e, copy, 2, 2, 11, crm_krs_shd_rec, kCopyKrid);
    record(&e, copy, CRM_JRC_PRI_DONE);
    crm_fr_block *frb = search();
    ASSERT_NE(frb, nullptr);
    auto *tcb = static_cast<crm_tx_copy_t *>(rdm_first(frb, crm_dt_tx_copy));
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(tcb->krb_ptr, nullptr);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_pri_done);
    EXPECT_EQ(tcb->nr_kr_enqs, 2u);
    EXPECT_EQ(tcb->copy_jnl_entry.entry_nr, e.entry_nr);
    EXPECT_EQ(tcb->rec_krid, kCopyKrid);
    EXPECT_EQ(std::memcmp(tcb->txdx.tx_id, copy.tx_id, sizeof copy.tx_id), 0);
    EXPECT_EQ(crm_count_children(frb, crm_dt_tx_copy), 1u);

    // Asked for class 2 of its key range, the walk hands the copy over.
    std::vector<uint8_t> m = query(rqm_get_next_tx);
    q(m)->rec_krid = kCopyKrid;
    q(m)->rsnsts = ctrc_uncertain_copied_tx;
    crm_rec_rsp_msg_t r = head(ask(m));
    EXPECT_EQ(r.qry.recovery_retry_limit, (uint16_t)ctrc_uncertain_copied_tx);
    EXPECT_EQ(std::memcmp(r.qry.txdx.tx_id, copy.tx_id, sizeof copy.tx_id), 0);
    EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_pri_done);
    EXPECT_EQ(r.nr_kr_enqs, 2u);
    q(m)->next_ctxt = r.qry.next_ctxt;
    r = head(ask(m));
    EXPECT_EQ(r.qry.next_ctxt, 0u);
    EXPECT_EQ(r.qry.recovery_retry_limit, (uint16_t)ctrc_intact_copied_tx);
    crmbe_close_frb(frb);

    // A transaction this node runs (its TKB on the entry) is not deleted as
    // an incomplete part when the journal is searched again.
    crm_tx_dx_t live = txdx(7);
    jnl_je_id_t le = enqs(live, 1);
    crm_be_tx_block *b = crmbe_create_betb(fdb, &live);
    auto *tkb = static_cast<crm_tx_kr_block *>(rdm_create_noaudit(crm__sbs, b, crm_dt_tx_kr_block));
    std::memset(tkb, 0, sizeof *tkb);
    tkb->betb_ptr = b;
    tkb->jnl_node_id = own;
    tkb->jnl_entry = le;
    (void)search();
    EXPECT_EQ(classes(le).size(), 1u);
    EXPECT_EQ(trb_of(live), nullptr);
    rdm_delete_noaudit(crm__sbs, tkb);
}

// A recovering back end walks the journal: every transaction to recover
// once in class 0, with its first ENQ; the class word leads it through
// 2, 1, 3 to 4, and each class ends with next_ctxt 0.  Reads give each ENQ
// in order.
TEST_F(Rans, GetNextWalksEveryTransactionAndReadsItsEnqs)
{
    std::vector<crm_tx_dx_t> txs = {txdx(11), txdx(12), txdx(13)};
    for (size_t i = 0; i < txs.size(); i++) {
        jnl_je_id_t e = enqs(txs[i], (uint32_t)i + 2);
        vote(&e, txs[i], (uint32_t)i + 2, 9, 20 + (uint32_t)i);
    }
    ASSERT_NE(search(), nullptr);

    std::vector<uint8_t> m = query(rqm_get_next_tx);
    q(m)->rec_krid = kRecKrid;
    q(m)->rsnsts = ctrc_lcl_rec_classic;
    std::set<uint32_t> seen;
    std::vector<uint32_t> class_words;
    for (int guard = 0; guard < 20; guard++) {
        std::vector<uint8_t> a = ask(m);
        crm_rec_rsp_msg_t r = head(a);
        class_words.push_back(r.qry.recovery_retry_limit);
        if (r.qry.recovery_retry_limit == ctrc_done)
            break;
        if (r.qry.recovery_retry_limit == ctrc_lcl_rec_classic && r.qry.next_ctxt != 0) {
            EXPECT_TRUE(seen.insert(r.qry.txdx.tx_id[0]).second) << "each transaction once";
            EXPECT_EQ(r.qry.record_nr, 1u);
            EXPECT_EQ(message(a), "msg1");
            EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_voted);
            EXPECT_EQ(r.nr_tx_enqs, 9u);
        }
        q(m)->next_ctxt = r.qry.next_ctxt;
        q(m)->rsnsts = r.qry.recovery_retry_limit;
    }
    EXPECT_EQ(seen.size(), txs.size());
    ASSERT_FALSE(class_words.empty());
    EXPECT_EQ(class_words.back(), (uint32_t)ctrc_done);
    EXPECT_NE(std::find(class_words.begin(), class_words.end(), (uint32_t)ctrc_intact_copied_tx),
              class_words.end());

    // A walk that goes on names the key range as the answer to its start
    // did: from the partition record, in the partition's own form.
    q(m)->rec_krid = CRM_KRID_WITH_KIND(kRecKrid, CRM_KIND_PARTITION);
    q(m)->rsnsts = ctrc_lcl_rec_classic;
    q(m)->next_ctxt = 0;
    crm_rec_rsp_msg_t w = head(ask(m));
    EXPECT_EQ(w.qry.status, ZEB_STS_OK);
    EXPECT_EQ(w.qry.recovery_retry_limit, (uint32_t)ctrc_lcl_rec_classic);
    EXPECT_NE(w.qry.next_ctxt, 0u);

    // Reads: ENQ 2, 3, 4 of the third transaction, in order.
    crm_tr_block *trb = trb_of(txs[2]);
    ASSERT_NE(trb, nullptr);
    std::vector<uint8_t> rd = query(rqm_read_jnl, &txs[2]);
    q(rd)->jnl_entry = trb->jnl_entry;
    for (uint16_t nr = 1; nr < 4; nr++) {
        q(rd)->record_nr = nr;
        std::vector<uint8_t> a = ask(rd);
        crm_rec_rsp_msg_t r = head(a);
        EXPECT_EQ(r.qry.record_nr, nr + 1);
        EXPECT_EQ(message(a), "msg" + std::to_string(nr + 1));
        EXPECT_EQ(r.qry.status, ZEB_STS_OK);
        EXPECT_EQ(r.nr_kr_enqs, 4u);
    }
    // Past the last: the ENQ is missing, and the transaction goes back as
    // aborted with the reason.
    q(rd)->record_nr = 4;
    crm_rec_rsp_msg_t r = head(ask(rd));
    EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(r.qry.status, ZEB_STS_JNLENQMISSING);

    // A transaction with no block here: aborted, "commit status
    // unobtainable".
    crm_tx_dx_t none = txdx(99);
    std::vector<uint8_t> rn = query(rqm_read_jnl, &none);
    r = head(ask(rn));
    EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ((uint32_t)r.qry.status, 0xFF2E009Au);
}

// Writes of the decided state: commit writes COMMIT and commits once on
// disk; done deletes the messages; abort writes ABORT and lets the
// transaction go with its entry.  Each answer echoes the TRB's state.
TEST_F(Rans, WritesSettleTheTransaction)
{
    crm_tx_dx_t a = txdx(21), b = txdx(22);
    jnl_je_id_t ea = enqs(a, 2);
    vote(&ea, a, 2, 4, 30);
    jnl_je_id_t eb = enqs(b, 2);
    vote(&eb, b, 2, 4, 31);
    ASSERT_NE(search(), nullptr);

    std::vector<uint8_t> w = query(rqm_write_jnl, &a);
    q(w)->jnl_entry = ea;
    q(w)->next_ctxt = ctrc_lcl_rec_classic;
    q(w)->record_nr = 2;
    q(w)->jnl_state = zeb_tx_jnl_commit;
    std::vector<uint8_t> ans = ask(w);
    EXPECT_EQ(ans.size(), CRM_REC_RSP_LEN);
    EXPECT_EQ(head(ans).qry.jnl_state, (uint32_t)zeb_tx_jnl_commit);
    std::vector<uint32_t> cls = classes(ea);
    EXPECT_NE(std::find(cls.begin(), cls.end(), (uint32_t)CRM_JRC_COMMIT), cls.end());
    drain();
    q(w)->jnl_state = zeb_tx_jnl_done;
    EXPECT_EQ(head(ask(w)).qry.jnl_state, (uint32_t)zeb_tx_jnl_done);
    drain();
    cls = classes(ea);
    EXPECT_EQ(std::count(cls.begin(), cls.end(), (uint32_t)CRM_JRC_ENQ), 0) << "messages gone once done";

    std::vector<uint8_t> wb = query(rqm_write_jnl, &b);
    q(wb)->jnl_entry = eb;
    q(wb)->record_nr = 2;
    q(wb)->jnl_state = zeb_tx_jnl_abort;
    q(wb)->rsnsts = 0x40;
    crm_rec_rsp_msg_t r = head(ask(wb));
    EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(r.qry.rsnsts & 0x40u, 0x40u);
    cls = classes(eb);
    EXPECT_NE(std::find(cls.begin(), cls.end(), (uint32_t)CRM_JRC_ABORT), cls.end());
    EXPECT_EQ(std::count(cls.begin(), cls.end(), (uint32_t)CRM_JRC_ENQ), 0);
    crm_tr_block *tb = trb_of(b);
    ASSERT_NE(tb, nullptr);
    EXPECT_NE(tb->betb_ptr->state, (uint32_t)crm_bts_abort) << "not aborted before the flush";
    drain();
    tb = trb_of(b);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->betb_ptr->state, (uint32_t)crm_bts_abort);
    // The router's forget lets it go, with its entry.
    crm_be_tx_block *betb = tb->betb_ptr;
    betb->forget_in_prg = 1;
    crmbe_forget_tx_if_done(&betb);
    drain();
    EXPECT_EQ(trb_of(b), nullptr);
    EXPECT_TRUE(classes(eb).empty());

    // Again after it has gone: answered, as aborted, never an assertion.
    r = head(ask(wb));
    EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_abort);
}

// What another node sends may be wrong in any field: each such query is
// answered once, with an error status, traced and counted.
TEST_F(Rans, MalformedAndUnknownQueriesAreAnsweredAsErrors)
{
    crm_tx_dx_t t = txdx(31);
    jnl_je_id_t e = enqs(t, 1);
    vote(&e, t, 1, 2, 5);
    ASSERT_NE(search(), nullptr);
    knl_net_full_id_t other{};
    knl_net_make_phiv_id(0x0777, &other);

    struct row_t {
        const char *what;
        std::vector<uint8_t> msg;
    };
    std::vector<row_t> rows;
    {
        std::vector<uint8_t> m = query(rqm_read_jnl, &t);
        m.resize(100);
        rows.push_back({"shorter than a query", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_read_jnl, &t);
        q(m)->code = 9;
        rows.push_back({"code above 7", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_get_next_tx_v32);
        q(m)->recovery_retry_limit = 41;
        rows.push_back({"too many words announced", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_get_next_tx);
        rows.push_back({"a walk's start without its descriptor", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_read_jnl, &t);
        q(m)->rsp_be = other;
        rows.push_back({"a journal not open here", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_get_next_tx, nullptr, {0, 0, 0, 0});
        q(m)->rec_krid = 0x02000001;
        q(m)->next_ctxt = 1;
        rows.push_back({"a key range of a kind no walk takes", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_read_jnl, &t);
        q(m)->rsnsts = 7;
        rows.push_back({"a copy class above 4", m});
    }
    {
        std::vector<uint8_t> m = query(rqm_write_jnl, &t);
        q(m)->next_ctxt = ctrc_uncertain_copied_tx;
        q(m)->jnl_state = zeb_tx_jnl_commit;
        rows.push_back({"a copy write without a copy here", m});
    }
    for (const row_t &row : rows) {
        uint32_t before = refused();
        g_answers.clear();
        qrm_rsp_id_t id{};
        std::vector<uint8_t> m = row.msg;
        EXPECT_EQ(crm_jam_query_dispatch(&id, r1, fdb, m.data(), (uint32_t)m.size()), ZEB_STS_OK) << row.what;
        ASSERT_EQ(g_answers.size(), 1u) << row.what;
        crm_rec_rsp_msg_t r = head(g_answers.front());
        EXPECT_EQ(g_answers.front().size(), CRM_REC_RSP_LEN) << row.what;
        EXPECT_FALSE(zeb_sts_ok(r.qry.status)) << row.what;
        EXPECT_EQ(r.qry.next_ctxt, 0u) << row.what;
        EXPECT_EQ(refused(), before + 1) << row.what;
    }
    // A query without its facility.
    g_answers.clear();
    qrm_rsp_id_t id{};
    std::vector<uint8_t> m = query(rqm_read_jnl, &t);
    EXPECT_EQ(crm_jam_query_dispatch(&id, r1, nullptr, m.data(), (uint32_t)m.size()), ZEB_STS_OK);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_FALSE(zeb_sts_ok(head(g_answers.front()).qry.status));
    // The transaction is untouched by all of it.
    ASSERT_NE(trb_of(t), nullptr);
    EXPECT_EQ(trb_of(t)->rvy_jnl_state, (uint32_t)zeb_tx_jnl_voted);
}

// The copy response packs whole transactions while they fit: an ENQ that
// would pass the limit by one byte goes in the next response, one that
// reaches it exactly stays, and the walk ends with a closing entry.
TEST_F(Rans, CopyResponsesStayWithinTheLimit)
{
    crm_tx_dx_t t1 = txdx(41), t2 = txdx(42), other = txdx(43);
    jnl_je_id_t e1 = enqs(t1, 3, kCopyKrid);
    vote(&e1, t1, 3, 3, 50, crm_krs_pri_lone, kCopyKrid);
    jnl_je_id_t eo = enqs(other, 1, 0x05000077);
    vote(&eo, other, 1, 1, 51, crm_krs_pri_lone, 0x05000077);
    jnl_je_id_t e2 = enqs(t2, 2, kCopyKrid, 0); // messages without data: 24 bytes packed
    vote(&e2, t2, 2, 3, 52, crm_krs_pri_lone, kCopyKrid);
    ASSERT_NE(search(), nullptr);

    // Packed: 16 + 5 + "T" and its NUL = 23, so 24 bytes an ENQ.
    const uint32_t block1 = CRM_REC_RSP_LEN + 3 * 24;
    auto copy_query = [&](uint32_t next_ctxt) {
        std::vector<uint8_t> m = query(rqm_copy_next_txs, nullptr, std::vector<uint8_t>(8, 0));
        q(m)->rec_krid = kCopyKrid;
        q(m)->kr_state = crm_krs_shd_rec;
        q(m)->next_ctxt = next_ctxt;
        return m;
    };

    // Room for everything: both transactions (not the other key range's)
    // and the closing entry.
    std::vector<uint8_t> a = ask(copy_query(0));
    ASSERT_EQ(a.size(), block1 + CRM_REC_RSP_LEN + 2 * 24 + CRM_REC_RSP_LEN);
    crm_rec_rsp_msg_t b1 = head(a), b2 = head(a, block1), end = head(a, block1 + CRM_REC_RSP_LEN + 48);
    EXPECT_EQ(std::memcmp(b1.qry.txdx.tx_id, t1.tx_id, sizeof t1.tx_id), 0);
    EXPECT_EQ(b1.qry.record_nr, 3u);
    EXPECT_EQ(b1.nr_kr_enqs, 3u);
    EXPECT_EQ(std::memcmp(b2.qry.txdx.tx_id, t2.tx_id, sizeof t2.tx_id), 0);
    EXPECT_EQ(b2.qry.record_nr, 2u);
    EXPECT_EQ(end.qry.next_ctxt, 0u);
    uint32_t w0;
    std::memcpy(&w0, a.data() + CRM_REC_RSP_LEN, 4);
    EXPECT_EQ(w0, 2u) << "text length with its NUL";
    std::memcpy(&w0, a.data() + block1 + CRM_REC_RSP_LEN, 4);
    EXPECT_EQ(w0, 1u) << "an ENQ without data goes without its text";

    // Limit one byte short of the second transaction's first ENQ: the first
    // transaction, then the second's block without ENQs.
    crm_config()->be_rec_rsp_network_msg_bytes = block1 + CRM_REC_RSP_LEN + 24 - 1;
    a = ask(copy_query(0));
    ASSERT_EQ(a.size(), block1 + CRM_REC_RSP_LEN);
    b2 = head(a, block1);
    EXPECT_EQ(b2.qry.record_nr, 0u);
    EXPECT_NE(b2.qry.next_ctxt, 0u);
    // Exactly its size: it stays.
    crm_config()->be_rec_rsp_network_msg_bytes = block1 + CRM_REC_RSP_LEN + 24;
    a = ask(copy_query(0));
    ASSERT_EQ(a.size(), block1 + CRM_REC_RSP_LEN + 24);
    b2 = head(a, block1);
    EXPECT_EQ(b2.qry.record_nr, 1u);

    // The next query goes on with the incomplete transaction: its second ENQ
    // alone, then the end.
    std::vector<uint8_t> m = copy_query(b2.qry.next_ctxt);
    q(m)->txdx = b2.qry.txdx;
    q(m)->jnl_entry = b2.qry.jnl_entry;
    q(m)->record_nr = 1;
    q(m)->rsnsts = 2;
    a = ask(m);
    ASSERT_EQ(a.size(), CRM_REC_RSP_LEN + 24 + CRM_REC_RSP_LEN);
    crm_rec_rsp_msg_t c = head(a);
    EXPECT_EQ(c.qry.record_nr, 2u);
    crm_enq_msg_data_t h;
    std::memcpy(&h, a.data() + CRM_REC_RSP_LEN, sizeof h);
    EXPECT_EQ(h.enq_nr, 2u);
    EXPECT_EQ(head(a, CRM_REC_RSP_LEN + 24).qry.next_ctxt, 0u);
}

// A single-ENQ answer never passes the limit either: the message and its
// text exactly at the limit go; a record larger than any response is
// answered as the transaction's end, not cut.
TEST_F(Rans, SingleEnqAnswersRespectTheLimit)
{
    crm_tx_dx_t t = txdx(51);
    jnl_je_id_t e = enqs(t, 1, kKrid, 9000);
    vote(&e, t, 1, 2, 5);
    ASSERT_NE(search(), nullptr);
    std::vector<uint8_t> rd = query(rqm_read_jnl, &t);
    q(rd)->jnl_entry = e;
    crm_config()->be_rec_rsp_network_msg_bytes = CRM_REC_RSP_LEN + 9000 + 2;
    std::vector<uint8_t> a = ask(rd);
    EXPECT_EQ(a.size(), CRM_REC_RSP_LEN + 9000 + 2);
    EXPECT_EQ(head(a).enqlen, 9000u);
    crm_config()->be_rec_rsp_network_msg_bytes = CRM_REC_RSP_LEN + 9000 + 1;
    a = ask(rd);
    EXPECT_EQ(a.size(), CRM_REC_RSP_LEN);
    EXPECT_EQ(head(a).qry.jnl_state, (uint32_t)zeb_tx_jnl_abort);
}

} // namespace
