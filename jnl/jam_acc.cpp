// Journal access manager: the journal locks, opening and closing journals,
// the reports of opens and closes, configuration, start-up and the dump.
//
// Per journal node a lock block (JLB) carries this node's lock requests
// and whether the journal is open here; under it one access block (JAB)
// per facility records who serves the journal there.  Lock grants and
// blocking notices come from the kernel's lock polling as events; the
// users (transaction engine, partition subsystem) are told to open and
// close through the user events of jam_msg.cpp.
#include "jnl/jam_int.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

jam_config_t *jam__config = nullptr;
zeb_bool_t jam__fast_dead_be_scan = 0;

namespace {

bool jam__types_defined = false;

const char *const jam__config_p[] = {
    "%ULquery_retry_secs%ULdead_be_scan_secs%ULdead_be_master_scan_secs%ULstandby_lock_block_secs"
    "%ULjnl_open_retry_secs%ULfailover_wait_secs%ULfailover_enabled%ULan_ncf_event_occurred"
    "%O(qrm_qcr_t)*qrm_be_query_ctxt%O(qrm_qcr_t)*qrm_nr_query_ctxt%ULjnl_release_secs%Bjnl_bpt_failback"
    "%E(env_retain_jnl,env_resign_jnl_and_stop,env_resign_jnl_and_wait)jnl_retain_mode"
    "%ULlocks_requested%ULlocks_freed",
    ""};
const char *const jam__jlb_p[] = {
    "%Bowner_lock_enqed%Bsby_lock_enqed%Bjnl_opened%O(knl_net_full_id_t)jnl_node_id"
    "%O(knl_lksb_t)owner_lksb%O(knl_lksb_t)standby_lksb%Bprv_open_failed%ULopen_to_id"
    "%ULnot_locked_on_open_jnl%ULjlb_get_dfn_calls%Tjlb_get_dfn_last_ts%ULjlb_get_dfn_secs"
    "%ULjlb_get_dfn_secs_max%Tjlb_get_dfn_secs_max_ts%ULjlb_get_dfn_secs_last%ULjlb_get_dfn_err_cnt"
    "%SLjlb_get_dfn_err_last%Tjlb_get_dfn_err_last_ts%ULjlb_owner_lock_timer_id%ULsby_close_to_id%ULrelease_pending",
    ""};
const char *const jam__jab_p[] = {
    "%O(ncf_fdb_t)*p_fdb%O(ncf_ndb_t)*ndbptr%ULopen_in_prg%ULopened_by_fe_only%ULnr_hops"
    "%O(knl_net_full_id_t)opener_node_id",
    ""};

void jam__define_types(void)
{
    ddc_define_ds("jam_config_t", jam_dt_config, sizeof(jam_config_t), alignof(jam_config_t), 0, nullptr, "",
                  jam__config_p);
    ddc_define_ds("jam_jnl_lock_blk_t", jam_dt_jnl_lock_blk, sizeof(jam_jnl_lock_blk_t),
                  alignof(jam_jnl_lock_blk_t), 0, nullptr, "", jam__jlb_p);
    ddc_define_ds("jam_jnl_acs_blk_t", jam_dt_jnl_acs_blk, sizeof(jam_jnl_acs_blk_t), alignof(jam_jnl_acs_blk_t),
                  0, nullptr, "", jam__jab_p);
    jam__define_msg_types();
}

bool jam__in_acp(void)
{
    return jam__config != nullptr;
}

bool jam__without_cluster(void)
{
    return knl_get_cluster_type() == knlsys_without_cluster;
}

bool jam__is_own(const knl_net_full_id_t *id)
{
    return ncf_is_own_node_id(id) != 0;
}

// Callers pass small buffers (trace lines); the lookup wants its full size.
const char *jam__name(const knl_net_full_id_t *id, char *buf, uint32_t size)
{
    char full[KNL_NET_NAME_LIST_SIZE];
    knl_node_id_to_name(id, full, sizeof full);
    if (size != 0) {
        size_t n = std::min<size_t>(std::strlen(full), size - 1); // a node name: cut, never overrun
        std::memcpy(buf, full, n);
        buf[n] = '\0';
    }
    return buf;
}

// Held: the lock file is open with its record lock.  A block that never
// asked for a lock holds KNL_LOCK_NO_HANDLE from knl_init_lock, never 0.
bool jam__lock_held(const knl_lksb_t *lksb)
{
    return lksb->ui32lockid != KNL_LOCK_NO_HANDLE;
}

// Releases a lock held or waited for, counting it in the ACP.  A block
// that has nothing is left alone.
void jam__release(knl_lksb_t *lksb)
{
    if (lksb->ui32lockid == KNL_LOCK_NO_HANDLE && lksb->ui32doorbellid == KNL_LOCK_NO_HANDLE &&
        lksb->lock_sts != knl_lock_queued)
        return;
    zeb_status_t s = knl_free_node_lock(lksb);
    if (!zeb_sts_ok(s))
        ZEB_TRACE(env_sbs_jam, "release of %s failed: %08x", lksb->szresourcename, (unsigned)s);
    lksb->block_rel_req = 0;
    if (jam__in_acp())
        jam__config->locks_freed++;
}

// The JLB that owns the status block, or NULL when it is not one of ours
// (the kernel's lock events reach every listener of the node).
jam_jnl_lock_blk_t *jam__jlb_of_lksb(const knl_lksb_t *lksb)
{
    uint32_t ctx = 0;
    while (auto *p = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &ctx)))
        if (&p->owner_lksb == lksb || &p->standby_lksb == lksb)
            return p;
    return nullptr;
}

