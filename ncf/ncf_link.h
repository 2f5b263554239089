/* Link machine of the node network: the three-step handshake that opens a
   link between two ACPs (connect, accept, confirm, identity exchange), its
   timers and fail-over, link removal and isolation, link templates and
   tunnels, the network object, and the link watch that isolates a silent
   peer.  (Owner: ncf_link.cpp for the handshake, ncf_lnkrm.cpp for removal,
   isolation, templates and tunnels, ncf_lw.cpp for the link watch,
   ncf_link_wire.cpp for the wire records.)

   The records that hold a link's state (ncf_ndb_t and its neighbours) are
   the node database's (ncf/ncf.h); the calls of the link machine that the
   rest of the node network uses (ncf_initiate_asynch, ncf_remove_link,
   ncf_isolate_link, ncf_disconnect_link, ncf_connect_self,
   ncf_create_net_object, ncf_LinkWatchUpdate, ncf_map_link_status,
   ncf_set_link_failcode) are declared there.  This header holds the wire
   records of the handshake with their pure encoders and decoders (the fuzz
   target and the fake peers of the tests drive them directly), and the
   further calls of the link machine.

   Wire: every handshake record is packed, fields back to back, and
   little-endian whatever the host; the decoders read bytes, never a cast
   struct, and check every length against the bytes received first. */
#ifndef ZEB_NCF_NCF_LINK_H
#define ZEB_NCF_NCF_LINK_H

#include "zeb/zeb_types.h"
#include "zeb/zeb.h"

#include <cstddef>

struct ncf_ndb_t;

/* ---- protocol versions ---------------------------------------------------- */

/* The version our nodes announce. */
#define NCF_LINK_VERSION 50200438u
/* The version that the first message of every connect carries. */
#define NCF_LINK_VERSION_CI 19940401u
/* A peer whose version is at most this speaks the version-2 handshake. */
#define NCF_LINK_VERSION_V2_MAX 19940400u

/* ---- reject reasons (cr_reason) ------------------------------------------- */

/* Version-2 condition codes, sent as they stand. */
#define NCF_CR_NOTRECOGNISED 764906u
#define NCF_CR_ALRDCNCTD 764922u
#define NCF_CR_ALRINPRGS 764930u
#define NCF_CR_PROTOCOL 764938u
#define NCF_CR_NODISOLATED_V2 765178u

/* ---- buffer sizes of the node block -------------------------------------- */

/* ndb_cimsg: the initiator's outgoing first or second message. */
#define NCF_CIMSG_BUFSIZ 172
/* ndb_ccmsg: the acceptor's confirm or identity reply. */
#define NCF_CCMSG_BUFSIZ 176

/* ---- wire records ---------------------------------------------------------- */

#pragma pack(push, 1)

/* First message: the connect data of the outgoing connect (9 bytes). */
typedef struct ncf_cimsg_t {
    uint16_t ci_bufsiz2; /* the initiator's receive buffer, 0xFFFF when larger */
    uint16_t ci_cputyp;  /* phase IV address of the initiator, 0 when none */
    uint32_t ci_version; /* NCF_LINK_VERSION_CI */
    uint8_t ci_fill;     /* 0 */
} ncf_cimsg_t;
static_assert(sizeof(ncf_cimsg_t) == 9, "ncf_cimsg_t is 9 bytes");
static_assert(offsetof(ncf_cimsg_t, ci_bufsiz2) == 0 && offsetof(ncf_cimsg_t, ci_cputyp) == 2 &&
                  offsetof(ncf_cimsg_t, ci_version) == 4 && offsetof(ncf_cimsg_t, ci_fill) == 8,
              "layout of ncf_cimsg_t");

/* Confirm to a version-2 initiator (9 bytes). */
typedef struct ncf_ccmsgv2_t {
    uint16_t cc_bufsiz2; /* low 16 bits of the acceptor's receive buffer */
    uint16_t cc_cputyp;  /* 0 */
    uint32_t cc_version; /* NCF_LINK_VERSION */
    uint8_t cc_fill;     /* 0 */
} ncf_ccmsgv2_t;
static_assert(sizeof(ncf_ccmsgv2_t) == 9, "ncf_ccmsgv2_t is 9 bytes");
static_assert(offsetof(ncf_ccmsgv2_t, cc_bufsiz2) == 0 && offsetof(ncf_ccmsgv2_t, cc_cputyp) == 2 &&
                  offsetof(ncf_ccmsgv2_t, cc_version) == 4 && offsetof(ncf_ccmsgv2_t, cc_fill) == 8,
              "layout of ncf_ccmsgv2_t");

