// Engine messages between ACPs: the bytes each layout has on the wire (to a
// peer of our representation, to a big-endian one, to a version-2 one),
// the way back through the query/response manager into the dispatcher,
// the completion of older vote requests, the checks that drop malformed
// messages, which handler each code reaches, the context and link credit
// of each code sent.
#include "../ncf/ncf_fixture.h"

#include "crm/crm_int.h"
#include "fct/fct_int.h"
#include "ncf/qrm_int.h"
#include "runtime/ddc.h"
#include "tests/common/suite_once.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ncf_test;
using bytes = std::vector<uint8_t>;

/* ---- what the query/response manager sends ---- */

struct sent_t {
    ncf_ndb_t *to;
    bytes pkt;  // the whole packet: header, length, body
    bytes body; // the engine message as the peer gets it
};
// Filled by cap_send and judged by the tests. It outlives a test, so SetUp clears it, and a test
// that sends in a loop clears it again before each send.
std::vector<sent_t> g_sent;
ncf_fdb_t *g_fdb;

// Gives every link the id 7, the one number cap_find_fdb accepts. The two must agree, or a packet
// sent here and fed back in would find no facility.
zeb_status_t cap_check_link(ncf_fdb_t *, ncf_ndb_t *, uint32_t *id)
{
    *id = 7;
    return ZEB_STS_OK;
}
// Maps link id 7 back to the facility of the running test. Another id fails with
// ZEB_STS_NOSUCHFAC, and so does 7 while g_fdb is null, as it is between tests.
zeb_status_t cap_find_fdb(uint32_t id, ncf_ndb_t *, ncf_fdb_t **f)
{
    *f = id == 7 ? g_fdb : nullptr;
    return *f != nullptr ? ZEB_STS_OK : ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
}
// Both bounds are inclusive and a bound of 0 is open: version 50200438 lies within lo 30100000 and
// hi 0, while 30100000 does not lie within lo 50200438 and hi 0.
int cap_version(const ncf_ndb_t *n, uint32_t lo, uint32_t hi)
{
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
// Stands in for the network write. It joins the pieces into one packet and stores a copy, so
// nothing in g_sent refers to the sender's buffers after the return.
zeb_status_t cap_send(const nio_piece_t *pieces, ncf_ndb_t *n, int32_t)
{
    bytes pkt;
    // The piece list ends at a null address, not at a zero length, so an empty piece in the middle
    // adds nothing and does not stop the loop.
    for (const nio_piece_t *p = pieces; p->addr != nullptr; p++)
        pkt.insert(pkt.end(), static_cast<const uint8_t *>(p->addr), static_cast<const uint8_t *>(p->addr) + p->len);
    // The header and the body length field have other sizes in the version-2 form, so the peer's
    // version decides where the engine message begins.
    size_t skip = n->ndb_vers <= QRM_K_V2_MAX_VERS ? QRM_K_HDR_LEN_V2 + QRM_K_BODYLEN_LEN_V2
                                                    : QRM_K_HDR_LEN + QRM_K_BODYLEN_LEN;
    // The min keeps the iterator inside a packet shorter than its header; such a packet is
    // recorded with an empty body.
    g_sent.push_back({n, pkt, bytes(pkt.begin() + (long)std::min(skip, pkt.size()), pkt.end())});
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
// The entries are positional and must follow the member order of qrm_peer_ops_t.
// ncf_get_arch_conversion and ncf_get_own_ndb are the real functions, so the conversion chosen for
// a peer follows from the ndb_arch values that SetUp assigns.
const qrm_peer_ops_t kCaptureOps = {cap_check_link, cap_find_fdb,   ncf_get_arch_conversion, cap_version,
                                    cap_remove,     cap_disconnect, cap_send,                ncf_get_own_ndb,
                                    cap_valid,      cap_recheck,    nullptr};

/* ---- what the engine's handlers receive ---- */

struct got_t {
    // The message code as rcv_hook saw it, or the code plus 100 when role_recorder stored the
    // entry. The offset tells the two recorders apart in one list.
    uint32_t code;
    ncf_fdb_t *fdb;
    ncf_ndb_t *from;
    bytes msg;
};
std::vector<got_t> g_got;
// The value rcv_hook returns: non-zero keeps the message from its role handler, 0 lets it go on.
// SetUp puts it back to 1.
int g_keep = 1;

// Records a message that passed the dispatcher's checks. It reads the code byte without looking at
// len, which relies on an empty message having been dropped before the hook is called.
int rcv_hook(ncf_fdb_t *f, const void *msg, uint32_t len, ncf_ndb_t *from)
{
    const auto *m = static_cast<const uint8_t *>(msg);
    g_got.push_back({m[0], f, from, bytes(m, m + len)});
    return g_keep;
}
// Takes the place of a code's real handler through crm_test_set_role_handler, so a test can see
// that dispatch got that far without running engine logic.
void role_recorder(ncf_fdb_t *f, const void *msg, uint32_t len, ncf_ndb_t *from)
{
    const auto *m = static_cast<const uint8_t *>(msg);
    g_got.push_back({m[0] + 100u, f, from, bytes(m, m + len)});
}

/* ---- building messages (this node's representation) ---- */

void put32(bytes &b, size_t off, uint32_t v)
{
    // Copies in this node's byte order and accepts an unaligned offset. The caller must leave four
    // bytes from off on, as nothing here checks the size.
    std::memcpy(&b[off], &v, 4);
}
uint32_t get32(const bytes &b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, &b[off], 4);
    return v;
}

// The bytes within an id word differ, and so do the seven words, so a reversed or misplaced word
// shows up in a comparison. Word 5, for example, is 0x10203040 + 5 * 0x01010101 = 0x15253545, and
// word 6 is 0x16263646.
crm_tx_dx_t some_txdx()
{
    crm_tx_dx_t t{};
    for (uint32_t i = 0; i < 7; i++)
        t.tx_id[i] = 0x10203040u + i * 0x01010101u;
    t.tx_start_time.l1 = 0x00001122u;
    t.tx_start_time.l2 = 0x33445566u;
    // Five characters are copied without their NUL; the zeroed descriptor supplies it and the
    // padding the golden bytes expect.
    std::memcpy(t.fe_user, "alice", 5);
    return t;
}

// Makes a message of len bytes, zero behind the header. len must be at least the 68 bytes of the
// header, because the whole structure is copied in whatever the length.
bytes hdr(uint32_t code, uint32_t len = 68, uint32_t rsnsts = 0, int32_t status = ZEB_STS_OK)
{
    bytes m(len, 0);
    crm_msg_hdr_t h{};
    h.code = (uint8_t)code;
    h.invocation = crm_replay;
    h.txdx = some_txdx();
    h.rsnsts = rsnsts;
    h.status = status;
    h.uncertain = 1;
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}
// The length is the fixed 84 bytes, the data, the format text and the text's NUL: "xyz" with
// "%3UB" gives 84 + 3 + 4 + 1 = 92, and two empty strings give 85.
bytes enq(uint32_t code, const std::string &data, const std::string &fmt, uint32_t enq_nr = 2,
          uint32_t rsnsts = CRM_SNDF_READ_ONLY)
{
    bytes m = hdr(code, (uint32_t)(84 + data.size() + fmt.size() + 1), rsnsts);
    put32(m, 68, 0x01000005u);
    put32(m, 72, 0xFFFFFFFFu);
    put32(m, 76, enq_nr);
    // The length field counts the data alone. The format text has no length of its own; it starts
    // right behind the data and runs to its NUL.
    put32(m, 80, (uint32_t)data.size());
    std::memcpy(&m[84], data.data(), data.size());
    std::memcpy(&m[84 + data.size()], fmt.c_str(), fmt.size() + 1);
    return m;
}
// g and b are the two XID part lengths and are written as given, even when negative. A non-zero
// len overrides the computed size, which lets a test build cut messages and ones whose lengths do
// not match their bytes.
bytes vreq(uint32_t code, int32_t fid, int32_t g, int32_t b, uint32_t len = 0)
{
    // A negative part length adds nothing to the size, so the sum cannot fall below the fixed 84
    // bytes.
    uint32_t n = len != 0 ? len : 84u + (uint32_t)(g > 0 ? g : 0) + (uint32_t)(b > 0 ? b : 0);
    bytes m = hdr(code, n);
    // Fields are written only where they fit whole: at 71 bytes none, at 72 the count at offset
    // 68, and from 84 on the format id and both lengths too.
    if (n >= 72)
        put32(m, 68, 3);
    if (n >= 84) {
        put32(m, 72, (uint32_t)fid);
        put32(m, 76, (uint32_t)g);
        put32(m, 80, (uint32_t)b);
    }
    // The XID filler depends on the offset, so shifted bytes are noticed. It begins with 'g' at
    // offset 84, since 84 % 26 is 6.
    for (uint32_t i = 84; i < n; i++)
        m[i] = (uint8_t)('a' + i % 26);
    return m;
}
// A full 112-byte vote whose defaults pass the checks. The two state bytes are parameters so that
// the table of malformed messages can put values out of range there.
bytes vote(uint32_t code, int8_t state = zeb_tx_jnl_voted, uint8_t kr_state = crm_krs_active)
{
    bytes m = hdr(code, 112);
    put32(m, 68, 0x05000007u);
    put32(m, 72, 1);
    put32(m, 76, 2);
    // A single byte, so a state of -1 is stored as 0xFF. The three bytes behind it are padding and
    // stay 0 from hdr().
    m[80] = (uint8_t)state;
    put32(m, 84, 0xFFFFFFFEu);
    put32(m, 88, 4);
    m[92] = kr_state;
    put32(m, 96, 0x00000203u);
    put32(m, 100, 0xA1A2A3A4u);
    put32(m, 104, 0xB1B2B3B4u);
    put32(m, 108, 0xC1C2C3C4u);
    return m;
}
// The body is seven words from offset 68, 28 bytes, which makes 96 with the header. The words
// differ in their last byte, so a swapped pair would be seen.
bytes dlk(uint32_t code)
{
    bytes m = hdr(code, 96);
    for (uint32_t i = 0; i < 7; i++)
        put32(m, 68 + 4 * i, 0x90000000u + i);
    return m;
}
bytes rep(uint32_t code)
{
    bytes m = hdr(code, 72);
    put32(m, 68, 0x05000009u);
    return m;
}
// A valid message of every code.
bytes any_of(uint32_t code)
{
    // The layout comes from the engine's own table, so a code that changes its type there gets the
    // right builder here. code must be below CRM_MSG_CODE_COUNT, since it is used as an index
    // unchecked.
    switch (crm_msg_table[code].dtype) {
    case crm_dt_enq_msg:
        return enq(code, "xyz", "%3UB");
    case crm_dt_vreq_msg:
        // Gives 84 + 3 + 2 = 89 bytes. The odd XID length leaves the end of the message unaligned,
        // so a conversion that ran on word by word past the fixed part would show.
        return vreq(code, 0x1234, 3, 2);
    case crm_dt_vote_msg:
        return vote(code);
    case crm_dt_dlk_chk_msg:
        return dlk(code);
    case crm_dt_rep_req_msg:
        return rep(code);
    default:
        return hdr(code);
    }
}

// The 32-bit fields of each layout (offsets in the message); the rest are
// bytes and texts that no byte order changes.
std::vector<uint32_t> words_of(uint32_t code, uint32_t len)
{
    // The gap from 40 to 55 is fe_user, and offset 64 is the uncertain byte; reversing either
    // would damage it.
    std::vector<uint32_t> w = {4, 8, 12, 16, 20, 24, 28, 32, 36, 56, 60}; // tid, start time, rsnsts, status
    switch (crm_msg_table[code].dtype) {
    case crm_dt_enq_msg:
    case crm_dt_vreq_msg:
        // The two layouts share one list because both have four words between the header and
        // offset 84, where their bytes of variable length begin.
        w.insert(w.end(), {68, 72, 76, 80});
        break;
    case crm_dt_vote_msg:
        w.insert(w.end(), {68, 72, 76, 84, 88, 96, 100, 104, 108}); // state at 80, kr_state at 92: bytes
        break;
    case crm_dt_dlk_chk_msg:
        w.insert(w.end(), {68, 72, 76, 80, 84, 88, 92});
        break;
    case crm_dt_rep_req_msg:
        w.push_back(68);
        break;
    default:
        break;
    }
    (void)len;
    return w;
}
// Works on its own copy and reverses the four bytes at each offset. Doing it twice restores the
// message, so it serves both as the expected output for a big-endian peer and as the input from
// one. The offsets must lie inside the message.
bytes swapped(bytes m, const std::vector<uint32_t> &words)
{
    for (uint32_t off : words)
        std::reverse(m.begin() + off, m.begin() + off + 4);
    return m;
}

std::string hex(const bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        // Two digits and the NUL fit the four-character buffer because c is a single byte.
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// The bytes in a heap block of exactly their length, so that the
// sanitizer build sees a read past the end.
struct exact_t {
    std::unique_ptr<uint8_t[]> p;
    uint32_t n;
    // An empty message still gets a one-byte block, so p is a real pointer, while n stays 0 and
    // tells the callee that nothing may be read.
    explicit exact_t(const bytes &b) : p(new uint8_t[b.empty() ? 1 : b.size()]), n((uint32_t)b.size())
    {
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for a length of 0.
        if (!b.empty())
            std::memcpy(p.get(), b.data(), b.size());
    }
};

// Fixture with one facility and five peers that differ in version and byte order. Outgoing packets
// end in g_sent through kCaptureOps, and incoming messages end in g_got through rcv_hook. A test
// can take a packet out of g_sent and feed it to the query/response manager as if the same peer
// had sent it.
class CrmMsg : public NcfTest {
protected:
    ncf_fdb_t *f = nullptr;
    ncf_ndb_t *alpha = nullptr; // current form, our representation
    ncf_ndb_t *beta = nullptr;  // current form, big-endian
    ncf_ndb_t *gamma = nullptr; // version 2, the version-2 representation
    ncf_ndb_t *delta = nullptr; // version 2, big-endian
    ncf_ndb_t *older = nullptr; // current form, before XIDs in vote requests
    // Starts zeroed, and SetUp fills in just the two query contexts. The global crm_cfg points at
    // this member, so it must be reset before the fixture object goes away.
    crm_config_t cfg{};

    // Hides the base class's function of the same name, so it has to call that one itself, and
    // first.
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        // These declarations last for the whole program, so they are made once and not for every
        // run of the suite.
        zeb_test_once([] {
            crm_msg_define_types();
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            // The engine's start-up declares these.
            ASSERT_EQ(qrm_declare_query_handler(qrm_k_sbs_tm, crm_query_dispatch, crm_cnv_from_v2), ZEB_STS_OK);
            // The context for queries that want an answer; it names crm_response_dispatch, which
            // the link test's answer reaches. The context declared after it has no response
            // handler because its queries expect none.
            ASSERT_EQ(qrm_dcl_query_context(&s_gd, qrm_guaranteed_delivery, qrm_k_sbs_tm, crm_response_dispatch, 0, 0,
                                            0, crm_cnv_from_v2),
                      QRM_STS_NORMAL);
            ASSERT_EQ(
                qrm_dcl_query_context(&s_nr, qrm_no_response_reqd, qrm_k_sbs_tm, nullptr, 0, 0, 0, crm_cnv_from_v2),
                QRM_STS_NORMAL);
        });
    }
    // Static because they are set once, while each test runs on a new fixture object; SetUp copies
    // them into that object's cfg.
    static inline qrm_qcr_t *s_gd, *s_nr;

    void SetUp() override
    {
        NcfTest::SetUp();
        f = ncf_add_facility("MSGFAC", "selfnode", NCF_ROLE_BE | NCF_ROLE_TR, 0, 0);
        ASSERT_NE(f, nullptr);
        // cap_find_fdb answers from this pointer, so it must be set before a packet is dispatched.
        g_fdb = f;
        // The conversions are the subject here, so the peers may send every
        // code; which role sends which code has its own test.
        constexpr uint32_t every_role = NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE;
        ncf_adr_t a = id_of("alpha"), b = id_of("beta"), g = id_of("gamma"), d = id_of("delta"),
                  o = id_of("tcp.weird");
        alpha = ncf_add_node_to_facility(f, "alpha", &a, every_role);
        beta = ncf_add_node_to_facility(f, "beta", &b, every_role);
        gamma = ncf_add_node_to_facility(f, "gamma", &g, every_role);
        delta = ncf_add_node_to_facility(f, "delta", &d, every_role);
        older = ncf_add_node_to_facility(f, "tcp.weird", &o, every_role);
        ASSERT_TRUE(alpha && beta && gamma && delta && older);
        alpha->ndb_vers = beta->ndb_vers = 50200438;
        alpha->ndb_arch = older->ndb_arch = ncf_arch_i386;
        beta->ndb_arch = ncf_arch_dolomar;
        // The attribute is set together with the architecture for both big-endian peers, so the
        // two descriptions of the peer agree.
        beta->ndb_attr |= ncf_ndb_at_bendian;
        gamma->ndb_vers = delta->ndb_vers = QRM_K_V2_MAX_VERS;
        gamma->ndb_arch = ncf_arch_zebv2;
        delta->ndb_arch = ncf_arch_dolomar;
        delta->ndb_attr |= ncf_ndb_at_bendian;
        // Above the version-2 limit, so the peer gets the current form, yet old enough that its
        // vote requests end at 72 bytes.
        older->ndb_vers = 30100000;
        cfg.qrm_gd_query_ctxt = s_gd;
        cfg.qrm_nr_query_ctxt = s_nr;
        crm_cfg = &cfg;
        qrm_test_set_ops(&kCaptureOps);
        crm_test_set_rcv_hook(rcv_hook);
        // The recorders are globals. A test that stopped at a failed assertion may have left them
        // in another state, so each test starts them afresh.
        g_keep = 1;
        g_sent.clear();
        g_got.clear();
    }
    // Runs even when a test stopped early, so hooks, capture and ops table are taken out here
    // whatever the test did. crm_cfg and g_fdb are cleared before the base class tears down, as
    // what they point to belongs to this test.
    void TearDown() override
    {
        crm_test_set_rcv_hook(nullptr);
        crm_test_set_send_capture(nullptr);
        qrm_test_set_ops(nullptr);
        crm_cfg = nullptr;
        g_fdb = nullptr;
        NcfTest::TearDown();
    }

    // Takes the engine's real path, including conversion for the peer and the charge to the link
    // credit. The status is ignored; tests judge by g_sent, by the captured messages or by the
    // credit.
    void send(ncf_ndb_t *to, const bytes &m)
    {
        (void)crm_send_query_to_node(f, m.data(), (uint32_t)m.size(), to);
    }
    // Hands the message straight to the dispatcher, past the query/response manager and its
    // version-2 converter. The dispatcher returns ZEB_STS_OK for a dropped message too, so a drop
    // has to be read from crm_msg_dropped_count() or from an empty g_got.
    void receive(ncf_ndb_t *from, const bytes &m, ncf_fdb_t *fac)
    {
        exact_t e(m);
        qrm_rsp_id_t rsp{0, qrm_k_sbs_tm};
        EXPECT_EQ(crm_query_dispatch(&rsp, e.p.get(), e.n, from, fac, 0), ZEB_STS_OK);
    }
    void receive(ncf_ndb_t *from, const bytes &m) { receive(from, m, f); }
    // The id the version-2 converter puts in front of a transaction id, because the version-2 form
    // has no field for it.
    static bytes own_uid()
    {
        uint8_t u[KNL_NET_UNIQ_LEN];
        knl_net_get_uniq_id(ncf_get_own_ndb()->ndb_idp, u);
        return bytes(u, u + sizeof u);
    }
};

/* ---- golden bytes ---- */

TEST_F(CrmMsg, TheHeaderAndBodiesHaveTheirDocumentedOffsets)
{
    // Our own representation: what is built is what goes out.
    bytes h = hdr(crm_be_abort_from_tr, 68, 0x11, (int32_t)0xFF40009Au);
    // Offset 0 holds the code 0x0f and offset 1 the invocation, then two bytes of padding. The
    // last three words are rsnsts, status and the uncertain byte with its padding; status
    // 0xFF40009A reads 9a0040ff in this byte order.
    EXPECT_EQ(hex(h), "0f010000"
                      "40302010" "41312111" "42322212" "43332313" "44342414" "45352515" "46362616" // tid
                      "22110000" "66554433"                                                   // start time
                      "616c6963650000000000000000000000"                                      // fe_user
                      "11000000" "9a0040ff" "01000000");
    bytes e = enq(crm_be_enq_from_tr, "", "");
    ASSERT_EQ(e.size(), 85u);
    // Seventeen bytes: four words, the last being a data length of 0, and then the NUL of the
    // empty format text.
    EXPECT_EQ(hex(bytes(e.begin() + 68, e.end())), "05000001" "ffffffff" "02000000" "00000000" "00");
    bytes v = vote(crm_tr_vote_from_be, zeb_tx_jnl_voted);
    EXPECT_EQ(v[80], 1u);
    EXPECT_EQ(get32(v, 84), 0xFFFFFFFEu);
    // The states at offsets 80 and 92 are single bytes followed by three bytes of padding, which
    // is why they look like small words here.
    EXPECT_EQ(hex(bytes(v.begin() + 68, v.end())), "07000005" "01000000" "02000000" "01000000" "feffffff"
                                                   "04000000" "02000000" "03020000" "a4a3a2a1" "b4b3b2b1"
                                                   "c4c3c2c1");

    // Each code sent to a peer of our representation and to a big-endian
    // one: the same message, and every 32-bit field reversed, bytes and
    // texts (fe_user, state, kr_state, data, format text, XID) left alone.
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++) {
        bytes m = any_of(code);
        g_sent.clear();
        // One call with both peers, ended by a null entry. Converting for beta must leave alpha's
        // copy and the caller's buffer as they were, which separate calls would not show.
        ncf_ndb_t *both[] = {alpha, beta, nullptr};
        EXPECT_EQ(crm_send_pl_query(f, m.data(), (uint32_t)m.size(), both), QRM_STS_NORMAL);
        ASSERT_EQ(g_sent.size(), 2u) << code;
        EXPECT_EQ(g_sent[0].to, alpha);
        EXPECT_EQ(hex(g_sent[0].body), hex(m)) << crm_msg_table[code].name;
        EXPECT_EQ(g_sent[1].to, beta);
        EXPECT_EQ(hex(g_sent[1].body), hex(swapped(m, words_of(code, (uint32_t)m.size()))))
            << crm_msg_table[code].name;
    }
}

