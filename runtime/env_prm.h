/* The node parameter store, the node counters and the settings read from
   the environment.  (Owner: env_prm.cpp for the store and the counters,
   env_var.cpp for the settings.) */
#ifndef ZEB_RUNTIME_ENV_PRM_H
#define ZEB_RUNTIME_ENV_PRM_H

#include "zeb/zeb_types.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"

#include <atomic>
#include <cstddef>

/* ---- the parameter store ---- */

#define ENV_PRM_SEGMENT_NAME "ZEBENVPS"
#define ENV_PRM_SLOTS 1000
#define ENV_PRM_NAME_SIZE 80
#define ENV_PRM_VALUE_SIZE 80
/* Longest group name that env_set_group keeps. */
#define ENV_PRM_GROUP_MAX 40

enum env_prm_scope_t : int32_t {
    env_prm_scope_user = 0,  /* "u.<user>.<name>" */
    env_prm_scope_group = 1, /* "g.<group>.<name>" */
};

/* One slot of the store.  A slot whose value is empty is free, whatever its
   name; a slot whose name and value are both empty was never used or was
   deleted. */
struct env_prm_slot_t {
    char name[ENV_PRM_NAME_SIZE];   /* scope prefix and name, 0-terminated, at most 79 characters */
    char value[ENV_PRM_VALUE_SIZE]; /* 0-terminated, at most 79 characters */
};
static_assert(sizeof(env_prm_slot_t) == 160, "a store slot is 160 bytes");
static_assert(offsetof(env_prm_slot_t, value) == 80, "slot value at offset 80");

/* The node counters: one static record per process, never shared, so that
   each process's dump page shows what that process did.  All fields are
   32-bit unsigned unless declared otherwise; the poll thread counts too, so
   increment with env_node_counter_add.  Fields that the layout draws as
   text pointers hold a text reference (env_node_counter_set_text).
   Natural alignment: two bytes of padding before knlws_ds, knlnet_hostname
   and knlxyl_read_complete. */
