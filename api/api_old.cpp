// The older call set's emulation: its control blocks, the status block, the
// delivery of completions, and the receive loop that the wakeup routine runs
// to complete outstanding calls from the messages of the current call set.
//
// Every record here is process-wide and has no lock of its own: the call
// entries use them under glo_zeb_lock, and so does the wakeup routine, which
// the poll thread calls with the lock released and which therefore takes it
// itself.  Only the caller's event flag byte and word 0 of its status block
// are read without the lock (by a waiting form polling for its completion),
// so both are written with release stores and read with acquire loads.
#include "api/api_old_int.h"
#include "api/api_tx_int.h"

#include "knl/knl_thr.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

// The process-wide state behind the older calls. Channel blocks hang on ccbs and, once they have a
// number, are also found through by_chid; rcv_list names the channels that ios__receive polls, and
// facilities hold the call history and the queues of held calls. ios_first_call fills in what
// needs setting up, and ios__receive allocates rcvbuf on first need and keeps it.
struct ios_glo_t {
    bool first_call_done;
    ios_ccb_t *ccbs;
    // Indexed by channel number from 1 to ZEB_MAX_CHANNELS, hence the extra element; slot 0 stays
    // unused because 0 is not a valid channel.
    ios_ccb_t *by_chid[ZEB_MAX_CHANNELS + 1];
    // Packed and ended by a 0 entry, in the form api_receive_message_body is given it. The extra
    // element leaves room for that 0 when the list is full.
    zeb_channel_t rcv_list[ZEB_MAX_CHANNELS + 1];
    uint32_t nr_rcv;
    uint8_t *rcvbuf;
    // Set when some channel enters ios_cs_close_pending, so that ios__post_process walks the
    // channels only when there may be one to remove.
    bool cleanup;
    // Numbers the call blocks as they are created. The number identifies a call in its facility's
    // history, where ios__end_history looks it up; end_seq counts deletions separately.
    uint32_t start_seq;
    uint32_t end_seq;
    // Length of each facility's history ring, 0 for no history. The rings are allocated with this
    // size and indexed modulo it, so it must not change after ios_first_call has set it.
    uint32_t history_limit;
    ios_facility_t *facilities;
    ios_cntr_t cnt;
};

ios_glo_t ios__g;
// Atomic because ios_v2_mode reads it without taking the lock.
std::atomic<int> ios__mode{0};
std::atomic<int> ios__in_wakeup{0};

const uint32_t IOS_RCVBUF_LEN = 64000;

std::atomic_ref<uint8_t> ios__flag(uint8_t *efn)
{
    return std::atomic_ref<uint8_t>(*efn);
}

// Wraps the plain status word in the caller's own memory, so the caller's structure needs no
// atomic member. The block must be aligned as a 32-bit word requires.
std::atomic_ref<uint32_t> ios__word0(zeb_txsb_t *txsb)
{
    return std::atomic_ref<uint32_t>(txsb->code);
}

bool ios__tid_equal(const zeb_tid_t *a, const zeb_tid_t *b)
{
    return std::memcmp(a, b, sizeof *a) == 0;
}

void ios__free(void *p)
{
    if (p != nullptr)
        RDM_FREE(env_sbs_ios, p);
}

// Reads one word of a message body, giving 0 when the body is absent or too short. With a 4-byte
// body, offset 0 yields the word and offset 4 yields 0, so callers need no length check of their
// own. The copy avoids assuming that the body is aligned.
uint32_t ios__word(const ios_msg_t *m, uint32_t off)
{
    uint32_t v = 0;
    if (m->pmsg != nullptr && m->msgsb.msglen >= off + 4)
        std::memcpy(&v, m->pmsg + off, 4);
    return v;
}

bool ios__is_abort_reason_status(zeb_status_t s)
{
    return zeb_sts_same(s, ZEB_STS_SRVABOREC) || zeb_sts_same(s, ZEB_STS_SRVABOTX) ||
           zeb_sts_same(s, ZEB_STS_REQABOTX);
}

// The reason a rejection reports in word 1 of a status block.
uint32_t ios__reject_value(zeb_status_t s, int32_t reason)
{
    // An abort status that carries a reason reports the reason itself; with reason 0, or for other
    // statuses, the caller gets the converted status instead, so word 1 still says something about
    // the cause.
    if (ios__is_abort_reason_status(s) && reason != 0)
        return (uint32_t)reason;
    return ios_set_status(s);
}

// The older status table the conversion falls back on.
struct ios__fallback_t {
    zeb_status_t v3;
    uint32_t v2;
};
// Searched in both directions: ios_set_status looks up the first column and ios_get_status the
// second. The first match wins, so a new row should not repeat a value of either column.
const ios__fallback_t ios__fallback[] = {
    {ZEB_STS_OK, 1},
    {ZEB_STS_INVMESSAGE, 753826},
    {ZEB_STS_INSVIRMEM, 777698},
    {ZEB_STS_TXNOTACT, 753698},
    {ZEB_STS_INVMSGLEN, 753834},
    {ZEB_STS_INVKSLENGTH, 763442},
    {ZEB_STS_INVKSTYPE, 760314},
    {ZEB_STS_INVNUMSEG, 753818},
    {ZEB_STS_INVEVTNUM, 753842},
    {ZEB_STS_INVFLAGS, 753858},
    {ZEB_STS_INVCHANNEL, 753794},
    {ZEB_STS_SRVABOTX, 755314},
    {ZEB_STS_INVACCESS, 753802},
};

void ios__unlink_msg(ios_ccb_t *ccb, ios_msg_t *msg)
{
    // Walks the links rather than the records, so removing the first message needs no special
    // case. A message that is not in the list leaves it unchanged.
    for (ios_msg_t **pp = &ccb->msgs; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == msg) {
            *pp = msg->next;
            return;
        }
}

// Unlinks before freeing, so the channel's list does not point at a deleted record. The body is a
// separate allocation and goes with its message; the caller must not use msg afterwards.
void ios__delete_msg(ios_ccb_t *ccb, ios_msg_t *msg)
{
    ios__unlink_msg(ccb, msg);
    ios__free(msg->pmsg);
    RDM_DELETE(env_sbs_ios, msg);
    ios__g.cnt.dl_msg++;
}

ios_trcb_t *ios__find_call(ios_ccb_t *ccb, ios_srtp_t kind)
{
    // New calls are appended, so the first match is the oldest outstanding one. A held call is
    // still waiting in its facility's queue and must not be completed by an incoming message.
    for (ios_trcb_t *t = ccb->calls; t != nullptr; t = t->next)
        if (t->srtp == kind && !t->held)
            return t;
    return nullptr;
}

ios_txcb_t *ios__find_tx(ios_ccb_t *ccb, const zeb_tid_t *tid)
{
    for (ios_txcb_t *x = ccb->txs; x != nullptr; x = x->next)
        if (ios__tid_equal(&x->tid, tid))
            return x;
    return nullptr;
}

