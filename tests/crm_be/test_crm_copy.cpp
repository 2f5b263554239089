// Copies of a shadow recovery, in one process on a real journal: the
// primary's transactions are journalled as a primary alone journals them,
// the shadow's copy queries are answered by the real answering side
// (crm_jam_query_dispatch) from that journal, and the answers go through
// the response dispatcher as the journal access manager would hand them
// over.  What the copies leave is read back from the journal: the copies
// are entries of their own in the same journal.
#include "besched_fixture.h"
#include "jnlbe_fixture.h"

#include "crm/crm_rec.h"
#include "runtime/ddc.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace besched_test;

constexpr uint32_t kRecKrid = 0x05000042;  // the partition in the primary's journal
constexpr uint32_t kCtrKrid = 0x05000007;  // the same in the shadow's own journal
const jnl_je_id_t kPjr{1, 0x40};           // the shadow's partition record

struct sent_t {
    knl_net_full_id_t dest;
    std::vector<uint8_t> msg;
};
std::vector<sent_t> g_sent;
std::vector<std::vector<uint8_t>> g_answers;

crm_rec_qry_msg_t qry_of(const std::vector<uint8_t> &m)
{
    crm_rec_qry_msg_t q;
    std::memcpy(&q, m.data(), sizeof q);
    return q;
}
crm_rec_rsp_msg_t block_at(const std::vector<uint8_t> &m, size_t off)
{
    crm_rec_rsp_msg_t r{};
    std::memcpy(&r, m.data() + off, sizeof r);
    return r;
}
bool same_tx(const crm_tx_dx_t &a, const crm_tx_dx_t &b)
{
    return std::memcmp(a.tx_id, b.tx_id, sizeof a.tx_id) == 0;
}

class Copy : public BeSched {
protected:
    knl_net_full_id_t own{};
    rsc_ppb_t ppb{}; // a partition whose key range has no segments: the walk's descriptor
    uint32_t refused0 = 0;
    size_t answered = 0; // queries of g_sent answered so far

    void SetUp() override
    {
        BeSched::SetUp();
        static bool once = false;
        if (!once) {
            once = true;
            if (ddc_dtype_size(crm_dt_fr_block) == 0)
                crm_rblk_define_types();
            ASSERT_EQ(crm_rec_msg_first_call(), ZEB_STS_OK);
        }
        open_journal();
        knl_net_get_my_full_id(&own);
        crm_fr_block *frb = nullptr;
        ASSERT_EQ(crmbe_create_frb(nullptr, fdb, &frb), ZEB_STS_OK);
        g_sent.clear();
        g_answers.clear();
        answered = 0;
        crm_test_set_rec_capture(
            [](const knl_net_full_id_t *node, ncf_fdb_t *, const void *msg, uint32_t len) {
                const auto *b = static_cast<const uint8_t *>(msg);
                g_sent.push_back({*node, std::vector<uint8_t>(b, b + len)});
            },
            [](const qrm_rsp_id_t *, const void *msg, uint32_t len) {
                const auto *b = static_cast<const uint8_t *>(msg);
                g_answers.emplace_back(b, b + len);
            });
        crm_test_reset_rec_responses();
        crm_test_reset_rcv();
        crm_test_clear_call_log();
        crm_config()->be_rec_rsp_network_msg_bytes = 2 * 32671;
        refused0 = crm_config()->be_rec_msgs_refused;
    }
    void TearDown() override
    {
        clear_engine();
        while (auto *frb = static_cast<crm_fr_block *>(rdm_first(nullptr, crm_dt_fr_block)))
            crmbe_close_frb(frb);
        crm_test_set_rec_capture(nullptr, nullptr);
        crm_test_reset_rec_responses();
        crm_test_reset_rcv();
        BeSched::TearDown();
    }
    static void drain()
    {
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }
    uint32_t refused() const { return crm_config()->be_rec_msgs_refused - refused0; }
    static bool called(const std::string &what)
    {
        return std::string(crm_test_call_log()).find(what + " fac=BEFAC krid=0x01000007") != std::string::npos;
    }

    // A transaction as the primary alone journals it: n ENQs of len bytes
    // ("m<i>" and the text "T") of nr_tx ENQs in all, its VOTE, and the
    // records of its later states.
    jnl_je_id_t primary(const crm_tx_dx_t &t, uint32_t n, uint32_t nr_tx, uint32_t csn,
                        std::vector<uint32_t> later = {}, uint32_t krid = kRecKrid, uint32_t len = 5)
    {
        const char *fac = crm_fac_name(fdb, "");
        jnl_je_id_t e{0, 0};
        jnlbe_test::write_enqs(fac, &e, t, kPart7, n, "m", len);
        jnlbe_test::write_vote(fac, &e, t, krid, n, nr_tx, csn, crm_krs_pri_lone);
        for (uint32_t cls : later)
            EXPECT_EQ(crm_jnl_write(fac, &e, &t, cls, nullptr, nullptr, nullptr), ZEB_STS_OK);
        return e;
    }

    // The shadow's key range in shadow recovery from the own node's journal
    // (the primary's, here), its partition record in the own journal.
    crm_kr_block *shadow(jnl_je_id_t pjr = kPjr)
    {
        crm_kr_block *k = krb(kPart7, crm_krs_shd_rec);
        k->cached_ppb = &ppb;
        k->rec_be = own;
        k->rec_be_version = CRM_REC_VERSION_CURRENT;
        k->rec_next_tx_state = crm_rnt_idle;
        k->rec_krid = kRecKrid;
        k->ctr_be = own;
        k->ctr_krid = kCtrKrid;
        k->ctr_jnl_pjr_entry = pjr;
        k->ctr_next_tx_state = crm_rnt_done;
        return k;
    }
    void ask_copies(crm_kr_block *k)
    {
        size_t before = g_sent.size();
        crmbe__req_next_copy_tx(k, nullptr);
        ASSERT_EQ(g_sent.size(), before + 1);
        ASSERT_EQ(qry_of(g_sent.back().msg).code, (uint32_t)rqm_copy_next_txs);
    }

