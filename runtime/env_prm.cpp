// The node parameter store: 1000 name/value slots in the shared segment
// ZEBENVPS, which every process of the node maps.  Writers serialise on
// the node-wide file lock "zeb_shmem_lock_" + system name; readers take no
// lock but read each slot under its sequence word (a seqlock), so a value
// is never seen half rewritten.  Names are compared exactly.
#include "runtime/env_prm.h"

#include "knl/knl_lock.h"
#include "knl/knl_mem.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The memory manager's block of counters lies in the node counters as one
// piece, so that it can be pointed there.
static_assert(offsetof(env_node_counters_t, rdm_free_freelists) + sizeof(uint32_t) -
                      offsetof(env_node_counters_t, rdm_malloc_os) ==
                  sizeof(rdm_node_counters_t),
              "the memory manager's counters are one piece of the node counters");
// Two records can have the same total size and still order their fields differently, which the
// size check above would not notice. This compares the distance of one field from rdm_malloc_os in
// both records. Without that agreement the memory manager, pointed into the node counters, would
// count into a neighbouring field.
#define ENV_PRM__SAME_PLACE(f)                                                 \
    static_assert(offsetof(env_node_counters_t, f) - offsetof(env_node_counters_t, rdm_malloc_os) ==  \
                  offsetof(rdm_node_counters_t, f))
// Spot checks spread along the block, with the last field at its very end: a field added, dropped
// or resized on one side shifts the offsets behind it and stops the build.
ENV_PRM__SAME_PLACE(rdm_malloc_api_bytes);
ENV_PRM__SAME_PLACE(rdm_free_zzz);
ENV_PRM__SAME_PLACE(rdm_free_all_bytes);
ENV_PRM__SAME_PLACE(rdm_free_freelists);
#undef ENV_PRM__SAME_PLACE