TEST_F(CrmMsg, EveryMessageTypeMatchesItsDictionaryDescriptor)
{
    // Compares the compiled structures with the data dictionary. Conversion between
    // representations depends on these descriptors, so a field moved in the structure alone would
    // corrupt messages to unlike peers.
    for (int32_t t = crm_dt_zeb_tid; t <= crm_dt_v2_msg_hdr; t++) {
        if (t == crm_dt_dtx_info_data || t == crm_dt_jrc_prepare)
            continue; // the journal layer's
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << ddc_dtype_name(t);
    }
    // The size in the message table must equal the dictionary's size for the same type, or the
    // fixed part would be cut or overrun when it is converted.
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++)
        EXPECT_EQ(ddc_dtype_size(crm_msg_table[code].dtype), crm_msg_table[code].size) << code;
}

/* ---- the version-2 form ---- */

TEST_F(CrmMsg, AnEmptyEnqIs68BytesInTheVersion2FormAnd85BytesBack)
{
    // The 85 bytes shrink to a 52-byte header and a 16-byte body. The first five id words are not
    // sent, and neither is the format text's NUL; the receiver has to put both back.
    bytes m = enq(crm_be_enq_from_tr, "", "");
    ASSERT_EQ(m.size(), 85u);
    send(gamma, m);
    send(delta, m);
    ASSERT_EQ(g_sent.size(), 2u);
    // Header: code, invocation, pad; tx_id (fe_seq_nr, fe_node_id, tx_seq_nr
    // from words 5 and 6); fac_id 0; fe_user_len 5; fe_user; pad; start
    // time; rsnsts; uncertain; pad.  Then kr_id, first_kr_enq, enq_nr,
    // buflen in 16 bits, pad.
    const std::string le = "0d010000"
                           "4535" "2515" "46362616" "00000000" "0500" "616c6963650000000000000000000000" "0000"
                           "22110000" "66554433" "04000000" "01000000"
                           "05000001" "ffffffff" "02000000" "0000" "0000";
    EXPECT_EQ(hex(g_sent[0].body), le);
    // Id word 5 travels as two 16-bit fields, and each is reversed by itself: 0x15253545 becomes
    // 3545 then 1525, not 15253545. The lengths of the user and of the data are 16-bit fields too.
    const std::string be = "0d010000"
                           "3545" "1525" "16263646" "00000000" "0005" "616c6963650000000000000000000000" "0000"
                           "00001122" "33445566" "00000004" "01000000"
                           "01000005" "ffffffff" "00000002" "0000" "0000";
    EXPECT_EQ(hex(g_sent[1].body), be);

    // The packet a version-2 peer of this representation would send us is
    // the one we sent it: through the query/response manager, its
    // converter and the dispatcher, the message is whole again, with this
    // node's unique id in the first five words of the id.
    g_keep = 1;
    qrm_dispatch_nio_read_pkt(gamma, g_sent[0].pkt.data(), (uint32_t)g_sent[0].pkt.size());
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].from, gamma);
    EXPECT_EQ(g_got[0].fdb, f);
    bytes want = m;
    bytes uid = own_uid();
    // hex() gives two digits for a byte. If the unique id were all zero, a converter that left the
    // first id words empty would pass the comparison below.
    ASSERT_NE(hex(uid), std::string(2 * KNL_NET_UNIQ_LEN, '0')) << "this node has a unique id";
    std::copy(uid.begin(), uid.end(), want.begin() + 4);
    EXPECT_EQ(hex(g_got[0].msg), hex(want));
}

