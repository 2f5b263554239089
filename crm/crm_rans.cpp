// The answering side of back-end recovery: the node that has a journal
// open for recovery (an FRB, made by the journal search) answers the
// queries of the back ends that recover key ranges from it.  Each query
// gets exactly one response; the answering side keeps nothing between
// queries: journal position, entry, record number and copy class travel in
// the query and come back in the response.  The rules are in
// doc/recovery_answering.md.
//
// A query comes from another node: its length, code and the data behind
// it are checked (crmbe_check_rec_query) before anything reads it, and
// whatever it names (a journal, a transaction, a key range) may be unknown
// here.  Such a query is answered with an error: the query echoed, the
// reason in status, next_ctxt 0, no ENQ; traced and counted
// (be_rec_msgs_refused), never an assertion.
#include "crm/crm_int.h"
#include "crm/crm_rec.h"

#include "jnl/jnl.h"
#include "knl/knl.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "rsc/rsc_key.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

constexpr uint32_t crm__qlen = CRM_REC_QRY_LEN;
constexpr uint32_t crm__rlen = CRM_REC_RSP_LEN;
constexpr uint32_t crm__enq_hdr = CRM_REC_PACKED_ENQ_HDR_LEN;
// The older shadow walk hands over any key range's transaction after this
// many VOTE records in one query.
constexpr uint32_t crm__shadow_any_after = 50;

// One query being answered.
struct crm__ans_t {
    const qrm_rsp_id_t *rsp_id;
    ncf_fdb_t *fdb;
    crm_fr_block *frb;
    const uint8_t *data;      /* the bytes behind the 176-byte query */
    uint32_t data_len;
    uint32_t code;
    uint8_t *buf;             /* the response block (CRM_REC_RSP_BUF_BYTES) */
    uint32_t limit;           /* the most bytes a response may have */
};

uint8_t crm__rec[CRM_JNL_MAX_DATA];

crm_rec_rsp_msg_t *crm__rsp(crm__ans_t *a, uint32_t off = 0)
{
    return reinterpret_cast<crm_rec_rsp_msg_t *>(a->buf + off);
}

uint32_t crm__rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t crm__pad8(uint64_t n)
{
    return (uint32_t)((n + CRM_REC_PACKED_ENQ_ALIGN - 1) & ~(uint64_t)(CRM_REC_PACKED_ENQ_ALIGN - 1));
}

uint32_t crm__kind1(uint32_t krid)
{
    return CRM_KRID_KIND(krid) == CRM_KIND_ENGINE_PARTITION ? CRM_KRID_WITH_KIND(krid, CRM_KIND_PARTITION) : krid;
}

void crm__send(crm__ans_t *a, uint32_t len)
{
    crmbe_send_rec_response(a->rsp_id, len, a->buf);
    a->buf = nullptr;
}

// An error answer: the reason in status, no walk to go on with, no ENQ.
void crm__error(crm__ans_t *a, const char *why, zeb_status_t sts)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    crm_config()->be_rec_msgs_refused++;
    ZEB_TRACE(crm__sbs, "recovery query code %u answered with error 0x%08x: %s", (unsigned)r->qry.code,
              (unsigned)sts, why);
    r->qry.status = sts;
    r->qry.next_ctxt = 0;
    r->enqlen = 0;
    crm__send(a, crm__rlen);
}

// ---- ENQ records ----

// ENQ record recnr of the response's entry: its header and where its
// message and text are.  false when it is missing or not whole.
struct crm__enq_t {
    crm_enq_msg_data_t h;
    const uint8_t *msg;
    uint32_t text_len;        /* with its NUL; 0 when buflen is 0 */
};

bool crm__read_enq(crm__ans_t *a, const crm_rec_qry_msg_t &q, uint16_t recnr, crm__enq_t *e)
{
    uint16_t r = recnr;
    uint32_t cls = CRM_JRC_ENQ, dlen = 0;
    crm_jnl_record_hdr_t hdr{};
    if (!zeb_sts_ok(crm_jnl_read(&q.jnl_entry, &r, &cls, &a->frb->node_id, &hdr, crm__rec, &dlen, nullptr)))
        return false;
    if (hdr.jrc_class != CRM_JRC_ENQ || dlen < sizeof e->h || dlen > sizeof crm__rec)
        return false;
    std::memcpy(&e->h, crm__rec, sizeof e->h);
    if (e->h.buflen > dlen - sizeof e->h)
        return false;
    e->msg = crm__rec + sizeof e->h;
    e->text_len = 0;
    if (e->h.buflen != 0) {
        const uint8_t *text = e->msg + e->h.buflen;
        uint32_t room = dlen - (uint32_t)sizeof e->h - e->h.buflen;
        const void *nul = room != 0 ? std::memchr(text, 0, room) : nullptr;
        if (nul == nullptr)
            return false;
        e->text_len = (uint32_t)(static_cast<const uint8_t *>(nul) - text) + 1;
    }
    return true;
}

