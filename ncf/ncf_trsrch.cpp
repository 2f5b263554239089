/* Router search of the own front end.

   A front end of a facility sends every transaction through one router,
   its current router.  The search walks the facility's routers in the
   order of preference, connects to a candidate, asks it with a facility
   update request to take the front end, and keeps the first that accepts.
   It starts again when the current router is lost, and it leaves a working
   router for a better one: a preferred router that became quorate again,
   or the node's own router role once that is quorate.

   One role control block carries a search (reason curzeb, event
   ncf_ev_fe_zeb_gain).  It waits under the candidate's node block while
   the link connects, under the candidate's node-in-facility block while
   the request is out, and under the facility block while the facility's
   retry timer runs.  Whoever calls its rcb_ok_call / rcb_fail_call has
   unlinked it from the node block (the link machine) or expects the callee
   to unlink it (the answer and the retry timer); every callee ends by
   linking it somewhere else or freeing it, so a search never loses its
   block.

   Answers and connects may complete long after the facility changed: every
   callback finds its facility again by address before reading it, and a
   facility that stopped meanwhile only ends the search (traced).

   Everything runs in the ACP's event loop. */
#include "ncf/ncf_trsrch_int.h"

#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#define NCF__SBS env_sbs_ncf

/* Peers older than this get no router list (and read the version-2 forms
   of the dialogue). */
#define NCF__VERS_TRLIST 19940401u

namespace {

const ncf_trsrch_ops_t ncf__real_ops = {
    ncf_snd_facility_update, ncf_initiate_asynch, ncfrcn_ScheduleRetry, ncf_cancel_retry_timer, ncf_chk_facinit,
};
const ncf_trsrch_ops_t *ncf__ops = &ncf__real_ops;

/* The router a front end has just lost, per facility.  The search that the
   loss starts asks it last: asked first it would only cost the search a
   refused connect, or with its node down a connect time-out, before the
   other routers are tried.  Kept by handles (the facility's id, the node
   block's sequence, neither ever reused) until that search's pass ends or
   a router accepts; the passes after it take the plain order again. */
struct ncf__lost_t {
    uint32_t fdb_id;
    uint32_t ndb_sequence;
    bool tried; /* asked as the pass's last candidate */
};
std::vector<ncf__lost_t> ncf__lost;

/* ---- small facts ----------------------------------------------------------------- */

const char *ncf__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "(Null)";
}

const char *ncf__fdb_name(const ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr ? p_fdb->fdb_f_name : "(Null)";
}

/* The text of a router's refusal for the operator log.  The refusals that
   concern a facility name it in their text ("Router has no quorum in
   facility %s"): the one plain %s gets the facility's name.  The text is
   our own table's; only a plain %s is filled, so no status a peer answers
   with can make the line read an argument it was not given. */
const char *ncf__reject_text(zeb_status_t sts, const char *fac, char *buf, size_t size)
{
    const char *text = err_zeb_message_text(sts);
    const char *pc = std::strchr(text, '%');
    if (pc == nullptr || pc[1] != 's' || std::strchr(pc + 2, '%') != nullptr)
        return text;
    std::snprintf(buf, size, "%.*s%s%s", (int)(pc - text), text, fac, pc + 2);
    return buf;
}

