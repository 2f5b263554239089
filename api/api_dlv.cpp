// Delivery to applications in the ACP, and the check of what applications
// send.
//
// Every message the ACP sends to an application leaves through
// api_send_acp_msg_to_appEx.  The ACP is one event loop and must never wait
// for an application, so a send is one non-blocking write; when the link
// refuses it, the message waits in the wait queue of its channel (and, in
// queueing order, in the queue of its process) until the local message
// layer reports the link drained (IPC_K_WRDY).  A channel whose queue grows
// past its limit is closed by the ACP itself: the application gets a closed
// message with ZEB_STS_CACHEXHAU, and every close listener sees the close
// as if the application had sent it.
//
// Requests from applications are checked in one place,
// api_check_app_request, which every listener of them runs first.
#include "api/api.h"
#include "api/api_lib.h"
#include "api/api_msg.h"

#include "knl/ipc.h"
#include "knl/knl.h"
#include "ncf/ncf.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <vector>

static_assert(sizeof(api_piece_t) == sizeof(ipc_piece_t) && offsetof(api_piece_t, ptr) == offsetof(ipc_piece_t, ptr) &&
                  offsetof(api_piece_t, len) == offsetof(ipc_piece_t, len),
              "a piece list goes to the local message layer as it is");

namespace {

struct api_channelq_t;
struct api_processq_t;

// One message waiting; the copy of the message follows the record in the
// same allocation.
struct api_save_msg_t {
    api_save_msg_t *pq_next; // process queue, in queueing order
    api_save_msg_t *pq_prev;
    api_save_msg_t *cq_next; // channel queue, in queueing order
    api_save_msg_t *cq_prev;
    api_channelq_t *channelq;
    uint32_t msglen;
    uint8_t *msg;
};

// The wait queue of one (IPC handle, channel word).  The facility and the
// process counter block are kept by id and looked up when a gauge moves:
// either may be deleted while messages wait.
struct api_channelq_t {
    uint32_t fdb_id;
    uint32_t ipchdl;
    uint32_t channel;
    int32_t waitq_length; // -1 discarded (only its closed message left), -2 and closed
    uint32_t waitq_bytes;
    uint32_t kind;        // api_channel_kind_t
    uint32_t full_count;
    api_save_msg_t *first;
    api_save_msg_t *last;
    api_processq_t *pq;
    api_channelq_t *next_in_pq;
    api_channelq_t *prev_in_pq;
};

struct api_processq_t {
    uint32_t ipchdl;
    uint32_t msgs_enq;
    uint32_t msgs_deq;
    uint32_t fail_cnt;
    api_save_msg_t *first;
    api_save_msg_t *last;
    api_channelq_t *chanqs;
};

api_dlv_settings_t api__settings = {20000, 100000, API_DEFAULT_WAITQ_LIMIT, 200, 0};
bool api__registered = false;

std::unordered_map<uint32_t, api_processq_t *> &api__processqs()
{
    static std::unordered_map<uint32_t, api_processq_t *> m;
    return m;
}

std::unordered_map<uint64_t, api_channelq_t *> &api__channelqs()
{
    static std::unordered_map<uint64_t, api_channelq_t *> m;
    return m;
}

inline uint64_t api__cq_key(uint32_t ipchdl, uint32_t chan)
{
    return (uint64_t)ipchdl << 32 | chan;
}

api_channelq_t *api__find_channelq(uint32_t ipchdl, uint32_t chan)
{
    auto it = api__channelqs().find(api__cq_key(ipchdl, chan));
    return it != api__channelqs().end() ? it->second : nullptr;
}

api_processq_t *api__find_processq(uint32_t ipchdl)
{
    auto it = api__processqs().find(ipchdl);
    return it != api__processqs().end() ? it->second : nullptr;
}

api_processq_t *api__get_processq(uint32_t ipchdl)
{
    api_processq_t *pq = api__find_processq(ipchdl);
    if (pq == nullptr) {
        pq = static_cast<api_processq_t *>(RDM_CALLOC(env_sbs_api, sizeof(api_processq_t)));
        pq->ipchdl = ipchdl;
        api__processqs()[ipchdl] = pq;
    }
    return pq;
}

#ifdef ZEB_FAULT_INJECTION
api_test_capture_fn_t api__capture = nullptr;
api_test_decl_fn_t api__decl_lookup = nullptr;
#endif

// ---- gauges -------------------------------------------------------------------

void api__gauge(uint32_t *ga, uint32_t *max, uint32_t *ts, int64_t delta)
{
    int64_t v = (int64_t)*ga + delta;
    *ga = v < 0 ? 0u : v > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    if (*ga > *max) {
        *max = *ga;
        *ts = (uint32_t)tim_get_cached_time();
    }
}

void update_gauges(int64_t delta, const api_channelq_t *cq)
{
    const bool cli = cq->kind == api_client;
    env_node_counters_t *nc = env_get_node_counters();
    if (cli)
        api__gauge(&nc->env_ga_api_waitq_bytes_cli, &nc->env_cn_api_waitq_bytes_cli_max,
                   &nc->env_cn_api_waitq_bytes_cli_ts, delta);
    else
        api__gauge(&nc->env_ga_api_waitq_bytes_srv, &nc->env_cn_api_waitq_bytes_srv_max,
                   &nc->env_cn_api_waitq_bytes_srv_ts, delta);
    if (cq->fdb_id != 0) {
        if (ncf_fdb_t *f = ncf_get_fdb_by_id(cq->fdb_id)) {
            if (cli)
                api__gauge(&f->fdb_ga_api_waitq_bytes_cli, &f->fdb_cn_api_waitq_bytes_cli_max,
                           &f->fdb_cn_api_waitq_bytes_cli_ts, delta);
            else
                api__gauge(&f->fdb_ga_api_waitq_bytes_srv, &f->fdb_cn_api_waitq_bytes_srv_max,
                           &f->fdb_cn_api_waitq_bytes_srv_ts, delta);
        }
    }
    if (rsc_prc_cntr_t *p = rsc_get_process_counters_by_ipchdl(cq->ipchdl)) {
        if (cli)
            api__gauge(&p->rsc_ga_api_waitq_bytes_cli, &p->rsc_cn_api_waitq_bytes_cli_max,
                       &p->rsc_cn_api_waitq_bytes_cli_ts, delta);
        else
            api__gauge(&p->rsc_ga_api_waitq_bytes_srv, &p->rsc_cn_api_waitq_bytes_srv_max,
                       &p->rsc_cn_api_waitq_bytes_srv_ts, delta);
    }
}

// ---- the queues -----------------------------------------------------------------

api_channelq_t *api__create_channelq(uint32_t fdb_id, uint32_t kind, uint32_t ipchdl, uint32_t chan)
{
    auto *cq = static_cast<api_channelq_t *>(RDM_CALLOC(env_sbs_api, sizeof(api_channelq_t)));
    cq->fdb_id = fdb_id;
    cq->ipchdl = ipchdl;
    cq->channel = chan;
    cq->kind = kind == api_client ? api_client : api_server;
    cq->pq = api__get_processq(ipchdl);
    cq->next_in_pq = cq->pq->chanqs;
    if (cq->next_in_pq != nullptr)
        cq->next_in_pq->prev_in_pq = cq;
    cq->pq->chanqs = cq;
    api__channelqs()[api__cq_key(ipchdl, chan)] = cq;
    return cq;
}

// Appends a copy of the pieces (len bytes in all) to the channel's queue and
// to its process's queue.
void api__channelq_add_msg(api_channelq_t *cq, const api_piece_t *pieces, uint32_t len)
{
    auto *sm = static_cast<api_save_msg_t *>(RDM_MALLOC(env_sbs_api, sizeof(api_save_msg_t) + len));
    std::memset(sm, 0, sizeof *sm);
    sm->msg = reinterpret_cast<uint8_t *>(sm + 1);
    sm->msglen = len;
    sm->channelq = cq;
    uint32_t at = 0;
    for (const api_piece_t *p = pieces; p->ptr != nullptr; ++p) {
        std::memcpy(sm->msg + at, p->ptr, p->len);
        at += p->len;
    }
    sm->cq_prev = cq->last;
    if (cq->last != nullptr)
        cq->last->cq_next = sm;
    else
        cq->first = sm;
    cq->last = sm;
    if (cq->waitq_length >= 0)
        cq->waitq_length++;
    cq->waitq_bytes += len;
    update_gauges(len, cq);

    api_processq_t *pq = cq->pq;
    sm->pq_prev = pq->last;
    if (pq->last != nullptr)
        pq->last->pq_next = sm;
    else
        pq->first = sm;
    pq->last = sm;
    pq->msgs_enq++;
}

// Takes a saved message out of both queues and frees it; it counts as left.
void api__channelq_remove_msg(api_save_msg_t *sm)
{
    api_channelq_t *cq = sm->channelq;
    api_processq_t *pq = cq->pq;
    (sm->cq_prev != nullptr ? sm->cq_prev->cq_next : cq->first) = sm->cq_next;
    (sm->cq_next != nullptr ? sm->cq_next->cq_prev : cq->last) = sm->cq_prev;
    (sm->pq_prev != nullptr ? sm->pq_prev->pq_next : pq->first) = sm->pq_next;
    (sm->pq_next != nullptr ? sm->pq_next->pq_prev : pq->last) = sm->pq_prev;
    if (cq->waitq_length > 0)
        cq->waitq_length--;
    cq->waitq_bytes -= sm->msglen;
    update_gauges(-(int64_t)sm->msglen, cq);
    pq->msgs_deq++;
    RDM_FREE(env_sbs_api, sm);
}

void api__channelq_remove_all(api_channelq_t *cq)
{
    while (cq->first != nullptr)
        api__channelq_remove_msg(cq->first);
}

void api__delete_channelq(api_channelq_t *cq)
{
    api__channelq_remove_all(cq);
    api_processq_t *pq = cq->pq;
    (cq->prev_in_pq != nullptr ? cq->prev_in_pq->next_in_pq : pq->chanqs) = cq->next_in_pq;
    if (cq->next_in_pq != nullptr)
        cq->next_in_pq->prev_in_pq = cq->prev_in_pq;
    api__channelqs().erase(api__cq_key(cq->ipchdl, cq->channel));
    RDM_FREE(env_sbs_api, cq);
}

// ---- sending ------------------------------------------------------------------

zeb_status_t api__send_now(uint32_t ipchdl, const api_piece_t *pieces)
{
#ifdef ZEB_FAULT_INJECTION
    if (api__capture != nullptr) {
        uint32_t len = 0;
        for (const api_piece_t *p = pieces; p->ptr != nullptr; ++p)
            len += p->len;
        uint8_t *buf = static_cast<uint8_t *>(RDM_MALLOC(env_sbs_api, len > 0 ? len : 1));
        uint32_t at = 0;
        for (const api_piece_t *p = pieces; p->ptr != nullptr; ++p) {
            std::memcpy(buf + at, p->ptr, p->len);
            at += p->len;
        }
        api__capture(ipchdl, buf, len);
        RDM_FREE(env_sbs_api, buf);
        return ZEB_STS_OK;
    }
#endif
    return ipc_send_n(env_sbs_api, API_EVT_ACP2APP_MSG, reinterpret_cast<const ipc_piece_t *>(pieces), 1,
                      (int32_t)ipchdl, nullptr);
}

knl_log_throttle_t api__limit_thr;
knl_log_throttle_t api__refused_thr;

// The queue is over its limit: the channel is closed as if its application
// had closed it, its waiting messages go, and only the closed message
// carrying ZEB_STS_CACHEXHAU stays for the application.
void api__discard(api_channelq_t *cq)
{
    const uint32_t close_req[6] = {cq->ipchdl, cq->ipchdl, cq->channel, 0, cq->fdb_id, 0};
    const uint32_t evtcod = cq->kind == api_client ? API_EVT_REQ2ACP_CLOSE : API_EVT_SRV2ACP_CLOSE;
    zeb_status_t s = evt_gen(env_sbs_api, evtcod, close_req, sizeof close_req);
    if (!zeb_sts_ok(s))
        ZEB_TRACE(env_sbs_api, "close event of discarded channel 0x%08x of IPC %u not generated: %08x",
                  (unsigned)cq->channel, (unsigned)cq->ipchdl, (unsigned)s);
    api__channelq_remove_all(cq);

    uint8_t closed[API_STATUS_MSG_LEN] = {};
    api_acp2app_msg_t h{};
    h.chan = (uint16_t)(cq->channel & 0xFFFFu);
    h.chan_seq = (uint16_t)(cq->channel >> 16);
    h.fac_id = cq->fdb_id;
    h.msgtype = API_MT_CLOSED;
    h.msglen = 8;
    std::memcpy(closed, &h, sizeof h);
    const uint32_t words[2] = {(uint32_t)ZEB_STS_FATAL(ZEB_STS_CACHEXHAU), 0};
    std::memcpy(closed + sizeof h, words, sizeof words);
    const api_piece_t pieces[2] = {{closed, sizeof closed}, {nullptr, 0}};
    cq->waitq_length = 0;
    api__channelq_add_msg(cq, pieces, sizeof closed);
    cq->waitq_length = -1;
    ZEB_TRACE(env_sbs_api, "wait queue of channel 0x%08x of IPC %u discarded", (unsigned)cq->channel,
              (unsigned)cq->ipchdl);
}

// Full check: 1 when the queue counts as full.  Mode 0 only answers; mode 1
// counts the full check and discards the queue after MAX_CHANNEL_FULL_COUNT
// of them in a row (then 0 and *discarded set).
int api__channelq_full(uint32_t mode, int *discarded, uint32_t threshold, api_channelq_t *cq)
{
    if (discarded != nullptr)
        *discarded = 0;
    if (cq == nullptr || cq->waitq_bytes < threshold)
        return 0;
    if (mode == 0)
        return 1;
    uint32_t old = cq->full_count++;
    if (old < api__settings.max_full_count)
        return 1;
    api__discard(cq);
    if (discarded != nullptr)
        *discarded = 1;
    return 0;
}

// Sends the process's waiting messages in queueing order until the link
// refuses one.
void api__drain(api_processq_t *pq)
{
    while (api_save_msg_t *sm = pq->first) {
        const api_piece_t piece[2] = {{sm->msg, sm->msglen}, {nullptr, 0}};
        zeb_status_t s = api__send_now(pq->ipchdl, piece);
        if (!zeb_sts_ok(s)) {
            pq->fail_cnt++;
            if (s != ipc_sts_eagain_f) {
                // Nobody will ever take them: no write readiness follows.
                ZEB_TRACE(env_sbs_api, "IPC %u unreachable (%08x): its waiting messages go", (unsigned)pq->ipchdl,
                          (unsigned)s);
                api_send_app_has_died(pq->ipchdl);
            }
            return;
        }
        api_channelq_t *cq = sm->channelq;
        cq->full_count = 0;
        api__channelq_remove_msg(sm);
        if (cq->first == nullptr)
            api__delete_channelq(cq);
    }
}

// The sender: ZEB_STS_OK when the message was sent or queued.
zeb_status_t api__send(uint32_t fdb_id, uint32_t kind, uint32_t ipchdl, uint32_t chan, const api_piece_t *pieces,
                       uint32_t order)
{
    uint32_t len = 0;
    for (const api_piece_t *p = pieces; p->ptr != nullptr; ++p)
        len += p->len;
    // A message the local message layer would refuse must not wait in a
    // queue: it would stop every message behind it.
    if (len == 0 || len > IPC_MSGMAX) {
        ZEB_TRACE(env_sbs_api, "message of %u bytes to IPC %u channel 0x%08x refused", (unsigned)len,
                  (unsigned)ipchdl, (unsigned)chan);
        return ZEB_STS_INVBUFLEN;
    }
    api_channelq_t *cq = api__find_channelq(ipchdl, chan);
    api_processq_t *pq = api__find_processq(ipchdl);
    const bool guard = order == 1 && pq != nullptr && pq->msgs_enq != pq->msgs_deq;
    if (cq == nullptr) {
        if (!guard) {
            zeb_status_t s = api__send_now(ipchdl, pieces);
            if (zeb_sts_ok(s))
                return s;
            // Only a full link is worth waiting for: one that cannot be
            // reached (the application is gone) or a message the layer
            // refuses never gets a write readiness.
            if (s != ipc_sts_eagain_f) {
                ZEB_TRACE(env_sbs_api, "message of %u bytes to IPC %u channel 0x%08x dropped: %08x", (unsigned)len,
                          (unsigned)ipchdl, (unsigned)chan, (unsigned)s);
                return s;
            }
        }
        cq = api__create_channelq(fdb_id, kind, ipchdl, chan);
    }
    if (cq->waitq_length < 0)
        return ZEB_STS_FATAL(ZEB_STS_CACHEXHAU);
    if ((uint64_t)cq->waitq_bytes + len > api__settings.max_waitq_limit) {
        // The limit is what bounds the ACP's memory against an application
        // that stops reading: the channel is closed when it is reached.
        uint32_t n = knl_log_throttle(&api__limit_thr);
        if (n != 0) {
            char note[64], text[300];
            (void)knl_snprintf(text, sizeof text, "ZEB_MAX_CHANNEL_WAITQ_LIMIT exceeded %d/%u %s:%u %s%s",
                               (int)(cq->waitq_bytes + len), (unsigned)api__settings.max_waitq_limit, __FILE_NAME__,
                               (unsigned)__LINE__, "api_send_acp_msg_to_appEx",
                               knl_log_throttle_note(n, note, sizeof note));
            ERR_LOG(ZEB_STS_WITH_SEV(KNL_STS_SYSTEM, ZEB_SEV_W), text);
            (void)knl_snprintf(text, sizeof text, "ZEB_MAX_CHANNEL_WAITQ_LIMIT exceeded ipc %d chan %d %s:%u %s",
                               (int)ipchdl, (int)chan, __FILE_NAME__, (unsigned)__LINE__, "api_send_acp_msg_to_appEx");
            ERR_LOG(ZEB_STS_WITH_SEV(KNL_STS_SYSTEM, ZEB_SEV_W), text);
        }
        // The closed message goes with the next write readiness: a queue
        // that holds messages has one coming.
        api__discard(cq);
        return ZEB_STS_FATAL(ZEB_STS_CACHEXHAU);
    }
    api__channelq_add_msg(cq, pieces, len);
    return ZEB_STS_OK;
}

uint32_t api__fdb_id(const ncf_fdb_t *p_fdb)
{
    return p_fdb != nullptr ? p_fdb->fdb_id : 0;
}

void api__fill_header(api_acp2app_msg_t *m, uint32_t chan, uint32_t fdb_id, uint32_t msgtype, uint32_t msglen)
{
    std::memset(m, 0, sizeof *m);
    m->chan = (uint16_t)(chan & 0xFFFFu);
    m->chan_seq = (uint16_t)(chan >> 16);
    m->fac_id = fdb_id;
    m->msgtype = msgtype;
    m->msglen = msglen;
}

zeb_status_t api__send_status_form(uint32_t chan, uint32_t server, uint32_t ipchdl, ncf_fdb_t *p_fdb,
                                   uint32_t msgtype, zeb_status_t sts, int32_t reason, const uint32_t *more,
                                   uint32_t nmore)
{
    uint8_t buf[API_OPENED_MSG_LEN];
    api_acp2app_msg_t m;
    const uint32_t fdb_id = api__fdb_id(p_fdb);
    // msglen is 8 in both forms: the opened form's page and slot are extra.
    api__fill_header(&m, chan, fdb_id, msgtype, 8);
    std::memcpy(buf, &m, sizeof m);
    const uint32_t words[2] = {(uint32_t)sts, (uint32_t)reason};
    std::memcpy(buf + sizeof m, words, sizeof words);
    if (nmore != 0)
        std::memcpy(buf + sizeof m + sizeof words, more, 4 * nmore);
    const api_piece_t pieces[2] = {{buf, (uint32_t)(sizeof m + sizeof words + 4 * nmore)}, {nullptr, 0}};
    return api__send(fdb_id, server == 1 ? api_server : api_client, ipchdl, chan, pieces, 0);
}

// ---- close, death, write readiness ---------------------------------------------------

void api__close_handling(uint32_t ipchdl, uint32_t chan)
{
    api_processq_t *pq = api__find_processq(ipchdl);
    if (pq == nullptr)
        return;
    api_channelq_t *cq = pq->chanqs;
    while (cq != nullptr) {
        api_channelq_t *next = cq->next_in_pq;
        if (chan == 0 || cq->channel == chan) {
            // A discarded queue keeps its closed message for the
            // application, whatever closes the channel meanwhile.
            if (cq->waitq_length == -1)
                cq->waitq_length = -2;
            else if (cq->waitq_length >= 0)
                api__delete_channelq(cq);
            if (chan != 0)
                return;
        }
        cq = next;
    }
}

void api__cb_app2acp_close_channel(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t v;
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &v)))
        return;
    api__close_handling(v.ipchdl, v.chanword);
}

