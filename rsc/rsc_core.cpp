// Partition subsystem core: the facility blocks and the roots, the first
// call, start-up and last call, the listeners, the node network's events,
// the dumps and a few small services (access hash, node-id text, block
// checks).
#include "rsc/rsc_int.h"

#include "knl/knl.h"
#include "knl/ipc.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

// Runs the partition subsystem's life in a process and routes the node network's events to the
// code that acts on them. The first call registers messages, record types and hooks. Start-up, in
// the ACP alone, reads the slot count, makes the root records and tables held in rsc_g_roots and
// rsc_g, and then registers the listeners. A facility-up event hangs a facility block under
// fad_hdr; later events find it by the facility's address, and facility-down hands it to
// rsc_delete_facility. The visitors and dumps walk the same record tree. The last call frees pages
// and tables, but only after a start-up that finished.
rsc_roots_t rsc_g_roots;
// Reset as a whole by rsc_startup, so nothing that must survive a start-up may be kept here. The
// started member tells rsc_last_call whether there is anything to take down.
rsc_globals_t rsc_g;

// Names by event number: the order must stay that of the rsc_evt_ constants. An initializer beyond
// RSC_EVT_COUNT does not compile, but a forgotten one would compile and leave a null pointer at
// the end.
const char *const rsc_evt_names[RSC_EVT_COUNT] = {
    "rsc_evt_tr_be_loss",          "rsc_evt_ppb_rundown_next", "rsc_evt_partition_deleted",
    "rsc_evt_prt_suspend_timeout", "rsc_evt_priswitch",        "rsc_evt_checkpri",
    "rsc_evt_check_trok",          "rsc_evt_cl_nonrecpar_chan", "rsc_evt_wait_master",
    "rsc_evt_rcv_fail_held",
};

