/* Partitions and key ranges (subsystem rsc): records and routines private
   to the folder.  (Owners: rsc_core.cpp for the facility block, the roots,
   start-up, the event dispatch and the dumps; rsc_cnt.cpp for the process
   and partition counters; each later module's section below names its
   file.)

   Every record here is a typed record of the memory manager, in-process
   only (native pointers), except the process counter block, whose layout
   is shared by every process of the node (rsc/rsc.h).  Everything runs in
   the ACP's event-loop thread and takes no locks. */
#ifndef ZEB_RSC_RSC_INT_H
#define ZEB_RSC_RSC_INT_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"
#include "runtime/err_sts.h"
#include "runtime/rdm_index.h"
#include "knl/knl_n2id.h"
#include "jnl/jam.h"
#include "rsc/rsc.h"
#include "rsc/rsc_key.h"
#include "runtime/utl.h"
#include "jnl/jnl.h"

#include <cstddef>
#include <cstdint>

struct ncf_fdb_t;
struct ncf_ndb_t;

constexpr uint32_t rsc__sbs = env_sbs_rsc;

/* ---------------------------------------------------------------------
   Record types (120 x 13 + ordinal), registered in this order by the
   first call.  The types of parts not built yet keep their numbers.
   --------------------------------------------------------------------- */
enum rsc_dtype_t : int32_t {
    rsc_dt_node_header = 1561,
    rsc_dt_node_list = 1562,
    rsc_dt_r_rcvinf = 1563,
    rsc_dt_ksd = 1564,
    rsc_dt_krd = 1565,
    rsc_dt_ios_chan_type = 1566,
    rsc_dt_prt_ps = 1567,
    rsc_dt_prt_state = 1568,
    rsc_dt_dclcalls = 1569,
    rsc_dt_dcl_calls = 1570,
    rsc_dt_prt_failover_policy = 1571,
    rsc_dt_krb_state = 1572,
    rsc_dt_krb = 1573,
    rsc_dt_bpsb = 1574,
    rsc_dt_hist_nodename = 1575,
    rsc_dt_hist_ulong = 1576,
    rsc_dt_prt_counter = 1577,
    rsc_dt_prc_cntr_hdr = 1578,
    rsc_dt_prc_cntr_pageb = 1579,
    rsc_dt_prc_cntr_pidb = 1580,
    rsc_dt_prc_cntr = 1581,
    rsc_dt_ems_hdr = 1582,
    rsc_dt_fe_ems_hdr = 1583,
    rsc_dt_be_ems_hdr = 1584,
    rsc_dt_ems = 1585,
    rsc_dt_fad_hdr = 1586,
    rsc_dt_fad = 1587,
    rsc_dt_ppb_hdr = 1588,
    rsc_dt_tx_pres_state = 1589,
    rsc_dt_ppb = 1590,
    rsc_dt_tpsb = 1591,
    rsc_dt_srv_dpb_hdr = 1592,
    rsc_dt_req_dpb_hdr = 1593,
    rsc_dt_dpb_hdr = 1594,
    rsc_dt_req_sts = 1595,
    rsc_dt_evt_array = 1596,
    rsc_dt_dpb = 1597,
    rsc_dt_msg_instance = 1598,
    rsc_dt_qrmmsg_header = 1599,
    rsc_dt_qrmmsg_updmsk = 1600,
    rsc_dt_qrmmsg_dclsrv = 1601,
    rsc_dt_qrmmsg_dclsts = 1602,
    rsc_dt_qrmmsg_keyinf = 1603,
    rsc_dt_qrmmsg_delscl = 1604,
    rsc_dt_v2msg_updmsk = 1605,
    rsc_dt_v2msg_keyinf = 1606,
    rsc_dt_v2msg_header = 1607,
    rsc_dt_v2_updmsk_msg = 1608,
    rsc_dt_v2_keyinf_msg = 1609,
    rsc_dt_phr = 1610,
    rsc_dt_ppb_actnq = 1611,
    rsc_dt_ppb_oper = 1612,
    rsc_dt_ppb_pend = 1613,
    rsc_dt_krb_event = 1614,
    rsc_dt_krb_his = 1615,
    rsc_dt_ppb_event = 1616,
    rsc_dt_ppb_his = 1617,
};
#define RSC_NR_DTYPES 57
static_assert(rsc_dt_ppb_his - rsc_dt_node_header + 1 == RSC_NR_DTYPES, "57 record types");

/* Event codes of subsystem rsc. */
enum rsc_evt_t : uint32_t {
    rsc_evt_tr_be_loss = 0,
    rsc_evt_ppb_rundown_next = 1,
    rsc_evt_partition_deleted = 2,
    rsc_evt_prt_suspend_timeout = 3,
    rsc_evt_priswitch = 4,
    rsc_evt_checkpri = 5,
    rsc_evt_check_trok = 6,
    rsc_evt_cl_nonrecpar_chan = 7,
    rsc_evt_wait_master = 8,
    rsc_evt_rcv_fail_held = 9,
};
#define RSC_EVT_COUNT 10
extern const char *const rsc_evt_names[RSC_EVT_COUNT];

/* The journal access manager's dispatch code of this subsystem. */
#define RSC_JAM_DSP_CODE 13u

/* Key-range identifier: bits 0-15 the slot of the node's krid table,
   16-23 a generation, 24-31 the kind (0 free). */
typedef uint32_t rsc_krid_t;
#define RSC_KRID_SLOT(krid) ((uint32_t)(krid)&0xFFFFu)
#define RSC_KRID_KIND(krid) (((uint32_t)(krid) >> 24) & 0xFFu)
/* The slot index is 16 bits wide (0 to 65535): no node has more slots than
   this, which is also the most START ZEB /PARTITIONS takes. */
#define RSC_MAX_PARTITION_SLOTS 65536u
/* Longest value of the "partition" node parameter read at start-up. */
#define RSC_PARTITION_PARAM_SIZE 256u
#define RSC_PARTITION_PARAM "partition"

/* Channel open flags that this part reads. */
#define RSC_OPEN_TR_CALL_OUT 0x10u
#define RSC_OPEN_BE_CALL_OUT 0x20u

/* State of a back end's partition (carried in DCLSRV and DCLSTS). */
enum rsc_prt_ps_t : uint32_t {
    rsc_ps_wt_tr_ok = 0,
    rsc_ps_wt_quorum = 1,
    rsc_ps_lcl_rec = 2,
    rsc_ps_lcl_rec_fail = 3,
    rsc_ps_lcl_rec_icpl = 4,
    rsc_ps_lcl_rec_cpl = 5,
    rsc_ps_shd_rec = 6,
    rsc_ps_shd_rec_fail = 7,
    rsc_ps_shd_rec_icpl = 8,
    rsc_ps_shd_rec_cpl = 9,
    rsc_ps_catchup = 10,
    rsc_ps_standby = 11,
    rsc_ps_active = 12,
    rsc_ps_pri_act = 13,
    rsc_ps_sec_act = 14,
    rsc_ps_remember = 15,
    rsc_ps_no_servers = 16,
    rsc_ps_rundown = 17,
};
#define RSC_PRT_PS_COUNT 18

/* Calls of the declaration protocol, in the partition's call history. */
enum rsc_dclcalls_t : uint32_t {
    send_dclsrv_master = 0,
    send_dclsrv_other = 1,
    send_dclsts_ok = 2,
    send_dclsts_error = 3,
    handle_dclsrv_ok = 4,
    handle_dclsrv_error = 5,
    handle_dclsts_ok = 6,
    handle_dclsts_error = 7,
};

/* ---------------------------------------------------------------------
   Roots and headers.  Every header holds a single 32-bit word.
   --------------------------------------------------------------------- */
struct rsc_fad_hdr_t {
    uint32_t hdr_flags; /* bit 0 pjr_scan_done */
};
#define RSC_FAD_HDR_PJR_SCAN_DONE 0x1u
struct rsc_dpb_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_ppb_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_ems_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_prc_cntr_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_req_dpb_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_srv_dpb_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_fe_ems_hdr_t {
    uint32_t hdr_unused;
};
struct rsc_be_ems_hdr_t {
    uint32_t hdr_unused;
};