bool ncf__is_fe(const ncf_fdb_t *p_fdb)
{
    return (p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0;
}

bool ncf__started(const ncf_fdb_t *p_fdb)
{
    return (p_fdb->fdb_status & ncf_fdb_st_started) != 0;
}

/* The own node is a router of the facility and its router role quorate. */
bool ncf__own_tr_quorate(const ncf_fdb_t *p_fdb)
{
    return (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0 && (p_fdb->fdb_state & ncf_fdb_state_tr_qrt) != 0;
}

void ncf__set_state(ncf_fdb_t *p_fdb, ncf_fdb_trsrch_t state)
{
    p_fdb->fdb_trsrch = state;
    p_fdb->fdb_cn_ncf_fe_state = state;
}

/* The reject of the last candidate, for display: a code for the statuses
   a router gives when it will not take us, 0 for any other. */
uint32_t ncf__reject_code(zeb_status_t sts)
{
    static const struct {
        zeb_status_t sts;
        uint32_t code;
    } codes[] = {
        {ZEB_STS_NOTRECOGNISED, 1}, {ZEB_STS_ROLESMISMATCH, 2}, {ZEB_STS_TRNOQUO, 3},
        {ZEB_STS_NOFECREDIT, 4},    {ZEB_STS_FACNOTDEC, 5},
    };
    for (const auto &c : codes)
        if (zeb_sts_same(sts, c.sts))
            return c.code;
    return 0;
}

void ncf__set_reject(ncf_fdb_t *p_fdb, zeb_status_t sts)
{
    zeb_status_t mapped = ncf_map_link_status(sts);
    p_fdb->fdb_cn_ncf_fe_rjct_sts = ncf__reject_code(mapped);
    p_fdb->fdb_cn_ncf_fe_rjct_text = err_zeb_message_text(mapped);
}

void ncf__clear_reject(ncf_fdb_t *p_fdb)
{
    p_fdb->fdb_cn_ncf_fe_rjct_sts = 0;
    p_fdb->fdb_cn_ncf_fe_rjct_text = nullptr;
}

ncf_rcb_t *ncf__new_search_rcb(ncf_fdb_t *p_fdb)
{
    ncf_rcb_t *p_rcb = ncf_get_rcb();
    p_rcb->rcb_event = ncf_ev_fe_zeb_gain;
    p_rcb->rcb_reason_bits = ncf_rcb_curzeb;
    p_rcb->rcb_fdbe = p_fdb;
    p_rcb->rcb_facb = nullptr;
    return p_rcb;
}

/* The facility of a callback's block, or NULL (traced) when it is gone or
   stopped: the search then ends here and its block is freed.  Connects
   and answers may complete after a facility stopped; that is no fault of
   ours worth stopping the ACP for. */
ncf_fdb_t *ncf__callback_fdb(ncf_rcb_t *p_rcb, const char *who)
{
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(p_rcb->rcb_fdbe);
    if (p_fdb != nullptr && ncf__started(p_fdb))
        return p_fdb;
    ZEB_TRACE(NCF__SBS, "%s(): facility %s gone or stopped, search ended", who,
              p_fdb != nullptr ? p_fdb->fdb_f_name : "(gone)");
    ncf_free_rcb(p_rcb);
    return nullptr;
}

ncf__lost_t *ncf__lost_of(const ncf_fdb_t *p_fdb)
{
    for (ncf__lost_t &l : ncf__lost)
        if (l.fdb_id == p_fdb->fdb_id)
            return &l;
    return nullptr;
}

void ncf__forget_lost(const ncf_fdb_t *p_fdb)
{
    ncf__lost.erase(std::remove_if(ncf__lost.begin(), ncf__lost.end(),
                                   [&](const ncf__lost_t &l) { return l.fdb_id == p_fdb->fdb_id; }),
                    ncf__lost.end());
}

void ncf__remember_lost(const ncf_fdb_t *p_fdb, const ncf_ndb_t *router)
{
    /* Entries of facilities that went meanwhile go now. */
    ncf__lost.erase(std::remove_if(ncf__lost.begin(), ncf__lost.end(),
                                   [](const ncf__lost_t &l) { return ncf_find_fdb_by_id(l.fdb_id) == nullptr; }),
                    ncf__lost.end());
    ncf__forget_lost(p_fdb);
    ncf__lost.push_back({p_fdb->fdb_id, router->ndb_sequence, false});
}

/* The lost router's block while it is still a configured router of the
   facility. */
ncf_fac_t *ncf__lost_router(ncf_fdb_t *p_fdb, const ncf__lost_t &l)
{
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence(l.ndb_sequence);
    ncf_fac_t *f = p_ndb != nullptr ? ncf_get_fac(p_ndb, p_fdb) : nullptr;
    if (f == nullptr || (f->fac_tr & ncf_rol_cfg) == 0 || (f->fac_tr & ncf_rol_mrkdel) != 0)
        return nullptr;
    return f;
}

void ncf__hdl_tr_accept(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);
void ncf__hdl_tr_reject(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);
void ncf__hdl_tr_connect_ok(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);
void ncf__hdl_tr_connect_fail(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);
void ncf__tmo_zebsearch(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);

/* Asks the candidate the block names: the block waits under the
   candidate's node-in-facility block until the answer. */
void ncf__ask(ncf_fdb_t *p_fdb, ncf_rcb_t *p_rcb, bool set_state)
{
    rdm_link(p_rcb->rcb_facb, p_rcb);
    p_rcb->rcb_ok_call = ncf__hdl_tr_accept;
    p_rcb->rcb_fail_call = ncf__hdl_tr_reject;
    p_rcb->rcb_reason_bits |= ncf_rcb_facupd;
    if (set_state)
        ncf__set_state(p_fdb, ncf_asking);
    /* The answer may come back before the send returns (a request that
       cannot be delivered fails at once): nothing of this block or of
       the state is touched after the send. */
    ncf__ops->snd_facility_update(p_rcb);
}

/* A pass over the routers ended without one: wait for the facility's retry
   timer and say once that there is no current router. */
void ncf__end_of_pass(ncf_fdb_t *p_fdb, ncf_rcb_t *p_rcb)
{
    ncf_ndb_t *last = p_fdb->fdb_cn_ncf_fe_in_prog;
    ncf__forget_lost(p_fdb);
    p_rcb->rcb_ok_call = ncf__tmo_zebsearch;
    p_rcb->rcb_fail_call = ncf__tmo_zebsearch;
    ncf__set_state(p_fdb, ncf_waiting);
    ncf_retry_t retry = {p_fdb, p_rcb, ncf_trsrch_retry_secs(), 0};
    ncf__ops->schedule_retry(&retry);
    ncf__ops->chk_facinit(last, p_fdb);
    if ((p_fdb->fdb_attr & ncf_fdb_at_no_currou) == 0) {
        p_fdb->fdb_attr |= ncf_fdb_at_no_currou;
        ncf_post_event(ncf_ev_fe_zeb_nocur, last, p_fdb);
    }
}

/* The next candidate, or the end of the pass. */
void ncf__next_or_end(ncf_fdb_t *p_fdb, ncf_rcb_t *p_rcb)
{
    if (zeb_sts_failed(ncf_get_current_zeb(p_fdb, p_rcb)))
        ncf__end_of_pass(p_fdb, p_rcb);
}

/* ---- the steps of a search ------------------------------------------------------- */

void ncf__hdl_tr_connect_ok(ncf_rcb_t *p_rcb, void *, zeb_status_t)
{
    ncf_fdb_t *p_fdb = ncf__callback_fdb(p_rcb, "ncf__hdl_tr_connect_ok");
    if (p_fdb == nullptr)
        return;
    ncf__clear_reject(p_fdb);
    p_rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_link;
    /* A search told to move on still asks: the answer decides. */
    ncf__ask(p_fdb, p_rcb, p_fdb->fdb_trsrch != ncf_abort);
}

void ncf__hdl_tr_connect_fail(ncf_rcb_t *p_rcb, void *, zeb_status_t sts)
{
    ncf_fdb_t *p_fdb = ncf__callback_fdb(p_rcb, "ncf__hdl_tr_connect_fail");
    if (p_fdb == nullptr)
        return;
    if (!ncf__is_fe(p_fdb)) {
        p_fdb->fdb_trsrch = ncf_unused;
        ncf_free_rcb(p_rcb);
        return;
    }
    ncf__set_reject(p_fdb, sts);
    p_rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_link;
    ncf__next_or_end(p_fdb, p_rcb);
}

void ncf__hdl_tr_reject(ncf_rcb_t *p_rcb, void *, zeb_status_t sts)
{
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(p_rcb->rcb_fdbe);
    if (p_fdb != nullptr && (p_fdb->fdb_status & ncf_fdb_st_markdel) != 0) {
        ncf_free_rcb(p_rcb);
        return;
    }
    p_fdb = ncf__callback_fdb(p_rcb, "ncf__hdl_tr_reject");
    if (p_fdb == nullptr)
        return;
    ncf_fac_t *cand = p_rcb->rcb_facb;
    if (!ncf__is_fe(p_fdb)) {
        if (cand != nullptr && (cand->fac_reasons & ncf_rsn_fetrlnk) != 0 && cand->fac_ndb != nullptr)
            ncf_decr_reasons(ncf_ev_fe_zeb_gain, cand->fac_ndb, cand);
        p_fdb->fdb_trsrch = ncf_unused;
        ncf_free_rcb(p_rcb);
        return;
    }
    ncf__set_reject(p_fdb, sts);
    if (cand != nullptr)
        rdm_unlink(cand, p_rcb);
    p_rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_facupd;
    /* One operator-log entry per search, not one per router. */
    if ((p_rcb->rcb_reason_bits & ncf_rcb_norep) == 0) {
        p_rcb->rcb_reason_bits |= ncf_rcb_norep;
        char text[256];
        err_write_operator_log(ZEB_STS_RSPFAC, 2, ncf__ndb_name(cand ? cand->fac_ndb : nullptr), ncf__fdb_name(p_fdb),
                               NCF_STS_I_STATUS_TEXT, 1, ncf__reject_text(sts, ncf__fdb_name(p_fdb), text, sizeof text),
                               NCF_STS_I_STATUS_IS, 1, (int)sts, -1);
    }
    p_rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_link;
    ncf__next_or_end(p_fdb, p_rcb);
}

void ncf__tmo_zebsearch(ncf_rcb_t *p_rcb, void *, zeb_status_t)
{
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(p_rcb->rcb_fdbe);
    if (p_fdb == nullptr || !ncf_fdb_is_indexed(p_fdb)) {
        /* The facility went while the timer ran: the block goes with it. */
        ncf_free_rcb(p_rcb);
        return;
    }
    rdm_unlink(p_fdb, p_rcb);
    if (!ncf__started(p_fdb)) {
        ZEB_TRACE(NCF__SBS, "ncf__tmo_zebsearch() - facility %s not started", p_fdb->fdb_f_name);
        ncf_free_rcb(p_rcb);
        return;
    }
    if (!ncf__is_fe(p_fdb) || p_fdb->fdb_trsrch != ncf_waiting) {
        /* No longer a front end, or another search took over (the own
           router became quorate): this one ends. */
        ZEB_TRACE(NCF__SBS, "ncf__tmo_zebsearch() - facility %s, state %u, search ended", p_fdb->fdb_f_name,
                  (unsigned)p_fdb->fdb_trsrch);
        ncf_free_rcb(p_rcb);
        return;
    }
    p_rcb->rcb_reason_bits |= ncf_rcb_norep;
    p_rcb->rcb_facb = nullptr;
    ncf__next_or_end(p_fdb, p_rcb);
}

/* The candidate's answer: arg is the facility update as the router sent it
   back, at least sizeof(ncf_fpd_msg_t) bytes. */
void ncf__hdl_tr_accept(ncf_rcb_t *p_rcb, void *arg, zeb_status_t)
{
    ncf_fdb_t *p_fdb = ncf__callback_fdb(p_rcb, "ncf__hdl_tr_accept");
    if (p_fdb == nullptr)
        return;
    KNL_ASSERT(p_rcb->rcb_type == NCF_RCB_TYPE && p_rcb->rcb_event == ncf_ev_fe_zeb_gain);
    ncf_fac_t *cand = p_rcb->rcb_facb;
    const ncf_fpd_msg_t *rsp = static_cast<const ncf_fpd_msg_t *>(arg);
    if (cand == nullptr || cand->fac_ndb == nullptr || rsp == nullptr ||
        rsp->ncf_msg_hdr.hdr_typ != NCF_MSG_TYPE || rsp->ncf_msg_hdr.hdr_subtyp != ncf_k_fac_upd) {
        /* Not a facility update: the router said nothing we can use.  Its
           pair is not taken; the search goes on as after a refusal. */
        ZEB_TRACE(NCF__SBS, "ncf__hdl_tr_accept(): facility %s, answer of %s is no facility update",
                  p_fdb->fdb_f_name, ncf__ndb_name(cand ? cand->fac_ndb : nullptr));
        if (cand != nullptr && cand->fac_ndb != nullptr && (cand->fac_reasons & ncf_rsn_fetrlnk) != 0)
            ncf_decr_reasons(ncf_ev_fe_zeb_gain, cand->fac_ndb, cand);
        ncf__hdl_tr_reject(p_rcb, nullptr, NCF_STS_E_RANGERR);
        return;
    }
    ncf__clear_reject(p_fdb);
    ncf__forget_lost(p_fdb);
    rdm_unlink(cand, p_rcb);
    ncf_ndb_t *router = cand->fac_ndb;
    cand->fac_rfn = rsp->fpd_f_id;
    cand->fac_attr = rsp->fpd_attr;
    cand->fac_fe_cnctd = rsp->fpd_attr & ncf_fdb_at_is_fe;

    if (ncf__is_fe(p_fdb)) {
        ncf_post_event(ncf_ev_fe_zeb_gain, router, p_fdb);
        if ((p_rcb->rcb_reason_bits & ncf_rcb_curzeb) == 0)
            KNL_BUGCHECK("ncf__hdl_tr_accept(): bugcheck");
        cand->fac_tr |= ncf_rol_cur;
        cand->fac_event_bits |= ncf_fev_fe_zeb_gain;
        ncf__ops->chk_facinit(router, p_fdb);
        if (router == ncf_get_own_ndb())
            p_fdb->fdb_status |= ncf_fdb_st_curzeb;
        ncf_fdb_trsrch_t prev = p_fdb->fdb_trsrch;
        ncf__set_state(p_fdb, ncf_current);
        if (prev == ncf_abort)
            ncf_scan_prefer_tr_list_resign(router, p_fdb, router->ndb_idp);
        ncfzeb_SendTRListToTR(router, p_fdb);
    } else {
        /* The front-end role went while we asked: take the router only to
           leave it at once. */
        p_fdb->fdb_trsrch = ncf_current;
        ncf_send_fe_resignation(router, p_fdb);
        p_fdb->fdb_trsrch = ncf_unused;
    }
    ncf_free_rcb(p_rcb);
}

/* ---- the order of preference ----------------------------------------------------- */

bool ncf__by_sort_id(const ncf_fac_t *a, const ncf_fac_t *b)
{
    return a->fac_sort_id < b->fac_sort_id;
}

/* Without load sharing: the facility's node list in its order, configured
   routers not being deleted.  ctx is the position in the list. */
ncf_fac_t *ncf__next_in_list(ncf_fdb_t *p_fdb, uint32_t *ctx)
{
    uint32_t pos = 0;
    for (ncf_fac_t *f = p_fdb->fdb_nlink; f != nullptr; f = f->fac_nlink, pos++) {
        if (pos < *ctx)
            continue;
        if ((f->fac_tr & ncf_rol_cfg) != 0 && (f->fac_tr & ncf_rol_mrkdel) == 0) {
            *ctx = pos + 1;
            return f;
        }
    }
    *ctx = pos;
    return nullptr;
}

void ncf__fe_resign_msg(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    /* Header only, sent as the full fixed-form message. */
    ncf_msg_t msg{};
    msg.ncf_msg_hdr.hdr_typ = NCF_MSG_TYPE;
    msg.ncf_msg_hdr.hdr_subtyp = ncf_k_fe_fer;
    ncf_ndb_t *to[2] = {p_ndb, nullptr};
    zeb_status_t sts = ncf_dlg_query(ncf_qxt_feshed, to, &msg, NCF_MSG_SIZE, nullptr, p_fdb, 516);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(NCF__SBS, "fe resignation to %s for facility %s not sent, status 0x%08x", ncf__ndb_name(p_ndb),
                  p_fdb->fdb_f_name, (unsigned)sts);
}

} // namespace

/* ---- interface ---------------------------------------------------------------------- */

extern "C" uint32_t ncf_trsrch_retry_secs(void)
{
    return (uint32_t)env_atoi_getenv("FE_SEARCH_RETRY_SECS", 20, 1, 86400);
}

extern "C" void ncf_order_preferred_routers(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    uint32_t ctx = 0;
    while (void *t = rdm_find(p_fdb, ncf_dt_trfac, &ctx))
        RDM_DELETE(NCF__SBS, t);
    std::vector<ncf_fac_t *> routers;
    for (ncf_fac_t *f = p_fdb->fdb_nlink; f != nullptr; f = f->fac_nlink)
        if ((f->fac_tr & ncf_rol_cfg) != 0)
            routers.push_back(f);
    std::stable_sort(routers.begin(), routers.end(), ncf__by_sort_id);
    for (ncf_fac_t *f : routers) {
        ncf_trfac_t *t = static_cast<ncf_trfac_t *>(RDM_CREATE(NCF__SBS, p_fdb, ncf_dt_trfac));
        t->trfac = f;
        rdm_link(f, t);
    }
    p_fdb->fdb_attr |= ncf_fdb_at_fac_sorted;
}

extern "C" ncf_fac_t *ncf_next_preferred_router(ncf_fdb_t *p_fdb, uint32_t *ctx)
{
    if (p_fdb == nullptr || ctx == nullptr)
        return nullptr;
    if ((p_fdb->fdb_attr & ncf_fdb_at_feshare) == 0)
        return ncf__next_in_list(p_fdb, ctx);
    if (*ctx == 0 && (p_fdb->fdb_attr & ncf_fdb_at_fac_sorted) == 0)
        ncf_order_preferred_routers(p_fdb);
    while (ncf_trfac_t *t = static_cast<ncf_trfac_t *>(rdm_find(p_fdb, ncf_dt_trfac, ctx)))
        if (t->trfac != nullptr)
            return t->trfac;
    return nullptr;
}

extern "C" ncf_fac_t *ncf_next_tr_after(ncf_fac_t *p_fac, ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    bool passed = p_fac == nullptr;
    while (ncf_fac_t *f = ncf_next_preferred_router(p_fdb, &ctx)) {
        if (!passed) {
            passed = f == p_fac;
            continue;
        }
        if ((f->fac_tr & ncf_rol_cfg) != 0)
            return f;
    }
    return nullptr;
}

extern "C" ncf_rcb_t *ncf__find_curzeb_rcb(ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    while (ncf_rcb_t *p = static_cast<ncf_rcb_t *>(rdm_find(p_fdb, ncf_dt_rcb, &ctx))) {
        if ((p->rcb_reason_bits & ncf_rcb_curzeb) != 0) {
            KNL_ASSERT(p -> rcb_event == ncf_ev_fe_zeb_gain);
            return p;
        }
    }
    return nullptr;
}

extern "C" zeb_status_t ncf_get_current_zeb(ncf_fdb_t *p_fdb, ncf_rcb_t *p_rcb)
{
    ncf_ndb_t *own = ncf_get_own_ndb();
    ncf_fac_t *cand = nullptr;
    if (ncf__own_tr_quorate(p_fdb))
        cand = ncf_get_fac(own, p_fdb);
    if (cand == nullptr) {
        cand = ncf_next_tr_after(p_rcb->rcb_facb, p_fdb);
        /* After a loss: the lost router is passed over and asked last. */
        if (ncf__lost_t *l = ncf__lost_of(p_fdb)) {
            if (l->tried) {
                cand = nullptr;
            } else {
                if (cand != nullptr && cand->fac_ndb != nullptr && cand->fac_ndb->ndb_sequence == l->ndb_sequence)
                    cand = ncf_next_tr_after(cand, p_fdb);
                if (cand == nullptr) {
                    cand = ncf__lost_router(p_fdb, *l);
                    l->tried = true;
                }
            }
        }
    }

    if (cand == nullptr) {
        int32_t saved = knl_get_errno();
        char text[256];
        snprintf(text, sizeof text, " get_current_zeb: for %s, no router configured, %.128s, %s:%u %s",
                 p_fdb->fdb_f_name, knl_net_errno_text(), __FILE_NAME__, (unsigned)__LINE__, "ncf_get_current_zeb");
        ERR_LOG(KNL_STS_SYSTEM, text);
        knl_set_errno(saved);
        p_rcb->rcb_facb = nullptr;
        return NCF_STS_E_NOROUTER;
    }

    ncf_ndb_t *p_ndb = cand->fac_ndb;
    if (p_ndb == nullptr) {
        KNL_BUGCHECK("ncf_get_current_zeb() - linkage error");
        return NCF_STS_E_NOROUTER;
    }
    p_rcb->rcb_facb = cand;
    p_fdb->fdb_cn_ncf_fe_in_prog = p_ndb;
    p_fdb->fdb_cn_ncf_fe_searches++;
    ncf__clear_reject(p_fdb);
    ZEB_TRACE(NCF__SBS, "get_current_zeb: facility %s, asking router %s", p_fdb->fdb_f_name, ncf__ndb_name(p_ndb));

    /* The own node is linked to itself. */
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0 || p_ndb == own) {
        ncf__ask(p_fdb, p_rcb, true);
        return ZEB_STS_OK;
    }
    p_rcb->rcb_reason_bits |= ncf_rcb_link;
    rdm_link(p_ndb, p_rcb);
    p_rcb->rcb_ok_call = ncf__hdl_tr_connect_ok;
    p_rcb->rcb_fail_call = ncf__hdl_tr_connect_fail;
    ncf__set_state(p_fdb, ncf_cncting);
    (void)ncf__ops->initiate_asynch(p_ndb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_first_zebsearch(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return ZEB_STS_OK;
    ncf__forget_lost(p_fdb);
    ncf_rcb_t *p_rcb = ncf__new_search_rcb(p_fdb);
    /* With no router at all the search waits for the retry timer like any
       pass that found none, so a router configured later is found. */
    ncf__next_or_end(p_fdb, p_rcb);
    return ZEB_STS_OK;
}

extern "C" void ncf_send_fe_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_ndb -> ndb_type == 90);
    KNL_ASSERT(p_fdb -> fdb_type == 91);
    if (p_fdb->fdb_trsrch == ncf_waiting || p_fdb->fdb_trsrch == ncf_unused) {
        /* Nothing to leave: no router and no search. */
        ZEB_TRACE(NCF__SBS, "send_fe_resignation: facility %s, no search (state %u), nothing to leave",
                  p_fdb->fdb_f_name, (unsigned)p_fdb->fdb_trsrch);
        return;
    }
    if (p_fdb->fdb_trsrch != ncf_current) {
        /* A search runs: the candidate's answer decides. */
        ncf__set_state(p_fdb, ncf_abort);
        return;
    }
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return;
    ncf_decr_reasons(ncf_ev_fe_zeb_gain, p_ndb, p_fac);
    if (p_ndb->ndb_reasons != 0) {
        p_ndb->ndb_cn_ncf_queries_sent++;
        ncf__fe_resign_msg(p_ndb, p_fdb);
    } else {
        /* The link goes: the router learns it from the link loss. */
        p_fac->fac_rfn = 0;
        p_fac->fac_attr = 0;
    }
    ncf_report_fac_trloss(p_ndb, p_fdb, p_fac);
}