TEST_F(CrmMsg, Version2HeadersConvertBothWays)
{
    struct row_t {
        const char *what;
        bytes msg;
        uint32_t v2_rsnsts; // what the version-2 form carries
        int32_t status;     // and what comes back
        uint32_t rsnsts;
    };
    // A code with no current status. It must pass through unchanged, and the receiver must then
    // report a general abort status in its place.
    const uint32_t unknown = 0x000B9991u;
    // The translation from status to code and back need not return the status it started with, so
    // the abort rows compute what they expect with both functions. A code that translates moves
    // into status and leaves rsnsts 0; one that does not stays in rsnsts. Commit reasons are flags
    // and are not translated.
    const row_t rows[] = {
        {"abort to a front end, a code with a current status", hdr(crm_fe_abort_from_tr, 68, 0, ZEB_STS_ABORT),
         err_v3status_to_v2cc(ZEB_STS_ABORT), err_v2cc_to_v3status(err_v3status_to_v2cc(ZEB_STS_ABORT)), 0},
        {"abort to a front end, a code without", hdr(crm_fe_abort_from_tr, 68, unknown), unknown,
         (int32_t)0xFF40009Au, unknown},
        {"client abort, a code with a current status", hdr(crm_tr_abort_from_fe, 68, 0, ZEB_STS_ABORT),
         err_v3status_to_v2cc(ZEB_STS_ABORT), err_v2cc_to_v3status(err_v3status_to_v2cc(ZEB_STS_ABORT)), 0},
        {"client abort, a code without", hdr(crm_tr_abort_from_fe, 68, unknown), unknown, (int32_t)0xFF41009Au,
         unknown},
        {"commit: the reasons go as they are", hdr(crm_be_commit_from_tr, 68, 0x30), 0x30, ZEB_STS_OK, 0x30},
        {"forget with no reason: the status's code", hdr(crm_be_forget_from_tr, 68, 0, ZEB_STS_OK), 1, ZEB_STS_OK, 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        g_sent.clear();
        g_got.clear();
        send(gamma, r.msg);
        ASSERT_EQ(g_sent.size(), 1u);
        ASSERT_EQ(g_sent[0].body.size(), 52u);
        EXPECT_EQ(get32(g_sent[0].body, 44), r.v2_rsnsts);
        // Feeds back the packet just sent, so the return conversion runs on real output and not on
        // bytes built by hand.
        qrm_dispatch_nio_read_pkt(gamma, g_sent[0].pkt.data(), (uint32_t)g_sent[0].pkt.size());
        ASSERT_EQ(g_got.size(), 1u);
        ASSERT_EQ(g_got[0].msg.size(), 68u);
        EXPECT_EQ(get32(g_got[0].msg, 60), (uint32_t)r.status);
        EXPECT_EQ(get32(g_got[0].msg, 56), r.rsnsts);
        // Compares id words 5 and 6, the start time and the user. The words before offset 24 are
        // left out because the receiver replaces them with this node's unique id.
        EXPECT_EQ(hex(bytes(g_got[0].msg.begin() + 24, g_got[0].msg.begin() + 56)),
                  hex(bytes(r.msg.begin() + 24, r.msg.begin() + 56)));
    }
    // Guards the abort rows: if code and status were the same number, those rows would pass
    // without a translation.
    EXPECT_NE(err_v2cc_to_v3status(err_v3status_to_v2cc(ZEB_STS_ABORT)), (zeb_status_t)err_v3status_to_v2cc(ZEB_STS_ABORT));
}

// A version-2 message as such a peer (of our byte order) sends it.
bytes v2msg(uint32_t code, uint16_t user_len, const bytes &body)
{
    // The fixed header is 52 bytes, and body follows it directly. Nothing is checked, so the bad
    // lengths of the table below get through to the converter.
    bytes m(52 + body.size(), 0);
    m[0] = (uint8_t)code;
    m[1] = crm_retry;
    // The two halves come back as one id word with the node in the high half: 0x0304 and 0x0102
    // make 0x03040102.
    uint16_t seq = 0x0102, node = 0x0304;
    uint32_t txseq = 0x05060708u;
    std::memcpy(&m[4], &seq, 2);
    std::memcpy(&m[6], &node, 2);
    std::memcpy(&m[8], &txseq, 4);
    put32(m, 12, 0x77);
    std::memcpy(&m[16], &user_len, 2);
    // All 16 characters are present whatever user_len says, so a converter that copied the full
    // field instead of the stated length would be caught.
    std::memcpy(&m[18], "ABCDEFGHIJKLMNOP", 16);
    put32(m, 36, 0xAAAA);
    put32(m, 40, 0xBBBB);
    put32(m, 44, 0x30);
    m[48] = 1;
    std::copy(body.begin(), body.end(), m.begin() + 52);
    return m;
}
// buflen is what the message claims and data_bytes what it really carries. v2enq(1, 4, 3) claims
// one byte more than there is.
bytes v2enq(uint32_t enq_nr, uint16_t buflen, uint32_t data_bytes)
{
    bytes b(16 + data_bytes, 0);
    put32(b, 0, 0x01000005u);
    put32(b, 4, 9);
    put32(b, 8, enq_nr);
    std::memcpy(&b[12], &buflen, 2);
    for (uint32_t i = 0; i < data_bytes; i++)
        b[16 + i] = (uint8_t)(0x41 + i);
    return b;
}

TEST_F(CrmMsg, Version2MessagesComeInWhole)
{
    bytes uid = own_uid();
    uint32_t w0;
    std::memcpy(&w0, uid.data(), 4);
    struct row_t {
        const char *what;
        bytes in;
        // The room offered for the converted message; the converter must write nothing beyond it.
        uint32_t cap;
        uint32_t out_len; // 0: refused
        uint32_t first_kr_enq;
        const char *user;
    };
    // An enq comes out as 84 bytes, its data and one NUL for an empty format text: 3 bytes of data
    // give 88. With room for 100, 15 bytes just fit (84 + 15 + 1) and 16 do not. Only a client's
    // first message gets first_kr_enq set to all ones; the others keep the 9 they carried. A vote
    // request comes out at 72 bytes, and the dispatcher completes it later.
    const row_t rows[] = {
        {"client's first message: first_kr_enq all ones", v2msg(crm_tr_enq_from_fe, 5, v2enq(1, 3, 3)), 400, 88,
         0xFFFFFFFFu, "ABCDE"},
        {"client's second message", v2msg(crm_tr_enq_from_fe, 5, v2enq(2, 3, 3)), 400, 88, 9, "ABCDE"},
        {"router's first message keeps its number", v2msg(crm_be_enq_from_tr, 0, v2enq(1, 0, 0)), 400, 85, 9, ""},
        {"user of 15", v2msg(crm_be_enq_from_tr, 15, v2enq(1, 0, 0)), 400, 85, 9, "ABCDEFGHIJKLMNO"},
        {"user of 16: cut to 15 for the NUL", v2msg(crm_be_enq_from_tr, 16, v2enq(1, 0, 0)), 400, 85, 9,
         "ABCDEFGHIJKLMNO"},
        {"user of 60000: cut to 15", v2msg(crm_be_forget_from_tr, 60000, {}), 400, 68, 0, "ABCDEFGHIJKLMNO"},
        {"data beyond the message", v2msg(crm_be_enq_from_tr, 1, v2enq(1, 4, 3)), 400, 0, 0, ""},
        {"data part cut", v2msg(crm_be_enq_from_tr, 1, bytes(10, 0)), 400, 0, 0, ""},
        {"header cut", bytes(51, 0), 400, 0, 0, ""},
        {"no room for the data", v2msg(crm_be_enq_from_tr, 1, v2enq(1, 16, 16)), 100, 0, 0, ""},
        {"room for exactly the data and its NUL", v2msg(crm_be_enq_from_tr, 1, v2enq(1, 15, 15)), 100, 100, 9, "A"},
        {"vote request: nr_tx_enqs only", v2msg(crm_be_vreq_from_tr, 1, bytes{4, 0, 0, 0}), 400, 72, 0, "A"},
        {"vote", v2msg(crm_tr_vote_from_be, 1, bytes(44, 1)), 400, 112, 0, "A"},
        {"vote cut", v2msg(crm_tr_vote_from_be, 1, bytes(43, 1)), 400, 0, 0, ""},
        {"vote with no room", v2msg(crm_tr_vote_from_be, 1, bytes(44, 1)), 111, 0, 0, ""},
        {"deadlock check", v2msg(crm_be_dlk_chk_from_tr, 1, bytes(28, 2)), 400, 96, 0, "A"},
        {"replay request", v2msg(crm_tr_rep_req_from_be, 1, bytes(4, 3)), 400, 72, 0, "A"},
        {"no room for the header", v2msg(crm_be_forget_from_tr, 1, {}), 67, 0, 0, ""},
        {"vote request with no room", v2msg(crm_be_vreq_from_tr, 1, bytes{4, 0, 0, 0}), 71, 0, 0, ""},
        {"replay request with no room", v2msg(crm_tr_rep_req_from_be, 1, bytes(4, 3)), 70, 0, 0, ""},
        {"deadlock check with no room", v2msg(crm_be_dlk_chk_from_tr, 1, bytes(28, 2)), 95, 0, 0, ""},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        exact_t in(r.in);
        // The 64 bytes behind the offered room hold a pattern, so a write past cap is found even
        // where the sanitizer would see a valid vector.
        std::vector<uint8_t> out(r.cap + 64, 0xEE);
        // Holds the room on entry and the converted length on return; 0 means refused.
        uint32_t olen = r.cap;
        int32_t dtype = -5;
        // A refused message returns ZEB_STS_OK as well, so the length is the sole sign of refusal.
        EXPECT_EQ(crm_cnv_from_v2(gamma, in.p.get(), in.n, out.data(), &olen, &dtype), ZEB_STS_OK);
        EXPECT_EQ(olen, r.out_len);
        for (size_t i = r.cap; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << "written at " << i;
        if (r.out_len == 0)
            continue;
        bytes m(out.begin(), out.begin() + olen);
        // dtype is compared for accepted messages alone; it starts at -5 so that a converter that
        // forgot to set it would fail here.
        EXPECT_EQ(dtype, crm_msg_table[m[0]].dtype);
        EXPECT_EQ(m[1], crm_retry);
        EXPECT_EQ(get32(m, 4), w0);
        EXPECT_EQ(get32(m, 24), 0x03040102u);
        EXPECT_EQ(get32(m, 28), 0x05060708u);
        EXPECT_EQ(get32(m, 32), 0xAAAAu);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m[40])), r.user);
        EXPECT_EQ(get32(m, 56), 0x30u);
        EXPECT_EQ(m[64], 1);
        if (crm_msg_table[m[0]].dtype == crm_dt_enq_msg) {
            EXPECT_EQ(get32(m, 72), r.first_kr_enq);
            // With an empty format text the message is the 84 fixed bytes, the data and one NUL,
            // so the data length plus 85 must equal the total.
            EXPECT_EQ(get32(m, 80) + 85, olen);
            EXPECT_EQ(m[olen - 1], 0);
            // The converter's output must also pass the check the dispatcher applies to current
            // messages.
            EXPECT_EQ(crm_msg_check(m.data(), olen), ZEB_STS_OK);
        }
    }
}

