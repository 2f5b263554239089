// Flow-control credits, ACP side: link credits toward peer nodes per
// facility and direction, the requests and grants between ACPs (dispatch
// code 6), and the grants to the node's applications (API event 23).
// Everything here runs in the ACP's event loop: listeners, query handlers
// and the flow-check timer; nothing takes a lock.
//
// The records are this file's own containers, keyed by handles (fdb_id,
// the node block's sequence number) rather than hung under the node and
// facility blocks: a node block is deleted on its own schedule, and a
// record that only names it by handle never follows a stale pointer.
#include "fct/fct_int.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "knl/ipc.h"
#include "knl/knl.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "rsc/rsc.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>
#include <vector>

namespace {

// Settings, read by fct_startup.
int32_t fct__req_bytes = 10000;
int32_t fct__grant_acp = 20000;
int32_t fct__moan_secs = 30;
int32_t fct__min_free_jnl = 200000;

using fct__key_t = std::tuple<uint32_t, uint32_t, uint32_t>; // fdb_id, direction, node sequence
std::map<fct__key_t, fct_link_credit_t> fct__links;
std::vector<fct_link_credit_req_t> fct__peer_reqs;
std::vector<fct_app_credit_req_t> fct__app_reqs;

qrm_qcr_t *fct__query_ctx;
bool fct__started;
bool fct__flow_check_running;
bool fct__flowjnl_said;
bool fct__flowmem_said;
bool fct__flowrange_said;
uint32_t fct__addr_hint = 2;
uint32_t fct__bad_msgs; // peer or application messages refused
fct_free_jnl_bytes_fn_t fct__free_jnl_hook;

#ifdef ZEB_FAULT_INJECTION
int64_t fct__test_free_jnl = -1;
int fct__test_queues_full;
#endif

bool fct__dir_valid(uint32_t dir)
{
    return dir >= fct_fctl_fe_to_tr && dir <= fct_fctl_brd_tr_to_fe;
}

// count_event's kinds.
enum fct__kind_t : uint32_t {
    fct__k_used = 0,
    fct__k_avl = 1,
    fct__k_wait = 2,
    fct__k_reqs_sent = 3,
    fct__k_grants_sent = 4,
    fct__k_reqs_rcvd = 5,
    fct__k_rcvd = 6,
};

// The eight counters of a direction in the facility block.
struct fct__fdb_ctrs_t {
    uint32_t *used, *rcvd;
    int32_t *avl;
    uint32_t *wait, *reqs_sent, *grants_sent, *reqs_rcvd, *grants_rcvd;
};
#define FCT__CTRS(d)                                                                                         \
    fct__fdb_ctrs_t{&f->fdb_cn_fct_##d##_credit_used, &f->fdb_cn_fct_##d##_credit_rcvd,                     \
                    &f->fdb_cn_fct_##d##_credit_avl,  &f->fdb_cn_fct_##d##_wait_secs,                       \
                    &f->fdb_cn_fct_##d##_reqs_sent,   &f->fdb_cn_fct_##d##_grants_sent,                     \
                    &f->fdb_cn_fct_##d##_reqs_rcvd,   &f->fdb_cn_fct_##d##_grants_rcvd}

bool fct__fdb_ctrs(ncf_fdb_t *f, uint32_t dir, fct__fdb_ctrs_t *out)
{
    switch (dir) {
    case fct_fctl_fe_to_tr: *out = FCT__CTRS(fe_to_tr); return true;
    case fct_fctl_tr_to_fe: *out = FCT__CTRS(tr_to_fe); return true;
    case fct_fctl_tr_to_be: *out = FCT__CTRS(tr_to_be); return true;
    case fct_fctl_be_to_tr: *out = FCT__CTRS(be_to_tr); return true;
    case fct_fctl_brd_fe_to_tr: *out = FCT__CTRS(brd_fe_to_tr); return true;
    case fct_fctl_brd_tr_to_be: *out = FCT__CTRS(brd_tr_to_be); return true;
    case fct_fctl_brd_be_to_tr: *out = FCT__CTRS(brd_be_to_tr); return true;
    case fct_fctl_brd_tr_to_fe: *out = FCT__CTRS(brd_tr_to_fe); return true;
    default: return false;
    }
}

void fct__count_event(uint32_t dir, ncf_fdb_t *p_fdb, int32_t amount, fct__kind_t kind, ncf_ndb_t *p_ndb)
{
    fct__fdb_ctrs_t c;
    if (p_fdb == nullptr || !fct__fdb_ctrs(p_fdb, dir, &c)) {
        // Every caller checked the direction; a bad one here is our bug,
        // traced rather than fatal.
        ZEB_TRACE(env_sbs_fct, "FCT:2:case selector: %u", (unsigned)dir);
        return;
    }
    uint32_t u = (uint32_t)amount;
    switch (kind) {
    case fct__k_used:
        *c.used += u;
        if (p_ndb)
            p_ndb->ndb_cn_fct_credit_used += u;
        break;
    case fct__k_avl: *c.avl = amount; break;
    case fct__k_wait:
        *c.wait += u;
        if (p_ndb)
            p_ndb->ndb_cn_fct_credit_wait_secs += u;
        break;
    case fct__k_reqs_sent:
        *c.reqs_sent += u;
        if (p_ndb)
            p_ndb->ndb_cn_fct_credit_reqs_sent += u;
        break;
    case fct__k_grants_sent:
        *c.grants_sent += u;
        if (p_ndb)
            p_ndb->ndb_cn_fct_credit_grants_sent += u;
        break;
    case fct__k_reqs_rcvd:
        *c.reqs_rcvd += u;
        if (p_ndb)
            p_ndb->ndb_cn_fct_credit_reqs_rcvd += u;
        break;
    case fct__k_rcvd:
        *c.rcvd += u;
        *c.grants_rcvd += 1;
        if (p_ndb) {
            p_ndb->ndb_cn_fct_credit_rcvd += u;
            p_ndb->ndb_cn_fct_credit_grants_rcvd += 1;
        }
        break;
    }
}

// Operator messages built as text go out with the kernel's plain-text
// status; the last system error survives the write.
void fct__log_text(const char *text)
{
    int e = knl_get_errno();
    ERR_LOG(KNL_STS_SYSTEM, text);
    knl_set_errno(e);
}

void fct__start_flow_check();

// ---- destinations and link credits ------------------------------------------------

uint32_t fct__dir_selection(uint32_t dir)
{
    switch (dir) {
    case fct_fctl_fe_to_tr:
    case fct_fctl_brd_fe_to_tr: return NCF_SEL_FE_CURRENT;
    case fct_fctl_tr_to_fe:
    case fct_fctl_brd_tr_to_fe: return NCF_SEL_TR_FES;
    case fct_fctl_tr_to_be:
    case fct_fctl_brd_tr_to_be: return NCF_SEL_TR_BES;
    case fct_fctl_be_to_tr:
    case fct_fctl_brd_be_to_tr: return NCF_SEL_BE_ROUTERS;
    default: return 0;
    }
}

// The facility's nodes that traffic of the direction goes to, seen from
// this node; a router that calls out to itself (and is no back end) counts
// itself once more toward back ends and routers.
std::vector<ncf_ndb_t *> fct__destinations(ncf_fdb_t *p_fdb, uint32_t dir)
{
    std::vector<ncf_ndb_t *> out;
    uint32_t sel = fct__dir_selection(dir);
    if (sel == 0)
        return out;
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(env_sbs_fct, p_fdb, NCF_KIND_CONNECTED, sel, fct__addr_hint, &list, &n);
    if (list != nullptr) {
        for (uint32_t i = 0; list[i] != nullptr; i++)
            out.push_back(list[i]);
        ncf_free_address_list(env_sbs_fct, list);
    }
    if (out.size() > fct__addr_hint)
        fct__addr_hint = (uint32_t)out.size();
    if ((sel == NCF_SEL_BE_ROUTERS || sel == NCF_SEL_TR_BES) && (p_fdb->fdb_attr & ncf_fdb_at_tr_call_out) &&
        !(p_fdb->fdb_attr & ncf_fdb_at_is_be))
        if (ncf_ndb_t *own = ncf_get_own_ndb())
            out.push_back(own);
    return out;
}

fct_link_credit_t *fct__get_link_credit(uint32_t dir, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    fct__key_t key{p_fdb->fdb_id, dir, p_ndb->ndb_sequence};
    auto it = fct__links.find(key);
    if (it != fct__links.end()) {
        it->second.dst_ndbptr = p_ndb;
        return &it->second;
    }
    fct__start_flow_check();
    fct_link_credit_t lc{};
    lc.fdbptr = p_fdb;
    lc.msg_dir = dir;
    lc.dst_ndbptr = p_ndb;
    lc.avail_credit = fct__grant_acp;
    lc.fdb_id = p_fdb->fdb_id;
    lc.ndb_sequence = p_ndb->ndb_sequence;
    p_fdb->fdb_cn_fct_nr_fac_link_blocks++;
    return &fct__links.emplace(key, lc).first->second;
}

// The node block a record names, if it still exists.
ncf_ndb_t *fct__ndb_of(uint32_t sequence)
{
    return ncf_find_ndb_by_sequence(sequence);
}

// ---- byte order of the direction word ---------------------------------------------

bool fct__swapped(const ncf_ndb_t *p_ndb)
{
    const ncf_ndb_t *own = ncf_get_own_ndb();
    uint32_t mine = own != nullptr ? (own->ndb_attr & ncf_ndb_at_bendian) : 0;
    return (p_ndb->ndb_attr & ncf_ndb_at_bendian) != mine;
}

uint32_t fct__to_wire(const ncf_ndb_t *p_ndb, uint32_t dir)
{
    if (p_ndb->ndb_vers >= FCT_NETORDER_MIN_VERS)
        return knl_htonl(dir);
    return fct__swapped(p_ndb) ? ddc_swap32(dir) : dir;
}

uint32_t fct__from_wire(const ncf_ndb_t *p_ndb, uint32_t word)
{
    if (p_ndb->ndb_vers >= FCT_NETORDER_MIN_VERS)
        return knl_ntohl(word);
    return fct__swapped(p_ndb) ? ddc_swap32(word) : word;
}

// ---- credit between ACPs ------------------------------------------------------------

void fct__check_links_and_grant(uint32_t dir, ncf_fdb_t *p_fdb);
void fct__request_link_credit(fct_link_credit_t *lc);

void fct__send_qry(fct_link_credit_t *lc)
{
    ncf_ndb_t *one[2] = {lc->dst_ndbptr, nullptr};
    fct_credit_req_msg_t m{fct__to_wire(lc->dst_ndbptr, lc->msg_dir)};
    // The facility travels as its id: the answer may come after the
    // facility block is gone.
    (void)qrm_query(fct__query_ctx, one, &m, sizeof m, reinterpret_cast<void *>((uintptr_t)lc->fdb_id), lc->fdbptr,
                    nullptr, nullptr);
}

void fct__request_link_credit(fct_link_credit_t *lc)
{
    if (lc->msg_dir == fct_fctl_brd_tr_to_fe && lc->dst_ndbptr->ndb_vers < FCT_NETORDER_MIN_VERS) {
        // Such front ends never answer a request: the credit is added here,
        // once per request (not again until the next charge or flow check,
        // so a grant size of 0 cannot loop).
        lc->avail_credit += fct__grant_acp;
        fct__count_event(lc->msg_dir, lc->fdbptr, fct__grant_acp, fct__k_rcvd, lc->dst_ndbptr);
        return;
    }
    lc->grant_wait_secs = 1;
    fct__count_event(lc->msg_dir, lc->fdbptr, 1, fct__k_reqs_sent, lc->dst_ndbptr);
    if (fct__query_ctx != nullptr)
        fct__send_qry(lc);
}

void fct__add_link_credit(fct_link_credit_t *lc, int32_t bytes)
{
    int64_t v = (int64_t)lc->avail_credit + bytes;
    lc->avail_credit = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
    if (lc->avail_credit < fct__req_bytes && lc->grant_wait_secs == 0)
        fct__request_link_credit(lc);
    if (bytes >= 0)
        fct__check_links_and_grant(lc->msg_dir, lc->fdbptr);
}

// An outstanding request that will never be answered (error answer,
// facility down) counts as granted, so no sender waits on a dead link.
void fct__settle_pending_request(fct_link_credit_t *lc, bool may_ask_again)
{
    if (lc->grant_wait_secs == 0)
        return;
    lc->grant_wait_secs = 0;
    fct__count_event(lc->msg_dir, lc->fdbptr, fct__grant_acp, fct__k_rcvd, lc->dst_ndbptr);
    int64_t v = (int64_t)lc->avail_credit + fct__grant_acp;
    lc->avail_credit = v > INT32_MAX ? INT32_MAX : (int32_t)v;
    if (may_ask_again && lc->avail_credit < fct__req_bytes)
        fct__request_link_credit(lc);
    fct__check_links_and_grant(lc->msg_dir, lc->fdbptr);
}

int32_t fct__dir_credit_available(ncf_fdb_t *p_fdb, uint32_t dir)
{
    std::vector<ncf_ndb_t *> dst = fct__destinations(p_fdb, dir);
    int64_t sum = 0;
    bool relief = dir == fct_fctl_tr_to_fe || dir == fct_fctl_tr_to_be || dir == fct_fctl_brd_tr_to_be ||
                  dir == fct_fctl_brd_tr_to_fe;
    for (ncf_ndb_t *p_ndb : dst) {
        fct_link_credit_t *lc = fct__get_link_credit(dir, p_ndb, p_fdb);
        int32_t c = lc->avail_credit;
        // A small overdraft that a grant is just answering does not hold
        // back the traffic behind it.
        if (relief && c < 0 && c >= -64000 && lc->grant_wait_secs < 3)
            continue;
        if (!fct__flowrange_said && (sum > 2137483647 || sum < -2137483648LL || c > 10000000 || c < -10000000)) {
            fct__flowrange_said = true;
            char text[200];
            std::snprintf(text, sizeof text, "FCT-I-FLOWRANGE, flow control range, first time alert (%" PRId64 "+=%d) %s:%u %s",
                          sum, (int)c, __FILE__, (unsigned)__LINE__, __func__);
            fct__log_text(text);
        }
        sum += c;
    }
    int32_t s = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : (int32_t)sum;
    fct__count_event(dir, p_fdb, s, fct__k_avl, nullptr);
    return s;
}

void fct__grant_link_requests(ncf_fdb_t *p_fdb, uint32_t dir)
{
    // Taken out first: answering may not re-enter, but the vector must not
    // change under the loop whatever the answer does.
    std::vector<fct_link_credit_req_t> grant;
    for (size_t i = 0; i < fct__peer_reqs.size();) {
        if (fct__peer_reqs[i].fdbptr == p_fdb && fct__peer_reqs[i].msg_dir == dir) {
            grant.push_back(fct__peer_reqs[i]);
            fct__peer_reqs.erase(fct__peer_reqs.begin() + (ptrdiff_t)i);
            if (p_fdb->fdb_cn_fct_nr_crd_req_q_entries)
                p_fdb->fdb_cn_fct_nr_crd_req_q_entries--;
        } else {
            i++;
        }
    }
    for (fct_link_credit_req_t &r : grant) {
        ncf_ndb_t *p_ndb = fct__ndb_of(r.ndb_sequence);
        fct__count_event(dir, p_fdb, 1, fct__k_grants_sent, p_ndb);
        if (p_ndb == nullptr) {
            ZEB_TRACE(env_sbs_fct, "grant of direction %u: asking node gone", (unsigned)dir);
            continue;
        }
        fct_credit_grant_msg_t m{fct__to_wire(p_ndb, dir)};
        zeb_status_t sts = qrm_respond(&r.rsp_id, &m, sizeof m, nullptr, nullptr, nullptr);
        if (zeb_sts_failed(sts))
            ZEB_TRACE(env_sbs_fct, "grant of direction %u to %s not sent: %08X", (unsigned)dir, p_ndb->ndb_name,
                      (unsigned)sts);
    }
}

void fct__grant_app_requests(ncf_fdb_t *p_fdb, uint32_t dir)
{
    std::vector<fct_app_credit_req_t> grant;
    for (size_t i = 0; i < fct__app_reqs.size();) {
        if (fct__app_reqs[i].fdbptr == p_fdb && fct__app_reqs[i].msg_dir == dir) {
            grant.push_back(fct__app_reqs[i]);
            fct__app_reqs.erase(fct__app_reqs.begin() + (ptrdiff_t)i);
        } else {
            i++;
        }
    }
    for (const fct_app_credit_req_t &r : grant) {
        uint32_t word = dir;
        uint32_t client = (dir == fct_fctl_be_to_tr || dir == fct_fctl_brd_be_to_tr) ? 0 : 1;
        // The delivery layer never blocks: a full link is its business.
        (void)brm_create_channel_event(p_fdb, r.channel, r.ipchdl, 0, client, &word, sizeof word, FCT_MT_CREDIT);
    }
}

void fct__check_links_and_grant(uint32_t dir, ncf_fdb_t *p_fdb)
{
    if (!fct__dir_valid(dir)) {
        ZEB_TRACE(env_sbs_fct, "FCT:11:case selector: %u", (unsigned)dir);
        return;
    }
    if (fct__dir_credit_available(p_fdb, dir) < 0)
        return;
    // A router passes credit regained onward back upstream; the first hop
    // from the applications releases the applications.
    switch (dir) {
    case fct_fctl_tr_to_fe: fct__grant_link_requests(p_fdb, fct_fctl_be_to_tr); break;
    case fct_fctl_tr_to_be: fct__grant_link_requests(p_fdb, fct_fctl_fe_to_tr); break;
    case fct_fctl_brd_tr_to_be: fct__grant_link_requests(p_fdb, fct_fctl_brd_fe_to_tr); break;
    case fct_fctl_brd_tr_to_fe: fct__grant_link_requests(p_fdb, fct_fctl_brd_be_to_tr); break;
    default: fct__grant_app_requests(p_fdb, dir); break;
    }
}

uint32_t fct__free_jnl_bytes()
{
#ifdef ZEB_FAULT_INJECTION
    if (fct__test_free_jnl >= 0)
        return (uint32_t)fct__test_free_jnl;
#endif
    return fct__free_jnl_hook != nullptr ? fct__free_jnl_hook() : 0;
}

// Whether the facility's application wait queues of one kind are over
// their limit (the delivery layer keeps the queues and marks the process
// whose queue is the fullest).
bool fct__queues_full(ncf_fdb_t *p_fdb, bool server)
{
#ifdef ZEB_FAULT_INJECTION
    if (fct__test_queues_full != 0)
        return true;
#endif
    return api_send_fac_queue_full(p_fdb, server ? api_server : api_client) != 0;
}

void fct__queue_full_said(ncf_fdb_t *p_fdb, const char *kind)
{
    if (!fct__flowmem_said) {
        fct__flowmem_said = true;
        char text[256];
        std::snprintf(text, sizeof text,
                      "FCT-I-FLOWMEM, flow control activated by memory cache, for first time (facility %s %s) %s:%u %s",
                      p_fdb->fdb_f_name, kind, __FILE__, (unsigned)__LINE__, __func__);
        fct__log_text(text);
    } else {
        ZEB_TRACE(env_sbs_fct, "flow control by memory cache, facility %s %s", p_fdb->fdb_f_name, kind);
    }
}

void fct__check_local_resources(ncf_fdb_t *p_fdb)
{
    uint32_t free_jnl = fct__free_jnl_bytes();
    if (free_jnl >= (uint32_t)fct__min_free_jnl) {
        fct__grant_link_requests(p_fdb, fct_fctl_tr_to_be);
    } else if (free_jnl != 0) {
        if (!fct__flowjnl_said) {
            fct__flowjnl_said = true;
            char text[256];
            std::snprintf(text, sizeof text,
                          "FCT-W-FLOWJNL, journal size activating flow control, first time, %u < %u blocks free %s:%u %s",
                          (unsigned)(free_jnl / 512), (unsigned)((uint32_t)fct__min_free_jnl / 512), __FILE__,
                          (unsigned)__LINE__, __func__);
            fct__log_text(text);
        } else {
            ZEB_TRACE(env_sbs_fct, "journal holds flow control: %u < %u bytes free", (unsigned)free_jnl,
                      (unsigned)fct__min_free_jnl);
        }
    }
    if (!fct__queues_full(p_fdb, true))
        fct__grant_link_requests(p_fdb, fct_fctl_brd_tr_to_be);
    else
        fct__queue_full_said(p_fdb, "server");
    if (!fct__queues_full(p_fdb, false)) {
        fct__grant_link_requests(p_fdb, fct_fctl_brd_tr_to_fe);
        fct__grant_link_requests(p_fdb, fct_fctl_tr_to_fe);
    } else {
        fct__queue_full_said(p_fdb, "client");
    }
}

void fct__handle_credit_req(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t dir, const qrm_rsp_id_t *rsp_id)
{
    fct__count_event(dir, p_fdb, 1, fct__k_reqs_rcvd, p_ndb);
    fct__start_flow_check();
    fct_link_credit_req_t r{};
    r.fdbptr = p_fdb;
    r.msg_dir = dir;
    r.src_ndbptr = p_ndb;
    r.rsp_id = *rsp_id;
    r.ndb_sequence = p_ndb->ndb_sequence;
    fct__peer_reqs.push_back(r);
    p_fdb->fdb_cn_fct_nr_crd_req_q_entries++;
    uint32_t onward = 0;
    switch (dir) {
    case fct_fctl_be_to_tr: onward = fct_fctl_tr_to_fe; break;
    case fct_fctl_fe_to_tr: onward = fct_fctl_tr_to_be; break;
    case fct_fctl_brd_fe_to_tr: onward = fct_fctl_brd_tr_to_be; break;
    case fct_fctl_brd_be_to_tr: onward = fct_fctl_brd_tr_to_fe; break;
    default: break;
    }
    if (onward != 0) {
        if (fct__dir_credit_available(p_fdb, onward) >= 0)
            fct__grant_link_requests(p_fdb, dir);
    } else {
        fct__check_local_resources(p_fdb);
    }
}

zeb_status_t fct__query_dispatch(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb,
                                 int32_t dtype)
{
    (void)dtype;
    // Peer input: length, facility and direction checked before use.  A
    // refusal answers the query with an error, which the asker settles.
    if (p_ndb == nullptr || p_fdb == nullptr || msg == nullptr || len != sizeof(fct_credit_req_msg_t)) {
        fct__bad_msgs++;
        ZEB_TRACE(env_sbs_fct, "credit request refused: %u bytes, facility %s", (unsigned)len,
                  p_fdb ? p_fdb->fdb_f_name : "-");
        return ZEB_STS_INVMESSAGE;
    }
    uint32_t word;
    std::memcpy(&word, msg, sizeof word);
    uint32_t dir = fct__from_wire(p_ndb, word);
    if (!fct__dir_valid(dir)) {
        fct__bad_msgs++;
        ZEB_TRACE(env_sbs_fct, "credit request from %s refused: direction %u", p_ndb->ndb_name, (unsigned)dir);
        return ZEB_STS_INVMESSAGE;
    }
    fct__handle_credit_req(p_fdb, p_ndb, dir, rsp_id);
    return ZEB_STS_OK;
}

void fct__settle_node(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    for (uint32_t dir = fct_fctl_fe_to_tr; dir <= fct_fctl_brd_tr_to_fe; dir++) {
        auto it = fct__links.find(fct__key_t{p_fdb->fdb_id, dir, p_ndb->ndb_sequence});
        if (it != fct__links.end())
            fct__settle_pending_request(&it->second, true);
    }
}

zeb_status_t fct__response_dispatch(zeb_status_t status, void *usr_ctxt, void *msg, uint32_t len,
                                    uint32_t outstanding, ncf_ndb_t *p_ndb)
{
    (void)outstanding;
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id((uint32_t)(uintptr_t)usr_ctxt);
    if (p_fdb == nullptr || p_ndb == nullptr)
        return ZEB_STS_OK;
    // Compared without the severity, which the sender may have changed.
    if (((uint32_t)status & ~0xE0u) == ((uint32_t)ZEB_STS_FACSTOPPED & ~0xE0u))
        return ZEB_STS_OK;
    if (zeb_sts_failed(status)) {
        fct__settle_node(p_fdb, p_ndb);
        return ZEB_STS_OK;
    }
    uint32_t dir = 0;
    if (msg != nullptr && len == sizeof(fct_credit_grant_msg_t)) {
        uint32_t word;
        std::memcpy(&word, msg, sizeof word);
        dir = fct__from_wire(p_ndb, word);
    }
    if (!fct__dir_valid(dir)) {
        // A grant that cannot be read still ends the wait: treated as an
        // error answer, so no request toward the node stays outstanding.
        fct__bad_msgs++;
        ZEB_TRACE(env_sbs_fct, "credit grant from %s refused: %u bytes, direction %u", p_ndb->ndb_name, (unsigned)len,
                  (unsigned)dir);
        fct__settle_node(p_fdb, p_ndb);
        return ZEB_STS_OK;
    }
    fct_link_credit_t *lc = fct__get_link_credit(dir, p_ndb, p_fdb);
    int32_t overdraft = lc->avail_credit < 0 ? (int32_t)(-(int64_t)lc->avail_credit / 3) : 0;
    int32_t amount = (int32_t)std::min<int64_t>((int64_t)fct__grant_acp + overdraft, INT32_MAX);
    lc->grant_wait_secs = 0;
    fct__count_event(dir, p_fdb, amount, fct__k_rcvd, p_ndb);
    fct__add_link_credit(lc, amount);
    return ZEB_STS_OK;
}

// ---- the flow check -------------------------------------------------------------------

void fct__set_flow_timer()
{
    (void)tim_set_timer(env_sbs_fct, FCT_EVT_FLOW_CHECK, nullptr, 0, 1, nullptr);
}

void fct__start_flow_check()
{
    if (fct__flow_check_running || !fct__started)
        return;
    fct__flow_check_running = true;
    fct__set_flow_timer();
}

void fct__flow_check_facility(ncf_fdb_t *p_fdb)
{
    uint32_t rate = p_fdb->fdb_cn_fct_min_brd_out_rate;
    auto lo = fct__links.lower_bound(fct__key_t{p_fdb->fdb_id, 0, 0});
    std::vector<fct_link_credit_t *> lcs;
    for (auto it = lo; it != fct__links.end() && std::get<0>(it->first) == p_fdb->fdb_id; ++it)
        lcs.push_back(&it->second);
    for (fct_link_credit_t *lc : lcs) {
        ncf_ndb_t *p_ndb = fct__ndb_of(lc->ndb_sequence);
        if (p_ndb == nullptr)
            continue;
        lc->dst_ndbptr = p_ndb;
        lc->fdbptr = p_fdb;
        if (lc->msg_dir >= fct_fctl_brd_fe_to_tr && rate != 0 && (int64_t)lc->avail_credit < (int64_t)rate) {
            // A positive credit is raised to the rate, one of 0 or less gets
            // the rate added.
            int64_t pos = lc->avail_credit > 0 ? lc->avail_credit : 0;
            fct__add_link_credit(lc, (int32_t)std::min<int64_t>((int64_t)rate - pos, INT32_MAX));
        }
        if (lc->grant_wait_secs != 0) {
            fct__count_event(lc->msg_dir, p_fdb, 1, fct__k_wait, p_ndb);
            lc->grant_wait_secs++;
            if (lc->grant_wait_secs % (uint32_t)fct__moan_secs == 0)
                ERR_LOG(ZEB_STS_MESFLOCON, p_ndb->ndb_name, p_fdb->fdb_f_name);
        }
    }
    fct__check_local_resources(p_fdb);
}

void fct__flow_check()
{
    rsc_clear_channelq_full_counters();
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx)) && p_fdb != nullptr)
        fct__flow_check_facility(p_fdb);
}

