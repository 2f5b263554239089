// Stand-ins of the engine's modules while they are written side by side.
// Each group is replaced by its own file; the group goes when the file
// comes.
#include "crm/crm_int.h"

#include "runtime/ddc.h"
#include "runtime/err.h"

#include <cstdio>

#include <cstring>

// Shared by the groups (stays until the last group goes).
namespace {
[[maybe_unused]] const char *const crm__empty_p[] = {""};
[[maybe_unused]] void crm__define(const char *name, int32_t dtype, uint32_t size, uint32_t align)
{
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", crm__empty_p);
}
} // namespace

// ==== crm_be_jst.cpp ====
void crmbe_set_tkb_jnl_state(crm_tx_kr_block *tkb, uint32_t new_state, const void *)
{
    tkb->jnl_state = new_state;
}
void crmbe_tkb_flush_done(crm_tx_kr_block *) {}
uint32_t crm_next_csn(uint32_t csn)
{
    return csn == 0xFFFFFFFFu ? 1u : csn + 1u;
}
void crmbe_set_tkb_ftm_state(crm_tx_kr_block *, uint32_t) {}

// ==== crm_be_vote.cpp ====
void crmbe_vreq_from_tr(ncf_fdb_t *, const crm_vreq_msg_t *, uint32_t, ncf_ndb_t *) {}
void crmbe_commit_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *, ncf_ndb_t *) {}
void crmbe_abort_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *, ncf_ndb_t *) {}
void crmbe_forget_from_tr(ncf_fdb_t *, const crm_msg_hdr_t *, ncf_ndb_t *) {}
void crmbe_request_vote(crm_be_tx_block *) {}
void crmbe_send_vote(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ncf_ndb_t *, crm_be_tx_block *) {}
void crmbe_send_tx_votes(crm_be_tx_block *, ncf_ndb_t *) {}
void crmbe_send_settx_abort(crm_tx_kr_block *, void *) {}
void crmbe_check_vote_complete(crm_be_tx_block **) {}
void crmbe_commit_tx(crm_be_tx_block **) {}
void crmbe_abort_tx(crm_be_tx_block *, zeb_status_t, uint32_t) {}
void crmbe_forget_tx_if_done(crm_be_tx_block **) {}
void send_vreq_to_sr(crm_tx_kr_block *) {}
void process_sr_vote(crm_tx_kr_block *) {}
void send_commit_to_sr(crm_tx_kr_block *) {}
void send_abort_to_sr(crm_tx_kr_block *) {}
void process_sr_ack(crm_tx_kr_block *) {}
void crmbe_request_replay(crm_be_tx_block **, uint32_t) {}
void crmbe_request_tkb_replay(crm_tx_kr_block **) {}
ncf_ndb_t **crm_ncf_gal_ex(ncf_fdb_t *, uint32_t, uint32_t *count)
{
    *count = 0;
    return nullptr;
}
void crmbe_done_q_scan(uint32_t, uint32_t, void *, uint32_t) {}
void crm_cb_betb_undeleted(uint32_t, uint32_t, void *, uint32_t) {}
void crmbe_cb_accept_from_server(uint32_t, uint32_t, void *, uint32_t) {}
void crmbe_cb_reject_from_server(uint32_t, uint32_t, void *, uint32_t) {}
void crmbe_cb_ack_from_sr(uint32_t, uint32_t, void *, uint32_t) {}
