/* The facility's deletion and role deletions behind the configuration
   dispatch, until role and facility deletion replace them: a deleted role
   drops the link reason its pair held, and a deleted facility drops every
   pair's.  The facility start and role additions are the negotiation's
   (ncf_neg.cpp).

   Pairs that hold a link, seen from the own node:
     own FE  - peer router   (fetrlnk)
     own TR  - peer FE       (trfelnk)
     own TR  - peer BE       (trbelnk)
     own BE  - peer router   (betrlnk) */
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

namespace {

struct ncf__pair_t {
    uint32_t gain_evt; /* the gain event whose link reason the pair holds */
};

/* The pair of the own node's roles with a peer's, or gain_evt 0. */
ncf__pair_t ncf__pair(const ncf_fac_t *own, const ncf_fac_t *peer)
{
    auto cfg = [](uint32_t role) { return (role & ncf_rol_cfg) != 0 && (role & ncf_rol_mrkdel) == 0; };
    if (own == nullptr || peer == nullptr)
        return {0};
    if (cfg(own->fac_fe) && cfg(peer->fac_tr))
        return {ncf_ev_fe_zeb_gain};
    if (cfg(own->fac_tr) && cfg(peer->fac_be))
        return {ncf_ev_zeb_be_gain};
    if (cfg(own->fac_tr) && cfg(peer->fac_fe))
        return {ncf_ev_zeb_fe_gain};
    if (cfg(own->fac_be) && cfg(peer->fac_tr))
        return {ncf_ev_be_zeb_gain};
    return {0};
}

/* A role of a node deleted (19 to 21): the negotiation replaces this with
   resignation messages and the role-loss events. */
void ncf__delete_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t ncf_fac_t::*role, uint32_t evt)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return;
    ncf_fac_t *fac = ncf_get_fac(p_ndb, p_fdb);
    if (fac == nullptr)
        return;
    fac->*role |= ncf_rol_mrkdel;
    if (p_ndb != ncf_get_own_ndb()) {
        /* The pair this role made may be gone; drop its reason when no
           pair is left. */
        if (ncf__pair(ncf_get_fac(ncf_get_own_ndb(), p_fdb), fac).gain_evt == 0)
            ncf_decr_all_reasons(p_ndb, fac);
    }
    ncf_post_event(evt, p_ndb, p_fdb);
}

} // namespace

/* Facility delete (3).  Replaced by facility deletion, which also
   reports the role losses and tells the peers. */
extern "C" void ncf_fac_del(void *, ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || (p_fdb->fdb_state & ncf_fdb_state_delpend) != 0)
        return;
    p_fdb->fdb_state |= ncf_fdb_state_delpend;
    ncf_report_facility_del(p_fdb);
    ncf_ndb_t *own_ndb = ncf_get_own_ndb();
    for (ncf_fac_t *fac = p_fdb->fdb_nlink; fac != nullptr; fac = fac->fac_nlink)
        if (fac->fac_ndb != nullptr && fac->fac_ndb != own_ndb)
            ncf_decr_all_reasons(fac->fac_ndb, fac);
}

/* Role deletes (19 to 21). */
extern "C" void ncf_delete_fe(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf__delete_role(p_ndb, p_fdb, &ncf_fac_t::fac_fe, ncf_ev_mod_del_fe);
}

extern "C" void ncf_delete_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf__delete_role(p_ndb, p_fdb, &ncf_fac_t::fac_tr, ncf_ev_mod_del_tr);
}

extern "C" void ncf_delete_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf__delete_role(p_ndb, p_fdb, &ncf_fac_t::fac_be, ncf_ev_mod_del_be);
}
