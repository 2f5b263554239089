// The query/response manager in one process: outgoing packets are caught
// in place of link I/O, incoming ones are fed to qrm_dispatch_nio_read_pkt
// as link I/O would, and the node and facility blocks are stand-ins the
// test owns.  A query sent "to node X" can be fed back "from X", so the
// same manager plays requester and responder.
#include <gtest/gtest.h>

#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "ncf/qrm_int.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Stand-in node and facility blocks: records of a test type of the right
// size, so that the manager can link its records with them.
constexpr int32_t kFakeNdbType = DDC_DTYPE(env_sbs_oor, 1);
constexpr int32_t kFakeFdbType = DDC_DTYPE(env_sbs_oor, 2);
constexpr int32_t kBodyType = DDC_DTYPE(env_sbs_oor, 3); // {u32 a; u16 b; u16 c}

// Version given to a node unless a test asks otherwise. fake_check_node_version compares these
// numbers with the bounds the manager passes, and a node created with kV2Vers is sent the short
// header.
constexpr uint32_t kOwnVers = 50200438;
constexpr uint32_t kV2Vers = 19940400;

// One caught packet. pkt is a flat copy of all the pieces handed to the send, so tests can compare
// whole byte strings and feed them back later; sbs is the subsystem number given with the send.
struct sent_t {
    ncf_ndb_t *to;
    bytes pkt;
    int32_t sbs;
};

struct world_t {
    std::vector<sent_t> sent;
    std::set<const ncf_ndb_t *> down;              // sends fail with NOLINK
    std::set<std::pair<const void *, const void *>> unlinked; // (fdb, ndb) not linked
    std::map<const ncf_fdb_t *, uint32_t> facid;   // as the peers know our facilities
    std::map<const ncf_ndb_t *, int> removed, disconnected;
    std::set<const ncf_ndb_t *> swap_in;           // incoming records need swapping
    std::set<const ncf_ndb_t *> unlisted;          // no longer in the node database
    ncf_ndb_t *own = nullptr;
};
// Global because the operations in kFakeOps are plain functions with no context argument. It has
// to point to a world_t for as long as kFakeOps is installed.
world_t *w;

zeb_status_t fake_check_facility_link(ncf_fdb_t *f, ncf_ndb_t *n, uint32_t *id)
{
    // Membership is tested before the map is indexed, because operator[] would add an unknown
    // facility with id 0. A facility thus counts as linked to a node when it has an id and the
    // pair is not in unlinked.
    if (w->unlinked.count({f, n}) != 0 || w->facid.count(f) == 0)
        return ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
    *id = w->facid[f];
    return ZEB_STS_OK;
}
zeb_status_t fake_find_fdb_by_facid(uint32_t id, ncf_ndb_t *, ncf_fdb_t **f)
{
    // The reverse of the lookup above, by a linear scan that ignores the node. Ids should
    // therefore differ between the facilities of one test. The map's keys are pointers to const,
    // hence the cast.
    for (auto &[fdb, fid] : w->facid)
        if (fid == id) {
            *f = const_cast<ncf_fdb_t *>(fdb);
            return ZEB_STS_OK;
        }
    return ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
}
int fake_arch_conversion(const ncf_ndb_t *n, uint32_t dir, ddc_marshal_operation_t *op)
{
    // Direction 1 is the incoming one. A node in swap_in gets a plain byte swap whatever its
    // ndb_arch says, which lets a test receive swapped headers from a node whose outgoing packets
    // stay in our own order. Other cases use the real architecture rules.
    if (dir == 1 && w->swap_in.count(n) != 0) {
        *op = ddc_marshal_operation_t{};
        op->mo_flags = DDC_MOP_SWAP | DDC_MOP_INCOMING;
        return 1;
    }
    return ddc_get_marshal_op(DDC_ARCH_OWN, dir, n->ndb_arch, op);
}
int fake_check_node_version(const ncf_ndb_t *n, uint32_t lo, uint32_t hi)
{
    // A bound of 0 leaves that side open, and both bounds are inclusive: lo 0 with hi 19940400
    // accepts a node of exactly that version.
    return (lo == 0 || n->ndb_vers >= lo) && (hi == 0 || n->ndb_vers <= hi);
}
zeb_status_t fake_remove_link(ncf_ndb_t *n, zeb_status_t)
{
    // Losing the link is merely counted. The node block stays usable, so one node can go on
    // feeding bad packets and the test can check how often its link was dropped.
    w->removed[n]++;
    return ZEB_STS_OK;
}
zeb_status_t fake_disconnect_link(ncf_ndb_t *n)
{
    w->disconnected[n]++;
    return ZEB_STS_OK;
}
zeb_status_t fake_send(const nio_piece_t *pieces, ncf_ndb_t *n, int32_t sbs)
{
    // A refused send leaves no trace in sent, so that list holds just the packets that were
    // accepted.
    if (w->down.count(n) != 0)
        return ZEB_STS_FATAL(NIO_STS_E_NOLINK);
    sent_t s{n, {}, sbs};
    // The piece list ends at a null address, not at a zero length. The bytes are copied here, so
    // the test does not depend on how long the manager keeps its buffers.
    for (const nio_piece_t *p = pieces; p->addr != nullptr; p++)
        s.pkt.insert(s.pkt.end(), static_cast<const uint8_t *>(p->addr),
                     static_cast<const uint8_t *>(p->addr) + p->len);
    w->sent.push_back(s);
    return ZEB_STS_OK;
}
ncf_ndb_t *fake_own()
{
    return w->own;
}
int fake_valid(const ncf_ndb_t *)
{
    return 1;
}
ncf_fdb_t *fake_recheck(ncf_fdb_t *f)
{
    return f;
}
int fake_listed(const ncf_ndb_t *n)
{
    // Nodes count as listed unless a test says otherwise, so a test has to opt in to see loss
    // events ignored.
    return w->unlisted.count(n) == 0 ? 1 : 0;
}
// Initialised by position: the entries must stand in the order of the fields of qrm_peer_ops_t,
// and a new operation has to be added at the matching place.
const qrm_peer_ops_t kFakeOps = {fake_check_facility_link, fake_find_fdb_by_facid, fake_arch_conversion,
                                 fake_check_node_version,  fake_remove_link,       fake_disconnect_link,
                                 fake_send,                fake_own,               fake_valid,
                                 fake_recheck,             fake_listed};

// What response handlers saw.
struct answer_t {
    zeb_status_t status;
    void *usr;
    std::string body;
    uint32_t outstanding;
    ncf_ndb_t *from;
};
std::vector<answer_t> g_answers;
// Response handler shared by the contexts of most tests. It copies the body, so a test can look at
// it after the call. A null message is recorded as an empty string, because building a std::string
// from a null pointer is not allowed.
zeb_status_t on_response(zeb_status_t status, void *usr, void *msg, uint32_t len, uint32_t outstanding,
                         ncf_ndb_t *from)
{
    g_answers.push_back({status, usr, msg != nullptr ? std::string(static_cast<char *>(msg), len) : "",
                         outstanding, from});
    return ZEB_STS_OK;
}

