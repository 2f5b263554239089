// Back-end partitions and their history, in a process acting as the ACP
// with the own journal on real files.
#include "rsc_ppb_fixture.h"

#include <algorithm>
#include <cctype>

namespace {

using namespace rsc_ppb_test;

#define NEED_KRIDS() NEED_KRIDS_OR_SKIP()

TEST_F(RscPpb, PartitionRecordBytesAndTheBlocksMadeFromThem)
{
    NEED_KRIDS();
    facility();
    std::vector<uint8_t> req =
        oreq(0, "P1", {{RSC_OREQ_KEYSEG_UNSIGNED, 4, 0, le(10), le(20)},
                       {RSC_OREQ_KEYSEG_STRING, 3, 4, {'A', 'A', 'A'}, {'Z', 'Z', 'Z'}}});
    tim_timblk_t now;
    uint32_t t0 = (uint32_t)tim_get_current_time(&now);
    rsc_ppb_t *ppb = alloc(req);
    ASSERT_NE(ppb, nullptr);
    ASSERT_NE(ppb->ppb_phr, nullptr);
    EXPECT_EQ(ppb->ppb_phr->phr_ppb, ppb);
    EXPECT_TRUE(jnl_je_id_equal(&ppb->ppb_pjr_jnl_entry, &ppb->ppb_phr->phr_journal_entry));
    EXPECT_NE(ppb->ppb_pjr_jnl_entry.record_1_location, 0u);
    EXPECT_EQ(RSC_KRID_KIND(ppb->ppb_krid), RSC_KRID_KIND_PARTITION);

    // The record as the journal holds it.
    crm_jnl_record_hdr_t hdr;
    std::vector<uint8_t> d(CRM_JNL_MAX_DATA);
    uint16_t nr = 1;
    uint32_t cls = 0, dlen = 0;
    ASSERT_EQ(crm_jnl_read(&ppb->ppb_pjr_jnl_entry, &nr, &cls, nullptr, &hdr, d.data(), &dlen, nullptr),
              ZEB_STS_OK);
    EXPECT_EQ(cls, (uint32_t)CRM_JRC_PARTITION);
    EXPECT_EQ(hdr.hdr_len, 100u);
    EXPECT_EQ(hdr.pjr_entry.record_1_location, 0u);
    EXPECT_EQ(std::string(hdr.fac_name), fdb->fdb_f_name);
    const std::string lowtxt = ppb->ppb_krd.krd_low_bound, hightxt = ppb->ppb_krd.krd_high_bound;
    const uint32_t tot = 114 + 16 * 2 + 2 * 7 + (uint32_t)(lowtxt.size() + hightxt.size());
    ASSERT_EQ(dlen, tot);
    const uint8_t *p = d.data();
    EXPECT_EQ(u32(p + 0), 0x02FDFF76u);
    EXPECT_EQ(u32(p + 4), 112u);
    EXPECT_EQ(u32(p + 8), tot);
    EXPECT_EQ(std::string((const char *)p + 12), "P1");
    for (uint32_t i = 14; i < 76; i++)
        EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(u32(p + 76), ppb->ppb_krid);
    EXPECT_GE(u32(p + 80), t0);
    EXPECT_LE(u32(p + 80), t0 + 5);
    EXPECT_EQ(u32(p + 84), 2u);
    EXPECT_EQ(u32(p + 88), 7u);
    EXPECT_EQ(u32(p + 92), 112u);
    EXPECT_EQ(u32(p + 96), 144u);
    EXPECT_EQ(u32(p + 100), 151u);
    EXPECT_EQ(u32(p + 104), 158u);
    EXPECT_EQ(u32(p + 108), 158u + lowtxt.size() + 1);
    const uint8_t ksd[32] = {'k', 's', 'd', 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                             'k', 's', 'd', 0, 6, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p + 112, ksd, 32), 0);
    const uint8_t bounds[14] = {10, 0, 0, 0, 'A', 'A', 'A', 20, 0, 0, 0, 'Z', 'Z', 'Z'};
    EXPECT_EQ(std::memcmp(p + 144, bounds, 14), 0);
    EXPECT_EQ(std::string((const char *)p + 158), lowtxt);
    EXPECT_EQ(std::string((const char *)p + 159 + lowtxt.size()), hightxt);
    EXPECT_EQ(p[tot - 1], 0);

