// The recovering side of back-end recovery: a key range that must be
// recovered asks the node serving the journal concerned for its
// transactions (doc/recovery_side.md).
//
// - The start of a recovery when the partition layer names a journal node,
//   the rescheduling of the transactions already on the key range, and what
//   a new active state does to the votes taken in the old one.
// - The request loops: the next transaction (older form, and the current
//   form in copy classes), the next batch of copies, the read of a
//   recovered transaction's next message, the write of its journal state.
// - The response dispatcher of the journal-access user (dispatch code 15):
//   every answer is checked before anything is taken from it, and must
//   answer a query this node asked; the failure bookkeeping; the four
//   end-of-node reports to the partition layer.
// - The handlers of each kind of answer: a recovered transaction becomes a
//   TKB of invocation crm_recovery, fed its messages one read answer at a
//   time, its journal states written back to its journal node.
//
// Everything runs in the ACP's event loop.  What another node sends can end
// a recovery (failed or incomplete), never the process: a malformed answer
// to an asked query counts as that query's failure, an answer to a query
// never asked is dropped.
#include "crm/crm_int.h"
#include "crm/crm_rec.h"

#include "jnl/jam.h"
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "rsc/rsc.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// ---- small helpers ----

bool crm__same_node(const knl_net_full_id_t *a, const knl_net_full_id_t *b)
{
    return knl_net_compare_ids(a, b) == KNL_NET_ID_SAME;
}

bool crm__no_node(const knl_net_full_id_t *a)
{
    static const knl_net_full_id_t zero{};
    return std::memcmp(a, &zero, sizeof zero) == 0;
}

bool crm__je_zero(const jnl_je_id_t &e)
{
    return e.entry_nr == 0 && e.record_1_location == 0;
}

bool crm__je_same(const jnl_je_id_t &a, const jnl_je_id_t &b)
{
    return a.entry_nr == b.entry_nr && a.record_1_location == b.record_1_location;
}

const char *crm__node_text(const knl_net_full_id_t *node)
{
    return rsc_node_id_text(node);
}

bool crm__current_form(const crm_kr_block *krb)
{
    return krb->rec_be_version >= CRM_REC_VERSION_CURRENT;
}

// The node's own recovery protocol version (CRM_BE_RECOVERY_PROTOCOL 40:
// the current form).
uint32_t crm__own_rec_version(void)
{
    return env_atoi_getenv("CRM_BE_RECOVERY_PROTOCOL", 40, 0, 1000) == 40 ? CRM_REC_VERSION_CURRENT
                                                                          : CRM_REC_VERSION_V32;
}

rsc_prt_counter_t *crm__prt(const crm_kr_block *krb)
{
    return rsc_get_prt_counter(krb->kr_id);
}

// The key range's partition, looked up again each time: the partition
// layer may have replaced it since the key range was made.
rsc_ppb_t *crm__ppb(crm_kr_block *krb)
{
    rsc_fad_t *fad = krb->fac_id != nullptr ? rsc_find_fad(krb->fac_id) : nullptr;
    krb->cached_ppb = fad != nullptr ? rsc__find_ppb_by_krid(fad, krb->kr_id) : nullptr;
    return krb->cached_ppb;
}

const char *crm__tid(const crm_tx_dx_t &txdx, char *buf, size_t len)
{
    return crm_tid_text(txdx.tx_id, buf, len);
}

bool crm__is_fail(int32_t sts)
{
    return !zeb_sts_ok((zeb_status_t)sts);
}

crm_be_tx_block *crm__betb_of(const crm_tx_dx_t &txdx)
{
    crm_be_tx_block *betb = nullptr;
    return crmbe_find_betb(txdx.tx_id, &betb) ? betb : nullptr;
}

// The recovered TKB of the key range that stands for the transaction's
// entry in the queried journal.
crm_tx_kr_block *crm__find_rec_tkb(crm_kr_block *krb, const crm_rec_qry_msg_t &q)
{
    crm_be_tx_block *betb = crm__betb_of(q.txdx);
    if (betb == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx)))
        if (t->krb_ptr == krb && t->invocation == crm_recovery && crm__same_node(&t->jnl_node_id, &q.rsp_be) &&
            crm__je_same(t->jnl_entry, q.jnl_entry))
            return t;
    return nullptr;
}

crm_tx_copy_t *crm__find_tcb(crm_kr_block *krb, const crm_tx_dx_t &txdx)
{
    uint32_t ctx = 0;
    while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &ctx)))
        if (std::memcmp(tcb->txdx.tx_id, txdx.tx_id, sizeof txdx.tx_id) == 0)
            return tcb;
    return nullptr;
}

// ---- the queries asked and not yet answered ----
//
// The journal access manager gives every query exactly one answer (or a
// failure with the query itself).  What comes back must answer one of
// them: its key range, facility and journal node, and for a query about
// one transaction that transaction and entry.  A node that answers older
// than the current form hears a get-next or copy query as code 0, so a
// code 0 answer may answer any of those three.  A query whose facility
// stops is freed without an answer; its slot is taken again when the
// ledger is full (the oldest first), which is traced.

constexpr uint32_t crm__ledger_size = 1024;

struct crm__asked_t {
    uint32_t seq;              /* 0: free */
    uint32_t code;
    uint32_t kr_id;
    uint32_t fdb_id;
    knl_net_full_id_t dest;
    crm_tx_dx_t txdx;
    jnl_je_id_t jnl_entry;
};

crm__asked_t crm__asked[crm__ledger_size];
uint32_t crm__asked_seq;
crm_rcv_counts_t crm__counts;

bool crm__about_one_tx(uint32_t code)
{
    return code == rqm_read_jnl_v32 || code == rqm_write_jnl_v32 || code == rqm_read_jnl || code == rqm_write_jnl ||
           code == rqm_copy_tx_done;
}

bool crm__code_answers(uint32_t asked, uint32_t answered)
{
    if (asked == answered)
        return true;
    return answered == rqm_get_next_tx_v32 && (asked == rqm_get_next_tx || asked == rqm_copy_next_txs);
}

// Finds (and frees) the query that q answers; false when none does.
bool crm__take_asked(const crm_rec_qry_msg_t &q, const ncf_fdb_t *p_fdb, crm__asked_t *out)
{
    crm__asked_t *best = nullptr;
    for (crm__asked_t &a : crm__asked) {
        if (a.seq == 0 || a.kr_id != q.kr_id || !crm__code_answers(a.code, q.code))
            continue;
        if (p_fdb != nullptr && a.fdb_id != p_fdb->fdb_id)
            continue;
        if (!crm__same_node(&a.dest, &q.rsp_be))
            continue;
        if (crm__about_one_tx(a.code) &&
            (std::memcmp(a.txdx.tx_id, q.txdx.tx_id, sizeof q.txdx.tx_id) != 0 || !crm__je_same(a.jnl_entry, q.jnl_entry)))
            continue;
        if (best == nullptr || (int32_t)(a.seq - best->seq) < 0)
            best = &a;
    }
    if (best == nullptr)
        return false;
    *out = *best;
    best->seq = 0;
    crm__counts.outstanding--;
    return true;
}

// ---- the failure bookkeeping and the reports ----

void crm__log_failure(crm_kr_block *krb, zeb_status_t sts, const knl_net_full_id_t *node, const ncf_ndb_t *router)
{
    char node_name[64];
    std::snprintf(node_name, sizeof node_name, "%s", crm__node_text(node));
    const char *state = krb->kr_state == crm_krs_lcl_rec ? "crm_krs_lcl_rec" : "crm_krs_shd_rec";
    const zeb_status_t jounotava = ZEB_STS_FATAL(ZEB_STS_JOUNOTAVA);
    if (zeb_sts_same(sts, JAM_STS_SETNODRCVY)) {
        (void)err_write_operator_log(jounotava, 2, state, node_name, sts, 1,
                                     router != nullptr ? crm_ndb_name(router) : "<null>", ZEB_STS_BADTRVERSION, -1);
        return;
    }
    uint16_t nargs = 0;
    if (err_get_message_text(sts, &nargs) != nullptr && nargs == 0) {
        (void)err_write_operator_log(jounotava, 2, state, node_name, sts, -1);
    } else {
        // A cause that wants arguments of its own is named by its number.
        (void)ERR_LOG(jounotava, state, node_name);
        ZEB_TRACE(crm__sbs, "recovery of KR x%08x from %s failed with 0x%08x", (unsigned)krb->kr_id, node_name,
                  (unsigned)sts);
    }
}

void crm__failure_bookkeeping(crm_kr_block *krb, uint32_t code, zeb_status_t sts, const knl_net_full_id_t *node,
                              const ncf_ndb_t *router)
{
    bool watched = krb->kr_state == crm_krs_lcl_rec ||
                   (krb->kr_state == crm_krs_shd_rec && (code == rqm_copy_next_txs || code == rqm_copy_tx_done));
    if (!watched)
        return;
    if (zeb_sts_ok(sts)) {
        krb->rec_last_rsp_sts = (int32_t)ZEB_STS_OK;
        return;
    }
    // Every distinct failure once: a journal node that stays away does not
    // fill the operator log.
    if ((int32_t)sts != krb->rec_last_rsp_sts)
        crm__log_failure(krb, sts, node, router);
    krb->rec_last_rsp_sts = (int32_t)sts;
}

void crm__report_call(const char *what, const crm_kr_block *krb)
{
    crm_record_call("%s fac=%s krid=0x%08" PRIx32, what, crm_fac_name(krb->fac_id, "-"), krb->kr_id);
}