    // The answering side's answer to a query.
    static std::vector<uint8_t> answer_of(const std::vector<uint8_t> &q, ncf_fdb_t *f, ncf_ndb_t *from)
    {
        g_answers.clear();
        qrm_rsp_id_t id{};
        std::vector<uint8_t> m = q;
        EXPECT_EQ(crm_jam_query_dispatch(&id, from, f, m.data(), (uint32_t)m.size()), ZEB_STS_OK);
        EXPECT_EQ(g_answers.size(), 1u);
        return g_answers.empty() ? std::vector<uint8_t>() : g_answers.front();
    }
    void dispatch(std::vector<uint8_t> m, zeb_status_t sts = ZEB_STS_OK)
    {
        EXPECT_EQ(crm_jam_response_dispatch(sts, m.data(), (uint32_t)m.size(), router, fdb), ZEB_STS_OK);
    }
    // Answers the next unanswered copy query; the answer it got.
    std::vector<uint8_t> answer_next_copy_query()
    {
        for (; answered < g_sent.size(); answered++) {
            if (qry_of(g_sent[answered].msg).code != rqm_copy_next_txs)
                continue;
            std::vector<uint8_t> a = answer_of(g_sent[answered++].msg, fdb, router);
            dispatch(a);
            return a;
        }
        ADD_FAILURE() << "no copy query to answer";
        return {};
    }
    // The primary confirms every copy-done query asked so far.
    void confirm_copies()
    {
        for (; answered < g_sent.size(); answered++) {
            crm_rec_qry_msg_t q = qry_of(g_sent[answered].msg);
            if (q.code != rqm_copy_tx_done)
                continue;
            std::vector<uint8_t> r(CRM_REC_RSP_LEN, 0);
            std::memcpy(r.data(), &q, sizeof q);
            dispatch(r);
        }
    }

    // The copy is made and confirmed; the partition layer makes the key
    // range secondary within the report.  The number of messages sent
    // before the confirmation.
    size_t copy_and_confirm_as_secondary(crm_kr_block *k)
    {
        crm_test_set_rcvrycmpl_hook([](crm_kr_block *kr) {
            crm_set_kr_state(kr->kr_id, kr->fac_id, crm_krs_sec_act, nullptr);
        });
        return copy_and_confirm(k);
    }
    // The same with the key range's state left to the test.
    size_t copy_and_confirm(crm_kr_block *k)
    {
        ask_copies(k);
        (void)answer_next_copy_query();
        drain();
        size_t served = g_sent.size();
        confirm_copies();
        drain();
        return served;
    }

    static crm_tx_copy_t *copy_of(crm_kr_block *k, const crm_tx_dx_t &t)
    {
        uint32_t ctx = 0;
        while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(k, crm_dt_tx_copy, &ctx)))
            if (same_tx(tcb->txdx, t))
                return tcb;
        return nullptr;
    }
    static uint32_t copies(crm_kr_block *k) { return crm_count_children(k, crm_dt_tx_copy); }
    // Answers every query sent from *served on but the copy walk's own
    // (answered by the steps above), round after round while new ones
    // come; at most 400 in all, so that a walk going round stops.
    void serve_queries(size_t *served)
    {
        for (int round = 0; round < 20 && *served < g_sent.size(); round++) {
            for (; *served < g_sent.size() && *served < 400; ++*served) {
                const uint32_t code = qry_of(g_sent[*served].msg).code;
                if (code != rqm_copy_next_txs && code != rqm_copy_tx_done)
                    dispatch(answer_of(g_sent[*served].msg, fdb, router));
            }
            drain();
        }
    }

    // The classes of an entry's records in order, and their headers.
    static std::vector<uint32_t> classes(const jnl_je_id_t &e, std::vector<crm_jnl_record_hdr_t> *hdrs = nullptr)
    {
        return jnlbe_test::record_classes(e, hdrs);
    }
    // The ENQ records of an entry: {kr_id, enq_nr, message}.
    struct enq_t {
        uint32_t kr_id, enq_nr;
        std::string msg;
    };
    static std::vector<enq_t> enqs(const jnl_je_id_t &e)
    {
        std::vector<enq_t> v;
        static uint8_t buf[CRM_JNL_MAX_DATA];
        for (uint16_t nr = 1; nr < 40; nr++) {
            uint16_t r = nr;
            uint32_t cls = CRM_JRC_ENQ, dlen = 0;
            crm_jnl_record_hdr_t h{};
            if (!zeb_sts_ok(crm_jnl_read(&e, &r, &cls, nullptr, &h, buf, &dlen, nullptr)) ||
                h.jrc_class != CRM_JRC_ENQ)
                continue;
            crm_enq_msg_data_t d;
            std::memcpy(&d, buf, sizeof d);
            v.push_back({d.kr_id, d.enq_nr, std::string(reinterpret_cast<char *>(buf) + sizeof d, 2)});
        }
        return v;
    }
    // Every record of the facility in the journal.
    uint32_t records_in_journal()
    {
        uint32_t ctx = 0, n = 0, cls = 0, dlen = 0;
        jnl_je_id_t e{0, 0};
        uint16_t recnr = 0;
        crm_jnl_record_hdr_t h{};
        static uint8_t buf[CRM_JNL_MAX_DATA];
        while (zeb_sts_ok(crm_jnl_read_next(&ctx, &e, &recnr, crm_fac_name(fdb, ""), 0, &cls, nullptr, nullptr, &h,
                                            buf, &dlen)))
            n++;
        return n;
    }
};

