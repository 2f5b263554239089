/* Link removal and isolation, automatic isolation of a flapping link, the
   network object with its shutdown and restart, link templates and tunnels.

   Kernel closes started here complete later as events whose user handle is
   the node block's ndb_sequence (not the block itself), so a close that
   completes after the block was deleted finds nothing. */
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_link_int.h"
#include "ncf/nio.h"

#include "knl/knl.h"
#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cctype>
#include <cstring>

// Takes links down and decides what may come back. Breaking, removing and network shutdown share
// one pattern: stop the node's I/O, report the loss while the connected bit still stands, reduce
// the status bits, and start the kernel close, whose completion arrives later as an event.
// ndb_status is the shared state that tells each path what is left to do. The network object goes
// down with the links and returns through a restart timer, which then wakes the started
// facilities. Incoming links without a configured node get a block by template or tunnel, and
// template blocks are deleted once their link is gone.
#define NCF__SBS env_sbs_ncf
#define NCF__NET_RESTART_SECS 30u

static const char *ncf__name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != NULL && p_ndb->ndb_name != NULL ? p_ndb->ndb_name : "(Null)";
}

// The handle is a number dressed as a pointer: it must not be dereferenced, just cast back and
// given to ncf_find_ndb_by_sequence.
static void *ncf__uhdl(const ncf_ndb_t *p_ndb) { return (void *)(uintptr_t)p_ndb->ndb_sequence; }

// Id of the pending network restart timer, 0 when none runs. All restarts share it, so at most one
// is pending.
static uint32_t ncf__restart_tid;

/* ---- link reasons ------------------------------------------------------------------ */

void ncf_clear_all_link_reasons(ncf_ndb_t *p_ndb)
{
    p_ndb->ndb_reasons = 0;
    uint32_t ctx = 0;
    ncf_fac_t *p_fac;
    // The search hands out facilities one after another through ctx; those that belong to another
    // node keep their reasons.
    while ((p_fac = (ncf_fac_t *)rdm_find(p_ndb, ncf_dt_fac, &ctx)) != NULL)
        if (p_fac->fac_ndb == p_ndb)
            p_fac->fac_reasons = 0;
}

/* ---- 1. breaking a link ------------------------------------------------------------- */

static void ncf__break_link_finish(ncf_ndb_t *p_ndb)
{
    // A block that is not configured keeps its status and counters as they are.
    if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0)
        return;
    (void)nio_break_link(p_ndb);
    // The loss must be reported before the mask below, which drops the connected bit that this
    // test reads.
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0)
        ncf_report_link_loss(p_ndb);
    // Keeps what describes the node (configured, checksum, template, tunneler) and drops what
    // describes the link, such as connected and connecting.
    p_ndb->ndb_status &= ncf_ndb_st_configured | ncf_ndb_st_chksum | ncf_ndb_st_fromtemplate | ncf_ndb_st_tunneler;
    p_ndb->ndb_cn_ncf_aborted++;
    ncf_link_set_state(p_ndb, ncf_no_connection);
}

void ncf_break_link(ncf_ndb_t *p_ndb)
{
    if (p_ndb == NULL)
        return;
    ZEB_TRACE(NCF__SBS, "node %s, state %x", ncf__name(p_ndb), p_ndb->ndb_status);
    // The own node has no kernel link to close, so its loss is reported and its state stays.
    if (p_ndb->ndb_adjacency == ncf_adj_self) {
        ncf_report_link_loss(p_ndb);
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_khndl) != 0) {
        // The bit goes before the close is started, so a second call finds no link to close and
        // the same handle is not closed twice.
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
        knl_net_close_link(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, ncf_ev_break_link, NCF__SBS,
                           ncf__uhdl(p_ndb));
        /* The close completes later; until then the link is down here, so
           that nothing is sent on it and a new attempt may start. */
    }
    ncf__break_link_finish(p_ndb);
}

void ncf_link_break_link_cont(uint32_t, uint32_t, void *, uint32_t)
{
    /* The work was done when the close started (see ncf_break_link). */
}

