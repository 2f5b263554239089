// The engine's reactions to links, facilities and roles coming and going:
// one listener per role (front end, router, back end) for the events of the
// node network, and the router's listener of a lost key range.  Each walks
// its role's blocks of the facility concerned and detaches them from the
// lost node, aborts them, marks them uncertain, asks for a replay or a vote,
// or deletes them.  The walks go on from the next block when the current
// one is deleted (the record iteration allows that).
//
// Also here: the node lists of a facility the engine sends to, their
// diagnostic, and the forget windows: the front end stops replaying a
// transaction before the router forgets it, and a back end remembers a
// commit at least as long as the router may still replay it, so a late
// replay can never run a committed transaction again.
#include "crm/crm_int.h"

#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstring>

namespace {

// The router's periodic forget check runs once per process.
bool crm__forget_check_started;
// The longest node list fetched so far: the next fetch allocates once.
uint32_t crm__gal_size_hint;

bool crm__own(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb == ncf_get_own_ndb();
}

// The event's data, revalidated: the facility (NULL: nothing to do) and the
// node (NULL when there is none or it went).
ncf_fdb_t *crm__event_data(void *data, uint32_t len, ncf_ndb_t **p_ndb)
{
    *p_ndb = nullptr;
    if (data == nullptr || len < sizeof(ncf_event_data_t)) {
        crm_anomaly("network event with %u bytes of data", (unsigned)len);
        return nullptr;
    }
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = d.p_fdb != nullptr ? ncf_recheck_fdb(d.p_fdb) : nullptr;
    if (p_fdb == nullptr)
        return nullptr;
    if (d.p_ndb != nullptr && ncf_valid_ndb(d.p_ndb))
        *p_ndb = d.p_ndb;
    p_fdb->fdb_cn_crm_ncf_events_rcvd++;
    return p_fdb;
}

const char *crm__evname(uint32_t evtcod)
{
    return evtcod < NCF_EV_COUNT ? ncf_ev_names[evtcod] : "?";
}

template <typename T>
T *crm__next(void *parent, int32_t dtype, uint32_t *ctx)
{
    return static_cast<T *>(rdm_find(parent, dtype, ctx));
}

// Seconds since the transaction began (0 for a start in the future).
int64_t crm__age_secs(const tim_timblk_t *start)
{
    tim_timblk_t now;
    int64_t age = tim_get_current_time(&now) - tim_timblk_secs(start);
    return age > 0 ? age : 0;
}

/* ---- front end ---- */

void crm__fe_abort_all(ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    while (auto *fetb = crm__next<crm_fe_tx_block>(nullptr, crm_dt_fe_tx_block, &ctx))
        if (fetb->fac_id == p_fdb)
            crmfe_abort_tx(fetb, ZEB_STS_FATAL(ZEB_STS_NOCURROU), 0, 0);
}

/* ---- router ---- */

void crm__tr_delete_all(ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    while (auto *trtb = crm__next<crm_tr_tx_block>(nullptr, crm_dt_tr_tx_block, &ctx))
        if (trtb->fac_id == p_fdb)
            crmtr_delete_trtb(trtb);
}

void crm__tr_fe_lost(ncf_fdb_t *p_fdb, ncf_ndb_t *lost)
{
    bool no_local_be = (p_fdb->fdb_attr & (ncf_fdb_at_tr_call_out | ncf_fdb_at_is_be)) == 0;
    uint32_t ctx = 0;
    while (auto *trtb = crm__next<crm_tr_tx_block>(nullptr, crm_dt_tr_tx_block, &ctx)) {
        if (trtb->fac_id != p_fdb || trtb->fe_ndbptr != lost)
            continue;
        // The front end already has the outcome, or it is this node and the
        // outcome is on its way through the local loop.
        bool keep = trtb->fe_notified == crm_tfn_received || (crm__own(lost) && trtb->fe_notified == crm_tfn_sent);
        if (!keep) {
            trtb->fe_ndbptr = nullptr;
            if (trtb->fe_notified == crm_tfn_sent)
                trtb->fe_notified = crm_tfn_notsent;
            if (trtb->replay_reqd)
                trtb->crp_in_prg = ZEB_TRUE;
        }
        // A branch of a foreign transaction manager: the front end is also
        // a participant (its BLE), whose vote may now be unreachable.
        if (trtb->xid_data_ptr != nullptr && no_local_be) {
            uint32_t bctx = 0;
            while (auto *ble = crm__next<crm_be_list_entry>(trtb, crm_dt_be_list_entry, &bctx)) {
                if (ble->be_ndbptr != lost)
                    continue;
                ble->be_ndbptr = nullptr;
                if (ble->be_state == zeb_tx_jnl_voted || ble->be_state == zeb_tx_jnl_prepare)
                    trtb->uncertain = ZEB_TRUE;
                break;
            }
        }
    }
}

void crm__tr_be_lost(ncf_fdb_t *p_fdb, ncf_ndb_t *lost)
{
    uint32_t ctx = 0;
    while (auto *trtb = crm__next<crm_tr_tx_block>(nullptr, crm_dt_tr_tx_block, &ctx)) {
        if (trtb->fac_id != p_fdb)
            continue;
        bool deleted = false;
        uint32_t bctx = 0;
        while (auto *ble = crm__next<crm_be_list_entry>(trtb, crm_dt_be_list_entry, &bctx)) {
            if (ble->be_ndbptr != lost)
                continue;
            ble->be_ndbptr = nullptr;
            if (ble->be_state == zeb_tx_jnl_sending) {
                // Its messages may not have arrived: the front end replays them.
                RDM_DELETE(crm__sbs, ble);
                deleted = true;
            } else if (ble->be_state == zeb_tx_jnl_voted) {
                trtb->uncertain = ZEB_TRUE;
            }
            if (trtb->nr_tx_enqs != 0)
                trtb->uncertain = ZEB_TRUE;
        }
        if (deleted)
            crmtr_request_replay(trtb);
    }
}

void crm__tr_be_gained(ncf_fdb_t *p_fdb, ncf_ndb_t *gained)
{
    uint32_t ctx = 0;
    while (auto *trtb = crm__next<crm_tr_tx_block>(nullptr, crm_dt_tr_tx_block, &ctx)) {
        if (trtb->fac_id != p_fdb || !trtb->crp_in_prg)
            continue;
        crm_vreq_msg_template_t v = trtb->vreq;
        v.msg.hdr.code = crm_be_vreq_from_tr;
        v.msg.hdr.invocation = crm_recovery;
        v.msg.hdr.txdx = trtb->tb_txdx;
        v.msg.hdr.rsnsts = trtb->rsnsts;
        v.msg.hdr.uncertain = trtb->uncertain ? 1 : 0;
        v.msg.data.nr_tx_enqs = trtb->nr_tx_enqs;
        uint32_t xid = 0;
        const crm_vreq_msg_data_t &d = v.msg.data;
        if (d.xid_formatid != -1 && d.xid_gtrid_len >= 0 && d.xid_bqual_len >= 0 &&
            (uint32_t)d.xid_gtrid_len + (uint32_t)d.xid_bqual_len <= CRM_XID_MAX)
            xid = (uint32_t)d.xid_gtrid_len + (uint32_t)d.xid_bqual_len;
        else if (d.xid_formatid != -1) {
            // A kept request with impossible lengths goes without its XID.
            crm_anomaly("kept vote request with XID lengths %d/%d", (int)d.xid_gtrid_len, (int)d.xid_bqual_len);
            v.msg.data.xid_formatid = -1;
            v.msg.data.xid_gtrid_len = v.msg.data.xid_bqual_len = 0;
        }
        (void)crm_send_query_to_node(p_fdb, &v, (uint32_t)sizeof v.msg + xid, gained);
    }
}

/* ---- back end ---- */

bool crm__betb_has_children(crm_be_tx_block *betb)
{
    return crm_count_children(betb, crm_dt_tx_kr_block) != 0 || crm_count_children(betb, crm_dt_tr_block) != 0;
}

// A TKB that a server works on and has not voted for (an accept with
// forget counts as voted).
bool crm__unvoted_at_server(const crm_tx_kr_block *tkb)
{
    return tkb->invocation != crm_recovery && tkb->jnl_state == zeb_tx_jnl_sending && !tkb->accept_forget &&
           (tkb->sr_state == crm_tks_deq || tkb->sr_state == crm_tks_vreq);
}

void crm__be_tr_lost(ncf_fdb_t *p_fdb, ncf_ndb_t *lost)
{
    uint32_t ctx = 0;
    while (auto *betb = crm__next<crm_be_tx_block>(nullptr, crm_dt_be_tx_block, &ctx)) {
        if (betb->fac_id != p_fdb || betb->tr_ndbptr != lost)
            continue;
        betb->tr_ndbptr = nullptr;
        // Only the lost router knew the transaction unless the back end
        // already spoke of it to the others (a vote request or votes to
        // every router).
        const bool only_router = !betb->crp_in_prg;
        if (betb->state != crm_bts_abort) {
            uint32_t tctx = 0;
            while (auto *tkb = crm__next<crm_tx_kr_block>(betb, crm_dt_tx_kr_block, &tctx)) {
                if (tkb->all_enqs_rcvd)
                    continue;
                if (tkb->sr_state == crm_tks_wait && tkb->invocation != crm_recovery) {
                    // Not all of it came and no server has seen it: gone.
                    tkb->sr_state = crm_tks_abort;
                    crmbe_delete_tkb(tkb);
                } else if (only_router && crm__unvoted_at_server(tkb)) {
                    // Its server would wait for messages that no router
                    // will send, until a new router timed the transaction
                    // out.  Without this node's vote it cannot commit: the
                    // server is told and freed now.
                    betb->status = ZEB_STS_RTLINLOS;
                    crmbe_send_abort_to_sr(tkb);
                    crmbe_delete_tkb(tkb);
                } else {
                    tkb->tr_link_lost = ZEB_TRUE;
                }
            }
        }
        if (crm__betb_has_children(betb))
            crmbe_request_vote(betb);
        else
            crmbe_delete_betb(betb);
    }
}

void crm__be_tr_gained(ncf_fdb_t *p_fdb, ncf_ndb_t *gained)
{
    uint32_t ctx = 0;
    while (auto *betb = crm__next<crm_be_tx_block>(nullptr, crm_dt_be_tx_block, &ctx)) {
        if (betb->fac_id != p_fdb)
            continue;
        if (betb->tr_ndbptr != nullptr || betb->forget_in_prg) {
            if (betb->crp_in_prg)
                crmbe_send_tx_votes(betb, gained);
        } else if (crm_count_children(betb, crm_dt_tx_kr_block) != 0) {
            crmbe_request_vote(betb);
        } else {
            betb->crp_in_prg = ZEB_TRUE;
            crmbe_send_tx_votes(betb, gained);
        }
    }
}

void crm__be_facility_down(ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    while (auto *betb = crm__next<crm_be_tx_block>(nullptr, crm_dt_be_tx_block, &ctx)) {
        if (betb->fac_id != p_fdb)
            continue;
        uint32_t tctx = 0;
        while (auto *tkb = crm__next<crm_tx_kr_block>(betb, crm_dt_tx_kr_block, &tctx)) {
            // Kept in the journal for the facility's return; its server is
            // let go first so that the server block names no freed TKB.
            tkb->invocation = crm_recovery;
            if (tkb->srb_ptr != nullptr && tkb->srb_ptr->tkb_ptr == tkb)
                tkb->srb_ptr->tkb_ptr = nullptr;
            tkb->srb_ptr = nullptr;
            crmbe_delete_tkb(tkb);
        }
        crmbe_delete_betb(betb); // its TRBs go with it
    }
    crmbe_lists_init();
    crm_qlink_t *l = crm_q_first(&crm_g.krbs);
    while (l != nullptr) {
        crm_qlink_t *next = crm_q_next(&crm_g.krbs, l);
        crm_kr_block *krb = CRM_Q_ENTRY(l, crm_kr_block, all_link);
        if (krb->fac_id == p_fdb) {
            for (crm_qhead_t *q : {&krb->srb_free_q, &krb->srb_active_q})
                while (crm_qlink_t *s = crm_q_first(q))
                    crmbe_delete_srb(CRM_Q_ENTRY(s, crm_server_block, q_link));
            crmbe_delete_krb(krb);
        }
        l = next;
    }
}

} // namespace

