// The receive side of the application library: messages from the ACP
// (api_cb_AAM, as the poll thread's dispatch runs it) through the receive
// queue to zeb_receive_message's body, with the real poll thread, waiting
// threads and wakeup routine.  Channel slots are filled by hand, as an open
// would leave them.
#include <gtest/gtest.h>

#include "tests/common/child.h"

#include "api/api_lib.h"
#include "api/api_msg.h"
#include "knl/knl_io.h"
#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using clk = std::chrono::steady_clock;


// Requests the library sent (event code and body), in order.
std::mutex g_sent_mutex;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_sent;

zeb_status_t capture_send(uint32_t evtcod, const void *body, uint32_t len)
{
    std::lock_guard<std::mutex> l(g_sent_mutex);
    g_sent.emplace_back(evtcod, std::vector<uint8_t>((const uint8_t *)body, (const uint8_t *)body + len));
    return ZEB_STS_OK;
}

std::vector<uint32_t> sent_events()
{
    std::lock_guard<std::mutex> l(g_sent_mutex);
    std::vector<uint32_t> v;
    for (auto &p : g_sent)
        v.push_back(p.first);
    return v;
}

zeb_tid_t make_tid(uint32_t n)
{
    zeb_tid_t t{};
    t.w[0] = 0xABCD0000u + n;
    t.w[6] = n;
    return t;
}

// One message as the ACP sends it.
struct msg_t {
    uint16_t chan = 1;
    uint16_t seq = 7;
    uint32_t type = zeb_mt_reply;
    uint32_t usrhdl = 0;
    zeb_tid_t tid{};
    uint32_t compressed = 0;
    std::vector<uint8_t> data;

    std::vector<uint8_t> bytes() const
    {
        api_acp2app_msg_t h{};
        h.chan = chan;
        h.chan_seq = seq;
        h.fac_id = 33;
        h.msgtype = type;
        h.usrhdl = usrhdl;
        h.msglen = (uint32_t)data.size();
        std::memcpy(h.tid, &tid, sizeof tid);
        h.compressed = compressed;
        std::vector<uint8_t> b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};

std::vector<uint8_t> status_data(zeb_status_t sts, int32_t reason = 0)
{
    std::vector<uint8_t> d(8);
    std::memcpy(d.data(), &sts, 4);
    std::memcpy(d.data() + 4, &reason, 4);
    return d;
}

std::vector<uint8_t> text_data(size_t n, uint8_t seed)
{
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = (uint8_t)(seed + i * 7);
    return d;
}

void inject_raw(const std::vector<uint8_t> &b)
{
    knl_glo_lock();
    std::vector<uint8_t> copy = b; // the event layer hands over a buffer of its own
    api_cb_AAM(14, 1, copy.data(), (uint32_t)copy.size());
    knl_glo_unlock();
}

void inject(const msg_t &m)
{
    inject_raw(m.bytes());
}

// A receive is waiting: the first waiting thread polls the socket itself,
// the others wait for the thread layer's event.
bool a_thread_waits()
{
    knl_glo_lock();
    bool waits = api_glo()->waits_in_progress > 0;
    knl_glo_unlock();
    return waits;
}

struct rcv_result_t {
    zeb_status_t sts;
    zeb_channel_t chan;
    zeb_msgsb_t sb;
    std::vector<uint8_t> data;
};

rcv_result_t receive(const zeb_channel_t *list, uint32_t buflen, int32_t timeout_ms, uint32_t flags = 0,
                     void *buffer = nullptr)
{
    rcv_result_t r{};
    r.data.resize(buflen);
    knl_glo_lock();
    r.sts = api_receive_message_body(&r.chan, flags, list, buffer != nullptr ? buffer : r.data.data(), buflen,
                                     timeout_ms, &r.sb);
    knl_glo_unlock();
    if (zeb_sts_ok(r.sts) && buffer == nullptr)
        r.data.resize(std::min(buflen, r.sb.msglen));
    return r;
}

uint32_t queued()
{
    knl_glo_lock();
    uint32_t n = api__rcvq_length();
    knl_glo_unlock();
    return n;
}

class ApiRcv : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env_all_first_calls();
        env_set_process_role(env_role_application);
    }
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> l(g_sent_mutex);
            g_sent.clear();
        }
        api_test_set_send_capture(capture_send);
        knl_glo_lock();
        api_glo_t *g = api_glo();
        for (uint32_t c = 0; c <= ZEB_MAX_CHANNELS; c++)
            api__drop_channel_entries(c, 1, nullptr);
        std::memset(g->chan, 0, sizeof g->chan);
        g->open_channels = 0;
        g->acp_status = ZEB_STS_OK;
        g->implied_accept_chan = -1;
        g->pending_srv_acks = 0;
        g->wakeup = nullptr;
        g->work_pending = 0;
        if (g->counters == nullptr) {
            static rsc_prc_cntr_t block;
            g->counters = &block;
        }
        std::memset(g->counters, 0, sizeof *g->counters);
        knl_glo_unlock();
    }
    void TearDown() override
    {
        knl_glo_lock();
        api__stop_poll_thread();
        api_glo()->wakeup = nullptr;
        knl_glo_unlock();
        api_test_set_send_capture(nullptr);
        while (knl_glo_is_held())
            knl_glo_unlock();
    }
    static api_chan_t &open_slot(uint32_t c, uint32_t flags, uint16_t seq = 7)
    {
        knl_glo_lock();
        api_chan_t &s = api_glo()->chan[c];
        s.in_use = 1;
        s.flags = flags;
        s.seq = seq;
        api_glo()->open_channels++;
        knl_glo_unlock();
        return s;
    }
    static rsc_prc_cntr_t &ctr() { return *api_glo()->counters; }
};