// The next ENQ (record_nr + 1) as a single-ENQ response.
void crm__read_next_enq(crm__ans_t *a)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    r->qry.record_nr = (uint16_t)(r->qry.record_nr + 1);
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &r->qry, sizeof q);
    crm__enq_t e{};
    if (!crm__read_enq(a, q, q.record_nr, &e)) {
        r->qry.jnl_state = zeb_tx_jnl_abort;
        r->qry.status = ZEB_STS_JNLENQMISSING;
        r->enqlen = 0;
        crm__send(a, crm__rlen);
        return;
    }
    uint64_t len = (uint64_t)crm__rlen + e.h.buflen + e.text_len;
    if (len > a->limit) {
        // A journal record larger than a response may be: not this node's
        // own writing, and never to be split.
        r->qry.jnl_state = zeb_tx_jnl_abort;
        r->qry.status = ZEB_STS_FATAL(ZEB_STS_COMSTAUNO);
        r->enqlen = 0;
        crm_anomaly("ENQ %u of entry %u has %u bytes, more than a response holds", (unsigned)q.record_nr,
                    (unsigned)q.jnl_entry.entry_nr, (unsigned)e.h.buflen);
        crm__send(a, crm__rlen);
        return;
    }
    r->enqlen = e.h.buflen;
    std::memcpy(a->buf + crm__rlen, e.msg, e.h.buflen + e.text_len);
    crm__send(a, (uint32_t)len);
}

// ---- reads and writes of one transaction ----

void crm__handle_write_query(crm__ans_t *a, uint32_t cls);

void crm__handle_read_query(crm__ans_t *a, uint32_t cls)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    if (cls == ctrc_intact_copied_tx) {
        r->qry.recovery_retry_limit = (uint16_t)cls;
        crm__read_next_enq(a);
        return;
    }
    uint16_t query_limit = r->qry.recovery_retry_limit;
    crm_tr_block *trb = nullptr;
    (void)crmbe_find_rec_trb(nullptr, r, &trb);
    r->qry.recovery_retry_limit = (uint16_t)cls;
    if (trb == nullptr) {
        crm__send(a, crm__rlen);
        return;
    }
    bool read = a->code == rqm_read_jnl_v32 || a->code == rqm_read_jnl;
    // A read that starts the transaction again (its first ENQ) means the
    // last server it was given is gone: one more towards the retry limit.
    if (read && r->qry.record_nr == 0 && crmbe_find_rec_tkb(r) == nullptr) {
        if (trb->recovery_retry_limit == 0)
            trb->recovery_retry_limit = query_limit;
        trb->nr_servers_killed++;
        if (trb->recovery_retry_limit != 0 && crmbe_rec_retry_limit_exceeded(trb)) {
            r->qry.jnl_state = zeb_tx_jnl_exception;
            crm__handle_write_query(a, 0);
            return;
        }
    }
    r->qry.jnl_state = trb->rvy_jnl_state;
    r->qry.rsnsts = trb->rsnsts;
    uint32_t s = trb->rvy_jnl_state;
    if (s == zeb_tx_jnl_abort || s == zeb_tx_jnl_done || s == zeb_tx_jnl_exception) {
        crm__send(a, crm__rlen);
        return;
    }
    crm__read_next_enq(a);
}

void crm__write_exception_record(crm__ans_t *a, const crm_rec_qry_msg_t &q, const char *where)
{
    jnl_je_id_t e = q.jnl_entry;
    zeb_status_t sts = crm_jnl_write(crm_fac_name(a->fdb, ""), &e, &q.txdx, CRM_JRC_EXCEPTION, nullptr,
                                     &a->frb->node_id, nullptr);
    if (!zeb_sts_ok(sts))
        ZEB_TRACE(crm__sbs, "EXCEPTION record of entry %u not written (0x%08x)", (unsigned)q.jnl_entry.entry_nr,
                  (unsigned)sts);
    crm_jnl_start_flush_node(&a->frb->node_id);
    char t[64];
    (void)ERR_LOG(ZEB_STS_JOUEXCWRIT, crm_tid_text(q.txdx.tx_id, t, sizeof t), where, (int)q.rsnsts);
}

void crm__delete_entry(crm__ans_t *a, const crm_rec_qry_msg_t &q)
{
    jnl_je_id_t e = q.jnl_entry;
    (void)crm_jnl_delete(&e, CRM_JRC_ALL_TX, &a->frb->node_id);
    crm_jnl_start_flush_node(&a->frb->node_id);
}

crm_tx_copy_t *crm__find_tcb(crm_fr_block *frb, const uint32_t tid[7])
{
    uint32_t ctx = 0;
    while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(frb, crm_dt_tx_copy, &ctx)))
        if (std::memcmp(tcb->txdx.tx_id, tid, sizeof tcb->txdx.tx_id) == 0)
            return tcb;
    return nullptr;
}

