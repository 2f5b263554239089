/* Partitions: the five messages the ACPs of a facility exchange about
   channels, partitions and key layouts, their version-2 forms, and the flat
   key range descriptor of the engine's recovery messages.  (Owner:
   rsc_msg.cpp.)

   The messages travel as queries of the query/response manager under
   dispatch code 15 with no answer.  On the wire the numeric fields are in
   network byte order (the list is in rsc/doc/messages.md);
   in the process, and at every handler, in host order.  Every message that
   arrives is checked against its received length before a byte of it is
   swapped or copied; a bad one is dropped with a trace.

   Everything runs in the ACP's event-loop thread and takes no locks. */
#ifndef ZEB_RSC_RSC_MSG_H
#define ZEB_RSC_RSC_MSG_H

#include "rsc/rsc_int.h"
#include "ncf/qrm.h"

#include <cstddef>
#include <cstdint>

/* Message types (the header's `type`). */
enum rsc_qrmmsg_type_t : uint32_t {
    QRMMSG_K_NULL = 0, /* the "null marker": never sent, dropped when received */
    QRMMSG_K_UPDMSK = 1,
    QRMMSG_K_DCLSRV = 2,
    QRMMSG_K_DCLSTS = 3,
    QRMMSG_K_KEYINF = 4,
    QRMMSG_K_DELSCL = 5,
};
#define RSC_QRMMSG_TYPES 6u

/* The header's `instance` (DCLSRV and DCLSTS). */
enum rsc_msg_instance_t : uint8_t {
    rsc_msg_standard = 0,
    rsc_msg_set_advice = 1,
    rsc_msg_set_pls_forward = 2,
};

/* Common header of the current forms. */
struct rsc_qrmmsg_header_t {
    uint32_t type;           /* rsc_qrmmsg_type_t */
    uint8_t instance;        /* rsc_msg_instance_t */
    uint8_t failover_policy; /* low byte of rsc_prt_failover_policy_t */
    uint16_t unused_word;
};
static_assert(sizeof(rsc_qrmmsg_header_t) == 8);
static_assert(offsetof(rsc_qrmmsg_header_t, instance) == 4 && offsetof(rsc_qrmmsg_header_t, failover_policy) == 5 &&
              offsetof(rsc_qrmmsg_header_t, unused_word) == 6);

/* UPDMSK: a front end's or back end's event sets and names to its routers;
   the name table (each name a length byte and its characters) follows. */
#define RSC_UPDMSK_NODE_FE 1u
#define RSC_UPDMSK_NODE_BE 2u
struct rsc_qrmmsg_updmsk_t {
    rsc_qrmmsg_header_t qrmmsg_header;
    uint32_t node;                  /* RSC_UPDMSK_NODE_FE / _BE */
    uint8_t zeb_evtnum[RSC_EVT_ARRAY_SIZE];
    uint8_t user_evtnum[RSC_EVT_ARRAY_SIZE];
    uint16_t fix_alignment;
    uint32_t nr_evtnams;
    uint32_t evtnamtablen;
};
static_assert(sizeof(rsc_qrmmsg_updmsk_t) == 532);
static_assert(offsetof(rsc_qrmmsg_updmsk_t, node) == 8 && offsetof(rsc_qrmmsg_updmsk_t, zeb_evtnum) == 12 &&
              offsetof(rsc_qrmmsg_updmsk_t, user_evtnum) == 267 && offsetof(rsc_qrmmsg_updmsk_t, fix_alignment) == 522 &&
              offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams) == 524 && offsetof(rsc_qrmmsg_updmsk_t, evtnamtablen) == 528);
/* The longest event name a channel can have (a longer one in a received
   table makes the message malformed). */
#define RSC_UPDMSK_MAX_NAME 32u

/* DCLSRV: a back end declares a partition to a router.  Fixed part; then
   s descriptors, the low bound (k bytes), the high bound (k bytes), the
   partition name (64 bytes) and the cluster name (81 bytes), both
   null-terminated.  Senders before RSC_DCLSRV_NAMES_VERS may end the
   message after the high bound. */
#define RSC_CLUID_SIZE 80u
#define RSC_DCLSRV_NAME_SIZE 64u
#define RSC_DCLSRV_CLUNAME_SIZE 81u
#define RSC_DCLSRV_NAMES_VERS 40200000u
/* Senders from this version on know failover policies and instances. */
#define RSC_MSG_POLICY_VERS 30200000u
struct rsc_qrmmsg_dclsrv_t {
    rsc_qrmmsg_header_t qrmmsg_header;
    char dclsrv_cluid[RSC_CLUID_SIZE];
    uint32_t dclsrv_msg_len;
    uint32_t dclsrv_access;
    uint32_t dclsrv_pst;             /* rsc_prt_ps_t */
    knl_net_full_id_t dclsrv_rvy_be;
    uint32_t dclsrv_krid;
    uint32_t dclsrv_seq_nr;
    uint32_t dclsrv_dclflg;
    uint32_t dclsrv_nr_keysegs;      /* s */
    uint32_t dclsrv_key_info_len;    /* 16 s + 2 k */
};
static_assert(sizeof(rsc_qrmmsg_dclsrv_t) == 200);
static_assert(offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_cluid) == 8 && offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_msg_len) == 88 &&
              offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_access) == 92 && offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_pst) == 96 &&
              offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_rvy_be) == 100 && offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_krid) == 180 &&
              offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_seq_nr) == 184 &&
              offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_dclflg) == 188 &&
              offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_nr_keysegs) == 192 &&
              offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_key_info_len) == 196);
