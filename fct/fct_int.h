/* Flow-control credits: what fct_app.cpp and fct_acp.cpp share, and the
   calls test builds use to look inside.  Private to the folder (and its
   tests). */
#ifndef ZEB_FCT_FCT_INT_H
#define ZEB_FCT_FCT_INT_H

#include "fct/fct.h"
#include "ncf/qrm.h"

#include <cstddef>
#include <cstdint>

/* Dictionary types of subsystem fct (120 x 17 + ordinal). */
enum fct_dtype_t : int32_t {
    fct_dt_fctl = 2041,
    fct_dt_credit_req_msg = 2042,
    fct_dt_credit_grant_msg = 2043,
    fct_dt_link_credit = 2044,
    fct_dt_link_credit_req = 2045,
    fct_dt_app_credit = 2046,
    fct_dt_app_credit_req = 2047,
};

/* Event of subsystem fct: the once-a-second flow check. */
#define FCT_EVT_FLOW_CHECK 1u

/* Peers above this link protocol version get the direction word in network
   order; older ones in their own order. */
#define FCT_NETORDER_MIN_VERS 19940401u

/* The body of both messages between ACPs (dispatch code 6): the direction,
   4 bytes.  Anything but exactly 4 bytes is refused. */
struct fct_credit_req_msg_t {
    uint32_t msg_dir;
};
struct fct_credit_grant_msg_t {
    uint32_t msg_dir;
};
static_assert(sizeof(fct_credit_req_msg_t) == 4 && sizeof(fct_credit_grant_msg_t) == 4);

/* An application's credit request (API event 23): the 20-byte request
   header of the asking channel, whose word 4 holds the facility id, then
   the direction. */
struct fct_app_req_msg_t {
    uint32_t pid;      /* traces only */
    uint32_t ipc_id;   /* where the answer goes (stamped from the link) */
    uint32_t chanword; /* channel in bits 0-15, its sequence in 16-31 */
    uint32_t tx_seq;
    uint32_t fac_id;
    uint32_t msg_dir;
};
static_assert(sizeof(fct_app_req_msg_t) == 24);
static_assert(offsetof(fct_app_req_msg_t, ipc_id) == 4 && offsetof(fct_app_req_msg_t, chanword) == 8 &&
              offsetof(fct_app_req_msg_t, fac_id) == 16 && offsetof(fct_app_req_msg_t, msg_dir) == 20);

/* Message type of the ACP's answer (zeb_mt_credit). */
#define FCT_MT_CREDIT 15u
#define FCT_CREDIT_MSG_LEN 68u

/* In-process records (never on the wire or on disk). */
struct fct_link_credit_t {
    ncf_fdb_t *fdbptr;       /* compared, dereferenced only while the facility stands */
    uint32_t msg_dir;        /* fct_fctl_t */
    ncf_ndb_t *dst_ndbptr;
    uint32_t grant_wait_secs; /* 0: no request outstanding; else 1 + flow checks waited */
    int32_t avail_credit;
    uint32_t fdb_id;
    uint32_t ndb_sequence;   /* the node's handle: its block is found again by it */
};
struct fct_link_credit_req_t {
    ncf_fdb_t *fdbptr;
    uint32_t msg_dir;
    ncf_ndb_t *src_ndbptr;
    qrm_rsp_id_t rsp_id;
    uint32_t ndb_sequence;
};
struct fct_app_credit_req_t {
    ncf_fdb_t *fdbptr;
    uint32_t msg_dir;
    uint32_t ipchdl;
    uint32_t channel;
};
struct fct_app_credit_t {
    uint32_t fdb_id;
    uint32_t msg_dir;
    int32_t credit;
    uint32_t req_pending;
    uint32_t req_channel;
    uint32_t time_cdt_requested;
    uint32_t time_cdt_granted;
};

ZEB_BEGIN_DECLS

/* 1 for the directions an application charges (1, 4, 5, 7). */
int fct_app_dir_valid(uint32_t dir);
/* The application's low-water mark: a credit at or below it asks for more
   (half the grant). */
int32_t fct_app_low_water(void);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: the application's credit record of (facility, direction),
   NULL when there is none. */
const fct_app_credit_t *fct_test_app_credit(uint32_t fac_id, uint32_t dir);
/* Test builds: requests refused for a bad direction on the application side. */
uint32_t fct_test_app_bad_dir(void);
/* Test builds, ACP side: the link credit of (facility, direction, node), or
   NULL; the sum that a grant check sees; the held requests; what was refused. */
const fct_link_credit_t *fct_test_link_credit(ncf_fdb_t *p_fdb, uint32_t dir, ncf_ndb_t *p_ndb);
int32_t fct_test_dir_credit(ncf_fdb_t *p_fdb, uint32_t dir);
uint32_t fct_test_held_peer_reqs(ncf_fdb_t *p_fdb, uint32_t dir);
uint32_t fct_test_held_app_reqs(ncf_fdb_t *p_fdb, uint32_t dir);
uint32_t fct_test_acp_bad_msgs(void);
/* Test builds: the journal's free bytes as the checks see them (-1: the
   real journal), and the application queues as full (1) or not (0). */
void fct_test_set_free_jnl_bytes(int64_t bytes);
void fct_test_set_queues_full(int full);
/* Test builds: runs one flow check now. */
void fct_test_flow_check(void);
/* Test builds: the settings as read. */
void fct_test_settings(int32_t *req_bytes, int32_t *grant_acp, int32_t *moan_secs, int32_t *min_free_jnl);
/* Test builds: the handlers, for tests that feed them directly. */
zeb_status_t fct_test_query_dispatch(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                     ncf_fdb_t *p_fdb);
zeb_status_t fct_test_response_dispatch(zeb_status_t status, uint32_t fdb_id, void *msg, uint32_t len,
                                        ncf_ndb_t *p_ndb);
/* Test builds: the direction word as it travels to / from p_ndb. */
uint32_t fct_test_wire_word(ncf_ndb_t *p_ndb, uint32_t dir);
#endif

ZEB_END_DECLS

#endif
