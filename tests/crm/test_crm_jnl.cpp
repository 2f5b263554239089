// The engine's journal layer on a real journal file: record header and body
// bytes, reads by entry and in journal order, the facility filter, deletes,
// records of older and newer record versions, a journal that is not open
// (a transaction record then fails), records kept in memory for key ranges
// without a journal, and the waiters of a flush with their deferrals.
#include "crm_jnl_fixture.h"

#include "crm/crm_int.h"
#include "jnl/jnl_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "tests/common/pump.h"

#include <vector>

namespace {

using namespace jnlman_test;

uint32_t u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A record of class PARTITION carries its own length in its third word.
std::vector<uint8_t> partition_data(uint32_t len, uint8_t seed)
{
    std::vector<uint8_t> d(len);
    for (uint32_t i = 0; i < len; i++)
        d[i] = (uint8_t)(seed + i);
    std::memcpy(d.data() + 8, &len, 4);
    return d;
}

crm_tx_dx_t txdx(uint32_t seed)
{
    crm_tx_dx_t t{};
    for (uint32_t i = 0; i < 7; i++)
        t.tx_id[i] = seed * 100 + i;
    t.tx_start_time.l1 = seed;
    t.tx_start_time.l2 = seed + 1;
    std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)seed);
    return t;
}

class CrmJnl : public crm_test::CrmJnlFixture {
protected:
    knl_net_full_id_t own{};

    // The journal is opened by each test.
    bool open_on_setup() const override { return false; }

    void SetUp() override
    {
        CrmJnlFixture::SetUp();
        knl_net_get_my_full_id(&own);
    }
    // The reports about one transaction go through crm_log_tx_status of
    // the tables; where that writes nothing (a build with its stand-in),
    // they cannot be seen in the log.
    bool tx_reports_logged()
    {
        crm_tx_dx_t t = txdx(99);
        size_t before = log().size();
        crm_log_tx_status(ZEB_STS_REASONSTS, &t);
        return log().size() > before;
    }
    // Classes of the records of an entry, in record-number order.
    static std::vector<uint32_t> records_of(const jnl_je_id_t &e)
    {
        std::vector<uint32_t> v;
        for (uint16_t nr = 1; nr < 20; nr++) {
            uint16_t r = nr;
            uint32_t cls = 0;
            crm_jnl_record_hdr_t h;
            if (zeb_sts_ok(crm_jnl_read(&e, &r, &cls, nullptr, &h, nullptr, nullptr, nullptr)))
                v.push_back(cls);
        }
        return v;
    }
    jnl_je_id_t write_partition(const char *fac, const std::vector<uint8_t> &data, const jnl_je_id_t *pjr = nullptr,
                                uint32_t seed = 1)
    {
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t t = txdx(seed);
        EXPECT_EQ(crm_jnl_write(fac, &e, &t, CRM_JRC_PARTITION, pjr, nullptr, data.data()), ZEB_STS_OK);
        return e;
    }
};

TEST_F(CrmJnl, JournalNotOpenSkipsWritesAndRefusesReads)
{
    jnl_je_id_t e{0, 0};
    std::vector<uint8_t> d = partition_data(40, 1);
    EXPECT_EQ(crm_jnl_write("ABC", &e, nullptr, CRM_JRC_PARTITION, nullptr, nullptr, d.data()), ZEB_STS_OK);
    EXPECT_EQ(e.entry_nr, 0u);
    EXPECT_EQ(e.record_1_location, 0u);

    crm_jnl_record_hdr_t hdr;
    uint16_t nr = 1;
    uint32_t cls = 0, ctx = 0;
    jnl_je_id_t any{1, 1};
    EXPECT_EQ(crm_jnl_read(&any, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr), ZEB_STS_INVJOUCHN);
    EXPECT_EQ(crm_jnl_read_next(&ctx, &any, &nr, "ABC", 0, &cls, nullptr, nullptr, &hdr, nullptr, nullptr),
              ZEB_STS_INVJOUCHN);

    // Opened twice, closed twice: the second close closes it.
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    ASSERT_EQ(crm_jnl_open(&own), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    EXPECT_EQ(jab, crm_jnl_find_jab(&own));
    EXPECT_EQ(jab->use_count, 2u);
    EXPECT_EQ(jab->own_node_jnl, 1u);
    crm_jnl_close(nullptr);
    EXPECT_NE(jab->channel, nullptr);
    crm_jnl_close(nullptr);
    EXPECT_EQ(jab->use_count, 0u);
    EXPECT_EQ(crm_jnl_read(&any, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr), ZEB_STS_INVJOUCHN);
}

TEST_F(CrmJnl, PartitionRecordHeaderBytesAndReadBack)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    std::vector<uint8_t> d = partition_data(40, 7);
    jnl_je_id_t pjr{7, 0x1234};
    jnl_je_id_t e = write_partition("Abc", d, &pjr, 3);
    ASSERT_NE(e.record_1_location, 0u);

    // The bytes as the journal holds them.
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    std::vector<uint8_t> raw(300, 0xEE);
    jnl_piece_t bufs[2] = {{(uint32_t)raw.size(), raw.data()}, {0, nullptr}};
    uint16_t nr = 1;
    uint32_t len = 0, cls = 0;
    int32_t ver = 0;
    jnl_je_id_t id = e;
    ASSERT_EQ(jnl_read_record(jab->channel, &id, &nr, bufs, &len, &cls, &ver), ZEB_STS_OK);
    EXPECT_EQ(len, 140u);
    EXPECT_EQ(cls, (uint32_t)CRM_JRC_PARTITION);
    EXPECT_EQ((uint32_t)ver, CRM_JNL_RECORD_VERSION);
    EXPECT_EQ(u32(&raw[0]), 100u);
    EXPECT_EQ(u32(&raw[4]), 0x20000u);
    for (uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(u32(&raw[8 + 4 * i]), 300 + i);
    EXPECT_EQ(u32(&raw[36]), 3u);
    EXPECT_EQ(u32(&raw[40]), 4u);
    EXPECT_EQ(u32(&raw[44]), 7u);
    EXPECT_EQ(u32(&raw[48]), 0x1234u);
    EXPECT_EQ(std::string((const char *)&raw[52]), "user3");
    EXPECT_EQ(std::string((const char *)&raw[68]), "Abc");
    for (uint32_t i = 68 + 3; i < 100; i++)
        EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 100, raw.begin() + 140), d);

    // The same through the layer.
    crm_jnl_record_hdr_t hdr;
    std::vector<uint8_t> data(CRM_JNL_MAX_DATA);
    uint32_t dlen = 0, version = 0;
    nr = 1;
    cls = 0;
    ASSERT_EQ(crm_jnl_read(&e, &nr, &cls, nullptr, &hdr, data.data(), &dlen, &version), ZEB_STS_OK);
    EXPECT_EQ(cls, (uint32_t)CRM_JRC_PARTITION);
    EXPECT_EQ(version, CRM_JNL_RECORD_VERSION);
    EXPECT_EQ(dlen, 40u);
    EXPECT_EQ(std::memcmp(data.data(), d.data(), 40), 0);
    EXPECT_EQ(hdr.pjr_entry.entry_nr, 7u);
    EXPECT_EQ(std::string(hdr.fac_name), "Abc");
}

