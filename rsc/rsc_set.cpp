// SET PARTITION on the back end: suspend and resume, recovery commands,
// shadowing, failover policy and priority; the pending commands whose
// answers come later.
//
// Every request gets exactly one answer: a closed message now, or, for a
// command that waits (a suspend, a shadow change), one from the pending
// command record when the engine or the routers report back, its timer
// fires, a resume cancels it or the partition goes.  Whichever finds the
// record answers and frees it; freeing cancels the timer.
#include "rsc/rsc_int.h"
#include "rsc/rsc_msg.h"

#include "api/api.h"
#include "crm/crm.h"
#include "knl/knl_ipc.h"
#include "knl/knl_n2id.h"
#include "knl/knl_user.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Routers from this version on answer a shadow change with a DCLSTS that
// completes the command.
constexpr uint32_t rsc__vers_shadow_ctl = 30210000u;
constexpr const char *rsc__obsolete_router_operator = "ZEB - obsolescent router version detected";

// The running number of suspend commands; each accepted suspend takes its
// own, so a timer matches exactly the command that set it.
uint32_t rsc__suspend_seq = 1;

#ifdef ZEB_FAULT_INJECTION
int rsc__test_requester_set = 0;
uint32_t rsc__test_requester_uid = 0;
int rsc__test_be_quorum = -1;
#endif

// Who asked, as this node knows it: the operator's name written to the log
// and stored with a pending command.
struct rsc__requester_t {
    uint32_t chan;
    uint32_t ipchdl;
    char user[KNL_USER_NAME_SIZE * 2];
};

// One item {code, value offset from the item table}.
struct rsc__item_t {
    uint32_t code;
    uint32_t off;
};

// The request as checked against its length.
struct rsc__request_t {
    const uint8_t *base;
    uint32_t len;
    uint32_t nr_sel;
    uint32_t nr_items;
};

uint32_t rsc__rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

rsc__item_t rsc__item(const rsc__request_t *r, uint32_t i)
{
    const uint8_t *p = r->base + RSC_SREQ_ITEMS + 8u * i;
    return {rsc__rd32(p), rsc__rd32(p + 4)};
}

// A 32-bit value of an item, or 0 when it does not lie in the request.
int rsc__item_u32(const rsc__request_t *r, const rsc__item_t &it, uint32_t *v)
{
    uint64_t at = (uint64_t)RSC_SREQ_ITEMS + it.off;
    if (at + 4 > r->len)
        return 0;
    *v = rsc__rd32(r->base + at);
    return 1;
}

// A text value of an item: terminated inside the request, else NULL.
const char *rsc__item_text(const rsc__request_t *r, const rsc__item_t &it)
{
    uint64_t at = (uint64_t)RSC_SREQ_ITEMS + it.off;
    if (at >= r->len)
        return nullptr;
    const void *nul = std::memchr(r->base + at, '\0', r->len - (uint32_t)at);
    return nul != nullptr ? reinterpret_cast<const char *>(r->base + at) : nullptr;
}

const char *rsc__fac(const rsc_ppb_t *ppb)
{
    return ppb->ppb_fdbptr != nullptr ? ppb->ppb_fdbptr->fdb_f_name : "";
}

void rsc__answer(uint32_t chan, uint32_t ipchdl, zeb_status_t sts)
{
    zeb_status_t s = api_send_closed_msg(chan, 0, ipchdl, nullptr, sts);
    if (!zeb_sts_ok(s))
        ZEB_TRACE(rsc__sbs, "answer %X to ipchdl %u chan %u not sent: %X", (unsigned)sts, (unsigned)ipchdl,
                  (unsigned)chan, (unsigned)s);
}

quo_role_quorum_state_t rsc__be_quorum(ncf_fdb_t *p_fdb)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__test_be_quorum >= 0)
        return (quo_role_quorum_state_t)rsc__test_be_quorum;
#endif
    return quo_get_backend_quorum_state(p_fdb);
}

// The version check takes roles as 0 front end, 1 router, 2 back end.
constexpr uint32_t rsc__vrole_tr = 1;
constexpr uint32_t rsc__vrole_be = 2;

int rsc__all_routers_at(ncf_fdb_t *p_fdb, uint32_t vers)
{
    return ncf_check_version_by_role(p_fdb, rsc__vrole_be, rsc__vrole_tr, vers, 0);
}

rsc_ppb_pend_t *rsc__next_pnd(rsc_ppb_t *ppb, uint32_t *ctx)
{
    return static_cast<rsc_ppb_pend_t *>(rdm_find(ppb, rsc_dt_ppb_pend, ctx));
}

// The first pending command of that operation, or NULL.
rsc_ppb_pend_t *rsc__find_pnd(rsc_ppb_t *ppb, uint32_t operation)
{
    uint32_t ctx = 0;
    while (rsc_ppb_pend_t *pnd = rsc__next_pnd(ppb, &ctx))
        if (pnd->pnd_operation == operation)
            return pnd;
    return nullptr;
}

