/* Node network: the node and facility database, configuration events and
   configuration queries.  (Owner: ncf_db.cpp, ncf_evt.cpp, ncf_qry.cpp;
   the link machine, start-up and facility negotiation implement the calls
   marked so below.)

   Inside the ACP only, the network configuration (subsystem ncf, 4) keeps
   one node block (ncf_ndb_t) per node it knows or may link to, the own
   node and link templates included; one facility block (ncf_fdb_t) per
   facility defined here; one node-in-facility block (ncf_fac_t) per pair
   of a node and a facility in which the node holds configured roles; and
   role control blocks (ncf_rcb_t) for negotiations in progress.  Every
   other subsystem names a facility by its facility block and a peer by its
   node block.

   All blocks are typed records of subsystem ncf, in-process only: they hold
   native pointers and are never copied to the wire or to disk as they
   stand.  Event and timer data that outlive a block carry a handle
   (ndb_sequence, fdb_id); the node block alone may travel by pointer in the
   configuration events, because its deletion is deferred over three passes
   of the event queue (ncf_delete_ndb) and every reader revalidates it with
   ncf_is_valid_ndb.

   Everything here runs in the ACP's event-loop thread and takes no locks. */
#ifndef ZEB_NCF_NCF_H
#define ZEB_NCF_NCF_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/err_sts.h"
#include "knl/knl_net.h"
#include "knl/knl_n2id.h"
#include "runtime/rdm.h"
#include "runtime/rdm_index.h"
#include "runtime/utl.h"
#include "runtime/ddc.h"

#include <cstddef>
#include <cstdint>

/* ---------------------------------------------------------------------
   Record types of subsystem ncf (120 x 4 + ordinal)
   --------------------------------------------------------------------- */
enum ncf_dtype_t : int32_t {
    ncf_dt_hdr = 481,          /* ncf_hdr_t: plain root (role-control root) */
    ncf_dt_ndb_hdr = 482,      /* ncf_ndb_hdr_t: node root */
    ncf_dt_fdb_hdr = 483,      /* ncf_fdb_hdr_t: facility root */
    ncf_dt_fac_hdr = 484,      /* ncf_fac_hdr_t: node-in-facility root */
    ncf_dt_adr = 485,          /* ncf_adr_t */
    ncf_dt_ndb = 497,          /* ncf_ndb_t */
    ncf_dt_ndb_record_time = 498, /* ncf_ndb_record_time */
    ncf_dt_fdb = 502,          /* ncf_fdb_t */
    ncf_dt_fac = 505,          /* ncf_fac_t */
    ncf_dt_trfac = 506,        /* ncf_trfac_t */
    ncf_dt_rcb = 509,          /* ncf_rcb_t */
    ncf_dt_fecfg = 551,        /* ncf_fecfg_t */
    ncf_dt_newtr = 552,        /* ncf_newtr_t */
    ncf_dt_fac_hist = 553,     /* ncf_fac_hist_t */
    ncf_dt_ev = 584,           /* ncf_ev_t */
};

/* Validity marks of the blocks (the type bytes and sizes the dumps and
   the validity test look for). */
#define NCF_NDB_SIZE 1124
#define NCF_NDB_TYPE 90
#define NCF_FDB_SIZE 1356
#define NCF_FDB_TYPE 91
#define NCF_FAC_SIZE 100
#define NCF_FAC_TYPE 92
#define NCF_RCB_SIZE 28
#define NCF_RCB_TYPE 96
/* Buffers of the connect-initiate and connect-confirm messages. */
#define NCF_CIMSG_BUFSIZE 172
#define NCF_CCMSG_BUFSIZE 176
/* Initial read buffer size of a node block. */
#define NCF_NDB_RBSZ_INIT 2048
/* Facility names hold at most 31 characters. */
#define NCF_FAC_NAME_SIZE 32
/* Buckets of the facility index. */
#define NCF_FDB_INDEX_BUCKETS 1024
/* Size of an NCF message of the fixed forms (the configuration dispatch's). */
#define NCF_MSG_SIZE 88

/* A node address: the layout of knl_net_full_id_t (80 bytes). */
typedef knl_net_full_id_t ncf_adr_t;
static_assert(sizeof(ncf_adr_t) == 80, "ncf_adr_t is 80 bytes");

/* ---------------------------------------------------------------------
   Bit sets and enumerations
   --------------------------------------------------------------------- */

/* ndb_reservation (ncf_ndb_reservation_bits_t). */
enum ncf_ndb_reservation_bits_t : uint32_t {
    ncf_ndb_rsv_rptloss = 0x1,
    ncf_ndb_rsv_rptgain = 0x2,
    ncf_ndb_rsv_rptrjct = 0x4,
    ncf_ndb_rsv_lwact = 0x8,
};

/* ndb_status: the link state (24 bits). */
enum ncf_ndb_status_bits_t : uint32_t {
    ncf_ndb_st_configured = 0x1,
    ncf_ndb_st_connecting = 0x2,
    ncf_ndb_st_connected = 0x4,
    ncf_ndb_st_initiator = 0x8,
    ncf_ndb_st_reading = 0x10,
    ncf_ndb_st_writing = 0x20,
    ncf_ndb_st_aborted = 0x40,
    ncf_ndb_st_blocked = 0x80,
    ncf_ndb_st_rdincmp = 0x100,
    ncf_ndb_st_rderror = 0x200,
    ncf_ndb_st_wrerror = 0x400,
    ncf_ndb_st_wbufalc = 0x800,
    ncf_ndb_st_wbufrdy = 0x1000,
    ncf_ndb_st_wbuftmo = 0x2000,
    ncf_ndb_st_clear = 0x4000,
    ncf_ndb_st_plost = 0x8000,
    ncf_ndb_st_khndl = 0x10000,
    ncf_ndb_st_chksum = 0x20000,
    ncf_ndb_st_template = 0x40000,
    ncf_ndb_st_fromtemplate = 0x80000,
    ncf_ndb_st_tunneler = 0x100000,
    ncf_ndb_st_fromtunnel = 0x200000,
    ncf_ndb_st_chksum_enable_ack_pend = 0x400000,
    ncf_ndb_st_chksum_disable_ack_pend = 0x800000,
};

/* ndb_attr (ncf_ndb_att_bits_t). */
enum ncf_ndb_att_bits_t : uint32_t {
    ncf_ndb_at_linkisolated = 0x1,
    ncf_ndb_at_isol_ebld = 0x2,
    ncf_ndb_at_isolated = 0x4,
    ncf_ndb_at_disabled = 0x8,
    ncf_ndb_at_bendian = 0x10,
};

enum ncf_ndb_link_protocol_t : uint32_t {
    ncf_none = 0,
    ncf_gza = 1,
    ncf_tcp = 2,
    ncf_local = 3,
    ncf_last_proto = 4,
};

enum ncf_ndb_adjacency_t : uint32_t {
    ncf_adj_noinit = 0,
    ncf_adj_self = 1,
    ncf_adj_neighbour = 2,
    ncf_adj_remote = 3,
};

enum ncf_ndb_arch_t : uint32_t {
    ncf_arch_zebv2 = 0,
    ncf_arch_moskel = 1,
    ncf_arch_tervin = 2,
    ncf_arch_i386 = 3,
    ncf_arch_dolomar = 4,
    ncf_arch_rs6000 = 5,
    ncf_arch_disused_mips = 6,
    ncf_arch_sparc = 7,
    ncf_arch_power_pc = 8,
    ncf_arch_68000 = 9,
    ncf_arch_mips = 10,
    ncf_arch_i370 = 11,
    ncf_arch_lendp = 12,
    ncf_arch_lenda = 13,
    ncf_arch_bendp = 14,
    ncf_arch_benda = 15,
    ncf_arch_error = 16,
    ncf_arch_unknown = 17,
};

/* Kind of a node name (ncf_get_name_type). */
enum ncf_name_t : uint32_t {
    ncf_type_unknown = 0,
    ncf_realname = 1,
    ncf_tunnelname = 2,
    ncf_gzapref = 3,
    ncf_tcppref = 4,
};

/* ndb_cn_ncf_connect_state. */
enum ncf_connect_state_t : uint32_t {
    ncf_no_connection = 0,
    ncf_conn_init = 1,
    ncf_isend = 2,
    ncf_irecv = 3,
    ncf_acc_init = 4,
    ncf_arecv = 5,
    ncf_asend = 6,
    ncf_connected = 7,
};

/* ndb_lw_check_actn. */
enum ncf_action_status_t : uint32_t {
    ncf_c_none = 0,
    ncf_noaction = 1,
    ncf_set_timer = 2,
    ncf_sent_query = 3,
    ncf_advance_timer = 4,
};

/* ndb_lw_rsp_actn. */
enum ncf_rsp_action_t : uint32_t {
    ncf_r_none = 0,
    ncf__r_noaction = 1,
    ncf_r_set_timer = 2,
    ncf_r_isolate = 3,
};

/* fdb_status (ncf_fdb_status_t). */
enum ncf_fdb_status_t : uint32_t {
    ncf_fdb_st_initial = 0x1,
    ncf_fdb_st_spare = 0x2,
    ncf_fdb_st_curzeb = 0x4,
    ncf_fdb_st_qm_tr = 0x8,   /* own node is facility master router */
    ncf_fdb_st_qm_be = 0x10,  /* own node is back-end quorum master */
    ncf_fdb_st_started = 0x20,
    ncf_fdb_st_markdel = 0x40,
};

/* fdb_attr and fac_attr (ncf_fdb_attr_t): the own node's view of the
   facility; bits 13 to 32 unused. */
enum ncf_fdb_attr_t : uint32_t {
    ncf_fdb_at_is_fe = 0x1,
    ncf_fdb_at_is_zeb = 0x2,      /* own node is router */
    ncf_fdb_at_is_be = 0x4,
    ncf_fdb_at_fe_call_out = 0x8,
    ncf_fdb_at_tr_call_out = 0x10,
    ncf_fdb_at_be_call_out = 0x20,
    ncf_fdb_at_jou_enable = 0x40,
    ncf_fdb_at_no_currou = 0x80,
    ncf_fdb_at_feshare = 0x100,   /* front-end load balancing */
    ncf_fdb_at_qrt_chk = 0x200,
    ncf_fdb_at_fac_sorted = 0x400,
    ncf_fdb_at_reply_enabled = 0x800,
};