TEST_F(CrmJnl, ReadNextTakesTheFacilityIgnoringCaseAndTheClassMask)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    jnl_je_id_t a = write_partition("ABC", partition_data(24, 1), nullptr, 1);
    (void)write_partition("OTHER", partition_data(24, 2), nullptr, 2);
    jnl_je_id_t c{0, 0};
    uint8_t dtx[20] = {9, 9, 9};
    crm_tx_dx_t t = txdx(5);
    ASSERT_EQ(crm_jnl_write("abc", &c, &t, CRM_JRC_DTX_INFO, nullptr, nullptr, dtx), ZEB_STS_OK);
    // A COMMIT of the same entry (no data).
    ASSERT_EQ(crm_jnl_write("abc", &c, &t, CRM_JRC_COMMIT, nullptr, nullptr, nullptr), ZEB_STS_OK);

    struct row_t {
        const char *fac;
        uint32_t mask;
        std::vector<uint32_t> classes;
    };
    const row_t rows[] = {
        {"abc", CRM_JRC_PARTITION | CRM_JRC_DTX_INFO, {CRM_JRC_PARTITION, CRM_JRC_DTX_INFO}},
        {"aBc", CRM_JRC_PARTITION, {CRM_JRC_PARTITION}},
        {"ABC", 0, {CRM_JRC_COMMIT}}, // mask 0: the transaction classes
        {"other", CRM_JRC_PARTITION, {CRM_JRC_PARTITION}},
        {"nobody", 0x3FFFFu, {}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.fac);
        uint32_t ctx = 0;
        std::vector<uint32_t> got;
        for (;;) {
            jnl_je_id_t e{0, 0};
            uint16_t nr = 0;
            uint32_t cls = 0, dlen = 0;
            crm_tx_dx_t tx{};
            crm_jnl_record_hdr_t hdr;
            std::vector<uint8_t> data(CRM_JNL_MAX_DATA);
            zeb_status_t s =
                crm_jnl_read_next(&ctx, &e, &nr, r.fac, r.mask, &cls, &tx, nullptr, &hdr, data.data(), &dlen);
            if (!zeb_sts_ok(s)) {
                EXPECT_TRUE(zeb_sts_same(s, JNL_STS_RNF)) << std::hex << (unsigned)s;
                break;
            }
            got.push_back(cls);
            if (cls == CRM_JRC_PARTITION && std::string(r.fac) == "abc") {
                EXPECT_TRUE(jnl_je_id_equal(&e, &a));
                EXPECT_EQ(dlen, 24u);
                EXPECT_EQ(tx.tx_id[0], 100u);
                EXPECT_EQ(std::string(tx.fe_user), "user1");
            }
            if (cls == CRM_JRC_DTX_INFO) {
                EXPECT_EQ(dlen, 20u);
            }
        }
        EXPECT_EQ(got, r.classes);
    }
}

TEST_F(CrmJnl, DeleteByClassAndWhole)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    jnl_je_id_t a = write_partition("DEL", partition_data(16, 1));
    jnl_je_id_t b = write_partition("DEL", partition_data(16, 2));
    jnl_je_id_t keep = a;

    // A class delete leaves the id alone; a whole delete clears it.
    EXPECT_EQ(crm_jnl_delete(&a, CRM_JRC_PARTITION, nullptr), ZEB_STS_OK);
    EXPECT_TRUE(jnl_je_id_equal(&a, &keep));
    // Nothing of the transaction classes in it: the journal's answer.
    EXPECT_TRUE(zeb_sts_same(crm_jnl_delete(&b, 0, nullptr), ZEB_STS_NOFLUSH));
    EXPECT_EQ(b.entry_nr, 0u);
    jnl_je_id_t zero{0, 0};
    EXPECT_EQ(crm_jnl_delete(&zero, 0, nullptr), ZEB_STS_OK);

    crm_jnl_record_hdr_t hdr;
    uint16_t nr = 1;
    uint32_t cls = 0;
    EXPECT_TRUE(zeb_sts_same(crm_jnl_read(&a, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr), JNL_STS_RNF));
}

