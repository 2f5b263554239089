// The ACP's delivery to applications and its check of their requests.
//
// This test program plays the ACP; an application is the program run again
// as a child (ApiDlvChild.App) that links to it over the local message
// layer, then stops reading until the test lets it go on, and writes down
// every message it got.  The bytes of the status forms are checked where
// they would leave for the application.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "knl/ipc.h"
#include "knl/knl_io.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "tests/common/child.h"
#include "tests/common/pump.h"
#include "tests/common/suite_once.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// ---- the application child -------------------------------------------------------

struct got_t {
    uint32_t type, chan, seq, len, word; // word: first data word, or the status
};
std::vector<got_t> g_got;

void app_on_msg(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_acp2app_msg_t h;
    if (len < sizeof h)
        return;
    std::memcpy(&h, data, sizeof h);
    uint32_t w = 0;
    if (len >= sizeof h + 4)
        std::memcpy(&w, static_cast<uint8_t *>(data) + sizeof h, 4);
    g_got.push_back({h.msgtype, h.chan, h.chan_seq, len, w});
}

// Links to the ACP (a request of the process, the identifier request),
// then reads nothing until <dir>/go exists; then takes messages until
// <dir>/stop exists and writes one line per message to <dir>/app.out.
int run_app()
{
    std::string dir = env_or("ZEB_DLV_DIR");
    int32_t acp = std::atoi(env_or("ZEB_DLV_PEER", "0").c_str());
    env_set_process_role(env_role_application);
    env_all_first_calls();
    (void)knl_glo_lock();
    if (!zeb_sts_ok(ipc_first_call()))
        return 2;
    (void)evt_listen_ex(env_sbs_api, API_EVT_ACP2APP_MSG, app_on_msg, "test application: ACP message");
    uint8_t hello[20] = {};
    if (!zeb_sts_ok(ipc_send(env_sbs_api, API_EVT_REQ2ACP_GETTID, hello, sizeof hello, 0, acp, nullptr)))
        return 3;
    zeb_test_pump([] { return false; }, 200);
    write_file(dir + "/app.id", std::to_string(ipc_get_my_pid()));
    while (access((dir + "/go").c_str(), F_OK) != 0)
        usleep(5000);
    zeb_test_pump([&] { return access((dir + "/stop").c_str(), F_OK) == 0; }, 60000);
    std::ostringstream o;
    for (const got_t &g : g_got)
        o << g.type << ' ' << g.chan << ' ' << g.seq << ' ' << g.len << ' ' << g.word << '\n';
    write_file(dir + "/app.out", o.str());
    return 0;
}

ZEB_TEST_CHILD(ApiDlvChild)
{
    if (env_or("ZEB_DLV_ROLE") != "app")
        FAIL() << "started without ZEB_DLV_ROLE=app";
    std::fflush(stdout);
    _exit(run_app());
}

// ---- the ACP side --------------------------------------------------------------------

std::vector<std::vector<uint8_t>> g_captured;
void capture(uint32_t, const void *msg, uint32_t len)
{
    g_captured.emplace_back(static_cast<const uint8_t *>(msg), static_cast<const uint8_t *>(msg) + len);
}

int32_t g_hello_from;
std::vector<std::vector<uint32_t>> g_closes; // close events seen: the six words

void acp_on_hello(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (len >= 8)
        std::memcpy(&g_hello_from, static_cast<uint8_t *>(data) + 4, 4);
}

void acp_on_close(uint32_t, uint32_t, void *data, uint32_t len)
{
    std::vector<uint32_t> w(len / 4);
    std::memcpy(w.data(), data, w.size() * 4);
    g_closes.push_back(w);
}

class ApiDlv : public ::testing::Test {
protected:
    std::string dir;
    pid_t app = -1;
    int32_t app_ipc = 0;
    uint32_t enq = 0, deq = 0; // the process queue's counts once drained

