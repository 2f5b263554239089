// Journal access manager: giving up the own journal when a standby asks
// for it (resignation), taking it back, the close script, and what the
// manager does on each node-network event.
//
// The resignation machine decides whether this back end, asked through the
// blocking notification of its own owner lock, hands its journal over.  It
// hands it over only when it has lost every router link (the link watch
// must confirm that the remaining links are dead), the retention time has
// passed, and the partition subsystem consents.  Then it either stops the
// node or closes the journal and waits to take it back.
#include "jnl/jam_int.h"

#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>

jam_resig_state_t jam__resig_state = JAM_RESIG_HOSTED;
uint32_t jam__resig_timer_id = 0;

namespace {

static_assert(sizeof jam_resig_state_names / sizeof jam_resig_state_names[0] == JAM_RESIG_RESIGNED + 1,
              "one name per resignation state");

// Seconds after a declined resignation before the next request is heeded.
constexpr uint32_t jam__rearm_secs = 20;

// The kernel tests the doorbell of a held lock every few seconds and posts
// a blocking notification each time a waiter is there, for as long as the
// standby waits.  The machine must hear one request, not one every few
// seconds: a request is heeded only while armed.  A started resignation
// disarms; a decline re-arms after jam__rearm_secs (jam__cb_blkast_rearm),
// and so does a journal taken back.
bool jam__blkast_armed = true;
// The pending re-arm timer, 0 when none: a later decline starts the quiet
// time afresh.
uint32_t jam__rearm_timer_id = 0;

// The link-watch period that WAIT_LINK waited for.  Once the links are
// gone the link watch reports no period at all, so the rest of the
// retention time is reckoned from the period that was actually waited.
uint32_t jam__link_watch_waited = 0;

const char *jam__state_name(jam_resig_state_t s)
{
    return (uint32_t)s <= JAM_RESIG_RESIGNED ? jam_resig_state_names[s] : "?";
}

void jam__set_state(jam_resig_state_t s)
{
    if (s != jam__resig_state)
        ZEB_TRACE(env_sbs_jam, "resignation state %s -> %s", jam__state_name(jam__resig_state),
                  jam__state_name(s));
    jam__resig_state = s;
}

// The timer's event carries the timer's own id (stored before the data is
// copied), which tells its expiry apart from a request that enters the
// machine with the same event code, and from a timer replaced since.
void jam__set_resig_timer(uint32_t secs)
{
    (void)tim_set_timer(env_sbs_jam, jam__evtcod_resig_timer, &jam__resig_timer_id, sizeof jam__resig_timer_id,
                        secs, &jam__resig_timer_id);
}

void jam__cancel_resig_timer(void)
{
    if (jam__resig_timer_id != 0)
        (void)tim_cancel_timer_id(jam__resig_timer_id);
    jam__resig_timer_id = 0;
}

void jam__own_node_id(knl_net_full_id_t *id)
{
    knl_net_get_my_full_id(id);
}

// The own node's id as the node network knows it, when its node block is
// there; the facilities' deletion takes the block away.
bool jam__own_ndb_id(knl_net_full_id_t *id)
{
    ncf_ndb_t *own = ncf_get_own_ndb();
    return own != nullptr && zeb_sts_ok(ncf_get_node_id(own, id));
}

// One step of the machine for the current state.  from_timer: the step was
// entered through the resignation timer (WAIT_LINK then knows that its
// link-watch period has passed).  Returns true when the machine is to run
// again at once for the new state.
bool jam__step(bool from_timer)
{
    jam_config_t *cfg = jam__config;
    switch (jam__resig_state) {
    case JAM_RESIG_HOSTED: {
        jam__set_state(JAM_RESIG_WAIT_LINK);
        uint32_t p = 0;
        if (!ncf_is_be_isolated(&p)) {
            // The remaining links may be dead without the node knowing it
            // yet: the link watch will tell within its period.
            ZEB_TRACE(env_sbs_jam, "Awaiting link watch timeout (%u s)", (unsigned)p);
            jam__link_watch_waited = p;
            jam__set_resig_timer(p);
            return false;
        }
        // No router link at all: the whole retention time from now.
        jam__link_watch_waited = 0;
        return true;
    }
    case JAM_RESIG_WAIT_LINK: {
        uint32_t r = env_get_node_counters()->jam_jnl_retain_secs;
        uint32_t p = 0;
        if (!ncf_is_be_isolated(&p)) {
            ZEB_TRACE(env_sbs_jam, "Node still has BE-TR links therefore cannot resign journal");
            jam__set_state(JAM_RESIG_DECLINED);
            return true;
        }
        jam__set_state(JAM_RESIG_WAIT_TMR);
        if (from_timer) {
            // The link-watch period is part of the retention time.
            r = jam__link_watch_waited < r ? r - jam__link_watch_waited : 0;
        }
        ZEB_TRACE(env_sbs_jam, "Setting %u s timer (remaining retention time)", (unsigned)r);
        jam__set_resig_timer(r);
        return false;
    }
    case JAM_RESIG_WAIT_TMR:
        if (jam__jnl_is_isolated()) {
            jam__set_state(JAM_RESIG_RESIGNED);
        } else {
            ZEB_TRACE(env_sbs_jam, "RSC vetos journal resignation");
            jam__set_state(JAM_RESIG_DECLINED);
        }
        return true;
    case JAM_RESIG_DECLINED:
        (void)ERR_LOG(ZEB_STS_JNLRSGDCL);
        jam__set_state(JAM_RESIG_HOSTED);
        // The standby keeps asking; hear it again only after a while.
        if (jam__rearm_timer_id != 0)
            (void)tim_cancel_timer_id(jam__rearm_timer_id);
        (void)tim_set_timer(env_sbs_jam, jam__evtcod_rearm_timer, nullptr, 0, jam__rearm_secs, &jam__rearm_timer_id);
        return false;
    case JAM_RESIG_RESIGNED: {
        (void)ERR_LOG(ZEB_STS_JNLRSG);
        if (cfg != nullptr && cfg->jnl_retain_mode == env_resign_jnl_and_stop) {
            // The locks go with the process; the standby is granted then.
            jam__stop_node();
            return false;
        }
        knl_net_full_id_t id;
        if (!jam__own_ndb_id(&id)) {
            ZEB_TRACE(env_sbs_jam, "Faciliites deleted - timer expires with no action");
            return false;
        }
        // The close releases the owner lock, so the waiting standby gets it.
        jam__queue_close_jnl(jam__find_own_jlb());
        jam__apply_failback_policy(cfg != nullptr ? (zeb_bool_t)cfg->jnl_bpt_failback : ZEB_FALSE);
        return false;
    }
    }
    return false;
}

void jam__run_machine(bool from_timer)
{
    // Each pass either stops or moves on towards HOSTED or RESIGNED, both
    // of which stop; the bound only guards that.
    for (int i = 0; i < 8 && jam__step(from_timer); i++)
        from_timer = false;
}

// The own journal is taken back: lock it and have it opened again.
void jam__take_back(void)
{
    knl_net_full_id_t id;
    jam__own_node_id(&id);
    jam__lock_and_open_jnl(&id);
    jam__set_state(JAM_RESIG_HOSTED);
    jam__blkast_armed = true;
}

bool jam__event_blocks(void *data, uint32_t len, ncf_ndb_t **p_ndb, ncf_fdb_t **p_fdb)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return false;
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    *p_ndb = d.p_ndb;
    *p_fdb = d.p_fdb;
    return true;
}

