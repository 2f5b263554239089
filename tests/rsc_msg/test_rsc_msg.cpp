// The five partition messages on the wire: what a peer receives (the bytes
// of the packet the query/response manager hands to the link layer), what
// a handler gets from bytes a peer sent, the version-2 forms, refusal of
// malformed messages, and the flat key range descriptor of the engine.
#include "../rsc/rsc_fixture.h"

#include "ncf/qrm_int.h"
#include "rsc/rsc_msg.h"

#include "knl/knl_lock.h"
#include "runtime/ddc.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace rsc_test;

namespace {

using bytes = std::vector<uint8_t>;

// ---- what the manager sends ----

struct sent_t {
    // Recorded by pointer, so a test can compare the receiver with the node it addressed.
    ncf_ndb_t *to;
    bytes body; // the packet without the manager's header and length
};
// Filled by cap_send in the order of the sends, one entry per packet and receiver. SetUp empties
// it, and a test that counts sends in several steps clears it in between.
std::vector<sent_t> g_sent;

zeb_status_t cap_check_link(ncf_fdb_t *, ncf_ndb_t *, uint32_t *id)
{
    *id = 7;
    return ZEB_STS_OK;
}
// No lookup succeeds here: the caller gets a null facility together with a failure status, so the
// two cannot disagree.
zeb_status_t cap_find_fdb(uint32_t, ncf_ndb_t *, ncf_fdb_t **f)
{
    *f = nullptr;
    return ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
}
int cap_version(const ncf_ndb_t *n, uint32_t lo, uint32_t hi)
{
    // A bound of 0 leaves that side open, so lo = 0 and hi = 0 accept any version, while nonzero
    // bounds are inclusive.
    return (lo == 0 || n->ndb_vers >= lo) && (hi == 0 || n->ndb_vers <= hi);
}
zeb_status_t cap_remove(ncf_ndb_t *, zeb_status_t)
{
    return ZEB_STS_OK;
}
zeb_status_t cap_disconnect(ncf_ndb_t *)
{
    return ZEB_STS_OK;
}
zeb_status_t cap_send(const nio_piece_t *pieces, ncf_ndb_t *n, int32_t)
{
    bytes pkt;
    // The piece list has no count; a null address ends it. The pieces are joined because the
    // manager may hand over header and body separately, and the tests compare one run of bytes.
    for (const nio_piece_t *p = pieces; p->addr != nullptr; p++)
        pkt.insert(pkt.end(), static_cast<const uint8_t *>(p->addr), static_cast<const uint8_t *>(p->addr) + p->len);
    // Header and length word: 24 + 4 bytes, or 21 + 2 for version-2 peers.
    size_t skip = n->ndb_vers <= QRM_K_V2_MAX_VERS ? 23 : 28;
    // The clamp to the packet size keeps a packet shorter than its header from forming an iterator
    // past the end; its body is then empty.
    g_sent.push_back({n, bytes(pkt.begin() + (long)std::min(skip, pkt.size()), pkt.end())});
    return ZEB_STS_OK;
}
int cap_valid(const ncf_ndb_t *)
{
    return 1;
}
ncf_fdb_t *cap_recheck(ncf_fdb_t *f)
{
    return f;
}
// The entries are positional. Architecture conversion and the own node stay the real functions, so
// the choice of byte order under test is that of the product code; the link and the sending are
// replaced.
const qrm_peer_ops_t kCaptureOps = {cap_check_link, cap_find_fdb,   ncf_get_arch_conversion, cap_version,
                                    cap_remove,     cap_disconnect, cap_send,                ncf_get_own_ndb,
                                    cap_valid,      cap_recheck,    nullptr};

// ---- building messages ----

void put32(bytes &b, size_t off, uint32_t v) // host order
{
    // Copied rather than stored through a pointer, because some fields are not aligned, such as
    // the high bound at offset 238. The buffer must already reach off + 4.
    std::memcpy(&b[off], &v, 4);
}
void put_be32(bytes &b, size_t off, uint32_t v)
{
    b[off] = (uint8_t)(v >> 24);
    b[off + 1] = (uint8_t)(v >> 16);
    b[off + 2] = (uint8_t)(v >> 8);
    b[off + 3] = (uint8_t)v;
}
void put_be16(bytes &b, size_t off, uint16_t v)
{
    b[off] = (uint8_t)(v >> 8);
    b[off + 1] = (uint8_t)v;
}
uint32_t get32(const bytes &b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, &b[off], 4);
    return v;
}
// One 16-byte key segment descriptor: a 4-byte marker, which is "ksd" with its terminating zero,
// then three words. The marker is text and stays the same in both byte orders; the flag decides
// only about kind, length and offset.
void put_ksd(bytes &b, size_t off, uint32_t kind, uint32_t length, uint32_t offset, bool be)
{
    std::memcpy(&b[off], "ksd", 4);
    auto put = be ? put_be32 : put32;
    put(b, off + 4, kind);
    put(b, off + 8, length);
    put(b, off + 12, offset);
}
// A recognizable identity whose bytes count up from the tag, 0x40 giving 0x40 to 0x53. The
// messages carry 80 bytes of it, of which the first two 16-bit fields depend on byte order and the
// rest are plain bytes.
knl_net_full_id_t some_id(uint8_t tag)
{
    knl_net_full_id_t id{};
    id.size = 78;
    id.cpl_flg = 1;
    id.ids[0] = 1;
    id.ids[1] = 20;
    for (int i = 0; i < 20; i++)
        id.ids[2 + i] = (uint8_t)(tag + i);
    return id;
}

