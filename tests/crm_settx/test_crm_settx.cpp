// SET TRANSACTION inside the engine: the scenario table, the request's
// items read against its length, the answer's bytes, and the offline change
// on a real journal file (a facility this node does not know, so every
// change goes offline): one named pri_done transaction moved to deferred,
// a second request while a scan runs, the ends without a facility or
// partition, and the journal's open count back where it was.
#include "../crm/crm_jnl_fixture.h"

#include "api/api.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* ---- the scenario table ---- */

TEST(CrmSettxTable, OnlyTheListedChangesHaveAScenario)
{
    // One permitted change: state now, state wanted, the scenario number it maps to and the text
    // for that number.
    struct row_t {
        uint32_t cur, next, scenario;
        const char *name;
    };
    // Twelve rows share ten scenarios, because prepare is treated like exception: prepare to
    // commit gives 7 and prepare to done gives 8, with the EXCEPTION texts. The blanks at the end
    // of a name count, since EXPECT_STREQ compares them; the first eight scenarios are padded to
    // 17 characters, 9 and 10 are not.
    const row_t allowed[] = {
        {zeb_tx_jnl_sending, zeb_tx_jnl_abort, 1, "SENDING->ABORT   "},
        {zeb_tx_jnl_voted, zeb_tx_jnl_commit, 2, "VOTE->COMMIT     "},
        {zeb_tx_jnl_voted, zeb_tx_jnl_abort, 3, "VOTE->ABORT      "},
        {zeb_tx_jnl_commit, zeb_tx_jnl_done, 4, "COMMIT->DONE     "},
        {zeb_tx_jnl_commit, zeb_tx_jnl_exception, 5, "COMMIT->EXCEPTION"},
        {zeb_tx_jnl_pri_done, zeb_tx_jnl_done, 6, "PRI_DONE->DONE   "},
        {zeb_tx_jnl_exception, zeb_tx_jnl_commit, 7, "EXCEPTION->COMMIT"},
        {zeb_tx_jnl_exception, zeb_tx_jnl_done, 8, "EXCEPTION->DONE  "},
        {zeb_tx_jnl_prepare, zeb_tx_jnl_commit, 7, "EXCEPTION->COMMIT"},
        {zeb_tx_jnl_prepare, zeb_tx_jnl_done, 8, "EXCEPTION->DONE  "},
        {zeb_tx_jnl_pri_done, zeb_tx_jnl_deferred, 9, "PRI_DONE->DEFER"},
        {zeb_tx_jnl_deferred, zeb_tx_jnl_pri_done, 10, "DEFER->PRI_DONE"},
    };
    // Every pair of 0..12 (prepared 11 and "none given" 12 included).
    for (uint32_t cur = 0; cur <= CRM_SETTX_NO_STATE; cur++)
        for (uint32_t next = 0; next <= CRM_SETTX_NO_STATE; next++) {
            // Stays 0 for a pair the table does not hold, so a change that is newly permitted by
            // mistake fails here too. Of the 13 * 13 = 169 pairs, 157 must give 0, among them a
            // state changed to itself.
            uint32_t want = 0;
            for (const row_t &r : allowed)
                if (r.cur == cur && r.next == next)
                    want = r.scenario;
            EXPECT_EQ(crm_settx_scenario(cur, next), want) << cur << " -> " << next;
        }
    for (const row_t &r : allowed)
        EXPECT_STREQ(crm_settx_scenario_name(r.scenario), r.name);
    // Scenario 0 still has a printable text of blanks, not a null pointer or an empty string.
    EXPECT_STREQ(crm_settx_scenario_name(0), "                 ");
    EXPECT_STREQ(crm_settx_state_name(zeb_tx_jnl_prepared), "zeb_tx_jnl_prepared");
    // A state far outside the known range must get the same 0 as an unlisted pair.
    EXPECT_EQ(crm_settx_scenario(0xFFFFFFFFu, zeb_tx_jnl_abort), 0u);
}

/* ---- requests ---- */

