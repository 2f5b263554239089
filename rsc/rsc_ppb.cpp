// Back-end partitions and their history.
//
// A partition block (rsc_ppb_t) is made for the first server of a key
// range and lives until its rundown ends.  Every partition with a key
// range is journalled: a partition journal record (PJR, class 0x20000 of
// the engine's records) in the own journal holds its krid, name and key
// range, and its in-memory image is a history record (rsc_phr_t) under the
// facility block.  After a restart the journal search hands the PJRs back
// (rsc_AddPHR), counts the journalled transactions against them
// (rsc_UpdatePhr) and lets go of the history no transaction needs
// (rsc_PurgePhr); a later server of the same key range takes its krid and
// record over.
#include "rsc/rsc_int.h"

#include "api/api.h"
#include "crm/crm.h"
#include "knl/knl.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Routers from this version on know the failover policies.
constexpr uint32_t rsc__vers_v32 = 30200000;

uint32_t rsc__get32(const void *p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof v);
    return v;
}

void rsc__put32(void *p, size_t off, uint32_t v)
{
    std::memcpy(static_cast<uint8_t *>(p) + off, &v, sizeof v);
}

bool rsc__entry_zero(const jnl_je_id_t *e)
{
    return e->entry_nr == 0 && e->record_1_location == 0;
}

void rsc__own_node(knl_net_full_id_t *id)
{
    knl_net_get_my_full_id(id);
}

// Same segment count and key length, and byte-equal descriptors and bounds.
bool rsc__krd_equal(const rsc_krd_t *a, uint32_t nsegs, uint32_t keylen, const void *bytes)
{
    if (a->krd_nr_segs != nsegs || a->krd_keylen != keylen)
        return false;
    if (nsegs == 0)
        return true;
    if (a->krd_ksdptr == nullptr || bytes == nullptr)
        return false;
    return std::memcmp(a->krd_ksdptr, bytes, sizeof(rsc_ksd_t) * nsegs + 2 * (size_t)keylen) == 0;
}

bool rsc__krd_same(const rsc_krd_t *a, const rsc_krd_t *b)
{
    return rsc__krd_equal(a, b->krd_nr_segs, b->krd_keylen, b->krd_ksdptr);
}

rsc_phr_t *rsc__phr_by_krd(rsc_fad_t *fad, const rsc_krd_t *krd)
{
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx)))
        if (rsc__krd_same(&phr->phr_krd, krd))
            return phr;
    return nullptr;
}

rsc_phr_t *rsc__phr_by_entry(rsc_fad_t *fad, const jnl_je_id_t *entry)
{
    if (rsc__entry_zero(entry) || fad->fad_phr_index == nullptr)
        return nullptr;
    uint32_t cursor = 0;
    return static_cast<rsc_phr_t *>(rdm_index_find(fad->fad_phr_index, entry, &cursor));
}

rsc_phr_t *rsc__CreatePHR(rsc_fad_t *fad, const jnl_je_id_t *entry)
{
    auto *phr = static_cast<rsc_phr_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_phr));
    std::memset(phr, 0, sizeof *phr);
    phr->phr_journal_entry = *entry;
    phr->phr_fdb = fad->fad_facid;
    // A record without a PJR is never looked up by its (zero) entry.
    if (!rsc__entry_zero(entry) && fad->fad_phr_index != nullptr)
        rdm_index_insert(fad->fad_phr_index, phr);
    return phr;
}

// The first history record with the same key range decides; a record of
// the same name with another key range is a conflict too.  Records linked
// to a live partition give the "in use" forms.
zeb_status_t rsc__CheckPhrConflict(rsc_fad_t *fad, const rsc_ppb_t *ppb)
{
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx))) {
        bool same_kr = rsc__krd_same(&phr->phr_krd, &ppb->ppb_krd);
        bool same_name = phr->phr_name != nullptr && strcasecmp(phr->phr_name, ppb->ppb_name) == 0;
        bool live = phr->phr_ppb != nullptr;
        if (same_kr) {
            if (same_name)
                return ZEB_STS_OK;
            return live ? ZEB_STS_KRINUSE : ZEB_STS_KRINUSEINJNL;
        }
        if (same_name)
            return live ? ZEB_STS_PRTNAMINUSE : ZEB_STS_PRTNAMINUSEINJNL;
    }
    return ZEB_STS_OK;
}