// What the query handler saw, and how it answers.
struct query_t {
    qrm_rsp_id_t rsp_id;
    std::string body;
    ncf_ndb_t *from;
    ncf_fdb_t *fdb;
};
std::vector<query_t> g_queries;
zeb_status_t g_handler_rc = QRM_STS_NORMAL;
// The response id is copied out so that a test can pass it to qrm_respond long after this call.
// The returned status matters: for an implicit query it becomes the answer, and for an explicit
// one a failure is answered at once.
zeb_status_t on_query(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *from, ncf_fdb_t *fdb, int32_t)
{
    g_queries.push_back({*rsp_id, std::string(static_cast<char *>(msg), len), from, fdb});
    return g_handler_rc;
}

void declare(qrm_dsp_code_t dsp)
{
    EXPECT_EQ(qrm_declare_query_handler(dsp, on_query, nullptr), ZEB_STS_OK);
}

// The time the timers see. It moves solely when a test adds to it, so time-outs are exact and need
// no real waiting. It is not reset between tests, so it does not run backwards.
int64_t g_now = 1800000000;
int64_t fake_clock()
{
    return g_now;
}

void dispatch_events()
{
    // Handling an event may raise further events, hence the loop. The limit of 100 rounds keeps a
    // test from hanging if events go on raising each other.
    for (int i = 0; i < 100 && evt_pending_count() != 0; i++)
        EXPECT_TRUE(zeb_sts_ok(evt_dispatch_all()));
}
void pass()
{
    // Timers go first, so that an event raised by an expiring timer is delivered in the same pass.
    tim_dispatch();
    dispatch_events();
}

// Feeds a packet through a buffer of exactly its size, so that the
// sanitizer build catches any read past it.
void feed(ncf_ndb_t *from, const bytes &pkt)
{
    // An empty packet still gets a one-byte buffer, but its length is passed on as 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[pkt.size() ? pkt.size() : 1]);
    if (!pkt.empty())
        memcpy(exact.get(), pkt.data(), pkt.size());
    qrm_dispatch_nio_read_pkt(from, exact.get(), (uint32_t)pkt.size());
}

// A version-3 packet as our peers send it.
bytes packet(uint16_t dsp, uint32_t id1, uint32_t id2, uint32_t tmo, uint32_t facid, uint32_t qual,
             const std::string &body, uint8_t hlen = 24, int64_t blen = -1)
{
    // The header built is 24 bytes long whatever hlen claims, which is how a test makes a header
    // length that lies. Numbers go in as the host stores them; the body length after the header is
    // in network order.
    bytes p(24);
    p[0] = 120;
    p[1] = hlen;
    memcpy(&p[2], &dsp, 2);
    memcpy(&p[4], &id1, 4);
    memcpy(&p[8], &id2, 4);
    memcpy(&p[12], &tmo, 4);
    memcpy(&p[16], &facid, 4);
    memcpy(&p[20], &qual, 4);
    // blen is 64 bits wide so that -1 can mean "use the real size" while 0xffffffff remains usable
    // as a claimed length. With body "abc" the default writes 0, 0, 0, 3 and the packet has 24 + 4
    // + 3 = 31 bytes.
    uint32_t l = blen < 0 ? (uint32_t)body.size() : (uint32_t)blen;
    p.push_back((uint8_t)(l >> 24));
    p.push_back((uint8_t)(l >> 16));
    p.push_back((uint8_t)(l >> 8));
    p.push_back((uint8_t)l);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// Reads a number in host order, by memcpy because the offset need not be aligned. In a version-3
// packet the tests use 4 and 8 for the two halves of the query id, 20 for the qualifiers and 28
// for the start of the body.
uint32_t u32_at(const bytes &p, size_t off)
{
    uint32_t v;
    memcpy(&v, &p[off], 4);
    return v;
}

class QrmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env_all_first_calls();
        ASSERT_TRUE(zeb_sts_ok(qrm_first_call()));
        ASSERT_TRUE(zeb_sts_ok(qrm_startup()));
        static const char *const ndb_d[] = {"%2000UCraw", ""};
        static const char *const body_d[] = {"%ULa", "%UWb", "%UWc", ""};
        static_assert(sizeof(ncf_ndb_t) <= 2000 && sizeof(ncf_fdb_t) <= 20000);
        static const char *const fdb_d[] = {"%20000UCraw", ""};
        ddc_define_ds("test_ndb_t", kFakeNdbType, 2000, 8, 0, nullptr, "", ndb_d);
        ddc_define_ds("test_fdb_t", kFakeFdbType, 20000, 8, 0, nullptr, "", fdb_d);
        ddc_define_ds("test_body_t", kBodyType, 8, 4, 0, nullptr, "", body_d);
    }
    void SetUp() override
    {
        w = new world_t;
        qrm_test_set_ops(&kFakeOps);
        tim_test_set_clock(fake_clock);
        // Timers and events still due from earlier are run off here, before the answer and query
        // lists are cleared, so they cannot show up in this test's results.
        g_now += 100;
        pass();
        g_answers.clear();
        g_queries.clear();
        g_handler_rc = QRM_STS_NORMAL;
        w->own = node("OWN");
        // The node counters run on through the whole process, so tests compare with this snapshot
        // and not with zero.
        ctr0 = *env_get_node_counters();
    }
    // Each test has to bring its queries, expected answers and incoming queries to an end, or
    // these checks fail. That is why several tests finish by unconfiguring a node or feeding a
    // last answer.
    void TearDown() override
    {
        const env_node_counters_t *c = env_get_node_counters();
        EXPECT_EQ(c->qrm_qirs, ctr0.qrm_qirs) << "outstanding queries left";
        EXPECT_EQ(c->qrm_raes, ctr0.qrm_raes) << "expected answers left";
        EXPECT_EQ(c->qrm_qars, ctr0.qrm_qars) << "incoming queries left";
        EXPECT_EQ(tim_timed_count(), 0u) << "timers left";
        // Deleted after the counter checks, which have by then established whether any manager
        // records remain that could be linked to these blocks.
        for (ncf_ndb_t *n : nodes)
            RDM_DELETE(env_sbs_ncf, n);
        for (ncf_fdb_t *f : facs)
            RDM_DELETE(env_sbs_ncf, f);
        qrm_test_reset();
        qrm_test_set_ops(nullptr);
        tim_test_set_clock(nullptr);
        delete w;
    }

    // Makes a node that TearDown will delete. The name is not copied, so it must outlive the node;
    // the tests pass string literals. By default the node has our own architecture and version, so
    // nothing is converted for it.
    ncf_ndb_t *node(const char *name, uint32_t arch = DDC_ARCH_OWN, uint32_t vers = kOwnVers)
    {
        auto *n = static_cast<ncf_ndb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, kFakeNdbType));
        n->ndb_name = const_cast<char *>(name);
        n->ndb_arch = (ncf_ndb_arch_t)arch;
        n->ndb_vers = vers;
        nodes.push_back(n);
        return n;
    }
    // Giving the facility an id makes it known and linked to all nodes at once, until a test puts
    // a pair into unlinked.
    ncf_fdb_t *facility(const char *name, uint32_t facid)
    {
        auto *f = static_cast<ncf_fdb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, kFakeFdbType));
        snprintf(f->fdb_f_name, sizeof f->fdb_f_name, "%s", name);
        w->facid[f] = facid;
        facs.push_back(f);
        return f;
    }
    // Declares a query context. A time-out of 0 means the queries wait without limit. The class
    // that wants no response is declared without a handler; the others report to on_response.
    qrm_qcr_t *context(qrm_effort_class_t ec, uint32_t tmo = 0, qrm_dsp_code_t dsp = qrm_k_sbs_rsc)
    {
        qrm_qcr_t *ctx = nullptr;
        EXPECT_EQ(qrm_dcl_query_context(&ctx, ec, dsp, ec == qrm_no_response_reqd ? nullptr : on_response,
                                        tmo, 1, 4096, nullptr),
                  QRM_STS_NORMAL);
        return ctx;
    }
    void query(qrm_qcr_t *ctx, std::vector<ncf_ndb_t *> to, const std::string &body, void *usr = nullptr,
               ncf_fdb_t *fdb = nullptr, const int32_t *dtype = nullptr)
    {
        // The manager reads the node list up to a null pointer, so one is added to the by-value
        // copy. An empty list becomes a lone terminator, which is the query to no node.
        to.push_back(nullptr);
        EXPECT_EQ(qrm_query(ctx, to.data(), body.data(), (uint32_t)body.size(), usr, fdb, dtype, nullptr),
                  QRM_STS_NORMAL);
    }
    // Hands every packet caught so far back to the manager as coming from
    // the node it was sent to, until nothing more is sent.
    void loop_back()
    {
        for (int round = 0; round < 10 && !w->sent.empty(); round++) {
            std::vector<sent_t> batch;
            // The batch is taken out first because feeding a packet may send new ones, which would
            // invalidate iterators into w->sent. Those go into the next round: queries are
            // delivered in round one, the answers they cause in round two. The limit of 10 rounds
            // stops an endless exchange.
            batch.swap(w->sent);
            for (const sent_t &s : batch)
                feed(s.to, s.pkt);
        }
    }

    std::vector<ncf_ndb_t *> nodes;
    std::vector<ncf_fdb_t *> facs;
    env_node_counters_t ctr0;
};

