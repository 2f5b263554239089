// The journal state of a TKB: what the back end's journal holds about a
// transaction on one key range (messages, vote, outcome, done), the one
// place where it changes, the records each change writes or deletes, the
// commit sequence number given at the vote, what follows a journal flush,
// and the steps of a TKB of an outside transaction manager.
//
// The rule that everything here serves: a vote leaves this node only after
// its VOTE record is on disk, so that a commit (the router's, or our own
// when one key range holds the whole transaction) is never known to anyone
// before the journal can prove the vote.  Messages, on the other hand, go
// to servers as soon as their ENQ record is written: the vote flush covers
// them.
#include "crm/crm_be_vote_int.h"

#include "api/api_msg.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr uint32_t crm__dtx_managed = 0xC00; // KOLVANE_MANAGED | XA_MANAGED

// What a transition does (crm_be_jst transition table).
enum crm__jst_action_t : uint8_t {
    jsa_ignore = 0,   // traced and dropped
    jsa_nothing,      // allowed, nothing to do
    jsa_enq,          // write_enq_to_jnl
    jsa_vote,         // write_vote_to_jnl
    jsa_ftm_vote,     // foreign-TM vote after prepared
    jsa_vote_other,   // voted asked in a later state: silent on a secondary
    jsa_commit,
    jsa_abort,
    jsa_done,         // crmbe_tkb_jnl_done with done
    jsa_pri_done,
    jsa_sec_done,
    jsa_exception,
    jsa_prepare,
    jsa_prepared,
};

constexpr uint32_t crm__nstates = 12;
using crm__jst_row_t = crm__jst_action_t[crm__nstates];

// [new state][current state].  Order of states: sending voted commit abort
// done pri_done sec_done pri_forget exception deferred prepare prepared.
#define I jsa_ignore
constexpr crm__jst_row_t crm__jst_table[crm__nstates] = {
    /* sending */ {jsa_enq, I, I, I, I, I, I, I, I, I, I, I},
    /* voted */
    {jsa_vote, jsa_vote_other, jsa_vote_other, jsa_vote_other, jsa_vote_other, jsa_vote_other, jsa_vote_other,
     jsa_vote_other, jsa_vote_other, jsa_vote_other, jsa_vote_other, jsa_ftm_vote},
    /* commit */ {I, jsa_commit, jsa_commit, I, I, I, I, I, jsa_commit, I, I, I},
    /* abort */ {jsa_abort, jsa_abort, I, jsa_abort, I, I, I, I, I, I, jsa_abort, jsa_abort},
    /* done */ {I, jsa_done, jsa_done, I, I, jsa_done, jsa_done, I, jsa_done, I, I, I},
    /* pri_done */ {I, jsa_pri_done, jsa_pri_done, I, I, I, jsa_done, I, I, I, I, I},
    /* sec_done */ {I, jsa_sec_done, jsa_sec_done, I, I, jsa_done, I, I, I, I, I, I},
    /* exception */ {I, jsa_exception, jsa_exception, I, I, jsa_exception, jsa_exception, I, I, I, I, I},
    /* pri_forget */ {jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing,
                      jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing},
    /* deferred */ {jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing,
                    jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing, jsa_nothing},
    /* prepare */ {jsa_prepare, jsa_prepare, jsa_prepare, jsa_prepare, jsa_prepare, jsa_prepare, jsa_prepare,
                   jsa_prepare, jsa_prepare, jsa_prepare, jsa_prepare, jsa_prepare},
    /* prepared */ {jsa_prepared, jsa_prepared, jsa_prepared, jsa_prepared, jsa_prepared, jsa_prepared,
                    jsa_prepared, jsa_prepared, jsa_prepared, jsa_prepared, jsa_prepared, jsa_prepared},
};
#undef I
// The rows above are listed in this order of new states.
constexpr uint32_t crm__jst_row_of[crm__nstates] = {0, 1, 2, 3, 4, 5, 6, 8, 7, 9, 10, 11};
static_assert(zeb_tx_jnl_exception == 8 && zeb_tx_jnl_pri_forget == 7 && zeb_tx_jnl_prepared == 11);

const char *crm__tid(const crm_tx_kr_block *tkb, char *buf, size_t len)
{
    return crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, buf, len);
}

bool crm__is_ftm(const crm_tx_kr_block *tkb)
{
    return tkb->krb_ptr != nullptr && CRM_KRID_KIND(tkb->krb_ptr->kr_id) == CRM_KIND_FTM;
}

