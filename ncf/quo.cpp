/* Quorum: the blocks per facility and own role, the node's own view, the
   evaluation, the reports to the node network, the NCF listeners, the
   10-second timer and the start-up. */
#include "ncf/quo_int.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

constexpr uint32_t quo__sbs = env_sbs_quo;

// Set by quo_first_call before it registers anything, and tested by allocate_qri_for_quorum_info
// so that no block is created before its record type is known.
bool quo__types_defined = false;

/* Size hints kept across calls, so that repeated evaluations do not grow
   their arrays step by step. */
uint32_t quo__list_hint = 0;
// Starts at 2 and grows to the largest partner count met, so get_my_view_of_partners can size its
// array from it and still fit every configured partner.
uint32_t quo__view_hint = 2;


/* NCF events seen, by code (module-wide counters for the dump). */
uint32_t quo__ncf_events[NCF_EV_COUNT];

// Filled by position, so the order must follow the members of quo_peer_ops_t. Two neighbours of
// the same signature could be swapped without a compile error.
const quo_peer_ops_t quo__real_ops = {
    ncf_enable_router_quorum, ncf_disable_router_quorum, ncf_enable_be_quorum,  ncf_disable_be_quorum,
    ncf_enable_facility_master_tr, ncf_disable_facility_master_tr, ncf_enable_facility_master_be,
    ncf_disable_facility_master_be, ncf_enable_backend_link, ncf_disable_backend_link,
    ncf_enable_router_link, ncf_disable_router_link, qrm_query,
};

// Indexed by the numeric state, so the order must match the enum. The static_assert below checks
// the number of names, not their order.
const char *const quo__rqs_names[] = {"bad_config", "not_cnct", "minority", "uncertain", "quorate"};
static_assert(sizeof quo__rqs_names / sizeof quo__rqs_names[0] == quo_rqs_quorate + 1);
const char *const quo__nss_names[] = {"configured", "reachable", "quorate"};
static_assert(sizeof quo__nss_names / sizeof quo__nss_names[0] == quo_nss_quorate + 1);
const char *const quo__eqs_names[] = {"Not QM", "Rogue QM", "Official QM"};
static_assert(sizeof quo__eqs_names / sizeof quo__eqs_names[0] == quo_eqs_official_qm + 1);

// An uncertain role still counts as having quorum. A step from quorate to uncertain therefore
// reports no loss, and the loss is reported when the state later falls to bad_config, bad_view or
// minority.
bool quo__live(quo_role_quorum_state_t s)
{
    return s == quo_rqs_quorate || s == quo_rqs_uncertain;
}

void quo__bugcheck_role(void)
{
    KNL_BUGCHECK("unexpected role");
}

/* ---- type dictionary ---- */

#define QUO__COUNTS_P "%ULnr_quorate%ULnr_reachable%ULnr_configured"
// Carries the leading % that a field inside a larger description needs. The stand-alone type in
// rqs_p spells out the same list without it, so a new state has to be added in both places.
#define QUO__RQS_E "%E(quo_rqs_bad_config,quo_rqs_bad_view,quo_rqs_minority,quo_rqs_uncertain,quo_rqs_quorate)"

// Describes the module's enums and records to the type dictionary. Each description is a list of
// text pieces ended by an empty string, and sizes and alignments of the records come from the
// compiler. The texts are written by hand, so a changed struct or enum needs its text changed with
// it.
void quo__define_types(void)
{
    static const char *const eqs_p[] = {"E(quo_eqs_not_qm,quo_eqs_rogue_qm,quo_eqs_official_qm)", ""};
    static const char *const nss_p[] = {"E(quo_nss_configured,quo_nss_reachable,quo_nss_quorate)", ""};
    static const char *const role_p[] = {"E(quo_qct_router,quo_qct_backend)", ""};
    static const char *const rqs_p[] = {
        "E(quo_rqs_bad_config,quo_rqs_bad_view,quo_rqs_minority,quo_rqs_uncertain,quo_rqs_quorate)", ""};
    static const char *const ni_p[] = {
        "%O(knl_net_full_id_t)node_id%UWnr_fes_configured%UWnr_fes_connected"
        "%E(quo_nss_configured,quo_nss_reachable,quo_nss_quorate)node_status%ULnode_attr",
        ""};
    static const char *const counts_p[] = {QUO__COUNTS_P, ""};
    static const char *const code_p[] = {
        "E(qcd_tr_view_of_bes_to_be0trqm,qcd_be_view_of_trs_to_tr0beqm,qcd_publish_view_of_trs_to_be,"
        "qcd_publish_view_of_bes_to_tr)",
        ""};
    static const char *const hdr_p[] = {
        "%E(qcd_tr_view_of_bes_to_be0trqm,qcd_be_view_of_trs_to_tr0beqm,qcd_publish_view_of_trs_to_be,"
        "qcd_publish_view_of_bes_to_tr)qry_code%O(quo_role_counts_t)colleagues%O(quo_role_counts_t)partners"
        "%ULsender_quorum_state",
        ""};
    // The repeat count 578 is literal text, here and in qry_p, while the size registered for this
    // type is computed from QUO_MAX_ENTRIES. The two have to be kept in step.
    static const char *const var_p[] = {"%578O(quo_node_info_t)partner_nodeinfo", ""};
    static const char *const qry_p[] = {"%O(quo_qry_hdr_t)hdr%578O(quo_node_info_t)partner_nodeinfo", ""};
    static const char *const mop_p[] = {"%O(ncf_ndb_t)*p_ndb_my_partner_qm", ""};
    static const char *const pvw_p[] = {
        "%O(ncf_ndb_t)*p_ndb_partner%O(quo_role_counts_t)his_partners%ULpartner_quorum_state%Bhold_publish", ""};
    // Lists the fields of quo_qri_t with their types by hand; adding, removing or moving a member
    // there means editing this text too.
    static const char *const qri_p[] = {
        "%E(quo_qct_router,quo_qct_backend)role%1FL(gain_report_disabled)flag_bits" QUO__RQS_E
        "quorum_state" QUO__RQS_E "prev_quorum_state%O(ncf_fdb_t)*p_fdb_owner%O(ncf_ndb_t)*p_ndb_my_partner_qm"
        "%O(quo_role_counts_t)partners%O(quo_role_counts_t)best_colleagues%O(ncf_ndb_t)*p_ndb_last_qm_informed"
        "%ULtr_seconds_since_quorate%Bquorum_master"
        "%E(quo_eqs_not_qm,quo_eqs_rogue_qm,quo_eqs_official_qm)extended_qm_status%Bbuilding_rogue_view"
        "%O(ncf_ndb_t)*qm_p_ndb_best_partner%O(quo_role_counts_t)qm_prv_partners"
        "%O(quo_role_counts_t)qm_prv_best_colleagues%ULqm_prv_partner_is_qrts%80Cquorum_state_text"
        "%O(utl_his_hdr_t)q_his",
        ""};
    static const char *const hist_p[] = {"%Tqh_time" QUO__RQS_E "qh_state", ""};
    struct def_t {
        const char *name;
        int32_t dtype;
        uint32_t size, alignment;
        const char *const *pieces;
    };
    static const def_t defs[] = {
        {"quo_qm_extended_qm_state_t", quo_dt_eqs, 4, 4, eqs_p},
        {"quo_node_status_t", quo_dt_nss, 4, 4, nss_p},
        {"quo_qct_role_t", quo_dt_role, 4, 4, role_p},
        {"quo_role_quorum_state_t", quo_dt_rqs, 4, 4, rqs_p},
        {"quo_node_info_t", quo_dt_node_info, sizeof(quo_node_info_t), alignof(quo_node_info_t), ni_p},
        {"quo_role_counts_t", quo_dt_counts, sizeof(quo_role_counts_t), alignof(quo_role_counts_t), counts_p},
        {"quo_qry_code_t", quo_dt_qry_code, 4, 4, code_p},
        {"quo_qry_hdr_t", quo_dt_qry_hdr, sizeof(quo_qry_hdr_t), alignof(quo_qry_hdr_t), hdr_p},
        {"quo_qry_var_t", quo_dt_qry_var, QUO_MAX_ENTRIES * sizeof(quo_node_info_t), alignof(quo_node_info_t),
         var_p},
        {"quo_qry_t", quo_dt_qry, sizeof(quo_qry_t), alignof(quo_qry_t), qry_p},
        {"quo_mop_t", quo_dt_mop, sizeof(quo_mop_t), alignof(quo_mop_t), mop_p},
        {"quo_pvw_t", quo_dt_pvw, sizeof(quo_pvw_t), alignof(quo_pvw_t), pvw_p},
        {"quo_qri_t", quo_dt_qri, sizeof(quo_qri_t), alignof(quo_qri_t), qri_p},
        {"quo_fac_hist_t", quo_dt_fac_hist, sizeof(quo_fac_hist_t), alignof(quo_fac_hist_t), hist_p},
    };
    // The table names enums and small records before the records built from them, for example
    // quo_node_info_t before quo_qry_t, and is registered in that order.
    for (const def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.alignment, 0, nullptr, "", d.pieces);
}

