// Declaration blocks: what an open request leaves in the block, the
// counters attached and freed with it, the end of a partition's last
// server, the answers and events to applications, and the forced exit at
// STOP that never hits a process that merely inherited a declared pid.
#include "psm_fixture.h"

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace psm_test;

namespace {

struct oreq_t {
    std::vector<uint8_t> b;
    explicit oreq_t(uint32_t extra = 0) : b(RSC_OREQ_FIXED_LEN + extra, 0) {}
    oreq_t &u32(uint32_t off, uint32_t v)
    {
        std::memcpy(b.data() + off, &v, 4);
        return *this;
    }
    oreq_t &text(uint32_t off, const char *s, size_t n)
    {
        std::memcpy(b.data() + off, s, n);
        return *this;
    }
    const uint8_t *data() const
    {
        return b.data();
    }
    uint32_t len() const
    {
        return (uint32_t)b.size();
    }
};

class DpbTest : public PsmTest {
protected:
    void *srv_hdr()
    {
        uint32_t ctx = 0;
        return rdm_find(fad, rsc_dt_srv_dpb_hdr, &ctx);
    }
    void *req_hdr()
    {
        uint32_t ctx = 0;
        return rdm_find(fad, rsc_dt_req_dpb_hdr, &ctx);
    }
};

TEST_F(DpbTest, AForeignTmClientTakesOnlyTheLow24BitsOfTheApplicationsWord)
{
    oreq_t r(RSC_OREQ_KSD_LEN);
    r.u32(RSC_OREQ_PID, (uint32_t)getpid())
        .u32(RSC_OREQ_IPCHDL, 12)
        .u32(RSC_OREQ_CHAN, 0x00020003)
        .u32(RSC_OREQ_FLAGS, RSC_OPE_CLIENT | RSC_OPE_FOREIGN_TM)
        .u32(RSC_OREQ_NR_KEYSEGS, 1)
        .u32(RSC_OREQ_FIXED_LEN + 4, 0xAB123456u);
    rsc_dpb_t *d = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dpb_krid, 0x06123456u); // kind 6 stays the kind
    EXPECT_EQ(fad->fad_fe_ftm_channels, 1u);
    EXPECT_EQ(rsc_fac_has_ftm_channels(fdb), ZEB_TRUE);
    EXPECT_EQ(rsc_jnl_is_isolated(), ZEB_FALSE);
    EXPECT_EQ(count_children(req_hdr(), rsc_dt_dpb), 1);
    EXPECT_EQ(count_children(srv_hdr(), rsc_dt_dpb), 0);
    EXPECT_EQ(count_children(rsc_g_roots.dpb_hdr, rsc_dt_dpb), 1);
    EXPECT_EQ(rsc_deallocate_dpb(d), nullptr);
    EXPECT_EQ(fad->fad_fe_ftm_channels, 0u);
    EXPECT_EQ(rsc_fac_has_ftm_channels(fdb), ZEB_FALSE);
    EXPECT_EQ(count_children(rsc_g_roots.dpb_hdr, rsc_dt_dpb), 0);

    // Without a descriptor in the request only the kind is set.
    oreq_t bare;
    bare.u32(RSC_OREQ_FLAGS, RSC_OPE_CLIENT | RSC_OPE_FOREIGN_TM).u32(RSC_OREQ_NR_KEYSEGS, 1);
    d = rsc_allocate_dpb_ex(fad, bare.data(), bare.len(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dpb_krid, 0x06000000u);
    (void)rsc_deallocate_dpb(d);
    // A request shorter than its fixed part is refused.
    EXPECT_EQ(rsc_allocate_dpb_ex(fad, bare.data(), RSC_OREQ_FIXED_LEN - 1, 0), nullptr);
    EXPECT_EQ(fad->fad_fe_ftm_channels, 0u);
}

TEST_F(DpbTest, TheBlockCopiesTheRequestAndGetsTheProcesssCounters)
{
    std::vector<uint8_t> zeb(256, 0), user(256, 0);
    zeb[0] = 0x05;
    zeb[254] = 0x80;
    zeb[255] = 0x11; // the pad byte travels too
    user[3] = 0xFF;
    oreq_t r;
    r.u32(RSC_OREQ_PID, 4242)
        .u32(RSC_OREQ_IPCHDL, 31)
        .u32(RSC_OREQ_CHAN, 9)
        .u32(RSC_OREQ_FLAGS, RSC_OPE_SERVER)
        .text(RSC_OREQ_ZEB_EVTNUM, reinterpret_cast<const char *>(zeb.data()), 256)
        .text(RSC_OREQ_USER_EVTNUM, reinterpret_cast<const char *>(user.data()), 256)
        .text(RSC_OREQ_RCPNAM, "ORDERS", 6)
        .text(RSC_OREQ_ACCESS, "abc", 3);
    rsc_dpb_t *d = rsc_allocate_dpb(fad, r.data(), r.len());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dpb_pid, 4242u);
    EXPECT_EQ(d->dpb_mhqid, 31u);
    EXPECT_EQ(d->dpb_chan, 9u);
    EXPECT_EQ(d->dpb_dclflg, RSC_OPE_SERVER);
    EXPECT_EQ(d->dpb_krid, 0u);
    EXPECT_EQ(std::memcmp(d->dpb_zeb_evtnum, zeb.data(), 255), 0);
    EXPECT_EQ(d->dpb_zeb_pad, 0x11);
    EXPECT_EQ(d->dpb_user_evtnum[3], 0xFF);
    EXPECT_EQ(d->dpb_evtnamlen, 6u);
    EXPECT_EQ(std::string(d->dpb_evtnam, 6), "ORDERS");
    EXPECT_EQ(d->dpb_req_access, rsc_access_hash("abc", 3));
    EXPECT_EQ(count_children(srv_hdr(), rsc_dt_dpb), 1);