// One record of the TKB's entry, with the BETB's descriptor and the key
// range's history entry.  Key ranges without a journal keep it in memory
// (crm_jnl_writeEx decides by the TKB).
zeb_status_t crm__write(crm_tx_kr_block *tkb, uint32_t jrc_class, const void *data)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    return crm_jnl_writeEx(crm_fac_name(betb->fac_id, ""), &tkb->jnl_entry, &betb->tb_txdx, jrc_class,
                           &tkb->krb_ptr->jnl_pjr_entry, &tkb->jnl_node_id, data, tkb);
}

bool crm__uses_journal(const crm_tx_kr_block *tkb)
{
    return tkb->krb_ptr->use_journal != 0;
}

// A record that could not be written: the transaction cannot be kept, so
// it is aborted with the journal's status (the facility counts the reject).
void crm__write_failed(crm_tx_kr_block *tkb, zeb_status_t sts)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    if (betb->fac_id != nullptr)
        betb->fac_id->fdb_cn_crmbe_tx_rejects++;
    crm_log_tx_status(sts, &betb->tb_txdx);
    if (betb->state == crm_bts_commit) {
        // The outcome is already decided (only a read-only TKB votes during
        // a commit): an abort now would contradict it.
        char t[64];
        ZEB_TRACE(crm__sbs, "jnl write failure %d ignored for committed TX %s", (int)sts, crm__tid(tkb, t, sizeof t));
        return;
    }
    crmbe_abort_tx(betb, sts, 0);
}

// A prepared XA branch found by the resource managers' recovery is settled
// at the TKB's next journal state.  This build has no XA layer that could be
// asked (no resource manager is ever driven), so the mark only goes.
void crm__settle_dtx(crm_tx_kr_block *tkb, uint32_t new_state)
{
    if (!tkb->dtx_prepared)
        return;
    tkb->dtx_prepared = 0;
    char t[64];
    ZEB_TRACE(crm__sbs, "prepared DTX TX %s: no XA layer, state %s taken without it", crm__tid(tkb, t, sizeof t),
              crm_jnl_state_name(new_state));
}

// ---- receiving a message ----

void crm__write_enq(const void *data, crm_tx_kr_block *tkb)
{
    char t[64];
    if (tkb->invocation == crm_recovery || data == nullptr) {
        crm_anomaly("enq record for recovery TKB of TX %s", crm__tid(tkb, t, sizeof t));
        return;
    }
    tkb->tr_link_lost = 0;
    crm_enq_msg_data_t enq;
    std::memcpy(&enq, data, sizeof enq);
    if (enq.enq_nr <= tkb->last_enq_nr) {
        ZEB_TRACE(crm__sbs, "enq %u ignored for TX %s, already had %u", (unsigned)enq.enq_nr,
                  crm__tid(tkb, t, sizeof t), (unsigned)tkb->last_enq_nr);
        return;
    }
    tkb->enqs_from_tr++;
    tkb->last_enq_nr = enq.enq_nr;
    // No flush: the vote's flush carries the ENQ records to disk.
    zeb_status_t sts = crm__write(tkb, CRM_JRC_ENQ, data);
    if (zeb_sts_ok(sts)) {
        if (tkb->sr_state == crm_tks_deq)
            crmbe_insert_tkb_in_wait_q(&crm_g.delivery_q, crm_wq_delivery, tkb);
        return;
    }
    if (tkb->read_only && tkb->krb_ptr->kr_state == crm_krs_sec_act) {
        ZEB_TRACE(crm__sbs, "jnl write failure ignored for secondary RO TX %s (%d)", crm__tid(tkb, t, sizeof t),
                  (int)sts);
        return;
    }
    crm__write_failed(tkb, sts);
}

// ---- voting ----