#ifdef ZEB_FAULT_INJECTION
void (*crm__test_rcvrycmpl_hook)(crm_kr_block *krb);
#endif

void crm__rcvrycmpl(crm_kr_block *krb)
{
    crm__report_call("rsc_rcvrycmpl", krb);
    rsc_rcvrycmpl(krb->fac_id, krb->kr_id);
#ifdef ZEB_FAULT_INJECTION
    if (crm__test_rcvrycmpl_hook != nullptr)
        crm__test_rcvrycmpl_hook(krb);
#endif
}

void crm__rcvryfail(crm_kr_block *krb)
{
    crm__report_call("rsc_rcvryfail", krb);
    rsc_rcvryfail(krb->fac_id, krb->kr_id);
}

void crm__rcvryincmpl(crm_kr_block *krb)
{
    crm__report_call("rsc_rcvryincmpl", krb);
    rsc_rcvryincmpl(krb->fac_id, krb->kr_id, &krb->prv_rec_be);
}

// A recovered transaction from the node still occupies a server.
bool crm__rec_tkbs_busy(crm_kr_block *krb, const knl_net_full_id_t *node, bool classic_only, bool voted_exception)
{
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->invocation != crm_recovery || !crm__same_node(&t->jnl_node_id, node))
            continue;
        if (classic_only && t->ctr_class != ctrc_lcl_rec_classic)
            continue;
        if (t->sr_state == crm_tks_abort || t->sr_state == crm_tks_done)
            continue;
        if (voted_exception && t->jnl_state == zeb_tx_jnl_voted &&
            (t->kr_state == crm_krs_pri_act || t->kr_state == crm_krs_sec_act))
            continue;
        ZEB_TRACE(crm__sbs, "KR x%08x: servers still active", (unsigned)krb->kr_id);
        return true;
    }
    return false;
}

void crm__report_v32_rec_done(crm_kr_block *krb, zeb_status_t sts)
{
    if (crm__rec_tkbs_busy(krb, &krb->rec_be, false, true))
        return;
    krb->rec_next_tx_state = crm_rnt_done;
    if (!zeb_sts_ok(sts) && !(krb->shd_rec_txs_done != 0 && krb->rec_be_txs == 0)) {
        krb->rec_krid = 0;
        krb->nr_bad_rec_krids = 0;
        crm__rcvryfail(krb);
        return;
    }
    if (zeb_sts_ok(sts) && krb->rec_be_txs != 0 && !(krb->kr_state == crm_krs_shd_rec && krb->rec_krid == 0)) {
        crm__rcvrycmpl(krb);
        return;
    }
    krb->shd_rec_txs_done += krb->rec_be_txs;
    crm__rcvryincmpl(krb);
}

void crm__report_lcl_rec_done(crm_kr_block *krb, zeb_status_t sts)
{
    krb->rec_inprg = ZEB_FALSE;
    if (crm__rec_tkbs_busy(krb, &krb->ctr_be, true, true))
        return;
    krb->rec_next_tx_state = crm_rnt_done;
    if (rsc_prt_counter_t *c = crm__prt(krb))
        c->crm_lcl_rvy_txns_recovered += krb->rec_be_txs;
    if (!zeb_sts_ok(sts))
        crm__rcvryfail(krb);
    else if (krb->rec_be_txs != 0)
        crm__rcvrycmpl(krb);
    else
        crm__rcvryincmpl(krb);
}

void crm__report_rec_done(crm_kr_block *krb, zeb_status_t sts);

} // namespace

void crmbe_report_node_copy_done(crm_kr_block *krb, zeb_status_t sts)
{
    if (zeb_sts_ok(sts) && krb->rec_be_txs != 0) {
        uint32_t ctx = 0;
        while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &ctx)))
            if (tcb->jnl_state != zeb_tx_jnl_pri_forget)
                return; // the copies are not all confirmed yet
    }
    krb->rec_next_tx_state = crm_rnt_done;
    ZEB_TRACE(crm__sbs, "KR x%08x copy done sts 0x%08x state %u copies %u ctr %u", (unsigned)krb->kr_id,
              (unsigned)sts, (unsigned)krb->kr_state, (unsigned)krb->rec_be_txs, (unsigned)krb->ctr_next_tx_state);
    if (rsc_prt_counter_t *c = crm__prt(krb))
        c->crm_shd_rvy_txns_copied += krb->rec_be_txs;
    if (!zeb_sts_ok(sts)) {
        krb->rec_krid = 0;
        crm__rcvryfail(krb);
    } else if (krb->rec_be_txs != 0) {
        rscprtn_lower_priority_ppb(crm__ppb(krb));
        // The copies reach the server only through copied-transaction
        // recovery, from the own journal.  Everything the primary voted
        // alone came before the shadow was back, so the transactions that
        // came in live meanwhile carry later CSNs: they wait until that
        // recovery has drained.  Marked before the report, since the
        // partition layer may make the key range secondary-active within
        // it, and the waiting transactions are then queued at once.
        krb->rec_inprg = ZEB_TRUE;
        crm__rcvrycmpl(krb);
        // A walk already under way may have passed the last copies (or
        // ended before they were confirmed): one walk begun from here
        // delivers them, and only its end lets the live ones go (marked
        // again in case a walk ended within the report).
        krb->rec_inprg = ZEB_TRUE;
        if (krb->ctr_next_tx_state == crm_rnt_done)
            crmbe_start_copied_tx_recovery(krb);
        else
            krb->ctr_walk_again = ZEB_TRUE;
    } else {
        crm__rcvryincmpl(krb);
    }
}

namespace {

// The lone transactions still sending when the shadow came back whose
// abort waited for the copies (crm__settle_tkbs): those no copy replaced
// are aborted now, before the waiting transactions go to a server, as the
// shadow's return would have aborted them.  With the shadow gone again the
// key range is alone once more and they are served as they are.
void crm__abort_lone_left_after_copies(crm_kr_block *krb)
{
    std::vector<crm_tx_dx_t> due;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (!t->catchup_abort_due)
            continue;
        t->catchup_abort_due = ZEB_FALSE;
        if (krb->kr_state == crm_krs_pri_act && t->kr_state == crm_krs_pri_lone &&
            t->invocation != crm_recovery && t->jnl_state == zeb_tx_jnl_sending)
            due.push_back(t->betb_ptr->tb_txdx);
    }
    for (const crm_tx_dx_t &txdx : due) {
        crm_be_tx_block *betb = crm__betb_of(txdx);
        if (betb == nullptr || betb->state == crm_bts_abort || betb->state == crm_bts_commit)
            continue;
        char tid[64];
        ZEB_TRACE(crm__sbs, "TX %s came in while KR x%08x was alone, no copy took its place: aborted for the shadow",
                  crm__tid(txdx, tid, sizeof tid), (unsigned)krb->kr_id);
        crm_config()->be_lone_txs_aborted++;
        crmbe_abort_tx(betb, ZEB_STS_KRCATCHUP, 0);
    }
}

void crm__report_rec_done(crm_kr_block *krb, zeb_status_t sts)
{
    // The walk has read its last: what it held goes by CSN.
    if (krb->ctr_hold_copies)
        crmbe_release_held_copies(krb);
    if (!crm__rec_tkbs_busy(krb, &krb->ctr_be, false, false)) {
        if (krb->ctr_walk_again && zeb_sts_ok(sts)) {
            // Copies were confirmed after this walk began: walked again
            // before the live transactions go.
            krb->ctr_walk_again = ZEB_FALSE;
            crmbe_start_copied_tx_recovery(krb);
            return;
        }
        // Drained (or failed, when holding on would hold for good): the
        // live transactions that waited go, lowest CSN first.
        {
            // Whether copies are still on their way when the live
            // transactions are let go.
            uint32_t c = 0;
            ZEB_TRACE(crm__sbs, "KR x%08x walk ends sts 0x%08x state %u rec_inprg %u rec %u copies left %u",
                      (unsigned)krb->kr_id, (unsigned)sts, (unsigned)krb->kr_state, (unsigned)krb->rec_inprg,
                      (unsigned)krb->rec_next_tx_state, (unsigned)(rdm_find(krb, crm_dt_tx_copy, &c) != nullptr));
        }
        krb->ctr_walk_again = ZEB_FALSE;
        krb->rec_inprg = ZEB_FALSE;
        krb->ctr_next_tx_state = crm_rnt_done;
        crm__abort_lone_left_after_copies(krb);
        if (rsc_prt_counter_t *c = crm__prt(krb))
            c->crm_copied_txns_recovered += krb->ctr_be_txs;
        if (zeb_sts_ok(sts)) {
            if (krb->kr_state == crm_krs_pri_act || krb->kr_state == crm_krs_sec_act)
                for (crm_qhead_t *q : {&krb->srb_active_q, &krb->srb_free_q})
                    for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l))
                        crmbe_gen_srb_event_if_reqd(CRM_Q_ENTRY(l, crm_server_block, q_link));
            rscprtn_set_bg_rec_comp(crm__ppb(krb), ZEB_TRUE);
            // A copy answer kept until the key range's partition record
            // was in the own journal.
            crmbe_copy_take_pending(krb);
        } else {
            ZEB_TRACE(crm__sbs, "failed from %s JNL (after %u TXs recovered), x%08x CTR x%08x %08x",
                      crm__node_text(&krb->ctr_be), (unsigned)krb->ctr_be_txs, (unsigned)krb->kr_id,
                      (unsigned)krb->ctr_krid, (unsigned)sts);
        }
    }
    crmbe_tkb_wait_q_event(&krb->ctr_wait_q, crm_wq_copy_recovery);
}

