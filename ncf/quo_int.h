/* Quorum's own records, the view message and the calls between its three
   files (quo.cpp: blocks, evaluation, NCF events, timer; quo_view.cpp: the
   view exchange; quo_show.cpp: display, dump, self-test).  Private to
   ncf/ and the quorum tests. */
#ifndef ZEB_NCF_QUO_INT_H
#define ZEB_NCF_QUO_INT_H

#include "ncf/quo.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "knl/knl_n2id.h"
#include "runtime/utl.h"

#include <cstddef>
#include <cstdint>

/* Record types of subsystem quo (120 x 18 + ordinal). */
enum quo_dtype_t : int32_t {
    quo_dt_eqs = 2161,       /* quo_qm_extended_qm_state_t */
    quo_dt_nss = 2162,       /* quo_node_status_t */
    quo_dt_role = 2163,      /* quo_qct_role_t */
    quo_dt_rqs = 2164,       /* quo_role_quorum_state_t */
    quo_dt_node_info = 2165, /* quo_node_info_t */
    quo_dt_counts = 2166,    /* quo_role_counts_t */
    quo_dt_qry_code = 2167,  /* quo_qry_code_t */
    quo_dt_qry_hdr = 2168,   /* quo_qry_hdr_t */
    quo_dt_qry_var = 2169,   /* quo_qry_var_t */
    quo_dt_qry = 2170,       /* quo_qry_t */
    quo_dt_mop = 2171,       /* quo_mop_t */
    quo_dt_pvw = 2172,       /* quo_pvw_t */
    quo_dt_qri = 2173,       /* quo_qri_t */
    quo_dt_fac_hist = 2174,  /* quo_fac_hist_t */
};

enum quo_qm_extended_qm_state_t : uint32_t {
    quo_eqs_not_qm = 0,
    quo_eqs_rogue_qm = 1,
    quo_eqs_official_qm = 2,
};

enum quo_node_status_t : uint32_t {
    quo_nss_configured = 0, /* configured, not linked */
    quo_nss_reachable = 1,  /* linked */
    quo_nss_quorate = 2,    /* linked, and quorate or uncertain in its view to us as its QM */
};

enum quo_qct_role_t : uint32_t {
    quo_qct_router = 0,
    quo_qct_backend = 1,
};

/* Kinds of view message. */
enum quo_qry_code_t : uint32_t {
    qcd_tr_view_of_bes_to_be0trqm = 0, /* router's view to its QM (a back end) */
    qcd_be_view_of_trs_to_tr0beqm = 1, /* back end's view to its QM (a router) */
    qcd_publish_view_of_trs_to_be = 2, /* router QM publishes to its back ends */
    qcd_publish_view_of_bes_to_tr = 3, /* back-end QM publishes to its routers */
};

struct quo_role_counts_t {
    uint32_t nr_quorate;
    uint32_t nr_reachable;
    uint32_t nr_configured;
};
static_assert(sizeof(quo_role_counts_t) == 12);

/* One node of a view: 92 bytes, our representation (little-endian). */
struct quo_node_info_t {
    knl_net_full_id_t node_id;
    uint16_t nr_fes_configured; /* 0 */
    uint16_t nr_fes_connected;  /* 0 */
    uint32_t node_status;       /* quo_node_status_t */
    uint32_t node_attr;         /* 0 */
};
static_assert(sizeof(quo_node_info_t) == 92);
static_assert(offsetof(quo_node_info_t, nr_fes_configured) == 80);
static_assert(offsetof(quo_node_info_t, nr_fes_connected) == 82);
static_assert(offsetof(quo_node_info_t, node_status) == 84);
static_assert(offsetof(quo_node_info_t, node_attr) == 88);

/* Header of the view message: 32 bytes. */
struct quo_qry_hdr_t {
    uint32_t qry_code; /* quo_qry_code_t */
    quo_role_counts_t colleagues;
    quo_role_counts_t partners; /* partners.nr_configured: the entries that follow */
    uint32_t sender_quorum_state; /* only bytes 28-29 count */
};
static_assert(sizeof(quo_qry_hdr_t) == 32);
static_assert(offsetof(quo_qry_hdr_t, colleagues) == 4);
static_assert(offsetof(quo_qry_hdr_t, partners) == 16);
static_assert(offsetof(quo_qry_hdr_t, partners.nr_configured) == 24);
static_assert(offsetof(quo_qry_hdr_t, sender_quorum_state) == 28);

#define QUO_MAX_ENTRIES 578u
#define QUO_HDR_LEN 32u
#define QUO_ENTRY_LEN 92u

/* The whole message as it is built (53208 bytes); only the header and the
   entries carried are sent. */
struct quo_qry_t {
    quo_qry_hdr_t hdr;
    quo_node_info_t partner_nodeinfo[QUO_MAX_ENTRIES];
};
static_assert(sizeof(quo_qry_t) == 53208);

/* History entry of a block. */
struct quo_fac_hist_t {
    uint32_t qh_time;  /* seconds since 1970 */
    uint32_t qh_state; /* quo_role_quorum_state_t */
};

/* The master's view: the last publication of the block's QM; its entries
   are child records of type quo_dt_node_info, in message order. */
struct quo_mop_t {
    ncf_ndb_t *p_ndb_my_partner_qm;
};

/* A partner's view held by a QM; entries as for quo_mop_t. */
struct quo_pvw_t {
    ncf_ndb_t *p_ndb_partner;
    quo_role_counts_t his_partners;
    uint32_t partner_quorum_state;
    zeb_bool_t hold_publish;
};

/* flag_bits */
#define QUO_QRI_GAIN_REPORT_DISABLED 0x1u

/* The quorum block of one own role in one facility, under the facility
   block.  Children: partner views, at most one master's view, history. */
