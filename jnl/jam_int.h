/* Journal access manager: the records, messages and internal calls that
   its modules share.  Not for other subsystems (they use jnl/jam.h).
   (Owners: jam_acc.cpp the lock and access records, configuration, start-up
   and the dump; jam_msg.cpp the messages, user registrations and the dead
   back-end scan; jam_rsg.cpp the resignation state and the node-network
   reactions.)

   Everything here runs in the ACP's event loop.  Event and timer data
   name a journal by its 80-byte node id and a facility by its fdb_id,
   never by address, since a facility and its blocks can go before the
   event is handled; lock events carry the kernel's knl_lock_event_t. */
#ifndef ZEB_JNL_JAM_INT_H
#define ZEB_JNL_JAM_INT_H

#include "jnl/jam.h"
#include "jnl/jnl.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/env.h"

#include <cstddef>
#include <cstdint>

/* ---- Dictionary types of the subsystem ---- */
enum jam_dtype_t : int32_t {
    jam_dt_config = 2281,        /* jam_config_t */
    jam_dt_dec_par_blk = 2282,   /* jam_dec_par_blk_t */
    jam_dt_usr_qry_blk = 2283,   /* jam_usr_qry_blk_t */
    jam_dt_dead_be_blk = 2284,   /* jam_dead_be_blk_t */
    jam_dt_code = 2285,          /* jam_code_t */
    jam_dt_rsp_ctx_blk = 2286,   /* jam_rsp_ctx_blk_t */
    jam_dt_jnl_lock_blk = 2287,  /* jam_jnl_lock_blk_t (JLB) */
    jam_dt_jnl_acs_blk = 2288,   /* jam_jnl_acs_blk_t (JAB) */
    jam_dt_msg_hdr = 2289,       /* jam_qrm_msg_hdr_t */
    jam_dt_usr_qry_hdr = 2290,   /* jam_qmc_usr_qry_hdr_t */
    jam_dt_jnl_up_msg = 2291,    /* jam_qmc_jnl_up_msg_t (codes 1 and 2) */
    jam_dt_sby_open_req = 2292,  /* jam_qmc_sby_open_req_msg_t */
    jam_dt_sby_close_req = 2293, /* jam_qmc_sby_close_req_msg_t */
};

/* ---- Events of subsystem 19 (5 is not used) ---- */
enum jam_evtcod_t : uint32_t {
    evtcod_open_jnl_if_visible = 1,  /* data: journal node id (80 bytes) */
    evtcod_resend_user_query = 2,    /* data: the query block's address, or its 4-byte handle (timer) */
    evtcod_call_next_sby_be = 3,     /* data: fdb_id (4 bytes) */
    evtcod_scan_dead_be = 4,         /* data: fdb_id (4 bytes) */
    evtcod_close_jnl = 6,            /* data: journal node id (80 bytes) */
    evtcod_dispatch_events = 7,      /* data: jam_user_event_t */
    evtcod_run_close_script = 8,     /* data: journal node id (80 bytes, not used) */
    jam__evtcod_resig_timer = 9,     /* no data */
    jam__evtcod_rearm_timer = 10,    /* no data */
    jam__evtcod_lock_wait_timer = 11, /* data: journal node id (80 bytes) */
    jam__evtcod_release_locks = 12    /* data: journal node id (80 bytes) */
};

/* ---- Configuration (dictionary type 2281), one per ACP ---- */
typedef struct jam_config_t {
    uint32_t query_retry_secs;         /* 5 (setting JAM_QUERY_RETRY_SECS) */
    uint32_t dead_be_scan_secs;        /* 30 (JAM_DEAD_BE_SCAN_SECS) */
    uint32_t dead_be_master_scan_secs; /* 5 (JAM_DEAD_BE_MASTER_SCAN_SECS) */
    uint32_t standby_lock_block_secs;  /* 10 (JAM_STANDBY_LOCK_BLOCK_SECS) */
    uint32_t jnl_open_retry_secs;      /* 15 (JAM_JNL_OPEN_RETRY_SECS) */
    uint32_t failover_wait_secs;       /* JAM_FAILOVER_WAIT_SECS, default 0 */
    uint32_t failover_enabled;         /* 1 unless JAM_DISABLE_FAILOVER exists */
    uint32_t an_ncf_event_occurred;    /* set by every node-network event */
    qrm_qcr_t *qrm_be_query_ctxt;      /* messages that expect a response */
    qrm_qcr_t *qrm_nr_query_ctxt;      /* messages without response */
    uint32_t jnl_release_secs;         /* JNL_RELEASE_SECS, default 3 * JNL_RETAIN_SECS, min 5 */
    uint32_t jnl_bpt_failback;         /* JNL_PARTITION_FAILBACK exists, or jam_set_bpt_failback */
    env_jnl_retain_mode_t jnl_retain_mode;
    uint32_t locks_requested;          /* journal locks requested successfully here */
    uint32_t locks_freed;              /* journal locks released here */
} jam_config_t;