// ---- the answers ----

void crm__handle_read_rsp(crm_kr_block *krb, zeb_status_t sts, const crm_rec_rsp_msg_t &rsp, const uint8_t *data);

// Delivery of a recovered TKB is closed without a message: the
// transaction goes to commit unless it is voted or aborted, the server
// side is closed.
void crm__close_without_delivery(crm_tx_kr_block *t)
{
    crm_be_tx_block *betb = t->betb_ptr;
    if (t->jnl_state != zeb_tx_jnl_voted && t->jnl_state != zeb_tx_jnl_abort && betb->state != crm_bts_abort &&
        betb->state != crm_bts_commit)
        crmbe_set_betb_state(betb, crm_bts_commit);
    crmbe_tkb_sr_action(t, crm_sra_send_abort_to_sr);
    t->sr_state = crm_tks_done;
}

// Takes over the transaction an answer names (both forms).
void crm__process_next_tx(crm_kr_block *krb, const crm_rec_rsp_msg_t &rsp, const uint8_t *data, bool v32)
{
    char tid[64];
    crm__tid(rsp.qry.txdx, tid, sizeof tid);
    const uint32_t cls = krb->ctr_class;
    if (v32 && rsp.enqlen != 0 && !zeb_sts_ok(rsc_enq_in_key_range(krb->fac_id, krb->kr_id, data, rsp.enqlen))) {
        ZEB_TRACE(crm__sbs, "(V32 rcvy) ignoring TX %s in state %s KR x%08x, wrong partition", tid,
                  crm_jnl_state_name(rsp.qry.jnl_state), (unsigned)krb->kr_id);
        if (rsp.qry.rec_krid == krb->rec_krid)
            krb->rec_krid = 0;
        bool known = false;
        for (uint32_t i = 0; i < krb->nr_bad_rec_krids && i < CRM_REC_MAX_BAD_KRIDS; i++)
            known = known || krb->bad_rec_krids[i] == rsp.qry.rec_krid;
        if (krb->nr_bad_rec_krids < CRM_REC_MAX_BAD_KRIDS && rsp.qry.rec_krid != 0 && !known) {
            krb->bad_rec_krids[krb->nr_bad_rec_krids++] = rsp.qry.rec_krid;
            ZEB_TRACE(crm__sbs, "bad RVY KR x%08x logged", (unsigned)rsp.qry.rec_krid);
        }
        return;
    }
    uint32_t saved = zeb_tx_jnl_sending;
    crm_tx_kr_block *old = nullptr;
    if (crmbe_find_tkb(rsp.qry.txdx.tx_id, &old, krb->kr_id, rsp.first_kr_enq) && old->krb_ptr == krb &&
        old->first_enq_nr == rsp.first_kr_enq) {
        if (old->invocation != crm_recovery) {
            if (old->srb_ptr != nullptr) {
                (void)crm_jnl_delete(&old->jnl_entry, 0, &old->jnl_node_id);
                old->invocation = crm_recovery;
                old->jnl_entry = rsp.qry.jnl_entry;
                old->kr_state = krb->kr_state;
                old->tr_link_lost = ZEB_FALSE;
            } else {
                crm_be_tx_block *betb = old->betb_ptr;
                if (old->jnl_state == zeb_tx_jnl_abort && rsp.qry.jnl_state == zeb_tx_jnl_pri_done &&
                    rsp.qry.kr_state == crm_krs_pri_lone &&
                    zeb_sts_same((zeb_status_t)betb->status, ZEB_STS_COMSTAUNO)) {
                    ZEB_TRACE(crm__sbs, "deleting COMSTAUNO TX on SHD_REC BE so PRI_LONE/PRI_DONE TX can be recovered");
                    crmbe_delete_tkb(old);
                    betb->forget_in_prg = ZEB_TRUE;
                    crmbe_forget_tx_if_done(&betb);
                } else {
                    saved = old->jnl_state;
                    crmbe_delete_tkb(old);
                }
            }
        } else {
            if (old->ctr_class == ctrc_lcl_rec_classic && cls == ctrc_post_copied_tx &&
                crm__same_node(&old->jnl_node_id, &rsp.qry.rsp_be) && crm__je_same(old->jnl_entry, rsp.qry.jnl_entry)) {
                ZEB_TRACE(crm__sbs, "ignoring TX from JNL %s already recovered in %s", crm__node_text(&rsp.qry.rsp_be),
                          crm_jnl_state_name(old->jnl_state));
                return;
            }
            const bool other_entry = !crm__same_node(&old->jnl_node_id, &rsp.qry.rsp_be) ||
                                     !crm__je_same(old->jnl_entry, rsp.qry.jnl_entry);
            if (!v32 && cls == ctrc_intact_copied_tx && other_entry &&
                (old->sr_state == crm_tks_commit || old->sr_state == crm_tks_done)) {
                // An intact copy of a transaction whose recovered TKB has
                // had its server commit it: applied here already.  The TKB
                // finishes it; the copy's entry is let go, not delivered
                // again.
                ZEB_TRACE(crm__sbs, "copied TX %s committed here from entry %u, copy let go", tid,
                          (unsigned)old->jnl_entry.entry_nr);
                zeb_status_t ws = crmbe_send_rec_done_write(krb, rsp.qry);
                if (!zeb_sts_ok(ws))
                    ZEB_TRACE(crm__sbs, "done write of copied TX %s not sent: 0x%08x", tid, (unsigned)ws);
                return;
            }
            uint32_t js = old->jnl_state;
            if (js == zeb_tx_jnl_done || js == zeb_tx_jnl_pri_done || js == zeb_tx_jnl_sec_done ||
                js == zeb_tx_jnl_abort)
                crmbe_send_rec_write_query(old);
            if (old->first_enq_nr == 0xFFFFFFFFu) {
                crmbe_delete_tkb(old);
            } else if (!crm__same_node(&old->jnl_node_id, &rsp.qry.rsp_be) ||
                       !crm__je_same(old->jnl_entry, rsp.qry.jnl_entry)) {
                saved = old->jnl_state;
                crm_be_tx_block *betb = old->betb_ptr;
                if (crm_tr_block *trb = crmbe_find_trb(betb, &old->jnl_node_id, &old->jnl_entry)) {
                    crmbe_delete_trb(trb, true);
                } else {
                    old->jnl_state = zeb_tx_jnl_done;
                    crmbe_send_rec_write_query(old);
                    old->jnl_state = saved;
                }
                betb->status = (int32_t)ZEB_STS_FATAL(ZEB_STS_DLKTXRES);
                crmbe_tkb_sr_action(old, crm_sra_send_abort_to_sr);
                crmbe_delete_tkb(old);
            }
        }
    }
    if (rsp.qry.jnl_state == zeb_tx_jnl_deferred)
        return;
    const bool shd = krb->kr_state == crm_krs_shd_rec;
    crm_tx_kr_block *t = nullptr;
    int r = crmbe_create_tkb(krb->fac_id, &rsp.qry.txdx, nullptr, krb->kr_id, rsp.first_kr_enq, crm_recovery,
                             rsp.commit_seq_nr, &t, 1, shd ? crm_krs_shd_rec : rsp.qry.kr_state,
                             rsp.qry.jnl_state == zeb_tx_jnl_exception);
    if (r == 0) {
        ZEB_TRACE(crm__sbs, "recovered TX %s already done", tid);
        // An intact copy of a transaction committed and forgotten here (its
        // own entry was recovered and finished before the copy came) is
        // let go at once.  Left in the journal, the next restart's
        // recovery, with no done table to stop it, delivers it again.
        if (!v32 && cls == ctrc_intact_copied_tx) {
            zeb_status_t ws = crmbe_send_rec_done_write(krb, rsp.qry);
            if (!zeb_sts_ok(ws))
                ZEB_TRACE(crm__sbs, "done write of copied TX %s not sent: 0x%08x", tid, (unsigned)ws);
        }
        return;
    }
    if (r == 1 || t == nullptr) {
        ZEB_TRACE(crm__sbs, "crmbe_create_tkb no TKB created!!");
        return;
    }
    crm_be_tx_block *betb = t->betb_ptr;
    if (!crm__je_zero(t->jnl_entry) && !crm__je_same(t->jnl_entry, rsp.qry.jnl_entry)) {
        // A TKB of this transaction and first message already stands for
        // another entry: two journals claim it; the first one found keeps it.
        crm_anomaly("recovered TX %s names entry %u of %s, its TKB holds entry %u", tid,
                    (unsigned)rsp.qry.jnl_entry.entry_nr, crm__node_text(&rsp.qry.rsp_be),
                    (unsigned)t->jnl_entry.entry_nr);
        return;
    }
    if (!shd)
        t->kr_state = rsp.qry.kr_state;
    betb->nr_tx_enqs = rsp.nr_tx_enqs;
    if (rsp.forget)
        betb->forget_in_prg = ZEB_TRUE;
    t->enqs_from_tr = rsp.nr_kr_enqs;
    t->all_enqs_rcvd = ZEB_TRUE;
    t->jnl_node_id = rsp.qry.rsp_be;
    t->jnl_entry = rsp.qry.jnl_entry;
    t->ctr_class = cls;
    t->rsnsts |= rsp.qry.rsnsts;
    t->last_enq_nr = rsp.nr_tx_enqs;
    t->commit_seq_nr = rsp.commit_seq_nr;
    uint32_t js = t->jnl_state;
    bool past_voted = js != zeb_tx_jnl_sending && js != zeb_tx_jnl_voted;
    if (js != zeb_tx_jnl_abort && js != zeb_tx_jnl_done && !(rsp.qry.jnl_state == zeb_tx_jnl_voted && past_voted))
        t->jnl_state = rsp.qry.jnl_state;
    if (saved != zeb_tx_jnl_sending)
        crmbe_set_tkb_jnl_state(t, saved, nullptr);

    switch (t->jnl_state) {
    case zeb_tx_jnl_exception:
        return;
    case zeb_tx_jnl_abort:
        if (betb->state == crm_bts_commit) {
            char node_name[64];
            std::snprintf(node_name, sizeof node_name, "%s", crm__node_text(&t->jnl_node_id));
            (void)ERR_LOG(ZEB_STS_INCONSRCVYTX, (unsigned)rsp.first_kr_enq, node_name,
                          crm_fac_name(krb->fac_id, "<null>"), (unsigned)betb->nr_tx_enqs,
                          betb->crp_in_prg ? 'T' : 'F', betb->forget_in_prg ? 'T' : 'F');
            crm_log_tx_status(ZEB_STS_IGNREJACCEPTTX, &betb->tb_txdx);
            crmbe_send_rec_write_query(t);
        } else {
            crmbe_abort_tx(betb, (zeb_status_t)rsp.qry.status, rsp.qry.rsnsts);
        }
        break;
    case zeb_tx_jnl_voted:
        if (betb->state == crm_bts_receiving || betb->state == crm_bts_vote) {
            crmbe_set_betb_state(betb, crm_bts_vote);
            crmbe_check_vote_complete(&betb);
            if (betb == nullptr || crm__betb_of(rsp.qry.txdx) == nullptr)
                return;
        } else if (betb->state == crm_bts_commit) {
            // The answer was read before the outcome reached this node (the
            // answering side may hold it a second): the commit already
            // taken here stands, and the router will not send it again.
            ZEB_TRACE(crm__sbs, "recovered TX %s answered voted, committed here already", tid);
            crmbe_commit_tx(&betb);
            if (betb == nullptr || crm__betb_of(rsp.qry.txdx) == nullptr)
                return;
        }
        break;
    default:
        if (betb->state != crm_bts_abort) {
            crmbe_commit_tx(&betb);
            if (betb == nullptr || crm__betb_of(rsp.qry.txdx) == nullptr)
                return;
            if (t->sr_state == crm_tks_voted)
                crmbe_tkb_sr_action(t, crm_sra_send_commit_to_sr);
        }
        break;
    }
    // The TKB may have gone with the steps above.
    if (!crmbe_find_tkb(rsp.qry.txdx.tx_id, &t, krb->kr_id, rsp.first_kr_enq) || t->krb_ptr != krb ||
        t->invocation != crm_recovery)
        return;
    betb = t->betb_ptr;
    if (betb->tr_ndbptr == nullptr && (betb->state == crm_bts_vote || !betb->forget_in_prg))
        crmbe_request_vote(betb);
    bool deliver = rsp.enqlen != 0;
    if (deliver) {
        if (!v32 && t->ctr_class != ctrc_lcl_rec_classic) {
            krb->ctr_be_txs++;
            krb->ctr_last_tx_state = t->jnl_state;
        } else {
            if (krb->rec_be_txs++ == 0)
                crmbe_set_uncertain_tx_count(0);
            krb->rec_krid = rsp.qry.rec_krid;
            krb->rec_last_tx_state = t->jnl_state;
            if (v32)
                if (rsc_prt_counter_t *c = crm__prt(krb))
                    (shd ? c->crm_shd_rvy_txns_recovered : c->crm_lcl_rvy_txns_recovered)++;
        }
        if (t->jnl_state == zeb_tx_jnl_abort)
            return;
        bool pri_done_closes = t->jnl_state == zeb_tx_jnl_pri_done && krb->kr_state == crm_krs_lcl_rec &&
                               (v32 || t->ctr_class == ctrc_lcl_rec_classic);
        if (t->jnl_state != zeb_tx_jnl_done && !pri_done_closes) {
            crm__handle_read_rsp(krb, ZEB_STS_OK, rsp, data);
            return;
        }
    }
    crm__close_without_delivery(t);
}

