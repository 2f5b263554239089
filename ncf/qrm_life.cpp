/* Query lifecycle: outstanding queries and their expected answers on the
   requesting node, incoming queries on the answering node, and everything
   that ends them other than an answer: time-outs, link loss, a node's link
   in one facility, a facility going down, a node leaving the configuration
   and a failed send.  Each expected answer ends exactly once and reaches
   its context's response handler once. */
#include "ncf/qrm_int.h"
#include "ncf/ncf.h"
#include "knl/knl.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <stddef.h>
#include <string.h>

namespace {

/* Node-wide identifier counters: start at 1, never hand out 0. */
uint32_t qrm__next_query_id;
uint32_t qrm__next_rspid;
uint32_t qrm__next_qir_serial;

uint32_t qrm__take(uint32_t *counter)
{
    if (++*counter == 0)
        *counter = 1;
    return *counter;
}

env_node_counters_t *qrm__ctr()
{
    return env_get_node_counters();
}

qrm_qir_t *qrm__find_qir_by_serial(uint32_t serial)
{
    uint32_t c = 0;
    while (rdm_optr_t ctx = rdm_find(nullptr, qrm_dt_qcr, &c)) {
        uint32_t c2 = 0;
        rdm_optr_t qir = rdm_find_match(ctx, qrm_dt_qir, &c2, offsetof(qrm_qir_t, qir_serial),
                                        sizeof(uint32_t), &serial);
        if (qir != nullptr)
            return static_cast<qrm_qir_t *>(qir);
    }
    return nullptr;
}

/* Fails every expected answer of an outstanding query with status (the
   time-out and the facility loss end a whole query). */
void qrm__fail_all_raes(qrm_qir_t *qir, zeb_status_t status, bool count_disp)
{
    qir->qir_busy++;
    uint32_t c = 0;
    while (rdm_optr_t r = rdm_find(qir, qrm_dt_rae, &c)) {
        if (count_disp)
            qir->rae_disp++;
        qrm_dispatch_fail_response(status, static_cast<qrm_rae_t *>(r));
    }
    qir->qir_busy--;
    qrm_free_qir_if_done(qir);
}

/* The expected answers from p_ndb fail with QRM_STS_LINKFAIL: all of them,
   or only those whose query names p_fdb. */
void qrm_rae_linkloss(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_rae_linkloss: fac %s, node %s", qrm__fdb_name(p_fdb), qrm__ndb_name(p_ndb));
    uint32_t c = 0;
    while (rdm_optr_t r = rdm_find(p_ndb, qrm_dt_rae, &c)) {
        qrm_rae_t *rae = static_cast<qrm_rae_t *>(r);
        qrm_qir_t *qir = rae->qirptr;
        if (p_fdb != nullptr && qir->fdbptr != p_fdb)
            continue;
        qir->qir_busy++;
        qrm_dispatch_linkfail_response(rae);
        qir->qir_busy--;
        qrm_free_qir_if_done(qir);
    }
}

/* The incoming queries from p_ndb (of p_fdb only, when given) will not be
   answered: forget them. */
void qrm_qar_linkloss(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_qar_linkloss");
    uint32_t c = 0;
    while (rdm_optr_t r = rdm_find(p_ndb, qrm_dt_qar, &c)) {
        qrm_qar_t *qar = static_cast<qrm_qar_t *>(r);
        if (p_fdb != nullptr && qar->facid != p_fdb)
            continue;
        qrm_free_qar(qar);
    }
}

void qrm__node_gone(ncf_ndb_t *p_ndb)
{
    qrm_rae_linkloss(nullptr, p_ndb);
    qrm_qar_linkloss(nullptr, p_ndb);
}

/* Event data of the configuration events, revalidated: the node block's
   deletion is deferred, but this listener may run after it, so the address
   is looked up among the listed blocks before the block is read. */
bool qrm__event_data(void *data, uint32_t len, ncf_ndb_t **p_ndb, ncf_fdb_t **p_fdb)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return false;
    ncf_event_data_t ev;
    memcpy(&ev, data, sizeof ev);
    int (*check)(const ncf_ndb_t *) = qrm_g_ops->listed_ndb != nullptr ? qrm_g_ops->listed_ndb : qrm_g_ops->valid_ndb;
    *p_ndb = ev.p_ndb != nullptr && check(ev.p_ndb) ? ev.p_ndb : nullptr;
    *p_fdb = ev.p_fdb != nullptr ? qrm_g_ops->recheck_fdb(ev.p_fdb) : nullptr;
    return true;
}

} // namespace

