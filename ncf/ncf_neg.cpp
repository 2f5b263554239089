/* Facility negotiation: the facility update request (NCF subtype 1) and its
   answer, the blocks that link templates make for their nodes, the
   facility's initialisation event, and the configuration changes that start
   a facility and add roles, which open the negotiations.

   A negotiation is one role control block (ncf_rcb_t): made at the facility
   start (reason init) or for a node added later; it waits for the link
   under the peer's node block, then for the answer under the peer's
   node-in-facility block (reason facupd), and ends accepted (gain event,
   block freed) or failed (the reconnection in ncf_rcn.cpp retries or gives
   up).  Each pair holds one link reason while it is negotiated and after.

   Request and answer, as the peer sees them, are bytes: every field of a
   received message is read only after the dialogue and the response
   handler checked the length (52 bytes, ncf_fpd_msg_t). */
#include "ncf/ncf_neg.h"
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "ncf/quo.h"

#include "knl/knl.h"
#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t ncf__sbs = env_sbs_ncf;
constexpr int32_t ncf__fpd_dtype = 518;

/* ---- the outside calls ------------------------------------------------------ */

zeb_status_t ncf__real_query(ncf_ndb_t *peer, const ncf_fpd_msg_t *msg, ncf_rcb_t *rcb)
{
    ncf_ndb_t *nodes[2] = {peer, nullptr};
    return ncf_dlg_query(ncf_qxt_facupd, nodes, msg, sizeof *msg, rcb, nullptr, ncf__fpd_dtype);
}

zeb_status_t ncf__real_respond(void *qid, const ncf_fpd_msg_t *msg)
{
    if (qid == nullptr)
        return QRM_STS_NOSUCHQRY;
    return ncf_dlg_respond(qid, msg, sizeof *msg, ncf__fpd_dtype);
}

zeb_status_t ncf__real_connect(ncf_ndb_t *peer)
{
    return ncf_initiate_asynch(peer);
}

/* The node's link must come from an address that belongs to its name: the
   same check the link machine makes of a connecting node's claimed
   identity.  The own node has no kernel link and is itself. */
zeb_status_t ncf__real_check_partner(ncf_ndb_t *p_ndb)
{
    if (p_ndb == ncf_get_own_ndb())
        return ZEB_STS_OK;
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) == 0 || (p_ndb->ndb_status & ncf_ndb_st_khndl) == 0)
        return KNL_STS_REFUSED;
    const char *name = p_ndb->ndb_realname != nullptr && p_ndb->ndb_realname[0] != '\0' ? p_ndb->ndb_realname
                                                                                         : p_ndb->ndb_name;
    return knl_net_check_partner(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, name, nullptr);
}

int ncf__real_router_quorum(ncf_fdb_t *p_fdb)
{
    return (int)quo_get_router_quorum_state(p_fdb);
}

int ncf__real_net_enabled(void)
{
    env_node_counters_t *nc = env_get_node_counters();
    return nc != nullptr && nc->ncf_net_state == 1;
}

const ncf_neg_ops_t ncf__real_ops = {ncf__real_query,         ncf__real_respond,    ncf__real_connect,
                                     ncf__real_check_partner, ncf__real_net_enabled, ncf__real_router_quorum};
const ncf_neg_ops_t *ncf__ops = &ncf__real_ops;

/* ---- small helpers ------------------------------------------------------------ */

const char *ncf__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "?";
}

/* The role bits (1 FE, 2 router, 4 back end) configured in a block. */
uint32_t ncf__cfg_roles(const ncf_fac_t *p_fac)
{
    uint32_t r = 0;
    if ((p_fac->fac_fe & ncf_rol_cfg) != 0)
        r |= NCF_ROLE_FE;
    if ((p_fac->fac_tr & ncf_rol_cfg) != 0)
        r |= NCF_ROLE_TR;
    if ((p_fac->fac_be & ncf_rol_cfg) != 0)
        r |= NCF_ROLE_BE;
    return r;
}

/* The own node's roles in the facility, from its attributes. */
uint32_t ncf__own_roles(const ncf_fdb_t *p_fdb)
{
    uint32_t r = 0;
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0)
        r |= NCF_ROLE_FE;
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0)
        r |= NCF_ROLE_TR;
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
        r |= NCF_ROLE_BE;
    return r;
}

/* What a negotiation asks, by the event it is to gain: the role asked of
   the peer, the own role, and the gain and loss bits of the pair. */
struct ncf__ask_t {
    uint8_t role;
    uint8_t status;
    uint32_t gain_bit;
    uint32_t loss_bit;
};