// A JLB by node id, without making one.
jam_jnl_lock_blk_t *jam__lookup_jlb(const knl_net_full_id_t *id)
{
    uint32_t ctx = 0;
    while (auto *p = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &ctx)))
        if (knl_net_compare_ids(&p->jnl_node_id, id) == KNL_NET_ID_SAME)
            return p;
    return nullptr;
}

// Event data that names a journal: exactly one node id.
const knl_net_full_id_t *jam__id_of_event(const void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(knl_net_full_id_t))
        return nullptr;
    return static_cast<const knl_net_full_id_t *>(data);
}

// The status reads of an owner-lock or standby-lock request that must not
// fail: an internal error that names the call.
void jam__must_lock(zeb_status_t s, const char *call)
{
    if (!zeb_sts_ok(s))
        KNL_DIED_DOING(call, s);
}

// The close of a journal on this node, answering the pending open
// responses with status.  A take-over that failed answers "not
// available", so that the router asks the next standby at once.
// The locks of a closed journal, unless a request made since has already
// let them go.
void jam__release_now(jam_jnl_lock_blk_t *p_jlb)
{
    if (!p_jlb->release_pending)
        return;
    p_jlb->release_pending = 0;
    jam__release(&p_jlb->owner_lksb);
    if (!jam__is_own(&p_jlb->jnl_node_id))
        jam__release(&p_jlb->standby_lksb);
}

void jam__close_with(jam_jnl_lock_blk_t *p_jlb, zeb_status_t status)
{
    bool own = jam__is_own(&p_jlb->jnl_node_id);
    if (p_jlb->sby_close_to_id != 0) {
        (void)tim_cancel_timer_id(p_jlb->sby_close_to_id);
        p_jlb->sby_close_to_id = 0;
    }
    char nm[64];
    ZEB_TRACE(env_sbs_jam, "close journal of %s (opened %u, standby lock requested %u)",
              jam__name(&p_jlb->jnl_node_id, nm, sizeof nm), (unsigned)p_jlb->jnl_opened,
              (unsigned)p_jlb->sby_lock_enqed);
    if (p_jlb->jnl_opened) {
        p_jlb->jnl_opened = 0;
        uint32_t ctx = 0;
        while (auto *p_jab = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &ctx)))
            jam__close_jnl_for_fac(p_jlb, p_jab);
        // The users close their channels when they handle CLOSE_JNL, just
        // queued.  Letting the locks go now would let the next node open
        // the journal while a channel here can still write to it; the
        // release is queued behind those events instead.
        p_jlb->release_pending = 1;
        if (!zeb_sts_ok(evt_gen(env_sbs_jam, jam__evtcod_release_locks, &p_jlb->jnl_node_id,
                                sizeof p_jlb->jnl_node_id)))
            jam__release_now(p_jlb);
        if (jam__without_cluster() && jam__config->failover_enabled)
            (void)tim_set_timer(env_sbs_jam, evtcod_run_close_script, &p_jlb->jnl_node_id,
                                sizeof p_jlb->jnl_node_id, 0, nullptr);
    } else if (p_jlb->sby_lock_enqed) {
        jam__release(&p_jlb->owner_lksb);
        if (!own)
            jam__release(&p_jlb->standby_lksb);
    }
    p_jlb->sby_lock_enqed = 0;
    p_jlb->prv_open_failed = 1;
    dispatch_jlb_responses(status, p_jlb);
}

void jam__cb_release_locks(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_full_id_t *id = jam__id_of_event(data, len);
    if (id != nullptr && jam__in_acp())
        jam__release_now(jam__find_jlb(id));
}

uint32_t jam__setting(const char *name, int32_t dflt, int32_t minimum)
{
    return (uint32_t)env_atoi_getenv(name, dflt, minimum, INT32_MAX);
}

// In this order: the node-network event gain of a router link reaches the
// node-network reaction first, the resignation machine's link-gain entry
// second.
const evt_listener_t jam__listeners[] = {
    {env_sbs_jam, evtcod_scan_dead_be, jam_cb_scan_dead_be, "evtcod_scan_dead_be jam_cb_scan_dead_be"},
    {env_sbs_jam, evtcod_open_jnl_if_visible, jam_cb_open_jnl_if_visible,
     "evtcod_open_jnl_if_visible jam_cb_open_jnl_if_visible"},
    {env_sbs_jam, evtcod_close_jnl, jam_cb_close_jnl, "evtcod_close_jnl jam_cb_close_jnl"},
    {env_sbs_jam, evtcod_resend_user_query, jam_cb_send_user_query,
     "evtcod_resend_user_query jam_cb_send_user_query"},
    {env_sbs_jam, evtcod_call_next_sby_be, jam_cb_poll_next_standby_be,
     "evtcod_call_next_sby_be jam_cb_poll_next_standby_be"},
    {env_sbs_jam, evtcod_dispatch_events, jam_cb_dispatch_jam_event,
     "evtcod_dispatch_events jam_cb_dispatch_jam_event"},
    {env_sbs_jam, evtcod_run_close_script, jam_cb_run_close_script,
     "evtcod_run_close_script jam_cb_run_close_script"},
    {env_sbs_jam, jam__evtcod_resig_timer, jam__cb_check_jnl_isolation,
     "jam__evtcod_resig_timer jam__cb_check_jnl_isolation"},
    {env_sbs_jam, jam__evtcod_rearm_timer, jam__cb_blkast_rearm, "jam__evtcod_rearm_timer jam__cb_blkast_rearm"},
    {env_sbs_jam, jam__evtcod_lock_wait_timer, jam__cb_lock_timeout,
     "jam__evtcod_lock_wait_timer jam__cb_lock_timeout"},
    {env_sbs_jam, jam__evtcod_release_locks, jam__cb_release_locks,
     "jam__evtcod_release_locks jam__cb_release_locks"},
    {env_sbs_knl, KNL_LOCK_GRANTED, jam_cb_lock_granted, "KNL_LOCK_GRANTED jam_cb_lock_granted"},
    {env_sbs_knl, KNL_LOCK_BLOCKING, jam_cb_lock_blocking, "KNL_LOCK_BLOCKING jam_cb_lock_blocking"},
    {env_sbs_ncf, ncf_ev_facility_up, jam_cb_handle_ncf_event, "ncf_ev_facility_up jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_facility_down, jam_cb_handle_ncf_event, "ncf_ev_facility_down jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_mod_add_be, jam_cb_handle_ncf_event, "ncf_ev_mod_add_be jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_mod_del_be, jam_cb_handle_ncf_event, "ncf_ev_mod_del_be jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_zeb_be_gain, jam_cb_handle_ncf_event, "ncf_ev_zeb_be_gain jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_zeb_be_loss, jam_cb_handle_ncf_event, "ncf_ev_zeb_be_loss jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_be_zeb_gain, jam_cb_handle_ncf_event, "ncf_ev_be_zeb_gain jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_be_zeb_gain, jam__cb_check_jnl_isolation,
     "ncf_ev_be_zeb_gain jam__cb_check_jnl_isolation"},
    {env_sbs_ncf, ncf_ev_be_zeb_loss, jam_cb_handle_ncf_event, "ncf_ev_be_zeb_loss jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_zeb_fqm_loss, jam_cb_handle_ncf_event, "ncf_ev_zeb_fqm_loss jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_zeb_fqm_gain, jam_cb_handle_ncf_event, "ncf_ev_zeb_fqm_gain jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_be_fqm_gain, jam_cb_handle_ncf_event, "ncf_ev_be_fqm_gain jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_fqm_zeb_loss, jam_cb_handle_ncf_event, "ncf_ev_fqm_zeb_loss jam_cb_handle_ncf_event"},
    {env_sbs_ncf, ncf_ev_mod_del_tr, jam_cb_handle_ncf_event, "ncf_ev_mod_del_tr jam_cb_handle_ncf_event"},
};

} // namespace

