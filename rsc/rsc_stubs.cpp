// Handlers and hooks of the parts of the partition subsystem that are not
// built yet.  Each group below is replaced by its module when that part
// comes; until then the events are traced and otherwise left alone, so the
// core, its listeners and its dumps run in every ACP.
#include "rsc/rsc_int.h"

#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

namespace {

void rsc__not_yet(const char *what, uint32_t sbs, uint32_t evtcod)
{
    ZEB_TRACE(rsc__sbs, "%s: event %u/%u not handled yet", what, (unsigned)sbs, (unsigned)evtcod);
}

} // namespace

/* ---- priority switching, recovery callbacks and journal events ---- */

namespace {
void rsc__hdl_priswitch(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_hdl_priswitch", sbs, evtcod);
}
void rsc__hdl_cl_nonrecpar_chan(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_hdl_cl_nonrecpar_chan", sbs, evtcod);
}
} // namespace

void rsc__listen_priswitch_events(void)
{
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_priswitch, rsc__hdl_priswitch, "env_sbs_rsc rsc_evt_priswitch");
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_cl_nonrecpar_chan, rsc__hdl_cl_nonrecpar_chan,
                        "env_sbs_rsc rsc_evt_cl_nonrecpar_chan");
}

zeb_status_t rsc_hdl_jam_event(jam_evt_code_t code, const knl_net_full_id_t *, ncf_fdb_t *)
{
    rsc__not_yet("rsc_hdl_jam_event", env_sbs_jam, code);
    return ZEB_STS_OK;
}

/* ---- partition state machine on the back end ---- */

namespace {
void rscdclut__check_priority(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rscdclut__check_priority", sbs, evtcod);
}
void rscdclut__check_tr_ok(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rscdclut__check_tr_ok", sbs, evtcod);
}
} // namespace

void rsc__listen_timer_events(void)
{
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_checkpri, rscdclut__check_priority, "env_sbs_rsc rsc_evt_checkpri");
    (void)evt_listen_ex(env_sbs_rsc, rsc_evt_check_trok, rscdclut__check_tr_ok, "env_sbs_rsc rsc_evt_check_trok");
}

void rsc_ppb_quo_check(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_ppb_quo_check", sbs, evtcod);
}

// The partition pass over the facility's partition blocks (router views
// made and dropped, history entries, waiting partitions re-derived).
void rsc__scan_partitions(rsc_fad_t *, ncf_ndb_t *, uint32_t) {}

/* ---- key-range election on the router ---- */

void rsc_krb_quo_check(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_krb_quo_check", sbs, evtcod);
}

/* ---- channel declaration in the ACP ---- */

void rsc_r_declare(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_r_declare", sbs, evtcod);
}

void rsc_s_declare(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_s_declare", sbs, evtcod);
}

void rsc_undeclare(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_undeclare", sbs, evtcod);
}

void rsc_hdl_ipc_lost(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_hdl_ipc_lost", sbs, evtcod);
}

void rsc__hdl_partition_deleted(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc__hdl_partition_deleted", sbs, evtcod);
}

/* ---- back-end partitions and partition history ---- */

void rsc_PpbTxScanNext(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_PpbTxScanNext", sbs, evtcod);
}

const char *rsc__ppb_name(const void *)
{
    return "<no partition name>";
}

/* ---- SET PARTITION, suspend and resume ---- */

void rsc_PrtSuspendTimeout(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_PrtSuspendTimeout", sbs, evtcod);
}

void rsc_PrtSuspended(uint32_t sbs, uint32_t evtcod, void *, uint32_t)
{
    rsc__not_yet("rsc_PrtSuspended", sbs, evtcod);
}

void rsc__SetFacilityFailover(uint32_t policy, rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "Setting facility %s failover policy to %u", rsc_fac_name(fad->fad_facid),
              (unsigned)policy);
}

/* ---- broadcast destinations ---- */

