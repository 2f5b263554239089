/* Journal access manager: the messages between nodes, the journal users'
   query service and the dead back-end scan of the routers.

   Five kinds of message travel under dispatch code 23: user queries,
   journal up and journal down, standby open and standby close requests.
   Everything here runs in the ACP's event loop.

   Peer input is checked before anything is done with it: a message that is
   short for its code, names an unknown code, comes from a node that is not
   linked or does not hold the role that sends such a message in that
   facility, or names a journal that belongs to no configured back end of
   the facility is dropped with a trace and counted; none of it reaches an
   assertion.  The fatal checks are kept for what this node sends. */
#include "jnl/jam.h"
#include "jnl/jam_int.h"

#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t jam__sbs = env_sbs_jam;

/* The recovery protocol version from which user queries travel through
   routers, and the transaction engine's record type of their answers. */
constexpr uint32_t jam__rcvy_vers = 30210000u;
constexpr int32_t jam__crm_rec_rsp_dtype = 1835;

/* Query codes (first word of a user query's body) that are worth sending
   again after an empty answer. */
constexpr bool jam__retryable_code(uint32_t c)
{
    return c == 0 || c == 3 || c == 6;
}

/* Standby open requests that may wait under one journal at a time: each
   router has at most one outstanding per facility, so this is far above
   what a sound network sends. */
constexpr uint32_t jam__max_pending_rsp = 256;

/* Dispatch codes of users are below this. */
constexpr uint32_t jam__max_dsp_code = 0xff;

/* ---- test seam: the query/response manager's two sends ---------------------- */

zeb_status_t jam__real_query(qrm_qcr_t *ctx, ncf_ndb_t *const *nodes, const void *msg, uint32_t len,
                             void *usr_ctxt, ncf_fdb_t *p_fdb, const int32_t *p_dtype)
{
    return qrm_query(ctx, nodes, msg, len, usr_ctxt, p_fdb, p_dtype, nullptr);
}
zeb_status_t jam__real_respond(const qrm_rsp_id_t *rsp_id, const void *msg, uint32_t len, const int32_t *p_dtype)
{
    return qrm_respond(rsp_id, msg, len, p_dtype, nullptr, nullptr);
}
const jam_msg_ops_t jam__real_ops = {jam__real_query, jam__real_respond};
const jam_msg_ops_t *jam__ops = &jam__real_ops;

/* ---- counters and traces of dropped peer input ------------------------------ */

jam_msg_drop_counts_t jam__drops;
knl_log_throttle_t jam__drop_throttle;

void jam__drop(uint32_t *counter, const char *what, const ncf_ndb_t *p_ndb, const char *why)
{
    (*counter)++;
    uint32_t n = knl_log_throttle(&jam__drop_throttle);
    if (n == 0)
        return;
    char note[64];
    ZEB_TRACE(jam__sbs, "jam: %s from %s dropped: %s%s", what,
              p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "?", why,
              knl_log_throttle_note(n, note, sizeof note));
}

const char *jam__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<none>";
}

const char *jam__fdb_name(const ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr ? p_fdb->fdb_f_name : "<none>";
}

/* Short name of a node id for traces and log lines (buf of 64). */
const char *jam__id_name(const knl_net_full_id_t *id, char *buf, size_t size)
{
    // The lookup wants a buffer of its full size, whatever the caller has.
    char full[KNL_NET_NAME_LIST_SIZE];
    if (knl_node_id_to_name(id, full, sizeof full) == nullptr || full[0] == '\0')
        snprintf(buf, size, "<unknown node>");
    else if (size != 0) {
        size_t n = std::min<size_t>(std::strlen(full), size - 1); // a node name: cut, never overrun
        memcpy(buf, full, n);
        buf[n] = '\0';
    }
    return buf;
}

bool jam__same_id(const knl_net_full_id_t *a, const knl_net_full_id_t *b)
{
    return knl_net_compare_ids(a, b) == KNL_NET_ID_SAME;
}

/* 1 when id is the journal of a configured back end of the facility. */
bool jam__is_cnfg_be(ncf_fdb_t *p_fdb, const knl_net_full_id_t *id)
{
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        if (p_fac->fac_ndb == nullptr || p_fac->fac_ndb->ndb_idp == nullptr || !(p_fac->fac_be & ncf_rol_cfg))
            continue;
        if (jam__same_id(p_fac->fac_ndb->ndb_idp, id))
            return true;
    }
    return false;
}

/* Why the message may not be acted on, or NULL: the sender must be
   linked, hold one of roles (NCF_ROLE_TR, NCF_ROLE_BE) in the facility,
   and the journal must be a configured back end's of that facility. */
const char *jam__sender_refusal(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, const knl_net_full_id_t *jnl, uint32_t roles)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return "no sender or no facility";
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0)
        return "sender not linked";
    const ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return "sender not in the facility";
    uint32_t have = ((p_fac->fac_tr & ncf_rol_cfg) ? NCF_ROLE_TR : 0u) | ((p_fac->fac_be & ncf_rol_cfg) ? NCF_ROLE_BE : 0u);
    if ((have & roles) == 0)
        return "sender does not hold the role";
    if (!jam__is_cnfg_be(p_fdb, jnl))
        return "journal of no configured back end of the facility";
    return nullptr;
}

/* ---- registrations ---------------------------------------------------------- */

/* The users' marshallers of their query bodies, by dispatch code. */
qrm_marshall_rtn_t jam__usr_marshaller[jam__max_dsp_code];
bool jam__usr_marshall_hooked;

/* A user query on its way out: the header as the manager would convert it,
   what lies between the header and h_len as it is, and the body through
   its user's marshaller.  0 (the manager's own handling) when the user has
   none, or when nothing needs changing. */
uint32_t jam__marshall_usr_qry(const void *msg, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                               ncf_ndb_t *p_ndb)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    auto *o = static_cast<uint8_t *>(out);
    jam_qmc_usr_qry_hdr_t h;
    if (m == nullptr || len < sizeof h)
        return 0;
    memcpy(&h, m, sizeof h);
    qrm_marshall_rtn_t rtn = h.dsp_code < jam__max_dsp_code ? jam__usr_marshaller[h.dsp_code] : nullptr;
    if (rtn == nullptr || h.h_len < sizeof h || h.h_len > len)
        return 0;
    uint32_t hl = cap;
    if (op != nullptr) {
        if (!zeb_sts_ok(ddc_marshal_msg(&h, sizeof h, jam_dt_usr_qry_hdr, o, op, &hl, nullptr)))
            return 0;
    } else {
        if (cap < sizeof h)
            return 0;
        memcpy(o, &h, sizeof h);
        hl = sizeof h;
    }
    uint32_t gap = h.h_len - (uint32_t)sizeof h;
    if ((uint64_t)hl + gap > cap)
        return 0;
    memcpy(o + hl, m + sizeof h, gap);
    uint32_t head = hl + gap;
    uint32_t body = rtn(m + h.h_len, len - h.h_len, o + head, cap - head, op, p_ndb);
    if (body == 0) {
        if (op == nullptr)
            return 0; /* nothing changed at all */
        if (len - h.h_len > cap - head)
            return 0;
        body = len - h.h_len;
        memcpy(o + head, m + h.h_len, body);
    }
    return head + body;
}

/* Registrations by dispatch code, and the codes in registration order (the
   order the event handlers are called in).  They live until the process
   ends. */
jam_dec_par_blk_t *jam__dpb[jam__max_dsp_code];
uint32_t jam__dpb_order[jam__max_dsp_code];
uint32_t jam__dpb_count;

/* ---- user query blocks ------------------------------------------------------ */

/* What this file keeps in front of each query block: the live list, the
   handle the retry timer carries, and the facility's id, so that neither
   the timer nor a late answer follows a pointer to something gone. */
