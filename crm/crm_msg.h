/* Transaction routing engine: the engine messages between ACPs (dispatch
   code 20 of the query/response manager) as they travel, their table, the
   single way in (crm_query_dispatch) and out (crm_send_pl_query).  (Owner:
   crm_msg.cpp.)

   Every layout is 4-byte aligned, fixed-width, in the sender's byte order
   between nodes of one representation; the offsets below are the wire's. */
#ifndef ZEB_CRM_CRM_MSG_H
#define ZEB_CRM_CRM_MSG_H

#include "crm/crm.h"
#include "ncf/qrm.h"

#include <cstddef>
#include <cstdint>

struct ncf_ndb_t;
struct ncf_fdb_t;

/* Message codes: the index in the message table. */
enum crm_msg_code_t : uint8_t {
    crm_fe_enq_from_tr = 0,
    crm_fe_abort_from_tr = 1,
    crm_fe_commit_from_tr = 2,
    crm_fe_rep_req_from_tr = 3,
    crm_tr_enq_from_fe = 4,
    crm_tr_enq_from_be = 5,
    crm_tr_vreq_from_fe = 6,
    crm_tr_vote_from_be = 7,
    crm_tr_abort_from_fe = 8,
    crm_tr_vreq_from_be = 9,
    crm_tr_dlk_chk_from_be = 10,
    crm_tr_rep_req_from_be = 11,
    crm_be_forget_from_tr = 12,
    crm_be_enq_from_tr = 13,
    crm_be_vreq_from_tr = 14,
    crm_be_abort_from_tr = 15,
    crm_be_commit_from_tr = 16,
    crm_be_dlk_chk_from_tr = 17,
    crm_test_query = 18,
    crm_be_pri_vote_from_tr = 19,
    crm_fe_nodstfnd_from_tr = 20,
    crm_fe_vreq_from_tr = 21,
    crm_tr_settx_abort_from_be = 22,
};
#define CRM_MSG_CODE_COUNT 23u

/* crm_invocation_t (one byte in the header). */
enum crm_invocation_t : uint8_t {
    crm_original = 0,
    crm_replay = 1,
    crm_recovery = 2,
    crm_waitonexception = 3,
    crm_retry = 4,
};

/* Send flags carried in rsnsts of enq messages 4, 13 and 20. */
#define CRM_SNDF_ACCEPT 0x1u
#define CRM_SNDF_EXPENDABLE 0x2u
#define CRM_SNDF_READ_ONLY 0x4u
#define CRM_SNDF_RETURN_TO_SENDER 0x8u

/* Protocol versions of peers (ndb_vers) that choose message forms. */
#define CRM_VERS_CURRENT_FORM 19940401u /* below: the version-2 form */
#define CRM_VERS_XID_VREQ 30200000u     /* from here vote requests carry an XID */
#define CRM_VERS_SETTX_ABORT 30210000u

/* The 68-byte header of every message. */
struct crm_msg_hdr_t {
    uint8_t code;       /* crm_msg_code_t */
    uint8_t invocation; /* crm_invocation_t; in replies (codes 0, 5) the compressed flag */
    uint8_t pad1[2];
    crm_tx_dx_t txdx;
    uint32_t rsnsts;    /* reasons; send flags in enq messages 4, 13, 20 */
    int32_t status;     /* zeb_status_t */
    uint8_t uncertain;
    uint8_t pad2[3];
};
static_assert(sizeof(crm_msg_hdr_t) == 68);
static_assert(offsetof(crm_msg_hdr_t, txdx) == 4 && offsetof(crm_msg_hdr_t, rsnsts) == 56 &&
              offsetof(crm_msg_hdr_t, status) == 60 && offsetof(crm_msg_hdr_t, uncertain) == 64);
static_assert(offsetof(crm_tx_dx_t, tx_start_time) == 28 && offsetof(crm_tx_dx_t, fe_user) == 36);

struct crm_enq_msg_data_t {
    uint32_t kr_id;
    uint32_t first_kr_enq;
    uint32_t enq_nr;
    uint32_t buflen;
};
static_assert(sizeof(crm_enq_msg_data_t) == 16);

/* Codes 0, 4, 5, 13, 20: then buflen data bytes and the format text with
   its NUL (a lone NUL when there is none). */
struct crm_enq_msg_t {
    crm_msg_hdr_t hdr;
    crm_enq_msg_data_t data;
};
static_assert(sizeof(crm_enq_msg_t) == 84 && offsetof(crm_enq_msg_t, data) == 68);

