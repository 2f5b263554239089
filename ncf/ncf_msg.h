/* The NCF dialogue between the network configurations of two ACPs: the
   message layouts, the subtypes, the start-up of the ncf subsystem and the
   query handler of dispatch code 9.  (Owner: ncf_start.cpp, ncf_dlg.cpp.)

   An NCF message is the body of a query of dispatch code 9.  Every message
   begins with the 2-byte header {94, subtype}; bodies with 32-bit fields
   begin at offset 4.  The layouts are wire layouts: packed, fixed-width,
   little-endian (our nodes never need conversion between themselves).
   Received messages are outside input: ncf_hdl_dialogue checks the length
   of each subtype before any handler reads a field. */
#ifndef ZEB_NCF_NCF_MSG_H
#define ZEB_NCF_NCF_MSG_H

#include "zeb/zeb_types.h"
#include "zeb/zeb.h"

#include <cstddef>

struct ncf_ndb_t;
struct ncf_fdb_t;

/* hdr_typ of every NCF message. */
#define NCF_MSG_TYPE 94
/* What a sender reserves for any fixed-form NCF message. */
#define NCF_MSG_SIZE 88
/* The dispatch code of the NCF dialogue at the query/response manager. */
#define NCF_DSP_CODE 9
/* The facility name of the link watch's check query: a facility update
   that no peer can accept, whose refusal proves the link alive. */
#define NCF_LINK_CHECK_NAME "$$NCF_INACTIVE_LINK_CHECK_QUERY"
#define NCF_LINK_CHECK_NAME_LEN 31
/* The link watch sends this many bytes of it. */
#define NCF_LINK_CHECK_SEND_LEN 50

/* Subtypes (hdr_subtyp).  Values that travel: fixed. */
enum ncf_msg_subtyp_t : uint8_t {
    ncf_k_none = 0,
    ncf_k_fac_upd = 1,   /* facility update, ncf_fpd_msg_t */
    ncf_k_fac_add = 2,   /* facility add (local use), ncf_fad_msg_t */
    ncf_k_fac_del = 3,   /* facility delete, ncf_fdl_msg_t */
    ncf_k_fe_add = 5,    /* FE addition, ncf_fra_msg_t */
    ncf_k_fe_del = 6,    /* FE deletion, ncf_frd_msg_t */
    ncf_k_fe_enb = 7,    /* FE credit, ncf_fre_msg_t */
    ncf_k_fe_upd = 8,    /* FE update, ncf_fru_msg_t */
    ncf_k_tr_noq = 9,    /* router lost quorum, ncf_noq_msg_t */
    ncf_k_tr_noc = 10,   /* router lost credit, ncf_noc_msg_t */
    ncf_k_tr_lst = 11,   /* router list, version-2 form, ncf_qls_msg_t */
    ncf_k_tr_qtr = 12,   /* new router gained quorum, ncf_qtr_msg_t */
    ncf_k_fe_fer = 13,   /* FE resignation, ncf_fer_msg_t */
    ncf_k_tr_ldp = 14,   /* router load profile (not read) */
    ncf_k_ld_urq = 15,   /* load update request, header only */
    ncf_k_add_fe = 16,   /* role changes (local use), ncf_mnd_t */
    ncf_k_add_tr = 17,
    ncf_k_add_be = 18,
    ncf_k_del_fe = 19,
    ncf_k_del_tr = 20,
    ncf_k_del_be = 21,
    ncf_k_ld_stm = 22,   /* load statistics, version-2 form, ncf_stm_msg_t */
    ncf_k_tr_rsn = 23,   /* router resignation, header only */
    ncf_k_be_rsn = 24,   /* back-end resignation, header only */
    ncf_k_tr_nqr = 26,   /* new quorate router, ncf_nqr_msg_t */
    ncf_k_fe_trl = 27,   /* router list of a front end, ncf_trlst_msg_t form */
    ncf_k_be_qry = 28,   /* back-end query notice, nothing read */
    ncf_k_trlst = 30,    /* router list, ncf_trlst_msg_t */
    ncf_k_sysb = 31,     /* system browser */
    ncf_k_max = 31
};

