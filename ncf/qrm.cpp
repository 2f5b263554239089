/* Query/response manager: contexts, dispatch entries, packets in and out.
   The records that keep a query open and everything that ends one other
   than an answer live in qrm_life.cpp. */
#include "ncf/qrm_int.h"
#include "ncf/ncf.h"
#include "ncf/nio.h"
#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <iterator>
#include <stdio.h>
#include <string.h>

namespace {

int qrm__listed_ndb(const ncf_ndb_t *p_ndb)
{
    return ncf_valid_ndb(p_ndb);
}

// The initialisers are positional, so their order has to match the member order of qrm_peer_ops_t;
// a swapped pair with like signatures would compile and call the wrong routine.
constexpr qrm_peer_ops_t qrm__real_ops = {
    ncf_check_facility_link, ncf_find_fdb_by_facid, ncf_get_arch_conversion,
    ncf_check_node_version,  ncf_remove_link,       ncf_disconnect_link,
    nio_send_split_pckt,     ncf_get_own_ndb,       ncf_is_valid_ndb,
    ncf_recheck_fdb,         qrm__listed_ndb,
};

/* Dispatch entries by code; entries are never freed. */
qrm_rde_t *qrm__rde_table[qrm_k_max_dsp_code];
// Counts of malformed packets by kind, read through qrm_get_bad_counts. They are kept apart from
// the node counters, which merely tell bad queries from bad answers.
qrm_bad_counts_t qrm__bad;
// Set once the messages and the types are both registered, so a qrm_first_call that failed can be
// repeated.
bool qrm__first_call_done;

/* Output marshallers that the subsystems above declared, by record type. */
struct qrm__marshaller_t {
    // Keeps its old value when the slot is freed, which is why searches test rtn before they
    // compare this.
    int32_t dtype;
    qrm_marshall_rtn_t rtn; /* NULL: a free slot */
};
// Eight types at most may have a marshaller at one time; qrm_set_marshaller refuses a ninth.
qrm__marshaller_t qrm__marshallers[8];

// NULL means that no subsystem marshals this type itself; qrm_marshal_output_msg then falls back
// to the general conversion by type description.
qrm_marshall_rtn_t qrm__marshaller(int32_t dtype)
{
    for (const qrm__marshaller_t &m : qrm__marshallers)
        if (m.rtn != nullptr && m.dtype == dtype)
            return m.rtn;
    return nullptr;
}

/* Operator-log entries caused by peers go through the kernel's throttle,
   as every line a peer can cause does: a few a minute, then a count, so
   that a peer sending garbage cannot flood the log. */
knl_log_throttle_t qrm__log_thr;

/* The counting subsystem of each dispatch code in use. */
struct qrm__dsp_sbs_t {
    uint32_t dsp_code;
    uint32_t sbs;
};
// Code and subsystem names do not match one to one: bm is counted as brm and tm as crm. A code
// without a row here still works for queries and answers but is left out of the per-subsystem
// counts.
constexpr qrm__dsp_sbs_t qrm__dsp_sbs[] = {
    {qrm_k_sbs_bm, env_sbs_brm},  {qrm_k_sbs_fct, env_sbs_fct}, {qrm_k_sbs_ncf, env_sbs_ncf},
    {qrm_k_sbs_quo, env_sbs_quo}, {qrm_k_sbs_rsc, env_sbs_rsc}, {qrm_k_sbs_tm, env_sbs_crm},
    {qrm_k_sbs_jam, env_sbs_jam},
};
// What qrm_dsp_to_sbs gives for a code without a row. It is also the subsystem under which a query
// is refused when its dispatch entry or its facility was not found.
constexpr uint32_t qrm__sbs_uncounted = 32;

env_node_counters_t *qrm__ctr()
{
    return env_get_node_counters();
}

// Reads byte by byte, so neither the alignment of p nor the byte order of this machine matters: 00
// 00 01 2c gives 300. The casts come before the shifts because a byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t qrm__rd32be(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void qrm__wr32be(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The throttle returns 0 for a line to be dropped, otherwise how many entries the line stands for.
// The callers' text holds at most 299 characters and the note 63, so 400 bytes take both without
// cutting.
void qrm__log_bad(const char *text)
{
    uint32_t stands_for = knl_log_throttle(&qrm__log_thr);
    if (stands_for == 0)
        return;
    char note[64], line[400];
    snprintf(line, sizeof line, "%s%s", text, knl_log_throttle_note(stands_for, note, sizeof note));
    ERR_LOG(ZEB_STS_FATAL(KNL_STS_SYSTEM), line);
}

/* A 1000-byte counter pair: whole kilobytes carried out of the remainder. */
void qrm__add_bytes(uint32_t *kbytes, uint32_t *bytes, uint32_t n)
{
    // A kilobyte here is 1024 bytes and the remainder stays below that. With 1000 bytes held and
    // 100 added, b is 1100: one kilobyte is carried and 76 bytes remain. The sum is made in 64
    // bits so that a large n cannot wrap it.
    uint64_t b = (uint64_t)*bytes + n;
    *kbytes += (uint32_t)(b / 1024);
    *bytes = (uint32_t)(b % 1024);
}

// Called once per query, not once per node, with the body length the caller gave before any
// conversion: 500 bytes sent to three nodes add one message and 500 bytes. The totals are raised
// first, so they include messages whose subsystem has no counters of its own.
void qrm__update_fdb_counters(ncf_fdb_t *p_fdb, uint32_t sbs, uint32_t len)
{
    p_fdb->fdb_cn_qrm_send++;
    qrm__add_bytes(&p_fdb->fdb_cn_qrm_send_kbytes, &p_fdb->fdb_cn_qrm_send_bytes, len);
// Builds the case label and the three counter names from the subsystem's short name, so a new
// subsystem needs fields named by the same pattern in ncf_fdb_t.
#define QRM__SBS_CASE(x)                                                       \
    case env_sbs_##x:                                                          \
        p_fdb->fdb_cn_qrm_send_##x++;                                          \
        qrm__add_bytes(&p_fdb->fdb_cn_qrm_send_##x##_kbytes, &p_fdb->fdb_cn_qrm_send_##x##_bytes, len); \
        break;
    switch (sbs) {
        QRM__SBS_CASE(ncf)
        QRM__SBS_CASE(rsc)
        QRM__SBS_CASE(crm)
        QRM__SBS_CASE(fct)
        QRM__SBS_CASE(quo)
        QRM__SBS_CASE(jam)
        QRM__SBS_CASE(brm)
    default:
        ZEB_TRACE(env_sbs_qrm, "Uncounted subsystem: %d", (int)sbs);
        break;
    }
#undef QRM__SBS_CASE
}

// The descriptions have to follow the C structures field by field. For the message header this
// matters beyond display: qrm_send_pckt and qrm_dispatch_nio_read_pkt convert headers by this
// description, so a field added to the structure alone would travel wrongly.
void qrm__define_types()
{
    static const char *const ec_d[] = {"E(best_effort,guaranteed_delivery,no_response_reqd)", ""};
    static const char *const dsp_d[] = {
        "E(qrm_k_sbs_first,qrm_k_sbs_acp,qrm_k_sbs_asm,qrm_k_sbs_bm,qrm_k_sbs_cm,qrm_k_sbs_err,"
        "qrm_k_sbs_fct,qrm_k_sbs_mem,qrm_k_sbs_mh,qrm_k_sbs_ncf,qrm_k_sbs_nio,qrm_k_sbs_quo,"
        "qrm_k_sbs_qrm,qrm_k_sbs_lck,qrm_k_sbs_rm,qrm_k_sbs_rsc,qrm_k_sbs_zeb,qrm_k_sbs_sid,"
        "qrm_k_sbs_sys,qrm_k_sbs_tim,qrm_k_sbs_tm,qrm_k_sbs_jnl,qrm_k_sbs_wcf,qrm_k_sbs_jam,"
        "qrm_k_max_dsp_code)",
        ""};
    static const char *const qid_d[] = {"%ULid1", "%ULid2", ""};
    static const char *const qual_d[] = {"%32FL(is_qry,status,repeat,explicit,implicit)qual", ""};
    // The header as it travels: natural alignment gives no padding.
    static const char *const hdr_d[] = {"%UBtype",      "%UBlen",     "%UWdsp_code",
                                        "%ULquery_id1", "%ULquery_id2", "%ULtimeout",
                                        "%ULfacid",     "%ULqual",    ""};
    static const char *const qcr_d[] = {
        "%FN*call_addr", "%ULretry_tmo", "%O(qrm_effort_class_t)e_class",
        "%O(qrm_dispatch_code_t)dsp_code", "%FN*v2cnvrt_rtn", "%ULuse_cnt", "%ULoutgoing_qry",
        "%ULincoming_rsp", "%ULtmo_cnt", "%ULlnkfail_cnt", "%ULfac_stop_cnt", "%ULother_error_cnt",
        "%5SLlast_other_error", "%SLlast_error", "%Ttime_last_error", "%O(env_sbs_t)qcr_sbscod", ""};
    static const char *const rde_d[] = {"%FN*qryhdlr", "%O(qrm_dispatch_code_t)dsp_code",
                                        "%FN*v2cnvrt_rtn", "%ULincoming_qry",
                                        "%O(env_sbs_t)rde_sbscod", ""};
    static const char *const rsp_d[] = {"%ULusecnt", "%O(qrm_dispatch_code_t)dsp_code", ""};
    static const char *const qar_d[] = {"%O(ncf_ndb_t)*src_ndbe", "%O(qrm_query_id_t)query_id",
                                        "%ULrsptid", "%O(ncf_fdb_t)*facid", "%ULrspid",
                                        "%O(env_sbs_t)qar_sbscod", "%ULqar_dsp_code", ""};
    static const char *const qir_d[] = {"%O(qrm_qcr_t)*qcrptr", "%O(ncf_fdb_t)*fdbptr",
                                        "%ULrsp_expected", "%ULrsp_cnt", "%ULto_id",
                                        "%UB*usr_ctxt", "%ULrae_disp", "%Tto_time",
                                        "%ULqir_serial", "%ULqir_busy", ""};
    static const char *const rae_d[] = {"%O(qrm_qir_t)*qirptr", "%O(ncf_ndb_t)*ndbptr",
                                        "%O(qrm_query_id_t)query_id", ""};
    ddc_define_ds("qrm_effort_class_t", qrm_dt_effort_class, 4, 4, 0, nullptr, "", ec_d);
    ddc_define_ds("qrm_dispatch_code_t", qrm_dt_dsp_code, 4, 4, 0, nullptr, "", dsp_d);
    ddc_define_ds("qrm_query_id_t", qrm_dt_query_id, sizeof(qrm_query_id_t), alignof(qrm_query_id_t),
                  0, nullptr, "", qid_d);
    ddc_define_ds("qrm_query_quals_t", qrm_dt_query_quals, 4, 4, 0, nullptr, "", qual_d);
    ddc_define_ds("qrm_msg_hdr_t", qrm_dt_msg_hdr, sizeof(qrm_msg_hdr_t), 4, 0, nullptr, "", hdr_d);
    ddc_define_ds("qrm_qcr_t", qrm_dt_qcr, sizeof(qrm_qcr_t), alignof(qrm_qcr_t), 0, nullptr, "", qcr_d);
    ddc_define_ds("qrm_rde_t", qrm_dt_rde, sizeof(qrm_rde_t), alignof(qrm_rde_t), 0, nullptr, "", rde_d);
    ddc_define_ds("qrm_rsp_id_t", qrm_dt_rsp_id, sizeof(qrm_rsp_id_t), alignof(qrm_rsp_id_t), 0,
                  nullptr, "", rsp_d);
    ddc_define_ds("qrm_qar_t", qrm_dt_qar, sizeof(qrm_qar_t), alignof(qrm_qar_t), 0, nullptr, "", qar_d);
    ddc_define_ds("qrm_qir_t", qrm_dt_qir, sizeof(qrm_qir_t), alignof(qrm_qir_t), 0, nullptr, "", qir_d);
    ddc_define_ds("qrm_rae_t", qrm_dt_rae, sizeof(qrm_rae_t), alignof(qrm_rae_t), 0, nullptr, "", rae_d);
}

/* A body prepared for one peer: the caller's message or a new buffer. */
struct qrm__body_t {
    // Points either at the caller's message or at buf. In the first case the caller still owns the
    // bytes, and they must stay unchanged until the last send of the group.
    const void *data;
    uint32_t len;
    void *buf; /* to release, or NULL */
};

// Frees the body only when it was built for the peer. Clearing buf makes a second call do nothing.
void qrm__release_body(qrm__body_t *b)
{
    if (b->buf != nullptr)
        RDM_FREE(env_sbs_qrm, b->buf);
    b->buf = nullptr;
}

/* Converts the tail that follows a record's fixed part.  Only the tails
   whose layout this library knows are converted; the others travel as
   they are.  Returns the converted tail length. */
uint32_t qrm__convert_tail(int32_t dtype, const uint8_t *tail, uint32_t tail_len, uint8_t *out,
                           uint32_t room, ddc_marshal_operation_t *op)
{
    // quo view query: 92-byte node records after a 32-byte header.
    constexpr int32_t quo_qry_hdr = 2168, quo_node_info = 2165;
    // A size of 0 means that the record type has not been defined in this process; the tail is
    // then copied unconverted by the code at the end.
    if (dtype == quo_qry_hdr && ddc_dtype_size(quo_node_info) != 0) {
        // Only whole records are converted. With 92-byte records a tail of 200 bytes gives a count
        // of 2, which covers 184 bytes; the last 16 are no full record and are copied unconverted
        // behind the converted ones.
        uint32_t rec = ddc_dtype_size(quo_node_info);
        uint32_t count = tail_len / rec;
        uint32_t total = room;
        // Without one whole record, or when the array conversion fails, control falls through to
        // the plain copy.
        if (count != 0 &&
            zeb_sts_ok(ddc_marshal_array(const_cast<uint8_t *>(tail), count * rec, out, op, count,
                                         quo_node_info, &total))) {
            if (tail_len > count * rec && total + (tail_len - count * rec) <= room) {
                memcpy(out + total, tail + count * rec, tail_len - count * rec);
                total += tail_len - count * rec;
            }
            return total;
        }
    }
    // Nothing is written in this case. The returned length lifts the caller's total above its
    // buffer size, which stops the process there with both figures in the text.
    if (tail_len > room)
        return tail_len; /* the caller reports the overflow */
    memcpy(out, tail, tail_len);
    return tail_len;
}

} // namespace

// The calls from here into the node network and link I/O go through this table, so that tests can
// replace them with qrm_test_set_ops.
const qrm_peer_ops_t *qrm_g_ops = &qrm__real_ops;

/* ---------------------------------------------------------------------
   Node facts
   --------------------------------------------------------------------- */

const char *qrm__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "NONODE";
}