/* Confirm to a version-3 initiator (14 bytes). */
typedef struct ncf_ccmsg_t {
    uint16_t cc_bufsiz2; /* 0 */
    uint16_t cc_cputyp;  /* 0 */
    uint32_t cc_version; /* NCF_LINK_VERSION */
    uint32_t cc_bufsiz;  /* the acceptor's receive buffer for that node */
    uint8_t cc_attr;     /* bit 0: the acceptor stores big-endian */
    uint8_t cc_arch;     /* the acceptor's send architecture */
} ncf_ccmsg_t;
static_assert(sizeof(ncf_ccmsg_t) == 14, "ncf_ccmsg_t is 14 bytes");
static_assert(offsetof(ncf_ccmsg_t, cc_version) == 4 && offsetof(ncf_ccmsg_t, cc_bufsiz) == 8 &&
                  offsetof(ncf_ccmsg_t, cc_attr) == 12 && offsetof(ncf_ccmsg_t, cc_arch) == 13,
              "layout of ncf_ccmsg_t");

/* Head of the second message, initiator to acceptor (6 bytes). */
typedef struct ncf_cimsg2_t {
    uint32_t ci_bufsiz; /* the initiator's receive buffer */
    uint8_t ci_attr;    /* bit 0: the initiator stores big-endian */
    uint8_t ci_arch;    /* the initiator's send architecture */
} ncf_cimsg2_t;
static_assert(sizeof(ncf_cimsg2_t) == 6, "ncf_cimsg2_t is 6 bytes");
static_assert(offsetof(ncf_cimsg2_t, ci_attr) == 4 && offsetof(ncf_cimsg2_t, ci_arch) == 5, "layout of ncf_cimsg2_t");

/* The whole second message (170 bytes): the head, the id by which the
   initiator knows the acceptor, the initiator's own id, and the
   initiator's version in network byte order.  An acceptor takes 166 bytes
   (no version) from older initiators. */
typedef struct ncf_cimsg2_ids_t {
    ncf_cimsg2_t head;
    knl_net_full_id_t target_id;
    knl_net_full_id_t own_id;
    uint8_t version_be[4];
} ncf_cimsg2_ids_t;
static_assert(sizeof(ncf_cimsg2_ids_t) == 170, "the second message is 170 bytes");
static_assert(offsetof(ncf_cimsg2_ids_t, target_id) == 6 && offsetof(ncf_cimsg2_ids_t, own_id) == 86 &&
                  offsetof(ncf_cimsg2_ids_t, version_be) == 166,
              "layout of the second message");
static_assert(sizeof(ncf_cimsg2_ids_t) <= NCF_CIMSG_BUFSIZ, "the second message fits ndb_cimsg");

/* Identity reply, acceptor to initiator (160 bytes): the id by which the
   acceptor knows the initiator, then the acceptor's own id. */
typedef struct ncf_idreply_t {
    knl_net_full_id_t peer_id;
    knl_net_full_id_t own_id;
} ncf_idreply_t;
static_assert(sizeof(ncf_idreply_t) == 160, "the identity reply is 160 bytes");
static_assert(offsetof(ncf_idreply_t, own_id) == 80, "layout of the identity reply");
static_assert(sizeof(ncf_idreply_t) <= NCF_CCMSG_BUFSIZ, "the identity reply fits ndb_ccmsg");

/* Reject data (5 bytes). */
typedef struct ncf_crmsg_t {
    uint32_t cr_reason; /* reject reason (NCF_CR_* or a ZEB_STS_* value) */
    uint8_t cr_fill;    /* 0 */
} ncf_crmsg_t;
static_assert(sizeof(ncf_crmsg_t) == 5, "ncf_crmsg_t is 5 bytes");
static_assert(offsetof(ncf_crmsg_t, cr_fill) == 4, "layout of ncf_crmsg_t");

#pragma pack(pop)