#pragma pack(push, 1)

/* Type 516. */
typedef struct ncf_msg_hdr_t {
    uint8_t hdr_typ;    /* NCF_MSG_TYPE */
    uint8_t hdr_subtyp; /* ncf_msg_subtyp_t */
} ncf_msg_hdr_t;
static_assert(sizeof(ncf_msg_hdr_t) == 2, "ncf_msg_hdr_t");

/* Facility update, subtype 1 (type 518). */
typedef struct ncf_fpd_msg_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    uint8_t fill_2[2];
    uint8_t fpd_role;    /* 1 FE | 2 TR | 4 BE */
    uint8_t fpd_status;
    uint8_t fpd_n_siz;   /* length of fpd_f_name */
    char fpd_f_name[31]; /* not NUL-terminated */
    uint8_t fill_38[2];
    uint32_t fpd_f_id;   /* the sender's facility id */
    uint16_t fpd_cputyp;
    uint8_t fill_46[2];
    uint32_t fpd_attr;   /* ncf_fdb_attr_t */
} ncf_fpd_msg_t;
static_assert(sizeof(ncf_fpd_msg_t) == 52, "ncf_fpd_msg_t");
static_assert(offsetof(ncf_fpd_msg_t, fpd_role) == 4 && offsetof(ncf_fpd_msg_t, fpd_status) == 5 &&
                  offsetof(ncf_fpd_msg_t, fpd_n_siz) == 6 && offsetof(ncf_fpd_msg_t, fpd_f_name) == 7 &&
                  offsetof(ncf_fpd_msg_t, fpd_f_id) == 40 && offsetof(ncf_fpd_msg_t, fpd_cputyp) == 44 &&
                  offsetof(ncf_fpd_msg_t, fpd_attr) == 48,
              "layout of ncf_fpd_msg_t");

/* The messages of one 32-bit word at offset 4 (8 bytes each). */
#define NCF__U32_MSG(type, field)                                                                       \
    typedef struct type {                                                                               \
        ncf_msg_hdr_t ncf_msg_hdr;                                                                      \
        uint8_t fill_2[2];                                                                              \
        uint32_t field;                                                                                 \
    } type;                                                                                             \
    static_assert(sizeof(type) == 8 && offsetof(type, field) == 4, "layout of " #type)

NCF__U32_MSG(ncf_fad_msg_t, fad_f_id);     /* 2, type 520 */
NCF__U32_MSG(ncf_fdl_msg_t, fdl_f_id);     /* 3, type 522 */
NCF__U32_MSG(ncf_fra_msg_t, fra_count);    /* 5, type 524 */
NCF__U32_MSG(ncf_frd_msg_t, frd_count);    /* 6, type 528 */
NCF__U32_MSG(ncf_fre_msg_t, fre_credit);   /* 7, type 526 */
NCF__U32_MSG(ncf_fru_msg_t, fru_count);    /* 8, type 530 */
NCF__U32_MSG(ncf_noq_msg_t, noq_f_id);     /* 9, type 532 */
NCF__U32_MSG(ncf_noc_msg_t, facid);        /* 10, type 534 */
#undef NCF__U32_MSG

/* The FE count and credit messages (5 to 8) are sent with this length:
   the header, the fill and the low 16 bits of the word (in the sender's
   order), which is all a receiver reads. */
#define NCF_COUNT_MSG_LEN 6u

/* The messages of one 16-bit address at offset 2 (4 bytes each). */
typedef struct ncf_qls_msg_t { /* 11, type 536 */
    ncf_msg_hdr_t ncf_msg_hdr;
    uint16_t traddr;
} ncf_qls_msg_t;
typedef struct ncf_qtrv2_msg_t { /* 12 from a version-2 peer, type 540 */
    ncf_msg_hdr_t ncf_msg_hdr;
    uint16_t qtr_traddr;
} ncf_qtrv2_msg_t;
typedef struct ncf_fer_msg_t { /* 13, type 542 */
    ncf_msg_hdr_t ncf_msg_hdr;
    uint16_t fer_feaddr;
} ncf_fer_msg_t;
static_assert(sizeof(ncf_qls_msg_t) == 4 && offsetof(ncf_qls_msg_t, traddr) == 2, "ncf_qls_msg_t");
static_assert(sizeof(ncf_qtrv2_msg_t) == 4 && offsetof(ncf_qtrv2_msg_t, qtr_traddr) == 2, "ncf_qtrv2_msg_t");
static_assert(sizeof(ncf_fer_msg_t) == 4 && offsetof(ncf_fer_msg_t, fer_feaddr) == 2, "ncf_fer_msg_t");

/* New router gained quorum, subtype 12 (type 539). */
typedef struct ncf_qtr_msg_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    knl_net_full_id_t qtr_traddr;
} ncf_qtr_msg_t;
static_assert(sizeof(ncf_qtr_msg_t) == 82 && offsetof(ncf_qtr_msg_t, qtr_traddr) == 2, "ncf_qtr_msg_t");

