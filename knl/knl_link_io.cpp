// Reading and writing the messages of a network link.
//
// Framing lives in knl_link_rx_*, pure code without I/O, so that the fuzz
// target drives exactly what the links run.  The reader receives with one
// readv into the rest of the body being assembled and a read-ahead block
// behind it: a large body lands in place, and the messages that follow it
// in the same segment wait in the read-ahead block for the next read
// instead of costing a system call each.  The writer sends the length
// prefix and the body with one sendmsg, and keeps its offset across
// partial sends, the prefix included.
//
// Every length from the wire is checked before it is used: a prefix above
// the maximum breaks that link (counted) and nothing else.
#include "knl/knl_link.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// The read-ahead block: as large as what a link's socket holds with the
// default buffer setting (64 KB asked, which the system doubles), so that
// one readv takes in everything waiting.  With 16 KB a reader under load
// took one message of a burst per call, and each call reopened the
// window with an acknowledgement of its own; a little under 128 KB keeps
// the block in the C library's heap instead of a mapping of its own.
constexpr int32_t knl_link__ahead_size = 128 * 1024 - 1024;
constexpr zeb_status_t knl_link__closing = ZEB_STS_FATAL(KNL_STS_CLOSING);

knl_link_stats_t knl_link__stats;

#ifdef ZEB_FAULT_INJECTION
int32_t knl_link__send_limit;
int32_t knl_link__fail_msgsize;
#endif

env_node_counters_t *knl_link__ctr(void)
{
    return env_get_node_counters();
}

uint32_t knl_link__be32(const uint8_t b[4])
{
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}

// ---- framing -------------------------------------------------------------

