// Transaction calls, broadcasts and channel settings against a scripted
// fake ACP inside the test process: every request the library sends is
// captured, and the ACP's answers are fed to the receive side as the poll
// thread would feed them.
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "api/api_tx_int.h"

#include "fct/fct.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/rdm.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One request as capture() saw it: the event code and a private copy of the body. The tests
// compare bodies byte by byte, so a changed offset or length in a request layout shows up here as
// a failure.
struct req_t {
    uint32_t evt;
    std::vector<uint8_t> body;
    // Reads four bytes in host order through memcpy, since the offset need not be aligned inside
    // the byte vector. Nothing checks the range: the body must hold at least off + 4 bytes.
    uint32_t u32(size_t off) const
    {
        uint32_t v = 0;
        std::memcpy(&v, body.data() + off, 4);
        return v;
    }
};

// Requests in the order they were sent. A later send may reallocate the vector, and clear()
// empties it, so a reference to an element holds only until the next call that sends; a test that
// needs one longer takes a copy.
std::vector<req_t> g_sent;
// Identifier blocks the fake ACP hands out when asked (base word 6, mask).
uint32_t g_block_base = 0;
// Used together with g_block_base: a base of 0x200 with mask 0xFF makes the library hand out 0x201
// first.
uint32_t g_block_mask = 0;
// While this is false, a request for identifiers is still recorded in g_sent but gets no answer,
// so only tests that expect to run out of identifiers switch it on.
bool g_answer_tid = false;

// Builds the header and payload as one contiguous message and passes it to the receive callback. A
// test decides whether the library takes the message as current or stale through the channel, the
// sequence number and the transaction identifier it gives.
void feed(uint32_t chan, uint16_t seq, uint32_t msgtype, const zeb_tid_t &tid, const void *data, uint32_t len,
          uint32_t compressed = 0)
{
    std::vector<uint8_t> m(sizeof(api_acp2app_msg_t) + len);
    api_acp2app_msg_t h;
    std::memset(&h, 0, sizeof h);
    h.chan = (uint16_t)chan;
    h.chan_seq = seq;
    h.msgtype = msgtype;
    h.msglen = len;
    std::memcpy(h.tid, &tid, sizeof h.tid);
    h.compressed = compressed;
    std::memcpy(m.data(), &h, sizeof h);
    // Guards memcpy against a null source, which is not allowed even for a length of zero.
    if (len != 0)
        std::memcpy(m.data() + sizeof h, data, len);
    api_cb_AAM(14, 1, m.data(), (uint32_t)m.size());
}

// Feeds an outcome message such as prepare, accepted or rejected, whose body is two words: the
// status, then zero.
void feed_status(uint32_t chan, uint16_t seq, uint32_t msgtype, const zeb_tid_t &tid, zeb_status_t sts)
{
    const uint32_t w[2] = {(uint32_t)sts, 0};
    feed(chan, seq, msgtype, tid, w, sizeof w);
}

uint32_t g_credit_reqs = 0;

// Stands in for the library's send routine. It always reports success, so each failure status a
// test sees comes from the library's own checks and not from sending.
zeb_status_t capture(uint32_t evtcod, const void *body, uint32_t len)
{
    // Credit requests go their own way: the tests grant credit up front.
    if (evtcod == API_EVT_APP2ACP_REQ_CREDIT) {
        g_credit_reqs++;
        return ZEB_STS_OK;
    }
    // The bytes are copied because the body belongs to the caller and need not outlive this call.
    g_sent.push_back({evtcod, std::vector<uint8_t>((const uint8_t *)body, (const uint8_t *)body + len)});
    if (evtcod == API_EVT_REQ2ACP_GETTID && g_answer_tid) {
        zeb_tid_t base;
        std::memset(&base, 0, sizeof base);
        base.w[0] = 0xAB;
        base.w[6] = g_block_base;
        // The answer is fed from inside the send itself, so it has already arrived when the
        // library goes on to look for it. No second thread is needed, and a test cannot hang
        // between request and answer. Channel 0 and sequence 0 match the request, which belongs to
        // no channel.
        feed(0, 0, zeb_mt_tid, base, &g_block_mask, 4);
        // A second request gets a fresh range: after 0x200 the next base is 0x300, which does not
        // overlap as long as the mask is 0xFF or less.
        g_block_base += 0x100;
    }
    return ZEB_STS_OK;
}

// The sequence number that slot() gives each channel. Messages fed for a channel must carry the
// same number to belong to its current opening.
constexpr uint16_t kSeq = 7;
constexpr uint32_t kFac = 0x55;   // the facility the tests' channels belong to
// SetUp() grants credit to kFac only, so a channel moved to this facility finds none until a test
// feeds a grant.
constexpr uint32_t kDryFac = 0x66; // a facility without credit

class TxTest : public ::testing::Test {
  protected:
    api_glo_t *g = nullptr;

    // The library's global block lives as long as the process, so each field the tests depend on
    // is put back to a known value here. A test may then change thresholds, identifiers or
    // channels without restoring them.
    void SetUp() override
    {
        env_all_first_calls();
        api_test_set_send_capture(capture);
        g = api_glo();
        // The start-up under a capture finds its ACP at once but leaves the
        // rest to us: a started library with a front-end user name.
        g->started = 1;
        std::snprintf(g->fe_user, sizeof g->fe_user, "tester.%u", 4242u);
        // Drain whatever an earlier test left queued.
        for (int i = 1; i <= 8; ++i)
            clear_slot(i);
        g_sent.clear();
        // The next identifier is 0x1001 in a block with mask 0xFFF, so starts use 0x1001 up to
        // 0x1FFF without asking the ACP. Tests that count requests rely on this, since otherwise a
        // request for identifiers would be among them.
        g->tid_block = zeb_tid_t{};
        g->tid_block.w[0] = 0xAB;
        g->tid_block.w[6] = 0x1001;
        g->tid_mask = 0xFFF;
        // Zero switches compression off: a six-byte broadcast still goes out plain under it. Tests
        // of compression set a threshold of their own.
        g->reply_threshold = 0;
        g->event_threshold = 0;
        g->reply_level = -1;
        g->event_level = -1;
        g->implied_accept_chan = -1;
        g->pending_srv_acks = 0;
        g_answer_tid = false;
        // Fixes the setting for the test instead of leaving it to the surroundings.
        // ServerAcceptRules turns it off for one call and on again.
        api_test_set_accept_enforced(1);
        // Credit left or asked for by an earlier test is thrown away first, then each of the four
        // directions is granted for kFac. Without the grants the first send of nearly every test
        // would have to wait for credit.
        fct_app_reset_credits();
        for (uint32_t dir : {fct_fctl_fe_to_tr, fct_fctl_be_to_tr, fct_fctl_brd_fe_to_tr, fct_fctl_brd_be_to_tr})
            fct_app_credit_granted(kFac, dir);
        g_credit_reqs = 0;
    }
    void TearDown() override
    {
        api_test_set_accept_enforced(-1);
        api_test_set_send_capture(nullptr);
    }
    // Removes the channel's queued messages as well as its slot. Zeroing the slot alone would
    // leave old messages for a later receive to find.
    void clear_slot(int ch)
    {
        api__drop_channel_entries((uint32_t)ch, 1, nullptr);
        std::memset(&g->chan[ch], 0, sizeof g->chan[ch]);
    }
    // An open channel as the open and its opened message leave it.
    api_chan_t &slot(int ch, uint32_t flags)
    {
        clear_slot(ch);
        api_chan_t &s = g->chan[ch];
        s.in_use = 1;
        s.opened = 1;
        s.seq = kSeq;
        s.flags = flags;
        s.fac_id = kFac;
        s.start_on_next_send = 1;
        // A format identifier of -1 marks a null branch in XA. The zero left by memset would not
        // mean that, and the accept would no longer go out with a branch length of 0.
        s.xid.formatID = -1;
        return s;
    }
    // A server slot inside a transaction, as a first message leaves it.
    api_chan_t &server_in_tx(int ch, uint32_t flags = 0)
    {
        // Puts the slot into a transaction by hand instead of feeding a first message. Identifier
        // word 0 is 0xCD here and 0xAB in the client's block, so the two kinds cannot be mixed up
        // in a comparison.
        api_chan_t &s = slot(ch, ZEB_OPE_SERVER | flags);
        s.tx_active = 1;
        s.tid.w[0] = 0xCD;
        s.tid.w[6] = 99;
        return s;
    }
    // Has the library fill the expected header itself, so comparing with it shows that the header
    // sits at the start of the request, not that its content is right; single words are checked
    // separately. Call it while the channel is still in the state it had at the send.
    std::vector<uint8_t> header_of(uint32_t ch)
    {
        std::vector<uint8_t> h(sizeof(api_req_hdr_t));
        api__fill_request_header(h.data(), ch);
        return h;
    }
    // Copies n bytes from off so that EXPECT_EQ can print both sides on a mismatch. The range must
    // lie inside the body.
    static std::vector<uint8_t> bytes(const req_t &r, size_t off, size_t n)
    {
        return std::vector<uint8_t>(r.body.begin() + (long)off, r.body.begin() + (long)(off + n));
    }
};

