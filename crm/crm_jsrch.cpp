// The engine's user of the journal access manager (dispatch code 15) and
// the search of a journal opened for recovery: the own journal at start-up
// or a failed back end's journal that this node took over.  The search
// walks the journal once, record by record, and leaves a TRB (with its
// BETB) for every transaction that still needs recovery and a TCB for
// every copy this node made as a shadow, so that recovery queries are
// answered from memory (crm_rans.cpp).  Transactions whose outcome the
// journal already holds are committed or aborted on the way.  The own
// journal's partition records go to the partition subsystem (rsc_AddPHR),
// its transactions are counted against them (rsc_UpdatePhr), and at the
// end the history is purged (rsc_PurgePhr, which also lets parked server
// opens run).
//
// One record is read per pass of the event loop (a 0-second timer of
// CRM_EVTNUM_TX_RCVY_FIND), so a long journal does not hold up the ACP.
// The timer carries the journal node and the facility's number, never the
// FRB's address: the FRB is looked up again at each step and may have been
// closed meanwhile.
//
// An entry that a TKB of this node holds (a transaction of the running back
// end, when the own journal is searched again) is the back end's, not
// recovery's: the search leaves it alone.
#include "crm/crm_int.h"

#include "crm/crm_rec.h"
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#ifdef ZEB_FAULT_INJECTION
#include "jnl/jam_int.h"
#endif

#include <cstdio>
#include <cstring>

namespace {

// Classes the search reads on the first opening of a journal, on a later
// one (no PREPARE records: their transactions were taken the first time),
// and in a foreign-TM journal.
constexpr uint32_t crm__classes_first = 0x20A0Bu;
constexpr uint32_t crm__classes_again = 0x2020Bu;
constexpr uint32_t crm__classes_ftm = 0x800u;
constexpr uint32_t crm__dtx_kinds = 0x400u | 0x800u;
// The abort of a transaction the journal says was aborted by its server,
// in its fatal severity form.
constexpr zeb_status_t crm__srv_aborted = (zeb_status_t)0xFF40009Au;

// How far a search has come: entries of the facility read so far, and the
// journal's live entries (of every facility) when the search started, so
// that a progress line can tell an operator how much is left.
struct crm__progress_t {
    uint32_t entries;
    uint32_t total;
};

// The step timer's data: which search, and how far it has come.
struct crm__step_ref_t {
    knl_net_full_id_t node;
    uint32_t fdb_id;
    crm__progress_t progress;
    uintptr_t fdb_addr;       /* compared only: finds the FRB of a facility gone */
};

bool crm__started;
uint8_t crm__data[CRM_JNL_MAX_DATA];
uint32_t crm__progress_every = CRM_JSRCH_PROGRESS_EVERY;

const char *crm__node_text(const knl_net_full_id_t *node, char *buf, size_t len)
{
    std::snprintf(buf, len, "%s", rsc_node_id_text(node));
    return buf;
}

bool crm__je_zero(const jnl_je_id_t &e)
{
    return e.entry_nr == 0 && e.record_1_location == 0;
}

bool crm__je_same(const jnl_je_id_t &a, const jnl_je_id_t &b)
{
    return a.entry_nr == b.entry_nr && a.record_1_location == b.record_1_location;
}

uint32_t crm__nr_trbs(crm_fr_block *frb)
{
    return crm_count_children(frb, crm_dt_tr_block);
}

bool crm__current_form(void)
{
    return env_get_node_counters()->crm_be_recovery_protocol > CRM_REC_PROTOCOL_V32;
}

void crm__arm(crm_fr_block *frb, const crm__progress_t &progress)
{
    crm__step_ref_t ref{};
    ref.node = frb->node_id;
    ref.fdb_id = frb->fac_id->fdb_id;
    ref.progress = progress;
    ref.fdb_addr = reinterpret_cast<uintptr_t>(frb->fac_id);
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_TX_RCVY_FIND, &ref, sizeof ref, 0, &frb->read_to_id);
}