const char *qrm__fdb_name(const ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr ? p_fdb->fdb_f_name : "NOFAC";
}

// Decides header length, width of the length word, status codes and whether the version 2
// conversion routines run. The node block must not be NULL.
int qrm__ndb_is_v2(const ncf_ndb_t *p_ndb)
{
    return p_ndb->ndb_vers <= QRM_K_V2_MAX_VERS ? 1 : 0;
}

// Compares the byte-order bit of the peer with that of our own node block. While there is no own
// block our side counts as having the bit clear.
int qrm__ndb_swapped(const ncf_ndb_t *p_ndb)
{
    const ncf_ndb_t *own = qrm_g_ops->own_ndb();
    uint32_t mine = own != nullptr ? (own->ndb_attr & ncf_ndb_at_bendian) : 0;
    return (p_ndb->ndb_attr & ncf_ndb_at_bendian) != mine ? 1 : 0;
}

// Together with the version 2 test this is the key by which qrm_query groups nodes that can share
// one prepared body.
uint32_t qrm__ndb_arch(const ncf_ndb_t *p_ndb)
{
    return (uint32_t)p_ndb->ndb_arch;
}

uint32_t qrm_dsp_to_sbs(uint32_t dsp_code)
{
    for (const qrm__dsp_sbs_t &d : qrm__dsp_sbs)
        if (d.dsp_code == dsp_code)
            return d.sbs;
    return qrm__sbs_uncounted;
}

