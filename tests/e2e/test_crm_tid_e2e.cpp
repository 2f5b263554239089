// Transaction-id blocks of a real ACP across restarts.  A fake application
// (tests/common/fake_app.h, the child role "fake-app") sends GETTID
// requests over the local message layer and prints each block's words 5
// and 6; the ACP is killed (SIGKILL, nothing flushed or closed) and started
// again, many times.  The blocks of one run follow each other by 8192, and
// no run's incarnation (word 5) repeats another's, so no id of one start
// can meet an id of another still alive in journals and done tables.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

class CrmTidTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> args = {"--facility", "TIDFAC", "--node", "crmt:B"};
    int scripts = 0;

    // One application asking for n blocks of the running ACP; the (w5, w6)
    // of each, in order.
    std::vector<std::pair<uint32_t, uint32_t>> blocks(size_t n)
    {
        std::string script;
        for (size_t i = 0; i < n; i++)
            script += "send 12 20\n";
        script += "wait tid-block w5\n";
        std::string path = node(0).root + "/out/tid" + std::to_string(++scripts) + ".script";
        std::ofstream(path) << script;
        pid_t app = node(0).start_child("app", "fake-app", {std::to_string(acps[0]), path});
        EXPECT_GT(app, 0);
        std::regex re("tid-block w5=([0-9a-f]{8}) w6=([0-9a-f]{8}) mask=8191 chan=0");
        std::vector<std::pair<uint32_t, uint32_t>> got;
        auto scan = [&] {
            got.clear();
            std::string o = node(0).output_of(app);
            for (std::sregex_iterator it(o.begin(), o.end(), re), end; it != end; ++it)
                got.emplace_back((uint32_t)std::stoul((*it)[1], nullptr, 16), (uint32_t)std::stoul((*it)[2], nullptr, 16));
            return got.size() >= n;
        };
        EXPECT_TRUE(zeb_e2e_wait_until(scan, 30000)) << node(0).output_of(app) << "--- ACP:\n" << out(0);
        node(0).kill(app);
        return got;
    }
};

TEST_F(CrmTidTest, IdsOfSuccessiveStartsNeverOverlap)
{
    make_nodes({"crmt"});
    if (HasFatalFailure())
        return;
    std::set<uint32_t> incarnations;
    uint32_t previous = 0;
    constexpr int kStarts = 8;
    for (int run = 0; run < kStarts; run++) {
        ASSERT_NO_FATAL_FAILURE(start_acp(0, args));
        std::vector<std::pair<uint32_t, uint32_t>> b = blocks(3);
        ASSERT_EQ(b.size(), 3u) << "run " << run;
        // The first block is the start-up base; the next ones follow by
        // 8192, all in the run's incarnation.
        EXPECT_EQ(b[0].second, 0u) << "run " << run;
        EXPECT_EQ(b[1].second, 8192u) << "run " << run;
        EXPECT_EQ(b[2].second, 16384u) << "run " << run;
        EXPECT_EQ(b[1].first, b[0].first);
        EXPECT_EQ(b[2].first, b[0].first);
        EXPECT_TRUE(incarnations.insert(b[0].first).second) << "run " << run << " repeats incarnation " << b[0].first;
        if (run > 0) {
            EXPECT_EQ(b[0].first, previous + 1) << "each start takes the next incarnation from the node's root";
        }
        previous = b[0].first;
        node(0).kill(acps[0]);
    }
    EXPECT_EQ(incarnations.size(), (size_t)kStarts);
}

} // namespace