/* ---------------------------------------------------------------------
   Records
   --------------------------------------------------------------------- */

qrm_qir_t *qrm_get_qir(qrm_qcr_t *ctx, ncf_fdb_t *p_fdb, void *usr_ctxt)
{
    qrm_qir_t *qir = static_cast<qrm_qir_t *>(RDM_CREATE(env_sbs_qrm, ctx, qrm_dt_qir));
    if (p_fdb != nullptr)
        rdm_link(p_fdb, qir);
    qir->qcrptr = ctx;
    qir->fdbptr = p_fdb;
    qir->usr_ctxt = usr_ctxt;
    qir->qir_serial = qrm__take(&qrm__next_qir_serial);
    if (ctx->retry_tmo != 0) {
        qrm_tmo_data_t d = {qir->qir_serial, 0};
        tim_set_timer(env_sbs_qrm, QRM_EV_TMO_RSPARV, &d, sizeof d, ctx->retry_tmo, &qir->to_id);
    }
    qrm__ctr()->qrm_qirs++;
    ZEB_TRACE(env_sbs_qrm, "qrm_get_qir %p, fac %s, usr_ctxt %p, dsp-code %d", (void *)qir,
              qrm__fdb_name(p_fdb), usr_ctxt, (int)ctx->dsp_code);
    return qir;
}

void qrm_free_qir(qrm_qir_t *qir)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_free_qir %p, usr_ctxt %p", (void *)qir, qir->usr_ctxt);
    KNL_ASSERT(!qir->rsp_cnt);
    if (qir->to_id != 0)
        tim_cancel_timer_id(qir->to_id);
    qir->to_id = 0;
    RDM_DELETE(env_sbs_qrm, qir);
    qrm__ctr()->qrm_qirs--;
}

void qrm_free_qir_if_done(qrm_qir_t *qir)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_free_qir_if_done: rsp_cnt=%d", (int)qir->rsp_cnt);
    // A walk further up the stack still holds the record; it frees it.
    if (qir->rsp_cnt == 0 && qir->qir_busy == 0)
        qrm_free_qir(qir);
}

qrm_rae_t *qrm_get_rae(qrm_qir_t *qir, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    qrm_rae_t *rae = static_cast<qrm_rae_t *>(RDM_CREATE(env_sbs_qrm, qir, qrm_dt_rae));
    rdm_link(p_ndb, rae);
    if (p_fdb != nullptr)
        rdm_link(p_fdb, rae);
    rae->qirptr = qir;
    rae->ndbptr = p_ndb;
    rae->query_id.id1 = qrm__take(&qrm__next_query_id);
    rae->query_id.id2 = 0;
    qrm__ctr()->qrm_raes++;
    ZEB_TRACE(env_sbs_qrm, "qrm_get_rae %d, node %s, fac %s, qir %p", (int)rae->query_id.id1,
              qrm__ndb_name(p_ndb), qrm__fdb_name(p_fdb), (void *)qir);
    return rae;
}

void qrm_free_rae(qrm_rae_t *rae)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_free_rae %d, qir %p", (int)rae->query_id.id1, (void *)rae->qirptr);
    KNL_ASSERT(rae->qirptr->rsp_cnt != 0);
    rae->qirptr->rsp_cnt--;
    RDM_DELETE(env_sbs_qrm, rae);
    qrm__ctr()->qrm_raes--;
}