// A TKB of this node on that entry of that journal: the running back end's.
bool crm__entry_is_live(const crm_tx_dx_t &txdx, const knl_net_full_id_t *node, const jnl_je_id_t &entry)
{
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(txdx.tx_id, &betb) || betb == nullptr)
        return false;
    uint32_t ctx = 0;
    while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx)))
        if (knl_net_compare_ids(&tkb->jnl_node_id, node) == KNL_NET_ID_SAME && crm__je_same(tkb->jnl_entry, entry))
            return true;
    return false;
}

// ---- distributed transactions ----
//
// Settling a branch with its resource manager needs the XA layer, which is
// not built.  The search does not guess: it counts the inquiry that could
// not be made, settles nothing, and marks a voted transaction's TRB
// prepared, so that the TRB machine refuses to let it go (and forget the
// branch) before the branch is settled.

void crm__no_resource_manager(crm_fr_block *frb, const char *what)
{
    frb->fac_id->fdb_cn_dtx_inquire_failure++;
    char n[256];
    ZEB_TRACE(crm__sbs, "journal of %s, facility %s: %s not done: no resource manager (not available yet)",
              crm__node_text(&frb->node_id, n, sizeof n), crm_fac_name(frb->fac_id, "-"), what);
}

void crm__end(crm_fr_block *frb, uint32_t entries)
{
    ncf_fdb_t *p_fdb = frb->fac_id;
    if ((frb->dtx_ope_flags & crm__dtx_kinds) != 0)
        crm_cleanup_stray_dtx_txns(frb);
    (void)jam_report_jnl_opened(&frb->node_id, p_fdb);
    char n[256];
    crm__node_text(&frb->node_id, n, sizeof n);
    ZEB_TRACE(crm__sbs, "journal search of %s ends after %u entries", n, (unsigned)entries);
    (void)ERR_LOG(ZEB_STS_JOUSEACOM, n, p_fdb->fdb_f_name, (int)crm__nr_trbs(frb));
    if (frb->own_node_jnl) {
        if (rsc_fad_t *fad = rsc_find_fad(p_fdb))
            rsc_PurgePhr(fad);
    }
}

void crm__update_phr(crm_fr_block *frb, const crm_jnl_record_hdr_t &hdr, bool remember)
{
    if (!frb->own_node_jnl || crm__je_zero(hdr.pjr_entry))
        return;
    if (rsc_fad_t *fad = rsc_find_fad(frb->fac_id))
        (void)rsc_UpdatePhr(fad, &hdr.pjr_entry, remember ? 1u : 0u);
}

// What crm_get_jnl_tx_state says of an entry.
struct crm__entry_state_t {
    uint32_t state, krid, first_kr_enq, nr_kr_enqs, nr_tx_enqs, csn, kr_state, forget, dtx, version;
};

void crm__delete_entry(crm_fr_block *frb, jnl_je_id_t entry)
{
    (void)crm_jnl_delete(&entry, CRM_JRC_ALL_TX, &frb->node_id);
    crm_jnl_start_flush_node(&frb->node_id);
}

