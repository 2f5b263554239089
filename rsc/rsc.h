/* Partitions and key ranges (subsystem rsc): the interface other
   subsystems call.  (Owners: the module map in rsc/README.md; rsc_jam.cpp
   holds what the journal access manager asks of it.)

   Everything runs in the ACP's event-loop thread and takes no locks. */
#ifndef ZEB_RSC_RSC_H
#define ZEB_RSC_RSC_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "zeb/zeb.h"

#include <cstddef>

struct ncf_fdb_t;
struct cifshow_dump_sink_t;
struct jnl_je_id_t;
struct rsc_phr_t;

ZEB_BEGIN_DECLS

/* ---- What the journal access manager asks (rsc_jam.cpp) ---- */

/* Registers the four answers below with the journal access manager, which
   sits below the partitions and does not call them by name.  Run by
   rsc_first_call. */
void rsc_register_jam_hooks(void);

/* 1 when this node may give up its own journal: no started facility has
   front-end FTM channels declared here and every back-end partition
   waits for quorum. */
zeb_bool_t rsc_jnl_is_isolated(void);

/* After the own journal was resigned: moves this node's partitions by the
   fail-back policy (failback 1: they fail back to this node when it
   returns). */
void rsc_ApplyPartFailbackPolicy(zeb_bool_t failback);

/* The own journal cannot be opened for the facility: its server channel
   opens that wait for the partition history, and those that come until the
   journal is up, fail with ZEB_STS_ERROPEJOU. */
void rsc_jnl_unusable(const struct ncf_fdb_t *p_fdb, zeb_status_t sts);

/* 1 when the facility has FTM channels declared on this front end. */
zeb_bool_t rsc_fac_has_ftm_channels(const struct ncf_fdb_t *p_fdb);

/* ---- Broadcast destinations (rsc_ems.cpp) ---- */

struct ncf_ndb_t;

/* One local channel that receives a broadcast. */
struct rsc_r_rcvinf_t {
    knl_pid_t rsc_rcvinf_pid;
    uint32_t rsc_rcvinf_mhqid;  /* the application's IPC handle */
    uint32_t rsc_rcvinf_chan;   /* zeb_channel_t */
    uint32_t rsc_rcvinf_dclflg; /* zeb_ope_flag_t: the channel's open flags */
};

/* Event kinds of a broadcast. */
#define RSC_EVT_KIND_ZEB 5u
#define RSC_EVT_KIND_USER 6u
/* Destination roles of rsc_getevtdst_sbs. */
#define RSC_EVT_DST_FE 0u
#define RSC_EVT_DST_BE 2u

/* Writes `item` at index `index` of the growing array `array`. */
typedef void (*rsc_store_item_fn_t)(void *array, uint32_t index, const void *item);

/* Appends an item to a growing array of items of item_size bytes allocated
   under subsystem sbs; *count and *capacity are the caller's (both 0 and
   *array NULL for a new array).  A full array doubles; an empty one starts
   at size_hint items (at least 1). */
zeb_status_t rsc_add_item_sbs(uint32_t sbs, const void *item, void **array, uint32_t item_size,
                              rsc_store_item_fn_t store, uint32_t size_hint, uint32_t *count,
                              uint32_t *capacity);
/* Frees a growing array (NULL is allowed). */
void rsc_free_item_sbs(uint32_t sbs, void *array);

/* On a router: the front ends (dst_role 0) or back ends (dst_role 2) with a
   channel that wants event evtnum of kind evtkind (5 ZEB, 6 user) under the
   recipient name rcpnam (a wildcard pattern, at most 32 characters read).
   *array gets a NULL-terminated growing array of node blocks, or NULL for
   an unknown kind; the caller frees it with rsc_free_item_sbs. */
zeb_status_t rsc_getevtdst_sbs(uint32_t sbs, struct ncf_fdb_t *p_fdb, uint32_t evtnum, uint32_t evtkind,
                               const char *rcpnam, uint32_t dst_role, struct ncf_ndb_t ***array);
/* On any node: the local declared channels that receive the event, as a
   growing array of *count receiver records (NULL when none or for an
   unknown kind); the caller frees it with rsc_free_item_sbs. */
zeb_status_t rsc_getevtrcv_sbs(uint32_t sbs, struct ncf_fdb_t *p_fdb, uint32_t evtnum, uint32_t evtkind,
                               const char *rcpnam, uint32_t *count, struct rsc_r_rcvinf_t **array);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: rsc_jnl_is_isolated answers `answer` (0 or 1) from now on;
   -1 gives the subsystem's own answer again. */
void rsc_test_set_jnl_isolated(int answer);
/* Test builds: calls of rsc_ApplyPartFailbackPolicy so far, and the
   argument of the last one (-1 before the first). */
uint32_t rsc_test_failback_calls(int *last);
/* Test builds: rsc_fac_has_ftm_channels answers `answer` for every
   facility; -1 gives the subsystem's own answer again. */
void rsc_test_set_ftm_channels(int answer);
#endif

/* ---- Recovery callbacks of the engine (rsc_rcv.cpp) ---- */

/* The recovery of the partition with this krid completed, failed, or
   stayed incomplete; an incomplete one may name the node (not all zero) to
   recover from next, which keeps the state. */
void rsc_rcvrycmpl(struct ncf_fdb_t *p_fdb, uint32_t krid);
void rsc_rcvryfail(struct ncf_fdb_t *p_fdb, uint32_t krid);
void rsc_rcvryincmpl(struct ncf_fdb_t *p_fdb, uint32_t krid, const struct knl_net_full_id_t *node);

ZEB_END_DECLS

/* ---- Process counters (rsc_cnt.cpp) ---- */

/* Blocking mode of an application's channels. */
enum rsc_ios_chan_type_t : uint32_t {
    ios_blocking = 0,
    ios_nonblocking = 1,
};

/* The counter block of one application process, in a shared-memory page of
   process counters (11 blocks a page).  Every process of the node maps the
   page by its name and counts into its own block without locks, so the
   layout is fixed: 12828 bytes, 32-bit little-endian fields at the offsets
   below.  "PROCESS COUNTERS" in intro and "THE END" in
   last_process_counter mark the two ends for a reader of a raw page. */
