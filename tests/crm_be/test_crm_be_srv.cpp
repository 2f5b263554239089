// The back end's messages to and from servers, in process: what goes to a
// server is caught by the application layer's capture, what goes to the
// router by the engine's send capture; ENQ records are read back from a
// real journal file.
#include "../crm/crm_jnl_fixture.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "crm/crm_be_srv.h"
#include "crm/crm_int.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/evt.h"
#include "runtime/rdm_emgy.h"
#include "runtime/tim.h"

#include <string>
#include <vector>

namespace {

using namespace jnlman_test;

// One message caught on its way to a server. The bytes are copied, so a test can still read them
// after the sender has reused or freed its buffer.
struct to_server_t {
    uint32_t ipchdl;
    std::vector<uint8_t> bytes;
};
// Both lists are globals because the captures are plain functions with no context argument. SetUp
// empties them; tests with several steps clear them again so that indexes start at 0.
std::vector<to_server_t> g_srv;
std::vector<std::vector<uint8_t>> g_tr;

void capture_srv(uint32_t ipchdl, const void *msg, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(msg);
    g_srv.push_back({ipchdl, std::vector<uint8_t>(p, p + len)});
}

// The facility and the router list are ignored, so tests see what was sent but not to which node.
void capture_tr(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *)
{
    const auto *p = static_cast<const uint8_t *>(msg);
    g_tr.emplace_back(p, p + len);
}

// Reads a word in host byte order, by memcpy because the offset need not be aligned in the vector.
// An offset too near the end gives 0, so an expected 0 says something only once the message's size
// has been checked.
uint32_t u32(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v = 0;
    if (off + 4 <= b.size())
        std::memcpy(&v, b.data() + off, 4);
    return v;
}

// A range that runs past the end gives an empty string, so a short message fails the comparison
// instead of being read out of bounds.
std::string text(const std::vector<uint8_t> &b, size_t off, size_t n)
{
    return off + n <= b.size() ? std::string(b.begin() + (long)off, b.begin() + (long)(off + n)) : std::string();
}

// One facility with one active key range, three servers on it and one transaction (the BETB).
// Tests hang TKBs off the BETB and call the back end with them. The members are public so that the
// captureless lambdas in the row tables can reach them through a fixture pointer.
class CrmBeSrv : public crm_test::CrmJnlFixture {
public:
    ncf_fdb_t fdb{};
    ncf_ndb_t router{};
    crm_kr_block krb{};
    crm_server_block srb[3]{};
    crm_be_tx_block *betb = nullptr;
    // Indexed by the low 16 bits of a key range id, as cnt() does.
    std::vector<rsc_prt_counter_t> counters;
    knl_net_full_id_t own{};
    // The anomaly counter is global and only its growth matters here, so tests compare against
    // this starting value.
    uint32_t anomalies0 = 0;

    void SetUp() override
    {
        CrmJnlFixture::SetUp();
        knl_net_get_my_full_id(&own);
        crm_tb_init();
        crm_be_define_types();
        crm_jnl_define_types();

        // 64 slots go with a highest partition number of 63. The engine's global keeps a raw
        // pointer into the vector, so the vector must not be resized until TearDown has cleared
        // that pointer.
        counters.assign(64, rsc_prt_counter_t{});
        rsc_g.prt_counters = counters.data();
        rsc_g.max_partition = 63;

        fdb.fdb_id = 7;
        std::snprintf(fdb.fdb_f_name, sizeof fdb.fdb_f_name, "FAC");
        init_krb(&krb, 0x01000007u);
        // The servers get IPC handles 4100 to 4102 and channel words 0x00020005 to 0x00020007.
        // Tests tell by the handle which server a message went to.
        for (uint32_t i = 0; i < 3; i++)
            add_srb(&krb, &srb[i], 4100 + i, 0x00020005u + i, 0);

        crm_tx_dx_t t{};
        // Seven different words, 0xA0000000 to 0xA0000006, so that a shifted or swapped word of
        // the id shows up in a message.
        for (uint32_t i = 0; i < 7; i++)
            t.tx_id[i] = 0xA0000000u + i;
        t.tx_start_time.l1 = 11;
        std::snprintf(t.fe_user, sizeof t.fe_user, "alice");
        betb = crmbe_create_betb(&fdb, &t);
        betb->tr_ndbptr = &router;
        // Differs from the 0x22 that the outcome test puts in its TKBs, so the reasons word of a
        // message tells which block it was taken from.
        betb->rsnsts = 0x11;

        g_srv.clear();
        g_tr.clear();
        api_test_set_capture(capture_srv);
        crm_test_set_send_capture(capture_tr);
        crm_g.uncertain_tx_count = 0;
        crm_config()->be_immediate_commit = 0;
        // Taken last, so anomalies counted during the set-up are not charged to the test.
        anomalies0 = crm_g.anomalies;
    }

    void TearDown() override
    {
        // The search keeps its place in ctx; 0 starts it at the first TKB.
        uint32_t ctx = 0;
        while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
            // Queue entries and a recovered message that was not delivered are let go while the
            // TKB can still be found; after the BETB is deleted there is no way back to them.
            crm_rqe_delete_all(t);
            if (t->p_rec_enq != nullptr)
                RDM_FREE(crm__sbs, t->p_rec_enq);
        }
        crmbe_delete_betb(betb);
        // A commit still held hangs off the server block, which is a fixture member and not part
        // of the BETB, so it needs a free of its own.
        for (crm_server_block &s : srb)
            if (s.deferred_cmt_msg != nullptr)
                RDM_FREE(crm__sbs, s.deferred_cmt_msg);
        api_test_set_capture(nullptr);
        crm_test_set_send_capture(nullptr);
        // The counters die with the fixture, so the global must not go on pointing at them.
        rsc_g.prt_counters = nullptr;
        rsc_g.max_partition = 0;
        crm_g.uncertain_tx_count = 0;
        CrmJnlFixture::TearDown();
    }