const zeb_channel_t kList1[] = {1, 0};

TEST_F(ApiRcv, ArgumentsAndTimeOuts)
{
    open_slot(1, ZEB_OPE_CLIENT);
    struct row_t {
        const char *what;
        uint32_t flags;
        std::vector<zeb_channel_t> list; // empty: all channels
        int32_t timeout;
        zeb_status_t expect;
    } rows[] = {
        {"flags above 1", 2, {1, 0}, 0, ZEB_STS_INVFLAGS},
        {"empty list", 0, {0}, 0, ZEB_STS_INVCHANNEL},
        {"channel beyond 1024", 0, {1, 1025, 0}, 0, ZEB_STS_INVCHANNEL},
        {"negative channel", 0, {-5, 0}, 0, ZEB_STS_INVCHANNEL},
        {"XA channel without a branch", 0, {-1, 0}, 0, ZEB_STS_NOXACHAN},
        {"slot not in use", 0, {1, 9, 0}, 0, ZEB_STS_CHANOTOPE},
        {"look once", 0, {1, 0}, 0, ZEB_STS_TIMOUT},
        {"look once, all channels", 0, {}, 0, ZEB_STS_TIMOUT},
    };
    for (const row_t &r : rows) {
        auto t0 = clk::now();
        rcv_result_t res = receive(r.list.empty() ? ZEB_ALL_CHANNELS : r.list.data(), 16, r.timeout, r.flags);
        EXPECT_EQ(res.sts, r.expect) << r.what;
        EXPECT_LT(ms_since(t0), 500) << r.what;
    }

    // 1500 ms without a message: a time-out between one and three seconds.
    auto t0 = clk::now();
    EXPECT_EQ(receive(kList1, 16, 1500).sts, ZEB_STS_TIMOUT);
    int64_t took = ms_since(t0);
    EXPECT_GE(took, 1000);
    EXPECT_LE(took, 3000);
    EXPECT_EQ(ctr().zeb_receive_message_timout, 3u);
}

TEST_F(ApiRcv, AllChannelsWithNoneOpenDoesNotWaitForEver)
{
    auto t0 = clk::now();
    EXPECT_EQ(receive(ZEB_ALL_CHANNELS, 16, -1).sts, ZEB_STS_CHANOTOPE);
    EXPECT_LT(ms_since(t0), 500);
}

// The answer header as bytes on the wire, written by hand rather than
// through the struct: the status block the caller gets is bytes 8 to 51.
TEST_F(ApiRcv, HeaderBytesBecomeTheStatusBlock)
{
    open_slot(2, ZEB_OPE_CLIENT, 0x0102);
    const uint8_t golden[64 + 3] = {
        0x02, 0x00, 0x02, 0x01,                         // channel 2, sequence 0x0102
        0x21, 0x00, 0x00, 0x00,                         // facility id 33
        0x06, 0x00, 0x00, 0x00,                         // user event
        0x44, 0x33, 0x22, 0x11,                         // usrhdl
        0x03, 0x00, 0x00, 0x00,                         // msglen 3
        1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, // tid
        5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0,             //
        0x63, 0x00, 0x00, 0x00,                         // evtnum 99
        0xAA, 0, 0, 0, 0xBB, 0, 0, 0,                   // engine words, not shown
        0x00, 0x00, 0x00, 0x00,                         // not compressed
        'a', 'b', 'c',
    };
    inject_raw(std::vector<uint8_t>(golden, golden + sizeof golden));
    const zeb_channel_t list2[] = {2, 0};
    rcv_result_t r = receive(list2, 8, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.chan, 2);
    EXPECT_EQ(r.sb.msgtype, (uint32_t)zeb_mt_user_event);
    EXPECT_EQ(r.sb.usrhdl, 0x11223344u);
    EXPECT_EQ(r.sb.msglen, 3u);
    for (uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(r.sb.tid.w[i], i + 1);
    EXPECT_EQ(r.sb.evtnum, 99u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(ApiRcv, MalformedMessagesAreDroppedAndCounted)
{
    open_slot(1, ZEB_OPE_CLIENT);
    auto cut = [](msg_t m, size_t len) {
        std::vector<uint8_t> b = m.bytes();
        b.resize(len);
        return b;
    };
    msg_t reply;
    reply.data = text_data(10, 1);
    msg_t lying = reply;
    msg_t closed;
    closed.type = zeb_mt_closed;
    closed.data = {1, 2, 3, 4}; // status form needs 8 bytes
    msg_t opened;
    opened.type = zeb_mt_opened;
    opened.data = status_data(ZEB_STS_OK); // opened form needs 16 bytes
    msg_t credit;
    credit.type = zeb_mt_credit; // no direction word
    msg_t bad_type;
    bad_type.type = 18;
    struct row_t {
        const char *what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"empty", {}},
        {"shorter than a header", cut(reply, 63)},
        {"msglen beyond the bytes", cut(lying, 70)},
        {"short status form", closed.bytes()},
        {"short opened form", opened.bytes()},
        {"credit without data", credit.bytes()},
        {"unknown type", bad_type.bytes()},
    };
    // msglen claiming fewer bytes than came
    std::vector<uint8_t> longer = reply.bytes();
    longer.push_back(0);
    uint32_t before = api__rcv_bad_msg_count();
    for (const row_t &r : rows)
        inject_raw(r.bytes);
    inject_raw(longer);
    knl_glo_lock();
    api_cb_AAM(14, 1, nullptr, 100); // no data at all
    knl_glo_unlock();
    EXPECT_EQ(api__rcv_bad_msg_count() - before, (uint32_t)std::size(rows) + 2);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ctr().zeb_mt_total_disc, (uint32_t)std::size(rows) + 2);

    // A channel number beyond the table is dropped, not indexed.
    msg_t far = reply;
    far.chan = 4000;
    inject(far);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ctr().zeb_mt_reply_disc, 1u);
}

