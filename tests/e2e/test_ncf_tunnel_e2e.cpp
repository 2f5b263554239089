// Link templates and tunnel nodes between real ACPs, each in its own
// namespace.  The back end zeba does not name the router zebb that
// connects to it; whether zebb is admitted depends on what zeba's facility
// does name: a template matching zebb's name, a tunnel node (tunnel.zebc,
// a node that runs no ACP), both, or neither.  zebb's driver retries its
// connect once a second (--relink) and reports each end.
#include "acp_test.h"

#include "tests/common/testnode.h"
#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(zeb_status_t s)
{
    return zeb_e2e_hex(s);
}

struct admit_case_t {
    const char *name;
    std::vector<std::string> a_nodes; // zeba's nodes besides itself
    bool linked;
};
void PrintTo(const admit_case_t &c, std::ostream *os)
{
    *os << c.name;
}

// zebb's ACP: a router that probes zeba once linked and retries its
// connect once a second.
const std::vector<std::string> router_b = {"--probe",  "--relink", "--facility", "FAC1",
                                           "--node",   "zeba:B",   "--node",     "zebb:T"};

class NcfTunnelTest : public zeb_e2e_acp_test_t {
protected:
    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // zebc runs no ACP: it is only the tunnel's name.
        make_nodes({"zeba", "zebb", "zebc"}, {}, 2);
    }

    void start(const std::vector<std::string> &a_nodes)
    {
        std::vector<std::string> a = {"--facility", "FAC1", "--node", "zeba:B"};
        for (const std::string &n : a_nodes)
            a.insert(a.end(), {"--node", n});
        ASSERT_NO_FATAL_FAILURE(start_acp(0, a));
        ASSERT_NO_FATAL_FAILURE(start_acp(1, router_b));
    }
};

class NcfTunnelAdmitTest : public NcfTunnelTest, public ::testing::WithParamInterface<admit_case_t> {};

// Admitted: the link comes up on both sides and carries queries.  Refused:
// zebb's connects fail as not recognised, again and again, and zeba keeps
// no node block for zebb (it never reports a gain) and keeps running.
TEST_P(NcfTunnelAdmitTest, IncomingNodeIsAdmittedOnlyByTemplate)
{
    const admit_case_t &c = GetParam();
    start(c.a_nodes);
    if (c.linked) {
        expect_line(0, "event=ncf_ev_link_gain zebb -");
        expect_line(1, "event=ncf_ev_link_gain zeba -");
        expect_line(1, "answer=4 zeba " + hex(ZEB_STS_OK));
        expect_line(1, "answer=1 zeba " + hex(ZEB_STS_FACNOTDEC));
    } else {
        // Refused at the connect ("not recognised", the reject reason
        // 764906 as sent) or after the identities (the all-zero identity
        // reply of a tunnel that leads to no known node): either way the
        // waiting side hears the failure status, never the positive code.
        expect_lines(1, "relink=zeba ", 3);
        std::string o = out(1);
        EXPECT_EQ(zeb_e2e_count(o, "E2E-RESULT relink=zeba "), zeb_e2e_count(o, "relink=zeba " + hex(ZEB_STS_NOTRECOGNISED))) << o;
        EXPECT_EQ(0u, zeb_e2e_count(o, "relink=zeba 000babea")) << o;
        EXPECT_EQ(0u, count(0, "event=ncf_ev_link_gain zebb")) << out(0);
        EXPECT_EQ(0u, zeb_e2e_count(o, "event=ncf_ev_link_gain zeba")) << o;
    }
    EXPECT_TRUE(node(0).running(acps[0])) << node(0).log_text();
    EXPECT_TRUE(node(1).running(acps[1])) << node(1).log_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, NcfTunnelAdmitTest,
                         ::testing::Values(admit_case_t{"template", {"zeb?:T"}, true},
                                           admit_case_t{"template_and_tunnel", {"zeb?:T", "tunnel.zebc:T"}, true},
                                           admit_case_t{"tunnel_alone", {"tunnel.zebc:T"}, false},
                                           admit_case_t{"no_match", {"zebq*:T"}, false}),
                         [](const ::testing::TestParamInfo<admit_case_t> &i) { return std::string(i.param.name); });

// A node block made from a template lives as long as its link: when the
// node's ACP dies, the block goes with the lost link, and the restarted
// ACP is admitted again by the template.
TEST_F(NcfTunnelTest, TemplateBlockGoesWithItsLinkAndComesBack)
{
    start({"zeb*:T"});
    expect_line(0, "event=ncf_ev_link_gain zebb -");
    node(1).kill(acps[1]);
    expect_line(0, "event=ncf_ev_link_loss zebb -");
    ASSERT_NO_FATAL_FAILURE(start_acp(1, router_b));
    expect_lines(0, "event=ncf_ev_link_gain zebb -", 2);
    expect_line(1, "answer=4 zeba " + hex(ZEB_STS_OK));
}

// A node that comes through a tunnel is taken over by the node block that
// knows it under another address.  zebb gets a second address, 10.213.0.102,
// which its own identity lists; zeba knows the router only as "zebb2", a
// name of that second address, and has a tunnel node.  zebb connects from
// its first address: no block of zeba matches that address, the tunnel
// admits it, and once zebb's identity has come, the block "zebb2" takes
// the link over: the link is zebb2's, and the operator log says so.
TEST_F(NcfTunnelTest, TunnelLinkIsTakenOverByTheNodeKnownUnderAnotherAddress)
{
    const std::string second = "10.213.0.102";
    std::string ip = zeb_testnode_ip();
    ASSERT_FALSE(ip.empty());
    std::string why;
    ASSERT_EQ(0, zeb_testnode_run({ip, "-n", node(1).netns, "addr", "add", second + "/24", "dev", "eth0"}, &why))
        << why;
    // zebb finds its own addresses by its name (its own line also carries
    // the machine's host name): the second address gets both.
    std::string hosts_b = "/etc/netns/" + node(1).netns + "/hosts";
    std::string own_line, line;
    {
        std::ifstream f(hosts_b);
        while (std::getline(f, line))
            if (line.rfind(node(1).address + " ", 0) == 0)
                own_line = line;
    }
    std::istringstream words(own_line);
    std::string addr, name, host;
    words >> addr >> name >> host;
    ASSERT_EQ("zebb", name) << own_line;
    ASSERT_FALSE(host.empty()) << own_line;
    std::ofstream(hosts_b, std::ios::app) << second << " " << name << " " << host << "\n";
    std::ofstream("/etc/netns/" + node(0).netns + "/hosts", std::ios::app) << second << " zebb2\n";

    start({"zebb2:T", "tunnel.zebc:T"});
    expect_line(0, "event=ncf_ev_link_gain zebb2 -");
    expect_line(1, "event=ncf_ev_link_gain zeba -");
    expect_line(1, "answer=4 zeba " + hex(ZEB_STS_OK));
    EXPECT_EQ(0u, count(0, "event=ncf_ev_link_gain zebb -")) << out(0);
    EXPECT_NE(std::string::npos, node(0).log_text().find("zebb2")) << node(0).log_text();
    EXPECT_NE(std::string::npos, node(0).log_text().find("CONNALIAS")) << node(0).log_text();
}

} // namespace