    // The history record, the counters and the partition's counter record.
    rsc_phr_t *phr = ppb->ppb_phr;
    EXPECT_EQ(phr->phr_krid, ppb->ppb_krid);
    EXPECT_STREQ(phr->phr_name, "P1");
    EXPECT_EQ(phr->phr_txs_to_recover, 1u);
    EXPECT_EQ(phr->phr_version, RSC_PJR_VERSION);
    EXPECT_EQ(phrs(), 1);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_add, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_be_server_classes, 1u);
    rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->partition_id, ppb->ppb_krid);
    EXPECT_EQ(c->fac_indx, fdb->fdb_id);
    EXPECT_STREQ(c->image_name, "XXX.XXX");
    std::string start = c->partition_start;
    EXPECT_EQ(start.size(), 25u);
    EXPECT_EQ(start.back(), '\n');
    EXPECT_TRUE(std::none_of(start.begin(), start.end(), [](char ch) { return std::islower((unsigned char)ch); }));
    EXPECT_EQ(ppb->ppb_failover_policy, (uint32_t)rsc_prt_fail_to_standby); // no router older than 3.2

    // SHOW prints the blocks with their fields.
    std::string text = show(env_role_acp);
    EXPECT_NE(text.find("PPB P1 at"), std::string::npos);
    EXPECT_NE(text.find("ppb_name"), std::string::npos);
    EXPECT_NE(text.find("phr_txs_to_recover"), std::string::npos);
}

TEST_F(RscPpb, ADeclarationWithoutANameIsNamedAfterItsKrid)
{
    NEED_KRIDS();
    facility();
    rsc_ppb_t *ppb = alloc(range("", 1, 5));
    ASSERT_NE(ppb, nullptr);
    char want[64];
    std::snprintf(want, sizeof want, "ZEB$DEFAULT_PARTITION_%d", (int32_t)ppb->ppb_krid);
    EXPECT_STREQ(ppb->ppb_name, want);
    EXPECT_STREQ(ppb->ppb_phr->phr_name, want);
}

TEST_F(RscPpb, AServersPartitionKeepsItsHistoryAndTheNextServerTakesItOver)
{
    NEED_KRIDS();
    facility();
    rsc_ppb_t *a = alloc(range("KEEP", 100, 199));
    ASSERT_NE(a, nullptr);
    const rsc_krid_t krid = a->ppb_krid;
    const jnl_je_id_t pjr = a->ppb_pjr_jnl_entry;
    rsc_phr_t *phr = a->ppb_phr;

    // The last server goes: the rundown of a server's partition stops at
    // once and leaves the krid, the PJR and the history record.
    rsc__deallocate_ppb(a);
    pump_idle();
    EXPECT_EQ(ppbs(), 0);
    ASSERT_EQ(phrs(), 1);
    EXPECT_EQ(phr->phr_ppb, nullptr);
    EXPECT_EQ(rsc_g.krid_table[RSC_KRID_SLOT(krid)], krid);
    EXPECT_EQ(pjrs_in_journal().size(), 1u);

    // The same key range again (the name in another case): the same krid
    // and record, no new PJR.
    rsc_ppb_t *b = alloc(range("keep", 100, 199));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ppb_krid, krid);
    EXPECT_TRUE(jnl_je_id_equal(&b->ppb_pjr_jnl_entry, &pjr));
    EXPECT_EQ(b->ppb_phr, phr);
    EXPECT_EQ(phr->phr_ppb, b);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_add, 1u);
    EXPECT_EQ(pjrs_in_journal().size(), 1u);
    EXPECT_EQ(rsc_find_phr_krid(fdb, "KeEp", nullptr), krid);
    EXPECT_EQ(rsc_find_phr_krid(fdb, nullptr, &pjr), krid);
    jnl_je_id_t zero{0, 0};
    EXPECT_EQ(rsc_find_phr_krid(fdb, nullptr, &zero), 0u);
    EXPECT_EQ(rsc_find_phr_by_krd(fdb, 1, 4, b->ppb_krd.krd_ksdptr), phr);
    EXPECT_EQ(rsc_find_phr_by_krd(fdb, 1, 3, b->ppb_krd.krd_ksdptr), nullptr);
}