struct rsc_prc_cntr_t {
    char intro[18];
    uint32_t block_in_use;
    knl_pid_t process_id;
    uint32_t bm_brd_lost;
    uint32_t bm_brd_delivered;
    uint32_t rsc_kr_server_decl;
    uint32_t rsc_kr_server_undecl;
    uint32_t rsc_fe_call_out_decl;
    uint32_t rsc_fe_call_out_undecl;
    uint32_t rsc_tr_call_out_decl;
    uint32_t rsc_tr_call_out_undecl;
    uint32_t rsc_be_call_out_decl;
    uint32_t rsc_be_call_out_undecl;
    uint32_t rsc_requester_decl;
    uint32_t rsc_requester_undecl;
    uint32_t first_app_private_counter;
    char process_name[16];
    char image_name[100];
    uint32_t ios_cn_cr_ccb;
    uint32_t ios_cn_dl_ccb;
    uint32_t ios_cn_cr_trcb;
    uint32_t ios_cn_dl_trcb;
    uint32_t ios_cn_cr_txcb;
    uint32_t ios_cn_dl_txcb;
    uint32_t ios_cn_call_wakeup;
    uint32_t ios_cn_recv_msg;
    uint32_t ios_cn_cr_msg;
    uint32_t ios_cn_prc_msg;
    uint32_t ios_cn_dl_msg;
    uint32_t ios_cn_pmfail;
    uint32_t ios_cn_complast_start;
    uint32_t ios_cn_complast_end;
    uint32_t ios_cn_complcall_start;
    uint32_t ios_cn_complcall_end;
    int32_t ios_cn_recv_msg_err;
    uint32_t ios_cn_ast_queued;
    uint32_t ios_cn_ast_delivered;
    uint32_t ios_cn_ast_pending_max;
    uint32_t ios_dcltxprc_server;
    uint32_t ios_dcltxprc_requester;
    uint32_t ios_dcltxprc_shutdown;
    uint32_t ios_dcltxprc_call;
    uint32_t ios_starttx;
    uint32_t ios_starttx_timeout;
    uint32_t ios_starttx_call;
    uint32_t ios_starttx_bad_chstate;
    uint32_t ios_cn_starttx_held;
    uint32_t ios_enqtx;
    uint32_t ios_enqtx_broadcast;
    uint32_t ios_enqtx_reply;
    uint32_t ios_enqtx_call;
    uint32_t ios_cn_enqtx_held;
    uint32_t ios_deqtx;
    uint32_t ios_deqtx_reply;
    uint32_t ios_deqtx_call;
    uint32_t ios_committx_issued;
    uint32_t ios_committx_call;
    uint32_t ios_cn_committx_held;
    uint32_t ios_aborttx;
    uint32_t ios_aborttx_call;
    uint32_t ios_votetx_commit;
    uint32_t ios_votetx_abort;
    uint32_t ios_votetx_forget;
    uint32_t ios_votetx_call;
    uint32_t ios_cn_votetx_held;
    uint32_t ios_dcltxprc_rjct;
    uint32_t ios_starttx_rjct;
    uint32_t ios_enqtx_rjct;
    uint32_t ios_deqtx_rjct;
    uint32_t ios_committx_rjct;
    uint32_t ios_aborttx_rjct;
    uint32_t ios_votetx_rjct;
    uint32_t ios_dcltxprc_ok;
    uint32_t ios_starttx_ok;
    uint32_t ios_enqtx_ok;
    uint32_t ios_deqtx_ok;
    uint32_t ios_committx_ok;
    uint32_t ios_aborttx_ok;
    uint32_t ios_votetx_ok;
    uint32_t ios_dcltxprc_fail;
    uint32_t ios_starttx_fail;
    uint32_t ios_enqtx_fail;
    uint32_t ios_deqtx_fail;
    uint32_t ios_committx_fail;
    uint32_t ios_aborttx_fail;
    uint32_t ios_votetx_fail;
    uint32_t ios_cn_call_sync;
    uint32_t ios_cn_call_sync_done;
    uint32_t ios_cn_call_pm;
    uint32_t ios_cn_call_pm_done;
    uint32_t ios_cn_messages;
    uint32_t ios_cn_messages_max;
    rsc_ios_chan_type_t ios_channel_type;
    uint32_t ios_ga_blocked;
    uint32_t ios_ga_blocked_max;
    uint32_t ios_cn_wouldblock;
    uint32_t ios_cn_retry_blocked;
    uint32_t ios_cn_retry_wouldblock;
    uint32_t ios_history_limit;
    uint32_t knlenv_select_call;
    uint32_t knlenv_select_soc_rdy;
    uint32_t knlenv_select_soc_rdy_cnt;
    uint32_t knlenv_select_soc_not_rdy;
    uint32_t knlenv_select_err_cnt;
    uint32_t knlenv_select_last_err;
    uint32_t knlenv_select_no_handler;
    uint32_t knlipc_rrdy_call;
    uint32_t knlipc_rrdy_recv_call;
    uint32_t knlipc_rrdy_recv_err_count;
    uint32_t knlipc_rrdy_recv_err_last;
    uint32_t knlipc_rrdy_recv_wouldblock;
    uint32_t knlipc_rrdy_events;
    uint32_t knlipc_rrdy_recv_kbytes;
    uint32_t knlipc_rrdy_recv_bytes;
    uint32_t knlipc_disconnects;
    uint32_t knlipc_asyncdone;
    uint32_t knlipc_received;
    uint32_t knlipc_confirms;
    uint32_t knlipc_connects;
    uint32_t knlipc_nothandled;
    uint32_t knlipc_activity;
    uint32_t knlipc_wakeupcalls;
    uint32_t knlipc_send_call;
    uint32_t knlipc_send_rjct;
    uint32_t knlipc_send_syncdone;
    uint32_t knlipc_send_fail;
    uint32_t knlipc_spare5;
    uint32_t knlipc_wrdy_free_block;
    uint32_t knlipc_init_connect_call;
    uint32_t knlipc_init_connect_io_han_count;
    uint32_t knlipc_init_connect_already;
    uint32_t knlipc_connect_acc_call;
    uint32_t knlipc_connect_acc_fail;
    uint32_t knlipc_block_send_call;
    uint32_t knlipc_block_send_kbytes;
    uint32_t knlipc_block_send_bytes;
    uint32_t knlipc_block_send_retry;
    uint32_t knlipc_block_send_err_cnt;
    uint32_t knlipc_block_send_err_last;
    uint32_t knlipc_block_send_intr;
    uint32_t knlipc_block_send_rechunk;
    uint32_t knlipc_block_send_relax;
    uint32_t knlipc_block_send_events_generated;
    uint32_t knlipc_nonblock_send_call;
    uint32_t knlipc_nonblock_send_kbytes;
    uint32_t knlipc_nonblock_send_bytes;
    uint32_t knlipc_nonblock_send_err_cnt;
    uint32_t knlipc_nonblock_send_err_last;
    uint32_t knlipc_nonblock_send_rechunk;
    uint32_t knlipc_nonblock_send_intr;
    uint32_t knlipc_nonblock_send_events_generated;
    uint32_t knlipc_wrdy_call;
    uint32_t knlipc_append_call;
    uint32_t knlipc_append_get_block;
    uint32_t knlipc_append_no_room;
    uint32_t knlipc_append_kbytes;
    uint32_t knlipc_append_bytes;
    uint32_t knlipc_write_nonblock_call;
    uint32_t knlipc_write_nonblock_fail;
    uint32_t knlipc_send_timer_ast_call;
    uint32_t knlipc_send_timer_ast_call_set_timer;
    uint32_t knlipc_send_timer_ast_err;
    uint32_t knlipc_send_timer_ast_err_last;
    uint32_t knlipc_set_send_timer_call;
    uint32_t knlipc_set_send_timer_set_short;
    uint32_t knlipc_set_send_timer_set_long;
    uint32_t knlipc_send_retry_long_threshold;
    uint32_t knlipc_ga_send_retry_max;
    uint32_t knlipc_write_block_call;
    uint32_t knlipc_write_block_block_send;
    uint32_t knlipc_write_block_call_buffered;
    uint32_t knlipc_start_nb_write_call;
    uint32_t knlipc_start_nb_write_nb_send;
    uint32_t knlipc_start_nb_write_wr_complete;
    uint32_t knlipc_start_nb_write_wr_not_complete;
    uint32_t knlipc_io_handler_call;
    uint32_t knlipc_wakeup_ast_called;
    uint32_t knlipc_io_handler_sighandler_called;
    uint32_t knlipc_disable_wakeups_called;
    uint32_t knlipc_unblock;
    uint32_t knlipc_block;
    uint32_t knlipc_wakeup_enable;
    uint32_t knlipc_wakeup_disable;
    uint32_t knlxyl_sendio;
    uint32_t knlxyl_sendio_err_count;
    uint32_t knlxyl_sendio_err_last;
    uint32_t knlxyl_sendio_success;
    uint32_t knlxyl_send;
    uint32_t knlxyl_send_nibbles;
    uint32_t knlxyl_send_err_count;
    uint32_t knlxyl_send_wait;
    uint32_t knlxyl_send_bytes;
    knl_pid_t knlxyl_illipc_pid;
    char knl_diagnostics_port[16];
    uint32_t zeb_api_wakeup_entries;
    uint32_t zeb_api_wakeup_exits;
    uint32_t api_app_started_tx;
    uint32_t api_app_completed_tx;
    uint32_t api_app2acp_tid_succ;
    uint32_t api_app2acp_tid_bytes;
    uint32_t api_app2acp_acctx_succ;
    uint32_t api_app2acp_acctx_bytes;
    uint32_t zeb_accept_tx_srv_imac_impr;
    uint32_t zeb_accept_tx_srv_imac_expr;
    uint32_t zeb_accept_tx_srv_independ;
    uint32_t zeb_accept_tx_srv_post;
    uint32_t zeb_accept_tx_srv_unpost;
    uint32_t zeb_accept_tx_fail;
    uint32_t zeb_accept_tx_cli_succ;
    uint32_t zeb_accept_tx_srv_succ;
    uint32_t zeb_accept_tx_cli_bytes;
    uint32_t zeb_accept_tx_srv_bytes;
    uint32_t zeb_exec_fail;
    uint32_t zeb_exec_succ;
    uint32_t zeb_create_counter_fail;
    uint32_t zeb_create_counter_succ;
    uint32_t zeb_create_counter_bytes;
    uint32_t zeb_access_counter_fail;
    uint32_t zeb_access_counter_succ;
    uint32_t zeb_prepare_tx_fail;
    uint32_t zeb_prepare_tx_succ;
    uint32_t zeb_prepare_tx_bytes;
    uint32_t zeb_broadcast_event_fail;
    uint32_t zeb_broadcast_event_cli_succ;
    uint32_t zeb_broadcast_event_srv_succ;
    uint32_t zeb_broadcast_event_cli_bytes;
    uint32_t zeb_broadcast_event_srv_bytes;
    uint32_t zeb_broadcast_event_cli_bytes_raw;
    uint32_t zeb_broadcast_event_srv_bytes_raw;
    uint32_t zeb_broadcast_event_cli_compressed;
    uint32_t zeb_broadcast_event_srv_compressed;
    uint32_t zeb_close_channel_fail;
    uint32_t zeb_close_channel_cli_succ;
    uint32_t zeb_close_channel_srv_succ;
    uint32_t zeb_close_channel_oth_succ;
    uint32_t zeb_close_channel_cli_bytes;
    uint32_t zeb_close_channel_srv_bytes;
    uint32_t zeb_close_channel_oth_bytes;
    uint32_t zeb_error_text_succ;
    uint32_t zeb_ext_broadcast_event_fail;
    uint32_t zeb_ext_broadcast_event_cli_succ;
    uint32_t zeb_ext_broadcast_event_srv_succ;
    uint32_t zeb_ext_broadcast_event_cli_bytes;
    uint32_t zeb_ext_broadcast_event_srv_bytes;
    uint32_t zeb_ext_broadcast_event_cli_bytes_raw;
    uint32_t zeb_ext_broadcast_event_srv_bytes_raw;
    uint32_t zeb_ext_broadcast_event_cli_compressed;
    uint32_t zeb_ext_broadcast_event_srv_compressed;
    uint32_t zeb_get_tid_fail;
    uint32_t zeb_get_tid_cli_succ;
    uint32_t zeb_get_tid_srv_succ;
    uint32_t zeb_open_channel_fail;
    uint32_t zeb_open_channel_cli_succ;
    uint32_t zeb_open_channel_srv_succ;
    uint32_t zeb_open_channel_oth_succ;
    uint32_t zeb_open_channel_cli_bytes;
    uint32_t zeb_open_channel_srv_bytes;
    uint32_t zeb_open_channel_oth_bytes;
    uint32_t zeb_receive_message_started;
    uint32_t zeb_receive_message_fail;
    uint32_t zeb_receive_message_timout;
    uint32_t zeb_receive_message_cli_succ;
    uint32_t zeb_receive_message_srv_succ;
    uint32_t zeb_receive_message_oth_succ;
    uint32_t zeb_reject_tx_fail;
    uint32_t zeb_reject_tx_cli_succ;
    uint32_t zeb_reject_tx_srv_succ;
    uint32_t zeb_reject_tx_cli_bytes;
    uint32_t zeb_reject_tx_srv_bytes;
    uint32_t zeb_reply_to_client_fail;
    uint32_t zeb_reply_to_client_succ;
    uint32_t zeb_reply_to_client_bytes;
    uint32_t zeb_reply_to_client_bytes_raw;
    uint32_t zeb_reply_to_client_independ;
    uint32_t zeb_reply_to_client_compressed;
    uint32_t zeb_request_info_fail;
    uint32_t zeb_request_info_succ;
    uint32_t zeb_request_info_bytes;
    uint32_t zeb_send_to_server_fail;
    uint32_t zeb_send_to_server_succ;
    uint32_t zeb_send_to_server_bytes;
    uint32_t zeb_set_info_fail;
    uint32_t zeb_set_info_succ;
    uint32_t zeb_set_info_bytes;
    uint32_t zeb_set_user_handle_fail;
    uint32_t zeb_set_user_handle_cli_succ;
    uint32_t zeb_set_user_handle_srv_succ;
    uint32_t zeb_set_wakeup_fail;
    uint32_t zeb_set_wakeup_succ;
    uint32_t zeb_start_tx_fail;
    uint32_t zeb_start_tx_succ;
    uint32_t zeb_start_tx_bytes;
    uint32_t zeb_xarm_close_fail;
    uint32_t zeb_xarm_close_succ;
    uint32_t zeb_xarm_commit_fail;
    uint32_t zeb_xarm_commit_succ;
    uint32_t zeb_xarm_complete_fail;
    uint32_t zeb_xarm_complete_succ;
    uint32_t zeb_xarm_end_fail;
    uint32_t zeb_xarm_end_succ;
    uint32_t zeb_xarm_forget_fail;
    uint32_t zeb_xarm_forget_succ;
    uint32_t zeb_xarm_open_fail;
    uint32_t zeb_xarm_open_succ;
    uint32_t zeb_xarm_prepare_fail;
    uint32_t zeb_xarm_prepare_succ;
    uint32_t zeb_xarm_recover_fail;
    uint32_t zeb_xarm_recover_succ;
    uint32_t zeb_xarm_rollback_fail;
    uint32_t zeb_xarm_rollback_succ;
    uint32_t zeb_xarm_start_fail;
    uint32_t zeb_xarm_start_succ;
    uint32_t zeb_performance_goal;
    uint32_t apixa_ch_created;
    uint32_t apixa_ch_deleted;
    uint32_t apixa_ch_high;
    uint32_t apixa_tas_created;
    uint32_t apixa_tas_deleted;
    uint32_t apixa_tas_high;
    uint32_t apixa_txb_created;
    uint32_t apixa_txb_deleted;
    uint32_t apixa_txb_high;
    uint32_t apixa_thr_created;
    uint32_t apixa_thr_deleted;
    uint32_t apixa_thr_high;
    uint32_t apixa_rm_created;
    uint32_t apixa_rm_deleted;
    uint32_t apixa_rm_high;
    uint32_t api_app_reject_tx_begin;
    uint32_t api_app_reject_tx_end;
    uint32_t api_compress_event_threshold;
    int32_t api_compress_event_level;
    uint32_t api_compress_reply_threshold;
    int32_t api_compress_reply_level;
    uint32_t api_poll_timeout_ms;
    uint32_t zeb_mt_accepted_cli_dlvr;
    uint32_t zeb_mt_accepted_srv_dlvr;
    uint32_t zeb_mt_accepted_rcvd;
    uint32_t zeb_mt_accepted_disc;
    uint32_t zeb_mt_accepted_cli_bytes;
    uint32_t zeb_mt_accepted_srv_bytes;
    uint32_t zeb_mt_prepared_dlvr;
    uint32_t zeb_mt_prepared_rcvd;
    uint32_t zeb_mt_prepared_disc;
    uint32_t zeb_mt_prepared_bytes;
    uint32_t zeb_mt_closed_cli_dlvr;
    uint32_t zeb_mt_closed_srv_dlvr;
    uint32_t zeb_mt_closed_oth_dlvr;
    uint32_t zeb_mt_closed_rcvd;
    uint32_t zeb_mt_closed_disc;
    uint32_t zeb_mt_closed_cli_bytes;
    uint32_t zeb_mt_closed_srv_bytes;
    uint32_t zeb_mt_closed_oth_bytes;
    uint32_t zeb_mt_msg1_dlvr;
    uint32_t zeb_mt_msg1_rcvd;
    uint32_t zeb_mt_msg1_disc;
    uint32_t zeb_mt_msg1_bytes;
    uint32_t zeb_mt_msg1_uncertain_dlvr;
    uint32_t zeb_mt_msg1_uncertain_rcvd;
    uint32_t zeb_mt_msg1_uncertain_disc;
    uint32_t zeb_mt_msg1_uncertain_bytes;
    uint32_t zeb_mt_msgn_dlvr;
    uint32_t zeb_mt_msgn_rcvd;
    uint32_t zeb_mt_msgn_disc;
    uint32_t zeb_mt_msgn_bytes;
    uint32_t zeb_mt_opened_cli_dlvr;
    uint32_t zeb_mt_opened_srv_dlvr;
    uint32_t zeb_mt_opened_oth_dlvr;
    uint32_t zeb_mt_opened_rcvd;
    uint32_t zeb_mt_opened_disc;
    uint32_t zeb_mt_opened_cli_bytes;
    uint32_t zeb_mt_opened_srv_bytes;
    uint32_t zeb_mt_opened_oth_bytes;
    uint32_t zeb_mt_prepare_dlvr;
    uint32_t zeb_mt_prepare_rcvd;
    uint32_t zeb_mt_prepare_disc;
    uint32_t zeb_mt_prepare_bytes;
    uint32_t zeb_mt_rejected_cli_dlvr;
    uint32_t zeb_mt_rejected_srv_dlvr;
    uint32_t zeb_mt_rejected_rcvd;
    uint32_t zeb_mt_rejected_disc;
    uint32_t zeb_mt_rejected_cli_bytes;
    uint32_t zeb_mt_rejected_srv_bytes;
    uint32_t zeb_mt_reply_cli_dlvr;
    uint32_t zeb_mt_reply_srv_dlvr;
    uint32_t zeb_mt_reply_rcvd;
    uint32_t zeb_mt_reply_disc;
    uint32_t zeb_mt_reply_cli_bytes;
    uint32_t zeb_mt_reply_srv_bytes;
    uint32_t zeb_mt_request_info_dlvr;
    uint32_t zeb_mt_request_info_rcvd;
    uint32_t zeb_mt_request_info_disc;
    uint32_t zeb_mt_request_info_bytes;
    uint32_t zeb_mt_rettosend_dlvr;
    uint32_t zeb_mt_rettosend_rcvd;
    uint32_t zeb_mt_rettosend_disc;
    uint32_t zeb_mt_rettosend_bytes;
    uint32_t zeb_mt_zeb_event_cli_dlvr;
    uint32_t zeb_mt_zeb_event_srv_dlvr;
    uint32_t zeb_mt_zeb_event_rcvd;
    uint32_t zeb_mt_zeb_event_disc;
    uint32_t zeb_mt_zeb_event_cli_bytes;
    uint32_t zeb_mt_zeb_event_srv_bytes;
    uint32_t zeb_mt_set_info_dlvr;
    uint32_t zeb_mt_set_info_rcvd;
    uint32_t zeb_mt_set_info_disc;
    uint32_t zeb_mt_set_info_bytes;
    uint32_t zeb_mt_tid_dlvr;
    uint32_t zeb_mt_tid_rcvd;
    uint32_t zeb_mt_tid_disc;
    uint32_t zeb_mt_tid_bytes;
    uint32_t zeb_mt_credit_dlvr;
    uint32_t zeb_mt_credit_rcvd;
    uint32_t zeb_mt_credit_disc;
    uint32_t zeb_mt_credit_bytes;
    uint32_t zeb_mt_user_event_cli_dlvr;
    uint32_t zeb_mt_user_event_srv_dlvr;
    uint32_t zeb_mt_user_event_rcvd;
    uint32_t zeb_mt_user_event_disc;
    uint32_t zeb_mt_user_event_cli_bytes;
    uint32_t zeb_mt_user_event_srv_bytes;
    uint32_t zeb_mt_total_rcvd;
    uint32_t zeb_mt_total_disc;
    uint32_t zeb_mt_total_dlvr;
    uint32_t zeb_mt_received_time;
    uint32_t zeb_xa_open_calls;
    uint32_t zeb_xa_close_calls;
    uint32_t zeb_xa_start_calls;
    uint32_t zeb_xa_end_calls;
    uint32_t zeb_xa_prepare_calls;
    uint32_t zeb_xa_commit_calls;
    uint32_t zeb_xa_rollback_calls;
    uint32_t zeb_xa_recovery_calls;
    uint32_t zeb_xa_open_success;
    uint32_t zeb_xa_close_success;
    uint32_t zeb_xa_start_success;
    uint32_t zeb_xa_end_success;
    uint32_t zeb_xa_prepare_success;
    uint32_t zeb_xa_commit_success;
    uint32_t zeb_xa_rollback_success;
    uint32_t zeb_xa_recovery_success;
    uint32_t zeb_xa_open_readonly;
    uint32_t zeb_xa_close_readonly;
    uint32_t zeb_xa_start_readonly;
    uint32_t zeb_xa_end_readonly;
    uint32_t zeb_xa_prepare_readonly;
    uint32_t zeb_xa_commit_readonly;
    uint32_t zeb_xa_rollback_readonly;
    uint32_t zeb_xa_recovery_readonly;
    uint32_t zeb_xa_open_failure;
    uint32_t zeb_xa_close_failure;
    uint32_t zeb_xa_start_failure;
    uint32_t zeb_xa_end_failure;
    uint32_t zeb_xa_prepare_failure;
    uint32_t zeb_xa_commit_failure;
    uint32_t zeb_xa_rollback_failure;
    uint32_t zeb_xa_recovery_failure;
    uint32_t zeb_dtm_declare_rm_calls;
    uint32_t zeb_dtm_start_branch_calls;
    uint32_t zeb_dtm_join_rm_calls;
    uint32_t zeb_dtm_end_branch_calls;
    uint32_t zeb_dtm_prepare_calls;
    uint32_t zeb_dtm_commit_calls;
    uint32_t zeb_dtm_abort_calls;
    uint32_t zeb_dtm_forget_rm_calls;
    uint32_t zeb_dtm_getdti_calls;
    uint32_t zeb_dtm_setdti_calls;
    uint32_t zeb_dtm_declare_rm_accept;
    uint32_t zeb_dtm_start_branch_accept;
    uint32_t zeb_dtm_join_rm_accept;
    uint32_t zeb_dtm_end_branch_accept;
    uint32_t zeb_dtm_prepare_accept;
    uint32_t zeb_dtm_commit_accept;
    uint32_t zeb_dtm_abort_accept;
    uint32_t zeb_dtm_forget_rm_accept;
    uint32_t zeb_dtm_getdti_accept;
    uint32_t zeb_dtm_setdti_accept;
    uint32_t zeb_dtm_declare_rm_success;
    uint32_t zeb_dtm_start_branch_success;
    uint32_t zeb_dtm_join_rm_success;
    uint32_t zeb_dtm_end_branch_success;
    uint32_t zeb_dtm_prepare_success;
    uint32_t zeb_dtm_commit_success;
    uint32_t zeb_dtm_abort_success;
    uint32_t zeb_dtm_forget_rm_success;
    uint32_t zeb_dtm_getdti_success;
    uint32_t zeb_dtm_setdti_success;
    uint32_t zeb_dtm_declare_rm_failure;
    uint32_t zeb_dtm_start_branch_failure;
    uint32_t zeb_dtm_join_rm_failure;
    uint32_t zeb_dtm_end_branch_failure;
    uint32_t zeb_dtm_prepare_failure;
    uint32_t zeb_dtm_commit_failure;
    uint32_t zeb_dtm_abort_failure;
    uint32_t zeb_dtm_forget_rm_failure;
    uint32_t zeb_dtm_getdti_failure;
    uint32_t zeb_dtm_setdti_failure;
    uint32_t zeb_dtm_declare_rm_failcode;
    uint32_t zeb_dtm_start_branch_failcode;
    uint32_t zeb_dtm_join_rm_failcode;
    uint32_t zeb_dtm_end_branch_failcode;
    uint32_t zeb_dtm_prepare_failcode;
    uint32_t zeb_dtm_commit_failcode;
    uint32_t zeb_dtm_abort_failcode;
    uint32_t zeb_dtm_forget_rm_failcode;
    uint32_t zeb_dtm_getdti_failcode;
    uint32_t zeb_dtm_setdti_failcode;
    uint32_t zeb_dtm_declare_rm_elapse;
    uint32_t zeb_dtm_start_branch_elapse;
    uint32_t zeb_dtm_join_rm_elapse;
    uint32_t zeb_dtm_end_branch_elapse;
    uint32_t zeb_dtm_prepare_elapse;
    uint32_t zeb_dtm_commit_elapse;
    uint32_t zeb_dtm_abort_elapse;
    uint32_t zeb_dtm_forget_rm_elapse;
    uint32_t zeb_dtm_getdti_elapse;
    uint32_t zeb_dtm_setdti_elapse;
    uint32_t zeb_dtx_open_calls;
    uint32_t zeb_dtx_start_calls;
    uint32_t zeb_dtx_prepare_calls;
    uint32_t zeb_dtx_commit_calls;
    uint32_t zeb_dtx_rollback_calls;
    uint32_t zeb_dtx_close_calls;
    uint32_t zeb_dtx_open_success;
    uint32_t zeb_dtx_start_success;
    uint32_t zeb_dtx_prepare_success;
    uint32_t zeb_dtx_commit_success;
    uint32_t zeb_dtx_rollback_success;
    uint32_t zeb_dtx_close_success;
    uint32_t zeb_dtx_open_failure;
    uint32_t zeb_dtx_start_failure;
    uint32_t zeb_dtx_prepare_failure;
    uint32_t zeb_dtx_commit_failure;
    uint32_t zeb_dtx_rollback_failure;
    uint32_t zeb_dtx_close_failure;
    uint32_t zeb_dtx_open_failcode;
    uint32_t zeb_dtx_start_failcode;
    uint32_t zeb_dtx_prepare_failcode;
    uint32_t zeb_dtx_commit_failcode;
    uint32_t zeb_dtx_rollback_failcode;
    uint32_t zeb_dtx_close_failcode;
    uint32_t zeb_dtx_open_elapse;
    uint32_t zeb_dtx_start_elapse;
    uint32_t zeb_dtx_prepare_elapse;
    uint32_t zeb_dtx_commit_elapse;
    uint32_t zeb_dtx_rollback_elapse;
    uint32_t zeb_dtx_close_elapse;
    uint32_t zeb_dtx_open_busy;
    uint32_t zeb_dtx_start_busy;
    uint32_t zeb_dtx_prepare_busy;
    uint32_t zeb_dtx_commit_busy;
    uint32_t zeb_dtx_rollback_busy;
    uint32_t zeb_dtx_close_busy;
    uint32_t quota_astcnt;
    uint32_t quota_astlm;
    uint32_t quota_biocnt;
    uint32_t quota_biolm;
    uint32_t quota_bytcnt;
    uint32_t quota_bytlm;
    uint32_t quota_enqcnt;
    uint32_t quota_enqlm;
    uint32_t quota_filcnt;
    uint32_t quota_fillm;
    uint32_t quota_tqcnt;
    uint32_t quota_tqlm;
    uint32_t quota_pgflquota;
    uint32_t quota_status;
    tim_timblk_t api_rejecttimelast;
    uint32_t api_rejecttidlast[7]; /* zeb_tid_t */
    uint32_t api_rejectchanlast;
    uint32_t api_rejectrsnlast;
    uint32_t api_rejectstslast;
    uint32_t api_zebrejecttimelast;
    uint32_t api_zebrejectcount;
    char api_rejecttextlast[40];
    uint32_t api_rejectnext;
    tim_timblk_t api_rejecttime0;
    tim_timblk_t api_rejecttime1;
    tim_timblk_t api_rejecttime2;
    tim_timblk_t api_rejecttime3;
    tim_timblk_t api_rejecttime4;
    tim_timblk_t api_rejecttime5;
    tim_timblk_t api_rejecttime6;
    tim_timblk_t api_rejecttime7;
    tim_timblk_t api_rejecttime8;
    tim_timblk_t api_rejecttime9;
    uint32_t api_rejecttid0[7]; /* zeb_tid_t */
    uint32_t api_rejecttid1[7]; /* zeb_tid_t */
    uint32_t api_rejecttid2[7]; /* zeb_tid_t */
    uint32_t api_rejecttid3[7]; /* zeb_tid_t */
    uint32_t api_rejecttid4[7]; /* zeb_tid_t */
    uint32_t api_rejecttid5[7]; /* zeb_tid_t */
    uint32_t api_rejecttid6[7]; /* zeb_tid_t */
    uint32_t api_rejecttid7[7]; /* zeb_tid_t */
    uint32_t api_rejecttid8[7]; /* zeb_tid_t */
    uint32_t api_rejecttid9[7]; /* zeb_tid_t */
    uint32_t api_rejectchan0;
    uint32_t api_rejectchan1;
    uint32_t api_rejectchan2;
    uint32_t api_rejectchan3;
    uint32_t api_rejectchan4;
    uint32_t api_rejectchan5;
    uint32_t api_rejectchan6;
    uint32_t api_rejectchan7;
    uint32_t api_rejectchan8;
    uint32_t api_rejectchan9;
    uint32_t api_rejectrsn0;
    uint32_t api_rejectrsn1;
    uint32_t api_rejectrsn2;
    uint32_t api_rejectrsn3;
    uint32_t api_rejectrsn4;
    uint32_t api_rejectrsn5;
    uint32_t api_rejectrsn6;
    uint32_t api_rejectrsn7;
    uint32_t api_rejectrsn8;
    uint32_t api_rejectrsn9;
    uint32_t api_rejectsts0;
    uint32_t api_rejectsts1;
    uint32_t api_rejectsts2;
    uint32_t api_rejectsts3;
    uint32_t api_rejectsts4;
    uint32_t api_rejectsts5;
    uint32_t api_rejectsts6;
    uint32_t api_rejectsts7;
    uint32_t api_rejectsts8;
    uint32_t api_rejectsts9;
    char api_rejecttext0[40];
    char api_rejecttext1[40];
    char api_rejecttext2[40];
    char api_rejecttext3[40];
    char api_rejecttext4[40];
    char api_rejecttext5[40];
    char api_rejecttext6[40];
    char api_rejecttext7[40];
    char api_rejecttext8[40];
    char api_rejecttext9[40];
    uint32_t api_txn_cli_tid[7]; /* zeb_tid_t */
    uint32_t api_txn_cli_elapse_secs;
    uint32_t api_txn_cli_elapse_nsecs;
    uint32_t api_txn_srv_tid[7]; /* zeb_tid_t */
    uint32_t api_txn_srv_elapse_secs;
    uint32_t api_txn_srv_elapse_nsecs;
    uint32_t rsc_ga_api_waitq_bytes_srv;
    uint32_t rsc_cn_api_waitq_bytes_srv_max;
    uint32_t rsc_cn_api_waitq_bytes_srv_ts;
    uint32_t rsc_ga_api_waitq_bytes_cli;
    uint32_t rsc_cn_api_waitq_bytes_cli_max;
    uint32_t rsc_cn_api_waitq_bytes_cli_ts;
    uint32_t fct_cli_txn_cdt_reqs;
    uint32_t fct_cli_txn_cdt_grnts;
    uint32_t fct_cn_cli_txn_cdt_grnts_recv;
    uint32_t fct_cli_txn_cdt_stalls;
    uint32_t fct_cli_txn_cdt_stall_sec;
    uint32_t fct_cli_txn_cdt_stall_max_sec;
    uint32_t fct_cli_brd_cdt_reqs;
    uint32_t fct_cli_brd_cdt_grnts;
    uint32_t fct_cn_cli_brd_cdt_grnts_recv;
    uint32_t fct_cli_brd_cdt_stalls;
    uint32_t fct_cli_brd_cdt_stall_sec;
    uint32_t fct_cli_brd_cdt_stall_max_sec;
    uint32_t fct_srv_txn_cdt_reqs;
    uint32_t fct_srv_txn_cdt_grnts;
    uint32_t fct_cn_srv_txn_cdt_grnts_recv;
    uint32_t fct_srv_txn_cdt_stalls;
    uint32_t fct_srv_txn_cdt_stall_sec;
    uint32_t fct_srv_txn_cdt_stall_max_sec;
    uint32_t fct_srv_brd_cdt_reqs;
    uint32_t fct_srv_brd_cdt_grnts;
    uint32_t fct_cn_srv_brd_cdt_grnts_recv;
    uint32_t fct_srv_brd_cdt_stalls;
    uint32_t fct_srv_brd_cdt_stall_sec;
    uint32_t fct_srv_brd_cdt_stall_max_sec;
    uint32_t fct_cli_channelq_full;
    uint32_t fct_srv_channelq_full;
    int32_t fct_ga_credit_last_fac;
    uint32_t api_dyn_mbz;
    uint32_t api_dyn_free_int;
    uint32_t api_dyn_free_uint;
    uint32_t api_dyn_free_string;
    int32_t api_dyn_ints[128];
    uint32_t api_dyn_uints[128];
    char api_dyn_string[8192];
    char last_process_counter[8];
};
static_assert(sizeof(rsc_prc_cntr_t) == 12828, "a process counter block is 12828 bytes");
static_assert(offsetof(rsc_prc_cntr_t, intro) == 0);
static_assert(offsetof(rsc_prc_cntr_t, block_in_use) == 20);
static_assert(offsetof(rsc_prc_cntr_t, process_id) == 24);
static_assert(offsetof(rsc_prc_cntr_t, bm_brd_lost) == 28);
static_assert(offsetof(rsc_prc_cntr_t, process_name) == 80);
static_assert(offsetof(rsc_prc_cntr_t, image_name) == 96);
static_assert(offsetof(rsc_prc_cntr_t, ios_cn_cr_ccb) == 196);
static_assert(offsetof(rsc_prc_cntr_t, ios_cn_recv_msg_err) == 260);
static_assert(offsetof(rsc_prc_cntr_t, ios_cn_ast_queued) == 264);
static_assert(offsetof(rsc_prc_cntr_t, ios_channel_type) == 492);
static_assert(offsetof(rsc_prc_cntr_t, ios_ga_blocked) == 496);
static_assert(offsetof(rsc_prc_cntr_t, knlxyl_illipc_pid) == 892);
static_assert(offsetof(rsc_prc_cntr_t, knl_diagnostics_port) == 896);
static_assert(offsetof(rsc_prc_cntr_t, zeb_api_wakeup_entries) == 912);
static_assert(offsetof(rsc_prc_cntr_t, zeb_performance_goal) == 1384);
static_assert(offsetof(rsc_prc_cntr_t, apixa_ch_created) == 1388);
static_assert(offsetof(rsc_prc_cntr_t, api_compress_event_level) == 1460);
static_assert(offsetof(rsc_prc_cntr_t, api_compress_reply_threshold) == 1464);
static_assert(offsetof(rsc_prc_cntr_t, api_compress_reply_level) == 1468);
static_assert(offsetof(rsc_prc_cntr_t, api_poll_timeout_ms) == 1472);
static_assert(offsetof(rsc_prc_cntr_t, api_rejecttimelast) == 2404);
static_assert(offsetof(rsc_prc_cntr_t, api_rejecttidlast) == 2412);
static_assert(offsetof(rsc_prc_cntr_t, api_rejectchanlast) == 2440);
static_assert(offsetof(rsc_prc_cntr_t, api_rejecttextlast) == 2460);
static_assert(offsetof(rsc_prc_cntr_t, api_rejectnext) == 2500);
static_assert(offsetof(rsc_prc_cntr_t, api_rejecttime0) == 2504);
static_assert(offsetof(rsc_prc_cntr_t, api_rejecttid0) == 2584);
static_assert(offsetof(rsc_prc_cntr_t, api_rejectchan0) == 2864);
static_assert(offsetof(rsc_prc_cntr_t, api_rejecttext0) == 2984);
static_assert(offsetof(rsc_prc_cntr_t, api_txn_cli_tid) == 3384);
static_assert(offsetof(rsc_prc_cntr_t, api_txn_cli_elapse_secs) == 3412);
static_assert(offsetof(rsc_prc_cntr_t, api_txn_srv_tid) == 3420);
static_assert(offsetof(rsc_prc_cntr_t, api_txn_srv_elapse_secs) == 3448);
static_assert(offsetof(rsc_prc_cntr_t, rsc_cn_api_waitq_bytes_srv_ts) == 3464);
static_assert(offsetof(rsc_prc_cntr_t, rsc_ga_api_waitq_bytes_cli) == 3468);
static_assert(offsetof(rsc_prc_cntr_t, rsc_cn_api_waitq_bytes_cli_ts) == 3476);
static_assert(offsetof(rsc_prc_cntr_t, fct_cli_txn_cdt_reqs) == 3480);
static_assert(offsetof(rsc_prc_cntr_t, fct_ga_credit_last_fac) == 3584);
static_assert(offsetof(rsc_prc_cntr_t, api_dyn_mbz) == 3588);
static_assert(offsetof(rsc_prc_cntr_t, api_dyn_free_int) == 3592);
static_assert(offsetof(rsc_prc_cntr_t, api_dyn_ints) == 3604);
static_assert(offsetof(rsc_prc_cntr_t, api_dyn_uints) == 4116);
static_assert(offsetof(rsc_prc_cntr_t, api_dyn_string) == 4628);
static_assert(offsetof(rsc_prc_cntr_t, last_process_counter) == 12820);