    static void SetUpTestSuite()
    {
        zeb_test_once([] {
            env_set_process_role(env_role_acp);
            env_all_first_calls();
            (void)knl_glo_lock();
            ASSERT_EQ(ipc_first_call(), ZEB_STS_OK);
            api_send_first_call_as_acp();
            (void)evt_listen_ex(env_sbs_api, API_EVT_REQ2ACP_GETTID, acp_on_hello, "test: hello");
            (void)evt_listen_ex(env_sbs_api, API_EVT_REQ2ACP_CLOSE, acp_on_close, "test: client close");
            (void)evt_listen_ex(env_sbs_api, API_EVT_SRV2ACP_CLOSE, acp_on_close, "test: server close");
        });
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_dlv_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_closes.clear();
        g_hello_from = 0;
    }
    void TearDown() override
    {
        if (app > 0) {
            kill(app, SIGKILL);
            waitpid(app, nullptr, 0);
        }
        // Whatever is left of the application's queues goes with its link.
        pump([] { return api_test_queue_count(nullptr) == 0; }, 5000);
        unsetenv("ZEB_MAX_CHANNEL_WAITQ_LIMIT");
        api_send_read_settings();
        std::string cmd = "rm -rf " + dir;
        (void)std::system(cmd.c_str());
    }
    static bool pump(const std::function<bool()> &cond, int ms) { return zeb_test_pump(cond, ms, {}, 10); }

    void start_app()
    {
        app = zeb_test_spawn_child("ApiDlvChild",
                                   {{"ZEB_DLV_ROLE", "app"},
                                    {"ZEB_DLV_DIR", dir},
                                    {"ZEB_DLV_PEER", std::to_string(ipc_get_my_pid())}},
                                   dir + "/app.log");
        ASSERT_GT(app, 0);
        ASSERT_TRUE(pump([] { return g_hello_from != 0; }, 20000)) << read_file(dir + "/app.log");
        ASSERT_TRUE(wait_for_file(dir + "/app.id", 10000));
        app_ipc = g_hello_from;
    }

    // One message of `size` data bytes whose first data word is seq.
    static void send(uint32_t ipchdl, uint32_t chan, uint32_t seq, uint32_t size, uint32_t order = 0)
    {
        api_acp2app_msg_t h{};
        h.chan = (uint16_t)chan;
        h.chan_seq = (uint16_t)(chan >> 16);
        h.msgtype = 3;
        h.msglen = size;
        std::vector<uint8_t> data(size, 0x5a);
        std::memcpy(data.data(), &seq, 4);
        const api_piece_t pieces[3] = {{&h, sizeof h}, {data.data(), size}, {nullptr, 0}};
        api_send_acp_msg_to_appEx(nullptr, api_client, ipchdl, chan, pieces, order);
    }

    // Sends on chan until its messages queue, then `more` messages; the
    // number of the last one sent + 1.
    uint32_t fill(uint32_t chan, uint32_t more, uint32_t size)
    {
        uint32_t seq = 0;
        while (!api_test_channelq(app_ipc, chan, nullptr, nullptr, nullptr) && seq < 10000) {
            send(app_ipc, chan, seq++, size);
            // The wait step sends what the link buffered.
            (void)knl_io_poll(0);
            (void)evt_dispatch_all();
        }
        EXPECT_LT(seq, 10000u) << "the link never filled";
        for (uint32_t i = 0; i < more; i++)
            send(app_ipc, chan, seq++, size);
        return seq;
    }

    std::vector<got_t> let_app_read()
    {
        write_file(dir + "/go", "");
        EXPECT_TRUE(pump([] { return api_test_queue_count(nullptr) == 0; }, 30000));
        // The process queue stays while the application lives.
        EXPECT_TRUE(api_test_processq(app_ipc, &enq, &deq, nullptr));
        pump([] { return false; }, 300);
        write_file(dir + "/stop", "");
        EXPECT_TRUE(pump([&] { return access((dir + "/app.out").c_str(), F_OK) == 0; }, 30000));
        std::vector<got_t> v;
        std::istringstream in(read_file(dir + "/app.out"));
        got_t g;
        while (in >> g.type >> g.chan >> g.seq >> g.len >> g.word)
            v.push_back(g);
        return v;
    }
};