// Does nothing, and still returns ZEB_STS_OK, for NULL or for a node that is not connected; an
// attempt still connecting is therefore not stopped here.
zeb_status_t ncf_disconnect_link(ncf_ndb_t *p_ndb)
{
    if (p_ndb != NULL && (p_ndb->ndb_status & ncf_ndb_st_connected) != 0) {
        // The reasons are cleared first, so that the loss report made while breaking finds none
        // left.
        ncf_clear_all_link_reasons(p_ndb);
        ncf_break_link(p_ndb);
    }
    return ZEB_STS_OK;
}

/* ---- 2. removing a failed link ----------------------------------------------------------- */

static void ncf__free_removal_times(ncf_ndb_t *p_ndb)
{
    ncf_ndb_record_time *r = p_ndb->ndb_auto_isolate_timer_list_head;
    while (r != NULL) {
        // The next pointer is read before the record is freed.
        ncf_ndb_record_time *next = r->next;
        rdm_free_noaudit(NCF__SBS, r);
        r = next;
    }
    p_ndb->ndb_auto_isolate_timer_list_head = NULL;
}

// Starts the count afresh on every call: recorded times are dropped and an isolation already in
// force is lifted. A count of 0 turns the feature off. The window is in seconds, as it is compared
// with differences of ncf_link_time_secs.
void ncf_set_link_autoisolate(ncf_ndb_t *p_ndb, uint32_t count, uint32_t window)
{
    ncf__free_removal_times(p_ndb);
    if (count == 0) {
        p_ndb->ndb_attr &= ~(ncf_ndb_at_isol_ebld | ncf_ndb_at_linkisolated);
        p_ndb->ndb_auto_isolate_counter = 0;
        p_ndb->ndb_auto_isolate_timer = 0;
        return;
    }
    p_ndb->ndb_attr |= ncf_ndb_at_isol_ebld;
    p_ndb->ndb_attr &= ~ncf_ndb_at_linkisolated;
    p_ndb->ndb_auto_isolate_counter = count;
    p_ndb->ndb_auto_isolate_timer = window;
}

/* Counts one removal towards automatic isolation.  Once the counter is at
   0, each removal compares the oldest recorded one with the window; with
   nothing recorded yet (a count of 0 or 1) there is nothing to compare, so
   that removal is only recorded. */
static void ncf__auto_isolate(ncf_ndb_t *p_ndb)
{
    // Once the link is isolated, nothing more is counted until ncf_set_link_autoisolate clears the
    // bit.
    if ((p_ndb->ndb_attr & ncf_ndb_at_isol_ebld) == 0 || (p_ndb->ndb_attr & ncf_ndb_at_linkisolated) != 0)
        return;
    if (p_ndb->ndb_auto_isolate_counter != 0)
        p_ndb->ndb_auto_isolate_counter--;
    ZEB_TRACE(NCF__SBS, "Autoisolate counter value is %d for link %s", (int)p_ndb->ndb_auto_isolate_counter,
              ncf__name(p_ndb));
    int64_t now = ncf_link_time_secs();
    if (p_ndb->ndb_auto_isolate_counter == 0) {
        ncf_ndb_record_time *oldest = p_ndb->ndb_auto_isolate_timer_list_head;
        if (oldest != NULL) {
            // Example with count 3 and window 60: removals at 0 and 10 s bring the counter to 1
            // and are recorded. One at 20 s brings it to 0, and 20 - 0 < 60 isolates the link. At
            // 70 s instead, 70 is not below 60: the record of 0 is dropped and 70 is added,
            // leaving 10 and 70 for the next comparison.
            if (now - (int64_t)oldest->connect_time < (int64_t)p_ndb->ndb_auto_isolate_timer) {
                ZEB_TRACE(NCF__SBS, "Turn ON autoisolation for link %s", ncf__name(p_ndb));
                ERR_LOG(ZEB_STS_LINKISOLATED, ncf__name(p_ndb));
                p_ndb->ndb_cn_link_auto_isolated++;
                p_ndb->ndb_attr |= ncf_ndb_at_linkisolated;
                ncf__free_removal_times(p_ndb);
                return;
            }
            // One record leaves for each that is added below, so the list stays at count - 1
            // entries once the counter has reached 0.
            p_ndb->ndb_auto_isolate_timer_list_head = oldest->next;
            rdm_free_noaudit(NCF__SBS, oldest);
        }
    }
    ncf_ndb_record_time *rec = (ncf_ndb_record_time *)rdm_calloc_noaudit(NCF__SBS, sizeof *rec);
    // Without memory this removal is simply not recorded; the tear-down in ncf_remove_link goes
    // on.
    if (rec == NULL)
        return;
    rec->connect_time = (uint32_t)now;
    // Appending at the tail keeps the list in order of time, which is why its head can be taken as
    // the oldest. Walking the address of the next pointer covers the empty list too.
    ncf_ndb_record_time **tail = &p_ndb->ndb_auto_isolate_timer_list_head;
    while (*tail != NULL)
        tail = &(*tail)->next;
    *tail = rec;
}