void crm__write_vote(crm_tx_kr_block *tkb)
{
    char t[64];
    crm_kr_block *krb = tkb->krb_ptr;
    tkb->jnl_state = zeb_tx_jnl_voted;
    if (tkb->invocation == crm_recovery)
        return; // recovery writes the vote to the journal it recovers
    if (crmbe_vote_krs_primary_or_active(krb->kr_state)) {
        if ((krb->csn_changed && !tkb->tx_independent) || (!krb->csn_grouping && !tkb->read_only)) {
            krb->csn_changed = 0;
            krb->commit_seq_nr = crm_next_csn(krb->commit_seq_nr);
        }
        if (krb->commit_seq_nr == 0)
            krb->commit_seq_nr = 1;
        tkb->commit_seq_nr = krb->commit_seq_nr;
        ZEB_TRACE(crm__sbs, "CSN %u assigned to TX %s KR x%08x", (unsigned)tkb->commit_seq_nr,
                  crm__tid(tkb, t, sizeof t), (unsigned)krb->kr_id);
    } else if (tkb->commit_seq_nr != 0) {
        krb->commit_seq_nr = tkb->commit_seq_nr;
        krb->csn_changed = 0;
        ZEB_TRACE(crm__sbs, "CSN %u copied to KRB from TX %s RVY_KR x%08x", (unsigned)tkb->commit_seq_nr,
                  crm__tid(tkb, t, sizeof t), (unsigned)krb->kr_id);
    } else if (!tkb->read_only) {
        // A secondary waits for the primary's CSN and votes then.
        ZEB_TRACE(crm__sbs, "would have assigned CSN 0 to TX %s KR x%08x when KR in state %u, ignore TKJ_VOTE",
                  crm__tid(tkb, t, sizeof t), (unsigned)krb->kr_id, (unsigned)krb->kr_state);
        tkb->jnl_state = zeb_tx_jnl_sending;
        return;
    }
    crmbe_write_vote_record(tkb);
}

// ---- outcome ----

void crm__ftm_vote(crm_tx_kr_block *tkb)
{
    tkb->enqs_from_tr = 1;
    tkb->enqs_to_sr = 1;
    tkb->jnl_state = zeb_tx_jnl_voted;
    crmbe_set_tkb_ftm_state(tkb, 3);
    crm_be_tx_block *betb = tkb->betb_ptr;
    crmbe_send_vote(tkb->first_enq_nr, tkb->krb_ptr->kr_id, tkb->enqs_from_tr, tkb->jnl_state, tkb->commit_seq_nr,
                    tkb->kr_state, betb->tr_ndbptr, betb);
}

// The front-end block of a foreign-TM TKB: the one linked with its server
// block (the front end links them), else the one of its transaction.
crm_fe_tx_block *crm__ftm_fetb(crm_tx_kr_block *tkb)
{
    crm_fe_tx_block *fetb = nullptr;
    if (tkb->srb_ptr == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    fetb = static_cast<crm_fe_tx_block *>(rdm_find(tkb->srb_ptr, crm_dt_fe_tx_block, &ctx));
    if (fetb == nullptr)
        (void)crmfe_find_fetb(tkb->betb_ptr->tb_txdx.tx_id, &fetb);
    return fetb;
}

// A PREPARE or PREPARED record of a foreign-TM TKB failed: the front-end
// transaction is aborted, client and router both told.
void crm__ftm_write_failed(crm_tx_kr_block *tkb, zeb_status_t sts)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    if (betb->fac_id != nullptr)
        betb->fac_id->fdb_cn_crmfe_tx_rejects++;
    crm_fe_tx_block *fetb = crm__ftm_fetb(tkb);
    if (fetb == nullptr) {
        char t[64];
        crm_anomaly("no front-end block for foreign-TM TX %s after write failure %d", crm__tid(tkb, t, sizeof t),
                    (int)sts);
        return;
    }
    crmfe_abort_tx(fetb, sts, 0, 0);
}

void crm__write_prepare(crm_tx_kr_block *tkb)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    tkb->jnl_state = zeb_tx_jnl_prepare;
    // The record is built whole (header part, XID area, blob) in one buffer:
    // the journal layer takes the data as one piece.
    uint8_t buf[sizeof(crm_jrc_prepare_t) + CRM_PREPARE_BLOB_MAX];
    std::memset(buf, 0, sizeof(crm_jrc_prepare_t));
    crm_jrc_prepare_t rec{};
    rec.kr_id = tkb->krb_ptr->kr_id;
    std::memcpy(rec.vreq_data, &betb->vreq.msg.data, sizeof rec.vreq_data);
    std::memcpy(rec.xid_data, betb->vreq.xid_data, sizeof rec.xid_data);
    // The blob of a prepare request is kept under the BETB by the front end.
    uint32_t ctx = 0;
    if (auto *blob = static_cast<const uint8_t *>(rdm_find(betb, crm_dt_prepare_blob, &ctx))) {
        uint32_t len = 0;
        std::memcpy(&len, blob, sizeof len);
        if (len > CRM_PREPARE_BLOB_MAX)
            len = CRM_PREPARE_BLOB_MAX;
        rec.bloblen = len;
        std::memcpy(buf + sizeof rec, blob + sizeof len, len);
    }
    std::memcpy(buf, &rec, sizeof rec);
    zeb_status_t sts = crm_jnl_writeEx(crm_fac_name(betb->fac_id, ""), &tkb->jnl_entry, &betb->tb_txdx, CRM_JRC_PREPARE,
                                       &tkb->krb_ptr->jnl_pjr_entry, &tkb->jnl_node_id, buf, nullptr);
    if (!zeb_sts_ok(sts)) {
        crm__ftm_write_failed(tkb, sts);
        return;
    }
    crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
}