void crm_ncf_evt_fe_processing(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = nullptr;
    ncf_fdb_t *p_fdb = crm__event_data(data, len, &p_ndb);
    if (p_fdb == nullptr)
        return;
    ZEB_TRACE(crm__sbs, "front end: %s", crm__evname(evtcod));
    switch (evtcod) {
    case ncf_ev_mod_del_fe:
        if (!crm__own(p_ndb))
            return;
        [[fallthrough]];
    case ncf_ev_facility_down:
        crm__fe_abort_all(p_fdb);
        return;
    default:
        break;
    }
    uint32_t cancel = crm_config()->fe_cancel_replay_secs;
    uint32_t ctx = 0;
    while (auto *fetb = crm__next<crm_fe_tx_block>(nullptr, crm_dt_fe_tx_block, &ctx)) {
        if (fetb->fac_id != p_fdb)
            continue;
        switch (evtcod) {
        case ncf_ev_fe_zeb_nocur:
            if (fetb->state == crm_fts_sending_enqs) {
                crmfe_abort_tx(fetb, ZEB_STS_FATAL(ZEB_STS_NOCURROU), 0, 0);
                break;
            }
            [[fallthrough]];
        case ncf_ev_fe_zeb_loss:
            fetb->tr_ndbptr = nullptr;
            if (fetb->state == crm_fts_voting)
                fetb->uncertain = ZEB_TRUE;
            break;
        case ncf_ev_fe_zeb_gain:
            if (p_ndb == nullptr)
                break;
            // Too old to be replayed safely: the router may have forgotten
            // it, so its messages must not run again at the new router.
            if (fetb->uncertain && crm__age_secs(&fetb->tx_start_time) > (int64_t)cancel)
                crm_delete_replay_q_messages(fetb);
            fetb->tr_ndbptr = p_ndb;
            crmfe_replay_tx(fetb);
            break;
        default:
            break;
        }
    }
}