static void ncf__remove_link_cont(ncf_ndb_t *p_ndb)
{
    (void)nio_break_link(p_ndb);
    // Both facts are taken now, because they decide the steps below while the status bits change.
    int was_connected = (p_ndb->ndb_status & ncf_ndb_st_connected) != 0;
    int had_link = (p_ndb->ndb_status & ncf_ndb_st_khndl) != 0;
    // Unlike ncf__break_link_finish, this mask keeps the connected and khndl bits; each is cleared
    // further down, beside the step that deals with it.
    p_ndb->ndb_status &= ncf_ndb_st_configured | ncf_ndb_st_connected | ncf_ndb_st_fromtemplate |
                         ncf_ndb_st_tunneler | ncf_ndb_st_chksum | ncf_ndb_st_khndl;
    p_ndb->ndb_status |= ncf_ndb_st_plost;
    ncf_link_set_state(p_ndb, ncf_no_connection);
    ncf_clear_all_link_reasons(p_ndb);
    // A request to report the loss holds for one removal: the bit is cleared as the message is
    // written.
    if ((p_ndb->ndb_reservation & ncf_ndb_rsv_rptloss) != 0) {
        p_ndb->ndb_reservation &= ~ncf_ndb_rsv_rptloss;
        char text[320];
        snprintf(text, sizeof text, "%s Reason: %d", ncf__name(p_ndb), p_ndb->ndb_reason);
        ERR_LOG(ZEB_STS_PATHLOST, text);
    }
    if (was_connected) {
        ncf_report_link_loss(p_ndb);
        p_ndb->ndb_status &= ~ncf_ndb_st_connected;
    }
    if (had_link) {
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
        // The handle fields stay filled until the completion. It arrives with the block's
        // sequence, and ncf_link_remove_link_comp then does the final steps that are done at once
        // below when there was no kernel link.
        knl_net_close_link(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, ncf_ev_remove_link, NCF__SBS,
                           ncf__uhdl(p_ndb));
        return; /* the template block goes when the close completes */
    }
    ZEB_TRACE(NCF__SBS, "Non-event completion link to node: %s, state 0x%x", ncf__name(p_ndb), p_ndb->ndb_status);
    p_ndb->ndb_knlhdl.io_han = 0;
    p_ndb->ndb_knlhdl.magic = 0;
    // May delete the block, so p_ndb must not be used after this call.
    ncf_link_remove_if_from_template(p_ndb);
}

zeb_status_t ncf_remove_link(ncf_ndb_t *p_ndb, zeb_status_t reason)
{
    if (p_ndb == NULL)
        return ZEB_STS_OK;
    ZEB_TRACE(NCF__SBS, "node %s, state 0x%x", ncf__name(p_ndb), p_ndb->ndb_status);
    // Counts calls, including those that return just below without removing anything.
    p_ndb->ndb_cn_ncf_removes++;
    // A link is removed when it is connected and no attempt is under way. In the other cases the
    // call is a no-op that reports success, so a repeated removal does no harm.
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0 || (p_ndb->ndb_status & ncf_ndb_st_connecting) != 0)
        return ZEB_STS_OK;
    // Set before the tear-down, which prints it in the path lost message.
    p_ndb->ndb_reason = reason;
    /* Counted before the tear-down: a template block may be gone after it. */
    ncf__auto_isolate(p_ndb);
    ncf__remove_link_cont(p_ndb);
    return ZEB_STS_OK;
}