// DCLSRV of one 4-byte UL segment and one 2-byte C segment: s = 2, k = 6,
// 389 bytes.  Host order.
bytes dclsrv_ul_c()
{
    // The size adds up as 200 fixed bytes, 2 x 16 of descriptors, 2 x 6 of bounds, 64 for the
    // partition name and 81 for the cluster name: 200 + 32 + 12 + 64 + 81 = 389.
    bytes m(RSC_DCLSRV_LEN(2, 6), 0);
    EXPECT_EQ(m.size(), 389u);
    put32(m, 0, QRMMSG_K_DCLSRV);
    m[4] = 0;
    m[5] = 1;
    std::memcpy(&m[8], "CLU-A", 5);
    put32(m, 88, 389);
    put32(m, 92, 0xFF9C9D9E);
    put32(m, 96, rsc_ps_sec_act);
    knl_net_full_id_t id = some_id(0x40);
    std::memcpy(&m[100], &id, 80);
    put32(m, 180, 0x01000005);
    put32(m, 184, 7);
    put32(m, 188, 0x40);
    put32(m, 192, 2);
    // Key information length: descriptors and both bounds, 2 x 16 + 2 x 6 = 44. It must agree with
    // the segment lengths, or the message is refused.
    put32(m, 196, 44);
    put_ksd(m, 200, DDC_DTYPE_UL, 4, 0, false);
    put_ksd(m, 216, DDC_DTYPE_C, 2, 4, false);
    // The low bound follows the descriptors at 200 + 32 = 232, and the high bound starts one key
    // length later, at 238. Segments are packed without padding.
    put32(m, 232, 0x01020304);
    std::memcpy(&m[236], "ab", 2);
    put32(m, 238, 0x0A0B0C0D);
    std::memcpy(&m[242], "yz", 2);
    std::memcpy(&m[244], "P1", 2);
    std::memcpy(&m[308], "CLU-A", 5);
    return m;
}
// The same as a peer sends it.
bytes dclsrv_ul_c_wire()
{
    bytes w = dclsrv_ul_c();
    put_be32(w, 0, QRMMSG_K_DCLSRV);
    // These are the 32-bit words of the fixed part besides the type. The bytes at 4 and 5, the
    // names and the text segments have no byte order, so they keep their host form.
    for (size_t off : {88u, 92u, 96u, 180u, 184u, 188u, 192u, 196u})
        put_be32(w, off, get32(dclsrv_ul_c(), off));
    // The identity is not a run of 32-bit words: its two leading 16-bit fields are swapped one by
    // one, and the bytes after them stay as they are.
    put_be16(w, 100, 78);
    put_be16(w, 102, 1);
    put_ksd(w, 200, DDC_DTYPE_UL, 4, 0, true);
    put_ksd(w, 216, DDC_DTYPE_C, 2, 4, true);
    put_be32(w, 232, 0x01020304);
    put_be32(w, 238, 0x0A0B0C0D);
    return w;
}

// An UPDMSK in host order: ZEB event bits from offset 12, user event bits from 267, the name count
// at 524, the table length at 528 and the names from 532. Event n is bit n % 8 of byte n / 8, so
// user event 88 is bit 0 of byte 11.
bytes updmsk(uint32_t node, const std::vector<std::string> &names)
{
    bytes m(sizeof(rsc_qrmmsg_updmsk_t), 0);
    put32(m, 0, QRMMSG_K_UPDMSK);
    put32(m, 8, node);
    m[12] = 0x21;       // ZEB events 0 and 5
    m[12 + 40] = 0x80;  // ZEB event 327: beyond the 32 of the version-2 form
    m[267] = 0x10;      // user event 4
    m[267 + 11] = 0x01; // user event 88
    m[267 + 12] = 0xFF; // user events 96 to 103: beyond the version-2 form
    for (const std::string &n : names) {
        // A name is a length byte and its characters without a terminator. The names "" and
        // "ORDERS*" thus take 1 + 8 = 9 bytes.
        m.push_back((uint8_t)n.size());
        m.insert(m.end(), n.begin(), n.end());
    }
    put32(m, 524, (uint32_t)names.size());
    // Taken from the finished buffer, so the table length fits the names just appended; it has to
    // be written after the loop.
    put32(m, 528, (uint32_t)(m.size() - sizeof(rsc_qrmmsg_updmsk_t)));
    return m;
}
bytes updmsk_wire(const bytes &host)
{
    bytes w = host;
    // Four words change order. The event sets are addressed by byte and the names are text, so
    // both look the same on either side.
    for (size_t off : {0u, 8u, 524u, 528u})
        put_be32(w, off, get32(host, off));
    return w;
}

// A KEYINF in host order: a 16-byte head, 16 bytes per descriptor and a trailing zero word, hence
// 20 + 16 x n bytes. Three segments give 68.
bytes keyinf(uint32_t access, const std::vector<std::pair<uint32_t, uint32_t>> &kinds_lengths)
{
    bytes m(RSC_KEYINF_LEN((uint32_t)kinds_lengths.size()), 0);
    put32(m, 0, QRMMSG_K_KEYINF);
    put32(m, 8, access);
    put32(m, 12, (uint32_t)kinds_lengths.size());
    uint32_t off = 0;
    for (size_t i = 0; i < kinds_lengths.size(); i++) {
        put_ksd(m, 16 + 16 * i, kinds_lengths[i].first, kinds_lengths[i].second, off, false);
        // Segment offsets are the running sum of the lengths before them: lengths 4, 8 and 8 give
        // offsets 0, 4 and 12.
        off += kinds_lengths[i].second;
    }
    return m;
}
bytes keyinf_wire(const bytes &host)
{
    bytes w = host;
    put_be32(w, 0, QRMMSG_K_KEYINF);
    put_be32(w, 8, get32(host, 8));
    uint32_t n = get32(host, 12);
    put_be32(w, 12, n);
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t f = 4; f < 16; f += 4)
            put_be32(w, 16 + 16 * i + f, get32(host, 16 + 16 * i + f));
    return w;
}