// One answer of several transactions: each becomes a copy entry of its own
// in the shadow's journal, its ENQs under this key range's id, and takes
// the primary's state (commit and pri_done end in pri_done, a vote stays a
// vote); the transaction of another key range is not copied; the end of the
// primary's journal ends the walk, which goes again while a copy is only
// voted; the copy waits for its copies to be confirmed before it is
// reported.
TEST_F(Copy, AnswerOfSeveralTransactionsIsWrittenIntoTheOwnJournal)
{
    crm_tx_dx_t done = txdx(), voted = txdx(), committed = txdx(), other = txdx();
    primary(done, 3, 3, 11, {CRM_JRC_PRI_DONE});
    primary(other, 1, 1, 12, {}, 0x05000077);
    primary(voted, 2, 4, 13);
    primary(committed, 1, 1, 14);
    crm_kr_block *k = shadow();
    ask_copies(k);
    std::vector<uint8_t> a = answer_next_copy_query();

    EXPECT_EQ(copies(k), 3u);
    EXPECT_EQ(copy_of(k, other), nullptr);
    EXPECT_EQ(k->rec_be_txs, 3u);
    // The answer ended with the primary's journal; the voted copy waits for
    // the primary's decision, and the walk goes again for it.
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_jnl);
    EXPECT_EQ(refused(), 0u);
    struct row_t {
        const crm_tx_dx_t *t;
        uint32_t n, csn, state;
        std::vector<uint32_t> records;
    };
    const row_t rows[] = {
        {&done, 3, 11, zeb_tx_jnl_pri_done, {CRM_JRC_ENQ, CRM_JRC_ENQ, CRM_JRC_ENQ, CRM_JRC_VOTE, CRM_JRC_PRI_DONE}},
        {&voted, 2, 13, zeb_tx_jnl_voted, {CRM_JRC_ENQ, CRM_JRC_ENQ, CRM_JRC_VOTE}},
        {&committed, 1, 14, zeb_tx_jnl_pri_done, {CRM_JRC_ENQ, CRM_JRC_VOTE, CRM_JRC_PRI_DONE}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.t->fe_user);
        crm_tx_copy_t *tcb = copy_of(k, *r.t);
        ASSERT_NE(tcb, nullptr);
        EXPECT_EQ(tcb->invocation, (uint32_t)crm_original);
        EXPECT_EQ(tcb->jnl_state, r.state);
        EXPECT_EQ(tcb->enqs_from_tr, r.n);
        EXPECT_EQ(tcb->commit_seq_nr, r.csn);
        EXPECT_NE(tcb->remember_jnl_entry.entry_nr, 0u) << "the primary's entry, for the copy-done query";
        std::vector<crm_jnl_record_hdr_t> hdrs;
        EXPECT_EQ(classes(tcb->copy_jnl_entry, &hdrs), r.records);
        for (const crm_jnl_record_hdr_t &h : hdrs) {
            EXPECT_EQ(h.pjr_entry.entry_nr, kPjr.entry_nr) << "under the shadow's partition record";
            EXPECT_EQ(std::memcmp(h.tx_id, r.t->tx_id, sizeof h.tx_id), 0);
        }
        std::vector<enq_t> e = enqs(tcb->copy_jnl_entry);
        ASSERT_EQ(e.size(), r.n);
        for (uint32_t i = 0; i < r.n; i++) {
            EXPECT_EQ(e[i].kr_id, kPart7) << "the ENQ names this key range again";
            EXPECT_EQ(e[i].enq_nr, i + 1);
            EXPECT_EQ(e[i].msg, "m" + std::to_string(i + 1));
        }
    }

    // The flushes: the vote gets its TRB; pri_done copies ask the primary
    // to confirm; until every copy is confirmed nothing is reported.
    drain();
    EXPECT_NE(copy_of(k, voted)->trb_ptr, nullptr);
    EXPECT_EQ(copy_of(k, done)->jnl_state, (uint32_t)zeb_tx_jnl_sec_done);
    uint32_t done_queries = 0;
    for (const sent_t &s : g_sent)
        done_queries += qry_of(s.msg).code == rqm_copy_tx_done ? 1 : 0;
    EXPECT_EQ(done_queries, 2u);
    confirm_copies();
    drain();
    EXPECT_EQ(copy_of(k, done), nullptr) << "confirmed and forgotten";
    EXPECT_EQ(copy_of(k, committed), nullptr);
    EXPECT_FALSE(called("rsc_rcvrycmpl")) << "the voted copy is not confirmed";
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_jnl);
}

// Copies that are all confirmed report the copy made.
TEST_F(Copy, ConfirmedCopiesReportTheCopyMade)
{
    crm_tx_dx_t t1 = txdx(), t2 = txdx();
    primary(t1, 2, 2, 21);
    primary(t2, 1, 1, 22, {CRM_JRC_PRI_DONE});
    crm_kr_block *k = shadow();
    ask_copies(k);
    answer_next_copy_query();
    drain();
    confirm_copies();
    drain();
    EXPECT_EQ(copies(k), 0u);
    EXPECT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_done);
    EXPECT_TRUE(k->rec_inprg) << "its copies wait for their recovery";
}

// A transaction larger than one answer goes on in the next from the last
// ENQ copied; sent again from its start once it is copied, it is passed
// over.
TEST_F(Copy, TransactionSplitAcrossAnswersContinuesAfterItsLastEnq)
{
    crm_tx_dx_t big = txdx(), small = txdx();
    primary(big, 13, 13, 31);
    primary(small, 1, 1, 32);
    // 280 bytes of block and 24 of each ENQ: eleven ENQs fit.
    crm_config()->be_rec_rsp_network_msg_bytes = 560;
    crm_kr_block *k = shadow();
    ask_copies(k);
    std::vector<uint8_t> a = answer_next_copy_query();
    ASSERT_EQ(a.size(), CRM_REC_RSP_LEN + 11 * 24u);
    crm_tx_copy_t *tcb = copy_of(k, big);
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(tcb->enqs_from_tr, 11u);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_sending);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_reqd) << "the next query is out";
    crm_rec_qry_msg_t q = qry_of(g_sent.back().msg);
    EXPECT_EQ(q.code, (uint32_t)rqm_copy_next_txs);
    EXPECT_TRUE(same_tx(q.txdx, big));
    EXPECT_EQ(q.record_nr, 11u);
    EXPECT_EQ(q.rsnsts, 13u);
    EXPECT_EQ(q.jnl_entry.entry_nr, tcb->remember_jnl_entry.entry_nr);

    answer_next_copy_query();
    EXPECT_EQ(tcb->enqs_from_tr, 13u);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_pri_done);
    std::vector<enq_t> e = enqs(tcb->copy_jnl_entry);
    ASSERT_EQ(e.size(), 13u);
    for (uint32_t i = 0; i < 13; i++)
        EXPECT_EQ(e[i].enq_nr, i + 1);
    for (int i = 0; i < 3 && k->rec_next_tx_state == crm_rnt_reqd; i++)
        answer_next_copy_query();
    EXPECT_NE(copy_of(k, small), nullptr);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_srs);

    // The walk from the start again: both are copied already.
    crm_config()->be_rec_rsp_network_msg_bytes = 2 * 32671;
    uint32_t records = records_in_journal();
    k->rec_next_tx_state = crm_rnt_idle;
    k->rec_next_ctxt = 0;
    ask_copies(k);
    answer_next_copy_query();
    EXPECT_EQ(records_in_journal(), records) << "nothing written twice";
    EXPECT_EQ(k->rec_be_txs, 2u);
    EXPECT_EQ(refused(), 0u);
}

