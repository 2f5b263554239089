// A process acting as the ACP with the partition subsystem started and the
// own journal on real files (one disk under the journal root that the
// node's INI file names); open requests built as applications send them.
#ifndef ZEB_TESTS_RSC_PPB_FIXTURE_H
#define ZEB_TESTS_RSC_PPB_FIXTURE_H

#include "../rsc/rsc_fixture.h"

#include "crm/crm_int.h"
#include "jnl/jnl.h"
#include "runtime/err_sts.h"
#include "runtime/tim.h"
#include "tests/common/pump.h"
#include "tests/common/suite_once.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rsc_ppb_test {

using namespace rsc_test;

inline uint32_t u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    std::memcpy(&b[off], &v, 4);
}

// One key segment of an open request: type 0 signed, 1 unsigned, 2 string.
struct seg_t {
    uint32_t type, len, off;
    std::vector<uint8_t> low, high;
};

inline std::vector<uint8_t> le(uint32_t v, uint32_t n = 4)
{
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; i++)
        b[i] = (uint8_t)(v >> (8 * i));
    return b;
}

// The open request of a server channel.
inline std::vector<uint8_t> oreq(uint32_t flags, const char *name, const std::vector<seg_t> &segs,
                                 const char *fac = "PPBFAC")
{
    uint32_t keylen = 0;
    for (const seg_t &s : segs)
        keylen += s.len;
    std::vector<uint8_t> b(RSC_OREQ_FIXED_LEN + RSC_OREQ_KSD_LEN * segs.size() + 2 * keylen, 0);
    put32(b, RSC_OREQ_FLAGS, flags | RSC_OPE_SERVER);
    std::snprintf((char *)&b[RSC_OREQ_FACNAM], 32, "%s", fac);
    put32(b, RSC_OREQ_NR_KEYSEGS, (uint32_t)segs.size());
    std::snprintf((char *)&b[RSC_OREQ_PRTNAM], 64, "%s", name);
    size_t at = RSC_OREQ_FIXED_LEN;
    for (const seg_t &s : segs) {
        put32(b, at, s.type);
        put32(b, at + 4, s.len);
        put32(b, at + 8, s.off);
        at += RSC_OREQ_KSD_LEN;
    }
    for (const seg_t &s : segs) {
        std::memcpy(&b[at], s.low.data(), s.len);
        at += s.len;
    }
    for (const seg_t &s : segs) {
        std::memcpy(&b[at], s.high.data(), s.len);
        at += s.len;
    }
    return b;
}

// A range of one unsigned 4-byte segment at offset 0.
inline std::vector<uint8_t> range(const char *name, uint32_t lo, uint32_t hi, uint32_t flags = 0)
{
    return oreq(flags, name, {{RSC_OREQ_KEYSEG_UNSIGNED, 4, 0, le(lo), le(hi)}});
}

// A partition record as the journal holds it: one unsigned 4-byte segment
// at offset 0 from lo to hi, bound texts as given.
inline std::vector<uint8_t> make_pjr(const char *name, uint32_t krid, uint32_t lo, uint32_t hi,
                                     const std::string &lowtxt, const std::string &hightxt)
{
    const uint32_t tot = 114 + 16 + 8 + (uint32_t)(lowtxt.size() + hightxt.size());
    std::vector<uint8_t> b(tot, 0);
    put32(b, 0, RSC_PJR_VERSION);
    put32(b, 4, 112);
    put32(b, 8, tot);
    std::snprintf((char *)&b[12], 64, "%s", name);
    put32(b, 76, krid);
    put32(b, 80, 1700000000);
    put32(b, 84, 1);
    put32(b, 88, 4);
    put32(b, 92, 112);
    put32(b, 96, 128);
    put32(b, 100, 132);
    put32(b, 104, 136);
    put32(b, 108, 137 + (uint32_t)lowtxt.size());
    std::memcpy(&b[112], "ksd", 4);
    put32(b, 116, 0); // UL
    put32(b, 120, 4);
    put32(b, 124, 0);
    put32(b, 128, lo);
    put32(b, 132, hi);
    std::memcpy(&b[136], lowtxt.c_str(), lowtxt.size() + 1);
    std::memcpy(&b[137 + lowtxt.size()], hightxt.c_str(), hightxt.size() + 1);
    return b;
}