    // The queue heads must be initialised before add_srb appends to the active queue.
    void init_krb(crm_kr_block *k, uint32_t krid)
    {
        for (crm_qhead_t *q : {&k->srb_free_q, &k->srb_active_q, &k->tkb_q, &k->get_sr_wait_q, &k->ctr_wait_q})
            crm_q_init(q);
        k->fac_id = &fdb;
        k->kr_id = krid;
        // A partition has a second id under which the engine knows it: 0x01000007 becomes
        // 0x05000007, the id the servers see. Other kinds keep theirs, so 0x04000001 stays as it
        // is.
        k->crm_krid = CRM_KRID_KIND(krid) == CRM_KIND_PARTITION ? CRM_KRID_WITH_KIND(krid, CRM_KIND_ENGINE_PARTITION)
                                                                  : krid;
        k->kr_state = crm_krs_active;
        k->use_journal = 1;
        k->csn_grouping = 1;
    }
    // Queues the server and counts it in one step. The count is separate from the queue, and the
    // rule for held commits on a lone primary goes by the count.
    static void add_srb(crm_kr_block *k, crm_server_block *s, uint32_t ipc, uint32_t chan, uint32_t sflags)
    {
        s->krb_ptr = k;
        s->mh_q_id = ipc;
        s->ch_id = chan;
        s->sflags = sflags;
        crm_q_append(&k->srb_active_q, &s->q_link);
        k->nr_active_srb++;
    }

    // The TKB is created under the BETB, which is how TearDown finds it again. Pass a null server
    // for a TKB that is still waiting for one.
    crm_tx_kr_block *make_tkb(crm_server_block *s, uint32_t first_enq = 1, crm_kr_block *k = nullptr)
    {
        auto *t = static_cast<crm_tx_kr_block *>(rdm_create_noaudit(crm__sbs, betb, crm_dt_tx_kr_block));
        std::memset(t, 0, sizeof *t);
        t->betb_ptr = betb;
        t->krb_ptr = k != nullptr ? k : &krb;
        t->srb_ptr = s;
        t->first_enq_nr = first_enq;
        // Copied once. A test that wants another key range state must set it before making the
        // TKB; a later change of the key range does not reach the TKB.
        t->kr_state = t->krb_ptr->kr_state;
        t->sr_state = crm_tks_deq;
        t->jnl_node_id = own;
        // The server points at the TKB made for it last, so a second TKB on the same server takes
        // the place of the first.
        if (s != nullptr)
            s->tkb_ptr = t;
        return t;
    }
    // A recovery TKB holding its recovered message, as recovery leaves it.
    crm_tx_kr_block *make_rec_tkb(crm_server_block *s, const std::string &msg)
    {
        crm_tx_kr_block *t = make_tkb(s);
        t->invocation = crm_recovery;
        // Allocated from the same subsystem TearDown frees it with. Delivery clears the pointer,
        // so TearDown frees only what was never delivered.
        t->p_rec_enq = RDM_MALLOC(crm__sbs, msg.size());
        std::memcpy(t->p_rec_enq, msg.data(), msg.size());
        t->rec_enq_len = (uint32_t)msg.size();
        return t;
    }

    // A record of the TKB's entry as the engine writes it: the 100-byte
    // header, the ENQ body, the message and its format text.
    void write_record(crm_tx_kr_block *t, uint32_t cls, const std::vector<uint8_t> &data)
    {
        crm_jnl_record_hdr_t h{};
        h.hdr_len = CRM_JNL_HDR_LEN;
        h.jrc_class = cls;
        std::memcpy(h.tx_id, betb->tb_txdx.tx_id, sizeof h.tx_id);
        std::snprintf(h.fac_name, sizeof h.fac_name, "FAC");
        // The header goes in as a piece of its own ahead of the data, and a piece of length 0 ends
        // the list.
        jnl_piece_t pieces[3] = {{CRM_JNL_HDR_LEN, &h}, {(uint32_t)data.size(), (void *)data.data()}, {0, nullptr}};
        // Records written for one TKB share its journal entry, so write order is the order in
        // which they are read back. A failing ASSERT leaves only this helper; the calling test
        // runs on.
        ASSERT_EQ(jnl_write_record(crm_jnl_find_jab(nullptr)->channel, &t->jnl_entry, cls, pieces), ZEB_STS_OK);
    }
    // buflen_said lets a record lie about its message length, for instance 1000 for a message of 5
    // bytes. The default ~0u means the true length.
    void write_enq(crm_tx_kr_block *t, uint32_t enq_nr, const std::string &msg, uint32_t buflen_said = ~0u)
    {
        crm_enq_msg_data_t b{krb.crm_krid, t->first_enq_nr, enq_nr, buflen_said != ~0u ? buflen_said
                                                                                        : (uint32_t)msg.size()};
        std::vector<uint8_t> d(sizeof b);
        std::memcpy(d.data(), &b, sizeof b);
        d.insert(d.end(), msg.begin(), msg.end());
        d.push_back(0); // an empty format text
        write_record(t, CRM_JRC_ENQ, d);
    }

