// The router's election of the back ends that serve a key range: which one
// is the primary, which one (in shadow mode) the secondary, which wait in
// standby; the state each elected one is asked to go to next (sent back in
// a DCLSTS), the routing state of the range, and the announcements when a
// range becomes usable.  Runs again on every declaration, router quorum
// change and back-end loss; everything in the ACP's event loop.
#include "rsc/rsc_int.h"
#include "rsc/rsc_msg.h"

#include "api/api.h"
#include "jnl/jam.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

/* ZEB broadcast event "server(s) for new routing key range available". */
constexpr uint32_t rsc__evt_keyrange_gain = 102;

#ifdef ZEB_FAULT_INJECTION
int rsc__test_tr_quorum = -1;
bool rsc__test_jnl_on = false;
ncf_ndb_t *rsc__test_jnl_server = nullptr;
uint32_t rsc__test_keyinf_calls = 0;
uint32_t rsc__test_keyinf_nodes = 0;
#endif

uint32_t rsc__tr_quorum(ncf_fdb_t *p_fdb)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__test_tr_quorum >= 0)
        return (uint32_t)rsc__test_tr_quorum;
#endif
    return p_fdb != nullptr ? (uint32_t)quo_get_router_quorum_state(p_fdb) : (uint32_t)quo_rqs_bad_config;
}

ncf_ndb_t *rsc__jnl_server(ncf_fdb_t *p_fdb, const knl_net_full_id_t *id)
{
#ifdef ZEB_FAULT_INJECTION
    if (rsc__test_jnl_on)
        return rsc__test_jnl_server;
#endif
    return jam_get_jnl_ndb(p_fdb, id);
}

/* The early states: the back end has not finished (or has failed) a
   recovery step. */
bool rsc__bpsb_is_recovering(uint32_t state)
{
    return state <= rsc_ps_shd_rec_fail;
}

/* STANDBY to REMEMBER. */
bool rsc__is_settled(uint32_t state)
{
    return state >= rsc_ps_standby && state <= rsc_ps_remember;
}

const knl_net_full_id_t *rsc__ndb_id(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr ? p_ndb->ndb_idp : nullptr;
}

bool rsc__same_node(const knl_net_full_id_t *a, const knl_net_full_id_t *b)
{
    return a != nullptr && b != nullptr && !rsc_is_no_node(a) && !rsc_is_no_node(b) &&
           knl_net_compare_ids(a, b) == KNL_NET_ID_SAME;
}

const char *rsc__bpsb_name(const rsc_bpsb_t *b)
{
    return rsc_ndb_name(b != nullptr ? b->bpsb_ndbptr : nullptr);
}

bool rsc__same_site(const rsc_bpsb_t *a, const uint8_t *cluid)
{
    return std::memcmp(a->bpsb_cluid, cluid, sizeof a->bpsb_cluid) == 0;
}

/* A cluster id as text for traces: a cluster name buffer, not always
   terminated. */
const char *rsc__cluid_text(const uint8_t *cluid, char (&buf)[81])
{
    std::memcpy(buf, cluid, 80);
    buf[80] = '\0';
    return buf[0] != '\0' ? buf : "<none>";
}

typedef std::vector<rsc_bpsb_t *> rsc__bpsb_list_t;

void rsc__all_bpsbs(rsc_krb_t *krb, rsc__bpsb_list_t &out)
{
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
        out.push_back(b);
}

/* The candidates of a key range whose primary was inaugurated: the
   policy decides between the inaugurated primary's site and the others. */
void rscdcl__BuildBpsbList(rsc_krb_t *krb, rsc__bpsb_list_t &out)
{
    const rsc_bpsb_t *pri = krb->krb_pri_act_bpsbptr;
    bool same_site;
    if (pri != nullptr && pri->bpsb_ndbptr == krb->krb_prv_inaug_pri_ndbptr) {
        ZEB_TRACE(rsc__sbs, "a non-failover case");
        same_site = true;
    } else {
        ZEB_TRACE(rsc__sbs, "a failover case is in progress");
        same_site = krb->krb_failover_policy == rsc_prt_fail_to_standby;
    }
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx))) {
        if (rsc__same_site(b, krb->krb_cur_inaug_pri_cluid) != same_site)
            continue;
        ZEB_TRACE(rsc__sbs, "linking candidate %s, state %s", rsc__bpsb_name(b), rsc_ps_to_str(b->bpsb_pst));
        out.push_back(b);
    }
}

