// The link, node, counter and trace commands typed at the real `zeb`
// program: START ZEB makes the node's command server and ACP, and each
// command takes the road to the place it runs in (SET LINK and SET NODE the
// ACP, the others the command server).
#include "tests/cif_remexe/remexe_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using remexe::node_t;
using remexe::run_t;

// The output with its lines joined: long message lines are wrapped at the
// terminal's width.
std::string flat(const run_t &r)
{
    std::string s;
    for (char c : r.out)
        if (c != '\n')
            s += c;
    return s;
}

class CifLnkZeb : public ::testing::Test {
protected:
    void SetUp() override
    {
        node.setup();
        run_t start = node.run({"START", "ZEB"});
        ASSERT_EQ(start.status, 0) << start.out;
    }
    void TearDown() override
    {
        (void)node.run({"STOP", "ZEB"});
        node.teardown();
    }

    node_t node;
};

TEST_F(CifLnkZeb, NodeAndLinkSettingsRunInTheAcp)
{
    run_t r = node.run({"SET", "NODE", "/SWITCH_DELAY=0", "/TR_OK_DELAY=4"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Setting SWITCH_DELAY to 0 seconds\nPriority Switching is disabled\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Setting TR_OK_DELAY to 4 seconds\nTR OK state checking is enabled\n"), std::string::npos)
        << r.out;
    r = node.run({"SET", "NODE", "/DETECTION_INTERVAL=5"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("DETECTION_INTERVAL is not available yet"), std::string::npos) << r.out;

    r = node.run({"SET", "LINK", "nosuch*", "/DISABLE"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("no such node, nosuch*"), std::string::npos) << r.out;
    r = node.run({"SET", "LINK", "x", "/ENABLE", "/DISABLE"});
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(CifLnkZeb, TraceCommandsInTheCommandServer)
{
    run_t r = node.run({"SHOW", "TRACE"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("trace not active"), std::string::npos) << r.out;
    r = node.run({"SET", "TRACE/SUBSYSTEM=cif"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(flat(r).find("reserved to ZEB development"), std::string::npos) << r.out;

    // The operator at this node's command line may ask for one command.
    r = node.run({"SET", "TRACE/SUBSYSTEM=(cif,ncf)/EXCLUDE=knl/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(flat(r).find("trace started"), std::string::npos) << r.out;
    r = node.run({"SHOW", "TRACE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Trace is on\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Include: CIF<*> NCF<*> \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exclude: KNL<*> \n"), std::string::npos) << r.out;
    // The node's processes read the settings from the group's store: a
    // fresh command server would see the same.
    r = node.run({"SUSPEND", "TRACE"});
    EXPECT_EQ(r.status, 1) << r.out;
    r = node.run({"SET", "TRACE/UNSUPPORTED"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(flat(r).find("trace stopped"), std::string::npos) << r.out;
    r = node.run({"SHOW", "TRACE"});
    EXPECT_NE(flat(r).find("trace not active"), std::string::npos) << r.out;
}

TEST_F(CifLnkZeb, RegisterCounter)
{
    run_t r = node.run({"REGISTER", "COUNTER", "/COLLECTION=PerfCtr.ctr", "/COUNTER_HOST=h1", "/TARGETS=(n1,n2)"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = node.run({"REGISTER", "COUNTER", "/COLLECTION=PerfCtr.ctr", "/NOCOUNTER_HOST"});
    EXPECT_EQ(r.status, 1) << r.out;
}

} // namespace