namespace {

// Descriptor of env_node_counters_t for the type dictionary, in field order.
constexpr const char *env_prm__counters_pieces[] = {
    "%ULcrm_qrm_queries_sent%ULcrm_qrm_queries_rcvd%ULcrm_be_recovery_protocol",
    "%ULjam_tr_remote_jnl_open_queries_sent%ULjam_tr_remote_jnl_open_responses_rcvd",
    "%ULjam_be_remote_jnl_open_queries_rcvd%ULjam_be_jnl_close_queries_rcvd",
    "%ULjam_be_jnl_close_queries_sent%ULjam_be_remote_jnl_open_responses_sent",
    "%ULjam_jnl_retain_secs%O(env_jnl_retain_mode_t)jam_jnl_retain_mode",
    "%ULtim_timer_sets%ULtim_timer_cancels%ULtim_timer_not_cancels%ULtim_timer_delivers",
    "%ULtim_clock_skew_forw%ULtim_clock_skew_secs_forw%ULtim_clock_corr_forw",
    "%ULtim_clock_skew_back%ULtim_clock_skew_secs_back%ULtim_clock_corr_back%SLtim_last_skew0",
    "%Ttim_last_skew0_time%SLtim_last_skew1%Ttim_last_skew1_time%SLtim_last_skew2",
    "%Ttim_last_skew2_time",
    "%ULncf_facility_up%ULncf_facility_down%ULncf_rejecter%ULncf_isolated%ULncf_isol_ebld",
    "%ULncf_lw_inact%SLncf_cache_lifetime%ULncf_detection_interval%ULncf_router_timeout",
    "%ULncf_fake_pbms_mode%ULncf_show_icons_mode%ULncf_connect_abandoned",
    "%ULncf_accept_abandoned",
    "%ULqrm_qcxts%ULqrm_qirs%ULqrm_raes%ULqrm_rdes%ULqrm_qars%ULqrm_queries_sent",
    "%ULqrm_queries_rcvd%ULqrm_bad_queries_rcvd%ULqrm_respons_sent%ULqrm_respons_rcvd",
    "%ULqrm_bad_respons_rcvd%ULqrm_timeouts",
    "%ULnio_bytes_alloc",
    "%ULjnl_lcl_nr_segments%ULjnl_lcl_nr_free_segments%ULjnl_lcl_entries_cre",
    "%ULjnl_lcl_entries_del%ULjnl_lcl_records_cre%ULjnl_lcl_records_del",
    "%ULjnl_lcl_nontx_entries_cre%ULjnl_lcl_nontx_records_cre%ULjnl_lcl_nontx_entries_del",
    "%ULjnl_lcl_nontx_records_del%ULjnl_lcl_segments_got%ULjnl_lcl_segments_in_use",
    "%ULjnl_lcl_top_segments_used%ULjnl_lcl_segments_freed%ULjnl_lcl_mem_bytes_got",
    "%ULjnl_lcl_mem_bytes_freed%ULjnl_lcl_disk_reads%ULjnl_lcl_blocks_read",
    "%ULjnl_lcl_disk_writes%ULjnl_lcl_blocks_written%ULjnl_lcl_records_read",
    "%ULjnl_lcl_rec_bytes_read%ULjnl_lcl_open_journals%ULjnl_lcl_extends",
    "%ULjnl_lcl_extend_blocks%ULjnl_lcl_segments_max%ULjnl_lcl_stsucc_open",
    "%ULjnl_lcl_stfail_open%ULjnl_lcl_stsucc_close%ULjnl_lcl_stfail_close",
    "%ULjnl_lcl_stsucc_write%ULjnl_lcl_stfail_write%ULjnl_lcl_stsucc_read",
    "%ULjnl_lcl_stfail_read%ULjnl_lcl_stsucc_readnext%ULjnl_lcl_stfail_readnext",
    "%ULjnl_lcl_stsucc_delete%ULjnl_lcl_stfail_delete%ULjnl_lcl_stsucc_probe",
    "%ULjnl_lcl_stfail_probe%ULjnl_lcl_stsucc_getuse%ULjnl_lcl_stfail_getuse",
    "%ULjnl_lcl_stsucc_flush%ULjnl_lcl_stfail_flush%ULjnl_lcl_seg_fmt_defer",
    "%ULjnl_lcl_seg_fmt_direct%ULjnl_lcl_seg_fmt_que%ULjnl_lcl_seg_fmt_reque",
    "%ULjnl_lcl_seg_fmt_state%ULjnl_lcl_max_delwrites%ULjnl_rmt_nr_segments",
    "%ULjnl_rmt_nr_free_segments%ULjnl_rmt_entries_cre%ULjnl_rmt_nontx_entries_cre",
    "%ULjnl_rmt_entries_del%ULjnl_rmt_nontx_entries_del%ULjnl_rmt_records_cre",
    "%ULjnl_rmt_nontx_records_cre%ULjnl_rmt_records_del%ULjnl_rmt_nontx_records_del",
    "%ULjnl_rmt_segments_got%ULjnl_rmt_segments_in_use%ULjnl_rmt_top_segments_used",
    "%ULjnl_rmt_segments_freed%ULjnl_rmt_mem_bytes_got%ULjnl_rmt_mem_bytes_freed",
    "%ULjnl_rmt_disk_reads%ULjnl_rmt_blocks_read%ULjnl_rmt_disk_writes",
    "%ULjnl_rmt_blocks_written%ULjnl_rmt_records_read%ULjnl_rmt_rec_bytes_read",
    "%ULjnl_rmt_open_journals%ULjnl_rmt_extends%ULjnl_rmt_extend_blocks",
    "%ULjnl_rmt_segments_max%ULjnl_rmt_stsucc_open%ULjnl_rmt_stfail_open",
    "%ULjnl_rmt_stsucc_close%ULjnl_rmt_stfail_close%ULjnl_rmt_stsucc_write",
    "%ULjnl_rmt_stfail_write%ULjnl_rmt_stsucc_read%ULjnl_rmt_stfail_read",
    "%ULjnl_rmt_stsucc_readnext%ULjnl_rmt_stfail_readnext%ULjnl_rmt_stsucc_delete",
    "%ULjnl_rmt_stfail_delete%ULjnl_rmt_stsucc_probe%ULjnl_rmt_stfail_probe",
    "%ULjnl_rmt_stsucc_getuse%ULjnl_rmt_stfail_getuse%ULjnl_rmt_stsucc_flush",
    "%ULjnl_rmt_stfail_flush%ULjnl_rmt_seg_fmt_defer%ULjnl_rmt_seg_fmt_direct",
    "%ULjnl_rmt_seg_fmt_que%ULjnl_rmt_seg_fmt_reque%ULjnl_record_broken_seg%ULjnl_wc_calls",
    "%ULjnl_wc_pending%ULjnl_wc_other_hsdptr%ULjnl_wc_flush_events%ULjnl_wc_start_flush_calls",
    "%ULjnl_potential_zombies_got%ULjnl_potential_zombies_freed%ULjnl_scan_delete_recs_added",
    "%ULjnl_scan_delete_recs_freed",
    "%ULacp_100_ms_since_start",
    "%ULfct_enq_quota%ULfct_txs_voting%ULfct_bad_facid",
    "%ULrdm_malloc_os%ULrdm_malloc_os_bytes%ULrdm_free_os%ULrdm_free_os_bytes",
    "%ULrdm_malloc_env%ULrdm_malloc_env_bytes%ULrdm_free_env%ULrdm_free_env_bytes",
    "%ULrdm_malloc_ddc%ULrdm_malloc_ddc_bytes%ULrdm_free_ddc%ULrdm_free_ddc_bytes",
    "%ULrdm_malloc_rdm%ULrdm_malloc_rdm_bytes%ULrdm_free_rdm%ULrdm_free_rdm_bytes",
    "%ULrdm_malloc_evt%ULrdm_malloc_evt_bytes%ULrdm_free_evt%ULrdm_free_evt_bytes",
    "%ULrdm_malloc_ncf%ULrdm_malloc_ncf_bytes%ULrdm_free_ncf%ULrdm_free_ncf_bytes",
    "%ULrdm_malloc_nio%ULrdm_malloc_nio_bytes%ULrdm_free_nio%ULrdm_free_nio_bytes",
    "%ULrdm_malloc_jnl%ULrdm_malloc_jnl_bytes%ULrdm_free_jnl%ULrdm_free_jnl_bytes",
    "%ULrdm_malloc_tio%ULrdm_malloc_tio_bytes%ULrdm_free_tio%ULrdm_free_tio_bytes",
    "%ULrdm_malloc_err%ULrdm_malloc_err_bytes%ULrdm_free_err%ULrdm_free_err_bytes",
    "%ULrdm_malloc_cdu%ULrdm_malloc_cdu_bytes%ULrdm_free_cdu%ULrdm_free_cdu_bytes",
    "%ULrdm_malloc_bld%ULrdm_malloc_bld_bytes%ULrdm_free_bld%ULrdm_free_bld_bytes",
    "%ULrdm_malloc_qrm%ULrdm_malloc_qrm_bytes%ULrdm_free_qrm%ULrdm_free_qrm_bytes",
    "%ULrdm_malloc_rsc%ULrdm_malloc_rsc_bytes%ULrdm_free_rsc%ULrdm_free_rsc_bytes",
    "%ULrdm_malloc_api%ULrdm_malloc_api_bytes%ULrdm_free_api%ULrdm_free_api_bytes",
    "%ULrdm_malloc_crm%ULrdm_malloc_crm_bytes%ULrdm_free_crm%ULrdm_free_crm_bytes",
    "%ULrdm_malloc_knl%ULrdm_malloc_knl_bytes%ULrdm_free_knl%ULrdm_free_knl_bytes",
    "%ULrdm_malloc_fct%ULrdm_malloc_fct_bytes%ULrdm_free_fct%ULrdm_free_fct_bytes",
    "%ULrdm_malloc_quo%ULrdm_malloc_quo_bytes%ULrdm_free_quo%ULrdm_free_quo_bytes",
    "%ULrdm_malloc_jam%ULrdm_malloc_jam_bytes%ULrdm_free_jam%ULrdm_free_jam_bytes",
    "%ULrdm_malloc_brm%ULrdm_malloc_brm_bytes%ULrdm_free_brm%ULrdm_free_brm_bytes",
    "%ULrdm_malloc_cif%ULrdm_malloc_cif_bytes%ULrdm_free_cif%ULrdm_free_cif_bytes",
    "%ULrdm_malloc_tim%ULrdm_malloc_tim_bytes%ULrdm_free_tim%ULrdm_free_tim_bytes",
    "%ULrdm_malloc_utl%ULrdm_malloc_utl_bytes%ULrdm_free_utl%ULrdm_free_utl_bytes",
    "%ULrdm_malloc_ipc%ULrdm_malloc_ipc_bytes%ULrdm_free_ipc%ULrdm_free_ipc_bytes",
    "%ULrdm_malloc_zeb%ULrdm_malloc_zeb_bytes%ULrdm_free_zeb%ULrdm_free_zeb_bytes",
    "%ULrdm_malloc_ios%ULrdm_malloc_ios_bytes%ULrdm_free_ios%ULrdm_free_ios_bytes",
    "%ULrdm_malloc_zzz%ULrdm_malloc_zzz_bytes%ULrdm_free_zzz%ULrdm_free_zzz_bytes",
    "%ULrdm_malloc_all%ULrdm_malloc_all_bytes%ULrdm_free_all%ULrdm_free_all_bytes",
    "%ULrdm_free_freelists",
    "%UWknlws_versionrequested%UWknlws_wversion%UWknlws_whighversion%ULknlws_ds%ULknlws_ssts",
    "%UWknlws_imaxsockets%UWknlws_using_ws2_events",
    "%ULknlenv_select_call%ULknlenv_select_soc_rdy%ULknlenv_select_soc_rdy_cnt",
    "%ULknlenv_select_soc_not_rdy%ULknlenv_select_err_cnt%ULknlenv_select_last_err",
    "%ULknlenv_select_no_handler",
    "%ULknlipc_rrdy_call%ULknlipc_rrdy_recv_call%ULknlipc_rrdy_recv_err_count",
    "%ULknlipc_rrdy_recv_err_last%ULknlipc_rrdy_recv_wouldblock%ULknlipc_rrdy_events",
    "%ULknlipc_rrdy_recv_kbytes%ULknlipc_rrdy_recv_bytes%ULknlipc_disconnects",
    "%ULknlipc_asyncdone%ULknlipc_received%ULknlipc_confirms%ULknlipc_connects",
    "%ULknlipc_nothandled%ULknlipc_activity%ULknlipc_wakeupcalls%ULknlipc_send_call",
    "%ULknlipc_send_rjct%ULknlipc_send_syncdone%ULknlipc_send_fail",
    "%O(env_ipc_protocol_t)knlipc_protocol%ULknlipc_wrdy_free_block",
    "%ULknlipc_init_connect_call%ULknlipc_init_connect_io_han_count",
    "%ULknlipc_init_connect_already%ULknlipc_connect_acc_call%ULknlipc_connect_acc_fail",
    "%ULknlipc_block_send_call%ULknlipc_block_send_kbytes%ULknlipc_block_send_bytes",
    "%ULknlipc_block_send_retry%ULknlipc_block_send_err_cnt%ULknlipc_block_send_err_last",
    "%ULknlipc_block_send_intr%ULknlipc_block_send_rechunk%ULknlipc_block_send_relax",
    "%ULknlipc_block_send_events_generated%ULknlipc_nonblock_send_call",
    "%ULknlipc_nonblock_send_kbytes%ULknlipc_nonblock_send_bytes",
    "%ULknlipc_nonblock_send_err_cnt%ULknlipc_nonblock_send_err_last",
    "%ULknlipc_nonblock_send_rechunk%ULknlipc_nonblock_send_intr",
    "%ULknlipc_nonblock_send_events_generated%ULknlipc_wrdy_call%ULknlipc_append_call",
    "%ULknlipc_append_get_block%ULknlipc_append_no_room%ULknlipc_append_kbytes",
    "%ULknlipc_append_bytes%ULknlipc_write_nonblock_call%ULknlipc_write_nonblock_fail",
    "%ULknlipc_write_block_call%ULknlipc_write_block_block_send",
    "%ULknlipc_write_block_call_buffered%ULknlipc_start_nb_write_call",
    "%ULknlipc_start_nb_write_nb_send%ULknlipc_start_nb_write_wr_complete",
    "%ULknlipc_start_nb_write_wr_not_complete%ULknlipc_io_handler_call",
    "%ULknlipc_wakeup_ast_called%ULknlipc_io_handler_sighandler_called",
    "%ULknlipc_disable_wakeups_called%ULknlipc_unblock%ULknlipc_block%ULknlipc_wakeup_enable",
    "%ULknlipc_wakeup_disable",
    "%ULknlnet_gza_enabled%ULknlnet_tcp_enabled%SWknlnet_active_sockets%ULknlnet_hostname",
    "%ULknlnet_nodename%ULknlnet_system_name%ULknlnet_tepget%ULknlnet_tepfree",
    "%ULknlnet_init_tcp_inet%ULknlnet_init_tcp_unix%ULknlnet_init_gza",
    "%ULknlnet_connect_tcp_inet%ULknlnet_connect_gza%ULknlnet_connect_ind",
    "%ULknlnet_connect_data%ULknlnet_reject_data%ULknlnet_server_port%ULknlnet_connect_server",
    "%ULknlnet_connect_res%ULknlnet_connect_gza_check%ULknlnet_connect_tcp_check",
    "%ULknlnet_connect_tcp_win_check%ULknlnet_tcp1_crdy%ULknlnet_tcp2_crdy%ULknlnet_tcp1_crej",
    "%ULknlnet_tcp2_crej%ULknlnet_tcp1_spurious%ULknlnet_tcp2_spurious%ULknlnet_gza_crdy",
    "%ULknlnet_gza_crdy_confirm%ULknlnet_child_exithandler%ULknlnet_erdy%ULknlnet_rrdy",
    "%ULknlnet_wrdy%ULknlnet_create_handle%ULknlnet_free_tep%ULknlnet_create_object",
    "%ULknlnet_accept_req%ULknlnet_accept_req_comp%ULknlnet_reject_req%ULknlnet_name_to_id",
    "%ULknlnet_name_id_cache_entries%80Cknlnet_n2id_last_cache_miss",
    "%ULknlnet_n2id_last_miss_time%ULknlnet_n2id_tot_cache_hits",
    "%ULknlnet_n2id_tot_cache_misses%ULknlnet_n2id_ip_cache_hits",
    "%ULknlnet_n2id_ip_cache_misses%ULknlnet_n2id_ph4_cache_hits",
    "%ULknlnet_n2id_ph4_cache_misses%ULknlnet_n2id_phv_cache_hits",
    "%ULknlnet_n2id_phv_cache_misses%ULknlnet_xti_crdy%ULknlnet_connect%ULknlnet_read",
    "%ULknlnet_write",
    "%ULknl_net_write_evt_fail",
    "%ULknlnet_close_link%ULknlnet_drop_link%ULknlnet_delete_object%ULknlnet_id_to_name",
    "%80Cknlnet_id2n_last_cache_miss%ULknlnet_id2n_last_miss_time",
    "%ULknlnet_id2n_tot_cache_hits%ULknlnet_id2n_tot_cache_misses%ULknlnet_id2n_ip_cache_hits",
    "%ULknlnet_id2n_ip_cache_misses%ULknlnet_id2n_ph4_cache_hits",
    "%ULknlnet_id2n_ph4_cache_misses%ULknlnet_id2n_phv_cache_hits",
    "%ULknlnet_id2n_phv_cache_misses%ULknlnet_err_handle_list",
    "%O(env_cluster_type_t)knlsys_cluster_type%80Cknlsys_cluster_id%64Cknlsys_cluster_version",
    "%64Cknlsys_cluster_vendor%64Cknlsys_cluster_hostname%SWknlsys_cluster_build",
    "%ULknlxyl_read_complete%ULknlxyl_write_complete%ULknlxyl_excpt_complete",
    "%ULknlxyl_connect_complete%ULknlxyl_find_iodone%ULknlxyl_done_io_found",
    "%ULknlxyl_io_ready_count%ULknlxyl_register%ULknlxyl_unregister%ULknlxyl_select",
    "%ULknlxyl_socket%ULknlxyl_socket_ok%ULknlxyl_listen_check_msg",
    "%ULknlxyl_listen_check_connect%ULknlxyl_mbx_connect_check%ULknlxyl_mbx_connect_confirm",
    "%ULknlxyl_mbx_connect_reject%ULknlxyl_bind%ULknlxyl_bind_success%ULknlxyl_listen",
    "%ULknlxyl_listen_success%ULknlxyl_connect%ULknlxyl_connect_initiated%ULknlxyl_accept",
    "%ULknlxyl_accept_failure%ULknlxyl_accept_defer%ULknlxyl_accept_success%ULknlxyl_invncb",
    "%ULknlxyl_send%ULknlxyl_send_success%ULknlxyl_send_failure%ULknlxyl_send_fail_status",
    "%ULknlxyl_sendmsg%ULknlxyl_sendmsg_success%ULknlxyl_sendmsg_failure",
    "%ULknlxyl_sendmsg_fail_status%ULknlxyl_init_rcv%ULknlxyl_recv%ULknlxyl_recv_success",
    "%ULknlxyl_recv_failure%ULknlxyl_recv_fail_status%ULknlxyl_spawn%ULknlxyl_open",
    "%ULknlxyl_lseek%ULknlxyl_write%ULknlxyl_user_ast%ULknlxyl_user_ast_wakeup",
    "%ULknlxyl_closesocket%ULknlxyl_block_wait%ULknlxyl_wait%ULknlxyl_getsockopt",
    "%ULknlxyl_setsockopt%ULknlxyl_fcntl%ULknlxyl_fcntl_block%ULknlxyl_fcntl_nonblock",
    "%ULknlxyl_ulvorn_info%ULknlxyl_sendio%ULknlxyl_sendio_err_count%ULknlxyl_sendio_err_last",
    "%ULknlxyl_sendio_success%ULknlxyl_send_nibbles%ULknlxyl_send_err_count",
    "%ULknlxyl_send_wait%ULknlxyl_send_bytes%ULknlxyl_acc_comp%ULknlxyl_acc_comp_err",
    "%ULknlxyl_rej_comp%ULknlxyl_rej_comp_err%ULknlxyl_illipc_pid",
    "%ULnio_checksum_tcp_state%ULnio_checksum_gza_state",
    "%ULncf_acceptfailnext%40Cncf_acceptfaillink0%40Cncf_acceptfaillink1",
    "%40Cncf_acceptfaillink2%40Cncf_acceptfaillink3%40Cncf_acceptfaillink4",
    "%40Cncf_acceptfaillink5%40Cncf_acceptfaillink6%40Cncf_acceptfaillink7",
    "%40Cncf_acceptfaillink8%40Cncf_acceptfaillink9%40Cncf_acceptfailrsn0",
    "%40Cncf_acceptfailrsn1%40Cncf_acceptfailrsn2%40Cncf_acceptfailrsn3%40Cncf_acceptfailrsn4",
    "%40Cncf_acceptfailrsn5%40Cncf_acceptfailrsn6%40Cncf_acceptfailrsn7%40Cncf_acceptfailrsn8",
    "%40Cncf_acceptfailrsn9%Tncf_acceptfailts0%Tncf_acceptfailts1%Tncf_acceptfailts2",
    "%Tncf_acceptfailts3%Tncf_acceptfailts4%Tncf_acceptfailts5%Tncf_acceptfailts6",
    "%Tncf_acceptfailts7%Tncf_acceptfailts8%Tncf_acceptfailts9%ULncf_template_ndb_created",
    "%ULncf_template_ndb_deleted%ULncf_template_fac_created%ULncf_template_fac_deleted",
    "%ULncf_lw_rsp_no_ndb%ULncf_lw_check_no_ndb%O(env_net_state_t)ncf_net_state",
    "%ULncf_net_shut_call%ULncf_net_shut_acc",
    "%ULerr_trace_log_enabled",
    "%ULrsc_unhandled_data_type%ULrsc_unhandled_msg_cnv",
    "%40Czeb_start_time_local%ULzeb_current_time%ULzeb_version_string",
    "%ULutl_his_bytes%ULutl_his_created%ULutl_his_deleted",
    "%O(env_elapsed_time_s_t)zeb_uptime_string%O(env_elapsed_time_t)zeb_uptime_secs",
    "%ULbe_restart_recoveries%ULbe_shadow_recoveries%ULbe_replay_recoveries",
    "%ULbe_3strikes_txns%ULbe_txns_processed",
    "%ULtr_txns_processed",
    "%ULbe_ptn_activations",
    "%ULtr_ptn_activations",
    "%ULbe_link_gains",
    "%ULtr_link_gains",
    "%ULrsc_priswitch_delay%ULrsc_tr_ok_delay",
    "%ULzeb_clu_member_list%ULzeb_clu_lck_path%ULzeb_clu_lck_disk",
    "%ULcif_test_field",
    "%ULenv_ga_api_waitq_bytes_srv%ULenv_cn_api_waitq_bytes_srv_max",
    "%Tenv_cn_api_waitq_bytes_srv_ts%ULenv_ga_api_waitq_bytes_cli",
    "%ULenv_cn_api_waitq_bytes_cli_max%Tenv_cn_api_waitq_bytes_cli_ts",
    "",
};

// Descriptor of env_var_t in field order, registered by env_prm_first_call. The two adjacent
// literals join into one piece, so a new field must go into the text at its place in the record.
constexpr const char *env_prm__var_pieces[] = {
    "%C*var_name%Tvar_time%O(env_var_type_t)var_type%C*var_cvalue%SLvar_ivalue%SLvar_default"
    "%SLvar_min%SLvar_max%ULvar_count",
    "",
};

// Tries on a slot whose sequence word keeps changing before the reader
// falls back to reading under the node lock.
constexpr int env_prm__read_tries = 2000;
// Searches repeated when the slot found was rewritten before it was read.
constexpr int env_prm__lookup_tries = 3;
// How long a sequence word must stay odd and unchanged before its writer is
// taken for dead.
constexpr std::chrono::milliseconds env_prm__dead_writer{50};

// Attachment and prefixes.  Recursive: building the prefixes reads the
// store.
std::recursive_mutex env_prm__mutex;
// Null until env_prm__attach maps the segment, and null again after env_prm_detach_space. It is
// atomic because env_prm__use reads it without taking env_prm__mutex.
std::atomic<env_prm_store_t *> env_prm__store{nullptr};
// "u." + user + ".", for example "u.alice." for the user alice. The code that builds or reads
// either prefix holds env_prm__mutex.
char env_prm__user_prefix[ENV_PRM_NAME_SIZE];
// "g." + group + "."; without a group it is "g..", which still forms usable keys.
char env_prm__group_prefix[ENV_PRM_NAME_SIZE];
// The user name behind the user prefix, cut to ENV_PRM_NAME_SIZE / 2 characters when the prefixes
// are built.
char env_prm__user[ENV_PRM_NAME_SIZE];
// While false, the next env_prm__key builds the prefixes first. Detaching clears it, because the
// group prefix was read from the store that is gone.
bool env_prm__prefixes_built = false;
// When not empty, it takes the place of the system's user name in env_prm__build_prefixes.
char env_prm__test_user[ENV_PRM_NAME_SIZE];

// The node counters of this process.
env_node_counters_t env_prm__local_counters;

// Texts the counter record refers to (reference n is entry n - 1).
std::atomic<const char *> env_prm__counter_texts[ENV_NODE_COUNTER_TEXTS];

// The type descriptor gives these fields as %UL like the plain counters, so this list of names is
// what tells a text reference from a number. A new field filled through env_node_counter_set_text
// needs its name here too.
constexpr const char *env_prm__text_fields[] = {
    "knlws_ds",        "knlws_ssts",          "knlnet_hostname",  "knlnet_nodename",  "knlnet_system_name",
    "zeb_version_string", "zeb_clu_member_list", "zeb_clu_lck_path", "zeb_clu_lck_disk",
};

// dst = a + b + c when it fits in size bytes (else dst is cut); false
// when it had to be cut.
bool env_prm__concat(char *dst, size_t size, const char *a, const char *b, const char *c)
{
    // Characters written so far; it stays at or below size - 1, so the terminator has its place.
    // The size must be at least 1.
    size_t n = 0;
    bool fits = true;
    for (const char *part : {a, b, c}) {
        size_t len = std::strlen(part);
        // Equality already counts as too long because of the terminator. With size 8, "u." and
        // "alice" bring n to 7; the final "." then gives 7 + 1 >= 8, so it is cut to 8 - 1 - 7 = 0
        // characters and the result is false.
        if (n + len >= size) {
            len = size - 1 - n;
            fits = false;
        }
        std::memcpy(dst + n, part, len);
        n += len;
    }
    dst[n] = '\0';
    return fits;
}

// ---- sequence words ----

std::atomic_ref<uint32_t> env_prm__seq(const env_prm_store_t *st, int i)
{
    // The words are plain integers in the shared record, so each access goes through an atomic
    // view of them. The const is cast away because the view needs a modifiable object; callers
    // holding a const store just load through it.
    return std::atomic_ref<uint32_t>(const_cast<env_prm_store_t *>(st)->seq[i]);
}

// Opens a write of slot i by making its word odd, which makes readers discard their copies until
// env_prm__write_end. A normal write goes 6, 7, 8; after a writer that died at 7 the next one goes
// 9, 10. The load and the store are separate steps, so writers of one slot have to come one at a
// time.
void env_prm__write_begin(env_prm_store_t *st, int i)
{
    auto seq = env_prm__seq(st, i);
    uint32_t s = seq.load(std::memory_order_relaxed);
    // An odd word was left by a writer that died in the middle: step to
    // the next odd value, so that the end of this write makes it even.
    seq.store((s & 1u) ? s + 2u : s + 1u, std::memory_order_relaxed);
    // Keeps the odd word ahead of the slot bytes written next. Otherwise a reader could copy new
    // bytes while it still sees the old even word before and after its copy. It pairs with the
    // acquire fence in env_prm__try_read.
    std::atomic_thread_fence(std::memory_order_release);
}

void env_prm__write_end(env_prm_store_t *st, int i)
{
    // The release order puts the slot's new bytes before the even word, so a reader that loads
    // this word also sees the complete slot.
    env_prm__seq(st, i).fetch_add(1u, std::memory_order_release);
}

// One attempt at a consistent copy, good when the word is even and the same before and after.
// Reading 8 and 8 succeeds; 8 followed by 9 or 10 means that a writer came in between. After false
// the contents of *copy mean nothing.
bool env_prm__try_read(const env_prm_store_t *st, int i, env_prm_slot_t *copy)
{
    auto seq = env_prm__seq(st, i);
    uint32_t s1 = seq.load(std::memory_order_acquire);
    if (s1 & 1u)
        return false;
    std::memcpy(copy, &st->slots[i], sizeof *copy);
    // Keeps the second look at the word behind the copy; if it moved ahead, a write during the
    // copy could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    return seq.load(std::memory_order_relaxed) == s1;
}

// Takes the lock that serialises the writers of the whole store. The caller frees *lksb with
// knl_free_node_lock after a good status and leaves it alone after a failure.
[[nodiscard]] zeb_status_t env_prm__lock(knl_lksb_t *lksb)
{
    char sys[KNL_LOCK_RESOURCE_SIZE];
    knl_lock_system_name(sys, sizeof sys);
    char res[KNL_LOCK_RESOURCE_SIZE];
    // The result is ignored on purpose: a system name too long for the buffer is cut in the same
    // way by every process that uses it, so they still meet on one lock.
    env_prm__concat(res, sizeof res, "zeb_shmem_lock_", sys, "");
    // The system name ends up in a file name: keep it to the safe set.
    for (char *p = res; *p; p++) {
        char c = *p;
        // A character outside the set becomes an underscore, so a system name "a/b" gives
        // "zeb_shmem_lock_a_b".
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '$' || c == '-' || c == '.'))
            *p = '_';
    }
    knl_init_lock_nodewide(lksb, res);
    return knl_get_node_lock(lksb, ZEB_TRUE, ZEB_FALSE, ZEB_FALSE, ZEB_TRUE);
}