struct crm_vreq_msg_data_t {
    uint32_t nr_tx_enqs;
    int32_t xid_formatid; /* -1: no XA branch identifier */
    int32_t xid_gtrid_len;
    int32_t xid_bqual_len;
};
static_assert(sizeof(crm_vreq_msg_data_t) == 16);

/* Codes 6, 9, 14: then gtrid + bqual XID bytes (at most 128). */
struct crm_vreq_msg_t {
    crm_msg_hdr_t hdr;
    crm_vreq_msg_data_t data;
};
static_assert(sizeof(crm_vreq_msg_t) == 84);
#define CRM_XID_MAX 128u
/* What a sender keeps: the message and room for the largest XID. */
struct crm_vreq_msg_template_t {
    crm_vreq_msg_t msg;
    uint8_t xid_data[CRM_XID_MAX];
};
static_assert(sizeof(crm_vreq_msg_template_t) == 212);
/* A vote request of a peer below CRM_VERS_XID_VREQ: header + nr_tx_enqs. */
#define CRM_VREQ_OLD_LEN 72u

struct crm_vote_msg_data_t {
    uint32_t kr_id;
    uint32_t first_kr_enq;
    uint32_t nr_kr_enqs;
    int8_t state;         /* zeb_tx_jnl_state_t */
    uint8_t pad1[3];
    uint32_t commit_seq_nr;
    uint32_t nr_tx_enqs;
    uint8_t kr_state;     /* crm_kr_state_t */
    uint8_t pad2[3];
    uint32_t dtx_ope_flag;
    uint32_t dtx_spare[3];
};
static_assert(sizeof(crm_vote_msg_data_t) == 44);
static_assert(offsetof(crm_vote_msg_data_t, state) == 12 && offsetof(crm_vote_msg_data_t, commit_seq_nr) == 16 &&
              offsetof(crm_vote_msg_data_t, kr_state) == 24 && offsetof(crm_vote_msg_data_t, dtx_ope_flag) == 28);

/* Codes 7, 19. */
struct crm_vote_msg_t {
    crm_msg_hdr_t hdr;
    crm_vote_msg_data_t data;
};
static_assert(sizeof(crm_vote_msg_t) == 112);
static_assert(offsetof(crm_vote_msg_t, data.state) == 80 && offsetof(crm_vote_msg_t, data.commit_seq_nr) == 84);

struct crm_dlk_chk_msg_data_t {
    uint32_t originating_txid[7];
};
/* Codes 10, 17. */
struct crm_dlk_chk_msg_t {
    crm_msg_hdr_t hdr;
    crm_dlk_chk_msg_data_t data;
};
static_assert(sizeof(crm_dlk_chk_msg_t) == 96);

struct crm_rep_req_msg_data_t {
    uint32_t kr_id;
};
/* Code 11. */
struct crm_rep_req_msg_t {
    crm_msg_hdr_t hdr;
    crm_rep_req_msg_data_t data;
};
static_assert(sizeof(crm_rep_req_msg_t) == 72);

/* ---- the version-2 form (peers below CRM_VERS_CURRENT_FORM) ---- */
#pragma pack(push, 2)
struct crm_v2_tx_id_t {
    uint16_t fe_seq_nr;
    uint16_t fe_node_id;
    uint32_t tx_seq_nr;
};
struct crm_v2_tx_dx_t {
    crm_v2_tx_id_t tx_id;
    uint32_t fac_id;
    uint16_t fe_user_len;
    uint8_t fe_user[16];
    uint8_t pad[2];
    tim_timblk_t tx_start_time;
};
#pragma pack(pop)
static_assert(sizeof(crm_v2_tx_id_t) == 8);
static_assert(sizeof(crm_v2_tx_dx_t) == 40 && offsetof(crm_v2_tx_dx_t, fe_user_len) == 12 &&
              offsetof(crm_v2_tx_dx_t, fe_user) == 14 && offsetof(crm_v2_tx_dx_t, tx_start_time) == 32);
struct crm_v2_msg_hdr_t {
    uint8_t code;
    uint8_t invocation;
    uint8_t pad1[2];
    crm_v2_tx_dx_t txdx;
    uint32_t rsnsts;
    uint8_t uncertain;
    uint8_t pad2[3];
};
static_assert(sizeof(crm_v2_msg_hdr_t) == 52 && offsetof(crm_v2_msg_hdr_t, rsnsts) == 44 &&
              offsetof(crm_v2_msg_hdr_t, uncertain) == 48);
