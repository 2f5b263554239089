/* Link watch: a connected link on which traffic stopped in either direction
   gets a small check query (a facility update for a facility that never
   exists, whose refusal proves the peer alive); a peer that neither answers
   nor sends anything within the query time-out has its link isolated.

   One check timer per connected link (ndb_htid), set at link gain, re-armed
   at each check and after each good answer; no timer runs while a query is
   out (lwact).  Timers and answers carry ndb_sequence. */
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_link_int.h"
#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"

#include "knl/knl.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/tim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Decides, from message counters and query answers, whether a link stays up. Link gain arms a
// timer, and the check it triggers compares the counters with their last snapshot, then either
// re-arms the timer or sends a query. The answer handler saves new snapshots and arms the next
// timer, or isolates the link. ndb_htid marks a pending timer and ncf_ndb_rsv_lwact a query in
// flight; link loss and configuration clear both, which makes later answers harmless. Timers and
// queries identify the node by sequence number, so each handler must look it up again and cope
// with its absence.
#define NCF__SBS env_sbs_ncf
/* Bytes of the check query that are sent (the head of the facility update). */
#define NCF__LW_QUERY_LEN 50u

// One context serves all links, so the time-out in it is that of the last query and must be set
// before each new one. NULL means not declared yet, or that the declaration failed.
static qrm_qcr_t *ncf__lw_ctx;

static const char *ncf__name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != NULL && p_ndb->ndb_name != NULL ? p_ndb->ndb_name : "(Null)";
}

// Splits the period into two check intervals and a query time-out, which takes the remainder: 60
// gives 20 and 20, 10 gives 3 and 4. Periods 1 and 2 are raised to 3, so neither result is ever
// zero; ncf_hdl_link_gain relies on this.
void ncf_split_lw_period(uint32_t period, uint32_t *check, uint32_t *query_tmo)
{
    uint32_t p = period == 0 ? 60u : period <= 2 ? 3u : period;
    *check = p / 3;
    *query_tmo = p - 2 * (p / 3);
}

// With a node, changes that node alone; with NULL, changes the node-wide default and each valid
// node block. A timer already running keeps its old length, and the new values count from the next
// arming.
void ncf_set_lw_inact(ncf_ndb_t *p_ndb, uint32_t period)
{
    if (p_ndb != NULL) {
        p_ndb->ndb_lw_inact = period;
        ncf_split_lw_period(period, &p_ndb->ndb_lwtimr, &p_ndb->ndb_lwqtmo);
        return;
    }
    env_get_node_counters()->ncf_lw_inact = period;
    uint32_t ctx = 0;
    ncf_ndb_t *p;
    while ((p = ncf_scan_ndbs(&ctx)) != NULL) {
        if (!ncf_is_valid_ndb(p))
            continue;
        p->ndb_lw_inact = period;
        ncf_split_lw_period(period, &p->ndb_lwtimr, &p->ndb_lwqtmo);
    }
}

// For a node, the period is rebuilt from its parts, so it is the effective one: a node set to 0
// reports 20 + 2 * 20 = 60. The node-wide value comes back as it was set.
void ncf_get_lw_inact(const ncf_ndb_t *p_ndb, uint32_t *period)
{
    *period = p_ndb != NULL ? p_ndb->ndb_lwqtmo + 2 * p_ndb->ndb_lwtimr : env_get_node_counters()->ncf_lw_inact;
}

void ncf_set_link_latency(ncf_ndb_t *p_ndb, uint32_t value)
{
    if (p_ndb != NULL)
        p_ndb->ndb_latency = value;
}

// Milliseconds rounded to the nearest and cut to 32 bits, so the value wraps. Only the difference
// of two readings has a meaning; the added constant cancels out in it.
uint32_t ncf_lw_ms_clock(void)
{
    knl_timespec_t now;
    (void)knl_gettime(&now);
    uint64_t ms = (uint64_t)now.seconds * 1000u + ((uint64_t)now.nanoseconds + 500000u) / 1000000u;
    return (uint32_t)(ms + 644522760u);
}