void rsc__remove_ems(rsc_fad_t *, ncf_ndb_t *, uint32_t) {}
void rsc__send_updmsk(rsc_fad_t *, uint32_t) {}
void rsc__dump_ems_blocks(void *) {}

/* ---- routing by key ---- */

void rsc__send_keyinf_to(rsc_fad_t *, ncf_ndb_t *) {}

/* ---- key-range trees ---- */

void rsc__tree_be_lost(rsc_fad_t *, ncf_ndb_t *) {}
void rsc__dump_tree_nodes(rsc_fad_t *) {}

/* ---- server declaration on the router ---- */

void rsc__retry_wait_jnl_partitions(rsc_fad_t *) {}
void rsc__forget_prv_nodes(rsc_fad_t *, ncf_ndb_t *) {}

void rsc__krb_bound_texts(const void *, const char **low, const char **high)
{
    *low = "";
    *high = "";
}

/* ---- facility deletion and server-class deletion ---- */

// Until the deletion of partitions and server classes exists, a facility
// that goes down takes its block and everything under it.
void rsc_delete_facility(rsc_fad_t *fad)
{
    rsc_free_fad(fad);
}

void rsc_delete_fe(rsc_fad_t *fad)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_fe;
}

void rsc_delete_tr(rsc_fad_t *fad)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_tr;
}

void rsc_delete_be(rsc_fad_t *fad)
{
    fad->fad_flags &= ~(uint32_t)rsc_fad_be;
}

/* ==== handlers of received partition messages ==== */

