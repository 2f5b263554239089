// Channel declaration: requesters waiting for the routers' key information,
// the statuses a server open is refused with, opens parked until the
// partition history is read or a rundown ends, the opens that create and
// delete partitions, closes and lost links, and requests that do not hold
// what they claim.
#include "dcl_fixture.h"

using namespace rsc_dcl_test;

namespace {

/* ---- requesters ---- */

TEST_F(RscDclTest, RequesterWaitsForKeyInformation)
{
    NEEDS_PARTITION_MODULES();
    open(requester());
    // No key information yet: the channel waits, unanswered.
    EXPECT_TRUE(answers().empty());
    ASSERT_EQ(dpbs(false), 1);
    auto *dpb = static_cast<rsc_dpb_t *>(rdm_first(rdm_first(fad, rsc_dt_req_dpb_hdr), rsc_dt_dpb));
    EXPECT_EQ(dpb->dpb_req_sts, (uint32_t)rsc_rs_wait_keyinf);

    // KEYINF arrives with a key and the same access.
    fad->fad_fe_nr_keysegs = 1;
    fad->fad_fe_access = rsc_access_hash("acc", 3);
    rsc_complete_req_decl(fac, dpb);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    EXPECT_EQ(last().ipchdl, 4242u);
    EXPECT_EQ(last().fac_id, fac->fdb_id);
    EXPECT_EQ(dpb->dpb_req_sts, (uint32_t)rsc_rs_declared);
    EXPECT_EQ(fac->fdb_cn_rsc_requester_chans, 1u);
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb(4242);
    ASSERT_NE(pidb, nullptr);
    EXPECT_EQ(rscutl__GetProcessCountersPtr(pidb)->rsc_requester_decl, 1u);

    // A second requester of the same facility is opened at once.
    open_req_t second = requester();
    second.chan = 2;
    open(second);
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    EXPECT_EQ(last().chan, 2u);
    EXPECT_EQ(fac->fdb_cn_rsc_requester_chans, 2u);
}

TEST_F(RscDclTest, RequesterRefusals)
{
    NEEDS_PARTITION_MODULES();
    ncf_fdb_t *be_only = make_fac("BEONLY", NCF_ROLE_BE);
    (void)be_only;
    struct row_t {
        const char *what;
        const char *fac;
        uint32_t keysegs; // what KEYINF told, 0: no KEYINF with segments
        const char *access;
        zeb_status_t sts;
    };
    const row_t rows[] = {
        {"no such facility", "NOFAC", 1, "acc", ZEB_STS_NOSUCHFAC},
        {"not a front end", "BEONLY", 1, "acc", ZEB_STS_NODNOTFRO},
        {"access differs", "DCLFAC", 1, "other", ZEB_STS_INVACCESS},
        {"access empty", "DCLFAC", 1, "", ZEB_STS_INVACCESS},
    };
    fad->fad_fe_nr_keysegs = 1;
    fad->fad_fe_access = rsc_access_hash("acc", 3);
    for (const row_t &r : rows) {
        answers().clear();
        open_req_t o = requester();
        o.fac = r.fac;
        o.access = r.access;
        open(o);
        ASSERT_EQ(answers().size(), 1u) << r.what;
        EXPECT_EQ(last().msgtype, API_MT_CLOSED) << r.what;
        EXPECT_EQ(last().sts, r.sts) << r.what;
        EXPECT_EQ(dpbs(false), 0) << r.what;
    }
}

TEST_F(RscDclTest, KeyInformationWithoutSegmentsFailsWaitingRequester)
{
    NEEDS_PARTITION_MODULES();
    open(requester());
    ASSERT_EQ(dpbs(false), 1);
    auto *dpb = static_cast<rsc_dpb_t *>(rdm_first(rdm_first(fad, rsc_dt_req_dpb_hdr), rsc_dt_dpb));
    // KEYINF said no server has a key yet: the waiting channel is told.
    rsc_complete_req_decl(fac, dpb);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_CLOSED);
    EXPECT_EQ(last().sts, ZEB_STS_NOSRVAVL);
    EXPECT_EQ(dpbs(false), 0);
    EXPECT_EQ(fac->fdb_cn_rsc_requester_chans, 0u);
}