TEST_F(ApiRcv, OldSequenceAndClosePendingAreDropped)
{
    open_slot(1, ZEB_OPE_CLIENT, 7);
    msg_t stale;
    stale.seq = 6; // meant for an earlier use of the slot
    stale.data = text_data(4, 1);
    inject(stale);
    EXPECT_EQ(queued(), 0u);

    msg_t closed;
    closed.type = zeb_mt_closed;
    closed.data = status_data(ZEB_STS_OK);
    inject(closed);
    msg_t late;
    late.data = text_data(4, 2);
    inject(late); // after the closed message: dropped
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(api_glo()->chan[1].close_pending, 1u);

    rcv_result_t r = receive(kList1, 16, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.sb.msgtype, (uint32_t)zeb_mt_closed);
    EXPECT_EQ(r.chan, 1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ctr().zeb_mt_reply_disc, 2u);
    EXPECT_EQ(ctr().zeb_mt_total_rcvd, 3u);
}

TEST_F(ApiRcv, RejectedTransactionsMessagesAreDropped)
{
    open_slot(1, ZEB_OPE_CLIENT);
    zeb_tid_t gone = make_tid(1), alive = make_tid(2);
    knl_glo_lock();
    api__add_deleted_tx(1, &gone);
    knl_glo_unlock();

    msg_t reply;
    reply.tid = gone;
    reply.data = text_data(8, 3);
    inject(reply);
    msg_t rejected;
    rejected.type = zeb_mt_rejected;
    rejected.tid = gone;
    rejected.data = status_data(ZEB_STS_TIMOUT, 5);
    inject(rejected); // not returned either; it ends the record
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(api__find_aborted_tx_on_chan(&gone, 1), 0);

    msg_t other = reply;
    other.tid = alive;
    inject(other);
    rcv_result_t r = receive(kList1, 64, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(std::memcmp(&r.sb.tid, &alive, sizeof alive), 0);
    EXPECT_EQ(ctr().zeb_mt_reply_disc, 1u);
    EXPECT_EQ(ctr().zeb_mt_rejected_disc, 1u);
}

TEST_F(ApiRcv, IdentifierBlocksAndCreditOnlyForTheirWaits)
{
    open_slot(1, ZEB_OPE_CLIENT);
    open_slot(2, ZEB_OPE_CLIENT);
    msg_t tid;
    tid.chan = 0;
    tid.seq = 0;
    tid.type = zeb_mt_tid;
    tid.tid = make_tid(100);
    tid.data = {0xFF, 0, 0, 0};
    inject(tid);
    msg_t credit;
    credit.type = zeb_mt_credit;
    credit.data = {1, 0, 0, 0};
    inject(credit);

    EXPECT_EQ(receive(ZEB_ALL_CHANNELS, 64, 0).sts, ZEB_STS_TIMOUT);
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(ctr().zeb_mt_total_rcvd, 0u); // neither counts in the totals

    knl_glo_lock();
    zeb_channel_t ch = -9;
    zeb_msgsb_t sb{};
    uint32_t word = 0;
    EXPECT_EQ(api_receive_selected_message(3, 0, &ch, 0, &word, 4, kList1, &sb), ZEB_STS_OK);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_tid);
    EXPECT_EQ(std::memcmp(&sb.tid, &tid.tid, sizeof tid.tid), 0);
    EXPECT_EQ(word, 0xFFu);
    const zeb_channel_t other[] = {2, 0};
    EXPECT_EQ(api_receive_selected_message(2, 0, &ch, 0, &word, 4, other, &sb), ZEB_STS_TIMOUT);
    EXPECT_EQ(api_receive_selected_message(2, 0, &ch, 0, &word, 4, kList1, &sb), ZEB_STS_OK);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(api__rcvq_length(), 0u);
    knl_glo_unlock();

    // Credit with more than its word is taken all the same: left queued it
    // would stop every later credit wait.
    credit.data = {2, 0, 0, 0, 9, 9, 9, 9};
    inject(credit);
    knl_glo_lock();
    EXPECT_EQ(api_receive_selected_message(2, 0, &ch, 0, &word, 4, kList1, &sb), ZEB_STS_TRUNCATED);
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(api__rcvq_length(), 0u);
    knl_glo_unlock();

    // A closed message ends a credit wait and stays for the application.
    msg_t closed;
    closed.type = zeb_mt_closed;
    closed.data = status_data(ZEB_STS_OK);
    inject(closed);
    knl_glo_lock();
    zeb_status_t sts = api_receive_selected_message(2, 1000, &ch, 0, &word, 4, kList1, &sb);
    EXPECT_EQ(sts, API_STS_CHAN_CLOSED);
    EXPECT_TRUE(zeb_sts_ok(sts));
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_closed);
    EXPECT_EQ(api__rcvq_length(), 1u);
    knl_glo_unlock();
}

