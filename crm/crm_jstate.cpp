// The journal state of a transaction on a key range, worked out from its
// journal entry alone: recovery, SET TRANSACTION and the partition layer
// ask for it when no block of the transaction is left in memory.
//
// The records are read in entry order and later records override earlier
// ones.  The journal is outside input here (a file that may come from
// another node or an older release): a record whose body is too short for
// its class, or a DTX_INFO record that cannot be read, is counted as an
// anomaly and changes nothing; it never stops the ACP.
#include "crm/crm_jstate.h"

#include "ncf/ncf.h"
#include "rsc/rsc.h"
#include "runtime/err.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Read buffer of the walks (one at a time, in the event loop).
uint8_t crm__jst_buf[CRM_JNL_MAX_DATA];

// The bytes a record body must have for the fields the walk reads.
constexpr uint32_t crm__enq_need = sizeof(crm_enq_msg_data_t);
constexpr uint32_t crm__vote_need = offsetof(crm_vote_msg_data_t, kr_state) + 1;
constexpr uint32_t crm__prepare_need = offsetof(crm_jrc_prepare_t, vreq_data) + sizeof(uint32_t);
static_assert(crm__vote_need == 25 && crm__prepare_need == 12);

// The key range a VOTE record names: the one of the entry's partition
// record when the facility still has it, otherwise the vote's own id with
// the engine's kind 5 shown as the partition's kind 1.
uint32_t crm__vote_krid(const crm_jnl_record_hdr_t *hdr, uint32_t vote_krid, const knl_net_full_id_t *node)
{
    char fac[sizeof hdr->fac_name + 1];
    std::memcpy(fac, hdr->fac_name, sizeof hdr->fac_name);
    fac[sizeof hdr->fac_name] = '\0';
    ncf_fdb_t *fdb = ncf_find_fdb_by_name(fac);
    uint32_t krid = fdb != nullptr ? rsc_find_phr_krid(fdb, nullptr, &hdr->pjr_entry) : 0;
    if (krid != 0)
        return krid;
    ncf_ndb_t *ndb = nullptr;
    if (node != nullptr && !zeb_sts_ok(ncf_find_ndb_by_id(node, &ndb)))
        ndb = nullptr;
    const char *name = node == nullptr ? "own" : ndb != nullptr ? crm_ndb_name(ndb) : "?";
    ZEB_TRACE(crm__sbs, "no PHR for CRM KRID 0x%08" PRIx32 " in %s JNL, PJR entry %" PRIu32 " %" PRIu32 ", %s",
              vote_krid, name, hdr->pjr_entry.entry_nr, hdr->pjr_entry.record_1_location, fac);
    if (CRM_KRID_KIND(vote_krid) == CRM_KIND_ENGINE_PARTITION)
        return CRM_KRID_WITH_KIND(vote_krid, CRM_KIND_PARTITION);
    return vote_krid;
}

} // namespace

void crm_jstate_begin(crm_jstate_walk_t *w, uint32_t commit_seq_nr)
{
    std::memset(w, 0, sizeof *w);
    w->state = zeb_tx_jnl_sending;
    w->first_kr_enq = 0xFFFFFFFFu;
    w->kr_state = crm_krs_active;
    w->commit_seq_nr = commit_seq_nr;
    w->no_enq_yet = true;
    w->next_recnr = 0;
    w->mask = CRM_JRC_ALL_TX;
}