/* ---- older vote requests ---- */

TEST_F(CrmMsg, A72ByteVoteRequestOfAnOlderRouterIsCompletedWithNoXid)
{
    bytes m = vreq(crm_be_vreq_from_tr, 0, 0, 0, 72);
    receive(older, m);
    ASSERT_EQ(g_got.size(), 1u);
    // The completed request is the first 72 bytes, a format id of -1 for no XID, and two lengths
    // of 0.
    bytes want = m;
    want.resize(84, 0);
    put32(want, 72, 0xFFFFFFFFu);
    EXPECT_EQ(hex(g_got[0].msg), hex(want));

    // The same from a version-2 router, through the converter.
    g_got.clear();
    // The sent request has an XID of 8 bytes behind its fixed part. The version-2 body keeps the
    // 16 fixed bytes and loses those 8; on the way back only the count at offset 68 survives, and
    // the rest is filled in as for the older router.
    send(gamma, vreq(crm_be_vreq_from_tr, 0x55, 4, 4));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].body.size(), 52u + 16u);
    qrm_dispatch_nio_read_pkt(gamma, g_sent[0].pkt.data(), (uint32_t)g_sent[0].pkt.size());
    ASSERT_EQ(g_got.size(), 1u);
    ASSERT_EQ(g_got[0].msg.size(), 84u);
    EXPECT_EQ(get32(g_got[0].msg, 68), 3u);
    EXPECT_EQ((int32_t)get32(g_got[0].msg, 72), -1);
    EXPECT_EQ(get32(g_got[0].msg, 76), 0u);
    EXPECT_EQ(get32(g_got[0].msg, 80), 0u);

    // Too short from the older router; 72 bytes from a current one.
    uint32_t dropped = crm_msg_dropped_count();
    g_got.clear();
    receive(older, vreq(crm_be_vreq_from_tr, 0, 0, 0, 71));
    // The same 72 bytes that were completed for the older peer are too short from a current one,
    // so the sender's version decides and not the length.
    receive(alpha, m);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(crm_msg_dropped_count(), dropped + 2);
    // A current request of an older router: only its first 72 bytes count.
    receive(older, vreq(crm_be_vreq_from_tr, 7, 2, 2));
    ASSERT_EQ(g_got.size(), 1u);
    // The result equals that of the 72-byte message: format id 7 and the 4 XID bytes have left no
    // trace.
    EXPECT_EQ(hex(g_got[0].msg), hex(want));
}