constexpr uint32_t kChan1 = 0x00070001, kChan2 = 0x00070002, kChan3 = 0x00070003;

// An application that stops reading: the messages that do not fit wait on
// their channel, a later message of the channel queues behind them even
// while the link has room, an ordered message of another channel queues
// behind the process's waiting ones, and on write readiness everything
// goes out in order and the queues go.
TEST_F(ApiDlv, StuckApplicationQueuesInOrderAndDrainsOnWriteReadiness)
{
    ASSERT_NO_FATAL_FAILURE(start_app());
    const uint32_t size = 16000;
    const uint32_t n1 = fill(kChan1, 14, size);
    int32_t length = 0;
    uint32_t bytes = 0, full = 0;
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan1, &length, &bytes, &full));
    EXPECT_GE(length, 15);
    EXPECT_EQ(bytes, (uint32_t)length * (size + 64));

    // Another channel: tried at once (it goes ahead when the link took it
    // after all, else it queues).  An ordered one: queued without a try
    // behind what the process has waiting.
    send(app_ipc, kChan2, 900, 100);
    send(app_ipc, kChan3, 901, 100, 1);
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan3, &length, nullptr, nullptr));
    EXPECT_EQ(length, 1);

    // Broadcasts stop at 200 % of MAX_CHANNEL_WAITQ_BYTES; flow control's
    // question counts one full check and answers full.
    EXPECT_EQ(api_send_channel_over_event_limit(app_ipc, kChan1), bytes >= 200000 ? 1 : 0);
    EXPECT_EQ(api_send_channel_over_event_limit(app_ipc, kChan2), 0);
    EXPECT_EQ(api_send_fac_queue_full(nullptr, api_client), 1);
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan1, nullptr, nullptr, &full));
    EXPECT_EQ(full, 1u);

    std::vector<got_t> got = let_app_read();
    EXPECT_GE(enq, 16u);
    EXPECT_EQ(enq, deq);
    EXPECT_EQ(api_test_queue_count(nullptr), 0u);

    std::vector<uint32_t> seqs1;
    for (const got_t &g : got)
        if (g.chan == (kChan1 & 0xFFFF)) {
            EXPECT_EQ(g.seq, kChan1 >> 16);
            EXPECT_EQ(g.len, size + 64);
            seqs1.push_back(g.word);
        }
    ASSERT_EQ(seqs1.size(), n1);
    for (uint32_t i = 0; i < n1; i++)
        ASSERT_EQ(seqs1[i], i) << "out of order at " << i;
    ASSERT_EQ(got.size(), n1 + 2);
    // The ordered message was queued last and arrives last.
    EXPECT_EQ(got.back().chan, kChan3 & 0xFFFF);
    EXPECT_EQ(got.back().word, 901u);
}