void crm__write_prepared(crm_tx_kr_block *tkb)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    tkb->jnl_state = zeb_tx_jnl_prepared;
    zeb_status_t sts = crm_jnl_writeEx(crm_fac_name(betb->fac_id, ""), &tkb->jnl_entry, &betb->tb_txdx,
                                       CRM_JRC_PREPARED, &tkb->krb_ptr->jnl_pjr_entry, &tkb->jnl_node_id, nullptr,
                                       nullptr);
    if (!zeb_sts_ok(sts)) {
        crm__ftm_write_failed(tkb, sts);
        return;
    }
    crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
}

} // namespace

uint32_t crm_next_csn(uint32_t csn)
{
    return csn == 0xFFFFFFFFu ? 1u : csn + 1u;
}

void crmbe_set_tkb_jnl_state(crm_tx_kr_block *tkb, uint32_t new_state, const void *data)
{
    char t[64];
    if (new_state >= crm__nstates)
        return; // states above prepared are nobody's to set
    if (tkb->jnl_state >= crm__nstates) {
        crm_anomaly("journal state %u for TX %s in state %u", (unsigned)new_state, crm__tid(tkb, t, sizeof t),
                    (unsigned)tkb->jnl_state);
        return;
    }
    crm__settle_dtx(tkb, new_state);
    crm__jst_action_t a = crm__jst_table[crm__jst_row_of[new_state]][tkb->jnl_state];
    switch (a) {
    case jsa_ignore:
        ZEB_TRACE(crm__sbs, "attempt to set state %s ignored for TX %s in state %s", crm_jnl_state_name(new_state),
                  crm__tid(tkb, t, sizeof t), crm_jnl_state_name(tkb->jnl_state));
        return;
    case jsa_vote_other:
        if (tkb->krb_ptr->kr_state != crm_krs_sec_act)
            ZEB_TRACE(crm__sbs, "attempt to set state %s ignored for TX %s in state %s",
                      crm_jnl_state_name(new_state), crm__tid(tkb, t, sizeof t), crm_jnl_state_name(tkb->jnl_state));
        return;
    case jsa_nothing:
        return;
    case jsa_enq:
        crm__write_enq(data, tkb);
        break;
    case jsa_vote:
        crm__write_vote(tkb);
        break;
    case jsa_ftm_vote:
        crm__ftm_vote(tkb);
        break;
    case jsa_commit:
        crmbe_tkb_jnl_commit(tkb);
        break;
    case jsa_abort:
        crmbe_tkb_jnl_abort(tkb);
        break;
    case jsa_done:
        crmbe_tkb_jnl_done(zeb_tx_jnl_done, tkb);
        break;
    case jsa_pri_done:
        crmbe_tkb_jnl_done(zeb_tx_jnl_pri_done, tkb);
        break;
    case jsa_sec_done:
        crmbe_tkb_jnl_done(zeb_tx_jnl_sec_done, tkb);
        break;
    case jsa_exception:
        crmbe_tkb_jnl_exception(tkb);
        break;
    case jsa_prepare:
        crm__write_prepare(tkb);
        break;
    case jsa_prepared:
        crm__write_prepared(tkb);
        break;
    }
    CRM_TKB_TRACE(tkb, "change journal state");
}