void crm_jstate_record(crm_jstate_walk_t *w, uint32_t jrc_class, uint16_t recnr, const crm_jnl_record_hdr_t *hdr,
                       const void *data, uint32_t dlen, const knl_net_full_id_t *node)
{
    w->next_recnr = (uint16_t)(recnr + 1);
    const auto *b = static_cast<const uint8_t *>(data);
    uint32_t need = jrc_class == CRM_JRC_ENQ ? crm__enq_need
                    : jrc_class == CRM_JRC_VOTE ? crm__vote_need
                    : jrc_class == CRM_JRC_PREPARE ? crm__prepare_need
                                                   : 0;
    // The ENQ records come first, numbered from 1: the first record that is
    // not one tells how many there were, whatever its body holds.
    if (w->nr_kr_enqs == 0 && jrc_class != CRM_JRC_ENQ)
        w->nr_kr_enqs = recnr != 0 ? (uint32_t)recnr - 1 : 0;
    if (dlen < need) {
        crm_anomaly("journal record %u of class 0x%x has %u data bytes, its body needs %u", (unsigned)recnr,
                    (unsigned)jrc_class, (unsigned)dlen, (unsigned)need);
        return;
    }

    switch (jrc_class) {
    case CRM_JRC_ENQ: {
        crm_enq_msg_data_t enq;
        std::memcpy(&enq, b, sizeof enq);
        w->krid = enq.kr_id;
        w->first_kr_enq = enq.first_kr_enq;
        w->no_enq_yet = false;
        // The first ENQ says all the walk needs of them: the other records
        // are read from the start without the ENQs.
        w->next_recnr = 0;
        w->mask = CRM_JRC_ALL_TX & ~(uint32_t)CRM_JRC_ENQ;
        return;
    }
    case CRM_JRC_VOTE: {
        crm_vote_msg_data_t vote{};
        std::memcpy(&vote, b, dlen < sizeof vote ? dlen : sizeof vote);
        w->first_kr_enq = vote.first_kr_enq;
        w->krid = crm__vote_krid(hdr, vote.kr_id, node);
        w->nr_tx_enqs = vote.nr_tx_enqs;
        w->commit_seq_nr = vote.commit_seq_nr;
        w->kr_state = vote.kr_state;
        w->dtx_ope_flag = vote.dtx_ope_flag;
        // A vote whose ENQs are gone was followed through (the ENQs go at
        // done); one whose key range held every message of the transaction
        // decided the outcome with its accept.
        if (w->no_enq_yet)
            w->state = zeb_tx_jnl_done;
        else if (vote.nr_tx_enqs == w->nr_kr_enqs)
            w->state = zeb_tx_jnl_commit;
        else
            w->state = zeb_tx_jnl_voted;
        return;
    }
    case CRM_JRC_ABORT:
        w->state = zeb_tx_jnl_abort;
        return;
    case CRM_JRC_PREPARE: {
        crm_jrc_prepare_t prep{};
        std::memcpy(&prep, b, dlen < sizeof prep ? dlen : sizeof prep);
        w->krid = prep.kr_id;
        w->first_kr_enq = prep.vreq_data[0];
        w->nr_tx_enqs = prep.vreq_data[0];
        w->nr_kr_enqs = 1;
        w->commit_seq_nr = 0;
        w->state = zeb_tx_jnl_prepare;
        return;
    }
    default:
        break;
    }
    if (w->state == zeb_tx_jnl_done)
        return;
    // Records after the vote, unless the vote already showed the
    // transaction finished; a forget leaves the state as it is and only
    // says so.
    struct later_t {
        uint32_t jrc_class;
        uint32_t state;
        bool forget;
    };
    static constexpr later_t later[] = {
        {CRM_JRC_COMMIT, zeb_tx_jnl_commit, false},       {CRM_JRC_PRI_DONE, zeb_tx_jnl_pri_done, false},
        {CRM_JRC_SEC_DONE, zeb_tx_jnl_sec_done, false},   {CRM_JRC_PRI_FORGET, 0, true},
        {CRM_JRC_EXCEPTION, zeb_tx_jnl_exception, false}, {CRM_JRC_DEFERRED, zeb_tx_jnl_deferred, false},
    };
    for (const later_t &l : later) {
        if (l.jrc_class != jrc_class)
            continue;
        if (l.forget)
            w->forget = 1;
        else
            w->state = l.state;
        return;
    }
}

void crm_jstate_end(crm_jstate_walk_t *w)
{
    // A back-end call-out key range has no first message of its own.
    if (CRM_KRID_KIND(w->krid) == CRM_KIND_TR_CALLOUT)
        w->first_kr_enq = 0;
}