// At MAX_CHANNEL_WAITQ_LIMIT the channel is closed: its waiting messages
// go, every close listener sees the close of that channel, later messages
// are dropped, a close from the application keeps the closed message, and
// the application gets it with ZEB_STS_CACHEXHAU as the channel's last.
TEST_F(ApiDlv, LimitClosesTheChannelWithCacheExhausted)
{
    setenv("ZEB_MAX_CHANNEL_WAITQ_LIMIT", "100000", 1);
    api_send_read_settings();
    ASSERT_EQ(api_send_settings()->max_waitq_limit, 100000u);
    ASSERT_NO_FATAL_FAILURE(start_app());
    const uint32_t size = 16000;
    fill(kChan1, 3, size);
    send(app_ipc, kChan2, 500, 100, 1);
    int32_t length = 0;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < 10 && api_test_channelq(app_ipc, kChan1, &length, nullptr, nullptr) && length >= 0; i++)
        send(app_ipc, kChan1, 1000 + i, size);
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan1, &length, &bytes, nullptr));
    EXPECT_EQ(length, -1);
    EXPECT_EQ(bytes, API_STATUS_MSG_LEN);
    send(app_ipc, kChan1, 2000, size); // dropped
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan1, &length, &bytes, nullptr));
    EXPECT_EQ(bytes, API_STATUS_MSG_LEN);

    // The generated close reaches the listeners: the handle, the channel.
    ASSERT_TRUE(pump([] { return !g_closes.empty(); }, 5000));
    ASSERT_EQ(g_closes[0].size(), 6u);
    EXPECT_EQ(g_closes[0][1], (uint32_t)app_ipc);
    EXPECT_EQ(g_closes[0][2], kChan1);
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan1, &length, nullptr, nullptr));
    EXPECT_EQ(length, -2);
    // The other channel is untouched.
    ASSERT_TRUE(api_test_channelq(app_ipc, kChan2, &length, nullptr, nullptr));
    EXPECT_EQ(length, 1);

    std::vector<got_t> got = let_app_read();
    std::vector<got_t> on1;
    for (const got_t &g : got)
        if (g.chan == (kChan1 & 0xFFFF))
            on1.push_back(g);
    ASSERT_FALSE(on1.empty());
    EXPECT_EQ(on1.back().type, API_MT_CLOSED);
    EXPECT_EQ(on1.back().len, API_STATUS_MSG_LEN);
    EXPECT_EQ(on1.back().word, 0xFF87009Au);
    for (size_t i = 0; i + 1 < on1.size(); i++)
        EXPECT_LT(on1[i].word, 1000u) << "a message queued after the limit arrived";
    bool got2 = false;
    for (const got_t &g : got)
        got2 = got2 || (g.chan == (kChan2 & 0xFFFF) && g.word == 500);
    EXPECT_TRUE(got2);
}

// An application that dies with messages waiting: its queues go.
TEST_F(ApiDlv, QueuesOfADeadApplicationAreFreed)
{
    ASSERT_NO_FATAL_FAILURE(start_app());
    fill(kChan1, 4, 16000);
    send(app_ipc, kChan2, 1, 100, 1);
    uint32_t pqs = 0;
    EXPECT_EQ(api_test_queue_count(&pqs), 2u);
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    app = -1;
    ASSERT_TRUE(pump([&] { return api_test_queue_count(&pqs) == 0 && pqs == 0; }, 10000));
    EXPECT_FALSE(api_test_processq(app_ipc, nullptr, nullptr, nullptr));
}

// ---- the bytes the ACP writes ------------------------------------------------------------

std::vector<uint8_t> bytes_of(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(w >> (8 * i)));
    return b;
}

