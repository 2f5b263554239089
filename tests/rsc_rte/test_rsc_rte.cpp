// Routing by key on a router and the key information of front ends.
//
// The own node "selfnode" is router (and front end) of facility RTE;
// "alpha" and "beta" are back ends, "gamma" a front end and "delta"
// another router.  Key-range blocks are built by hand: the tree nodes of a
// range, a block under the facility, the nodes in the facility's tree and
// the elected back ends' state blocks under the block.
#include "../rsc/rsc_fixture.h"
#include "../rsc_key/rsc_key_helpers.h"

#include "rsc/rsc.h"
#include "rsc/rsc_msg.h"
#include "runtime/err_sts.h"

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace rsc_test;
using namespace rsc_key_test;

// Gives a status in its ZEB_STS_FATAL form, the form in which the tests below expect each refusal;
// ZEB_STS_OK is compared as it is.
constexpr zeb_status_t F(zeb_status_t s)
{
    return ZEB_STS_FATAL(s);
}

// The router's record types come with server declaration; a test build
// without it registers plain layouts of the same sizes.
void ensure_router_types()
{
    // The buffers are static because the static arrays p keep their addresses after this function
    // has returned.
    static char krb_desc[32], bpsb_desc[32];
    // A size of 0 means the type is not registered yet. Every SetUp calls this function, so the
    // check also keeps a type from being defined a second time.
    if (ddc_dtype_size(rsc_dt_krb) == 0) {
        // The layout is one run of bytes as long as the structure: for a size of 120 the text
        // would be "%120UC krb_raw".
        std::snprintf(krb_desc, sizeof krb_desc, "%%%zuUC krb_raw", sizeof(rsc_krb_t));
        static const char *p[] = {krb_desc, ""};
        ddc_define_ds("rsc_krb_t", rsc_dt_krb, sizeof(rsc_krb_t), alignof(rsc_krb_t), 0, nullptr, "", p);
    }
    if (ddc_dtype_size(rsc_dt_bpsb) == 0) {
        std::snprintf(bpsb_desc, sizeof bpsb_desc, "%%%zuUC bpsb_raw", sizeof(rsc_bpsb_t));
        static const char *p[] = {bpsb_desc, ""};
        ddc_define_ds("rsc_bpsb_t", rsc_dt_bpsb, sizeof(rsc_bpsb_t), alignof(rsc_bpsb_t), 0, nullptr, "", p);
    }
}

// Fixture that stands in for the servers. A test first calls define_key, then range for each key
// range, because range builds its tree nodes from the key definition in fad, and then sends
// messages through route, which reports what rsc_gettxdst returned and wrote.
class RteTest : public RscTest {
protected:
    ncf_fdb_t *fdb = nullptr;
    rsc_fad_t *fad = nullptr;
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr, *delta = nullptr;
    // The ranges the tree accepted, kept because clearing the tree leaves their blocks and node
    // lists to be freed here. A refused range is freed at once by range() and must not appear in
    // this list.
    std::vector<rsc_krb_t *> krbs;

