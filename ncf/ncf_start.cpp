/* Start-up of the network configuration (subsystem ncf).

   The first call runs in every process but applications: it registers the
   subsystem's record types and message table, nothing else.  The start-up
   runs only in the ACP, after the query/response manager's start-up and
   before link I/O's: it declares the query contexts the network
   configuration sends through, the handler of dispatch code 9, the
   listeners of all its modules, the database roots, and starts the link
   layer.  Listeners of one event run in the order they were registered,
   so the order of the table below matters (for example the operator-log
   callback of event 3 runs before the facility deletion). */
#include "ncf/ncf_msg.h"
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/qrm.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

/* Query contexts, in the order they are declared. */
qrm_qcr_t *ncf__facupd_qxt;   /* NCF_FACUPDQXT */
qrm_qcr_t *ncf__facdel_qxt;   /* NCF_FACDELQXT */
qrm_qcr_t *ncf__factrm_qxt;   /* NCF_FACTRMQXT */
qrm_qcr_t *ncf__feshed_qxt;   /* NCF_FESHEDQXT */
qrm_qcr_t *ncf__feload_qxt;   /* NCF_FELOAD */
qrm_qcr_t *ncf__loadbal_qxt;  /* NCF_LOADBALUPD */
qrm_qcr_t *ncf__newtr_qxt;    /* new-router notice to back ends */
qrm_qcr_t *ncf__trbcst_qxt;   /* new-router broadcast */
qrm_qcr_t *ncf__trlst_qxt;    /* router list to routers */
qrm_qcr_t *ncf__sysb_report_qxt; /* system browser: problem reports */
qrm_qcr_t *ncf__sysb_gather_qxt; /* system browser: gather requests */
qrm_qcr_t *ncf__sysb_answer_qxt; /* system browser: answer packets */


struct ncf__qxt_t {
    qrm_qcr_t **ctx;
    qrm_effort_class_t e_class;
    qrm_response_handler_rtn_t handler;
    uint32_t retry_tmo;
    qrm_cnvrt_msg_from_v2_rtn_t v2cnvrt = nullptr;
};

const ncf__qxt_t ncf__qxts[] = {
    {&ncf__facupd_qxt, qrm_best_effort, ncf_hdl_fpd_response, 0, ncf__convert_v2_fpd_response},
    /* The link watch's check query (best effort, 30 s) is declared by the
       link watch itself when the link layer starts, with its response
       handler; it sends ncf_link_check_msg. */
    {&ncf__facdel_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__factrm_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__feshed_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__feload_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__loadbal_qxt, qrm_best_effort, ncf_hdl_load_update_response, 0},
    {&ncf__newtr_qxt, qrm_guaranteed_delivery, ncfzeb__NewTrToBEResponse, 0},
    {&ncf__trbcst_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__trlst_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__sysb_report_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__sysb_gather_qxt, qrm_no_response_reqd, nullptr, 0},
    {&ncf__sysb_answer_qxt, qrm_no_response_reqd, nullptr, 0},
};

/* The contexts by ncf_qxt_t, in its order. */
qrm_qcr_t **const ncf__qxt_by_use[ncf_qxt_count] = {
    &ncf__facupd_qxt, &ncf__facdel_qxt, &ncf__factrm_qxt, &ncf__feshed_qxt, &ncf__feload_qxt,
    &ncf__loadbal_qxt, &ncf__newtr_qxt, &ncf__trbcst_qxt, &ncf__trlst_qxt,
    &ncf__sysb_report_qxt, &ncf__sysb_gather_qxt, &ncf__sysb_answer_qxt,
};

/* The handler as the query/response manager calls it. */
zeb_status_t ncf__qrm_dialogue(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb,
                               int32_t)
{
    return ncf_hdl_dialogue(rsp_id, msg, len, p_ndb, p_fdb);
}

// A row of subsystem 4's listener tables, named after its event.
#define NCF__LISTENER(evt, cb) {env_sbs_ncf, evt, cb, "env_sbs_ncf " #evt}

/* The listeners of subsystem 4, in registration order.  Rows whose module
   comes later are kept as comments in their place. */