/* ---- Lock block (JLB, dictionary type 2287): one per journal node this
   node has dealt with, a top-level record never deleted ---- */
typedef struct jam_jnl_lock_blk_t {
    uint32_t owner_lock_enqed;      /* an owner-lock request of this node is queued */
    uint32_t sby_lock_enqed;        /* a standby lock request is outstanding */
    uint32_t jnl_opened;            /* open here for at least one facility */
    knl_net_full_id_t jnl_node_id;  /* whose journal */
    knl_lksb_t owner_lksb;          /* type 1 */
    knl_lksb_t standby_lksb;        /* type 2 */
    uint32_t prv_open_failed;       /* the last attempt failed, or it was closed here */
    uint32_t open_to_id;            /* open-retry timer, 0 when none */
    uint32_t not_locked_on_open_jnl;
    uint32_t jlb_get_dfn_calls;
    uint32_t jlb_get_dfn_last_ts;   /* seconds since 1970 */
    uint32_t jlb_get_dfn_secs;
    uint32_t jlb_get_dfn_secs_max;
    uint32_t jlb_get_dfn_secs_max_ts;
    uint32_t jlb_get_dfn_secs_last;
    uint32_t jlb_get_dfn_err_cnt;
    int32_t jlb_get_dfn_err_last;
    uint32_t jlb_get_dfn_err_last_ts;
    uint32_t jlb_owner_lock_timer_id; /* lock-wait timer, 0 when none */
    uint32_t sby_close_to_id;       /* close after another standby asked, 0 when none */
    uint32_t release_pending;       /* closed: the locks go once the users have closed */
} jam_jnl_lock_blk_t;

/* ---- Access block (JAB, dictionary type 2288): one per journal node and
   facility, a child of the JLB ---- */
typedef struct jam_jnl_acs_blk_t {
    ncf_fdb_t *p_fdb;
    ncf_ndb_t *ndbptr;              /* who serves it in this facility, or NULL */
    uint32_t open_in_prg;           /* users asked to open, no report yet */
    uint32_t opened_by_fe_only;     /* open here only for front-end FTM channels */
    uint32_t nr_hops;               /* broadcasts between the opener and us */
    knl_net_full_id_t opener_node_id;
} jam_jnl_acs_blk_t;

/* ---- Dead back-end block (DBB, dictionary type 2284): one per facility
   on a router ---- */
typedef struct jam_dead_be_blk_t {
    ncf_fdb_t *p_fdb;
    ncf_ndb_t *dead_be_ndbptr;      /* the scan's cursor */
    ncf_ndb_t *cur_sby_ndbptr;      /* the standby asked last */
    uint32_t scan_to_id;
    uint32_t next_sby_be_to_id;
    uint32_t first_sby_idx;
    uint32_t force_open;
    uint32_t scan_cnt;
    uint32_t next_sby_cnt;
} jam_dead_be_blk_t;

/* ---- A user's registration (dictionary type 2282) ---- */
typedef struct jam_dec_par_blk_t {
    uint32_t dsp_code;
    jam_evt_handler_rtn_t evt_hdlr;
    jam_qry_handler_rtn_t qry_hdlr;
    jam_rsp_handler_rtn_t rsp_hdlr;
} jam_dec_par_blk_t;

/* ---- Message codes ---- */
enum jam_code_t : uint8_t {
    qmc_usr_qry = 0,
    qmc_jnl_up = 1,
    qmc_jnl_down = 2,
    qmc_sby_open_req = 3,
    qmc_sby_close_req = 4,
};
#define JAM_QMC_COUNT 5u

/* ---- The user context of a message sent with a response (type 2286) ---- */
typedef struct jam_rsp_ctx_blk_t {
    jam_usr_qry_blk_t *p_uqb;  /* a user query of this node, else NULL */
    jam_dead_be_blk_t *p_dbb;  /* a standby open request's scan, else NULL */
    qrm_rsp_id_t next_rsp;     /* the response id of a query passed on, else zero */
    uint32_t code;             /* jam_code_t of the message sent */
} jam_rsp_ctx_blk_t;

/* ---- Messages between nodes: packed, little-endian, 2-byte alignment ---- */
#pragma pack(push, 2)
typedef struct jam_qrm_msg_hdr_t {
    uint8_t code;                  /* jam_code_t */
    uint8_t reserved;
    knl_net_full_id_t jnl_node_id;
} jam_qrm_msg_hdr_t;