// A DCLSTS in host order, 24 bytes of fixed fields and an 80-byte identity. Offsets 4 and 5 are
// single bytes, which is why the wire form leaves them alone.
bytes dclsts(zeb_status_t sts)
{
    bytes m(sizeof(rsc_qrmmsg_dclsts_t), 0);
    put32(m, 0, QRMMSG_K_DCLSTS);
    m[4] = rsc_msg_set_advice;
    m[5] = 2;
    put32(m, 8, 0x01000009);
    put32(m, 12, 3);
    put32(m, 16, (uint32_t)sts);
    put32(m, 20, rsc_ps_standby);
    knl_net_full_id_t id = some_id(0x10);
    std::memcpy(&m[24], &id, 80);
    return m;
}
bytes dclsts_wire(const bytes &host)
{
    bytes w = host;
    for (size_t off : {0u, 8u, 12u, 16u, 20u})
        put_be32(w, off, get32(host, off));
    put_be16(w, 24, 78);
    put_be16(w, 26, 1);
    return w;
}

bytes delscl(uint32_t krid)
{
    bytes m(12, 0);
    put32(m, 0, QRMMSG_K_DELSCL);
    put32(m, 8, krid);
    return m;
}

// Sets up one facility with two current routers, alpha and beta, and a version-2 front end, gamma.
// alpha and beta have our own architecture, yet the tests expect big-endian bytes for them:
// current messages travel in network order, while version-2 peers get their own order.
class RscMsgTest : public RscTest {
protected:
    ncf_fdb_t *f = nullptr;
    ncf_ndb_t *alpha = nullptr, *beta = nullptr, *gamma = nullptr;
    rsc_fad_t *fad = nullptr;

    void SetUp() override
    {
        RscTest::SetUp();
        f = ncf_add_facility("MSGFAC", "selfnode", NCF_ROLE_BE | NCF_ROLE_TR, 0, 0);
        ASSERT_NE(f, nullptr);
        ncf_adr_t a = id_of("alpha"), b = id_of("beta"), g = id_of("gamma");
        alpha = ncf_add_node_to_facility(f, "alpha", &a, NCF_ROLE_TR);
        beta = ncf_add_node_to_facility(f, "beta", &b, NCF_ROLE_TR);
        gamma = ncf_add_node_to_facility(f, "gamma", &g, NCF_ROLE_FE);
        ASSERT_TRUE(alpha && beta && gamma);
        alpha->ndb_vers = beta->ndb_vers = 50200438;
        alpha->ndb_arch = beta->ndb_arch = (ncf_ndb_arch_t)DDC_ARCH_OWN;
        // gamma: a version-2 peer of the other byte order.
        gamma->ndb_vers = QRM_K_V2_MAX_VERS;
        gamma->ndb_arch = ncf_arch_dolomar;
        gamma->ndb_attr |= ncf_ndb_at_bendian;
        event(ncf_ev_facility_up, ncf_get_own_ndb(), f);
        fad = rsc_find_fad(f);
        ASSERT_NE(fad, nullptr);
        // Installed after the facility is up, so the tests start with capture functions and an
        // empty record, whatever bringing up the facility did before.
        qrm_test_set_ops(&kCaptureOps);
        g_sent.clear();
        rsc_msg_test_reset();
    }
    void TearDown() override
    {
        // The capture table is withdrawn before the base class takes the facility apart, so that
        // work does not run through the functions of this file.
        qrm_test_set_ops(nullptr);
        rsc_msg_test_reset();
        RscTest::TearDown();
    }

    void send(std::vector<ncf_ndb_t *> to, const bytes &m)
    {
        // The receiver list ends with a null pointer instead of carrying a count. It is taken by
        // value, so the caller's list is not extended.
        to.push_back(nullptr);
        rsc_send_qrmmsg(to.data(), m.data(), (uint32_t)m.size(), f);
    }
    // Hands bytes to the dispatcher as the manager does, from an exact-size
    // buffer so that the sanitizer build catches a read past the end.
    void receive(ncf_ndb_t *from, const bytes &wire)
    {
        // An empty message still gets one byte of storage, so the dispatcher is handed a real
        // pointer with length 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[wire.empty() ? 1 : wire.size()]);
        if (!wire.empty())
            std::memcpy(exact.get(), wire.data(), wire.size());
        qrm_rsp_id_t rsp{0, qrm_k_sbs_rsc};
        // The dispatcher answers OK for refused messages too. What became of a message can
        // therefore be told only from the counters and last_handled.
        EXPECT_EQ(rsc__qrm_dispatcher(&rsp, exact.get(), (uint32_t)wire.size(), from, f, 0), ZEB_STS_OK);
    }
    // Returns a copy of the message the handler last got, in host order after conversion, or an
    // empty vector when no handler has run since the reset.
    static bytes last_handled()
    {
        uint32_t len = 0;
        const void *m = rsc_msg_test_last(&len, nullptr);
        return m != nullptr ? bytes(static_cast<const uint8_t *>(m), static_cast<const uint8_t *>(m) + len) : bytes();
    }
};

