// The back end's journal states, votes, commit, abort and forget, driven in
// one process: a facility with two routers whose links are up, key ranges,
// servers, transactions and their TKBs made by hand, engine messages to the
// routers caught (crm_test_set_send_capture), messages to servers caught
// (api_test_set_capture), and a real journal on files where records
// matter.
//
// Some steps belong to other modules of the engine (the journal layer's
// records with data and its flush waiters, the deletion of a TKB).  A test
// that needs them asks the module once whether it does the work and skips
// when it does not yet.
#include "jnlbe_fixture.h"

#include "crm/crm_int.h"
#include "api/api.h"
#include "api/api_msg.h"
#include "ncf/ncf.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/pump.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace jnlman_test;
using namespace jnlbe_test;

// ---- what the engine sends ----

struct sent_t {
    std::vector<uint8_t> bytes;
    std::vector<ncf_ndb_t *> to;
    bool flushed = false; // the journal had flushed everything started when it left
    uint8_t code() const { return bytes.empty() ? 0xFF : bytes[0]; }
    crm_vote_msg_t vote() const
    {
        crm_vote_msg_t v{};
        std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
        return v;
    }
};
std::vector<sent_t> g_sent;
std::vector<std::vector<uint8_t>> g_to_servers;

void capture(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *nodes)
{
    sent_t s;
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    s.bytes.assign(b, b + len);
    for (ncf_ndb_t *const *p = nodes; *p != nullptr; p++)
        s.to.push_back(*p);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    s.flushed = jab->use_count == 0 || jab->last_flush_done == jab->last_flush_started;
    g_sent.push_back(s);
}
void capture_app(uint32_t, const void *msg, uint32_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    g_to_servers.emplace_back(b, b + len);
}
std::vector<sent_t> sent(uint8_t code)
{
    std::vector<sent_t> v;
    for (const sent_t &s : g_sent)
        if (s.code() == code)
            v.push_back(s);
    return v;
}

int64_t g_now = 1900000000;
void fake_clock(knl_timespec_t *now)
{
    now->seconds = g_now;
    now->nanoseconds = 0;
}

crm_tx_dx_t txdx(uint32_t seed)
{
    return numbered_txdx(0xBE000000u, seed);
}

// One ENQ body as the router sends it: kr_id, first_kr_enq, enq_nr, buflen,
// the data, an empty format text.
std::vector<uint8_t> enq_body(uint32_t krid, uint32_t first, uint32_t nr, const std::string &data)
{
    crm_enq_msg_data_t d{krid, first, nr, (uint32_t)data.size()};
    std::vector<uint8_t> b(sizeof d + data.size() + 1, 0);
    std::memcpy(b.data(), &d, sizeof d);
    std::memcpy(b.data() + sizeof d, data.data(), data.size());
    return b;
}

class BeVote : public JnlFixture {
protected:
    ncf_fdb_t *fdb = nullptr;
    ncf_ndb_t *r1 = nullptr, *r2 = nullptr;
    knl_net_full_id_t own{};
    std::vector<crm_kr_block *> krbs;
    std::vector<crm_server_block *> srbs;
    uint32_t anomalies0 = 0;