void ncf_link_remove_link_comp(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == NULL || len < sizeof(knl_net_evtblk_t))
        return;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence((uint32_t)(uintptr_t)evt->usrhdl);
    // The block was deleted, or its sequence went to another block in ncf_link_validate_tunneler,
    // while the close was running.
    if (p_ndb == NULL)
        return;
    ZEB_TRACE(NCF__SBS, "KNL completion, node %s, state 0x%x", ncf__name(p_ndb), p_ndb->ndb_status);
    // A new attempt may have started since the close. Then the handle fields belong to the new
    // link, and a template block is in use again, so both are left alone.
    if ((p_ndb->ndb_status & (ncf_ndb_st_khndl | ncf_ndb_st_connecting | ncf_ndb_st_connected)) == 0) {
        p_ndb->ndb_knlhdl.io_han = 0;
        p_ndb->ndb_knlhdl.magic = 0;
        ncf_link_remove_if_from_template(p_ndb);
    }
}

/* ---- 3. isolating a link ------------------------------------------------------------------- */

zeb_status_t ncf_isolate_link(ncf_ndb_t *p_ndb)
{
    if (p_ndb == NULL)
        return ZEB_STS_OK;
    ZEB_TRACE(NCF__SBS, "called for node %s", ncf__name(p_ndb));
    p_ndb->ndb_cn_ncf_isolates++;
    /* SET NODE /UNSUPPORTED: the group parameter "unsupported". */
    char value[80] = "";
    // Any non-empty value keeps the link up: the call is counted as not isolated, and neither the
    // message nor the break follows.
    if (zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, "unsupported", value, sizeof value)) &&
        value[0] != '\0') {
        p_ndb->ndb_cn_ncf_not_isolates++;
        return ZEB_STS_OK;
    }
    ERR_LOG(ZEB_STS_NODISOLAT, ncf__name(p_ndb));
    // The isolated mark depends on the node-wide switch, but the link is broken in either case.
    // With the switch off, nothing set here marks the peer as isolated.
    if (ncf_link_ctr()->ncf_isol_ebld != 0)
        p_ndb->ndb_attr |= ncf_ndb_at_isolated;
    ncf_clear_all_link_reasons(p_ndb);
    ncf_break_link(p_ndb);
    return ZEB_STS_OK;
}

// Mode 1 turns isolation on; any other value turns it off, and also ends the isolation of this
// node and the holds of all peers.
void ncf_set_isolation(int32_t mode)
{
    if (mode == 1) {
        ncf_link_ctr()->ncf_isol_ebld = 1;
        return;
    }
    ncf_link_ctr()->ncf_isol_ebld = 0;
    ncf_link_ctr()->ncf_isolated = 0;
    ncf_link_release_peer(NULL);
}

/* ---- network object, shutdown and restart ------------------------------------------------------- */

static void ncf__set_restart_timer(void)
{
    // An earlier timer is cancelled first; otherwise its id would be overwritten and it would fire
    // as a second restart.
    if (ncf__restart_tid != 0)
        (void)tim_cancel_timer_id(ncf__restart_tid);
    (void)tim_set_timer(NCF__SBS, ncf_ev_restart_net, NULL, 0, NCF__NET_RESTART_SECS, &ncf__restart_tid);
}

// Listens for network events before the object exists, so that a connect request cannot come ahead
// of the listener. On failure the error is returned, but the restart timer is already set and
// ncf_link_restart_network tries again.
zeb_status_t ncf_start_network_object(void)
{
    ncfnet_listen_events();
    zeb_status_t s = knl_net_create_object(ncf_link_object_name(), ncf_ev_connect_pend, NCF__SBS, NULL);
    // An object that exists already serves as well as a new one, so this counts as success.
    if (zeb_sts_ok(s) || zeb_sts_same(s, KNL_STS_OBJALREXISTS)) {
        ncf_link_ctr()->ncf_net_state = 1;
        return ZEB_STS_OK;
    }
    ncf__set_restart_timer();
    return s;
}

/* Creating the object again would add listeners: while it exists this is
   done already (the start-up and the first facility both ask). */