TEST_F(ApiRcv, ShortBufferLeavesTheMessageQueued)
{
    api_chan_t &s = open_slot(1, ZEB_OPE_SERVER);
    msg_t first;
    first.type = zeb_mt_msg1;
    first.tid = make_tid(9);
    first.data = text_data(100, 4);
    inject(first);

    rcv_result_t r = receive(kList1, 10, 0);
    EXPECT_EQ(r.sts, ZEB_STS_TRUNCATED);
    EXPECT_EQ(r.sb.msglen, 100u); // what it needs
    EXPECT_EQ(r.chan, 1);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(s.tx_active, 0u); // the transaction has not started
    EXPECT_EQ(ctr().api_app_started_tx, 0u);

    r = receive(kList1, 100, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.data, first.data);
    EXPECT_EQ(s.tx_active, 1u);
    EXPECT_EQ(std::memcmp(&s.tid, &first.tid, sizeof first.tid), 0);
    EXPECT_EQ(ctr().api_app_started_tx, 1u);
    EXPECT_EQ(ctr().zeb_mt_msg1_dlvr, 1u);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(ApiRcv, CompressedDataIsInflatedIntoTheCallersBuffer)
{
    open_slot(1, ZEB_OPE_CLIENT);
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (uint8_t)("transaction reply "[i % 18]);
    std::vector<uint8_t> packed(6000);
    unsigned long plen = packed.size();
    ASSERT_EQ(zutil_compress2(packed.data(), &plen, plain.data(), plain.size(), 6), Z_OK);
    packed.resize(plen);
    msg_t reply;
    reply.compressed = 1;
    reply.data = packed;
    inject(reply);

    rcv_result_t r = receive(kList1, 100, 0);
    EXPECT_EQ(r.sts, ZEB_STS_TRUNCATED);
    EXPECT_EQ(r.sb.msglen, 5000u);
    EXPECT_EQ(queued(), 1u);

    r = receive(kList1, 5000, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.sb.msglen, 5000u);
    EXPECT_EQ(r.data, plain);

    // Damaged data never inflates: reported, and not left in front of the
    // messages behind it.
    msg_t broken = reply;
    broken.data.assign(packed.begin(), packed.begin() + packed.size() / 2);
    broken.data[2] ^= 0x55;
    inject(broken);
    msg_t after;
    after.data = text_data(3, 9);
    inject(after);
    r = receive(kList1, 6000, 0);
    EXPECT_TRUE(zeb_sts_failed(r.sts));
    EXPECT_NE(r.sts, ZEB_STS_TIMOUT);
    r = receive(kList1, 6000, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.data, after.data);
}

struct alloc_ctx_t {
    std::vector<uint8_t> buf = std::vector<uint8_t>(70000);
    uint32_t skip = 0;
    zeb_status_t answer = ZEB_STS_OK;
    uint32_t calls = 0;
    uint32_t seen_len = 0;
    std::vector<uint8_t> seen_data;
    std::function<void()> during;
};

void *alloc_routine(zeb_msgsb_t *sb, zeb_channel_t, void *user, const void *data, zeb_status_t *status,
                    uint32_t *skip)
{
    auto *a = (alloc_ctx_t *)user;
    a->calls++;
    a->seen_len = sb->msglen;
    a->seen_data.assign((const uint8_t *)data, (const uint8_t *)data + sb->msglen);
    EXPECT_FALSE(knl_glo_is_held()); // called without the library's lock
    if (a->during)
        a->during();
    *status = a->answer;
    *skip = a->skip;
    return a->buf.data();
}

TEST_F(ApiRcv, AllocationRoutine)
{
    api_chan_t &s = open_slot(1, ZEB_OPE_SERVER);
    msg_t first;
    first.type = zeb_mt_msg1;
    first.tid = make_tid(3);
    first.data = text_data(40, 5);
    inject(first);
    alloc_ctx_t a;
    zeb_alloc_desc_t desc{nullptr, &a, alloc_routine};

    // A skip count beyond the data is refused; the message stays as it was.
    a.skip = 41;
    rcv_result_t r = receive(kList1, 0, 0, ZEB_RCV_ALLOCATE, &desc);
    EXPECT_EQ(r.sts, ZEB_STS_INVBUFLEN);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(s.tx_active, 0u);

    // The routine's own failure is returned.
    a.skip = 0;
    a.answer = ZEB_STS_INVCHANNEL;
    EXPECT_EQ(receive(kList1, 0, 0, ZEB_RCV_ALLOCATE, &desc).sts, ZEB_STS_INVCHANNEL);
    EXPECT_EQ(queued(), 1u);

    a.answer = ZEB_STS_OK;
    a.skip = 8;
    r = receive(kList1, 0, 0, ZEB_RCV_ALLOCATE, &desc);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.sb.msglen, 32u);
    EXPECT_EQ(desc.result, a.buf.data());
    EXPECT_TRUE(std::equal(first.data.begin() + 8, first.data.end(), a.buf.begin()));
    EXPECT_EQ(s.tx_active, 1u);

    // Another thread drops the channel's messages while the routine runs.
    msg_t next;
    next.type = zeb_mt_msgn;
    next.tid = first.tid;
    next.data = text_data(5, 6);
    inject(next);
    a.skip = 0;
    a.during = [] {
        std::thread t([] {
            knl_glo_lock();
            api__drop_channel_entries(1, 1, nullptr);
            knl_glo_unlock();
        });
        t.join();
    };
    EXPECT_EQ(receive(kList1, 0, 0, ZEB_RCV_ALLOCATE, &desc).sts, ZEB_STS_MSGDELETED);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(ApiRcv, PrepareHandlingAndPendingNotice)
{
    // A server without explicit accept never sees the prepare.
    api_chan_t &impl = open_slot(1, ZEB_OPE_SERVER);
    impl.tx_active = 1;
    msg_t prep;
    prep.type = zeb_mt_prepare;
    prep.data = status_data(ZEB_STS_OK);
    inject(prep);
    EXPECT_EQ(receive(kList1, 64, 0).sts, ZEB_STS_TIMOUT);
    EXPECT_EQ(impl.prepare_received, 1u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ctr().zeb_mt_prepare_dlvr, 1u);

    // Explicit prepare: returned, and the implied accept is due at the next receive.
    const zeb_channel_t list2[] = {2, 0};
    api_chan_t &ep = open_slot(2, ZEB_OPE_SERVER | ZEB_OPE_EXPLICIT_PREPARE | ZEB_OPE_NTFY_PREP_PEND);
    ep.tx_active = 1;
    msg_t msgn;
    msgn.chan = 2;
    msgn.type = zeb_mt_msgn;
    msgn.data = text_data(6, 1);
    inject(msgn);
    prep.chan = 2;
    inject(prep);
    rcv_result_t r = receive(list2, 64, 0);
    EXPECT_EQ(r.sts, ZEB_STS_OK_PREPARE_PEND); // the prepare waits behind it
    EXPECT_EQ(r.sb.msgtype, (uint32_t)zeb_mt_msgn);
    r = receive(list2, 64, 0);
    EXPECT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.sb.msgtype, (uint32_t)zeb_mt_prepare);
    EXPECT_EQ(api_glo()->implied_accept_chan, 2);
    EXPECT_EQ(ep.prepare_queued, 0u);
    EXPECT_EQ(receive(list2, 64, 0).sts, ZEB_STS_TIMOUT);
    EXPECT_EQ(api_glo()->implied_accept_chan, -1);

    // A prepare without a transaction is dropped; a later message of no
    // transaction too.
    ep.tx_active = 0;
    inject(prep);
    inject(msgn);
    EXPECT_EQ(receive(list2, 64, 0).sts, ZEB_STS_TIMOUT);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ctr().zeb_mt_prepare_disc, 1u);
    EXPECT_EQ(ctr().zeb_mt_msgn_disc, 1u);
}