// Answers every pending suspend of the partition with sts, counting each
// in *counter, logging log_sts (when not 0) with its operator's name; the
// records go.  Each round restarts the walk: freeing changes the list.
void rsc__end_pending_suspends(rsc_ppb_t *ppb, zeb_status_t sts, zeb_status_t log_sts, uint32_t *counter)
{
    for (;;) {
        rsc_ppb_pend_t *pnd = rsc__find_pnd(ppb, rsc_prt_suspend);
        if (pnd == nullptr)
            return;
        if (log_sts != 0)
            (void)ERR_LOG(log_sts, rsc__fac(ppb), ppb->ppb_name, pnd->pnd_loginname != nullptr ? pnd->pnd_loginname : "");
        rsc__answer(pnd->pnd_channel, pnd->pnd_ipchdl, sts);
        if (counter != nullptr)
            (*counter)++;
        rsc_free_pnd(pnd);
    }
}

// The facility and partition of an event that names them by id; NULL when
// either is gone or the krid no longer holds its slot.
rsc_ppb_t *rsc__event_ppb(const char *what, uint32_t fdb_id, rsc_krid_t krid)
{
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(fdb_id);
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    uint32_t slot = RSC_KRID_SLOT(krid);
    if (fad == nullptr || rsc_g.krid_table == nullptr || slot >= rsc_g.max_partition ||
        rsc_g.krid_table[slot] != krid) {
        ZEB_TRACE(rsc__sbs, "%s: facility %u or krid %08x gone, ignored", what, (unsigned)fdb_id, (unsigned)krid);
        return nullptr;
    }
    rsc_ppb_t *ppb = rsc__find_ppb_by_krid(fad, krid);
    if (ppb == nullptr)
        ZEB_TRACE(rsc__sbs, "%s: no partition of krid %08x, ignored", what, (unsigned)krid);
    return ppb;
}

/* ---- B. suspend ---- */

zeb_status_t rsc__SuspendPartition(const rsc__requester_t *rq, rsc_ppb_t *ppb, uint32_t timeout)
{
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    p_fdb->fdb_cn_rsc_prt_susp_cmds_recv++;
    zeb_status_t sts = crmbe_suspend_partition(p_fdb, ppb->ppb_krid);
    if (sts == CRM_STS_BENOMOSR) {
        // Nothing runs in the engine: suspended at once.
        ppb->ppb_tx_presentation_state = rsc_tx_suspended;
        return ZEB_STS_OK;
    }
    if (sts != ZEB_STS_OK)
        return sts;
    ppb->ppb_tx_presentation_state = rsc_tx_suspending;
    uint32_t seq = rsc__suspend_seq++;
    if (rsc__suspend_seq == 0)
        rsc__suspend_seq = 1;
    rsc_ppb_pend_t *pnd = rsc__CreatePendingCommand(ppb, rq->chan, rq->ipchdl, timeout, seq, rq->user,
                                                    rsc_prt_suspend);
    p_fdb->fdb_cn_rsc_prt_susp_cmds_acc++;
    if (timeout > 0) {
        rsc_suspend_timer_data_t d{p_fdb->fdb_id, ppb->ppb_krid, seq};
        (void)tim_set_timer(env_sbs_rsc, rsc_evt_prt_suspend_timeout, &d, sizeof d, timeout, &pnd->pnd_timer_id);
    }
    return ZEB_STS_WAITING;
}

/* ---- C. resume ---- */

zeb_status_t rsc__ResumePartition(const rsc__requester_t *rq, rsc_ppb_t *ppb)
{
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    p_fdb->fdb_cn_rsc_prt_resumed++;
    zeb_status_t sts = crmbe_resume_partition(p_fdb, ppb->ppb_krid);
    zeb_status_t result = ZEB_STS_PRTRESUME;
    if (sts == CRM_STS_BENOMOSR) {
        if (ppb->ppb_tx_presentation_state == rsc_tx_active)
            result = ZEB_STS_PRTNOTSUSP;
    } else if (sts != ZEB_STS_OK) {
        return sts;
    }
    rsc__end_pending_suspends(ppb, ZEB_STS_PRTSUSCAN, ZEB_STS_PRTSUSPCAN, &p_fdb->fdb_cn_rsc_prt_susp_cmds_can);
    (void)ERR_LOG(ZEB_STS_PRTRESUMED, rsc__fac(ppb), ppb->ppb_name, rq->user);
    ppb->ppb_tx_presentation_state = rsc_tx_active;
    return result;
}

/* ---- D. recover and exitwait ---- */