void crm__handle_write_query(crm__ans_t *a, uint32_t cls)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &r->qry, sizeof q);
    if (cls == ctrc_uncertain_copied_tx) {
        crm_tx_copy_t *tcb = crm__find_tcb(a->frb, q.txdx.tx_id);
        if (tcb == nullptr) {
            crm__error(a, "copy write for a transaction without a copy here", ZEB_STS_FATAL(ZEB_STS_COMSTAUNO));
            return;
        }
        switch (q.jnl_state) {
        case zeb_tx_jnl_abort:
            r->qry.status = crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_abort, 0);
            tcb = nullptr; // an aborted copy is gone
            break;
        case zeb_tx_jnl_done:
            break;
        case zeb_tx_jnl_pri_forget:
            if (tcb->trb_ptr == nullptr) {
                crm__error(a, "forget of a copy without its transaction block", ZEB_STS_FATAL(ZEB_STS_COMSTAUNO));
                return;
            }
            tcb->trb_ptr->betb_ptr->forget_in_prg = 1;
            tcb->forget = 1;
            r->forget = 1;
            (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_forget, 0);
            tcb = nullptr; // a forgotten copy may be gone
            break;
        case zeb_tx_jnl_commit:
        case zeb_tx_jnl_pri_done:
        case zeb_tx_jnl_sec_done:
            if (tcb->trb_ptr == nullptr) {
                crm__error(a, "state of a copy without its transaction block", ZEB_STS_FATAL(ZEB_STS_COMSTAUNO));
                return;
            }
            (void)crmbe_set_trb_state(tcb->trb_ptr, q.jnl_state);
            break;
        default:
            crm__error(a, "copy write of a state a copy does not take", ZEB_STS_FATAL(ZEB_STS_INVSTATCHANGE));
            return;
        }
        if (tcb != nullptr && tcb->trb_ptr != nullptr)
            r->forget = tcb->trb_ptr->betb_ptr->forget_in_prg;
        crm__send(a, crm__rlen);
        return;
    }
    if (cls == ctrc_intact_copied_tx) {
        if (q.jnl_state == zeb_tx_jnl_done || q.jnl_state == zeb_tx_jnl_sec_done) {
            r->qry.jnl_state = zeb_tx_jnl_done;
            crm__delete_entry(a, q);
        } else if (q.jnl_state == zeb_tx_jnl_exception) {
            crm__write_exception_record(a, q, "in CTR");
        }
        crm__send(a, crm__rlen);
        return;
    }
    crm_tr_block *trb = nullptr;
    (void)crmbe_find_rec_trb(nullptr, r, &trb);
    if (trb != nullptr && trb->rvy_jnl_state != zeb_tx_jnl_abort) {
        uint32_t want = q.jnl_state;
        if (q.record_nr == 1 && want != zeb_tx_jnl_exception && crmbe_find_rec_tkb(r) == nullptr) {
            if (trb->recovery_retry_limit == 0)
                trb->recovery_retry_limit = q.recovery_retry_limit;
            trb->nr_servers_killed++;
            if (trb->recovery_retry_limit != 0 && crmbe_rec_retry_limit_exceeded(trb))
                want = zeb_tx_jnl_exception;
        }
        trb->rsnsts |= q.rsnsts;
        crm_be_tx_block *betb = trb->betb_ptr;
        (void)crmbe_set_trb_state(trb, want);
        r->qry.jnl_state = trb->rvy_jnl_state;
        r->qry.rsnsts = trb->rsnsts;
        if (trb->p_tcb != nullptr)
            trb->p_tcb->jnl_state = trb->rvy_jnl_state;
        crmbe_forget_tx_if_done(&betb);
    }
    crm__send(a, crm__rlen);
}

// The older shadow write and the copy-done query.
void crm__handle_write_shadow_query(crm__ans_t *a)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &r->qry, sizeof q);
    uint32_t s = q.jnl_state;
    if (s != zeb_tx_jnl_done && s != zeb_tx_jnl_sec_done && s != zeb_tx_jnl_exception) {
        crm__send(a, crm__rlen);
        return;
    }
    if (crm_tx_kr_block *tkb = crmbe_find_rec_tkb(r)) {
        if (tkb->jnl_state != s)
            crmbe_set_tkb_jnl_state(tkb, s, nullptr);
        crm__send(a, crm__rlen);
        return;
    }
    crm_be_tx_block *betb = nullptr;
    crm_tr_block *trb = nullptr;
    if (crmbe_find_betb(q.txdx.tx_id, &betb) && betb != nullptr)
        trb = crmbe_find_trb(betb, &a->frb->node_id, &q.jnl_entry);
    if (trb != nullptr) {
        (void)crmbe_find_rec_trb(trb, r, &trb);
        trb->rsnsts |= q.rsnsts;
        (void)crmbe_set_trb_state(trb, s);
        r->qry.jnl_state = trb->rvy_jnl_state;
        r->qry.rsnsts = trb->rsnsts;
        crmbe_forget_tx_if_done(&betb);
    } else if (s == zeb_tx_jnl_exception) {
        crm__write_exception_record(a, q, "in SHD_REC");
    } else {
        r->qry.jnl_state = zeb_tx_jnl_done;
        crm__delete_entry(a, q);
    }
    crm__send(a, crm__rlen);
}

// ---- walks ----

