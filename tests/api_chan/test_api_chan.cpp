// The channel table from the application's side: the open request's bytes
// against a request written out by hand, the open call's refusals, the
// 1025th open and the reuse of a slot, close, panic close, and the clean-up
// routines of a transaction's and a channel's end.  Requests are captured
// where they would leave for the ACP.
#include "open_golden.h"

#include "api/api_lib.h"
#include "api/api_msg.h"
#include "rsc/rsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using open_golden::get32;

// Drives the channel calls inside the test process and checks the request bytes, the slot fields
// and the counters they leave behind. The fixture installs a hook that copies each outgoing
// request into a list and answers with a status the test can choose, so a failing transport needs
// no real one. The channel table and counters are process-wide: slots are released around each
// test, which is why a first open is expected to get channel 1, while counters keep running and
// are compared with values read beforehand. Tables of rows carry the variants, each row labelled
// in its failure messages.
struct sent_t {
    uint32_t evt;
    std::vector<uint8_t> body;
};

// The list is a function-local static, built on first use and handed out by reference, so the
// plain function capture and the test bodies work on the same object.
std::vector<sent_t> &sent()
{
    static std::vector<sent_t> v;
    return v;
}

// Returned by reference so that a test can assign to the call itself. The value stays in force
// until it is assigned again, and SetUp puts it back to ZEB_STS_OK.
zeb_status_t &send_result()
{
    static zeb_status_t s = ZEB_STS_OK;
    return s;
}

// The bytes are copied because the list is read after the sending call has returned. The request
// is recorded before the status is given back, so a refused send still appears in the list.
zeb_status_t capture(uint32_t evtcod, const void *body, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(body);
    sent().push_back({evtcod, std::vector<uint8_t>(p, p + len)});
    return send_result();
}

// A 4-byte segment with its bounds kept alive by the caller.
zeb_keyseg_t seg(uint32_t type, uint32_t len, uint32_t off, const void *low, const void *high)
{
    return zeb_keyseg_t{type, len, off, low, high};
}

// Each test gets a fresh fixture object but the same global table, so everything a test changes
// there has to be undone by reset_table or by SetUp.
class ApiChanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        api_glo_t *g = api_glo();
        // The start-up may not have given the process a counter block yet.
        static rsc_prc_cntr_t own;
        // The fallback block is static because the global keeps pointing at it after this fixture
        // object is gone. A block already in place is kept, along with its counts.
        if (g->counters == nullptr)
            g->counters = &own;
        reset_table();
        // Cleared after the table, so that nothing recorded while slots are released can be taken
        // for a request of the test.
        sent().clear();
        send_result() = ZEB_STS_OK;
        api_test_set_send_capture(capture);
    }
    void TearDown() override
    {
        // Slots are released while the capture is still installed; the hook goes last.
        reset_table();
        api_test_set_send_capture(nullptr);
    }
    // Slots are released directly and not through zeb_close_channel, which refuses to work once
    // last_calls_done is set. The remaining fields are then put back by hand, since a leftover
    // last_calls_done would make the opens of the next test fail with ZEB_STS_INVCHANNEL.
    static void reset_table()
    {
        api_glo_t *g = api_glo();
        // Channel numbers index the table directly and run from 1 to ZEB_MAX_CHANNELS inclusive; 0
        // is not a channel.
        for (uint32_t i = 1; i <= ZEB_MAX_CHANNELS; i++)
            if (g->chan[i].in_use)
                api__release_channel(i);
        g->last_calls_done = 0;
        // No channel is marked by -1 here.
        g->implied_accept_chan = -1;
        g->waits_in_progress = 0;
        g->recheck_allowance = 0;
    }
    static rsc_prc_cntr_t &cnt() { return *api_glo()->counters; }
    static api_chan_t &slot(zeb_channel_t ch) { return api_glo()->chan[ch]; }
    // The channel number sits in the low 16 bits and the slot's sequence in the high 16: channel 7
    // with sequence 2 gives 0x00020007. The sequence is read from the slot, so the word has to be
    // computed while that channel is still the one open there.
    static uint32_t chanword(zeb_channel_t ch) { return (uint32_t)ch | (uint32_t)slot(ch).seq << 16; }
    // The 20-byte header the start-up module writes for a request of ch.
    static std::vector<uint8_t> header_of(zeb_channel_t ch)
    {
        // Tests that close a channel take this header before the close, because the slot it
        // describes is released by it.
        std::vector<uint8_t> h(sizeof(api_req_hdr_t), 0);
        api__fill_request_header(h.data(), (uint32_t)ch);
        return h;
    }
    // The process's ids as every request carries them.
    static uint32_t own_pid() { return get32(header_of(0), 0); }
    static uint32_t own_ipc() { return get32(header_of(0), 4); }
    // A close request: ch's header, then the flags.
    static void expect_close(const sent_t &s, const std::vector<uint8_t> &hdr, uint32_t evt, uint32_t flags)
    {
        EXPECT_EQ(s.evt, evt);
        // The size must be asserted before the iterator range and the read at offset 20, which
        // would run past a shorter body. 24 is the 20-byte header plus one 4-byte flags word. The
        // assertion leaves only this helper, not the calling test.
        ASSERT_EQ(s.body.size(), 24u);
        EXPECT_EQ(std::vector<uint8_t>(s.body.begin(), s.body.begin() + 20), hdr);
        EXPECT_EQ(get32(s.body, 20), flags);
    }

    // A server of partition PRT_1 keyed on the two golden segments.
    zeb_status_t open_golden_server(zeb_channel_t *ch, uint32_t flags = ZEB_OPE_SERVER)
    {
        segs_[0] = seg(zeb_keyseg_unsigned, 4, 0, &open_golden::u_low, &open_golden::u_high);
        // The partition segment stands between the two key segments on purpose. It has to end up
        // in the name field at 652 and not as a descriptor, so three segments go in, the count at
        // 632 is 2, and the signed segment must close the gap as the second descriptor.
        segs_[1] = seg(zeb_keyseg_partition, 0, 0, open_golden::prt, nullptr);
        segs_[2] = seg(zeb_keyseg_signed, 4, 4, &open_golden::s_low, &open_golden::s_high);
        return zeb_open_channel(ch, flags, open_golden::fac, open_golden::rcp, open_golden::events, open_golden::acc,
                                3, segs_);
    }
    zeb_status_t open_client(zeb_channel_t *ch, uint32_t flags = ZEB_OPE_CLIENT)
    {
        // Passes the least a client open needs: a facility name, and null for each optional name,
        // list and array.
        return zeb_open_channel(ch, flags, "FAC", nullptr, nullptr, nullptr, 0, nullptr);
    }

    // A member, so the array outlives the helper that fills it.
    zeb_keyseg_t segs_[3];
};