// Builds the PJR of the partition (see the record's table in rsc_int.h):
// a new plain block of *len bytes.
uint8_t *rsc__build_pjr(const rsc_ppb_t *ppb, uint32_t ctime, uint32_t *len)
{
    const rsc_krd_t *krd = &ppb->ppb_krd;
    const uint32_t n = krd->krd_nr_segs;
    const uint32_t k = krd->krd_keylen;
    const char *lowtxt = krd->krd_low_bound != nullptr ? krd->krd_low_bound : "";
    const char *hightxt = krd->krd_high_bound != nullptr ? krd->krd_high_bound : "";
    const uint32_t lowlen = (uint32_t)std::strlen(lowtxt);
    const uint32_t highlen = (uint32_t)std::strlen(hightxt);
    const uint32_t tot = RSC_PJR_FIXED_LEN + 2 + 16 * n + 2 * k + lowlen + highlen;
    auto *b = static_cast<uint8_t *>(RDM_CALLOC(rsc__sbs, tot));
    const uint32_t ksd_off = RSC_PJR_FIXED_LEN;
    const uint32_t low_off = ksd_off + 16 * n;
    const uint32_t high_off = low_off + k;
    const uint32_t lowtxt_off = high_off + k;
    const uint32_t hightxt_off = lowtxt_off + lowlen + 1;
    rsc__put32(b, RSC_PJR_OFF_VERSION, RSC_PJR_VERSION);
    rsc__put32(b, RSC_PJR_OFF_FIXLEN, RSC_PJR_FIXED_LEN);
    rsc__put32(b, RSC_PJR_OFF_TOTLEN, tot);
    std::memcpy(b + RSC_PJR_OFF_NAME, ppb->ppb_name, strnlen(ppb->ppb_name, RSC_PPB_NAME_SIZE - 1));
    rsc__put32(b, RSC_PJR_OFF_KRID, ppb->ppb_krid);
    rsc__put32(b, RSC_PJR_OFF_CTIME, ctime);
    rsc__put32(b, RSC_PJR_OFF_NSEGS, n);
    rsc__put32(b, RSC_PJR_OFF_KEYLEN, k);
    rsc__put32(b, RSC_PJR_OFF_KSD, ksd_off);
    rsc__put32(b, RSC_PJR_OFF_LOW, low_off);
    rsc__put32(b, RSC_PJR_OFF_HIGH, high_off);
    rsc__put32(b, RSC_PJR_OFF_LOWTXT, lowtxt_off);
    rsc__put32(b, RSC_PJR_OFF_HIGHTXT, hightxt_off);
    if (n != 0)
        std::memcpy(b + ksd_off, krd->krd_ksdptr, 16 * (size_t)n + 2 * (size_t)k);
    std::memcpy(b + lowtxt_off, lowtxt, lowlen + 1);
    std::memcpy(b + hightxt_off, hightxt, highlen + 1);
    *len = tot;
    return b;
}

// Writes the PJR and makes the history record from it.
zeb_status_t rsc__WritePartitionJournalRec(rsc_fad_t *fad, rsc_ppb_t *ppb, rsc_phr_t **out)
{
    tim_timblk_t now;
    uint32_t ctime = (uint32_t)tim_get_current_time(&now);
    uint32_t len = 0;
    uint8_t *pjr = rsc__build_pjr(ppb, ctime, &len);
    jnl_je_id_t entry{0, 0};
    knl_net_full_id_t own;
    rsc__own_node(&own);
    zeb_status_t sts =
        crm_jnl_write(fad->fad_facid->fdb_f_name, &entry, nullptr, CRM_JRC_PARTITION, nullptr, &own, pjr);
    rsc_phr_t *phr = nullptr;
    if (zeb_sts_ok(sts)) {
        // Without an open journal nothing was written and the entry stays
        // zero: the history then lives in memory only.
        phr = rsc_AddPHR(fad, pjr, len, &entry);
        if (phr == nullptr) {
            sts = ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
        } else {
            phr->phr_txs_to_recover++; // the partition's own use of it
            fad->fad_facid->fdb_cn_rsc_pjr_add++;
        }
    }
    RDM_FREE(rsc__sbs, pjr);
    *out = phr;
    return sts;
}

void rsc__set_counter_record(rsc_ppb_t *ppb)
{
    rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid);
    if (c == nullptr)
        return;
    std::memset(c, 0, sizeof *c);
    c->fac_indx = ppb->ppb_fdbptr->fdb_id;
    c->partition_id = ppb->ppb_krid;
    c->rsc_servers = 0;
    std::snprintf(c->image_name, sizeof c->image_name, "XXX.XXX");
    tim_timblk_t now;
    c->partition_epoch = (uint32_t)tim_get_current_time(&now);
    // The 24-character time and its line end, upper case.
    char text[32] = {};
    tim_timblk_to_string(now, text, 25);
    size_t n = strnlen(text, 24);
    for (size_t i = 0; i < n; i++)
        c->partition_start[i] = (char)std::toupper((unsigned char)text[i]);
    c->partition_start[n] = '\n';
    c->partition_start[n + 1] = '\0';
}

bool rsc__is_call_out(const rsc_ppb_t *ppb)
{
    return (ppb->ppb_curflg & RSC_OPE_CALL_OUT) != 0 || (ppb->ppb_dclflg & RSC_OPE_CALL_OUT) != 0;
}