// The key range of the partition whose descriptor follows the query, in
// the recovery form (kind 5); 0 when this journal knows none; ~0u when the
// one it knows is not a partition's (kind 1).
uint32_t crm__krid_from_krd(crm__ans_t *a, bool own_history_only)
{
    if (a->data_len < CRM_REC_KRD_HDR_LEN)
        return 0;
    uint32_t nsegs = crm__rd32(a->data), keylen = crm__rd32(a->data + 4);
    uint64_t body = (uint64_t)sizeof(rsc_ksd_t) * nsegs + 2ull * keylen;
    if (nsegs > RSC_KEY_MAX_DESCRIPTORS || keylen > RSC_KEY_MAX_KEYLEN || CRM_REC_KRD_HDR_LEN + body > a->data_len)
        return 0;
    const uint8_t *bytes = a->data + CRM_REC_KRD_HDR_LEN;
    uint32_t krid = 0;
    if (a->frb->own_node_jnl || own_history_only) {
        if (rsc_phr_t *phr = rsc_find_phr_by_krd(a->fdb, nsegs, keylen, bytes))
            krid = phr->phr_krid;
    } else {
        // Another node's journal: its partition records say.
        uint32_t ctx = 0, cls = 0, dlen = 0;
        uint16_t recnr = 0;
        jnl_je_id_t e{0, 0};
        crm_jnl_record_hdr_t hdr{};
        while (krid == 0 && zeb_sts_ok(crm_jnl_read_next(&ctx, &e, &recnr, a->fdb->fdb_f_name, CRM_JRC_PARTITION,
                                                         &cls, nullptr, &a->frb->node_id, &hdr, crm__rec, &dlen))) {
            if (dlen < RSC_PJR_FIXED_LEN || dlen > sizeof crm__rec)
                continue;
            uint32_t tot = crm__rd32(crm__rec + RSC_PJR_OFF_TOTLEN);
            uint32_t ksd = crm__rd32(crm__rec + RSC_PJR_OFF_KSD);
            uint32_t low = crm__rd32(crm__rec + RSC_PJR_OFF_LOW);
            uint32_t high = crm__rd32(crm__rec + RSC_PJR_OFF_HIGH);
            if (tot > dlen || crm__rd32(crm__rec + RSC_PJR_OFF_NSEGS) != nsegs ||
                crm__rd32(crm__rec + RSC_PJR_OFF_KEYLEN) != keylen)
                continue;
            uint64_t ksd_len = (uint64_t)sizeof(rsc_ksd_t) * nsegs;
            if ((uint64_t)ksd + ksd_len > tot || (uint64_t)low + keylen > tot || (uint64_t)high + keylen > tot)
                continue;
            if (std::memcmp(crm__rec + ksd, bytes, ksd_len) != 0 ||
                std::memcmp(crm__rec + low, bytes + ksd_len, keylen) != 0 ||
                std::memcmp(crm__rec + high, bytes + ksd_len + keylen, keylen) != 0)
                continue;
            krid = crm__rd32(crm__rec + RSC_PJR_OFF_KRID);
        }
    }
    if (krid == 0)
        return 0;
    if (CRM_KRID_KIND(krid) != CRM_KIND_PARTITION)
        return ~0u;
    return CRM_KRID_WITH_KIND(krid, CRM_KIND_ENGINE_PARTITION);
}

// Whether a TRB belongs to the walk of rec_krid: a call-out key range
// (kinds 3, 4) walks every transaction, a partition its own.
bool crm__trb_matches(const crm_tr_block *trb, uint32_t rec_krid)
{
    uint32_t k = CRM_KRID_KIND(rec_krid);
    if (k == CRM_KIND_TR_CALLOUT || k == CRM_KIND_BE_CALLOUT)
        return true;
    return crm__kind1(trb->krid) == crm__kind1(rec_krid);
}

// Hands a TRB's transaction over: its first ENQ goes with the answer.
void crm__hand_over(crm__ans_t *a, crm_tr_block *trb, uint32_t ctx, uint32_t cls)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    r->qry.txdx = trb->betb_ptr->tb_txdx;
    r->qry.jnl_entry = trb->jnl_entry;
    r->qry.record_nr = 0;
    r->qry.next_ctxt = ctx;
    crm__handle_read_query(a, cls);
}

void crm__handle_next_v32_tx_query(crm__ans_t *a)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    uint32_t kind = CRM_KRID_KIND(crm__kind1(r->qry.kr_id));
    uint32_t ctx = r->qry.next_ctxt;
    while (auto *trb = static_cast<crm_tr_block *>(rdm_find(a->frb, crm_dt_tr_block, &ctx))) {
        if (trb->rvy_jnl_state == zeb_tx_jnl_abort ||
            (CRM_KRID_KIND(crm__kind1(trb->krid)) == kind && trb->rvy_jnl_state != zeb_tx_jnl_exception)) {
            crm__hand_over(a, trb, ctx, 0);
            return;
        }
    }
    r->qry.next_ctxt = 0;
    crm__send(a, crm__rlen);
}

crm_kr_block *crm__krb_by_crm_krid(ncf_fdb_t *fdb, uint32_t crm_krid)
{
    uint32_t ctx = 0;
    while (auto *krb = static_cast<crm_kr_block *>(rdm_find(nullptr, crm_dt_kr_block, &ctx)))
        if (krb->fac_id == fdb && krb->crm_krid == crm_krid)
            return krb;
    return nullptr;
}

uint64_t crm__time64(const tim_timblk_t &t)
{
    uint64_t v = 0;
    std::memcpy(&v, &t, sizeof t < sizeof v ? sizeof t : sizeof v);
    return v;
}

