/* Role resignation, role deletion and facility deletion.

   When the operator deletes a role of a node in a facility, or a whole
   facility, every pair that role took part in is let go in a fixed order:

     turn 1  the configuration change: pending negotiations cancelled, the
             loss event of every negotiated pair queued, the peers told
             (resignation or facility-deleted message), and the deletion
             event (ncf_ev_mod_del_* / ncf_ev_facility_del) queued last;
     turn 2  the deletion event's listeners, then ncf_role_del_mapper
             queues the "down" event, so that every listener of the
             deletion has run before anything is removed;
     turn 3  the down event: nodes leave the facility (role down), or the
             facility stops and releases its links (facility down);
     +3 s    facility only: the blocks and the facility block are deleted.

   Because events are queued, the loss events of turn 1 reach their
   listeners while every block they name is still in place.

   Messages from peers (facility deleted, router and back-end resignation)
   are acted on only when the sender is linked and holds, in that
   facility, the role the message speaks for; anything else is traced,
   counted and ignored: a stray or late message never stops the ACP.

   Everything runs in the ACP's event loop and takes no locks. */
#include "cif/cif_road.h"
#include "ncf/ncf.h"
#include "ncf/ncf_db_int.h"
#include "ncf/ncf_msg.h"

#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t ncf__sbs = env_sbs_ncf;

/* Seconds between the facility's stop and the removal of its blocks: long
   enough for the stop's own events and the links' closes to be handled. */
constexpr uint32_t ncf__set_del_secs = 3;

/* Peer messages ignored since the process started. */
uint32_t ncf__ignored;

const char *ncf__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "?NULNOD?";
}

const char *ncf__fdb_name(const ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr ? p_fdb->fdb_f_name : "?NULFAC?";
}

/* ---- role control blocks ------------------------------------------------- */

/* Clears ncf_rcb_init and takes the block off the facility's count of
   initial negotiations; 1 when the block was one. */
int ncf__uncount_init(ncf_rcb_t *rcb)
{
    if ((rcb->rcb_reason_bits & ncf_rcb_init) == 0)
        return 0;
    rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_init;
    ncf_fdb_t *p_fdb = rcb->rcb_fdbe;
    if (p_fdb != nullptr && p_fdb->fdb_ng_cnt != 0)
        p_fdb->fdb_ng_cnt--;
    return 1;
}

/* The block is still alive until its late answer: it leaves the peer's
   list and is only freed by that answer (which must read nothing else of
   it once it is marked). */
void ncf__mark_deleted(ncf_rcb_t *rcb)
{
    rcb->rcb_reason_bits |= ncf_rcb_mrkdel;
}

ncf_ndb_t *ncf__rcb_peer(const ncf_rcb_t *rcb)
{
    return rcb->rcb_facb != nullptr ? rcb->rcb_facb->fac_ndb : nullptr;
}

/* ---- messages -------------------------------------------------------------- */

/* The header-only messages travel as the 88-byte NCF message, zero but
   for the header. */
void ncf__send_header_only(ncf_qxt_t qxt, uint8_t subtype, const std::vector<ncf_ndb_t *> &nodes,
                           ncf_fdb_t *p_fdb)
{
    if (nodes.empty())
        return;
    std::vector<ncf_ndb_t *> list(nodes);
    list.push_back(nullptr);
    ncf_msg_t msg{};
    msg.ncf_msg_hdr.hdr_typ = NCF_MSG_TYPE;
    msg.ncf_msg_hdr.hdr_subtyp = subtype;
    zeb_status_t sts = ncf_dlg_query(qxt, list.data(), &msg, (uint32_t)sizeof msg, nullptr, p_fdb, 516);
    ZEB_TRACE(ncf__sbs, "ncf_del: subtype %u to %u node(s) for facility %s, status 0x%08x", (unsigned)subtype,
              (unsigned)nodes.size(), ncf__fdb_name(p_fdb), (unsigned)sts);
}

void ncf__send_role_resignation_message(uint8_t subtype, const std::vector<ncf_ndb_t *> &nodes, ncf_fdb_t *p_fdb)
{
    ncf__send_header_only(ncf_qxt_factrm, subtype, nodes, p_fdb);
}

void ncf__send_one(uint8_t subtype, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf__send_role_resignation_message(subtype, std::vector<ncf_ndb_t *>{p_ndb}, p_fdb);
}

/* ---- resignation of a local role --------------------------------------------- */

/* Every pair of the local role (link reasons in mask, negotiations of evt)
   is let go: the loss events are queued, the peers told with subtype.
   The reasons are taken off the blocks at once, but a node whose block
   so loses its last reason keeps its link until the message is on its
   way: its count is lowered only after the send, and the link is not
   broken for it (the role-down turn releases what the facility no longer
   uses). */