void crm__handle_next_tx_v32_rsp(crm_kr_block *krb, zeb_status_t sts, const crm_rec_rsp_msg_t &rsp,
                                 const uint8_t *data)
{
    if (!zeb_sts_ok(sts) || rsp.qry.next_ctxt == 0) {
        krb->rec_next_tx_state = crm_rnt_wait_srs;
        return;
    }
    if (krb->kr_state == crm_krs_shd_rec && !crm__no_node(&rsp.prv_rec_be) &&
        tim_timblk_value(&rsp.qry.txdx.tx_start_time) != tim_timblk_value(&krb->first_prv_be_time) &&
        rsp.enqlen != 0 && zeb_sts_ok(rsc_enq_in_key_range(krb->fac_id, krb->kr_id, data, rsp.enqlen))) {
        ZEB_TRACE(crm__sbs, "change recovery BE, continue from %s for KR x%08x", crm__node_text(&rsp.prv_rec_be),
                  (unsigned)krb->kr_id);
        uint64_t have = tim_timblk_value(&krb->first_prv_be_time);
        if (have == 0 || tim_timblk_value(&rsp.qry.txdx.tx_start_time) < have)
            krb->first_prv_be_time = rsp.qry.txdx.tx_start_time;
        krb->prv_rec_be = rsp.prv_rec_be;
        krb->rec_next_tx_state = crm_rnt_wait_srs;
        return;
    }
    std::memset(&krb->first_prv_be_time, 0, sizeof krb->first_prv_be_time);
    krb->rec_next_tx_state = crm_rnt_idle;
    krb->rec_txdx = rsp.qry.txdx;
    krb->rec_next_ctxt = rsp.qry.next_ctxt;
    krb->ctr_class = ctrc_lcl_rec_classic;
    crm__process_next_tx(krb, rsp, data, true);
    crmbe_req_next_rec_tx(krb);
}

void crm__handle_next_tx_rsp(crm_kr_block *krb, zeb_status_t sts, const crm_rec_rsp_msg_t &rsp, const uint8_t *data)
{
    const uint32_t c = rsp.qry.recovery_retry_limit;
    if (zeb_sts_ok(sts) && rsp.qry.next_ctxt != 0) {
        krb->ctr_next_tx_state = crm_rnt_idle;
        krb->ctr_txdx = rsp.qry.txdx;
        krb->ctr_next_ctxt = rsp.qry.next_ctxt;
        if (krb->ctr_krid == 0)
            krb->ctr_krid = rsp.qry.rec_krid;
        if (c == ctrc_uncertain_copied_tx) {
            if (crm_tx_copy_t *tcb = crmbe_create_tcb(krb, nullptr, &rsp)) {
                tcb->invocation = crm_recovery;
                tcb->jnl_state = rsp.qry.jnl_state;
                tcb->copy_jnl_entry = rsp.qry.jnl_entry;
            }
            krb->ctr_class = ctrc_uncertain_copied_tx;
        } else {
            crm_rec_rsp_msg_t r = rsp;
            if (c == ctrc_post_copied_tx && rsp.qry.kr_state == crm_krs_shd_rec &&
                !(rsp.forget && rsp.qry.jnl_state == zeb_tx_jnl_pri_done)) {
                crm_tx_copy_t *tcb = crm__find_tcb(krb, rsp.qry.txdx);
                char tid[64];
                if (tcb != nullptr && tcb->forget) {
                    r.forget = ZEB_TRUE;
                    ZEB_TRACE(crm__sbs, "uncertain CTR TX %s %s from %s JNL", crm__tid(rsp.qry.txdx, tid, sizeof tid),
                              crm_jnl_state_name(rsp.qry.jnl_state), crm__node_text(&rsp.qry.rsp_be));
                } else if (tcb == nullptr && rsp.qry.jnl_state != zeb_tx_jnl_pri_done) {
                    // The journal node's word against this node's copies:
                    // not taken over, and counted.
                    crm_anomaly("post-copied TX %s in %s without its copy, not recovered",
                                crm__tid(rsp.qry.txdx, tid, sizeof tid), crm_jnl_state_name(rsp.qry.jnl_state));
                    // The walk goes on past it in its own class: asked in
                    // the class before, the answering side ran that class
                    // out and began this one again, at the same block.
                    krb->ctr_class = c;
                    crmbe_req_next_rec_tx(krb);
                    return;
                }
            }
            std::memset(&krb->first_prv_be_time, 0, sizeof krb->first_prv_be_time);
            krb->ctr_class = c;
            crm__process_next_tx(krb, r, data, false);
        }
        crmbe_req_next_rec_tx(krb);
        return;
    }
    if (zeb_sts_ok(sts) && c == ctrc_intact_copied_tx) {
        if (krb->ctr_krid == 0)
            krb->ctr_krid = rsp.qry.rec_krid;
        std::memset(&krb->first_prv_be_time, 0, sizeof krb->first_prv_be_time);
        rsc_ppb_t *ppb = crm__ppb(krb);
        if (ppb != nullptr && (ppb->ppb_dclflg & ZEB_OPE_SHADOW) != 0) {
            crmbe_start_copied_tx_recovery(krb);
        } else if (krb->kr_state == crm_krs_lcl_rec) {
            ZEB_TRACE(crm__sbs, "Standby configuration: Hence skipped CTR");
            krb->rec_next_tx_state = crm_rnt_wait_srs;
            krb->ctr_next_tx_state = crm_rnt_wait_srs;
            std::memset(&krb->ctr_txdx, 0, sizeof krb->ctr_txdx);
            krb->ctr_next_ctxt = 0;
            krb->ctr_be_txs = 0;
            krb->ctr_class = ctrc_done;
        }
        return;
    }
    krb->ctr_next_tx_state = crm_rnt_wait_srs;
    if (krb->kr_state == crm_krs_lcl_rec && krb->rec_next_tx_state == crm_rnt_idle)
        krb->rec_next_tx_state = crm_rnt_wait_srs;
}