bool ncf__ask_of(uint32_t evt, ncf__ask_t *ask)
{
    switch (evt) {
    case ncf_ev_fe_zeb_gain:
        *ask = {NCF_ROLE_TR, NCF_ROLE_FE, ncf_fev_fe_zeb_gain, ncf_fev_fe_zeb_loss};
        return true;
    case ncf_ev_be_zeb_gain:
        *ask = {NCF_ROLE_TR, NCF_ROLE_BE, ncf_fev_be_zeb_gain, ncf_fev_be_zeb_loss};
        return true;
    case ncf_ev_zeb_be_gain:
        *ask = {NCF_ROLE_BE, NCF_ROLE_TR, ncf_fev_zeb_be_gain, ncf_fev_zeb_be_loss};
        return true;
    default:
        return false;
    }
}

/* ---- the own pending requests of a pair ------------------------------------------ */

/* The blocks of evt for the pair (peer block p_fac) waiting under parent. */
std::vector<ncf_rcb_t *> ncf__pair_rcbs(void *parent, uint32_t evt, const ncf_fac_t *p_fac)
{
    std::vector<ncf_rcb_t *> v;
    if (parent == nullptr)
        return v;
    uint32_t ctx = 0;
    while (void *q = rdm_find(parent, ncf_dt_rcb, &ctx)) {
        ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(q);
        if (rcb->rcb_type == NCF_RCB_TYPE && rcb->rcb_event == evt && rcb->rcb_facb == p_fac &&
            (rcb->rcb_reason_bits & ncf_rcb_mrkdel) == 0)
            v.push_back(rcb);
    }
    return v;
}

/* 1 while this node negotiates evt with the node of p_fac. */
bool ncf__pair_pending(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb)
{
    return !ncf__pair_rcbs(p_fdb, evt, p_fac).empty() || !ncf__pair_rcbs(p_fac, evt, p_fac).empty() ||
           !ncf__pair_rcbs(p_fac->fac_ndb, evt, p_fac).empty();
}

/* The peer's request for the pair supersedes this node's own: blocks
   waiting for the retry timer under the facility or for the link under the
   node block are freed, one asking under the peer's block is marked
   deleted (its late answer frees it).  Each counts as the end of an
   initial negotiation. */
void ncf__drop_own_requests(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb)
{
    for (ncf_rcb_t *rcb : ncf__pair_rcbs(p_fdb, evt, p_fac)) {
        rdm_unlink(p_fdb, rcb);
        ncf_neg_free(rcb);
    }
    uint32_t ctx = 0;
    if (rdm_find(p_fdb, ncf_dt_rcb, &ctx) == nullptr)
        ncf_cancel_retry_timer(p_fdb);
    for (ncf_rcb_t *rcb : ncf__pair_rcbs(p_fac->fac_ndb, evt, p_fac)) {
        rdm_unlink(p_fac->fac_ndb, rcb);
        ncf_neg_free(rcb);
    }
    for (ncf_rcb_t *rcb : ncf__pair_rcbs(p_fac, evt, p_fac)) {
        rdm_unlink(p_fac, rcb);
        rcb->rcb_reason_bits |= ncf_rcb_mrkdel;
        ncf_neg_init_done(rcb);
    }
}

/* A node newly in a started facility takes its facility reference on the
   link (the start of the facility gave one to every node it had then). */
void ncf__config_new_node(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr || (p_ndb->ndb_status & ncf_ndb_st_configured) != 0 ||
        (p_fdb->fdb_status & ncf_fdb_st_started) == 0)
        return;
    ncf_config_node_link(p_ndb, p_fdb);
}

/* One negotiation of the own node with the node of p_fac for evt. */
void ncf__negotiate(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb, uint32_t extra_reasons)
{
    ncf_ndb_t *peer = p_fac->fac_ndb;
    ncf__ask_t ask;
    if (peer == nullptr || !ncf__ask_of(evt, &ask))
        return;
    if (ncf__pair_pending(evt, p_fac, p_fdb)) {
        ZEB_TRACE(ncf__sbs, "%s with %s already being negotiated", ncf_ev_names[evt], ncf__ndb_name(peer));
        return;
    }
    ncf_rcb_t *rcb = ncf_get_rcb();
    if (rcb == nullptr)
        return;
    rcb->rcb_reason_bits = extra_reasons | ncf_rcb_be_zeb;
    if ((extra_reasons & ncf_rcb_init) != 0)
        p_fdb->fdb_ng_cnt++;
    rcb->rcb_event = evt;
    p_fac->fac_event_bits &= ~ask.gain_bit;
    rcb->rcb_facb = p_fac;
    rcb->rcb_fdbe = p_fdb;
    ZEB_TRACE(ncf__sbs, "negotiating %s with %s for facility %s", ncf_ev_names[evt], ncf__ndb_name(peer),
              p_fdb->fdb_f_name);
    ncf_neg_await_link(rcb, peer);
}