// A record of a transaction whose entry is gone must not look written: the
// back end would flush nothing and report its vote.  Only an ABORT is as
// good unwritten.
TEST_F(CrmJnl, RecordsOfAGoneEntryFailExceptAbort)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_tx_dx_t t = txdx(1);
    struct row_t {
        uint32_t cls;
        zeb_status_t want;
    };
    const row_t rows[] = {
        {CRM_JRC_ABORT, ZEB_STS_OK},          {CRM_JRC_VOTE, ZEB_STS_JOUOVERFL},
        {CRM_JRC_COMMIT, ZEB_STS_JOUOVERFL},  {CRM_JRC_PRI_DONE, ZEB_STS_JOUOVERFL},
        {CRM_JRC_SEC_DONE, ZEB_STS_JOUOVERFL}, {CRM_JRC_EXCEPTION, ZEB_STS_JOUOVERFL},
        {CRM_JRC_PREPARED, ZEB_STS_JOUOVERFL}, {CRM_JRC_DONE, ZEB_STS_JOUOVERFL},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.cls);
        jnl_je_id_t e{0, 0};
        EXPECT_EQ(crm_jnl_write("LOST", &e, &t, r.cls, nullptr, nullptr, nullptr), r.want);
        EXPECT_EQ(e.record_1_location, 0u);
        // An ABORT that finds no entry is no loss and is not reported; every
        // other class is reported for its transaction.
        if (r.cls == CRM_JRC_ABORT)
            EXPECT_EQ(log().find("overflow"), std::string::npos);
        else
            EXPECT_NE(log().find("overflow"), std::string::npos);
    }
    uint32_t ctx = 0;
    uint16_t nr = 0;
    uint32_t cls = 0;
    jnl_je_id_t e{0, 0};
    crm_jnl_record_hdr_t hdr;
    EXPECT_TRUE(zeb_sts_same(
        crm_jnl_read_next(&ctx, &e, &nr, "LOST", 0x3FFFF, &cls, nullptr, nullptr, &hdr, nullptr, nullptr),
        JNL_STS_RNF));
    // Without a transaction the report goes to the operator log alone.
    EXPECT_EQ(crm_jnl_write("LOST", &e, nullptr, CRM_JRC_COMMIT, nullptr, nullptr, nullptr), ZEB_STS_JOUOVERFL);
    EXPECT_NE(log().find("ZEB journal file overflow"), std::string::npos);
}

// Twelve segments that cannot grow: a write fails once ten or fewer are
// free.
class CrmJnlSmall : public CrmJnl {
protected:
    std::pair<uint32_t, uint32_t> size() const override { return {384, 384}; }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(CrmJnlSmall, JournalFullIsReportedOnceAndCostsTheTransactionItsEntry)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    jnl_je_id_t tx{0, 0};
    crm_tx_dx_t t = txdx(1);
    ASSERT_EQ(crm_jnl_write("FULL", &tx, &t, CRM_JRC_ENQ, nullptr, nullptr, nullptr), ZEB_STS_OK);
    ASSERT_NE(tx.record_1_location, 0u);

    std::vector<uint8_t> big = partition_data(4000, 3);
    int failures = 0;
    for (int i = 0; i < 200 && failures < 3; i++) {
        jnl_je_id_t e{0, 0};
        zeb_status_t s = crm_jnl_write("FULL", &e, nullptr, CRM_JRC_PARTITION, nullptr, nullptr, big.data());
        if (!zeb_sts_ok(s)) {
            EXPECT_TRUE(zeb_sts_same(s, ZEB_STS_JOUFILFUL)) << std::hex << (unsigned)s;
            failures++;
        }
    }
    ASSERT_EQ(failures, 3);
    EXPECT_EQ(count_of(log(), "ZEB journal file full"), 1u);

    // The transaction's next record cannot be written either: its whole
    // entry goes, and its later records are not written.
    EXPECT_TRUE(zeb_sts_same(crm_jnl_write("FULL", &tx, &t, CRM_JRC_VOTE, nullptr, nullptr, nullptr),
                             ZEB_STS_JOUFILFUL));
    EXPECT_EQ(tx.entry_nr, 0u);
    EXPECT_EQ(tx.record_1_location, 0u);
    if (tx_reports_logged()) {
        EXPECT_NE(log().find("transaction has been deleted"), std::string::npos);
    }
    EXPECT_EQ(count_of(log(), "ZEB journal file full -"), 1u);
    // The COMMIT that follows finds no entry: it fails, and the back end
    // does not tell the router the transaction is safe.
    EXPECT_EQ(crm_jnl_write("FULL", &tx, &t, CRM_JRC_COMMIT, nullptr, nullptr, nullptr), ZEB_STS_JOUOVERFL);
    if (tx_reports_logged()) {
        EXPECT_NE(log().find("ZEB journal file overflow"), std::string::npos);
    }
}