void api__cb_acp_ipc_can_send_v3(uint32_t, uint32_t, void *data, uint32_t len)
{
    int32_t ipchdl = 0;
    if (data == nullptr || len < sizeof ipchdl)
        return;
    std::memcpy(&ipchdl, data, sizeof ipchdl);
    if (api_processq_t *pq = api__find_processq((uint32_t)ipchdl))
        api__drain(pq);
    // Answers paused on a full queue go on once their queue has room.
    apirqif_link_writable((uint32_t)ipchdl);
}

// The older form: passes over every application's queues, one message of
// each queue a pass, while a pass delivers something.
void api__cb_acp_ipc_can_send_v1(uint32_t, uint32_t, void *, uint32_t)
{
    for (bool delivered = true; delivered;) {
        delivered = false;
        std::vector<api_channelq_t *> all;
        all.reserve(api__channelqs().size());
        for (const auto &[k, cq] : api__channelqs())
            all.push_back(cq);
        for (api_channelq_t *cq : all) {
            api_save_msg_t *sm = cq->first;
            if (sm == nullptr) {
                api__delete_channelq(cq);
                continue;
            }
            const api_piece_t piece[2] = {{sm->msg, sm->msglen}, {nullptr, 0}};
            if (!zeb_sts_ok(api__send_now(cq->ipchdl, piece))) {
                cq->pq->fail_cnt++;
                continue;
            }
            cq->full_count = 0;
            api__channelq_remove_msg(sm);
            delivered = true;
        }
    }
    apirqif_link_writable(0);
}

