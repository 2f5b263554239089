// Transaction calls of the application library: start, send, reply,
// accept, prepare, reject, the transaction id, identifier blocks from the
// ACP, outcome acknowledgements, the wait for flow-control credit, timing
// figures and the reject log.  Everything runs under glo_zeb_lock; the
// lock is let go only inside the receive side's wait step.
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "api/api_tx_int.h"

#include "fct/fct.h"
#include "knl/knl.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cstring>
#include <zlib.h>

namespace {

// Counters go to a scratch block until the start-up gave the process its
// own, so that no body needs to test for it.
rsc_prc_cntr_t api__scratch_counters;

// The sense is inverted: 0 means accepts are enforced, 1 means the environment switched that off.
// When enforced, a posted accept blocks later replies and rejects on the channel.
int api__accept_not_enforced = -1; // -1: not read yet

} // namespace

// Ask again after any call that may let go of the lock instead of keeping the pointer. When the
// ACP is lost the counters move to private memory, and the block seen earlier may be gone.
rsc_prc_cntr_t *api__cnt(void)
{
    rsc_prc_cntr_t *c = api_glo()->counters;
    return c != nullptr ? c : &api__scratch_counters;
}

// The environment is read at the first question only; a change to the variable after that has no
// effect on this process.
int api__accept_enforced(void)
{
    if (api__accept_not_enforced < 0)
        api__accept_not_enforced = env_getenv_exists("ACCEPT_NOT_ENFORCED") ? 1 : 0;
    return api__accept_not_enforced == 0;
}

#ifdef ZEB_FAULT_INJECTION
// A negative argument drops the stored answer, so the next question reads the environment again.
// Zero stores "not enforced" and a positive value stores "enforced".
void api_test_set_accept_enforced(int enforced)
{
    api__accept_not_enforced = enforced < 0 ? -1 : (enforced ? 0 : 1);
}
#endif

// Common gate of the calls that work on a channel. It writes the slot pointer only on success, so
// callers must test the status before they touch it. The channel number is itself the index into
// the slot table, which is why the range test comes before the lookup.
zeb_status_t api__check_channel(zeb_channel_t channel, api_chan_t **slot)
{
    // Tested ahead of the start-up below, so that a process past its last calls is refused and not
    // started again.
    api_glo_t *g = api_glo();
    if (g->last_calls_done)
        return ZEB_STS_INVCHANNEL;
    if (!g->started)
        (void)api__startup(); // a missing ACP shows at the send
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return ZEB_STS_INVCHANNEL;
    api_chan_t *s = &g->chan[channel];
    if (!s->in_use || !s->opened)
        return ZEB_STS_CHANOTOPE;
    *slot = s;
    return ZEB_STS_OK;
}

// Packs the slot's sequence into the high 16 bits and the channel into the low 16: channel 5 with
// sequence 3 gives 0x00030005. The credit wait takes the channel back out with a 0xFFFF mask.
uint32_t api__chanword(zeb_channel_t channel)
{
    return ((uint32_t)api_glo()->chan[channel].seq << 16) | ((uint32_t)channel & 0xFFFFu);
}

// Yields the number of format bytes to send, with the closing NUL counted: a text of 5 characters
// gives 6. A null pointer and the pointer value -1 both mean "no format" and give 1, the lone NUL.
zeb_status_t api__check_format(const char *format, uint32_t len, uint32_t *fmt_bytes)
{
    if (format == nullptr || format == (const char *)(intptr_t)-1) {
        *fmt_bytes = 1;
        return ZEB_STS_OK;
    }
    // The scan is bounded, so a text without an end is not read past the limit. The longest text
    // accepted has API_MAX_FORMAT - 1 characters.
    size_t n = strnlen(format, API_MAX_FORMAT);
    if (n >= API_MAX_FORMAT)
        return ZEB_STS_INVMSGFMT;
    *fmt_bytes = (uint32_t)n + 1;
    // An empty format describes nothing, so the data length is not held against a descriptor.
    if (n == 0)
        return ZEB_STS_OK;
    // With a packed size of 12, data lengths 12 to 16 pass. With 16, already a multiple of 8,
    // lengths 16 to 24 pass.
    uint32_t s = 0;
    if (!zeb_sts_ok(ddc_descriptor_size(format, &s)))
        return ZEB_STS_INVMSGFMT;
    // The data may carry the record's trailing padding, up to the next
    // multiple of 8 past the packed size.
    if (len < s || len > (s & ~7u) + 8u)
        return ZEB_STS_INVDSDEF;
    return ZEB_STS_OK;
}

// Goes with api__check_format: where that counted 1 byte for a missing format, this gives the
// empty string whose NUL is that byte. The two must agree on what "missing" means, or the piece
// length would not fit the text.
const char *api__format_text(const char *format)
{
    if (format == nullptr || format == (const char *)(intptr_t)-1)
        return "";
    return format;
}

// On success the caller owns the buffer and must give it to api__free_compressed. On failure
// nothing is left allocated and the outputs are not written.
zeb_status_t api__compress(const void *data, uint32_t len, int32_t level, uint8_t **out, uint32_t *out_len)
{
    // A buffer of this call's own: the credit wait that follows lets go of
    // the lock, and another thread's receive may inflate into the shared
    // compression buffer meanwhile.
    unsigned long bound = compressBound(len);
    uint8_t *buf = (uint8_t *)RDM_MALLOC(env_sbs_api, bound);
    if (buf == nullptr)
        return report_zlib_err(Z_MEM_ERROR, __FILE__, __LINE__, "api__compress");
    // Holds the buffer's capacity going in and the compressed size coming out.
    unsigned long dlen = bound;
    int rc = zutil_compress2(buf, &dlen, (const unsigned char *)data, len, level);
    if (rc != Z_OK) {
        RDM_FREE(env_sbs_api, buf);
        return report_zlib_err(rc, __FILE__, __LINE__, "api__compress");
    }
    *out = buf;
    *out_len = (uint32_t)dlen;
    return ZEB_STS_OK;
}

// Takes null, so a caller can release on every path without asking whether it compressed.
void api__free_compressed(uint8_t *buf)
{
    if (buf != nullptr)
        RDM_FREE(env_sbs_api, buf);
}

// Checks a message and compresses it if it is long enough. The packed pointer stays null when the
// data goes out as it is, and callers use that as the sign of compression; the send length is the
// size that really travels.
zeb_status_t api__pack_data(const api_chan_t *s, const void *data, uint32_t len, const char *format,
                            uint32_t threshold, int32_t level, uint32_t *fmt_bytes, uint8_t **packed,
                            uint32_t *send_len)
{
    *packed = nullptr;
    *send_len = len;
    if (len > API_MAX_DATA)
        return ZEB_STS_INVMSGLEN;
    if (len != 0 && data == nullptr)
        return ZEB_STS_INVARGPTR;
    // A threshold of 0 turns compression off, and the length must be above the threshold: with
    // 1000, a message of 1000 bytes goes raw and one of 1001 is compressed.
    const int compress = threshold != 0 && threshold < len;
    // Compressed data cannot carry a format, so past this point a compressed message has only the
    // 1 byte of an empty format.
    if (compress && format != nullptr && format != (const char *)(intptr_t)-1 && format[0] != '\0')
        return ZEB_STS_Z_MSGFMT;
    zeb_status_t sts = api__check_format(format, len, fmt_bytes);
    if (!zeb_sts_ok(sts))
        return sts;
    // Compression comes last, after the tests that can refuse the message. No buffer is then
    // allocated for a message that will not go, and no later failure here has one to free.
    if (s->close_pending)
        return ZEB_STS_CLOSEPEND;
    if (compress)
        return api__compress(data, len, level, packed, send_len);
    return ZEB_STS_OK;
}