extern "C" void ncf_scan_prefer_tr_list_resign(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, const ncf_adr_t *id)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return;
    if (ncf__own_tr_quorate(p_fdb)) {
        /* The own quorate router comes before every other. */
        if (p_ndb != ncf_get_own_ndb())
            ncf_send_fe_resignation(p_ndb, p_fdb);
        return;
    }
    uint32_t ctx = 0;
    while (ncf_fac_t *f = ncf_next_preferred_router(p_fdb, &ctx)) {
        if (f->fac_ndb == p_ndb)
            return;
        if (id != nullptr && f->fac_ndb != nullptr && f->fac_ndb->ndb_idp != nullptr &&
            knl_net_compare_ids(f->fac_ndb->ndb_idp, id) == KNL_NET_ID_SAME) {
            if ((f->fac_ndb->ndb_attr & ncf_ndb_at_disabled) != 0) {
                ZEB_TRACE(NCF__SBS, "scan_prefer_tr_list_resign: in favour of TR %s %s", ncf__ndb_name(f->fac_ndb),
                          "but link disabled");
                return;
            }
            ZEB_TRACE(NCF__SBS, "scan_prefer_tr_list_resign: in favour of TR %s %s", ncf__ndb_name(f->fac_ndb), "");
            ncf_send_fe_resignation(p_ndb, p_fdb);
            return;
        }
    }
}

