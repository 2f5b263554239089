// Flow-control credits in a real ACP: the start-up reads the settings and
// refuses a congestion-report period of 0 (it is a divisor); applications
// over the local message layer ask for credit (API event 23) and get the
// credit message, while malformed, misdirected and forged requests are
// refused or answered only to their real sender, and the ACP serves on.
#include "tests/e2e/acp_test.h"

#include "zeb/zeb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class FctAcpTest : public zeb_e2e_acp_test_t {};

TEST_F(FctAcpTest, AZeroCongestionPeriodIsRefusedAndTheAcpRuns)
{
    make_nodes({"fcta"}, {{{"ZEB_GRANT_WAIT_MOAN_SECS", "0"}, {"ZEB_CREDIT_REQ_BYTES", "-1"}}});
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--facility", "FACF", "--node", "fcta:FTB"}));
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::string log = node(0).log_text();
            return log.find("GRANT_WAIT_MOAN_SECS") != std::string::npos &&
                   log.find("CREDIT_REQ_BYTES") != std::string::npos;
        },
        20000))
        << node(0).log_text();
    // A few flow checks later the ACP still serves.
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(0).running(acps[0]); }, 3000)) << out(0);
}

// A fake application (tests/common/fake_app.h) asks its ACP for credit.
TEST_F(FctAcpTest, ApplicationsGetCreditAndHostileRequestsCostNothing)
{
    make_nodes({"fcta"});
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--facility", "FACF", "--node", "fcta:FTB"}));
    auto run_app = [&](const std::string &tag, const std::string &script) {
        std::string path = node(0).root + "/out/" + tag + ".script";
        std::ofstream(path) << script;
        pid_t p = node(0).start_child(tag, "fake-app", {std::to_string(acps[0]), path});
        EXPECT_GT(p, 0);
        return p;
    };
    const std::string unknofac = zeb_e2e_hex(ZEB_STS_UNKNOFAC);
    // The channel opens belong to the delivery layer; the requests name
    // the facility by its id (the ACP's only facility: 1) themselves.
    pid_t a = run_app("app1", "credit 1 1 --fac=1\n"
                              "wait credit chan=1 dir=1\n"
                              // Misdirected: dropped.
                              "credit 1 2 --fac=1\ncredit 1 8 --fac=1\ncredit 1 0x10000 --fac=1\n"
                              // Unknown facility: the channel is told.
                              "credit 1 1 --fac=999999\n"
                              "wait closed chan=1\n"
                              // Forged sender words: the answer still comes here.
                              "credit 1 4 --fac=1 --pid=1 --ipc=1\n"
                              "wait credit chan=1 dir=4\n"
                              "exit\n");
    std::string o;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return !node(0).running(a); }, 60000)) << node(0).output_of(a);
    o = node(0).output_of(a);
    EXPECT_EQ(o.find("timeout"), std::string::npos) << o;
    EXPECT_EQ(o.find("bad-command"), std::string::npos) << o;
    EXPECT_EQ(zeb_e2e_count(o, "credit chan=1 dir=1 fac="), 1u) << o;
    EXPECT_EQ(zeb_e2e_count(o, "credit chan=1 dir=4 fac="), 1u) << o;
    EXPECT_EQ(o.find("dir=2"), std::string::npos) << o;
    EXPECT_EQ(o.find("dir=8"), std::string::npos) << o;
    EXPECT_NE(o.find(" len=4"), std::string::npos) << o;
    EXPECT_EQ(zeb_e2e_count(o, "closed chan=1 sts=0x" + unknofac), 1u) << o;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);

    // Cut and overlong requests never reach the credit handler: the local
    // message layer refuses their headers and closes each sender's link.
    for (const char *len : {"23", "4000", "4"}) {
        pid_t c = run_app(std::string("cut") + len, std::string("credit 1 1 --fac=1 --len=") + len + "\nexit\n");
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return !node(0).running(c); }, 60000)) << node(0).output_of(c);
        o = node(0).output_of(c);
        EXPECT_NE(o.find("sent credit chan=1 sts="), std::string::npos) << o;
        EXPECT_EQ(o.find("\ncredit chan="), std::string::npos) << "no credit was granted\n" << o;
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                return zeb_e2e_count(node(0).log_text(), "IPCERR:rrdy bad unexpected from peer pid " +
                                                             std::to_string(c)) == 1;
            },
            20000))
            << node(0).log_text();
    }
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);

    // Another application is served as before.
    pid_t b = run_app("app2", "credit 1 7 --fac=1\n"
                              "wait credit chan=1 dir=7\nexit\n");
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return !node(0).running(b); }, 60000)) << node(0).output_of(b);
    o = node(0).output_of(b);
    EXPECT_EQ(zeb_e2e_count(o, "credit chan=1 dir=7 fac="), 1u) << o;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

} // namespace