/* Role changes, subtypes 16 to 21 (type 543; local use only). */
typedef struct ncf_mnd_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    uint8_t fill_2[2];
    uint32_t mnd_f_id;
    uint32_t mnd_n_id;
} ncf_mnd_t;
static_assert(sizeof(ncf_mnd_t) == 12 && offsetof(ncf_mnd_t, mnd_f_id) == 4 && offsetof(ncf_mnd_t, mnd_n_id) == 8,
              "ncf_mnd_t");

/* Load statistics, subtype 22 (type 545). */
typedef struct ncf_stm_msg_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    uint8_t fill_2[2];
    uint32_t stm_sspect;
    uint32_t stm_rndtrp;
} ncf_stm_msg_t;
static_assert(sizeof(ncf_stm_msg_t) == 12 && offsetof(ncf_stm_msg_t, stm_sspect) == 4 &&
                  offsetof(ncf_stm_msg_t, stm_rndtrp) == 8,
              "ncf_stm_msg_t");

/* New quorate router, subtype 26 (type 548). */
typedef struct ncf_nqr_msg_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    knl_net_full_id_t nqr_adr;
} ncf_nqr_msg_t;
static_assert(sizeof(ncf_nqr_msg_t) == 82 && offsetof(ncf_nqr_msg_t, nqr_adr) == 2, "ncf_nqr_msg_t");

/* Router list, subtypes 27 and 30 (type 550): trlst_count ids from offset 8,
   NCF_TRLST_SIZE(count) bytes.  The second and later ids carry their size
   and cpl_flg words in network byte order. */
typedef struct ncf_trlst_msg_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    uint8_t fill_2[2];
    uint32_t trlst_count;
    knl_net_full_id_t trlst_ids[1];
} ncf_trlst_msg_t;
static_assert(sizeof(ncf_trlst_msg_t) == 88 && offsetof(ncf_trlst_msg_t, trlst_count) == 4 &&
                  offsetof(ncf_trlst_msg_t, trlst_ids) == 8,
              "ncf_trlst_msg_t");
#define NCF_TRLST_HDR_SIZE 8u
#define NCF_TRLST_SIZE(count) (NCF_TRLST_HDR_SIZE + 80u * (uint32_t)(count))

/* Any fixed-form NCF message: what senders reserve and what the link
   watch's check query is kept in. */
typedef union ncf_msg_t {
    ncf_msg_hdr_t ncf_msg_hdr;
    ncf_fpd_msg_t fpd;
    ncf_fad_msg_t fad;
    ncf_fdl_msg_t fdl;
    ncf_qtr_msg_t qtr;
    ncf_nqr_msg_t nqr;
    ncf_trlst_msg_t trlst;
    uint8_t bytes[NCF_MSG_SIZE];
} ncf_msg_t;
static_assert(sizeof(ncf_msg_t) == NCF_MSG_SIZE, "ncf_msg_t");