TEST_F(RscPpb, ConflictsWithTheHistory)
{
    NEED_KRIDS();
    facility();
    rsc_ppb_t *a = alloc(range("A", 1, 10));
    ASSERT_NE(a, nullptr);
    rsc_phr_t *phr = a->ppb_phr;
    rsc__deallocate_ppb(a); // history kept, no live partition
    pump_idle();
    // A live block to hang the history on, as a live partition of that
    // range would.
    rsc_ppb_t *live = alloc(oreq(RSC_OPEN_BE_CALL_OUT, "", {}));
    ASSERT_NE(live, nullptr);

    struct row_t {
        const char *name;
        uint32_t lo, hi;
        bool linked;
        zeb_status_t want;
    };
    const row_t rows[] = {
        {"B", 1, 10, false, ZEB_STS_KRINUSEINJNL},
        {"a", 2, 10, false, ZEB_STS_PRTNAMINUSEINJNL},
        {"B", 1, 10, true, ZEB_STS_KRINUSE},
        {"A", 2, 10, true, ZEB_STS_PRTNAMINUSE},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << " " << r.lo << ".." << r.hi << " linked " << r.linked);
        phr->phr_ppb = r.linked ? live : nullptr;
        uint32_t free_before = 0;
        for (uint32_t i = 0; i < rsc_g.max_partition; i++)
            free_before += RSC_KRID_KIND(rsc_g.krid_table[i]) == 0;
        EXPECT_EQ(alloc(range(r.name, r.lo, r.hi), r.want), nullptr);
        // A refused partition leaves no block, record, PJR or krid behind.
        EXPECT_EQ(ppbs(), 1);
        EXPECT_EQ(phrs(), 1);
        EXPECT_EQ(pjrs_in_journal().size(), 1u);
        uint32_t free_after = 0;
        for (uint32_t i = 0; i < rsc_g.max_partition; i++)
            free_after += RSC_KRID_KIND(rsc_g.krid_table[i]) == 0;
        EXPECT_EQ(free_after, free_before);
    }
    phr->phr_ppb = nullptr;
    // The history's own name and range: no conflict.
    rsc_ppb_t *again = alloc(range("A", 1, 10));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ppb_phr, phr);
}

// Call-out partitions have no history to keep their krid for: the krid
// goes back when the rundown ends, so open and close cycles never run the
// table out.
TEST_F(RscPpb, CallOutKridsGoBackAfterTheRundown)
{
    NEED_KRIDS();
    facility();
    auto call_out_krids = [] {
        uint32_t n = 0;
        for (uint32_t i = 0; i < rsc_g.max_partition; i++) {
            uint32_t kind = RSC_KRID_KIND(rsc_g.krid_table[i]);
            n += kind == RSC_KRID_KIND_TR_CALL_OUT || kind == RSC_KRID_KIND_BE_CALL_OUT;
        }
        return n;
    };
    const uint32_t before = call_out_krids();
    for (uint32_t i = 0; i < 2 * rsc_g.max_partition + 5; i++) {
        rsc_ppb_t *ppb = alloc(oreq(i % 2 ? RSC_OPEN_TR_CALL_OUT : RSC_OPEN_BE_CALL_OUT, "", {}));
        ASSERT_NE(ppb, nullptr) << "cycle " << i;
        EXPECT_EQ(RSC_KRID_KIND(ppb->ppb_krid), i % 2 ? RSC_KRID_KIND_TR_CALL_OUT : RSC_KRID_KIND_BE_CALL_OUT);
        EXPECT_EQ(ppb->ppb_phr, nullptr);
        rsc__deallocate_ppb(ppb);
        pump_idle();
        ASSERT_EQ(ppbs(), 0);
    }
    EXPECT_EQ(call_out_krids(), before);
    EXPECT_EQ(pjrs_in_journal().size(), 0u);
}

TEST_F(RscPpb, ACreatedPartitionsRundownDeletesItsUnfinishedEntriesAndItsHistory)
{
    NEED_KRIDS();
    facility();
    rsc_ppb_t *c = alloc(range("CREATED", 1, 9, RSC_OPE_CREATE_PARTITION));
    ASSERT_NE(c, nullptr);
    rsc_ppb_t *other = alloc(range("OTHER", 10, 19));
    ASSERT_NE(other, nullptr);
    const rsc_krid_t krid = c->ppb_krid;
    const jnl_je_id_t pjr = c->ppb_pjr_jnl_entry;
    // Two transactions that never got past their ENQs, and one of another
    // partition, which the rundown leaves alone.
    jnl_je_id_t t1 = transaction(c, {CRM_JRC_ENQ, CRM_JRC_ENQ});
    jnl_je_id_t t2 = transaction(c, {CRM_JRC_ENQ});
    jnl_je_id_t t3 = transaction(other, {CRM_JRC_ENQ, CRM_JRC_VOTE});

    rsc__deallocate_ppb(c);
    ASSERT_TRUE(zeb_test_pump([&] { return ppbs() == 1; }, 5000));
    EXPECT_FALSE(entry_exists(t1));
    EXPECT_FALSE(entry_exists(t2));
    EXPECT_TRUE(entry_exists(t3));
    EXPECT_FALSE(entry_exists(pjr));
    EXPECT_EQ(phrs(), 1);
    EXPECT_EQ(RSC_KRID_KIND(rsc_g.krid_table[RSC_KRID_SLOT(krid)]), 0u);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_del, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_be_server_classes, 1u);
    std::string log = read_log();
    const std::string fac = fdb->fdb_f_name;
    EXPECT_NE(log.find("PRTJNLSTA, partition " + fac + ":CREATED started from journal"), std::string::npos);
    EXPECT_NE(log.find("PRTDELETED, partition " + fac + ":CREATED deleted"), std::string::npos);
}