extern "C" void ncfzeb_SendTRListToTR(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return;
    ncf_ndb_t *own = ncf_get_own_ndb();
    if (p_ndb == own) {
        ZEB_TRACE(NCF__SBS, "_SendTRListToTR - FE and TR for facility %s - no action taken", p_fdb->fdb_f_name);
        return;
    }
    if (p_ndb->ndb_vers < NCF__VERS_TRLIST)
        return;
    std::vector<ncf_adr_t> ids;
    uint32_t ctx = 0;
    while (ncf_fac_t *f = ncf_next_preferred_router(p_fdb, &ctx))
        if (f->fac_ndb != nullptr && f->fac_ndb != own && f->fac_ndb->ndb_idp != nullptr)
            ids.push_back(*f->fac_ndb->ndb_idp);
    if (ids.empty())
        return;
    uint32_t len = NCF_TRLST_SIZE(ids.size());
    std::vector<uint8_t> msg(len, 0);
    msg[0] = NCF_MSG_TYPE;
    msg[1] = ncf_k_fe_trl;
    uint32_t count = (uint32_t)ids.size();
    memcpy(&msg[offsetof(ncf_trlst_msg_t, trlst_count)], &count, sizeof count);
    for (uint32_t i = 0; i < count; i++) {
        ncf_adr_t id = ids[i];
        /* The record type describes the first id only: the others carry
           their two header words in network order. */
        if (i > 0) {
            id.size = knl_htons(id.size);
            id.cpl_flg = knl_htons(id.cpl_flg);
        }
        memcpy(&msg[NCF_TRLST_HDR_SIZE + i * sizeof(ncf_adr_t)], &id, sizeof id);
    }
    ncf_ndb_t *to[2] = {p_ndb, nullptr};
    zeb_status_t sts = ncf_dlg_query(ncf_qxt_trlst, to, msg.data(), len, nullptr, p_fdb, 550);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(NCF__SBS, "_SendTRListToTR - to %s for facility %s not sent, status 0x%08x", ncf__ndb_name(p_ndb),
                  p_fdb->fdb_f_name, (unsigned)sts);
}

