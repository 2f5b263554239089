/* The query/response manager's own records and the calls between its two
   files (qrm.cpp: contexts, dispatch entries, packets; qrm_life.cpp:
   outstanding and incoming queries, time-outs, losses).  Private to ncf/. */
#ifndef ZEB_NCF_QRM_INT_H
#define ZEB_NCF_QRM_INT_H

#include "ncf/qrm.h"
#include "ncf/nio.h"
#include "runtime/ddc.h"

/* A query context (type 1446), under no parent; never freed. */
struct qrm_qcr_t {
    qrm_response_handler_rtn_t call_addr;
    uint32_t retry_tmo;          /* seconds for all answers of a query; 0 none */
    qrm_effort_class_t e_class;
    qrm_dsp_code_t dsp_code;
    qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt_rtn;
    uint32_t use_cnt;            /* qrm_query calls */
    uint32_t outgoing_qry;       /* packets sent */
    uint32_t incoming_rsp;       /* answers received */
    uint32_t tmo_cnt;
    uint32_t lnkfail_cnt;
    uint32_t fac_stop_cnt;
    uint32_t other_error_cnt;
    int32_t last_other_error[5]; /* [0] the latest */
    int32_t last_error;
    int32_t time_last_error;     /* seconds since 1970 */
    uint32_t qcr_sbscod;         /* env_sbs_t counting the traffic */
};

/* A dispatch entry (type 1447), one per declared code; never freed. */
struct qrm_rde_t {
    qrm_query_handler_rtn_t qryhdlr;
    qrm_dsp_code_t dsp_code;
    qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt_rtn;
    uint32_t incoming_qry;
    uint32_t rde_sbscod;
};

/* An outstanding query (type 1450), under its context, linked with the
   facility block when it names one; parent of its expected answers. */
struct qrm_qir_t {
    qrm_qcr_t *qcrptr;
    ncf_fdb_t *fdbptr;
    uint32_t rsp_expected;
    uint32_t rsp_cnt;            /* expected answers alive */
    uint32_t to_id;              /* time-out timer, 0 none */
    void *usr_ctxt;
    uint32_t rae_disp;           /* expected answers failed by the time-out */
    int32_t to_time;
    uint32_t qir_serial;         /* the time-out's handle: the timer never carries the pointer */
    uint32_t qir_busy;           /* > 0 while a walk of ours holds it: not freed under the walk */
};

/* An expected answer (type 1451), under its outstanding query, linked with
   the node block (and the facility block). */
struct qrm_rae_t {
    qrm_qir_t *qirptr;
    ncf_ndb_t *ndbptr;
    qrm_query_id_t query_id;
};

/* An incoming query (type 1449), under the dispatch entry of its code,
   linked with the sending node block (and the facility block). */
struct qrm_qar_t {
    ncf_ndb_t *src_ndbe;
    qrm_query_id_t query_id;
    uint32_t rsptid;             /* responder's time-out timer, 0 none */
    ncf_fdb_t *facid;
    uint32_t rspid;              /* node-wide counter from 1, never 0 */
    uint32_t qar_sbscod;
    uint32_t qar_dsp_code;       /* the entry's code: the time-out's handle with rspid */
};

/* Timer data of the two time-outs: handles, looked up when they fire. */
struct qrm_tmo_data_t {
    uint32_t serial;   /* qir_serial, or rspid */
    uint32_t dsp_code; /* incoming queries only */
};

/* The calls qrm makes into the network configuration and link I/O.  The
   release build calls them directly; test builds may replace them so the
   manager can be driven in one process without links. */
