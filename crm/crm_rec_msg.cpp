// The recovery dialogue's messages (journal-access user queries of dispatch
// code 15): their dictionary types, the three senders of the recovering
// side, the answering side's responses and their deferral, the two look-ups
// with which the answering side finds the transaction a query speaks of,
// the marshalling towards nodes of another representation or an older
// dialogue, and the checks of what other nodes send.  Layouts are in
// crm_rec.h, the rules in doc/recovery_messages.md.
//
// Every count and length in a query or response from another node is
// checked against the bytes that arrived before anything reads behind the
// fixed part; a message that fails is traced, counted and refused, never
// asserted on.  What this node builds itself is bounded as well: a key
// range's retry limit or list of rejected ids beyond what the older form
// can carry is cut to it.
#include "crm/crm_int.h"
#include "crm/crm_rec.h"

#include "jnl/jam.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "rsc/rsc_key.h"
#include "rsc/rsc_msg.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>

namespace {

constexpr uint32_t crm__qlen = CRM_REC_QRY_LEN;
constexpr uint32_t crm__rlen = CRM_REC_RSP_LEN;
constexpr uint32_t crm__enq_hdr = CRM_REC_PACKED_ENQ_HDR_LEN;
constexpr uint32_t crm__fail = 0xFFFFFFFFu;
// Every fifth tick the responses of that second wait for the next one.
constexpr uint32_t crm__dfd_every = 5;
// What one deferral second may keep.  A sound requester has, per key
// range, one walk query and the reads of its queued recovered transactions
// (25 by default) out at a time; the bytes hold 64 copy responses of the
// largest size.  A second that asks for more, as a node flooding queries
// does, has the rest sent at once: keeping is only pacing, and an error in
// place of the answer would fail the requester's recovery, or for a walk
// (next_ctxt 0) even end it as complete.
constexpr uint32_t crm__dfd_max_rsps = 256;
constexpr uint64_t crm__dfd_max_bytes = 8u * 1024u * 1024u;

bool crm__types_defined;

// The responses kept now, their bytes, and how many of this second were
// sent at once past the cap (traced once a second, not per query).
uint32_t crm__dfd_kept;
uint64_t crm__dfd_kept_bytes;
uint32_t crm__dfd_over_cap_now;

#ifdef ZEB_FAULT_INJECTION
crm_test_rec_send_t crm__send_capture;
crm_test_rec_respond_t crm__respond_capture;
#endif

uint32_t crm__rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void crm__wr32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

uint32_t crm__pad8(uint64_t n)
{
    return (uint32_t)((n + CRM_REC_PACKED_ENQ_ALIGN - 1) & ~(uint64_t)(CRM_REC_PACKED_ENQ_ALIGN - 1));
}

/* ---- building and sending queries ---- */

// A query under construction: the fixed part, then up to data_len bytes.
struct crm__query_t {
    uint8_t *buf;
    uint32_t len;
};

crm_rec_qry_msg_t *crm__q(crm__query_t *q)
{
    return reinterpret_cast<crm_rec_qry_msg_t *>(q->buf);
}

void crm__query_new(crm__query_t *q, uint32_t data_len)
{
    q->len = crm__qlen + data_len;
    q->buf = static_cast<uint8_t *>(RDM_CALLOC(crm__sbs, q->len));
}

void crm__query_free(crm__query_t *q)
{
    if (q->buf != nullptr)
        RDM_FREE(crm__sbs, q->buf);
    q->buf = nullptr;
}

// The fields every query fills the same way.
void crm__fill_common(crm_rec_qry_msg_t *m, uint32_t code, const crm_kr_block *krb, const knl_net_full_id_t *dest)
{
    m->code = code;
    m->status = ZEB_STS_OK;
    m->rsp_be = *dest;
    m->kr_id = krb->kr_id;
}

// The fields a read or write query takes from the TKB; false when the TKB
// has no transaction block (a fault of ours).
bool crm__fill_from_tkb(crm_rec_qry_msg_t *m, const crm_tx_kr_block *tkb)
{
    if (tkb->betb_ptr == nullptr)
        return false;
    m->kr_state = tkb->kr_state;
    m->txdx = tkb->betb_ptr->tb_txdx;
    m->jnl_entry = tkb->jnl_entry;
    m->jnl_state = tkb->jnl_state;
    m->record_nr = (uint16_t)(tkb->enqs_to_sr & 0xFFFFu);
    return true;
}

uint16_t crm__retry_limit16(const crm_kr_block *krb)
{
    return krb->recovery_retry_limit > 0xFFFFu ? (uint16_t)0xFFFFu : (uint16_t)krb->recovery_retry_limit;
}

// The older form counts the words behind the query in 16 bits, and the
// answering side takes at most 40 of them.
uint32_t crm__v32_words(uint32_t n)
{
    return n > CRM_REC_MAX_BAD_KRIDS ? CRM_REC_MAX_BAD_KRIDS : n;
}

// The key-range descriptor of the recovering partition, flat: its length,
// or false when the key range's partition or its descriptor is unknown.
const rsc_krd_t *crm__krd(const crm_kr_block *krb)
{
    if (krb->cached_ppb == nullptr)
        return nullptr;
    const rsc_krd_t *d = &krb->cached_ppb->ppb_krd;
    if (d->krd_nr_segs > RSC_KEY_MAX_DESCRIPTORS || d->krd_keylen > RSC_KEY_MAX_KEYLEN)
        return nullptr;
    if (d->krd_nr_segs != 0 && d->krd_ksdptr == nullptr)
        return nullptr;
    if (d->krd_keylen != 0 && (d->krd_low_bound_data == nullptr || d->krd_high_bound_data == nullptr))
        return nullptr;
    return d;
}

uint32_t crm__krd_len(const rsc_krd_t *d)
{
    return CRM_REC_KRD_HDR_LEN + (uint32_t)sizeof(rsc_ksd_t) * d->krd_nr_segs + 2u * d->krd_keylen;
}

void crm__put_krd(uint8_t *p, const rsc_krd_t *d)
{
    crm__wr32(p, d->krd_nr_segs);
    crm__wr32(p + 4, d->krd_keylen);
    p += CRM_REC_KRD_HDR_LEN;
    if (d->krd_nr_segs != 0) {
        std::memcpy(p, d->krd_ksdptr, sizeof(rsc_ksd_t) * d->krd_nr_segs);
        p += sizeof(rsc_ksd_t) * d->krd_nr_segs;
    }
    if (d->krd_keylen != 0) {
        std::memcpy(p, d->krd_low_bound_data, d->krd_keylen);
        std::memcpy(p + d->krd_keylen, d->krd_high_bound_data, d->krd_keylen);
    }
}

// A walk's query: where the walk starts the key-range descriptor goes
// behind the fixed part (the answering side finds the key range by it),
// elsewhere rest zero bytes.  False, traced, when the key range has no
// descriptor to start with.
bool crm__walk_query_new(crm__query_t *q, const char *who, const char *walk, const crm_kr_block *krb, bool starts,
                         uint32_t rest)
{
    const rsc_krd_t *krd = starts ? crm__krd(krb) : nullptr;
    if (starts && krd == nullptr) {
        ZEB_TRACE(crm__sbs, "%s: key range 0x%08x has no descriptor to start its %s with", who, (unsigned)krb->kr_id,
                  walk);
        return false;
    }
    crm__query_new(q, starts ? crm__krd_len(krd) : rest);
    if (starts)
        crm__put_krd(q->buf + crm__qlen, krd);
    return true;
}

zeb_status_t crm__refuse_own(const char *sender, uint32_t code, const char *why)
{
    crm_anomaly("%s: code %u not sent: %s", sender, (unsigned)code, why);
    return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
}

// Hands the query to the journal access manager, which routes it to the
// node that serves the journal.
zeb_status_t crm__send(const knl_net_full_id_t *dest, ncf_fdb_t *p_fdb, crm__query_t *q)
{
    const crm_rec_qry_msg_t *m = crm__q(q);
    ZEB_TRACE(crm__sbs, "recovery query code %u, %u bytes, key range 0x%08x", (unsigned)m->code, (unsigned)q->len,
              (unsigned)m->kr_id);
#ifdef ZEB_FAULT_INJECTION
    if (crm__send_capture != nullptr) {
        crmbe_rec_query_sent(dest, p_fdb, q->buf, q->len);
        crm__send_capture(dest, p_fdb, q->buf, q->len);
        crm__query_free(q);
        return ZEB_STS_OK;
    }
#endif
    if (crm_cfg == nullptr || p_fdb == nullptr) {
        ZEB_TRACE(crm__sbs, "recovery query not sent: the engine is not started or the key range has no facility");
        crm__query_free(q);
        return ZEB_STS_FATAL(ZEB_STS_FUNCNOTSUP);
    }
    jam_usr_qry_blk_t *blk = jam_new_query(CRM_JAM_DSP_CODE, dest, p_fdb, q->len);
    std::memcpy(blk->p_msg, q->buf, q->len);
    crmbe_rec_query_sent(dest, p_fdb, q->buf, q->len);
    crm__query_free(q);
    jam_cb_send_user_query(0, 0, &blk, sizeof blk);
    return ZEB_STS_OK;
}

/* ---- responses ---- */

void crm__respond(const qrm_rsp_id_t *rsp_id, const void *rsp, uint32_t len)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__respond_capture != nullptr) {
        crm__respond_capture(rsp_id, rsp, len);
        return;
    }