// Looks for the blank line that ends a request head in buf[from, end):
// "\n\n" or "\n\r\n".  The offset behind it, or -1.
int32_t knl_link__blank_line(const char *buf, int32_t from, int32_t end)
{
    for (int32_t i = from; i < end; i++) {
        if (buf[i] != '\n')
            continue;
        if (i + 1 < end && buf[i + 1] == '\n')
            return i + 2;
        if (i + 2 < end && buf[i + 1] == '\r' && buf[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

void knl_link__free_state(IO_HANDLE *io)
{
    knl_link_state_t *st = (knl_link_state_t *)io->ext;
    io->ext = nullptr;
    if (st == nullptr)
        return;
    if (st->cd_timer != 0)
        (void)tim_cancel_timer_id(st->cd_timer);
    if (st->ahead != nullptr)
        RDM_FREE(env_sbs_knl, st->ahead);
    if (st->reject_copy != nullptr)
        RDM_FREE(env_sbs_knl, st->reject_copy);
    RDM_FREE(env_sbs_knl, st);
}

// The handle's view of the reader, for dumps and traces.
void knl_link__mirror(IO_HANDLE *io, const knl_link_rx_t *rx)
{
    std::memcpy(io->lenbuf, rx->lenbuf, sizeof io->lenbuf);
    io->msglen = rx->msglen;
    io->curlen = rx->curlen;
    if (rx->raw)
        io->evtblk.ev_type = 1;
}

// Replaces the read buffer by one that holds need bytes, keeping what the
// reader has assembled so far.
void knl_link__grow(IO_HANDLE *io, knl_link_state_t *st, int32_t need)
{
    int32_t size = knl_link_rx_grow_size(need);
    char *nb = (char *)RDM_MALLOC(env_sbs_knl, (size_t)size);
    if (nb == nullptr) {
        KNL_FATAL("no memory for a read buffer");
        return;
    }
    if (io->msgptr != nullptr && st->rx.curlen > 0 && st->rx.msglen == 0)
        std::memcpy(nb, io->msgptr, (size_t)st->rx.curlen); // a raw head in progress
    if (io->msgptr != nullptr)
        RDM_FREE(env_sbs_knl, io->msgptr);
    ZEB_TRACE(env_sbs_knl, "NET: %d read buffer %d -> %d bytes", (int)io->sd, (int)io->bufsiz, (int)size);
    io->msgptr = nb;
    io->bufsiz = size;
    st->rx.buf = nb;
    st->rx.bufsiz = size;
}

int64_t knl_link__now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Notes whether a message is under way after the reader took bytes: the
// time of the first byte is kept until that message is whole.
void knl_link__note_partial(knl_link_state_t *st)
{
    if (st->rx.msglen == 0 && st->rx.curlen == 0)
        st->partial_since_ms = 0;
    else if (st->partial_since_ms == 0)
        st->partial_since_ms = knl_link__now_ms();
}

// ---- failing a link ----------------------------------------------------------

enum knl_link__end_t { knl_link__orderly, knl_link__failed };

// The read failed: the link closes, and the close completion takes the
// place of the read's completion (or of the connect's, for the kernel's
// own reads while connecting).
void knl_link__fail_read(IO_HANDLE *io, knl_link__end_t how, int32_t len)
{
    knl_link_state_t *st = knl_link_state(io);
    if (how != knl_link__orderly)
        knl_net_log_link_loss(io->nodename, "read", len);
    io->knl_cfl = 1;
    int32_t evt = io->revt, sbs = io->rsbs;
    void *uhdl = st->ruhdl;
    if (sbs == env_sbs_knl && io->ssbs != KNL_NET_NO_SBS) {
        evt = io->sevt;
        sbs = io->ssbs;
        uhdl = io->uhdl;
        io->ssbs = KNL_NET_NO_SBS;
    }
    io->rsbs = KNL_NET_NO_SBS;
    st->ruhdl = nullptr;
    knl_link_close_io(io, evt, sbs, uhdl);
}

void knl_link__fail_write(IO_HANDLE *io, int32_t len)
{
    knl_net_log_link_loss(io->nodename, "write", len);
    io->knl_cfl = 1;
    int32_t evt = io->wevt, sbs = io->wsbs;
    void *uhdl = io->wuhdl;
    if (sbs == env_sbs_knl && io->ssbs != KNL_NET_NO_SBS) {
        evt = io->sevt;
        sbs = io->ssbs;
        uhdl = io->uhdl;
        io->ssbs = KNL_NET_NO_SBS;
    }
    io->wsbs = KNL_NET_NO_SBS;
    knl_link_close_io(io, evt, sbs, uhdl);
}

// ---- reading -------------------------------------------------------------------

void knl_link__complete_read(IO_HANDLE *io, knl_link_state_t *st)
{
    int32_t evt = io->revt, sbs = io->rsbs;
    void *uhdl = st->ruhdl;
    io->rsbs = KNL_NET_NO_SBS;
    st->ruhdl = nullptr;
    io->evtblk.knlhdl = knl_net_handle_of(io);
    io->evtblk.usrhdl = uhdl;
    io->evtblk.status = ZEB_STS_OK;
    io->evtblk.datptr = io->msgptr;
    io->evtblk.datlen = st->rx.msglen;
    ZEB_TRACE(env_sbs_knl, "NET: %d read complete %d bytes", (int)io->sd, (int)st->rx.msglen);
    knl_link_post(evt, sbs, io->evtblk.knlhdl, uhdl, ZEB_STS_OK, io->msgptr, st->rx.msglen, io->evtblk.ev_type);
    knl_link_rx_next(&st->rx);
    knl_link__mirror(io, &st->rx);
}

// What a feed result means for the link: 1 a message went out, -1 the link
// failed, 0 go on.
int knl_link__feed_result(IO_HANDLE *io, knl_link_state_t *st, knl_link_rx_sts_t sts)
{
    knl_link__mirror(io, &st->rx);
    switch (sts) {
    case knl_link_rx_message:
        knl_link__complete_read(io, st);
        knl_link__note_partial(st);
        return 1;
    case knl_link_rx_bad_length:
        knl_link__stats.bad_prefix++;
        ZEB_TRACE(env_sbs_knl, "NET: %d bad length prefix %u", (int)io->sd, (unsigned)knl_link__be32(st->rx.lenbuf));
        knl_link__fail_read(io, knl_link__failed, KNL_LINK_PREFIX);
        return -1;
    case knl_link_rx_too_long:
        knl_link__stats.raw_too_long++;
        ZEB_TRACE(env_sbs_knl, "NET: %d request head without end in %d bytes", (int)io->sd, KNL_LINK_RAW_MAX);
        knl_link__fail_read(io, knl_link__failed, st->rx.curlen);
        return -1;
    case knl_link_rx_grow:
    case knl_link_rx_more:
        knl_link__note_partial(st);
        break;
    }
    return 0;
}

// Feeds the read-ahead bytes: 1 a message went out, -1 the link failed, 0
// every byte is taken and more are needed.
int knl_link__drain(IO_HANDLE *io, knl_link_state_t *st)
{
    st->rx.allow_raw = env_get_process_role() == env_role_comserv ? 1 : 0;
    while (st->ahead_off < st->ahead_len) {
        st->rx.buf = io->msgptr;
        st->rx.bufsiz = io->bufsiz;
        size_t used = 0;
        knl_link_rx_sts_t sts = knl_link_rx_feed(&st->rx, st->ahead + st->ahead_off,
                                                 (size_t)(st->ahead_len - st->ahead_off), &used);
        st->ahead_off += (int32_t)used;
        if (st->ahead_off >= st->ahead_len)
            st->ahead_off = st->ahead_len = 0;
        if (sts == knl_link_rx_grow) {
            knl_link__grow(io, st, knl_link_rx_need(&st->rx));
            continue;
        }
        int r = knl_link__feed_result(io, st, sts);
        if (r != 0)
            return r;
    }
    st->ahead_off = st->ahead_len = 0;
    // A prefix fed last may ask for a larger buffer before any body byte.
    if (st->rx.msglen > io->bufsiz && !st->rx.raw)
        knl_link__grow(io, st, st->rx.msglen);
    return 0;
}

// Runs the reader of a link with a read pending until the read completes,
// the link fails, or the socket has nothing more for now.
void knl_link__pump_read(IO_HANDLE *io)
{
    knl_link_state_t *st = knl_link_state(io);
    if (st->ahead == nullptr) {
        st->ahead = (uint8_t *)RDM_MALLOC(env_sbs_knl, knl_link__ahead_size);
        if (st->ahead == nullptr) {
            KNL_FATAL("no memory for a read-ahead block");
            return;
        }
        st->ahead_size = knl_link__ahead_size;
    }
    bool drained = false;
    for (;;) {
        if (knl_link__drain(io, st) != 0)
            return;
        if (st->eof != 0) {
            knl_link__fail_read(io, st->eof == 1 ? knl_link__orderly : knl_link__failed, st->eof_len);
            return;
        }
        if (drained)
            return;
        st->rx.buf = io->msgptr;
        st->rx.bufsiz = io->bufsiz;
        char *at = nullptr;
        int32_t room = knl_link_rx_body_room(&st->rx, &at);
        struct iovec iov[2];
        int cnt = 0;
        if (room > 0)
            iov[cnt++] = {at, (size_t)room};
        iov[cnt++] = {st->ahead, (size_t)st->ahead_size};
        size_t asked = (size_t)room + (size_t)st->ahead_size;
        ssize_t n = readv(io->sd, iov, cnt);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            ZEB_TRACE(env_sbs_knl, "recv, errno = %d", (int)knl_net_errno_to_wsa(err));
            st->eof = 2;
            st->eof_len = -1;
            continue;
        }
        ZEB_TRACE(env_sbs_knl, "NET: %d ----> RECEIVED %d", (int)io->sd, (int)n);
        if (n == 0) {
            st->eof = 1;
            continue;
        }
        drained = (size_t)n < asked;
        int32_t inbody = room > 0 && n > room ? room : (room > 0 ? (int32_t)n : 0);
        st->ahead_off = 0;
        st->ahead_len = (int32_t)n - inbody;
        if (inbody > 0) {
            knl_link_rx_sts_t sts = knl_link_rx_body_filled(&st->rx, inbody);
            if (knl_link__feed_result(io, st, sts) != 0)
                return;
        }
    }
}

// ---- writing ---------------------------------------------------------------------

bool knl_link__prefixed(const IO_HANDLE *io)
{
    return io->evtblk.ev_type != 1;
}

void knl_link__complete_write(IO_HANDLE *io)
{
    if (io->vsocket != nullptr && knl_io_slot_registered(io, KNL_IO_WRITE))
        (void)knl_io_unregister_handle(io, KNL_IO_WRITE); // fails only for a NULL handle
    int32_t evt = io->wevt, sbs = io->wsbs;
    void *uhdl = io->wuhdl;
    io->wsbs = KNL_NET_NO_SBS;
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_wrdy %p Subsystem %d ,event %d", (void *)io, (int)sbs, (int)evt);
    if (sbs < 0 || sbs >= KNL_NET_NO_SBS) {
        env_node_counter_add(&knl_link__ctr()->knl_net_write_evt_fail, 1);
        return;
    }
    knl_link_post(evt, sbs, knl_net_handle_of(io), uhdl, ZEB_STS_OK, nullptr, 0, io->evtblk.ev_type);
}

// Sends what is left of the pending write until it is out, the socket is
// full (then write readiness takes over) or the link fails.
void knl_link__write_ready(IO_HANDLE *io)
{
    const bool prefixed = knl_link__prefixed(io);
    const int32_t hdr = prefixed ? KNL_LINK_PREFIX : 0;
    const int32_t total = io->wlen + hdr;
    int32_t size = io->wleft;
    while (io->wleft > 0) {
        int32_t sent = total - io->wleft;
        struct iovec iov[2];
        int cnt = 0;
        if (sent < hdr) {
            iov[cnt++] = {io->wlenb + sent, (size_t)(hdr - sent)};
            if (io->wlen > 0)
                iov[cnt++] = {(void *)io->wptr, (size_t)io->wlen};
        } else {
            iov[cnt++] = {(void *)(io->wptr + (sent - hdr)), (size_t)io->wleft};
        }
        int32_t limit = size;
#ifdef ZEB_FAULT_INJECTION
        if (knl_link__send_limit > 0 && limit > knl_link__send_limit)
            limit = knl_link__send_limit;
#endif
        // Trim the vector to the send size.
        size_t room = (size_t)limit;
        for (int i = 0; i < cnt; i++) {
            if (iov[i].iov_len > room)
                iov[i].iov_len = room;
            room -= iov[i].iov_len;
            if (iov[i].iov_len == 0) {
                cnt = i;
                break;
            }
        }
        struct msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)cnt;
        ssize_t n;
#ifdef ZEB_FAULT_INJECTION
        if (knl_link__fail_msgsize > 0) {
            knl_link__fail_msgsize--;
            errno = EMSGSIZE;
            n = -1;
        } else
#endif
            n = sendmsg(io->sd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            ZEB_TRACE(env_sbs_knl, "NET: %d <---- SENT %d of %d", (int)io->sd, (int)n, (int)io->wleft);
            io->wleft -= (int32_t)n;
            size = io->wleft;
            continue;
        }
        int err = n == 0 ? EAGAIN : errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Unless the rest can be waited for (the failure is logged), the
            // write fails now rather than never completing.
            if (!zeb_sts_ok(knl_io_register_handle(io, knl_io_handle_word(io), env_sbs_knl, KNL_NET_WRDY,
                                                   KNL_IO_WRITE)))
                knl_link__fail_write(io, -1);
            return;
        }
        if (err == EMSGSIZE) {
            size /= 2;
            if (size >= 100) {
                ZEB_TRACE(env_sbs_knl, "NET: _wrdy - socket %lld chopping message in half new size %d",
                          (long long)io->sd, (int)size);
                continue;
            }
            ZEB_TRACE(env_sbs_knl, "NET: _wrdy - socket %lld chopping message in half new size %d - giving up",
                      (long long)io->sd, (int)size);
        } else {
            ZEB_TRACE(env_sbs_knl, "send, errno = %d", (int)knl_net_errno_to_wsa(err));
        }
        knl_link__fail_write(io, -1);
        return;
    }
    knl_link__complete_write(io);
}

} // namespace