struct quo_qri_t {
    quo_qct_role_t role;
    uint32_t flag_bits;
    quo_role_quorum_state_t quorum_state;
    quo_role_quorum_state_t prev_quorum_state;
    ncf_fdb_t *p_fdb_owner;
    ncf_ndb_t *p_ndb_my_partner_qm;
    quo_role_counts_t partners;
    quo_role_counts_t best_colleagues;
    ncf_ndb_t *p_ndb_last_qm_informed; /* stays NULL */
    uint32_t tr_seconds_since_quorate;
    zeb_bool_t quorum_master;
    quo_qm_extended_qm_state_t extended_qm_status;
    zeb_bool_t building_rogue_view;
    ncf_ndb_t *qm_p_ndb_best_partner;
    quo_role_counts_t qm_prv_partners;
    quo_role_counts_t qm_prv_best_colleagues;
    uint32_t qm_prv_partner_is_qrts;
    char quorum_state_text[80];
    utl_his_hdr_t q_his;
};

/* What quorum calls in the node network and the query manager.  The
   release build calls them directly; tests may replace them to record the
   reports and the messages sent. */
struct quo_peer_ops_t {
    zeb_status_t (*enable_router_quorum)(ncf_fdb_t *p_fdb);
    zeb_status_t (*disable_router_quorum)(ncf_fdb_t *p_fdb);
    zeb_status_t (*enable_be_quorum)(ncf_fdb_t *p_fdb);
    zeb_status_t (*disable_be_quorum)(ncf_fdb_t *p_fdb);
    zeb_status_t (*enable_master_tr)(ncf_fdb_t *p_fdb);
    zeb_status_t (*disable_master_tr)(ncf_fdb_t *p_fdb);
    zeb_status_t (*enable_master_be)(ncf_fdb_t *p_fdb);
    zeb_status_t (*disable_master_be)(ncf_fdb_t *p_fdb);
    zeb_status_t (*enable_backend_link)(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
    zeb_status_t (*disable_backend_link)(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
    zeb_status_t (*enable_router_link)(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
    zeb_status_t (*disable_router_link)(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
    zeb_status_t (*query)(qrm_qcr_t *ctx, ncf_ndb_t *const *nodes, const void *msg, uint32_t len,
                          void *usr_ctxt, ncf_fdb_t *p_fdb, const int32_t *p_dtype,
                          qrm_cnvrt_msg_to_v2_rtn_t to_v2);
};
extern const quo_peer_ops_t *quo_g_ops;
extern qrm_qcr_t *g_quo_qry_ctx;

/* Views that were refused (too short, unknown sender or role) since the
   start; for the tests and the dump. */
extern uint32_t quo_g_views_refused;

/* ---- blocks and evaluation (quo.cpp) ---- */
quo_qri_t *find_role_qri(ncf_fdb_t *p_fdb, quo_qct_role_t role);
quo_qri_t *find_other_qri(quo_qri_t *qri);
/* kind 0 configured, 1 current partners; freed with ncf_free_address_list
   (env_sbs_quo). */
void get_partner_participant_list(ncf_ndb_t ***list, quo_qri_t *qri, uint32_t kind);
ncf_ndb_t *get_p_ndb_my_partner_qm(quo_qri_t *qri);
ncf_ndb_t *get_p_ndb_lowest_cnf_partner(quo_qri_t *qri);
/* The own view: an array (RDM_MALLOC, env_sbs_quo) of one entry per
   configured partner; refreshes qri->partners. */
void get_my_view_of_partners(quo_qri_t *qri, quo_node_info_t **array, uint32_t *count);
quo_role_quorum_state_t evaluate_my_view(quo_qri_t *qri);
void act_if_change_of_quorum(quo_qri_t *qri, int must_send);
const char *node_name_of_id(const knl_net_full_id_t *id);
const char *fac_role_label(const quo_qri_t *qri);
/* The same node; an incomplete id takes the other one when that is complete. */
int quo_match_ids(knl_net_full_id_t *a, knl_net_full_id_t *b);
const char *quo_nss_name(uint32_t status);
const char *quo_eqs_name(uint32_t status);
/* 1 when the list (NULL-terminated) holds p_ndb. */
int quo_list_has(ncf_ndb_t *const *list, const ncf_ndb_t *p_ndb);

/* The 10-second tick (event QUO_EVT_10_SECOND_TIMER). */
void quo_hdl_10_second_timer(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- the view exchange (quo_view.cpp) ---- */
zeb_status_t quo_cb_qrm2quo_query_handler(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                          ncf_fdb_t *p_fdb, int32_t dtype);
void send_my_view_to_master_partner(quo_qri_t *qri, int to_rogue);
int get_new_quorum_master_view(quo_qri_t *qri, uint32_t *n);
void publish_quorum_masters_view(quo_qri_t *qri);
quo_pvw_t *find_a_partners_view(quo_qri_t *qri, const ncf_ndb_t *p_ndb);
void forget_a_partners_view(quo_qri_t *qri, const ncf_ndb_t *p_ndb);
quo_mop_t *find_master_view(quo_qri_t *qri);
void forget_old_master_view(quo_qri_t *qri);
int partner_says_i_am_his_qm(quo_pvw_t *pvw);
/* The rogue QM's subset of the current partners (NULL-terminated, freed
   with RDM_FREE under env_sbs_quo); returns 1 when every view is on hold. */
int get_partner_participant_subset(ncf_ndb_t ***list, quo_qri_t *qri);

#ifdef ZEB_FAULT_INJECTION
/* Tests: replace the calls into ncf and qrm (NULL restores them). */
void quo_test_set_ops(const quo_peer_ops_t *ops);
/* Tests: forget the size hints, counters and the first-call mark. */
void quo_test_reset(void);
#endif

#endif