struct item_t {
    uint32_t code;
    // The raw bytes as they go into the request; their number is not sent, so a reader has only
    // the code and the request's end to bound them.
    std::vector<uint8_t> value;
};
// The closing NUL is part of the value: "FAC1" becomes 5 bytes. The parser depends on finding it
// inside the request.
item_t text(uint32_t code, const std::string &t)
{
    return {code, std::vector<uint8_t>(t.c_str(), t.c_str() + t.size() + 1)};
}
item_t u32(uint32_t code, uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return {code, b};
}

constexpr uint32_t kChan = 0x00020005u;
constexpr uint32_t kIpc = 4711;

// Builds a request in three parts: a 104-byte header, 8 bytes for each item (code, value offset),
// then the values one after another. Offsets count from byte 104, not from the start. A single u32
// item gives 104 + 8 + 4 = 116 bytes, with its value at offset 8.
std::vector<uint8_t> request(const std::vector<item_t> &sel, const std::vector<item_t> &set)
{
    // Selection items must come first: the header carries only their number and the total, so the
    // items after the selection count are the set items.
    std::vector<item_t> all = sel;
    all.insert(all.end(), set.begin(), set.end());
    std::vector<uint8_t> b(104 + 8 * all.size(), 0);
    // Fetches b.data() anew on each call, because appending values below can move the vector's
    // storage.
    auto put = [&b](size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    put(4, kIpc);
    put(8, kChan);
    // A user name claimed by the sender, 8 bytes with its NUL. The offline test checks that this
    // name does not reach the log.
    std::memcpy(b.data() + 20, "mallory", 8);
    put(92, 2);
    put(96, (uint32_t)sel.size());
    put(100, (uint32_t)all.size());
    for (size_t i = 0; i < all.size(); i++) {
        put(104 + 8 * i, all[i].code);
        // Must be taken before the value is appended, while the vector's size is still the place
        // where the value will start. Values are packed without padding: with eight items, the
        // first starts at 64, and if that is "FAC1" the second starts at 69, so numbers can lie
        // unaligned.
        put(104 + 8 * i + 4, (uint32_t)(b.size() - 104));
        b.insert(b.end(), all[i].value.begin(), all[i].value.end());
    }
    return b;
}

TEST(CrmSettxParse, ItemsAreReadAgainstTheRequestAndBadOnesRefuse)
{
    crm_settx_request_t r;
    // Code 154 appears on both sides: among the selection items it is the current state, among the
    // set items the new one.
    std::vector<uint8_t> b = request({text(21, "FAC1"), text(51, "PRT1"), u32(152, 2000), u32(153, 1000),
                                      u32(154, zeb_tx_jnl_voted), text(158, "bob")},
                                     {u32(154, zeb_tx_jnl_abort), u32(221, 1)});
    ASSERT_EQ(crm_settx_parse(b.data(), (uint32_t)b.size(), &r), ZEB_STS_OK);
    EXPECT_EQ(r.rq.chan, kChan);
    EXPECT_EQ(r.rq.ipchdl, kIpc);
    EXPECT_STREQ(r.fac, "FAC1");
    EXPECT_STREQ(r.prt, "PRT1");
    EXPECT_EQ(r.before, 2000u);
    EXPECT_EQ(r.since, 1000u);
    EXPECT_EQ(r.cur_state, (uint32_t)zeb_tx_jnl_voted);
    EXPECT_EQ(r.new_state, (uint32_t)zeb_tx_jnl_abort);
    EXPECT_STREQ(r.user, "bob");
    EXPECT_STREQ(r.tx_text, "*"); // neither 155 nor 156
    EXPECT_FALSE(r.has_tid);

    // Nothing given: both states are "none".
    b = request({}, {});
    // The same r was filled by the parse above, so this also shows that a parse resets the states
    // and does not leave voted and abort behind.
    ASSERT_EQ(crm_settx_parse(b.data(), (uint32_t)b.size(), &r), ZEB_STS_OK);
    EXPECT_EQ(r.cur_state, CRM_SETTX_NO_STATE);
    EXPECT_EQ(r.new_state, CRM_SETTX_NO_STATE);

    struct bad_t {
        const char *what;
        std::vector<uint8_t> req;
        zeb_status_t sts;
    };
    // 28 bytes are the seven 32-bit words of a transaction id.
    std::vector<uint8_t> tid(28, 1);
    // The lengths in the texts leave out the NUL that text() adds. Overlong facility and partition
    // names have a status of their own, while an overlong id text or user is an invalid selection
    // item. An unknown code is refused as an invalid state change on either side.
    std::vector<bad_t> bad = {
        {"unknown selection code", request({u32(57, 1)}, {}), ZEB_STS_INVSTATCHANGE},
        {"unknown set code", request({}, {u32(52, 3)}), ZEB_STS_INVSTATCHANGE},
        {"id and id text", request({{155, tid}, text(156, "*")}, {}), ZEB_STS_INVOBJCT},
        {"facility name of 31", request({text(21, std::string(31, 'F'))}, {}), ZEB_STS_FACNAMLONG},
        {"partition name of 64", request({text(51, std::string(64, 'P'))}, {}), ZEB_STS_PARTNAMELONG},
        {"id text of 129", request({text(156, std::string(129, '*'))}, {}), ZEB_STS_INVSELITM},
        {"user of 65", request({text(158, std::string(65, 'u'))}, {}), ZEB_STS_INVSELITM},
    };
    // Offsets and counts from the sender: outside the request.
    std::vector<uint8_t> far = request({u32(152, 1)}, {});
    // Large enough that adding the 104 header bytes gives 0x80000058, which is negative as a
    // signed 32-bit number; a bounds check done in signed arithmetic could let it pass. Byte 108
    // is the offset word of the first item.
    uint32_t off = 0x7FFFFFF0u;
    std::memcpy(far.data() + 108, &off, 4);
    bad.push_back({"value offset outside", far, ZEB_STS_INVSELITM});
    std::vector<uint8_t> cut = request({u32(154, 1)}, {});
    // Leaves 114 of 116 bytes: the value still starts inside the request at byte 112, but only two
    // of its four bytes are there. Checking the start alone is not enough.
    cut.resize(cut.size() - 2);
    bad.push_back({"value cut short", cut, ZEB_STS_INVSELITM});
    std::vector<uint8_t> many = request({u32(154, 1)}, {});
    uint32_t n = 1000;
    // Byte 100 is the total item count; 1000 items would need 8000 bytes for their codes and
    // offsets alone.
    std::memcpy(many.data() + 100, &n, 4);
    bad.push_back({"more items than bytes", many, ZEB_STS_INVSELITM});
    std::vector<uint8_t> sel = request({u32(154, 1)}, {});
    n = 2;
    // Byte 96 is the selection count, here 2 of a total of 1, which would leave a negative number
    // of set items.
    std::memcpy(sel.data() + 96, &n, 4);
    bad.push_back({"more selection items than items", sel, ZEB_STS_INVSELITM});
    std::vector<uint8_t> open = request({text(21, "FAC1")}, {});
    // Overwrites the NUL of the last value, so a plain string read would run past the end of the
    // request.
    open.back() = 'X'; // no NUL within the request
    bad.push_back({"unterminated text", open, ZEB_STS_INVSELITM});
    for (const bad_t &t : bad)
        EXPECT_EQ(crm_settx_parse(t.req.data(), (uint32_t)t.req.size(), &r), t.sts) << t.what;
    // Shorter than the header: the counts at 96 and 100 lie beyond the 50 bytes, so the length has
    // to be checked before they are read.
    EXPECT_EQ(crm_settx_parse(b.data(), 50, &r), ZEB_STS_INVSELITM);
}

/* ---- the answer and the offline change on a real journal ---- */

struct answer_t {
    uint32_t ipchdl;
    std::vector<uint8_t> bytes;
    // Gives 0 for a word that is not wholly inside the answer, so an expected 0 means something
    // only when the size is checked as well.
    uint32_t u32(size_t off) const
    {
        uint32_t v = 0;
        if (off + 4 <= bytes.size())
            std::memcpy(&v, bytes.data() + off, 4);
        return v;
    }
};
// Shared by all tests of the file, because capture() is a plain function with no object to write
// to. SetUp empties it, and a test that sends several requests clears it in between.
std::vector<answer_t> &answers()
{
    static std::vector<answer_t> v;
    return v;
}
// Stands in for the real send and copies the bytes, so that a test can look at them after the
// sender's buffer is gone.
void capture(uint32_t ipchdl, const void *msg, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(msg);
    answers().push_back({ipchdl, std::vector<uint8_t>(p, p + len)});
}

// Runs requests against a journal from the base fixture. send() hands a request to the engine, the
// change goes on through scan events that drain() delivers, and the answers land in answers().
class CrmSettx : public crm_test::CrmJnlFixture {
protected:
    const char *fac = "OFFL";
    // The partition record that write_tx() ties its records to; a test sets it from
    // write_partition() before it writes transactions.
    jnl_je_id_t pjr{};

    void SetUp() override
    {
        CrmJnlFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before anything is built on it.
        if (HasFatalFailure())
            return;
        answers().clear();
        api_test_set_capture(capture);
        (void)evt_listen_ex(env_sbs_crm, CRM_EVTNUM_SCAN_JNL, crm_set_tran_offline, "test settx scan");
    }
    void TearDown() override
    {
        // Pending events are delivered first, while the capture and the journal are still there;
        // later they would meet a fixture already taken down.
        drain();
        api_test_set_capture(nullptr);
        CrmJnlFixture::TearDown();
    }

    // A partition record: its length in word 2, its name at byte 12.
    jnl_je_id_t write_partition(const char *facility, const char *name)
    {
        // 76 bytes are the 12 in front of the name and 64 for the name itself.
        std::vector<uint8_t> d(76, 0);
        uint32_t len = (uint32_t)d.size();
        std::memcpy(d.data() + 8, &len, 4);
        std::snprintf(reinterpret_cast<char *>(d.data() + 12), 64, "%s", name);
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t t{};
        EXPECT_EQ(crm_jnl_write(facility, &e, &t, CRM_JRC_PARTITION, nullptr, nullptr, d.data()), ZEB_STS_OK);
        return e;
    }
    // A transaction of one key range: ENQ, VOTE, then the plain records.
    jnl_je_id_t write_tx(uint32_t seed, const std::vector<uint32_t> &after_vote)
    {
        // The same id and transaction data go through every write below, which puts all records
        // into one journal entry that classes_of() can read back in order.
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t t{};
        // Steps of 16 keep the ids of different seeds apart: seed 1 gives 16 to 22, seed 2 gives
        // 32 to 38. tid_text() has to use the same formula, or a request would name a transaction
        // that was not written.
        for (uint32_t i = 0; i < 7; i++)
            t.tx_id[i] = seed * 16 + i;
        std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)seed);
        crm_enq_msg_data_t d{0x01000005u, 1, 1, 2};
        std::vector<uint8_t> enq(sizeof d + 3, 0);
        std::memcpy(enq.data(), &d, sizeof d);
        EXPECT_EQ(crm_jnl_write(fac, &e, &t, CRM_JRC_ENQ, &pjr, nullptr, enq.data()), ZEB_STS_OK);
        crm_vote_msg_data_t v{};
        // The same key range as in the ENQ record, with one enqueue counted for both the range and
        // the transaction, so the vote fits what was written before it.
        v.kr_id = 0x01000005u;
        v.first_kr_enq = 1;
        v.nr_kr_enqs = 1;
        v.state = zeb_tx_jnl_voted;
        v.commit_seq_nr = seed;
        v.nr_tx_enqs = 1;
        v.kr_state = crm_krs_active;
        EXPECT_EQ(crm_jnl_write(fac, &e, &t, CRM_JRC_VOTE, &pjr, nullptr, &v), ZEB_STS_OK);
        // These records carry no data; their class alone moves the state on. An empty list leaves
        // the transaction voted, and a list ending in PRI_DONE reads back as pri_done.
        for (uint32_t cls : after_vote)
            EXPECT_EQ(crm_jnl_write(fac, &e, &t, cls, &pjr, nullptr, nullptr), ZEB_STS_OK);
        return e;
    }
    static std::string tid_text(uint32_t seed)
    {
        uint32_t tid[7];
        for (uint32_t i = 0; i < 7; i++)
            tid[i] = seed * 16 + i;
        char t[64];
        return crm_tid_text(tid, t, sizeof t);
    }
    // Only the returned state matters; the other values are taken because the call delivers them
    // too.
    static uint32_t state_of(const jnl_je_id_t &e)
    {
        uint32_t krid = 0, first = 0, nr_kr = 0, nr_tx = 0, csn = 0, krs = 0, forget = 0, dtx = 0;
        return crm_get_jnl_tx_state(nullptr, &e, &krid, &first, &nr_kr, &nr_tx, &csn, &krs, &forget, &dtx, nullptr);
    }
    static std::vector<uint32_t> classes_of(const jnl_je_id_t &e)
    {
        std::vector<uint32_t> v;
        // Record numbers start at 1. Numbers that cannot be read are skipped, and records after
        // the 19th would not be seen, far above the five the longest test entry has.
        for (uint16_t nr = 1; nr < 20; nr++) {
            // A copy, because the read takes the number by pointer and must not disturb the loop.
            uint16_t r = nr;
            uint32_t cls = 0;
            crm_jnl_record_hdr_t h;
            if (zeb_sts_ok(crm_jnl_read(&e, &r, &cls, nullptr, &h, nullptr, nullptr, nullptr)))
                v.push_back(cls);
        }
        return v;
    }
    void send(const std::vector<item_t> &sel, const std::vector<item_t> &set)
    {
        std::vector<uint8_t> b = request(sel, set);
        // The operator is passed beside the request, and it is this name, not the one inside the
        // request, that the log has to show.
        crm_set_transaction(b.data(), (uint32_t)b.size(), "verified-op");
    }
    // Tests compare it with a value taken after their own writes, so only opens left over by the
    // change show up.
    static uint32_t use_count() { return crm_jnl_find_jab(nullptr)->use_count; }
};

