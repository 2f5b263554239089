// The API verbs typed at the real `zeb` program of a node whose ACP serves
// the facility FAC1 in all three roles, with the test server serving the
// key "abc": the program hands each verb to the user's command server,
// which opens the channels in its own process, keeps them between
// commands, and holds the calls that must wait (a receive) until their
// answer comes.  Each session is one `zeb` process running a command file,
// so its channels stay its own.
//
// What is shown: a client channel opened and its opened message displayed;
// reopening and bad names refused; receives that time out at once or after
// their timer; CALL completing a unique name and refusing ambiguous and
// unknown ones; a message of a text and a number sent to the test server
// and its echo received with the expected bytes, the transaction accepted;
// the ACP killed under held receives of two sessions, each ended with
// NOACP; wild lengths and formats refused before anything is sent; a held
// receive and a SET TRANSACTION waiting for a stopped ACP, while another
// session is answered by the same command server at once, each then
// completing with its one answer.
#include "tests/e2e/acp_test.h"

#include "zeb/zeb.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string app_binary(const char *name)
{
    return std::string(ZEB_TEST_BINARY_DIR) + "/" + name;
}

bool contains(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// A field line of the display: a blank, the label in 14 columns, a blank,
// the value.
std::string field(const char *label, const std::string &value)
{
    char line[256];
    std::snprintf(line, sizeof line, " %-14s %s", label, value.c_str());
    return line;
}

class CifApiVerbsE2E : public zeb_e2e_acp_test_t {
protected:
    pid_t server = -1;
    int files = 0;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"apva"}, {}, 1);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        // No call-out servers wanted: the transactions typed here reach the
        // test server alone.
        ASSERT_NO_FATAL_FAILURE(
            start_acp(0, {"--stop-on-term", "--no-callout", "--facility", "FAC1", "--node", "apva:FTB"}));
    }

    void TearDown() override
    {
        if (server > 0 && node(0).running(server))
            node(0).kill(server);
        std::string o;
        if (!cluster.nodes.empty())
            (void)run({"DISCONNECT SERVER"}, &o);
    }

    // The test server for the 3-character key "abc" at offset 0; it echoes
    // every message as its reply.
    void start_server(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> argv = {app_binary("zeb_test_server"), "--facility", "FAC1", "--partition", "PRT1",
                                         "--seg", "c:3:0", "--low", "abc", "--high", "abc", "--threads", "1",
                                         "--timeout", "-1"};
        argv.insert(argv.end(), more.begin(), more.end());
        server = node(0).start("zeb_test_server", argv);
        ASSERT_GT(server, 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(server), "type=opened"); }, 90000))
            << node(0).output_of(server) << node(0).log_text();
        ASSERT_TRUE(contains(node(0).output_of(server), "dsts=" + zeb_e2e_hex(ZEB_STS_OK))) << node(0).output_of(server);
        // Its partition serves once its state says so (the opened message
        // comes before).
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] {
                std::vector<std::string> v = node(0).partition_states("FAC1:PRT1");
                return !v.empty() && (v.back() == "PRI_ACT" || v.back() == "ACTIVE" || v.back() == "REMEMBER");
            },
            90000))
            << node(0).log_text();
    }

    // Starts one session: `zeb @file` with the command lines.
    pid_t start_session(const std::vector<std::string> &lines)
    {
        std::string path = node(0).root + "/out/session" + std::to_string(++files) + ".com";
        std::ofstream f(path);
        for (const std::string &l : lines)
            f << l << "\n";
        f << "EXIT\n";
        f.close();
        return node(0).start_zeb("zeb", {"@" + path});
    }

    // Runs a session to its end: its exit code (-1 when it hung) and output.
    int run(const std::vector<std::string> &lines, std::string *out, int ms = 180000)
    {
        pid_t p = start_session(lines);
        EXPECT_GT(p, 0);
        int st = -1;
        bool ended = node(0).wait_exit(p, ms, &st);
        *out = node(0).output_of(p);
        EXPECT_TRUE(ended) << "the session hangs:\n" << *out;
        if (!ended)
            node(0).kill(p);
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static size_t count(const std::string &text, const std::string &piece)
    {
        return zeb_e2e_count(text, piece);
    }
};

