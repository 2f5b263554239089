/* Link I/O: turns the packets that the query/response manager queues for a
   peer node into link messages, writes them over the node's kernel link,
   and takes received link messages apart into packets again.  (Owner:
   nio.cpp for the links, queues, timers and counters; nio_frame.cpp for
   the framing itself, which does no I/O.)

   Runs in the ACP's event-loop thread only; nothing here takes a lock.
   Per link: a queue of write buffers (children of the node block, oldest
   first), one kernel write and one kernel read outstanding at most, a
   send and a receive count for the sequence check, optional compression
   of large messages and an optional one-byte LRC checksum.

   Framing by peer protocol version (ndb_vers): above NIO_V2_LAST_VERSION
   version 3 (12-byte header, 4-byte packet prefixes on 4-byte boundaries,
   may be compressed, checksum behind the message), otherwise version 2
   (7-byte header, 2-byte prefixes, never compressed, checksum in byte 0).
   The wire layouts are in ncf/doc/nio.md. */
#ifndef ZEB_NCF_NIO_H
#define ZEB_NCF_NIO_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/err_sts.h"

#include <cstddef>
#include <cstdint>

struct ncf_ndb_t;

/* Largest link message: header, packets and checksum byte. */
#define NIO_MAX_MSG 65464u
/* Packet space of a write buffer behind the 12-byte header. */
#define NIO_NWB_PKTS 65450u
/* Where the packets of one message must end (header and fill included):
   NIO_MAX_MSG less the checksum byte, less the room compression may add
   (NIO_MAX_MSG / 1000 + 12). */
#define NIO_MAX_PLAIN 65386u
/* Largest packet a caller may queue: NIO_MAX_PLAIN less the version-3
   header and one prefix. */
#define NIO_MAX_PCKT 65370u

/* Peers of this protocol version and below get version-2 framing. */
#define NIO_V2_LAST_VERSION 19940400u

/* Header lengths on the wire. */
#define NIO_HDRV3_LEN 12u
#define NIO_HDRV2_LEN 7u
/* Most packets of one version-2 message (its count field is 8 bits). */
#define NIO_V2_MAX_PCKTS 255u

/* Marker bytes (hdr_type). */
#define NIO_MARK_PLAIN 0x64u         /* 'd' plain, no checksum */
#define NIO_MARK_COMPRESSED 0x7Du    /* '}' compressed, no checksum */
#define NIO_MARK_COMPRESSED_LRC 0x7Cu /* '|' compressed, checksum behind */
#define NIO_MARK_PLAIN_LRC 0x00u     /* plain, checksum behind */

/* Dictionary types of subsystem nio (120 x 5 + ordinal). */
enum nio_dtype_t : int32_t {
    nio_dt_msg_hdrv2 = 601, /* nio_msg_hdrv2_t */
    nio_dt_msg_hdrv3 = 602, /* nio_msg_hdrv3_t */
    nio_dt_msgpfxv2 = 603,  /* nio_msgpfxv2_t */
    nio_dt_msgpfxv3 = 604,  /* nio_msgpfxv3_t */
    nio_dt_msgv2 = 605,     /* nio_msgv2_t */
    nio_dt_msgv3 = 606,     /* nio_msgv3_t */
    nio_dt_nwb = 607,       /* nio_nwb_t */
};

/* Events of subsystem nio. */
enum nio_ev_t : uint32_t {
    nio_ev_link_blocked = 0, /* write timer: a write did not complete in time */
    nio_ev_pckthold = 1,     /* hold timer of a new write buffer */
    nio_ev_read = 4,         /* kernel read completion; own-node messages */
    nio_ev_write = 5,        /* kernel write completion */
    nio_ev_zliberror = 6,    /* 0-second timer after a zlib failure */
};

/* Version-3 link header, 12 bytes.  hdr_msg_len and hdr_pckt_cnt travel in
   the receiver's representation (ours: little-endian). */
#pragma pack(push, 1)
typedef struct nio_msg_hdrv3_t {
    uint8_t hdr_type;      /* marker byte (NIO_MARK_*) */
    uint8_t hdr_len;       /* 12 */
    uint8_t hdr_xsq_nr;    /* sender's send count mod 256 */
    uint8_t hdr_rsq_nr;    /* sender's receive count mod 256 (ignored) */
    uint32_t hdr_msg_len;  /* bytes from offset 0 to the end of the packets, checksum not counted */
    uint32_t hdr_pckt_cnt; /* packets */
} nio_msg_hdrv3_t;
static_assert(sizeof(nio_msg_hdrv3_t) == 12, "version-3 header is 12 bytes");
static_assert(offsetof(nio_msg_hdrv3_t, hdr_xsq_nr) == 2 && offsetof(nio_msg_hdrv3_t, hdr_rsq_nr) == 3,
              "version-3 sequence bytes");
