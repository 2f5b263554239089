/* Link I/O, private to ncf/: the write buffer record and the framing layer.
   The framing layer (nio_frame.cpp) does no I/O and touches no node block:
   bytes in, a message or packets out, so the tests and the fuzz target
   drive it directly. */
#ifndef ZEB_NCF_NIO_INT_H
#define ZEB_NCF_NIO_INT_H

#include "ncf/nio.h"

/* Default and bounds of COMPRESS_PCKT_THRESHOLD. */
#define NIO_THRESHOLD_DEFAULT 1024
#define NIO_THRESHOLD_MIN 512
#define NIO_THRESHOLD_MAX 64000
/* Default of NIO_WRITE_TIMEOUT (seconds a write may take before the link
   is isolated). */
#define NIO_WRITE_TIMEOUT_DEFAULT 120

/* Bytes of a write buffer's message space (header and packets). */
#define NIO_NWB_MSG (NIO_HDRV3_LEN + NIO_NWB_PKTS)
/* The scratch areas: a header in front of the largest message a zlib
   stream may give, so that a result is never copied beyond them. */
#define NIO_ZAREA (NIO_HDRV3_LEN + NIO_MAX_MSG)

/* Write buffer (type 607), child of the link's node block, under
   subsystem nio.  nwb_hdr and nwb_pkts are contiguous: the send image. */
typedef struct nio_nwb_t {
    nio_msg_hdrv3_t nwb_hdr;         /* version 2: the first 7 bytes hold a nio_msg_hdrv2_t */
    uint8_t nwb_pkts[NIO_NWB_PKTS];  /* packets behind the header */
    uint32_t nwb_wait_to_id;         /* hold timer while the buffer may not yet go, else 0 */
    uint32_t nwb_write_to_id;        /* write timer while the kernel writes it, else 0 */
    uint32_t nwb_fct_pckts, nwb_fct_bytes;
    uint32_t nwb_jam_pckts, nwb_jam_bytes;
    uint32_t nwb_ncf_pckts, nwb_ncf_bytes;
    uint32_t nwb_quo_pckts, nwb_quo_bytes;
    uint32_t nwb_rsc_pckts, nwb_rsc_bytes;
    uint32_t nwb_brm_pckts, nwb_brm_bytes;
    uint32_t nwb_crm_pckts, nwb_crm_bytes;
    /* Kept aside when the buffer is sealed, since sealing may compress
       and convert the header in place. */
    uint32_t nwb_sent_len;   /* message length as sent, checksum not counted */
    uint32_t nwb_sent_pckts; /* its packets */
    uint8_t nwb_v3;          /* framing chosen at allocation */
} nio_nwb_t;
static_assert(offsetof(nio_nwb_t, nwb_pkts) == NIO_HDRV3_LEN, "packets follow the header directly");

/* How one link frames, decided by the caller from the node block. */
typedef struct nio_fmt_t {
    uint8_t v3;       /* 1: version 3, 0: version 2 */
    uint8_t swap_pfx; /* version 2: p_size in the other byte order (bendian differs) */
    uint8_t swap_hdr; /* header words in the other byte order (arch conversion) */
    uint8_t self;     /* own node: no marker, checksum, compression or conversion */
} nio_fmt_t;

/* ---- sending ---------------------------------------------------------- */

/* An empty message of the framing in msg (NIO_NWB_MSG bytes). */
void nio_frm_init(uint8_t *msg, int v3);
/* Length and packet count of an unsealed message. */
uint32_t nio_frm_len(const uint8_t *msg, int v3);
uint32_t nio_frm_count(const uint8_t *msg, int v3);
/* 1 when a packet of s bytes still fits (it would end at or below
   NIO_MAX_PLAIN, and on version 2 the count is below 255). */
int nio_frm_fits(const uint8_t *msg, int v3, uint32_t s);
/* Appends the packet made of the pieces (s bytes together); the caller
   checked nio_frm_fits.  Returns the bytes the message grew by (fill,
   prefix and packet). */
uint32_t nio_frm_add(uint8_t *msg, const nio_fmt_t *fmt, const nio_piece_t *pieces, uint32_t s);

typedef struct nio_seal_t {
    uint32_t len;        /* bytes to write (checksum included) */
    uint32_t msg_len;    /* hdr_msg_len as sent */
    uint32_t pckt_cnt;
    uint8_t compressed;  /* 1: the packets went out as a zlib stream */
    uint8_t lrc;         /* the checksum byte when one was set */
    int32_t zlib_code;   /* zlib's code when compression failed, else 0 */
} nio_seal_t;
/* Makes the message ready for the wire: sequence bytes, compression
   (version 3, compress set and the length at least threshold; kept only
   when it makes the message smaller), header conversion, checksum and
   marker.  zarea: NIO_ZAREA bytes of scratch.  1 when ready, 0 when zlib
   failed (out->zlib_code; the message must not be sent). */