TEST_F(CifApiVerbsE2E, ClientChannelOpenReceiveTimeOutsAndCall)
{
    // A client's channel opens once the facility has a server.
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::string o;
    auto begun = std::chrono::steady_clock::now();
    (void)run({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=c1",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=C1/TIME_OUT_MS=60000",
               // The name is in use, also by a pattern; names with a blank or a
               // wildcard are no names.
               "ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=C1",
               "ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=C%",
               "ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=\"A B\"",
               "ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
               // Nothing more comes: at once below one second, by the timer above.
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=C1/TIME_OUT_MS=500",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=C1/TIME_OUT_MS=2500",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=NOSUCH/TIME_OUT_MS=0",
               "ZEB_GET_USER_CONTEXT/CHANNEL_NAME=C1",
               "CALL ERROR_TEXT/STATUS=1",
               "CALL SET",
               "CALL FROBNICATE",
               "CALL ZEB_SET_INFO",
               "CALL ZEB_CLOSE/CHANNEL_NAME=C1",
               // Closed: the name is free again and unknown to the receive.
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=C1/TIME_OUT_MS=0"},
              &o);
    auto took = std::chrono::steady_clock::now() - begun;

    // The opened message, as the display shows it.
    EXPECT_TRUE(contains(o, field("channel name:", "C1"))) << o;
    EXPECT_TRUE(contains(o, field("  msgtype:", "zeb_mt_opened"))) << o;
    EXPECT_TRUE(contains(o, field("  status:", "normal successful completion"))) << o;
    EXPECT_TRUE(contains(o, field("  reason:", "0x00000000"))) << o;
    EXPECT_EQ(count(o, "channel C1 is already open in this window"), 1u) << o;
    EXPECT_EQ(count(o, "channel C% is already open in this window"), 1u) << o;
    EXPECT_EQ(count(o, "invalid chanam argument"), 2u) << o;
    EXPECT_EQ(count(o, "call to zeb_receive_message timed out"), 2u) << o;
    // The 2500 ms receive waited its whole time-out.
    EXPECT_GE(took, std::chrono::milliseconds(2500)) << o;
    EXPECT_EQ(count(o, "no channel matched NOSUCH"), 1u) << o;
    EXPECT_TRUE(contains(o, "User context for channel C1: default context")) << o;
    EXPECT_TRUE(contains(o, " error text")) << o;
    EXPECT_EQ(count(o, "ambiguous API routine name for CALL"), 1u) << o;
    EXPECT_EQ(count(o, "unrecognised API routine name for CALL"), 1u) << o;
    EXPECT_EQ(count(o, "function not supported"), 1u) << o;
    EXPECT_EQ(count(o, "no channel matched C1"), 1u) << o;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

TEST_F(CifApiVerbsE2E, AMessageOfTextAndNumberReachesTheServerWithItsBytes)
{
    // The server listens for user event 7, whose data it prints (a NUL as
    // "|", other unprintable bytes as ".").
    ASSERT_NO_FATAL_FAILURE(start_server({"--user-events", "7"}));
    std::string o;
    // A client channel without a recipient name, as the test applications
    // open theirs.
    (void)run({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=CL/NORECIPIENT_NAME",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=CL/TIME_OUT_MS=60000",
               // The text "abc", then a 2-byte unsigned 5: 61 62 63 00 05 00.
               "ZEB_BROADCAST_EVENT \"abc\",5/TYPE_OF_FIELD=UNSIGNED/LENGTH_OF_FIELD=2/EVENT_NUMBER=7"
               "/RECIPIENT_SPEC=*/NOFORMAT/CHANNEL_NAME=CL",
               // The same as a transaction's first message (key "abc").
               "CALL SEND_TO \"abc\",5/TYPE_OF_FIELD=UNSIGNED/LENGTH_OF_FIELD=2/CHANNEL_NAME=CL/NOFORMAT",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=CL/TIME_OUT_MS=60000",
               "ZEB_ACCEPT_TX/CHANNEL_NAME=CL",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=CL/TIME_OUT_MS=60000",
               "ZEB_CLOSE_CHANNEL/CHANNEL_NAME=CL"},
              &o);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(server), "kind=user len=6 text=abc|.|"); },
                                   30000))
        << node(0).output_of(server) << o;
    std::string srv = node(0).output_of(server);
    EXPECT_TRUE(contains(srv, "type=msg1 chan=1 sts=" + zeb_e2e_hex(ZEB_STS_OK) + " len=6 ")) << srv << o;
    // The server's echo came back to the session as the transaction's
    // reply, with its identifier and the same bytes, and the accept the
    // session typed committed it.
    EXPECT_EQ(count(o, field("channel name:", "CL")), 3u) << o;
    EXPECT_TRUE(contains(o, field("  tid:", ""))) << o;
    EXPECT_TRUE(contains(o, "zeb_mt_reply")) << o;
    EXPECT_TRUE(contains(o, "000000  61 62 63 00 05 00")) << o;
    EXPECT_TRUE(contains(o, "zeb_mt_accepted")) << o;
}