#endif
    int32_t dtype = crm_dt_rec_rsp_msg;
    (void)jam_respond(rsp_id, rsp, len, &dtype);
}

// The deferral tick: everything kept goes, every fifth tick starts a
// second of keeping, and the next tick comes in a second.
void crm__dfd_tick(void)
{
    crm_config_t *c = crm_config();
    c->be_dfd_rsp_timer_id = 0;
    c->be_dfd_rsp_timeouts++;
    uint32_t ctx = 0;
    while (auto *d = static_cast<crm_dfd_rec_rsp_t *>(rdm_find(nullptr, crm_dt_dfd_rec_rsp, &ctx))) {
        crm__respond(&d->rsp_id, d->p_rsp, d->rsplen);
        if (d->p_rsp != nullptr)
            RDM_FREE(crm__sbs, d->p_rsp);
        RDM_DELETE(crm__sbs, d);
        ctx = 0;
    }
    if (crm__dfd_over_cap_now != 0)
        ZEB_TRACE(crm__sbs, "deferred recovery responses: %u kept, %u more sent at once past the cap",
                  (unsigned)crm__dfd_kept, (unsigned)crm__dfd_over_cap_now);
    crm__dfd_kept = 0;
    crm__dfd_kept_bytes = 0;
    crm__dfd_over_cap_now = 0;
    c->be_defer_responses = c->be_dfd_rsp_timeouts % crm__dfd_every == 0 ? ZEB_TRUE : ZEB_FALSE;
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_DEFER_TX_RSP, nullptr, 0, 1, &c->be_dfd_rsp_timer_id);
}

/* ---- conversion ---- */