// ---- the bytes of each request -----------------------------------------

TEST_F(TxTest, MessagesWithoutFormatCarryOneNulAndOnlyTheFirstCarriesUserAndHandle)
{
    api_chan_t &s = slot(3, ZEB_OPE_CLIENT);
    s.usrhdl = 0x4711;
    // No start was made, so this send opens the transaction itself. The flag 0x4 has no effect on
    // the number of requests and is there to be found again in word 48.
    ASSERT_EQ(zeb_send_to_server(3, 0x4, "ABCD", 4, nullptr), ZEB_STS_OK);
    ASSERT_EQ(zeb_send_to_server(3, 0, "EF", 2, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 2u);

    const req_t &m1 = g_sent[0];
    EXPECT_EQ(m1.evt, (uint32_t)API_EVT_REQ2ACP_MESSAGE_1);
    // 80 fixed bytes, one NUL for the empty format, four bytes of data. The fixed part is the
    // 20-byte header, the identifier at 20, flags at 48, user name at 52 and handle at 76.
    ASSERT_EQ(m1.body.size(), 80u + 1 + 4);
    EXPECT_EQ(bytes(m1, 0, 20), header_of(3));
    // Channel and sequence number share one word, channel in the low half: 7 << 16 | 3 is
    // 0x00070003.
    EXPECT_EQ(m1.u32(8), (uint32_t)kSeq << 16 | 3u);
    EXPECT_EQ(m1.u32(20), 0xABu);
    EXPECT_EQ(m1.u32(44), 0x1001u); // the block's next identifier
    EXPECT_EQ(m1.u32(48), 0x4u);
    // The name field is 24 bytes, padded with zeros and ended by a NUL in its last byte whatever
    // the name's length.
    std::vector<uint8_t> user(24, 0);
    std::memcpy(user.data(), g->fe_user, sizeof g->fe_user);
    user[23] = 0;
    EXPECT_EQ(bytes(m1, 52, 24), user);
    EXPECT_EQ(m1.u32(76), 0x4711u);
    EXPECT_EQ(m1.body[80], 0);
    EXPECT_EQ(std::string((const char *)m1.body.data() + 81, 4), "ABCD");

    const req_t &m2 = g_sent[1];
    EXPECT_EQ(m2.evt, (uint32_t)API_EVT_REQ2ACP_MESSAGE_N);
    ASSERT_EQ(m2.body.size(), 80u + 1 + 2);
    EXPECT_EQ(bytes(m2, 20, 28), bytes(m1, 20, 28)) << "same transaction";
    // Bytes 52 to 79 cover the name and the handle in one comparison: 24 + 4 = 28.
    EXPECT_EQ(bytes(m2, 52, 28), std::vector<uint8_t>(28, 0)) << "no user name, no handle";
    EXPECT_EQ(m2.body[80], 0);
}

TEST_F(TxTest, StartRequestIs88BytesAndThenTheFirstMessageGoesAsStarted)
{
    api_chan_t &s = slot(2, ZEB_OPE_CLIENT);
    s.usrhdl = 17;
    // A real time-out has to reach the ACP, so the start goes out at once as a request of its own.
    // With -1, as on channel 4 below, the start stays local.
    ASSERT_EQ(zeb_start_tx(2, 0, 5000, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    const req_t &st = g_sent[0];
    EXPECT_EQ(st.evt, (uint32_t)API_EVT_REQ2ACP_START);
    // Here the time-out takes word 52, which moves the name to 56 and the handle to 80. Word 84
    // holds the length of the branch, so 88 bytes are the whole request when there is none.
    ASSERT_EQ(st.body.size(), 88u);
    EXPECT_EQ(bytes(st, 0, 20), header_of(2));
    EXPECT_EQ(st.u32(12), s.tx_seq);
    EXPECT_EQ(st.u32(44), 0x1001u);
    EXPECT_EQ(st.u32(48), 0u);
    EXPECT_EQ(st.u32(52), 5000u);
    EXPECT_EQ(std::string((const char *)st.body.data() + 56), std::string(g->fe_user, strnlen(g->fe_user, 20)));
    EXPECT_EQ(st.u32(80), 17u);
    EXPECT_EQ(st.u32(84), 0u);

    ASSERT_EQ(zeb_send_to_server(2, 0, "x", 1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 2u);
    // The ACP already knows the transaction from the start, which is why the first message goes
    // under a different event than in the implicit case.
    EXPECT_EQ(g_sent[1].evt, (uint32_t)API_EVT_REQ2ACP_MESSAGE_1_STARTED);
    EXPECT_EQ(bytes(g_sent[1], 52, 24), std::vector<uint8_t>(24, 0)) << "user name only in event 9";
    EXPECT_EQ(g_sent[1].u32(76), 17u) << "the first message carries the handle";

    // Time-out -1 on an ordinary client: the ACP learns of it from the
    // first message, which then goes as event 9.
    slot(4, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_start_tx(4, 0, -1, nullptr), ZEB_STS_OK);
    // Still two requests: the start with -1 sent nothing.
    ASSERT_EQ(g_sent.size(), 2u);
    ASSERT_EQ(zeb_send_to_server(4, 0, nullptr, 0, nullptr), ZEB_STS_OK);
    EXPECT_EQ(g_sent.back().evt, (uint32_t)API_EVT_REQ2ACP_MESSAGE_1);
    // A null pointer is allowed when the length is 0. What remains is 80 fixed bytes and the NUL
    // of the empty format.
    EXPECT_EQ(g_sent.back().body.size(), 81u);
}

TEST_F(TxTest, StartWithXidIs228BytesAndCarriesTheBranch)
{
    slot(5, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM);
    zeb_xid_t x;
    std::memset(&x, 0, sizeof x);
    x.formatID = 77;
    x.gtrid_length = 3;
    x.bqual_length = 2;
    std::memcpy(x.data, "gtrbq", 5);
    // Flag 0x2 says that the join argument is a branch; 0x1 would say it is a transaction
    // identifier.
    ASSERT_EQ(zeb_start_tx(5, 0x2, -1, &x), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u) << "a foreign-TM start always goes out";
    const req_t &st = g_sent[0];
    // The 88 bytes of a plain start plus the whole 140-byte branch structure.
    ASSERT_EQ(st.body.size(), 228u);
    EXPECT_EQ(st.u32(52), 0xFFFFFFFFu);
    // The length counts what is in use, not the structure: three 4-byte fields, then 3 and 2 bytes
    // of identifier data, 17 in all.
    EXPECT_EQ(st.u32(84), 12u + 3 + 2);
    EXPECT_EQ(std::memcmp(st.body.data() + 88, &x, sizeof x), 0);

    // The branch goes with the accept too (first 17 bytes, rest zero).
    ASSERT_EQ(zeb_send_to_server(5, 0, "m", 1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(zeb_accept_tx(5, 0, 3), ZEB_STS_OK);
    const req_t &acc = g_sent.back();
    EXPECT_EQ(acc.evt, (uint32_t)API_EVT_REQ2ACP_ACCEPT);
    ASSERT_EQ(acc.body.size(), 200u);
    EXPECT_EQ(acc.u32(52), 3u);
    EXPECT_EQ(acc.u32(56), 17u);
    EXPECT_EQ(std::memcmp(acc.body.data() + 60, &x, 17), 0);
    // The branch field starts at 60 and is 140 bytes long. After the 17 used bytes come 123 more,
    // from 77 on, which must be zero so that nothing left in memory travels with them.
    EXPECT_EQ(bytes(acc, 77, 123), std::vector<uint8_t>(123, 0));
}

TEST_F(TxTest, XidLengthsAreBounded)
{
    // Each part may be at most 64 bytes, tested one by one. The last row shows why the sum alone
    // is not enough: 0xFFFFFFFF + 2 wraps to 1 in 32 bits and would look like a short branch.
    struct {
        uint32_t g, b;
        bool ok;
    } rows[] = {{64, 64, true}, {0, 0, true}, {65, 0, false}, {0, 65, false}, {64, 65, false},
                {1000, 0, false}, {0xFFFFFFFFu, 2, false}};
    for (const auto &r : rows) {
        zeb_xid_t x;
        std::memset(&x, 0, sizeof x);
        x.formatID = 1;
        x.gtrid_length = r.g;
        x.bqual_length = r.b;
        EXPECT_EQ(api__xid_valid(&x) != 0, r.ok) << r.g << "/" << r.b;
        // A fresh slot for each row, because a start that succeeded would make the next one fail
        // for an active transaction.
        slot(6, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM);
        g_sent.clear();
        EXPECT_EQ(zeb_start_tx(6, 0x2, -1, &x), r.ok ? ZEB_STS_OK : ZEB_STS_INVJOINTXID) << r.g << "/" << r.b;
        EXPECT_EQ(g_sent.size(), r.ok ? 1u : 0u);
    }
    zeb_xid_t none;
    std::memset(&none, 0, sizeof none);
    none.formatID = -1;
    // The lengths of a null branch are not looked at, so even 500 passes.
    none.gtrid_length = 500;
    EXPECT_TRUE(api__xid_valid(&none));
}

TEST_F(TxTest, StartRefusals)
{
    zeb_xid_t none;
    std::memset(&none, 0, sizeof none);
    none.formatID = -1;
    zeb_tid_t join{};
    // The refusals go by argument, channel kind and join. The last two rows are valid: an ordinary
    // client may pass a null branch or a pointer of -1, and both count as no join.
    struct {
        const char *what;
        int ch;
        uint32_t chflags;
        uint32_t flags;
        const void *join;
        zeb_status_t sts;
    } rows[] = {
        {"channel 0", 0, ZEB_OPE_CLIENT, 0, nullptr, ZEB_STS_INVCHANNEL},
        {"channel 1025", 1025, ZEB_OPE_CLIENT, 0, nullptr, ZEB_STS_INVCHANNEL},
        {"flags 8", 2, ZEB_OPE_CLIENT, 8, nullptr, ZEB_STS_INVFLAGS},
        {"server", 2, ZEB_OPE_SERVER, 0, nullptr, ZEB_STS_INVOP4SRV},
        {"foreign without join", 2, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 0, nullptr, ZEB_STS_INVJOINTXID},
        {"foreign join without kind", 2, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 0, &join, ZEB_STS_INVFLAGS},
        {"foreign xid of none", 2, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 2, &none, ZEB_STS_INVJOINTXID},
        {"join tid on ordinary client", 2, ZEB_OPE_CLIENT, 1, &join, ZEB_STS_INVJOINTXID},
        {"xid of none on ordinary client", 2, ZEB_OPE_CLIENT, 2, &none, ZEB_STS_OK},
        {"-1 as no join", 2, ZEB_OPE_CLIENT, 0, (const void *)(intptr_t)-1, ZEB_STS_OK},
    };
    for (const auto &r : rows) {
        slot(2, r.chflags);
        EXPECT_EQ(zeb_start_tx(r.ch, r.flags, -1, r.join), r.sts) << r.what;
    }
    slot(2, ZEB_OPE_CLIENT);
    // The slot stays in use but its open is not complete, which is reported differently from a
    // channel number out of range.
    g->chan[2].opened = 0;
    EXPECT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_CHANOTOPE);
    slot(2, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
    EXPECT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_TRAALRSTA);
}

TEST_F(TxTest, SendRefusals)
{
    // The format %ULa%UWb%5Cc describes 4 + 2 + 5 = 11 bytes. Ten are too few, 11 fit, 16 still
    // pass as trailing padding of a structure, and 17 do not.
    struct {
        const char *what;
        uint32_t chflags;
        uint32_t flags;
        uint32_t len;
        const char *fmt;
        zeb_status_t sts;
    } rows[] = {
        {"server", ZEB_OPE_SERVER, 0, 4, nullptr, ZEB_STS_INVOP4SRV},
        {"flags 32", ZEB_OPE_CLIENT, 32, 4, nullptr, ZEB_STS_INVFLAGS},
        {"forget without accept", ZEB_OPE_CLIENT, 0x10, 4, nullptr, ZEB_STS_INVFLAGS},
        {"forget on foreign", ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 0x11, 4, nullptr, ZEB_STS_INVFLAGS},
        {"foreign without branch", ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 0, 4, nullptr, ZEB_STS_INVJOINTXID},
        {"64001 bytes", ZEB_OPE_CLIENT, 0, 64001, nullptr, ZEB_STS_INVMSGLEN},
        {"unsizable format", ZEB_OPE_CLIENT, 0, 4, "%FNf", ZEB_STS_INVMSGFMT},
        {"short for format", ZEB_OPE_CLIENT, 0, 10, "%ULa%UWb%5Cc", ZEB_STS_INVDSDEF},
        {"past the padding", ZEB_OPE_CLIENT, 0, 17, "%ULa%UWb%5Cc", ZEB_STS_INVDSDEF},
        {"exact format", ZEB_OPE_CLIENT, 0, 11, "%ULa%UWb%5Cc", ZEB_STS_OK},
        {"padded format", ZEB_OPE_CLIENT, 0, 16, "%ULa%UWb%5Cc", ZEB_STS_OK},
        {"explicit start", ZEB_OPE_CLIENT | ZEB_OPE_EXPLICIT_START, 0, 4, nullptr, ZEB_STS_INVIMPLCTSTRT},
    };
    // Static, which keeps 64001 bytes off the stack and fills them with zeros.
    static uint8_t data[64001];
    for (const auto &r : rows) {
        slot(3, r.chflags);
        g_sent.clear();
        EXPECT_EQ(zeb_send_to_server(3, r.flags, data, r.len, r.fmt), r.sts) << r.what;
        // A refused send must leave no request behind, and an accepted one leaves exactly one,
        // since the implicit start travels inside the first message.
        EXPECT_EQ(g_sent.size(), r.sts == ZEB_STS_OK ? 1u : 0u) << r.what;
        if (r.sts == ZEB_STS_OK && r.fmt != nullptr) {
            // The format begins at byte 80 and ends with its own NUL, where std::string stops
            // reading; the data follows.
            EXPECT_EQ(std::string((const char *)g_sent[0].body.data() + 80), r.fmt);
        }
    }
    std::string long_fmt(8192, 'x');
    slot(3, ZEB_OPE_CLIENT);
    EXPECT_EQ(zeb_send_to_server(3, 0, data, 4, long_fmt.c_str()), ZEB_STS_INVMSGFMT);
    // A null pointer is refused only because the length is not 0; an empty message may pass one.
    EXPECT_EQ(zeb_send_to_server(3, 0, nullptr, 4, nullptr), ZEB_STS_INVARGPTR);

    // With EXPLICIT_START the send works once the transaction was started.
    slot(3, ZEB_OPE_CLIENT | ZEB_OPE_EXPLICIT_START);
    // With a time-out of -1 this start sends nothing, yet it satisfies EXPLICIT_START, so the send
    // below is the only request.
    ASSERT_EQ(zeb_start_tx(3, 0, -1, nullptr), ZEB_STS_OK);
    g_sent.clear();
    EXPECT_EQ(zeb_send_to_server(3, 0, data, 4, nullptr), ZEB_STS_OK);
    EXPECT_EQ(g_sent.size(), 1u);
}

// A send or reply that cannot reach its transaction any more says why
// instead of claiming success; a broadcast too.
TEST_F(TxTest, ClosePendingOrRejectedChannelRefusesToSend)
{
    slot(2, ZEB_OPE_CLIENT).close_pending = 1;
    EXPECT_EQ(zeb_send_to_server(2, 0, "a", 1, nullptr), ZEB_STS_CLOSEPEND);
    EXPECT_EQ(zeb_broadcast_event(2, 0, "a", 1, 9, nullptr, nullptr), ZEB_STS_CLOSEPEND);

    api_chan_t &c = slot(3, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_send_to_server(3, 0, "a", 1, nullptr), ZEB_STS_OK);
    // Sets by hand the mark of a rejected transaction while it is still active on the channel. The
    // next send must not quietly begin a new transaction in its place.
    c.rejected = 1;
    EXPECT_EQ(zeb_send_to_server(3, 0, "b", 1, nullptr), ZEB_STS_ABORT);

    server_in_tx(4).close_pending = 1;
    EXPECT_EQ(zeb_reply_to_client(4, 0, "r", 1, nullptr), ZEB_STS_CLOSEPEND);
    EXPECT_EQ(g_sent.size(), 1u) << "only the first send went out";
}

TEST_F(TxTest, TidBlockIsUsedUpThenANewOneIsAsked)
{
    g->tid_block.w[6] = 33; // a block based at 32 with mask 15, as taken
    g->tid_mask = 15;
    slot(2, ZEB_OPE_CLIENT);
    std::vector<uint32_t> used;
    // Fifteen starts use 33 to 47, the last being 32 + mask 15. The base 32 itself is never handed
    // out, as it would be the identifier with no bits set under the mask.
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
        used.push_back(g->chan[2].tid.w[6]);
        // The accept ends the transaction so that the channel can start another in the next round.
        // Each one also queues an accepted message, which nobody reads here and clear_slot()
        // removes later.
        ASSERT_EQ(zeb_accept_tx(2, 0, 0), ZEB_STS_OK);
    }
    EXPECT_EQ(used.front(), 33u);
    EXPECT_EQ(used.back(), 47u);
    EXPECT_TRUE(g_sent.empty()) << "no request while the block lasts, and nothing sent for empty transactions";

    // Answers are switched on only now, after the old block is used up, so the request below must
    // come from this one start.
    g_answer_tid = true;
    g_block_base = 0x200;
    g_block_mask = 0xFF;
    ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_REQ2ACP_GETTID);
    // The request is only the 20-byte header, and its words for channel and sequence are zero
    // because the identifiers are for the whole process and not for one channel.
    ASSERT_EQ(g_sent[0].body.size(), 20u);
    EXPECT_EQ(g_sent[0].u32(8), 0u);
    EXPECT_EQ(g_sent[0].u32(12), 0u);
    EXPECT_EQ(g_sent[0].u32(16), 0u);
    // The new base is 0x200, and the first identifier is again one above it.
    EXPECT_EQ(g->chan[2].tid.w[6], 0x201u);
    EXPECT_EQ(g->chan[2].tid.w[0], 0xABu);
    EXPECT_EQ(g->tid_mask, 0xFFu);
}

// The ACP hands out identifier blocks of its own incarnation: after the
// library re-attaches to another ACP, what was left of the old block is
// not used, and the first transaction asks the new ACP for a block.
TEST_F(TxTest, ReattachToAnotherAcpDropsTheOldTidBlock)
{
    slot(2, ZEB_OPE_CLIENT);
    // Marks the old block in a word that the fake ACP leaves zero. Word 6 alone would not show
    // whether the rest of the identifier was replaced too.
    g->tid_block.w[5] = 0x11;
    g->tid_block.w[6] = 0x1001; // mask 0xFFF: 4094 identifiers left
    detach_from_dead_acp();
    g_answer_tid = true;
    g_block_base = 0x4000;
    g_block_mask = 0x1FFF;
    ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_REQ2ACP_GETTID);
    EXPECT_EQ(g->chan[2].tid.w[6], 0x4001u);
    EXPECT_EQ(g->chan[2].tid.w[5], 0u) << "the new ACP's block, not the old one's";
    EXPECT_EQ(g->tid_mask, 0x1FFFu);
}

TEST_F(TxTest, AcceptWithNothingSentCommitsLocally)
{
    api_chan_t &s = slot(2, ZEB_OPE_CLIENT);
    s.usrhdl = 31;
    ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
    // Copied before the accept, because the slot's transaction is over afterwards and the message
    // must still name the old identifier.
    zeb_tid_t tid = s.tid;
    ASSERT_EQ(zeb_accept_tx(2, 0, 0), ZEB_STS_OK);
    EXPECT_TRUE(g_sent.empty()) << "nothing reaches the ACP";
    EXPECT_FALSE(s.tx_active);

    // The channel list ends with 0.
    zeb_channel_t list[2] = {2, 0};
    zeb_channel_t got = 0;
    uint32_t buf[2] = {0, 0};
    zeb_msgsb_t sb;
    ASSERT_EQ(zeb_receive_message(&got, 0, list, buf, sizeof buf, 0, &sb), ZEB_STS_OK);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_accepted);
    EXPECT_EQ(sb.usrhdl, 31u);
    EXPECT_EQ(std::memcmp(&sb.tid, &tid, sizeof tid), 0);
    // Although the ACP was never involved, the application gets a normal accepted message, made by
    // the library itself, with a status that tells of the local commit.
    EXPECT_EQ(buf[0], (uint32_t)ZEB_STS_SYNCHCOMM);
}

TEST_F(TxTest, ServerAcceptRules)
{
    // Before the prepare: posted, once.
    server_in_tx(2);
    // The server may accept before the ACP has asked for its vote. The library then only remembers
    // the accept and its reason, 5.
    EXPECT_EQ(zeb_accept_tx(2, 0, 5), ZEB_STS_OK);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(zeb_accept_tx(2, 0, 5), ZEB_STS_TXALRACC);
    EXPECT_EQ(zeb_reply_to_client(2, 0, "r", 1, nullptr), ZEB_STS_TXALRACC);
    EXPECT_EQ(zeb_reject_tx(2, 0, 0), ZEB_STS_TXALRACC);
    // The rule against replying after an accept holds only while it is enforced; switched off, the
    // same call succeeds.
    api_test_set_accept_enforced(0);
    EXPECT_EQ(zeb_reply_to_client(2, 0, "r", 1, nullptr), ZEB_STS_OK);
    api_test_set_accept_enforced(1);

    // The prepare arrives: the posted accept goes out with its reason.
    g_sent.clear();
    api_chan_t &s = g->chan[2];
    // The receive call below is what handles the prepare: it takes the message, sends the
    // remembered accept and then finds nothing to return, hence the time-out.
    feed_status(2, kSeq, zeb_mt_prepare, s.tid, ZEB_STS_OK);
    zeb_channel_t got = 0;
    uint8_t buf[16];
    zeb_msgsb_t sb;
    EXPECT_EQ(zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb), ZEB_STS_TIMOUT)
        << "the prepare is not returned";
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_SRV2ACP_ACCEPT);
    // The reason given with the early accept has been kept until now.
    EXPECT_EQ(g_sent[0].u32(52), 5u);
    EXPECT_EQ(g_sent[0].u32(56), 0u) << "no branch";

    // The outcome schedules the acknowledgement, sent at the next receive.
    zeb_tid_t tid = s.tid;
    feed_status(2, kSeq, zeb_mt_accepted, tid, ZEB_STS_OK);
    ASSERT_EQ(zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb), ZEB_STS_OK);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_accepted);
    // The accepted message has been returned but not yet acknowledged, so the application can act
    // on the outcome before the ACP hears that it was received. The next receive sends the
    // acknowledgement.
    ASSERT_EQ(g_sent.size(), 1u);
    (void)zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].evt, (uint32_t)API_EVT_SRV2ACP_ACKTX);
    // An acknowledgement is the 20-byte header and the 28-byte identifier, nothing else.
    ASSERT_EQ(g_sent[1].body.size(), 48u);
    EXPECT_EQ(std::memcmp(g_sent[1].body.data() + 20, &tid, sizeof tid), 0);
    EXPECT_EQ(g->pending_srv_acks, 0u);
}