static_assert(offsetof(nio_msg_hdrv3_t, hdr_msg_len) == 4 && offsetof(nio_msg_hdrv3_t, hdr_pckt_cnt) == 8,
              "version-3 header words");

/* Version-2 link header, 7 bytes on the wire. */
typedef struct nio_msg_hdrv2_t {
    uint8_t hdr_type;     /* 'd', or the LRC byte when the link checksums */
    uint8_t hdr_len;      /* 7 */
    uint16_t hdr_msg_len; /* bytes from offset 0 to the end of the packets */
    uint8_t hdr_xsq_nr;   /* sender's send count mod 256 */
    uint8_t hdr_rsq_nr;   /* sender's receive count mod 256 (ignored) */
    uint8_t hdr_pckt_cnt; /* packets, 1 to 255 */
} nio_msg_hdrv2_t;
static_assert(sizeof(nio_msg_hdrv2_t) == 7, "version-2 header is 7 bytes");
static_assert(offsetof(nio_msg_hdrv2_t, hdr_msg_len) == 2 && offsetof(nio_msg_hdrv2_t, hdr_xsq_nr) == 4 &&
                  offsetof(nio_msg_hdrv2_t, hdr_pckt_cnt) == 6,
              "version-2 header fields");

/* Packet prefixes: version 3 network byte order, version 2 the peer's. */
typedef struct nio_msgpfxv3_t {
    uint32_t p_size;
} nio_msgpfxv3_t;
typedef struct nio_msgpfxv2_t {
    uint16_t p_size;
} nio_msgpfxv2_t;
#pragma pack(pop)
static_assert(sizeof(nio_msgpfxv3_t) == 4 && sizeof(nio_msgpfxv2_t) == 2, "packet prefixes");

/* One piece of a packet; a list ends with addr NULL.  The packet queued
   is the concatenation of the pieces. */
typedef struct nio_piece_t {
    const void *addr;
    uint32_t len;
} nio_piece_t;

ZEB_BEGIN_DECLS

/* Registers the dictionary types and the message table (library start-up,
   every role but application). */
void nio_first_call(void);
/* Registers the event listeners and reads the settings COMPRESS_ALL_PCKT
   and COMPRESS_PCKT_THRESHOLD (ACP start-up, after qrm and ncf). */
ZEB_NODISCARD zeb_status_t nio_startup(void);
/* A link has just come up (before nio_start_link): counts reset, checksum
   default applied.  The link may not be waiting for the end of a pass. */
void nio_init_link(ncf_ndb_t *p_ndb);
/* Starts reading on a connected link and sends what was queued before. */
void nio_start_link(ncf_ndb_t *p_ndb);
/* Queues one packet (the pieces' concatenation, at most NIO_MAX_PCKT
   bytes) for the node.  The packets queued for a node during one pass of
   the event loop leave at the pass's end as one link message (several
   when they do not fit one); queued outside a pass, at the end of the
   next.  sbs: the sender's env_sbs_t, for the counters
   only (32: not counted per subsystem).  ZEB_STS_OK, or
   ZEB_STS_FATAL(NIO_STS_E_NOLINK) when the link is neither connecting nor
   connected (nothing queued). */
ZEB_NODISCARD zeb_status_t nio_send_split_pckt(const nio_piece_t *pieces, ncf_ndb_t *p_ndb, int32_t sbs);
/* The link broke or is removed: dispatch timer cancelled, every queued
   write buffer freed but the one the kernel is writing (its completion
   frees it).  Queued packets are lost.  ZEB_STS_OK. */
zeb_status_t nio_break_link(ncf_ndb_t *p_ndb);
/* The node block is being deleted: its write buffers go (one still being
   written is handed to its write completion).  ZEB_STS_OK. */
zeb_status_t nio_delete_nwb(ncf_ndb_t *p_ndb);

/* The operator's link command: switches the link's checksum on or off
   and waits for the peer to follow.  A checksum switched on here stays on
   when the peer sends plain messages. */
void nio_set_link_checksum(ncf_ndb_t *p_ndb, int on);

ZEB_END_DECLS

#endif