struct jam__uqx_t {
    jam__uqx_t *next;
    uint32_t seq;
    uint32_t fdb_id;
    uint32_t retry_timer_id; // while the query waits to be sent again
    ncf_ndb_t *sent_to;      // where its last send went (compared, never followed)
    jam_usr_qry_blk_t uqb;
};
jam__uqx_t *jam__uqx_list;
uint32_t jam__uqx_seq;

jam__uqx_t *jam__uqx_of(jam_usr_qry_blk_t *q)
{
    return reinterpret_cast<jam__uqx_t *>(reinterpret_cast<uint8_t *>(q) - offsetof(jam__uqx_t, uqb));
}

/* The header room lies between the record and the body. */
jam_qmc_usr_qry_hdr_t *jam__uq_hdr(jam_usr_qry_blk_t *q)
{
    return reinterpret_cast<jam_qmc_usr_qry_hdr_t *>(static_cast<uint8_t *>(q->p_msg) - sizeof(jam_qmc_usr_qry_hdr_t));
}

/* The query block when it is still live (a block of this list), else NULL. */
jam_usr_qry_blk_t *jam__uq_live(const jam_usr_qry_blk_t *q)
{
    for (jam__uqx_t *x = jam__uqx_list; x != nullptr; x = x->next)
        if (&x->uqb == q)
            return &x->uqb;
    return nullptr;
}

jam_usr_qry_blk_t *jam__uq_by_seq(uint32_t seq)
{
    for (jam__uqx_t *x = jam__uqx_list; x != nullptr; x = x->next)
        if (x->seq == seq)
            return &x->uqb;
    return nullptr;
}

void jam__uq_free(jam_usr_qry_blk_t *q)
{
    jam__uqx_t *x = jam__uqx_of(q);
    for (jam__uqx_t **pp = &jam__uqx_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == x) {
            *pp = x->next;
            break;
        }
    RDM_FREE(jam__sbs, x);
}

/* The query's facility, or NULL when it went away since the query was made. */
ncf_fdb_t *jam__uq_fdb(jam_usr_qry_blk_t *q)
{
    ncf_fdb_t *p = ncf_get_fdb_by_id(jam__uqx_of(q)->fdb_id);
    return p == q->p_fdb ? p : nullptr;
}

/* Ends a query: its one call of the user's response handler, then the block
   is freed. */
void jam__uq_finish(jam_usr_qry_blk_t *q, zeb_status_t status, void *data, uint32_t len, ncf_ndb_t *p_ndb)
{
    jam_dec_par_blk_t *p_dpb = q->p_dpb;
    if (p_dpb != nullptr && p_dpb->rsp_hdlr != nullptr)
        (void)p_dpb->rsp_hdlr(status, data, len, p_ndb, q->p_fdb);
    jam__uq_free(q);
}

/* ---- the list of configured back ends ---------------------------------------- */

/* One list for one facility at a time: the facility's back ends with the
   configured role, in the facility's order. */
ncf_ndb_t **jam__cnfg_list;
uint32_t jam__cnfg_count;
ncf_fdb_t *jam__cnfg_fdb;
uint32_t jam__cnfg_fdb_id;

void jam__cnfg_refresh(ncf_fdb_t *p_fdb)
{
    bool stale = jam__config != nullptr && jam__config->an_ncf_event_occurred != 0;
    if (jam__cnfg_list != nullptr && !stale && jam__cnfg_fdb == p_fdb && jam__cnfg_fdb_id == p_fdb->fdb_id)
        return;
    if (jam__config != nullptr)
        jam__config->an_ncf_event_occurred = 0;
    ncf_free_address_list(jam__sbs, jam__cnfg_list);
    jam__cnfg_list = nullptr;
    jam__cnfg_count = 0;
    (void)ncf_get_address_list_ex(jam__sbs, p_fdb, NCF_KIND_CONFIGURED, NCF_SEL_TR_BES, 0, &jam__cnfg_list,
                                  &jam__cnfg_count);
    jam__cnfg_fdb = p_fdb;
    jam__cnfg_fdb_id = p_fdb->fdb_id;
}

/* The place of p in the list, or -1.  Cursors are compared by address
   only: a node that left the facility is never followed. */
int32_t jam__cnfg_index(const ncf_ndb_t *p)
{
    if (p == nullptr)
        return -1;
    for (uint32_t i = 0; i < jam__cnfg_count; i++)
        if (jam__cnfg_list[i] == p)
            return (int32_t)i;
    return -1;
}

/* ---- dead back-end blocks ----------------------------------------------------- */

bool jam__dbb_live(const jam_dead_be_blk_t *p)
{
    uint32_t ctx = 0;
    while (jam_dead_be_blk_t *d = static_cast<jam_dead_be_blk_t *>(rdm_find(nullptr, jam_dt_dead_be_blk, &ctx)))
        if (d == p)
            return true;
    return false;
}

uint32_t jam__scan_period(ncf_fdb_t *p_fdb, bool fast)
{
    uint32_t secs = (p_fdb->fdb_status & ncf_fdb_st_qm_tr) ? jam__config->dead_be_master_scan_secs
                                                             : jam__config->dead_be_scan_secs;
    return fast ? secs : 3 * secs;
}

void jam__set_next_sby_timer(jam_dead_be_blk_t *p_dbb, uint32_t secs)
{
    uint32_t fdb_id = p_dbb->p_fdb->fdb_id;
    if (p_dbb->next_sby_be_to_id != 0)
        (void)tim_cancel_timer_id(p_dbb->next_sby_be_to_id);
    (void)tim_set_timer(jam__sbs, evtcod_call_next_sby_be, &fdb_id, sizeof fdb_id, secs, &p_dbb->next_sby_be_to_id);
    p_dbb->next_sby_cnt++;
}

void jam__poll_next_dead_be(jam_dead_be_blk_t *p_dbb);

} // namespace

/* ======================================================================
   Dictionary types
   ====================================================================== */

#define JAM__HDR_P "%UBcode%UBreserved%O(knl_net_full_id_t)jnl_node_id"