void fct__cb_flow_check(uint32_t, uint32_t, void *, uint32_t)
{
    fct__set_flow_timer();
    fct__flow_check();
}

// ---- facility down, application requests, lost applications ---------------------------

void fct__cb_facility_down(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return;
    ncf_event_data_t ev;
    std::memcpy(&ev, data, sizeof ev);
    ncf_fdb_t *p_fdb = ncf_recheck_fdb(ev.p_fdb);
    if (p_fdb == nullptr) {
        // The block is gone: its records go, matched by address only.
        for (auto it = fct__links.begin(); it != fct__links.end();)
            it = it->second.fdbptr == ev.p_fdb ? fct__links.erase(it) : std::next(it);
        std::erase_if(fct__peer_reqs, [&](const fct_link_credit_req_t &r) { return r.fdbptr == ev.p_fdb; });
        std::erase_if(fct__app_reqs, [&](const fct_app_credit_req_t &r) { return r.fdbptr == ev.p_fdb; });
        return;
    }
    auto lo = fct__links.lower_bound(fct__key_t{p_fdb->fdb_id, 0, 0});
    for (auto it = lo; it != fct__links.end() && std::get<0>(it->first) == p_fdb->fdb_id; ++it)
        if (ncf_ndb_t *p_ndb = fct__ndb_of(it->second.ndb_sequence)) {
            it->second.dst_ndbptr = p_ndb;
            // Settled so that what waits on it (held requests, applications)
            // goes on; no new request toward a facility that is down.
            fct__settle_pending_request(&it->second, false);
        }
    for (auto it = fct__links.begin(); it != fct__links.end();)
        if (std::get<0>(it->first) == p_fdb->fdb_id) {
            it = fct__links.erase(it);
            if (p_fdb->fdb_cn_fct_nr_fac_link_blocks)
                p_fdb->fdb_cn_fct_nr_fac_link_blocks--;
        } else {
            ++it;
        }
    for (size_t i = 0; i < fct__peer_reqs.size();) {
        if (fct__peer_reqs[i].fdbptr == p_fdb) {
            fct__count_event(fct__peer_reqs[i].msg_dir, p_fdb, 1, fct__k_grants_sent,
                             fct__ndb_of(fct__peer_reqs[i].ndb_sequence));
            fct__peer_reqs.erase(fct__peer_reqs.begin() + (ptrdiff_t)i);
            if (p_fdb->fdb_cn_fct_nr_crd_req_q_entries)
                p_fdb->fdb_cn_fct_nr_crd_req_q_entries--;
        } else {
            i++;
        }
    }
}