TEST_F(RscDclTest, ForeignTmRequesterWaitsForOwnJournal)
{
    NEEDS_PARTITION_MODULES();
    fad->fad_fe_nr_keysegs = 1;
    fad->fad_fe_access = rsc_access_hash("acc", 3);
    open_req_t r = requester();
    r.flags |= RSC_OPE_FOREIGN_TM;
    r.segs = {{3, 0, 0}}; // the foreign-TM id descriptor, no bounds
    open(r);
    ASSERT_EQ(dpbs(false), 1);
    auto *dpb = static_cast<rsc_dpb_t *>(rdm_first(rdm_first(fad, rsc_dt_req_dpb_hdr), rsc_dt_dpb));
    EXPECT_EQ(RSC_KRID_KIND(dpb->dpb_krid), RSC_KRID_KIND_FOREIGN_TM);
    // This node's journal is not served here yet: the open waits for it.
    EXPECT_EQ(dpb->dpb_req_sts, (uint32_t)rsc_rs_wait_jnlscan);
    EXPECT_TRUE(answers().empty());
    // The journal is up: the engine gets the channel, the application its
    // opened message.
    rsc_complete_req_decl(fac, dpb);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    EXPECT_EQ(dpb->dpb_req_sts, (uint32_t)rsc_rs_declared);
    const std::string calls = engine_calls();
    if (!calls.empty()) {
        EXPECT_NE(calls.find("crmbe_add_ftm_server fac=DCLFAC"), std::string::npos) << calls;
    }
    // A declared requester is left alone by a later KEYINF.
    rsc_complete_req_decl(fac, dpb);
    EXPECT_EQ(answers().size(), 1u);
}

TEST_F(RscDclTest, CallOutServersAreOpenedAtOnce)
{
    NEEDS_PARTITION_MODULES();
    fac->fdb_attr |= ncf_fdb_at_be_call_out | ncf_fdb_at_tr_call_out;
    open(with(open_req_t{}, RSC_OPEN_BE_CALL_OUT));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    ASSERT_EQ(partitions().size(), 1u);
    rsc_ppb_t *ppb = partitions()[0];
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_lcl_rec);
    EXPECT_EQ(RSC_KRID_KIND(ppb->ppb_krid), RSC_KRID_KIND_BE_CALL_OUT);

    // A second one joins the same partition (there is one per kind); a
    // router call-out server gets its own.
    open_req_t second = second_proc(with(open_req_t{}, RSC_OPEN_BE_CALL_OUT));
    open(second);
    open_req_t tr = with(open_req_t{}, RSC_OPEN_TR_CALL_OUT);
    tr.chan = 2;
    open(tr);
    ASSERT_EQ(answers().size(), 3u);
    EXPECT_EQ(answers()[1].msgtype, API_MT_OPENED);
    EXPECT_EQ(answers()[2].msgtype, API_MT_OPENED);
    EXPECT_EQ(count_children(ppb, rsc_dt_dpb), 2);
    EXPECT_EQ(partitions().size(), 2u);
    EXPECT_EQ(fac->fdb_cn_rsc_server_chans, 3u);
    rsc_prc_cntr_t *cnt = rscutl__GetProcessCountersPtr(rsc_find_pidb(4242));
    EXPECT_EQ(cnt->rsc_be_call_out_decl, 1u);
    EXPECT_EQ(cnt->rsc_tr_call_out_decl, 1u);
    EXPECT_EQ(cnt->rsc_kr_server_decl, 0u);
    const std::string calls = engine_calls();
    if (!calls.empty()) {
        // Each one was handed to the engine once.
        size_t n = 0;
        for (size_t at = calls.find("crmbe_add_server"); at != std::string::npos;
             at = calls.find("crmbe_add_server", at + 1))
            n++;
        EXPECT_EQ(n, 3u) << calls;
    }

    // Closing channel 1 of the first process closes one server per facility.
    close(4242, 1, 0);
    EXPECT_EQ(cnt->rsc_be_call_out_undecl + cnt->rsc_tr_call_out_undecl, 1u);
    EXPECT_EQ(dpbs(true), 2);
}