zeb_status_t rsc__SetPartitionRecovery(const rsc__requester_t *rq, rsc_ppb_t *ppb, uint32_t command)
{
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    rsc_krid_t krid = ppb->ppb_krid;
    // The partition may be run down by what follows: log first.
    if (command == rsc_prt_cmd_recover) {
        uint32_t s = ppb->ppb_pst;
        if (s != rsc_ps_active && s != rsc_ps_pri_act && s != rsc_ps_sec_act && s != rsc_ps_remember)
            return ZEB_STS_PRTRECSTATE;
        (void)ERR_LOG(ZEB_STS_PRTRSTRCVY, rsc__fac(ppb), ppb->ppb_name, rq->user);
        uint32_t ctx = 0;
        while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx)))
            std::memset(&t->tpsb_rvy_be, 0, sizeof t->tpsb_rvy_be);
        rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
        rsc_set_ppb_from_tpsbs(ppb);
        return ZEB_STS_PRTRSRTRCVY;
    }
    switch (ppb->ppb_pst) {
    case rsc_ps_lcl_rec_fail:
        (void)ERR_LOG(ZEB_STS_PRTLCLRECEXIT, rsc__fac(ppb), ppb->ppb_name, rq->user);
        rsc__update_ppb_state(ppb, rsc_ps_lcl_rec, nullptr);
        rscprtn_set_partition_warning(ppb, 1);
        rsc_rcvryincmpl(p_fdb, krid, nullptr);
        return ZEB_STS_PRTLCLRECEXT;
    case rsc_ps_shd_rec_fail:
        if (rsc__be_quorum(p_fdb) != quo_rqs_quorate)
            return ZEB_STS_PRTBENOQUO;
        (void)ERR_LOG(ZEB_STS_PRTSHDRECEXIT, rsc__fac(ppb), ppb->ppb_name, rq->user);
        rsc__update_ppb_state(ppb, rsc_ps_shd_rec, nullptr);
        ppb->ppb_ignore_rec = 1;
        rsc_rcvryincmpl(p_fdb, krid, nullptr);
        return ZEB_STS_PRTSHDRECEXT;
    default:
        return ZEB_STS_PRTNOTWAIT;
    }
}

/* ---- E. shadow on and off ---- */

zeb_status_t rsc__CSSCheckInitialState(rsc_ppb_t *ppb, uint32_t command)
{
    int on = (ppb->ppb_curflg & RSC_OPE_SHADOW) != 0;
    if ((command == rsc_prt_cmd_shadow && on) || (command == rsc_prt_cmd_noshadow && !on))
        return ZEB_STS_ALRDYINSTATE;
    uint32_t s = ppb->ppb_pst;
    if (command == rsc_prt_cmd_noshadow && s != rsc_ps_standby && s != rsc_ps_remember && s != rsc_ps_no_servers)
        return ZEB_STS_PRTMODRMBR;
    switch (s) {
    case rsc_ps_wt_tr_ok:
    case rsc_ps_wt_quorum:
        return ZEB_STS_WTTR;
    case rsc_ps_no_servers:
        if (command == rsc_prt_cmd_shadow)
            ppb->ppb_curflg |= RSC_OPE_SHADOW;
        else
            ppb->ppb_curflg &= ~RSC_OPE_SHADOW;
        return ZEB_STS_PRTSCOPE;
    case rsc_ps_rundown:
        return ZEB_STS_PRTRUNDOWN;
    default:
        return rsc__all_routers_at(ppb->ppb_fdbptr, RSC_MSG_POLICY_VERS) ? ZEB_STS_OK : ZEB_STS_TRNOTALL032;
    }
}

void rsc__PpbSendToRouters(rsc_ppb_t *ppb, uint32_t add_flags)
{
    uint32_t ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx)))
        rsc_send_dclsrv(ppb, t, add_flags);
}

zeb_status_t rsc__SetPartitionShadow(const rsc__requester_t *rq, rsc_ppb_t *ppb, uint32_t command)
{
    zeb_status_t sts = rsc__CSSCheckInitialState(ppb, command);
    if (sts != ZEB_STS_OK)
        return sts;
    int answered_by_routers = rsc__all_routers_at(ppb->ppb_fdbptr, rsc__vers_shadow_ctl);
    // A change already under way is refused before anything is sent: the
    // routers would otherwise act on a command reported as refused.
    if (answered_by_routers && rsc__find_pnd(ppb, rsc_prt_shadow_change) != nullptr)
        return ZEB_STS_PRTCMDACTV;
    rsc__PpbSendToRouters(ppb, command == rsc_prt_cmd_shadow ? RSC_DCLSRV_SHADOW_ON : RSC_DCLSRV_SHADOW_OFF);
    if (answered_by_routers) {
        (void)rsc__CreatePendingCommand(ppb, rq->chan, rq->ipchdl, 0, 0, rq->user, rsc_prt_shadow_change);
        return ZEB_STS_WAITING;
    }
    (void)ERR_LOG(command == rsc_prt_cmd_shadow ? ZEB_STS_PRTSHDON : ZEB_STS_PRTSHDOFF, rsc__fac(ppb), ppb->ppb_name,
                  rq->user);
    return ZEB_STS_OK;
}

/* ---- F. recovery retry limit ---- */

zeb_status_t rsc__SetPartitionRcvyRetry(rsc_ppb_t *ppb, uint32_t limit)
{
    zeb_status_t sts = crmbe_set_rcvy_retry_limit(ppb->ppb_fdbptr, ppb->ppb_krid, limit);
    if (sts != ZEB_STS_OK && sts != CRM_STS_BENOMOSR)
        return sts;
    ppb->ppb_rcvy_retry_count = limit;
    return ZEB_STS_OK;
}

/* ---- G. failover policy ---- */

