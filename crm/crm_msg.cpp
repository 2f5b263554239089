// Engine messages between ACPs (dispatch code 20): the message table, the
// one way in (crm_query_dispatch), the one way out (crm_send_pl_query) and
// the conversions for peers of another representation or of the version-2
// form.  Layouts are in crm_msg.h, the rules of the checks in
// crm/doc/messages.md.
//
// Every length, count and text of a received message comes from another
// node.  It is checked against the bytes that arrived before any handler
// sees the message; a message that fails is traced, counted and dropped.
// Nothing a peer sends reaches an assertion, and the dispatcher answers
// every query with ZEB_STS_OK whatever it did with it.
#include "crm/crm_int.h"

#include "fct/fct.h"
#include "knl/knl_io.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

const crm_msg_table_entry_t crm_msg_table[CRM_MSG_CODE_COUNT] = {
    {"crm_fe_enq_from_tr", crm_dt_enq_msg, sizeof(crm_enq_msg_t)},
    {"crm_fe_abort_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_fe_commit_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_fe_rep_req_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_tr_enq_from_fe", crm_dt_enq_msg, sizeof(crm_enq_msg_t)},
    {"crm_tr_enq_from_be", crm_dt_enq_msg, sizeof(crm_enq_msg_t)},
    {"crm_tr_vreq_from_fe", crm_dt_vreq_msg, sizeof(crm_vreq_msg_t)},
    {"crm_tr_vote_from_be", crm_dt_vote_msg, sizeof(crm_vote_msg_t)},
    {"crm_tr_abort_from_fe", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_tr_vreq_from_be", crm_dt_vreq_msg, sizeof(crm_vreq_msg_t)},
    {"crm_tr_dlk_chk_from_be", crm_dt_dlk_chk_msg, sizeof(crm_dlk_chk_msg_t)},
    {"crm_tr_rep_req_from_be", crm_dt_rep_req_msg, sizeof(crm_rep_req_msg_t)},
    {"crm_be_forget_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_be_enq_from_tr", crm_dt_enq_msg, sizeof(crm_enq_msg_t)},
    {"crm_be_vreq_from_tr", crm_dt_vreq_msg, sizeof(crm_vreq_msg_t)},
    {"crm_be_abort_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_be_commit_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_be_dlk_chk_from_tr", crm_dt_dlk_chk_msg, sizeof(crm_dlk_chk_msg_t)},
    {"crm_test_query", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_be_pri_vote_from_tr", crm_dt_vote_msg, sizeof(crm_vote_msg_t)},
    {"crm_fe_nodstfnd_from_tr", crm_dt_enq_msg, sizeof(crm_enq_msg_t)},
    {"crm_fe_vreq_from_tr", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
    {"crm_tr_settx_abort_from_be", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t)},
};

namespace {

constexpr uint32_t crm__hdr_len = sizeof(crm_msg_hdr_t);
constexpr uint32_t crm__enq_len = sizeof(crm_enq_msg_t);
constexpr uint32_t crm__vreq_len = sizeof(crm_vreq_msg_t);

uint32_t crm__dropped;
bool crm__types_defined;

#ifdef ZEB_FAULT_INJECTION
crm_test_rcv_hook_t crm__rcv_hook;
crm_test_send_capture_t crm__capture;
#endif

/* ---- reading the message table ---- */

// What follows the header, by the dictionary type of the code.
enum crm__body_t { crm__b_hdr, crm__b_enq, crm__b_vreq, crm__b_vote, crm__b_dlk, crm__b_rep };

crm__body_t crm__body(uint32_t code)
{
    switch (crm_msg_table[code].dtype) {
    case crm_dt_enq_msg:
        return crm__b_enq;
    case crm_dt_vreq_msg:
        return crm__b_vreq;
    case crm_dt_vote_msg:
        return crm__b_vote;
    case crm_dt_dlk_chk_msg:
        return crm__b_dlk;
    case crm_dt_rep_req_msg:
        return crm__b_rep;
    default:
        return crm__b_hdr;
    }
}

uint32_t crm__rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}


// A peer we know nothing of (the tests' NULL) is taken as current.
uint32_t crm__vers(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr ? p_ndb->ndb_vers : 0xFFFFFFFFu;
}

void crm__drop(const char *why, uint32_t code, uint32_t len, const ncf_ndb_t *p_ndb)
{
    crm__dropped++;
    ZEB_TRACE(crm__sbs, "engine message dropped: %s (code %u, %u bytes, from %s)", why, (unsigned)code,
              (unsigned)len, crm_ndb_name(p_ndb));
}

/* ---- the checks (a message in this node's representation) ---- */

} // namespace

const char *crm_check_data_and_text(const uint8_t *m, uint32_t len, uint32_t at, uint32_t datalen, bool empty_ok)
{
    if (empty_ok && datalen == 0)
        return len == at ? nullptr : "bytes behind a record without a message";
    if (len <= at || datalen >= len - at)
        return "data beyond the message (no room for the format text's NUL)";
    uint32_t text = at + datalen;
    const void *nul = std::memchr(m + text, 0, len - text);
    if (nul == nullptr)
        return "format text not terminated";
    if ((uint32_t)(static_cast<const uint8_t *>(nul) - m) + 1 != len)
        return "bytes behind the format text";
    return nullptr;
}

namespace {

// NULL when the message is whole, else why it is not.
const char *crm__check(const uint8_t *m, uint32_t len)
{
    if (m == nullptr || len < crm__hdr_len)
        return "shorter than the header";
    uint32_t code = m[offsetof(crm_msg_hdr_t, code)];
    if (code >= CRM_MSG_CODE_COUNT)
        return "code above 22";
    if (len < crm_msg_table[code].size)
        return "shorter than the fixed part of its code";
    // Replies carry their compressed flag where the others have the
    // invocation; an invocation out of range would index the name tables.
    if (code != crm_fe_enq_from_tr && code != crm_tr_enq_from_be && m[offsetof(crm_msg_hdr_t, invocation)] > crm_retry)
        return "invocation out of range";
    switch (crm__body(code)) {
    case crm__b_enq: {
        // Data, then the format text with its NUL, and nothing behind: the
        // handlers that get no length (they journal and deliver by buflen
        // and the text) and those that get it must agree on the message.
        uint32_t buflen = crm__rd32(m + offsetof(crm_enq_msg_t, data.buflen));
        return crm_check_data_and_text(m, len, crm__enq_len, buflen, false);
    }
    case crm__b_vreq: {
        int32_t g, b;
        std::memcpy(&g, m + offsetof(crm_vreq_msg_t, data.xid_gtrid_len), 4);
        std::memcpy(&b, m + offsetof(crm_vreq_msg_t, data.xid_bqual_len), 4);
        if (g < 0 || b < 0)
            return "negative XID length";
        if ((uint32_t)g + (uint32_t)b > CRM_XID_MAX)
            return "XID longer than 128 bytes";
        if (len != crm__vreq_len + (uint32_t)g + (uint32_t)b)
            return "length disagrees with the XID lengths";
        return nullptr;
    }
    case crm__b_vote: {
        int8_t state;
        std::memcpy(&state, m + offsetof(crm_vote_msg_t, data.state), 1);
        if (state < (int8_t)zeb_tx_jnl_sending || state > (int8_t)zeb_tx_jnl_prepared)
            return "vote with a journal state out of range";
        if ((uint32_t)m[offsetof(crm_vote_msg_t, data.kr_state)] > (uint32_t)crm_krs_catchup_sec)
            return "vote with a key-range state out of range";
        return nullptr;
    }
    default:
        // Fixed parts only: a newer peer's additions behind them are not
        // read by anyone.
        return nullptr;
    }
}

/* ---- conversion between representations ---- */

// One record from buf (avail bytes) into rec: through op when given, else
// as it is.  The bytes taken in *used; false when they are not all there
// or the record cannot be converted.
bool crm__rec_in(void *rec, uint32_t rec_len, int32_t dtype, const uint8_t *buf, uint32_t avail,
                 ddc_marshal_operation_t *op, uint32_t *used)
{
    if (op == nullptr) {
        if (avail < rec_len)
            return false;
        std::memcpy(rec, buf, rec_len);
        *used = rec_len;
        return true;
    }
    uint32_t n = avail;
    if (zeb_sts_failed(ddc_marshal_msg(rec, rec_len, dtype, const_cast<uint8_t *>(buf), op, &n, nullptr)) ||
        n > avail)
        return false;
    *used = n;
    return true;
}

// One record from rec into buf (room bytes).
bool crm__rec_out(const void *rec, uint32_t rec_len, int32_t dtype, uint8_t *buf, uint32_t room,
                  ddc_marshal_operation_t *op, uint32_t *used)
{
    if (op == nullptr) {
        if (room < rec_len)
            return false;
        std::memcpy(buf, rec, rec_len);
        *used = rec_len;
        return true;
    }
    uint32_t n = room;
    if (zeb_sts_failed(ddc_marshal_msg(const_cast<void *>(rec), rec_len, dtype, buf, op, &n, nullptr)) || n > room)
        return false;
    *used = n;
    return true;
}

// A message of an unlike current-form peer into this node's layout: the
// fixed part converted under its code's type (a vote request of a peer
// before XIDs: the header and nr_tx_enqs), whatever follows copied as it
// came (data, format text, XID bytes).  NULL when the fixed part is not
// all there; the caller frees the copy.
uint8_t *crm__convert_in(const uint8_t *m, uint32_t len, uint32_t code, bool old_vreq,
                         ddc_marshal_operation_t *op, uint32_t *out_len)
{
    crm_msg_define_types();
    uint32_t fixed = old_vreq ? CRM_VREQ_OLD_LEN : crm_msg_table[code].size;
    auto *out = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, (size_t)fixed + len));
    uint32_t used = 0;
    bool ok;
    if (old_vreq) {
        uint32_t u2 = 0;
        ok = crm__rec_in(out, crm__hdr_len, crm_dt_msg_hdr, m, len, op, &used) &&
             crm__rec_in(out + crm__hdr_len, sizeof(crm_v2_vreq_msg_data_t), crm_dt_v2_vreq_msg_data, m + used,
                         len - used, op, &u2);
        used += u2;
    } else {
        ok = crm__rec_in(out, fixed, crm_msg_table[code].dtype, m, len, op, &used);
    }
    if (!ok) {
        RDM_FREE(crm__sbs, out);
        return nullptr;
    }
    std::memcpy(out + fixed, m + used, len - used);
    *out_len = fixed + (len - used);
    return out;
}