/* ---- start-up ---- */

zeb_status_t jam_first_call(void)
{
    if (jam__types_defined)
        return ZEB_STS_OK;
    jam__types_defined = true;
    zeb_status_t sts = err_register_builtin_messages(env_sbs_jam);
    jam__define_types();
    return sts;
}

zeb_status_t jam_startup(void)
{
    if (env_get_process_role() != env_role_acp || jam__config != nullptr)
        return ZEB_STS_OK;
    zeb_status_t sts = evt_listen_table(jam__listeners, std::size(jam__listeners));
    if (!zeb_sts_ok(sts))
        return sts;

    auto *cfg = static_cast<jam_config_t *>(RDM_CREATE(env_sbs_jam, nullptr, jam_dt_config));
    // The fixed periods of the protocol; tests shorten them through these
    // settings, production leaves them at their defaults.
    cfg->query_retry_secs = jam__setting("JAM_QUERY_RETRY_SECS", 5, 1);
    cfg->dead_be_scan_secs = jam__setting("JAM_DEAD_BE_SCAN_SECS", 30, 1);
    cfg->dead_be_master_scan_secs = jam__setting("JAM_DEAD_BE_MASTER_SCAN_SECS", 5, 1);
    cfg->standby_lock_block_secs = jam__setting("JAM_STANDBY_LOCK_BLOCK_SECS", 10, 0);
    cfg->jnl_open_retry_secs = jam__setting("JAM_JNL_OPEN_RETRY_SECS", 15, 1);
    cfg->failover_wait_secs = jam__setting("JAM_FAILOVER_WAIT_SECS", 0, 0);
    cfg->failover_enabled = env_getenv_exists("JAM_DISABLE_FAILOVER") ? 0 : 1;
    cfg->an_ncf_event_occurred = 0;
    jam__config = cfg;

    sts = qrm_declare_query_handler(qrm_k_sbs_jam, jam_qrm_query_handler, nullptr);
    if (!zeb_sts_ok(sts))
        return sts;
    sts = qrm_dcl_query_context(&cfg->qrm_nr_query_ctxt, qrm_no_response_reqd, qrm_k_sbs_jam, nullptr, 0, 1, 0,
                                nullptr);
    if (!zeb_sts_ok(sts))
        return sts;
    sts = qrm_dcl_query_context(&cfg->qrm_be_query_ctxt, qrm_best_effort, qrm_k_sbs_jam, jam_qrm_response_handler, 0,
                                1, 0, nullptr);
    if (!zeb_sts_ok(sts))
        return sts;

    uint32_t mode = (uint32_t)env_atoi_getenv("JNL_RETAIN_MODE", 6, 0, 6);
    cfg->jnl_retain_mode = (mode & 1u)   ? env_resign_jnl_and_stop
                           : (mode & 2u) ? env_resign_jnl_and_wait
                                         : env_retain_jnl;
    jam__fast_dead_be_scan = (mode & 4u) ? 1 : 0;
    env_node_counters_t *cn = env_get_node_counters();
    uint32_t retain_secs = jam__setting("JNL_RETAIN_SECS", 30, 5);
    cfg->jnl_release_secs =
        jam__setting("JNL_RELEASE_SECS", retain_secs > INT32_MAX / 3 ? INT32_MAX : (int32_t)(retain_secs * 3), 5);
    if (cn != nullptr) {
        cn->jam_jnl_retain_mode = cfg->jnl_retain_mode;
        cn->jam_jnl_retain_secs = retain_secs;
    }
    cfg->jnl_bpt_failback = env_getenv_exists("JNL_PARTITION_FAILBACK") ? 1 : 0;
    ZEB_TRACE(env_sbs_jam, "jam_startup: retain mode %s, fast scan %d, retain %u s, release %u s, failover wait %u s",
              env_jnl_retain_mode_names[cfg->jnl_retain_mode], (int)jam__fast_dead_be_scan, (unsigned)retain_secs,
              (unsigned)cfg->jnl_release_secs, (unsigned)cfg->failover_wait_secs);
    return ZEB_STS_OK;
}