struct crm_v2_enq_msg_data_t {
    uint32_t kr_id;
    uint32_t first_kr_enq;
    uint32_t enq_nr;
    uint16_t buflen;
    uint8_t pad[2];
};
static_assert(sizeof(crm_v2_enq_msg_data_t) == 16);
struct crm_v2_vreq_msg_data_t {
    uint32_t nr_tx_enqs;
};
struct crm_v2_node_id_t {
    uint16_t bytes;
};

/* One row of the message table. */
struct crm_msg_table_entry_t {
    const char *name;
    int32_t dtype;  /* the dictionary type of the body */
    uint32_t size;  /* the fixed part */
};
extern const crm_msg_table_entry_t crm_msg_table[CRM_MSG_CODE_COUNT];

/* A received message after its checks: the length it really has, for the
   handlers that read a trailer. */
ZEB_BEGIN_DECLS

/* Query handler of dispatch code 20.  Every received engine message enters
   the engine here: its length, codes, buffer length and format text are
   checked against the bytes received (a violation is traced, counted and
   dropped), old forms are completed, and the role's handler is called. */
zeb_status_t crm_query_dispatch(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                ncf_fdb_t *p_fdb, int32_t dtype);
/* The check alone (also the fuzz target's way in): ZEB_STS_OK when msg of
   len bytes is a well-formed engine message of its code. */
ZEB_NODISCARD zeb_status_t crm_msg_check(const void *msg, uint32_t len);
/* Sends one message to every node of the NULL-terminated list (the
   participant list); code 18 with responses, every other code without.
   Data-carrying codes are charged against link credit.  The status of
   qrm_query; callers do not act on it. */
zeb_status_t crm_send_pl_query(ncf_fdb_t *p_fdb, const void *msg, uint32_t len, ncf_ndb_t *const *nodes);
zeb_status_t crm_send_query_to_node(ncf_fdb_t *p_fdb, const void *msg, uint32_t len, ncf_ndb_t *p_ndb);
/* Converters of the version-2 form (the query/response manager's). */
zeb_status_t crm_cnv_to_v2(ncf_ndb_t *p_ndb, void *usr_ctxt, int32_t dtype, const void *msg, uint32_t len,
                           void *out, uint32_t *out_len);
zeb_status_t crm_cnv_from_v2(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out, uint32_t *out_len,
                             void *arg);
/* Response handler of the test query (code 18): the answers to the
   router's link test (crm_tr_scan.cpp), counted; the test is answered
   when none is outstanding. */
zeb_status_t crm_response_dispatch(zeb_status_t status, void *usr_ctxt, void *msg, uint32_t len,
                                   uint32_t outstanding, ncf_ndb_t *p_ndb);
/* Registers the message dictionary types (first call). */
void crm_msg_define_types(void);
/* A message of datalen bytes at offset `at` of m (len bytes) followed by
   its NUL-terminated format text and nothing behind it: NULL when so, else
   why not.  A message with no data has no text behind it (empty_ok: the
   record ends at `at`). */
const char *crm_check_data_and_text(const uint8_t *m, uint32_t len, uint32_t at, uint32_t datalen, bool empty_ok);
/* Messages dropped by the checks since the start, for dumps and tests. */
uint32_t crm_msg_dropped_count(void);
/* Answers to the link test (code 18) received since the start. */
uint32_t crm_msg_answer_count(void);
/* What the dispatcher calls for a code: (facility, the message after its
   checks and conversions, its length, the sender). */
typedef void (*crm_role_handler_t)(ncf_fdb_t *p_fdb, const void *msg, uint32_t len, ncf_ndb_t *p_ndb);

#ifdef ZEB_FAULT_INJECTION
/* Test builds.  A hook that sees every received engine message after its
   checks, before the engine's handler; returning 1 keeps it from the
   engine (a scripted router in an ACP takes the router's messages so). */
typedef int (*crm_test_rcv_hook_t)(ncf_fdb_t *p_fdb, const void *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crm_test_set_rcv_hook(crm_test_rcv_hook_t fn);
/* Every message the engine sends goes to fn instead of qrm_query (NULL:
   sent again). */
typedef void (*crm_test_send_capture_t)(ncf_fdb_t *p_fdb, const void *msg, uint32_t len,
                                        ncf_ndb_t *const *nodes);
void crm_test_set_send_capture(crm_test_send_capture_t fn);
/* Replaces the handler of a code (NULL: none); returns the one it had. */
crm_role_handler_t crm_test_set_role_handler(uint32_t code, crm_role_handler_t fn);
#endif

ZEB_END_DECLS

#endif