/* ---- the open request's bytes ---- */

TEST_F(ApiChanTest, ServerOpenMatchesHandWrittenBytes)
{
    // Counters are not reset between tests, so the starting values are kept and only the growth is
    // checked.
    const uint32_t bytes0 = cnt().zeb_open_channel_srv_bytes;
    const uint32_t succ0 = cnt().zeb_open_channel_srv_succ;
    // A value no open would return, so a call that forgets to store the channel is noticed.
    zeb_channel_t ch = -7;
    ASSERT_EQ(open_golden_server(&ch), ZEB_STS_OK);
    ASSERT_EQ(ch, 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].evt, (uint32_t)API_EVT_SRV2ACP_OPEN);
    // Built after the open, because the channel word contains the sequence the slot has just been
    // given. The expected length is 748 fixed bytes, two 12-byte descriptors, 8 bytes of low
    // bounds and 8 of high bounds: 788.
    const std::vector<uint8_t> want = open_golden::server(own_pid(), own_ipc(), chanword(ch));
    // Asserted before the loop, which indexes the body by the length of the expected request.
    // Comparing byte by byte makes a failure name the offset.
    ASSERT_EQ(sent()[0].body.size(), 788u);
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(sent()[0].body[i], want[i]) << "byte " << i;

    // The slot: in use, not yet opened, the caller's variable as context.
    const api_chan_t &c = slot(ch);
    EXPECT_EQ(c.in_use, 1u);
    EXPECT_EQ(c.opened, 0u);
    EXPECT_EQ(c.flags, (uint32_t)ZEB_OPE_SERVER);
    EXPECT_EQ(c.start_on_next_send, 1u);
    // A formatID of -1 is the XA convention for a null transaction id.
    EXPECT_EQ(c.xid.formatID, -1);
    EXPECT_EQ(c.user_context, (void *)&ch);
    EXPECT_EQ(cnt().zeb_open_channel_srv_succ, succ0 + 1);
    EXPECT_EQ(cnt().zeb_open_channel_srv_bytes, bytes0 + 788);
}

TEST_F(ApiChanTest, ClientOpensMatchHandWrittenBytes)
{
    // Carries no bounds, offset or length, so its descriptor on the wire is just {5, 0, 0}.
    const zeb_keyseg_t ftm_seg = seg(zeb_keyseg_foreign_tm_id, 0, 0, nullptr, nullptr);
    struct row_t {
        const char *what;
        uint32_t flags;
        uint32_t nsegs;
        const zeb_keyseg_t *segs;
        // A builder and not ready-made bytes, since the channel word is known only once the row's
        // open has succeeded.
        std::vector<uint8_t> (*golden)(uint32_t, uint32_t, uint32_t);
    };
    // The three foreign TM rows reach one and the same 760-byte request by different routes: no
    // segment given, a count of 1 with a null array, and the segment spelled out. The 12 bytes
    // beyond the plain client's 748 are the single descriptor.
    const row_t rows[] = {
        {"client", ZEB_OPE_CLIENT, 0, nullptr, open_golden::client},
        {"foreign TM, built-in segment", ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 0, nullptr, open_golden::ftm_client},
        {"foreign TM, NULL array counts as none", ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 1, nullptr,
         open_golden::ftm_client},
        {"foreign TM, own segment", ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM, 1, &ftm_seg, open_golden::ftm_client},
    };
    for (const row_t &r : rows) {
        sent().clear();
        zeb_channel_t ch = 0;
        ASSERT_EQ(zeb_open_channel(&ch, r.flags, open_golden::fac, open_golden::rcp, open_golden::events,
                                   open_golden::acc, r.nsegs, r.segs),
                  ZEB_STS_OK)
            << r.what;
        ASSERT_EQ(sent().size(), 1u) << r.what;
        EXPECT_EQ(sent()[0].evt, (uint32_t)API_EVT_REQ2ACP_OPEN) << r.what;
        const std::vector<uint8_t> want = r.golden(own_pid(), own_ipc(), chanword(ch));
        EXPECT_EQ(sent()[0].body, want) << r.what;
        // Frees the slot before the next row; the request this may leave in the list is dropped by
        // the clear at the top of the loop.
        EXPECT_EQ(api_close_channel_body(ch, 1), ZEB_STS_OK) << r.what;
    }
}

/* ---- what the open call refuses ---- */