void crm_ncf_evt_tr_processing(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = nullptr;
    ncf_fdb_t *p_fdb = crm__event_data(data, len, &p_ndb);
    if (p_fdb == nullptr)
        return;
    ZEB_TRACE(crm__sbs, "router: %s", crm__evname(evtcod));
    switch (evtcod) {
    case ncf_ev_mod_add_tr:
        if (!crm__own(p_ndb))
            return;
        [[fallthrough]];
    case ncf_ev_facility_up:
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0 && !crm__forget_check_started) {
            crm__forget_check_started = true;
            crmtr_periodic_forget_check();
        }
        return;
    case ncf_ev_zeb_fe_loss:
        if (p_ndb != nullptr)
            crm__tr_fe_lost(p_fdb, p_ndb);
        return;
    case ncf_ev_zeb_be_loss:
        if (p_ndb != nullptr)
            crm__tr_be_lost(p_fdb, p_ndb);
        return;
    case ncf_ev_zeb_be_gain:
        if (p_ndb != nullptr)
            crm__tr_be_gained(p_fdb, p_ndb);
        return;
    case ncf_ev_mod_del_tr:
        if (!crm__own(p_ndb))
            return;
        [[fallthrough]];
    case ncf_ev_facility_down:
        crm__tr_delete_all(p_fdb);
        return;
    default:
        return;
    }
}