void crmbe_write_vote_record(crm_tx_kr_block *tkb)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    bool holds_all = crmbe_vote_holds_all(tkb);
    bool written = false;
    if (!(tkb->read_only && holds_all)) {
        crm_vote_msg_data_t v{};
        v.kr_id = tkb->krb_ptr->crm_krid;
        v.first_kr_enq = tkb->first_enq_nr;
        v.nr_kr_enqs = tkb->enqs_from_tr;
        v.state = (int8_t)tkb->jnl_state;
        v.commit_seq_nr = tkb->commit_seq_nr;
        v.nr_tx_enqs = betb->nr_tx_enqs;
        v.kr_state = (uint8_t)tkb->kr_state;
        v.dtx_ope_flag = tkb->srb_ptr != nullptr ? (tkb->srb_ptr->sflags & crm__dtx_managed) : 0;
        zeb_status_t sts = crm__write(tkb, CRM_JRC_VOTE, &v);
        if (!zeb_sts_ok(sts)) {
            crm__write_failed(tkb, sts);
            return;
        }
        written = true;
    }
    if (written && !tkb->read_only && crm__uses_journal(tkb)) {
        // The vote waits for its record on disk: crmbe_tkb_flush_done comes
        // from the journal layer, always as an event.
        crm_jnl_vote_flush_hint(tkb);
        crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
        return;
    }
    crmbe_tkb_flush_done(tkb);
}

void crmbe_tkb_jnl_commit(crm_tx_kr_block *tkb)
{
    if (tkb->jnl_state == zeb_tx_jnl_commit)
        return;
    crm_be_tx_block *betb = tkb->betb_ptr;
    tkb->rsnsts = betb->rsnsts;
    tkb->jnl_state = zeb_tx_jnl_commit;
    if (tkb->invocation == crm_recovery) {
        crmbe_send_rec_write_query(tkb);
        return;
    }
    bool ftm = crm__is_ftm(tkb);
    if (!crmbe_vote_holds_all(tkb)) {
        // Not waited for: the VOTE record on disk already binds this node,
        // the COMMIT record only saves recovery a question to the router.
        zeb_status_t sts = crm__write(tkb, CRM_JRC_COMMIT, nullptr);
        char t[64];
        if (!zeb_sts_ok(sts))
            ZEB_TRACE(crm__sbs, "COMMIT record of TX %s not written (%d)", crm__tid(tkb, t, sizeof t), (int)sts);
        if (ftm && betb->tr_ndbptr == ncf_get_own_ndb())
            crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
    }
    if (ftm && tkb->sr_state != crm_tks_commit && tkb->sr_state != crm_tks_abort) {
        crmbe_set_tkb_ftm_state(tkb, 4);
        return;
    }
    if (tkb->sr_state == crm_tks_voted)
        crmbe_send_commit_to_sr(tkb);
    else if (tkb->sr_state == crm_tks_done)
        crmbe_process_sr_ack(tkb);
}

void crmbe_tkb_jnl_abort(crm_tx_kr_block *tkb)
{
    if (tkb->jnl_state == zeb_tx_jnl_abort)
        return;
    crm_be_tx_block *betb = tkb->betb_ptr;
    tkb->jnl_state = zeb_tx_jnl_abort;
    tkb->rsnsts |= betb->rsnsts;
    if (tkb->invocation == crm_recovery) {
        crmbe_send_rec_write_query(tkb);
        return;
    }
    bool ftm = crm__is_ftm(tkb);
    zeb_status_t sts = crm__write(tkb, CRM_JRC_ABORT, nullptr);
    if (!zeb_sts_ok(sts)) {
        // An abort that cannot be written leaves an entry without a vote
        // (nothing to commit) or with one that recovery asks the router
        // about: either way the abort stands.
        char t[64];
        ZEB_TRACE(crm__sbs, "ABORT record of TX %s not written (%d)", crm__tid(tkb, t, sizeof t), (int)sts);
    }
    if (!ftm)
        (void)crm_jnl_delete(&tkb->jnl_entry, CRM_JRC_ENQ, &tkb->jnl_node_id);
    crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
    if (ftm)
        crmbe_set_tkb_ftm_state(tkb, 5);
    else
        crmbe_send_abort_to_sr(tkb);
}