    // A reply as a server hands it over: the header, the format text with its NUL, then the data
    // up to the end. Nothing in it gives the length of the format text, so the NUL is the only
    // border between the two.
    std::vector<uint8_t> reply_body(const std::string &fmt, const std::string &data, uint32_t compressed = 0)
    {
        api_reply_hdr_t h{};
        h.hdr.ipc_id = srb[0].mh_q_id;
        h.hdr.chanword = srb[0].ch_id;
        h.compressed = compressed;
        std::memcpy(h.tid.w, betb->tb_txdx.tx_id, sizeof h.tid.w);
        std::vector<uint8_t> b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        b.insert(b.end(), fmt.begin(), fmt.end());
        b.push_back(0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    // Looks at the key range id at the time of the call: 0x01000007 gives slot 7. A test that
    // changes krb.kr_id gets another slot.
    rsc_prt_counter_t &cnt() { return counters[krb.kr_id & 0xFFFFu]; }
    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }
};

// The TKB starts at message 3, not 1, so that the first message number in the header cannot be
// mistaken for a running count of what was sent. The count, enqs_to_sr, starts at 0 and moves on
// with each message delivered.
TEST_F(CrmBeSrv, MessagesOfATransactionAreReadBackFromTheJournalAndFramed)
{
    crm_tx_kr_block *t = make_tkb(&srb[0], 3);
    write_enq(t, 3, "first");
    write_enq(t, 4, "second!");

    ASSERT_TRUE(crmbe_send_enq_to_sr(t));
    ASSERT_EQ(g_srv.size(), 1u);
    const std::vector<uint8_t> &m = g_srv[0].bytes;
    EXPECT_EQ(g_srv[0].ipchdl, 4100u);
    // A header of 64 bytes, then the message alone: the format text that follows it in the record
    // is not sent.
    ASSERT_EQ(m.size(), 64u + 5u);
    EXPECT_EQ(u32(m, 0), 0x00020005u);         // the server's channel word
    EXPECT_EQ(u32(m, 4), 7u);                  // facility id
    EXPECT_EQ(u32(m, 8), (uint32_t)zeb_mt_msg1);
    EXPECT_EQ(u32(m, 12), 0u);
    EXPECT_EQ(u32(m, 16), 5u);                 // data length
    for (uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(u32(m, 20 + 4 * i), 0xA0000000u + i);
    EXPECT_EQ(u32(m, 48), 0u);
    EXPECT_EQ(u32(m, 52), 0x05000007u);        // the engine's id of the key range
    EXPECT_EQ(u32(m, 56), 3u);                 // the TKB's first message number
    EXPECT_EQ(u32(m, 60), 0u);
    EXPECT_EQ(text(m, 64, 5), "first");
    EXPECT_EQ(t->enqs_to_sr, 1u);

    ASSERT_TRUE(crmbe_send_enq_to_sr(t));
    ASSERT_EQ(g_srv.size(), 2u);
    // Only the type tells a first message from a later one; the frame is the same.
    EXPECT_EQ(u32(g_srv[1].bytes, 8), (uint32_t)zeb_mt_msgn);
    EXPECT_EQ(u32(g_srv[1].bytes, 16), 7u);
    EXPECT_EQ(text(g_srv[1].bytes, 64, 7), "second!");
    EXPECT_EQ(t->enqs_to_sr, 2u);
    // A start is counted for the first message only, an enqueue for both.
    EXPECT_EQ(cnt().crm_prt_starts_dispatched, 1u);
    EXPECT_EQ(cnt().crm_prt_enqs_dispatched, 2u);
    EXPECT_EQ(krb.last_sr_msg_time, 0u);

    // No third record: the read fails and the transaction aborts; the
    // server, which has messages of it, gets the rejected message and no
    // third message.
    ASSERT_FALSE(crmbe_send_enq_to_sr(t));
    ASSERT_EQ(g_srv.size(), 3u);
    EXPECT_EQ(u32(g_srv[2].bytes, 8), (uint32_t)zeb_mt_rejected);
    EXPECT_EQ(fdb.fdb_cn_crmbe_tx_rejects, 1u);
    // A record that is not there is an ordinary abort. Unlike the malformed records of the next
    // test, it counts no anomaly.
    EXPECT_EQ(anomalies(), 0u);
}

TEST_F(CrmBeSrv, RecordsThatAreNoMessageAbortInsteadOfStopping)
{
    // After a crash the journal is what we read: each of these must reject
    // the transaction, count an anomaly and give the server no message of
    // the transaction (a rejected message is all it may get).
    struct row_t {
        const char *what;
        // A plain function pointer, which only a lambda without captures converts to; that is why
        // the fixture is passed in.
        void (*write)(CrmBeSrv *f, crm_tx_kr_block *t);
    };
    const row_t rows[] = {
        {"a vote record where the message was",
         [](CrmBeSrv *f, crm_tx_kr_block *t) {
             f->write_enq(t, 1, "x");
             f->write_record(t, CRM_JRC_VOTE, std::vector<uint8_t>(44, 0));
             // One message counts as delivered already, so the next read skips the good record and
             // lands on the vote.
             t->enqs_to_sr = 1;
         }},
        {"a message length beyond the record",
         [](CrmBeSrv *f, crm_tx_kr_block *t) { f->write_enq(t, 1, "abcde", 1000); }},
        {"a record shorter than the message header",
         [](CrmBeSrv *f, crm_tx_kr_block *t) { f->write_record(t, CRM_JRC_ENQ, std::vector<uint8_t>(8, 0)); }},
    };
    uint32_t n = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        crm_tx_kr_block *t = make_tkb(&srb[0]);
        r.write(this, t);
        ASSERT_FALSE(crmbe_send_enq_to_sr(t));
        n++;
        // Passes with no message at all as well as with a rejected one; what must not appear is a
        // message of the transaction.
        for (const auto &m : g_srv)
            EXPECT_EQ(u32(m.bytes, 8), (uint32_t)zeb_mt_rejected);
        g_srv.clear();
        // The rows share one key range and facility and nothing is reset in between, so both
        // counts grow by one per row.
        EXPECT_EQ(anomalies(), n);
        EXPECT_EQ(fdb.fdb_cn_crmbe_tx_rejects, n);
    }
}

TEST_F(CrmBeSrv, OutcomeMessagesCarryStatusAndReasons)
{
    struct row_t {
        uint32_t type;
        zeb_status_t given;
        uint32_t words;             // data words after the header
        zeb_status_t status_sent;   // word 0
        uint32_t reasons_sent;      // word 1
    };
    // The two CRM_STS_TIMOUTABORT rows differ only in the fatal severity, and both must reach the
    // server as ZEB_STS_TXTIMOUT. ZEB_STS_SRVABOTX goes through unchanged.
    const row_t rows[] = {
        {zeb_mt_accepted, ZEB_STS_OK, 2, ZEB_STS_OK, 0x11},                  // the BETB's reasons
        {zeb_mt_rejected, CRM_STS_TIMOUTABORT, 2, ZEB_STS_TXTIMOUT, 0x22},   // the TKB's reasons
        {zeb_mt_rejected, ZEB_STS_FATAL(CRM_STS_TIMOUTABORT), 2, ZEB_STS_TXTIMOUT, 0x22},
        {zeb_mt_rejected, ZEB_STS_SRVABOTX, 2, ZEB_STS_SRVABOTX, 0x22},
        {zeb_mt_prepare, ZEB_STS_VOTETX, 2, ZEB_STS_VOTETX, 0x11},                // status-only form, the BETB's reasons
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.type);
        g_srv.clear();
        crm_tx_kr_block *t = make_tkb(&srb[1]);
        t->rsnsts = 0x22;
        // Seven bytes of data are offered with each outcome and must be left out: the message is
        // 64 + 8 = 72 bytes, not 71 or 79.
        crmbe_msg_to_server(t, r.type, r.given, "ignored", 7);
        ASSERT_EQ(g_srv.size(), 1u);
        const std::vector<uint8_t> &m = g_srv[0].bytes;
        EXPECT_EQ(g_srv[0].ipchdl, 4101u);
        ASSERT_EQ(m.size(), 64u + 4 * r.words);
        EXPECT_EQ(u32(m, 8), r.type);
        EXPECT_EQ(u32(m, 16), 4 * r.words);
        if (r.words != 0) {
            EXPECT_EQ(u32(m, 64), (uint32_t)r.status_sent);
            EXPECT_EQ(u32(m, 68), r.reasons_sent);
        }
    }
    // One accepted, three rejected and one prepare row, each type with its own counter.
    EXPECT_EQ(cnt().crm_prt_commits_dispatched, 1u);
    EXPECT_EQ(cnt().crm_prt_aborts_dispatched, 3u);
    EXPECT_EQ(cnt().crm_prt_vote_req_dispatched, 1u);
    EXPECT_EQ(krb.csn_changed, 1); // a commit went out on an active key range
}