zeb_status_t rsc__SetPartitionFailover(const rsc__requester_t *rq, rsc_fad_t *fad, rsc_ppb_t *ppb, uint32_t code)
{
    uint32_t policy = 0;
    zeb_status_t sts = rsc__FailoverPolicyFromCode(code, &policy);
    if (sts != ZEB_STS_OK)
        return sts;
    ncf_fdb_t *p_fdb = fad->fad_facid;
    if (ppb->ppb_pst == rsc_ps_no_servers) {
        ppb->ppb_failover_policy = policy;
        (void)ERR_LOG(ZEB_STS_PRTNEWFPOL, p_fdb->fdb_f_name, ppb->ppb_name, rsc_failover_policy_to_str(policy),
                      rq->user);
        return ZEB_STS_PRTNEWPOLWAIT;
    }
    if (ppb->ppb_pst == rsc_ps_rundown)
        return ZEB_STS_PRTRUNDOWN;
    if (!rsc__all_routers_at(p_fdb, RSC_MSG_POLICY_VERS) && policy != rsc_prt_pre_v32_compatibilty)
        return ZEB_STS_TRNOTALL032;
    // The routers take the policy and pass it on; the partition's own
    // policy changes when a router's DCLSTS brings it back.
    uint32_t len = 0;
    rsc_qrmmsg_dclsrv_t *d = rsc__build_dclsrv_msg(ppb, 0, &len);
    d->qrmmsg_header.failover_policy = (uint8_t)policy;
    uint32_t n = 0, ctx = 0;
    while (auto *t = static_cast<rsc_tpsb_t *>(rdm_find(ppb, rsc_dt_tpsb, &ctx))) {
        if (t->tpsb_ndbptr == nullptr)
            continue;
        d->qrmmsg_header.instance = n < 2 ? rsc_msg_set_pls_forward : rsc_msg_set_advice;
        d->dclsrv_rvy_be = t->tpsb_rvy_be;
        rsc__add_ppb_history(ppb, t == ppb->ppb_master_tpsb ? rsc_ppb_e_msg_out_master : rsc_ppb_e_msg_out_other, 0);
        ncf_ndb_t *to[2] = {t->tpsb_ndbptr, nullptr};
        rsc_send_qrmmsg(to, d, len, p_fdb);
        n++;
    }
    RDM_FREE(rsc__sbs, d);
    (void)ERR_LOG(ZEB_STS_PRTNEWFPOL, p_fdb->fdb_f_name, ppb->ppb_name, rsc_failover_policy_to_str(policy), rq->user);
    return ZEB_STS_PRTNEWFPOLS;
}

/* ---- H. priority from a node list ---- */

// The position (from 1) of the own node in the comma-separated list.
zeb_status_t rsc__CheckLocalNode(const char *list, uint32_t *position)
{
    std::string copy(list);
    uint32_t pos = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = copy.find(',', start);
        std::string name = copy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t b = name.find_first_not_of(" \t");
        size_t e = name.find_last_not_of(" \t");
        name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
        pos++;
        char bare[256];
        (void)ncf_get_name_type(name.c_str(), bare, sizeof bare);
        knl_net_full_id_t id;
        if (name.empty() || !zeb_sts_ok(knl_net_name_to_id(bare, &id))) {
            (void)ERR_LOG(ZEB_STS_NODNOTKNO, name.c_str());
            return ZEB_STS_PRTNODNOTDEF;
        }
        if (ncf_is_own_node_id(&id)) {
            *position = pos;
            return ZEB_STS_OK;
        }
        if (comma == std::string::npos)
            return ZEB_STS_PRTNODNOTLST;
        start = comma + 1;
    }
}

zeb_status_t rsc__SetPartitionPriority(const rsc__requester_t *rq, rsc_ppb_t *ppb, const char *list)
{
    if (!rsc__all_routers_at(ppb->ppb_fdbptr, RSC_MSG_POLICY_VERS))
        return ZEB_STS_TRNOTALL032;
    uint32_t position = 0;
    zeb_status_t sts = rsc__CheckLocalNode(list, &position);
    if (sts != ZEB_STS_OK)
        return sts;
    (void)rscprtn_revert_priority(ppb, 0);
    ppb->ppb_seq_nr = position;
    (void)ERR_LOG(ZEB_STS_PRTNEWPRI, rsc__fac(ppb), ppb->ppb_name, (unsigned)position, rq->user);
    if (ppb->ppb_pst == rsc_ps_no_servers)
        return ZEB_STS_PRTNEWPRIWAIT;
    if (ppb->ppb_pst == rsc_ps_rundown)
        return ZEB_STS_PRTRUNDOWN;
    rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, nullptr);
    rsc_set_ppb_from_tpsbs(ppb);
    return ZEB_STS_PRTNEWPRIO;
}

/* ---- A. the request ---- */

// An operation whose answer may come later must be the last operation of
// its request: the pending command answers the requester, so nothing may
// answer it again.
int rsc__defers(uint32_t code, uint32_t command)
{
    return code == rsc_set_item_command &&
           (command == rsc_prt_cmd_suspend || command == rsc_prt_cmd_shadow || command == rsc_prt_cmd_noshadow);
}