// Fills the call's status block from a message (ios_fill_txsb).
void ios__fill_txsb(const ios_trcb_t *t, const ios_msg_t *m)
{
    if (t->txsb == nullptr)
        return;
    uint32_t type = m->msgsb.msgtype;
    uint32_t code = 0, value = 0;
    // Word 0 of the body is read as the status and word 1 as the reason. They have that meaning
    // only for the message types that carry them, so the data cases below leave both unused.
    zeb_status_t msts = (zeb_status_t)ios__word(m, 0);
    auto reason = (int32_t)ios__word(m, 4);
    switch (type) {
    case zeb_mt_msg1:
        code = IOS_CC_STARTTX;
        break;
    case zeb_mt_msgn:
    case zeb_mt_reply:
        code = IOS_CC_OK;
        break;
    case zeb_mt_msg1_uncertain:
        code = IOS_CC_STATXREC;
        break;
    case zeb_mt_prepare:
        code = IOS_CC_VOTETX;
        break;
    case zeb_mt_accepted:
        // The same accepted message reads differently by side: a client's call gets IOS_CC_OK or
        // IOS_CC_SYNCHCOMM, the others get IOS_CC_COMMIT. The side comes from the flags copied
        // into the call when it was created.
        if (t->dcl_flags & ZEB_OPE_CLIENT)
            code = zeb_sts_same(msts, ZEB_STS_SYNCHCOMM) ? IOS_CC_SYNCHCOMM : IOS_CC_OK;
        else
            code = IOS_CC_COMMIT;
        value = (uint32_t)reason;
        break;
    case zeb_mt_rejected:
        code = IOS_CC_ABORT;
        value = ios__reject_value(msts, reason);
        break;
    case zeb_mt_closed:
        if (zeb_sts_same(msts, ZEB_STS_NOSUCHFAC))
            code = IOS_CC_UNKNOFAC;
        else if (zeb_sts_same(msts, ZEB_STS_UNKNOFAC))
            code = IOS_CC_SHUTDOWN;
        else
            code = ios_set_status(msts);
        break;
    default:
        // Without a body there is no status word to read, so the status stored when the message
        // was received is converted instead.
        code = ios_set_status(m->pmsg != nullptr ? msts : m->v3_status);
        break;
    }
    uint32_t length = 0;
    if (type <= zeb_mt_reply) {
        // Reports the full message length even when the buffer was too small. A 500-byte reply
        // into a 200-byte buffer gives IOS_CC_TRUNCATED with 500 in word 1, while ios__copy_data
        // copies 200 bytes.
        length = m->msgsb.msglen;
        if (t->buflen < m->msgsb.msglen)
            code = IOS_CC_TRUNCATED;
    }
    ios_write_txsb(t->txsb, code, value, length, &m->msgsb.tid);
}

// Copies a received message's data into the receive call's buffer.
void ios__copy_data(const ios_trcb_t *t, const ios_msg_t *m)
{
    if (t->bufadr == nullptr || m->pmsg == nullptr)
        return;
    uint32_t n = m->msgsb.msglen < t->buflen ? m->msgsb.msglen : t->buflen;
    std::memcpy(t->bufadr, m->pmsg, n);
}

// ios_create_txsb: the status block of a call from a message, by kind.
void ios__create_txsb(ios_ccb_t *ccb, ios_trcb_t *t, ios_msg_t *m)
{
    // Marks the message as taken, so that ios_process_message passes over it if it is offered
    // again before it is deleted.
    m->in_prog = 1;
    uint32_t type = m->msgsb.msgtype;
    switch (t->srtp) {
    case srtp_dcl_tx_prc:
        if (type == zeb_mt_opened) {
            ios__fill_txsb(t, m);
            ccb->ch_state = ios_cs_idle;
        } else if (type == zeb_mt_closed) {
            // The channel cannot be deleted here because its calls are still being worked on. The
            // state and the cleanup flag leave that to ios__post_process.
            ccb->ch_state = ios_cs_close_pending;
            ios__g.cleanup = true;
            ios__fill_txsb(t, m);
        }
        break;
    case srtp_commit_tx:
        if (type == zeb_mt_accepted || type == zeb_mt_rejected)
            ios__fill_txsb(t, m);
        break;
    case srtp_enq_tx:
        if (type == zeb_mt_rejected)
            ios__fill_txsb(t, m);
        break;
    case srtp_deq_tx:
        if (type <= zeb_mt_msg1_uncertain) {
            ios__fill_txsb(t, m);
            // Data goes to the side the message is meant for: first and later transaction messages
            // to a server, replies to a client. The status block is filled in either case.
            if (ccb->chan_flags & ZEB_OPE_SERVER)
                ios__copy_data(t, m);
        } else if (type == zeb_mt_reply) {
            ios__fill_txsb(t, m);
            if (ccb->chan_flags & ZEB_OPE_CLIENT)
                ios__copy_data(t, m);
        } else if (type == zeb_mt_prepare || type == zeb_mt_rejected || type == zeb_mt_closed) {
            ios__fill_txsb(t, m);
        }
        break;
    default:
        break;
    }
}

// Completes a receive call with a transaction message and deletes both.
void ios__complete_receive(ios_ccb_t *ccb, ios_trcb_t *rcv, ios_msg_t *m)
{
    // The order matters: the status block is written before the completion is signalled, and the
    // signal takes its targets from rcv, so both come before rcv is deleted.
    ios__create_txsb(ccb, rcv, m);
    ios_complete_call(rcv);
    ios_delete_trcb(rcv);
    ios__delete_msg(ccb, m);
    ios__g.cnt.deqtx_ok++;
}

void ios__process_accepted(ios_ccb_t *ccb, ios_msg_t *m)
{
    // An accepted message ends a transaction: the calls tied to it are finished in the order they
    // were issued, then the transaction block and the message are deleted.
    ios_txcb_t *x = ios__find_tx(ccb, &m->msgsb.tid);
    if (x == nullptr) {
        ZEB_TRACE(env_sbs_ios, "accepted message for no transaction of channel %u", (unsigned)ccb->chid);
        return;
    }
    bool any = false, rcv_met = false;
    for (ios_trcb_t *t = ccb->calls, *next; t != nullptr; t = next) {
        // Taken now because t is deleted at the end of the round.
        next = t->next;
        if (t->txcb != x || t->held)
            continue;
        any = true;
        if (t->srtp == srtp_commit_tx || t->srtp == srtp_vote_tx) {
            if (ccb->chan_flags & ZEB_OPE_CLIENT)
                ios__g.cnt.committx_ok++;
            // Messages of this transaction queued ahead of the accepted one are dropped, since the
            // transaction is over. If a reply was among them the commit reports
            // IOS_CC_COMMIT_REPLY_DISC, so the caller learns that a reply was lost.
            bool reply_gone = ios_FlushMessageQueue(ccb, &x->tid, m) != 0;
            if (rcv_met)
                ios_write_txsb(t->txsb, IOS_CC_COMMIT_AFTER_RCV, 0, 0, &m->msgsb.tid);
            else if (reply_gone)
                ios_write_txsb(t->txsb, IOS_CC_COMMIT_REPLY_DISC, 0, 0, &m->msgsb.tid);
            else
                ios__fill_txsb(t, m);
            m->in_prog = 1;
            ios_complete_call(t);
        } else if (t->srtp == srtp_deq_tx) {
            // Remembers that a receive issued before the commit has been finished with
            // IOS_CC_RCV_ACCEPTED; a commit found later in the list then reports
            // IOS_CC_COMMIT_AFTER_RCV in preference to the discarded-reply code.
            rcv_met = true;
            ios_write_txsb(t->txsb, IOS_CC_RCV_ACCEPTED, 0, 0, nullptr);
            ios_complete_call(t);
        }
        ios_delete_trcb(t);
    }
    if (!any) {
        // A server's accepted message with no call of the transaction
        // outstanding: the transaction is over all the same.
        if (ccb->chan_flags & ZEB_OPE_SERVER) {
            ios_delete_txcb(ccb, x);
            ios__delete_msg(ccb, m);
        }
        return;
    }
    ios_delete_txcb(ccb, x);
    ios__delete_msg(ccb, m);
}

