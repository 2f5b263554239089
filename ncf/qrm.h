/* The query/response manager (subsystem qrm, 12): queries between the
   subsystems of different ACPs and their answers.  (Owner: qrm.cpp,
   qrm_life.cpp.)

   A subsystem declares one query handler for its dispatch code and one or
   more query contexts; qrm_query sends one packet per addressed node through
   link I/O; the peer's manager hands the packet to the handler of its
   dispatch code, which answers at once (its status), later (qrm_respond) or
   not at all.  Every answer, time-out or loss reaches the context's response
   handler exactly once per addressed node.  Everything runs in the ACP's
   event loop and takes no locks. */
#ifndef ZEB_NCF_QRM_H
#define ZEB_NCF_QRM_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"
#include "runtime/err_sts.h"

#include <stddef.h>

/* Node and facility blocks belong to the network configuration (ncf/ncf.h);
   here they are only passed along. */
struct ncf_ndb_t;
struct ncf_fdb_t;
struct ddc_marshal_operation_t;

/* Record types of subsystem qrm (120 x 12 + ordinal). */
enum qrm_dtype_t : int32_t {
    qrm_dt_effort_class = 1441, /* qrm_effort_class_t */
    qrm_dt_dsp_code = 1442,     /* qrm_dsp_code_t */
    qrm_dt_query_id = 1443,     /* qrm_query_id_t */
    qrm_dt_query_quals = 1444,  /* qrm_query_quals_t */
    qrm_dt_msg_hdr = 1445,      /* qrm_msg_hdr_t */
    qrm_dt_qcr = 1446,          /* qrm_qcr_t, query context */
    qrm_dt_rde = 1447,          /* qrm_rde_t, dispatch entry */
    qrm_dt_rsp_id = 1448,       /* qrm_rsp_id_t */
    qrm_dt_qar = 1449,          /* qrm_qar_t, incoming query */
    qrm_dt_qir = 1450,          /* qrm_qir_t, outstanding query */
    qrm_dt_rae = 1451,          /* qrm_rae_t, expected answer */
};

/* How a context wants its queries answered. */
enum qrm_effort_class_t : uint32_t {
    qrm_best_effort = 0,         /* every node answers; the handler answers with qrm_respond */
    qrm_guaranteed_delivery = 1, /* every node answers; the manager answers with the handler's status */
    qrm_no_response_reqd = 2,    /* nothing expected, nothing recorded */
    QRM_K_EC_BE = qrm_best_effort,
    QRM_K_EC_NR = qrm_no_response_reqd,
};
inline constexpr const char *qrm_effort_class_names[] = {"best_effort", "guaranteed_delivery",
                                                         "no_response_reqd"};
static_assert(sizeof qrm_effort_class_names / sizeof qrm_effort_class_names[0] ==
              qrm_no_response_reqd + 1);

/* Dispatch codes: which subsystem's query handler receives a packet.  Not
   subsystem numbers (qrm_dsp_to_sbs maps a code to the subsystem its
   traffic is counted under). */
enum qrm_dsp_code_t : uint32_t {
    qrm_k_sbs_first = 0, qrm_k_sbs_acp, qrm_k_sbs_asm, qrm_k_sbs_bm /* 3 */, qrm_k_sbs_cm,
    qrm_k_sbs_err, qrm_k_sbs_fct /* 6 */, qrm_k_sbs_mem, qrm_k_sbs_mh, qrm_k_sbs_ncf /* 9 */,
    qrm_k_sbs_nio, qrm_k_sbs_quo /* 11 */, qrm_k_sbs_qrm, qrm_k_sbs_lck, qrm_k_sbs_rm,
    qrm_k_sbs_rsc /* 15 */, qrm_k_sbs_zeb, qrm_k_sbs_sid, qrm_k_sbs_sys, qrm_k_sbs_tim,
    qrm_k_sbs_tm /* 20 */, qrm_k_sbs_jnl, qrm_k_sbs_wcf, qrm_k_sbs_jam /* 23 */,
    qrm_k_max_dsp_code /* 24, the bound */
};
static_assert(qrm_k_sbs_bm == 3 && qrm_k_sbs_fct == 6 && qrm_k_sbs_ncf == 9 &&
              qrm_k_sbs_quo == 11 && qrm_k_sbs_rsc == 15 && qrm_k_sbs_tm == 20 &&
              qrm_k_sbs_jam == 23 && qrm_k_max_dsp_code == 24);
