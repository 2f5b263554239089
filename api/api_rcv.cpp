// Application side: the receive queue that the ACP's messages land on, the
// deleted-transaction list, the poll thread, the wait step and
// zeb_receive_message.  Everything runs under glo_zeb_lock; the lock is
// given up only inside the I/O wait, the wait step's block, the wakeup
// routine and the allocation routine of ZEB_RCV_ALLOCATE.
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "fct/fct.h"
#include "knl/knl_ipc.h"
#include "knl/knl_io.h"
#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <zlib.h>

namespace {

// ---- records ---------------------------------------------------------------

// One queued message; the message bytes follow the record in the same block.
struct api_app_rcvq_entry_t {
    api_app_rcvq_entry_t *next;
    api_app_rcvq_entry_t *prev;
    uint8_t *msgptr;
    uint32_t msglen;
    uint32_t msg_rcvtime; // seconds since 1970 (the timer layer's cached time)
    uint32_t msg_busy;    // a receiver runs the allocation routine for it
    uint32_t msg_delete;  // dropped meanwhile: its holder frees it
};

// A transaction the application rejected whose rejected message has not come
// back yet: its messages are dropped on arrival.
struct api_deleted_tx_t {
    api_deleted_tx_t *next;
    uint32_t channel;
    zeb_tid_t tid;
};

api_app_rcvq_entry_t *rcv__head;
api_app_rcvq_entry_t *rcv__tail;
uint32_t rcv__count;
api_deleted_tx_t *rcv__deleted;
uint32_t rcv__bad_msgs;

// Poll thread settings, read when it starts.
int32_t rcv__poll_timeout_ms = 20;
// The spin of a thread that polls for its own receive (microseconds).
int32_t rcv__spin_us = 0;
// A message of the ACP is owed: the spin pays only then.  Waiting for new
// work, the next message may be far off, and a spin per idle wait would
// only take CPU from the threads that have work.
bool rcv__reply_owed;
int32_t rcv__io_poll_wait_secs;
// The wakeup routine the poll thread calls next (written and read by the
// poll thread only), and whether a call is still to be counted as ended.
zeb_wakeup_fn_t rcv__wakeup_now;
bool rcv__wakeup_in_flight;
// Counter kind (api__chan_kind) of the channel of the message delivered
// last: taking a closed message releases its slot.
uint32_t rcv__last_kind;

// Counted into when the library has no counter block yet.
rsc_prc_cntr_t rcv__spare_counters;

rsc_prc_cntr_t *rcv__ctr()
{
    rsc_prc_cntr_t *c = api_glo()->counters;
    return c != nullptr ? c : &rcv__spare_counters;
}

// ---- counters by message type ------------------------------------------------

constexpr uint16_t kNone = 0xFFFF;
#define RCV__OFF(f) (uint16_t) offsetof(rsc_prc_cntr_t, f)

// Delivered (client, server, other channel), arrived, dropped, bytes (client,
// server, other).  A type without a per-kind form has the same counter in
// all three places.
struct rcv__type_ctrs_t {
    uint16_t dlvr[3];
    uint16_t rcvd;
    uint16_t disc;
    uint16_t bytes[3];
};
#define RCV__PLAIN(t)                                                                                    \
    {                                                                                                    \
        {RCV__OFF(zeb_mt_##t##_dlvr), RCV__OFF(zeb_mt_##t##_dlvr), RCV__OFF(zeb_mt_##t##_dlvr)},         \
            RCV__OFF(zeb_mt_##t##_rcvd), RCV__OFF(zeb_mt_##t##_disc),                                    \
        {                                                                                                \
            RCV__OFF(zeb_mt_##t##_bytes), RCV__OFF(zeb_mt_##t##_bytes), RCV__OFF(zeb_mt_##t##_bytes)     \
        }                                                                                                \
    }
#define RCV__CS(t)                                                                                       \
    {                                                                                                    \
        {RCV__OFF(zeb_mt_##t##_cli_dlvr), RCV__OFF(zeb_mt_##t##_srv_dlvr), kNone},                       \
            RCV__OFF(zeb_mt_##t##_rcvd), RCV__OFF(zeb_mt_##t##_disc),                                    \
        {                                                                                                \
            RCV__OFF(zeb_mt_##t##_cli_bytes), RCV__OFF(zeb_mt_##t##_srv_bytes), kNone                    \
        }                                                                                                \
    }
#define RCV__CSO(t)                                                                                      \
    {                                                                                                    \
        {RCV__OFF(zeb_mt_##t##_cli_dlvr), RCV__OFF(zeb_mt_##t##_srv_dlvr), RCV__OFF(zeb_mt_##t##_oth_dlvr)}, \
            RCV__OFF(zeb_mt_##t##_rcvd), RCV__OFF(zeb_mt_##t##_disc),                                    \
        {                                                                                                \
            RCV__OFF(zeb_mt_##t##_cli_bytes), RCV__OFF(zeb_mt_##t##_srv_bytes),                          \
                RCV__OFF(zeb_mt_##t##_oth_bytes)                                                         \
        }                                                                                                \
    }

constexpr uint32_t kTypes = zeb_mt_prepared + 1;
constexpr rcv__type_ctrs_t rcv__ctrs[kTypes] = {
    RCV__PLAIN(msg1),
    RCV__PLAIN(msgn),
    RCV__PLAIN(msg1_uncertain),
    RCV__CS(reply),
    RCV__PLAIN(prepare),
    RCV__CS(zeb_event),
    RCV__CS(user_event),
    RCV__CS(accepted),
    RCV__CS(rejected),
    RCV__CSO(opened),
    RCV__CSO(closed),
    RCV__PLAIN(request_info),
    RCV__PLAIN(set_info),
    RCV__PLAIN(rettosend),
    RCV__PLAIN(tid),
    RCV__PLAIN(credit),
    {{kNone, kNone, kNone}, kNone, kNone, {kNone, kNone, kNone}}, // dtx_completed: made here, not counted
    RCV__PLAIN(prepared),
};
static_assert(sizeof rcv__ctrs / sizeof rcv__ctrs[0] == kTypes);

void rcv__add(uint16_t off, uint32_t n)
{
    if (off == kNone)
        return;
    uint32_t *p = (uint32_t *)((uint8_t *)rcv__ctr() + off);
    *p += n;
}

// Counts against the process total too, except identifier blocks and credit.
bool rcv__in_totals(uint32_t type)
{
    return type != zeb_mt_tid && type != zeb_mt_credit;
}

// 0 client, 1 server, 2 other (index into the per-kind counters).
uint32_t rcv__kind_index(uint32_t channel)
{
    if (channel == 0 || channel > ZEB_MAX_CHANNELS)
        return 2;
    uint32_t k = api__chan_kind(channel);
    return k == 1 ? 0 : k == 2 ? 1 : 2;
}

void rcv__count_rcvd(uint32_t type, uint32_t channel, uint32_t len)
{
    if (type >= kTypes)
        return;
    rcv__add(rcv__ctrs[type].rcvd, 1);
    rcv__add(rcv__ctrs[type].bytes[rcv__kind_index(channel)], len);
    if (rcv__in_totals(type))
        rcv__ctr()->zeb_mt_total_rcvd++;
}

void rcv__count_disc(uint32_t type)
{
    if (type >= kTypes)
        return;
    rcv__add(rcv__ctrs[type].disc, 1);
    if (rcv__in_totals(type))
        rcv__ctr()->zeb_mt_total_disc++;
}

void rcv__count_dlvr(uint32_t type, uint32_t channel)
{
    if (type >= kTypes)
        return;
    rcv__add(rcv__ctrs[type].dlvr[rcv__kind_index(channel)], 1);
    if (rcv__in_totals(type))
        rcv__ctr()->zeb_mt_total_dlvr++;
}

// ---- the queue -----------------------------------------------------------

api_acp2app_msg_t *rcv__hdr(api_app_rcvq_entry_t *e)
{
    return (api_acp2app_msg_t *)e->msgptr;
}

api_chan_t *rcv__slot(uint32_t channel)
{
    if (channel == 0 || channel > ZEB_MAX_CHANNELS)
        return nullptr;
    return &api_glo()->chan[channel];
}

// Arrival time of the oldest message a caller may still want.
void rcv__set_received_time()
{
    uint32_t t = 0;
    for (api_app_rcvq_entry_t *e = rcv__head; e != nullptr; e = e->next)
        if (rcv__in_totals(rcv__hdr(e)->msgtype)) {
            t = e->msg_rcvtime;
            break;
        }
    rcv__ctr()->zeb_mt_received_time = t;
}

// Appends a private copy of msg with word 0 replaced by the bare channel.
api_app_rcvq_entry_t *rcv__append(const void *msg, uint32_t len, uint32_t channel)
{
    auto *e = (api_app_rcvq_entry_t *)RDM_MALLOC(env_sbs_api, sizeof(api_app_rcvq_entry_t) + len);
    if (e == nullptr)
        return nullptr;
    std::memset(e, 0, sizeof *e);
    e->msgptr = (uint8_t *)(e + 1);
    e->msglen = len;
    e->msg_rcvtime = (uint32_t)tim_get_cached_time();
    std::memcpy(e->msgptr, msg, len);
    std::memcpy(e->msgptr, &channel, 4);
    e->prev = rcv__tail;
    if (rcv__tail != nullptr)
        rcv__tail->next = e;
    else
        rcv__head = e;
    rcv__tail = e;
    rcv__count++;
    return e;
}

void rcv__unlink_free(api_app_rcvq_entry_t *e)
{
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        rcv__head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        rcv__tail = e->prev;
    rcv__count--;
    RDM_FREE(env_sbs_api, e);
}

// Drops a record as discarded; a record another thread holds is only marked.
void rcv__discard(api_app_rcvq_entry_t *e)
{
    api_acp2app_msg_t *h = rcv__hdr(e);
    rcv__count_disc(h->msgtype);
    if (h->msgtype == zeb_mt_prepare)
        if (api_chan_t *s = rcv__slot(h->chan))
            s->prepare_queued = 0;
    if (e->msg_busy)
        e->msg_delete = 1;
    else
        rcv__unlink_free(e);
}

// After a message was queued: tell whoever waits for it.
void rcv__queued()
{
    api_glo_t *g = api_glo();
    if (g->in_comserver || g->loop_served)
        (void)evt_gen(env_sbs_api, API_EVT_ACP2COMSERV_MSG, nullptr, 0);
    rcv__set_received_time();
    g->work_pending = 1;
    knl_io_kick_if_waiting();
}

// ---- the deleted-transaction list --------------------------------------------

api_deleted_tx_t **rcv__find_deleted(uint32_t channel, const zeb_tid_t *tid)
{
    for (api_deleted_tx_t **pp = &rcv__deleted; *pp != nullptr; pp = &(*pp)->next)
        if ((*pp)->channel == channel && std::memcmp(&(*pp)->tid, tid, sizeof *tid) == 0)
            return pp;
    return nullptr;
}

bool rcv__remove_deleted(uint32_t channel, const zeb_tid_t *tid)
{
    api_deleted_tx_t **pp = rcv__find_deleted(channel, tid);
    if (pp == nullptr)
        return false;
    api_deleted_tx_t *d = *pp;
    *pp = d->next;
    RDM_FREE(env_sbs_api, d);
    return true;
}

// ---- arrival checks ----------------------------------------------------------

// The ACP is trusted, but its bytes are still checked before anything reads
// them: the header, the length it claims, and the fixed status forms.
bool rcv__well_formed(const void *data, uint32_t len, api_acp2app_msg_t *h)
{
    if (data == nullptr || len < sizeof(api_acp2app_msg_t))
        return false;
    std::memcpy(h, data, sizeof *h);
    // The opened form is 80 bytes with msglen 8: its counter page and slot
    // (bytes 72-79) follow the status and reason the length counts.
    const bool opened_form = h->msgtype == zeb_mt_opened && len == API_OPENED_MSG_LEN && h->msglen == 8;
    if ((h->msglen != len - sizeof(api_acp2app_msg_t) && !opened_form) || h->msgtype >= kTypes)
        return false;
    switch (h->msgtype) {
    case zeb_mt_prepare:
    case zeb_mt_accepted:
    case zeb_mt_rejected:
    case zeb_mt_closed:
    case zeb_mt_dtx_completed:
        return len >= API_STATUS_MSG_LEN;
    case zeb_mt_opened:
        return len >= API_OPENED_MSG_LEN;
    case zeb_mt_tid:
    case zeb_mt_credit:
        return h->msglen >= 4;
    default:
        return true;
    }
}

uint32_t rcv__word(const void *msg, uint32_t off)
{
    uint32_t w;
    std::memcpy(&w, (const uint8_t *)msg + off, 4);
    return w;
}

// ---- processing when a caller takes a message --------------------------------

enum rcv__act_t { rcv_keep, rcv_drop, rcv_return, rcv_restart };

bool rcv__listed(const zeb_channel_t *list, uint32_t channel)
{
    if (list == ZEB_ALL_CHANNELS)
        return true;
    if (list == nullptr)
        return false;
    for (const zeb_channel_t *p = list; *p != 0; ++p)
        if ((uint32_t)*p == channel)
            return true;
    return false;
}

// Decides what becomes of a message a mode-1 receive meets.  A message that
// is returned changes nothing yet: its effects (rcv__commit) wait until its
// data has reached the caller, so that a receive that cannot deliver it
// (short buffer, allocation routine refused) leaves it queued as it was.
// Messages consumed here are deleted before their effects run (an accept may
// itself touch the queue); the walk then starts again.
rcv__act_t rcv__pam(api_app_rcvq_entry_t *e, const zeb_channel_t *list)
{
    api_acp2app_msg_t *h = rcv__hdr(e);
    uint32_t c = h->chan;
    uint32_t type = h->msgtype;
    api_chan_t *s = rcv__slot(c);

    if (type == zeb_mt_tid || type == zeb_mt_credit)
        return rcv_keep;
    if (!rcv__listed(list, c) && !(type == zeb_mt_prepare && s != nullptr && s->posted_accept))
        return rcv_keep;

    switch (type) {
    case zeb_mt_msgn:
        return s != nullptr && s->tx_active ? rcv_return : rcv_drop;
    case zeb_mt_prepare: {
        if (s == nullptr || !s->tx_active)
            return rcv_drop;
        uint32_t flags = s->flags;
        if (!s->posted_accept && (flags & ZEB_OPE_EXPLICIT_PREPARE))
            return rcv_return;
        // Taken here and not shown to the application.
        rcv__count_dlvr(type, c);
        s->prepare_queued = 0;
        rcv__unlink_free(e);
        s->prepare_received = 1;
        if (s->posted_accept)
            (void)api_accept_tx_body((zeb_channel_t)c, s->posted_accept_flags, s->posted_accept_reason);
        else if (!(flags & ZEB_OPE_EXPLICIT_ACCEPT))
            (void)api_accept_tx_body((zeb_channel_t)c, 0, 0);
        return rcv_restart;
    }
    case zeb_mt_dtx_completed:
        // No distributed-transaction layer holds a request here: nothing to
        // release.
        rcv__unlink_free(e);
        return rcv_restart;
    default:
        return rcv_return;
    }
}

// The effects of a returned message, once the caller has its data.
void rcv__commit(api_app_rcvq_entry_t *e, zeb_msgsb_t *sb)
{
    api_glo_t *g = api_glo();
    api_acp2app_msg_t *h = rcv__hdr(e);
    uint32_t c = h->chan;
    api_chan_t *s = rcv__slot(c);
    if (s == nullptr)
        return;
    switch (h->msgtype) {
    case zeb_mt_msg1:
    case zeb_mt_msg1_uncertain:
        // The acknowledgement still owed for the channel's last outcome goes
        // out now, while the channel still names that transaction: another
        // thread of the server may have taken the outcome and not yet come
        // back to send it, and sent later it would name this one.
        if (s->ack_pending)
            (void)api__send_tx_ack_if_reqd(1, c);
        s->tx_active = 1;
        std::memcpy(&s->tid, h->tid, sizeof s->tid);
        rcv__ctr()->api_app_started_tx++;
        api__note_tx_start(c);
        break;
    case zeb_mt_prepare:
        s->prepare_received = 1;
        if (!(s->flags & ZEB_OPE_EXPLICIT_ACCEPT))
            g->implied_accept_chan = (int32_t)c;
        break;
    case zeb_mt_accepted:
        if (s->flags & ZEB_OPE_SERVER) {
            g->pending_srv_acks++;
            sb->usrhdl = s->usrhdl;
            s->ack_pending = 1;
        } else {
            api__note_tx_end(c, (const zeb_tid_t *)h->tid);
            if (s->flags & ZEB_OPE_FOREIGN_TM)
                s->ack_pending = 1;
        }
        rcv__ctr()->api_app_completed_tx++;
        break;
    case zeb_mt_rejected: {
        zeb_tid_t tid;
        std::memcpy(&tid, h->tid, sizeof tid);
        api__tx_afterburn(0, c, &tid);
        if (rcv__remove_deleted(c, &tid))
            rcv__ctr()->api_app_reject_tx_end++;
        api__note_tx_end(c, &tid);
        break;
    }
    case zeb_mt_opened:
        s->opened = 1;
        s->fac_id = h->fac_id;
        // A refused open names no counter slot.
        if (zeb_sts_ok((zeb_status_t)rcv__word(e->msgptr, 64)))
            map_process_counters(e->msgptr, e->msglen);
        break;
    case zeb_mt_closed:
        api__channel_shutdown_afterburn(c, 0);
        break;
    default:
        break;
    }
}

// ---- inflating -----------------------------------------------------------------

// A temporary buffer of the memory manager, freed with the scope.
struct rcv__tmp_t {
    uint8_t *p = nullptr;
    explicit rcv__tmp_t(uint32_t n) { p = (uint8_t *)RDM_MALLOC(env_sbs_api, n); }
    ~rcv__tmp_t()
    {
        if (p != nullptr)
            RDM_FREE(env_sbs_api, p);
    }
    rcv__tmp_t(const rcv__tmp_t &) = delete;
    rcv__tmp_t &operator=(const rcv__tmp_t &) = delete;
};

// Inflates src into dst (room bytes); *out the inflated length.  Z_BUF_ERROR
// when it does not fit.
int rcv__inflate(uint8_t *dst, uint32_t room, const uint8_t *src, uint32_t srclen, uint32_t *out)
{
    unsigned long n = room;
    uint8_t dummy;
    int rc = zutil_uncompress(dst != nullptr ? dst : &dummy, &n, src, srclen);
    *out = (uint32_t)n;
    return rc;
}

// The length compressed data has once inflated (at most the compression
// buffer's size: more is not data this system sends).
int rcv__inflated_length(const uint8_t *src, uint32_t srclen, uint32_t *needed)
{
    rcv__tmp_t tmp(API_COMPRESS_BUF_LEN);
    if (tmp.p == nullptr)
        return Z_MEM_ERROR;
    int rc = rcv__inflate(tmp.p, API_COMPRESS_BUF_LEN, src, srclen, needed);
    return rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc;
}

// ---- handing a message to the caller ----------------------------------------------

enum rcv__zfail_t { rcv_z_ok, rcv_z_keep, rcv_z_drop };

// A zlib failure: memory may come back, so the message stays; damaged data
// never inflates and would stand in front of every later message, so it is
// dropped.
zeb_status_t rcv__zlib_failure(int rc, api_app_rcvq_entry_t *e)
{
    zeb_status_t sts = report_zlib_err(rc, __FILE__, __LINE__, "api_receive_selected_message");
    if (rc != Z_MEM_ERROR)
        rcv__discard(e);
    return sts;
}

zeb_status_t rcv__deliver(api_app_rcvq_entry_t *e, uint32_t flags, void *buffer, uint32_t buflen,
                          zeb_channel_t *channel, zeb_msgsb_t *msgsb)
{
    api_acp2app_msg_t *h = rcv__hdr(e);
    uint32_t c = h->chan;
    uint32_t type = h->msgtype;
    zeb_msgsb_t local;
    zeb_msgsb_t *sb = msgsb != nullptr ? msgsb : &local;
    std::memcpy(sb, e->msgptr + 8, sizeof *sb);
    if (channel != nullptr)
        *channel = (zeb_channel_t)c;

    const uint8_t *data = e->msgptr + sizeof(api_acp2app_msg_t);
    uint32_t datalen = h->msglen;
    bool compressed = h->compressed != 0;

    if (flags & ZEB_RCV_ALLOCATE) {
        auto *desc = (zeb_alloc_desc_t *)buffer;
        if (desc == nullptr || desc->routine == nullptr)
            return ZEB_STS_INVBUFLEN;
        // Inflated into a buffer of this call: the lock is given up below, and
        // another receiver may inflate meanwhile.
        rcv__tmp_t tmp(compressed ? API_COMPRESS_BUF_LEN : 0);
        if (compressed) {
            if (tmp.p == nullptr)
                return report_zlib_err(Z_MEM_ERROR, __FILE__, __LINE__, "api_receive_selected_message");
            uint32_t n;
            int rc = rcv__inflate(tmp.p, API_COMPRESS_BUF_LEN, data, datalen, &n);
            if (rc != Z_OK)
                return rcv__zlib_failure(rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc, e);
            data = tmp.p;
            datalen = n;
        }
        sb->msglen = datalen;
        zeb_status_t rs = ZEB_STS_OK;
        uint32_t skip = 0;
        e->msg_busy = 1;
        uint32_t depth = knl_glo_release_all();
        void *out = desc->routine(sb, (zeb_channel_t)c, desc->user_arg, data, &rs, &skip);
        knl_glo_restore(depth);
        e->msg_busy = 0;
        if (e->msg_delete) {
            rcv__unlink_free(e);
            return ZEB_STS_MSGDELETED;
        }
        if (rs != ZEB_STS_OK)
            return zeb_sts_failed(rs) ? rs : ZEB_STS_INVBUFLEN;
        desc->result = out;
        if ((type == zeb_mt_msg1 || type == zeb_mt_msgn) && skip != 0) {
            // The routine's skip count comes from outside: never past the data.
            if (skip > datalen)
                return ZEB_STS_INVBUFLEN;
            datalen -= skip;
            data += skip;
        }
        if (out == nullptr && datalen != 0)
            return ZEB_STS_INVBUFLEN;
        if (datalen != 0)
            std::memcpy(out, data, datalen);
        sb->msglen = datalen;
    } else if (compressed) {
        uint32_t n;
        int rc = rcv__inflate((uint8_t *)buffer, buffer != nullptr ? buflen : 0, data, datalen, &n);
        if (rc == Z_BUF_ERROR) {
            // Too short: the message stays, the caller learns what it needs.
            rc = rcv__inflated_length(data, datalen, &n);
            if (rc != Z_OK)
                return rcv__zlib_failure(rc, e);
            sb->msglen = n;
            return ZEB_STS_TRUNCATED;
        }
        if (rc != Z_OK)
            return rcv__zlib_failure(rc, e);
        sb->msglen = n;
    } else {
        if (buflen < datalen || (buffer == nullptr && datalen != 0)) {
            sb->msglen = datalen;
            return ZEB_STS_TRUNCATED;
        }
        if (datalen != 0)
            std::memcpy(buffer, data, datalen);
        sb->msglen = datalen;
    }

    rcv__last_kind = api__chan_kind(c);
    rcv__count_dlvr(type, c);
    rcv__commit(e, sb);
    zeb_status_t sts = ZEB_STS_OK;
    api_chan_t *s = rcv__slot(c);
    if (s != nullptr) {
        if ((type == zeb_mt_msg1 || type == zeb_mt_msgn || type == zeb_mt_msg1_uncertain) &&
            (s->flags & ZEB_OPE_NTFY_PREP_PEND) && s->prepare_queued)
            sts = ZEB_STS_OK_PREPARE_PEND;
        if (type == zeb_mt_prepare)
            s->prepare_queued = 0;
    }
    rcv__unlink_free(e);
    return sts;
}

// Modes 2 and 3: an identifier block or a credit message.  Their data is
// one word that arrival checked is there; longer data is cut to the buffer
// and the message taken all the same (ZEB_STS_TRUNCATED): it starts nothing,
// and left queued it would stop every later credit or identifier wait.
zeb_status_t rcv__deliver_plain(api_app_rcvq_entry_t *e, void *buffer, uint32_t buflen, zeb_channel_t *channel,
                                zeb_msgsb_t *msgsb)
{
    api_acp2app_msg_t *h = rcv__hdr(e);
    zeb_msgsb_t local;
    zeb_msgsb_t *sb = msgsb != nullptr ? msgsb : &local;
    std::memcpy(sb, e->msgptr + 8, sizeof *sb);
    if (channel != nullptr)
        *channel = (zeb_channel_t)h->chan;
    uint32_t n = buffer != nullptr ? buflen : 0;
    zeb_status_t sts = ZEB_STS_OK;
    if (n >= h->msglen)
        n = h->msglen;
    else
        sts = ZEB_STS_TRUNCATED;
    if (n != 0)
        std::memcpy(buffer, e->msgptr + sizeof(api_acp2app_msg_t), n);
    sb->msglen = n;
    rcv__count_dlvr(h->msgtype, h->chan);
    rcv__unlink_free(e);
    return sts;
}

// One walk of the queue from the oldest record; *found tells whether it
// ended with a message for the caller (the status is then the result).
zeb_status_t rcv__walk(uint32_t mode, const zeb_channel_t *list, uint32_t flags, void *buffer, uint32_t buflen,
                       zeb_channel_t *channel, zeb_msgsb_t *msgsb, bool *found)
{
    *found = true;
restart:
    for (api_app_rcvq_entry_t *e = rcv__head, *next; e != nullptr; e = next) {
        next = e->next;
        if (e->msg_busy)
            continue;
        api_acp2app_msg_t *h = rcv__hdr(e);
        uint32_t type = h->msgtype;
        if (mode != 1) {
            if ((mode == 2 && type == zeb_mt_credit && rcv__listed(list, h->chan)) ||
                (mode == 3 && type == zeb_mt_tid))
                return rcv__deliver_plain(e, buffer, buflen, channel, msgsb);
            if (type == zeb_mt_closed && h->chan != 0 && rcv__listed(list, h->chan)) {
                // The wait ends; the closed message is left for the application.
                if (msgsb != nullptr)
                    std::memcpy(msgsb, e->msgptr + 8, sizeof *msgsb);
                if (channel != nullptr)
                    *channel = (zeb_channel_t)h->chan;
                return API_STS_CHAN_CLOSED;
            }
            continue;
        }
        switch (rcv__pam(e, list)) {
        case rcv_keep:
            continue;
        case rcv_drop:
            rcv__discard(e);
            continue;
        case rcv_restart:
            goto restart;
        case rcv_return:
            return rcv__deliver(e, flags, buffer, buflen, channel, msgsb);
        }
    }
    *found = false;
    return ZEB_STS_TIMOUT;
}

zeb_status_t rcv__plain_timeout(zeb_status_t sts)
{
    return zeb_sts_same(sts, ZEB_STS_TIMOUT) ? ZEB_STS_TIMOUT : sts;
}

// ---- the poll thread ----------------------------------------------------------

bool rcv__poll_stopping()
{
    knl_thr_thread_t *t = knl_thr_poll_thread();
    return t != nullptr && knl_thr_is_null(t);
}

// While a thread that waits for a message polls the socket itself, the poll
// thread stands by: it would only take the message off the socket and wake
// the waiting thread, a second wake-up on every message.  It looks again
// after its poll time-out, or at once when the waiting thread leaves others
// waiting or the thread is stopped.  When it finds the same thread still
// polling, that wait is a long one: it stands by for good ("deep"), until
// the polling thread leaves (rcv__standby_release), so that an idle
// application does not wake every poll time-out for nothing.  Short waits
// in a row keep the first form, whose time-out the polling thread never
// has to signal.
std::mutex rcv__standby_m;
std::condition_variable rcv__standby_cv;
bool rcv__standby_go;
bool rcv__standby_deep;

void rcv__standby_wake()
{
    {
        std::lock_guard<std::mutex> lk(rcv__standby_m);
        rcv__standby_go = true;
    }
    rcv__standby_cv.notify_one();
}

// The polling thread leaves its wait (global lock held): a poll thread that
// stands by for good takes over the set again.
void rcv__standby_release()
{
    {
        std::lock_guard<std::mutex> lk(rcv__standby_m);
        if (!rcv__standby_deep)
            return;
        rcv__standby_go = true;
    }
    rcv__standby_cv.notify_one();
}

// The poll thread's stand-by (global lock held on entry and on return).
// deep is marked before the global lock goes, so a polling thread that
// leaves after that (it needs the lock to clear user_polling) finds it.
void rcv__standby(bool deep)
{
    {
        std::lock_guard<std::mutex> lk(rcv__standby_m);
        rcv__standby_deep = deep;
    }
    uint32_t depth = knl_glo_release_all();
    {
        std::unique_lock<std::mutex> lk(rcv__standby_m);
        auto go = [] { return rcv__standby_go; };
        if (deep)
            rcv__standby_cv.wait(lk, go);
        else
            (void)rcv__standby_cv.wait_for(lk, std::chrono::milliseconds(rcv__poll_timeout_ms), go);
        rcv__standby_go = false;
        rcv__standby_deep = false;
    }
    knl_glo_restore(depth);
}

bool rcv__is_poll_thread()
{
    knl_thr_thread_t *t = knl_thr_poll_thread();
    return t != nullptr && knl_thr_is_current(t);
}

// The end of a poll that found work.  While a waiting thread polls, the
// poll thread (ending a pass it began before) leaves the mark for that
// thread, which would otherwise go on waiting with the message queued.
void rcv__take_work()
{
    api_glo_t *g = api_glo();
    if (g->user_polling && rcv__is_poll_thread())
        return;
    g->work_pending = 0;
}

void rcv__wakeup_adapter(void *)
{
    if (rcv__wakeup_now != nullptr)
        rcv__wakeup_now();
    knl_thr_yield();
}

// One poll pass (lock held): dispatches events and due timers and waits for
// I/O until something is queued for a caller, the time-out (ms; -1 none)
// ends, or, as the poll thread's turn, a kick with nothing queued (the
// turn then looks at its state again).  The I/O wait never sleeps past the
// next timer of the process: the timers run in whichever thread polls, and
// a timer that another thread sets earlier kicks the wait.  With no timer
// and no time-out the wait has no limit: arrivals, write readiness of
// buffered output and kicks end it, not a clock.
zeb_status_t rcv__poll_pass(int32_t timeout_ms, bool turn)
{
    api_glo_t *g = api_glo();
    if (evt_dispatch_all() == evt_stop_status()) {
        rcv__take_work();
        return ZEB_STS_OK;
    }
    int64_t deadline = timeout_ms > 0 ? api_now_ms() + timeout_ms : 0;
    // A waiting thread that polls for itself waits for as long as its
    // receive lasts: a wake-up with nothing for it is not the end of it.
    const bool self_polling = g->user_polling && !rcv__is_poll_thread();
    while (!g->work_pending) {
        (void)tim_dispatch();
        if (rcv__poll_stopping())
            return ZEB_STS_TIMOUT;
        // A waiting thread polls now: the poll thread leaves the set to it.
        if (g->user_polling && rcv__is_poll_thread())
            return ZEB_STS_TIMOUT;
        int32_t wait = timeout_ms;
        if (timeout_ms > 0) {
            int64_t left = deadline - api_now_ms();
            wait = (int32_t)(left > 0 ? left : 0);
        }
        int32_t due = tim_next_due_ms();
        const bool for_timer = due >= 0 && (wait < 0 || due < wait);
        if (for_timer)
            wait = due;
        int32_t ready = knl_io_poll(wait);
        if (ready <= 0 && evt_pending_count() == 0) {
            // A kick (another thread queued something, or wants the set),
            // or a timer falls due: the loop's top dispatches it.
            if (g->work_pending || zeb_sts_failed(g->acp_status))
                break;
            if (for_timer)
                continue;
            if (timeout_ms == 0 || (timeout_ms > 0 && api_now_ms() >= deadline))
                return ZEB_STS_TIMOUT;
            if (timeout_ms < 0 && !self_polling)
                return turn ? ZEB_STS_TIMOUT : ZEB_STS_OK;
            continue;
        }
        if (rcv__poll_stopping())
            return ZEB_STS_TIMOUT;
        if (evt_dispatch_all() == evt_stop_status())
            break;
        if (timeout_ms > 0) {
            // Readiness that queued nothing does not restart the time.
            int64_t left = deadline - api_now_ms();
            if (left <= 0 && !g->work_pending)
                return ZEB_STS_TIMOUT;
        }
    }
    rcv__take_work();
    return ZEB_STS_OK;
}

// One turn of the poll thread (lock held): polls until something was
// queued, then asks the thread layer to wake the waiters and to call the
// wakeup routine.  A lost ACP ends the thread.
int rcv__poll_turn(void)
{
    api_glo_t *g = api_glo();
    if (rcv__wakeup_in_flight) {
        rcv__ctr()->zeb_api_wakeup_exits++;
        rcv__wakeup_in_flight = false;
    }
    if (zeb_sts_failed(g->acp_status))
        return -1;
    if (rcv__io_poll_wait_secs > 0)
        knl_sleep(rcv__io_poll_wait_secs);
    bool stood_by = false;
    for (;;) {
        if (g->user_polling) {
            rcv__standby(stood_by);
            stood_by = true;
            if (rcv__poll_stopping())
                return 0;
            if (zeb_sts_failed(g->acp_status)) {
                // The polling thread may wait without a time-out: wake it
                // to meet the loss (the kick stays until a wait takes it).
                knl_io_kick();
                return -1;
            }
            continue;
        }
        stood_by = false;
        zeb_status_t sts = rcv__poll_pass(-1, true);
        if (rcv__poll_stopping())
            return 0;
        if (zeb_sts_failed(g->acp_status))
            return -1;
        if (sts != ZEB_STS_TIMOUT)
            break;
    }
    rcv__wakeup_now = g->wakeup;
    if (rcv__wakeup_now == nullptr)
        return 0;
    rcv__ctr()->zeb_api_wakeup_entries++;
    rcv__wakeup_in_flight = true;
    return 1;
}

} // namespace

// ---- arrival --------------------------------------------------------------------

void api_cb_AAM(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_acp2app_msg_t h;
    if (!rcv__well_formed(data, len, &h)) {
        rcv__bad_msgs++;
        rcv__ctr()->zeb_mt_total_disc++;
        ZEB_TRACE(env_sbs_api, "bad message from the ACP dropped, %u bytes", (unsigned)len);
        return;
    }
    uint32_t c = h.chan;
    uint32_t type = h.msgtype;
    rcv__count_rcvd(type, c, len);
    if (type == zeb_mt_rejected)
        api_LogReject((const zeb_tid_t *)h.tid, rcv__kind_index(c) == 0 ? 1 : 2, (int32_t)rcv__word(data, 68),
                      (zeb_status_t)rcv__word(data, 64));

    api_chan_t *s = rcv__slot(c);
    bool accept = c == 0 || (s != nullptr && s->in_use && s->seq == h.chan_seq && !s->close_pending);
    if (!accept) {
        rcv__count_disc(type);
        return;
    }
    zeb_tid_t tid;
    std::memcpy(&tid, h.tid, sizeof tid);
    if (api_deleted_tx_t **pp = rcv__find_deleted(c, &tid)) {
        if (type == zeb_mt_rejected) {
            api_deleted_tx_t *d = *pp;
            *pp = d->next;
            RDM_FREE(env_sbs_api, d);
        }
        rcv__count_disc(type);
        return;
    }
    if (rcv__append(data, len, c) == nullptr) {
        rcv__count_disc(type);
        return;
    }
    if (s != nullptr) {
        switch (type) {
        case zeb_mt_rejected:
            if ((s->flags & ZEB_OPE_CLIENT) && s->tx_active && std::memcmp(&s->tid, &tid, sizeof tid) == 0)
                s->rejected = 1;
            break;
        case zeb_mt_closed:
            s->close_pending = 1;
            break;
        case zeb_mt_prepare:
            s->prepare_queued = 1;
            break;
        default:
            break;
        }
    }
    if (type == zeb_mt_credit)
        fct_app_count_grant_received(rcv__word(data, sizeof(api_acp2app_msg_t)));
    rcv__queued();
}

void api__queue_local_msg(const void *msg, uint32_t len)
{
    api_acp2app_msg_t h;
    if (!rcv__well_formed(msg, len, &h))
        return;
    if (rcv__append(msg, len, h.chan) == nullptr)
        return;
    rcv__queued();
}

void api_queue_dtx_completed(uint32_t channel)
{
    uint8_t msg[API_STATUS_MSG_LEN] = {};
    api_acp2app_msg_t h = {};
    h.chan = (uint16_t)channel;
    h.msgtype = zeb_mt_dtx_completed;
    h.msglen = API_STATUS_MSG_LEN - sizeof h;
    std::memcpy(msg, &h, sizeof h);
    if (rcv__append(msg, sizeof msg, channel) == nullptr)
        return;
    rcv__queued();
}

void api__drop_channel_entries(uint32_t channel, uint32_t mode, const zeb_tid_t *tid)
{
    for (api_app_rcvq_entry_t *e = rcv__head, *next; e != nullptr; e = next) {
        next = e->next;
        api_acp2app_msg_t *h = rcv__hdr(e);
        if (h->chan != channel || e->msg_delete)
            continue;
        if (mode == 0 && h->msgtype == zeb_mt_closed)
            continue;
        if (tid != nullptr && std::memcmp(h->tid, tid, sizeof *tid) != 0)
            continue;
        rcv__discard(e);
    }
    if (tid == nullptr && channel != 0) {
        // The channel is going: its rejected transactions can no longer send
        // anything that would need dropping.
        for (api_deleted_tx_t **pp = &rcv__deleted; *pp != nullptr;) {
            if ((*pp)->channel == channel) {
                api_deleted_tx_t *d = *pp;
                *pp = d->next;
                RDM_FREE(env_sbs_api, d);
            } else {
                pp = &(*pp)->next;
            }
        }
    }
    rcv__set_received_time();
}

void api__add_deleted_tx(uint32_t channel, const zeb_tid_t *tid)
{
    if (rcv__find_deleted(channel, tid) != nullptr)
        return;
    auto *d = (api_deleted_tx_t *)RDM_MALLOC(env_sbs_api, sizeof(api_deleted_tx_t));
    if (d == nullptr)
        return;
    d->channel = channel;
    d->tid = *tid;
    d->next = rcv__deleted;
    rcv__deleted = d;
}

int api__find_aborted_tx_on_chan(const zeb_tid_t *tid, uint32_t channel)
{
    return rcv__find_deleted(channel, tid) != nullptr ? 1 : 0;
}

uint32_t api__rcv_bad_msg_count(void)
{
    return rcv__bad_msgs;
}

uint32_t api__rcvq_length(void)
{
    return rcv__count;
}

// ---- poll pass, wait step, poll thread ---------------------------------------------

zeb_status_t api_poll_for_msgs(int32_t timeout_ms)
{
    return rcv__poll_pass(timeout_ms, false);
}

void api__ensure_poll_thread(void)
{
    if (env_get_process_role() != env_role_application || knl_thr_poll_thread() != nullptr)
        return;
    api_glo_t *g = api_glo();
    int32_t dflt = g->performance_goal == 2 ? 4 : 20;
    rcv__poll_timeout_ms = env_atoi_getenv("POLL_TIMEOUT", dflt, 1, 1000);
    if (rcv__poll_timeout_ms != dflt) {
        g->performance_goal = 3;
        rcv__ctr()->zeb_performance_goal = 3;
    }
    rcv__ctr()->api_poll_timeout_ms = (uint32_t)rcv__poll_timeout_ms;
    rcv__io_poll_wait_secs = env_atoi_getenv("IO_POLL_WAIT", 0, 0, 10);
    rcv__spin_us = env_atoi_getenv("APP_POLL_SPIN_USECS", 500, 0, 100000);
    rcv__wakeup_in_flight = false;
    knl_thr_set_wakeup(rcv__wakeup_adapter, nullptr);
    if (knl_thr_poll_start(rcv__poll_turn) == nullptr)
        ERR_LOG(ZEB_STS_ZEBSTS, "ZEB API: the poll thread could not be started");
}

void api__stop_poll_thread(void)
{
    // A poll thread that stands by for good is woken first; the global lock
    // keeps it from looking at its state again until the stop has marked
    // it (the lock goes only inside the stop's wait for the thread's end).
    knl_glo_guard_t lock;
    rcv__standby_wake();
    knl_thr_poll_stop();
}

zeb_status_t api__check_timeout_or_complete(int32_t remaining_ms, const zeb_channel_t *list)
{
    api_glo_t *g = api_glo();
    if ((g->in_comserver || g->loop_served) && remaining_ms == 0)
        return ZEB_STS_TIMOUT;
    g->waits_in_progress++;
    if (knl_glo_is_held())
        api__ensure_poll_thread();
    knl_thr_thread_t *poll = knl_thr_poll_thread();
    zeb_status_t sts;
    if (poll != nullptr && !knl_thr_is_current(poll)) {
        (void)knl_ipc_start_nb_socket_write();
        if (remaining_ms == 0) {
            sts = ZEB_STS_TIMOUT;
        } else if (!g->user_polling && g->wakeup == nullptr) {
            // The first thread to wait polls itself, so that a message wakes
            // it directly.  An application with a wakeup routine keeps the
            // poll thread, which calls that routine.
            g->user_polling = 1;
            knl_io_kick_if_waiting();
            knl_io_spin_this_thread(rcv__reply_owed ? rcv__spin_us : 0);
            sts = rcv__plain_timeout(api_poll_for_msgs(remaining_ms));
            g->user_polling = 0;
            // What this thread took in may be for others that wait; the
            // poll thread serves them from now on.
            knl_thr_bro_event();
            if (g->waits_in_progress > 1)
                rcv__standby_wake();
            else
                rcv__standby_release();
        } else if (remaining_ms < 0) {
            // The poll thread serves this wait.  An endless one goes in
            // steps of a second, each ended as "look again": the caller
            // walks its queue again and the next step pushes the link's
            // writes, so that a wake-up the poll thread does not give
            // cannot hold the caller for good.
            sts = rcv__plain_timeout(knl_thr_io_wait(1000));
            if (sts == ZEB_STS_TIMOUT)
                sts = ZEB_STS_OK;
        } else {
            sts = rcv__plain_timeout(knl_thr_io_wait(remaining_ms));
        }
    } else {
        // No poll thread, or the poll thread itself (a wakeup routine that
        // receives): poll here.
        sts = rcv__plain_timeout(api_poll_for_msgs(remaining_ms));
    }
    g->waits_in_progress--;
    if (g->recheck_allowance > 0)
        g->recheck_allowance--;
    // Every wait rechecks its channels, whatever the allowance: a channel
    // released while we waited must not leave us waiting for ever.
    if (list == ZEB_ALL_CHANNELS) {
        if (g->open_channels == 0 && remaining_ms == -1)
            sts = ZEB_STS_CHANOTOPE;
    } else if (list != nullptr) {
        for (const zeb_channel_t *p = list; *p != 0; ++p) {
            api_chan_t *s = rcv__slot((uint32_t)*p);
            if (s == nullptr || !s->in_use) {
                sts = ZEB_STS_CHANOTOPE;
                break;
            }
        }
    }
    return sts;
}

// ---- receiving ---------------------------------------------------------------------

zeb_status_t api_receive_selected_message(uint32_t mode, int32_t timeout_ms, zeb_channel_t *channel, uint32_t flags,
                                          void *buffer, uint32_t buflen, const zeb_channel_t *list,
                                          zeb_msgsb_t *msgsb)
{
    api_glo_t *g = api_glo();
    int64_t start = api_now_ms();
    for (;;) {
        if (zeb_sts_failed(g->acp_status)) {
            zeb_status_t sts = api__refresh_acp_status();
            if (zeb_sts_failed(sts)) {
                detach_from_dead_acp();
                return sts;
            }
        }
        bool found;
        zeb_status_t sts = rcv__walk(mode, list, flags, buffer, buflen, channel, msgsb, &found);
        if (found) {
            if (zeb_sts_ok(sts))
                rcv__reply_owed = false;
            return sts;
        }
        int32_t remaining = timeout_ms;
        if (timeout_ms > 0) {
            int64_t elapsed = api_now_ms() - start;
            if (elapsed >= timeout_ms)
                return ZEB_STS_TIMOUT;
            remaining = (int32_t)(timeout_ms - elapsed);
        }
        sts = api__check_timeout_or_complete(remaining, list);
        if (zeb_sts_failed(sts))
            return sts;
    }
}

zeb_status_t api_receive_message_body(zeb_channel_t *channel, uint32_t flags, const zeb_channel_t *list,
                                      void *buffer, uint32_t buflen, int32_t timeout_ms, zeb_msgsb_t *msgsb)
{
    api_glo_t *g = api_glo();
    if (g->last_calls_done)
        return ZEB_STS_INVCHANNEL;
    if (!g->started) {
        zeb_status_t sts = api__startup();
        if (zeb_sts_failed(sts)) {
            api__log_startup_error(sts, __FILE__, __LINE__, "zeb_receive_message");
            rcv__ctr()->zeb_receive_message_fail++;
            return sts;
        }
    }
    rsc_prc_cntr_t *c = rcv__ctr();
    c->zeb_receive_message_started++;
    zeb_status_t sts = ZEB_STS_OK;
    if (flags > ZEB_RCV_ALLOCATE)
        sts = ZEB_STS_INVFLAGS;
    else if (list == nullptr)
        sts = ZEB_STS_INVCHANNEL;
    else if (list != ZEB_ALL_CHANNELS) {
        // No distributed-transaction branch is ever held by a thread here,
        // so a -1 entry has no channel to stand for.
        if (list[0] == 0)
            sts = ZEB_STS_INVCHANNEL;
        for (const zeb_channel_t *p = list; zeb_sts_ok(sts) && *p != 0; ++p) {
            if (*p == -1)
                sts = ZEB_STS_NOXACHAN;
            else if (*p < 1 || *p > ZEB_MAX_CHANNELS)
                sts = ZEB_STS_INVCHANNEL;
            else if (!g->chan[*p].in_use)
                sts = ZEB_STS_CHANOTOPE;
        }
    } else if (g->open_channels == 0 && timeout_ms == -1) {
        sts = ZEB_STS_CHANOTOPE;
    }
    if (zeb_sts_ok(sts)) {
        int32_t ia = g->implied_accept_chan;
        if (ia >= 1 && ia <= ZEB_MAX_CHANNELS) {
            g->implied_accept_chan = -1;
            (void)api_accept_tx_body(ia, 0, 0);
        }
        if (g->pending_srv_acks > 0)
            sts = api__send_any_pending_tx_acks(list);
    }
    rcv__last_kind = 0;
    if (zeb_sts_ok(sts))
        sts = api_receive_selected_message(1, timeout_ms, channel, flags, buffer, buflen, list, msgsb);
    c = rcv__ctr(); // an opened message may have moved the counters into shared memory
    if (sts == ZEB_STS_TIMOUT)
        c->zeb_receive_message_timout++;
    if (zeb_sts_failed(sts)) {
        c->zeb_receive_message_fail++;
    } else {
        uint32_t k = rcv__last_kind;
        if (k == 1)
            c->zeb_receive_message_cli_succ++;
        else if (k == 2)
            c->zeb_receive_message_srv_succ++;
        else
            c->zeb_receive_message_oth_succ++;
    }
    return sts;
}

void api__note_reply_owed(uint32_t evtcod)
{
    if (evtcod != API_EVT_REQ2ACP_ACKTX && evtcod != API_EVT_SRV2ACP_ACKTX)
        rcv__reply_owed = true;
}
