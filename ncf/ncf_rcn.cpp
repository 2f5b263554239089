/* Reconnection of router / back-end pairs: when a router loses a back end
   of a facility (or a back end a router), or a negotiation fails, a role
   control block waits under the facility for the facility's one reconnect
   timer, then for the link under the peer's node block, then for the
   facility update's answer under the peer's node-in-facility block.  A
   transient failure schedules the next try; a refusal for good, or the
   peer's role going away, ends it.

   The timer carries the facility's fdb_id, never the block's address: a
   facility deleted meanwhile is simply not found. */
#include "ncf/ncf_neg.h"
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

#include "knl/knl.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>
#include <vector>

namespace {

// Drives each waiting block as a small state machine whose next step is held in the block's own ok
// and fail calls. A loss event or a failed attempt links the block under its facility and makes
// sure the timer runs; the timeout then calls the ok step of the waiting blocks, which goes on to
// the link wait and the facility update. Blocks of one facility share fdb_tid, where nonzero means
// a timer is pending. A step unlinks the block from its present owner before it is linked
// elsewhere or freed, and once a step has freed a block or passed it on, it no longer touches it.
constexpr uint32_t ncf__sbs = env_sbs_ncf;

const char *ncf__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "?";
}

ncf_ndb_t *ncf__peer(const ncf_rcb_t *rcb)
{
    return rcb->rcb_facb != nullptr ? rcb->rcb_facb->fac_ndb : nullptr;
}

/* The peer's role this negotiation seeks is going away (or gone): for a
   router seeking a back end the peer's back-end role, for a back end its
   router role. */