TEST_F(CrmSettx, TheAnswerIsAClosedMessageWithStatusAndCount)
{
    crm_settx_requester_t rq{kChan, kIpc};
    struct case_t {
        zeb_status_t given, sent;
    };
    // Only OK is translated, to the "done" status; every other status here is sent as given.
    const case_t cases[] = {
        {ZEB_STS_OK, ZEB_STS_SETTRANDONE},
        {ZEB_STS_TXNOTFOUND, ZEB_STS_TXNOTFOUND},
        {ZEB_STS_SETTRANBUSY, ZEB_STS_SETTRANBUSY},
    };
    for (const case_t &c : cases) {
        answers().clear();
        // Called directly, without a request or scan. The count of 3 must come back even beside a
        // failing status.
        crm_set_tran_complete(&rq, 3, c.given);
        ASSERT_EQ(answers().size(), 1u);
        const answer_t &a = answers()[0];
        EXPECT_EQ(a.ipchdl, kIpc);
        // Status, a zero word and the count fill the last 12 bytes, from 64 to 76.
        EXPECT_EQ(a.bytes.size(), 76u);
        EXPECT_EQ(a.u32(0), kChan); // channel and sequence
        EXPECT_EQ(a.u32(4), 0u);    // facility id
        EXPECT_EQ(a.u32(8), (uint32_t)API_MT_CLOSED);
        EXPECT_EQ(a.u32(16), 12u);
        EXPECT_EQ(a.u32(64), (uint32_t)c.sent);
        EXPECT_EQ(a.u32(68), 0u);
        EXPECT_EQ(a.u32(72), 3u);
    }
}

