// A shadow secondary's commit order.  The secondary must hand its
// transactions to its servers in the order they committed on the primary,
// or the two databases drift apart.  That order is the primary's commit
// sequence number (CSN), which the router passes on as the primary's vote
// (engine message 19, the PRI-VOTE).  Here the secondary takes it: it
// writes its own vote with the primary's CSN, guesses which transaction
// comes next so that its vote is on disk before the next PRI-VOTE, and
// releases TKBs to the server queue strictly in CSN order.  A TKB that
// arrives ahead of the queue waits in a run of consecutive CSNs under the
// key range until the gap before it closes.
//
// Runs (record type 1853, children of the KRB, kept in creation order)
// hold one CSN entry each (1854, children of their run, ascending); the
// TKBs of an entry are linked under it.  A TKB that goes while held drops
// out of its entry by the link's removal; the entry stays, so that its CSN
// still moves the queue on when the run is released.
//
// Everything a router can send in the wrong order or with nonsense is
// traced, counted (crm_anomaly) and dropped; see doc/be_shadow.md for the
// bound on how far ahead of the queue a CSN is believed.
#include "crm/crm_int.h"

#include "rsc/rsc_int.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

const char *crm__tid(const crm_tx_kr_block *tkb, char *buf, size_t len)
{
    return crm_tid_text(tkb->betb_ptr->tb_txdx.tx_id, buf, len);
}

// The expected CSN after h (0: nothing queued yet, then anything is).
bool crm__is_early(uint32_t h, uint32_t csn)
{
    return h != 0 && crm_csn_before(crm_next_csn(h), csn);
}

// The queue's position only moves forward: a TKB with an older CSN (a
// guess whose commit was delayed, a repeated vote) goes to the servers at
// once but must not pull the expected CSN back, or every later TKB would
// wait for CSNs that were handed out long ago.
void crm__advance_high(crm_kr_block *krb, uint32_t csn)
{
    if (csn == 0)
        return;
    if (krb->srvq_high_sec_csn == 0 || crm_csn_before(krb->srvq_high_sec_csn, csn))
        krb->srvq_high_sec_csn = csn;
}

crm_sec_tkb_seq_csn_t *crm__entry_of(const crm_tx_kr_block *tkb)
{
    return static_cast<crm_sec_tkb_seq_csn_t *>(rdm_first(const_cast<crm_tx_kr_block *>(tkb),
                                                          crm_dt_sec_tkb_seq_csn));
}

// Whether a PRI-VOTE's CSN can be the primary's for this TKB; if not, it
// is counted and the message dropped.
bool crm__csn_believable(crm_kr_block *krb, crm_tx_kr_block *tkb, uint32_t csn, ncf_ndb_t *p_ndb)
{
    char t[64];
    if (csn == 0 && !tkb->read_only) {
        crm_anomaly("%s PRI-VOTE with CSN 0 for TX %s KR x%08x, ignored", crm_ndb_name(p_ndb),
                    crm__tid(tkb, t, sizeof t), (unsigned)krb->kr_id);
        return false;
    }
    // Once the TKB is queued, with a server or held, its CSN decides where
    // it stands: a second PRI-VOTE may repeat it but not move it.
    bool placed = tkb->sr_state != crm_tks_wait || tkb->in_wait_q != crm_wq_none || crm__entry_of(tkb) != nullptr;
    if (placed && tkb->commit_seq_nr != 0 && tkb->commit_seq_nr != csn) {
        crm_anomaly("%s PRI-VOTE with CSN %u for TX %s KR x%08x placed at CSN %u, ignored", crm_ndb_name(p_ndb),
                    (unsigned)csn, crm__tid(tkb, t, sizeof t), (unsigned)krb->kr_id, (unsigned)tkb->commit_seq_nr);
        return false;
    }
    uint32_t h = krb->srvq_high_sec_csn;
    if (krb->csn_grouping || h == 0 || csn == 0)
        return true;
    uint32_t ahead = csn - crm_next_csn(h);
    if (crm__is_early(h, csn) && ahead > crm_sec_csn_window) {
        crm_anomaly("%s PRI-VOTE with CSN %u for TX %s KR x%08x, %u ahead of the expected %u, ignored",
                    crm_ndb_name(p_ndb), (unsigned)csn, crm__tid(tkb, t, sizeof t), (unsigned)krb->kr_id,
                    (unsigned)ahead, (unsigned)crm_next_csn(h));
        return false;
    }
    return true;
}