// Before the key range's partition record is in the own journal a copy has
// nothing to stand under: the answer is kept, nothing asked, and handled
// when copied-transaction recovery ends.
TEST_F(Copy, AnswerBeforeThePartitionRecordIsKeptUntilCopiedRecoveryEnds)
{
    crm_tx_dx_t t = txdx();
    primary(t, 2, 2, 41, {CRM_JRC_PRI_DONE});
    crm_kr_block *k = shadow(jnl_je_id_t{0, 0});
    ask_copies(k);
    uint32_t records = records_in_journal();
    answer_next_copy_query();
    EXPECT_NE(k->ctr_pending_rsp, nullptr);
    EXPECT_EQ(copies(k), 0u);
    EXPECT_EQ(records_in_journal(), records);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_idle);
    EXPECT_EQ(g_sent.size(), 1u) << "no query until it is handled";

    // Copied-transaction recovery runs and ends, the partition record
    // written meanwhile.
    k->jnl_pjr_entry = jnl_je_id_t{7, 0x80};
    crmbe_start_copied_tx_recovery(k);
    ASSERT_EQ(qry_of(g_sent.back().msg).code, (uint32_t)rqm_get_next_tx);
    crm_rec_rsp_msg_t end{};
    std::memcpy(&end.qry, g_sent.back().msg.data(), sizeof end.qry);
    end.qry.next_ctxt = 0;
    end.qry.recovery_retry_limit = ctrc_done;
    std::vector<uint8_t> m(sizeof end);
    std::memcpy(m.data(), &end, sizeof end);
    dispatch(m);

    EXPECT_EQ(k->ctr_pending_rsp, nullptr);
    crm_tx_copy_t *tcb = copy_of(k, t);
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_pri_done);
    std::vector<crm_jnl_record_hdr_t> hdrs;
    EXPECT_EQ(classes(tcb->copy_jnl_entry, &hdrs).size(), 4u);
    ASSERT_FALSE(hdrs.empty());
    EXPECT_EQ(hdrs[0].pjr_entry.entry_nr, 7u) << "under the partition record now written";
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_srs);
}

// The uncertain copies are offered the first blocks: one that is theirs
// settles the copy with the primary's word and is not copied again; the
// blocks behind are copied.  An answer with no transaction at all tells the
// uncertain copies the primary no longer has theirs.
TEST_F(Copy, UncertainCopiesAreSettledByTheirBlocksOrByTheEnd)
{
    crm_tx_dx_t unsure = txdx(), fresh = txdx();
    primary(unsure, 1, 1, 51);
    primary(fresh, 1, 1, 52);
    crm_kr_block *k = shadow();
    auto uncertain = [&](const crm_tx_dx_t &t, uint32_t state) {
        crm_rec_rsp_msg_t r{};
        r.qry.txdx = t;
        r.qry.rec_krid = kRecKrid;
        r.first_kr_enq = 1;
        r.nr_kr_enqs = 1;
        crm_tx_copy_t *tcb = crmbe_create_tcb(k, nullptr, &r);
        tcb->invocation = crm_recovery;
        tcb->jnl_state = state;
        tcb->enqs_from_tr = 1;
        return tcb;
    };
    crm_tx_copy_t *u = uncertain(unsure, zeb_tx_jnl_voted);
    ask_copies(k);
    answer_next_copy_query();
    EXPECT_TRUE(u->incmpl_tx_synched);
    EXPECT_EQ(u->jnl_state, (uint32_t)zeb_tx_jnl_commit) << "the primary committed it";
    EXPECT_EQ(u->invocation, (uint32_t)crm_recovery);
    crm_tx_copy_t *f = copy_of(k, fresh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->invocation, (uint32_t)crm_original);
    EXPECT_EQ(k->rec_be_txs, 1u) << "only the fresh one is copied";

    // Another shadow key range whose primary has nothing: its uncertain
    // copies hear the end.
    clear_engine();
    g_sent.clear();
    answered = 0;
    crm_test_clear_call_log();
    k = shadow();
    k->rec_krid = 0x05000099; // nothing of it in the journal
    crm_tx_copy_t *voted = uncertain(txdx(), zeb_tx_jnl_voted);
    crm_tx_copy_t *orphan = uncertain(txdx(), zeb_tx_jnl_sending);
    ask_copies(k);
    answer_next_copy_query();
    EXPECT_EQ(copies(k), 1u) << "the voted copy is aborted and gone";
    EXPECT_EQ(copy_of(k, voted->txdx), nullptr);
    EXPECT_TRUE(zeb_sts_same(orphan->status, ZEB_STS_ORPHANSHADTX));
    EXPECT_TRUE(called("rsc_rcvryincmpl")) << crm_test_call_log();
}

// A journal that fills while copying: the partial copy goes with its
// entry, the copy is marked so that the next copy query lets it go and the
// primary sends it again, and the copy ends failed.
TEST_F(Copy, JournalFullWhileCopyingDeletesThePartialCopy)
{
    crm_tx_dx_t t = txdx();
    primary(t, 3, 3, 61);
    crm_kr_block *k = shadow();
    ask_copies(k);
    std::vector<uint8_t> a = answer_of(g_sent.back().msg, fdb, router);
    answered = g_sent.size();
    std::vector<uint8_t> big(4000);
    uint32_t len = (uint32_t)big.size();
    std::memcpy(big.data() + 8, &len, 4);
    int failures = 0;
    for (int i = 0; i < 400 && failures < 2; i++) {
        jnl_je_id_t e{0, 0};
        if (!zeb_sts_ok(crm_jnl_write("BEFAC", &e, nullptr, CRM_JRC_PARTITION, nullptr, nullptr, big.data())))
            failures++;
    }
    ASSERT_EQ(failures, 2);
    dispatch(a);
    crm_tx_copy_t *tcb = copy_of(k, t);
    ASSERT_NE(tcb, nullptr);
    EXPECT_TRUE(zeb_sts_same(tcb->status, ZEB_STS_JOUFILFUL));
    EXPECT_TRUE(tcb->jnl_full_entry_deleted);
    EXPECT_EQ(tcb->copy_jnl_entry.entry_nr, 0u) << "no partial entry left";
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_sending);
    EXPECT_TRUE(called("rsc_rcvryfail")) << crm_test_call_log();

    // The next copy (a new recovery) starts without it.
    k->rec_next_tx_state = crm_rnt_idle;
    (void)crmbe_send_copy_query(rqm_copy_next_txs, k, nullptr);
    EXPECT_EQ(copy_of(k, t), nullptr);
}