struct qrm_peer_ops_t {
    zeb_status_t (*check_facility_link)(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t *fac_id);
    zeb_status_t (*find_fdb_by_facid)(uint32_t fac_id, ncf_ndb_t *p_ndb, ncf_fdb_t **p_fdb);
    int (*get_arch_conversion)(const ncf_ndb_t *p_ndb, uint32_t direction,
                               ddc_marshal_operation_t *op);
    int (*check_node_version)(const ncf_ndb_t *p_ndb, uint32_t lowest, uint32_t highest);
    zeb_status_t (*remove_link)(ncf_ndb_t *p_ndb, zeb_status_t reason);
    zeb_status_t (*disconnect_link)(ncf_ndb_t *p_ndb);
    zeb_status_t (*send)(const nio_piece_t *pieces, ncf_ndb_t *p_ndb, int32_t sbs);
    ncf_ndb_t *(*own_ndb)(void);
    int (*valid_ndb)(const ncf_ndb_t *p_ndb);
    ncf_fdb_t *(*recheck_fdb)(ncf_fdb_t *p_fdb);
    /* A node block out of event data: listed in the database before it is
       read, as the address may be stale.  NULL: valid_ndb instead. */
    int (*listed_ndb)(const ncf_ndb_t *p_ndb);
};
extern const qrm_peer_ops_t *qrm_g_ops;

/* Node facts, read in one place. */
const char *qrm__ndb_name(const ncf_ndb_t *p_ndb);
const char *qrm__fdb_name(const ncf_fdb_t *p_fdb);
int qrm__ndb_is_v2(const ncf_ndb_t *p_ndb);
/* The peer's byte order differs from ours (own and peer bendian bits). */
int qrm__ndb_swapped(const ncf_ndb_t *p_ndb);
uint32_t qrm__ndb_arch(const ncf_ndb_t *p_ndb);

/* Dispatch entries by code (NULL for an undeclared or out-of-range one). */
qrm_rde_t *qrm_locate_rde(uint32_t dsp_code);

/* ---- records and losses (qrm_life.cpp) ---- */
qrm_qir_t *qrm_get_qir(qrm_qcr_t *ctx, ncf_fdb_t *p_fdb, void *usr_ctxt);
void qrm_free_qir(qrm_qir_t *qir);
void qrm_free_qir_if_done(qrm_qir_t *qir);
qrm_rae_t *qrm_get_rae(qrm_qir_t *qir, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void qrm_free_rae(qrm_rae_t *rae);
qrm_qar_t *qrm_get_qar(qrm_rde_t *rde, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t id1,
                       uint32_t id2, uint32_t timeout);
void qrm_free_qar(qrm_qar_t *qar);
qrm_rae_t *qrm_locate_rae(ncf_ndb_t *p_ndb, uint32_t id1, uint32_t id2);
qrm_qar_t *qrm_locate_qar(uint32_t rspid, uint32_t dsp_code);
void qrm_dispatch_fail_response(zeb_status_t status, qrm_rae_t *rae);
void qrm_dispatch_linkfail_response(qrm_rae_t *rae);
void qrm_dispatch_timeout_response(qrm_rae_t *rae);
void qrm_dispatch_facloss_response(qrm_rae_t *rae);

void qrm_hdl_lnkloss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void qrm_hdl_facloss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void qrm_hdl_faclnkloss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void qrm_tmo_rsparv(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void qrm_tmo_qryhdlr(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* Counters of malformed packets seen by this process (for tests and the
   operator-log throttle). */
struct qrm_bad_counts_t {
    uint32_t short_header;   /* fewer bytes than the header and length word */
    uint32_t bad_header_len; /* len not 24 (21) */
    uint32_t bad_body_len;   /* body length disagrees with the packet */
    uint32_t bad_status_len; /* status answer whose body is not 4 bytes */
    uint32_t bad_dsp_code;   /* dispatch code beyond the table */
};
const qrm_bad_counts_t *qrm_get_bad_counts(void);

#ifdef ZEB_FAULT_INJECTION
/* Tests: replace the calls into ncf and nio (NULL restores them), and
   forget every context, entry and record as before the first call. */
void qrm_test_set_ops(const qrm_peer_ops_t *ops);
void qrm_test_reset(void);
void qrm_test_reset_ids(void);
#endif

#endif