/* ---- an unlike representation on the way in ---- */

TEST_F(CrmMsg, ANodeThatConvertsOnReceiptGetsEachFieldInItsOwnOrder)
{
    // The receiving side converts only where this node's representation
    // asks it to (a packed one); play such a node for one test, receiving
    // from a big-endian current peer.
    ncf_ndb_t *own = ncf_get_own_ndb();
    // This node's record is shared by the code under test, so its representation is put back at
    // the end of the test.
    ncf_ndb_arch_t saved = own->ndb_arch;
    own->ndb_arch = ncf_arch_zebv2;
    // One code for each layout, with the commit standing for the messages that are a header alone.
    for (uint32_t code : {crm_be_enq_from_tr, crm_be_vreq_from_tr, crm_tr_vote_from_be, crm_be_dlk_chk_from_tr,
                          crm_tr_rep_req_from_be, crm_be_commit_from_tr}) {
        bytes m = any_of(code);
        g_got.clear();
        receive(beta, swapped(m, words_of(code, (uint32_t)m.size())));
        ASSERT_EQ(g_got.size(), 1u) << code;
        EXPECT_EQ(hex(g_got[0].msg), hex(m)) << crm_msg_table[code].name;
    }
    // An older big-endian router's 72-byte vote request.
    beta->ndb_vers = 30100000;
    bytes m = vreq(crm_be_vreq_from_tr, 0, 0, 0, 72);
    g_got.clear();
    // Written out instead of taken from words_of(), whose list for a vote request goes on to
    // offsets 72, 76 and 80, past the end of this short message.
    receive(beta, swapped(m, {4, 8, 12, 16, 20, 24, 28, 32, 36, 56, 60, 68}));
    bytes want = m;
    want.resize(84, 0);
    put32(want, 72, 0xFFFFFFFFu);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(hex(g_got[0].msg), hex(want));
    // A fixed part that is not all there.
    uint32_t dropped = crm_msg_dropped_count();
    g_got.clear();
    receive(beta, bytes(71, 0));
    beta->ndb_vers = 50200438;
    bytes v = vote(crm_tr_vote_from_be);
    // Cuts the vote to 100 of its 112 bytes; converting the full layout would read past the end,
    // so the length has to be checked before the conversion.
    v.resize(100);
    receive(beta, v);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(crm_msg_dropped_count(), dropped + 2);
    own->ndb_arch = saved;
}