struct env_node_counters_t {
    uint32_t crm_qrm_queries_sent, crm_qrm_queries_rcvd, crm_be_recovery_protocol;
    uint32_t jam_tr_remote_jnl_open_queries_sent, jam_tr_remote_jnl_open_responses_rcvd;
    uint32_t jam_be_remote_jnl_open_queries_rcvd, jam_be_jnl_close_queries_rcvd;
    uint32_t jam_be_jnl_close_queries_sent, jam_be_remote_jnl_open_responses_sent;
    uint32_t jam_jnl_retain_secs, jam_jnl_retain_mode;
    uint32_t tim_timer_sets, tim_timer_cancels, tim_timer_not_cancels, tim_timer_delivers;
    uint32_t tim_clock_skew_forw, tim_clock_skew_secs_forw, tim_clock_corr_forw;
    uint32_t tim_clock_skew_back, tim_clock_skew_secs_back, tim_clock_corr_back;
    int32_t tim_last_skew0;
    /* seconds since 1970 */
    uint32_t tim_last_skew0_time;
    int32_t tim_last_skew1;
    /* seconds since 1970 */
    uint32_t tim_last_skew1_time;
    int32_t tim_last_skew2;
    /* seconds since 1970 */
    uint32_t tim_last_skew2_time;
    uint32_t ncf_facility_up, ncf_facility_down, ncf_rejecter, ncf_isolated, ncf_isol_ebld;
    uint32_t ncf_lw_inact;
    int32_t ncf_cache_lifetime;
    uint32_t ncf_detection_interval, ncf_router_timeout, ncf_fake_pbms_mode, ncf_show_icons_mode;
    uint32_t ncf_connect_abandoned, ncf_accept_abandoned;
    uint32_t qrm_qcxts, qrm_qirs, qrm_raes, qrm_rdes, qrm_qars, qrm_queries_sent, qrm_queries_rcvd;
    uint32_t qrm_bad_queries_rcvd, qrm_respons_sent, qrm_respons_rcvd, qrm_bad_respons_rcvd;
    uint32_t qrm_timeouts;
    uint32_t nio_bytes_alloc;
    uint32_t jnl_lcl_nr_segments, jnl_lcl_nr_free_segments, jnl_lcl_entries_cre;
    uint32_t jnl_lcl_entries_del, jnl_lcl_records_cre, jnl_lcl_records_del;
    uint32_t jnl_lcl_nontx_entries_cre, jnl_lcl_nontx_records_cre, jnl_lcl_nontx_entries_del;
    uint32_t jnl_lcl_nontx_records_del, jnl_lcl_segments_got, jnl_lcl_segments_in_use;
    uint32_t jnl_lcl_top_segments_used, jnl_lcl_segments_freed, jnl_lcl_mem_bytes_got;
    uint32_t jnl_lcl_mem_bytes_freed, jnl_lcl_disk_reads, jnl_lcl_blocks_read, jnl_lcl_disk_writes;
    uint32_t jnl_lcl_blocks_written, jnl_lcl_records_read, jnl_lcl_rec_bytes_read;
    uint32_t jnl_lcl_open_journals, jnl_lcl_extends, jnl_lcl_extend_blocks, jnl_lcl_segments_max;
    uint32_t jnl_lcl_stsucc_open, jnl_lcl_stfail_open, jnl_lcl_stsucc_close, jnl_lcl_stfail_close;
    uint32_t jnl_lcl_stsucc_write, jnl_lcl_stfail_write, jnl_lcl_stsucc_read, jnl_lcl_stfail_read;
    uint32_t jnl_lcl_stsucc_readnext, jnl_lcl_stfail_readnext, jnl_lcl_stsucc_delete;
    uint32_t jnl_lcl_stfail_delete, jnl_lcl_stsucc_probe, jnl_lcl_stfail_probe;
    uint32_t jnl_lcl_stsucc_getuse, jnl_lcl_stfail_getuse, jnl_lcl_stsucc_flush;
    uint32_t jnl_lcl_stfail_flush, jnl_lcl_seg_fmt_defer, jnl_lcl_seg_fmt_direct;
    uint32_t jnl_lcl_seg_fmt_que, jnl_lcl_seg_fmt_reque, jnl_lcl_seg_fmt_state;
    uint32_t jnl_lcl_max_delwrites, jnl_rmt_nr_segments, jnl_rmt_nr_free_segments;
    uint32_t jnl_rmt_entries_cre, jnl_rmt_nontx_entries_cre, jnl_rmt_entries_del;
    uint32_t jnl_rmt_nontx_entries_del, jnl_rmt_records_cre, jnl_rmt_nontx_records_cre;
    uint32_t jnl_rmt_records_del, jnl_rmt_nontx_records_del, jnl_rmt_segments_got;
    uint32_t jnl_rmt_segments_in_use, jnl_rmt_top_segments_used, jnl_rmt_segments_freed;
    uint32_t jnl_rmt_mem_bytes_got, jnl_rmt_mem_bytes_freed, jnl_rmt_disk_reads;
    uint32_t jnl_rmt_blocks_read, jnl_rmt_disk_writes, jnl_rmt_blocks_written, jnl_rmt_records_read;
    uint32_t jnl_rmt_rec_bytes_read, jnl_rmt_open_journals, jnl_rmt_extends, jnl_rmt_extend_blocks;
    uint32_t jnl_rmt_segments_max, jnl_rmt_stsucc_open, jnl_rmt_stfail_open, jnl_rmt_stsucc_close;
    uint32_t jnl_rmt_stfail_close, jnl_rmt_stsucc_write, jnl_rmt_stfail_write, jnl_rmt_stsucc_read;
    uint32_t jnl_rmt_stfail_read, jnl_rmt_stsucc_readnext, jnl_rmt_stfail_readnext;
    uint32_t jnl_rmt_stsucc_delete, jnl_rmt_stfail_delete, jnl_rmt_stsucc_probe;
    uint32_t jnl_rmt_stfail_probe, jnl_rmt_stsucc_getuse, jnl_rmt_stfail_getuse;
    uint32_t jnl_rmt_stsucc_flush, jnl_rmt_stfail_flush, jnl_rmt_seg_fmt_defer;
    uint32_t jnl_rmt_seg_fmt_direct, jnl_rmt_seg_fmt_que, jnl_rmt_seg_fmt_reque;
    uint32_t jnl_record_broken_seg, jnl_wc_calls, jnl_wc_pending, jnl_wc_other_hsdptr;
    uint32_t jnl_wc_flush_events, jnl_wc_start_flush_calls, jnl_potential_zombies_got;
    uint32_t jnl_potential_zombies_freed, jnl_scan_delete_recs_added, jnl_scan_delete_recs_freed;
    uint32_t acp_100_ms_since_start;
    uint32_t fct_enq_quota, fct_txs_voting, fct_bad_facid;
    uint32_t rdm_malloc_os, rdm_malloc_os_bytes, rdm_free_os, rdm_free_os_bytes, rdm_malloc_env;
    uint32_t rdm_malloc_env_bytes, rdm_free_env, rdm_free_env_bytes, rdm_malloc_ddc;
    uint32_t rdm_malloc_ddc_bytes, rdm_free_ddc, rdm_free_ddc_bytes, rdm_malloc_rdm;
    uint32_t rdm_malloc_rdm_bytes, rdm_free_rdm, rdm_free_rdm_bytes, rdm_malloc_evt;
    uint32_t rdm_malloc_evt_bytes, rdm_free_evt, rdm_free_evt_bytes, rdm_malloc_ncf;
    uint32_t rdm_malloc_ncf_bytes, rdm_free_ncf, rdm_free_ncf_bytes, rdm_malloc_nio;
    uint32_t rdm_malloc_nio_bytes, rdm_free_nio, rdm_free_nio_bytes, rdm_malloc_jnl;
    uint32_t rdm_malloc_jnl_bytes, rdm_free_jnl, rdm_free_jnl_bytes, rdm_malloc_tio;
    uint32_t rdm_malloc_tio_bytes, rdm_free_tio, rdm_free_tio_bytes, rdm_malloc_err;
    uint32_t rdm_malloc_err_bytes, rdm_free_err, rdm_free_err_bytes, rdm_malloc_cdu;
    uint32_t rdm_malloc_cdu_bytes, rdm_free_cdu, rdm_free_cdu_bytes, rdm_malloc_bld;
    uint32_t rdm_malloc_bld_bytes, rdm_free_bld, rdm_free_bld_bytes, rdm_malloc_qrm;
    uint32_t rdm_malloc_qrm_bytes, rdm_free_qrm, rdm_free_qrm_bytes, rdm_malloc_rsc;
    uint32_t rdm_malloc_rsc_bytes, rdm_free_rsc, rdm_free_rsc_bytes, rdm_malloc_api;
    uint32_t rdm_malloc_api_bytes, rdm_free_api, rdm_free_api_bytes, rdm_malloc_crm;
    uint32_t rdm_malloc_crm_bytes, rdm_free_crm, rdm_free_crm_bytes, rdm_malloc_knl;
    uint32_t rdm_malloc_knl_bytes, rdm_free_knl, rdm_free_knl_bytes, rdm_malloc_fct;
    uint32_t rdm_malloc_fct_bytes, rdm_free_fct, rdm_free_fct_bytes, rdm_malloc_quo;
    uint32_t rdm_malloc_quo_bytes, rdm_free_quo, rdm_free_quo_bytes, rdm_malloc_jam;
    uint32_t rdm_malloc_jam_bytes, rdm_free_jam, rdm_free_jam_bytes, rdm_malloc_brm;
    uint32_t rdm_malloc_brm_bytes, rdm_free_brm, rdm_free_brm_bytes, rdm_malloc_cif;
    uint32_t rdm_malloc_cif_bytes, rdm_free_cif, rdm_free_cif_bytes, rdm_malloc_tim;
    uint32_t rdm_malloc_tim_bytes, rdm_free_tim, rdm_free_tim_bytes, rdm_malloc_utl;
    uint32_t rdm_malloc_utl_bytes, rdm_free_utl, rdm_free_utl_bytes, rdm_malloc_ipc;
    uint32_t rdm_malloc_ipc_bytes, rdm_free_ipc, rdm_free_ipc_bytes, rdm_malloc_zeb;
    uint32_t rdm_malloc_zeb_bytes, rdm_free_zeb, rdm_free_zeb_bytes, rdm_malloc_ios;
    uint32_t rdm_malloc_ios_bytes, rdm_free_ios, rdm_free_ios_bytes, rdm_malloc_zzz;
    uint32_t rdm_malloc_zzz_bytes, rdm_free_zzz, rdm_free_zzz_bytes, rdm_malloc_all;
    uint32_t rdm_malloc_all_bytes, rdm_free_all, rdm_free_all_bytes, rdm_free_freelists;
    uint16_t knlws_versionrequested, knlws_wversion, knlws_whighversion;
    /* text pointers in one process; 0 here */
    uint32_t knlws_ds, knlws_ssts;
    uint16_t knlws_imaxsockets, knlws_using_ws2_events;
    uint32_t knlenv_select_call, knlenv_select_soc_rdy, knlenv_select_soc_rdy_cnt;
    uint32_t knlenv_select_soc_not_rdy, knlenv_select_err_cnt, knlenv_select_last_err;
    uint32_t knlenv_select_no_handler;
    uint32_t knlipc_rrdy_call, knlipc_rrdy_recv_call, knlipc_rrdy_recv_err_count;
    uint32_t knlipc_rrdy_recv_err_last, knlipc_rrdy_recv_wouldblock, knlipc_rrdy_events;
    uint32_t knlipc_rrdy_recv_kbytes, knlipc_rrdy_recv_bytes, knlipc_disconnects, knlipc_asyncdone;
    uint32_t knlipc_received, knlipc_confirms, knlipc_connects, knlipc_nothandled, knlipc_activity;
    uint32_t knlipc_wakeupcalls, knlipc_send_call, knlipc_send_rjct, knlipc_send_syncdone;
    uint32_t knlipc_send_fail, knlipc_protocol, knlipc_wrdy_free_block, knlipc_init_connect_call;
    uint32_t knlipc_init_connect_io_han_count, knlipc_init_connect_already, knlipc_connect_acc_call;
    uint32_t knlipc_connect_acc_fail, knlipc_block_send_call, knlipc_block_send_kbytes;
    uint32_t knlipc_block_send_bytes, knlipc_block_send_retry, knlipc_block_send_err_cnt;
    uint32_t knlipc_block_send_err_last, knlipc_block_send_intr, knlipc_block_send_rechunk;
    uint32_t knlipc_block_send_relax, knlipc_block_send_events_generated, knlipc_nonblock_send_call;
    uint32_t knlipc_nonblock_send_kbytes, knlipc_nonblock_send_bytes, knlipc_nonblock_send_err_cnt;
    uint32_t knlipc_nonblock_send_err_last, knlipc_nonblock_send_rechunk, knlipc_nonblock_send_intr;
    uint32_t knlipc_nonblock_send_events_generated, knlipc_wrdy_call, knlipc_append_call;
    uint32_t knlipc_append_get_block, knlipc_append_no_room, knlipc_append_kbytes;
    uint32_t knlipc_append_bytes, knlipc_write_nonblock_call, knlipc_write_nonblock_fail;
    uint32_t knlipc_write_block_call, knlipc_write_block_block_send;
    uint32_t knlipc_write_block_call_buffered, knlipc_start_nb_write_call;
    uint32_t knlipc_start_nb_write_nb_send, knlipc_start_nb_write_wr_complete;
    uint32_t knlipc_start_nb_write_wr_not_complete, knlipc_io_handler_call;
    uint32_t knlipc_wakeup_ast_called, knlipc_io_handler_sighandler_called;
    uint32_t knlipc_disable_wakeups_called, knlipc_unblock, knlipc_block, knlipc_wakeup_enable;
    uint32_t knlipc_wakeup_disable;
    uint32_t knlnet_gza_enabled, knlnet_tcp_enabled;
    int16_t knlnet_active_sockets;
    /* text pointers in one process; 0 here */
    uint32_t knlnet_hostname, knlnet_nodename, knlnet_system_name;
    uint32_t knlnet_tepget, knlnet_tepfree, knlnet_init_tcp_inet, knlnet_init_tcp_unix;
    uint32_t knlnet_init_gza, knlnet_connect_tcp_inet, knlnet_connect_gza, knlnet_connect_ind;
    uint32_t knlnet_connect_data, knlnet_reject_data, knlnet_server_port, knlnet_connect_server;
    uint32_t knlnet_connect_res, knlnet_connect_gza_check, knlnet_connect_tcp_check;
    uint32_t knlnet_connect_tcp_win_check, knlnet_tcp1_crdy, knlnet_tcp2_crdy, knlnet_tcp1_crej;
    uint32_t knlnet_tcp2_crej, knlnet_tcp1_spurious, knlnet_tcp2_spurious, knlnet_gza_crdy;
    uint32_t knlnet_gza_crdy_confirm, knlnet_child_exithandler, knlnet_erdy, knlnet_rrdy;
    uint32_t knlnet_wrdy, knlnet_create_handle, knlnet_free_tep, knlnet_create_object;
    uint32_t knlnet_accept_req, knlnet_accept_req_comp, knlnet_reject_req, knlnet_name_to_id;
    uint32_t knlnet_name_id_cache_entries;
    char knlnet_n2id_last_cache_miss[80];
    uint32_t knlnet_n2id_last_miss_time, knlnet_n2id_tot_cache_hits, knlnet_n2id_tot_cache_misses;
    uint32_t knlnet_n2id_ip_cache_hits, knlnet_n2id_ip_cache_misses, knlnet_n2id_ph4_cache_hits;
    uint32_t knlnet_n2id_ph4_cache_misses, knlnet_n2id_phv_cache_hits, knlnet_n2id_phv_cache_misses;
    uint32_t knlnet_xti_crdy, knlnet_connect, knlnet_read, knlnet_write;
    uint32_t knl_net_write_evt_fail;
    uint32_t knlnet_close_link, knlnet_drop_link, knlnet_delete_object, knlnet_id_to_name;
    char knlnet_id2n_last_cache_miss[80];
    uint32_t knlnet_id2n_last_miss_time, knlnet_id2n_tot_cache_hits, knlnet_id2n_tot_cache_misses;
    uint32_t knlnet_id2n_ip_cache_hits, knlnet_id2n_ip_cache_misses, knlnet_id2n_ph4_cache_hits;
    uint32_t knlnet_id2n_ph4_cache_misses, knlnet_id2n_phv_cache_hits, knlnet_id2n_phv_cache_misses;
    uint32_t knlnet_err_handle_list;
    uint32_t knlsys_cluster_type;
    char knlsys_cluster_id[80], knlsys_cluster_version[64], knlsys_cluster_vendor[64];
    char knlsys_cluster_hostname[64];
    int16_t knlsys_cluster_build;
    uint32_t knlxyl_read_complete, knlxyl_write_complete, knlxyl_excpt_complete;
    uint32_t knlxyl_connect_complete, knlxyl_find_iodone, knlxyl_done_io_found;
    uint32_t knlxyl_io_ready_count, knlxyl_register, knlxyl_unregister, knlxyl_select;
    uint32_t knlxyl_socket, knlxyl_socket_ok, knlxyl_listen_check_msg, knlxyl_listen_check_connect;
    uint32_t knlxyl_mbx_connect_check, knlxyl_mbx_connect_confirm, knlxyl_mbx_connect_reject;
    uint32_t knlxyl_bind, knlxyl_bind_success, knlxyl_listen, knlxyl_listen_success, knlxyl_connect;
    uint32_t knlxyl_connect_initiated, knlxyl_accept, knlxyl_accept_failure, knlxyl_accept_defer;
    uint32_t knlxyl_accept_success, knlxyl_invncb, knlxyl_send, knlxyl_send_success;
    uint32_t knlxyl_send_failure, knlxyl_send_fail_status, knlxyl_sendmsg, knlxyl_sendmsg_success;
    uint32_t knlxyl_sendmsg_failure, knlxyl_sendmsg_fail_status, knlxyl_init_rcv, knlxyl_recv;
    uint32_t knlxyl_recv_success, knlxyl_recv_failure, knlxyl_recv_fail_status, knlxyl_spawn;
    uint32_t knlxyl_open, knlxyl_lseek, knlxyl_write, knlxyl_user_ast, knlxyl_user_ast_wakeup;
    uint32_t knlxyl_closesocket, knlxyl_block_wait, knlxyl_wait, knlxyl_getsockopt;
    uint32_t knlxyl_setsockopt, knlxyl_fcntl, knlxyl_fcntl_block, knlxyl_fcntl_nonblock;
    uint32_t knlxyl_ulvorn_info, knlxyl_sendio, knlxyl_sendio_err_count, knlxyl_sendio_err_last;
    uint32_t knlxyl_sendio_success, knlxyl_send_nibbles, knlxyl_send_err_count, knlxyl_send_wait;
    uint32_t knlxyl_send_bytes, knlxyl_acc_comp, knlxyl_acc_comp_err, knlxyl_rej_comp;
    uint32_t knlxyl_rej_comp_err, knlxyl_illipc_pid;
    uint32_t nio_checksum_tcp_state, nio_checksum_gza_state;
    uint32_t ncf_acceptfailnext;
    char ncf_acceptfaillink0[40], ncf_acceptfaillink1[40], ncf_acceptfaillink2[40];
    char ncf_acceptfaillink3[40], ncf_acceptfaillink4[40], ncf_acceptfaillink5[40];
    char ncf_acceptfaillink6[40], ncf_acceptfaillink7[40], ncf_acceptfaillink8[40];
    char ncf_acceptfaillink9[40], ncf_acceptfailrsn0[40], ncf_acceptfailrsn1[40];
    char ncf_acceptfailrsn2[40], ncf_acceptfailrsn3[40], ncf_acceptfailrsn4[40];
    char ncf_acceptfailrsn5[40], ncf_acceptfailrsn6[40], ncf_acceptfailrsn7[40];
    char ncf_acceptfailrsn8[40], ncf_acceptfailrsn9[40];
    /* seconds since 1970 */
    uint32_t ncf_acceptfailts0, ncf_acceptfailts1, ncf_acceptfailts2, ncf_acceptfailts3;
    /* seconds since 1970 */
    uint32_t ncf_acceptfailts4, ncf_acceptfailts5, ncf_acceptfailts6, ncf_acceptfailts7;
    /* seconds since 1970 */
    uint32_t ncf_acceptfailts8, ncf_acceptfailts9;
    uint32_t ncf_template_ndb_created, ncf_template_ndb_deleted, ncf_template_fac_created;
    uint32_t ncf_template_fac_deleted, ncf_lw_rsp_no_ndb, ncf_lw_check_no_ndb, ncf_net_state;
    uint32_t ncf_net_shut_call, ncf_net_shut_acc;
    uint32_t err_trace_log_enabled;
    uint32_t rsc_unhandled_data_type, rsc_unhandled_msg_cnv;
    char zeb_start_time_local[40];
    uint32_t zeb_current_time;
    /* text reference: the product's version text */
    uint32_t zeb_version_string;
    uint32_t utl_his_bytes, utl_his_created, utl_his_deleted;
    uint32_t zeb_uptime_string, zeb_uptime_secs;
    uint32_t be_restart_recoveries, be_shadow_recoveries, be_replay_recoveries, be_3strikes_txns;
    uint32_t be_txns_processed;
    uint32_t tr_txns_processed;
    uint32_t be_ptn_activations;
    uint32_t tr_ptn_activations;
    uint32_t be_link_gains;
    uint32_t tr_link_gains;
    uint32_t rsc_priswitch_delay, rsc_tr_ok_delay;
    /* text references */
    uint32_t zeb_clu_member_list, zeb_clu_lck_path, zeb_clu_lck_disk;
    uint32_t cif_test_field;
    uint32_t env_ga_api_waitq_bytes_srv, env_cn_api_waitq_bytes_srv_max;
    /* seconds since 1970 */
    uint32_t env_cn_api_waitq_bytes_srv_ts;
    uint32_t env_ga_api_waitq_bytes_cli, env_cn_api_waitq_bytes_cli_max;
    /* seconds since 1970 */
    uint32_t env_cn_api_waitq_bytes_cli_ts;
};
static_assert(sizeof(env_node_counters_t) == 3500, "the node counters are 3500 bytes");
static_assert(offsetof(env_node_counters_t, crm_qrm_queries_sent) == 0);
static_assert(offsetof(env_node_counters_t, jam_tr_remote_jnl_open_queries_sent) == 12);
static_assert(offsetof(env_node_counters_t, tim_timer_sets) == 44);
static_assert(offsetof(env_node_counters_t, ncf_facility_up) == 108);
static_assert(offsetof(env_node_counters_t, qrm_qcxts) == 160);
static_assert(offsetof(env_node_counters_t, nio_bytes_alloc) == 208);
static_assert(offsetof(env_node_counters_t, jnl_lcl_nr_segments) == 212);
static_assert(offsetof(env_node_counters_t, acp_100_ms_since_start) == 644);
static_assert(offsetof(env_node_counters_t, fct_enq_quota) == 648);
static_assert(offsetof(env_node_counters_t, rdm_malloc_os) == 660);
static_assert(offsetof(env_node_counters_t, knlws_versionrequested) == 1128);
static_assert(offsetof(env_node_counters_t, knlenv_select_call) == 1148);
static_assert(offsetof(env_node_counters_t, knlipc_rrdy_call) == 1176);
static_assert(offsetof(env_node_counters_t, knlnet_gza_enabled) == 1448);
static_assert(offsetof(env_node_counters_t, knl_net_write_evt_fail) == 1748);
static_assert(offsetof(env_node_counters_t, knlnet_close_link) == 1752);
static_assert(offsetof(env_node_counters_t, knlsys_cluster_type) == 1888);
static_assert(offsetof(env_node_counters_t, knlxyl_read_complete) == 2168);
static_assert(offsetof(env_node_counters_t, nio_checksum_tcp_state) == 2444);
static_assert(offsetof(env_node_counters_t, ncf_acceptfailnext) == 2452);
static_assert(offsetof(env_node_counters_t, err_trace_log_enabled) == 3332);
static_assert(offsetof(env_node_counters_t, rsc_unhandled_data_type) == 3336);
static_assert(offsetof(env_node_counters_t, zeb_start_time_local) == 3344);
static_assert(offsetof(env_node_counters_t, utl_his_bytes) == 3392);
static_assert(offsetof(env_node_counters_t, zeb_uptime_string) == 3404);
static_assert(offsetof(env_node_counters_t, be_restart_recoveries) == 3412);
static_assert(offsetof(env_node_counters_t, tr_txns_processed) == 3432);
static_assert(offsetof(env_node_counters_t, be_ptn_activations) == 3436);
static_assert(offsetof(env_node_counters_t, tr_ptn_activations) == 3440);
static_assert(offsetof(env_node_counters_t, be_link_gains) == 3444);
static_assert(offsetof(env_node_counters_t, tr_link_gains) == 3448);
static_assert(offsetof(env_node_counters_t, rsc_priswitch_delay) == 3452);
static_assert(offsetof(env_node_counters_t, zeb_clu_member_list) == 3460);
static_assert(offsetof(env_node_counters_t, cif_test_field) == 3472);
static_assert(offsetof(env_node_counters_t, env_ga_api_waitq_bytes_srv) == 3476);
static_assert(offsetof(env_node_counters_t, jnl_rmt_nr_segments) == 412);
static_assert(offsetof(env_node_counters_t, rdm_malloc_all) == 1108);
static_assert(offsetof(env_node_counters_t, rdm_free_freelists) == 1124);
static_assert(offsetof(env_node_counters_t, knlws_ds) == 1136);
static_assert(offsetof(env_node_counters_t, knlnet_hostname) == 1460);
static_assert(offsetof(env_node_counters_t, knlnet_n2id_last_cache_miss) == 1616);
static_assert(offsetof(env_node_counters_t, knlnet_id2n_last_cache_miss) == 1768);
static_assert(offsetof(env_node_counters_t, knlsys_cluster_id) == 1892);
static_assert(offsetof(env_node_counters_t, knlsys_cluster_build) == 2164);
static_assert(offsetof(env_node_counters_t, ncf_acceptfaillink0) == 2456);
static_assert(offsetof(env_node_counters_t, ncf_acceptfailrsn0) == 2856);
static_assert(offsetof(env_node_counters_t, ncf_acceptfailts0) == 3256);
static_assert(offsetof(env_node_counters_t, ncf_net_state) == 3320);
static_assert(offsetof(env_node_counters_t, zeb_version_string) == 3388);
static_assert(offsetof(env_node_counters_t, zeb_uptime_secs) == 3408);
static_assert(offsetof(env_node_counters_t, env_cn_api_waitq_bytes_cli_ts) == 3496);