// Decides whether a recovered transaction's first message goes out as new (msg1) or as possibly
// seen before (msg1_uncertain). The inputs are the protocol version of the recovery, the key range
// state, how the transaction was recovered and what kind of server gets it.
TEST_F(CrmBeSrv, FirstMessageUncertaintyRules)
{
    struct row_t {
        const char *what;
        // rec_be_txs matters in the rows with the old protocol: in shadow recovery 10 reported
        // transactions make the message new, 9 leave it uncertain. In local recovery even 500 do
        // not help.
        uint32_t version, kr_state, rec_be_txs, ctr_class;
        bool srv_died, treat_as_uncertain;
        // previous_kr_state lets a server look at where the key range came from: the Kolvane row
        // is active by now but was in local recovery before.
        uint32_t sflags, previous_kr_state;
        uint32_t want_type;
        uint32_t want_anomalies;
    };
    constexpr uint32_t V32 = CRM_REC_PROTOCOL_V32, V40 = CRM_REC_PROTOCOL_V40, XA = ZEB_OPE_XA_MANAGED,
                       KV = ZEB_OPE_KOLVANE_MANAGED, ACT = crm_krs_active;
    const row_t rows[] = {
        {"old back end, shadow recovery, 10 reported", V32, crm_krs_shd_rec, 10, 0, false, false, 0, ACT,
         zeb_mt_msg1, 0},
        {"old back end, shadow recovery, 9 reported", V32, crm_krs_shd_rec, 9, 0, false, false, 0, ACT,
         zeb_mt_msg1_uncertain, 0},
        {"old back end, local recovery", V32, crm_krs_lcl_rec, 500, 0, false, false, 0, ACT,
         zeb_mt_msg1_uncertain, 0},
        {"current back end, local recovery, classic copy", V40, crm_krs_lcl_rec, 0, ctrc_lcl_rec_classic, false,
         false, 0, ACT, zeb_mt_msg1_uncertain, 0},
        {"current back end, local recovery, copy done", V40, crm_krs_lcl_rec, 0, ctrc_done, false, false, 0, ACT,
         zeb_mt_msg1, 0},
        // An earlier run's copied-transaction recovery may have handed it
        // over already, in whatever state the key range is now.
        {"current back end, local recovery, intact copy", V40, crm_krs_lcl_rec, 0, ctrc_intact_copied_tx, false,
         false, 0, ACT, zeb_mt_msg1_uncertain, 0},
        {"current back end, secondary active, intact copy", V40, crm_krs_sec_act, 0, ctrc_intact_copied_tx, false,
         false, 0, ACT, zeb_mt_msg1_uncertain, 0},
        {"current back end, server died in commit", V40, crm_krs_shd_rec, 0, 0, true, false, 0, ACT,
         zeb_mt_msg1_uncertain, 0},
        {"current back end, marked uncertain", V40, crm_krs_active, 0, 0, false, true, 0, ACT,
         zeb_mt_msg1_uncertain, 0},
        {"XA server in local recovery", V40, crm_krs_lcl_rec, 0, ctrc_lcl_rec_classic, false, false, XA, ACT,
         zeb_mt_msg1, 0},
        {"Kolvane server after local recovery", V40, crm_krs_active, 0, 0, false, true, KV, crm_krs_lcl_rec,
         zeb_mt_msg1, 0},
        {"XA server, active key range, uncertain: delivered as new, counted", V40, crm_krs_active, 0, 0, false,
         true, XA, ACT, zeb_mt_msg1, 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        g_srv.clear();
        // Taken anew for each row, so want_anomalies is the row's own count and not a running
        // total.
        anomalies0 = crm_g.anomalies;
        krb.rec_be_version = r.version;
        // Must come before make_rec_tkb, which copies the state into the TKB.
        krb.kr_state = r.kr_state;
        krb.rec_be_txs = r.rec_be_txs;
        srb[2].sflags = r.sflags;
        srb[2].previous_kr_state = r.previous_kr_state;
        crm_tx_kr_block *t = make_rec_tkb(&srb[2], "hello");
        t->ctr_class = r.ctr_class;
        t->srv_died_cmt = r.srv_died;
        t->treat_as_uncertain = r.treat_as_uncertain;
        ASSERT_TRUE(crmbe_send_enq_to_sr(t));
        ASSERT_EQ(g_srv.size(), 1u);
        EXPECT_EQ(u32(g_srv[0].bytes, 8), r.want_type);
        EXPECT_EQ(text(g_srv[0].bytes, 64, 5), "hello");
        EXPECT_EQ(t->p_rec_enq, nullptr); // delivered and let go
        EXPECT_EQ(anomalies(), r.want_anomalies);
    }
    // Seven of the twelve rows end as msg1_uncertain, and only those count as replays; a recovered
    // message delivered as new does not.
    EXPECT_EQ(cnt().crm_prt_replay_enqs_dispatched, 7u);
}

TEST_F(CrmBeSrv, UncertainDeliveryCountServesOnlyTheFirstOnes)
{
    krb.rec_be_version = CRM_REC_PROTOCOL_V40;
    krb.kr_state = crm_krs_shd_rec;
    // Nothing else marks these transactions uncertain, so the count alone decides. Each first
    // message uses up one: with 3 set, three go out as uncertain and the fourth, at 0, as new.
    crmbe_set_uncertain_tx_count(3);
    std::vector<uint32_t> types;
    for (int i = 0; i < 4; i++) {
        crm_tx_kr_block *t = make_rec_tkb(&srb[0], "m");
        ASSERT_TRUE(crmbe_send_enq_to_sr(t));
        // The list is not cleared between rounds, so the newest message is the last one.
        types.push_back(u32(g_srv.back().bytes, 8));
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{zeb_mt_msg1_uncertain, zeb_mt_msg1_uncertain, zeb_mt_msg1_uncertain,
                                            zeb_mt_msg1}));
    EXPECT_EQ(crm_g.uncertain_tx_count, 0u);
}

