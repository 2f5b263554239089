// Two transactions that hold each other's only server, between real ACPs:
// a front end, a router and two back ends, each back end with one key range
// served by one test server (crm_e2e_fixture.h).  The back ends' scans find
// the key ranges hung, their deadlock checks travel through the router,
// and one transaction gives up its server and runs again after the other.
// A server held by a transaction that never ends is named to the operator
// and freed by that transaction's time-out.
#include "crm_e2e_fixture.h"

#include <chrono>
#include <sstream>

namespace {

class CrmDlkE2eTest : public zeb_crm_e2e_test_t {};

// Client 1 sends to PRT1 then PRT2, client 2 to PRT2 then PRT1; each server
// thinks before it replies, so both first messages hold their servers
// before either second one arrives.  Within a few scan periods one of the
// two is rescheduled (its server gets "Deadlock detected, transaction
// rescheduled"), the other one commits, and then so does the first; the
// hang is told in the operator log of the back end that found it.
TEST_F(CrmDlkE2eTest, CrossedTransactionsOnTwoKeyRangesBothCommit)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--think", "1500"}));
    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT2", 200, 299, {"--think", "1500"}));
    const std::string hold = node(FE).root + "/out/go";
    pid_t c1 = start_client({"--msg", "150", "--msg", "250", "--hold-file", hold, "--timeout", "90000"});
    pid_t c2 = start_client({"--msg", "250", "--msg", "150", "--hold-file", hold, "--timeout", "90000"});
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            return !msgs_of(node(FE).output_of(c1), "opened").empty() &&
                   !msgs_of(node(FE).output_of(c2), "opened").empty();
        },
        60000))
        << all();
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream(hold) << "go\n";

    // Crossed: each server has one first message, no second one.
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return srv_msgs(BE, "msg1").size() == 1 && srv_msgs(BE2, "msg1").size() == 1; }, 30000))
        << all();

    // One is rescheduled: the server it held hears why.
    auto dlk = [&](size_t i) {
        size_t n = 0;
        for (auto &m : srv_msgs(i, "rejected"))
            n += m["dsts"] == zeb_e2e_hex(ZEB_STS_DLKTXRES);
        return n;
    };
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return dlk(BE) + dlk(BE2) >= 1; }, 30000)) << all();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LE(secs.count(), 20) << "a scan period is a second, a check every three";

    for (pid_t c : {c1, c2}) {
        int st = -1;
        ASSERT_TRUE(node(FE).wait_exit(c, 90000, &st)) << all(c);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all(c);
        auto acc = msgs_of(node(FE).output_of(c), "accepted");
        ASSERT_EQ(acc.size(), 1u) << all(c);
        EXPECT_EQ(acc[0]["dsts"], zeb_e2e_hex(ZEB_STS_OK)) << all(c);
        EXPECT_EQ(msgs_of(node(FE).output_of(c), "reply").size(), 2u) << "a replayed reply reached the client\n"
                                                                      << all(c);
    }
    EXPECT_EQ(dlk(BE) + dlk(BE2), 1u) << "one reschedule breaks the cycle\n" << all();
    for (size_t i : {BE, BE2}) {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return srv_msgs(i, "accepted").size() == 2; }, 30000))
            << names[i] << "\n" << all();
        EXPECT_EQ(srv_msgs(i, "rejected").size(), dlk(i)) << names[i] << "\n" << all();
    }
    const size_t at = dlk(BE) == 1 ? BE : BE2;
    EXPECT_NE(node(at).log_text().find(" hung: "), std::string::npos) << node(at).log_text();
    for (size_t i : {FE, TR, BE, BE2})
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << all();
}

// A client that opens a transaction on a key range and never finishes it
// holds the key range's only server; a second client's transaction waits.
// The back end tells the operator, once, that the key range hangs and who
// holds its server (the transaction, its client); the check it starts
// finds no cycle and takes nothing away; the front end's transaction
// time-out then aborts the holder, and the waiting transaction commits.
TEST_F(CrmDlkE2eTest, AHeldServerIsNamedAndTheHoldersTimeOutFreesIt)
{
    ASSERT_NO_FATAL_FAILURE(form());
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    const std::string never = node(FE).root + "/out/finish";
    pid_t holder = start_client({"--explicit-start", "--tx-timeout", "14000", "--msg", "150", "--outcome-hold", never,
                                 "--timeout", "60000"});
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return msgs_of(node(FE).output_of(holder), "reply").size() == 1; }, 60000))
        << all();
    pid_t waiter = start_client({"--msg", "150", "--timeout", "60000"});

    auto hung_lines = [&] {
        std::vector<std::string> v;
        std::istringstream in(node(BE).log_text());
        for (std::string l; std::getline(in, l);)
            if (l.find(" hung: ") != std::string::npos)
                v.push_back(l);
        return v;
    };
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return !hung_lines().empty(); }, 30000)) << all();
    const std::string line = hung_lines()[0];
    EXPECT_NE(line.find("key range PRT1 "), std::string::npos) << line;
    EXPECT_NE(line.find("1 transaction(s) wait"), std::string::npos) << line;
    EXPECT_NE(line.find("servers held by TX "), std::string::npos) << line;
    EXPECT_NE(line.find("." + std::to_string(holder) + ")"), std::string::npos) << "the holder's client\n" << line;

    int st = -1;
    ASSERT_TRUE(node(FE).wait_exit(waiter, 60000, &st)) << all(waiter);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all(waiter);
    auto acc = msgs_of(node(FE).output_of(waiter), "accepted");
    ASSERT_EQ(acc.size(), 1u) << all(waiter);
    EXPECT_EQ(acc[0]["dsts"], zeb_e2e_hex(ZEB_STS_OK)) << all(waiter);

    // The holder was ended by its time-out, not by a deadlock check.
    auto rej = srv_msgs(BE, "rejected");
    ASSERT_EQ(rej.size(), 1u) << all();
    EXPECT_EQ(rej[0]["dsts"], zeb_e2e_hex(ZEB_STS_TXTIMOUT)) << all();
    EXPECT_EQ(hung_lines().size(), 1u) << "one line per hang\n" << node(BE).log_text();
    std::ofstream(never) << "go\n";
    ASSERT_TRUE(node(FE).wait_exit(holder, 60000, &st)) << all(holder);
    auto out = msgs_of(node(FE).output_of(holder), "rejected");
    ASSERT_EQ(out.size(), 1u) << all(holder);
    EXPECT_EQ(out[0]["dsts"], zeb_e2e_hex(ZEB_STS_TXTIMOUT)) << all(holder);
    for (size_t i : {FE, TR, BE})
        EXPECT_EQ(blocks(i)["anomalies"], "0") << names[i] << "\n" << all();
}

} // namespace