/* ---- server statuses ---- */

// Each row first opens the servers of `before` (all accepted), then the
// open under test, which is refused with `sts` and leaves nothing behind.
struct srv_row_t {
    const char *what;
    std::vector<open_req_t> before;
    open_req_t open;
    zeb_status_t sts;
};

TEST_F(RscDclTest, ServerStatusTable)
{
    NEEDS_PARTITION_MODULES();
    (void)make_fac("FEONLY", NCF_ROLE_FE);
    open_req_t nokey;
    open_req_t named_only;
    named_only.prtnam = "NOSUCH";
    open_req_t badlen = server(1, 9);
    badlen.segs[0].len = 3;
    badlen.low.resize(3);
    badlen.high.resize(3);
    open_req_t badtype = server(1, 9);
    badtype.segs[0].type = 7;
    open_req_t xa = with(server(1, 9), RSC_OPE_XA_MANAGED);
    xa.rmname = "RM1";
    open_req_t kolvane_a = with(server(1, 9), RSC_OPE_KOLVANE_MANAGED);
    kolvane_a.log_id[0] = 1;
    open_req_t kolvane_b = with(server(20, 29), RSC_OPE_KOLVANE_MANAGED);
    kolvane_b.log_id[0] = 2;
    const uint32_t create = RSC_OPE_CREATE_PARTITION;

    const srv_row_t rows[] = {
        {"no such facility", {}, on_fac(server(1, 9), "NOFAC"), ZEB_STS_NOSUCHFAC},
        {"create on no such facility", {}, on_fac(with(server(1, 9), create), "NOFAC"), ZEB_STS_NOSUCHFACILITY},
        {"router call-out not configured", {}, with(nokey, RSC_OPEN_TR_CALL_OUT), ZEB_STS_NOCALLOUT},
        {"back-end call-out not configured", {}, with(nokey, RSC_OPEN_BE_CALL_OUT), ZEB_STS_NOCALLOUT},
        {"not a back end", {}, on_fac(server(1, 9), "FEONLY"), ZEB_STS_NODNOTBAC},
        {"unsigned segment of 3 bytes", {}, badlen, ZEB_STS_INVKEYFMT},
        {"unknown segment type", {}, badtype, ZEB_STS_INVKEYFMT},
        {"no segments, no name", {}, nokey, ZEB_STS_INVNUMSEG},
        {"create: same key and name", {with(server(1, 9, "P1"), create)}, with(server(1, 9, "p1"), create),
         ZEB_STS_PRTALREXI},
        {"create: same key", {with(server(1, 9, "P1"), create)}, with(server(1, 9), create), ZEB_STS_KRINUSE},
        {"create: same name", {with(server(1, 9, "P1"), create)}, with(server(10, 19, "P1"), create),
         ZEB_STS_PRTNAMINUSE},
        {"name and key of different partitions",
         {server(1, 9, "P1"), server(10, 19, "P2")},
         server(10, 19, "P1"),
         ZEB_STS_PRTDEFNCONFLICT},
        {"named partition not found", {}, named_only, ZEB_STS_PRTNAMNOTFND},
        {"second server without concurrency", {server(1, 9)}, second_proc(with(server(1, 9), RSC_OPE_NO_CONCURRENT)),
         ZEB_STS_CONNOTSET},
        {"existing server without concurrency",
         {with(server(1, 9), RSC_OPE_NO_CONCURRENT)},
         second_proc(server(1, 9)),
         ZEB_STS_EXINOTCON},
        {"standby bits differ", {server(1, 9)}, second_proc(with(server(1, 9), RSC_OPE_NO_STANDBY)),
         ZEB_STS_ALLSRVSTA},
        {"shadow bits differ", {server(1, 9)}, second_proc(with(server(1, 9), RSC_OPE_SHADOW)), ZEB_STS_ALLSRVSHA},
        {"access differs", {server(1, 9)}, second_proc(with(server(1, 9), 0, "other")), ZEB_STS_NOACCESS},
        {"XA-managed server (no distributed-transaction layer)", {server(1, 9)}, second_proc(xa),
         ZEB_STS_FUNCNOTSUP},
        {"XA-managed first server", {}, xa, ZEB_STS_FUNCNOTSUP},
        {"created partition refusing concurrency",
         {with(server(1, 9, "P1"), create | RSC_OPE_NO_CONCURRENT), server(1, 9, "P1")},
         second_proc(server(1, 9, "P1")),
         ZEB_STS_CONNOTSET},
        // The other transaction manager does not exist here: refused, first
        // server or further one, and the ACP goes on.
        {"other-manager server", {}, kolvane_a, ZEB_STS_FUNCNOTSUP},
        {"other-manager further server", {server(1, 9)}, second_proc(kolvane_b), ZEB_STS_FUNCNOTSUP},
    };
    // Each row has a facility of its own: a partition's key and name stay
    // in its facility's history after the partition has gone.
    int n = 0;
    for (const srv_row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string row_fac = "ROW" + std::to_string(n++);
        ncf_fdb_t *f = make_fac(row_fac.c_str(), NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE);
        fad = rsc_find_fad(f);
        // A process gives each of its channels a number of its own.
        uint32_t next_chan = 1;
        auto here = [&](open_req_t o) {
            if (o.fac == "DCLFAC")
                o.fac = row_fac;
            o.chan = next_chan++;
            return o;
        };
        for (const open_req_t &b : r.before) {
            answers().clear();
            open(here(b));
            for (const answer_t &a : answers())
                ASSERT_TRUE(a.msgtype == API_MT_OPENED || a.sts == ZEB_STS_PRTCREATE) << "setup refused " << a.sts;
        }
        const int srv_before = dpbs(true);
        const size_t prt_before = partitions().size();
        answers().clear();
        open(here(r.open));
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(last().msgtype, API_MT_CLOSED);
        EXPECT_EQ(last().sts, r.sts);
        EXPECT_EQ(last().ipchdl, r.open.ipchdl);
        EXPECT_EQ(dpbs(true), srv_before);
        EXPECT_EQ(partitions().size(), prt_before);
    }
}