/* Length of a whole DCLSRV with names: 345 + 16 s + 2 k. */
#define RSC_DCLSRV_LEN(s, k) \
    ((uint32_t)sizeof(rsc_qrmmsg_dclsrv_t) + 16u * (s) + 2u * (k) + RSC_DCLSRV_NAME_SIZE + RSC_DCLSRV_CLUNAME_SIZE)
/* Command bits a back end may OR into dclsrv_dclflg (SET PARTITION). */
#define RSC_DCLSRV_SHADOW_ON 0x40000000u
#define RSC_DCLSRV_SHADOW_OFF 0x80000000u

/* DCLSTS: a router's answer to a DCLSRV (104 bytes). */
struct rsc_qrmmsg_dclsts_t {
    rsc_qrmmsg_header_t qrmmsg_header;
    uint32_t dclsts_krid;
    uint32_t dclsts_seq_nr;
    uint32_t dclsts_status;          /* zeb_status_t */
    uint32_t dclsts_pst;             /* rsc_prt_ps_t the router asks for */
    knl_net_full_id_t dclsts_rvy_be;
};
static_assert(sizeof(rsc_qrmmsg_dclsts_t) == 104);
static_assert(offsetof(rsc_qrmmsg_dclsts_t, dclsts_krid) == 8 && offsetof(rsc_qrmmsg_dclsts_t, dclsts_seq_nr) == 12 &&
              offsetof(rsc_qrmmsg_dclsts_t, dclsts_status) == 16 && offsetof(rsc_qrmmsg_dclsts_t, dclsts_pst) == 20 &&
              offsetof(rsc_qrmmsg_dclsts_t, dclsts_rvy_be) == 24);

/* Statuses a router sends in DCLSTS besides the ordinary ones (on the wire
   between router and back end only). */
#define RSC_STS_SHADOW_ON ZEB_STS_MAKE(env_sbs_rsc, 3, ZEB_SEV_I)
#define RSC_STS_SHADOW_OFF ZEB_STS_MAKE(env_sbs_rsc, 4, ZEB_SEV_I)
#define RSC_STS_STANDBY_SHADOW_ON ZEB_STS_MAKE(env_sbs_rsc, 5, ZEB_SEV_I)
#define RSC_STS_STANDBY_SHADOW_OFF ZEB_STS_MAKE(env_sbs_rsc, 6, ZEB_SEV_I)
#define RSC_STS_SHDCHG_OLDVER ZEB_STS_MAKE(env_sbs_rsc, 7, ZEB_SEV_I)
#define RSC_STS_SHDCHG_NOREMEMBER ZEB_STS_MAKE(env_sbs_rsc, 8, ZEB_SEV_I)
static_assert((uint32_t)RSC_STS_SHADOW_ON == 0x0003006Du && (uint32_t)RSC_STS_SHDCHG_NOREMEMBER == 0x0008006Du);

/* KEYINF: a router's key layout to its front ends; n descriptors and a
   zero word follow the fixed part (20 + 16 n bytes). */
struct rsc_qrmmsg_keyinf_t {
    rsc_qrmmsg_header_t qrmmsg_header;
    uint32_t access;
    uint32_t nr_keysegs;
};
static_assert(sizeof(rsc_qrmmsg_keyinf_t) == 16);
static_assert(offsetof(rsc_qrmmsg_keyinf_t, access) == 8 && offsetof(rsc_qrmmsg_keyinf_t, nr_keysegs) == 12);
#define RSC_KEYINF_LEN(n) ((uint32_t)sizeof(rsc_qrmmsg_keyinf_t) + 16u * (n) + 4u)

/* DELSCL: a back end's partition (server class) is gone (12 bytes). */
struct rsc_qrmmsg_delscl_t {
    rsc_qrmmsg_header_t qrmmsg_header;
    uint32_t krid;
};
static_assert(sizeof(rsc_qrmmsg_delscl_t) == 12 && offsetof(rsc_qrmmsg_delscl_t, krid) == 8);

/* ---- version-2 forms (peers at or below QRM_K_V2_MAX_VERS): UPDMSK and
   KEYINF only.  Numbers in the peer's representation. ---- */