void jam__define_msg_types(void)
{
    static const char *const code_p[] = {
        "E(qmc_usr_qry,qmc_jnl_up,qmc_jnl_down,qmc_sby_open_req,qmc_sby_close_req)", ""};
    static const char *const dpb_p[] = {"%ULdsp_code%FNevt_hdlr%FNqry_hdlr%FNrsp_hdlr", ""};
    static const char *const uqb_p[] = {
        "%O(jam_dec_par_blk_t)*p_dpb%UB*p_msg%ULmsg_len%O(knl_net_full_id_t)node_id%O(ncf_fdb_t)*p_fdb"
        "%ULretry_count",
        ""};
    static const char *const dbb_p[] = {
        "%O(ncf_fdb_t)*p_fdb%O(ncf_ndb_t)*dead_be_ndbptr%O(ncf_ndb_t)*cur_sby_ndbptr%ULscan_to_id"
        "%ULnext_sby_be_to_id%ULfirst_sby_idx%ULforce_open%ULscan_cnt%ULnext_sby_cnt",
        ""};
    static const char *const rsp_p[] = {
        "%O(jam_usr_qry_blk_t)*p_uqb%O(jam_dead_be_blk_t)*p_dbb%O(qrm_rsp_id_t)next_rsp"
        "%E(qmc_usr_qry,qmc_jnl_up,qmc_jnl_down,qmc_sby_open_req,qmc_sby_close_req)code", ""};
    static const char *const hdr_p[] = {JAM__HDR_P, ""};
    static const char *const uq_p[] = {
        "%O(jam_qrm_msg_hdr_t)hdr%UWreserved%ULusr_qry_len%UBh_len%UBdsp_code%UWpadding_next_bnd", ""};
    static const char *const up_p[] = {
        "%O(jam_qrm_msg_hdr_t)hdr%O(knl_net_full_id_t)opener_node_id%UBnr_hops%UBreserved"
        "%Bsuppress_brd",
        ""};
    static const char *const open_p[] = {"%O(jam_qrm_msg_hdr_t)hdr%UWreserved%Bforce_open", ""};
    static const char *const close_p[] = {
        "%O(jam_qrm_msg_hdr_t)hdr%O(knl_net_full_id_t)opener_node_id%UBnr_hops%UBlock_type", ""};
    struct def_t {
        const char *name;
        int32_t dtype;
        uint32_t size, alignment;
        const char *const *pieces;
    };
    static const def_t defs[] = {
        {"jam_dec_par_blk_t", jam_dt_dec_par_blk, sizeof(jam_dec_par_blk_t), alignof(jam_dec_par_blk_t), dpb_p},
        {"jam_usr_qry_blk_t", jam_dt_usr_qry_blk, sizeof(jam_usr_qry_blk_t), alignof(jam_usr_qry_blk_t), uqb_p},
        {"jam_dead_be_blk_t", jam_dt_dead_be_blk, sizeof(jam_dead_be_blk_t), alignof(jam_dead_be_blk_t), dbb_p},
        {"jam_code_t", jam_dt_code, 4, 4, code_p},
        {"jam_rsp_ctx_blk_t", jam_dt_rsp_ctx_blk, sizeof(jam_rsp_ctx_blk_t), alignof(jam_rsp_ctx_blk_t), rsp_p},
        {"jam_qrm_msg_hdr_t", jam_dt_msg_hdr, sizeof(jam_qrm_msg_hdr_t), alignof(jam_qrm_msg_hdr_t), hdr_p},
        {"jam_qmc_usr_qry_hdr_t", jam_dt_usr_qry_hdr, sizeof(jam_qmc_usr_qry_hdr_t), alignof(jam_qmc_usr_qry_hdr_t),
         uq_p},
        {"jam_qmc_jnl_up_msg_t", jam_dt_jnl_up_msg, sizeof(jam_qmc_jnl_up_msg_t), alignof(jam_qmc_jnl_up_msg_t), up_p},
        {"jam_qmc_sby_open_req_msg_t", jam_dt_sby_open_req, sizeof(jam_qmc_sby_open_req_msg_t),
         alignof(jam_qmc_sby_open_req_msg_t), open_p},
        {"jam_qmc_sby_close_req_msg_t", jam_dt_sby_close_req, sizeof(jam_qmc_sby_close_req_msg_t),
         alignof(jam_qmc_sby_close_req_msg_t), close_p},
    };
    for (const def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.alignment, 0, nullptr, "", d.pieces);
}

/* The record type of a message code; -1 for a code outside 0..4. */
int32_t jam__qmc_to_dtype(uint32_t code)
{
    switch (code) {
    case qmc_usr_qry:
        return jam_dt_usr_qry_hdr;
    case qmc_jnl_up:
    case qmc_jnl_down:
        return jam_dt_jnl_up_msg;
    case qmc_sby_open_req:
        return jam_dt_sby_open_req;
    case qmc_sby_close_req:
        return jam_dt_sby_close_req;
    default:
        return -1;
    }
}

/* For what this node sends: a bad code is our own fault. */
int32_t jam__qmc_to_dtype_or_die(uint32_t code)
{
    int32_t d = jam__qmc_to_dtype(code);
    if (d < 0) {
        char text[80];
        snprintf(text, sizeof text, "[%u]: qmc out of bounds at line %u", code, (unsigned)__LINE__);
        KNL_BUGCHECK(text);
    }
    return d;
}

/* ======================================================================
   Sending (algorithm 1)
   ====================================================================== */

zeb_status_t jam__send_msg(ncf_ndb_t *p_target, uint32_t len, jam_usr_qry_blk_t *p_uqb, jam_dead_be_blk_t *p_dbb,
                           ncf_fdb_t *p_fdb, const qrm_rsp_id_t *p_rsp_id, void *msg)
{
    uint8_t code = static_cast<const uint8_t *>(msg)[0];
    int32_t dtype = jam__qmc_to_dtype_or_die(code);
    jam_rsp_ctx_blk_t *c = static_cast<jam_rsp_ctx_blk_t *>(RDM_CALLOC(jam__sbs, sizeof(jam_rsp_ctx_blk_t)));
    c->p_uqb = p_uqb;
    c->p_dbb = p_dbb;
    if (p_rsp_id != nullptr)
        c->next_rsp = *p_rsp_id;
    c->code = static_cast<jam_code_t>(code);
    ncf_ndb_t *nodes[2] = {p_target, nullptr};
    return jam__ops->query(jam__config->qrm_be_query_ctxt, nodes, msg, len, c, p_fdb, &dtype);
}

zeb_status_t jam__send_pl_query(ncf_fdb_t *p_fdb, void *msg, uint32_t len, uint32_t sel)
{
    zeb_status_t sts = ZEB_STS_OK;
    int32_t dtype = jam__qmc_to_dtype_or_die(static_cast<const uint8_t *>(msg)[0]);
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(jam__sbs, p_fdb, NCF_KIND_CONNECTED, sel, 0, &list, &n);
    ncf_ndb_t *self = ncf_get_own_ndb();
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++)
        if (list[i] != self)
            list[k++] = list[i];
    if (list != nullptr)
        list[k] = nullptr;
    if (k != 0)
        sts = jam__ops->query(jam__config->qrm_nr_query_ctxt, list, msg, len, nullptr, p_fdb, &dtype);
    else
        ZEB_TRACE(jam__sbs, "no participants for query");
    ncf_free_address_list(jam__sbs, list);
    return sts;
}

/* ======================================================================
   Registration and user events
   ====================================================================== */

zeb_status_t jam_declare(uint32_t dsp_code, jam_evt_handler_rtn_t evt_hdlr, jam_qry_handler_rtn_t qry_hdlr,
                         jam_rsp_handler_rtn_t rsp_hdlr)
{
    KNL_ASSERT(dsp_code < 0xff);
    jam_dec_par_blk_t *p_dpb = jam__dpb[dsp_code];
    KNL_ASSERT(p_dpb == ((void *)0));
    p_dpb = static_cast<jam_dec_par_blk_t *>(RDM_CALLOC(jam__sbs, sizeof(jam_dec_par_blk_t)));
    p_dpb->dsp_code = dsp_code;
    p_dpb->evt_hdlr = evt_hdlr;
    p_dpb->qry_hdlr = qry_hdlr;
    p_dpb->rsp_hdlr = rsp_hdlr;
    jam__dpb[dsp_code] = p_dpb;
    jam__dpb_order[jam__dpb_count++] = dsp_code;
    return ZEB_STS_OK;
}

bool jam_user_answers_queries(uint32_t dsp_code)
{
    return dsp_code < jam__max_dsp_code && jam__dpb[dsp_code] != nullptr && jam__dpb[dsp_code]->qry_hdlr != nullptr;
}

zeb_status_t jam_set_user_marshaller(uint32_t dsp_code, qrm_marshall_rtn_t rtn)
{
    if (dsp_code >= jam__max_dsp_code)
        return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
    if (!jam__usr_marshall_hooked) {
        zeb_status_t sts = qrm_set_marshaller(jam_dt_usr_qry_hdr, jam__marshall_usr_qry);
        if (!zeb_sts_ok(sts))
            return sts;
        jam__usr_marshall_hooked = true;
    }
    jam__usr_marshaller[dsp_code] = rtn;
    return ZEB_STS_OK;
}

jam_usr_qry_blk_t *jam_new_query(uint32_t dsp_code, const knl_net_full_id_t *node_id, ncf_fdb_t *p_fdb,
                                 uint32_t len)
{
    KNL_ASSERT(dsp_code < 0xff);
    jam_dec_par_blk_t *p_dpb = jam__dpb[dsp_code];
    KNL_ASSERT(p_dpb != ((void *)0));
    KNL_ASSERT(p_fdb != ((void *)0));
    size_t size = sizeof(jam__uqx_t) + sizeof(jam_qmc_usr_qry_hdr_t) + len;
    jam__uqx_t *x = static_cast<jam__uqx_t *>(RDM_CALLOC(jam__sbs, size));
    x->seq = ++jam__uqx_seq == 0 ? ++jam__uqx_seq : jam__uqx_seq;
    x->fdb_id = p_fdb->fdb_id;
    x->next = jam__uqx_list;
    jam__uqx_list = x;
    jam_usr_qry_blk_t *q = &x->uqb;
    q->p_dpb = p_dpb;
    q->p_msg = reinterpret_cast<uint8_t *>(x + 1) + sizeof(jam_qmc_usr_qry_hdr_t);
    q->msg_len = len;
    q->node_id = *node_id;
    q->p_fdb = p_fdb;
    q->retry_count = 0;
    return q;
}

