/* The least facility definition behind the configuration dispatch: a
   facility comes up at once, with a link to every peer it has a role
   pair with.  No facility update is
   exchanged, no router is searched for and no quorum is asked: the
   facility negotiation replaces every body here.

   Pairs that need a link, seen from the own node:
     own FE  - peer router   (fetrlnk, we connect)
     own TR  - peer FE       (trfelnk, the FE connects)
     own TR  - peer BE       (trbelnk, we connect)
     own BE  - peer router   (betrlnk, the router connects)
   Each pair holds one link reason, so the link lives while any pair
   needs it and breaks when the last one goes. */
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"
#include "ncf/quo.h"

#include "runtime/err.h"
#include "runtime/rdm.h"

namespace {

struct ncf__pair_t {
    uint32_t gain_evt; /* the gain event whose link reason the pair holds */
    int we_connect;
};

/* The pair of the own node's roles with a peer's, or gain_evt 0. */
ncf__pair_t ncf__pair(const ncf_fac_t *own, const ncf_fac_t *peer)
{
    auto cfg = [](uint32_t role) { return (role & ncf_rol_cfg) != 0 && (role & ncf_rol_mrkdel) == 0; };
    if (own == nullptr || peer == nullptr)
        return {0, 0};
    if (cfg(own->fac_fe) && cfg(peer->fac_tr))
        return {ncf_ev_fe_zeb_gain, 1};
    if (cfg(own->fac_tr) && cfg(peer->fac_be))
        return {ncf_ev_zeb_be_gain, 1};
    if (cfg(own->fac_tr) && cfg(peer->fac_fe))
        return {ncf_ev_zeb_fe_gain, 0};
    if (cfg(own->fac_be) && cfg(peer->fac_tr))
        return {ncf_ev_be_zeb_gain, 0};
    return {0, 0};
}

/* The end of a connect made for a pair: the link machine unlinks the role
   control block and calls one of these.  A failed connect is not tried
   again here (the negotiation's retry timer does that). */
void ncf__pair_connected(ncf_rcb_t *rcb, void *, zeb_status_t)
{
    ncf_free_rcb(rcb);
}

void ncf__pair_failed(ncf_rcb_t *rcb, void *, zeb_status_t sts)
{
    ZEB_TRACE(env_sbs_ncf, "ncf_fac: connect for facility %s failed, status 0x%08x",
              rcb->rcb_fdbe ? rcb->rcb_fdbe->fdb_f_name : "?", (unsigned)sts);
    ncf_free_rcb(rcb);
}

/* Takes the link reason of one pair and starts the link from the side that
   connects, with the role control block the link machine wants to find
   under the node while the connect is out. */
void ncf__start_pair(ncf_fdb_t *p_fdb, ncf_fac_t *peer)
{
    ncf_ndb_t *own_ndb = ncf_get_own_ndb();
    ncf_ndb_t *p_ndb = peer->fac_ndb;
    if (p_ndb == nullptr || p_ndb == own_ndb)
        return;
    ncf__pair_t pair = ncf__pair(ncf_get_fac(own_ndb, p_fdb), peer);
    if (pair.gain_evt == 0)
        return;
    ncf_incr_reasons(pair.gain_evt, p_ndb, peer);
    if (pair.we_connect && (p_ndb->ndb_status & (ncf_ndb_st_connected | ncf_ndb_st_connecting)) == 0) {
        ncf_rcb_t *rcb = ncf_get_rcb();
        if (rcb == nullptr)
            return;
        rcb->rcb_reason_bits = ncf_rcb_link;
        rcb->rcb_fdbe = p_fdb;
        rcb->rcb_facb = peer;
        rcb->rcb_event = pair.gain_evt;
        rcb->rcb_ok_call = ncf__pair_connected;
        rcb->rcb_fail_call = ncf__pair_failed;
        rdm_link(p_ndb, rcb);
        zeb_status_t sts = ncf_initiate_asynch(p_ndb);
        ZEB_TRACE(env_sbs_ncf, "ncf_fac: link to %s for facility %s, status 0x%08x",
                  p_ndb->ndb_name ? p_ndb->ndb_name : "?", p_fdb->fdb_f_name, (unsigned)sts);
    }
}

void ncf__start_all_pairs(ncf_fdb_t *p_fdb)
{
    for (ncf_fac_t *fac = p_fdb->fdb_nlink; fac != nullptr; fac = fac->fac_nlink)
        ncf__start_pair(p_fdb, fac);
}

/* A role of a node added (16 to 18).  The facility negotiation replaces
   this: it sets the role, configures the links and negotiates the pair. */
zeb_status_t ncf__add_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t ncf_fac_t::*role, uint32_t own_attr,
                           uint32_t evt)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return NCF_STS_W_BADPARAM;
    ncf_fac_t *fac = ncf_get_fac(p_ndb, p_fdb);
    if (fac == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    fac->*role |= ncf_rol_cfg;
    fac->*role &= ~(uint32_t)ncf_rol_mrkdel;
    if (p_ndb == ncf_get_own_ndb())
        p_fdb->fdb_attr |= own_attr;
    ncf_post_event(evt, p_ndb, p_fdb);
    /* A node that joins a facility already up has no configured link yet;
       its pairs start when the negotiation configures it.  The pairs of
       nodes already configured start now. */
    if ((p_fdb->fdb_status & ncf_fdb_st_started) != 0 && (p_ndb->ndb_status & ncf_ndb_st_configured) != 0) {
        if (p_ndb == ncf_get_own_ndb())
            ncf__start_all_pairs(p_fdb);
        else
            ncf__start_pair(p_fdb, fac);
    }
    return ZEB_STS_OK;
}

} // namespace

/* Facility add (2).  Replaced by the facility negotiation. */
extern "C" void ncf_fac_add(void *, ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || (p_fdb->fdb_status & ncf_fdb_st_started) != 0)
        return;
    ncf_config_facility_links(p_fdb);
    p_fdb->fdb_status |= ncf_fdb_st_started;
    ncf_report_facility_up(p_fdb);
    (void)quo_hdl_fac_gain(p_fdb);
    ncf__start_all_pairs(p_fdb);
}

/* Role adds (16 to 18).  Replaced by the facility negotiation.  Facility
   and role deletions are ncf_del.cpp's. */
extern "C" zeb_status_t ncf_add_fe(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    return ncf__add_role(p_ndb, p_fdb, &ncf_fac_t::fac_fe, ncf_fdb_at_is_fe, ncf_ev_mod_add_fe);
}

extern "C" zeb_status_t ncf_add_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    return ncf__add_role(p_ndb, p_fdb, &ncf_fac_t::fac_tr, ncf_fdb_at_is_zeb, ncf_ev_mod_add_tr);
}

extern "C" zeb_status_t ncf_add_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    return ncf__add_role(p_ndb, p_fdb, &ncf_fac_t::fac_be, ncf_fdb_at_is_be, ncf_ev_mod_add_be);
}