/* The data of segment ZEBENVPS.  The 1000 slots come first, as every user
   of the store expects (slot i at 160 i); behind them one sequence word per
   slot (odd while a writer rewrites the slot). */
struct env_prm_store_t {
    env_prm_slot_t slots[ENV_PRM_SLOTS];
    uint32_t seq[ENV_PRM_SLOTS];
};
static_assert(offsetof(env_prm_store_t, slots) == 0, "slots at offset 0");
static_assert(offsetof(env_prm_store_t, seq) == 160000, "sequence words at offset 160000");
static_assert(sizeof(env_prm_store_t) == 164000, "store data is 164000 bytes");

/* Adds to a field of the node counters; safe when several threads count. */
static inline void env_node_counter_add(uint32_t *field, uint32_t n)
{
    std::atomic_ref<uint32_t>(*field).fetch_add(n, std::memory_order_relaxed);
}

/* Output routine of the SHOW texts: one piece of text per call. */
typedef void (*env_output_fn_t)(void *context, const char *text);

/* ---- the tested-variable table (env_var.cpp) ---- */

/* One environment variable this process has looked up (in-process). */
struct env_var_t {
    char *var_name;         /* without the ZEB$ / ZEB_ prefix */
    uint32_t var_time;      /* second of the last look-up */
    env_var_type_t var_type; /* runtime/env.h */
    char *var_cvalue;       /* strings: copy of the value, NULL when undefined */
    int32_t var_ivalue;     /* integers: the value in use */
    int32_t var_default;
    int32_t var_min;
    int32_t var_max;
    uint32_t var_count;     /* number of look-ups */
};