// The foreign manager's PREPARE record gives a transaction its branch.
void crm__take_prepare(crm_be_tx_block *betb, const uint8_t *data, uint32_t dlen)
{
    crm_jrc_prepare_t prep{};
    if (dlen < offsetof(crm_jrc_prepare_t, xid_data)) {
        crm_anomaly("PREPARE record of %u bytes, its body needs %u", (unsigned)dlen,
                    (unsigned)offsetof(crm_jrc_prepare_t, xid_data));
        return;
    }
    std::memcpy(&prep, data, dlen < sizeof prep ? dlen : sizeof prep);
    crm_vreq_msg_data_t v;
    std::memcpy(&v, prep.vreq_data, sizeof v);
    char t[64];
    if (betb->vreq.msg.data.xid_formatid == -1) {
        betb->vreq.msg.data = v;
        std::memcpy(betb->vreq.xid_data, prep.xid_data, sizeof betb->vreq.xid_data);
        ZEB_TRACE(crm__sbs, "TX %s takes the XID of its PREPARE record (format %d)",
                  crm_tid_text(betb->tb_txdx.tx_id, t, sizeof t), (int)v.xid_formatid);
    } else if (betb->vreq.msg.data.xid_formatid != v.xid_formatid) {
        // The journal may come from another node: counted, never a stop.
        crm_anomaly("TX %s: PREPARE record's XID format %d differs from the transaction's %d",
                    crm_tid_text(betb->tb_txdx.tx_id, t, sizeof t), (int)v.xid_formatid,
                    (int)betb->vreq.msg.data.xid_formatid);
    }
    uint32_t blob = prep.bloblen;
    if (blob != 0 && blob <= CRM_PREPARE_BLOB_MAX && sizeof prep + (uint64_t)blob <= dlen &&
        rdm_first(betb, crm_dt_prepare_blob) == nullptr) {
        auto *b = static_cast<crm_prepare_blob_t *>(RDM_CREATE(crm__sbs, betb, crm_dt_prepare_blob));
        b->bloblen = blob;
        std::memcpy(b->blob, data + sizeof prep, blob);
    }
}

// The TRB's first steps once the search has taken its entry.
void crm__drive_trb(crm_tr_block *trb, const crm__entry_state_t &s, bool settled)
{
    crm_be_tx_block *betb = trb->betb_ptr;
    if (s.state == zeb_tx_jnl_exception) {
        trb->rvy_jnl_state = zeb_tx_jnl_exception;
        trb->kr_state = s.kr_state;
        return;
    }
    if (betb->state == crm_bts_abort) {
        (void)crmbe_set_trb_state(trb, zeb_tx_jnl_abort);
    } else if (betb->state == crm_bts_commit) {
        (void)crmbe_set_trb_state(trb, zeb_tx_jnl_commit);
    } else if (s.kr_state == crm_krs_pri_act && s.state == zeb_tx_jnl_voted) {
        // The shadow is gone with the node: the primary goes on alone.
        trb->kr_state = crm_krs_pri_lone;
        (void)crmbe_set_trb_state(trb, zeb_tx_jnl_voted);
    } else {
        trb->kr_state = s.kr_state;
    }
    if (settled) {
        uint32_t to = (s.kr_state == crm_krs_shd_rec || s.kr_state == crm_krs_sec_act) ? zeb_tx_jnl_sec_done
                      : s.kr_state == crm_krs_pri_lone                                ? zeb_tx_jnl_pri_done
                                                                                       : zeb_tx_jnl_done;
        (void)crmbe_set_trb_state(trb, to);
    }
    if (betb->tr_ndbptr == nullptr) {
        betb->crp_in_prg = 1;
        bool sec_finished = trb->kr_state == crm_krs_sec_act &&
                            (trb->rvy_jnl_state == zeb_tx_jnl_commit || trb->rvy_jnl_state == zeb_tx_jnl_done);
        if (!sec_finished)
            crmbe_send_tx_votes(betb, nullptr);
    }
    switch (trb->rvy_jnl_state) {
    case zeb_tx_jnl_voted:
        crmbe_check_vote_complete(&betb);
        if (betb != nullptr)
            crmbe_forget_tx_if_done(&betb);
        break;
    case zeb_tx_jnl_abort:
        crmbe_abort_tx(betb, crm__srv_aborted, trb->rsnsts);
        break;
    case zeb_tx_jnl_commit:
    case zeb_tx_jnl_done:
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_sec_done:
        crmbe_commit_tx(&betb);
        break;
    default:
        break;
    }
}