// ---- framing ------------------------------------------------------------------------

void knl_link_rx_init(knl_link_rx_t *rx, char *buf, int32_t bufsiz, int allow_raw)
{
    std::memset(rx, 0, sizeof *rx);
    rx->buf = buf;
    rx->bufsiz = buf != nullptr && bufsiz > 0 ? bufsiz : 0;
    rx->allow_raw = allow_raw ? 1 : 0;
}

int32_t knl_link_rx_grow_size(int32_t len)
{
    if (len < 0)
        len = 0;
    return (len / 1024 + 1) * 1024;
}

int32_t knl_link_rx_need(const knl_link_rx_t *rx)
{
    return rx->raw ? KNL_LINK_RAW_MAX : rx->msglen;
}

knl_link_rx_sts_t knl_link_rx_feed(knl_link_rx_t *rx, const uint8_t *data, size_t len, size_t *used)
{
    size_t u = 0;
    *used = 0;
    for (;;) {
        if (rx->raw) {
            // One request head per message, up to its blank line.
            if (rx->bufsiz < KNL_LINK_RAW_MAX || rx->buf == nullptr) {
                *used = u;
                return knl_link_rx_grow;
            }
            if (u >= len) {
                *used = u;
                return knl_link_rx_more;
            }
            size_t take = len - u;
            if (take > (size_t)(KNL_LINK_RAW_MAX - rx->curlen))
                take = (size_t)(KNL_LINK_RAW_MAX - rx->curlen);
            std::memcpy(rx->buf + rx->curlen, data + u, take);
            int32_t old = rx->curlen;
            int32_t now = old + (int32_t)take;
            // The terminator may have started in the bytes seen before.
            int32_t from = rx->scanned > 2 ? rx->scanned - 2 : 0;
            int32_t end = knl_link__blank_line(rx->buf, from, now);
            if (end >= 0) {
                u += (size_t)(end - old);
                rx->curlen = rx->msglen = end;
                *used = u;
                return knl_link_rx_message;
            }
            u += take;
            rx->curlen = rx->scanned = now;
            if (now >= KNL_LINK_RAW_MAX) {
                *used = u;
                return knl_link_rx_too_long;
            }
            continue;
        }
        if (rx->msglen == 0) {
            if (u >= len) {
                *used = u;
                return knl_link_rx_more;
            }
            size_t take = len - u;
            if (take > (size_t)(KNL_LINK_PREFIX - rx->curlen))
                take = (size_t)(KNL_LINK_PREFIX - rx->curlen);
            std::memcpy(rx->lenbuf + rx->curlen, data + u, take);
            rx->curlen += (int32_t)take;
            u += take;
            if (rx->curlen < KNL_LINK_PREFIX)
                continue;
            uint32_t v = knl_link__be32(rx->lenbuf);
            rx->curlen = 0;
            if (v == 0)
                continue; // no message: the next prefix follows
            if (v > (uint32_t)KNL_LINK_MAX_MSG) {
                if (rx->allow_raw && std::memcmp(rx->lenbuf, "GET ", 4) == 0) {
                    rx->raw = 1;
                    rx->scanned = 0;
                    continue;
                }
                *used = u;
                return knl_link_rx_bad_length;
            }
            rx->msglen = (int32_t)v;
            continue;
        }
        if (rx->bufsiz < rx->msglen || rx->buf == nullptr) {
            *used = u;
            return knl_link_rx_grow;
        }
        if (u >= len) {
            *used = u;
            return knl_link_rx_more;
        }
        size_t take = len - u;
        if (take > (size_t)(rx->msglen - rx->curlen))
            take = (size_t)(rx->msglen - rx->curlen);
        std::memcpy(rx->buf + rx->curlen, data + u, take);
        rx->curlen += (int32_t)take;
        u += take;
        if (rx->curlen == rx->msglen) {
            *used = u;
            return knl_link_rx_message;
        }
    }
}