inline constexpr const char *qrm_dsp_code_names[] = {
    "qrm_k_sbs_first", "qrm_k_sbs_acp", "qrm_k_sbs_asm", "qrm_k_sbs_bm", "qrm_k_sbs_cm",
    "qrm_k_sbs_err", "qrm_k_sbs_fct", "qrm_k_sbs_mem", "qrm_k_sbs_mh", "qrm_k_sbs_ncf",
    "qrm_k_sbs_nio", "qrm_k_sbs_quo", "qrm_k_sbs_qrm", "qrm_k_sbs_lck", "qrm_k_sbs_rm",
    "qrm_k_sbs_rsc", "qrm_k_sbs_zeb", "qrm_k_sbs_sid", "qrm_k_sbs_sys", "qrm_k_sbs_tim",
    "qrm_k_sbs_tm", "qrm_k_sbs_jnl", "qrm_k_sbs_wcf", "qrm_k_sbs_jam", "qrm_k_max_dsp_code"};
static_assert(sizeof qrm_dsp_code_names / sizeof qrm_dsp_code_names[0] == qrm_k_max_dsp_code + 1);

/* Qualifier bits of a packet (qrm_msg_hdr_t.qual). */
enum qrm_query_quals_t : uint32_t {
    qrm_qual_is_qry = 0x01,   /* the packet is a query */
    qrm_qual_status = 0x02,   /* an answer whose body is a 4-byte status */
    qrm_qual_repeat = 0x04,   /* never set; cleared in status answers */
    qrm_qual_explicit = 0x08, /* the handler answers with qrm_respond */
    qrm_qual_implicit = 0x10, /* the manager answers with the handler's status */
};
/* The qualifiers this system sends. */
#define QRM_QUAL_QRY_BE 9u   /* query of a best_effort context */
#define QRM_QUAL_QRY_GD 17u  /* query of a guaranteed_delivery context */
#define QRM_QUAL_QRY_NR 1u   /* query of a no_response_reqd context */
#define QRM_QUAL_RESPOND 8u  /* answer by qrm_respond */

/* Query identifier (type 1443): one per packet of a query; the answer
   carries it back. */
struct qrm_query_id_t {
    uint32_t id1; /* node-wide counter from 1, never 0 */
    uint32_t id2; /* 0 in every query we send; echoed in answers */
};
static_assert(sizeof(qrm_query_id_t) == 8);

/* Packet header (type 1445) for peers of version 3 and later.  On the wire
   it is followed by the body length (4 bytes, network byte order) and the
   body.  The header words are in the receiver's representation (ours:
   little-endian); for a version-2 peer the first 21 bytes are sent with an
   8-bit qual, followed by a 16-bit body length. */
#pragma pack(push, 1)
struct qrm_msg_hdr_t {
    uint8_t type;             /* QRM_K_PKT_TYPE */
    uint8_t len;              /* header length: 24 (21 for version 2) */
    uint16_t dsp_code;        /* qrm_dsp_code_t */
    qrm_query_id_t query_id;
    uint32_t timeout;         /* seconds the responder keeps the query open; 0 in answers */
    uint32_t facid;           /* the facility as the receiver knows it; 0 for none */
    uint32_t qual;            /* qrm_query_quals_t */
};
#pragma pack(pop)
static_assert(sizeof(qrm_msg_hdr_t) == 24);
static_assert(offsetof(qrm_msg_hdr_t, len) == 1);
static_assert(offsetof(qrm_msg_hdr_t, dsp_code) == 2);
static_assert(offsetof(qrm_msg_hdr_t, query_id) == 4);
static_assert(offsetof(qrm_msg_hdr_t, timeout) == 12);
static_assert(offsetof(qrm_msg_hdr_t, facid) == 16);
static_assert(offsetof(qrm_msg_hdr_t, qual) == 20);