/* A confirm as the initiator reads it. */
enum ncf_confirm_kind_t : uint8_t {
    ncf_confirm_v2 = 0,       /* a version-2 acceptor's 9-byte confirm */
    ncf_confirm_v3 = 1,       /* a version-3 acceptor's 14-byte confirm */
    ncf_confirm_v3_short = 2, /* a version-3 acceptor sent 9 bytes: read the 14 */
};
inline constexpr const char *ncf_confirm_kind_names[] = {"ncf_confirm_v2", "ncf_confirm_v3", "ncf_confirm_v3_short"};
static_assert(sizeof ncf_confirm_kind_names / sizeof ncf_confirm_kind_names[0] == ncf_confirm_v3_short + 1,
              "one name per ncf_confirm_kind_t value");

typedef struct ncf_confirm_t {
    ncf_confirm_kind_t kind;
    uint32_t version;
    uint32_t bufsiz; /* cc_bufsiz2 (version 2) or cc_bufsiz (version 3) */
    uint8_t attr;
    uint8_t arch;
} ncf_confirm_t;

/* The second message as the acceptor reads it. */
typedef struct ncf_ci2_t {
    uint32_t bufsiz;
    uint8_t attr;
    uint8_t arch;
    int has_version;           /* 1: a version followed the ids */
    uint32_t version;          /* that version (0 is to be ignored) */
    knl_net_full_id_t target_id; /* size and flags in our byte order */
    knl_net_full_id_t own_id;
} ncf_ci2_t;

/* ---- settings --------------------------------------------------------------- */

/* Seconds a peer's "node isolated" reject keeps the link to that peer from
   being connected again (setting NCF_PEER_ISOLATED_HOLD, 1 .. 86400). */
#define NCF_PEER_ISOLATED_HOLD_DEFAULT 300

ZEB_BEGIN_DECLS

/* ---- wire encoders and decoders (no state, no I/O) --------------------------- */

/* Little-endian field access of the wire records. */
uint16_t ncf_link_get_le16(const uint8_t *p);
uint32_t ncf_link_get_le32(const uint8_t *p);
void ncf_link_put_le16(uint8_t *p, uint16_t v);
void ncf_link_put_le32(uint8_t *p, uint32_t v);

/* First message for a receive buffer rbsz (0xFFFF when larger). */
void ncf_link_build_cimsg(uint32_t rbsz, uint16_t cputyp, uint8_t out[sizeof(ncf_cimsg_t)]);
/* ZEB_STS_OK and the fields, or ZEB_STS_PROTOCOL when len is not 9. */
ZEB_NODISCARD zeb_status_t ncf_link_parse_cimsg(const void *data, int32_t len, ncf_cimsg_t *out);

void ncf_link_build_ccmsgv2(uint32_t rbsz, uint8_t out[sizeof(ncf_ccmsgv2_t)]);
void ncf_link_build_ccmsg(uint32_t rbsz, uint8_t attr, uint8_t arch, uint8_t out[sizeof(ncf_ccmsg_t)]);
/* A confirm of 9 or 14 bytes: ZEB_STS_OK and its kind; ZEB_STS_PROTOCOL
   for any other length, for a version-2 confirm with cc_bufsiz2 0, and
   for a version-3 confirm whose cc_bufsiz is 0. */
ZEB_NODISCARD zeb_status_t ncf_link_parse_confirm(const void *data, int32_t len, ncf_confirm_t *out);

/* The 170-byte second message.  Returns its length. */
int32_t ncf_link_build_ci2(uint32_t rbsz, uint8_t attr, uint8_t arch, const knl_net_full_id_t *target,
                           const knl_net_full_id_t *own, uint32_t version, uint8_t *out, size_t size);
/* The second message: ZEB_STS_INVMSGLEN below 166 bytes; ZEB_STS_PROTOCOL
   when the receive buffer is 0 or an id is not valid (knl_net_check_id,
   after the size and flags words are swapped for a peer whose attr bit 0
   differs from ours); ZEB_STS_OK otherwise.  A version is read only when
   four more bytes follow the ids. */
ZEB_NODISCARD zeb_status_t ncf_link_parse_ci2(const void *data, int32_t len, ncf_ci2_t *out);

/* The 160-byte identity reply.  Returns its length. */
int32_t ncf_link_build_idreply(const knl_net_full_id_t *peer, const knl_net_full_id_t *own, uint8_t *out,
                               size_t size);
/* The identity reply, the ids copied out with size and flags put into our
   byte order for a peer of big-endian attr: NCF_STS_E_CPROTOR below 160
   bytes, else ZEB_STS_OK (the ids are checked by the caller: an all-zero
   first id means "not recognised"). */