// The router's and front end's handling comes with those parts; the
// dispatcher has already checked each message against its length.
void rsc_handle_updmsk(rsc_fad_t *fad, const rsc_qrmmsg_updmsk_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "RSC_HANDLE_UPDMSK called: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}
void rsc_handle_dclsrv(rsc_fad_t *fad, const rsc_qrmmsg_dclsrv_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_dclsrv: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}
void rsc_handle_keyinf(rsc_fad_t *fad, const rsc_qrmmsg_keyinf_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_keyinf: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}
void rsc_handle_delscl(rsc_fad_t *fad, const rsc_qrmmsg_delscl_t *, uint32_t len, ncf_ndb_t *)
{
    ZEB_TRACE(rsc__sbs, "rsc_handle_delscl: %u bytes for fac %s, not handled yet", (unsigned)len,
              rsc_fac_name(fad->fad_facid));
}

/* ==== rsc_psm.cpp (state machine) ==== */

const char *rsc_ps_to_str(uint32_t)
{
    return "UNKNOWN - update rsc_ps_to_str()";
}
const char *rsc_failover_policy_to_str(uint32_t)
{
    return "unknown";
}
int rsc_is_standby_state(uint32_t state)
{
    return state == rsc_ps_standby;
}
void rsc__update_ppb_state_nolog(rsc_ppb_t *ppb, uint32_t new_state, const knl_net_full_id_t *)
{
    ppb->ppb_pst = new_state;
}
void rsc__update_ppb_state(rsc_ppb_t *ppb, uint32_t new_state, const knl_net_full_id_t *)
{
    ppb->ppb_pst = new_state;
}
void rsc_set_ppb_from_tpsbs(rsc_ppb_t *) {}
rsc_tpsb_t *rsc__create_tpsb(rsc_ppb_t *, ncf_ndb_t *)
{
    return nullptr;
}
rsc_tpsb_t *rsc__find_tpsb(rsc_ppb_t *, ncf_ndb_t *)
{
    return nullptr;
}
rsc_ppb_t *rsc__find_ppb_by_krid(rsc_fad_t *, rsc_krid_t)
{
    return nullptr;
}
zeb_status_t rsc_get_next_krid(uint32_t, rsc_krid_t *)
{
    return ZEB_STS_NOMOREPRT;
}
uint32_t rsc_free_krid(rsc_krid_t krid)
{
    return RSC_KRID_SLOT(krid);
}
void rsc_unset_krid(rsc_krid_t) {}
void rsc_set_krid(uint32_t, uint32_t) {}
int rsc_get_partition_state(ncf_fdb_t *, uint32_t, uint32_t *)
{
    return 0;
}
void rsc__add_ppb_history(rsc_ppb_t *, uint32_t, uint32_t) {}

/* ==== rsc_dpb.cpp (declaration blocks) ==== */

rsc_dpb_t *rsc_allocate_dpb_ex(rsc_fad_t *, const uint8_t *, uint32_t, int)
{
    return nullptr;
}
rsc_dpb_t *rsc_allocate_dpb(rsc_fad_t *, const uint8_t *, uint32_t)
{
    return nullptr;
}
rsc_ppb_t *rsc_deallocate_dpb(rsc_dpb_t *)
{
    return nullptr;
}
rsc_ppb_t *rsc_dpb_ppb(rsc_dpb_t *)
{
    return nullptr;
}
void rsc_link_dpb_to_ppb(rsc_dpb_t *, rsc_ppb_t *) {}
void rsc__ResetPpb(rsc_ppb_t *) {}
void rsc_return_declare_status(uint32_t, uint32_t, ncf_fdb_t *, zeb_status_t, rsc_dpb_t *, uint32_t) {}
void rsc_channel_event(ncf_fdb_t *, uint32_t, uint32_t, uint32_t) {}
void rsc_dpb_event(ncf_fdb_t *, rsc_dpb_t *, uint32_t) {}
void rsc_force_exit_declared_processes(uint32_t) {}

/* ==== rsc_ppb.cpp (back-end partitions and history) ==== */

zeb_status_t rsc_allocate_ppb(rsc_fad_t *, const uint8_t *, uint32_t, rsc_ppb_t **)
{
    return ZEB_STS_ACPINSRES;
}
void rsc__deallocate_ppb(rsc_ppb_t *) {}
rsc_phr_t *rsc_AddPHR(rsc_fad_t *, const void *, uint32_t, const jnl_je_id_t *)
{
    return nullptr;
}
rsc_phr_t *rsc_UpdatePhr(rsc_fad_t *, const jnl_je_id_t *, uint32_t)
{
    return nullptr;
}
void rsc_PurgePhr(rsc_fad_t *fad)
{
    fad->fad_flags |= rsc_fad_jnl_up;
}
void rsc_FreePHR(rsc_phr_t *) {}
zeb_status_t rsc_fill_krd(rsc_krd_t *, const uint8_t *, uint32_t)
{
    return ZEB_STS_INVKEYFMT;
}
void rsc__DestroyKrd(rsc_krd_t *) {}
void rscprtn_set_partition_warning(rsc_ppb_t *, uint32_t) {}
rsc_ppb_t *rsc_next_ppb(rsc_fad_t *, uint32_t *)
{
    return nullptr;
}

/* ==== rsc_dcl.cpp (channel declaration) ==== */

void rsc_complete_req_decl(ncf_fdb_t *, rsc_dpb_t *) {}
void rsc_add_server(ncf_fdb_t *, rsc_ppb_t *, rsc_dpb_t *) {}
rsc_ppb_t *rsc__FindPpbByKey(rsc_fad_t *, const uint8_t *, uint32_t)
{
    return nullptr;
}
rsc_ppb_t *rsc__FindPpbByName(rsc_fad_t *, const char *)
{
    return nullptr;
}
void rsc__QOpenEventFad(uint32_t, uint32_t, rsc_fad_t *, const void *, uint32_t) {}
void rsc__QOpenEventPpb(uint32_t, uint32_t, rsc_ppb_t *, const void *, uint32_t) {}
void rsc__replay_open_events(void *) {}
void rsc_DisposeOpenEvent(rsc_ppb_actnq_t *, ncf_fdb_t *, zeb_status_t) {}