/* The node-wide roots, made by start-up without a parent. */
struct rsc_roots_t {
    rsc_fad_hdr_t *fad_hdr;
    rsc_dpb_hdr_t *dpb_hdr;
    rsc_ppb_hdr_t *ppb_hdr;
    rsc_ems_hdr_t *ems_hdr;
    rsc_prc_cntr_hdr_t *prc_cntr_hdr;
};
extern rsc_roots_t rsc_g_roots;

/* ---------------------------------------------------------------------
   Facility block
   --------------------------------------------------------------------- */
enum rsc_fad_flag_t : uint32_t {
    rsc_fad_in_table = 0x01,
    rsc_fad_fe = 0x02,          /* this node is a front end of the facility */
    rsc_fad_tr = 0x04,          /* router */
    rsc_fad_be = 0x08,          /* back end */
    rsc_fad_keyinf_sent = 0x10,
    rsc_fad_fac_inited = 0x20,  /* the facility was initialised */
    rsc_fad_quorate = 0x40,     /* the back-end role of this node is quorate */
    rsc_fad_jnl_up = 0x80,      /* the partition history has been read */
    rsc_fad_jnl_failed = 0x100, /* the own journal could not be opened */
};

/* Architecture code of fad_key_arch before any key offsets are known. */
#define RSC_KEY_ARCH_UNKNOWN 17
/* Buckets of a facility's history index, keyed by the first 8 bytes of a
   history record (its journal entry id). */
#define RSC_PHR_INDEX_BUCKETS 1024u
#define RSC_PHR_INDEX_KEY_LEN 8u

struct rsc_fad_t {
    uint32_t fad_flags;               /* rsc_fad_flag_t */
    ncf_fdb_t *fad_facid;             /* the facility */
    rsc_krt_root_t *fad_krbroot;      /* key-range tree (router) */
    uint32_t fad_minmsglen;           /* shortest message that holds the key (router) */
    uint32_t fad_tr_access;           /* access hash of the servers (router) */
    uint32_t fad_tr_nr_keysegs;       /* router's key definition */
    rsc_ksd_t *fad_tr_ksdarradr;
    uint32_t fad_fe_access;           /* the router's key information, as KEYINF told it */
    uint32_t fad_fe_nr_keysegs;
    rsc_ksd_t *fad_fe_ksdarradr;
    uint32_t fad_fe_ftm_channels;     /* foreign-TM client channels on this front end */
    int32_t fad_key_arch;             /* ncf_ndb_arch_t of the key offsets */
    rdm_index_t *fad_phr_index;       /* history records by journal entry id */
};

/* ---------------------------------------------------------------------
   Channel open flags (zeb_ope_flag_t) read by the partition subsystem.
   --------------------------------------------------------------------- */
#define RSC_OPE_CLIENT 0x1u
#define RSC_OPE_SERVER 0x2u
#define RSC_OPE_SHADOW 0x40u
#define RSC_OPE_NO_STANDBY 0x80u
#define RSC_OPE_NO_CONCURRENT 0x100u
#define RSC_OPE_KOLVANE_MANAGED 0x400u
#define RSC_OPE_XA_MANAGED 0x800u
#define RSC_OPE_CREATE_PARTITION 0x1000u
#define RSC_OPE_DELETE_PARTITION 0x2000u
#define RSC_OPE_FOREIGN_TM 0x4000u
#define RSC_OPE_CALL_OUT (RSC_OPEN_TR_CALL_OUT | RSC_OPEN_BE_CALL_OUT)

/* krid kinds (top byte) */
#define RSC_KRID_KIND_PARTITION 1u
#define RSC_KRID_KIND_FE_CALL_OUT 2u
#define RSC_KRID_KIND_TR_CALL_OUT 3u
#define RSC_KRID_KIND_BE_CALL_OUT 4u
#define RSC_KRID_KIND_FOREIGN_TM 6u

/* ---------------------------------------------------------------------
   Open request of an application channel (API events 2 and 14), byte
   offsets in the message body; 32-bit little-endian words.  The body is
   at least RSC_OREQ_FIXED_LEN bytes; from there come nr_keysegs
   descriptors of 12 bytes {type, length, offset}, then the low bounds and
   the high bounds (each as long as the sum of the segment lengths).
   --------------------------------------------------------------------- */
#define RSC_OREQ_PID 0u
#define RSC_OREQ_IPCHDL 4u
#define RSC_OREQ_CHAN 8u
#define RSC_OREQ_FLAGS 20u
#define RSC_OREQ_FACNAM 24u      /* 32 bytes */
#define RSC_OREQ_RCPNAM 56u      /* 32 bytes */
#define RSC_OREQ_ZEB_EVTNUM 88u  /* 256 bytes: 255-byte set and its pad byte */
#define RSC_OREQ_USER_EVTNUM 344u /* 256 bytes */
#define RSC_OREQ_ACCESS 600u     /* 32 bytes */
#define RSC_OREQ_NR_KEYSEGS 632u
#define RSC_OREQ_DTX_LOG_ID 636u /* 16 bytes */
#define RSC_OREQ_PRTNAM 652u     /* 64 bytes */
#define RSC_OREQ_RMNAME 716u     /* 32 bytes */
#define RSC_OREQ_FIXED_LEN 748u
#define RSC_OREQ_KSD_LEN 12u
/* Channel numbers of a process (bits 0-15 of the channel word). */
#define RSC_MAX_CHANNEL 1024u
/* Key segment types of an open request (zeb_keyseg_type_t). */
#define RSC_OREQ_KEYSEG_SIGNED 0u
#define RSC_OREQ_KEYSEG_UNSIGNED 1u
#define RSC_OREQ_KEYSEG_STRING 2u

/* Close request (API events 3 and 15): byte offsets. */
#define RSC_CREQ_IPCHDL 4u
#define RSC_CREQ_CHAN 8u
#define RSC_CREQ_FACID 16u
#define RSC_CREQ_LEN 24u

/* ---------------------------------------------------------------------
   Partition records
   --------------------------------------------------------------------- */
enum rsc_prt_failover_policy_t : uint32_t {
    rsc_prt_fail_to_standby = 0,
    rsc_prt_fail_to_shadow = 1,
    rsc_prt_pre_v32_compatibilty = 2,
};
enum rsc_tx_pres_state_t : uint32_t {
    rsc_tx_active = 0,
    rsc_tx_suspending = 1,
    rsc_tx_suspended = 2,
};
/* Requester declaration state (dpb_req_sts). */
enum rsc_req_sts_t : uint32_t {
    rsc_rs_notreq = 0,
    rsc_rs_init = 1,
    rsc_rs_wait_keyinf = 2,
    rsc_rs_wait_jnlscan = 3,
    rsc_rs_wait_jnlrcvy = 4,
    rsc_rs_declared = 5,
};

#define RSC_PPB_NAME_SIZE 64
#define RSC_RMNAME_SIZE 32
#define RSC_DEFAULT_PARTITION_PREFIX "ZEB$DEFAULT_PARTITION"

/* A back end's partition (child of its rsc_fad_t, also linked under the
   node-wide root rsc_g_roots.ppb_hdr).  Children: its router views
   (rsc_tpsb_t), the declaration blocks of its servers, parked opens
   (rsc_ppb_actnq_t) and pending commands (rsc_ppb_pend_t). */
struct rsc_tpsb_t;
struct rsc_phr_t;
struct rsc_ppb_t {
    uint32_t ppb_dclflg;              /* zeb_ope_flag_t of the creating declaration */
    uint32_t ppb_curflg;              /* flags in force */
    uint32_t ppb_pst;                 /* rsc_prt_ps_t */
    uint32_t ppb_seq_nr;              /* priority declared to the routers; 0 none */
    uint32_t ppb_orig_seq_nr;
    uint32_t ppb_should_revert_pri;
    uint32_t ppb_bg_rec_comp;
    rsc_krid_t ppb_krid;
    knl_net_full_id_t ppb_rvy_be;     /* ncf_adr_t: back end to recover from */
    rsc_tpsb_t *ppb_master_tpsb;
    uint32_t ppb_access;              /* access hash; 0 not set */
    rsc_krd_t ppb_krd;
    ncf_fdb_t *ppb_fdbptr;
    uint32_t ppb_remember_pending;
    char ppb_name[RSC_PPB_NAME_SIZE]; /* empty for a call-out partition */
    jnl_je_id_t ppb_pjr_jnl_entry;    /* second word 0: none */
    rsc_phr_t *ppb_phr;
    uint32_t ppb_jnlcntx;             /* journal read context of the rundown */
    uint32_t ppb_tx_presentation_state; /* rsc_tx_pres_state_t */
    uint32_t ppb_failover_policy;     /* rsc_prt_failover_policy_t */
    uint32_t ppb_rcvy_retry_count;
    char ppb_rminame[RSC_RMNAME_SIZE];
    utl_his_hdr_t ppb_his;
    uint32_t ppb_txn_delay;
    uint32_t ppb_ignore_rec;
    uint32_t ppb_timer_id;            /* the one pending partition timer; 0 none */
    uint32_t ppb_wait_master_timer;   /* the pending look for a master router; 0 none */
    uint32_t ppb_rcv_fail_timer;      /* a failed local recovery's report held back; 0 none */
    int64_t ppb_rcv_fail_us;          /* monotonic time of the last one reported; 0 none */
};