zeb_status_t ncf_create_net_object(void)
{
    if (ncf_link_ctr()->ncf_net_state != 0)
        return ZEB_STS_OK;
    return ncf_start_network_object();
}

static void ncf__hdl_net_shutdown(ncf_ndb_t *p_ndb)
{
    ZEB_TRACE(NCF__SBS, "network shutdown");
    if ((p_ndb->ndb_status & ncf_ndb_st_khndl) != 0) {
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
        // Closed without a user handle, as no later step for this block waits for the completion.
        knl_net_close_link(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, ncf_ev_close_link, NCF__SBS, NULL);
    }
    // A node with neither an attempt nor a connection has no timers or state to reset; the network
    // object below is handled all the same.
    if ((p_ndb->ndb_status & (ncf_ndb_st_connecting | ncf_ndb_st_connected)) != 0) {
        (void)nio_break_link(p_ndb);
        if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0)
            ncf_report_link_loss(p_ndb);
        p_ndb->ndb_status &= ncf_ndb_st_configured | ncf_ndb_st_chksum | ncf_ndb_st_fromtemplate | ncf_ndb_st_tunneler;
        ncf_link_cancel_connect_timer(p_ndb);
        ncf_link_cancel_accept_timer(p_ndb);
        ncf_link_set_state(p_ndb, ncf_no_connection);
    }
    // Runs for the first block that gets here; ncf_net_state is then 0, so the other blocks of the
    // same shutdown neither delete the object again nor push the timer back.
    if (ncf_link_ctr()->ncf_net_state != 0) {
        knl_net_delete_object(ncf_link_object_name(), ncf_ev_delete_obj, NCF__SBS, NULL);
        ncf_link_ctr()->ncf_net_state = 0;
        ncf__set_restart_timer();
    }
}

static void ncf__shut_all_links(void)
{
    uint32_t ctx = 0;
    ncf_ndb_t *p_ndb;
    while ((p_ndb = ncf_scan_ndbs(&ctx)) != NULL) {
        if (!ncf_is_valid_ndb(p_ndb))
            continue;
        // Blocks that are not configured and the own node take no part in a shutdown.
        if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0 || p_ndb->ndb_adjacency == ncf_adj_self)
            continue;
        ncf__hdl_net_shutdown(p_ndb);
        p_ndb->ndb_cn_ncf_isolates++;
    }
    // While this is set, the restart timer only sets itself again and the network stays down.
    ncf_link_ctr()->ncf_isolated = 1;
}

void ncf_ShutNetRetryLater(int32_t reason)
{
    ZEB_TRACE(NCF__SBS, "shutting down network operations");
    env_node_counter_add(&ncf_link_ctr()->ncf_net_shut_call, 1);
    // A call while the network is down adds to the call counter alone; ncf_net_shut_acc counts the
    // calls that took effect.
    if (ncf_link_ctr()->ncf_net_state == 0)
        return;
    env_node_counter_add(&ncf_link_ctr()->ncf_net_shut_acc, 1);
    ERR_LOG(ZEB_STS_NETSHUT, reason);
    ncf__shut_all_links();
    // Takes back the mark just set by ncf__shut_all_links. That makes this shutdown temporary: the
    // timer set there finds the node not isolated after 30 seconds and creates the object again.
    ncf_link_ctr()->ncf_isolated = 0;
}

