// The recovery dialogue's messages: what each sender puts into each field,
// the checks of what other nodes send, marshalling towards a node of the
// other byte order and towards an older node, the answering side's
// deferred responses and look-ups, and the bound of the response size.
#include "besched_fixture.h"

#include "crm/crm_rec.h"
#include "runtime/ddc.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace besched_test;

// One captured recovery query. The bytes are copied out of the sender's buffer, so a message can
// be examined after the sender has returned.
struct sent_t {
    knl_net_full_id_t dest;
    ncf_fdb_t *fdb;
    std::vector<uint8_t> msg;
};
// Filled by the two capture functions that SetUp installs: queries go to g_sent, responses to
// g_answered, both in the order they were sent. SetUp empties them, and send_one empties g_sent
// again before each query.
std::vector<sent_t> g_sent;
std::vector<std::vector<uint8_t>> g_answered;
int g_dropped_copies;

// What tcb_fields reports for whatever copy block it is asked about. The pointer argument is
// ignored, which is why the cases below can pass the address of g_tcb itself, cast to a copy
// block.
crm_tcb_query_fields_t g_tcb;
zeb_status_t tcb_fields(const crm_tx_copy_t *, crm_tcb_query_fields_t *out)
{
    *out = g_tcb;
    return ZEB_STS_OK;
}