// Every application request is checked once, also those no other
// listener takes yet: a refusal is counted whoever listens.
void api__cb_check_request(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t v;
    (void)api_check_app_request(evtcod, data, len, &v);
}

void api__dlv_cb_ipc_lost(uint32_t, uint32_t, void *data, uint32_t len)
{
    int32_t ipchdl = 0;
    if (data == nullptr || len < sizeof ipchdl)
        return;
    std::memcpy(&ipchdl, data, sizeof ipchdl);
    api_send_app_has_died((uint32_t)ipchdl);
}

// ---- the check of requests --------------------------------------------------------------

api_req_stats_t api__req_stats;

uint32_t api__word(const uint8_t *p, uint32_t off)
{
    uint32_t w;
    std::memcpy(&w, p + off, sizeof w);
    return w;
}

bool api__nul_within(const uint8_t *p, uint32_t room)
{
    return std::memchr(p, 0, room) != nullptr;
}

// An XID of zeb_xid_t form at off: none (formatID -1), or gtrid and bqual
// each at most 64 bytes and together at most 128.
bool api__xid_ok(const uint8_t *b, uint32_t off)
{
    if ((int32_t)api__word(b, off) == -1)
        return true;
    uint32_t g = api__word(b, off + 4), q = api__word(b, off + 8);
    return g <= 64 && q <= 64 && g + q <= 128;
}