// The range check comes before the table access because qrm__dispatch_query passes codes straight
// from the wire. NULL means either out of range or not declared; the caller compares the code
// itself to tell the two apart.
qrm_rde_t *qrm_locate_rde(uint32_t dsp_code)
{
    return dsp_code < qrm_k_max_dsp_code ? qrm__rde_table[dsp_code] : nullptr;
}

// Returns the live counters, not a copy, so the values behind the pointer go on changing as
// packets arrive.
const qrm_bad_counts_t *qrm_get_bad_counts(void)
{
    return &qrm__bad;
}

/* ---------------------------------------------------------------------
   First call, start-up, declarations
   --------------------------------------------------------------------- */

zeb_status_t qrm_first_call(void)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_startup_init");
    // A repeated call must not register the messages and types a second time.
    if (qrm__first_call_done)
        return ZEB_STS_OK;
    zeb_status_t sts = err_register_builtin_messages(env_sbs_qrm);
    if (zeb_sts_failed(sts))
        return sts;
    qrm__define_types();
    qrm__first_call_done = true;
    return ZEB_STS_OK;
}

// Ties the life of open queries to outside events. The four one-way losses between facility roles
// share one handler, while loss of a whole link and of a whole facility have their own. The last
// two rows are this subsystem's own timers.
zeb_status_t qrm_startup(void)
{
    static constexpr evt_listener_t listeners[] = {
        {env_sbs_ncf, ncf_ev_link_loss, qrm_hdl_lnkloss, "env_sbs_ncf ncf_ev_link_loss"},
        {env_sbs_ncf, ncf_ev_facility_down, qrm_hdl_facloss, "env_sbs_ncf ncf_ev_facility_down"},
        {env_sbs_ncf, ncf_ev_zeb_fe_loss, qrm_hdl_faclnkloss, "env_sbs_ncf ncf_ev_zeb_fe_loss"},
        {env_sbs_ncf, ncf_ev_zeb_be_loss, qrm_hdl_faclnkloss, "env_sbs_ncf ncf_ev_zeb_be_loss"},
        {env_sbs_ncf, ncf_ev_be_zeb_loss, qrm_hdl_faclnkloss, "env_sbs_ncf ncf_ev_be_zeb_loss"},
        {env_sbs_ncf, ncf_ev_fe_zeb_loss, qrm_hdl_faclnkloss, "env_sbs_ncf ncf_ev_fe_zeb_loss"},
        {env_sbs_qrm, QRM_EV_TMO_RSPARV, qrm_tmo_rsparv, "env_sbs_qrm QRM_EV_TMO_RSPARV"},
        {env_sbs_qrm, QRM_EV_TMO_QRYHDLR, qrm_tmo_qryhdlr, "env_sbs_qrm QRM_EV_TMO_QRYHDLR"},
    };
    return evt_listen_table(listeners, std::size(listeners));
}

// A code may be declared once; a second declaration fails the assertion instead of replacing the
// handler. Without v2cnvrt, bodies from version 2 nodes reach the handler as they were received.
zeb_status_t qrm_declare_query_handler(qrm_dsp_code_t dsp_code, qrm_query_handler_rtn_t handler,
                                       qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_declare_query_handler()");
    KNL_ASSERT(dsp_code < qrm_k_max_dsp_code);
    KNL_ASSERT(!qrm_locate_rde(dsp_code));
    KNL_ASSERT(handler != nullptr);
    ZEB_TRACE(env_sbs_qrm, "qrm_get_rde: dsp_code %d", (int)dsp_code);
    qrm_rde_t *rde = static_cast<qrm_rde_t *>(RDM_CREATE(env_sbs_qrm, nullptr, qrm_dt_rde));
    rde->qryhdlr = handler;
    rde->dsp_code = dsp_code;
    rde->v2cnvrt_rtn = v2cnvrt;
    rde->incoming_qry = 0;
    rde->rde_sbscod = qrm_dsp_to_sbs(dsp_code);
    // The entry enters the table after its fields are set, so a lookup finds it complete.
    qrm__rde_table[dsp_code] = rde;
    qrm__ctr()->qrm_rdes++;
    return ZEB_STS_OK;
}