// One step: one record of the journal.  Returns false when the search has
// ended.
bool crm__step(crm_fr_block *frb, crm__progress_t *progress)
{
    const knl_net_full_id_t *node = &frb->node_id;
    ncf_fdb_t *p_fdb = frb->fac_id;
    frb->read_to_id = 0;
    jnl_je_id_t entry{0, 0};
    uint16_t recnr = 0;
    uint32_t cls = 0, dlen = 0;
    crm_tx_dx_t txdx{};
    crm_jnl_record_hdr_t hdr{};
    zeb_status_t sts = crm_jnl_read_next(&frb->read_ctxt, &entry, &recnr, p_fdb->fdb_f_name, frb->read_jrc_class,
                                         &cls, &txdx, node, &hdr, crm__data, &dlen);
    if (!zeb_sts_ok(sts)) {
        if (!zeb_sts_same(sts, JNL_STS_RNF))
            ZEB_TRACE(crm__sbs, "journal search ends on status 0x%08x", (unsigned)sts);
        crm__end(frb, progress->entries);
        return false;
    }
    if (recnr == 1 || cls == CRM_JRC_PARTITION) {
        ++progress->entries;
        if (crm__progress_every != 0 && progress->entries % crm__progress_every == 0) {
            char n[256];
            (void)ERR_LOG(CRM_STS_JOUSEAPROG, crm__node_text(node, n, sizeof n), p_fdb->fdb_f_name,
                          (unsigned)progress->entries, (unsigned)progress->total, (unsigned)crm__nr_trbs(frb));
        }
    }
    if (cls == CRM_JRC_PARTITION) {
        if (frb->own_node_jnl) {
            if (rsc_fad_t *fad = rsc_find_fad(p_fdb)) {
                p_fdb->fdb_cn_rsc_pjr_jnl_read++;
                (void)rsc_AddPHR(fad, crm__data, dlen, &entry);
            }
        }
        return true;
    }
    // Each entry is taken at its first ENQ or at its other searched records.
    if (cls == CRM_JRC_ENQ && recnr != 1)
        return true;
    if (crm__entry_is_live(txdx, node, entry)) {
        crm__update_phr(frb, hdr, true);
        return true;
    }
    crm__entry_state_t s{};
    s.state = crm_get_jnl_tx_state(node, &entry, &s.krid, &s.first_kr_enq, &s.nr_kr_enqs, &s.nr_tx_enqs, &s.csn,
                                   &s.kr_state, &s.forget, &s.dtx, &s.version);
    bool settled = false;
    bool dtx = (s.dtx & crm__dtx_kinds) != 0;
    if (dtx && s.state != zeb_tx_jnl_sending)
        crm__no_resource_manager(frb, "inquiry of a branch's state");
    char t[64], n[256];
    if (s.state == zeb_tx_jnl_sending) {
        ZEB_TRACE(crm__sbs, "deleting incomplete part-TX %s %s", crm_tid_text(txdx.tx_id, t, sizeof t),
                  crm__node_text(node, n, sizeof n));
        crm__delete_entry(frb, entry);
        return true;
    }
    bool current = crm__current_form();
    if (s.forget) {
        crmbe_check_jnl_record_version(frb, s.version);
        if (current && s.kr_state == crm_krs_shd_rec && crmbe_frb_has_shd_rec_trb(frb, s.krid)) {
            crm_tr_block *trb = nullptr;
            bool had = false;
            crm_be_tx_block *old = nullptr;
            had = crmbe_find_betb(txdx.tx_id, &old) && old != nullptr && crmbe_find_trb(old, node, &entry) != nullptr;
            if (crmbe_create_trb_from_jnl(&txdx, frb, s.first_kr_enq, &entry, &trb, s.krid, s.state)) {
                trb->pjr_entry = hdr.pjr_entry;
                trb->rvy_jnl_state = s.state;
                trb->enqs_from_tr = s.nr_kr_enqs;
                trb->commit_seq_nr = s.csn;
                trb->kr_state = crm_krs_shd_rec;
                trb->betb_ptr->nr_tx_enqs = s.nr_tx_enqs;
                if (had)
                    crmbe_dump_betb(trb->betb_ptr);
            }
        }
        crm__update_phr(frb, hdr, s.kr_state != crm_krs_shd_rec);
        return true;
    }
    if (current && s.kr_state == crm_krs_shd_rec && s.state == zeb_tx_jnl_pri_done) {
        bool have = false;
        uint32_t ctx = 0;
        while (auto *c = static_cast<crm_tx_copy_t *>(rdm_find(frb, crm_dt_tx_copy, &ctx)))
            if (std::memcmp(c->txdx.tx_id, txdx.tx_id, sizeof txdx.tx_id) == 0)
                have = true;
        if (!have) {
            crm_tx_copy_t *tcb = crmbe_create_tcb(nullptr, frb, nullptr);
            tcb->rec_krid = CRM_KRID_KIND(s.krid) == CRM_KIND_PARTITION
                                ? CRM_KRID_WITH_KIND(s.krid, CRM_KIND_ENGINE_PARTITION)
                                : s.krid;
            tcb->txdx = txdx;
            tcb->nr_kr_enqs = s.nr_kr_enqs;
            tcb->enqs_from_tr = s.nr_kr_enqs;
            tcb->jnl_state = zeb_tx_jnl_pri_done;
            tcb->first_enq_nr = s.first_kr_enq;
            tcb->copy_jnl_entry = entry;
            tcb->copy_jnl_pjr_entry = hdr.pjr_entry;
            tcb->commit_seq_nr = s.csn;
            tcb->nr_tx_enqs = s.nr_tx_enqs;
            tcb->invocation = crm_retry;
        }
        return true;
    }
    bool take = cls == CRM_JRC_ABORT || cls == CRM_JRC_PREPARE;
    if (cls == CRM_JRC_VOTE && dlen >= offsetof(crm_vote_msg_data_t, commit_seq_nr) + 4) {
        crm_vote_msg_data_t v{};
        std::memcpy(&v, crm__data, dlen < sizeof v ? dlen : sizeof v);
        take = v.commit_seq_nr == s.csn;
    }
    if (!take)
        return true;
    crm_tr_block *trb = nullptr;
    if (!crmbe_create_trb_from_jnl(&txdx, frb, s.first_kr_enq, &entry, &trb, s.krid, s.state))
        return true;
    crmbe_check_jnl_record_version(frb, s.version);
    crm__update_phr(frb, hdr, s.kr_state == crm_krs_pri_lone);
    trb->pjr_entry = hdr.pjr_entry;
    trb->rvy_jnl_state = s.state;
    trb->enqs_from_tr = s.nr_kr_enqs;
    trb->commit_seq_nr = s.csn;
    trb->betb_ptr->nr_tx_enqs = s.nr_tx_enqs;
    if (cls == CRM_JRC_PREPARE)
        crm__take_prepare(trb->betb_ptr, crm__data, dlen);
    if (dtx && s.state == zeb_tx_jnl_voted)
        trb->dtx_prepared = 1;
    crm__drive_trb(trb, s, settled);
    return true;
}