#pragma pack(pop)

ZEB_BEGIN_DECLS

/* First call (every role but applications): the record types of subsystem 4
   and the NCF message table.  (Also declared by ncf/ncf.h.) */
zeb_status_t ncf_first_call(void);
/* The ACP's start-up of the network configuration: query contexts, the
   handler of dispatch code 9, the listeners, the database roots, the link
   layer.  Returns at once in any role but the ACP's. */
void ncf_startup(void);

/* The NCF dialogue: what the query/response manager's handler of dispatch
   code 9 calls.  qid is the query's qrm_rsp_id_t; msg/len the received
   body; p_fdb may be NULL (facility id 0).  Returns the subtype handler's
   status, which the query/response manager sends back; a refused message
   (hdr_typ not 94, too short for its subtype, a count beyond the bytes)
   gives NCF_STS_E_RANGERR and reaches no handler. */
zeb_status_t ncf_hdl_dialogue(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
/* Converts a query of a version-2 peer into the current layout (the
   query/response manager's converter of dispatch code 9): *plen_out holds
   the buffer's size on entry and the converted length on return; arg, when
   not NULL, points at an int32_t that receives the record type of the
   converted message.  Refused (NCF_STS_E_RANGERR, nothing written): a first byte
   other than 94, a subtype without a version-2 form (NCF_STS_I_STATUS_IS in
   the operator log), a message shorter than its form. */
zeb_status_t ncf__convert_v2_query(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out,
                                   uint32_t *plen_out, void *arg);

/* The least length of a received message of each subtype, and whether the
   router-list count of subtypes 27 and 30 fits the bytes: ZEB_STS_OK or
   NCF_STS_E_RANGERR.  No side effects. */
zeb_status_t ncf_dlg_check_length(const void *msg, uint32_t len);
/* Messages refused by ncf_hdl_dialogue and ncf__convert_v2_query since the
   process started. */
uint32_t ncf_dlg_refused_count(void);
/* The link watch's check query, kept for the life of the process: zero but
   for {94, 1}, fpd_n_siz 31 and fpd_f_name NCF_LINK_CHECK_NAME.  Filled at
   its first use (ncf_startup makes that). */
const ncf_msg_t *ncf_link_check_msg(void);
/* 1 when msg is a facility update naming NCF_LINK_CHECK_NAME, of at least
   the 50 bytes that the link watch sends. */
int ncf_is_link_check_msg(const void *msg, uint32_t len);

/* The system browser's message (subtype 31): a 36-byte header of 32-bit
   words and separator characters, then a NUL-terminated text.  Every
   separator in a text is a backslash followed by the header's character
   for it. */
#define NCF_SYSB_HDR_SIZE 36u
enum ncf_sysb_msg_typ_t : uint32_t {
    ncf_sts_change = 0,  /* a node's problem report to its routers */
    ncf_gather_data = 1, /* a back end asks a router for the facility's data */
    ncf_send_data = 2,   /* one packet of a router's answer */
};
struct ncf_sysb_msg_t {
    uint8_t hdr_typ;     /* 94 */
    uint8_t hdr_subtyp;  /* 31 */
    uint8_t fill_2[2];
    uint32_t sysbrowser_version;
    uint32_t tr_sysbrowser_version;
    uint32_t msg_type;   /* ncf_sysb_msg_typ_t */
    uint32_t data_cpl;
    uint32_t is_last_packet;
    uint32_t seq_nr;
    char entry_separator;      /* '/' */
    char field_separator;      /* '^' */
    char node_separator;       /* '|' */
    char fac_separator;        /* '~' */
    char facdata_separator;    /* '%' */
    char nodedata_separator;   /* '&' */
    char unused4;              /* '(' */
    char unused5;              /* ')' */
};
static_assert(sizeof(ncf_sysb_msg_t) == NCF_SYSB_HDR_SIZE, "the browser's header is 36 bytes");
static_assert(offsetof(ncf_sysb_msg_t, seq_nr) == 24 && offsetof(ncf_sysb_msg_t, entry_separator) == 28,
              "the browser's header layout");

/* The query contexts of dispatch code 9, by use.  Values index the
   start-up's table. */
enum ncf_qxt_t : uint32_t {
    ncf_qxt_facupd = 0,  /* NCF_FACUPDQXT: facility update, best effort */
    ncf_qxt_facdel = 1,  /* NCF_FACDELQXT: facility deleted, no response */
    ncf_qxt_factrm = 2,  /* NCF_FACTRMQXT: resignations, no response */
    ncf_qxt_feshed = 3,  /* NCF_FESHEDQXT, no response */
    ncf_qxt_feload = 4,  /* NCF_FELOAD, no response */
    ncf_qxt_loadbal = 5, /* NCF_LOADBALUPD, best effort */
    ncf_qxt_newtr = 6,   /* NCF_NEWTRQXT: new-router notice, guaranteed */
    ncf_qxt_trbcst = 7,  /* new-router broadcast, no response */
    ncf_qxt_trlst = 8,   /* NCF_TRLSTQXT: router list to routers, no response */
    ncf_qxt_sysb_report = 9,  /* system browser: problem reports, no response */
    ncf_qxt_sysb_gather = 10, /* system browser: gather requests, no response */
    ncf_qxt_sysb_answer = 11, /* system browser: answer packets, no response */
    ncf_qxt_count = 12
};
struct qrm_qcr_t;
/* Declares the contexts above (ncf_startup does; tests that send without
   the whole start-up may call it).  Idempotent. */
void ncf_declare_query_contexts(void);
/* The declared context, or NULL before ncf_declare_query_contexts. */
struct qrm_qcr_t *ncf_get_query_context(ncf_qxt_t which);

/* Handlers of the FE load balancing (subtypes 5 to 10, 15; ncf_fel.cpp)
   and of the system browser (31; ncf_sysb.cpp). */
zeb_status_t ncf_hdl_fe_addition(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncf_hdl_fe_deletion(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncf_hdl_fe_credit_enable(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncf_hdl_fe_credit_update(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncf_hdl_tr_quorum_loss_msg(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncf_hdl_load_update_request(void *qid, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
zeb_status_t ncf_hdl_sysb_msg(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);

/* ---- sending NCF messages (helper roles; used by every sender of the
   dialogue) ----------------------------------------------------------- */

/* The contexts: ncf_qxt_t and ncf_get_query_context above. */
/* qrm_query through one of the contexts above: nodes NULL-terminated,
   dtype the record type by which the body is converted (0: none).  A
   context not declared yet gives NCF_STS_E_RANGERR and sends nothing. */
zeb_status_t ncf_dlg_query(ncf_qxt_t which, ncf_ndb_t *const *nodes, const void *msg, uint32_t len,
                           void *usr_ctxt, ncf_fdb_t *p_fdb, int32_t dtype);
/* qrm_respond to a dialogue query (qid as the handler received it). */
zeb_status_t ncf_dlg_respond(void *qid, const void *msg, uint32_t len, int32_t dtype);

#ifdef ZEB_FAULT_INJECTION
/* Tests: replace the two calls above (NULL restores qrm). */
typedef zeb_status_t (*ncf_dlg_send_hook_t)(ncf_qxt_t which, ncf_ndb_t *const *nodes, const void *msg,
                                            uint32_t len, void *usr_ctxt, ncf_fdb_t *p_fdb, int32_t dtype);
typedef zeb_status_t (*ncf_dlg_respond_hook_t)(void *qid, const void *msg, uint32_t len, int32_t dtype);
void ncf_dlg_test_set_hooks(ncf_dlg_send_hook_t send, ncf_dlg_respond_hook_t respond);
#endif

ZEB_END_DECLS

#endif