ZEB_BEGIN_DECLS

/* Attaching.  env_prm_attach_space maps an existing store (NULL when there
   is none); env_prm_create_space maps it, creating it (mode 0660) when
   needed.  Both return the attached store at once on later calls.  Every
   call below attaches on first use: in an application (role 0) only an
   existing store is mapped, other roles create it. */
env_prm_store_t *env_prm_attach_space(void);
env_prm_store_t *env_prm_create_space(void);
/* Registers the record types of this module (the node counters, 7, and a
   tested variable, 12) and builds the prefixes; the environment's first
   call runs it. */
ZEB_NODISCARD zeb_status_t env_prm_first_call(void);
/* Unmaps the store and forgets the prefixes (the last calls). */
void env_prm_detach_space(void);
/* Builds the user prefix from the process's user name and the group prefix
   from its user-scope parameter "group" (the environment's first call).  A
   stored group name with characters outside [A-Za-z0-9_$-] is ignored. */
ZEB_NODISCARD zeb_status_t env_prm_init_prefixes(void);

/* Statuses of the calls below: ZEB_STS_OK; ZEB_STS_INVARGPTR for a NULL
   pointer, an empty name or a bad scope; ZEB_STS_INVBUFLEN for a prefixed
   name of 80 characters or more, or a value of more than 79; ZEB_STS_NOACP
   when there is no store (an application on a node that never started);
   KNL_STS_SYSTEM (severity F) when the store cannot be created or mapped;
   ZEB_STS_CACHEXHAU when all 1000 slots hold values; KNL_STS_NODELOCKFAILED
   (severity F) when the node lock cannot be taken; ZEB_STS_GRPNAMILL for a
   group name with characters outside [A-Za-z0-9_$-].  Names are compared
   exactly: '*' and '?' in a name are ordinary characters. */

