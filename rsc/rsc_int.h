/* Partitions and key ranges (subsystem rsc): records and routines private
   to the folder.  (Owners: rsc_core.cpp for the facility block, the roots,
   start-up, the event dispatch and the dumps; rsc_cnt.cpp for the process
   and partition counters; rsc_stubs.cpp holds the handlers of the parts of
   the subsystem that are not built yet.)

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
};
#define RSC_EVT_COUNT 8
extern const char *const rsc_evt_names[RSC_EVT_COUNT];

/* The journal access manager's dispatch code of this subsystem. */
#define RSC_JAM_DSP_CODE 13u

/* Key-range identifier: bits 0-15 the slot of the node's krid table,
   16-23 a generation, 24-31 the kind (0 free). */
typedef uint32_t rsc_krid_t;
#define RSC_KRID_SLOT(krid) ((uint32_t)(krid)&0xFFFFu)
#define RSC_KRID_KIND(krid) (((uint32_t)(krid) >> 24) & 0xFFu)
/* The slot index is 16 bits wide: no node has more slots than this. */
#define RSC_MAX_PARTITION_SLOTS 65535u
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
    rsc_ps_suspended = 16,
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
   Records of the parts not built here: the counter code links declaration
   blocks, the dumps walk the rest by type.
   --------------------------------------------------------------------- */
struct rsc_ppb_t;      /* a back end's partition block */
struct rsc_tpsb_t;     /* its view of one router */
struct rsc_krb_t;      /* a router's key-range block */
struct rsc_bpsb_t;     /* a candidate back end of a key range */
struct rsc_phr_t;      /* partition history record */
struct rsc_ems_t;      /* event-mask block */
struct rsc_ppb_actnq_t;
struct rsc_ppb_pend_t;

/* 255-byte event number set: bit n is bit (n mod 8) of byte n / 8. */
#define RSC_EVT_ARRAY_SIZE 255
typedef uint8_t rsc_evt_array_t[RSC_EVT_ARRAY_SIZE];

/* Declaration block of one declared application channel. */
#define RSC_DPB_EVTNAM_SIZE 32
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
/* Deletes a facility block with everything under it. */
void rsc_free_fad(rsc_fad_t *fad);
/* The EMS dump's text of an event set: its last RSC_EMS_MASK_TEXT_BYTES
   bytes, highest first, as lower-case hex; buf holds 81 bytes. */
#define RSC_EMS_MASK_TEXT_BYTES 40
char *rsc_ems_mask_text(const uint8_t *set, char *buf);
/* Reads and checks the "partition" node parameter: 1 to 65535 slots. */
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

/* ---- handlers of the parts not built yet (rsc_stubs.cpp) ---- */

/* priority switching and journal events */
void rsc__listen_priswitch_events(void);
/* the journal access manager's user events (JNL_UP, ..., OPEN_FTM_JNL) */
ZEB_NODISCARD zeb_status_t rsc_hdl_jam_event(jam_evt_code_t code, const knl_net_full_id_t *jnl_node_id,
                                             ncf_fdb_t *p_fdb);
/* partition state machine */
void rsc__listen_timer_events(void);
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
/* facility deletion */
void rsc_delete_facility(rsc_fad_t *fad);
void rsc_delete_fe(rsc_fad_t *fad);
void rsc_delete_tr(rsc_fad_t *fad);
void rsc_delete_be(rsc_fad_t *fad);
/* dump lines of records laid out by later parts */
void rsc__dump_ems_blocks(void *hdr);
void rsc__dump_tree_nodes(rsc_fad_t *fad);
const char *rsc__ppb_name(const void *ppb);
void rsc__krb_bound_texts(const void *krb, const char **low, const char **high);

ZEB_END_DECLS

#endif