void jam_set_bpt_failback(zeb_bool_t flag)
{
    if (jam__config != nullptr)
        jam__config->jnl_bpt_failback = flag ? 1 : 0;
}

/* ---- records ---- */

jam_jnl_lock_blk_t *jam__find_jlb(const knl_net_full_id_t *jnl_node_id)
{
    if (jam_jnl_lock_blk_t *p = jam__lookup_jlb(jnl_node_id))
        return p;
    auto *p = static_cast<jam_jnl_lock_blk_t *>(RDM_CREATE(env_sbs_jam, nullptr, jam_dt_jnl_lock_blk));
    std::memcpy(&p->jnl_node_id, jnl_node_id, sizeof p->jnl_node_id);
    // Both blocks start as "no lock held" (all ones), so that a JLB that
    // never asked for a lock does not pass for a holder.
    p->owner_lksb.type = JAM_OWNER_LOCK_TYPE;
    knl_init_lock(&p->owner_lksb, "");
    p->standby_lksb.type = JAM_STANDBY_LOCK_TYPE;
    knl_init_lock(&p->standby_lksb, "");
    return p;
}

jam_jnl_lock_blk_t *jam__find_own_jlb(void)
{
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    return jam__find_jlb(&own);
}

jam_jnl_acs_blk_t *jam__find_jab(ncf_fdb_t *p_fdb, const knl_net_full_id_t *jnl_node_id, jam_jnl_lock_blk_t *p_jlb)
{
    if (p_jlb == nullptr)
        p_jlb = jam__find_jlb(jnl_node_id);
    uint32_t ctx = 0;
    while (auto *p = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &ctx)))
        if (p->p_fdb == p_fdb)
            return p;
    auto *p = static_cast<jam_jnl_acs_blk_t *>(RDM_CREATE(env_sbs_jam, p_jlb, jam_dt_jnl_acs_blk));
    p->p_fdb = p_fdb;
    return p;
}

ncf_ndb_t *jam_get_jnl_ndb(ncf_fdb_t *p_fdb, const knl_net_full_id_t *jnl_node_id)
{
    if (p_fdb == nullptr || jnl_node_id == nullptr || !jam__in_acp())
        return nullptr;
    return jam__find_jab(p_fdb, jnl_node_id, nullptr)->ndbptr;
}

/* ---- locks ---- */

zeb_status_t jam_get_lock(zeb_bool_t owner, zeb_bool_t as_owner, zeb_bool_t grant_cb, zeb_bool_t blocking_cb,
                          jam_jnl_lock_blk_t *param, const knl_net_full_id_t *jnl_node_id, knl_lksb_t *lksb)
{
    char name[256];
    knl_node_id_to_name(jnl_node_id, name, sizeof name);
    for (char *c = name; *c != '\0'; c++)
        if (*c >= 'a' && *c <= 'z')
            *c = (char)(*c - 'a' + 'A');
    char res[sizeof name + 16];
    std::snprintf(res, sizeof res, "zeb_jam_%c_%s", owner ? 'o' : 's', name);
    // A name too long for the kernel stays empty, and the kernel refuses it.
    // A closed journal whose locks still wait for the users' closes: they
    // go first (the status block is about to be used again).
    if (param != nullptr)
        jam__release_now(param);
    knl_init_lock(lksb, std::strlen(res) < KNL_LOCK_RESOURCE_SIZE ? res : "");
    lksb->pcallbackparam = param;
    zeb_bool_t exclusive = (!owner || as_owner) ? 1 : 0;
    zeb_status_t s = knl_get_cluster_lock(lksb, exclusive, grant_cb, blocking_cb, exclusive);
    if (zeb_sts_ok(s) && jam__in_acp())
        jam__config->locks_requested++;
    ZEB_TRACE(env_sbs_jam, "jam_get_lock %s %s: %08x (%s)", res, exclusive ? "exclusive" : "shared", (unsigned)s,
              knl_lock_sts_names[lksb->lock_sts]);
    return s;
}