/* Role add (changes 16 to 18): the flags, the first use of the block, the
   link reference of a node new to a started facility. */
ncf_fac_t *ncf__role_added(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t ncf_fac_t::*role, uint32_t own_attr,
                           bool *was_cfg)
{
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return nullptr;
    *was_cfg = (p_fac->*role & ncf_rol_cfg) != 0 && (p_fac->*role & ncf_rol_mrkdel) == 0 &&
               (p_ndb != ncf_get_own_ndb() || (p_fdb->fdb_attr & own_attr) != 0);
    if ((p_fac->fac_status_bits & ncf_fac_st_init_compl) == 0) {
        p_fac->fac_status_bits |= ncf_fac_st_init_compl;
        p_fac->fac_reasons = 0;
    }
    ncf__config_new_node(p_ndb, p_fdb);
    p_fac->*role = (p_fac->*role & ~(uint32_t)(ncf_rol_maydel | ncf_rol_mrkdel)) | ncf_rol_cfg;
    if (p_ndb == ncf_get_own_ndb())
        p_fdb->fdb_attr |= own_attr;
    return p_fac;
}

/* The failure ring of the node counters is written by ncf_LogFailLink. */

} // namespace

/* ---- seams ---------------------------------------------------------------------- */

extern "C" const ncf_neg_ops_t *ncf_neg_ops(void)
{
    return ncf__ops;
}

#ifdef ZEB_FAULT_INJECTION
extern "C" void ncf_neg_test_set_ops(const ncf_neg_ops_t *ops)
{
    ncf__ops = ops != nullptr ? ops : &ncf__real_ops;
}
#endif

/* ---- shared with the reconnection ------------------------------------------------- */

extern "C" int ncf_neg_unlink_rcb(void *parent, ncf_rcb_t *rcb)
{
    if (parent == nullptr || rcb == nullptr)
        return 0;
    uint32_t ctx = 0;
    while (void *q = rdm_find(parent, ncf_dt_rcb, &ctx)) {
        if (q == rcb) {
            rdm_unlink(parent, rcb);
            return 1;
        }
    }
    return 0;
}

extern "C" int ncf_neg_fdb_started(ncf_fdb_t *p_fdb)
{
    ncf_fdb_t *live = ncf_recheck_fdb(p_fdb);
    return live != nullptr && live->fdb_type == NCF_FDB_TYPE && live->fdb_size != 0 &&
           (live->fdb_status & ncf_fdb_st_started) != 0;
}

extern "C" void ncf_neg_init_done(ncf_rcb_t *rcb)
{
    if ((rcb->rcb_reason_bits & ncf_rcb_init) == 0)
        return;
    rcb->rcb_reason_bits &= ~(uint32_t)ncf_rcb_init;
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(rcb->rcb_fdbe);
    if (p_fdb == nullptr)
        return;
    if (p_fdb->fdb_ng_cnt != 0)
        p_fdb->fdb_ng_cnt--;
    ncf_chk_facinit(rcb->rcb_facb != nullptr ? rcb->rcb_facb->fac_ndb : nullptr, p_fdb);
}

extern "C" void ncf_neg_free(ncf_rcb_t *rcb)
{
    ncf_neg_init_done(rcb);
    ncf_free_rcb(rcb);
}

extern "C" uint32_t ncf_neg_retry_secs(void)
{
    return (uint32_t)env_atoi_getenv("NCF_RECONNECT_RETRY_SECS", 30, 1, 3600);
}

extern "C" uint32_t ncf_neg_collision_secs(void)
{
    return (uint32_t)env_atoi_getenv("NCF_RECONNECT_COLLISION_SECS", 5, 1, 3600);
}

/* ---- sending the request ----------------------------------------------------------- */