/* One router's view of a partition (child of the partition). */
struct rsc_tpsb_t {
    ncf_ndb_t *tpsb_ndbptr;
    uint32_t tpsb_pst;                /* rsc_prt_ps_t that router last asked for */
    rsc_ppb_t *tpsb_ppbptr;
    knl_net_full_id_t tpsb_rvy_be;
};

/* Partition history record (child of the facility's rsc_fad_t, in its
   fad_phr_index by phr_journal_entry). */
struct rsc_phr_t {
    jnl_je_id_t phr_journal_entry;    /* {0,0}: no PJR known */
    char *phr_name;                   /* plain block of rsc, or NULL */
    ncf_fdb_t *phr_fdb;
    rsc_krid_t phr_krid;
    rsc_krd_t phr_krd;
    uint32_t phr_version;
    int64_t phr_creation_time;
    uint32_t phr_txs_to_recover;
    uint32_t phr_tx_remember_found;
    rsc_ppb_t *phr_ppb;               /* the live partition linked to it, or NULL */
};

/* A parked open event (child of a rsc_fad_t or a rsc_ppb_t); owns its copy. */
struct rsc_ppb_actnq_t {
    uint32_t aq_sbs;
    uint32_t aq_evtcod;
    void *aq_msgptr;                  /* plain block of rsc */
    uint32_t aq_msglen;
};

/* Operation of a pending partition command. */
enum rsc_ppb_oper_t : uint32_t {
    rsc_prt_undefined = 0,
    rsc_prt_suspend = 1,
    rsc_prt_shadow_change = 2,
};

/* A pending partition command (SET PARTITION; child of a rsc_ppb_t): the
   requester is answered when the engine or the routers report back.
   rsc_free_pnd cancels the timer and frees the operator's name. */
struct rsc_ppb_pend_t {
    uint32_t pnd_channel;
    uint32_t pnd_ipchdl;
    uint32_t pnd_timeout_secs;
    uint32_t pnd_timer_id;            /* 0: no timer */
    uint32_t pnd_sequence;            /* suspend sequence number of its timer */
    char *pnd_loginname;              /* plain block of rsc, or NULL */
    rsc_krid_t pnd_krid;
    uint32_t pnd_operation;           /* rsc_ppb_oper_t */
};

/* Partition journal record (PJR, record class 0x20000), fixed part; all
   words in the writer's byte order. */
#define RSC_PJR_VERSION 0x02FDFF76u
#define RSC_PJR_FIXED_LEN 112u
#define RSC_PJR_OFF_VERSION 0u
#define RSC_PJR_OFF_FIXLEN 4u
#define RSC_PJR_OFF_TOTLEN 8u
#define RSC_PJR_OFF_NAME 12u
#define RSC_PJR_OFF_KRID 76u
#define RSC_PJR_OFF_CTIME 80u
#define RSC_PJR_OFF_NSEGS 84u
#define RSC_PJR_OFF_KEYLEN 88u
#define RSC_PJR_OFF_KSD 92u
#define RSC_PJR_OFF_LOW 96u
#define RSC_PJR_OFF_HIGH 100u
#define RSC_PJR_OFF_LOWTXT 104u
#define RSC_PJR_OFF_HIGHTXT 108u

/* ---------------------------------------------------------------------
   Records of the parts not built here: the counter code links declaration
   blocks, the dumps walk the rest by type.
   --------------------------------------------------------------------- */
/* ---------------------------------------------------------------------
   Router: key-range blocks and their back ends
   --------------------------------------------------------------------- */
enum rsc_krb_state_t : uint32_t {
    rsc_kr_not_defined = 0,
    rsc_kr_blocked = 1,
    rsc_kr_active = 2,
    rsc_kr_catchup = 3,
    rsc_kr_takeovr = 4,
    rsc_kr_lagging = 5,
};
/* krb_flags */
#define RSC_KRB_KRGAIN_SENT 0x1u       /* the key-range gain event was raised */
#define RSC_KRB_GENERAL_ELECTION 0x2u  /* the next election considers every back end */
/* bpsb_flags: a shadow-mode correction still to be told to the back end */
#define RSC_BPSB_SHADOW_ON 0x1u
#define RSC_BPSB_SHADOW_OFF 0x2u
/* Declaration flag of the STRICT_SHD_ORDER setting: all back ends of a key
   range must agree on it. */
#define RSC_OPE_STRICT_SHD_ORDER 0x80000u

/* A router's key-range block: child of the facility's rsc_fad_t, its nodes
   in the facility's key-range tree; children: its rsc_bpsb_t blocks and
   rsc_krb_his_t records. */
struct rsc_bpsb_t;
struct rsc_krb_t {
    uint32_t krb_sts;                 /* rsc_krb_state_t */
    uint32_t krb_dclflg;
    uint32_t krb_curflg;              /* open flags in force (SHADOW, NO_STANDBY, STRICT_SHD_ORDER) */
    uint8_t *krb_low_bound_data;      /* packed bounds, key length + 1 bytes (plain blocks of rsc) */
    uint8_t *krb_high_bound_data;
    char *krb_low_bound;              /* printable bounds (rsc_new_bound_string) */
    char *krb_high_bound;
    uint32_t krb_node_count;
    uint32_t krb_node_scan_count;
    rsc_node_list_t *krb_node_list;   /* krb_node_count tree nodes (rsc_create_node_list) */
    rsc_bpsb_t *krb_pri_act_bpsbptr;  /* elected primary, or NULL */
    ncf_ndb_t *krb_prv_pri_ndbptr;    /* node last active as primary */
    rsc_bpsb_t *krb_sec_act_bpsbptr;  /* elected secondary, or NULL */
    ncf_ndb_t *krb_prv_sec_ndbptr;    /* node last active as secondary */
    uint32_t krb_flags;               /* RSC_KRB_* */
    ncf_fdb_t *krb_fdbptr;
    uint32_t krb_failover_policy;     /* rsc_prt_failover_policy_t */
    uint8_t krb_cur_inaug_pri_cluid[80]; /* cluster id of the inaugurated primary */
    ncf_ndb_t *krb_prv_inaug_pri_ndbptr; /* its node; NULL until one was inaugurated */
    utl_his_hdr_t k_his;              /* header of the rsc_krb_his_t records */
};

/* One back end of a key range (child of its rsc_krb_t; at most one per node). */
#define RSC_BPSB_NAME_SIZE 64
#define RSC_BPSB_ALIAS_SIZE 81
struct rsc_bpsb_t {
    uint8_t bpsb_cluid[80];           /* declared cluster id: equal ids = same site */
    ncf_ndb_t *bpsb_ndbptr;
    uint32_t bpsb_seq_nr;             /* priority, lower preferred; never 0 once handled */
    rsc_krid_t bpsb_krid;             /* the back end's krid of the partition */
    uint32_t bpsb_pst;                /* declared, then proposed rsc_prt_ps_t */
    knl_net_full_id_t bpsb_rvy_be;    /* declared, then proposed recovery back end */
    rsc_krb_t *bpsb_krbptr;
    char bpsb_name[RSC_BPSB_NAME_SIZE];
    char bpsb_clu_alias[RSC_BPSB_ALIAS_SIZE];
    uint32_t bpsb_flags;              /* RSC_BPSB_SHADOW_* */
};