TEST_F(CifApiVerbsE2E, WildLengthsAndFormatsAreRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::string o;
    (void)run({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=W",
               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=W/TIME_OUT_MS=60000",
               "ZEB_SEND_TO_SERVER \"abc\"/LENGTH_OF_FIELD=64001/CHANNEL_NAME=W",
               "ZEB_SEND_TO_SERVER \"abc\"/LENGTH_OF_FIELD=4294967295,\"d\"/LENGTH_OF_FIELD=4294967295/CHANNEL_NAME=W",
               "ZEB_SEND_TO_SERVER \"abc\"/LENGTH_OF_FIELD=99999999999/CHANNEL_NAME=W",
               "ZEB_SEND_TO_SERVER \"abc\"/LENGTH_OF_FIELD=0/CHANNEL_NAME=W",
               "ZEB_SEND_TO_SERVER \"abc\",7/TYPE_OF_FIELD=SIGNED/LENGTH_OF_FIELD=3/CHANNEL_NAME=W",
               "ZEB_SEND_TO_SERVER \"abc\",300/TYPE_OF_FIELD=UNSIGNED/LENGTH_OF_FIELD=1/CHANNEL_NAME=W",
               "ZEB_SEND_TO_SERVER \"abc\",x12/TYPE_OF_FIELD=UNSIGNED/CHANNEL_NAME=W",
               "ZEB_BROADCAST_EVENT \"x\"/EVENT_NUMBER=251/CHANNEL_NAME=W",
               "ZEB_BROADCAST_EVENT \"x\"/EVENT_NUMBER=-1/CHANNEL_NAME=W",
               "ZEB_START_TX/CHANNEL_NAME=W/TXID_TYPE=XA/JOIN_TXID=" + std::string(128, 'x'),
               "ZEB_START_TX/CHANNEL_NAME=W/JOIN_TXID=\"1,2,3\"",
               "ZEB_OPEN_CHANNEL/SERVER/FACILITY=FAC1/CHANNEL_NAME=K/TYPE_OF_KEY=SIGNED/LENGTH_OF_KEY=3",
               "ZEB_OPEN_CHANNEL/SERVER/FACILITY=FAC1/CHANNEL_NAME=K/KEY1=(TYPE,SIGNED)",
               "ZEB_OPEN_CHANNEL/SERVER/FACILITY=FAC1/CHANNEL_NAME=K/KEY1=(TYPE,SIGNED,HIGH_BOUND)",
               "ZEB_OPEN_CHANNEL/SERVER/FACILITY=FAC1/CHANNEL_NAME=K/EVENTS=(USER,251)",
               // A format typed by the user goes to the API as it is, which
               // judges it; the send does not crash anything either way.
               "ZEB_SEND_TO_SERVER \"abc\"/FORMAT=\"%%%%%99999999999C%S\"/CHANNEL_NAME=W",
               "ZEB_CLOSE_CHANNEL/CHANNEL_NAME=W"},
              &o);
    EXPECT_EQ(count(o, "exceeds the maximum of 64000"), 2u) << o;
    EXPECT_GE(count(o, "may not be greater than"), 3u) << o;
    EXPECT_GE(count(o, "may not be less than"), 1u) << o;
    EXPECT_GE(count(o, "signed and unsigned data must be 1, 2, 4 or 8 bytes"), 1u) << o;
    EXPECT_GE(count(o, "numeric constant has illegal syntax"), 1u) << o;
    EXPECT_EQ(count(o, "invalid evtnum argument"), 2u) << o;
    EXPECT_EQ(count(o, "invalid join transaction argument"), 2u) << o;
    EXPECT_EQ(count(o, "invalid key format"), 1u) << o;
    EXPECT_EQ(count(o, "a key segment low or high bound value is missing for KEY1"), 1u) << o;
    // Nothing of the refused sends reached the server; the one with the
    // typed format may have.
    std::string srv = node(0).output_of(server);
    EXPECT_LE(count(srv, "type=msg1"), 1u) << srv;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
    EXPECT_TRUE(node(0).running(server)) << srv;
    // The command server still serves.
    EXPECT_EQ(run({"ZEB_ERROR_TEXT/STATUS=1"}, &o), 0) << o;
}

