// Copies of a shadow recovery: a shadow back end asks the primary's journal
// node for whole transactions (rqm_copy_next_txs) and writes each one into
// its own journal under a TCB (doc/recovery_side.md, "Copies").
//
// - The answer's transaction blocks are walked twice: once, before anything
//   changes, to see that every block and packed ENQ lies within the bytes
//   received and agrees with the key range and the copies already made;
//   then to act.  A block that does not pass refuses the whole answer: it
//   is traced and counted, nothing is written, and the copy fails (the
//   partition layer hears it as a failed recovery).
// - The uncertain copies (invocation recovery or retry) are offered the
//   first blocks, in creation order, to settle them with the primary's word;
//   the other blocks are copied.  A transaction larger than one answer is
//   continued by the next query from the last ENQ copied.
// - A copy is complete when its block says so: then it votes, commits and
//   goes to pri_done as the primary's state says; the flushes and the
//   copy-done query that follow are the TCB machine's (crm_rblk.cpp).
//
// Everything runs in the ACP's event loop.  Nothing another node sends can
// reach an assertion here.
#include "crm/crm_int.h"
#include "crm/crm_rec.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>

namespace {

constexpr uint32_t crm__rlen = CRM_REC_RSP_LEN;
constexpr uint32_t crm__enq_hdr = CRM_REC_PACKED_ENQ_HDR_LEN;

bool crm__same_tid(const crm_tx_dx_t &a, const crm_tx_dx_t &b)
{
    return std::memcmp(a.tx_id, b.tx_id, sizeof a.tx_id) == 0;
}

bool crm__je_zero(const jnl_je_id_t &e)
{
    return e.entry_nr == 0 && e.record_1_location == 0;
}

bool crm__je_same(const jnl_je_id_t &a, const jnl_je_id_t &b)
{
    return a.entry_nr == b.entry_nr && a.record_1_location == b.record_1_location;
}

const char *crm__tid(const crm_tx_dx_t &t, char *buf, size_t len)
{
    return crm_tid_text(t.tx_id, buf, len);
}

crm_tx_copy_t *crm__find_tcb(crm_kr_block *krb, const crm_tx_dx_t &txdx)
{
    uint32_t ctx = 0;
    while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &ctx)))
        if (crm__same_tid(tcb->txdx, txdx))
            return tcb;
    return nullptr;
}

// What the copy asks of a packed ENQ beyond its being whole: it fits a
// journal record (it is written as one) and belongs to its block's
// transaction on the key range.
const char *crm__copy_penq_check(const crm_rec_rsp_msg_t *b, const crm_rec_penq_t *e)
{
    if ((uint64_t)crm__enq_hdr + e->buflen + e->text_len > CRM_JNL_MAX_DATA)
        return "packed ENQ larger than a journal record";
    if (e->first_kr_enq != b->first_kr_enq)
        return "packed ENQ of another first ENQ than its block's";
    return nullptr;
}

// The packed ENQ at m[pos] of block b, as the copy reads it.
const char *crm__read_penq(const crm_rec_rsp_msg_t &b, const uint8_t *m, uint32_t len, uint32_t pos, crm_rec_penq_t *e)
{
    if (const char *why = crm_rec_read_packed_enq(m, len, pos, e))
        return why;
    return crm__copy_penq_check(&b, e);
}

// The number of a packed ENQ within the key range (from 1).
uint32_t crm__kr_nr(const crm_rec_penq_t &e)
{
    return e.enq_nr - e.first_kr_enq + 1;
}

// The bytes of the block at m[pos] and the number of its first ENQ (0:
// none); a reason when they do not lie within len bytes.
const char *crm__block_extent(const uint8_t *m, uint32_t len, uint32_t pos, uint32_t *size, uint32_t *first_nr)
{
    return crm_rec_copy_block_extent(m, len, pos, crm__copy_penq_check, size, first_nr);
}