// The layer converts what a journal record of another record version
// holds, as read into a 100-byte header buffer and a data buffer.
TEST(CrmJnlConvert, OldAndNewerHeaders)
{
    // 19980401: 88-byte header (no length word, no partition record
    // entry) and 10 data bytes.
    std::vector<uint8_t> rec(98, 0);
    uint32_t cls = CRM_JRC_COMMIT;
    std::memcpy(&rec[0], &cls, 4);
    for (uint32_t i = 0; i < 7; i++) {
        uint32_t w = 0x100 + i;
        std::memcpy(&rec[4 + 4 * i], &w, 4);
    }
    rec[32] = 0x55;
    std::memcpy(&rec[40], "olduser", 7);
    std::memset(&rec[56], 'F', 32); // a full facility name: cut to 31
    for (uint32_t i = 0; i < 10; i++)
        rec[88 + i] = (uint8_t)(0xA0 + i);

    crm_jnl_record_hdr_t hdr;
    std::vector<uint8_t> data(64, 0xEE);
    std::memcpy(&hdr, rec.data(), 98); // what the read put in the buffers
    jnl_piece_t bufs[3] = {{100, &hdr}, {(uint32_t)data.size(), data.data()}, {0, nullptr}};
    crmjnl_ConvertRecord(bufs, CRM_JNL_VERSION_V2, 98, cls);
    EXPECT_EQ(hdr.hdr_len, 100u);
    EXPECT_EQ(hdr.jrc_class, cls);
    EXPECT_EQ(hdr.tx_id[6], 0x106u);
    EXPECT_EQ(hdr.tx_start_time.l1 & 0xFF, 0x55u);
    EXPECT_EQ(hdr.pjr_entry.entry_nr, 0u);
    EXPECT_EQ(hdr.pjr_entry.record_1_location, 0u);
    EXPECT_EQ(std::string(hdr.fe_user), "olduser");
    EXPECT_EQ(std::string(hdr.fac_name), std::string(31, 'F'));
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(data[i], 0xA0 + i);
    EXPECT_EQ(data[10], 0xEE);

    // A newer writer with a 120-byte header and 16 data bytes.
    std::vector<uint8_t> nrec(136, 0);
    uint32_t hl = 120, pcls = CRM_JRC_PARTITION;
    std::memcpy(&nrec[0], &hl, 4);
    std::memcpy(&nrec[4], &pcls, 4);
    std::memcpy(&nrec[68], "NEWFAC", 6);
    for (uint32_t i = 0; i < 20; i++)
        nrec[100 + i] = 0x77; // the newer header's own fields
    for (uint32_t i = 0; i < 16; i++)
        nrec[120 + i] = (uint8_t)i;
    std::memcpy(&hdr, nrec.data(), 100);
    std::fill(data.begin(), data.end(), 0xEE);
    std::memcpy(data.data(), &nrec[100], 36);
    crmjnl_ConvertRecord(bufs, CRM_JNL_RECORD_VERSION + 1, 136, pcls);
    EXPECT_EQ(hdr.hdr_len, 120u);
    EXPECT_EQ(std::string(hdr.fac_name), "NEWFAC");
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(data[i], i);

    // The current version is left as read.
    std::vector<uint8_t> before = data;
    crmjnl_ConvertRecord(bufs, CRM_JNL_RECORD_VERSION, 136, pcls);
    EXPECT_EQ(data, before);
}

TEST(CrmJnlTicket, ComparedByDifferenceAcrossTheWrap)
{
    struct row_t {
        uint32_t done, ticket;
        int want;
    };
    const row_t rows[] = {{5, 4294967290u, 1}, {4, 5, 0}, {5, 5, 1}, {0x80000000u, 0x7FFFFFFFu, 1}, {1, 3, 0}};
    for (const row_t &r : rows)
        EXPECT_EQ(crm_jnl_ticket_done((jnl_ticket_t)r.done, (jnl_ticket_t)r.ticket), r.want) << r.done << " " << r.ticket;
}

TEST_F(CrmJnl, FlushEventComesAlsoWhenNothingIsToBeWritten)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    (void)write_partition("FLU", partition_data(16, 1));
    crm_jnl_start_flush_node(nullptr);
    EXPECT_GT(jab->last_flush_started, 0);
    EXPECT_TRUE(zeb_test_pump([&] { return jab->last_flush_done == jab->last_flush_started; }, 5000));
    jnl_ticket_t t = jab->last_flush_done;
    drain();
    // Nothing new: the flushed event is posted with the last ticket.
    crm_jnl_start_flush_node(&own);
    EXPECT_GE(evt_pending_count(), 1u);
    drain();
    EXPECT_EQ(jab->last_flush_done, t);
}


// A TKB and its key range as the back end makes them, enough for the
// journal layer: the TKB is a typed record (records kept in memory are its
// children), the key range a plain block.
struct tkb_fixture_t {
    crm_kr_block krb{};
    crm_tx_kr_block *tkb = nullptr;

    explicit tkb_fixture_t(bool use_journal)
    {
        crm_be_define_types();
        crm_jnl_define_types();
        krb.use_journal = use_journal ? 1 : 0;
        krb.kr_state = crm_krs_active;
        tkb = static_cast<crm_tx_kr_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_tx_kr_block));
        std::memset(tkb, 0, sizeof *tkb);
        tkb->krb_ptr = &krb;
        knl_net_get_my_full_id(&tkb->jnl_node_id);
    }
    ~tkb_fixture_t()
    {
        crm_jnl_unlink_flush_waiter(tkb);
        rdm_delete_noaudit(crm__sbs, tkb);
    }
    tkb_fixture_t(const tkb_fixture_t &) = delete;
    tkb_fixture_t &operator=(const tkb_fixture_t &) = delete;
    bool waiting() const { return tkb->in_flushing_q != nullptr && crm_q_linked(&tkb->flush_link); }
};

// An ENQ record body: the message body, buflen bytes, the format text.
std::vector<uint8_t> enq_body(uint32_t krid, uint32_t enq_nr, const std::string &msg, const std::string &fmt)
{
    crm_enq_msg_data_t d{krid, 1, enq_nr, (uint32_t)msg.size()};
    std::vector<uint8_t> b(sizeof d + msg.size() + fmt.size() + 1, 0);
    std::memcpy(b.data(), &d, sizeof d);
    std::memcpy(b.data() + sizeof d, msg.data(), msg.size());
    std::memcpy(b.data() + sizeof d + msg.size(), fmt.c_str(), fmt.size() + 1);
    return b;
}

