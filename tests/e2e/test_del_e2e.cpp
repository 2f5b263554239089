// Deletions between real ACPs, each in its own namespace, started through
// the ACP driver (e2e_acp.cpp): a router role and a facility deleted while
// their links are up (the peers lose the links, the deleting ACP carries
// on), and a facility-deleted notice for nothing the receiver shares with
// the sender (ignored; it used to stop the receiving ACP).
#include "acp_test.h"

#include "runtime/err_sts.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(zeb_status_t s)
{
    return zeb_e2e_hex(s);
}

class DelAcpTest : public zeb_e2e_acp_test_t {
protected:
    // The ACP is still up after a while (it would have stopped within it).
    void expect_still_running(size_t i, int ms = 2000)
    {
        EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(i).running(acps[i]); }, ms))
            << node(i).output_of(acps[i]) << node(i).log_text();
    }
};

TEST_F(DelAcpTest, RouterRoleDeletedWhileLinkedToAFrontEndAndABackEnd)
{
    make_nodes({"zeba", "zebb", "zebc"});
    const std::vector<std::string> fac = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:B",
                                          "--node",     "zebc:F"};
    start_acp(1, fac);
    start_acp(0, fac, {"--delete-after-gains", "2", "FAC1:zeba:T"});
    start_acp(2, fac);

    // Once both pairs are linked the router role goes.
    expect_line(0, "deleted=FAC1:zeba:T " + hex(ZEB_STS_OK));
    expect_line(0, "event=ncf_ev_mod_del_tr zeba FAC1");
    // Its front end and back end are no partners any more: their links
    // are released, and both peers see them go.
    expect_line(1, "event=ncf_ev_link_loss zeba -");
    expect_line(2, "event=ncf_ev_link_loss zeba -");
    expect_still_running(0);
    EXPECT_TRUE(node(1).running(acps[1]));
    EXPECT_TRUE(node(2).running(acps[2]));
}

TEST_F(DelAcpTest, FacilityDeletedStopsThenRemovesItAndTheAcpCarriesOn)
{
    make_nodes({"zeba", "zebb"});
    const std::vector<std::string> fac = {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:B"};
    start_acp(1, fac, {"--delete-after-gains", "1", "FAC1"});
    start_acp(0, fac);

    expect_line(1, "deleted=FAC1 " + hex(ZEB_STS_OK));
    expect_line(1, "event=ncf_ev_facility_del zebb FAC1");
    expect_line(1, "event=ncf_ev_facility_down zebb FAC1");
    // The stopped facility released its link: the router sees it go.
    expect_line(0, "event=ncf_ev_link_loss zebb -");
    // Three seconds later the blocks go.
    expect_line(1, "event=ncf_ev_set_del - -", 15000);
    std::string out = node(1).output_of(acps[1]);
    EXPECT_LT(out.find("event=ncf_ev_facility_del"), out.find("event=ncf_ev_facility_down")) << out;
    EXPECT_LT(out.find("event=ncf_ev_facility_down"), out.find("event=ncf_ev_set_del")) << out;
    expect_still_running(1);
    EXPECT_TRUE(node(0).running(acps[0]));
}

TEST_F(DelAcpTest, StrayFacilityDeleteNoticeIsIgnored)
{
    make_nodes({"zeba", "zebb"});
    const std::vector<std::string> fac = {"--probe-fac-del", "--facility", "FAC1", "--node", "zeba:T", "--node",
                                          "zebb:B"};
    start_acp(1, fac);
    start_acp(0, fac);

    // Each sends the other a notice for no facility of its: each answers
    // it (ignored, traced), and the link between them stays up.
    expect_line(0, "answer=3 zebb " + hex(NCF_STS_S_NORMAL));
    expect_line(1, "answer=3 zeba " + hex(NCF_STS_S_NORMAL));
    expect_still_running(0);
    expect_still_running(1);
    EXPECT_FALSE(has(0, "event=ncf_ev_link_loss"));
    EXPECT_FALSE(has(1, "event=ncf_ev_link_loss"));
}

} // namespace