// The fields of a block the walk acts on.
const char *crm__check_block_fields(const crm_rec_rsp_msg_t &b)
{
    if (b.qry.jnl_state > zeb_tx_jnl_prepared)
        return "journal state out of range";
    if (b.qry.kr_state > crm_krs_catchup_sec)
        return "key-range state out of range";
    if (b.qry.next_ctxt == 0)
        return nullptr;
    uint32_t s = b.qry.jnl_state;
    if (s != zeb_tx_jnl_voted && s != zeb_tx_jnl_commit && s != zeb_tx_jnl_pri_done && s != zeb_tx_jnl_abort)
        return "a state the primary does not copy";
    if (CRM_KRID_KIND(b.qry.rec_krid) != CRM_KIND_ENGINE_PARTITION)
        return "key-range id of another kind than a partition's";
    if (s != zeb_tx_jnl_abort) {
        if (b.nr_kr_enqs == 0 || b.nr_kr_enqs > 0xFFFFu || b.first_kr_enq == 0)
            return "ENQ counts that do not agree";
        if ((uint64_t)b.first_kr_enq - 1 + b.nr_kr_enqs > b.nr_tx_enqs)
            return "more ENQs on the key range than the transaction has";
    }
    return nullptr;
}

void crm__trace_line(const char *text, void *)
{
    ZEB_TRACE(crm__sbs, "  %s", text);
}

// A refused answer: traced and counted; the copy fails with it.
zeb_status_t crm__refuse(const crm_kr_block *krb, uint32_t at, const char *why)
{
    ZEB_TRACE(crm__sbs, "copy answer for KR x%08x refused at byte %u: %s", (unsigned)krb->kr_id, (unsigned)at, why);
    crm_config()->be_rec_msgs_refused++;
    return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
}

// What a block must agree with among the copies this key range holds: the
// same transaction on the key range, and no ENQ skipped.
const char *crm__check_against_copy(crm_kr_block *krb, const crm_rec_rsp_msg_t &b, uint32_t first_nr)
{
    crm_tx_copy_t *tcb = crm__find_tcb(krb, b.qry.txdx);
    if (b.qry.jnl_state == zeb_tx_jnl_abort)
        return nullptr;
    if (tcb == nullptr)
        return first_nr > 1 ? "continues a transaction this node has no copy of" : nullptr;
    if (tcb->invocation != crm_original)
        return nullptr; // settled with the primary, never copied again
    if (tcb->nr_kr_enqs != b.nr_kr_enqs || tcb->first_enq_nr != b.first_kr_enq)
        return "ENQ counts other than the copy's";
    if (first_nr > tcb->enqs_from_tr + 1)
        return "ENQs missing between the copy's last and the block's first";
    return nullptr;
}

// A block as every copy answer must have it, key range or not.
const char *crm__check_block(const crm_rec_rsp_msg_t *b, uint32_t, void *)
{
    return crm__check_block_fields(*b);
}

// A block against the key range the answer is for: the one transaction
// key range of the walk, and the copies already made.
struct crm__walk_krb_t {
    crm_kr_block *krb;
    uint32_t rec_krid;
};

const char *crm__check_block_on_krb(const crm_rec_rsp_msg_t *b, uint32_t first_nr, void *arg)
{
    if (const char *why = crm__check_block_fields(*b))
        return why;
    if (b->qry.next_ctxt == 0)
        return nullptr;
    auto *w = static_cast<crm__walk_krb_t *>(arg);
    if (w->rec_krid == 0)
        w->rec_krid = b->qry.rec_krid;
    if (b->qry.rec_krid != w->rec_krid)
        return "a transaction of another key range";
    return crm__check_against_copy(w->krb, *b, first_nr);
}

// The whole answer, before anything is taken from it.
zeb_status_t crm__check_answer(crm_kr_block *krb, const uint8_t *m, uint32_t len)
{
    crm__walk_krb_t w{krb, krb->rec_krid};
    uint32_t at = 0;
    if (const char *why = crm_rec_walk_copy_answer(m, len, crm__copy_penq_check, crm__check_block_on_krb, &w, &at))
        return crm__refuse(krb, at, why);
    return ZEB_STS_OK;
}