typedef struct jam_qmc_usr_qry_hdr_t {
    jam_qrm_msg_hdr_t hdr;
    uint16_t reserved;
    uint32_t usr_qry_len;          /* written 0, not used */
    uint8_t h_len;                 /* 92: the body starts here */
    uint8_t dsp_code;
    uint16_t padding_next_bnd;
} jam_qmc_usr_qry_hdr_t;

typedef struct jam_qmc_jnl_up_msg_t {
    jam_qrm_msg_hdr_t hdr;
    knl_net_full_id_t opener_node_id;
    uint8_t nr_hops;
    uint8_t reserved;
    uint32_t suppress_brd;
} jam_qmc_jnl_up_msg_t;

typedef struct jam_qmc_sby_open_req_msg_t {
    jam_qrm_msg_hdr_t hdr;
    uint16_t reserved;
    uint32_t force_open;
} jam_qmc_sby_open_req_msg_t;

typedef struct jam_qmc_sby_close_req_msg_t {
    jam_qrm_msg_hdr_t hdr;
    knl_net_full_id_t opener_node_id;
    uint8_t nr_hops;
    uint8_t lock_type;
} jam_qmc_sby_close_req_msg_t;
#pragma pack(pop)

static_assert(sizeof(jam_qrm_msg_hdr_t) == 82 && alignof(jam_qrm_msg_hdr_t) == 2);
static_assert(offsetof(jam_qrm_msg_hdr_t, code) == 0 && offsetof(jam_qrm_msg_hdr_t, reserved) == 1 &&
              offsetof(jam_qrm_msg_hdr_t, jnl_node_id) == 2);
static_assert(sizeof(jam_qmc_usr_qry_hdr_t) == 92);
static_assert(offsetof(jam_qmc_usr_qry_hdr_t, hdr) == 0 && offsetof(jam_qmc_usr_qry_hdr_t, reserved) == 82 &&
              offsetof(jam_qmc_usr_qry_hdr_t, usr_qry_len) == 84 && offsetof(jam_qmc_usr_qry_hdr_t, h_len) == 88 &&
              offsetof(jam_qmc_usr_qry_hdr_t, dsp_code) == 89 &&
              offsetof(jam_qmc_usr_qry_hdr_t, padding_next_bnd) == 90);
static_assert(sizeof(jam_qmc_jnl_up_msg_t) == 168);
static_assert(offsetof(jam_qmc_jnl_up_msg_t, hdr) == 0 && offsetof(jam_qmc_jnl_up_msg_t, opener_node_id) == 82 &&
              offsetof(jam_qmc_jnl_up_msg_t, nr_hops) == 162 && offsetof(jam_qmc_jnl_up_msg_t, reserved) == 163 &&
              offsetof(jam_qmc_jnl_up_msg_t, suppress_brd) == 164);
static_assert(sizeof(jam_qmc_sby_open_req_msg_t) == 88);
static_assert(offsetof(jam_qmc_sby_open_req_msg_t, hdr) == 0 &&
              offsetof(jam_qmc_sby_open_req_msg_t, reserved) == 82 &&
              offsetof(jam_qmc_sby_open_req_msg_t, force_open) == 84);
static_assert(sizeof(jam_qmc_sby_close_req_msg_t) == 164 && alignof(jam_qmc_sby_close_req_msg_t) == 2);
static_assert(offsetof(jam_qmc_sby_close_req_msg_t, hdr) == 0 &&
              offsetof(jam_qmc_sby_close_req_msg_t, opener_node_id) == 82 &&
              offsetof(jam_qmc_sby_close_req_msg_t, nr_hops) == 162 &&
              offsetof(jam_qmc_sby_close_req_msg_t, lock_type) == 163);

/* The body of a queued user event (evtcod_dispatch_events). */
typedef struct jam_user_event_t {
    uint32_t code;                 /* jam_evt_code_t */
    knl_net_full_id_t jnl_node_id;
    uint32_t fdb_id;               /* checks p_fdb when the event is handled */
    ncf_fdb_t *p_fdb;
} jam_user_event_t;
static_assert(offsetof(jam_user_event_t, jnl_node_id) == 4 && offsetof(jam_user_event_t, p_fdb) == 88);