const char *jam__ndb_name(const ncf_ndb_t *p_ndb)
{
    return ncf_valid_ndb(p_ndb) ? p_ndb->ndb_name : "(gone)";
}

bool jam__id_is_own(const knl_net_full_id_t *id)
{
    return ncf_is_own_node_id(id) != 0;
}

// Journal-up of every journal served in the facility to node n alone, so
// that a node that has just come (back) knows who serves what.
void jam__tell_node_jnls_up(ncf_fdb_t *p_fdb, ncf_ndb_t *n)
{
    uint32_t jctx = 0;
    while (auto *p_jlb = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &jctx))) {
        uint32_t actx = 0;
        while (auto *p_jab = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &actx))) {
            if (p_jab->p_fdb != p_fdb || p_jab->ndbptr == nullptr || p_jab->opened_by_fe_only != 0)
                continue;
            broadcast_jnl_event(p_jab->nr_hops, &p_jlb->jnl_node_id, qmc_jnl_up, &p_jab->opener_node_id, p_fdb,
                                n);
        }
    }
}

// Journal-down of every journal that node n served in the facility.
void jam__report_node_jnls_down(ncf_fdb_t *p_fdb, ncf_ndb_t *n)
{
    uint32_t jctx = 0;
    while (auto *p_jlb = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &jctx))) {
        uint32_t actx = 0;
        while (auto *p_jab = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &actx))) {
            if (p_jab->p_fdb == p_fdb && p_jab->ndbptr == n)
                report_jnl_close(n, &p_jlb->jnl_node_id, p_fdb, ZEB_FALSE, ZEB_TRUE);
        }
    }
}