TEST_F(CrmSettx, OfflinePriDoneToDeferredOfOneTransactionWritesOneRecord)
{
    // The same partition name under another facility, written first: a search by partition name
    // alone would stop at the wrong record.
    write_partition("OTHER", "PRT1");
    pjr = write_partition(fac, "PRT1");
    // In the same state as the target but not named in the request, so it shows that the id is
    // really used to select.
    jnl_je_id_t done = write_tx(1, {CRM_JRC_COMMIT, CRM_JRC_PRI_DONE});
    jnl_je_id_t target = write_tx(2, {CRM_JRC_COMMIT, CRM_JRC_PRI_DONE});
    jnl_je_id_t voted = write_tx(3, {});
    ASSERT_EQ(state_of(target), (uint32_t)zeb_tx_jnl_pri_done);
    const uint32_t opens = use_count();

    // The partition is given in lower case while the record says "PRT1"; the names must match
    // regardless of case.
    send({text(21, fac), text(51, "prt1"), u32(154, zeb_tx_jnl_pri_done), text(156, tid_text(2))},
         {u32(154, zeb_tx_jnl_deferred)});
    drain();
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].u32(64), (uint32_t)ZEB_STS_SETTRANDONE);
    EXPECT_EQ(answers()[0].u32(72), 1u);
    // The change appends a record to the transaction's own entry and leaves the earlier ones in
    // place.
    EXPECT_EQ(classes_of(target), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_VOTE, CRM_JRC_COMMIT,
                                                         CRM_JRC_PRI_DONE, CRM_JRC_DEFERRED}));
    EXPECT_EQ(classes_of(done).size(), 4u) << "another transaction was changed";
    EXPECT_EQ(classes_of(voted).size(), 2u);
    EXPECT_EQ(use_count(), opens) << "the change left the journal counted open";
    EXPECT_FALSE(crm_settx_in_progress());
    const std::string l = log();
    EXPECT_NE(l.find("by operator verified-op"), std::string::npos) << l;
    EXPECT_EQ(l.find("mallory"), std::string::npos) << l;
    EXPECT_NE(l.find("journal state changed from zeb_tx_jnl_pri_done to zeb_tx_jnl_deferred"), std::string::npos)
        << l;

    // Back again: deferred -> pri_done only when the journal shows deferred;
    // the voted transaction (named) is not moved to deferred.
    answers().clear();
    // The id fits transaction 3, but its journal state is voted and the request selects pri_done.
    // Both must fit, so the request ends as not found and nothing is written.
    send({text(21, fac), text(51, "PRT1"), u32(154, zeb_tx_jnl_pri_done), text(156, tid_text(3))},
         {u32(154, zeb_tx_jnl_deferred)});
    drain();
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].u32(64), (uint32_t)ZEB_STS_TXNOTFOUND);
    EXPECT_EQ(classes_of(voted).size(), 2u);
    EXPECT_EQ(use_count(), opens);
}