TEST_F(RscDclTest, FurtherServerJoinsActivePartitionAtOnce)
{
    NEEDS_PARTITION_MODULES();
    open(server(1, 9, "P1"));
    ASSERT_EQ(partitions().size(), 1u);
    rsc_ppb_t *ppb = partitions()[0];
    // The first server waits for the routers' declare status; the new
    // partition is in the operator log with its creator.
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_wt_quorum);
    char line[128];
    std::snprintf(line, sizeof line, "pid     4242 created  %d/DCLFAC:P1", (int)ppb->ppb_krid);
    EXPECT_NE(read_log().find(line), std::string::npos) << line;
    rsc_prt_counter_t *pcnt = rsc_get_prt_counter(ppb->ppb_krid);
    ASSERT_NE(pcnt, nullptr);
    EXPECT_EQ(pcnt->rsc_kr_lobound, 1u);
    EXPECT_EQ(pcnt->rsc_kr_hibound, 9u);
    EXPECT_EQ(pcnt->rsc_kr_segments, 1u);
    rsc__update_ppb_state_nolog(ppb, rsc_ps_active, nullptr);
    open(second_proc(server(1, 9, "P1")));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    EXPECT_EQ(last().ipchdl, 4243u);
    EXPECT_EQ(count_children(ppb, rsc_dt_dpb), 2);
    EXPECT_EQ(fac->fdb_cn_rsc_server_chans, 1u);
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb(4243);
    ASSERT_NE(pidb, nullptr);
    EXPECT_EQ(rscutl__GetProcessCountersPtr(pidb)->rsc_kr_server_decl, 1u);
}

/* ---- parking ---- */