int32_t knl_link_rx_body_room(const knl_link_rx_t *rx, char **at)
{
    *at = nullptr;
    if (rx->raw || rx->msglen == 0 || rx->buf == nullptr || rx->bufsiz < rx->msglen)
        return 0;
    *at = rx->buf + rx->curlen;
    return rx->msglen - rx->curlen;
}

knl_link_rx_sts_t knl_link_rx_body_filled(knl_link_rx_t *rx, int32_t n)
{
    if (n > 0 && !rx->raw && rx->msglen > 0) {
        if (n > rx->msglen - rx->curlen)
            n = rx->msglen - rx->curlen;
        rx->curlen += n;
    }
    return !rx->raw && rx->msglen > 0 && rx->curlen == rx->msglen ? knl_link_rx_message : knl_link_rx_more;
}

void knl_link_rx_next(knl_link_rx_t *rx)
{
    rx->msglen = 0;
    rx->curlen = 0;
    rx->scanned = 0;
}

// ---- state -----------------------------------------------------------------------------

knl_link_state_t *knl_link_state(IO_HANDLE *io)
{
    if (io->ext != nullptr)
        return (knl_link_state_t *)io->ext;
    knl_link_state_t *st = (knl_link_state_t *)RDM_CALLOC(env_sbs_knl, sizeof(knl_link_state_t));
    if (st == nullptr) {
        KNL_FATAL("no memory for a link");
        return nullptr;
    }
    knl_link_rx_init(&st->rx, io->msgptr, io->bufsiz, 0);
    io->ext = st;
    io->ext_free = knl_link__free_state;
    return st;
}