TEST_F(RscPpb, ACreatedPartitionsRundownStopsAtATransactionThatMayNeedRecovery)
{
    NEED_KRIDS();
    facility();
    rsc_ppb_t *c = alloc(range("VOTED", 1, 9, RSC_OPE_CREATE_PARTITION));
    ASSERT_NE(c, nullptr);
    const rsc_krid_t krid = c->ppb_krid;
    const jnl_je_id_t pjr = c->ppb_pjr_jnl_entry;
    jnl_je_id_t t1 = transaction(c, {CRM_JRC_ENQ});
    jnl_je_id_t t2 = transaction(c, {CRM_JRC_ENQ, CRM_JRC_VOTE});
    rsc__deallocate_ppb(c);
    ASSERT_TRUE(zeb_test_pump([&] { return ppbs() == 0; }, 5000));
    EXPECT_FALSE(entry_exists(t1));
    EXPECT_TRUE(entry_exists(t2));
    EXPECT_TRUE(entry_exists(pjr));
    EXPECT_EQ(phrs(), 1);
    EXPECT_EQ(rsc_g.krid_table[RSC_KRID_SLOT(krid)], krid);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_del, 0u);
}

// The rundown settles each transaction of a created partition by the
// engine's journal state: one still sending (no vote, no abort, no outcome;
// a forget mark or not) is deleted whole and the scan goes on, any other
// stops it with the history kept.
TEST_F(RscPpb, ACreatedPartitionsRundownSettlesEachTransactionByItsJournalState)
{
    NEED_KRIDS();
    facility();
    struct row_t {
        const char *name;
        std::initializer_list<uint32_t> classes;
        bool deleted;
    };
    const row_t rows[] = {
        {"ENQS", {CRM_JRC_ENQ, CRM_JRC_ENQ}, true},
        {"FORGOTTEN", {CRM_JRC_ENQ, CRM_JRC_PRI_FORGET}, true},
        {"VOTED", {CRM_JRC_ENQ, CRM_JRC_VOTE}, false},
        {"COMMITTED", {CRM_JRC_ENQ, CRM_JRC_VOTE, CRM_JRC_COMMIT}, false},
        {"ABORTED", {CRM_JRC_ENQ, CRM_JRC_ABORT}, false},
        {"EXCEPTION", {CRM_JRC_ENQ, CRM_JRC_VOTE, CRM_JRC_EXCEPTION}, false},
    };
    uint32_t low = 1;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        rsc_ppb_t *c = alloc(range(r.name, low, low + 8, RSC_OPE_CREATE_PARTITION));
        low += 10;
        ASSERT_NE(c, nullptr);
        const jnl_je_id_t pjr = c->ppb_pjr_jnl_entry;
        const int phrs_before = phrs();
        jnl_je_id_t t = transaction(c, r.classes);
        rsc__deallocate_ppb(c);
        ASSERT_TRUE(zeb_test_pump([&] { return ppbs() == 0; }, 5000));
        EXPECT_EQ(entry_exists(t), !r.deleted);
        // Settled all: the history goes with its partition record.
        EXPECT_EQ(entry_exists(pjr), !r.deleted);
        EXPECT_EQ(phrs(), r.deleted ? phrs_before - 1 : phrs_before);
    }
}