TEST_F(RscDclTest, OpenBeforeHistoryIsReadRunsAfterIt)
{
    NEEDS_PARTITION_MODULES();
    fad->fad_flags &= ~(uint32_t)rsc_fad_jnl_up;
    open(server(1, 9, "P1"));
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(parked(fad), 1);
    EXPECT_EQ(dpbs(true), 0);
    EXPECT_TRUE(partitions().empty());

    // A router call-out server needs no history and is not parked.
    fac->fdb_attr |= ncf_fdb_at_tr_call_out;
    open_req_t tr = with(open_req_t{}, RSC_OPEN_TR_CALL_OUT);
    tr.chan = 2;
    open(tr);
    EXPECT_EQ(parked(fad), 1);

    fad->fad_flags |= rsc_fad_jnl_up;
    rsc__replay_open_events(fad);
    EXPECT_EQ(parked(fad), 0);
    dispatch();
    rsc_ppb_t *p1 = rsc__FindPpbByName(fad, "p1");
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(count_children(p1, rsc_dt_dpb), 1);
}

TEST_F(RscDclTest, OpenDuringRundownRunsAfterIt)
{
    NEEDS_PARTITION_MODULES();
    open(server(1, 9, "P1"));
    ASSERT_EQ(partitions().size(), 1u);
    rsc_ppb_t *ppb = partitions()[0];
    rsc__update_ppb_state_nolog(ppb, rsc_ps_rundown, nullptr);
    answers().clear();
    // Found by key, and by name alone.
    open(second_proc(server(1, 9)));
    open_req_t by_name = second_proc(open_req_t{});
    by_name.chan = 2;
    by_name.prtnam = "P1";
    open(by_name);
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(parked(ppb), 2);
    EXPECT_EQ(count_children(ppb, rsc_dt_dpb), 1);

    // The message that comes back is the one first sent.
    uint32_t ctx = 0;
    auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_find(ppb, rsc_dt_ppb_actnq, &ctx));
    ASSERT_NE(aq, nullptr);
    std::vector<uint8_t> sent = second_proc(server(1, 9)).bytes();
    ASSERT_EQ(aq->aq_msglen, sent.size());
    EXPECT_EQ(std::memcmp(aq->aq_msgptr, sent.data(), sent.size()), 0);
    EXPECT_EQ(aq->aq_sbs, (uint32_t)env_sbs_api);
    EXPECT_EQ(aq->aq_evtcod, (uint32_t)API_EVT_SRV2ACP_OPEN);

    // The waiting process goes: its parked opens go with it, the partition's
    // own server stays.
    int32_t id = 4243;
    rsc_hdl_ipc_lost(env_sbs_ipc, IPC_K_LOST, &id, sizeof id);
    EXPECT_EQ(parked(ppb), 0);
    EXPECT_EQ(count_children(ppb, rsc_dt_dpb), 1);
}

TEST_F(RscDclTest, DisposedOpenIsAnsweredAndFreed)
{
    NEEDS_PARTITION_MODULES();
    fad->fad_flags &= ~(uint32_t)rsc_fad_jnl_up;
    open(server(1, 9));
    ASSERT_EQ(parked(fad), 1);
    auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_first(fad, rsc_dt_ppb_actnq));
    rsc_DisposeOpenEvent(aq, fac, ZEB_STS_NOSUCHFAC);
    EXPECT_EQ(parked(fad), 0);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_CLOSED);
    EXPECT_EQ(last().sts, ZEB_STS_NOSUCHFAC);
    EXPECT_EQ(last().ipchdl, 4242u);
}

/* ---- create and delete ---- */