/* Copies the value (at most length - 1 and at most 79 characters, always
   terminated); the empty text when the parameter is absent or on error. */
ZEB_NODISCARD zeb_status_t env_prm_get_parameter(int32_t scope, const char *name, char *buf, uint32_t length);
/* As env_prm_get_parameter into an 80-byte buffer, remembering the slot in
   *cached after a read that found a value.  A remembered slot is read
   directly and its name checked on every read; when the slot now holds
   another name (or none) the store is searched again. */
ZEB_NODISCARD zeb_status_t env_prm_get_parameter_cached(int32_t scope, const char *name, char *buf,
                                          env_prm_slot_t **cached);
/* The same for a whole key ("u.<user>.<name>", "g.<group>.<name>"), as a
   process reads another user's or group's publication; ZEB_STS_INVBUFLEN
   when the key does not fit a name. */
ZEB_NODISCARD zeb_status_t env_prm_get_key_cached(const char *key, char *buf, env_prm_slot_t **cached);
/* The sequence word of a slot remembered by env_prm_get_parameter_cached:
   every write of the slot (a new value, its deletion, its reuse for another
   name) moves it, and it is odd while a write is under way.  So a reader
   that remembers the even word seen around its last read knows, by one
   load, that the value it read is still the value.  1 (odd: "read it")
   when the slot is not one of the attached store's. */