namespace {

// A journal that cannot be opened, named once per status (the own journal's
// open is tried again every few seconds while its definition cannot be
// read), and the facilities' server opens told so at once.
zeb_status_t jam__unusable_logged;

// Whether this node is a back end of a started facility (only == nullptr)
// or of that one.
bool jam__serves_as_be(ncf_fdb_t *only)
{
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != nullptr)
        if ((only == nullptr || only == p_fdb) && (p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
            return true;
    return false;
}

void jam__jnl_unusable(jam_jnl_lock_blk_t *p_jlb, ncf_fdb_t *only, zeb_status_t sts)
{
    bool own = jam__is_own(&p_jlb->jnl_node_id);
    // A node that is no back end has no journal of its own to miss.
    if (own && !jam__serves_as_be(only))
        return;
    if (!own || jam__unusable_logged != sts) {
        if (own)
            jam__unusable_logged = sts;
        char name[128];
        knl_net_id_to_name(&p_jlb->jnl_node_id, name, sizeof name);
        name[sizeof name - 1] = '\0';
        char text[400];
        const char *why = err_zeb_message_text(sts);
        std::snprintf(text, sizeof text, "The journal of node %s cannot be opened (%s): %s", name,
                      why != nullptr ? why : "?",
                      own ? "server channel opens of its partitions fail" : "not served here");
        ERR_LOG(KNL_STS_SYSTEM, text);
    }
    if (!own)
        return;
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != nullptr)
        if ((only == nullptr || only == p_fdb) && (p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
            jam__jnl_unusable(p_fdb, sts);
}

} // namespace

/* ---- opening ---- */

void jam__lock_and_open_jnl(const knl_net_full_id_t *jnl_node_id)
{
    jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(jnl_node_id);
    p_jlb->prv_open_failed = 0;
    // A close whose locks are still to go is over: they go now, and this
    // open takes them again.
    jam__release_now(p_jlb);
    // Open already, or locked with the open waiting for the disks: ask the
    // users again.  The lock is always taken first; only a block that
    // really holds it passes here.
    if (p_jlb->jnl_opened || (jam__lock_held(&p_jlb->owner_lksb) && jam__without_cluster())) {
        jam__open_jnl_for_facs(p_jlb);
        return;
    }
    if (jam__is_own(jnl_node_id)) {
        if (p_jlb->owner_lock_enqed)
            return;
        jam__must_lock(jam_get_lock(1, 1, 1, 1, p_jlb, jnl_node_id, &p_jlb->owner_lksb),
                       "jam_get_lock( ZEB_TRUE, ZEB_TRUE, ZEB_TRUE, ZEB_TRUE, p_jlb, p_node_id, &p_jlb->owner_lksb )");
        p_jlb->owner_lock_enqed = 1;
        return;
    }
    if (p_jlb->owner_lock_enqed || p_jlb->sby_lock_enqed)
        return;
    // The probe: a shared owner lock is ours only when the owner is gone.
    zeb_status_t s = jam_get_lock(1, 0, 0, 1, p_jlb, jnl_node_id, &p_jlb->owner_lksb);
    if (zeb_sts_ok(s)) {
        p_jlb->sby_lock_enqed = 1;
        jam__must_lock(jam_get_lock(0, 1, 1, 1, p_jlb, jnl_node_id, &p_jlb->standby_lksb),
                       "jam_get_lock( ZEB_FALSE, ZEB_TRUE, ZEB_TRUE, ZEB_TRUE, p_jlb, p_node_id, "
                       "&p_jlb->standby_lksb )");
        return;
    }
    // The owner holds its journal.  Unless resignation is off, ask it to
    // give the journal up, for at most jnl_release_secs.
    if (jam__config->jnl_retain_mode != env_retain_jnl) {
        s = jam_get_lock(1, 1, 1, 1, p_jlb, jnl_node_id, &p_jlb->owner_lksb);
        if (zeb_sts_ok(s)) {
            p_jlb->owner_lock_enqed = 1;
            (void)tim_set_timer(env_sbs_jam, jam__evtcod_lock_wait_timer, jnl_node_id, sizeof *jnl_node_id,
                                jam__config->jnl_release_secs, &p_jlb->jlb_owner_lock_timer_id);
            return;
        }
    }
    p_jlb->prv_open_failed = 1;
    dispatch_jlb_responses(ZEB_STS_OK, p_jlb);
}

void jam__open_jnl_for_facs(jam_jnl_lock_blk_t *p_jlb)
{
    if (!jam__lock_held(&p_jlb->owner_lksb)) {
        p_jlb->not_locked_on_open_jnl++;
        dispatch_jlb_responses(ZEB_STS_OK, p_jlb);
        return;
    }
    if (jam__without_cluster()) {
        jnl_all_disks_description_t defn;
        zeb_status_t s = get_journal_defn_timed(p_jlb, &defn);
        if (!zeb_sts_ok(s)) {
            // The own journal's disks are this node's: its servers hear at
            // once that it cannot be opened, and a repaired journal is
            // still picked up by the retry.
            if (jam__is_own(&p_jlb->jnl_node_id))
                jam__jnl_unusable(p_jlb, nullptr, s);
            // The disks have not failed over yet.  Wait at least a second
            // between reads, each one scans every disk: a timer of n
            // seconds expires at the n-th tick of the clock's second, so 2
            // is the least that keeps a whole second between two reads.
            uint32_t secs = jam__config->failover_wait_secs != 0 ? jam__config->failover_wait_secs : 2;
            if (p_jlb->open_to_id != 0)
                (void)tim_cancel_timer_id(p_jlb->open_to_id);
            (void)tim_set_timer(env_sbs_jam, evtcod_open_jnl_if_visible, &p_jlb->jnl_node_id,
                                sizeof p_jlb->jnl_node_id, secs, &p_jlb->open_to_id);
            return;
        }
    }
    p_jlb->jnl_opened = 1;
    ncf_ndb_t *own = ncf_get_own_ndb();
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != nullptr) {
        bool server = (p_fdb->fdb_attr & (ncf_fdb_at_is_be | ncf_fdb_at_tr_call_out)) != 0;
        if (!server && !((p_fdb->fdb_attr & ncf_fdb_at_is_fe) && jam__fac_has_ftm_channels(p_fdb)))
            continue;
        jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, nullptr, p_jlb);
        if (p_jab->ndbptr != own && !p_jab->open_in_prg) {
            p_jab->open_in_prg = 1;
            jam__queue_user_event(server ? OPEN_JNL : OPEN_FTM_JNL, &p_jlb->jnl_node_id, p_fdb);
            if (!server)
                p_jab->opened_by_fe_only = 1;
        } else if (server && p_jab->opened_by_fe_only) {
            p_jab->open_in_prg = 1;
            p_jab->opened_by_fe_only = 0;
            jam__queue_user_event(OPEN_JNL, &p_jlb->jnl_node_id, p_fdb);
        }
    }
    dispatch_jlb_responses(ZEB_STS_OK, p_jlb);
}