namespace {

// Set by the first rsc_first_call of the process, so that messages and record types are registered
// a single time.
bool rsc__types_defined;

// Subsystems and events of the other subsystems that we listen to.  The
// application interface and the transaction engine are not built yet;
// their event numbers are fixed by the protocol between the processes.
constexpr uint32_t rsc__api_evt_req2acp_open = 2;
// Both close events, this one and the server's, end in rsc_undeclare, while the opens go to
// separate handlers, rsc_r_declare for requesters and rsc_s_declare for servers.
constexpr uint32_t rsc__api_evt_req2acp_close = 3;
constexpr uint32_t rsc__api_evt_srv2acp_open = 14;
constexpr uint32_t rsc__api_evt_srv2acp_close = 15;
constexpr uint32_t rsc__api_evt_app2acp_set = 22;
constexpr uint32_t rsc__crm_evtnum_prt_suspended = 9;
constexpr uint32_t rsc__quo_evt_new_backend_quorum = 0;
constexpr uint32_t rsc__quo_evt_new_router_quorum = 1;

// Routers older than this do not know the failover policies.
constexpr uint32_t rsc__vers_failover_policies = 30200000;
// Matches the third name in rsc__policy_p, counted from 0. It is handed to
// rsc__SetFacilityFailover when a router older than the version above joins.
constexpr uint32_t rsc__policy_pre_v32 = 2;

/* ---- record types ---- */

const char *const rsc__hdr_p[] = {"%ULhdr_unused", ""};
const char *const rsc__fad_hdr_p[] = {"%1FL(pjr_scan_done)hdr_flags", ""};
// Adjacent literals join into one piece; the commas separate pieces and the empty string ends the
// list. The names and their order describe rsc_fad_t, so a member added to the structure has to be
// added here too, or the fields printed after it no longer fit the memory. The eight flag names go
// with the count in %8FL.
const char *const rsc__fad_p[] = {
    "%8FL(in_table,fe,tr,be,keyinf_sent,fac_inited,quorate,jnl_up)fad_flags%O(ncf_fdb_t)*fad_facid"
    "%O(rdm_optr_t)fad_krbroot%ULfad_minmsglen%ULfad_tr_access%ULfad_tr_nr_keysegs"
    "%O(rdm_optr_t)fad_tr_ksdarradr%ULfad_fe_access%ULfad_fe_nr_keysegs%O(rdm_optr_t)fad_fe_ksdarradr"
    "%ULfad_fe_ftm_channels%SLfad_key_arch%O(rdm_optr_t)fad_phr_index",
    ""};
const char *const rsc__ios_p[] = {"E(ios_blocking,ios_nonblocking)", ""};
// The partition states are needed by two descriptors, the bare enumeration and the one-member
// structure around it. Sharing the list keeps both in step; the position of a name is its value,
// so new states belong at the place the enumeration gives them.
#define RSC__PS_MEMBERS                                                                                          \
    "rsc_ps_wt_tr_ok,rsc_ps_wt_quorum,rsc_ps_lcl_rec,rsc_ps_lcl_rec_fail,rsc_ps_lcl_rec_icpl,rsc_ps_lcl_rec_cpl," \
    "rsc_ps_shd_rec,rsc_ps_shd_rec_fail,rsc_ps_shd_rec_icpl,rsc_ps_shd_rec_cpl,rsc_ps_catchup,rsc_ps_standby,"   \
    "rsc_ps_active,rsc_ps_pri_act,rsc_ps_sec_act,rsc_ps_remember,rsc_ps_no_servers,rsc_ps_rundown"
const char *const rsc__ps_p[] = {"E(" RSC__PS_MEMBERS ")", ""};
const char *const rsc__prt_state_p[] = {"%E(" RSC__PS_MEMBERS ")prt_ps", ""};
// Shared for the same reason as the partition states: rsc__dclcalls_p and rsc__dcl_calls_p must
// list the same calls in the same order.
#define RSC__DCLCALLS_MEMBERS                                                                         \
    "send_dclsrv_master,send_dclsrv_other,send_dclsts_ok,send_dclsts_error,handle_dclsrv_ok,"         \
    "handle_dclsrv_error,handle_dclsts_ok,handle_dclsts_error"
const char *const rsc__dclcalls_p[] = {"E(" RSC__DCLCALLS_MEMBERS ")", ""};
const char *const rsc__dcl_calls_p[] = {"%E(" RSC__DCLCALLS_MEMBERS ")dclcalls", ""};
const char *const rsc__policy_p[] = {"E(rsc_prt_fail_to_standby,rsc_prt_fail_to_shadow,rsc_prt_pre_v32_compatibilty)",
                                     ""};
const char *const rsc__krb_state_p[] = {
    "E(rsc_kr_not_defined,rsc_kr_blocked,rsc_kr_active,rsc_kr_catchup,rsc_kr_takeovr,rsc_kr_lagging)", ""};
// The ring's array is spelled out as 32 single members, hist0 to hist31, after the index. The
// count must agree with RSC_HIST_ENTRIES. The index names the entry that is written next, so once
// the ring has wrapped it also points at the oldest one: with next at 5, hist5 is the oldest and
// hist4 the newest.
const char *const rsc__hist_ulong_p[] = {
    "%ULnext%ULhist0%ULhist1%ULhist2%ULhist3%ULhist4%ULhist5%ULhist6%ULhist7%ULhist8%ULhist9%ULhist10%ULhist11"
    "%ULhist12%ULhist13%ULhist14%ULhist15%ULhist16%ULhist17%ULhist18%ULhist19%ULhist20%ULhist21%ULhist22"
    "%ULhist23%ULhist24%ULhist25%ULhist26%ULhist27%ULhist28%ULhist29%ULhist30%ULhist31",
    ""};
// Same shape as the ring above, with 32 bytes of text per entry in place of a number. The writer
// clears an entry and copies at most one byte less than its size, so a stored name keeps its
// terminating zero.
const char *const rsc__hist_name_p[] = {
    "%ULnext%32Chist0%32Chist1%32Chist2%32Chist3%32Chist4%32Chist5%32Chist6%32Chist7%32Chist8%32Chist9"
    "%32Chist10%32Chist11%32Chist12%32Chist13%32Chist14%32Chist15%32Chist16%32Chist17%32Chist18%32Chist19"
    "%32Chist20%32Chist21%32Chist22%32Chist23%32Chist24%32Chist25%32Chist26%32Chist27%32Chist28%32Chist29"
    "%32Chist30%32Chist31",
    ""};
// Given in two pieces: the comma after crm_prt_csn_group starts the second. The split has no
// meaning for the record, whose members run on from one piece to the next in the order of
// rsc_prt_counter_t.
const char *const rsc__prt_counter_p[] = {
    "%ULfac_indx%O(rsc_krid_t)partition_id%ULrsc_servers%32Crsc_rvy_be%ULrsc_lcl_rvy_scanned"
    "%ULrsc_shd_rvy_scanned%ULrsc_kr_lobound%ULrsc_kr_hibound%ULrsc_kr_segments%ULrsc_partition_warning"
    "%ULcrm_prt_starts_received%ULcrm_prt_starts_dispatched%ULcrm_prt_starts_aborted_undispatched"
    "%ULcrm_prt_enqs_received%ULcrm_prt_enqs_dispatched%ULcrm_prt_enqs_aborted_undispatched"
    "%ULcrm_prt_replay_enqs_dispatched%ULcrm_prt_bytes_received%ULcrm_prt_bytes_dispatched"
    "%ULcrm_prt_replies_issued%ULcrm_prt_replies_bytes%ULcrm_prt_vote_req_received"
    "%ULcrm_prt_vote_req_dispatched%ULcrm_prt_votes_issued%ULcrm_prt_aborts_issued"
    "%ULcrm_prt_commits_dispatched%ULcrm_prt_aborts_dispatched%ULcrm_prt_acks_received"
    "%ULcrm_prt_vreqs_outstanding%ULcrm_prt_votes_outstanding%ULcrm_prt_acks_outstanding"
    "%ULcrm_prt_active_csn%ULcrm_prt_csn_count%ULcrm_prt_txns_per_csn%ULcrm_prt_csn_group",
    "%ULcrm_prt_txns_requeued%ULcrm_prt_dlktxres_aborts%ULcrm_lcl_rvy_txns_recovered"
    "%ULcrm_shd_rvy_txns_recovered%ULcrm_shd_rvy_txns_copied%ULcrm_copied_txns_recovered"
    "%ULcrm_prt_indep_accepts%ULcrm_prt_max_qd_rcvy_tx%ULcrm_prt_max_qd_replay_tx%32Cpartition_start"
    "%ULpartition_epoch%O(rsc_hist_ulong_t)bpt_state_hist%O(rsc_hist_ulong_t)bpt_call_hist"
    "%O(rsc_hist_ulong_t)bpt_call_timestamp%O(rsc_hist_ulong_t)bpt_call_state_hist"
    "%O(rsc_hist_ulong_t)bpt_call_seqnr_hist%O(rsc_hist_nodename_t)bpt_call_node_hist%64Cimage_name",
    ""};
// The record itself is in the ACP's memory; page_ptr leads to the shared page with the counter
// blocks. use_count is the number of blocks handed out from that page, and a page is offered again
// while it is below the blocks per page.
const char *const rsc__pageb_p[] = {
    "%ULblid%22Csection_name%ULpage_size%ULpage_number%O(rsc_prc_cntr_t)*page_ptr%ULuse_count", ""};
// page_offset is the index of the block within its page, not a byte distance: it is used as
// page_ptr[page_offset].
const char *const rsc__pidb_p[] = {"%ULblid%O(knl_pid_t)process_id%ULipchdl%ULpage_offset", ""};
// Each event set is 255 bytes followed by one pad byte, 256 in all, which keeps the 4-byte members
// behind the two sets aligned. The event name has a length member of its own, so readers go by
// dpb_evtnamlen and do not count on a terminating zero.
const char *const rsc__dpb_p[] = {
    "%O(rsc_krid_t)dpb_krid%ULdpb_mhqid%O(zeb_channel_t)dpb_chan%O(knl_pid_t)dpb_pid%O(zeb_ope_flag_t)dpb_dclflg"
    "%1FL(dclsts_sent)dpb_flags%O(rdm_optr_t)alignment_dummy%255UBdpb_zeb_evtnum%UBdpb_zeb_pad"
    "%255UBdpb_user_evtnum%UBdpb_user_pad%ULdpb_evtnamlen"
    "%32Cdpb_evtnam%ULdpb_req_sts%ULdpb_req_access%20Cdpb_pid_start",
    ""};

// The counter block's descriptor (rsc_cnt_desc.inc: one piece per line).
const char *const rsc__prc_cntr_p[] = {
#include "rsc/rsc_cnt_desc.inc"
    ""};

// One row of the registration table in rsc_define_types, passed on member by member to
// ddc_define_ds.
struct rsc__def_t {
    const char *name;
    int32_t dtype;
    uint32_t size, alignment;
    // List of descriptor strings, ended by an empty one; there is no count, so a list without that
    // last entry would be read past its end.
    const char *const *pieces;
};

} // namespace