uint32_t env_prm_slot_version(const env_prm_slot_t *slot);
/* As env_prm_get_parameter with the prefix of the named group. */
ZEB_NODISCARD zeb_status_t env_prm_get_group_parameter(const char *group, const char *name, char *buf, uint32_t length);
/* The value field of the parameter's slot, for a reader that watches it
   change (the trace settings version); NULL when the parameter is absent or
   there is no store.  Read it with env_prm_read_value. */
const char *env_prm_get_parameter_slot(int32_t scope, const char *name);
/* Consistent copy of the 80-byte value field returned above. */
void env_prm_read_value(const char *value_field, char *buf);

/* Sets the value under the node lock; an empty value frees the slot. */
ZEB_NODISCARD zeb_status_t env_prm_set_parameter(int32_t scope, const char *name, const char *value);
/* The same without the node lock, for a caller that serialises otherwise. */
ZEB_NODISCARD zeb_status_t env_prm_set_parameter_nolock(int32_t scope, const char *name, const char *value);
/* Sets a parameter of the named group under the node lock. */
ZEB_NODISCARD zeb_status_t env_prm_set_group_parameter(const char *group, const char *name, const char *value);
/* Clears name and value of the parameter's slot under the node lock;
   ZEB_STS_OK also when the parameter does not exist. */
