// Declaration blocks: one per declared application channel, binding it to
// its facility and, for a server, to its partition.  Also the answers to
// a declaration (opened or closed message), the ZEB events to declared
// channels and the forced exit of declared processes at STOP.
#include "rsc/rsc_int.h"

#include "api/api.h"
#include "knl/knl.h"
#include "knl/knl_proc.h"
#include "ncf/ncf.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstdio>
#include <cstring>

static_assert(RSC_DPB_PID_START_SIZE >= KNL_PROC_START_TIME_SIZE, "room for a start-time text");

namespace {

uint32_t rsc__rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

rsc_fad_t *rsc__fad_of(rsc_dpb_t *dpb)
{
    uint32_t ctx = 0;
    return static_cast<rsc_fad_t *>(rdm_find(dpb, rsc_dt_fad, &ctx));
}

bool rsc__is_ftm_client(const rsc_dpb_t *dpb)
{
    return (dpb->dpb_dclflg & RSC_OPE_CLIENT) && (dpb->dpb_dclflg & RSC_OPE_FOREIGN_TM);
}

} // namespace

rsc_dpb_t *rsc_allocate_dpb_ex(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len, int with_counters)
{
    // The body's fixed part is the least a request holds; the layer below
    // checked the length against what arrived.
    if (fad == nullptr || oreq == nullptr || len < RSC_OREQ_FIXED_LEN) {
        ZEB_TRACE(rsc__sbs, "rsc_allocate_dpb_ex: open request of %u bytes refused", (unsigned)len);
        return nullptr;
    }
    const uint32_t flags = rsc__rd32(oreq + RSC_OREQ_FLAGS);
    const bool client = (flags & RSC_OPE_CLIENT) != 0;
    uint32_t ctx = 0;
    void *hdr = client ? rdm_find(fad, rsc_dt_req_dpb_hdr, &ctx) : rdm_find(fad, rsc_dt_srv_dpb_hdr, &ctx);
    if (hdr == nullptr)
        KNL_FATAL(client ? "reqh != ((void *)0)" : "srvh != ((void *)0)");

    auto *dpb = static_cast<rsc_dpb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_dpb));
    std::memset(dpb, 0, sizeof *dpb);
    rdm_link(rsc_g_roots.dpb_hdr, dpb);
    rdm_link(hdr, dpb);

    dpb->dpb_pid = rsc__rd32(oreq + RSC_OREQ_PID);
    dpb->dpb_mhqid = rsc__rd32(oreq + RSC_OREQ_IPCHDL);
    dpb->dpb_chan = rsc__rd32(oreq + RSC_OREQ_CHAN);
    dpb->dpb_dclflg = flags;
    if (client && (flags & RSC_OPE_FOREIGN_TM)) {
        // The application's word goes below the kind byte only: or-ed in
        // whole, it could turn the kind into anything.
        uint32_t word = 0;
        if (rsc__rd32(oreq + RSC_OREQ_NR_KEYSEGS) != 0 && len >= RSC_OREQ_FIXED_LEN + RSC_OREQ_KSD_LEN)
            word = rsc__rd32(oreq + RSC_OREQ_FIXED_LEN + 4);
        dpb->dpb_krid = RSC_KRID_KIND_FOREIGN_TM << 24 | (word & 0x00FFFFFFu);
        fad->fad_fe_ftm_channels++;
    }
    std::memcpy(dpb->dpb_zeb_evtnum, oreq + RSC_OREQ_ZEB_EVTNUM, RSC_EVT_ARRAY_SIZE);
    dpb->dpb_zeb_pad = oreq[RSC_OREQ_ZEB_EVTNUM + RSC_EVT_ARRAY_SIZE];
    std::memcpy(dpb->dpb_user_evtnum, oreq + RSC_OREQ_USER_EVTNUM, RSC_EVT_ARRAY_SIZE);
    dpb->dpb_user_pad = oreq[RSC_OREQ_USER_EVTNUM + RSC_EVT_ARRAY_SIZE];
    const char *name = reinterpret_cast<const char *>(oreq + RSC_OREQ_RCPNAM);
    dpb->dpb_evtnamlen = (uint32_t)strnlen(name, RSC_DPB_EVTNAM_SIZE);
    std::memcpy(dpb->dpb_evtnam, name, dpb->dpb_evtnamlen);
    const char *access = reinterpret_cast<const char *>(oreq + RSC_OREQ_ACCESS);
    dpb->dpb_req_access = rsc_access_hash(access, (uint32_t)strnlen(access, 32));
    (void)knl_get_pid_start_time(dpb->dpb_pid, dpb->dpb_pid_start, sizeof dpb->dpb_pid_start);

    if (with_counters && !zeb_sts_ok(rsc_allocate_process_counters(dpb))) {
        if (rsc__is_ftm_client(dpb) && fad->fad_fe_ftm_channels > 0)
            fad->fad_fe_ftm_channels--;
        RDM_DELETE(rsc__sbs, dpb);
        return nullptr;
    }
    return dpb;
}