void crm__handle_read_rsp(crm_kr_block *krb, zeb_status_t sts, const crm_rec_rsp_msg_t &rsp, const uint8_t *data)
{
    char tid[64];
    crm__tid(rsp.qry.txdx, tid, sizeof tid);
    crm_tx_kr_block *t = crm__find_rec_tkb(krb, rsp.qry);
    if (t == nullptr) {
        ZEB_TRACE(crm__sbs, "read response for unknown TX %s", tid);
        return;
    }
    crm_be_tx_block *betb = t->betb_ptr;
    if (!zeb_sts_ok(sts)) {
        betb->status = (int32_t)ZEB_STS_FATAL(ZEB_STS_BELINLOS);
        crmbe_tkb_sr_action(t, crm_sra_send_abort_to_sr);
        crmbe_delete_tkb(t);
        return;
    }
    if (rsp.qry.jnl_state == zeb_tx_jnl_abort) {
        if (zeb_sts_same((zeb_status_t)rsp.qry.status, ZEB_STS_JNLENQMISSING)) {
            if (t->jnl_state != zeb_tx_jnl_done && t->jnl_state != zeb_tx_jnl_abort) {
                // The journal node lost a message of a live transaction.  The
                // transaction is aborted rather than the node stopped: what
                // one node says cannot end another.
                char node_name[64];
                std::snprintf(node_name, sizeof node_name, "%s", crm__node_text(&t->jnl_node_id));
                betb->status = rsp.qry.status;
                (void)ERR_LOG(ZEB_STS_JNLENQMISSING, (unsigned)rsp.qry.record_nr, (unsigned)betb->nr_tx_enqs,
                              krb->kr_name, node_name);
                crmbe_dump_betb(betb);
                crmbe_abort_tx(betb, (zeb_status_t)rsp.qry.status, rsp.qry.rsnsts);
            }
            return;
        }
        if (t->sr_state == crm_tks_deq || t->sr_state == crm_tks_vreq || t->jnl_state == zeb_tx_jnl_voted ||
            t->jnl_state == zeb_tx_jnl_sending)
            crmbe_abort_tx(betb, (zeb_status_t)rsp.qry.status, rsp.qry.rsnsts);
        else
            ZEB_TRACE(crm__sbs, "ignoring abort for TX in %s", crm_jnl_state_name(t->jnl_state));
        return;
    }
    if (rsp.qry.jnl_state == zeb_tx_jnl_exception) {
        betb->status = (int32_t)ZEB_STS_EXRCVYRETRIES;
        crmbe_tkb_sr_action(t, crm_sra_send_abort_to_sr);
        crmbe_delete_tkb(t);
        crmbe_forget_tx_if_done(&betb);
        return;
    }
    if (t->jnl_state == zeb_tx_jnl_abort)
        return;
    if (t->sr_state != crm_tks_wait && t->sr_state != crm_tks_deq) {
        ZEB_TRACE(crm__sbs, "read response for completed TX %s", tid);
        return;
    }
    rsc_prt_counter_t *c = crm__prt(krb);
    if ((uint32_t)rsp.qry.record_nr == t->enqs_to_sr + 1) {
        if (!krb->active_txs_rescheduled) {
            crmbe_reschedule_active_txs(krb, t->commit_seq_nr);
            krb->active_txs_rescheduled = ZEB_TRUE;
        }
        if (rsp.qry.record_nr == 1) {
            if (c != nullptr)
                c->crm_prt_starts_received++;
            if (krb->kr_state == crm_krs_lcl_rec) {
                if (crm_tr_block *trb = crmbe_find_trb(betb, &t->jnl_node_id, &t->jnl_entry)) {
                    if (trb->recovery_retry_limit == 0)
                        trb->recovery_retry_limit = krb->recovery_retry_limit;
                    trb->nr_servers_killed++;
                    // A transaction that keeps taking its servers down
                    // stops being offered to them (the check logs it).
                    if (trb->recovery_retry_limit != 0 && crmbe_rec_retry_limit_exceeded(trb)) {
                        crmbe_set_tkb_jnl_state(t, zeb_tx_jnl_exception, nullptr);
                        return;
                    }
                }
            }
        }
        if (c != nullptr)
            c->crm_prt_enqs_received++;
        if (t->p_rec_enq != nullptr)
            RDM_FREE(crm__sbs, t->p_rec_enq);
        t->p_rec_enq = RDM_MALLOC(crm__sbs, rsp.enqlen != 0 ? rsp.enqlen : 1);
        if (rsp.enqlen != 0)
            std::memcpy(t->p_rec_enq, data, rsp.enqlen);
        t->rec_enq_len = rsp.enqlen;
    }
    if ((uint32_t)rsp.qry.record_nr == t->enqs_from_tr && c != nullptr)
        c->crm_prt_vote_req_received++;
    crmbe_tkb_sr_action(t, crm_sra_q_to_get_cache);
}

void crm__handle_write_rsp(crm_kr_block *krb, zeb_status_t sts, const crm_rec_rsp_msg_t &rsp, bool v32)
{
    char tid[64];
    crm__tid(rsp.qry.txdx, tid, sizeof tid);
    if (!v32 && krb->ctr_next_tx_state != crm_rnt_done) {
        crm_tx_copy_t *tcb = crm__find_tcb(krb, rsp.qry.txdx);
        if (tcb != nullptr && tcb->invocation == crm_recovery) {
            if (!tcb->forget)
                tcb->forget = rsp.forget;
            if (!zeb_sts_ok(sts) || crm__is_fail(rsp.qry.status)) {
                tcb->status = zeb_sts_ok(sts) ? rsp.qry.status : (int32_t)sts;
            } else {
                tcb->jnl_state = rsp.qry.jnl_state;
                if (crm_tx_kr_block *t = crm__find_rec_tkb(krb, rsp.qry)) {
                    if (t->jnl_state != rsp.qry.jnl_state)
                        t->jnl_state = rsp.qry.jnl_state;
                    t->betb_ptr->forget_in_prg = tcb->forget;
                }
                uint32_t js = rsp.qry.jnl_state;
                if (js == zeb_tx_jnl_abort || js == zeb_tx_jnl_pri_forget || js == zeb_tx_jnl_exception)
                    crmbe_delete_tcb(tcb);
                else if (js == zeb_tx_jnl_pri_done && !tcb->copy_tx_done_in_progress)
                    (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_sec_done, 0);
            }
        }
    }
    crm_tx_kr_block *t = crm__find_rec_tkb(krb, rsp.qry);
    if (t == nullptr) {
        ZEB_TRACE(crm__sbs, "write response for unknown TX %s", tid);
        return;
    }
    crm_be_tx_block *betb = t->betb_ptr;
    switch (rsp.qry.jnl_state) {
    case zeb_tx_jnl_voted:
        crmbe_check_vote_complete(&betb);
        break;
    case zeb_tx_jnl_commit:
        if (t->sr_state == crm_tks_voted)
            crmbe_tkb_sr_action(t, crm_sra_send_commit_to_sr);
        break;
    case zeb_tx_jnl_abort:
        if (t->sr_state == crm_tks_deq || t->sr_state == crm_tks_vreq || t->jnl_state == zeb_tx_jnl_voted)
            crmbe_abort_tx(betb, (zeb_status_t)rsp.qry.status, t->rsnsts);
        break;
    case zeb_tx_jnl_exception:
        crmbe_tkb_sr_action(t, crm_sra_exception);
        break;
    default:
        if (!t->rec_done_write_in_prg)
            break;
        if (zeb_sts_ok(sts) && !crm__is_fail(rsp.qry.status)) {
            t->rec_done_write_in_prg = ZEB_FALSE;
            crmbe_forget_tx_if_done(&betb);
        } else {
            ZEB_TRACE(crm__sbs, "failed to write DONE for TX %s KR x%08x TKJ %s", tid, (unsigned)krb->kr_id,
                      crm_jnl_state_name(t->jnl_state));
        }
        break;
    }
}

void crm__handle_copy_tx_done_rsp(crm_kr_block *krb, zeb_status_t sts, const crm_rec_rsp_msg_t &rsp)
{
    crm_tx_copy_t *tcb = crm__find_tcb(krb, rsp.qry.txdx);
    if (tcb == nullptr || !tcb->copy_tx_done_in_progress) {
        char tid[64];
        crm_anomaly("copy done for TX %s without its copy in progress", crm__tid(rsp.qry.txdx, tid, sizeof tid));
        return;
    }
    zeb_status_t s = zeb_sts_ok(sts) ? (zeb_status_t)rsp.qry.status : sts;
    bool gone = false;
    if (zeb_sts_ok(s)) {
        tcb->forget = ZEB_TRUE;
        if (tcb->trb_ptr != nullptr && tcb->trb_ptr->betb_ptr != nullptr)
            tcb->trb_ptr->betb_ptr->forget_in_prg = ZEB_TRUE;
        tcb->copy_tx_done_in_progress = ZEB_FALSE;
        // pri_forget deletes the copy once it is on disk.
        s = crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_forget, 0);
        gone = zeb_sts_ok(s);
    }
    if (!gone && !zeb_sts_ok(s) && crm__find_tcb(krb, rsp.qry.txdx) == tcb) {
        tcb->copy_tx_done_in_progress = ZEB_FALSE;
        tcb->status = (int32_t)s;
        tcb->invocation = crm_retry;
        tcb->incmpl_tx_synched = ZEB_FALSE;
    }
    if (krb->rec_next_tx_state == crm_rnt_wait_srs && krb->kr_state == crm_krs_shd_rec)
        crmbe_report_node_copy_done(krb, ZEB_STS_OK);
    // While the copy walk still has passes to go, a copy it has yet to
    // complete may come before those confirmed so far: walked now, those
    // reached the server ahead of it.  The report of the last copy starts
    // the walk (and one is started early only when the copies fill the
    // journal: crmbe__req_next_copy_tx).
    if (krb->ctr_next_tx_state == crm_rnt_done &&
        !(krb->kr_state == crm_krs_shd_rec && krb->rec_next_tx_state != crm_rnt_done))
        crmbe_start_copied_tx_recovery(krb);
}