// Reads a word in this host's byte order. It goes through memcpy because the offset need not be
// aligned, and the caller must know that off + 4 lies inside the message.
uint32_t rd32(const std::vector<uint8_t> &m, size_t off)
{
    uint32_t v;
    std::memcpy(&v, m.data() + off, 4);
    return v;
}
// Builds the word byte by byte, so the result is the big-endian reading whatever the host's own
// order is.
uint32_t rd32be(const std::vector<uint8_t> &m, size_t off)
{
    return (uint32_t)m[off] << 24 | (uint32_t)m[off + 1] << 16 | (uint32_t)m[off + 2] << 8 | m[off + 3];
}
// Copies the fixed front part of a message. The message must hold at least sizeof q bytes; the
// variable data behind them is looked at separately.
crm_rec_qry_msg_t qry_of(const std::vector<uint8_t> &m)
{
    crm_rec_qry_msg_t q;
    std::memcpy(&q, m.data(), sizeof q);
    return q;
}
bool same_id(const knl_net_full_id_t &a, const knl_net_full_id_t &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Gives each test one key range in shadow recovery and one transaction on it, with values chosen
// to differ from field to field, so that a sender which reads the wrong block or the wrong member
// produces a visible mismatch.
class RecMsg : public BeSched {
protected:
    // A partition of two segments (4-byte integer, 3 characters): key of 7.
    rsc_ksd_t ksds[2] = {{"ksd", DDC_DTYPE_UL, 4, 0}, {"ksd", DDC_DTYPE_C, 3, 4}};
    // The first four bytes are the integer segment, 1 on a little-endian host, and the other three
    // are the character segment. A conversion has to turn the first part and leave the second
    // alone.
    uint8_t low[7] = {1, 0, 0, 0, 'a', 'a', 'a'};
    uint8_t high[7] = {9, 0, 0, 0, 'z', 'z', 'z'};
    rsc_ppb_t ppb{};
    knl_net_full_id_t rec_be{}, ctr_be{}, jnl_node{};
    crm_kr_block *k = nullptr;
    crm_tx_kr_block *t = nullptr;

    static void SetUpTestSuite()
    {
        BeSched::SetUpTestSuite();
        // Done once for the whole suite and checked inside a function returning void, because
        // ASSERT_EQ leaves its function with a plain return.
        zeb_test_once([] { ASSERT_EQ(crm_rec_msg_first_call(), ZEB_STS_OK); });
    }
    void SetUp() override
    {
        BeSched::SetUp();
        g_sent.clear();
        g_answered.clear();
        g_dropped_copies = 0;
        // The first function receives queries with their destination, the second receives
        // responses. The response id is not kept, so the tests judge responses by content and
        // order only.
        crm_test_set_rec_capture(
            [](const knl_net_full_id_t *node, ncf_fdb_t *f, const void *msg, uint32_t len) {
                const auto *b = static_cast<const uint8_t *>(msg);
                g_sent.push_back({*node, f, std::vector<uint8_t>(b, b + len)});
            },
            [](const qrm_rsp_id_t *, const void *msg, uint32_t len) {
                const auto *b = static_cast<const uint8_t *>(msg);
                g_answered.emplace_back(b, b + len);
            });
        // Replaces the copy block's accessor and the release of refused copies, so copy queries
        // can be built without a real copy block and the releases can be counted.
        crm_test_set_tcb_stubs(tcb_fields, [](crm_kr_block *) { g_dropped_copies++; });
        crm_test_reset_rec_responses();

        // Three different nodes: the destination of a query alone tells whether it was taken from
        // the key range's rec_be or ctr_be, or from the transaction's journal node.
        knl_net_make_phiv_id(0x0411, &rec_be);
        knl_net_make_phiv_id(0x0412, &ctr_be);
        knl_net_make_phiv_id(0x0413, &jnl_node);
        ppb.ppb_krd.krd_nr_segs = 2;
        ppb.ppb_krd.krd_keylen = 7;
        ppb.ppb_krd.krd_ksdptr = ksds;
        ppb.ppb_krd.krd_low_bound_data = low;
        ppb.ppb_krd.krd_high_bound_data = high;

        k = krb(kPart7, crm_krs_shd_rec);
        // The descriptor that starts a walk is built from here. ppb is a member of the fixture, so
        // the pointer stays good for the length of a test.
        k->cached_ppb = &ppb;
        k->recovery_retry_limit = 2;
        k->rec_be = rec_be;
        k->rec_krid = 0x05000031;
        k->rec_txdx = txdx();
        // Zero means that the walk has not begun, which is what makes a code 6 query carry the
        // descriptor.
        k->rec_next_ctxt = 0;
        // In the older get-next this count goes out in recovery_retry_limit in place of the limit
        // of 2, followed by 3 x 4 = 12 bytes of ids.
        k->nr_bad_rec_krids = 3;
        k->bad_rec_krids[0] = 0x05000001;
        k->bad_rec_krids[1] = 0x05000002;
        k->bad_rec_krids[2] = 0x05000003;
        k->ctr_be = ctr_be;
        // The descriptor goes with a code 3 query only while both this and ctr_next_ctxt are zero;
        // setting either one leaves just a zero word behind the header.
        k->ctr_krid = 0;
        k->ctr_txdx = txdx();
        k->ctr_next_ctxt = 0;
        k->ctr_class = ctrc_uncertain_copied_tx;

        t = tkb(kPart7);
        ASSERT_NE(t, nullptr);
        t->jnl_node_id = jnl_node;
        // Deliberately not the key range's own state (shadow recovery), so the expected kr_state
        // shows which of the two blocks a sender read.
        t->kr_state = crm_krs_lcl_rec;
        // Codes 1, 2 and 5 carry this value in rsnsts, whereas code 4 puts the transaction's
        // ctr_class there.
        t->rsnsts = 0x1234;
        t->jnl_entry = {77, 0x4000};
        t->jnl_state = zeb_tx_jnl_voted;
        // record_nr is a 16-bit field, so only the low half travels: 0x10005 arrives as 5.
        t->enqs_to_sr = 0x10005;
        t->ctr_class = ctrc_post_copied_tx;

        g_tcb = {};
        g_tcb.txdx = txdx();
        g_tcb.copy_jnl_entry = {5, 0x100};
        g_tcb.remember_jnl_entry = {6, 0x200};
        g_tcb.status = (int32_t)0xFF94009Au;
        // The counts differ on purpose: a code 6 query reports these 9 in rsnsts, while record_nr
        // takes the 8 of enqs_from_tr.
        g_tcb.nr_kr_enqs = 9;
        g_tcb.rec_krid = 0x05000044;
        g_tcb.enqs_from_tr = 8;
        g_tcb.jnl_state = zeb_tx_jnl_commit;
    }
    void TearDown() override
    {
        // The capture functions and stubs are global, so they are taken out again before the base
        // class cleans up; otherwise they would stay installed for whatever runs next.
        crm_test_set_rec_capture(nullptr, nullptr);
        crm_test_set_tcb_stubs(nullptr, nullptr);
        crm_test_reset_rec_responses();
        BeSched::TearDown();
    }

    // The bytes expected behind a walk's first query: segment count at 0, key length at 4, the two
    // 16-byte segments at 8, the low bound at 40 and the high bound at 47. That makes 54 bytes, so
    // such a query is 176 + 54 = 230 long.
    std::vector<uint8_t> descriptor() const
    {
        std::vector<uint8_t> d(8 + sizeof ksds + 14);
        uint32_t two = 2, seven = 7;
        std::memcpy(d.data(), &two, 4);
        std::memcpy(d.data() + 4, &seven, 4);
        std::memcpy(d.data() + 8, ksds, sizeof ksds);
        std::memcpy(d.data() + 8 + sizeof ksds, low, 7);
        std::memcpy(d.data() + 15 + sizeof ksds, high, 7);
        return d;
    }
    // Runs one sender and returns the single message it produced. It uses EXPECT because a
    // function with a result cannot use ASSERT; if nothing was sent the result is empty, so a
    // caller must not read fields from it without that in mind.
    std::vector<uint8_t> send_one(const std::function<zeb_status_t()> &fn)
    {
        g_sent.clear();
        EXPECT_EQ(fn(), ZEB_STS_OK);
        EXPECT_EQ(g_sent.size(), 1u);
        return g_sent.empty() ? std::vector<uint8_t>{} : g_sent[0].msg;
    }
};

bool same_txdx(const crm_tx_dx_t &a, const crm_tx_dx_t &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Each sender, each code: the destination, the length, every field, and the
// data behind the 176 bytes.  The senders' own queries pass the checks.
TEST_F(RecMsg, SendersFillEveryFieldAsTheCodeAsks)
{
    const std::vector<uint8_t> krd = descriptor();
    // Queries about a transaction block must name this transaction, not the key range's rec_txdx
    // or ctr_txdx, which were drawn separately.
    const crm_tx_dx_t betb_txdx = t->betb_ptr->tb_txdx;
    struct row_t {
        const char *what;
        std::function<zeb_status_t()> send;
        const knl_net_full_id_t *dest;
        uint32_t len;
        // code, kr_state, rsnsts, status, rec_krid, next_ctxt, record_nr, retry
        uint32_t code, kr_state, rsnsts, status, rec_krid, next_ctxt, record_nr, retry;
        const crm_tx_dx_t *txdx;
        jnl_je_id_t entry;
        uint32_t jnl_state;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> krids(12);
    std::memcpy(krids.data(), k->bad_rec_krids, 12);
    const uint32_t ok = (uint32_t)ZEB_STS_OK;
    // Each send function holds references to the fixture and runs only when the loop reaches its
    // row, so the order of the rows matters as soon as one of them changes the key range.
    std::vector<row_t> rows = {
        {"older get-next: the rejected ids follow", [&] { return crmbe_send_v32_rec_query(0, k, nullptr); }, &rec_be,
         176 + 12, 0, crm_krs_shd_rec, 0, ok, 0x05000031, 0, 0, 3, &k->rec_txdx, {0, 0}, 0, krids},
        {"older read: words reserved for the retry limit", [&] { return crmbe_send_v32_rec_query(1, k, t); },
         &jnl_node, 176 + 8, 1, crm_krs_lcl_rec, 0x1234, ok, 0, 0, 5, 2, &betb_txdx, {77, 0x4000}, zeb_tx_jnl_voted,
         std::vector<uint8_t>(8, 0)},
        {"older write", [&] { return crmbe_send_v32_rec_query(2, k, t); }, &jnl_node, 176 + 8, 2, crm_krs_lcl_rec,
         0x1234, ok, 0, 0, 5, 2, &betb_txdx, {77, 0x4000}, zeb_tx_jnl_voted, std::vector<uint8_t>(8, 0)},
        {"get-next starting its walk: the descriptor follows", [&] { return crmbe_send_rec_query(3, k, nullptr); },
         &ctr_be, 176 + (uint32_t)krd.size(), 3, crm_krs_shd_rec, ctrc_uncertain_copied_tx, ok, 0, 0, 0, 2,
         &k->ctr_txdx, {0, 0}, 0, krd},
        {"read", [&] { return crmbe_send_rec_query(4, k, t); }, &jnl_node, 176, 4, crm_krs_lcl_rec,
         ctrc_post_copied_tx, ok, 0, 0, 5, 2, &betb_txdx, {77, 0x4000}, zeb_tx_jnl_voted, {}},
        {"write: the copy class in next_ctxt", [&] { return crmbe_send_rec_query(5, k, t); }, &jnl_node, 176, 5,
         crm_krs_lcl_rec, 0x1234, ok, 0, ctrc_post_copied_tx, 5, 2, &betb_txdx, {77, 0x4000}, zeb_tx_jnl_voted, {}},
        {"copy starting its walk: the descriptor follows", [&] { return crmbe_send_copy_query(6, k, nullptr); },
         &rec_be, 176 + (uint32_t)krd.size(), 6, crm_krs_shd_rec, 0, ok, 0x05000031, 0, 0, 2, &k->rec_txdx, {0, 0},
         0, krd},
        {"copy done without a copy block", [&] { return crmbe_send_copy_query(7, k, nullptr); }, &rec_be, 176, 7,
         crm_krs_shd_rec, 0, ok, 0x05000031, 0, 0, 2, &k->rec_txdx, {0, 0}, 0, {}},
        {"copy write: class 2, the copy's entry and status",
         [&] { return crmbe_send_copy_query(5, k, reinterpret_cast<crm_tx_copy_t *>(&g_tcb)); }, &ctr_be, 176, 5,
         crm_krs_shd_rec, 2, 0xFF94009Au, 0x05000044, 2, 8, 2, &g_tcb.txdx, {5, 0x100}, zeb_tx_jnl_commit, {}},
        {"copy of a transaction: its ENQ count, the primary's entry",
         [&] {
             // This happens when the row runs, not when the table is built, so the earlier code 6
             // row still starts at 0 and carries the descriptor. A walk-starting copy row added
             // after this one would see 0x66 and send none.
             k->rec_next_ctxt = 0x66; // a walk under way
             return crmbe_send_copy_query(6, k, reinterpret_cast<crm_tx_copy_t *>(&g_tcb));
         },
         &rec_be, 176, 6, crm_krs_shd_rec, 9, ok, 0x05000044, 0x66, 8, 2, &g_tcb.txdx, {6, 0x200}, zeb_tx_jnl_commit, {}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> m = send_one(r.send);
        ASSERT_EQ(m.size(), r.len);
        EXPECT_TRUE(same_id(g_sent[0].dest, *r.dest));
        EXPECT_EQ(g_sent[0].fdb, fdb);
        crm_rec_qry_msg_t q = qry_of(m);
        EXPECT_EQ(q.code, r.code);
        EXPECT_EQ(q.kr_state, r.kr_state);
        EXPECT_EQ(q.rsnsts, r.rsnsts);
        EXPECT_EQ((uint32_t)q.status, r.status);
        EXPECT_EQ(q.rec_krid, r.rec_krid);
        EXPECT_EQ(q.next_ctxt, r.next_ctxt);
        EXPECT_EQ(q.record_nr, r.record_nr);
        EXPECT_EQ(q.recovery_retry_limit, r.retry);
        EXPECT_EQ(q.kr_id, kPart7);
        EXPECT_TRUE(same_id(q.rsp_be, *r.dest));
        EXPECT_TRUE(same_txdx(q.txdx, *r.txdx));
        EXPECT_EQ(q.jnl_entry.entry_nr, r.entry.entry_nr);
        EXPECT_EQ(q.jnl_entry.record_1_location, r.entry.record_1_location);
        EXPECT_EQ(q.jnl_state, r.jnl_state);
        // Comparing the whole tail catches both wrong data and extra bytes; for rows with an empty
        // vector nothing may follow the header.
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 176, m.end()), r.data);
        // Senders and checker must agree on the layout: a change to one that the other does not
        // follow shows up here.
        EXPECT_EQ(crmbe_check_rec_query(m.data(), (uint32_t)m.size(), router), ZEB_STS_OK);
    }
    // Each code 6 query let go of the copies a full journal refused.
    EXPECT_EQ(g_dropped_copies, 2);
}

// Walks that go on, and limits beyond what the older form carries.
TEST_F(RecMsg, ContinuingWalksAndOversizedLimits)
{
    // With a place in the walk the query names that place, and a segment count of zero stands
    // where the descriptor would be: 176 + 4 = 180 bytes.
    k->ctr_next_ctxt = 0x77;
    std::vector<uint8_t> m = send_one([&] { return crmbe_send_rec_query(3, k, nullptr); });
    ASSERT_EQ(m.size(), 180u);
    EXPECT_EQ(rd32(m, 176), 0u);
    EXPECT_EQ(qry_of(m).next_ctxt, 0x77u);
    // A known journal key range needs no descriptor either.
    k->ctr_next_ctxt = 0;
    k->ctr_krid = 0x05000009;
    EXPECT_EQ(send_one([&] { return crmbe_send_rec_query(3, k, nullptr); }).size(), 180u);
    // A copy walk that goes on differs from code 3: not even the zero word follows, so the message
    // ends at the header.
    k->rec_next_ctxt = 0x55;
    EXPECT_EQ(send_one([&] { return crmbe_send_copy_query(6, k, nullptr); }).size(), 176u);

    // The older form announces its trailing words in the retry limit field and carries at most 40.
    // Both 99 retries and 41 rejected ids are therefore cut to 40 words, 160 bytes; 41 words would
    // be refused by crmbe_check_rec_query.
    k->recovery_retry_limit = 99;
    k->nr_bad_rec_krids = 41;
    m = send_one([&] { return crmbe_send_v32_rec_query(1, k, t); });
    EXPECT_EQ(m.size(), 176u + 160u);
    EXPECT_EQ(qry_of(m).recovery_retry_limit, 40u);
    m = send_one([&] { return crmbe_send_v32_rec_query(0, k, nullptr); });
    EXPECT_EQ(m.size(), 176u + 160u);
    EXPECT_EQ(crmbe_check_rec_query(m.data(), (uint32_t)m.size(), router), ZEB_STS_OK);
    // The newer form has no trailing words, so only the 16-bit field bounds the limit. The value
    // is held at 0xFFFF; plain truncation of 0x12345 would have sent 0x2345.
    k->recovery_retry_limit = 0x12345;
    EXPECT_EQ(qry_of(send_one([&] { return crmbe_send_rec_query(4, k, t); })).recovery_retry_limit, 0xFFFFu);
}

// What a sender cannot send is a status, and nothing leaves.
TEST_F(RecMsg, SendersRefuseWhatTheyCannotBuild)
{
    const zeb_status_t bad = ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
    // Each of the seven calls below either gives a sender a code that it does not handle or leaves
    // out a block it needs, and each one counts as one anomaly.
    uint32_t before = crm_g.anomalies;
    EXPECT_EQ(crmbe_send_v32_rec_query(3, k, nullptr), bad);
    EXPECT_EQ(crmbe_send_rec_query(2, k, t), bad);
    EXPECT_EQ(crmbe_send_rec_query(6, k, t), bad);
    EXPECT_EQ(crmbe_send_rec_query(4, k, nullptr), bad);
    EXPECT_EQ(crmbe_send_copy_query(4, k, nullptr), bad);
    EXPECT_EQ(crmbe_send_copy_query(8, k, nullptr), bad);
    EXPECT_EQ(crmbe_send_v32_rec_query(0, nullptr, nullptr), bad);
    EXPECT_EQ(crm_g.anomalies, before + 7);
    // A walk's start needs the partition's descriptor.
    k->cached_ppb = nullptr;
    EXPECT_EQ(crmbe_send_rec_query(3, k, nullptr), ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL));
    EXPECT_EQ(crmbe_send_copy_query(6, k, nullptr), ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL));
    crm_test_set_tcb_stubs(nullptr, nullptr);
}

