// Stand-ins for the journal access manager's functions whose modules are
// still being written; each module's author deletes its lines here when
// the real ones land.
#include "jnl/jam_int.h"
#include "rsc/rsc.h"

// ---- jamcore (jnl/jam_acc.cpp) ----
jam_config_t *jam__config = nullptr;
zeb_bool_t jam__fast_dead_be_scan = 0;
zeb_status_t jam_first_call(void) { return ZEB_STS_OK; }
zeb_status_t jam_startup(void) { return ZEB_STS_OK; }
zeb_status_t jam_open_own_jnl(void) { return ZEB_STS_OK; }
ncf_ndb_t *jam_get_jnl_ndb(ncf_fdb_t *, const knl_net_full_id_t *) { return nullptr; }
zeb_status_t jam_report_jnl_opened(const knl_net_full_id_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
void jam_set_bpt_failback(zeb_bool_t) {}
void jam_dump_structures(uint32_t, cifshow_dump_sink_t *) {}
jam_jnl_lock_blk_t *jam__find_jlb(const knl_net_full_id_t *) { return nullptr; }
jam_jnl_lock_blk_t *jam__find_own_jlb(void) { return nullptr; }
jam_jnl_acs_blk_t *jam__find_jab(ncf_fdb_t *, const knl_net_full_id_t *, jam_jnl_lock_blk_t *) { return nullptr; }
zeb_status_t jam_get_lock(zeb_bool_t, zeb_bool_t, zeb_bool_t, zeb_bool_t, jam_jnl_lock_blk_t *,
                          const knl_net_full_id_t *, knl_lksb_t *) { return ZEB_STS_OK; }
void jam__lock_and_open_jnl(const knl_net_full_id_t *) {}
void jam__open_jnl_for_facs(jam_jnl_lock_blk_t *) {}
void jam__close_jnl(jam_jnl_lock_blk_t *) {}
void jam__queue_close_jnl(jam_jnl_lock_blk_t *) {}
void jam__close_jnl_for_fac(jam_jnl_lock_blk_t *, jam_jnl_acs_blk_t *) {}
zeb_status_t get_journal_defn_timed(jam_jnl_lock_blk_t *, jnl_all_disks_description_t *) { return ZEB_STS_OK; }
void jam__add_jlb_response(jam_jnl_lock_blk_t *, const qrm_rsp_id_t *) {}
void dispatch_jlb_responses(zeb_status_t, jam_jnl_lock_blk_t *) {}
void report_jnl_open(jam_jnl_lock_blk_t *, const knl_net_full_id_t *, jam_jnl_acs_blk_t *, uint32_t, ncf_ndb_t *,
                     zeb_bool_t) {}
void report_jnl_close(ncf_ndb_t *, const knl_net_full_id_t *, ncf_fdb_t *, zeb_bool_t, zeb_bool_t) {}
void jam__free_any_queued_owner_lock(const knl_net_full_id_t *) {}
int jlbCancelOwnerLockTimer(jam_jnl_lock_blk_t *) { return 0; }
void jam_cb_open_jnl_if_visible(uint32_t, uint32_t, void *, uint32_t) {}
void jam_cb_close_jnl(uint32_t, uint32_t, void *, uint32_t) {}
void jam__cb_lock_timeout(uint32_t, uint32_t, void *, uint32_t) {}
void jam_cb_lock_granted(uint32_t, uint32_t, void *, uint32_t) {}
void jam_cb_lock_blocking(uint32_t, uint32_t, void *, uint32_t) {}

// ---- jammsg (jnl/jam_msg.cpp) ----
void jam__define_msg_types(void) {}
int32_t jam__qmc_to_dtype_or_die(uint32_t) { return 0; }
zeb_status_t jam__send_msg(ncf_ndb_t *, uint32_t, jam_usr_qry_blk_t *, jam_dead_be_blk_t *, ncf_fdb_t *,
                           const qrm_rsp_id_t *, void *) { return ZEB_STS_OK; }
zeb_status_t jam__send_pl_query(ncf_fdb_t *, void *, uint32_t, uint32_t) { return ZEB_STS_OK; }
zeb_status_t jam_qrm_query_handler(qrm_rsp_id_t *, void *, uint32_t, ncf_ndb_t *, ncf_fdb_t *, int32_t)
{
    return ZEB_STS_OK;
}
zeb_status_t jam_qrm_response_handler(zeb_status_t, void *, void *, uint32_t, uint32_t, ncf_ndb_t *)
{
    return ZEB_STS_OK;
}
void jam_cb_dispatch_jam_event(uint32_t, uint32_t, void *, uint32_t) {}
void jam__queue_user_event(jam_evt_code_t, const knl_net_full_id_t *, ncf_fdb_t *) {}
void broadcast_jnl_event(uint32_t, const knl_net_full_id_t *, jam_code_t, const knl_net_full_id_t *, ncf_fdb_t *,
                         ncf_ndb_t *) {}
void broadcast_jnl_lock_rel_req(uint32_t, const knl_net_full_id_t *, jam_code_t, const knl_net_full_id_t *,
                                ncf_fdb_t *, uint32_t) {}
jam_dead_be_blk_t *jam__find_dbb(ncf_fdb_t *, zeb_bool_t) { return nullptr; }
void start_dead_be_scan(ncf_fdb_t *, zeb_bool_t) {}
void kick_dead_be_scan(ncf_fdb_t *) {}
void jam_cb_scan_dead_be(uint32_t, uint32_t, void *, uint32_t) {}
ncf_ndb_t *get_next_cnfg_be(ncf_fdb_t *, ncf_ndb_t **) { return nullptr; }
ncf_ndb_t *jam__first_sby_be(jam_dead_be_blk_t *) { return nullptr; }
void poll_next_dead_be(jam_dead_be_blk_t *) {}
void send_sby_open_req(jam_dead_be_blk_t *) {}
void jam_cb_poll_next_standby_be(uint32_t, uint32_t, void *, uint32_t) {}
void jam__CheckDeadBeScans(ncf_fdb_t *, ncf_ndb_t *) {}
zeb_status_t jam_declare(uint32_t, jam_evt_handler_rtn_t, jam_qry_handler_rtn_t, jam_rsp_handler_rtn_t)
{
    return ZEB_STS_OK;
}
jam_usr_qry_blk_t *jam_new_query(uint32_t, const knl_net_full_id_t *, ncf_fdb_t *, uint32_t) { return nullptr; }
void jam_cb_send_user_query(uint32_t, uint32_t, void *, uint32_t) {}
zeb_status_t jam_respond(const qrm_rsp_id_t *, const void *, uint32_t, const int32_t *) { return ZEB_STS_OK; }