void ncf__do_role_resignation(uint32_t mask, ncf_fdb_t *p_fdb, uint32_t evt, uint8_t subtype)
{
    ncf_rmv_role_rcbs_from_fdb_list(evt, nullptr, p_fdb);

    std::vector<ncf_ndb_t *> told;
    std::vector<ncf_ndb_t *> emptied;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        ncf_ndb_t *p_ndb = p_fac->fac_ndb;
        if (p_ndb == nullptr)
            continue;
        (void)ncf_rmv_role_rcbs_from_fac_list(evt, p_fac, p_fdb);
        if ((p_fac->fac_reasons & mask) != 0) {
            told.push_back(p_ndb);
            ncf_gen_role_loss_evt(p_ndb, p_fdb, p_fac, &mask);
            p_fac->fac_reasons &= ~mask;
            if (p_fac->fac_reasons == 0)
                emptied.push_back(p_ndb);
        } else {
            (void)ncf_rmv_role_rcbs_from_ndb_list(evt, p_ndb, p_fdb);
        }
    }
    ncf__send_role_resignation_message(subtype, told, p_fdb);
    for (ncf_ndb_t *p_ndb : emptied)
        if (p_ndb->ndb_reasons != 0)
            p_ndb->ndb_reasons--;
}

/* ---- a remote role deleted, seen from the local role ------------------------- */

void ncf__del_fe_on_tr(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    if ((p_fac->fac_reasons & ncf_rsn_trfelnk) == 0)
        return;
    ncf_report_fac_feloss(p_ndb, p_fdb, p_fac);
    ncf_decr_reasons(ncf_ev_zeb_fe_gain, p_ndb, p_fac);
    /* "Router lost quorum" makes the front end look for another router. */
    if (p_ndb->ndb_reasons != 0)
        ncf__send_one(ncf_k_tr_noq, p_ndb, p_fdb);
}

/* A new search from the first router, at once. */
void ncf__restart_search(ncf_fdb_t *p_fdb)
{
    p_fdb->fdb_trsrch = ncf_waiting;
    p_fdb->fdb_cn_ncf_fe_state = ncf_waiting;
    ncf_rmv_role_rcbs_from_fdb_list(ncf_ev_fe_zeb_gain, nullptr, p_fdb);
    (void)ncf_first_zebsearch(p_fdb);
}

void ncf__del_tr_on_fe(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    int found = 0;
    if ((p_fac->fac_reasons & ncf_rsn_fetrlnk) != 0) {
        /* The router is the current one or the candidate being asked. */
        switch (p_fdb->fdb_trsrch) {
        case ncf_current:
            /* The loss event this queues restarts the search. */
            ncf_send_fe_resignation(p_ndb, p_fdb);
            return;
        case ncf_cncting:
            found = zeb_sts_ok(ncf_rmv_role_rcbs_from_ndb_list(ncf_ev_fe_zeb_gain, p_ndb, p_fdb));
            break;
        case ncf_asking:
        case ncf_abort:
            found = zeb_sts_ok(ncf_rmv_role_rcbs_from_fac_list(ncf_ev_fe_zeb_gain, p_fac, p_fdb));
            break;
        default:
            ZEB_TRACE(ncf__sbs, "ncf__del_tr_on_fe(): router %s linked in search state %u, facility %s",
                      ncf__ndb_name(p_ndb), (unsigned)p_fdb->fdb_trsrch, ncf__fdb_name(p_fdb));
            break;
        }
        ncf_decr_reasons(ncf_ev_fe_zeb_gain, p_ndb, p_fac);
    } else if (p_fdb->fdb_trsrch == ncf_cncting) {
        found = zeb_sts_ok(ncf_rmv_role_rcbs_from_ndb_list(ncf_ev_fe_zeb_gain, p_ndb, p_fdb));
    }
    if (found)
        ncf__restart_search(p_fdb);
}

void ncf__del_tr_on_be(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    if ((p_fac->fac_reasons & ncf_rsn_betrlnk) != 0) {
        (void)ncf_rmv_role_rcbs_from_fac_list(ncf_ev_be_zeb_gain, p_fac, p_fdb);
        ncf_report_fac_trloss_on_be(p_ndb, p_fdb, p_fac);
        ncf_decr_reasons(ncf_ev_be_zeb_gain, p_ndb, p_fac);
        if (p_ndb->ndb_reasons != 0)
            ncf__send_one(ncf_k_be_rsn, p_ndb, p_fdb);
        return;
    }
    ncf_rmv_role_rcbs_from_fdb_list(ncf_ev_be_zeb_gain, p_fac, p_fdb);
    (void)ncf_rmv_role_rcbs_from_ndb_list(ncf_ev_be_zeb_gain, p_ndb, p_fdb);
}