// ---------------------------------------------------------------------
// Wire format
// ---------------------------------------------------------------------

TEST_F(QrmTest, QueryAnswerAndStatusAnswerHaveTheDocumentedBytes)
{
    ncf_ndb_t *b = node("B");
    ncf_fdb_t *f = facility("FAC", 0x0a0b0c0d);
    declare(qrm_k_sbs_rsc);
    qrm_qcr_t *ctx = context(qrm_best_effort, 30);
    query(ctx, {b}, "abc", nullptr, f);
    ASSERT_EQ(w->sent.size(), 1u);
    // 24 header bytes, 4 length bytes and 3 body bytes. The id [1,0] relies on numbering starting
    // afresh for each test. The header numbers are spelled out for a little-endian host.
    const bytes query_pkt = {
        120, 24, 15, 0,         // type, header length, dispatch code 15
        1, 0, 0, 0, 0, 0, 0, 0, // query id [1,0]
        30, 0, 0, 0,            // the context's time-out
        0x0d, 0x0c, 0x0b, 0x0a, // facility id as the peer knows it
        9, 0, 0, 0,             // best effort: is_qry | explicit
        0, 0, 0, 3,             // body length, network order
        'a', 'b', 'c'};
    EXPECT_EQ(w->sent[0].pkt, query_pkt);
    EXPECT_EQ(w->sent[0].sbs, (int32_t)env_sbs_rsc);

    // Received back from B: the handler answers later with qrm_respond.
    w->sent.clear();
    // The same bytes now come in as a query from B. The handler returns success to an explicit
    // query, so nothing is sent until qrm_respond is called with the id it was given.
    feed(b, query_pkt);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].fdb, f);
    EXPECT_EQ(qrm_respond(&g_queries[0].rsp_id, "xy", 2, nullptr, nullptr, nullptr), QRM_STS_NORMAL);
    ASSERT_EQ(w->sent.size(), 1u);
    // The answer repeats the dispatch code, query id and facility id of the query. The time-out is
    // 0, and the qualifiers drop from 9 to 8 because the is-query bit is gone.
    const bytes answer_pkt = {120, 24, 15, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x0d, 0x0c, 0x0b, 0x0a, 8, 0, 0, 0, 0, 0, 0, 2, 'x', 'y'};
    EXPECT_EQ(w->sent[0].pkt, answer_pkt);

    // An implicit query (guaranteed delivery) answered with the handler's
    // status: qual 18, 4-byte body.
    w->sent.clear();
    feed(b, {120, 24, 15, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 1, 'q'});
    // The answer is already there when feed returns, since an implicit query is answered with
    // whatever the handler returned. It carries the id [7,9] of this query, not that of the
    // earlier one.
    ASSERT_EQ(w->sent.size(), 1u);
    bytes status_pkt = {120, 24, 15, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0,
                        0, 0, 0, 4};
    uint32_t normal = (uint32_t)QRM_STS_NORMAL;
    status_pkt.insert(status_pkt.end(), reinterpret_cast<uint8_t *>(&normal),
                      reinterpret_cast<uint8_t *>(&normal) + 4);
    EXPECT_EQ(w->sent[0].pkt, status_pkt);

    // Now playing the requester again: the answer caught above matches the open query [1,0] and
    // ends it, which also satisfies the record checks in TearDown.
    feed(b, answer_pkt);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, QRM_STS_NORMAL);
    EXPECT_EQ(g_answers[0].body, "xy");
    EXPECT_EQ(g_answers[0].outstanding, 0u);
}

TEST_F(QrmTest, HeaderAndBodyAreConvertedForAPeerOfAnotherByteOrder)
{
    ncf_ndb_t *be = node("BIG", 7 /* big-endian, aligned */);
    ncf_ndb_t *le = node("LITTLE");
    qrm_qcr_t *ctx = context(qrm_no_response_reqd, 0, qrm_k_sbs_quo);
    const uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // a = 0x04030201, b = 0x0605, c = 0x0807
    std::string body(reinterpret_cast<const char *>(rec), 8);
    body += "tail";
    int32_t dtype = kBodyType;
    // The record type covers just the first 8 bytes of the 12-byte body. The rest, "tail", has no
    // type and must go out unchanged to both nodes.
    query(ctx, {be, le}, body, nullptr, nullptr, &dtype);
    ASSERT_EQ(w->sent.size(), 2u);
    // Fields are swapped one by one: the u32 1,2,3,4 becomes 4,3,2,1, and the u16 pairs 5,6 and
    // 7,8 become 6,5 and 8,7. The header numbers are swapped too, but the body length 0, 0, 0, 12
    // is in network order for both peers.
    const bytes to_be = {120, 24, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                         0, 0, 0, 12, 4, 3, 2, 1, 6, 5, 8, 7, 't', 'a', 'i', 'l'};
    EXPECT_EQ(w->sent[0].to, be);
    EXPECT_EQ(w->sent[0].pkt, to_be);
    const bytes to_le = {120, 24, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                         0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 't', 'a', 'i', 'l'};
    EXPECT_EQ(w->sent[1].to, le);
    EXPECT_EQ(w->sent[1].pkt, to_le);

    // A header that needs converting on receipt is read through the
    // incoming conversion; the body reaches the handler as received.
    ncf_ndb_t *swapper = node("SWAPPER");
    w->swap_in.insert(swapper);
    declare(qrm_k_sbs_quo);
    bytes in = to_be;
    // Byte 23 is the low byte of the big-endian qualifiers in bytes 20 to 23, so this turns the
    // value 1 into 17.
    in[23] = 17; // guaranteed delivery: wants a status answer
    feed(swapper, in);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].body, std::string("\x04\x03\x02\x01\x06\x05\x08\x07tail", 12));
    // A use count other than 0 marks an id that names a record; compare the no-response query
    // further down, where it is 0.
    EXPECT_NE(g_queries[0].rsp_id.usecnt, 0u);
    ASSERT_EQ(w->sent.size(), 3u);
    // SWAPPER has our own architecture for outgoing packets, so its status answer can be read in
    // host order without a swap.
    EXPECT_EQ(u32_at(w->sent[2].pkt, 20), 18u);
}

