/* Stand-ins for entry points whose modules are still being built, so that
   callers in other modules link.  Each group is removed by the change that
   brings the real module.  Empty when every module is in. */
#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "ncf/ncf.h"

#define NCF__EVT_ARGS uint32_t, uint32_t, void *, uint32_t

/* ncfdb: until the node and facility database is in */
ncf_roots_t ncf_g_roots;
const char *const ncf_ev_names[NCF_EV_COUNT] = {};
zeb_status_t ncf_db_define_types(void) { return ZEB_STS_OK; }
void ncf_db_create_roots(void) {}
void ncf_db_destroy(void) {}
ncf_ndb_t *ncf_get_own_ndb(void) { return nullptr; }
ncf_fdb_t *ncf_add_facility(const char *, const char *, uint32_t, uint32_t, int) { return nullptr; }
ncf_ndb_t *ncf_add_node_to_facility(ncf_fdb_t *, const char *, const ncf_adr_t *, uint32_t) { return nullptr; }
ncf_ndb_t *ncf_get_node_ptr(const char *, int *existed) { if (existed) *existed = 0; return nullptr; }
ncf_ndb_t *ncf__get_node_ptr_in_ndb(const char *) { return nullptr; }
int ncf_node_is_unknown(const char *) { return 1; }
ncf_fdb_t *ncf_find_fdb_by_name(const char *) { return nullptr; }
int ncf_facility_exists(const char *) { return 0; }
ncf_fdb_t *ncf_get_fdb_by_id(uint32_t) { return nullptr; }
ncf_fdb_t *ncf_recheck_fdb(ncf_fdb_t *) { return nullptr; }
void ncf_set_call_out(ncf_fdb_t *, uint32_t) {}
int ncf_is_template_name(const char *) { return 0; }
ncf_name_t ncf_get_name_type(const char *, char *buf, uint32_t size) { if (buf && size) buf[0] = 0; return ncf_type_unknown; }
zeb_status_t ncf_resolve_node_name(const char *, ncf_adr_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_remove_node_from_facility(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
void ncf_release_node_from_fac(ncf_ndb_t *, ncf_fac_t *) {}
void ncf_delete_fac(ncf_fac_t *) {}
void ncf_delete_fdb(ncf_fdb_t *) {}
void ncf_delete_newtr(void *) {}
void ncf_delete_ndb(ncf_ndb_t *) {}
void ncf_hdl_delete_ndb(NCF__EVT_ARGS) {}
int ncf_is_valid_ndb(const ncf_ndb_t *) { return 0; }
void ncf_resort_node_lists(ncf_ndb_t *) {}
uint32_t ncf_GetNewSortId(void) { return 0; }
ncf_rcb_t *ncf_get_rcb(void) { return nullptr; }
void ncf_free_rcb(ncf_rcb_t *) {}
void ncf_show_structures(uint32_t, cifshow_dump_sink_t *) {}
void ncf_log_cfg_event(NCF__EVT_ARGS) {}
void ncf_LogFailLink(const char *, zeb_status_t) {}
zeb_status_t ncf_del_node_from_fac(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
void ncf_unlink_fac_from_ndb(ncf_ndb_t *, ncf_fac_t *) {}
void ncf_gen_evt(uint32_t, ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_post_event(uint32_t, ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_report_link_loss(ncf_ndb_t *) {}
void ncf_report_link_gain(ncf_ndb_t *) {}
void ncf_report_link_clear(ncf_ndb_t *) {}
void ncf_config_facility_links(ncf_fdb_t *) {}
void ncf_cnfg_fac_links(ncf_fdb_t *) {}
void ncf_unconfig_link(ncf_ndb_t *) {}
void ncf_uncnfg_link(ncf_ndb_t *) {}
void ncf_report_link_uncnfg(ncf_fdb_t *) {}
void ncf_report_fac_role_loss(ncf_ndb_t *, ncf_fac_t *) {}
void ncf_report_fac_roles_loss(ncf_ndb_t *, ncf_fac_t *) {}
void ncf_report_fac_trloss(ncf_ndb_t *, ncf_fdb_t *, ncf_fac_t *) {}
void ncf_report_fac_feloss(ncf_ndb_t *, ncf_fdb_t *, ncf_fac_t *) {}
void ncf_report_fac_beloss(ncf_ndb_t *, ncf_fdb_t *, ncf_fac_t *) {}
void ncf_report_fac_trloss_on_be(ncf_ndb_t *, ncf_fdb_t *, ncf_fac_t *) {}
void ncf_gen_role_loss_evt(ncf_ndb_t *, ncf_fdb_t *, ncf_fac_t *, const uint32_t *) {}
void ncf_report_facility_up(ncf_fdb_t *) {}
void ncf_report_facility_del(ncf_fdb_t *) {}
void ncf_cfg_dispatch(ncf_ndb_t *, ncf_fdb_t *, void *) {}
void ncf_incr_reasons(uint32_t, ncf_ndb_t *, ncf_fac_t *) {}
void ncf_decr_reasons(uint32_t, ncf_ndb_t *, ncf_fac_t *) {}
void ncf_decr_all_reasons(ncf_ndb_t *, ncf_fac_t *) {}
zeb_status_t ncf_get_address_list(ncf_fdb_t *, uint32_t, uint32_t, ncf_ndb_t **list, uint32_t size) { if (list && size) list[0] = nullptr; return NCF_STS_W_EMPTYLIST; }
zeb_status_t ncf_get_address_list_size(ncf_fdb_t *, uint32_t, uint32_t, uint32_t *count) { if (count) *count = 0; return NCF_STS_W_EMPTYLIST; }
zeb_status_t ncf_get_address_list_ex(uint32_t, ncf_fdb_t *, uint32_t, uint32_t, uint32_t, ncf_ndb_t ***list, uint32_t *count) { if (list) *list = nullptr; if (count) *count = 0; return NCF_STS_W_EMPTYLIST; }
void ncf_free_address_list(uint32_t, ncf_ndb_t **) {}
zeb_status_t ncf_get_address_list_sorted(ncf_fdb_t *, uint32_t, uint32_t, ncf_ndb_t **list, uint32_t size) { if (list && size) list[0] = nullptr; return NCF_STS_W_EMPTYLIST; }
zeb_status_t ncf_get_address_list_ex_sorted(uint32_t, ncf_fdb_t *, uint32_t, uint32_t, uint32_t, ncf_ndb_t ***list, uint32_t *count) { if (list) *list = nullptr; if (count) *count = 0; return NCF_STS_W_EMPTYLIST; }
zeb_status_t ncf_get_fac_id(const char *, ncf_fdb_t **p) { if (p) *p = nullptr; return ZEB_STS_NOSUCHFAC; }
zeb_status_t ncf_get_next_started_fdb(ncf_fdb_t **p, uint32_t *) { if (p) *p = nullptr; return ZEB_STS_NOSUCHFAC; }
zeb_status_t ncf_get_fac_name(char *buf, uint32_t *len, const ncf_fdb_t *) { if (buf) buf[0] = 0; if (len) *len = 0; return NCF_STS_S_NORMAL; }
zeb_status_t ncf_get_fdb_for_query(uint32_t, ncf_ndb_t *, ncf_fdb_t **p) { if (p) *p = nullptr; return ZEB_STS_NOSUCHFAC; }
zeb_status_t ncf_find_fdb_by_facid(uint32_t, ncf_ndb_t *, ncf_fdb_t **p) { if (p) *p = nullptr; return ZEB_STS_NOSUCHFAC; }
ncf_fdb_t *ncf_find_fdb_by_id(uint32_t) { return nullptr; }
int ncf_fdb_is_indexed(const ncf_fdb_t *) { return 0; }
zeb_status_t ncf_get_node_info(ncf_fdb_t *, ncf_adr_t *, char *, uint32_t *, uint32_t *) { return NCF_STS_S_NORMAL; }
zeb_status_t ncf_find_ndb_by_id(const ncf_adr_t *, ncf_ndb_t **p) { if (p) *p = nullptr; return NCF_STS_E_NOSUCHNOD; }
zeb_status_t ncf_find_ndb_by_name(const char *, ncf_ndb_t **p) { if (p) *p = nullptr; return NCF_STS_E_NOSUCHNOD; }
zeb_status_t ncf_find_ndb(const char *, const ncf_adr_t *, ncf_ndb_t **p) { if (p) *p = nullptr; return NCF_STS_E_NOSUCHNOD; }
ncf_ndb_t *ncf_find_ndb_by_sequence(uint32_t) { return nullptr; }
int ncf_valid_ndb(const void *) { return 0; }
ncf_fac_t *ncf_get_fac(const ncf_ndb_t *, const ncf_fdb_t *) { return nullptr; }
zeb_status_t ncf_get_node_id(const ncf_ndb_t *, ncf_adr_t *) { return NCF_STS_S_NORMAL; }
zeb_status_t ncf_check_facility_link(ncf_fdb_t *, ncf_ndb_t *, uint32_t *id) { if (id) *id = 0; return ZEB_STS_NOSUCHFAC; }
zeb_status_t ncf_check_router_link(ncf_fdb_t *, ncf_ndb_t *, uint32_t *id) { if (id) *id = 0; return ZEB_STS_NOSUCHFAC; }
ncf_ndb_t *ncf_get_next_ndb(ncf_fdb_t *, ncf_ndb_iter_t *, uint32_t *) { return nullptr; }
ncf_ndb_t *ncf_scan_ndbs(uint32_t *) { return nullptr; }
int ncf_is_cluster_member(const ncf_ndb_t *) { return 0; }
int ncf_is_own_node_id(const ncf_adr_t *) { return 0; }
int ncf_get_arch_conversion(const ncf_ndb_t *, uint32_t, ddc_marshal_operation_t *) { return 0; }
void ncf_get_versions_by_role(ncf_fdb_t *, uint32_t, uint32_t, uint32_t *lo, uint32_t *hi) { if (lo) *lo = 0; if (hi) *hi = 0; }
int ncf_check_version_by_role(ncf_fdb_t *, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
int ncf_check_node_version(const ncf_ndb_t *, uint32_t, uint32_t) { return 1; }
uint32_t ncf__GetCountAndMaxInactS(ncf_fdb_t *, uint32_t, uint32_t *secs) { if (secs) *secs = 0; return 0; }
uint32_t ncf__get_remote_tr_link_count(ncf_fdb_t *, uint32_t *secs) { if (secs) *secs = 0; return 0; }
int ncf_is_be_isolated(uint32_t *secs) { if (secs) *secs = 0; return 1; }

/* link: until the link machine is in */
zeb_status_t ncf_remove_link(ncf_ndb_t *, zeb_status_t) { return ZEB_STS_OK; }
zeb_status_t ncf_isolate_link(ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disconnect_link(ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_initiate_asynch(ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_connect_self(ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_create_net_object(void) { return ZEB_STS_OK; }
void ncf_LinkWatchUpdate(ncf_ndb_t *) {}
zeb_status_t ncf_map_link_status(zeb_status_t sts) { return sts; }
void ncf_set_link_failcode(ncf_ndb_t *, zeb_status_t) {}
int ncf_MatchNames(const char *, const char *) { return 0; }

/* ncfst: until the start-up is in */
zeb_status_t ncf_first_call(void) { return ncf_db_define_types(); }
void ncf_startup(void) {}

/* later issue: facility roles, quorum marks and facility negotiation */
void ncffac_count_configured(ncf_fdb_t *, uint32_t *fe, uint32_t *tr, uint32_t *be) { if (fe) *fe = 0; if (tr) *tr = 0; if (be) *be = 0; }
zeb_status_t ncf_enable_facility_master_be(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_facility_master_be(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_facility_master_tr(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_facility_master_tr(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_router_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_router_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_tr_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_tr_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_be_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_be_quorum(ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_backend_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_backend_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_enable_router_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_disable_router_link(ncf_fdb_t *, ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_check_for_new_fqm(ncf_fdb_t *) { return ZEB_STS_OK; }
void ncf__BroadcastNewTr(ncf_ndb_t *, ncf_fdb_t *, int) {}
void ncf_set_fe_load_balance(ncf_fdb_t *, int) {}
void ncf_hdl_tr_config_change(NCF__EVT_ARGS) {}
zeb_status_t ncf_add_fe_role(ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_add_tr_role(ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_add_be_role(ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
void ncf_role_del_mapper(NCF__EVT_ARGS) {}
void ncf_delete_facility(NCF__EVT_ARGS) {}
void ncf_set_del_handler(NCF__EVT_ARGS) {}
void ncf_del_node_fe_role(NCF__EVT_ARGS) {}
void ncf_del_node_tr_role(NCF__EVT_ARGS) {}
void ncf_del_node_be_role(NCF__EVT_ARGS) {}
void ncf_hdl_router_loss(NCF__EVT_ARGS) {}
void ncf_hdl_rou_quo_gain(NCF__EVT_ARGS) {}
void ncfzeb_NewTREvent(NCF__EVT_ARGS) {}
void ncrzeb_NotifyNextFETEvent(NCF__EVT_ARGS) {}
void ncf_snd_facility_update(ncf_rcb_t *) {}
zeb_status_t ncf_hdl_facility_update(void *, void *, uint32_t, ncf_ndb_t *, ncf_fdb_t *) { return ZEB_STS_OK; }
void ncf_chk_facinit(ncf_ndb_t *, ncf_fdb_t *) {}
zeb_status_t ncf_respond_facility_delete(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_new_quorate_tr_msg(ncf_ndb_t *, ncf_fdb_t *, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_fe_resignation(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_tr_resignation(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_be_resignation(ncf_ndb_t *, ncf_fdb_t *, void *, uint32_t, void *) { return ZEB_STS_OK; }
zeb_status_t ncfzeb_add_quorate_router(ncf_ndb_t *, ncf_fdb_t *, const ncf_adr_t *) { return ZEB_STS_OK; }
zeb_status_t ncf_hdl_fe_config_list(ncf_ndb_t *, ncf_fdb_t *, void *) { return ZEB_STS_OK; }
zeb_status_t ncfzeb_BEUpdateTRList(ncf_ndb_t *, ncf_fdb_t *, void *) { return ZEB_STS_OK; }
void ncfzeb_SendTRListToTR(ncf_ndb_t *, ncf_fdb_t *) {}
void ncf_order_preferred_routers(ncf_fdb_t *) {}
ncf_fac_t *ncf_next_preferred_router(ncf_fdb_t *, uint32_t *) { return nullptr; }
void ncf_scan_prefer_tr_list_resign(ncf_ndb_t *, ncf_fdb_t *, const ncf_adr_t *) {}
void ncf_hdl_fac_connect_ok(ncf_rcb_t *, void *, zeb_status_t) {}
void ncf_hdl_fac_connect_fail(ncf_rcb_t *, void *, zeb_status_t) {}
void ncfrcn_ScheduleRetry(const ncf_retry_t *) {}
void ncf_cancel_retry_timer(ncf_fdb_t *) {}
void ncf_hdl_reconnect_timeout(NCF__EVT_ARGS) {}



/* nio: until link I/O is in */
#include "ncf/nio.h"

void nio_first_call(void) {}
zeb_status_t nio_startup(void) { return ZEB_STS_OK; }
void nio_init_link(ncf_ndb_t *) {}
void nio_start_link(ncf_ndb_t *) {}
zeb_status_t nio_send_split_pckt(const nio_piece_t *, ncf_ndb_t *, int32_t) { return ZEB_STS_FATAL(NIO_STS_E_NOLINK); }
zeb_status_t nio_break_link(ncf_ndb_t *) { return ZEB_STS_OK; }
zeb_status_t nio_delete_nwb(ncf_ndb_t *) { return ZEB_STS_OK; }

/* qrm: until the query/response manager is in */
#include "ncf/qrm.h"

zeb_status_t qrm_first_call(void) { return ZEB_STS_OK; }
zeb_status_t qrm_startup(void) { return ZEB_STS_OK; }
zeb_status_t qrm_declare_query_handler(qrm_dsp_code_t, qrm_query_handler_rtn_t,
                                       qrm_cnvrt_msg_from_v2_rtn_t)
{
    return ZEB_STS_OK;
}
zeb_status_t qrm_dcl_query_context(qrm_qcr_t **pctx, qrm_effort_class_t, qrm_dsp_code_t,
                                   qrm_response_handler_rtn_t, uint32_t, uint32_t, uint32_t,
                                   qrm_cnvrt_msg_from_v2_rtn_t)
{
    if (pctx != nullptr)
        *pctx = nullptr;
    return QRM_STS_NORMAL;
}
zeb_status_t qrm_mdfy_query_context(qrm_qcr_t *, uint32_t) { return QRM_STS_NORMAL; }
zeb_status_t qrm_query(qrm_qcr_t *, ncf_ndb_t *const *, const void *, uint32_t, void *, ncf_fdb_t *,
                       const int32_t *, qrm_cnvrt_msg_to_v2_rtn_t)
{
    return QRM_STS_NORMAL;
}
zeb_status_t qrm_respond(const qrm_rsp_id_t *, const void *, uint32_t, const int32_t *,
                         qrm_cnvrt_msg_to_v2_rtn_t, void *)
{
    return ZEB_STS_FATAL(QRM_STS_NOSUCHQRY);
}
void qrm_dispatch_nio_read_pkt(ncf_ndb_t *, const void *, uint32_t) {}
int qrm_node_init(void) { return 1; }
int qrm_hdl_nodeunconfig(ncf_ndb_t *) { return 1; }
uint32_t qrm_dsp_to_sbs(uint32_t) { return 32; }