TEST_F(CrmBeSrv, AcceptedForgottenTransactionGetsNoMoreMessages)
{
    crm_tx_kr_block *t = make_tkb(&srb[0]);
    // The record is really there, so the silence below does not come from a failed read.
    write_enq(t, 1, "one");
    t->accept_forget = 1;
    ASSERT_TRUE(crmbe_send_enq_to_sr(t));
    EXPECT_TRUE(g_srv.empty());
    // The call succeeds and the message counts as delivered although nothing was sent, so the
    // transaction moves on as usual.
    EXPECT_EQ(t->enqs_to_sr, 1u);
}

TEST_F(CrmBeSrv, PrimaryAloneHoldsCommitsUntilAsManyAsActiveServers)
{
    krb.kr_state = crm_krs_pri_lone;
    ASSERT_EQ(krb.nr_active_srb, 3u);
    // Lowered by hand, though three servers are queued, so that two held commits are enough to
    // reach it.
    krb.nr_active_srb = 2;
    crm_tx_kr_block *a = make_tkb(&srb[0]);
    crm_tx_kr_block *b = make_tkb(&srb[1]);
    crm_tx_kr_block *c = make_tkb(&srb[2]);

    crmbe_msg_to_server(a, zeb_mt_accepted, ZEB_STS_OK, nullptr, 0);
    EXPECT_TRUE(g_srv.empty());
    EXPECT_EQ(krb.cur_deferred_commits, 1u);
    ASSERT_NE(srb[0].deferred_cmt_msg, nullptr);
    // The whole message is kept ready to send: the 64-byte header and two data words.
    EXPECT_EQ(srb[0].cmt_msg_len, 72u);

    crmbe_msg_to_server(c, zeb_mt_prepare, ZEB_STS_VOTETX, nullptr, 0);
    ASSERT_EQ(g_srv.size(), 1u); // one held, two active: it stays
    EXPECT_EQ(g_srv[0].ipchdl, 4102u);

    // The second held commit brings the count up to the two active servers, but holding it sends
    // nothing. The release waits for the next message to a server.
    crmbe_msg_to_server(b, zeb_mt_accepted, ZEB_STS_OK, nullptr, 0);
    EXPECT_EQ(g_srv.size(), 1u);
    EXPECT_EQ(krb.cur_deferred_commits, 2u);
    // The CSN is marked changed when a commit goes out, not when it is held.
    EXPECT_EQ(krb.csn_changed, 0);

    g_srv.clear();
    crmbe_msg_to_server(c, zeb_mt_prepare, ZEB_STS_VOTETX, nullptr, 0);
    ASSERT_EQ(g_srv.size(), 3u); // both commits first, then the message
    EXPECT_EQ(g_srv[0].ipchdl, 4100u);
    EXPECT_EQ(g_srv[1].ipchdl, 4101u);
    EXPECT_EQ(g_srv[2].ipchdl, 4102u);
    // A released commit is no different from one sent at once, down to the BETB's reasons in word
    // 1.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(u32(g_srv[i].bytes, 8), (uint32_t)zeb_mt_accepted);
        EXPECT_EQ(u32(g_srv[i].bytes, 16), 8u);
        EXPECT_EQ(u32(g_srv[i].bytes, 64), (uint32_t)ZEB_STS_OK);
        EXPECT_EQ(u32(g_srv[i].bytes, 68), 0x11u);
    }
    EXPECT_EQ(krb.cur_deferred_commits, 0u);
    EXPECT_EQ(srb[0].deferred_cmt_msg, nullptr);
    EXPECT_EQ(srb[1].deferred_cmt_msg, nullptr);
    EXPECT_EQ(krb.csn_changed, 1);
    EXPECT_EQ(cnt().crm_prt_commits_dispatched, 2u);
}

