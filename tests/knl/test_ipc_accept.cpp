// What a process takes from the other processes of its node: the check of
// each header against the messages its role receives by design, and their
// body bounds.  The ACP takes an application's requests (each at its
// structure's size), an application the ACP's messages; nobody takes
// another subsystem's internal events from a link.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/api_msg.h"
#include "knl/ipc.h"
#include "knl/knl_ipc.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cstring>
#include <vector>

namespace {

// The same process id goes into the link and into each header the helper builds, so the identity
// check passes unless a test changes the header's sender itself.
constexpr int32_t kPeer = 4321;
// Lies outside the unsigned role values, so a table row can ask for no role at all. It has to be
// compared before the cast to uint32_t, which would turn it into 4294967295.
constexpr int64_t kNone = -1; // no role installed

// Builds a link as if the peer had connected over the Unix transport. Zeroing the whole handle
// first leaves the reader's fields, such as rptr, empty. The descriptor is -1 because the tests
// hand headers and bytes to the checks directly and read nothing from a socket.
IO_HANDLE link_of_peer()
{
    IO_HANDLE io;
    std::memset(&io, 0, sizeof io);
    io.prot = knl_net_unix;
    io.con_pid = kPeer;
    io.pid = kPeer;
    io.sd = -1;
    return io;
}

// Makes a header that is consistent in itself: the first field is the body length plus 20, so a
// 4-byte body gives 24, and both process ids are the link's peer. A refusal then comes from the
// pair or its length, not from a malformed header.
knl_ipc_hdr_t hdr(uint32_t sbs, uint32_t evtcod, uint32_t len)
{
    return knl_ipc_hdr_t{len + 20, (uint32_t)kPeer, (uint32_t)kPeer, sbs, evtcod, len};
}

// The installed role is state of the whole process, so this replaces what the previous row left.
// kNone takes the separate call that lifts the role check, which knl_ipc_accept_as cannot express.
void install(int64_t role)
{
    if (role == kNone)
        knl_ipc_test_accept_any();
    else
        knl_ipc_accept_as((uint32_t)role);
}

// One row: under this role, a header of this pair and body length must give exactly this result.
// The role is a signed 64-bit number so that it can hold kNone beside the unsigned roles.
struct accept_case_t {
    int64_t role;
    uint32_t sbs;
    uint32_t evtcod;
    uint32_t len;
    knl_ipc_bad_t want;
};

// Short names keep a table row on one line. The refusal below means "not taken by this role" only;
// rows refused because of their subsystem spell out knl_ipc_bad_sbs, so the two reasons cannot be
// confused.
constexpr knl_ipc_bad_t ok = knl_ipc_bad_none;
constexpr knl_ipc_bad_t no = knl_ipc_bad_unexpected;
// The bare request header. API_EVT_REQ2ACP_GETTID is taken at exactly this length and
// API_EVT_APP2ACP_REQ_CREDIT at exactly four bytes more; one byte either way is refused.
constexpr uint32_t hdr_len = sizeof(api_req_hdr_t);

// Each application request at its bounds and one past them, for the ACP.
const accept_case_t kApiRequests[] = {
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_OPEN, sizeof(api_open_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_OPEN, sizeof(api_open_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_OPEN, IPC_MSGMAX, ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_OPEN, sizeof(api_open_req_t) + 2 * sizeof(api_open_seg_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_OPEN, sizeof(api_open_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_CLOSE, sizeof(api_close_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_CLOSE, sizeof(api_close_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_CLOSE, sizeof(api_close_req_t) + 1, no},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_CLOSE, sizeof(api_close_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_CLOSE, sizeof(api_close_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_PREPARE, sizeof(api_prepare_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_PREPARE, sizeof(api_prepare_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_PREPARE, sizeof(api_prepare_req_t) + API_PREPARE_MAX_DATA, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_PREPARE, sizeof(api_prepare_req_t) + API_PREPARE_MAX_DATA + 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_ACCEPT, sizeof(api_accept_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_ACCEPT, sizeof(api_accept_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_ACCEPT, sizeof(api_accept_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_ACCEPT, sizeof(api_accept_req_t) + 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_REJECT, sizeof(api_reject_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_REJECT, sizeof(api_reject_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_REJECT, sizeof(api_reject_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_REJECT, sizeof(api_reject_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_BROADCAST, sizeof(api_brd_hdr_t) + 1, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_BROADCAST, sizeof(api_brd_hdr_t), no},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_BROADCAST, sizeof(api_brd_hdr_t) + 1, ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_BROADCAST, sizeof(api_brd_hdr_t), no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_START, API_START_REQ_LEN, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_START, API_START_REQ_LEN - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_START, sizeof(api_start_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_START, sizeof(api_start_req_t) + 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_MESSAGE_1, sizeof(api_txmsg_hdr_t) + 1, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_MESSAGE_1, sizeof(api_txmsg_hdr_t), no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_MESSAGE_1_STARTED, sizeof(api_txmsg_hdr_t) + 1, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_MESSAGE_1_STARTED, sizeof(api_txmsg_hdr_t), no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_MESSAGE_N, IPC_MSGMAX, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_MESSAGE_N, sizeof(api_txmsg_hdr_t), no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_GETTID, hdr_len, ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_GETTID, hdr_len - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_GETTID, hdr_len + 1, no},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_ACKTX, sizeof(api_ack_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_REQ2ACP_ACKTX, sizeof(api_ack_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_ACKTX, sizeof(api_ack_req_t), ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_ACKTX, sizeof(api_ack_req_t) - 1, no},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_REPLY, sizeof(api_reply_hdr_t) + 1, ok},
    {env_role_acp, env_sbs_api, API_EVT_SRV2ACP_REPLY, sizeof(api_reply_hdr_t), no},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_GET, 28, ok},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_GET, 27, no},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_SET, 104, ok},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_SET, 103, no},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_SET, 4112, ok},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_SET, 4113, no},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_REQ_CREDIT, hdr_len + 4, ok},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_REQ_CREDIT, hdr_len + 3, no},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_REQ_CREDIT, hdr_len + 5, no},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_NEW_COUNTER, 30, ok},
    {env_role_acp, env_sbs_api, API_EVT_APP2ACP_NEW_COUNTER, 29, no},
};

// Who takes what: internal events never, the other role's set never, the
// kernel's and the layer's own subsystems never (from any role).
const accept_case_t kRoles[] = {
    // The journal access manager's resignation, sent from outside.
    {env_role_acp, env_sbs_jam, 8, 4, no},
    {env_role_acp, env_sbs_jam, 8, 32, no},
    {env_role_application, env_sbs_jam, 8, 4, no},
    // Internal events whose data carries addresses.
    {env_role_acp, env_sbs_crm, 3, 32, no},
    {env_role_acp, env_sbs_nio, 1, 32, no},
    {env_role_acp, env_sbs_ncf, 0, 32, no},
    {env_role_acp, env_sbs_qrm, 2, 32, no},
    {env_role_acp, env_sbs_tim, 1, 8, no},
    {env_role_acp, env_sbs_orr, 60, 4, no},
    // knl and ipc: refused whatever is installed.
    {env_role_acp, env_sbs_knl, KNL_IPC_RRDY, 8, knl_ipc_bad_sbs},
    {env_role_acp, env_sbs_ipc, IPC_K_LOST, 4, knl_ipc_bad_sbs},
    {env_role_application, env_sbs_knl, 25, 8, knl_ipc_bad_sbs},
    {kNone, env_sbs_knl, 25, 8, knl_ipc_bad_sbs},
    {kNone, env_sbs_ipc, IPC_K_WRDY, 4, knl_ipc_bad_sbs},
    // api events nobody sends to an ACP.
    {env_role_acp, env_sbs_api, API_EVT_ACP2APP_MSG, 64, no},
    {env_role_acp, env_sbs_api, API_EVT_ACP2COMSERV_MSG, 64, no},
    {env_role_acp, env_sbs_api, API_EVT_ACP2ACP_GCS, 64, no},
    {env_role_acp, env_sbs_api, 0, 64, no},
    {env_role_acp, env_sbs_api, 27, 64, no},
    // An application takes the ACP's messages, at least their header.
    {env_role_application, env_sbs_api, API_EVT_ACP2APP_MSG, sizeof(api_acp2app_msg_t), ok},
    {env_role_application, env_sbs_api, API_EVT_ACP2APP_MSG, API_OPENED_MSG_LEN, ok},
    {env_role_application, env_sbs_api, API_EVT_ACP2APP_MSG, IPC_MSGMAX, ok},
    {env_role_application, env_sbs_api, API_EVT_ACP2APP_MSG, sizeof(api_acp2app_msg_t) - 1, no},
    {env_role_application, env_sbs_api, API_EVT_REQ2ACP_OPEN, sizeof(api_open_req_t), no},
    {env_role_application, env_sbs_api, API_EVT_REQ2ACP_GETTID, hdr_len, no},
    {env_role_comserv, env_sbs_api, API_EVT_ACP2APP_MSG, sizeof(api_acp2app_msg_t), ok},
    // The command road: a request of the fixed 356 bytes, a command and its
    // NUL, at most the whole record; a response of its 200-byte head and up.
    {env_role_comserv, env_sbs_cif, 0, 357, ok},
    {env_role_comserv, env_sbs_cif, 0, 356, no},
    {env_role_comserv, env_sbs_cif, 0, 16356, ok},
    {env_role_comserv, env_sbs_cif, 0, 16357, no},
    {env_role_acp, env_sbs_cif, 0, 357, ok},
    {env_role_acp, env_sbs_cif, 0, 16357, no},
    {env_role_comserv, env_sbs_cif, 2, 200, ok},
    {env_role_comserv, env_sbs_cif, 2, 199, no},
    {env_role_cli, env_sbs_cif, 1, 200, ok},
    {env_role_cli, env_sbs_cif, 1, 199, no},
    {env_role_acp, env_sbs_cif, 2, 200, no},
    {env_role_acp, env_sbs_cif, 1, 200, no},
    {env_role_cli, env_sbs_cif, 0, 357, no},
    // A process of no role keeps the transport's own check.
    {kNone, env_sbs_jam, 8, 4, ok},
    {kNone, env_sbs_wbi, 10, 1, ok},
    {kNone, env_sbs_api, API_EVT_REQ2ACP_CLOSE, 3, ok},
};

// Runs a table row by row against one link. The expectations do not stop the loop, so one run
// shows every wrong row, each named by role, subsystem, event and length.
void check_cases(const accept_case_t *cases, size_t n)
{
    IO_HANDLE io = link_of_peer();
    for (size_t i = 0; i < n; i++) {
        const accept_case_t &c = cases[i];
        // Neighbouring rows may differ in role, so it is installed again for each row before its
        // header is checked.
        install(c.role);
        knl_ipc_hdr_t h = hdr(c.sbs, c.evtcod, c.len);
        EXPECT_EQ(knl_ipc_check_header(&io, &h), c.want)
            << "role " << c.role << " (" << env_sbs_name(c.sbs) << ", " << c.evtcod << ") " << c.len << " bytes";
    }
    // Leaves the process without a role, so what runs next does not inherit the role of the last
    // row.
    knl_ipc_test_accept_any();
}

// The role table outlives a test, so the fixture lifts it after each one. This also happens when a
// failed ASSERT leaves a test early.
class IpcAcceptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_all_first_calls(); }
    void TearDown() override { knl_ipc_test_accept_any(); }
};

// Most events have a row at a bound and one just past it, so a limit that moves by a single byte
// shows up. API_EVT_APP2ACP_SET, for example, is taken at 104 and 4112 bytes and refused at 103
// and 4113.
TEST_F(IpcAcceptTest, EachApplicationRequestAtItsBoundsAndOneBeyond)
{
    // The row count comes from the array's own size, so new rows are picked up by themselves. This
    // works only while the table is an array and not a pointer.
    check_cases(kApiRequests, sizeof kApiRequests / sizeof kApiRequests[0]);
}

// The same pair can be right for one role and wrong for another: (cif, 0) at 357 bytes is taken by
// env_role_comserv and env_role_acp but refused for env_role_cli.
TEST_F(IpcAcceptTest, EachRoleTakesOnlyWhatItsPeersSend)
{
    check_cases(kRoles, sizeof kRoles / sizeof kRoles[0]);
}

// Every pair of the ACP's set is an application request or a command
// server's command request; every other pair is refused at every length.
TEST_F(IpcAcceptTest, TheAcpTakesNothingButApplicationRequests)
{
    knl_ipc_accept_as(env_role_acp);
    IO_HANDLE io = link_of_peer();
    // Counts accepted headers, so that the sweep cannot pass without having seen a single one
    // accepted.
    uint32_t taken = 0;
    for (uint32_t sbs = 0; sbs < env_nr_subsystems; sbs++) {
        for (uint32_t e = 0; e <= EVT_K_MAX_EVTCOD; e++) {
            // Cleared for each pair, so bounds found for an earlier pair cannot carry over to one
            // that is not in the table.
            uint32_t lo = 0, hi = 0;
            // The table's own answer. It is compared with the expected set below, and its bounds
            // then predict what the header check must say for each length.
            bool in_table = knl_ipc_accepted_len(env_role_acp, sbs, e, &lo, &hi) != 0;
            // The expected set, written out independently of the table: api events 2 to 25 without
            // 24, which is 23 pairs, and cif event 0. An event added to the ACP's table must be
            // added here too, or the comparison fails.
            bool request = (sbs == env_sbs_api && e >= 2 && e <= 25 && e != 24) || (sbs == env_sbs_cif && e == 0);
            EXPECT_EQ(in_table, request) << env_sbs_name(sbs) << " " << e;
            // A spread of lengths, not the bounds themselves. For a range of 357 to 16356, 748
            // falls inside and must be taken, while 1, 4 and 32 must be refused.
            for (uint32_t len : {1u, 4u, 32u, 748u, (uint32_t)IPC_MSGMAX}) {
                knl_ipc_hdr_t h = hdr(sbs, e, len);
                knl_ipc_bad_t got = knl_ipc_check_header(&io, &h);
                if (in_table && len >= lo && len <= hi) {
                    EXPECT_EQ(got, knl_ipc_bad_none) << env_sbs_name(sbs) << " " << e << " " << len;
                    taken++;
                } else {
                    // Any reason will do here, because the sweep crosses subsystems refused with
                    // knl_ipc_bad_sbs as well as pairs refused with knl_ipc_bad_unexpected.
                    EXPECT_NE(got, knl_ipc_bad_none) << env_sbs_name(sbs) << " " << e << " " << len;
                }
            }
        }
    }
    EXPECT_GT(taken, 0u);
}

// A forged identity is reported as one even when the message is not taken
// either; what the benchmark adds is taken until a role is installed again.
TEST_F(IpcAcceptTest, ReasonsOrderAndAcceptAlso)
{
    knl_ipc_accept_as(env_role_acp);
    IO_HANDLE io = link_of_peer();
    knl_ipc_hdr_t h = hdr(env_sbs_jam, 8, 4);
    // The sender is now 4322 on a link whose peer is 4321, and the ACP does not take (jam, 8)
    // either. Both reasons apply, so the result shows which one is reported.
    h.sndpid = kPeer + 1;
    EXPECT_EQ(knl_ipc_check_header(&io, &h), knl_ipc_bad_sndpid);

    // The header is built anew, which also puts the right sender back. From here on only the pair
    // decides.
    h = hdr(env_sbs_wbi, 61, 1024);
    EXPECT_EQ(knl_ipc_check_header(&io, &h), knl_ipc_bad_unexpected);
    // Adds one pair with bodies of 1 to IPC_MSGMAX bytes; the 1024 bytes of the header above lie
    // within. The steps after it mean nothing if this fails, hence the ASSERT.
    ASSERT_EQ(knl_ipc_accept_also(env_sbs_wbi, 61, 1, IPC_MSGMAX), ZEB_STS_OK);
    EXPECT_EQ(knl_ipc_check_header(&io, &h), knl_ipc_bad_none);
    EXPECT_EQ(knl_ipc_accepting_role(), (int64_t)env_role_acp);
    // Each row is subsystem, event, least and greatest length. Refused are the knl and ipc
    // subsystems, subsystem 32, event 65, a least length of 0, a least length of 9 above a
    // greatest of 8, and a greatest length beyond IPC_MSGMAX.
    for (auto bad : {std::vector<uint32_t>{env_sbs_knl, 25, 1, 8}, {env_sbs_ipc, 3, 1, 4}, {32, 1, 1, 4},
                     {env_sbs_wbi, 65, 1, 4}, {env_sbs_wbi, 1, 0, 4}, {env_sbs_wbi, 1, 9, 8},
                     {env_sbs_wbi, 1, 1, IPC_MSGMAX + 1}})
        EXPECT_EQ(knl_ipc_accept_also(bad[0], bad[1], bad[2], bad[3]), ipc_sts_param_f)
            << bad[0] << " " << bad[1] << " " << bad[2] << " " << bad[3];
    // Installing a role starts from that role's own set, even when it is the same role again. The
    // unchanged header is therefore refused once more.
    knl_ipc_accept_as(env_role_acp);
    EXPECT_EQ(knl_ipc_check_header(&io, &h), knl_ipc_bad_unexpected);
}

// Records the messages the reader hands on, in order of arrival. A test passes its address as the
// callback's context.
struct fed_t {
    std::vector<std::pair<uint32_t, uint32_t>> got; // (sbs, evtcod)
};

void fed_cb(IO_HANDLE *, const knl_ipc_hdr_t *h, void *body, void *ctx)
{
    static_cast<fed_t *>(ctx)->got.emplace_back(h->sbs, h->evtcod);
    // The body comes with the message and is released here, under env_sbs_evt; the record above
    // keeps only the two header values.
    RDM_FREE(env_sbs_evt, body);
}

// Through the reader: a request is handed on, the (jam, 8) behind it is
// refused before any of its body is taken.
TEST_F(IpcAcceptTest, TheReaderStopsAtTheFirstMessageNotTaken)
{
    knl_ipc_accept_as(env_role_acp);
    std::vector<uint8_t> stream;
    // Appends a message as it would arrive on a link: the header's bytes as they lie in memory,
    // then a body of zeros.
    auto put = [&](uint32_t sbs, uint32_t evtcod, uint32_t len) {
        knl_ipc_hdr_t h = hdr(sbs, evtcod, len);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&h);
        stream.insert(stream.end(), p, p + sizeof h);
        stream.insert(stream.end(), len, 0);
    };
    put(env_sbs_api, API_EVT_REQ2ACP_GETTID, hdr_len);
    // The offset at which the refused message starts, needed below to work out how far the reader
    // may go.
    size_t second = stream.size();
    put(env_sbs_jam, 8, 32);
    // This request would be taken on its own. That it does not reach the callback shows that the
    // reader stops at the refusal and does not skip to the next message.
    put(env_sbs_api, API_EVT_REQ2ACP_GETTID, hdr_len);
    IO_HANDLE io = link_of_peer();
    fed_t f;
    uint32_t used = 0;
    EXPECT_EQ(knl_ipc_reader_feed(&io, stream.data(), (uint32_t)stream.size(), fed_cb, &f, &used),
              knl_ipc_bad_unexpected);
    // The first message in full and the header of the second are consumed, but none of the 32 body
    // bytes behind that header.
    EXPECT_EQ(used, second + KNL_IPC_HDR_SIZE);
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0], std::make_pair((uint32_t)env_sbs_api, (uint32_t)API_EVT_REQ2ACP_GETTID));
    EXPECT_EQ(io.rptr, nullptr) << "no body buffer for a message not taken";
    knl_ipc_reader_reset(&io);
}

} // namespace