// An XID carried as its first xid_len bytes (accept, reject): 0, or
// 12 + gtrid + bqual with the lengths in bounds.
bool api__short_xid_ok(const uint8_t *b, uint32_t len_off, uint32_t xid_off)
{
    uint32_t l = api__word(b, len_off);
    if (l == 0)
        return true;
    uint32_t g = api__word(b, xid_off + 4), q = api__word(b, xid_off + 8);
    return g <= 64 && q <= 64 && g + q <= 128 && l == 12 + g + q;
}

// An accept or reject request: exactly its size, and an XID that fits its
// field and holds together.
template <typename req_t>
api_req_refusal_t api__outcome_layout(const uint8_t *b, uint32_t len)
{
    if (len != sizeof(req_t) || api__word(b, offsetof(req_t, xid_len)) > sizeof(req_t::xid))
        return api_req_bad_length;
    return api__short_xid_ok(b, offsetof(req_t, xid_len), offsetof(req_t, xid)) ? api_req_ok : api_req_bad_xid;
}

// A format text with its NUL from off, then at most API_MAX_DATA bytes.
bool api__format_and_data_ok(const uint8_t *b, uint32_t len, uint32_t off)
{
    if (len <= off)
        return false;
    uint32_t room = len - off < API_MAX_FORMAT ? len - off : API_MAX_FORMAT;
    const void *nul = std::memchr(b + off, 0, room);
    if (nul == nullptr)
        return false;
    uint32_t fmt = (uint32_t)(static_cast<const uint8_t *>(nul) - (b + off)) + 1;
    return len - off - fmt <= API_MAX_DATA;
}