TEST_F(CifApiVerbsE2E, KillingTheAcpEndsEveryHeldCallWithNoAcp)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    // Two sessions, each with a receive that waits without a time-out.
    std::vector<pid_t> sessions;
    for (const char *name : {"H1", "H2"}) {
        sessions.push_back(start_session({std::string("ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=") + name,
                                          std::string("ZEB_RECEIVE_MESSAGE/TIME_OUT_MS=60000/CHANNEL_NAME=") + name,
                                          std::string("ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=") + name}));
        ASSERT_GT(sessions.back(), 0);
    }
    for (pid_t p : sessions)
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(p), "zeb_mt_opened"); }, 90000))
            << node(0).output_of(p);
    // The second receive is held now (nothing more comes on the channels).
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(0).running(sessions[0]); }, 1000));
    node(0).kill(acps[0]);
    for (pid_t p : sessions) {
        int st = -1;
        EXPECT_TRUE(node(0).wait_exit(p, 120000, &st)) << "hangs: " << node(0).output_of(p);
        EXPECT_EQ(count(node(0).output_of(p), "no ZEBACP process available"), 1u) << node(0).output_of(p);
    }
}

// A receive's time-out is never cut short, although the timer service
// counts whole seconds of the wall clock (a timer of one second set late in
// a second fires at the next one): three receives of 1,500 ms one after
// another each wait out their time (together at least 4.5 s from the
// moment the first began), and none waits much longer.
TEST_F(CifApiVerbsE2E, AReceiveTimeOutNeverEndsEarly)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    pid_t p = start_session({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=T2",
                             "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=T2/TIME_OUT_MS=60000",
                             "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=T2/TIME_OUT_MS=1500",
                             "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=T2/TIME_OUT_MS=1500",
                             "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=T2/TIME_OUT_MS=1500"});
    ASSERT_GT(p, 0);
    // The opened message is shown before the first timed receive is sent.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(p), "zeb_mt_opened"); }, 90000))
        << node(0).output_of(p);
    const auto begun = std::chrono::steady_clock::now();
    int st = -1;
    ASSERT_TRUE(node(0).wait_exit(p, 120000, &st)) << node(0).output_of(p);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    const std::string o = node(0).output_of(p);
    EXPECT_EQ(count(o, "call to zeb_receive_message timed out"), 3u) << o;
    // (less the few milliseconds in which the test saw the output late)
    EXPECT_GE(took, 4470) << "a receive ended before its time-out\n" << o;
    // Each may end up to a second late (the timer service's last tick).
    EXPECT_LT(took, 12000) << o;
}

// Two commands wait in the command server at once, each held rather than
// waiting inside it: a receive on its 30-second timer, and a SET
// TRANSACTION whose answer the ACP (stopped) cannot give yet.  Meanwhile
// another `zeb` is answered at once by the same server (it lists the held
// receive's channel).  Then each held command completes with its one
// answer: the ACP's for SET TRANSACTION once it runs again (no voted
// transaction to change), the time-out for the receive.
TEST_F(CifApiVerbsE2E, HeldCommandsLeaveTheServerServingAnotherZebAndThenComplete)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    pid_t rcv = start_session({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=HELDRCV",
                               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=HELDRCV",
                               "ZEB_RECEIVE_MESSAGE/TIME_OUT_MS=30000/CHANNEL_NAME=HELDRCV"});
    ASSERT_GT(rcv, 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(rcv), "zeb_mt_opened"); }, 90000))
        << node(0).output_of(rcv);
    const auto held_since = std::chrono::steady_clock::now();

    const pid_t acp = acps[0];
    ASSERT_EQ(::kill(acp, SIGSTOP), 0);
    // The ACP runs again whatever fails below.
    std::unique_ptr<const pid_t, void (*)(const pid_t *)> resume(&acp,
                                                                 [](const pid_t *p) { (void)::kill(*p, SIGCONT); });
    pid_t settx = start_session({"SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=FAC1/PARTITION=PRT1"});
    ASSERT_GT(settx, 0);
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(0).running(settx); }, 3000))
        << "SET TRANSACTION answered without its ACP:\n" << node(0).output_of(settx);

    const auto asked = std::chrono::steady_clock::now();
    std::string o;
    EXPECT_EQ(run({"SHOW CHANNEL/ALL_WINDOWS HELDRCV"}, &o, 60000), 0) << o;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LT(took.count(), 10000) << "the other session waited for the held commands";
    EXPECT_EQ(count(o, field("client", "HELDRCV")), 1u) << o;
    // Both are still held.
    EXPECT_TRUE(node(0).running(settx)) << node(0).output_of(settx);
    EXPECT_TRUE(node(0).running(rcv)) << node(0).output_of(rcv);
    EXPECT_EQ(count(node(0).output_of(rcv), "timed out"), 0u) << node(0).output_of(rcv);

    resume.reset();
    int st = -1;
    ASSERT_TRUE(node(0).wait_exit(settx, 120000, &st)) << "no answer once the ACP ran again:\n"
                                                       << node(0).output_of(settx);
    const std::string answer = node(0).output_of(settx);
    // The ACP's answer (no voted transaction on the partition), the one
    // status of the command: no time-out, no lost ACP.
    EXPECT_EQ(count(answer, "%ZEB-E-TXNOTFOUND, specified transaction not found"), 1u) << answer;
    EXPECT_EQ(count(answer, "%ZEB-"), 1u) << answer;

    ASSERT_TRUE(node(0).wait_exit(rcv, 120000, &st)) << node(0).output_of(rcv);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held_since);
    const std::string received = node(0).output_of(rcv);
    EXPECT_EQ(count(received, "call to zeb_receive_message timed out"), 1u) << received;
    // (less the few milliseconds in which the test saw the output late)
    EXPECT_GE(waited.count(), 29950) << "the receive ended before its time-out";
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