void crm__open(const knl_net_full_id_t *node, ncf_fdb_t *p_fdb, bool ftm)
{
    crm_fr_block *frb = nullptr;
    zeb_status_t sts = crmbe_create_frb(node, p_fdb, &frb);
    if (!zeb_sts_ok(sts)) {
        char n[256];
        ZEB_TRACE(crm__sbs, "open of the journal of %s failed, status 0x%08x", crm__node_text(node, n, sizeof n),
                  (unsigned)sts);
        jam_report_jnl_open_failed(node, p_fdb, sts);
        return;
    }
    char n[256];
    (void)ERR_LOG(ZEB_STS_COMJOUSEA, crm__node_text(&frb->node_id, n, sizeof n), p_fdb->fdb_f_name);
    if (frb->read_to_id != 0) {
        // Opened again: the search starts over.
        (void)tim_cancel_timer_id(frb->read_to_id);
        frb->read_to_id = 0;
    }
    if (ftm)
        frb->read_jrc_class = crm__classes_ftm;
    else
        frb->read_jrc_class = frb->read_jrc_class == 0 ? crm__classes_first : crm__classes_again;
    frb->read_ctxt = 0;
    if (!ftm)
        crmbe_set_dtx_info(frb);
    crm__progress_t progress{0, crm_jnl_entry_count(&frb->node_id)};
    if (crm__step(frb, &progress))
        crm__arm(frb, progress);
}

} // namespace

