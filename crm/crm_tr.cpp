// Router: the transaction block (TRTB) and its back-end list entries
// (BLEs), the ENQ path from the front end to the back ends and back,
// aborts, and the routines that send to the back ends and to the front end.
//
// Everything runs in the ACP's event loop.  What a peer can send is its
// own affair: a message for a transaction in the wrong state, a number that
// fits nothing, is traced, counted (crm_anomaly) and dropped; nothing a peer
// sends reaches an assertion.
#include "crm/crm_int.h"

#include "ncf/ncf.h"
#include "rsc/rsc.h"
#include "runtime/err.h"
#include "runtime/tim.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

// The BLE's layout as the README's table gives it.
static_assert(offsetof(crm_be_list_entry, be_state) == 8 && offsetof(crm_be_list_entry, first_enq_nr) == 16 &&
              offsetof(crm_be_list_entry, kr_state) == 24 && offsetof(crm_be_list_entry, be_partstate_change) == 36 &&
              sizeof(crm_be_list_entry) == 40);

namespace {

constexpr uint32_t crmtr__no_timeout = 0xFFFFFFFFu;
constexpr uint32_t crmtr__no_first_kr_enq = 0xFFFFFFFFu;
// Peers below this protocol version do not understand the compressed flag
// of a server's reply.
constexpr uint32_t crmtr__vers_compressed_reply = 40200000u;

#ifdef ZEB_FAULT_INJECTION
crmtr_test_gettxdst_t crmtr__test_gettxdst;
crmtr_test_all_bes_t crmtr__test_all_bes;
#endif

// Operator-log lines a back end's SET TRANSACTION abort causes: a peer can
// send any number, so the first few are written and the rest only traced
// and counted.
constexpr uint32_t crmtr__settx_log_max = 20;
uint32_t crmtr__settx_logged;
uint32_t crmtr__settx_suppressed;
bool crmtr__settx_log_allowed()
{
    if (crmtr__settx_logged < crmtr__settx_log_max) {
        crmtr__settx_logged++;
        return true;
    }
    crmtr__settx_suppressed++;
    return false;
}

struct crmtr__tid_t {
    char s[64];
};
crmtr__tid_t crmtr__tid(const crm_tr_tx_block *trtb)
{
    crmtr__tid_t t;
    crm_tid_text(trtb->tb_txdx.tx_id, t.s, sizeof t.s);
    return t;
}
crmtr__tid_t crmtr__tid(const crm_tx_dx_t &txdx)
{
    crmtr__tid_t t;
    crm_tid_text(txdx.tx_id, t.s, sizeof t.s);
    return t;
}

// The BLEs of a TRTB in creation order; the context survives the deletion
// of the entry it returned.
bool crmtr__is_pri_or_sec(const crm_be_list_entry *ble)
{
    return ble->kr_state == crm_krs_pri_act || ble->kr_state == crm_krs_sec_act;
}

bool crmtr__voted(const crm_be_list_entry *ble)
{
    return ble->be_state == zeb_tx_jnl_voted;
}

// Kind 5 (the engine's view of a partition) compares as kind 1.
uint32_t crmtr__norm_krid(uint32_t krid)
{
    return CRM_KRID_KIND(krid) == CRM_KIND_ENGINE_PARTITION ? CRM_KRID_WITH_KIND(krid, CRM_KIND_PARTITION) : krid;
}

// Whether the facility wants a router call-out server.
bool crmtr__callout_wanted(const ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr && (p_fdb->fdb_attr & ncf_fdb_at_tr_call_out) != 0;
}

// The bytes an ENQ really uses: header, buflen data bytes, the format text
// and its NUL.  The dispatcher has checked that they are all there; the
// result never exceeds what was received.
uint32_t crmtr__enq_len(const crm_enq_msg_t *enq, uint32_t len)
{
    const uint32_t fixed = (uint32_t)sizeof(crm_enq_msg_t);
    if (len <= fixed || enq->data.buflen > len - fixed)
        return len;
    const char *fmt = reinterpret_cast<const char *>(enq + 1) + enq->data.buflen;
    uint32_t room = len - fixed - enq->data.buflen;
    const void *nul = std::memchr(fmt, '\0', room);
    if (nul == nullptr)
        return len;
    return fixed + enq->data.buflen + (uint32_t)(static_cast<const char *>(nul) - fmt) + 1;
}

zeb_status_t crmtr__gettxdst(ncf_fdb_t *p_fdb, const crm_enq_msg_t *enq, ncf_ndb_t **pri, uint32_t *pri_krid,
                             ncf_ndb_t **shd, uint32_t *shd_krid)
{
    const char *data = reinterpret_cast<const char *>(enq + 1);
    const char *fmt = data + enq->data.buflen;
#ifdef ZEB_FAULT_INJECTION
    if (crmtr__test_gettxdst != nullptr)
        return crmtr__test_gettxdst(p_fdb, data, enq->data.buflen, pri, pri_krid, shd, shd_krid, fmt);
#endif
    return rsc_gettxdst(p_fdb, data, enq->data.buflen, pri, pri_krid, shd, shd_krid, fmt[0] != '\0' ? fmt : nullptr);
}

// Every back end of the facility (a vote request in crash recovery must
// reach whoever may hold the transaction).
void crmtr__all_bes(ncf_fdb_t *p_fdb, std::vector<ncf_ndb_t *> *out)
{
#ifdef ZEB_FAULT_INJECTION
    if (crmtr__test_all_bes != nullptr) {
        ncf_ndb_t *buf[64];
        uint32_t n = std::min<uint32_t>(crmtr__test_all_bes(p_fdb, buf, 64), 64);
        out->insert(out->end(), buf, buf + n);
        return;
    }
#endif
    uint32_t n = 0;
    ncf_ndb_t **list = crm_ncf_gal_ex(p_fdb, 8, &n);
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < n && list[i] != nullptr; i++)
        out->push_back(list[i]);
    ncfzeb_FreeList(list);
}