// A whole copy made while the primary had only voted the transaction, or
// committed it without its server's acknowledgement: only the primary's
// later state ends it.
bool crm__undecided(const crm_tx_copy_t *tcb)
{
    return tcb->invocation == crm_original && tcb->enqs_from_tr >= tcb->nr_kr_enqs &&
           (tcb->jnl_state == zeb_tx_jnl_voted || tcb->jnl_state == zeb_tx_jnl_commit);
}

// A recovered TKB of the transaction that stands for another journal's
// entry: two journals claim the transaction, and the copy now made wins.
// Its journal node forgets it (the TRB and entry deleted, or done written),
// its server is told to abort, the TKB goes.
void crm__resolve_other_tkb(crm_kr_block *krb, crm_tx_copy_t *tcb)
{
    crm_tx_kr_block *t = nullptr;
    if (!crmbe_find_tkb(tcb->txdx.tx_id, &t, krb->kr_id, tcb->first_enq_nr) || t == nullptr ||
        t->krb_ptr != krb || t->invocation != crm_recovery)
        return;
    if (knl_net_compare_ids(&t->jnl_node_id, &krb->ctr_be) == KNL_NET_ID_SAME &&
        crm__je_same(t->jnl_entry, tcb->copy_jnl_entry))
        return;
    char tid[64];
    if (t->sr_state == crm_tks_commit || t->sr_state == crm_tks_done) {
        // Its server was told to commit already (or had committed it before
        // this node went down): the transaction is applied here, and the
        // recovered TKB finishes it.  Replaced, the server's commit stood
        // all the same and the copy was delivered a second time.
        ZEB_TRACE(crm__sbs, "copy of TX %s leaves its recovered TKB of entry %u, committed at its server",
                  crm__tid(tcb->txdx, tid, sizeof tid), (unsigned)t->jnl_entry.entry_nr);
        // The copy is still made and confirmed to the primary, which keeps
        // its entry until then; once confirmed it goes at once.
        tcb->applied_here = ZEB_TRUE;
        return;
    }
    ZEB_TRACE(crm__sbs, "copy of TX %s replaces its recovered TKB of entry %u",
              crm__tid(tcb->txdx, tid, sizeof tid), (unsigned)t->jnl_entry.entry_nr);
    crm_be_tx_block *betb = t->betb_ptr;
    uint32_t saved = t->jnl_state;
    if (crm_tr_block *trb = crmbe_find_trb(betb, &t->jnl_node_id, &t->jnl_entry)) {
        crmbe_delete_trb(trb, true);
    } else {
        t->jnl_state = zeb_tx_jnl_done;
        crmbe_send_rec_write_query(t);
        t->jnl_state = saved;
    }
    betb->status = (int32_t)ZEB_STS_FATAL(ZEB_STS_DLKTXRES);
    crmbe_tkb_sr_action(t, crm_sra_send_abort_to_sr);
    crmbe_delete_tkb(t);
}

// The primary could not give the transaction (an ENQ of it is missing
// there): what was copied of it goes, and the walk goes on without it.
void crm__drop_lost_copy(crm_kr_block *krb, const crm_rec_rsp_msg_t &b)
{
    char tid[64];
    ZEB_TRACE(crm__sbs, "copy of TX %s: the primary cannot give it (0x%08x), not copied",
              crm__tid(b.qry.txdx, tid, sizeof tid), (unsigned)b.qry.status);
    crm_log_tx_status(ZEB_STS_COMSTAUNO, &b.qry.txdx);
    crm_tx_copy_t *tcb = crm__find_tcb(krb, b.qry.txdx);
    if (tcb == nullptr || tcb->invocation != crm_original || tcb->jnl_state != zeb_tx_jnl_sending)
        return;
    if (!crm__je_zero(tcb->copy_jnl_entry)) {
        (void)crm_jnl_delete(&tcb->copy_jnl_entry, CRM_JRC_ALL_TX, &krb->ctr_be);
        crm_jnl_start_flush(nullptr, nullptr, nullptr, &krb->ctr_be);
    }
    crmbe_delete_tcb(tcb);
}