// Comparing hex text instead of vectors makes a failure print both messages in full, so the
// differing byte can be found by its position.
std::string hex(const bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// ---- golden bytes, both directions ----

TEST_F(RscMsgTest, EachMessageHasItsWireBytesAndComesBackToTheHandlerAsItWasSent)
{
    // The length is given as a number beside the two forms, so a change of a message structure
    // fails here even if builder and product code change together.
    struct row_t {
        const char *what;
        bytes host;
        bytes wire;
        uint32_t len;
    };
    const bytes upd0 = updmsk(RSC_UPDMSK_NODE_BE, {});
    const bytes upd2 = updmsk(RSC_UPDMSK_NODE_FE, {"", "ORDERS*"});
    const bytes key0 = keyinf(0x12345678, {});
    const bytes key3 = keyinf(0xFF9C9D9E, {{DDC_DTYPE_UL, 4}, {DDC_DTYPE_C, 8}, {DDC_DTYPE_SQ, 8}});
    const bytes sts = dclsts(ZEB_STS_FATAL(ZEB_STS_NRSEGSDIF));
    bytes del_wire = delscl(0x0100002A);
    put_be32(del_wire, 0, QRMMSG_K_DELSCL);
    put_be32(del_wire, 8, 0x0100002A);
    const row_t rows[] = {
        {"UPDMSK with an empty name table", upd0, updmsk_wire(upd0), 532},
        {"UPDMSK with two names", upd2, updmsk_wire(upd2), 532 + 1 + 8},
        {"DCLSRV UL + C", dclsrv_ul_c(), dclsrv_ul_c_wire(), 389},
        {"DCLSTS", sts, dclsts_wire(sts), 104},
        {"KEYINF without descriptors", key0, keyinf_wire(key0), 20},
        {"KEYINF UL, C, SQ", key3, keyinf_wire(key3), 20 + 48},
        {"DELSCL", delscl(0x0100002A), del_wire, 12},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.host.size(), r.len);
        g_sent.clear();
        send({alpha}, r.host);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(hex(g_sent[0].body), hex(r.wire));
        uint32_t type = get32(r.host, 0);
        // Compared with the count before the call, because UPDMSK and KEYINF each have two rows
        // and the counters run on between rows.
        uint32_t before = rsc_msg_get_counters()->received[type];
        receive(alpha, r.wire);
        EXPECT_EQ(rsc_msg_get_counters()->received[type], before + 1);
        EXPECT_EQ(hex(last_handled()), hex(r.host));
    }
    EXPECT_EQ(rsc_msg_get_counters()->dropped, 0u);
}

TEST_F(RscMsgTest, DclsrvOfACatchingUpPartitionGoesToEachRouterWithItsOwnProposal)
{
    // The second segment starts at offset 4, right after the UL, so a key has 6 bytes and the
    // bounds below are packed the same way.
    const rsc_ksd_t ksd[2] = {{"ksd", DDC_DTYPE_UL, 4, 0}, {"ksd", DDC_DTYPE_C, 2, 4}};
    uint8_t low[6], high[6];
    uint32_t lo = 0x01020304, hi = 0x0A0B0C0D;
    std::memcpy(low, &lo, 4);
    std::memcpy(low + 4, "ab", 2);
    std::memcpy(high, &hi, 4);
    std::memcpy(high + 4, "yz", 2);
    // A record of the memory manager, as every partition is: the history
    // of the sends goes under it.
    auto *ppb_rec = static_cast<rsc_ppb_t *>(RDM_CREATE(rsc__sbs, nullptr, rsc_dt_ppb));
    // The fields not set below must be zero, since the sending code may read them and the expected
    // bytes are fixed.
    std::memset(ppb_rec, 0, sizeof *ppb_rec);
    rsc_ppb_t &ppb = *ppb_rec;
    ASSERT_EQ(rsc_krd_build(&ppb.ppb_krd, 2, ksd, low, high), ZEB_STS_OK);
    ppb.ppb_pst = rsc_ps_catchup;
    ppb.ppb_access = 0xFF9C9D9E;
    ppb.ppb_krid = 0x01000005;
    ppb.ppb_seq_nr = 7;
    ppb.ppb_curflg = 0x40;
    ppb.ppb_failover_policy = rsc_prt_fail_to_shadow;
    ppb.ppb_fdbptr = f;
    std::snprintf(ppb.ppb_name, sizeof ppb.ppb_name, "P1");
    // The identity is the one dclsrv_ul_c puts at offset 100, and the state is the one it puts at
    // offset 96.
    rsc_tpsb_t via_alpha{alpha, rsc_ps_sec_act, &ppb, some_id(0x40)};
    rsc_tpsb_t via_beta{beta, rsc_ps_wt_tr_ok, &ppb, {}};
    // Decides how the sends are recorded: the one through the master entry appears as
    // send_dclsrv_master in the history, the one through beta as send_dclsrv_other.
    ppb.ppb_master_tpsb = &via_alpha;

    rsc_send_dclsrv(&ppb, &via_alpha, RSC_DCLSRV_SHADOW_ON);
    rsc_send_dclsrv(&ppb, &via_beta, 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].to, alpha);
    EXPECT_EQ(g_sent[1].to, beta);

    char clu[RSC_DCLSRV_CLUNAME_SIZE] = {};
    ASSERT_EQ(knl_get_cluster_name(clu, sizeof clu), ZEB_STS_OK);
    clu[sizeof clu - 1] = '\0';
    // The record was given the values of the sample message, such as access 0xFF9C9D9E, krid
    // 0x01000005 and sequence number 7. Its wire form therefore serves as the expectation once
    // cluster name and flags are replaced.
    bytes want = dclsrv_ul_c_wire();
    std::memset(&want[8], 0, 80);
    std::memcpy(&want[8], clu, 80);
    // The cluster name appears a second time in an 81-byte field. At most 80 characters are
    // copied, which leaves the last byte zero as the terminator.
    std::memset(&want[308], 0, 81);
    std::memcpy(&want[308], clu, strnlen(clu, 80));
    put_be32(want, 188, 0x40 | RSC_DCLSRV_SHADOW_ON); // state 14: catch-up is sent as SEC_ACT
    EXPECT_EQ(hex(g_sent[0].body), hex(want));
    // The second router's message: its own (empty) proposal and no command.
    put_be32(want, 188, 0x40);
    // The identity is cleared whole, its size field included: an empty proposal is 80 zero bytes,
    // and nothing of alpha's may remain in beta's message.
    std::memset(&want[100], 0, 80);
    EXPECT_EQ(hex(g_sent[1].body), hex(want));

    // The partition's counter record has the two calls.
    rsc_prt_counter_t *c = rsc_get_prt_counter(ppb.ppb_krid);
    ASSERT_NE(c, nullptr);
    uint32_t n = c->bpt_call_hist.next;
    // Required before indexing: n is unsigned, and n - 2 with fewer than two entries would wrap to
    // a huge index.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(c->bpt_call_hist.hist[n - 2], (uint32_t)send_dclsrv_master);
    EXPECT_EQ(c->bpt_call_hist.hist[n - 1], (uint32_t)send_dclsrv_other);
    EXPECT_STREQ(c->bpt_call_node_hist.hist[n - 1], "beta");
    // The descriptor is built inside the record, so it is released while the record still exists.
    rsc_krd_destroy(&ppb.ppb_krd);
    RDM_DELETE(rsc__sbs, ppb_rec);
}