/* ---- counters of the facility block ---- */

void quo__write_counters(quo_qri_t *qri, quo_role_quorum_state_t state)
{
    // Partners are the nodes of the opposite role and colleagues those of the same role. That is
    // why partners fill the bes counters for a router and the trs counters for a backend. The
    // state comes as a parameter because evaluate_my_view calls this while qri->quorum_state still
    // holds the old one.
    ncf_fdb_t *f = qri->p_fdb_owner;
    if (qri->role == quo_qct_router) {
        f->fdb_cn_quo_tr_state = state;
        f->fdb_cn_quo_tr_bes_cnf = qri->partners.nr_configured;
        f->fdb_cn_quo_tr_bes_rch = qri->partners.nr_reachable;
        f->fdb_cn_quo_tr_bes_qrt = qri->partners.nr_quorate;
        f->fdb_cn_quo_tr_trs_cnf = qri->best_colleagues.nr_configured;
        f->fdb_cn_quo_tr_trs_rch = qri->best_colleagues.nr_reachable;
        f->fdb_cn_quo_tr_trs_qrt = qri->best_colleagues.nr_quorate;
    } else {
        f->fdb_cn_quo_be_state = state;
        f->fdb_cn_quo_be_trs_cnf = qri->partners.nr_configured;
        f->fdb_cn_quo_be_trs_rch = qri->partners.nr_reachable;
        f->fdb_cn_quo_be_trs_qrt = qri->partners.nr_quorate;
        f->fdb_cn_quo_be_bes_cnf = qri->best_colleagues.nr_configured;
        f->fdb_cn_quo_be_bes_rch = qri->best_colleagues.nr_reachable;
        f->fdb_cn_quo_be_bes_qrt = qri->best_colleagues.nr_quorate;
    }
}

// Clears the counters of this block's role, including its negos count, and leaves the other role's
// alone. The reject counters raised in report_quorum_loss belong to the facility as a whole and
// are kept.
void quo__zero_counters(quo_qri_t *qri)
{
    ncf_fdb_t *f = qri->p_fdb_owner;
    if (qri->role == quo_qct_router) {
        f->fdb_cn_quo_tr_negos = 0;
        f->fdb_cn_quo_tr_state = 0;
        f->fdb_cn_quo_tr_bes_cnf = f->fdb_cn_quo_tr_bes_rch = f->fdb_cn_quo_tr_bes_qrt = 0;
        f->fdb_cn_quo_tr_trs_cnf = f->fdb_cn_quo_tr_trs_rch = f->fdb_cn_quo_tr_trs_qrt = 0;
    } else {
        f->fdb_cn_quo_be_negos = 0;
        f->fdb_cn_quo_be_state = 0;
        f->fdb_cn_quo_be_trs_cnf = f->fdb_cn_quo_be_trs_rch = f->fdb_cn_quo_be_trs_qrt = 0;
        f->fdb_cn_quo_be_bes_cnf = f->fdb_cn_quo_be_bes_rch = f->fdb_cn_quo_be_bes_qrt = 0;
    }
}

/* ---- reports to the node network ---- */

void report_quorum_loss(quo_qri_t *qri)
{
    ncf_fdb_t *f = qri->p_fdb_owner;
    // Reads the state already stored in the block, so act_if_change_of_quorum must store the new
    // one before calling. When handle_role_loss calls, the state is still live, the default case
    // applies and no reject is counted.
    switch (qri->quorum_state) {
    case quo_rqs_bad_config: f->fdb_cn_quo_cfg_rejects++; break;
    case quo_rqs_bad_view: f->fdb_cn_quo_viw_rejects++; break;
    case quo_rqs_minority: f->fdb_cn_quo_atr_rejects++; break;
    default: break;
    }
    // The negos counter of a role goes up with each reported loss; report_quorum_gain counts
    // nothing.
    if (qri->role == quo_qct_router) {
        f->fdb_cn_quo_tr_negos++;
        (void)quo_g_ops->disable_router_quorum(f);
    } else if (qri->role == quo_qct_backend) {
        f->fdb_cn_quo_be_negos++;
        (void)quo_g_ops->disable_be_quorum(f);
    } else {
        quo__bugcheck_role();
    }
}