zeb_status_t jam_respond(const qrm_rsp_id_t *rsp_id, const void *data, uint32_t len, const int32_t *p_dtype)
{
    zeb_status_t sts = jam__ops->respond(rsp_id, data, len, p_dtype);
    if (!zeb_sts_ok(sts))
        ZEB_TRACE(jam__sbs, "jam_respond: qrm_respond failed, sts %d (the requester has gone)", (int)sts);
    return ZEB_STS_OK;
}

void jam__queue_user_event(jam_evt_code_t code, const knl_net_full_id_t *node_id, ncf_fdb_t *p_fdb)
{
    /* The facility's id travels with its address: a facility that went
       down before the event is handled is passed on as NULL, not as a
       stale address. */
    jam_user_event_t e{};
    e.code = code;
    e.jnl_node_id = *node_id;
    e.fdb_id = p_fdb != nullptr ? p_fdb->fdb_id : 0;
    e.p_fdb = p_fdb;
    zeb_status_t sts = evt_gen(jam__sbs, evtcod_dispatch_events, &e, sizeof e);
    if (!zeb_sts_ok(sts))
        ZEB_TRACE(jam__sbs, "jam__queue_user_event: evt_gen failed, sts %d", (int)sts);
}

namespace {
void jam__send_user_query(jam_usr_qry_blk_t *q);

/* A query that found its journal served nowhere waits for its retry timer.
   Once the journal is served again (by another node, or opened here) that
   wait is for nothing: such queries go at once.  A recovery that asked
   while a standby was still opening the journal would otherwise lose the
   whole retry period. */
void jam__resend_waiting_queries(ncf_fdb_t *p_fdb, const knl_net_full_id_t *jnl_node_id)
{
    if (jam_get_jnl_ndb(p_fdb, jnl_node_id) == nullptr)
        return;
    // Collected first: sending can end a query and free its block.
    std::vector<uint32_t> due;
    for (jam__uqx_t *x = jam__uqx_list; x != nullptr; x = x->next)
        if (x->retry_timer_id != 0 && x->fdb_id == p_fdb->fdb_id && x->uqb.p_fdb == p_fdb &&
            knl_net_compare_ids(&x->uqb.node_id, jnl_node_id) == KNL_NET_ID_SAME)
            due.push_back(x->seq);
    for (uint32_t seq : due) {
        jam_usr_qry_blk_t *q = jam__uq_by_seq(seq);
        if (q == nullptr)
            continue;
        jam__uqx_t *x = jam__uqx_of(q);
        if (x->retry_timer_id == 0)
            continue;
        (void)tim_cancel_timer_id(x->retry_timer_id);
        x->retry_timer_id = 0;
        ZEB_TRACE(jam__sbs, "user query %u: its journal is served again, sent at once", (unsigned)seq);
        jam__send_user_query(q);
    }
}
} // namespace

void jam_cb_dispatch_jam_event(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(jam_user_event_t))
        return;
    jam_user_event_t e;
    memcpy(&e, data, sizeof e);
    ncf_fdb_t *p_fdb = nullptr;
    if (e.p_fdb != nullptr && ncf_get_fdb_by_id(e.fdb_id) == e.p_fdb)
        p_fdb = e.p_fdb;
    for (uint32_t i = 0; i < jam__dpb_count; i++) {
        jam_dec_par_blk_t *p_dpb = jam__dpb[jam__dpb_order[i]];
        if (p_dpb != nullptr && p_dpb->evt_hdlr != nullptr)
            (void)p_dpb->evt_hdlr(static_cast<jam_evt_code_t>(e.code), &e.jnl_node_id, p_fdb);
    }
    if ((e.code == JNL_UP || e.code == OPEN_JNL) && p_fdb != nullptr)
        jam__resend_waiting_queries(p_fdb, &e.jnl_node_id);
}

/* ======================================================================
   Sending a user query (algorithm 3)
   ====================================================================== */

namespace {

void jam__send_user_query(jam_usr_qry_blk_t *q)
{
    ncf_fdb_t *p_fdb = jam__uq_fdb(q);
    if (p_fdb == nullptr) {
        /* As when the query/response manager reports the facility stopped:
           the user hears nothing more of it. */
        ZEB_TRACE(jam__sbs, "user query: facility gone, query dropped");
        jam__uq_free(q);
        return;
    }
    ncf_ndb_t *self = ncf_get_own_ndb();
    ncf_ndb_t *target = jam_get_jnl_ndb(p_fdb, &q->node_id);
    if (target == nullptr) {
        if ((p_fdb->fdb_attr & (ncf_fdb_at_is_be | ncf_fdb_at_tr_call_out)) == 0) {
            jam__uq_finish(q, JAM_STS_NOROUTERAVA, q->p_msg, q->msg_len, nullptr);
            return;
        }
        ncf_ndb_t **list = nullptr;
        uint32_t n = 0;
        (void)ncf_get_address_list_ex(jam__sbs, p_fdb, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, 0, &list, &n);
        if (n >= 1)
            target = list[0] != self ? list[0] : list[1];
        ncf_free_address_list(jam__sbs, list);
        if (target == nullptr) {
            jam__uq_finish(q, JAM_STS_NOROUTERAVA, q->p_msg, q->msg_len, nullptr);
            return;
        }
    }
    if (env_get_node_counters()->crm_be_recovery_protocol == jam__rcvy_vers &&
        !ncf_check_node_version(target, jam__rcvy_vers, 0)) {
        ncf_ndb_t **list = nullptr;
        uint32_t n = 0;
        (void)ncf_get_address_list_ex(jam__sbs, p_fdb, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, 0, &list, &n);
        ncf_ndb_t *r = nullptr;
        for (uint32_t i = 0; i < n && r == nullptr; i++)
            if (list[i] == self || ncf_check_node_version(list[i], jam__rcvy_vers, 0))
                r = list[i];
        ncf_free_address_list(jam__sbs, list);
        if (r == nullptr) {
            jam__uq_finish(q, JAM_STS_SETNODRCVY, q->p_msg, q->msg_len, target);
            return;
        }
        if (r != self) {
            char jnl[KNL_NET_NAME_LIST_SIZE];
            ERR_LOG(ZEB_STS_NEEDV33TR, jam__ndb_name(target), jam__fdb_name(p_fdb),
                    jam__id_name(&q->node_id, jnl, sizeof jnl), jam__ndb_name(r));
            jam__find_jab(p_fdb, &q->node_id, nullptr)->ndbptr = r;
        }
        target = r;
    }
    jam_qmc_usr_qry_hdr_t *h = jam__uq_hdr(q);
    memset(h, 0, sizeof *h);
    h->hdr.code = qmc_usr_qry;
    h->hdr.jnl_node_id = q->node_id;
    h->usr_qry_len = 0;
    h->h_len = (uint8_t)sizeof(jam_qmc_usr_qry_hdr_t);
    h->dsp_code = (uint8_t)q->p_dpb->dsp_code;
    jam__uqx_of(q)->sent_to = target;
    jam__send_msg(target, (uint32_t)sizeof *h + q->msg_len, q, nullptr, p_fdb, nullptr, h);
}

} // namespace

/* Called directly with the query block's address (data: a pointer to it),
   or by the retry timer, whose data is the block's handle. */