// A complete copy takes the primary's state: voted with its CSN, then
// commit and pri_done unless the primary only voted.
void crm__complete_copy(crm_kr_block *krb, crm_tx_copy_t *tcb, const crm_rec_rsp_msg_t &b)
{
    zeb_status_t sts = crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_voted, b.commit_seq_nr);
    if (zeb_sts_ok(sts) && b.qry.jnl_state != zeb_tx_jnl_voted) {
        sts = crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_commit, 0);
        if (zeb_sts_ok(sts) && tcb->jnl_state == zeb_tx_jnl_commit)
            sts = crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_done, 0);
    }
    if (!zeb_sts_ok(sts)) {
        tcb->status = (int32_t)sts;
        if (zeb_sts_same(sts, ZEB_STS_JOUFILFUL)) {
            // A copy that cannot be finished is not kept half written: the
            // next copy query lets the TCB go and the primary sends it again.
            if (!crm__je_zero(tcb->copy_jnl_entry)) {
                (void)crm_jnl_delete(&tcb->copy_jnl_entry, CRM_JRC_ALL_TX, &krb->ctr_be);
                crm_log_tx_status(ZEB_STS_JOUFULDEL, &tcb->txdx);
            }
            tcb->jnl_full_entry_deleted = ZEB_TRUE;
        } else {
            crm_log_tx_status(sts, &tcb->txdx);
        }
        return;
    }
    if (tcb->jnl_state == zeb_tx_jnl_voted || tcb->jnl_state == zeb_tx_jnl_commit)
        crm_jnl_start_flush(nullptr, nullptr, tcb, nullptr);
}