// Without an open journal a transaction record fails (the transaction
// aborts); ABORT, partition and DTX records keep their old way, and a key
// range without a journal keeps its records in memory regardless.
TEST_F(CrmJnl, TransactionRecordsFailWithoutAnOpenJournal)
{
    crm_tx_dx_t t = txdx(2);
    std::vector<uint8_t> enq = enq_body(0x01000003, 1, "abc", "");
    crm_vote_msg_data_t vote{};
    uint8_t dtx[20] = {1};
    std::vector<uint8_t> part = partition_data(40, 1);
    struct row_t {
        uint32_t cls;
        const void *data;
        zeb_status_t want;
    };
    const row_t rows[] = {
        {CRM_JRC_ENQ, enq.data(), ZEB_STS_INVJOUCHN},     {CRM_JRC_VOTE, &vote, ZEB_STS_INVJOUCHN},
        {CRM_JRC_COMMIT, nullptr, ZEB_STS_INVJOUCHN},     {CRM_JRC_PRI_DONE, nullptr, ZEB_STS_INVJOUCHN},
        {CRM_JRC_ABORT, nullptr, ZEB_STS_OK},             {CRM_JRC_DTX_INFO, dtx, ZEB_STS_OK},
        {CRM_JRC_PARTITION, part.data(), ZEB_STS_OK},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.cls);
        jnl_je_id_t e{0, 0};
        EXPECT_EQ(crm_jnl_write("ABC", &e, &t, r.cls, nullptr, nullptr, r.data), r.want);
        EXPECT_EQ(e.entry_nr, 0u);
    }

    tkb_fixture_t jnl(true), mem(false);
    jnl_je_id_t e{0, 0};
    EXPECT_EQ(crm_jnl_writeEx("ABC", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), jnl.tkb), ZEB_STS_INVJOUCHN);
    EXPECT_EQ(crm_count_children(jnl.tkb, crm_dt_jnl_rec), 0u);
    EXPECT_EQ(crm_jnl_writeEx("ABC", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), mem.tkb), ZEB_STS_OK);
    EXPECT_EQ(crm_count_children(mem.tkb, crm_dt_jnl_rec), 1u);
}

// The bytes of each record class as the journal holds them: the 100-byte
// header, then the body whose length the class gives.
TEST_F(CrmJnl, RecordBodiesGoldenBytes)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    crm_tx_dx_t t = txdx(4);

    std::vector<uint8_t> enq = enq_body(0x01000003, 1, "hello", "fmt");
    crm_vote_msg_data_t vote{};
    vote.kr_id = 0x05000003;
    vote.first_kr_enq = 1;
    vote.nr_kr_enqs = 1;
    vote.state = zeb_tx_jnl_voted;
    vote.commit_seq_nr = 0x11223344;
    vote.nr_tx_enqs = 2;
    vote.kr_state = crm_krs_pri_act;
    vote.dtx_ope_flag = 0xC00;
    std::vector<uint8_t> prep(sizeof(crm_jrc_prepare_t) + 10);
    crm_jrc_prepare_t p{};
    p.kr_id = 0x06000001;
    p.bloblen = 10;
    p.vreq_data[0] = 3;
    p.vreq_data[1] = 0x1234;
    std::memcpy(p.xid_data, "gtridbqual", 10);
    std::memcpy(prep.data(), &p, sizeof p);
    for (uint32_t i = 0; i < 10; i++)
        prep[sizeof p + i] = (uint8_t)(0xB0 + i);
    crm_dtx_info_data_t dtx{0xC00, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

    struct row_t {
        uint32_t cls;
        const uint8_t *data;
        uint32_t body; // bytes behind the header
    };
    const row_t rows[] = {
        {CRM_JRC_ENQ, enq.data(), 16 + 5 + 4},
        {CRM_JRC_VOTE, reinterpret_cast<const uint8_t *>(&vote), 44},
        {CRM_JRC_PREPARE, prep.data(), 152 + 10},
        {CRM_JRC_DTX_INFO, reinterpret_cast<const uint8_t *>(&dtx), 20},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.cls);
        jnl_je_id_t e{0, 0};
        jnl_je_id_t pjr{3, 0x40};
        uint16_t nr = 1;
        if ((r.cls & CRM_JRC_MAY_START_ENTRY) == 0) { // a vote follows a message
            ASSERT_EQ(crm_jnl_write("GOLD", &e, &t, CRM_JRC_ENQ, &pjr, nullptr, enq.data()), ZEB_STS_OK);
            nr = 2;
        }
        ASSERT_EQ(crm_jnl_write("GOLD", &e, &t, r.cls, &pjr, nullptr, r.data), ZEB_STS_OK);
        std::vector<uint8_t> raw(400, 0xEE);
        jnl_piece_t bufs[2] = {{(uint32_t)raw.size(), raw.data()}, {0, nullptr}};
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        ASSERT_EQ(jnl_read_record(jab->channel, &e, &nr, bufs, &len, &cls, &ver), ZEB_STS_OK);
        EXPECT_EQ(len, 100 + r.body);
        EXPECT_EQ(cls, r.cls);
        EXPECT_EQ(u32(&raw[0]), 100u);
        EXPECT_EQ(u32(&raw[4]), r.cls);
        EXPECT_EQ(u32(&raw[8]), 400u); // tx_id[0]
        EXPECT_EQ(u32(&raw[36]), 4u);  // tx_start_time
        EXPECT_EQ(u32(&raw[44]), 3u);  // pjr_entry
        EXPECT_EQ(u32(&raw[48]), 0x40u);
        EXPECT_EQ(std::string((const char *)&raw[68]), "GOLD");
        EXPECT_EQ(std::memcmp(&raw[100], r.data, r.body), 0);
    }
    // The places a reader of another release looks for.
    std::vector<uint8_t> v(reinterpret_cast<uint8_t *>(&vote), reinterpret_cast<uint8_t *>(&vote) + 44);
    EXPECT_EQ(v[12], zeb_tx_jnl_voted);
    EXPECT_EQ(u32(&v[16]), 0x11223344u);
    EXPECT_EQ(u32(&v[20]), 2u);
    EXPECT_EQ(v[24], crm_krs_pri_act);
    EXPECT_EQ(u32(&v[28]), 0xC00u);
    EXPECT_EQ(u32(&prep[8]), 3u);      // vreq_data.nr_tx_enqs
    EXPECT_EQ(prep[24], 'g');          // xid_data
    EXPECT_EQ(prep[152], 0xB0);        // the blob
    EXPECT_EQ(enq[16], 'h');
    EXPECT_EQ(std::string((const char *)&enq[21]), "fmt");

    // Bodies that do not fit a record are refused, not cut.
    p.bloblen = CRM_PREPARE_BLOB_MAX + 1;
    std::memcpy(prep.data(), &p, sizeof p);
    jnl_je_id_t e{0, 0};
    EXPECT_TRUE(zeb_sts_same(crm_jnl_write("GOLD", &e, &t, CRM_JRC_PREPARE, nullptr, nullptr, prep.data()),
                             ZEB_STS_INVBUFLEN));
    crm_enq_msg_data_t big{1, 1, 1, CRM_JNL_MAX_DATA};
    EXPECT_TRUE(
        zeb_sts_same(crm_jnl_write("GOLD", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, &big), ZEB_STS_INVBUFLEN));
    EXPECT_EQ(e.entry_nr, 0u);
}