// Sending used to convert the caller's buffer in place, so a message sent
// to a second router went out swapped twice (and the next conversion met
// a type it did not know).
TEST_F(RscMsgTest, TheCallersMessageIsNeverConvertedSoEverySendCarriesTheSameBytes)
{
    const bytes m = dclsrv_ul_c();
    bytes buf = m;
    for (int i = 0; i < 3; i++) {
        // The receivers are alpha, beta and alpha again, all served from the same buffer, so a
        // change left by one send would show in the next.
        ncf_ndb_t *to[2] = {i % 2 ? beta : alpha, nullptr};
        rsc_send_qrmmsg(to, buf.data(), (uint32_t)buf.size(), f);
        EXPECT_EQ(hex(buf), hex(m)) << "after send " << i;
    }
    send({alpha, beta}, buf);
    EXPECT_EQ(hex(buf), hex(m));
    // Three sends to one node and one send to two nodes make five packets.
    ASSERT_EQ(g_sent.size(), 5u);
    for (const sent_t &s : g_sent)
        EXPECT_EQ(hex(s.body), hex(dclsrv_ul_c_wire()));
}

// ---- refusal of what a peer sends ----

TEST_F(RscMsgTest, AMalformedMessageIsDroppedWithoutReadingBeyondIt)
{
    struct row_t {
        const char *what;
        bytes wire;
    };
    std::vector<row_t> rows;
    // Takes its message by value, as do the two helpers below, so each row starts from an
    // undamaged copy with a single deliberate change.
    auto cut = [](bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    const bytes dsrv = dclsrv_ul_c_wire();
    // The table holds 2 'A' 'B' 1 'C', five bytes. The rows below claim 6 bytes or 3 names, or
    // raise the length byte of "C" at 532 + 3 to 2, which runs one byte over.
    const bytes upd = updmsk_wire(updmsk(1, {"AB", "C"}));
    const bytes key = keyinf_wire(keyinf(1, {{DDC_DTYPE_UL, 4}, {DDC_DTYPE_C, 3}}));
    auto with = [](bytes b, size_t off, uint32_t v) {
        put_be32(b, off, v);
        return b;
    };
    auto with_byte = [](bytes b, size_t off, uint8_t v) {
        b[off] = v;
        return b;
    };
    rows.push_back({"no type", {0, 0, 0}});
    rows.push_back({"empty", {}});
    rows.push_back({"UPDMSK shorter than its fixed part", cut(upd, 531)});
    rows.push_back({"UPDMSK table longer than the message", with(upd, 528, 6)});
    // In 32 bits 532 + 0xFFFFFFFF wraps to 531, which is less than the message size, so a wrapped
    // sum would pass the check.
    rows.push_back({"UPDMSK table length near 2^32", with(upd, 528, 0xFFFFFFFF)});
    rows.push_back({"UPDMSK more names than the table holds", with(upd, 524, 3)});
    rows.push_back({"UPDMSK name runs past the table", with_byte(upd, 532 + 3, 2)});
    // The table length and count are right for this message; the name length alone is the reason
    // for refusal.
    bytes longname = updmsk_wire(updmsk(1, {std::string(33, 'N')}));
    rows.push_back({"UPDMSK name of 33 characters", longname});
    rows.push_back({"DCLSRV shorter than its fixed part", cut(dsrv, 199)});
    rows.push_back({"DCLSRV descriptor count near 2^32", with(dsrv, 192, 0xFFFFFFFF)});
    rows.push_back({"DCLSRV descriptors beyond the message", with(dsrv, 192, 20)});
    rows.push_back({"DCLSRV kind that is no key kind (time)", with(dsrv, 216 + 4, DDC_DTYPE_T)});
    rows.push_back({"DCLSRV kind code 99", with(dsrv, 200 + 4, 99)});
    // The key information length is lowered with the segment, 32 + 2 x (3 + 2) = 42, so that a
    // mismatch there is not what refuses the message.
    rows.push_back({"DCLSRV UL of 3 bytes", with(with(dsrv, 200 + 8, 3), 196, 42)});
    rows.push_back({"DCLSRV key information length disagrees", with(dsrv, 196, 46)});
    // Both bounds together would need 2 x (4 + 2^31) = 2^32 + 8 bytes, which 32-bit arithmetic
    // turns into 8.
    rows.push_back({"DCLSRV C segment of 2^31 bytes", with(with(dsrv, 216 + 8, 0x80000000u), 196, 0)});
    // Ends at 238, after the low bound and before the first byte of the high one.
    rows.push_back({"DCLSRV bounds cut", cut(dsrv, 200 + 32 + 6)});
    // The cut falls exactly after the bounds. It is refused because of alpha's version; the next
    // test shows the same length accepted from an older sender.
    rows.push_back({"DCLSRV names missing from a sender that has them", cut(dsrv, 244)});
    bytes noterm = dsrv;
    std::memset(&noterm[244], 'x', 64);
    rows.push_back({"DCLSRV partition name fills its field", noterm});
    bytes noterm2 = dsrv;
    std::memset(&noterm2[308], 'x', 81);
    rows.push_back({"DCLSRV cluster name fills its field", noterm2});
    rows.push_back({"DCLSRV message length beyond the message", with(dsrv, 88, 390)});
    rows.push_back({"DCLSTS short", cut(dclsts_wire(dclsts(ZEB_STS_OK)), 103)});
    rows.push_back({"KEYINF shorter than its fixed part", cut(key, 15)});
    rows.push_back({"KEYINF descriptors beyond the message", with(key, 12, 3)});
    // 0x10000001 descriptors of 16 bytes are 2^32 + 16, or 16 in 32 bits, which would seem to fit
    // into this 52-byte message.
    rows.push_back({"KEYINF descriptor count near 2^32", with(key, 12, 0x10000001)});
    rows.push_back({"KEYINF kind code 12 (function pointer)", with(key, 16 + 4, 12)});
    rows.push_back({"DELSCL short", cut(with(bytes(12, 0), 0, QRMMSG_K_DELSCL), 11)});
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        // Starting each row from zero lets the checks ask for exact counts: one drop and nothing
        // received under any type.
        rsc_msg_test_reset();
        receive(alpha, r.wire);
        const rsc_msg_counters_t *c = rsc_msg_get_counters();
        EXPECT_EQ(c->dropped, 1u);
        for (uint32_t t = 0; t < RSC_QRMMSG_TYPES; t++)
            EXPECT_EQ(c->received[t], 0u) << t;
        EXPECT_TRUE(last_handled().empty());
    }
}