// Registers the record types with the descriptors above. It has to run before any of these records
// is made or dumped, as both refer to a type by its number alone; rsc_first_call sees to that,
// since it comes before rsc_startup.
void rsc_define_types(void)
{
    // The types of the parts not built yet keep their numbers; those parts
    // add their rows here.
    static const rsc__def_t defs[] = {
        {"rsc_ios_chan_type_t", rsc_dt_ios_chan_type, 4, 4, rsc__ios_p},
        {"rsc_prt_ps_t", rsc_dt_prt_ps, 4, 4, rsc__ps_p},
        {"rsc_prt_state_t", rsc_dt_prt_state, 4, 4, rsc__prt_state_p},
        {"rsc_dclcalls_t", rsc_dt_dclcalls, 4, 4, rsc__dclcalls_p},
        {"rsc_dcl_calls_t", rsc_dt_dcl_calls, 4, 4, rsc__dcl_calls_p},
        {"rsc_prt_failover_policy_t", rsc_dt_prt_failover_policy, 4, 4, rsc__policy_p},
        {"rsc_krb_state_t", rsc_dt_krb_state, 4, 4, rsc__krb_state_p},
        {"rsc_hist_nodename_t", rsc_dt_hist_nodename, sizeof(rsc_hist_nodename_t), alignof(rsc_hist_nodename_t),
         rsc__hist_name_p},
        {"rsc_hist_ulong_t", rsc_dt_hist_ulong, sizeof(rsc_hist_ulong_t), alignof(rsc_hist_ulong_t),
         rsc__hist_ulong_p},
        {"rsc_prt_counter_t", rsc_dt_prt_counter, sizeof(rsc_prt_counter_t), alignof(rsc_prt_counter_t),
         rsc__prt_counter_p},
        {"rsc_prc_cntr_hdr_t", rsc_dt_prc_cntr_hdr, sizeof(rsc_prc_cntr_hdr_t), 4, rsc__hdr_p},
        {"rsc_prc_cntr_pageb_t", rsc_dt_prc_cntr_pageb, sizeof(rsc_prc_cntr_pageb_t), alignof(rsc_prc_cntr_pageb_t),
         rsc__pageb_p},
        {"rsc_prc_cntr_pidb_t", rsc_dt_prc_cntr_pidb, sizeof(rsc_prc_cntr_pidb_t), alignof(rsc_prc_cntr_pidb_t),
         rsc__pidb_p},
        {"rsc_prc_cntr_t", rsc_dt_prc_cntr, sizeof(rsc_prc_cntr_t), alignof(rsc_prc_cntr_t), rsc__prc_cntr_p},
        {"rsc_ems_hdr_t", rsc_dt_ems_hdr, sizeof(rsc_ems_hdr_t), 4, rsc__hdr_p},
        {"rsc_fe_ems_hdr_t", rsc_dt_fe_ems_hdr, sizeof(rsc_fe_ems_hdr_t), 4, rsc__hdr_p},
        {"rsc_be_ems_hdr_t", rsc_dt_be_ems_hdr, sizeof(rsc_be_ems_hdr_t), 4, rsc__hdr_p},
        {"rsc_fad_hdr_t", rsc_dt_fad_hdr, sizeof(rsc_fad_hdr_t), 4, rsc__fad_hdr_p},
        {"rsc_fad_t", rsc_dt_fad, sizeof(rsc_fad_t), alignof(rsc_fad_t), rsc__fad_p},
        {"rsc_ppb_hdr_t", rsc_dt_ppb_hdr, sizeof(rsc_ppb_hdr_t), 4, rsc__hdr_p},
        {"rsc_srv_dpb_hdr_t", rsc_dt_srv_dpb_hdr, sizeof(rsc_srv_dpb_hdr_t), 4, rsc__hdr_p},
        {"rsc_req_dpb_hdr_t", rsc_dt_req_dpb_hdr, sizeof(rsc_req_dpb_hdr_t), 4, rsc__hdr_p},
        {"rsc_dpb_hdr_t", rsc_dt_dpb_hdr, sizeof(rsc_dpb_hdr_t), 4, rsc__hdr_p},
        {"rsc_dpb_t", rsc_dt_dpb, sizeof(rsc_dpb_t), alignof(rsc_dpb_t), rsc__dpb_p},
    };
    // The table is static, so the name and piece pointers handed over stay valid for the life of
    // the process.
    for (const rsc__def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.alignment, 0, nullptr, "", d.pieces);
    // The remaining parts register their own record types, among them the partition, tree and
    // event-mask records that the facility walks below look for.
    rsc_key_define_types();
    rsc_psm_define_types();
    rsc_ppb_define_types();
    rsc_dcl_define_types();
    rsc_msg_define_types();
    rsc_ems_define_types();
    rsc_srv_define_types();
    rsc_set_define_types();
}

/* ---- first call, start-up, last call ---- */

zeb_status_t rsc_first_call(void)
{
    // Messages and types go in once, while the hooks and the two listener calls after this block
    // are made on each call. None of it depends on the process role, unlike rsc_startup.
    if (!rsc__types_defined) {
        rsc__types_defined = true;
        zeb_status_t sts = err_register_builtin_messages(rsc__sbs);
        if (!zeb_sts_ok(sts))
            return sts;
        // Comes after the messages, so a failed message registration returns without having
        // defined a single type.
        rsc_define_types();
    }
    rsc_register_jam_hooks();
    rsc__listen_priswitch_events();
    rsc__listen_timer_events();
    return ZEB_STS_OK;
}

// The value must be a plain decimal number of slots, blanks around it
// allowed.  The slot index of a krid is 16 bits: more than 65536 slots
// (indexes 0 to 65535) would alias krids, and 0 slots leaves a node that
// can never declare a server, so both are refused with the rest of what is
// not a number.  START ZEB /PARTITIONS takes the same range, so a size the
// command takes never stops the ACP's start.
zeb_status_t rsc_read_partition_param(uint32_t *slots)
{
    // Starts out empty, so a parameter call that stores nothing is treated below like a blank
    // value.
    char value[RSC_PARTITION_PARAM_SIZE] = "";
    *slots = 0;
    zeb_status_t sts = env_prm_get_parameter(env_prm_scope_group, RSC_PARTITION_PARAM, value, sizeof value);
    const char *p = value;
    while (*p == ' ' || *p == '\t')
        p++;
    // A parameter that cannot be read and one that is empty or all blanks give the same answer,
    // NOPARTITION. BADPARTITION is kept for a value that is there but is not usable, and its
    // message shows the text.
    if (!zeb_sts_ok(sts) || *p == '\0') {
        ERR_LOG(RSC_STS_NOPARTITION);
        return RSC_STS_NOPARTITION;
    }
    uint32_t n = 0;
    const char *digits = p;
    // The loop stops as soon as n is above the limit, so a long row of digits cannot overflow 32
    // bits: the largest n multiplied is 65536, giving at most 655369. For "700000" it stops at
    // 70000 with one digit unread, and the test below refuses it.
    while (*p >= '0' && *p <= '9' && n <= RSC_MAX_PARTITION_SLOTS)
        n = n * 10 + (uint32_t)(*p++ - '0');
    while (*p == ' ' || *p == '\t')
        p++;
    // Four refusals in one: no digit at all, something left after the number, zero, and too many.
    // " 500 " passes with 500, while "500x", "-5" and "5 00" fail, the last because a digit
    // remains after the blank. *slots is still 0 in these cases.
    if (p == digits || *p != '\0' || n == 0 || n > RSC_MAX_PARTITION_SLOTS) {
        ERR_LOG(RSC_STS_BADPARTITION, value);
        return RSC_STS_BADPARTITION;
    }
    *slots = n;
    return ZEB_STS_OK;
}