// A key range without a journal: records live under the TKB, numbered by
// the ENQs the TKB had when each was written; reading one back lets go of
// those before it.
TEST(CrmJnlMemory, RecordsUnderTheTkbAndTheWalkThatFreesThem)
{
    env_all_first_calls();
    tkb_fixture_t f(false);
    crm_tx_dx_t t = txdx(6);
    jnl_je_id_t e{5, 5}; // whatever it held: a memory record has no entry
    for (uint32_t n = 1; n <= 3; n++) {
        f.tkb->enqs_from_tr = n;
        std::vector<uint8_t> enq = enq_body(0x01000003, n, std::string(n, (char)('a' + n)), "");
        ASSERT_EQ(crm_jnl_writeEx("MEM", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), f.tkb), ZEB_STS_OK);
        EXPECT_EQ(e.entry_nr, 0u);
    }
    crm_vote_msg_data_t vote{};
    ASSERT_EQ(crm_jnl_writeEx("MEM", &e, &t, CRM_JRC_VOTE, nullptr, nullptr, &vote, f.tkb), ZEB_STS_OK);
    ASSERT_EQ(crm_count_children(f.tkb, crm_dt_jnl_rec), 4u);

    struct row_t {
        uint16_t recnr;
        uint32_t cls, len;
        char first;          // first message byte, 0: none returned
        uint32_t left;       // records left after the walk
    };
    const row_t rows[] = {
        {2, CRM_JRC_ENQ, 16 + 2 + 1, 'c', 3}, // ENQ 1 goes
        {2, CRM_JRC_ENQ, 16 + 2 + 1, 'c', 3}, // asked again: still there
        {3, CRM_JRC_ENQ, 16 + 3 + 1, 'd', 2},
        {4, 0, 0, 0, 0},                      // ENQ 3 and the VOTE (numbered 3) go
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.recnr);
        uint16_t nr = r.recnr;
        uint32_t cls = 0xFF, len = 0xFF;
        auto *d = static_cast<const uint8_t *>(crm_jnl_find_mem_enq(f.tkb, &nr, &cls, &len));
        EXPECT_EQ(cls, r.cls);
        EXPECT_EQ(len, r.len);
        if (r.first == 0) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ((char)d[16], r.first);
            EXPECT_EQ(u32(d + 8), (uint32_t)r.recnr);
        }
        EXPECT_EQ(crm_count_children(f.tkb, crm_dt_jnl_rec), r.left);
    }

    // A number that was never written gives nothing and keeps the record
    // above it.
    f.tkb->enqs_from_tr = 7;
    std::vector<uint8_t> enq = enq_body(0x01000003, 7, "x", "");
    ASSERT_EQ(crm_jnl_writeEx("MEM", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), f.tkb), ZEB_STS_OK);
    uint16_t nr = 6;
    uint32_t cls = 0, len = 0;
    EXPECT_EQ(crm_jnl_find_mem_enq(f.tkb, &nr, &cls, &len), nullptr);
    EXPECT_EQ(cls, 0u);
    EXPECT_EQ(crm_count_children(f.tkb, crm_dt_jnl_rec), 1u);
    crm_jnl_free_mem_recs(f.tkb);
    EXPECT_EQ(crm_count_children(f.tkb, crm_dt_jnl_rec), 0u);

    // Records still held when the TKB goes go with it (the sanitizer build
    // sees a leak otherwise).
    ASSERT_EQ(crm_jnl_writeEx("MEM", &e, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), f.tkb), ZEB_STS_OK);
}

