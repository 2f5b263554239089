// A router of facility SRV (the own node) with four back ends (alpha, beta,
// gamma, delta) and a front end (selfnode is the router).  Declarations are
// built by hand in host order and handed to the router's handler; the
// answers are read from the messages the router sent.
#ifndef ZEB_TESTS_RSC_SRV_SRV_FIXTURE_H
#define ZEB_TESTS_RSC_SRV_SRV_FIXTURE_H

#include "../rsc/rsc_fixture.h"

#include "api/api.h"
#include "rsc/rsc_msg.h"
#include "runtime/env_prm.h"

#include <string>
#include <vector>

namespace srv_test {

using namespace rsc_test;

// One key segment of a declaration with its bounds (UL unless said).
struct seg_t {
    uint32_t dtyp;
    uint32_t len;
    uint32_t off;
    // build() copies only the first len bytes of each bound, so len must be at most 8 or the copy
    // would read past the integer.
    uint64_t lo, hi;
};

// The defaults form a complete declaration that the router accepts as the first one: a plain
// server for the 4-byte key 0 to 99 at offset 0. A test copies it and changes just the fields its
// rule looks at.
struct decl_t {
    rsc_krid_t krid = 0x01000011;
    // With 0 the router assigns the highest priority in the block plus one, so the first member
    // gets 1.
    uint32_t seq = 0;
    uint32_t flags = RSC_OPE_SERVER;
    uint32_t access = 0xFF9C9D9E;
    uint32_t pst = rsc_ps_wt_tr_ok;
    uint8_t instance = rsc_msg_standard;
    uint8_t policy = 0;
    std::vector<seg_t> segs = {{0, 4, 0, 0, 99}};
    std::string cluid;
    std::string name = "PRT";
    std::string alias = "SITE";
};

inline std::vector<uint8_t> build(const decl_t &d)
{
    // k adds up the bytes of one bound over the segments, and the message holds two bounds. For
    // segments of 4 and 3 bytes, s is 2, k is 7 and the key information takes 16 * 2 + 2 * 7 = 46
    // bytes.
    uint32_t s = (uint32_t)d.segs.size(), k = 0;
    for (const seg_t &g : d.segs)
        k += g.len;
    std::vector<uint8_t> m(RSC_DCLSRV_LEN(s, k), 0);
    rsc_qrmmsg_dclsrv_t h{};
    h.qrmmsg_header.type = QRMMSG_K_DCLSRV;
    h.qrmmsg_header.instance = d.instance;
    h.qrmmsg_header.failover_policy = d.policy;
    std::memcpy(h.dclsrv_cluid, d.cluid.data(), std::min<size_t>(d.cluid.size(), RSC_CLUID_SIZE));
    h.dclsrv_msg_len = (uint32_t)m.size();
    h.dclsrv_access = d.access;
    h.dclsrv_pst = d.pst;
    h.dclsrv_krid = d.krid;
    h.dclsrv_seq_nr = d.seq;
    h.dclsrv_dclflg = d.flags;
    h.dclsrv_nr_keysegs = s;
    h.dclsrv_key_info_len = 16 * s + 2 * k;
    std::memcpy(m.data(), &h, sizeof h);
    uint8_t *p = m.data() + sizeof h;
    for (const seg_t &g : d.segs) {
        rsc_ksd_t x{{'k', 's', 'd', 0}, g.dtyp, g.len, g.off};
        std::memcpy(p, &x, sizeof x);
        p += sizeof x;
    }
    // The first pass writes the lower bounds and the second the upper ones, both in segment order,
    // so two segments give lo0, lo1, hi0, hi1.
    for (int b = 0; b < 2; b++)
        for (const seg_t &g : d.segs) {
            uint64_t v = b == 0 ? g.lo : g.hi;
            std::memcpy(p, &v, g.len); /* little-endian: the low bytes */
            p += g.len;
        }
    std::snprintf(reinterpret_cast<char *>(p), RSC_DCLSRV_NAME_SIZE, "%s", d.name.c_str());
    std::snprintf(reinterpret_cast<char *>(p) + RSC_DCLSRV_NAME_SIZE, RSC_DCLSRV_CLUNAME_SIZE, "%s",
                  d.alias.c_str());
    return m;
}

// A DCLSTS the router sent, in host order.
struct sent_dclsts_t {
    ncf_ndb_t *to;
    rsc_qrmmsg_dclsts_t m;
};

inline std::vector<sent_dclsts_t> sent_dclsts()
{
    std::vector<sent_dclsts_t> v;
    for (uint32_t i = 0; i < rsc_msg_test_sent_count(); i++) {
        uint32_t len = 0;
        ncf_ndb_t *to = nullptr;
        const void *p = rsc_msg_test_sent(i, &len, &to);
        // The length is compared before the copy so that memcpy cannot read past the recorded
        // message. The type is checked as well, since another kind could have the same size.
        if (p == nullptr || len != sizeof(rsc_qrmmsg_dclsts_t))
            continue;
        sent_dclsts_t s{to, {}};
        std::memcpy(&s.m, p, sizeof s.m);
        if (s.m.qrmmsg_header.type == QRMMSG_K_DCLSTS)
            v.push_back(s);
    }
    return v;
}

class SrvTest : public RscTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    rsc_fad_t *fad = nullptr;
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr, *delta = nullptr;

    void SetUp() override
    {
        RscTest::SetUp();
        rsc_msg_test_sent_reset();
        api_test_brm_reset();
        fdb = ncf_add_facility("SRV", "selfnode", NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        alpha = add_be("alpha");
        beta = add_be("beta");
        gamma = add_be("gamma");
        delta = add_be("delta");
        event(ncf_ev_facility_up, ncf_get_own_ndb(), fdb);
        fad = rsc_find_fad(fdb);
        ASSERT_NE(fad, nullptr);
        fad->fad_flags |= rsc_fad_tr;
    }

    ncf_ndb_t *add_be(const char *name)
    {
        ncf_adr_t id = id_of(name);
        ncf_ndb_t *n = ncf_add_node_to_facility(fdb, name, &id, NCF_ROLE_BE);
        EXPECT_NE(n, nullptr);
        // Tests lower this version to get the treatment of older senders: at 40100000 the names
        // are stored empty, and at 30200000 a failed shadow-off command gets no answer.
        if (n != nullptr)
            n->ndb_vers = 50000000;
        return n;
    }

    void declare(ncf_ndb_t *from, const decl_t &d)
    {
        std::vector<uint8_t> m = build(d);
        rsc_handle_dclsrv(fad, reinterpret_cast<const rsc_qrmmsg_dclsrv_t *>(m.data()), (uint32_t)m.size(), from);
    }
    // The status of the last DCLSTS to the node (0 when none was sent).
    uint32_t answer(ncf_ndb_t *to)
    {
        uint32_t sts = 0;
        for (const sent_dclsts_t &s : sent_dclsts())
            if (s.to == to)
                sts = s.m.dclsts_status;
        return sts;
    }
    std::vector<rsc_krb_t *> krbs()
    {
        std::vector<rsc_krb_t *> v;
        uint32_t ctx = 0;
        // The list holds the live blocks, not copies, so one taken before a removal may point to a
        // deleted block. Tests index it in the order the ranges were declared.
        while (auto *k = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx)))
            v.push_back(k);
        return v;
    }
};

} // namespace srv_test

#endif