TEST_F(TxTest, ImpliedAndExplicitPrepare)
{
    zeb_channel_t got = 0;
    uint8_t buf[16];
    zeb_msgsb_t sb;
    // Without EXPLICIT_ACCEPT the prepare accepts at once and is not seen.
    server_in_tx(2);
    // A plain server never has to vote: the receive accepts in its name, so one request goes out
    // though nobody called zeb_accept_tx().
    feed_status(2, kSeq, zeb_mt_prepare, g->chan[2].tid, ZEB_STS_OK);
    EXPECT_EQ(zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb), ZEB_STS_TIMOUT);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_SRV2ACP_ACCEPT);

    // EXPLICIT_PREPARE: the prepare is returned and the accept goes at the
    // start of the next receive.
    g_sent.clear();
    server_in_tx(3, ZEB_OPE_EXPLICIT_PREPARE);
    feed_status(3, kSeq, zeb_mt_prepare, g->chan[3].tid, ZEB_STS_OK);
    ASSERT_EQ(zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb), ZEB_STS_OK);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_prepare);
    // The accept is still held back here, which leaves the server the time until its next receive
    // to do its work or to reject.
    EXPECT_TRUE(g_sent.empty());
    (void)zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_SRV2ACP_ACCEPT);

    // EXPLICIT_ACCEPT alone: nothing happens until the server accepts.
    g_sent.clear();
    server_in_tx(4, ZEB_OPE_EXPLICIT_ACCEPT);
    feed_status(4, kSeq, zeb_mt_prepare, g->chan[4].tid, ZEB_STS_OK);
    (void)zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 0, &sb);
    EXPECT_TRUE(g_sent.empty());
    // The prepare has already arrived, so this accept is sent at once instead of being remembered,
    // with its flags and reason unchanged.
    ASSERT_EQ(zeb_accept_tx(4, 0x2, 8), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].u32(48), 2u);
    EXPECT_EQ(g_sent[0].u32(52), 8u);
}