void crmtr__add_once(std::vector<ncf_ndb_t *> *v, ncf_ndb_t *p_ndb)
{
    if (p_ndb != nullptr && std::find(v->begin(), v->end(), p_ndb) == v->end())
        v->push_back(p_ndb);
}

// This node holds a BETB of the transaction as a back end of the facility.
bool crmtr__local_node_has_betb(const crm_tr_tx_block *trtb)
{
    if (trtb->fac_id == nullptr || (trtb->fac_id->fdb_attr & ncf_fdb_at_is_be) == 0)
        return false;
    crm_be_tx_block *betb = nullptr;
    return crmbe_find_betb(trtb->tb_txdx.tx_id, &betb);
}

// A BLE of the same first ENQ in state pri_lone: the lone primary commits
// for its pair.
bool crmtr__pri_lone_also_present(crm_tr_tx_block *trtb, const crm_be_list_entry *ble)
{
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx))
        if (b != ble && b->first_enq_nr == ble->first_enq_nr && b->kr_state == crm_krs_pri_lone)
            return true;
    return false;
}

// Whether code goes to this BLE's back end.
bool crmtr__ble_takes(crm_tr_tx_block *trtb, const crm_be_list_entry *ble, uint32_t code)
{
    if (ble->be_ndbptr == nullptr)
        return false;
    if (code == crm_be_forget_from_tr)
        return true;
    bool take;
    if (ble->be_state == zeb_tx_jnl_sending)
        // In a nested transaction the front end's own participant is asked
        // to prepare by the front end, not by a vote request.
        take = !(code == crm_be_vreq_from_tr && trtb->xid_data_ptr != nullptr &&
                 CRM_KRID_KIND(ble->kr_id) == CRM_KIND_FTM);
    else if (ble->be_state == zeb_tx_jnl_voted)
        take = code != crm_be_vreq_from_tr;
    else
        take = false;
    if (take && code == crm_be_commit_from_tr && crmtr__is_pri_or_sec(ble) && crmtr__pri_lone_also_present(trtb, ble))
        take = false;
    return take;
}

// The length of a message of code from its fixed size and what follows.
uint32_t crmtr__msg_len(uint32_t code, const void *msg)
{
    uint32_t len = crm_msg_table[code].size;
    if (msg == nullptr)
        return len;
    switch (code) {
    case crm_fe_enq_from_tr:
    case crm_tr_enq_from_fe:
    case crm_tr_enq_from_be:
    case crm_be_enq_from_tr:
    case crm_fe_nodstfnd_from_tr: {
        const auto *e = static_cast<const crm_enq_msg_t *>(msg);
        const char *fmt = reinterpret_cast<const char *>(e + 1) + e->data.buflen;
        return len + e->data.buflen + (uint32_t)std::strlen(fmt) + 1;
    }
    case crm_be_vreq_from_tr: {
        const auto *v = static_cast<const crm_vreq_msg_t *>(msg);
        if (v->data.xid_formatid != -1 && v->data.xid_gtrid_len >= 0 && v->data.xid_bqual_len >= 0)
            len += std::min<uint32_t>((uint32_t)v->data.xid_gtrid_len + (uint32_t)v->data.xid_bqual_len, CRM_XID_MAX);
        return len;
    }
    default:
        return len;
    }
}

void crmtr__set_hdr(crm_tr_tx_block *trtb, crm_msg_hdr_t *h, uint32_t code)
{
    h->code = (uint8_t)code;
    h->txdx = trtb->tb_txdx;
    h->rsnsts = trtb->rsnsts;
    h->status = trtb->status;
    h->uncertain = trtb->uncertain ? 1 : 0;
}