// A message converted by its format text into out (room bytes): the part
// the text describes converted, any bytes behind it as they are.  The
// output length, or crm__fail when the text does not describe the message
// (the caller then copies it unchanged).
uint32_t crm__convert_by_text(const uint8_t *msg, uint32_t len, const char *text, uint8_t *out, uint32_t room,
                              ddc_marshal_operation_t *op)
{
    uint32_t native = 0, align = 0;
    if (!zeb_sts_ok(ddc_descriptor_layout(text, &native, &align)) || native == 0 || native > len)
        return crm__fail;
    uint32_t n = room;
    if (!zeb_sts_ok(ddc_marshal_msg(const_cast<uint8_t *>(msg), len, 0, out, op, &n, text)) || n > room)
        return crm__fail;
    uint32_t rest = len - native;
    if ((uint64_t)n + rest > room)
        return crm__fail;
    std::memcpy(out + n, msg + native, rest);
    return n + rest;
}

// One fixed record of dtype (native, rec_len bytes) into out.
bool crm__rec_out(const void *rec, uint32_t rec_len, int32_t dtype, uint8_t *out, uint32_t room,
                  ddc_marshal_operation_t *op, uint32_t *used)
{
    uint32_t n = room;
    if (!zeb_sts_ok(ddc_marshal_msg(const_cast<void *>(rec), rec_len, dtype, out, op, &n, nullptr)) || n > room)
        return false;
    *used = n;
    return true;
}

// A response other than a copy response for an unlike peer: the 280 bytes
// by their type, then the ENQ's message by its format text when it has
// one, enqlen saying the converted length; the text as it is.
uint32_t crm__marshall_single_rsp(const uint8_t *m, uint32_t len, uint8_t *o, uint32_t cap,
                                  ddc_marshal_operation_t *op)
{
    crm_rec_rsp_msg_t r;
    std::memcpy(&r, m, crm__rlen);
    uint32_t hs = 0;
    if (!zeb_sts_ok(ddc_marshal_size(crm_dt_rec_rsp_msg, nullptr, op, &hs)) || hs > cap)
        return 0;
    uint32_t pos = crm__rlen, o_pos = hs;
    if (r.enqlen != 0 && r.enqlen < len - crm__rlen) {
        const uint8_t *msg = m + crm__rlen;
        const char *text = reinterpret_cast<const char *>(msg + r.enqlen);
        if (text[0] != '\0' && std::memchr(text, 0, len - crm__rlen - r.enqlen) != nullptr) {
            uint32_t n = crm__convert_by_text(msg, r.enqlen, text, o + o_pos, cap - o_pos, op);
            if (n != crm__fail) {
                pos += r.enqlen;
                o_pos += n;
                r.enqlen = n;
            }
        }
    }
    uint32_t used = 0;
    if (!crm__rec_out(&r, crm__rlen, crm_dt_rec_rsp_msg, o, hs, op, &used))
        return 0;
    if (len - pos > cap - o_pos)
        return 0;
    std::memcpy(o + o_pos, m + pos, len - pos);
    return o_pos + (len - pos);
}

// The output marshallers the query/response manager calls: responses by
// their record type, queries behind the journal access manager's header.
uint32_t crm__marshall_rsp_out(const void *msg, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                               ncf_ndb_t *)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    if (op == nullptr || m == nullptr || len < crm__rlen)
        return 0;
    crm_rec_msg_define_types();
    if (crm__rd32(m) == rqm_copy_next_txs)
        return crm_marshall_rec_rsp(msg, len, out, cap, op);
    return crm__marshall_single_rsp(m, len, static_cast<uint8_t *>(out), cap, op);
}

uint32_t crm__marshall_qry_out(const void *msg, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                               ncf_ndb_t *p_ndb)
{
    bool current = p_ndb == nullptr || ncf_check_node_version(p_ndb, CRM_REC_VERSION_CURRENT, 0) != 0;
    return crm_marshall_rec_qry(msg, len, out, cap, op, current);
}

/* ---- checks ---- */

zeb_status_t crm__refused(const char *what, const char *why, uint32_t code, uint32_t len, const ncf_ndb_t *sender)
{
    crm_config()->be_rec_msgs_refused++;
    ZEB_TRACE(crm__sbs, "recovery %s refused: %s (code %u, %u bytes, from %s)", what, why, (unsigned)code,
              (unsigned)len, crm_ndb_name(sender));
    return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
}

// OK when a check found nothing (why NULL), else refused, traced and counted.
zeb_status_t crm__verdict(const char *what, const char *why, const uint8_t *m, uint32_t len, const ncf_ndb_t *sender)
{
    if (why == nullptr)
        return ZEB_STS_OK;
    return crm__refused(what, why, m != nullptr && len >= 4 ? crm__rd32(m) : 0u, len, sender);
}

// A key-range descriptor at p with avail bytes: NULL when whole, else why.
const char *crm__check_krd(const uint8_t *p, uint32_t avail)
{
    if (avail < CRM_REC_KRD_HDR_LEN)
        return "key-range descriptor cut short";
    uint32_t nsegs = crm__rd32(p);
    uint32_t keylen = crm__rd32(p + 4);
    if (nsegs > RSC_KEY_MAX_DESCRIPTORS)
        return "too many key segments";
    if (keylen > RSC_KEY_MAX_KEYLEN)
        return "key longer than a key can be";
    uint64_t need = CRM_REC_KRD_HDR_LEN + (uint64_t)sizeof(rsc_ksd_t) * nsegs + 2ull * keylen;
    if (need > avail)
        return "key-range descriptor beyond the message";
    return nullptr;
}