TEST_F(ApiDlv, GoldenBytesOfTheStatusForms)
{
    g_captured.clear();
    api_test_set_capture(capture);
    EXPECT_EQ(api_send_opened_msg(0x00050003, 1, 4242, nullptr, 2, 7, ZEB_STS_OK), ZEB_STS_OK);
    EXPECT_EQ(api_send_closed_msg(0x00060004, 0, 4242, nullptr, ZEB_STS_FATAL(ZEB_STS_CACHEXHAU)), ZEB_STS_OK);
    api_send_status_msg(0x00010002, 1, 4242, nullptr, 8, (zeb_status_t)0x12345678, -5);
    const uint8_t data[3] = {'a', 'b', 'c'};
    EXPECT_EQ(brm_create_channel_event(nullptr, 0x00020009, 4242, 101, 1, data, 3, API_MT_ZEB_EVENT), ZEB_STS_OK);
    api_test_set_capture(nullptr);
    ASSERT_EQ(g_captured.size(), 4u);

    // Header: chan (16) chan_seq (16), fac, type, usrhdl, msglen, tid[7],
    // evtnum, kr_id, first_kr_enq, compressed.
    const uint32_t z = 0;
    std::vector<uint8_t> opened = bytes_of({0x00050003, z, 9, z, 8, z, z, z, z, z, z, z, z, z, z, z,
                                            (uint32_t)ZEB_STS_OK, z, 2, 7});
    EXPECT_EQ(g_captured[0], opened);
    std::vector<uint8_t> closed =
        bytes_of({0x00060004, z, 10, z, 8, z, z, z, z, z, z, z, z, z, z, z, 0xFF87009A, z});
    EXPECT_EQ(g_captured[1], closed);
    std::vector<uint8_t> status =
        bytes_of({0x00010002, z, 8, z, 8, z, z, z, z, z, z, z, z, z, z, z, 0x12345678, 0xFFFFFFFB});
    EXPECT_EQ(g_captured[2], status);
    std::vector<uint8_t> event = bytes_of({0x00020009, z, 5, z, 3, z, z, z, z, z, z, z, 101, z, z, z});
    event.insert(event.end(), data, data + 3);
    EXPECT_EQ(g_captured[3], event);
    EXPECT_EQ(API_STATUS_MSG_LEN, 72u);
    EXPECT_EQ(API_OPENED_MSG_LEN, 80u);
}

// ---- the check of requests ----------------------------------------------------------------

constexpr uint32_t kApp = 77, kFac = 5;
constexpr uint32_t kCli = 0x00020001, kSrv = 0x00020002;

int fake_decl(uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg)
{
    if (ipchdl != kApp || (chan != kCli && chan != kSrv))
        return 0;
    *fdb_id = kFac;
    *dclflg = chan == kCli ? ZEB_OPE_CLIENT : ZEB_OPE_SERVER;
    return 1;
}

struct body_t {
    std::vector<uint8_t> b;
    explicit body_t(size_t n, uint32_t chan = kCli, uint32_t fac = kFac) : b(n, 0)
    {
        if (n >= 20) {
            put(0, 1234);
            put(4, kApp);
            put(8, chan);
            put(16, fac);
        }
    }
    body_t &put(size_t off, uint32_t w)
    {
        std::memcpy(b.data() + off, &w, 4);
        return *this;
    }
    body_t &fill(size_t off, size_t n, uint8_t v)
    {
        std::memset(b.data() + off, v, n);
        return *this;
    }
};

// A transaction message: header, format with its NUL, data.
body_t txmsg(const std::string &fmt, size_t data, uint32_t chan = kCli, uint32_t fac = kFac)
{
    body_t m(80 + fmt.size() + 1 + data, chan, fac);
    std::memcpy(m.b.data() + 80, fmt.c_str(), fmt.size());
    return m;
}