void ncf__del_be_on_tr(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    if ((p_fac->fac_reasons & ncf_rsn_trbelnk) != 0) {
        (void)ncf_rmv_role_rcbs_from_fac_list(ncf_ev_zeb_be_gain, p_fac, p_fdb);
        ncf_report_fac_beloss(p_ndb, p_fdb, p_fac);
        ncf_decr_reasons(ncf_ev_zeb_be_gain, p_ndb, p_fac);
        if (p_ndb->ndb_reasons != 0)
            ncf__send_one(ncf_k_tr_rsn, p_ndb, p_fdb);
        return;
    }
    ncf_rmv_role_rcbs_from_fdb_list(ncf_ev_zeb_be_gain, p_fac, p_fdb);
    (void)ncf_rmv_role_rcbs_from_ndb_list(ncf_ev_zeb_be_gain, p_ndb, p_fdb);
}

/* The role's block, marked for deletion, and the deletion event queued.
   NULL (nothing done) when the node holds no block in the facility: a
   change for a node that is not there has nothing to delete. */
ncf_fac_t *ncf__begin_role_delete(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t ncf_fac_t::*role, uint32_t evt,
                                  const char *who)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return nullptr;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr) {
        ZEB_TRACE(ncf__sbs, "%s: node %s has no block in facility %s", who, ncf__ndb_name(p_ndb),
                  ncf__fdb_name(p_fdb));
        return nullptr;
    }
    p_fac->*role |= ncf_rol_mrkdel;
    /* (The system browser keeps no data of its own here.) */
    ncf_post_event(evt, p_ndb, p_fdb);
    return p_fac;
}

/* A role check of the local node that failed: a change the local node has
   no part in (or has had already).  Traced and skipped. */
void ncf__mismatch(const char *text, const ncf_ndb_t *p_ndb, const ncf_fdb_t *p_fdb)
{
    ZEB_TRACE(ncf__sbs, "%s, node %s, facility %s", text, ncf__ndb_name(p_ndb), ncf__fdb_name(p_fdb));
}

/* ---- role down: nodes leave --------------------------------------------------- */

uint32_t ncf__roles_cfg(const ncf_fac_t *p_fac)
{
    uint32_t r = 0;
    if (p_fac->fac_fe & ncf_rol_cfg)
        r |= NCF_ROLE_FE;
    if (p_fac->fac_tr & ncf_rol_cfg)
        r |= NCF_ROLE_TR;
    if (p_fac->fac_be & ncf_rol_cfg)
        r |= NCF_ROLE_BE;
    return r;
}

/* A node-in-facility block is about to be deleted: no role control block
   may keep it.  Blocks outstanding under it are marked (their answer only
   frees them); blocks of the facility waiting for the node's link are
   freed; a block waiting for the facility's retry timer forgets it as its
   last candidate (the router search), or is freed (a negotiation with
   that peer). */
void ncf__forget_block_rcbs(ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    ncf_mrkdel_fac_rcbs(p_fac);
    ncf_free_node_fac_rcbs(p_fdb, p_fac->fac_ndb);
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_fdb, ncf_dt_rcb, &ctx))) {
        if (rcb->rcb_facb != p_fac)
            continue;
        if (rcb->rcb_reason_bits & ncf_rcb_curzeb) {
            rcb->rcb_facb = nullptr;
            continue;
        }
        rdm_unlink(p_fdb, rcb);
        (void)ncf__uncount_init(rcb);
        ncf_free_rcb(rcb);
    }
}

/* The node gives up its link reference and leaves the facility.  The own
   node never leaves here: its block goes with the facility, and with it
   the own node block that every other subsystem relies on. */
void ncf__leave(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == ncf_get_own_ndb())
        return;
    if (ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb))
        ncf__forget_block_rcbs(p_fdb, p_fac);
    ncf_uncnfg_link(p_ndb);
    (void)ncf_del_node_from_fac(p_fdb, p_ndb);
}

/* Every other node that is a configured router loses that role, and
   leaves when it holds no other. */
void ncf__drop_other_routers(ncf_ndb_t *self, ncf_fdb_t *p_fdb)
{
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        ncf_ndb_t *p_ndb = p_fac->fac_ndb;
        if (p_ndb == nullptr || p_ndb == self || (p_fac->fac_tr & ncf_rol_cfg) == 0)
            continue;
        p_fac->fac_tr &= ~(uint32_t)ncf_rol_cfg;
        if (ncf__roles_cfg(p_fac) == 0)
            ncf__leave(p_ndb, p_fdb);
    }
}

