// The older call set's calls: declare (and shut down), start, enqueue,
// dequeue, commit and abort.  Each checks its channel, records the call in a
// call control block, makes the matching current call at once and answers
// with an older-style condition code; 1 means done, or accepted with its
// completion to come from the receive loop of the wakeup routine
// (api_old.cpp).  Sends that would wait for flow-control credit on a
// non-blocking channel are held per facility and direction and retried by
// the wakeup routine in the order they were held.
#include "api/api_old_int.h"
#include "api/api_tx_int.h"

#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>
#include <strings.h>

namespace {

// The limit is inclusive: a send of 64000 bytes passes the length check of ios_enq_tx_body, and
// one of 64001 is refused with IOS_CC_INVBUFLEN.
const uint32_t IOS_MAX_SEND = 64000;

// The flow-control directions that name held-call queues.
const uint32_t IOS_Q_FE_TO_TR = 1, IOS_Q_BE_TO_TR = 4, IOS_Q_BRD_FE_TO_TR = 5, IOS_Q_BRD_BE_TO_TR = 7;

ios_cntr_t *cnt()
{
    return ios_counters();
}

// Once this holds, ios__channel refuses channel numbers before looking them up, and a new declare
// is refused as well, both with IOS_CC_INVCHANNEL.
bool ios__last_calls_done()
{
    return api_glo()->last_calls_done != 0;
}

// A null result means either that there was no string or that no memory was left; the callers here
// do not tell the two apart. The copy comes from RDM_MALLOC under env_sbs_ios, so it must go back
// through the matching free.
char *ios__copy(const char *s)
{
    if (s == nullptr)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    auto *p = (char *)RDM_MALLOC(env_sbs_ios, (uint32_t)n);
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

// The refusal of a channel state that no call may meet; 0 when none.
uint32_t ios__state_refusal(const ios_ccb_t *ccb)
{
    // Idle and active fall to the default and give 0. Whether an idle channel will do depends on
    // the call, so callers that need a transaction test for it themselves after this check.
    switch (ccb->ch_state) {
    case ios_cs_dcl_in_prg:
        return IOS_CC_DCLNOTTERM;
    case ios_cs_no_acp:
        return IOS_CC_NOACP;
    case ios_cs_no_acp_whilst_waiting:
        return IOS_CC_NOCHANOPEN;
    case ios_cs_close_pending:
        return IOS_CC_SHUTDOWN;
    default:
        return 0;
    }
}

// Channel number and block: 0 with *ccb set, or the refusal.
uint32_t ios__channel(uint32_t chan, ios_ccb_t **ccb)
{
    if (ios__last_calls_done())
        return IOS_CC_INVCHANNEL;
    if (uint32_t r = ios_check_channel_number(chan))
        return r;
    uint32_t reason = 0;
    *ccb = ios_find_ccb(chan, &reason);
    // The refusal comes from the lookup itself, so a caller can pass it on as its condition code
    // unchanged.
    return *ccb != nullptr ? 0 : reason;
}

// A new call must ask this before it goes to the current call set: if earlier calls are still held
// in the same direction, it has to line up behind them or it would overtake them. A channel
// without a facility record has no queues and counts as not busy.
bool ios__queue_busy(const ios_ccb_t *ccb, uint32_t q)
{
    return ccb->fac != nullptr && ccb->fac->q_head[q] != nullptr;
}

// Appends at the tail, which keeps the queue first in, first out. The queue belongs to the
// facility, so calls from several channels may be mixed in it. The channel must have its facility
// record by now.
void ios__hold_call(ios_trcb_t *t, uint32_t q)
{
    ios_facility_t *f = t->ccb->fac;
    t->held = 1;
    // Remembered in the call block because ios__unhold is given only the call and has to find the
    // queue again.
    t->queue = q;
    t->held_next = nullptr;
    if (f->q_tail[q] != nullptr)
        f->q_tail[q]->held_next = t;
    else
        f->q_head[q] = t;
    f->q_tail[q] = t;
    ios_cntr_t *c = cnt();
    // This count must stay in step with the queues, since iosenq_retry_blocked_sends stops looking
    // as soon as it reads 0. ios__unhold takes off what is added here.
    c->blocked++;
    if (c->blocked > c->blocked_max)
        c->blocked_max = c->blocked;
}

// Takes a held call off its queue (it stays on its channel).
void ios__unhold(ios_trcb_t *t)
{
    ios_facility_t *f = t->ccb->fac;
    // The head is simply moved on, so the call given must be the first of its queue; taking one
    // from the middle would drop those ahead of it.
    f->q_head[t->queue] = t->held_next;
    // When the last call leaves, the tail must be cleared too, or the next ios__hold_call would
    // link its call behind one that is no longer queued.
    if (f->q_head[t->queue] == nullptr)
        f->q_tail[t->queue] = nullptr;
    t->held = 0;
    t->held_next = nullptr;
    cnt()->blocked--;
}

// Gives the direction from the channel's role: an ordinary send uses 4 on a server and 1 on a
// client, a broadcast 7 on a server and 5 on a client. Client starts and commits share queue 1
// with ordinary client sends, which keeps a transaction's steps in order.
uint32_t ios__send_queue(const ios_ccb_t *ccb, bool broadcast)
{
    bool server = (ccb->chan_flags & ZEB_OPE_SERVER) != 0;
    if (broadcast)
        return server ? IOS_Q_BRD_BE_TO_TR : IOS_Q_BRD_FE_TO_TR;
    return server ? IOS_Q_BE_TO_TR : IOS_Q_FE_TO_TR;
}

// Makes the send of an enqueue call (iosenq__send).
zeb_status_t ios__send(ios_trcb_t *t)
{
    ios_ccb_t *ccb = t->ccb;
    auto chan = (zeb_channel_t)ccb->chid;
    if (t->broadcast) {
        // Each event sent is marked done, so that a retry sends the rest.
        zeb_status_t last = ZEB_STS_OK;
        // The list ends at ZEB_EVL_END or, when completely filled, at the size of the array. A
        // list with nothing to send gives ZEB_STS_OK.
        for (size_t i = 0; i < sizeof t->tr_events && t->tr_events[i] != ZEB_EVL_END; i++) {
            uint8_t ev = t->tr_events[i];
            // Say the list holds three sendable events and the second would block: the first has
            // ev_done set, and the call returns with the other two open. The retry passes over the
            // first here and goes on with the second, so no subscriber gets the first one twice.
            if (ev == ZEB_EVL_USER || ev == ZEB_EVL_ZEB || t->ev_done[i])
                continue;
            last = api_broadcast_event_body(chan, 0, t->sndbuf, t->sndlen, ev, t->recipient, nullptr, -1);
            if (zeb_sts_failed(last))
                return last;
            t->ev_done[i] = 1;
        }
        return last;
    }
    // Outside a broadcast the channel's role decides the call: a server can only reply to its
    // client, and a client can only send to its server.
    if (ccb->chan_flags & ZEB_OPE_SERVER)
        return api_reply_to_client_body(chan, 0, t->sndbuf, t->sndlen, nullptr);
    return api_send_to_server_body(chan, t->enq_flags, t->sndbuf, t->sndlen, nullptr);
}

// Asks the ACP whether the facility exists.  An ACP that does not answer
// within half a minute ends the check with the time-out.
zeb_status_t ios__facility_exists(const char *name)
{
    zeb_channel_t ch = 0;
    zeb_status_t sts = api_request_info_with_bypass(&ch, 0, "fac", "fdb_f_name", name, "fdb_f_name");
    // Where information requests are not supported the question cannot be put, so the declare goes
    // ahead as if the facility existed; the later open then has to find out. The counter and the
    // trace show that this happened.
    if (zeb_sts_same(sts, ZEB_STS_FUNCNOTSUP)) {
        cnt()->facility_check_skipped++;
        ZEB_TRACE(env_sbs_ios, "facility check of %s skipped: no information requests", name);
        return ZEB_STS_OK;
    }
    // The older set reports a missing ACP on declare as ZEB_STS_ZEBNOTSTA; the open in
    // ios_dcl_tx_prc_body is translated in the same way.
    if (zeb_sts_same(sts, ZEB_STS_NOACP))
        return ZEB_STS_ZEBNOTSTA;
    if (zeb_sts_failed(sts))
        return sts;
    // The extra byte leaves room for the terminator behind a message of the full 64000 bytes.
    auto *buf = (char *)RDM_MALLOC(env_sbs_ios, 64000 + 1);
    if (buf == nullptr)
        return ZEB_STS_INSVIRMEM;
    bool found = false;
    // The zero-ended list limits the receive to the information channel, so messages for the
    // program's other channels are not taken here.
    zeb_channel_t list[2] = {ch, 0};
    for (;;) {
        zeb_channel_t got = 0;
        zeb_msgsb_t sb{};
        // The 30000 ms apply to one receive, not to the whole check: the wait starts afresh after
        // each reply.
        sts = api_receive_message_body(&got, 0, list, buf, 64000, 30000, &sb);
        // The replies end with a message of another type or with a status other than OK; both
        // leave the loop, and the status is looked at below.
        if (sts != ZEB_STS_OK || sb.msgtype != zeb_mt_request_info)
            break;
        // The reply is compared as a string, so it is terminated first. The index is capped at
        // 64000, the last byte of the buffer.
        buf[sb.msglen < 64000 ? sb.msglen : 64000] = '\0';
        // The loop keeps reading after a match so that the remaining replies are taken off the
        // channel as well. Case does not matter in the comparison.
        found |= strcasecmp(buf, name) == 0;
    }
    RDM_FREE(env_sbs_ios, buf);
    if (zeb_sts_same(sts, ZEB_STS_TIMOUT)) {
        (void)api_close_channel_body(ch, 0);
        return ZEB_STS_TIMOUT;
    }
    // Reached for any end other than a time-out, so a name that was matched before the replies
    // ended still counts as found.
    return found ? ZEB_STS_OK : ZEB_STS_UNKNOFAC;
}

// Shut-down of a declared channel (flags bit 0).
int32_t ios__dcl_shut(uint8_t *efn, uint16_t *chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm)
{
    uint32_t reason = 0;
    ios_ccb_t *ccb = chan != nullptr ? ios_find_ccb(*chan, &reason) : nullptr;
    if (ccb == nullptr)
        return (int32_t)IOS_CC_CHANOTOPE;
    // The close status is turned into the code to return before the channel is cleaned up. A
    // failed close does not stop the clean-up: the outstanding calls end either way, and the
    // caller sees the failure in the code.
    zeb_status_t sts = api_close_channel_body((zeb_channel_t)ccb->chid, 0);
    uint32_t code = ios_set_status(sts);
    if (zeb_sts_ok(sts))
        ios_write_txsb(txsb, code, 0, 0, nullptr);
    // Other outstanding calls end with the shut-down; its own completion
    // comes last.
    ios_open_channel_clean_up(ccb);
    ios__deliver_completion(efn, astadr, astprm);
    return (int32_t)code;
}

} // namespace

// ---- declaration -------------------------------------------------------------------

int32_t ios_dcl_tx_prc_body(uint8_t *efn, uint16_t *chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                            uint32_t astprm, const char *facnam, const zeb_str_desc_t *access,
                            const zeb_old_keysegs_t *keysegs, zeb_old_evt_fn_t evtast, const zeb_old_evtmsk_t *evtmsk, const char *recipient)
{
    if (ios__last_calls_done())
        return (int32_t)IOS_CC_INVCHANNEL;
    ios_start_v2_mode();
    ios_cntr_t *c = cnt();
    c->dcltxprc_call++;
    // A shut-down is handled before the facility name and the event arguments are checked, so a
    // caller needs to give only the channel for it.
    if (flags & ZEB_DCL_SHUT) {
        int32_t code = ios__dcl_shut(efn, chan, txsb, astadr, astprm);
        // This also fills the status block where ios__dcl_shut left it alone, that is, when the
        // channel was not open or the close failed.
        ios_write_txsb(txsb, (uint32_t)code, 0, 0, nullptr);
        return code;
    }
    uint32_t open_flags = ios_map_dcl_flags(flags);
    uint8_t events[131];
    ios_event_mask_to_list(evtmsk, events);
    if (facnam == nullptr || *facnam == '\0') {
        // The counters keep two kinds of failure apart: rjct for calls refused by the checks made
        // here, fail for statuses that came back from the work itself.
        c->dcltxprc_rjct++;
        return (int32_t)IOS_CC_INVFACNAM;
    }
    // An event mask or a recipient makes sense only with a routine to deliver events to, so either
    // one without it is refused.
    if ((evtmsk != nullptr || recipient != nullptr) && evtast == nullptr) {
        c->dcltxprc_rjct++;
        return (int32_t)IOS_CC_NOEVTAST;
    }
    // Checked before any block is created, so a failure here has nothing to undo.
    zeb_status_t sts = ios__facility_exists(facnam);
    if (zeb_sts_failed(sts)) {
        c->dcltxprc_fail++;
        return (int32_t)ios_set_status(sts);
    }
    ios_ccb_t *ccb = ios_create_ccb(facnam);
    if (ccb == nullptr)
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    ccb->chan_flags = open_flags;
    ccb->evtmask_given = evtast != nullptr ? 1 : 0;
    const char *acc = access != nullptr ? access->pointer : nullptr;
    ccb->access = ios__copy(acc);
    ios_trcb_t *t = ios_create_trcb(ccb, srtp_dcl_tx_prc);
    if (t == nullptr) {
        ios_delete_ccb(ccb);
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    }
    // The caller's addresses are kept because the declare completes after this routine has
    // returned; they must stay valid until then.
    t->txsb = txsb;
    t->efn = efn;
    t->chanp = chan;
    t->astadr = astadr;
    t->astprm = astprm;
    t->dcl_flags = open_flags;
    // While this state lasts, ios__state_refusal answers the other calls on the channel with
    // IOS_CC_DCLNOTTERM.
    ccb->ch_state = ios_cs_dcl_in_prg;
    ios_clr_event_flag(efn);
    // Only the presence of IOS_NONBLOCK_DISABLE counts, not its value. When it is set,
    // IOS_CHANNEL_TYPE is not read and the type is recorded as 0.
    if (!env_getenv_exists("IOS_NONBLOCK_DISABLE")) {
        c->channel_type = (uint32_t)env_atoi_getenv("IOS_CHANNEL_TYPE", 0, 0, 1);
        if (c->channel_type == 1)
            open_flags |= ZEB_OPE_NONBLOCK_SEND;
    } else {
        c->channel_type = 0;
    }
    // Stored a second time because the non-blocking flag may have been added since the first.
    ccb->chan_flags = open_flags;
    t->dcl_flags = open_flags;
    zeb_channel_t chid = 0;
    // A client channel has no key segments, whatever it was given.
    const bool server = (open_flags & ZEB_OPE_SERVER) != 0;
    const uint32_t nsegs = server && keysegs != nullptr ? keysegs->count : 0;
    const zeb_keyseg_t *segs = nsegs != 0 ? keysegs->segs : nullptr;
    // The event list is passed only when there is a routine for it; otherwise the channel is
    // opened without events.
    sts = api_open_channel_body(&chid, open_flags, facnam, recipient, evtast != nullptr ? events : nullptr,
                                ccb->access, nsegs, segs);
    if (zeb_sts_same(sts, ZEB_STS_NOACP))
        sts = ZEB_STS_ZEBNOTSTA;
    if (zeb_sts_ok(sts)) {
        ccb->chid = (uint32_t)chid;
        ios_zero_txsb(txsb);
        if (open_flags & ZEB_OPE_SERVER)
            c->dcltxprc_server++;
        else
            c->dcltxprc_requester++;
        // Must follow the setting of chid, as the number is known only once the open has
        // succeeded. The call block stays on the channel: IOS_CC_OK here means accepted, and the
        // declare is still to complete.
        ios_register_channel(ccb);
        return (int32_t)IOS_CC_OK;
    }
    c->dcltxprc_fail++;
    ccb->chid = 0;
    // The call block goes before the channel is cleaned up, so the clean-up does not find the
    // failed declare among the outstanding calls. The caller learns of the failure from the
    // returned code alone.
    ios_delete_trcb(t);
    ios_open_channel_clean_up(ccb);
    return (int32_t)ios_set_status(sts);
}

// ---- start -------------------------------------------------------------------------

namespace {

int32_t ios__start_tx(uint32_t chan, int32_t timeout_ms)
{
    ios_cntr_t *c = cnt();
    c->starttx_call++;
    ios_ccb_t *ccb = nullptr;
    if (uint32_t r = ios__channel(chan, &ccb)) {
        c->starttx_rjct++;
        return (int32_t)r;
    }
    ios_txcb_t *prev = ccb->cur_txn;
    switch (ccb->ch_state) {
    case ios_cs_idle:
        break;
    case ios_cs_active:
        // An active channel may start another transaction only while the commit of the previous
        // one is under way; in any other state of that transaction the channel is still in use.
        if (prev == nullptr || prev->tx_state != ios_ts_commit_in_prg) {
            c->starttx_rjct++;
            return (int32_t)IOS_CC_TXACTIVE;
        }
        break;
    case ios_cs_dcl_in_prg:
    case ios_cs_no_acp:
    case ios_cs_no_acp_whilst_waiting:
    case ios_cs_close_pending:
        c->starttx_rjct++;
        return (int32_t)ios__state_refusal(ccb);
    default:
        c->starttx_bad_chstate = ccb->ch_state;
        return 0;
    }
    ios_txcb_t *x = ios_create_txcb(ccb);
    if (x == nullptr)
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    zeb_status_t sts = ZEB_STS_OK;
    bool now = false;
    // With earlier client calls still held, a start made now would reach the router ahead of them.
    // It is held too, with its time-out kept in the call block for the retry.
    if (ios__queue_busy(ccb, IOS_Q_FE_TO_TR)) {
        ios_trcb_t *t = ios_create_trcb(ccb, srtp_start_tx);
        if (t == nullptr) {
            sts = ZEB_STS_INSVIRMEM;
        } else {
            t->tr_timoutms = timeout_ms;
            ios__hold_call(t, IOS_Q_FE_TO_TR);
        }
    } else {
        sts = api_start_tx_body((zeb_channel_t)ccb->chid, 0, timeout_ms, nullptr);
        now = true;
    }
    // A held start passes here as well, since sts is still ZEB_STS_OK. The transaction counts as
    // started, so the enqueues and the commit that follow are accepted and line up behind the
    // start.
    if (zeb_sts_ok(sts)) {
        if (ccb->ch_state == ios_cs_idle)
            ccb->ch_state = ios_cs_active;
        x->tx_state = ios_ts_start_complete;
        // Only a start that was really made has a transaction id to fetch; for a held one
        // ios__retry_queue fetches it later.
        if (now)
            (void)api_get_tid_body((zeb_channel_t)ccb->chid, 0, &x->tid);
        c->starttx_ok++;
    } else {
        ios_start_clean_up(ccb, x);
        // With no current transaction, a later enqueue, commit or abort is refused with
        // IOS_CC_CHNOTACTIVE instead of meeting the one that failed to start.
        ccb->cur_txn = nullptr;
        c->starttx_fail++;
    }
    return (int32_t)ios_set_status(sts);
}

} // namespace

int32_t ios_start_tx_v2(uint32_t chan, zeb_txsb_t *txsb, const char *timeout)
{
    int32_t ms = -1;
    // A time-out text that does not read is refused, not guessed at.
    if (zeb_status_t sts = ios_translate_time(timeout, &ms); zeb_sts_failed(sts)) {
        cnt()->starttx_rjct++;
        return (int32_t)ios_set_status(sts);
    }
    int32_t code = ios__start_tx(chan, ms);
    if (txsb != nullptr) {
        ios_zero_txsb(txsb);
        ios_write_txsb(txsb, IOS_CC_OK, 0, 0, nullptr);
    }
    return code;
}

// ---- enqueue -----------------------------------------------------------------------

int32_t ios_enq_tx_body(uint8_t *efn, uint32_t chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                        uint32_t astprm, const void *buffer, uint32_t length, const zeb_old_evtmsk_t *evtmsk,
                        const char *recipient)
{
    ios_cntr_t *c = cnt();
    c->enqtx_call++;
    ios_ccb_t *ccb = nullptr;
    if (uint32_t r = ios__channel(chan, &ccb)) {
        c->enqtx_rjct++;
        return (int32_t)r;
    }
    if (buffer == nullptr || length == 0) {
        c->enqtx_rjct++;
        return (int32_t)IOS_CC_INVMESSAGE;
    }
    if (length > IOS_MAX_SEND) {
        c->enqtx_rjct++;
        return (int32_t)IOS_CC_INVBUFLEN;
    }
    if (uint32_t r = ios__state_refusal(ccb)) {
        c->enqtx_rjct++;
        return (int32_t)r;
    }
    const bool broadcast = (flags & ZEB_ENQ_BROADCAST) != 0;
    // A broadcast belongs to no transaction, so it is allowed on an idle channel and skips the
    // checks below.
    if (broadcast) {
        c->enqtx_broadcast++;
    } else {
        if (ccb->ch_state == ios_cs_idle || ccb->cur_txn == nullptr) {
            c->enqtx_rjct++;
            return (int32_t)IOS_CC_CHNOTACTIVE;
        }
        // The transaction has already been rejected, so nothing is sent. The rejection is
        // delivered through this call's own status block, flag and completion routine.
        if (ccb->cur_txn->tx_state == ios_ts_reject_received) {
            ios_complete_with_reject(ccb, ccb->cur_txn, txsb, efn, astadr, astprm);
            return (int32_t)IOS_CC_ABORTPEND;
        }
    }
    ios_clr_event_flag(efn);
    ios_trcb_t *t = ios_create_trcb(ccb, broadcast ? srtp_enq_broadcast : srtp_enq_tx);
    if (t == nullptr)
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    t->broadcast = broadcast ? 1 : 0;
    t->sndbuf = (const uint8_t *)buffer;
    t->sndlen = length;
    // Unlike the message buffer, the recipient is copied, so the caller may reuse that string at
    // once even if the send is held.
    t->recipient = ios__copy(recipient);
    t->efn = efn;
    t->astprm = astprm;
    t->txsb = txsb;
    t->astadr = astadr;
    ios_event_mask_to_list(evtmsk, t->tr_events);
    ios_zero_txsb(txsb);
    const uint32_t q = ios__send_queue(ccb, broadcast);
    // A busy queue is treated like a send that would block, without trying it. Trying could
    // succeed and put this message ahead of those held before it.
    zeb_status_t sts = ios__queue_busy(ccb, q) ? ZEB_STS_WOULDBLOCK : ios__send(t);
    t->tr_status = sts;
    if (zeb_sts_same(sts, ZEB_STS_WOULDBLOCK)) {
        // The caller's buffer must stay as it is until the call completes,
        // as for every asynchronous call of this set.
        ios__hold_call(t, q);
        return (int32_t)IOS_CC_OK;
    }
    uint32_t code = ios_set_status(sts);
    ios_write_txsb(txsb, code, 0, 0, nullptr);
    if (zeb_sts_ok(sts)) {
        c->enqtx_ok++;
        // Completion is delivered only for a send that worked; a failed one is reported by the
        // returned code and the status block. The retry of a held send differs: there the caller
        // has already been told 1, so failures complete too.
        ios_complete_call(t);
    } else {
        c->enqtx_fail++;
    }
    ios_delete_trcb(t);
    return (int32_t)code;
}

// ---- dequeue -----------------------------------------------------------------------

int32_t ios_deq_tx_body(uint8_t *efn, uint32_t chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm,
                        void *buffer, uint32_t buflen)
{
    ios_cntr_t *c = cnt();
    c->deqtx_call++;
    ios_ccb_t *ccb = nullptr;
    if (uint32_t r = ios__channel(chan, &ccb)) {
        c->deqtx_rjct++;
        return (int32_t)r;
    }
    const bool server = (ccb->chan_flags & ZEB_OPE_SERVER) != 0;
    if (uint32_t r = ios__state_refusal(ccb)) {
        c->deqtx_rjct++;
        return (int32_t)r;
    }
    // A client must have started a transaction before it can receive in it; a server needs none,
    // as its dequeue opens one below.
    if (!server && ccb->ch_state == ios_cs_idle) {
        c->deqtx_rjct++;
        return (int32_t)IOS_CC_CHNOTACTIVE;
    }
    // The flag is cleared before messages are processed or the receive loop runs, because either
    // may complete this very call, and clearing it later could wipe that out.
    ios_clr_event_flag(efn);
    ios_zero_txsb(txsb);
    bool back_on_list = false;
    if (server) {
        // A server channel that was taken off the receive list goes back on it with the next
        // dequeue. Setting it idle makes the step below create a fresh transaction for the next
        // message.
        if (ccb->inhibit_ack) {
            ccb->ch_state = ios_cs_idle;
            ccb->inhibit_ack = 0;
            ios_add_to_rcv_list(ccb->chid);
            back_on_list = true;
        }
        // For a server the dequeue itself opens the transaction, before any message has come, so
        // that the call block and the message have one to belong to.
        if (ccb->ch_state == ios_cs_idle) {
            if (ios_create_txcb(ccb) == nullptr)
                return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
            ccb->ch_state = ios_cs_active;
        }
    }
    ios_trcb_t *t = ios_create_trcb(ccb, srtp_deq_tx);
    if (t == nullptr)
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    t->efn = efn;
    t->astprm = astprm;
    t->txsb = txsb;
    t->astadr = astadr;
    t->bufadr = (uint8_t *)buffer;
    t->buflen = buflen;
    ios_txcb_t *x = ccb->cur_txn;
    if (x != nullptr) {
        if (x->tx_state == ios_ts_abort_in_prg)
            return (int32_t)IOS_CC_ABORTINPROG;
        if (x->tx_state == ios_ts_commit_in_prg)
            return (int32_t)IOS_CC_COMMITINPROG;
        if (x->tx_state == ios_ts_reject_received) {
            // The call block is dropped first, since the rejection is answered directly through
            // the caller's addresses and this dequeue must not stay outstanding.
            ios_delete_trcb(t);
            ios_complete_with_reject(ccb, x, txsb, efn, astadr, astprm);
            c->deqtx_fail++;
            return (int32_t)IOS_CC_ABORTPEND;
        }
    }
    // A channel just put back on the list is served by the receive loop at once, not only at the
    // next wakeup.
    if (back_on_list) {
        ios__wakeup();
    } else {
        // Messages already received wait on the channel in order; one of
        // them may end the channel.
        for (ios_msg_t *m = ccb->msgs, *next; m != nullptr; m = next) {
            // The link and the message type are read before ios_process_message, after which the
            // message may no longer exist.
            next = m->next;
            bool outstanding = false;
            for (ios_trcb_t *k = ccb->calls; k != nullptr; k = k->next)
                outstanding |= !k->held;
            if (!outstanding)
                break;
            const bool closes = m->msgsb.msgtype == zeb_mt_closed;
            ios_process_message(ccb, m);
            // Processing may run the caller's completion routine or end the channel. If the number
            // no longer leads to this block, the block must not be touched again.
            if (closes || ios_find_ccb(chan, nullptr) != ccb)
                break;
        }
    }
    return (int32_t)IOS_CC_OK;
}

// ---- commit ------------------------------------------------------------------------

int32_t ios_commit_tx_body(uint8_t *efn, uint32_t chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm)
{
    ios_cntr_t *c = cnt();
    c->committx_call++;
    ios_ccb_t *ccb = nullptr;
    if (uint32_t r = ios__channel(chan, &ccb)) {
        c->committx_rjct++;
        return (int32_t)r;
    }
    // Committing is the client's part in this call set; a server is refused before its state is
    // looked at.
    if (ccb->chan_flags & ZEB_OPE_SERVER) {
        c->committx_rjct++;
        return (int32_t)IOS_CC_FUNCNOTSUP;
    }
    uint32_t r = ios__state_refusal(ccb);
    if (r == 0 && (ccb->ch_state == ios_cs_idle || ccb->cur_txn == nullptr))
        r = IOS_CC_CHNOTACTIVE;
    if (r != 0) {
        c->committx_rjct++;
        return (int32_t)r;
    }
    ios_txcb_t *x = ccb->cur_txn;
    switch (x->tx_state) {
    case ios_ts_commit_in_prg:
        return (int32_t)IOS_CC_COMMITINPROG;
    case ios_ts_abort_in_prg:
        return (int32_t)IOS_CC_ABORTINPROG;
    case ios_ts_reject_received:
        ios_complete_with_reject(ccb, x, txsb, efn, astadr, astprm);
        c->committx_fail++;
        return (int32_t)IOS_CC_ABORTPEND;
    default:
        break;
    }
    ios_trcb_t *t = ios_create_trcb(ccb, srtp_commit_tx);
    if (t == nullptr)
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    t->efn = efn;
    t->txsb = txsb;
    t->astadr = astadr;
    t->astprm = astprm;
    ios_zero_txsb(txsb);
    ios_clr_event_flag(efn);
    zeb_status_t sts = ZEB_STS_OK;
    // A commit made past held sends would close the transaction before its messages had gone, so
    // it waits behind them in the same queue.
    if (ios__queue_busy(ccb, IOS_Q_FE_TO_TR))
        ios__hold_call(t, IOS_Q_FE_TO_TR);
    else
        sts = api_accept_tx_body((zeb_channel_t)ccb->chid, 0, 0);
    if (zeb_sts_ok(sts)) {
        // This holds for a commit just made and for a held one. The channel turns idle at once,
        // which lets the next start in, while the call block stays outstanding until the outcome
        // arrives.
        x->tx_state = ios_ts_commit_in_prg;
        ccb->ch_state = ios_cs_idle;
        return (int32_t)IOS_CC_OK;
    }
    c->committx_fail++;
    ios_delete_trcb(t);
    ios_delete_txcb(ccb, x);
    // The flag was cleared above and no completion will follow, so it is set here to keep a waiter
    // from hanging.
    ios_set_event_flag(efn);
    return (int32_t)ios_set_status(sts);
}

// ---- abort -------------------------------------------------------------------------

int32_t ios_abort_tx_body(uint8_t *efn, uint32_t chan, zeb_txsb_t *txsb, uintptr_t astadr, uint32_t astprm,
                          int32_t reason)
{
    ios_cntr_t *c = cnt();
    c->aborttx_call++;
    ios_ccb_t *ccb = nullptr;
    if (uint32_t r = ios__channel(chan, &ccb)) {
        c->aborttx_rjct++;
        return (int32_t)r;
    }
    uint32_t r = ios__state_refusal(ccb);
    if (r == 0 && (ccb->ch_state == ios_cs_idle || ccb->cur_txn == nullptr))
        r = IOS_CC_CHNOTACTIVE;
    if (r != 0) {
        c->aborttx_rjct++;
        return (int32_t)r;
    }
    ios_txcb_t *x = ccb->cur_txn;
    switch (x->tx_state) {
    case ios_ts_abort_in_prg:
        return (int32_t)IOS_CC_ABORTINPROG;
    case ios_ts_commit_in_prg:
        return (int32_t)IOS_CC_COMMITINPROG;
    case ios_ts_reject_received:
        ios_complete_with_reject(ccb, x, txsb, efn, astadr, astprm);
        c->aborttx_fail++;
        return (int32_t)IOS_CC_ABORTPEND;
    default:
        break;
    }
    ios_trcb_t *t = ios_create_trcb(ccb, srtp_abort_tx);
    if (t == nullptr)
        return (int32_t)ios_set_status(ZEB_STS_INSVIRMEM);
    t->efn = efn;
    t->astadr = astadr;
    t->astprm = astprm;
    t->rsnsts = reason;
    ios_zero_txsb(txsb);
    ios_clr_event_flag(efn);
    // Set before the reject is made, so that a call made on the channel meanwhile is answered with
    // IOS_CC_ABORTINPROG.
    x->tx_state = ios_ts_abort_in_prg;
    zeb_status_t sts = api_reject_tx_body((zeb_channel_t)ccb->chid, 0, reason, 0);
    uint32_t code = ios_set_status(sts);
    // Messages already received for this transaction are dropped, so a later dequeue does not see
    // them.
    ios_FlushMessageQueue(ccb, &x->tid, nullptr);
    if (zeb_sts_ok(sts)) {
        // IOS_CC_ABORTPEND tells other calls that a rejection is waiting. For the caller's own
        // abort, which is now done, the status block says IOS_CC_ABORT instead; the returned code
        // is left as it is.
        ios_write_txsb(txsb, code == IOS_CC_ABORTPEND ? IOS_CC_ABORT : code, 0, 0, &x->tid);
        ios__deliver_completion(efn, astadr, astprm);
        ccb->ch_state = ios_cs_idle;
        c->aborttx_ok++;
    } else {
        c->aborttx_fail++;
    }
    // The abort's own block must go before the loop below, which would otherwise complete it a
    // second time.
    ios_delete_trcb(t);
    // Every other call of the transaction ends with it.
    for (ios_trcb_t *k = ccb->calls, *next; k != nullptr; k = next) {
        next = k->next;
        if (k->txcb != x)
            continue;
        ios_write_txsb(k->txsb, IOS_CC_ABORT, 0, 0, &x->tid);
        ios_complete_call(k);
        ios_delete_trcb(k);
    }
    // The transaction block goes last: the loop above compares against it and passes its id to the
    // status blocks. It is removed even when the reject failed.
    ios_delete_txcb(ccb, x);
    return (int32_t)code;
}

// ---- held calls ------------------------------------------------------------------------

namespace {

void ios__retry_queue(ios_facility_t *f, uint32_t q)
{
    ios_cntr_t *c = cnt();
    // Works on the head until the queue is empty or its first send still blocks. Each pass either
    // takes the head off or returns, so the loop cannot stay on one call.
    while (ios_trcb_t *t = f->q_head[q]) {
        ios_ccb_t *ccb = t->ccb;
        auto chan = (zeb_channel_t)ccb->chid;
        switch (t->srtp) {
        case srtp_start_tx: {
            ios__unhold(t);
            ios_txcb_t *x = t->txcb;
            zeb_status_t sts = api_start_tx_body(chan, 0, t->tr_timoutms, nullptr);
            if (zeb_sts_ok(sts) && x != nullptr) {
                (void)api_get_tid_body(chan, 0, &x->tid);
            } else if (x != nullptr) {
                // The held start has no status block: its transaction ends
                // here, and the next call on the channel meets a rejection.
                x->tx_state = ios_ts_reject_received;
                x->rej_status = sts;
                x->rej_reason = 0;
            }
            ios_delete_trcb(t);
            break;
        }
        case srtp_commit_tx: {
            ios__unhold(t);
            int32_t reason = (ccb->chan_flags & ZEB_OPE_CLIENT) ? 0 : t->rsnsts;
            zeb_status_t sts = api_accept_tx_body(chan, 0, reason);
            // Only a failed commit ends here. One that was accepted is no longer held but stays on
            // its channel, to be completed when the outcome arrives.
            if (zeb_sts_failed(sts)) {
                ios_zero_txsb(t->txsb);
                ios_write_txsb(t->txsb, ios_set_status(sts), 0, 0, nullptr);
                ios_complete_call(t);
                ios_delete_trcb(t);
                c->committx_fail++;
            }
            break;
        }
        default: {
            // Ordinary sends and broadcasts are tried while still at the head. If credit is still
            // lacking, the call keeps its place and the whole queue waits, so nothing behind it
            // overtakes.
            zeb_status_t sts = ios__send(t);
            t->tr_status = sts;
            if (zeb_sts_same(sts, ZEB_STS_WOULDBLOCK))
                return;
            ios__unhold(t);
            ios_write_txsb(t->txsb, ios_set_status(sts), 0, 0, nullptr);
            ios_complete_call(t);
            if (zeb_sts_ok(sts))
                c->enqtx_ok++;
            else
                c->enqtx_fail++;
            ios_delete_trcb(t);
            break;
        }
        }
    }
}

} // namespace

void iosenq_retry_blocked_sends(void)
{
    // The facility records are reached through the channels that use them.
    for (uint32_t ch = 1; ch <= ZEB_MAX_CHANNELS && cnt()->blocked != 0; ch++) {
        ios_ccb_t *ccb = ios_find_ccb(ch, nullptr);
        if (ccb == nullptr || ccb->fac == nullptr)
            continue;
        for (uint32_t q = 0; q < IOS_NQUEUES && cnt()->blocked != 0; q++)
            if (ccb->fac->q_head[q] != nullptr)
                ios__retry_queue(ccb->fac, q);
    }
}

// ---- the text of a condition code ------------------------------------------------------

int32_t ios_error_text(uint32_t code, char *buf, uint16_t *buflen)
{
    zeb_status_t s = ios_get_status(code);
    const char *text = s != 0 ? zeb_error_text_v3(s) : "Not an ZEB error code - no text";
    if (buf != nullptr && buflen != nullptr) {
        size_t len = std::strlen(text);
        // On entry *buflen is the room in the buffer, on return the characters copied. A text of
        // 10 characters with room for 80 gives 10 and a terminator; with room for 4 it gives 4 and
        // no terminator, so callers must go by the length.
        size_t room = *buflen;
        size_t n = len < room ? len : room;
        std::memcpy(buf, text, n);
        if (n < room)
            buf[n] = '\0';
        *buflen = (uint16_t)n;
    }
    return (int32_t)ios_set_status(ZEB_STS_OK);
}