    void SetUp() override
    {
        RscTest::SetUp();
        ensure_router_types();
        // The record of sent messages outlives a test, so it is emptied here and again in
        // TearDown; otherwise the counts in the KEYINF tests would include messages of an earlier
        // test.
        rsc_msg_test_sent_reset();
        fdb = ncf_add_facility("RTE", "selfnode", NCF_ROLE_FE | NCF_ROLE_TR, 0, 0);
        ASSERT_NE(fdb, nullptr);
        fdb->fdb_status |= ncf_fdb_st_started;
        alpha = add_node("alpha", NCF_ROLE_BE);
        beta = add_node("beta", NCF_ROLE_BE);
        gamma = add_node("gamma", NCF_ROLE_FE);
        delta = add_node("delta", NCF_ROLE_TR);
        for (ncf_ndb_t *n : {alpha, beta, gamma, delta})
            n->ndb_vers = 50200438;
        event(ncf_ev_facility_up, ncf_get_own_ndb(), fdb);
        fad = rsc_find_fad(fdb);
        ASSERT_NE(fad, nullptr);
        // The router role is set in fad itself; a test that clears this flag later sees the node
        // stop telling front ends the key, although the facility was added with the router role.
        fad->fad_flags |= rsc_fad_tr;
    }

    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and fad may then still be null.
        if (fad != nullptr) {
            // The tree goes first, while the node lists and blocks it refers to still exist; after
            // that each range's list is freed before the block that holds the pointer to it.
            rsc_krt_clear(&fad->fad_krbroot);
            for (rsc_krb_t *k : krbs) {
                rsc_free_node_list(k->krb_node_list, k->krb_node_count);
                RDM_DELETE(rsc__sbs, k);
            }
            if (fad->fad_tr_ksdarradr != nullptr)
                RDM_FREE(rsc__sbs, fad->fad_tr_ksdarradr);
            if (fad->fad_fe_ksdarradr != nullptr)
                RDM_FREE(rsc__sbs, fad->fad_fe_ksdarradr);
            // Both arrays are gone by now, so fad must not keep their addresses into the base
            // class's tear-down.
            fad->fad_tr_ksdarradr = fad->fad_fe_ksdarradr = nullptr;
        }
        krbs.clear();
        rsc_msg_test_sent_reset();
        // The base class comes last, since the clean-up above still uses rsc__sbs and fad.
        RscTest::TearDown();
    }

    ncf_ndb_t *add_node(const char *name, uint32_t role)
    {
        ncf_ndb_t *n = add_node_to(fdb, name, role);
        // A fatal ASSERT can only be used in a function returning void, hence the EXPECT here and
        // in the other helpers that return a value.
        EXPECT_NE(n, nullptr);
        return n;
    }

    // The router's key definition as the first server declared it.
    void define_key(const std::vector<rsc_ksd_t> &ksd, int32_t arch = DDC_ARCH_OWN, uint32_t access = 0x1234)
    {
        // A test may define the key many times, once per table row or random round, so the array
        // of the previous definition is released first.
        if (fad->fad_tr_ksdarradr != nullptr)
            RDM_FREE(rsc__sbs, fad->fad_tr_ksdarradr);
        // The descriptors are copied into RDM_MALLOC storage because they are released with
        // RDM_FREE, and because the routing code rewrites their offsets in place when it derives
        // them.
        auto *a = static_cast<rsc_ksd_t *>(RDM_MALLOC(rsc__sbs, ksd.size() * sizeof(rsc_ksd_t)));
        std::memcpy(a, ksd.data(), ksd.size() * sizeof(rsc_ksd_t));
        fad->fad_tr_ksdarradr = a;
        fad->fad_tr_nr_keysegs = (uint32_t)ksd.size();
        // The minimum is the furthest end of a segment, not the end of the last one: 2 bytes at
        // offset 6 and 3 bytes at offset 1 give 8, not 4.
        fad->fad_minmsglen = rsc_ksd_key_end((uint32_t)ksd.size(), a);
        fad->fad_tr_access = access;
        // With DDC_ARCH_OWN the offsets are taken as local and a message needs no format. Another
        // value makes the next routed message go through the derivation of the offsets.
        fad->fad_key_arch = arch;
    }

    // Returns a copy, so a test can look at the offsets as they stand after a route call that may
    // have changed them.
    std::vector<rsc_ksd_t> key_def() const
    {
        return std::vector<rsc_ksd_t>(fad->fad_tr_ksdarradr, fad->fad_tr_ksdarradr + fad->fad_tr_nr_keysegs);
    }

    // Creates the state block under its key range and points it back to that range. It does not
    // elect the back end: the caller stores the result as primary or shadow.
    rsc_bpsb_t *backend(rsc_krb_t *krb, ncf_ndb_t *n, uint32_t krid)
    {
        auto *b = static_cast<rsc_bpsb_t *>(RDM_CREATE(rsc__sbs, krb, rsc_dt_bpsb));
        std::memset(b, 0, sizeof *b);
        b->bpsb_ndbptr = n;
        b->bpsb_krid = krid;
        b->bpsb_krbptr = krb;
        return b;
    }

    // A key range of the facility's key in state st, primary p (none when
    // null) and shadow s; nullptr when the tree refused it.
    rsc_krb_t *range(const bytes &lo, const bytes &hi, uint32_t st, ncf_ndb_t *p = nullptr, uint32_t pkrid = 0,
                     ncf_ndb_t *s = nullptr, uint32_t skrid = 0)
    {
        const uint32_t n = fad->fad_tr_nr_keysegs;
        rsc_node_list_t *nodes = nullptr;
        uint32_t count = 0;
        // The bounds hold the segment values one after the other in segment order, without the
        // gaps of a message. For a 2-byte segment at offset 6 and a 3-byte one at offset 1, lo and
        // hi are 5 bytes each, the 2-byte value first.
        if (rsc_create_node_list(n, fad->fad_tr_ksdarradr, fad->fad_tr_ksdarradr, lo.data(), hi.data(), n, &nodes,
                                 &count) != ZEB_STS_OK)
            return nullptr;
        auto *krb = static_cast<rsc_krb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_krb));
        std::memset(krb, 0, sizeof *krb);
        krb->krb_sts = st;
        krb->krb_fdbptr = fdb;
        krb->krb_node_list = nodes;
        krb->krb_node_count = count;
        rsc_krb_t *existing = nullptr;
        // The tree may refuse a range, and the random test relies on that to sort out overlapping
        // ones. On refusal the caller still owns the node list and the block, so both are released
        // and nullptr is returned.
        if (rsc_krt_insert_nodes(&fad->fad_krbroot, n, fad->fad_tr_ksdarradr, nodes, count, krb, &existing) !=
            ZEB_STS_OK) {
            rsc_free_node_list(nodes, count);
            RDM_DELETE(rsc__sbs, krb);
            return nullptr;
        }
        krbs.push_back(krb);
        // Back ends are attached only after the tree has taken the range, so the refusal path
        // above never has to deal with them. Without p the primary pointer stays null from the
        // memset, which is the case of a range with no elected primary.
        if (p != nullptr)
            krb->krb_pri_act_bpsbptr = backend(krb, p, pkrid);
        if (s != nullptr)
            krb->krb_sec_act_bpsbptr = backend(krb, s, skrid);
        return krb;
    }

    struct answer_t {
        zeb_status_t sts;
        ncf_ndb_t *pri, *shd;
        uint32_t pri_krid, shd_krid;
    };
    // Outputs start as a marker, so an output left alone shows.
    answer_t route(const bytes &msg, const char *fmt = nullptr, uint32_t len = UINT32_MAX)
    {
        // The marker address is only compared, never followed. It differs from nullptr, so an
        // output set to null (no shadow) can be told from one that was not written.
        ncf_ndb_t *const mark = reinterpret_cast<ncf_ndb_t *>(uintptr_t{0x10});
        answer_t a{ZEB_STS_OK, mark, mark, 0xEEEE, 0xEEEE};
        // The length passed can differ from the size of the buffer, so a test can offer 7 bytes of
        // an 8-byte message; UINT32_MAX stands for the whole message.
        a.sts = rsc_gettxdst(fdb, msg.data(), len == UINT32_MAX ? (uint32_t)msg.size() : len, &a.pri, &a.pri_krid,
                             &a.shd, &a.shd_krid, fmt);
        return a;
    }
    static bool untouched(const answer_t &a)
    {
        return a.pri == reinterpret_cast<ncf_ndb_t *>(uintptr_t{0x10}) && a.pri_krid == 0xEEEE &&
               a.shd == reinterpret_cast<ncf_ndb_t *>(uintptr_t{0x10}) && a.shd_krid == 0xEEEE;
    }

    // Message data of len bytes with v at offset off.
    static bytes msg_with(uint32_t len, uint32_t off, const bytes &v)
    {
        // The filler makes a read at the wrong place show: four filler bytes are 0xA5A5A5A5, far
        // above the small key ranges used here. The value must fit, off plus its size being at
        // most len, as nothing checks it.
        bytes m(len, 0xA5);
        std::memcpy(m.data() + off, v.data(), v.size());
        return m;
    }
};