void rsc__free_ppb_block(rsc_ppb_t *ppb)
{
    if (ppb->ppb_phr != nullptr) {
        ppb->ppb_phr->phr_ppb = nullptr;
        ppb->ppb_phr = nullptr;
    }
    rsc__DestroyKrd(&ppb->ppb_krd);
    if (ppb->ppb_timer_id != 0)
        (void)tim_cancel_timer_id(ppb->ppb_timer_id);
    ppb->ppb_timer_id = 0;
    if (ppb->ppb_wait_master_timer != 0)
        (void)tim_cancel_timer_id(ppb->ppb_wait_master_timer);
    if (ppb->ppb_rcv_fail_timer != 0)
        (void)tim_cancel_timer_id(ppb->ppb_rcv_fail_timer);
    RDM_DELETE(rsc__sbs, ppb);
}

void rsc__PpbRundownEnd(rsc_ppb_t *ppb)
{
    rsc__replay_open_events(ppb);
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    if (ppb->ppb_dclflg & RSC_OPE_CREATE_PARTITION)
        (void)ERR_LOG(ZEB_STS_PRTDELETED, p_fdb->fdb_f_name, ppb->ppb_name);
    // A call-out partition has no history to keep its krid for: the slot
    // goes back, or open and close cycles would use the table up.
    if (rsc__is_call_out(ppb) && ppb->ppb_krid != 0)
        (void)rsc_free_krid(ppb->ppb_krid);
    rsc__free_ppb_block(ppb);
}

// The history of a created partition goes once the journal holds none of
// its transactions.
void rsc__AllTxDonePpb(rsc_ppb_t *ppb)
{
    if (ppb->ppb_phr != nullptr)
        rsc_FreePHR(ppb->ppb_phr);
    if (ppb->ppb_pjr_jnl_entry.record_1_location != 0) {
        ppb->ppb_fdbptr->fdb_cn_rsc_pjr_del++;
        (void)rsc_free_krid(ppb->ppb_krid);
        knl_net_full_id_t own;
        rsc__own_node(&own);
        (void)crm_jnl_delete(&ppb->ppb_pjr_jnl_entry, CRM_JRC_PARTITION, &own);
        crm_jnl_start_flush_node(&own);
        ppb->ppb_pjr_jnl_entry = jnl_je_id_t{0, 0};
    }
}

enum rsc__scan_t { rsc__scan_go_on, rsc__scan_all_done, rsc__scan_stop };

// The next journal record of the partition during its rundown.  Each
// transaction of the partition is settled by its journal state as the
// engine reads it: one that never got to a settled state (still sending:
// no vote, no abort, no outcome) cannot be recovered into anything and its
// whole entry goes; any other stops the scan and the history stays, since
// recovery may still need it.
rsc__scan_t rsc__NextTxState(rsc_ppb_t *ppb)
{
    if ((ppb->ppb_dclflg & RSC_OPE_CREATE_PARTITION) == 0)
        return rsc__scan_stop;
    knl_net_full_id_t own;
    rsc__own_node(&own);
    jnl_je_id_t entry{0, 0};
    uint16_t recnr = 0;
    uint32_t cls = 0;
    crm_jnl_record_hdr_t hdr;
    zeb_status_t sts = crm_jnl_read_next(&ppb->ppb_jnlcntx, &entry, &recnr, ppb->ppb_fdbptr->fdb_f_name,
                                         CRM_JRC_ENQ | CRM_JRC_VOTE | CRM_JRC_ABORT, &cls, nullptr, &own, &hdr,
                                         nullptr, nullptr);
    if (zeb_sts_same(sts, JNL_STS_RNF))
        return rsc__scan_all_done;
    if (!zeb_sts_ok(sts)) {
        (void)ERR_LOG(ZEB_STS_JNLSCNTRMNAT, (int)sts);
        return rsc__scan_stop;
    }
    if (!jnl_je_id_equal(&hdr.pjr_entry, &ppb->ppb_pjr_jnl_entry))
        return rsc__scan_go_on;
    if (cls == CRM_JRC_ENQ && recnr != 1)
        return rsc__scan_go_on;
    uint32_t state = crm_get_jnl_tx_state(nullptr, &entry, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    if (state != zeb_tx_jnl_sending)
        return rsc__scan_stop;
    ZEB_TRACE(rsc__sbs, "deleting incomplete part-TX of partition %s, entry %u %u", ppb->ppb_name,
              (unsigned)entry.entry_nr, (unsigned)entry.record_1_location);
    (void)crm_jnl_delete(&entry, CRM_JRC_ALL_TX, &own);
    return rsc__scan_go_on;
}

void rsc__ppb_scan_step(rsc_ppb_t *ppb)
{
    switch (rsc__NextTxState(ppb)) {
    case rsc__scan_go_on: {
        // The step names its partition by facility id and krid: the block
        // may go with its facility before the step runs, and another one
        // may be made at the same address by then.
        rsc_prt_timer_data_t d{ppb->ppb_fdbptr != nullptr ? ppb->ppb_fdbptr->fdb_id : 0u, ppb->ppb_krid};
        (void)tim_set_timer(rsc__sbs, rsc_evt_ppb_rundown_next, &d, sizeof d, 0, nullptr);
        return;
    }
    case rsc__scan_all_done:
        rsc__AllTxDonePpb(ppb);
        rsc__PpbRundownEnd(ppb);
        return;
    case rsc__scan_stop:
        rsc__PpbRundownEnd(ppb);
        return;
    }
}

// Open-request words and the segment kinds of the type dictionary.
uint32_t rsc__ksd_kind(uint32_t type, uint32_t length, bool *ok)
{
    *ok = true;
    if (type == RSC_OREQ_KEYSEG_STRING)
        return 6;
    if (type == RSC_OREQ_KEYSEG_UNSIGNED || type == RSC_OREQ_KEYSEG_SIGNED) {
        bool u = type == RSC_OREQ_KEYSEG_UNSIGNED;
        switch (length) {
        case 1:
            return u ? 1 : 3;
        case 2:
            return u ? 4 : 5;
        case 4:
            return u ? 0 : 2;
        case 8:
            return u ? 17 : 16;
        default:
            break;
        }
    }
    *ok = false;
    return 0;
}

} // namespace