TEST_F(CrmBeSrv, WhenACommitIsHeldOrSentAtOnce)
{
    struct row_t {
        const char *what;
        uint32_t kr_state;
        bool immediate, read_only;
        bool held;          // after the accepted message
        bool next_releases; // the next message to another server releases it
        int csn_changed;    // after the accepted message
    };
    const row_t rows[] = {
        {"primary with its shadow: held, released by any next message", crm_krs_pri_act, false, false, true, true,
         0},
        {"primary alone, three active servers: held past one message", crm_krs_pri_lone, false, false, true, false,
         0},
        {"immediate commit on a primary: sent", crm_krs_pri_act, true, false, false, false, 1},
        {"read-only on a primary: sent, the CSN stays", crm_krs_pri_act, false, true, false, false, 0},
        {"active key range: sent", crm_krs_active, false, false, false, false, 1},
        {"secondary-active: sent", crm_krs_sec_act, false, false, false, false, 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        g_srv.clear();
        krb.kr_state = r.kr_state;
        // An earlier row may have left it at 1.
        krb.csn_changed = 0;
        crm_config()->be_immediate_commit = r.immediate;
        crm_tx_kr_block *a = make_tkb(&srb[0]);
        // A different server on purpose: a message to the server that holds the commit would
        // release it whatever the state of the key range.
        crm_tx_kr_block *c = make_tkb(&srb[2]);
        a->read_only = r.read_only;
        crmbe_msg_to_server(a, zeb_mt_accepted, ZEB_STS_OK, nullptr, 0);
        EXPECT_EQ(g_srv.size(), r.held ? 0u : 1u);
        EXPECT_EQ(srb[0].deferred_cmt_msg != nullptr, r.held);
        EXPECT_EQ(krb.csn_changed, r.csn_changed);
        crmbe_msg_to_server(c, zeb_mt_prepare, ZEB_STS_VOTETX, nullptr, 0);
        // On the lone primary one commit is held against three active servers, so the message to
        // the other server passes it by.
        EXPECT_EQ(srb[0].deferred_cmt_msg != nullptr, r.held && !r.next_releases);
        // The scan lets go of whatever is still held.
        crmbe_release_deferred_commits(&krb);
        EXPECT_EQ(srb[0].deferred_cmt_msg, nullptr);
        EXPECT_EQ(krb.cur_deferred_commits, 0u);
        // Held or not, the commit and the prepare each go out exactly once.
        ASSERT_EQ(g_srv.size(), 2u);
        // Where the commit ends up: first if it was sent at once or released by the prepare,
        // second if only the scan let it go.
        EXPECT_EQ(u32(g_srv[r.held && r.next_releases ? 0 : r.held ? 1 : 0].bytes, 8), (uint32_t)zeb_mt_accepted);
    }
    crm_config()->be_immediate_commit = 0;
}

TEST_F(CrmBeSrv, ServerWithAHeldCommitGetsItBeforeItsNextMessage)
{
    // Three servers are active and one commit is held, so the count rule would not release it.
    // What does is that the next message goes to the same server.
    krb.kr_state = crm_krs_pri_lone;
    crm_tx_kr_block *a = make_tkb(&srb[0]);
    crmbe_msg_to_server(a, zeb_mt_accepted, ZEB_STS_OK, nullptr, 0);
    ASSERT_TRUE(g_srv.empty());
    crm_tx_kr_block *next = make_tkb(&srb[0]); // the same server's next transaction
    write_enq(next, 1, "new");
    ASSERT_TRUE(crmbe_send_enq_to_sr(next));
    ASSERT_EQ(g_srv.size(), 2u);
    EXPECT_EQ(u32(g_srv[0].bytes, 8), (uint32_t)zeb_mt_accepted);
    EXPECT_EQ(u32(g_srv[1].bytes, 8), (uint32_t)zeb_mt_msg1);
}

TEST_F(CrmBeSrv, ReplyBecomesEngineMessage5)
{
    struct row_t {
        uint32_t krid;
        uint32_t want_first_kr_enq;
    };
    // Only the partition passes on the TKB's first message number, 3; the other two kinds of key
    // range send 0.
    const row_t rows[] = {{0x01000007u, 3}, {0x03000002u, 0}, {0x04000003u, 0}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.krid);
        g_tr.clear();
        krb.kr_id = r.krid;
        crm_tx_kr_block *t = make_tkb(&srb[0], 3);
        std::vector<uint8_t> body = reply_body("%UL", "twelve bytes", 1);
        // A header of 56 bytes, "%UL" with its NUL in 4, and 12 bytes of data.
        ASSERT_EQ(body.size(), 72u);
        crmbe_reply_from_tkb(t, body.data(), (uint32_t)body.size());
        ASSERT_EQ(g_tr.size(), 1u);
        const std::vector<uint8_t> &m = g_tr[0];
        // The 56-byte header of the reply gives way to one of 84 bytes, hence 28 more: 100 in all.
        ASSERT_EQ(m.size(), body.size() + 28);
        EXPECT_EQ(m[0], (uint8_t)crm_tr_enq_from_be);
        EXPECT_EQ(m[1], 1u); // compressed
        EXPECT_EQ(std::memcmp(m.data() + 4, &betb->tb_txdx, 52), 0);
        EXPECT_EQ(u32(m, 56), 0x11u);
        EXPECT_EQ(u32(m, 60), 0u);
        EXPECT_EQ(m[64], 0u);
        EXPECT_EQ(u32(m, 68), 0u);
        EXPECT_EQ(u32(m, 72), r.want_first_kr_enq);
        EXPECT_EQ(u32(m, 76), 1u); // the first reply
        EXPECT_EQ(u32(m, 80), 12u);
        // The order is turned round on the way: data first, then the format text, while the
        // server's reply has the format text first.
        EXPECT_EQ(text(m, 84, 12), "twelve bytes");
        // The explicit length of 4 takes the NUL into the comparison.
        EXPECT_EQ(text(m, 96, 4), std::string("%UL", 4));
        EXPECT_EQ(t->nr_replys, 1u);
        // Kept for a replay even though it has just been sent.
        EXPECT_EQ(crm_count_children(t, crm_dt_replay_q_entry), 1u);
        // The three ids end in 7, 2 and 3, so each row counts in a slot of its own.
        EXPECT_EQ(counters[r.krid & 0xFFFFu].crm_prt_replies_issued, 1u);
    }
    EXPECT_EQ(anomalies(), 0u);
}