TEST_F(ApiChanTest, OpenRefusals)
{
    // The segments hold pointers to their bounds and not the values, so the bounds are static and
    // outlive the row table.
    static const uint32_t u1 = 1, u2 = 2, u4 = 4;
    static const int32_t sm5 = -5, s5 = 5;
    // The low bound is 4294967296 and the high bound 4294967295, one less. Their low words alone,
    // 0 and 0xFFFFFFFF, look properly ordered, so a comparison that ignored the high word would
    // accept the pair.
    static const uint64_t big_low = 0x100000000ull, big_high = 0xFFFFFFFFull;
    static const char str_a[] = "a", str_b[] = "b";
    static const char long_name[] = "P234567890123456789012345678901234567890123456789012345678901234"; // 64
    static const char rm32[] = "R2345678901234567890123456789012";                                      // 32
    static std::string rmopen256(256, 'o');
    // Together 64001 bytes, one more than the key may have. Each segment uses the same buffer as
    // low and high bound, so the order of the bounds gives no other ground for refusal.
    static std::vector<char> big1(32000, 'a'), big2(32001, 'b');

    const zeb_keyseg_t useg = seg(zeb_keyseg_unsigned, 4, 0, &u1, &u2);
    const zeb_keyseg_t prt = seg(zeb_keyseg_partition, 0, 0, "PRT", nullptr);
    const zeb_keyseg_t rm = seg(zeb_keyseg_rmname, 0, 0, "RM1", nullptr);

    struct row_t {
        const char *what;
        uint32_t flags;
        const char *fac;
        const char *rcp;
        std::vector<uint8_t> events; // empty: NULL
        const char *access;
        std::vector<zeb_keyseg_t> segs;
        uint32_t nsegs; // ~0u: segs.size()
        // Lets a row announce a segment count while passing a null array, as in the row with count
        // 1 and no segments.
        bool null_segs;
        zeb_status_t sts;
    };
    const uint32_t S = ZEB_OPE_SERVER, C = ZEB_OPE_CLIENT;
    // Limits are probed one step over: facility and access names of 31 and a recipient of 33 fail
    // here, while 30, 30 and 32 pass in LongNamesAreCutInTheRequest. Segment types written as
    // numbers are 0 signed, 1 unsigned, 2 string, 3 partition, 4 resource manager and 5 foreign
    // TM. The XA rows with a bad resource manager expect the name's own error and the well-formed
    // ones ZEB_STS_FUNCNOTSUP, so the segments must be checked before the missing support is
    // reported.
    const row_t rows[] = {
        // flags
        {"no kind", 0, "F", nullptr, {}, nullptr, {}, 0, false, ZEB_STS_INVFLAGS},
        {"client with shadow", C | ZEB_OPE_SHADOW, "F", nullptr, {}, nullptr, {}, 0, false, ZEB_STS_INVFLAGS},
        {"client and server", C | S, "F", nullptr, {}, nullptr, {}, 0, false, ZEB_STS_INVFLAGS},
        {"front-end call-out", S | ZEB_OPE_FE_CALL_OUT, "F", nullptr, {}, nullptr, {useg}, ~0u, false,
         ZEB_STS_INVFLAGS},
        {"two call-outs", S | ZEB_OPE_TR_CALL_OUT | ZEB_OPE_BE_CALL_OUT, "F", nullptr, {}, nullptr, {}, 0, false,
         ZEB_STS_INVFLAGS},
        {"replies without back-end call-out", S | ZEB_OPE_RECEIVE_REPLIES, "F", nullptr, {}, nullptr, {useg}, ~0u,
         false, ZEB_STS_INVFLAGS},
        {"server with explicit start", S | ZEB_OPE_EXPLICIT_START, "F", nullptr, {}, nullptr, {useg}, ~0u, false,
         ZEB_STS_INVFLAGS},
        {"strict ordering without shadow", S | ZEB_OPE_STRICT_ORDER, "F", nullptr, {}, nullptr, {useg}, ~0u, false,
         ZEB_STS_INVFLAGS},
        {"create with explicit accept", ZEB_OPE_CREATE_PARTITION | ZEB_OPE_EXPLICIT_ACCEPT, "F", nullptr, {}, nullptr,
         {useg}, ~0u, false, ZEB_STS_INVFLAGS},
        {"create and delete", ZEB_OPE_CREATE_PARTITION | ZEB_OPE_DELETE_PARTITION, "F", nullptr, {}, nullptr, {useg},
         ~0u, false, ZEB_STS_INVFLAGS},
        {"delete with shadow", ZEB_OPE_DELETE_PARTITION | ZEB_OPE_SHADOW, "F", nullptr, {}, nullptr, {prt}, ~0u,
         false, ZEB_STS_INVFLAGS},
        // names
        {"no facility", C, nullptr, nullptr, {}, nullptr, {}, 0, false, ZEB_STS_INVFACNAM},
        {"facility of 31", C, "F234567890123456789012345678901", nullptr, {}, nullptr, {}, 0, false,
         ZEB_STS_INVFACNAM},
        {"recipient of 33", C, "F", "R23456789012345678901234567890123", {}, nullptr, {}, 0, false,
         ZEB_STS_INVRCPNAM},
        {"access of 31", C, "F", nullptr, {}, "A234567890123456789012345678901", {}, 0, false, ZEB_STS_INVACCESS},
        // event lists
        {"range going down", C, "F", nullptr, {5, 254, 3, 255}, nullptr, {}, 0, false, ZEB_STS_INVEVTRAN},
        {"list ends after range", C, "F", nullptr, {5, 254, 255}, nullptr, {}, 0, false, ZEB_STS_INVEVTRAN},
        {"range end above 250", C, "F", nullptr, {5, 254, 251, 255}, nullptr, {}, 0, false, ZEB_STS_INVEVTRAN},
        {"range without a start", C, "F", nullptr, {254, 5, 255}, nullptr, {}, 0, false, ZEB_STS_INVEVTRAN},
        {"range start is a switch", C, "F", nullptr, {3, 252, 254, 5, 255}, nullptr, {}, 0, false,
         ZEB_STS_INVEVTRAN},
        // segment counts
        {"client with a segment", C, "F", nullptr, {}, nullptr, {useg}, ~0u, false, ZEB_STS_INVNUMSEG},
        {"foreign TM with two", C | ZEB_OPE_FOREIGN_TM, "F", nullptr, {}, nullptr, {useg, useg}, ~0u, false,
         ZEB_STS_INVNUMSEG},
        {"foreign TM, wrong type", C | ZEB_OPE_FOREIGN_TM, "F", nullptr, {}, nullptr, {useg}, ~0u, false,
         ZEB_STS_INVPKEYSEG},
        {"server without segments", S, "F", nullptr, {}, nullptr, {}, 0, false, ZEB_STS_INVNUMSEG},
        {"server with 21", S, "F", nullptr, {}, nullptr, std::vector<zeb_keyseg_t>(21, useg), ~0u, false,
         ZEB_STS_INVNUMSEG},
        {"server, NULL array", S, "F", nullptr, {}, nullptr, {}, 1, true, ZEB_STS_INVPKEYSEG},
        // segments
        {"no high bound", S, "F", nullptr, {}, nullptr, {seg(1, 4, 0, &u1, nullptr)}, ~0u, false,
         ZEB_STS_NORUPPBND},
        {"no low bound", S, "F", nullptr, {}, nullptr, {seg(1, 4, 0, nullptr, &u2)}, ~0u, false, ZEB_STS_NORLOWBND},
        {"integer of 3 bytes", S, "F", nullptr, {}, nullptr, {seg(0, 3, 0, &u1, &u2)}, ~0u, false,
         ZEB_STS_INVKSLENGTH},
        {"string of 0 bytes", S, "F", nullptr, {}, nullptr, {seg(2, 0, 0, str_a, str_b)}, ~0u, false,
         ZEB_STS_INVKSLENGTH},
        {"signed high below low", S, "F", nullptr, {}, nullptr, {seg(0, 4, 0, &s5, &sm5)}, ~0u, false,
         ZEB_STS_UPPLESLOW},
        {"unsigned high below low", S, "F", nullptr, {}, nullptr, {seg(1, 4, 0, &u4, &u2)}, ~0u, false,
         ZEB_STS_UPPLESLOW},
        {"8 bytes, high word decides", S, "F", nullptr, {}, nullptr, {seg(0, 8, 0, &big_low, &big_high)}, ~0u,
         false, ZEB_STS_UPPLESLOW},
        {"string high below low", S, "F", nullptr, {}, nullptr, {seg(2, 1, 0, str_b, str_a)}, ~0u, false,
         ZEB_STS_UPPLESLOW},
        {"key longer than 64000", S, "F", nullptr, {}, nullptr,
         {seg(2, 32000, 0, big1.data(), big1.data()), seg(2, 32001, 0, big2.data(), big2.data())}, ~0u, false,
         ZEB_STS_INVKSLENGTH},
        {"two partitions", S, "F", nullptr, {}, nullptr, {useg, prt, prt}, ~0u, false, ZEB_STS_DUPLPARTNAME},
        {"partition without name", S, "F", nullptr, {}, nullptr, {seg(3, 0, 0, nullptr, nullptr)}, ~0u, false,
         ZEB_STS_NORLOWBND},
        {"partition name of 64", S, "F", nullptr, {}, nullptr, {seg(3, 0, 0, long_name, nullptr)}, ~0u, false,
         ZEB_STS_PARTNAMELONG},
        {"partition name with '-'", S, "F", nullptr, {}, nullptr, {seg(3, 0, 0, "BAD-NAME", nullptr)}, ~0u, false,
         ZEB_STS_ILLPARTCHAR},
        {"unknown type", S, "F", nullptr, {}, nullptr, {seg(9, 4, 0, &u1, &u2)}, ~0u, false, ZEB_STS_INVKSTYPE},
        {"foreign TM type on a server", S, "F", nullptr, {}, nullptr, {seg(5, 0, 0, nullptr, nullptr)}, ~0u, false,
         ZEB_STS_INVKSTYPE},
        // resource managers
        {"XA without a resource manager", S | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr, {useg}, ~0u, false,
         ZEB_STS_INVRMNAME},
        {"two resource managers", S | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr, {useg, rm, rm}, ~0u, false,
         ZEB_STS_DUPLRMNAME},
        {"resource manager without name", S | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr,
         {useg, seg(4, 0, 0, nullptr, nullptr)}, ~0u, false, ZEB_STS_INVRMNAME},
        {"resource manager name of 32", S | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr,
         {useg, seg(4, 0, 0, rm32, nullptr)}, ~0u, false, ZEB_STS_INVRMNAME},
        {"open string of 256", S | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr,
         {useg, seg(4, 0, 0, "RM1", rmopen256.c_str())}, ~0u, false, ZEB_STS_RMSTRINGLONG},
        // transaction-manager-bound channels: nothing to bind them to
        {"XA server (no distributed-transaction layer)", S | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr,
         {useg, rm}, ~0u, false, ZEB_STS_FUNCNOTSUP},
        {"XA partition creation", ZEB_OPE_CREATE_PARTITION | ZEB_OPE_XA_MANAGED, "F", nullptr, {}, nullptr,
         {useg, rm}, ~0u, false, ZEB_STS_FUNCNOTSUP},
        {"other-manager server", S | ZEB_OPE_KOLVANE_MANAGED, "F", nullptr, {}, nullptr, {useg}, ~0u, false,
         ZEB_STS_FUNCNOTSUP},
    };
    // Rows use EXPECT and not ASSERT, so one wrong status does not hide the rows after it.
    for (const row_t &r : rows) {
        sent().clear();
        const uint32_t fail0 = cnt().zeb_open_channel_fail;
        // Starts at 99 because a refused open must store 0 and not leave the caller's old value in
        // place.
        zeb_channel_t ch = 99;
        std::vector<uint8_t> evl = r.events;
        const uint32_t n = r.nsegs == ~0u ? (uint32_t)r.segs.size() : r.nsegs;
        // An empty vector's data() need not be null, so the null array is passed explicitly.
        const zeb_keyseg_t *arr = r.null_segs || r.segs.empty() ? nullptr : r.segs.data();
        EXPECT_EQ(zeb_open_channel(&ch, r.flags, r.fac, r.rcp, evl.empty() ? nullptr : evl.data(), r.access, n, arr),
                  r.sts)
            << r.what;
        EXPECT_EQ(ch, 0) << r.what;
        EXPECT_TRUE(sent().empty()) << r.what;
        // A refusal must leave no slot taken and send nothing, which is also why this loop closes
        // no channel. Slot 1 is the one a successful open would have used.
        EXPECT_EQ(api_glo()->open_channels, 0u) << r.what;
        EXPECT_EQ(slot(1).in_use, 0u) << r.what;
        EXPECT_EQ(cnt().zeb_open_channel_fail, fail0 + 1) << r.what;
    }
}