TEST_F(QrmTest, VersionTwoPeerGetsTheShortHeaderAndSixteenBitLength)
{
    ncf_ndb_t *old = node("OLD", DDC_ARCH_OWN, kV2Vers);
    declare(qrm_k_sbs_ncf);
    qrm_qcr_t *ctx = context(qrm_guaranteed_delivery, 0, qrm_k_sbs_ncf);
    query(ctx, {old}, "hi");
    ASSERT_EQ(w->sent.size(), 1u);
    // The version-2 header is 21 bytes, with the qualifiers shrunk to the single byte 17. A 16-bit
    // length in host order follows, here 2, 0, and the body starts at byte 23.
    const bytes v2 = {120, 21, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 2, 0, 'h', 'i'};
    EXPECT_EQ(w->sent[0].pkt, v2);

    // The peer's status answer: a version-2 completion code.
    uint32_t cc = err_v3status_to_v2cc(QRM_STS_NORMAL);
    bytes ans = {120, 21, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18, 4, 0};
    ans.insert(ans.end(), reinterpret_cast<uint8_t *>(&cc), reinterpret_cast<uint8_t *>(&cc) + 4);
    feed(old, ans);
    ASSERT_EQ(g_answers.size(), 1u);
    // Compared with zeb_sts_same because the status has been through a version-2 code and back, so
    // the test asks for the same condition and not for identical bits.
    EXPECT_TRUE(zeb_sts_same(g_answers[0].status, QRM_STS_NORMAL));
}

// ---------------------------------------------------------------------
// Queries and answers
// ---------------------------------------------------------------------

TEST_F(QrmTest, EachNodeGetsItsOwnQueryIdAndNoResponseQueriesRecordNothing)
{
    ncf_ndb_t *a = node("A"), *b = node("B"), *c = node("C");
    query(context(qrm_best_effort), {a, b, c}, "m");
    ASSERT_EQ(w->sent.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(u32_at(w->sent[i].pkt, 4), i + 1) << "id1 counts from 1";
        EXPECT_EQ(u32_at(w->sent[i].pkt, 20), 9u);
    }
    // One expected answer is recorded for each node, not one for the whole query.
    EXPECT_EQ(env_get_node_counters()->qrm_raes, ctr0.qrm_raes + 3);
    // end them, so that the fixture's record check holds
    for (ncf_ndb_t *n : {a, b, c})
        EXPECT_EQ(qrm_hdl_nodeunconfig(n), 1);
    // Unconfiguring a node ends its open query through the response handler, so three nodes give
    // three answers.
    EXPECT_EQ(g_answers.size(), 3u);

    w->sent.clear();
    g_answers.clear();
    const env_node_counters_t before = *env_get_node_counters();
    query(context(qrm_no_response_reqd), {a, b}, "m");
    ASSERT_EQ(w->sent.size(), 2u);
    // Both halves of the id are 0 because no record is kept that an answer could be matched with.
    // The qualifiers are 1: is-query alone, neither explicit nor implicit.
    for (const sent_t &s : w->sent) {
        EXPECT_EQ(u32_at(s.pkt, 20), 1u);
        EXPECT_EQ(u32_at(s.pkt, 4), 0u);
        EXPECT_EQ(u32_at(s.pkt, 8), 0u);
    }
    EXPECT_EQ(env_get_node_counters()->qrm_qirs, before.qrm_qirs);
    EXPECT_EQ(env_get_node_counters()->qrm_raes, before.qrm_raes);

    // and on the receiving side no incoming-query record either
    declare(qrm_k_sbs_rsc);
    loop_back();
    EXPECT_EQ(g_queries.size(), 2u);
    EXPECT_EQ(g_queries[0].rsp_id.usecnt, 0u);
    EXPECT_EQ(env_get_node_counters()->qrm_qars, before.qrm_qars);
    EXPECT_TRUE(w->sent.empty()) << "nothing answers a no-response query";
    EXPECT_TRUE(g_answers.empty());
}

TEST_F(QrmTest, NodesOfOneArchitectureAreSentTogetherInListOrder)
{
    ncf_ndb_t *a = node("A"), *b = node("B", 7), *c = node("C");
    query(context(qrm_no_response_reqd), {a, b, c}, "m");
    ASSERT_EQ(w->sent.size(), 3u);
    // B has another architecture, so A and C go out first and B last, although it stands second in
    // the list.
    EXPECT_EQ(w->sent[0].to, a);
    EXPECT_EQ(w->sent[1].to, c);
    EXPECT_EQ(w->sent[2].to, b);
}

TEST_F(QrmTest, ImplicitAndExplicitAnswersReachTheResponseHandler)
{
    ncf_ndb_t *a = node("A"), *b = node("B");
    declare(qrm_k_sbs_rsc);
    int usr = 0;

    // implicit: the manager answers with the handler's status
    g_handler_rc = ZEB_STS_OK;
    query(context(qrm_guaranteed_delivery), {a, b}, "q", &usr);
    // Two rounds: first both queries reach the query handler, then both status answers reach the
    // response handler.
    loop_back();
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].status, ZEB_STS_OK);
    EXPECT_EQ(g_answers[0].usr, &usr);
    // The count excludes the answer being delivered, so two nodes give 1 and then 0. A handler can
    // take 0 as the sign that the query is finished.
    EXPECT_EQ(g_answers[0].outstanding, 1u);
    EXPECT_EQ(g_answers[1].outstanding, 0u);
    EXPECT_EQ(g_answers[0].body, "");

    // explicit, the handler fails: answered at once with its status (qual 10)
    g_answers.clear();
    g_queries.clear();
    g_handler_rc = QRM_STS_BADPARAM;
    query(context(qrm_best_effort), {a}, "q");
    // feed copies the packet before dispatching it. That matters here, because the answer is
    // appended to w->sent during the call and may move the element this argument refers to.
    feed(a, w->sent[0].pkt);
    // Drops the query itself, leaving the answer at index 0 and keeping loop_back from delivering
    // the query a second time.
    w->sent.erase(w->sent.begin());
    ASSERT_EQ(w->sent.size(), 1u);
    EXPECT_EQ(u32_at(w->sent[0].pkt, 20), 10u);
    loop_back();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, QRM_STS_BADPARAM);
    // the handler's id no longer names a query
    EXPECT_EQ(qrm_respond(&g_queries[0].rsp_id, "x", 1, nullptr, nullptr, nullptr),
              ZEB_STS_FATAL(QRM_STS_NOSUCHQRY));

    // explicit, answered later, once
    g_answers.clear();
    g_queries.clear();
    g_handler_rc = ZEB_STS_OK;
    query(context(qrm_best_effort), {a}, "q");
    loop_back();
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_TRUE(g_answers.empty());
    // The first answer uses up the incoming-query record, so the second call with the same id
    // finds nothing and sends nothing.
    EXPECT_EQ(qrm_respond(&g_queries[0].rsp_id, "later", 5, nullptr, nullptr, nullptr), QRM_STS_NORMAL);
    EXPECT_EQ(qrm_respond(&g_queries[0].rsp_id, "again", 5, nullptr, nullptr, nullptr),
              ZEB_STS_FATAL(QRM_STS_NOSUCHQRY));
    loop_back();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].body, "later");
    EXPECT_EQ(g_answers[0].outstanding, 0u);
}