TEST_F(CrmBeSrv, SecondaryReplyIsKeptAndSentWhenReplayedAsPrimary)
{
    krb.kr_state = crm_krs_sec_act;
    crm_tx_kr_block *t = make_tkb(&srb[0]);
    for (const char *d : {"r1", "r2"}) {
        std::vector<uint8_t> body = reply_body("", d);
        crmbe_reply_from_tkb(t, body.data(), (uint32_t)body.size());
    }
    EXPECT_TRUE(g_tr.empty());
    // Held-back replies are numbered like sent ones, so a later replay can use the same numbers.
    EXPECT_EQ(t->nr_replys, 2u);
    EXPECT_EQ(t->nr_replys_dropped, 2u);
    EXPECT_EQ(t->reply_drop_last_state, (uint32_t)crm_krs_sec_act);

    // Still secondary: a replay of the transaction sends nothing.
    crmbe_replay_betb_replies(betb);
    EXPECT_TRUE(g_tr.empty());

    // Only the TKB changes state; the key range stays secondary. The replay goes by the TKB.
    t->kr_state = crm_krs_pri_act;
    crmbe_replay_betb_replies(betb);
    ASSERT_EQ(g_tr.size(), 2u);
    EXPECT_EQ(u32(g_tr[0], 76), 1u);
    EXPECT_EQ(text(g_tr[0], 84, 2), "r1");
    EXPECT_EQ(u32(g_tr[1], 76), 2u);
    EXPECT_EQ(text(g_tr[1], 84, 2), "r2");

    // Kept messages dropped (the replay queue's budget): the replay fails.
    crm_delete_replay_q_messages(t);
    // Two replies were issued but none is kept, so the replay cannot be complete and says so.
    EXPECT_FALSE(crmbe_replay_tkb_replies(t, betb));
}

TEST_F(CrmBeSrv, RescheduledTransactionReplaysItsLatestReplies)
{
    crm_tx_kr_block *t = make_tkb(&srb[0]);
    std::vector<uint8_t> old = reply_body("", "old");
    crmbe_reply_from_tkb(t, old.data(), (uint32_t)old.size());
    // Rescheduling drops the kept messages and numbers replies afresh.
    crm_delete_replay_q_messages(t);
    // Numbering restarts together with the emptied queue. The replay checks one against the other,
    // and a count left at 1 from before would no longer match what is kept.
    t->nr_replys = 0;
    std::vector<uint8_t> again = reply_body("", "new");
    crmbe_reply_from_tkb(t, again.data(), (uint32_t)again.size());
    // Both replies went to the router when they were made; clearing leaves only what the replay
    // sends.
    g_tr.clear();
    EXPECT_TRUE(crmbe_replay_tkb_replies(t, betb));
    ASSERT_EQ(g_tr.size(), 1u);
    EXPECT_EQ(text(g_tr[0], 84, 3), "new");
}

