/* Flow-control credits: per facility and direction, between an application
   and its ACP (application side) and between the ACPs of a facility (ACP
   side, query/response dispatch code 6).  (Owners: fct_app.cpp for the
   application side, fct_acp.cpp for the ACP side.) */
#ifndef ZEB_FCT_FCT_H
#define ZEB_FCT_FCT_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

#include <cstdint>

struct ncf_fdb_t;
struct ncf_ndb_t;

/* Direction of travel. */
enum fct_fctl_t : uint32_t {
    fct_fctl_none = 0,
    fct_fctl_fe_to_tr = 1,
    fct_fctl_tr_to_fe = 2,
    fct_fctl_tr_to_be = 3,
    fct_fctl_be_to_tr = 4,
    fct_fctl_brd_fe_to_tr = 5,
    fct_fctl_brd_tr_to_be = 6,
    fct_fctl_brd_be_to_tr = 7,
    fct_fctl_brd_tr_to_fe = 8,
    fct_fctl_last_plus_1 = 9,
};

ZEB_BEGIN_DECLS

/* ---- every process ---- */
void fct_first_call(void);
int32_t fct_get_credit_grant_bytes_api(void);

/* ---- application side (under glo_zeb_lock) ---- */
/* Charges one outgoing message; 1 when it may go now, 0 when the caller
   must wait for a credit message, which arrives on *req_chanword.  A
   direction other than 1, 4, 5 or 7 is refused (0, nothing charged). */
int fct_app_may_send(uint32_t fac_id, uint32_t chanword, uint32_t dir, uint32_t bytes, uint32_t *req_chanword);
void fct_app_credit_granted(uint32_t fac_id, uint32_t dir);
void fct_app_count_grant_received(uint32_t dir);
void fct_app_pending_req(uint32_t chanword);
void fct_app_reset_credits(void);

/* ---- ACP side ---- */
void fct_startup(void);
/* Free bytes of the own node's journal, which decide whether a back end
   grants credit; the transaction engine, which keeps the journal open,
   registers its answer at its first call.  NULL removes it; without one
   the answer is 0, as for a journal that is not open. */
typedef uint32_t (*fct_free_jnl_bytes_fn_t)(void);
void fct_set_free_jnl_bytes_hook(fct_free_jnl_bytes_fn_t fn);
/* Charges bytes against the link credit toward each node of the NULL-ended
   list; never waits. */
void fct_consume_link_credit(ncf_fdb_t *p_fdb, ncf_ndb_t **dst, uint32_t dir, uint32_t bytes);

ZEB_END_DECLS

#endif