void crm_rsc_evt_tr_processing(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (evtcod != 0)
        return;
    if (data == nullptr || len < sizeof(rsc_tr_be_loss_t)) {
        crm_anomaly("key-range loss event with %u bytes of data", (unsigned)len);
        return;
    }
    rsc_tr_be_loss_t ev;
    std::memcpy(&ev, data, sizeof ev);
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_id(ev.fdb_id);
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence(ev.ndb_sequence);
    if (p_fdb == nullptr || p_ndb == nullptr) {
        ZEB_TRACE(crm__sbs, "key range x%08x lost on a facility or node that went", (unsigned)ev.krid);
        return;
    }
    ZEB_TRACE(crm__sbs, "router: key range x%08x lost on %s", (unsigned)ev.krid,
              crm_ndb_name(p_ndb));
    uint32_t ctx = 0;
    while (auto *trtb = crm__next<crm_tr_tx_block>(nullptr, crm_dt_tr_tx_block, &ctx)) {
        if (trtb->fac_id != p_fdb)
            continue;
        bool deleted = false;
        bool requested = false;
        uint32_t bctx = 0;
        while (auto *ble = crm__next<crm_be_list_entry>(trtb, crm_dt_be_list_entry, &bctx)) {
            if (ble->be_ndbptr != p_ndb || ble->kr_id != ev.krid || ble->be_state != zeb_tx_jnl_sending)
                continue;
            requested = ble->be_requested_replay != 0;
            RDM_DELETE(crm__sbs, ble);
            deleted = true;
        }
        if (!deleted)
            continue;
        if (trtb->nr_tx_enqs != 0 && !requested)
            trtb->uncertain = ZEB_TRUE;
        crmtr_request_replay(trtb);
    }
}