// One transaction block at m[pos] (checked): copied into the own journal
// under its TCB.  *size: the bytes the block took.  The copy's status (OK
// for a block passed over).
zeb_status_t crm__copy_next_tx(crm_kr_block *krb, const uint8_t *m, uint32_t len, uint32_t pos, uint32_t *size)
{
    uint32_t first_nr = 0;
    if (const char *why = crm__block_extent(m, len, pos, size, &first_nr))
        return crm__refuse(krb, pos, why);
    crm_rec_rsp_msg_t b;
    std::memcpy(&b, m + pos, sizeof b);
    char tid[64];
    crm__tid(b.qry.txdx, tid, sizeof tid);
    if (b.qry.jnl_state == zeb_tx_jnl_abort) {
        crm__drop_lost_copy(krb, b);
        return ZEB_STS_OK;
    }
    crm_tx_copy_t *tcb = crm__find_tcb(krb, b.qry.txdx);
    if (tcb != nullptr && tcb->invocation != crm_original) {
        // An uncertain copy is settled with the primary's answer, not made
        // a second time.
        ZEB_TRACE(crm__sbs, "copy of TX %s: an uncertain copy of it is here, block passed over", tid);
        return ZEB_STS_OK;
    }
    const bool starts = first_nr <= 1;
    if (starts && tcb == nullptr) {
        if (krb->rec_krid == 0)
            krb->rec_krid = b.qry.rec_krid;
        else if (krb->rec_krid != b.qry.rec_krid)
            return crm__refuse(krb, pos, "a transaction of another key range");
        tcb = crmbe_create_tcb(krb, nullptr, &b);
        tcb->remember_jnl_entry = b.qry.jnl_entry;
        tcb->copy_jnl_pjr_entry = krb->ctr_jnl_pjr_entry;
        if (crmbe_done_find(b.qry.txdx.tx_id)) {
            // Committed and forgotten here already (its own entry was
            // recovered and finished before the catch-up reached it): the
            // copy is still made and confirmed to the primary, then let go
            // at once.  Left for copied-transaction recovery, a restart
            // before that recovery reached it, with no done table to stop
            // it, delivered the transaction a second time.
            ZEB_TRACE(crm__sbs, "copy of TX %s: committed and forgotten here already", tid);
            tcb->applied_here = ZEB_TRUE;
        }
        krb->rec_last_tx_state = b.qry.jnl_state;
        if (krb->rec_be_txs++ == 0)
            crmbe_set_uncertain_tx_count(crm_config()->be_standby_uncrtn_tx);
    } else if (starts && tcb->enqs_from_tr != 0) {
        if (tcb->enqs_from_tr >= tcb->nr_kr_enqs) {
            if (crm__undecided(tcb) && tcb->copy_jnl_flush_q == nullptr) {
                // Copied while the primary had not decided it: the state
                // the primary gives now settles it (one still waiting for
                // its flush, at the next walk).
                ZEB_TRACE(crm__sbs, "copy of TX %s in %s: the primary now says %s", tid,
                          crm_jnl_state_name(tcb->jnl_state), crm_jnl_state_name(b.qry.jnl_state));
                tcb->incmpl_tx_synched = ZEB_FALSE;
                (void)crmbe_resolve_tcb_with_rsp(tcb, &b);
                return ZEB_STS_OK;
            }
            ZEB_TRACE(crm__sbs, "copy of TX %s: copied before, block passed over", tid);
            return ZEB_STS_OK;
        }
        // Sent from its start again (a new walk of the primary's journal):
        // the copy goes on after what it has.
        ZEB_TRACE(crm__sbs, "copy of TX %s sent again from its start: goes on after ENQ %u", tid,
                  (unsigned)tcb->enqs_from_tr);
        tcb->status = (int32_t)ZEB_STS_OK;
    } else if (!starts) {
        if (tcb == nullptr)
            return crm__refuse(krb, pos, "continues a transaction this node has no copy of");
        tcb->status = (int32_t)ZEB_STS_OK;
    }
    if (first_nr == 1)
        crm__resolve_other_tkb(krb, tcb);

    // The ENQs beyond those the copy has, each as its journal record with
    // this key range's id again.
    static uint8_t rec[CRM_JNL_MAX_DATA];
    const char *fac = crm_fac_name(krb->fac_id, "");
    uint32_t p = pos + crm__rlen;
    uint32_t last = 0;
    while (last != b.qry.record_nr) {
        crm_rec_penq_t e{};
        if (const char *why = crm__read_penq(b, m, len, p, &e))
            return crm__refuse(krb, p, why);
        last = crm__kr_nr(e);
        if (last > tcb->enqs_from_tr) {
            if (last != tcb->enqs_from_tr + 1)
                return crm__refuse(krb, p, "ENQs missing between the copy's last and this one");
            uint32_t bytes = crm__enq_hdr + e.buflen + e.text_len;
            std::memcpy(rec, m + p, bytes);
            uint32_t kr_id = krb->kr_id;
            std::memcpy(rec, &kr_id, sizeof kr_id);
            tcb->enqs_from_tr++;
            if (zeb_sts_ok(tcb->status)) {
                zeb_status_t sts = crm_jnl_write(fac, &tcb->copy_jnl_entry, &tcb->txdx, CRM_JRC_ENQ,
                                                 &krb->ctr_jnl_pjr_entry, &krb->ctr_be, rec);
                tcb->status = (int32_t)sts;
                // A full journal gave up the entry: the copy is made again.
                if (zeb_sts_same(sts, ZEB_STS_JOUFILFUL))
                    tcb->jnl_full_entry_deleted = ZEB_TRUE;
            }
        }
        p += e.size;
    }
    if (b.qry.record_nr == b.nr_kr_enqs && zeb_sts_ok(tcb->status) && tcb->jnl_state == zeb_tx_jnl_sending)
        crm__complete_copy(krb, tcb, b);
    return (zeb_status_t)tcb->status;
}