ZEB_NODISCARD zeb_status_t ncf_link_parse_idreply(const void *data, int32_t len, int peer_bendian,
                                                  knl_net_full_id_t *peer, knl_net_full_id_t *own);

void ncf_link_build_crmsg(uint32_t reason, uint8_t out[sizeof(ncf_crmsg_t)]);
/* ZEB_STS_OK and the reason, or ZEB_STS_PROTOCOL when len is not 5. */
ZEB_NODISCARD zeb_status_t ncf_link_parse_crmsg(const void *data, int32_t len, uint32_t *reason);

/* Swaps the size and flags words of an id from a peer whose byte order
   differs from ours. */
void ncf_link_swap_id_head(knl_net_full_id_t *id);
/* 1 when all 80 bytes are 0. */
int ncf_link_id_is_empty(const knl_net_full_id_t *id);

/* ---- mappings ------------------------------------------------------------------ */

/* A reject reason or failure code to the current status: the version-2
   codes to their statuses (severity F), NCF_STS_E_ALRINPRGS to
   ZEB_STS_ALRINPRGS (F), KNL_STS_REFUSED to NCF_STS_E_REFUSED; anything
   else unchanged.  ncf_map_link_status (ncf/ncf.h) is the same mapping. */
zeb_status_t ncf_reject_reason_to_status(zeb_status_t code);
/* "none", "GZA", "TCP", "Local", "Other". */
const char *ncf_link_protocol_name(uint32_t protocol);
/* ZEB_NCF_SEND_ARCH when set, else the own node block's architecture. */
uint8_t ncf_get_send_arch(void);
/* ncf_MatchNames is declared in ncf/ncf.h. */

/* ---- link machine ---------------------------------------------------------------- */

/* Registers the link machine's event handlers (subsystem ncf) and reads
   NCF_LINK_OPTIONS.  Called by the node network's start-up. */
void ncfnet_listen_events(void);
/* Creates the ACP's network object (listener); see ncf_create_net_object. */
ZEB_NODISCARD zeb_status_t ncf_start_network_object(void);
/* Breaks a link that has no reason left (ncf_decr_reasons calls it when
   ndb_reasons reaches 0): the kernel link is closed, link I/O stopped and
   the link loss posted once. */
void ncf_break_link(struct ncf_ndb_t *p_ndb);
/* ndb_reasons = 0 and every node-in-facility block's fac_reasons = 0. */
void ncf_clear_all_link_reasons(struct ncf_ndb_t *p_ndb);
/* SET NODE /ISOLATE (1) and /NOISOLATE (0). */
void ncf_set_isolation(int32_t mode);
/* The network became unusable: shut every link, retry later. */
void ncf_ShutNetRetryLater(int32_t reason);
/* Auto-isolation of one link: count removals within window seconds
   (SET LINK /AUTOISOLATE; count 0 switches it off and clears the mark). */
void ncf_set_link_autoisolate(struct ncf_ndb_t *p_ndb, uint32_t count, uint32_t window);

/* ---- link watch ------------------------------------------------------------------- */

/* The inactivity period P split into the check interval and the query
   time-out (P 0 is 60, 1 and 2 are 3). */
void ncf_split_lw_period(uint32_t period, uint32_t *check, uint32_t *query_tmo);
/* SET LINK /INACTIVITY_TIMER (p_ndb given) and SET NODE /INACTIVITY_TIMER
   (NULL: the node default and every node block). */
void ncf_set_lw_inact(struct ncf_ndb_t *p_ndb, uint32_t period);
void ncf_get_lw_inact(const struct ncf_ndb_t *p_ndb, uint32_t *period);
void ncf_set_link_latency(struct ncf_ndb_t *p_ndb, uint32_t value);
/* The link-watch query is the start-up's check message
   (ncf_link_check_msg, 50 bytes of it sent) under a context of dispatch
   code 9 that the link watch declares at its first query. */
/* Millisecond stamp of the link watch (only differences are used). */
uint32_t ncf_lw_ms_clock(void);
/* Listeners of the link watch (subsystem ncf). */
void ncf_hdl_link_gain(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_hdl_link_loss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_hdl_link_config(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_check_link_state(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

ZEB_END_DECLS

#endif