// The counterpart of report_quorum_loss. Repeated gains are held back by the caller through
// QUO_QRI_GAIN_REPORT_DISABLED, not here.
void report_quorum_gain(quo_qri_t *qri)
{
    if (qri->role == quo_qct_router)
        (void)quo_g_ops->enable_router_quorum(qri->p_fdb_owner);
    else if (qri->role == quo_qct_backend)
        (void)quo_g_ops->enable_be_quorum(qri->p_fdb_owner);
    else
        quo__bugcheck_role();
}

/* ---- history ---- */

void quo__add_history(quo_qri_t *qri)
{
    // A zero hs_created marks a history that is not yet initialised. It holds for a new block
    // because allocation clears the block, and the increment below ends it.
    if (qri->q_his.hs_created == 0)
        (void)utl_his_init(&qri->q_his, nullptr);
    // Pruning runs before the new record is created, so the entry about to be added is not among
    // those considered. The offset tells the pruner where the time stamp sits.
    utl_his_prune(quo__sbs, &qri->q_his, quo_dt_fac_hist, qri, offsetof(quo_fac_hist_t, qh_time));
    qri->q_his.hs_created++;
    quo_fac_hist_t *h = static_cast<quo_fac_hist_t *>(RDM_CREATE(quo__sbs, qri, quo_dt_fac_hist));
    h->qh_time = (uint32_t)tim_get_cached_time();
    // Takes the state from the block, so the caller must have stored the new state first.
    h->qh_state = qri->quorum_state;
}

/* ---- blocks ---- */

quo_qri_t *allocate_qri_for_quorum_info(ncf_fdb_t *p_fdb, quo_qct_role_t role)
{
    /* A process that became the ACP after its first calls ran in another
       role has not registered the records yet. */
    if (!quo__types_defined)
        (void)quo_first_call();
    // The block is created under the facility block, which is where find_role_qri searches for it.
    quo_qri_t *qri = static_cast<quo_qri_t *>(RDM_CREATE(quo__sbs, p_fdb, quo_dt_qri));
    // Zeroing matters beyond tidiness: gain reports start enabled, the uncertainty clock starts at
    // 0, the master mark is off and the history counts as uninitialised.
    std::memset(qri, 0, sizeof *qri);
    qri->role = role;
    // Starting from a state that is not live makes the first quorate evaluation a change, so it is
    // reported as a gain.
    qri->quorum_state = quo_rqs_bad_config;
    qri->prev_quorum_state = quo_rqs_bad_config;
    qri->p_fdb_owner = p_fdb;
    p_fdb->fdb_cn_quo_roles++;
    ZEB_TRACE(quo__sbs, "%s allocate_qri_for_quorum_info: new block", fac_role_label(qri));
    (void)evaluate_my_view(qri);
    // The evaluation above had its result dropped on purpose of use: it fills the partner counts,
    // while the block stays at bad_config until act_if_change_of_quorum sees and reports a change.
    return qri;
}

void forget_a_roles_quorum_info(quo_qri_t *qri)
{
    // The owner is fetched first because the block is gone after RDM_DELETE. The test for zero
    // keeps the role count from running below it.
    ncf_fdb_t *f = qri->p_fdb_owner;
    if (f->fdb_cn_quo_roles != 0)
        f->fdb_cn_quo_roles--;
    // Has to come before the delete, since it reads the role and the owner from the block.
    quo__zero_counters(qri);
    ZEB_TRACE(quo__sbs, "%s forget_a_roles_quorum_info", fac_role_label(qri));
    RDM_DELETE(quo__sbs, qri);
}

// Maps a role to its partner role: routers are judged by the backends they see, and backends by
// the routers.
quo_qct_role_t quo__other(quo_qct_role_t r)
{
    return r == quo_qct_router ? quo_qct_backend : quo_qct_router;
}

/* ---- NCF events ---- */

void handle_role_gain(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, quo_qct_role_t role)
{
    // The own node has taken on the role. The lookup keeps a repeated event from creating a second
    // block for the same role.
    if (p_ndb != nullptr && p_ndb == ncf_get_own_ndb() && find_role_qri(p_fdb, role) == nullptr)
        (void)allocate_qri_for_quorum_info(p_fdb, role);
    // The node that gained the role is a possible partner for the block of the opposite role, so
    // that block is evaluated again. A node gaining the router role, for example, concerns our
    // backend block.
    if (quo_qri_t *other = find_role_qri(p_fdb, quo__other(role))) {
        ZEB_TRACE(quo__sbs, "handle_role_gain: Must send to master qm: role gain");
        act_if_change_of_quorum(other, 1);
    }
}

/* Drops what the block holds of a node that left the partner role: its
   view, and the master's view when it was the QM.  The node block may be
   deleted soon after, so nothing may keep pointing at it. */
void quo__forget_partner(quo_qri_t *qri, ncf_ndb_t *p_ndb)
{
    // The remembered best partner is compared by address and dropped before the node block can
    // disappear.
    if (qri->qm_p_ndb_best_partner == p_ndb)
        qri->qm_p_ndb_best_partner = nullptr;
    // The old master's view goes first, and then a successor is picked from the current lists; the
    // result is null when no configured partner is connected.
    if (qri->p_ndb_my_partner_qm == p_ndb) {
        forget_old_master_view(qri);
        qri->p_ndb_my_partner_qm = get_p_ndb_my_partner_qm(qri);
    }
    forget_a_partners_view(qri, p_ndb);
}

void handle_role_loss(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, quo_qct_role_t role)
{
    // The own node loses the role, so the block is removed. A repeated event finds no block and
    // does nothing in this part.
    if (p_ndb != nullptr && p_ndb == ncf_get_own_ndb()) {
        if (quo_qri_t *qri = find_role_qri(p_fdb, role)) {
            // A state that is not live had its loss reported when it was entered, so a second
            // report here would count it twice.
            if (quo__live(qri->quorum_state))
                report_quorum_loss(qri);
            if (qri->quorum_master) {
                /* The facility master mark goes with the role. */
                if (role == quo_qct_router)
                    (void)quo_g_ops->disable_master_tr(p_fdb);
                else
                    (void)quo_g_ops->disable_master_be(p_fdb);
            }
            // Last step, because the reports above still read the block.
            forget_a_roles_quorum_info(qri);
        }
    }
    // The other role may have lost a partner. A remote node's view is dropped before the
    // evaluation, so that the new state does not rest on it.
    if (quo_qri_t *other = find_role_qri(p_fdb, quo__other(role))) {
        if (p_ndb != nullptr && p_ndb != ncf_get_own_ndb())
            quo__forget_partner(other, p_ndb);
        act_if_change_of_quorum(other, 1);
    }
}