/* ---- key range descriptors ---- */

zeb_status_t rsc_fill_krd(rsc_krd_t *krd, const uint8_t *oreq, uint32_t len)
{
    std::memset(krd, 0, sizeof *krd);
    if (oreq == nullptr || len < RSC_OREQ_FIXED_LEN)
        return ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    const uint32_t n = rsc__get32(oreq, RSC_OREQ_NR_KEYSEGS);
    if (n == 0)
        return ZEB_STS_OK; // a server of the whole facility: no key range
    if (n > RSC_KEY_MAX_DESCRIPTORS)
        return ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    const uint64_t desc_end = (uint64_t)RSC_OREQ_FIXED_LEN + (uint64_t)RSC_OREQ_KSD_LEN * n;
    if (desc_end > len)
        return ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    auto *ksd = static_cast<rsc_ksd_t *>(RDM_CALLOC(rsc__sbs, sizeof(rsc_ksd_t) * n));
    uint64_t keylen = 0;
    zeb_status_t sts = ZEB_STS_OK;
    for (uint32_t i = 0; i < n && zeb_sts_ok(sts); i++) {
        const uint32_t at = RSC_OREQ_FIXED_LEN + RSC_OREQ_KSD_LEN * i;
        const uint32_t type = rsc__get32(oreq, at);
        const uint32_t length = rsc__get32(oreq, at + 4);
        bool ok = false;
        std::memcpy(ksd[i].ksd_blid, RSC_KSD_BLID, sizeof ksd[i].ksd_blid);
        ksd[i].ksd_dtyp = rsc__ksd_kind(type, length, &ok);
        ksd[i].ksd_length = length;
        ksd[i].ksd_offset = rsc__get32(oreq, at + 8);
        keylen += length;
        if (!ok || keylen > RSC_KEY_MAX_KEYLEN)
            sts = ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    }
    if (zeb_sts_ok(sts) && desc_end + 2 * keylen > len)
        sts = ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    if (zeb_sts_ok(sts))
        sts = rsc_krd_build(krd, n, ksd, oreq + desc_end, oreq + desc_end + keylen);
    RDM_FREE(rsc__sbs, ksd);
    return sts;
}

void rsc__DestroyKrd(rsc_krd_t *krd)
{
    rsc_krd_destroy(krd);
}

/* ---- partition blocks ---- */

