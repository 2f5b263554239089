// The application's side of flow-control credits, in a process playing the
// application: every request the library sends to the ACP is captured (the
// test builds' send capture), and grants are applied the way the
// transaction calls apply a received credit message.
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "fct/fct_int.h"
#include "knl/knl.h"
#include "runtime/env.h"
#include "rsc/rsc.h"
#include "tests/common/suite_once.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<fct_app_req_msg_t> g_sent;
uint32_t g_bad_lengths;
zeb_status_t g_send_status = ZEB_STS_OK;
int64_t g_now = 1800000000;

zeb_status_t capture(uint32_t evtcod, const void *body, uint32_t len)
{
    if (evtcod != API_EVT_APP2ACP_REQ_CREDIT || len != sizeof(fct_app_req_msg_t)) {
        g_bad_lengths++;
        return g_send_status;
    }
    fct_app_req_msg_t m;
    std::memcpy(&m, body, sizeof m);
    g_sent.push_back(m);
    return g_send_status;
}

void fake_clock(knl_timespec_t *now)
{
    now->seconds = g_now;
    now->nanoseconds = 0;
}

constexpr uint32_t FAC = 7;
constexpr uint32_t CHAN_A = 0x00030004; // channel 4, sequence 3
constexpr uint32_t CHAN_B = 0x00010009;

class FctApp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zeb_test_once([] { env_all_first_calls(); });
    }
    void SetUp() override
    {
        api_test_set_send_capture(capture);
        knl_test_set_clock(fake_clock);
        std::memset(&ctrs, 0, sizeof ctrs);
        api_glo()->counters = &ctrs;
        fct_app_reset_credits();
        g_sent.clear();
        g_bad_lengths = 0;
        g_send_status = ZEB_STS_OK;
    }
    void TearDown() override
    {
        api_glo()->counters = nullptr;
        api_test_set_send_capture(nullptr);
        knl_test_set_clock(nullptr);
        fct_app_reset_credits();
    }
    // One send of bytes on channel: 1 may go, 0 must wait.
    static int send(uint32_t bytes, uint32_t chan = CHAN_A, uint32_t dir = fct_fctl_fe_to_tr, uint32_t *req = nullptr)
    {
        uint32_t r = 0;
        int ok = fct_app_may_send(FAC, chan, dir, bytes, &r);
        if (req != nullptr)
            *req = r;
        return ok;
    }
    static int32_t credit(uint32_t dir = fct_fctl_fe_to_tr)
    {
        const fct_app_credit_t *r = fct_test_app_credit(FAC, dir);
        return r != nullptr ? r->credit : INT32_MIN;
    }
    rsc_prc_cntr_t ctrs;
};

// The first send of a (facility, direction) waits for a grant and asks for
// it at once with the 24-byte request; a second send while the request is
// out asks nothing more.
TEST_F(FctApp, TheFirstSendWaitsForAGrantAndAsksOnce)
{
    EXPECT_EQ(fct_get_credit_grant_bytes_api(), 20000);
    uint32_t req = 0;
    EXPECT_EQ(send(100, CHAN_A, fct_fctl_fe_to_tr, &req), 0);
    EXPECT_EQ(req, CHAN_A);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_bad_lengths, 0u);
    // Golden words of the request: channel word at 8, facility at 16,
    // direction at 20.
    uint8_t raw[24];
    std::memcpy(raw, &g_sent[0], sizeof raw);
    const uint8_t want_tail[16] = {0x04, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw + 8, want_tail, sizeof want_tail), 0);
    EXPECT_EQ(send(100, CHAN_B), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(ctrs.fct_cli_txn_cdt_reqs, 1u);

    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    EXPECT_EQ(credit(), 20000);
    EXPECT_EQ(ctrs.fct_cli_txn_cdt_grnts, 1u);
    EXPECT_EQ(ctrs.fct_ga_credit_last_fac, 20000);
    EXPECT_EQ(send(100), 1);
    EXPECT_EQ(credit(), 19900);
}

// A steady sender: the request goes out once an eighth of the grant is
// spent, while that send still passes, so the next grant travels while the
// rest is spent; one request at a time; the grant replaces the credit, an
// overdraft forgiven.
TEST_F(FctApp, ASteadySenderAsksEarlyInTheGrantAndTheGrantReplacesTheCredit)
{
    EXPECT_EQ(fct_app_low_water(), 17500);
    EXPECT_EQ(send(1000), 0);
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    g_sent.clear();
    EXPECT_EQ(send(1000), 1);
    EXPECT_EQ(send(1000), 1);
    EXPECT_TRUE(g_sent.empty());
    // The send that reaches the mark passes and asks.
    EXPECT_EQ(send(1000), 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].chanword, CHAN_A);
    EXPECT_EQ(credit(), 17000);
    // The rest of the credit is spent while the grant travels, asking
    // nothing more; the send that finds it spent waits, and the one that
    // exhausts it still went out.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(send(1000), 1);
    EXPECT_EQ(send(1500), 1);
    EXPECT_EQ(credit(), -500);
    EXPECT_EQ(send(1), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    // The grant forgives the overdraft: exactly the grant size; the mark
    // asks again.
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    EXPECT_EQ(credit(), 20000);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(send(1000), 1);
    EXPECT_EQ(g_sent.size(), 2u);
    // An early grant replaces too (never more than one grant's worth).
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(send(1000), 1);
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    EXPECT_EQ(credit(), 20000);
}