qrm_qar_t *qrm_get_qar(qrm_rde_t *rde, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t id1, uint32_t id2,
                       uint32_t timeout)
{
    qrm_qar_t *qar = static_cast<qrm_qar_t *>(RDM_CREATE(env_sbs_qrm, rde, qrm_dt_qar));
    rdm_link(p_ndb, qar);
    if (p_fdb != nullptr)
        rdm_link(p_fdb, qar);
    qar->src_ndbe = p_ndb;
    qar->query_id.id1 = id1;
    qar->query_id.id2 = id2;
    qar->facid = p_fdb;
    qar->qar_sbscod = rde->rde_sbscod;
    qar->qar_dsp_code = rde->dsp_code;
    qar->rspid = qrm__take(&qrm__next_rspid);
    if (timeout != 0) {
        qrm_tmo_data_t d = {qar->rspid, rde->dsp_code};
        tim_set_timer(env_sbs_qrm, QRM_EV_TMO_QRYHDLR, &d, sizeof d, timeout, &qar->rsptid);
    }
    qrm__ctr()->qrm_qars++;
    ZEB_TRACE(env_sbs_qrm, "qrm_get_qar %d, node %s, fac %s, query [%d,%d], dsp-code %d", (int)qar->rspid,
              qrm__ndb_name(p_ndb), qrm__fdb_name(p_fdb), (int)id1, (int)id2, (int)rde->dsp_code);
    return qar;
}

void qrm_free_qar(qrm_qar_t *qar)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_free_qar %d, node %s, fac %s, query [%d,%d]", (int)qar->rspid,
              qrm__ndb_name(qar->src_ndbe), qrm__fdb_name(qar->facid), (int)qar->query_id.id1,
              (int)qar->query_id.id2);
    if (qar->rsptid != 0)
        tim_cancel_timer_id(qar->rsptid);
    qar->rsptid = 0;
    RDM_DELETE(env_sbs_qrm, qar);
    qrm__ctr()->qrm_qars--;
}

qrm_rae_t *qrm_locate_rae(ncf_ndb_t *p_ndb, uint32_t id1, uint32_t id2)
{
    ZEB_TRACE(env_sbs_qrm, "ENTRY: qrm_locate_rae, qryid: [%d,%d]", (int)id1, (int)id2);
    qrm_query_id_t id = {id1, id2};
    uint32_t c = 0;
    rdm_optr_t r = rdm_find_match(p_ndb, qrm_dt_rae, &c, offsetof(qrm_rae_t, query_id), sizeof id, &id);
    if (r != nullptr)
        ZEB_TRACE(env_sbs_qrm, "qrm_locate_rae, found at %p", r);
    else
        ZEB_TRACE(env_sbs_qrm, "EXIT:  qrm_locate_rae, not found");
    return static_cast<qrm_rae_t *>(r);
}

qrm_qar_t *qrm_locate_qar(uint32_t rspid, uint32_t dsp_code)
{
    ZEB_TRACE(env_sbs_qrm, "ENTRY: routine qrm_locate_qar, rspid: %x", rspid);
    // An undeclared code finds nothing: the id may come from a caller that
    // kept it past a restart of its subsystem, never from our own table.
    qrm_rde_t *rde = qrm_locate_rde(dsp_code);
    if (rde == nullptr || rspid == 0)
        return nullptr;
    uint32_t c = 0;
    rdm_optr_t r = rdm_find_match(rde, qrm_dt_qar, &c, offsetof(qrm_qar_t, rspid), sizeof rspid, &rspid);
    if (r != nullptr)
        ZEB_TRACE(env_sbs_qrm, "EXIT:  qrm_locate_qar, found at %p", r);
    else
        ZEB_TRACE(env_sbs_qrm, "EXIT:  qrm_locate_qar, not found");
    return static_cast<qrm_qar_t *>(r);
}

/* ---------------------------------------------------------------------
   Failing expected answers
   --------------------------------------------------------------------- */

void qrm_dispatch_fail_response(zeb_status_t status, qrm_rae_t *rae)
{
    ZEB_TRACE(env_sbs_qrm, "qrm_dispatch_fail_response()");
    qrm_qir_t *qir = rae->qirptr;
    qrm_qcr_t *ctx = qir->qcrptr;
    ncf_ndb_t *p_ndb = rae->ndbptr;
    // The caller frees the query afterwards; keep it while the handler runs.
    qir->qir_busy++;
    qrm_free_rae(rae);
    if (ctx->call_addr != nullptr)
        (void)ctx->call_addr(status, qir->usr_ctxt, nullptr, 0, qir->rsp_cnt, p_ndb);
    qir->qir_busy--;
    ctx->time_last_error = (int32_t)tim_get_cached_time();
    ctx->last_error = status;
    if (zeb_sts_same(status, ZEB_STS_FACSTOPPED)) {
        ctx->fac_stop_cnt++;
    } else if (zeb_sts_same(status, QRM_STS_LINKFAIL)) {
        ctx->lnkfail_cnt++;
    } else if (zeb_sts_same(status, QRM_STS_TIMEOUT)) {
        ctx->tmo_cnt++;
    } else {
        ctx->other_error_cnt++;
        ctx->last_other_error[0] = status;
    }
}