// A copy response of two blocks: the first transaction (whose first ENQ on
// the key range is the transaction's third) complete with a message that
// has a format and an empty one, the second cut after its first ENQ.
struct copy_rsp_t {
    // Offsets of the parts inside bytes, noted while the response is built so that the malformed
    // cases can hit an exact field. Here they come to 280, 320, 344 and 624, with 648 bytes in
    // all.
    std::vector<uint8_t> bytes;
    size_t enq1, enq2, block2, enq3;
};
// Appends one packed ENQ: four header words, the message, then the format text with its NUL. The
// entry is filled up with zeros to a multiple of 8, so 16 + 8 + 9 = 33 bytes take 40, and an empty
// message with an empty text takes 24 for its 17.
void put_enq(std::vector<uint8_t> &b, uint32_t first, uint32_t nr, const std::vector<uint8_t> &msg,
             const std::string &text)
{
    uint32_t tl = (uint32_t)text.size() + 1;
    size_t at = b.size();
    size_t entry = 16 + msg.size() + tl;
    b.resize(at + ((entry + 7) & ~size_t{7}), 0);
    uint32_t h[4] = {tl, first, nr, (uint32_t)msg.size()};
    std::memcpy(b.data() + at, h, 16);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!msg.empty())
        std::memcpy(b.data() + at + 16, msg.data(), msg.size());
    std::memcpy(b.data() + at + 16 + msg.size(), text.c_str(), tl);
}
// Appends only the 280-byte header. The caller must add exactly record_nr packed ENQs behind it,
// numbered from first up to at most first + nr_kr - 1.
void put_block(std::vector<uint8_t> &b, uint32_t next_ctxt, uint16_t record_nr, uint32_t first, uint32_t nr_kr)
{
    crm_rec_rsp_msg_t r{};
    r.qry.code = rqm_copy_next_txs;
    r.qry.kr_id = 0x01000007;
    r.qry.next_ctxt = next_ctxt;
    r.qry.record_nr = record_nr;
    r.first_kr_enq = first;
    r.nr_kr_enqs = nr_kr;
    r.nr_tx_enqs = 6;
    size_t at = b.size();
    b.resize(at + sizeof r);
    std::memcpy(b.data() + at, &r, sizeof r);
}
copy_rsp_t copy_response()
{
    copy_rsp_t c;
    // Two ENQs numbered from 3, so 3 and 4 are the only valid numbers in this block, and both are
    // present.
    put_block(c.bytes, 10, 2, 3, 2);
    c.enq1 = c.bytes.size();
    put_enq(c.bytes, 3, 3, {1, 0, 0, 0, 2, 0, 0, 0}, "%ULa%ULb");
    c.enq2 = c.bytes.size();
    put_enq(c.bytes, 3, 4, {}, "");
    c.block2 = c.bytes.size();
    // One of the key range's two ENQs is present. A transaction left incomplete like this is
    // accepted only as the last block.
    put_block(c.bytes, 20, 1, 1, 2);
    c.enq3 = c.bytes.size();
    put_enq(c.bytes, 1, 1, {'x', 'y', 'z'}, "");
    return c;
}