// The role given is that of the far end of the link, so the block to evaluate is our opposite one:
// a backend link gained concerns the router block.
void handle_link_gain(ncf_fdb_t *p_fdb, quo_qct_role_t role)
{
    if (quo_qri_t *qri = find_role_qri(p_fdb, quo__other(role)))
        act_if_change_of_quorum(qri, 1);
}

// As with the gain, role is the far end's. A node without the opposite role has no block here and
// nothing to do.
void handle_link_loss(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, quo_qct_role_t role)
{
    quo_qri_t *qri = find_role_qri(p_fdb, quo__other(role));
    if (qri == nullptr)
        return;
    // Cleared for a loss of any partner link, not just when the lost node was the best partner.
    qri->qm_p_ndb_best_partner = nullptr;
    // The master partner itself is gone: its view is dropped and the first partner still connected
    // takes its place.
    if (p_ndb != nullptr && p_ndb == qri->p_ndb_my_partner_qm) {
        forget_old_master_view(qri);
        qri->p_ndb_my_partner_qm = get_p_ndb_my_partner_qm(qri);
    }
    forget_a_partners_view(qri, p_ndb);
    // Runs after the stale views are removed; otherwise the lost node could still count with its
    // old view.
    act_if_change_of_quorum(qri, 1);
}

/* Common entry of the listeners: the event data, checked. */
bool quo__event_data(uint32_t evtcod, const void *data, uint32_t len, ncf_ndb_t **p_ndb, ncf_fdb_t **p_fdb)
{
    // Counted before the checks, so events with short data or for a facility that is gone are in
    // the numbers too.
    if (evtcod < NCF_EV_COUNT)
        quo__ncf_events[evtcod]++;
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return false;
    // The data arrives as an untyped pointer, so it is copied into a proper struct instead of
    // being read in place. Data longer than the struct is accepted and the rest ignored.
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    *p_fdb = d.p_fdb != nullptr ? ncf_recheck_fdb(d.p_fdb) : nullptr;
    *p_ndb = d.p_ndb;
    ZEB_TRACE(quo__sbs, "NCF event %s for facility %s", evtcod < NCF_EV_COUNT ? ncf_ev_names[evtcod] : "?",
              *p_fdb != nullptr ? (*p_fdb)->fdb_f_name : "<gone>");
    // A listener goes on only with a facility that passed the recheck. The node pointer is handed
    // over as it came and may be null.
    return *p_fdb != nullptr;
}

// Builds a listener whose body can use p_fdb and p_ndb. The body is a single macro argument, so a
// comma in it must stand inside parentheses, as in a call; braces do not protect it.
#define QUO__LISTENER(name, body)                                                     \
    void name(uint32_t, uint32_t evtcod, void *data, uint32_t len)                    \
    {                                                                                 \
        ncf_ndb_t *p_ndb;                                                             \
        ncf_fdb_t *p_fdb;                                                             \
        if (!quo__event_data(evtcod, data, len, &p_ndb, &p_fdb))                      \
            return;                                                                   \
        body;                                                                         \
    }

// Runs the loss for both roles in turn. While the router part runs, the backend block is still
// there and is evaluated once more; the second call then removes it if the event names the own
// node.
QUO__LISTENER(quo_cb_ncf2quo_lost_fac, {
    handle_role_loss(p_fdb, p_ndb, quo_qct_router);
    handle_role_loss(p_fdb, p_ndb, quo_qct_backend);
})
QUO__LISTENER(quo_cb_ncf2quo_be_link_loss, handle_link_loss(p_fdb, p_ndb, quo_qct_backend))
QUO__LISTENER(quo_cb_ncf2quo_be_link_gain, handle_link_gain(p_fdb, quo_qct_backend))
QUO__LISTENER(quo_cb_ncf2quo_tr_link_loss, handle_link_loss(p_fdb, p_ndb, quo_qct_router))
QUO__LISTENER(quo_cb_ncf2quo_tr_link_gain, handle_link_gain(p_fdb, quo_qct_router))
QUO__LISTENER(quo_cb_ncf2quo_tr_role_gain, handle_role_gain(p_fdb, p_ndb, quo_qct_router))
QUO__LISTENER(quo_cb_ncf2quo_be_role_gain, handle_role_gain(p_fdb, p_ndb, quo_qct_backend))
QUO__LISTENER(quo_cb_ncf2quo_tr_role_loss, handle_role_loss(p_fdb, p_ndb, quo_qct_router))
QUO__LISTENER(quo_cb_ncf2quo_be_role_loss, handle_role_loss(p_fdb, p_ndb, quo_qct_backend))

const evt_listener_t quo__listeners[] = {
    {env_sbs_ncf, ncf_ev_facility_del, quo_cb_ncf2quo_lost_fac, "env_sbs_quo quo_cb_ncf2quo_lost_fac"},
    {env_sbs_ncf, ncf_ev_zeb_be_loss, quo_cb_ncf2quo_be_link_loss, "env_sbs_quo quo_cb_ncf2quo_be_link_loss"},
    {env_sbs_ncf, ncf_ev_zeb_be_gain, quo_cb_ncf2quo_be_link_gain, "env_sbs_quo quo_cb_ncf2quo_be_link_gain"},
    {env_sbs_ncf, ncf_ev_be_zeb_loss, quo_cb_ncf2quo_tr_link_loss, "env_sbs_quo quo_cb_ncf2quo_tr_link_loss"},
    {env_sbs_ncf, ncf_ev_be_zeb_gain, quo_cb_ncf2quo_tr_link_gain, "env_sbs_quo quo_cb_ncf2quo_tr_link_gain"},
    {env_sbs_ncf, ncf_ev_mod_add_tr, quo_cb_ncf2quo_tr_role_gain, "env_sbs_quo quo_cb_ncf2quo_tr_role_gain"},
    {env_sbs_ncf, ncf_ev_mod_add_be, quo_cb_ncf2quo_be_role_gain, "env_sbs_quo quo_cb_ncf2quo_be_role_gain"},
    {env_sbs_ncf, ncf_ev_mod_del_tr, quo_cb_ncf2quo_tr_role_loss, "env_sbs_quo quo_cb_ncf2quo_tr_role_loss"},
    {env_sbs_ncf, ncf_ev_mod_del_be, quo_cb_ncf2quo_be_role_loss, "env_sbs_quo quo_cb_ncf2quo_be_role_loss"},
};

/* ---- the 10-second timer ---- */