namespace {

// Registered in this order: first the node network's events, then the
// other subsystems'.  The event table keeps the name pointers.
const evt_listener_t rsc__listeners[] = {
    {env_sbs_ncf, ncf_ev_facility_up, rsc_ncf_event, "env_sbs_ncf ncf_ev_facility_up"},
    {env_sbs_ncf, ncf_ev_facility_down, rsc_ncf_event, "env_sbs_ncf ncf_ev_facility_down"},
    {env_sbs_ncf, ncf_ev_facility_init, rsc_ncf_event, "env_sbs_ncf ncf_ev_facility_init"},
    {env_sbs_ncf, ncf_ev_zeb_fe_loss, rsc_ncf_event, "env_sbs_ncf ncf_ev_zeb_fe_loss"},
    {env_sbs_ncf, ncf_ev_zeb_be_loss, rsc_ncf_event, "env_sbs_ncf ncf_ev_zeb_be_loss"},
    {env_sbs_ncf, ncf_ev_zeb_fe_gain, rsc_ncf_event, "env_sbs_ncf ncf_ev_zeb_fe_gain"},
    {env_sbs_ncf, ncf_ev_fe_zeb_gain, rsc_ncf_event, "env_sbs_ncf ncf_ev_fe_zeb_gain"},
    {env_sbs_ncf, ncf_ev_be_zeb_loss, rsc_ncf_event, "env_sbs_ncf ncf_ev_be_zeb_loss"},
    {env_sbs_ncf, ncf_ev_be_zeb_gain, rsc_ncf_event, "env_sbs_ncf ncf_ev_be_zeb_gain"},
    {env_sbs_ncf, ncf_ev_be_quo_gain, rsc_ncf_event, "env_sbs_ncf ncf_ev_be_quo_gain"},
    {env_sbs_ncf, ncf_ev_be_quo_loss, rsc_ncf_event, "env_sbs_ncf ncf_ev_be_quo_loss"},
    {env_sbs_ncf, ncf_ev_mod_add_fe, rsc_ncf_event, "env_sbs_ncf ncf_ev_mod_add_fe"},
    {env_sbs_ncf, ncf_ev_mod_add_tr, rsc_ncf_event, "env_sbs_ncf ncf_ev_mod_add_tr"},
    {env_sbs_ncf, ncf_ev_mod_add_be, rsc_ncf_event, "env_sbs_ncf ncf_ev_mod_add_be"},
    {env_sbs_ncf, ncf_ev_mod_del_fe, rsc_ncf_event, "env_sbs_ncf ncf_ev_mod_del_fe"},
    {env_sbs_ncf, ncf_ev_mod_del_tr, rsc_ncf_event, "env_sbs_ncf ncf_ev_mod_del_tr"},
    {env_sbs_ncf, ncf_ev_mod_del_be, rsc_ncf_event, "env_sbs_ncf ncf_ev_mod_del_be"},
    {env_sbs_ncf, ncf_ev_be_fqm_gain, rsc_ncf_event, "env_sbs_ncf ncf_ev_be_fqm_gain"},
    {env_sbs_api, rsc__api_evt_req2acp_open, rsc_r_declare, "env_sbs_api API_EVT_REQ2ACP_OPEN"},
    {env_sbs_api, rsc__api_evt_req2acp_close, rsc_undeclare, "env_sbs_api API_EVT_REQ2ACP_CLOSE"},
    {env_sbs_api, rsc__api_evt_srv2acp_open, rsc_s_declare, "env_sbs_api API_EVT_SRV2ACP_OPEN"},
    {env_sbs_api, rsc__api_evt_srv2acp_close, rsc_undeclare, "env_sbs_api API_EVT_SRV2ACP_CLOSE"},
    {env_sbs_api, rsc__api_evt_app2acp_set, rsc_api_set_request, "env_sbs_api API_EVT_APP2ACP_SET"},
    {env_sbs_ipc, IPC_K_LOST, rsc_hdl_ipc_lost, "env_sbs_ipc IPC_K_LOST"},
    {env_sbs_quo, rsc__quo_evt_new_backend_quorum, rsc_ppb_quo_check, "env_sbs_quo QUO_EVT_NEW_BACKEND_QUORUM"},
    {env_sbs_quo, rsc__quo_evt_new_router_quorum, rsc_krb_quo_check, "env_sbs_quo QUO_EVT_NEW_ROUTER_QUORUM"},
    {env_sbs_rsc, rsc_evt_partition_deleted, rsc__hdl_partition_deleted, "env_sbs_rsc rsc_evt_partition_deleted"},
    {env_sbs_rsc, rsc_evt_ppb_rundown_next, rsc_PpbTxScanNext, "env_sbs_rsc rsc_evt_ppb_rundown_next"},
    {env_sbs_rsc, rsc_evt_prt_suspend_timeout, rsc_PrtSuspendTimeout, "env_sbs_rsc rsc_evt_prt_suspend_timeout"},
    {env_sbs_crm, rsc__crm_evtnum_prt_suspended, rsc_PrtSuspended, "env_sbs_crm CRM_EVTNUM_PRT_SUSPENDED"},
};

// Makes a record under the given parent, or a root when the parent is null, and clears it, so
// flags, counts and pointers start at zero. T must be the structure registered for dtype: the
// clearing goes by the size of T, the allocation by the number.
template <typename T> T *rsc__create(void *parent, int32_t dtype)
{
    T *rec = static_cast<T *>(RDM_CREATE(rsc__sbs, parent, dtype));
    std::memset(rec, 0, sizeof *rec);
    return rec;
}

} // namespace

// Builds everything the ACP needs, in the order parameter, roots, tables, quorum part, listeners,
// journal events. Lookups elsewhere test for a null root because in other process roles none of
// this is made.
zeb_status_t rsc_startup(void)
{
    // Other roles get success, not an error: for them there is simply nothing to start.
    if (env_get_process_role() != env_role_acp)
        return ZEB_STS_OK;
    // A start-up that was refused leaves nothing behind, so the parameter
    // is read before anything is made.
    uint32_t slots = 0;
    zeb_status_t sts = rsc_read_partition_param(&slots);
    if (!zeb_sts_ok(sts))
        return sts;
    ZEB_TRACE(rsc__sbs, "rsc_startup: %u partition slots", (unsigned)slots);

    // Clears old_pages_removed along with the rest, so the first counter block allocated after a
    // start-up sweeps the counter pages of an earlier ACP.
    rsc_g = rsc_globals_t{};
    // The five roots have no parent. They must exist before the listeners go in, since the first
    // facility event already hangs its block under fad_hdr.
    rsc_g_roots.fad_hdr = rsc__create<rsc_fad_hdr_t>(nullptr, rsc_dt_fad_hdr);
    rsc_g_roots.dpb_hdr = rsc__create<rsc_dpb_hdr_t>(nullptr, rsc_dt_dpb_hdr);
    rsc_g_roots.ppb_hdr = rsc__create<rsc_ppb_hdr_t>(nullptr, rsc_dt_ppb_hdr);
    rsc_g_roots.ems_hdr = rsc__create<rsc_ems_hdr_t>(nullptr, rsc_dt_ems_hdr);
    rsc_g_roots.prc_cntr_hdr = rsc__create<rsc_prc_cntr_hdr_t>(nullptr, rsc_dt_prc_cntr_hdr);

    rsc_g.max_partition = slots;
    // One entry per slot, indexes 0 to slots - 1.
    rsc_g.krid_table = static_cast<rsc_krid_t *>(RDM_MALLOC(rsc__sbs, sizeof(rsc_krid_t) * slots));
    // An entry equal to its own index marks the slot as free; zeroing the table instead would
    // leave every slot but the first with the wrong index.
    for (uint32_t i = 0; i < slots; i++)
        rsc_g.krid_table[i] = i; // free, generation 0
    // One record more than there are slots, because rsc_get_prt_counter accepts a slot equal to
    // max_partition: with 500 slots there are 501 records and index 500 is still inside. The count
    // is widened before 1 is added, so the size is computed in size_t throughout.
    rsc_g.prt_counters =
        static_cast<rsc_prt_counter_t *>(RDM_CALLOC(rsc__sbs, sizeof(rsc_prt_counter_t) * ((size_t)slots + 1)));

    sts = rsc_qrm_initialize();
    if (!zeb_sts_ok(sts))
        return sts;
    // Last but for the journal events, because from here on handlers can run and they use the
    // roots and tables made above.
    sts = evt_listen_table(rsc__listeners, std::size(rsc__listeners));
    if (!zeb_sts_ok(sts))
        return sts;
    // The journal access manager's events (the journal of a partition is
    // up, down, to be opened or closed); no queries or responses of ours.
    sts = jam_declare(RSC_JAM_DSP_CODE, rsc_hdl_jam_event, nullptr, nullptr);
    if (!zeb_sts_ok(sts))
        return sts;
    // Set only when each step above has succeeded; rsc_last_call does nothing while it is 0.
    rsc_g.started = 1;
    return ZEB_STS_OK;
}