void knl_link_reset_reader(IO_HANDLE *io)
{
    knl_link_state_t *st = knl_link_state(io);
    knl_link_rx_init(&st->rx, io->msgptr, io->bufsiz, 0);
    st->ahead_off = st->ahead_len = 0;
    st->eof = 0;
    st->eof_len = 0;
    st->partial_since_ms = 0;
    io->evtblk.ev_type = 0;
    knl_link__mirror(io, &st->rx);
}

void knl_link_cancel_cd_timer(IO_HANDLE *io)
{
    knl_link_state_t *st = (knl_link_state_t *)io->ext;
    if (st != nullptr && st->cd_timer != 0) {
        (void)tim_cancel_timer_id(st->cd_timer);
        st->cd_timer = 0;
    }
}

void knl_link_post(int32_t evtcod, int32_t sbs, knl_net_handle_t knlhdl, void *uhdl, zeb_status_t status,
                   void *datptr, int32_t datlen, int32_t ev_type)
{
    if (sbs < 0 || sbs >= KNL_NET_NO_SBS || evtcod < 0 || evtcod > EVT_K_MAX_EVTCOD)
        return;
    knl_net_evtblk_t b = {};
    b.knlhdl = knlhdl;
    b.usrhdl = uhdl;
    b.status = status;
    b.datptr = datptr;
    b.datlen = datlen;
    b.ev_type = ev_type;
    // Fails only for a bad subsystem or event number: the caller's bug, a bug check.
    (void)evt_gen((uint32_t)sbs, (uint32_t)evtcod, &b, sizeof b);
}

