// The engine's first call (every process: its status messages and record
// types), its start-up in the ACP (the configuration record with every
// setting, the block tables, the listeners, the query handler and query
// contexts of dispatch code 20, the journal-access user, the transaction
// id base), the choice of the recovery protocol, the dump of the engine's
// blocks, and the one way peer-caused oddities are counted.
#include "crm/crm_int.h"
#include "crm/crm_rec.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "fct/fct.h"
#include "knl/ipc.h"
#include "knl/knl.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

crm_config_t *crm_cfg;
crm_globals_t crm_g;

namespace {

constexpr int32_t crm__int_max = 2147483647;
// The reflected CRC-16 with which the front end checks replies.
constexpr uint32_t crm__fe_crc_poly = 0xA001u;
// Seconds between reports of back-end blocks left undeleted.
constexpr uint32_t crm__undeleted_secs = 600;

static_assert(offsetof(crm_config_t, fe_crc_table) == 52 && offsetof(crm_config_t, txid_base) == 136 &&
                  offsetof(crm_config_t, be_standby_uncrtn_tx) == 176 &&
                  offsetof(crm_config_t, be_rec_msgs_refused) == 180 &&
                  offsetof(crm_config_t, be_dfd_rsps_over_cap) == 184 &&
                  offsetof(crm_config_t, be_unacked_tx_limit) == 188 &&
                  offsetof(crm_config_t, be_idle_holder_secs) == 192 &&
                  offsetof(crm_config_t, be_lone_txs_aborted) == 196 && sizeof(crm_config_t) == 200,
              "the layout the README draws");

bool crm__first_call_done;
bool crm__started;

// ---- dictionary types of this module ----

const char *const crm__kr_state_p[] = {
    "E(crm_krs_lcl_rec,crm_krs_shd_rec,crm_krs_active,crm_krs_sec_act,crm_krs_pri_act,crm_krs_pri_lone,"
    "crm_krs_catchup_sec)",
    ""};
const char *const crm__be_tx_state_p[] = {"E(crm_bts_receiving,crm_bts_vote,crm_bts_commit,crm_bts_abort)", ""};
const char *const crm__tks_p[] = {
    "E(crm_tks_wait,crm_tks_deq,crm_tks_vreq,crm_tks_voted,crm_tks_commit,crm_tks_abort,crm_tks_done,"
    "crm_tks_exception)",
    ""};
const char *const crm__invocation_p[] = {
    "E(crm_original,crm_replay,crm_recovery,crm_waitonexception,crm_retry)", ""};
const char *const crm__fts_p[] = {"E(crm_fts_sending_enqs,crm_fts_voting)", ""};
const char *const crm__rts_p[] = {"E(crm_rts_enqing,crm_rts_voting,crm_rts_commit,crm_rts_abort)", ""};
const char *const crm__tfn_p[] = {"E(crm_tfn_notsent,crm_tfn_sent,crm_tfn_received)", ""};
const char *const crm__rqm_p[] = {
    "E(rqm_get_next_tx_v32,rqm_read_jnl_v32,rqm_write_jnl_v32,rqm_get_next_tx,rqm_read_jnl,rqm_write_jnl,"
    "rqm_copy_next_txs,rqm_copy_tx_done)",
    ""};
// In the order of the values crm_int.h gives them today.
const char *const crm__rnt_p[] = {"E(crm_rnt_idle,crm_rnt_reqd,crm_rnt_done,crm_rnt_wait_srs,crm_rnt_wait_jnl)", ""};
const char *const crm__ctr_p[] = {"E(ctrc_lcl_rec_classic,ctrc_intact_copied_tx,ctrc_uncertain_copied_tx,ctrc_post_copied_tx,ctrc_done)", ""};
const char *const crm__krid_p[] = {"%ULkrid", ""};
const char *const crm__qhead_p[] = {"%O(rdm_optr_t)head_next%O(rdm_optr_t)head_prev%ULcount", ""};
const char *const crm__config_p[] = {
    "%O(rdm_optr_t)qrm_gd_query_ctxt%O(rdm_optr_t)qrm_nr_query_ctxt%ULbe_deadlock_check_secs"
    "%Bbe_deferred_flush_reqd%Bbe_defer_responses%ULbe_dfd_rsp_timer_id%ULbe_dfd_rsp_timeouts"
    "%Bbe_immediate_commit%Bbe_no_defers_of_this_flush%ULbe_queued_rec_tx_limit%ULbe_rec_rsp_network_msg_bytes"
    "%16SLfe_crc_table%ULfe_cancel_replay_secs%ULtr_abort_to_secs%ULtr_replay_to_secs%ULtr_forget_to_secs"
    "%ULtr_replay_deferred_secs%O(crm_zeb_tid_t)txid_base%ULtxid_alloc_mask%ULbe_forget_to_secs"
    "%Bbe_duptx_alhld%ULbe_standby_uncrtn_tx%ULbe_rec_msgs_refused%ULbe_dfd_rsps_over_cap%ULbe_unacked_tx_limit"
    "%ULbe_idle_holder_secs%ULbe_lone_txs_aborted",
    ""};

struct crm__def_t {
    const char *name;
    int32_t dtype;
    uint32_t size, alignment;
    const char *const *pieces;
};

void crm__define_types(void)
{
    static const crm__def_t defs[] = {
        {"crm_kr_state_t", crm_dt_kr_state, 4, 4, crm__kr_state_p},
        {"crm_be_tx_state_t", crm_dt_be_tx_state, 4, 4, crm__be_tx_state_p},
        {"crm_tx_kr_server_state_t", crm_dt_tx_kr_server_state, 4, 4, crm__tks_p},
        {"crm_invocation_t", crm_dt_invocation, 4, 4, crm__invocation_p},
        {"crm_fe_tx_state_t", crm_dt_fe_tx_state, 4, 4, crm__fts_p},
        {"crm_tr_tx_state_t", crm_dt_tr_tx_state, 4, 4, crm__rts_p},
        {"crm_tr_fe_notified_state_t", crm_dt_tr_fe_notified_state, 4, 4, crm__tfn_p},
        {"crm_rqm_t", crm_dt_rqm, 4, 4, crm__rqm_p},
        {"crm_rec_next_tx_state_t", crm_dt_rec_next_tx_state, 4, 4, crm__rnt_p},
        {"crm_ctr_class_t", crm_dt_ctr_class, 4, 4, crm__ctr_p},
        {"crm_rsc_krid_t", crm_dt_rsc_krid, 4, 4, crm__krid_p},
        {"crm_config_t", crm_dt_config, sizeof(crm_config_t), alignof(crm_config_t), crm__config_p},
        {"crm_qhead_t", crm_dt_qhead, sizeof(crm_qhead_t), alignof(crm_qhead_t), crm__qhead_p},
    };
    for (const crm__def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.alignment, 0, nullptr, "", d.pieces);
}

// The fixed values and the settings' defaults: what a record holds before
// (or without) the ACP's start-up.
void crm__config_defaults(crm_config_t *c)
{
    std::memset(c, 0, sizeof *c);
    c->be_deadlock_check_secs = 3;
    c->be_queued_rec_tx_limit = 25;
    c->be_rec_rsp_network_msg_bytes = 2 * 32671;
    utl_crc_make_table(crm__fe_crc_poly, reinterpret_cast<uint32_t *>(c->fe_crc_table));
    c->fe_cancel_replay_secs = 480;
    c->tr_abort_to_secs = 60;
    c->tr_replay_to_secs = 120;
    c->tr_forget_to_secs = 600;
    c->tr_replay_deferred_secs = 5;
    c->txid_alloc_mask = 8191;
    c->be_forget_to_secs = 600;
    c->be_standby_uncrtn_tx = 10;
    c->be_unacked_tx_limit = CRM_BE_UNACKED_TX_LIMIT_DEFAULT;
    c->be_idle_holder_secs = c->tr_abort_to_secs;
}

} // namespace