bool crm__rec_krid_correct(crm__ans_t *a, uint32_t count, const uint8_t *bad, const crm_tx_dx_t &txdx,
                           uint32_t vote_krid)
{
    uint32_t rec_krid = crm__rsp(a)->qry.rec_krid;
    if (rec_krid != 0)
        return vote_krid == rec_krid;
    crm_kr_block *krb = crm__krb_by_crm_krid(a->fdb, vote_krid);
    if (krb == nullptr || crm__time64(krb->kr_start_time) >= crm__time64(txdx.tx_start_time) || count == 0)
        return true;
    for (uint32_t i = 0; i < count; i++)
        if (crm__rd32(bad + 4u * i) == vote_krid)
            return false;
    return true;
}

// Fills the response from the entry's journal state.
uint32_t crm__fill_jstate(crm__ans_t *a, crm_rec_rsp_msg_t *r)
{
    uint32_t krid = 0, kr_state = 0, forget = 0, csn = r->commit_seq_nr;
    jnl_je_id_t e = r->qry.jnl_entry;
    uint32_t s = crm_get_jnl_tx_state(&a->frb->node_id, &e, &krid, &r->first_kr_enq, &r->nr_kr_enqs,
                                      &r->nr_tx_enqs, &csn, &kr_state, &forget, nullptr, nullptr);
    r->qry.jnl_state = s;
    r->qry.kr_state = kr_state;
    r->commit_seq_nr = csn;
    r->forget = forget != 0 ? 1 : 0;
    return s;
}

// The next VOTE record of the facility from *ctx: its entry, descriptor
// and body.  The journal's status.
zeb_status_t crm__next_vote(crm__ans_t *a, uint32_t *ctx, jnl_je_id_t *e, crm_tx_dx_t *txdx,
                            crm_vote_msg_data_t *v)
{
    uint16_t recnr = 0;
    uint32_t cls = 0, dlen = 0;
    crm_jnl_record_hdr_t hdr{};
    for (;;) {
        zeb_status_t sts = crm_jnl_read_next(ctx, e, &recnr, a->fdb->fdb_f_name, CRM_JRC_VOTE, &cls, txdx,
                                             &a->frb->node_id, &hdr, crm__rec, &dlen);
        if (!zeb_sts_ok(sts))
            return sts;
        if (dlen < offsetof(crm_vote_msg_data_t, kr_state) + 1)
            continue; // a body too short to say anything
        *v = crm_vote_msg_data_t{};
        std::memcpy(v, crm__rec, dlen < sizeof *v ? dlen : sizeof *v);
        return ZEB_STS_OK;
    }
}

void crm__handle_next_shadow_query(crm__ans_t *a)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    uint32_t count = r->qry.recovery_retry_limit;
    const uint8_t *bad = a->data;
    if (r->qry.rec_krid != 0 && crm__krb_by_crm_krid(a->fdb, r->qry.rec_krid) == nullptr)
        r->qry.rec_krid = 0;
    uint32_t ctx = r->qry.next_ctxt, read = 0;
    jnl_je_id_t e{0, 0};
    crm_tx_dx_t txdx{};
    crm_vote_msg_data_t v{};
    while (zeb_sts_ok(crm__next_vote(a, &ctx, &e, &txdx, &v))) {
        read++;
        if (v.kr_state != crm_krs_pri_lone)
            continue;
        if (!crm__rec_krid_correct(a, count, bad, txdx, v.kr_id) && read <= crm__shadow_any_after)
            continue;
        r->qry.jnl_entry = e;
        r->qry.txdx = txdx;
        uint32_t s = crm__fill_jstate(a, r);
        if (r->qry.kr_state != crm_krs_pri_lone || s == zeb_tx_jnl_abort || s == zeb_tx_jnl_done ||
            s == zeb_tx_jnl_sec_done || s == zeb_tx_jnl_exception || s == zeb_tx_jnl_deferred)
            continue;
        r->qry.rec_krid = v.kr_id;
        r->qry.record_nr = 0;
        r->qry.next_ctxt = ctx;
        crm__read_next_enq(a);
        return;
    }
    r->qry.next_ctxt = 0;
    crm__send(a, crm__rlen);
}

// A copy entry of the own journal whose transaction has ended here: done
// (its messages deleted, the entry kept for the forget), aborted, or set
// aside for the operator.  The walk of intact copies has nothing to hand
// over from it.
bool crm__copy_entry_finished(uint32_t jnl_state)
{
    return jnl_state == zeb_tx_jnl_done || jnl_state == zeb_tx_jnl_abort || jnl_state == zeb_tx_jnl_exception ||
           jnl_state == zeb_tx_jnl_deferred;
}