void rscdcl__GetBpsbList(rsc_krb_t *krb, rsc__bpsb_list_t &out)
{
    if (krb->krb_failover_policy == rsc_prt_pre_v32_compatibilty) {
        ZEB_TRACE(rsc__sbs, "compatibility mode in effect - using all BPSBs");
    } else if (krb->krb_prv_pri_ndbptr == nullptr || krb->krb_prv_inaug_pri_ndbptr == nullptr) {
        // No back end has been active as primary, or none was inaugurated:
        // there is no site to keep to yet.
        ZEB_TRACE(rsc__sbs, "startup case - using all BPSBs");
    } else if (krb->krb_flags & RSC_KRB_GENERAL_ELECTION) {
        ZEB_TRACE(rsc__sbs, "general election in progress - using all BPSBs");
    } else {
        rscdcl__BuildBpsbList(krb, out);
        if (!out.empty())
            return;
        ZEB_TRACE(rsc__sbs, "policy based bpsb list empty - falling back to KRB list");
    }
    rsc__all_bpsbs(krb, out);
}

/* The shadow-recovery and local-recovery failures share one rule: a
   source that is no longer a back end is skipped, a source whose journal
   some node still serves is tried again. */
uint32_t rsc__after_failed_recovery(rsc_bpsb_t *bpsb, uint32_t icpl, uint32_t retry, uint32_t fail)
{
    ncf_fdb_t *p_fdb = bpsb->bpsb_krbptr->krb_fdbptr;
    if (!rsc__is_backend_node(p_fdb, &bpsb->bpsb_rvy_be)) {
        ZEB_TRACE(rsc__sbs, "recovery node %s is no back end of the facility: moving on",
                  rsc_node_id_text(&bpsb->bpsb_rvy_be));
        return icpl;
    }
    ncf_ndb_t *server = rsc__jnl_server(p_fdb, &bpsb->bpsb_rvy_be);
    if (server != nullptr) {
        ZEB_TRACE(rsc__sbs, "journal of %s served by %s: retrying", rsc_node_id_text(&bpsb->bpsb_rvy_be),
                  rsc_ndb_name(server));
        return retry;
    }
    return fail;
}

void rsc__send_keyinf_to_fes(ncf_fdb_t *p_fdb)
{
    ncf_ndb_t **fes = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(rsc__sbs, p_fdb, NCF_KIND_CONNECTED, NCF_SEL_TR_FES, 1024, &fes, &n);
    ZEB_TRACE(rsc__sbs, "Contacting %u connected FE nodes", (unsigned)n);
    if (n != 0) {
#ifdef ZEB_FAULT_INJECTION
        rsc__test_keyinf_calls++;
        rsc__test_keyinf_nodes = n;
#endif
        rsc_send_keyinf(p_fdb, fes);
    }
    ncf_free_address_list(rsc__sbs, fes);
}

void rsc__raise_keyrange_gain(rsc_krb_t *krb)
{
    ncf_fdb_t *p_fdb = krb->krb_fdbptr;
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    uint32_t len = 0;
    void *text = nullptr;
    if (fad != nullptr && fad->fad_tr_ksdarradr != nullptr && fad->fad_tr_nr_keysegs != 0 &&
        krb->krb_low_bound_data != nullptr && krb->krb_high_bound_data != nullptr) {
        const uint32_t size = rsc_kr_event_data_size(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr);
        text = RDM_MALLOC(rsc__sbs, size);
        len = rsc_make_kr_event_data(text, size, fad->fad_tr_ksdarradr, fad->fad_tr_nr_keysegs,
                                     krb->krb_low_bound_data, krb->krb_high_bound_data);
    } else {
        ZEB_TRACE(rsc__sbs, "key range gained without key layout or bounds: event without text");
    }
    zeb_status_t sts = brm_create_event(p_fdb, 1, 0, rsc__evt_keyrange_gain, nullptr, text, len, 5);
    if (zeb_sts_failed(sts))
        ZEB_TRACE(rsc__sbs, "key range gain event not raised: %08X", (unsigned)sts);
    if (text != nullptr)
        RDM_FREE(rsc__sbs, text);
}

} // namespace

/* ---- preference ---- */