TEST_F(QrmTest, UndeclaredCodeAndUnknownFacilityAreRefusedWithAStatusAnswer)
{
    ncf_ndb_t *a = node("A");
    declare(qrm_k_sbs_rsc);
    // Each row is one incoming query and the status it should be refused with. Qualifiers 17 and 9
    // want an answer, while 1 does not, so its refusal stays silent.
    struct row_t {
        const char *what;
        uint16_t dsp;
        uint32_t facid;
        uint32_t qual;
        zeb_status_t answer; // 0: dropped silently
    } rows[] = {
        {"undeclared code", qrm_k_sbs_jam, 0, 17, ZEB_STS_FATAL(QRM_STS_NORDE)},
        {"code beyond the table", 200, 0, 9, ZEB_STS_FATAL(QRM_STS_NORDE)},
        {"code 65535", 65535, 0, 9, ZEB_STS_FATAL(QRM_STS_NORDE)},
        {"unknown facility", qrm_k_sbs_rsc, 4242, 17, ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC)},
        {"no answer wanted", 200, 0, 1, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        w->sent.clear();
        feed(a, packet(r.dsp, 5, 0, 0, r.facid, r.qual, "body"));
        EXPECT_TRUE(g_queries.empty());
        if (r.answer == 0) {
            EXPECT_TRUE(w->sent.empty());
            continue;
        }
        ASSERT_EQ(w->sent.size(), 1u);
        EXPECT_EQ(u32_at(w->sent[0].pkt, 4), 5u);
        // The answer's qualifiers come from the query's: bits 1 and 4 are cleared and the status
        // bit 2 is set. 17 becomes 16 + 2 = 18, and 9 becomes 8 + 2 = 10, so the answer keeps its
        // implicit or explicit kind.
        EXPECT_EQ(u32_at(w->sent[0].pkt, 20), (r.qual & ~5u) | 2u);
        // The status is the 4-byte body, which starts after 24 header and 4 length bytes.
        EXPECT_EQ(u32_at(w->sent[0].pkt, 28), (uint32_t)r.answer);
        EXPECT_EQ(w->sent[0].sbs, 32);
    }
    // A refused query is well formed, so unlike a malformed packet it must not cost the peer its
    // link.
    EXPECT_TRUE(w->removed.empty());
    EXPECT_TRUE(w->disconnected.empty());
}

TEST_F(QrmTest, AQueryToNoNodeEndsAtOnceWithoutCallingTheHandler)
{
    const env_node_counters_t before = *env_get_node_counters();
    query(context(qrm_best_effort, 30), {}, "m");
    EXPECT_TRUE(w->sent.empty());
    EXPECT_TRUE(g_answers.empty());
    // Neither a query record nor a timer may stay behind, although the context has a time-out:
    // with no node to answer, nothing would end them early.
    EXPECT_EQ(env_get_node_counters()->qrm_qirs, before.qrm_qirs);
    EXPECT_EQ(tim_timed_count(), 0u);
}

TEST_F(QrmTest, AFailedSendFailsThatNodeAtOnceAndTheOthersFollow)
{
    ncf_ndb_t *a = node("A"), *b = node("B"), *c = node("C");
    w->down.insert(b);
    declare(qrm_k_sbs_rsc);
    qrm_qcr_t *ctx = context(qrm_guaranteed_delivery);
    query(ctx, {a, b, c}, "m");
    // The failure is reported from within qrm_query, before any packet has been looped back. The
    // outstanding count of 2 covers A and C.
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, ZEB_STS_FATAL(NIO_STS_E_NOLINK));
    EXPECT_EQ(g_answers[0].from, b);
    EXPECT_EQ(g_answers[0].outstanding, 2u);
    loop_back();
    ASSERT_EQ(g_answers.size(), 3u);
    EXPECT_EQ(g_answers[1].outstanding, 1u);
    EXPECT_EQ(g_answers[2].outstanding, 0u);
    EXPECT_EQ(ctx->other_error_cnt, 1u);
    EXPECT_EQ(ctx->last_other_error[0], ZEB_STS_FATAL(NIO_STS_E_NOLINK));

    // a facility the node does not share fails the same way, unsent
    g_answers.clear();
    w->down.clear();
    ncf_fdb_t *f = facility("F", 3);
    w->unlinked.insert({f, a});
    query(ctx, {a}, "m", nullptr, f);
    EXPECT_TRUE(w->sent.empty());
    ASSERT_EQ(g_answers.size(), 1u);
    // The link check itself returned ZEB_STS_NOSUCHFAC, but the handler is told NIO_STS_E_NOLINK,
    // the same status as for a node that is down.
    EXPECT_EQ(g_answers[0].status, ZEB_STS_FATAL(NIO_STS_E_NOLINK));
}

// ---------------------------------------------------------------------
// Time-outs and losses
// ---------------------------------------------------------------------