rsc_dpb_t *rsc_allocate_dpb(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len)
{
    return rsc_allocate_dpb_ex(fad, oreq, len, 1);
}

rsc_ppb_t *rsc_dpb_ppb(rsc_dpb_t *dpb)
{
    uint32_t ctx = 0;
    return static_cast<rsc_ppb_t *>(rdm_find(dpb, rsc_dt_ppb, &ctx));
}

void rsc_link_dpb_to_ppb(rsc_dpb_t *dpb, rsc_ppb_t *ppb)
{
    rdm_link(ppb, dpb);
}

rsc_ppb_t *rsc_deallocate_dpb(rsc_dpb_t *dpb)
{
    rsc_ppb_t *ppb = rsc_dpb_ppb(dpb);
    if (rsc__is_ftm_client(dpb))
        if (rsc_fad_t *fad = rsc__fad_of(dpb); fad != nullptr && fad->fad_fe_ftm_channels > 0)
            fad->fad_fe_ftm_channels--;
    const knl_pid_t pid = dpb->dpb_pid;
    const uint32_t dclflg = dpb->dpb_dclflg;
    // A server is counted when it is handed to the engine, which is when
    // its opened message goes; one closed before that was never counted.
    const bool counted = (dpb->dpb_flags & 0x1u) != 0;
    RDM_DELETE(rsc__sbs, dpb);
    if (ppb == nullptr)
        return nullptr;

    if (counted) {
        if (rsc_prt_counter_t *cnt = rsc_get_prt_counter(ppb->ppb_krid); cnt != nullptr && cnt->rsc_servers > 0)
            cnt->rsc_servers--;
        if (ppb->ppb_fdbptr != nullptr && ppb->ppb_fdbptr->fdb_cn_rsc_server_chans > 0)
            ppb->ppb_fdbptr->fdb_cn_rsc_server_chans--;
    }
    uint32_t ctx = 0;
    if (rdm_find(ppb, rsc_dt_dpb, &ctx) != nullptr)
        return ppb;

    if (!(dclflg & RSC_OPE_CREATE_PARTITION)) {
        char pidtext[16];
        std::snprintf(pidtext, sizeof pidtext, "%u", (unsigned)pid);
        char fac[NCF_FAC_NAME_SIZE + 1];
        std::snprintf(fac, sizeof fac, "%s", rsc_fac_name(ppb->ppb_fdbptr));
        (void)ERR_LOG(ZEB_STS_PRTEND, pidtext, (int)ppb->ppb_krid, fac,
                      ppb->ppb_name[0] != '\0' ? ppb->ppb_name : "<no partition name>");
    }
    if (ppb->ppb_dclflg & RSC_OPE_CREATE_PARTITION) {
        rsc__ResetPpb(ppb);
        return ppb;
    }
    rsc__deallocate_ppb(ppb);
    return nullptr;
}

void rsc__ResetPpb(rsc_ppb_t *ppb)
{
    rsc__SendPpbDelscl(ppb);
    // Stored directly: a partition without servers has nothing to start.
    ppb->ppb_pst = rsc_ps_no_servers;
    ppb->ppb_access = 0;
    ppb->ppb_master_tpsb = nullptr;
    rscprtn_set_partition_warning(ppb, 1);
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx))) {
        t->tpsb_pst = rsc_ps_wt_quorum;
        std::memset(&t->tpsb_rvy_be, 0, sizeof t->tpsb_rvy_be);
    }
}

void rsc_return_declare_status(uint32_t ipchdl, uint32_t chan, ncf_fdb_t *p_fdb, zeb_status_t sts, rsc_dpb_t *dpb,
                               uint32_t server_kind)
{
    zeb_status_t s;
    if (!zeb_sts_ok(sts)) {
        s = api_send_closed_msg(chan, server_kind, ipchdl, p_fdb, sts);
    } else {
        uint32_t page = 0, slot = 0;
        if (dpb != nullptr)
            rsc_get_prc_ctr_page_and_offset(dpb, &page, &slot);
        s = api_send_opened_msg(chan, server_kind, ipchdl, p_fdb, page, slot, sts);
    }
    if (!zeb_sts_ok(s))
        ZEB_TRACE(rsc__sbs, "declare status to ipc handle %u channel %u not sent: %X", (unsigned)ipchdl,
                  (unsigned)chan, (unsigned)s);
}