// ---- the state table, the outputs and the counters ----

TEST_F(RteTest, EachKeyRangeStateGivesItsStatusWithTheElectedBackEnds)
{
    // The key is the second 4-byte word of an 8-byte message, so the word in front of it holds
    // only filler.
    define_key({ksd(DDC_DTYPE_UL, 4, 4)});
    ASSERT_NE(range(u32(0), u32(9), rsc_kr_not_defined, alpha, 0x01000001), nullptr);
    ASSERT_NE(range(u32(10), u32(19), rsc_kr_blocked, alpha, 0x01000002), nullptr);
    ASSERT_NE(range(u32(20), u32(29), rsc_kr_active, alpha, 0x01000003, beta, 0x01000013), nullptr);
    ASSERT_NE(range(u32(30), u32(39), rsc_kr_catchup, alpha, 0x01000004, beta, 0x01000014), nullptr);
    ASSERT_NE(range(u32(40), u32(49), rsc_kr_takeovr, alpha, 0x01000005), nullptr);
    ASSERT_NE(range(u32(50), u32(59), rsc_kr_lagging, beta, 0x01000006), nullptr);
    ASSERT_NE(range(u32(60), u32(69), rsc_kr_active), nullptr); // no primary elected
    ASSERT_NE(range(u32(70), u32(79), rsc_kr_active, beta, 0x01000008), nullptr);
    ASSERT_NE(range(u32(80), u32(89), 77, alpha, 0x01000009), nullptr); // a state no table row has

    // Whether the outputs are written depends on an elected primary and not on the status: key 5
    // gets NODSTFND together with alpha, while key 65, in an active range without a primary, gets
    // the same status and no outputs.
    struct row_t {
        uint32_t key;
        zeb_status_t sts;
        bool found; // outputs written
        ncf_ndb_t *pri;
        uint32_t pri_krid;
        ncf_ndb_t *shd;
        uint32_t shd_krid;
    } rows[] = {
        {5, F(ZEB_STS_NODSTFND), true, alpha, 0x01000001, nullptr, 0},
        {19, F(ZEB_STS_KRRVYINPRG), true, alpha, 0x01000002, nullptr, 0},
        {20, ZEB_STS_OK, true, alpha, 0x01000003, beta, 0x01000013},
        {35, F(ZEB_STS_KRCATCHUP), true, alpha, 0x01000004, beta, 0x01000014},
        {41, F(ZEB_STS_KRTAKEOVR), true, alpha, 0x01000005, nullptr, 0},
        {59, F(ZEB_STS_KRRVYINPRG), true, beta, 0x01000006, nullptr, 0},
        {65, F(ZEB_STS_NODSTFND), false, nullptr, 0, nullptr, 0},
        {79, ZEB_STS_OK, true, beta, 0x01000008, nullptr, 0},
        {88, F(ZEB_STS_NODSTFND), true, alpha, 0x01000009, nullptr, 0},
        {90, F(ZEB_STS_NODSTFND), false, nullptr, 0, nullptr, 0},
    };
    uint32_t found = 0;
    for (const row_t &r : rows) {
        answer_t a = route(msg_with(8, 4, u32(r.key)));
        SCOPED_TRACE("key " + std::to_string(r.key));
        EXPECT_EQ(a.sts, r.sts);
        if (!r.found) {
            EXPECT_TRUE(untouched(a));
            continue;
        }
        found++;
        EXPECT_EQ(a.pri, r.pri);
        EXPECT_EQ(a.pri_krid, r.pri_krid);
        EXPECT_EQ(a.shd, r.shd);
        EXPECT_EQ(a.shd_krid, r.shd_krid);
    }
    // Every call counts, refused ones included, which makes 10 for this table.
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_calls, (uint32_t)(sizeof rows / sizeof rows[0]));
    // The success counter follows the written outputs, not the status: 8 of the 10 rows name a
    // primary, though only keys 20 and 79 return ZEB_STS_OK.
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_success, found); // the catch-up included
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_unknown_arch, 0u);
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_key_failure, 0u);
}

TEST_F(RteTest, AMessageOfExactlyTheMinimumLengthIsRoutedAndOneByteLessIsNot)
{
    define_key({ksd(DDC_DTYPE_UW, 2, 6), ksd(DDC_DTYPE_C, 3, 1)});
    // The first segment ends at 6 + 2 = 8 and the second at 1 + 3 = 4. The segments lie in the
    // message in the reverse of their key order, so the larger end has to win.
    ASSERT_EQ(fad->fad_minmsglen, 8u);
    ASSERT_NE(range(cat(u16(100), str("aaa")), cat(u16(200), str("zzz")), rsc_kr_active, alpha, 7), nullptr);
    bytes m(8, 0);
    std::memcpy(m.data() + 6, u16(150).data(), 2);
    std::memcpy(m.data() + 1, "key", 3);
    EXPECT_EQ(route(m).sts, ZEB_STS_OK);
    // The same valid 8 bytes, announced as 7: the refusal can only come from the length.
    answer_t a = route(m, nullptr, 7);
    EXPECT_EQ(a.sts, F(ZEB_STS_INVTXBUFLEN));
    EXPECT_TRUE(untouched(a));
    // The data pointer of an empty vector may be null, so this message has to be refused on its
    // length without a byte being read.
    a = route(bytes{}, nullptr, 0);
    EXPECT_EQ(a.sts, F(ZEB_STS_INVTXBUFLEN));
    // The two refused messages count as calls but not as successes.
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_calls, 3u);
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_success, 1u);
}