ZEB_BEGIN_DECLS

/* The counter block of a process that has declared a channel (ACP only);
   a process without one is an internal error. */
rsc_prc_cntr_t *rsc_get_process_counters(knl_pid_t pid);
/* The block of the process with that IPC handle, or NULL. */
rsc_prc_cntr_t *rsc_get_process_counters_by_ipchdl(uint32_t ipchdl);
/* The next process's block, NULL after the last; *ctx starts at 0. */
rsc_prc_cntr_t *rsc_get_next_process_counters(rsc_prc_cntr_t **block, uint32_t *ctx);
/* Zeroes the two channel-queue-full counters of every process's block. */
void rsc_clear_channelq_full_counters(void);

/* ---- What the transaction engine asks ---- */

/* 1 and the partition state when the facility has a partition with that krid. */
int rsc_get_partition_state(struct ncf_fdb_t *p_fdb, uint32_t krid, uint32_t *state);
/* Records a krid read from the own journal (kind in the top byte). */
void rsc_set_krid(uint32_t kind, uint32_t krid);
/* The krid of the facility's first history record whose journal entry is
   *entry (never a zero entry) or whose name is name ignoring case; 0 none. */
uint32_t rsc_find_phr_krid(struct ncf_fdb_t *p_fdb, const char *name, const struct jnl_je_id_t *entry);
/* The facility's first history record whose key range has nsegs segments,
   keylen bytes of key, and descriptors and bounds equal to bytes
   (16 x nsegs + 2 x keylen bytes); NULL none. */