zeb_status_t rsc__ProcessSetPartition(const rsc__request_t *r, const rsc__requester_t *rq)
{
    if (r->nr_sel == 0)
        return ZEB_STS_NOSUCHFACILITY;
    const char *fac_name = nullptr;
    const char *prt_name = nullptr;
    for (uint32_t i = 0; i < r->nr_sel; i++) {
        rsc__item_t it = rsc__item(r, i);
        if (it.code == rsc_set_item_facility)
            fac_name = rsc__item_text(r, it);
        else if (it.code == rsc_set_item_partition)
            prt_name = rsc__item_text(r, it);
        else
            ZEB_TRACE(rsc__sbs, "unhandled select case: %d", (int)it.code);
    }
    if (fac_name == nullptr)
        return ZEB_STS_NOSUCHFACILITY;
    if (prt_name == nullptr)
        return ZEB_STS_NOSUCHPRTN;
    ncf_fdb_t *p_fdb = nullptr;
    zeb_status_t sts = ncf_get_fac_id(fac_name, &p_fdb);
    if (sts == ZEB_STS_NOSUCHFAC)
        return ZEB_STS_NOSUCHFACILITY;
    if (!zeb_sts_ok(sts))
        return sts;
    uint32_t attr = 0;
    if (!zeb_sts_ok(ncf_get_node_info(p_fdb, nullptr, nullptr, &attr, nullptr)) || !(attr & ncf_fdb_at_is_be))
        return ZEB_STS_PRTNOTBACKEND;
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    rsc_ppb_t *ppb = fad != nullptr ? rsc__FindPpbByName(fad, prt_name) : nullptr;
    if (ppb == nullptr)
        return ZEB_STS_NOSUCHPRTN;

    // The values first: a request with an unreadable value or a command
    // that would answer before a later one is refused before anything is
    // done.
    uint32_t timeout = 0, ops = 0, deferring = 0;
    for (uint32_t i = r->nr_sel; i < r->nr_items; i++) {
        rsc__item_t it = rsc__item(r, i);
        uint32_t v = 0;
        int ok = 1;
        switch (it.code) {
        case rsc_set_item_timeout:
            if (!rsc__item_u32(r, it, &timeout)) {
                ZEB_TRACE(rsc__sbs, "set item %u: value outside the request", (unsigned)it.code);
                return ZEB_STS_PRTBADCMD;
            }
            continue;
        case rsc_set_item_command:
        case rsc_set_item_retry_limit:
        case rsc_set_item_policy:
            ok = rsc__item_u32(r, it, &v);
            break;
        case rsc_set_item_node_list:
            ok = rsc__item_text(r, it) != nullptr;
            break;
        default:
            break;
        }
        if (!ok) {
            ZEB_TRACE(rsc__sbs, "set item %u: value outside the request", (unsigned)it.code);
            return ZEB_STS_PRTBADCMD;
        }
        if (deferring) {
            ZEB_TRACE(rsc__sbs, "set item %u follows a command answered later: refused", (unsigned)it.code);
            return ZEB_STS_PRTBADCMD;
        }
        deferring = rsc__defers(it.code, v);
        ops++;
    }
    if (ops == 0)
        return ZEB_STS_PRTBADCMD;

    // In order; the first failure ends the request and is its answer
    // (later items are not run, so nothing is done past what is reported).
    const rsc_krid_t krid = ppb->ppb_krid;
    zeb_status_t result = ZEB_STS_OK;
    for (uint32_t i = r->nr_sel; i < r->nr_items; i++) {
        rsc__item_t it = rsc__item(r, i);
        uint32_t v = 0;
        switch (it.code) {
        case rsc_set_item_timeout:
            continue;
        case rsc_set_item_command:
            (void)rsc__item_u32(r, it, &v);
            switch (v) {
            case rsc_prt_cmd_suspend:
                result = rsc__SuspendPartition(rq, ppb, timeout);
                break;
            case rsc_prt_cmd_resume:
                result = rsc__ResumePartition(rq, ppb);
                break;
            case rsc_prt_cmd_recover:
            case rsc_prt_cmd_exitwait:
                result = rsc__SetPartitionRecovery(rq, ppb, v);
                break;
            case rsc_prt_cmd_shadow:
            case rsc_prt_cmd_noshadow:
                result = rsc__SetPartitionShadow(rq, ppb, v);
                break;
            default:
                ZEB_TRACE(rsc__sbs, "unhandled state case: %d", (int)v);
                result = ZEB_STS_PRTBADCMD;
                break;
            }
            break;
        case rsc_set_item_retry_limit:
            (void)rsc__item_u32(r, it, &v);
            result = rsc__SetPartitionRcvyRetry(ppb, v);
            break;
        case rsc_set_item_policy:
            (void)rsc__item_u32(r, it, &v);
            result = rsc__SetPartitionFailover(rq, fad, ppb, v);
            break;
        case rsc_set_item_node_list:
            result = rsc__SetPartitionPriority(rq, ppb, rsc__item_text(r, it));
            break;
        default:
            ZEB_TRACE(rsc__sbs, "unhandled set case: %d", (int)it.code);
            result = ZEB_STS_PRTBADCMD;
            break;
        }
        if (zeb_sts_failed(result))
            return result;
        // An operation may have run the partition down (recover, priority):
        // found again by its krid, never read through the old pointer.
        ppb = rsc__find_ppb_by_krid(fad, krid);
        if (ppb == nullptr)
            return result;
    }
    return result;
}