/* ---- role handlers ---- */

// The dispatcher calls every handler in one untyped form; each handler takes
// its message in its own layout, and the length only when it needs it.
template <typename M>
void crm__call(void (*fn)(ncf_fdb_t *, const M *, ncf_ndb_t *), ncf_fdb_t *f, const void *m, uint32_t, ncf_ndb_t *n)
{
    fn(f, static_cast<const M *>(m), n);
}
template <typename M>
void crm__call(void (*fn)(ncf_fdb_t *, const M *, uint32_t, ncf_ndb_t *), ncf_fdb_t *f, const void *m, uint32_t len,
               ncf_ndb_t *n)
{
    fn(f, static_cast<const M *>(m), len, n);
}
template <auto F> void crm__on(ncf_fdb_t *f, const void *m, uint32_t len, ncf_ndb_t *n)
{
    crm__call(F, f, m, len, n);
}

// The router's link test doubles as a flush probe: whatever this node has
// written is on its way to disk when the router hears the answer.
void crm__test_query(ncf_fdb_t *, const void *, uint32_t, ncf_ndb_t *)
{
    crm_jnl_start_flush(nullptr, nullptr, nullptr, nullptr);
}

// The handler of each code; NULL: no role of this build acts on it (the
// table has none left now), traced and dropped.
crm_role_handler_t crm__role[CRM_MSG_CODE_COUNT] = {
    crm__on<crmfe_enq_from_tr>,          // crm_fe_enq_from_tr
    crm__on<crmfe_abort_from_tr>,        // crm_fe_abort_from_tr
    crm__on<crmfe_commit_from_tr>,       // crm_fe_commit_from_tr
    crm__on<crmfe_rep_req_from_tr>,      // crm_fe_rep_req_from_tr
    crm__on<crmtr_enq_from_fe>,          // crm_tr_enq_from_fe
    crm__on<crmtr_enq_from_be>,          // crm_tr_enq_from_be
    crm__on<crmtr_vreq_from_fe>,         // crm_tr_vreq_from_fe
    crm__on<crmtr_vote_from_be>,         // crm_tr_vote_from_be
    crm__on<crmtr_abort_from_fe>,        // crm_tr_abort_from_fe
    crm__on<crmtr_vreq_from_be>,         // crm_tr_vreq_from_be
    crm__on<crmtr_dlk_chk_from_be>,      // crm_tr_dlk_chk_from_be
    crm__on<crmtr_rep_req_from_be>,      // crm_tr_rep_req_from_be
    crm__on<crmbe_forget_from_tr>,       // crm_be_forget_from_tr
    crm__on<crmbe_enq_from_tr>,          // crm_be_enq_from_tr
    crm__on<crmbe_vreq_from_tr>,         // crm_be_vreq_from_tr
    crm__on<crmbe_abort_from_tr>,        // crm_be_abort_from_tr
    crm__on<crmbe_commit_from_tr>,       // crm_be_commit_from_tr
    crm__on<crmbe_dlk_chk_from_tr>,      // crm_be_dlk_chk_from_tr
    crm__test_query,                     // crm_test_query
    crm__on<crmbe_pri_vote_from_tr>,     // crm_be_pri_vote_from_tr
    crm__on<crmfe_nodstfnd_from_tr>,     // crm_fe_nodstfnd_from_tr
    crm__on<crmfe_vreq_from_tr>,         // crm_fe_vreq_from_tr
    crm__on<crmtr_settx_abort_from_be>,  // crm_tr_settx_abort_from_be
};