void crm_ncf_evt_be_processing(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = nullptr;
    ncf_fdb_t *p_fdb = crm__event_data(data, len, &p_ndb);
    if (p_fdb == nullptr)
        return;
    ZEB_TRACE(crm__sbs, "back end: %s", crm__evname(evtcod));
    crmbe_lists_init();
    switch (evtcod) {
    case ncf_ev_be_zeb_loss:
        if (p_ndb != nullptr)
            crm__be_tr_lost(p_fdb, p_ndb);
        return;
    case ncf_ev_be_zeb_gain:
        if (p_ndb != nullptr)
            crm__be_tr_gained(p_fdb, p_ndb);
        return;
    case ncf_ev_mod_del_be:
        if (!crm__own(p_ndb))
            return;
        [[fallthrough]];
    case ncf_ev_facility_down:
        crm__be_facility_down(p_fdb);
        return;
    default:
        return;
    }
}

// The count is that of the list as returned, the own node included when it
// was put behind the fetched nodes, so that a caller may walk either.
ncf_ndb_t **crm_ncf_gal_ex(ncf_fdb_t *p_fdb, uint32_t selection, uint32_t *count)
{
    if (count != nullptr)
        *count = 0;
    if (p_fdb == nullptr)
        return nullptr;
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(crm__sbs, p_fdb, NCF_KIND_CONNECTED, selection, crm__gal_size_hint, &list, &n);
    if (list == nullptr)
        return nullptr;
    if (n > crm__gal_size_hint)
        crm__gal_size_hint = n;
    // With router call-out and no back end here, this router serves its
    // call-out itself: the list keeps a spare slot behind its end for it.
    if ((selection & (NCF_SEL_BE_ROUTERS | NCF_SEL_TR_BES)) != 0 &&
        (p_fdb->fdb_attr & ncf_fdb_at_tr_call_out) != 0 && (p_fdb->fdb_attr & ncf_fdb_at_is_be) == 0) {
        ncf_ndb_t *own = ncf_get_own_ndb();
        if (own != nullptr)
            list[n++] = own;
    }
    if (n == 0) {
        crm_ncf_free_address_list(list);
        return nullptr;
    }
    if (count != nullptr)
        *count = n;
    return list;
}

void crm_ncf_free_address_list(ncf_ndb_t **list)
{
    ncf_free_address_list(crm__sbs, list);
}