extern "C" void ncf_snd_facility_update(ncf_rcb_t *p_rcb)
{
    if (p_rcb == nullptr || p_rcb->rcb_facb == nullptr || p_rcb->rcb_fdbe == nullptr)
        return;
    ncf_fac_t *p_fac = p_rcb->rcb_facb;
    ncf_fdb_t *p_fdb = p_rcb->rcb_fdbe;
    ncf_ndb_t *peer = p_fac->fac_ndb;
    ncf__ask_t ask;
    if (peer == nullptr || !ncf__ask_of(p_rcb->rcb_event, &ask)) {
        KNL_BUGCHECK("ncf_snd_facility_update: no request for this event");
        return;
    }
    ncf_fpd_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.ncf_msg_hdr.hdr_typ = NCF_MSG_TYPE;
    m.ncf_msg_hdr.hdr_subtyp = ncf_k_fac_upd;
    m.fpd_role = ask.role;
    m.fpd_status = ask.status;
    ncf_incr_reasons(p_rcb->rcb_event, peer, p_fac);
    size_t n = strnlen(p_fdb->fdb_f_name, sizeof m.fpd_f_name);
    m.fpd_n_siz = (uint8_t)n;
    bool upper = peer->ndb_vers != 0 && peer->ndb_vers <= NCF_NEG_V2_DIALOGUE_MAX;
    for (size_t i = 0; i < n; i++)
        m.fpd_f_name[i] = upper ? (char)toupper((unsigned char)p_fdb->fdb_f_name[i]) : p_fdb->fdb_f_name[i];
    m.fpd_f_id = p_fdb->fdb_id;
    m.fpd_attr = p_fdb->fdb_attr;
    peer->ndb_cn_ncf_queries_sent++;
    zeb_status_t sts = ncf__ops->query(peer, &m, p_rcb);
    if (zeb_sts_failed(sts)) {
        /* Nothing went out, so no answer will come: the request fails now,
           as an undeliverable one would. */
        ZEB_TRACE(ncf__sbs, "facility update to %s not sent, status 0x%08x", ncf__ndb_name(peer), (unsigned)sts);
        (void)ncf_hdl_fpd_response(sts, p_rcb, nullptr, 0, 0, peer);
    }
}