/* ---- version 2 ---- */

// The status a version-2 abort carries, from its completion code (see
// crm_cnv_from_v2).
void crm__v2_status(crm_msg_hdr_t *h, uint32_t v2_rsnsts)
{
    h->rsnsts = v2_rsnsts;
    h->status = ZEB_STS_OK;
    zeb_status_t fallback;
    if (h->code == crm_fe_abort_from_tr)
        fallback = ZEB_STS_FATAL(ZEB_STS_SRVABOTX);
    else if (h->code == crm_tr_abort_from_fe)
        fallback = ZEB_STS_FATAL(ZEB_STS_REQABOTX);
    else
        return;
    zeb_status_t s = err_v2cc_to_v3status(v2_rsnsts);
    if ((uint32_t)s != v2_rsnsts) {
        h->status = s;
        h->rsnsts = 0;
    } else {
        h->status = fallback;
    }
}

// The role the sender of each code must hold in the facility: the router
// hears the front end in codes 4, 6 and 8 and the back end in the others it
// takes; everyone else hears only routers.  A front end's own participant
// in a nested transaction votes, asks for the vote and for replays as a
// back end does.  The link test comes from anyone.
enum crm__from_t : uint8_t { crm__any, crm__tr, crm__fe, crm__be, crm__fe_be };
constexpr crm__from_t crm__sender_role[CRM_MSG_CODE_COUNT] = {
    crm__tr, crm__tr, crm__tr, crm__tr, crm__fe, crm__be,  crm__fe, crm__fe_be, crm__fe, crm__fe_be, crm__be, crm__fe_be,
    crm__tr, crm__tr, crm__tr, crm__tr, crm__tr, crm__tr, crm__any, crm__tr,    crm__tr, crm__tr,    crm__be,
};

const char *crm__sender_refused(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t code)
{
    crm__from_t want = crm__sender_role[code];
    if (want == crm__any)
        return nullptr;
    const ncf_fac_t *fac = ncf_get_fac(p_ndb, p_fdb);
    if (fac == nullptr)
        return "sender has no role in the facility";
    auto has = [](uint32_t role) { return (role & ncf_rol_cfg) != 0; };
    bool ok = false;
    switch (want) {
    case crm__tr:
        ok = has(fac->fac_tr);
        break;
    case crm__fe:
        ok = has(fac->fac_fe);
        break;
    case crm__be:
        ok = has(fac->fac_be);
        break;
    default:
        ok = has(fac->fac_fe) || has(fac->fac_be);
        break;
    }
    return ok ? nullptr : "sender does not hold the role that sends this code";
}

} // namespace