/* The event data of the configuration events, revalidated: the facility
   must still be live and the node still valid. */
int ncf__event_blocks(void *data, uint32_t len, ncf_ndb_t **pp_ndb, ncf_fdb_t **pp_fdb, const char *who)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t)) {
        ZEB_TRACE(ncf__sbs, "%s: event data of %u bytes ignored", who, (unsigned)len);
        return 0;
    }
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    *pp_fdb = ncf_recheck_fdb(d.p_fdb);
    *pp_ndb = d.p_ndb;
    if (*pp_fdb == nullptr) {
        ZEB_TRACE(ncf__sbs, "%s: facility gone", who);
        return 0;
    }
    return 1;
}

/* The node of a role-down event, or NULL when it is being deleted (it left
   everything already). */
ncf_ndb_t *ncf__valid_node(ncf_ndb_t *p_ndb, const char *who)
{
    if (!ncf_is_valid_ndb(p_ndb)) {
        ZEB_TRACE(ncf__sbs, "%s: node block gone", who);
        return nullptr;
    }
    return p_ndb;
}

/* ---- peer messages ----------------------------------------------------------------- */

zeb_status_t ncf__ignore(const char *what, const ncf_ndb_t *p_ndb, const ncf_fdb_t *p_fdb, const char *why)
{
    ncf__ignored++;
    ZEB_TRACE(ncf__sbs, "ncf_del: %s from node %s for facility %s ignored: %s", what, ncf__ndb_name(p_ndb),
              ncf__fdb_name(p_fdb), why);
    return NCF_STS_S_NORMAL;
}

/* The sender's block when the message may be acted on: a linked sender
   holding (in role) one of the roles wanted, and a message of the
   subtype the handler serves.  NULL after the trace otherwise. */
ncf_fac_t *ncf__peer_block(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, const void *msg, uint32_t len, uint8_t subtype,
                           uint32_t roles, const char *what)
{
    if (msg == nullptr || len < sizeof(ncf_msg_hdr_t) || static_cast<const uint8_t *>(msg)[0] != NCF_MSG_TYPE ||
        static_cast<const uint8_t *>(msg)[1] != subtype) {
        (void)ncf__ignore(what, p_ndb, p_fdb, "not this message");
        return nullptr;
    }
    if (p_ndb == nullptr || p_fdb == nullptr) {
        (void)ncf__ignore(what, p_ndb, p_fdb, "no node or facility");
        return nullptr;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0) {
        (void)ncf__ignore(what, p_ndb, p_fdb, "sender not linked");
        return nullptr;
    }
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr) {
        (void)ncf__ignore(what, p_ndb, p_fdb, "sender has no block in the facility");
        return nullptr;
    }
    if ((ncf__roles_cfg(p_fac) & roles) == 0) {
        (void)ncf__ignore(what, p_ndb, p_fdb, "sender holds no such role in the facility");
        return nullptr;
    }
    return p_fac;
}

} // namespace

/* ---- removal of role control blocks ------------------------------------------------- */

extern "C" void ncf_rmv_role_rcbs_from_fdb_list(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_fdb, ncf_dt_rcb, &ctx))) {
        if (rcb->rcb_event != evt)
            continue;
        if (p_fac != nullptr && evt != ncf_ev_fe_zeb_gain && rcb->rcb_facb != p_fac)
            continue;
        rdm_unlink(p_fdb, rcb);
        int init = ncf__uncount_init(rcb);
        ncf_ndb_t *peer = ncf__rcb_peer(rcb);
        ncf_free_rcb(rcb);
        if (init)
            ncf_chk_facinit(peer, p_fdb);
    }
    if (!rdm_has_children(p_fdb, ncf_dt_rcb))
        ncf_cancel_retry_timer(p_fdb);
}

extern "C" zeb_status_t ncf_rmv_role_rcbs_from_fac_list(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb)
{
    if (p_fac == nullptr)
        return NCF_STS_E_NORCB;
    int found = 0;
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_fac, ncf_dt_rcb, &ctx))) {
        if (rcb->rcb_event != evt)
            continue;
        found = 1;
        rdm_unlink(p_fac, rcb);
        int init = ncf__uncount_init(rcb);
        ncf__mark_deleted(rcb);
        if (init)
            ncf_chk_facinit(p_fac->fac_ndb, p_fdb);
    }
    return found ? NCF_STS_S_NORMAL : NCF_STS_E_NORCB;
}