// Only 1, 4, 5 and 7 are directions an application charges; any other is
// refused and counted, asks nothing and creates nothing.  Each direction
// counts in its own block.
TEST_F(FctApp, DirectionsOutsideTheApplicationsAreRefused)
{
    uint32_t bad0 = fct_test_app_bad_dir();
    for (uint32_t d : {0u, 2u, 3u, 6u, 8u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(send(10, CHAN_A, d), 0);
        EXPECT_EQ(fct_test_app_credit(FAC, d), nullptr);
        fct_app_credit_granted(FAC, d);
        EXPECT_EQ(fct_test_app_credit(FAC, d), nullptr);
    }
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(fct_test_app_bad_dir() - bad0, 14u);

    struct row_t {
        uint32_t dir;
        const uint32_t *reqs;
        const uint32_t *grnts;
    };
    const row_t rows[] = {{fct_fctl_fe_to_tr, &ctrs.fct_cli_txn_cdt_reqs, &ctrs.fct_cli_txn_cdt_grnts},
                          {fct_fctl_brd_fe_to_tr, &ctrs.fct_cli_brd_cdt_reqs, &ctrs.fct_cli_brd_cdt_grnts},
                          {fct_fctl_be_to_tr, &ctrs.fct_srv_txn_cdt_reqs, &ctrs.fct_srv_txn_cdt_grnts},
                          {fct_fctl_brd_be_to_tr, &ctrs.fct_srv_brd_cdt_reqs, &ctrs.fct_srv_brd_cdt_grnts}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.dir);
        g_sent.clear();
        EXPECT_EQ(send(10, CHAN_A, r.dir), 0);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].msg_dir, r.dir);
        EXPECT_EQ(*r.reqs, 1u);
        fct_app_credit_granted(FAC, r.dir);
        EXPECT_EQ(*r.grnts, 1u);
        EXPECT_EQ(credit(r.dir), 20000);
        fct_app_count_grant_received(r.dir);
    }
    EXPECT_EQ(ctrs.fct_cn_cli_txn_cdt_grnts_recv + ctrs.fct_cn_cli_brd_cdt_grnts_recv +
                  ctrs.fct_cn_srv_txn_cdt_grnts_recv + ctrs.fct_cn_srv_brd_cdt_grnts_recv,
              4u);
}

// A channel that shuts down with the request out: the next send on another
// channel asks again, on that channel.  A request the ACP never got (send
// failed) is asked again too.  After a reset every record is gone.
TEST_F(FctApp, ARequestLostWithItsChannelOrItsSendIsAskedAgain)
{
    EXPECT_EQ(send(10, CHAN_A), 0);
    EXPECT_EQ(send(10, CHAN_B), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    fct_app_pending_req(CHAN_B); // not the asking channel: nothing changes
    EXPECT_EQ(send(10, CHAN_B), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    fct_app_pending_req(CHAN_A);
    uint32_t req = 0;
    EXPECT_EQ(send(10, CHAN_B, fct_fctl_fe_to_tr, &req), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].chanword, CHAN_B);
    EXPECT_EQ(req, CHAN_B);

    fct_app_reset_credits();
    EXPECT_EQ(fct_test_app_credit(FAC, fct_fctl_fe_to_tr), nullptr);
    g_send_status = ZEB_STS_NOACP;
    EXPECT_EQ(send(10), 0);
    EXPECT_EQ(send(10), 0);
    EXPECT_EQ(g_sent.size(), 4u); // both asked: the first never reached an ACP
    const fct_app_credit_t *r = fct_test_app_credit(FAC, fct_fctl_fe_to_tr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->req_pending, 0u);
}

// A grant that comes a second or more after its request is a stall: counted
// with its seconds and the longest; one in the same second is not.
TEST_F(FctApp, GrantsInALaterSecondCountAsStalls)
{
    EXPECT_EQ(send(10), 0);
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    EXPECT_EQ(ctrs.fct_cli_txn_cdt_stalls, 0u);
    EXPECT_EQ(send(15000), 1);
    EXPECT_EQ(g_sent.size(), 2u);
    g_now += 3;
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    EXPECT_EQ(send(15000), 1);
    g_now += 1;
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    EXPECT_EQ(ctrs.fct_cli_txn_cdt_stalls, 2u);
    EXPECT_EQ(ctrs.fct_cli_txn_cdt_stall_sec, 4u);
    EXPECT_EQ(ctrs.fct_cli_txn_cdt_stall_max_sec, 3u);
}

// The grant size is a setting; 0 would leave every send waiting for ever
// (the credit after a grant must let one send pass), so it is refused and
// the default used; the largest value is how a benchmark runs "credit off".
TEST_F(FctApp, TheGrantSizeSetting)
{
    struct row_t {
        const char *text;
        int32_t want;
    };
    const row_t rows[] = {{"0", 20000}, {"-5", 20000}, {"1", 1}, {"4096", 4096}, {"2147483647", 2147483647}};
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.text);
        setenv("ZEB_CREDIT_GRANT_BYTES_API", r.text, 1);
        fct_first_call();
        EXPECT_EQ(fct_get_credit_grant_bytes_api(), r.want);
        fct_app_reset_credits();
        g_sent.clear();
        EXPECT_EQ(send(100), 0);
        fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
        // Whatever the size, a grant lets the next send go.
        EXPECT_EQ(send(100), 1);
    }
    // Credit practically off: 100000 sends of 1000 bytes after one grant ask nothing.
    fct_app_reset_credits();
    g_sent.clear();
    EXPECT_EQ(send(1000), 0);
    fct_app_credit_granted(FAC, fct_fctl_fe_to_tr);
    for (int i = 0; i < 100000; i++)
        ASSERT_EQ(send(1000), 1);
    EXPECT_EQ(g_sent.size(), 1u);
    unsetenv("ZEB_CREDIT_GRANT_BYTES_API");
    fct_first_call();
    EXPECT_EQ(fct_get_credit_grant_bytes_api(), 20000);
}

} // namespace