// Whatever an answer holds that does not fit, nothing of it is taken: no
// copy, no record; it is counted and the copy ends failed.
TEST_F(Copy, MalformedAnswersChangeNothingButACounter)
{
    crm_tx_dx_t t1 = txdx(), t2 = txdx();
    primary(t1, 2, 2, 71);
    primary(t2, 1, 1, 72);
    const uint32_t second = CRM_REC_RSP_LEN + 2 * 24; // the second block
    auto put32 = [](std::vector<uint8_t> &m, size_t off, uint32_t v) { std::memcpy(m.data() + off, &v, 4); };
    struct row_t {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> forge;
    };
    const row_t rows[] = {
        {"block cut short", [&](std::vector<uint8_t> &m) { m.resize(second + 100); }},
        {"ENQ past the end", [&](std::vector<uint8_t> &m) { put32(m, CRM_REC_RSP_LEN + 12, 70000); }},
        {"key range of another partition",
         [&](std::vector<uint8_t> &m) { put32(m, second + offsetof(crm_rec_qry_msg_t, rec_krid), 0x05000043); }},
        {"more ENQs on the key range than the transaction has",
         [&](std::vector<uint8_t> &m) { put32(m, second + offsetof(crm_rec_rsp_msg_t, nr_tx_enqs), 0); }},
        {"ENQ of another first ENQ", [&](std::vector<uint8_t> &m) { put32(m, CRM_REC_RSP_LEN + 24 + 4, 0); }},
        {"a state the primary does not copy",
         [&](std::vector<uint8_t> &m) { put32(m, offsetof(crm_rec_qry_msg_t, jnl_state), zeb_tx_jnl_exception); }},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        clear_engine();
        g_sent.clear();
        answered = 0;
        crm_test_reset_rcv();
        crm_test_clear_call_log();
        crm_kr_block *k = shadow();
        ask_copies(k);
        std::vector<uint8_t> a = answer_of(g_sent.back().msg, fdb, router);
        ASSERT_EQ(block_at(a, second).qry.record_nr, 1u);
        r.forge(a);
        uint32_t records = records_in_journal(), before = crm_config()->be_rec_msgs_refused;
        dispatch(a);
        EXPECT_EQ(copies(k), 0u);
        EXPECT_EQ(records_in_journal(), records);
        EXPECT_EQ(crm_config()->be_rec_msgs_refused, before + 1);
        EXPECT_EQ(k->rec_be_txs, 0u);
        EXPECT_EQ(g_sent.size(), 1u) << "nothing asked on its word";
        EXPECT_TRUE(called("rsc_rcvryfail")) << crm_test_call_log();
    }
}

// The block walk never steps outside what it is given.
TEST_F(Copy, NextBlockStaysWithinTheAnswer)
{
    crm_tx_dx_t t1 = txdx(), t2 = txdx();
    primary(t1, 2, 2, 81);
    primary(t2, 1, 1, 82);
    crm_kr_block *k = shadow();
    ask_copies(k);
    std::vector<uint8_t> a = answer_of(g_sent.back().msg, fdb, router);
    ASSERT_EQ(a.size(), 3 * CRM_REC_RSP_LEN + 3 * 24u);
    EXPECT_EQ(crmbe_check_copy_blocks(a.data(), (uint32_t)a.size()), nullptr);
    const uint8_t *b2 = crmbe_next_copy_block(a.data(), (uint32_t)a.size());
    ASSERT_EQ(b2, a.data() + CRM_REC_RSP_LEN + 48);
    const uint8_t *end = crmbe_next_copy_block(b2, (uint32_t)(a.size() - (b2 - a.data())));
    ASSERT_EQ(end, a.data() + 2 * CRM_REC_RSP_LEN + 72);
    EXPECT_EQ(crmbe_next_copy_block(end, CRM_REC_RSP_LEN), nullptr) << "the last block";
    for (uint32_t cut = 0; cut < a.size(); cut += 7) {
        const uint8_t *n = crmbe_next_copy_block(a.data(), cut);
        EXPECT_TRUE(n == nullptr || n < a.data() + cut) << cut;
        EXPECT_NE(crmbe_check_copy_blocks(a.data(), cut), nullptr) << cut;
    }
}

// A transaction this node recovered from its own journal and the catch-up
// copies again.  A recovered TKB whose server has not committed it gives
// way to the copy (its server told to abort); one whose server was told to
// commit (or had committed before the restart) stays and finishes it: the
// transaction is applied here, and replaced it was delivered again from
// the copy.  So is one committed and forgotten here before the copy came
// (only the done table remembers it): its copy, once confirmed, leaves no
// entry for a restart to deliver again.
TEST_F(Copy, RecoveredTransactionCommittedAtItsServerIsNotReplacedByItsCopy)
{
    // done_here: no TKB any more, the transaction committed and forgotten
    // here (its own entry recovered and finished before the copy came).
    constexpr uint32_t done_here = 0xFFFFFFFFu;
    struct {
        uint32_t sr_state;
        bool stays;
    } cases[] = {
        {crm_tks_voted, false},
        {crm_tks_commit, true},
        {crm_tks_done, true},
        {done_here, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sr_state);
        crm_tx_dx_t t = txdx();
        primary(t, 1, 1, 21, {CRM_JRC_PRI_DONE});
        crm_kr_block *k = shadow();
        crm_tx_kr_block *r = nullptr;
        if (c.sr_state == done_here) {
            crmbe_done_insert(t.tx_id, 0xFFFFFFFFu);
        } else {
            ASSERT_EQ(crmbe_create_tkb(fdb, &t, nullptr, kPart7, 1, crm_recovery, 21, &r, 1, crm_krs_shd_rec, 0),
                      2);
            ASSERT_NE(r, nullptr);
            crmbe_remove_from_wait_q(r);
            r->jnl_node_id = own;
            r->jnl_entry = {4242, 0x40}; // its own entry, not the copy's
            r->jnl_state = c.sr_state == crm_tks_voted ? zeb_tx_jnl_voted : zeb_tx_jnl_commit;
            r->sr_state = c.sr_state;
        }
        ask_copies(k);
        (void)answer_next_copy_query();
        crm_tx_copy_t *tcb = copy_of(k, t);
        ASSERT_NE(tcb, nullptr) << "the copy is made either way";
        const jnl_je_id_t e = tcb->copy_jnl_entry;
        if (r != nullptr) {
            crm_tx_kr_block *now = nullptr;
            bool found = crmbe_find_tkb(t.tx_id, &now, kPart7, 1) && now == r && now->invocation == crm_recovery;
            EXPECT_EQ(found, c.stays);
        }
        // Confirmed to the primary, the copy of a transaction applied here
        // leaves nothing in the own journal that a restart could deliver
        // again; one that took over stays for its delivery.
        drain();
        confirm_copies();
        drain();
        EXPECT_EQ(copy_of(k, t), nullptr);
        EXPECT_EQ(jnlbe_test::record_classes(e).empty(), c.stays) << "copy entry " << e.entry_nr;
        clear_engine();
        crm_test_reset_rcv();
        g_sent.clear();
        answered = 0;
    }
}

} // namespace