extern "C" zeb_status_t ncf_rmv_role_rcbs_from_ndb_list(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr)
        return NCF_STS_E_NORCB;
    int found = 0;
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_ndb, ncf_dt_rcb, &ctx))) {
        if (rcb->rcb_event != evt || rcb->rcb_fdbe != p_fdb)
            continue;
        found = 1;
        rdm_unlink(p_ndb, rcb);
        int init = ncf__uncount_init(rcb);
        ncf_free_rcb(rcb);
        if (init)
            ncf_chk_facinit(p_ndb, p_fdb);
    }
    return found ? NCF_STS_S_NORMAL : NCF_STS_E_NORCB;
}

extern "C" void ncf_forget_fac_rcbs(ncf_fac_t *p_fac)
{
    if (p_fac != nullptr && ncf_db_fdb_is_live(p_fac->fac_ifn))
        ncf__forget_block_rcbs(p_fac->fac_ifn, p_fac);
}

extern "C" void ncf_free_fac_rcbs(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    ncf_cancel_retry_timer(p_fdb);
    if (p_fdb->fdb_tidld != 0) {
        (void)tim_cancel_timer_id(p_fdb->fdb_tidld);
        p_fdb->fdb_tidld = 0;
    }
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_fdb, ncf_dt_rcb, &ctx))) {
        rdm_unlink(p_fdb, rcb);
        (void)ncf__uncount_init(rcb);
        ncf_free_rcb(rcb);
    }
}

extern "C" void ncf_mrkdel_fac_rcbs(ncf_fac_t *p_fac)
{
    if (p_fac == nullptr)
        return;
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_fac, ncf_dt_rcb, &ctx))) {
        rdm_unlink(p_fac, rcb);
        (void)ncf__uncount_init(rcb);
        ncf__mark_deleted(rcb);
    }
}

extern "C" void ncf_free_node_fac_rcbs(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    if (p_ndb == nullptr)
        return;
    uint32_t ctx = 0;
    while (ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(rdm_find(p_ndb, ncf_dt_rcb, &ctx))) {
        if (rcb->rcb_fdbe != p_fdb)
            continue;
        rdm_unlink(p_ndb, rcb);
        (void)ncf__uncount_init(rcb);
        ncf_free_rcb(rcb);
    }
}

extern "C" uint32_t ncf_del_ignored_count(void)
{
    return ncf__ignored;
}

/* ---- configuration changes ------------------------------------------------------------ */

extern "C" void ncf_delete_fe(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_fac_t *p_fac = ncf__begin_role_delete(p_ndb, p_fdb, &ncf_fac_t::fac_fe, ncf_ev_mod_del_fe, "ncf_delete_fe()");
    if (p_fac == nullptr)
        return;
    if (p_ndb == ncf_get_own_ndb()) {
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) == 0) {
            ncf__mismatch("ncf_delete_fe(): role mismatch 2", p_ndb, p_fdb);
            return;
        }
        p_fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_is_fe;
        switch (p_fdb->fdb_trsrch) {
        case ncf_current: {
            ncf_fac_t *cur = nullptr;
            for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr && cur == nullptr; q = q->fac_nlink)
                if (q->fac_tr & ncf_rol_cur)
                    cur = q;
            if (cur != nullptr && cur->fac_ndb != nullptr)
                ncf_send_fe_resignation(cur->fac_ndb, p_fdb);
            else
                ncf__mismatch("ncf_delete_fe(): no current router", p_ndb, p_fdb);
            break;
        }
        case ncf_asking:
        case ncf_abort:
            /* The candidate's answer finds no front end and ends the search. */
            break;
        default:
            /* Only the router search's blocks, wherever they wait. */
            ncf__do_role_resignation(0, p_fdb, ncf_ev_fe_zeb_gain, 0);
            break;
        }
        return;
    }
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0) {
        ncf__mismatch("ncf_delete_fe(): role mismatch 1", p_ndb, p_fdb);
        return;
    }
    ncf__del_fe_on_tr(p_fdb, p_ndb, p_fac);
}

