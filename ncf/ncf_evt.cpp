/* Configuration events: generating them, reporting role gains and losses at
   most once each, configuring and releasing the links that facilities use,
   link reasons, and the configuration dispatch of facility definitions. */
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_db_int.h"

#include "knl/knl.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cstring>

namespace {

// Turns link and role changes into events and keeps the two counts that decide how long a link
// lives. ndb_faccnt counts the facilities that configured a node's link; at zero the link is
// unconfigured. ndb_reasons counts the node's facility blocks that still hold a link reason; at
// zero the link is broken. Loss reports pass through ncf__loss, which uses up the gain bits in
// fac_event_bits, and the events leave through ncf_gen_evt. The configuration dispatch at the end
// hands decoded messages to the role and facility functions.
constexpr uint32_t ncf__sbs = env_sbs_ncf;

/* Reports a loss only when its gain was reported, and clears the gain, so
   that listeners see gains and losses alternate. */
void ncf__loss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac, uint32_t gain_bit, uint32_t evt)
{
    // Several paths can report the same loss, for example a shed front end and a later link loss;
    // the first clears the bit and the second stops here.
    if (!(p_fac->fac_event_bits & gain_bit))
        return;
    // Cleared ahead of the event, so a listener that reports the same loss again from inside the
    // call finds nothing left to report.
    p_fac->fac_event_bits &= ~gain_bit;
    ncf_gen_evt(evt, p_ndb, p_fdb);
}

/* Steps 1 to 3 of a node's role losses in one facility. */
void ncf__role_losses(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    // fdb_attr holds the own node's roles and p_fac the other node's. In the event names the own
    // role comes first: a router here with a front end there gives ncf_ev_zeb_fe_loss.
    uint32_t attr = p_fdb->fdb_attr;
    if (attr & ncf_fdb_at_is_zeb) {
        // The current mark goes even when no gain was reported, because the shedding loops and the
        // notice scan pick front ends by this bit.
        if (p_fac->fac_fe & ncf_rol_cur) {
            p_fac->fac_fe &= ~(uint32_t)ncf_rol_cur;
            ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_zeb_fe_gain, ncf_ev_zeb_fe_loss);
        }
        // Back ends are matched by their configured role, not the current one; the gain bit still
        // decides whether an event goes out.
        if (p_fac->fac_be & ncf_rol_cfg)
            ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_zeb_be_gain, ncf_ev_zeb_be_loss);
    }
    if ((attr & ncf_fdb_at_is_be) && (p_fac->fac_tr & ncf_rol_cfg))
        ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_be_zeb_gain, ncf_ev_be_zeb_loss);
    if ((attr & ncf_fdb_at_is_fe) && (p_fac->fac_tr & ncf_rol_cur))
        ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_fe_zeb_gain, ncf_ev_fe_zeb_loss);
}

/* The link reason that a gain event stands for (0: none). */
uint32_t ncf__reason_of(uint32_t evt)
{
    switch (evt) {
    case ncf_ev_fe_zeb_gain:
        return ncf_rsn_fetrlnk;
    case ncf_ev_zeb_fe_gain:
        return ncf_rsn_trfelnk;
    case ncf_ev_zeb_be_gain:
        return ncf_rsn_trbelnk;
    case ncf_ev_be_zeb_gain:
        return ncf_rsn_betrlnk;
    // Loss events end up here too. Code that takes a reason away must therefore name the gain
    // event, as ncf__shed_fe does with ncf_ev_zeb_fe_gain.
    default:
        return 0;
    }
}

/* One node-in-facility block gave up its last reason. */
void ncf__reason_gone(ncf_ndb_t *p_ndb, const char *what)
{
    // Keeps the count from going below zero and the link from being broken twice.
    if (p_ndb->ndb_reasons == 0)
        return;
    // The count is per facility block, not per reason bit. A node with reasons in two facilities
    // goes from 2 to 1 and keeps its link; the step from 1 to 0 breaks it.
    p_ndb->ndb_reasons--;
    if (p_ndb->ndb_reasons == 0) {
        ZEB_TRACE(ncf__sbs, "%s", what);
        ncf_break_link(p_ndb); /* a link still connecting is given up too */
    }
}

} // namespace