void *knl_link_own_uhdl(const IO_HANDLE *io)
{
    return (void *)(uintptr_t)knl_io_handle_word(io);
}

IO_HANDLE *knl_link_from_own_uhdl(const void *uhdl)
{
    return knl_io_handle_from_word((uint64_t)(uintptr_t)uhdl);
}

knl_link_stats_t *knl_link_stats_rw(void)
{
    return &knl_link__stats;
}

const knl_link_stats_t *knl_link_get_stats(void)
{
    return &knl_link__stats;
}

// ---- reading and writing ------------------------------------------------------------------

void knl_link_read_io(IO_HANDLE *io, int32_t evtcod, int32_t sbs, void *uhdl)
{
#ifdef ZEB_FAULT_INJECTION
    const knl_link_test_transport_t *tp = knl_link_test_transport();
    if (tp != nullptr && tp->read(io, evtcod, sbs, uhdl))
        return;
#endif
    knl_link_state_t *st = knl_link_state(io);
    io->revt = evtcod;
    io->rsbs = sbs;
    st->ruhdl = uhdl;
    // Bytes read ahead may already hold the message (or the partner's end).
    if (st->ahead_len > st->ahead_off || st->eof != 0)
        knl_link__pump_read(io);
    // A read nobody waits for would never complete: it fails now instead
    // (the registration failure is logged).
    if (io->rsbs != KNL_NET_NO_SBS && io->sd >= 0 && !knl_io_slot_registered(io, KNL_IO_READ) &&
        !zeb_sts_ok(knl_io_register_handle(io, knl_io_handle_word(io), env_sbs_knl, KNL_NET_RRDY, KNL_IO_READ)))
        knl_link__fail_read(io, knl_link__failed, 0);
}