bool api__chan_number_ok(uint32_t chanword)
{
    uint32_t n = chanword & 0xFFFFu;
    return n >= 1 && n <= ZEB_MAX_CHANNELS;
}

// What each application request needs: the channel must be one the sender
// declared (of the kind the event is for), or any channel number (opens,
// information and set requests take a fresh channel), or none.
enum api__chan_rule_t : uint8_t {
    api__chan_none,     // no channel (12, 25)
    api__chan_fresh,    // a channel number, not declared (2, 14, 21, 22)
    api__chan_close,    // 0 (every channel) or a number; its declaration if any
    api__chan_client,   // a declared client channel
    api__chan_server,   // a declared server channel
    api__chan_any_decl, // a declared channel of either kind (credit)
};
constexpr api__chan_rule_t api__chan_rules[27] = {
    api__chan_none,   api__chan_none,      api__chan_fresh,  api__chan_close,  api__chan_client, // 0-4
    api__chan_client, api__chan_client,    api__chan_client, api__chan_client, api__chan_client, // 5-9
    api__chan_client, api__chan_client,    api__chan_none,   api__chan_client, api__chan_fresh,  // 10-14
    api__chan_close,  api__chan_server,    api__chan_server, api__chan_server, api__chan_server, // 15-19
    api__chan_server, api__chan_fresh,     api__chan_fresh,  api__chan_any_decl, api__chan_none, // 20-24
    api__chan_none,   api__chan_none,                                                            // 25-26
};
// Events an application sends (1, 24 and 26 never come from one).
constexpr bool api__is_app_request(uint32_t evtcod)
{
    return evtcod >= 2 && evtcod <= 25 && evtcod != 24;
}

api_req_refusal_t api__layout(uint32_t evtcod, const uint8_t *b, uint32_t len)
{
    constexpr uint32_t hdr = sizeof(api_req_hdr_t);
    switch (evtcod) {
    case API_EVT_REQ2ACP_OPEN:
    case API_EVT_SRV2ACP_OPEN: {
        if (len < sizeof(api_open_req_t))
            return api_req_bad_length;
        uint32_t nsegs = api__word(b, offsetof(api_open_req_t, nsegs));
        if (nsegs > (len - sizeof(api_open_req_t)) / sizeof(api_open_seg_t))
            return api_req_bad_length;
        if (!api__nul_within(b + offsetof(api_open_req_t, facility), 32) ||
            !api__nul_within(b + offsetof(api_open_req_t, access), 32) ||
            !api__nul_within(b + offsetof(api_open_req_t, partition), 64) ||
            !api__nul_within(b + offsetof(api_open_req_t, rmname), 32))
            return api_req_bad_text;
        return api_req_ok;
    }
    case API_EVT_REQ2ACP_CLOSE:
    case API_EVT_SRV2ACP_CLOSE:
        return len == sizeof(api_close_req_t) ? api_req_ok : api_req_bad_length;
    case API_EVT_REQ2ACP_PREPARE: {
        if (len < sizeof(api_prepare_req_t))
            return api_req_bad_length;
        uint32_t dl = api__word(b, offsetof(api_prepare_req_t, data_len));
        if (dl > API_PREPARE_MAX_DATA || len != sizeof(api_prepare_req_t) + dl)
            return api_req_bad_length;
        return api__xid_ok(b, offsetof(api_prepare_req_t, xid)) ? api_req_ok : api_req_bad_xid;
    }
    case API_EVT_REQ2ACP_ACCEPT:
    case API_EVT_SRV2ACP_ACCEPT:
        return api__outcome_layout<api_accept_req_t>(b, len);
    case API_EVT_REQ2ACP_REJECT:
    case API_EVT_SRV2ACP_REJECT:
        return api__outcome_layout<api_reject_req_t>(b, len);
    case API_EVT_REQ2ACP_BROADCAST:
    case API_EVT_SRV2ACP_BROADCAST:
        if (len < sizeof(api_brd_hdr_t) + 1)
            return api_req_bad_length;
        if (!api__nul_within(b + offsetof(api_brd_hdr_t, recipient), 32))
            return api_req_bad_text;
        return api__format_and_data_ok(b, len, sizeof(api_brd_hdr_t)) ? api_req_ok : api_req_bad_length;
    case API_EVT_REQ2ACP_START: {
        uint32_t jl = len >= API_START_REQ_LEN ? api__word(b, offsetof(api_start_req_t, join_len)) : 0;
        if (!(len == API_START_REQ_LEN && jl == 0) &&
            !(len == sizeof(api_start_req_t) && jl != 0 && jl <= sizeof(zeb_xid_t)))
            return api_req_bad_length;
        if (!api__nul_within(b + offsetof(api_start_req_t, fe_user), 24))
            return api_req_bad_text;
        if (jl != 0 && !api__xid_ok(b, offsetof(api_start_req_t, join)))
            return api_req_bad_xid;
        return api_req_ok;
    }
    case API_EVT_REQ2ACP_MESSAGE_1:
    case API_EVT_REQ2ACP_MESSAGE_1_STARTED:
    case API_EVT_REQ2ACP_MESSAGE_N:
        if (len < sizeof(api_txmsg_hdr_t) + 1)
            return api_req_bad_length;
        if (!api__nul_within(b + offsetof(api_txmsg_hdr_t, fe_user), 24))
            return api_req_bad_text;
        return api__format_and_data_ok(b, len, sizeof(api_txmsg_hdr_t)) ? api_req_ok : api_req_bad_length;
    case API_EVT_REQ2ACP_GETTID:
        return len == hdr ? api_req_ok : api_req_bad_length;
    case API_EVT_REQ2ACP_ACKTX:
    case API_EVT_SRV2ACP_ACKTX:
        return len == sizeof(api_ack_req_t) ? api_req_ok : api_req_bad_length;
    case API_EVT_SRV2ACP_REPLY:
        if (len < sizeof(api_reply_hdr_t) + 1)
            return api_req_bad_length;
        return api__format_and_data_ok(b, len, sizeof(api_reply_hdr_t)) ? api_req_ok : api_req_bad_length;
    case API_EVT_APP2ACP_GET: {
        // A 24-byte header and four texts, each with its NUL, that end the body.
        if (len < 28 || b[len - 1] != 0)
            return api_req_bad_length;
        uint32_t nuls = 0;
        for (uint32_t i = 24; i < len; i++)
            nuls += b[i] == 0;
        return nuls == 4 ? api_req_ok : api_req_bad_text;
    }
    case API_EVT_APP2ACP_SET:
        // The settings request's fixed part; its items are read by the
        // partition layer and SET TRANSACTION, each against this length.
        return len >= 104 && len <= 4112 ? api_req_ok : api_req_bad_length;
    case API_EVT_APP2ACP_REQ_CREDIT: {
        if (len != hdr + 4)
            return api_req_bad_length;
        uint32_t dir = api__word(b, hdr);
        return dir >= 1 && dir <= 8 ? api_req_ok : api_req_bad_length;
    }
    case API_EVT_APP2ACP_NEW_COUNTER: {
        // Group name and counter name, each with its NUL, end the body.
        if (len < 30 || b[len - 1] != 0)
            return api_req_bad_length;
        const void *nul = std::memchr(b + 28, 0, len - 28);
        return nul != nullptr && static_cast<const uint8_t *>(nul) < b + len - 1 ? api_req_ok : api_req_bad_text;
    }
    default:
        return api_req_bad_evtcod;
    }
}