TEST_F(RscMsgTest, WhatIsNotRefusedReachesTheHandlerOrTheUnsupportedBranch)
{
    // A sender older than partition names may end DCLSRV after the bounds.
    alpha->ndb_vers = 40100000;
    bytes old = dclsrv_ul_c_wire();
    old.resize(244);
    // The length field is lowered together with the buffer, since a length beyond the message is
    // refused for any sender.
    put_be32(old, 88, 244);
    receive(alpha, old);
    EXPECT_EQ(rsc_msg_get_counters()->received[QRMMSG_K_DCLSRV], 1u);
    EXPECT_EQ(last_handled().size(), 244u);
    // KEYINF without its trailing zero word: nothing of it is read.
    bytes key = keyinf_wire(keyinf(1, {{DDC_DTYPE_UW, 2}}));
    key.resize(key.size() - 4);
    receive(alpha, key);
    EXPECT_EQ(rsc_msg_get_counters()->received[QRMMSG_K_KEYINF], 1u);
    // Types without a handler: the null marker and anything above 5.
    for (uint32_t type : {0u, 6u, 0xFFFFFFFFu}) {
        // The type word also selects the received counter, so a value such as 0xFFFFFFFF has to be
        // sorted out before it is used as an index. These messages count as unsupported, not as
        // dropped.
        bytes m(12, 0);
        put_be32(m, 0, type);
        receive(alpha, m);
    }
    EXPECT_EQ(rsc_msg_get_counters()->unsupported, 3u);
    EXPECT_EQ(rsc_msg_get_counters()->dropped, 0u);
    // A facility this node has no partition block for.
    ncf_fdb_t *other = ncf_add_facility("NOFAD", "selfnode", NCF_ROLE_BE, 0, 0);
    qrm_rsp_id_t rsp{0, qrm_k_sbs_rsc};
    bytes del = delscl(1);
    put_be32(del, 0, QRMMSG_K_DELSCL);
    // Called directly because receive passes the fixture's facility. A facility without a
    // partition block and a null facility are both answered with OK and counted as drops.
    EXPECT_EQ(rsc__qrm_dispatcher(&rsp, del.data(), 12, alpha, other, 0), ZEB_STS_OK);
    EXPECT_EQ(rsc__qrm_dispatcher(&rsp, del.data(), 12, alpha, nullptr, 0), ZEB_STS_OK);
    EXPECT_EQ(rsc_msg_get_counters()->received[QRMMSG_K_DELSCL], 0u);
    EXPECT_EQ(rsc_msg_get_counters()->dropped, 2u);
}

// ---- version-2 peers ----

TEST_F(RscMsgTest, VersionTwoPeersGetKeyinfAndUpdmskInTheirOwnForm)
{
    // KEYINF: C and UC both become code 14; numbers in the peer's order.
    const bytes key = keyinf(0xA1B2C3D4, {{DDC_DTYPE_C, 2}, {DDC_DTYPE_UC, 3}, {DDC_DTYPE_SW, 2}});
    send({gamma}, key);
    ASSERT_EQ(g_sent.size(), 1u);
    // The version-2 KEYINF has no trailing zero word: 16 + 3 x 16 = 64 bytes, against 68 in the
    // current form.
    bytes want(16 + 48, 0);
    put_be32(want, 0, QRMMSG_K_KEYINF);
    put_be32(want, 8, 0xA1B2C3D4);
    put_be32(want, 12, 3);
    put_ksd(want, 16, 14, 2, 0, true);
    put_ksd(want, 32, 14, 3, 2, true);
    put_ksd(want, 48, 7, 2, 5, true);
    EXPECT_EQ(hex(g_sent[0].body), hex(want));
    // A little-endian version-2 peer gets the same in its order.
    ncf_adr_t d = id_of("delta");
    ncf_ndb_t *delta = ncf_add_node_to_facility(f, "delta", &d, NCF_ROLE_FE);
    ASSERT_NE(delta, nullptr);
    delta->ndb_vers = QRM_K_V2_MAX_VERS;
    delta->ndb_arch = ncf_arch_zebv2;
    g_sent.clear();
    send({delta}, key);
    ASSERT_EQ(g_sent.size(), 1u);
    // Only the numbers are rewritten; the size, the codes and the markers of the expectation stay
    // as for gamma.
    put32(want, 0, QRMMSG_K_KEYINF);
    put32(want, 8, 0xA1B2C3D4);
    put32(want, 12, 3);
    put_ksd(want, 16, 14, 2, 0, false);
    put_ksd(want, 32, 14, 3, 2, false);
    put_ksd(want, 48, 7, 2, 5, false);
    EXPECT_EQ(hex(g_sent[0].body), hex(want));

    // UPDMSK: user events 0 to 95, ZEB events 0 to 31, the name table.
    const bytes upd = updmsk(RSC_UPDMSK_NODE_FE, {"X1"});
    g_sent.clear();
    send({gamma}, upd);
    ASSERT_EQ(g_sent.size(), 1u);
    // The version-2 fixed part has 36 bytes and puts the user events first: 12 bytes at 12, then 4
    // bytes of ZEB events at 24, the count at 28 and the table length at 32. User event 88 in byte
    // 11 survives, while ZEB event 327 and user events 96 to 103 are lost.
    bytes w2(36, 0);
    put_be32(w2, 0, QRMMSG_K_UPDMSK);
    put_be32(w2, 8, RSC_UPDMSK_NODE_FE);
    std::memcpy(&w2[12], &upd[267], 12);
    std::memcpy(&w2[24], &upd[12], 4);
    put_be32(w2, 28, 1);
    put_be32(w2, 32, 3);
    w2.insert(w2.end(), {2, 'X', '1'});
    EXPECT_EQ(hex(g_sent[0].body), hex(w2));

    // DCLSRV, DCLSTS and DELSCL have no version-2 form: the peer is left out.
    g_sent.clear();
    // gamma stands first in the list, so this also shows that a skipped peer does not end the
    // sending to those after it.
    send({gamma, alpha}, dclsrv_ul_c());
    send({gamma}, delscl(3));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].to, alpha);
    EXPECT_EQ(rsc_msg_get_counters()->v2_skipped, 2u);
}