// Malformed queries and responses: each refused, traced and counted.
TEST_F(RecMsg, ChecksRefuseEveryMalformedForm)
{
    std::vector<uint8_t> start = send_one([&] { return crmbe_send_rec_query(3, k, nullptr); });
    std::vector<uint8_t> older = send_one([&] { return crmbe_send_v32_rec_query(0, k, nullptr); });
    // The message is taken by value, so each case damages its own copy and the valid original
    // stays usable for the next one.
    auto set32 = [](std::vector<uint8_t> m, size_t off, uint32_t v) {
        std::memcpy(m.data() + off, &v, 4);
        return m;
    };
    auto set16 = [](std::vector<uint8_t> m, size_t off, uint16_t v) {
        std::memcpy(m.data() + off, &v, 2);
        return m;
    };
    auto cut = [](std::vector<uint8_t> m, size_t n) {
        m.resize(m.size() - n);
        return m;
    };
    struct row_t {
        const char *what;
        std::vector<uint8_t> msg;
    };
    // Sizes are chosen so that the named defect is the one found: 41 words come with all their 164
    // bytes and fail on the count alone. A count of 0x10000001 segments of 16 bytes would come to
    // just 16 if the product were kept in 32 bits, so a length test by itself would miss it.
    const std::vector<row_t> queries = {
        {"shorter than 176 bytes", std::vector<uint8_t>(175, 0)},
        {"code 8", set32(std::vector<uint8_t>(176, 0), 0, 8)},
        {"41 words announced", set16(std::vector<uint8_t>(176 + 164, 0), 174, 41)},
        {"rejected ids cut short", cut(older, 1)},
        {"a walk's start without its descriptor", cut(start, start.size() - 176)},
        {"descriptor cut short", cut(start, 1)},
        {"too many segments", set32(start, 176, 257)},
        {"key of 40000 bytes", set32(start, 180, 40000)},
        {"segment count that wraps the length", set32(start, 176, 0x10000001)},
        {"a copy's start cut short", set32(cut(start, 1), 0, rqm_copy_next_txs)},
    };
    uint32_t before = crm_config()->be_rec_msgs_refused;
    for (const row_t &r : queries)
        EXPECT_EQ(crmbe_check_rec_query(r.msg.data(), (uint32_t)r.msg.size(), router),
                  ZEB_STS_FATAL(ZEB_STS_INVMSGFMT))
            << r.what;
    EXPECT_EQ(crmbe_check_rec_query(nullptr, 0, nullptr), ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
    // One refusal for each row plus the null message; a message refused twice or without being
    // counted would break the sum.
    EXPECT_EQ(crm_config()->be_rec_msgs_refused, before + queries.size() + 1);

    copy_rsp_t c = copy_response();
    std::vector<uint8_t> single(280, 0);
    single[0] = rqm_read_jnl;
    // A response with a message: 280 bytes of header, 4 of message and the 5 of "%ULx" with its
    // NUL, 289 together. The message length is at offset 276.
    std::vector<uint8_t> with_msg = single;
    with_msg.insert(with_msg.end(), {1, 2, 3, 4, '%', 'U', 'L', 'x', 0});
    with_msg = set32(with_msg, 276, 4);
    // The three undamaged forms must pass first; only then does a refusal below prove something
    // about the one change made to them.
    ASSERT_EQ(crmbe_check_rec_response(c.bytes.data(), (uint32_t)c.bytes.size(), router), ZEB_STS_OK);
    ASSERT_EQ(crmbe_check_rec_response(single.data(), 280, router), ZEB_STS_OK);
    ASSERT_EQ(crmbe_check_rec_response(with_msg.data(), (uint32_t)with_msg.size(), router), ZEB_STS_OK);
    std::vector<uint8_t> huge(CRM_REC_RSP_BUF_BYTES + 1, 0);
    // Numbers behind some rows: the first block allows ENQs 3 and 4, so 2 and 5 fall outside, and
    // a second 3 does not move forward. The text "%ULa%ULb" takes 9 bytes with its NUL, so a
    // length of 8 ends on the letter b. Adding the 16 header bytes to 0xFFFFFFF0 gives 0 in 32
    // bits. Cutting 24 bytes takes away the last ENQ whole.
    const std::vector<row_t> responses = {
        {"shorter than 280 bytes", std::vector<uint8_t>(279, 0)},
        {"code 9", set32(single, 0, 9)},
        {"longer than a response buffer", huge},
        {"bytes behind a response without a message", std::vector<uint8_t>(281, 0)},
        {"message beyond the response", set32(with_msg, 276, 9)},
        {"format text not terminated", cut(with_msg, 1)},
        {"bytes behind the format text", [&] {
             std::vector<uint8_t> m = with_msg;
             m.push_back(7);
             return m;
         }()},
        {"a block cut short", cut(c.bytes, c.bytes.size() - c.block2 - 279)},
        {"packed ENQ header cut short", cut(c.bytes, c.bytes.size() - c.enq1 - 15)},
        {"message longer than the response", set32(c.bytes, c.enq1 + 12, 0xFFFFFFF0u)},
        {"text length that wraps", set32(c.bytes, c.enq1, 0xFFFFFFFFu)},
        {"text without its NUL", set32(c.bytes, c.enq1, 0)},
        {"text not ending where its length says", set32(c.bytes, c.enq1, 8)},
        {"ENQ numbered before the first", set32(c.bytes, c.enq1 + 8, 2)},
        {"ENQ beyond the block's last", set32(c.bytes, c.enq2 + 8, 5)},
        {"ENQ numbers going back", set32(c.bytes, c.enq2 + 8, 3)},
        {"more ENQs contained than the key range has", set32(c.bytes, 180, 1)},
        {"ENQs missing from the last block", cut(c.bytes, 24)},
        {"bytes behind a cut transaction", [&] {
             // The last block holds 1 of 2 ENQs, so its transaction was cut and nothing may follow
             // it, not even another 280 bytes.
             std::vector<uint8_t> m = c.bytes;
             m.resize(m.size() + 280, 0);
             return m;
         }()},
    };
    before = crm_config()->be_rec_msgs_refused;
    for (const row_t &r : responses)
        EXPECT_EQ(crmbe_check_rec_response(r.msg.data(), (uint32_t)r.msg.size(), router),
                  ZEB_STS_FATAL(ZEB_STS_INVMSGFMT))
            << r.what;
    EXPECT_EQ(crm_config()->be_rec_msgs_refused, before + responses.size());
}

// Describes the conversion from this host to a big-endian node. The callers take a fresh one for
// each marshalling call instead of reusing it.
ddc_marshal_operation_t to_big_endian()
{
    ddc_marshal_operation_t op{};
    EXPECT_EQ(ddc_get_marshal_op(DDC_ARCH_OWN, 0, ncf_arch_dolomar, &op), 1);
    return op;
}

// A query for a big-endian peer: the 176 bytes by their type, the
// descriptor by the partition layer's conversion; converted back on receipt
// it is the query that was sent.
TEST_F(RecMsg, QueryMarshalledForTheOtherByteOrderComesBackWhole)
{
    for (uint32_t code : {3u, 6u}) {
        std::vector<uint8_t> m = send_one([&] {
            return code == 3 ? crmbe_send_rec_query(3, k, nullptr) : crmbe_send_copy_query(6, k, nullptr);
        });
        // The output gets more room than the input needs, though turning bytes does not change the
        // length: the returned size must equal the one passed in.
        std::vector<uint8_t> out(m.size() + m.size() / 5 + 100);
        ddc_marshal_operation_t op = to_big_endian();
        uint32_t n = crm_marshall_rec_qry(m.data(), (uint32_t)m.size(), out.data(), (uint32_t)out.size(), &op, true);
        ASSERT_EQ(n, m.size());
        out.resize(n);
        EXPECT_EQ(rd32be(out, 0), code);
        EXPECT_EQ(rd32be(out, 148), kPart7);
        EXPECT_EQ(rd32be(out, 176), 2u);                       // segments
        EXPECT_EQ(rd32be(out, 180), 7u);                       // key length
        // The segments start at 184, behind the two counts; the second one is 16 bytes further on,
        // and its length is 8 bytes into it.
        EXPECT_EQ(rd32be(out, 184 + 16 + 8), 3u);              // second segment's length
        EXPECT_EQ(std::memcmp(out.data() + 184 + 32 + 4, "aaa", 3), 0); // characters as they are

        // The receiving node's side.
        // The receiving node's side: the same turn of every field, and the
        // partition layer's conversion of a descriptor that comes in.
        ddc_marshal_operation_t in = to_big_endian();
        std::vector<uint8_t> back(m.size());
        // The type covers just the fixed 176 bytes. The descriptor behind them has a length of its
        // own, so it is converted by a separate call.
        uint32_t fl = 176;
        ASSERT_EQ(ddc_marshal_msg(out.data(), 176, crm_dt_rec_qry_msg, back.data(), &in, &fl, nullptr), ZEB_STS_OK);
        ASSERT_EQ(rsc_cnvrt_krd(out.data() + 176, back.data() + 176, n - 176, 0x1u | 0x4u), n - 176);
        EXPECT_EQ(back, m);
    }
}

// A copy response for a big-endian peer, block by block: headers and the
// packed ENQs' words turned, a message with a format converted by it, an
// empty message 24 bytes, and every ENQ of a key range whose first ENQ is
// not the transaction's first.
TEST_F(RecMsg, CopyResponseMarshalledBlockByBlock)
{
    copy_rsp_t c = copy_response();
    ASSERT_EQ(c.enq2 - c.enq1, 16u + 8u + 9u + 7u);
    ASSERT_EQ(c.block2 - c.enq2, 24u);
    // The output is filled with 0xEE beforehand, so a byte the marshalling skips is noticed, above
    // all in the padding between packed ENQs.
    std::vector<uint8_t> out(c.bytes.size() + c.bytes.size() / 5 + 100, 0xEE);
    ddc_marshal_operation_t op = to_big_endian();
    uint32_t n = crm_marshall_rec_rsp(c.bytes.data(), (uint32_t)c.bytes.size(), out.data(), (uint32_t)out.size(), &op);
    ASSERT_EQ(n, c.bytes.size());
    out.resize(n);
    // Expected words as a big-endian reader sees them. The word at 172 covers two 16-bit fields,
    // record_nr and the retry limit, so a record_nr of 2 reads as 0x00020000; turning it as one
    // 32-bit word would give 0x00000002.
    struct {
        size_t off;
        uint32_t want;
    } const golden[] = {
        {0, rqm_copy_next_txs},   {168, 10},   {172, 0x00020000u}, {176, 3}, {180, 2}, // first block
        {c.enq1, 9},              {c.enq1 + 4, 3}, {c.enq1 + 8, 3}, {c.enq1 + 12, 8},  // its first ENQ
        {c.enq1 + 16, 1},         {c.enq1 + 20, 2},                                     // converted by "%ULa%ULb"
        {c.enq2, 1},              {c.enq2 + 8, 4}, {c.enq2 + 12, 0},                    // the empty one
        {c.block2 + 168, 20},     {c.block2 + 172, 0x00010000u},                        // the cut transaction
        {c.enq3, 1},              {c.enq3 + 12, 3},
    };
    for (const auto &g : golden)
        EXPECT_EQ(rd32be(out, g.off), g.want) << "offset " << g.off;
    EXPECT_EQ(std::memcmp(out.data() + c.enq1 + 24, "%ULa%ULb", 9), 0);
    // This message has an empty format, so there is nothing to convert it by and its bytes stay in
    // order. The fourth byte compared is the NUL of the empty text.
    EXPECT_EQ(std::memcmp(out.data() + c.enq3 + 16, "xyz", 4), 0);
    // Padding is zeros, never what the buffer held.
    EXPECT_EQ(out[c.enq1 + 33], 0);

    // Without a conversion the response goes as it is.
    EXPECT_EQ(crm_marshall_rec_rsp(c.bytes.data(), (uint32_t)c.bytes.size(), out.data(), (uint32_t)out.size(),
                                   nullptr),
              0u);
}

// An older node hears the walk's start as the older get-next: 176 bytes,
// code 0, no words announced.  Others go as they are, or converted.
TEST_F(RecMsg, OlderPeerGetsTheOlderForm)
{
    std::vector<uint8_t> start = send_one([&] { return crmbe_send_rec_query(3, k, nullptr); });
    std::vector<uint8_t> copy = send_one([&] { return crmbe_send_copy_query(6, k, nullptr); });
    std::vector<uint8_t> read = send_one([&] { return crmbe_send_rec_query(4, k, t); });
    std::vector<uint8_t> older = send_one([&] { return crmbe_send_v32_rec_query(0, k, nullptr); });
    std::vector<uint8_t> out(70000);
    // Both walk-starting codes end in the same older form, and the descriptor is dropped because
    // that form has no place for it.
    for (const std::vector<uint8_t> *m : {&start, &copy}) {
        uint32_t n = crm_marshall_rec_qry(m->data(), (uint32_t)m->size(), out.data(), (uint32_t)out.size(), nullptr,
                                          false);
        ASSERT_EQ(n, 176u);
        std::vector<uint8_t> o(out.begin(), out.begin() + n);
        crm_rec_qry_msg_t q = qry_of(o);
        EXPECT_EQ(q.code, 0u);
        // The key range's limit of 2 must not be carried over: in code 0 it would announce two
        // words, 8 bytes that are no longer there, and the check below would refuse the message.
        EXPECT_EQ(q.recovery_retry_limit, 0u);
        EXPECT_EQ(q.kr_id, kPart7);
        EXPECT_EQ(crmbe_check_rec_query(o.data(), n, router), ZEB_STS_OK);
        // The same through a conversion.
        ddc_marshal_operation_t op = to_big_endian();
        EXPECT_EQ(crm_marshall_rec_qry(m->data(), (uint32_t)m->size(), out.data(), (uint32_t)out.size(), &op, false),
                  176u);
        EXPECT_EQ(rd32be(out, 0), 0u);
    }
    // A result of 0 means that nothing was written and the original is to be sent. The last
    // argument tells whether the peer knows the newer form: it is true only for start, which an
    // older peer could not take unchanged.
    for (const std::vector<uint8_t> *m : {&start, &read, &older})
        EXPECT_EQ(crm_marshall_rec_qry(m->data(), (uint32_t)m->size(), out.data(), (uint32_t)out.size(), nullptr,
                                       m == &start),
                  0u);
    // The rejected ids of a key range in shadow recovery are turned too.
    ddc_marshal_operation_t op = to_big_endian();
    // A code 0 query keeps its trailing ids even for an older peer; the three of them lie at 176,
    // 180 and 184.
    uint32_t n = crm_marshall_rec_qry(older.data(), (uint32_t)older.size(), out.data(), (uint32_t)out.size(), &op,
                                      false);
    ASSERT_EQ(n, older.size());
    EXPECT_EQ(rd32be(out, 176), 0x05000001u);
    EXPECT_EQ(rd32be(out, 184), 0x05000003u);
}

// The deferral tick: responses go at once, except those of every fifth
// second, which go at the next tick, in order.
TEST_F(RecMsg, EveryFifthSecondsResponsesWaitForTheNextTick)
{
    auto rsp = [](uint8_t tag) {
        auto *b = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_crm, 280));
        std::memset(b, tag, 280);
        return b;
    };
    // Runs the deferral handler by hand. The armed timer is cancelled first, so that it cannot
    // fire as well and shift the count of ticks.
    auto tick = [] {
        (void)tim_cancel_timer_id(crm_config()->be_dfd_rsp_timer_id);
        crmbe_deferred_rec_rsp_timer(env_sbs_crm, CRM_EVTNUM_DEFER_TX_RSP, nullptr, 0);
    };
    qrm_rsp_id_t id{1, qrm_k_sbs_jam};
    crmbe_send_rec_response(&id, 280, rsp(1)); // runs the first tick itself
    EXPECT_EQ(crm_config()->be_dfd_rsp_timeouts, 1u);
    EXPECT_NE(crm_config()->be_dfd_rsp_timer_id, 0u);
    EXPECT_EQ(g_answered.size(), 1u);
    // With the tick made by the first response these four make five, and the fifth switches
    // deferral on.
    for (int i = 0; i < 4; i++)
        tick();
    EXPECT_TRUE(crm_config()->be_defer_responses);
    crmbe_send_rec_response(&id, 280, rsp(2));
    crmbe_send_rec_response(&id, 280, rsp(3));
    EXPECT_EQ(g_answered.size(), 1u);
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_dfd_rec_rsp), 2u);
    tick();
    EXPECT_FALSE(crm_config()->be_defer_responses);
    // The sixth tick first sends what was kept, oldest first, and ends the deferral, so the
    // response after it goes out at once.
    ASSERT_EQ(g_answered.size(), 3u);
    EXPECT_EQ(g_answered[1][0], 2);
    EXPECT_EQ(g_answered[2][0], 3);
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_dfd_rec_rsp), 0u);
    crmbe_send_rec_response(&id, 280, rsp(4));
    EXPECT_EQ(g_answered.size(), 4u);
}