// msg of code with its header from the TRTB, or a zeroed message of the
// code's fixed size in buf when msg is NULL; *len is set.
uint8_t *crmtr__prepare(crm_tr_tx_block *trtb, uint32_t code, void *msg, uint32_t *len,
                        crm_vreq_msg_template_t *buf)
{
    uint8_t *m = static_cast<uint8_t *>(msg);
    if (m == nullptr) {
        std::memset(buf, 0, sizeof *buf);
        m = reinterpret_cast<uint8_t *>(buf);
        *len = std::min<uint32_t>(crm_msg_table[code].size, (uint32_t)sizeof *buf);
    } else if (*len == 0) {
        *len = crmtr__msg_len(code, m);
    }
    crmtr__set_hdr(trtb, reinterpret_cast<crm_msg_hdr_t *>(m), code);
    return m;
}

void crmtr__send_list(crm_tr_tx_block *trtb, const void *msg, uint32_t len, std::vector<ncf_ndb_t *> &nodes)
{
    if (nodes.empty())
        return;
    nodes.push_back(nullptr);
    (void)crm_send_pl_query(trtb->fac_id, msg, len, nodes.data());
}

// A replayed ENQ to a secondary is followed by its primary's vote when the
// primary of the same first ENQ has voted: the secondary then knows the
// commit sequence number it must keep.
void crmtr__send_pri_vote(crm_tr_tx_block *trtb, crm_be_list_entry *sec)
{
    crm_be_list_entry *pri = nullptr;
    uint32_t ctx = 0;
    while (crm_be_list_entry *b = crmtr_next_ble(trtb, &ctx))
        if (b != sec && b->first_enq_nr == sec->first_enq_nr && b->kr_state == crm_krs_pri_act && crmtr__voted(b)) {
            pri = b;
            break;
        }
    if (pri == nullptr)
        return;
    crm_vote_msg_t v{};
    crmtr__set_hdr(trtb, &v.hdr, crm_be_pri_vote_from_tr);
    v.data.kr_id = sec->kr_id;
    v.data.first_kr_enq = sec->first_enq_nr;
    v.data.nr_kr_enqs = pri->nr_enqs;
    v.data.state = (int8_t)pri->be_state;
    v.data.commit_seq_nr = pri->commit_seq_nr;
    v.data.nr_tx_enqs = trtb->nr_tx_enqs;
    v.data.kr_state = (uint8_t)pri->kr_state;
    (void)crm_send_query_to_node(trtb->fac_id, &v, (uint32_t)sizeof v, sec->be_ndbptr);
}

bool crmtr__is_refusal(zeb_status_t sts)
{
    // Known by the code alone: the look-up may report one with another
    // severity than the message list's.
    return zeb_sts_same(sts, ZEB_STS_NODSTFND) || zeb_sts_same(sts, ZEB_STS_INVTXBUFLEN) ||
           zeb_sts_same(sts, ZEB_STS_MSGFMTTOOSHORT) || zeb_sts_same(sts, ZEB_STS_INCONSTMSGFMT) ||
           zeb_sts_same(sts, ZEB_STS_BADKSDORDERING) || zeb_sts_same(sts, ZEB_STS_UNRECOGMSGFMT);
}

// A look-up that found no server for the ENQ (step "refusal").
void crmtr__refuse(crm_tr_tx_block *trtb, const crm_enq_msg_t *enq, uint32_t len, ncf_ndb_t *p_ndb,
                   zeb_status_t sts, bool has_sec)
{
    const bool replay = enq->hdr.invocation == crm_replay;
    const uint32_t enq_nr = enq->data.enq_nr;
    if (zeb_sts_same(sts, ZEB_STS_NODSTFND))
        sts = ZEB_STS_NODSTFND;
    // In crash recovery a key that has no server now, or a partition being
    // taken over, is no fault of the transaction: the replay is asked again.
    if ((replay && sts == ZEB_STS_NODSTFND && trtb->uncertain) || (sts == ZEB_STS_KRTAKEOVR && has_sec)) {
        trtb->crp_in_prg = ZEB_TRUE;
        if (sts == ZEB_STS_NODSTFND) {
            crm_be_list_entry *first = crmtr_find_ble_for_enq(trtb, enq_nr, nullptr);
            if (first != nullptr && crmtr__voted(first) &&
                (first->kr_state == crm_krs_active || first->kr_state == crm_krs_pri_lone)) {
                ZEB_TRACE(crm__sbs, "TR: replayed ENQ %u of TX %s already voted: dropped", (unsigned)enq_nr,
                          crmtr__tid(trtb).s);
                return;
            }
        }
        trtb->deferred_replay_reqd = ZEB_TRUE;
        return;
    }
    if (sts == ZEB_STS_NODSTFND) {
        if (enq->hdr.rsnsts & CRM_SNDF_RETURN_TO_SENDER) {
            uint32_t n = crmtr__enq_len(enq, len);
            std::vector<uint8_t> back(reinterpret_cast<const uint8_t *>(enq), reinterpret_cast<const uint8_t *>(enq) + n);
            back[0] = crm_fe_nodstfnd_from_tr;
            (void)crm_send_query_to_node(trtb->fac_id, back.data(), n, p_ndb);
        }
        if (enq->hdr.rsnsts & CRM_SNDF_EXPENDABLE) {
            trtb->nodstfnds_ignored++;
            return;
        }
    }
    if (replay) {
        trtb->crp_in_prg = ZEB_TRUE;
        if (trtb->nr_tx_enqs == 0)
            trtb->nr_tx_enqs = enq_nr;
    }
    crmtr_abort_tx(trtb, sts, 0);
}

} // namespace