// Passes the two block pointers as the event data. p_fdb is null for pure link events, so a
// listener must test it; ncf__event_fdb does that for the load balancing handlers.
void ncf_gen_evt(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_event_data_t data{p_ndb, p_fdb};
    (void)evt_gen(ncf__sbs, evt, &data, (uint32_t)sizeof data);
}

// Goes straight through ncf_gen_evt with no queue of its own, so callers should have finished
// changing the blocks first.
void ncf_post_event(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_gen_evt(evt, p_ndb, p_fdb);
}

// Reports the role losses in each negotiated facility of the node, forgets what was negotiated
// there, and reports the link itself last.
void ncf_report_link_loss(ncf_ndb_t *p_ndb)
{
    if (p_ndb == nullptr)
        return;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_ndb, ncf_dt_fac, &ctx))) {
        /* Not yet negotiated with that node: nothing was gained there. */
        if (p_fac->fac_rfn == 0 || p_fac->fac_ifn == nullptr)
            continue;
        // Must run before the fields below are cleared, while the block still describes the
        // negotiated state.
        ncf__role_losses(p_ndb, p_fac->fac_ifn, p_fac);
        // A zero fac_rfn marks the block as not negotiated, so a repeated call passes over it.
        p_fac->fac_rfn = 0;
        p_fac->fac_fe_cnctd = 0;
        p_fac->fac_attr = 0;
        p_fac->fac_reasons = 0;
    }
    // The own node has no network link to lose; its role losses above are still reported.
    if (p_ndb != ncf_get_own_ndb())
        ncf_gen_evt(ncf_ev_link_loss, p_ndb, nullptr);
}

void ncf_report_link_gain(ncf_ndb_t *p_ndb)
{
    ncf_gen_evt(ncf_ev_link_gain, p_ndb, nullptr);
}

void ncf_report_link_clear(ncf_ndb_t *p_ndb)
{
    ncf_gen_evt(ncf_ev_link_clear, p_ndb, nullptr);
}

// Reports the losses but leaves the negotiated state and the reasons in place, unlike
// ncf_report_link_loss.
void ncf_report_fac_role_loss(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    if (p_ndb == nullptr || p_fac == nullptr || p_fac->fac_ifn == nullptr)
        return;
    ncf__role_losses(p_ndb, p_fac->fac_ifn, p_fac);
}

void ncf_report_fac_roles_loss(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    ncf_report_fac_role_loss(p_ndb, p_fac);
}

// Tests neither side's roles: the caller has already decided that the role is lost, and the gain
// bit alone can hold the event back.
void ncf_report_fac_trloss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_fe_zeb_gain, ncf_ev_fe_zeb_loss);
}

void ncf_report_fac_feloss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    p_fac->fac_fe &= ~(uint32_t)ncf_rol_cur;
    ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_zeb_fe_gain, ncf_ev_zeb_fe_loss);
}

void ncf_report_fac_beloss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_zeb_be_gain, ncf_ev_zeb_be_loss);
}

void ncf_report_fac_trloss_on_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    ncf__loss(p_ndb, p_fdb, p_fac, ncf_fev_be_zeb_gain, ncf_ev_be_zeb_loss);
}