int bpsb1_later_than_bpsb2(const rsc_bpsb_t *b1, const rsc_bpsb_t *b2)
{
    const rsc_krb_t *krb = b2->bpsb_krbptr;
    const uint32_t flg = krb != nullptr ? krb->krb_curflg : 0;
    bool lag1 = false, lag2 = false;
    if ((flg & RSC_OPE_SHADOW) &&
        ((flg & RSC_OPE_NO_STANDBY) || std::memcmp(b1->bpsb_cluid, b2->bpsb_cluid, sizeof b1->bpsb_cluid) != 0)) {
        lag1 = b1->bpsb_pst == rsc_ps_remember && rsc__bpsb_is_recovering(b2->bpsb_pst);
        lag2 = b2->bpsb_pst == rsc_ps_remember && rsc__bpsb_is_recovering(b1->bpsb_pst);
        if (lag1)
            ZEB_TRACE(rsc__sbs, "    bpsb1_lagging: %s in state %s is lagging %s in state %s", rsc__bpsb_name(b2),
                      rsc_ps_to_str(b2->bpsb_pst), rsc__bpsb_name(b1), rsc_ps_to_str(b1->bpsb_pst));
        if (lag2)
            ZEB_TRACE(rsc__sbs, "    bpsb2_lagging: %s in state %s is lagging %s in state %s", rsc__bpsb_name(b1),
                      rsc_ps_to_str(b1->bpsb_pst), rsc__bpsb_name(b2), rsc_ps_to_str(b2->bpsb_pst));
    }
    if (lag1)
        return 1;
    if (lag2)
        return 0;
    if (b2->bpsb_seq_nr > b1->bpsb_seq_nr)
        return 1;
    if (b2->bpsb_seq_nr == b1->bpsb_seq_nr) {
        const knl_net_full_id_t *i1 = rsc__ndb_id(b1->bpsb_ndbptr);
        const knl_net_full_id_t *i2 = rsc__ndb_id(b2->bpsb_ndbptr);
        if (i1 != nullptr && i2 != nullptr && knl_net_compare_ids(i2, i1) == KNL_NET_ID_AFTER)
            return 1;
    }
    return 0;
}

/* ---- back ends of the facility ---- */

int rsc__is_backend_node(ncf_fdb_t *p_fdb, const knl_net_full_id_t *id)
{
    if (p_fdb == nullptr || id == nullptr || rsc_is_no_node(id))
        return 0;
    ncf_ndb_t **bes = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(rsc__sbs, p_fdb, NCF_KIND_CONFIGURED, NCF_SEL_TR_BES, 0, &bes, &n);
    int found = 0;
    for (uint32_t i = 0; i < n && !found; i++)
        found = rsc__same_node(rsc__ndb_id(bes[i]), id) ? 1 : 0;
    ncf_free_address_list(rsc__sbs, bes);
    return found;
}

/* ---- the journal to recover from ---- */

int select_be_to_recover_from_now(rsc_bpsb_t *bpsb, ncf_ndb_t *prev)
{
    const knl_net_full_id_t r0 = bpsb->bpsb_rvy_be;
    const bool r0_zero = rsc_is_no_node(&r0);
    if (prev != nullptr) {
        const knl_net_full_id_t *pid = rsc__ndb_id(prev);
        if (pid == nullptr) {
            bpsb->bpsb_rvy_be = rsc_no_node;
            return 0;
        }
        bpsb->bpsb_rvy_be = *pid;
        if (r0_zero || !rsc__same_node(&r0, pid)) {
            ZEB_TRACE(rsc__sbs, "recovering %s from previous node %s", rsc__bpsb_name(bpsb), rsc_ndb_name(prev));
            return 1;
        }
        // The previous node was tried last time; there is no other choice.
        bpsb->bpsb_rvy_be = rsc_no_node;
        return 0;
    }

    ncf_ndb_t **bes = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex_sorted(rsc__sbs, bpsb->bpsb_krbptr->krb_fdbptr, NCF_KIND_CONFIGURED,
                                         NCF_SEL_TR_BES, 0, &bes, &n);
    int chosen = 0;
    if (n == 0) {
        ZEB_TRACE(rsc__sbs, "no back ends to recover from");
    } else if (r0_zero) {
        ZEB_TRACE(rsc__sbs, "Taking first recovery node in list (%s)", rsc_ndb_name(bes[0]));
        const knl_net_full_id_t *id = rsc__ndb_id(bes[0]);
        bpsb->bpsb_rvy_be = id != nullptr ? *id : rsc_no_node;
        chosen = id != nullptr ? 1 : 0;
    } else {
        bool seen = false;
        for (uint32_t i = 0; i < n; i++) {
            ZEB_TRACE(rsc__sbs, "considering recovery node %s", rsc_ndb_name(bes[i]));
            if (!rsc__same_node(rsc__ndb_id(bes[i]), &r0))
                continue;
            seen = true;
            const knl_net_full_id_t *next = i + 1 < n ? rsc__ndb_id(bes[i + 1]) : nullptr;
            if (next != nullptr) {
                ZEB_TRACE(rsc__sbs, "was last recovery BE, moving on to %s", rsc_ndb_name(bes[i + 1]));
                bpsb->bpsb_rvy_be = *next;
                chosen = 1;
            } else {
                ZEB_TRACE(rsc__sbs, "Reached end of recovery node list");
            }
            break;
        }
        // The node tried last has left the facility: the walk goes on with
        // the first back end ordered after it, so that the journals of the
        // back ends after it are still recovered.
        for (uint32_t i = 0; !seen && i < n; i++) {
            const knl_net_full_id_t *id = rsc__ndb_id(bes[i]);
            if (id != nullptr && knl_net_compare_ids(id, &r0) == KNL_NET_ID_AFTER) {
                ZEB_TRACE(rsc__sbs, "last recovery BE %s is gone, moving on to %s", rsc_node_id_text(&r0),
                          rsc_ndb_name(bes[i]));
                bpsb->bpsb_rvy_be = *id;
                chosen = 1;
                break;
            }
        }
        if (!seen && !chosen)
            ZEB_TRACE(rsc__sbs, "Reached end of recovery node list");
    }
    ncf_free_address_list(rsc__sbs, bes);
    return chosen;
}