void jam_cb_send_user_query(uint32_t, uint32_t, void *data, uint32_t len)
{
    jam_usr_qry_blk_t *q = nullptr;
    if (data != nullptr && len == sizeof(jam_usr_qry_blk_t *)) {
        memcpy(&q, data, sizeof q);
        q = jam__uq_live(q);
    } else if (data != nullptr && len == sizeof(uint32_t)) {
        uint32_t seq;
        memcpy(&seq, data, sizeof seq);
        q = jam__uq_by_seq(seq);
    }
    if (q == nullptr) {
        ZEB_TRACE(jam__sbs, "jam_cb_send_user_query: no such query");
        return;
    }
    jam__uqx_of(q)->retry_timer_id = 0;
    jam__send_user_query(q);
}

/* ======================================================================
   Journal up and down; standby close requests (algorithms 5 and 6)
   ====================================================================== */

void broadcast_jnl_event(uint32_t nr_hops, const knl_net_full_id_t *node_id, jam_code_t code,
                         const knl_net_full_id_t *opener, ncf_fdb_t *p_fdb, ncf_ndb_t *p_target)
{
    if (nr_hops >= 2) {
        char a[KNL_NET_NAME_LIST_SIZE], b[KNL_NET_NAME_LIST_SIZE];
        ZEB_TRACE(jam__sbs, "suppressing %s broadcast for %s JNL, %s; too many hops",
                  code == qmc_jnl_up ? "JNL_UP" : "JNL_DOWN", jam__id_name(node_id, a, sizeof a),
                  jam__id_name(opener, b, sizeof b));
        return;
    }
    jam_qmc_jnl_up_msg_t msg{};
    msg.hdr.code = (uint8_t)code;
    msg.hdr.jnl_node_id = *node_id;
    msg.opener_node_id = *opener;
    msg.nr_hops = (uint8_t)(nr_hops + 1);
    msg.suppress_brd =
        (p_fdb->fdb_attr & (ncf_fdb_at_is_zeb | ncf_fdb_at_is_be)) == (ncf_fdb_at_is_zeb | ncf_fdb_at_is_be) ? 1u : 0u;
    if (p_target != nullptr) {
        int32_t dtype = jam_dt_jnl_up_msg;
        ncf_ndb_t *nodes[2] = {p_target, nullptr};
        zeb_status_t sts =
            jam__ops->query(jam__config->qrm_nr_query_ctxt, nodes, &msg, sizeof msg, nullptr, p_fdb, &dtype);
        if (!zeb_sts_ok(sts)) {
            char text[256];
            snprintf(text, sizeof text, "died_doing(%.31s) %d", "qrm_query( jam__config->qrm_nr_query_ctxt, ",
                     (int)sts);
            KNL_BUGCHECK(text);
        }
        return;
    }
    jam__send_pl_query(p_fdb, &msg, sizeof msg, NCF_SEL_BE_ROUTERS | NCF_SEL_TR_BES);
}

void broadcast_jnl_lock_rel_req(uint32_t nr_hops, const knl_net_full_id_t *node_id, jam_code_t code,
                                const knl_net_full_id_t *opener, ncf_fdb_t *p_fdb, uint32_t lock_type)
{
    if (nr_hops >= 2) {
        char a[KNL_NET_NAME_LIST_SIZE], b[KNL_NET_NAME_LIST_SIZE];
        ZEB_TRACE(jam__sbs, "suppressing %s jnl close broadcast for %s JNL, %s; too many hops", "SBY_CLOSE",
                  jam__id_name(node_id, a, sizeof a), jam__id_name(opener, b, sizeof b));
        return;
    }
    jam_qmc_sby_close_req_msg_t msg{};
    msg.hdr.code = (uint8_t)code;
    msg.hdr.jnl_node_id = *node_id;
    msg.opener_node_id = *opener;
    msg.nr_hops = (uint8_t)(nr_hops + 1);
    msg.lock_type = (uint8_t)lock_type;
    jam__send_pl_query(p_fdb, &msg, sizeof msg, NCF_SEL_BE_ROUTERS);
}

/* ======================================================================
   Receiving (algorithm 2)
   ====================================================================== */

namespace {

/* Code 0: a user query about a journal. */
void jam__rcv_usr_qry(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    jam_qmc_usr_qry_hdr_t h;
    memcpy(&h, msg, sizeof h);
    if (h.h_len < sizeof h || h.h_len > len) {
        jam__drop(&jam__drops.bad_length, "user query", p_ndb, "header length out of range");
        /* The asker's query has no time-out: it gets the answer "not
           known" (the respond fails harmlessly when nobody can hear it). */
        (void)jam_respond(rsp_id, nullptr, 0, nullptr);
        return;
    }
    if (const char *why = jam__sender_refusal(p_ndb, p_fdb, &h.hdr.jnl_node_id, NCF_ROLE_TR | NCF_ROLE_BE)) {
        jam__drop(&jam__drops.bad_sender, "user query", p_ndb, why);
        (void)jam_respond(rsp_id, nullptr, 0, nullptr);
        return;
    }
    jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, &h.hdr.jnl_node_id, nullptr);
    ncf_ndb_t *server = p_jab->ndbptr;
    if (server == ncf_get_own_ndb()) {
        jam_dec_par_blk_t *p_dpb = jam__dpb[h.dsp_code < jam__max_dsp_code ? h.dsp_code : 0];
        if (h.dsp_code >= jam__max_dsp_code || p_dpb == nullptr || p_dpb->qry_hdlr == nullptr) {
            /* Nobody here takes queries of that code: the same empty answer
               as when nobody is known to serve the journal. */
            ZEB_TRACE(jam__sbs, "user query for unregistered dispatch code %u", (unsigned)h.dsp_code);
            (void)jam_respond(rsp_id, nullptr, 0, nullptr);
            return;
        }
        (void)p_dpb->qry_hdlr(rsp_id, p_ndb, p_fdb, static_cast<uint8_t *>(msg) + h.h_len, len - h.h_len);
        return;
    }
    if (server == nullptr || server == p_ndb) {
        /* Forwarding back to the sender would bounce the query between two
           nodes whose views differ; it gets the answer "not known". */
        (void)jam_respond(rsp_id, nullptr, 0, nullptr);
        return;
    }
    jam__send_msg(server, len, nullptr, nullptr, p_fdb, rsp_id, msg);
}

/* Pending open responses kept under the JLB (qrm_rsp_id_t records). */
uint32_t jam__pending_rsp_count(jam_jnl_lock_blk_t *p_jlb)
{
    uint32_t n = 0, ctx = 0;
    while (rdm_find(p_jlb, qrm_dt_rsp_id, &ctx) != nullptr)
        n++;
    return n;
}

/* Code 3: a router asks this node to open a journal as standby. */
void jam__rcv_sby_open(qrm_rsp_id_t *rsp_id, const jam_qmc_sby_open_req_msg_t *m, ncf_ndb_t *p_ndb)
{
    (void)p_ndb;
    env_node_counters_t *nc = env_get_node_counters();
    env_node_counter_add(&nc->jam_be_remote_jnl_open_queries_rcvd, 1);
    jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(&m->hdr.jnl_node_id);
    bool forced = m->force_open != 0;
    if (p_jlb->open_to_id == 0 && !forced && !p_jlb->jnl_opened && !p_jlb->sby_lock_enqed && p_jlb->prv_open_failed) {
        uint32_t v = knl_htonl((uint32_t)JAM_STS_JOUNOTAVA);
        (void)jam_respond(rsp_id, &v, sizeof v, nullptr);
        env_node_counter_add(&nc->jam_be_remote_jnl_open_responses_sent, 1);
        return;
    }
    if (p_jlb->open_to_id != 0 && !forced) {
        uint32_t v = knl_htonl((uint32_t)ZEB_STS_OK);
        (void)jam_respond(rsp_id, &v, sizeof v, nullptr);
        env_node_counter_add(&nc->jam_be_remote_jnl_open_responses_sent, 1);
        return;
    }
    if (jam__pending_rsp_count(p_jlb) >= jam__max_pending_rsp) {
        /* More waiting requests than routers could have sent: refuse. */
        uint32_t v = knl_htonl((uint32_t)JAM_STS_JOUNOTAVA);
        (void)jam_respond(rsp_id, &v, sizeof v, nullptr);
        env_node_counter_add(&nc->jam_be_remote_jnl_open_responses_sent, 1);
        return;
    }
    jam__add_jlb_response(p_jlb, rsp_id);
    if (p_jlb->open_to_id != 0 || p_jlb->sby_lock_enqed)
        return;
    if (p_jlb->prv_open_failed) {
        (void)tim_set_timer(jam__sbs, evtcod_open_jnl_if_visible, &p_jlb->jnl_node_id, sizeof p_jlb->jnl_node_id,
                            jam__config->jnl_open_retry_secs, &p_jlb->open_to_id);
        return;
    }
    knl_net_full_id_t id = p_jlb->jnl_node_id;
    jam_cb_open_jnl_if_visible(jam__sbs, evtcod_open_jnl_if_visible, &id, sizeof id);
}