// Takes down what rsc_startup made outside the record tree. The started flag makes a second call,
// or one in a process that never was the ACP, return at once.
void rsc_last_call(void)
{
    if (rsc_g.started == 0)
        return;
    // The pages are named shared memory, which does not go away with the process's own heap, so
    // they are deleted explicitly. This also empties the lookup table of blocks by IPC handle,
    // whose entries point into them.
    rsc_free_counter_pages();
    if (rsc_g.krid_table != nullptr)
        RDM_FREE(rsc__sbs, rsc_g.krid_table);
    rsc_g.krid_table = nullptr;
    if (rsc_g.prt_counters != nullptr)
        RDM_FREE(rsc__sbs, rsc_g.prt_counters);
    // rsc_get_prt_counter tests this pointer, so a late caller gets null and not a freed record.
    rsc_g.prt_counters = nullptr;
    rsc_g.started = 0;
}

// The number of entries in the krid table; the partition counter table has one more.
uint32_t rsc_get_max_partition(void)
{
    return rsc_g.max_partition;
}

/* ---- facility blocks ---- */

rsc_fad_t *rsc_quo_event_fad(const void *data, uint32_t len, ncf_fdb_t **p_fdb)
{
    *p_fdb = nullptr;
    // The event carries the address of the facility block as its data, so the length is checked
    // against the size of a pointer, not of the block.
    if (data == nullptr || len < sizeof(ncf_fdb_t *)) {
        ZEB_TRACE(rsc__sbs, "quorum event without facility, %u bytes", (unsigned)len);
        return nullptr;
    }
    // Copied bytewise because event data need not be aligned for a pointer. The caller gets this
    // address even when no facility block is found for it, so it must not take a non-null *p_fdb
    // as proof that the facility still exists.
    std::memcpy(p_fdb, data, sizeof *p_fdb);
    // The facility block is compared by address only: it may be gone.
    return rsc_find_fad(*p_fdb);
}

// Walks the facility blocks and compares addresses without reading through p_fdb, so it may be
// asked about a facility that is already gone. Null comes back for an unknown or null facility and
// in a process where the roots were not made.
rsc_fad_t *rsc_find_fad(const ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr || rsc_g_roots.fad_hdr == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (rsc_fad_t *fad = static_cast<rsc_fad_t *>(rdm_find(rsc_g_roots.fad_hdr, rsc_dt_fad, &ctx)))
        if (fad->fad_facid == p_fdb)
            return fad;
    return nullptr;
}

// For callers to whom a missing block means broken bookkeeping; those that can live without one
// use rsc_find_fad. The what argument has no effect on the result.
rsc_fad_t *rsc_get_fad(const ncf_fdb_t *p_fdb, const char *what)
{
    (void)what;
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr)
        KNL_FATAL("rsclocal: FAD entry not found for this facid.");
    return fad;
}

// Calls fn once for each partition of the facility on this node. The key range text belongs to
// this function and is freed right after the call, so a visitor that wants to keep it must copy
// it.
void rsc_visit_partitions(const ncf_fdb_t *p_fdb, rsc_ppb_visit_fn_t fn, void *user)
{
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr || fn == nullptr)
        return;
    uint32_t ctx = 0;
    while (const auto *ppb = static_cast<const rsc_ppb_t *>(rdm_find(fad, rsc_dt_ppb, &ctx))) {
        const rsc_krd_t &k = ppb->ppb_krd;
        char *id = rsc_create_uniq_id(k.krd_nr_segs, k.krd_ksdptr, k.krd_low_bound_data, k.krd_high_bound_data);
        // The text may be missing, and the visitor is given an empty string then, so it never has
        // to test for null.
        fn(ppb->ppb_name, ppb->ppb_pst, id != nullptr ? id : "", user);
        rsc_delete_bound_string(id);
    }
}

// The router's counterpart: it goes by key range and then by the back-end entries below each
// range, so fn is called once per pair. Two ranges with three entries each make six calls.
void rsc_visit_router_partitions(const ncf_fdb_t *p_fdb, rsc_bpsb_visit_fn_t fn, void *user)
{
    // The bounds are raw key data that can be turned into text only with the router's key
    // segments. Without them, before the key definition is known or after it was dropped, nothing
    // is visited.
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr || fn == nullptr || fad->fad_tr_ksdarradr == nullptr || fad->fad_tr_nr_keysegs == 0)
        return;
    uint32_t ctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx))) {
        if (krb->krb_low_bound_data == nullptr || krb->krb_high_bound_data == nullptr)
            continue;
        // Made once per range and shared by the calls for its entries, hence freed only after the
        // inner walk.
        char *id = rsc_create_uniq_id(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr, krb->krb_low_bound_data,
                                      krb->krb_high_bound_data);
        // Each walk has its own context. Using the outer one here would lose the place in the list
        // of ranges.
        uint32_t bctx = 0;
        while (const auto *b = static_cast<const rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &bctx)))
            if (b->bpsb_ndbptr != nullptr)
                fn(b->bpsb_ndbptr, b->bpsb_clu_alias, b->bpsb_name, b->bpsb_pst, id != nullptr ? id : "", user);
        rsc_delete_bound_string(id);
    }
}