struct rsc_phr_t *rsc_find_phr_by_krd(struct ncf_fdb_t *p_fdb, uint32_t nsegs, uint32_t keylen, const void *bytes);

/* The back ends of a transaction by the key in its first message (router):
   primary node and krid, shadow node and krid (NULL and 0 without one).
   fmt is the message's format description or NULL.  ZEB_STS_OK when the key
   range can take work, else the status of why not (the outputs are written
   whenever the key range and its primary were found). */
ZEB_NODISCARD zeb_status_t rsc_gettxdst(struct ncf_fdb_t *p_fdb, const void *data, uint32_t len,
                                        struct ncf_ndb_t **pri, uint32_t *pri_krid, struct ncf_ndb_t **shd,
                                        uint32_t *shd_krid, const char *fmt);
/* The back end's check before a transaction is queued on the partition of
   krid: ZEB_STS_OK, or RSC_STS_KEY_NOT_IN_RANGE (0xFFB1009A) for a key
   outside it or no such partition. */
ZEB_NODISCARD zeb_status_t rsc_enq_in_key_range(struct ncf_fdb_t *p_fdb, uint32_t krid, const void *data,
                                                uint32_t len);

/* ---- The application interface's requests (rsc_set.cpp) ---- */

/* A SET PARTITION request (managed-object set of kind partition): len bytes
   of the request; the requester is answered with a closed message now or,
   for a suspend or shadow change, when it completes. */