namespace {

// A transaction the primary voted alone and had not decided when the copy
// walk passed it is copied voted.  The walk does not end there: it goes
// again (a second later) until the primary's state settles the copy, which
// then runs to its confirmation, and only then is the copy reported made.
TEST_F(Copy, CopyOfATransactionThePrimaryHadOnlyVotedIsSettledByAnotherWalk)
{
    crm_tx_dx_t t = txdx();
    const jnl_je_id_t pe = primary(t, 1, 2, 41); // another back end's message too: only voted
    crm_kr_block *k = shadow();
    ask_copies(k);
    (void)answer_next_copy_query();
    drain();
    crm_tx_copy_t *tcb = copy_of(k, t);
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_jnl) << "the walk waits to go again";
    EXPECT_NE(k->copy_req_timer_id, 0u);
    EXPECT_FALSE(called("rsc_rcvrycmpl")) << crm_test_call_log();

    // Still undecided at the next walk: it waits again.
    crmbe__req_next_copy_tx(k, nullptr);
    EXPECT_EQ(qry_of(g_sent.back().msg).next_ctxt, 0u) << "the walk starts over";
    (void)answer_next_copy_query();
    drain();
    EXPECT_EQ(tcb->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_jnl);

    // The primary commits it and its server acknowledges.
    jnl_je_id_t e = pe;
    ASSERT_EQ(crm_jnl_write(crm_fac_name(fdb, ""), &e, &t, CRM_JRC_PRI_DONE, nullptr, nullptr, nullptr), ZEB_STS_OK);
    crmbe__req_next_copy_tx(k, nullptr);
    (void)answer_next_copy_query();
    drain();
    confirm_copies();
    drain();
    EXPECT_EQ(copies(k), 0u) << "the copy ran to its confirmation";
    EXPECT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_done);
}

} // namespace

namespace {

std::vector<std::vector<uint32_t>> g_delivered; // the transactions given to a server, in order

// From now on every transaction given to a server is noted in g_delivered
// (emptied here) and stays where it is.
void record_delivered(void)
{
    g_delivered.clear();
    crm_test_set_delivery([](crm_tx_kr_block *t) {
        g_delivered.emplace_back(t->betb_ptr->tb_txdx.tx_id, t->betb_ptr->tb_txdx.tx_id + 7);
        return false;
    });
}

// A returning primary catches up as the shadow while the clients' load goes
// on: a transaction that came in live meanwhile has its primary's CSN (50)
// before the last copy is confirmed, and the partition layer makes the key
// range secondary-active within the report of the copy.  The copy (CSN 41)
// reaches the server only through copied-transaction recovery; the live
// transaction waits for it although both servers are free, and goes once
// that recovery has drained.  Served at the switch, it reached the server
// before the copy and the two members applied them in different orders.
TEST_F(Copy, LiveTransactionsWaitUntilTheCopiesAreDelivered)
{
    const crm_tx_dx_t copied = txdx(), live = txdx();
    primary(copied, 1, 1, 41, {CRM_JRC_PRI_DONE});
    crm_kr_block *k = shadow();
    k->use_journal = ZEB_FALSE; // the live vote is kept in memory
    add_srb(k, 100);
    add_srb(k, 101);
    record_delivered();
    auto order = [&] {
        std::vector<std::string> v;
        for (const auto &id : g_delivered)
            v.push_back(std::equal(id.begin(), id.end(), copied.tx_id) ? "copy"
                        : std::equal(id.begin(), id.end(), live.tx_id) ? "live"
                                                                        : "?");
        return v;
    };

    // The live transaction, all its messages in, and its PRI-VOTE.
    crm_tx_kr_block *l = tkb(kPart7, 0, 1, &live);
    ASSERT_NE(l, nullptr);
    l->all_enqs_rcvd = ZEB_TRUE;
    l->read_only = ZEB_FALSE;
    l->enqs_from_tr = 1;
    crm_vote_msg_t v{};
    v.hdr.code = crm_be_pri_vote_from_tr;
    v.hdr.txdx = live;
    v.data.kr_id = kPart7;
    v.data.first_kr_enq = l->first_enq_nr;
    v.data.state = (int8_t)zeb_tx_jnl_voted;
    v.data.commit_seq_nr = 50;
    v.data.kr_state = (uint8_t)crm_krs_pri_act;
    crmbe_pri_vote_from_tr(fdb, &v, router);
    EXPECT_EQ(l->commit_seq_nr, 50u);
    EXPECT_EQ(l->srb_ptr, nullptr) << "no server while the key range copies";

    // The copy; its confirmation ends the catch-up, and the partition
    // layer switches the key range within the report.
    size_t served = copy_and_confirm_as_secondary(k);
    ASSERT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    ASSERT_EQ(k->kr_state, (uint32_t)crm_krs_sec_act);
    EXPECT_TRUE(order().empty()) << "delivered before the copy: " << order()[0];
    EXPECT_EQ(l->srb_ptr, nullptr);
    EXPECT_EQ(l->in_wait_q, (uint32_t)crm_wq_copy_recovery);
    EXPECT_TRUE(k->rec_inprg);
    EXPECT_NE(k->ctr_next_tx_state, (uint32_t)crm_rnt_done) << "copied-transaction recovery runs";

    // Copied-transaction recovery: the walk of the own journal finds the
    // copy, which is read and given a server; the live one still waits.
    // (every query but the copy's own, which are answered above)
    auto serve = [&] {
        for (int round = 0; round < 20 && served < g_sent.size(); round++) {
            for (; served < g_sent.size(); served++) {
                const uint32_t code = qry_of(g_sent[served].msg).code;
                if (code != rqm_copy_next_txs && code != rqm_copy_tx_done)
                    dispatch(answer_of(g_sent[served].msg, fdb, router));
            }
            drain();
        }
    };
    serve();
    ASSERT_EQ(order(), std::vector<std::string>{"copy"});
    EXPECT_EQ(l->in_wait_q, (uint32_t)crm_wq_copy_recovery) << "the copy's server has not finished it";
    crm_tx_kr_block *c = nullptr;
    for (crm_qlink_t *q = crm_q_first(&k->tkb_q); q != nullptr; q = crm_q_next(&k->tkb_q, q))
        if (CRM_Q_ENTRY(q, crm_tx_kr_block, krb_link)->invocation == crm_recovery)
            c = CRM_Q_ENTRY(q, crm_tx_kr_block, krb_link);
    ASSERT_NE(c, nullptr);

    // Its server acknowledges it: the recovery has drained, and the live
    // transaction goes to a server.
    crmbe_process_sr_ack(c);
    serve();
    EXPECT_EQ(order(), (std::vector<std::string>{"copy", "live"}));
    EXPECT_FALSE(k->rec_inprg);
    EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_done);
}