// A partition record comes from a file: whatever it says about its own
// layout is checked against the bytes read.
TEST_F(RscPpb, PartitionRecordsAreCheckedAgainstTheirLength)
{
    facility();
    const std::vector<uint8_t> good = make_pjr("GOOD", 0x01000005, 3, 4, "3", "4");

    struct row_t {
        const char *what;
        size_t off;
        uint32_t value; // written at off (a 32-bit word); off 0xFFFF: cut the record instead
        uint32_t cut;
    };
    const row_t rows[] = {
        {"shorter than the fixed part", 0xFFFF, 0, 100},
        {"total beyond what was read", 8, 4096, 0},
        {"cut before its texts", 0xFFFF, 0, 1},
        {"absurd segment count", 84, 0x10000000, 0},
        {"absurd key length", 88, 0x7FFFFFFF, 0},
        {"descriptors beyond the end", 92, 0xFFFFFFF0u, 0},
        {"low bound beyond the end", 96, 0xFFFFFFFFu, 0},
        {"low text beyond the end", 104, 5000, 0},
        {"unknown version", 0, 0x12345678, 0},
        {"unterminated name", 12, 0x41414141, 0},
        {"bad descriptor", 112, 0x00585858, 0},
        {"key length unlike the descriptors'", 88, 5, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> bad = good;
        if (r.off == 0xFFFF) {
            bad.resize(r.cut >= 100 ? r.cut : bad.size() - r.cut);
        } else {
            put32(bad, r.off, r.value);
            if (std::string(r.what) == "unterminated name")
                std::memset(&bad[12], 'A', 64);
        }
        jnl_je_id_t e{9999, 0x12345};
        EXPECT_EQ(rsc_AddPHR(fad, bad.data(), (uint32_t)bad.size(), &e), nullptr);
        EXPECT_EQ(phrs(), 0);
    }
    // The good record under another entry is taken, twice into one record.
    jnl_je_id_t e{9999, 0x12345};
    rsc_phr_t *phr = rsc_AddPHR(fad, good.data(), (uint32_t)good.size(), &e);
    ASSERT_NE(phr, nullptr);
    EXPECT_EQ(rsc_AddPHR(fad, good.data(), (uint32_t)good.size(), &e), phr);
    EXPECT_EQ(phrs(), 1);
    EXPECT_STREQ(phr->phr_name, "GOOD");
    EXPECT_EQ(phr->phr_krid, 0x01000005u);
    EXPECT_EQ(phr->phr_version, RSC_PJR_VERSION);
    EXPECT_EQ(phr->phr_creation_time, 1700000000);
    EXPECT_EQ(phr->phr_krd.krd_nr_segs, 1u);
    EXPECT_EQ(phr->phr_krd.krd_keylen, 4u);
    EXPECT_STREQ(phr->phr_krd.krd_low_bound, "3");
    EXPECT_STREQ(phr->phr_krd.krd_high_bound, "4");
    EXPECT_EQ(rsc_find_phr_krid(fdb, "good", nullptr), 0x01000005u);
    EXPECT_EQ(rsc_find_phr_by_krd(fdb, 1, 4, phr->phr_krd.krd_ksdptr), phr);
    // Bounds out of order are a bad key range.
    std::vector<uint8_t> upside = make_pjr("UPSIDE", 0x01000006, 9, 2, "9", "2");
    EXPECT_EQ(rsc_AddPHR(fad, upside.data(), (uint32_t)upside.size(), &e), nullptr);
    // Transactions counted against an entry that has no record yet make one.
    jnl_je_id_t unknown{777, 0x777};
    rsc_phr_t *u = rsc_UpdatePhr(fad, &unknown, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(rsc_UpdatePhr(fad, &unknown, 0), u);
    EXPECT_EQ(u->phr_txs_to_recover, 2u);
    EXPECT_EQ(u->phr_tx_remember_found, 1u);
    jnl_je_id_t zero{0, 0};
    EXPECT_EQ(rsc_UpdatePhr(fad, &zero, 0), nullptr);
    EXPECT_EQ(phrs(), 2);
    // The purge keeps the record with transactions and frees the other
    // (its PJR entry is not in the journal: the delete finds nothing).
    rsc_PurgePhr(fad);
    EXPECT_EQ(phrs(), 1);
    EXPECT_EQ(rdm_first(fad, rsc_dt_phr), u);
    EXPECT_EQ(fdb->fdb_cn_rsc_pjr_jnl_purge, 1u);
    EXPECT_NE(fad->fad_flags & rsc_fad_jnl_up, 0u);
    // The facility block takes all of it when it goes (the sanitizer
    // build checks that nothing leaks).
}

} // namespace