// Turns the channel's non-blocking flag into "may not wait" and a lost link into one status for
// the caller. The time-out flag is only ever set here, so the caller must clear it first. The lock
// may be let go during the wait, so everything read from the slot before it must be checked again.
zeb_status_t api__wait_to_send(const api_chan_t *s, zeb_channel_t channel, uint32_t dir, uint32_t bytes,
                               int32_t timeout_ms, int *timed_out)
{
    zeb_status_t sts = api__wait_for_fct_credit(dir, s->fac_id, (uint32_t)channel, bytes, timeout_ms,
                                                (s->flags & ZEB_OPE_NONBLOCK_SEND) ? 0 : 1);
    if (sts == ZEB_STS_TIMOUT)
        *timed_out = 1;
    else if (sts == ZEB_STS_ACPNOTVIA)
        sts = ZEB_STS_NOACP; // the caller learns only that the ACP is gone
    return sts;
}

namespace {

// Gives the bytes of an XID in use: 12 for the fields ahead of the data plus both parts, so a
// global part of 16 and no branch part make 28. A null XID (formatID -1) or an invalid one gives
// 0, and the copy in api__send_outcome then takes nothing.
uint32_t api__xid_len(const zeb_xid_t *x)
{
    if (x->formatID == -1 || !api__xid_valid(x))
        return 0;
    return 12u + x->gtrid_length + x->bqual_length;
}

int api__tid_equal(const zeb_tid_t *a, const zeb_tid_t *b)
{
    return std::memcmp(a, b, sizeof *a) == 0;
}

int api__is_server(const api_chan_t *s)
{
    return (s->flags & ZEB_OPE_SERVER) != 0;
}

int api__is_foreign(const api_chan_t *s)
{
    return (s->flags & ZEB_OPE_FOREIGN_TM) != 0;
}

// Begins a transaction on the slot: an identifier, the sequence, the
// active state and the start time.
zeb_status_t api__begin_tx(zeb_channel_t channel)
{
    api_glo_t *g = api_glo();
    api_chan_t *s = &g->chan[channel];
    // Done first because it can fail or wait for the ACP; on failure the slot has not been marked
    // active.
    zeb_status_t sts = api__create_txid((uint32_t)channel);
    if (!zeb_sts_ok(sts))
        return sts;
    g->tx_seq_counter++;
    s->tx_seq = g->tx_seq_counter;
    s->tx_active = 1;
    s->rejected = 0;
    s->start_on_next_send = 0;
    // These two tell later calls that the ACP has heard nothing of the transaction yet.
    // api__start_tx sets start_sent when it sends a request of its own; otherwise the first
    // message brings the start.
    s->start_sent = 0;
    s->msgs_sent = 0;
    // Must follow the creation of the identifier: it copies the slot's tid, and the clock is later
    // stopped only for that tid.
    api__note_tx_start((uint32_t)channel);
    return ZEB_STS_OK;
}

// Sends header, format and data as one message without joining them in a buffer first. A null
// format leaves its piece out, as the prepare does, and empty data does the same.
zeb_status_t api__send_pieces(uint32_t evtcod, const void *hdr, uint32_t hdr_len, const char *fmt, uint32_t fmt_len,
                              const void *data, uint32_t len)
{
    // At most three pieces are filled in; the fourth place is for the entry that ends the list.
    ipc_piece_t p[4];
    uint32_t n = 0;
    p[n++] = {hdr, hdr_len};
    if (fmt != nullptr)
        p[n++] = {fmt, fmt_len};
    if (data != nullptr && len != 0)
        p[n++] = {data, len};
    // The list has no count, so this null entry is what ends it.
    p[n] = {nullptr, 0};
    return api_send_n_message(evtcod, p);
}

// Sends the accept or reject request of the channel's transaction; the two
// share every field but the reject's extra word, which the caller sets.
template <typename req_t>
zeb_status_t api__send_outcome(req_t *req, zeb_channel_t channel, const api_chan_t *s, const zeb_tid_t &tid,
                               uint32_t flags, int32_t reason, uint32_t evtcod)
{
    api__fill_request_header(&req->hdr, (uint32_t)channel);
    req->tid = tid;
    req->flags = flags;
    req->reason = reason;
    // Only the used part of the XID is copied. The callers clear the request beforehand, so the
    // rest goes out as zeros in a message of fixed size.
    req->xid_len = api__xid_len(&s->xid);
    std::memcpy(req->xid, &s->xid, req->xid_len);
    return api_send_n_message_wrap(evtcod, req, sizeof *req);
}

// A send or reply on a channel that can no longer carry it: the caller
// must receive to learn what happened, so say so instead of dropping it.
zeb_status_t api__cannot_send(const api_chan_t *s)
{
    // When both states hold, the close is reported in preference to the reject.
    if (s->close_pending)
        return ZEB_STS_CLOSEPEND;
    if (s->rejected)
        return ZEB_STS_ABORT;
    return ZEB_STS_OK;
}

// ---- zeb_start_tx ----------------------------------------------------------

zeb_status_t api__start_tx(zeb_channel_t channel, uint32_t flags, int32_t timeout_ms, const void *join_id)
{
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (flags > 7)
        return ZEB_STS_INVFLAGS;
    if (api__is_server(s))
        return ZEB_STS_INVOP4SRV;
    if (s->tx_active)
        return ZEB_STS_TRAALRSTA;
    // A pointer value of -1 counts as an omitted argument, the same as null.
    if (join_id == (const void *)(intptr_t)-1)
        join_id = nullptr;
    zeb_xid_t branch;
    std::memset(&branch, 0, sizeof branch);
    // A formatID of -1 is the mark for "no branch"; the sends and the prepare test it later.
    branch.formatID = -1;
    uint32_t join_len = 0;
    if (join_id == nullptr) {
        if (api__is_foreign(s))
            return ZEB_STS_INVJOINTXID;
    } else if (!api__is_foreign(s)) {
        // A channel without a foreign manager accepts a join identifier in one form only: flag 0x2
        // with a null XID, which joins nothing. The bytes are copied out because the untyped
        // pointer promises no alignment.
        zeb_xid_t x;
        std::memcpy(&x.formatID, join_id, sizeof x.formatID);
        if (!(flags & 0x2) || x.formatID != -1)
            return ZEB_STS_INVJOINTXID;
    } else {
        // The acknowledgement names the slot's tid, so it must leave before api__begin_tx
        // overwrites that with the new one.
        sts = api__send_tx_ack_if_reqd(0, (uint32_t)channel);
        if (!zeb_sts_ok(sts))
            return sts;
        // The bits are tested in the order 0x4, 0x1, 0x2, so flags of 5 are handled as 0x4. The
        // first two forms wrap a bare identifier in an XID with a formatID of its own.
        if (flags & 0x4) {
            branch.formatID = 668;
            branch.gtrid_length = 16;
            std::memcpy(branch.data, join_id, 16);
        } else if (flags & 0x1) {
            branch.formatID = 667;
            branch.gtrid_length = sizeof(zeb_tid_t);
            std::memcpy(branch.data, join_id, sizeof(zeb_tid_t));
        } else if (flags & 0x2) {
            // The caller hands over a complete XID here, so it is checked before use. This form
            // alone sets join_len, which makes the start request carry the XID: parts of 20 and 4
            // bytes give 36.
            std::memcpy(&branch, join_id, sizeof branch);
            if (branch.formatID == -1 || !api__xid_valid(&branch))
                return ZEB_STS_INVJOINTXID;
            join_len = 12u + branch.gtrid_length + branch.bqual_length;
        } else {
            return ZEB_STS_INVFLAGS;
        }
    }
    // Stored even when there is no branch, so that the XID of an earlier transaction does not stay
    // on the slot.
    s->xid = branch;
    sts = api__begin_tx(channel);
    if (!zeb_sts_ok(sts))
        return sts;
    // The ACP must know now if it has a time limit to watch or a foreign manager is involved. With
    // a timeout of -1 on a plain channel this message is saved.
    if (timeout_ms != -1 || api__is_foreign(s)) {
        s->start_sent = 1;
        api_start_req_t req;
        std::memset(&req, 0, sizeof req);
        api__fill_request_header(&req.hdr, (uint32_t)channel);
        req.tid = s->tid;
        req.timeout_ms = (uint32_t)timeout_ms;
        std::memcpy(req.fe_user, api_glo()->fe_user, sizeof api_glo()->fe_user);
        req.fe_user[sizeof req.fe_user - 1] = '\0';
        req.usrhdl = s->usrhdl;
        req.join_len = join_len;
        // The join field is left off the end of the request unless there is an XID to put in it.
        uint32_t len = API_START_REQ_LEN;
        if (join_len != 0) {
            req.join = branch;
            len = sizeof req;
        }
        sts = api_send_n_message_wrap(API_EVT_REQ2ACP_START, &req, len);
        if (!zeb_sts_ok(sts))
            return sts;
        api__cnt()->zeb_start_tx_bytes += len;
        api__cnt()->api_app_started_tx++;
    }
    return ZEB_STS_OK;
}

// ---- zeb_send_to_server ----------------------------------------------------

zeb_status_t api__send_to_server(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                 const char *format, int *uncounted)
{
    if (channel == -1) {
        zeb_status_t sts = api__CheckXaStarted(&channel);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (api__is_server(s))
        return ZEB_STS_INVOP4SRV;
    // The flags take five bits. 0x10 is valid only together with 0x1, the accept in the same call,
    // and not on a channel with a foreign manager.
    if (flags > 31 || ((flags & 0x10) && !(flags & 0x1)) || ((flags & 0x10) && api__is_foreign(s)))
        return ZEB_STS_INVFLAGS;
    // On such a channel the branch must have come from an explicit start; a send cannot invent it.
    if (api__is_foreign(s) && s->xid.formatID == -1)
        return ZEB_STS_INVJOINTXID;
    if (len > API_MAX_DATA)
        return ZEB_STS_INVMSGLEN;
    if (len != 0 && data == nullptr)
        return ZEB_STS_INVARGPTR;
    uint32_t fmt_bytes = 0;
    sts = api__check_format(format, len, &fmt_bytes);
    if (!zeb_sts_ok(sts))
        return sts;
    // Asked before the wait so that a channel already closed or rejected does not use up time or
    // credit.
    sts = api__cannot_send(s);
    if (sts != ZEB_STS_OK)
        return sts;
    // Credit is asked for the whole message: header, format with its NUL, and data. The byte
    // counter below adds the same sum. A timeout of -1 sets no limit.
    sts = api__wait_to_send(s, channel, fct_fctl_fe_to_tr, (uint32_t)sizeof(api_txmsg_hdr_t) + fmt_bytes + len, -1,
                            uncounted);
    if (!zeb_sts_ok(sts))
        return sts;
    // The wait let go of the lock: the channel may have been closed or the
    // transaction rejected meanwhile.
    if (!s->in_use)
        return ZEB_STS_CLOSEPEND;
    sts = api__cannot_send(s);
    if (sts != ZEB_STS_OK)
        return sts;

    api_txmsg_hdr_t h;
    std::memset(&h, 0, sizeof h);
    uint32_t evtcod = API_EVT_REQ2ACP_MESSAGE_N;
    // The first message of a transaction has to bring its start, or refer to the start request
    // that went ahead. A send with no active transaction begins one here, unless the channel
    // demands explicit starts.
    if (s->msgs_sent == 0 || !s->tx_active) {
        if (s->start_on_next_send || !s->tx_active) {
            if (s->flags & ZEB_OPE_EXPLICIT_START)
                return ZEB_STS_INVIMPLCTSTRT;
            // This clears start_sent and msgs_sent, so a transaction begun here goes out as
            // MESSAGE_1. It may wait for a new block of identifiers.
            sts = api__begin_tx(channel);
            if (!zeb_sts_ok(sts))
                return sts;
        }
        if (s->start_sent) {
            evtcod = API_EVT_REQ2ACP_MESSAGE_1_STARTED;
        } else {
            evtcod = API_EVT_REQ2ACP_MESSAGE_1;
            // Only this kind of first message carries the user name; when a start request went
            // ahead, the name was in that.
            std::memcpy(h.fe_user, api_glo()->fe_user, sizeof api_glo()->fe_user);
            h.fe_user[sizeof h.fe_user - 1] = '\0';
        }
        h.usrhdl = s->usrhdl;
    }
    api__fill_request_header(&h.hdr, (uint32_t)channel);
    h.tid = s->tid;
    h.send_flags = flags;
    s->msgs_sent++;
    const char *fmt = api__format_text(format);
    sts = api__send_pieces(evtcod, &h, sizeof h, fmt, fmt_bytes, data, len);
    if (!zeb_sts_ok(sts))
        return sts;
    // A transaction begun by a start request was counted when that was sent, so each start is
    // counted once.
    if (evtcod == API_EVT_REQ2ACP_MESSAGE_1)
        api__cnt()->api_app_started_tx++;
    api__cnt()->zeb_send_to_server_bytes += (uint32_t)sizeof h + fmt_bytes + len;
    // The message has already gone by now, so a failure from here on is about the outcome, not the
    // data. The prepare and accept bodies also count their own result, apart from that of the
    // send.
    if (flags & 0x1) {
        // Forget is a server's choice; a client's accept carries no flags.
        if (api__is_foreign(s))
            sts = api_prepare_tx_body(channel, 0, 0, nullptr, 0, 0);
        else
            sts = api_accept_tx_body(channel, 0, 0);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

// ---- zeb_reply_to_client ---------------------------------------------------

zeb_status_t api__reply_to_client(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                  const char *format, int *uncounted)
{
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (!api__is_server(s))
        return ZEB_STS_INVOP4CLI;
    // On a channel without explicit accepts, 0x4 brings the accept with it: flags of 4 become 5.
    // On the others the test below refuses 0x4 without 0x1.
    if (!(s->flags & ZEB_OPE_EXPLICIT_ACCEPT) && (flags & 0x4))
        flags |= 0x1;
    if (flags > 7 || ((flags & 0x2) && !(flags & 0x1)) || ((flags & 0x4) && !(flags & 0x1)))
        return ZEB_STS_INVFLAGS;
    if (!s->tx_active)
        return ZEB_STS_TXNOTACT;
    // With enforcement on, an accept already posted closes the transaction to more replies, though
    // it is still active.
    if (api__accept_enforced() && s->posted_accept)
        return ZEB_STS_TXALRACC;
    api_glo_t *g = api_glo();
    uint32_t fmt_bytes = 1;
    uint8_t *packed = nullptr;
    uint32_t send_len = len;
    // Packing comes before the credit wait because the credit asked for depends on the compressed
    // size.
    sts = api__pack_data(s, data, len, format, g->reply_threshold, g->reply_level, &fmt_bytes, &packed, &send_len);
    if (!zeb_sts_ok(sts))
        return sts;
    const int compress = packed != nullptr;
    // Kept from before the wait. An active slot alone proves nothing afterwards, because it may be
    // active with another transaction by then.
    const zeb_tid_t tid = s->tid;
    sts = api__wait_to_send(s, channel, fct_fctl_be_to_tr,
                            (uint32_t)sizeof(api_reply_hdr_t) + fmt_bytes + send_len, -1, uncounted);
    if (!zeb_sts_ok(sts)) {
        api__free_compressed(packed);
        return sts;
    }
    if (!s->in_use || s->close_pending) {
        api__free_compressed(packed);
        return ZEB_STS_CLOSEPEND;
    }
    if (!s->tx_active || !api__tid_equal(&tid, &s->tid)) {
        // The transaction ended while we waited (its outcome was taken
        // by another thread): the reply belongs to no transaction now.
        api__free_compressed(packed);
        return ZEB_STS_TXNOTACT;
    }
    api_reply_hdr_t h;
    std::memset(&h, 0, sizeof h);
    api__fill_request_header(&h.hdr, (uint32_t)channel);
    h.compressed = compress ? 1 : 0;
    h.tid = s->tid;
    h.reply_flags = flags;
    sts = api__send_pieces(API_EVT_SRV2ACP_REPLY, &h, sizeof h, api__format_text(format), fmt_bytes,
                           compress ? packed : data, send_len);
    // Freed before the status is looked at, so that success and failure both release it.
    api__free_compressed(packed);
    if (!zeb_sts_ok(sts))
        return sts;
    rsc_prc_cntr_t *c = api__cnt();
    c->zeb_reply_to_client_bytes += (uint32_t)sizeof h + fmt_bytes + send_len;
    // Counts the data before compression and without header or format, while the counter above has
    // everything as sent.
    c->zeb_reply_to_client_bytes_raw += len;
    if (compress)
        c->zeb_reply_to_client_compressed++;
    if (flags & 0x1) {
        // The accept has its own numbering: reply flag 0x2 becomes accept flag 0x1, and 0x4
        // becomes 0x2. Reply flags of 7 therefore accept with 3, and flags of 5 with 2.
        uint32_t aflags = ((flags & 0x2) ? 0x1u : 0u) | ((flags & 0x4) ? 0x2u : 0u);
        if (flags & 0x4)
            c->zeb_reply_to_client_independ++;
        sts = api_accept_tx_body(channel, aflags, 0);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

// ---- accept ----------------------------------------------------------------

zeb_status_t api__accept(zeb_channel_t channel, uint32_t flags, int32_t reason)
{
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (!s->tx_active)
        return ZEB_STS_TXNOTACT;
    if (flags > 3 || (!api__is_server(s) && flags != 0))
        return ZEB_STS_INVFLAGS;
    api_glo_t *g = api_glo();
    rsc_prc_cntr_t *c = api__cnt();
    const int server = api__is_server(s);
    // Without flag 0x1 a server's accept is only noted here. api_dtx_accept_tx later sets
    // prepare_received and comes back with the stored flags and reason, which then passes this
    // test. A second accept in between is refused.
    if (server && !s->prepare_received && !(flags & 0x1)) {
        if (s->posted_accept)
            return ZEB_STS_TXALRACC;
        s->posted_accept = 1;
        s->posted_accept_reason = reason;
        s->posted_accept_flags = flags;
        c->zeb_accept_tx_srv_post++;
        return ZEB_STS_OK;
    }
    // A distributed branch would be prepared here; without a resource
    // manager there is none, and the prepare succeeds at once.
    const zeb_tid_t tid = s->tid;
    if (!server && s->msgs_sent == 0 && !s->start_sent) {
        // The ACP never heard of this transaction: commit it here.
        uint8_t m[API_STATUS_MSG_LEN];
        // Builds the message the ACP would have sent, so the caller receives this outcome like any
        // other. msglen counts only the 8 bytes after the header: the status word and a zero.
        api_acp2app_msg_t h;
        std::memset(&h, 0, sizeof h);
        h.chan = (uint16_t)channel;
        h.chan_seq = s->seq;
        h.fac_id = s->fac_id;
        h.msgtype = zeb_mt_accepted;
        h.usrhdl = s->usrhdl;
        h.msglen = 8;
        std::memcpy(h.tid, &tid, sizeof h.tid);
        std::memcpy(m, &h, sizeof h);
        const uint32_t words[2] = {(uint32_t)ZEB_STS_SYNCHCOMM, 0};
        std::memcpy(m + sizeof h, words, sizeof words);
        api__queue_local_msg(m, sizeof m);
        // Nothing arrives on the link in this case, so the event and the flag below have to
        // announce the queued message.
        if (g->in_comserver)
            (void)evt_gen(env_sbs_api, API_EVT_ACP2COMSERV_MSG, nullptr, 0);
        g->work_pending = 1;
    } else {
        api_accept_req_t req;
        std::memset(&req, 0, sizeof req);
        sts = api__send_outcome(&req, channel, s, tid, flags, reason,
                                server ? API_EVT_SRV2ACP_ACCEPT : API_EVT_REQ2ACP_ACCEPT);
        if (!zeb_sts_ok(sts))
            return sts;
        // The send may wait for room with the global lock released; an ACP
        // lost meanwhile moves the counters to private memory, so the block
        // read before the send may be gone.
        c = api__cnt();
        if (server)
            c->zeb_accept_tx_srv_bytes += sizeof req;
        else
            c->zeb_accept_tx_cli_bytes += sizeof req;
    }
    if (flags & 0x1)
        c->api_app_completed_tx++;
    if (flags & 0x2)
        c->zeb_accept_tx_srv_independ++;
    // Over on this side; the outcome arrives later.
    api__tx_afterburn(0, (uint32_t)channel, &tid);
    return ZEB_STS_OK;
}

// ---- prepare ---------------------------------------------------------------

zeb_status_t api__prepare(zeb_channel_t channel, uint32_t flags, int32_t reason, const void *data, uint32_t len,
                          uint32_t extra)
{
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (!s->tx_active)
        return ZEB_STS_TXNOTACT;
    if (!api__is_foreign(s))
        return ZEB_STS_NOTNESTEDTX;
    if (flags != 0)
        return ZEB_STS_INVFLAGS;
    if (api__is_server(s))
        return ZEB_STS_INVOP4SRV;
    if (len > API_PREPARE_MAX_DATA)
        return ZEB_STS_INVMSGLEN;
    if (len != 0 && data == nullptr)
        return ZEB_STS_INVARGPTR;
    if (s->xid.formatID != -1 && !api__xid_valid(&s->xid))
        return ZEB_STS_INVJOINTXID;
    api_prepare_req_t req;
    std::memset(&req, 0, sizeof req);
    api__fill_request_header(&req.hdr, (uint32_t)channel);
    req.tid = s->tid;
    req.reason = reason;
    // The whole XID structure goes along here, unlike in the accept and reject, which send only
    // its used bytes.
    req.xid = s->xid;
    req.data_len = len;
    req.extra = extra;
    // The caller's data follows the fixed request in the same message, and data_len tells the
    // receiver how much of it there is.
    sts = api__send_pieces(API_EVT_REQ2ACP_PREPARE, &req, sizeof req, nullptr, 0, data, len);
    if (!zeb_sts_ok(sts))
        return sts;
    api__cnt()->zeb_prepare_tx_bytes += (uint32_t)sizeof req + len;
    return ZEB_STS_OK;
}

// ---- reject ----------------------------------------------------------------

zeb_status_t api__reject(zeb_channel_t channel, uint32_t flags, int32_t reason, uint32_t extra)
{
    api_chan_t *s = nullptr;
    zeb_status_t sts = api__check_channel(channel, &s);
    if (!zeb_sts_ok(sts))
        return sts;
    if (!s->tx_active)
        return ZEB_STS_TXNOTACT;
    // Under enforcement a server that has posted its accept can no longer change its mind.
    if (api__accept_enforced() && s->posted_accept)
        return ZEB_STS_TXALRACC;
    if (flags > 1)
        return ZEB_STS_INVFLAGS;
    // A server's distributed branch would be rolled back here; without a
    // resource manager there is none.
    const int server = api__is_server(s);
    const zeb_tid_t tid = s->tid;
    // A client that sent neither a start nor a message has nothing to undo at the ACP, so no
    // request goes out and the byte counters stay as they are.
    if (server || s->start_sent || s->msgs_sent != 0) {
        api_reject_req_t req;
        std::memset(&req, 0, sizeof req);
        req.extra = extra;
        sts = api__send_outcome(&req, channel, s, tid, flags, reason,
                                server ? API_EVT_SRV2ACP_REJECT : API_EVT_REQ2ACP_REJECT);
        if (!zeb_sts_ok(sts))
            return sts;
        rsc_prc_cntr_t *c = api__cnt();
        if (server)
            c->zeb_reject_tx_srv_bytes += sizeof req;
        else
            c->zeb_reject_tx_cli_bytes += sizeof req;
        c->api_app_reject_tx_begin++;
        api__add_deleted_tx((uint32_t)channel, &tid);
    }
    api__tx_afterburn(1, (uint32_t)channel, &tid);
    // A reject is final on this side, so the clock stops at once. The accept does not stop it; for
    // a server that happens when the outcome is acknowledged.
    api__note_tx_end((uint32_t)channel, &tid);
    return ZEB_STS_OK;
}

// Unlike api__check_channel this does not start the library: before the start there is no
// transaction to ask about.
zeb_status_t api__get_tid(zeb_channel_t channel, uint32_t flags, void *tid)
{
    api_glo_t *g = api_glo();
    if (channel == -1)
        return ZEB_STS_NOXACHAN; // no thread has an XA branch here
    if (g->last_calls_done || !g->started)
        return ZEB_STS_INVCHANNEL;
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return ZEB_STS_INVCHANNEL;
    api_chan_t *s = &g->chan[channel];
    if (!s->in_use || !s->opened)
        return ZEB_STS_CHANOTOPE;
    if (tid == nullptr)
        return ZEB_STS_INVARGPTR;
    // On a managed channel the flags choose the form: 2 gives the whole XID, 4 the first 16 bytes
    // of its data, and the caller's buffer must hold that form. Flags of 0, or with bit 0x1 set,
    // give the plain tid, so 3 does too, while 6 is refused. On other channels the flags are
    // ignored.
    if ((s->flags & (ZEB_OPE_KOLVANE_MANAGED | ZEB_OPE_XA_MANAGED)) && flags != 0 && !(flags & 0x1)) {
        if (!s->tx_active || s->xid.formatID == -1)
            return ZEB_STS_TXNOTACT;
        if (flags == 2)
            std::memcpy(tid, &s->xid, sizeof s->xid);
        else if (flags == 4)
            std::memcpy(tid, s->xid.data, 16);
        else
            return ZEB_STS_INVFLAGS;
        return ZEB_STS_OK;
    }
    if (!s->tx_active)
        return ZEB_STS_TXNOTACT;
    std::memcpy(tid, &s->tid, sizeof s->tid);
    return ZEB_STS_OK;
}

// Runs body and counts its outcome by the channel's kind.
struct api__counters_t {
    // Pointers to members, not addresses, so that a table can be a constant while the counter
    // block it is applied to may move.
    uint32_t rsc_prc_cntr_t::*fail;
    uint32_t rsc_prc_cntr_t::*cli;
    uint32_t rsc_prc_cntr_t::*srv;
};

// Failures share one counter whatever the channel; only successes are split between client and
// server.
void api__count(const api__counters_t &k, zeb_channel_t channel, zeb_status_t sts)
{
    rsc_prc_cntr_t *c = api__cnt();
    if (!zeb_sts_ok(sts)) {
        c->*k.fail += 1;
        return;
    }
    // The range is tested before the lookup because the channel is the caller's raw argument.
    int server = channel >= 1 && channel <= ZEB_MAX_CHANNELS &&
                 (api_glo()->chan[channel].flags & ZEB_OPE_SERVER) != 0;
    c->*(server ? k.srv : k.cli) += 1;
}

} // namespace

// ---- the bodies ---------------------------------------------------------------

// Counts a call's outcome: a success, or a failure unless the call said it
// counted itself (a time-out counted apart).
static zeb_status_t api__count_outcome(zeb_status_t sts, uint32_t &succ, uint32_t &fail, int uncounted)
{
    if (zeb_sts_ok(sts))
        succ++;
    else if (!uncounted)
        fail++;
    return sts;
}

zeb_status_t api_start_tx_body(zeb_channel_t channel, uint32_t flags, int32_t timeout_ms, const void *join_id)
{
    zeb_status_t sts;
    if (channel == -1) {
        if (api_glo()->last_calls_done)
            return ZEB_STS_INVCHANNEL;
        sts = api__CheckXaStarted(&channel);
    } else {
        sts = api__start_tx(channel, flags, timeout_ms, join_id);
    }
    // The counters are looked up after the call, because the block may have moved while the call
    // had let go of the lock. The other bodies keep the same order.
    return api__count_outcome(sts, api__cnt()->zeb_start_tx_succ, api__cnt()->zeb_start_tx_fail, 0);
}

zeb_status_t api_send_to_server_body(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                     const char *format)
{
    int uncounted = 0;
    zeb_status_t sts = api__send_to_server(channel, flags, data, len, format, &uncounted);
    api_release_held_output(); // a credit request whose send was not made
    return api__count_outcome(sts, api__cnt()->zeb_send_to_server_succ, api__cnt()->zeb_send_to_server_fail, uncounted);
}

zeb_status_t api_reply_to_client_body(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                      const char *format)
{
    int uncounted = 0;
    zeb_status_t sts = api__reply_to_client(channel, flags, data, len, format, &uncounted);
    api_release_held_output(); // a credit request whose reply was not made
    return api__count_outcome(sts, api__cnt()->zeb_reply_to_client_succ, api__cnt()->zeb_reply_to_client_fail, uncounted);
}

zeb_status_t api_accept_tx_body(zeb_channel_t channel, uint32_t flags, int32_t reason)
{
    // Returns before the counting, so such a call shows up in neither the successes nor the
    // failures.
    if (channel == -1)
        return ZEB_STS_OK; // an XA transaction manager decides
    zeb_status_t sts = api__accept(channel, flags, reason);
    static constexpr api__counters_t k = {&rsc_prc_cntr_t::zeb_accept_tx_fail, &rsc_prc_cntr_t::zeb_accept_tx_cli_succ,
                                          &rsc_prc_cntr_t::zeb_accept_tx_srv_succ};
    api__count(k, channel, sts);
    return sts;
}

// Completes an accept that api__accept only posted. Setting prepare_received makes the second pass
// skip the posting and send the request, with the flags and reason the server gave the first time.
zeb_status_t api_dtx_accept_tx(zeb_channel_t channel)
{
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return ZEB_STS_INVCHANNEL;
    api_chan_t *s = &api_glo()->chan[channel];
    // Without a posted accept there are no stored flags or reason to send.
    if (!s->posted_accept)
        return ZEB_STS_TXNOTACT;
    s->prepare_received = 1;
    return api_accept_tx_body(channel, s->posted_accept_flags, s->posted_accept_reason);
}

zeb_status_t api_prepare_tx_body(zeb_channel_t channel, uint32_t flags, int32_t reason, const void *data,
                                 uint32_t len, uint32_t extra)
{
    if (channel == -1)
        return ZEB_STS_OK;
    zeb_status_t sts = api__prepare(channel, flags, reason, data, len, extra);
    return api__count_outcome(sts, api__cnt()->zeb_prepare_tx_succ, api__cnt()->zeb_prepare_tx_fail, 0);
}

zeb_status_t api_reject_tx_body(zeb_channel_t channel, uint32_t flags, int32_t reason, uint32_t extra)
{
    if (channel == -1)
        return ZEB_STS_OK;
    zeb_status_t sts = api__reject(channel, flags, reason, extra);
    static constexpr api__counters_t k = {&rsc_prc_cntr_t::zeb_reject_tx_fail, &rsc_prc_cntr_t::zeb_reject_tx_cli_succ,
                                          &rsc_prc_cntr_t::zeb_reject_tx_srv_succ};
    api__count(k, channel, sts);
    return sts;
}

zeb_status_t api_get_tid_body(zeb_channel_t channel, uint32_t flags, void *tid)
{
    zeb_status_t sts = api__get_tid(channel, flags, tid);
    static constexpr api__counters_t k = {&rsc_prc_cntr_t::zeb_get_tid_fail, &rsc_prc_cntr_t::zeb_get_tid_cli_succ,
                                          &rsc_prc_cntr_t::zeb_get_tid_srv_succ};
    api__count(k, channel, sts);
    return sts;
}

// ---- transaction identifiers ---------------------------------------------------

zeb_status_t api_prepare_for_tid_creation(uint32_t *sent)
{
    api_glo_t *g = api_glo();
    *sent = 0;
    // Word 6 counts through the block, which lasts while the masked bit is set. With a mask of 8
    // and a block that starts at 8, the values 9 to 15 are handed out; at 16 the bit is clear and
    // a new block is requested. A mask of 0 means no block was received yet.
    if (g->tid_mask != 0 && (g->tid_block.w[6] & g->tid_mask) != 0)
        return ZEB_STS_OK;
    api_req_hdr_t h;
    std::memset(&h, 0, sizeof h);
    // Sent with channel 0, as the block serves the whole process and not one channel.
    api__fill_request_header(&h, 0);
    zeb_status_t sts = api_send_n_message_wrap(API_EVT_REQ2ACP_GETTID, &h, sizeof h);
    if (!zeb_sts_ok(sts))
        return sts;
    api__cnt()->api_app2acp_tid_succ++;
    api__cnt()->api_app2acp_tid_bytes += sizeof h;
    *sent = 1;
    return ZEB_STS_OK;
}

// Waits for the answer to the request and installs the block. The first identifier comes in the
// status block and the mask as the 4 bytes of message data.
zeb_status_t api_get_tid_allocation_message(uint32_t channel, int32_t timeout_ms)
{
    api_glo_t *g = api_glo();
    zeb_channel_t list[2] = {(zeb_channel_t)channel, 0};
    zeb_channel_t got = 0;
    uint8_t mask[4];
    zeb_msgsb_t sb;
    std::memset(&sb, 0, sizeof sb);
    zeb_status_t sts = api_receive_selected_message(3, timeout_ms, &got, 0, mask, sizeof mask, list, &sb);
    if (sts == ZEB_STS_OK && sb.msgtype == zeb_mt_tid) {
        g->tid_block = sb.tid;
        // Numbering starts one past the delivered identifier, which is not handed out itself.
        g->tid_block.w[6]++;
        std::memcpy(&g->tid_mask, mask, sizeof g->tid_mask);
        return ZEB_STS_OK;
    }
    if (channel >= 1 && channel <= ZEB_MAX_CHANNELS && g->chan[channel].close_pending)
        return ZEB_STS_OK; // a closed message ended the wait; the block stays
    if (zeb_sts_ok(sts))
        return ZEB_STS_OK;
    return sts;
}

zeb_status_t api__create_txid(uint32_t channel)
{
    api_glo_t *g = api_glo();
    uint32_t sent = 0;
    zeb_status_t sts = api_prepare_for_tid_creation(&sent);
    if (!zeb_sts_ok(sts))
        return sts;
    if (sent) {
        sts = api_get_tid_allocation_message(channel, -1);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    // The block holds the next unused identifier, so it is copied first and stepped on afterwards.
    g->chan[channel].tid = g->tid_block;
    g->tid_block.w[6]++;
    return ZEB_STS_OK;
}

// ---- outcome acknowledgements ------------------------------------------------

zeb_status_t api__send_tx_ack_if_reqd(uint32_t server, uint32_t channel)
{
    api_glo_t *g = api_glo();
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return ZEB_STS_OK;
    api_chan_t *s = &g->chan[channel];
    // A server request applies to server channels only, and a client request only to client
    // channels with a foreign manager.
    if (server ? !api__is_server(s) : (api__is_server(s) || !api__is_foreign(s)))
        return ZEB_STS_OK;
    if (!s->in_use || !s->opened || !s->ack_pending)
        return ZEB_STS_OK;
    api_ack_req_t req;
    std::memset(&req, 0, sizeof req);
    api__fill_request_header(&req.hdr, channel);
    // The slot's tid must still be that of the finished transaction, so this has to run before a
    // new one is put there.
    req.tid = s->tid;
    zeb_status_t sts =
        api_send_n_message_wrap(server ? API_EVT_SRV2ACP_ACKTX : API_EVT_REQ2ACP_ACKTX, &req, sizeof req);
    // On failure ack_pending stays set, and a later call sends the acknowledgement again.
    if (!zeb_sts_ok(sts))
        return sts;
    api__cnt()->api_app2acp_acctx_succ++;
    api__cnt()->api_app2acp_acctx_bytes += sizeof req;
    if (server) {
        // For a server the transaction's measured time ends with its acknowledgement.
        api__note_tx_end(channel, &s->tid);
        if (g->pending_srv_acks > 0)
            g->pending_srv_acks--;
    }
    s->ack_pending = 0;
    return ZEB_STS_OK;
}

// Covers server channels only; a client's acknowledgement goes out from api__start_tx. The first
// failure ends the walk and leaves the remaining ones pending.
zeb_status_t api__send_any_pending_tx_acks(const zeb_channel_t *list)
{
    api_glo_t *g = api_glo();
    if (list == ZEB_ALL_CHANNELS) {
        // The pending count ends the loop early, so with nothing owed no slot is looked at.
        for (uint32_t ch = 1; ch <= ZEB_MAX_CHANNELS && g->pending_srv_acks > 0; ++ch) {
            zeb_status_t sts = api__send_tx_ack_if_reqd(1, ch);
            if (!zeb_sts_ok(sts))
                return sts;
        }
        return ZEB_STS_OK;
    }
    // The list ends with a channel of 0.
    for (const zeb_channel_t *p = list; p != nullptr && *p != 0 && g->pending_srv_acks > 0; ++p) {
        zeb_status_t sts = api__send_tx_ack_if_reqd(1, (uint32_t)*p);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

// ---- flow-control credit ---------------------------------------------------------

// fct_app_may_send with the credit request it may make held on the link:
// when the send may go, the caller's own send follows at once and carries
// the request in its system call (one wake-up of the ACP, not two); when
// it must wait, the request leaves now.
static int api__may_send(uint32_t fac_id, uint32_t chanword, uint32_t dir, uint32_t bytes, uint32_t *req_chanword)
{
    // The hold covers just the credit question, so that no other output is kept back by it.
    api_hold_output(1);
    const int may = fct_app_may_send(fac_id, chanword, dir, bytes, req_chanword);
    api_hold_output(0);
    // On a yes the request stays held for the send that follows. If that send is not made, the
    // release in the send and reply bodies pushes it out.
    if (!may)
        api_release_held_output();
    return may;
}

// Asks for credit until it is granted, taking in grants between the questions. A closed channel
// also gives success, so callers must look at the slot again before they send. A timeout of -1
// waits without limit, and without may_wait an empty link gives ZEB_STS_WOULDBLOCK.
zeb_status_t api__wait_for_fct_credit(uint32_t dir, uint32_t fac_id, uint32_t channel, uint32_t bytes,
                                      int32_t timeout_ms, uint32_t may_wait)
{
    api_glo_t *g = api_glo();
    const uint32_t chanword = (channel >= 1 && channel <= ZEB_MAX_CHANNELS) ? api__chanword((zeb_channel_t)channel) : 0;
    // Taken at the first shortage: most sends never wait, and pay no clock.
    int64_t begin_us = 0;
    bool begun = false;
    uint32_t req_chanword = 0;
    // Lets the link be read once before each sleep: the first empty look sets it and tries again,
    // the second clears it and goes on to wait.
    bool read_now = false;
    while (!api__may_send(fac_id, chanword, dir, bytes, &req_chanword)) {
        if (!begun) {
            begun = true;
            begin_us = knl_io_now_us();
        }
        for (;;) {
            // The grant comes on the channel named in the credit request, which need not be this
            // one. Its number is in the low 16 bits; when there is none, the caller's own channel
            // is listened to.
            zeb_channel_t list[2] = {(zeb_channel_t)(req_chanword & 0xFFFFu), 0};
            if (list[0] == 0)
                list[0] = (zeb_channel_t)channel;
            zeb_channel_t got = 0;
            uint8_t data[4];
            zeb_msgsb_t sb;
            std::memset(&sb, 0, sizeof sb);
            // A timeout of 0 only looks at what has already arrived; the sleeping is done further
            // down.
            zeb_status_t sts = api_receive_selected_message(2, 0, &got, 0, data, sizeof data, list, &sb);
            if (sts == ZEB_STS_OK && sb.msgtype == zeb_mt_credit) {
                uint32_t granted;
                std::memcpy(&granted, data, sizeof granted);
                // The grant is booked first and the question asked anew, as it may be too small
                // for this message or already taken by another thread.
                fct_app_credit_granted(fac_id, granted);
                break; // ask again
            }
            // Without the ACP no grant can come, so the wait ends whatever time is left.
            if (sts == ZEB_STS_NOACP || sts == ZEB_STS_ACPNOTVIA)
                return sts;
            if (channel >= 1 && channel <= ZEB_MAX_CHANNELS &&
                (g->chan[channel].close_pending || !g->chan[channel].in_use))
                return ZEB_STS_OK; // the send notices the close
            if (sts == ZEB_STS_TRUNCATED)
                continue; // a malformed credit message is consumed and ignored
            if (zeb_sts_ok(sts))
                continue;
            // Nothing there yet.  The grant was asked for early in the last
            // one and may be waiting on the link already: read it here
            // rather than sleep until the poll thread has woken and read it.
            if (!read_now && env_get_process_role() == env_role_application && !g->in_comserver) {
                read_now = true;
                if (g->acp_ipchdl != 0)
                    knl_ipc_read_link_now((int32_t)g->acp_ipchdl);
                (void)evt_dispatch_all();
                continue;
            }
            read_now = false;
            // A call from inside the comserver does not sleep here; it gets the time-out status at
            // once, whatever its limit.
            if (g->in_comserver)
                return ZEB_STS_TIMOUT;
            if (!may_wait)
                return ZEB_STS_WOULDBLOCK;
            // The limit runs from the first shortage, not from each sleep: of 500 ms with 120
            // spent, 380 remain. A limit of -1 is passed on unchanged.
            int32_t remaining = timeout_ms;
            if (timeout_ms > 0) {
                int64_t spent = (knl_io_now_us() - begin_us) / 1000;
                if (spent >= timeout_ms)
                    return ZEB_STS_TIMOUT;
                remaining = timeout_ms - (int32_t)spent;
            }
            // A process with a wakeup routine waits on its poll thread: every
            // 100 ms the credit is looked at again (another thread may have
            // taken the grant), the link read and its writes pushed, rather
            // than only when the poll thread wakes.
            int32_t step = remaining;
            // With a wakeup routine, 380 ms remaining are waited for in a step of 100, 60 in one
            // step of 60, and no limit also in steps of 100.
            if (g->wakeup != nullptr && (step < 0 || step > 100))
                step = 100;
            sts = api__check_timeout_or_complete(step, list);
            // The caller's time is up only if the step covered all that remained. The end of a
            // shortened step just leads back to the credit question.
            if (sts == ZEB_STS_TIMOUT && step == remaining)
                return sts;
            if (sts == ZEB_STS_TIMOUT)
                break;
            if (sts == ZEB_STS_NOACP || sts == ZEB_STS_ACPNOTVIA)
                return sts;
        }
    }
    return ZEB_STS_OK;
}

zeb_status_t api__CheckXaStarted(zeb_channel_t *channel)
{
    // No thread holds an XA branch: there is no resource manager layer.
    if (channel != nullptr && *channel == -1)
        return ZEB_STS_NOXACHAN;
    return ZEB_STS_OK;
}

// ---- timing figures and the reject log ------------------------------------------

void api__note_tx_start(uint32_t channel)
{
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return;
    api_chan_t *s = &api_glo()->chan[channel];
    // A clock that is already running is left alone, so a second call cannot shorten the measured
    // time.
    if (s->tx_start_secs != 0 || s->tx_start_nsecs != 0)
        return;
    knl_timespec_t now;
    knl_gettime(&now);
    s->tx_start_secs = (uint32_t)now.seconds;
    s->tx_start_nsecs = (uint32_t)now.nanoseconds;
    // Two zeros mean "not running", so a reading of exactly zero is moved by one nanosecond.
    if (s->tx_start_secs == 0 && s->tx_start_nsecs == 0)
        s->tx_start_nsecs = 1;
    s->tx_start_tid = s->tid;
}

// Stops the clock and records how long the transaction took, in the server or the client figures.
// Each call overwrites the former figure; no sum is kept.
void api__note_tx_end(uint32_t channel, const zeb_tid_t *tid)
{
    if (channel < 1 || channel > ZEB_MAX_CHANNELS || tid == nullptr)
        return;
    api_chan_t *s = &api_glo()->chan[channel];
    // An end for another transaction than the one timed is ignored, and the clock keeps running.
    if ((s->tx_start_secs == 0 && s->tx_start_nsecs == 0) || !api__tid_equal(tid, &s->tx_start_tid))
        return;
    knl_timespec_t now;
    knl_gettime(&now);
    // The start was stored in 32 bits, so the present time is cut to the same width before the two
    // are subtracted.
    int64_t secs = (int64_t)(uint32_t)now.seconds - (int64_t)s->tx_start_secs;
    int64_t nsecs = (int64_t)now.nanoseconds - (int64_t)s->tx_start_nsecs;
    // Borrows a second: from 10.9 s to 12.1 s gives 2 s and -800000000 ns, which becomes 1 s and
    // 200000000 ns.
    if (nsecs < 0) {
        nsecs += 1000000000;
        secs -= 1;
    }
    // A clock set back in between would give a negative time; it is recorded as zero.
    if (secs < 0)
        secs = nsecs = 0;
    rsc_prc_cntr_t *c = api__cnt();
    if (api__is_server(s)) {
        std::memcpy(c->api_txn_srv_tid, tid, sizeof c->api_txn_srv_tid);
        c->api_txn_srv_elapse_secs = (uint32_t)secs;
        c->api_txn_srv_elapse_nsecs = (uint32_t)nsecs;
    } else {
        std::memcpy(c->api_txn_cli_tid, tid, sizeof c->api_txn_cli_tid);
        c->api_txn_cli_elapse_secs = (uint32_t)secs;
        c->api_txn_cli_elapse_nsecs = (uint32_t)nsecs;
    }
    // Marks the clock as stopped, so a repeated end does nothing and the next start is taken.
    s->tx_start_secs = 0;
    s->tx_start_nsecs = 0;
}

namespace {

// The counter block keeps its log in numbered single fields and not in an array. This groups the
// fields of one entry as pointers to members, so that an entry can be picked by index.
struct api__reject_ring_t {
    tim_timblk_t rsc_prc_cntr_t::*time;
    uint32_t (rsc_prc_cntr_t::*tid)[7];
    uint32_t rsc_prc_cntr_t::*chan;
    uint32_t rsc_prc_cntr_t::*rsn;
    uint32_t rsc_prc_cntr_t::*sts;
    char (rsc_prc_cntr_t::*text)[40];
};

// Pastes the entry number onto each field name, and so ties one table row to one numbered set of
// fields.
#define API__RING(n)                                                                                              \
    {                                                                                                             \
        &rsc_prc_cntr_t::api_rejecttime##n, &rsc_prc_cntr_t::api_rejecttid##n, &rsc_prc_cntr_t::api_rejectchan##n, \
            &rsc_prc_cntr_t::api_rejectrsn##n, &rsc_prc_cntr_t::api_rejectsts##n,                                 \
            &rsc_prc_cntr_t::api_rejecttext##n                                                                    \
    }
constexpr api__reject_ring_t api__ring[] = {API__RING(0), API__RING(1), API__RING(2), API__RING(3), API__RING(4),
                                            API__RING(5), API__RING(6), API__RING(7), API__RING(8), API__RING(9)};
#undef API__RING
// api_LogReject takes its index modulo 10, so the table must have exactly that many rows.
static_assert(sizeof api__ring / sizeof api__ring[0] == 10);

} // namespace

// Records a reject twice: in the "last" fields, overwritten each time, and in the next of ten ring
// entries. A missing tid is logged as zeros.
void api_LogReject(const zeb_tid_t *tid, uint32_t kind, int32_t reason, zeb_status_t sts)
{
    rsc_prc_cntr_t *c = api__cnt();
    tim_timblk_t now;
    int64_t secs = tim_get_current_time(&now);
    zeb_tid_t t;
    if (tid != nullptr)
        t = *tid;
    else
        std::memset(&t, 0, sizeof t);
    char text[40];
    // All 40 bytes are copied into the counters, so they are cleared first. At most 39 are filled,
    // which leaves the text ended by a NUL even when it is cut.
    std::memset(text, 0, sizeof text);
    const char *msg = err_zeb_message_text(sts);
    if (msg != nullptr)
        std::strncpy(text, msg, sizeof text - 1);
    c->api_rejecttimelast = now;
    std::memcpy(c->api_rejecttidlast, &t, sizeof t);
    c->api_rejectchanlast = kind;
    c->api_rejectrsnlast = (uint32_t)reason;
    c->api_rejectstslast = (uint32_t)sts;
    // These two statuses are kept out of the separate count and time, though they are still logged
    // in the ring.
    if (sts != ZEB_STS_SRVABOTX && sts != ZEB_STS_REQABOTX) {
        c->api_zebrejecttimelast = (uint32_t)secs;
        c->api_zebrejectcount++;
    }
    std::memcpy(c->api_rejecttextlast, text, sizeof text);
    // The index lives in the counter block, so it is checked before use; a value past the table
    // starts again at entry 0.
    uint32_t i = c->api_rejectnext < 10 ? c->api_rejectnext : 0;
    const api__reject_ring_t &r = api__ring[i];
    c->*r.time = now;
    std::memcpy(c->*r.tid, &t, sizeof t);
    c->*r.chan = kind;
    c->*r.rsn = (uint32_t)reason;
    c->*r.sts = (uint32_t)sts;
    std::memcpy(c->*r.text, text, sizeof text);
    // After entry 9 comes entry 0, and the oldest reject is overwritten.
    c->api_rejectnext = (i + 1) % 10;
}

// A null XID (formatID -1) is valid and its lengths are not looked at, so callers that need a real
// branch must test for it separately. Otherwise each part may have up to 64 bytes; two full parts
// make the 140 bytes api__xid_len can give at most.
int api__xid_valid(const zeb_xid_t *xid)
{
    if (xid == nullptr)
        return 0;
    if (xid->formatID == -1)
        return 1;
    return xid->gtrid_length <= 64 && xid->bqual_length <= 64 && xid->gtrid_length + xid->bqual_length <= 128;
}