// The query's data behind its 176 bytes: NULL when it is all there.
const char *crm__check_qry(const uint8_t *m, uint32_t len)
{
    if (m == nullptr || len < crm__qlen)
        return "shorter than 176 bytes";
    crm_rec_qry_msg_t q;
    std::memcpy(&q, m, crm__qlen);
    if (q.code >= CRM_RQM_COUNT)
        return "code above 7";
    switch (q.code) {
    case rqm_get_next_tx_v32:
    case rqm_read_jnl_v32:
    case rqm_write_jnl_v32:
        if (q.recovery_retry_limit > CRM_REC_MAX_BAD_KRIDS)
            return "more than 40 words behind an older-form query";
        if (crm__qlen + 4u * q.recovery_retry_limit > len)
            return "words behind the query beyond the message";
        return nullptr;
    case rqm_get_next_tx:
    case rqm_copy_next_txs: {
        bool starts = q.next_ctxt == 0 && (q.code == rqm_copy_next_txs || q.rec_krid == 0);
        // A walk that starts needs the descriptor; elsewhere the word at
        // 176 is zero or absent, and a descriptor there must be whole.
        if (starts || (len >= crm__qlen + 4 && crm__rd32(m + crm__qlen) != 0))
            return crm__check_krd(m + crm__qlen, len - crm__qlen);
        return nullptr;
    }
    default:
        return nullptr;
    }
}

// A single-ENQ response's data: the message, its format text and nothing
// behind; nothing at all without a message.
const char *crm__check_single_rsp(const uint8_t *m, uint32_t len, uint32_t enqlen)
{
    return crm_check_data_and_text(m, len, crm__rlen, enqlen, true);
}

const char *crm__check_rsp(const uint8_t *m, uint32_t len)
{
    if (m == nullptr || len < crm__rlen)
        return "shorter than 280 bytes";
    if (len > CRM_REC_RSP_BUF_BYTES)
        return "longer than any answering side's response buffer";
    crm_rec_rsp_msg_t r;
    std::memcpy(&r, m, crm__rlen);
    if (r.qry.code >= CRM_RQM_COUNT)
        return "code above 7";
    if (r.qry.code == rqm_copy_next_txs) {
        uint32_t at = 0;
        return crm_rec_walk_copy_answer(m, len, nullptr, nullptr, nullptr, &at);
    }
    return crm__check_single_rsp(m, len, r.enqlen);
}

} // namespace

/* ---- the walk of a copy answer ---- */

const char *crm_rec_read_packed_enq(const uint8_t *m, uint32_t len, uint32_t pos, crm_rec_penq_t *e)
{
    if (pos > len || len - pos < crm__enq_hdr)
        return "packed ENQ header beyond the answer";
    e->text_len = crm__rd32(m + pos);
    e->first_kr_enq = crm__rd32(m + pos + 4);
    e->enq_nr = crm__rd32(m + pos + 8);
    e->buflen = crm__rd32(m + pos + 12);
    if (e->text_len == 0)
        return "packed ENQ without its format text's NUL";
    // 64-bit sums: the two lengths are the sender's and may be anything.
    uint64_t bytes = (uint64_t)crm__enq_hdr + e->buflen + e->text_len;
    uint64_t size = (bytes + CRM_REC_PACKED_ENQ_ALIGN - 1) & ~(uint64_t)(CRM_REC_PACKED_ENQ_ALIGN - 1);
    if (size > (uint64_t)(len - pos))
        return "packed ENQ beyond the answer";
    if (m[pos + bytes - 1] != 0)
        return "format text not terminated where its length ends";
    if (e->enq_nr < e->first_kr_enq)
        return "ENQ numbered before the key range's first";
    e->size = (uint32_t)size;
    return nullptr;
}

const char *crm_rec_copy_block_extent(const uint8_t *m, uint32_t len, uint32_t pos, crm_rec_penq_check_t *penq_check,
                                      uint32_t *size, uint32_t *first_nr)
{
    *first_nr = 0;
    if (pos > len || len - pos < crm__rlen)
        return "transaction block beyond the answer";
    crm_rec_rsp_msg_t b;
    std::memcpy(&b, m + pos, sizeof b);
    uint32_t p = pos + crm__rlen;
    if (b.qry.next_ctxt != 0) {
        uint32_t want = b.qry.record_nr, last = 0;
        if (want > b.nr_kr_enqs)
            return "more ENQs contained than the transaction has on the key range";
        while (last != want) {
            crm_rec_penq_t e{};
            if (const char *why = crm_rec_read_packed_enq(m, len, p, &e))
                return why;
            if (penq_check != nullptr)
                if (const char *why = penq_check(&b, &e))
                    return why;
            uint32_t nr = e.enq_nr - e.first_kr_enq + 1;
            if (nr <= last || nr > want)
                return "ENQ numbers out of order or beyond the block's last";
            if (*first_nr == 0)
                *first_nr = nr;
            last = nr;
            p += e.size;
        }
    }
    *size = p - pos;
    return nullptr;
}

const char *crm_rec_walk_copy_answer(const uint8_t *m, uint32_t len, crm_rec_penq_check_t *penq_check,
                                     crm_rec_block_check_t *block_check, void *arg, uint32_t *at)
{
    uint32_t pos = 0;
    *at = 0;
    if (m == nullptr)
        return "no answer";
    for (;;) {
        *at = pos;
        uint32_t size = 0, first_nr = 0;
        if (const char *why = crm_rec_copy_block_extent(m, len, pos, penq_check, &size, &first_nr))
            return why;
        crm_rec_rsp_msg_t b;
        std::memcpy(&b, m + pos, sizeof b);
        if (block_check != nullptr)
            if (const char *why = block_check(&b, first_nr, arg))
                return why;
        pos += size;
        *at = pos;
        if (b.qry.next_ctxt == 0)
            return pos == len ? nullptr : "bytes behind the end of the journal";
        if (pos == len)
            return nullptr;
        if (b.qry.record_nr != b.nr_kr_enqs)
            return "bytes behind a transaction that did not fit";
    }
}