// The answer to a query that failed, or whose answer was refused: the
// query as this node asked it.
crm_rec_rsp_msg_t crm__failed_rsp(const crm__asked_t &a)
{
    crm_rec_rsp_msg_t r{};
    r.qry.code = a.code;
    r.qry.kr_id = a.kr_id;
    r.qry.rsp_be = a.dest;
    r.qry.txdx = a.txdx;
    r.qry.jnl_entry = a.jnl_entry;
    return r;
}

// What the handlers read of an answer beyond the bytes the message checks
// looked at: states within their ranges, counts that agree.
const char *crm__check_fields(const crm_rec_rsp_msg_t &r)
{
    if (r.qry.jnl_state > zeb_tx_jnl_prepared)
        return "journal state out of range";
    if (r.qry.kr_state > crm_krs_catchup_sec)
        return "key-range state out of range";
    bool names_tx = r.qry.code == rqm_get_next_tx_v32 || r.qry.code == rqm_get_next_tx;
    if (names_tx && r.qry.next_ctxt != 0) {
        // No count of the whole transaction (0) is what a transaction
        // ended before its router asked for the vote leaves in its record
        // (aborted or set aside after its servers died).
        if (r.nr_kr_enqs > 0xFFFFu || (r.nr_tx_enqs != 0 && r.nr_tx_enqs < r.nr_kr_enqs))
            return "ENQ counts that do not agree";
        if (r.qry.code == rqm_get_next_tx && r.qry.recovery_retry_limit >= ctrc_done)
            return "copy class out of range";
        if (r.enqlen != 0 && (r.qry.record_nr == 0 || r.qry.record_nr > r.nr_kr_enqs))
            return "message number beyond the transaction";
    }
    if ((r.qry.code == rqm_read_jnl_v32 || r.qry.code == rqm_read_jnl) && r.qry.jnl_state != zeb_tx_jnl_abort &&
        r.qry.jnl_state != zeb_tx_jnl_exception && (r.qry.record_nr == 0 || r.enqlen == 0))
        return "a read answer without its message";
    return nullptr;
}

// ---- the next copies: the journal-space wait ----

struct crm__copy_wait_t {
    uint32_t kr_id;
    uint32_t fdb_id;
    uint32_t has_tcb;
    uint32_t tid[7];
};

} // namespace

/* ---- requests ---- */

void crmbe_req_next_rec_tx(crm_kr_block *krb)
{
    uint32_t rec = 0, rep = 0;
    for (crm_qlink_t *l = crm_q_first(&krb->get_sr_wait_q); l != nullptr; l = crm_q_next(&krb->get_sr_wait_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
        rec += t->invocation == crm_recovery ? 1 : 0;
        rep += t->invocation == crm_replay ? 1 : 0;
    }
    if (rsc_prt_counter_t *c = crm__prt(krb)) {
        if (rec > c->crm_prt_max_qd_rcvy_tx)
            c->crm_prt_max_qd_rcvy_tx = rec;
        if (rep > c->crm_prt_max_qd_replay_tx)
            c->crm_prt_max_qd_replay_tx = rep;
    }
    // Once recovered transactions compete with the rescheduled active
    // ones, only so many may wait for a server.
    bool full = krb->active_txs_rescheduled && rec >= crm_config()->be_queued_rec_tx_limit;
    uint32_t *state = crm__current_form(krb) ? &krb->ctr_next_tx_state : &krb->rec_next_tx_state;
    if (*state != crm_rnt_idle || full) {
        if (full)
            ZEB_TRACE(crm__sbs, "KR x%08x: %u recovered TXs wait for a server, the walk waits", (unsigned)krb->kr_id,
                      (unsigned)rec);
        return;
    }
    *state = crm_rnt_reqd;
    zeb_status_t sts = crm__current_form(krb) ? crmbe_send_rec_query(rqm_get_next_tx, krb, nullptr)
                                              : crmbe_send_v32_rec_query(rqm_get_next_tx_v32, krb, nullptr);
    if (!zeb_sts_ok(sts)) {
        // Not sent: the node's recovery ends here, as after a failed answer.
        ZEB_TRACE(crm__sbs, "next-transaction query of KR x%08x not sent: 0x%08x", (unsigned)krb->kr_id,
                  (unsigned)sts);
        *state = crm_rnt_wait_srs;
        if (crm__current_form(krb)) {
            if (krb->kr_state == crm_krs_lcl_rec && krb->rec_next_tx_state == crm_rnt_idle)
                krb->rec_next_tx_state = crm_rnt_wait_srs;
            if (krb->rec_next_tx_state == crm_rnt_wait_srs && krb->kr_state == crm_krs_lcl_rec)
                crm__report_lcl_rec_done(krb, sts);
            if (krb->ctr_next_tx_state == crm_rnt_wait_srs)
                crm__report_rec_done(krb, sts);
        } else {
            crm__report_v32_rec_done(krb, sts);
        }
    }
}

void crmbe__req_next_copy_tx(crm_kr_block *krb, crm_tx_copy_t *tcb)
{
    if (krb->rec_next_tx_state != crm_rnt_idle && krb->rec_next_tx_state != crm_rnt_wait_jnl)
        return;
    uint64_t need = 0;
    uint32_t ctx = 0;
    ncf_fdb_t *f = nullptr;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&f, &ctx)) && f != nullptr)
        need += (uint64_t)CRM_REC_RSP_BUF_BYTES * f->fdb_cn_rsc_be_server_classes;
    if ((uint64_t)crm_jnl_free_bytes() > need) {
        krb->rec_next_tx_state = crm_rnt_reqd;
        krb->ctr_cur_wait_jnl = 0;
        std::memset(&krb->since_wait_jnl_time, 0, sizeof krb->since_wait_jnl_time);
        krb->copy_req_timer_id = 0;
        zeb_status_t sts = crmbe_send_copy_query(rqm_copy_next_txs, krb, tcb);
        if (!zeb_sts_ok(sts)) {
            krb->rec_next_tx_state = crm_rnt_wait_srs;
            crmbe_report_node_copy_done(krb, sts);
        }
        return;
    }
    krb->rec_next_tx_state = crm_rnt_wait_jnl;
    // The copies confirmed so far leave the journal only once delivered:
    // with the journal full of them, waiting for the last copy before
    // delivering any would wait for good.
    if (krb->kr_state == crm_krs_shd_rec && krb->ctr_next_tx_state == crm_rnt_done && krb->rec_be_txs != 0) {
        ZEB_TRACE(crm__sbs, "KR x%08x: journal full while copying, copies delivered before the last",
                  (unsigned)krb->kr_id);
        crmbe_start_copied_tx_recovery(krb);
    }
    if (krb->ctr_cur_wait_jnl == 0)
        (void)tim_get_current_time(&krb->since_wait_jnl_time);
    krb->ctr_tot_wait_jnl++;
    if (krb->ctr_cur_wait_jnl++ % 10 == 0) {
        char since[64];
        tim_timblk_to_string(krb->since_wait_jnl_time, since, sizeof since);
        (void)ERR_LOG(ZEB_STS_RCVYWAITJOU, krb->kr_name, since);
    }
    // The wait carries handles: the key range or the copy may be gone when
    // the second is over.
    crm__copy_wait_t w{};
    w.kr_id = krb->kr_id;
    w.fdb_id = krb->fac_id != nullptr ? krb->fac_id->fdb_id : 0;
    if (tcb != nullptr) {
        w.has_tcb = 1;
        std::memcpy(w.tid, tcb->txdx.tx_id, sizeof w.tid);
    }
    if (krb->copy_req_timer_id != 0)
        (void)tim_cancel_timer_id(krb->copy_req_timer_id);
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_REQ_NEXT_COPY_TX, &w, sizeof w, 1, &krb->copy_req_timer_id);
}

void crmbe__copy_walk_again(crm_kr_block *krb)
{
    krb->rec_next_ctxt = 0;
    std::memset(&krb->rec_txdx, 0, sizeof krb->rec_txdx);
    krb->rec_next_tx_state = crm_rnt_wait_jnl;
    crm__copy_wait_t w{};
    w.kr_id = krb->kr_id;
    w.fdb_id = krb->fac_id != nullptr ? krb->fac_id->fdb_id : 0;
    if (krb->copy_req_timer_id != 0)
        (void)tim_cancel_timer_id(krb->copy_req_timer_id);
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_REQ_NEXT_COPY_TX, &w, sizeof w, 1, &krb->copy_req_timer_id);
}

