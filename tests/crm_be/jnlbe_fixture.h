// What the back-end tests on a real journal share (votes, recovery blocks,
// the answering side): names that resolve without a name service, this
// node and its routers; transaction identities numbered per test file;
// and the engine's record types, defined once per program.
#ifndef ZEB_TESTS_CRM_BE_JNLBE_FIXTURE_H
#define ZEB_TESTS_CRM_BE_JNLBE_FIXTURE_H

#include "../jnl_man/jnl_man_fixture.h"

#include "crm/crm_int.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace jnlbe_test {

// This node (jnlhost, canonically jnlhost.example), two routers and a
// primary back end, all on 10.9.8.x.
struct host_t {
    const char *name;
    uint8_t last; // 10.9.8.last
};
inline constexpr host_t hosts[] = {
    {"jnlhost", 7}, {"jnlhost.example", 7}, {"r1", 1}, {"r2", 2}, {"prim", 5}};

inline int fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (canon != nullptr && canon_size != 0)
        canon[0] = '\0';
    for (const host_t &h : hosts)
        if (std::strcmp(h.name, name) == 0 && max > 0) {
            const uint8_t a[4] = {10, 9, 8, h.last};
            std::memcpy(addrs[0], a, 4);
            if (canon != nullptr && canon_size != 0 && h.last == 7)
                std::snprintf(canon, canon_size, "jnlhost.example");
            return 1;
        }
    return 0;
}

inline int rev(const uint8_t a[4], char *name, size_t size)
{
    if (a[0] != 10 || a[1] != 9 || a[2] != 8)
        return 0;
    // This node's address answers with its canonical name.
    for (const host_t &h : hosts)
        if (h.last == a[3]) {
            std::snprintf(name, size, "%s", h.last == 7 ? "jnlhost.example" : h.name);
            return 1;
        }
    return 0;
}

// Transaction seed of a test file whose identities start at base: ids
// never repeat within the program (the done table keeps them), so each
// file numbers from a base of its own.
inline crm_tx_dx_t numbered_txdx(uint32_t base, uint32_t seed)
{
    crm_tx_dx_t t{};
    for (uint32_t i = 0; i < 7; i++)
        t.tx_id[i] = base + seed * 16 + i;
    (void)tim_get_current_time(&t.tx_start_time); // the back end refuses transactions older than its retention
    std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)seed);
    return t;
}

// The record types of the node database, the back end, the journal layer
// and recovery's blocks.
inline void define_types_once()
{
    zeb_test_once([] {
        ASSERT_EQ(ncf_db_define_types(), ZEB_STS_OK);
        crm_be_define_types();
        crm_jnl_define_types();
        if (ddc_dtype_size(crm_dt_fr_block) == 0)
            crm_rblk_define_types();
    });
}

// An entry's ENQ records as a back end journals them, n on krid: message
// i is prefix<i> padded to len bytes, with the text "T" (len 0: neither).
inline void write_enqs(const char *fac, jnl_je_id_t *e, const crm_tx_dx_t &t, uint32_t krid, uint32_t n,
                       const char *prefix, uint32_t len)
{
    for (uint32_t i = 1; i <= n; i++) {
        crm_enq_msg_data_t d{krid, 1, i, len};
        std::vector<uint8_t> b(sizeof d + len + 2, 0);
        std::memcpy(b.data(), &d, sizeof d);
        std::string m = prefix + std::to_string(i);
        std::memcpy(b.data() + sizeof d, m.data(), std::min<size_t>(m.size(), len));
        if (len != 0)
            b[sizeof d + len] = 'T';
        EXPECT_EQ(crm_jnl_write(fac, e, &t, CRM_JRC_ENQ, nullptr, nullptr, b.data()), ZEB_STS_OK);
    }
}

// The entry's VOTE: n ENQs on krid from the first, of nr_tx in the
// transaction, voted with csn in key-range state kr_state.
inline void write_vote(const char *fac, jnl_je_id_t *e, const crm_tx_dx_t &t, uint32_t krid, uint32_t n,
                       uint32_t nr_tx, uint32_t csn, uint32_t kr_state)
{
    crm_vote_msg_data_t v{};
    v.kr_id = krid;
    v.first_kr_enq = 1;
    v.nr_kr_enqs = n;
    v.state = (int8_t)zeb_tx_jnl_voted;
    v.commit_seq_nr = csn;
    v.nr_tx_enqs = nr_tx;
    v.kr_state = (uint8_t)kr_state;
    EXPECT_EQ(crm_jnl_write(fac, e, &t, CRM_JRC_VOTE, nullptr, nullptr, &v), ZEB_STS_OK);
}

// Classes of the records of an entry in the node's journal, in order
// (deleted ones leave gaps in the numbering), and their headers.
inline std::vector<uint32_t> record_classes(const jnl_je_id_t &e, std::vector<crm_jnl_record_hdr_t> *hdrs = nullptr)
{
    std::vector<uint32_t> v;
    for (uint16_t nr = 1; nr < 40; nr++) {
        uint16_t r = nr;
        uint32_t cls = 0;
        crm_jnl_record_hdr_t h{};
        if (!zeb_sts_ok(crm_jnl_read(&e, &r, &cls, nullptr, &h, nullptr, nullptr, nullptr)))
            continue;
        v.push_back(h.jrc_class);
        if (hdrs != nullptr)
            hdrs->push_back(h);
    }
    return v;
}

// Recovery's journals and every transaction block, and the done queue:
// what a test leaves behind.
inline void delete_recovery_blocks()
{
    while (auto *frb = static_cast<crm_fr_block *>(rdm_first(nullptr, crm_dt_fr_block)))
        crmbe_close_frb(frb);
    while (auto *b = static_cast<crm_be_tx_block *>(rdm_first(nullptr, crm_dt_be_tx_block)))
        crmbe_delete_betb(b);
    while (crm_qlink_t *l = crm_q_first(&crm_g.done_q)) {
        auto *d = CRM_Q_ENTRY(l, crm_be_tx_done_block_t, done_link);
        crm_q_remove(&crm_g.done_q, l);
        rdm_index_remove(crm_g.done_index, d);
        rdm_delete_noaudit(crm__sbs, d);
    }
}

} // namespace jnlbe_test

#endif