/* ---- BLEs ---- */

crm_be_list_entry *crmtr_create_ble(crm_tr_tx_block *trtb, ncf_ndb_t *p_ndb, uint32_t krid, uint32_t first_enq)
{
    auto *ble = static_cast<crm_be_list_entry *>(RDM_CREATE(env_sbs_crm, trtb, crm_dt_be_list_entry));
    std::memset(ble, 0, sizeof *ble);
    ble->be_ndbptr = p_ndb;
    ble->kr_id = krid;
    ble->first_enq_nr = CRM_KRID_KIND(krid) == CRM_KIND_TR_CALLOUT ? 0 : first_enq;
    ble->be_state = zeb_tx_jnl_sending;
    ble->kr_state = crm_krs_active;
    return ble;
}

crm_be_list_entry *crmtr_find_ble(crm_tr_tx_block *trtb, uint32_t krid, ncf_ndb_t *p_ndb)
{
    const uint32_t kind = CRM_KRID_KIND(krid);
    const bool any_of_kind = kind == CRM_KIND_TR_CALLOUT || kind == CRM_KIND_BE_CALLOUT;
    uint32_t ctx = 0;
    while (crm_be_list_entry *ble = crmtr_next_ble(trtb, &ctx)) {
        if (ble->be_ndbptr != p_ndb)
            continue;
        if (ble->kr_id == krid || (any_of_kind && CRM_KRID_KIND(ble->kr_id) == kind))
            return ble;
    }
    return nullptr;
}

crm_be_list_entry *crmtr_find_ble_for_enq(crm_tr_tx_block *trtb, uint32_t first_enq, ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    while (crm_be_list_entry *ble = crmtr_next_ble(trtb, &ctx))
        if (ble->first_enq_nr == first_enq && (p_ndb == nullptr || ble->be_ndbptr == p_ndb))
            return ble;
    return nullptr;
}

crm_be_list_entry *crmtr_find_unconnected_ble(crm_tr_tx_block *trtb, uint32_t first_enq, uint32_t krid)
{
    const uint32_t want = crmtr__norm_krid(krid);
    uint32_t ctx = 0;
    while (crm_be_list_entry *ble = crmtr_next_ble(trtb, &ctx))
        if (ble->be_ndbptr == nullptr && ble->first_enq_nr == first_enq && crmtr__norm_krid(ble->kr_id) == want)
            return ble;
    return nullptr;
}

/* ---- sending ---- */