TEST_F(RteTest, AFacilityWithoutServersCountsTheUnknownArchitectureAndFindsNoDestination)
{
    // No define_key here: the test needs the state that the facility comes up with.
    ASSERT_EQ(fad->fad_key_arch, RSC_KEY_ARCH_UNKNOWN);
    answer_t a = route(bytes(16, 1));
    EXPECT_EQ(a.sts, F(ZEB_STS_NODSTFND));
    EXPECT_TRUE(untouched(a));
    // A format does not help while no server has declared a key: there are no offsets to derive,
    // and the architecture is still unknown afterwards.
    a = route(bytes{}, "%UL a", 0);
    EXPECT_EQ(a.sts, F(ZEB_STS_NODSTFND));
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_calls, 2u);
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_unknown_arch, 2u);
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_success, 0u);
    EXPECT_EQ(fad->fad_key_arch, RSC_KEY_ARCH_UNKNOWN);
}

// ---- deriving the key offsets for a key declared by another representation ----

// Architectures: 1 is little-endian packed (the conversion carries the
// packed flag), 7 big-endian aligned (byte order only), 2 little-endian
// aligned like ours (no conversion at all).
TEST_F(RteTest, KeyOffsetsAreDerivedFromTheMessageFormat)
{
    // The offsets in key are those of the declaring side, the expected ones those of this node. A
    // 12-bit set takes 2 bytes packed and 4 here, so a UL behind it moves from 2 to 4. With a UB
    // in between, the packed key is at 2 + 1 = 3, while here the UB is at 4 and the aligned UL at
    // 8. A segment inside a byte run keeps its distance from the start of the run: 3 becomes 5, as
    // the run moves from 2 to 4.
    struct row_t {
        const char *what;
        int32_t arch;
        std::vector<rsc_ksd_t> key;
        const char *fmt;
        zeb_status_t sts;
        std::vector<uint32_t> offsets; // afterwards (unchanged on failure)
    } rows[] = {
        {"a number in front of the key", 1, {ksd(DDC_DTYPE_UL, 4, 4)}, "%UL a%UL key", ZEB_STS_OK, {4}},
        {"a 12-bit set packed into 2 bytes", 1, {ksd(DDC_DTYPE_UL, 4, 2)}, "%12FL(a,b,c,d,e,f,g,h,i,j,k,l)f%UL key",
         ZEB_STS_OK, {4}},
        {"a 40-bit set: 5 bytes packed, 8 here", 1, {ksd(DDC_DTYPE_UW, 2, 5)}, "%40FL(a)f%UW key", ZEB_STS_OK, {8}},
        {"a key inside a byte run after a set", 1, {ksd(DDC_DTYPE_C, 2, 3)}, "%12FL(a)f%4C name%UL x", ZEB_STS_OK,
         {5}},
        {"a key ending with its byte run", 1, {ksd(DDC_DTYPE_C, 2, 4)}, "%12FL(a)f%4C name%UL x", ZEB_STS_OK, {6}},
        {"alignment gaps here after a packed set", 1, {ksd(DDC_DTYPE_UL, 4, 3)}, "%12FL(a)f%UB b%UL key",
         ZEB_STS_OK, {8}},
        {"two segments", 1, {ksd(DDC_DTYPE_UB, 1, 1), ksd(DDC_DTYPE_SL, 4, 2)}, "%8FL(a)f%UB b%SL key",
         ZEB_STS_OK, {4, 8}},
        {"byte order only: same offsets", 7, {ksd(DDC_DTYPE_UL, 4, 4)}, "%UB a%UW b%UL key", ZEB_STS_OK, {4}},
        {"a key at offset 2 of a 4-byte field", 1, {ksd(DDC_DTYPE_UL, 4, 2)}, "%UL a%UL b",
         F(ZEB_STS_INCONSTMSGFMT), {2}},
        {"a key crossing the end of a byte run", 1, {ksd(DDC_DTYPE_C, 4, 2)}, "%4C a%UL b",
         F(ZEB_STS_INCONSTMSGFMT), {2}},
        {"a key longer than its set", 1, {ksd(DDC_DTYPE_UL, 4, 0)}, "%12FL(a)f%UL b", F(ZEB_STS_INCONSTMSGFMT),
         {0}},
        {"a nested record only", 1, {ksd(DDC_DTYPE_UL, 4, 0)}, "%O(rsc_rte_unknown)rec", F(ZEB_STS_UNRECOGMSGFMT),
         {0}},
        {"a pointer", 1, {ksd(DDC_DTYPE_UL, 4, 0)}, "%C*name", F(ZEB_STS_UNRECOGMSGFMT), {0}},
        {"a format that cannot be read", 1, {ksd(DDC_DTYPE_UL, 4, 0)}, "%Q", F(ZEB_STS_UNRECOGMSGFMT), {0}},
        {"segments out of order", 1, {ksd(DDC_DTYPE_UL, 4, 4), ksd(DDC_DTYPE_UL, 4, 0)}, "%UL a%UL b",
         F(ZEB_STS_BADKSDORDERING), {4, 0}},
        {"bytes out of order", 1, {ksd(DDC_DTYPE_UB, 1, 2), ksd(DDC_DTYPE_UB, 1, 1)}, "%4C a",
         F(ZEB_STS_BADKSDORDERING), {2, 1}},
        {"a format that ends before the key", 1, {ksd(DDC_DTYPE_UL, 4, 8)}, "%UL a%UL b",
         F(ZEB_STS_MSGFMTTOOSHORT), {8}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        // All rows share one facility, so each starts by replacing the key, the minimum length and
        // the architecture that the row before it left.
        define_key(r.key, r.arch);
        const uint32_t min_before = fad->fad_minmsglen;
        // The failure counter runs on over the rows, hence the comparison with its value before
        // the call.
        const uint32_t failures = fdb->fdb_cn_rsc_gettxdst_key_failure;
        // 64 bytes are longer than any key in the table, so a refusal cannot be due to the length.
        answer_t a = route(bytes(64, 0), r.fmt);
        std::vector<uint32_t> got;
        for (const rsc_ksd_t &k : key_def())
            got.push_back(k.ksd_offset);
        EXPECT_EQ(got, r.offsets);
        if (r.sts == ZEB_STS_OK) {
            EXPECT_EQ(a.sts, F(ZEB_STS_NODSTFND)); // derived; no range holds the key
            EXPECT_EQ(fad->fad_key_arch, (int32_t)DDC_ARCH_OWN);
            // The minimum length has to move with the offsets; if it stayed at the declared
            // layout, a short message could pass the check and be read past its end.
            EXPECT_EQ(fad->fad_minmsglen, rsc_ksd_key_end(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr));
            EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_key_failure, failures);
        } else {
            EXPECT_EQ(a.sts, r.sts);
            EXPECT_TRUE(untouched(a));
            // After a failure the key stays foreign with its old offsets and minimum, even if only
            // a later segment could not be placed. Nothing is half converted, and the next message
            // can try again.
            EXPECT_EQ(fad->fad_key_arch, r.arch);
            EXPECT_EQ(fad->fad_minmsglen, min_before);
            EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_key_failure, failures + 1);
        }
    }
}