/* ---- Resignation state (jam_rsg.cpp) ---- */
enum jam_resig_state_t : uint32_t {
    JAM_RESIG_HOSTED = 0,    /* serving the own journal, nothing under way */
    JAM_RESIG_WAIT_LINK = 1, /* waiting for the link watch */
    JAM_RESIG_WAIT_TMR = 2,  /* waiting for the rest of the retention time */
    JAM_RESIG_DECLINED = 3,  /* refused; passes at once to HOSTED */
    JAM_RESIG_RESIGNED = 4,  /* the own journal has been handed over */
};
inline constexpr const char *jam_resig_state_names[] = {"HOSTED", "WAIT_LINK", "WAIT_TMR", "DECLINED",
                                                        "RESIGNED"};

/* ---- Process-wide state ---- */
extern jam_config_t *jam__config;           /* made by jam_startup; NULL outside the ACP */
extern zeb_bool_t jam__fast_dead_be_scan;   /* bit 2 of JNL_RETAIN_MODE (jam_acc.cpp) */
extern jam_resig_state_t jam__resig_state;  /* jam_rsg.cpp */
extern uint32_t jam__resig_timer_id;        /* jam_rsg.cpp; 0 when none */

ZEB_BEGIN_DECLS

/* ---- Locks and opening (jam_acc.cpp) ---- */

/* The JLB of a journal node, made on first use; never NULL. */
jam_jnl_lock_blk_t *jam__find_jlb(const knl_net_full_id_t *jnl_node_id);
/* The JLB of the own node. */
jam_jnl_lock_blk_t *jam__find_own_jlb(void);
/* The JAB of (facility, journal), made on first use; the JLB is found from
   the node id when not given. */
jam_jnl_acs_blk_t *jam__find_jab(ncf_fdb_t *p_fdb, const knl_net_full_id_t *jnl_node_id,
                                 jam_jnl_lock_blk_t *p_jlb);
/* Requests a journal lock (see the table in jam_acc.cpp). */
zeb_status_t jam_get_lock(zeb_bool_t owner, zeb_bool_t as_owner, zeb_bool_t grant_cb, zeb_bool_t blocking_cb,
                          jam_jnl_lock_blk_t *param, const knl_net_full_id_t *jnl_node_id, knl_lksb_t *lksb);
void jam__lock_and_open_jnl(const knl_net_full_id_t *jnl_node_id);
void jam__open_jnl_for_facs(jam_jnl_lock_blk_t *p_jlb);
/* The close of a journal on this node: at once (jam__close_jnl), or as the
   queued event evtcod_close_jnl (jam__queue_close_jnl). */
void jam__close_jnl(jam_jnl_lock_blk_t *p_jlb);
void jam__queue_close_jnl(jam_jnl_lock_blk_t *p_jlb);
void jam__close_jnl_for_fac(jam_jnl_lock_blk_t *p_jlb, jam_jnl_acs_blk_t *p_jab);
zeb_status_t get_journal_defn_timed(jam_jnl_lock_blk_t *p_jlb, jnl_all_disks_description_t *defn);
/* Keeps the response id of a standby open request under the JLB, to be
   answered when the attempt ends. */
void jam__add_jlb_response(jam_jnl_lock_blk_t *p_jlb, const qrm_rsp_id_t *rsp_id);
void dispatch_jlb_responses(zeb_status_t status, jam_jnl_lock_blk_t *p_jlb);
void report_jnl_open(jam_jnl_lock_blk_t *p_jlb, const knl_net_full_id_t *opener, jam_jnl_acs_blk_t *p_jab,
                     uint32_t nr_hops, ncf_ndb_t *serving, zeb_bool_t suppress);
void report_jnl_close(ncf_ndb_t *closing, const knl_net_full_id_t *jnl_node_id, ncf_fdb_t *p_fdb,
                      zeb_bool_t suppress, zeb_bool_t kick);
