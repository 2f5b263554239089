// A hostile peer on the router's link.  Node ceho is a front end of the
// facility whose ACP runs the driver's scripted sender (e2e_crm_router.cpp)
// in place of an engine: it sends the router engine messages of every code
// in their real layouts over the real link, with lengths no code allows,
// out of turn, replayed, reordered and in bursts, and forged votes and
// commits for a transaction of its own that it never asks to commit.  The
// router and the back end must stay up and serve a real client afterwards,
// and the test server must be told of no commit a client did not accept.
#include "crm_e2e_fixture.h"

#include "crm/crm.h"

#include <regex>

namespace {

class CrmHostileE2eTest : public zeb_crm_e2e_test_t {
protected:
    void run(const std::string &lines) { std::ofstream(script, std::ios::app) << lines; }
    void run_to(const std::string &lines, const std::string &mark, int ms = 120000)
    {
        run(lines + "report " + mark + "\n");
        expect_line(HOST, "note=" + mark, ms);
    }
    // The messages the router sent the hostile node for its transaction tx.
    size_t to_host(int code, int tx)
    {
        return zeb_e2e_count(out(HOST), "E2E-RESULT crm=" + std::to_string(code) + " tx=" + std::to_string(tx) + " ");
    }
};

TEST_F(CrmHostileE2eTest, RouterAndBackEndSurviveAndCommitOnlyWhatClientsAccepted)
{
    ASSERT_NO_FATAL_FAILURE(form(false, true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    std::string kr = krid_of_prt1(BE);
    ASSERT_FALSE(kr.empty()) << node(BE).log_text();
    const std::string commit = std::to_string(zeb_tx_jnl_commit);
    std::string s;

    // Every code with the header alone, one byte short of it, and lengths
    // beyond what the code carries with counts that claim more still.
    for (int code = 0; code < 25; code++) {
        std::string c = std::to_string(code);
        s += "rawtx 10 " + c + " 68\n";
        s += "rawtx 10 " + c + " 67\n";
        s += "rawtx 10 " + c + " 84 68=" + kr.substr(2) + " 80=0x7fffffff\n";
        s += "rawtx 10 " + c + " 112 80=0xff 84=0xffffffff\n";
        s += "rawtx 10 " + c + " 212 68=" + kr.substr(2) + " 72=0xffffffff 76=0x80 80=0x80\n";
    }
    s += "raw 00\nraw ffffffffffffffff\n";
    // A front end's enq whose buffer overruns the message, one whose format
    // text has no NUL, one for a key range nobody serves.
    s += "rawtx 11 4 90 68=" + kr.substr(2) + " 72=1 76=1 80=0x1000\n";
    s += "rawtx 11 4 90 68=" + kr.substr(2) + " 72=1 76=1 80=2 84=0x41414141 86=0x41414141\n";
    s += "as 4 enq 11 0x7e000001 1 1 nowhere\n";
    // Out of turn, for a transaction the router never saw: a vote request,
    // an abort, a forged vote of commit, a back end's abort request (code
    // 22), a replay request, a reply from a "back end".
    s += "as 6 vreq 12 1\nas 8 abort 12 0\nvote 12 " + kr + " " + commit + " 1 1\n";
    s += "as 22 abort 12 0\nrawtx 12 11 72 68=" + kr.substr(2) + "\nas 5 enq 12 " + kr + " 1 1 reply\n";
    // The hostile node's own transaction reaches the server; then forged
    // commits of it: a vote of commit as if from the back end, a vote
    // request counting messages never sent, commit codes of other roles.
    // None may commit it: its client never accepted.
    s += "as 4 enq 15 " + kr + " 1 1 @150\nwait 0 15 10000\n";
    s += "vote 15 " + kr + " " + commit + " 1 1\n";
    s += "as 16 commit 15\nas 2 commit 15\nas 19 commit 15\nas 21 commit 15\nas 7 commit 15\n";
    s += "as 6 vreq 15 7\n";
    s += "sleep 2000\n";
    s += "as 8 abort 15 0\n";
    // Replays and reordering: the same enq twice, an enq number out of
    // order, a vote request before the enqs it counts, a second abort.
    s += "as 4 enq 16 " + kr + " 2 1 late\nas 4 enq 16 " + kr + " 1 1 @150\nas 4 enq 16 " + kr + " 1 1 @150\n";
    s += "wait 0 16 10000\nas 8 abort 16 0\nas 8 abort 16 0\nas 4 enq 16 " + kr + " 1 1 @150\n";
    // A burst: many messages of every code for transactions nobody knows.
    for (int i = 0; i < 400; i++) {
        int len = 60 + (i * 7) % 200;
        s += "rawtx " + std::to_string(100 + i % 40) + " " + std::to_string(i % 23) + " " + std::to_string(len) +
             " 40=" + std::to_string(i) + (len >= 72 ? " 68=" + kr.substr(2) : std::string()) + "\n";
    }
    s += "sleep 2000\n";
    ASSERT_NO_FATAL_FAILURE(run_to(s, "attacked"));
    EXPECT_EQ(zeb_e2e_count(out(HOST), "E2E-RESULT bad-line="), 0u) << out(HOST);

    EXPECT_TRUE(node(TR).running(acps[TR])) << all();
    EXPECT_TRUE(node(BE).running(acps[BE])) << all();
    EXPECT_EQ(srv_msgs(BE, "accepted").size(), 0u) << "a commit no client accepted reached the server\n" << all();
    // (Transaction 12 is the hostile node's own, with no message at any
    // back end, and its code 6 is its own accept: the router may commit it.)
    for (int tx : {11, 15, 16})
        EXPECT_EQ(to_host(2, tx), 0u) << "the router told the hostile node of a commit of " << tx << "\n" << all();

    // The router and the back end still serve: real transactions commit,
    // and the server's commits are exactly the ones its clients accepted.
    int st = -1;
    std::string co = run_client({"--count", "3", "--key", "150"}, &st);
    EXPECT_EQ(st, 0) << all();
    EXPECT_EQ(msgs_of(co, "accepted").size(), 3u) << all();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_msgs(BE, "accepted").size() >= 3; }, 30000)) << all();
    EXPECT_EQ(srv_msgs(BE, "accepted").size(), 3u) << all();
    for (size_t i : {FE, TR, BE})
        EXPECT_TRUE(node(i).running(acps[i])) << names[i] << "\n" << all();
}

} // namespace
