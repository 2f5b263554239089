// Flow-control credits, application side: one credit record per (facility,
// direction) in the process, charged by every message the application
// sends and refilled by the ACP's credit messages.  Runs under glo_zeb_lock
// (the caller's thread or the poll thread); the records are process-wide.
#include "fct/fct_int.h"

#include "api/api_lib.h"
#include "api/api_msg.h"
#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "rsc/rsc.h"

#include <cstring>
#include <vector>

namespace {

int32_t fct__grant_bytes_api = 20000;
// A handful of (facility, direction) pairs per process: a vector scanned
// from the front beats any index at this size.
std::vector<fct_app_credit_t> fct__app_credits;
uint32_t fct__app_bad_dir;

const char *const fct__fctl_p[] = {
    "E(fct_fctl_none,fct_fctl_fe_to_tr,fct_fctl_tr_to_fe,fct_fctl_tr_to_be,fct_fctl_be_to_tr,"
    "fct_fctl_brd_fe_to_tr,fct_fctl_brd_tr_to_be,fct_fctl_brd_be_to_tr,fct_fctl_brd_tr_to_fe,"
    "fct_fctl_last_plus_1)",
    ""};
const char *const fct__msg_p[] = {"%O(fct_fctl_t)msg_dir", ""};
const char *const fct__link_credit_p[] = {
    "%O(rdm_optr_t)fdbptr%O(fct_fctl_t)msg_dir%O(rdm_optr_t)dst_ndbptr%ULgrant_wait_secs%SLavail_credit"
    "%ULfdb_id%ULndb_sequence",
    ""};
const char *const fct__link_credit_req_p[] = {
    "%O(rdm_optr_t)fdbptr%O(fct_fctl_t)msg_dir%O(rdm_optr_t)src_ndbptr%ULrsp_usecnt%ULrsp_dsp_code"
    "%ULndb_sequence",
    ""};
const char *const fct__app_credit_p[] = {
    "%ULfdb_id%O(fct_fctl_t)msg_dir%SLcredit%O(zeb_bool_t)req_pending%ULreq_channel%ULtime_cdt_requested"
    "%ULtime_cdt_granted",
    ""};
const char *const fct__app_credit_req_p[] = {"%O(rdm_optr_t)fdbptr%O(fct_fctl_t)msg_dir%ULipchdl%ULchannel", ""};

uint32_t fct__now_secs()
{
    knl_timespec_t t{};
    (void)knl_gettime(&t);
    return (uint32_t)t.seconds;
}

// The six counters of an application direction in the process counter
// block (blocks cli_txn, cli_brd, srv_txn, srv_brd in that order), or NULL
// when the process has no counter block yet.
uint32_t *fct__app_ctrs(uint32_t dir)
{
    rsc_prc_cntr_t *c = api_glo()->counters;
    if (c == nullptr)
        return nullptr;
    static_assert(offsetof(rsc_prc_cntr_t, fct_srv_brd_cdt_stall_max_sec) -
                          offsetof(rsc_prc_cntr_t, fct_cli_txn_cdt_reqs) ==
                      23 * sizeof(uint32_t),
                  "four blocks of six counters");
    uint32_t block;
    switch (dir) {
    case fct_fctl_fe_to_tr: block = 0; break;
    case fct_fctl_brd_fe_to_tr: block = 1; break;
    case fct_fctl_be_to_tr: block = 2; break;
    case fct_fctl_brd_be_to_tr: block = 3; break;
    default: return nullptr;
    }
    return &c->fct_cli_txn_cdt_reqs + block * 6;
}
enum fct__app_ctr_t : uint32_t { fct__reqs, fct__grnts, fct__grnts_recv, fct__stalls, fct__stall_sec, fct__stall_max };

void fct__set_last(int32_t credit)
{
    if (rsc_prc_cntr_t *c = api_glo()->counters)
        c->fct_ga_credit_last_fac = credit;
}

fct_app_credit_t *fct__get_app_credit(uint32_t fac_id, uint32_t dir)
{
    for (fct_app_credit_t &r : fct__app_credits)
        if (r.fdb_id == fac_id && r.msg_dir == dir)
            return &r;
    fct_app_credit_t r{};
    r.fdb_id = fac_id;
    r.msg_dir = dir;
    fct__app_credits.push_back(r);
    return &fct__app_credits.back();
}

} // namespace

int fct_app_dir_valid(uint32_t dir)
{
    return dir == fct_fctl_fe_to_tr || dir == fct_fctl_be_to_tr || dir == fct_fctl_brd_fe_to_tr ||
           dir == fct_fctl_brd_be_to_tr;
}

int32_t fct_app_low_water(void)
{
    return fct__grant_bytes_api - fct__grant_bytes_api / 8;
}