void ios__process_reject(ios_ccb_t *ccb, ios_msg_t *m)
{
    ios_txcb_t *x = ios__find_tx(ccb, &m->msgsb.tid);
    // For a transaction no longer known here there is no call to inform. Its earlier messages and
    // the rejection are dropped so that they do not stay in the queue.
    if (x == nullptr) {
        ios_FlushMessageQueue(ccb, &m->msgsb.tid, m);
        ios__delete_msg(ccb, m);
        return;
    }
    // The outcome is kept in the transaction block because there may be no call to report it to
    // yet. ios_complete_with_reject builds a later call's status from these two fields.
    x->tx_state = ios_ts_reject_received;
    x->rej_status = (zeb_status_t)ios__word(m, 0);
    x->rej_reason = (int32_t)ios__word(m, 4);
    uint32_t completed = 0;
    for (ios_trcb_t *t = ccb->calls, *next; t != nullptr; t = next) {
        next = t->next;
        if (t->txcb != x || t->held)
            continue;
        switch (t->srtp) {
        case srtp_commit_tx:
            ios__g.cnt.committx_fail++;
            break;
        case srtp_deq_tx:
            ios__g.cnt.deqtx_fail++;
            break;
        case srtp_enq_tx:
            ios__g.cnt.enqtx_fail++;
            break;
        default:
            break;
        }
        if (t->txsb != nullptr)
            ios__fill_txsb(t, m);
        ios_complete_call(t);
        ios_delete_trcb(t);
        completed++;
    }
    ios_FlushMessageQueue(ccb, &x->tid, m);
    // If no call was told of the rejection and this is still the channel's current transaction,
    // the block stays so that a later call can report the abort. Otherwise the outcome has been
    // delivered, or the transaction is no longer current, and the block goes.
    if (completed > 0 || ccb->cur_txn != x)
        ios_delete_txcb(ccb, x);
    ios__delete_msg(ccb, m);
}

void ios__process_txmsg(ios_ccb_t *ccb, ios_msg_t *m)
{
    uint32_t type = m->msgsb.msgtype;
    ios_trcb_t *rcv = ios__find_call(ccb, srtp_deq_tx);
    // Noted before looking for a receive call, so that the flag stays set when the prepare message
    // has to wait in the queue. It is cleared below once a receive takes the message.
    if (type == zeb_mt_prepare)
        ccb->prepare_pending = 1;
    // With no receive outstanding the message stays on ccb->msgs, unmarked, so that it can be
    // offered to ios_process_message again.
    if (rcv == nullptr)
        return;
    if (type == zeb_mt_msg1 || type == zeb_mt_msg1_uncertain) {
        // A first message opens a transaction on the server's side. An existing block is reused if
        // the channel is not idle; otherwise a new one becomes current, and either way it takes
        // the message's tid.
        if (ccb->ch_state == ios_cs_idle || ccb->cur_txn == nullptr) {
            ios_create_txcb(ccb);
            ccb->ch_state = ios_cs_active;
        }
        ccb->cur_txn->tid = m->msgsb.tid;
        rcv->txcb = ccb->cur_txn;
    } else {
        if (type == zeb_mt_prepare && ccb->cur_txn != nullptr)
            ccb->cur_txn->tx_state = ios_ts_vote_requested;
        ccb->prepare_pending = 0;
    }
    ios__complete_receive(ccb, rcv, m);
}

// A channel closed by the ACP: every outstanding call gets the closed
// message's status, then the channel goes.
void ios__clean_up(ios_ccb_t *ccb)
{
    // The closed message is looked up in the queue rather than passed in, because
    // ios__post_process also comes here without one at hand. If none is queued the calls get
    // IOS_CC_SHUTDOWN.
    ios_msg_t *closed = nullptr;
    for (ios_msg_t *m = ccb->msgs; m != nullptr; m = m->next)
        if (m->msgsb.msgtype == zeb_mt_closed) {
            closed = m;
            break;
        }
    while (ccb->calls != nullptr) {
        ios_trcb_t *t = ccb->calls;
        if (closed != nullptr)
            ios__fill_txsb(t, closed);
        else
            ios_write_txsb(t->txsb, IOS_CC_SHUTDOWN, 0, 0, nullptr);
        ios_complete_call(t);
        ios_delete_trcb(t);
    }
    // Frees the channel block and its queued messages, the closed one included. Callers must not
    // touch ccb or any of its messages after this function returns.
    ios_delete_ccb(ccb);
}

void ios__fail_all_calls(zeb_status_t status)
{
    // The ACP can no longer be reached, so the outstanding calls on the open channels are
    // completed with one common code. The channel blocks themselves stay, in a state that records
    // the loss.
    uint32_t code = zeb_sts_same(status, ZEB_STS_ACPNOTVIA) ? IOS_CC_NOACP : ios_set_status(status);
    for (ios_ccb_t *ccb = ios__g.ccbs; ccb != nullptr; ccb = ccb->next) {
        bool had_calls = ccb->calls != nullptr;
        while (ccb->calls != nullptr) {
            ios_trcb_t *t = ccb->calls;
            // The tid comes from the call's transaction block, which is why the calls are finished
            // before the transactions are deleted below.
            ios_write_txsb(t->txsb, code, 0, 0, t->txcb != nullptr ? &t->txcb->tid : nullptr);
            ios_complete_call(t);
            ios_delete_trcb(t);
        }
        // Set before the transactions are deleted: ios_delete_txcb puts a channel back to idle
        // unless it finds one of these states, and the loss of the ACP would otherwise be
        // forgotten.
        ccb->ch_state = had_calls ? ios_cs_no_acp_whilst_waiting : ios_cs_no_acp;
        while (ccb->txs != nullptr)
            ios_delete_txcb(ccb, ccb->txs);
        while (ccb->msgs != nullptr)
            ios__delete_msg(ccb, ccb->msgs);
        ios_remove_from_rcv_list(ccb->chid);
    }
}

void ios__post_process()
{
    if (!ios__g.cleanup)
        return;
    // Cleared before the walk, so that a request made while channels are being removed is kept for
    // the next pass.
    ios__g.cleanup = false;
    for (ios_ccb_t *ccb = ios__g.ccbs, *next; ccb != nullptr; ccb = next) {
        // Fetched first because ios__clean_up deletes ccb.
        next = ccb->next;
        if (ccb->ch_state == ios_cs_close_pending && ccb->calls == nullptr)
            ios__clean_up(ccb);
    }
}