// The settings, read once, in this order (the front end's cancel time is
// bounded by the router's forget time just read).
void crm_read_settings(crm_config_t *c)
{
    c->be_deferred_flush_reqd = 0;
    c->be_defer_responses = 0;
    c->be_dfd_rsp_timer_id = 0;
    c->be_dfd_rsp_timeouts = 0;
    c->be_no_defers_of_this_flush = 0;
    c->be_deadlock_check_secs = 3;
    c->be_immediate_commit = env_atoi_getenv("IMMEDIATE_COMMIT", 0, 0, 1) == 1;
    c->be_queued_rec_tx_limit = (uint32_t)env_atoi_getenv("CRM_BE_QUEUED_REC_TX_LIMIT", 25, 1, crm__int_max);
    // A copy response is built in one buffer behind its 280-byte header: a
    // limit above what that holds would let the answering side write past
    // it (and twice a word count near 2^31 does not fit 32 bits at all).
    uint64_t rsp_bytes =
        2ull * (uint64_t)env_atoi_getenv("CRM_BE_REC_RSP_NETWORK_MSG_WORDS", 32671, 5000, crm__int_max);
    if (rsp_bytes > CRM_REC_RSP_MAX_DATA) {
        ZEB_TRACE(crm__sbs, "CRM_BE_REC_RSP_NETWORK_MSG_WORDS: %llu bytes do not fit the response buffer, %u taken",
                  (unsigned long long)rsp_bytes, (unsigned)CRM_REC_RSP_MAX_DATA);
        rsp_bytes = CRM_REC_RSP_MAX_DATA;
    }
    c->be_rec_rsp_network_msg_bytes = (uint32_t)rsp_bytes;
    c->tr_abort_to_secs = (uint32_t)env_atoi_getenv("CRM_TR_ABORT_TO_SECS", 60, 60, crm__int_max);
    c->tr_replay_to_secs = 120;
    c->tr_forget_to_secs = (uint32_t)env_atoi_getenv("CRM_TR_FORGET_TO_SECS", 600, 600, crm__int_max);
    c->be_forget_to_secs =
        (uint32_t)env_atoi_getenv("CRM_BE_FORGET_TO_SECS", (int32_t)c->tr_forget_to_secs, 70, crm__int_max);
    c->be_standby_uncrtn_tx = (uint32_t)env_atoi_getenv("CRM_BE_UNCERTAIN_TX", 10, 1, 100);
    // A server that never acknowledges its outcomes would keep their
    // journal entries until the journal filled and flow control stopped
    // every application; past this it is run down (0: no bound).
    c->be_unacked_tx_limit = (uint32_t)env_atoi_getenv(
        "CRM_BE_UNACKED_TX_LIMIT", (int32_t)CRM_BE_UNACKED_TX_LIMIT_DEFAULT, 0, crm__int_max);
    // A transaction that holds a server of a hung key range and has heard
    // nothing from its router for this long is ended (crm_be_dlk.cpp); by
    // default the router's own abort time.  Shorter only for tests.
    c->be_idle_holder_secs = (uint32_t)env_atoi_getenv("CRM_BE_IDLE_HOLDER_SECS", (int32_t)c->tr_abort_to_secs, 1,
                                                       crm__int_max);
    crm_g.noreplay_on_recovery = env_getenv_exists("NOREPLAY_ON_RECOVERY") != 0;
    c->tr_replay_deferred_secs = 5;
    c->fe_cancel_replay_secs =
        (uint32_t)env_atoi_getenv("CRM_FE_CANCEL_REPLAY_SECS", 480, 480, (int32_t)(c->tr_forget_to_secs - 60));
    int32_t proto = env_atoi_getenv("CRM_BE_RECOVERY_PROTOCOL", 40, 32, 40);
    env_get_node_counters()->crm_be_recovery_protocol = proto == 40 ? CRM_REC_PROTOCOL_V40 : CRM_REC_PROTOCOL_V32;
    crm_g.done_table_size =
        (uint32_t)env_atoi_getenv("CRM_BE_DONE_Q_TBL_SIZE", (int32_t)CRM_BE_DONE_Q_TBL_SIZE_DEFAULT,
                                  (int32_t)CRM_BE_DONE_Q_TBL_SIZE_DEFAULT, crm__int_max);
    crm_check_forget_windows(c);
}

