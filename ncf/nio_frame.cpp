/* Link I/O framing: building link messages and taking received ones apart
   (zlib through the memory manager's hooks, charged to nio).
   No I/O and no node block here; nio.cpp feeds it and acts on the
   outcome.  The header of an unsealed message is kept in our own
   representation; sealing converts it for the peer when asked. */
#include "ncf/nio_int.h"

#include "runtime/rdm.h"

#include <zlib.h>

#include <cstring>

static uint16_t nio__rd16(const uint8_t *p, int swap)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return swap ? (uint16_t)((v >> 8) | (v << 8)) : v;
}

static void nio__wr16(uint8_t *p, uint16_t v, int swap)
{
    if (swap)
        v = (uint16_t)((v >> 8) | (v << 8));
    memcpy(p, &v, 2);
}

static uint32_t nio__rd32(const uint8_t *p, int swap)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

static void nio__wr32(uint8_t *p, uint32_t v, int swap)
{
    if (swap)
        v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

/* Our representation is little-endian; the packet prefixes of version 3
   are in network order whatever the hosts. */
static uint32_t nio__rd_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void nio__wr_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint8_t nio_sum(const uint8_t *p, uint32_t len)
{
    uint32_t s = 0;
    for (uint32_t i = 0; i < len; i++)
        s += p[i];
    return (uint8_t)s;
}

void nio_frm_init(uint8_t *msg, int v3)
{
    if (v3) {
        msg[0] = 0;
        msg[1] = (uint8_t)NIO_HDRV3_LEN;
        msg[2] = msg[3] = 0;
        nio__wr32(msg + offsetof(nio_msg_hdrv3_t, hdr_msg_len), NIO_HDRV3_LEN, 0);
        nio__wr32(msg + offsetof(nio_msg_hdrv3_t, hdr_pckt_cnt), 0, 0);
    } else {
        msg[0] = 0;
        msg[1] = (uint8_t)NIO_HDRV2_LEN;
        nio__wr16(msg + offsetof(nio_msg_hdrv2_t, hdr_msg_len), (uint16_t)NIO_HDRV2_LEN, 0);
        msg[4] = msg[5] = 0;
        msg[6] = 0;
    }
}

uint32_t nio_frm_len(const uint8_t *msg, int v3)
{
    return v3 ? nio__rd32(msg + offsetof(nio_msg_hdrv3_t, hdr_msg_len), 0)
              : nio__rd16(msg + offsetof(nio_msg_hdrv2_t, hdr_msg_len), 0);
}

uint32_t nio_frm_count(const uint8_t *msg, int v3)
{
    return v3 ? nio__rd32(msg + offsetof(nio_msg_hdrv3_t, hdr_pckt_cnt), 0) : msg[6];
}

static void nio__set_len_count(uint8_t *msg, int v3, uint32_t len, uint32_t cnt)
{
    if (v3) {
        nio__wr32(msg + offsetof(nio_msg_hdrv3_t, hdr_msg_len), len, 0);
        nio__wr32(msg + offsetof(nio_msg_hdrv3_t, hdr_pckt_cnt), cnt, 0);
    } else {
        nio__wr16(msg + offsetof(nio_msg_hdrv2_t, hdr_msg_len), (uint16_t)len, 0);
        msg[6] = (uint8_t)cnt;
    }
}

/* Where the next prefix goes: version 3 aligns it to 4 from the start of
   the message. */
static uint32_t nio__next_pos(uint32_t end, int v3)
{
    return v3 ? (end + 3u) & ~3u : end;
}

int nio_frm_fits(const uint8_t *msg, int v3, uint32_t s)
{
    uint32_t pfx = v3 ? 4u : 2u;
    if (!v3 && nio_frm_count(msg, v3) >= NIO_V2_MAX_PCKTS)
        return 0;
    if (s > NIO_MAX_PCKT)
        return 0;
    return (uint64_t)nio__next_pos(nio_frm_len(msg, v3), v3) + pfx + s <= NIO_MAX_PLAIN;
}

uint32_t nio_frm_add(uint8_t *msg, const nio_fmt_t *fmt, const nio_piece_t *pieces, uint32_t s)
{
    int v3 = fmt->v3;
    uint32_t end = nio_frm_len(msg, v3);
    uint32_t pos = nio__next_pos(end, v3);
    uint32_t pfx = v3 ? 4u : 2u;
    /* The fill bytes carry nothing, but they are sent: they are cleared
       here, since a write buffer is reused without being cleared. */
    for (uint32_t f = end; f < pos; f++)
        msg[f] = 0;
    if (v3)
        nio__wr_be32(msg + pos, s);
    else
        nio__wr16(msg + pos, (uint16_t)s, fmt->swap_pfx && !fmt->self);
    uint8_t *at = msg + pos + pfx;
    for (const nio_piece_t *p = pieces; p->addr; p++) {
        memcpy(at, p->addr, p->len);
        at += p->len;
    }
    uint32_t grown = (pos - end) + pfx + s;
    nio__set_len_count(msg, v3, end + grown, nio_frm_count(msg, v3) + 1);
    return grown;
}

int nio_frm_seal(uint8_t *msg, const nio_fmt_t *fmt, uint8_t xsq, uint8_t rsq, int chksum, int compress,
                 uint32_t threshold, uint8_t *zarea, nio_seal_t *out)
{
    int v3 = fmt->v3;
    memset(out, 0, sizeof *out);
    if (v3) {
        msg[offsetof(nio_msg_hdrv3_t, hdr_xsq_nr)] = xsq;
        msg[offsetof(nio_msg_hdrv3_t, hdr_rsq_nr)] = rsq;
    } else {
        msg[offsetof(nio_msg_hdrv2_t, hdr_xsq_nr)] = xsq;
        msg[offsetof(nio_msg_hdrv2_t, hdr_rsq_nr)] = rsq;
    }
    uint32_t L = nio_frm_len(msg, v3);
    uint32_t cnt = nio_frm_count(msg, v3);
    out->pckt_cnt = cnt;
    if (fmt->self) {
        out->len = out->msg_len = L;
        return 1;
    }

    /* Compressed only when the stream is shorter than the packets it
       replaces: the capacity given to zlib says so, and a stream that
       would not fit (Z_BUF_ERROR) simply leaves the message plain.  The
       result therefore always fits the buffer in place. */
    if (v3 && compress && L >= threshold && L > NIO_HDRV3_LEN + 1) {
        uLongf n = L - NIO_HDRV3_LEN - 1;
        int zc = zutil_compress2(zarea, &n, msg + NIO_HDRV3_LEN, L - NIO_HDRV3_LEN, Z_DEFAULT_COMPRESSION);
        if (zc == Z_OK && n + NIO_HDRV3_LEN < L) {
            memcpy(msg + NIO_HDRV3_LEN, zarea, n);
            L = (uint32_t)n + NIO_HDRV3_LEN;
            out->compressed = 1;
            nio__set_len_count(msg, v3, L, cnt);
        } else if (zc != Z_BUF_ERROR && zc != Z_OK) {
            out->zlib_code = zc;
            return 0;
        }
    }
    out->msg_len = L;

    if (fmt->swap_hdr) {
        if (v3) {
            nio__wr32(msg + offsetof(nio_msg_hdrv3_t, hdr_msg_len), L, 1);
            nio__wr32(msg + offsetof(nio_msg_hdrv3_t, hdr_pckt_cnt), cnt, 1);
        } else {
            nio__wr16(msg + offsetof(nio_msg_hdrv2_t, hdr_msg_len), (uint16_t)L, 1);
        }
    }

    if (chksum) {
        msg[0] = 0;
        uint8_t lrc = (uint8_t)(256u - nio_sum(msg, L));
        out->lrc = lrc;
        if (v3) {
            msg[L] = lrc;
            msg[0] = out->compressed ? (uint8_t)NIO_MARK_COMPRESSED_LRC : (uint8_t)NIO_MARK_PLAIN_LRC;
            out->len = L + 1;
        } else {
            msg[0] = lrc;
            out->len = L;
        }
    } else {
        msg[0] = out->compressed ? (uint8_t)NIO_MARK_COMPRESSED : (uint8_t)NIO_MARK_PLAIN;
        out->len = L;
    }
    return 1;
}

nio_rx_sts_t nio_rx_open(uint8_t *buf, uint32_t R, const nio_fmt_t *fmt, uint8_t *zarea, nio_rx_t *out)
{
    int v3 = fmt->v3;
    /* Own-node messages never leave the process: nothing is converted. */
    int swap = fmt->swap_hdr && !fmt->self;
    memset(out, 0, sizeof *out);
    out->msg = buf;
    out->recvd = R;
    if (!v3 && R == 4 && !fmt->self)
        return nio_rx_interrupt;
    uint32_t H = v3 ? NIO_HDRV3_LEN : NIO_HDRV2_LEN;
    /* Not even a header: nothing in it may be read. */
    if (R < H)
        return nio_rx_short;
    out->marker = buf[0];
    if (v3) {
        out->hdr_len = buf[offsetof(nio_msg_hdrv3_t, hdr_len)];
        out->xsq = buf[offsetof(nio_msg_hdrv3_t, hdr_xsq_nr)];
        out->wire_len = nio__rd32(buf + offsetof(nio_msg_hdrv3_t, hdr_msg_len), swap);
        out->pckt_cnt = nio__rd32(buf + offsetof(nio_msg_hdrv3_t, hdr_pckt_cnt), swap);
    } else {
        out->hdr_len = buf[offsetof(nio_msg_hdrv2_t, hdr_len)];
        out->xsq = buf[offsetof(nio_msg_hdrv2_t, hdr_xsq_nr)];
        out->wire_len = nio__rd16(buf + offsetof(nio_msg_hdrv2_t, hdr_msg_len), swap);
        out->pckt_cnt = buf[offsetof(nio_msg_hdrv2_t, hdr_pckt_cnt)];
    }
    out->msg_len = out->wire_len;
    if (R < out->wire_len)
        return nio_rx_short;
    if (out->wire_len < H || out->hdr_len < H || out->hdr_len > out->wire_len)
        return nio_rx_badhdr;
    if ((uint64_t)R > (uint64_t)out->wire_len + 1)
        out->excess = R - out->wire_len - 1;
    if (fmt->self) {
        out->lrc_form = nio_lrc_self;
        return nio_rx_ok;
    }

    /* Only version 3 compresses: a version-2 byte 0 is the checksum, which
       may happen to look like a marker. */
    uint8_t m = buf[0];
    if (v3 && m == NIO_MARK_COMPRESSED) {
        out->compressed = 1;
        buf[0] = NIO_MARK_PLAIN;
    } else if (v3 && m == NIO_MARK_COMPRESSED_LRC) {
        out->compressed = 1;
        buf[0] = 0;
    }

    uint32_t L = out->wire_len;
    uint8_t c0 = buf[0];
    buf[0] = 0;
    /* The sum is taken only when the message carries a checksum: a pass
       over every byte of every plain message was a third of a receiving
       ACP's time under load. */
    if (R == L + 1) {
        out->lrc_form = nio_lrc_trailer;
        if ((uint8_t)(nio_sum(buf, L) + buf[L]) != 0)
            return nio_rx_lrc;
    } else if (c0 != NIO_MARK_PLAIN) {
        out->lrc_form = nio_lrc_header;
        if ((uint8_t)(c0 + nio_sum(buf, L)) != 0)
            return nio_rx_lrc;
    } else {
        out->lrc_form = nio_lrc_none;
    }

    if (out->compressed) {
        /* The stream is exactly the bytes from the header to hdr_msg_len;
           it may inflate to no more than the largest message. */
        uLongf n = NIO_MAX_MSG - NIO_HDRV3_LEN;
        int zc = zutil_uncompress(zarea + NIO_HDRV3_LEN, &n, buf + NIO_HDRV3_LEN, L - NIO_HDRV3_LEN);
        if (zc != Z_OK) {
            out->zlib_code = zc;
            return nio_rx_zlib;
        }
        memcpy(zarea, buf, NIO_HDRV3_LEN);
        out->msg = zarea;
        out->msg_len = (uint32_t)n + NIO_HDRV3_LEN;
        if (out->hdr_len > out->msg_len)
            return nio_rx_badhdr;
    }
    return nio_rx_ok;
}

int nio_walk_message(const nio_rx_t *rx, const nio_fmt_t *fmt, nio_pckt_fn_t fn, void *ctx, nio_walk_fail_t *fail)
{
    uint32_t pfx = fmt->v3 ? 4u : 2u;
    uint64_t total = rx->hdr_len;
    uint32_t fill = 0, psize = 0, i = 0;
    int ok = 1;
    /* Every packet takes at least its prefix, so a huge count runs out of
       message long before it runs out of packets. */
    for (i = 0; i < rx->pckt_cnt; i++) {
        total += fill;
        if (total + pfx > rx->msg_len) {
            ok = 0;
            break;
        }
        const uint8_t *p = rx->msg + total;
        psize = fmt->v3 ? nio__rd_be32(p) : nio__rd16(p, fmt->swap_pfx && !fmt->self);
        total += pfx + (uint64_t)psize;
        if (total > rx->msg_len) {
            ok = 0;
            break;
        }
        if (fn)
            fn(ctx, p + pfx, psize);
        fill = fmt->v3 ? (uint32_t)((4u - (total & 3u)) & 3u) : 0u;
    }
    if (ok && total != rx->msg_len)
        ok = 0;
    if (!ok && fail) {
        fail->ind[0] = (int32_t)(total > 0x7FFFFFFF ? 0x7FFFFFFF : total);
        fail->ind[1] = (int32_t)rx->msg_len;
        fail->ind[2] = (int32_t)pfx;
        fail->ind[3] = (int32_t)psize;
        fail->ind[4] = (int32_t)i;
        fail->ind[5] = (int32_t)rx->pckt_cnt;
        fail->ind[6] = (int32_t)fill;
    }
    return ok;
}