constexpr uint32_t quo__uncertain_limit = 30;

// Advances the uncertainty clock of the router block and forces a decision when the limit is
// reached. Backend blocks are not timed here.
void quo__clarify_tr_uncertainty(ncf_fdb_t *p_fdb)
{
    quo_qri_t *qri = find_role_qri(p_fdb, quo_qct_router);
    if (qri == nullptr || qri->quorum_state != quo_rqs_uncertain)
        return;
    // Ticks bring the clock to 10, 20 and 30, and the third one triggers the evaluation. The first
    // tick can come soon after the state turned uncertain, so the real wait is between about 20
    // and 30 seconds.
    qri->tr_seconds_since_quorate += 10;
    if (qri->tr_seconds_since_quorate >= quo__uncertain_limit) {
        ZEB_TRACE(quo__sbs, "%s quo__uncertain_duration: exceeded %d for %s", fac_role_label(qri),
                  (int)quo__uncertain_limit, p_fdb->fdb_f_name);
        // With the limit reached, evaluate_my_view no longer answers uncertain for a router, so
        // this call settles the state one way or the other.
        act_if_change_of_quorum(qri, 0);
    }
}

} // namespace

// Visits the started facilities and then sets the timer again. The handler has to do that itself
// on every run, or the ticks would end.
void quo_hdl_10_second_timer(uint32_t, uint32_t, void *, uint32_t)
{
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (ncf_get_next_started_fdb(&p_fdb, &ctx) == NCF_STS_S_NORMAL && p_fdb != nullptr)
        quo__clarify_tr_uncertainty(p_fdb);
    (void)tim_set_timer(quo__sbs, QUO_EVT_10_SECOND_TIMER, nullptr, 0, 10, nullptr);
}

// Calls to the node network go through this pointer, which lets fault-injection builds put another
// table in place.
const quo_peer_ops_t *quo_g_ops = &quo__real_ops;
// Null until quo_startup declares the context, which it does in the ACP process alone.
qrm_qcr_t *g_quo_qry_ctx = nullptr;
uint32_t quo_g_views_refused = 0;

/* ---- names ---- */

const char *quo_rqs_name(uint32_t state)
{
    // The parameter is unsigned, so one comparison covers every value outside the table; such a
    // value gives a placeholder name instead of an index past the end.
    return state <= quo_rqs_quorate ? quo__rqs_names[state] : "rqs?";
}
const char *quo_nss_name(uint32_t status)
{
    return status <= quo_nss_quorate ? quo__nss_names[status] : "nss?";
}
const char *quo_eqs_name(uint32_t status)
{
    return status <= quo_eqs_official_qm ? quo__eqs_names[status] : "qms?";
}

// Returns a static buffer that the next call overwrites. Two names in one trace call would both
// show the same node, so copy the first if both are needed.
const char *node_name_of_id(const knl_net_full_id_t *id)
{
    static char buf[128];
    // Starts empty, so an id that yields no name gives an empty string rather than the previous
    // caller's text.
    buf[0] = '\0';
    knl_net_id_to_name(id, buf, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    // Cuts the name at the first blank, tab or line end: "nodea x" becomes "nodea".
    for (char *p = buf; *p != '\0'; p++)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            *p = '\0';
            break;
        }
    return buf;
}

// Also returns a static buffer shared by all callers. Long facility names are cut by snprintf to
// fit its 64 bytes.
const char *fac_role_label(const quo_qri_t *qri)
{
    static char buf[64];
    std::snprintf(buf, sizeof buf, "%s/%s", qri->p_fdb_owner != nullptr ? qri->p_fdb_owner->fdb_f_name : "?",
                  qri->role == quo_qct_router ? "TR" : "BE");
    return buf;
}

// Returns 1 when both ids name the same node, and then completes the poorer one: if just one side
// has cpl_flg set, it is copied over the other. Because of that side effect the arguments are not
// const, and a comparison in evaluate_my_view can update the stored master view.
int quo_match_ids(knl_net_full_id_t *a, knl_net_full_id_t *b)
{
    if (knl_net_compare_ids(a, b) != KNL_NET_ID_SAME)
        return 0;
    if (a->cpl_flg != 0 && b->cpl_flg == 0)
        *b = *a;
    else if (b->cpl_flg != 0 && a->cpl_flg == 0)
        *a = *b;
    return 1;
}

// Expects a list ended by a null pointer and compares addresses, not node ids. A null list counts
// as empty.
int quo_list_has(ncf_ndb_t *const *list, const ncf_ndb_t *p_ndb)
{
    if (list == nullptr || p_ndb == nullptr)
        return 0;
    for (ncf_ndb_t *const *p = list; *p != nullptr; p++)
        if (*p == p_ndb)
            return 1;
    return 0;
}

/* ---- blocks, lists, views ---- */