TEST_F(TxTest, AcceptRefusals)
{
    slot(2, ZEB_OPE_CLIENT);
    EXPECT_EQ(zeb_accept_tx(2, 0, 0), ZEB_STS_TXNOTACT);
    ASSERT_EQ(zeb_send_to_server(2, 0, "a", 1, nullptr), ZEB_STS_OK);
    EXPECT_EQ(zeb_accept_tx(2, 1, 0), ZEB_STS_INVFLAGS) << "forget is for servers";
    server_in_tx(3);
    EXPECT_EQ(zeb_accept_tx(3, 4, 0), ZEB_STS_INVFLAGS);
    EXPECT_EQ(zeb_accept_tx(-1, 0, 0), ZEB_STS_OK) << "an XA manager decides";

    // A send with accept on a client: the accept carries no flags, and
    // forget (0x10) is accepted as a server-side matter.
    slot(4, ZEB_OPE_CLIENT);
    g_sent.clear();
    // 0x11 is forget (0x10) together with accept (0x1); forget alone is refused. The result is two
    // requests, the message and then the accept.
    ASSERT_EQ(zeb_send_to_server(4, 0x11, "a", 1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].evt, (uint32_t)API_EVT_REQ2ACP_ACCEPT);
    EXPECT_EQ(g_sent[1].u32(48), 0u);
    EXPECT_FALSE(g->chan[4].tx_active);
}