/* ---- the checks ---- */

TEST_F(CrmMsg, MalformedMessagesAreDroppedAndCounted)
{
    // The helpers take the message by value, so e0 and e5 stay as built and can be used in several
    // rows.
    auto with32 = [](bytes m, size_t off, uint32_t v) {
        put32(m, off, v);
        return m;
    };
    auto with8 = [](bytes m, size_t off, uint8_t v) {
        m[off] = v;
        return m;
    };
    // The filler is not zero, so added bytes cannot be taken for the NUL of a format text.
    auto plus = [](bytes m, size_t n) {
        m.resize(m.size() + n, 0x55);
        return m;
    };
    auto cut = [](bytes m, size_t n) {
        m.resize(m.size() - n);
        return m;
    };
    const bytes e0 = enq(crm_be_enq_from_tr, "", "");
    // 93 bytes in all: data at 84 to 88, "%5C" at 89 to 91 and the NUL at 92.
    const bytes e5 = enq(crm_be_enq_from_tr, "hello", "%5C");
    struct row_t {
        const char *what;
        bytes msg;
        bool ok;
    };
    // In e5, a data length of 9 ends exactly at byte 93 and leaves no place for a NUL, and a zero
    // at offset 90 ends the text two bytes early. The XID limit is 128 bytes for both parts
    // together, so 64 + 64 passes and 100 + 29 does not. Two lengths of 0x7FFFFFFF are positive
    // one by one, but their sum as a signed 32-bit number would wrap to -2.
    const row_t rows[] = {
        {"a header of 67 bytes", cut(hdr(crm_be_commit_from_tr), 1), false},
        {"nothing", bytes(), false},
        {"code 23", with8(hdr(crm_be_commit_from_tr), 0, 23), false},
        {"code 255", with8(hdr(crm_be_commit_from_tr), 0, 255), false},
        {"a header-only code with more behind", plus(hdr(crm_be_commit_from_tr), 12), true},
        {"invocation 5", with8(hdr(crm_be_commit_from_tr), 1, 5), false},
        {"a reply's compressed flag is no invocation", with8(enq(crm_tr_enq_from_be, "", ""), 1, 200), true},
        {"enq, no data, no format", e0, true},
        {"enq with data and format", e5, true},
        {"enq of 84 bytes", cut(e0, 1), false},
        {"enq of 83 bytes", cut(e0, 2), false},
        {"enq data beyond the message", with32(e5, 80, 200), false},
        {"enq data filling the message: no NUL", with32(e5, 80, 9), false},
        {"enq buflen all ones", with32(e5, 80, 0xFFFFFFFFu), false},
        {"enq format text not terminated", with8(e5, e5.size() - 1, 'x'), false},
        {"enq bytes behind the NUL", plus(e5, 1), false},
        {"enq format text ending early: bytes behind its NUL", with8(e5, 90, 0), false},
        {"vote request without XID", vreq(crm_be_vreq_from_tr, -1, 0, 0), true},
        {"vote request with 128 XID bytes", vreq(crm_be_vreq_from_tr, 1, 64, 64), true},
        {"vote request, XID of 129", vreq(crm_be_vreq_from_tr, 1, 100, 29), false},
        {"vote request, negative gtrid", vreq(crm_be_vreq_from_tr, 1, -1, 0, 84), false},
        {"vote request, negative bqual", vreq(crm_be_vreq_from_tr, 1, 0, -4, 84), false},
        {"vote request, lengths adding up past 32 bits",
         with32(with32(vreq(crm_be_vreq_from_tr, 1, 0, 0), 76, 0x7FFFFFFFu), 80, 0x7FFFFFFFu), false},
        {"vote request, XID not all there", cut(vreq(crm_be_vreq_from_tr, 1, 3, 2), 1), false},
        {"vote request, bytes behind the XID", plus(vreq(crm_be_vreq_from_tr, 1, 3, 2), 1), false},
        {"vote request of 83 bytes", vreq(crm_be_vreq_from_tr, 0, 0, 0, 83), false},
        {"vote", vote(crm_tr_vote_from_be), true},
        {"vote of 111 bytes", cut(vote(crm_tr_vote_from_be), 1), false},
        {"vote state 12", vote(crm_tr_vote_from_be, 12), false},
        {"vote state -1", vote(crm_tr_vote_from_be, -1), false},
        {"vote key-range state 7", vote(crm_be_pri_vote_from_tr, 1, 7), false},
        {"deadlock check of 95 bytes", cut(dlk(crm_be_dlk_chk_from_tr), 1), false},
        {"replay request of 71 bytes", cut(rep(crm_tr_rep_req_from_be), 1), false},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        exact_t e(r.msg);
        // The check is called by itself first and then through the dispatcher, which must come to
        // the same verdict and count a refusal exactly once.
        EXPECT_EQ(zeb_sts_ok(crm_msg_check(e.p.get(), e.n)), r.ok);
        // The counter runs on across rows and tests, so the difference is compared and not the
        // value.
        uint32_t dropped = crm_msg_dropped_count();
        g_got.clear();
        receive(alpha, r.msg);
        EXPECT_EQ(g_got.size(), r.ok ? 1u : 0u);
        EXPECT_EQ(crm_msg_dropped_count(), dropped + (r.ok ? 0 : 1));
    }
    // A message that names no facility is dropped; the link test needs none.
    uint32_t dropped = crm_msg_dropped_count();
    g_got.clear();
    receive(alpha, e0, nullptr);
    EXPECT_EQ(crm_msg_dropped_count(), dropped + 1);
    receive(alpha, hdr(crm_test_query), nullptr);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].code, (uint32_t)crm_test_query);
}