void ncf_link_restart_network(uint32_t, uint32_t, void *, uint32_t)
{
    // The timer has fired, so its id is dead; leaving it would make ncf__set_restart_timer cancel
    // a timer that no longer exists.
    ncf__restart_tid = 0;
    if (ncf_link_ctr()->ncf_isolated != 0) {
        ZEB_TRACE(NCF__SBS, "Node still isolated");
        ncf__set_restart_timer();
        return;
    }
    ZEB_TRACE(NCF__SBS, "Node no longer isolated - restarting network service");
    zeb_status_t s = knl_net_create_object(ncf_link_object_name(), ncf_ev_connect_pend, NCF__SBS, NULL);
    if (zeb_sts_ok(s) || zeb_sts_same(s, KNL_STS_OBJALREXISTS)) {
        ncf_link_ctr()->ncf_net_state = 1;
        ncf_fdb_t *p_fdb = NULL;
        uint32_t ctx = 0;
        while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != NULL) {
            // A reconnect timer still pending is replaced by one with no delay, so each started
            // facility tries again through its event at once and not when its old delay ends.
            if (p_fdb->fdb_tid != 0)
                (void)tim_cancel_timer_id(p_fdb->fdb_tid);
            uint32_t data = p_fdb->fdb_id; /* a handle: the facility may go before the timer fires */
            (void)tim_set_timer(NCF__SBS, ncf_ev_reconnect_tmo, &data, sizeof data, 0, &p_fdb->fdb_tid);
        }
        return;
    }
    ZEB_TRACE(NCF__SBS, "Network object create failed - %u", (uint32_t)s);
    ERR_LOG(ZEB_STS_OBJNOTDECL);
    ZEB_TRACE(NCF__SBS, "Setting network restart timer - %ds ", (int)NCF__NET_RESTART_SECS);
    // Every failure sets the timer again, so the attempts go on at the same interval without a
    // limit.
    ncf__set_restart_timer();
}

/* ---- 6. templates --------------------------------------------------------------------------------- */

int ncf_MatchNames(const char *template_name, const char *node_names)
{
    // node_names is a list separated by spaces, and one matching name is enough. Both sides are
    // put in upper case first: for "alpha alpha.lan" the pattern is tried on ALPHA and then on
    // ALPHA.LAN.
    if (template_name == NULL || node_names == NULL)
        return 0;
    ZEB_TRACE(NCF__SBS, "template %s, connecting node %s", template_name, node_names);
    char pattern[1024];
    size_t n = 0;
    for (; template_name[n] != '\0' && n < sizeof pattern - 1; n++)
        pattern[n] = (char)toupper((unsigned char)template_name[n]);
    pattern[n] = '\0';
    const char *p = node_names;
    while (*p != '\0') {
        while (*p == ' ')
            p++;
        // Spaces at the end of the list would otherwise be tried as an empty name.
        if (*p == '\0')
            break;
        char word[1024];
        size_t w = 0;
        while (*p != '\0' && *p != ' ') {
            // A name too long for the buffer is cut, but p still moves on to its end, so the rest
            // is not taken for a name of its own.
            if (w < sizeof word - 1)
                word[w++] = (char)toupper((unsigned char)*p);
            p++;
        }
        word[w] = '\0';
        if (utl_str_match_wild(word, pattern)) {
            ZEB_TRACE(NCF__SBS, "matched %s %s", pattern, word);
            return 1;
        }
    }
    return 0;
}