const evt_listener_t ncf__listeners[] = {
    NCF__LISTENER(ncf_ev_link_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_link_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_facility_up, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_facility_down, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_zeb_fe_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_zeb_be_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_zeb_fe_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_zeb_be_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_zeb_fqm_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_fe_zeb_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_fe_zeb_nocur, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_fe_zeb_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_be_zeb_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_be_zeb_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_fqm_zeb_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_rou_quo_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_rou_quo_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_be_quo_gain, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_be_quo_loss, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_mod_add_fe, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_mod_add_tr, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_mod_add_be, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_mod_del_fe, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_mod_del_tr, ncf_log_cfg_event),
    NCF__LISTENER(ncf_ev_mod_del_be, ncf_log_cfg_event),

    NCF__LISTENER(ncf_ev_mod_del_fe, ncf_role_del_mapper),
    NCF__LISTENER(ncf_ev_mod_del_tr, ncf_role_del_mapper),
    NCF__LISTENER(ncf_ev_mod_del_be, ncf_role_del_mapper),
    NCF__LISTENER(ncf_ev_facility_del, ncf_role_del_mapper),
    NCF__LISTENER(ncf_ev_facility_down, ncf_delete_facility),

    NCF__LISTENER(ncf_ev_fe_role_down, ncf_del_node_fe_role),
    NCF__LISTENER(ncf_ev_tr_role_down, ncf_del_node_tr_role),
    NCF__LISTENER(ncf_ev_be_role_down, ncf_del_node_be_role),

    NCF__LISTENER(ncf_ev_zeb_fe_gain, ncf_hdl_fe_gain),
    NCF__LISTENER(ncf_ev_zeb_fqm_gain, ncf_hdl_fe_gain),
    NCF__LISTENER(ncf_ev_zeb_fe_loss, ncf_hdl_fe_loss),
    NCF__LISTENER(ncf_ev_fqm_enable, ncf_hdl_fqm_enable),

    NCF__LISTENER(ncf_ev_be_zeb_loss, ncf_hdl_be_zeb_loss),
    NCF__LISTENER(ncf_ev_zeb_be_loss, ncf_hdl_be_zeb_loss),

    NCF__LISTENER(ncf_ev_fe_zeb_loss, ncf_hdl_router_loss),
    NCF__LISTENER(ncf_ev_rou_quo_gain, ncf_hdl_rou_quo_gain),
    NCF__LISTENER(ncf_ev_rou_quo_loss, ncf_tr_quorum_loss),

    NCF__LISTENER(ncf_ev_link_gain, ncf_hdl_link_gain),
    NCF__LISTENER(ncf_ev_link_loss, ncf_hdl_link_loss),
    NCF__LISTENER(ncf_ev_link_config, ncf_hdl_link_config),

    NCF__LISTENER(ncf_ev_set_del, ncf_set_del_handler),
    NCF__LISTENER(ncf_ev_reconnect_tmo, ncf_hdl_reconnect_timeout),
    NCF__LISTENER(ncf_ev_new_tr, ncfzeb_NewTREvent),

    NCF__LISTENER(ncf_ev_mod_del_tr, ncf_hdl_tr_config_change),
    NCF__LISTENER(ncf_ev_mod_add_tr, ncf_hdl_tr_config_change),
    NCF__LISTENER(ncf_ev_new_tr_next_fe, ncrzeb_NotifyNextFETEvent),
    NCF__LISTENER(ncf_ev_delete_ndb, ncf_hdl_delete_ndb),
};

/* Registered after the link layer has started. */
const evt_listener_t ncf__late_listeners[] = {
    NCF__LISTENER(ncf_ev_schedule_reevaluation, ncf_schedule_reevaluation),
    NCF__LISTENER(ncf_ev_check_link_state, ncf_check_link_state),
};

/* The dictionary's descriptions of the messages, by which bodies are
   converted for nodes of another representation.  Bytes 2 and 3 of the
   bodies with 32-bit words are padding, spelt out because the dictionary
   aligns fields naturally. */
#define NCF__HDR "%UBhdr_typ%UBhdr_subtyp"
#define NCF__HDR_FILL NCF__HDR "%2UCfill_2"

struct ncf__msg_type_t {
    const char *name;
    int32_t dtype;
    uint32_t size;
    const char *descriptor;
};