/* ---- the proposed state of an elected back end ---- */

void update_active_bpsb_state(rsc_bpsb_t *bpsb, ncf_ndb_t *prev)
{
    rsc_krb_t *krb = bpsb->bpsb_krbptr;
    const uint32_t q = rsc__tr_quorum(krb->krb_fdbptr);
    const bool shadow = (krb->krb_curflg & RSC_OPE_SHADOW) != 0;
    rsc_bpsb_t *pri = krb->krb_pri_act_bpsbptr;
    rsc_bpsb_t *sec = krb->krb_sec_act_bpsbptr;
    const bool is_sec = sec != nullptr && bpsb == sec;
    const uint32_t old = bpsb->bpsb_pst;
    uint32_t s = old;

    // 1. a failed local recovery
    if (s == rsc_ps_lcl_rec_fail)
        s = rsc__after_failed_recovery(bpsb, rsc_ps_lcl_rec_icpl, rsc_ps_lcl_rec, rsc_ps_lcl_rec_fail);
    // 2. waiting: start looking for a journal once the routers are quorate
    if (s == rsc_ps_wt_tr_ok || s == rsc_ps_standby) {
        if (q == quo_rqs_quorate)
            s = rsc_ps_lcl_rec_icpl;
        else if (q == quo_rqs_bad_view)
            s = rsc_ps_standby;
    }
    // 3. the next journal to recover locally, or done
    if (s == rsc_ps_lcl_rec_icpl)
        s = select_be_to_recover_from_now(bpsb, prev) ? rsc_ps_lcl_rec : rsc_ps_lcl_rec_cpl;
    // 4. local recovery complete
    if (s == rsc_ps_lcl_rec_cpl) {
        if (shadow) {
            s = rsc_ps_shd_rec_icpl;
            bpsb->bpsb_rvy_be = rsc_no_node;
        } else {
            s = rsc_ps_active;
        }
    }
    // 5. a failed shadow recovery
    if (s == rsc_ps_shd_rec_fail)
        s = rsc__after_failed_recovery(bpsb, rsc_ps_shd_rec_icpl, rsc_ps_shd_rec, rsc_ps_shd_rec_fail);
    // 6. the next journal to shadow-recover, or catch up from the secondary
    if (s == rsc_ps_shd_rec_icpl) {
        if (sec != nullptr && !is_sec) {
            s = rsc_ps_catchup;
        } else {
            ncf_ndb_t *from = is_sec && pri != nullptr ? pri->bpsb_ndbptr : nullptr;
            s = select_be_to_recover_from_now(bpsb, from) ? rsc_ps_shd_rec : rsc_ps_shd_rec_cpl;
        }
    }
    // 7. shadow recovery complete
    if (s == rsc_ps_shd_rec_cpl) {
        if (!is_sec)
            s = q == quo_rqs_quorate && (sec == nullptr || rsc__bpsb_is_recovering(sec->bpsb_pst)) ? rsc_ps_remember
                                                                                                     : rsc_ps_pri_act;
        else
            s = rsc_ps_catchup;
    }
    // 8. the active states of a pair
    if (s == rsc_ps_pri_act || s == rsc_ps_remember || s == rsc_ps_sec_act) {
        if (sec == nullptr) {
            if (q == quo_rqs_quorate)
                s = rsc_ps_remember;
            else if (s != rsc_ps_remember)
                s = rsc_ps_pri_act;
        } else if (!is_sec) {
            if (sec->bpsb_pst == rsc_ps_remember) {
                // Both remembered: the primary takes the secondary's
                // transactions, the secondary then catches up.
                s = rsc_ps_catchup;
                sec->bpsb_pst = rsc_ps_shd_rec_cpl;
            } else if (s == rsc_ps_remember && rsc__bpsb_is_recovering(sec->bpsb_pst)) {
                /* REMEMBER stays until the secondary has recovered */
            } else {
                if (s == rsc_ps_remember)
                    sec->bpsb_pst = rsc_ps_shd_rec_cpl;
                s = rsc_ps_pri_act;
            }
        } else if (s != rsc_ps_sec_act) {
            s = rsc_ps_catchup;
        }
    }
    // 9. catch up from the other member of the pair
    if (s == rsc_ps_catchup) {
        if (sec == nullptr) {
            s = rsc_ps_pri_act;
        } else {
            const rsc_bpsb_t *other = is_sec ? pri : sec;
            const knl_net_full_id_t *id = other != nullptr ? rsc__ndb_id(other->bpsb_ndbptr) : nullptr;
            bpsb->bpsb_rvy_be = id != nullptr ? *id : rsc_no_node;
        }
    }
    // 10. tell the back end when something changed
    if (s == old) {
        rsc__add_krb_history(krb, rsc_krb_no_action, bpsb->bpsb_ndbptr, 0, s, &bpsb->bpsb_rvy_be);
        return;
    }
    ZEB_TRACE(rsc__sbs, "%s %s: %s -> %s, recovery node %s", is_sec ? "secondary" : "primary", rsc__bpsb_name(bpsb),
              rsc_ps_to_str(old), rsc_ps_to_str(s), rsc_node_id_text(&bpsb->bpsb_rvy_be));
    // A primary that remembered transactions stops remembering once its
    // secondary catches up with it.  (Not when this is the primary itself.)
    if (s == rsc_ps_catchup && pri != nullptr && pri != bpsb && pri->bpsb_pst == rsc_ps_remember) {
        pri->bpsb_pst = rsc_ps_pri_act;
        rsc__send_bpsb_dclsts(pri);
    }
    bpsb->bpsb_pst = s;
    rsc__send_bpsb_dclsts(bpsb);
}