/* ---- handlers ---- */

TEST_F(CrmMsg, EachCodeReachesItsOwnHandler)
{
    // Every code has a handler.
    crm_role_handler_t saved[CRM_MSG_CODE_COUNT];
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++) {
        // Returns the handler it replaces, which serves both to prove that the code had one and to
        // restore it later.
        saved[code] = crm_test_set_role_handler(code, role_recorder);
        bool has = true;
        EXPECT_EQ(saved[code] != nullptr, has) << crm_msg_table[code].name;
    }
    g_keep = 0; // the hook sees each message first and lets it through
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++) {
        g_got.clear();
        bytes m = any_of(code);
        receive(alpha, m);
        // The hook's entry comes first and role_recorder's second, which shows the order in the
        // dispatcher as well as the handler reached.
        ASSERT_EQ(g_got.size(), 2u) << code;
        EXPECT_EQ(g_got[0].code, code);
        EXPECT_EQ(g_got[1].code, code + 100);
        EXPECT_EQ(g_got[1].fdb, f);
        EXPECT_EQ(g_got[1].from, alpha);
        EXPECT_EQ(hex(g_got[1].msg), hex(m));
    }
    // A hook that keeps a message keeps it from the handler.
    g_keep = 1;
    g_got.clear();
    receive(alpha, any_of(crm_be_enq_from_tr));
    EXPECT_EQ(g_got.size(), 1u);
    // The real handlers must be back before the two cases below, which test what those handlers
    // do.
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++)
        (void)crm_test_set_role_handler(code, saved[code]);

    // A primary's vote about a transaction this node does not know is
    // dropped by its handler, not counted as malformed.
    crm_test_set_rcv_hook(nullptr);
    uint32_t dropped = crm_msg_dropped_count();
    receive(alpha, any_of(crm_be_pri_vote_from_tr));
    EXPECT_EQ(crm_msg_dropped_count(), dropped);
    // A deadlock check about a transaction this node does not know is
    // counted by its handler, not as malformed.
    const uint32_t unknown = crmbe_dlk_counts()->unknown_tx;
    receive(alpha, any_of(crm_be_dlk_chk_from_tr));
    EXPECT_EQ(crm_msg_dropped_count(), dropped);
    EXPECT_EQ(crmbe_dlk_counts()->unknown_tx, unknown + 1);
}