// The rest of an answer, from m[pos], kept until copied-transaction
// recovery has put the key range's partition record into the own journal.
void crm__keep_rest(crm_kr_block *krb, const uint8_t *m, uint32_t len, uint32_t pos)
{
    if (krb->ctr_pending_rsp != nullptr)
        RDM_FREE(crm__sbs, krb->ctr_pending_rsp);
    uint32_t n = len - pos;
    krb->ctr_pending_rsp = RDM_MALLOC(crm__sbs, n);
    std::memcpy(krb->ctr_pending_rsp, m + pos, n);
    krb->ctr_pending_rsp_len = n;
    ZEB_TRACE(crm__sbs, "copy answer for KR x%08x kept (%u bytes): no partition record in the own journal yet",
              (unsigned)krb->kr_id, (unsigned)n);
}

// The copy that the next query goes on with: a partly copied transaction.
crm_tx_copy_t *crm__to_continue(crm_kr_block *krb, const crm_tx_dx_t *last)
{
    if (last == nullptr)
        return nullptr;
    crm_tx_copy_t *tcb = crm__find_tcb(krb, *last);
    if (tcb == nullptr || tcb->invocation != crm_original || tcb->enqs_from_tr >= tcb->nr_kr_enqs)
        return nullptr;
    return tcb;
}

} // namespace

const uint8_t *crmbe_next_copy_block(const uint8_t *block, uint32_t remaining)
{
    uint32_t size = 0, first_nr = 0;
    if (block == nullptr || crm__block_extent(block, remaining, 0, &size, &first_nr) != nullptr ||
        size >= remaining)
        return nullptr;
    return block + size;
}

const char *crmbe_check_copy_blocks(const void *rsp, uint32_t len)
{
    uint32_t at = 0;
    return crm_rec_walk_copy_answer(static_cast<const uint8_t *>(rsp), len, crm__copy_penq_check, crm__check_block,
                                    nullptr, &at);
}

zeb_status_t crmbe_handle_copy_txs_rsp(crm_kr_block *krb, zeb_status_t status, const void *rsp, uint32_t len)
{
    if (krb->kr_state != crm_krs_shd_rec) {
        ZEB_TRACE(crm__sbs, "Copy Transaction Response received when partition is nolonger in SHD_REC");
        (void)ddc_print_record(crm_dt_kr_block, krb, "*", crm__trace_line, nullptr);
        return ZEB_STS_OK;
    }
    krb->rec_next_tx_state = crm_rnt_idle;
    const auto *m = static_cast<const uint8_t *>(rsp);
    if (zeb_sts_ok(status) && m == nullptr)
        status = ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
    if (zeb_sts_ok(status))
        status = crm__check_answer(krb, m, len);
    if (!zeb_sts_ok(status)) {
        krb->rec_next_tx_state = crm_rnt_wait_srs;
        return status;
    }

    // The uncertain copies are offered the first blocks, one each in
    // creation order, up to the first copy made from an answer.
    uint32_t pos = 0;
    crm_rec_rsp_msg_t b;
    std::memcpy(&b, m, sizeof b);
    bool first_phase = true;
    uint32_t ctx = 0;
    while (b.qry.next_ctxt != 0) {
        auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &ctx));
        if (tcb == nullptr || (tcb->invocation != crm_recovery && tcb->invocation != crm_retry)) {
            first_phase = false;
            break;
        }
        if (!crmbe_resolve_tcb_with_rsp(tcb, &b))
            continue;
        // The walk has passed the block: the next query starts behind it.
        krb->rec_txdx = b.qry.txdx;
        krb->rec_next_ctxt = b.qry.next_ctxt;
        const uint8_t *next = crmbe_next_copy_block(m + pos, len - pos);
        if (next == nullptr) {
            pos = len;
            first_phase = false;
            break;
        }
        pos = (uint32_t)(next - m);
        std::memcpy(&b, next, sizeof b);
        if (b.qry.next_ctxt == 0)
            first_phase = false;
    }

    // Every further block is copied.
    bool kept = false;
    const crm_tx_dx_t *last = nullptr;
    crm_tx_dx_t last_txdx{};
    while (pos < len && b.qry.next_ctxt != 0) {
        if (crm__je_zero(krb->ctr_jnl_pjr_entry)) {
            crm__keep_rest(krb, m, len, pos);
            kept = true;
            break;
        }
        std::memset(&krb->first_prv_be_time, 0, sizeof krb->first_prv_be_time);
        krb->rec_txdx = b.qry.txdx;
        krb->rec_next_ctxt = b.qry.next_ctxt;
        uint32_t size = 0;
        zeb_status_t sts = crm__copy_next_tx(krb, m, len, pos, &size);
        if (!zeb_sts_ok(sts)) {
            krb->rec_next_tx_state = crm_rnt_wait_srs;
            return sts;
        }
        last_txdx = b.qry.txdx;
        last = &last_txdx;
        pos += size;
        if (pos < len)
            std::memcpy(&b, m + pos, sizeof b);
    }

    if (pos < len && b.qry.next_ctxt == 0) {
        // The primary's journal is exhausted.
        if (first_phase) {
            uint32_t c = 0;
            while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &c))) {
                if (tcb->invocation != crm_recovery && tcb->invocation != crm_retry)
                    break;
                (void)crmbe_resolve_tcb_with_rsp(tcb, nullptr);
            }
        }
        // A copy the primary had not decided when it was made (a
        // transaction voted alone just before the shadow came back) waits
        // for nothing else: the walk goes again, a second later, until the
        // primary's state settles it.  Ended here, the copy stayed voted,
        // the key range in shadow recovery and the transaction unapplied.
        uint32_t c = 0;
        while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &c))) {
            if (crm__undecided(tcb)) {
                char tid[64];
                ZEB_TRACE(crm__sbs, "copy of TX %s still %s at the end of the walk: walk again",
                          crm__tid(tcb->txdx, tid, sizeof tid), crm_jnl_state_name(tcb->jnl_state));
                crmbe__copy_walk_again(krb);
                return ZEB_STS_OK;
            }
        }
        krb->rec_next_tx_state = crm_rnt_wait_srs;
        return ZEB_STS_OK;
    }
    if (!kept)
        crmbe__req_next_copy_tx(krb, crm__to_continue(krb, last));
    return ZEB_STS_OK;
}