int api__declared(uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg)
{
#ifdef ZEB_FAULT_INJECTION
    if (api__decl_lookup != nullptr)
        return api__decl_lookup(ipchdl, chan, fdb_id, dclflg);
#endif
    return rsc_find_declared_channel(ipchdl, chan, fdb_id, dclflg);
}

api_req_refusal_t api__owner(const uint8_t *b, api_req_view_t *v)
{
    const api__chan_rule_t rule = api__chan_rules[v->evtcod];
    const uint32_t fac = v->evtcod == API_EVT_APP2ACP_GET || v->evtcod == API_EVT_APP2ACP_SET ||
                                 v->evtcod == API_EVT_REQ2ACP_OPEN || v->evtcod == API_EVT_SRV2ACP_OPEN
                             ? 0
                             : api__word(b, offsetof(api_req_hdr_t, fac_id));
    switch (rule) {
    case api__chan_none:
        return v->chanword == 0 ? api_req_ok : api_req_bad_channel;
    case api__chan_fresh:
        return api__chan_number_ok(v->chanword) ? api_req_ok : api_req_bad_channel;
    case api__chan_close:
        if (v->chanword == 0)
            return api_req_ok;
        if (!api__chan_number_ok(v->chanword))
            return api_req_bad_channel;
        // Closing a channel that is not (or no longer) declared closes
        // nothing of anybody else's: the identity is the link's.
        if (api__declared(v->ipchdl, v->chanword, &v->fac_id, &v->dclflg) && fac != 0 && fac != v->fac_id)
            return api_req_bad_facility;
        return api_req_ok;
    default:
        break;
    }
    if (!api__chan_number_ok(v->chanword))
        return api_req_bad_channel;
    if (!api__declared(v->ipchdl, v->chanword, &v->fac_id, &v->dclflg))
        return api_req_not_declared;
    if ((rule == api__chan_client && !(v->dclflg & ZEB_OPE_CLIENT)) ||
        (rule == api__chan_server && !(v->dclflg & ZEB_OPE_SERVER)))
        return api_req_not_declared;
    return fac == v->fac_id ? api_req_ok : api_req_bad_facility;
}

constexpr zeb_status_t api__refusal_sts[api_req_refusal_count] = {
    ZEB_STS_OK,         ZEB_STS_INVBUFLEN, ZEB_STS_INVBUFLEN,   ZEB_STS_INVCHANNEL,
    ZEB_STS_INVCHANNEL, ZEB_STS_UNKNOFAC,  ZEB_STS_INVJOINTXID, ZEB_STS_INVBUFLEN,
};

// The verdict on the event being dispatched: every listener of one event
// gets the same answer (one listener may act before the next asks, as the
// partition layer's close removes the declaration), and a refusal is
// counted once.  The event is known by the dispatch count, its data and a
// copy of its bytes.
struct api__memo_t {
    bool valid;
    uint32_t serial;
    const void *data;
    uint32_t len;
    uint32_t evtcod;
    uint8_t body[IPC_MSGMAX]; // the request as checked: a test calls the check outside a dispatch too
    zeb_status_t sts;
    api_req_view_t view;
};
api__memo_t api__memo;