// A consistent copy of slot i.  Readers never block a writer: a copy that
// raced a write is taken again.  After many failed tries the node lock keeps
// the locking writers out, and the word is watched: a word that keeps moving
// belongs to a live writer (one that writes without the lock), so the read
// goes on; a word that stays odd and unchanged for a while was left by a
// writer that died in the middle, and is made even again.
void env_prm__read_slot(env_prm_store_t *st, int i, env_prm_slot_t *copy)
{
    bool done = false;
    for (int n = 0; n < env_prm__read_tries && !done; n++) {
        done = env_prm__try_read(st, i, copy);
        // The first 64 tries spin, as a write is just two short copies. From then on the thread
        // gives up its turn, so that a writer waiting for the processor can finish.
        if (!done && n >= 64)
            std::this_thread::yield();
    }
    if (!done) {
        knl_lksb_t lksb;
        // Failing to get the lock does not stop the read. It just means that a word left odd may
        // not be repaired below, since another writer could be at work on it.
        bool locked = zeb_sts_ok(env_prm__lock(&lksb));
        auto seq = env_prm__seq(st, i);
        uint32_t seen = seq.load(std::memory_order_acquire);
        auto still_since = std::chrono::steady_clock::now();
        // Ends in one of two ways: with a consistent copy, or by the break once the word has stood
        // odd and still for the whole dead-writer time.
        while (!(done = env_prm__try_read(st, i, copy))) {
            uint32_t s = seq.load(std::memory_order_acquire);
            auto now = std::chrono::steady_clock::now();
            // Each movement of the word starts the waiting time again. A word at 7 from the start
            // is given up after 50 ms; if it moves to 9 after 30 ms, the end comes at 80 ms at the
            // earliest.
            if (s != seen) {
                seen = s;
                still_since = now;
            } else if ((s & 1u) && now - still_since >= env_prm__dead_writer) {
                break;
            }
            // A short sleep instead of a spin, because this wait can last the full 50 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        if (!done) {
            // The dead writer may have left the slot half changed, so this copy can mix old and
            // new bytes. It is taken all the same, as waiting longer would bring nothing better.
            std::memcpy(copy, &st->slots[i], sizeof *copy);
            // Making the word even, for example 7 to 8, lets later readers succeed at their first
            // try. The exchange happens if the word is still the one that was watched, so a writer
            // that has moved it meanwhile is not disturbed.
            if (locked)
                (void)seq.compare_exchange_strong(seen, seen + 1u, std::memory_order_release);
        }
        if (locked)
            (void)knl_free_node_lock(&lksb); // closes descriptors only; always OK
    }
    // The callers run strcmp and strlen on both fields, so they must end inside the copy even when
    // the slot was left half written.
    copy->name[ENV_PRM_NAME_SIZE - 1] = '\0';
    copy->value[ENV_PRM_VALUE_SIZE - 1] = '\0';
}