zeb_status_t qrm_dcl_query_context(qrm_qcr_t **pctx, qrm_effort_class_t e_class, qrm_dsp_code_t dsp_code,
                                   qrm_response_handler_rtn_t handler, uint32_t retry_tmo,
                                   uint32_t flag, uint32_t max_len,
                                   qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt)
{
    (void)flag;
    (void)max_len;
    ZEB_TRACE(env_sbs_qrm, "ENTRY: routine qrm_dcl_query_context");
    KNL_ASSERT(pctx != nullptr);
    KNL_ASSERT(e_class <= qrm_no_response_reqd);
    KNL_ASSERT(dsp_code < qrm_k_max_dsp_code);
    // Every path that ends an expected answer calls the response handler.
    KNL_ASSERT(e_class == qrm_no_response_reqd || handler != nullptr);
    qrm_qcr_t *ctx = static_cast<qrm_qcr_t *>(RDM_CREATE(env_sbs_qrm, nullptr, qrm_dt_qcr));
    ctx->call_addr = handler;
    // Travels in the header of each query as its timeout; the receiving side hands that value to
    // qrm_get_qar when it records the query it has to answer.
    ctx->retry_tmo = retry_tmo;
    ctx->e_class = e_class;
    ctx->dsp_code = dsp_code;
    ctx->v2cnvrt_rtn = v2cnvrt;
    // Worked out once here, so that sending needs no table search for each packet.
    ctx->qcr_sbscod = qrm_dsp_to_sbs(dsp_code);
    ZEB_TRACE(env_sbs_qrm, "qrm_get_qcr call_addr %p, tmo %d, e_class %d, dsp_code %d, v2_rtn %p",
              (void *)handler, (int)retry_tmo, (int)e_class, (int)dsp_code, (void *)v2cnvrt);
    qrm__ctr()->qrm_qcxts++;
    *pctx = ctx;
    return QRM_STS_NORMAL;
}

// Queries sent from now on carry the new value, since qrm_query reads it from the context for each
// packet. Packets already sent keep the old one.
zeb_status_t qrm_mdfy_query_context(qrm_qcr_t *ctx, uint32_t retry_tmo)
{
    KNL_ASSERT(ctx != nullptr);
    ctx->retry_tmo = retry_tmo;
    return QRM_STS_NORMAL;
}

int qrm_node_init(void)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: routine qrm_node_init");
    return 1;
}

/* ---------------------------------------------------------------------
   Sending
   --------------------------------------------------------------------- */

namespace {

/* One packet to one node: header, body length, body.  A facility the
   node does not share with us gives NIO_STS_E_NOLINK (fatal) unsent. */
zeb_status_t qrm_send_pckt(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t dsp_code, uint32_t timeout,
                           uint32_t qual, uint32_t id1, uint32_t id2, const void *body, uint32_t len,
                           uint32_t sbs)
{
    qrm_msg_hdr_t hdr;
    // Zeroed so that facid stays 0 when no facility is given; the receiver skips its facility
    // lookup for 0.
    memset(&hdr, 0, sizeof hdr);
    if (p_fdb != nullptr) {
        uint32_t facid = 0;
        // The number sent is the one check_facility_link gives for this node. The receiver
        // resolves it with find_fdb_by_facid for the link it came from, so one facility may have a
        // different number towards each peer.
        zeb_status_t sts = qrm_g_ops->check_facility_link(p_fdb, p_ndb, &facid);
        if (zeb_sts_failed(sts) || facid == 0)
            return ZEB_STS_FATAL(NIO_STS_E_NOLINK);
        hdr.facid = facid;
    }
    int v2 = qrm__ndb_is_v2(p_ndb);
    uint32_t hlen = v2 ? QRM_K_HDR_LEN_V2 : QRM_K_HDR_LEN;
    uint32_t llen = v2 ? QRM_K_BODYLEN_LEN_V2 : QRM_K_BODYLEN_LEN;
    // The link layer takes no more than NIO_MAX_PCKT; refuse rather than
    // hand it a packet it must reject.
    if ((uint64_t)hlen + llen + len > NIO_MAX_PCKT || (v2 && len > 0xFFFFu))
        return ZEB_STS_FATAL(NIO_STS_W_EXCLNKLIM);
    hdr.type = (uint8_t)QRM_K_PKT_TYPE;
    hdr.len = (uint8_t)hlen;
    hdr.dsp_code = (uint16_t)dsp_code;
    hdr.query_id.id1 = id1;
    hdr.query_id.id2 = id2;
    hdr.timeout = timeout;
    hdr.qual = qual;
    ZEB_TRACE(env_sbs_qrm, "quals: %x", qual);

    uint8_t wire[sizeof(qrm_msg_hdr_t)];
    ddc_marshal_operation_t op;
    // A nonzero result means that the peer represents data differently and op has been filled in.
    // The second argument is 0 for sending and 1 for receiving.
    if (qrm_g_ops->get_arch_conversion(p_ndb, 0, &op)) {
        uint32_t wl = sizeof wire;
        KNL_MUST_SUCCEED(ddc_marshal_msg(&hdr, sizeof hdr, qrm_dt_msg_hdr, wire, &op, &wl, nullptr));
    } else {
        memcpy(wire, &hdr, sizeof wire);
    }
    uint8_t lenw[4];
    // The qualifier begins at offset 20, behind 1+1+2 bytes of type, length and code and four
    // 4-byte words. It is stored after the conversion because, depending on the byte order, the
    // low 8 bits may have ended up at offset 23, beyond what a version 2 header carries.
    if (v2) {
        // 8-bit qualifier, then the 16-bit length in the peer's order.
        wire[20] = (uint8_t)qual;
        uint16_t l16 = (uint16_t)len;
        if (qrm__ndb_swapped(p_ndb))
            l16 = ddc_swap16(l16);
        memcpy(lenw, &l16, 2);
    } else {
        // Version 3 uses a fixed byte order for this word, whatever the two machines are: a body
        // of 300 bytes is announced as 00 00 01 2c.
        qrm__wr32be(lenw, len);
    }
    nio_piece_t pieces[4] = {{wire, hlen}, {lenw, llen}, {body, len}, {nullptr, 0}};
    // An empty body turns its piece into the closing entry of the list, so the packet ends with a
    // length word of 0.
    if (len == 0)
        pieces[2] = {nullptr, 0};
    return qrm_g_ops->send(pieces, p_ndb, (int32_t)sbs);
}

/* The body as the peer is to receive it. */
void qrm_marshal_output_msg(qrm_cnvrt_msg_to_v2_rtn_t to_v2, ncf_ndb_t *p_ndb, const void *msg,
                            uint32_t len, const int32_t *p_dtype, void *usr_arg, qrm__body_t *out)
{
    // Starts with the caller's message itself. The returns below that set nothing more therefore
    // send it uncopied, and qrm__release_body has nothing to free.
    out->data = msg;
    out->len = len;
    out->buf = nullptr;
    // Conversion may lengthen a body, so the buffer has a fifth and 100 bytes to spare: 1000 bytes
    // get 1300. A result beyond that stops the process instead of being sent.
    uint32_t cap = len + len / 5 + 100;
    // A version 2 routine takes precedence and does the whole job, byte order included, because
    // neither the declared marshaller nor the general conversion runs after it.
    if (to_v2 != nullptr && qrm__ndb_is_v2(p_ndb)) {
        out->buf = RDM_MALLOC(env_sbs_qrm, cap);
        uint32_t olen = cap;
        to_v2(p_ndb, usr_arg, p_dtype != nullptr ? *p_dtype : 0, msg, len, out->buf, &olen);
        if (olen > cap) {
            char text[80];
            snprintf(text, sizeof text, "cnv_len %u > buf_len %u", olen, cap);
            KNL_BUGCHECK(text);
        }
        out->data = out->buf;
        out->len = olen;
        return;
    }
    // Without a type there is no description to convert by, so such a body goes out byte for byte
    // even to a peer of the other representation.
    if (p_dtype == nullptr || len == 0)
        return;
    ddc_marshal_operation_t op;
    bool conv = qrm_g_ops->get_arch_conversion(p_ndb, 0, &op) != 0;
    // A type whose owner marshals its bodies itself: its routine sees every
    // body, also for a peer of our own representation, and leaves the rest
    // to us by writing nothing.
    if (qrm_marshall_rtn_t rtn = qrm__marshaller(*p_dtype)) {
        uint8_t *buf = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_qrm, cap));
        // The routine is told through a NULL operation that the peer has our own representation.
        uint32_t olen = rtn(msg, len, buf, cap, conv ? &op : nullptr, p_ndb);
        if (olen > cap) {
            char text[80];
            snprintf(text, sizeof text, "cnv_len %u > buf_len %u", olen, cap);
            KNL_BUGCHECK(text);
        }
        if (olen != 0) {
            out->buf = buf;
            out->data = buf;
            out->len = olen;
            return;
        }
        RDM_FREE(env_sbs_qrm, buf);
    }
    if (!conv)
        return;
    int32_t dtype = *p_dtype;
    uint32_t s = ddc_dtype_size(dtype);
    // The general conversion needs a defined type and at least its complete fixed part. A shorter
    // message is an error of the calling subsystem, hence the assertion.
    KNL_ASSERT(s != 0 && len >= s);
    uint8_t *buf = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_qrm, cap));
    uint32_t fixed = cap;
    // The last length passed in is the room on entry and the converted size on return. That size
    // may differ from s, which is why the tail below goes to buf + fixed and not to buf + s.
    KNL_MUST_SUCCEED(ddc_marshal_msg(const_cast<void *>(msg), len, dtype, buf, &op, &fixed, nullptr));
    uint32_t total = fixed;
    if (len > s) {
        uint32_t tail = qrm__convert_tail(dtype, static_cast<const uint8_t *>(msg) + s, len - s,
                                          buf + fixed, cap - fixed, &op);
        total = fixed + tail;
    }
    if (total > cap) {
        char text[80];
        snprintf(text, sizeof text, "cnv_len %u > buf_len %u", total, cap);
        KNL_BUGCHECK(text);
    }
    out->buf = buf;
    out->data = buf;
    out->len = total;
}