void fct__cb_app2acp_get_credit(uint32_t, uint32_t, void *data, uint32_t len)
{
    // Application input: the length, the direction and the facility are
    // checked before use; the answer goes to the IPC identity that the
    // local link stamped into the header, never to one the body names.
    if (data == nullptr || len != sizeof(fct_app_req_msg_t)) {
        fct__bad_msgs++;
        ZEB_TRACE(env_sbs_fct, "credit request of %u bytes refused", (unsigned)len);
        return;
    }
    fct_app_req_msg_t m;
    std::memcpy(&m, data, sizeof m);
    if (!fct_app_dir_valid(m.msg_dir)) {
        fct__bad_msgs++;
        ZEB_TRACE(env_sbs_fct, "credit request of IPC %u refused: direction %u", (unsigned)m.ipc_id,
                  (unsigned)m.msg_dir);
        return;
    }
    ncf_fdb_t *p_fdb = m.fac_id != 0 ? ncf_get_fdb_by_id(m.fac_id) : nullptr;
    if (p_fdb == nullptr) {
        env_node_counter_add(&env_get_node_counters()->fct_bad_facid, 1);
        (void)api_send_closed_msg(m.chanword, 0, m.ipc_id, nullptr, ZEB_STS_UNKNOFAC);
        return;
    }
    fct__start_flow_check();
    // One held request per application, facility and direction: a process
    // that asks again only moves its answer to the newer channel, so no
    // application can grow the held list.
    bool held = false;
    for (fct_app_credit_req_t &r : fct__app_reqs)
        if (r.fdbptr == p_fdb && r.msg_dir == m.msg_dir && r.ipchdl == m.ipc_id) {
            r.channel = m.chanword;
            held = true;
        }
    if (!held)
        fct__app_reqs.push_back(fct_app_credit_req_t{p_fdb, m.msg_dir, m.ipc_id, m.chanword});
    fct__check_links_and_grant(m.msg_dir, p_fdb);
}