// Opens that pass although they look odd, and what their requests carry.
TEST_F(ApiChanTest, OpenCompletesFlagsAndSkipsSegments)
{
    static const uint32_t u1 = 1, umax = 0xFFFFFFFFu;
    // Offset 8 and the highest 32-bit value as upper bound give the descriptor and bounds
    // recognisable values further down.
    const zeb_keyseg_t useg = seg(zeb_keyseg_unsigned, 4, 8, &u1, &umax);
    const zeb_keyseg_t prt = seg(zeb_keyseg_partition, 0, 0, "P$_9", nullptr);
    const zeb_keyseg_t rm = seg(zeb_keyseg_rmname, 0, 0, "RM1", "open string");
    struct row_t {
        const char *what;
        uint32_t flags;
        std::vector<zeb_keyseg_t> segs;
        uint32_t nsegs; // ~0u: segs.size()
        // What the request must show: event code, total length, the flags word at offset 20 and
        // the segment count at 632. The flags may exceed those passed in, as the partition kinds
        // gain the server bit: ZEB_OPE_DELETE_PARTITION alone gives 0x2002, of which 0x2 is
        // ZEB_OPE_SERVER.
        uint32_t evt, len, flags_word, nsegs_word;
        const char *prtnam, *rmname;
    };
    // The router call-out passes a count of 5 with a null array and still succeeds, so the count
    // must not be acted on for that kind. The two 768-byte rows have one real key segment: 748
    // plus a 12-byte descriptor plus two 4-byte bounds. Partition and resource manager segments
    // add nothing to that length or to the count; without XA the resource manager's name does not
    // reach the request either.
    const row_t rows[] = {
        {"router call-out ignores its segments", ZEB_OPE_SERVER | ZEB_OPE_TR_CALL_OUT, {}, 5, 14, 748, 0x12, 0, "",
         ""},
        {"back-end call-out receiving replies", ZEB_OPE_SERVER | ZEB_OPE_BE_CALL_OUT | ZEB_OPE_RECEIVE_REPLIES, {},
         0, 14, 748, 0x8022, 0, "", ""},
        {"resource manager ignored without XA", ZEB_OPE_SERVER, {useg, rm}, ~0u, 14, 768, 0x2, 1, "", ""},
        {"create partition gains SERVER", ZEB_OPE_CREATE_PARTITION | ZEB_OPE_SHADOW | ZEB_OPE_STRICT_ORDER,
         {useg, prt}, ~0u, 14, 768, 0x81042, 1, "P$_9", ""},
        {"delete partition by name", ZEB_OPE_DELETE_PARTITION, {prt}, ~0u, 14, 748, 0x2002, 0, "P$_9", ""},
        {"client, explicit start, nonblocking", ZEB_OPE_CLIENT | ZEB_OPE_EXPLICIT_START | ZEB_OPE_NONBLOCK_SEND, {},
         0, 2, 748, 0x50001, 0, "", ""},
    };
    for (const row_t &r : rows) {
        sent().clear();
        zeb_channel_t ch = 0;
        const uint32_t n = r.nsegs == ~0u ? (uint32_t)r.segs.size() : r.nsegs;
        ASSERT_EQ(zeb_open_channel(&ch, r.flags, "F", nullptr, nullptr, nullptr, n,
                                   r.segs.empty() ? nullptr : r.segs.data()),
                  ZEB_STS_OK)
            << r.what;
        ASSERT_EQ(sent().size(), 1u) << r.what;
        const std::vector<uint8_t> &b = sent()[0].body;
        EXPECT_EQ(sent()[0].evt, r.evt) << r.what;
        // Asserted because the descriptor reads below go up to byte 767, which exists only if the
        // row's length is right.
        ASSERT_EQ(b.size(), r.len) << r.what;
        EXPECT_EQ(get32(b, 20), r.flags_word) << r.what;
        EXPECT_EQ(slot(ch).flags, r.flags_word) << r.what;
        EXPECT_EQ(get32(b, 632), r.nsegs_word) << r.what;
        // Reading the field as a C string also requires a terminator after the name; an unused
        // field must begin with a zero byte.
        EXPECT_STREQ(reinterpret_cast<const char *>(&b[652]), r.prtnam) << r.what;
        EXPECT_STREQ(reinterpret_cast<const char *>(&b[716]), r.rmname) << r.what;
        // With a single descriptor the bounds start at 748 + 12 = 760, low then high, and not at
        // 772 as in the golden server with its two descriptors.
        if (r.nsegs_word == 1) {
            // The one key descriptor and its bounds, whatever came before it.
            EXPECT_EQ(get32(b, 748), (uint32_t)zeb_keyseg_unsigned) << r.what;
            EXPECT_EQ(get32(b, 752), 4u) << r.what;
            EXPECT_EQ(get32(b, 756), 8u) << r.what;
            EXPECT_EQ(get32(b, 760), u1) << r.what;
            EXPECT_EQ(get32(b, 764), umax) << r.what;
        }
        EXPECT_EQ(slot(ch).explicit_start_only, (r.flags & ZEB_OPE_EXPLICIT_START) ? 1u : 0u) << r.what;
        EXPECT_EQ(api_close_channel_body(ch, 1), ZEB_STS_OK) << r.what;
    }
}

