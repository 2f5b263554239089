// The ACP's reading of the open requests that test_api_chan holds the
// library's builder to: the same hand-written bytes go to the channel
// declaration handlers, which must find in them every field the library put
// there.
#include "../api_chan/open_golden.h"
#include "../rsc_dcl/dcl_fixture.h"

using namespace rsc_dcl_test;

namespace {

constexpr uint32_t pid = 4242; // the fixture's application process
constexpr uint32_t chanword = 1u | 5u << 16;

void expect_common(const rsc_dpb_t *dpb, uint32_t flags)
{
    EXPECT_EQ(dpb->dpb_pid, pid);
    EXPECT_EQ(dpb->dpb_mhqid, pid);
    EXPECT_EQ(dpb->dpb_chan, chanword);
    EXPECT_EQ(dpb->dpb_dclflg, flags);
    // ZEB events 1 to 4 and user event 7, the recipient pattern.
    EXPECT_EQ(dpb->dpb_zeb_evtnum[0], 0x1E);
    EXPECT_EQ(dpb->dpb_user_evtnum[0], 0x80);
    for (uint32_t i = 1; i < RSC_EVT_ARRAY_SIZE; i++) {
        EXPECT_EQ(dpb->dpb_zeb_evtnum[i], 0) << i;
        EXPECT_EQ(dpb->dpb_user_evtnum[i], 0) << i;
    }
    EXPECT_EQ(std::string(dpb->dpb_evtnam, dpb->dpb_evtnamlen), open_golden::rcp);
    EXPECT_EQ(dpb->dpb_req_access, rsc_access_hash(open_golden::acc, 3));
}

rsc_dpb_t *only_dpb(rsc_fad_t *fad, int32_t hdr_type)
{
    void *hdr = rdm_first(fad, hdr_type);
    return hdr != nullptr ? static_cast<rsc_dpb_t *>(rdm_first(hdr, rsc_dt_dpb)) : nullptr;
}

// The key-range descriptor straight from the bytes: two 4-byte segments,
// the first unsigned, the second signed, and their bounds in order.
TEST_F(RscDclTest, GoldenServerOpenKeyRange)
{
    const std::vector<uint8_t> m = open_golden::server(pid, pid, chanword);
    ASSERT_EQ(m.size(), 788u);
    rsc_krd_t krd{};
    ASSERT_EQ(rsc_fill_krd(&krd, m.data(), (uint32_t)m.size()), ZEB_STS_OK);
    ASSERT_EQ(krd.krd_nr_segs, 2u);
    EXPECT_EQ(krd.krd_keylen, 8u);
    EXPECT_EQ(krd.krd_ksdptr[0].ksd_dtyp, 0u); // unsigned 4
    EXPECT_EQ(krd.krd_ksdptr[0].ksd_length, 4u);
    EXPECT_EQ(krd.krd_ksdptr[0].ksd_offset, 0u);
    EXPECT_EQ(krd.krd_ksdptr[1].ksd_dtyp, 2u); // signed 4
    EXPECT_EQ(krd.krd_ksdptr[1].ksd_length, 4u);
    EXPECT_EQ(krd.krd_ksdptr[1].ksd_offset, 4u);
    EXPECT_EQ(std::memcmp(krd.krd_low_bound_data, &m[772], 8), 0);
    EXPECT_EQ(std::memcmp(krd.krd_high_bound_data, &m[780], 8), 0);
    uint32_t lo0 = 0, hi0 = 0;
    int32_t lo1 = 0, hi1 = 0;
    std::memcpy(&lo0, krd.krd_low_bound_data, 4);
    std::memcpy(&lo1, krd.krd_low_bound_data + 4, 4);
    std::memcpy(&hi0, krd.krd_high_bound_data, 4);
    std::memcpy(&hi1, krd.krd_high_bound_data + 4, 4);
    EXPECT_EQ(lo0, open_golden::u_low);
    EXPECT_EQ(lo1, open_golden::s_low);
    EXPECT_EQ(hi0, open_golden::u_high);
    EXPECT_EQ(hi1, open_golden::s_high);
    rsc__DestroyKrd(&krd);
}

// The whole server open through the declaration handler: a new partition of
// that name and key, and the declaration block of the channel.
TEST_F(RscDclTest, GoldenServerOpenDeclares)
{
    NEEDS_PARTITION_MODULES();
    deliver(API_EVT_SRV2ACP_OPEN, open_golden::server(pid, pid, chanword));
    for (const answer_t &a : answers())
        EXPECT_NE(a.msgtype, API_MT_CLOSED) << "refused with " << std::hex << a.sts;
    ASSERT_EQ(dpbs(true), 1);
    const rsc_dpb_t *dpb = only_dpb(fad, rsc_dt_srv_dpb_hdr);
    ASSERT_NE(dpb, nullptr);
    expect_common(dpb, ZEB_OPE_SERVER);

    ASSERT_EQ(partitions().size(), 1u);
    const rsc_ppb_t *ppb = partitions()[0];
    EXPECT_STREQ(ppb->ppb_name, open_golden::prt);
    EXPECT_EQ(ppb->ppb_dclflg, (uint32_t)ZEB_OPE_SERVER);
    EXPECT_EQ(ppb->ppb_access, rsc_access_hash(open_golden::acc, 3));
    EXPECT_EQ(ppb->ppb_krd.krd_nr_segs, 2u);
    EXPECT_EQ(ppb->ppb_krd.krd_keylen, 8u);
    EXPECT_EQ(dpb->dpb_krid, ppb->ppb_krid);
}

TEST_F(RscDclTest, GoldenClientOpensDeclare)
{
    NEEDS_PARTITION_MODULES();
    // A client waits for the routers' key information.
    deliver(API_EVT_REQ2ACP_OPEN, open_golden::client(pid, pid, chanword));
    EXPECT_TRUE(answers().empty());
    ASSERT_EQ(dpbs(false), 1);
    const rsc_dpb_t *dpb = only_dpb(fad, rsc_dt_req_dpb_hdr);
    ASSERT_NE(dpb, nullptr);
    expect_common(dpb, ZEB_OPE_CLIENT);
    EXPECT_EQ(dpb->dpb_krid, 0u);
    close(pid, 1, 0, API_EVT_REQ2ACP_CLOSE);
    EXPECT_EQ(dpbs(false), 0);

    // A foreign transaction manager's client: the pseudo partition's kind,
    // and the descriptor's length word below it.
    fad->fad_fe_nr_keysegs = 1;
    fad->fad_fe_access = rsc_access_hash(open_golden::acc, 3);
    const std::vector<uint8_t> ftm = open_golden::ftm_client(pid, pid, chanword);
    ASSERT_EQ(ftm.size(), 760u);
    deliver(API_EVT_REQ2ACP_OPEN, ftm);
    ASSERT_EQ(dpbs(false), 1);
    dpb = only_dpb(fad, rsc_dt_req_dpb_hdr);
    ASSERT_NE(dpb, nullptr);
    expect_common(dpb, ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM);
    EXPECT_EQ(dpb->dpb_krid, 0x06000000u);
    for (const answer_t &a : answers())
        EXPECT_NE(a.msgtype, API_MT_CLOSED) << "refused with " << std::hex << a.sts;
}

} // namespace