namespace {

// Makes the block that stands for a facility in this subsystem, with the node's roles, an index
// and four empty header records below it. The flags for an initialized and a quorate facility are
// not set here; they come with their own events.
void rsc__facility_up(ncf_fdb_t *p_fdb)
{
    ZEB_TRACE(rsc__sbs, "Initializing FAD");
    // The address is the only key of the lookup, so a second block for the same facility would
    // stay hidden behind the first. A facility may come up again after facility-down has removed
    // its block.
    if (rsc_find_fad(p_fdb) != nullptr)
        KNL_FATAL("rscncfev: FAD already exisits for this FACID");
    rsc_fad_t *fad = rsc__create<rsc_fad_t>(rsc_g_roots.fad_hdr, rsc_dt_fad);
    fad->fad_facid = p_fdb;
    uint32_t attr = 0;
    zeb_status_t sts = ncf_get_node_info(p_fdb, nullptr, nullptr, &attr, nullptr);
    if (!zeb_sts_ok(sts))
        KNL_DIED_DOING("ncf_get_node_info", sts);
    // The roles are independent bits: a node that is router and back end at once gets both flags.
    if (attr & ncf_fdb_at_is_fe)
        fad->fad_flags |= rsc_fad_fe;
    if (attr & ncf_fdb_at_is_zeb)
        fad->fad_flags |= rsc_fad_tr;
    if (attr & ncf_fdb_at_is_be)
        fad->fad_flags |= rsc_fad_be;
    // Cleared memory is not enough for this member: the key architecture is explicitly marked as
    // unknown until it is learned.
    fad->fad_key_arch = RSC_KEY_ARCH_UNKNOWN;
    // The index has no parent record, so deleting the facility block does not take it along;
    // rsc_free_fad deletes it by hand.
    fad->fad_phr_index = rdm_index_create_Ex(0, RSC_PHR_INDEX_KEY_LEN, RSC_PHR_INDEX_BUCKETS);
    (void)rsc__create<rsc_req_dpb_hdr_t>(fad, rsc_dt_req_dpb_hdr);
    (void)rsc__create<rsc_fe_ems_hdr_t>(fad, rsc_dt_fe_ems_hdr);
    (void)rsc__create<rsc_srv_dpb_hdr_t>(fad, rsc_dt_srv_dpb_hdr);
    (void)rsc__create<rsc_be_ems_hdr_t>(fad, rsc_dt_be_ems_hdr);
}

// Compares addresses, not names. A null node counts as another node, so an event without a node
// does not change this node's roles.
bool rsc__is_own(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb == ncf_get_own_ndb();
}

// The back end's partition pass, run before each event's own action.
void rsc__scan_servers(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t evtcod)
{
    // The flag is changed before the partition pass, so the pass already sees the new quorum or
    // init state of the facility.
    if (evtcod == ncf_ev_facility_init)
        fad->fad_flags |= rsc_fad_fac_inited;
    else if (evtcod == ncf_ev_be_quo_gain)
        fad->fad_flags |= rsc_fad_quorate;
    else if (evtcod == ncf_ev_be_quo_loss)
        fad->fad_flags &= ~(uint32_t)rsc_fad_quorate;
    rsc__scan_partitions(fad, p_ndb, evtcod);
}

} // namespace

// Takes the addresses of the owner's two members and resets both, so the array and its count
// cannot get out of step. A second call finds null and frees nothing.
void rsc_free_ksd_array(rsc_ksd_t **arr, uint32_t *count)
{
    if (*arr != nullptr)
        RDM_FREE(rsc__sbs, *arr);
    *arr = nullptr;
    *count = 0;
}

// The parts free what their records own first, while the records can still be reached from fad;
// the block itself must go last.
void rsc_free_fad(rsc_fad_t *fad)
{
    // The history and partition records hold plain blocks of their own.
    rsc_ppb_free_fad_records(fad);
    rsc_ems_free_fad_records(fad);
    rsc_srv_free_fad_records(fad);
    // So does the front end's key array (the router's went with its key
    // definition).
    rsc_free_ksd_array(&fad->fad_fe_ksdarradr, &fad->fad_fe_nr_keysegs);
    // Cleared after deletion, in keeping with the other owned pointers of the block.
    if (fad->fad_phr_index != nullptr)
        rdm_index_delete(fad->fad_phr_index);
    fad->fad_phr_index = nullptr;
    RDM_DELETE(rsc__sbs, fad);
}

// Single entry for the node network's events. Facility-up is handled before the lookup, as there
// is no block yet, and facility-down before the partition pass, as the block is gone afterwards.
// For the others the pass runs first and then the event's own action.
void rsc_ncf_event(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    // The structure is read only after its full length is known to be there; shorter data is
    // traced and dropped.
    if (data == nullptr || len < sizeof(ncf_event_data_t)) {
        ZEB_TRACE(rsc__sbs, "rsc_ncf_event: drop ncf evtcod %d - no event data", (int)evtcod);
        return;
    }
    const ncf_event_data_t *ev = static_cast<const ncf_event_data_t *>(data);
    ncf_fdb_t *p_fdb = ev->p_fdb;
    ncf_ndb_t *p_ndb = ev->p_ndb;
    if (evtcod == ncf_ev_facility_up) {
        if (p_fdb != nullptr)
            rsc__facility_up(p_fdb);
        return;
    }
    // Events for a facility this process has no block for are dropped, not treated as fatal.
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr) {
        ZEB_TRACE(rsc__sbs, "rsc_ncf_event: drop ncf evtcod %d - no fad found", (int)evtcod);
        return;
    }
    if (evtcod == ncf_ev_facility_down) {
        rsc_delete_facility(fad);
        return;
    }
    // As this runs before the switch, a role flag changed by a mod_add event is not yet set during
    // the pass for that same event.
    rsc__scan_servers(fad, p_ndb, evtcod);
    const bool own = rsc__is_own(p_ndb);
    switch (evtcod) {
    case ncf_ev_zeb_fe_loss:
        // Only a router acts on the loss. The last argument of rsc__remove_ems tells the side the
        // lost node was on: 0 for a front end, 1 for a back end.
        if (fad->fad_flags & rsc_fad_tr)
            rsc__remove_ems(fad, p_ndb, 0);
        break;
    case ncf_ev_zeb_be_loss:
        if (fad->fad_flags & rsc_fad_tr) {
            // The lost back end's event masks go first, then its entries in the tree of key
            // ranges.
            rsc__remove_ems(fad, p_ndb, 1);
            rsc__tree_be_lost(fad, p_ndb);
        }
        break;
    case ncf_ev_zeb_fe_gain:
        rsc__send_keyinf_to(fad, p_ndb);
        break;
    case ncf_ev_fe_zeb_gain:
        // The second argument names the sender's role here: 1 when a front end gains a router, 2
        // when a back end does.
        rsc__send_updmsk(fad, 1);
        break;
    case ncf_ev_be_zeb_gain:
        rsc__send_updmsk(fad, 2);
        // A router that predates the failover policies keeps every
        // partition of the facility in the compatible policy.
        if (p_ndb != nullptr && p_ndb->ndb_vers < rsc__vers_failover_policies)
            rsc__SetFacilityFailover(rsc__policy_pre_v32, fad);
        break;
    case ncf_ev_mod_add_fe:
        // Adding a role to another node changes nothing in this block, whose role flags describe
        // this node alone.
        if (own)
            fad->fad_flags |= rsc_fad_fe;
        break;
    case ncf_ev_mod_add_tr:
        if (own)
            fad->fad_flags |= rsc_fad_tr;
        break;
    case ncf_ev_mod_add_be:
        if (own)
            fad->fad_flags |= rsc_fad_be;
        break;
    case ncf_ev_mod_del_fe:
        // Losing the role here takes down this node's whole front-end side; losing it elsewhere
        // only removes what that one node had registered. The back-end case below makes the same
        // distinction.
        if (own)
            rsc_delete_fe(fad);
        else
            rsc__remove_ems(fad, p_ndb, 0);
        break;
    case ncf_ev_mod_del_tr:
        if (own)
            rsc_delete_tr(fad);
        break;
    case ncf_ev_mod_del_be:
        if (own) {
            rsc_delete_be(fad);
        } else {
            // Another back end leaving the facility may free partitions that were waiting for a
            // journal, so they are tried again before the departed node's masks and its mentions
            // as a previous node are dropped.
            rsc__retry_wait_jnl_partitions(fad);
            rsc__remove_ems(fad, p_ndb, 1);
            rsc__forget_prv_nodes(fad, p_ndb);
        }
        break;
    default: // 4, 16, 18, 27, 28: the partition pass was all
        break;
    }
}

/* ---- small services ---- */