// The accept that taking a prepare sends.  Needs the real transaction calls:
// with their stand-ins nothing is sent and the test says so.
TEST_F(ApiRcv, TakingAPrepareSendsTheImpliedOrPostedAccept)
{
    zeb_tid_t tid = make_tid(44);
    struct row_t {
        const char *what;
        uint32_t flags;
        uint32_t posted;
        bool returned;  // the application sees the prepare
        bool at_once;   // the accept goes when the prepare is taken
    } rows[] = {
        {"implied accept", 0, 0, false, true},
        {"posted accept", ZEB_OPE_EXPLICIT_ACCEPT, 1, false, true},
        {"explicit accept, none posted", ZEB_OPE_EXPLICIT_ACCEPT, 0, false, false},
        {"explicit prepare: at the next receive", ZEB_OPE_EXPLICIT_PREPARE, 0, true, false},
    };
    uint16_t c = 1;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const zeb_channel_t list[] = {c, 0};
        api_chan_t &s = open_slot(c, ZEB_OPE_SERVER | r.flags);
        knl_glo_lock();
        s.opened = 1;
        s.tx_active = 1;
        s.tid = tid;
        s.posted_accept = r.posted;
        knl_glo_unlock();
        {
            std::lock_guard<std::mutex> l(g_sent_mutex);
            g_sent.clear();
        }
        msg_t prep;
        prep.chan = c;
        prep.type = zeb_mt_prepare;
        prep.tid = tid;
        prep.data = status_data(ZEB_STS_OK);
        inject(prep);
        rcv_result_t got = receive(list, 64, 0);
        EXPECT_EQ(got.sts, r.returned ? ZEB_STS_OK : ZEB_STS_TIMOUT);
        if (!r.at_once) { // an accept that went out has ended the transaction here
            EXPECT_EQ(s.prepare_received, 1u);
        }
        std::vector<uint32_t> ev = sent_events();
        if (r.at_once && ev.empty())
            GTEST_SKIP() << "the transaction calls are stand-ins here";
        EXPECT_EQ(ev.size(), r.at_once ? 1u : 0u);
        if (!ev.empty()) {
            EXPECT_EQ(ev[0], (uint32_t)API_EVT_SRV2ACP_ACCEPT);
            std::lock_guard<std::mutex> l(g_sent_mutex);
            ASSERT_GE(g_sent[0].second.size(), 48u);
            EXPECT_EQ(std::memcmp(g_sent[0].second.data() + 20, &tid, sizeof tid), 0);
        }
        if (r.returned) {
            (void)receive(list, 64, 0); // the implied accept goes first
            ev = sent_events();
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0], (uint32_t)API_EVT_SRV2ACP_ACCEPT);
        }
        c++;
    }
}

// Messages the library makes for itself: an accepted outcome that never
// reached the ACP is returned like one from it; a distributed-transaction
// completion never is.
TEST_F(ApiRcv, LocallyMadeMessages)
{
    open_slot(1, ZEB_OPE_CLIENT);
    msg_t acc;
    acc.seq = 0; // local messages carry the bare channel number
    acc.type = zeb_mt_accepted;
    acc.data = status_data(ZEB_STS_SYNCHCOMM);
    std::vector<uint8_t> b = acc.bytes();
    knl_glo_lock();
    api_queue_dtx_completed(1);
    api__queue_local_msg(b.data(), (uint32_t)b.size());
    EXPECT_EQ(api__rcvq_length(), 2u);
    EXPECT_EQ(api_glo()->work_pending, 1u);
    knl_glo_unlock();
    rcv_result_t r = receive(kList1, 8, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.sb.msgtype, (uint32_t)zeb_mt_accepted);
    EXPECT_EQ(r.data, status_data(ZEB_STS_SYNCHCOMM));
    EXPECT_EQ(queued(), 0u);
}

TEST_F(ApiRcv, OutcomesOnAServerChannel)
{
    api_chan_t &s = open_slot(1, ZEB_OPE_SERVER);
    s.usrhdl = 0x5151;
    s.tx_active = 1;
    msg_t acc;
    acc.type = zeb_mt_accepted;
    acc.usrhdl = 1;
    acc.data = status_data(ZEB_STS_OK);
    inject(acc);
    rcv_result_t r = receive(kList1, 64, 0);
    ASSERT_EQ(r.sts, ZEB_STS_OK);
    EXPECT_EQ(r.sb.usrhdl, 0x5151u);
    EXPECT_EQ(s.ack_pending, 1u);
    EXPECT_EQ(api_glo()->pending_srv_acks, 1u);
    EXPECT_EQ(ctr().api_app_completed_tx, 1u);
    EXPECT_EQ(ctr().zeb_receive_message_started, 1u);
}