/* ---- the dictionary types ---- */

void crm_msg_define_types(void)
{
    if (crm__types_defined)
        return;
    crm__types_defined = true;
    // Padding is written as fields: every message keeps the offsets of its
    // 4-byte aligned layout on the wire, packed peers included.
    static const char *const tid_d[] = {"%7ULtid32", ""};
    static const char *const txdx_d[] = {"%O(crm_zeb_tid_t)tx_id", "%O(tim_timblk_t)tx_start_time", "%16Cfe_user",
                                         ""};
    static const char *const v2_txid_d[] = {"%UWfe_seq_nr", "%UWfe_node_id", "%ULtx_seq_nr", ""};
    static const char *const v2_txdx_d[] = {"%O(crm_v2_tx_id_t)tx_id", "%ULfac_id",  "%UWfe_user_len",
                                            "%16UBfe_user",            "%2UBpad",    "%O(tim_timblk_t)tx_start_time",
                                            ""};
    static const char *const enq_data_d[] = {"%ULkr_id", "%ULfirst_kr_enq", "%ULenq_nr", "%ULbuflen", ""};
    static const char *const v2_enq_data_d[] = {"%ULkr_id", "%ULfirst_kr_enq", "%ULenq_nr", "%UWbuflen", "%2UBpad",
                                                ""};
    static const char *const vreq_data_d[] = {"%ULnr_tx_enqs", "%SLxid_formatid", "%SLxid_gtrid_len",
                                              "%SLxid_bqual_len", ""};
    static const char *const v2_vreq_data_d[] = {"%ULnr_tx_enqs", ""};
    static const char *const vote_data_d[] = {"%ULkr_id",        "%ULfirst_kr_enq", "%ULnr_kr_enqs",
                                              "%SBstate",        "%3UBpad1",        "%ULcommit_seq_nr",
                                              "%ULnr_tx_enqs",   "%UBkr_state",     "%3UBpad2",
                                              "%ULdtx_ope_flag", "%3ULdtx_spare",   ""};
    static const char *const dlk_data_d[] = {"%O(crm_zeb_tid_t)originating_txid", ""};
    static const char *const rep_data_d[] = {"%ULkr_id", ""};
    static const char *const hdr_d[] = {"%UBcode",   "%UBinvocation", "%2UBpad1",     "%O(crm_tx_dx_t)txdx",
                                        "%ULrsnsts", "%SLstatus",     "%UBuncertain", "%3UBpad2",
                                        ""};
    static const char *const enq_d[] = {"%O(crm_msg_hdr_t)hdr", "%O(crm_enq_msg_data_t)data", ""};
    static const char *const vreq_d[] = {"%O(crm_msg_hdr_t)hdr", "%O(crm_vreq_msg_data_t)data", ""};
    static const char *const vote_d[] = {"%O(crm_msg_hdr_t)hdr", "%O(crm_vote_msg_data_t)data", ""};
    static const char *const dlk_d[] = {"%O(crm_msg_hdr_t)hdr", "%O(crm_dlk_chk_msg_data_t)data", ""};
    static const char *const rep_d[] = {"%O(crm_msg_hdr_t)hdr", "%O(crm_rep_req_msg_data_t)data", ""};
    static const char *const tmpl_d[] = {"%O(crm_vreq_msg_t)msg", "%128UBxid_data", ""};
    static const char *const v2_node_d[] = {"%UWbytes", ""};
    static const char *const v2_hdr_d[] = {"%UBcode",   "%UBinvocation", "%2UBpad1", "%O(crm_v2_tx_dx_t)txdx",
                                           "%ULrsnsts", "%UBuncertain",  "%3UBpad2", ""};
#define CRM__DEFINE(name, dtype, size, align, d) ddc_define_ds(name, dtype, size, align, 0, nullptr, "", d)
    CRM__DEFINE("crm_zeb_tid_t", crm_dt_zeb_tid, 28, 4, tid_d);
    CRM__DEFINE("crm_tx_dx_t", crm_dt_tx_dx, sizeof(crm_tx_dx_t), alignof(crm_tx_dx_t), txdx_d);
    // The version-2 descriptor types are declared 2-byte packed; their
    // fields sit at their natural offsets all the same, so the dictionary
    // computes their alignment from the fields (0).
    CRM__DEFINE("crm_v2_tx_id_t", crm_dt_v2_tx_id, sizeof(crm_v2_tx_id_t), 0, v2_txid_d);
    CRM__DEFINE("crm_v2_tx_dx_t", crm_dt_v2_tx_dx, sizeof(crm_v2_tx_dx_t), 0, v2_txdx_d);
    CRM__DEFINE("crm_enq_msg_data_t", crm_dt_enq_msg_data, sizeof(crm_enq_msg_data_t), alignof(crm_enq_msg_data_t),
                enq_data_d);
    CRM__DEFINE("crm_v2_enq_msg_data_t", crm_dt_v2_enq_msg_data, sizeof(crm_v2_enq_msg_data_t),
                alignof(crm_v2_enq_msg_data_t), v2_enq_data_d);
    CRM__DEFINE("crm_vreq_msg_data_t", crm_dt_vreq_msg_data, sizeof(crm_vreq_msg_data_t),
                alignof(crm_vreq_msg_data_t), vreq_data_d);
    CRM__DEFINE("crm_v2_vreq_msg_data_t", crm_dt_v2_vreq_msg_data, sizeof(crm_v2_vreq_msg_data_t),
                alignof(crm_v2_vreq_msg_data_t), v2_vreq_data_d);
    CRM__DEFINE("crm_vote_msg_data_t", crm_dt_vote_msg_data, sizeof(crm_vote_msg_data_t),
                alignof(crm_vote_msg_data_t), vote_data_d);
    CRM__DEFINE("crm_dlk_chk_msg_data_t", crm_dt_dlk_chk_msg_data, sizeof(crm_dlk_chk_msg_data_t),
                alignof(crm_dlk_chk_msg_data_t), dlk_data_d);
    CRM__DEFINE("crm_rep_req_msg_data_t", crm_dt_rep_req_msg_data, sizeof(crm_rep_req_msg_data_t),
                alignof(crm_rep_req_msg_data_t), rep_data_d);
    CRM__DEFINE("crm_msg_hdr_t", crm_dt_msg_hdr, sizeof(crm_msg_hdr_t), alignof(crm_msg_hdr_t), hdr_d);
    CRM__DEFINE("crm_enq_msg_t", crm_dt_enq_msg, sizeof(crm_enq_msg_t), alignof(crm_enq_msg_t), enq_d);
    CRM__DEFINE("crm_vreq_msg_t", crm_dt_vreq_msg, sizeof(crm_vreq_msg_t), alignof(crm_vreq_msg_t), vreq_d);
    CRM__DEFINE("crm_vote_msg_t", crm_dt_vote_msg, sizeof(crm_vote_msg_t), alignof(crm_vote_msg_t), vote_d);
    CRM__DEFINE("crm_dlk_chk_msg_t", crm_dt_dlk_chk_msg, sizeof(crm_dlk_chk_msg_t), alignof(crm_dlk_chk_msg_t),
                dlk_d);
    CRM__DEFINE("crm_rep_req_msg_t", crm_dt_rep_req_msg, sizeof(crm_rep_req_msg_t), alignof(crm_rep_req_msg_t),
                rep_d);
    CRM__DEFINE("crm_vreq_msg_template_t", crm_dt_vreq_msg_template, sizeof(crm_vreq_msg_template_t),
                alignof(crm_vreq_msg_template_t), tmpl_d);
    CRM__DEFINE("crm_v2_node_id_t", crm_dt_v2_node_id, sizeof(crm_v2_node_id_t), alignof(crm_v2_node_id_t),
                v2_node_d);
    CRM__DEFINE("crm_v2_msg_hdr_t", crm_dt_v2_msg_hdr, sizeof(crm_v2_msg_hdr_t), 0, v2_hdr_d);
#undef CRM__DEFINE
}