// The partition kinds name neither CLIENT nor SERVER: they count as others.
TEST_F(ApiChanTest, OpenCountsByKindAsked)
{
    const zeb_keyseg_t prt = seg(zeb_keyseg_partition, 0, 0, "P1", nullptr);
    // A copy of the whole counter block, not a reference, so the differences below are measured
    // against fixed values.
    const rsc_prc_cntr_t before = cnt();
    zeb_channel_t a = 0, b = 0, c = 0;
    // Counted under oth although the request itself gains the server bit: the counter follows the
    // flags the caller passed, not the completed ones.
    ASSERT_EQ(zeb_open_channel(&a, ZEB_OPE_DELETE_PARTITION, "F", nullptr, nullptr, nullptr, 1, &prt), ZEB_STS_OK);
    ASSERT_EQ(open_client(&b), ZEB_STS_OK);
    // A server with a call-out flag still counts as a server, because ZEB_OPE_SERVER was asked
    // for.
    ASSERT_EQ(zeb_open_channel(&c, ZEB_OPE_SERVER | ZEB_OPE_TR_CALL_OUT, "F", nullptr, nullptr, nullptr, 0, nullptr),
              ZEB_STS_OK);
    EXPECT_EQ(cnt().zeb_open_channel_oth_succ - before.zeb_open_channel_oth_succ, 1u);
    EXPECT_EQ(cnt().zeb_open_channel_oth_bytes - before.zeb_open_channel_oth_bytes, 748u);
    EXPECT_EQ(cnt().zeb_open_channel_cli_succ - before.zeb_open_channel_cli_succ, 1u);
    EXPECT_EQ(cnt().zeb_open_channel_srv_succ - before.zeb_open_channel_srv_succ, 1u);
    EXPECT_EQ(cnt().zeb_open_channel_fail, before.zeb_open_channel_fail);
}

TEST_F(ApiChanTest, EventListSetsMasks)
{
    struct row_t {
        const char *what;
        std::vector<uint8_t> list; // empty: NULL
        std::vector<uint32_t> zeb, user;
    };
    // A list begins in ZEB events without needing a switch: 253 selects them again, 252 selects
    // user events, 254 joins its neighbours into a range and 255 ends the list. In {10, 254, 12,
    // 254, 14, 255} the 12 closes the first range and opens the second, giving 10 to 14. 251 is an
    // ordinary event when it stands alone, though OpenRefusals shows it rejected as the end of a
    // range.
    const row_t rows[] = {
        {"NULL", {}, {}, {}},
        {"only the end", {255}, {}, {}},
        {"ranges and switches", {253, 1, 254, 4, 252, 7, 255}, {1, 2, 3, 4}, {7}},
        {"singles above 250", {251, 0, 252, 250, 251, 255}, {0, 251}, {250, 251}},
        {"range ending at 250", {248, 254, 250, 255}, {248, 249, 250}, {}},
        {"chained ranges", {10, 254, 12, 254, 14, 255}, {10, 11, 12, 13, 14}, {}},
    };
    for (const row_t &r : rows) {
        sent().clear();
        zeb_channel_t ch = 0;
        std::vector<uint8_t> list = r.list;
        ASSERT_EQ(zeb_open_channel(&ch, ZEB_OPE_CLIENT, "F", nullptr, list.empty() ? nullptr : list.data(), nullptr,
                                   0, nullptr),
                  ZEB_STS_OK)
            << r.what;
        ASSERT_EQ(sent().size(), 1u);
        const std::vector<uint8_t> &b = sent()[0].body;
        // Both masks are 256 bytes, hence 2048 bits, and the loop visits each of them so that a
        // stray bit is caught as well as a missing one. Event n is bit n % 8 of byte n / 8: ZEB
        // event 250 is bit 2 of byte 88 + 31 = 119.
        for (uint32_t n = 0; n < 2048; n++) {
            const bool z = (b[88 + n / 8] >> (n % 8)) & 1;
            const bool u = (b[344 + n / 8] >> (n % 8)) & 1;
            EXPECT_EQ(z, std::find(r.zeb.begin(), r.zeb.end(), n) != r.zeb.end()) << r.what << " ZEB " << n;
            EXPECT_EQ(u, std::find(r.user.begin(), r.user.end(), n) != r.user.end()) << r.what << " user " << n;
        }
        EXPECT_EQ(api_close_channel_body(ch, 1), ZEB_STS_OK);
    }
}