// Writes the name and value of slot i inside one sequence window. The caller has chosen the slot
// and checked that key and value fit; snprintf would otherwise cut them silently.
void env_prm__write_slot(env_prm_store_t *st, int i, const char *key, const char *value)
{
    // Built outside the window to keep the odd phase short. The zero fill gives the bytes behind
    // each text a fixed value, so the memcmp of the whole name field below is meaningful.
    env_prm_slot_t fresh{};
    std::snprintf(fresh.name, sizeof fresh.name, "%s", key);
    std::snprintf(fresh.value, sizeof fresh.value, "%s", value);
    env_prm_slot_t *slot = &st->slots[i];
    env_prm__write_begin(st, i);
    // An unchanged name is not rewritten, so that a reader scanning names
    // never misses a parameter whose value is being changed.
    if (std::memcmp(slot->name, fresh.name, sizeof fresh.name) != 0)
        std::memcpy(slot->name, fresh.name, sizeof fresh.name);
    // The whole field is copied, not just the text, so nothing of a longer old value stays behind
    // a shorter new one.
    std::memcpy(slot->value, fresh.value, sizeof fresh.value);
    env_prm__write_end(st, i);
}

// The slot whose name is exactly key, or -1; *free_slot is the first slot
// with an empty value, or -1 when all hold values.  Slots with neither
// name nor value are never matched.
int env_prm__find(const env_prm_store_t *st, const char *key, int *free_slot)
{
    // The walk reads the slots without their sequence words, so for a reader the result is a hint
    // that env_prm__lookup confirms on a consistent copy. A writer holding the node lock can rely
    // on it against other locking writers.
    size_t klen = std::strlen(key);
    *free_slot = -1;
    // A match ends the walk at once, so *free_slot then covers just the slots before it. It is the
    // first free slot of the whole store when the result is -1, which is the one case where
    // env_prm__set uses it.
    for (int i = 0; i < ENV_PRM_SLOTS; i++) {
        const env_prm_slot_t &s = st->slots[i];
        // Free means an empty value, whatever the name. A parameter set to an empty value keeps
        // its name, and is found again under it until another name takes the slot.
        if (*free_slot < 0 && s.value[0] == '\0')
            *free_slot = i;
        // The first character is a cheap filter ahead of the memcmp. The length klen + 1 takes in
        // the terminator, so "u.alice.x" does not match a slot named "u.alice.xy".
        if (s.name[0] == key[0] && std::memcmp(s.name, key, klen + 1) == 0)
            return i;
    }
    return -1;
}