void crmbe_tkb_jnl_done(uint32_t new_state, crm_tx_kr_block *tkb)
{
    if (tkb->jnl_state == zeb_tx_jnl_voted)
        crmbe_tkb_jnl_commit(tkb);
    crm_be_tx_block *betb = tkb->betb_ptr;
    tkb->jnl_state = new_state;
    if (tkb->invocation == crm_recovery) {
        tkb->rec_done_write_in_prg = 1;
        crmbe_send_rec_write_query(tkb);
        return;
    }
    bool ftm = crm__is_ftm(tkb);
    char t[64];
    if (tkb->read_only && crmbe_vote_holds_all(tkb)) {
        tkb->jnl_state = zeb_tx_jnl_done;
        (void)crm_jnl_delete(&tkb->jnl_entry, CRM_JRC_ALL_TX, &tkb->jnl_node_id);
    } else if (new_state == zeb_tx_jnl_done) {
        if (betb->forget_in_prg)
            (void)crm_jnl_delete(&tkb->jnl_entry, CRM_JRC_ALL_TX, &tkb->jnl_node_id);
        else
            (void)crm_jnl_delete(&tkb->jnl_entry, ftm ? CRM_JRC_PREPARE : CRM_JRC_ENQ, &tkb->jnl_node_id);
        if (ftm)
            crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
    } else {
        uint32_t cls = new_state == zeb_tx_jnl_pri_done ? CRM_JRC_PRI_DONE : CRM_JRC_SEC_DONE;
        zeb_status_t sts = crm__write(tkb, cls, nullptr);
        if (!zeb_sts_ok(sts))
            ZEB_TRACE(crm__sbs, "%s record of TX %s not written (%d)", crm_jnl_state_name(new_state),
                      crm__tid(tkb, t, sizeof t), (int)sts);
    }
    crmbe_forget_tx_if_done(&betb);
}

void crmbe_tkb_jnl_exception(crm_tx_kr_block *tkb)
{
    if (tkb->jnl_state == zeb_tx_jnl_exception)
        return;
    crm_be_tx_block *betb = tkb->betb_ptr;
    uint32_t previous = tkb->jnl_state;
    tkb->rsnsts = betb->rsnsts;
    tkb->jnl_state = zeb_tx_jnl_exception;
    if (tkb->invocation == crm_recovery) {
        crmbe_send_rec_write_query(tkb);
        return;
    }
    zeb_status_t sts = crm__write(tkb, CRM_JRC_EXCEPTION, nullptr);
    char t[64];
    if (!zeb_sts_ok(sts))
        ZEB_TRACE(crm__sbs, "EXCEPTION record of TX %s not written (%d)", crm__tid(tkb, t, sizeof t), (int)sts);
    crm_jnl_start_flush(tkb, nullptr, nullptr, nullptr);
    (void)ERR_LOG(ZEB_STS_JOUEXCWRIT, crm__tid(tkb, t, sizeof t), crm_jnl_state_name(previous), (int)betb->status);
}

void crmbe_tkb_flush_done(crm_tx_kr_block *tkb)
{
    crm_jnl_unlink_flush_waiter(tkb);
    tkb->in_flushing_q = nullptr;
    crm_be_tx_block *betb = tkb->betb_ptr;
    switch (tkb->jnl_state) {
    case zeb_tx_jnl_voted:
    case zeb_tx_jnl_commit:
    case zeb_tx_jnl_done:
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_sec_done:
        crmbe_check_vote_complete(&betb);
        break;
    case zeb_tx_jnl_abort:
        if (betb->forget_in_prg)
            crmbe_forget_tx_if_done(&betb);
        else
            crmbe_send_tx_votes(betb, nullptr); // the router learns the abort
        break;
    case zeb_tx_jnl_prepare:
        if (crm__is_ftm(tkb) && tkb->all_enqs_rcvd)
            crmbe_set_tkb_ftm_state(tkb, 2);
        break;
    default:
        break;
    }
}

void crmbe_tkb_flush_failed(crm_tx_kr_block *tkb)
{
    crm_jnl_unlink_flush_waiter(tkb);
    tkb->jnl_flush_failed = ZEB_FALSE;
    char t[64];
    switch (tkb->jnl_state) {
    case zeb_tx_jnl_abort:
        // An abort holds nothing that must be on disk (an entry without a
        // vote aborts at recovery): the router still has to learn it.
        crmbe_tkb_flush_done(tkb);
        return;
    case zeb_tx_jnl_voted:
        // The vote waited for its record on disk, and nothing says it is
        // there: the transaction does not vote, it aborts.
        crm__write_failed(tkb, ZEB_STS_INVJOUCHN);
        return;
    case zeb_tx_jnl_prepare:
    case zeb_tx_jnl_prepared:
        crm__ftm_write_failed(tkb, ZEB_STS_INVJOUCHN);
        return;
    default:
        // Commit, done and exception records follow an outcome already
        // decided (the VOTE record on disk binds this node); they only
        // spare recovery a question, and nothing waits for them.
        ZEB_TRACE(crm__sbs, "flush for TX %s in state %s failed: journal not open",
                  tkb->betb_ptr != nullptr ? crm__tid(tkb, t, sizeof t) : "?", crm_jnl_state_name(tkb->jnl_state));
        return;
    }
}