void crmbe_copy_take_pending(crm_kr_block *krb)
{
    if (krb->ctr_pending_rsp == nullptr)
        return;
    // Taken from the key range first: handling it may keep a rest again.
    void *rsp = krb->ctr_pending_rsp;
    uint32_t len = krb->ctr_pending_rsp_len;
    krb->ctr_pending_rsp = nullptr;
    krb->ctr_pending_rsp_len = 0;
    if (krb->kr_state == crm_krs_shd_rec && crm__je_zero(krb->ctr_jnl_pjr_entry)) {
        knl_net_get_my_full_id(&krb->ctr_be);
        krb->ctr_jnl_pjr_entry = krb->jnl_pjr_entry;
        krb->ctr_krid = krb->crm_krid;
        krb->ctr_next_ctxt = 0;
        if (crm__je_zero(krb->ctr_jnl_pjr_entry)) {
            // Still no partition record: the copy cannot be placed.
            ZEB_TRACE(crm__sbs, "kept copy answer for KR x%08x: no partition record, copy failed",
                      (unsigned)krb->kr_id);
            krb->rec_next_tx_state = crm_rnt_wait_srs;
            crmbe_report_node_copy_done(krb, ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL));
        } else {
            zeb_status_t sts = crmbe_handle_copy_txs_rsp(krb, ZEB_STS_OK, rsp, len);
            // No answer follows whose dispatch would report the end.
            if (krb->rec_next_tx_state == crm_rnt_wait_srs)
                crmbe_report_node_copy_done(krb, sts);
        }
    } else {
        ZEB_TRACE(crm__sbs, "kept copy answer for KR x%08x let go (state %u)", (unsigned)krb->kr_id,
                  (unsigned)krb->kr_state);
    }
    RDM_FREE(crm__sbs, rsp);
}