void crm__handle_next_tx_query(crm__ans_t *a)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    uint32_t rec_krid = r->qry.rec_krid;
    if (rec_krid != 0) {
        uint32_t k = CRM_KRID_KIND(rec_krid);
        // A walk that goes on names the key range as its start's answer
        // did, which for a partition is the partition record's own form.
        if (k != CRM_KIND_TR_CALLOUT && k != CRM_KIND_BE_CALLOUT && k != CRM_KIND_ENGINE_PARTITION &&
            k != CRM_KIND_PARTITION) {
            crm__error(a, "key range of a kind no walk takes", ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
            return;
        }
    } else {
        rec_krid = crm__krid_from_krd(a, false);
        if (rec_krid == ~0u) {
            crm__error(a, "partition record of a key range that is not a partition's",
                       ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
            return;
        }
        if (rec_krid == 0) {
            r->qry.next_ctxt = 0;
            crm__send(a, crm__rlen);
            return;
        }
        r->qry.rec_krid = rec_krid;
    }
    uint32_t cls = r->qry.rsnsts;
    if (cls > ctrc_done) {
        crm__error(a, "copy class above 4", ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
        return;
    }
    // Class 0 runs on into 2, 1 into 3, 3 into 4; the end of class 2 is
    // answered, and the requester goes on with class 1.
    for (;;) {
        uint32_t ctx = r->qry.next_ctxt;
        switch (cls) {
        case ctrc_lcl_rec_classic:
        case ctrc_post_copied_tx:
            while (auto *trb = static_cast<crm_tr_block *>(rdm_find(a->frb, crm_dt_tr_block, &ctx))) {
                if (!crm__trb_matches(trb, rec_krid))
                    continue;
                if (cls == ctrc_lcl_rec_classic) {
                    if (trb->kr_state == crm_krs_shd_rec)
                        break;
                    if (trb->rvy_jnl_state == zeb_tx_jnl_exception &&
                        (trb->kr_state < crm_krs_active || trb->kr_state > crm_krs_pri_lone))
                        continue;
                } else if (trb->rvy_jnl_state == zeb_tx_jnl_exception || trb->rvy_jnl_state == zeb_tx_jnl_abort) {
                    continue;
                }
                crm__hand_over(a, trb, ctx, cls);
                return;
            }
            r->qry.next_ctxt = 0;
            cls = cls == ctrc_lcl_rec_classic ? ctrc_uncertain_copied_tx : ctrc_done;
            continue;
        case ctrc_uncertain_copied_tx:
            while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(a->frb, crm_dt_tx_copy, &ctx))) {
                if (tcb->krb_ptr != nullptr || tcb->rec_krid != rec_krid)
                    continue;
                r->qry.txdx = tcb->txdx;
                r->qry.jnl_entry = tcb->copy_jnl_entry;
                r->qry.record_nr = 0;
                r->qry.kr_state = crm_krs_shd_rec;
                r->qry.jnl_state = tcb->jnl_state;
                r->qry.next_ctxt = ctx;
                r->qry.recovery_retry_limit = ctrc_uncertain_copied_tx;
                r->forget = 0;
                r->enqlen = 0;
                r->nr_kr_enqs = tcb->nr_kr_enqs;
                crm__send(a, crm__rlen);
                return;
            }
            r->qry.next_ctxt = 0;
            r->qry.recovery_retry_limit = ctrc_intact_copied_tx;
            crm__send(a, crm__rlen);
            return;
        case ctrc_intact_copied_tx: {
            jnl_je_id_t e{0, 0};
            crm_tx_dx_t txdx{};
            crm_vote_msg_data_t v{};
            zeb_status_t sts = ZEB_STS_OK;
            bool handed = false, stop = false;
            while (!stop && zeb_sts_ok(sts = crm__next_vote(a, &ctx, &e, &txdx, &v))) {
                if (v.kr_state != crm_krs_shd_rec || v.kr_id != rec_krid)
                    continue;
                r->qry.txdx = txdx;
                r->qry.jnl_entry = e;
                crm__fill_jstate(a, r);
                if (r->qry.kr_state != crm_krs_shd_rec) {
                    crm_config()->be_rec_msgs_refused++;
                    ZEB_TRACE(crm__sbs, "copied entry %u says key-range state %u: passed over",
                              (unsigned)e.entry_nr, (unsigned)r->qry.kr_state);
                    continue;
                }
                char t[64];
                if (r->forget) {
                    r->qry.recovery_retry_limit = ctrc_intact_copied_tx;
                    r->qry.record_nr = 0;
                    r->qry.next_ctxt = ctx;
                    handed = true;
                } else if (crm__copy_entry_finished(r->qry.jnl_state)) {
                    // Its transaction ended here (a copy served through its
                    // block: the messages went, the entry waits for the
                    // forget, which may be long in coming): nothing in it
                    // to deliver, and no reason to end the class.  Taken
                    // for an unconfirmed copy, it hid every confirmed copy
                    // behind it from this walk and every later one.
                    ZEB_TRACE(crm__sbs, "copied entry %u of TX %s ended here (%s): passed over", (unsigned)e.entry_nr,
                              crm_tid_text(txdx.tx_id, t, sizeof t), crm_jnl_state_name(r->qry.jnl_state));
                    continue;
                } else {
                    ZEB_TRACE(crm__sbs, "copied entry %u of TX %s in %s, CSN %u, not confirmed yet: class ends",
                              (unsigned)e.entry_nr, crm_tid_text(txdx.tx_id, t, sizeof t),
                              crm_jnl_state_name(r->qry.jnl_state), (unsigned)r->commit_seq_nr);
                }
                stop = true;
            }
            if (handed) {
                crm__read_next_enq(a);
                return;
            }
            r->qry.next_ctxt = 0;
            if (!stop && !zeb_sts_same(sts, JNL_STS_RNF)) {
                r->qry.jnl_state = zeb_tx_jnl_abort;
                r->qry.status = sts;
                cls = ctrc_done;
            } else {
                cls = ctrc_post_copied_tx;
            }
            continue;
        }
        default:
            r->qry.recovery_retry_limit = ctrc_done;
            crm__send(a, crm__rlen);
            return;
        }
    }
}