// Queries leave through the started engine (or, in test builds, to the
// capture that stands in for it).
bool crmbe_rec_queries_possible(void)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__send_capture != nullptr)
        return true;
#endif
    return crm_cfg != nullptr;
}

/* ---- the dictionary types and the marshallers' registration ---- */

void crm_rec_msg_define_types(void)
{
    if (crm__types_defined)
        return;
    crm__types_defined = true;
    crm_msg_define_types();
    static const char *const qry_d[] = {"%ULcode",
                                        "%O(crm_tx_dx_t)txdx",
                                        "%ULrsnsts",
                                        "%SLstatus",
                                        "%ULrec_krid",
                                        "%O(knl_net_full_id_t)rsp_be",
                                        "%ULkr_id",
                                        // spelled out: the journal's type is
                                        // registered only where it runs
                                        "%ULjnl_entry_entry_nr",
                                        "%ULjnl_entry_record_1_location",
                                        "%ULjnl_state",
                                        "%ULkr_state",
                                        "%ULnext_ctxt",
                                        "%UWrecord_nr",
                                        "%UWrecovery_retry_limit",
                                        ""};
    static const char *const rsp_d[] = {"%O(crm_rec_qry_msg_t)qry",    "%ULfirst_kr_enq", "%ULnr_kr_enqs",
                                        "%ULnr_tx_enqs",               "%ULcommit_seq_nr", "%Bforget",
                                        "%O(knl_net_full_id_t)prv_rec_be", "%ULenqlen",   ""};
    static const char *const dfd_d[] = {"%ULrsp_id_usecnt", "%ULrsp_id_dsp_code", "%ULrsplen", "%O(rdm_optr_t)p_rsp",
                                        ""};
    ddc_define_ds("crm_rec_qry_msg_t", crm_dt_rec_qry_msg, sizeof(crm_rec_qry_msg_t), alignof(crm_rec_qry_msg_t), 0,
                  nullptr, "", qry_d);
    ddc_define_ds("crm_rec_rsp_msg_t", crm_dt_rec_rsp_msg, sizeof(crm_rec_rsp_msg_t), alignof(crm_rec_rsp_msg_t), 0,
                  nullptr, "", rsp_d);
    ddc_define_ds("crm_dfd_rec_rsp_t", crm_dt_dfd_rec_rsp, sizeof(crm_dfd_rec_rsp_t), alignof(crm_dfd_rec_rsp_t), 0,
                  nullptr, "", dfd_d);
}

zeb_status_t crm_rec_msg_first_call(void)
{
    crm_rec_msg_define_types();
    // The query/response manager and the journal access manager sit below
    // the engine: they reach these marshallers through their hooks.
    zeb_status_t sts = qrm_set_marshaller(crm_dt_rec_rsp_msg, crm__marshall_rsp_out);
    if (!zeb_sts_ok(sts))
        return sts;
    return jam_set_user_marshaller(CRM_JAM_DSP_CODE, crm__marshall_qry_out);
}

/* ---- the senders ---- */

zeb_status_t crmbe_send_v32_rec_query(uint32_t code, crm_kr_block *krb, crm_tx_kr_block *tkb)
{
    if (krb == nullptr || code > rqm_write_jnl_v32)
        return crm__refuse_own("crmbe_send_v32_rec_query", code, "not an older-form code, or no key range");
    crm__query_t q{};
    const knl_net_full_id_t *dest;
    if (tkb != nullptr) {
        // Reads and writes reserve as many (zero) words as the retry
        // limit, and say how many.
        uint32_t words = crm__v32_words(krb->recovery_retry_limit);
        dest = &tkb->jnl_node_id;
        crm__query_new(&q, 4u * words);
        crm_rec_qry_msg_t *m = crm__q(&q);
        crm__fill_common(m, code, krb, dest);
        if (!crm__fill_from_tkb(m, tkb)) {
            crm__query_free(&q);
            return crm__refuse_own("crmbe_send_v32_rec_query", code, "TKB without its transaction block");
        }
        m->rsnsts = tkb->rsnsts;
        m->recovery_retry_limit = (uint16_t)words;
    } else {
        uint32_t n = crm__v32_words(krb->nr_bad_rec_krids);
        dest = &krb->rec_be;
        crm__query_new(&q, 4u * n);
        crm_rec_qry_msg_t *m = crm__q(&q);
        crm__fill_common(m, code, krb, dest);
        m->kr_state = krb->kr_state;
        m->rec_krid = krb->rec_krid;
        m->txdx = krb->rec_txdx;
        m->next_ctxt = krb->rec_next_ctxt;
        m->recovery_retry_limit = (uint16_t)n;
        std::memcpy(q.buf + crm__qlen, krb->bad_rec_krids, 4u * n);
    }
    return crm__send(dest, krb->fac_id, &q);
}