TEST_F(QrmTest, SilentNodesTimeOutTogetherAndALateAnswerIsDropped)
{
    ncf_ndb_t *a = node("A"), *b = node("B");
    qrm_qcr_t *ctx = context(qrm_best_effort, 30);
    query(ctx, {a, b}, "m");
    bytes late_answer = w->sent[0].pkt;
    // Turns a copy of A's query into its answer: the qualifiers go from 9 to 8 and the time-out
    // from 30 to 0. The query id stays, so it names a query that will be gone by the time this is
    // fed.
    late_answer[20] = 8; // the answer that A would send
    late_answer[12] = 0;

    // 29 seconds in, the 30-second limit has not been reached; the 2 seconds added below take it
    // to 31. The two nodes then fail in one pass, each with a handler call of its own.
    g_now += 29;
    pass();
    EXPECT_TRUE(g_answers.empty());
    g_now += 2;
    pass();
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].status, QRM_STS_TIMEOUT);
    EXPECT_EQ(g_answers[0].outstanding, 1u);
    EXPECT_EQ(g_answers[1].status, QRM_STS_TIMEOUT);
    EXPECT_EQ(g_answers[1].outstanding, 0u);
    EXPECT_EQ(ctx->tmo_cnt, 2u);
    EXPECT_EQ(ctx->last_error, QRM_STS_TIMEOUT);
    // The context counts nodes that timed out, here 2, while the node counter counts queries, here
    // 1.
    EXPECT_EQ(env_get_node_counters()->qrm_timeouts, ctr0.qrm_timeouts + 1) << "one query timed out";

    uint32_t rcvd = env_get_node_counters()->qrm_respons_rcvd;
    feed(a, late_answer);
    EXPECT_EQ(g_answers.size(), 2u);
    // A late answer still counts as received by this node, but not as an incoming response of the
    // context, and the handler is not called.
    EXPECT_EQ(env_get_node_counters()->qrm_respons_rcvd, rcvd + 1);
    EXPECT_EQ(ctx->incoming_rsp, 0u);
}

TEST_F(QrmTest, AnsweredQueryCancelsItsTimeOut)
{
    ncf_ndb_t *a = node("A");
    declare(qrm_k_sbs_rsc);
    query(context(qrm_guaranteed_delivery, 30), {a}, "m");
    EXPECT_EQ(tim_timed_count(), 1u);
    loop_back();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(tim_timed_count(), 0u);
    // Well past the 30 seconds: a timer left behind would now report a second, false answer.
    g_now += 60;
    pass();
    EXPECT_EQ(g_answers.size(), 1u);
}

TEST_F(QrmTest, TheResponderForgetsAQueryWhenItsRequesterGivesUp)
{
    ncf_ndb_t *a = node("A");
    declare(qrm_k_sbs_rsc);
    // The requester's time-out travels in the packet, here 5 seconds, so the responder knows how
    // long the answer is wanted and can drop its record by itself after 6.
    feed(a, packet(qrm_k_sbs_rsc, 77, 0, 5, 0, 9, "m"));
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars + 1);
    g_now += 6;
    pass();
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars);
    EXPECT_EQ(qrm_respond(&g_queries[0].rsp_id, "x", 1, nullptr, nullptr, nullptr),
              ZEB_STS_FATAL(QRM_STS_NOSUCHQRY));
    EXPECT_TRUE(w->sent.empty());
}

TEST_F(QrmTest, AContextWithoutTimeOutWaitsUntilTheLinkIsLost)
{
    ncf_ndb_t *a = node("A"), *b = node("B");
    declare(qrm_k_sbs_rsc);
    qrm_qcr_t *ctx = context(qrm_best_effort, 0);
    query(ctx, {a, b}, "m");
    // B also has a query of ours open towards us
    feed(b, packet(qrm_k_sbs_rsc, 50, 0, 0, 0, 9, "from b"));
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars + 1);
    w->sent.clear();
    g_now += 3600;
    pass();
    EXPECT_TRUE(g_answers.empty());

    // No facility is given: the whole link to B is lost. That ends our query to B and also B's
    // query to us, while the one to A stays open.
    ncf_event_data_t ev = {b, nullptr};
    ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_ncf, ncf_ev_link_loss, &ev, sizeof ev)));
    dispatch_events();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, QRM_STS_LINKFAIL);
    EXPECT_EQ(g_answers[0].from, b);
    EXPECT_EQ(g_answers[0].outstanding, 1u);
    EXPECT_EQ(ctx->lnkfail_cnt, 1u);
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars) << "B's query forgotten";
    EXPECT_TRUE(w->sent.empty()) << "nothing is sent for it";

    // A's answer still counts
    feed(a, packet(qrm_k_sbs_rsc, 1, 0, 0, 0, 8, "ok"));
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[1].from, a);
    EXPECT_EQ(g_answers[1].outstanding, 0u);
}

TEST_F(QrmTest, FacilityDownFailsOnlyThatFacilitysQueries)
{
    ncf_ndb_t *a = node("A");
    ncf_fdb_t *f = facility("F", 11), *g = facility("G", 12);
    declare(qrm_k_sbs_rsc);
    qrm_qcr_t *ctx = context(qrm_best_effort);
    // These are never read. Their addresses serve as user contexts that tell the three queries
    // apart in the answers.
    int in_f, in_g, in_none;
    query(ctx, {a}, "f", &in_f, f);
    query(ctx, {a}, "g", &in_g, g);
    query(ctx, {a}, "-", &in_none);
    // Facility ids 11 and 12 are those given to F and G above, so each incoming query is tied to
    // one of them.
    feed(a, packet(qrm_k_sbs_rsc, 90, 0, 0, 11, 9, "theirs in f"));
    feed(a, packet(qrm_k_sbs_rsc, 91, 0, 0, 12, 9, "theirs in g"));
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars + 2);

    // A facility going down is announced with our own node in the event, so the affected queries
    // are found by facility and not by node.
    ncf_event_data_t ev = {w->own, f};
    ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_ncf, ncf_ev_facility_down, &ev, sizeof ev)));
    dispatch_events();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, ZEB_STS_FACSTOPPED);
    EXPECT_EQ(g_answers[0].usr, &in_f);
    EXPECT_EQ(ctx->fac_stop_cnt, 1u);
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars + 1);

    // a node's link lost in facility g only: g's queries to and from it
    w->unlinked.insert({g, a});
    // The event names the node and the facility. The query ends because the pair is now in
    // unlinked; the test below raises a similar event with the facility still linked and nothing
    // happens.
    ev = {a, g};
    ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_ncf, ncf_ev_zeb_be_loss, &ev, sizeof ev)));
    dispatch_events();
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[1].status, QRM_STS_LINKFAIL);
    EXPECT_EQ(g_answers[1].usr, &in_g);
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars);

    // the query without a facility is untouched until the node goes
    EXPECT_EQ(qrm_hdl_nodeunconfig(a), 1);
    ASSERT_EQ(g_answers.size(), 3u);
    EXPECT_EQ(g_answers[2].usr, &in_none);
}

TEST_F(QrmTest, ARoleLossThatLeavesTheFacilityLinkedChangesNothing)
{
    ncf_ndb_t *a = node("A");
    ncf_fdb_t *f = facility("F", 11);
    query(context(qrm_best_effort), {a}, "f", nullptr, f);
    // Nothing was put into unlinked, so A and F still share the facility after the lost role, and
    // the query must stay open.
    ncf_event_data_t ev = {a, f};
    ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_ncf, ncf_ev_fe_zeb_loss, &ev, sizeof ev)));
    dispatch_events();
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(qrm_hdl_nodeunconfig(a), 1);
    EXPECT_EQ(g_answers.size(), 1u);
}