void fct__cb_rs_rundown(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(int32_t))
        return;
    int32_t ipc;
    std::memcpy(&ipc, data, sizeof ipc);
    size_t before = fct__app_reqs.size();
    std::erase_if(fct__app_reqs, [&](const fct_app_credit_req_t &r) { return r.ipchdl == (uint32_t)ipc; });
    if (before != fct__app_reqs.size())
        ZEB_TRACE(env_sbs_fct, "Removing ACR for APP IPC %u", (unsigned)ipc);
}

} // namespace

void fct_set_free_jnl_bytes_hook(fct_free_jnl_bytes_fn_t fn)
{
    fct__free_jnl_hook = fn;
}

void fct_startup(void)
{
    fct__req_bytes = env_atoi_getenv("CREDIT_REQ_BYTES", 10000, 0, 2147483647);
    fct__grant_acp = env_atoi_getenv("CREDIT_GRANT_BYTES_ACP", 20000, 0, 2147483647);
    // Used as a divisor: 0 is refused like any value out of range.
    fct__moan_secs = env_atoi_getenv("GRANT_WAIT_MOAN_SECS", 30, 1, 2147483647);
    fct__min_free_jnl = env_atoi_getenv("MIN_FREE_JNL_BYTES", 200000, 0, 2147483647);
    if (fct__started)
        return;
    static constexpr evt_listener_t listeners[] = {
        {env_sbs_ncf, ncf_ev_facility_down, fct__cb_facility_down, "fct_cb_facility_down"},
        {env_sbs_fct, FCT_EVT_FLOW_CHECK, fct__cb_flow_check, "fct_cb_flow_check"},
        {env_sbs_api, API_EVT_APP2ACP_REQ_CREDIT, fct__cb_app2acp_get_credit, "fac_cb_app2acp_get_credit"},
        {env_sbs_ipc, IPC_K_LOST, fct__cb_rs_rundown, "fct__cb_rs_rundown"},
    };
    KNL_MUST_SUCCEED(evt_listen_table(listeners, std::size(listeners)));
    zeb_status_t sts = qrm_declare_query_handler(qrm_k_sbs_fct, fct__query_dispatch, nullptr);
    if (zeb_sts_failed(sts))
        KNL_DIED_DOING("qrm_declare_query_handler(QRM_K_SBS_FCT, fct_query_dispatch, 0)", sts);
    sts = qrm_dcl_query_context(&fct__query_ctx, QRM_K_EC_BE, qrm_k_sbs_fct, fct__response_dispatch, 0, 1, 1000000,
                                nullptr);
    if (zeb_sts_failed(sts))
        KNL_DIED_DOING("qrm_dcl_query_context(&fct_query_ctx, QRM_K_EC_BE, QRM_K_SBS_FCT, fct_response_dispatch)", sts);
    fct__started = true;
    fct__start_flow_check();
}