void jam__facility_down(ncf_fdb_t *p_fdb)
{
    env_node_counters_t *nc = env_get_node_counters();
    if (nc->ncf_facility_up == nc->ncf_facility_down && jam__resig_timer_id != 0) {
        // Nothing left to serve: a decision about the journal is moot.
        ZEB_TRACE(env_sbs_jam, "No facilities left - cancelling JNL isolation activity");
        jam__cancel_resig_timer();
    }
    uint32_t jctx = 0;
    while (auto *p_jlb = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &jctx))) {
        uint32_t actx = 0;
        while (auto *p_jab = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &actx))) {
            if (p_jab->p_fdb != p_fdb)
                continue;
            if (p_jab->open_in_prg != 0) {
                jam__close_jnl_for_fac(p_jlb, p_jab);
            } else if (p_jab->ndbptr != nullptr) {
                if (jam__id_is_own(&p_jab->opener_node_id))
                    jam__close_jnl_for_fac(p_jlb, p_jab);
                else
                    report_jnl_close(p_jab->ndbptr, &p_jlb->jnl_node_id, p_fdb, ZEB_FALSE, ZEB_FALSE);
            }
            RDM_DELETE(env_sbs_jam, p_jab);
        }
        if (p_jlb->jnl_opened == 0)
            continue;
        // Still open here for another facility?  One whose users were
        // asked to open it and have not reported yet uses it too: closing
        // under them would leave that facility's journal unserved.
        bool used = false;
        actx = 0;
        while (auto *p_jab = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &actx)))
            if (p_jab->open_in_prg != 0 || jam__id_is_own(&p_jab->opener_node_id))
                used = true;
        if (!used)
            jam__close_jnl(p_jlb);
    }
    if (jam_dead_be_blk_t *p_dbb = jam__find_dbb(p_fdb, ZEB_FALSE)) {
        if (p_dbb->scan_to_id != 0)
            (void)tim_cancel_timer_id(p_dbb->scan_to_id);
        if (p_dbb->next_sby_be_to_id != 0)
            (void)tim_cancel_timer_id(p_dbb->next_sby_be_to_id);
        RDM_DELETE(env_sbs_jam, p_dbb);
    }
}