/* The period after a good answer or an advance: P less the query time-out
   (P 0 stands for the default 60, which a plain subtraction would wrap;
   P 1 gives 0, the next dispatch). */
static uint32_t ncf__after_answer(const ncf_ndb_t *p_ndb)
{
    uint32_t p = p_ndb->ndb_lw_inact == 0 ? 60u : p_ndb->ndb_lw_inact;
    // With P 60 and a time-out of 20 this gives 40 seconds, so a following check and its
    // unanswered query end 60 seconds after the last sign of life.
    return p > p_ndb->ndb_lwqtmo ? p - p_ndb->ndb_lwqtmo : 0;
}

static void ncf__set_check_timer(ncf_ndb_t *p_ndb, uint32_t secs)
{
    uint32_t seq = p_ndb->ndb_sequence;
    (void)tim_set_timer(NCF__SBS, ncf_ev_check_link_state, &seq, sizeof seq, secs, &p_ndb->ndb_htid);
}

// Sets the baselines for both later comparisons: the next check's test for idle directions, and
// the answer handler's test for messages received while the query was out.
static void ncf__snapshots(ncf_ndb_t *p_ndb)
{
    p_ndb->ndb_rmem = p_ndb->ndb_rcnt;
    p_ndb->ndb_lw_msgs_done = p_ndb->ndb_cn_nio_msgs_done;
}

static ncf_ndb_t *ncf__evt_ndb(void *data, uint32_t len)
{
    if (data == NULL || len < sizeof(ncf_event_data_t))
        return NULL;
    ncf_event_data_t ed;
    memcpy(&ed, data, sizeof ed);
    /* Listed first (addresses compared), then read: a stale or foreign
       address is never followed. */
    return ncf_valid_ndb(ed.p_ndb) ? ed.p_ndb : NULL;
}

/* ---- 1. link gain ------------------------------------------------------------------ */

void ncf_hdl_link_gain(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = ncf__evt_ndb(data, len);
    // The own node has no peer to query, so it gets no timer.
    if (p_ndb == NULL || p_ndb->ndb_adjacency == ncf_adj_self || p_ndb == ncf_get_own_ndb())
        return;
    if (p_ndb->ndb_htid != 0) { /* a gain without the loss before it: start again */
        (void)tim_cancel_timer_id(p_ndb->ndb_htid);
        p_ndb->ndb_htid = 0;
    }
    // With zero baselines, the first check takes a direction as idle only if its counter is still
    // zero.
    p_ndb->ndb_rmem = 0;
    p_ndb->ndb_lw_msgs_done = 0;
    p_ndb->ndb_lw_trips_ms_max = 0;
    // An answer to a query sent before this gain now finds the watch inactive and is dropped.
    p_ndb->ndb_reservation &= ~ncf_ndb_rsv_lwact;
    // Both values zero means that no period was ever split for this node, since a split gives at
    // least 1 for each.
    if (p_ndb->ndb_lwtimr == 0 && p_ndb->ndb_lwqtmo == 0)
        ncf_split_lw_period(p_ndb->ndb_lw_inact, &p_ndb->ndb_lwtimr, &p_ndb->ndb_lwqtmo);
    /* Spread the checks of many links over 10 seconds. */
    uint32_t j = (uint32_t)(((uint64_t)(ncf_GetNewSortId() % 32768u)) * 10u / 32767u);
    // j runs from 0 to 10: a sort id of 16384 modulo 32768 gives 5, so a check interval of 20
    // becomes 25 seconds.
    uint32_t secs = p_ndb->ndb_lwtimr + j;
    ZEB_TRACE(NCF__SBS, "ncf_hdl_link_gain: Set check_link timer on %s, period %us", ncf__name(p_ndb), secs);
    ncf__set_check_timer(p_ndb, secs);
    if (p_ndb->ndb_cn_ncf_link_loss == 0)
        ncf_resort_node_lists(p_ndb);
}