/* ---- receiving ---- */

zeb_status_t crm_msg_check(const void *msg, uint32_t len)
{
    return crm__check(static_cast<const uint8_t *>(msg), len) == nullptr ? ZEB_STS_OK
                                                                         : ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
}

uint32_t crm_msg_dropped_count(void)
{
    return crm__dropped;
}

// The messages after which the sender waits for an answer that comes within
// microseconds (the next hop's reply, a vote, an outcome), and the answers
// themselves: the ACP spins before it sleeps only while one is owed, and
// never while it waits for new work (a client's next message, a vote
// request after a reply).
constexpr bool crm__awaits_answer(uint32_t code)
{
    switch (code) {
    case crm_tr_enq_from_fe:
    case crm_tr_vreq_from_fe:
    case crm_be_enq_from_tr:
    case crm_be_vreq_from_tr:
    case crm_tr_vote_from_be:
        return true;
    default:
        return false;
    }
}
constexpr bool crm__is_answer(uint32_t code)
{
    switch (code) {
    case crm_fe_enq_from_tr:
    case crm_fe_commit_from_tr:
    case crm_fe_abort_from_tr:
    case crm_tr_enq_from_be:
    case crm_tr_vote_from_be:
    case crm_be_commit_from_tr:
    case crm_be_forget_from_tr:
    case crm_be_abort_from_tr:
        return true;
    default:
        return false;
    }
}