TEST_F(CrmSettx, OfflineEndsWithoutFacilityOrPartitionAndRefusesASecondRequestMeanwhile)
{
    pjr = write_partition(fac, "PRT1");
    std::vector<jnl_je_id_t> txs;
    for (uint32_t seed = 1; seed <= 4; seed++)
        txs.push_back(write_tx(seed, {CRM_JRC_EXCEPTION}));
    const uint32_t opens = use_count();

    // By partition, every transaction in exception: one record per step, so
    // the change is still running after its first step.
    send({text(21, fac), text(51, "PRT1"), u32(154, zeb_tx_jnl_exception)}, {u32(154, zeb_tx_jnl_commit)});
    ASSERT_TRUE(crm_settx_in_progress());
    // A running change holds one use of the journal, which it has to give back at its end.
    EXPECT_EQ(use_count(), opens + 1);
    // Answered from within the call, without drain(), so the busy answer comes before that of the
    // first request.
    send({text(21, fac), text(51, "PRT1"), u32(154, zeb_tx_jnl_exception)}, {u32(154, zeb_tx_jnl_commit)});
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].u32(64), (uint32_t)ZEB_STS_SETTRANBUSY);
    EXPECT_EQ(answers()[0].u32(72), 0u);
    // The bound turns a change that never ends into a failure at the next check instead of a
    // hanging test.
    for (int i = 0; i < 200 && crm_settx_in_progress(); i++)
        drain();
    ASSERT_FALSE(crm_settx_in_progress());
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[1].u32(64), (uint32_t)ZEB_STS_SETTRANDONE);
    EXPECT_EQ(answers()[1].u32(72), 4u);
    // Exactly one COMMIT each: the refused second request must leave no trace in the journal.
    for (const jnl_je_id_t &e : txs)
        EXPECT_EQ(classes_of(e), (std::vector<uint32_t>{CRM_JRC_ENQ, CRM_JRC_VOTE, CRM_JRC_EXCEPTION, CRM_JRC_COMMIT}));
    EXPECT_EQ(use_count(), opens);

    struct end_t {
        const char *what, *facility, *partition;
        uint32_t cur, next;
        zeb_status_t sts;
    };
    // These requests pass the first checks and end only in the scan. The first two differ in
    // whether the facility has any partition record at all; in the third, the transactions are
    // already past exception and none is deferred.
    const end_t ends[] = {
        {"no partition record of the facility", "NOSUCH", "PRT1", zeb_tx_jnl_exception, zeb_tx_jnl_commit,
         ZEB_STS_INVALIDFACILITY},
        {"the facility but not the partition", fac, "PRT9", zeb_tx_jnl_exception, zeb_tx_jnl_commit,
         ZEB_STS_NOSUCHPRTN},
        {"nothing in the current state", fac, "PRT1", zeb_tx_jnl_deferred, zeb_tx_jnl_pri_done, ZEB_STS_TXNOTFOUND},
    };
    for (const end_t &e : ends) {
        answers().clear();
        send({text(21, e.facility), text(51, e.partition), u32(154, e.cur)}, {u32(154, e.next)});
        for (int i = 0; i < 200 && crm_settx_in_progress(); i++)
            drain();
        ASSERT_EQ(answers().size(), 1u) << e.what;
        EXPECT_EQ(answers()[0].u32(64), (uint32_t)e.sts) << e.what;
        // The ends that change nothing must release the journal as well.
        EXPECT_EQ(use_count(), opens) << e.what;
    }
}