/* fdb_state (ncf_fdb_state_t). */
enum ncf_fdb_state_t : uint32_t {
    ncf_fdb_state_delpend = 0x1, /* deletion pending */
    ncf_fdb_state_tr_qrt = 0x2,  /* router quorum held */
    ncf_fdb_state_be_qrt = 0x4,  /* back-end quorum held */
};

/* fdb_trsrch: state of the router search (front-end side). */
enum ncf_fdb_trsrch_t : uint32_t {
    ncf_unused = 0,
    ncf_waiting = 1,
    ncf_cncting = 2,
    ncf_asking = 3,
    ncf_abort = 4,
    ncf_current = 5,
};

/* fac_fe, fac_tr, fac_be (ncf_role_t). */
enum ncf_role_t : uint32_t {
    ncf_rol_cfg = 0x1,      /* configured */
    ncf_rol_cur = 0x2,      /* current */
    ncf_rol_quorum = 0x4,   /* role holds quorum */
    ncf_rol_qmaster = 0x8,  /* quorum master */
    ncf_rol_maydel = 0x10,
    ncf_rol_mrkdel = 0x20,  /* marked for deletion */
};

/* fac_status_bits. */
enum ncf_fac_status_bits_t : uint32_t {
    ncf_fac_st_init_compl = 0x1,
};

/* fac_event_bits: which gains and losses have been reported for the pair;
   bits 14 to 31 spare. */
enum ncf_fac_event_bits_t : uint32_t {
    ncf_fev_zeb_fe_loss = 0x1,
    ncf_fev_zeb_be_loss = 0x2,
    ncf_fev_zeb_fe_gain = 0x4,
    ncf_fev_zeb_be_gain = 0x8,
    ncf_fev_zeb_fqm_loss = 0x10,
    ncf_fev_zeb_fqm_gain = 0x20,
    ncf_fev_fe_zeb_loss = 0x40,
    ncf_fev_fe_zeb_nocur = 0x80,
    ncf_fev_fe_zeb_gain = 0x100,
    ncf_fev_be_zeb_loss = 0x200,
    ncf_fev_be_zeb_gain = 0x400,
    ncf_fev_be_fqm_gain = 0x800,
    ncf_fev_fqm_zeb_loss = 0x1000,
    ncf_fev_delete_loss = 0x2000,
};

/* fac_reasons (ncf_fac_reason_t): which kind of link the pair needs. */
enum ncf_fac_reason_t : uint32_t {
    ncf_rsn_fetrlnk = 0x1, /* own FE to its router */
    ncf_rsn_trfelnk = 0x2, /* own router to an FE */
    ncf_rsn_trbelnk = 0x4, /* own router to a back end */
    ncf_rsn_betrlnk = 0x8, /* own back end to a router */
};

/* rcb_reason_bits. */
enum ncf_rcb_reason_bits_t : uint32_t {
    ncf_rcb_link = 0x1,
    ncf_rcb_curzeb = 0x2,
    ncf_rcb_be_zeb = 0x4,
    ncf_rcb_norep = 0x8,
    ncf_rcb_facupd = 0x10,
    ncf_rcb_mrkdel = 0x20,
    ncf_rcb_init = 0x40,
};

/* History entries of a node-in-facility block. */
enum ncf_msg_event_t : uint32_t {
    ncf_k_tr_qtr_msg = 0,
};

/* Role bits of facility definitions (ncf_add_facility, ncf_add_node_to_facility,
   ncf_get_next_ndb). */
#define NCF_ROLE_FE 0x1u
#define NCF_ROLE_TR 0x2u
#define NCF_ROLE_BE 0x4u

/* Role kinds of the address lists. */
#define NCF_KIND_CONFIGURED 0u
#define NCF_KIND_CONNECTED 1u
#define NCF_KIND_QUORATE 2u

/* Selection flags of the address lists. */
#define NCF_SEL_FE_ROUTERS 0x01u   /* own FE: its routers */
#define NCF_SEL_BE_ROUTERS 0x02u   /* own back end: its routers */
#define NCF_SEL_TR_FES 0x04u       /* own router: its FEs */
#define NCF_SEL_TR_BES 0x08u       /* own router: its back ends */
#define NCF_SEL_FE_CURRENT 0x10u   /* own FE: its current router */
#define NCF_SEL_MASTER 0x20u       /* the quorum master of the other side */
#define NCF_SEL_SELF 0x40u         /* the own node whatever its roles */

/* ---------------------------------------------------------------------
   Configuration events (subsystem 4)
   --------------------------------------------------------------------- */
enum ncf_ev_t : uint32_t {
    ncf_ev_link_loss = 0,
    ncf_ev_link_gain = 1,
    ncf_ev_facility_up = 2,
    ncf_ev_facility_down = 3,
    ncf_ev_facility_init = 4,
    ncf_ev_facility_dcl = 5,
    ncf_ev_facility_del = 6,
    ncf_ev_zeb_fe_loss = 7,
    ncf_ev_zeb_be_loss = 8,
    ncf_ev_zeb_fe_gain = 9,
    ncf_ev_zeb_be_gain = 10,
    ncf_ev_zeb_fqm_loss = 11,
    ncf_ev_zeb_fqm_gain = 12,
    ncf_ev_fe_zeb_loss = 13,
    ncf_ev_fe_zeb_nocur = 14,
    ncf_ev_fe_zeb_gain = 15,
    ncf_ev_be_zeb_loss = 16,
    ncf_ev_be_zeb_gain = 17,
    ncf_ev_be_fqm_gain = 18,
    ncf_ev_fqm_zeb_loss = 19,
    ncf_ev_fqm_enable = 20,
    ncf_ev_fqm_disable = 21,
    ncf_ev_link_config = 22,
    ncf_ev_link_uncnfg = 23,
    ncf_ev_link_clear = 24,
    ncf_ev_rou_quo_gain = 25,
    ncf_ev_rou_quo_loss = 26,
    ncf_ev_be_quo_gain = 27,
    ncf_ev_be_quo_loss = 28,
    ncf_ev_mod_add_fe = 29,
    ncf_ev_mod_add_tr = 30,
    ncf_ev_mod_add_be = 31,
    ncf_ev_mod_del_fe = 32,
    ncf_ev_mod_del_tr = 33,
    ncf_ev_mod_del_be = 34,
    ncf_ev_reconnect_tmo = 35,
    ncf_ev_connect_pend = 36,
    ncf_ev_add_fac_counters = 37,
    ncf_ev_restart_net = 38,
    ncf_ev_connect = 39,
    ncf_ev_accept = 40,
    ncf_ev_close_link = 41,
    ncf_ev_delete_obj = 42,
    ncf_ev_remove_link = 43,
    ncf_ev_break_link = 44,
    ncf_ev_set_del = 45,
    ncf_ev_schedule_reevaluation = 46,
    ncf_ev_check_link_state = 47,
    ncf_ev_connect2 = 48,
    ncf_ev_accept2 = 49,
    ncf_ev_connect3 = 50,
    ncf_ev_accept3 = 51,
    ncf_ev_fe_role_down = 52,
    ncf_ev_tr_role_down = 53,
    ncf_ev_be_role_down = 54,
    ncf_ev_connect_tmo = 55,
    ncf_ev_connect_restart = 56,
    ncf_ev_badtun = 57,
    ncf_ev_new_tr = 58,
    ncf_ev_new_tr_next_fe = 59,
    ncf_ev_delete_ndb = 60,
    ncf_ev_detect_problems = 61,
    ncf_ev_accept_failed = 62,
    ncf_ev_none = 63,
    ncf_ev_rqif_gcs_timeout = 64,
};
#define NCF_EV_COUNT 65u
/* Names of the events ("ncf_ev_link_loss", ...), indexed by code. */
extern const char *const ncf_ev_names[NCF_EV_COUNT];

/* ---------------------------------------------------------------------
   Records
   --------------------------------------------------------------------- */
struct ncf_ndb_t;
struct ncf_fdb_t;
struct ncf_fac_t;
struct ncf_rcb_t;

/* Data of the configuration events 0 to 34 (and of 52 to 54): the node
   concerned (the own node for the facility events 2, 3, 6, 20, 21, 25 to
   28) and the facility (NULL for the link events 0, 1, 23, 24).  Copied
   into the event queue; a listener that may run after a deletion
   revalidates p_ndb with ncf_is_valid_ndb and p_fdb with ncf_recheck_fdb. */
struct ncf_event_data_t {
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
};

/* Roots.  ncf_hdr_t is a plain root (the role-control root is one). */
struct ncf_hdr_t {
    uint32_t hdr_unused;
};
struct ncf_ndb_hdr_t {
    ncf_ndb_t *hdr_next;
};
struct ncf_fdb_hdr_t {
    ncf_fdb_t *hdr_next;
    rdm_index_t *hdr_fdb_index; /* facility blocks by fdb_id */
};
struct ncf_fac_hdr_t {
    ncf_fac_t *hdr_next;
};

/* The table of roots, made by ncf_db_create_roots at the ACP's start-up. */
struct ncf_roots_t {
    ncf_ndb_hdr_t *ndb_root;
    ncf_fdb_hdr_t *fdb_root;
    ncf_fac_hdr_t *fac_root;
    ncf_hdr_t *spare_root;
    ncf_hdr_t *rcb_root;
};

/* One connect time of the automatic isolation's list. */
struct ncf_ndb_record_time {
    uint32_t connect_time;
    ncf_ndb_record_time *next;
};

/* The counters of a node block, in their order (X(kind, name); kinds: U
   unsigned 32, S signed 32, T time (seconds since 1970), C pointer to a
   text, E the connect state).  Each is bumped by the subsystem its name
   names. */