void api__refused(api_req_refusal_t why, const api_req_view_t *v, uint32_t len)
{
    api__req_stats.refused++;
    api__req_stats.by_reason[why]++;
    if (v->evtcod < sizeof api__req_stats.by_event / sizeof api__req_stats.by_event[0])
        api__req_stats.by_event[v->evtcod]++;
    ZEB_TRACE(env_sbs_api, "request refused (%s): event %u, %u bytes, IPC %u, channel word 0x%08x",
              api_req_refusal_names[why], (unsigned)v->evtcod, (unsigned)len, (unsigned)v->ipchdl,
              (unsigned)v->chanword);
    // Outside input: a few lines a minute, then a count.
    uint32_t n = knl_log_throttle(&api__refused_thr);
    if (n == 0)
        return;
    char note[64], text[300];
    (void)knl_snprintf(text, sizeof text,
                       "application request refused (%s): event %u, %u bytes, pid %u, IPC %u, channel word 0x%08x; "
                       "%u refused so far%s",
                       api_req_refusal_names[why], (unsigned)v->evtcod, (unsigned)len, (unsigned)v->pid,
                       (unsigned)v->ipchdl, (unsigned)v->chanword, (unsigned)api__req_stats.refused,
                       knl_log_throttle_note(n, note, sizeof note));
    ERR_LOG(ZEB_STS_WITH_SEV(KNL_STS_SYSTEM, ZEB_SEV_W), text);
}

} // namespace

// ---- settings and start ----------------------------------------------------------

void api_send_read_settings(void)
{
    api__settings.max_full_count = (uint32_t)env_atoi_getenv("MAX_CHANNEL_FULL_COUNT", 20000, 0, INT32_MAX);
    api__settings.max_waitq_bytes = (uint32_t)env_atoi_getenv("MAX_CHANNEL_WAITQ_BYTES", 100000, 0, INT32_MAX);
    api__settings.max_waitq_limit =
        (uint32_t)env_atoi_getenv("MAX_CHANNEL_WAITQ_LIMIT", API_DEFAULT_WAITQ_LIMIT, INT32_MIN, INT32_MAX);
    int32_t pc_max = INT32_MAX / (int32_t)(api__settings.max_waitq_bytes + 1u > (uint32_t)INT32_MAX
                                               ? INT32_MAX
                                               : api__settings.max_waitq_bytes + 1u);
    if (pc_max < 100)
        pc_max = 100;
    api__settings.event_limit_pc =
        (uint32_t)env_atoi_getenv("EVENT_CHANNEL_LIMIT_PC", pc_max < 200 ? pc_max : 200, 100, pc_max);
    api__settings.wrdy_v1 = env_getenv_exists("API_IPC_WRDY_V1") ? 1u : 0u;
}

const api_dlv_settings_t *api_send_settings(void)
{
    return &api__settings;
}

void api_send_first_call_as_acp(void)
{
    if (api__registered)
        return;
    api__registered = true;
    api_send_read_settings();
    // The local links of applications with a channel are kept however
    // quiet; the others are closed when quiet for long, or to make room.
    ipc_set_link_in_use([](int32_t ipchdl) { return rsc_process_holds_channel((uint32_t)ipchdl); });
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_WRDY,
                        api__settings.wrdy_v1 ? api__cb_acp_ipc_can_send_v1 : api__cb_acp_ipc_can_send_v3,
                        "env_sbs_ipc IPC_K_WRDY");
    (void)evt_listen_ex(env_sbs_api, API_EVT_SRV2ACP_CLOSE, api__cb_app2acp_close_channel,
                        "env_sbs_api API_EVT_SRV2ACP_CLOSE");
    (void)evt_listen_ex(env_sbs_api, API_EVT_REQ2ACP_CLOSE, api__cb_app2acp_close_channel,
                        "env_sbs_api API_EVT_REQ2ACP_CLOSE");
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_LOST, api__dlv_cb_ipc_lost, "env_sbs_ipc IPC_K_LOST");
    for (uint32_t evtcod = 2; evtcod <= 25; evtcod++)
        if (evtcod != API_EVT_REQ2ACP_CLOSE && evtcod != API_EVT_SRV2ACP_CLOSE && api__is_app_request(evtcod))
            (void)evt_listen_ex(env_sbs_api, evtcod, api__cb_check_request, "env_sbs_api application request");
}

// ---- senders ------------------------------------------------------------------------

void api_send_acp_msg_to_appEx(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t ipchdl, uint32_t chan,
                               const api_piece_t *pieces, uint32_t order)
{
    (void)api__send(api__fdb_id(p_fdb), kind, ipchdl, chan, pieces, order);
}

void api_send_acp_msg_to_app(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t ipchdl, uint32_t chan,
                             const api_piece_t *pieces)
{
    (void)api__send(api__fdb_id(p_fdb), kind, ipchdl, chan, pieces, 0);
}

void api_send_status_msg(uint32_t chan, uint32_t server, uint32_t ipchdl, ncf_fdb_t *p_fdb, uint32_t msgtype,
                         zeb_status_t sts, int32_t reason)
{
    (void)api__send_status_form(chan, server, ipchdl, p_fdb, msgtype, sts, reason, nullptr, 0);
}

zeb_status_t api_send_closed_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl, ncf_fdb_t *p_fdb,
                                 zeb_status_t sts)
{
    return api__send_status_form(chan, server_kind, ipchdl, p_fdb, API_MT_CLOSED, sts, 0, nullptr, 0);
}

zeb_status_t api_send_opened_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl, ncf_fdb_t *p_fdb,
                                 uint32_t page, uint32_t slot, zeb_status_t sts)
{
    const uint32_t more[2] = {page, slot};
    return api__send_status_form(chan, server_kind, ipchdl, p_fdb, API_MT_OPENED, sts, 0, more, 2);
}

// ---- checks ----------------------------------------------------------------------------

int api_send_fac_queue_full(ncf_fdb_t *p_fdb, uint32_t kind)
{
    const uint32_t fdb_id = api__fdb_id(p_fdb);
    api_channelq_t *most = nullptr;
    for (const auto &[k, cq] : api__channelqs())
        if (cq->fdb_id == fdb_id && cq->kind == kind && (most == nullptr || cq->waitq_bytes > most->waitq_bytes))
            most = cq;
    if (most == nullptr)
        return 0;
    const uint32_t ipchdl = most->ipchdl;
    int full = api__channelq_full(1, nullptr, api__settings.max_waitq_bytes, most);
    if (full == 1) {
        if (rsc_prc_cntr_t *p = rsc_get_process_counters_by_ipchdl(ipchdl)) {
            if (kind == api_client)
                p->fct_cli_channelq_full = 1;
            else
                p->fct_srv_channelq_full = 1;
        }
    }
    return full;
}