zeb_status_t rsc_allocate_ppb(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len, rsc_ppb_t **out)
{
    *out = nullptr;
    if (oreq == nullptr || len < RSC_OREQ_FIXED_LEN)
        return ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
    if (rsc__FindPpbByKey(fad, oreq, len) != nullptr)
        KNL_FATAL("rscdclut: attempted to allocate a ppb that already exits");

    auto *ppb = static_cast<rsc_ppb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_ppb));
    std::memset(ppb, 0, sizeof *ppb);
    rdm_link(rsc_g_roots.ppb_hdr, ppb);
    ppb->ppb_dclflg = ppb->ppb_curflg = rsc__get32(oreq, RSC_OREQ_FLAGS);
    ppb->ppb_fdbptr = fad->fad_facid;

    const uint32_t flags = ppb->ppb_dclflg;
    zeb_status_t sts = ZEB_STS_OK;
    bool krid_is_new = false;
    rsc_phr_t *phr = nullptr;
    if (flags & RSC_OPE_CALL_OUT) {
        // A call-out partition has no key range, name, history or XA link.
        uint32_t kind = (flags & RSC_OPEN_TR_CALL_OUT) ? RSC_KRID_KIND_TR_CALL_OUT : RSC_KRID_KIND_BE_CALL_OUT;
        sts = rsc_get_next_krid(kind, &ppb->ppb_krid);
        krid_is_new = zeb_sts_ok(sts);
    } else {
        sts = rsc_fill_krd(&ppb->ppb_krd, oreq, len);
        if (zeb_sts_ok(sts)) {
            phr = rsc__phr_by_krd(fad, &ppb->ppb_krd);
            if (phr != nullptr) {
                ppb->ppb_krid = phr->phr_krid;
            } else {
                sts = rsc_get_next_krid(RSC_KRID_KIND_PARTITION, &ppb->ppb_krid);
                krid_is_new = zeb_sts_ok(sts);
            }
        }
        if (zeb_sts_ok(sts)) {
            const char *name = reinterpret_cast<const char *>(oreq + RSC_OREQ_PRTNAM);
            size_t nlen = strnlen(name, RSC_PPB_NAME_SIZE - 1);
            if (nlen != 0)
                std::memcpy(ppb->ppb_name, name, nlen);
            else
                std::snprintf(ppb->ppb_name, sizeof ppb->ppb_name, "%s_%d", RSC_DEFAULT_PARTITION_PREFIX,
                              (int32_t)ppb->ppb_krid);
            sts = rsc__CheckPhrConflict(fad, ppb);
        }
        if (zeb_sts_ok(sts) && phr == nullptr)
            sts = rsc__WritePartitionJournalRec(fad, ppb, &phr);
        if (zeb_sts_ok(sts)) {
            ppb->ppb_pjr_jnl_entry = phr->phr_journal_entry;
            ppb->ppb_phr = phr;
            phr->phr_ppb = ppb;
        }
        if (zeb_sts_ok(sts) && (flags & RSC_OPE_XA_MANAGED)) {
            // The resource manager's name is kept for the dumps and the
            // engine; the XA layer's association comes with that layer.
            size_t rlen = strnlen(reinterpret_cast<const char *>(oreq + RSC_OREQ_RMNAME), RSC_RMNAME_SIZE - 1);
            std::memcpy(ppb->ppb_rminame, oreq + RSC_OREQ_RMNAME, rlen);
        }
    }
    if (!zeb_sts_ok(sts)) {
        ZEB_TRACE(rsc__sbs, "partition allocation for %s failed, status 0x%08x", rsc_fac_name(fad->fad_facid),
                  (unsigned)sts);
        // A krid taken over from a history record stays with the history.
        if (krid_is_new)
            (void)rsc_free_krid(ppb->ppb_krid);
        if (ppb->ppb_phr == nullptr && phr != nullptr && phr->phr_ppb == ppb)
            phr->phr_ppb = nullptr;
        rsc__free_ppb_block(ppb);
        return sts;
    }

    fad->fad_facid->fdb_cn_rsc_be_server_classes++;
    rsc__set_counter_record(ppb);
    ppb->ppb_failover_policy =
        ncf_check_version_by_role(fad->fad_facid, 2, 1, rsc__vers_v32, 0) /* back end, its routers */
            ? rsc_prt_fail_to_standby
            : rsc_prt_pre_v32_compatibilty;
    *out = ppb;
    return ZEB_STS_OK;
}

void rsc__deallocate_ppb(rsc_ppb_t *ppb)
{
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    uint32_t ctx = 0;
    while (auto *pnd = static_cast<rsc_ppb_pend_t *>(rdm_find(ppb, rsc_dt_ppb_pend, &ctx))) {
        (void)api_send_closed_msg(pnd->pnd_channel, 0, pnd->pnd_ipchdl, nullptr, ZEB_STS_PRTDELCAN);
        rsc_free_pnd(pnd);
    }
    if (ppb->ppb_krd.krd_nr_segs != 0)
        rsc__DestroyKrd(&ppb->ppb_krd);
    ctx = 0;
    KNL_ASSERT(rdm_find(ppb, rsc_dt_dpb, &ctx) == nullptr);

    if (p_fdb->fdb_cn_rsc_be_server_classes != 0)
        p_fdb->fdb_cn_rsc_be_server_classes--;
    if (rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid)) {
        c->fac_indx = 0;
        c->partition_id = 0;
    }
    rsc__SendPpbDelscl(ppb);
    rsc__update_ppb_state(ppb, rsc_ps_rundown, nullptr);
    rscprtn_set_partition_warning(ppb, 1);
    ppb->ppb_jnlcntx = 0;
    if (ppb->ppb_dclflg & RSC_OPE_CREATE_PARTITION)
        (void)ERR_LOG(ZEB_STS_PRTJNLSTA, p_fdb->fdb_f_name, ppb->ppb_name);
    rsc__ppb_scan_step(ppb);
}

void rsc_PpbTxScanNext(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_prt_timer_data_t d{};
    if (data == nullptr || len < sizeof d)
        return;
    std::memcpy(&d, data, sizeof d);
    // The facility or the partition may have gone since the step was
    // queued; a krid names one partition (its slot's generation changes
    // when the slot is freed), and only one that still runs down goes on.
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(d.fac_id);
    rsc_ppb_t *ppb = p_fdb != nullptr ? rsc__find_ppb_by_krid(rsc_find_fad(p_fdb), d.krid) : nullptr;
    if (ppb == nullptr || ppb->ppb_pst != rsc_ps_rundown) {
        ZEB_TRACE(rsc__sbs, "rundown step of krid %X in facility %u: partition gone", (unsigned)d.krid,
                  (unsigned)d.fac_id);
        return;
    }
    rsc__ppb_scan_step(ppb);
}