zeb_status_t crmbe_send_rec_query(uint32_t code, crm_kr_block *krb, crm_tx_kr_block *tkb)
{
    const char *who = "crmbe_send_rec_query";
    if (krb == nullptr || code < rqm_get_next_tx || code > rqm_write_jnl)
        return crm__refuse_own(who, code, "not a code of this sender, or no key range");
    crm__query_t q{};
    if (code == rqm_get_next_tx) {
        // A walk that goes on carries a zero word in place of the
        // descriptor.
        bool starts = krb->ctr_next_ctxt == 0 && krb->ctr_krid == 0;
        if (!crm__walk_query_new(&q, who, "walk", krb, starts, 4u))
            return ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL);
        crm_rec_qry_msg_t *m = crm__q(&q);
        crm__fill_common(m, code, krb, &krb->ctr_be);
        m->kr_state = krb->kr_state;
        m->rsnsts = krb->ctr_class;
        m->rec_krid = krb->ctr_krid;
        m->txdx = krb->ctr_txdx;
        m->next_ctxt = krb->ctr_next_ctxt;
        m->recovery_retry_limit = crm__retry_limit16(krb);
        return crm__send(&krb->ctr_be, krb->fac_id, &q);
    }
    if (tkb == nullptr)
        return crm__refuse_own(who, code, "a read or write query without its TKB");
    crm__query_new(&q, 0);
    crm_rec_qry_msg_t *m = crm__q(&q);
    crm__fill_common(m, code, krb, &tkb->jnl_node_id);
    if (!crm__fill_from_tkb(m, tkb)) {
        crm__query_free(&q);
        return crm__refuse_own(who, code, "TKB without its transaction block");
    }
    m->rec_krid = krb->ctr_krid;
    m->recovery_retry_limit = crm__retry_limit16(krb);
    if (code == rqm_read_jnl) {
        m->rsnsts = tkb->ctr_class;
    } else {
        m->rsnsts = tkb->rsnsts;
        m->next_ctxt = tkb->ctr_class;
    }
    return crm__send(&tkb->jnl_node_id, krb->fac_id, &q);
}

// The done write of an answered entry that gets no TKB: an intact copy in
// the journal of a transaction this node has applied already (committed and
// forgotten, or committed at its server from its own entry).
zeb_status_t crmbe_send_rec_done_write(crm_kr_block *krb, const crm_rec_qry_msg_t &answered)
{
    if (krb == nullptr)
        return crm__refuse_own("crmbe_send_rec_done_write", rqm_write_jnl, "no key range");
    crm__query_t q{};
    crm__query_new(&q, 0);
    crm_rec_qry_msg_t *m = crm__q(&q);
    crm__fill_common(m, rqm_write_jnl, krb, &answered.rsp_be);
    m->kr_state = answered.kr_state;
    m->txdx = answered.txdx;
    m->jnl_entry = answered.jnl_entry;
    m->jnl_state = zeb_tx_jnl_done;
    m->rec_krid = krb->ctr_krid;
    m->recovery_retry_limit = crm__retry_limit16(krb);
    m->next_ctxt = ctrc_intact_copied_tx;
    return crm__send(&answered.rsp_be, krb->fac_id, &q);
}

zeb_status_t crmbe_send_copy_query(uint32_t code, crm_kr_block *krb, crm_tx_copy_t *tcb)
{
    const char *who = "crmbe_send_copy_query";
    if (krb == nullptr || code < rqm_write_jnl || code > rqm_copy_tx_done)
        return crm__refuse_own(who, code, "not a code of this sender, or no key range");
    // The copier writes its decisions to the journal it copies from (5);
    // it copies from, and reports copies to, the primary's (6, 7).
    const knl_net_full_id_t *dest = code == rqm_write_jnl ? &krb->ctr_be : &krb->rec_be;
    crm__query_t q{};
    if (tcb != nullptr) {
        crm_tcb_query_fields_t f{};
        zeb_status_t sts = crmbe_tcb_query_fields(tcb, &f);
        if (!zeb_sts_ok(sts)) {
            ZEB_TRACE(crm__sbs, "%s: code %u for key range 0x%08x not sent: its copy block gave 0x%08x", who,
                      (unsigned)code, (unsigned)krb->kr_id, (unsigned)sts);
            return sts;
        }
        crm__query_new(&q, 0);
        crm_rec_qry_msg_t *m = crm__q(&q);
        crm__fill_common(m, code, krb, dest);
        m->kr_state = krb->kr_state;
        m->txdx = f.txdx;
        if (code == rqm_write_jnl) {
            m->rsnsts = ctrc_uncertain_copied_tx;
            m->next_ctxt = ctrc_uncertain_copied_tx;
            m->jnl_entry = f.copy_jnl_entry;
            m->status = f.status;
        } else {
            m->rsnsts = f.nr_kr_enqs;
            m->jnl_entry = f.remember_jnl_entry;
            m->next_ctxt = krb->rec_next_ctxt;
        }
        m->rec_krid = f.rec_krid;
        m->record_nr = (uint16_t)(f.enqs_from_tr & 0xFFFFu);
        m->jnl_state = f.jnl_state;
        m->recovery_retry_limit = crm__retry_limit16(krb);
    } else {
        bool starts = code == rqm_copy_next_txs && krb->rec_next_ctxt == 0;
        if (!crm__walk_query_new(&q, who, "copy", krb, starts, 0u))
            return ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL);
        crm_rec_qry_msg_t *m = crm__q(&q);
        crm__fill_common(m, code, krb, dest);
        m->kr_state = krb->kr_state;
        m->rec_krid = krb->rec_krid;
        m->txdx = krb->rec_txdx;
        m->next_ctxt = krb->rec_next_ctxt;
        m->recovery_retry_limit = crm__retry_limit16(krb);
    }
    // Copies whose journal write found the journal full, and whose partial
    // entry has gone, are asked for again by this very walk.
    if (code == rqm_copy_next_txs)
        crmbe_drop_full_jnl_copies(krb);
    return crm__send(dest, krb->fac_id, &q);
}

/* ---- the answering side ---- */