uint32_t crm_test_ncf_interfaces_to(void (*write_line)(const char *text, void *user), void *user)
{
    char line[512];
    auto out = [&](const char *text) { write_line(text, user); };
    out("Testing interfaces crm_ncf_gal_ex/crm_ncf_free_address_list\n");
    env_node_counters_t *c = env_get_node_counters();
    uint32_t allocs = c->rdm_malloc_crm, alloc_bytes = c->rdm_malloc_crm_bytes;
    uint32_t frees = c->rdm_free_crm, free_bytes = c->rdm_free_crm_bytes;
    const char *name = "ZEB$DEFAULT_FACILITY";
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(name);
    if (p_fdb == nullptr) {
        std::snprintf(line, sizeof line, "No such facility: %s, unable to test.\n", name);
        out(line);
        return 1;
    }
    uint32_t failures = 0;
    out("  Fetching all routers . . .\n");
    ncf_ndb_t **list = crm_ncf_gal_ex(p_fdb, NCF_SEL_BE_ROUTERS, nullptr);
    out("  NULL count arguments didn't blow up -- good\n");
    out("  Connected routers are: ");
    uint32_t listed = 0;
    for (ncf_ndb_t **p = list; p != nullptr && *p != nullptr; p++, listed++) {
        std::snprintf(line, sizeof line, "%s ", crm_ndb_name(*p));
        out(line);
    }
    crm_ncf_free_address_list(list);
    std::snprintf(line, sizeof line, "\n  Total of %u node(s)\n", (unsigned)listed);
    out(line);
    uint32_t n = 0;
    list = crm_ncf_gal_ex(p_fdb, NCF_SEL_BE_ROUTERS, &n);
    uint32_t listed2 = 0;
    for (ncf_ndb_t **p = list; p != nullptr && *p != nullptr; p++)
        listed2++;
    crm_ncf_free_address_list(list);
    if (n != listed2) {
        std::snprintf(line, sizeof line, "  Count Error -- %u != %u\n", (unsigned)n, (unsigned)listed2);
        out(line);
        return 1;
    }
    out("  Count argument result consistent with list contents\n");
    if (c->rdm_malloc_crm - allocs == c->rdm_free_crm - frees &&
        c->rdm_malloc_crm_bytes - alloc_bytes == c->rdm_free_crm_bytes - free_bytes) {
        out("  No memory leaks\n");
    } else {
        out("  Memory leak - test failed\n");
        failures++;
    }
    std::snprintf(line, sizeof line, "  Test complete -- %u failures.\n\n", (unsigned)failures);
    out(line);
    return failures;
}

uint32_t crm_test_ncf_interfaces(void)
{
    return crm_test_ncf_interfaces_to([](const char *text, void *) { ZEB_TRACE(crm__sbs, "%s", text); }, nullptr);
}

/* ---- the forget windows ---- */

void crm_check_forget_windows(crm_config_t *c)
{
    uint32_t cancel = c->fe_cancel_replay_secs, forget = c->tr_forget_to_secs, keep = c->be_forget_to_secs;
    bool fixed = false;
    // The front end stops replaying before the router may forget.
    if (c->fe_cancel_replay_secs >= c->tr_forget_to_secs) {
        c->fe_cancel_replay_secs = c->tr_forget_to_secs > 60 ? c->tr_forget_to_secs - 60 : 0;
        fixed = true;
    }
    // The back end remembers a commit as long as the router may replay it.
    if (c->be_forget_to_secs < c->tr_forget_to_secs) {
        c->be_forget_to_secs = c->tr_forget_to_secs;
        fixed = true;
    }
    if (!fixed)
        return;
    char text[320];
    std::snprintf(text, sizeof text,
                  "warning: forget windows out of order (CRM_FE_CANCEL_REPLAY_SECS %u, CRM_TR_FORGET_TO_SECS %u, "
                  "CRM_BE_FORGET_TO_SECS %u); using %u, %u, %u",
                  (unsigned)cancel, (unsigned)forget, (unsigned)keep, (unsigned)c->fe_cancel_replay_secs,
                  (unsigned)c->tr_forget_to_secs, (unsigned)c->be_forget_to_secs);
    (void)ERR_LOG(ZEB_STS_ZEBLOGENT, text);
}

bool crmbe_tx_too_old(const crm_tx_dx_t *txdx)
{
    return crm__age_secs(&txdx->tx_start_time) > (int64_t)crm_config()->be_forget_to_secs;
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_reset_ncf(void)
{
    crm__forget_check_started = false;
}
#endif