// A process's first transaction needs a block of transaction identifiers
// from the ACP.  The channel is opened while the ACP runs; then, with the
// ACP stopped, the command server's first send is held while the API waits
// for the block: another session is served meanwhile, and once the ACP
// runs again the send goes out, the server's reply comes back and the
// accept commits it.
TEST_F(CifApiVerbsE2E, ASendWaitingForTransactionIdentifiersIsHeldAndThenGoesOut)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    pid_t snd = start_session({"ZEB_OPEN_CHANNEL/CLIENT/FACILITY=FAC1/CHANNEL_NAME=TIDS/NORECIPIENT_NAME",
                               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=TIDS/TIME_OUT_MS=60000",
                               // a pause in which the test stops the ACP
                               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=TIDS/TIME_OUT_MS=6000",
                               "ZEB_SEND_TO_SERVER \"abc\"/CHANNEL_NAME=TIDS/NOFORMAT",
                               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=TIDS/TIME_OUT_MS=60000",
                               "ZEB_ACCEPT_TX/CHANNEL_NAME=TIDS",
                               "ZEB_RECEIVE_MESSAGE/CHANNEL_NAME=TIDS/TIME_OUT_MS=60000",
                               "ZEB_CLOSE_CHANNEL/CHANNEL_NAME=TIDS"});
    ASSERT_GT(snd, 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(snd), "zeb_mt_opened"); }, 60000))
        << node(0).output_of(snd);
    const pid_t acp = acps[0];
    ASSERT_EQ(::kill(acp, SIGSTOP), 0);
    std::unique_ptr<const pid_t, void (*)(const pid_t *)> resume(&acp,
                                                                 [](const pid_t *p) { (void)::kill(*p, SIGCONT); });
    // The pause ends; the send is then held.
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return contains(node(0).output_of(snd), "timed out"); }, 30000))
        << node(0).output_of(snd);
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(0).running(snd); }, 3000))
        << "the session ended without its ACP:\n" << node(0).output_of(snd);
    std::string o;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"SHOW CHANNEL/ALL_WINDOWS TIDS"}, &o, 60000), 0) << o;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LT(took.count(), 10000) << "the other session waited for the held send";
    EXPECT_EQ(count(o, field("client", "TIDS")), 1u) << o;
    EXPECT_TRUE(node(0).running(snd)) << node(0).output_of(snd);
    EXPECT_EQ(count(node(0).output_of(snd), "zeb_mt_reply"), 0u) << node(0).output_of(snd);

    resume.reset();
    int st = -1;
    ASSERT_TRUE(node(0).wait_exit(snd, 120000, &st)) << node(0).output_of(snd);
    const std::string got = node(0).output_of(snd);
    // The pause's time-out is the one failure.
    EXPECT_EQ(count(got, "%ZEB-E-"), 1u) << got;
    EXPECT_TRUE(contains(got, "zeb_mt_reply")) << got;
    EXPECT_TRUE(contains(got, "000000  61 62 63")) << got;
    EXPECT_TRUE(contains(got, "zeb_mt_accepted")) << got;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

// The resource-manager verbs answer that they are not there yet, with a
// failure status, whatever the ACP.
TEST_F(CifApiVerbsE2E, UnregisterRmIsNotAvailableYet)
{
    for (const char *line : {"UNREGISTER RM MYRM", "UNREGISTER RESOURCE_MANAGER MYRM"}) {
        std::string o;
        (void)run({line}, &o, 60000);
        EXPECT_TRUE(contains(o, "UNREGISTER RM is not available yet\n%ZEB-E-FUNCNOTSUP")) << line << "\n" << o;
    }
}

} // namespace