TEST_F(QrmTest, LossEventsOfANodeBlockNoLongerListedAreIgnored)
{
    ncf_ndb_t *a = node("A");
    ncf_fdb_t *f = facility("F", 11);
    query(context(qrm_best_effort), {a}, "f", nullptr, f);
    // The pair is unlinked as well, so being unlisted is the one thing that keeps the facility
    // event below from ending the query.
    w->unlisted.insert(a);
    w->unlinked.insert({f, a});
    for (uint32_t code : {ncf_ev_link_loss, ncf_ev_zeb_be_loss}) {
        ncf_event_data_t ev = {a, f};
        ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_ncf, code, &ev, sizeof ev)));
        dispatch_events();
        EXPECT_TRUE(g_answers.empty()) << code;
    }
    // Listed again, the same loss ends the query.
    w->unlisted.clear();
    ncf_event_data_t ev = {a, nullptr};
    ASSERT_TRUE(zeb_sts_ok(evt_gen(env_sbs_ncf, ncf_ev_link_loss, &ev, sizeof ev)));
    dispatch_events();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, QRM_STS_LINKFAIL);
}

// ---------------------------------------------------------------------
// Malformed packets
// ---------------------------------------------------------------------

TEST_F(QrmTest, MalformedPacketsAreDroppedWithoutReadingPastThem)
{
    ncf_ndb_t *a = node("A");
    declare(qrm_k_sbs_rsc);
    enum { none, removed, disconnected } ;
    // The expected link action depends on what is wrong. If the header or the length field cannot
    // be relied on, the link is removed; if just the body length does not fit, it is disconnected.
    struct row_t {
        const char *what;
        bytes pkt;
        int link; // what happens to the link
    } rows[] = {
        {"empty", {}, removed},
        {"one byte", {120}, removed},
        {"header only", bytes(24, 0), removed},
        {"header and half a length", {120, 24, 15, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0}, removed},
        {"header length 23", packet(15, 1, 0, 0, 0, 9, "abc", 23), removed},
        {"header length 255", packet(15, 1, 0, 0, 0, 9, "abc", 255), removed},
        {"query body longer than the packet", packet(15, 1, 0, 0, 0, 9, "abc", 24, 4), disconnected},
        {"query body length 0xffffffff", packet(15, 1, 0, 0, 0, 9, "abc", 24, 0xffffffff), disconnected},
        {"query body one byte short", packet(15, 1, 0, 0, 0, 9, "abc", 24, 2), disconnected},
        {"answer body longer than the packet", packet(15, 1, 0, 0, 0, 8, "abc", 24, 100), disconnected},
        {"status answer of 3 bytes", packet(15, 1, 0, 0, 0, 18, "abc"), disconnected},
        {"status answer of 0 bytes", packet(15, 1, 0, 0, 0, 18, ""), disconnected},
        {"status answer of 5 bytes", packet(15, 1, 0, 0, 0, 10, "abcde"), disconnected},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        w->removed.clear();
        w->disconnected.clear();
        feed(a, r.pkt);
        EXPECT_TRUE(g_queries.empty());
        EXPECT_TRUE(g_answers.empty());
        EXPECT_TRUE(w->sent.empty());
        // Indexing an absent node adds a zero count, so a row that expects no such action reads 0.
        // Both maps are cleared for each row.
        EXPECT_EQ(w->removed[a], r.link == removed ? 1 : 0);
        EXPECT_EQ(w->disconnected[a], r.link == disconnected ? 1 : 0);
    }
    EXPECT_EQ(env_get_node_counters()->qrm_qars, ctr0.qrm_qars);
    const qrm_bad_counts_t *bad = qrm_get_bad_counts();
    // The first four rows are shorter than a header with its length field. Then come two wrong
    // header lengths, four body lengths that differ from what was sent, and three status answers
    // that are not 4 bytes long.
    EXPECT_EQ(bad->short_header, 4u);
    EXPECT_EQ(bad->bad_header_len, 2u);
    EXPECT_EQ(bad->bad_body_len, 4u);
    EXPECT_EQ(bad->bad_status_len, 3u);
}

// A peer that keeps sending bad packets: the operator log gets the first
// 16 lines of the minute, whatever the rate (the kernel's throttle of lines
// peers cause); every packet is still counted.
TEST_F(QrmTest, BadPacketLinesAreThrottledAndEveryPacketCounted)
{
    // ZEB_DIRECTORY has to be set in the environment. ERR_LOG_DIRECTORY ends in a slash, since the
    // file name is appended directly to dir further down. The result of mkdir is ignored because
    // the directory may exist already.
    std::string dir = std::string(std::getenv("ZEB_DIRECTORY")) + "/" ERR_LOG_DIRECTORY;
    (void)mkdir(dir.c_str(), 0700);
    (void)env_prm_create_space();
    ASSERT_EQ(err_set_log_files(0, 0, 1, "qrm_bad.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
    ncf_ndb_t *a = node("A");
    const uint32_t n = 2100;
    for (uint32_t i = 0; i < n; i++)
        feed(a, packet(15, 1, 0, 0, 0, 9, "abc", 23));
    // Log lines are buffered, so they must be written out before the file is read.
    knl_flush_all_log_buffers();
    std::ifstream f(dir + "qrm_bad.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        if (l.find("node A qrm.cpp") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), (size_t)KNL_LOG_THROTTLE_FIRST);
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("suppressed"), std::string::npos) << l;
    // The throttle limits log lines only: all 2100 packets are counted, and each one removes the
    // link.
    EXPECT_EQ(qrm_get_bad_counts()->bad_header_len, n);
    EXPECT_EQ(env_get_node_counters()->qrm_bad_respons_rcvd - ctr0.qrm_bad_respons_rcvd, n);
    EXPECT_EQ(w->removed[a], (int)n);
    (void)err_set_log_files(0, 0, 0, "", nullptr, nullptr, nullptr, nullptr);
}

TEST_F(QrmTest, AnAnswerOfInconsistentLengthEndsItsQueryThroughTheHandler)
{
    ncf_ndb_t *a = node("A"), *b = node("B");
    qrm_qcr_t *ctx = context(qrm_best_effort, 0);
    query(ctx, {a, b}, "m");
    // A's answer claims more than it carries; B's status answer is short
    feed(a, packet(qrm_k_sbs_rsc, 1, 0, 0, 0, 8, "abc", 24, 9));
    feed(b, packet(qrm_k_sbs_rsc, 2, 0, 0, 0, 10, "ab"));
    // The ids 1 and 2 are those the query gave to A and B. A claims 9 bytes but carries 3, and B
    // sends 2 bytes where a status needs 4. Each is a bad packet and yet ends its query, so the
    // requester does not wait for good without a time-out.
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].status, QRM_STS_LINKFAIL);
    EXPECT_EQ(g_answers[0].from, a);
    EXPECT_EQ(g_answers[0].outstanding, 1u);
    EXPECT_EQ(g_answers[1].status, QRM_STS_LINKFAIL);
    EXPECT_EQ(g_answers[1].outstanding, 0u);
    EXPECT_EQ(w->disconnected[a], 1);
    EXPECT_EQ(w->disconnected[b], 1);
    EXPECT_EQ(ctx->lnkfail_cnt, 2u);
}