// Drains the channels in the receive list: each message is copied out of the shared buffer into a
// record, queued on its channel and offered to the waiting calls. The loop ends at the first
// status other than ZEB_STS_OK or when the list becomes empty.
void ios__receive()
{
    if (ios__g.nr_rcv == 0)
        return;
    if (ios__g.rcvbuf == nullptr) {
        ios__g.rcvbuf = (uint8_t *)RDM_MALLOC(env_sbs_ios, IOS_RCVBUF_LEN);
        if (ios__g.rcvbuf == nullptr)
            return;
    }
    zeb_status_t sts = ZEB_STS_OK;
    while (ios__g.nr_rcv > 0) {
        zeb_channel_t chan = 0;
        zeb_msgsb_t sb{};
        // The list is copied: processing a message may change it.
        zeb_channel_t list[ZEB_MAX_CHANNELS + 1];
        std::memcpy(list, ios__g.rcv_list, sizeof list);
        sts = api_receive_message_body(&chan, 0, list, ios__g.rcvbuf, IOS_RCVBUF_LEN, 0, &sb);
        if (sts != ZEB_STS_OK)
            break;
        // A message for a channel with no block here has nobody to go to; it is skipped and the
        // loop reads on.
        ios_ccb_t *ccb = chan >= 1 && chan <= ZEB_MAX_CHANNELS ? ios__g.by_chid[chan] : nullptr;
        if (ccb == nullptr)
            continue;
        auto *m = static_cast<ios_msg_t *>(RDM_CREATE(env_sbs_ios, ccb, IOS_DT_MSG));
        if (m == nullptr)
            continue;
        ios__g.cnt.cr_msg++;
        m->msgsb = sb;
        m->v3_status = sts;
        if (sb.msglen > 0) {
            // rcvbuf is overwritten by the next receive, so the body needs its own copy. If that
            // cannot be allocated the length becomes 0, which agrees with the null pointer and
            // keeps later readers from expecting data.
            m->pmsg = (uint8_t *)RDM_MALLOC(env_sbs_ios, sb.msglen);
            if (m->pmsg != nullptr)
                std::memcpy(m->pmsg, ios__g.rcvbuf, sb.msglen);
            else
                m->msgsb.msglen = 0;
        }
        // Appended at the tail to keep arrival order, on which ios_FlushMessageQueue relies when
        // it drops what came before a given message. Queued before processing, since the handlers
        // unlink it from this list.
        ios_msg_t **pp = &ccb->msgs;
        while (*pp != nullptr)
            pp = &(*pp)->next;
        *pp = m;
        if (sb.msgtype == zeb_mt_accepted && (ccb->chan_flags & ZEB_OPE_SERVER)) {
            bool rcv_outstanding = false;
            // Looks for a server's receive call not yet tied to a transaction, that is, one
            // already waiting for the next piece of work.
            for (ios_trcb_t *t = ccb->calls; t != nullptr; t = t->next)
                rcv_outstanding |= t->srtp == srtp_deq_tx && t->txcb == nullptr;
            if (!rcv_outstanding) {
                // No such receive is waiting, so the channel is marked voted and leaves the
                // receive list; no further message is taken from it until it is added again.
                ccb->ch_state = ios_cs_voted;
                ccb->inhibit_ack = 1;
                ios_remove_from_rcv_list(ccb->chid);
            } else {
                ccb->ch_state = ios_cs_idle;
                ccb->inhibit_ack = 0;
            }
        }
        if (sb.msgtype == zeb_mt_closed) {
            ccb->ch_state = ios_cs_close_pending;
            ios__g.cleanup = true;
            ios_remove_from_rcv_list(ccb->chid);
        }
        // Must be the last use of ccb and m in this round: a closed message deletes the channel,
        // and the other handlers may delete the message.
        ios_process_message(ccb, m);
    }
    if (zeb_sts_failed(sts)) {
        // The failure is kept in the counters. Only the two statuses that mean the ACP is gone end
        // the outstanding calls; after other failures they stay and the next wakeup tries again.
        ios__g.cnt.recv_msg_err = sts;
        if (zeb_sts_same(sts, ZEB_STS_NOACP) || zeb_sts_same(sts, ZEB_STS_ACPNOTVIA))
            ios__fail_all_calls(sts);
    }
}

// Writes the completion record to a descriptor without blocking and
// without a SIGPIPE when nobody reads it any more.
bool ios__post_to_fd(int fd)
{
    zeb_old_post_t rec{};
    rec.msgnum = ios_callback_msgnum();
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    // A zero time-out makes this a plain check. A descriptor that cannot take data now counts as a
    // failed delivery, because waiting here would hold up the thread that completes calls.
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
        return false;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers whether a SIGPIPE was waiting before the write. If so it belongs to somebody else
    // and must not be consumed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = write(fd, &rec, sizeof rec);
    // Saved at once, since the signal calls that follow may change errno.
    int err = errno;
    // The write to a broken pipe raised a SIGPIPE that is blocked and now pending. It is taken off
    // here; restoring the old mask with it still pending would deliver it and could end the
    // process.
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{};
        (void)sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n == (ssize_t)sizeof rec;
}

} // namespace

// ---- set-up and lookup ---------------------------------------------------------

ios_cntr_t *ios_counters(void)
{
    return &ios__g.cnt;
}

int ios_v2_mode(void)
{
    return ios__mode.load(std::memory_order_acquire);
}

uint32_t ios_callback_msgnum(void)
{
    return ZEB_OLD_CALLBACK_MSG;
}

// Runs its body once per process. It defines the IOS_DT_ record types, so it has to come before
// the first RDM_CREATE of any of them; the functions that create channels and facilities call it
// for that reason.
void ios_first_call(void)
{
    if (ios__g.first_call_done)
        return;
    ios__g.first_call_done = true;
    rdm_first_call();
    // These texts describe the records member by member, while size and alignment are taken from
    // the C++ types below. A change to one of those types or enumerations needs the same change in
    // its text.
    static const char *const srtp[] = {"E(srtp_dummy,srtp_dcl_tx_prc,srtp_dcl_tx_prc_shut,srtp_start_tx,srtp_commit_tx,"
                                       "srtp_commit_tx_abort,srtp_commit_tx_forget,srtp_abort_tx,srtp_enq_tx,"
                                       "srtp_deq_tx,srtp_set_txi,srtp_get_txi,srtp_vote_tx,srtp_enq_broadcast)",
                                       ""};
    static const char *const chan_state[] = {"E(idle,active,aborting,dcl_in_prg,no_acp,no_acp_whilst_waiting,"
                                             "close_pending,close,voted,vote_outstanding)",
                                             ""};
    static const char *const tx_state[] = {
        "E(start_complete,commit_in_prg,vote_requested,abort_in_prg,reject_received)", ""};
    static const char *const held_q[] = {"%ULhc_unused", ""};
    static const char *const facility[] = {"%O(ios_facility_t)*next%64Cname%9O(rdm_optr_t)q_head%9O(rdm_optr_t)q_tail"
                                           "%O(rdm_optr_t)fc_history%ULfc_history_first%ULfc_history_count",
                                           ""};
    static const char *const txcb[] = {
        "%O(ios_txcb_t)*next%O(ios_tx_state_t)tx_state%O(zeb_tid_t)tid%O(zeb_status_t)rej_status%SLrej_reason", ""};
    static const char *const trcb[] = {
        "%O(ios_trcb_t)*next%O(ios_trcb_t)*held_next%O(ios_ccb_t)*ccb%UB*efn%O(ios_srtp_t)srtp%ULastprm%SLrsnsts"
        "%UB*bufadr%ULbuflen%UB*sndbuf%ULsndlen%ULdcl_flags%UQastadr%O(rdm_optr_t)txsb%ULenq_flags"
        "%O(ios_txcb_t)*txcb%UW*chanp%C*recipient%ULbroadcast%O(zeb_status_t)tr_status%131UBtr_events"
        "%131UBev_done%SLtr_timoutms%ULheld%ULqueue%ULstart_seq",
        ""};
    static const char *const ccb[] = {
        "%O(ios_ccb_t)*next%O(ios_chan_state_t)ch_state%Binhibit_ack%ULchid%C*access%ULchan_flags"
        "%O(ios_txcb_t)*cur_txn%64Cfacnam%Bprepare_pending%O(ios_facility_t)*fac%Bevtmask_given"
        "%O(ios_trcb_t)*calls%O(ios_txcb_t)*txs%O(ios_msg_t)*msgs",
        ""};
    static const char *const msg[] = {"%O(ios_msg_t)*next%UB*pmsg%ULmsgtype%ULusrhdl%ULmsglen%O(zeb_tid_t)tid"
                                      "%ULevtnum%ULin_prog%O(zeb_status_t)v3_status",
                                      ""};
    static const char *const ast[] = {"%FNastadr%ULastprm", ""};
    static const char *const his[] = {
        "%O(ios_srtp_t)ch_type%ULch_chid%ULch_start_sequence%ULch_end_sequence", ""};
    ddc_define_ds("ios_srtp_t", IOS_DT_SRTP, 4, 4, 0, nullptr, "", srtp);
    ddc_define_ds("ios_chan_state_t", IOS_DT_CHAN_STATE, 4, 4, 0, nullptr, "", chan_state);
    ddc_define_ds("ios_tx_state_t", IOS_DT_TX_STATE, 4, 4, 0, nullptr, "", tx_state);
    ddc_define_ds("ios_held_calls_q_t", IOS_DT_HELD_CALLS_Q, sizeof(ios_held_calls_q_t),
                  alignof(ios_held_calls_q_t), 0, nullptr, "", held_q);
    ddc_define_ds("ios_facility_t", IOS_DT_FACILITY, sizeof(ios_facility_t), alignof(ios_facility_t), 0, nullptr,
                  "", facility);
    ddc_define_ds("ios_txcb_t", IOS_DT_TXCB, sizeof(ios_txcb_t), alignof(ios_txcb_t), 0, nullptr, "", txcb);
    ddc_define_ds("ios_trcb_t", IOS_DT_TRCB, sizeof(ios_trcb_t), alignof(ios_trcb_t), 0, nullptr, "", trcb);
    ddc_define_ds("ios_ccb_t", IOS_DT_CCB, sizeof(ios_ccb_t), alignof(ios_ccb_t), 0, nullptr, "", ccb);
    ddc_define_ds("ios_msg_t", IOS_DT_MSG, sizeof(ios_msg_t), alignof(ios_msg_t), 0, nullptr, "", msg);
    ddc_define_ds("ios_completion_ast_t", IOS_DT_COMPLETION_AST, sizeof(ios_completion_ast_t),
                  alignof(ios_completion_ast_t), 0, nullptr, "", ast);
    ddc_define_ds("ios_call_his_t", IOS_DT_CALL_HIS, sizeof(ios_call_his_t), alignof(ios_call_his_t), 0, nullptr,
                  "", his);
    ios__g.history_limit = (uint32_t)env_atoi_getenv("IOS_HISTORY_DEPTH", 0, 0, IOS_HISTORY_MAX);
}