extern "C" zeb_status_t ncf_hdl_fpd_response(zeb_status_t status, void *usr_ctxt, void *msg, uint32_t len,
                                             uint32_t, ncf_ndb_t *p_ndb)
{
    ncf_rcb_t *rcb = static_cast<ncf_rcb_t *>(usr_ctxt);
    if (rcb == nullptr || rcb->rcb_type != NCF_RCB_TYPE) {
        ZEB_TRACE(ncf__sbs, "facility update answer without its block");
        return ZEB_STS_OK;
    }
    if ((rcb->rcb_reason_bits & ncf_rcb_mrkdel) != 0) {
        ncf_free_rcb(rcb);
        return ZEB_STS_OK;
    }
    if (p_ndb != nullptr)
        p_ndb->ndb_cn_ncf_responses_rcvd++;
    /* An answer that is no facility update is the peer's fault, handled as
       a failed negotiation; so is the query manager's time-out, which the
       context does not ask for but a peer's silence must not turn into a
       stop. */
    ncf_fpd_msg_t answer;
    bool failed = zeb_sts_failed(status) || zeb_sts_same(status, ZEB_STS_FACSTOPPED);
    if (!failed) {
        if (msg == nullptr || len < sizeof answer ||
            static_cast<const uint8_t *>(msg)[0] != NCF_MSG_TYPE) {
            ZEB_TRACE(ncf__sbs, "facility update answer of %u bytes refused", (unsigned)len);
            status = NCF_STS_E_RANGERR;
            failed = true;
        } else {
            std::memcpy(&answer, msg, sizeof answer);
        }
    }
    ncf_ndb_t *peer = rcb->rcb_facb != nullptr ? rcb->rcb_facb->fac_ndb : p_ndb;
    if (failed) {
        if (peer != nullptr) {
            ncf_set_link_failcode(peer, status);
            if (rcb->rcb_facb != nullptr)
                ncf_decr_reasons(rcb->rcb_event, peer, rcb->rcb_facb);
        }
        if (rcb->rcb_fail_call != nullptr)
            rcb->rcb_fail_call(rcb, nullptr, status);
        else
            ncf_neg_free(rcb);
        return ZEB_STS_OK;
    }
    if (rcb->rcb_ok_call != nullptr)
        rcb->rcb_ok_call(rcb, &answer, ZEB_STS_OK);
    else
        ncf_neg_free(rcb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf__convert_v2_fpd_response(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out,
                                                     uint32_t *out_len, void *)
{
    if (msg == nullptr || out == nullptr || out_len == nullptr || *out_len < sizeof(ncf_fpd_msg_t))
        return NCF_STS_E_RANGERR;
    ncf_fpd_msg_t rec;
    std::memset(&rec, 0, sizeof rec);
    ddc_marshal_operation_t op;
    if (p_ndb != nullptr && ncf_get_arch_conversion(p_ndb, 1, &op)) {
        uint32_t need = 0;
        if (zeb_sts_failed(ddc_marshal_size(ncf__fpd_dtype, nullptr, &op, &need)) || len < need ||
            need > sizeof(ncf_msg_t))
            return NCF_STS_E_RANGERR;
        ncf_msg_t wire;
        std::memset(&wire, 0, sizeof wire);
        std::memcpy(wire.bytes, msg, need);
        uint32_t conv_len = need;
        if (zeb_sts_failed(ddc_marshal_msg(&rec, sizeof rec, ncf__fpd_dtype, &wire, &op, &conv_len, nullptr)))
            return NCF_STS_E_RANGERR;
    } else {
        if (len < sizeof rec)
            return NCF_STS_E_RANGERR;
        std::memcpy(&rec, msg, sizeof rec);
    }
    std::memcpy(out, &rec, sizeof rec);
    *out_len = sizeof rec;
    return ZEB_STS_OK;
}

/* ---- answering ------------------------------------------------------------------------ */

extern "C" ncf_fac_t *ncf__TemplateCreateFac(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    if (p_fdb == nullptr || p_ndb == nullptr || p_ndb->ndb_name == nullptr)
        return nullptr;
    ncf_fac_t *tmpl = nullptr;
    for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr && tmpl == nullptr; q = q->fac_nlink)
        if (q->fac_ndb != nullptr && (q->fac_ndb->ndb_status & ncf_ndb_st_template) != 0 &&
            ncf_MatchNames(q->fac_ndb->ndb_name, p_ndb->ndb_name))
            tmpl = q;
    if (tmpl == nullptr)
        return nullptr;
    /* The name is the node's own claim: only a link from an address of
       that name earns the template's roles. */
    if (!zeb_sts_ok(ncf__ops->check_partner(p_ndb))) {
        ZEB_TRACE(ncf__sbs, "template %s refused for %s: its address is not of that name",
                  ncf__ndb_name(tmpl->fac_ndb), ncf__ndb_name(p_ndb));
        return nullptr;
    }
    ZEB_TRACE(ncf__sbs, "creating fac for %s/%s from %s", p_fdb->fdb_f_name, ncf__ndb_name(p_ndb),
              ncf__ndb_name(tmpl->fac_ndb));
    tmpl->fac_fe_cnctd = 0;
    if (ncf_add_node_to_facility(p_fdb, p_ndb->ndb_name, nullptr, ncf__cfg_roles(tmpl)) != p_ndb)
        return nullptr;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return nullptr;
    /* The template's configuration, not its link or timer state. */
    p_fac->fac_status_bits = tmpl->fac_status_bits;
    p_fac->fac_fe = tmpl->fac_fe;
    p_fac->fac_tr = tmpl->fac_tr;
    p_fac->fac_be = tmpl->fac_be;
    p_fac->fac_attr = tmpl->fac_attr;
    p_fac->fac_cputyp = tmpl->fac_cputyp;
    p_fac->fac_fepref = tmpl->fac_fepref;
    return p_fac;
}

extern "C" zeb_status_t ncf__respond_facility_update(void *qid, void *msg, uint32_t len, ncf_ndb_t *sender,
                                                     ncf_fac_t **made)
{
    if (made != nullptr)
        *made = nullptr;
    if (msg == nullptr || len < sizeof(ncf_fpd_msg_t) || sender == nullptr)
        return NCF_STS_E_RANGERR;
    ncf_fpd_msg_t m;
    std::memcpy(&m, msg, sizeof m);
    if (m.ncf_msg_hdr.hdr_subtyp != ncf_k_fac_upd)
        return NCF_STS_E_RANGERR;

    /* 1. the facility, by name in any letter case */
    if (m.fpd_n_siz > sizeof m.fpd_f_name)
        return ZEB_STS_FACNOTDEC;
    char name[NCF_FAC_NAME_SIZE] = {};
    std::memcpy(name, m.fpd_f_name, m.fpd_n_siz);
    if (std::strlen(name) != m.fpd_n_siz)
        return ZEB_STS_FACNOTDEC;
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(name);
    if (p_fdb == nullptr)
        return ZEB_STS_FACNOTDEC;

    /* 2. the sender's block, or one its template makes */
    ncf_fac_t *p_fac = ncf_get_fac(sender, p_fdb);
    if (p_fac == nullptr) {
        p_fac = ncf__TemplateCreateFac(p_fdb, sender);
        if (p_fac == nullptr)
            return ZEB_STS_NODENOTCNFG;
        if (made != nullptr)
            *made = p_fac;
    }

    /* 3. a facility on its way out */
    if ((p_fdb->fdb_state & ncf_fdb_state_delpend) != 0)
        return ZEB_STS_FACNOTDEC;

    /* 4. the roles of the pair */
    uint32_t asked = m.fpd_role & 7u, from = m.fpd_status & 7u;
    if ((asked & ncf__own_roles(p_fdb)) == 0 || (from & ncf__cfg_roles(p_fac)) == 0)
        return ZEB_STS_ROLESMISMATCH;

    /* 5, 6. the standing of the asked role */
    uint32_t evt = 0;
    if ((asked & NCF_ROLE_TR) != 0) {
        uint32_t q = (uint32_t)ncf__ops->router_quorum(p_fdb);
        ZEB_TRACE(ncf__sbs, "TR quo state '%s'", quo_rqs_name(q));
        if ((from & NCF_ROLE_FE) != 0) {
            if ((p_fdb->fdb_state & ncf_fdb_state_tr_qrt) == 0 || q != quo_rqs_quorate)
                return ZEB_STS_TRNOQUO;
            if ((m.fpd_attr & ncf_fdb_at_feshare) != 0 && (p_fdb->fdb_attr & ncf_fdb_at_feshare) != 0) {
                bool own_fe_elsewhere = (p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0 &&
                                        (p_fdb->fdb_status & ncf_fdb_st_curzeb) == 0;
                if (own_fe_elsewhere && sender != ncf_get_own_ndb())
                    return ZEB_STS_NOFECREDIT;
                if (!own_fe_elsewhere && p_fdb->fdb_fecnt >= p_fdb->fdb_fecdt)
                    return ZEB_STS_NOFECREDIT;
            }
            if ((p_fac->fac_event_bits & ncf_fev_zeb_fe_gain) == 0) {
                p_fac->fac_event_bits |= ncf_fev_zeb_fe_gain;
                p_fac->fac_event_bits &= ~(uint32_t)ncf_fev_zeb_fe_loss;
                p_fdb->fdb_fecnt++;
                p_fac->fac_fe |= ncf_rol_cur;
                evt = ncf_ev_zeb_fe_gain;
            }
        } else if ((from & NCF_ROLE_BE) != 0) {
            if ((p_fac->fac_event_bits & ncf_fev_zeb_be_gain) == 0) {
                p_fac->fac_event_bits |= ncf_fev_zeb_be_gain;
                p_fac->fac_event_bits &= ~(uint32_t)ncf_fev_zeb_be_loss;
                evt = ncf_ev_zeb_be_gain;
            }
        }
    } else if ((asked & NCF_ROLE_BE) != 0) {
        if ((p_fac->fac_event_bits & ncf_fev_be_zeb_gain) == 0) {
            p_fac->fac_event_bits |= ncf_fev_be_zeb_gain;
            p_fac->fac_event_bits &= ~(uint32_t)ncf_fev_be_zeb_loss;
            evt = ncf_ev_be_zeb_gain;
        }
    }

    /* 7. what the sender told of itself */
    p_fac->fac_rfn = m.fpd_f_id;
    p_fac->fac_attr = m.fpd_attr;
    p_fac->fac_fe_cnctd = m.fpd_attr & ncf_fdb_at_is_fe;
    sender->ndb_reservation |= ncf_ndb_rsv_rptloss;

    /* 8. the answer: our id, the roles we know the sender in, our
       attributes; always our 52 bytes, whatever length came in */
    ncf_fpd_msg_t r = m;
    r.fpd_status = (uint8_t)from;
    r.fpd_f_id = p_fdb->fdb_id;
    r.fpd_role = (uint8_t)ncf__cfg_roles(p_fac);
    r.fpd_attr = p_fdb->fdb_attr;
    zeb_status_t rs = ncf__ops->respond(qid, &r);
    if (zeb_sts_failed(rs))
        ZEB_TRACE(ncf__sbs, "facility update answer to %s not sent, status 0x%08x", ncf__ndb_name(sender),
                  (unsigned)rs);

    /* 9. the pair is gained: the peer's request supersedes ours */
    if (evt != 0) {
        sender->ndb_cn_ncf_responses_sent++;
        ncf_post_event(evt, sender, p_fdb);
        ncf_incr_reasons(evt, sender, p_fac);
        ncf__drop_own_requests(evt, p_fac, p_fdb);
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_hdl_facility_update(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                                ncf_fdb_t *)
{
    ncf_fac_t *made = nullptr;
    zeb_status_t sts = ncf__respond_facility_update(qid, msg, len, p_ndb, &made);
    if (!zeb_sts_failed(sts))
        return sts;
    if (ncf_is_link_check_msg(msg, len)) {
        if (p_ndb != nullptr)
            ncf_LinkWatchUpdate(p_ndb);
    } else {
        ncf_LogFailLink(ncf__ndb_name(p_ndb), sts);
    }
    if (made != nullptr) {
        /* A refusal leaves nothing behind of the template's block. */
        ncf_fdb_t *p_fdb = made->fac_ifn;
        if (p_fdb != nullptr)
            rdm_unlink(p_fdb, made);
        if (made->fac_ndb != nullptr)
            rdm_unlink(made->fac_ndb, made);
        ncf_delete_fac(made);
    }
    return sts;
}

extern "C" void ncf_chk_facinit(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || p_fdb->fdb_type != NCF_FDB_TYPE) {
        ZEB_TRACE(ncf__sbs, "ncf_chk_facinit: no facility");
        return;
    }
    if ((p_fdb->fdb_status & ncf_fdb_st_started) != 0 && p_fdb->fdb_ng_cnt == 0 &&
        (p_fdb->fdb_status & ncf_fdb_st_initial) == 0) {
        p_fdb->fdb_status |= ncf_fdb_st_initial;
        ncf_post_event(ncf_ev_facility_init, p_ndb, p_fdb);
    }
}

/* ---- starting a facility and adding roles ------------------------------------------------ */

extern "C" void ncf_init_fac_blocks(ncf_fdb_t *p_fdb)
{
    for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr; q = q->fac_nlink)
        if ((q->fac_status_bits & ncf_fac_st_init_compl) == 0) {
            q->fac_status_bits |= ncf_fac_st_init_compl;
            q->fac_reasons = 0;
        }
}

extern "C" void ncf_start_fac_negotiations(uint32_t evt, uint32_t role_mask, ncf_fdb_t *p_fdb)
{
    /* The blocks first: a negotiation may end at once (a send that fails)
       and must not change the list being walked. */
    uint32_t count = 0;
    for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr; q = q->fac_nlink)
        count++;
    if (count == 0)
        return;
    ncf_fac_t **peers = static_cast<ncf_fac_t **>(RDM_MALLOC(ncf__sbs, count * sizeof(ncf_fac_t *)));
    if (peers == nullptr)
        return;
    uint32_t n = 0;
    for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr && n < count; q = q->fac_nlink)
        if ((ncf__cfg_roles(q) & role_mask) != 0 && q->fac_ndb != nullptr &&
            (q->fac_ndb->ndb_status & ncf_ndb_st_template) == 0)
            peers[n++] = q;
    for (uint32_t i = 0; i < n; i++)
        ncf__negotiate(evt, peers[i], p_fdb, ncf_rcb_init);
    RDM_FREE(ncf__sbs, peers);
}

