// The arrival checks of a command request in-process, below the transport:
// bodies the transport's bounds would already refuse, and requests that
// name no link this process has, reach the handler without harm and are
// counted.
#include "cif/cif_road.h"

#include "runtime/env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(CifRoadChecks, BodiesOfNoRequestAndUnknownLinksAreCountedAndDropped)
{
    env_set_process_role(env_role_comserv);
    const cif_road_stats_t before = *cifcomserv_stats();
    struct row_t {
        uint32_t len;
        int32_t link; // the transport's stamp
        bool is_short;
    };
    static const row_t rows[] = {
        {0, 0, true},
        {1, 0, true},
        {CIF_REQ_FIXED_SIZE, 7, true},
        {(uint32_t)sizeof(cif_cmd_req_t) + 1, 7, true},
        {CIF_REQ_FIXED_SIZE + 1, 0, false},  // no link at all
        {CIF_REQ_FIXED_SIZE + 1, -1, false},
        {(uint32_t)sizeof(cif_cmd_req_t), 999999, false}, // no such link
    };
    uint32_t shorts = 0, unknown = 0;
    for (const row_t &r : rows) {
        std::vector<uint8_t> body(sizeof(cif_cmd_req_t) + 16, 0xA5);
        int32_t stamp = r.link;
        std::memcpy(body.data() + offsetof(cif_cmd_req_t, latest_error_code), &stamp, sizeof stamp);
        handle_evt_command(22, 0, r.len == 0 ? nullptr : body.data(), r.len);
        (r.is_short ? shorts : unknown)++;
    }
    EXPECT_EQ(cifcomserv_stats()->short_requests - before.short_requests, shorts);
    EXPECT_EQ(cifcomserv_stats()->unknown_link - before.unknown_link, unknown);
    EXPECT_EQ(cifcomserv_queued_count(), 0u);

    // A response from a link that is not the ACP, or of a wrong length, is
    // dropped in the command server.
    const uint32_t bad_before = cifcomserv_stats()->bad_responses;
    cif_cmd_rsp_t rsp;
    std::memset(&rsp, 0, sizeof rsp);
    rsp.data_len = 10;
    handle_evt_acp_rsp(22, 2, &rsp, sizeof rsp);
    handle_evt_acp_rsp(22, 2, &rsp, 12);
    handle_evt_srv_rsp(22, 1, &rsp, sizeof rsp);
    EXPECT_EQ(cifcomserv_stats()->bad_responses - bad_before, 3u);
    env_set_process_role(env_role_application);
}

} // namespace