void crm__delete_run(crm_sec_tkb_seq_t *run)
{
    rdm_delete_noaudit(crm__sbs, run);
}

const char *const crm__seq_p[] = {"%ULst_lo_csn%ULst_hi_csn", ""};
const char *const crm__seq_csn_p[] = {"%ULsc_csn", ""};

} // namespace

void crmbe_shadow_define_types(void)
{
    ddc_define_ds("crm_sec_tkb_seq_t", crm_dt_sec_tkb_seq, sizeof(crm_sec_tkb_seq_t), alignof(crm_sec_tkb_seq_t), 0,
                  nullptr, "", crm__seq_p);
    ddc_define_ds("crm_sec_tkb_seq_csn_t", crm_dt_sec_tkb_seq_csn, sizeof(crm_sec_tkb_seq_csn_t),
                  alignof(crm_sec_tkb_seq_csn_t), 0, nullptr, "", crm__seq_csn_p);
}

// ---------------------------------------------------------------------
// The PRI-VOTE (code 19)
// ---------------------------------------------------------------------

void crmbe_pri_vote_from_tr(ncf_fdb_t *p_fdb, const crm_vote_msg_t *msg, ncf_ndb_t *p_ndb)
{
    char t[64];
    const uint32_t krid = msg->data.kr_id;
    const uint32_t csn = msg->data.commit_seq_nr;
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(msg->hdr.txdx.tx_id, &betb) || betb == nullptr) {
        crm_anomaly("%s PRI-VOTE for TX %s without a BETB, ignored", crm_ndb_name(p_ndb),
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t));
        return;
    }
    if (betb->tr_ndbptr != p_ndb) {
        crm_anomaly("%s PRI-VOTE for TX %s whose router is %s, ignored", crm_ndb_name(p_ndb),
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t), crm_ndb_name(betb->tr_ndbptr));
        return;
    }
    // Only a partition's key range has a shadow.
    crm_kr_block *krb = nullptr;
    if (CRM_KRID_KIND(krid) != CRM_KIND_PARTITION || !crmbe_find_krb(krid, p_fdb, &krb) || krb == nullptr) {
        crm_anomaly("%s PRI-VOTE for TX %s on unknown KR x%08x, ignored", crm_ndb_name(p_ndb),
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t), (unsigned)krid);
        return;
    }
    crm_tx_kr_block *tkb = nullptr;
    if (!crmbe_find_tkb(msg->hdr.txdx.tx_id, &tkb, krid, msg->data.first_kr_enq) || tkb == nullptr ||
        tkb->krb_ptr != krb) {
        crm_anomaly("%s PRI-VOTE for TX %s KR x%08x first ENQ %u without its TKB, ignored", crm_ndb_name(p_ndb),
                    crm_tid_text(msg->hdr.txdx.tx_id, t, sizeof t), (unsigned)krid,
                    (unsigned)msg->data.first_kr_enq);
        return;
    }
    betb->vreq_unanswered = ZEB_FALSE;
    if (!crm__csn_believable(krb, tkb, csn, p_ndb))
        return;
    ZEB_TRACE(crm__sbs, "PRI-VOTE CSN %u for TX %s KR x%08x in state %s", (unsigned)csn, crm__tid(tkb, t, sizeof t),
              (unsigned)krid, crm_be_kr_state_name(krb->kr_state));

    if (tkb->kr_state == crm_krs_lcl_rec || tkb->kr_state == crm_krs_shd_rec)
        tkb->kr_state = crm_krs_sec_act;
    const uint32_t guessed = tkb->commit_seq_nr;
    tkb->commit_seq_nr = csn;
    tkb->pri_voted = csn != 0 ? ZEB_TRUE : ZEB_FALSE;
    // Its own PRI-VOTE ends a guess.
    if (krb->next_sec_guess_tkb_ptr == tkb)
        krb->next_sec_guess_tkb_ptr = nullptr;

    const bool sec = krb->kr_state == crm_krs_sec_act;
    if (sec) {
        // Without every message the vote waits for the vote request, which
        // writes it with the CSN kept here.
        if (tkb->all_enqs_rcvd) {
            // A guess voted early with another CSN than the primary's: its
            // VOTE record must carry the primary's, or a recovery would
            // order it wrongly.
            if (tkb->jnl_state == zeb_tx_jnl_voted && guessed != 0 && guessed != csn)
                crmbe_write_vote_record(tkb);
            else
                crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_voted, nullptr);
            crmbe_guess_next_sec_tx(tkb);
        }
    }
    if (krb->pri_vote_this_sec++ == 0)
        krb->csn_high_water = 0;
    if (csn != 0 && (krb->csn_high_water == 0 || crm_csn_before(krb->csn_high_water, csn)))
        krb->csn_high_water = csn;
    crmbe_write_vote_for_sec_guess_tx(tkb);
    // May finish a read-only TKB (and its BETB): nothing of it is used after.
    crmbe_q_sec_tkb_for_server(tkb);
    if (sec)
        crmbe_tkb_wait_q_event(&krb->get_sr_wait_q, crm_wq_get_server);
}