extern "C" void ncf_tr_negotiate_new_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac != nullptr && (p_fdb->fdb_status & ncf_fdb_st_started) != 0 &&
        (p_ndb->ndb_status & ncf_ndb_st_template) == 0)
        ncf__negotiate(ncf_ev_zeb_be_gain, p_fac, p_fdb, 0);
}

extern "C" void ncf_be_negotiate_new_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac != nullptr && (p_fdb->fdb_status & ncf_fdb_st_started) != 0 &&
        (p_ndb->ndb_status & ncf_ndb_st_template) == 0)
        ncf__negotiate(ncf_ev_be_zeb_gain, p_fac, p_fdb, 0);
}

extern "C" void ncf_fe_hdl_tr_added(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_fdb->fdb_trsrch == ncf_current) {
        for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr; q = q->fac_nlink)
            if ((q->fac_tr & ncf_rol_cur) != 0 && q->fac_ndb != nullptr) {
                ncf_adr_t id;
                if (zeb_sts_ok(ncf_get_node_id(p_ndb, &id)))
                    ncf_scan_prefer_tr_list_resign(q->fac_ndb, p_fdb, &id);
                return;
            }
    } else if (p_fdb->fdb_trsrch != ncf_waiting && p_fdb->fdb_trsrch != ncf_unused) {
        p_fdb->fdb_trsrch = ncf_abort;
        p_fdb->fdb_cn_ncf_fe_state = ncf_abort;
    }
}

