// The router's side of server declaration: key-range blocks, the state
// blocks of their back ends, the declare status sent back, and the
// facility-level calls of the key-range tree.
#include "rsc/rsc_int.h"
#include "rsc/rsc_msg.h"

#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

const knl_net_full_id_t rsc__zero_node = {};

} // namespace

/* ---- state blocks and history ---- */

rsc_bpsb_t *rsc__find_bpsb(rsc_krb_t *krb, ncf_ndb_t *p_ndb)
{
    if (krb == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
        if (b->bpsb_ndbptr == p_ndb)
            return b;
    return nullptr;
}

uint32_t get_cur_seq_nr(rsc_krb_t *krb)
{
    uint32_t high = 0;
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
        if (b->bpsb_seq_nr > high)
            high = b->bpsb_seq_nr;
    return high;
}

void rsc__add_krb_history(rsc_krb_t *krb, uint32_t event, ncf_ndb_t *p_ndb, zeb_status_t sts, uint32_t state,
                          const knl_net_full_id_t *rvy_be)
{
    if (krb == nullptr)
        return;
    utl_his_init(&krb->k_his, nullptr);
    utl_his_prune(rsc__sbs, &krb->k_his, rsc_dt_krb_his, krb, (zeb_uns_32_t)offsetof(rsc_krb_his_t, kh_aatime));
    auto *h = static_cast<rsc_krb_his_t *>(RDM_CREATE(rsc__sbs, krb, rsc_dt_krb_his));
    std::memset(h, 0, sizeof *h);
    h->kh_aatime = (uint32_t)tim_get_cached_time();
    h->kh_aatype = event;
    h->kh_krb_state = krb->krb_sts;
    h->kh_ndb = p_ndb;
    h->kh_sts = (uint32_t)sts;
    h->kh_ps = state;
    h->kh_quo_state = krb->krb_fdbptr != nullptr ? (uint32_t)quo_get_router_quorum_state(krb->krb_fdbptr) : 0;
    if (rvy_be != nullptr)
        std::snprintf(h->kh_rvy_be, sizeof h->kh_rvy_be, "%.31s", rsc_node_id_text(rvy_be));
    krb->k_his.hs_created++;
}

/* ---- declare status ---- */

void rsc__send_dclsts_no_log(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, rsc_krid_t krid, zeb_status_t sts, uint32_t state,
                             const knl_net_full_id_t *rvy_be, uint32_t policy, uint32_t instance, uint32_t seq_nr)
{
    if (p_ndb == nullptr)
        return;
    rsc_qrmmsg_dclsts_t m{};
    m.qrmmsg_header.type = QRMMSG_K_DCLSTS;
    m.qrmmsg_header.instance = (uint8_t)instance;
    m.qrmmsg_header.failover_policy = (uint8_t)policy;
    m.dclsts_krid = krid;
    m.dclsts_seq_nr = seq_nr;
    m.dclsts_status = (uint32_t)sts;
    m.dclsts_pst = state;
    m.dclsts_rvy_be = rvy_be != nullptr ? *rvy_be : rsc__zero_node;
    ZEB_TRACE(rsc__sbs, "send DCLSTS krid %08x status %08X state %s seq %u to %s", (unsigned)krid, (unsigned)sts,
              rsc_ps_to_str(state), (unsigned)seq_nr, p_ndb->ndb_name);
    ncf_ndb_t *to[2] = {p_ndb, nullptr};
    rsc_send_qrmmsg(to, &m, sizeof m, p_fdb);
}

void rsc__send_dclsts(rsc_krb_t *krb, ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, rsc_krid_t krid, zeb_status_t sts,
                      uint32_t state, const knl_net_full_id_t *rvy_be, uint32_t policy, uint32_t instance,
                      uint32_t seq_nr)
{
    rsc__add_krb_history(krb, rsc_krb_msg_out, p_ndb, sts, state, rvy_be);
    rsc__send_dclsts_no_log(p_fdb, p_ndb, krid, sts, state, rvy_be, policy, instance, seq_nr);
}

void rsc__send_bpsb_dclsts(rsc_bpsb_t *bpsb)
{
    rsc_krb_t *krb = bpsb->bpsb_krbptr;
    zeb_status_t sts;
    const bool on = (bpsb->bpsb_flags & RSC_BPSB_SHADOW_ON) != 0;
    const bool off = (bpsb->bpsb_flags & RSC_BPSB_SHADOW_OFF) != 0;
    if (bpsb->bpsb_pst == rsc_ps_standby)
        sts = on ? RSC_STS_STANDBY_SHADOW_ON : off ? RSC_STS_STANDBY_SHADOW_OFF : ZEB_STS_SRVDCLSBY;
    else
        sts = on ? RSC_STS_SHADOW_ON : off ? RSC_STS_SHADOW_OFF : ZEB_STS_OK;
    bpsb->bpsb_flags &= ~(RSC_BPSB_SHADOW_ON | RSC_BPSB_SHADOW_OFF);
    rsc__send_dclsts(krb, krb->krb_fdbptr, bpsb->bpsb_ndbptr, bpsb->bpsb_krid, sts, bpsb->bpsb_pst,
                     &bpsb->bpsb_rvy_be, krb->krb_failover_policy, rsc_msg_standard, bpsb->bpsb_seq_nr);
}

void rsc__BroadcastDclsts(rsc_krb_t *krb, ncf_ndb_t *skip)
{
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx))) {
        if (b->bpsb_ndbptr == skip) {
            ZEB_TRACE(rsc__sbs, "Skip update to %s", b->bpsb_ndbptr != nullptr ? b->bpsb_ndbptr->ndb_name : "<null>");
            continue;
        }
        ZEB_TRACE(rsc__sbs, "Send update to %s", b->bpsb_ndbptr != nullptr ? b->bpsb_ndbptr->ndb_name : "<null>");
        rsc__send_dclsts(krb, krb->krb_fdbptr, b->bpsb_ndbptr, b->bpsb_krid, ZEB_STS_OK, b->bpsb_pst,
                         &b->bpsb_rvy_be, krb->krb_failover_policy, rsc_msg_set_advice, b->bpsb_seq_nr);
    }
}