void crmtr_msg_to_bes(crm_tr_tx_block *trtb, uint32_t code, void *msg, uint32_t len)
{
    if (code >= CRM_MSG_CODE_COUNT) {
        crm_anomaly("TR: message code %u to back ends", (unsigned)code);
        return;
    }
    crm_vreq_msg_template_t buf;
    uint8_t *m = crmtr__prepare(trtb, code, msg, &len, &buf);
    std::vector<ncf_ndb_t *> to;
    ncf_fdb_t *p_fdb = trtb->fac_id;
    if (code == crm_be_vreq_from_tr && trtb->crp_in_prg) {
        // After a failure nobody knows which back ends saw the transaction.
        crmtr__all_bes(p_fdb, &to);
        if (p_fdb != nullptr && (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) && crmtr__callout_wanted(p_fdb) &&
            (p_fdb->fdb_attr & ncf_fdb_at_is_be) == 0)
            crmtr__add_once(&to, ncf_get_own_ndb());
    } else {
        uint32_t ctx = 0;
        while (crm_be_list_entry *ble = crmtr_next_ble(trtb, &ctx))
            if (crmtr__ble_takes(trtb, ble, code))
                crmtr__add_once(&to, ble->be_ndbptr);
        if (to.empty() && (code == crm_be_forget_from_tr || code == crm_be_abort_from_tr) &&
            crmtr__local_node_has_betb(trtb))
            crmtr__add_once(&to, ncf_get_own_ndb());
    }
    ZEB_TRACE(crm__sbs, "TR: %s to %u back ends for TX %s", crm_msg_table[code].name, (unsigned)to.size(),
              crmtr__tid(trtb).s);
    crmtr__send_list(trtb, m, len, to);
    if ((code == crm_be_abort_from_tr || code == crm_be_forget_from_tr) && crmtr_abort_reaches_all(trtb)) {
        // The back ends without a BLE may hold it all the same (a key range
        // lost with its last server took the BLE, not the back end's
        // block): they hear it too, marked as recovery's, so that one that
        // never had it lets it pass without counting a fault.
        std::vector<ncf_ndb_t *> rest;
        std::vector<ncf_ndb_t *> all;
        crmtr_add_all_bes(trtb, &all);
        for (ncf_ndb_t *n : all)
            if (std::find(to.begin(), to.end(), n) == to.end())
                crmtr__add_once(&rest, n);
        reinterpret_cast<crm_msg_hdr_t *>(m)->invocation = crm_recovery;
        crmtr__send_list(trtb, m, len, rest);
    }
}

bool crmtr_abort_reaches_all(const crm_tr_tx_block *trtb)
{
    return trtb->state == crm_rts_abort && trtb->crp_in_prg && !trtb->uncertain;
}

void crmtr_add_all_bes(crm_tr_tx_block *trtb, std::vector<ncf_ndb_t *> *out)
{
    std::vector<ncf_ndb_t *> all;
    crmtr__all_bes(trtb->fac_id, &all);
    for (ncf_ndb_t *n : all)
        if (n != ncf_get_own_ndb() || crmtr__local_node_has_betb(trtb))
            crmtr__add_once(out, n);
}

void crmtr_msg_to_ble(crm_tr_tx_block *trtb, crm_be_list_entry *ble, uint32_t code, void *msg, uint32_t len)
{
    if (code >= CRM_MSG_CODE_COUNT || ble == nullptr || ble->be_ndbptr == nullptr)
        return;
    crm_vreq_msg_template_t buf;
    uint8_t *m = crmtr__prepare(trtb, code, msg, &len, &buf);
    (void)crm_send_query_to_node(trtb->fac_id, m, len, ble->be_ndbptr);
}

void crmtr_msg_to_fe(crm_tr_tx_block *trtb, uint32_t code)
{
    crm_msg_hdr_t h{};
    crmtr__set_hdr(trtb, &h, code);
    if ((code == crm_fe_abort_from_tr || code == crm_fe_commit_from_tr) && trtb->fe_ndbptr != nullptr &&
        trtb->fe_notified != crm_tfn_received)
        trtb->fe_notified = crm_tfn_sent;
    if (trtb->fe_ndbptr == nullptr) {
        ZEB_TRACE(crm__sbs, "TR: %s for TX %s: no front end", crm_msg_table[code % CRM_MSG_CODE_COUNT].name,
                  crmtr__tid(trtb).s);
        return;
    }
    (void)crm_send_query_to_node(trtb->fac_id, &h, (uint32_t)sizeof h, trtb->fe_ndbptr);
}

