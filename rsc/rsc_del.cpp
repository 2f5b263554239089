// Facility and role deletion, and the withdrawal of a partition's server
// class from the routers.
//
// When the node loses a role in a facility, or the facility goes down,
// everything the partition subsystem holds for it goes: the channels that
// applications declared (each told with a closed message), the router's
// key definition, key-range tree and event masks, the partitions with
// their history.  A partition that stops serving tells every router with
// DELSCL, so each one drops this back end from the key range.
#include "rsc/rsc_int.h"

#include "api/api.h"
#include "ncf/ncf.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

constexpr uint32_t rsc__client_kind = 0;
constexpr uint32_t rsc__server_kind = 1;

void *rsc__child_hdr(rsc_fad_t *fad, int32_t dtype)
{
    uint32_t ctx = 0;
    return rdm_find(fad, dtype, &ctx);
}

// Pending partition commands of a partition that goes with its facility:
// their requesters would otherwise wait for ever.
void rsc__cancel_pending_commands(rsc_ppb_t *ppb)
{
    uint32_t ctx = 0;
    while (auto *pnd = static_cast<rsc_ppb_pend_t *>(rdm_find(ppb, rsc_dt_ppb_pend, &ctx))) {
        (void)api_send_closed_msg(pnd->pnd_channel, 0, pnd->pnd_ipchdl, nullptr, ZEB_STS_PRTDELCAN);
        rsc_free_pnd(pnd);
        ctx = 0;
    }
}

void rsc__dispose_parked(void *parent, ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    while (auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_find(parent, rsc_dt_ppb_actnq, &ctx))) {
        rsc_DisposeOpenEvent(aq, p_fdb, ZEB_STS_NOSUCHFAC);
        ctx = 0;
    }
}

// What remains of the facility's partitions (created partitions without
// servers, partitions still running down) goes with the facility block.
// Their plain memory and timers go first (rsc_free_fad); here the people
// waiting on them are answered and the slots no journal holds are given
// back.
void rsc__retire_partitions(rsc_fad_t *fad)
{
    uint32_t ctx = 0;
    while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &ctx)) {
        rsc__cancel_pending_commands(ppb);
        rsc__dispose_parked(ppb, fad->fad_facid);
        if (rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid); c != nullptr && c->partition_id == ppb->ppb_krid) {
            c->fac_indx = 0;
            c->partition_id = 0;
        }
        // A call-out partition has no journal record to keep its krid for;
        // a journalled one keeps its slot, as its record in the journal does.
        const uint32_t kind = RSC_KRID_KIND(ppb->ppb_krid);
        const uint32_t slot = RSC_KRID_SLOT(ppb->ppb_krid);
        if ((kind == RSC_KRID_KIND_TR_CALL_OUT || kind == RSC_KRID_KIND_BE_CALL_OUT) && rsc_g.krid_table != nullptr &&
            slot < rsc_g.max_partition && rsc_g.krid_table[slot] == ppb->ppb_krid)
            (void)rsc_free_krid(ppb->ppb_krid);
    }
}

} // namespace

/* ---- closing declared channels ---- */

void rscdelfc_abort_declares_hdr(rsc_fad_t *fad, void *parent, zeb_status_t sts)
{
    if (fad == nullptr || parent == nullptr)
        return;
    if (rdm_dtype(parent) == rsc_dt_ppb) {
        // The last server may take the partition with it: that walk stops
        // as soon as the partition is gone.
        rscdelfc_abort_declares(static_cast<rsc_ppb_t *>(parent), sts);
        return;
    }
    ncf_fdb_t *p_fdb = fad->fad_facid;
    // From the first block each time: freeing a server can end its
    // partition, and the walk must not hold on to anything that went.
    for (;;) {
        uint32_t ctx = 0;
        auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(parent, rsc_dt_dpb, &ctx));
        if (dpb == nullptr)
            return;
        const bool server = (dpb->dpb_dclflg & RSC_OPE_SERVER) != 0;
        ZEB_TRACE(rsc__sbs, "closing %s channel %u of ipc handle %u in %s, status %X", server ? "server" : "client",
                  (unsigned)dpb->dpb_chan, (unsigned)dpb->dpb_mhqid, rsc_fac_name(p_fdb), (unsigned)sts);
        rsc_return_declare_status(dpb->dpb_mhqid, dpb->dpb_chan, p_fdb, sts, dpb,
                                  server ? rsc__server_kind : rsc__client_kind);
        // A requester that was declared is counted like one that closes.
        if (!server && dpb->dpb_req_sts == rsc_rs_declared && p_fdb != nullptr && p_fdb->fdb_cn_rsc_requester_chans != 0)
            p_fdb->fdb_cn_rsc_requester_chans--;
        (void)rsc_deallocate_dpb(dpb);
    }
}

/* ---- event masks ---- */