// ---- the readers' memory of where names are ----
//
// A search walks all the slots, and the settings asked for with every
// command are mostly absent.  So each process remembers the outcome of its
// last searches (the slot, or "absent") together with the sequence words as
// they stood before those searches.  Every write of a slot moves its word,
// so while all the words still hold those values no slot has been written
// since, and the remembered outcomes still hold: reading the 1000 words is
// much less than walking the 160,000 bytes of slots.  A write by any
// process of the node, finished before the look-up starts, changes a word
// and makes the next look-up search again.

constexpr int env_prm__memo_size = 16;

// One remembered search outcome; key is the full name with its prefix, as it stands in the slots.
struct env_prm__memo_entry_t {
    char key[ENV_PRM_NAME_SIZE];
    int slot; // -1: absent
};

// One picture of the sequence words and the outcomes found under it, all guarded by mutex. The
// searches themselves run outside the mutex, which is why an outcome has to show its generation
// before it is stored.
struct env_prm__memo_t {
    std::mutex mutex;
    const env_prm_store_t *store = nullptr; // whose words seq holds; nullptr: none
    uint64_t generation = 0;                // moves with every new picture of the words
    // Meaningful while store is not null.
    uint32_t seq[ENV_PRM_SLOTS];
    // Entries filled since the last picture, at most env_prm__memo_size.
    int count = 0;
    // The entry to fill next; once the ring is full this is the oldest outcome.
    int next = 0;
    env_prm__memo_entry_t entries[env_prm__memo_size];
};
env_prm__memo_t env_prm__memo;

// Whether no slot of st has been written since the memo's picture.
bool env_prm__memo_still_true(const env_prm_store_t *st)
{
    // The caller holds the memo's mutex, as for env_prm__memo_take.
    const env_prm__memo_t &m = env_prm__memo;
    // Also covers the memo without a picture: its null store cannot equal an attached one.
    if (m.store != st)
        return false;
    // Gathers the differences of all the words: an unchanged word adds 0, while 8 against a
    // remembered 6 adds 14, and a bit once set stays set. An odd word differs too, since a picture
    // is kept only when all its words were even.
    uint32_t diff = 0;
    for (int i = 0; i < ENV_PRM_SLOTS; i++)
        diff |= env_prm__seq(st, i).load(std::memory_order_relaxed) ^ m.seq[i];
    // Keeps the caller's later reads of slots behind these loads, so a slot is not judged by words
    // that were read after it.
    std::atomic_thread_fence(std::memory_order_acquire);
    return diff == 0;
}

// A new picture of st's words, taken before a search; no picture (nothing
// will be remembered) while a write is under way.
void env_prm__memo_take(const env_prm_store_t *st)
{
    env_prm__memo_t &m = env_prm__memo;
    uint32_t odd = 0;
    for (int i = 0; i < ENV_PRM_SLOTS; i++) {
        // Fills the picture even if it turns out unusable; the store pointer set below decides
        // whether it counts.
        m.seq[i] = env_prm__seq(st, i).load(std::memory_order_relaxed);
        odd |= m.seq[i] & 1u;
    }
    // The words must be read before the search reads the slots. In the other order an old slot
    // could be paired with its new word, and a stale outcome would pass for current.
    std::atomic_thread_fence(std::memory_order_acquire);
    // With a write under way the search might see half a name, and the end of that write would
    // have to count as a change. So there is no picture, and env_prm__memo_put stores nothing
    // until a later look-up finds all words even.
    m.store = odd == 0 ? st : nullptr;
    // Refuses the outcomes of searches still running under the previous picture.
    m.generation++;
    m.count = 0;
    m.next = 0;
}

// Drops the picture and its outcomes when the store is detached. Moving the generation also shuts
// out a search that began before and ends after the detach.
void env_prm__memo_forget(void)
{
    std::lock_guard<std::mutex> guard(env_prm__memo.mutex);
    env_prm__memo.store = nullptr;
    env_prm__memo.generation++;
    env_prm__memo.count = 0;
}

// The remembered outcome for key: true with *slot (-1 absent) when the
// memo holds key and no slot was written since; else false, and
// *generation names the picture that the caller's search must be made under
// for its outcome to be remembered.
bool env_prm__memo_get(const env_prm_store_t *st, const char *key, int *slot, uint64_t *generation)
{
    env_prm__memo_t &m = env_prm__memo;
    std::lock_guard<std::mutex> guard(m.mutex);
    // When any word has moved, a new picture empties the memo, so the scan below finds nothing and
    // the caller searches under the generation handed out here.
    if (!env_prm__memo_still_true(st))
        env_prm__memo_take(st);
    *generation = m.generation;
    // No picture could be taken because a slot is being written. The caller searches as usual, and
    // its outcome is not kept.
    if (m.store != st)
        return false;
    // At most 16 comparisons. Two threads that searched the same key at once may have stored it
    // twice; both outcomes hold under the same picture, so the first will do.
    for (int n = 0; n < m.count; n++) {
        if (std::strcmp(m.entries[n].key, key) == 0) {
            *slot = m.entries[n].slot;
            return true;
        }
    }
    return false;
}

// Remembers the outcome of a search made under the picture `generation`.
void env_prm__memo_put(const env_prm_store_t *st, const char *key, int slot, uint64_t generation)
{
    env_prm__memo_t &m = env_prm__memo;
    std::lock_guard<std::mutex> guard(m.mutex);
    // Another thread may have taken a new picture, or the store may have been detached, while this
    // search ran. The outcome then belongs to words that are no longer remembered.
    if (m.store != st || m.generation != generation)
        return;
    env_prm__memo_entry_t &e = m.entries[m.next];
    std::snprintf(e.key, sizeof e.key, "%s", key);
    e.slot = slot;
    // Runs from 15 back to 0, so the 17th outcome under one picture replaces the first.
    m.next = (m.next + 1) % env_prm__memo_size;
    if (m.count < env_prm__memo_size)
        m.count++;
}

// Reader's search: a consistent copy of the slot named key; -1 when absent.
int env_prm__lookup(env_prm_store_t *st, const char *key, env_prm_slot_t *copy)
{
    int known;
    uint64_t generation;
    // A remembered "absent" answers without touching a slot, which is the common case for settings
    // nobody has defined.
    if (env_prm__memo_get(st, key, &known, &generation)) {
        if (known < 0)
            return -1;
        // The memo vouches for the slot number, not for the contents. The slot is read now and its
        // name compared again, because it may have been rewritten after the words were checked.
        env_prm__read_slot(st, known, copy);
        if (std::strcmp(copy->name, key) == 0)
            return known;
        // Rewritten since the look at the words: search.
    }
    // The walk finds a slot without protection and the copy confirms it. If the name in the copy
    // differs, the slot changed hands in between and the walk starts over.
    for (int n = 0; n < env_prm__lookup_tries; n++) {
        int free_slot;
        int i = env_prm__find(st, key, &free_slot);
        if (i < 0) {
            // Absence is remembered too, provided that the picture taken before the search is
            // still the current one.
            env_prm__memo_put(st, key, -1, generation);
            return -1;
        }
        env_prm__read_slot(st, i, copy);
        if (std::strcmp(copy->name, key) == 0) {
            // A second or third pass means that a slot was written after the picture was taken, so
            // the outcome would not hold under it.
            if (n == 0)
                env_prm__memo_put(st, key, i, generation);
            return i;
        }
    }
    // The slot changed hands on each try; the name is then reported as absent rather than
    // searching without end.
    return -1;
}

// Copies a terminated value into a caller's buffer, where length counts the terminator: "enabled"
// into 4 bytes gives "ena". A cut is not reported, and with length 0 nothing is written, not even
// a terminator.
void env_prm__copy_out(char *buf, uint32_t length, const char *value)
{
    if (length == 0)
        return;
    size_t n = std::strlen(value);
    if (n > ENV_PRM_VALUE_SIZE - 1)
        n = ENV_PRM_VALUE_SIZE - 1;
    // This must come after the test for 0, since length is unsigned and length - 1 would wrap to a
    // huge limit.
    if (n > length - 1)
        n = length - 1;
    std::memcpy(buf, value, n);
    buf[n] = '\0';
}

// Index of a slot address of the attached store, or -1.
int env_prm__slot_index(const env_prm_store_t *st, const void *p)
{
    if (st == nullptr || p == nullptr)
        return -1;
    const char *base = reinterpret_cast<const char *>(st->slots);
    const char *q = static_cast<const char *>(p);
    // An address outside the slot array, such as one in the process's own memory, gives -1, and
    // the callers then treat it as not belonging to the store.
    if (q < base || q >= base + sizeof st->slots)
        return -1;
    // The division rounds down, so any address inside a slot gives that slot: 10 bytes into slot 3
    // is still 3. Callers that need the exact start of a slot or of its value compare the address
    // as well.
    return (int)((size_t)(q - base) / sizeof(env_prm_slot_t));
}

// ---- attaching and prefixes ----

