// The journal state of a transaction read back from its entry in a real
// journal: one table of entries (records as the back end writes them) and
// what each says, the DTX information record, and records the walk must
// survive (short bodies).
#include "crm_jnl_fixture.h"

#include "crm/crm_jstate.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <vector>

namespace {

using namespace jnlman_test;

// One record of an entry: a class and, for ENQ, VOTE and PREPARE, the
// fields of its body that the state depends on.
struct rec_t {
    uint32_t cls;
    uint32_t krid = 0;
    uint32_t first = 0;     // ENQ first_kr_enq, VOTE first_kr_enq
    uint32_t nr_tx = 0;     // VOTE nr_tx_enqs, PREPARE vreq nr_tx_enqs
    uint32_t csn = 0;       // VOTE
    uint8_t kr_state = 0;   // VOTE
    uint32_t dtx = 0;       // VOTE dtx_ope_flag
};

rec_t enq(uint32_t krid, uint32_t first) { return {CRM_JRC_ENQ, krid, first}; }
rec_t vote(uint32_t krid, uint32_t first, uint32_t nr_tx, uint32_t csn, uint8_t kr_state, uint32_t dtx = 0)
{
    return {CRM_JRC_VOTE, krid, first, nr_tx, csn, kr_state, dtx};
}
rec_t prepare(uint32_t krid, uint32_t nr_tx) { return {CRM_JRC_PREPARE, krid, 0, nr_tx}; }
rec_t plain(uint32_t cls) { return {cls}; }

struct want_t {
    uint32_t state;
    uint32_t krid, first, nr_kr_enqs, nr_tx, csn, kr_state, forget, dtx;
};

class CrmJstate : public crm_test::CrmJnlFixture {
protected:
    // Writes the records into one new entry; ENQs are numbered from 1.
    jnl_je_id_t write_entry(const std::vector<rec_t> &recs)
    {
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t t{};
        t.tx_id[0] = 77;
        uint32_t enq_nr = 0;
        for (const rec_t &r : recs) {
            std::vector<uint8_t> body;
            if (r.cls == CRM_JRC_ENQ) {
                crm_enq_msg_data_t d{r.krid, r.first, ++enq_nr, 2};
                body.resize(sizeof d + 3);
                std::memcpy(body.data(), &d, sizeof d);
                body[16] = 'h';
                body[17] = 'i';
            } else if (r.cls == CRM_JRC_VOTE) {
                crm_vote_msg_data_t v{};
                v.kr_id = r.krid;
                v.first_kr_enq = r.first;
                v.nr_kr_enqs = enq_nr;
                v.state = zeb_tx_jnl_voted;
                v.commit_seq_nr = r.csn;
                v.nr_tx_enqs = r.nr_tx;
                v.kr_state = r.kr_state;
                v.dtx_ope_flag = r.dtx;
                body.resize(sizeof v);
                std::memcpy(body.data(), &v, sizeof v);
            } else if (r.cls == CRM_JRC_PREPARE) {
                crm_jrc_prepare_t p{};
                p.kr_id = r.krid;
                p.vreq_data[0] = r.nr_tx;
                body.resize(sizeof p);
                std::memcpy(body.data(), &p, sizeof p);
            }
            EXPECT_EQ(crm_jnl_write("FAC", &e, &t, r.cls, nullptr, nullptr, body.empty() ? nullptr : body.data()),
                      ZEB_STS_OK);
        }
        return e;
    }
    // Appends a record with the given raw body straight into the journal.
    void write_raw(jnl_je_id_t *e, uint32_t cls, const std::vector<uint8_t> &body)
    {
        crm_jnl_record_hdr_t h{};
        h.hdr_len = CRM_JNL_HDR_LEN;
        h.jrc_class = cls;
        std::strcpy(h.fac_name, "FAC");
        std::vector<uint8_t> copy = body;
        jnl_piece_t pieces[3] = {{CRM_JNL_HDR_LEN, &h}, {(uint32_t)copy.size(), copy.data()}, {0, nullptr}};
        if (copy.empty())
            pieces[1] = jnl_piece_t{0, nullptr};
        ASSERT_EQ(jnl_write_record(crm_jnl_find_jab(nullptr)->channel, e, cls, pieces), ZEB_STS_OK);
    }
    static want_t state_of(const jnl_je_id_t &e, uint32_t *version = nullptr)
    {
        want_t w{};
        w.csn = 0xC0FFEE; // left alone unless a VOTE or PREPARE says otherwise
        w.state = crm_get_jnl_tx_state(nullptr, &e, &w.krid, &w.first, &w.nr_kr_enqs, &w.nr_tx, &w.csn,
                                       &w.kr_state, &w.forget, &w.dtx, version);
        return w;
    }
};

void expect_same(const want_t &got, const want_t &want)
{
    EXPECT_EQ(got.state, want.state) << crm_jnl_state_name(got.state);
    EXPECT_EQ(got.krid, want.krid) << std::hex << got.krid;
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.nr_kr_enqs, want.nr_kr_enqs);
    EXPECT_EQ(got.nr_tx, want.nr_tx);
    EXPECT_EQ(got.csn, want.csn);
    EXPECT_EQ(got.kr_state, want.kr_state);
    EXPECT_EQ(got.forget, want.forget);
    EXPECT_EQ(got.dtx, want.dtx);
}