TEST_F(TxTest, ReplyFlagsAndAccept)
{
    // The accept's flags are the reply's flags shifted right by one, with bit 0x1 dropped: 3 gives
    // 1 and 7 gives 3. A 4 is first completed to 5 and so gives 2. Bit 0x2 is valid only together
    // with 0x1.
    struct {
        uint32_t chflags;
        uint32_t flags;
        zeb_status_t sts;
        uint32_t accept_flags; // ~0: no accept sent
    } rows[] = {
        {0, 0, ZEB_STS_OK, ~0u},
        {0, 1, ZEB_STS_OK, 0},
        {0, 3, ZEB_STS_OK, 1},
        {0, 4, ZEB_STS_OK, 2}, // 0x4 implies 0x1 without EXPLICIT_ACCEPT
        {0, 7, ZEB_STS_OK, 3},
        {ZEB_OPE_EXPLICIT_ACCEPT, 4, ZEB_STS_INVFLAGS, ~0u},
        {0, 2, ZEB_STS_INVFLAGS, ~0u},
        {0, 8, ZEB_STS_INVFLAGS, ~0u},
    };
    for (const auto &r : rows) {
        server_in_tx(2, r.chflags);
        g->chan[2].prepare_received = 1; // the accept goes out at once
        g_sent.clear();
        EXPECT_EQ(zeb_reply_to_client(2, r.flags, "r", 1, nullptr), r.sts) << r.flags;
        if (r.sts != ZEB_STS_OK)
            continue;
        ASSERT_GE(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_SRV2ACP_REPLY);
        // The reply carries the completed flags, so a 4 from the caller arrives as 5.
        EXPECT_EQ(g_sent[0].u32(52), r.flags | ((r.flags & 4) ? 1u : 0u));
        if (r.accept_flags == ~0u) {
            EXPECT_EQ(g_sent.size(), 1u);
        } else {
            ASSERT_EQ(g_sent.size(), 2u);
            EXPECT_EQ(g_sent[1].u32(48), r.accept_flags);
        }
    }
    slot(3, ZEB_OPE_CLIENT);
    EXPECT_EQ(zeb_reply_to_client(3, 0, "r", 1, nullptr), ZEB_STS_INVOP4CLI);
    slot(3, ZEB_OPE_SERVER);
    // An open server channel without a transaction has nobody to reply to, which is a different
    // status from using a client channel.
    EXPECT_EQ(zeb_reply_to_client(3, 0, "r", 1, nullptr), ZEB_STS_TXNOTACT);
}