TEST_F(ApiChanTest, LongNamesAreCutInTheRequest)
{
    // 32 characters is the longest recipient the open accepts, but its field has 32 bytes with the
    // terminator, so the last character is lost. The facility and access names of 30 fit whole.
    const char *rcp32 = "R2345678901234567890123456789012";
    const char *fac30 = "F23456789012345678901234567890";
    zeb_channel_t ch = 0;
    ASSERT_EQ(zeb_open_channel(&ch, ZEB_OPE_CLIENT, fac30, rcp32, nullptr, "A23456789012345678901234567890", 0,
                               nullptr),
              ZEB_STS_OK);
    const std::vector<uint8_t> &b = sent()[0].body;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[24])), fac30);
    // Compares all 32 bytes, terminator included. Without the cut the name would fill the field to
    // byte 87 and run straight into the event mask at 88.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[56]), 32), std::string(rcp32, 31) + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[600])), "A23456789012345678901234567890");
}

/* ---- slots ---- */

TEST_F(ApiChanTest, TableHolds1024AndReusesSlotsWithNewSequence)
{
    // One element more than there are channels, so that the index equals the channel number;
    // element 0 stays unused. Each open also gets a variable of its own, whose address becomes
    // that slot's context.
    std::vector<zeb_channel_t> ch(ZEB_MAX_CHANNELS + 1, 0);
    for (int i = 1; i <= ZEB_MAX_CHANNELS; i++) {
        ASSERT_EQ(open_client(&ch[i]), ZEB_STS_OK) << i;
        ASSERT_EQ(ch[i], i);
    }
    EXPECT_EQ(api_glo()->open_channels, (uint32_t)ZEB_MAX_CHANNELS);
    sent().clear();
    const uint32_t fail0 = cnt().zeb_open_channel_fail;
    zeb_channel_t extra = 5;
    EXPECT_EQ(open_client(&extra), ZEB_STS_TOOMANCHA);
    EXPECT_EQ(extra, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(cnt().zeb_open_channel_fail, fail0 + 1);
    // The internal allocator has no status to return, so a full table shows as channel 0.
    EXPECT_EQ(api_allocate_new_channel_v2(0, nullptr), 0u);

    // Every slot got its own sequence; the one freed comes back with a new one.
    const uint16_t old_seq = slot(7).seq;
    EXPECT_NE(slot(6).seq, old_seq);
    // With the table full, 7 becomes the only free slot, so the next open has to take it. The new
    // sequence keeps a channel word from the earlier use of slot 7 distinct from the current one.
    ASSERT_EQ(zeb_close_channel(7, 0), ZEB_STS_OK);
    sent().clear();
    zeb_channel_t again = 0;
    ASSERT_EQ(open_client(&again), ZEB_STS_OK);
    EXPECT_EQ(again, 7);
    EXPECT_NE(slot(7).seq, old_seq);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(get32(sent()[0].body, 8), 7u | (uint32_t)slot(7).seq << 16);
}

TEST_F(ApiChanTest, AllocateForInternalAnswers)
{
    int ctx = 0;
    const uint32_t ch = api_allocate_new_channel_v2(0, &ctx);
    // Allocation without an open leaves a slot with no kind and no flags, but it takes the lowest
    // free number just like an open.
    ASSERT_EQ(ch, 1u);
    EXPECT_EQ(slot(1).in_use, 1u);
    EXPECT_EQ(slot(1).user_context, (void *)&ctx);
    EXPECT_EQ(api__chan_kind(ch), 0u);
    uint32_t flags = 99;
    EXPECT_EQ(api_get_channel_flags(&flags, ch), ZEB_STS_OK);
    EXPECT_EQ(flags, 0u);

    zeb_channel_t srv = 0, cli = 0;
    ASSERT_EQ(zeb_open_channel(&srv, ZEB_OPE_SERVER | ZEB_OPE_TR_CALL_OUT, "F", nullptr, nullptr, nullptr, 0,
                               nullptr),
              ZEB_STS_OK);
    ASSERT_EQ(open_client(&cli, ZEB_OPE_CLIENT | ZEB_OPE_NONBLOCK_SEND), ZEB_STS_OK);
    // The kind is 1 for a client, 2 for a server and 0 for neither.
    EXPECT_EQ(api__chan_kind(srv), 2u);
    EXPECT_EQ(api__chan_kind(cli), 1u);
    EXPECT_EQ(api_get_channel_flags(&flags, cli), ZEB_STS_OK);
    EXPECT_EQ(flags, (uint32_t)(ZEB_OPE_CLIENT | ZEB_OPE_NONBLOCK_SEND));
    // Channels 1 to 3 are open at this point. 0 lies below the range, 5 is in range but not open,
    // 1025 is one past the end, and 0xFFFFFFFF is -1 read as unsigned. The flags are preset to 99
    // each time because a failed call must store 0.
    for (uint32_t bad : {0u, 5u, 1025u, 0xFFFFFFFFu}) {
        flags = 99;
        EXPECT_EQ(api_get_channel_flags(&flags, bad), ZEB_STS_INVCHANNEL) << bad;
        EXPECT_EQ(flags, 0u) << bad;
        // An invalid channel also has kind 0, so this result alone cannot tell it from an
        // internally allocated one.
        EXPECT_EQ(api__chan_kind(bad), 0u) << bad;
    }
}

/* ---- close ---- */

TEST_F(ApiChanTest, CloseSendsRequestAndReleasesSlot)
{
    struct row_t {
        const char *what;
        bool server;
        uint32_t flags;
        uint32_t evt;
    };
    const row_t rows[] = {
        {"client", false, 0, API_EVT_REQ2ACP_CLOSE},
        {"client, flag 1", false, 1, API_EVT_REQ2ACP_CLOSE},
        {"server", true, 0, API_EVT_SRV2ACP_CLOSE},
    };
    for (const row_t &r : rows) {
        zeb_channel_t ch = 0;
        ASSERT_EQ(r.server ? open_golden_server(&ch) : open_client(&ch), ZEB_STS_OK) << r.what;
        // Must come before the close, which releases the slot whose number and sequence the header
        // carries.
        const std::vector<uint8_t> hdr = header_of(ch);
        const rsc_prc_cntr_t before = cnt();
        // Drops the open's request, leaving the close as the only one to count.
        sent().clear();
        ASSERT_EQ(zeb_close_channel(ch, r.flags), ZEB_STS_OK) << r.what;
        ASSERT_EQ(sent().size(), 1u) << r.what;
        // expect_close has no row label of its own, so the trace adds it to any failure reported
        // inside the helper.
        SCOPED_TRACE(r.what);
        expect_close(sent()[0], hdr, r.evt, r.flags);
        EXPECT_EQ(slot(ch).in_use, 0u) << r.what;
        EXPECT_EQ(api_glo()->open_channels, 0u) << r.what;
        if (r.server) {
            // 24 is the size of the whole close request, header included.
            EXPECT_EQ(cnt().zeb_close_channel_srv_succ - before.zeb_close_channel_srv_succ, 1u);
            EXPECT_EQ(cnt().zeb_close_channel_srv_bytes - before.zeb_close_channel_srv_bytes, 24u);
        } else {
            EXPECT_EQ(cnt().zeb_close_channel_cli_succ - before.zeb_close_channel_cli_succ, 1u);
            EXPECT_EQ(cnt().zeb_close_channel_cli_bytes - before.zeb_close_channel_cli_bytes, 24u);
        }
    }
}

TEST_F(ApiChanTest, CloseRefusals)
{
    zeb_channel_t ch = 0;
    ASSERT_EQ(open_client(&ch), ZEB_STS_OK);
    sent().clear();
    // Six refusals follow: the flags value 2, the three channel numbers out of range, the channel
    // that was never opened, and the second close.
    const uint32_t fail0 = cnt().zeb_close_channel_fail;
    // Flags 0 and 1 are accepted elsewhere, 2 is not. The refusal must come before anything is
    // released, so the channel remains open for the close further down.
    EXPECT_EQ(zeb_close_channel(ch, 2), ZEB_STS_INVFLAGS);
    EXPECT_EQ(slot(ch).in_use, 1u);
    for (zeb_channel_t bad : {0, -1, ZEB_MAX_CHANNELS + 1})
        EXPECT_EQ(zeb_close_channel(bad, 0), ZEB_STS_INVCHANNEL) << bad;
    // A number within the table whose slot is free gets ZEB_STS_CHANOTOPE, whereas one outside the
    // table gets ZEB_STS_INVCHANNEL.
    EXPECT_EQ(zeb_close_channel(ch + 1, 0), ZEB_STS_CHANOTOPE);
    EXPECT_TRUE(sent().empty());

    EXPECT_EQ(zeb_close_channel(ch, 0), ZEB_STS_OK);
    EXPECT_EQ(zeb_close_channel(ch, 0), ZEB_STS_CHANOTOPE);
    // The single request is from the one close that succeeded.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(cnt().zeb_close_channel_fail, fail0 + 6);
}

// A request the transport refuses: the open leaves nothing behind, the close
// releases the slot all the same, and both return the transport's status.
TEST_F(ApiChanTest, SendFailureReleasesSlot)
{
    zeb_channel_t keep = 0;
    // Opened while sending still works, so that the failing close has a valid channel to act on.
    ASSERT_EQ(open_client(&keep), ZEB_STS_OK);
    send_result() = ZEB_STS_ACPNOTVIA;
    zeb_channel_t ch = 77;
    EXPECT_EQ(open_client(&ch), ZEB_STS_ACPNOTVIA);
    EXPECT_EQ(ch, 0);
    // Channel 1 is held by keep, so slot 2 is the one the failed open would have occupied.
    EXPECT_EQ(slot(2).in_use, 0u);
    EXPECT_EQ(api_glo()->open_channels, 1u);

    const uint32_t fail0 = cnt().zeb_close_channel_fail;
    // A caller must not repeat a close after this status: the slot is already free and may belong
    // to another channel by then.
    EXPECT_EQ(zeb_close_channel(keep, 0), ZEB_STS_ACPNOTVIA);
    EXPECT_EQ(slot(keep).in_use, 0u);
    EXPECT_EQ(api_glo()->open_channels, 0u);
    EXPECT_EQ(cnt().zeb_close_channel_fail, fail0 + 1);
}

TEST_F(ApiChanTest, NothingAfterTheLastCalls)
{
    zeb_channel_t ch = 0;
    ASSERT_EQ(open_client(&ch), ZEB_STS_OK);
    // Set by hand to put the process in its final state with one channel still open. Both calls
    // must then refuse without touching the slot or sending; reset_table clears the flag and
    // releases the slot afterwards.
    api_glo()->last_calls_done = 1;
    sent().clear();
    zeb_channel_t other = 3;
    EXPECT_EQ(open_client(&other), ZEB_STS_INVCHANNEL);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(zeb_close_channel(ch, 0), ZEB_STS_INVCHANNEL);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(slot(ch).in_use, 1u);
}

TEST_F(ApiChanTest, NoAcpNoChannel)
{
    // With the capture removed and started at 0, the open meets the real check for an ACP instead
    // of the hook that stands in for one.
    api_test_set_send_capture(nullptr);
    api_glo()->started = 0;
    zeb_channel_t ch = 3;
    EXPECT_EQ(open_client(&ch), ZEB_STS_NOACP);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(api_glo()->open_channels, 0u);
    // The missing output pointer is reported even though there is no ACP either, so the argument
    // must be checked first.
    EXPECT_EQ(zeb_open_channel(nullptr, ZEB_OPE_CLIENT, "F", nullptr, nullptr, nullptr, 0, nullptr),
              ZEB_STS_INVARGPTR);
}

/* ---- panic close and the clean-up routines ---- */

TEST_F(ApiChanTest, PanicCloseOnce)
{
    zeb_channel_t ch = 0;
    ASSERT_EQ(open_golden_server(&ch), ZEB_STS_OK);
    // The panic close must send the same header an ordinary close would, so it is taken before the
    // call.
    const std::vector<uint8_t> hdr = header_of(ch);
    sent().clear();
    EXPECT_EQ(api_panic_close_channel(ch, 12, ZEB_STS_DTXSTARTFAIL, 3), ZEB_STS_OK);
    ASSERT_EQ(sent().size(), 1u);
    expect_close(sent()[0], hdr, API_EVT_SRV2ACP_CLOSE, 0);
    // Unlike zeb_close_channel, the panic close does not free the slot. It sends the close request
    // and marks the slot.
    EXPECT_EQ(slot(ch).close_pending, 1u);
    // The slot waits for the application to take the closed message.
    EXPECT_EQ(slot(ch).in_use, 1u);

    // Again: nothing more goes out, nothing changes.
    EXPECT_EQ(api_panic_close_channel(ch, 12, ZEB_STS_DTXCOMMITFAIL, 4), ZEB_STS_OK);
    EXPECT_EQ(sent().size(), 1u);
    // A channel that is not open is left alone.
    EXPECT_EQ(api_panic_close_channel(ch + 1, 12, ZEB_STS_DTXSTARTFAIL, 3), ZEB_STS_OK);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(slot(ch + 1).close_pending, 0u);
}

TEST_F(ApiChanTest, TxAfterburnEndsOnlyThatTransaction)
{
    zeb_channel_t ch = 0;
    ASSERT_EQ(open_golden_server(&ch), ZEB_STS_OK);
    api_chan_t &c = slot(ch);
    // The two ids differ in their last word only, 7 against 8, so a comparison that stopped early
    // would treat them as the same transaction.
    const zeb_tid_t tid = {{1, 2, 3, 4, 5, 6, 7}};
    const zeb_tid_t other = {{1, 2, 3, 4, 5, 6, 8}};
    // Sets each field to the opposite of what the clean-up should leave, so a field it misses
    // shows up. It is called again for each mode, because the run before has already cleared
    // everything.
    auto busy = [&] {
        c.tid = tid;
        c.tx_active = c.rejected = c.prepare_received = c.posted_accept = c.start_sent = 1;
        c.msgs_sent = 3;
        c.start_on_next_send = 0;
        c.xid.formatID = 42;
        c.ack_pending = 1;
        api_glo()->implied_accept_chan = ch;
    };
    busy();
    // A clean-up for a transaction the channel is not working on must change nothing, or a late
    // one could end its successor.
    api__tx_afterburn(0, ch, &other);
    EXPECT_EQ(c.tx_active, 1u);
    EXPECT_EQ(c.msgs_sent, 3u);
    EXPECT_EQ(api_glo()->implied_accept_chan, ch);

    // Both modes must leave the channel in the same state, ready to start a new transaction with
    // its next send.
    for (uint32_t mode : {0u, 1u}) {
        busy();
        api__tx_afterburn(mode, ch, &tid);
        EXPECT_EQ(c.tx_active, 0u) << mode;
        EXPECT_EQ(c.rejected, 0u) << mode;
        EXPECT_EQ(c.prepare_received, 0u) << mode;
        EXPECT_EQ(c.posted_accept, 0u) << mode;
        EXPECT_EQ(c.start_sent, 0u) << mode;
        EXPECT_EQ(c.msgs_sent, 0u) << mode;
        EXPECT_EQ(c.start_on_next_send, 1u) << mode;
        EXPECT_EQ(c.xid.formatID, -1) << mode;
        EXPECT_EQ(api_glo()->implied_accept_chan, -1) << mode;
        // The outcome's acknowledgement still needs the tid.
        EXPECT_EQ(c.ack_pending, 1u) << mode;
        EXPECT_EQ(std::memcmp(&c.tid, &tid, sizeof tid), 0) << mode;
    }
}

TEST_F(ApiChanTest, ReleaseForgetsChannelAndEndsStartWithLast)
{
    zeb_channel_t a = 0, b = 0;
    ASSERT_EQ(open_client(&a), ZEB_STS_OK);
    ASSERT_EQ(open_golden_server(&b), ZEB_STS_OK);
    api_glo_t *g = api_glo();
    // Set by hand so that the end of the test can see it cleared.
    g->started = 1;
    // The allowance starts at 0 from SetUp; with 3 waits in progress the release must leave it at
    // 6.
    g->waits_in_progress = 3;
    // Points at the channel about to be released; left as it is, it would name a slot that a later
    // open can take over.
    g->implied_accept_chan = b;
    api__channel_shutdown_afterburn(b, 0);
    EXPECT_EQ(slot(b).in_use, 0u);
    EXPECT_EQ(g->open_channels, 1u);
    EXPECT_EQ(g->implied_accept_chan, -1);
    EXPECT_EQ(g->recheck_allowance, 6);
    EXPECT_EQ(g->started, 1u);
    // Twice changes nothing.
    api__channel_shutdown_afterburn(b, 0);
    // A second release that counted again would bring the number to 0 while channel a is still
    // open.
    EXPECT_EQ(g->open_channels, 1u);

    // Releasing the last open channel also clears started, which the release of b must not do
    // while a remains.
    api__release_channel(a);
    EXPECT_EQ(g->open_channels, 0u);
    EXPECT_EQ(g->started, 0u);
}

TEST_F(ApiChanTest, SetChannelXid)
{
    zeb_channel_t ch = 0;
    ASSERT_EQ(open_golden_server(&ch), ZEB_STS_OK);
    // Zeroed as a whole because the memcmp below covers the entire structure, including the data
    // bytes behind the five that are filled in.
    zeb_xid_t x{};
    x.formatID = 7;
    x.gtrid_length = 3;
    x.bqual_length = 2;
    // The five bytes are the 3-byte global part "abc" followed directly by the 2-byte branch part
    // "de", matching the two lengths.
    std::memcpy(x.data, "abcde", 5);
    api_set_channel_xid(ch, &x);
    const api_chan_t &c = slot(ch);
    // Setting the id also marks the transaction as active and its start as sent.
    EXPECT_EQ(c.tx_active, 1u);
    EXPECT_EQ(c.start_sent, 1u);
    EXPECT_EQ(std::memcmp(&c.xid, &x, sizeof x), 0);
    api_set_channel_xid(ch + 1, &x); // not open: ignored
    EXPECT_EQ(slot(ch + 1).tx_active, 0u);
}

} // namespace