// A TKB waiting for its vote's flush is completed by the flushed event,
// never inside the call that asked for the flush; when everything is
// already on disk the event comes at the next dispatch with the ticket
// already done.
TEST_F(CrmJnl, FlushWaitersAreCompletedByTheEvent)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    tkb_fixture_t a(true), b(true);
    crm_tx_dx_t t = txdx(8);
    crm_vote_msg_data_t vote{};
    std::vector<uint8_t> enq = enq_body(0x01000003, 1, "m", "");
    ASSERT_EQ(crm_jnl_writeEx("FLU", &a.tkb->jnl_entry, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), a.tkb),
              ZEB_STS_OK);
    crm_config()->be_deferred_flush_reqd = 0;
    ASSERT_EQ(crm_jnl_writeEx("FLU", &a.tkb->jnl_entry, &t, CRM_JRC_VOTE, nullptr, nullptr, &vote, a.tkb),
              ZEB_STS_OK);
    EXPECT_TRUE(crm_config()->be_deferred_flush_reqd);

    crm_jnl_start_flush(a.tkb, nullptr, nullptr, nullptr);
    jnl_ticket_t ticket = a.tkb->jnl_flush_nr;
    EXPECT_NE(ticket, 0);
    EXPECT_EQ(a.krb.latest_jnl_ticket_nr, ticket);
    EXPECT_EQ(jab->last_flush_started, ticket);
    EXPECT_TRUE(a.waiting());
    EXPECT_EQ(a.tkb->in_flushing_q, jab);
    EXPECT_EQ(jab->flush_waiters.count, 1u);
    // Asking twice links it once.
    crm_jnl_start_flush(a.tkb, nullptr, nullptr, nullptr);
    EXPECT_EQ(jab->flush_waiters.count, 1u);
    ticket = a.tkb->jnl_flush_nr;
    ASSERT_TRUE(zeb_test_pump([&] { return !a.waiting(); }, 5000));
    EXPECT_TRUE(crm_jnl_ticket_done(jab->last_flush_done, ticket));
    EXPECT_EQ(jab->flush_waiters.count, 0u);
    drain();

    // Nothing written since: the ticket is the last one done and the TKB
    // still waits when the call returns.
    jnl_ticket_t done = jab->last_flush_done;
    crm_jnl_start_flush(b.tkb, nullptr, nullptr, nullptr);
    EXPECT_EQ(b.tkb->jnl_flush_nr, done);
    EXPECT_TRUE(b.waiting());
    (void)evt_dispatch_all();
    EXPECT_FALSE(b.waiting());
    EXPECT_EQ(b.tkb->in_flushing_q, nullptr);

    // A TKB whose node was never set waits on the own journal, not on a
    // journal that nobody opens.
    tkb_fixture_t c(true);
    std::memset(&c.tkb->jnl_node_id, 0, sizeof c.tkb->jnl_node_id);
    crm_jnl_start_flush(c.tkb, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.tkb->in_flushing_q, jab);

    ASSERT_TRUE(zeb_test_pump([&] { return !c.waiting(); }, 5000));

    // Closing the journal writes out what a flush in flight had: the TKB
    // waiting for that flush is completed, not left behind.
    ASSERT_EQ(crm_jnl_writeEx("FLU", &c.tkb->jnl_entry, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), c.tkb),
              ZEB_STS_OK);
    crm_jnl_start_flush(c.tkb, nullptr, nullptr, nullptr);
    EXPECT_TRUE(c.waiting());
    crm_jnl_close(nullptr);
    ASSERT_TRUE(zeb_test_pump([&] { return !c.waiting(); }, 5000));
}

// Whether a flushed TKB is held back depends on its key range: a shadow
// secondary stays within 50 CSNs of the transaction at its server, a lone
// primary waits for the key range's latest ticket; a flush the scan forces
// holds nothing back.
TEST_F(CrmJnl, FlushedTkbsAreDeferredByKeyRangeState)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    struct row_t {
        const char *what;
        uint32_t kr_state;
        uint32_t csn, unvoted_csn;
        int latest_ahead; // the key range's latest ticket beyond this TKB's
        bool no_defers;
        bool deferred;
    };
    const row_t rows[] = {
        {"active", crm_krs_active, 500, 0, 1, false, false},
        {"secondary within 50", crm_krs_sec_act, 150, 100, 0, false, false},
        {"secondary beyond 50", crm_krs_sec_act, 151, 100, 0, false, true},
        // CSNs are serial numbers: near the wrap "50 ahead" is still 50.
        {"secondary 5 ahead before the wrap", crm_krs_sec_act, 0xFFFFFFF5u, 0xFFFFFFF0u, 0, false, false},
        {"secondary 20 ahead across the wrap", crm_krs_sec_act, 4, 0xFFFFFFF0u, 0, false, false},
        {"secondary 64 ahead across the wrap", crm_krs_sec_act, 0x30, 0xFFFFFFF0u, 0, false, true},
        {"secondary, forced flush", crm_krs_sec_act, 151, 100, 0, true, false},
        {"lone primary, latest done", crm_krs_pri_lone, 7, 0, 0, false, false},
        {"lone primary, latest not done", crm_krs_pri_lone, 7, 0, 1, false, true},
        {"lone primary, forced flush", crm_krs_pri_lone, 7, 0, 1, true, false},
        {"primary with shadow", crm_krs_pri_act, 7, 0, 1, false, false},
    };
    crm_tx_dx_t t = txdx(9);
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        tkb_fixture_t f(true);
        std::vector<uint8_t> enq = enq_body(0x01000003, 1, "m", "");
        ASSERT_EQ(crm_jnl_writeEx("DEF", &f.tkb->jnl_entry, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data(), f.tkb),
                  ZEB_STS_OK);
        crm_jnl_start_flush(f.tkb, nullptr, nullptr, nullptr);
        jnl_ticket_t ticket = f.tkb->jnl_flush_nr;
        f.krb.kr_state = r.kr_state;
        f.krb.cur_sr_unvoted_csn = r.unvoted_csn;
        f.krb.latest_jnl_ticket_nr = ticket + r.latest_ahead;
        f.tkb->commit_seq_nr = r.csn;
        crm_config()->be_deferred_flush_reqd = 0;
        crm_config()->be_no_defers_of_this_flush = r.no_defers ? 1 : 0;
        ASSERT_TRUE(zeb_test_pump([&] { return crm_jnl_ticket_done(jab->last_flush_done, ticket); }, 5000));
        drain();
        EXPECT_EQ(f.waiting(), r.deferred);
        EXPECT_EQ(crm_config()->be_deferred_flush_reqd != 0, r.deferred);
        EXPECT_EQ(crm_config()->be_no_defers_of_this_flush, 0);
        if (r.deferred) {
            // The scan's forced flush lets it go.
            crm_config()->be_no_defers_of_this_flush = 1;
            crm_jnl_start_flush(nullptr, nullptr, nullptr, nullptr);
            ASSERT_TRUE(zeb_test_pump([&] { return !f.waiting(); }, 5000));
        }
    }
}