ncf_ndb_t *ncf_link_match_incoming_to_template(const knl_net_evtblk_t *, const knl_net_full_id_t *partner)
{
    char names[1024] = "";
    knl_net_id_to_name(partner, names, sizeof names);
    // Templates match by name, so a partner whose identity yields no name cannot be accepted this
    // way.
    if (names[0] == '\0') {
        ZEB_TRACE(NCF__SBS, "unable to obtain name for partner");
        return NULL;
    }
    ncf_ndb_t *first_template = NULL;
    int tunnel = 0;
    uint32_t ctx = 0;
    ncf_ndb_t *p;
    while ((p = ncf_scan_ndbs(&ctx)) != NULL) {
        if (!ncf_is_valid_ndb(p))
            continue;
        // The first matching template in scan order supplies the settings. The scan goes on after
        // it, because a free tunneler adds its own mark to the new block; it ends early once both
        // are found.
        if ((p->ndb_status & ncf_ndb_st_template) != 0 && ncf_MatchNames(p->ndb_name, names)) {
            ZEB_TRACE(NCF__SBS, "Accepting %s by template %s", names, ncf__name(p));
            if (first_template == NULL)
                first_template = p;
        } else if ((p->ndb_status & ncf_ndb_st_tunneler) != 0 && (p->ndb_status & ncf_ndb_st_connected) == 0) {
            ZEB_TRACE(NCF__SBS, "Accepting %s by tunnel attribute %s", names, ncf__name(p));
            tunnel = 1;
        }
        if (first_template != NULL && tunnel)
            break;
    }
    if (first_template == NULL && !tunnel)
        return NULL;
    char name[256];
    size_t n = 0;
    // The block gets the first name of the list, cut to 255 characters.
    while (names[n] != '\0' && names[n] != ' ' && n < sizeof name - 1) {
        name[n] = names[n];
        n++;
    }
    name[n] = '\0';
    /* A node already known under this name but with another identity is not
       taken over by a template or tunnel. */
    ncf_ndb_t *known = ncf__get_node_ptr_in_ndb(name);
    // Refused when the block came from neither a template nor a tunnel and the partner equals
    // neither the identity it was created with nor its present one. A match with either lets the
    // known block be used.
    if (known != NULL && (known->ndb_status & (ncf_ndb_st_fromtemplate | ncf_ndb_st_fromtunnel)) == 0 &&
        knl_net_compare_ids(&known->ndb_id_create, partner) != KNL_NET_ID_SAME &&
        (known->ndb_idp == NULL || knl_net_compare_ids(known->ndb_idp, partner) != KNL_NET_ID_SAME)) {
        ZEB_TRACE(NCF__SBS, "%s is known under another identity", name);
        return NULL;
    }
    int existed = 0;
    ncf_ndb_t *p_ndb = ncf_get_node_ptr(name, &existed);
    if (p_ndb == NULL)
        return NULL;
    if (!existed)
        env_node_counter_add(&ncf_link_ctr()->ncf_template_ndb_created, 1);
    p_ndb->ndb_status |= ncf_ndb_st_configured;
    // A block that existed may carry the marks of an earlier match. They are cleared so that they
    // reflect the present one, since fromtemplate decides whether the block is deleted with its
    // link.
    p_ndb->ndb_status &= ~(ncf_ndb_st_fromtemplate | ncf_ndb_st_fromtunnel);
    if (first_template != NULL) {
        p_ndb->ndb_status |= ncf_ndb_st_fromtemplate;
        p_ndb->ndb_status |= first_template->ndb_status & (ncf_ndb_st_chksum | ncf_ndb_st_chksum_enable_ack_pend |
                                                           ncf_ndb_st_chksum_disable_ack_pend);
    }
    if (tunnel)
        p_ndb->ndb_status |= ncf_ndb_st_fromtunnel;
    // A block without room for an identity is still returned, but the partner is not stored in it.
    if (p_ndb->ndb_idp != NULL)
        *p_ndb->ndb_idp = *partner;
    return p_ndb;
}

// Deletes the block and its facilities if a template created it, and leaves others as they are.
// The caller cannot tell which happened, so it must not touch p_ndb afterwards.
void ncf_link_remove_if_from_template(ncf_ndb_t *p_ndb)
{
    if (p_ndb == NULL || (p_ndb->ndb_status & ncf_ndb_st_fromtemplate) == 0)
        return;
    ZEB_TRACE(NCF__SBS, "removing template link %s; unlinking FACs", ncf__name(p_ndb));
    uint32_t ctx = 0;
    ncf_fac_t *p_fac;
    while ((p_fac = (ncf_fac_t *)rdm_find(p_ndb, ncf_dt_fac, &ctx)) != NULL) {
        if (p_fac->fac_ndb != p_ndb)
            continue;
        ncf_delete_fac(p_fac);
        env_node_counter_add(&ncf_link_ctr()->ncf_template_fac_deleted, 1);
    }
    /* The transaction engine forgets the node as the block goes
       (ncf_delete_ndb). */
    ncf__free_removal_times(p_ndb);
    ncf_delete_ndb(p_ndb);
    env_node_counter_add(&ncf_link_ctr()->ncf_template_ndb_deleted, 1);
}

/* ---- 7. tunnels ---------------------------------------------------------------------------------------- */