// A second of deferral keeps at most 256 responses and 8 MiB: a flood of
// queries in it has the rest sent at once (counted), the kept ones go
// whole and in order at the next tick, and the next deferral second keeps
// again.
TEST_F(RecMsg, DeferralSecondKeepsAtMostItsCapTheRestGoAtOnce)
{
    // Responses of len bytes, so many sent in the second, so many kept: 83
    // x 100000 bytes fit 8 MiB, the 84th would not.
    struct flood_t {
        uint32_t len, sent, kept;
        const char *what;
    };
    // 8 MiB is 8388608 bytes: 83 x 100000 = 8300000 fits and 8400000 does not, which leaves 7 of
    // 90 to go at once. With 280 bytes the 256 kept need only 71680, so there the count is the
    // limit and 44 of 300 go at once.
    const flood_t rows[] = {{280, 300, 256, "by count"}, {100000, 90, 83, "by bytes"}};
    auto tick = [] {
        (void)tim_cancel_timer_id(crm_config()->be_dfd_rsp_timer_id);
        crmbe_deferred_rec_rsp_timer(env_sbs_crm, CRM_EVTNUM_DEFER_TX_RSP, nullptr, 0);
    };
    // The number is put at both ends of the message: the first word shows the order, and the last
    // byte shows that the kept response was sent in its full length.
    auto rsp = [](uint32_t tag, uint32_t len) {
        // The handlers' buffers are of the largest size, whatever len is.
        auto *b = static_cast<uint8_t *>(RDM_CALLOC(env_sbs_crm, CRM_REC_RSP_BUF_BYTES));
        std::memcpy(b, &tag, 4);
        b[len - 1] = (uint8_t)tag;
        return b;
    };
    qrm_rsp_id_t id{1, qrm_k_sbs_jam};
    for (const flood_t &r : rows) {
        SCOPED_TRACE(r.what);
        crm_test_reset_rec_responses();
        g_answered.clear();
        crm_config()->be_dfd_rsps_over_cap = 0;
        // The second round shows that the cap starts anew once the kept responses are gone. The
        // over-cap counter is not reset between rounds, so it reads 44 and then 88 in the first
        // row.
        for (int second = 0; second < 2; second++) {
            // Ticks until deferral is on, whatever the count stood at; five ticks are always
            // enough to reach a deferral second, and the bound ends the loop if it never comes.
            for (int i = 0; i < 5 && !crm_config()->be_defer_responses; i++)
                tick();
            ASSERT_TRUE(crm_config()->be_defer_responses);
            for (uint32_t i = 0; i < r.sent; i++)
                crmbe_send_rec_response(&id, r.len, rsp(i, r.len));
            const uint32_t over = r.sent - r.kept;
            EXPECT_EQ(crm_count_children(nullptr, crm_dt_dfd_rec_rsp), r.kept);
            ASSERT_EQ(g_answered.size(), over);
            // The first ones fill the cap, so those sent at once are the last in line: numbers 256
            // to 299 in the first row.
            for (uint32_t i = 0; i < over; i++)
                EXPECT_EQ(rd32(g_answered[i], 0), r.kept + i);
            EXPECT_EQ(crm_config()->be_dfd_rsps_over_cap, over * (second + 1u));
            tick();
            EXPECT_FALSE(crm_config()->be_defer_responses);
            EXPECT_EQ(crm_count_children(nullptr, crm_dt_dfd_rec_rsp), 0u);
            ASSERT_EQ(g_answered.size(), r.sent);
            // The kept responses come behind those already sent, hence the offset: a late number
            // such as 256 is answered before number 0.
            for (uint32_t i = 0; i < r.kept; i++) {
                const std::vector<uint8_t> &a = g_answered[over + i];
                ASSERT_EQ(a.size(), r.len);
                EXPECT_EQ(rd32(a, 0), i);
                EXPECT_EQ(a[r.len - 1], (uint8_t)i);
            }
            g_answered.clear();
        }
    }
}