void crmbe_send_rec_response(const qrm_rsp_id_t *rsp_id, uint32_t len, void *rsp)
{
    crm_config_t *c = crm_config();
    if (c->be_dfd_rsp_timer_id == 0)
        crm__dfd_tick();
    if (rsp_id == nullptr)
        return;
    uint32_t keep = rsp != nullptr ? len : 0;
    if (c->be_defer_responses) {
        if (crm__dfd_kept < crm__dfd_max_rsps && crm__dfd_kept_bytes + keep <= crm__dfd_max_bytes) {
            // Kept at its own length: the handlers build every response in
            // a buffer of the largest size.
            void *kept = rsp;
            if (keep != 0) {
                kept = RDM_MALLOC(crm__sbs, keep);
                std::memcpy(kept, rsp, keep);
                RDM_FREE(crm__sbs, rsp);
            }
            auto *d = static_cast<crm_dfd_rec_rsp_t *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_dfd_rec_rsp));
            d->rsp_id = *rsp_id;
            d->rsplen = len;
            d->p_rsp = kept;
            crm__dfd_kept++;
            crm__dfd_kept_bytes += keep;
            return;
        }
        if (crm__dfd_over_cap_now++ == 0)
            ZEB_TRACE(crm__sbs, "deferred recovery responses at their cap (%u, %llu bytes): the rest of this "
                      "second go at once", (unsigned)crm__dfd_kept, (unsigned long long)crm__dfd_kept_bytes);
        c->be_dfd_rsps_over_cap++;
    }
    crm__respond(rsp_id, rsp, len);
    if (rsp != nullptr)
        RDM_FREE(crm__sbs, rsp);
}

void crmbe_deferred_rec_rsp_timer(uint32_t, uint32_t, void *, uint32_t)
{
    crm__dfd_tick();
}

crm_tx_kr_block *crmbe_find_rec_tkb(const crm_rec_rsp_msg_t *rsp)
{
    if (rsp == nullptr)
        return nullptr;
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &rsp->qry, sizeof q);
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(q.txdx.tx_id, &betb) || betb == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
        if (knl_net_compare_ids(&tkb->jnl_node_id, &q.rsp_be) == KNL_NET_ID_SAME &&
            tkb->jnl_entry.entry_nr == q.jnl_entry.entry_nr &&
            tkb->jnl_entry.record_1_location == q.jnl_entry.record_1_location)
            return tkb;
    }
    return nullptr;
}