/* The automatic answer: a 4-byte status in the peer's representation. */
void qrm__status_response(zeb_status_t status, uint32_t sbs, ncf_ndb_t *p_ndb, const qrm_msg_hdr_t *hdr)
{
    ZEB_TRACE(env_sbs_qrm, "qrm__status_response: node %s, sts %d", qrm__ndb_name(p_ndb), (int)status);
    // Version 2 nodes know a different set of status codes, so the value is translated first and
    // swapped last; swapping earlier would hand the translation a scrambled number.
    uint32_t v = (uint32_t)status;
    if (qrm__ndb_is_v2(p_ndb))
        v = err_v3status_to_v2cc(status);
    if (qrm__ndb_swapped(p_ndb))
        v = ddc_swap32(v);
    // Keeps the query's other qualifier bits, but clears the query mark so that the peer treats
    // the packet as an answer, and sets the status mark so that it reads the 4 bytes as a status.
    // The ids are returned unchanged, as the peer finds its open query by them.
    uint32_t qual = (hdr->qual & ~(uint32_t)(qrm_qual_is_qry | qrm_qual_repeat)) | qrm_qual_status;
    (void)qrm_send_pckt(p_ndb, nullptr, hdr->dsp_code, 0, qual, hdr->query_id.id1, hdr->query_id.id2, &v,
                        4, sbs);
    qrm__ctr()->qrm_respons_sent++;
}

} // namespace

// Declares, replaces or, with rtn NULL, withdraws the routine for a type. Withdrawing a type that
// has none succeeds.
zeb_status_t qrm_set_marshaller(int32_t dtype, qrm_marshall_rtn_t rtn)
{
    // The whole table is searched for the type before a free slot is taken. If slot 0 is free and
    // the type sits in slot 3, slot 3 is updated; taking slot 0 at once would leave the type with
    // two routines.
    for (qrm__marshaller_t &m : qrm__marshallers) {
        if (m.rtn != nullptr && m.dtype == dtype) {
            m.rtn = rtn;
            return ZEB_STS_OK;
        }
    }
    if (rtn == nullptr)
        return ZEB_STS_OK;
    for (qrm__marshaller_t &m : qrm__marshallers) {
        if (m.rtn == nullptr) {
            m.dtype = dtype;
            m.rtn = rtn;
            return ZEB_STS_OK;
        }
    }
    return ZEB_STS_FATAL(ZEB_STS_TOOMANYOBJ);
}

