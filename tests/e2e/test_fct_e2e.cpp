// Flow-control settings in a real ACP: the start-up reads them, refuses a
// congestion-report period of 0 (it is a divisor) with an operator message
// and goes on with the default, and the once-a-second flow check runs with
// no fatal line.
#include "tests/e2e/acp_test.h"

#include <gtest/gtest.h>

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

} // namespace