zeb_status_t crm_query_dispatch(qrm_rsp_id_t *, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb,
                                int32_t)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    if (m == nullptr || len == 0) {
        crm__drop("empty", 0, 0, p_ndb);
        return ZEB_STS_OK;
    }
    uint32_t code = m[0];
    if (code >= CRM_MSG_CODE_COUNT) {
        crm__drop("code above 22", code, len, p_ndb);
        return ZEB_STS_OK;
    }
    if (crm__is_answer(code))
        knl_io_note_reply_owed(-1);
    uint32_t vers = crm__vers(p_ndb);
    bool old_vreq = crm__body(code) == crm__b_vreq && vers < CRM_VERS_XID_VREQ;

    // A peer of another representation: the fixed part into ours.  (A
    // version-2 peer's message was converted by crm_cnv_from_v2 already.)
    uint8_t *conv = nullptr;
    ddc_marshal_operation_t op;
    if (p_ndb != nullptr && vers >= CRM_VERS_CURRENT_FORM && ncf_get_arch_conversion(p_ndb, 1, &op)) {
        uint32_t clen = 0;
        conv = crm__convert_in(m, len, code, old_vreq, &op, &clen);
        if (conv == nullptr) {
            crm__drop("fixed part not all there for its conversion", code, len, p_ndb);
            return ZEB_STS_OK;
        }
        m = conv;
        len = clen;
    }

    // A vote request of a peer before XIDs: the header and nr_tx_enqs,
    // completed with "no XID".
    crm_vreq_msg_t full;
    if (old_vreq) {
        if (len < CRM_VREQ_OLD_LEN) {
            crm__drop("vote request shorter than 72 bytes", code, len, p_ndb);
            if (conv != nullptr)
                RDM_FREE(crm__sbs, conv);
            return ZEB_STS_OK;
        }
        std::memset(&full, 0, sizeof full);
        std::memcpy(&full, m, CRM_VREQ_OLD_LEN);
        full.data.xid_formatid = -1;
        m = reinterpret_cast<const uint8_t *>(&full);
        len = sizeof full;
    }

    const char *why = crm__check(m, len);
    // Every role message names its facility; the link test alone does not
    // need one.
    if (why == nullptr && p_fdb == nullptr && code != crm_test_query)
        why = "no facility";
    if (why == nullptr && p_fdb != nullptr)
        why = crm__sender_refused(p_fdb, p_ndb, code);
    if (why != nullptr) {
        crm__drop(why, code, len, p_ndb);
    } else {
        ZEB_TRACE(crm__sbs, "engine message %s, %u bytes, from %s", crm_msg_table[code].name, (unsigned)len,
                  crm_ndb_name(p_ndb));
        bool kept = false;
#ifdef ZEB_FAULT_INJECTION
        kept = crm__rcv_hook != nullptr && crm__rcv_hook(p_fdb, m, len, p_ndb) == 1;
#endif
        if (!kept) {
            if (crm__role[code] != nullptr) {
                crm__role[code](p_fdb, m, len, p_ndb);
                // After the handler: a first message makes the block.
                if (code >= crm_be_forget_from_tr && code <= crm_be_pri_vote_from_tr &&
                    code != crm_be_dlk_chk_from_tr && code != crm_test_query)
                    crmbe_note_tr_msg(m, len, p_ndb);
            } else {
                ZEB_TRACE(crm__sbs, "no role of this node acts on %s, dropped", crm_msg_table[code].name);
            }
        }
    }
    if (conv != nullptr)
        RDM_FREE(crm__sbs, conv);
    return ZEB_STS_OK;
}

zeb_status_t crm_cnv_from_v2(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out, uint32_t *out_len,
                             void *arg)
{
    // Nothing written (length 0) is what the dispatcher drops and counts.
    uint32_t cap = *out_len;
    *out_len = 0;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    auto *o = static_cast<uint8_t *>(out);
    if (m == nullptr || o == nullptr || cap < crm__hdr_len) {
        ZEB_TRACE(crm__sbs, "crm_cnv_from_v2: nothing to convert, or no room (%u bytes)", (unsigned)cap);
        return ZEB_STS_OK;
    }
    crm_msg_define_types();
    ddc_marshal_operation_t opb;
    ddc_marshal_operation_t *op = p_ndb != nullptr && ncf_get_arch_conversion(p_ndb, 1, &opb) ? &opb : nullptr;

    crm_v2_msg_hdr_t v2;
    uint32_t used = 0;
    if (!crm__rec_in(&v2, sizeof v2, crm_dt_v2_msg_hdr, m, len, op, &used)) {
        ZEB_TRACE(crm__sbs, "crm_cnv_from_v2: %u bytes from %s, no whole version-2 header", (unsigned)len,
                  crm_ndb_name(p_ndb));
        return ZEB_STS_OK;
    }
    crm_msg_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.code = v2.code;
    h.invocation = v2.invocation;
    // The version-2 id has no node identity of its own: the first five
    // words are this node's unique id, so that ids of different version-2
    // front ends stay apart only by their own words 5 and 6.
    const ncf_ndb_t *own = ncf_get_own_ndb();
    uint8_t uid[KNL_NET_UNIQ_LEN];
    knl_net_get_uniq_id(own != nullptr ? own->ndb_idp : nullptr, uid);
    std::memcpy(h.txdx.tx_id, uid, sizeof uid);
    h.txdx.tx_id[5] = (uint32_t)v2.txdx.tx_id.fe_seq_nr | (uint32_t)v2.txdx.tx_id.fe_node_id << 16;
    h.txdx.tx_id[6] = v2.txdx.tx_id.tx_seq_nr;
    // A user name of 16 characters has no room for its NUL: cut to 15.
    uint32_t ulen = v2.txdx.fe_user_len < sizeof h.txdx.fe_user ? v2.txdx.fe_user_len : sizeof h.txdx.fe_user - 1;
    std::memcpy(h.txdx.fe_user, v2.txdx.fe_user, ulen);
    h.txdx.tx_start_time = v2.txdx.tx_start_time;
    h.uncertain = v2.uncertain;
    crm__v2_status(&h, v2.rsnsts);
    if (arg != nullptr && h.code < CRM_MSG_CODE_COUNT)
        *static_cast<int32_t *>(arg) = crm_msg_table[h.code].dtype;

    std::memcpy(o, &h, sizeof h);
    uint32_t olen = crm__hdr_len;
    const uint8_t *b = m + used;
    uint32_t rest = len - used;
    if (rest != 0 && h.code < CRM_MSG_CODE_COUNT) {
        uint32_t u = 0;
        bool ok = true;
        switch (crm__body(h.code)) {
        case crm__b_enq: {
            crm_v2_enq_msg_data_t d;
            if (!crm__rec_in(&d, sizeof d, crm_dt_v2_enq_msg_data, b, rest, op, &u) || d.buflen > rest - u ||
                (uint64_t)crm__enq_len + d.buflen + 1 > cap) {
                ok = false;
                break;
            }
            crm_enq_msg_data_t c;
            c.kr_id = d.kr_id;
            c.enq_nr = d.enq_nr;
            c.buflen = d.buflen;
            c.first_kr_enq = h.code == crm_tr_enq_from_fe && d.enq_nr == 1 ? 0xFFFFFFFFu : d.first_kr_enq;
            std::memcpy(o + crm__hdr_len, &c, sizeof c);
            std::memcpy(o + crm__enq_len, b + u, d.buflen);
            o[crm__enq_len + d.buflen] = 0;
            olen = crm__enq_len + d.buflen + 1;
            break;
        }
        case crm__b_vreq:
            ok = cap >= CRM_VREQ_OLD_LEN && crm__rec_in(o + crm__hdr_len, sizeof(crm_v2_vreq_msg_data_t),
                                                        crm_dt_v2_vreq_msg_data, b, rest, op, &u);
            olen = CRM_VREQ_OLD_LEN;
            break;
        case crm__b_vote:
            ok = cap >= sizeof(crm_vote_msg_t) &&
                 crm__rec_in(o + crm__hdr_len, sizeof(crm_vote_msg_data_t), crm_dt_vote_msg_data, b, rest, op, &u);
            olen = sizeof(crm_vote_msg_t);
            break;
        case crm__b_dlk:
            ok = cap >= sizeof(crm_dlk_chk_msg_t) &&
                 crm__rec_in(o + crm__hdr_len, sizeof(crm_dlk_chk_msg_data_t), crm_dt_dlk_chk_msg_data, b, rest, op,
                             &u);
            olen = sizeof(crm_dlk_chk_msg_t);
            break;
        case crm__b_rep:
            ok = cap >= sizeof(crm_rep_req_msg_t) && crm__rec_in(o + crm__hdr_len, sizeof(crm_rep_req_msg_data_t),
                                                                 crm_dt_rep_req_msg_data, b, rest, op, &u);
            olen = sizeof(crm_rep_req_msg_t);
            break;
        case crm__b_hdr:
            break;
        }
        if (!ok) {
            ZEB_TRACE(crm__sbs, "crm_cnv_from_v2: code %u from %s, body of %u bytes not whole", (unsigned)h.code,
                      crm_ndb_name(p_ndb), (unsigned)rest);
            return ZEB_STS_OK;
        }
    }
    *out_len = olen;
    return ZEB_STS_OK;
}