void env_prm__build_prefixes(env_prm_store_t *st)
{
    // The callers hold env_prm__mutex. The user part has to come first, because the group is
    // itself a parameter kept under the user's prefix.
    if (env_prm__test_user[0] != '\0')
        std::snprintf(env_prm__user, sizeof env_prm__user, "%s", env_prm__test_user);
    else
        knl_lock_user_name(env_prm__user, sizeof env_prm__user);
    // Leave room for "u." "." and a short parameter name.
    env_prm__user[ENV_PRM_NAME_SIZE / 2] = '\0';
    env_prm__concat(env_prm__user_prefix, sizeof env_prm__user_prefix, "u.", env_prm__user, ".");

    // Starts empty, so without a store or a group parameter the prefix becomes "g..".
    char group[ENV_PRM_VALUE_SIZE] = {};
    if (st != nullptr) {
        char key[ENV_PRM_NAME_SIZE];
        env_prm__concat(key, sizeof key, env_prm__user_prefix, "group", "");
        env_prm_slot_t copy;
        // Searches with a key made by hand. Going through env_prm__key would lead straight back
        // here, since env_prm__prefixes_built may still be false.
        if (env_prm__lookup(st, key, &copy) >= 0)
            std::snprintf(group, sizeof group, "%s", copy.value);
        // A group that is not valid or too long is treated as no group, so the process goes on
        // with the prefix "g.." instead of failing.
        if (!knl_lock_valid_group_name(group) || std::strlen(group) > ENV_PRM_GROUP_MAX) {
            ZEB_TRACE(env_sbs_env, "ignoring group name \"%s\"", group);
            group[0] = '\0';
        }
    }
    env_prm__concat(env_prm__group_prefix, sizeof env_prm__group_prefix, "g.", group, ".");
    // Set last, when both prefixes are complete.
    env_prm__prefixes_built = true;
}

// Maps the segment once per process and returns the same address until the detach. *sts is written
// on failure alone, so a caller that looks at it after success must have set it before.
env_prm_store_t *env_prm__attach(bool create, zeb_status_t *sts)
{
    std::lock_guard<std::recursive_mutex> guard(env_prm__mutex);
    // Looked at again under the mutex: another thread may have attached between the caller's own
    // look and this point, and a second mapping must not replace the first.
    env_prm_store_t *st = env_prm__store.load(std::memory_order_acquire);
    if (st != nullptr)
        return st;
    // An existing segment is mapped first so that its parameters are kept; creating comes into
    // question when there is none to map.
    void *d = knl_map_shmem_area(ENV_PRM_SEGMENT_NAME, (uint32_t)sizeof(env_prm_store_t));
    if (d == nullptr && create)
        d = knl_create_shmem_area(np_write, ENV_PRM_SEGMENT_NAME, (uint32_t)sizeof(env_prm_store_t));
    if (d == nullptr) {
        if (create) {
            ERR_LOG(ZEB_STS_FATAL(KNL_STS_SYSTEM), "cannot create shared memory segment for zeb parameters");
            *sts = ZEB_STS_FATAL(KNL_STS_SYSTEM);
        } else {
            // No process of this node has run: there is nobody to talk to.
            *sts = ZEB_STS_NOACP;
        }
        return nullptr;
    }
    st = static_cast<env_prm_store_t *>(d);
    // Other threads can see the store from here on, before the prefixes are rebuilt. They cannot
    // form a key with the old ones, because env_prm__key waits for the mutex held here.
    env_prm__store.store(st, std::memory_order_release);
    // The group comes from the store: build the prefixes again.
    env_prm__build_prefixes(st);
    return st;
}

// The store, attached on first use: created in the product's processes,
// only mapped in an application.
env_prm_store_t *env_prm__use(zeb_status_t *sts)
{
    *sts = ZEB_STS_OK;
    // The usual path once attached: one atomic load and no mutex.
    env_prm_store_t *st = env_prm__store.load(std::memory_order_acquire);
    if (st != nullptr)
        return st;
    return env_prm__attach(env_get_process_role() != env_role_application, sts);
}

// key = the scope's prefix + name.
[[nodiscard]] zeb_status_t env_prm__key(int32_t scope, const char *name, char *key)
{
    // The key buffer must hold ENV_PRM_NAME_SIZE bytes. The name "group" in user scope gives
    // "u.alice.group" for the user alice.
    if (name == nullptr || name[0] == '\0')
        return ZEB_STS_INVARGPTR;
    // Held until the key is complete, so that env_set_group cannot change the group prefix while
    // it is being copied.
    std::lock_guard<std::recursive_mutex> guard(env_prm__mutex);
    if (!env_prm__prefixes_built)
        env_prm__build_prefixes(env_prm__store.load(std::memory_order_acquire));
    const char *prefix;
    if (scope == env_prm_scope_user)
        prefix = env_prm__user_prefix;
    else if (scope == env_prm_scope_group)
        prefix = env_prm__group_prefix;
    else
        return ZEB_STS_INVARGPTR;
    // Refused rather than cut, as a cut key could be the name of another parameter. After this
    // test the concatenation below fits, and its result needs no look.
    if (std::strlen(prefix) + std::strlen(name) >= ENV_PRM_NAME_SIZE)
        return ZEB_STS_INVBUFLEN;
    env_prm__concat(key, ENV_PRM_NAME_SIZE, prefix, name, "");
    return ZEB_STS_OK;
}

// Builds a key for a group given by name, without the process's own prefixes, so it needs neither
// the store nor the mutex. The form is the same as in env_prm__key, so both reach the same slots.
[[nodiscard]] zeb_status_t env_prm__group_key(const char *group, const char *name, char *key)
{
    if (group == nullptr || name == nullptr || name[0] == '\0')
        return ZEB_STS_INVARGPTR;
    if (!knl_lock_valid_group_name(group))
        return ZEB_STS_GRPNAMILL;
    // The 3 stands for "g." and the second ".": group "blue" and name "x" make "g.blue.x", which
    // is 4 + 1 + 3 = 8 characters before the terminator.
    if (std::strlen(group) + std::strlen(name) + 3 >= ENV_PRM_NAME_SIZE)
        return ZEB_STS_INVBUFLEN;
    char prefix[ENV_PRM_NAME_SIZE];
    env_prm__concat(prefix, sizeof prefix, "g.", group, ".");
    env_prm__concat(key, ENV_PRM_NAME_SIZE, prefix, name, "");
    return ZEB_STS_OK;
}

// The prologue of the calls by scope: the store (attached on first use)
// and the key of (scope, name). nullptr, with *sts saying why, when either
// cannot be had.
env_prm_store_t *env_prm__use_key(int32_t scope, const char *name, char *key, zeb_status_t *sts)
{
    // Attaching comes before the key, because it reads the group from the store and rebuilds the
    // prefixes. The other way round, the first call of a process would form its group key with
    // "g..".
    env_prm_store_t *st = env_prm__use(sts);
    if (st == nullptr)
        return nullptr;
    *sts = env_prm__key(scope, name, key);
    return zeb_sts_ok(*sts) ? st : nullptr;
}

// ---- the operations behind the calls ----

[[nodiscard]] zeb_status_t env_prm__get(env_prm_store_t *st, const char *key, char *buf, uint32_t length)
{
    // A name that is absent is no error: the status is OK and buf keeps what the caller put there,
    // which is why the callers prepare it first.
    env_prm_slot_t copy;
    if (env_prm__lookup(st, key, &copy) >= 0)
        env_prm__copy_out(buf, length, copy.value);
    return ZEB_STS_OK;
}

// Creates, changes or empties a parameter. An empty value leaves the name in the slot but makes
// the slot free for others. With lock false the caller answers for keeping other writers out.
[[nodiscard]] zeb_status_t env_prm__set(env_prm_store_t *st, const char *key, const char *value, bool lock)
{
    if (value == nullptr)
        return ZEB_STS_INVARGPTR;
    // Looks at no more than ENV_PRM_VALUE_SIZE bytes of the value; the longest one accepted has
    // ENV_PRM_VALUE_SIZE - 1 characters.
    if (strnlen(value, ENV_PRM_VALUE_SIZE) >= ENV_PRM_VALUE_SIZE)
        return ZEB_STS_INVBUFLEN;
    knl_lksb_t lksb;
    if (lock) {
        zeb_status_t sts = env_prm__lock(&lksb);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    zeb_status_t sts = ZEB_STS_OK;
    int free_slot;
    // Walks the slots instead of asking the memo, since it may need a free slot as well. It runs
    // under the lock so that two writers do not choose the same free slot for different names.
    int i = env_prm__find(st, key, &free_slot);
    // Emptying a parameter that does not exist has nothing to do and ends with OK; a slot is taken
    // for a real value alone.
    if (i < 0 && value[0] != '\0') {
        i = free_slot;
        // Absent, and all the slots hold values. Parameters already in the store can still be
        // changed in this state, as they keep their slots.
        if (i < 0)
            sts = ZEB_STS_CACHEXHAU;
    }
    if (i >= 0)
        env_prm__write_slot(st, i, key, value);
    if (lock)
        (void)knl_free_node_lock(&lksb); // closes descriptors only; always OK
    // Slot -1 in the trace means that nothing was written.
    ZEB_TRACE(env_sbs_env, "set %s = \"%s\" slot %d", key, value, i);
    return sts;
}

} // namespace