// ---------------------------------------------------------------------
// Guessing the next transaction and its early vote
// ---------------------------------------------------------------------

void crmbe_guess_next_sec_tx(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_tx_kr_block *g = krb->next_sec_guess_tkb_ptr;
    if (g != nullptr && g != tkb && (g->jnl_state == zeb_tx_jnl_voted || g->jnl_state == zeb_tx_jnl_commit)) {
        if (crm_csn_before(g->commit_seq_nr, tkb->commit_seq_nr)) {
            // The guessed transaction's commit was delayed past this one:
            // it goes as it stands, and guessing starts over.
            char t[64];
            ZEB_TRACE(crm__sbs, "guess TX %s CSN %u behind CSN %u, offered", crm__tid(g, t, sizeof t),
                      (unsigned)g->commit_seq_nr, (unsigned)tkb->commit_seq_nr);
            krb->next_sec_guess_tkb_ptr = nullptr;
            crmbe_q_sec_tkb_for_server(g);
        }
        return;
    }
    krb->next_sec_guess_tkb_ptr = crmbe_select_next_guess(krb);
}

crm_tx_kr_block *crmbe_select_next_guess(crm_kr_block *krb)
{
    // The walk starts at the first TKB still sending: the ones before it
    // have voted or finished.  next_sec_guess_rdm_ctxt shows how many were
    // passed; it is no cursor to resume from, since a TKB deleted before
    // it would shift every position after it.
    uint32_t passed = 0;
    crm_qlink_t *l = crm_q_first(&krb->tkb_q);
    for (; l != nullptr; l = crm_q_next(&krb->tkb_q, l), passed++)
        if (CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link)->jnl_state == zeb_tx_jnl_sending)
            break;
    krb->next_sec_guess_rdm_ctxt = passed;
    crm_tx_kr_block *cand = nullptr;
    for (; l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        crm_tx_kr_block *c = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (!c->all_enqs_rcvd || c->jnl_state != zeb_tx_jnl_sending)
            continue;
        if (krb->csn_grouping)
            return c;
        krb->krb_cn_guess1++;
        if (c->commit_seq_nr != 0 && c->commit_seq_nr == krb->commit_seq_nr) {
            krb->krb_cn_guess2++;
            return c;
        }
        if (c->commit_seq_nr != 0 && c->commit_seq_nr == crm_next_csn(krb->commit_seq_nr)) {
            krb->krb_cn_guess3++;
            cand = c;
        }
    }
    return cand;
}

void crmbe_write_vote_for_sec_guess_tx(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    crm_tx_kr_block *g = krb->next_sec_guess_tkb_ptr;
    if (g == nullptr || g == tkb || tkb->commit_seq_nr == 0)
        return;
    // A guess already placed (queued, with a server or held) keeps its CSN.
    if (g->sr_state != crm_tks_wait || g->in_wait_q != crm_wq_none || crm__entry_of(g) != nullptr)
        return;
    uint32_t was = g->commit_seq_nr;
    g->commit_seq_nr = crm_next_csn(tkb->commit_seq_nr);
    char t[64];
    ZEB_TRACE(crm__sbs, "early vote for guess TX %s with CSN %u", crm__tid(g, t, sizeof t),
              (unsigned)g->commit_seq_nr);
    if (g->jnl_state == zeb_tx_jnl_sending)
        crmbe_set_tkb_jnl_state(g, zeb_tx_jnl_voted, nullptr);
    else if (g->jnl_state == zeb_tx_jnl_voted && was != g->commit_seq_nr)
        crmbe_write_vote_record(g);
}