// The requester's user as the local link knows it.
int rsc__peer_user(uint32_t ipchdl, uint32_t *uid, int32_t *pid)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__test_requester_set) {
        *uid = rsc__test_requester_uid;
        *pid = 0;
        return 1;
    }
#endif
    return knl_ipc_peer_identity((int32_t)ipchdl, uid, pid);
}

} // namespace

/* ---- pending commands ---- */

rsc_ppb_pend_t *rsc__CreatePendingCommand(rsc_ppb_t *ppb, uint32_t chan, uint32_t ipchdl, uint32_t timeout,
                                          uint32_t sequence, const char *operator_name, uint32_t operation)
{
    auto *pnd = static_cast<rsc_ppb_pend_t *>(RDM_CREATE(rsc__sbs, ppb, rsc_dt_ppb_pend));
    std::memset(pnd, 0, sizeof *pnd);
    pnd->pnd_channel = chan;
    pnd->pnd_ipchdl = ipchdl;
    pnd->pnd_timeout_secs = timeout;
    pnd->pnd_sequence = sequence;
    pnd->pnd_krid = ppb->ppb_krid;
    pnd->pnd_operation = operation;
    const char *name = operator_name != nullptr ? operator_name : "";
    size_t n = std::strlen(name) + 1;
    pnd->pnd_loginname = static_cast<char *>(RDM_MALLOC(rsc__sbs, n));
    std::memcpy(pnd->pnd_loginname, name, n);
    return pnd;
}

void rsc_free_pnd(rsc_ppb_pend_t *pnd)
{
    if (pnd == nullptr)
        return;
    if (pnd->pnd_timer_id != 0)
        (void)tim_cancel_timer_id(pnd->pnd_timer_id);
    if (pnd->pnd_loginname != nullptr)
        RDM_FREE(rsc__sbs, pnd->pnd_loginname);
    RDM_DELETE(rsc__sbs, pnd);
}

void rsc__CompletePartitionCommand(rsc_ppb_t *ppb, uint32_t operation, zeb_status_t sts)
{
    if (ppb == nullptr)
        return;
    rsc_ppb_pend_t *pnd = rsc__find_pnd(ppb, operation);
    if (pnd == nullptr)
        return;
    ZEB_TRACE(rsc__sbs, "Completing partition command, type %d, status %d", (int)operation, (int)sts);
    rsc__answer(pnd->pnd_channel, pnd->pnd_ipchdl, sts);
    rsc_free_pnd(pnd);
}

static zeb_status_t rsc__shadow_change_status(zeb_status_t dclsts)
{
    switch ((uint32_t)dclsts) {
    case (uint32_t)ZEB_STS_OK:
    case (uint32_t)ZEB_STS_SRVDCLSBY:
        return 0;
    case (uint32_t)RSC_STS_SHADOW_ON:
    case (uint32_t)RSC_STS_SHADOW_OFF:
    case (uint32_t)RSC_STS_STANDBY_SHADOW_ON:
    case (uint32_t)RSC_STS_STANDBY_SHADOW_OFF:
        return ZEB_STS_OK;
    case (uint32_t)RSC_STS_SHDCHG_OLDVER:
        return ZEB_STS_BENOTALL032;
    case (uint32_t)RSC_STS_SHDCHG_NOREMEMBER:
        return ZEB_STS_PRTMODRMBR;
    default:
        ZEB_TRACE(rsc__sbs, "unknown status: %d", (int)dclsts);
        return dclsts;
    }
}

void rsc__complete_shadow_change(rsc_ppb_t *ppb, zeb_status_t dclsts)
{
    zeb_status_t sts = rsc__shadow_change_status(dclsts);
    if (sts != 0)
        rsc__CompletePartitionCommand(ppb, rsc_prt_shadow_change, sts);
}

void rsc__end_shadow_changes_no_tr(rsc_ppb_t *ppb)
{
    // Only routers answer a shadow change: with none left the requester
    // would wait for ever.  Each round restarts the walk: freeing changes
    // the list.
    while (rsc_ppb_pend_t *pnd = rsc__find_pnd(ppb, rsc_prt_shadow_change)) {
        ZEB_TRACE(rsc__sbs, "Terminating show state change command - no TR left");
        rsc__answer(pnd->pnd_channel, pnd->pnd_ipchdl, ZEB_STS_PRTNOTR);
        rsc_free_pnd(pnd);
    }
}

/* ---- the engine's completion and the suspend timer ---- */