void crmbe_cb_req_next_copy_tx(uint32_t, uint32_t, void *data, uint32_t len)
{
    crm__copy_wait_t w;
    if (data == nullptr || len < sizeof w)
        return;
    std::memcpy(&w, data, sizeof w);
    crm_kr_block *krb = nullptr;
    if (!crmbe_find_krb(w.kr_id, ncf_get_fdb_by_id(w.fdb_id), &krb))
        return;
    krb->copy_req_timer_id = 0;
    crm_tx_copy_t *tcb = nullptr;
    if (w.has_tcb) {
        crm_tx_dx_t t{};
        std::memcpy(t.tx_id, w.tid, sizeof t.tx_id);
        tcb = crm__find_tcb(krb, t);
    }
    crmbe__req_next_copy_tx(krb, tcb);
}

void crmbe_stop_uncrtn_timer(uint32_t, uint32_t, void *data, uint32_t len)
{
    // Nothing arms this event; its data would be the key range's handle.
    uint32_t krid[2];
    if (data == nullptr || len < sizeof krid)
        return;
    std::memcpy(krid, data, sizeof krid);
    crm_kr_block *krb = nullptr;
    if (crmbe_find_krb(krid[0], ncf_get_fdb_by_id(krid[1]), &krb)) {
        krb->uncertain_tx = ZEB_FALSE;
        krb->uncertain_tx_timer = 0;
    }
}

void crmbe_send_rec_read_query(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    zeb_status_t sts = crm__current_form(krb) ? crmbe_send_rec_query(rqm_read_jnl, krb, tkb)
                                              : crmbe_send_v32_rec_query(rqm_read_jnl_v32, krb, tkb);
    if (!zeb_sts_ok(sts)) {
        char tid[64];
        ZEB_TRACE(crm__sbs, "read of TX %s not sent: 0x%08x", crm__tid(tkb->betb_ptr->tb_txdx, tid, sizeof tid),
                  (unsigned)sts);
    }
}

void crmbe_send_rec_write_query(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    if (krb == nullptr)
        return;
    zeb_status_t sts = crm__current_form(krb) ? crmbe_send_rec_query(rqm_write_jnl, krb, tkb)
                                              : crmbe_send_v32_rec_query(rqm_write_jnl_v32, krb, tkb);
    if (!zeb_sts_ok(sts)) {
        // An outstanding done write stays marked and is repeated when the
        // journal node comes up again.
        char tid[64];
        ZEB_TRACE(crm__sbs, "write of %s for TX %s not sent: 0x%08x", crm_jnl_state_name(tkb->jnl_state),
                  crm__tid(tkb->betb_ptr->tb_txdx, tid, sizeof tid), (unsigned)sts);
    }
}

void crmbe_rec_query_sent(const knl_net_full_id_t *dest, const ncf_fdb_t *p_fdb, const void *msg, uint32_t len)
{
    if (msg == nullptr || len < CRM_REC_QRY_LEN)
        return;
    crm_rec_qry_msg_t q;
    std::memcpy(&q, msg, sizeof q);
    crm__asked_t *slot = nullptr;
    for (crm__asked_t &a : crm__asked)
        if (a.seq == 0) {
            slot = &a;
            break;
        }
    if (slot == nullptr) {
        slot = &crm__asked[0];
        for (crm__asked_t &a : crm__asked)
            if ((int32_t)(a.seq - slot->seq) < 0)
                slot = &a;
        ZEB_TRACE(crm__sbs, "recovery queries: %u unanswered, the oldest (code %u KR x%08x) forgotten",
                  (unsigned)crm__ledger_size, (unsigned)slot->code, (unsigned)slot->kr_id);
        crm__counts.outstanding--;
    }
    if (++crm__asked_seq == 0)
        ++crm__asked_seq;
    slot->seq = crm__asked_seq;
    slot->code = q.code;
    slot->kr_id = q.kr_id;
    slot->fdb_id = p_fdb != nullptr ? p_fdb->fdb_id : 0;
    slot->dest = *dest;
    slot->txdx = q.txdx;
    slot->jnl_entry = q.jnl_entry;
    crm__counts.outstanding++;
}

/* ---- the response dispatcher ---- */

zeb_status_t crm_jam_response_dispatch(zeb_status_t status, void *data, uint32_t len, ncf_ndb_t *p_ndb,
                                       ncf_fdb_t *p_fdb)
{
    crm_config_t *cfg = crm_config();
    const auto *m = static_cast<const uint8_t *>(data);
    // A failed query comes back as the query itself.
    if (m == nullptr || len < CRM_REC_QRY_LEN) {
        ZEB_TRACE(crm__sbs, "recovery response of %u bytes dropped", (unsigned)len);
        cfg->be_rec_msgs_refused++;
        crm__counts.dropped++;
        return ZEB_STS_OK;
    }
    crm_rec_rsp_msg_t rsp{};
    std::memcpy(&rsp.qry, m, sizeof rsp.qry);
    const char *refused = nullptr;
    if (zeb_sts_ok(status)) {
        if (!zeb_sts_ok(crmbe_check_rec_response(m, len, p_ndb))) {
            refused = "malformed";
        } else {
            std::memcpy(&rsp, m, sizeof rsp);
            refused = crm__check_fields(rsp);
            if (refused != nullptr) {
                ZEB_TRACE(crm__sbs, "recovery response code %u from %s refused: %s", (unsigned)rsp.qry.code,
                          crm_ndb_name(p_ndb), refused);
                cfg->be_rec_msgs_refused++;
            }
        }
    }
    crm_kr_block *krb = nullptr;
    if (!crmbe_find_krb(rsp.qry.kr_id, p_fdb, &krb) || CRM_KRID_KIND(rsp.qry.kr_id) != CRM_KIND_PARTITION) {
        ZEB_TRACE(crm__sbs, "got response for nonexistent KR x%08x", (unsigned)rsp.qry.kr_id);
        crm__counts.dropped++;
        return ZEB_STS_OK;
    }
    crm__asked_t asked{};
    if (!crm__take_asked(rsp.qry, p_fdb, &asked)) {
        ZEB_TRACE(crm__sbs, "recovery response code %u for KR x%08x answers no query of this node, dropped",
                  (unsigned)rsp.qry.code, (unsigned)rsp.qry.kr_id);
        crm__counts.dropped++;
        return ZEB_STS_OK;
    }
    const uint8_t *enq = nullptr;
    if (refused != nullptr || !zeb_sts_ok(status)) {
        // Nothing is taken from a refused answer: its query failed.
        if (refused != nullptr) {
            status = ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
            crm__counts.refused++;
        }
        rsp = crm__failed_rsp(asked);
    } else {
        enq = m + CRM_REC_RSP_LEN;
        // A walk the journal node could not go on with ends with no
        // transaction and its reason in the status: that is a failed
        // query, not the end of the journal, or the node would be
        // reported recovered with transactions left in it.
        const uint32_t c = rsp.qry.code;
        if ((c == rqm_get_next_tx_v32 || c == rqm_get_next_tx || c == rqm_copy_next_txs) && rsp.qry.next_ctxt == 0 &&
            crm__is_fail(rsp.qry.status)) {
            ZEB_TRACE(crm__sbs, "recovery walk code %u for KR x%08x ended by its journal node with 0x%08x",
                      (unsigned)c, (unsigned)rsp.qry.kr_id, (unsigned)rsp.qry.status);
            status = (zeb_status_t)rsp.qry.status;
            rsp = crm__failed_rsp(asked);
            enq = nullptr;
        }
    }
    const uint32_t code = rsp.qry.code;
    const knl_net_full_id_t node = rsp.qry.rsp_be;
    crm__failure_bookkeeping(krb, code, status, &node, p_ndb);

    zeb_status_t report_sts = status;
    if (code <= rqm_write_jnl_v32 && krb->rec_be_version != CRM_REC_VERSION_V32) {
        ZEB_TRACE(crm__sbs, "recovering from older BE: KR x%08x", (unsigned)krb->kr_id);
        krb->rec_be_version = CRM_REC_VERSION_V32;
        krb->rec_next_tx_state = krb->ctr_next_tx_state;
        krb->ctr_next_tx_state = crm_rnt_done;
    }
    switch (code) {
    case rqm_get_next_tx_v32:
        crm__handle_next_tx_v32_rsp(krb, status, rsp, enq);
        break;
    case rqm_read_jnl_v32:
    case rqm_read_jnl:
        crm__handle_read_rsp(krb, status, rsp, enq);
        break;
    case rqm_write_jnl_v32:
        crm__handle_write_rsp(krb, status, rsp, true);
        break;
    case rqm_get_next_tx:
        crm__handle_next_tx_rsp(krb, status, rsp, enq);
        break;
    case rqm_write_jnl:
        crm__handle_write_rsp(krb, status, rsp, false);
        break;
    case rqm_copy_next_txs:
        report_sts = crmbe_handle_copy_txs_rsp(krb, status, enq != nullptr ? m : nullptr, enq != nullptr ? len : 0);
        break;
    case rqm_copy_tx_done:
        crm__handle_copy_tx_done_rsp(krb, status, rsp);
        break;
    default:
        break;
    }
    // The key range may have gone meanwhile (its last server with it).
    if (!crmbe_find_krb(rsp.qry.kr_id, p_fdb, &krb))
        return ZEB_STS_OK;
    // A failed walk is reported as failed even when the report waits for
    // the servers of the node's transactions and comes with a later,
    // successful answer.
    if (!zeb_sts_ok(report_sts)) {
        if (code == rqm_get_next_tx_v32 || code == rqm_get_next_tx || code == rqm_copy_next_txs)
            krb->rec_walk_sts = (int32_t)report_sts;
    } else {
        report_sts = (zeb_status_t)krb->rec_walk_sts;
    }
    if (krb->rec_be_version < CRM_REC_VERSION_CURRENT) {
        if (krb->rec_next_tx_state == crm_rnt_wait_srs)
            crm__report_v32_rec_done(krb, report_sts);
    } else {
        if (krb->rec_next_tx_state == crm_rnt_wait_srs) {
            if (krb->kr_state == crm_krs_lcl_rec)
                crm__report_lcl_rec_done(krb, report_sts);
            else
                crmbe_report_node_copy_done(krb, report_sts);
        }
        if (krb->ctr_next_tx_state == crm_rnt_wait_srs)
            crm__report_rec_done(krb, report_sts);
    }
    return ZEB_STS_OK;
}