TEST_F(RscMsgTest, VersionTwoMessagesAreConvertedToTheCurrentFormBeforeTheirHandler)
{
    // KEYINF from a big-endian version-2 peer: code 14 -> C, code 12 (no
    // such code) -> UL and counted.
    bytes v2(16 + 32, 0);
    put_be32(v2, 0, QRMMSG_K_KEYINF);
    put_be32(v2, 8, 0x01020304);
    put_be32(v2, 12, 2);
    put_ksd(v2, 16, 14, 6, 0, true);
    put_ksd(v2, 32, 12, 4, 6, true);
    uint32_t before = gamma->ndb_cn_link_cnv_v2_to_v3;
    // Conversion makes messages longer: KEYINF gains its 4-byte trailing word, and the fixed part
    // of UPDMSK grows from 36 to 532 bytes, by 496. The spare 636 bytes cover both.
    bytes out(v2.size() + v2.size() / 5 + 636);
    // Holds the capacity of the output on the way in and the length of the converted message on
    // return, so it is set again before each call.
    uint32_t olen = (uint32_t)out.size();
    int32_t dtype = -1;
    EXPECT_EQ(rsc__cnv_from_v2(gamma, v2.data(), (uint32_t)v2.size(), out.data(), &olen, &dtype), ZEB_STS_OK);
    EXPECT_EQ(dtype, 0);
    ASSERT_EQ(olen, 20u + 32u);
    out.resize(olen);
    bytes want = keyinf(0x01020304, {{DDC_DTYPE_C, 6}, {DDC_DTYPE_UL, 4}});
    EXPECT_EQ(hex(out), hex(want));
    EXPECT_EQ(gamma->ndb_cn_link_cnv_v2_to_v3, before + 1);
    // Bytes from a version-2 sender must not be swapped a second time by the dispatcher, unlike
    // those from alpha, which arrive big-endian.
    receive(gamma, out); // converted messages are in host order
    EXPECT_EQ(rsc_msg_get_counters()->received[QRMMSG_K_KEYINF], 1u);
    EXPECT_EQ(hex(last_handled()), hex(want));

    // UPDMSK: the event bytes go to their places, the rest of the sets is 0.
    bytes u2(36, 0);
    put_be32(u2, 0, QRMMSG_K_UPDMSK);
    put_be32(u2, 8, RSC_UPDMSK_NODE_BE);
    u2[12] = 0x10;
    u2[23] = 0x80;
    u2[24] = 0x21;
    put_be32(u2, 28, 2);
    put_be32(u2, 32, 4);
    u2.insert(u2.end(), {0, 2, 'Q', 'R'});
    out.assign(u2.size() + u2.size() / 5 + 636, 0);
    olen = (uint32_t)out.size();
    EXPECT_EQ(rsc__cnv_from_v2(gamma, u2.data(), (uint32_t)u2.size(), out.data(), &olen, &dtype), ZEB_STS_OK);
    ASSERT_EQ(olen, 532u + 4u);
    out.resize(olen);
    bytes uw(532, 0);
    put32(uw, 0, QRMMSG_K_UPDMSK);
    put32(uw, 8, RSC_UPDMSK_NODE_BE);
    // The sets change places: byte 24 of the old form goes to 12, and bytes 12 and 23 go to 267
    // and 278.
    uw[12] = 0x21;
    uw[267] = 0x10;
    uw[267 + 11] = 0x80;
    put32(uw, 524, 2);
    put32(uw, 528, 4);
    uw.insert(uw.end(), {0, 2, 'Q', 'R'});
    EXPECT_EQ(hex(out), hex(uw));

    // Counts beyond what arrived: nothing is written, the dispatcher gets
    // an empty message and drops it.
    struct row_t {
        const char *what;
        bytes msg;
    };
    bytes bad_key = v2;
    put_be32(bad_key, 12, 3);
    bytes huge_key = v2;
    // 0x20000000 descriptors of 16 bytes are 2^33, which is 0 in 32 bits, so a wrapped product
    // would look like an empty list.
    put_be32(huge_key, 12, 0x20000000);
    bytes bad_upd = u2;
    put_be32(bad_upd, 32, 5);
    const row_t rows[] = {{"KEYINF with a descriptor too many", bad_key},
                          {"KEYINF count near 2^29", huge_key},
                          {"UPDMSK table longer than the message", bad_upd},
                          {"UPDMSK cut in its fixed part", bytes(u2.begin(), u2.begin() + 30)},
                          {"two bytes", {0, 4}}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[r.msg.size()]);
        std::memcpy(exact.get(), r.msg.data(), r.msg.size());
        out.assign(r.msg.size() + r.msg.size() / 5 + 636, 0);
        olen = (uint32_t)out.size();
        EXPECT_EQ(rsc__cnv_from_v2(gamma, exact.get(), (uint32_t)r.msg.size(), out.data(), &olen, &dtype), ZEB_STS_OK);
        // The status is OK for these inputs as well; the length 0 is the only sign that nothing
        // was converted.
        EXPECT_EQ(olen, 0u);
        rsc_msg_test_reset();
        receive(gamma, bytes());
        EXPECT_EQ(rsc_msg_get_counters()->dropped, 1u);
    }
}