// A delete the full journal refuses is not forgotten: the caller may drop
// the entry, the layer keeps the delete (one per entry, masks merged) and
// the back end's scan tries it again until the journal has room.  Then the
// transaction is gone, on disk as well: the journal opened again does not
// find it.
TEST_F(CrmJnlSmall, DeletesARefusedWhileFullAreKeptAndDoneOnceThereIsRoom)
{
    crm_tb_init(); // the scan looks at the engine's tables
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    crm_tx_dx_t t = txdx(5);
    std::vector<uint8_t> enq = enq_body(0x01000003, 1, "m", "");
    crm_vote_msg_data_t vote{};
    jnl_je_id_t tx{0, 0}, other{0, 0};
    for (jnl_je_id_t *e : {&tx, &other}) {
        ASSERT_EQ(crm_jnl_write("FULL", e, &t, CRM_JRC_ENQ, nullptr, nullptr, enq.data()), ZEB_STS_OK);
        ASSERT_EQ(crm_jnl_write("FULL", e, &t, CRM_JRC_VOTE, nullptr, nullptr, &vote), ZEB_STS_OK);
    }
    // Written full; then the segments writes leave to deletes go too (a
    // delete record needs little room, and a journal that gives back no
    // segment runs out of them in the end).
    std::vector<uint8_t> big = partition_data(4000, 3);
    for (int i = 0; i < 200; i++) {
        jnl_je_id_t e{0, 0};
        if (!zeb_sts_ok(crm_jnl_write("FULL", &e, nullptr, CRM_JRC_PARTITION, nullptr, nullptr, big.data())))
            break;
    }
    auto *hsd = static_cast<jnl_hsd_t *>(crm_jnl_find_jab(nullptr)->channel);
    std::vector<jnl_segref_t> taken;
    while (hsd->free_segments > 0)
        taken.push_back(jnlint__take_free_head(hsd));

    // A partial delete refused: kept; asked again for the entry, merged.
    EXPECT_TRUE(zeb_sts_same(crm_jnl_delete(&other, CRM_JRC_ENQ, nullptr), ZEB_STS_JOUFILFUL));
    EXPECT_EQ(crm_jnl_deletes_pending(), 1u);
    (void)crm_jnl_delete(&other, CRM_JRC_ENQ, nullptr);
    EXPECT_EQ(crm_jnl_deletes_pending(), 1u);
    // A write to that entry waits for its delete: the journal is full.
    EXPECT_FALSE(zeb_sts_ok(crm_jnl_write("FULL", &other, &t, CRM_JRC_COMMIT, nullptr, nullptr, nullptr)));

    // The transaction ends: its entry is forgotten by the caller, its
    // delete kept.
    jnl_je_id_t gone = tx;
    EXPECT_TRUE(zeb_sts_same(crm_jnl_delete(&tx, CRM_JRC_ALL_TX, nullptr), ZEB_STS_JOUFILFUL));
    EXPECT_EQ(tx.entry_nr, 0u);
    EXPECT_EQ(crm_jnl_deletes_pending(), 2u);
    crm_jnl_retry_deletes();
    EXPECT_EQ(crm_jnl_deletes_pending(), 2u) << "still full";
    crm_jnl_record_hdr_t hdr;
    uint16_t nr = 0;
    uint32_t cls = CRM_JRC_ALL_TX;
    EXPECT_EQ(crm_jnl_read(&gone, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr), ZEB_STS_OK);

    // Room again; the scan does the deletes.
    for (jnl_segref_t ref : taken)
        jnlint__free_append(hsd, ref);
    ASSERT_TRUE(zeb_test_pump([] { return crm_jnl_deletes_pending() == 0; }, 5000));
    EXPECT_NE(log().find("JOUREDEL"), std::string::npos);
    nr = 0;
    cls = CRM_JRC_ALL_TX;
    EXPECT_EQ(crm_jnl_read(&gone, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr), ZEB_STS_FATAL(JNL_STS_RNF));
    EXPECT_EQ(records_of(other), (std::vector<uint32_t>{CRM_JRC_VOTE}));

    crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
    crm_jnl_start_flush_node(nullptr);
    ASSERT_TRUE(zeb_test_pump([&] { return jab->last_flush_done == jab->last_flush_started; }, 5000));
    crm_jnl_close(nullptr);
    drain();
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    nr = 0;
    cls = CRM_JRC_ALL_TX;
    EXPECT_EQ(crm_jnl_read(&gone, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr), ZEB_STS_FATAL(JNL_STS_RNF))
        << "found again at the next open";
    EXPECT_EQ(records_of(other), (std::vector<uint32_t>{CRM_JRC_VOTE}));
    crm_test_stop_scan();
}

// The records the engine keeps are described to the dictionary field by
// field, in the layout the compiler gives them (the dump prints through it).
TEST(CrmJnlTypes, DescriptorsMatchTheLayouts)
{
    env_all_first_calls();
    crm_jnl_define_types();
    for (int32_t dt : {crm_dt_jnl_access_block, crm_dt_jnl_rec, crm_dt_jrc_prepare, crm_dt_dtx_info_data})
        EXPECT_EQ(ddc_check_dtype(dt), ZEB_STS_OK) << dt;
}

} // namespace