zeb_status_t crmbe_find_rec_trb(crm_tr_block *trb, crm_rec_rsp_msg_t *rsp, crm_tr_block **found)
{
    if (found != nullptr)
        *found = nullptr;
    if (rsp == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
    crm_rec_qry_msg_t q;
    std::memcpy(&q, &rsp->qry, sizeof q);
    if (trb == nullptr) {
        // The TRB of this journal and entry: another journal's TRB of the
        // same transaction is not the one the query speaks of.
        crm_be_tx_block *betb = nullptr;
        if (crmbe_find_betb(q.txdx.tx_id, &betb) && betb != nullptr)
            trb = crmbe_find_trb(betb, &q.rsp_be, &q.jnl_entry);
    }
    if (trb == nullptr || trb->betb_ptr == nullptr) {
        rsp->qry.jnl_state = zeb_tx_jnl_abort;
        rsp->qry.status = ZEB_STS_FATAL(ZEB_STS_COMSTAUNO);
        return ZEB_STS_OK;
    }
    rsp->first_kr_enq = trb->first_enq_nr;
    rsp->nr_kr_enqs = trb->enqs_from_tr;
    rsp->nr_tx_enqs = trb->betb_ptr->nr_tx_enqs;
    rsp->qry.kr_state = trb->kr_state;
    rsp->commit_seq_nr = trb->commit_seq_nr;
    rsp->forget = trb->betb_ptr->forget_in_prg ? ZEB_TRUE : ZEB_FALSE;
    if (found != nullptr)
        *found = trb;
    return ZEB_STS_OK;
}

/* ---- marshalling ---- */

uint32_t crm_marshall_rec_qry(const void *qry, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                              bool current_peer)
{
    const uint8_t *m = static_cast<const uint8_t *>(qry);
    auto *o = static_cast<uint8_t *>(out);
    if (m == nullptr || o == nullptr || len < crm__qlen || cap < crm__qlen)
        return 0;
    crm_rec_qry_msg_t q;
    std::memcpy(&q, m, crm__qlen);
    // An older node knows only the older form: a walk's first query goes as
    // the older get-next, without the descriptor, and so without the words
    // the older form would look for behind it.
    bool older_form = !current_peer && (q.code == rqm_get_next_tx || q.code == rqm_copy_next_txs);
    if (older_form) {
        q.code = rqm_get_next_tx_v32;
        q.recovery_retry_limit = 0;
    }
    if (op == nullptr) {
        if (!older_form)
            return 0;
        std::memcpy(o, &q, crm__qlen);
        return crm__qlen;
    }
    crm_rec_msg_define_types();
    bool swap = (op->mo_flags & DDC_MOP_SWAP) != 0;
    uint32_t n = 0;
    if (!crm__rec_out(&q, crm__qlen, crm_dt_rec_qry_msg, o, cap, op, &n)) {
        crm_anomaly("crm_marshall_rec_qry: code %u does not convert", (unsigned)q.code);
        return 0;
    }
    if (older_form)
        return n;
    uint32_t pos = crm__qlen;
    if (current_peer && (q.code == rqm_get_next_tx || q.code == rqm_copy_next_txs) && q.next_ctxt == 0 &&
        len > crm__qlen) {
        uint32_t avail = len - crm__qlen < cap - n ? len - crm__qlen : cap - n;
        uint32_t k = rsc_cnvrt_krd(m + crm__qlen, o + n, avail, swap ? RSC_KRD_OP_SWAP : 0u);
        if (k == 0) {
            crm_anomaly("crm_marshall_rec_qry: the key-range descriptor of key range 0x%08x does not convert",
                        (unsigned)q.kr_id);
            return n;
        }
        n += k;
        pos += k;
    } else if (q.code == rqm_get_next_tx_v32 && q.kr_state == crm_krs_shd_rec && q.recovery_retry_limit != 0 &&
               q.recovery_retry_limit <= CRM_REC_MAX_BAD_KRIDS &&
               crm__qlen + 4u * q.recovery_retry_limit <= len) {
        uint32_t count = q.recovery_retry_limit;
        uint32_t total = cap - n;
        if (zeb_sts_ok(ddc_marshal_array(const_cast<uint8_t *>(m + crm__qlen), 4u * count, o + n, op, count,
                                         crm_dt_rsc_krid, &total)) &&
            total <= cap - n) {
            n += total;
            pos += 4u * count;
        }
    }
    // Whatever else follows (the zero word of a walk that goes on, the
    // reserved words of the older reads and writes) is the same in every
    // representation.
    if (len - pos > cap - n)
        return n;
    std::memcpy(o + n, m + pos, len - pos);
    return n + (len - pos);
}

uint32_t crm_marshall_rec_rsp(const void *rsp, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op)
{
    const uint8_t *m = static_cast<const uint8_t *>(rsp);
    auto *o = static_cast<uint8_t *>(out);
    if (m == nullptr || o == nullptr || op == nullptr)
        return 0;
    crm_rec_msg_define_types();
    uint32_t pos = 0, n = 0;
    while (len - pos >= crm__rlen) {
        crm_rec_rsp_msg_t b;
        std::memcpy(&b, m + pos, crm__rlen);
        uint32_t used = 0;
        if (!crm__rec_out(&b, crm__rlen, crm_dt_rec_rsp_msg, o + n, cap - n, op, &used))
            break;
        n += used;
        pos += crm__rlen;
        if (b.qry.next_ctxt == 0)
            break;
        // The ENQs of the block, up to its last one by number within the
        // key range (the transaction's first ENQ need not be on this key
        // range).
        uint32_t last = 0;
        bool whole = true;
        while (last != b.qry.record_nr) {
            if (len - pos < crm__enq_hdr) {
                whole = false;
                break;
            }
            crm_enq_msg_data_t h;
            std::memcpy(&h, m + pos, sizeof h);
            uint32_t text_len = h.kr_id; // the first word holds the text's length
            uint64_t entry = (uint64_t)crm__enq_hdr + h.buflen + text_len;
            uint32_t nr = h.enq_nr - h.first_kr_enq + 1;
            if (text_len == 0 || crm__pad8(entry) > (uint64_t)(len - pos) || h.enq_nr < h.first_kr_enq ||
                nr <= last || nr > b.qry.record_nr || cap - n < crm__enq_hdr) {
                whole = false;
                break;
            }
            const uint8_t *msg = m + pos + crm__enq_hdr;
            const char *text = reinterpret_cast<const char *>(msg + h.buflen);
            uint8_t *mo = o + n + crm__enq_hdr;
            uint32_t room = cap - n - crm__enq_hdr;
            uint32_t mlen = crm__fail;
            if (text_len > 1 && text[text_len - 1] == '\0')
                mlen = crm__convert_by_text(msg, h.buflen, text, mo, room, op);
            if (mlen == crm__fail) {
                if (h.buflen > room) {
                    whole = false;
                    break;
                }
                std::memcpy(mo, msg, h.buflen);
                mlen = h.buflen;
            }
            uint64_t out_entry = (uint64_t)crm__enq_hdr + mlen + text_len;
            if (crm__pad8(out_entry) > (uint64_t)(cap - n)) {
                whole = false;
                break;
            }
            std::memcpy(mo + mlen, text, text_len);
            std::memset(o + n + out_entry, 0, crm__pad8(out_entry) - out_entry);
            h.buflen = mlen;
            uint32_t hu = 0;
            if (!crm__rec_out(&h, sizeof h, crm_dt_enq_msg_data, o + n, crm__enq_hdr, op, &hu)) {
                whole = false;
                break;
            }
            n += crm__pad8(out_entry);
            pos += crm__pad8(entry);
            last = nr;
        }
        if (!whole) {
            crm_anomaly("crm_marshall_rec_rsp: a packed ENQ of our own copy response is not whole (%u of %u bytes)",
                        (unsigned)pos, (unsigned)len);
            break;
        }
        if ((uint32_t)b.qry.record_nr != b.nr_kr_enqs)
            break;
    }
    return n;
}

/* ---- checks ---- */

zeb_status_t crmbe_check_rec_query(const void *msg, uint32_t len, const ncf_ndb_t *sender)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    return crm__verdict("query", crm__check_qry(m, len), m, len, sender);
}

zeb_status_t crmbe_check_rec_response(const void *msg, uint32_t len, const ncf_ndb_t *sender)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    return crm__verdict("response", crm__check_rsp(m, len), m, len, sender);
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_set_rec_capture(crm_test_rec_send_t fn, crm_test_rec_respond_t rfn)
{
    crm__send_capture = fn;
    crm__respond_capture = rfn;
}

void crm_test_reset_rec_responses(void)
{
    crm_config_t *c = crm_config();
    if (c->be_dfd_rsp_timer_id != 0)
        (void)tim_cancel_timer_id(c->be_dfd_rsp_timer_id);
    uint32_t ctx = 0;
    while (auto *d = static_cast<crm_dfd_rec_rsp_t *>(rdm_find(nullptr, crm_dt_dfd_rec_rsp, &ctx))) {
        if (d->p_rsp != nullptr)
            RDM_FREE(crm__sbs, d->p_rsp);
        RDM_DELETE(crm__sbs, d);
        ctx = 0;
    }
    c->be_dfd_rsp_timer_id = 0;
    c->be_dfd_rsp_timeouts = 0;
    c->be_defer_responses = ZEB_FALSE;
    crm__dfd_kept = 0;
    crm__dfd_kept_bytes = 0;
    crm__dfd_over_cap_now = 0;
}
#endif