zeb_status_t jam_open_own_jnl(void)
{
    if (!jam__in_acp())
        return ZEB_STS_OK;
    jam_jnl_lock_blk_t *p_jlb = jam__find_own_jlb();
    if (p_jlb->jnl_opened) {
        jam__open_jnl_for_facs(p_jlb);
        return ZEB_STS_OK;
    }
    if (p_jlb->open_to_id != 0) {
        (void)tim_cancel_timer_id(p_jlb->open_to_id);
        p_jlb->open_to_id = 0;
        dispatch_jlb_responses(ZEB_STS_OK, p_jlb);
    }
    jnl_all_disks_description_t defn;
    zeb_status_t s = get_journal_defn_timed(p_jlb, &defn);
    if (zeb_sts_ok(s))
        jam__lock_and_open_jnl(&p_jlb->jnl_node_id);
    return s;
}

void jam_cb_open_jnl_if_visible(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_full_id_t *id = jam__id_of_event(data, len);
    if (id == nullptr || !jam__in_acp())
        return;
    knl_net_full_id_t node = *id;
    jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(&node);
    p_jlb->open_to_id = 0;
    jnl_all_disks_description_t defn;
    zeb_status_t s = get_journal_defn_timed(p_jlb, &defn);
    if (!zeb_sts_ok(s) && !jam__without_cluster()) {
        p_jlb->prv_open_failed = 1;
        dispatch_jlb_responses(JAM_STS_JOUNOTAVA, p_jlb);
        return;
    }
    jam__lock_and_open_jnl(&node);
}

zeb_status_t get_journal_defn_timed(jam_jnl_lock_blk_t *p_jlb, jnl_all_disks_description_t *defn)
{
    knl_timespec_t t0{}, t1{};
    (void)knl_gettime(&t0);
    zeb_status_t s = jnl_get_journal_defn(&p_jlb->jnl_node_id, defn);
    (void)knl_gettime(&t1);
    uint32_t start = (uint32_t)t0.seconds;
    uint32_t secs = t1.seconds > t0.seconds ? (uint32_t)(t1.seconds - t0.seconds) : 0;
    if (!zeb_sts_ok(s)) {
        p_jlb->jlb_get_dfn_err_cnt++;
        p_jlb->jlb_get_dfn_err_last = (int32_t)s;
        p_jlb->jlb_get_dfn_err_last_ts = start;
    }
    p_jlb->jlb_get_dfn_calls++;
    p_jlb->jlb_get_dfn_last_ts = start;
    p_jlb->jlb_get_dfn_secs_last = secs;
    p_jlb->jlb_get_dfn_secs += secs;
    if (secs >= p_jlb->jlb_get_dfn_secs_max) {
        p_jlb->jlb_get_dfn_secs_max = secs;
        p_jlb->jlb_get_dfn_secs_max_ts = start;
    }
    return s;
}

/* ---- lock events ---- */

void jam_cb_lock_granted(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_lksb_t *lksb = knl_lock_event_lksb(data, len);
    jam_jnl_lock_blk_t *p_jlb = lksb != nullptr ? jam__jlb_of_lksb(lksb) : nullptr;
    if (p_jlb == nullptr || !jam__in_acp())
        return;
    bool granted = lksb->lock_sts == knl_lock_granted;
    bool own = jam__is_own(&p_jlb->jnl_node_id);
    char nm[64];
    ZEB_TRACE(env_sbs_jam, "lock %s of %s: %s", lksb->szresourcename,
              jam__name(&p_jlb->jnl_node_id, nm, sizeof nm), knl_lock_sts_names[lksb->lock_sts]);
    if (lksb == &p_jlb->owner_lksb && !own) {
        // The request that the owner give up its journal.
        if (!p_jlb->owner_lock_enqed)
            return;
        p_jlb->owner_lock_enqed = 0;
        (void)jlbCancelOwnerLockTimer(p_jlb);
        if (!granted) {
            dispatch_jlb_responses(JAM_STS_JOUNOTAVA, p_jlb);
            return;
        }
        // The owner has let go: start again, the probe now succeeds.
        jam__release(&p_jlb->owner_lksb);
        knl_net_full_id_t node = p_jlb->jnl_node_id;
        jam__lock_and_open_jnl(&node);
        return;
    }
    if (lksb == &p_jlb->owner_lksb) {
        p_jlb->owner_lock_enqed = 0;
        if (!granted) {
            dispatch_jlb_responses(JAM_STS_JOUNOTAVA, p_jlb);
            return;
        }
        if (jam__resig_state != JAM_RESIG_HOSTED) {
            jam__resig_state = JAM_RESIG_HOSTED;
            jam__cb_check_jnl_isolation(env_sbs_ncf, ncf_ev_be_zeb_gain, nullptr, 0);
        }
        jam__open_jnl_for_facs(p_jlb);
        return;
    }
    // The standby lock of another node's journal.
    if (!granted) {
        dispatch_jlb_responses(JAM_STS_JOUNOTAVA, p_jlb);
    } else {
        jnl_all_disks_description_t defn;
        if (!zeb_sts_ok(get_journal_defn_timed(p_jlb, &defn)))
            jam__close_with(p_jlb, JAM_STS_JOUNOTAVA);
        else
            jam__open_jnl_for_facs(p_jlb);
    }
    p_jlb->sby_lock_enqed = 0;
}

void jam_cb_lock_blocking(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_lksb_t *lksb = knl_lock_event_lksb(data, len);
    jam_jnl_lock_blk_t *p_jlb = lksb != nullptr ? jam__jlb_of_lksb(lksb) : nullptr;
    if (p_jlb == nullptr || !jam__in_acp())
        return;
    char nm[64];
    ZEB_TRACE(env_sbs_jam, "lock %s of %s wanted elsewhere", lksb->szresourcename,
              jam__name(&p_jlb->jnl_node_id, nm, sizeof nm));
    if (lksb == &p_jlb->standby_lksb) {
        // Another standby wants this journal: it gets it a little later.
        // The notice repeats every doorbell test; one close is enough, and
        // a second one left over would end this node's next attempt.
        if (p_jlb->sby_close_to_id == 0)
            (void)tim_set_timer(env_sbs_jam, evtcod_close_jnl, &p_jlb->jnl_node_id, sizeof p_jlb->jnl_node_id,
                                jam__config->standby_lock_block_secs, &p_jlb->sby_close_to_id);
    } else if (jam__is_own(&p_jlb->jnl_node_id)) {
        jam__cb_check_jnl_isolation(env_sbs_jam, KNL_LOCK_BLOCKING, nullptr, 0);
    } else {
        // The owner is back and waits for its lock: give the journal back.
        jam__queue_close_jnl(p_jlb);
    }
}