extern "C" void ncf_delete_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_fac_t *p_fac = ncf__begin_role_delete(p_ndb, p_fdb, &ncf_fac_t::fac_tr, ncf_ev_mod_del_tr, "ncf_delete_tr()");
    if (p_fac == nullptr)
        return;
    if (p_ndb == ncf_get_own_ndb()) {
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0) {
            ncf__mismatch("ncf_delete_tr() role mismatch 2", p_ndb, p_fdb);
            return;
        }
        p_fdb->fdb_qmbe = nullptr;
        p_fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_is_zeb;
        p_fdb->fdb_status &= ~(uint32_t)(ncf_fdb_st_curzeb | ncf_fdb_st_qm_tr);
        ncf__do_role_resignation(ncf_rsn_trfelnk | ncf_rsn_trbelnk, p_fdb, ncf_ev_zeb_be_gain, ncf_k_tr_rsn);
        /* A front end that waited (perhaps for its own router) looks again. */
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0 && p_fdb->fdb_trsrch == ncf_waiting)
            ncf__restart_search(p_fdb);
        return;
    }
    uint32_t own = p_fdb->fdb_attr & (ncf_fdb_at_is_fe | ncf_fdb_at_is_be);
    if (own == 0) {
        ncf__mismatch("ncf_delete_tr role mismatch 1", p_ndb, p_fdb);
        return;
    }
    if (own & ncf_fdb_at_is_fe)
        ncf__del_tr_on_fe(p_fdb, p_ndb, p_fac);
    if (own & ncf_fdb_at_is_be)
        ncf__del_tr_on_be(p_fdb, p_ndb, p_fac);
}

extern "C" void ncf_delete_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_fac_t *p_fac = ncf__begin_role_delete(p_ndb, p_fdb, &ncf_fac_t::fac_be, ncf_ev_mod_del_be, "ncf_delete_be()");
    if (p_fac == nullptr)
        return;
    if (p_ndb == ncf_get_own_ndb()) {
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_be) == 0) {
            ncf__mismatch("ncf_delete_be: role mismatch 2", p_ndb, p_fdb);
            return;
        }
        p_fdb->fdb_attr &= ~(uint32_t)ncf_fdb_at_is_be;
        p_fdb->fdb_qmtr = nullptr;
        p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_qm_be;
        ncf__do_role_resignation(ncf_rsn_betrlnk, p_fdb, ncf_ev_be_zeb_gain, ncf_k_be_rsn);
        return;
    }
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0) {
        ncf__mismatch("ncf_delete_be(): role mismatch 1", p_ndb, p_fdb);
        return;
    }
    ncf__del_be_on_tr(p_fdb, p_ndb, p_fac);
}

extern "C" void ncf_fac_del(void *, ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || (p_fdb->fdb_state & ncf_fdb_state_delpend) != 0)
        return;
    p_fdb->fdb_state |= ncf_fdb_state_delpend;
    ncf_report_facility_del(p_fdb);
    ncf_free_fac_rcbs(p_fdb);

    ncf_ndb_t *own = ncf_get_own_ndb();
    std::vector<ncf_ndb_t *> told;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        ncf_ndb_t *p_ndb = p_fac->fac_ndb;
        if (p_ndb == nullptr)
            continue;
        ncf_mrkdel_fac_rcbs(p_fac);
        ncf_decr_all_reasons(p_ndb, p_fac);
        /* Only a peer that knows the facility by an id and whose link
           stays up can be told; the others learn it from their link. */
        if (p_ndb != own && p_ndb->ndb_reasons != 0 && p_fac->fac_rfn != 0) {
            told.push_back(p_ndb);
            p_ndb->ndb_cn_ncf_queries_sent++;
            ncf_report_fac_roles_loss(p_ndb, p_fac);
        } else {
            ncf_free_node_fac_rcbs(p_fdb, p_ndb);
        }
    }
    ncf_chk_facinit(nullptr, p_fdb);
    ncf__send_header_only(ncf_qxt_facdel, ncf_k_fac_del, told, p_fdb);
}

/* ---- listeners ------------------------------------------------------------------------ */

extern "C" void ncf_role_del_mapper(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    uint32_t down;
    switch (evtcod) {
    case ncf_ev_facility_del:
        down = ncf_ev_facility_down;
        break;
    case ncf_ev_mod_del_fe:
        down = ncf_ev_fe_role_down;
        break;
    case ncf_ev_mod_del_tr:
        down = ncf_ev_tr_role_down;
        break;
    case ncf_ev_mod_del_be:
        down = ncf_ev_be_role_down;
        break;
    default:
        ZEB_TRACE(ncf__sbs, "ncf_role_del_mapper(): event %u ignored", (unsigned)evtcod);
        return;
    }
    if (data == nullptr || len < sizeof(ncf_event_data_t)) {
        ZEB_TRACE(ncf__sbs, "ncf_role_del_mapper(): event %u with %u bytes ignored", (unsigned)evtcod,
                  (unsigned)len);
        return;
    }
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    ncf_post_event(down, d.p_ndb, d.p_fdb);
}