bool ncf__peer_role_leaving(const ncf_rcb_t *rcb)
{
    // A block without a facility or node-in-facility block counts as leaving, so callers end it
    // instead of scheduling a retry that would have no target.
    const ncf_fac_t *p_fac = rcb->rcb_facb;
    const ncf_fdb_t *p_fdb = rcb->rcb_fdbe;
    if (p_fac == nullptr || p_fdb == nullptr)
        return true;
    // The event picks the role, but only if the own facility still has the matching attribute. Any
    // other combination returns false, which lets the retry go on.
    uint32_t role;
    if (rcb->rcb_event == ncf_ev_zeb_be_gain && (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0)
        role = p_fac->fac_be;
    else if (rcb->rcb_event == ncf_ev_be_zeb_gain && (p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
        role = p_fac->fac_tr;
    else
        return false;
    return (role & ncf_rol_cfg) == 0 || (role & ncf_rol_mrkdel) != 0;
}

/* A step that finds its facility stopped has nothing left to do: the
   block ends (a peer or a deletion can cause this, so it is no fault). */
bool ncf__stopped(ncf_rcb_t *rcb, const char *where)
{
    // A true result means the block has already been freed, so the caller must return at once
    // without reading it.
    if (ncf_neg_fdb_started(rcb->rcb_fdbe))
        return false;
    ZEB_TRACE(ncf__sbs, "FACSTOPPED - from routine %s", where);
    // The facility pointer may be stale by now; it is looked up again so that the unlink is not
    // tried on a deleted facility.
    if (ncf_recheck_fdb(rcb->rcb_fdbe) != nullptr)
        (void)ncf_neg_unlink_rcb(rcb->rcb_fdbe, rcb);
    ncf_neg_free(rcb);
    return true;
}

void ncf__retry(ncf_rcb_t *rcb, uint32_t secs)
{
    // The link wait is over, whichever way the attempt ended, so its reason bit goes before the
    // block waits under the facility again.
    rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_link;
    rcb->rcb_reason_bits |= ncf_rcb_norep;
    rcb->rcb_ok_call = ncf_try_reconnection;
    rcb->rcb_fail_call = ncf_hdl_fac_connect_fail;
    // The last value is the spread: with secs 10 the timer is set to between 10 and 14 seconds.
    ncf_retry_t r{rcb->rcb_fdbe, rcb, secs, 5};
    ncfrcn_ScheduleRetry(&r);
}

/* Calls the ok step of every block waiting under the facility (or of those
   whose peer is the own node).  A step may free or re-link other blocks,
   so each one is looked up again under the facility before its call. */
void ncf__run_waiting(ncf_fdb_t *p_fdb, bool own_only)
{
    // The blocks are collected first because the steps change the very links that rdm_find walks.
    std::vector<ncf_rcb_t *> waiting;
    uint32_t ctx = 0;
    while (void *q = rdm_find(p_fdb, ncf_dt_rcb, &ctx))
        waiting.push_back(static_cast<ncf_rcb_t *>(q));
    ncf_ndb_t *own = ncf_get_own_ndb();
    for (ncf_rcb_t *rcb : waiting) {
        // Only the pointer value is compared here. The block's fields are read after it has been
        // found again, since an earlier step may have freed it.
        bool still = false;
        ctx = 0;
        while (void *q = rdm_find(p_fdb, ncf_dt_rcb, &ctx))
            if (q == rcb)
                still = true;
        if (!still || rcb->rcb_type != NCF_RCB_TYPE)
            continue;
        // A skipped block stays linked under the facility and waits for a later run.
        if (own_only && ncf__peer(rcb) != own)
            continue;
        if (rcb->rcb_ok_call == nullptr) {
            ZEB_TRACE(ncf__sbs, "waiting block without a step dropped");
            rdm_unlink(p_fdb, rcb);
            ncf_neg_free(rcb);
            continue;
        }
        rcb->rcb_ok_call(rcb, nullptr, ZEB_STS_OK);
    }
}

} // namespace

extern "C" void ncfrcn_ScheduleRetry(const ncf_retry_t *retry)
{
    if (retry == nullptr || retry->p_fdb == nullptr || retry->p_rcb == nullptr)
        return;
    ncf_fdb_t *p_fdb = retry->p_fdb;
    // The block is linked even if a timer is already pending. It then shares that timer, and its
    // own delay is ignored.
    rdm_link(p_fdb, retry->p_rcb);
    if (p_fdb->fdb_tid != 0)
        return;
    // Spreads the retries over time: secs 1, spread 5 and a sort id of 7 give 1 + 7 % 5 = 3
    // seconds. A spread of 0 means the exact delay and also avoids a division by zero.
    uint32_t secs = retry->secs + (retry->spread != 0 ? ncf_GetNewSortId() % retry->spread : 0);
    ZEB_TRACE(ncf__sbs, "scheduling reconnect timer, period %us", secs);
    uint32_t id = p_fdb->fdb_id;
    (void)tim_set_timer(ncf__sbs, ncf_ev_reconnect_tmo, &id, sizeof id, secs, &p_fdb->fdb_tid);
}

extern "C" void ncf_cancel_retry_timer(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || p_fdb->fdb_tid == 0)
        return;
    (void)tim_cancel_timer_id(p_fdb->fdb_tid);
    // Clearing the id lets the next ncfrcn_ScheduleRetry set a new timer, and makes the timeout
    // handler ignore an expiry that was already on its way. The waiting blocks stay linked.
    p_fdb->fdb_tid = 0;
}

extern "C" void ncf_cancel_reconnect_timer(ncf_fdb_t *p_fdb)
{
    ncf_cancel_retry_timer(p_fdb);
}

extern "C" void ncf_try_own_node(ncf_fdb_t *p_fdb)
{
    // Runs the blocks whose peer is the own node ahead of the timer, which is left running for the
    // others.
    if (p_fdb != nullptr)
        ncf__run_waiting(p_fdb, true);
}

extern "C" void ncf_hdl_reconnect_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    ZEB_TRACE(ncf__sbs, "ncf_hdl_reconnect_timeout()");
    ncf_fdb_t *p_fdb = nullptr;
    // The data must be exactly one facility id; with any other length p_fdb stays null and the
    // timeout is dropped below.
    if (data != nullptr && len == sizeof(uint32_t)) {
        uint32_t id;
        std::memcpy(&id, data, sizeof id);
        p_fdb = ncf_get_fdb_by_id(id);
    }
    if (p_fdb == nullptr || p_fdb->fdb_type != NCF_FDB_TYPE || p_fdb->fdb_size != NCF_FDB_SIZE ||
        p_fdb->fdb_tid == 0 || (p_fdb->fdb_status & ncf_fdb_st_started) == 0) {
        ZEB_TRACE(ncf__sbs, "fac deleted, stopped or timer cancelled - returning");
        return;
    }
    // Must come before the blocks run: a step that schedules another retry would otherwise see a
    // pending timer, link its block and never get a new timeout.
    p_fdb->fdb_tid = 0;
    // With the network disabled only blocks for the own node can proceed; the others keep waiting.
    ncf__run_waiting(p_fdb, !ncf_neg_ops()->net_enabled());
}