// ---- the copy response ----

// Appends the packed ENQs of the entry at off, from record_nr + 1, while
// they fit under the limit; the entry's bytes (280 and its ENQs).
uint32_t crm__read_tx_enqs(crm__ans_t *a, uint32_t off)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a, off);
    uint32_t bytes = crm__rlen;
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &r->qry, sizeof q);
    while (q.record_nr < r->nr_kr_enqs && off + bytes < a->limit) {
        uint16_t nr = (uint16_t)(q.record_nr + 1);
        crm__enq_t e{};
        if (!crm__read_enq(a, q, nr, &e)) {
            // The entry keeps no ENQ (record_nr 0 says so) and ends the
            // response: the requester aborts the transaction.
            r->qry.jnl_state = zeb_tx_jnl_abort;
            r->qry.status = ZEB_STS_FATAL(ZEB_STS_COMSTAUNO);
            r->qry.record_nr = 0;
            return crm__rlen;
        }
        uint32_t text = e.h.buflen != 0 ? e.text_len : 1u;
        uint32_t size = crm__pad8((uint64_t)crm__enq_hdr + e.h.buflen + text);
        if ((uint64_t)off + bytes + size > a->limit)
            break; // this ENQ goes in the next response
        uint8_t *p = a->buf + off + bytes;
        crm_enq_msg_data_t h = e.h;
        h.kr_id = text;
        std::memcpy(p, &h, sizeof h);
        std::memcpy(p + crm__enq_hdr, e.msg, e.h.buflen);
        std::memset(p + crm__enq_hdr + e.h.buflen, 0, size - crm__enq_hdr - e.h.buflen);
        if (e.h.buflen != 0)
            std::memcpy(p + crm__enq_hdr + e.h.buflen, e.msg + e.h.buflen, e.text_len);
        bytes += size;
        q.record_nr = nr;
    }
    r->qry.record_nr = q.record_nr;
    return bytes;
}

void crm__handle_copy_tx_query(crm__ans_t *a)
{
    crm_rec_rsp_msg_t *r = crm__rsp(a);
    if (r->qry.rec_krid == 0) {
        uint32_t k = crm__krid_from_krd(a, true);
        if (k == 0 || k == ~0u) {
            r->qry.next_ctxt = 0;
            crm__send(a, crm__rlen);
            return;
        }
        r->qry.rec_krid = k;
    }
    uint32_t rec_krid = r->qry.rec_krid;
    uint32_t used = 0;
    // A transaction the last response left incomplete goes on first.
    if (r->qry.next_ctxt != 0 && r->qry.record_nr < r->qry.rsnsts) {
        (void)crm__fill_jstate(a, r);
        r->nr_kr_enqs = r->qry.rsnsts;
        used = crm__read_tx_enqs(a, 0);
        if (r->qry.record_nr < r->nr_kr_enqs) {
            crm__send(a, used);
            return;
        }
    }
    uint32_t ctx = r->qry.next_ctxt;
    if (used != 0)
        std::memcpy(a->buf + used, a->buf, crm__qlen);
    while (used + crm__rlen < a->limit) {
        crm_rec_rsp_msg_t *cur = crm__rsp(a, used);
        std::memset(a->buf + used + crm__qlen, 0, crm__rlen - crm__qlen);
        jnl_je_id_t e{0, 0};
        crm_tx_dx_t txdx{};
        crm_vote_msg_data_t v{};
        if (!zeb_sts_ok(crm__next_vote(a, &ctx, &e, &txdx, &v))) {
            cur->qry.next_ctxt = 0;
            crm__send(a, used + crm__rlen);
            return;
        }
        cur->qry.next_ctxt = ctx;
        if (v.kr_state != crm_krs_pri_lone || v.kr_id != rec_krid)
            continue;
        cur->qry.txdx = txdx;
        cur->qry.jnl_entry = e;
        uint32_t s = crm__fill_jstate(a, cur);
        if (cur->qry.kr_state != crm_krs_pri_lone ||
            (s != zeb_tx_jnl_pri_done && s != zeb_tx_jnl_commit && s != zeb_tx_jnl_voted))
            continue;
        cur->qry.record_nr = 0;
        uint32_t bytes = crm__read_tx_enqs(a, used);
        cur = crm__rsp(a, used);
        // An entry cut short by the limit, or by a missing ENQ, ends the
        // response; the next query goes on from it.
        if (cur->qry.record_nr < cur->nr_kr_enqs) {
            crm__send(a, used + bytes);
            return;
        }
        uint32_t next = used + bytes;
        if (next + crm__rlen > CRM_REC_RSP_BUF_BYTES) {
            crm__send(a, next);
            return;
        }
        std::memcpy(a->buf + next, a->buf + used, crm__qlen);
        used = next;
    }
    crm__send(a, used);
}

} // namespace

// ---------------------------------------------------------------------