void ncf_gen_role_loss_evt(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac, const uint32_t *mask)
{
    // Limits the request to reasons the pair still holds, so this has to run before they are
    // dropped. A mask of fetrlnk and trbelnk against a held trbelnk reports the back-end loss
    // alone; a null mask reports nothing.
    uint32_t bits = (mask != nullptr ? *mask : 0) & p_fac->fac_reasons;
    ZEB_TRACE(ncf__sbs, "ncf_gen_role_loss_evt(): p_fdb: %p, role: %x", (void *)p_fdb, (unsigned)bits);
    if (bits & ncf_rsn_fetrlnk)
        ncf_report_fac_trloss(p_ndb, p_fdb, p_fac);
    if (bits & ncf_rsn_trfelnk)
        ncf_report_fac_feloss(p_ndb, p_fdb, p_fac);
    if (bits & ncf_rsn_trbelnk)
        ncf_report_fac_beloss(p_ndb, p_fdb, p_fac);
    if (bits & ncf_rsn_betrlnk)
        ncf_report_fac_trloss_on_be(p_ndb, p_fdb, p_fac);
}

void ncf_report_facility_up(ncf_fdb_t *p_fdb)
{
    ncf_gen_evt(ncf_ev_facility_up, ncf_get_own_ndb(), p_fdb);
}

void ncf_report_facility_del(ncf_fdb_t *p_fdb)
{
    ncf_gen_evt(ncf_ev_facility_del, ncf_get_own_ndb(), p_fdb);
}

/* ---- links that facilities use ------------------------------------------- */

void ncf_config_node_link(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    p_ndb->ndb_status |= ncf_ndb_st_configured;
    // Starts the count for the first facility that uses the node. Calling this for a node already
    // configured would forget the claims of the others, which is why ncf_config_facility_links
    // tests the status first.
    p_ndb->ndb_faccnt = 1;
    (void)qrm_node_init();
    ncf_gen_evt(ncf_ev_link_config, p_ndb, p_fdb);
    // The own node is joined at once, with its adjacency set before ncf_connect_self runs.
    if (p_ndb == ncf_get_own_ndb()) {
        p_ndb->ndb_adjacency = ncf_adj_self;
        (void)ncf_connect_self(p_ndb);
    }
}

void ncf_config_facility_links(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        ncf_ndb_t *p_ndb = p_fac->fac_ndb;
        if (p_ndb == nullptr)
            continue;
        if (p_ndb->ndb_status & ncf_ndb_st_configured) {
            // A node shared by three facilities counts 1, 2, 3 and then needs three releases
            // through ncf_unconfig_link before its link goes.
            p_ndb->ndb_faccnt++;
            continue;
        }
        ncf_config_node_link(p_ndb, p_fdb);
    }
}

void ncf_cnfg_fac_links(ncf_fdb_t *p_fdb)
{
    ncf_config_facility_links(p_fdb);
}

void ncf_unconfig_link(ncf_ndb_t *p_ndb)
{
    /* A release without a configuration would wrap the count and keep a
       link that nothing uses; the last release has already been done. */
    if (p_ndb == nullptr || p_ndb->ndb_faccnt == 0)
        return;
    p_ndb->ndb_faccnt--;
    if (p_ndb->ndb_faccnt != 0)
        return;
    (void)qrm_hdl_nodeunconfig(p_ndb);
    // Listeners hear of the release before the disconnect starts and while ndb_status has not yet
    // been reset.
    ncf_gen_evt(ncf_ev_link_uncnfg, p_ndb, nullptr);
    (void)ncf_disconnect_link(p_ndb);
    // A connect timer left running would fire for a link that is no longer configured.
    if (p_ndb->ndb_connect_tid != 0) {
        (void)tim_cancel_timer_id(p_ndb->ndb_connect_tid);
        p_ndb->ndb_connect_tid = 0;
    }
    p_ndb->ndb_attr |= ncf_ndb_at_disabled;
    // Clears the configured bit as well, so the next facility to use this node starts again in
    // ncf_config_node_link with a count of 1.
    p_ndb->ndb_status = 0;
}

void ncf_uncnfg_link(ncf_ndb_t *p_ndb)
{
    ncf_unconfig_link(p_ndb);
}