/* ---- 4. link loss and configuration ------------------------------------------------- */

static void ncf__lw_idle(void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = ncf__evt_ndb(data, len);
    if (p_ndb == NULL)
        return;
    if (p_ndb->ndb_htid != 0)
        (void)tim_cancel_timer_id(p_ndb->ndb_htid);
    p_ndb->ndb_htid = 0;
    // Without this, the late answer of a query in flight could arm a timer or isolate the link
    // after the watch has ended.
    p_ndb->ndb_reservation &= ~ncf_ndb_rsv_lwact;
}

void ncf_hdl_link_loss(uint32_t, uint32_t, void *data, uint32_t len) { ncf__lw_idle(data, len); }

// The watch stays idle after this until a link gain arms a timer, because ncf_LinkWatchUpdate only
// moves a timer that exists.
void ncf_hdl_link_config(uint32_t, uint32_t, void *data, uint32_t len) { ncf__lw_idle(data, len); }

/* ---- 2. check ------------------------------------------------------------------------- */

void ncf_check_link_state(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == NULL || len < sizeof(uint32_t))
        return;
    uint32_t seq;
    memcpy(&seq, data, sizeof seq);
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence(seq);
    if (p_ndb == NULL) {
        env_node_counter_add(&env_get_node_counters()->ncf_lw_check_no_ndb, 1);
        return;
    }
    // The timer has fired and its id is spent. Left in place, it would be cancelled later or taken
    // by ncf_LinkWatchUpdate for a running timer.
    p_ndb->ndb_htid = 0;
    p_ndb->ndb_lw_check_ts = (uint32_t)ncf_link_time_secs();
    p_ndb->ndb_lw_check_actn = ncf_noaction;
    // No timer is armed for a link that is down; the next link gain does that.
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0)
        return;
    int no_in = p_ndb->ndb_rcnt == p_ndb->ndb_rmem;
    int no_out = p_ndb->ndb_cn_nio_msgs_done == p_ndb->ndb_lw_msgs_done;
    if (no_in)
        ZEB_TRACE(NCF__SBS, "No incoming traffic.");
    if (no_out)
        ZEB_TRACE(NCF__SBS, "No outgoing traffic.");
    // One idle direction is enough: a link that still receives but has sent nothing since the last
    // snapshot is queried too.
    if (no_in || no_out) {
        ncf_lw_startup();
        // Set before the query goes out, because the answer handler drops any answer that finds
        // this flag clear.
        p_ndb->ndb_reservation |= ncf_ndb_rsv_lwact;
        zeb_status_t s = QRM_STS_NORMAL;
        if (ncf__lw_ctx != NULL)
            s = qrm_mdfy_query_context(ncf__lw_ctx, p_ndb->ndb_lwqtmo);
        ZEB_TRACE(NCF__SBS, "ncf_check_link_state: Sending NCF_LNKWATCHMSG to %s", ncf__name(p_ndb));
        if (ncf__lw_ctx == NULL)
            s = NCF_STS_E_SYSSRVERR;
        else if (zeb_sts_ok(s)) {
            ncf_ndb_t *nodes[2] = {p_ndb, NULL};
            // The sequence number travels as the user context, so the answer handler never follows
            // a pointer to a node block that may be gone.
            s = qrm_query(ncf__lw_ctx, nodes, ncf_link_check_msg(), NCF__LW_QUERY_LEN,
                          (void *)(uintptr_t)p_ndb->ndb_sequence, NULL, NULL, NULL);
        }
        p_ndb->ndb_lw_check_qsts = s;
        if (zeb_sts_ok(s)) {
            p_ndb->ndb_lw_ts = ncf_lw_ms_clock();
            p_ndb->ndb_cn_ncf_queries_sent++;
            p_ndb->ndb_lw_check_actn = ncf_sent_query;
            // The snapshot marks the start of the wait: any message received after it saves the
            // link if the query times out. No timer is armed on this path, as the answer handler
            // decides what comes next.
            ncf__snapshots(p_ndb);
            return;
        }
        p_ndb->ndb_lw_check_qsts_err = (uint32_t)s;
    }
    // Reached when both directions had traffic or when the query could not be sent. A failed send
    // therefore does not end the watch; the link is tried again after the check interval.
    p_ndb->ndb_reservation &= ~ncf_ndb_rsv_lwact;
    ZEB_TRACE(NCF__SBS, "ncf_check_link_state: Setting check_link timer on %s, period %us", ncf__name(p_ndb),
              p_ndb->ndb_lwtimr);
    ncf__set_check_timer(p_ndb, p_ndb->ndb_lwtimr);
    p_ndb->ndb_lw_check_actn = ncf_set_timer;
    ncf__snapshots(p_ndb);
}