// The key at its derived offset finds its range; a message long enough for
// the declared key but not for the local one is refused, not read past.
TEST_F(RteTest, ADerivedKeyIsReadAtItsLocalOffsetAndTheMinimumFollowsIt)
{
    define_key({ksd(DDC_DTYPE_UL, 4, 2)}, 1);
    ASSERT_EQ(fad->fad_minmsglen, 6u);
    ASSERT_NE(range(u32(1000), u32(1999), rsc_kr_active, alpha, 42), nullptr);
    const char *fmt = "%12FL(a)f%UL key";
    // The declared key occupies bytes 2 to 5 and the local one bytes 4 to 7. This 6-byte message
    // still supplies the format, so the derivation is done and kept, and only then is the message
    // refused against the new minimum of 8.
    answer_t a = route(msg_with(6, 2, u32(1500)), fmt);
    EXPECT_EQ(a.sts, F(ZEB_STS_INVTXBUFLEN));
    EXPECT_EQ(fad->fad_minmsglen, 8u);
    EXPECT_EQ(fad->fad_key_arch, (int32_t)DDC_ARCH_OWN);
    // the value at the declared offset would be out of range, at the local one in it
    bytes m = msg_with(8, 4, u32(1500));
    // Read at offset 2 the bytes are FF FF DC 05, which is 98369535 and outside 1000 to 1999; at
    // offset 4 they are 1500. Only the local offset can therefore lead to krid 42.
    std::memcpy(m.data() + 2, u16(0xFFFF).data(), 2);
    a = route(m, fmt);
    EXPECT_EQ(a.sts, ZEB_STS_OK);
    EXPECT_EQ(a.pri_krid, 42u);
    // derived once: no format needed any more
    EXPECT_EQ(route(m).sts, ZEB_STS_OK);
}

// A key declared in another representation and a message without a
// format: the offsets cannot be derived, so the layout must not be taken
// as local (every later transaction would be routed by the wrong bytes).
TEST_F(RteTest, AForeignKeyWithoutAMessageFormatIsRefusedAndStaysForeign)
{
    define_key({ksd(DDC_DTYPE_UL, 4, 2)}, 1);
    ASSERT_NE(range(u32(1000), u32(1999), rsc_kr_active, alpha, 42), nullptr);
    bytes m = msg_with(8, 4, u32(1500));
    // The second pass finds the same foreign key as the first because a refusal changes nothing,
    // so the failure counter ends at 2.
    for (const char *fmt : {(const char *)nullptr, ""}) {
        answer_t a = route(m, fmt);
        EXPECT_EQ(a.sts, F(ZEB_STS_MSGFMTTOOSHORT));
        EXPECT_TRUE(untouched(a));
        EXPECT_EQ(fad->fad_key_arch, 1);
        EXPECT_EQ(key_def()[0].ksd_offset, 2u);
    }
    EXPECT_EQ(fdb->fdb_cn_rsc_gettxdst_key_failure, 2u);
    // The refused message is routed as soon as it comes with its format; the offset moves from 2
    // to 4 and the architecture becomes local.
    EXPECT_EQ(route(m, "%12FL(a)f%UL key").sts, ZEB_STS_OK);
    EXPECT_EQ(key_def()[0].ksd_offset, 4u);

    // A representation that needs no conversion is local at once.
    define_key({ksd(DDC_DTYPE_UL, 4, 4)}, 2);
    // The range made for the earlier definition still serves, since the kind and length of the key
    // are the same and only its place in the message was declared anew.
    EXPECT_EQ(route(m).sts, ZEB_STS_OK);
    EXPECT_EQ(fad->fad_key_arch, (int32_t)DDC_ARCH_OWN);
    EXPECT_EQ(key_def()[0].ksd_offset, 4u);
}

// ---- random key ranges against a brute-force look-up ----

struct seg_t {
    // One key segment of the random test: its data type, its length in bytes and its offset in the
    // message.
    uint32_t kind, len, off;
};

// Value v (a small signed number) in the representation of the segment;
// strings big-endian with a bias, so that byte order is number order.
bytes encode(const seg_t &s, int64_t v)
{
    // The test uses values from -70 to 80, and each representation has to keep their order. The
    // biases make the unsigned ones positive: for UB, -70 becomes 30 and 80 becomes 180, which
    // still fits one byte.
    switch (s.kind) {
    case DDC_DTYPE_UL: return u32((uint32_t)(v + 1000));
    case DDC_DTYPE_SL: return s32((int32_t)v);
    case DDC_DTYPE_UW: return u16((uint16_t)(v + 1000));
    case DDC_DTYPE_SW: return raw((int16_t)v);
    case DDC_DTYPE_UB: return raw((uint8_t)(v + 100));
    case DDC_DTYPE_SB: return raw((int8_t)v);
    // The shift leaves the low 32 bits zero for every value, so a comparison that looked only at
    // them would find all keys equal.
    case DDC_DTYPE_UQ: return u64((uint64_t)(v + 1000) << 33);
    case DDC_DTYPE_SQ: return s64(v * 4000000000ll);
    default: {
        bytes b(s.len, 0);
        // With the bias the value is between 30 and 180 and fits the last byte, so even a string
        // of length 1 holds it; -70 in 3 bytes is 00 00 1E.
        uint64_t x = (uint64_t)(v + 100);
        // Fills from the end, least significant byte last. The test on i avoids a shift by 64 or
        // more bits, which is undefined for a 64-bit value.
        for (uint32_t i = 0; i < s.len; i++)
            b[s.len - 1 - i] = i < 8 ? (uint8_t)(x >> (8 * i)) : 0;
        return b;
    }
    }
}