bool crmbe_rec_retry_limit_exceeded(crm_tr_block *trb)
{
    uint32_t s = trb->rvy_jnl_state;
    if (trb->recovery_retry_limit >= trb->nr_servers_killed)
        return false;
    if (s != zeb_tx_jnl_voted && s != zeb_tx_jnl_commit && s != zeb_tx_jnl_pri_done && s != zeb_tx_jnl_sec_done)
        return false;
    char t[64];
    // The operator learns which partition holds the transaction back.
    crm_kr_block *krb = nullptr;
    const char *prt = crmbe_find_krb(trb->krid, trb->betb_ptr->fac_id, &krb) ? krb->kr_name : "-";
    (void)ERR_LOG(ZEB_STS_EXRCVYRETRIES, (int)trb->recovery_retry_limit,
                  crm_tid_text(trb->betb_ptr->tb_txdx.tx_id, t, sizeof t),
                  crm_fac_name(trb->betb_ptr->fac_id, ""), prt);
    return true;
}

zeb_status_t crm_jam_query_dispatch(const qrm_rsp_id_t *rsp_id, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *body,
                                    uint32_t body_len)
{
    crm__ans_t a{};
    a.rsp_id = rsp_id;
    a.fdb = p_fdb;
    crm_config_t *c = crm_config();
    a.limit = c->be_rec_rsp_network_msg_bytes;
    if (a.limit < 2 * crm__rlen || a.limit > CRM_REC_RSP_BUF_BYTES)
        a.limit = CRM_REC_RSP_BUF_BYTES;
    // The response starts as the query echoed (what there is of it).
    bool done_only = body_len >= 4 && crm__rd32(static_cast<const uint8_t *>(body)) == rqm_copy_tx_done;
    uint32_t size = done_only ? CRM_REC_RSP_BUF_BYTES_DONE : CRM_REC_RSP_BUF_BYTES;
    a.buf = static_cast<uint8_t *>(RDM_CALLOC(crm__sbs, size));
    if (body != nullptr)
        std::memcpy(a.buf, body, body_len < crm__qlen ? body_len : crm__qlen);
    if (!zeb_sts_ok(crmbe_check_rec_query(body, body_len, p_ndb))) {
        // Counted by the check; the answer says why.
        crm__rsp(&a)->qry.status = ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
        crm__rsp(&a)->qry.next_ctxt = 0;
        crm__send(&a, crm__rlen);
        return ZEB_STS_OK;
    }
    crm_rec_rsp_msg_t *r = crm__rsp(&a);
    std::memset(&r->prv_rec_be, 0, sizeof r->prv_rec_be);
    r->enqlen = 0;
    a.code = r->qry.code;
    a.data = static_cast<const uint8_t *>(body) + crm__qlen;
    a.data_len = body_len - crm__qlen;
    if (p_ndb == nullptr || p_fdb == nullptr) {
        crm__error(&a, "query without its sender or facility", ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
        return ZEB_STS_OK;
    }
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &r->qry, sizeof q);
    a.frb = crmbe_find_frb(&q.rsp_be, p_fdb);
    if (a.frb == nullptr) {
        crm__error(&a, "journal not open for recovery here", ZEB_STS_FATAL(ZEB_STS_INVJOUCHN));
        return ZEB_STS_OK;
    }
    ZEB_TRACE(crm__sbs, "recovery query code %u from %s, class %u, next_ctxt %u, record %u", (unsigned)q.code,
              crm_ndb_name(p_ndb), (unsigned)q.rsnsts, (unsigned)q.next_ctxt, (unsigned)q.record_nr);
    bool shadow = q.kr_state == crm_krs_shd_rec;
    switch (q.code) {
    case rqm_get_next_tx_v32:
        if (shadow)
            crm__handle_next_shadow_query(&a);
        else
            crm__handle_next_v32_tx_query(&a);
        break;
    case rqm_read_jnl_v32:
        if (shadow)
            crm__read_next_enq(&a);
        else
            crm__handle_read_query(&a, 0);
        break;
    case rqm_write_jnl_v32:
        if (shadow)
            crm__handle_write_shadow_query(&a);
        else
            crm__handle_write_query(&a, 0);
        break;
    case rqm_get_next_tx:
        crm__handle_next_tx_query(&a);
        break;
    case rqm_read_jnl:
        if (q.rsnsts > ctrc_done)
            crm__error(&a, "copy class above 4", ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
        else
            crm__handle_read_query(&a, q.rsnsts);
        break;
    case rqm_write_jnl:
        if (q.next_ctxt > ctrc_done)
            crm__error(&a, "copy class above 4", ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
        else
            crm__handle_write_query(&a, q.next_ctxt);
        break;
    case rqm_copy_next_txs:
        crm__handle_copy_tx_query(&a);
        break;
    default: // rqm_copy_tx_done; the check refused anything above
        crm__handle_write_shadow_query(&a);
        break;
    }
    if (a.buf != nullptr) {
        // Every path answers; one that did not is ours to find.
        crm_anomaly("recovery query code %u left without an answer", (unsigned)q.code);
        crm__error(&a, "no answer", ZEB_STS_FATAL(ZEB_STS_INVMSGFMT));
    }
    return ZEB_STS_OK;
}