/* ---- key-range states and the start of recovery ---- */

uint32_t crmbe_find_lowest_waiting_csn(crm_kr_block *krb, uint32_t csn)
{
    uint32_t low = 0;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t->sr_state == crm_tks_wait && t->commit_seq_nr > csn && (low == 0 || t->commit_seq_nr < low))
            low = t->commit_seq_nr;
    }
    return low;
}

void crmbe_q_tkbs_for_sr_in_csn_order(crm_kr_block *krb)
{
    for (uint32_t csn = crmbe_find_lowest_waiting_csn(krb, 0); csn != 0;
         csn = crmbe_find_lowest_waiting_csn(krb, csn)) {
        for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr;) {
            crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
            l = crm_q_next(&krb->tkb_q, l);
            if (t->sr_state == crm_tks_wait && t->commit_seq_nr == csn && t != krb->next_sec_guess_tkb_ptr &&
                t->in_wait_q == crm_wq_none)
                crmbe_tkb_sr_action(t, crm_sra_q_to_get_server);
        }
    }
}

void crmbe_reschedule_active_txs(crm_kr_block *krb, uint32_t from_csn)
{
    const bool sec = krb->kr_state == crm_krs_sec_act;
    for (crm_qlink_t *l = crm_q_first(&krb->get_sr_wait_q); l != nullptr;) {
        crm_tx_kr_block *t = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
        l = crm_q_next(&krb->get_sr_wait_q, l);
        if (t->invocation != crm_recovery && t->kr_state != crm_krs_sec_act)
            crmbe_remove_from_wait_q(t);
    }
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr;) {
        crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
        l = crm_q_next(&krb->srb_active_q, l);
        crm_tx_kr_block *t = srb->tkb_ptr;
        if (t == nullptr || t->invocation == crm_recovery)
            continue;
        uint32_t s = t->sr_state;
        if (s != crm_tks_deq && s != crm_tks_vreq && s != crm_tks_voted)
            continue;
        if (s == crm_tks_vreq && t->read_only && !sec)
            continue;
        bool later = t->jnl_state == zeb_tx_jnl_voted && t->kr_state != crm_krs_pri_lone &&
                     t->kr_state != crm_krs_sec_act && (int32_t)(t->commit_seq_nr - from_csn) >= 0;
        if (t->jnl_state != zeb_tx_jnl_sending && !later)
            continue;
        if (sec) {
            t->commit_seq_nr = 0;
            t->pri_voted = ZEB_FALSE;
            if (t->jnl_state == zeb_tx_jnl_voted && t->kr_state == crm_krs_pri_act) {
                t->jnl_state = zeb_tx_jnl_sending;
                t->part_state_change = ZEB_TRUE;
            }
        }
        crmbe_reschedule_tkb(t, ZEB_STS_PRTSTACHGTXRES);
    }
}

void crmbe_start_copied_tx_recovery(crm_kr_block *krb)
{
    std::memset(&krb->ctr_txdx, 0, sizeof krb->ctr_txdx);
    krb->ctr_next_ctxt = 0;
    krb->ctr_be_txs = 0;
    krb->ctr_last_tx_state = 0;
    krb->ctr_next_tx_state = crm_rnt_idle;
    krb->ctr_class = ctrc_intact_copied_tx;
    // Begun for the catch-up's copies (their report has come and the live
    // transactions wait for them): what it reads waits for its end.
    krb->ctr_hold_copies = krb->rec_inprg;
    crmbe_req_next_rec_tx(krb);
}

void crmbe_start_recovery(crm_kr_block *krb, const knl_net_full_id_t *node, uint32_t prev, uint32_t krid)
{
    // Recovery asks journal nodes through the started engine; without it
    // (a partition layer driven on its own) the key range stays as it was
    // and the partition layer hears nothing.
    if (!crmbe_rec_queries_possible()) {
        ZEB_TRACE(crm__sbs, "KRID x%08x: recovery from %s not available: the engine is not started", (unsigned)krid,
                  crm__node_text(node));
        return;
    }
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    const bool same = crm__same_node(&krb->rec_be, node);
    const bool was_shd = prev == crm_krs_shd_rec;
    if (!(was_shd && same)) {
        krb->rec_krid = 0;
        krb->nr_bad_rec_krids = 0;
        krb->rec_be_version = crm__own_rec_version();
    }
    if (!(was_shd && !same))
        krb->shd_rec_txs_done = 0;
    krb->rec_be = *node;
    std::memset(&krb->rec_txdx, 0, sizeof krb->rec_txdx);
    krb->rec_next_ctxt = 0;
    krb->rec_last_tx_state = 0;
    krb->rec_be_txs = 0;
    krb->rec_walk_sts = (int32_t)ZEB_STS_OK;
    krb->rec_next_tx_state = crm_rnt_idle;
    std::memset(&krb->prv_rec_be, 0, sizeof krb->prv_rec_be);
    (void)crm__ppb(krb);
    rsc_prt_counter_t *c = crm__prt(krb);
    if (krb->kr_state == crm_krs_shd_rec) {
        if (c != nullptr) {
            c->crm_shd_rvy_txns_recovered = 0;
            if (!was_shd)
                c->crm_shd_rvy_txns_copied = 0;
        }
        if (krb->ctr_next_tx_state == crm_rnt_done) {
            krb->ctr_be = own;
            krb->ctr_next_ctxt = 0;
            krb->ctr_jnl_pjr_entry = krb->jnl_pjr_entry;
            krb->ctr_krid = krb->crm_krid;
        }
        if (crm__current_form(krb)) {
            crmbe__req_next_copy_tx(krb, nullptr);
            return;
        }
        krb->ctr_class = ctrc_lcl_rec_classic;
        crmbe_req_next_rec_tx(krb);
        return;
    }
    // Local recovery.
    if (crm__current_form(krb)) {
        if (krb->ctr_next_tx_state == crm_rnt_done) {
            krb->ctr_next_tx_state = crm_rnt_idle;
        } else if (crm__same_node(&krb->ctr_be, node)) {
            krb->rec_next_tx_state = crm_rnt_done;
            crm__rcvryincmpl(krb);
            return;
        } else {
            // Two recoveries of one key range from two journals would each
            // deliver the other's transactions: the new one is refused and
            // reported failed, the running one goes on.
            char a[64], b[64];
            std::snprintf(a, sizeof a, "%s", crm__node_text(node));
            std::snprintf(b, sizeof b, "%s", crm__node_text(&krb->ctr_be));
            crm_anomaly("lcl_rec from %s JNL while CTR from %s JNL in progress", a, b);
            krb->rec_next_tx_state = crm_rnt_done;
            crm__rcvryfail(krb);
            return;
        }
    }
    if (c != nullptr) {
        c->crm_lcl_rvy_txns_recovered = 0;
        c->crm_copied_txns_recovered = 0;
    }
    krb->ctr_class = ctrc_lcl_rec_classic;
    krb->ctr_last_tx_state = 0;
    std::memset(&krb->ctr_txdx, 0, sizeof krb->ctr_txdx);
    krb->ctr_next_ctxt = 0;
    krb->ctr_be_txs = 0;
    krb->ctr_be = *node;
    uint32_t kind = CRM_KRID_KIND(krb->crm_krid);
    if (crm__same_node(node, &own) || kind == CRM_KIND_TR_CALLOUT || kind == CRM_KIND_BE_CALLOUT) {
        krb->ctr_jnl_pjr_entry = krb->jnl_pjr_entry;
        krb->ctr_krid = krb->crm_krid;
    } else {
        krb->ctr_jnl_pjr_entry = {0, 0};
        krb->ctr_krid = 0;
    }
    if (crm__current_form(krb)) {
        crm_fr_block *frb = crmbe_find_frb(node, krb->fac_id);
        if (frb != nullptr && frb->own_node_jnl) {
            // Copies the own journal's search found belong to this key range.
            uint32_t ctx = 0;
            while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(frb, crm_dt_tx_copy, &ctx))) {
                if (tcb->rec_krid != krb->crm_krid || tcb->krb_ptr != nullptr)
                    continue;
                rdm_link(krb, tcb);
                tcb->krb_ptr = krb;
            }
        }
    }
    crmbe_req_next_rec_tx(krb);
}

#ifdef ZEB_FAULT_INJECTION
const crm_rcv_counts_t *crm_test_rcv_counts(void)
{
    return &crm__counts;
}

void crm_test_set_rcvrycmpl_hook(void (*fn)(crm_kr_block *krb))
{
    crm__test_rcvrycmpl_hook = fn;
}

void crm_test_reset_rcv(void)
{
    std::memset(crm__asked, 0, sizeof crm__asked);
    crm__counts = {};
    crm__test_rcvrycmpl_hook = nullptr;
}
#endif