#define QRM_K_PKT_TYPE 120u
#define QRM_K_HDR_LEN 24u    /* header, version 3 */
#define QRM_K_HDR_LEN_V2 21u /* header, version 2 (8-bit qual) */
#define QRM_K_BODYLEN_LEN 4u /* body length word, version 3 */
#define QRM_K_BODYLEN_LEN_V2 2u
/* Peers at or below this protocol version speak the version-2 forms. */
#define QRM_K_V2_MAX_VERS 19940400u

/* What a query handler receives and passes to qrm_respond (type 1448);
   handlers that answer later keep a copy. */
struct qrm_rsp_id_t {
    uint32_t usecnt;         /* the incoming query's rspid; 0 when no answer is wanted */
    qrm_dsp_code_t dsp_code;
};
static_assert(sizeof(qrm_rsp_id_t) == 8);

/* A query context (type 1446): declared once per use, kept by its
   subsystem as the handle for qrm_query.  Never freed. */
struct qrm_qcr_t;

/* Query handler of a dispatch code: (response id, message (the manager's
   copy, valid during the call), length, sender, the facility the query
   named or NULL, record type (0 unless a version-2 converter set one)). */
typedef zeb_status_t (*qrm_query_handler_rtn_t)(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len,
                                                ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, int32_t dtype);
/* Response handler of a context: (status, user context, message or NULL
   (valid during the call), length, answers of this query still
   outstanding, answering node).  Its result is not used. */
typedef zeb_status_t (*qrm_response_handler_rtn_t)(zeb_status_t status, void *usr_ctxt, void *msg,
                                                   uint32_t len, uint32_t outstanding,
                                                   ncf_ndb_t *p_ndb);
/* Converter from a version-2 peer's form: (peer, message, length, output
   buffer, in: its capacity / out: the converted length, last argument).  For
   queries the last argument points at an int32_t that receives the record
   type; for responses it is the query's user context. */
typedef zeb_status_t (*qrm_cnvrt_msg_from_v2_rtn_t)(ncf_ndb_t *p_ndb, const void *msg, uint32_t len,
                                                    void *out, uint32_t *out_len, void *arg);
/* Converter to a version-2 peer's form, given per qrm_query / qrm_respond:
   (peer, user argument, record type (0 for none), message, length, output
   buffer, in: its capacity / out: the converted length).  Result not used. */
typedef zeb_status_t (*qrm_cnvrt_msg_to_v2_rtn_t)(ncf_ndb_t *p_ndb, void *usr_arg, int32_t dtype,
                                                  const void *msg, uint32_t len, void *out,
                                                  uint32_t *out_len);

/* A subsystem's own output marshaller for the bodies of one record type,
   for bodies whose tail the dictionary cannot describe (the manager sits
   below the subsystems and does not call them by name): (body in our
   representation, its length, output buffer, its capacity, the conversion
   to the peer's representation or NULL when the peer shares ours, the
   peer) -> bytes written to out, at most the capacity; 0 when the body
   goes as the manager would send it anyway (as it is, or converted by its
   record type). */
typedef uint32_t (*qrm_marshall_rtn_t)(const void *msg, uint32_t len, void *out, uint32_t cap,
                                       struct ddc_marshal_operation_t *op, ncf_ndb_t *p_ndb);