    void SetUp() override
    {
        JnlFixture::SetUp();
        define_types_once();
        for (uint32_t sbs : {env_sbs_crm, env_sbs_ncf})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        env_set_process_role(env_role_acp);
        knl_n2id_test_set_resolver(fwd, rev);
        knl_test_set_clock(fake_clock);
        jnl_all_disks_description_t r = make_request({{"DISK0", 1024, 2048}});
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        knl_net_get_my_full_id(&own);

        ncf_db_create_roots();
        fdb = ncf_add_facility("BEV", "jnlhost", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        fdb->fdb_attr |= ncf_fdb_at_is_be;
        r1 = add_router("r1");
        r2 = add_router("r2");
        crm_tb_init();
        crm_test_set_send_capture(capture);
        api_test_set_capture(capture_app);
        g_sent.clear();
        g_to_servers.clear();
        anomalies0 = crm_g.anomalies;
    }

    void TearDown() override
    {
        uint32_t ctx = 0;
        while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx))) {
            uint32_t c2 = 0;
            while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(b, crm_dt_tx_kr_block, &c2)))
                unlink_tkb(t);
            crm_be_tx_block *d = b;
            rdm_index_remove(crm_g.betb_index, d);
            rdm_delete_noaudit(crm__sbs, d);
        }
        while (crm_qlink_t *l = crm_q_first(&crm_g.done_q)) {
            auto *d = CRM_Q_ENTRY(l, crm_be_tx_done_block_t, done_link);
            crm_q_remove(&crm_g.done_q, l);
            rdm_index_remove(crm_g.done_index, d);
            rdm_delete_noaudit(crm__sbs, d);
        }
        for (crm_server_block *s : srbs)
            rdm_delete_noaudit(crm__sbs, s);
        for (crm_kr_block *k : krbs)
            rdm_delete_noaudit(crm__sbs, k);
        crm_test_set_send_capture(nullptr);
        api_test_set_capture(nullptr);
        crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
        while (jab->use_count != 0)
            crm_jnl_close(nullptr);
        drain();
        ncf_db_destroy();
        knl_test_set_clock(nullptr);
        JnlFixture::TearDown();
    }

    static void drain()
    {
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }
    static void unlink_tkb(crm_tx_kr_block *t)
    {
        if (t->in_flushing_q != nullptr)
            crm_jnl_unlink_flush_waiter(t);
        if (t->krb_ptr != nullptr)
            crm_q_remove(&t->krb_ptr->tkb_q, &t->krb_link);
        if (t->srb_ptr != nullptr && t->srb_ptr->tkb_ptr == t)
            t->srb_ptr->tkb_ptr = nullptr;
    }

    ncf_ndb_t *add_router(const char *name)
    {
        ncf_adr_t id;
        EXPECT_TRUE(zeb_sts_ok(knl_net_name_to_id(name, &id))) << name;
        ncf_ndb_t *n = ncf_add_node_to_facility(fdb, name, &id, NCF_ROLE_TR);
        EXPECT_NE(n, nullptr);
        if (n != nullptr)
            ncf_get_fac(n, fdb)->fac_event_bits |= ncf_fev_be_zeb_gain;
        return n;
    }

    // A key range of kind 1 (index idx) in a state, journalled or not.
    crm_kr_block *krb(uint32_t idx, uint32_t state = crm_krs_active, bool journal = false, bool grouping = true)
    {
        auto *k = static_cast<crm_kr_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_kr_block));
        std::memset(k, 0, sizeof *k);
        for (crm_qhead_t *q : {&k->srb_free_q, &k->srb_active_q, &k->tkb_q, &k->get_sr_wait_q, &k->ctr_wait_q})
            crm_q_init(q);
        k->kr_id = CRM_KRID_WITH_KIND(idx, CRM_KIND_PARTITION);
        k->crm_krid = CRM_KRID_WITH_KIND(idx, CRM_KIND_ENGINE_PARTITION);
        k->fac_id = fdb;
        k->kr_state = state;
        k->use_journal = journal ? 1 : 0;
        k->csn_grouping = grouping ? 1 : 0;
        std::snprintf(k->kr_name, sizeof k->kr_name, "PRT%u", (unsigned)idx);
        krbs.push_back(k);
        return k;
    }

    crm_be_tx_block *betb(uint32_t seed, ncf_ndb_t *router)
    {
        crm_tx_dx_t t = txdx(seed);
        crm_be_tx_block *b = crmbe_create_betb(fdb, &t);
        b->tr_ndbptr = router;
        return b;
    }

    // A TKB of b on k, with a server that holds it (in server state sr).
    crm_tx_kr_block *tkb(crm_be_tx_block *b, crm_kr_block *k, uint32_t first_enq, uint32_t sr = crm_tks_deq,
                         bool with_server = true)
    {
        auto *t = static_cast<crm_tx_kr_block *>(rdm_create_noaudit(crm__sbs, b, crm_dt_tx_kr_block));
        std::memset(t, 0, sizeof *t);
        t->betb_ptr = b;
        t->krb_ptr = k;
        t->first_enq_nr = first_enq;
        t->kr_state = k->kr_state;
        t->jnl_node_id = own;
        t->sr_state = sr;
        crm_q_append(&k->tkb_q, &t->krb_link);
        if (with_server) {
            auto *s = static_cast<crm_server_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_server_block));
            std::memset(s, 0, sizeof *s);
            s->krb_ptr = k;
            s->mh_q_id = 4000 + (uint32_t)srbs.size();
            s->ch_id = 1;
            s->tkb_ptr = t;
            crm_q_append(&k->srb_active_q, &s->q_link);
            k->nr_active_srb++;
            t->srb_ptr = s;
            srbs.push_back(s);
        }
        return t;
    }

    // The router's messages.
    static crm_msg_hdr_t hdr(const crm_be_tx_block *b, uint8_t code, zeb_status_t sts = ZEB_STS_OK)
    {
        crm_msg_hdr_t h{};
        h.code = code;
        h.txdx = b->tb_txdx;
        h.status = sts;
        return h;
    }
    void vreq(crm_be_tx_block *b, uint32_t nr, ncf_ndb_t *from, const std::vector<uint8_t> &xid = {},
              int32_t glen = 0, int32_t blen = 0, uint32_t extra_len = 0)
    {
        std::vector<uint8_t> m(sizeof(crm_vreq_msg_t) + xid.size() + extra_len, 0);
        crm_vreq_msg_t v{};
        v.hdr = hdr(b, crm_be_vreq_from_tr);
        v.data.nr_tx_enqs = nr;
        v.data.xid_formatid = xid.empty() ? -1 : 7;
        v.data.xid_gtrid_len = glen;
        v.data.xid_bqual_len = blen;
        std::memcpy(m.data(), &v, sizeof v);
        if (!xid.empty())
            std::memcpy(m.data() + sizeof v, xid.data(), xid.size());
        crmbe_vreq_from_tr(fdb, reinterpret_cast<crm_vreq_msg_t *>(m.data()), (uint32_t)m.size(), from);
    }
    // A message received and written (journal state sending).  The
    // delivery to the server is the scheduler's: the TKB is out of server
    // state deq meanwhile, so that it is not queued for delivery.
    void enq(crm_tx_kr_block *t, uint32_t nr, const std::string &data = "payload")
    {
        std::vector<uint8_t> body = enq_body(t->krb_ptr->kr_id, t->first_enq_nr, nr, data);
        uint32_t sr = t->sr_state;
        t->sr_state = crm_tks_wait;
        crmbe_set_tkb_jnl_state(t, zeb_tx_jnl_sending, body.data());
        if (t->sr_state == crm_tks_wait)
            t->sr_state = sr;
    }
    // The server got every message so far and was asked to vote.
    static void delivered_and_asked(crm_tx_kr_block *t)
    {
        t->enqs_to_sr = t->enqs_from_tr;
        t->all_enqs_rcvd = 1;
        crmbe_send_vreq_to_sr(t);
    }

    uint32_t anomalies() const { return crm_g.anomalies - anomalies0; }
    uint32_t tkbs_of(crm_be_tx_block *b) const { return crm_count_children(b, crm_dt_tx_kr_block); }
    static bool betb_exists(const crm_tx_dx_t &t)
    {
        crm_be_tx_block *b = nullptr;
        return crmbe_find_betb(t.tx_id, &b);
    }

    static std::vector<uint32_t> records(const jnl_je_id_t &e) { return record_classes(e); }

    // ---- do the neighbouring modules do the work yet? ----

    // The journal layer keeps records with data (of key ranges without a
    // journal, in memory): it then also writes ENQ and VOTE records and
    // completes flush waiters.
    bool journal_layer_real()
    {
        crm_kr_block *k = krb(0xFFF0);
        crm_be_tx_block *b = betb(9999, nullptr);
        crm_tx_kr_block *t = tkb(b, k, 1, crm_tks_wait, false);
        uint8_t x[4] = {1, 2, 3, 4};
        (void)crm_jnl_write_to_memory(t, CRM_JRC_COMMIT, x, sizeof x);
        bool real = crm_count_children(t, crm_dt_jnl_rec) == 1;
        crm_jnl_free_mem_recs(t);
        unlink_tkb(t);
        rdm_index_remove(crm_g.betb_index, b);
        rdm_delete_noaudit(crm__sbs, b);
        return real;
    }
    // A write to a journal that is not open fails (rather than being
    // skipped as if it had been made).
    bool closed_journal_refuses()
    {
        jnl_je_id_t e{1, 1};
        crm_tx_dx_t t = txdx(9997);
        return !zeb_sts_ok(crm_jnl_write("BEV", &e, &t, CRM_JRC_COMMIT, nullptr, nullptr, nullptr));
    }
    // crmbe_delete_tkb deletes.
    bool tkb_delete_real()
    {
        crm_kr_block *k = krb(0xFFF1);
        crm_be_tx_block *b = betb(9998, nullptr);
        crm_tx_kr_block *t = tkb(b, k, 1, crm_tks_abort, false);
        crmbe_delete_tkb(t);
        bool real = tkbs_of(b) == 0;
        if (!real)
            unlink_tkb(t);
        rdm_index_remove(crm_g.betb_index, b);
        rdm_delete_noaudit(crm__sbs, b);
        return real;
    }
};

#define NEED(cond, what)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            GTEST_SKIP() << what << " is still a stand-in in this build";                                              \
    } while (0)

// ---------------------------------------------------------------------
// CSN
// ---------------------------------------------------------------------

TEST_F(BeVote, NextCsnSkipsZero)
{
    struct {
        uint32_t in, out;
    } rows[] = {{0, 1}, {1, 2}, {7, 8}, {0x7FFFFFFFu, 0x80000000u}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}};
    for (auto &r : rows)
        EXPECT_EQ(crm_next_csn(r.in), r.out) << r.in;
}