// Returns QRM_STS_NORMAL whatever happens to the single sends. Where answers are expected, a
// failed send reaches the caller through the context's response handler, possibly before this
// function returns; with qrm_no_response_reqd it is not reported at all.
zeb_status_t qrm_query(qrm_qcr_t *ctx, ncf_ndb_t *const *nodes, const void *msg, uint32_t len,
                       void *usr_ctxt, ncf_fdb_t *p_fdb, const int32_t *p_dtype,
                       qrm_cnvrt_msg_to_v2_rtn_t to_v2)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_query()");
    KNL_ASSERT(ctx != nullptr);
    ctx->use_cnt++;
    if (p_fdb != nullptr)
        qrm__update_fdb_counters(p_fdb, ctx->qcr_sbscod, len);

    // The list ends at the first NULL entry. With a NULL or empty list n is 0, nothing is prepared
    // or sent, and the request record goes straight to qrm_free_qir_if_done below.
    uint32_t n = 0;
    if (nodes != nullptr)
        while (nodes[n] != nullptr)
            n++;

    // Applies when no answer is wanted; no request record is made then, and the packets carry
    // query ids of 0.
    uint32_t qual = QRM_QUAL_QRY_NR;
    qrm_qir_t *qir = nullptr;
    if (ctx->e_class != qrm_no_response_reqd) {
        qir = qrm_get_qir(ctx, p_fdb, usr_ctxt);
        qir->rsp_expected = n;
        qir->rsp_cnt = n;
        // Marks the record as in use for the whole loop. A failed send runs the response handler
        // in the middle of it, and without the mark the record could be finished off while later
        // nodes still need it.
        qir->qir_busy++;
        qual = ctx->e_class == qrm_guaranteed_delivery ? QRM_QUAL_QRY_GD : QRM_QUAL_QRY_BE;
    }

    // One body per peer representation, each node sent to once, in list
    // order within a representation.
    uint8_t small[64];
    // Up to 64 nodes are tracked on the stack; longer lists take a heap block, which is freed
    // after the loop.
    uint8_t *done = n <= sizeof small ? small : static_cast<uint8_t *>(RDM_MALLOC(env_sbs_qrm, n));
    memset(done, 0, n);
    for (uint32_t i = 0; i < n; i++) {
        if (done[i])
            continue;
        // With nodes A, B and C, where A and C share architecture and version, the first pass
        // builds one body and sends it to A and C, and the next pass builds another for B. The
        // packets thus leave in the order A, C, B.
        uint32_t arch = qrm__ndb_arch(nodes[i]);
        int v2 = qrm__ndb_is_v2(nodes[i]);
        qrm__body_t body;
        qrm_marshal_output_msg(to_v2, nodes[i], msg, len, p_dtype, usr_ctxt, &body);
        for (uint32_t j = i; j < n; j++) {
            if (done[j] || qrm__ndb_arch(nodes[j]) != arch || qrm__ndb_is_v2(nodes[j]) != v2)
                continue;
            done[j] = 1;
            // Made before the send, because the entry supplies the query id that goes into the
            // packet and by which the answer is later matched.
            qrm_rae_t *rae = qir != nullptr ? qrm_get_rae(qir, nodes[j], p_fdb) : nullptr;
            uint32_t id1 = rae != nullptr ? rae->query_id.id1 : 0;
            uint32_t id2 = rae != nullptr ? rae->query_id.id2 : 0;
            zeb_status_t sts = qrm_send_pckt(nodes[j], p_fdb, ctx->dsp_code, ctx->retry_tmo, qual, id1,
                                             id2, body.data, body.len, ctx->qcr_sbscod);
            // Counts attempts: a packet that could not be sent is included here and in the
            // context's outgoing_qry.
            qrm__ctr()->qrm_queries_sent++;
            ctx->outgoing_qry++;
            // Ends the expected answer of this one node; the loop goes on with the others.
            if (rae != nullptr && zeb_sts_failed(sts))
                qrm_dispatch_fail_response(sts, rae);
        }
        qrm__release_body(&body);
    }
    if (done != small)
        RDM_FREE(env_sbs_qrm, done);
    // Drops the mark taken above. If all answers were already settled by failed sends, the record
    // is finished here and must not be touched afterwards.
    if (qir != nullptr) {
        qir->qir_busy--;
        qrm_free_qir_if_done(qir);
    }
    return QRM_STS_NORMAL;
}

// Answers an open query once. The id comes from the query handler's first argument and may be used
// after the handler has returned, as long as the query is still open. An id that no longer
// matches, such as that of a query already answered, gives QRM_STS_NOSUCHQRY.
zeb_status_t qrm_respond(const qrm_rsp_id_t *rsp_id, const void *msg, uint32_t len,
                         const int32_t *p_dtype, qrm_cnvrt_msg_to_v2_rtn_t to_v2, void *usr_arg)
{
    ZEB_TRACE(env_sbs_qrm, "ENTRY: routine qrm_respond");
    qrm_qar_t *qar = rsp_id != nullptr ? qrm_locate_qar(rsp_id->usecnt, rsp_id->dsp_code) : nullptr;
    if (qar == nullptr)
        return ZEB_STS_FATAL(QRM_STS_NOSUCHQRY);
    qrm__body_t body;
    // The body and the packet both read fields of the query's record, so that is freed after the
    // send. It is freed whatever the send returned: a failed answer cannot be repeated with the
    // same id.
    qrm_marshal_output_msg(to_v2, qar->src_ndbe, msg, len, p_dtype, usr_arg, &body);
    (void)qrm_send_pckt(qar->src_ndbe, qar->facid, rsp_id->dsp_code, 0, QRM_QUAL_RESPOND,
                        qar->query_id.id1, qar->query_id.id2, body.data, body.len, qar->qar_sbscod);
    qrm_free_qar(qar);
    qrm__release_body(&body);
    qrm__ctr()->qrm_respons_sent++;
    return QRM_STS_NORMAL;
}

/* ---------------------------------------------------------------------
   Receiving
   --------------------------------------------------------------------- */

namespace {

void qrm__dispatch_query(const qrm_msg_hdr_t *hdr, ncf_ndb_t *p_ndb, void *body, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "qrm__dispatch_query()");
    // True when the sender expects an answer of either kind. Otherwise errors below are dropped
    // silently and the handler gets an id with usecnt 0.
    bool wants = (hdr->qual & (qrm_qual_explicit | qrm_qual_implicit)) != 0;
    qrm_rde_t *rde = qrm_locate_rde(hdr->dsp_code);
    ncf_fdb_t *p_fdb = nullptr;
    zeb_status_t sts = ZEB_STS_OK;
    if (rde == nullptr) {
        if (hdr->dsp_code >= qrm_k_max_dsp_code)
            qrm__bad.bad_dsp_code++;
        sts = ZEB_STS_FATAL(QRM_STS_NORDE);
    } else if (hdr->facid != 0) {
        sts = qrm_g_ops->find_fdb_by_facid(hdr->facid, p_ndb, &p_fdb);
        if (zeb_sts_failed(sts))
            p_fdb = nullptr;
    }
    // A refused query still gets a status if it wants one, so that the requester need not wait for
    // its timeout. No record of the query has been made yet, so there is nothing to free.
    if (zeb_sts_failed(sts)) {
        if (wants)
            qrm__status_response(sts, qrm__sbs_uncounted, p_ndb, hdr);
        return;
    }