// Each round defines a random key, offers ranges to the tree and keeps those it accepts in a plain
// list, then routes random keys and compares the answer with a linear search through that list.
TEST_F(RteTest, RandomKeyRangesAgreeWithABruteForceLookUp)
{
    // A fixed seed makes a failing round repeatable with the same standard library; the
    // distributions may give other numbers with another one.
    const uint32_t seed = 20261215;
    std::printf("[ property ] seed %" PRIu32 "\n", seed);
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const uint32_t kinds[] = {DDC_DTYPE_UL, DDC_DTYPE_SL, DDC_DTYPE_UW, DDC_DTYPE_SW, DDC_DTYPE_UB,
                              DDC_DTYPE_SB, DDC_DTYPE_UQ, DDC_DTYPE_SQ, DDC_DTYPE_C};
    uint32_t cases = 0, hits = 0, boxes_in = 0;
    for (int round = 0; round < 120; round++) {
        // The key: 1 to 3 segments of mixed kinds at scattered offsets.
        const int nseg = pick(1, 3);
        std::vector<seg_t> segs;
        std::vector<rsc_ksd_t> def;
        std::vector<uint32_t> slots = {0, 1, 2, 3};
        std::shuffle(slots.begin(), slots.end(), rng);
        for (int i = 0; i < nseg; i++) {
            // Slots are 9 bytes apart and a segment is at most 8 bytes long, so even when shifted
            // by 1 the segments do not overlap. The last possible end is 3 * 9 + 1 + 8 = 36,
            // within the 40-byte messages below. The shuffled slots make key order and message
            // order differ.
            seg_t s{kinds[pick(0, 8)], 0, slots[i] * 9 + (uint32_t)pick(0, 1)};
            // For the number kinds encode ignores the length, so it can be called while the length
            // is still 0 to learn it; a string needs its length chosen first.
            s.len = s.kind == DDC_DTYPE_C ? (uint32_t)pick(1, 5) : (uint32_t)encode(s, 0).size();
            segs.push_back(s);
            def.push_back(ksd(s.kind, s.len, s.off));
        }
        define_key(def);

        // Boxes: disjoint intervals of segment 0, and within each, boxes
        // that differ further down; then random boxes the tree may refuse.
        struct box_t {
            // Inclusive bounds for each segment, as the plain numbers before encoding; a key is in
            // the box when every segment lies within its own pair.
            std::vector<int> lo, hi;
            uint32_t krid;
        };
        std::vector<box_t> boxes;
        auto try_box = [&](const std::vector<int> &lo, const std::vector<int> &hi) {
            bytes l, h;
            for (int i = 0; i < nseg; i++) {
                bytes a = encode(segs[i], lo[i]), b = encode(segs[i], hi[i]);
                l.insert(l.end(), a.begin(), a.end());
                h.insert(h.end(), b.begin(), b.end());
            }
            // The number is unique among the accepted boxes and never 0, because 0 means below
            // that no box holds the key. A refused box uses none up.
            const uint32_t krid = 0x01000000u + (uint32_t)boxes.size() + 1;
            if (range(l, h, rsc_kr_active, alpha, krid) != nullptr)
                boxes.push_back({lo, hi, krid});
        };
        int at = -60;
        // Walks segment 0 upwards with at least one step between intervals: from -60 with a width
        // of 5 the interval is -60 to -55, and the next one starts between -54 and -47.
        while (at < 55) {
            int w = pick(0, 12);
            std::vector<int> lo(nseg), hi(nseg);
            lo[0] = at;
            hi[0] = at + w;
            // With a single segment a second inner box would be the same box again, so there is
            // only one.
            const int inner = nseg > 1 ? pick(1, 3) : 1;
            int at1 = -60;
            for (int j = 0; j < inner; j++) {
                for (int i = 1; i < nseg; i++) {
                    // Boxes that share an interval of segment 0 are kept apart by segment 1, whose
                    // start moves past the previous box each time. A third segment is free to
                    // overlap, since the boxes are already disjoint.
                    int a1 = i == 1 ? at1 : pick(-60, 40);
                    int w1 = pick(0, 25);
                    lo[i] = a1;
                    hi[i] = a1 + w1;
                    if (i == 1)
                        at1 = a1 + w1 + pick(1, 10);
                }
                try_box(lo, hi);
            }
            at = at + w + pick(1, 8);
        }
        // These boxes ignore what is already there, so many collide with earlier ones. The tree
        // decides, and the look-up below checks that what it accepted is free of overlaps.
        for (int j = 0; j < 10; j++) {
            std::vector<int> lo(nseg), hi(nseg);
            for (int i = 0; i < nseg; i++) {
                lo[i] = pick(-70, 60);
                hi[i] = lo[i] + pick(0, 20);
            }
            try_box(lo, hi);
        }
        boxes_in += (uint32_t)boxes.size();

        for (int k = 0; k < 60; k++) {
            std::vector<int> key(nseg);
            bytes m(40, 0x5A);
            for (int i = 0; i < nseg; i++) {
                // The keys reach beyond the values covered by the walk above, so that misses at
                // both ends are tried as well.
                key[i] = pick(-70, 75);
                bytes v = encode(segs[i], key[i]);
                std::memcpy(m.data() + segs[i].off, v.data(), v.size());
            }
            uint32_t want = 0;
            // The search does not stop at the first match: it goes through all boxes, so that a
            // second one holding the same key is noticed.
            for (const box_t &b : boxes) {
                bool in = true;
                for (int i = 0; i < nseg && in; i++)
                    in = key[i] >= b.lo[i] && key[i] <= b.hi[i];
                if (in) {
                    ASSERT_EQ(want, 0u) << "two accepted boxes overlap, round " << round;
                    want = b.krid;
                }
            }
            answer_t a = route(m);
            cases++;
            if (want != 0) {
                hits++;
                ASSERT_EQ(a.sts, ZEB_STS_OK) << "round " << round << " key " << k;
                // All ranges have alpha as primary, so only the krid shows which range was found.
                ASSERT_EQ(a.pri_krid, want) << "round " << round << " key " << k;
            } else {
                ASSERT_EQ(a.sts, F(ZEB_STS_NODSTFND)) << "round " << round << " key " << k;
            }
        }
        // next round: an empty tree
        rsc_krt_clear(&fad->fad_krbroot);
        // The same order as in TearDown, after the tree has been cleared. The list must be emptied
        // afterwards, or TearDown would free these blocks a second time.
        for (rsc_krb_t *krb : krbs) {
            rsc_free_node_list(krb->krb_node_list, krb->krb_node_count);
            RDM_DELETE(rsc__sbs, krb);
        }
        krbs.clear();
    }
    std::printf("[ property ] %u keys, %u in a range, %u ranges\n", cases, hits, boxes_in);
    // Guards against a test that proves nothing: of the 120 * 60 = 7200 keys more than 1440 must
    // fall in a range, and at least one must miss.
    EXPECT_GT(hits, cases / 5);
    EXPECT_LT(hits, cases);
}