// Votes of a grouping key range share one CSN until a commit went to a
// server; an independent transaction joins the current one; a key range
// that does not group gives each writer its own; after all ones comes 1.
TEST_F(BeVote, CsnOfVotes)
{
    crm_kr_block *grp = krb(1, crm_krs_active, false, true);
    crm_kr_block *one = krb(2, crm_krs_pri_act, false, false);
    crm_kr_block *sec = krb(3, crm_krs_sec_act, false, true);
    auto vote = [&](crm_kr_block *k, uint32_t seed, bool ro = false, bool indep = false, uint32_t given = 0) {
        crm_be_tx_block *b = betb(seed, r1);
        b->nr_tx_enqs = 2; // a second key range elsewhere: no commit here
        crm_tx_kr_block *t = tkb(b, k, 1);
        enq(t, 1);
        t->read_only = ro;
        t->tx_independent = indep;
        t->commit_seq_nr = given;
        crmbe_set_tkb_jnl_state(t, zeb_tx_jnl_voted, nullptr);
        return t;
    };
    EXPECT_EQ(vote(grp, 1)->commit_seq_nr, 1u);
    EXPECT_EQ(vote(grp, 2)->commit_seq_nr, 1u);
    EXPECT_EQ(vote(grp, 3)->commit_seq_nr, 1u);
    grp->csn_changed = 1; // a commit went to a server
    EXPECT_EQ(vote(grp, 4, false, true)->commit_seq_nr, 1u) << "independent joins the current CSN";
    EXPECT_EQ(vote(grp, 5)->commit_seq_nr, 2u);
    EXPECT_EQ(grp->csn_changed, 0u);
    EXPECT_EQ(vote(grp, 6)->commit_seq_nr, 2u);

    one->commit_seq_nr = 0xFFFFFFFEu;
    EXPECT_EQ(vote(one, 10)->commit_seq_nr, 0xFFFFFFFFu);
    EXPECT_EQ(vote(one, 11)->commit_seq_nr, 1u) << "after all ones comes 1";
    EXPECT_EQ(vote(one, 12, true)->commit_seq_nr, 1u) << "a read-only vote takes no new CSN";
    EXPECT_EQ(vote(one, 13)->commit_seq_nr, 2u);

    // A secondary takes the primary's CSN, and without one does not vote.
    crm_tx_kr_block *s1 = vote(sec, 20, false, false, 41);
    EXPECT_EQ(s1->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(sec->commit_seq_nr, 41u);
    crm_tx_kr_block *s2 = vote(sec, 21);
    EXPECT_EQ(s2->jnl_state, (uint32_t)zeb_tx_jnl_sending);
    EXPECT_EQ(s2->commit_seq_nr, 0u);
    crm_tx_kr_block *s3 = vote(sec, 22, true);
    EXPECT_EQ(s3->jnl_state, (uint32_t)zeb_tx_jnl_voted) << "read-only votes with CSN 0";
    EXPECT_EQ(s3->commit_seq_nr, 0u);
}

// ---------------------------------------------------------------------
// Journal state transitions
// ---------------------------------------------------------------------

TEST_F(BeVote, JournalStateTransitions)
{
    using S = zeb_tx_jnl_state_t;
    struct row_t {
        S from, to, expect;
        uint32_t kr_state;
    } rows[] = {
        {zeb_tx_jnl_sending, zeb_tx_jnl_commit, zeb_tx_jnl_sending, crm_krs_active},    // not voted: ignored
        {zeb_tx_jnl_voted, zeb_tx_jnl_commit, zeb_tx_jnl_commit, crm_krs_active},
        {zeb_tx_jnl_exception, zeb_tx_jnl_commit, zeb_tx_jnl_commit, crm_krs_active},
        {zeb_tx_jnl_commit, zeb_tx_jnl_voted, zeb_tx_jnl_commit, crm_krs_active},       // ignored
        {zeb_tx_jnl_commit, zeb_tx_jnl_voted, zeb_tx_jnl_commit, crm_krs_sec_act},      // silent
        {zeb_tx_jnl_abort, zeb_tx_jnl_commit, zeb_tx_jnl_abort, crm_krs_active},        // commit after abort
        {zeb_tx_jnl_commit, zeb_tx_jnl_abort, zeb_tx_jnl_commit, crm_krs_active},       // abort after commit
        {zeb_tx_jnl_voted, zeb_tx_jnl_abort, zeb_tx_jnl_abort, crm_krs_active},
        {zeb_tx_jnl_sec_done, zeb_tx_jnl_pri_done, zeb_tx_jnl_done, crm_krs_active},
        {zeb_tx_jnl_pri_done, zeb_tx_jnl_sec_done, zeb_tx_jnl_done, crm_krs_active},
        {zeb_tx_jnl_commit, zeb_tx_jnl_pri_done, zeb_tx_jnl_pri_done, crm_krs_pri_lone},
        {zeb_tx_jnl_commit, zeb_tx_jnl_sec_done, zeb_tx_jnl_sec_done, crm_krs_shd_rec},
        {zeb_tx_jnl_voted, zeb_tx_jnl_done, zeb_tx_jnl_done, crm_krs_active},
        {zeb_tx_jnl_done, zeb_tx_jnl_abort, zeb_tx_jnl_done, crm_krs_active},
        {zeb_tx_jnl_pri_done, zeb_tx_jnl_exception, zeb_tx_jnl_exception, crm_krs_active},
        {zeb_tx_jnl_abort, zeb_tx_jnl_exception, zeb_tx_jnl_abort, crm_krs_active},
        {zeb_tx_jnl_voted, zeb_tx_jnl_pri_forget, zeb_tx_jnl_voted, crm_krs_active},   // nothing
    };
    uint32_t seed = 100;
    for (const row_t &r : rows) {
        crm_kr_block *k = krb(seed, r.kr_state);
        crm_be_tx_block *b = betb(seed++, r1);
        b->nr_tx_enqs = 2;
        crm_tx_kr_block *t = tkb(b, k, 1, crm_tks_wait, false);
        t->enqs_from_tr = 1;
        t->jnl_state = r.from;
        crmbe_set_tkb_jnl_state(t, r.to, nullptr);
        EXPECT_EQ(t->jnl_state, (uint32_t)r.expect) << "from " << r.from << " to " << r.to;
    }
    EXPECT_EQ(anomalies(), 0u);
}

// ---------------------------------------------------------------------
// One key range holds the whole transaction
// ---------------------------------------------------------------------

// Without a journal (the records stay in memory): the server's accept
// completes the vote at once; the back end commits on its own and tells
// the router its vote already in state commit; the acknowledgement makes
// it done; the router's forget deletes it and keeps it in the done table.
TEST_F(BeVote, SingleKeyRangeCommitsOnItsOwn)
{
    crm_kr_block *k = krb(1);
    crm_be_tx_block *b = betb(1, r1);
    crm_tx_dx_t id = b->tb_txdx;
    crm_tx_kr_block *t = tkb(b, k, 1);
    enq(t, 1);
    enq(t, 2);
    enq(t, 2); // a repeat: ignored
    EXPECT_EQ(t->enqs_from_tr, 2u);
    vreq(b, 2, r1);
    EXPECT_TRUE(sent(crm_tr_vote_from_be).empty()) << "nothing is sent before the vote";
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_deq) << "not everything was delivered yet";
    delivered_and_asked(t);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_vreq);

    crmbe_process_sr_vote(t);
    EXPECT_EQ(b->state, (uint32_t)crm_bts_commit);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_commit);
    EXPECT_EQ(t->commit_seq_nr, 1u);
    std::vector<sent_t> votes = sent(crm_tr_vote_from_be);
    ASSERT_EQ(votes.size(), 1u);
    crm_vote_msg_t v = votes[0].vote();
    EXPECT_EQ(votes[0].bytes.size(), 112u);
    EXPECT_EQ(votes[0].to, std::vector<ncf_ndb_t *>{r1});
    EXPECT_EQ(v.data.state, (int8_t)zeb_tx_jnl_commit);
    EXPECT_EQ(v.data.kr_id, k->kr_id);
    EXPECT_EQ(v.data.first_kr_enq, 1u);
    EXPECT_EQ(v.data.nr_kr_enqs, 2u);
    EXPECT_EQ(v.data.commit_seq_nr, 1u);
    EXPECT_EQ(v.data.nr_tx_enqs, 0u);
    EXPECT_EQ(std::memcmp(v.hdr.txdx.tx_id, id.tx_id, 28), 0);

    crmbe_process_sr_ack(t);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_done);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_done);

    crm_msg_hdr_t f = hdr(b, crm_be_forget_from_tr);
    NEED(tkb_delete_real(), "crmbe_delete_tkb");
    crmbe_forget_from_tr(fdb, &f, r1);
    EXPECT_FALSE(betb_exists(id));
    EXPECT_TRUE(crmbe_done_find(id.tx_id));
    EXPECT_EQ(anomalies(), 0u);
}