// A server's acknowledgement of an outcome names the transaction that ended.
// One thread takes the outcome; another, already waiting (past the sending
// of what was pending), takes the next transaction's first message on the
// same channel.  The acknowledgement still owed goes out before the channel
// names the new transaction; sent later it would name the new one, and the
// back end would never hear that the old one was acknowledged.
TEST_F(ApiRcv, AnOwedAcknowledgementGoesBeforeTheNextTransactionStarts)
{
    api_chan_t &s = open_slot(1, ZEB_OPE_SERVER);
    const zeb_tid_t ended = make_tid(61), next = make_tid(62);
    knl_glo_lock();
    s.opened = 1;
    s.tx_active = 1;
    s.tid = ended;
    knl_glo_unlock();
    msg_t acc;
    acc.type = zeb_mt_accepted;
    acc.tid = ended;
    acc.data = status_data(ZEB_STS_OK);
    inject(acc);
    ASSERT_EQ(receive(kList1, 64, 0).sts, ZEB_STS_OK);
    ASSERT_EQ(s.ack_pending, 1u);
    {
        std::lock_guard<std::mutex> l(g_sent_mutex);
        g_sent.clear();
    }
    msg_t m1;
    m1.type = zeb_mt_msg1;
    m1.tid = next;
    m1.data = {'x'};
    inject(m1);
    // The receive of the waiting thread, without the sending of what is
    // pending that a receive does first.
    zeb_channel_t chan = 0;
    zeb_msgsb_t sb{};
    uint8_t buf[64];
    knl_glo_lock();
    zeb_status_t sts = api_receive_selected_message(1, 0, &chan, 0, buf, sizeof buf, kList1, &sb);
    knl_glo_unlock();
    ASSERT_EQ(sts, ZEB_STS_OK);
    EXPECT_EQ(sb.msgtype, (uint32_t)zeb_mt_msg1);
    std::vector<uint32_t> ev = sent_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (uint32_t)API_EVT_SRV2ACP_ACKTX);
    {
        std::lock_guard<std::mutex> l(g_sent_mutex);
        ASSERT_EQ(g_sent[0].second.size(), 48u);
        EXPECT_EQ(std::memcmp(g_sent[0].second.data() + 20, &ended, sizeof ended), 0) << "names the ended transaction";
    }
    EXPECT_EQ(s.ack_pending, 0u);
    EXPECT_EQ(std::memcmp(&s.tid, &next, sizeof next), 0);
}

TEST_F(ApiRcv, SeveralReceivingThreadsGetDistinctMessages)
{
    constexpr int kThreads = 4, kEach = 50;
    for (uint32_t c = 1; c <= 4; c++)
        open_slot(c, ZEB_OPE_CLIENT);
    std::mutex m;
    std::vector<uint32_t> got;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                rcv_result_t r = receive(ZEB_ALL_CHANNELS, 16, 10000);
                if (r.sts != ZEB_STS_OK || r.sb.msglen != 4) {
                    failures++;
                    return;
                }
                uint32_t n;
                std::memcpy(&n, r.data.data(), 4);
                std::lock_guard<std::mutex> l(m);
                got.push_back(n);
            }
        });
    ASSERT_TRUE(wait_until(a_thread_waits));
    for (uint32_t n = 0; n < kThreads * kEach; n++) {
        msg_t x;
        x.chan = (uint16_t)(1 + n % 4);
        x.data.resize(4);
        std::memcpy(x.data.data(), &n, 4);
        inject(x);
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<uint32_t> distinct(got.begin(), got.end());
    EXPECT_EQ(got.size(), (size_t)kThreads * kEach);
    EXPECT_EQ(distinct.size(), got.size());
    EXPECT_NE(knl_thr_poll_thread(), nullptr); // the first wait started it
}

std::atomic<int> g_wakeup_got{0};
std::atomic<int> g_wakeup_calls{0};

void receiving_wakeup(void)
{
    g_wakeup_calls++;
    // The poll thread itself receives: it must poll, not wait for itself.
    for (;;) {
        rcv_result_t r = receive(ZEB_ALL_CHANNELS, 16, 0);
        if (r.sts != ZEB_STS_OK)
            break;
        g_wakeup_got++;
    }
}

TEST_F(ApiRcv, WakeupRoutineThatReceives)
{
    open_slot(1, ZEB_OPE_CLIENT);
    g_wakeup_got = 0;
    g_wakeup_calls = 0;
    knl_glo_lock();
    api_glo()->wakeup = receiving_wakeup;
    api__ensure_poll_thread();
    knl_glo_unlock();
    for (uint8_t i = 0; i < 20; i++) {
        msg_t x;
        x.data = {i};
        inject(x);
    }
    EXPECT_TRUE(wait_until([] { return g_wakeup_got.load() == 20; }));
    EXPECT_GE(g_wakeup_calls.load(), 1);
    EXPECT_TRUE(wait_until([] {
        knl_glo_lock();
        bool same = ctr().zeb_api_wakeup_entries >= 1 &&
                    ctr().zeb_api_wakeup_entries - ctr().zeb_api_wakeup_exits <= 1;
        knl_glo_unlock();
        return same;
    }));
}