int crm_jstate_dtx_body(const void *data, uint32_t dlen, uint32_t *dtx_ope_flag, uint8_t dtx_log_id[16])
{
    *dtx_ope_flag = 0;
    std::memset(dtx_log_id, 0, 16);
    if (data == nullptr || dlen < sizeof(crm_dtx_info_data_t)) {
        crm_anomaly("DTX_INFO record with %u data bytes", (unsigned)dlen);
        return 0;
    }
    crm_dtx_info_data_t d;
    std::memcpy(&d, data, sizeof d);
    static const uint8_t zero[sizeof d.dtx_log_id] = {};
    if (std::memcmp(d.dtx_log_id, zero, sizeof zero) == 0) {
        crm_anomaly("DTX_INFO record without a log id");
        return 0;
    }
    *dtx_ope_flag = d.dtx_ope_flag;
    std::memcpy(dtx_log_id, d.dtx_log_id, sizeof d.dtx_log_id);
    return 1;
}

uint32_t crm_get_jnl_tx_state(const knl_net_full_id_t *node, const jnl_je_id_t *entry, uint32_t *krid,
                              uint32_t *first_kr_enq, uint32_t *nr_kr_enqs, uint32_t *nr_tx_enqs,
                              uint32_t *commit_seq_nr, uint32_t *kr_state, uint32_t *forget, uint32_t *dtx_ope_flag,
                              uint32_t *version)
{
    crm_jstate_walk_t w;
    crm_jstate_begin(&w, commit_seq_nr != nullptr ? *commit_seq_nr : 0);
    // Each record is read at most once, and the ENQ restart happens once:
    // the walk ends after the last record number a journal can hold.
    for (uint32_t reads = 0; reads <= 0x10001u; reads++) {
        uint16_t r = w.next_recnr;
        uint32_t cls = w.mask;
        uint32_t dlen = 0, ver = 0;
        crm_jnl_record_hdr_t hdr;
        if (!zeb_sts_ok(crm_jnl_read(entry, &r, &cls, node, &hdr, crm__jst_buf, &dlen, &ver)))
            break;
        if (version != nullptr)
            *version = ver;
        // A record read by number may be of a class the walk does not take
        // now (an ENQ after the restart): it is passed over.
        if ((cls & w.mask) == 0)
            w.next_recnr = (uint16_t)(r + 1);
        else
            crm_jstate_record(&w, cls, r, &hdr, crm__jst_buf, dlen, node);
        // Past the last number a record can have (only the ENQ restart
        // goes back to 0 on purpose).
        if (r == 0xFFFFu && cls != CRM_JRC_ENQ)
            break;
    }
    crm_jstate_end(&w);
    if (krid != nullptr)
        *krid = w.krid;
    if (first_kr_enq != nullptr)
        *first_kr_enq = w.first_kr_enq;
    if (nr_kr_enqs != nullptr)
        *nr_kr_enqs = w.nr_kr_enqs;
    if (nr_tx_enqs != nullptr)
        *nr_tx_enqs = w.nr_tx_enqs;
    if (commit_seq_nr != nullptr)
        *commit_seq_nr = w.commit_seq_nr;
    if (kr_state != nullptr)
        *kr_state = w.kr_state;
    if (forget != nullptr)
        *forget = w.forget;
    if (dtx_ope_flag != nullptr)
        *dtx_ope_flag = w.dtx_ope_flag;
    return w.state;
}

void crm_get_jnl_dtx_info(const knl_net_full_id_t *node, const jnl_je_id_t *entry, uint32_t *dtx_ope_flag,
                          uint8_t dtx_log_id[16])
{
    uint16_t r = 0;
    uint32_t cls = CRM_JRC_DTX_INFO;
    uint32_t dlen = 0;
    crm_jnl_record_hdr_t hdr;
    zeb_status_t sts = crm_jnl_read(entry, &r, &cls, node, &hdr, crm__jst_buf, &dlen, nullptr);
    if (!zeb_sts_ok(sts)) {
        *dtx_ope_flag = 0;
        std::memset(dtx_log_id, 0, 16);
        crm_anomaly("DTX_INFO record of entry %u %u not read: 0x%08x", (unsigned)entry->entry_nr,
                    (unsigned)entry->record_1_location, (unsigned)sts);
        return;
    }
    (void)crm_jstate_dtx_body(crm__jst_buf, dlen, dtx_ope_flag, dtx_log_id);
}