// ---- the flat key range descriptor ----

TEST_F(RscMsgTest, FlatKeyRangeDescriptorIsCopiedOrSwappedSegmentBySegment)
{
    // Local form: 2 segments (UW, C 3), key length 5.
    bytes local(8 + 32 + 10, 0);
    // The flat form is a segment count, the key length, the descriptors, then low and high bound:
    // 8 + 2 x 16 + 2 x 5 = 50 bytes. The high bound begins at 45, an odd offset, so its number is
    // copied bytewise.
    put32(local, 0, 2);
    put32(local, 4, 5);
    put_ksd(local, 8, DDC_DTYPE_UW, 2, 0, false);
    put_ksd(local, 24, DDC_DTYPE_C, 3, 2, false);
    uint16_t lo = 0x0102, hi = 0x0A0B;
    std::memcpy(&local[40], &lo, 2);
    std::memcpy(&local[42], "abc", 3);
    std::memcpy(&local[45], &hi, 2);
    std::memcpy(&local[47], "xyz", 3);
    // The peer's form of the other byte order.
    bytes peer = local;
    put_be32(peer, 0, 2);
    put_be32(peer, 4, 5);
    put_ksd(peer, 8, DDC_DTYPE_UW, 2, 0, true);
    put_ksd(peer, 24, DDC_DTYPE_C, 3, 2, true);
    // Within the bounds only the two UW values change order; "abc" and "xyz" are the same for both
    // peers.
    put_be16(peer, 40, 0x0102);
    put_be16(peer, 45, 0x0A0B);

    // Eight spare bytes with the pattern 0xEE show whether the conversion writes beyond the 50
    // bytes it reports.
    bytes out(local.size() + 8, 0xEE);
    // Same byte order: a copy of 8 + 16 x 2 + 2 x 5 bytes.
    EXPECT_EQ(rsc_cnvrt_krd(local.data(), out.data(), (uint32_t)local.size(), 0), 50u);
    EXPECT_EQ(hex(bytes(out.begin(), out.begin() + 50)), hex(local));
    EXPECT_EQ(out[50], 0xEE);
    // Without the incoming flag the input is in our order, so count, lengths and kinds are read
    // before they are swapped. With it they must be swapped first, or the count 2 would be read as
    // 0x02000000.
    EXPECT_EQ(rsc_cnvrt_krd(local.data(), out.data(), (uint32_t)local.size(), RSC_KRD_OP_SWAP), 50u);
    EXPECT_EQ(hex(bytes(out.begin(), out.begin() + 50)), hex(peer));
    EXPECT_EQ(rsc_cnvrt_krd(peer.data(), out.data(), (uint32_t)peer.size(), RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING),
              50u);
    EXPECT_EQ(hex(bytes(out.begin(), out.begin() + 50)), hex(local));
    // No segments: the count alone.
    bytes none(4, 0);
    EXPECT_EQ(rsc_cnvrt_krd(none.data(), out.data(), 4, RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING), 4u);

    // What cannot be converted answers 0 and reads nothing beyond avail.
    struct row_t {
        const char *what;
        bytes in;
        uint32_t op;
    };
    bytes wrong_len = peer;
    put_be32(wrong_len, 4, 6);
    bytes bad_kind = peer;
    put_be32(bad_kind, 24 + 4, DDC_DTYPE_FN);
    bytes huge = peer;
    // Descriptors for this count would take 2^27 x 16 = 2^31 bytes, and only 50 are available.
    put_be32(huge, 0, 0x08000000);
    bytes ul3 = local;
    // Changes the kind of the first segment and leaves its length at 2, although UL needs 4. Our
    // own descriptors are thus checked as well as those of a peer.
    put32(ul3, 8 + 4, DDC_DTYPE_UL);
    const row_t rows[] = {
        {"three bytes", bytes(3, 0), 0},
        {"count without key length", bytes(peer.begin(), peer.begin() + 6), RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING},
        {"bounds cut", bytes(peer.begin(), peer.end() - 1), RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING},
        {"bounds cut, same order", bytes(local.begin(), local.end() - 1), 0},
        {"key length disagrees with the segments", wrong_len, RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING},
        {"kind that is no key kind", bad_kind, RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING},
        {"segment count near 2^27", huge, RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING},
        {"our own UL of 2 bytes", ul3, RSC_KRD_OP_SWAP},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        // A buffer of exactly the input size lets a memory checker notice a read beyond the length
        // passed as avail.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[r.in.size()]);
        std::memcpy(exact.get(), r.in.data(), r.in.size());
        bytes o(64, 0);
        EXPECT_EQ(rsc_cnvrt_krd(exact.get(), o.data(), (uint32_t)r.in.size(), r.op), 0u);
    }
}

} // namespace