// The same on a journal: the ENQ records are written when the messages
// come, with no flush; the VOTE record is flushed before the vote leaves;
// no COMMIT record is written (the VOTE stands for it); done deletes the
// ENQ records and forget the entry.
TEST_F(BeVote, SingleKeyRangeOnTheJournal)
{
    NEED(journal_layer_real(), "the journal layer's records with data");
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    crm_kr_block *k = krb(1, crm_krs_active, true);
    crm_be_tx_block *b = betb(2, r1);
    crm_tx_dx_t id = b->tb_txdx;
    crm_tx_kr_block *t = tkb(b, k, 1);
    jnl_ticket_t before = jab->last_flush_started;
    enq(t, 1, "first");
    enq(t, 2, "second");
    EXPECT_EQ(jab->last_flush_started, before) << "ENQ records are not flushed";
    jnl_je_id_t entry = t->jnl_entry;
    EXPECT_EQ(records(entry), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ}));

    vreq(b, 2, r1);
    delivered_and_asked(t);
    crmbe_process_sr_vote(t);
    EXPECT_TRUE(sent(crm_tr_vote_from_be).empty()) << "the vote waits for its flush";
    EXPECT_NE(t->in_flushing_q, nullptr);
    ASSERT_TRUE(zeb_test_pump([] { return !sent(crm_tr_vote_from_be).empty(); }, 10000));
    std::vector<sent_t> votes = sent(crm_tr_vote_from_be);
    ASSERT_EQ(votes.size(), 1u);
    EXPECT_TRUE(votes[0].flushed) << "the vote left before its record was on disk";
    EXPECT_EQ(votes[0].vote().data.state, (int8_t)zeb_tx_jnl_commit);
    EXPECT_EQ(records(entry), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_ENQ, CRM_JRC_VOTE}));

    // The VOTE record's body.
    uint16_t nr = 3;
    uint32_t cls = 0, dlen = 0;
    crm_jnl_record_hdr_t h;
    std::vector<uint8_t> data(CRM_JNL_MAX_DATA);
    ASSERT_EQ(crm_jnl_read(&entry, &nr, &cls, nullptr, &h, data.data(), &dlen, nullptr), ZEB_STS_OK);
    ASSERT_EQ(dlen, 44u);
    crm_vote_msg_data_t vd;
    std::memcpy(&vd, data.data(), sizeof vd);
    EXPECT_EQ(vd.kr_id, k->crm_krid);
    EXPECT_EQ(vd.nr_kr_enqs, 2u);
    EXPECT_EQ(vd.state, (int8_t)zeb_tx_jnl_voted);
    EXPECT_EQ(vd.commit_seq_nr, 1u);
    EXPECT_EQ(vd.nr_tx_enqs, 2u);
    EXPECT_EQ(std::string(h.fac_name), "BEV");

    crmbe_process_sr_ack(t);
    EXPECT_EQ(records(entry), (std::vector<uint32_t>{CRM_JRC_VOTE})) << "done deletes the ENQ records";
    NEED(tkb_delete_real(), "crmbe_delete_tkb");
    crm_msg_hdr_t f = hdr(b, crm_be_forget_from_tr);
    crmbe_forget_from_tr(fdb, &f, r1);
    EXPECT_FALSE(betb_exists(id));
    EXPECT_TRUE(records(entry).empty()) << "forget deletes the entry";
}

// A read-only TKB holding every message writes no VOTE record and waits
// for no flush; at done its whole entry goes.  (On a secondary, so that
// the router's commit is waited for and the journal can be looked at.)
TEST_F(BeVote, ReadOnlyHoldingAllWritesNoVote)
{
    NEED(journal_layer_real(), "the journal layer's records with data");
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_kr_block *k = krb(1, crm_krs_sec_act, true);
    crm_be_tx_block *b = betb(3, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    t->read_only = 1;
    enq(t, 1);
    jnl_je_id_t entry = t->jnl_entry;
    vreq(b, 1, r1);
    delivered_and_asked(t);
    crmbe_process_sr_vote(t);
    EXPECT_EQ(t->in_flushing_q, nullptr);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(records(entry), (std::vector<uint32_t>{CRM_JRC_ENQ}));
    std::vector<sent_t> votes = sent(crm_tr_vote_from_be);
    ASSERT_EQ(votes.size(), 1u) << "no flush to wait for";
    EXPECT_EQ(votes[0].vote().data.state, (int8_t)zeb_tx_jnl_voted);
    EXPECT_EQ(votes[0].vote().data.commit_seq_nr, 0u);

    crm_msg_hdr_t m = hdr(b, crm_be_commit_from_tr);
    crmbe_commit_from_tr(fdb, &m, r1);
    EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_done) << "read-only is finished at the commit";
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_done);
    EXPECT_TRUE(records(entry).empty());
}