// ---------------------------------------------------------------------
// Offering, ordering and queueing
// ---------------------------------------------------------------------

void crmbe_q_sec_tkb_for_server(crm_tx_kr_block *tkb)
{
    char t[64];
    if (tkb->sr_state != crm_tks_wait) {
        ZEB_TRACE(crm__sbs, "TX %s already past its server queue (%s), PRI-VOTE repeated", crm__tid(tkb, t, sizeof t),
                  crm_be_sr_state_name(tkb->sr_state));
        return;
    }
    crm_kr_block *krb = tkb->krb_ptr;
    if (tkb->read_only) {
        // Nothing to apply here: finished as if a server had acknowledged.
        if (rsc_prt_counter_t *prt = rsc_get_prt_counter(krb->kr_id)) {
            prt->crm_prt_starts_aborted_undispatched++;
            prt->crm_prt_enqs_aborted_undispatched += tkb->enqs_from_tr;
        }
        crmbe_process_sr_ack(tkb);
        return;
    }
    if (krb->csn_grouping)
        crmbe_q_sec_tkb_for_server_to_q(tkb);
    else
        crmbe_q_sec_tkb_for_server_with_csn_ordering(tkb);
}

void crmbe_q_sec_tkb_for_server_with_csn_ordering(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    if (crm__is_early(krb->srvq_high_sec_csn, tkb->commit_seq_nr)) {
        crmbe_save_sec_tkb_in_csn_order(tkb);
        return;
    }
    crmbe_q_sec_tkb_for_server_to_q(tkb);
    crmbe_release_sec_tkb_seqs_in_order(krb);
}

void crmbe_q_sec_tkb_for_server_to_q(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    if (tkb->in_wait_q != crm_wq_none) {
        // Queued before its CSN came (made while copied-transaction
        // recovery ran, it waits in that queue, which is taken by CSN): it
        // is queued all the same.  Left behind, the queue's position
        // stayed before this CSN and every later TKB was held for good.
        crm__advance_high(krb, tkb->commit_seq_nr);
        return;
    }
    uint32_t csn = tkb->commit_seq_nr;
    crmbe_q_to_get_server(tkb);
    crm__advance_high(krb, csn);
}

// ---------------------------------------------------------------------
// Held runs
// ---------------------------------------------------------------------

void crmbe_save_sec_tkb_in_csn_order(crm_tx_kr_block *tkb)
{
    char t[64];
    crm_kr_block *krb = tkb->krb_ptr;
    const uint32_t csn = tkb->commit_seq_nr;
    if (tkb->in_sec_pending_csn_q) {
        ZEB_TRACE(crm__sbs, "TX %s CSN %u held before, not again", crm__tid(tkb, t, sizeof t), (unsigned)csn);
        return;
    }
    tkb->in_sec_pending_csn_q = ZEB_TRUE;
    krb->krb_cn_sec_tkbs_held++;
    ZEB_TRACE(crm__sbs, "TX %s CSN %u held, KR x%08x expects %u", crm__tid(tkb, t, sizeof t), (unsigned)csn,
              (unsigned)krb->kr_id, (unsigned)crm_next_csn(krb->srvq_high_sec_csn));
    crm_sec_tkb_seq_t *app = nullptr;
    crm_sec_tkb_seq_t *run = crmbe_get_sequence_for_csn(csn, krb, &app);
    if (run != nullptr) {
        uint32_t ctx = 0;
        while (auto *e = static_cast<crm_sec_tkb_seq_csn_t *>(rdm_find(run, crm_dt_sec_tkb_seq_csn, &ctx))) {
            krb->krb_cn_csns_scanned++;
            if (e->sc_csn == csn) {
                rdm_link(e, tkb);
                return;
            }
        }
        // A run names every CSN from its first to its last; one missing
        // here is our own fault, and the TKB is still kept in order.
        crm_anomaly("run [%u,%u] of KR x%08x without CSN %u", (unsigned)run->st_lo_csn, (unsigned)run->st_hi_csn,
                    (unsigned)krb->kr_id, (unsigned)csn);
    } else if (app != nullptr) {
        run = app;
        run->st_hi_csn = csn;
    } else {
        run = static_cast<crm_sec_tkb_seq_t *>(rdm_create_noaudit(crm__sbs, krb, crm_dt_sec_tkb_seq));
        run->st_lo_csn = run->st_hi_csn = csn;
        krb->krb_cn_seq_created++;
    }
    auto *e = static_cast<crm_sec_tkb_seq_csn_t *>(rdm_create_noaudit(crm__sbs, run, crm_dt_sec_tkb_seq_csn));
    e->sc_csn = csn;
    krb->krb_cn_csn_created++;
    rdm_link(e, tkb);
}