void jam__mod_del_be(ncf_ndb_t *n, ncf_fdb_t *p_fdb)
{
    if (n != nullptr && n == ncf_get_own_ndb()) {
        knl_net_full_id_t own;
        jam__own_node_id(&own);
        jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, &own, nullptr);
        if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0 && jam__fac_has_ftm_channels(p_fdb)) {
            // The front end's FTM channels keep using the journal; the
            // others only learn that it no longer serves the facility.
            report_jnl_close(n, &own, p_fdb, ZEB_FALSE, ZEB_FALSE);
            p_jab->opened_by_fe_only = 1;
        } else {
            jam__close_jnl_for_fac(nullptr, p_jab);
        }
    }
    jam__CheckDeadBeScans(p_fdb, n);
}

void jam__be_gain(uint32_t evtcod, ncf_ndb_t *n, bool n_valid, ncf_fdb_t *p_fdb)
{
    if (n_valid && n != ncf_get_own_ndb()) {
        knl_net_full_id_t id;
        if (knl_get_cluster_type() == knlsys_without_cluster && zeb_sts_ok(ncf_get_node_id(n, &id))) {
            jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(&id);
            if (p_jlb->jnl_opened != 0) {
                // Its owner is back: give the journal back.
                ZEB_TRACE(env_sbs_jam, "Node '%s' is back - closing its journal here", jam__ndb_name(n));
                jam__queue_close_jnl(p_jlb);
            }
        }
        jam__tell_node_jnls_up(p_fdb, n);
    }
    if (evtcod == ncf_ev_zeb_be_gain)
        start_dead_be_scan(p_fdb, ZEB_FALSE);
}

void jam__be_loss(uint32_t evtcod, ncf_ndb_t *n, bool n_valid, ncf_fdb_t *p_fdb)
{
    if (n == ncf_get_own_ndb())
        return;
    jam__report_node_jnls_down(p_fdb, n);
    env_cluster_type_t kind = knl_get_cluster_type();
    if (evtcod == ncf_ev_be_zeb_loss && (kind == knlsys_pellaront || kind == knlsys_mscs) && n_valid &&
        ncf_is_cluster_member(n)) {
        // A router of the own cluster is gone: the cluster may have moved
        // the disks; open the own journal afresh.
        knl_net_full_id_t own;
        jam__own_node_id(&own);
        jam__close_jnl(jam__find_own_jlb());
        jam__lock_and_open_jnl(&own);
    }
}

} // namespace

void jam__cb_check_jnl_isolation(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    jam_config_t *cfg = jam__config;
    if (cfg == nullptr)
        return;
    if (cfg->jnl_retain_mode == env_retain_jnl) {
        ZEB_TRACE(env_sbs_jam, "Journal resignation is not enabled - ignoring request");
        return;
    }
    bool from_timer = false;
    if (sbs == env_sbs_ncf) {
        // Link-gain entry: a router link is back (or the own owner lock was
        // granted again).
        if (jam__resig_state == JAM_RESIG_RESIGNED) {
            jam__take_back();
            return;
        }
        if (jam__resig_timer_id == 0) {
            // Nothing under way: whatever asks next is a new request.
            jam__blkast_armed = true;
            return;
        }
        jam__cancel_resig_timer();
        jam__set_state(JAM_RESIG_DECLINED);
    } else if (evtcod == jam__evtcod_resig_timer && data != nullptr && len == sizeof(uint32_t)) {
        uint32_t id;
        std::memcpy(&id, data, sizeof id);
        if (id == 0 || id != jam__resig_timer_id) {
            ZEB_TRACE(env_sbs_jam, "resignation timer %u no longer current", (unsigned)id);
            return;
        }
        jam__resig_timer_id = 0;
        from_timer = true;
    } else {
        // A standby asks for the own journal.  One request is decided at a
        // time; the repeats of the same request while it is being decided,
        // after it was granted or soon after it was declined are not new.
        if (jam__resig_state != JAM_RESIG_HOSTED || !jam__blkast_armed) {
            ZEB_TRACE(env_sbs_jam, "Resignation request ignored: state %s, %s", jam__state_name(jam__resig_state),
                      jam__blkast_armed ? "armed" : "not re-armed yet");
            return;
        }
        jam__blkast_armed = false;
    }
    jam__run_machine(from_timer);
}

