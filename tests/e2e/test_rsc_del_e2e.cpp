// Deleting a back end's role, or its whole facility, in a real ACP while an
// application has a server declared there.  Router zeba and back end zebb,
// each in its own namespace, facility FAC1; the back end's journal is a
// real file, so its partition history is read and declarations go through.
// A fake application (tests/common/fake_app.h) declares two servers; one it
// closes itself, so that partition runs down and withdraws its server class
// from the router (DELSCL, counted by the router's --rsc-msgs reports).
// Then the back end's ACP deletes the role or the facility (--delete-on-usr1,
// as the command language's DELETE will): the other channel gets its closed
// message with "Unknown facility", and both ACPs carry on.
#include "acp_test.h"

#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

struct del_case_t {
    const char *name;
    const char *what; // what the back end deletes
};
void PrintTo(const del_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class RscDelAcpTest : public zeb_e2e_acp_test_t, public ::testing::WithParamInterface<del_case_t> {
protected:
    std::vector<std::string> fac = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:B"};

    std::string app_out(pid_t p) { return node(1).output_of(p); }
    bool app_has(pid_t p, const std::string &text) { return app_out(p).find(text) != std::string::npos; }
    void expect_app_line(pid_t p, const std::string &text, int ms = 30000)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return app_has(p, text); }, ms))
            << "application never printed \"" << text << "\"\n"
            << app_out(p) << "--- back end:\n"
            << out(1) << node(1).log_text() << "--- router:\n"
            << out(0);
    }
    bool created(const std::string &name)
    {
        std::regex re("created +[0-9]+/FAC1:" + name + "\\b");
        std::string log = node(1).log_text();
        return std::regex_search(log, re);
    }
    // The router's last report of DELSCLs received (0 before any).
    unsigned delscls()
    {
        std::regex re("E2E-RESULT rscmsg=5 ([0-9]+)");
        std::string o = out(0);
        unsigned n = 0;
        for (std::sregex_iterator it(o.begin(), o.end(), re), end; it != end; ++it)
            n = (unsigned)std::stoul((*it)[1]);
        return n;
    }
};

TEST_P(RscDelAcpTest, ClosesTheServerChannelsAndWithdrawsServerClasses)
{
    const del_case_t &c = GetParam();
    make_nodes({"zeba", "zebb"});
    if (HasFatalFailure())
        return;
    std::string o;
    ASSERT_EQ(node(1).run_child("jam-jnl-cmd", {"create"}, 30000, &o), 0) << o;
    ASSERT_EQ(zeb_e2e_result_of(o, "status"), zeb_e2e_hex(ZEB_STS_OK)) << o << node(1).log_text();
    ASSERT_NO_FATAL_FAILURE(start_acp(0, fac, {"--rsc-msgs"}));
    ASSERT_NO_FATAL_FAILURE(start_acp(1, fac, {"--delete-on-usr1", c.what}));
    expect_line(1, "event=ncf_ev_be_zeb_gain zeba FAC1");

    const std::string script = node(1).root + "/out/del.script";
    std::ofstream(script) << "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n"
                             "open server FAC1 - ACC1 PRT2 u:4:0 200 299\n";
    pid_t app = node(1).start_child("app", "fake-app", {std::to_string(acps[1]), script});
    ASSERT_GT(app, 0);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return created("PRT1") && created("PRT2"); }, 30000))
        << app_out(app) << node(1).log_text() << out(1);

    // The application closes one server: its partition runs down and the
    // router is told.
    std::ofstream(script, std::ios::app) << "close 2\n";
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return delscls() >= 1; }, 30000))
        << "the router never got a DELSCL\n"
        << out(0) << "--- back end:\n"
        << out(1) << node(1).log_text();
    const unsigned before = delscls();

    // The deletion: the remaining server is closed with "Unknown facility".
    ASSERT_EQ(0, ::kill(acps[1], SIGUSR1));
    expect_line(1, std::string("deleted=") + c.what + " " + zeb_e2e_hex(ZEB_STS_OK));
    expect_app_line(app, "closed chan=1 sts=0x" + zeb_e2e_hex(ZEB_STS_UNKNOFAC));
    EXPECT_FALSE(app_has(app, "closed chan=2 ")) << "a channel the application closed is not answered\n"
                                                 << app_out(app);
    // The back end's links to the router go with its role; the router drops
    // the back end then (its own loss handling), and a DELSCL that still
    // made it is only counted.
    expect_line(0, "event=ncf_ev_zeb_be_loss zebb FAC1");
    EXPECT_GE(delscls(), before);

    // Both ACPs serve on: a new declaration on the back end is refused
    // now, not lost.
    std::ofstream(script, std::ios::app) << "open server FAC1 - ACC1 PRT3 u:4:0 300 399\n";
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return app_has(app, "closed chan=3 "); }, 30000))
        << app_out(app) << out(1) << node(1).log_text();
    EXPECT_FALSE(created("PRT3")) << node(1).log_text();
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
    EXPECT_TRUE(node(1).running(acps[1])) << out(1);
}

INSTANTIATE_TEST_SUITE_P(What, RscDelAcpTest,
                         ::testing::Values(del_case_t{"BackEndRole", "FAC1:zebb:B"}, del_case_t{"Facility", "FAC1"}),
                         [](const ::testing::TestParamInfo<del_case_t> &i) { return std::string(i.param.name); });

} // namespace