uint32_t rsc_access_hash(const char *text, uint32_t length)
{
    // Text bytes are added into four lanes by position modulo 4, each wrapping at 256. For "abcde"
    // lane 0 gets 0x61 + 0x65 = 0xC6 and the others 0x62, 0x63 and 0x64. Null text counts as
    // empty.
    uint8_t word[4] = {0, 0, 0, 0};
    if (text != nullptr)
        for (uint32_t i = 0; i < length; i++)
            word[i % 4] = (uint8_t)(word[i % 4] + (uint8_t)text[i]);
    // Put together by shifts so that the result is the same on machines of either byte order;
    // nodes can compare hashes directly. For "abcde" it gives 0x646362C6.
    uint32_t w = (uint32_t)word[0] | (uint32_t)word[1] << 8 | (uint32_t)word[2] << 16 | (uint32_t)word[3] << 24;
    // The complement makes empty text hash to 0xFFFFFFFF; "abcde" ends as 0x9B9C9D39.
    return ~w;
}

namespace {
// Shared by all callers of rsc_fac_name, as the buffer below is by those of rsc_node_id_text. Each
// call overwrites the previous text, so two results of one function cannot be used in the same
// trace line.
char rsc__fac_name_buf[NCF_FAC_NAME_SIZE + 1];
char rsc__node_text_buf[ERR_NODE_NAME_SIZE + 64];
} // namespace

const char *rsc_fac_name(const ncf_fdb_t *p_fdb)
{
    uint32_t len = sizeof rsc__fac_name_buf;
    // A null facility and a failed name lookup both read "<null>", so the result can go straight
    // into a format string.
    if (p_fdb == nullptr || !zeb_sts_ok(ncf_get_fac_name(rsc__fac_name_buf, &len, p_fdb)))
        std::snprintf(rsc__fac_name_buf, sizeof rsc__fac_name_buf, "<null>");
    // Ends the text even when the name fills the buffer.
    rsc__fac_name_buf[sizeof rsc__fac_name_buf - 1] = '\0';
    return rsc__fac_name_buf;
}

// Returns the node block's own string, without a copy, so it is good only as long as the block.
const char *rsc_ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<null>";
}

const knl_net_full_id_t rsc_no_node = {};

bool rsc_is_no_node(const knl_net_full_id_t *id)
{
    // Compares the whole structure bytewise, any padding included, so an id meant as "no node" has
    // to be cleared as a whole and not member by member.
    return std::memcmp(id, &rsc_no_node, sizeof rsc_no_node) == 0;
}

const char *rsc_node_id_text(const knl_net_full_id_t *id)
{
    if (id == nullptr)
        return "<null>";
    if (rsc_is_no_node(id))
        return "<none>";
    // Emptied first, so that a lookup that stores nothing ends in the unresolved text below and
    // not in the name from the previous call.
    rsc__node_text_buf[0] = '\0';
    knl_net_id_to_name(id, rsc__node_text_buf, (uint32_t)sizeof rsc__node_text_buf);
    rsc__node_text_buf[sizeof rsc__node_text_buf - 1] = '\0';
    // Only the part before the first blank is kept as the node name.
    if (char *blank = std::strchr(rsc__node_text_buf, ' '))
        *blank = '\0';
    if (rsc__node_text_buf[0] == '\0')
        return "<unresolved-node-name>";
    return rsc__node_text_buf;
}

// The null test must come first, since the block id is read through the pointer. The two failures
// carry different codes, bad address and bad id.
void rsc_check_ems_block(const rsc_ems_t *ems)
{
    if (ems == nullptr)
        knl_fatal("RSC__INVALBLADR", "rsc_check_ems_block", __FILE__, __LINE__);
    if (ems->ems_blid != RSC_EMS_BLID)
        knl_fatal("RSC__INVALBLID", "rsc_check_ems_block", __FILE__, __LINE__);
}

void rsc_check_ksd_block(const rsc_ksd_t *ksd)
{
    if (ksd == nullptr)
        knl_fatal("RSC__INVALBLADR", "rsc_check_ksd_block", __FILE__, __LINE__);
    // The block id is the first four bytes: "ksd" and a zero byte.
    if (std::memcmp(ksd, "ksd", 4) != 0)
        knl_fatal("RSC__INVALBLID", "rsc_check_ksd_block", __FILE__, __LINE__);
}

/* ---- dumps ---- */

namespace {

// The declaration blocks under one header (a partition block, a requester
// header or a process block), with their total.
void rsc__dump_dpbs(cifshow_dump_sink_t *sink, void *hdr, const char *kind, const char *fac)
{
    // The count is printed after the blocks, so a header without any still gives a line with a
    // total of 0.
    int n = 0;
    uint32_t ctx = 0;
    while (void *dpb = rdm_find(hdr, rsc_dt_dpb, &ctx)) {
        rdm_sink_printf(sink, "\n\n%s DPB at %p\n\n", kind, dpb);
        rdm_sink_fields(sink, rsc_dt_dpb, dpb);
        n++;
    }
    rdm_sink_printf(sink, "\nTotal of %d %s DPB at header %p for facility %s\n\n", n, kind, hdr, fac);
}

void rsc__dump_fad(cifshow_dump_sink_t *sink, rsc_fad_t *fad)
{
    // Copied because rsc_fac_name hands out a shared buffer that any later call overwrites, while
    // this name is printed up to the end of the function.
    char fac[NCF_FAC_NAME_SIZE + 1];
    std::snprintf(fac, sizeof fac, "%s", rsc_fac_name(fad->fad_facid));
    rdm_sink_printf(sink, "\n\nFAD %s at %p\n\n", fac, (void *)fad);
    rdm_sink_fields(sink, rsc_dt_fad, fad);

    int n_ppb = 0;
    // Each level of the walk below has its own context, so the inner walks over histories and
    // entries leave the place in the outer list alone.
    uint32_t ctx = 0;
    while (void *ppb = rdm_find(fad, rsc_dt_ppb, &ctx)) {
        const char *name = rsc__ppb_name(ppb);
        rdm_sink_printf(sink, "\n\nPPB %s at %p\n\n", name, ppb);
        rdm_sink_fields(sink, rsc_dt_ppb, ppb);
        rdm_sink_printf(sink, "\n  Recent history for PPB:\n");
        uint32_t hctx = 0;
        while (void *his = rdm_find(ppb, rsc_dt_ppb_his, &hctx)) {
            rdm_sink_printf(sink, "\n");
            rdm_sink_fields(sink, rsc_dt_ppb_his, his);
        }
        int n_tpsb = 0;
        uint32_t tctx = 0;
        while (void *tpsb = rdm_find(ppb, rsc_dt_tpsb, &tctx)) {
            rdm_sink_printf(sink, "\n\nTPSB at %p\n\n", tpsb);
            rdm_sink_fields(sink, rsc_dt_tpsb, tpsb);
            n_tpsb++;
        }
        rdm_sink_printf(sink, "\nTotal of %d TPSB for PPB %s at %p\n\n", n_tpsb, name, ppb);
        rsc__dump_dpbs(sink, ppb, "Server", fac);
        n_ppb++;
    }
    rdm_sink_printf(sink, "\nTotal of %d PPB for FAD %s at %p\n\n", n_ppb, fac, (void *)fad);

    int n_krb = 0;
    // Reset because the previous walk has used the context up; each new record type starts from 0.
    ctx = 0;
    while (void *krb = rdm_find(fad, rsc_dt_krb, &ctx)) {
        const char *low = "";
        const char *high = "";
        // Both texts start as empty strings, so they can be printed even if the call leaves them
        // unset.
        rsc__krb_bound_texts(krb, &low, &high);
        rdm_sink_printf(sink, "\n\nKRB key range %s:%s at %p\n\n", low, high, krb);
        rdm_sink_fields(sink, rsc_dt_krb, krb);
        rdm_sink_printf(sink, "\n  Recent history for KRB:\n");
        uint32_t hctx = 0;
        while (void *his = rdm_find(krb, rsc_dt_krb_his, &hctx)) {
            rdm_sink_printf(sink, "\n");
            rdm_sink_fields(sink, rsc_dt_krb_his, his);
        }
        int n_bpsb = 0;
        uint32_t bctx = 0;
        while (void *bpsb = rdm_find(krb, rsc_dt_bpsb, &bctx)) {
            rdm_sink_printf(sink, "\n\nBPSB at %p\n\n", bpsb);
            rdm_sink_fields(sink, rsc_dt_bpsb, bpsb);
            n_bpsb++;
        }
        rdm_sink_printf(sink, "\nTotal of %d BPSB for KRB key range %s:%s at %p\n\n", n_bpsb, low, high, krb);
        n_krb++;
    }
    rdm_sink_printf(sink, "\nTotal of %d KRB for FAD %s at %p\n\n", n_krb, fac, (void *)fad);

    int n = 0;
    ctx = 0;
    while (void *phr = rdm_find(fad, rsc_dt_phr, &ctx)) {
        rdm_sink_printf(sink, "\n\nPHR  at %p\n\n", phr);
        rdm_sink_fields(sink, rsc_dt_phr, phr);
        n++;
    }
    rdm_sink_printf(sink, "\nTotal of %d PHR for FAD %s at %p\n\n", n, fac, (void *)fad);

    n = 0;
    ctx = 0;
    while (void *ems = rdm_find(fad, rsc_dt_ems, &ctx)) {
        rdm_sink_printf(sink, "\n\nEMS  at %p\n\n", ems);
        rdm_sink_fields(sink, rsc_dt_ems, ems);
        n++;
    }
    rdm_sink_printf(sink, "\nTotal of %d EMS for FAD %s at %p\n\n", n, fac, (void *)fad);

    // Requester declarations hang under a header record of the facility, not under a partition,
    // hence this extra level. Server declarations were printed with their partitions above.
    ctx = 0;
    while (void *req = rdm_find(fad, rsc_dt_req_dpb_hdr, &ctx))
        rsc__dump_dpbs(sink, req, "Client", fac);
}

} // namespace