int nio_frm_seal(uint8_t *msg, const nio_fmt_t *fmt, uint8_t xsq, uint8_t rsq, int chksum, int compress,
                 uint32_t threshold, uint8_t *zarea, nio_seal_t *out);

/* ---- receiving -------------------------------------------------------- */

enum nio_rx_sts_t : int32_t {
    nio_rx_ok = 0,
    nio_rx_interrupt = 1, /* 4-byte version-2 interrupt message: ignore */
    nio_rx_short = 2,     /* fewer bytes than hdr_msg_len (or than a header) */
    nio_rx_lrc = 3,       /* checksum wrong */
    nio_rx_zlib = 4,      /* the zlib stream is bad or inflates beyond NIO_MAX_MSG */
    nio_rx_badhdr = 5,    /* header words that contradict themselves */
};
inline constexpr const char *nio_rx_sts_names[] = {"nio_rx_ok",  "nio_rx_interrupt", "nio_rx_short",
                                                   "nio_rx_lrc", "nio_rx_zlib",      "nio_rx_badhdr"};
static_assert(sizeof nio_rx_sts_names / sizeof nio_rx_sts_names[0] == nio_rx_badhdr + 1,
              "one name per nio_rx_sts_t value");

/* Which checksum form a received message had. */
enum nio_lrc_form_t : int32_t {
    nio_lrc_self = 0,     /* own node: none looked at */
    nio_lrc_trailer = 1,  /* byte behind the message (version 3) */
    nio_lrc_header = 2,   /* byte 0 (version 2) */
    nio_lrc_none = 3,     /* no checksum */
};

typedef struct nio_rx_t {
    const uint8_t *msg; /* the plain message: the received bytes or the decompression area */
    uint32_t recvd;     /* bytes received */
    uint32_t msg_len;   /* hdr_msg_len of the plain message */
    uint32_t wire_len;  /* hdr_msg_len as received */
    uint32_t hdr_len;
    uint32_t pckt_cnt;
    uint8_t xsq;
    uint8_t marker;     /* byte 0 as received */
    uint8_t compressed;
    nio_lrc_form_t lrc_form;
    uint32_t excess;    /* bytes beyond hdr_msg_len + 1 */
    int32_t zlib_code;  /* nio_rx_zlib: zlib's code */
} nio_rx_t;

/* Opens a received message of R bytes (buf is changed: byte 0 cleared for
   the checksum).  Every length is checked against R before use.  zarea:
   NIO_ZAREA bytes, where a compressed message is inflated; out->msg then
   points there.  The sequence check is the caller's. */
nio_rx_sts_t nio_rx_open(uint8_t *buf, uint32_t R, const nio_fmt_t *fmt, uint8_t *zarea, nio_rx_t *out);

/* Called for each packet; the packet lies in the message. */
typedef void (*nio_pckt_fn_t)(void *ctx, const uint8_t *pckt, uint32_t len);
/* The seven indications of a failed walk: total, message length, prefix
   size, packet size, packet index, packet count, fill. */
typedef struct nio_walk_fail_t {
    int32_t ind[7];
} nio_walk_fail_t;
/* Walks the packets; fn NULL only checks.  1 when the packets exactly
   fill the message, else 0 (fail filled). */
int nio_walk_message(const nio_rx_t *rx, const nio_fmt_t *fmt, nio_pckt_fn_t fn, void *ctx,
                     nio_walk_fail_t *fail);

/* Sum of bytes 0 .. len-1 modulo 256. */
uint8_t nio_sum(const uint8_t *p, uint32_t len);

#ifdef ZEB_FAULT_INJECTION
/* Tests: stand-ins for the calls link I/O makes into the node network and
   the query/response manager (a NULL member: the real call). */
typedef struct nio_test_ops_t {
    int (*valid_ndb)(const void *p);
    zeb_status_t (*remove_link)(struct ncf_ndb_t *p_ndb, zeb_status_t reason);
    zeb_status_t (*isolate_link)(struct ncf_ndb_t *p_ndb);
    void (*dispatch)(struct ncf_ndb_t *p_ndb, const void *pkt, uint32_t len);
} nio_test_ops_t;
void nio_test_set_ops(const nio_test_ops_t *ops);
#endif

#endif