ZEB_NODISCARD zeb_status_t env_prm_delete_parameter(int32_t scope, const char *name);

/* Sets the user-scope parameter "group" (cut to 40 characters) and switches
   this process's group prefix.  ZEB_STS_GRPNAMILL for other characters than
   [A-Za-z0-9_$-]: the group name becomes part of file names. */
ZEB_NODISCARD zeb_status_t env_set_group(const char *group);
/* The group name of this user; empty when none (or not a valid name). */
ZEB_NODISCARD zeb_status_t env_get_group(char *buf, uint32_t length);

/* The next slot with a non-empty name at or after *index, *index then
   pointing behind it; NULL at the end (index unchanged).  The slot is live
   shared memory: copy it with env_prm_read_slot. */
env_prm_slot_t *env_prm_next_slot(uint32_t *index);
/* Consistent copy of a slot of the store. */
void env_prm_read_slot(const env_prm_slot_t *slot, env_prm_slot_t *copy);

/* A NULL-terminated array of copies (160 bytes each) of every slot that
   holds a value and whose name matches the wildcard ('*' any run, '?' and
   '%' one character), allocated under subsystem sbs; NULL when there is no
   store or no memory.  Free it with env_free_wild_shmem_sbs. */
char **env_find_wild_shmem_sbs(uint32_t sbs, const char *wildcard);
void env_free_wild_shmem_sbs(uint32_t sbs, char **array);