/* Events of a key range's history. */
enum rsc_krb_event_t : uint32_t {
    rsc_krb_undefined = 0,
    rsc_krb_msg_in = 1,
    rsc_krb_msg_out = 2,
    rsc_krb_no_action = 3,
    rsc_krb_quorum_event = 4,
    rsc_krb_delscl = 5,
};
/* One history record of a key range (child of its rsc_krb_t). */
struct rsc_krb_his_t {
    uint32_t kh_aatime;               /* cached time, seconds */
    uint32_t kh_aatype;               /* rsc_krb_event_t */
    uint32_t kh_krb_state;            /* krb_sts at that moment */
    ncf_ndb_t *kh_ndb;
    uint32_t kh_sts;
    uint32_t kh_ps;
    uint32_t kh_quo_state;            /* router quorum state at that moment */
    char kh_rvy_be[32];               /* display name of the recovery back end */
};

/* One history record of a partition (child of its rsc_ppb_t). */
struct rsc_ppb_his_t {
    uint32_t ph_aatime;               /* cached time, seconds */
    uint32_t ph_aatype;               /* rsc_ppb_event_t */
    ncf_ndb_t *ph_ndb;                /* node or NULL */
    uint32_t ph_sts;                  /* status; 0 for an NCF event */
    uint32_t ph_ps;                   /* rsc_prt_ps_t */
    uint32_t ph_quo_state;            /* back-end quorum state at that moment */
    uint32_t ph_ncf_ev;               /* the NCF event for rsc_ppb_e_ncf_event, else 63 */
    char ph_rvy_be[32];               /* display name of the recovery back end */
};
#define RSC_PPB_HIS_NO_NCF_EV 63u

/* Data of rsc_evt_tr_be_loss for the transaction engine: the facility by
   id, the lost node by its handle, the krid (0: every key range). */
struct rsc_tr_be_loss_t {
    uint32_t fdb_id;
    uint32_t ndb_sequence;
    uint32_t krid;
};
static_assert(sizeof(rsc_tr_be_loss_t) == 12, "be-loss data is 12 bytes");

/* ZEB event numbers of the key-range events raised to front ends. */
#ifndef ZEB_EVTNUM_KEYRANGEGAIN
#define ZEB_EVTNUM_KEYRANGEGAIN 102u
#endif
#ifndef ZEB_EVTNUM_KEYRANGELOSS
#define ZEB_EVTNUM_KEYRANGELOSS 103u
#endif

/* 255-byte event number set: bit n is bit (n mod 8) of byte n / 8. */
#define RSC_EVT_ARRAY_SIZE 255
typedef uint8_t rsc_evt_array_t[RSC_EVT_ARRAY_SIZE];

/* Event-mask block (router): the event sets and names of one front end
   or back end of the facility, from its last UPDMSK.  Child of the
   facility's rsc_fad_t, linked under rsc_g_roots.ems_hdr and under the
   facility's front-end or back-end header. */
#define RSC_EMS_BLID 0x00736d65u /* "ems" and a zero byte */
struct rsc_ems_t {
    uint32_t ems_blid;                /* RSC_EMS_BLID */
    ncf_ndb_t *ems_ndbe;              /* the node whose masks these are */
    rsc_evt_array_t ems_zeb_evtnum;
    rsc_evt_array_t ems_user_evtnum;
    uint32_t ems_nr_evtnams;
    uint8_t *ems_evtnamtab;           /* plain block of rsc, NULL when empty */
    uint32_t ems_evtnamtablen;        /* bytes of ems_evtnamtab: every walk stays inside */
};

/* Declaration block of one declared application channel. */
#define RSC_DPB_EVTNAM_SIZE 32
#define RSC_DPB_PID_START_SIZE 20
struct rsc_dpb_t {
    uint32_t dpb_krid;                /* server: its partition; FOREIGN_TM requester: kind 6 */
    uint32_t dpb_mhqid;               /* the application's IPC handle */
    uint32_t dpb_chan;                /* zeb_channel_t */
    knl_pid_t dpb_pid;
    uint32_t dpb_dclflg;              /* zeb_ope_flag_t: the open flags */
    uint32_t dpb_flags;               /* bit 0 dclsts_sent */
    void *alignment_dummy;
    rsc_evt_array_t dpb_zeb_evtnum;
    uint8_t dpb_zeb_pad;
    rsc_evt_array_t dpb_user_evtnum;
    uint8_t dpb_user_pad;
    uint32_t dpb_evtnamlen;           /* 0 to 32 */
    char dpb_evtnam[RSC_DPB_EVTNAM_SIZE]; /* not terminated when full */
    uint32_t dpb_req_sts;             /* rsc_req_sts_t */
    uint32_t dpb_req_access;          /* access hash of a requester */
    /* Start time of dpb_pid when it declared (knl_get_pid_start_time):
       a pid the kernel has since given to another process is not ours. */
    char dpb_pid_start[RSC_DPB_PID_START_SIZE];
};

/* ---------------------------------------------------------------------
   Counters
   --------------------------------------------------------------------- */

/* A ring of 32 entries; appending writes entry next and moves next on. */
#define RSC_HIST_ENTRIES 32
#define RSC_HIST_NAME_SIZE 32
struct rsc_hist_ulong_t {
    uint32_t next;
    uint32_t hist[RSC_HIST_ENTRIES];
};
struct rsc_hist_nodename_t {
    uint32_t next;
    char hist[RSC_HIST_ENTRIES][RSC_HIST_NAME_SIZE];
};

/* The ACP's counters of one partition slot (ACP memory; one per slot and
   one more, indexed by krid AND 0xFFFF). */
struct rsc_prt_counter_t {
    uint32_t fac_indx;                /* the facility's id (fdb_id) */
    uint32_t partition_id;            /* the krid */
    uint32_t rsc_servers;
    char rsc_rvy_be[32];
    uint32_t rsc_lcl_rvy_scanned, rsc_shd_rvy_scanned;
    uint32_t rsc_kr_lobound, rsc_kr_hibound, rsc_kr_segments;
    uint32_t rsc_partition_warning;
    uint32_t crm_prt_starts_received, crm_prt_starts_dispatched, crm_prt_starts_aborted_undispatched;
    uint32_t crm_prt_enqs_received, crm_prt_enqs_dispatched, crm_prt_enqs_aborted_undispatched;
    uint32_t crm_prt_replay_enqs_dispatched, crm_prt_bytes_received, crm_prt_bytes_dispatched;
    uint32_t crm_prt_replies_issued, crm_prt_replies_bytes, crm_prt_vote_req_received;
    uint32_t crm_prt_vote_req_dispatched, crm_prt_votes_issued, crm_prt_aborts_issued;
    uint32_t crm_prt_commits_dispatched, crm_prt_aborts_dispatched, crm_prt_acks_received;
    uint32_t crm_prt_vreqs_outstanding, crm_prt_votes_outstanding, crm_prt_acks_outstanding;
    uint32_t crm_prt_active_csn, crm_prt_csn_count, crm_prt_txns_per_csn, crm_prt_csn_group;
    uint32_t crm_prt_txns_requeued, crm_prt_dlktxres_aborts, crm_lcl_rvy_txns_recovered;
    uint32_t crm_shd_rvy_txns_recovered, crm_shd_rvy_txns_copied, crm_copied_txns_recovered;
    uint32_t crm_prt_indep_accepts, crm_prt_max_qd_rcvy_tx, crm_prt_max_qd_replay_tx;
    char partition_start[32];
    uint32_t partition_epoch;
    rsc_hist_ulong_t bpt_state_hist;
    rsc_hist_ulong_t bpt_call_hist;
    rsc_hist_ulong_t bpt_call_timestamp;
    rsc_hist_ulong_t bpt_call_state_hist;
    rsc_hist_ulong_t bpt_call_seqnr_hist;
    rsc_hist_nodename_t bpt_call_node_hist;
    char image_name[64];
};

/* Process counter pages: 11 blocks of RSC_PRC_CNTR_SIZE bytes each. */
#define RSC_PRC_CNTR_PER_PAGE 11u
#define RSC_PRC_CNTR_PAGE_SIZE (RSC_PRC_CNTR_PER_PAGE * (uint32_t)sizeof(rsc_prc_cntr_t))
/* Page numbers that an earlier ACP may have left behind. */
#define RSC_PRC_CNTR_MAX_PAGES 99u
#define RSC_PAGEB_BLID 0x68676170u /* "pagh" */
#define RSC_PIDB_BLID 0x62646970u  /* "pidb" */