ncf_ndb_t *ncf_link_validate_tunneler(ncf_ndb_t *p_ndb, const knl_net_full_id_t *initiator)
{
    char text[128];
    ZEB_TRACE(NCF__SBS, "from %s", knl_net_id_to_text(initiator, text, sizeof text));
    ncf_ndb_t *found = NULL;
    uint32_t ctx = 0;
    ncf_ndb_t *p;
    while ((p = ncf_scan_ndbs(&ctx)) != NULL) {
        if (!ncf_is_valid_ndb(p))
            continue;
        // Skips the block under test, others that a tunnel created, and the own node: none of them
        // can vouch for the initiator. A block without an identity has nothing to compare.
        if (p == p_ndb || (p->ndb_status & ncf_ndb_st_fromtunnel) != 0 || p->ndb_idp == NULL ||
            p->ndb_adjacency == ncf_adj_self)
            continue;
        ZEB_TRACE(NCF__SBS, "Rechecking %s", ncf__name(p));
        if (knl_net_compare_ids(p->ndb_idp, initiator) == KNL_NET_ID_SAME) {
            found = p;
            break;
        }
    }
    ZEB_TRACE(NCF__SBS, "Rechecking: result %s", found != NULL ? ncf__name(found) : "none");
    if (found != NULL) {
        if ((found->ndb_status & (ncf_ndb_st_connected | ncf_ndb_st_connecting)) != 0) {
            /* The known node has a link of its own: a tunnel never takes a
               link over from under it. */
            ncf_link_refuse_after_accept(p_ndb, "tunnel node already linked");
            ncf_delete_ndb(p_ndb);
            return NULL;
        }
        ERR_LOG(ZEB_STS_CONNALIAS, ncf__name(found), ncf__name(p_ndb));
        // The node is about to have a link, so a connect attempt still waiting on its timer must
        // not run into it.
        ncf_link_cancel_connect_timer(found);
        /* The found block takes over the accepted link: the kernel link, the
           sequence (the handle that the pending completions and the accept
           timer carry) and the handshake state; it keeps its name and id. */
        uint32_t seq = found->ndb_sequence;
        // Exchanged and not copied, so no two blocks share a sequence. With 7 in found and 12 in
        // p_ndb, found answers to 12 from now on, and the 7 goes away with p_ndb.
        found->ndb_sequence = p_ndb->ndb_sequence;
        p_ndb->ndb_sequence = seq;
        found->ndb_knlhdl = p_ndb->ndb_knlhdl;
        found->ndb_status |= p_ndb->ndb_status & (ncf_ndb_st_connecting | ncf_ndb_st_khndl);
        found->ndb_status |= ncf_ndb_st_tunneler;
        found->ndb_accept_tid = p_ndb->ndb_accept_tid;
        found->ndb_vers = p_ndb->ndb_vers;
        found->ndb_id_remote = p_ndb->ndb_id_remote;
        found->ndb_link_protocol = p_ndb->ndb_link_protocol;
        found->ndb_link_protocol_mon = p_ndb->ndb_link_protocol_mon;
        // Added and not assigned, as the known node may have accepted links before.
        found->ndb_cn_ncf_accepted += p_ndb->ndb_cn_ncf_accepted;
        ncf_link_set_state(found, (ncf_connect_state_t)p_ndb->ndb_cn_ncf_connect_state);
        // The link and the accept timer now belong to found. They are taken off p_ndb before it is
        // deleted, so that it has no claim to them left.
        p_ndb->ndb_status &= ~(ncf_ndb_st_khndl | ncf_ndb_st_connecting);
        p_ndb->ndb_accept_tid = 0;
        ncf_delete_ndb(p_ndb);
        return found;
    }
    // No known node has this identity, but a template had already allowed the name, so the link
    // stays with its own block.
    if ((p_ndb->ndb_status & ncf_ndb_st_fromtemplate) != 0)
        return p_ndb;
    ZEB_TRACE(NCF__SBS, "deleting %s", ncf__name(p_ndb));
    // The log and the refusal both need the block, so they come before its deletion.
    ncf_LogFailLink(ncf__name(p_ndb), ZEB_STS_NOTRECOGNISED);
    ncf_link_refuse_after_accept(p_ndb, "unknown tunnel node");
    ncf_delete_ndb(p_ndb);
    return NULL;
}

void ncf_link_close_bad_tunnel(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == NULL || len < sizeof(knl_net_evtblk_t))
        return;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    // The handle is taken from the event itself, as no node block exists for this link; a magic of
    // 0 means there is nothing to close.
    if (evt->knlhdl.magic != 0)
        knl_net_close_link(evt->knlhdl.io_han, evt->knlhdl.magic, ncf_ev_close_link, NCF__SBS, NULL);
}