extern "C" void ncf_fac_add(void *, ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || p_fdb->fdb_type != NCF_FDB_TYPE) {
        ZEB_TRACE(ncf__sbs, "ncf_fac_add: no facility");
        return;
    }
    if ((p_fdb->fdb_status & ncf_fdb_st_started) != 0)
        return;
    if (!ncf__ops->net_enabled())
        (void)ncf_create_net_object();
    ncf_cnfg_fac_links(p_fdb);
    p_fdb->fdb_trupd = 0;
    ncf_cancel_retry_timer(p_fdb);
    ncf_init_fac_blocks(p_fdb);
    p_fdb->fdb_status |= ncf_fdb_st_started;
    ncf_report_facility_up(p_fdb);
    (void)quo_hdl_fac_gain(p_fdb);

    p_fdb->fdb_ng_cnt = 0;
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0)
        ncf_start_fac_negotiations(ncf_ev_zeb_be_gain, NCF_ROLE_BE, p_fdb);
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
        ncf_start_fac_negotiations(ncf_ev_be_zeb_gain, NCF_ROLE_TR, p_fdb);

    ncf_reset_router_search(p_fdb);
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0) {
        p_fdb->fdb_trsrch = ncf_waiting;
        p_fdb->fdb_cn_ncf_fe_state = ncf_waiting;
        (void)ncf_first_zebsearch(p_fdb);
    }
    /* A facility with no back end or router to negotiate with is
       initialised now; otherwise the last initial answer does it. */
    ncf_chk_facinit(ncf_get_own_ndb(), p_fdb);
}