/* The message as this node's layout holds it: the received bytes, or a
   copy converted from the sender's representation.  NULL when the bytes
   do not convert. */
void *jam__native(void *msg, uint32_t *plen, ncf_ndb_t *p_ndb, int32_t dtype, void **to_free)
{
    uint32_t len = *plen;
    *to_free = nullptr;
    ddc_marshal_operation_t op;
    if (p_ndb == nullptr || !ncf_get_arch_conversion(p_ndb, 1, &op))
        return msg;
    uint32_t need = 0;
    if (!zeb_sts_ok(ddc_marshal_size(dtype, nullptr, &op, &need)) || need > len)
        return nullptr;
    uint32_t native = ddc_dtype_size(dtype);
    uint32_t cap = len + len / 5;
    if (cap < native + (len - need))
        cap = native + (len - need);
    uint8_t *buf = static_cast<uint8_t *>(RDM_CALLOC(jam__sbs, cap));
    uint32_t conv = need;
    if (!zeb_sts_ok(ddc_marshal_msg(buf, native, dtype, msg, &op, &conv, nullptr))) {
        RDM_FREE(jam__sbs, buf);
        return nullptr;
    }
    /* A user query's body is the user's: it travels as it came. */
    memcpy(buf + native, static_cast<uint8_t *>(msg) + need, len - need);
    *plen = native + (len - need);
    *to_free = buf;
    return buf;
}

} // namespace

zeb_status_t jam_qrm_query_handler(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                   ncf_fdb_t *p_fdb, int32_t)
{
    if (msg == nullptr || len < sizeof(jam_qrm_msg_hdr_t)) {
        jam__drop(&jam__drops.bad_length, "message", p_ndb, "shorter than its header");
        return ZEB_STS_OK;
    }
    uint32_t code = static_cast<const uint8_t *>(msg)[0];
    int32_t dtype = jam__qmc_to_dtype(code);
    if (dtype < 0) {
        jam__drop(&jam__drops.bad_code, "message", p_ndb, "unknown code");
        return ZEB_STS_OK;
    }
    void *to_free = nullptr;
    void *m = jam__native(msg, &len, p_ndb, dtype, &to_free);
    if (m == nullptr) {
        jam__drop(&jam__drops.bad_length, "message", p_ndb, "does not convert");
        return ZEB_STS_OK;
    }
    static const uint32_t min_len[] = {sizeof(jam_qmc_usr_qry_hdr_t), sizeof(jam_qmc_jnl_up_msg_t),
                                       sizeof(jam_qmc_jnl_up_msg_t), sizeof(jam_qmc_sby_open_req_msg_t),
                                       sizeof(jam_qmc_sby_close_req_msg_t)};
    if (len < min_len[code]) {
        jam__drop(&jam__drops.bad_length, "message", p_ndb, "shorter than its code's layout");
    } else {
        switch (code) {
        case qmc_usr_qry:
            jam__rcv_usr_qry(rsp_id, m, len, p_ndb, p_fdb);
            break;
        case qmc_jnl_up:
        case qmc_jnl_down: {
            jam_qmc_jnl_up_msg_t u;
            memcpy(&u, m, sizeof u);
            const char *what = code == qmc_jnl_up ? "journal up" : "journal down";
            if (const char *why = jam__sender_refusal(p_ndb, p_fdb, &u.hdr.jnl_node_id, NCF_ROLE_TR | NCF_ROLE_BE)) {
                jam__drop(&jam__drops.bad_sender, what, p_ndb, why);
                break;
            }
            if (code == qmc_jnl_up) {
                jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(&u.hdr.jnl_node_id);
                jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, &u.hdr.jnl_node_id, p_jlb);
                report_jnl_open(p_jlb, &u.opener_node_id, p_jab, u.nr_hops, p_ndb, u.suppress_brd != 0);
                jam__free_any_queued_owner_lock(&u.hdr.jnl_node_id);
            } else {
                report_jnl_close(p_ndb, &u.hdr.jnl_node_id, p_fdb, u.suppress_brd != 0, 1);
            }
            break;
        }
        case qmc_sby_open_req: {
            jam_qmc_sby_open_req_msg_t o;
            memcpy(&o, m, sizeof o);
            if (const char *why = jam__sender_refusal(p_ndb, p_fdb, &o.hdr.jnl_node_id, NCF_ROLE_TR)) {
                jam__drop(&jam__drops.bad_sender, "standby open request", p_ndb, why);
                /* The router's query ends at once instead of waiting for
                   the link to go. */
                uint32_t v = knl_htonl((uint32_t)JAM_STS_JOUNOTAVA);
                (void)jam_respond(rsp_id, &v, sizeof v, nullptr);
                break;
            }
            jam__rcv_sby_open(rsp_id, &o, p_ndb);
            break;
        }
        case qmc_sby_close_req: {
            jam_qmc_sby_close_req_msg_t c;
            memcpy(&c, m, sizeof c);
            if (const char *why = jam__sender_refusal(p_ndb, p_fdb, &c.hdr.jnl_node_id, NCF_ROLE_TR | NCF_ROLE_BE)) {
                jam__drop(&jam__drops.bad_sender, "standby close request", p_ndb, why);
                break;
            }
            jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(&c.hdr.jnl_node_id);
            jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, &c.hdr.jnl_node_id, p_jlb);
            if (p_fdb->fdb_attr & ncf_fdb_at_is_zeb)
                broadcast_jnl_lock_rel_req(c.nr_hops, &c.hdr.jnl_node_id, qmc_sby_close_req, &p_jab->opener_node_id,
                                           p_fdb, c.lock_type);
            break;
        }
        default:
            break;
        }
    }
    if (to_free != nullptr)
        RDM_FREE(jam__sbs, to_free);
    return ZEB_STS_OK;
}

/* ======================================================================
   Responses (algorithm 4)
   ====================================================================== */

