/* Facility roles and quorum masters: what quorum's decisions do to the
   node database.

   Quorum decides when the own router or back-end role of a facility gains
   or loses quorum, when a peer's link gains or loses its standing in that
   quorum, and when the own node becomes or stops being a master; it tells
   the routines here, which keep the marks in the facility block and the
   node-in-facility blocks, elect the masters, tell the routers about
   quorate routers and queue the configuration events.

   Every enable does nothing when its mark is set and every disable nothing
   when it is clear, so quorum may repeat a report.  The master is the
   configured, quorate node first in the facility's node list; the list is
   ascending by network id, so every node that sees the same quorate set
   elects the same master.

   A report for a role or node the facility no longer has (a role deletion
   racing quorum's own timers) is traced and ignored: it cannot stop the
   ACP. */
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

#include "knl/knl.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>

namespace {

constexpr uint32_t ncf__sbs = env_sbs_ncf;

/* Protocol versions whose routers take the full router list (subtype 30)
   instead of the single notice (subtype 26). */
constexpr uint32_t ncf__vers_list_lo = 30141000u;
constexpr uint32_t ncf__vers_list_hi = 30199999u;
/* 30200000 to this one take the single notice; later ones the list. */
constexpr uint32_t ncf__vers_single_hi = 30200999u;

const char *ncf__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<null>";
}

bool ncf__own_is(const ncf_fdb_t *p_fdb, uint32_t attr)
{
    return (p_fdb->fdb_attr & attr) != 0;
}

/* The block of a peer whose standing quorum reports. */
ncf_fac_t *ncf__peer_fac(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, const char *routine)
{
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        ZEB_TRACE(ncf__sbs, "%s: node %s has no block in facility %s, ignored", routine, ncf__ndb_name(p_ndb),
                  p_fdb->fdb_f_name);
    return p_fac;
}

ncf_ndb_t *ncf__fac_node(const ncf_fac_t *p_fac)
{
    return p_fac != nullptr ? p_fac->fac_ndb : nullptr;
}

/* Seconds from the own router's quorum gain to the new-router notice. */
uint32_t ncf__newtr_secs(void)
{
    return (uint32_t)env_atoi_getenv("NCF_NEWTR_NOTICE_SECS", 15, 1, 3600);
}

/* ---- router choice of a front end ---------------------------------------- */

/* Walks the routers in the router search's order of preference: the first
   configured one is the candidate unless the caller names a router; at the
   current router the front end leaves it if the candidate comes first. */
void ncf__reevaluate_router_choice(ncf_fdb_t *p_fdb, ncf_ndb_t *given)
{
    if ((p_fdb->fdb_attr & ncf_fdb_at_feshare) == 0)
        return;
    p_fdb->fdb_cn_ncf_fe_balance++;
    ncf_order_preferred_routers(p_fdb);
    const ncf_adr_t *cand = given != nullptr ? given->ndb_idp : nullptr;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = ncf_next_preferred_router(p_fdb, &ctx)) {
        if (cand == nullptr && (p_fac->fac_tr & ncf_rol_cfg) != 0 && p_fac->fac_ndb != nullptr)
            cand = p_fac->fac_ndb->ndb_idp;
        if ((p_fac->fac_tr & ncf_rol_cur) != 0) {
            if (cand != nullptr && p_fac->fac_ndb != nullptr)
                ncf_scan_prefer_tr_list_resign(p_fac->fac_ndb, p_fdb, cand);
            return;
        }
    }
}

/* Sends the front end's router list again to its current router. */
void ncffac__ResendTRList(ncf_fdb_t *p_fdb)
{
    if (p_fdb->fdb_trsrch == ncf_current) {
        uint32_t ctx = 0;
        while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
            if ((p_fac->fac_tr & ncf_rol_cur) != 0 && p_fac->fac_ndb != nullptr) {
                ncfzeb_SendTRListToTR(p_fac->fac_ndb, p_fdb);
                return;
            }
        }
    }
    ZEB_TRACE(ncf__sbs, "_TRConfigEvent() - no current TR in facility %s", p_fdb->fdb_f_name);
}

bool ncf__fe_not_tr(const ncf_fdb_t *p_fdb)
{
    return ncf__own_is(p_fdb, ncf_fdb_at_is_fe) && !ncf__own_is(p_fdb, ncf_fdb_at_is_zeb);
}

} // namespace

/* ---- counting ------------------------------------------------------------- */