int crmtr__send_enq_to_be(crm_tr_tx_block *trtb, const crm_enq_msg_t *enq, uint32_t len, uint32_t krid,
                          ncf_ndb_t *p_ndb, int open, ncf_ndb_t *sec, zeb_status_t look_sts)
{
    if (p_ndb == nullptr)
        return open;
    const bool replay = enq->hdr.invocation == crm_replay;
    const uint32_t enq_nr = enq->data.enq_nr;
    const bool callout = CRM_KRID_KIND(krid) == CRM_KIND_TR_CALLOUT;
    crm_be_list_entry *ble = crmtr_find_ble(trtb, krid, p_ndb);
    if (ble == nullptr && replay)
        ble = crmtr_find_unconnected_ble(trtb, enq_nr, krid);
    auto role = [&](crm_be_list_entry *b) {
        if (sec != nullptr && !callout)
            b->kr_state = p_ndb == sec ? crm_krs_sec_act : crm_krs_pri_act;
    };
    if (ble == nullptr) {
        if (!open) {
            // The destination missed the ENQs before this one.
        } else if (look_sts == ZEB_STS_KRTAKEOVR && enq_nr != 1) {
            // A partition taken over mid-transaction: the new primary has
            // none of the earlier ENQs.  A replay brings them; its BLE waits.
            if (replay)
                role(crmtr_create_ble(trtb, p_ndb, krid, enq_nr));
        } else {
            ble = crmtr_create_ble(trtb, p_ndb, krid, enq_nr);
            role(ble);
        }
    } else {
        if (ble->be_ndbptr == nullptr) {
            ble->be_ndbptr = p_ndb;
            ble->be_state = zeb_tx_jnl_sending;
        }
        if (ble->kr_state == crm_krs_active)
            role(ble);
    }
    if (ble == nullptr) {
        ZEB_TRACE(crm__sbs, "TR: ENQ %u of TX %s: KR x%08x on %s missed earlier ENQs, replay", (unsigned)enq_nr,
                  crmtr__tid(trtb).s, (unsigned)krid, crm_ndb_name(p_ndb));
        crmtr_request_replay(trtb);
        return open;
    }
    const int result = ble->first_enq_nr == enq_nr ? 1 : 0;
    if (ble->first_enq_nr > enq_nr) {
        crmtr_abort_tx(trtb, ZEB_STS_NODSTFND, 0);
        return result;
    }
    if (crmtr__is_pri_or_sec(ble) && crmtr__voted(ble) && sec == nullptr)
        trtb->deferred_replay_reqd = ZEB_TRUE;
    ble->be_requested_replay = ZEB_FALSE;
    uint32_t n = crmtr__enq_len(enq, len);
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t *>(enq), reinterpret_cast<const uint8_t *>(enq) + n);
    auto *e = reinterpret_cast<crm_enq_msg_t *>(out.data());
    e->hdr.code = crm_be_enq_from_tr;
    e->data.kr_id = krid;
    e->data.first_kr_enq = ble->first_enq_nr;
    (void)crm_send_query_to_node(trtb->fac_id, out.data(), n, p_ndb);
    if (replay && ble->kr_state == crm_krs_sec_act)
        crmtr__send_pri_vote(trtb, ble);
    return result;
}

/* ---- messages from the front end and the back ends ---- */