rsc_ppb_t *rsc_next_ppb(rsc_fad_t *fad, uint32_t *ctx)
{
    return static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, ctx));
}

const char *rsc__ppb_name(const void *p)
{
    const auto *ppb = static_cast<const rsc_ppb_t *>(p);
    if (ppb == nullptr || ppb->ppb_name[0] == '\0')
        return "<call-out partition>";
    return ppb->ppb_name;
}

void rscprtn_set_partition_warning(rsc_ppb_t *ppb, uint32_t value)
{
    if (ppb->ppb_fdbptr != nullptr)
        ppb->ppb_fdbptr->fdb_cn_partition_warning = value;
    if (rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid))
        c->rsc_partition_warning = value;
}

/* ---- history ---- */

rsc_phr_t *rsc_AddPHR(rsc_fad_t *fad, const void *pjr, uint32_t len, const jnl_je_id_t *entry)
{
    // The record comes from a file: every count, offset and length is
    // checked against what was read before anything is taken from it.
    const char *why = nullptr;
    uint32_t tot = 0, n = 0, k = 0;
    uint32_t ksd_off = 0, low_off = 0, high_off = 0, lowtxt_off = 0, hightxt_off = 0;
    if (pjr == nullptr || len < RSC_PJR_FIXED_LEN) {
        why = "shorter than its fixed part";
    } else {
        tot = rsc__get32(pjr, RSC_PJR_OFF_TOTLEN);
        n = rsc__get32(pjr, RSC_PJR_OFF_NSEGS);
        k = rsc__get32(pjr, RSC_PJR_OFF_KEYLEN);
        ksd_off = rsc__get32(pjr, RSC_PJR_OFF_KSD);
        low_off = rsc__get32(pjr, RSC_PJR_OFF_LOW);
        high_off = rsc__get32(pjr, RSC_PJR_OFF_HIGH);
        lowtxt_off = rsc__get32(pjr, RSC_PJR_OFF_LOWTXT);
        hightxt_off = rsc__get32(pjr, RSC_PJR_OFF_HIGHTXT);
        const auto *b = static_cast<const uint8_t *>(pjr);
        auto inside = [&](uint64_t off, uint64_t size) { return off + size <= tot; };
        auto text_ok = [&](uint32_t off) { return off < tot && std::memchr(b + off, '\0', tot - off) != nullptr; };
        if (rsc__get32(pjr, RSC_PJR_OFF_VERSION) != RSC_PJR_VERSION)
            why = "of an unknown version";
        else if (rsc__get32(pjr, RSC_PJR_OFF_FIXLEN) != RSC_PJR_FIXED_LEN)
            why = "with a wrong fixed length";
        else if (tot < RSC_PJR_FIXED_LEN || tot > len)
            why = "longer than what was read";
        else if (n > RSC_KEY_MAX_DESCRIPTORS || k > RSC_KEY_MAX_KEYLEN)
            why = "with absurd key counts";
        else if (std::memchr(b + RSC_PJR_OFF_NAME, '\0', RSC_PPB_NAME_SIZE) == nullptr)
            why = "with an unterminated name";
        else if (n != 0 && (ksd_off < RSC_PJR_FIXED_LEN || !inside(ksd_off, 16ull * n) || !inside(low_off, k) ||
                            !inside(high_off, k)))
            why = "with its key range beyond its end";
        else if (!text_ok(lowtxt_off) || !text_ok(hightxt_off))
            why = "with its bound texts beyond its end";
    }
    rsc_krd_t krd{};
    if (why == nullptr && n != 0) {
        auto *ksd = static_cast<rsc_ksd_t *>(RDM_MALLOC(rsc__sbs, sizeof(rsc_ksd_t) * n));
        std::memcpy(ksd, static_cast<const uint8_t *>(pjr) + ksd_off, sizeof(rsc_ksd_t) * n);
        if (rsc_ksd_check(n, ksd) != ZEB_STS_OK || rsc_ksd_key_length(n, ksd) != k)
            why = "with bad key descriptors";
        else if (!zeb_sts_ok(rsc_krd_build(&krd, n, ksd, static_cast<const uint8_t *>(pjr) + low_off,
                                           static_cast<const uint8_t *>(pjr) + high_off)))
            why = "with a bad key range";
        RDM_FREE(rsc__sbs, ksd);
    }
    if (why != nullptr) {
        ZEB_TRACE(rsc__sbs, "partition record %u:%u of %s refused: %s", entry ? (unsigned)entry->entry_nr : 0u,
                  entry ? (unsigned)entry->record_1_location : 0u, rsc_fac_name(fad->fad_facid), why);
        return nullptr;
    }

    jnl_je_id_t zero{0, 0};
    const jnl_je_id_t *e = entry != nullptr ? entry : &zero;
    rsc_phr_t *phr = rsc__phr_by_entry(fad, e);
    if (phr == nullptr) {
        phr = rsc__CreatePHR(fad, e);
    } else {
        rsc__DestroyKrd(&phr->phr_krd);
        if (phr->phr_name != nullptr)
            RDM_FREE(rsc__sbs, phr->phr_name);
        phr->phr_name = nullptr;
    }
    phr->phr_krid = rsc__get32(pjr, RSC_PJR_OFF_KRID);
    phr->phr_version = rsc__get32(pjr, RSC_PJR_OFF_VERSION);
    phr->phr_creation_time = rsc__get32(pjr, RSC_PJR_OFF_CTIME);
    phr->phr_fdb = fad->fad_facid;
    const char *name = static_cast<const char *>(pjr) + RSC_PJR_OFF_NAME;
    size_t nlen = std::strlen(name);
    phr->phr_name = static_cast<char *>(RDM_MALLOC(rsc__sbs, nlen + 1));
    std::memcpy(phr->phr_name, name, nlen + 1);
    phr->phr_krd = krd;
    return phr;
}