/* One page of process counters (ACP memory; child of the counter root). */
struct rsc_prc_cntr_pageb_t {
    uint32_t blid;                    /* "pagh" */
    char section_name[22];            /* not filled */
    uint32_t page_size;
    uint32_t page_number;             /* from 1, in creation order */
    rsc_prc_cntr_t *page_ptr;         /* the mapped page */
    uint32_t use_count;               /* blocks in use, 0 to 11 */
};

/* One process with declared channels (ACP memory; child of the counter
   root, linked under its page block; its declaration blocks under it). */
struct rsc_prc_cntr_pidb_t {
    uint32_t blid;                    /* "pidb" */
    knl_pid_t process_id;
    uint32_t ipchdl;
    uint32_t page_offset;             /* slot in the page */
};

/* Module-wide state of the subsystem. */
struct rsc_globals_t {
    uint32_t max_partition;           /* slots; 0 before start-up */
    rsc_krid_t *krid_table;           /* max_partition words */
    rsc_prt_counter_t *prt_counters;  /* max_partition + 1 records */
    uint32_t old_pages_removed;       /* stale counter pages of an earlier ACP are gone */
    uint32_t started;
};
extern rsc_globals_t rsc_g;

ZEB_BEGIN_DECLS

/* ---- core (rsc_core.cpp) ---- */

/* Registers the record types of the subsystem. */
void rsc_define_types(void);
/* The facility's block; missing is a fatal internal error.  what is for
   the caller's own information and is never read. */
rsc_fad_t *rsc_get_fad(const ncf_fdb_t *p_fdb, const char *what);
/* The facility's block or NULL. */
rsc_fad_t *rsc_find_fad(const ncf_fdb_t *p_fdb);
/* The facility named by a quorum event's data (its first word) and its
   block, or NULL when the data is short or the facility has no block. */