/* ---- sending ---- */

zeb_status_t crm_cnv_to_v2(ncf_ndb_t *p_ndb, void *, int32_t, const void *msg, uint32_t len, void *out,
                           uint32_t *out_len)
{
    uint32_t cap = *out_len;
    *out_len = 0;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    auto *o = static_cast<uint8_t *>(out);
    if (m == nullptr || o == nullptr || len < crm__hdr_len || m[0] >= CRM_MSG_CODE_COUNT) {
        ZEB_TRACE(crm__sbs, "crm_cnv_to_v2: no engine message (%u bytes)", (unsigned)len);
        return ZEB_STS_OK;
    }
    crm_msg_define_types();
    ddc_marshal_operation_t opb;
    ddc_marshal_operation_t *op = p_ndb != nullptr && ncf_get_arch_conversion(p_ndb, 0, &opb) ? &opb : nullptr;

    crm_msg_hdr_t h;
    std::memcpy(&h, m, sizeof h);
    crm_v2_msg_hdr_t v2;
    std::memset(&v2, 0, sizeof v2);
    v2.code = h.code;
    v2.invocation = h.invocation;
    v2.txdx.tx_id.fe_seq_nr = (uint16_t)(h.txdx.tx_id[5] & 0xFFFFu);
    v2.txdx.tx_id.fe_node_id = (uint16_t)(h.txdx.tx_id[5] >> 16);
    v2.txdx.tx_id.tx_seq_nr = h.txdx.tx_id[6];
    v2.txdx.fac_id = 0; // the peer finds the facility by the query's own word
    v2.txdx.fe_user_len = (uint16_t)strnlen(h.txdx.fe_user, sizeof h.txdx.fe_user);
    std::memcpy(v2.txdx.fe_user, h.txdx.fe_user, sizeof v2.txdx.fe_user);
    v2.txdx.tx_start_time = h.txdx.tx_start_time;
    v2.rsnsts = h.rsnsts != 0 ? h.rsnsts : err_v3status_to_v2cc(h.status);
    v2.uncertain = h.uncertain;
    uint32_t n = 0;
    if (!crm__rec_out(&v2, sizeof v2, crm_dt_v2_msg_hdr, o, cap, op, &n)) {
        ZEB_TRACE(crm__sbs, "crm_cnv_to_v2: no room for the header (%u bytes)", (unsigned)cap);
        return ZEB_STS_OK;
    }
    if (len <= crm__hdr_len) {
        *out_len = n;
        return ZEB_STS_OK;
    }
    uint32_t u = 0;
    bool ok = true;
    switch (crm__body(h.code)) {
    case crm__b_enq: {
        crm_enq_msg_data_t d;
        if (len < crm__enq_len) {
            ok = false;
            break;
        }
        std::memcpy(&d, m + crm__hdr_len, sizeof d);
        // The version-2 form counts data in 16 bits.  Our messages never
        // come near that (a local message is at most 65000 bytes); one that
        // did would arrive cut, so it is not sent at all.
        if (d.buflen > 0xFFFFu || d.buflen > len - crm__enq_len) {
            ok = false;
            break;
        }
        crm_v2_enq_msg_data_t v;
        std::memset(&v, 0, sizeof v);
        v.kr_id = d.kr_id;
        v.first_kr_enq = d.first_kr_enq;
        v.enq_nr = d.enq_nr;
        v.buflen = (uint16_t)d.buflen;
        if (!crm__rec_out(&v, sizeof v, crm_dt_v2_enq_msg_data, o + n, cap - n, op, &u) || d.buflen > cap - n - u) {
            ok = false;
            break;
        }
        std::memcpy(o + n + u, m + crm__enq_len, d.buflen);
        u += d.buflen;
        break;
    }
    case crm__b_vreq:
        // All 16 bytes: a version-2 peer reads nr_tx_enqs from the first.
        ok = len >= crm__vreq_len && crm__rec_out(m + crm__hdr_len, sizeof(crm_vreq_msg_data_t), crm_dt_vreq_msg_data,
                                                  o + n, cap - n, op, &u);
        break;
    case crm__b_vote:
        ok = len >= sizeof(crm_vote_msg_t) && crm__rec_out(m + crm__hdr_len, sizeof(crm_vote_msg_data_t),
                                                           crm_dt_vote_msg_data, o + n, cap - n, op, &u);
        break;
    case crm__b_dlk:
        ok = len >= sizeof(crm_dlk_chk_msg_t) && crm__rec_out(m + crm__hdr_len, sizeof(crm_dlk_chk_msg_data_t),
                                                              crm_dt_dlk_chk_msg_data, o + n, cap - n, op, &u);
        break;
    case crm__b_rep:
        ok = len >= sizeof(crm_rep_req_msg_t) && crm__rec_out(m + crm__hdr_len, sizeof(crm_rep_req_msg_data_t),
                                                              crm_dt_rep_req_msg_data, o + n, cap - n, op, &u);
        break;
    case crm__b_hdr:
        break;
    }
    if (!ok) {
        ZEB_TRACE(crm__sbs, "crm_cnv_to_v2: %s of %u bytes has no version-2 form, nothing sent to %s",
                  crm_msg_table[h.code].name, (unsigned)len, crm_ndb_name(p_ndb));
        return ZEB_STS_OK;
    }
    *out_len = n + u;
    return ZEB_STS_OK;
}