quo_qri_t *find_role_qri(ncf_fdb_t *p_fdb, quo_qct_role_t role)
{
    // The places that create blocks check here first, so a role has one block per facility and the
    // first match is the answer. A null facility gives null, which the state getters rely on.
    if (p_fdb == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (quo_qri_t *qri = static_cast<quo_qri_t *>(rdm_find(p_fdb, quo_dt_qri, &ctx)))
        if (qri->role == role)
            return qri;
    return nullptr;
}

quo_qri_t *find_other_qri(quo_qri_t *qri)
{
    return find_role_qri(qri->p_fdb_owner, quo__other(qri->role));
}

// Fetches the partners of the requested kind, configured or connected, in sorted order. The caller
// owns the list and releases it with ncf_free_address_list.
void get_partner_participant_list(ncf_ndb_t ***list, quo_qri_t *qri, uint32_t kind)
{
    uint32_t sel = 0;
    if (qri->role == quo_qct_router)
        sel = NCF_SEL_TR_BES;
    else if (qri->role == quo_qct_backend)
        sel = NCF_SEL_BE_ROUTERS;
    else
        quo__bugcheck_role();
    // Starts at 0 so that a call that sets no count leaves the hint unchanged.
    uint32_t n = 0;
    (void)ncf_get_address_list_ex_sorted(quo__sbs, qri->p_fdb_owner, kind, sel, quo__list_hint, list, &n);
    if (n > quo__list_hint) {
        ZEB_TRACE(quo__sbs, "Increasing list initial allocation for next time from %u to %u",
                  (unsigned)quo__list_hint, (unsigned)n);
        quo__list_hint = n;
    }
}

// Chooses the first configured partner that is also connected. With A, B and C configured and B
// and C connected the answer is B; with none connected it is null.
ncf_ndb_t *get_p_ndb_my_partner_qm(quo_qri_t *qri)
{
    ncf_ndb_t **cnf = nullptr, **cur = nullptr;
    get_partner_participant_list(&cnf, qri, NCF_KIND_CONFIGURED);
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    ncf_ndb_t *qm = nullptr;
    for (ncf_ndb_t **p = cnf; p != nullptr && *p != nullptr && qm == nullptr; p++)
        if (quo_list_has(cur, *p))
            qm = *p;
    ncf_free_address_list(quo__sbs, cnf);
    ncf_free_address_list(quo__sbs, cur);
    return qm;
}

// Gives the first entry of the sorted configured list, whether connected or not. A single
// incomplete node id anywhere in the list turns the answer into null, even if the first entry's id
// is complete.
ncf_ndb_t *get_p_ndb_lowest_cnf_partner(quo_qri_t *qri)
{
    ncf_ndb_t **cnf = nullptr;
    get_partner_participant_list(&cnf, qri, NCF_KIND_CONFIGURED);
    ncf_ndb_t *low = cnf != nullptr ? cnf[0] : nullptr;
    for (ncf_ndb_t **p = cnf; p != nullptr && *p != nullptr; p++)
        if ((*p)->ndb_idp == nullptr || (*p)->ndb_idp->cpl_flg == 0) {
            ZEB_TRACE(quo__sbs, "get_p_ndb_lowest_cnf_partner: returning NULL, incomplete node-id found");
            low = nullptr;
            break;
        }
    ncf_free_address_list(quo__sbs, cnf);
    return low;
}

// Builds one entry per configured partner and, as a side effect, recounts qri->partners. With A, B
// and C configured and A and B connected, it counts 3 configured and 2 reachable. The caller frees
// the array, also when the count is 0.
void get_my_view_of_partners(quo_qri_t *qri, quo_node_info_t **array, uint32_t *count)
{
    ncf_ndb_t **cnf = nullptr, **cur = nullptr;
    get_partner_participant_list(&cnf, qri, NCF_KIND_CONFIGURED);
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    uint32_t n = 0;
    for (ncf_ndb_t **p = cnf; p != nullptr && *p != nullptr; p++)
        n++;
    if (n > quo__view_hint) {
        ZEB_TRACE(quo__sbs, "Increasing initial allocation size from %lu to %lu", (unsigned long)quo__view_hint,
                  (unsigned long)n);
        quo__view_hint = n;
    }
    quo_node_info_t *a = static_cast<quo_node_info_t *>(
        RDM_MALLOC(quo__sbs, (size_t)(quo__view_hint != 0 ? quo__view_hint : 1) * sizeof(quo_node_info_t)));
    // Quorate partners are recounted by the official QM alone; for other blocks the stored
    // nr_quorate is left as it is.
    bool official = qri->extended_qm_status == quo_eqs_official_qm;
    qri->partners.nr_configured = 0;
    qri->partners.nr_reachable = 0;
    if (official)
        qri->partners.nr_quorate = 0;
    uint32_t i = 0;
    for (ncf_ndb_t **p = cnf; p != nullptr && *p != nullptr; p++, i++) {
        quo_node_info_t &e = a[i];
        // The array comes from a plain allocation, so fields not set in this loop would otherwise
        // hold leftovers.
        std::memset(&e, 0, sizeof e);
        (void)ncf_get_node_id(*p, &e.node_id);
        if (!quo_list_has(cur, *p)) {
            e.node_status = quo_nss_configured;
        } else {
            quo_pvw_t *pvw = find_a_partners_view(qri, *p);
            // A connected partner counts as quorate when its own last view says quorate or
            // uncertain. Without a view from it, it is merely reachable.
            if (pvw != nullptr && quo__live((quo_role_quorum_state_t)pvw->partner_quorum_state)) {
                e.node_status = quo_nss_quorate;
                if (official)
                    qri->partners.nr_quorate++;
            } else {
                e.node_status = quo_nss_reachable;
            }
            // Covers both branches above: a quorate partner is counted as reachable as well.
            qri->partners.nr_reachable++;
        }
        qri->partners.nr_configured++;
    }
    ncf_free_address_list(quo__sbs, cnf);
    ncf_free_address_list(quo__sbs, cur);
    *array = a;
    *count = n;
}

// Works out the state without storing it: the own view is compared with the master's view, then
// checked for a majority. Without a master view the old state and the uncertainty clock decide.
// Partner counts, facility counters and the state text are updated on the way; comparing and
// storing the result is left to act_if_change_of_quorum.
quo_role_quorum_state_t evaluate_my_view(quo_qri_t *qri)
{
    quo_node_info_t *own = nullptr;
    uint32_t n_own = 0;
    get_my_view_of_partners(qri, &own, &n_own);
    // Without configured partners there is nothing to compare and own[0] below would not exist.
    // This exit leaves the facility counters and the state text untouched.
    if (qri->partners.nr_configured == 0) {
        RDM_FREE(quo__sbs, own);
        return quo_rqs_bad_config;
    }
    const char *label = fac_role_label(qri);
    // Points to the node that will be named in the state text. It starts at the first own partner
    // and moves to the entry that decided the state.
    const knl_net_full_id_t *r = &own[0].node_id;
    quo_mop_t *m = find_master_view(qri);
    quo_role_quorum_state_t state;
    if (m != nullptr) {
        // Starts at the best state and can only get worse in the loop, which stops early once the
        // state is no longer live. An uncertain state keeps looping, as a later entry may still
        // turn it into a rejection.
        state = quo_rqs_quorate;
        uint32_t misses = 0;
        uint32_t ctx = 0;
        while (quo__live(state)) {
            quo_node_info_t *e = static_cast<quo_node_info_t *>(rdm_find(m, quo_dt_node_info, &ctx));
            if (e == nullptr)
                break;
            quo_node_info_t *f = nullptr;
            for (uint32_t i = 0; i < n_own && f == nullptr; i++)
                if (quo_match_ids(&own[i].node_id, &e->node_id))
                    f = &own[i];
            // The master knows a partner that is not configured here, so the two configurations
            // disagree, whether that node is up or not.
            if (f == nullptr) {
                state = quo_rqs_bad_config;
                r = &e->node_id;
                ZEB_TRACE(quo__sbs, "%s evaluate_my_view: qm view includes node %s, but I haven't got it configured: bad_config",
                          label, node_name_of_id(&e->node_id));
            } else if (e->node_status != quo_nss_configured && f->node_status == quo_nss_configured) {
                // A backend gives up once it misses more of the master's live routers than it
                // reaches itself. With 1 reachable, the first miss leaves it uncertain and the
                // second, 2 > 1, makes it bad_view.
                if (qri->role == quo_qct_backend && ++misses > qri->partners.nr_reachable) {
                    state = quo_rqs_bad_view;
                    r = &e->node_id;
                    ZEB_TRACE(quo__sbs, "evaluate_my_view: majority of QM's live TRs not reachable: bad_view");
                } else if (qri->tr_seconds_since_quorate < quo__uncertain_limit) {
                    // Grace period: the link to that partner may still come up. The clock restarts
                    // when the block turns quorate, so a router that used up its time gets no new
                    // grace before that.
                    state = quo_rqs_uncertain;
                    r = &e->node_id;
                    ZEB_TRACE(quo__sbs, "%s evaluate_my_view: qm's [%s] partner (rch) not reachable after %d secs: uncertain",
                              label, node_name_of_id(&e->node_id), (int)qri->tr_seconds_since_quorate);
                } else {
                    state = quo_rqs_bad_view;
                    r = &e->node_id;
                    ZEB_TRACE(quo__sbs, "%s evaluate_my_view: qm's [%s] partner (rch) not reachable: bad_view", label,
                              node_name_of_id(&e->node_id));
                }
            } else if (state == quo_rqs_quorate) {
                r = &e->node_id;
            }
        }
        // The majority matters only when some configured partner is out of reach. With all of them
        // reachable the state stays quorate without counting.
        if (state == quo_rqs_quorate && qri->partners.nr_reachable != qri->partners.nr_configured) {
            /* Wide arithmetic: counts from a peer must not wrap the sums. */
            uint64_t n = (uint64_t)qri->best_colleagues.nr_reachable + qri->partners.nr_reachable;
            // A non-zero threshold replaces the majority rule. With a threshold of 3, one
            // reachable colleague and one reachable partner give 2 and thus a minority.
            uint32_t t = qri->p_fdb_owner->fdb_iqt_cnt;
            if (t != 0) {
                if (n < t)
                    state = quo_rqs_minority;
            } else if (qri->best_colleagues.nr_configured != 1) {
                // Doubling avoids halves: with 5 nodes configured, 2 reachable give 4 < 5 and a
                // minority, while 3 give 6 and pass. The rule is skipped when best_colleagues
                // counts a single configured node.
                uint64_t total = (uint64_t)qri->partners.nr_configured + qri->best_colleagues.nr_configured;
                if (2 * n < total) {
                    state = quo_rqs_minority;
                } else if (2 * n == total) {
                    // An exact tie, such as 2 of 4, is decided by the lowest configured partner:
                    // the side that is connected to it keeps quorum. An incomplete node id gives
                    // null and so a minority.
                    ncf_ndb_t *low = get_p_ndb_lowest_cnf_partner(qri);
                    if (low == nullptr || low != get_p_ndb_my_partner_qm(qri))
                        state = quo_rqs_minority;
                }
            }
            if (state == quo_rqs_minority)
                ZEB_TRACE(quo__sbs, "evaluate_my_view: I'm in a minority: minority");
        }
    } else if (qri->p_ndb_my_partner_qm == nullptr) {
        // No partner is connected. A router that was live may stay uncertain until the limit,
        // while a backend drops to bad_config at once.
        if (qri->role == quo_qct_router && qri->tr_seconds_since_quorate < quo__uncertain_limit &&
            quo__live(qri->quorum_state)) {
            state = quo_rqs_uncertain;
            ZEB_TRACE(quo__sbs, "evaluate_my_view: I (tr) have no qm: uncertain");
        } else {
            state = quo_rqs_bad_config;
            ZEB_TRACE(quo__sbs, "evaluate_my_view: I have no qm: bad_config");
        }
    } else if (qri->quorum_state == quo_rqs_quorate) {
        // A master partner exists but its view has not arrived, so a quorate role waits for it as
        // uncertain instead of losing quorum at once.
        state = quo_rqs_uncertain;
        ZEB_TRACE(quo__sbs, "evaluate_my_view: I was quorate, but have no qm opinion: uncertain");
    } else if (qri->role == quo_qct_router && qri->quorum_state == quo_rqs_uncertain &&
               qri->tr_seconds_since_quorate >= quo__uncertain_limit) {
        state = quo_rqs_bad_config;
        ZEB_TRACE(quo__sbs, "evaluate_my_view: I (tr) was quorate, but seriously lost qm opinion: bad_config");
    } else {
        // Still waiting for a view, so nothing changes: a new block, for instance, stays at
        // bad_config.
        state = qri->quorum_state;
    }
    quo__write_counters(qri, state);
    ZEB_TRACE(quo__sbs, "%s evaluate_my_view: new state for %s is: %s", label, qri->p_fdb_owner->fdb_f_name,
              quo_rqs_name(state));
    const char *role_label = qri->role == quo_qct_router ? "TR" : "BE";
    // Gives texts such as "TR:quorate" or "BE:minority(nodea)".
    if (state == quo_rqs_quorate)
        std::snprintf(qri->quorum_state_text, sizeof qri->quorum_state_text, "%s:%s", role_label, "quorate");
    else
        std::snprintf(qri->quorum_state_text, sizeof qri->quorum_state_text, "%s:%s(%s)", role_label,
                      quo_rqs_name(state), node_name_of_id(r));
    // Must follow the text above, because r may point into this array.
    RDM_FREE(quo__sbs, own);
    return state;
}

// Evaluates the block, stores a changed state and passes the news on. A non-zero must_send makes
// sure the master partner gets our view even if the state stayed the same.
void act_if_change_of_quorum(quo_qri_t *qri, int must_send)
{
    quo_role_quorum_state_t nw = evaluate_my_view(qri);
    const char *label = fac_role_label(qri);
    // Set on every call, so after a call without a change the previous and current states are
    // equal.
    qri->prev_quorum_state = qri->quorum_state;
    bool sent = false;
    if (nw == qri->quorum_state) {
        ZEB_TRACE(quo__sbs, "%s act_if_change_of_quorum: state remains %s", label, quo_rqs_name(nw));
    } else {
        ZEB_TRACE(quo__sbs, "%s act_if_change_of_quorum: quorum change from %10s to %10s", label,
                  quo_rqs_name(qri->quorum_state), quo_rqs_name(nw));
        quo_role_quorum_state_t before = qri->quorum_state;
        if (!quo__live(nw)) {
            // Losing quorum arms the gain report again, so the next quorate state is announced.
            qri->flag_bits &= ~QUO_QRI_GAIN_REPORT_DISABLED;
            qri->quorum_state = nw;
            // Moving between two states without quorum, such as bad_config to minority, is stored
            // but not reported to the node network.
            if (quo__live(before)) {
                report_quorum_loss(qri);
                ZEB_TRACE(quo__sbs, "act_if_change_of_quorum: Must send to master qm: quorum loss");
                send_my_view_to_master_partner(qri, 0);
                sent = true;
            }
        } else if (nw == quo_rqs_quorate) {
            qri->quorum_state = nw;
            qri->tr_seconds_since_quorate = 0;
            // Still set after quorate, uncertain and back to quorate, so that detour produces no
            // second gain report.
            if (!(qri->flag_bits & QUO_QRI_GAIN_REPORT_DISABLED)) {
                report_quorum_gain(qri);
                qri->flag_bits |= QUO_QRI_GAIN_REPORT_DISABLED;
                ZEB_TRACE(quo__sbs, "act_if_change_of_quorum: Must send to master qm: quorum gain");
                send_my_view_to_master_partner(qri, 0);
                sent = true;
            }
        } else {
            // Uncertain is stored silently: neither gain nor loss is reported, and the gain flag
            // keeps its value.
            qri->quorum_state = nw;
        }
        // The event data is the facility pointer itself, which is why the address of a local copy
        // is passed. The event goes out for each change, also to uncertain.
        ncf_fdb_t *p_fdb = qri->p_fdb_owner;
        (void)evt_gen(quo__sbs, qri->role == quo_qct_router ? QUO_EVT_NEW_ROUTER_QUORUM : QUO_EVT_NEW_BACKEND_QUORUM,
                      &p_fdb, sizeof p_fdb);
        quo__add_history(qri);
    }
    if (must_send) {
        // A gain or loss above has already sent the view, so one call sends it at most once.
        if (sent) {
            ZEB_TRACE(quo__sbs, "act_if_change_of_quorum: Must send to master qm: QM_needs_my_view (saved a send)");
        } else {
            ZEB_TRACE(quo__sbs, "act_if_change_of_quorum: Must send to master qm: QM_needs_my_view (so      send)");
            send_my_view_to_master_partner(qri, 0);
        }
    }
    // Done even when the state did not change, because the partner counts or views may have.
    uint32_t n = 0;
    if (get_new_quorum_master_view(qri, &n))
        publish_quorum_masters_view(qri);
}

/* ---- entry points ---- */

zeb_status_t quo_first_call(void)
{
    if (quo__types_defined)
        return ZEB_STS_OK;
    // Set before the work, so later calls return at once whatever the message registration gave.
    // The types are defined even if that registration fails.
    quo__types_defined = true;
    zeb_status_t sts = err_register_builtin_messages(quo__sbs);
    quo__define_types();
    return sts;
}

zeb_status_t quo_startup(void)
{
    // Other processes take no part in quorum and report success without setting anything up.
    if (env_get_process_role() != env_role_acp)
        return ZEB_STS_OK;
    // Declared as needing no response. This and the next two steps each end the start-up on
    // failure and leave the earlier ones in place.
    zeb_status_t sts = qrm_dcl_query_context(&g_quo_qry_ctx, qrm_no_response_reqd, qrm_k_sbs_quo, nullptr, 0, 1, 0,
                                             nullptr);
    if (!zeb_sts_ok(sts))
        return sts;
    sts = qrm_declare_query_handler(qrm_k_sbs_quo, quo_cb_qrm2quo_query_handler, nullptr);
    if (!zeb_sts_ok(sts))
        return sts;
    sts = evt_listen_table(quo__listeners, std::size(quo__listeners));
    if (!zeb_sts_ok(sts))
        return sts;
    (void)evt_listen_ex(quo__sbs, QUO_EVT_10_SECOND_TIMER, quo_hdl_10_second_timer,
                        "env_sbs_quo quo_hdl_10_second_timer");
    (void)tim_set_timer(quo__sbs, QUO_EVT_10_SECOND_TIMER, nullptr, 0, 10, nullptr);
    return ZEB_STS_OK;
}

zeb_status_t quo_hdl_fac_gain(ncf_fdb_t *p_fdb)
{
    // A null facility is accepted and ignored.
    if (p_fdb == nullptr)
        return QUO_STS_I_NORMAL;
    // Creates the missing blocks for the roles the own node holds. A node with both attributes
    // gets two, and a repeated call adds none.
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) && find_role_qri(p_fdb, quo_qct_router) == nullptr)
        (void)allocate_qri_for_quorum_info(p_fdb, quo_qct_router);
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_be) && find_role_qri(p_fdb, quo_qct_backend) == nullptr)
        (void)allocate_qri_for_quorum_info(p_fdb, quo_qct_backend);
    return QUO_STS_I_NORMAL;
}