rsc_fad_t *rsc_quo_event_fad(const void *data, uint32_t len, ncf_fdb_t **p_fdb);
/* Listener of the node network's events (registered by start-up). */
void rsc_ncf_event(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Trace dumps; each writes only while its own trace site is on. */
void rsc_dump_dpb(const char *label, void *hdr);
void rsc_dump_ems(const char *label, void *hdr);
void rsc_dump_tree(const char *label, rsc_fad_t *fad);
/* Block checks of our own invariants: a bad block is fatal. */
void rsc_check_ems_block(const rsc_ems_t *ems);
void rsc_check_ksd_block(const rsc_ksd_t *ksd);
/* The facility's name in a module-wide buffer (for traces). */
const char *rsc_fac_name(const ncf_fdb_t *p_fdb);
/* The node id as text in a module-wide buffer: "<null>", "<none>" for 80
   zero bytes, the node name cut at its first blank, or
   "<unresolved-node-name>". */
const char *rsc_node_id_text(const knl_net_full_id_t *id);
/* The all-zero node id ("no node": no recovery back end, none proposed),
   and whether an id is it. */
extern const knl_net_full_id_t rsc_no_node;
bool rsc_is_no_node(const knl_net_full_id_t *id);
/* A node block's name for traces and logs: "<null>" for none. */
const char *rsc_ndb_name(const ncf_ndb_t *p_ndb);
/* Frees a key descriptor array of the facility block (router's or front
   end's) and clears it and its count. */
void rsc_free_ksd_array(rsc_ksd_t **arr, uint32_t *count);
/* Deletes a facility block with everything under it. */
void rsc_free_fad(rsc_fad_t *fad);
/* The EMS dump's text of an event set: its last RSC_EMS_MASK_TEXT_BYTES
   bytes, highest first, as lower-case hex; buf holds 81 bytes. */
#define RSC_EMS_MASK_TEXT_BYTES 40
char *rsc_ems_mask_text(const uint8_t *set, char *buf);
/* Reads and checks the "partition" node parameter: 1 to 65536 slots. */
ZEB_NODISCARD zeb_status_t rsc_read_partition_param(uint32_t *slots);

/* ---- counters (rsc_cnt.cpp) ---- */

ZEB_NODISCARD zeb_status_t rsc_allocate_process_counters(rsc_dpb_t *dpb);
void rsc_get_prc_ctr_page_and_offset(rsc_dpb_t *dpb, uint32_t *page_nr, uint32_t *offset);
void rsc_deallocate_process_counters(rsc_prc_cntr_pidb_t *pidb);
rsc_prc_cntr_t *rscutl__GetProcessCountersPtr(rsc_prc_cntr_pidb_t *pidb);
/* The process block of a declaration block, or NULL. */
rsc_prc_cntr_pidb_t *rsc_find_pidb_of_dpb(rsc_dpb_t *dpb);
/* The process block of a process, or NULL. */
rsc_prc_cntr_pidb_t *rsc_find_pidb(knl_pid_t pid);
/* Deletes every counter page (the last call). */
void rsc_free_counter_pages(void);
/* Appending to the history rings of a partition counter record. */
void rsc_hist_add_ulong(rsc_hist_ulong_t *ring, uint32_t value);
void rsc_hist_add_name(rsc_hist_nodename_t *ring, const char *name);
/* The partition counter record of a krid (its slot), or NULL for a slot
   outside the table. */
rsc_prt_counter_t *rsc_get_prt_counter(rsc_krid_t krid);

/* ---- partition messages (rsc_msg.cpp; layouts in rsc_msg.h) ---- */

/* Sends one message to the null-terminated node list.  The caller's buffer
   is never changed: each send converts a copy to network order. */
void rsc_send_qrmmsg(ncf_ndb_t *const *nodes, const void *msg, uint32_t len, ncf_fdb_t *p_fdb);
/* DCLSRV of the partition (its ppb_pst, catch-up sent as SEC_ACT) to the
   router of the view, flags ORed into dclsrv_dclflg; dclsrv_rvy_be is the
   view's tpsb_rvy_be, so every router gets back its own proposal. */
void rsc_send_dclsrv(rsc_ppb_t *ppb, rsc_tpsb_t *tpsb, uint32_t add_flags);
/* DELSCL of a krid to every router of the facility. */
void rsc_send_delscl(rsc_fad_t *fad, rsc_krid_t krid);
/* Flat key range descriptor of the engine's recovery messages: converts
   between this node's form and a peer's; op flag 0x4 = network -> local,
   0x1 = byte order differs.  `avail` bounds what may be read; answers the
   converted length, 0 when the input does not hold a whole descriptor. */
uint32_t rsc_cnvrt_krd(const void *in, void *out, uint32_t avail, uint32_t op);
/* Registers the record types of the messages (from rsc_define_types). */
void rsc_msg_define_types(void);
/* Handlers of the five messages: the facility's block, the message checked
   against its length and in host order, that length, the sender.  The
   dispatcher calls them; rsc_handle_dclsts is the back end's (rsc_msg.cpp),
   the others belong to the router and front-end parts. */
struct rsc_qrmmsg_updmsk_t;
struct rsc_qrmmsg_dclsrv_t;
struct rsc_qrmmsg_dclsts_t;
struct rsc_qrmmsg_keyinf_t;
struct rsc_qrmmsg_delscl_t;
void rsc_handle_updmsk(rsc_fad_t *fad, const rsc_qrmmsg_updmsk_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void rsc_handle_dclsrv(rsc_fad_t *fad, const rsc_qrmmsg_dclsrv_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void rsc_handle_dclsts(rsc_fad_t *fad, const rsc_qrmmsg_dclsts_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void rsc_handle_keyinf(rsc_fad_t *fad, const rsc_qrmmsg_keyinf_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void rsc_handle_delscl(rsc_fad_t *fad, const rsc_qrmmsg_delscl_t *msg, uint32_t len, ncf_ndb_t *p_ndb);

/* ---- back-end partition state machine (rsc_psm.cpp) ---- */

const char *rsc_ps_to_str(uint32_t state);
const char *rsc_failover_policy_to_str(uint32_t policy);
int rsc_is_standby_state(uint32_t state);
void rsc__update_ppb_state_nolog(rsc_ppb_t *ppb, uint32_t new_state, const knl_net_full_id_t *rvy_be);
void rsc__update_ppb_state(rsc_ppb_t *ppb, uint32_t new_state, const knl_net_full_id_t *rvy_be);
void rsc_set_ppb_from_tpsbs(rsc_ppb_t *ppb);
ncf_ndb_t *get_master_tr(rsc_ppb_t *ppb);
int get_master_tpsbs_view_if_in_rvy(rsc_ppb_t *ppb, rsc_tpsb_t *m0, uint32_t *state);
int get_view_of_all_tpsbs_if_active(rsc_ppb_t *ppb, uint32_t *state);
void rsc__send_dclsrv_to_differing_trs(rsc_ppb_t *ppb);
rsc_tpsb_t *rsc__create_tpsb(rsc_ppb_t *ppb, ncf_ndb_t *p_ndb);
rsc_tpsb_t *rsc__find_tpsb(rsc_ppb_t *ppb, ncf_ndb_t *p_ndb);
rsc_ppb_t *rsc__find_ppb_by_krid(rsc_fad_t *fad, rsc_krid_t krid);
/* Krid table.  rsc_set_krid refuses (and ignores) a slot outside the
   table: a krid can come from another node's message or a journal. */
ZEB_NODISCARD zeb_status_t rsc_get_next_krid(uint32_t kind, rsc_krid_t *krid);
uint32_t rsc_free_krid(rsc_krid_t krid);
void rsc_unset_krid(rsc_krid_t krid);
/* The history of a partition: a bounded list of rsc_ppb_his_t records
   under it.  value is the status, or the NCF event for
   rsc_ppb_e_ncf_event; the node and recovery back end stay empty.  The _ex
   form takes every field (ncf_ev 63 when not an NCF event). */
void rsc__add_ppb_history(rsc_ppb_t *ppb, uint32_t event, uint32_t value);
void rsc__add_ppb_history_ex(rsc_ppb_t *ppb, uint32_t event, ncf_ndb_t *p_ndb, uint32_t sts, uint32_t state,
                             const knl_net_full_id_t *rvy_be, uint32_t ncf_ev);
/* Registers rsc_tpsb_t (called by rsc_define_types). */
void rsc_psm_define_types(void);
/* The 8-byte data of both partition timers: the partition is found again
   by these two when the timer fires, as it may be gone by then. */
struct rsc_prt_timer_data_t {
    uint32_t fac_id; /* fdb_id of the facility */
    uint32_t krid;
};
static_assert(sizeof(rsc_prt_timer_data_t) == 8, "timer data is 8 bytes");

#ifdef ZEB_FAULT_INJECTION
/* Test builds: the back-end quorum state the state machine reads for every
   facility (-1: the quorum module's own answer again). */
void rsc_test_set_be_quorum(int state);
/* Test builds: what the state machine sent and told, one line each:
   "dclsrv <router> <state>", "krs <state> <node>|-", "delscl" and
   "abort <status>". */
const char *rsc_test_psm_log(void);
void rsc_test_clear_psm_log(void);
#endif

/* ---- declaration blocks (rsc_dpb.cpp) ---- */

rsc_dpb_t *rsc_allocate_dpb_ex(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len, int with_counters);
rsc_dpb_t *rsc_allocate_dpb(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len);
/* Frees the block; answers the partition when it stays (or NULL). */
rsc_ppb_t *rsc_deallocate_dpb(rsc_dpb_t *dpb);
/* The partition a server's declaration block is linked to, or NULL. */
rsc_ppb_t *rsc_dpb_ppb(rsc_dpb_t *dpb);
/* Links a server's declaration block to its partition. */
void rsc_link_dpb_to_ppb(rsc_dpb_t *dpb, rsc_ppb_t *ppb);
void rsc__ResetPpb(rsc_ppb_t *ppb);
void rsc_return_declare_status(uint32_t ipchdl, uint32_t chan, ncf_fdb_t *p_fdb, zeb_status_t sts, rsc_dpb_t *dpb,
                               uint32_t server_kind);
void rsc_channel_event(ncf_fdb_t *p_fdb, uint32_t ipchdl, uint32_t chan, uint32_t evtnum);
void rsc_dpb_event(ncf_fdb_t *p_fdb, rsc_dpb_t *dpb, uint32_t evtnum);
void rsc_force_exit_declared_processes(uint32_t exit_code);
/* Closes every server channel of the partition with sts: each gets a
   closed message and its declaration block goes (the partition with the
   last one, unless it was made by a create-partition open). */
void rscdelfc_abort_declares(rsc_ppb_t *ppb, zeb_status_t sts);

/* Events of a partition's history. */
enum rsc_ppb_event_t : uint32_t {
    rsc_ppb_e_undefined = 0,
    rsc_ppb_e_msg_in = 1,
    rsc_ppb_e_msg_out_other = 2,
    rsc_ppb_e_msg_out_master = 3,
    rsc_ppb_e_no_action = 4,
    rsc_ppb_e_quorum_event = 5,
    rsc_ppb_e_delscl_out_all = 6,
    rsc_ppb_e_ncf_event = 7,
    rsc_ppb_e_no_quorate_tr = 8,
};

/* ---- back-end partitions and history (rsc_ppb.cpp) ---- */

ZEB_NODISCARD zeb_status_t rsc_allocate_ppb(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len, rsc_ppb_t **out);
void rsc__deallocate_ppb(rsc_ppb_t *ppb);
/* `len` bounds the record: a record shorter than it says is refused (NULL). */
rsc_phr_t *rsc_AddPHR(rsc_fad_t *fad, const void *pjr, uint32_t len, const jnl_je_id_t *entry);
rsc_phr_t *rsc_UpdatePhr(rsc_fad_t *fad, const jnl_je_id_t *entry, uint32_t remember);
void rsc_PurgePhr(rsc_fad_t *fad);
void rsc_FreePHR(rsc_phr_t *phr);
ZEB_NODISCARD zeb_status_t rsc_fill_krd(rsc_krd_t *krd, const uint8_t *oreq, uint32_t len);
void rsc__DestroyKrd(rsc_krd_t *krd);
void rscprtn_set_partition_warning(rsc_ppb_t *ppb, uint32_t value);
/* Every partition block of the facility, in creation order (*ctx starts at 0). */
rsc_ppb_t *rsc_next_ppb(rsc_fad_t *fad, uint32_t *ctx);
/* Frees the plain memory that the facility's history records and partition
   blocks hold (names, key ranges) and cancels the partitions' timers; the
   facility block's deletion takes the records themselves. */
void rsc_ppb_free_fad_records(rsc_fad_t *fad);
/* Layouts of rsc_ppb_t, rsc_tpsb_t, rsc_phr_t and rsc_ppb_actnq_t. */
void rsc_ppb_define_types(void);

/* ---- channel declaration (rsc_dcl.cpp) ---- */

void rsc_complete_req_decl(ncf_fdb_t *p_fdb, rsc_dpb_t *dpb);
void rsc_add_server(ncf_fdb_t *p_fdb, rsc_ppb_t *ppb, rsc_dpb_t *dpb);
/* The partition matching the open by key (call-out: by krid kind) or by
   name (ignoring case), or NULL. */
rsc_ppb_t *rsc__FindPpbByKey(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len);
rsc_ppb_t *rsc__FindPpbByName(rsc_fad_t *fad, const char *name);
void rsc__QOpenEventFad(uint32_t sbs, uint32_t evtcod, rsc_fad_t *fad, const void *msg, uint32_t len);
void rsc__QOpenEventPpb(uint32_t sbs, uint32_t evtcod, rsc_ppb_t *ppb, const void *msg, uint32_t len);
/* Posts every open parked under `parent` (a rsc_fad_t or rsc_ppb_t) again
   and frees it. */
void rsc__replay_open_events(void *parent);
void rsc_DisposeOpenEvent(rsc_ppb_actnq_t *aq, ncf_fdb_t *p_fdb, zeb_status_t sts);
/* Registers the record type of a parked open (called by rsc_define_types). */
void rsc_dcl_define_types(void);

/* ---- broadcast destinations (rsc_ems.cpp) ---- */

/* The work area of an UPDMSK: its fixed part and a name table of at most
   RSC_UPDMSK_WORK_SIZE - 532 bytes. */
#define RSC_UPDMSK_WORK_SIZE 65540u
rsc_ems_t *rsc_create_ems_block(rsc_fad_t *fad);
void rsc_delete_ems_block(rsc_ems_t *ems);
/* Sends this node's event masks of front-end (kind 1) or back-end (2)
   channels to its routers. */
void rsc_send_updmsk(rsc_fad_t *fad, uint32_t kind);
/* Removes a node's event-mask block (kind 0 front end, 1 back end). */
void update_ems_list(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t kind);
/* Frees the name tables of the facility's event-mask blocks (before the
   facility block's deletion takes the blocks). */
void rsc_ems_free_fad_records(rsc_fad_t *fad);
/* Registers rsc_ems_t (called by rsc_define_types). */
void rsc_ems_define_types(void);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the last UPDMSK this node built (host order) and the number
   of routers it went to; NULL before the first. */
const void *rsc_ems_test_last_updmsk(uint32_t *len, uint32_t *routers);
void rsc_ems_test_reset(void);
#endif

/* ---- recovery callbacks, priority switching, journal events (rsc_rcv.cpp) ---- */

/* Recovery callbacks (also declared in rsc.h for the engine): the
   partition's recovery completed, failed, or stayed incomplete; an
   incomplete one may name the node to recover from next. */
void rsc_rcvrycmpl(ncf_fdb_t *p_fdb, rsc_krid_t krid);
void rsc_rcvryfail(ncf_fdb_t *p_fdb, rsc_krid_t krid);
void rsc_rcvryincmpl(ncf_fdb_t *p_fdb, rsc_krid_t krid, const knl_net_full_id_t *node);
/* Priority switching.  The switch is PRIORITY_SWITCH (0 or 1), read at the
   first call unless rsc_set_priswitch_ability set it. */
void rsc_set_priswitch_ability(uint32_t on);
/* After a journal copy: priority 0 until the node has caught up. */
void rscprtn_lower_priority_ppb(rsc_ppb_t *ppb);
/* Restores a lowered priority; notify 2: the state is derived again from
   the routers' views from waiting for quorum, 1: derived again, 0: nobody
   is told.  1 when handled, 0 when not lowered (or no partition). */
uint32_t rscprtn_revert_priority(rsc_ppb_t *ppb, uint32_t notify);
zeb_bool_t rscprtn_is_priority_lowered(const rsc_ppb_t *ppb);
zeb_bool_t rscprtn_is_bg_rec_complete(const rsc_ppb_t *ppb);
void rscprtn_set_bg_rec_comp(rsc_ppb_t *ppb, zeb_bool_t done);
void rscprtn_reset_priswitch(rsc_ppb_t *ppb);
void rscprtn_set_ptn_tx_delay(rsc_ppb_t *ppb, double secs);
/* A transaction of the partition reached a server wait_secs after it was
   created: posts rsc_evt_priswitch when the lowered priority may come back. */
void rscprtn_maybe_schedule_priswitch(rsc_ppb_t *ppb, double wait_secs);
/* Handlers of rsc_evt_priswitch {krid, fdb_id} and rsc_evt_cl_nonrecpar_chan
   {krid, fdb_id, status}; both find facility and partition again by id. */
void rscprtn__handle_priswitch(const void *data, uint32_t len);
void rscprtn__hdl_cl_nonrecpar_chan(const void *data, uint32_t len);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the back-end quorum state the recovery callbacks read (-1:
   the quorum module's answer); PRIORITY_SWITCH is read again at next use. */
void rsc_test_set_rcv_be_quorum(int state);
void rsc_test_reset_priswitch(void);
#endif

/* ---- server declaration on the router, declare status, the tree's
   facility calls (rsc_srv.cpp) ---- */

/* The state block of a back end in a key range, or NULL. */
rsc_bpsb_t *rsc__find_bpsb(rsc_krb_t *krb, ncf_ndb_t *p_ndb);
/* The highest bpsb_seq_nr of the key range (0 when none). */
uint32_t get_cur_seq_nr(rsc_krb_t *krb);
/* A key-range history record (event rsc_krb_event_t); rvy_be may be NULL. */
void rsc__add_krb_history(rsc_krb_t *krb, uint32_t event, ncf_ndb_t *p_ndb, zeb_status_t sts, uint32_t state,
                          const knl_net_full_id_t *rvy_be);
/* DCLSTS to one back end; rvy_be NULL sends an all-zero id.  The _no_log
   form writes no history; rsc__send_dclsts adds rsc_krb_msg_out to krb
   when krb is not NULL. */
void rsc__send_dclsts_no_log(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, rsc_krid_t krid, zeb_status_t sts, uint32_t state,
                             const knl_net_full_id_t *rvy_be, uint32_t policy, uint32_t instance, uint32_t seq_nr);
void rsc__send_dclsts(rsc_krb_t *krb, ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, rsc_krid_t krid, zeb_status_t sts,
                      uint32_t state, const knl_net_full_id_t *rvy_be, uint32_t policy, uint32_t instance,
                      uint32_t seq_nr);
/* The state block's own DCLSTS (status from its state and shadow flags,
   which it clears). */
void rsc__send_bpsb_dclsts(rsc_bpsb_t *bpsb);
/* Every state block except skip's node gets a policy notice. */
void rsc__BroadcastDclsts(rsc_krb_t *krb, ncf_ndb_t *skip);
/* Deletes a key-range block with its nodes, bounds, state blocks and
   history (its nodes must be out of the tree). */
void rsc_delete_krb(rsc_krb_t *krb);
/* Puts every node of the block into the facility's tree (bpsb_krbptr set);
   nothing goes in when a bound lies in an existing range. */
zeb_status_t rsc_insert_tree(rsc_fad_t *fad, rsc_krb_t *krb);
/* Rebuilds the facility's tree without the lost back end's state blocks
   (of that krid when krid is not 0), or without any block when lost is
   NULL; blocks left without back ends go with a key-range loss event. */
void rsc_delete_tree(rsc_fad_t *fad, ncf_ndb_t *lost, rsc_krid_t krid);
/* Calls routine for every node of the facility's tree in key order until
   it returns 0.  ZEB_STS_OK. */
zeb_status_t rsc_traverse_tree(ncf_fdb_t *p_fdb, rsc_krt_routine_t routine, void *ctx);
/* Registers rsc_krb_t, rsc_bpsb_t, rsc_krb_event_t, rsc_krb_his_t,
   rsc_ppb_event_t and rsc_ppb_his_t. */
void rsc_srv_define_types(void);
/* The declaration checks of a DCLSRV against the facility's layout:
   descriptor kinds, offsets (when same is 1) and lengths, one per key
   field; alternatives of the kind of their field.  ZEB_STS_OK or the
   fatal form of DATTYPDIF, KEYOFFDIF or KEYLENDIF. */
ZEB_NODISCARD zeb_status_t rsc_compare_keysegs(uint32_t n, const rsc_ksd_t *dcl, uint32_t fac_n,
                                               const rsc_ksd_t *fac, int same);
/* Frees the key-range tree, every key-range block's plain memory (the
   facility block's deletion takes the records) and the key definition. */
void rsc_srv_free_fad_records(rsc_fad_t *fad);
/* Removes a key-range block's nodes from the facility's tree (the other
   blocks stay) and deletes it. */
void rsc__remove_krb(rsc_fad_t *fad, rsc_krb_t *krb);

/* ---- key-range election (rsc_elc.cpp) ---- */

/* Runs the election of one key range. */
void rsc_set_krb_from_bpsbs(rsc_krb_t *krb);
/* 1 when the id is one of the facility's back-end nodes. */
int rsc__is_backend_node(ncf_fdb_t *p_fdb, const knl_net_full_id_t *id);
/* 1 when candidate b1 is preferred to b2 (the current best). */
int bpsb1_later_than_bpsb2(const rsc_bpsb_t *b1, const rsc_bpsb_t *b2);
/* Proposes the next state of an elected back end (prev: the node last
   active in its role, or NULL) and tells the back end when it changed. */
void update_active_bpsb_state(rsc_bpsb_t *bpsb, ncf_ndb_t *prev);
/* Chooses the journal to recover from next into bpsb_rvy_be: 1 when one
   was chosen, 0 when none is left. */
int select_be_to_recover_from_now(rsc_bpsb_t *bpsb, ncf_ndb_t *prev);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the router quorum state the election reads (-1: the quorum
   module's answer), the node that serves a journal (on 0: the journal
   access manager's answer), and the KEYINF sends to front ends the
   election made (calls, and the node count of the last). */
void rsc_test_set_tr_quorum(int state);
void rsc_test_set_jnl_server(int on, ncf_ndb_t *server);
uint32_t rsc_test_elc_keyinf(uint32_t *last_nodes);
void rsc_test_elc_reset(void);
#endif

/* ---- routing by key (rsc_rte.cpp; rsc_gettxdst is in rsc.h) ---- */

/* Sends the router's key information to the null-terminated node list. */
void rsc_send_keyinf(ncf_fdb_t *p_fdb, ncf_ndb_t *const *nodes);

/* ---- SET PARTITION (rsc_set.cpp) ---- */

/* The managed-object set request (api event 22), byte offsets; 32-bit
   little-endian words.  Words 0 and 4 are stamped by the local message
   layer with the sender's process id and IPC identity. */
#define RSC_SREQ_PID 0u
#define RSC_SREQ_IPCHDL 4u
#define RSC_SREQ_CHAN 8u
#define RSC_SREQ_USER 20u      /* 64 bytes: the sender's own claim, not used */
#define RSC_SREQ_OBJECT 92u
#define RSC_SREQ_NR_SEL 96u
#define RSC_SREQ_NR_ITEMS 100u
#define RSC_SREQ_ITEMS 104u    /* 8 bytes per item {code, value offset from 104} */
#define RSC_SREQ_OBJECT_PARTITION 1u
#define RSC_SREQ_OBJECT_TRANSACTION 2u
/* Item codes of a partition's set request. */
enum rsc_set_item_t : uint32_t {
    rsc_set_item_facility = 21,
    rsc_set_item_partition = 51,
    rsc_set_item_command = 52,
    rsc_set_item_retry_limit = 53,
    rsc_set_item_timeout = 54,
    rsc_set_item_policy = 55,
    rsc_set_item_node_list = 56,
};
/* Partition commands (item 52, zeb_partition_state_t values). */
enum rsc_prt_cmd_t : uint32_t {
    rsc_prt_cmd_suspend = 3,
    rsc_prt_cmd_resume = 4,
    rsc_prt_cmd_recover = 5,
    rsc_prt_cmd_exitwait = 6,
    rsc_prt_cmd_shadow = 7,
    rsc_prt_cmd_noshadow = 8,
};
/* The suspend timer's data: the partition is found again by these, as
   the facility and partition may be gone when it fires. */
struct rsc_suspend_timer_data_t {
    uint32_t fdb_id;
    rsc_krid_t krid;
    uint32_t sequence;
};
static_assert(sizeof(rsc_suspend_timer_data_t) == 12, "timer data is 12 bytes");

/* Listener of api event 22: partitions go to rsc_api_set_partition, other
   objects are answered ZEB_STS_FUNCNOTSUP. */
void rsc_api_set_request(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* A pending command under the partition (the name is copied). */
rsc_ppb_pend_t *rsc__CreatePendingCommand(rsc_ppb_t *ppb, uint32_t chan, uint32_t ipchdl, uint32_t timeout,
                                          uint32_t sequence, const char *operator_name, uint32_t operation);
/* Answers and frees the first pending command of that operation. */
void rsc__CompletePartitionCommand(rsc_ppb_t *ppb, uint32_t operation, zeb_status_t sts);
/* A router's DCLSTS status applied to the partition's pending shadow
   change: the shadow statuses complete it with ZEB_STS_OK, a refused change
   with ZEB_STS_BENOTALL032 or ZEB_STS_PRTMODRMBR, ZEB_STS_OK and
   ZEB_STS_SRVDCLSBY leave it, any other status completes it with itself. */
void rsc__complete_shadow_change(rsc_ppb_t *ppb, zeb_status_t dclsts);
/* The partition lost its last router: every pending shadow change is
   answered ZEB_STS_PRTNOTR and freed. */
void rsc__end_shadow_changes_no_tr(rsc_ppb_t *ppb);
/* Cancels the command's timer, frees its name and the record. */
void rsc_free_pnd(rsc_ppb_pend_t *pnd);
/* A failover policy code (0, 1, 2) as a policy, else ZEB_STS_PRTBADFPOL. */
zeb_status_t rsc__FailoverPolicyFromCode(uint32_t code, uint32_t *policy);
/* Registers rsc_ppb_oper_t and rsc_ppb_pend_t. */
void rsc_set_define_types(void);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the requester's user for every set request (known 0: from
   the local link again), and the back-end quorum state exitwait reads
   (-1: the quorum module's answer). */
void rsc_test_set_requester(int known, uint32_t uid);
void rsc_test_set_set_be_quorum(int state);
#endif

/* ---- facility and server-class deletion (rsc_del.cpp) ---- */

/* DELSCL of the partition to every router, with its history event. */
void rsc__SendPpbDelscl(rsc_ppb_t *ppb);
/* Closes every declared channel under parent with sts (a closed message
   each, then the block goes): a requester or server header of the
   facility, or a partition block (rscdelfc_abort_declares: the walk ends
   with the partition).  The channel kind follows each block's open flags. */
void rscdelfc_abort_declares_hdr(rsc_fad_t *fad, void *parent, zeb_status_t sts);
/* Frees every event-mask block under an event-mask header of a facility. */
void cleanup_ems(void *hdr);

/* ---- listeners and handlers that the core registers or calls, by the
   module that owns them ---- */

/* priority switching and journal events */
void rsc__listen_priswitch_events(void);
/* the journal access manager's user events (JNL_UP, ..., OPEN_FTM_JNL) */
ZEB_NODISCARD zeb_status_t rsc_hdl_jam_event(jam_evt_code_t code, const knl_net_full_id_t *jnl_node_id,
                                             ncf_fdb_t *p_fdb);
/* partition state machine */
void rsc__listen_timer_events(void);
/* A failed local recovery moves its partition (rsc_rcvryfail, or the
   report it held back for a second: rsc__hold_rcv_fail arms that timer,
   rsc__drop_held_rcv_fail cancels it). */
void rsc__lcl_rec_failed(rsc_ppb_t *ppb);
void rsc__hold_rcv_fail(rsc_ppb_t *ppb);
void rsc__drop_held_rcv_fail(rsc_ppb_t *ppb);
void rsc_ppb_quo_check(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* key-range election */
void rsc_krb_quo_check(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* channel declaration */
void rsc_r_declare(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void rsc_s_declare(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void rsc_undeclare(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void rsc_hdl_ipc_lost(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void rsc__hdl_partition_deleted(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* back-end partitions */
void rsc_PpbTxScanNext(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* suspend and resume */
void rsc_PrtSuspendTimeout(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void rsc_PrtSuspended(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* partition messages */
ZEB_NODISCARD zeb_status_t rsc_qrm_initialize(void);
/* router side of a journal coming up: back ends whose recovery from that
   node failed are told to try again (rsc_srv.cpp) */
void rsc__retry_router_recoveries(rsc_fad_t *fad, const knl_net_full_id_t *node);
/* the partition pass of a back end over the facility's partition blocks */
void rsc__scan_partitions(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t evtcod);
/* broadcast destinations: event-mask blocks (0 front-end, 1 back-end list) */
void rsc__remove_ems(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t be_list);
void rsc__send_updmsk(rsc_fad_t *fad, uint32_t kind);
/* routing by key */
void rsc__send_keyinf_to(rsc_fad_t *fad, ncf_ndb_t *p_ndb);
/* key-range tree rebuild without a lost back end */
void rsc__tree_be_lost(rsc_fad_t *fad, ncf_ndb_t *p_ndb);
/* server declaration on the router */
void rsc__retry_wait_jnl_partitions(rsc_fad_t *fad);
void rsc__forget_prv_nodes(rsc_fad_t *fad, ncf_ndb_t *p_ndb);
/* SET PARTITION: the pre-V3.2 failover policy for a whole facility */
void rsc__SetFacilityFailover(uint32_t policy, rsc_fad_t *fad);
/* facility deletion (rsc_del.cpp) */
void rsc_delete_facility(rsc_fad_t *fad);
void rsc_delete_fe(rsc_fad_t *fad);
void rsc_delete_tr(rsc_fad_t *fad);
void rsc_delete_be(rsc_fad_t *fad);
/* dump lines of the records of the other modules */
void rsc__dump_ems_blocks(void *hdr);
void rsc__dump_tree_nodes(rsc_fad_t *fad);
const char *rsc__ppb_name(const void *ppb);
void rsc__krb_bound_texts(const void *krb, const char **low, const char **high);

ZEB_END_DECLS

#endif