void rsc_PrtSuspended(uint32_t, uint32_t, void *data, uint32_t len)
{
    crm_prt_suspended_t d;
    if (data == nullptr || len < sizeof d) {
        ZEB_TRACE(rsc__sbs, "rsc_PrtSuspended: %u bytes of data, dropped", (unsigned)len);
        return;
    }
    std::memcpy(&d, data, sizeof d);
    rsc_ppb_t *ppb = rsc__event_ppb("rsc_PrtSuspended", d.fdb_id, d.krid);
    if (ppb == nullptr)
        return;
    // A completion after a time-out or a resume put the partition back to
    // active is stale: the engine was told to resume since.
    if (ppb->ppb_tx_presentation_state != rsc_tx_suspending) {
        ZEB_TRACE(rsc__sbs, "rsc_PrtSuspended: partition %s not suspending, ignored", ppb->ppb_name);
        return;
    }
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    p_fdb->fdb_cn_rsc_prt_suspended++;
    ppb->ppb_tx_presentation_state = rsc_tx_suspended;
    int logged = 0;
    for (;;) {
        rsc_ppb_pend_t *pnd = rsc__find_pnd(ppb, rsc_prt_suspend);
        if (pnd == nullptr)
            break;
        if (!logged)
            (void)ERR_LOG(ZEB_STS_PRTSUSPEND, rsc__fac(ppb), ppb->ppb_name,
                          pnd->pnd_loginname != nullptr ? pnd->pnd_loginname : "");
        logged = 1;
        rsc__answer(pnd->pnd_channel, pnd->pnd_ipchdl, ZEB_STS_PRTSUSPENDED);
        p_fdb->fdb_cn_rsc_prt_susp_cmds_comp++;
        rsc_free_pnd(pnd);
    }
}

void rsc_PrtSuspendTimeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    rsc_suspend_timer_data_t d;
    if (data == nullptr || len < sizeof d) {
        ZEB_TRACE(rsc__sbs, "rsc_PrtSuspendTimeout: %u bytes of data, dropped", (unsigned)len);
        return;
    }
    std::memcpy(&d, data, sizeof d);
    rsc_ppb_t *ppb = rsc__event_ppb("rsc_PrtSuspendTimeout", d.fdb_id, d.krid);
    if (ppb == nullptr)
        return;
    uint32_t ctx = 0;
    rsc_ppb_pend_t *pnd = nullptr;
    while ((pnd = rsc__next_pnd(ppb, &ctx)) != nullptr)
        if (pnd->pnd_operation == rsc_prt_suspend && pnd->pnd_sequence == d.sequence)
            break;
    // The command was answered already: its timer must not resume what
    // another command may have suspended since.
    if (pnd == nullptr) {
        ZEB_TRACE(rsc__sbs, "suspend timer %u of partition %s: no command, ignored", (unsigned)d.sequence,
                  ppb->ppb_name);
        return;
    }
    ncf_fdb_t *p_fdb = ppb->ppb_fdbptr;
    (void)ERR_LOG(ZEB_STS_PRTSUSPTMO, rsc__fac(ppb), ppb->ppb_name,
                  pnd->pnd_loginname != nullptr ? pnd->pnd_loginname : "", (int)pnd->pnd_timeout_secs);
    rsc__answer(pnd->pnd_channel, pnd->pnd_ipchdl, ZEB_STS_PRTSUSTMO);
    pnd->pnd_timer_id = 0; // fired
    rsc_free_pnd(pnd);
    p_fdb->fdb_cn_rsc_prt_susp_cmds_tmo++;
    // Presentation goes back to active for every suspend of the partition:
    // the others would otherwise wait on a partition that is not suspending.
    rsc__end_pending_suspends(ppb, ZEB_STS_PRTSUSTMO, 0, &p_fdb->fdb_cn_rsc_prt_susp_cmds_tmo);
    zeb_status_t sts = crmbe_resume_partition(p_fdb, ppb->ppb_krid);
    if (!zeb_sts_ok(sts) && sts != CRM_STS_BENOMOSR)
        ZEB_TRACE(rsc__sbs, "resume after suspend time-out of %s: %X", ppb->ppb_name, (unsigned)sts);
    ppb->ppb_tx_presentation_state = rsc_tx_active;
}

/* ---- entries ---- */

zeb_status_t rsc__FailoverPolicyFromCode(uint32_t code, uint32_t *policy)
{
    switch (code) {
    case rsc_prt_fail_to_standby:
    case rsc_prt_fail_to_shadow:
    case rsc_prt_pre_v32_compatibilty:
        *policy = code;
        return ZEB_STS_OK;
    default:
        return ZEB_STS_PRTBADFPOL;
    }
}

void rsc__SetFacilityFailover(uint32_t policy, rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "Setting facility %s failover policy to %s", rsc_fac_name(fad->fad_facid),
              rsc_failover_policy_to_str(policy));
    rsc__requester_t rq{};
    std::snprintf(rq.user, sizeof rq.user, "%s", rsc__obsolete_router_operator);
    uint32_t ctx = 0;
    while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &ctx)) {
        zeb_status_t sts = rsc__SetPartitionFailover(&rq, fad, ppb, policy);
        ZEB_TRACE(rsc__sbs, "failover policy of %s: %X", ppb->ppb_name, (unsigned)sts);
    }
}