uint32_t ios_history_limit(void)
{
    return ios__g.history_limit;
}

void ios_start_v2_mode(void)
{
    if (!ios_v2_mode()) {
        // The mode is switched on only after the wakeup routine has been installed. If that fails
        // the mode stays 0, and the next call tries again.
        if (api_set_wakeup_body(ios_wakeup_routine) == ZEB_STS_OK)
            ios__mode.store(1, std::memory_order_release);
    }
    ios_first_call();
}

// Returns 0 for a usable number and the older error code otherwise. It checks the range only;
// ios_find_ccb tells whether the channel is open.
uint32_t ios_check_channel_number(uint32_t chan)
{
    return chan >= 1 && chan <= ZEB_MAX_CHANNELS ? 0u : (uint32_t)IOS_CC_INVCHANNEL;
}

ios_ccb_t *ios_find_ccb(uint32_t chan, uint32_t *reason)
{
    ios_first_call();
    ios_ccb_t *ccb = chan >= 1 && chan <= ZEB_MAX_CHANNELS ? ios__g.by_chid[chan] : nullptr;
    // Equal creation and deletion counts mean that no channel block exists at all, which has its
    // own code. With 3 created and 2 deleted some channel is open, just not this one, so the
    // answer is IOS_CC_CHANOTOPE. On success *reason is left alone.
    if (ccb == nullptr && reason != nullptr)
        *reason = ios__g.cnt.cr_ccb == ios__g.cnt.dl_ccb ? (uint32_t)IOS_CC_NOCHANOPEN : (uint32_t)IOS_CC_CHANOTOPE;
    return ccb;
}

// Finds the facility without regard to case, or creates it. ios_delete_ccb leaves it in place, so
// its history and queues outlast the channels that used it. Returns null when no record can be
// created.
ios_facility_t *ios_get_facility(const char *name)
{
    for (ios_facility_t *f = ios__g.facilities; f != nullptr; f = f->next)
        if (strncasecmp(f->name, name, sizeof f->name - 1) == 0)
            return f;
    ios_first_call();
    auto *f = static_cast<ios_facility_t *>(RDM_CREATE(env_sbs_ios, nullptr, IOS_DT_FACILITY));
    if (f == nullptr)
        return nullptr;
    std::strncpy(f->name, name, sizeof f->name - 1);
    f->next = ios__g.facilities;
    ios__g.facilities = f;
    return f;
}

// ---- records -------------------------------------------------------------------

ios_ccb_t *ios_create_ccb(const char *facnam)
{
    ios_first_call();
    auto *ccb = static_cast<ios_ccb_t *>(RDM_CREATE(env_sbs_ios, nullptr, IOS_DT_CCB));
    if (ccb == nullptr)
        return nullptr;
    size_t i = 0;
    // Stores the name in upper case and cuts it to the field less one byte. No terminator is
    // written here, so the name relies on the record starting out zeroed.
    for (; facnam[i] != '\0' && i < sizeof ccb->facnam - 1; i++)
        ccb->facnam[i] = (char)std::toupper((unsigned char)facnam[i]);
    ccb->fac = ios_get_facility(ccb->facnam);
    // The block has no channel number yet: it is on the general list but not in by_chid or the
    // receive list until ios_register_channel is called with chid set.
    ccb->ch_state = ios_cs_idle;
    ccb->next = ios__g.ccbs;
    ios__g.ccbs = ccb;
    ios__g.cnt.cr_ccb++;
    return ccb;
}

void ios_add_to_rcv_list(uint32_t chid)
{
    // A channel is listed once at most, so that one removal is enough to stop receiving from it.
    for (uint32_t i = 0; i < ios__g.nr_rcv; i++)
        if (ios__g.rcv_list[i] == (zeb_channel_t)chid)
            return;
    if (ios__g.nr_rcv >= ZEB_MAX_CHANNELS)
        return;
    ios__g.rcv_list[ios__g.nr_rcv++] = (zeb_channel_t)chid;
    ios__g.rcv_list[ios__g.nr_rcv] = 0;
}

void ios_remove_from_rcv_list(uint32_t chid)
{
    for (uint32_t i = 0; i < ios__g.nr_rcv; i++)
        if (ios__g.rcv_list[i] == (zeb_channel_t)chid) {
            // Fills the gap with the last entry, so the order is not kept. Removing 4 from {4, 7,
            // 9, 0} leaves {9, 7, 0}, still packed and ended by 0.
            ios__g.nr_rcv--;
            ios__g.rcv_list[i] = ios__g.rcv_list[ios__g.nr_rcv];
            ios__g.rcv_list[ios__g.nr_rcv] = 0;
            return;
        }
}

void ios_register_channel(ios_ccb_t *ccb)
{
    if (ccb->chid >= 1 && ccb->chid <= ZEB_MAX_CHANNELS) {
        ios__g.by_chid[ccb->chid] = ccb;
        ios_add_to_rcv_list(ccb->chid);
    }
}