    rde->incoming_qry++;
    qrm_rsp_id_t rsp_id = {0, qrm_k_sbs_first};
    if (wants) {
        // Recorded before the handler runs, so that the handler can already call qrm_respond with
        // this id.
        qrm_qar_t *qar = qrm_get_qar(rde, p_ndb, p_fdb, hdr->query_id.id1, hdr->query_id.id2, hdr->timeout);
        rsp_id.usecnt = qar->rspid;
        rsp_id.dsp_code = rde->dsp_code;
    }
    void *msg = body;
    uint32_t mlen = len;
    int32_t dtype = 0;
    void *conv = nullptr;
    if (qrm__ndb_is_v2(p_ndb) && rde->v2cnvrt_rtn != nullptr) {
        // Version 2 bodies may grow a good deal when converted: 1000 bytes get a buffer of 1836.
        uint32_t cap = len + len / 5 + 636;
        conv = RDM_MALLOC(env_sbs_qrm, cap);
        uint32_t olen = cap;
        rde->v2cnvrt_rtn(p_ndb, body, len, conv, &olen, &dtype);
        if (olen > cap) {
            char text[80];
            snprintf(text, sizeof text, "cnv_len %u > buf_len %u", olen, cap);
            KNL_BUGCHECK(text);
        }
        msg = conv;
        mlen = olen;
    }
    zeb_status_t rc = rde->qryhdlr(&rsp_id, msg, mlen, p_ndb, p_fdb, dtype);
    // The converted copy is gone once the handler returns. A handler that answers later has to
    // keep its own copy of what it needs.
    if (conv != nullptr)
        RDM_FREE(env_sbs_qrm, conv);

    bool implicit = (hdr->qual & qrm_qual_implicit) != 0;
    bool expl = (hdr->qual & qrm_qual_explicit) != 0;
    // Implicit queries are answered here with the handler's status whether it succeeded or not.
    // For explicit ones this happens on failure only; on success the record stays open and the
    // handler's side owes a qrm_respond.
    if (implicit || (expl && zeb_sts_failed(rc))) {
        // The handler may have answered (or its link gone) meanwhile.
        qrm_qar_t *qar = qrm_locate_qar(rsp_id.usecnt, rsp_id.dsp_code);
        if (qar != nullptr) {
            qrm__status_response(rc, rde->rde_sbscod, p_ndb, hdr);
            qrm_free_qar(qar);
        }
    }
}

void qrm__dispatch_response(const qrm_msg_hdr_t *hdr, ncf_ndb_t *p_ndb, void *body, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "qrm__dispatch_response()");
    qrm_rae_t *rae = qrm_locate_rae(p_ndb, hdr->query_id.id1, hdr->query_id.id2);
    // Nothing waits for this answer, for instance because the query has ended in the meantime. It
    // is traced and dropped, and the link stays up.
    if (rae == nullptr) {
        ZEB_TRACE(env_sbs_qrm, "qrm__dispatch_response: - trashed rsp [%d,%d] from %s",
                  (int)hdr->query_id.id1, (int)hdr->query_id.id2, qrm__ndb_name(p_ndb));
        return;
    }
    qrm_qir_t *qir = rae->qirptr;
    qrm_qcr_t *ctx = qir->qcrptr;
    ctx->incoming_rsp++;
    zeb_status_t status = QRM_STS_NORMAL;
    void *msg = body;
    uint32_t mlen = len;
    void *conv = nullptr;
    int v2 = qrm__ndb_is_v2(p_ndb);
    if (hdr->qual & qrm_qual_status) {
        uint32_t v;
        memcpy(&v, body, 4); /* the caller checked: exactly 4 bytes */
        // A version 3 sender has put the status in our byte order, as qrm__status_response does
        // for its peer, so it is taken as it is. One from a version 2 node comes in that node's
        // order and has to be swapped before its code is translated.
        if (v2) {
            if (qrm__ndb_swapped(p_ndb))
                v = ddc_swap32(v);
            status = err_v2cc_to_v3status(v);
        } else {
            status = (zeb_status_t)v;
        }
        // The response handler sees an automatic answer as a bare status with a NULL message of
        // length 0.
        msg = nullptr;
        mlen = 0;
    } else if (v2 && ctx->v2cnvrt_rtn != nullptr) {
        uint32_t cap = len + len / 5 + 100;
        conv = RDM_MALLOC(env_sbs_qrm, cap);
        uint32_t olen = cap;
        ctx->v2cnvrt_rtn(p_ndb, body, len, conv, &olen, qir->usr_ctxt);
        if (olen > cap) {
            char text[80];
            snprintf(text, sizeof text, "cnv_len %u > buf_len %u", olen, cap);
            KNL_BUGCHECK(text);
        }
        msg = conv;
        mlen = olen;
    }
    // The expected answer is released before the handler is called, so the handler gets rsp_cnt as
    // it stands after this answer. The mark keeps the request record usable through the release
    // and the call, even if this was the last answer.
    qir->qir_busy++;
    qrm_free_rae(rae);
    if (ctx->call_addr != nullptr)
        (void)ctx->call_addr(status, qir->usr_ctxt, msg, mlen, qir->rsp_cnt, p_ndb);
    qir->qir_busy--;
    qrm_free_qir_if_done(qir);
    if (conv != nullptr)
        RDM_FREE(env_sbs_qrm, conv);
}

/* An answer that cannot be read ends its expected answer like a lost
   link, so that the requester hears of it even without a time-out. */
void qrm__end_bad_answer(ncf_ndb_t *p_ndb, const qrm_msg_hdr_t *hdr)
{
    qrm_rae_t *rae = qrm_locate_rae(p_ndb, hdr->query_id.id1, hdr->query_id.id2);
    if (rae == nullptr)
        return;
    // Fetched before the answer is ended, since rae is not to be used after that while the request
    // record is still needed.
    qrm_qir_t *qir = rae->qirptr;
    qir->qir_busy++;
    qrm_dispatch_linkfail_response(rae);
    qir->qir_busy--;
    qrm_free_qir_if_done(qir);
}

void qrm__trace_header(const char *what, ncf_ndb_t *p_ndb, const uint8_t *pkt, uint32_t len)
{
    // Room for 28 bytes, the 24-byte header and a 4-byte length word, at three characters each,
    // plus the closing zero: 85. Longer packets are cut to that, and a packet of length 0 gives an
    // empty string.
    char hex[3 * 28 + 1];
    uint32_t n = len < 28 ? len : 28;
    for (uint32_t i = 0; i < n; i++)
        snprintf(hex + 3 * i, 4, "%02x ", pkt[i]);
    hex[3 * n] = '\0';
    ZEB_TRACE(env_sbs_qrm, "%s from %s, %u bytes: %s", what, qrm__ndb_name(p_ndb), len, hex);
}

} // namespace