// A VOTE record that cannot be written aborts the transaction with the
// journal's status; the router hears an abort, never a vote.
TEST_F(BeVote, VoteWriteFailureAborts)
{
    NEED(journal_layer_real(), "the journal layer's records with data");
    NEED(closed_journal_refuses(), "the journal layer's refusal of writes to a closed journal");
    // The journal is not open: a key range that journals cannot vote.
    crm_kr_block *k = krb(1, crm_krs_active, true);
    crm_be_tx_block *b = betb(4, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    t->enqs_from_tr = 1;
    t->last_enq_nr = 1;
    vreq(b, 1, r1);
    delivered_and_asked(t);
    uint32_t rejects = fdb->fdb_cn_crmbe_tx_rejects;
    crmbe_process_sr_vote(t);
    EXPECT_EQ(b->state, (uint32_t)crm_bts_abort);
    EXPECT_FALSE(zeb_sts_ok(b->status));
    EXPECT_EQ(fdb->fdb_cn_crmbe_tx_rejects, rejects + 1);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_abort);
    drain();
    for (const sent_t &s : sent(crm_tr_vote_from_be))
        EXPECT_NE(s.vote().data.state, (int8_t)zeb_tx_jnl_voted);
    for (const sent_t &s : sent(crm_tr_vote_from_be))
        EXPECT_NE(s.vote().data.state, (int8_t)zeb_tx_jnl_commit);
}