void crmbe_find_tx_to_recover_now(uint32_t, uint32_t, void *data, uint32_t len)
{
    crm__step_ref_t ref;
    if (data == nullptr || len < sizeof ref)
        return;
    std::memcpy(&ref, data, sizeof ref);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(ref.fdb_id);
    if (p_fdb == nullptr) {
        // The facility went without closing the journal for it: its FRB
        // (found by the old address, never read through it) goes now.
        uint32_t ctx = 0;
        while (auto *frb = static_cast<crm_fr_block *>(rdm_find(nullptr, crm_dt_fr_block, &ctx)))
            if (reinterpret_cast<uintptr_t>(frb->fac_id) == ref.fdb_addr &&
                knl_net_compare_ids(&frb->node_id, &ref.node) == KNL_NET_ID_SAME) {
                frb->read_to_id = 0;
                crmbe_close_frb(frb);
                break;
            }
        return;
    }
    crm_fr_block *frb = crmbe_find_frb(&ref.node, p_fdb);
    if (frb == nullptr)
        return; // closed meanwhile
    if (crm__step(frb, &ref.progress))
        crm__arm(frb, ref.progress);
}

bool crmbe_create_trb_from_jnl(const crm_tx_dx_t *txdx, crm_fr_block *frb, uint32_t first_enq,
                               const jnl_je_id_t *entry, crm_tr_block **trb, uint32_t krid, uint32_t jnl_state)
{
    *trb = nullptr;
    crm_be_tx_block *betb = nullptr;
    if (crmbe_find_or_create_betb(frb->fac_id, &betb, txdx) == 0 && betb->state == crm_bts_commit &&
        jnl_state == zeb_tx_jnl_abort) {
        // A part aborted in this journal of a transaction committed here:
        // the commit stands, the part is reported and its entry goes.
        char n[256];
        (void)ERR_LOG(ZEB_STS_INCONSRCVYTX, (unsigned)first_enq, crm__node_text(&frb->node_id, n, sizeof n),
                      crm_fac_name(frb->fac_id, ""), (unsigned)betb->nr_tx_enqs, betb->crp_in_prg ? 'T' : 'F',
                      betb->forget_in_prg ? 'T' : 'F');
        crm_log_tx_status(ZEB_STS_IGNREJACCEPTTX, &betb->tb_txdx);
        crm__delete_entry(frb, *entry);
        return false;
    }
    return crmbe_create_trb(betb, &frb->node_id, krid, first_enq, entry, trb);
}

namespace {
// Calls fn with the entry of every DTX_INFO record of the FRB's journal.
template <typename Fn> void crm__each_dtx_info(crm_fr_block *frb, Fn fn)
{
    uint32_t ctx = 0;
    jnl_je_id_t entry{0, 0};
    uint16_t recnr = 0;
    uint32_t cls = 0, dlen = 0;
    crm_jnl_record_hdr_t hdr{};
    while (zeb_sts_ok(crm_jnl_read_next(&ctx, &entry, &recnr, frb->fac_id->fdb_f_name, CRM_JRC_DTX_INFO, &cls,
                                        nullptr, &frb->node_id, &hdr, nullptr, &dlen)))
        fn(entry);
}
} // namespace

void crmbe_set_dtx_info(crm_fr_block *frb)
{
    crm__each_dtx_info(frb, [frb](const jnl_je_id_t &entry) {
        uint32_t flag = 0;
        uint8_t log_id[16]{};
        crm_get_jnl_dtx_info(&frb->node_id, &entry, &flag, log_id);
        frb->dtx_ope_flags |= flag;
        if (flag != 0)
            std::memcpy(frb->dtx_log_id, log_id, sizeof frb->dtx_log_id);
    });
}