/* ---- 3. answer ---------------------------------------------------------------------------- */

static void ncf__rsp_ok(ncf_ndb_t *p_ndb)
{
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0)
        return; /* the link went meanwhile: its loss handled the rest */
    ncf__snapshots(p_ndb);
    // Unsigned subtraction stays right across a wrap of the clock: sent at 4294967290 and answered
    // at 10 gives 16 ms.
    uint32_t trip = ncf_lw_ms_clock() - p_ndb->ndb_lw_ts;
    p_ndb->ndb_lw_trips_ms += trip;
    p_ndb->ndb_lw_trips++;
    if (trip > p_ndb->ndb_lw_trips_ms_max)
        p_ndb->ndb_lw_trips_ms_max = trip;
    uint32_t secs = ncf__after_answer(p_ndb);
    ZEB_TRACE(NCF__SBS, "Setting check_link timer on %s, period %us", ncf__name(p_ndb), secs);
    ncf__set_check_timer(p_ndb, secs);
    p_ndb->ndb_cn_ncf_responses_rcvd++;
    p_ndb->ndb_lw_rsp_actn = ncf_r_set_timer;
}

static zeb_status_t ncf__hdl_inactv_response(zeb_status_t status, void *usr_ctxt, void *, uint32_t, uint32_t,
                                             ncf_ndb_t *)
{
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence((uint32_t)(uintptr_t)usr_ctxt);
    if (p_ndb == NULL) {
        env_node_counter_add(&env_get_node_counters()->ncf_lw_rsp_no_ndb, 1);
        return ZEB_STS_OK;
    }
    p_ndb->ndb_lw_rsp_ts = (uint32_t)ncf_link_time_secs();
    p_ndb->ndb_lw_rsp_actn = ncf__r_noaction;
    p_ndb->ndb_lw_rsp_insts = status;
    int was_active = (p_ndb->ndb_reservation & ncf_ndb_rsv_lwact) != 0;
    // Cleared before the status is looked at, so every path below leaves the query closed and a
    // second answer is ignored.
    p_ndb->ndb_reservation &= ~ncf_ndb_rsv_lwact;
    if (!was_active) {
        ZEB_TRACE(NCF__SBS, "hdl_inactv_response(): from %s, link watch not active?", ncf__name(p_ndb));
        return NCF_STS_S_NORMAL;
    }
    // These statuses say nothing about a silent peer, so the link is not isolated; no timer is
    // armed either.
    if (zeb_sts_same(status, QRM_STS_LINKFAIL) || zeb_sts_same(status, ZEB_STS_FACSTOPPED)) {
        ZEB_TRACE(NCF__SBS, "hdl_inactv_response(): from %s, LINKFAIL|FACSTOPPED", ncf__name(p_ndb));
        return NCF_STS_S_NORMAL;
    }
    // Only a live peer can refuse the facility, so this refusal is the good answer.
    if (zeb_sts_same(status, ZEB_STS_FACNOTDEC)) {
        ncf__rsp_ok(p_ndb);
        return NCF_STS_S_NORMAL;
    }
    // An unexpected status is logged and then treated like a time-out. errno is saved and restored
    // around the logging, which may change it.
    if (!zeb_sts_same(status, QRM_STS_TIMEOUT)) {
        int saved = errno;
        char text[256];
        snprintf(text, sizeof text, "Query status %u - report to ZEB Engineering, %.128s, %s:%u %s", (uint32_t)status,
                 strerror(saved), __FILE_NAME__, (unsigned)__LINE__, "ncf__hdl_inactv_response");
        ERR_LOG(KNL_STS_SYSTEM, text);
        errno = saved;
    }
    // Anything received since the query was sent proves the peer alive, even though the query
    // itself got no answer.
    if (p_ndb->ndb_rcnt != p_ndb->ndb_rmem) {
        ZEB_TRACE(NCF__SBS, "Link watch query to node '%s' timed out, but received %u msgs while waiting - retaining link",
                  ncf__name(p_ndb), (unsigned)(uint16_t)(p_ndb->ndb_rcnt - p_ndb->ndb_rmem));
        ncf__rsp_ok(p_ndb);
        return NCF_STS_S_NORMAL;
    }
    // Only received messages count in the decision; the writes are just traced, since sending does
    // not show that the peer is there.
    ZEB_TRACE(NCF__SBS, "disconnecting %s, %d(%s), reads while waiting %u, writes while waiting %u", ncf__name(p_ndb),
              status, zeb_sts_same(status, QRM_STS_TIMEOUT) ? "QRM_STS_TIMEOUT" : "unknown",
              (unsigned)(uint16_t)(p_ndb->ndb_rcnt - p_ndb->ndb_rmem),
              (unsigned)(p_ndb->ndb_cn_nio_msgs_done - p_ndb->ndb_lw_msgs_done));
    (void)ncf_isolate_link(p_ndb);
    p_ndb->ndb_lw_rsp_actn = ncf_r_isolate;
    return NCF_STS_S_NORMAL;
}