/* ---- closing ---- */

void jam__close_jnl(jam_jnl_lock_blk_t *p_jlb)
{
    if (p_jlb != nullptr && jam__in_acp())
        jam__close_with(p_jlb, ZEB_STS_OK);
}

void jam__queue_close_jnl(jam_jnl_lock_blk_t *p_jlb)
{
    (void)evt_gen(env_sbs_jam, evtcod_close_jnl, &p_jlb->jnl_node_id, sizeof p_jlb->jnl_node_id);
}

void jam_cb_close_jnl(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_full_id_t *id = jam__id_of_event(data, len);
    if (id == nullptr || !jam__in_acp())
        return;
    jam__close_jnl(jam__find_jlb(id));
}

void jam__close_jnl_for_fac(jam_jnl_lock_blk_t *p_jlb, jam_jnl_acs_blk_t *p_jab)
{
    if (!jam__is_own(&p_jab->opener_node_id) && !p_jab->open_in_prg)
        return;
    p_jab->open_in_prg = 0;
    if (p_jlb == nullptr)
        p_jlb = static_cast<jam_jnl_lock_blk_t *>(rdm_parent(p_jab));
    jam__queue_user_event(CLOSE_JNL, &p_jlb->jnl_node_id, p_jab->p_fdb);
    report_jnl_close(ncf_get_own_ndb(), &p_jlb->jnl_node_id, p_jab->p_fdb, p_jab->opened_by_fe_only, 1);
}

/* ---- reports ---- */


void jam_report_jnl_open_failed(const knl_net_full_id_t *jnl_node_id, ncf_fdb_t *p_fdb, zeb_status_t sts)
{
    if (!jam__in_acp() || jnl_node_id == nullptr || p_fdb == nullptr)
        return;
    jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(jnl_node_id);
    jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, nullptr, p_jlb);
    p_jab->open_in_prg = 0;
    jam__jnl_unusable(p_jlb, p_fdb, sts);
}

zeb_status_t jam_report_jnl_opened(const knl_net_full_id_t *jnl_node_id, ncf_fdb_t *p_fdb)
{
    if (!jam__in_acp() || jnl_node_id == nullptr || p_fdb == nullptr)
        return ZEB_STS_OK;
    jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(jnl_node_id);
    jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, nullptr, p_jlb);
    p_jab->open_in_prg = 0;
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    report_jnl_open(p_jlb, &own, p_jab, 0, ncf_get_own_ndb(), p_jab->opened_by_fe_only);
    return ZEB_STS_OK;
}

void report_jnl_open(jam_jnl_lock_blk_t *p_jlb, const knl_net_full_id_t *opener, jam_jnl_acs_blk_t *p_jab,
                     uint32_t nr_hops, ncf_ndb_t *serving, zeb_bool_t suppress)
{
    if (knl_net_compare_ids(opener, &p_jlb->jnl_node_id) == KNL_NET_ID_SAME)
        p_jlb->prv_open_failed = 0;
    bool by_us = jam__is_own(opener);
    bool news = !(by_us && nr_hops != 0) && !(knl_net_compare_ids(&p_jab->opener_node_id, opener) == KNL_NET_ID_SAME &&
                                              nr_hops >= p_jab->nr_hops);
    if (news) {
        if (!jam__is_own(&p_jab->opener_node_id)) {
            ncf_ndb_t *before = p_jab->ndbptr;
            std::memcpy(&p_jab->opener_node_id, opener, sizeof p_jab->opener_node_id);
            p_jab->nr_hops = nr_hops;
            p_jab->ndbptr = serving;
            if (before == nullptr)
                jam__queue_user_event(JNL_UP, &p_jlb->jnl_node_id, p_jab->p_fdb);
        }
        if (!suppress)
            broadcast_jnl_event(p_jab->nr_hops, &p_jlb->jnl_node_id, qmc_jnl_up, &p_jab->opener_node_id,
                                p_jab->p_fdb, nullptr);
    }
    if (p_jlb->open_to_id != 0) {
        (void)tim_cancel_timer_id(p_jlb->open_to_id);
        p_jlb->open_to_id = 0;
        dispatch_jlb_responses(ZEB_STS_OK, p_jlb);
    }
}

void report_jnl_close(ncf_ndb_t *closing, const knl_net_full_id_t *jnl_node_id, ncf_fdb_t *p_fdb,
                      zeb_bool_t suppress, zeb_bool_t kick)
{
    jam_jnl_acs_blk_t *p_jab = jam__find_jab(p_fdb, jnl_node_id, nullptr);
    if (p_jab->ndbptr != closing) {
        // Somebody else serves it: say so again, the closer's report may
        // have made others forget it.
        if (p_jab->ndbptr != nullptr && !suppress)
            broadcast_jnl_event(p_jab->nr_hops, jnl_node_id, qmc_jnl_up, &p_jab->opener_node_id, p_fdb, nullptr);
        return;
    }
    p_jab->ndbptr = nullptr;
    jam__queue_user_event(JNL_DOWN, jnl_node_id, p_fdb);
    if (!suppress)
        broadcast_jnl_event(p_jab->nr_hops & 1u, jnl_node_id, qmc_jnl_down, &p_jab->opener_node_id, p_fdb, nullptr);
    std::memset(&p_jab->opener_node_id, 0, sizeof p_jab->opener_node_id);
    p_jab->nr_hops = 0;
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) && !(p_fdb->fdb_status & ncf_fdb_st_markdel)) {
        if (kick && jam__fast_dead_be_scan)
            kick_dead_be_scan(p_fdb);
        else
            start_dead_be_scan(p_fdb, jam__fast_dead_be_scan);
    }
}