extern "C" void ncf_delete_facility(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!ncf__event_blocks(data, len, &p_ndb, &p_fdb, "ncf_delete_facility()"))
        return;
    /* A second stop would release every link reference twice. */
    if ((p_fdb->fdb_status & ncf_fdb_st_markdel) != 0) {
        ZEB_TRACE(ncf__sbs, "ncf_delete_facility(): facility %s already stopped", ncf__fdb_name(p_fdb));
        return;
    }
    ncf_report_link_uncnfg(p_fdb);
    ncf_free_fac_rcbs(p_fdb);
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        ncf_mrkdel_fac_rcbs(p_fac);
        p_fac->fac_rfn = 0;
        p_fac->fac_attr = 0;
    }
    p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_started;
    p_fdb->fdb_status |= ncf_fdb_st_markdel;
    /* The timer carries the facility's id, never its address. */
    uint32_t fdb_id = p_fdb->fdb_id;
    (void)tim_set_timer(ncf__sbs, ncf_ev_set_del, &fdb_id, (uint32_t)sizeof fdb_id, ncf__set_del_secs, nullptr);
}

extern "C" void ncf_set_del_handler(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(uint32_t)) {
        ZEB_TRACE(ncf__sbs, "ncf_set_del_handler(): %u bytes of data ignored", (unsigned)len);
        return;
    }
    uint32_t fdb_id;
    std::memcpy(&fdb_id, data, sizeof fdb_id);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(fdb_id);
    /* Only a facility that was stopped for deletion goes. */
    if (p_fdb == nullptr || (p_fdb->fdb_status & ncf_fdb_st_markdel) == 0) {
        ZEB_TRACE(ncf__sbs, "ncf_set_del_handler(): facility %u not being deleted", (unsigned)fdb_id);
        return;
    }
    ncf_free_fac_rcbs(p_fdb);
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        if (p_fac->fac_ndb != nullptr) {
            ncf__forget_block_rcbs(p_fdb, p_fac);
            ncf_unlink_fac_from_ndb(p_fac->fac_ndb, p_fac);
        }
        ncf_delete_fac(p_fac);
    }
    ZEB_TRACE(ncf__sbs, "ncf_set_del_handler(): facility %s deleted", ncf__fdb_name(p_fdb));
    const ncf_fdb_t *gone = p_fdb;
    ncf_delete_fdb(p_fdb);
    /* The command that asked for the deletion is answered only now. */
    cif_facility_gone(gone);
}

extern "C" void ncf_del_node_fe_role(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!ncf__event_blocks(data, len, &p_ndb, &p_fdb, "ncf_del_node_fe_role()") ||
        ncf__valid_node(p_ndb, "ncf_del_node_fe_role()") == nullptr)
        return;
    ncf_ndb_t *own = ncf_get_own_ndb();
    if (p_ndb == own) {
        ncf_reset_router_search(p_fdb);
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_be) == 0)
            ncf__drop_other_routers(own, p_fdb);
    }
    p_fdb->fdb_status &= ~(uint32_t)ncf_fdb_st_curzeb;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return;
    p_fac->fac_fe &= ~(uint32_t)(ncf_rol_cfg | ncf_rol_cur);
    if (ncf__roles_cfg(p_fac) & (NCF_ROLE_TR | NCF_ROLE_BE))
        p_fac->fac_fe |= ncf_rol_maydel;
    else
        ncf__leave(p_ndb, p_fdb);
}

extern "C" void ncf_del_node_tr_role(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!ncf__event_blocks(data, len, &p_ndb, &p_fdb, "ncf_del_node_tr_role()") ||
        ncf__valid_node(p_ndb, "ncf_del_node_tr_role()") == nullptr)
        return;
    ncf_ndb_t *own = ncf_get_own_ndb();
    if (p_ndb == own) {
        /* Without the router role the local node pairs with no front end
           or back end of the facility. */
        uint32_t ctx = 0;
        while (ncf_fac_t *q = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
            if (q->fac_ndb == nullptr || q->fac_ndb == own)
                continue;
            q->fac_fe &= ~(uint32_t)ncf_rol_cfg;
            q->fac_be &= ~(uint32_t)(ncf_rol_cfg | ncf_rol_quorum | ncf_rol_qmaster);
            if ((q->fac_tr & ncf_rol_cfg) == 0)
                ncf__leave(q->fac_ndb, p_fdb);
        }
    }
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return;
    p_fac->fac_tr &= ~(uint32_t)ncf_rol_cfg;
    if (ncf__roles_cfg(p_fac) & (NCF_ROLE_FE | NCF_ROLE_BE)) {
        p_fac->fac_be &= ~(uint32_t)(ncf_rol_quorum | ncf_rol_qmaster);
        p_fac->fac_tr &= ~(uint32_t)(ncf_rol_cur | ncf_rol_quorum | ncf_rol_qmaster);
        p_fac->fac_tr |= ncf_rol_maydel;
    } else {
        ncf__leave(p_ndb, p_fdb);
    }
}