/* ---- events ----------------------------------------------------------------------- */

extern "C" void ncf_hdl_router_loss(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return;
    ncf_event_data_t d;
    memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(d.p_fdb);
    if (p_fdb == nullptr || !ncf__started(p_fdb))
        return;
    ncf_ndb_t *router = ncf_valid_ndb(d.p_ndb) ? d.p_ndb : nullptr;
    if (router != nullptr) {
        if (ncf_fac_t *p_fac = ncf_get_fac(router, p_fdb))
            p_fac->fac_tr &= ~(uint32_t)ncf_rol_cur;
        if (router == ncf_get_own_ndb())
            p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_curzeb;
    }
    p_fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_no_currou;
    if (!ncf__is_fe(p_fdb))
        return;
    if (p_fdb->fdb_trsrch != ncf_current) {
        ZEB_TRACE(NCF__SBS, "hdl_router_loss: facility %s, state %u, no current router to lose", p_fdb->fdb_f_name,
                  (unsigned)p_fdb->fdb_trsrch);
        return;
    }
    ncf__set_state(p_fdb, ncf_waiting);
    if ((p_fdb->fdb_state & ncf_fdb_state_delpend) != 0)
        return;
    /* A new search from the first router, on the next turn of the loop;
       the router just lost comes last in it. */
    if (router != nullptr && router != ncf_get_own_ndb())
        ncf__remember_lost(p_fdb, router);
    ncf_rcb_t *p_rcb = ncf__new_search_rcb(p_fdb);
    p_rcb->rcb_ok_call = ncf__tmo_zebsearch;
    p_rcb->rcb_fail_call = ncf__tmo_zebsearch;
    ncf__ops->cancel_retry_timer(p_fdb);
    ncf_retry_t retry = {p_fdb, p_rcb, 0, 0};
    ncf__ops->schedule_retry(&retry);
}