TEST_F(TxTest, ReplyCompressionAndTheClientInflates)
{
    // The 200 pieces of six characters make 1200 bytes, well above this threshold, and repeat
    // enough to shrink.
    g->reply_threshold = 128;
    g->reply_level = -1;
    std::string data;
    for (int i = 0; i < 200; ++i)
        data += "row " + std::to_string(i % 7) + ";";
    server_in_tx(2);
    // Compressed data cannot be described by a format, so a reply above the threshold that has one
    // is refused and nothing is sent.
    EXPECT_EQ(zeb_reply_to_client(2, 0, data.data(), (uint32_t)data.size(), "%ULa"), ZEB_STS_Z_MSGFMT);
    ASSERT_EQ(zeb_reply_to_client(2, 0, data.data(), (uint32_t)data.size(), nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    const req_t r = g_sent[0]; // a copy: more requests follow
    ASSERT_EQ(r.body.size() > 57, true);
    EXPECT_EQ(r.u32(20), 1u) << "compressed flag";
    EXPECT_EQ(r.body[56], 0) << "empty format";
    // A reply has 56 fixed bytes, then the format's NUL, so the packed data begins at 57.
    uint32_t packed = (uint32_t)r.body.size() - 57;
    EXPECT_LT(packed, data.size());
    std::vector<uint8_t> out(data.size());
    // On entry the size of the buffer, on return the number of bytes written. The buffer holds
    // exactly the original size, so a longer result would make uncompress() fail.
    uLongf n = out.size();
    ASSERT_EQ(uncompress(out.data(), &n, r.body.data() + 57, packed), Z_OK);
    EXPECT_EQ(std::string((const char *)out.data(), n), data);

    // A short reply with a format is not compressed.
    server_in_tx(3);
    ASSERT_EQ(zeb_reply_to_client(3, 0, "abcd", 4, "%ULa"), ZEB_STS_OK);
    EXPECT_EQ(g_sent.back().u32(20), 0u);

    // The same compressed bytes as the ACP delivers them come back whole.
    slot(4, ZEB_OPE_CLIENT);
    // The send gives channel 4 an active transaction, whose identifier the reply below must carry
    // to be delivered.
    ASSERT_EQ(zeb_send_to_server(4, 0, "q", 1, nullptr), ZEB_STS_OK);
    feed(4, kSeq, zeb_mt_reply, g->chan[4].tid, r.body.data() + 57, packed, 1);
    std::vector<char> buf(data.size() + 10);
    zeb_channel_t got = 0;
    zeb_msgsb_t sb;
    zeb_channel_t list[2] = {4, 0};
    ASSERT_EQ(zeb_receive_message(&got, 0, list, buf.data(), (uint32_t)buf.size(), 0, &sb), ZEB_STS_OK);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_reply);
    // The length reported is that of the inflated data, 1200, not that of the bytes fed in.
    ASSERT_EQ(sb.msglen, data.size());
    EXPECT_EQ(std::string(buf.data(), sb.msglen), data);
}

TEST_F(TxTest, RejectSendsOnlyWhatTheAcpKnowsAndDropsLateReplies)
{
    // Nothing sent: the reject stays local.
    slot(2, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(zeb_reject_tx(2, 0, 4), ZEB_STS_OK);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(zeb_reject_tx(2, 0, 4), ZEB_STS_TXNOTACT);

    // After a message: 204 bytes, and the transaction's late reply and its
    // rejected answer never reach the application.
    slot(3, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_send_to_server(3, 0, "a", 1, nullptr), ZEB_STS_OK);
    // Kept because the slot gets a new identifier with the next transaction, while the late
    // messages below must still name this one.
    zeb_tid_t tid = g->chan[3].tid;
    EXPECT_EQ(zeb_reject_tx(3, 2, 4), ZEB_STS_INVFLAGS);
    // Calls the inner routine directly, since zeb_reject_tx() has no argument for the fourth
    // value, which is expected in word 56.
    ASSERT_EQ(api_reject_tx_body(3, 1, -9, 0x77), ZEB_STS_OK);
    const req_t &rj = g_sent.back();
    EXPECT_EQ(rj.evt, (uint32_t)API_EVT_REQ2ACP_REJECT);
    ASSERT_EQ(rj.body.size(), 204u);
    EXPECT_EQ(std::memcmp(rj.body.data() + 20, &tid, sizeof tid), 0);
    EXPECT_EQ(rj.u32(48), 1u);
    EXPECT_EQ(rj.u32(52), (uint32_t)-9);
    EXPECT_EQ(rj.u32(56), 0x77u);
    EXPECT_EQ(rj.u32(60), 0u);
    EXPECT_FALSE(g->chan[3].tx_active);

    feed(3, kSeq, zeb_mt_reply, tid, "late", 4);
    feed_status(3, kSeq, zeb_mt_rejected, tid, ZEB_STS_REQABOTX);
    // Begins the next transaction while the old one's messages are still queued. Channel and
    // sequence number are the same for both, so only the identifier can tell the late reply from
    // the new one.
    ASSERT_EQ(zeb_send_to_server(3, 0, "b", 1, nullptr), ZEB_STS_OK) << "the next transaction";
    feed(3, kSeq, zeb_mt_reply, g->chan[3].tid, "new", 3);
    zeb_channel_t got = 0;
    char buf[16] = {};
    zeb_msgsb_t sb;
    zeb_channel_t list[2] = {3, 0};
    ASSERT_EQ(zeb_receive_message(&got, 0, list, buf, sizeof buf, 0, &sb), ZEB_STS_OK);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_reply);
    EXPECT_EQ(std::string(buf, sb.msglen), "new");
    // Nothing more is queued: the old messages were dropped and not merely passed over.
    EXPECT_EQ(zeb_receive_message(&got, 0, list, buf, sizeof buf, 0, &sb), ZEB_STS_TIMOUT);
}

TEST_F(TxTest, ForeignTmPrepareAndClientAcknowledgement)
{
    slot(2, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_send_to_server(2, 0, "a", 1, nullptr), ZEB_STS_OK);
    EXPECT_EQ(zeb_prepare_tx(2, 0, 0, nullptr, 0), ZEB_STS_NOTNESTEDTX);

    slot(3, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM);
    zeb_tid_t join{};
    join.w[0] = 0x99;
    ASSERT_EQ(zeb_start_tx(3, 0x1, -1, &join), ZEB_STS_OK);
    // Joining by transaction identifier still gives the channel a branch, made by the library, so
    // that the prepare below has one to carry.
    EXPECT_EQ(g->chan[3].xid.formatID, 667);
    static uint8_t big[2049];
    EXPECT_EQ(zeb_prepare_tx(3, 0, 0, big, 2049), ZEB_STS_INVMSGLEN);
    EXPECT_EQ(zeb_prepare_tx(3, 1, 0, big, 1), ZEB_STS_INVFLAGS);
    g_sent.clear();
    // Send with accept on a foreign-TM channel prepares instead.
    ASSERT_EQ(zeb_send_to_server(3, 0x1, "m", 1, nullptr), ZEB_STS_OK);
    // The message and then a prepare. The outcome belongs to the foreign manager, so the accept
    // flag does not commit here.
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].evt, (uint32_t)API_EVT_REQ2ACP_PREPARE);
    // The inner routine again, as zeb_prepare_tx() does not take the last value, found in word
    // 200.
    ASSERT_EQ(api_prepare_tx_body(3, 0, 6, "pp", 2, 0x42), ZEB_STS_OK);
    const req_t &p = g_sent.back();
    // 56 bytes up to the branch, 140 for the branch, two words and two bytes of data: 56 + 140 + 8
    // + 2 = 206.
    ASSERT_EQ(p.body.size(), 206u);
    EXPECT_EQ(p.u32(52), 6u);
    EXPECT_EQ(std::memcmp(p.body.data() + 56, &g->chan[3].xid, sizeof(zeb_xid_t)), 0);
    EXPECT_EQ(p.u32(196), 2u);
    EXPECT_EQ(p.u32(200), 0x42u);
    EXPECT_EQ(std::string((const char *)p.body.data() + 204, 2), "pp");
    EXPECT_TRUE(g->chan[3].tx_active) << "a prepare leaves the transaction active";

    // The outcome makes an acknowledgement (event 13) pending; it goes
    // before the next joined start.
    zeb_tid_t tid = g->chan[3].tid;
    // Puts the slot by hand into the state an outcome leaves: transaction over, acknowledgement
    // owed.
    g->chan[3].tx_active = 0;
    g->chan[3].ack_pending = 1;
    g_sent.clear();
    ASSERT_EQ(zeb_start_tx(3, 0x1, -1, &join), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].evt, (uint32_t)API_EVT_REQ2ACP_ACKTX);
    ASSERT_EQ(g_sent[0].body.size(), 48u);
    // The acknowledgement names the finished transaction. Sent after the start, it would find the
    // slot already holding the new identifier.
    EXPECT_EQ(std::memcmp(g_sent[0].body.data() + 20, &tid, sizeof tid), 0);
    EXPECT_EQ(g_sent[1].evt, (uint32_t)API_EVT_REQ2ACP_START);
}