namespace {

// The facility's history keeps its last history_limit calls: the oldest
// record goes when a new one would pass the limit.
void ios__add_history(ios_ccb_t *ccb, ios_trcb_t *t)
{
    ios_facility_t *f = ccb->fac;
    const uint32_t limit = ios__g.history_limit;
    if (limit == 0 || f == nullptr)
        return;
    if (f->fc_history == nullptr) {
        f->fc_history = static_cast<ios_call_his_t **>(RDM_CALLOC(env_sbs_ios, sizeof(ios_call_his_t *) * limit));
        if (f->fc_history == nullptr)
            return;
    }
    auto *h = static_cast<ios_call_his_t *>(RDM_CREATE(env_sbs_ios, f, IOS_DT_CALL_HIS));
    if (h == nullptr)
        return;
    h->ch_type = t->srtp;
    h->ch_chid = ccb->chid;
    h->ch_start_sequence = t->start_seq;
    h->ch_end_sequence = 0;
    // The ring is full, so the oldest record makes room. With a limit of 3, first at 1 and count
    // 3, slot 1 is freed, first becomes 2 and count 2, and the new record goes to (2 + 2) % 3 = 1.
    if (f->fc_history_count == limit) {
        RDM_DELETE(env_sbs_ios, f->fc_history[f->fc_history_first]);
        f->fc_history[f->fc_history_first] = nullptr;
        f->fc_history_first = (f->fc_history_first + 1) % limit;
        f->fc_history_count--;
    }
    f->fc_history[(f->fc_history_first + f->fc_history_count) % limit] = h;
    f->fc_history_count++;
}

// A call block goes: its history record, while the facility still keeps
// it, gets the deletion sequence number.
void ios__end_history(ios_ccb_t *ccb, const ios_trcb_t *t, uint32_t end_seq)
{
    ios_facility_t *f = ccb->fac;
    const uint32_t limit = ios__g.history_limit;
    if (limit == 0 || f == nullptr || f->fc_history == nullptr)
        return;
    // Searches from the newest record back. Finding nothing is normal: the ring may already have
    // dropped the record of a long-running call.
    for (uint32_t i = f->fc_history_count; i-- > 0;) {
        ios_call_his_t *h = f->fc_history[(f->fc_history_first + i) % limit];
        if (h != nullptr && h->ch_start_sequence == t->start_seq) {
            h->ch_end_sequence = end_seq;
            return;
        }
    }
}

} // namespace

ios_trcb_t *ios_create_trcb(ios_ccb_t *ccb, ios_srtp_t kind)
{
    auto *t = static_cast<ios_trcb_t *>(RDM_CREATE(env_sbs_ios, ccb, IOS_DT_TRCB));
    if (t == nullptr)
        return nullptr;
    t->srtp = kind;
    t->ccb = ccb;
    // Must be set before ios__add_history, which copies it into the history record as the key for
    // ios__end_history.
    t->start_seq = ++ios__g.start_seq;
    // Ties the call to the transaction current at this moment, or to none. The handlers of
    // accepted and rejected messages select calls by this pointer.
    t->txcb = ccb->cur_txn;
    t->dcl_flags = ccb->chan_flags;
    ios__add_history(ccb, t);
    // Added at the end so that the list stays in the order of issue, which ios__find_call and
    // ios__process_accepted depend on.
    ios_trcb_t **pp = &ccb->calls;
    while (*pp != nullptr)
        pp = &(*pp)->next;
    *pp = t;
    ios__g.cnt.cr_trcb++;
    return t;
}

ios_txcb_t *ios_create_txcb(ios_ccb_t *ccb)
{
    auto *x = static_cast<ios_txcb_t *>(RDM_CREATE(env_sbs_ios, ccb, IOS_DT_TXCB));
    if (x == nullptr)
        return nullptr;
    x->next = ccb->txs;
    ccb->txs = x;
    // The new transaction becomes the current one, and calls created from now on are tied to it.
    // An earlier one stays in ccb->txs, where it can still be found by its tid.
    ccb->cur_txn = x;
    ios__g.cnt.cr_txcb++;
    return x;
}

void ios_delete_trcb(ios_trcb_t *t)
{
    ios_ccb_t *ccb = t->ccb;
    for (ios_trcb_t **pp = &ccb->calls; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == t) {
            *pp = t->next;
            break;
        }
    // A held call is also linked into one of its facility's queues and has to leave that too. If
    // it was the last there, the tail moves back to its predecessor, or to null when the queue
    // becomes empty.
    if (t->held) {
        ios_facility_t *f = ccb->fac;
        ios_trcb_t **pp = &f->q_head[t->queue];
        ios_trcb_t *prev = nullptr;
        for (; *pp != nullptr; prev = *pp, pp = &(*pp)->held_next)
            if (*pp == t) {
                *pp = t->held_next;
                if (f->q_tail[t->queue] == t)
                    f->q_tail[t->queue] = prev;
                break;
            }
        ios__g.cnt.blocked--;
    }
    // Done while t still exists, because its start number is the key to the history record.
    ios__end_history(ccb, t, ++ios__g.end_seq);
    ios__free(t->recipient);
    RDM_DELETE(env_sbs_ios, t);
    ios__g.cnt.dl_trcb++;
}

void ios_delete_txcb(ios_ccb_t *ccb, ios_txcb_t *x)
{
    for (ios_txcb_t **pp = &ccb->txs; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == x) {
            *pp = x->next;
            break;
        }
    // Calls that outlive the transaction lose their pointer to it, so that none is left pointing
    // at the deleted block.
    for (ios_trcb_t *t = ccb->calls; t != nullptr; t = t->next)
        if (t->txcb == x)
            t->txcb = nullptr;
    if (ccb->cur_txn == x) {
        ccb->cur_txn = nullptr;
        // The end of the current transaction makes the channel idle again, except where the ACP is
        // lost or the channel is closing; those states must survive until they have been dealt
        // with.
        if (ccb->ch_state != ios_cs_no_acp && ccb->ch_state != ios_cs_no_acp_whilst_waiting &&
            ccb->ch_state != ios_cs_close_pending)
            ccb->ch_state = ios_cs_idle;
    }
    RDM_DELETE(env_sbs_ios, x);
    ios__g.cnt.dl_txcb++;
}

void ios_delete_ccb(ios_ccb_t *ccb)
{
    // Whatever hangs on the channel goes first: deleting a call or transaction still reads and
    // changes the channel block. The calls are deleted without being completed, so a caller that
    // owes them a status must complete them beforehand.
    while (ccb->calls != nullptr)
        ios_delete_trcb(ccb->calls);
    while (ccb->txs != nullptr)
        ios_delete_txcb(ccb, ccb->txs);
    while (ccb->msgs != nullptr)
        ios__delete_msg(ccb, ccb->msgs);
    if (ccb->chid >= 1 && ccb->chid <= ZEB_MAX_CHANNELS) {
        ios_remove_from_rcv_list(ccb->chid);
        // Clears the slot only if it still refers to this block, so that another block registered
        // under the same number is not lost.
        if (ios__g.by_chid[ccb->chid] == ccb)
            ios__g.by_chid[ccb->chid] = nullptr;
    }
    for (ios_ccb_t **pp = &ios__g.ccbs; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == ccb) {
            *pp = ccb->next;
            break;
        }
    ios__free(ccb->access);
    RDM_DELETE(env_sbs_ios, ccb);
    ios__g.cnt.dl_ccb++;
}

// ---- status --------------------------------------------------------------------

uint32_t ios_set_status(zeb_status_t status)
{
    uint32_t code = err_v3status_to_v2cc(status);
    // An unchanged value is taken to mean that the conversion knew no older code; the local table
    // is tried next, and failing that the status itself is returned.
    if (code != (uint32_t)status)
        return code;
    for (const ios__fallback_t &r : ios__fallback)
        if (zeb_sts_same(r.v3, status))
            return r.v2;
    return (uint32_t)status;
}

zeb_status_t ios_get_status(uint32_t code)
{
    zeb_status_t s = err_v2cc_to_v3status(code);
    if ((uint32_t)s != code)
        return s;
    for (const ios__fallback_t &r : ios__fallback)
        if (r.v2 == code)
            return r.v3;
    // 0 stands for no known equivalent, unlike ios_set_status, which hands back its input.
    return 0;
}