void jam__free_any_queued_owner_lock(const knl_net_full_id_t *jnl_node_id);
int jlbCancelOwnerLockTimer(jam_jnl_lock_blk_t *p_jlb);
/* 1 when the ACP's manager has the journal open (0 outside the ACP). */
int jam__acp_has_jnl_open(const knl_net_full_id_t *jnl_node_id);
/* Event handlers. */
void jam_cb_open_jnl_if_visible(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam_cb_close_jnl(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam__cb_lock_timeout(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam_cb_lock_granted(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam_cb_lock_blocking(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- Messages, users and the dead back-end scan (jam_msg.cpp) ---- */

/* Defines the dictionary types 2282..2286 and 2289..2293; for jam_first_call. */
void jam__define_msg_types(void);
/* The dictionary type of a message code; a code above 4 is an internal
   error (only for our own sends). */
int32_t jam__qmc_to_dtype_or_die(uint32_t code);
zeb_status_t jam__send_msg(ncf_ndb_t *target, uint32_t len, jam_usr_qry_blk_t *p_uqb, jam_dead_be_blk_t *p_dbb,
                           ncf_fdb_t *p_fdb, const qrm_rsp_id_t *next_rsp, void *msg);
zeb_status_t jam__send_pl_query(ncf_fdb_t *p_fdb, void *msg, uint32_t len, uint32_t sel);
zeb_status_t jam_qrm_query_handler(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                   ncf_fdb_t *p_fdb, int32_t dtype);
zeb_status_t jam_qrm_response_handler(zeb_status_t status, void *usr_ctxt, void *msg, uint32_t len,
                                      uint32_t outstanding, ncf_ndb_t *p_ndb);
void jam_cb_dispatch_jam_event(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam__queue_user_event(jam_evt_code_t code, const knl_net_full_id_t *jnl_node_id, ncf_fdb_t *p_fdb);
void broadcast_jnl_event(uint32_t nr_hops, const knl_net_full_id_t *jnl_node_id, jam_code_t code,
                         const knl_net_full_id_t *opener, ncf_fdb_t *p_fdb, ncf_ndb_t *target);
void broadcast_jnl_lock_rel_req(uint32_t nr_hops, const knl_net_full_id_t *jnl_node_id, jam_code_t code,
                                const knl_net_full_id_t *opener, ncf_fdb_t *p_fdb, uint32_t lock_type);
/* The facility's DBB; made cleared when make is set, else NULL when none. */
jam_dead_be_blk_t *jam__find_dbb(ncf_fdb_t *p_fdb, zeb_bool_t make);
void start_dead_be_scan(ncf_fdb_t *p_fdb, zeb_bool_t fast);
void kick_dead_be_scan(ncf_fdb_t *p_fdb);
void jam_cb_scan_dead_be(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
ncf_ndb_t *get_next_cnfg_be(ncf_fdb_t *p_fdb, ncf_ndb_t **cursor);
ncf_ndb_t *jam__first_sby_be(jam_dead_be_blk_t *p_dbb);
void poll_next_dead_be(jam_dead_be_blk_t *p_dbb);
void send_sby_open_req(jam_dead_be_blk_t *p_dbb);
void jam_cb_poll_next_standby_be(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam__CheckDeadBeScans(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb);
/* Peer messages dropped since the process started, by reason. */
typedef struct jam_msg_drop_counts_t {
    uint32_t bad_length; /* shorter than the code's layout, or a header length out of range */
    uint32_t bad_code;   /* a code outside 0..4 */
    uint32_t bad_sender; /* sender not linked, without the role, or a journal of no back end */
} jam_msg_drop_counts_t;
const jam_msg_drop_counts_t *jam_msg_get_drop_counts(void);
/* The two sends of the query/response manager, replaceable in tests. */
typedef struct jam_msg_ops_t {
    zeb_status_t (*query)(qrm_qcr_t *ctx, ncf_ndb_t *const *nodes, const void *msg, uint32_t len, void *usr_ctxt,
                          ncf_fdb_t *p_fdb, const int32_t *p_dtype);
    zeb_status_t (*respond)(const qrm_rsp_id_t *rsp_id, const void *msg, uint32_t len, const int32_t *p_dtype);
} jam_msg_ops_t;
#ifdef ZEB_FAULT_INJECTION
/* Tests: replace the sends (NULL restores them); forget the queries, the
   list of back ends, the counters, and one registration. */
void jam_msg_test_set_ops(const jam_msg_ops_t *ops);
void jam_msg_test_reset(void);
void jam_msg_test_undeclare(uint32_t dsp_code);
#endif

/* ---- The registered answers of higher subsystems (jam_hook.cpp) ----
   Each asks the registered hook, or answers as jam.h says when none is. */
zeb_bool_t jam__jnl_is_isolated(void);
void jam__apply_failback_policy(zeb_bool_t failback);
void jam__jnl_unusable(const ncf_fdb_t *p_fdb, zeb_status_t sts);
zeb_bool_t jam__fac_has_ftm_channels(const ncf_fdb_t *p_fdb);
/* Runs the registered stop routine; without one it only traces. */
void jam__stop_node(void);

/* ---- Resignation and node-network events (jam_rsg.cpp) ---- */

/* The resignation machine; sbs 4 is the link-gain entry, 19 the others. */
void jam__cb_check_jnl_isolation(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam__cb_blkast_rearm(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void jam_cb_run_close_script(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* data: the node-network event's (ndb pointer, fdb pointer). */
void jam_cb_handle_ncf_event(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the resignation state HOSTED, no timer, requests heeded. */
void jam_test_reset_resignation(void);
#endif

ZEB_END_DECLS

#endif