struct rsc_v2msg_header_t {
    uint32_t type;
    uint32_t facid; /* not filled: 0 */
};
struct rsc_v2msg_updmsk_t {
    uint32_t node;
    uint8_t user_evtnum[12]; /* user events 0 to 95 */
    uint8_t zeb_evtnum[4];   /* ZEB events 0 to 31 */
    uint32_t nr_evtnams;
    uint32_t evtnamtablen;   /* the name table follows */
};
struct rsc_v2_updmsk_msg_t {
    rsc_v2msg_header_t hdr;
    rsc_v2msg_updmsk_t body;
};
static_assert(sizeof(rsc_v2_updmsk_msg_t) == 36 && offsetof(rsc_v2_updmsk_msg_t, body) == 8 &&
              offsetof(rsc_v2msg_updmsk_t, user_evtnum) == 4 && offsetof(rsc_v2msg_updmsk_t, zeb_evtnum) == 16 &&
              offsetof(rsc_v2msg_updmsk_t, nr_evtnams) == 20 && offsetof(rsc_v2msg_updmsk_t, evtnamtablen) == 24);
struct rsc_v2msg_keyinf_t {
    uint32_t access;
    uint32_t nr_keysegs; /* the descriptors follow, version-2 kind codes */
};
struct rsc_v2_keyinf_msg_t {
    rsc_v2msg_header_t hdr;
    rsc_v2msg_keyinf_t body;
};
static_assert(sizeof(rsc_v2_keyinf_msg_t) == 16 && offsetof(rsc_v2_keyinf_msg_t, body) == 8);

/* Version-2 kind codes of the kinds that have one; RSC_V2_DEFAULT_CODE for a
   kind outside the table (counted in ndb_cn_link_cnv_v3_to_v2). */
#define RSC_V2_DEFAULT_CODE 4u

/* Flat key range descriptor: operation flags of rsc_cnvrt_krd. */
#define RSC_KRD_OP_SWAP 0x1u     /* the byte order differs */
#define RSC_KRD_OP_SWAPPED 0x2u  /* set by the conversion when it swapped */
#define RSC_KRD_OP_INCOMING 0x4u /* network form -> local form */

/* Counters of the message layer (ACP memory). */
struct rsc_msg_counters_t {
    uint32_t received[RSC_QRMMSG_TYPES]; /* accepted and handed to the handler, by type */
    uint32_t unsupported;                /* well-formed but of no known type */
    uint32_t dropped;                    /* refused as malformed */
    uint32_t sent;                       /* messages sent (one per call) */
    uint32_t v2_skipped;                 /* sends left out for version-2 peers */
};

ZEB_BEGIN_DECLS

/* The query handler of dispatch code 15. */
zeb_status_t rsc__qrm_dispatcher(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                 ncf_fdb_t *p_fdb, int32_t dtype);
/* Checks a message of len bytes as it stands (net 1: in network order, 0:
   in host order) from a sender of protocol version vers (0: this node).
   ZEB_STS_OK, or the fatal form of ZEB_STS_INVMSGFMT with why set to a
   text naming the fault.  Reads nothing beyond len. */
ZEB_NODISCARD zeb_status_t rsc__check_msg(const void *msg, uint32_t len, int net, uint32_t vers, const char **why);
/* Converts a message of len bytes in place: direction 1 host -> network,
   0 network -> host.  The message is checked first (rsc__check_msg) and
   left unchanged when it fails; the status is that of the check. */
ZEB_NODISCARD zeb_status_t rsc__cnvrt_msg(void *msg, uint32_t len, int direction);
/* The version-2 converters given to the query/response manager. */
zeb_status_t rsc__cnv_to_v2(ncf_ndb_t *p_ndb, void *usr_arg, int32_t dtype, const void *msg, uint32_t len, void *out,
                            uint32_t *out_len);
zeb_status_t rsc__cnv_from_v2(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out, uint32_t *out_len,
                              void *arg);
/* The version-2 code of a kind (and 1 when it has one), and the kind of a
   version-2 code (0 when unknown: the caller takes UL). */
int rsc__v2_code_of_kind(uint32_t kind, uint32_t *code);
int rsc__kind_of_v2_code(uint32_t code, uint32_t *kind);
/* Builds the DCLSRV of a partition (instance 0; dclsrv_rvy_be zero) in a
   plain block of subsystem rsc that the caller frees; its length in *len. */
rsc_qrmmsg_dclsrv_t *rsc__build_dclsrv_msg(rsc_ppb_t *ppb, uint32_t add_flags, uint32_t *len);
/* The message layer's counters. */
const rsc_msg_counters_t *rsc_msg_get_counters(void);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: the last message handed to a handler (host order), and
   clearing it together with the counters. */
const void *rsc_msg_test_last(uint32_t *len, ncf_ndb_t **from);
void rsc_msg_test_reset(void);
/* Test builds: every message given to rsc_send_qrmmsg since the last
   rsc_msg_test_sent_reset, one entry per destination node in host order,
   whether or not a query context sent it (at most RSC_TEST_SENT_MAX). */
#define RSC_TEST_SENT_MAX 4096u
uint32_t rsc_msg_test_sent_count(void);
const void *rsc_msg_test_sent(uint32_t i, uint32_t *len, ncf_ndb_t **to);
void rsc_msg_test_sent_reset(void);
#endif

ZEB_END_DECLS

#endif