extern "C" void ncf_schedule_reconnection(uint32_t evt, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    ZEB_TRACE(ncf__sbs, "ncf_schedule_reconnection()");
    if (p_fdb == nullptr || p_fac == nullptr)
        return;
    // The event must fit the own role, and the peer must have the opposite role configured and not
    // marked for deletion; otherwise no block is created.
    uint32_t role;
    if (evt == ncf_ev_zeb_be_gain && (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0)
        role = p_fac->fac_be;
    else if (evt == ncf_ev_be_zeb_gain && (p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
        role = p_fac->fac_tr;
    else
        return;
    if ((role & ncf_rol_cfg) == 0 || (role & ncf_rol_mrkdel) != 0)
        return;
    ZEB_TRACE(ncf__sbs, "ncf_schedule_reconnection() - scheduling");
    ncf_rcb_t *rcb = ncf_get_rcb();
    if (rcb == nullptr)
        return;
    rcb->rcb_reason_bits = ncf_rcb_be_zeb;
    rcb->rcb_facb = p_fac;
    rcb->rcb_fdbe = p_fdb;
    rcb->rcb_event = evt;
    rcb->rcb_ok_call = ncf_try_reconnection;
    // No fail step is needed while the block waits under the facility, as the timeout calls only
    // the ok step.
    rcb->rcb_fail_call = nullptr;
    // The first try comes after 1 to 5 seconds: a base of 1 plus a spread of 0 to 4.
    ncf_retry_t r{p_fdb, rcb, 1, 5};
    ncfrcn_ScheduleRetry(&r);
}

extern "C" void ncf_hdl_be_zeb_loss(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return;
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    // The event carries raw pointers, and the facility may have gone since it was raised, so both
    // facility and node are checked before use.
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(d.p_fdb);
    ZEB_TRACE(ncf__sbs, "ncf_hdl_be_zeb_loss(): node %s, facility %s, Evt %d",
              ncf_valid_ndb(d.p_ndb) ? ncf__ndb_name(d.p_ndb) : "?", p_fdb ? p_fdb->fdb_f_name : "?",
              (int)evtcod);
    if (p_fdb == nullptr || p_fdb->fdb_type != NCF_FDB_TYPE || (p_fdb->fdb_status & ncf_fdb_st_started) == 0 ||
        !ncf_valid_ndb(d.p_ndb))
        return;
    ncf_fac_t *p_fac = ncf_get_fac(d.p_ndb, p_fdb);
    if (p_fac == nullptr)
        return;
    // The peer's attributes are forgotten here and filled in again from the answer to the next
    // successful facility update.
    p_fac->fac_attr = 0;
    if ((p_fdb->fdb_status & ncf_fdb_st_qm_be) != 0 && evtcod == ncf_ev_be_zeb_loss) {
        // Takes the lost router's share out of the total, stopping at 0 because the counter is
        // unsigned: 10 less 4 leaves 6, while 3 less 4 gives 0. Zeroing fac_fecnt afterwards keeps
        // a repeated loss event from subtracting the same share twice.
        p_fdb->fdb_fetot = p_fdb->fdb_fetot >= p_fac->fac_fecnt ? (uint16_t)(p_fdb->fdb_fetot - p_fac->fac_fecnt) : 0;
        p_fac->fac_fecnt = 0;
    }
    // A facility pending deletion still gets the bookkeeping above, but no new connection attempt.
    if ((p_fdb->fdb_state & ncf_fdb_state_delpend) != 0)
        return;
    // Each loss is answered by seeking the matching gain, which is the event the block carries
    // until the negotiation ends.
    if (evtcod == ncf_ev_zeb_be_loss)
        ncf_schedule_reconnection(ncf_ev_zeb_be_gain, p_fdb, p_fac);
    else if (evtcod == ncf_ev_be_zeb_loss)
        ncf_schedule_reconnection(ncf_ev_be_zeb_gain, p_fdb, p_fac);
}

extern "C" void ncf_try_reconnection(ncf_rcb_t *rcb, void *, zeb_status_t)
{
    (void)ncf_neg_unlink_rcb(rcb->rcb_fdbe, rcb);
    ncf_ndb_t *peer = ncf__peer(rcb);
    ZEB_TRACE(ncf__sbs, "ncf_try_reconnection(): node %s, facility %s, evt %d", ncf__ndb_name(peer),
              rcb->rcb_fdbe ? rcb->rcb_fdbe->fdb_f_name : "?", (int)rcb->rcb_event);
    if (ncf__stopped(rcb, "ncf_try_reconnection"))
        return;
    if (peer == nullptr) {
        ncf_neg_free(rcb);
        return;
    }
    // From here the block belongs to the link wait and is not touched again in this step.
    ncf_neg_await_link(rcb, peer);
}

extern "C" void ncf_hdl_fac_connect_ok(ncf_rcb_t *rcb, void *, zeb_status_t)
{
    if (rcb == nullptr || rcb->rcb_type != NCF_RCB_TYPE)
        return;
    if (ncf__stopped(rcb, "ncf_hdl_fac_connect_ok"))
        return;
    rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_link;
    // Steps, link and reason bit are all set before the update is sent, so that the answer finds
    // the block ready under the node-in-facility block.
    rcb->rcb_ok_call = ncf__hdl_facility_update_ok;
    rcb->rcb_fail_call = ncf__hdl_facility_update_fail;
    rdm_link(rcb->rcb_facb, rcb);
    rcb->rcb_reason_bits |= ncf_rcb_facupd;
    ZEB_TRACE(ncf__sbs, "ncf_hdl_fac_connect_ok(): negotiation init for %s", ncf__ndb_name(ncf__peer(rcb)));
    ncf_snd_facility_update(rcb);
}

extern "C" void ncf_hdl_fac_connect_fail(ncf_rcb_t *rcb, void *, zeb_status_t sts)
{
    if (rcb == nullptr || rcb->rcb_type != NCF_RCB_TYPE)
        return;
    ZEB_TRACE(ncf__sbs, "facility %s, node %s, status %d, reasons 0x%x, event %u",
              rcb->rcb_fdbe ? rcb->rcb_fdbe->fdb_f_name : "?", ncf__ndb_name(ncf__peer(rcb)), (int)sts,
              (unsigned)rcb->rcb_reason_bits, (unsigned)rcb->rcb_event);
    if (ncf__stopped(rcb, "ncf_hdl_fac_connect_fail"))
        return;
    // Done before the outcome is chosen, so that giving up and retrying both pass through it.
    ncf_neg_init_done(rcb);
    // A rejection is final; every other status leads to a retry unless the peer's role is leaving.
    if (zeb_sts_same(sts, KNL_STS_REJECTED)) {
        ZEB_TRACE(ncf__sbs, "ncf_hdl_fac_connect_fail(): giving up retries \ndue to nature of previous reject");
        ncf_free_rcb(rcb);
        return;
    }
    if (ncf__peer_role_leaving(rcb)) {
        ncf_free_rcb(rcb);
        return;
    }
    ZEB_TRACE(ncf__sbs, "ncf_hdl_fac_connect_fail(): scheduling a retry");
    // A negotiation already in progress gets its own delay, separate from that of an ordinary
    // failure.
    ncf__retry(rcb, zeb_sts_same(sts, NCF_STS_E_ALRINPRGS) ? ncf_neg_collision_secs() : ncf_neg_retry_secs());
}

extern "C" void ncf__hdl_facility_update_ok(ncf_rcb_t *rcb, void *answer, zeb_status_t)
{
    ZEB_TRACE(ncf__sbs, "ncf__hdl_facility_update_ok(): negotiation OK for %s", ncf__ndb_name(ncf__peer(rcb)));
    // The node-in-facility block is used only if the facility still exists.
    if (ncf_recheck_fdb(rcb->rcb_fdbe) != nullptr && rcb->rcb_facb != nullptr)
        (void)ncf_neg_unlink_rcb(rcb->rcb_facb, rcb);
    rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_facupd;
    if (ncf__stopped(rcb, "ncf_hdl_facility_update_ok"))
        return;
    ncf_fac_t *p_fac = rcb->rcb_facb;
    // Without an answer the peer's id and attributes keep their former values, and the gain is
    // still handled below.
    if (answer != nullptr && p_fac != nullptr) {
        ncf_fpd_msg_t m;
        std::memcpy(&m, answer, sizeof m);
        p_fac->fac_rfn = m.fpd_f_id;
        p_fac->fac_attr = m.fpd_attr;
        p_fac->fac_fe_cnctd = m.fpd_attr & ncf_fdb_at_is_fe;
    }
    // Stays 0 for an unexpected event; then no gain is recorded or raised and the block is just
    // freed.
    uint32_t gain = 0;
    if (rcb->rcb_event == ncf_ev_zeb_be_gain)
        gain = ncf_fev_zeb_be_gain;
    else if (rcb->rcb_event == ncf_ev_be_zeb_gain)
        gain = ncf_fev_be_zeb_gain;
    else
        ZEB_TRACE(ncf__sbs, "ncf_hdl_facility_update_ok(): BUGCHECK event %u", (unsigned)rcb->rcb_event);
    // The gain event is raised only on the change from not gained to gained. Setting the gain bit
    // and clearing its loss bit keeps a repeated success from raising it again.
    if (gain != 0 && p_fac != nullptr && (p_fac->fac_event_bits & gain) == 0) {
        p_fac->fac_event_bits |= gain;
        p_fac->fac_event_bits &= ~(uint32_t)(gain == ncf_fev_zeb_be_gain ? ncf_fev_zeb_be_loss : ncf_fev_be_zeb_loss);
        ncf_gen_evt(rcb->rcb_event, p_fac->fac_ndb, rcb->rcb_fdbe);
    }
    // Freed last, because the event above is still built from the block's fields.
    ncf_neg_free(rcb);
}

extern "C" void ncf__hdl_facility_update_fail(ncf_rcb_t *rcb, void *, zeb_status_t sts)
{
    ZEB_TRACE(ncf__sbs, "ncf__hdl_facility_update_fail()");
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(rcb->rcb_fdbe);
    if (p_fdb == nullptr || (p_fdb->fdb_status & ncf_fdb_st_markdel) != 0 || p_fdb->fdb_type == 0) {
        /* The facility is going: its block goes with it. */
        ncf_free_rcb(rcb);
        return;
    }
    ZEB_TRACE(ncf__sbs, "ncf__hdl_facility_update_fail(): Negotiation fail for facility %s, reason %d",
              p_fdb->fdb_f_name, (int)sts);
    // The block must leave the node-in-facility block first, since a retry links it under the
    // facility.
    if (rcb->rcb_facb != nullptr)
        (void)ncf_neg_unlink_rcb(rcb->rcb_facb, rcb);
    rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_facupd;
    if (ncf__stopped(rcb, "ncf__hdl_facility_update_fail"))
        return;
    ncf_neg_init_done(rcb);
    // These four statuses are refusals for good and end the block. Any other status, such as a
    // lost link, is taken as transient.
    if (zeb_sts_same(sts, ZEB_STS_FACSTOPPED) || zeb_sts_same(sts, ZEB_STS_ROLESMISMATCH) ||
        zeb_sts_same(sts, ZEB_STS_NODENOTCNFG) || zeb_sts_same(sts, ZEB_STS_FACNOTDEC)) {
        ZEB_TRACE(ncf__sbs, "ncf__hdl_facility_update_fail(): Giving up negotiations");
        ncf_free_rcb(rcb);
        return;
    }
    if (ncf__peer_role_leaving(rcb)) {
        ncf_free_rcb(rcb);
        return;
    }
    ZEB_TRACE(ncf__sbs, "ncf__hdl_facility_update_fail(): trying another negotiation");
    ncf__retry(rcb, ncf_neg_retry_secs());
}