/* ---- 5. timer advance ------------------------------------------------------------------------ */

void ncf_LinkWatchUpdate(ncf_ndb_t *p_ndb)
{
    // ncf_hdl_facility_update calls this when the peer's own check query arrives. That query shows
    // the link works, so the own check is put off. With a query in flight or no timer armed there
    // is nothing to move.
    if (p_ndb == NULL || p_ndb->ndb_htid == 0 || (p_ndb->ndb_reservation & ncf_ndb_rsv_lwact) != 0)
        return;
    (void)tim_cancel_timer_id(p_ndb->ndb_htid);
    p_ndb->ndb_htid = 0;
    uint32_t secs = ncf__after_answer(p_ndb);
    ncf__set_check_timer(p_ndb, secs);
    p_ndb->ndb_lw_check_actn = ncf_advance_timer;
    p_ndb->ndb_lw_check_ts = (uint32_t)ncf_link_time_secs();
    ZEB_TRACE(NCF__SBS, "LinkWatchUpdate - %s, advance link watch timer ,period %us", ncf__name(p_ndb), secs);
}

/* The check query's context: best effort, dispatch code 9 (the NCF
   dialogue), 30 seconds that each query replaces by the link's time-out.
   Declared at the first query, when the query/response manager has long
   been started. */
void ncf_lw_startup(void)
{
    if (ncf__lw_ctx != NULL)
        return;
    // On failure the pointer goes back to NULL, so the next check that finds an idle link tries
    // the declaration again.
    if (!zeb_sts_ok(qrm_dcl_query_context(&ncf__lw_ctx, qrm_best_effort, qrm_k_sbs_ncf, ncf__hdl_inactv_response, 30,
                                          0, NCF__LW_QUERY_LEN, NULL)))
        ncf__lw_ctx = NULL;
}

// Feeds a status straight into the answer handler without a query. The node must have
// ncf_ndb_rsv_lwact set, or the handler returns early.
zeb_status_t ncf_lw_test_response(zeb_status_t status, uint32_t sequence)
{
    return ncf__hdl_inactv_response(status, (void *)(uintptr_t)sequence, NULL, 0, 0, NULL);
}