void rsc_show_structures(uint32_t process_role, cifshow_dump_sink_t *sink)
{
    if (sink == nullptr)
        return;
    // Testing one root is enough, since rsc_startup makes them all together.
    if (process_role != env_role_acp || rsc_g_roots.fad_hdr == nullptr) {
        sink->write(sink, "\n\nRSC not active in this process\n");
        return;
    }
    uint32_t ctx = 0;
    while (rsc_fad_t *fad = static_cast<rsc_fad_t *>(rdm_find(rsc_g_roots.fad_hdr, rsc_dt_fad, &ctx)))
        rsc__dump_fad(sink, fad);
    int n_pidb = 0;
    // Process records belong to the node, not to a facility, so they are printed once after all
    // facilities. One process may hold channels in several of them.
    ctx = 0;
    while (void *pidb = rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, &ctx)) {
        rdm_sink_printf(sink, "\n\nPIDB  at %p\n\n", pidb);
        rdm_sink_fields(sink, rsc_dt_prc_cntr_pidb, pidb);
        int n_dpb = 0;
        uint32_t dctx = 0;
        // Only the addresses are listed, to tie a process to its declarations; the fields are
        // printed by rsc__dump_dpbs in the facility part.
        while (void *dpb = rdm_find(pidb, rsc_dt_dpb, &dctx)) {
            rdm_sink_printf(sink, "\tDPB at %p\n", dpb);
            n_dpb++;
        }
        rdm_sink_printf(sink, "\nTotal of %d DPB at PIDB %p\n\n", n_dpb, pidb);
        n_pidb++;
    }
    rdm_sink_printf(sink, "\nTotal of %d PIDB \n\n", n_pidb);
}

// The trace counterpart of the dump above, for any record that has declaration blocks under it. A
// null header leaves just the label line.
void rsc_dump_dpb(const char *label, void *hdr)
{
    ZEB_TRACE(rsc__sbs, "DPB dump %s", label != nullptr ? label : "");
    if (hdr == nullptr)
        return;
    int i = 0;
    uint32_t ctx = 0;
    while (rsc_dpb_t *dpb = static_cast<rsc_dpb_t *>(rdm_find(hdr, rsc_dt_dpb, &ctx))) {
        i++;
        ZEB_TRACE(rsc__sbs, "DPB(%d) %lX, pid %d, chan %d", i, (unsigned long)(uintptr_t)dpb, (int)dpb->dpb_pid,
                  (int)dpb->dpb_chan);
        ZEB_TRACE(rsc__sbs, "DPB(%d) %lX, krid %X", i, (unsigned long)(uintptr_t)dpb, (unsigned)dpb->dpb_krid);
        // The name may fill its array without a terminating zero, so it is printed by length, and
        // a length beyond the array is cut to the array's size.
        uint32_t len = dpb->dpb_evtnamlen <= RSC_DPB_EVTNAM_SIZE ? dpb->dpb_evtnamlen : RSC_DPB_EVTNAM_SIZE;
        ZEB_TRACE(rsc__sbs, "DPB - EVTNAM %.*s", (int)len, dpb->dpb_evtnam);
    }
}

char *rsc_ems_mask_text(const uint8_t *set, char *buf)
{
    // The last 40 bytes of the 255-byte set, highest byte first: the event
    // numbers in use sit at the top of the set.
    static const char hex[] = "0123456789abcdef";
    char *p = buf;
    // Runs from byte 254 down to byte 215, two digits per byte with the high half first: a byte
    // 0x3A adds "3a". That is 80 digits and the closing zero, so buf must hold at least 81 bytes.
    for (int i = RSC_EVT_ARRAY_SIZE - 1; i >= RSC_EVT_ARRAY_SIZE - RSC_EMS_MASK_TEXT_BYTES; i--) {
        *p++ = hex[set[i] >> 4];
        *p++ = hex[set[i] & 0xF];
    }
    *p = '\0';
    // Returns the caller's own buffer, so the call can stand as an argument of a trace line, and
    // two masks can share one line if each has its buffer.
    return buf;
}

void rsc_dump_ems(const char *label, void *hdr)
{
    ZEB_TRACE(rsc__sbs, "EMS dump %s", label != nullptr ? label : "");
    // The label is traced even without a header, so the trace shows that the dump was asked for.
    if (hdr != nullptr)
        rsc__dump_ems_blocks(hdr);
}

void rsc_dump_tree(const char *label, rsc_fad_t *fad)
{
    ZEB_TRACE(rsc__sbs, "KRB tree dump %s", label != nullptr ? label : "");
    // Works on one facility, since the key range tree hangs under the facility block; null gives
    // the label line alone.
    if (fad != nullptr)
        rsc__dump_tree_nodes(fad);
}