    // The counter block: the process's one, reported in the opened message.
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb_of_dpb(d);
    ASSERT_NE(pidb, nullptr);
    EXPECT_EQ(pidb->process_id, 4242u);
    uint32_t page = 0, slot = 0;
    rsc_get_prc_ctr_page_and_offset(d, &page, &slot);
    EXPECT_NE(page, 0u);
    d->dpb_flags |= 1u;
    rsc_return_declare_status(31, 9, fdb, ZEB_STS_OK, d, 1);
    rsc_return_declare_status(31, 10, fdb, ZEB_STS_NOSRVAVL, nullptr, 0);
    ASSERT_EQ(captured().size(), 2u);
    const captured_t &opened = captured()[0];
    EXPECT_EQ(opened.ipchdl, 31u);
    EXPECT_EQ(opened.bytes.size(), (size_t)API_OPENED_MSG_LEN);
    EXPECT_EQ(opened.u32(8), (uint32_t)API_MT_OPENED);
    EXPECT_EQ(opened.u32(64), (uint32_t)ZEB_STS_OK);
    EXPECT_EQ(opened.u32(72), page);
    EXPECT_EQ(opened.u32(76), slot);
    const captured_t &closed = captured()[1];
    EXPECT_EQ(closed.u32(8), (uint32_t)API_MT_CLOSED);
    EXPECT_EQ(closed.u32(64), (uint32_t)ZEB_STS_NOSRVAVL);

    // ZEB events reach a channel that was told it is declared and asked
    // for that event; the server flag says which kind it is.
    captured().clear();
    rsc_channel_event(fdb, 31, 9, 0);    // bit 0 of byte 0: set
    rsc_channel_event(fdb, 31, 9, 1);    // not subscribed
    rsc_channel_event(fdb, 31, 9, 2039); // bit 7 of byte 254
    rsc_channel_event(fdb, 31, 9, 2040); // beyond the set
    rsc_channel_event(fdb, 31, 8, 0);    // another channel
    ASSERT_EQ(captured().size(), 2u);
    EXPECT_EQ(captured()[0].u32(8), (uint32_t)API_MT_ZEB_EVENT);
    EXPECT_EQ(captured()[0].u32(48), 0u);
    EXPECT_EQ(captured()[1].u32(48), 2039u);
    captured().clear();
    d->dpb_flags = 0;
    rsc_dpb_event(fdb, d, 0);
    EXPECT_TRUE(captured().empty());

    // The block goes; the counter block follows once the process has none.
    EXPECT_EQ(rsc_deallocate_dpb(d), nullptr);
    EXPECT_EQ(count_children(pidb, rsc_dt_dpb), 0);
    rsc_deallocate_process_counters(pidb);
    EXPECT_EQ(rsc_find_pidb(4242), nullptr);
}

TEST_F(DpbTest, AnEventNameFillingItsFieldHasNoTerminator)
{
    oreq_t r;
    r.text(RSC_OREQ_RCPNAM, "0123456789abcdef0123456789ABCDEF", 32).text(RSC_OREQ_ACCESS, "0123456789abcdef0123456789ABCDEF", 32);
    rsc_dpb_t *d = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dpb_evtnamlen, 32u);
    EXPECT_EQ(std::string(d->dpb_evtnam, 32), "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(d->dpb_req_access, rsc_access_hash("0123456789abcdef0123456789ABCDEF", 32));
    (void)rsc_deallocate_dpb(d);
}