void ios_write_txsb(zeb_txsb_t *txsb, uint32_t code, uint32_t value, uint32_t length, const zeb_tid_t *tid)
{
    if (txsb == nullptr)
        return;
    // Word 1 serves two purposes: a non-zero value goes in, otherwise the length. A rejection with
    // reason 7 stores 7, and a 120-byte message with value 0 stores 120.
    txsb->value = value != 0 ? value : length;
    // With no tid, or one whose first word is 0, the two tid words keep what they held before.
    if (tid != nullptr && tid->w[0] != 0) {
        txsb->tid5 = tid->w[5];
        txsb->tid6 = tid->w[6];
    }
    // Word 0 last: a waiting form that sees it set sees the rest.
    ios__word0(txsb).store(code, std::memory_order_release);
}

void ios_zero_txsb(zeb_txsb_t *txsb)
{
    if (txsb == nullptr)
        return;
    // Relaxed order is enough because this resets the block before a completion can be expected; a
    // waiting thread acts only on a non-zero word 0.
    ios__word0(txsb).store(0, std::memory_order_relaxed);
    txsb->value = 0;
    txsb->tid5 = 0;
    txsb->tid6 = 0;
}

// ---- completion ------------------------------------------------------------------

void ios_clr_event_flag(uint8_t *efn)
{
    if (efn != nullptr)
        ios__flag(efn).store(0, std::memory_order_release);
}

void ios_set_event_flag(uint8_t *efn)
{
    if (efn != nullptr)
        ios__flag(efn).store(1, std::memory_order_release);
}

void ios__deliver_completion(uint8_t *efn, uintptr_t astadr, uint32_t astprm)
{
    // The flag is set before the function or descriptor is used, so a completion routine that
    // checks it finds it set.
    ios_set_event_flag(efn);
    if (astadr == 0)
        return;
    // One parameter carries two kinds of target: values from 1 to 0xFFFF are taken as file
    // descriptors and larger ones as function addresses. So 5 writes a record to descriptor 5. The
    // function runs on the thread that completes the call, before the call block is deleted.
    if (astadr > 0xFFFF) {
        auto fn = (zeb_old_ast_fn_t)astadr;
        fn(astprm);
        return;
    }
    if (!ios__post_to_fd((int)astadr))
        ios__g.cnt.pmfail++;
}

void ios_complete_call(ios_trcb_t *t)
{
    ios__deliver_completion(t->efn, t->astadr, t->astprm);
}