TEST_F(QrmTest, HandlersMayQueryAndLoseLinksFromInsideTheirCalls)
{
    // A response handler that, on its first failure, ends the other node's
    // answer too (as a link loss would): the query record must survive
    // until the outer walk has finished with it.
    static ncf_ndb_t *other;
    static int calls;
    // Static variables outlive the test, so the count is set back in case the test is run
    // repeatedly in one process.
    calls = 0;
    ncf_ndb_t *a = node("A"), *b = node("B");
    other = b;
    // It captures nothing and uses static variables instead, because only such a lambda converts
    // to the plain function pointer that the context takes.
    auto reentrant = [](zeb_status_t, void *, void *, uint32_t, uint32_t, ncf_ndb_t *) -> zeb_status_t {
        if (calls++ == 0)
            qrm_hdl_nodeunconfig(other);
        return ZEB_STS_OK;
    };
    qrm_qcr_t *ctx = nullptr;
    ASSERT_EQ(qrm_dcl_query_context(&ctx, qrm_best_effort, qrm_k_sbs_rsc, reentrant, 0, 1, 0, nullptr),
              QRM_STS_NORMAL);
    w->down.insert(a);
    // B comes first and is sent; the send to A then fails and calls the handler while qrm_query is
    // still going through its nodes. That call ends B's answer too, which calls the handler again
    // from inside, giving 2 calls.
    query(ctx, {b, a}, "m");
    EXPECT_EQ(calls, 2);
}

} // namespace

namespace {

// The dictionary describes the records as laid out: SHOW and dumps read
// them through it, and the header's conversion is driven by it.
TEST_F(QrmTest, RegisteredTypesMatchTheirLayouts)
{
    // Relies on the type codes running without a gap from the first to the last; a type added
    // outside that range would not be checked.
    for (int32_t t = qrm_dt_query_id; t <= qrm_dt_rae; t++) {
        if (t == qrm_dt_query_quals)
            continue; // a flag set
        SCOPED_TRACE(ddc_dtype_name(t));
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK);
    }
    // Must equal the header length that version-3 packets carry in their second byte.
    EXPECT_EQ(ddc_dtype_size(qrm_dt_msg_hdr), 24u);
    EXPECT_EQ(qrm_dsp_to_sbs(qrm_k_sbs_tm), (uint32_t)env_sbs_crm);
    EXPECT_EQ(qrm_dsp_to_sbs(qrm_k_sbs_bm), (uint32_t)env_sbs_brm);
    // A dispatch code with no subsystem of its own in the mapping gives 32, the number refusals
    // are also sent under.
    EXPECT_EQ(qrm_dsp_to_sbs(qrm_k_sbs_acp), 32u);
}

} // namespace

namespace {

// Version-2 converters: the body of a version-2 peer's query goes through
// the dispatch entry's converter, its answers through the context's, and
// what we send to it through the converter given with the call; peers of
// version 3 never see a converter.
zeb_status_t up_from_v2(ncf_ndb_t *, const void *msg, uint32_t len, void *out, uint32_t *out_len, void *arg)
{
    if (*out_len < len + 1)
        return ZEB_STS_OK;
    // The change is visible in both content and length, so a test sees that the converter ran and
    // that its new length is used: "abc" with 3 bytes becomes "ABC!" with 4.
    for (uint32_t i = 0; i < len; i++)
        static_cast<char *>(out)[i] = (char)toupper(static_cast<const char *>(msg)[i]);
    static_cast<char *>(out)[len] = '!';
    *out_len = len + 1;
    // One function serves two uses. For a query, arg points to the record type to fill in; for an
    // answer, it is the user context of the query. The test passes 0x5eed as that context, which
    // is not an address and must not be written through.
    if (arg != nullptr && arg != reinterpret_cast<void *>(0x5eed))
        *static_cast<int32_t *>(arg) = 4711; // a query's record type
    return ZEB_STS_OK;
}
zeb_status_t to_v2(ncf_ndb_t *, void *, int32_t dtype, const void *msg, uint32_t len, void *out,
                   uint32_t *out_len)
{
    // Puts the record type into the text, to show that it reached the converter: type 9 and body
    // "m" give "v2:9:m".
    std::string s = "v2:" + std::to_string(dtype) + ":" + std::string(static_cast<const char *>(msg), len);
    if (s.size() > *out_len)
        return ZEB_STS_OK;
    memcpy(out, s.data(), s.size());
    *out_len = (uint32_t)s.size();
    return ZEB_STS_OK;
}
int32_t g_seen_dtype;
zeb_status_t dtype_query(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *from, ncf_fdb_t *fdb,
                         int32_t dtype)
{
    // Kept apart because on_query does not record the type.
    g_seen_dtype = dtype;
    return on_query(rsp_id, msg, len, from, fdb, dtype);
}

TEST_F(QrmTest, VersionTwoConvertersAreUsedForVersionTwoPeersOnly)
{
    ncf_ndb_t *old = node("OLD", DDC_ARCH_OWN, kV2Vers), *cur = node("CUR");
    ASSERT_EQ(qrm_declare_query_handler(qrm_k_sbs_tm, dtype_query, up_from_v2), ZEB_STS_OK);
    // A version-2 query that wants no answer (qualifiers 1), so neither this nor the version-3 one
    // below leaves an incoming-query record.
    bytes q = {120, 21, 20, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 'a', 'b', 'c'};
    feed(old, q);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].body, "ABC!");
    EXPECT_EQ(g_seen_dtype, 4711);
    feed(cur, packet(qrm_k_sbs_tm, 3, 0, 0, 0, 1, "abc"));
    ASSERT_EQ(g_queries.size(), 2u);
    EXPECT_EQ(g_queries[1].body, "abc");
    // Without a converter there is nothing to set a record type, so the handler sees 0.
    EXPECT_EQ(g_seen_dtype, 0);

    qrm_qcr_t *ctx = nullptr;
    ASSERT_EQ(qrm_dcl_query_context(&ctx, qrm_best_effort, qrm_k_sbs_tm, on_response, 0, 1, 0, up_from_v2),
              QRM_STS_NORMAL);
    int32_t dtype = 9;
    ncf_ndb_t *to[] = {old, cur, nullptr};
    // to_v2 is given with the call and applies to what we send, while the converter given to the
    // context applies to the answers coming back.
    ASSERT_EQ(qrm_query(ctx, to, "m", 1, reinterpret_cast<void *>(0x5eed), nullptr, &dtype, to_v2),
              QRM_STS_NORMAL);
    ASSERT_EQ(w->sent.size(), 2u);
    // The body starts at 21 + 2 = 23 for the version-2 peer and at 24 + 4 = 28 for the version-3
    // one.
    EXPECT_EQ(std::string(w->sent[0].pkt.begin() + 23, w->sent[0].pkt.end()), "v2:9:m");
    EXPECT_EQ(std::string(w->sent[1].pkt.begin() + 28, w->sent[1].pkt.end()), "m");

    // answers: the version-2 one converted with the query's user context
    feed(old, {120, 21, 20, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 'o', 'k'});
    feed(cur, packet(qrm_k_sbs_tm, 2, 0, 0, 0, 8, "ok"));
    // The two nodes got the ids 1 and 2 in list order, so these answers end both parts of the
    // query and leave no records behind.
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].body, "OK!");
    EXPECT_EQ(g_answers[1].body, "ok");
}

} // namespace