void rsc_api_set_partition(const void *request, uint32_t len);
/* The check of a settings request's sender (SET PARTITION, SET
   TRANSACTION): the user of the local link ipchdl must have the operator
   privilege.  ZEB_STS_OK with that user's name in user (the name to log),
   else ZEB_STS_NFW (what names the request in the trace). */
zeb_status_t rsc_set_check_requester(uint32_t ipchdl, const char *what, char *user, uint32_t size);
/* The declaration of channel word chan (number in bits 0-15, sequence in
   16-31) by the application whose IPC handle is ipchdl: 1 with the
   facility's fdb_id and the open flags, or 0 when that application has no
   such declaration (also before start-up).  The application interface's
   check of every request asks it. */
int rsc_find_declared_channel(uint32_t ipchdl, uint32_t chan, uint32_t *fdb_id, uint32_t *dclflg);
/* 1 when the application whose IPC handle is ipchdl has a declared channel
   or an open parked here (rsc_dcl.cpp), else 0 (also before start-up).
   The ACP keeps the local links of such applications however quiet. */
int rsc_process_holds_channel(uint32_t ipchdl);

/* ---- The subsystem's life (rsc_core.cpp) ---- */

/* Record types and the listeners every process but an application needs. */
ZEB_NODISCARD zeb_status_t rsc_first_call(void);
/* The ACP's start-up of the subsystem.  Refuses (and the ACP does not
   start) when the node parameter "partition" is not a number of slots from
   1 to 65536. */