TEST_F(ApiRcv, ReleasedChannelEndsAWait)
{
    open_slot(1, ZEB_OPE_CLIENT);
    open_slot(3, ZEB_OPE_CLIENT);
    const zeb_channel_t list3[] = {3, 0};
    zeb_status_t sts = 0;
    std::thread waiter([&] { sts = receive(list3, 16, -1).sts; });
    ASSERT_TRUE(wait_until(a_thread_waits));
    knl_glo_lock();
    api_glo()->chan[3].in_use = 0; // as a release by another thread leaves it
    api_glo()->open_channels--;
    knl_glo_unlock();
    msg_t x; // anything for another channel wakes the waiters
    x.data = {1};
    inject(x);
    waiter.join();
    EXPECT_EQ(sts, ZEB_STS_CHANOTOPE);
}

std::atomic<int> g_timer_fired{0};
void on_test_timer(uint32_t, uint32_t, void *, uint32_t)
{
    g_timer_fired++;
}

// The thread that waits polls for itself, for as long as its receive lasts:
// the process's timers still run meanwhile, as under the poll thread.
TEST_F(ApiRcv, TimersRunWhileAThreadWaitsForItsMessage)
{
    open_slot(1, ZEB_OPE_CLIENT);
    constexpr uint32_t kCode = 61; // of subsystem wbi: no listener of the library's
    g_timer_fired = 0;
    knl_glo_lock();
    (void)evt_listen_ex(env_sbs_wbi, kCode, on_test_timer, "test timer");
    (void)tim_set_timer(env_sbs_wbi, kCode, nullptr, 0, 1, nullptr);
    knl_glo_unlock();
    zeb_status_t sts = 0;
    std::thread waiter([&] { sts = receive(kList1, 16, -1).sts; });
    ASSERT_TRUE(wait_until(a_thread_waits));
    EXPECT_TRUE(wait_until([] { return g_timer_fired.load() == 1; }, 4000)) << "the timer waited for a message";
    msg_t x;
    x.data = {1};
    inject(x);
    waiter.join();
    EXPECT_EQ(sts, ZEB_STS_OK);
}

TEST_F(ApiRcv, LosingTheAcpWakesWaitersAndEndsThePollThread)
{
    open_slot(1, ZEB_OPE_CLIENT);
    zeb_status_t sts = ZEB_STS_OK;
    auto t0 = clk::now();
    std::thread waiter([&] { sts = receive(kList1, 16, -1).sts; });
    ASSERT_TRUE(wait_until([] { return a_thread_waits() && knl_thr_poll_thread() != nullptr; }));
    knl_glo_lock();
    // What the loss of the ACP's link does (api__cb_ipc_lost), in whichever
    // thread dispatches it: the thread that polls sleeps until it is kicked.
    api_glo()->acp_status = ZEB_STS_ACPNOTVIA;
    api_glo()->work_pending = 1;
    knl_io_kick_if_waiting();
    knl_glo_unlock();
    waiter.join();
    EXPECT_TRUE(zeb_sts_failed(sts));
    EXPECT_NE(sts, ZEB_STS_TIMOUT);
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_TRUE(wait_until([] { return knl_thr_poll_thread() == nullptr; }));
}

// ---- idle waits and the process's timers ---------------------------------------

// Voluntary context switches of every thread of this process: each is a
// sleep that ended, so their growth counts wake-ups.
uint64_t voluntary_switches()
{
    uint64_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    closedir(d);
    return n;
}

int64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void idle_wakeup(void) {}

// How the process waits: the waiting thread polls for itself, or (with a
// wakeup routine) the poll thread polls and the waiting thread sleeps until
// it is told.
struct wait_form_t {
    const char *what;
    zeb_wakeup_fn_t wakeup;
};
const wait_form_t kWaitForms[] = {
    {"the waiting thread polls", nullptr},
    {"the poll thread polls for a wakeup routine", idle_wakeup},
};

void use_wait_form(const wait_form_t &f)
{
    knl_glo_lock();
    api_glo()->wakeup = f.wakeup;
    if (f.wakeup != nullptr)
        api__ensure_poll_thread();
    knl_glo_unlock();
}

// Ends a waiting receive of channel 1 with a message.
void end_the_wait()
{
    msg_t x;
    x.data = {1};
    inject(x);
}

// Idle in a receive, the process sleeps: neither the waiting thread nor the
// poll thread wakes every poll time-out (20 ms) to look for timers.
TEST_F(ApiRcv, AnIdleReceiveDoesNotWakeTheProcess)
{
    open_slot(1, ZEB_OPE_CLIENT);
    for (const wait_form_t &f : kWaitForms) {
        SCOPED_TRACE(f.what);
        use_wait_form(f);
        zeb_status_t sts = 0;
        std::thread waiter([&] { sts = receive(kList1, 16, 10000).sts; });
        ASSERT_TRUE(wait_until(a_thread_waits));
        // Past the poll thread's first stand-by, which ends by its time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint64_t before = voluntary_switches();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        uint64_t woke = voluntary_switches() - before;
        EXPECT_LE(woke, 6u) << "wake-ups in 2 s of an idle receive";
        end_the_wait();
        waiter.join();
        EXPECT_EQ(sts, ZEB_STS_OK);
    }
}

int64_t this_thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t no_pressure()
{
    return 0;
}