extern "C" void ncf_hdl_rou_quo_gain(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return;
    ncf_event_data_t d;
    memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(d.p_fdb);
    if (p_fdb == nullptr || !ncf__is_fe(p_fdb))
        return;
    if (p_fdb->fdb_trsrch == ncf_unused || !ncf__started(p_fdb)) {
        ZEB_TRACE(NCF__SBS, "hdl_rou_quo_gain: facility %s, no search", p_fdb->fdb_f_name);
        return;
    }
    ncf_ndb_t *own = ncf_get_own_ndb();
    if (p_fdb->fdb_trsrch == ncf_waiting) {
        ncf_rcb_t *p_rcb = ncf__find_curzeb_rcb(p_fdb);
        if (p_rcb != nullptr) {
            rdm_unlink(p_fdb, p_rcb);
            if (!rdm_has_children(p_fdb, ncf_dt_rcb))
                ncf__ops->cancel_retry_timer(p_fdb);
        } else {
            p_rcb = ncf__new_search_rcb(p_fdb);
        }
        p_rcb->rcb_facb = ncf_get_fac(own, p_fdb);
        ncf__next_or_end(p_fdb, p_rcb);
        return;
    }
    ncf_adr_t own_id{};
    (void)ncf_get_node_id(own, &own_id);
    /* Leave every router we hold a link for, but the own. */
    std::vector<ncf_ndb_t *> held;
    for (ncf_fac_t *f = p_fdb->fdb_nlink; f != nullptr; f = f->fac_nlink)
        if ((f->fac_reasons & ncf_rsn_fetrlnk) != 0 && f->fac_ndb != nullptr)
            held.push_back(f->fac_ndb);
    for (ncf_ndb_t *r : held)
        ncf_scan_prefer_tr_list_resign(r, p_fdb, &own_id);
}