TEST_F(RscDclTest, CreateAndDeletePartition)
{
    NEEDS_PARTITION_MODULES();
    open(with(server(1, 9, "P1"), RSC_OPE_CREATE_PARTITION));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_CLOSED);
    EXPECT_EQ(last().sts, ZEB_STS_PRTCREATE);
    ASSERT_EQ(partitions().size(), 1u);
    rsc_ppb_t *ppb = partitions()[0];
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_no_servers);
    EXPECT_EQ(count_children(ppb, rsc_dt_dpb), 0);
    EXPECT_EQ(dpbs(true), 0);

    // With a server on it the partition cannot be deleted.
    open(server(1, 9, "P1"));
    EXPECT_NE(ppb->ppb_pst, (uint32_t)rsc_ps_no_servers);
    answers().clear();
    open_req_t del = second_proc(open_req_t{});
    del.flags |= RSC_OPE_DELETE_PARTITION;
    del.prtnam = "P1";
    open(del);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().sts, ZEB_STS_PRTNACTIVE);
    EXPECT_EQ(last().ipchdl, 4243u);

    // The server goes: the created partition is back without servers, and
    // the delete is answered only once the rundown has ended.
    close(4242, 0, 0);
    EXPECT_EQ(ppb->ppb_pst, (uint32_t)rsc_ps_no_servers);
    answers().clear();
    open(del);
    EXPECT_TRUE(answers().empty());
    dispatch();
    if (answers().empty() && !partitions().empty() && parked(partitions()[0]) != 0) {
        // The rundown's end, as the partition's deletion reports it.
        rsc__replay_open_events(partitions()[0]);
        dispatch();
    }
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_CLOSED);
    EXPECT_EQ(last().sts, ZEB_STS_PRTNDELETED);
    EXPECT_EQ(last().ipchdl, 4243u);

    // Nothing left to delete, named by its name or by its key.
    answers().clear();
    open(del);
    open_req_t del_key = second_proc(with(server(1, 9), RSC_OPE_DELETE_PARTITION));
    open(del_key);
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[0].sts, ZEB_STS_PRTNAMNOTFND);
    EXPECT_EQ(answers()[1].sts, ZEB_STS_NOSUCHPRTN);
    EXPECT_EQ(dpbs(true), 0);
}

TEST_F(RscDclTest, PartitionDeletedAnswerLooksTheFacilityUpAgain)
{
    // The parked delete runs after the rundown: its facility may have gone.
    open_req_t del;
    del.flags |= RSC_OPE_DELETE_PARTITION;
    del.prtnam = "P1";
    std::vector<uint8_t> m = del.bytes();
    rsc__hdl_partition_deleted(env_sbs_rsc, rsc_evt_partition_deleted, m.data(), (uint32_t)m.size());
    del.fac = "GONE";
    m = del.bytes();
    rsc__hdl_partition_deleted(env_sbs_rsc, rsc_evt_partition_deleted, m.data(), (uint32_t)m.size());
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[0].sts, ZEB_STS_PRTNDELETED);
    EXPECT_EQ(answers()[0].fac_id, 0u);
    EXPECT_EQ(answers()[1].sts, ZEB_STS_NOSUCHFAC);
    // Too short to name a channel: dropped.
    rsc__hdl_partition_deleted(env_sbs_rsc, rsc_evt_partition_deleted, m.data(), 8);
    EXPECT_EQ(answers().size(), 2u);
}

/* ---- close and link loss ---- */

TEST_F(RscDclTest, CloseNamesOneChannelOrAll)
{
    NEEDS_PARTITION_MODULES();
    fad->fad_fe_nr_keysegs = 1;
    fad->fad_fe_access = rsc_access_hash("acc", 3);
    for (uint32_t chan : {1u, 2u, 3u}) {
        open_req_t r = requester();
        r.chan = chan | 0x70000u; // a channel sequence in the top half
        open(r);
    }
    open_req_t other = second_proc(requester());
    open(other);
    ASSERT_EQ(dpbs(false), 4);
    EXPECT_EQ(fac->fdb_cn_rsc_requester_chans, 4u);

    close(4242, 2, 0, API_EVT_REQ2ACP_CLOSE);
    EXPECT_EQ(dpbs(false), 3);
    close(4242, 0, fac->fdb_id + 1000, API_EVT_REQ2ACP_CLOSE); // another facility's id
    EXPECT_EQ(dpbs(false), 3);
    close(4242, 0, fac->fdb_id, API_EVT_REQ2ACP_CLOSE);
    EXPECT_EQ(dpbs(false), 1); // the other process's channel stays
    EXPECT_EQ(fac->fdb_cn_rsc_requester_chans, 1u);
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb(4242);
    ASSERT_NE(pidb, nullptr);
    EXPECT_EQ(rscutl__GetProcessCountersPtr(pidb)->rsc_requester_undecl, 3u);
    // The application gets no message for a close.
    for (const answer_t &a : answers())
        EXPECT_EQ(a.msgtype, API_MT_OPENED);
}