void jam__cb_blkast_rearm(uint32_t, uint32_t, void *, uint32_t)
{
    // The kernel keeps testing the doorbell of a held lock by itself; what
    // is re-armed is this module's readiness to hear a request.
    if (ncf_get_own_ndb() == nullptr)
        ZEB_TRACE(env_sbs_jam, "Re-arming resignation requests without an own node block");
    jam__rearm_timer_id = 0;
    jam__blkast_armed = true;
}

void jam_cb_run_close_script(uint32_t, uint32_t, void *, uint32_t)
{
    // The operator's command, from its configured place, checked and run
    // without a shell by the kernel.
    int rc = knl_run_standby_command("freeremotedisk");
    if (rc != 0)
        (void)ERR_LOG(ZEB_STS_ZEBLOGENT, "freeremotedisk execution failed");
    else
        (void)ERR_LOG(ZEB_STS_ZEBLOGENT, "freeremotedisk executed successfully");
}

void jam_cb_handle_ncf_event(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    if (jam__config == nullptr)
        return;
    jam__config->an_ncf_event_occurred = 1;
    ncf_ndb_t *n = nullptr;
    ncf_fdb_t *f = nullptr;
    if (!jam__event_blocks(data, len, &n, &f)) {
        ZEB_TRACE(env_sbs_jam, "node-network event %u with %u bytes ignored", (unsigned)evtcod, (unsigned)len);
        return;
    }
    if (evtcod == ncf_ev_facility_down) {
        // The facility block is still there (stopped, marked for deletion);
        // the records that name it go now.
        if (f != nullptr)
            jam__facility_down(f);
        return;
    }
    // The event may be handled after its blocks went away.
    if (ncf_recheck_fdb(f) == nullptr) {
        ZEB_TRACE(env_sbs_jam, "node-network event %u for a facility that is gone", (unsigned)evtcod);
        return;
    }
    // n is compared by address (a JAB's serving node, the own node block)
    // and read only while it is still a node block of the database.
    bool n_valid = n != nullptr && ncf_valid_ndb(n);
    switch (evtcod) {
    case ncf_ev_facility_up:
        if ((f->fdb_attr & (ncf_fdb_at_tr_call_out | ncf_fdb_at_is_be)) != 0) {
            knl_net_full_id_t own;
            jam__own_node_id(&own);
            jam__lock_and_open_jnl(&own);
        }
        break;
    case ncf_ev_mod_add_be:
        if (n != nullptr && n == ncf_get_own_ndb()) {
            knl_net_full_id_t own;
            jam__own_node_id(&own);
            jam__lock_and_open_jnl(&own);
        }
        break;
    case ncf_ev_mod_del_be:
        jam__mod_del_be(n, f);
        break;
    case ncf_ev_zeb_be_loss:
    case ncf_ev_be_zeb_loss:
        if (n != nullptr)
            jam__be_loss(evtcod, n, n_valid, f);
        break;
    case ncf_ev_zeb_be_gain:
    case ncf_ev_be_zeb_gain:
        jam__be_gain(evtcod, n, n_valid, f);
        break;
    case ncf_ev_mod_del_tr:
        ZEB_TRACE(env_sbs_jam, "Not handling loss of TR role, node '%s', facility '%s'", jam__ndb_name(n),
                  f->fdb_f_name);
        break;
    default:
        // The router-quorum-master events: noted above, nothing more.
        break;
    }
}

#ifdef ZEB_FAULT_INJECTION
void jam_test_reset_resignation(void)
{
    jam__cancel_resig_timer();
    if (jam__rearm_timer_id != 0)
        (void)tim_cancel_timer_id(jam__rearm_timer_id);
    jam__rearm_timer_id = 0;
    jam__resig_state = JAM_RESIG_HOSTED;
    jam__blkast_armed = true;
    jam__link_watch_waited = 0;
}
#endif