// ---- KEYINF ----

class KeyinfTest : public RteTest {
protected:
    // Copies the recorded messages with their destinations, in sending order, so the result stays
    // usable after the record has been reset.
    std::vector<std::pair<ncf_ndb_t *, bytes>> sent()
    {
        std::vector<std::pair<ncf_ndb_t *, bytes>> v;
        for (uint32_t i = 0; i < rsc_msg_test_sent_count(); i++) {
            uint32_t len = 0;
            ncf_ndb_t *to = nullptr;
            const auto *p = static_cast<const uint8_t *>(rsc_msg_test_sent(i, &len, &to));
            v.emplace_back(to, bytes(p, p + len));
        }
        return v;
    }
    static const rsc_qrmmsg_keyinf_t *keyinf(const bytes &b)
    {
        return reinterpret_cast<const rsc_qrmmsg_keyinf_t *>(b.data());
    }

    bytes keyinf_msg(uint32_t access, const std::vector<rsc_ksd_t> &ksd)
    {
        // Zeroed first, so header fields not set here go out as 0.
        rsc_qrmmsg_keyinf_t k{};
        k.qrmmsg_header.type = QRMMSG_K_KEYINF;
        k.access = access;
        k.nr_keysegs = (uint32_t)ksd.size();
        bytes m(RSC_KEYINF_LEN(ksd.size()), 0);
        std::memcpy(m.data(), &k, sizeof k);
        if (!ksd.empty())
            std::memcpy(m.data() + sizeof k, ksd.data(), ksd.size() * sizeof(rsc_ksd_t));
        return m;
    }
    void receive(const bytes &m, ncf_ndb_t *from)
    {
        rsc_handle_keyinf(fad, reinterpret_cast<const rsc_qrmmsg_keyinf_t *>(m.data()), (uint32_t)m.size(), from);
    }

    rsc_dpb_t *requester(uint32_t chan, uint32_t access)
    {
        bytes oreq(RSC_OREQ_FIXED_LEN, 0);
        // Fields are written with memcpy because the request is a plain byte buffer without
        // alignment guarantees.
        auto put32 = [&](size_t off, uint32_t v) { std::memcpy(oreq.data() + off, &v, 4); };
        put32(RSC_OREQ_PID, 4242);
        put32(RSC_OREQ_IPCHDL, 77);
        put32(RSC_OREQ_CHAN, chan);
        put32(RSC_OREQ_FLAGS, RSC_OPE_CLIENT);
        rsc_dpb_t *dpb = rsc_allocate_dpb_ex(fad, oreq.data(), (uint32_t)oreq.size(), 0);
        EXPECT_NE(dpb, nullptr);
        if (dpb != nullptr) {
            // The request is put into the waiting state by hand, as if it had been opened before
            // the key information came; the access hash is what an arriving KEYINF is compared
            // with.
            dpb->dpb_req_sts = rsc_rs_wait_keyinf;
            dpb->dpb_req_access = access;
        }
        return dpb;
    }
    // A requester that was refused and freed drops out of this list, so its length tells as much
    // as the states in it.
    std::vector<uint32_t> requester_states()
    {
        std::vector<uint32_t> v;
        void *h = rdm_first(fad, rsc_dt_req_dpb_hdr);
        uint32_t ctx = 0;
        while (auto *d = static_cast<rsc_dpb_t *>(rdm_find(h, rsc_dt_dpb, &ctx)))
            v.push_back(d->dpb_req_sts);
        return v;
    }
};