bool crmbe_sec_tkb_held(const crm_tx_kr_block *tkb)
{
    return crm__entry_of(tkb) != nullptr;
}

crm_sec_tkb_seq_t *crmbe_get_sequence_for_csn(uint32_t csn, crm_kr_block *krb, crm_sec_tkb_seq_t **appendable)
{
    *appendable = nullptr;
    uint32_t ctx = 0;
    while (auto *run = static_cast<crm_sec_tkb_seq_t *>(rdm_find(krb, crm_dt_sec_tkb_seq, &ctx))) {
        krb->krb_cn_wq_seqs_scanned++;
        if (!crm_csn_before(csn, run->st_lo_csn) && !crm_csn_before(run->st_hi_csn, csn))
            return run;
        if (crm_next_csn(run->st_hi_csn) == csn)
            *appendable = run;
    }
    return nullptr;
}

void crmbe_release_sec_tkb_seqs_in_order(crm_kr_block *krb)
{
    for (;;) {
        crm_sec_tkb_seq_t *app = nullptr;
        crm_sec_tkb_seq_t *run = crmbe_get_sequence_for_csn(crm_next_csn(krb->srvq_high_sec_csn), krb, &app);
        if (run == nullptr)
            return;
        crmbe_release_sec_tkb_seq(krb, run);
    }
}

void crmbe_release_sec_tkb_seq(crm_kr_block *krb, crm_sec_tkb_seq_t *run)
{
    char t[64];
    ZEB_TRACE(crm__sbs, "run [%u,%u] of KR x%08x released", (unsigned)run->st_lo_csn, (unsigned)run->st_hi_csn,
              (unsigned)krb->kr_id);
    while (auto *e = static_cast<crm_sec_tkb_seq_csn_t *>(rdm_first(run, crm_dt_sec_tkb_seq_csn))) {
        while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_first(e, crm_dt_tx_kr_block))) {
            rdm_unlink(e, tkb);
            // One that was aborted or handed on meanwhile only gives its
            // CSN's place up.
            if (tkb->sr_state == crm_tks_wait)
                crmbe_q_sec_tkb_for_server_to_q(tkb);
            else
                ZEB_TRACE(crm__sbs, "held TX %s left in server state %s", crm__tid(tkb, t, sizeof t),
                          crm_be_sr_state_name(tkb->sr_state));
        }
        // A CSN whose transactions went while held still counts as served.
        crm__advance_high(krb, e->sc_csn);
        rdm_delete_noaudit(crm__sbs, e);
    }
    crm__delete_run(run);
}

void crmbe_sec_end_period(crm_kr_block *krb)
{
    uint32_t held = 0;
    while (auto *run = static_cast<crm_sec_tkb_seq_t *>(rdm_first(krb, crm_dt_sec_tkb_seq))) {
        uint32_t ctx = 0;
        while (auto *e = static_cast<crm_sec_tkb_seq_csn_t *>(rdm_find(run, crm_dt_sec_tkb_seq_csn, &ctx)))
            while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_first(e, crm_dt_tx_kr_block))) {
                // Left waiting for what the next state does with waiting
                // TKBs (a primary queues them, recovery takes them up).
                rdm_unlink(e, tkb);
                tkb->in_sec_pending_csn_q = ZEB_FALSE;
                held++;
            }
        crm__delete_run(run);
    }
    if (held != 0 || krb->srvq_high_sec_csn != 0)
        ZEB_TRACE(crm__sbs, "KR x%08x leaves its secondary period at CSN %u, %u held TKBs let go", (unsigned)krb->kr_id,
                  (unsigned)krb->srvq_high_sec_csn, (unsigned)held);
    krb->srvq_high_sec_csn = 0;
}