void crmtr_enq_from_fe(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    const uint32_t enq_nr = msg->data.enq_nr;
    const bool replay = msg->hdr.invocation == crm_replay;
    if (enq_nr == 0) {
        crm_anomaly("TR: ENQ number 0 for TX %s from the front end", crmtr__tid(msg->hdr.txdx).s);
        return;
    }
    crm_tr_tx_block *trtb = nullptr;
    bool had_fe = true;
    if (enq_nr == 1) {
        p_fdb->fdb_cn_crmrt_tx_rq_starts++;
        (void)crmtr_create_trtb(p_fdb, &trtb, &msg->hdr.txdx);
        had_fe = trtb->fe_ndbptr != nullptr;
        trtb->fe_ndbptr = p_ndb;
        trtb->nodstfnds_ignored = 0;
        if (trtb->replay_reqd && trtb->delete_trtb) {
            // Kept after its forget for this replay: a commit is told again.
            if (trtb->state == crm_rts_commit) {
                crmtr_msg_to_fe(trtb, crm_fe_commit_from_tr);
                crmtr_forget_tx(trtb);
                return;
            }
        } else {
            if (msg->data.first_kr_enq != crmtr__no_first_kr_enq && trtb->timeout == crmtr__no_timeout &&
                trtb->state == crm_rts_enqing) {
                trtb->timeout = msg->data.first_kr_enq;
                if (trtb->timeout != 0) {
                    // The transaction id, looked up when the timer fires:
                    // the event never carries an address to write through.
                    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_TR_TX_TIMEOUT, trtb->tb_txdx.tx_id,
                                        (uint32_t)sizeof trtb->tb_txdx.tx_id, trtb->timeout, &trtb->timeout_id);
                }
            }
            if (msg->hdr.uncertain)
                trtb->uncertain = ZEB_TRUE;
            trtb->replay_reqd = ZEB_FALSE;
        }
    } else if (!crmtr_find_trtb(msg->hdr.txdx.tx_id, &trtb)) {
        ZEB_TRACE(crm__sbs, "TR: ENQ %u of unknown TX %s dropped", (unsigned)enq_nr, crmtr__tid(msg->hdr.txdx).s);
        return;
    }

    if (replay) {
        trtb->replay_reqd = ZEB_FALSE;
        trtb->replay_recv_count++;
        if (trtb->fe_ndbptr == nullptr || !had_fe) {
            trtb->fe_ndbptr = p_ndb;
            trtb->forget_wait_secs = 0;
            if (trtb->state == crm_rts_commit)
                crmtr_msg_to_fe(trtb, crm_fe_commit_from_tr);
            else if (trtb->state == crm_rts_abort)
                crmtr_msg_to_fe(trtb, crm_fe_abort_from_tr);
            else if (msg->hdr.uncertain)
                trtb->uncertain = ZEB_TRUE;
        }
    }
    if (trtb->state == crm_rts_commit || trtb->state == crm_rts_abort) {
        ZEB_TRACE(crm__sbs, "TR: ENQ %u of TX %s in state %u dropped", (unsigned)enq_nr, crmtr__tid(trtb).s,
                  (unsigned)trtb->state);
        return;
    }

    p_fdb->fdb_cn_crmrt_tx_rq_enqs++;
    ncf_ndb_t *pri = nullptr;
    ncf_ndb_t *shd = nullptr;
    uint32_t pri_krid = 0;
    uint32_t shd_krid = 0;
    zeb_status_t sts = crmtr__gettxdst(p_fdb, msg, &pri, &pri_krid, &shd, &shd_krid);
    trtb->gettxdst_sts = sts;

    if (sts == ZEB_STS_KRCATCHUP) {
        shd = nullptr;
    } else if (sts == ZEB_STS_KRTAKEOVR && shd != nullptr) {
        crmtr__refuse(trtb, msg, len, p_ndb, sts, true);
        return;
    } else if (sts == ZEB_STS_KRRVYINPRG) {
        trtb->deferred_replay_reqd = ZEB_TRUE;
        if (crm_g.noreplay_on_recovery)
            crmtr_abort_tx(trtb, ZEB_STS_ABORT, 0);
    } else if (crmtr__is_refusal(sts)) {
        crmtr__refuse(trtb, msg, len, p_ndb, sts, shd != nullptr);
        return;
    }

    // Route.  A pending replay will bring this ENQ again.
    if (trtb->replay_reqd || trtb->deferred_replay_reqd)
        return;
    if (pri == nullptr) {
        // A look-up that lets the ENQ through without naming a server: the
        // client must not wait for a reply that cannot come.
        crm_anomaly("TR: look-up status %d for TX %s named no primary", (int)sts, crmtr__tid(trtb).s);
        crmtr_abort_tx(trtb, zeb_sts_ok(sts) ? ZEB_STS_NODSTFND : sts, 0);
        return;
    }
    int open = crmtr__send_enq_to_be(trtb, msg, len, pri_krid, pri, 1, shd, sts);
    if (trtb->state != crm_rts_enqing && trtb->state != crm_rts_voting)
        return;
    if (shd != nullptr) {
        open = crmtr__send_enq_to_be(trtb, msg, len, shd_krid, shd, open, shd, sts);
        if (trtb->state != crm_rts_enqing && trtb->state != crm_rts_voting)
            return;
    }
    if (crmtr__callout_wanted(p_fdb)) {
        crm_kr_block *krb = nullptr;
        if (crmbe_find_krb(CRM_KRID_TR_CALLOUT, p_fdb, &krb) && ncf_get_own_ndb() != nullptr)
            (void)crmtr__send_enq_to_be(trtb, msg, len, CRM_KRID_TR_CALLOUT, ncf_get_own_ndb(), open, nullptr, sts);
        else
            crmtr_abort_tx(trtb, ZEB_STS_REQCALLUN, 0);
    }
}

void crmtr_enq_from_be(ncf_fdb_t *, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    crm_tr_tx_block *trtb = nullptr;
    if (!crmtr_find_trtb(msg->hdr.txdx.tx_id, &trtb)) {
        ZEB_TRACE(crm__sbs, "TR: reply for unknown TX %s dropped", crmtr__tid(msg->hdr.txdx).s);
        return;
    }
    trtb->reply_count++;
    uint32_t n = crmtr__enq_len(msg, len);
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t *>(msg), reinterpret_cast<const uint8_t *>(msg) + n);
    auto *e = reinterpret_cast<crm_enq_msg_t *>(out.data());
    e->hdr.code = crm_fe_enq_from_tr;
    if (p_ndb != nullptr && p_ndb->ndb_vers < crmtr__vers_compressed_reply)
        e->hdr.invocation = 0;
    if (trtb->fe_ndbptr == nullptr) {
        ZEB_TRACE(crm__sbs, "TR: reply for TX %s: no front end", crmtr__tid(trtb).s);
        return;
    }
    (void)crm_send_query_to_node(trtb->fac_id, out.data(), n, trtb->fe_ndbptr);
}

/* ---- aborts ---- */

void crmtr_abort_tx(crm_tr_tx_block *trtb, zeb_status_t sts, int no_fe)
{
    if (trtb->state == crm_rts_commit) {
        // The outcome is decided: an abort now (a late refusal, a crossed
        // message) must not turn it round.
        crm_anomaly("TR: abort (status %d) of committed TX %s", (int)sts, crmtr__tid(trtb).s);
        return;
    }
    if (trtb->fac_id != nullptr)
        trtb->fac_id->fdb_cn_crmrt_tx_rejects++;
    trtb->state = crm_rts_abort;
    trtb->forget_wait_secs = 0;
    trtb->status = sts;
    if (!no_fe)
        crmtr_msg_to_fe(trtb, crm_fe_abort_from_tr);
    crmtr_msg_to_bes(trtb, crm_be_abort_from_tr, nullptr, 0);
}