/* Events of subsystem qrm (timers whose data names the record). */
enum qrm_ev_t : uint32_t {
    QRM_EV_TMO_RSPARV = 1,  /* the requester's time-out of an outstanding query */
    QRM_EV_TMO_QRYHDLR = 2, /* the responder's time-out of an incoming query */
};

ZEB_BEGIN_DECLS

/* First call (every role but application): message table, record types. */
ZEB_NODISCARD zeb_status_t qrm_first_call(void);
/* ACP start-up, first of the node network's: registers the listeners. */
ZEB_NODISCARD zeb_status_t qrm_startup(void);

/* The query handler of a dispatch code, with the converter for queries
   from version-2 peers (or NULL).  A code of 24 or more, or one declared
   twice, is an internal error.  ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t qrm_declare_query_handler(qrm_dsp_code_t dsp_code,
                                                     qrm_query_handler_rtn_t handler,
                                                     qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt);
/* A new context stored through pctx: effort class, dispatch code, response
   handler (required unless no_response_reqd), time-out in seconds (0 none),
   a flag and a largest length (accepted, unused), converter for answers
   from version-2 peers (or NULL).  QRM_STS_NORMAL. */
ZEB_NODISCARD zeb_status_t qrm_dcl_query_context(qrm_qcr_t **pctx, qrm_effort_class_t e_class,
                                                 qrm_dsp_code_t dsp_code,
                                                 qrm_response_handler_rtn_t handler,
                                                 uint32_t retry_tmo, uint32_t flag,
                                                 uint32_t max_len,
                                                 qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt);
/* Replaces the context's time-out.  QRM_STS_NORMAL. */
ZEB_NODISCARD zeb_status_t qrm_mdfy_query_context(qrm_qcr_t *ctx, uint32_t retry_tmo);

/* Sends msg as one query to each node of the NULL-terminated list.  p_fdb
   (or NULL) names the facility; p_dtype (or NULL) the record type by which
   the body is converted for peers of another representation; to_v2 (or
   NULL) writes the version-2 form.  QRM_STS_NORMAL: failures per node
   reach the response handler. */
ZEB_NODISCARD zeb_status_t qrm_query(qrm_qcr_t *ctx, ncf_ndb_t *const *nodes, const void *msg,
                                     uint32_t len, void *usr_ctxt, ncf_fdb_t *p_fdb,
                                     const int32_t *p_dtype, qrm_cnvrt_msg_to_v2_rtn_t to_v2);
/* Answers an incoming query.  QRM_STS_NORMAL, or QRM_STS_NOSUCHQRY in its
   fatal form when the query is no longer known (timed out, link lost,
   already answered): nothing is sent then. */
ZEB_NODISCARD zeb_status_t qrm_respond(const qrm_rsp_id_t *rsp_id, const void *msg, uint32_t len,
                                       const int32_t *p_dtype, qrm_cnvrt_msg_to_v2_rtn_t to_v2,
                                       void *usr_arg);

/* The marshaller of a record type's outgoing bodies (NULL removes it);
   called for every query and answer of that type, to any peer, before the
   manager's own conversion.  Up to 8 types; ZEB_STS_OK, or
   ZEB_STS_INSFMEM when the table is full. */
ZEB_NODISCARD zeb_status_t qrm_set_marshaller(int32_t dtype, qrm_marshall_rtn_t rtn);

/* Link I/O: one received packet (valid only during the call). */
void qrm_dispatch_nio_read_pkt(ncf_ndb_t *p_ndb, const void *pkt, uint32_t len);

/* Network configuration: a node block gets its first facility reference
   (returns 1); a node loses its last one, handled as a link loss (1). */
int qrm_node_init(void);
int qrm_hdl_nodeunconfig(ncf_ndb_t *p_ndb);

/* The subsystem under which the traffic of a dispatch code is counted (32
   for codes counted under no subsystem). */
uint32_t qrm_dsp_to_sbs(uint32_t dsp_code);

ZEB_END_DECLS

#endif