// Waits until both the event flag and word 0 of the status block are non-zero. A null argument is
// replaced by a local one already set, so it does not hold up the wait; with both null the
// function returns without waiting. There is no time-out.
void ios_synch(uint8_t *efn, zeb_txsb_t *txsb)
{
    uint8_t local_flag = 1;
    zeb_txsb_t local_sb{};
    local_sb.code = 1;
    uint8_t *f = efn != nullptr ? efn : &local_flag;
    zeb_txsb_t *sb = txsb != nullptr ? txsb : &local_sb;
    {
        knl_glo_guard_t lock;
        ios__g.cnt.call_sync++;
    }
    // Never with the lock held: the thread that completes the call needs it.
    const uint32_t depth = knl_glo_release_all();
    for (;;) {
        if (ios__flag(f).load(std::memory_order_acquire) != 0 &&
            ios__word0(sb).load(std::memory_order_acquire) != 0)
            break;
        // The poll thread calls the wakeup routine when messages arrive;
        // running its body here as well costs one look at the queue and
        // completes the call even when no poll thread runs yet.
        {
            knl_glo_guard_t lock;
            // Taken through the lock for this step alone, because the body walks the shared
            // records; the lock is free again before the sleep.
            ios__wakeup();
        }
        if (ios__flag(f).load(std::memory_order_acquire) != 0 &&
            ios__word0(sb).load(std::memory_order_acquire) != 0)
            break;
        // A pause of 5 ms between looks, so that the wait does not keep a processor busy.
        timespec ts{0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // Gives the caller back as many holds on the lock as it had on entry.
    knl_glo_restore(depth);
    knl_glo_guard_t lock;
    ios__g.cnt.call_sync_done++;
}

// ---- receiving and processing ---------------------------------------------------------

void ios_process_message(ios_ccb_t *ccb, ios_msg_t *m)
{
    // A message already being handled for a call must not be given to a second one.
    if (m->in_prog)
        return;
    switch (m->msgsb.msgtype) {
    case zeb_mt_msg1:
    case zeb_mt_msg1_uncertain:
    case zeb_mt_prepare:
    case zeb_mt_msgn:
    case zeb_mt_reply:
        ios__process_txmsg(ccb, m);
        break;
    case zeb_mt_accepted:
        ios__process_accepted(ccb, m);
        break;
    case zeb_mt_rejected:
        ios__process_reject(ccb, m);
        break;
    case zeb_mt_opened: {
        ios_trcb_t *t = ios__find_call(ccb, srtp_dcl_tx_prc);
        // Without an open call waiting, the message is left in the channel's queue.
        if (t == nullptr)
            break;
        ios__create_txsb(ccb, t, m);
        // The channel number is stored before the completion is signalled, so the caller can use
        // it as soon as it sees the call finished.
        if (t->chanp != nullptr)
            *t->chanp = (uint16_t)ccb->chid;
        ios__g.cnt.dcltxprc_ok++;
        ios_complete_call(t);
        ios_delete_trcb(t);
        ios__delete_msg(ccb, m);
        break;
    }
    case zeb_mt_closed:
        // Counted before the clean-up, which deletes the call this test looks for.
        if (ios__find_call(ccb, srtp_dcl_tx_prc) != nullptr)
            ios__g.cnt.dcltxprc_fail++;
        ios__clean_up(ccb);
        break;
    case zeb_mt_request_info:
    case zeb_mt_rettosend:
    case zeb_mt_zeb_event:
    case zeb_mt_user_event:
        // Events reach an older-call program through no channel buffer of
        // its declaration, and information answers are not asked for here.
        ios__delete_msg(ccb, m);
        break;
    default:
        // Not expected on an older-call channel: counted and dropped, so
        // that it cannot hold up the messages behind it.
        ios__g.cnt.unexpected_msg++;
        ZEB_TRACE(env_sbs_ios, "message type %u dropped on channel %u", (unsigned)m->msgsb.msgtype,
                  (unsigned)ccb->chid);
        ios__delete_msg(ccb, m);
        break;
    }
}

// Drops the queued messages of one transaction that arrived before stop, and returns 1 if a reply
// was among them. The message stop itself and those after it are kept; with a null stop the whole
// queue is searched.
int ios_FlushMessageQueue(ios_ccb_t *ccb, const zeb_tid_t *tid, const ios_msg_t *stop)
{
    int reply = 0;
    for (ios_msg_t *m = ccb->msgs, *next; m != nullptr && m != stop; m = next) {
        next = m->next;
        if (!ios__tid_equal(&m->msgsb.tid, tid))
            continue;
        reply |= m->msgsb.msgtype == zeb_mt_reply ? 1 : 0;
        ios__delete_msg(ccb, m);
    }
    return reply;
}

// The common body of the wakeup routine and of ios_synch; the caller holds the lock. Blocked sends
// are retried first, then messages are received, and channels marked for closing go last. Before
// the first older call there is nothing to do.
void ios__wakeup(void)
{
    if (!ios__g.first_call_done)
        return;
    iosenq_retry_blocked_sends();
    ios__g.cnt.call_wakeup++;
    ios__receive();
    ios__post_process();
}

void ios_wakeup_routine(void)
{
    // The poll thread calls this with glo_zeb_lock released; the records it
    // walks are the call entries' too.
    knl_glo_guard_t lock;
    ios__in_wakeup.fetch_add(1, std::memory_order_relaxed);
    ios__wakeup();
    ios__in_wakeup.fetch_sub(1, std::memory_order_relaxed);
}

// ---- clean-up ----------------------------------------------------------------------

void ios_open_channel_clean_up(ios_ccb_t *ccb)
{
    while (ccb->calls != nullptr) {
        ios_trcb_t *t = ccb->calls;
        ios_write_txsb(t->txsb, IOS_CC_SHUTDOWN, 0, 0, nullptr);
        ios_complete_call(t);
        ios_delete_trcb(t);
    }
    ios_delete_ccb(ccb);
}

void ios_start_clean_up(ios_ccb_t *ccb, ios_txcb_t *txcb)
{
    if (txcb != nullptr)
        ios_delete_txcb(ccb, txcb);
}

void ios_complete_with_reject(ios_ccb_t *ccb, ios_txcb_t *x, zeb_txsb_t *txsb, uint8_t *efn, uintptr_t astadr,
                              uint32_t astprm)
{
    // Reports a rejection that arrived while no call was waiting, from the status that
    // ios__process_reject kept in x. The status and tid are read from x, so x is deleted only
    // after the completion has been delivered.
    ios_write_txsb(txsb, IOS_CC_ABORT, ios__reject_value(x->rej_status, x->rej_reason), 0, &x->tid);
    ios__deliver_completion(efn, astadr, astprm);
    ios_delete_txcb(ccb, x);
    ccb->ch_state = ios_cs_idle;
}

// ---- helpers of the calls --------------------------------------------------------------

namespace {

// Reads an unsigned decimal number with at most `max_digits` digits.
bool ios__number(const char *&p, uint64_t *out, int max_digits)
{
    if (!std::isdigit((unsigned char)*p))
        return false;
    uint64_t v = 0;
    int n = 0;
    for (; std::isdigit((unsigned char)*p); p++) {
        // Leading zeros count as digits too. The limit of 10 used by the time conversion keeps the
        // value below 10000000000, so v cannot overflow. On failure p may already have moved.
        if (++n > max_digits)
            return false;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    *out = v;
    return true;
}

} // namespace

// Turns a time text into milliseconds, -1 meaning no time-out. One field is seconds, two are
// minutes:seconds, three are hours:minutes:seconds, and a day count may stand before the last
// form. "1:30" gives 90000, and "1 02:03:04.5" gives 93784500. On a bad text *ms is not changed.
zeb_status_t ios_translate_time(const char *text, int32_t *ms)
{
    if (text == nullptr || *text == '\0') {
        *ms = -1;
        return ZEB_STS_OK;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0') {
        // Blanks only: as the empty text, no time-out.
        *ms = -1;
        return ZEB_STS_OK;
    }
    uint64_t days = 0, parts[3] = {0, 0, 0};
    int nparts = 0;
    uint64_t first = 0;
    if (!ios__number(p, &first, 10))
        return ZEB_STS_INVDATETIME;
    bool has_days = false;
    // Looks ahead without moving p: the first number is a day count only if spaces and another
    // digit follow. In "5  " it is therefore 5 seconds with trailing blanks.
    const char *after = p;
    while (*after == ' ')
        after++;
    if (after != p && std::isdigit((unsigned char)*after)) {
        has_days = true;
        days = first;
        while (*p == ' ')
            p++;
        if (!ios__number(p, &parts[0], 10))
            return ZEB_STS_INVDATETIME;
    } else {
        parts[0] = first;
    }
    nparts = 1;
    // Takes three fields at most; a further colon is left unread and fails the end-of-text check
    // below.
    while (*p == ':' && nparts < 3) {
        p++;
        if (!ios__number(p, &parts[nparts], 10))
            return ZEB_STS_INVDATETIME;
        nparts++;
    }
    // Days need the full hours:minutes:seconds after them.
    if (has_days && nparts != 3)
        return ZEB_STS_INVDATETIME;
    uint64_t frac_ms = 0;
    if (*p == '.') {
        p++;
        if (!std::isdigit((unsigned char)*p))
            return ZEB_STS_INVDATETIME;
        uint64_t scale = 100;
        for (; std::isdigit((unsigned char)*p); p++) {
            // The first three digits count as hundreds, tens and ones of a millisecond, so ".5"
            // adds 500. After that scale is 0: ".1239" adds 123, and further digits are accepted
            // without effect.
            frac_ms += (uint64_t)(*p - '0') * scale;
            scale /= 10;
        }
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0')
        return ZEB_STS_INVDATETIME;
    uint64_t h = 0, m = 0, s = 0;
    if (nparts == 3) {
        h = parts[0];
        m = parts[1];
        s = parts[2];
        // The leading field has no range of its own unless days stand before it: "30:00:00" is 30
        // hours and "90:00" is 90 minutes, but "1 30:00:00" is refused.
        if (m > 59 || s > 59 || (has_days && h > 23))
            return ZEB_STS_INVDATETIME;
    } else if (nparts == 2) {
        m = parts[0];
        s = parts[1];
        if (s > 59)
            return ZEB_STS_INVDATETIME;
    } else {
        s = parts[0];
    }
    // The largest int32_t, about 24.8 days in milliseconds. Checking the parts first keeps the
    // 64-bit product below from overflowing; the total is then held to the same limit.
    const uint64_t limit = 0x7FFFFFFFull;
    if (days > limit || h > limit || m > limit || s > limit)
        return ZEB_STS_INVDATETIME;
    uint64_t total = (((days * 24 + h) * 60 + m) * 60 + s) * 1000 + frac_ms;
    if (total > limit)
        return ZEB_STS_INVDATETIME;
    *ms = (int32_t)total;
    return ZEB_STS_OK;
}

uint32_t ios_map_dcl_flags(uint32_t flags)
{
    // The older flags lie one bit higher than the current ones: 6 becomes 3. Bit 0 has no
    // counterpart and is lost.
    return flags >> 1;
}

// Writes the events of a mask as a list of byte codes ended by ZEB_EVL_END. The list must have
// room for 131 bytes. A null mask stands for the default one below.
void ios_event_mask_to_list(const zeb_old_evtmsk_t *mask, uint8_t *list)
{
    std::memset(list, 0, 131);
    static const zeb_old_evtmsk_t dflt = {0, 1, nullptr};
    const zeb_old_evtmsk_t *mk = mask != nullptr ? mask : &dflt;
    size_t n = 0;
    list[n++] = ZEB_EVL_USER;
    // With count 0 the events are the bits of the 32-bit word: user 5 lists events 0 and 2. At
    // most 35 bytes are used, so this form needs no bounds check.
    if (mk->count == 0) {
        for (uint32_t b = 0; b < 32; b++)
            if (mk->user & (1u << b))
                list[n++] = (uint8_t)b;
        list[n++] = ZEB_EVL_ZEB;
        list[n++] = ZEB_EVL_END;
        return;
    }
    // At most 130 entries and the end fit; further events are not listed.
    const uint32_t nbytes = mk->count & 0xFFFFu;
    for (uint32_t j = 0; j < nbytes && mk->bytes != nullptr; j++) {
        // The ZEB_EVL_ZEB entry is placed between events 63 and 64, when the loop reaches byte 8.
        // A mask of 8 bytes or fewer therefore does not get it.
        if (j == 8 && n < 130)
            list[n++] = ZEB_EVL_ZEB;
        for (uint32_t b = 0; b < 8; b++) {
            // Bit b of byte j stands for event 8 * j + b, so bit 2 of byte 1 is event 10. Numbers
            // from ZEB_EVL_USER up are left out, since they could be mistaken for the list's own
            // codes.
            uint32_t ev = 8 * j + b;
            if ((mk->bytes[j] & (1u << b)) && n < 130 && ev < ZEB_EVL_USER)
                list[n++] = (uint8_t)ev;
        }
    }
    list[n] = ZEB_EVL_END;
}