int api_send_channel_over_event_limit(uint32_t ipchdl, uint32_t chan)
{
    api_channelq_t *cq = api__find_channelq(ipchdl, chan);
    if (cq == nullptr)
        return 0;
    const uint32_t threshold = api__settings.event_limit_pc * api__settings.max_waitq_bytes / 100u;
    return api__channelq_full(0, nullptr, threshold, cq);
}

int64_t api_send_channel_waiting(uint32_t ipchdl, uint32_t chan)
{
    const api_channelq_t *cq = api__find_channelq(ipchdl, chan);
    if (cq == nullptr)
        return 0;
    return cq->waitq_length < 0 ? -1 : (int64_t)cq->waitq_bytes;
}

uint32_t api_send_page_mark(uint32_t largest)
{
    uint32_t mark = api__settings.max_waitq_bytes;
    const uint32_t limit = api__settings.max_waitq_limit;
    if (limit == UINT32_MAX)
        return mark;
    // Below the mark one more message of the largest size still fits
    // under the limit, with room for the closed message behind it.
    const uint64_t room = (uint64_t)largest + API_OPENED_MSG_LEN;
    const uint32_t under = limit > room ? (uint32_t)(limit - room) : 0u;
    return mark < under ? mark : under;
}

void api_send_app_has_died(uint32_t ipchdl)
{
    api__close_handling(ipchdl, 0);
    api_processq_t *pq = api__find_processq(ipchdl);
    if (pq == nullptr)
        return;
    // Nothing can deliver to a dead application: its discarded queues,
    // which the close handling keeps for their closed messages, go too.
    while (pq->chanqs != nullptr)
        api__delete_channelq(pq->chanqs);
    api__processqs().erase(ipchdl);
    RDM_FREE(env_sbs_api, pq);
}

// ---- the check of requests ----------------------------------------------------------------

api_req_refusal_t api_check_app_request_layout(uint32_t evtcod, const void *data, uint32_t len,
                                               api_req_view_t *view)
{
    std::memset(view, 0, sizeof *view);
    view->evtcod = evtcod;
    if (!api__is_app_request(evtcod))
        return api_req_bad_evtcod;
    if (data == nullptr || len < 8)
        return api_req_bad_length;
    const uint8_t *b = static_cast<const uint8_t *>(data);
    view->pid = api__word(b, 0);
    view->ipchdl = api__word(b, 4);
    // Every request but the counter registration has its channel word at 8.
    if (evtcod != API_EVT_APP2ACP_NEW_COUNTER && len >= 12)
        view->chanword = api__word(b, 8);
    return api__layout(evtcod, b, len);
}

zeb_status_t api_check_app_request(uint32_t evtcod, const void *data, uint32_t len, api_req_view_t *view)
{
    const uint32_t serial = evt_get_stats()->st_rdm_find_calls;
    const uint32_t keep = len <= sizeof api__memo.body ? len : 0;
    if (api__memo.valid && api__memo.serial == serial && api__memo.data == data && api__memo.len == len &&
        api__memo.evtcod == evtcod && (keep == 0 || std::memcmp(api__memo.body, data, keep) == 0)) {
        *view = api__memo.view;
        return api__memo.sts;
    }
    api_req_refusal_t why = api_check_app_request_layout(evtcod, data, len, view);
    if (why == api_req_ok)
        why = api__owner(static_cast<const uint8_t *>(data), view);
    if (why != api_req_ok)
        api__refused(why, view, len);
    api__memo.valid = (data != nullptr || len == 0) && len <= sizeof api__memo.body;
    api__memo.serial = serial;
    api__memo.data = data;
    api__memo.len = len;
    api__memo.evtcod = evtcod;
    if (api__memo.valid && keep != 0)
        std::memcpy(api__memo.body, data, keep);
    api__memo.sts = why == api_req_ok ? ZEB_STS_OK : ZEB_STS_WITH_SEV(api__refusal_sts[why], ZEB_SEV_E);
    api__memo.view = *view;
    return api__memo.sts;
}

const api_req_stats_t *api_get_request_stats(void)
{
    return &api__req_stats;
}

// ---- test builds ---------------------------------------------------------------------------

#ifdef ZEB_FAULT_INJECTION
void api_test_set_capture(api_test_capture_fn_t fn)
{
    api__capture = fn;
}

int api_test_channelq(uint32_t ipchdl, uint32_t chan, int32_t *length, uint32_t *bytes, uint32_t *full_count)
{
    api_channelq_t *cq = api__find_channelq(ipchdl, chan);
    if (cq == nullptr)
        return 0;
    if (length != nullptr)
        *length = cq->waitq_length;
    if (bytes != nullptr)
        *bytes = cq->waitq_bytes;
    if (full_count != nullptr)
        *full_count = cq->full_count;
    return 1;
}

int api_test_processq(uint32_t ipchdl, uint32_t *enq, uint32_t *deq, uint32_t *fail)
{
    api_processq_t *pq = api__find_processq(ipchdl);
    if (pq == nullptr)
        return 0;
    if (enq != nullptr)
        *enq = pq->msgs_enq;
    if (deq != nullptr)
        *deq = pq->msgs_deq;
    if (fail != nullptr)
        *fail = pq->fail_cnt;
    return 1;
}

uint32_t api_test_queue_count(uint32_t *processqs)
{
    if (processqs != nullptr)
        *processqs = (uint32_t)api__processqs().size();
    return (uint32_t)api__channelqs().size();
}

void api_test_set_decl_lookup(api_test_decl_fn_t fn)
{
    api__decl_lookup = fn;
    api__memo.valid = false;
}

void api_test_reset_request_stats(void)
{
    api__req_stats = api_req_stats_t{};
    api__memo.valid = false;
}
#endif