/* ---- dialogue ---------------------------------------------------------------------- */

extern "C" zeb_status_t ncf_hdl_new_quorate_tr_msg(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    /* The dialogue has checked that the message holds the 82-byte form. */
    if (p_ndb == nullptr || p_fdb == nullptr || msg == nullptr || !ncf__is_fe(p_fdb))
        return ZEB_STS_OK;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr || (p_fac->fac_tr & ncf_rol_cfg) == 0 ||
        ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0 && p_ndb != ncf_get_own_ndb())) {
        ZEB_TRACE(NCF__SBS, "hdl_new_quorate_tr_msg: from %s, no linked router of facility %s, ignored",
                  ncf__ndb_name(p_ndb), p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    if ((p_fac->fac_tr & ncf_rol_cur) == 0)
        return ZEB_STS_OK;
    ncf_adr_t id;
    memcpy(&id, static_cast<const uint8_t *>(msg) + offsetof(ncf_qtr_msg_t, qtr_traddr), sizeof id);
    ncf_scan_prefer_tr_list_resign(p_ndb, p_fdb, &id);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_hdl_fe_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *, uint32_t len, void *msg)
{
    if (p_ndb == nullptr || p_fdb == nullptr || msg == nullptr || len < sizeof(ncf_msg_hdr_t) ||
        static_cast<const ncf_msg_hdr_t *>(msg)->hdr_subtyp != ncf_k_fe_fer)
        return ZEB_STS_OK;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr || (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0 || (p_fac->fac_fe & ncf_rol_cfg) == 0 ||
        ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0 && p_ndb != ncf_get_own_ndb())) {
        ZEB_TRACE(NCF__SBS, "hdl_fe_resignation: from %s, no front end of facility %s here, ignored",
                  ncf__ndb_name(p_ndb), p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    if ((p_fac->fac_reasons & ncf_rsn_trfelnk) == 0)
        return ZEB_STS_OK;
    ncf_decr_reasons(ncf_ev_zeb_fe_gain, p_ndb, p_fac);
    /* A link that loses its last reason breaks, and its loss reports the
       front end. */
    if (p_ndb->ndb_reasons != 0)
        ncf_report_fac_feloss(p_ndb, p_fdb, p_fac);
    return ZEB_STS_OK;
}

/* ---- node lists --------------------------------------------------------------------- */

extern "C" zeb_status_t ncfzeb_AddToList(ncf_ndb_t *p_ndb, ncf_ndb_t ***list, uint32_t pos, uint32_t *capacity)
{
    if (list == nullptr || capacity == nullptr || pos == 0)
        return NCF_STS_W_BADPARAM;
    if (*list == nullptr)
        *capacity = 0;
    if (*capacity < pos) {
        uint32_t cap = *capacity == 0 ? 10u : *capacity * 2u;
        while (cap < pos)
            cap *= 2u;
        ncf_ndb_t **grown = static_cast<ncf_ndb_t **>(RDM_CALLOC(NCF__SBS, (size_t)cap * sizeof(ncf_ndb_t *)));
        if (grown == nullptr)
            return NCF_STS_E_SYSSRVERR;
        if (*list != nullptr) {
            memcpy(grown, *list, (size_t)(pos - 1 < *capacity ? pos - 1 : *capacity) * sizeof(ncf_ndb_t *));
            RDM_FREE(NCF__SBS, *list);
        }
        *list = grown;
        *capacity = cap;
    }
    (*list)[pos - 1] = p_ndb;
    return ZEB_STS_OK;
}

extern "C" void ncfzeb_FreeList(ncf_ndb_t **list)
{
    if (list != nullptr)
        RDM_FREE(NCF__SBS, list);
}

#ifdef ZEB_FAULT_INJECTION
extern "C" void ncf_trsrch_test_set_ops(const ncf_trsrch_ops_t *ops)
{
    ncf__ops = ops != nullptr ? ops : &ncf__real_ops;
}

extern "C" const ncf_trsrch_ops_t *ncf_trsrch_real_ops(void)
{
    return &ncf__real_ops;
}
#endif

/* No search and none of its counters: a facility that starts, or whose
   own front end goes. */
extern "C" void ncf_reset_router_search(ncf_fdb_t *p_fdb)
{
    ncf__forget_lost(p_fdb);
    p_fdb->fdb_trsrch = ncf_unused;
    p_fdb->fdb_cn_ncf_fe_state = 0;
    p_fdb->fdb_cn_ncf_fe_in_prog = nullptr;
    p_fdb->fdb_cn_ncf_fe_rjct_sts = 0;
    p_fdb->fdb_cn_ncf_fe_rjct_text = nullptr;
    p_fdb->fdb_cn_ncf_fe_searches = 0;
    p_fdb->fdb_cn_ncf_fe_quo_loss = 0;
    p_fdb->fdb_cn_ncf_fe_balance = 0;
}