void fct_first_call(void)
{
    ddc_define_ds("fct_fctl_t", fct_dt_fctl, 4, 4, 0, nullptr, "", fct__fctl_p);
    ddc_define_ds("fct_credit_req_msg_t", fct_dt_credit_req_msg, sizeof(fct_credit_req_msg_t), 4, 0, nullptr, "",
                  fct__msg_p);
    ddc_define_ds("fct_credit_grant_msg_t", fct_dt_credit_grant_msg, sizeof(fct_credit_grant_msg_t), 4, 0, nullptr,
                  "", fct__msg_p);
    ddc_define_ds("fct_link_credit_t", fct_dt_link_credit, sizeof(fct_link_credit_t), alignof(fct_link_credit_t), 0,
                  nullptr, "", fct__link_credit_p);
    ddc_define_ds("fct_link_credit_req_t", fct_dt_link_credit_req, sizeof(fct_link_credit_req_t),
                  alignof(fct_link_credit_req_t), 0, nullptr, "", fct__link_credit_req_p);
    ddc_define_ds("fct_app_credit_t", fct_dt_app_credit, sizeof(fct_app_credit_t), alignof(fct_app_credit_t), 0,
                  nullptr, "", fct__app_credit_p);
    ddc_define_ds("fct_app_credit_req_t", fct_dt_app_credit_req, sizeof(fct_app_credit_req_t),
                  alignof(fct_app_credit_req_t), 0, nullptr, "", fct__app_credit_req_p);
    // A grant of 0 would leave every send waiting for the next grant for
    // ever (the credit after a grant must be positive for a send to pass).
    fct__grant_bytes_api = env_atoi_getenv("CREDIT_GRANT_BYTES_API", 20000, 1, 2147483647);
}

int32_t fct_get_credit_grant_bytes_api(void)
{
    return fct__grant_bytes_api;
}

int fct_app_may_send(uint32_t fac_id, uint32_t chanword, uint32_t dir, uint32_t bytes, uint32_t *req_chanword)
{
    if (!fct_app_dir_valid(dir)) {
        // A caller's bug, not the application's: refused and counted.
        fct__app_bad_dir++;
        ZEB_TRACE(env_sbs_fct, "fct_app_may_send: direction %u refused", (unsigned)dir);
        *req_chanword = chanword;
        return 0;
    }
    fct_app_credit_t *r = fct__get_app_credit(fac_id, dir);
    *req_chanword = r->req_channel;
    int answer = 0;
    if (r->credit >= 1) {
        int64_t left = (int64_t)r->credit - (int64_t)bytes;
        r->credit = left < INT32_MIN ? INT32_MIN : (int32_t)left;
        fct__set_last(r->credit);
        answer = 1;
    }
    // Ask once an eighth of the grant is spent, not when it runs out: the
    // next grant then travels while the other seven eighths are spent (and
    // waits in the receive queue until they are), so a steady sender stops
    // for a round trip to the ACP only when that round trip takes longer
    // than sending most of a grant.  Still one request out at a time,
    // answered by one grant each; and a grant far beyond the traffic
    // (credit practically off) is still asked for once.
    if (r->req_pending || r->credit > fct_app_low_water())
        return answer;
    r->req_pending = 1;
    r->req_channel = chanword;
    *req_chanword = chanword;
    fct_app_req_msg_t req{};
    api__fill_request_header(&req, chanword & 0xFFFFu);
    req.chanword = chanword;
    req.fac_id = fac_id;
    req.msg_dir = dir;
    r->time_cdt_requested = fct__now_secs();
    if (uint32_t *c = fct__app_ctrs(dir))
        c[fct__reqs]++;
    zeb_status_t sts = api_send_n_message_wrap(API_EVT_APP2ACP_REQ_CREDIT, &req, sizeof req);
    if (zeb_sts_failed(sts)) {
        // Nothing will answer: the next send asks again (the caller learns
        // of the lost ACP from its own wait).
        ZEB_TRACE(env_sbs_fct, "credit request for facility %u direction %u not sent: %08X", (unsigned)fac_id,
                  (unsigned)dir, (unsigned)sts);
        r->req_pending = 0;
    }
    return answer;
}

void fct_app_credit_granted(uint32_t fac_id, uint32_t dir)
{
    if (!fct_app_dir_valid(dir)) {
        fct__app_bad_dir++;
        ZEB_TRACE(env_sbs_fct, "fct_app_credit_granted: direction %u refused", (unsigned)dir);
        return;
    }
    fct_app_credit_t *r = fct__get_app_credit(fac_id, dir);
    r->req_pending = 0;
    // Replaced, not added: an overdraft is forgiven, and an early grant
    // (asked at the low-water mark) does not pile up credit.
    r->credit = fct__grant_bytes_api;
    fct__set_last(r->credit);
    r->time_cdt_granted = fct__now_secs();
    if (uint32_t *c = fct__app_ctrs(dir)) {
        c[fct__grnts]++;
        if (r->time_cdt_granted > r->time_cdt_requested && r->time_cdt_requested != 0) {
            uint32_t secs = r->time_cdt_granted - r->time_cdt_requested;
            c[fct__stalls]++;
            c[fct__stall_sec] += secs;
            if (secs > c[fct__stall_max])
                c[fct__stall_max] = secs;
        }
    }
}

void fct_app_count_grant_received(uint32_t dir)
{
    if (uint32_t *c = fct__app_ctrs(dir))
        c[fct__grnts_recv]++;
}

void fct_app_pending_req(uint32_t chanword)
{
    for (fct_app_credit_t &r : fct__app_credits)
        if (r.req_pending && r.req_channel == chanword)
            r.req_pending = 0;
}

void fct_app_reset_credits(void)
{
    fct__app_credits.clear();
}

#ifdef ZEB_FAULT_INJECTION
const fct_app_credit_t *fct_test_app_credit(uint32_t fac_id, uint32_t dir)
{
    for (const fct_app_credit_t &r : fct__app_credits)
        if (r.fdb_id == fac_id && r.msg_dir == dir)
            return &r;
    return nullptr;
}
uint32_t fct_test_app_bad_dir(void)
{
    return fct__app_bad_dir;
}
#endif