TEST_F(DpbTest, TheLastServerOfACreatedPartitionLeavesItWithoutServers)
{
    views({{alpha, rsc_ps_active}, {beta, rsc_ps_active}});
    rsc__find_tpsb(ppb, alpha)->tpsb_rvy_be = id_of("gamma");
    ppb->ppb_dclflg = RSC_OPE_CREATE_PARTITION;
    ppb->ppb_pst = rsc_ps_active;
    ppb->ppb_access = 0x1234;
    rsc_prt_counter_t *cnt = rsc_get_prt_counter(ppb->ppb_krid);
    oreq_t r;
    std::vector<rsc_dpb_t *> d;
    for (uint32_t chan : {1u, 2u}) {
        r.u32(RSC_OREQ_CHAN, chan).u32(RSC_OREQ_PID, 777).u32(RSC_OREQ_FLAGS, RSC_OPE_CREATE_PARTITION);
        d.push_back(rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0));
        rsc_link_dpb_to_ppb(d.back(), ppb);
        EXPECT_EQ(rsc_dpb_ppb(d.back()), ppb);
        // As when the opened message went and the server was counted.
        d.back()->dpb_flags |= 0x1u;
        cnt->rsc_servers++;
        fdb->fdb_cn_rsc_server_chans++;
    }
    EXPECT_EQ(rsc_deallocate_dpb(d[0]), ppb);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_active);
    EXPECT_EQ(cnt->rsc_servers, 1u);
    // A server closed before its opened message went was never counted,
    // so its close leaves the counts alone.
    r.u32(RSC_OREQ_CHAN, 3);
    rsc_dpb_t *waiting = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    rsc_link_dpb_to_ppb(waiting, ppb);
    EXPECT_EQ(rsc_deallocate_dpb(waiting), ppb);
    EXPECT_EQ(cnt->rsc_servers, 1u);
    EXPECT_EQ(fdb->fdb_cn_rsc_server_chans, 1u);
    EXPECT_EQ(rsc_deallocate_dpb(d[1]), ppb);
    EXPECT_EQ(cnt->rsc_servers, 0u);
    EXPECT_EQ(fdb->fdb_cn_rsc_server_chans, 0u);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_no_servers);
    EXPECT_EQ(ppb->ppb_access, 0u);
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx))) {
        EXPECT_EQ(t->tpsb_pst, (uint32_t)rsc_ps_wt_quorum);
        EXPECT_EQ(t->tpsb_rvy_be.size, 0u);
    }
    // A create-partition channel ends without the operator's line.
    EXPECT_EQ(read_log().find("pid      777   ended"), std::string::npos);
}

TEST_F(DpbTest, TheLastServerOfAnOrdinaryPartitionEndsIt)
{
    oreq_t r;
    r.u32(RSC_OREQ_PID, 778);
    rsc_dpb_t *d = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    rsc_link_dpb_to_ppb(d, ppb);
    char krid[16];
    std::snprintf(krid, sizeof krid, "%d", (int)ppb->ppb_krid);
    // The partition's deletion starts here and may take it at once.
    EXPECT_EQ(rsc_deallocate_dpb(d), nullptr);
    ppb = nullptr;
    EXPECT_NE(read_log().find(std::string("pid      778   ended  ") + krid + "/PSM:PRT1"), std::string::npos)
        << read_log();
}

// STOP ends every declared process, but only while its pid still names the
// process that declared: a pid the kernel handed on is left alone.
TEST_F(DpbTest, ForcedExitSparesAProcessThatReusedADeclaredPid)
{
    auto spawn = []() {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        return pid;
    };
    pid_t declared = spawn();
    pid_t stranger = spawn();
    ASSERT_GT(declared, 0);
    ASSERT_GT(stranger, 0);

    oreq_t r;
    r.u32(RSC_OREQ_PID, (uint32_t)declared);
    rsc_dpb_t *d1 = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    ASSERT_NE(d1, nullptr);
    EXPECT_NE(d1->dpb_pid_start[0], '\0');
    // The second block names the stranger's pid with the start time of the
    // process it had when it declared, which was another one.
    r.u32(RSC_OREQ_PID, (uint32_t)stranger).u32(RSC_OREQ_CHAN, 2);
    rsc_dpb_t *d2 = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    ASSERT_NE(d2, nullptr);
    std::snprintf(d2->dpb_pid_start, sizeof d2->dpb_pid_start, "%s", "1");
    // And one whose process is long gone.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    r.u32(RSC_OREQ_PID, (uint32_t)gone).u32(RSC_OREQ_CHAN, 3);
    rsc_dpb_t *d3 = rsc_allocate_dpb_ex(fad, r.data(), r.len(), 0);
    ASSERT_NE(d3, nullptr);
    int st = 0;
    ASSERT_EQ(waitpid(gone, &st, 0), gone);

    rsc_force_exit_declared_processes(3);

    ASSERT_EQ(waitpid(declared, &st, 0), declared);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(waitpid(stranger, &st, WNOHANG), 0); // still running
    kill(stranger, SIGKILL);
    ASSERT_EQ(waitpid(stranger, &st, 0), stranger);
    for (rsc_dpb_t *d : {d1, d2, d3})
        (void)rsc_deallocate_dpb(d);
}

} // namespace