TEST_F(CrmBeSrv, RepliesReachBackEndCallOutServersThatAskForThem)
{
    fdb.fdb_attr |= ncf_fdb_at_be_call_out;
    crm_kr_block beco{};
    init_krb(&beco, 0x04000001u);
    crm_server_block bs[3]{};
    // Only the first server both asks for replies and has a TKB in the transaction. The second has
    // a TKB but does not ask; the third asks but joins later.
    add_srb(&beco, &bs[0], 5000, 0x00010001u, ZEB_OPE_RECEIVE_REPLIES);
    add_srb(&beco, &bs[1], 5001, 0x00010002u, 0);
    add_srb(&beco, &bs[2], 5002, 0x00010003u, ZEB_OPE_RECEIVE_REPLIES);
    make_tkb(&bs[0], 1, &beco);
    make_tkb(&bs[1], 1, &beco);
    // A call-out TKB that still waits for a server: the replies below find nobody to go to here
    // and must not be lost for it.
    crm_tx_kr_block *waiting = make_tkb(nullptr, 1, &beco);
    waiting->sr_state = crm_tks_wait;

    crm_tx_kr_block *data_tkb = make_tkb(&srb[0], 2);
    for (const char *d : {"one", "two"}) {
        std::vector<uint8_t> body = reply_body("", d, 1);
        crmbe_reply_from_tkb(data_tkb, body.data(), (uint32_t)body.size());
    }
    ASSERT_EQ(g_srv.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(g_srv[i].ipchdl, 5000u);
        EXPECT_EQ(u32(g_srv[i].bytes, 8), (uint32_t)zeb_mt_reply);
        EXPECT_EQ(u32(g_srv[i].bytes, 52), 0x04000001u);
        EXPECT_EQ(u32(g_srv[i].bytes, 60), 1u); // the compressed flag
    }
    EXPECT_EQ(text(g_srv[0].bytes, 64, 3), "one");
    EXPECT_EQ(text(g_srv[1].bytes, 64, 3), "two");
    EXPECT_EQ(g_tr.size(), 2u); // and the router gets them as well

    // A call-out server given to the transaction later gets what was kept.
    g_srv.clear();
    // The server and the state are set before the call, as they are once a waiting TKB has been
    // given a server.
    waiting->srb_ptr = &bs[2];
    waiting->sr_state = crm_tks_deq;
    crmbe_deliver_pending_replies_to_beco(waiting);
    ASSERT_EQ(g_srv.size(), 2u);
    EXPECT_EQ(g_srv[0].ipchdl, 5002u);
    EXPECT_EQ(text(g_srv[0].bytes, 64, 3), "one");
    EXPECT_EQ(text(g_srv[1].bytes, 64, 3), "two");
    EXPECT_EQ(u32(g_srv[1].bytes, 60), 1u);

    // The call-out servers live on this test's stack and are gone when TearDown walks the TKBs, so
    // the pointers to them are cleared here.
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx)))
        if (t->krb_ptr == &beco)
            t->srb_ptr = nullptr;
    fdb.fdb_attr = 0;
}

TEST_F(CrmBeSrv, MalformedRepliesAreDroppedAndCounted)
{
    crm_tx_kr_block *t = make_tkb(&srb[0]);
    std::vector<uint8_t> body = reply_body("fmt", "");
    body.pop_back(); // no NUL after the format text
    crmbe_reply_from_tkb(t, body.data(), (uint32_t)body.size());
    EXPECT_EQ(anomalies(), 1u);
    // Shorter than the reply header, so there is no transaction id to find a TKB by. It goes in
    // through the event callback, which sees the raw message first.
    uint8_t tiny[20] = {};
    crmbe_cb_reply_from_server(env_sbs_api, API_EVT_SRV2ACP_REPLY, tiny, sizeof tiny);
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_TRUE(g_tr.empty());
    // A dropped reply takes no number, so the next good one does not leave a gap.
    EXPECT_EQ(t->nr_replys, 0u);
}

// In emergency mode even a well-formed reply is let go entirely: not sent, not numbered and not
// kept. A secondary, by contrast, does number and keep what it does not send.
TEST_F(CrmBeSrv, LowMemoryKeepsNoReply)
{
    env_set_process_role(env_role_acp);
    rdm_set_memory_state(rdm_mem_emergency);
    if (rdm_in_emergency_mode() == 0) {
        rdm_set_memory_state(rdm_mem_sufficient);
        GTEST_SKIP() << "no emergency mode in this process";
    }
    crm_tx_kr_block *t = make_tkb(&srb[0]);
    std::vector<uint8_t> body = reply_body("", "data");
    crmbe_reply_from_tkb(t, body.data(), (uint32_t)body.size());
    rdm_set_memory_state(rdm_mem_sufficient);
    env_set_process_role(env_role_cli);
    EXPECT_TRUE(g_tr.empty());
    EXPECT_EQ(t->nr_replys, 0u);
    EXPECT_EQ(crm_count_children(t, crm_dt_replay_q_entry), 0u);
}

} // namespace
