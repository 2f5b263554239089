/* The router search's calls into the facility negotiation and the link
   machine, as one table: the release build always calls the real ones;
   test builds may replace them, so that a search can be driven in one
   process without links, answers or retry timers. */
#ifndef ZEB_NCF_NCF_TRSRCH_INT_H
#define ZEB_NCF_NCF_TRSRCH_INT_H

#include "ncf/ncf.h"

struct ncf_trsrch_ops_t {
    void (*snd_facility_update)(ncf_rcb_t *p_rcb);
    zeb_status_t (*initiate_asynch)(ncf_ndb_t *p_ndb);
    void (*schedule_retry)(const ncf_retry_t *retry);
    void (*cancel_retry_timer)(ncf_fdb_t *p_fdb);
    void (*chk_facinit)(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
};

ZEB_BEGIN_DECLS

#ifdef ZEB_FAULT_INJECTION
/* Tests: replace the calls (NULL restores the real ones). */
void ncf_trsrch_test_set_ops(const ncf_trsrch_ops_t *ops);
/* Tests: the real calls, for a replacement that passes some through. */
const ncf_trsrch_ops_t *ncf_trsrch_real_ops(void);
#endif

ZEB_END_DECLS

#endif