TEST_F(CrmMsg, OnlyTheRoleThatSendsACodeIsHeard)
{
    // A node that is only a front end of the facility may send what front
    // ends send (and vote as its own participant), nothing a router or a
    // back end sends.
    ncf_fac_t *fac = ncf_get_fac(alpha, f);
    ASSERT_NE(fac, nullptr);
    // Takes the router and back-end roles from this link, leaving alpha a front end. SetUp had
    // given it every role.
    fac->fac_tr = fac->fac_be = 0;
    ncf_ndb_t *fe_only = alpha;
    crm_role_handler_t saved[CRM_MSG_CODE_COUNT];
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++)
        saved[code] = crm_test_set_role_handler(code, role_recorder);
    // With the hook removed, g_got is filled by role_recorder alone, so one entry means that the
    // message got to its handler.
    crm_test_set_rcv_hook(nullptr);
    struct row_t {
        uint32_t code;
        bool heard;
    };
    const row_t rows[] = {
        {crm_tr_enq_from_fe, true},      {crm_tr_vreq_from_fe, true},   {crm_tr_abort_from_fe, true},
        {crm_tr_vote_from_be, true},     {crm_tr_vreq_from_be, true},   {crm_tr_rep_req_from_be, true},
        {crm_tr_enq_from_be, false},     {crm_tr_dlk_chk_from_be, false}, {crm_tr_settx_abort_from_be, false},
        {crm_fe_commit_from_tr, false},  {crm_be_commit_from_tr, false}, {crm_be_enq_from_tr, false},
        {crm_fe_nodstfnd_from_tr, false},
    };
    for (const row_t &r : rows) {
        g_got.clear();
        uint32_t dropped = crm_msg_dropped_count();
        receive(fe_only, any_of(r.code));
        EXPECT_EQ(g_got.size(), r.heard ? 1u : 0u) << crm_msg_table[r.code].name;
        // A message from the wrong role is counted with the malformed ones, so a sender's mistake
        // can be seen in the counter.
        EXPECT_EQ(crm_msg_dropped_count(), dropped + (r.heard ? 0u : 1u)) << crm_msg_table[r.code].name;
    }
    for (uint32_t code = 0; code < CRM_MSG_CODE_COUNT; code++)
        (void)crm_test_set_role_handler(code, saved[code]);
}

/* ---- sending ---- */

TEST_F(CrmMsg, TheLinkTestAloneWantsAnswersAndTheEnqsAreChargedToTheirDirection)
{
    struct row_t {
        uint32_t code;
        uint32_t qual;
        uint32_t dir; // fct_fctl_none: not charged
    };
    const row_t rows[] = {
        {crm_fe_enq_from_tr, QRM_QUAL_QRY_NR, fct_fctl_tr_to_fe},
        {crm_tr_enq_from_fe, QRM_QUAL_QRY_NR, fct_fctl_fe_to_tr},
        {crm_tr_enq_from_be, QRM_QUAL_QRY_NR, fct_fctl_be_to_tr},
        {crm_be_enq_from_tr, QRM_QUAL_QRY_NR, fct_fctl_tr_to_be},
        {crm_fe_nodstfnd_from_tr, QRM_QUAL_QRY_NR, fct_fctl_none},
        {crm_tr_vote_from_be, QRM_QUAL_QRY_NR, fct_fctl_none},
        {crm_be_commit_from_tr, QRM_QUAL_QRY_NR, fct_fctl_none},
        {crm_test_query, QRM_QUAL_QRY_GD, fct_fctl_none},
    };
    // A direction's first charge finds the credit a link starts with.
    int32_t req, grant, moan, min_free;
    // Only grant is used below: it is the credit a direction has before its first charge.
    fct_test_settings(&req, &grant, &moan, &min_free);
    // Answers INT64_MIN while the link has no credit record in that direction, which keeps that
    // case apart from a real credit of any size.
    auto credit = [&](uint32_t dir) {
        const fct_link_credit_t *lc = fct_test_link_credit(f, dir, alpha);
        return lc != nullptr ? (int64_t)lc->avail_credit : INT64_MIN;
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(crm_msg_table[r.code].name);
        int64_t before[fct_fctl_last_plus_1];
        for (uint32_t d = fct_fctl_fe_to_tr; d < fct_fctl_last_plus_1; d++)
            before[d] = credit(d);
        bytes m = any_of(r.code);
        g_sent.clear();
        send(alpha, m);
        ASSERT_EQ(g_sent.size(), 1u);
        uint32_t qual;
        std::memcpy(&qual, &g_sent[0].pkt[offsetof(qrm_msg_hdr_t, qual)], 4);
        EXPECT_EQ(qual, r.qual);
        EXPECT_EQ(g_sent[0].pkt[offsetof(qrm_msg_hdr_t, dsp_code)], (uint8_t)qrm_k_sbs_tm);
        for (uint32_t d = fct_fctl_fe_to_tr; d < fct_fctl_last_plus_1; d++) {
            int64_t after = credit(d);
            if (d == r.dir)
                EXPECT_EQ(after, (before[d] == INT64_MIN ? grant : before[d]) - (int64_t)m.size()) << d;
            else
                EXPECT_EQ(after, before[d]) << d;
        }
    }

    // The link test's answer reaches the response handler.
    uint32_t answers = crm_msg_answer_count();
    g_sent.clear();
    send(alpha, hdr(crm_test_query));
    ASSERT_EQ(g_sent.size(), 1u);
    // The answer is the header, four bytes of body length and four bytes of status.
    bytes ans(QRM_K_HDR_LEN + 8, 0);
    qrm_msg_hdr_t h;
    // The query's own header is reused so that the answer carries what the manager needs to match
    // it to the waiting query; only the qualifier and the timeout are changed.
    std::memcpy(&h, g_sent[0].pkt.data(), sizeof h);
    h.qual = qrm_qual_status;
    h.timeout = 0;
    std::memcpy(ans.data(), &h, sizeof h);
    // The most significant byte comes first, so a length of 4 sits in the last of the four bytes.
    ans[QRM_K_HDR_LEN + 3] = 4; // body length 4, network order
    int32_t ok = ZEB_STS_OK;
    std::memcpy(&ans[QRM_K_HDR_LEN + 4], &ok, 4);
    qrm_dispatch_nio_read_pkt(alpha, ans.data(), (uint32_t)ans.size());
    EXPECT_EQ(crm_msg_answer_count(), answers + 1);
}

TEST_F(CrmMsg, TheCaptureReplacesTheNetworkAndAnEmptyListSendsNothing)
{
    // Static, because the capture is a plain function pointer: its lambda can hold no captures but
    // may use a static. It outlives the test, hence the clear that follows.
    static std::vector<bytes> captured;
    captured.clear();
    crm_test_set_send_capture([](ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *) {
        captured.emplace_back(static_cast<const uint8_t *>(msg), static_cast<const uint8_t *>(msg) + len);
    });
    bytes m = any_of(crm_be_enq_from_tr);
    const fct_link_credit_t *lc = fct_test_link_credit(f, fct_fctl_tr_to_be, beta);
    int64_t before = lc != nullptr ? lc->avail_credit : INT64_MIN;
    send(beta, m);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(hex(captured[0]), hex(m));
    EXPECT_TRUE(g_sent.empty());
    // Looked up again and not reused, since lc may have been null before the send and a record
    // could have been created by it.
    lc = fct_test_link_credit(f, fct_fctl_tr_to_be, beta);
    // A captured message must cost no credit, as no peer would ever return it.
    EXPECT_EQ(lc != nullptr ? lc->avail_credit : INT64_MIN, before);

    ncf_ndb_t *none[] = {nullptr};
    // An empty list is a success and does not even reach the capture; the same call is repeated
    // below with the capture removed.
    EXPECT_EQ(crm_send_pl_query(f, m.data(), (uint32_t)m.size(), none), ZEB_STS_OK);
    EXPECT_EQ(captured.size(), 1u);
    crm_test_set_send_capture(nullptr);
    EXPECT_EQ(crm_send_pl_query(f, m.data(), (uint32_t)m.size(), none), ZEB_STS_OK);
    EXPECT_TRUE(g_sent.empty());

    // Before start-up (no record, or no contexts yet) nothing leaves.
    cfg.qrm_nr_query_ctxt = nullptr;
    send(alpha, m);
    crm_cfg = nullptr;
    send(alpha, m);
    EXPECT_TRUE(g_sent.empty());
}

} // namespace