extern "C" void ncf_del_node_be_role(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    if (!ncf__event_blocks(data, len, &p_ndb, &p_fdb, "ncf_del_node_be_role()") ||
        ncf__valid_node(p_ndb, "ncf_del_node_be_role()") == nullptr)
        return;
    ncf_ndb_t *own = ncf_get_own_ndb();
    if (p_ndb == own && (p_fdb->fdb_attr & ncf_fdb_at_is_fe) == 0)
        ncf__drop_other_routers(own, p_fdb);
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return;
    p_fac->fac_be &= ~(uint32_t)ncf_rol_cfg;
    if (ncf__roles_cfg(p_fac) & (NCF_ROLE_FE | NCF_ROLE_TR)) {
        p_fac->fac_tr &= ~(uint32_t)(ncf_rol_quorum | ncf_rol_qmaster);
        p_fac->fac_be &= ~(uint32_t)(ncf_rol_cfg | ncf_rol_quorum | ncf_rol_qmaster);
        p_fac->fac_be |= ncf_rol_maydel;
    } else {
        ncf__leave(p_ndb, p_fdb);
    }
}

/* ---- dialogue handlers ------------------------------------------------------------------ */

extern "C" zeb_status_t ncf_hdl_tr_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *, uint32_t len, void *msg)
{
    ncf_fac_t *p_fac = ncf__peer_block(p_ndb, p_fdb, msg, len, ncf_k_tr_rsn, NCF_ROLE_TR, "router resignation");
    if (p_fac == nullptr)
        return ZEB_STS_OK;
    if (p_fac->fac_reasons & ncf_rsn_fetrlnk) {
        ncf_decr_reasons(ncf_ev_fe_zeb_gain, p_ndb, p_fac);
        if (p_ndb->ndb_reasons == 0)
            return ZEB_STS_OK; /* the link's loss reports it */
        if (p_fdb->fdb_trsrch == ncf_current)
            ncf_report_fac_trloss(p_ndb, p_fdb, p_fac); /* the search restarts on it */
        else
            p_fdb->fdb_trsrch = ncf_abort;
    }
    if (p_fac->fac_reasons & ncf_rsn_betrlnk) {
        ncf_decr_reasons(ncf_ev_be_zeb_gain, p_ndb, p_fac);
        if (p_ndb->ndb_reasons == 0)
            return ZEB_STS_OK;
        ncf_report_fac_trloss_on_be(p_ndb, p_fdb, p_fac);
    }
    if (p_ndb->ndb_reasons == 0) {
        p_fac->fac_rfn = 0;
        p_fac->fac_attr = 0;
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_hdl_be_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *, uint32_t len, void *msg)
{
    ncf_fac_t *p_fac = ncf__peer_block(p_ndb, p_fdb, msg, len, ncf_k_be_rsn, NCF_ROLE_BE, "back-end resignation");
    if (p_fac == nullptr || (p_fac->fac_reasons & ncf_rsn_trbelnk) == 0)
        return ZEB_STS_OK;
    ncf_decr_reasons(ncf_ev_zeb_be_gain, p_ndb, p_fac);
    if (p_ndb->ndb_reasons != 0) {
        ncf_report_fac_beloss(p_ndb, p_fdb, p_fac);
    } else {
        p_fac->fac_rfn = 0;
        p_fac->fac_attr = 0;
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_respond_facility_delete(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *, uint32_t len,
                                                    void *msg)
{
    /* A stray or late notice (no block of the sender, a facility we never
       shared with it) is ignored, not asserted on. */
    ncf_fac_t *p_fac = ncf__peer_block(p_ndb, p_fdb, msg, len, ncf_k_fac_del, NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE,
                                       "facility delete");
    if (p_fac == nullptr)
        return NCF_STS_S_NORMAL;
    ncf_decr_all_reasons(p_ndb, p_fac);
    if (p_ndb->ndb_reasons != 0)
        ncf_report_fac_roles_loss(p_ndb, p_fac);
    p_fac->fac_rfn = 0;
    p_fac->fac_attr = 0;
    if (p_ndb->ndb_status & ncf_ndb_st_fromtemplate) {
        ncf__forget_block_rcbs(p_fdb, p_fac);
        ncf_delete_fac(p_fac);
    }
    else
        p_fac->fac_event_bits |= ncf_fev_delete_loss;
    return NCF_STS_S_NORMAL;
}