TEST_F(TxTest, GetTid)
{
    slot(2, ZEB_OPE_CLIENT);
    zeb_tid_t t;
    EXPECT_EQ(zeb_get_tid(2, 0, &t), ZEB_STS_TXNOTACT);
    EXPECT_EQ(zeb_get_tid(2, 0, nullptr), ZEB_STS_INVARGPTR);
    ASSERT_EQ(zeb_start_tx(2, 0, -1, nullptr), ZEB_STS_OK);
    ASSERT_EQ(zeb_get_tid(2, 1, &t), ZEB_STS_OK);
    EXPECT_EQ(std::memcmp(&t, &g->chan[2].tid, sizeof t), 0);
    EXPECT_EQ(zeb_get_tid(-1, 0, &t), ZEB_STS_NOXACHAN);
    // Saved and put back, so that the check runs against a library that looks as if it had never
    // started.
    const uint32_t started = g->started;
    g->started = 0;
    EXPECT_EQ(zeb_get_tid(2, 0, &t), ZEB_STS_INVCHANNEL) << "no start-up here";
    g->started = started;
}

// Without credit a NONBLOCK_SEND channel is told at once, after the
// request for credit went out; a broadcast with a time-out gives up.
TEST_F(TxTest, CreditWaitWouldBlockAndTimesOut)
{
    api_chan_t &s = slot(2, ZEB_OPE_CLIENT | ZEB_OPE_NONBLOCK_SEND);
    s.fac_id = kDryFac;
    EXPECT_EQ(zeb_send_to_server(2, 0, "a", 1, nullptr), ZEB_STS_WOULDBLOCK);
    EXPECT_EQ(g_credit_reqs, 1u);
    EXPECT_TRUE(g_sent.empty());
    // Credit is checked before the transaction begins, so a caller told to try again has nothing
    // to undo and has used up no identifier.
    EXPECT_FALSE(s.tx_active) << "nothing started";

    // A broadcast asks for its own direction's credit once; the request
    // stays pending for the next caller.
    api_chan_t &t = slot(3, ZEB_OPE_CLIENT);
    t.fac_id = kDryFac;
    g_credit_reqs = 0;
    // The time-out of 0 makes the wait end at once. The request counted below is a new one,
    // although the send above had already asked, because broadcasts have a credit of their own.
    EXPECT_EQ(zeb_ext_broadcast_event(3, 0, "b", 1, 3, nullptr, nullptr, 0), ZEB_STS_TIMOUT);
    EXPECT_EQ(g_credit_reqs, 1u);
    // Another channel of the same facility and direction shares the request that is still open, so
    // none is added. The channel's NONBLOCK_SEND turns the result into WOULDBLOCK.
    EXPECT_EQ(zeb_broadcast_event(2, 0, "b", 1, 3, nullptr, nullptr), ZEB_STS_WOULDBLOCK);
    EXPECT_EQ(g_credit_reqs, 1u);
    EXPECT_TRUE(g_sent.empty());

    // The ACP's grant, once queued, lets the send go.
    const uint32_t dir = fct_fctl_fe_to_tr;
    slot(2, ZEB_OPE_CLIENT | ZEB_OPE_NONBLOCK_SEND).fac_id = kDryFac;
    // The payload is the direction being granted, and the message is addressed to a channel of the
    // dry facility. It carries an empty identifier because credit belongs to no transaction.
    feed(2, kSeq, zeb_mt_credit, zeb_tid_t{}, &dir, 4);
    EXPECT_EQ(zeb_send_to_server(2, 0, "a", 1, nullptr), ZEB_STS_OK);
    EXPECT_EQ(g_sent.size(), 1u);
}

// ---- broadcasts and settings --------------------------------------------

