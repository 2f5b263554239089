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

// ==== crm_be_blk.cpp ====
void crm_be_define_types(void)
{
    crm__define("crm_kr_block", crm_dt_kr_block, sizeof(crm_kr_block), alignof(crm_kr_block));
    crm__define("crm_server_block", crm_dt_server_block, sizeof(crm_server_block), alignof(crm_server_block));
    crm__define("crm_tx_kr_block", crm_dt_tx_kr_block, sizeof(crm_tx_kr_block), alignof(crm_tx_kr_block));
}
crm_kr_block *crmbe_create_krb(uint32_t, ncf_fdb_t *, const jnl_je_id_t *, const char *)
{
    return nullptr;
}
bool crmbe_find_krb(uint32_t, ncf_fdb_t *, crm_kr_block **krb)
{
    *krb = nullptr;
    return false;
}
void crmbe_delete_krb(crm_kr_block *) {}
crm_server_block *crmbe_create_srb(crm_kr_block *, uint32_t, uint32_t, knl_pid_t)
{
    return nullptr;
}
crm_server_block *crmbe_find_srb_for_sr(void *, uint32_t, uint32_t)
{
    return nullptr;
}
void crmbe_delete_srb(crm_server_block *) {}
void crmbe_delete_tkb(crm_tx_kr_block *) {}
crm_tx_kr_block *crmbe_find_tkb_for_channel(const uint32_t *, uint32_t, uint32_t)
{
    return nullptr;
}
void crm_tkb_trace(crm_tx_kr_block *, const char *, const char *, uint32_t) {}

// ==== crm_be_sched.cpp ====
void crmbe_enq_from_tr(ncf_fdb_t *, const crm_enq_msg_t *, ncf_ndb_t *) {}
int q_enq_to_kr(ncf_fdb_t *, const crm_enq_msg_t *, ncf_ndb_t *)
{
    return 0;
}
int crmbe_create_tkb(ncf_fdb_t *, const crm_tx_dx_t *, ncf_ndb_t *, uint32_t, uint32_t, uint32_t, uint32_t,
                     crm_tx_kr_block **tkb, int, uint32_t, int)
{
    *tkb = nullptr;
    return 1;
}
bool crmbe_find_tkb(const uint32_t *, crm_tx_kr_block **tkb, uint32_t, uint32_t)
{
    *tkb = nullptr;
    return false;
}
void crmbe_insert_tkb_in_wait_q(crm_qhead_t *, uint32_t, crm_tx_kr_block *) {}
void crmbe_tkb_wait_q_event(crm_qhead_t *, uint32_t) {}
void process_waiting_tkb(uint32_t, crm_tx_kr_block *) {}
bool tkb_must_wait(crm_tx_kr_block *, uint32_t)
{
    return true;
}
bool lower_csn_unvoted(crm_tx_kr_block *)
{
    return false;
}
void crmbe_remove_from_wait_q(crm_tx_kr_block *) {}
void q_to_get_server(crm_tx_kr_block *) {}
void q_to_get_cache(crm_tx_kr_block *) {}
bool crmbe_get_srb(crm_tx_kr_block *)
{
    return false;
}
void crmbe_release_srb(crm_tx_kr_block *) {}
void crmbe_free_srb(crm_server_block *, crm_kr_block *) {}
void crmbe_resume_get_server_q(crm_kr_block *) {}
void crmbe_reschedule_tkb(crm_tx_kr_block *, zeb_status_t) {}
void crmbe_tkb_sr_exception(crm_tx_kr_block *) {}
void crmbe_tkb_sr_action(crm_tx_kr_block *, uint32_t) {}
void crmbe_start_scan(void) {}

// ==== crm_be_srv.cpp ====
void crmbe_msg_to_serverEx(crm_tx_kr_block *, uint32_t, zeb_status_t, const void *, uint32_t, uint32_t) {}
void crmbe_msg_to_server(crm_tx_kr_block *, uint32_t, zeb_status_t, const void *, uint32_t) {}
void crmbe_deliver_to_server(crm_server_block *, const void *, uint32_t) {}
void crmbe_release_deferred_commit(crm_server_block *) {}
void crmbe_release_deferred_commits(crm_kr_block *) {}
bool crmbe_send_enq_to_sr(crm_tx_kr_block *)
{
    return false;
}
void crmbe_set_uncertain_tx_count(uint32_t) {}
bool crmbe_replay_tkb_replies(crm_tx_kr_block *, crm_be_tx_block *)
{
    return true;
}
void crmbe_replay_betb_replies(crm_be_tx_block *) {}
void deliver_pending_replies_to_beco(crm_tx_kr_block *) {}
void crmbe_cb_reply_from_server(uint32_t, uint32_t, void *, uint32_t) {}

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