// A flush asked of a journal that is not open writes nothing: the TKB that
// waits for it is failed from the flushed event, never completed.  Its vote
// does not leave, the transaction aborts with the journal's status, and the
// abort (which needs nothing on disk) still reaches the router.
TEST_F(BeVote, FlushOfAJournalNotOpenFailsTheVote)
{
    NEED(journal_layer_real(), "the journal layer's records with data");
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_kr_block *k = krb(1, crm_krs_active, true);
    crm_be_tx_block *b = betb(40, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    enq(t, 1);
    vreq(b, 1, r1);
    delivered_and_asked(t);
    // The journal goes; the vote's flush is asked of it afterwards.
    crm_jnl_close(nullptr);
    drain();
    t->sr_state = crm_tks_voted;
    t->jnl_state = zeb_tx_jnl_voted;
    t->commit_seq_nr = 1;
    uint32_t rejects = fdb->fdb_cn_crmbe_tx_rejects;
    crm_jnl_start_flush(t, nullptr, nullptr, nullptr);
    EXPECT_NE(t->in_flushing_q, nullptr) << "the answer comes from the event loop";
    drain();
    EXPECT_EQ(t->in_flushing_q, nullptr);
    EXPECT_FALSE(t->jnl_flush_failed);
    EXPECT_EQ(b->state, (uint32_t)crm_bts_abort);
    EXPECT_EQ(b->status, ZEB_STS_INVJOUCHN);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(fdb->fdb_cn_crmbe_tx_rejects, rejects + 1);
    std::vector<sent_t> votes = sent(crm_tr_vote_from_be);
    ASSERT_FALSE(votes.empty()) << "the router learns the abort";
    for (const sent_t &s : votes)
        EXPECT_EQ(s.vote().data.state, (int8_t)zeb_tx_jnl_abort);
}

// ---------------------------------------------------------------------
// Several key ranges: the router decides
// ---------------------------------------------------------------------

// The router's commit commits the key ranges that voted; a TKB that is
// still sending is not part of the vote and is aborted with "Transaction
// commit".
TEST_F(BeVote, RouterCommitsAndStillSendingTkbIsAborted)
{
    crm_kr_block *k1 = krb(1), *k2 = krb(2), *k3 = krb(3);
    crm_be_tx_block *b = betb(5, r1);
    crm_tx_kr_block *a = tkb(b, k1, 1), *c = tkb(b, k2, 2), *late = tkb(b, k3, 4);
    enq(a, 1);
    enq(c, 2);
    enq(c, 3);
    enq(late, 4);
    vreq(b, 4, r1);
    delivered_and_asked(a);
    delivered_and_asked(c);
    crmbe_process_sr_vote(a);
    EXPECT_TRUE(sent(crm_tr_vote_from_be).empty());
    crmbe_process_sr_vote(c);
    EXPECT_TRUE(sent(crm_tr_vote_from_be).empty()) << "the third key range has not voted";

    crm_msg_hdr_t m = hdr(b, crm_be_commit_from_tr);
    m.rsnsts = 0x40;
    crmbe_commit_from_tr(fdb, &m, r1);
    EXPECT_EQ(b->state, (uint32_t)crm_bts_commit);
    EXPECT_EQ(b->rsnsts, 0x40u);
    EXPECT_EQ(a->jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(c->jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(a->sr_state, (uint32_t)crm_tks_commit);
    EXPECT_EQ(b->status, ZEB_STS_COMMIT);
    EXPECT_EQ(tkbs_of(b), tkb_delete_real() ? 2u : 3u);
    EXPECT_TRUE(sent(crm_tr_vote_from_be).empty()) << "the router has what it needs";
}

// Two key ranges here and a message on another back end: the votes go out
// when both have voted, each in state voted, and the router decides.
TEST_F(BeVote, VotesGoOutWhenEveryKeyRangeVoted)
{
    crm_kr_block *k1 = krb(1), *k2 = krb(2);
    crm_be_tx_block *b = betb(6, r1);
    crm_tx_kr_block *a = tkb(b, k1, 1), *c = tkb(b, k2, 2);
    enq(a, 1);
    enq(c, 2);
    vreq(b, 3, r1); // a third message went to another back end
    delivered_and_asked(a);
    delivered_and_asked(c);
    crmbe_process_sr_vote(a);
    EXPECT_TRUE(sent(crm_tr_vote_from_be).empty());
    crmbe_process_sr_vote(c);
    std::vector<sent_t> votes = sent(crm_tr_vote_from_be);
    ASSERT_EQ(votes.size(), 2u);
    EXPECT_EQ(b->state, (uint32_t)crm_bts_vote) << "two key ranges: the router decides";
    for (const sent_t &s : votes) {
        EXPECT_EQ(s.vote().data.state, (int8_t)zeb_tx_jnl_voted);
        EXPECT_EQ(s.to, std::vector<ncf_ndb_t *>{r1});
    }
    EXPECT_EQ(votes[0].vote().data.kr_id, k1->kr_id);
    EXPECT_EQ(votes[1].vote().data.kr_id, k2->kr_id);
}

// A vote request from another router than the one that brought the
// transaction: the back end announces its votes to every router.
TEST_F(BeVote, VoteRequestFromAnotherRouterGoesToEveryRouter)
{
    crm_kr_block *k = krb(1);
    crm_be_tx_block *b = betb(7, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    enq(t, 1);
    vreq(b, 1, r2);
    EXPECT_TRUE(b->crp_in_prg);
    std::vector<sent_t> votes = sent(crm_tr_vote_from_be);
    ASSERT_EQ(votes.size(), 1u);
    std::vector<ncf_ndb_t *> to = votes[0].to;
    std::sort(to.begin(), to.end());
    std::vector<ncf_ndb_t *> both{r1, r2};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(to, both);
    EXPECT_EQ(votes[0].vote().data.state, (int8_t)zeb_tx_jnl_sending);
    EXPECT_EQ(votes[0].vote().data.nr_kr_enqs, 0u) << "no vote request of its own router yet";
}

// ---------------------------------------------------------------------
// Abort, and what the router's messages may not do
// ---------------------------------------------------------------------

TEST_F(BeVote, AbortFromTheRouter)
{
    struct row_t {
        const char *what;
        uint32_t betb_state;
        zeb_status_t sts;
        bool from_own_router;
        bool aborts;
    } rows[] = {
        {"time-out before the vote", crm_bts_receiving, ZEB_STS_TXTIMOUT, true, true},
        {"time-out after the vote", crm_bts_vote, ZEB_STS_TXTIMOUT, true, false},
        {"reply differs after the vote", crm_bts_vote, ZEB_STS_REPLYDIFF, true, false},
        {"other status after the vote", crm_bts_vote, ZEB_STS_SRVABOTX, true, true},
        {"link lost, own router", crm_bts_vote, ZEB_STS_FELINLOS, true, true},
        {"link lost, other router", crm_bts_vote, ZEB_STS_FELINLOS, false, false},
        {"status unobtainable, other router", crm_bts_receiving, ZEB_STS_COMSTAUNO, false, false},
        {"any status, other router", crm_bts_receiving, ZEB_STS_SRVABOTX, false, true},
        {"after commit", crm_bts_commit, ZEB_STS_SRVABOTX, true, false},
    };
    uint32_t seed = 200;
    for (const row_t &r : rows) {
        crm_kr_block *k = krb(seed);
        crm_be_tx_block *b = betb(seed++, r1);
        crm_tx_kr_block *t = tkb(b, k, 1, crm_tks_voted);
        t->enqs_from_tr = t->enqs_to_sr = 1;
        t->jnl_state = r.betb_state == crm_bts_receiving ? zeb_tx_jnl_sending : zeb_tx_jnl_voted;
        b->state = r.betb_state;
        b->crp_in_prg = 1;
        crm_msg_hdr_t m = hdr(b, crm_be_abort_from_tr, r.sts);
        m.rsnsts = 0x8;
        crmbe_abort_from_tr(fdb, &m, r.from_own_router ? r1 : r2);
        EXPECT_EQ(b->state == crm_bts_abort, r.aborts) << r.what;
        if (!r.aborts)
            continue;
        EXPECT_EQ(b->status, r.sts) << r.what;
        EXPECT_EQ(b->rsnsts & 0x8u, 0x8u) << r.what;
        EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_abort) << r.what;
        EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_abort) << r.what;
        EXPECT_EQ(t->srb_ptr, nullptr) << r.what;
        if (zeb_sts_same(r.sts, ZEB_STS_FELINLOS)) {
            EXPECT_FALSE(b->crp_in_prg) << r.what;
        }
    }
}

// A commit that crosses the back end's own abort changes nothing.
TEST_F(BeVote, CommitAfterAbortIsIgnored)
{
    crm_kr_block *k = krb(1);
    crm_be_tx_block *b = betb(8, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    enq(t, 1);
    vreq(b, 2, r1);
    delivered_and_asked(t);
    // The server refuses before voting: the transaction aborts here.
    crmbe_abort_tx(b, ZEB_STS_SRVABOTX, 0x2);
    ASSERT_EQ(b->state, (uint32_t)crm_bts_abort);
    uint32_t commits = fdb->fdb_cn_crmbe_tx_rq_commits;
    crm_msg_hdr_t m = hdr(b, crm_be_commit_from_tr);
    crmbe_commit_from_tr(fdb, &m, r1);
    EXPECT_EQ(fdb->fdb_cn_crmbe_tx_rq_commits, commits + 1);
    EXPECT_EQ(b->state, (uint32_t)crm_bts_abort);
    EXPECT_EQ(t->jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(b->status, ZEB_STS_SRVABOTX);
    EXPECT_EQ(anomalies(), 1u);
}

// Late, crossed or malformed messages of routers and servers: each is
// traced, counted and dropped, and the transaction is untouched.
TEST_F(BeVote, PeerAnomaliesAreDropped)
{
    crm_kr_block *k = krb(1);
    crm_be_tx_block *b = betb(9, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    enq(t, 1);
    crm_be_tx_block *gone = betb(10, r1);
    crm_msg_hdr_t unknown = hdr(gone, crm_be_commit_from_tr);
    rdm_index_remove(crm_g.betb_index, gone);
    rdm_delete_noaudit(crm__sbs, gone);

    crmbe_commit_from_tr(fdb, &unknown, r1);
    crmbe_abort_from_tr(fdb, &unknown, r1);
    crmbe_forget_from_tr(fdb, &unknown, r1);
    crm_vreq_msg_t v{};
    v.hdr = unknown;
    v.data.xid_formatid = -1;
    crmbe_vreq_from_tr(fdb, &v, sizeof v, r1);
    EXPECT_EQ(anomalies(), 4u);

    // XIDs that do not fit the 128 bytes kept, or were not all received.
    vreq(b, 1, r1, std::vector<uint8_t>(130, 0xAB), 65, 65);
    vreq(b, 1, r1, std::vector<uint8_t>(20, 0xAB), -1, 21);
    vreq(b, 1, r1, std::vector<uint8_t>(10, 0xAB), 5, 10);
    EXPECT_EQ(anomalies(), 7u);
    EXPECT_EQ(b->nr_tx_enqs, 0u) << "a dropped request changes nothing";
    EXPECT_EQ(b->xid_data_ptr, nullptr);
    EXPECT_FALSE(t->all_enqs_rcvd);

    // Server events for no known TKB.
    api_accept_req_t acc{};
    std::memcpy(acc.tid.w, unknown.txdx.tx_id, 28);
    crmbe_cb_accept_from_server(env_sbs_api, 16, &acc, sizeof acc);
    api_reject_req_t rej{};
    std::memcpy(rej.tid.w, unknown.txdx.tx_id, 28);
    crmbe_cb_reject_from_server(env_sbs_api, 17, &rej, sizeof rej);
    api_ack_req_t ack{};
    std::memcpy(ack.tid.w, unknown.txdx.tx_id, 28);
    crmbe_cb_ack_from_sr(env_sbs_api, 20, &ack, sizeof ack);
    EXPECT_EQ(anomalies(), 10u);
    EXPECT_TRUE(g_sent.empty());
}

// ---------------------------------------------------------------------
// The servers' events (API 16, 17, 20)
// ---------------------------------------------------------------------

template <typename T> T server_event(crm_tx_kr_block *t, uint32_t flags = 0, int32_t reason = 0)
{
    T e{};
    e.hdr.ipc_id = t->srb_ptr->mh_q_id;
    e.hdr.chanword = t->srb_ptr->ch_id;
    std::memcpy(e.tid.w, t->betb_ptr->tb_txdx.tx_id, 28);
    if constexpr (!std::is_same_v<T, api_ack_req_t>) {
        e.flags = flags;
        e.reason = reason;
    }
    return e;
}

TEST_F(BeVote, ServerAcceptRejectAndAcknowledge)
{
    {
        crm_kr_block *k = krb(0xFFF2);
        crm_be_tx_block *b = betb(9996, r1);
        crm_tx_kr_block *t = tkb(b, k, 1);
        NEED(crmbe_find_tkb_for_channel(b->tb_txdx.tx_id, t->srb_ptr->mh_q_id, t->srb_ptr->ch_id) == t,
             "the back end's blocks and scheduling (crmbe_find_tkb_for_channel, crmbe_release_srb)");
    }
    crm_kr_block *k = krb(1);

    // Accept: the vote; one key range: committed here; the acknowledgement
    // finishes it.
    crm_be_tx_block *b1 = betb(50, r1);
    crm_tx_kr_block *t1 = tkb(b1, k, 1);
    enq(t1, 1);
    vreq(b1, 1, r1);
    delivered_and_asked(t1);
    crm_server_block *s1 = t1->srb_ptr;
    auto acc = server_event<api_accept_req_t>(t1, 0, 0x10);
    crmbe_cb_accept_from_server(env_sbs_api, 16, &acc, sizeof acc);
    EXPECT_EQ(t1->jnl_state, (uint32_t)zeb_tx_jnl_commit);
    EXPECT_EQ(t1->sr_state, (uint32_t)crm_tks_commit);
    EXPECT_EQ(t1->srb_ptr, s1) << "kept to match the acknowledgement";
    EXPECT_EQ(s1->tkb_ptr, nullptr) << "the server is free for the next transaction";
    EXPECT_EQ(b1->rsnsts & 0x10u, 0x10u);
    auto ack = server_event<api_ack_req_t>(t1);
    crmbe_cb_ack_from_sr(env_sbs_api, 20, &ack, sizeof ack);
    EXPECT_EQ(t1->sr_state, (uint32_t)crm_tks_done);
    EXPECT_EQ(t1->jnl_state, (uint32_t)zeb_tx_jnl_done);
    EXPECT_EQ(t1->srb_ptr, nullptr);

    // Reject before the vote: the transaction aborts with the server's word.
    crm_be_tx_block *b2 = betb(51, r1);
    crm_tx_kr_block *t2 = tkb(b2, k, 1);
    enq(t2, 1);
    vreq(b2, 1, r1);
    delivered_and_asked(t2);
    auto rej = server_event<api_reject_req_t>(t2, 0, 0x4);
    crmbe_cb_reject_from_server(env_sbs_api, 17, &rej, sizeof rej);
    EXPECT_EQ(b2->state, (uint32_t)crm_bts_abort);
    EXPECT_EQ(b2->status, ZEB_STS_SRVABOTX);
    EXPECT_EQ(b2->rsnsts & 0x4u, 0x4u);
    EXPECT_EQ(t2->sr_state, (uint32_t)crm_tks_abort);
    EXPECT_EQ(t2->jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ(t2->srb_ptr, nullptr);

    // Reject after the vote: the router's outcome stands.
    crm_be_tx_block *b3 = betb(52, r1);
    crm_tx_kr_block *t3 = tkb(b3, k, 1, crm_tks_voted);
    enq(t3, 1);
    b3->nr_tx_enqs = 2;
    t3->jnl_state = zeb_tx_jnl_voted;
    auto rej3 = server_event<api_reject_req_t>(t3);
    crmbe_cb_reject_from_server(env_sbs_api, 17, &rej3, sizeof rej3);
    EXPECT_NE(b3->state, (uint32_t)crm_bts_abort);
    EXPECT_EQ(t3->jnl_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(t3->sr_state, (uint32_t)crm_tks_done);

    // Accept-and-forget before the vote request: the server goes at once,
    // the vote request then votes and finishes the TKB without a prepare.
    crm_be_tx_block *b4 = betb(53, r1);
    crm_tx_kr_block *t4 = tkb(b4, k, 1);
    enq(t4, 1);
    t4->enqs_to_sr = 1;
    crm_server_block *s4 = t4->srb_ptr;
    auto af = server_event<api_accept_req_t>(t4, 0x1);
    crmbe_cb_accept_from_server(env_sbs_api, 16, &af, sizeof af);
    EXPECT_TRUE(t4->accept_forget);
    EXPECT_EQ(t4->srb_ptr, s4);
    EXPECT_EQ(s4->tkb_ptr, nullptr);
    size_t to_servers = g_to_servers.size();
    vreq(b4, 1, r1);
    EXPECT_EQ(t4->sr_state, (uint32_t)crm_tks_done);
    EXPECT_EQ(b4->state, (uint32_t)crm_bts_commit);
    EXPECT_EQ(g_to_servers.size(), to_servers) << "no prepare, no accepted message";

    // An accept out of turn, an acknowledgement before the commit.
    EXPECT_EQ(anomalies(), 0u);
    t3->srb_ptr = s1;
    s1->tkb_ptr = t3;
    auto late = server_event<api_accept_req_t>(t3);
    crmbe_cb_accept_from_server(env_sbs_api, 16, &late, sizeof late);
    t3->sr_state = crm_tks_voted;
    auto early = server_event<api_ack_req_t>(t3);
    crmbe_cb_ack_from_sr(env_sbs_api, 20, &early, sizeof early);
    EXPECT_EQ(anomalies(), 2u);
    EXPECT_EQ(t3->sr_state, (uint32_t)crm_tks_voted);
    s1->tkb_ptr = nullptr;
}

// The acknowledgement of a committed transaction decides what its journal
// entry keeps: a vote taken while the primary was alone keeps the entry for
// the shadow's copy (pri_done) even when the shadow came back before the
// acknowledgement; the copy walk looks for lone votes and would read one
// without its ENQs as done, and the returning shadow would miss it.
TEST_F(BeVote, AcknowledgementKeepsALoneVoteForTheShadowsCopy)
{
    struct {
        uint32_t voted_in, now;
        uint32_t want;
    } cases[] = {
        {crm_krs_pri_lone, crm_krs_pri_lone, zeb_tx_jnl_pri_done},
        {crm_krs_pri_lone, crm_krs_pri_act, zeb_tx_jnl_pri_done},
        {crm_krs_pri_act, crm_krs_pri_act, zeb_tx_jnl_done},
        {crm_krs_active, crm_krs_active, zeb_tx_jnl_done},
        {crm_krs_pri_lone, crm_krs_active, zeb_tx_jnl_done},
    };
    uint32_t seed = 700;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "voted in " << crm_be_kr_state_name(c.voted_in) << ", acknowledged in "
                                        << crm_be_kr_state_name(c.now));
        crm_kr_block *k = krb(10 + seed - 700, c.voted_in);
        crm_be_tx_block *b = betb(seed++, r1);
        crm_tx_kr_block *t = tkb(b, k, 1, crm_tks_commit);
        t->jnl_state = zeb_tx_jnl_commit;
        k->kr_state = c.now;
        auto ack = server_event<api_ack_req_t>(t);
        crmbe_cb_ack_from_sr(env_sbs_api, 20, &ack, sizeof ack);
        EXPECT_EQ(t->sr_state, (uint32_t)crm_tks_done);
        EXPECT_EQ(t->jnl_state, c.want);
    }
}

// ---------------------------------------------------------------------
// XID, asking for the vote, replay
// ---------------------------------------------------------------------

TEST_F(BeVote, XidIsKeptAndSentWithTheBackEndsVoteRequest)
{
    crm_kr_block *k = krb(1);
    crm_be_tx_block *b = betb(11, r1);
    crm_tx_kr_block *t = tkb(b, k, 1);
    enq(t, 1);
    std::vector<uint8_t> xid(15);
    for (size_t i = 0; i < xid.size(); i++)
        xid[i] = (uint8_t)(0x30 + i);
    vreq(b, 3, r1, xid, 10, 5);
    ASSERT_EQ(b->xid_data_ptr, b->vreq.xid_data);
    EXPECT_EQ(std::vector<uint8_t>(b->vreq.xid_data, b->vreq.xid_data + 15), xid);
    EXPECT_EQ(b->nr_tx_enqs, 3u);
    // A repeated request with another XID does not replace the first.
    vreq(b, 3, r1, std::vector<uint8_t>(8, 0x77), 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(b->vreq.xid_data, b->vreq.xid_data + 15), xid);
    EXPECT_EQ(b->vreq.msg.data.xid_gtrid_len, 10);
    EXPECT_EQ(b->vreq.msg.data.xid_bqual_len, 5);

    g_sent.clear();
    b->state = crm_bts_vote;
    b->tr_ndbptr = nullptr;
    crmbe_request_vote(b);
    EXPECT_TRUE(b->crp_in_prg);
    std::vector<sent_t> rq = sent(crm_tr_vreq_from_be);
    ASSERT_EQ(rq.size(), 1u);
    ASSERT_EQ(rq[0].bytes.size(), 84u + 15u);
    ASSERT_EQ(rq[0].to.size(), 1u);
    EXPECT_EQ(b->tr_ndbptr, rq[0].to[0]) << "the router asked becomes the transaction's";
    crm_vreq_msg_t m;
    std::memcpy(&m, rq[0].bytes.data(), sizeof m);
    EXPECT_EQ(m.hdr.uncertain, 1u);
    EXPECT_EQ(m.data.nr_tx_enqs, 3u);
    EXPECT_EQ(m.data.xid_gtrid_len, 10);
    EXPECT_EQ(std::vector<uint8_t>(rq[0].bytes.begin() + 84, rq[0].bytes.end()), xid);
}

TEST_F(BeVote, ReplayRequestOfAnUnvotedTkb)
{
    crm_kr_block *k = krb(1), *k2 = krb(2);
    crm_be_tx_block *b = betb(12, r2);
    crm_tx_kr_block *keep = tkb(b, k2, 1);
    crm_tx_kr_block *t = tkb(b, k, 2, crm_tks_wait, false);
    enq(keep, 1);
    enq(t, 2);
    crmbe_request_tkb_replay(&t);
    EXPECT_EQ(t, nullptr);
    std::vector<sent_t> rq = sent(crm_tr_rep_req_from_be);
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].bytes.size(), 72u);
    EXPECT_EQ(rq[0].to, std::vector<ncf_ndb_t *>{r2});
    crm_rep_req_msg_t m;
    std::memcpy(&m, rq[0].bytes.data(), sizeof m);
    EXPECT_EQ(m.data.kr_id, k->kr_id);
    EXPECT_EQ(m.hdr.rsnsts, 0u);
    EXPECT_EQ(std::memcmp(&m.hdr.txdx, &b->tb_txdx, sizeof m.hdr.txdx), 0);

    // A voted TKB is never given up.
    keep->jnl_state = zeb_tx_jnl_voted;
    crm_tx_kr_block *v = keep;
    crmbe_request_tkb_replay(&v);
    EXPECT_EQ(v, keep);
    EXPECT_EQ(anomalies(), 1u);
}

// ---------------------------------------------------------------------
// Done table and the scans
// ---------------------------------------------------------------------

// Committed transactions are remembered for the forget time; the scan
// lets them go in insertion order once their time is past.
TEST_F(BeVote, DoneQueueScan)
{
    crm_tx_dx_t a = txdx(30), c = txdx(31);
    crmbe_done_insert(a.tx_id, (uint32_t)g_now + 5);
    crmbe_done_insert(c.tx_id, (uint32_t)g_now + 70);
    crmbe_scan_done_txs();
    EXPECT_TRUE(crmbe_done_find(a.tx_id));
    g_now += 10;
    crmbe_scan_done_txs();
    EXPECT_FALSE(crmbe_done_find(a.tx_id));
    EXPECT_TRUE(crmbe_done_find(c.tx_id));
    g_now += 61;
    crmbe_scan_done_txs();
    EXPECT_FALSE(crmbe_done_find(c.tx_id));
}

// A committed or aborted transaction whose forget never came goes after
// 600 s (an aborted one is not remembered as done); an open one stays.
TEST_F(BeVote, UndeletedFinishedTransactionsAreForgotten)
{
    NEED(tkb_delete_real(), "crmbe_delete_tkb");
    crm_kr_block *k = krb(1);
    crm_be_tx_block *old = betb(40, r1), *young = betb(41, r1), *open = betb(42, r1), *aborted = betb(43, r1);
    for (crm_be_tx_block *b : {old, young, open, aborted}) {
        crm_tx_kr_block *t = tkb(b, k, 1, b == aborted ? crm_tks_abort : crm_tks_done, false);
        t->jnl_state = b == aborted ? zeb_tx_jnl_abort : zeb_tx_jnl_done;
        b->state = b == open ? crm_bts_vote : b == aborted ? crm_bts_abort : crm_bts_commit;
        b->created_timestamp = g_now;
    }
    crm_tx_dx_t o = old->tb_txdx, y = young->tb_txdx, p = open->tb_txdx, a = aborted->tb_txdx;
    young->created_timestamp = g_now + 100;
    g_now += 650;
    crmbe_scan_undeleted_betb();
    EXPECT_FALSE(betb_exists(o));
    EXPECT_TRUE(crmbe_done_find(o.tx_id));
    EXPECT_FALSE(betb_exists(a));
    EXPECT_FALSE(crmbe_done_find(a.tx_id));
    EXPECT_TRUE(betb_exists(y));
    EXPECT_TRUE(betb_exists(p));
}

} // namespace