TEST_F(RscDclTest, LostLinkClosesEveryChannelAndFreesCounters)
{
    NEEDS_PARTITION_MODULES();
    ncf_fdb_t *fac2 = make_fac("DCLFAC2", NCF_ROLE_FE | NCF_ROLE_BE);
    for (rsc_fad_t *f : {fad, rsc_find_fad(fac2)}) {
        f->fad_fe_nr_keysegs = 1;
        f->fad_fe_access = rsc_access_hash("acc", 3);
    }
    open(requester());
    open(on_fac(requester(), "DCLFAC2"));
    open_req_t s = server(1, 9, "P1");
    s.chan = 5;
    open(s);
    s.fac = "DCLFAC2";
    open(s);
    open(second_proc(requester()));
    // A parked open of the process goes with it.
    rsc_find_fad(fac2)->fad_flags &= ~(uint32_t)rsc_fad_jnl_up;
    open(on_fac(server(50, 59, "P5"), "DCLFAC2"));
    EXPECT_EQ(parked(rsc_find_fad(fac2)), 1);
    ASSERT_NE(rsc_find_pidb(4242), nullptr);

    int32_t id = 4242;
    rsc_hdl_ipc_lost(env_sbs_ipc, IPC_K_LOST, &id, sizeof id);
    EXPECT_EQ(dpbs(false), 1);
    EXPECT_EQ(dpbs(true), 0);
    fad = rsc_find_fad(fac2);
    EXPECT_EQ(dpbs(false), 0);
    EXPECT_EQ(dpbs(true), 0);
    EXPECT_EQ(parked(fad), 0);
    EXPECT_EQ(rsc_find_pidb(4242), nullptr);
    EXPECT_NE(rsc_find_pidb(4243), nullptr);

    // An event without its handle is dropped.
    rsc_hdl_ipc_lost(env_sbs_ipc, IPC_K_LOST, &id, 2);
    rsc_hdl_ipc_lost(env_sbs_ipc, IPC_K_LOST, nullptr, 0);
}

/* ---- channel numbers ---- */

// A process numbers its channels 1 to 1024 and declares each once per kind
// in a facility: a flood of opens of one channel costs the ACP one block.
TEST_F(RscDclTest, ChannelNumbersOutsideTheTableOrInUseAreRefused)
{
    fad->fad_fe_nr_keysegs = 1;
    fad->fad_fe_access = rsc_access_hash("acc", 3);
    for (uint32_t chan : {0u, 1025u, 0xFFFFu, 0x30000u}) {
        SCOPED_TRACE(chan);
        answers().clear();
        open_req_t r = requester();
        r.chan = chan;
        open(r);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(last().msgtype, API_MT_CLOSED);
        EXPECT_EQ(last().sts, ZEB_STS_EXCHANNELCNT);
    }
    EXPECT_EQ(dpbs(false), 0);

    answers().clear();
    open_req_t r = requester();
    r.chan = 1024 | 0x50000u;
    open(r);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    for (int i = 0; i < 5000; i++)
        open(r);
    EXPECT_EQ(dpbs(false), 1);
    EXPECT_EQ(last().sts, ZEB_STS_EXCHANNELCNT);
    // Another process may use the same number, and so may a server channel.
    open(second_proc(r));
    EXPECT_EQ(last().msgtype, API_MT_OPENED);
    EXPECT_EQ(dpbs(false), 2);
}

/* ---- requests that do not hold what they claim ---- */

