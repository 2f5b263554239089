/* Facility negotiation and reconnection: what ncf_neg.cpp and ncf_rcn.cpp
   share, and the seams the tests replace.  (Owner: ncf_neg.cpp.) */
#ifndef ZEB_NCF_NCF_NEG_H
#define ZEB_NCF_NCF_NEG_H

#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

/* Peers at or below this version take upper-cased facility names. */
#define NCF_NEG_V2_DIALOGUE_MAX 19940400u

/* The calls to the world outside the negotiation: the query/response
   manager, the link machine and the kernel's address check.  The product
   always uses the real ones; tests put recorders in their place. */
struct ncf_neg_ops_t {
    /* Sends the request to peer with rcb as the query's user context. */
    zeb_status_t (*query)(ncf_ndb_t *peer, const ncf_fpd_msg_t *msg, ncf_rcb_t *rcb);
    /* Answers a received request. */
    zeb_status_t (*respond)(void *qid, const ncf_fpd_msg_t *msg);
    /* Starts a connect of the peer's link. */
    zeb_status_t (*connect)(ncf_ndb_t *peer);
    /* ZEB_STS_OK when the node's link comes from an address of its name. */
    zeb_status_t (*check_partner)(ncf_ndb_t *p_ndb);
    /* 1 while the node's network object (listener) exists. */
    int (*net_enabled)(void);
    /* The own router role's quorum state (quo_role_quorum_state_t). */
    int (*router_quorum)(ncf_fdb_t *p_fdb);
};

ZEB_BEGIN_DECLS

const ncf_neg_ops_t *ncf_neg_ops(void);
/* A negotiation's block waits for the peer's link (answered at once when it
   is up; else linked under the node block, connecting when nobody is). */
void ncf_neg_await_link(ncf_rcb_t *rcb, ncf_ndb_t *peer);

/* Unlinks rcb from parent when it is linked there; 1 when it was. */
int ncf_neg_unlink_rcb(void *parent, ncf_rcb_t *rcb);
/* The end of an initial negotiation: the block's init reason is cleared,
   fdb_ng_cnt counted down and ncf_chk_facinit run (nothing without init). */
void ncf_neg_init_done(ncf_rcb_t *rcb);
/* Frees a block (after its init handling), wherever it waits. */
void ncf_neg_free(ncf_rcb_t *rcb);
/* 1 when the facility block is still a live, started facility. */
int ncf_neg_fdb_started(ncf_fdb_t *p_fdb);
/* Reconnection's steps stored in role control blocks. */
void ncf_try_reconnection(ncf_rcb_t *rcb, void *arg, zeb_status_t sts);
void ncf__hdl_facility_update_ok(ncf_rcb_t *rcb, void *answer, zeb_status_t sts);
void ncf__hdl_facility_update_fail(ncf_rcb_t *rcb, void *arg, zeb_status_t sts);
/* Delays after failures: NCF_RECONNECT_RETRY_SECS (default 30, 1..3600)
   and NCF_RECONNECT_COLLISION_SECS (default 5, 1..3600). */
uint32_t ncf_neg_retry_secs(void);
uint32_t ncf_neg_collision_secs(void);

#ifdef ZEB_FAULT_INJECTION
/* Tests: replace the outside calls (NULL restores the real ones). */
void ncf_neg_test_set_ops(const ncf_neg_ops_t *ops);
#endif

ZEB_END_DECLS

#endif