zeb_status_t crm_send_pl_query(ncf_fdb_t *p_fdb, const void *msg, uint32_t len, ncf_ndb_t *const *nodes)
{
    if (nodes == nullptr || nodes[0] == nullptr)
        return ZEB_STS_OK;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    // Our own messages: a code out of the table is a fault of ours, but not
    // one worth stopping the ACP for.
    if (m == nullptr || len < crm__hdr_len || m[0] >= CRM_MSG_CODE_COUNT) {
        crm_anomaly("crm_send_pl_query: no engine message (%u bytes, code %u)", (unsigned)len,
                    m != nullptr && len != 0 ? (unsigned)m[0] : 0u);
        return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
    }
    uint32_t code = m[0];
#ifdef ZEB_FAULT_INJECTION
    if (crm__capture != nullptr) {
        crm__capture(p_fdb, msg, len, nodes);
        return ZEB_STS_OK;
    }
#endif
    qrm_qcr_t *ctx = nullptr;
    if (crm_cfg != nullptr)
        ctx = code == crm_test_query ? crm_cfg->qrm_gd_query_ctxt : crm_cfg->qrm_nr_query_ctxt;
    if (ctx == nullptr) {
        ZEB_TRACE(crm__sbs, "%s not sent: the engine is not started", crm_msg_table[code].name);
        return ZEB_STS_OK;
    }
    // The data-carrying messages are charged against link credit; nothing
    // waits for it here (the front end's clients do).
    uint32_t dir = fct_fctl_none;
    switch (code) {
    case crm_fe_enq_from_tr:
        dir = fct_fctl_tr_to_fe;
        break;
    case crm_tr_enq_from_fe:
        dir = fct_fctl_fe_to_tr;
        break;
    case crm_tr_enq_from_be:
        dir = fct_fctl_be_to_tr;
        break;
    case crm_be_enq_from_tr:
        dir = fct_fctl_tr_to_be;
        break;
    default:
        break;
    }
    if (dir != fct_fctl_none)
        fct_consume_link_credit(p_fdb, const_cast<ncf_ndb_t **>(nodes), dir, len);
    crm_msg_define_types();
    zeb_status_t sts = qrm_query(ctx, nodes, msg, len, nullptr, p_fdb, &crm_msg_table[code].dtype, crm_cnv_to_v2);
    if (crm__awaits_answer(code)) {
        int32_t n = 0;
        while (nodes[n] != nullptr)
            n++;
        knl_io_note_reply_owed(n);
    }
    return sts;
}

zeb_status_t crm_send_query_to_node(ncf_fdb_t *p_fdb, const void *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    ncf_ndb_t *list[2] = {p_ndb, nullptr};
    return crm_send_pl_query(p_fdb, msg, len, list);
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_set_rcv_hook(crm_test_rcv_hook_t fn)
{
    crm__rcv_hook = fn;
}
void crm_test_set_send_capture(crm_test_send_capture_t fn)
{
    crm__capture = fn;
}
crm_role_handler_t crm_test_set_role_handler(uint32_t code, crm_role_handler_t fn)
{
    if (code >= CRM_MSG_CODE_COUNT)
        return nullptr;
    crm_role_handler_t old = crm__role[code];
    crm__role[code] = fn;
    return old;
}
#endif