// ---- foreign-TM TKBs (front-end node, key-range kind 6) ----

// crmfe_create_tkb (the TKB itself) is made with the other TKBs, in crm_be_sched.cpp.

void crmbe_set_tkb_ftm_state(crm_tx_kr_block *tkb, uint32_t step)
{
    crm_be_tx_block *betb = tkb->betb_ptr;
    char t[64];
    switch (step) {
    case 2:
        if (tkb->sr_state != crm_tks_deq)
            return;
        tkb->all_enqs_rcvd = 1;
        if (crm_fe_tx_block *fetb = crm__ftm_fetb(tkb))
            crmfe_send_prepared(fetb);
        tkb->sr_state = crm_tks_vreq;
        if (tkb->jnl_state == zeb_tx_jnl_voted || tkb->jnl_state == zeb_tx_jnl_commit ||
            tkb->jnl_state == zeb_tx_jnl_done)
            crmbe_set_tkb_ftm_state(tkb, 3);
        return;
    case 3:
        if (tkb->sr_state != crm_tks_vreq) {
            ZEB_TRACE(crm__sbs, "FTM accepted TX %s while in %u, delay setting to voted until VREQ from TR received",
                      crm__tid(tkb, t, sizeof t), (unsigned)tkb->sr_state);
            return;
        }
        tkb->sr_state = crm_tks_voted;
        crmbe_set_betb_state(betb, crm_bts_vote);
        ZEB_TRACE(crm__sbs, "set betb state");
        if (tkb->jnl_state == zeb_tx_jnl_commit || tkb->jnl_state == zeb_tx_jnl_done)
            crmbe_set_tkb_ftm_state(tkb, 4);
        return;
    case 4:
        if (tkb->sr_state == crm_tks_deq) {
            crmbe_set_tkb_ftm_state(tkb, 2);
        } else if (tkb->sr_state == crm_tks_vreq) {
            crmbe_set_tkb_ftm_state(tkb, 3);
        } else if (tkb->sr_state == crm_tks_voted) {
            tkb->sr_state = crm_tks_commit;
            if (crm_fe_tx_block *fetb = crm__ftm_fetb(tkb))
                crmfe_commit_tx(fetb);
            if (tkb->read_only)
                crmbe_process_sr_ack(tkb);
        }
        return;
    case 5: {
        tkb->sr_state = crm_tks_abort;
        tkb->enqs_to_sr = 0;
        if (crm_fe_tx_block *fetb = crm__ftm_fetb(tkb))
            crmfe_abort_tx(fetb, betb->status, 0, 1);
        if (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb)
            tkb->srb_ptr->tkb_ptr = nullptr;
        return;
    }
    case 6:
        crmbe_process_sr_ack(tkb);
        return;
    default:
        return;
    }
}

void crmbe_cb_ack_from_ftm(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(api_ack_req_t))
        return;
    api_ack_req_t ack;
    std::memcpy(&ack, data, sizeof ack);
    uint32_t ipchdl = ack.hdr.ipc_id, chan = ack.hdr.chanword;
    crm_server_block *srb = crmbe_find_srb_for_sr(nullptr, ipchdl, chan);
    // The channel's server block lists no TKB (crmfe_create_tkb): the
    // acknowledged transaction's TKB is the one of this channel in the
    // transaction the acknowledgement names, once it has committed.
    crm_be_tx_block *betb = nullptr;
    if (srb != nullptr && crmbe_find_betb(ack.tid.w, &betb) && betb != nullptr) {
        uint32_t ctx = 0;
        while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
            if (tkb->srb_ptr == srb && crm__is_ftm(tkb) && tkb->sr_state == crm_tks_commit) {
                crmbe_set_tkb_ftm_state(tkb, 6);
                return;
            }
        }
    }
    ZEB_TRACE(crm__sbs, "acknowledgement of ipchdl %u channel %u matches no committed TX", (unsigned)ipchdl,
              (unsigned)chan);
}