TEST_F(KeyinfTest, TheLayoutGoesOutOnlyOnceARangeCanTakeWork)
{
    // The destinations are a list ended by a null pointer.
    ncf_ndb_t *to[] = {gamma, nullptr};
    // no key definition: always sent, without descriptors
    rsc_send_keyinf(fdb, to);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].first, gamma);
    ASSERT_EQ(s[0].second.size(), 20u);
    EXPECT_EQ(keyinf(s[0].second)->qrmmsg_header.type, (uint32_t)QRMMSG_K_KEYINF);
    EXPECT_EQ(keyinf(s[0].second)->nr_keysegs, 0u);

    const std::vector<rsc_ksd_t> def = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 3, 8)};
    define_key(def, DDC_ARCH_OWN, 0xCAFE);
    // The blocked and lagging ranges stay as they are throughout the loop: neither counts as able
    // to take work, so whether the layout goes out depends on the third range alone.
    ASSERT_NE(range(cat(u32(0), str("aaa")), cat(u32(9), str("zzz")), rsc_kr_blocked, alpha, 1), nullptr);
    ASSERT_NE(range(cat(u32(10), str("aaa")), cat(u32(19), str("zzz")), rsc_kr_lagging, alpha, 2), nullptr);
    rsc_krb_t *later = range(cat(u32(20), str("aaa")), cat(u32(29), str("zzz")), rsc_kr_not_defined, alpha, 3);
    ASSERT_NE(later, nullptr);
    for (uint32_t st : {(uint32_t)rsc_kr_not_defined, (uint32_t)rsc_kr_catchup, (uint32_t)rsc_kr_takeovr,
                        (uint32_t)rsc_kr_active}) {
        SCOPED_TRACE("state " + std::to_string(st));
        rsc_msg_test_sent_reset();
        // The state is not part of the tree's ordering, so it can be changed in place without
        // inserting the range again.
        later->krb_sts = st;
        ncf_ndb_t *two[] = {gamma, delta, nullptr};
        rsc_send_keyinf(fdb, two);
        s = sent();
        if (st == rsc_kr_not_defined) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        ASSERT_EQ(s.size(), 2u);
        for (auto &[node, m] : s) {
            ASSERT_EQ(m.size(), RSC_KEYINF_LEN(2));
            EXPECT_EQ(keyinf(m)->access, 0xCAFEu);
            EXPECT_EQ(keyinf(m)->nr_keysegs, 2u);
            // The descriptors start at byte 16 and take 16 bytes each, 32 for the two segments.
            EXPECT_EQ(std::memcmp(m.data() + 16, def.data(), 32), 0);
        }
        EXPECT_EQ(s[0].first, gamma);
        EXPECT_EQ(s[1].first, delta);
    }
}

TEST_F(KeyinfTest, AFrontEndGainedHearsFromARouterOnly)
{
    define_key({ksd(DDC_DTYPE_UL, 4, 0)});
    ASSERT_NE(range(u32(0), u32(9), rsc_kr_active, alpha, 1), nullptr);
    event(ncf_ev_zeb_fe_gain, gamma, fdb);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].first, gamma);
    EXPECT_EQ(keyinf(s[0].second)->nr_keysegs, 1u);

    // without the router role nothing is told (an empty KEYINF would wipe
    // what the front end learnt from its routers)
    rsc_msg_test_sent_reset();
    // Only the flag in fad is cleared; the range is still active, so the role is the one thing
    // that can hold the message back.
    fad->fad_flags &= ~(uint32_t)rsc_fad_tr;
    event(ncf_ev_zeb_fe_gain, gamma, fdb);
    EXPECT_TRUE(sent().empty());
}

TEST_F(KeyinfTest, AFrontEndStoresTheLayoutAndReleasesItsWaitingRequesters)
{
    fad->fad_flags |= rsc_fad_fe;
    const uint32_t access = rsc_access_hash("secret", 6);
    requester(1, access);
    // Differs from the expected hash in a single bit, which must be enough to be refused.
    requester(2, access ^ 1); // another access string: refused and freed
    requester(3, access);
    // The 2 is rsc_rs_wait_keyinf, as set by requester().
    ASSERT_EQ(requester_states(), (std::vector<uint32_t>{2, 2, 2}));

    // no segments: nothing learnt, nobody released
    receive(keyinf_msg(access, {}), delta);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);
    EXPECT_EQ(fad->fad_fe_ksdarradr, nullptr);
    EXPECT_EQ(requester_states(), (std::vector<uint32_t>{2, 2, 2}));

    const std::vector<rsc_ksd_t> def = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UW, 2, 4)};
    receive(keyinf_msg(access, def), delta);
    ASSERT_EQ(fad->fad_fe_nr_keysegs, 2u);
    EXPECT_EQ(fad->fad_fe_access, access);
    ASSERT_NE(fad->fad_fe_ksdarradr, nullptr);
    EXPECT_EQ(std::memcmp(fad->fad_fe_ksdarradr, def.data(), 32), 0);
    // Of the three waiting requesters the two with the right hash are declared, and the one with
    // the wrong hash is no longer in the list.
    EXPECT_EQ(requester_states(), (std::vector<uint32_t>{rsc_rs_declared, rsc_rs_declared}));

    // a later KEYINF without segments empties what was learnt
    requester(4, access);
    receive(keyinf_msg(access, {}), delta);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);
    EXPECT_EQ(fad->fad_fe_ksdarradr, nullptr);
    // Requesters already declared keep their state when the layout is withdrawn; only the new one
    // goes on waiting.
    EXPECT_EQ(requester_states(), (std::vector<uint32_t>{rsc_rs_declared, rsc_rs_declared, rsc_rs_wait_keyinf}));
}

TEST_F(KeyinfTest, KeyinfIsIgnoredOffAFrontEndFromAStrangerOrWhenCut)
{
    const std::vector<rsc_ksd_t> def = {ksd(DDC_DTYPE_UL, 4, 0)};
    // not a front end of the facility
    fad->fad_flags &= ~(uint32_t)rsc_fad_fe;
    // From here on each call breaks one condition only: the role of this node, then the role of
    // the sender, then its presence, then the length.
    receive(keyinf_msg(5, def), delta);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);

    fad->fad_flags |= rsc_fad_fe;
    receive(keyinf_msg(5, def), alpha); // a back end, not a router
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);
    receive(keyinf_msg(5, def), nullptr);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);
    bytes cut = keyinf_msg(5, def);
    // The header announces one segment, but 20 bytes end inside its descriptor, which runs from
    // byte 16 to 31.
    rsc_handle_keyinf(fad, reinterpret_cast<const rsc_qrmmsg_keyinf_t *>(cut.data()), 20, delta);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 0u);

    // The same message, whole and from a router, is taken, which shows that the refusals above
    // were not due to its contents.
    receive(keyinf_msg(5, def), delta);
    EXPECT_EQ(fad->fad_fe_nr_keysegs, 1u);
}

} // namespace