// The counterpart of ncf_config_facility_links: gives back one claim per node of the facility, so
// it must run while the blocks still hang from the facility.
void ncf_report_link_uncnfg(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        if (p_fac->fac_ndb == nullptr)
            KNL_BUGCHECK("ncf_report_link_uncnfg(): linkage error");
        else
            ncf_unconfig_link(p_fac->fac_ndb);
    }
}

/* ---- link reasons ------------------------------------------------------------ */

void ncf_incr_reasons(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    uint32_t pevent = evt;
    uint32_t r = ncf__reason_of(pevent);
    if (r == 0) {
        KNL_ASSERT(pevent == ncf_ev_be_zeb_gain);
        return;
    }
    // The first reason of this block counts the node once. A second one, or the same one again,
    // changes the bits and leaves ndb_reasons alone.
    if (p_fac->fac_reasons == 0)
        p_ndb->ndb_reasons++;
    p_fac->fac_reasons |= r;
}

void ncf_decr_reasons(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    if (p_fac->fac_reasons == 0)
        return;
    uint32_t r = ncf__reason_of(evt);
    if (r == 0) {
        KNL_BUGCHECK("invalid event");
        return;
    }
    // Other reasons of the pair survive; the node's count falls when the last bit has gone.
    p_fac->fac_reasons &= ~r;
    if (p_fac->fac_reasons == 0)
        ncf__reason_gone(p_ndb, "breaking link");
}

void ncf_decr_all_reasons(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    KNL_ASSERT(p_ndb->ndb_type == 90);
    KNL_ASSERT(p_fac->fac_type == 92);
    if (p_fac->fac_reasons == 0)
        return;
    // However many reasons were set, the block counted once, so the node's count falls by one.
    p_fac->fac_reasons = 0;
    ncf__reason_gone(p_ndb, "decr_all_reasons: breaking link");
}

/* ---- configuration dispatch ---------------------------------------------------- */

void ncf_cfg_dispatch(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    // Byte 1 selects the action. The message must be writable and long enough for the ids stored
    // at offsets 4 and 8.
    uint8_t *m = static_cast<uint8_t *>(msg);
    uint8_t subtype = m[1];
    switch (subtype) {
    case 2:
    case 3:
        KNL_ASSERT(p_fdb != ((void *)0));
        // Stores the facility's id in the message before ncf_fac_add or ncf_fac_del receives it.
        std::memcpy(m + 4, &p_fdb->fdb_id, 4);
        if (subtype == 2)
            ncf_fac_add(msg, p_fdb);
        else
            ncf_fac_del(msg, p_fdb);
        break;
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        KNL_ASSERT(p_fdb != ((void *)0));
        KNL_ASSERT(p_ndb != ((void *)0));
        std::memcpy(m + 4, &p_fdb->fdb_id, 4);
        std::memcpy(m + 8, &p_ndb->ndb_id, 4);
        switch (subtype) {
        case 16:
            (void)ncf_add_fe(p_ndb, p_fdb);
            break;
        case 17:
            (void)ncf_add_tr(p_ndb, p_fdb);
            break;
        case 18:
            (void)ncf_add_be(p_ndb, p_fdb);
            break;
        case 19:
            ncf_delete_fe(p_ndb, p_fdb);
            break;
        case 20:
            ncf_delete_tr(p_ndb, p_fdb);
            break;
        // Only 21 can arrive here, since the outer cases admit 16 to 21 and the others are handled
        // above.
        default:
            ncf_delete_be(p_ndb, p_fdb);
            break;
        }
        break;
    case 22:
        zeb_last_call();
        break;
    // Known subtypes that need no action here; they are listed so that the bugcheck below is left
    // for unknown ones.
    case 1:
    case 4: case 5: case 6: case 7: case 8: case 9: case 10:
    case 11: case 12: case 13: case 14: case 15:
    case 23:
    case 24:
    case 29:
        break;
    default:
        KNL_BUGCHECK("ncf_cfg_dispatch(): broken switch");
        break;
    }
}