rsc_phr_t *rsc_UpdatePhr(rsc_fad_t *fad, const jnl_je_id_t *entry, uint32_t remember)
{
    if (entry == nullptr || rsc__entry_zero(entry))
        return nullptr;
    rsc_phr_t *phr = rsc__phr_by_entry(fad, entry);
    if (phr == nullptr)
        phr = rsc__CreatePHR(fad, entry);
    phr->phr_txs_to_recover++;
    if (remember != 0)
        phr->phr_tx_remember_found = 1;
    return phr;
}

void rsc_PurgePhr(rsc_fad_t *fad)
{
    knl_net_full_id_t own;
    rsc__own_node(&own);
    bool deleted = false;
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx))) {
        if (phr->phr_txs_to_recover != 0 || phr->phr_ppb != nullptr)
            continue;
        if (!rsc__entry_zero(&phr->phr_journal_entry)) {
            rsc_krid_t krid = phr->phr_krid;
            uint32_t slot = RSC_KRID_SLOT(krid);
            if (krid != 0 && rsc_g.krid_table != nullptr && slot < rsc_g.max_partition &&
                rsc_g.krid_table[slot] == krid)
                rsc_unset_krid(krid);
            jnl_je_id_t e = phr->phr_journal_entry;
            (void)crm_jnl_delete(&e, CRM_JRC_PARTITION, &own);
            fad->fad_facid->fdb_cn_rsc_pjr_jnl_purge++;
            deleted = true;
        }
        rsc_FreePHR(phr);
    }
    if (deleted)
        crm_jnl_start_flush_node(&own);
    fad->fad_flags |= rsc_fad_jnl_up;
    fad->fad_flags &= ~(uint32_t)rsc_fad_jnl_failed;
    rsc__replay_open_events(fad);
}

void rsc_FreePHR(rsc_phr_t *phr)
{
    if (phr->phr_ppb != nullptr) {
        phr->phr_ppb->ppb_phr = nullptr;
        phr->phr_ppb = nullptr;
    }
    auto *fad = static_cast<rsc_fad_t *>(rdm_parent(phr));
    if (fad != nullptr && rdm_dtype(fad) == rsc_dt_fad && fad->fad_phr_index != nullptr)
        rdm_index_remove(fad->fad_phr_index, phr);
    if (phr->phr_name != nullptr)
        RDM_FREE(rsc__sbs, phr->phr_name);
    phr->phr_name = nullptr;
    rsc__DestroyKrd(&phr->phr_krd);
    RDM_DELETE(rsc__sbs, phr);
}

void rsc_ppb_free_fad_records(rsc_fad_t *fad)
{
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx)))
        rsc_FreePHR(phr);
    ctx = 0;
    while (auto *ppb = static_cast<rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &ctx))) {
        // Pending commands are answered as for a partition's deletion.
        uint32_t pctx = 0;
        while (auto *pnd = static_cast<rsc_ppb_pend_t *>(rdm_find(ppb, rsc_dt_ppb_pend, &pctx))) {
            (void)api_send_closed_msg(pnd->pnd_channel, 0, pnd->pnd_ipchdl, nullptr, ZEB_STS_PRTDELCAN);
            rsc_free_pnd(pnd);
            pctx = 0;
        }
        rsc__DestroyKrd(&ppb->ppb_krd);
        if (ppb->ppb_timer_id != 0)
            (void)tim_cancel_timer_id(ppb->ppb_timer_id);
        ppb->ppb_timer_id = 0;
        if (ppb->ppb_wait_master_timer != 0)
            (void)tim_cancel_timer_id(ppb->ppb_wait_master_timer);
        ppb->ppb_wait_master_timer = 0;
        if (ppb->ppb_rcv_fail_timer != 0)
            (void)tim_cancel_timer_id(ppb->ppb_rcv_fail_timer);
        ppb->ppb_rcv_fail_timer = 0;
    }
}