#define NCF_NDB_SBS_COUNTERS(X, pfx)                                           \
    X(U, pfx##fct) X(U, pfx##fct_kbytes) X(U, pfx##fct_bytes)                  \
    X(U, pfx##jam) X(U, pfx##jam_kbytes) X(U, pfx##jam_bytes)                  \
    X(U, pfx##ncf) X(U, pfx##ncf_kbytes) X(U, pfx##ncf_bytes)                  \
    X(U, pfx##quo) X(U, pfx##quo_kbytes) X(U, pfx##quo_bytes)                  \
    X(U, pfx##rsc) X(U, pfx##rsc_kbytes) X(U, pfx##rsc_bytes)                  \
    X(U, pfx##brm) X(U, pfx##brm_kbytes) X(U, pfx##brm_bytes)                  \
    X(U, pfx##crm) X(U, pfx##crm_kbytes) X(U, pfx##crm_bytes)

#define NCF_NDB_COUNTERS(X)                                                     \
    X(U, ndb_cn_checksum_ena) X(U, ndb_cn_checksum_dis)                         \
    X(U, ndb_cn_time_write_start) X(U, ndb_cn_time_write_end)                   \
    X(U, ndb_cn_nio_msgs_sent) X(U, ndb_cn_nio_tmo_sends)                       \
    X(U, ndb_cn_nio_msgs_rcvd) X(U, ndb_cn_nio_pckts_sent)                      \
    X(U, ndb_cn_nio_pckts_rcvd) X(U, ndb_cn_nio_bytes_sent)                     \
    X(U, ndb_cn_nio_bytes_rcvd) X(U, ndb_cn_nio_writes_active)                  \
    X(U, ndb_cn_nio_reads_active) X(U, ndb_cn_nio_bufovf)                       \
    X(U, ndb_cn_nio_seqerr) X(U, ndb_cn_nio_rdincmp) X(U, ndb_cn_nio_rderror)   \
    X(U, ndb_cn_nio_wrerror) X(U, ndb_cn_nio_lrcerror) X(U, ndb_cn_nio_reading) \
    X(U, ndb_cn_nio_writing) X(U, ndb_cn_nio_waiting) X(U, ndb_cn_nio_xbufs)    \
    X(U, ndb_cn_nio_max_wait_xbufs) X(U, ndb_cn_nio_recv2short)                 \
    X(U, ndb_cn_nio_recv2shortbytes) X(U, ndb_cn_nio_recv2long)                 \
    X(U, ndb_cn_nio_recv2longbytes) X(U, ndb_cn_nio_lrcheader)                  \
    X(U, ndb_cn_nio_lrctrailer) X(U, ndb_cn_nio_lrcundone)                      \
    X(U, ndb_cn_nio_send_kbytes) X(U, ndb_cn_nio_send_bytes)                    \
    NCF_NDB_SBS_COUNTERS(X, ndb_cn_nio_send_)                                   \
    X(U, ndb_nio_kbytes_unsent_max) X(U, ndb_cn_nio_msgs_done)                  \
    X(U, ndb_cn_nio_pckts_done) X(U, ndb_cn_nio_done_kbytes)                    \
    X(U, ndb_cn_nio_done_bytes)                                                 \
    NCF_NDB_SBS_COUNTERS(X, ndb_cn_nio_done_)                                   \
    X(U, ndb_cn_ncf_scheduled) X(U, ndb_cn_ncf_initiated)                       \
    X(U, ndb_cn_ncf_confirmed) X(U, ndb_cn_ncf_accepted)                        \
    X(U, ndb_cn_ncf_aborted) X(U, ndb_cn_ncf_rejectee)                          \
    X(U, ndb_cn_ncf_link_loss) X(U, ndb_cn_ncf_link_gain)                       \
    X(U, ndb_cn_ncf_ipt_msgs_sent) X(U, ndb_cn_ncf_ipt_msgs_rcvd)               \
    X(U, ndb_cn_ncf_queries_sent) X(U, ndb_cn_ncf_responses_rcvd)               \
    X(U, ndb_cn_ncf_queries_rcvd) X(U, ndb_cn_ncf_responses_sent)               \
    X(U, ndb_cn_ncf_pathlost) X(U, ndb_cn_ncf_thirdparty)                       \
    X(U, ndb_cn_ncf_disconnect) X(U, ndb_cn_ncf_linkexit)                       \
    X(U, ndb_cn_ncf_timeout) X(U, ndb_cn_ncf_protocol)                          \
    X(U, ndb_cn_ncf_isolates) X(U, ndb_cn_ncf_not_isolates)                     \
    X(U, ndb_cn_ncf_connect_timeouts) X(U, ndb_cn_ncf_connect_restarts)         \
    X(U, ndb_cn_ncf_accept_timeouts) X(U, ndb_cn_ncf_connect_late_fail)         \
    X(U, ndb_cn_ncf_connect_late_success)                                       \
    X(S, ndb_cn_ncf_failcode) X(T, ndb_ncf_failcode_ts)                         \
    X(C, ndb_cn_ncf_failtext) X(S, ndb_cn_ncf_removes)                          \
    X(E, ndb_cn_ncf_connect_state) X(U, ndb_cn_ncf_connect_state_mon)           \
    X(U, ndb_cn_ncf_transport_fover) X(U, ndb_cn_ncf_addr_fover)                \
    X(U, ndb_cn_ncf_lcl_id_err)                                                 \
    X(U, ndb_cn_qrm_req_link_queue) X(U, ndb_cn_qrm_rsp_link_queue)             \
    X(U, ndb_cn_lck_req_in_link) X(U, ndb_cn_lck_req_out_link)                  \
    X(U, ndb_cn_lck_grants_link)                                                \
    X(U, ndb_cn_fct_credit_used) X(U, ndb_cn_fct_credit_rcvd)                   \
    X(U, ndb_cn_fct_credit_wait_secs) X(U, ndb_cn_fct_credit_reqs_rcvd)         \
    X(U, ndb_cn_fct_credit_grants_rcvd) X(U, ndb_cn_fct_credit_reqs_sent)       \
    X(U, ndb_cn_fct_credit_grants_sent)                                         \
    X(U, ndb_cn_nio_stall_1_sec) X(U, ndb_cn_nio_stall_3_sec)                   \
    X(U, ndb_cn_nio_stall_10_sec) X(U, ndb_cn_nio_stall_30_sec)                 \
    X(U, ndb_cn_nio_tot_stall) X(U, ndb_cn_nio_tot_stall_sec)                   \
    X(U, ndb_cn_link_cnv_v3_to_v2) X(U, ndb_cn_link_cnv_v2_to_v3)               \
    X(U, ndb_cn_count_links)                                                    \
    X(U, ndb_cn_bm_transit_lost) X(U, ndb_cn_bm_transit_delivered)              \
    X(U, ndb_cn_bm_qry_rcv_cnt) X(U, ndb_cn_bm_qry_rcv_kbytes)                  \
    X(U, ndb_cn_bm_qry_rcv_bytes) X(U, ndb_cn_bm_qry_rcv_err_cnt)               \
    X(U, ndb_cn_link_spare_3) X(U, ndb_cn_link_spare_4)                         \
    X(U, ndb_cn_link_spare_5)                                                   \
    X(U, ndb_cn_sysb_sts_chg_kb_sent) X(U, ndb_cn_sysb_sts_chg_b_sent)          \
    X(U, ndb_cn_sysb_sts_chg_pbs_sent) X(U, ndb_cn_sysb_sts_chg_kb_recd)        \
    X(U, ndb_cn_sysb_sts_chg_b_recd) X(U, ndb_cn_sysb_sts_chg_pbs_recd)         \
    X(U, ndb_cn_sysb_gather_kb_sent) X(U, ndb_cn_sysb_gather_b_sent)            \
    X(U, ndb_cn_sysb_gather_pbs_sent) X(U, ndb_cn_sysb_gather_kb_recd)          \
    X(U, ndb_cn_sysb_gather_b_recd) X(U, ndb_cn_sysb_gather_pbs_recd)

/* C types of the counter kinds. */
#define NCF__CTYPE_U uint32_t
#define NCF__CTYPE_S int32_t
#define NCF__CTYPE_T uint32_t
#define NCF__CTYPE_C const char *
#define NCF__CTYPE_E ncf_connect_state_t
#define NCF__CTYPE_P ncf_ndb_t *
#define NCF__COUNTER_FIELD(kind, name) NCF__CTYPE_##kind name;

/* The node block.  Fields in their documented order; "time" fields are
   seconds since 1970.  Valid while ndb_size is NCF_NDB_SIZE, ndb_type
   NCF_NDB_TYPE and the two names and two message buffers are set
   (ncf_is_valid_ndb). */
struct ncf_ndb_t {
    ncf_ndb_t *ndb_next;              /* next node block in the chain */
    uint16_t ndb_size;                /* NCF_NDB_SIZE; deletion countdown 3, 2, 1, 0 */
    uint8_t ndb_type;                 /* NCF_NDB_TYPE */
    uint32_t ndb_reservation;         /* ncf_ndb_reservation_bits_t */
    char *ndb_name;                   /* as configured (prefix, template) */
    char *ndb_realname;               /* without the transport prefix */
    uint32_t ndb_status;              /* ncf_ndb_status_bits_t */
    uint32_t ndb_attr;                /* ncf_ndb_att_bits_t */
    ncf_ndb_link_protocol_t ndb_link_protocol;
    uint32_t ndb_link_protocol_mon;
    ncf_ndb_adjacency_t ndb_adjacency;
    uint32_t ndb_reasons;             /* node-in-facility blocks needing the link */
    uint32_t ndb_credit;
    uint32_t ndb_cdt_out;
    uint16_t ndb_faccnt;              /* facilities whose configuration uses the link */
    uint32_t ndb_latency;
    void *ndb_rbuf;                   /* link I/O: read buffer */
    uint32_t ndb_rtid;
    void *ndb_xbuf;                   /* link I/O: write buffers */
    uint32_t ndb_xtid;                /* transmit timer */
    uint32_t ndb_btid;
    uint32_t ndb_rbsz;
    uint32_t ndb_xbsz;
    uint16_t ndb_rcnt;
    uint16_t ndb_xcnt;
    uint16_t ndb_pxct;
    uint16_t ndb_txct;
    uint32_t ndb_vers;                /* peer's protocol version */
    uint16_t ndb_rmem;
    uint32_t ndb_htid;                /* link-watch check timer */
    int32_t ndb_reason;               /* reason of the last link removal */
    uint32_t ndb_id;
    uint8_t *ndb_cimsg;               /* NCF_CIMSG_BUFSIZE bytes */
    uint32_t ndb_cimsg_len;
    uint8_t *ndb_ccmsg;               /* NCF_CCMSG_BUFSIZE bytes */
    uint32_t ndb_ccmsg_len;
    uint32_t ndb_lw_inact;            /* link-watch inactivity period, seconds */
    uint32_t ndb_lwtimr;
    uint32_t ndb_lwqtmo;
    uint32_t ndb_lw_ts;
    uint32_t ndb_lw_trips;
    uint32_t ndb_lw_trips_ms;
    uint32_t ndb_lw_trips_ms_max;
    uint32_t ndb_lw_check_ts;         /* time */
    ncf_action_status_t ndb_lw_check_actn;
    zeb_status_t ndb_lw_check_qsts;
    uint32_t ndb_lw_check_qsts_err;
    uint32_t ndb_lw_rsp_ts;           /* time */
    ncf_rsp_action_t ndb_lw_rsp_actn;
    int32_t ndb_lw_rsp_insts;
    uint32_t ndb_lw_msgs_done;
    uint32_t ndb_connect_tid;         /* 0 = none */
    uint32_t ndb_accept_tid;          /* 0 = none */
    ncf_name_t ndb_name_type;
    uint32_t ndb_ip_addr_index;
    zeb_bool_t ndb_fault_injection;
    NCF_NDB_COUNTERS(NCF__COUNTER_FIELD)
    ncf_ndb_arch_t ndb_arch;
    int32_t ndb_arch_mon;
    ncf_adr_t ndb_store_only;         /* storage of the current id */
    ncf_adr_t *ndb_idp;               /* current id; points to ndb_store_only */
    uint32_t ndb_sequence;            /* creation sequence number: the block's handle */
    ncf_adr_t ndb_id_remote;          /* id the peer reported for itself */
    ncf_adr_t ndb_id_create;          /* id resolved from the name at creation */
    knl_net_handle_t ndb_knlhdl;
    uint32_t ndb_auto_isolate_counter;
    uint32_t ndb_auto_isolate_timer;
    ncf_ndb_record_time *ndb_auto_isolate_timer_list_head;
    uint32_t ndb_cn_link_auto_isolated;
};

/* Counters of a facility block for each of the ten flow directions. */
#define NCF_FDB_FCT_DIR(X, d)                                                   \
    X(U, fdb_cn_fct_##d##_credit_used) X(U, fdb_cn_fct_##d##_credit_rcvd)       \
    X(S, fdb_cn_fct_##d##_credit_avl) X(U, fdb_cn_fct_##d##_wait_secs)          \
    X(U, fdb_cn_fct_##d##_reqs_sent) X(U, fdb_cn_fct_##d##_grants_sent)         \
    X(U, fdb_cn_fct_##d##_reqs_rcvd) X(U, fdb_cn_fct_##d##_grants_rcvd)
#define NCF_FDB_DTX_OP(X, o)                                                    \
    X(U, fdb_cn_dtx_##o##_tkj_enq) X(U, fdb_cn_dtx_##o##_tkj_voted)             \
    X(U, fdb_cn_dtx_##o##_tkj_commit) X(U, fdb_cn_dtx_##o##_tkj_abort)          \
    X(U, fdb_cn_dtx_##o##_tkj_done) X(U, fdb_cn_dtx_##o##_tkj_other)            \
    X(U, fdb_cn_dtx_##o##_prepared) X(U, fdb_cn_dtx_##o##_committed)            \
    X(U, fdb_cn_dtx_##o##_aborted) X(U, fdb_cn_dtx_##o##_unknown)               \
    X(U, fdb_cn_dtx_##o##_other) X(U, fdb_cn_dtx_##o##_error)

#define NCF_FDB_COUNTERS(X)                                                     \
    X(U, fdb_ga_api_waitq_bytes_srv) X(U, fdb_cn_api_waitq_bytes_srv_max)       \
    X(T, fdb_cn_api_waitq_bytes_srv_ts) X(U, fdb_ga_api_waitq_bytes_cli)        \
    X(U, fdb_cn_api_waitq_bytes_cli_max) X(T, fdb_cn_api_waitq_bytes_cli_ts)    \
    X(U, fdb_cn_asm_msgs_to_apps) X(U, fdb_cn_asm_msgs_from_apps)               \
    X(U, fdb_cn_bm_ncf_events_delivered) X(U, fdb_cn_bm_ncf_events_rcvd)        \
    X(U, fdb_cn_bm_transit_brd_delivered) X(U, fdb_cn_bm_transit_brd_lost)      \
    X(U, fdb_cn_bm_dest_brd_delivered) X(U, fdb_cn_bm_dest_brd_lost)            \
    X(U, fdb_cn_bm_qry_rcv_cnt) X(U, fdb_cn_bm_qry_rcv_kbytes)                  \
    X(U, fdb_cn_bm_qry_rcv_bytes) X(U, fdb_cn_bm_qry_rcv_err_cnt)               \
    X(U, fdb_cn_crm_ncf_events_rcvd)                                            \
    X(U, fdb_cn_crmfe_tx_rq_starts) X(U, fdb_cn_crmfe_tx_rq_enqs)               \
    X(U, fdb_cn_crmfe_tx_rq_prepares) X(U, fdb_cn_crmfe_tx_rq_commits)          \
    X(U, fdb_cn_crmfe_tx_rq_aborts) X(U, fdb_cn_crmfe_tx_prepares)              \
    X(U, fdb_cn_crmfe_tx_accepts) X(U, fdb_cn_crmfe_tx_rejects)                 \
    X(U, fdb_cn_crmfe_tx_replays)                                               \
    X(U, fdb_cn_crmrt_tx_rq_starts) X(U, fdb_cn_crmrt_tx_rq_enqs)               \
    X(U, fdb_cn_crmrt_tx_rq_prepares) X(U, fdb_cn_crmrt_tx_rq_commits)          \
    X(U, fdb_cn_crmrt_tx_rq_aborts) X(U, fdb_cn_crmrt_tx_accepts)               \
    X(U, fdb_cn_crmrt_tx_rejects)                                               \
    X(U, fdb_cn_crmbe_tx_rq_starts) X(U, fdb_cn_crmbe_tx_rq_enqs)               \
    X(U, fdb_cn_crmbe_tx_rq_commits) X(U, fdb_cn_crmbe_tx_rq_aborts)            \
    X(U, fdb_cn_crmbe_tx_zeb_forgets) X(U, fdb_cn_crmbe_tx_accepts)             \
    X(U, fdb_cn_crmbe_tx_indep_accepts) X(U, fdb_cn_crmbe_tx_rejects)           \
    X(U, fdb_cn_crmbe_crps_requested)                                           \
    X(U, fdb_cn_rsc_gettxdst_calls) X(U, fdb_cn_rsc_gettxdst_success)           \
    X(U, fdb_cn_rsc_gettxdst_key_failure) X(U, fdb_cn_rsc_gettxdst_unknown_arch) \
    X(U, fdb_cn_rsc_getevtdst_calls) X(U, fdb_cn_rsc_getevtdst_unknown_type_cnt) \
    X(U, fdb_cn_rsc_getevtdst_unknown_type_last)                                \
    X(U, fdb_cn_rsc_getevtdst_success) X(U, fdb_cn_rsc_getevtdst_nodst)         \
    X(U, fdb_cn_rsc_gettxsrv_calls) X(U, fdb_cn_rsc_gettxsrv_success)           \
    X(U, fdb_cn_rsc_getevtrcv_calls) X(U, fdb_cn_rsc_getevtrcv_success)         \
    X(U, fdb_cn_rsc_getevtrcv_unknown_type_cnt)                                 \
    X(U, fdb_cn_rsc_getevtrcv_unknown_type_last)                                \
    X(U, fdb_cn_rsc_fe_nodes) X(U, fdb_cn_rsc_be_nodes)                         \
    X(U, fdb_cn_rsc_tr_server_classes) X(U, fdb_cn_rsc_be_server_classes)       \
    X(U, fdb_cn_rsc_server_chans) X(U, fdb_cn_rsc_requester_chans)              \
    X(U, fdb_cn_rsc_pjr_jnl_read) X(U, fdb_cn_rsc_pjr_jnl_purge)                \
    X(U, fdb_cn_rsc_pjr_add) X(U, fdb_cn_rsc_pjr_del)                           \
    X(U, fdb_cn_rsc_prt_res_cmds_recv) X(U, fdb_cn_rsc_prt_res_cmds_acc)        \
    X(U, fdb_cn_rsc_prt_susp_cmds_recv) X(U, fdb_cn_rsc_prt_susp_cmds_acc)      \
    X(U, fdb_cn_rsc_prt_susp_cmds_tmo) X(U, fdb_cn_rsc_prt_susp_cmds_can)       \
    X(U, fdb_cn_rsc_prt_susp_cmds_comp) X(U, fdb_cn_rsc_prt_suspended)          \
    X(U, fdb_cn_rsc_prt_resumed)                                                \
    X(U, fdb_cn_ncf_tr_fe_loss) X(U, fdb_cn_ncf_tr_be_loss)                     \
    X(U, fdb_cn_ncf_tr_fe_gain) X(U, fdb_cn_ncf_tr_be_gain)                     \
    X(U, fdb_cn_ncf_tr_fqm_loss) X(U, fdb_cn_ncf_fe_tr_loss)                    \
    X(U, fdb_cn_ncf_fe_tr_nocur) X(U, fdb_cn_ncf_fe_tr_gain)                    \
    X(U, fdb_cn_ncf_be_tr_loss) X(U, fdb_cn_ncf_be_tr_gain)                     \
    X(U, fdb_cn_ncf_fqm_tr_loss)                                                \
    X(U, fdb_cn_qrm_req_fac_queue) X(U, fdb_cn_qrm_rsp_fac_queue)               \
    X(U, fdb_cn_qrm_send) X(U, fdb_cn_qrm_send_kbytes) X(U, fdb_cn_qrm_send_bytes) \
    X(U, fdb_cn_qrm_send_fct) X(U, fdb_cn_qrm_send_fct_kbytes) X(U, fdb_cn_qrm_send_fct_bytes) \
    X(U, fdb_cn_qrm_send_jam) X(U, fdb_cn_qrm_send_jam_kbytes) X(U, fdb_cn_qrm_send_jam_bytes) \
    X(U, fdb_cn_qrm_send_ncf) X(U, fdb_cn_qrm_send_ncf_kbytes) X(U, fdb_cn_qrm_send_ncf_bytes) \
    X(U, fdb_cn_qrm_send_quo) X(U, fdb_cn_qrm_send_quo_kbytes) X(U, fdb_cn_qrm_send_quo_bytes) \
    X(U, fdb_cn_qrm_send_rsc) X(U, fdb_cn_qrm_send_rsc_kbytes) X(U, fdb_cn_qrm_send_rsc_bytes) \
    X(U, fdb_cn_qrm_send_brm) X(U, fdb_cn_qrm_send_brm_kbytes) X(U, fdb_cn_qrm_send_brm_bytes) \
    X(U, fdb_cn_qrm_send_crm) X(U, fdb_cn_qrm_send_crm_kbytes) X(U, fdb_cn_qrm_send_crm_bytes) \
    X(U, fdb_cn_quo_tr_negos) X(U, fdb_cn_quo_be_negos) X(U, fdb_cn_quo_roles)  \
    X(U, fdb_cn_quo_cfg_rejects) X(U, fdb_cn_quo_atr_rejects)                   \
    X(U, fdb_cn_quo_viw_rejects) X(U, fdb_cn_quo_rjct_from)                     \
    X(U, fdb_cn_quo_tr_bes_cnf) X(U, fdb_cn_quo_tr_bes_rch) X(U, fdb_cn_quo_tr_bes_qrt) \
    X(U, fdb_cn_quo_tr_trs_cnf) X(U, fdb_cn_quo_tr_trs_rch) X(U, fdb_cn_quo_tr_trs_qrt) \
    X(U, fdb_cn_quo_be_bes_cnf) X(U, fdb_cn_quo_be_bes_rch) X(U, fdb_cn_quo_be_bes_qrt) \
    X(U, fdb_cn_quo_be_trs_cnf) X(U, fdb_cn_quo_be_trs_rch) X(U, fdb_cn_quo_be_trs_qrt) \
    X(U, fdb_cn_quo_tr_mdps) X(U, fdb_cn_quo_be_mdps)                           \
    X(U, fdb_cn_quo_tr_dmrs) X(U, fdb_cn_quo_be_dmrs)                           \
    X(U, fdb_cn_quo_tr_state) X(U, fdb_cn_quo_be_state)                         \
    X(U, fdb_cn_lck_holder) X(U, fdb_cn_lck_quelen)                             \
    NCF_FDB_FCT_DIR(X, fe_to_tr) NCF_FDB_FCT_DIR(X, tr_to_fe)                   \
    NCF_FDB_FCT_DIR(X, be_to_tr) NCF_FDB_FCT_DIR(X, tr_to_be)                   \
    NCF_FDB_FCT_DIR(X, brd_fe_to_tr) NCF_FDB_FCT_DIR(X, brd_tr_to_fe)           \
    NCF_FDB_FCT_DIR(X, brd_be_to_tr) NCF_FDB_FCT_DIR(X, brd_tr_to_be)           \
    NCF_FDB_FCT_DIR(X, brd_to_tr) NCF_FDB_FCT_DIR(X, brd_to_be)                 \
    X(U, fdb_cn_fct_nr_fac_link_blocks) X(U, fdb_cn_fct_nr_crd_req_q_entries)   \
    X(U, fdb_cn_fct_min_brd_out_rate)                                           \
    X(U, fdb_cn_ncf_fe_state) X(P, fdb_cn_ncf_fe_in_prog)                       \
    X(U, fdb_cn_ncf_fe_rjct_sts) X(C, fdb_cn_ncf_fe_rjct_text)                  \
    X(U, fdb_cn_ncf_fe_searches) X(U, fdb_cn_ncf_fe_quo_loss)                   \
    X(U, fdb_cn_ncf_fe_balance)                                                 \
    X(U, fdb_cn_fct_rq_fac_blkd) X(U, fdb_cn_fct_sr_fac_blkd)                   \
    X(U, fdb_cn_fct_brd_fac_blkd)                                               \
    X(U, fdb_cn_dtx_inquire_calls) X(U, fdb_cn_dtx_inquire_success)             \
    X(U, fdb_cn_dtx_inquire_failure) X(U, fdb_cn_dtx_inquire_failcode)          \
    X(U, fdb_cn_dtx_inquire_elapse) X(U, fdb_cn_dtx_inquire_busy)               \
    X(U, fdb_cn_dtx_set_calls) X(U, fdb_cn_dtx_set_success)                     \
    X(U, fdb_cn_dtx_set_failure) X(U, fdb_cn_dtx_set_failcode)                  \
    X(U, fdb_cn_dtx_set_elapse) X(U, fdb_cn_dtx_set_busy)                       \
    NCF_FDB_DTX_OP(X, inquire) NCF_FDB_DTX_OP(X, set)                           \
    X(U, fdb_cn_rfb_tr_nobe) X(U, fdb_cn_rfb_tr_be_qry)                         \
    X(U, fdb_cn_rfb_tr_be_qryfail) X(U, fdb_cn_rfb_tr_timerset)                 \
    X(U, fdb_cn_rfb_tr_qevents) X(U, fdb_cn_rfb_be_notr)                        \
    X(U, fdb_cn_rfb_be_qryin) X(U, fdb_cn_rfb_be_qevents)                       \
    X(U, fdb_cn_rfb_be_tr_qry) X(U, fdb_cn_rfb_be_tr_qryfail)                   \
    X(U, fdb_cn_rfb_trs_qryin) X(U, fdb_cn_rfb_trs_msgopt)                      \
    X(U, fdb_cn_rfb_trs_fe_msgs) X(U, fdb_cn_rfb_trs_fe_qry)                    \
    X(U, fdb_cn_rfb_trs_maxdepth) X(P, fdb_cn_rfb_trs_updbe)                    \
    X(U, fdb_cn_rfb_trs_scan_cnt) X(U, fdb_cn_rfb_trs_relax_secs)               \
    X(U, fdb_newtr_count) X(U, fdb_newtr_srchcntxt)                             \
    X(U, fdb_cn_sysb_sts_chg_kb_sent) X(U, fdb_cn_sysb_sts_chg_b_sent)          \
    X(U, fdb_cn_sysb_sts_chg_kb_recd) X(U, fdb_cn_sysb_sts_chg_b_recd)          \
    X(U, fdb_cn_sysb_sts_chg_pbs_sent) X(U, fdb_cn_sysb_sts_chg_pbs_recd)       \
    X(U, fdb_cn_sysb_gather_kb_sent) X(U, fdb_cn_sysb_gather_b_sent)            \
    X(U, fdb_cn_sysb_gather_pbs_sent) X(U, fdb_cn_sysb_gather_kb_recd)          \
    X(U, fdb_cn_sysb_gather_b_recd) X(U, fdb_cn_sysb_gather_pbs_recd)           \
    X(U, fdb_cn_partition_warning)                                              \
    X(U, fdb_cn_facility_spare_1) X(U, fdb_cn_facility_spare_2)                 \
    X(U, fdb_cn_facility_spare_3) X(U, fdb_cn_facility_spare_4)                 \
    X(U, fdb_cn_facility_spare_5)

/* The facility block.  fdb_id is unique within the ACP's life (a counter
   from 1, never reused) and is the handle that timers and messages carry. */
struct ncf_fdb_t {
    ncf_fdb_t *fdb_next;              /* next facility block in the chain */
    ncf_fac_t *fdb_nlink;             /* node list, ascending by network id */
    uint16_t fdb_size;                /* NCF_FDB_SIZE; 0 while being deleted */
    uint8_t fdb_type;                 /* NCF_FDB_TYPE; 0 while being deleted */
    uint32_t fdb_status;              /* ncf_fdb_status_t */
    uint32_t fdb_attr;                /* ncf_fdb_attr_t */
    uint32_t fdb_state;               /* ncf_fdb_state_t */
    char fdb_f_name[NCF_FAC_NAME_SIZE];
    uint32_t fdb_tidld;               /* FE load re-evaluation timer */
    uint32_t fdb_tid;                 /* reconnect timer */
    uint16_t fdb_ng_cnt;
    uint16_t fdb_fecnt;
    uint16_t fdb_fecdt;
    uint16_t fdb_fetot;
    uint16_t fdb_curcdt;
    uint16_t fdb_trtot;
    uint16_t fdb_trupd;
    ncf_fdb_trsrch_t fdb_trsrch;
    ncf_fac_t *fdb_qmtr;              /* facility master router (on a back end) */
    ncf_fac_t *fdb_qmbe;              /* back-end quorum master (on a router) */
    uint32_t fdb_iqt_cnt;
    uint32_t fdb_id;
    uint32_t dtx_ope_flags;
    uint8_t dtx_log_id[16];           /* knl_dtx_log_id_t */
    NCF_FDB_COUNTERS(NCF__COUNTER_FIELD)
};

/* History entry of a node-in-facility block. */
struct ncf_fac_hist_t {
    uint32_t hist_time;               /* time */
    ncf_msg_event_t hist_msg;
};

/* The node-in-facility block: one per node and facility in which the node
   holds configured roles; a child of the node-in-facility root, linked
   under its node block and under its facility block. */
struct ncf_fac_t {
    ncf_fac_t *fac_next;              /* chain of all node-in-facility blocks */
    ncf_fac_t *fac_nlink;             /* next in its facility's node list */
    uint16_t fac_size;                /* NCF_FAC_SIZE */
    uint8_t fac_type;                 /* NCF_FAC_TYPE */
    uint32_t fac_status_bits;         /* ncf_fac_status_bits_t */
    uint32_t fac_fe;                  /* ncf_role_t of the FE role */
    uint32_t fac_tr;                  /* ncf_role_t of the router role */
    uint32_t fac_be;                  /* ncf_role_t of the back-end role */
    uint32_t fac_attr;                /* ncf_fdb_attr_t as the node reported it */
    uint32_t fac_event_bits;          /* ncf_fac_event_bits_t */
    ncf_ndb_t *fac_ndb;               /* the node */
    ncf_fdb_t *fac_ifn;               /* the facility */
    uint32_t fac_rfn;                 /* the facility's id on the node; 0 until negotiated */
    uint16_t fac_fecnt;
    uint16_t fac_fecdt;
    uint16_t fac_cputyp;
    uint8_t fac_fepref;
    uint32_t fac_reasons;             /* ncf_fac_reason_t */
    uint32_t fac_newtr_tmrid;
    uint32_t fac_newtr_run_timer_id;
    uint32_t fac_sort_id;
    utl_his_hdr_t fac_his;            /* history of ncf_fac_hist_t */
    uint32_t fac_resume_fe_notification; /* time */
    uint32_t fac_fe_cnctd;
};

/* Children of a node-in-facility block (router search and FE handling). */
struct ncf_fecfg_t {
    ncf_adr_t fecfg_id;
};
struct ncf_newtr_t {
    ncf_adr_t newtr_id;
    uint32_t newtr_sndr_vers;
    uint32_t newtr_time;              /* time */
};
struct ncf_trfac_t {
    ncf_fac_t *trfac;
};

/* The role control block of a negotiation or router search in progress.
   rcb_ok_call and rcb_fail_call are called as (block, answer or NULL,
   status). */
typedef void (*ncf_rcb_call_t)(ncf_rcb_t *rcb, void *arg, zeb_status_t sts);
struct ncf_rcb_t {
    uint16_t rcb_size;                /* NCF_RCB_SIZE */
    uint8_t rcb_type;                 /* NCF_RCB_TYPE; 0 once freed */
    uint32_t rcb_reason_bits;         /* ncf_rcb_reason_bits_t */
    ncf_fdb_t *rcb_fdbe;              /* the facility */
    ncf_fac_t *rcb_facb;              /* the node-in-facility block concerned */
    uint32_t rcb_event;               /* ncf_ev_t to generate on success */
    ncf_rcb_call_t rcb_ok_call;
    ncf_rcb_call_t rcb_fail_call;
};

/* Iteration record of ncf_get_next_ndb. */
struct ncf_ndb_iter_t {
    ncf_ndb_t *p_ndb;
};

/* Argument of ncfrcn_ScheduleRetry. */
struct ncf_retry_t {
    ncf_fdb_t *p_fdb;
    ncf_rcb_t *p_rcb;
    uint32_t secs;
    uint32_t spread;
};

ZEB_BEGIN_DECLS

/* ---------------------------------------------------------------------
   The database (ncf_db.cpp)
   --------------------------------------------------------------------- */

/* Registers the record types of subsystem ncf with the type dictionary
   (called from ncf_first_call in every process; idempotent). */
zeb_status_t ncf_db_define_types(void);
/* Creates the five root records and the facility index (ACP start-up;
   idempotent). */
void ncf_db_create_roots(void);
/* Deletes every block and the roots (ACP last call and tests). */
void ncf_db_destroy(void);
/* The table of roots (members NULL before ncf_db_create_roots). */
extern ncf_roots_t ncf_g_roots;
/* The own node block, or NULL. */
ncf_ndb_t *ncf_get_own_ndb(void);

ncf_fdb_t *ncf_add_facility(const char *fac_name, const char *own_node, uint32_t roles,
                            uint32_t callout, int loadbal);
ncf_ndb_t *ncf_add_node_to_facility(ncf_fdb_t *p_fdb, const char *node_name, const ncf_adr_t *id,
                                    uint32_t roles);
ncf_ndb_t *ncf_get_node_ptr(const char *node_name, int *existed);
ncf_ndb_t *ncf__get_node_ptr_in_ndb(const char *node_name);
int ncf_node_is_unknown(const char *node_name);
ncf_fdb_t *ncf_find_fdb_by_name(const char *fac_name);
int ncf_facility_exists(const char *fac_name);
ncf_fdb_t *ncf_get_fdb_by_id(uint32_t fdb_id);
ncf_fdb_t *ncf_recheck_fdb(ncf_fdb_t *p_fdb);
void ncf_set_call_out(ncf_fdb_t *p_fdb, uint32_t callout);
int ncf_is_template_name(const char *node_name);
ncf_name_t ncf_get_name_type(const char *node_name, char *buf, uint32_t size);
zeb_status_t ncf_resolve_node_name(const char *node_name, ncf_adr_t *id);
zeb_status_t ncf_remove_node_from_facility(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
void ncf_release_node_from_fac(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);
void ncf_delete_fac(ncf_fac_t *p_fac);
void ncf_delete_fdb(ncf_fdb_t *p_fdb);
void ncf_delete_newtr(void *rec);
void ncf_delete_ndb(ncf_ndb_t *p_ndb);
/* Called by ncf_delete_ndb before anything of the node block changes, so
   that a subsystem above that keeps node addresses (the transaction
   engine, which registers at its first call) lets go of them.  NULL
   removes it; without one nothing else is told. */
typedef void (*ncf_ndb_deleted_fn_t)(ncf_ndb_t *p_ndb);
void ncf_set_ndb_deleted_hook(ncf_ndb_deleted_fn_t fn);
/* Event 60's handler: one pass of the deferred deletion. */
void ncf_hdl_delete_ndb(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
int ncf_is_valid_ndb(const ncf_ndb_t *p_ndb);
void ncf_resort_node_lists(ncf_ndb_t *p_ndb);
uint32_t ncf_GetNewSortId(void);
ncf_rcb_t *ncf_get_rcb(void);
void ncf_free_rcb(ncf_rcb_t *p_rcb);
void ncf_show_structures(uint32_t role, cifshow_dump_sink_t *sink);
/* Event callback of the configuration events: counts and logs them. */
void ncf_log_cfg_event(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Records a failed link in the node counters' ring of the last ten. */
void ncf_LogFailLink(const char *node_name, zeb_status_t sts);
/* Facility termination's names for the same calls. */
zeb_status_t ncf_del_node_from_fac(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
void ncf_unlink_fac_from_ndb(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);

/* ---------------------------------------------------------------------
   Configuration events and dispatch (ncf_evt.cpp)
   --------------------------------------------------------------------- */
void ncf_gen_evt(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_post_event(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_report_link_loss(ncf_ndb_t *p_ndb);
void ncf_report_link_gain(ncf_ndb_t *p_ndb);
void ncf_report_link_clear(ncf_ndb_t *p_ndb);
void ncf_config_facility_links(ncf_fdb_t *p_fdb);
/* Marks one node configured for the links of facility p_fdb (its first
   facility): link configuration event, the own node connects to itself. */
void ncf_config_node_link(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_cnfg_fac_links(ncf_fdb_t *p_fdb);
void ncf_unconfig_link(ncf_ndb_t *p_ndb);
void ncf_uncnfg_link(ncf_ndb_t *p_ndb);
void ncf_report_link_uncnfg(ncf_fdb_t *p_fdb);
void ncf_report_fac_role_loss(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);
void ncf_report_fac_roles_loss(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);
void ncf_report_fac_trloss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac);
void ncf_report_fac_feloss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac);
void ncf_report_fac_beloss(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac);
void ncf_report_fac_trloss_on_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac);
void ncf_gen_role_loss_evt(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac, const uint32_t *mask);
void ncf_report_facility_up(ncf_fdb_t *p_fdb);
void ncf_report_facility_del(ncf_fdb_t *p_fdb);
/* Applies a facility definition or role change: msg is an NCF message of
   NCF_MSG_SIZE bytes, {94, subtype} first. */
void ncf_cfg_dispatch(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
/* Link reasons of a pair; evt is the gain event whose reason is meant. */
void ncf_incr_reasons(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);
void ncf_decr_reasons(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);
void ncf_decr_all_reasons(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac);

/* ---------------------------------------------------------------------
   Configuration queries (ncf_qry.cpp)
   --------------------------------------------------------------------- */
zeb_status_t ncf_get_address_list(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, ncf_ndb_t **list,
                                  uint32_t size);
zeb_status_t ncf_get_address_list_size(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, uint32_t *count);
zeb_status_t ncf_get_address_list_ex(uint32_t sbs, ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel,
                                     uint32_t hint, ncf_ndb_t ***list, uint32_t *count);
void ncf_free_address_list(uint32_t sbs, ncf_ndb_t **list);
zeb_status_t ncf_get_address_list_sorted(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, ncf_ndb_t **list,
                                         uint32_t size);
zeb_status_t ncf_get_address_list_ex_sorted(uint32_t sbs, ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel,
                                            uint32_t hint, ncf_ndb_t ***list, uint32_t *count);
zeb_status_t ncf_get_fac_id(const char *fac_name, ncf_fdb_t **p_fdb);
zeb_status_t ncf_get_next_started_fdb(ncf_fdb_t **p_fdb, uint32_t *ctx);
zeb_status_t ncf_get_fac_name(char *buf, uint32_t *len, const ncf_fdb_t *p_fdb);
zeb_status_t ncf_get_fdb_for_query(uint32_t fac_id, ncf_ndb_t *p_ndb, ncf_fdb_t **p_fdb);
zeb_status_t ncf_find_fdb_by_facid(uint32_t fac_id, ncf_ndb_t *p_ndb, ncf_fdb_t **p_fdb);
ncf_fdb_t *ncf_find_fdb_by_id(uint32_t fdb_id);
int ncf_fdb_is_indexed(const ncf_fdb_t *p_fdb);
zeb_status_t ncf_get_node_info(ncf_fdb_t *p_fdb, ncf_adr_t *id, char *name, uint32_t *attr,
                               uint32_t *credit);
zeb_status_t ncf_find_ndb_by_id(const ncf_adr_t *id, ncf_ndb_t **p_ndb);
zeb_status_t ncf_find_ndb_by_name(const char *node_name, ncf_ndb_t **p_ndb);
zeb_status_t ncf_find_ndb(const char *node_name, const ncf_adr_t *id, ncf_ndb_t **p_ndb);
ncf_ndb_t *ncf_find_ndb_by_sequence(uint32_t sequence);
int ncf_valid_ndb(const void *p);
ncf_fac_t *ncf_get_fac(const ncf_ndb_t *p_ndb, const ncf_fdb_t *p_fdb);
zeb_status_t ncf_get_node_id(const ncf_ndb_t *p_ndb, ncf_adr_t *id);
zeb_status_t ncf_check_facility_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t *fac_id);
zeb_status_t ncf_check_router_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t *fac_id);
ncf_ndb_t *ncf_get_next_ndb(ncf_fdb_t *p_fdb, ncf_ndb_iter_t *iter, uint32_t *roles);
ncf_ndb_t *ncf_scan_ndbs(uint32_t *ctx);
int ncf_is_cluster_member(const ncf_ndb_t *p_ndb);
int ncf_is_own_node_id(const ncf_adr_t *id);
int ncf_get_arch_conversion(const ncf_ndb_t *p_ndb, uint32_t direction, ddc_marshal_operation_t *op);
void ncf_get_versions_by_role(ncf_fdb_t *p_fdb, uint32_t own_role, uint32_t peer_role, uint32_t *lowest,
                              uint32_t *highest);
int ncf_check_version_by_role(ncf_fdb_t *p_fdb, uint32_t own_role, uint32_t peer_role, uint32_t lowest,
                              uint32_t highest);
int ncf_check_node_version(const ncf_ndb_t *p_ndb, uint32_t lowest, uint32_t highest);
uint32_t ncf__GetCountAndMaxInactS(ncf_fdb_t *p_fdb, uint32_t sel, uint32_t *secs);
uint32_t ncf__get_remote_tr_link_count(ncf_fdb_t *p_fdb, uint32_t *secs);
int ncf_is_be_isolated(uint32_t *secs);

/* ---------------------------------------------------------------------
   Link machine (helper link: ncf_link*.cpp)
   --------------------------------------------------------------------- */
zeb_status_t ncf_remove_link(ncf_ndb_t *p_ndb, zeb_status_t reason);
zeb_status_t ncf_isolate_link(ncf_ndb_t *p_ndb);
zeb_status_t ncf_disconnect_link(ncf_ndb_t *p_ndb);
zeb_status_t ncf_initiate_asynch(ncf_ndb_t *p_ndb);
zeb_status_t ncf_connect_self(ncf_ndb_t *p_ndb);
zeb_status_t ncf_create_net_object(void);
void ncf_LinkWatchUpdate(ncf_ndb_t *p_ndb);
zeb_status_t ncf_map_link_status(zeb_status_t sts);
void ncf_set_link_failcode(ncf_ndb_t *p_ndb, zeb_status_t sts);
int ncf_MatchNames(const char *template_name, const char *node_names);

/* ---------------------------------------------------------------------
   Start-up and dialogue (helper ncfst)
   --------------------------------------------------------------------- */
zeb_status_t ncf_first_call(void);
void ncf_startup(void);
zeb_status_t ncf_hdl_dialogue(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);

/* The least facility definition that the configuration dispatch calls
   (helper ncfst; the facility negotiation replaces the bodies). */
void ncf_fac_add(void *msg, ncf_fdb_t *p_fdb);
void ncf_fac_del(void *msg, ncf_fdb_t *p_fdb);
zeb_status_t ncf_add_fe(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
zeb_status_t ncf_add_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
zeb_status_t ncf_add_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_delete_fe(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_delete_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_delete_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);

/* ---------------------------------------------------------------------
   Facility roles, quorum marks and negotiation (a later issue)
   --------------------------------------------------------------------- */
void ncffac_count_configured(ncf_fdb_t *p_fdb, uint32_t *fe, uint32_t *tr, uint32_t *be);
zeb_status_t ncf_enable_facility_master_be(ncf_fdb_t *p_fdb);
zeb_status_t ncf_disable_facility_master_be(ncf_fdb_t *p_fdb);
zeb_status_t ncf_enable_facility_master_tr(ncf_fdb_t *p_fdb);
zeb_status_t ncf_disable_facility_master_tr(ncf_fdb_t *p_fdb);
zeb_status_t ncf_enable_router_quorum(ncf_fdb_t *p_fdb);
zeb_status_t ncf_disable_router_quorum(ncf_fdb_t *p_fdb);
zeb_status_t ncf_enable_tr_quorum(ncf_fdb_t *p_fdb);
zeb_status_t ncf_disable_tr_quorum(ncf_fdb_t *p_fdb);
zeb_status_t ncf_enable_be_quorum(ncf_fdb_t *p_fdb);
zeb_status_t ncf_disable_be_quorum(ncf_fdb_t *p_fdb);
zeb_status_t ncf_enable_backend_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
zeb_status_t ncf_disable_backend_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
zeb_status_t ncf_enable_router_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
zeb_status_t ncf_disable_router_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
zeb_status_t ncf_check_for_new_fqm(ncf_fdb_t *p_fdb);
void ncf__BroadcastNewTr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, int list_only);
void ncf_set_fe_load_balance(ncf_fdb_t *p_fdb, int on);
void ncf_hdl_tr_config_change(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

zeb_status_t ncf_add_fe_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
zeb_status_t ncf_add_tr_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
zeb_status_t ncf_add_be_role(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_role_del_mapper(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_delete_facility(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_set_del_handler(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_del_node_fe_role(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_del_node_tr_role(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_del_node_be_role(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_hdl_router_loss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_hdl_rou_quo_gain(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncfzeb_NewTREvent(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncrzeb_NotifyNextFETEvent(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_snd_facility_update(ncf_rcb_t *p_rcb);
zeb_status_t ncf_hdl_facility_update(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_chk_facinit(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
zeb_status_t ncf_respond_facility_delete(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *qid, uint32_t len,
                                         void *msg);
zeb_status_t ncf_hdl_new_quorate_tr_msg(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncf_hdl_fe_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *qid, uint32_t len, void *msg);
zeb_status_t ncf_hdl_tr_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *qid, uint32_t len, void *msg);
zeb_status_t ncf_hdl_be_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *qid, uint32_t len, void *msg);
zeb_status_t ncfzeb_add_quorate_router(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, const ncf_adr_t *id);
zeb_status_t ncf_hdl_fe_config_list(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
zeb_status_t ncfzeb_BEUpdateTRList(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg);
void ncfzeb_SendTRListToTR(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_order_preferred_routers(ncf_fdb_t *p_fdb);
ncf_fac_t *ncf_next_preferred_router(ncf_fdb_t *p_fdb, uint32_t *ctx);
void ncf_scan_prefer_tr_list_resign(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, const ncf_adr_t *id);
void ncf_hdl_fac_connect_ok(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);
void ncf_hdl_fac_connect_fail(ncf_rcb_t *p_rcb, void *arg, zeb_status_t sts);
void ncfrcn_ScheduleRetry(const ncf_retry_t *retry);
void ncf_cancel_retry_timer(ncf_fdb_t *p_fdb);
void ncf_hdl_reconnect_timeout(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---------------------------------------------------------------------
   Router search by front ends (ncf_trsrch.cpp)
   --------------------------------------------------------------------- */
/* The search's role control block (rcb_event ncf_ev_fe_zeb_gain, reason
   curzeb) is answered like every facility update: rcb_ok_call(rcb, answer,
   ZEB_STS_OK) with an answer of at least sizeof(ncf_fpd_msg_t) bytes, or
   rcb_fail_call(rcb, NULL, status); the callee unlinks the block from the
   router's node-in-facility block itself.  The handlers ncf_hdl_router_loss,
   ncf_hdl_rou_quo_gain, ncf_hdl_new_quorate_tr_msg, ncf_hdl_fe_resignation,
   ncf_scan_prefer_tr_list_resign, ncf_order_preferred_routers,
   ncf_next_preferred_router and ncfzeb_SendTRListToTR above are this
   module's too. */
/* Starts the router search of the own front end: fdb_trsrch must be
   ncf_waiting (the caller sets it).  Makes the search's role control block
   and tries the first candidate.  ZEB_STS_OK. */
zeb_status_t ncf_first_zebsearch(ncf_fdb_t *p_fdb);
/* Tries the next candidate of a search block (rcb_facb: the last one, or
   NULL to start at the first router).  ZEB_STS_OK when a candidate is being
   connected or asked; NCF_STS_E_NOROUTER when none is left (rcb_facb is
   then NULL and the caller decides what follows). */
zeb_status_t ncf_get_current_zeb(ncf_fdb_t *p_fdb, ncf_rcb_t *p_rcb);
/* The first role control block linked under the facility with reason
   curzeb (the search waiting for its retry timer), or NULL. */
ncf_rcb_t *ncf__find_curzeb_rcb(ncf_fdb_t *p_fdb);
/* The own front end leaves router p_ndb: during a search only marks it
   ncf_abort; with a current router drops the link reason, tells the router
   (subtype 13) while its link keeps reasons and reports the loss. */
void ncf_send_fe_resignation(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
/* The configured router after p_fac (NULL: the first) in preference order,
   or NULL at the end; the walk does not wrap. */
ncf_fac_t *ncf_next_tr_after(ncf_fac_t *p_fac, ncf_fdb_t *p_fdb);
/* Stores p_ndb at the 1-based position pos of a growing node list
   (*list, *capacity; both 0/NULL to start), doubling it (10 at first) when
   pos is beyond the capacity.  Lists for qrm_query: nodes at 1..n, NULL at
   n + 1.  Free with ncfzeb_FreeList.  ZEB_STS_OK, or NCF_STS_E_SYSSRVERR
   when no memory was had (the list is unchanged). */
zeb_status_t ncfzeb_AddToList(ncf_ndb_t *p_ndb, ncf_ndb_t ***list, uint32_t pos, uint32_t *capacity);
void ncfzeb_FreeList(ncf_ndb_t **list);
/* Retry delay after a search pass without a router (setting
   FE_SEARCH_RETRY_SECS, default 20). */
uint32_t ncf_trsrch_retry_secs(void);
/* Sets fdb_trsrch to ncf_unused and clears the search's counters. */
void ncf_reset_router_search(ncf_fdb_t *p_fdb);

/* ---------------------------------------------------------------------
   Facility negotiation and reconnection (ncf_neg.cpp, ncf_rcn.cpp)
   --------------------------------------------------------------------- */
/* Response handler of the facility update's query context. */
zeb_status_t ncf_hdl_fpd_response(zeb_status_t status, void *usr_ctxt, void *msg, uint32_t len,
                                  uint32_t outstanding, ncf_ndb_t *p_ndb);
/* Its converter of answers from version-2 peers. */
zeb_status_t ncf__convert_v2_fpd_response(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out,
                                          uint32_t *out_len, void *arg);
/* The answering side: checks the request, answers it (the status is the
   answer on refusal); *made is the block a template made, or NULL. */
zeb_status_t ncf__respond_facility_update(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                          ncf_fac_t **made);
/* A node-in-facility block for a requester that only a link template of
   the facility admits, or NULL. */
ncf_fac_t *ncf__TemplateCreateFac(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
/* Steps of the facility start and role additions. */
void ncf_init_fac_blocks(ncf_fdb_t *p_fdb);
void ncf_start_fac_negotiations(uint32_t evt, uint32_t role_mask, ncf_fdb_t *p_fdb);
void ncf_tr_negotiate_new_be(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_be_negotiate_new_tr(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
void ncf_fe_hdl_tr_added(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
/* Reconnection of router / back-end pairs. */
void ncf_schedule_reconnection(uint32_t evt, ncf_fdb_t *p_fdb, ncf_fac_t *p_fac);
void ncf_hdl_be_zeb_loss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_try_own_node(ncf_fdb_t *p_fdb);
/* The same as ncf_cancel_retry_timer (both names are in use). */
void ncf_cancel_reconnect_timer(ncf_fdb_t *p_fdb);

/* ---------------------------------------------------------------------
   Role and facility deletion (module del: ncf_del.cpp).  Also the bodies
   of ncf_fac_del and ncf_delete_fe / _tr / _be above, the listeners
   ncf_role_del_mapper, ncf_delete_facility, ncf_set_del_handler,
   ncf_del_node_fe_role / _tr_role / _be_role, and the dialogue handlers
   ncf_respond_facility_delete, ncf_hdl_tr_resignation,
   ncf_hdl_be_resignation.
   --------------------------------------------------------------------- */

/* Removal of role control blocks from the three places they wait.  A
   block with ncf_rcb_init is uncounted from fdb_ng_cnt first.  Blocks
   under a facility or a node are unlinked and freed; blocks under a
   peer's node-in-facility block (a facility update outstanding) are
   unlinked and marked ncf_rcb_mrkdel, for the late answer to free. */

/* Blocks of evt waiting under the facility (for its retry timer): all of
   them, or only those of the peer block p_fac when p_fac is given and evt
   is not ncf_ev_fe_zeb_gain.  Each init block calls ncf_chk_facinit (its
   peer's node, p_fdb).  The retry timer is cancelled when no block at all
   is left under the facility. */
void ncf_rmv_role_rcbs_from_fdb_list(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb);
/* Blocks of evt outstanding under the peer block: marked deleted.
   NCF_STS_S_NORMAL when one was found, NCF_STS_E_NORCB otherwise. */
zeb_status_t ncf_rmv_role_rcbs_from_fac_list(uint32_t evt, ncf_fac_t *p_fac, ncf_fdb_t *p_fdb);
/* Blocks of evt and facility p_fdb waiting under the node for its link:
   freed.  NCF_STS_S_NORMAL when one was found, NCF_STS_E_NORCB otherwise. */
zeb_status_t ncf_rmv_role_rcbs_from_ndb_list(uint32_t evt, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);
/* Cancels the facility's retry and load timers and frees every block
   waiting under the facility (no ncf_chk_facinit). */
void ncf_free_fac_rcbs(ncf_fdb_t *p_fdb);
/* A node-in-facility block is about to be deleted: blocks outstanding
   under it are marked, blocks waiting for its node's link or for the
   facility's retry timer let go of it (ncf_delete_fac calls it). */
void ncf_forget_fac_rcbs(ncf_fac_t *p_fac);
/* Marks deleted every block outstanding under the peer block. */
void ncf_mrkdel_fac_rcbs(ncf_fac_t *p_fac);
/* Frees the blocks of facility p_fdb waiting under the node. */
void ncf_free_node_fac_rcbs(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
/* Messages of peers (facility deleted, resignations) ignored since the
   process started: a sender not linked, without a block or without the
   role in the facility. */
uint32_t ncf_del_ignored_count(void);

/* ---------------------------------------------------------------------
   System browser (ncf_sysb.cpp): the gathered picture of every facility in
   which the own node is a back end, read by the information classes gcs
   and gfl.
   --------------------------------------------------------------------- */
void ncfsysb_define_types(void);
/* Start-up in the ACP: the root record, the settings, the watchdog's
   listener. */
void ncf_initialize_system_browser(void);
/* Starts a gathering cycle; at its end (at once when no router is asked,
   else at the last answer or the watchdog) the handler given to
   ncfsysb_set_new_data_handler runs.  Never call it while a cycle runs. */
zeb_status_t ncf_update_gcs_gfl_data(void);
typedef void (*ncfsysb_new_data_fn_t)(void);
void ncfsysb_set_new_data_handler(ncfsysb_new_data_fn_t fn);
zeb_bool_t ncfsysb_is_data_complete(void);
/* The reasons why the data are incomplete, in the order added; *ctx starts
   at 0; NULL after the last. */
const char *ncfsysb_next_icpl_reason(uint32_t *ctx);
uint32_t ncfsysb_get_info_cache_lifetime(void);
void ncfsysb_set_info_cache_lifetime(uint32_t secs);
uint32_t ncfsysb_get_router_response_timeout(void);
void ncfsysb_set_router_response_timeout(uint32_t secs);
/* The text of DUMP SYSBROWSER handed to write piece by piece: kind 0 the
   router data (the problem reports kept of each node), kind 1 the
   back-end data (the gathered records); any other kind writes nothing. */
/* 1: gathering cycles give a fixed sample picture (every role, problem
   severity and partition state) in place of the facilities' data. */
void ncfsysb_set_show_icons(uint32_t on);
typedef void (*ncfsysb_write_fn_t)(const char *text, void *user);
void ncfsysb_dump(uint32_t kind, ncfsysb_write_fn_t write, void *user);

ZEB_END_DECLS

/* ---------------------------------------------------------------------
   Facility roles, quorum masters and FE load balancing (helper roles:
   ncf_roles.cpp, ncf_fel.cpp)
   --------------------------------------------------------------------- */

/* Data of ncf_ev_new_tr (12 bytes): set by ncf_enable_router_quorum 15 s
   after the own router role became quorate; stale unless tmrid still
   equals the own block's fac_newtr_tmrid. */
struct ncf_newtr_evt_t {
    uint32_t fdb_id;
    uint32_t ndb_sequence; /* the own node */
    uint32_t tmrid;
};
static_assert(sizeof(ncf_newtr_evt_t) == 12, "ncf_newtr_evt_t");
/* Data of ncf_ev_new_tr_next_fe (8 bytes): one step of a router's scan of
   its front ends. */
struct ncf_fescan_evt_t {
    uint32_t ndb_sequence; /* the own node */
    uint32_t fdb_id;
};
static_assert(sizeof(ncf_fescan_evt_t) == 8, "ncf_fescan_evt_t");
/* Data of ncf_ev_schedule_reevaluation: the facility's fdb_id (4 bytes). */

ZEB_BEGIN_DECLS

/* Load master and routers (ncf_fel.cpp). */
void ncf_reevaluate_fe_load(ncf_fdb_t *p_fdb);
void ncf_send_loadshare_msg(ncf_fdb_t *p_fdb, uint32_t subtyp);
void ncf_fe_credit_loss(ncf_fdb_t *p_fdb);
void ncf_hdl_fqm_enable(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_hdl_fe_gain(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_hdl_fe_loss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_tr_quorum_loss(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_schedule_reevaluation(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Response handlers of NCF_LOADBALUPD and NCF_NEWTRQXT. */
zeb_status_t ncf_hdl_load_update_response(zeb_status_t sts, void *usr_ctxt, void *msg, uint32_t len,
                                          uint32_t outstanding, ncf_ndb_t *p_ndb);
zeb_status_t ncfzeb__NewTrToBEResponse(zeb_status_t sts, void *usr_ctxt, void *msg, uint32_t len,
                                       uint32_t outstanding, ncf_ndb_t *p_ndb);
/* Router lists (subtypes 27 and 30): the size and cpl_flg words of ids 2
   and later to network order (to_network 1) or back (0); ids that len
   does not hold are left alone. */
void ncfzeb__SwapTRListIds(void *msg, uint32_t len, int to_network);
/* Arms a router's front-end scan (own block, facility) unless it runs. */
void ncfzeb__FeScanStart(ncf_fac_t *own_fac, ncf_fdb_t *p_fdb);
/* 1 when a router of protocol version vers takes the full router list
   (subtype 30) and keeps what back ends of that version report; 0 when
   it takes the single new-router notice (subtype 26). */
int ncf_router_takes_list(uint32_t vers);
#ifdef ZEB_FAULT_INJECTION
/* Tests: the notice throttle's settings are read again at the next use. */
void ncf_fel_test_reset(void);
#endif

ZEB_END_DECLS

#endif
