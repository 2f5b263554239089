// The engine's journal layer on a real journal file: record header bytes,
// reads by entry and in journal order, the facility filter, deletes,
// records of older and newer record versions, and a journal that is not
// open.
#include "../jnl_man/jnl_man_fixture.h"

#include "crm/crm_int.h"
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

class CrmJnl : public JnlFixture {
protected:
    knl_net_full_id_t own{};

    // Blocks of the journal (desired, maximum).
    virtual std::pair<uint32_t, uint32_t> size() const { return {1024, 2048}; }

    void SetUp() override
    {
        JnlFixture::SetUp();
        ASSERT_EQ(err_register_builtin_messages(env_sbs_crm), ZEB_STS_OK);
        jnl_all_disks_description_t r = make_request({{"DISK0", size().first, size().second}});
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        knl_net_get_my_full_id(&own);
    }
    void TearDown() override
    {
        crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
        while (jab->use_count != 0)
            crm_jnl_close(nullptr);
        drain();
        JnlFixture::TearDown();
    }
    static void drain()
    {
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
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

TEST_F(CrmJnl, RecordsOfAGoneEntryAreNotWrittenAndReported)
{
    ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    jnl_je_id_t e{0, 0};
    crm_tx_dx_t t = txdx(1);
    EXPECT_EQ(crm_jnl_write("LOST", &e, &t, CRM_JRC_ABORT, nullptr, nullptr, nullptr), ZEB_STS_OK);
    EXPECT_EQ(log().find("overflow"), std::string::npos);
    EXPECT_EQ(crm_jnl_write("LOST", &e, &t, CRM_JRC_COMMIT, nullptr, nullptr, nullptr), ZEB_STS_OK);
    EXPECT_EQ(e.record_1_location, 0u);
    EXPECT_NE(log().find("ZEB journal file overflow"), std::string::npos);
    uint32_t ctx = 0;
    uint16_t nr = 0;
    uint32_t cls = 0;
    crm_jnl_record_hdr_t hdr;
    EXPECT_TRUE(zeb_sts_same(
        crm_jnl_read_next(&ctx, &e, &nr, "LOST", 0x3FFFF, &cls, nullptr, nullptr, &hdr, nullptr, nullptr),
        JNL_STS_RNF));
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
    EXPECT_NE(log().find("transaction has been deleted"), std::string::npos);
    EXPECT_EQ(count_of(log(), "ZEB journal file full -"), 1u);
    EXPECT_EQ(crm_jnl_write("FULL", &tx, &t, CRM_JRC_COMMIT, nullptr, nullptr, nullptr), ZEB_STS_OK);
    EXPECT_NE(log().find("ZEB journal file overflow"), std::string::npos);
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

} // namespace