void crmbe_remove_dtx_info(crm_fr_block *frb)
{
    crm__each_dtx_info(frb, [frb](jnl_je_id_t entry) {
        (void)crm_jnl_delete(&entry, CRM_JRC_DTX_INFO, &frb->node_id);
        crm_jnl_start_flush_node(&frb->node_id);
    });
}

void crm_cleanup_stray_dtx_txns(crm_fr_block *frb)
{
    // The stray branches of the journal's log cannot be rolled back without
    // the resource managers: the DTX_INFO records stay, so that the next
    // search (with the XA layer) still knows the log.
    crm__no_resource_manager(frb, "roll-back of stray branches");
}

zeb_status_t crm_jam_event_handler(jam_evt_code_t code, const knl_net_full_id_t *node, ncf_fdb_t *p_fdb)
{
    char n[256];
    ZEB_TRACE(crm__sbs, "journal event %s for %s", code <= OPEN_FTM_JNL ? jam_evt_code_names[code] : "?",
              node != nullptr ? crm__node_text(node, n, sizeof n) : "-");
    if (node == nullptr || p_fdb == nullptr)
        return ZEB_STS_OK;
    switch (code) {
    case JNL_UP: {
        // The journal node is back: the done writes it did not answer go again.
        bool current = true;
        uint32_t kctx = 0;
        while (auto *krb = static_cast<crm_kr_block *>(rdm_find(nullptr, crm_dt_kr_block, &kctx))) {
            if (krb->fac_id != p_fdb)
                continue;
            current = krb->rec_be_version >= CRM_REC_VERSION_CURRENT;
            for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
                crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
                if (!tkb->rec_done_write_in_prg || knl_net_compare_ids(&tkb->jnl_node_id, node) != KNL_NET_ID_SAME)
                    continue;
                zeb_status_t sts = current ? crmbe_send_rec_query(rqm_write_jnl, krb, tkb)
                                           : crmbe_send_v32_rec_query(rqm_write_jnl_v32, krb, tkb);
                if (!zeb_sts_ok(sts))
                    ZEB_TRACE(crm__sbs, "done write of key range 0x%08x not sent again (0x%08x)",
                              (unsigned)krb->kr_id, (unsigned)sts);
            }
        }
        break;
    }
    case OPEN_JNL:
        crm__open(node, p_fdb, false);
        break;
    case OPEN_FTM_JNL:
        crm__open(node, p_fdb, true);
        break;
    case CLOSE_JNL:
        if (crm_fr_block *frb = crmbe_find_frb(node, p_fdb))
            crmbe_close_frb(frb);
        break;
    default:
        break; // JNL_DOWN
    }
    return ZEB_STS_OK;
}

zeb_status_t crm_jam_startup(void)
{
    if (env_get_process_role() != env_role_acp)
        return ZEB_STS_OK;
    crm_jnl_first_use();
    if (!crm__started) {
        (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_TX_RCVY_FIND, crmbe_find_tx_to_recover_now,
                            "env_sbs_crm CRM_EVTNUM_TX_RCVY_FIND");
        crm__started = true;
    }
    return jam_declare(JAM_DSP_CODE_ENGINE, crm_jam_event_handler, crm_jam_query_dispatch, crm_jam_response_dispatch);
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_release_jam_user(void)
{
    while (auto *frb = static_cast<crm_fr_block *>(rdm_first(nullptr, crm_dt_fr_block)))
        crmbe_close_frb(frb);
    jam_msg_test_undeclare(JAM_DSP_CODE_ENGINE);
}

void crm_test_set_search_progress_every(uint32_t n)
{
    crm__progress_every = n == 0 ? CRM_JSRCH_PROGRESS_EVERY : n;
}
#endif