TEST_F(CrmSettx, RefusalsAreAnsweredAtOnceWithCountZero)
{
    struct case_t {
        const char *what;
        std::vector<item_t> sel, set;
        zeb_status_t sts;
    };
    // The order of checks shows in the rows: "abort to commit" also lacks a partition, yet the
    // state change is what gets refused. The rows without facility or partition use the permitted
    // voted to abort, so they get past that check. A named transaction needs neither name and
    // fails only because it is not found.
    const case_t cases[] = {
        {"prepared is no state to change from", {text(21, fac), text(51, "PRT1"), u32(154, zeb_tx_jnl_prepared)},
         {u32(154, zeb_tx_jnl_commit)}, ZEB_STS_INVSTATCHANGE},
        {"no new state", {text(21, fac), text(51, "PRT1"), u32(154, zeb_tx_jnl_voted)}, {}, ZEB_STS_INVSTATCHANGE},
        {"abort to commit", {text(21, fac), u32(154, zeb_tx_jnl_abort)}, {u32(154, zeb_tx_jnl_commit)},
         ZEB_STS_INVSTATCHANGE},
        {"no facility", {text(51, "PRT1"), u32(154, zeb_tx_jnl_voted)}, {u32(154, zeb_tx_jnl_abort)},
         ZEB_STS_FATAL(ZEB_STS_INVFACNAM)},
        {"no partition", {text(21, fac), u32(154, zeb_tx_jnl_voted)}, {u32(154, zeb_tx_jnl_abort)},
         ZEB_STS_PRTNAMNOTFND},
        {"a named transaction this node does not have", {text(156, "0000*"), u32(154, zeb_tx_jnl_voted)},
         {u32(154, zeb_tx_jnl_abort)}, ZEB_STS_TXNOTFOUND},
    };
    const uint32_t opens = use_count();
    for (const case_t &c : cases) {
        answers().clear();
        send(c.sel, c.set);
        // No drain() before this: the answer must already be there when send() returns.
        ASSERT_EQ(answers().size(), 1u) << c.what;
        EXPECT_EQ(answers()[0].u32(64), (uint32_t)c.sts) << c.what;
        EXPECT_EQ(answers()[0].u32(72), 0u) << c.what;
        EXPECT_FALSE(crm_settx_in_progress()) << c.what;
    }
    EXPECT_EQ(use_count(), opens);
}

} // namespace