/* "zeb" + group (at most 8 characters, "SYSTEM" when none) + "." + the page
   number in three digits, in a static buffer. */
const char *env_get_prc_ctr_section_name(uint32_t page);

/* This process's node counters: the same record for the life of the
   process, whether the store is attached or not. */
env_node_counters_t *env_get_node_counters(void);

/* Text fields of the node counters.  The record's layout keeps 32-bit words
   where texts are drawn, which cannot hold an address here, so such a field
   holds a reference: 0 for none, else the number of the text in a small
   table of this process.  The text must live as long as the process. */
#define ENV_NODE_COUNTER_TEXTS 16
void env_node_counter_set_text(uint32_t *field, const char *text);
/* The text of a reference, or NULL (0, or not a reference of this process). */
const char *env_node_counter_text(uint32_t ref);
/* 1 when the named field of env_node_counters_t holds a text reference. */
int env_node_counter_is_text_field(const char *name);

/* ---- settings (env_var.cpp); see runtime/env.h for the look-ups ---- */

/* The text of SHOW VARIABLE: the title (made with title_fn when given,
   else "%s on node %s%s at %s" with this node's name and the time), the
   header and one line per recorded variable whose name matches var_name
   (a wildcard, upper-cased; NULL or empty means "*"), framed in <PRE> for
   HTML. */
typedef void (*env_title_fn_t)(const char *text, char *out, size_t size);
ZEB_NODISCARD zeb_status_t env_show_variable(const char *var_name, zeb_bool_t html, env_output_fn_t output, void *context,
                               env_title_fn_t title_fn);
/* Dump page of the node counters and the tested variables, for process
   dumps: "ENV Node Counters at %p" (this process's counters record), each
   field of env_node_counters_t in name order as "%35s : %s" (zero numbers
   and empty string pointers left out), the notes on environment variables, the
   SHOW VARIABLE header and every recorded variable, framed in <PRE> (and
   escaped) when the sink takes HTML.  The first argument is the caller's
   process kind, unused here.  A NULL sink writes nothing. */
struct cifshow_dump_sink_t;
void env_show_node_counters(void *unused, struct cifshow_dump_sink_t *sink);
/* Number of recorded variables and the entry at an index (NULL beyond). */
uint32_t env_var_count(void);
const env_var_t *env_var_entry(uint32_t index);

#ifdef ZEB_FAULT_INJECTION
/* Tests: act as another user (NULL returns to the process's own name). */
void env_prm_test_set_user(const char *user);
#endif

ZEB_END_DECLS

#endif