void rsc_dpb_event(ncf_fdb_t *p_fdb, rsc_dpb_t *dpb, uint32_t evtnum)
{
    if (!(dpb->dpb_flags & 1u) || evtnum >= RSC_EVT_ARRAY_SIZE * 8u)
        return;
    if (!(dpb->dpb_zeb_evtnum[evtnum / 8] & (1u << (evtnum % 8))))
        return;
    const uint32_t client = (dpb->dpb_dclflg & RSC_OPE_SERVER) ? 0 : 1;
    (void)brm_create_channel_event(p_fdb, dpb->dpb_chan, dpb->dpb_mhqid, evtnum, client, nullptr, 0, API_MT_ZEB_EVENT);
}

void rsc_channel_event(ncf_fdb_t *p_fdb, uint32_t ipchdl, uint32_t chan, uint32_t evtnum)
{
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr)
        return;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(fad, rsc_dt_dpb, &ctx)))
        if (dpb->dpb_mhqid == ipchdl && dpb->dpb_chan == chan)
            rsc_dpb_event(p_fdb, dpb, evtnum);
}

void rsc_force_exit_declared_processes(uint32_t exit_code)
{
    if (rsc_g_roots.dpb_hdr == nullptr)
        return;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(rsc_g_roots.dpb_hdr, rsc_dt_dpb, &ctx))) {
        // The pid is the one the kernel named for the declaring connection;
        // it is ended only while it still belongs to that process.
        char now[RSC_DPB_PID_START_SIZE];
        (void)knl_get_pid_start_time(dpb->dpb_pid, now, sizeof now);
        if (dpb->dpb_pid == 0 || dpb->dpb_pid_start[0] == '\0' ||
            std::strncmp(now, dpb->dpb_pid_start, sizeof now) != 0) {
            ZEB_TRACE(rsc__sbs, "pid %u is no longer the declared process, not ended", (unsigned)dpb->dpb_pid);
            continue;
        }
        (void)knl_force_exit(dpb->dpb_pid, exit_code);
    }
}

void rscdelfc_abort_declares(rsc_ppb_t *ppb, zeb_status_t sts)
{
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    // The last block may take the partition with it: stop there.
    for (;;) {
        uint32_t ctx = 0;
        auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(ppb, rsc_dt_dpb, &ctx));
        if (dpb == nullptr)
            return;
        rsc_return_declare_status(dpb->dpb_mhqid, dpb->dpb_chan, p_fdb, sts, dpb, 1);
        if (rsc_deallocate_dpb(dpb) == nullptr)
            return;
    }
}

namespace {

bool rsc__dpb_matches(const rsc_dpb_t *dpb, uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg)
{
    if (dpb->dpb_mhqid != ipchdl || dpb->dpb_chan != chan)
        return false;
    rsc_fad_t *fad = rsc__fad_of(const_cast<rsc_dpb_t *>(dpb));
    *fdb_id = fad != nullptr && fad->fad_facid != nullptr ? fad->fad_facid->fdb_id : 0;
    *dclflg = dpb->dpb_dclflg;
    return true;
}

} // namespace

int rsc_find_declared_channel(uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg)
{
    *fdb_id = 0;
    *dclflg = 0;
    if (rsc_g_roots.dpb_hdr == nullptr || ipchdl == 0)
        return 0;
    // The process's counter block holds its declarations: one walk over the
    // processes and then over that process's channels, not over the node's.
    if (rsc_g_roots.prc_cntr_hdr != nullptr) {
        uint32_t ctx = 0;
        while (auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(
                   rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, &ctx))) {
            if (pidb->ipchdl != ipchdl)
                continue;
            uint32_t dctx = 0;
            while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(pidb, rsc_dt_dpb, &dctx)))
                if (rsc__dpb_matches(dpb, ipchdl, chan, fdb_id, dclflg))
                    return 1;
        }
    }
    // Declarations without a counter block (partition creation and
    // deletion opens) are found among all of them.
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(rsc_g_roots.dpb_hdr, rsc_dt_dpb, &ctx)))
        if (rsc__dpb_matches(dpb, ipchdl, chan, fdb_id, dclflg))
            return 1;
    return 0;
}