constexpr uint32_t KR = 0x01000007;    // the partition's key range
constexpr uint32_t KR5 = 0x05000007;   // the same as the engine journals it
constexpr uint32_t NONE = 0xFFFFFFFFu; // no first message known
constexpr uint32_t KEEP = 0xC0FFEE;    // the caller's CSN, untouched
constexpr uint32_t ACT = crm_krs_active, PRI = crm_krs_pri_act;

TEST_F(CrmJstate, StateOfAnEntryFromItsRecords)
{
    struct row_t {
        const char *what;
        std::vector<rec_t> recs;
        uint32_t delete_mask; // classes deleted after writing (0: none)
        want_t want;
    };
    const std::vector<row_t> rows = {
        {"all messages on this key range: its accept decided",
         {enq(KR, 4), enq(KR, 4), enq(KR, 4), vote(KR5, 4, 3, 42, PRI, 0xC00)},
         0,
         {zeb_tx_jnl_commit, KR, 4, 3, 3, 42, PRI, 0, 0xC00}},
        {"some messages elsewhere: voted",
         {enq(KR, 4), enq(KR, 4), enq(KR, 4), vote(KR5, 4, 5, 42, PRI)},
         0,
         {zeb_tx_jnl_voted, KR, 4, 3, 5, 42, PRI, 0, 0}},
        {"aborted after the vote", {enq(KR, 1), vote(KR5, 1, 2, 9, ACT), plain(CRM_JRC_ABORT)}, 0,
         {zeb_tx_jnl_abort, KR, 1, 1, 2, 9, ACT, 0, 0}},
        {"a later done overrides the abort",
         {enq(KR, 1), vote(KR5, 1, 2, 9, ACT), plain(CRM_JRC_ABORT), plain(CRM_JRC_PRI_DONE)},
         0,
         {zeb_tx_jnl_pri_done, KR, 1, 1, 2, 9, ACT, 0, 0}},
        {"ENQs gone: done, and the commit after it changes nothing",
         {enq(KR, 1), vote(KR5, 1, 1, 9, ACT), plain(CRM_JRC_COMMIT)},
         CRM_JRC_ENQ,
         {zeb_tx_jnl_done, KR, 1, 1, 1, 9, ACT, 0, 0}},
        {"messages only: still sending", {enq(KR, 2), enq(KR, 2)}, 0, {zeb_tx_jnl_sending, KR, 2, 0, 0, KEEP, ACT, 0, 0}},
        {"commit then primary done",
         {enq(KR, 2), enq(KR, 2), vote(KR5, 2, 3, 5, PRI), plain(CRM_JRC_COMMIT), plain(CRM_JRC_PRI_DONE)},
         0,
         {zeb_tx_jnl_pri_done, KR, 2, 2, 3, 5, PRI, 0, 0}},
        {"forget keeps the state", {enq(KR, 1), vote(KR5, 1, 1, 3, PRI), plain(CRM_JRC_PRI_FORGET)}, 0,
         {zeb_tx_jnl_commit, KR, 1, 1, 1, 3, PRI, 1, 0}},
        {"secondary done", {enq(KR, 1), vote(KR5, 1, 2, 3, PRI), plain(CRM_JRC_SEC_DONE)}, 0,
         {zeb_tx_jnl_sec_done, KR, 1, 1, 2, 3, PRI, 0, 0}},
        {"exception", {enq(KR, 1), vote(KR5, 1, 2, 3, PRI), plain(CRM_JRC_EXCEPTION)}, 0,
         {zeb_tx_jnl_exception, KR, 1, 1, 2, 3, PRI, 0, 0}},
        {"deferred", {enq(KR, 1), vote(KR5, 1, 2, 3, PRI), plain(CRM_JRC_DEFERRED)}, 0,
         {zeb_tx_jnl_deferred, KR, 1, 1, 2, 3, PRI, 0, 0}},
        {"a vote of another kind keeps its id", {enq(0x04000002, 1), vote(0x04000002, 1, 2, 3, ACT)}, 0,
         {zeb_tx_jnl_voted, 0x04000002, 1, 1, 2, 3, ACT, 0, 0}},
        {"router call-out key range: no first message",
         {enq(0x03000002, 6), vote(0x03000002, 6, 1, 3, ACT)},
         0,
         {zeb_tx_jnl_commit, 0x03000002, 0, 1, 1, 3, ACT, 0, 0}},
        {"prepared by an outside manager", {prepare(0x06000001, 4), plain(CRM_JRC_PREPARED)}, 0,
         {zeb_tx_jnl_prepare, 0x06000001, 4, 1, 4, 0, ACT, 0, 0}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        jnl_je_id_t e = write_entry(r.recs);
        if (r.delete_mask != 0) {
            ASSERT_EQ(crm_jnl_delete(&e, r.delete_mask, nullptr), ZEB_STS_OK);
        }
        uint32_t version = 0;
        expect_same(state_of(e, &version), r.want);
        EXPECT_EQ(version, CRM_JNL_RECORD_VERSION);
    }
}

// Entries with nothing the walk reads give the starting values.
TEST_F(CrmJstate, NothingToReadGivesTheStartingValues)
{
    const want_t start{zeb_tx_jnl_sending, 0, NONE, 0, 0, KEEP, ACT, 0, 0};
    // An entry of a DTX record only (no transaction class).
    jnl_je_id_t dtx{0, 0};
    uint8_t body[20] = {0, 0xC, 0, 0, 1};
    crm_tx_dx_t t{};
    ASSERT_EQ(crm_jnl_write("FAC", &dtx, &t, CRM_JRC_DTX_INFO, nullptr, nullptr, body), ZEB_STS_OK);
    expect_same(state_of(dtx), start);
    // An entry that does not exist, and a journal that is not open.
    jnl_je_id_t gone{999, 12345};
    expect_same(state_of(gone), start);
    crm_jnl_close(nullptr);
    expect_same(state_of(dtx), start);
}

// The journal may come from elsewhere: a body too short for its class is
// counted and passed over, and the walk goes on.
TEST_F(CrmJstate, ShortBodiesAreAnomaliesNotStops)
{
    jnl_je_id_t e = write_entry({enq(KR, 3), enq(KR, 3)});
    write_raw(&e, CRM_JRC_VOTE, std::vector<uint8_t>(10, 0x7F));
    write_raw(&e, CRM_JRC_ABORT, {});
    uint32_t before = crm_g.anomalies;
    want_t got = state_of(e);
    EXPECT_EQ(crm_g.anomalies, before + 1);
    // The short vote is not a vote; the count of ENQs still comes from it.
    expect_same(got, {zeb_tx_jnl_abort, KR, 3, 2, 0, KEEP, ACT, 0, 0});

    // A vote that ends after its key-range state (an older writer's) reads
    // without the DTX flag.
    jnl_je_id_t o = write_entry({enq(KR, 1)});
    crm_vote_msg_data_t v{};
    v.kr_id = KR5;
    v.first_kr_enq = 1;
    v.commit_seq_nr = 8;
    v.nr_tx_enqs = 1;
    v.kr_state = PRI;
    v.dtx_ope_flag = 0xC00;
    std::vector<uint8_t> b(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 28);
    write_raw(&o, CRM_JRC_VOTE, b);
    before = crm_g.anomalies;
    expect_same(state_of(o), {zeb_tx_jnl_commit, KR, 1, 1, 1, 8, PRI, 0, 0});
    EXPECT_EQ(crm_g.anomalies, before);
}

TEST_F(CrmJstate, DtxInformationRecord)
{
    struct row_t {
        const char *what;
        bool write;
        std::vector<uint8_t> body;
        uint32_t want_flag;
        uint8_t want_first;
        uint32_t anomalies;
    };
    std::vector<uint8_t> good(20, 0);
    good[1] = 0x0C; // flags 0xC00
    for (int i = 0; i < 16; i++)
        good[4 + i] = (uint8_t)(i + 1);
    const row_t rows[] = {
        {"flag and log id", true, good, 0xC00, 1, 0},
        {"log id all zeros", true, std::vector<uint8_t>{0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0, 0, 1},
        {"too short", true, std::vector<uint8_t>(6, 0x11), 0, 0, 1},
        {"no such record", false, {}, 0, 0, 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        jnl_je_id_t e = write_entry({enq(KR, 1)});
        if (r.write)
            write_raw(&e, CRM_JRC_DTX_INFO, r.body);
        uint32_t before = crm_g.anomalies;
        uint32_t flag = 0xFFFF;
        uint8_t log_id[16];
        std::memset(log_id, 0xEE, sizeof log_id);
        crm_get_jnl_dtx_info(nullptr, &e, &flag, log_id);
        EXPECT_EQ(flag, r.want_flag);
        EXPECT_EQ(log_id[0], r.want_first);
        EXPECT_EQ(log_id[15], r.want_first != 0 ? 16 : 0);
        EXPECT_EQ(crm_g.anomalies - before, r.anomalies);
    }
}

} // namespace