void crmtr_abort_from_fe(ncf_fdb_t *, const crm_msg_hdr_t *msg, ncf_ndb_t *)
{
    crm_tr_tx_block *trtb = nullptr;
    if (!crmtr_find_trtb(msg->txdx.tx_id, &trtb)) {
        ZEB_TRACE(crm__sbs, "TR: abort of unknown TX %s ignored", crmtr__tid(msg->txdx).s);
        return;
    }
    if (trtb->state == crm_rts_abort || trtb->state == crm_rts_commit)
        return;
    if (trtb->uncertain &&
        (msg->status == ZEB_STS_REPLYDIFF || msg->status == ZEB_STS_TXTIMOUT || msg->status == ZEB_STS_FELINLOS)) {
        ZEB_TRACE(crm__sbs, "TR: abort %d of uncertain TX %s ignored", (int)msg->status, crmtr__tid(trtb).s);
        return;
    }
    if (trtb->state == crm_rts_voting) {
        // The back ends decide: their abort votes end the transaction.
        const uint32_t rsnsts = trtb->rsnsts;
        const int32_t status = trtb->status;
        trtb->rsnsts = msg->rsnsts;
        trtb->status = msg->status;
        crmtr_msg_to_bes(trtb, crm_be_abort_from_tr, nullptr, 0);
        trtb->rsnsts = rsnsts;
        trtb->status = status;
        return;
    }
    trtb->rsnsts |= msg->rsnsts;
    crmtr_abort_tx(trtb, msg->status, 1);
}

void crmtr_settx_abort_from_be(ncf_fdb_t *, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb)
{
    crm_tr_tx_block *trtb = nullptr;
    if (!crmtr_find_trtb(msg->txdx.tx_id, &trtb)) {
        if (crmtr__settx_log_allowed())
            (void)ERR_LOG(ZEB_STS_SETABORTNFOUND, crmtr__tid(msg->txdx).s);
        else
            ZEB_TRACE(crm__sbs, "TR: SET TRAN abort of unknown TX %s (%u not logged)", crmtr__tid(msg->txdx).s,
                      (unsigned)crmtr__settx_suppressed);
        return;
    }
    switch (trtb->state) {
    case crm_rts_abort:
    case crm_rts_commit:
        if (crmtr__settx_log_allowed())
            (void)ERR_LOG(ZEB_STS_SETABORTIGNORED, crmtr__tid(trtb).s,
                          trtb->state == crm_rts_abort ? "abort" : "commit");
        else
            ZEB_TRACE(crm__sbs, "TR: SET TRAN abort of TX %s in state %u ignored (%u not logged)", crmtr__tid(trtb).s,
                      (unsigned)trtb->state, (unsigned)crmtr__settx_suppressed);
        return;
    case crm_rts_voting:
        trtb->rsnsts |= msg->rsnsts;
        crmtr_abort_tx(trtb, msg->status, 0);
        return;
    default:
        // A back end votes only after the vote request, so a transaction
        // still taking ENQs cannot be in SET TRANSACTION there: a crossed
        // or forged message, left alone.
        crm_anomaly(" TR %s still in ENQing state for TX %s",
                    crm_ndb_name(p_ndb), crmtr__tid(trtb).s);
        return;
    }
}

/* ---- forget, nodes ---- */

void crmtr_forget_tx(crm_tr_tx_block *trtb)
{
    crmtr_msg_to_bes(trtb, crm_be_forget_from_tr, nullptr, 0);
    crmtr_delete_trtb(trtb);
}

void crm_hdl_deleted_ndb(ncf_ndb_t *p_ndb)
{
    if (p_ndb == nullptr)
        return;
    uint32_t ctx = 0;
    while (auto *trtb = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx))) {
        if (trtb->fe_ndbptr == p_ndb)
            trtb->fe_ndbptr = nullptr;
        // A back end's link goes before its node block; should a BLE still
        // hold the node it must not keep the address either.
        uint32_t bctx = 0;
        while (crm_be_list_entry *ble = crmtr_next_ble(trtb, &bctx))
            if (ble->be_ndbptr == p_ndb)
                ble->be_ndbptr = nullptr;
    }
}

#ifdef ZEB_FAULT_INJECTION
void crmtr_test_set_gettxdst(crmtr_test_gettxdst_t fn)
{
    crmtr__test_gettxdst = fn;
}
void crmtr_test_set_all_bes(crmtr_test_all_bes_t fn)
{
    crmtr__test_all_bes = fn;
}
#endif