TEST_F(ApiDlv, RequestCheckRefusesMalformedAndForeignRequests)
{
    api_test_set_decl_lookup(fake_decl);
    struct row_t {
        const char *what;
        uint32_t evtcod;
        body_t body;
        api_req_refusal_t want;
    };
    std::string long_fmt(API_MAX_FORMAT, 'f');
    const row_t rows[] = {
        {"message without format", 11, txmsg("", 0), api_req_ok},
        {"message, largest data", 9, txmsg("%d", API_MAX_DATA), api_req_ok},
        {"message, data too long", 10, txmsg("", API_MAX_DATA + 1), api_req_bad_length},
        {"message, format without NUL", 11, body_t(80 + 100).fill(80, 100, 'x'), api_req_bad_length},
        {"message, format of 8192", 11, txmsg(long_fmt, 0), api_req_bad_length},
        {"message, header only", 11, body_t(80), api_req_bad_length},
        {"message on a server channel", 11, txmsg("", 4, kSrv), api_req_not_declared},
        {"message on another's channel", 11, txmsg("", 4, 0x00020005), api_req_not_declared},
        {"message, old channel sequence", 11, txmsg("", 4, 0x00010001), api_req_not_declared},
        {"message, other facility", 11, txmsg("", 4, kCli, kFac + 1), api_req_bad_facility},
        {"message, channel 0", 11, txmsg("", 4, 0), api_req_bad_channel},
        {"message, channel 1025", 11, txmsg("", 4, 1025), api_req_bad_channel},
        {"reply", 19, body_t(57, kSrv), api_req_ok},
        {"reply on a client channel", 19, body_t(57, kCli), api_req_not_declared},
        {"start", 8, body_t(88), api_req_ok},
        {"start, user name without NUL", 8, body_t(88).fill(56, 24, 'u'), api_req_bad_text},
        {"start with XID", 8, body_t(228).put(84, 140).put(88, 1).put(92, 64).put(96, 64), api_req_ok},
        {"start, gtrid 65", 8, body_t(228).put(84, 140).put(88, 1).put(92, 65).put(96, 0), api_req_bad_xid},
        {"start, XID length but 88 bytes", 8, body_t(88).put(84, 140), api_req_bad_length},
        {"accept without XID", 5, body_t(200), api_req_ok},
        {"accept, XID 12+64+64", 5, body_t(200).put(56, 140).put(64, 64).put(68, 64), api_req_ok},
        {"accept, bqual 65", 16, body_t(200, kSrv).put(56, 77).put(64, 0).put(68, 65), api_req_bad_xid},
        {"accept, XID length not the sum", 5, body_t(200).put(56, 20).put(64, 1).put(68, 1), api_req_bad_xid},
        {"accept, XID length 141", 5, body_t(200).put(56, 141), api_req_bad_length},
        {"reject, bqual 65", 17, body_t(204, kSrv).put(60, 87).put(68, 10).put(72, 65), api_req_bad_xid},
        {"reject with XID", 6, body_t(204).put(60, 140).put(68, 64).put(72, 64), api_req_ok},
        {"prepare, 2048 data", 4, body_t(204 + 2048).put(56, 0xFFFFFFFF).put(196, 2048), api_req_ok},
        {"prepare, 2049 data", 4, body_t(204 + 2049).put(56, 0xFFFFFFFF).put(196, 2049), api_req_bad_length},
        {"prepare, length not its data", 4, body_t(204 + 10).put(56, 0xFFFFFFFF).put(196, 9), api_req_bad_length},
        {"prepare, gtrid 100", 4, body_t(204).put(56, 1).put(60, 100), api_req_bad_xid},
        {"broadcast", 18, body_t(65, kSrv), api_req_ok},
        {"broadcast, recipient without NUL", 7, body_t(65).fill(32, 32, 'r'), api_req_bad_text},
        {"acknowledgement", 20, body_t(48, kSrv), api_req_ok},
        {"acknowledgement, 44 bytes", 13, body_t(44), api_req_bad_length},
        {"identifier request", 12, body_t(20, 0, 0), api_req_ok},
        {"identifier request naming a channel", 12, body_t(20, kCli, 0), api_req_bad_channel},
        {"credit request", 23, body_t(24).put(20, 1), api_req_ok},
        {"credit request, direction 9", 23, body_t(24).put(20, 9), api_req_bad_length},
        {"close", 3, body_t(24), api_req_ok},
        {"close before the opened message", 15, body_t(24, kSrv, 0), api_req_ok},
        {"close of every channel", 3, body_t(24, 0, 0), api_req_ok},
        {"close, other facility", 3, body_t(24, kCli, 9), api_req_bad_facility},
        {"close, 20 bytes", 3, body_t(20), api_req_bad_length},
        {"close of a channel not declared", 3, body_t(24, 0x00030003, 0), api_req_ok},
        {"open, short", 2, body_t(700), api_req_bad_length},
        {"open, segments beyond the body", 14, body_t(748 + 12).put(632, 2), api_req_bad_length},
        {"open, facility without NUL", 2, body_t(748).fill(24, 32, 'F'), api_req_bad_text},
        {"open", 14, body_t(748 + 12 + 8).put(632, 1), api_req_ok},
        {"information request", 21, body_t(28), api_req_ok},
        {"information request, three texts", 21, body_t(27), api_req_bad_length},
        {"information request, five texts", 21, body_t(29), api_req_bad_text},
        {"set request, short", 22, body_t(100), api_req_bad_length},
        {"new counter", 25, body_t(32).fill(28, 1, 'g').fill(30, 1, 'n'), api_req_ok},
        {"new counter without a name", 25, body_t(30).fill(28, 1, 'g'), api_req_bad_text},
        {"ACP's own event 1", 1, body_t(72), api_req_bad_evtcod},
        {"command server's event 24", 24, body_t(72), api_req_bad_evtcod},
        {"event 40", 40, body_t(24), api_req_bad_evtcod},
        {"4 bytes", 11, body_t(4), api_req_bad_length},
    };
    api_test_reset_request_stats();
    uint32_t refused = 0;
    for (const row_t &r : rows) {
        api_req_view_t v;
        std::vector<uint8_t> b = r.body.b;
        zeb_status_t s = api_check_app_request(r.evtcod, b.data(), (uint32_t)b.size(), &v);
        EXPECT_EQ(zeb_sts_ok(s), r.want == api_req_ok) << r.what << ": " << std::hex << s;
        if (r.want != api_req_ok) {
            refused++;
            EXPECT_EQ(api_get_request_stats()->by_reason[r.want], [&] {
                uint32_t n = 0;
                for (const row_t &q : rows)
                    if (&q <= &r && q.want == r.want)
                        n++;
                return n;
            }()) << r.what;
        } else {
            EXPECT_EQ(v.ipchdl, kApp) << r.what;
        }
    }
    EXPECT_EQ(api_get_request_stats()->refused, refused);
    api_test_set_decl_lookup(nullptr);
}