// A missing facility or a node without the role reads as bad_config, so callers need no separate
// check.
quo_role_quorum_state_t quo_get_backend_quorum_state(ncf_fdb_t *p_fdb)
{
    quo_qri_t *qri = find_role_qri(p_fdb, quo_qct_backend);
    return qri != nullptr ? qri->quorum_state : quo_rqs_bad_config;
}

quo_role_quorum_state_t quo_get_router_quorum_state(ncf_fdb_t *p_fdb)
{
    quo_qri_t *qri = find_role_qri(p_fdb, quo_qct_router);
    return qri != nullptr ? qri->quorum_state : quo_rqs_bad_config;
}

void quo_new_quorum_threshold(ncf_fdb_t *p_fdb, uint32_t)
{
    // The new value is not taken from the unnamed parameter: evaluate_my_view reads fdb_iqt_cnt,
    // so the caller must have stored it in the facility block before this call.
    for (quo_qct_role_t role : {quo_qct_router, quo_qct_backend}) {
        quo_qri_t *qri = find_role_qri(p_fdb, role);
        if (qri == nullptr)
            continue;
        qri->qm_p_ndb_best_partner = nullptr;
        ZEB_TRACE(quo__sbs, "quo_new_quorum_threshold: must send to master qm: change in /QUORUM_THRESHOLD");
        act_if_change_of_quorum(qri, 1);
    }
}

#ifdef ZEB_FAULT_INJECTION
// Null brings the real table back. The pointer is kept, so a test's table must live as long as it
// is installed.
void quo_test_set_ops(const quo_peer_ops_t *ops)
{
    quo_g_ops = ops != nullptr ? ops : &quo__real_ops;
}

// Resets hints and counters only. The installed operations table, the registered types and the
// query context stay as they are.
void quo_test_reset(void)
{
    quo__list_hint = 0;
    quo__view_hint = 2;
    quo_g_views_refused = 0;
    std::memset(quo__ncf_events, 0, sizeof quo__ncf_events);
}
#endif