// A returning back end receives the messages of a transaction its lone
// primary serves, and the primary commits it for the pair; the copy of it
// is made, but before copied-transaction recovery reaches the copy the
// primary dies: the back end takes over (the waiting TKB of the messages
// becomes the lone primary's), and then the old primary returns as its
// shadow.  The waiting TKB must not take the transaction down with it: the
// copy takes its place and reaches the server committed.  Aborted at the
// shadow's return, the abort stayed on the transaction, the copy was
// recovered aborted and the transaction, committed everywhere else, was
// lost here (the exactly-once run with a busy return saw it).  A lone
// transaction that no copy replaces is still aborted for the shadow once
// the copies are served, and never reaches a server.
TEST_F(Copy, CopyTakesThePlaceOfTheMessagesOfATransactionTakenOverBeforeItWasServed)
{
    const crm_tx_dx_t copied = txdx(), lone = txdx();
    primary(copied, 1, 1, 41, {CRM_JRC_COMMIT, CRM_JRC_PRI_DONE});
    crm_kr_block *k = shadow();
    add_srb(k, 100);
    add_srb(k, 101);
    record_delivered();
    auto delivered = [&](const crm_tx_dx_t &t) {
        return std::count_if(g_delivered.begin(), g_delivered.end(),
                             [&](const std::vector<uint32_t> &id) { return std::equal(id.begin(), id.end(), t.tx_id); });
    };

    // The messages of the transaction reach the recovering back end.
    crm_tx_kr_block *l = tkb(kPart7, 0, 1, &copied);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->jnl_state, (uint32_t)zeb_tx_jnl_sending);

    // The copy is made and confirmed; the partition layer makes the key
    // range secondary within the report, and copied-transaction recovery
    // starts (its queries stay unanswered for now).
    size_t served = copy_and_confirm_as_secondary(k);
    ASSERT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    ASSERT_TRUE(k->rec_inprg);
    crm_test_set_rcvrycmpl_hook(nullptr);

    // The primary dies: this node takes over, alone; a new transaction
    // comes in alone; then the old primary returns as the shadow.
    crm_set_kr_state(k->kr_id, k->fac_id, crm_krs_pri_act, nullptr);
    crm_set_kr_state(k->kr_id, k->fac_id, crm_krs_pri_lone, nullptr);
    crm_tx_kr_block *n = tkb(kPart7, 0, 1, &lone);
    ASSERT_NE(n, nullptr);
    crm_set_kr_state(k->kr_id, k->fac_id, crm_krs_pri_act, nullptr);
    crm_be_tx_block *betb = nullptr;
    ASSERT_TRUE(crmbe_find_betb(copied.tx_id, &betb));
    EXPECT_NE(betb->state, (uint32_t)crm_bts_abort) << "aborted while its copy was still to be served";
    EXPECT_EQ(delivered(copied), 0);

    // Copied-transaction recovery reaches the copy: it takes the waiting
    // TKB's place and is served, committed; the lone one is aborted, unserved.
    serve_queries(&served);
    EXPECT_EQ(delivered(copied), 1);
    ASSERT_TRUE(crmbe_find_betb(copied.tx_id, &betb));
    EXPECT_EQ(betb->state, (uint32_t)crm_bts_commit);
    crm_tx_kr_block *c = nullptr;
    for (crm_qlink_t *q = crm_q_first(&k->tkb_q); q != nullptr; q = crm_q_next(&k->tkb_q, q)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(q, crm_tx_kr_block, krb_link);
        if (same_tx(t->betb_ptr->tb_txdx, copied)) {
            EXPECT_EQ(c, nullptr) << "two TKBs of the transaction";
            c = t;
        }
    }
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->invocation, (uint32_t)crm_recovery);
    crmbe_process_sr_ack(c);
    serve_queries(&served);
    EXPECT_EQ(delivered(lone), 0);
    crm_be_tx_block *lb = nullptr;
    EXPECT_TRUE(!crmbe_find_betb(lone.tx_id, &lb) || lb->state == crm_bts_abort);
    EXPECT_FALSE(k->rec_inprg);
}

} // namespace

namespace {

// What reaches the servers, as the CSNs of the transactions named (0 for
// any other), in delivery order.
struct served_order_t {
    std::vector<std::pair<crm_tx_dx_t, uint32_t>> named;
    std::vector<uint32_t> operator()() const
    {
        std::vector<uint32_t> v;
        for (const auto &id : g_delivered) {
            uint32_t csn = 0;
            for (const auto &[t, c] : named)
                if (std::equal(id.begin(), id.end(), t.tx_id))
                    csn = c;
            v.push_back(csn);
        }
        return v;
    }
};
served_order_t record_deliveries(std::vector<std::pair<crm_tx_dx_t, uint32_t>> named)
{
    record_delivered();
    return served_order_t{std::move(named)};
}

// The servers acknowledge every recovered transaction they were given.
void ack_recovered(crm_kr_block *k)
{
    for (crm_qlink_t *q = crm_q_first(&k->tkb_q); q != nullptr;) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(q, crm_tx_kr_block, krb_link);
        q = crm_q_next(&k->tkb_q, q);
        if (t->invocation == crm_recovery && t->srb_ptr != nullptr && t->sr_state != crm_tks_done)
            crmbe_process_sr_ack(t);
    }
}

// The copy walk writes the catch-up's copies into the own journal in the
// order it finds them in the primary's, which need not be the primary's
// commit order (here the transaction journalled first committed second),
// and the walk of the own journal reads them in the order of their VOTE
// records.  They reach the servers lowest CSN first: the walk holds what
// it reads until its end.  Given servers as read, the pair's members
// applied the two in different orders.
TEST_F(Copy, CatchUpCopiesReachTheServersInThePrimarysCommitOrder)
{
    const crm_tx_dx_t second = txdx(), first = txdx();
    primary(second, 1, 1, 41, {CRM_JRC_PRI_DONE});
    primary(first, 1, 1, 40, {CRM_JRC_PRI_DONE});
    crm_kr_block *k = shadow();
    add_srb(k, 100);
    add_srb(k, 101);
    const served_order_t order = record_deliveries({{first, 40}, {second, 41}});
    size_t served = copy_and_confirm(k);
    ASSERT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    EXPECT_TRUE(k->ctr_hold_copies) << "the catch-up's walk holds what it reads";
    for (int round = 0; round < 4; round++) {
        serve_queries(&served);
        ack_recovered(k);
    }
    EXPECT_EQ(order(), (std::vector<uint32_t>{40, 41}));
    EXPECT_FALSE(k->ctr_hold_copies);
}