const ncf__msg_type_t ncf__msg_types[] = {
    {"ncf_msg_hdr_t", 516, sizeof(ncf_msg_hdr_t), NCF__HDR},
    {"ncf_fpd_msg_t", 518, sizeof(ncf_fpd_msg_t),
     NCF__HDR_FILL "%UBfpd_role%UBfpd_status%UBfpd_n_siz%31Cfpd_f_name%ULfpd_f_id%UWfpd_cputyp%ULfpd_attr"},
    {"ncf_fad_msg_t", 520, sizeof(ncf_fad_msg_t), NCF__HDR_FILL "%ULfad_f_id"},
    {"ncf_fdl_msg_t", 522, sizeof(ncf_fdl_msg_t), NCF__HDR_FILL "%ULfdl_f_id"},
    {"ncf_fra_msg_t", 524, sizeof(ncf_fra_msg_t), NCF__HDR_FILL "%ULfra_count"},
    {"ncf_fre_msg_t", 526, sizeof(ncf_fre_msg_t), NCF__HDR_FILL "%ULfre_credit"},
    {"ncf_frd_msg_t", 528, sizeof(ncf_frd_msg_t), NCF__HDR_FILL "%ULfrd_count"},
    {"ncf_fru_msg_t", 530, sizeof(ncf_fru_msg_t), NCF__HDR_FILL "%ULfru_count"},
    {"ncf_noq_msg_t", 532, sizeof(ncf_noq_msg_t), NCF__HDR_FILL "%ULnoq_f_id"},
    {"ncf_noc_msg_t", 534, sizeof(ncf_noc_msg_t), NCF__HDR_FILL "%ULfacid"},
    {"ncf_qls_msg_t", 536, sizeof(ncf_qls_msg_t), NCF__HDR "%UWtraddr"},
    {"ncf_qtr_msg_t", 539, sizeof(ncf_qtr_msg_t), NCF__HDR "%O(knl_net_full_id_t)qtr_traddr"},
    {"ncf_qtrv2_msg_t", 540, sizeof(ncf_qtrv2_msg_t), NCF__HDR "%UWqtr_traddr"},
    {"ncf_fer_msg_t", 542, sizeof(ncf_fer_msg_t), NCF__HDR "%UWfer_feaddr"},
    {"ncf_mnd_t", 543, sizeof(ncf_mnd_t), NCF__HDR_FILL "%ULmnd_f_id%ULmnd_n_id"},
    {"ncf_stm_msg_t", 545, sizeof(ncf_stm_msg_t), NCF__HDR_FILL "%ULstm_sspect%ULstm_rndtrp"},
    {"ncf_nqr_msg_t", 548, sizeof(ncf_nqr_msg_t), NCF__HDR "%O(knl_net_full_id_t)nqr_adr"},
    {"ncf_sysb_msg_t", 568, NCF_SYSB_HDR_SIZE,
     NCF__HDR_FILL "%ULsysbrowser_version%ULtr_sysbrowser_version%ULmsg_type%ULdata_cpl%ULis_last_packet"
                   "%ULseq_nr%8UCseparators"},
    {"ncf_trlst_msg_t", 550, sizeof(ncf_trlst_msg_t),
     NCF__HDR_FILL "%ULtrlst_count%O(knl_net_full_id_t)trlst_ids"},
};

void ncf__define_msg_types(void)
{
    for (const ncf__msg_type_t &t : ncf__msg_types) {
        const char *pieces[] = {t.descriptor, ""};
        ddc_define_ds(t.name, t.dtype, t.size, 0, 0, nullptr, nullptr, pieces);
    }
}

} // namespace

extern "C" zeb_status_t ncf_first_call(void)
{
    zeb_status_t sts = err_register_builtin_messages(env_sbs_ncf);
    if (zeb_sts_failed(sts))
        return sts;
    sts = ncf_db_define_types();
    ncf__define_msg_types();
    ncfsysb_define_types();
    return sts;
}

extern "C" void ncf_declare_query_contexts(void)
{
    for (const ncf__qxt_t &q : ncf__qxts)
        if (*q.ctx == nullptr)
            (void)qrm_dcl_query_context(q.ctx, q.e_class, qrm_k_sbs_ncf, q.handler, q.retry_tmo, 1, 65536,
                                        q.v2cnvrt);
}

extern "C" qrm_qcr_t *ncf_get_query_context(ncf_qxt_t which)
{
    return which < ncf_qxt_count ? *ncf__qxt_by_use[which] : nullptr;
}

extern "C" void ncf_startup(void)
{
    if (env_get_process_role() != env_role_acp)
        return;

    /* The 12-byte block the link watch's message used to carry is read by
       nobody and is not made. */
    (void)ncf_link_check_msg();

    ncf_declare_query_contexts();
    (void)qrm_declare_query_handler(qrm_k_sbs_ncf, ncf__qrm_dialogue, ncf__convert_v2_query);

    KNL_MUST_SUCCEED(evt_listen_table(ncf__listeners, std::size(ncf__listeners)));

    ncf_db_create_roots();

    ncf_initialize_system_browser();
    ncfnet_listen_events();

    KNL_MUST_SUCCEED(evt_listen_table(ncf__late_listeners, std::size(ncf__late_listeners)));

    env_node_counters_t *nc = env_get_node_counters();
    if (nc != nullptr)
        nc->ncf_lw_inact = 60;

    (void)ncf_create_net_object();
}