void qrm_dispatch_linkfail_response(qrm_rae_t *rae)
{
    qrm_dispatch_fail_response(QRM_STS_LINKFAIL, rae);
}

void qrm_dispatch_timeout_response(qrm_rae_t *rae)
{
    qrm_dispatch_fail_response(QRM_STS_TIMEOUT, rae);
}

void qrm_dispatch_facloss_response(qrm_rae_t *rae)
{
    qrm_dispatch_fail_response(ZEB_STS_FACSTOPPED, rae);
}

/* ---------------------------------------------------------------------
   Time-outs and losses
   --------------------------------------------------------------------- */

void qrm_tmo_rsparv(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "ENTRY: routine qrm_tmp_rsparv");
    if (data == nullptr || len < sizeof(qrm_tmo_data_t))
        return;
    qrm_tmo_data_t d;
    memcpy(&d, data, sizeof d);
    qrm_qir_t *qir = qrm__find_qir_by_serial(d.serial);
    if (qir == nullptr)
        return; /* ended meanwhile */
    qir->to_id = 0;
    qir->to_time = (int32_t)tim_get_cached_time();
    qrm__ctr()->qrm_timeouts++;
    qrm__fail_all_raes(qir, QRM_STS_TIMEOUT, true);
}

void qrm_tmo_qryhdlr(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "ENTRY: routine qrm_tmo_qryhdlr");
    if (data == nullptr || len < sizeof(qrm_tmo_data_t))
        return;
    qrm_tmo_data_t d;
    memcpy(&d, data, sizeof d);
    qrm_qar_t *qar = qrm_locate_qar(d.serial, d.dsp_code);
    if (qar == nullptr)
        return;
    qar->rsptid = 0;
    qrm_free_qar(qar);
}

void qrm_hdl_lnkloss(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_hdl_lnkloss");
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!qrm__event_data(data, len, &p_ndb, &p_fdb) || p_ndb == nullptr)
        return;
    qrm__node_gone(p_ndb);
}

int qrm_hdl_nodeunconfig(ncf_ndb_t *p_ndb)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_hdl_nodeunconfig");
    if (p_ndb != nullptr)
        qrm__node_gone(p_ndb);
    return 1;
}

void qrm_hdl_faclnkloss(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_hdl_faclnkloss");
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!qrm__event_data(data, len, &p_ndb, &p_fdb) || p_ndb == nullptr || p_fdb == nullptr)
        return;
    uint32_t facid = 0;
    if (zeb_sts_ok(qrm_g_ops->check_facility_link(p_fdb, p_ndb, &facid)))
        return; /* another role still links us to the node in this facility */
    qrm_rae_linkloss(p_fdb, p_ndb);
    qrm_qar_linkloss(p_fdb, p_ndb);
}

void qrm_hdl_facloss(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_hdl_facloss");
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!qrm__event_data(data, len, &p_ndb, &p_fdb) || p_fdb == nullptr)
        return;
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_qir_facloss");
    uint32_t c = 0;
    while (rdm_optr_t q = rdm_find(p_fdb, qrm_dt_qir, &c))
        qrm__fail_all_raes(static_cast<qrm_qir_t *>(q), ZEB_STS_FACSTOPPED, false);
    ZEB_TRACE(env_sbs_qrm, "Entry: qrm_qar_facloss");
    c = 0;
    while (rdm_optr_t q = rdm_find(p_fdb, qrm_dt_qar, &c))
        qrm_free_qar(static_cast<qrm_qar_t *>(q));
}

#ifdef ZEB_FAULT_INJECTION
/* The counters start again at 1 (qrm_test_reset's other half). */
void qrm_test_reset_ids(void)
{
    qrm__next_query_id = 0;
    qrm__next_rspid = 0;
    qrm__next_qir_serial = 0;
}
#endif