// Entry point for packets from link I/O. It checks the packet from the outside in: first that
// header and length word are present, then that the body has the announced length, and only then
// passes it on as query or answer. A packet that fails a check costs the peer its link.
void qrm_dispatch_nio_read_pkt(ncf_ndb_t *p_ndb, const void *pkt, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(pkt);
    ZEB_TRACE(env_sbs_qrm, "%s?p_pkt %p, pkt_len %u", "qrm_dispatch_nio_read_pkt", pkt, len);
    if (p_ndb == nullptr)
        return;
    int v2 = qrm__ndb_is_v2(p_ndb);
    uint32_t hlen = v2 ? QRM_K_HDR_LEN_V2 : QRM_K_HDR_LEN;
    uint32_t llen = v2 ? QRM_K_BODYLEN_LEN_V2 : QRM_K_BODYLEN_LEN;
    char text[300];

    // Header and length word must be there, and the header must say so,
    // before any word of it is believed.
    if (p == nullptr || len < hlen + llen || p[1] != hlen) {
        if (p == nullptr || len < hlen + llen)
            qrm__bad.short_header++;
        else
            qrm__bad.bad_header_len++;
        snprintf(text, sizeof text, "node %s %s %u", qrm__ndb_name(p_ndb), "qrm.cpp", (unsigned)__LINE__);
        qrm__log_bad(text);
        if (p != nullptr)
            qrm__trace_header("bad qrm header", p_ndb, p, len);
        // The qualifiers cannot be read yet, so query and answer cannot be told apart; such
        // packets are counted as bad answers.
        qrm__ctr()->qrm_bad_respons_rcvd++;
        (void)qrm_g_ops->remove_link(p_ndb, ZEB_STS_BADNETMSG);
        return;
    }

    uint8_t raw[sizeof(qrm_msg_hdr_t)];
    // A version 2 header is shorter than the structure. Zeroing the rest keeps stray stack bytes
    // out of the conversion.
    memset(raw, 0, sizeof raw);
    memcpy(raw, p, hlen);
    qrm_msg_hdr_t hdr;
    ddc_marshal_operation_t op;
    if (qrm_g_ops->get_arch_conversion(p_ndb, 1, &op)) {
        uint32_t rl = sizeof raw;
        if (zeb_sts_failed(ddc_marshal_msg(&hdr, sizeof hdr, qrm_dt_msg_hdr, raw, &op, &rl, nullptr)))
            memcpy(&hdr, raw, sizeof hdr);
    } else {
        memcpy(&hdr, raw, sizeof hdr);
    }
    uint32_t blen;
    if (v2) {
        // Read from the raw bytes, because the conversion treats the qualifier as a 32-bit word
        // and may have moved this byte to the other end.
        hdr.qual = raw[20]; /* only the low 8 bits are significant */
        uint16_t l16;
        memcpy(&l16, p + hlen, 2);
        if (qrm__ndb_swapped(p_ndb))
            l16 = ddc_swap16(l16);
        blen = l16;
        ZEB_TRACE(env_sbs_qrm, "qrm_dispatch_nio_read_pkt: v2_msg_len: %u", blen);
    } else {
        blen = qrm__rd32be(p + hlen);
    }
    // Cannot wrap below zero, since len was found to be at least hlen + llen above.
    uint32_t r = len - hlen - llen;
    const uint8_t *bp = p + hlen + llen;

    bool is_qry = (hdr.qual & qrm_qual_is_qry) != 0;
    // The status mark counts on answers alone; a query that carries it is checked like any other
    // query.
    bool is_status = !is_qry && (hdr.qual & qrm_qual_status) != 0;
    // The announced length must match the rest of the packet exactly, neither more nor less. The
    // 4-byte rule for a status is what lets qrm__dispatch_response copy its value without a check
    // of its own.
    if (blen != r || (is_status && blen != 4)) {
        if (blen != r)
            qrm__bad.bad_body_len++;
        else
            qrm__bad.bad_status_len++;
        snprintf(text, sizeof text, "%d == %d from %s %s %u", (int)blen, (int)r, qrm__ndb_name(p_ndb),
                 "qrm.cpp", (unsigned)__LINE__);
        qrm__log_bad(text);
        qrm__trace_header("bad qrm packet", p_ndb, p, len);
        // A bad query is not answered. A bad answer first ends the entry it belongs to, while the
        // link and its records are still there, and the link is cut afterwards.
        if (is_qry) {
            qrm__ctr()->qrm_bad_queries_rcvd++;
        } else {
            qrm__ctr()->qrm_bad_respons_rcvd++;
            qrm__end_bad_answer(p_ndb, &hdr);
        }
        (void)qrm_g_ops->disconnect_link(p_ndb);
        return;
    }

    // Handlers get a copy they may write to; the packet is link I/O's.
    void *body = RDM_MALLOC(env_sbs_qrm, blen != 0 ? blen : 1);
    // An empty body still gets a one-byte block, so handlers receive a pointer that is not NULL
    // together with a length of 0.
    if (blen != 0)
        memcpy(body, bp, blen);
    if (is_qry) {
        qrm__ctr()->qrm_queries_rcvd++;
        qrm__dispatch_query(&hdr, p_ndb, body, blen);
    } else {
        qrm__ctr()->qrm_respons_rcvd++;
        qrm__dispatch_response(&hdr, p_ndb, body, blen);
    }
    // Freed as soon as the dispatch returns, so neither query handlers nor response handlers may
    // keep the pointer they were given.
    RDM_FREE(env_sbs_qrm, body);
}

#ifdef ZEB_FAULT_INJECTION
// NULL puts the real routines back. The table is used by reference, so it has to outlive its use
// by the tests.
void qrm_test_set_ops(const qrm_peer_ops_t *ops)
{
    qrm_g_ops = ops != nullptr ? ops : &qrm__real_ops;
}

// Removes dispatch entries, contexts, bad-packet counts and throttle state, so that the same codes
// can be declared again without failing the assertion. Declared marshallers and the registered
// types and messages stay as they are.
void qrm_test_reset(void)
{
    for (qrm_rde_t *&rde : qrm__rde_table) {
        if (rde != nullptr)
            RDM_DELETE(env_sbs_qrm, rde);
        rde = nullptr;
    }
    uint32_t c = 0;
    while (rdm_optr_t ctx = rdm_find(nullptr, qrm_dt_qcr, &c))
        RDM_DELETE(env_sbs_qrm, ctx);
    memset(&qrm__bad, 0, sizeof qrm__bad);
    qrm__log_thr = {};
    qrm_test_reset_ids();
}
#endif
