// Stand-ins of the flow-control modules until each is built; each group goes
// when its module arrives.
#include "fct/fct.h"

// ==== fct_app.cpp ====
void fct_first_call(void) {}
int32_t fct_get_credit_grant_bytes_api(void) { return 20000; }
int fct_app_may_send(uint32_t, uint32_t chanword, uint32_t, uint32_t, uint32_t *req_chanword)
{
    *req_chanword = chanword;
    return 1;
}
void fct_app_credit_granted(uint32_t, uint32_t) {}
void fct_app_count_grant_received(uint32_t) {}
void fct_app_pending_req(uint32_t) {}
void fct_app_reset_credits(void) {}

// ==== fct_acp.cpp ====
void fct_startup(void) {}
void fct_consume_link_credit(ncf_fdb_t *, ncf_ndb_t **, uint32_t, uint32_t) {}