class RscPpb : public RscTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    rsc_fad_t *fad = nullptr;
    knl_net_full_id_t own{};

    static void SetUpTestSuite()
    {
        RscTest::SetUpTestSuite();
        zeb_test_once([] {
            jnl_first_call();
            for (uint32_t sbs : {env_sbs_jnl, env_sbs_jam, env_sbs_crm, env_sbs_rsc})
                ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
            namespace fs = std::filesystem;
            fs::path root = std::getenv("ZEB_DIRECTORY");
            fs::create_directories(root / "jroot" / "DISK0");
            std::ofstream(root / "zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = "
                                            << (root / "jroot").string() << "\n";
            setenv("ZEB_SCAN_ALL", "1", 1);
            jnl_startup();
            jnl_all_disks_description_t r;
            std::memset(&r, 0, sizeof r);
            r.nr_disks = 1;
            std::snprintf(r.dskdsc[0].dde_disk_name, sizeof r.dskdsc[0].dde_disk_name, "DISK0");
            r.dskdsc[0].dde_disk_name_length = 5;
            r.dskdsc[0].dde_desi_nr_blox = 1024;
            r.dskdsc[0].dde_maxi_nr_blox = 2048;
            zeb_status_t s = jnl_create_journal(&r);
            // A child of the restart test finds the journal its sibling made.
            ASSERT_TRUE(zeb_sts_ok(s) || zeb_sts_same(s, ZEB_STS_JOUALREXI)) << std::hex << (unsigned)s;
        });
    }

    void SetUp() override { RscTest::SetUp(); }

    // The facility (a back end here) with its block, and the own journal open.
    // Each test its own facility: the journal is shared by the tests.
    void facility(const char *name = nullptr)
    {
        static int n = 0;
        char made[32];
        std::snprintf(made, sizeof made, "PPBFAC%d", ++n);
        if (name == nullptr)
            name = made;
        knl_net_get_my_full_id(&own);
        fdb = ncf_add_facility(name, "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fdb, nullptr);
        event(ncf_ev_facility_up, ncf_get_own_ndb(), fdb);
        fad = rsc_find_fad(fdb);
        ASSERT_NE(fad, nullptr);
        ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
    }

    void TearDown() override
    {
        crm_jnl_access_block *jab = crm_jnl_find_jab(nullptr);
        while (jab->use_count != 0)
            crm_jnl_close(nullptr);
        pump_idle();
        RscTest::TearDown();
    }

    static void pump_idle()
    {
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }

    // The krid table belongs to the partition state machine; a tree that
    // has only its stand-in cannot run these tests.
    static bool krids_work()
    {
        rsc_krid_t k = 0;
        if (!zeb_sts_ok(rsc_get_next_krid(RSC_KRID_KIND_PARTITION, &k)))
            return false;
        (void)rsc_free_krid(k);
        return true;
    }

    rsc_ppb_t *alloc(const std::vector<uint8_t> &req, zeb_status_t want = ZEB_STS_OK)
    {
        rsc_ppb_t *ppb = nullptr;
        zeb_status_t s = rsc_allocate_ppb(fad, req.data(), (uint32_t)req.size(), &ppb);
        EXPECT_EQ((unsigned)s, (unsigned)want);
        return ppb;
    }

    int ppbs() const { return count_children(fad, rsc_dt_ppb); }
    int phrs() const { return count_children(fad, rsc_dt_phr); }

    // The partition records of the facility in the own journal.
    std::vector<jnl_je_id_t> pjrs_in_journal()
    {
        std::vector<jnl_je_id_t> v;
        uint32_t ctx = 0;
        for (;;) {
            jnl_je_id_t e{0, 0};
            uint16_t nr = 0;
            uint32_t cls = 0;
            crm_jnl_record_hdr_t hdr;
            if (!zeb_sts_ok(crm_jnl_read_next(&ctx, &e, &nr, fdb->fdb_f_name, CRM_JRC_PARTITION, &cls, nullptr,
                                              nullptr, &hdr, nullptr, nullptr)))
                break;
            v.push_back(e);
        }
        return v;
    }

    bool entry_exists(const jnl_je_id_t &e)
    {
        jnl_je_id_t id = e;
        uint16_t nr = 0;
        uint32_t cls = 0x3FFFFu;
        crm_jnl_record_hdr_t hdr;
        return zeb_sts_ok(crm_jnl_read(&id, &nr, &cls, nullptr, &hdr, nullptr, nullptr, nullptr));
    }

    // A transaction entry of the partition: records of these classes, no data.
    // A transaction's entry as the back end writes it: ENQ records with
    // their bodies (numbered from 1), a VOTE for every ENQ before it, the
    // other classes without a body.
    jnl_je_id_t transaction(const rsc_ppb_t *ppb, std::initializer_list<uint32_t> classes)
    {
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t tx{};
        tx.tx_id[0] = 42;
        uint32_t enqs = 0;
        for (uint32_t c : classes) {
            uint8_t enq[sizeof(crm_enq_msg_data_t) + 1] = {};
            crm_vote_msg_data_t vote{};
            const void *data = nullptr;
            if (c == CRM_JRC_ENQ) {
                crm_enq_msg_data_t d{ppb->ppb_krid, 1, ++enqs, 0};
                std::memcpy(enq, &d, sizeof d);
                data = enq;
            } else if (c == CRM_JRC_VOTE) {
                vote.kr_id = ppb->ppb_krid;
                vote.first_kr_enq = 1;
                vote.nr_kr_enqs = enqs;
                vote.nr_tx_enqs = enqs;
                vote.state = (int8_t)zeb_tx_jnl_voted;
                vote.commit_seq_nr = 1;
                data = &vote;
            }
            EXPECT_EQ(crm_jnl_write(fdb->fdb_f_name, &e, &tx, c, &ppb->ppb_pjr_jnl_entry, nullptr, data),
                      ZEB_STS_OK);
        }
        return e;
    }
};

#define NEED_KRIDS_OR_SKIP()                                                           \
    do {                                                                               \
        if (!krids_work())                                                             \
            GTEST_SKIP() << "the krid table of the partition state machine is missing"; \
    } while (0)

} // namespace rsc_ppb_test

#endif