TEST_F(TxTest, BroadcastHeaderAndRefusals)
{
    slot(2, ZEB_OPE_CLIENT);
    EXPECT_EQ(zeb_broadcast_event(2, 0, "e", 1, 251, nullptr, nullptr), ZEB_STS_INVEVTNUM);
    EXPECT_EQ(zeb_broadcast_event(2, 1, "e", 1, 7, nullptr, nullptr), ZEB_STS_INVFLAGS);
    EXPECT_EQ(zeb_broadcast_event(2, 0, "e", 64001, 7, nullptr, nullptr), ZEB_STS_INVMSGLEN);
    EXPECT_TRUE(g_sent.empty());
    const char *rcp = "a-recipient-name-longer-than-31-characters";
    // The limit on event numbers applies to the low byte: 251 was refused above, while 256 + 7 =
    // 263 passes and arrives as 7.
    ASSERT_EQ(zeb_broadcast_event(2, 0, "evdata", 6, 256 + 7, rcp, nullptr), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    const req_t &b = g_sent[0];
    EXPECT_EQ(b.evt, (uint32_t)API_EVT_REQ2ACP_BROADCAST);
    // 64 fixed bytes, the NUL of the empty format and six bytes of data. The recipient takes bytes
    // 32 to 63.
    ASSERT_EQ(b.body.size(), 64u + 1 + 6);
    EXPECT_EQ(bytes(b, 0, 20), header_of(2));
    EXPECT_EQ(b.u32(20), 0u);
    EXPECT_EQ(b.u32(24), 0u);
    EXPECT_EQ(b.u32(28), 7u) << "only the low byte travels";
    // The name is cut to 31 characters, which leaves byte 63 for the NUL.
    EXPECT_EQ(std::string((const char *)b.body.data() + 32), std::string(rcp, 31));
    EXPECT_EQ(b.body[63], 0);
    EXPECT_EQ(b.body[64], 0);
    EXPECT_EQ(std::string((const char *)b.body.data() + 65, 6), "evdata");
    EXPECT_FALSE(g->chan[2].tx_active) << "a broadcast carries no transaction";

    server_in_tx(3);
    ASSERT_EQ(zeb_ext_broadcast_event(3, 0, nullptr, 0, 9, nullptr, nullptr, 100), ZEB_STS_OK);
    EXPECT_EQ(g_sent.back().evt, (uint32_t)API_EVT_SRV2ACP_BROADCAST);
    // No recipient is sent as an empty name.
    EXPECT_EQ(std::string((const char *)g_sent.back().body.data() + 32), "");

    g->event_threshold = 10;
    std::string big(400, 'z');
    // The format fits the 400 bytes exactly and is still refused, because data above the threshold
    // would be compressed. Without a format the same data goes.
    EXPECT_EQ(zeb_broadcast_event(2, 0, big.data(), 400, 1, nullptr, "%400Cc"), ZEB_STS_Z_MSGFMT);
    ASSERT_EQ(zeb_broadcast_event(2, 0, big.data(), 400, 1, nullptr, nullptr), ZEB_STS_OK);
    EXPECT_EQ(g_sent.back().u32(20), 1u);
    EXPECT_LT(g_sent.back().body.size(), 64u + 1 + 400);
}

TEST_F(TxTest, UserHandleContextAndWakeup)
{
    api_chan_t &s = slot(2, ZEB_OPE_CLIENT);
    ASSERT_EQ(zeb_set_user_handle(2, 0x1234), ZEB_STS_OK);
    // The time-out of 1000 makes the start go out at once, so the handle can be seen in its
    // request.
    ASSERT_EQ(zeb_start_tx(2, 0, 1000, nullptr), ZEB_STS_OK);
    EXPECT_EQ(g_sent.back().u32(80), 0x1234u) << "the handle goes with the start";
    // The handle went to the ACP with the start, so changing it in the middle of the transaction
    // would leave the two sides with different values.
    EXPECT_EQ(zeb_set_user_handle(2, 0x9999), ZEB_STS_TXACTIVE);
    EXPECT_EQ(s.usrhdl, 0x1234u);
    EXPECT_EQ(zeb_set_user_handle(0, 1), ZEB_STS_INVCHANNEL);
    // Channel 9 is not opened by any test, so it is a valid number without an open channel. The
    // user context calls below report the same channel as invalid instead.
    EXPECT_EQ(zeb_set_user_handle(9, 1), ZEB_STS_CHANOTOPE);

    int mine = 0;
    ASSERT_EQ(zeb_set_user_context(2, &mine), ZEB_STS_OK);
    EXPECT_EQ(zeb_get_user_context(2), &mine);
    EXPECT_EQ(zeb_set_user_context(9, &mine), ZEB_STS_INVCHANNEL);
    EXPECT_EQ(zeb_get_user_context(9), nullptr);
    EXPECT_EQ(zeb_get_user_context(0), nullptr);
    EXPECT_EQ(zeb_get_user_context(1025), nullptr);
    // Released by its closed message: the context is still found.
    s.in_use = 0;
    s.close_pending = 1;
    EXPECT_EQ(zeb_get_user_context(2), &mine);

    static int calls = 0;
    // The plus sign turns the lambda into a plain function pointer, so that it can be compared
    // with the stored one. This works only without captures, which is why the counter is static.
    auto fn = +[]() { ++calls; };
    ASSERT_EQ(zeb_set_wakeup(fn), ZEB_STS_OK);
    EXPECT_EQ(g->wakeup, fn);
    ASSERT_EQ(zeb_set_wakeup(nullptr), ZEB_STS_OK);
    EXPECT_EQ(g->wakeup, nullptr);
}

TEST_F(TxTest, RejectLogKeepsTheLastTenAndCountsOnlyZebRejects)
{
    // The counters belong to the process and may already have moved, so the test compares with the
    // values noted first.
    rsc_prc_cntr_t *c = api__cnt();
    const uint32_t zeb_before = c->api_zebrejectcount;
    const uint32_t next = c->api_rejectnext;
    zeb_tid_t t{};
    const zeb_status_t kinds[3] = {ZEB_STS_SRVABOTX, ZEB_STS_REQABOTX, ZEB_STS_TXTIMOUT};
    // Twelve rejects go two past the ten ring entries and use each of the three statuses four
    // times. Only one of the statuses adds to the ZEB count, so it grows by 4. The last round, i =
    // 11, has identifier 111, channel 2 and status 11 % 3 = 2, the time-out.
    for (uint32_t i = 0; i < 12; ++i) {
        t.w[6] = 100 + i;
        api_LogReject(&t, 1 + (i & 1), (int32_t)i, kinds[i % 3]);
    }
    EXPECT_EQ(c->api_zebrejectcount - zeb_before, 4u);
    EXPECT_EQ(c->api_rejectnext, (next + 12) % 10);
    EXPECT_EQ(c->api_rejecttidlast[6], 111u);
    EXPECT_EQ(c->api_rejectrsnlast, 11u);
    EXPECT_EQ(c->api_rejectchanlast, 2u);
    EXPECT_EQ(c->api_rejectstslast, (uint32_t)ZEB_STS_TXTIMOUT);
    EXPECT_STREQ(c->api_rejecttextlast, "Transaction timed out");
    // The ring entry before the next index is the last one.
    const uint32_t last = (c->api_rejectnext + 9) % 10;
    // The ring is stored as ten separate fields, so their addresses are gathered to be picked by
    // index.
    const uint32_t *tids[10] = {c->api_rejecttid0, c->api_rejecttid1, c->api_rejecttid2, c->api_rejecttid3,
                                c->api_rejecttid4, c->api_rejecttid5, c->api_rejecttid6, c->api_rejecttid7,
                                c->api_rejecttid8, c->api_rejecttid9};
    EXPECT_EQ(tids[last][6], 111u);
    // A long text is cut to 39 characters.
    api_LogReject(&t, 1, 0, ZEB_STS_Z_MSGFMT);
    EXPECT_EQ(std::strlen(c->api_rejecttextlast), 39u);
}

} // namespace

namespace {

TEST_F(TxTest, ErrorTextOfAStatus)
{
    const uint32_t before = api__cnt()->zeb_error_text_succ;
    EXPECT_STREQ(zeb_error_text_v3(ZEB_STS_TXACTIVE), "Transaction is active");
    EXPECT_STREQ(zeb_error_text_v3((zeb_status_t)0x7FFF0000), "Invalid ZEB error code");
    // An unknown code counts as answered too, because the caller still gets a usable text.
    EXPECT_EQ(api__cnt()->zeb_error_text_succ - before, 2u);
}

} // namespace