ZEB_NODISCARD zeb_status_t rsc_startup(void);
/* The ACP's last call: the counter pages and the krid table go. */
void rsc_last_call(void);
/* Number of partition slots of the node (0 before start-up). */
uint32_t rsc_get_max_partition(void);
/* Check value of a channel's access string: byte i of the text is added
   (mod 256) into byte i mod 4 of a word starting at 0; the complement of
   the word.  NULL or length 0 gives 0xFFFFFFFF. */
uint32_t rsc_access_hash(const char *text, uint32_t length);
/* The SHOW dump of the subsystem. */
void rsc_show_structures(uint32_t process_role, cifshow_dump_sink_t *sink);

/* The user (uid, and pid when the kernel tells it) of the application at
   the other end of local link ipchdl; 0 when not known (rsc_set.cpp). */
int rsc_peer_user(uint32_t ipchdl, uint32_t *uid, int32_t *pid);

/* The own partitions of a facility, for the system browser: name, state
   (rsc_prt_ps_t) and key-range id text of each partition block, in list
   order.  Nothing when the facility has no partition data. */
typedef void (*rsc_ppb_visit_fn_t)(const char *name, uint32_t state, const char *id, void *user);
void rsc_visit_partitions(const struct ncf_fdb_t *p_fdb, rsc_ppb_visit_fn_t fn, void *user);

/* The back ends' partitions of a facility as this router knows them, for
   the system browser: per key range, every back end that declared it, with
   its node block, its cluster alias, the partition's name and state
   (rsc_prt_ps_t) and the key range's id text (the same text a back end
   makes for its own partition).  Nothing when the node routes nothing in
   the facility. */
typedef void (*rsc_bpsb_visit_fn_t)(const struct ncf_ndb_t *p_ndb, const char *clu_alias, const char *name,
                                    uint32_t state, const char *id, void *user);
void rsc_visit_router_partitions(const struct ncf_fdb_t *p_fdb, rsc_bpsb_visit_fn_t fn, void *user);

ZEB_END_DECLS

#endif