extern "C" void ncffac_count_configured(ncf_fdb_t *p_fdb, uint32_t *fe, uint32_t *tr, uint32_t *be)
{
    uint32_t nfe = 0, ntr = 0, nbe = 0;
    if (p_fdb != nullptr) {
        for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
            nfe += (p_fac->fac_fe & ncf_rol_cfg) != 0;
            ntr += (p_fac->fac_tr & ncf_rol_cfg) != 0;
            nbe += (p_fac->fac_be & ncf_rol_cfg) != 0;
        }
        ZEB_TRACE(ncf__sbs, "There are %u frontends, %u routers, and %u backends configured in facility %s", nfe,
                  ntr, nbe, p_fdb->fdb_f_name);
    }
    if (fe != nullptr)
        *fe = nfe;
    if (tr != nullptr)
        *tr = ntr;
    if (be != nullptr)
        *be = nbe;
}

/* ---- master marks of the own node ------------------------------------------ */

extern "C" zeb_status_t ncf_enable_facility_master_be(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if (!ncf__own_is(p_fdb, ncf_fdb_at_is_be)) {
        ZEB_TRACE(ncf__sbs, "ncf_enable_facility_master_be: own node no back end of %s, ignored", p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    if ((p_fdb->fdb_status & ncf_fdb_st_qm_be) != 0)
        return ZEB_STS_OK;
    p_fdb->fdb_status |= ncf_fdb_st_qm_be;
    ERR_LOG(NCF_STS_I_STATUS_TEXT, "NCF_ENABLE_FACILITY_MASTER_BE - Node now BE quorum master");
    ncf_post_event(ncf_ev_fqm_enable, ncf_get_own_ndb(), p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_disable_facility_master_be(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if (!ncf__own_is(p_fdb, ncf_fdb_at_is_be) || (p_fdb->fdb_status & ncf_fdb_st_qm_be) == 0)
        return ZEB_STS_OK;
    p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_qm_be;
    ZEB_TRACE(ncf__sbs, "NCF_DISABLE_FACILITY_MASTER_BE - Node no longer BE qmaster ");
    ncf_post_event(ncf_ev_fqm_disable, ncf_get_own_ndb(), p_fdb);
    p_fdb->fdb_fetot = 0;
    p_fdb->fdb_trupd = 0;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
        p_fac->fac_fecnt = 0;
        p_fac->fac_fecdt = 0;
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_enable_facility_master_tr(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if (!ncf__own_is(p_fdb, ncf_fdb_at_is_zeb)) {
        ZEB_TRACE(ncf__sbs, "ncf_enable_facility_master_tr: own node no router of %s, ignored", p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    if ((p_fdb->fdb_status & ncf_fdb_st_qm_tr) != 0)
        return ZEB_STS_OK;
    p_fdb->fdb_status |= ncf_fdb_st_qm_tr;
    ERR_LOG(NCF_STS_I_STATUS_TEXT, "NCF_ENABLE_FACILITY_MASTER_TR - node now facility master router");
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_disable_facility_master_tr(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if (!ncf__own_is(p_fdb, ncf_fdb_at_is_zeb) || (p_fdb->fdb_status & ncf_fdb_st_qm_tr) == 0)
        return ZEB_STS_OK;
    p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_qm_tr;
    ZEB_TRACE(ncf__sbs, "NCF_DISABLE_FACILITY_MASTER_TR - Node no longer facility master router");
    return ZEB_STS_OK;
}

/* ---- quorum of the own roles ------------------------------------------------ */

extern "C" zeb_status_t ncf_enable_router_quorum(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if ((p_fdb->fdb_state & ncf_fdb_state_tr_qrt) != 0)
        return ZEB_STS_OK;
    p_fdb->fdb_state |= ncf_fdb_state_tr_qrt;
    ncf_ndb_t *own = ncf_get_own_ndb();
    ncf_post_event(ncf_ev_rou_quo_gain, own, p_fdb);
    p_fdb->fdb_fecdt = 1;
    p_fdb->fdb_fecnt = 0;
    ncf_fac_t *own_fac = ncf_get_fac(own, p_fdb);
    if (own_fac == nullptr)
        return ZEB_STS_OK;
    /* A gain after a loss replaces the notice of the earlier gain; the
       event of a timer that fired but is still queued is told apart by
       its id. */
    if (own_fac->fac_newtr_tmrid != 0)
        (void)tim_cancel_timer_id(own_fac->fac_newtr_tmrid);
    ncf_newtr_evt_t data{p_fdb->fdb_id, own->ndb_sequence, 0};
    (void)tim_set_timer(ncf__sbs, ncf_ev_new_tr, &data, sizeof data, ncf__newtr_secs(), &data.tmrid);
    own_fac->fac_newtr_tmrid = data.tmrid;
    p_fdb->fdb_cn_rfb_tr_timerset++;
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_disable_router_quorum(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if ((p_fdb->fdb_state & ncf_fdb_state_tr_qrt) == 0)
        return ZEB_STS_OK;
    p_fdb->fdb_state &= ~(uint32_t)ncf_fdb_state_tr_qrt;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink)
        p_fac->fac_be &= ~(uint32_t)ncf_rol_quorum;
    ncf_post_event(ncf_ev_rou_quo_loss, ncf_get_own_ndb(), p_fdb);
    p_fdb->fdb_fecdt = 0;
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_enable_tr_quorum(ncf_fdb_t *p_fdb)
{
    return ncf_enable_router_quorum(p_fdb);
}

extern "C" zeb_status_t ncf_disable_tr_quorum(ncf_fdb_t *p_fdb)
{
    return ncf_disable_router_quorum(p_fdb);
}

extern "C" zeb_status_t ncf_enable_be_quorum(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if ((p_fdb->fdb_state & ncf_fdb_state_be_qrt) != 0)
        return ZEB_STS_OK;
    p_fdb->fdb_state |= ncf_fdb_state_be_qrt;
    ncf_post_event(ncf_ev_be_quo_gain, ncf_get_own_ndb(), p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_disable_be_quorum(ncf_fdb_t *p_fdb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    ZEB_TRACE(ncf__sbs, "called");
    if ((p_fdb->fdb_state & ncf_fdb_state_be_qrt) == 0)
        return ZEB_STS_OK;
    p_fdb->fdb_state &= ~(uint32_t)ncf_fdb_state_be_qrt;
    p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_qm_be;
    p_fdb->fdb_fetot = 0;
    p_fdb->fdb_trtot = 0;
    p_fdb->fdb_trupd = 0;
    p_fdb->fdb_qmtr = nullptr;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
        /* No master router without quorate routers. */
        p_fac->fac_tr &= ~(uint32_t)(ncf_rol_quorum | ncf_rol_qmaster);
        p_fac->fac_fecnt = 0;
        p_fac->fac_fecdt = 0;
    }
    ncf_post_event(ncf_ev_be_quo_loss, ncf_get_own_ndb(), p_fdb);
    return ZEB_STS_OK;
}

/* ---- standing of the peers' links ------------------------------------------ */

extern "C" zeb_status_t ncf_enable_backend_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    ncf_fac_t *p_fac = ncf__peer_fac(p_fdb, p_ndb, "ncf_enable_backend_link");
    if (p_fac == nullptr || (p_fac->fac_be & ncf_rol_quorum) != 0)
        return ZEB_STS_OK;
    p_fac->fac_be |= ncf_rol_quorum;
    ncf_fac_t *was = p_fdb->fdb_qmbe;
    (void)ncf_check_for_new_fqm(p_fdb);
    if (p_fdb->fdb_qmbe != was && p_fdb->fdb_qmbe != nullptr)
        ncf_post_event(ncf_ev_zeb_fqm_gain, ncf__fac_node(p_fdb->fdb_qmbe), p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_disable_backend_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if ((p_fdb->fdb_status & ncf_fdb_st_started) == 0)
        return ZEB_STS_OK;
    ncf_fac_t *p_fac = ncf__peer_fac(p_fdb, p_ndb, "ncf_disable_backend_link");
    if (p_fac == nullptr || (p_fac->fac_be & ncf_rol_quorum) == 0)
        return ZEB_STS_OK;
    p_fac->fac_be &= ~(uint32_t)ncf_rol_quorum;
    ncf_fac_t *was = p_fdb->fdb_qmbe;
    if (was == nullptr)
        return ZEB_STS_OK;
    if (was == p_fac)
        ncf_post_event(ncf_ev_fqm_zeb_loss, p_ndb, p_fdb);
    (void)ncf_check_for_new_fqm(p_fdb);
    if (p_fdb->fdb_qmbe != was && p_fdb->fdb_qmbe != nullptr)
        ncf_post_event(ncf_ev_zeb_fqm_gain, ncf__fac_node(p_fdb->fdb_qmbe), p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_enable_router_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    ncf_fac_t *p_fac = ncf__peer_fac(p_fdb, p_ndb, "ncf_enable_router_link");
    if (p_fac == nullptr || (p_fac->fac_tr & ncf_rol_quorum) != 0)
        return ZEB_STS_OK;
    ZEB_TRACE(ncf__sbs, "TR quorate: facility %s, link %s", p_fdb->fdb_f_name, ncf__ndb_name(p_ndb));
    p_fac->fac_tr |= ncf_rol_quorum;
    p_fac->fac_fecdt = 1;
    p_fac->fac_fecnt = 0;
    p_fdb->fdb_trtot++;
    ncf__BroadcastNewTr(p_ndb, p_fdb, 0);
    ncf_fac_t *was = p_fdb->fdb_qmtr;
    (void)ncf_check_for_new_fqm(p_fdb);
    if (p_fdb->fdb_qmtr != was && p_fdb->fdb_qmtr != nullptr)
        ncf_post_event(ncf_ev_be_fqm_gain, ncf__fac_node(p_fdb->fdb_qmtr), p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_disable_router_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    KNL_ASSERT(p_fdb != nullptr && p_fdb->fdb_type == NCF_FDB_TYPE);
    if ((p_fdb->fdb_status & ncf_fdb_st_started) == 0)
        return ZEB_STS_OK;
    ncf_fac_t *p_fac = ncf__peer_fac(p_fdb, p_ndb, "ncf_disable_router_link");
    if (p_fac == nullptr || (p_fac->fac_tr & ncf_rol_quorum) == 0)
        return ZEB_STS_OK;
    p_fac->fac_tr &= ~(uint32_t)ncf_rol_quorum;
    if (p_fdb->fdb_trtot != 0)
        p_fdb->fdb_trtot--;
    ncf__BroadcastNewTr(p_ndb, p_fdb, 1);
    if ((p_fdb->fdb_status & ncf_fdb_st_qm_be) != 0) {
        p_fac->fac_fecnt = 0;
        p_fac->fac_fecdt = 0;
        if (p_fdb->fdb_trtot == 0)
            ncf_reevaluate_fe_load(p_fdb);
    }
    if (p_fdb->fdb_qmtr == p_fac) {
        ncf_fac_t *was = p_fdb->fdb_qmtr;
        (void)ncf_check_for_new_fqm(p_fdb);
        if (p_fdb->fdb_qmtr != was && p_fdb->fdb_qmtr != nullptr)
            ncf_post_event(ncf_ev_be_fqm_gain, ncf__fac_node(p_fdb->fdb_qmtr), p_fdb);
    }
    return ZEB_STS_OK;
}

/* ---- election -------------------------------------------------------------- */

namespace {

/* First block of the node list whose role (member) is configured and
   quorate; the old master loses rol_qmaster, the new one gets it. */
ncf_fac_t *ncf__elect(ncf_fdb_t *p_fdb, uint32_t ncf_fac_t::*role, ncf_fac_t *old)
{
    if (old != nullptr)
        old->*role &= ~(uint32_t)ncf_rol_qmaster;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
        if ((p_fac->*role & (ncf_rol_cfg | ncf_rol_quorum)) == (ncf_rol_cfg | ncf_rol_quorum)) {
            p_fac->*role |= ncf_rol_qmaster;
            return p_fac;
        }
    }
    return nullptr;
}

} // namespace

extern "C" zeb_status_t ncf_check_for_new_fqm(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return ZEB_STS_OK;
    if (ncf__own_is(p_fdb, ncf_fdb_at_is_zeb)) {
        p_fdb->fdb_qmbe = ncf__elect(p_fdb, &ncf_fac_t::fac_be, p_fdb->fdb_qmbe);
        ZEB_TRACE(ncf__sbs, "ncf_chk_for_new_fqm: Master BE: %s", ncf__ndb_name(ncf__fac_node(p_fdb->fdb_qmbe)));
    }
    if (ncf__own_is(p_fdb, ncf_fdb_at_is_be)) {
        p_fdb->fdb_qmtr = ncf__elect(p_fdb, &ncf_fac_t::fac_tr, p_fdb->fdb_qmtr);
        ZEB_TRACE(ncf__sbs, "ncf_chk_for_new_fqm: Master TR: %s", ncf__ndb_name(ncf__fac_node(p_fdb->fdb_qmtr)));
    }
    return ZEB_STS_OK;
}

/* ---- router notices (on a back end) ---------------------------------------- */

extern "C" int ncf_router_takes_list(uint32_t vers)
{
    return (vers >= ncf__vers_list_lo && vers <= ncf__vers_list_hi) || vers > ncf__vers_single_hi ? 1 : 0;
}

extern "C" void ncf__BroadcastNewTr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, int list_only)
{
    if (p_fdb == nullptr)
        return;
    ZEB_TRACE(ncf__sbs, "facility %s, link %s, %u", p_fdb->fdb_f_name, ncf__ndb_name(p_ndb), (unsigned)list_only);
    p_fdb->fdb_cn_rfb_be_qevents++;

    ncf_ndb_t **all = nullptr;
    uint32_t n = 0;
    if (!zeb_sts_ok(ncf_get_address_list_ex(ncf__sbs, p_fdb, NCF_KIND_QUORATE, NCF_SEL_BE_ROUTERS, 0, &all, &n)) ||
        n == 0) {
        ncf_free_address_list(ncf__sbs, all);
        return;
    }
    /* Two NULL-terminated groups: routers that take the list, and older
       ones that take the single notice. */
    auto **lists = static_cast<ncf_ndb_t **>(RDM_MALLOC(ncf__sbs, 2 * (size_t)(n + 1) * sizeof(ncf_ndb_t *)));
    ncf_ndb_t **to_list = lists, **to_single = lists + n + 1;
    uint32_t nl = 0, ns = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (ncf_router_takes_list(all[i]->ndb_vers))
            to_list[nl++] = all[i];
        else
            to_single[ns++] = all[i];
    }
    to_list[nl] = nullptr;
    to_single[ns] = nullptr;

    auto count = [p_fdb](zeb_status_t sts) {
        if (zeb_sts_ok(sts))
            p_fdb->fdb_cn_rfb_be_tr_qry++;
        else
            p_fdb->fdb_cn_rfb_be_tr_qryfail++;
    };

    if (!list_only && ns != 0 && p_ndb != nullptr && p_ndb->ndb_idp != nullptr) {
        ncf_nqr_msg_t nqr{};
        nqr.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_nqr};
        std::memcpy(&nqr.nqr_adr, p_ndb->ndb_idp, sizeof nqr.nqr_adr);
        count(ncf_dlg_query(ncf_qxt_trbcst, to_single, &nqr, sizeof nqr, nullptr, p_fdb, 548));
    }
    if (nl != 0) {
        uint32_t len = NCF_TRLST_SIZE(n);
        auto *msg = static_cast<uint8_t *>(RDM_CALLOC(ncf__sbs, len));
        msg[0] = NCF_MSG_TYPE;
        msg[1] = ncf_k_trlst;
        std::memcpy(msg + offsetof(ncf_trlst_msg_t, trlst_count), &n, sizeof n);
        for (uint32_t i = 0; i < n; i++)
            if (all[i]->ndb_idp != nullptr)
                std::memcpy(msg + NCF_TRLST_SIZE(i), all[i]->ndb_idp, sizeof(ncf_adr_t));
        ncfzeb__SwapTRListIds(msg, len, 1);
        count(ncf_dlg_query(ncf_qxt_trbcst, to_list, msg, len, nullptr, p_fdb, 550));
        RDM_FREE(ncf__sbs, msg);
    }
    RDM_FREE(ncf__sbs, lists);
    ncf_free_address_list(ncf__sbs, all);
}

/* ---- FE load balancing switch and router changes --------------------------- */

extern "C" void ncf_set_fe_load_balance(ncf_fdb_t *p_fdb, int on)
{
    if (p_fdb == nullptr)
        return;
    bool was = (p_fdb->fdb_attr & ncf_fdb_at_feshare) != 0;
    if (on)
        p_fdb->fdb_attr |= ncf_fdb_at_feshare;
    else
        p_fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_feshare;
    if (!was && on && ncf__fe_not_tr(p_fdb)) {
        ncf__reevaluate_router_choice(p_fdb, nullptr);
        ncffac__ResendTRList(p_fdb);
    }
}

extern "C" void ncf_hdl_tr_config_change(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return;
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(d.p_fdb);
    if (p_fdb == nullptr || !ncf_valid_ndb(d.p_ndb)) {
        ZEB_TRACE(ncf__sbs, "ncf_hdl_tr_config_change: event %u for a block that is gone", (unsigned)evtcod);
        return;
    }
    if (!ncf__fe_not_tr(p_fdb))
        return;
    ncf__reevaluate_router_choice(p_fdb, d.p_ndb);
    ncffac__ResendTRList(p_fdb);
}