TEST_F(RscDclTest, MalformedOpensAreRefusedOrDropped)
{
    NEEDS_PARTITION_MODULES();
    std::vector<uint8_t> good = server(1, 9).bytes();
    struct row_t {
        const char *what;
        std::vector<uint8_t> msg;
        zeb_status_t sts; // 0: dropped without an answer
    };
    auto patched = [&](size_t at, uint32_t v, size_t cut = 0) {
        std::vector<uint8_t> m = good;
        open_req_t::put(m, at, v);
        if (cut != 0)
            m.resize(m.size() - cut);
        return m;
    };
    std::vector<uint8_t> unterminated = good;
    std::memset(&unterminated[RSC_OREQ_FACNAM], 'F', 32);
    std::vector<uint8_t> long_prtnam = good;
    std::memset(&long_prtnam[RSC_OREQ_PRTNAM], 'P', RSC_PPB_NAME_SIZE);
    const row_t rows[] = {
        {"empty", {}, 0},
        {"shorter than its channel word", std::vector<uint8_t>(good.begin(), good.begin() + 11), 0},
        {"fixed part cut", std::vector<uint8_t>(good.begin(), good.begin() + 600), ZEB_STS_INVBUFLEN},
        {"facility name unterminated", unterminated, ZEB_STS_INVBUFLEN},
        {"partition name unterminated", long_prtnam, ZEB_STS_INVBUFLEN},
        {"descriptors beyond the message", patched(RSC_OREQ_NR_KEYSEGS, 2), ZEB_STS_INVNUMSEG},
        {"huge segment count", patched(RSC_OREQ_NR_KEYSEGS, 0xFFFFFFFFu), ZEB_STS_INVNUMSEG},
        {"bounds cut", patched(RSC_OREQ_NR_KEYSEGS, 1, 1), ZEB_STS_INVNUMSEG},
        {"segment of no bytes", patched(RSC_OREQ_FIXED_LEN + 4, 0), ZEB_STS_INVKEYFMT},
    };
    std::vector<uint8_t> str = good;
    open_req_t::put(str, RSC_OREQ_FIXED_LEN, RSC_OREQ_KEYSEG_STRING);
    open_req_t::put(str, RSC_OREQ_FIXED_LEN + 4, 1000);
    for (const row_t &r : rows) {
        for (uint32_t evt : {API_EVT_SRV2ACP_OPEN, API_EVT_REQ2ACP_OPEN}) {
            SCOPED_TRACE(std::string(r.what) + (evt == API_EVT_SRV2ACP_OPEN ? " (server)" : " (requester)"));
            std::vector<uint8_t> m = r.msg;
            if (evt == API_EVT_REQ2ACP_OPEN && m.size() >= RSC_OREQ_FLAGS + 4)
                open_req_t::put(m, RSC_OREQ_FLAGS, RSC_OPE_CLIENT);
            answers().clear();
            deliver(evt, m);
            zeb_status_t want = r.sts;
            // A requester carries no bounds; only its descriptors are checked.
            if (evt == API_EVT_REQ2ACP_OPEN && (std::string(r.what) == "bounds cut" ||
                                                std::string(r.what) == "segment of no bytes")) {
                EXPECT_EQ(dpbs(false), 1);
                close(4242, 0, 0, API_EVT_REQ2ACP_CLOSE);
                continue;
            }
            if (want == 0) {
                EXPECT_TRUE(answers().empty());
            } else {
                ASSERT_EQ(answers().size(), 1u);
                EXPECT_EQ(last().msgtype, API_MT_CLOSED);
                EXPECT_EQ(last().sts, want);
                EXPECT_EQ(last().ipchdl, 4242u);
            }
            EXPECT_EQ(dpbs(true), 0);
            EXPECT_EQ(dpbs(false), 0);
        }
    }
    // A string segment whose bounds would lie beyond the message.
    answers().clear();
    deliver(API_EVT_SRV2ACP_OPEN, str);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(last().sts, ZEB_STS_INVNUMSEG);
    EXPECT_TRUE(partitions().empty());
}

TEST_F(RscDclTest, ShortClosesAreDropped)
{
    // A close shorter than its layout never reaches the channel lists.
    std::vector<uint8_t> m(RSC_CREQ_LEN - 1, 0);
    rsc_undeclare(env_sbs_api, API_EVT_SRV2ACP_CLOSE, m.data(), (uint32_t)m.size());
    rsc_undeclare(env_sbs_api, API_EVT_SRV2ACP_CLOSE, nullptr, 0);
    // Opens from anywhere but the application interface are not taken.
    std::vector<uint8_t> o = server(1, 9).bytes();
    rsc_s_declare(env_sbs_rsc, API_EVT_SRV2ACP_OPEN, o.data(), (uint32_t)o.size());
    rsc_r_declare(env_sbs_rsc, API_EVT_REQ2ACP_OPEN, o.data(), (uint32_t)o.size());
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(dpbs(true), 0);
}

} // namespace