// Several listeners of one event get one verdict and count one refusal,
// even when the first of them removes what made the request acceptable.
int g_verdicts_ok, g_verdicts_bad;
bool g_declared = true;
int flip_decl(uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg)
{
    if (!g_declared)
        return 0;
    return fake_decl(ipchdl, chan, fdb_id, dclflg);
}
void check_listener(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t v;
    (zeb_sts_ok(api_check_app_request(evtcod, data, len, &v)) ? g_verdicts_ok : g_verdicts_bad)++;
    g_declared = false; // as a close listener that removes the declaration
}

TEST_F(ApiDlv, OneVerdictAndOneCountPerRequest)
{
    api_test_set_decl_lookup(flip_decl);
    (void)evt_listen_ex(env_sbs_api, API_EVT_SRV2ACP_ACKTX, check_listener, "test: first");
    (void)evt_listen_ex(env_sbs_api, API_EVT_SRV2ACP_ACKTX, [](uint32_t s, uint32_t e, void *d, uint32_t l) {
        check_listener(s, e, d, l);
    }, "test: second");
    api_test_reset_request_stats();
    body_t good(48, kSrv);
    g_declared = true;
    ASSERT_EQ(evt_gen(env_sbs_api, API_EVT_SRV2ACP_ACKTX, good.b.data(), 48), ZEB_STS_OK);
    (void)evt_dispatch_all();
    EXPECT_EQ(g_verdicts_ok, 2);
    EXPECT_EQ(g_verdicts_bad, 0);
    body_t bad(47, kSrv);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(evt_gen(env_sbs_api, API_EVT_SRV2ACP_ACKTX, bad.b.data(), 47), ZEB_STS_OK);
    (void)evt_dispatch_all();
    EXPECT_EQ(g_verdicts_bad, 6);
    EXPECT_EQ(api_get_request_stats()->refused, 3u);
    EXPECT_EQ(api_get_request_stats()->by_event[20], 3u);
    api_test_set_decl_lookup(nullptr);
}

} // namespace