void knl_net_read(uint32_t io_han, uint32_t magic, int32_t evtcod, int32_t sbs, void *uhdl)
{
    env_node_counter_add(&knl_link__ctr()->knlnet_read, 1);
    IO_HANDLE *io = knl_net_handle_at((int32_t)io_han);
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_read %p magic %u", io != nullptr ? (long long)io->sd : -1LL,
              (void *)io, (unsigned)magic);
    knl_net_handle_t h = {io_han, magic};
    bool live = zeb_sts_ok(knl_net_resolve(h, &io));
#ifdef ZEB_FAULT_INJECTION
    // The links of a test transport have no socket: it reads them itself.
    const knl_link_test_transport_t *tp = knl_link_test_transport();
    if (live && tp != nullptr && tp->read(io, evtcod, sbs, uhdl))
        return;
#endif
    if (!live || io->sd < 0) {
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__closing, nullptr, 0, 0);
        return;
    }
    knl_link_read_io(io, evtcod, sbs, uhdl);
}

void knl_link_write_io(IO_HANDLE *io, const void *data, int32_t len, int32_t evtcod, int32_t sbs, void *uhdl)
{
#ifdef ZEB_FAULT_INJECTION
    const knl_link_test_transport_t *tp = knl_link_test_transport();
    if (tp != nullptr && tp->write(io, data, len, evtcod, sbs, uhdl))
        return;
#endif
    if (io->vsocket == nullptr || io->sd < 0) {
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__closing, nullptr, 0, io->evtblk.ev_type);
        return;
    }
    if (io->wsbs != KNL_NET_NO_SBS) {
        KNL_BUGCHECK("NET:Write already active on this channel");
        return;
    }
    io->wevt = evtcod;
    io->wsbs = sbs;
    io->wuhdl = uhdl;
    io->wptr = (const char *)data;
    io->wlen = len;
    const bool prefixed = knl_link__prefixed(io);
    if (len < 0 || (len > 0 && data == nullptr) || (prefixed && len > KNL_LINK_MAX_MSG)) {
        // The partner would break the link on such a prefix: fail it here,
        // where the fault is, and say why.
        knl_link__stats.write_too_long++;
        ZEB_TRACE(env_sbs_knl, "NET: %d write of %d bytes refused (at most %d)", (int)io->sd, (int)len,
                  KNL_LINK_MAX_MSG);
        io->wleft = 0;
        knl_link__fail_write(io, len);
        return;
    }
    io->wleft = prefixed ? len + KNL_LINK_PREFIX : len;
    uint32_t be = htonl((uint32_t)len);
    std::memcpy(io->wlenb, &be, sizeof be);
    knl_link__write_ready(io);
}

void knl_net_write(uint32_t io_han, uint32_t magic, const void *data, int32_t len, int32_t evtcod, int32_t sbs,
                   void *uhdl)
{
    env_node_counter_add(&knl_link__ctr()->knlnet_write, 1);
    IO_HANDLE *io = knl_net_handle_at((int32_t)io_han);
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_write %p magic %u", io != nullptr ? (long long)io->sd : -1LL,
              (void *)io, (unsigned)magic);
    knl_net_handle_t h = {io_han, magic};
    if (!zeb_sts_ok(knl_net_resolve(h, &io))) {
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, knl_link__closing, nullptr, 0, 0);
        return;
    }
    knl_link_write_io(io, data, len, evtcod, sbs, uhdl);
}