void fct_consume_link_credit(ncf_fdb_t *p_fdb, ncf_ndb_t **dst, uint32_t dir, uint32_t bytes)
{
    if (p_fdb == nullptr || dst == nullptr)
        return;
    if (!fct__dir_valid(dir)) {
        fct__bad_msgs++;
        ZEB_TRACE(env_sbs_fct, "FCT:1:case selector:  %u", (unsigned)dir);
        return;
    }
    // A count beyond 2 GB is read as the signed amount the engine meant:
    // 0 or less asks for the grant check instead of charging.
    int32_t amount = (int32_t)bytes;
    for (ncf_ndb_t **p = dst; *p != nullptr; p++) {
        fct_link_credit_t *lc = fct__get_link_credit(dir, *p, p_fdb);
        fct__count_event(dir, p_fdb, amount, fct__k_used, *p);
        int64_t v = (int64_t)lc->avail_credit - amount;
        lc->avail_credit = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
        if (lc->avail_credit < fct__req_bytes && lc->grant_wait_secs == 0)
            fct__request_link_credit(lc);
        if (amount <= 0)
            fct__check_links_and_grant(dir, p_fdb);
    }
}

#ifdef ZEB_FAULT_INJECTION
const fct_link_credit_t *fct_test_link_credit(ncf_fdb_t *p_fdb, uint32_t dir, ncf_ndb_t *p_ndb)
{
    auto it = fct__links.find(fct__key_t{p_fdb->fdb_id, dir, p_ndb->ndb_sequence});
    return it == fct__links.end() ? nullptr : &it->second;
}
int32_t fct_test_dir_credit(ncf_fdb_t *p_fdb, uint32_t dir)
{
    return fct__dir_credit_available(p_fdb, dir);
}
uint32_t fct_test_held_peer_reqs(ncf_fdb_t *p_fdb, uint32_t dir)
{
    uint32_t n = 0;
    for (const fct_link_credit_req_t &r : fct__peer_reqs)
        n += r.fdbptr == p_fdb && r.msg_dir == dir;
    return n;
}
uint32_t fct_test_held_app_reqs(ncf_fdb_t *p_fdb, uint32_t dir)
{
    uint32_t n = 0;
    for (const fct_app_credit_req_t &r : fct__app_reqs)
        n += r.fdbptr == p_fdb && r.msg_dir == dir;
    return n;
}
uint32_t fct_test_acp_bad_msgs(void)
{
    return fct__bad_msgs;
}
void fct_test_set_free_jnl_bytes(int64_t bytes)
{
    fct__test_free_jnl = bytes;
}
void fct_test_set_queues_full(int full)
{
    fct__test_queues_full = full;
}
void fct_test_flow_check(void)
{
    fct__flow_check();
}
void fct_test_settings(int32_t *req_bytes, int32_t *grant_acp, int32_t *moan_secs, int32_t *min_free_jnl)
{
    *req_bytes = fct__req_bytes;
    *grant_acp = fct__grant_acp;
    *moan_secs = fct__moan_secs;
    *min_free_jnl = fct__min_free_jnl;
}
zeb_status_t fct_test_query_dispatch(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                     ncf_fdb_t *p_fdb)
{
    return fct__query_dispatch(rsp_id, msg, len, p_ndb, p_fdb, 0);
}
zeb_status_t fct_test_response_dispatch(zeb_status_t status, uint32_t fdb_id, void *msg, uint32_t len,
                                        ncf_ndb_t *p_ndb)
{
    return fct__response_dispatch(status, reinterpret_cast<void *>((uintptr_t)fdb_id), msg, len, 0, p_ndb);
}
uint32_t fct_test_wire_word(ncf_ndb_t *p_ndb, uint32_t dir)
{
    return fct__to_wire(p_ndb, dir);
}
#endif