namespace {

// ---- listeners ----

void crm__cb_betb_delete(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    crmbe_done_q_scan(sbs, evtcod, data, len);
}

// The engine's handlers of application requests, behind one check.
struct crm__app_handler_t {
    uint32_t evtcod;
    evt_callback_fn_t handler;
    const char *name;
};
constexpr crm__app_handler_t crm__app_handlers[] = {
    {API_EVT_REQ2ACP_GETTID, crmfe_cb_get_tid, "env_sbs_api API_EVT_REQ2ACP_GETTID"},
    {API_EVT_REQ2ACP_PREPARE, crmfe_cb_prepare_from_client, "env_sbs_api API_EVT_REQ2ACP_PREPARE"},
    {API_EVT_REQ2ACP_ACCEPT, crmfe_cb_accept_from_client, "env_sbs_api API_EVT_REQ2ACP_ACCEPT"},
    {API_EVT_REQ2ACP_REJECT, crmfe_cb_reject_from_client, "env_sbs_api API_EVT_REQ2ACP_REJECT"},
    {API_EVT_REQ2ACP_START, crmfe_cb_send_from_client, "env_sbs_api API_EVT_REQ2ACP_START"},
    {API_EVT_REQ2ACP_MESSAGE_1, crmfe_cb_send_from_client, "env_sbs_api API_EVT_REQ2ACP_MESSAGE_1"},
    {API_EVT_REQ2ACP_MESSAGE_1_STARTED, crmfe_cb_send_from_client, "env_sbs_api API_EVT_REQ2ACP_MESSAGE_1_STARTED"},
    {API_EVT_REQ2ACP_MESSAGE_N, crmfe_cb_send_from_client, "env_sbs_api API_EVT_REQ2ACP_MESSAGE_N"},
    {API_EVT_SRV2ACP_ACCEPT, crmbe_cb_accept_from_server, "env_sbs_api API_EVT_SRV2ACP_ACCEPT"},
    {API_EVT_SRV2ACP_REJECT, crmbe_cb_reject_from_server, "env_sbs_api API_EVT_SRV2ACP_REJECT"},
    {API_EVT_SRV2ACP_REPLY, crmbe_cb_reply_from_server, "env_sbs_api API_EVT_SRV2ACP_REPLY"},
    {API_EVT_SRV2ACP_ACKTX, crmbe_cb_ack_from_sr, "env_sbs_api API_EVT_SRV2ACP_ACKTX"},
    // An outside transaction manager acknowledges an outcome on its client
    // channel: the front end's participant of that channel is finished.
    {API_EVT_REQ2ACP_ACKTX, crmbe_cb_ack_from_ftm, "env_sbs_api API_EVT_REQ2ACP_ACKTX"},
};
// Every one of them is registered as crm_app_request, which checks first.
constexpr auto crm__app_listeners = [] {
    std::array<evt_listener_t, std::size(crm__app_handlers)> rows{};
    for (size_t i = 0; i < rows.size(); i++)
        rows[i] = {env_sbs_api, crm__app_handlers[i].evtcod, crm_app_request, crm__app_handlers[i].name};
    return rows;
}();

constexpr evt_listener_t crm__listeners[] = {
    {env_sbs_crm, CRM_EVTNUM_BETB_DELETE, crm__cb_betb_delete, "env_sbs_crm CRM_EVTNUM_BETB_DELETE"},
    {env_sbs_crm, CRM_EVTNUM_BETB_UNDELETED, crm_cb_betb_undeleted, "env_sbs_crm CRM_EVTNUM_BETB_UNDELETED"},
    {env_sbs_tim, tim_ev_rebase_time, crmbe_rebase_betb_timestamps, "env_sbs_tim tim_ev_rebase_time"},
    {env_sbs_crm, CRM_EVTNUM_FE_TX_TIMEOUT, crmfe_cb_fe_tx_timeout, "env_sbs_crm CRM_EVTNUM_FE_TX_TIMEOUT"},
    {env_sbs_api, API_EVT_REQ2ACP_CLOSE, crmfe_cb_requester_close, "env_sbs_api API_EVT_REQ2ACP_CLOSE"},
    {env_sbs_ipc, IPC_K_LOST, crmfe_cb_requester_lost, "env_sbs_ipc IPC_K_LOST"},
    // A lost process's client channels go before its server channels.
    {env_sbs_api, API_EVT_SRV2ACP_CLOSE, crmbe_cb_server_close, "env_sbs_api API_EVT_SRV2ACP_CLOSE"},
    {env_sbs_ipc, IPC_K_LOST, crmbe_cb_server_lost, "env_sbs_ipc IPC_K_LOST be"},
    {env_sbs_crm, CRM_EVTNUM_TR_TX_TIMEOUT, crmtr_cb_tr_tx_timeout, "env_sbs_crm CRM_EVTNUM_TR_TX_TIMEOUT"},
    {env_sbs_crm, CRM_EVTNUM_LINK_TEST, crm_cb_link_test, "env_sbs_crm CRM_EVTNUM_LINK_TEST"},
    {env_sbs_crm, CRM_EVTNUM_DEFER_TX_RSP, crmbe_deferred_rec_rsp_timer, "env_sbs_crm CRM_EVTNUM_DEFER_TX_RSP"},
    {env_sbs_crm, CRM_EVTNUM_REQ_NEXT_COPY_TX, crmbe_cb_req_next_copy_tx, "env_sbs_crm CRM_EVTNUM_REQ_NEXT_COPY_TX"},
    {env_sbs_crm, CRM_EVTNUM_STDBY_UNCRTN, crmbe_stop_uncrtn_timer, "env_sbs_crm CRM_EVTNUM_STDBY_UNCRTN"},
    {env_sbs_crm, CRM_EVTNUM_UNACKED_RUNDOWN, crmbe_cb_unacked_rundown, "env_sbs_crm CRM_EVTNUM_UNACKED_RUNDOWN"},
    {env_sbs_crm, CRM_EVTNUM_SCAN_JNL, crm_set_tran_offline, "env_sbs_crm CRM_EVTNUM_SCAN_JNL"},
    // Front end, router and back end each take the network events of their
    // role; a node without that role has no blocks for them to walk.
    {env_sbs_ncf, ncf_ev_facility_down, crm_ncf_evt_fe_processing, "env_sbs_ncf ncf_ev_facility_down fe"},
    {env_sbs_ncf, ncf_ev_fe_zeb_loss, crm_ncf_evt_fe_processing, "env_sbs_ncf ncf_ev_fe_zeb_loss"},
    {env_sbs_ncf, ncf_ev_fe_zeb_nocur, crm_ncf_evt_fe_processing, "env_sbs_ncf ncf_ev_fe_zeb_nocur"},
    {env_sbs_ncf, ncf_ev_fe_zeb_gain, crm_ncf_evt_fe_processing, "env_sbs_ncf ncf_ev_fe_zeb_gain"},
    {env_sbs_ncf, ncf_ev_mod_del_fe, crm_ncf_evt_fe_processing, "env_sbs_ncf ncf_ev_mod_del_fe"},
    {env_sbs_ncf, ncf_ev_facility_up, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_facility_up"},
    {env_sbs_ncf, ncf_ev_facility_down, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_facility_down tr"},
    {env_sbs_ncf, ncf_ev_zeb_fe_loss, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_zeb_fe_loss"},
    {env_sbs_ncf, ncf_ev_zeb_be_loss, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_zeb_be_loss"},
    {env_sbs_ncf, ncf_ev_zeb_be_gain, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_zeb_be_gain"},
    {env_sbs_ncf, ncf_ev_mod_add_tr, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_mod_add_tr"},
    {env_sbs_ncf, ncf_ev_mod_del_tr, crm_ncf_evt_tr_processing, "env_sbs_ncf ncf_ev_mod_del_tr"},
    {env_sbs_ncf, ncf_ev_facility_down, crm_ncf_evt_be_processing, "env_sbs_ncf ncf_ev_facility_down be"},
    {env_sbs_ncf, ncf_ev_be_zeb_loss, crm_ncf_evt_be_processing, "env_sbs_ncf ncf_ev_be_zeb_loss"},
    {env_sbs_ncf, ncf_ev_be_zeb_gain, crm_ncf_evt_be_processing, "env_sbs_ncf ncf_ev_be_zeb_gain"},
    {env_sbs_ncf, ncf_ev_mod_del_be, crm_ncf_evt_be_processing, "env_sbs_ncf ncf_ev_mod_del_be"},
    {env_sbs_rsc, 0, crm_rsc_evt_tr_processing, "env_sbs_rsc rsc_evt_tr_be_loss"},
};

// ---- dump ----

// The TRBs (or TCBs) under a block, closed by the given line.
void crm__dump_children(cifshow_dump_sink_t *sink, void *parent, int32_t dtype, const char *title,
                        const char *closing_fmt)
{
    int n = 0;
    uint32_t ctx = 0;
    while (void *r = rdm_find(parent, dtype, &ctx)) {
        rdm_sink_printf(sink, title, r);
        rdm_sink_fields(sink, dtype, r);
        n++;
    }
    rdm_sink_printf(sink, closing_fmt, parent, n);
}

void crm__dump_srb_q(cifshow_dump_sink_t *sink, const crm_qhead_t *q, const char *title, const char *total)
{
    int n = 0;
    for (crm_qlink_t *l = crm_q_first(q); l != nullptr; l = crm_q_next(q, l)) {
        crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
        rdm_sink_printf(sink, title, (void *)srb);
        rdm_sink_fields(sink, crm_dt_server_block, srb);
        n++;
    }
    rdm_sink_printf(sink, total, n);
}

} // namespace

crm_config_t *crm_config(void)
{
    static crm_config_t defaults;
    static bool made;
    if (crm_cfg != nullptr)
        return crm_cfg;
    if (!made) {
        made = true;
        crm__config_defaults(&defaults);
    }
    return &defaults;
}

void crm_anomaly(const char *fmt, ...)
{
    crm_g.anomalies++;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ZEB_TRACE(crm__sbs, "dropped (%u so far): %s", (unsigned)crm_g.anomalies, text);
}

const char *crm_jnl_state_name(uint32_t state)
{
    static constexpr const char *names[] = {"sending", "voted",  "commit",    "abort",    "done",    "pri_done",
                                            "sec_done", "pri_forget", "exception", "deferred", "prepare", "prepared"};
    static_assert(sizeof names / sizeof names[0] == zeb_tx_jnl_prepared + 1, "one name per journal state");
    return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

zeb_status_t crm_first_call(void)
{
    if (crm__first_call_done)
        return ZEB_STS_OK;
    crm__first_call_done = true;
    zeb_status_t sts = err_register_builtin_messages(env_sbs_crm);
    if (!zeb_sts_ok(sts))
        return sts;
    // What the node network and flow control ask of the engine; they sit
    // below it and do not call it by name.
    ncf_set_ndb_deleted_hook(crm_hdl_deleted_ndb);
    fct_set_free_jnl_bytes_hook(crm_jnl_free_bytes);
    crm__define_types();
    crm_tb_define_types();
    crm_be_define_types();
    crm_jnl_define_types();
    crm_rblk_define_types();
    crm_msg_define_types();
    return crm_rec_msg_first_call();
}

void crm_app_request(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t view;
    // A refused request is counted and traced by the check itself.
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &view)))
        return;
    for (const crm__app_handler_t &h : crm__app_handlers) {
        if (h.evtcod == evtcod) {
            h.handler(sbs, evtcod, data, len);
            return;
        }
    }
}

zeb_status_t crm_startup(void)
{
    if (crm__started)
        return ZEB_STS_OK;
    crm__started = true;
    zeb_status_t sts = crm_first_call();
    if (!zeb_sts_ok(sts))
        return sts;

    // 1. The configuration record and the tables.
    auto *cfg = static_cast<crm_config_t *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_config));
    crm__config_defaults(cfg);
    crm_cfg = cfg;
    crm_read_settings(cfg);
    crm_tb_init();

    // 2. Listeners.  Those of recovery and of rundown come with those parts
    // of the engine.
    sts = evt_listen_table(crm__listeners, std::size(crm__listeners));
    if (!zeb_sts_ok(sts))
        return sts;
    sts = evt_listen_table(crm__app_listeners.data(), crm__app_listeners.size());
    if (!zeb_sts_ok(sts))
        return sts;

    // 3. Engine messages between ACPs.
    sts = qrm_declare_query_handler(qrm_k_sbs_tm, crm_query_dispatch, crm_cnv_from_v2);
    if (!zeb_sts_ok(sts))
        return sts;
    (void)qrm_dcl_query_context(&cfg->qrm_nr_query_ctxt, qrm_no_response_reqd, qrm_k_sbs_tm, nullptr, 0, 0, 0,
                                crm_cnv_from_v2);
    (void)qrm_dcl_query_context(&cfg->qrm_gd_query_ctxt, qrm_guaranteed_delivery, qrm_k_sbs_tm,
                                crm_response_dispatch, 0, 0, 0, crm_cnv_from_v2);

    // 4. The journal-access user (with the journal layer's flush listener).
    sts = crm_jam_startup();
    if (!zeb_sts_ok(sts))
        return sts;

    // 5. Transaction ids: the incarnation is on disk before any id leaves.
    crm_init_txid_base();

    // 6. The report of undeleted back-end blocks.
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_BETB_UNDELETED, nullptr, 0, crm__undeleted_secs, nullptr);
    return ZEB_STS_OK;
}

zeb_status_t crm_set_rec_protocol(const char *option)
{
    // Exactly "V32": a longer text that starts with it is not the older
    // protocol.
    bool v32 = option != nullptr && std::strcmp(option, "V32") == 0;
    crm_config()->be_queued_rec_tx_limit =
        (uint32_t)env_atoi_getenv("CRM_BE_QUEUED_REC_TX_LIMIT", v32 ? 50 : 25, 1, crm__int_max);
    // A recovery reading a journal keeps the protocol it started with.
    if (crm_count_children(nullptr, crm_dt_fr_block) != 0)
        return ZEB_STS_BADPRTSTATE;
    env_get_node_counters()->crm_be_recovery_protocol = v32 ? CRM_REC_PROTOCOL_V32 : CRM_REC_PROTOCOL_V40;
    return ZEB_STS_OK;
}

void crm_dump_structures(uint32_t role, cifshow_dump_sink_t *sink)
{
    if (sink == nullptr)
        return;
    if (role != env_role_acp) {
        sink->write(sink, "\n\nCRM not active in this process\n");
        return;
    }
    sink->write(sink, "\n\t\t\t***** Start of CRM Data Structure ******\n\n");
    int n = 0;
    uint32_t ctx = 0;
    while (auto *c = rdm_find(nullptr, crm_dt_config, &ctx)) {
        rdm_sink_printf(sink, "\n\n CRM_CONFIG at %p\n\n", c);
        rdm_sink_fields(sink, crm_dt_config, c);
        n++;
    }
    rdm_sink_printf(sink, "\nTotal number of CRM_CONFIG is  %d\n\n", n);

    n = 0;
    ctx = 0;
    while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx))) {
        rdm_sink_printf(sink, "\n\n FETB %s at %p\n\n", crm_fac_name(f->fac_id, "<null>"), (void *)f);
        rdm_sink_fields(sink, crm_dt_fe_tx_block, f);
        n++;
    }
    rdm_sink_printf(sink, "\nTotal of number FETB is %d\n\n", n);

    n = 0;
    ctx = 0;
    while (auto *t = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx))) {
        rdm_sink_printf(sink, "\n\n TRTB %s at %p\n\n", crm_fac_name(t->fac_id, "<null>"), (void *)t);
        rdm_sink_fields(sink, crm_dt_tr_tx_block, t);
        n++;
    }
    rdm_sink_printf(sink, "\nTotal number of TRTB is %d\n\n", n);

    n = 0;
    ctx = 0;
    while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx))) {
        rdm_sink_printf(sink, "\n\n BETB %s at %p\n\n", crm_fac_name(b->fac_id, "<null>"), (void *)b);
        rdm_sink_fields(sink, crm_dt_be_tx_block, b);
        int ntkb = 0;
        uint32_t c2 = 0;
        while (auto *tkb = rdm_find(b, crm_dt_tx_kr_block, &c2)) {
            rdm_sink_printf(sink, "\n\nTKB  at %p\n\n", tkb);
            rdm_sink_fields(sink, crm_dt_tx_kr_block, tkb);
            int nblob = 0;
            uint32_t c3 = 0;
            while (auto *blob = rdm_find(tkb, crm_dt_prepare_blob, &c3)) {
                rdm_sink_printf(sink, "\n\nBLOB at %p\n\n", blob);
                rdm_sink_fields(sink, crm_dt_prepare_blob, blob);
                nblob++;
            }
            rdm_sink_printf(sink, "\nTotal of %d BLOB for TKB at %p\n\n", nblob, tkb);
            ntkb++;
        }
        rdm_sink_printf(sink, "\nTotal of %d TKB for BETB of %s at %p\n\n", ntkb, crm_fac_name(b->fac_id, "<null>"), (void *)b);
        crm__dump_children(sink, b, crm_dt_tr_block, "\n\n TRB at %p\n\n",
                           "\n Under BETB %p , The Total number of TRB  is  %d \n\n");
        n++;
    }
    rdm_sink_printf(sink, "\nTotal number of BETB is  %d\n\n", n);

    // Journal read blocks of recovery: none exist until recovery comes,
    // the walk shows them when they do.
    n = 0;
    ctx = 0;
    while (auto *frb = rdm_find(nullptr, crm_dt_fr_block, &ctx)) {
        rdm_sink_printf(sink, "\n\n FRB  %s at %p\n\n", "", frb);
        rdm_sink_fields(sink, crm_dt_fr_block, frb);
        crm__dump_children(sink, frb, crm_dt_tr_block, "\n\n TRB at %p\n\n",
                           "\n Under FRB %p , The Total number of TRB  is  %d \n\n");
        crm__dump_children(sink, frb, crm_dt_tx_copy, "\n\n TCB at %p\n\n",
                           "\n Under FRB %p , The Total number of TCB  is  %d \n\n");
        n++;
    }
    rdm_sink_printf(sink, "\nTotal number of FRB is  %d\n\n", n);

    n = 0;
    for (crm_qlink_t *l = crm_g.krbs.head.next == nullptr ? nullptr : crm_q_first(&crm_g.krbs); l != nullptr;
         l = crm_q_next(&crm_g.krbs, l)) {
        crm_kr_block *krb = CRM_Q_ENTRY(l, crm_kr_block, all_link);
        rdm_sink_printf(sink, "\n\n KRB  %s at %p\n\n", crm_fac_name(krb->fac_id, "<null>"), (void *)krb);
        rdm_sink_fields(sink, crm_dt_kr_block, krb);
        crm__dump_srb_q(sink, &krb->srb_free_q, "\n\n SRB_FREE_Q_ENTRY at %p\n\n",
                        "\nTotal number of SRB_FREE_Q_ENTRIES is  %d\n\n");
        crm__dump_srb_q(sink, &krb->srb_active_q, "\n\n SRB_ACTIVE_Q_ENTRY at %p\n\n",
                        "\nTotal number of SRB_ACTIVE_Q_ENTRIES is  %d\n\n");
        crm__dump_children(sink, krb, crm_dt_tx_copy, "\n\n TCB at %p\n\n",
                           "\n Under KRB %p , The Total number of TCB  is  %d \n\n");
        n++;
    }
    rdm_sink_printf(sink, "\nTotal number of KRB is  %d\n\n", n);
    sink->write(sink, "\t\t\t***** End of CRM Data Structure ******\n\n");
}