int64_t knl_net_read_partial_ms(uint32_t io_han, uint32_t magic)
{
    IO_HANDLE *io = nullptr;
    if (!zeb_sts_ok(knl_net_resolve(knl_net_handle_t{io_han, magic}, &io)) || io == nullptr || io->sd < 0)
        return -1;
    const knl_link_state_t *st = (const knl_link_state_t *)io->ext;
    if (st == nullptr || st->partial_since_ms == 0)
        return 0;
    int64_t age = knl_link__now_ms() - st->partial_since_ms;
    return age > 0 ? age : 1;
}

void knl_net_log_link_loss(const char *node, const char *what, int32_t len)
{
    // A peer decides how often its links fail (a bad prefix, a reset).
    static knl_log_throttle_t thr;
    KNL_LOG_THROTTLED(&thr, "link loss for %.64s, %s: len %d", node != nullptr && node[0] != '\0' ? node : "?",
                      what != nullptr ? what : "?", (int)len);
}

// ---- readiness handlers ---------------------------------------------------------------------

void knl_net_rrdy(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    env_node_counter_add(&knl_link__ctr()->knlnet_rrdy, 1);
    IO_HANDLE *io = knl_io_handle_from_event_data(data, len);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_rrdy %p magic %u evtcod %d", (long long)io->sd, (void *)io,
              (unsigned)io->magic, (int)evtcod);
    if (io->magic == 0 || io->magic == KNL_NET_MAGIC_CLOSING || io->sd < 0) {
        ZEB_TRACE(env_sbs_knl, "NET:DELAYED RRDY FOR CLOSING LINK ");
        return;
    }
    if (io->rsbs == KNL_NET_NO_SBS) {
        // The last read completed; the slot stays until readiness shows
        // that no new read followed it.
        (void)knl_io_unregister_handle(io, KNL_IO_READ);
        return;
    }
    knl_link__pump_read(io);
}

void knl_net_wrdy(uint32_t, uint32_t, void *data, uint32_t len)
{
    env_node_counter_add(&knl_link__ctr()->knlnet_wrdy, 1);
    IO_HANDLE *io = knl_io_handle_from_event_data(data, len);
    if (io == nullptr)
        return;
    ZEB_TRACE(env_sbs_knl, "NET: %lld knl_net_wrdy %p magic %u", (long long)io->sd, (void *)io,
              (unsigned)io->magic);
    if (io->magic == 0 || io->magic == KNL_NET_MAGIC_CLOSING || io->sd < 0) {
        ZEB_TRACE(env_sbs_knl, "NET:DELAYED WRDY FOR CLOSING LINK ");
        return;
    }
    if (io->wsbs == KNL_NET_NO_SBS) {
        (void)knl_io_unregister_handle(io, KNL_IO_WRITE); // fails only for a NULL handle
        return;
    }
    knl_link__write_ready(io);
}

void knl__net_erdy(uint32_t, uint32_t, void *data, uint32_t len)
{
    // Only Ulvorn links register exception readiness, and there are none.
    env_node_counter_add(&knl_link__ctr()->knlnet_erdy, 1);
    // Data that is not a handle word is dropped unseen; a handle that is
    // gone is still traced.
    if (data == nullptr || len != sizeof(uint64_t))
        return;
    IO_HANDLE *io = knl_io_handle_from_event_data(data, len);
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_erdy %p %u", (void *)io, io != nullptr ? (unsigned)io->magic : 0u);
    if (io != nullptr && io->vsocket != nullptr)
        (void)knl_io_unregister_handle(io, KNL_IO_OOB); // fails only for a NULL handle
}

#ifdef ZEB_FAULT_INJECTION
void knl_link_test_set_send_limit(int32_t bytes)
{
    knl_link__send_limit = bytes;
}

void knl_link_test_fail_sends_msgsize(int32_t n)
{
    knl_link__fail_msgsize = n;
}
#endif