extern "C" {

zeb_status_t env_prm_first_call(void)
{
    ddc_define_ds("env_node_counters_t", env_dt_node_counters, (uint32_t)sizeof(env_node_counters_t),
                  (uint32_t)alignof(env_node_counters_t), 0, nullptr, "", env_prm__counters_pieces);
    ddc_define_ds("env_var_t", env_dt_var, (uint32_t)sizeof(env_var_t), (uint32_t)alignof(env_var_t), 0,
                  nullptr, "", env_prm__var_pieces);
    zeb_status_t sts;
    // A failed attach is not passed on: an application may start before any segment exists. Later
    // calls try again through env_prm__use, and until then the prefixes are built without a group.
    env_prm__use(&sts);
    return env_prm_init_prefixes();
}

// Maps the segment if it exists, whatever the role of the process; the result is null when there
// is none.
env_prm_store_t *env_prm_attach_space(void)
{
    zeb_status_t sts;
    return env_prm__attach(false, &sts);
}

// As env_prm_attach_space, but creates the segment when there is none, even in an application.
env_prm_store_t *env_prm_create_space(void)
{
    zeb_status_t sts;
    return env_prm__attach(true, &sts);
}

void env_prm_detach_space(void)
{
    std::lock_guard<std::recursive_mutex> guard(env_prm__mutex);
    // Taken out before the unmap, so that a call starting from now on does not pick up an address
    // about to disappear. Slot and value addresses handed out earlier end with the mapping, so
    // their users must have finished.
    env_prm_store_t *st = env_prm__store.exchange(nullptr, std::memory_order_acq_rel);
    // A store mapped later may lie at the same address.
    env_prm__memo_forget();
    if (st != nullptr)
        (void)knl_unmap_shmem_area(st); // a failed unmap stops the process inside; else OK
    env_prm__prefixes_built = false;
}

// Builds both prefixes anew from the store as it is now. This is how a process picks up a group
// that another process has set for the same user.
zeb_status_t env_prm_init_prefixes(void)
{
    std::lock_guard<std::recursive_mutex> guard(env_prm__mutex);
    env_prm__build_prefixes(env_prm__store.load(std::memory_order_acquire));
    return ZEB_STS_OK;
}

zeb_status_t env_prm_get_parameter(int32_t scope, const char *name, char *buf, uint32_t length)
{
    if (buf == nullptr)
        return ZEB_STS_INVARGPTR;
    // Done before anything can fail, so that each later return leaves a terminated text instead of
    // the caller's old bytes.
    env_prm__copy_out(buf, length, "");
    zeb_status_t sts;
    char key[ENV_PRM_NAME_SIZE];
    env_prm_store_t *st = env_prm__use_key(scope, name, key, &sts);
    if (st == nullptr)
        return sts;
    return env_prm__get(st, key, buf, length);
}

// Like env_prm_get_parameter, but *cached remembers the slot between calls. It must be null or a
// result of an earlier call at first use, and buf must hold ENV_PRM_VALUE_SIZE bytes.
zeb_status_t env_prm_get_parameter_cached(int32_t scope, const char *name, char *buf, env_prm_slot_t **cached)
{
    if (buf == nullptr || cached == nullptr)
        return ZEB_STS_INVARGPTR;
    std::memset(buf, 0, ENV_PRM_VALUE_SIZE);
    zeb_status_t sts;
    char key[ENV_PRM_NAME_SIZE];
    if (env_prm__use_key(scope, name, key, &sts) == nullptr)
        return sts;
    return env_prm_get_key_cached(key, buf, cached);
}

zeb_status_t env_prm_get_key_cached(const char *key, char *buf, env_prm_slot_t **cached)
{
    if (key == nullptr || buf == nullptr || cached == nullptr)
        return ZEB_STS_INVARGPTR;
    std::memset(buf, 0, ENV_PRM_VALUE_SIZE);
    // The key comes from outside and has not passed env_prm__key, so its length is checked here;
    // the memo entries rely on it.
    if (strnlen(key, ENV_PRM_NAME_SIZE) >= ENV_PRM_NAME_SIZE)
        return ZEB_STS_INVBUFLEN;
    zeb_status_t sts;
    env_prm_store_t *st = env_prm__use(&sts);
    if (st == nullptr)
        return sts;
    env_prm_slot_t copy;
    // The remembered slot may have been freed and taken by another name
    // since: it counts only while it still holds this name.
    int i = *cached != nullptr ? env_prm__slot_index(st, *cached) : -1;
    // The address has to be the exact start of a slot of the store attached now. One from an
    // earlier mapping, or from inside a slot, goes to the search below.
    if (i >= 0 && (const void *)&st->slots[i] == (const void *)*cached) {
        env_prm__read_slot(st, i, &copy);
        // On a hit no search is made, and *cached stays as it is even when the value is now empty.
        if (std::strcmp(copy.name, key) == 0) {
            std::memcpy(buf, copy.value, ENV_PRM_VALUE_SIZE);
            return ZEB_STS_OK;
        }
    }
    *cached = nullptr;
    i = env_prm__lookup(st, key, &copy);
    if (i >= 0) {
        std::memcpy(buf, copy.value, ENV_PRM_VALUE_SIZE);
        // A slot with an empty value is free and may soon carry another name, so it is not worth
        // remembering.
        if (copy.value[0] != '\0')
            *cached = &st->slots[i];
    }
    return ZEB_STS_OK;
}

// Lets a caller that keeps a value see whether its slot has been written since: a different number
// means read again. The number is odd while a write is under way.
uint32_t env_prm_slot_version(const env_prm_slot_t *slot)
{
    env_prm_store_t *st = env_prm__store.load(std::memory_order_acquire);
    int i = env_prm__slot_index(st, slot);
    // The answer 1 for an address that is not a slot start is odd, so it cannot equal the even
    // word of a slot at rest.
    if (i < 0 || (const void *)&st->slots[i] != (const void *)slot)
        return 1;
    return env_prm__seq(st, i).load(std::memory_order_acquire);
}

zeb_status_t env_prm_get_group_parameter(const char *group, const char *name, char *buf, uint32_t length)
{
    if (buf == nullptr)
        return ZEB_STS_INVARGPTR;
    env_prm__copy_out(buf, length, "");
    char key[ENV_PRM_NAME_SIZE];
    // The key can be formed before the store is attached because it does not depend on this
    // process's prefixes.
    zeb_status_t sts = env_prm__group_key(group, name, key);
    if (!zeb_sts_ok(sts))
        return sts;
    env_prm_store_t *st = env_prm__use(&sts);
    if (st == nullptr)
        return sts;
    return env_prm__get(st, key, buf, length);
}

// Returns the address of the value inside the shared segment, or null when the parameter is absent
// or empty. The text there can change at any moment, so it is to be read with env_prm_read_value,
// and not after the detach.
const char *env_prm_get_parameter_slot(int32_t scope, const char *name)
{
    zeb_status_t sts;
    char key[ENV_PRM_NAME_SIZE];
    env_prm_store_t *st = env_prm__use_key(scope, name, key, &sts);
    if (st == nullptr)
        return nullptr;
    env_prm_slot_t copy;
    int i = env_prm__lookup(st, key, &copy);
    if (i < 0 || copy.value[0] == '\0')
        return nullptr;
    return st->slots[i].value;
}

void env_prm_read_value(const char *value_field, char *buf)
{
    env_prm_store_t *st = env_prm__store.load(std::memory_order_acquire);
    int i = st != nullptr ? env_prm__slot_index(st, value_field) : -1;
    // The address must be exactly the value field of a slot. Anything else is taken as ordinary
    // memory and copied as it is, so it must be readable for ENV_PRM_VALUE_SIZE bytes.
    if (i < 0 || value_field != st->slots[i].value) {
        std::memcpy(buf, value_field, ENV_PRM_VALUE_SIZE);
        return;
    }
    env_prm_slot_t copy;
    env_prm__read_slot(st, i, &copy);
    std::memcpy(buf, copy.value, ENV_PRM_VALUE_SIZE);
}

zeb_status_t env_prm_set_parameter(int32_t scope, const char *name, const char *value)
{
    zeb_status_t sts;
    char key[ENV_PRM_NAME_SIZE];
    env_prm_store_t *st = env_prm__use_key(scope, name, key, &sts);
    return st != nullptr ? env_prm__set(st, key, value, true) : sts;
}

// For a caller that keeps other writers out by itself. Without that, two calls could pick the same
// free slot, and one parameter would be lost.
zeb_status_t env_prm_set_parameter_nolock(int32_t scope, const char *name, const char *value)
{
    zeb_status_t sts;
    char key[ENV_PRM_NAME_SIZE];
    env_prm_store_t *st = env_prm__use_key(scope, name, key, &sts);
    return st != nullptr ? env_prm__set(st, key, value, false) : sts;
}

// Sets a parameter of any validly named group, not just the caller's own; the lock is taken as in
// env_prm_set_parameter.
zeb_status_t env_prm_set_group_parameter(const char *group, const char *name, const char *value)
{
    char key[ENV_PRM_NAME_SIZE];
    zeb_status_t sts = env_prm__group_key(group, name, key);
    if (!zeb_sts_ok(sts))
        return sts;
    env_prm_store_t *st = env_prm__use(&sts);
    return st != nullptr ? env_prm__set(st, key, value, true) : sts;
}

// Clears the name as well as the value, unlike setting an empty value. Deleting a name that does
// not exist is OK.
zeb_status_t env_prm_delete_parameter(int32_t scope, const char *name)
{
    zeb_status_t sts;
    char key[ENV_PRM_NAME_SIZE];
    env_prm_store_t *st = env_prm__use_key(scope, name, key, &sts);
    if (st == nullptr)
        return sts;
    knl_lksb_t lksb;
    // Taken before the search, so that the slot found cannot be given to another name before it is
    // cleared.
    sts = env_prm__lock(&lksb);
    if (!zeb_sts_ok(sts))
        return sts;
    int free_slot;
    int i = env_prm__find(st, key, &free_slot);
    if (i >= 0) {
        // The window makes readers see the old slot or the cleared one, and the moved word makes
        // the remembered outcomes of all processes invalid.
        env_prm__write_begin(st, i);
        std::memset(&st->slots[i], 0, sizeof st->slots[i]);
        env_prm__write_end(st, i);
    }
    (void)knl_free_node_lock(&lksb); // closes descriptors only; always OK
    ZEB_TRACE(env_sbs_env, "delete %s slot %d", key, i);
    return ZEB_STS_OK;
}

zeb_status_t env_set_group(const char *group)
{
    if (group == nullptr)
        return ZEB_STS_INVARGPTR;
    char g[ENV_PRM_GROUP_MAX + 1];
    // A name longer than ENV_PRM_GROUP_MAX is cut here, before the check, so it is shortened and
    // not refused.
    std::snprintf(g, sizeof g, "%s", group);
    // The group name becomes part of lock-file and segment names.
    if (!knl_lock_valid_group_name(g))
        return ZEB_STS_GRPNAMILL;
    // The store comes first: if this fails, the process keeps its old group prefix and still
    // agrees with the store.
    zeb_status_t sts = env_prm_set_parameter(env_prm_scope_user, "group", g);
    if (!zeb_sts_ok(sts))
        return sts;
    std::lock_guard<std::recursive_mutex> guard(env_prm__mutex);
    // Changes the prefix of this process alone. Other running processes of the user keep theirs
    // until they build their prefixes again.
    env_prm__concat(env_prm__group_prefix, sizeof env_prm__group_prefix, "g.", g, ".");
    return ZEB_STS_OK;
}

zeb_status_t env_get_group(char *buf, uint32_t length)
{
    if (buf == nullptr)
        return ZEB_STS_INVARGPTR;
    char g[ENV_PRM_VALUE_SIZE];
    zeb_status_t sts = env_prm_get_parameter(env_prm_scope_user, "group", g, sizeof g);
    // The same rule as in env_prm__build_prefixes, so the group reported here is not one that the
    // prefix would have ignored.
    if (!knl_lock_valid_group_name(g) || std::strlen(g) > ENV_PRM_GROUP_MAX)
        g[0] = '\0';
    env_prm__copy_out(buf, length, g);
    return sts;
}

// Walks the named slots: start with *index 0 and call until null. With names in slots 0 and 4 it
// returns slot 0 and sets 1, then slot 4 and sets 5, then null. Slots that still have a name but
// no value are returned too.
env_prm_slot_t *env_prm_next_slot(uint32_t *index)
{
    zeb_status_t sts;
    env_prm_store_t *st = env_prm__use(&sts);
    if (st == nullptr || index == nullptr)
        return nullptr;
    for (uint32_t i = *index; i < ENV_PRM_SLOTS; i++) {
        if (st->slots[i].name[0] != '\0') {
            *index = i + 1;
            // The address of the live slot; a caller gets a consistent copy of it through
            // env_prm_read_slot.
            return &st->slots[i];
        }
    }
    return nullptr;
}

void env_prm_read_slot(const env_prm_slot_t *slot, env_prm_slot_t *copy)
{
    env_prm_store_t *st = env_prm__store.load(std::memory_order_acquire);
    int i = st != nullptr ? env_prm__slot_index(st, slot) : -1;
    // Any address that is not the start of a slot of the attached store, such as a copy taken
    // earlier, is copied without the sequence word.
    if (i < 0 || slot != &st->slots[i]) {
        std::memcpy(copy, slot, sizeof *copy);
        return;
    }
    env_prm__read_slot(st, i, copy);
}

// Returns a null-terminated array of copies, each a whole slot, for env_free_wild_shmem_sbs with
// the same sbs. No match gives an array with just the terminator, so null means that the store,
// the pattern or the memory was missing.
char **env_find_wild_shmem_sbs(uint32_t sbs, const char *wildcard)
{
    zeb_status_t sts;
    env_prm_store_t *st = env_prm__use(&sts);
    if (st == nullptr || wildcard == nullptr)
        return nullptr;
    std::vector<env_prm_slot_t> found;
    for (int i = 0; i < ENV_PRM_SLOTS; i++) {
        // Skips free slots cheaply. An empty value under an odd word may be one that is just being
        // filled, so that slot is read properly.
        if (st->slots[i].value[0] == '\0' && env_prm__seq(st, i).load(std::memory_order_relaxed) % 2u == 0)
            continue;
        env_prm_slot_t copy;
        env_prm__read_slot(st, i, &copy);
        // A slot with an empty value is free, whatever name it still has.
        if (copy.value[0] != '\0' && utl_str_match_wild(copy.name, wildcard))
            found.push_back(copy);
    }
    ZEB_TRACE(env_sbs_env, "Found %lu entries with the name matching %s", (unsigned long)found.size(), wildcard);
    char **array = static_cast<char **>(RDM_MALLOC(sbs, (found.size() + 1) * sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    for (size_t k = 0; k < found.size(); k++) {
        array[k] = static_cast<char *>(RDM_MALLOC(sbs, sizeof(env_prm_slot_t)));
        if (array[k] == nullptr) {
            // Works on the half-filled array because entry k, whose allocation failed, is null and
            // so ends the list there.
            env_free_wild_shmem_sbs(sbs, array);
            return nullptr;
        }
        std::memcpy(array[k], &found[k], sizeof(env_prm_slot_t));
        // Keeps the array terminated after each entry, which the clean-up above depends on.
        array[k + 1] = nullptr;
    }
    // Needed when nothing was found, as the loop has then not run at all.
    array[found.size()] = nullptr;
    return array;
}

// Frees the copies up to the terminator and then the array itself; sbs must be the one given to
// the search, since both sides pass it to the memory manager.
void env_free_wild_shmem_sbs(uint32_t sbs, char **array)
{
    if (array == nullptr)
        return;
    for (char **p = array; *p != nullptr; p++)
        RDM_FREE(sbs, *p);
    RDM_FREE(sbs, array);
}

const char *env_get_prc_ctr_section_name(uint32_t page)
{
    // One buffer for the process: the next call overwrites the text returned by the last.
    static char name[KNL_SHMEM_NAME_SIZE];
    char group[ENV_PRM_VALUE_SIZE];
    (void)env_get_group(group, sizeof group); // on failure the text is empty: the SYSTEM section
    // Group "blue" and page 7 give "zebblue.007". The group is cut to 8 characters and the page
    // taken modulo 1000, so page 1007 gives the same name as page 7.
    std::snprintf(name, sizeof name, "zeb%.8s.%03u", group[0] != '\0' ? group : "SYSTEM", (unsigned)(page % 1000u));
    return name;
}

env_node_counters_t *env_get_node_counters(void)
{
    return &env_prm__local_counters;
}

// Stores a number in a 32-bit field in place of a pointer. The text is not copied, so it must live
// as long as the process.
void env_node_counter_set_text(uint32_t *field, const char *text)
{
    if (field == nullptr)
        return;
    // 0 means no text: the result for a null text and also when the table is full.
    uint32_t ref = 0;
    if (text != nullptr) {
        // Takes the first empty entry or the one that already holds this text. With A and B in the
        // table, setting B gives 2 and a new C gives 3. Texts are compared by address, so an equal
        // text at another address takes an entry of its own.
        for (uint32_t i = 0; i < ENV_NODE_COUNTER_TEXTS && ref == 0; i++) {
            const char *expected = nullptr;
            // a text already in the table keeps its number
            if (env_prm__counter_texts[i].compare_exchange_strong(expected, text) || expected == text)
                ref = i + 1;
        }
    }
    std::atomic_ref<uint32_t>(*field).store(ref, std::memory_order_release);
}

const char *env_node_counter_text(uint32_t ref)
{
    // The reverse of env_node_counter_set_text. References count from 1, so 0 and numbers beyond
    // the table give null, as does an entry not yet filled.
    return ref >= 1 && ref <= ENV_NODE_COUNTER_TEXTS ? env_prm__counter_texts[ref - 1].load() : nullptr;
}

// Takes the bare field name as it stands in the type descriptor and answers 1 when the field holds
// a reference for env_node_counter_text.
int env_node_counter_is_text_field(const char *name)
{
    for (const char *f : env_prm__text_fields)
        if (name != nullptr && std::strcmp(f, name) == 0)
            return 1;
    return 0;
}

#ifdef ZEB_FAULT_INJECTION
void env_prm_test_set_user(const char *user)
{
    std::lock_guard<std::recursive_mutex> guard(env_prm__mutex);
    std::snprintf(env_prm__test_user, sizeof env_prm__test_user, "%s", user != nullptr ? user : "");
    // Rebuilt at once, so that the next key already belongs to the new user and to the group
    // stored for that user.
    env_prm__build_prefixes(env_prm__store.load(std::memory_order_acquire));
}
#endif

} // extern "C"