// The answering side's look-ups by the response's transaction, journal
// node and entry.
TEST_F(RecMsg, LookUpsOfTheAnsweringSide)
{
    crm_rec_rsp_msg_t r{};
    r.qry.txdx = t->betb_ptr->tb_txdx;
    r.qry.rsp_be = jnl_node;
    r.qry.jnl_entry = {77, 0x4000};
    EXPECT_EQ(crmbe_find_rec_tkb(&r), t);
    // One part of the key is changed at a time. A transaction and node that match are not enough
    // if the record location within the entry differs.
    r.qry.jnl_entry.record_1_location = 0x4001;
    EXPECT_EQ(crmbe_find_rec_tkb(&r), nullptr);
    r.qry.jnl_entry.record_1_location = 0x4000;
    r.qry.rsp_be = rec_be;
    EXPECT_EQ(crmbe_find_rec_tkb(&r), nullptr);
    r.qry.txdx = txdx();
    EXPECT_EQ(crmbe_find_rec_tkb(&r), nullptr);

    // A transaction without a block of the answering side: abort, and the
    // status in the form the other node reads.
    crm_tr_block *found = reinterpret_cast<crm_tr_block *>(&r);
    // Finding no block is not an error for the caller: the call succeeds, and the answer is
    // carried by the response's own fields.
    EXPECT_EQ(crmbe_find_rec_trb(nullptr, &r, &found), ZEB_STS_OK);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(r.qry.jnl_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_EQ((uint32_t)r.qry.status, 0xFF2E009Au);
    // This transaction is known to the engine, yet it too has no block of the answering side, so
    // the result must be the same. The status is set back first so that the second call has to
    // write it again.
    r.qry.txdx = t->betb_ptr->tb_txdx;
    r.qry.status = ZEB_STS_OK;
    EXPECT_EQ(crmbe_find_rec_trb(nullptr, &r, &found), ZEB_STS_OK);
    EXPECT_EQ((uint32_t)r.qry.status, 0xFF2E009Au);
    // A TRB's fields in the response: tests/crm_be/test_crm_rans.cpp,
    // where the journal search makes real ones.
}

// The response size: twice the setting's words, never more than the
// response buffer holds behind its header.
TEST_F(RecMsg, ResponseSizeBoundedByTheBuffer)
{
    // Words count two bytes each: 5000 gives 10000, and 65202 gives 130404, the largest allowed.
    // One word more is held there, as is 2147483647, whose double would not fit a signed 32-bit
    // number.
    struct {
        const char *words;
        uint32_t bytes;
    } const rows[] = {
        {nullptr, 65342}, {"5000", 10000}, {"65202", 130404}, {"65203", 130404}, {"2147483647", 130404},
    };
    for (const auto &r : rows) {
        if (r.words != nullptr)
            setenv("ZEB_CRM_BE_REC_RSP_NETWORK_MSG_WORDS", r.words, 1);
        else
            unsetenv("ZEB_CRM_BE_REC_RSP_NETWORK_MSG_WORDS");
        // Read into a local, zeroed configuration, so the running one keeps its response size.
        crm_config_t c{};
        crm_read_settings(&c);
        EXPECT_EQ(c.be_rec_rsp_network_msg_bytes, r.bytes) << (r.words ? r.words : "default");
    }
    // The environment belongs to the whole process; the last value would otherwise reach later
    // readers of the settings.
    unsetenv("ZEB_CRM_BE_REC_RSP_NETWORK_MSG_WORDS");
}

} // namespace