namespace {

void jam__rsp_usr_qry(zeb_status_t status, jam_rsp_ctx_blk_t *c, void *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    bool failed = !zeb_sts_ok(status);
    if (c->p_uqb == nullptr) {
        /* Someone else's query that this node forwarded: pass the answer on. */
        if (status == ZEB_STS_FACSTOPPED)
            return;
        if (failed || msg == nullptr)
            (void)jam_respond(&c->next_rsp, nullptr, 0, nullptr);
        else {
            int32_t dtype = jam__crm_rec_rsp_dtype;
            (void)jam_respond(&c->next_rsp, msg, len, &dtype);
        }
        return;
    }
    jam_usr_qry_blk_t *q = jam__uq_live(c->p_uqb);
    if (q == nullptr)
        return;
    if (status == ZEB_STS_FACSTOPPED) {
        jam__uq_free(q);
        return;
    }
    if (failed || len == 0 || msg == nullptr) {
        ncf_fdb_t *p_fdb = jam__uq_fdb(q);
        if (p_fdb == nullptr) {
            jam__uq_free(q);
            return;
        }
        jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(&q->node_id);
        bool unlimited = p_jlb->owner_lock_enqed != 0;
        uint32_t qcode = 0xFFFFFFFFu;
        if (q->msg_len >= sizeof qcode)
            memcpy(&qcode, q->p_msg, sizeof qcode);
        bool again = false;
        if (jam__retryable_code(qcode)) {
            if (jam_get_jnl_ndb(p_fdb, &q->node_id) != nullptr)
                again = true;
            else if (unlimited || q->retry_count < 2) {
                q->retry_count++;
                again = true;
            }
        }
        if (again) {
            jam__uqx_t *x = jam__uqx_of(q);
            // The journal came up elsewhere while the query was out (a
            // standby opened it): the retry period would be waited for
            // nothing.  Sent at once, to its server, once per change.
            ncf_ndb_t *server = jam_get_jnl_ndb(p_fdb, &q->node_id);
            if (server != nullptr && server != x->sent_to) {
                ZEB_TRACE(jam__sbs, "user query %u: its journal is served elsewhere now, sent at once", (unsigned)x->seq);
                jam__send_user_query(q);
                return;
            }
            uint32_t seq = x->seq;
            x->retry_timer_id = 0;
            (void)tim_set_timer(jam__sbs, evtcod_resend_user_query, &seq, sizeof seq, jam__config->query_retry_secs,
                                &x->retry_timer_id);
            return;
        }
        jam__uq_finish(q, JAM_STS_JNLNODEUNREACH, q->p_msg, q->msg_len, nullptr);
        return;
    }
    jam__free_any_queued_owner_lock(&q->node_id);
    ncf_fdb_t *p_fdb = q->p_fdb;
    jam_dec_par_blk_t *p_dpb = q->p_dpb;
    if (p_dpb != nullptr && p_dpb->rsp_hdlr != nullptr)
        (void)p_dpb->rsp_hdlr(JAM_STS_OK, msg, len, p_ndb, p_fdb);
    jam__uq_free(q);
}

void jam__rsp_sby_open(zeb_status_t status, jam_rsp_ctx_blk_t *c, void *msg, uint32_t len)
{
    env_node_counter_add(&env_get_node_counters()->jam_tr_remote_jnl_open_responses_rcvd, 1);
    jam_dead_be_blk_t *p_dbb = c->p_dbb;
    /* The facility may have gone down, or the scan been restarted, while
       the request was out. */
    if (p_dbb == nullptr || !jam__dbb_live(p_dbb) || p_dbb->dead_be_ndbptr == nullptr)
        return;
    bool took = false;
    if (zeb_sts_ok(status) && msg != nullptr && len >= 4) {
        uint32_t v;
        memcpy(&v, msg, sizeof v);
        took = zeb_sts_ok((zeb_status_t)knl_ntohl(v));
    }
    if (took)
        jam__poll_next_dead_be(p_dbb);
    else
        jam__set_next_sby_timer(p_dbb, 0);
}

} // namespace

zeb_status_t jam_qrm_response_handler(zeb_status_t status, void *usr_ctxt, void *msg, uint32_t len, uint32_t,
                                      ncf_ndb_t *p_ndb)
{
    jam_rsp_ctx_blk_t *c = static_cast<jam_rsp_ctx_blk_t *>(usr_ctxt);
    if (c == nullptr)
        return ZEB_STS_OK;
    switch (c->code) {
    case qmc_usr_qry:
        jam__rsp_usr_qry(status, c, msg, len, p_ndb);
        break;
    case qmc_sby_open_req:
        jam__rsp_sby_open(status, c, msg, len);
        break;
    default:
        break;
    }
    RDM_FREE(jam__sbs, c);
    return ZEB_STS_OK;
}

/* ======================================================================
   The dead back-end scan (algorithms 7 and 8)
   ====================================================================== */

jam_dead_be_blk_t *jam__find_dbb(ncf_fdb_t *p_fdb, zeb_bool_t create)
{
    uint32_t ctx = 0;
    while (jam_dead_be_blk_t *d = static_cast<jam_dead_be_blk_t *>(rdm_find(nullptr, jam_dt_dead_be_blk, &ctx)))
        if (d->p_fdb == p_fdb)
            return d;
    if (!create)
        return nullptr;
    jam_dead_be_blk_t *d = static_cast<jam_dead_be_blk_t *>(RDM_CREATE(jam__sbs, nullptr, jam_dt_dead_be_blk));
    memset(d, 0, sizeof *d);
    d->p_fdb = p_fdb;
    return d;
}

void start_dead_be_scan(ncf_fdb_t *p_fdb, zeb_bool_t fast)
{
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0) {
        ZEB_TRACE(jam__sbs, "Not a TR in faclity '%s', not starting dead_be scan", jam__fdb_name(p_fdb));
        return;
    }
    jam_dead_be_blk_t *p_dbb = jam__find_dbb(p_fdb, 1);
    if (p_dbb->scan_to_id != 0 || p_dbb->dead_be_ndbptr != nullptr)
        return;
    uint32_t fdb_id = p_fdb->fdb_id;
    (void)tim_set_timer(jam__sbs, evtcod_scan_dead_be, &fdb_id, sizeof fdb_id, jam__scan_period(p_fdb, fast != 0),
                        &p_dbb->scan_to_id);
    p_dbb->scan_cnt++;
}

void kick_dead_be_scan(ncf_fdb_t *p_fdb)
{
    jam_dead_be_blk_t *p_dbb = jam__find_dbb(p_fdb, 1);
    if (p_dbb->scan_to_id != 0) {
        (void)tim_cancel_timer_id(p_dbb->scan_to_id);
        p_dbb->scan_to_id = 0;
    }
    uint32_t fdb_id = p_fdb->fdb_id;
    jam_cb_scan_dead_be(jam__sbs, evtcod_scan_dead_be, &fdb_id, sizeof fdb_id);
}

void jam_cb_scan_dead_be(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(uint32_t))
        return;
    uint32_t fdb_id;
    memcpy(&fdb_id, data, sizeof fdb_id);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(fdb_id);
    if (p_fdb == nullptr)
        return;
    jam_dead_be_blk_t *p_dbb = jam__find_dbb(p_fdb, 0);
    if (p_dbb == nullptr)
        return;
    p_dbb->scan_to_id = 0;
    /* A walk under way (a kick while a standby is being asked) carries on
       where it is: a second walk would interleave with it and answers of
       the one would move the other's cursors. */
    if (p_dbb->dead_be_ndbptr != nullptr) {
        ZEB_TRACE(jam__sbs, "dead_be scan of '%s' is walking already", jam__fdb_name(p_fdb));
        return;
    }
    jam__poll_next_dead_be(p_dbb);
}

ncf_ndb_t *get_next_cnfg_be(ncf_fdb_t *p_fdb, ncf_ndb_t **cursor)
{
    jam__cnfg_refresh(p_fdb);
    if (jam__cnfg_count == 0) {
        *cursor = nullptr;
        return nullptr;
    }
    int32_t i = jam__cnfg_index(*cursor);
    *cursor = i < 0 || (uint32_t)i + 1 >= jam__cnfg_count ? jam__cnfg_list[0] : jam__cnfg_list[i + 1];
    return *cursor;
}

ncf_ndb_t *jam__first_sby_be(jam_dead_be_blk_t *p_dbb)
{
    ncf_ndb_t *c = p_dbb->dead_be_ndbptr;
    for (uint32_t i = 0; i < p_dbb->first_sby_idx; i++) {
        if (get_next_cnfg_be(p_dbb->p_fdb, &c) == nullptr || c == p_dbb->dead_be_ndbptr)
            break;
    }
    if (c == p_dbb->dead_be_ndbptr)
        p_dbb->first_sby_idx = 0;
    return c;
}