/* ---- the election ---- */

void rsc_set_krb_from_bpsbs(rsc_krb_t *krb)
{
    if (krb == nullptr)
        return;
    ncf_fdb_t *p_fdb = krb->krb_fdbptr;

    // 1, 2: the primary from the candidates
    rsc__bpsb_list_t cands;
    rscdcl__GetBpsbList(krb, cands);
    krb->krb_pri_act_bpsbptr = nullptr;
    krb->krb_sec_act_bpsbptr = nullptr;
    rsc_bpsb_t *pri = nullptr;
    for (rsc_bpsb_t *c : cands)
        if (pri == nullptr || bpsb1_later_than_bpsb2(c, pri))
            pri = c;
    cands.clear();

    rsc__bpsb_list_t all;
    rsc__all_bpsbs(krb, all);

    // 3: the secondary, never from the primary's site unless NO_STANDBY
    rsc_bpsb_t *sec = nullptr;
    if ((krb->krb_curflg & RSC_OPE_SHADOW) && pri != nullptr) {
        const bool any_site = (krb->krb_curflg & RSC_OPE_NO_STANDBY) != 0;
        for (rsc_bpsb_t *b : all) {
            if (b == pri || (!any_site && rsc__same_site(b, pri->bpsb_cluid)))
                continue;
            if (sec == nullptr || bpsb1_later_than_bpsb2(b, sec))
                sec = b;
        }
    }
    krb->krb_pri_act_bpsbptr = pri;
    krb->krb_sec_act_bpsbptr = sec;
    ZEB_TRACE(rsc__sbs, "elected primary %s, secondary %s", pri != nullptr ? rsc__bpsb_name(pri) : "<none>",
              sec != nullptr ? rsc__bpsb_name(sec) : "<none>");

    // 4: the others wait
    for (rsc_bpsb_t *b : all) {
        if (b == pri || b == sec || b->bpsb_pst == rsc_ps_standby)
            continue;
        b->bpsb_pst = rsc_ps_standby;
        b->bpsb_rvy_be = rsc_no_node;
        rsc__send_bpsb_dclsts(b);
    }

    // 5: the next state of the pair
    if (pri != nullptr)
        update_active_bpsb_state(pri, krb->krb_prv_pri_ndbptr);
    if (sec != nullptr)
        update_active_bpsb_state(sec, krb->krb_prv_sec_ndbptr);
    else
        krb->krb_prv_sec_ndbptr = nullptr;

    // 6: the routing state and the announcements
    const uint32_t ps = pri != nullptr ? pri->bpsb_pst : rsc_ps_wt_tr_ok;
    if (pri != nullptr && (ps == rsc_ps_active || ps == rsc_ps_remember || ps == rsc_ps_pri_act ||
                           ps == rsc_ps_catchup)) {
        krb->krb_prv_pri_ndbptr = pri->bpsb_ndbptr;
        if (sec == nullptr || sec->bpsb_pst == rsc_ps_sec_act || sec->bpsb_pst == rsc_ps_catchup) {
            krb->krb_sts = rsc_kr_active;
            if (sec != nullptr)
                krb->krb_prv_sec_ndbptr = sec->bpsb_ndbptr;
        } else {
            krb->krb_sts = rsc_kr_catchup;
        }
        rsc__send_keyinf_to_fes(p_fdb);
        if (!(krb->krb_flags & RSC_KRB_KRGAIN_SENT)) {
            krb->krb_flags |= RSC_KRB_KRGAIN_SENT;
            rsc__raise_keyrange_gain(krb);
        }
    } else {
        krb->krb_sts = rsc_kr_blocked;
    }

    // 7: inauguration, once every back end has settled
    bool settled = pri != nullptr;
    for (rsc_bpsb_t *b : all)
        settled = settled && rsc__is_settled(b->bpsb_pst);
    char cbuf[81];
    if (settled) {
        if (!rsc__same_site(pri, krb->krb_cur_inaug_pri_cluid)) {
            ZEB_TRACE(rsc__sbs, "inaugurated primary now %s, current cluid %s", rsc__bpsb_name(pri),
                      rsc__cluid_text(pri->bpsb_cluid, cbuf));
            std::memcpy(krb->krb_cur_inaug_pri_cluid, pri->bpsb_cluid, sizeof krb->krb_cur_inaug_pri_cluid);
        }
        krb->krb_prv_inaug_pri_ndbptr = pri->bpsb_ndbptr;
        krb->krb_flags &= ~RSC_KRB_GENERAL_ELECTION;
    } else {
        ZEB_TRACE(rsc__sbs, "leaving inaugurated primary %s, cluid at %s", rsc_ndb_name(krb->krb_prv_inaug_pri_ndbptr),
                  rsc__cluid_text(krb->krb_cur_inaug_pri_cluid, cbuf));
    }
}