/* ---- pending open responses ---- */

void jam__add_jlb_response(jam_jnl_lock_blk_t *p_jlb, const qrm_rsp_id_t *rsp_id)
{
    auto *r = static_cast<qrm_rsp_id_t *>(RDM_CREATE(env_sbs_jam, p_jlb, qrm_dt_rsp_id));
    *r = *rsp_id;
}

void dispatch_jlb_responses(zeb_status_t status, jam_jnl_lock_blk_t *p_jlb)
{
    uint32_t body = knl_htonl((uint32_t)status);
    env_node_counters_t *cn = env_get_node_counters();
    uint32_t ctx = 0;
    while (auto *r = static_cast<qrm_rsp_id_t *>(rdm_find(p_jlb, qrm_dt_rsp_id, &ctx))) {
        qrm_rsp_id_t rsp = *r;
        RDM_DELETE(env_sbs_jam, r);
        (void)jam_respond(&rsp, &body, sizeof body, nullptr);
        if (cn != nullptr)
            cn->jam_be_remote_jnl_open_responses_sent++;
    }
}

/* ---- withdrawing a request that the owner give up its journal ---- */

int jlbCancelOwnerLockTimer(jam_jnl_lock_blk_t *p_jlb)
{
    if (p_jlb->jlb_owner_lock_timer_id == 0)
        return 0;
    int r = tim_cancel_timer_id(p_jlb->jlb_owner_lock_timer_id);
    p_jlb->jlb_owner_lock_timer_id = 0;
    return r;
}

void jam__free_any_queued_owner_lock(const knl_net_full_id_t *jnl_node_id)
{
    jam_jnl_lock_blk_t *p_jlb = jam__find_jlb(jnl_node_id);
    // Only a request for another node's journal is withdrawn: the own
    // node's queued owner lock is how it takes its journal back, and a
    // standby's journal-up must not cancel it.
    if (p_jlb->owner_lock_enqed && !jam__is_own(jnl_node_id)) {
        if (p_jlb->owner_lksb.lock_sts == knl_lock_queued || p_jlb->owner_lksb.lock_sts == knl_lock_granted)
            jam__release(&p_jlb->owner_lksb);
        p_jlb->owner_lock_enqed = 0;
        dispatch_jlb_responses(ZEB_STS_OK, p_jlb);
    }
    (void)jlbCancelOwnerLockTimer(p_jlb);
}

void jam__cb_lock_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_full_id_t *id = jam__id_of_event(data, len);
    if (id == nullptr || !jam__in_acp())
        return;
    knl_net_full_id_t node = *id;
    jam__find_jlb(&node)->jlb_owner_lock_timer_id = 0;
    jam__free_any_queued_owner_lock(&node);
}

/* ---- dump ---- */

void jam_dump_structures(uint32_t role, cifshow_dump_sink_t *sink)
{
    if (role != env_role_acp || jam__config == nullptr) {
        sink->write(sink, "\n\nJAM not active in this process\n");
        return;
    }
    sink->write(sink, "\n\t\t\t***** Start of JAM Data Structure ******\n\n JAM Configuration:\n");
    rdm_sink_fields(sink, jam_dt_config, jam__config);
    int nr_jlb = 0;
    uint32_t ctx = 0;
    while (auto *p_jlb = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &ctx))) {
        rdm_sink_printf(sink, "\n\n JLB  at %p\n\n", (void *)p_jlb);
        rdm_sink_fields(sink, jam_dt_jnl_lock_blk, p_jlb);
        int nr_jab = 0;
        uint32_t c2 = 0;
        while (auto *p_jab = static_cast<jam_jnl_acs_blk_t *>(rdm_find(p_jlb, jam_dt_jnl_acs_blk, &c2))) {
            rdm_sink_printf(sink, "\n\n JAB  at %p\n\n", (void *)p_jab);
            rdm_sink_fields(sink, jam_dt_jnl_acs_blk, p_jab);
            nr_jab++;
        }
        rdm_sink_printf(sink, "\nUnder JLB at %p, Total number of JAB is  %d\n\n", (void *)p_jlb, nr_jab);
        nr_jlb++;
    }
    rdm_sink_printf(sink, "\nTotal number of JLB is  %d\n\n", nr_jlb);
    int nr_dbb = 0;
    ctx = 0;
    while (auto *p_dbb = static_cast<jam_dead_be_blk_t *>(rdm_find(nullptr, jam_dt_dead_be_blk, &ctx))) {
        rdm_sink_printf(sink, "\n\n DBB  at %p\n\n", (void *)p_dbb);
        rdm_sink_fields(sink, jam_dt_dead_be_blk, p_dbb);
        nr_dbb++;
    }
    rdm_sink_printf(sink, "\nTotal number of DBB is  %d\n\n", nr_dbb);
    sink->write(sink, "\t\t\t***** End of JAM Data Structure ******\n\n");
}

/* ---- for the journal commands' module ---- */

// 1 when the ACP's manager has the journal open here (jam_lock.cpp's
// jam_jnl_is_open_here asks it beside its own count of channels).
int jam__acp_has_jnl_open(const knl_net_full_id_t *node)
{
    if (!jam__in_acp())
        return 0;
    return jam__find_jlb(node)->jnl_opened ? 1 : 0;
}