void cleanup_ems(void *hdr)
{
    if (hdr == nullptr)
        return;
    const bool fe = rdm_dtype(hdr) == rsc_dt_fe_ems_hdr;
    auto *fad = static_cast<rsc_fad_t *>(rdm_parent(hdr));
    ncf_fdb_t *p_fdb = fad != nullptr && rdm_dtype(fad) == rsc_dt_fad ? fad->fad_facid : nullptr;
    rsc_dump_ems("before cleanup", hdr);
    uint32_t ctx = 0;
    while (auto *ems = static_cast<rsc_ems_t *>(rdm_find(hdr, rsc_dt_ems, &ctx))) {
        rsc_delete_ems_block(ems);
        ctx = 0;
        if (p_fdb != nullptr) {
            uint32_t &cnt = fe ? p_fdb->fdb_cn_rsc_fe_nodes : p_fdb->fdb_cn_rsc_be_nodes;
            if (cnt > 0)
                cnt--;
        }
    }
}

/* ---- role deletion ---- */

void rsc_delete_fe(rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "deleting the front-end role of %s", rsc_fac_name(fad->fad_facid));
    rscdelfc_abort_declares_hdr(fad, rsc__child_hdr(fad, rsc_dt_req_dpb_hdr), ZEB_STS_UNKNOFAC);
    rsc_free_ksd_array(&fad->fad_fe_ksdarradr, &fad->fad_fe_nr_keysegs);
    fad->fad_fe_access = 0;
    fad->fad_flags &= ~(uint32_t)rsc_fad_fe;
}

void rsc_delete_tr(rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "deleting the router role of %s", rsc_fac_name(fad->fad_facid));
    if (fad->fad_flags & rsc_fad_tr)
        rsc_delete_tree(fad, nullptr, 0);
    cleanup_ems(rsc__child_hdr(fad, rsc_dt_fe_ems_hdr));
    cleanup_ems(rsc__child_hdr(fad, rsc_dt_be_ems_hdr));
    rsc_free_ksd_array(&fad->fad_tr_ksdarradr, &fad->fad_tr_nr_keysegs);
    fad->fad_tr_access = 0;
    fad->fad_minmsglen = 0;
    fad->fad_flags &= ~(uint32_t)(rsc_fad_tr | rsc_fad_keyinf_sent);
}

void rsc_delete_be(rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "deleting the back-end role of %s", rsc_fac_name(fad->fad_facid));
    rscdelfc_abort_declares_hdr(fad, rsc__child_hdr(fad, rsc_dt_srv_dpb_hdr), ZEB_STS_UNKNOFAC);
    fad->fad_flags &= ~(uint32_t)rsc_fad_be;
}

/* ---- facility deletion ---- */

void rsc_delete_facility(rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "deleting facility %s", rsc_fac_name(fad->fad_facid));
    if (fad->fad_flags & rsc_fad_fe)
        rsc_delete_fe(fad);
    if (fad->fad_flags & rsc_fad_tr)
        rsc_delete_tr(fad);
    if (fad->fad_flags & rsc_fad_be)
        rsc_delete_be(fad);
    // Whatever a role left behind without its flag (key information that
    // came before the role was added, event masks) goes too: the facility
    // block's deletion would take the records but not their plain blocks.
    if (fad->fad_krbroot != nullptr)
        rsc_delete_tree(fad, nullptr, 0);
    if (fad->fad_krbroot == nullptr) {
        uint32_t ctx = 0;
        while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx))) {
            rsc_delete_krb(krb);
            ctx = 0;
        }
    }
    cleanup_ems(rsc__child_hdr(fad, rsc_dt_fe_ems_hdr));
    cleanup_ems(rsc__child_hdr(fad, rsc_dt_be_ems_hdr));
    rsc_free_ksd_array(&fad->fad_fe_ksdarradr, &fad->fad_fe_nr_keysegs);
    rsc_free_ksd_array(&fad->fad_tr_ksdarradr, &fad->fad_tr_nr_keysegs);

    // The history: every record, then its index.
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx))) {
        rsc_FreePHR(phr);
        ctx = 0;
    }
    if (fad->fad_phr_index != nullptr)
        rdm_index_delete(fad->fad_phr_index);
    fad->fad_phr_index = nullptr;

    // Opens parked until the history was read: the facility is gone.
    rsc__dispose_parked(fad, fad->fad_facid);
    rsc__retire_partitions(fad);

    // The block with everything still under it (partitions and their
    // views, declaration blocks, parked events), after the plain blocks
    // those records hold and their timers.
    rsc_free_fad(fad);
}

/* ---- DELSCL ---- */

void rsc__SendPpbDelscl(rsc_ppb_t *ppb)
{
    rsc__add_ppb_history(ppb, rsc_ppb_e_delscl_out_all, ppb->ppb_pst);
    rsc_fad_t *fad = rsc_find_fad(ppb->ppb_fdbptr);
    if (fad == nullptr) {
        ZEB_TRACE(rsc__sbs, "DELSCL for krid %X not sent: no facility block", (unsigned)ppb->ppb_krid);
        return;
    }
    rsc_send_delscl(fad, ppb->ppb_krid);
}