uint32_t rsc_find_phr_krid(ncf_fdb_t *p_fdb, const char *name, const jnl_je_id_t *entry)
{
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr)
        return 0;
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx))) {
        if (entry != nullptr && !rsc__entry_zero(entry) && jnl_je_id_equal(entry, &phr->phr_journal_entry))
            return phr->phr_krid;
        if (name != nullptr && phr->phr_name != nullptr && strcasecmp(name, phr->phr_name) == 0)
            return phr->phr_krid;
    }
    return 0;
}

rsc_phr_t *rsc_find_phr_by_krd(ncf_fdb_t *p_fdb, uint32_t nsegs, uint32_t keylen, const void *bytes)
{
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (auto *phr = static_cast<rsc_phr_t *>(rdm_find(fad, rsc_dt_phr, &ctx)))
        if (rsc__krd_equal(&phr->phr_krd, nsegs, keylen, bytes))
            return phr;
    return nullptr;
}

/* ---- record layouts (for SHOW and the dumps) ---- */

namespace {

#define RSC__PPB_PS_MEMBERS                                                                                      \
    "rsc_ps_wt_tr_ok,rsc_ps_wt_quorum,rsc_ps_lcl_rec,rsc_ps_lcl_rec_fail,rsc_ps_lcl_rec_icpl,rsc_ps_lcl_rec_cpl," \
    "rsc_ps_shd_rec,rsc_ps_shd_rec_fail,rsc_ps_shd_rec_icpl,rsc_ps_shd_rec_cpl,rsc_ps_catchup,rsc_ps_standby,"   \
    "rsc_ps_active,rsc_ps_pri_act,rsc_ps_sec_act,rsc_ps_remember,rsc_ps_no_servers,rsc_ps_rundown"

// The partition state is the one-field record rsc_prt_state_t, so that it
// is read as ppb_pst.prt_ps (SHOW PARTITION and SHOW SERVER request it so).
const char *const rsc__ppb_p[] = {
    "%ULppb_dclflg%ULppb_curflg%O(rsc_prt_state_t)ppb_pst%ULppb_seq_nr%ULppb_orig_seq_nr"
    "%Bppb_should_revert_pri%Bppb_bg_rec_comp%O(rsc_krid_t)ppb_krid%O(knl_net_full_id_t)ppb_rvy_be"
    "%O(rsc_tpsb_t)*ppb_master_tpsb%ULppb_access%O(rsc_krd_t)ppb_krd%O(ncf_fdb_t)*ppb_fdbptr"
    "%Bppb_remember_pending%64Cppb_name%ULppb_pjr_entry_nr%ULppb_pjr_record_1_location%O(rsc_phr_t)*ppb_phr",
    "%ULppb_jnlcntx%E(rsc_tx_active,rsc_tx_suspending,rsc_tx_suspended)ppb_tx_presentation_state"
    "%E(rsc_prt_fail_to_standby,rsc_prt_fail_to_shadow,rsc_prt_pre_v32_compatibilty)ppb_failover_policy"
    "%ULppb_rcvy_retry_count%32Cppb_rminame%O(utl_his_hdr_t)ppb_his%ULppb_txn_delay%Bppb_ignore_rec"
    "%ULppb_timer_id%ULppb_wait_master_timer%ULppb_rcv_fail_timer%SQppb_rcv_fail_us",
    ""};
const char *const rsc__tpsb_p[] = {"%O(ncf_ndb_t)*tpsb_ndbptr%E(" RSC__PPB_PS_MEMBERS
                                   ")tpsb_pst%O(rsc_ppb_t)*tpsb_ppbptr%O(knl_net_full_id_t)tpsb_rvy_be",
                                   ""};
const char *const rsc__phr_p[] = {
    "%ULphr_entry_nr%ULphr_record_1_location%C*phr_name%O(ncf_fdb_t)*phr_fdb%O(rsc_krid_t)phr_krid"
    "%O(rsc_krd_t)phr_krd%ULphr_version%SQphr_creation_time%ULphr_txs_to_recover%ULphr_tx_remember_found"
    "%O(rsc_ppb_t)*phr_ppb",
    ""};
const char *const rsc__actnq_p[] = {"%ULaq_sbs%ULaq_evtcod%O(rdm_optr_t)aq_msgptr%ULaq_msglen", ""};

} // namespace

void rsc_ppb_define_types(void)
{
    ddc_define_ds("rsc_ppb_t", rsc_dt_ppb, sizeof(rsc_ppb_t), alignof(rsc_ppb_t), 0, nullptr, "", rsc__ppb_p);
    ddc_define_ds("rsc_tpsb_t", rsc_dt_tpsb, sizeof(rsc_tpsb_t), alignof(rsc_tpsb_t), 0, nullptr, "", rsc__tpsb_p);
    ddc_define_ds("rsc_phr_t", rsc_dt_phr, sizeof(rsc_phr_t), alignof(rsc_phr_t), 0, nullptr, "", rsc__phr_p);
    ddc_define_ds("rsc_ppb_actnq_t", rsc_dt_ppb_actnq, sizeof(rsc_ppb_actnq_t), alignof(rsc_ppb_actnq_t), 0,
                  nullptr, "", rsc__actnq_p);
}
