// The older call set end to end: tools/zeb_test_old_client (C, written
// against zeb/zeb_old.h only) on a front end runs its transactions against
// the test server on a back end, through a router, each node with its own
// root and namespace and the back end journalling on a real file.  The
// program checks each step's condition code, status block, event flag and
// completion (routine, pipe, eventfd) itself; here its lines and the
// server's side of the same transactions are checked.
#include "crm_e2e_fixture.h"

#include "zeb/zeb_old.h"

#include <string>

namespace {

class ApiOldE2eTest : public zeb_crm_e2e_test_t {
protected:
    std::string run_old_client(int *status)
    {
        pid_t c = node(FE).start("zeb_test_old_client",
                                 {app_binary("zeb_test_old_client"), "--facility", fac, "--key", "150"});
        EXPECT_GT(c, 0);
        client_pids.push_back(c);
        int st = -1;
        EXPECT_TRUE(node(FE).wait_exit(c, 180000, &st)) << all(c);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return node(FE).output_of(c);
    }
};

TEST_F(ApiOldE2eTest, DeclareStartSendReceiveCommitAbortAndShutDown)
{
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    int st = -1;
    std::string co = run_old_client(&st);
    EXPECT_EQ(st, 0) << co << all();

    auto calls = zeb_e2e_app_lines(co, "ZTO", "call");
    std::map<std::string, std::map<std::string, std::string>> by_name;
    for (auto &c : calls)
        by_name[c["name"] + (c.count("tx") ? c["tx"] : "")] = c;
    EXPECT_EQ(by_name["dcl"]["code"], "1") << co;
    EXPECT_NE(by_name["dcl"]["chan"], "0") << co;
    EXPECT_EQ(by_name["enq1"]["msgnum"], std::to_string(ZEB_OLD_CALLBACK_MSG)) << co;
    EXPECT_EQ(by_name["deqw1"]["value"], "100") << co;
    EXPECT_EQ(by_name["deqw1"]["param"], "77") << co;
    EXPECT_EQ(by_name["commitw1"]["code"], "1") << co;
    EXPECT_EQ(by_name["abortw2"]["code"], "1") << co;
    EXPECT_EQ(by_name["deq3"]["efn"], "1") << co;
    EXPECT_EQ(by_name["deq3"]["sbcode"], std::to_string(ZEB_CC_TRUNCATED)) << co;
    EXPECT_EQ(by_name["commit3"]["efn"], "1") << co;
    EXPECT_EQ(by_name["shut"]["code"], "1") << co;
    auto sum = zeb_e2e_app_lines(co, "ZTO", "summary");
    ASSERT_EQ(sum.size(), 1u) << co;
    EXPECT_EQ(sum[0]["errors"], "0") << co;

    // The server saw three transactions: two committed, one rejected.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return srv_msgs(BE, "accepted").size() == 2 && srv_msgs(BE, "rejected").size() == 1; }, 60000))
        << all();
    EXPECT_EQ(srv_msgs(BE, "msg1").size(), 3u) << all();
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(node(i).running(acps[i])) << names[i] << "\n" << all();
}

// A server of the older call set, declared with its key segments, serves
// the same three transactions: it replies to each first message and hears
// of the outcomes its receives meet.
TEST_F(ApiOldE2eTest, OlderCallServerDeclaredWithKeySegments)
{
    ASSERT_NO_FATAL_FAILURE(form());
    pid_t s = node(BE).start("zeb_test_old_client", {app_binary("zeb_test_old_client"), "--facility", fac, "--serve",
                                                     "3", "--low", "100", "--high", "199", "--partition", "PRT1"});
    ASSERT_GT(s, 0);
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return !zeb_e2e_app_lines(node(BE).output_of(s), "ZTO", "srv").empty(); }, 90000))
        << node(BE).output_of(s) << all();
    auto first = zeb_e2e_app_lines(node(BE).output_of(s), "ZTO", "srv").at(0);
    ASSERT_EQ(first["name"], "dcl") << node(BE).output_of(s);
    ASSERT_EQ(first["code"], "1") << node(BE).output_of(s) << all();
    ASSERT_EQ(first["sbcode"], "1") << node(BE).output_of(s) << all();

    int st = -1;
    std::string co = run_old_client(&st);
    EXPECT_EQ(st, 0) << co << node(BE).output_of(s) << all();
    int sst = -1;
    ASSERT_TRUE(node(BE).wait_exit(s, 90000, &sst)) << node(BE).output_of(s);
    std::string so = node(BE).output_of(s);
    EXPECT_TRUE(WIFEXITED(sst) && WEXITSTATUS(sst) == 0) << so << all();
    auto sum = zeb_e2e_app_lines(so, "ZTO", "summary");
    ASSERT_EQ(sum.size(), 1u) << so;
    EXPECT_EQ(sum[0]["firsts"], "3") << so;
    EXPECT_EQ(sum[0]["replies"], "3") << so;
    EXPECT_EQ(sum[0]["errors"], "0") << so;
    auto cmt = zeb_e2e_app_lines(so, "ZTO", "srv");
    bool refused_commit = false;
    for (auto &l : cmt)
        refused_commit |= l["name"] == "commit" && l["code"] == "753898";
    EXPECT_TRUE(refused_commit) << so;
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(node(i).running(acps[i])) << names[i] << "\n" << all();
}

} // namespace