namespace {

/* The journal of the scan's current dead back end is served by someone.
   The cursor is checked against the list before it is followed. */
bool jam__dead_be_served(jam_dead_be_blk_t *p_dbb)
{
    jam__cnfg_refresh(p_dbb->p_fdb);
    ncf_ndb_t *d = p_dbb->dead_be_ndbptr;
    if (jam__cnfg_index(d) < 0 || d->ndb_idp == nullptr)
        return true;
    return jam_get_jnl_ndb(p_dbb->p_fdb, d->ndb_idp) != nullptr;
}

void jam__poll_next_dead_be(jam_dead_be_blk_t *p_dbb)
{
    ncf_fdb_t *p_fdb = p_dbb->p_fdb;
    p_dbb->force_open = 0;
    ncf_ndb_t *first = nullptr;
    (void)get_next_cnfg_be(p_fdb, &first);
    if (first == nullptr) {
        p_dbb->dead_be_ndbptr = nullptr;
    } else if (p_dbb->dead_be_ndbptr == nullptr) {
        p_dbb->dead_be_ndbptr = first;
    } else {
        (void)get_next_cnfg_be(p_fdb, &p_dbb->dead_be_ndbptr);
        if (p_dbb->dead_be_ndbptr == first) {
            p_dbb->first_sby_idx++;
            p_dbb->dead_be_ndbptr = nullptr;
            start_dead_be_scan(p_fdb, 0);
        }
    }
    if (p_dbb->dead_be_ndbptr == nullptr)
        return;
    ncf_ndb_t *start = p_dbb->dead_be_ndbptr;
    do {
        if (!jam__dead_be_served(p_dbb)) {
            p_dbb->cur_sby_ndbptr = jam__first_sby_be(p_dbb);
            send_sby_open_req(p_dbb);
            return;
        }
        (void)get_next_cnfg_be(p_fdb, &p_dbb->dead_be_ndbptr);
    } while (p_dbb->dead_be_ndbptr != first);
    p_dbb->dead_be_ndbptr = nullptr;
    if (start == first) {
        ZEB_TRACE(jam__sbs, "all BE journals available for %s", jam__fdb_name(p_fdb));
        return;
    }
    p_dbb->first_sby_idx++;
    start_dead_be_scan(p_fdb, 0);
}

} // namespace

void send_sby_open_req(jam_dead_be_blk_t *p_dbb)
{
    ncf_fdb_t *p_fdb = p_dbb->p_fdb;
    ncf_ndb_t *sby = p_dbb->cur_sby_ndbptr;
    ncf_ndb_t *dead = p_dbb->dead_be_ndbptr;
    jam__cnfg_refresh(p_fdb);
    if (jam__cnfg_index(sby) < 0 || jam__cnfg_index(dead) < 0 || dead->ndb_idp == nullptr) {
        jam__set_next_sby_timer(p_dbb, 1);
        return;
    }
    if (sby != dead) {
        bool dead_in = ncf_is_cluster_member(dead) != 0;
        bool sby_in = ncf_is_cluster_member(sby) != 0;
        const char *skip = nullptr;
        if (!dead_in && sby_in) {
            if (knl_get_cluster_type() != knlsys_without_cluster)
                skip = "sby_clustered/jnl_not";
        } else if (!dead_in && !sby_in) {
            if ((p_fdb->fdb_status & ncf_fdb_st_qm_tr) == 0)
                skip = "not_in_cluster/not_master_TR";
        } else if (dead_in && !sby_in) {
            skip = "jnl_clustered/sby_not";
        }
        if (skip != nullptr) {
            ZEB_TRACE(jam__sbs, "standby %s skipped for %s: %s", jam__ndb_name(sby), jam__ndb_name(dead), skip);
            jam__set_next_sby_timer(p_dbb, 1);
            return;
        }
    }
    jam_qmc_sby_open_req_msg_t msg{};
    msg.hdr.code = qmc_sby_open_req;
    msg.hdr.jnl_node_id = *dead->ndb_idp;
    msg.force_open = p_dbb->force_open != 0 ? 1u : 0u;
    env_node_counter_add(&env_get_node_counters()->jam_tr_remote_jnl_open_queries_sent, 1);
    jam__send_msg(sby, sizeof msg, nullptr, p_dbb, p_fdb, nullptr, &msg);
}

void poll_next_dead_be(jam_dead_be_blk_t *p_dbb)
{
    jam__poll_next_dead_be(p_dbb);
}

void jam_cb_poll_next_standby_be(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(uint32_t))
        return;
    uint32_t fdb_id;
    memcpy(&fdb_id, data, sizeof fdb_id);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(fdb_id);
    if (p_fdb == nullptr)
        return;
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0) {
        ZEB_TRACE(jam__sbs, "No longer a TR in facility '%s' - scan expires", jam__fdb_name(p_fdb));
        return;
    }
    jam_dead_be_blk_t *p_dbb = jam__find_dbb(p_fdb, 0);
    if (p_dbb == nullptr || p_dbb->next_sby_be_to_id == 0)
        return;
    p_dbb->next_sby_be_to_id = 0;
    if (get_next_cnfg_be(p_fdb, &p_dbb->cur_sby_ndbptr) == nullptr) {
        p_dbb->dead_be_ndbptr = nullptr;
        return;
    }
    if (jam__cnfg_index(p_dbb->dead_be_ndbptr) < 0) {
        /* The dead back end left the facility meanwhile. */
        jam__poll_next_dead_be(p_dbb);
        return;
    }
    ncf_ndb_t *c = jam__first_sby_be(p_dbb);
    if (p_dbb->cur_sby_ndbptr == c && p_dbb->force_open) {
        jam__poll_next_dead_be(p_dbb);
        return;
    }
    if (jam__dead_be_served(p_dbb)) {
        jam__poll_next_dead_be(p_dbb);
        return;
    }
    if (p_dbb->cur_sby_ndbptr == c)
        p_dbb->force_open = 1;
    send_sby_open_req(p_dbb);
}

void jam__CheckDeadBeScans(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    if (jam__config != nullptr)
        jam__config->an_ncf_event_occurred = 1;
    uint32_t ctx = 0;
    while (jam_dead_be_blk_t *d = static_cast<jam_dead_be_blk_t *>(rdm_find(nullptr, jam_dt_dead_be_blk, &ctx))) {
        if (d->p_fdb != p_fdb || d->next_sby_be_to_id == 0)
            continue;
        if (d->dead_be_ndbptr != p_ndb && d->cur_sby_ndbptr != p_ndb)
            continue;
        (void)tim_cancel_timer_id(d->next_sby_be_to_id);
        d->next_sby_be_to_id = 0;
        d->dead_be_ndbptr = nullptr;
        d->cur_sby_ndbptr = nullptr;
        start_dead_be_scan(p_fdb, 1);
    }
}

/* ======================================================================
   Tests and counters
   ====================================================================== */

const jam_msg_drop_counts_t *jam_msg_get_drop_counts(void)
{
    return &jam__drops;
}

#ifdef ZEB_FAULT_INJECTION
void jam_msg_test_set_ops(const jam_msg_ops_t *ops)
{
    jam__ops = ops != nullptr ? ops : &jam__real_ops;
}

void jam_msg_test_reset(void)
{
    while (jam__uqx_list != nullptr)
        jam__uq_free(&jam__uqx_list->uqb);
    ncf_free_address_list(jam__sbs, jam__cnfg_list);
    jam__cnfg_list = nullptr;
    jam__cnfg_count = 0;
    jam__cnfg_fdb = nullptr;
    jam__cnfg_fdb_id = 0;
    jam__drops = jam_msg_drop_counts_t{};
    jam__drop_throttle = knl_log_throttle_t{};
}

void jam_msg_test_undeclare(uint32_t dsp_code)
{
    if (dsp_code >= jam__max_dsp_code || jam__dpb[dsp_code] == nullptr)
        return;
    RDM_FREE(jam__sbs, jam__dpb[dsp_code]);
    jam__dpb[dsp_code] = nullptr;
    uint32_t k = 0;
    for (uint32_t i = 0; i < jam__dpb_count; i++)
        if (jam__dpb_order[i] != dsp_code)
            jam__dpb_order[k++] = jam__dpb_order[i];
    jam__dpb_count = k;
}
#endif