extern "C" zeb_status_t ncf_add_fe(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return NCF_STS_W_BADPARAM;
    bool was_cfg = false;
    if (ncf__role_added(p_ndb, p_fdb, &ncf_fac_t::fac_fe, ncf_fdb_at_is_fe, &was_cfg) == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    ncf_post_event(ncf_ev_mod_add_fe, p_ndb, p_fdb);
    if (was_cfg)
        return ZEB_STS_OK; /* the role was there: its pairs are negotiated already */
    if (p_ndb == ncf_get_own_ndb() && (p_fdb->fdb_status & ncf_fdb_st_started) != 0 &&
        p_fdb->fdb_trsrch == ncf_unused) {
        p_fdb->fdb_trsrch = ncf_waiting;
        (void)ncf_first_zebsearch(p_fdb);
        p_fdb->fdb_cn_ncf_fe_state = ncf_waiting;
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_add_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return NCF_STS_W_BADPARAM;
    bool was_cfg = false;
    if (ncf__role_added(p_ndb, p_fdb, &ncf_fac_t::fac_tr, ncf_fdb_at_is_zeb, &was_cfg) == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    ncf_post_event(ncf_ev_mod_add_tr, p_ndb, p_fdb);
    if (was_cfg)
        return ZEB_STS_OK; /* the role was there: its pairs are negotiated already */
    if (p_ndb == ncf_get_own_ndb() && (p_fdb->fdb_status & ncf_fdb_st_started) != 0)
        ncf_start_fac_negotiations(ncf_ev_zeb_be_gain, NCF_ROLE_BE, p_fdb);
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) != 0)
        ncf_fe_hdl_tr_added(p_ndb, p_fdb);
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_be) != 0)
        ncf_be_negotiate_new_tr(p_ndb, p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_add_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return NCF_STS_W_BADPARAM;
    bool was_cfg = false;
    if (ncf__role_added(p_ndb, p_fdb, &ncf_fac_t::fac_be, ncf_fdb_at_is_be, &was_cfg) == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    ncf_post_event(ncf_ev_mod_add_be, p_ndb, p_fdb);
    if (was_cfg)
        return ZEB_STS_OK; /* the role was there: its pairs are negotiated already */
    if (p_ndb == ncf_get_own_ndb() && (p_fdb->fdb_status & ncf_fdb_st_started) != 0)
        ncf_start_fac_negotiations(ncf_ev_be_zeb_gain, NCF_ROLE_TR, p_fdb);
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_zeb) != 0)
        ncf_tr_negotiate_new_be(p_ndb, p_fdb);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_add_fe_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    zeb_status_t sts = ncf_add_fe(p_ndb, p_fdb);
    return zeb_sts_failed(sts) ? sts : ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_add_tr_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    zeb_status_t sts = ncf_add_tr(p_ndb, p_fdb);
    return zeb_sts_failed(sts) ? sts : ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_add_be_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    zeb_status_t sts = ncf_add_be(p_ndb, p_fdb);
    return zeb_sts_failed(sts) ? sts : ZEB_STS_OK;
}

/* Waits for the peer's link before the request: at once when it is up,
   else under the node block, connecting when nobody is. */
extern "C" void ncf_neg_await_link(ncf_rcb_t *rcb, ncf_ndb_t *peer)
{
    if ((peer->ndb_status & ncf_ndb_st_connected) != 0) {
        ncf_hdl_fac_connect_ok(rcb, nullptr, ZEB_STS_OK);
        return;
    }
    rcb->rcb_ok_call = ncf_hdl_fac_connect_ok;
    rcb->rcb_fail_call = ncf_hdl_fac_connect_fail;
    rdm_link(peer, rcb);
    if ((peer->ndb_status & ncf_ndb_st_connecting) == 0) {
        rcb->rcb_reason_bits |= ncf_rcb_link;
        (void)ncf__ops->connect(peer);
    }
}