/* ---- router quorum ---- */

void rsc_krb_quo_check(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = nullptr;
    rsc_fad_t *fad = rsc_quo_event_fad(data, len, &p_fdb);
    if (fad == nullptr)
        return;
    const uint32_t q = rsc__tr_quorum(p_fdb);
    if (q == quo_rqs_uncertain) {
        ZEB_TRACE(rsc__sbs, "router quorum of %s uncertain: no election", rsc_fac_name(p_fdb));
        return;
    }
    uint32_t ctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx))) {
        rsc__add_krb_history(krb, rsc_krb_quorum_event, nullptr, 0, krb->krb_sts, nullptr);
        rsc_set_krb_from_bpsbs(krb);
    }
}

#ifdef ZEB_FAULT_INJECTION
void rsc_test_set_tr_quorum(int state)
{
    rsc__test_tr_quorum = state < 0 ? -1 : state;
}

void rsc_test_set_jnl_server(int on, ncf_ndb_t *server)
{
    rsc__test_jnl_on = on != 0;
    rsc__test_jnl_server = server;
}

uint32_t rsc_test_elc_keyinf(uint32_t *last_nodes)
{
    if (last_nodes != nullptr)
        *last_nodes = rsc__test_keyinf_nodes;
    return rsc__test_keyinf_calls;
}

void rsc_test_elc_reset(void)
{
    rsc__test_tr_quorum = -1;
    rsc__test_jnl_on = false;
    rsc__test_jnl_server = nullptr;
    rsc__test_keyinf_calls = 0;
    rsc__test_keyinf_nodes = 0;
}
#endif