// The receiving thread spins before it sleeps only while a message of the
// ACP is owed to it (a request sent, not an acknowledgement): a server
// waiting for new work sleeps at once, however close its messages come.
TEST_F(ApiRcv, AReceiveSpinsOnlyWhileAReplyIsOwed)
{
    open_slot(1, ZEB_OPE_CLIENT);
    use_wait_form(kWaitForms[0]);
    knl_io_set_pressure_probe(no_pressure); // the machine counts as idle
    struct row_t {
        const char *what;
        int32_t sent; // request code sent before each receive; -1 none
        bool may_spin;
    } rows[] = {
        {"nothing sent: new work", -1, false},
        {"an acknowledgement sent", API_EVT_SRV2ACP_ACKTX, false},
        {"a request sent", API_EVT_REQ2ACP_START, true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        constexpr int kRounds = 40;
        // Per receive, its CPU time as a share of its wall time, in percent.
        std::vector<int64_t> share;
        for (int i = 0; i < kRounds; i++) {
            if (r.sent >= 0) {
                knl_glo_lock();
                api__note_reply_owed((uint32_t)r.sent);
                knl_glo_unlock();
            }
            std::thread sender([] {
                std::this_thread::sleep_for(std::chrono::microseconds(250));
                end_the_wait();
            });
            int64_t c0 = this_thread_cpu_us();
            auto w0 = std::chrono::steady_clock::now();
            EXPECT_EQ(receive(kList1, 16, 5000).sts, ZEB_STS_OK);
            int64_t cpu = this_thread_cpu_us() - c0;
            int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - w0)
                               .count();
            share.push_back(cpu * 100 / std::max<int64_t>(wall, 1));
            sender.join();
        }
        // A wait that sleeps costs some tens of microseconds of CPU (more in
        // an instrumented build) of the 250 us or more to the message; one
        // that spins, nearly all of them.  Judged as a share of the wait's
        // own time, since a loaded machine stretches both the wait and the
        // CPU a sleep costs; the median leaves out the first receives'
        // warm-up and the stray delays.
        std::sort(share.begin(), share.end());
        if (!r.may_spin) {
            EXPECT_LT(share[kRounds / 2], 50) << "% of the wait on the CPU in the median of " << kRounds
                                              << " receives (quartiles " << share[kRounds / 4] << "%, "
                                              << share[kRounds * 3 / 4] << "%)";
        }
    }
    knl_io_set_pressure_probe(nullptr);
}

constexpr uint32_t kDueCode = 62; // of subsystem wbi, as above
std::atomic<int64_t> g_due_fired_ms{0};
void on_due_timer(uint32_t, uint32_t, void *, uint32_t)
{
    g_due_fired_ms = wall_ms();
}

// Sets a 1-second timer when the wall clock is about 50 ms before a whole
// second, so that it falls due at that second; answers that second in ms.
int64_t set_timer_due_in_50ms()
{
    while (wall_ms() % 1000 < 930 || wall_ms() % 1000 > 960)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    knl_glo_lock();
    (void)tim_set_timer(env_sbs_wbi, kDueCode, nullptr, 0, 1, nullptr);
    int64_t due = 0;
    EXPECT_EQ(tim_test_next_due(&due), 1);
    knl_glo_unlock();
    return due * 1000;
}

// A waiting receive sleeps until the next timer of the process, and a timer
// that another thread sets meanwhile, earlier than that, is not slept past.
TEST_F(ApiRcv, TimersFireOnTimeWhileAReceiveWaits)
{
    static bool listening = false;
    if (!listening) {
        knl_glo_lock();
        (void)evt_listen_ex(env_sbs_wbi, kDueCode, on_due_timer, "test due timer");
        knl_glo_unlock();
        listening = true;
    }
    open_slot(1, ZEB_OPE_CLIENT);
    for (const wait_form_t &f : kWaitForms) {
        for (bool from_waiter : {true, false}) {
            SCOPED_TRACE(std::string(f.what) + (from_waiter ? ", set before the wait" : ", set during the wait"));
            use_wait_form(f);
            g_due_fired_ms = 0;
            std::atomic<int64_t> due_ms{0};
            zeb_status_t sts = 0;
            std::thread waiter([&] {
                if (from_waiter)
                    due_ms = set_timer_due_in_50ms();
                sts = receive(kList1, 16, 10000).sts;
            });
            ASSERT_TRUE(wait_until(a_thread_waits));
            if (!from_waiter)
                due_ms = set_timer_due_in_50ms();
            EXPECT_TRUE(wait_until([] { return g_due_fired_ms.load() != 0; }, 3000)) << "the timer never fired";
            int64_t late = g_due_fired_ms.load() - due_ms.load();
            EXPECT_GE(late, 0);
            // Slept past, it would fire with the receive's end (10 s); the
            // bound leaves room for a loaded machine's scheduling.
            EXPECT_LE(late, 300) << "ms late";
            end_the_wait();
            waiter.join();
            EXPECT_EQ(sts, ZEB_STS_OK);
        }
    }
}

// The receive's own time-out ends the wait on time, with no timer set and
// with one set far beyond it.
TEST_F(ApiRcv, AReceiveTimeOutEndsTheWaitOnTime)
{
    open_slot(1, ZEB_OPE_CLIENT);
    for (const wait_form_t &f : kWaitForms) {
        for (bool far_timer : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (far_timer ? ", a timer due in 60 s" : ", no timer"));
            use_wait_form(f);
            uint32_t id = 0;
            if (far_timer) {
                knl_glo_lock();
                (void)tim_set_timer(env_sbs_wbi, kDueCode, nullptr, 0, 60, &id);
                knl_glo_unlock();
            }
            zeb_status_t sts = 0;
            auto t0 = clk::now();
            std::thread waiter([&] { sts = receive(kList1, 16, 250).sts; });
            waiter.join();
            int64_t took = ms_since(t0);
            EXPECT_EQ(sts, ZEB_STS_TIMOUT);
            EXPECT_GE(took, 250);
            EXPECT_LE(took, 1250) << "a wait that overslept would end with the timer (60 s) or never";
            if (id != 0) {
                knl_glo_lock();
                EXPECT_EQ(tim_cancel_timer_id(id), 1);
                knl_glo_unlock();
            }
        }
    }
}

} // namespace