void rsc_api_set_partition(const void *request, uint32_t len)
{
    const auto *base = static_cast<const uint8_t *>(request);
    if (base == nullptr || len < RSC_SREQ_ITEMS) {
        ZEB_TRACE(rsc__sbs, "SET PARTITION request of %u bytes dropped", (unsigned)len);
        return;
    }
    rsc__requester_t rq{};
    rq.chan = rsc__rd32(base + RSC_SREQ_CHAN);
    rq.ipchdl = rsc__rd32(base + RSC_SREQ_IPCHDL);
    rsc__request_t r{base, len, rsc__rd32(base + RSC_SREQ_NR_SEL), rsc__rd32(base + RSC_SREQ_NR_ITEMS)};

    zeb_status_t sts = rsc_set_check_requester(rq.ipchdl, "SET PARTITION", rq.user, sizeof rq.user);
    if (sts != ZEB_STS_OK) {
        // refused: answered below
    } else if (r.nr_items > (len - RSC_SREQ_ITEMS) / 8u || r.nr_sel > r.nr_items) {
        ZEB_TRACE(rsc__sbs, "SET PARTITION: %u items (%u selectors) in %u bytes, refused", (unsigned)r.nr_items,
                  (unsigned)r.nr_sel, (unsigned)len);
        sts = ZEB_STS_PRTBADCMD;
    } else {
        sts = rsc__ProcessSetPartition(&r, &rq);
    }
    if (sts != ZEB_STS_WAITING)
        rsc__answer(rq.chan, rq.ipchdl, sts);
}

void rsc_api_set_request(uint32_t, uint32_t, void *data, uint32_t len)
{
    const auto *base = static_cast<const uint8_t *>(data);
    if (base == nullptr || len < RSC_SREQ_ITEMS) {
        ZEB_TRACE(rsc__sbs, "set request of %u bytes dropped", (unsigned)len);
        return;
    }
    uint32_t object = rsc__rd32(base + RSC_SREQ_OBJECT);
    if (object == RSC_SREQ_OBJECT_PARTITION) {
        rsc_api_set_partition(data, len);
        return;
    }
    const uint32_t chan = rsc__rd32(base + RSC_SREQ_CHAN);
    const uint32_t ipchdl = rsc__rd32(base + RSC_SREQ_IPCHDL);
    if (object == RSC_SREQ_OBJECT_TRANSACTION) {
        // Changing a transaction's journal state is an operator's business
        // as much as a partition's: the same check of the link's user.
        char user[KNL_USER_NAME_SIZE * 2];
        zeb_status_t sts = rsc_set_check_requester(ipchdl, "SET TRANSACTION", user, sizeof user);
        if (sts != ZEB_STS_OK)
            rsc__answer(chan, ipchdl, sts);
        else
            crm_set_transaction(data, len, user);
        return;
    }
    ZEB_TRACE(rsc__sbs, "set request for object %u refused", (unsigned)object);
    rsc__answer(chan, ipchdl, ZEB_STS_INVOBJCT);
}

zeb_status_t rsc_set_check_requester(uint32_t ipchdl, const char *what, char *user, uint32_t size)
{
    uint32_t uid = 0;
    int32_t pid = 0;
    if (size != 0)
        user[0] = '\0';
    // The user of the link the request came over decides, and is the name
    // in the log; the name inside the request is the application's say-so.
    if (!rsc__peer_user(ipchdl, &uid, &pid)) {
        ZEB_TRACE(rsc__sbs, "%s from ipchdl %u: requester not known, refused", what, (unsigned)ipchdl);
        return ZEB_STS_NFW;
    }
    knl_get_user_name(uid, user, size);
    if (knl_get_user_privilege(uid, pid) < knl_priv_operator) {
        ZEB_TRACE(rsc__sbs, "%s refused: user %s has no operator privilege", what, user);
        return ZEB_STS_NFW;
    }
    return ZEB_STS_OK;
}

void rsc_set_define_types(void)
{
    static const char *const oper[] = {"E(rsc_prt_undefined,rsc_prt_suspend,rsc_prt_shadow_change)", ""};
    ddc_define_ds("rsc_ppb_oper_t", rsc_dt_ppb_oper, 4, 4, 0, nullptr, "", oper);
    static const char *const pend[] = {
        "%ULpnd_channel%ULpnd_ipchdl%ULpnd_timeout_secs%ULpnd_timer_id%ULpnd_sequence%C*pnd_loginname"
        "%O(rsc_krid_t)pnd_krid%E(rsc_prt_undefined,rsc_prt_suspend,rsc_prt_shadow_change)pnd_operation",
        ""};
    ddc_define_ds("rsc_ppb_pend_t", rsc_dt_ppb_pend, sizeof(rsc_ppb_pend_t), alignof(rsc_ppb_pend_t), 0, nullptr, "",
                  pend);
}

#ifdef ZEB_FAULT_INJECTION
void rsc_test_set_requester(int known, uint32_t uid)
{
    rsc__test_requester_set = known;
    rsc__test_requester_uid = uid;
}

void rsc_test_set_set_be_quorum(int state)
{
    rsc__test_be_quorum = state;
}
#endif

// The requester's user as the local link knows it, for the other
// subsystems that check a requester's privilege themselves.
int rsc_peer_user(uint32_t ipchdl, uint32_t *uid, int32_t *pid)
{
    return rsc__peer_user(ipchdl, uid, pid);
}