// While the copy walk has a pass to go (a copy of a transaction the
// primary had only voted), a copy's confirmation starts no walk of the
// own journal: a copy the next pass completes may come first in the
// primary's commit order.
TEST_F(Copy, NoCopyIsDeliveredWhileTheCopyWalkHasAPassToGo)
{
    const crm_tx_dx_t committed = txdx(), voted = txdx();
    primary(committed, 1, 1, 41, {CRM_JRC_PRI_DONE});
    primary(voted, 1, 2, 42); // another back end's message too: only voted
    crm_kr_block *k = shadow();
    ask_copies(k);
    (void)answer_next_copy_query();
    drain();
    confirm_copies();
    drain();
    EXPECT_EQ(copy_of(k, committed), nullptr) << "confirmed";
    ASSERT_NE(copy_of(k, voted), nullptr);
    EXPECT_EQ(k->rec_next_tx_state, (uint32_t)crm_rnt_wait_jnl) << "the walk waits to go again";
    EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_done) << "no walk of the own journal yet";
    EXPECT_FALSE(called("rsc_rcvrycmpl")) << crm_test_call_log();
}

} // namespace
namespace {

// The catch-up made in two passes: a transaction the primary had only
// voted (CSN 41) is copied voted by the first, and one the primary voted
// and committed between the passes (CSN 40) by the second, its VOTE record
// behind the first one's in the own journal.  The walk of the own journal
// starts only once the last copy is confirmed, reads past the block of the
// voted copy that its own class answers without the copy (it went on in
// the class before and was answered that block again, for good), and the
// copies reach the servers in the primary's commit order.
TEST_F(Copy, CopiesOfTwoPassesReachTheServersInThePrimarysCommitOrder)
{
    const crm_tx_dx_t first_voted = txdx(), committed_between = txdx(), older = txdx();
    primary(older, 1, 1, 39, {CRM_JRC_PRI_DONE});
    const jnl_je_id_t pe = primary(first_voted, 1, 2, 41); // another back end's message: only voted
    crm_kr_block *k = shadow();
    add_srb(k, 100);
    add_srb(k, 101);
    const served_order_t order = record_deliveries({{older, 39}, {committed_between, 40}, {first_voted, 41}});
    size_t served = 0;
    ask_copies(k);
    (void)answer_next_copy_query();
    drain();
    confirm_copies();
    drain();
    serve_queries(&served);
    EXPECT_TRUE(order().empty()) << "delivered while the copy walk had a pass to go";
    primary(committed_between, 1, 1, 40, {CRM_JRC_PRI_DONE});
    jnl_je_id_t e = pe;
    ASSERT_EQ(crm_jnl_write(crm_fac_name(fdb, ""), &e, &first_voted, CRM_JRC_PRI_DONE, nullptr, nullptr, nullptr),
              ZEB_STS_OK);
    crmbe__req_next_copy_tx(k, nullptr);
    (void)answer_next_copy_query();
    drain();
    confirm_copies();
    drain();
    ASSERT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    for (int round = 0; round < 5; round++) {
        serve_queries(&served);
        ack_recovered(k);
    }
    EXPECT_LT(g_sent.size(), 100u) << "the walk went round and round";
    EXPECT_EQ(order(), (std::vector<uint32_t>{39, 40, 41}));
    EXPECT_FALSE(k->ctr_hold_copies);
    EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_done) << "the walk ended";
}

} // namespace
namespace {

// A copy entry of the own journal whose transaction has ended here, in
// front of a catch-up's copy: one served through its block whose messages
// went while its entry waits for the forget (which the router, having
// forgotten the transaction while the primary was alone, may never send),
// or one aborted or set aside for the operator.  The walk of the own
// journal passes over it and serves the copy behind it.  Taken for a copy
// not confirmed yet, it ended the walk's class of intact copies, and every
// walk after it too: the copies behind it, committed on every other node,
// never reached this one (the exactly-once run with a busy return lost
// twenty to forty transactions so).
struct finished_entry_t {
    const char *name;
    std::vector<uint32_t> records; // written after its VOTE
    bool messages_deleted;
};

void PrintTo(const finished_entry_t &p, std::ostream *os)
{
    *os << p.name;
}

class CopyBehindAFinishedEntry : public Copy, public ::testing::WithParamInterface<finished_entry_t> {};

TEST_P(CopyBehindAFinishedEntry, IsServed)
{
    const finished_entry_t &p = GetParam();
    const crm_tx_dx_t ended = txdx(), copied = txdx();
    const char *fac = crm_fac_name(fdb, "");
    jnl_je_id_t fe{0, 0};
    jnlbe_test::write_enqs(fac, &fe, ended, kPart7, 1, "m", 5);
    jnlbe_test::write_vote(fac, &fe, ended, kCtrKrid, 1, 1, 38, crm_krs_shd_rec);
    for (uint32_t cls : p.records)
        ASSERT_EQ(crm_jnl_write(fac, &fe, &ended, cls, nullptr, nullptr, nullptr), ZEB_STS_OK);
    if (p.messages_deleted) {
        ASSERT_EQ(crm_jnl_delete(&fe, CRM_JRC_ENQ, nullptr), ZEB_STS_OK);
    }

    primary(copied, 1, 1, 41, {CRM_JRC_PRI_DONE});
    crm_kr_block *k = shadow();
    add_srb(k, 100);
    add_srb(k, 101);
    const served_order_t order = record_deliveries({{ended, 38}, {copied, 41}});
    size_t served = copy_and_confirm(k);
    ASSERT_TRUE(called("rsc_rcvrycmpl")) << crm_test_call_log();
    for (int round = 0; round < 4; round++) {
        serve_queries(&served);
        ack_recovered(k);
    }
    EXPECT_EQ(order(), std::vector<uint32_t>{41}) << "the copy behind the " << p.name << " entry";
    EXPECT_FALSE(k->rec_inprg) << "the walk drained";
    EXPECT_EQ(k->ctr_next_tx_state, (uint32_t)crm_rnt_done);
    EXPECT_FALSE(classes(fe).empty()) << "the finished entry is left to its own end";
}

INSTANTIATE_TEST_SUITE_P(
    Ended, CopyBehindAFinishedEntry,
    ::testing::Values(finished_entry_t{"done", {CRM_JRC_PRI_DONE}, true},
                      finished_entry_t{"aborted", {CRM_JRC_ABORT}, true},
                      finished_entry_t{"exception", {CRM_JRC_EXCEPTION}, false}),
    [](const ::testing::TestParamInfo<finished_entry_t> &i) { return std::string(i.param.name); });

} // namespace
