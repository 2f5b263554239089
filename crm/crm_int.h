/* Transaction routing engine (subsystem crm): records and routines private
   to the folder.  Everything runs in the ACP's event-loop thread and takes
   no locks.

   Owners (one file each; the README has a section per file):
     crm_start.cpp    first call, start-up, settings, events, dumps
     crm_msg.cpp      engine messages (crm_msg.h)
     crm_tb.cpp       block tables, ids, replay queue, done table, shared services
     crm_ncf.cpp      links, facilities and roles coming and going; node lists
     crm_jnl.cpp      journal layer: access blocks, records, flushes
     crm_jstate.cpp   journal state of a transaction from its records
     crm_jsrch.cpp    journal-access user, journal searches
     crm_fe.cpp       front end: FETBs, client requests to the router
     crm_fe_out.cpp   front end: accept, prepare, reject, outcomes, replies, replay
     crm_tr.cpp       router: TRTBs and BLEs, the ENQ path, aborts
     crm_tr_vote.cpp  router: votes and the commit decision
     crm_tr_scan.cpp  router: scan, forget, time-outs, replay requests
     crm_be_blk.cpp   back-end blocks KRB, SRB, TKB; servers coming and going
     crm_be_sched.cpp scheduling of TKBs onto servers, wait queues, the scan
     crm_be_srv.cpp   messages to and from servers
     crm_be_jst.cpp   TKB journal states, CSN
     crm_be_vote.cpp  votes, commit, abort, forget, done queue, replay requests
     crm_rblk.cpp     recovery blocks FRB, TRB, TCB and their journal states
     crm_rec_msg.cpp  the recovery dialogue's messages: senders, responses
                      and their deferral, marshalling, input checks
     crm_rcv.cpp      recovery, the recovering side: key-range states, the
                      request loops, the answers, the reports
     crm_call_log.cpp     the partition subsystem's calls recorded (traced; kept
                      in test builds) */
#ifndef ZEB_CRM_CRM_INT_H
#define ZEB_CRM_CRM_INT_H

#include "crm/crm.h"
#include "crm/crm_msg.h"
#include "runtime/env_sbs.h"
#include "runtime/rdm.h"
#include "runtime/rdm_index.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct ncf_ndb_t;
struct ncf_fdb_t;
struct rsc_ppb_t;

constexpr uint32_t crm__sbs = env_sbs_crm;

/* Record (dictionary) types of the engine: 120 x 15 + ordinal. */
enum crm_dtype_t : int32_t {
    crm_dt_kr_state = 1801,
    crm_dt_be_tx_state = 1802,
    crm_dt_tx_kr_server_state = 1803,
    crm_dt_invocation = 1804,
    crm_dt_fe_tx_state = 1805,
    crm_dt_tr_tx_state = 1806,
    crm_dt_tr_fe_notified_state = 1807,
    crm_dt_rqm = 1808,
    crm_dt_rec_next_tx_state = 1809,
    crm_dt_ctr_class = 1810,
    crm_dt_zeb_tid = 1811,
    crm_dt_tx_dx = 1812,
    crm_dt_v2_tx_id = 1813,
    crm_dt_v2_tx_dx = 1814,
    crm_dt_enq_msg_data = 1815,
    crm_dt_v2_enq_msg_data = 1816,
    crm_dt_vreq_msg_data = 1817,
    crm_dt_v2_vreq_msg_data = 1818,
    crm_dt_vote_msg_data = 1819,
    crm_dt_dtx_info_data = 1820,
    crm_dt_dlk_chk_msg_data = 1821,
    crm_dt_rep_req_msg_data = 1822,
    crm_dt_msg_hdr = 1823,
    crm_dt_enq_msg = 1824,
    crm_dt_vreq_msg = 1825,
    crm_dt_vote_msg = 1826,
    crm_dt_dlk_chk_msg = 1827,
    crm_dt_rep_req_msg = 1828,
    crm_dt_vreq_msg_template = 1829,
    crm_dt_jrc_prepare = 1830,
    crm_dt_v2_node_id = 1831,
    crm_dt_v2_msg_hdr = 1832,
    crm_dt_rsc_krid = 1833,
    crm_dt_rec_qry_msg = 1834,
    crm_dt_rec_rsp_msg = 1835,
    crm_dt_config = 1836,
    crm_dt_qhead = 1837,
    crm_dt_jnl_access_block = 1838,
    crm_dt_fe_tx_block = 1839,
    crm_dt_prepare_blob = 1840,
    crm_dt_be_list_entry = 1841,
    crm_dt_tr_tx_block = 1842,
    crm_dt_replay_q_entry = 1843,
    crm_dt_be_tx_block = 1844,
    crm_dt_fr_block = 1845,
    crm_dt_server_block = 1846,
    crm_dt_kr_block = 1847,
    crm_dt_tx_kr_block = 1848,
    crm_dt_tr_block = 1849,
    crm_dt_tx_copy = 1850,
    crm_dt_dfd_rec_rsp = 1851,
    crm_dt_jnl_rec = 1852,
    crm_dt_sec_tkb_seq = 1853,
    crm_dt_sec_tkb_seq_csn = 1854,
    crm_dt_req_copy_block = 1855,
    crm_dt_be_tx_done_block = 1856,
};

/* Events of subsystem crm (crm_evtnum_t); CRM_EVTNUM_PRT_SUSPENDED (9) is
   in crm.h. */
enum crm_evtnum_t : uint32_t {
    CRM_EVTNUM_DEADLOCK_SCAN = 1,    /* the back end's once-a-second scan */
    CRM_EVTNUM_JNL_FLUSHED = 2,      /* jnl_flushmsg_t {channel, ticket} */
    CRM_EVTNUM_FE_TX_TIMEOUT = 3,
    CRM_EVTNUM_TR_TX_TIMEOUT = 4,
    CRM_EVTNUM_LINK_TEST = 5,
    CRM_EVTNUM_TX_RCVY_FIND = 6,     /* one step of a journal search */
    CRM_EVTNUM_DEFER_TX_RSP = 7,
    CRM_EVTNUM_SCAN_JNL = 10,
    CRM_EVTNUM_BETB_DELETE = 11,     /* the done-queue scan, every 10 s */
    CRM_EVTNUM_REQ_NEXT_COPY_TX = 12,
    CRM_EVTNUM_STDBY_UNCRTN = 13,
    CRM_EVTNUM_BETB_UNDELETED = 14,  /* the undeleted-BETB scan, every 600 s */
    CRM_EVTNUM_UNACKED_RUNDOWN = 15, /* crm_unacked_rundown_t: a server past its unacknowledged bound */
};

/* Default of CRM_BE_UNACKED_TX_LIMIT. */
#define CRM_BE_UNACKED_TX_LIMIT_DEFAULT 1000u

/* Data of CRM_EVTNUM_UNACKED_RUNDOWN: the server's channel. */
struct crm_unacked_rundown_t {
    uint32_t ipchdl;
    uint32_t chan;
};

/* Recovery protocol versions (crm_be_recovery_protocol). */
#define CRM_REC_PROTOCOL_V32 30200000u
#define CRM_REC_PROTOCOL_V40 30210000u

/* ---------------------------------------------------------------------
   Intrusive lists.  A block that sits on several lists has one link per
   list; a head counts its members.  O(1) append and removal.
   --------------------------------------------------------------------- */
struct crm_qlink_t {
    crm_qlink_t *next;
    crm_qlink_t *prev;
};
struct crm_qhead_t {
    crm_qlink_t head; /* circular; head.next is the first member */
    uint32_t count;
};
inline void crm_q_init(crm_qhead_t *q)
{
    q->head.next = q->head.prev = &q->head;
    q->count = 0;
}
inline bool crm_q_empty(const crm_qhead_t *q) { return q->head.next == &q->head; }
inline bool crm_q_linked(const crm_qlink_t *l) { return l->next != nullptr; }
inline void crm_q_append(crm_qhead_t *q, crm_qlink_t *l)
{
    l->prev = q->head.prev;
    l->next = &q->head;
    q->head.prev->next = l;
    q->head.prev = l;
    q->count++;
}
inline void crm_q_prepend(crm_qhead_t *q, crm_qlink_t *l)
{
    l->next = q->head.next;
    l->prev = &q->head;
    q->head.next->prev = l;
    q->head.next = l;
    q->count++;
}
/* Removes l from q; nothing when l is on no list. */
inline void crm_q_remove(crm_qhead_t *q, crm_qlink_t *l)
{
    if (l->next == nullptr)
        return;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
    q->count--;
}
inline crm_qlink_t *crm_q_first(const crm_qhead_t *q)
{
    return q->head.next == &q->head ? nullptr : q->head.next;
}
inline crm_qlink_t *crm_q_next(const crm_qhead_t *q, const crm_qlink_t *l)
{
    return l->next == &q->head ? nullptr : l->next;
}
/* The block that holds link l as its member m. */
#define CRM_Q_ENTRY(l, type, m) ((l) == nullptr ? (type *)nullptr : (type *)((char *)(l) - offsetof(type, m)))

/* ---------------------------------------------------------------------
   States
   --------------------------------------------------------------------- */
enum crm_be_tx_state_t : uint32_t {
    crm_bts_receiving = 0,
    crm_bts_vote = 1,
    crm_bts_commit = 2,
    crm_bts_abort = 3,
};
enum crm_tx_kr_server_state_t : uint32_t {
    crm_tks_wait = 0,
    crm_tks_deq = 1,
    crm_tks_vreq = 2,
    crm_tks_voted = 3,
    crm_tks_commit = 4,
    crm_tks_abort = 5,
    crm_tks_done = 6,
    crm_tks_exception = 7,
};
/* Copy-recovery class of a TKB or KRB: the phases of a local recovery. */
enum crm_ctr_class_t : uint32_t {
    ctrc_lcl_rec_classic = 0,
    ctrc_intact_copied_tx = 1,
    ctrc_uncertain_copied_tx = 2,
    ctrc_post_copied_tx = 3,
    ctrc_done = 4,
};
/* The state of a key range's next-transaction request in recovery. */
enum crm_rec_next_tx_state_t : uint32_t {
    crm_rnt_idle = 0,
    crm_rnt_reqd = 1,
    crm_rnt_done = 2,
    crm_rnt_wait_srs = 3,
    crm_rnt_wait_jnl = 4,
};
/* Wait classes of a TKB (in_wait_q). */
enum crm_wait_class_t : uint32_t {
    crm_wq_none = 0,
    crm_wq_get_server = 1,
    crm_wq_delivery = 2,
    crm_wq_copy_recovery = 3,
};
/* Server-state actions (crmbe_tkb_sr_action). */
enum crm_sr_action_t : uint32_t {
    crm_sra_q_to_get_server = 0,
    crm_sra_q_to_get_cache = 1,
    crm_sra_send_vreq_to_sr = 2,
    crm_sra_process_sr_vote = 3,
    crm_sra_send_commit_to_sr = 4,
    crm_sra_send_abort_to_sr = 5,
    crm_sra_process_sr_ack = 6,
    crm_sra_exception = 7,
};

/* Key-range id kinds (the top byte). */
#define CRM_KRID_KIND(k) ((uint32_t)(k) >> 24)
#define CRM_KRID_WITH_KIND(k, kind) (((uint32_t)(k) & 0x00FFFFFFu) | ((uint32_t)(kind) << 24))
#define CRM_KIND_PARTITION 1u
#define CRM_KIND_FE_CALLOUT 2u
#define CRM_KIND_TR_CALLOUT 3u
#define CRM_KIND_BE_CALLOUT 4u
#define CRM_KIND_ENGINE_PARTITION 5u
#define CRM_KIND_FTM 6u

/* Serial comparison of CSNs and tickets: a before b. */
inline bool crm_csn_before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

/* ---------------------------------------------------------------------
   The configuration record (one, made at start-up, never freed)
   --------------------------------------------------------------------- */
struct crm_config_t {
    qrm_qcr_t *qrm_gd_query_ctxt;
    qrm_qcr_t *qrm_nr_query_ctxt;
    uint32_t be_deadlock_check_secs;
    zeb_bool_t be_deferred_flush_reqd;
    zeb_bool_t be_defer_responses;
    uint32_t be_dfd_rsp_timer_id;
    uint32_t be_dfd_rsp_timeouts;
    zeb_bool_t be_immediate_commit;
    zeb_bool_t be_no_defers_of_this_flush;
    uint32_t be_queued_rec_tx_limit;
    uint32_t be_rec_rsp_network_msg_bytes;
    int32_t fe_crc_table[16];
    uint32_t fe_cancel_replay_secs;
    uint32_t tr_abort_to_secs;
    uint32_t tr_replay_to_secs;
    uint32_t tr_forget_to_secs;
    uint32_t tr_replay_deferred_secs;
    uint32_t txid_base[7];
    uint32_t txid_alloc_mask;
    uint32_t be_forget_to_secs;
    zeb_bool_t be_duptx_alhld;
    uint32_t be_standby_uncrtn_tx;
    uint32_t be_rec_msgs_refused;   /* recovery queries and responses refused as malformed */
    uint32_t be_dfd_rsps_over_cap;  /* responses of a deferral second sent at once past the keep's cap */
    uint32_t be_unacked_tx_limit;   /* outcomes one server may leave unacknowledged; 0 no bound */
    uint32_t be_idle_holder_secs;   /* a hung key range's idle holder is ended after this long */
    uint32_t be_lone_txs_aborted;   /* sending transactions of a lone primary aborted as its shadow came back */
};
/* The record; NULL before start-up (and in every process but the ACP).
   Code that may run without start-up (tests of one module) uses
   crm_config(), which makes a record with the defaults on first use. */
extern crm_config_t *crm_cfg;
crm_config_t *crm_config(void);

/* ---------------------------------------------------------------------
   Blocks.  BETB, KRB, SRB, TKB, RQE, in-memory records and done blocks are
   typed records of subsystem crm (rdm_create); lists between them are the
   intrusive lists above.
   --------------------------------------------------------------------- */
struct crm_kr_block;
struct crm_server_block;
struct crm_tx_kr_block;
struct crm_jnl_access_block;

/* BETB: one per transaction known on this back end (children: its TKBs). */
struct crm_be_tx_block {
    ncf_ndb_t *tr_ndbptr;          /* the router carrying the transaction; NULL none */
    ncf_fdb_t *fac_id;
    void *xid_data_ptr;            /* NULL, or vreq.xid_data when an XID came */
    crm_tx_dx_t tb_txdx;           /* tx_id first: the index key */
    uint32_t state;                /* crm_be_tx_state_t */
    uint32_t rsnsts;
    int32_t status;
    uint32_t nr_tx_enqs;
    uint32_t replay_to_id;
    zeb_bool_t crp_in_prg;
    zeb_bool_t forget_in_prg;
    crm_vreq_msg_template_t vreq;
    int64_t created_timestamp;     /* wall-clock seconds */
    uint32_t tx_age_string;        /* uptime at creation (shown as age) */
    uint32_t tx_age_secs;
    uint32_t vreq_asked_secs;      /* uptime of our last vote request */
    zeb_bool_t vreq_unanswered;    /* no router message since it */
    uint32_t last_tr_msg_secs;     /* uptime of its router's last message about it (or of its making) */
};

/* KRB: one per key range with servers (or recovery) on this node. */
struct crm_kr_block {
    crm_qhead_t srb_free_q;        /* SRBs by q_link */
    crm_qhead_t srb_active_q;      /* SRBs by q_link */
    crm_qhead_t tkb_q;             /* TKBs by krb_link */
    crm_qhead_t get_sr_wait_q;     /* TKBs by wait_link, class 1 */
    crm_qhead_t ctr_wait_q;        /* TKBs by wait_link, class 3 */
    uint32_t nr_active_srb;
    ncf_fdb_t *fac_id;
    void *rmiblk_p;
    char kr_name[64];
    uint32_t kr_state;             /* crm_kr_state_t */
    tim_timblk_t kr_start_time;
    uint32_t kr_id;
    uint32_t crm_krid;             /* kind 1 shown as kind 5 */
    uint32_t commit_seq_nr;
    zeb_bool_t csn_changed;
    uint32_t csn_high_water;
    zeb_bool_t csn_grouping;
    zeb_bool_t csn_early_vote;
    uint32_t pri_vote_this_sec;
    uint32_t srvq_high_sec_csn;
    zeb_bool_t use_journal;
    jnl_je_id_t jnl_pjr_entry;
    uint32_t last_sr_msg_time;
    uint32_t free_sr_wait_time;
    uint32_t rec_be_version;
    uint32_t rec_be_txs;
    uint32_t shd_rec_txs_done;
    knl_net_full_id_t prv_rec_be;
    tim_timblk_t first_prv_be_time;
    uint32_t deferred_next_rvy_req_time_out;
    uint32_t nr_bad_rec_krids;
    uint32_t bad_rec_krids[40];
    zeb_bool_t active_txs_rescheduled;
    uint32_t cur_sr_unvoted_csn;
    uint32_t cur_deferred_commits;
    crm_tx_kr_block *next_sec_guess_tkb_ptr;
    uint32_t next_sec_guess_rdm_ctxt;
    jnl_ticket_t latest_jnl_ticket_nr;
    uint32_t tx_presentation_state; /* rsc_tx_pres_state_t: 0 active */
    uint32_t recovery_retry_limit;
    knl_net_full_id_t rec_be;       /* all zero: no recovery back end known */
    crm_tx_dx_t rec_txdx;
    uint32_t rec_next_ctxt;
    uint32_t rec_last_tx_state;
    uint32_t rec_next_tx_state;     /* crm_rec_next_tx_state_t */
    int32_t rec_last_rsp_sts;
    uint32_t rec_krid;
    int32_t rec_walk_sts;           /* the failure that ended the walk; reported once its servers are free */
    knl_net_full_id_t ctr_be;
    crm_tx_dx_t ctr_txdx;
    uint32_t ctr_next_ctxt;
    uint32_t ctr_last_tx_state;
    uint32_t ctr_next_tx_state;     /* crm_rec_next_tx_state_t */
    uint32_t ctr_krid;
    zeb_bool_t rec_inprg;           /* catch-up copies wait for their delivery: live transactions wait */
    uint32_t ctr_class;
    jnl_je_id_t ctr_jnl_pjr_entry;
    void *ctr_pending_rsp;
    uint32_t ctr_pending_rsp_len;
    uint32_t ctr_be_txs;
    rsc_ppb_t *cached_ppb;
    uint32_t krb_cn_wq_seqs_scanned, krb_cn_csns_scanned, krb_cn_seq_created, krb_cn_csn_created;
    uint32_t krb_cn_sec_tkbs_held, krb_cn_guess1, krb_cn_guess2, krb_cn_guess3;
    uint32_t ctr_tot_wait_jnl, ctr_cur_wait_jnl;
    tim_timblk_t since_wait_jnl_time;
    uint32_t copy_req_timer_id;
    zeb_bool_t uncertain_tx;
    uint32_t uncertain_tx_timer;
    zeb_bool_t ctr_walk_again;      /* copies confirmed after the running copied-transaction walk began */
    zeb_bool_t ctr_hold_copies;     /* the catch-up's walk: what it recovers waits for its end, then goes by CSN */
    crm_qlink_t all_link;           /* on the node's list of KRBs */
};

/* SRB: one per declared server channel of a key range. */
struct crm_server_block {
    crm_kr_block *krb_ptr;
    crm_tx_kr_block *tkb_ptr;       /* the TKB being served, or NULL */
    uint32_t mh_q_id;               /* the server process's IPC handle */
    uint32_t ch_id;                 /* channel word as declared */
    knl_pid_t pid;
    uint32_t sflags;                /* zeb_ope_flag_t */
    void *deferred_cmt_msg;         /* a held accepted message (header and 8 bytes) */
    uint32_t cmt_msg_len;
    uint32_t previous_kr_state;
    uint32_t previous_shd_kr_state;
    zeb_bool_t evented_standby;
    zeb_bool_t evented_secondary;
    zeb_bool_t rcvy_in_progress;
    uint32_t nr_unacked;            /* commits given, not acknowledged (a hint: counted again at the bound) */
    zeb_bool_t unacked_rundown;     /* past the bound: its rundown is on its way */
    crm_qlink_t q_link;             /* on srb_free_q or srb_active_q */
    crm_qlink_t sec_link;           /* on the secondary server list */
};

/* TKB: one per transaction and key range (a child of its BETB). */
struct crm_tx_kr_block {
    crm_be_tx_block *betb_ptr;
    crm_server_block *srb_ptr;
    crm_kr_block *krb_ptr;
    crm_jnl_access_block *in_flushing_q; /* the journal whose flush it waits for */
    void *p_rec_enq;
    uint32_t rec_enq_len;
    uint32_t sr_state;              /* crm_tx_kr_server_state_t */
    uint32_t jnl_state;             /* zeb_tx_jnl_state_t */
    knl_net_full_id_t jnl_node_id;
    jnl_je_id_t jnl_entry;
    jnl_ticket_t jnl_flush_nr;
    uint32_t first_enq_nr;
    uint32_t last_enq_nr;
    uint32_t enqs_from_tr;
    uint32_t enqs_to_sr;
    uint32_t nr_replys;
    uint32_t nr_replys_dropped;
    uint32_t reply_drop_last_state;
    uint32_t rsnsts;
    uint32_t invocation;            /* crm_invocation_t */
    zeb_bool_t all_enqs_rcvd;
    uint32_t commit_seq_nr;
    uint32_t kr_state;
    zeb_bool_t tr_link_lost;
    zeb_bool_t read_only;
    zeb_bool_t srv_died_cmt;
    uint32_t in_wait_q;             /* crm_wait_class_t */
    zeb_bool_t dtx_prepared;
    zeb_bool_t rec_done_write_in_prg;
    uint32_t ctr_class;
    uint32_t nr_servers_killed;
    zeb_bool_t tx_independent;
    zeb_bool_t accept_forget;
    zeb_bool_t part_state_change;
    zeb_bool_t in_sec_pending_csn_q;
    zeb_bool_t treat_as_uncertain;
    zeb_bool_t jnl_flush_failed;    /* asked for a flush of a journal that is not open */
    zeb_bool_t pri_voted;           /* its CSN is the primary's (a PRI-VOTE taken), not a guess */
    zeb_bool_t catchup_abort_due;   /* lone and still sending when the shadow came back, kept for the
                                       copies still to be served: aborted when they are, unless its
                                       copy took its place (crm_rcv.cpp) */
    crm_qlink_t krb_link;           /* on the KRB's tkb_q */
    crm_qlink_t wait_link;          /* on the wait queue of in_wait_q */
    crm_qlink_t flush_link;         /* on in_flushing_q's list of waiters */
};

/* A run of held TKBs of a shadow secondary (crm_be_shadow.cpp): every CSN
   from st_lo_csn to st_hi_csn has an entry under it, ascending; a typed
   record under its KRB, in creation order. */
struct crm_sec_tkb_seq_t {
    uint32_t st_lo_csn;
    uint32_t st_hi_csn;
};
/* One CSN of a run; the TKBs that carry it are linked under it (rdm_link). */
struct crm_sec_tkb_seq_csn_t {
    uint32_t sc_csn;
};
/* How far ahead of the next expected CSN a primary's CSN is believed; a
   PRI-VOTE further ahead is dropped (doc/be_shadow.md). */
constexpr uint32_t crm_sec_csn_window = 0x10000u;

/* A committed transaction remembered after its BETB went. */
struct crm_be_tx_done_block_t {
    uint32_t forget_wait_secs;      /* wall-clock second until which it is kept */
    uint32_t tx_id[7];              /* the index key */
    crm_qlink_t done_link;          /* the done queue, in insertion order */
};

/* One kept message (a child of a FETB or TKB). */
struct crm_replay_q_entry {
    void *msg_ptr;                  /* a private copy; NULL when dropped */
    uint32_t msglen;
    uint32_t last_reply_nr;
    zeb_bool_t nodstfnd_evented;
    uint32_t rcvd_reply_crc;
    uint32_t processed_reply_crc;
};

/* A record of a key range without a journal, kept with its TKB. */
struct crm_jnl_rec_t {
    uint32_t jr_class;
    uint32_t jr_len;
    uint32_t jr_enq_nr;
    void *jr_buf;
};

/* States of the front end's and the router's blocks and of the router's
   word on whether the outcome went to the front end. */
enum crm_fe_tx_state_t : uint32_t {
    crm_fts_sending_enqs = 0,
    crm_fts_voting = 1,
};
enum crm_tr_tx_state_t : uint32_t {
    crm_rts_enqing = 0,
    crm_rts_voting = 1,
    crm_rts_commit = 2,
    crm_rts_abort = 3,
};
enum crm_tr_fe_notified_state_t : uint32_t {
    crm_tfn_notsent = 0,
    crm_tfn_sent = 1,
    crm_tfn_received = 2,
};

/* Front-end transaction block (FETB), one per client transaction.  Found by
   tx_id (fetb_index) and by (ipchdl, rq_tx_seq_nr) (fetb_seq_index): the
   two words stay side by side, and only crmfe_set_fetb_channel changes
   them once the block is indexed. */
struct crm_fe_tx_block {
    crm_tx_dx_t tb_txdx;            /* tx_id first: the index key */
    ncf_fdb_t *fac_id;
    uint32_t ipchdl;                /* 0 once the client has gone */
    uint32_t rq_tx_seq_nr;          /* the second key word, next to ipchdl */
    uint32_t ch_id;
    char fe_user[16];
    tim_timblk_t tx_start_time;
    crm_be_tx_block *ftm_betb_ptr;
    ncf_ndb_t *tr_ndbptr;
    uint32_t state;                 /* crm_fe_tx_state_t */
    uint32_t timeout;               /* seconds; 0xFFFFFFFF: none */
    zeb_xid_t ftm_xid;
    uint32_t tx_to_id;
    uint32_t enqs_from_rq;
    uint32_t enqs_to_tr;
    zeb_bool_t uncertain;
    uint32_t replay_count;
    ncf_ndb_t *last_replay_tr;
    uint32_t rsnsts;
    uint32_t replys_rcvd;
    uint32_t replys_dupl;
    uint32_t usrhdl;
    uint32_t tx_age_string;
    uint32_t tx_age_secs;
};

/* Router transaction block (TRTB); its back-end list entries (BLEs) are
   typed-record children, walked in creation order with
   rdm_find(trtb, crm_dt_be_list_entry, &ctx), and go with it. */
struct crm_tr_tx_block {
    crm_tx_dx_t tb_txdx;            /* tx_id first: the index key */
    ncf_fdb_t *fac_id;
    uint32_t state;                 /* crm_tr_tx_state_t */
    ncf_ndb_t *fe_ndbptr;
    void *xid_data_ptr;             /* NULL, or vreq.xid_data: a nested transaction */
    uint32_t rsnsts;
    int32_t status;
    zeb_bool_t uncertain;
    uint32_t nr_tx_enqs;
    uint32_t forget_wait_secs;
    zeb_bool_t crp_in_prg;
    zeb_bool_t replay_reqd;
    uint32_t replay_reqd_count;
    uint32_t replay_recv_count;
    zeb_bool_t deferred_replay_reqd;
    uint32_t nodstfnds_ignored;
    uint32_t nr_votes_rcvd;
    uint32_t fe_notified;           /* crm_tr_fe_notified_state_t */
    int32_t gettxdst_sts;
    uint32_t reply_count;
    uint32_t timeout_id;
    zeb_bool_t delete_trtb;
    uint32_t timeout;               /* seconds; 0xFFFFFFFF none; 0 expired */
    crm_vreq_msg_template_t vreq;
    uint32_t tx_age_string;
    uint32_t tx_age_secs;
};

/* Back-end list entry (BLE, typed record 1841, a child of its TRTB). */
struct crm_be_list_entry {
    ncf_ndb_t *be_ndbptr;           /* NULL after the link to it was lost */
    uint32_t be_state;              /* zeb_tx_jnl_state_t of its last vote */
    uint32_t kr_id;
    uint32_t first_enq_nr;
    uint32_t nr_enqs;
    uint32_t kr_state;              /* crm_kr_state_t */
    uint32_t commit_seq_nr;
    zeb_bool_t be_requested_replay;
    zeb_bool_t be_partstate_change;
};
/* The next BLE of a TRTB in creation order; *ctx 0 to start. */
inline crm_be_list_entry *crmtr_next_ble(crm_tr_tx_block *trtb, uint32_t *ctx)
{
    return static_cast<crm_be_list_entry *>(rdm_find(trtb, crm_dt_be_list_entry, ctx));
}
/* Special key ranges of the router: its own call-out server, and the front
   end's own participant in a nested transaction. */
#define CRM_KRID_TR_CALLOUT 0x03000000u
#define CRM_KRID_FE_PARTICIPANT 0x06000000u

/* Node-wide state of the engine besides the configuration record. */
struct crm_globals_t {
    rdm_index_t *betb_index;        /* by tx_id, 1024 buckets */
    rdm_index_t *fetb_index;
    rdm_index_t *fetb_seq_index;    /* FETBs by (ipchdl, rq_tx_seq_nr) */
    rdm_index_t *trtb_index;
    rdm_index_t *done_index;        /* CRM_BE_DONE_Q_TBL_SIZE buckets */
    crm_qhead_t done_q;             /* done blocks in insertion order */
    bool done_q_timer_running;
    crm_qhead_t krbs;               /* every KRB by all_link */
    crm_qhead_t delivery_q;         /* class-2 TKBs by wait_link */
    crm_qhead_t sec_srbs;           /* SRBs of secondary key ranges by sec_link */
    uint32_t pass_count;            /* TKBs handed to delivery in this pass */
    uint32_t delivery_depth;        /* nested deliveries now */
    uint32_t uncertain_tx_count;
    bool noreplay_on_recovery;
    bool scan_running;              /* the once-a-second scan is armed */
    uint64_t rqe_bytes;             /* bytes of messages held by RQEs */
    uint32_t done_table_size;       /* CRM_BE_DONE_Q_TBL_SIZE */
    /* Peer-caused anomalies: traced, counted and dropped (see README). */
    uint32_t anomalies;
};
extern crm_globals_t crm_g;
/* Counts one case a peer, a server or a late message caused that the
   engine does not act on; traced with the text. */
__attribute__((format(printf, 1, 2))) void crm_anomaly(const char *fmt, ...);

/* The one crm_jnl_access_block per journal node (typed record 1838). */
struct crm_jnl_access_block {
    knl_net_full_id_t node_id;
    jnl_channel_t channel;
    uint32_t use_count;           /* 0: the journal is not open */
    jnl_ticket_t last_flush_started;
    jnl_ticket_t last_flush_done;
    uint32_t jnl_delete_errors;
    uint32_t own_node_jnl;
    crm_qhead_t flush_waiters;    /* TKBs by flush_link (their in_flushing_q is this block) */
    zeb_bool_t no_defers;         /* a flush without deferrals was asked of this journal */
    crm_qhead_t trb_flush_waiters; /* recovery's TRBs by flush_link (crm_rblk.cpp) */
    crm_qhead_t tcb_flush_waiters; /* recovery's TCBs by flush_link */
    crm_qhead_t pending_deletes;  /* deletes the full journal refused, tried again by the scan */
};

ZEB_BEGIN_DECLS

/* ---- start-up (crm_start.cpp) ---- */
/* The journal-access user's part of the start-up (crm_jsrch.cpp). */
ZEB_NODISCARD zeb_status_t crm_jam_startup(void);
/* Each module registers its own record types; crm_first_call runs them. */
void crm_tb_define_types(void);
void crm_be_define_types(void);
void crm_jnl_define_types(void);
/* The listener of the application events the engine takes (12 GETTID,
   16, 17, 19, 20 of servers): runs api_check_app_request once and hands
   only accepted requests to the engine's handler of the event. */
void crm_app_request(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Reads every engine setting into c (start-up; tests call it alone). */
void crm_read_settings(crm_config_t *c);

/* ---- tables, ids, replay queue, done table (crm_tb.cpp) ---- */
void crm_tb_init(void);   /* the indexes (start-up; tests call it too) */
crm_be_tx_block *crmbe_create_betb(ncf_fdb_t *p_fdb, const crm_tx_dx_t *txdx);
/* 1 when created, 0 when found. */
int crmbe_find_or_create_betb(ncf_fdb_t *p_fdb, crm_be_tx_block **betb, const crm_tx_dx_t *txdx);
bool crmbe_find_betb(const uint32_t tid[7], crm_be_tx_block **betb);
void crmbe_delete_betb(crm_be_tx_block *betb);
void crmbe_set_betb_state(crm_be_tx_block *betb, uint32_t new_state);
void crmbe_dump_betb(crm_be_tx_block *betb);
crm_fe_tx_block *crmfe_create_fetb(ncf_fdb_t *p_fdb, uint32_t ipchdl, uint32_t chan, uint32_t rq_tx_seq_nr,
                                   const char fe_user[16], const tim_timblk_t *start, const uint32_t tid[7]);
bool crmfe_find_fetb(const uint32_t tid[7], crm_fe_tx_block **fetb);
int crmfe_find_fetb_by_seq(uint32_t ipchdl, uint32_t rq_tx_seq_nr, crm_fe_tx_block **fetb);
int crmfe_find_fetb_by_XID(const zeb_xid_t *xid, crm_fe_tx_block **fetb);
int crmtb__CompareXid(const zeb_xid_t *a, const zeb_xid_t *b);
void crmfe_delete_fetb(crm_fe_tx_block *fetb);
int crmtr_create_trtb(ncf_fdb_t *p_fdb, crm_tr_tx_block **trtb, const crm_tx_dx_t *txdx);
bool crmtr_find_trtb(const uint32_t tid[7], crm_tr_tx_block **trtb);
void crmtr_delete_trtb(crm_tr_tx_block *trtb);
void crm_init_txid_base(void);
void crm_rqe_add(rdm_optr_t parent, void *msg, uint32_t len);
void crm_delete_replay_q_messages(rdm_optr_t parent);
void crm_rqe_delete_all(rdm_optr_t parent);
/* Replay-queue entry n (from 1) of parent; NULL when there is none. */
crm_replay_q_entry *crm_rqe_nth(rdm_optr_t parent, uint32_t n);
/* The client of an FETB changes (a foreign manager acting from another
   channel; 0 when the client has gone): re-keys the sequence index. */
void crmfe_set_fetb_channel(crm_fe_tx_block *fetb, uint32_t ipchdl, uint32_t ch_id);
uint32_t crm_count_children(rdm_optr_t rec, int32_t dtype);
/* Names for traces, call lines, dumps and journal headers.  A facility's
   name, or none when there is no facility: "" where the name goes into a
   journal header, "-" in call lines, "<null>" in dumps.  A node's name,
   "-" for none. */
const char *crm_fac_name(const ncf_fdb_t *p_fdb, const char *none);
const char *crm_ndb_name(const ncf_ndb_t *p_ndb);
void crm_count_dtx_op(ncf_fdb_t *p_fdb, int set, uint32_t jnl_state, uint32_t result);
void crm_log_tx_status(zeb_status_t sts, const crm_tx_dx_t *txdx);
/* The transaction id as text, for traces and the operator log. */
const char *crm_tid_text(const uint32_t tid[7], char *buf, size_t len);
/* Done table: enter a committed transaction, find one. */
void crmbe_done_insert(const uint32_t tid[7], uint32_t forget_wait_secs);
bool crmbe_done_find(const uint32_t tid[7]);
/* The default and least size of the done table (CRM_BE_DONE_Q_TBL_SIZE). */
#define CRM_BE_DONE_Q_TBL_SIZE_DEFAULT 500000u
/* Listener of (tim, tim_ev_rebase_time): every BETB's created_timestamp
   moves by the clock's step. */
void crmbe_rebase_betb_timestamps(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* The next incarnation of transaction ids, on disk before it is returned
   (a fresh random one when the file is missing, damaged or unwritable). */
uint32_t crm_next_incarnation(void);
/* Moves the id base to the next block of 8192 (a new incarnation when
   word 6 wraps). */
void crm_txid_advance(void);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: writes of the incarnation file fail while on is 1. */
void crm_test_fail_incarnation_write(int on);
#endif

/* ---- journal layer (crm_jnl.cpp) ---- */
void crm_jnl_first_use(void);
crm_jnl_access_block *crm_jnl_find_jab(const knl_net_full_id_t *node);
int crm_jnl_ticket_done(jnl_ticket_t last_done, jnl_ticket_t ticket);
/* crm_jnl_write with a TKB: a key range without a journal keeps the record
   in memory with the TKB. */
ZEB_NODISCARD zeb_status_t crm_jnl_writeEx(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx,
                                           uint32_t jrc_class, const jnl_je_id_t *pjr_entry,
                                           const knl_net_full_id_t *node, const void *data,
                                           crm_tx_kr_block *tkb);
/* Starts a flush for the first non-NULL of tkb, trb, tcb, node; all NULL:
   every journal.  The completion always comes as CRM_EVTNUM_JNL_FLUSHED. */
void crm_jnl_start_flush(crm_tx_kr_block *tkb, void *trb, void *tcb, const knl_net_full_id_t *node);
/* Before a vote's flush: the votes of the TKB's key range still to come
   (servers working on them or asked for them), which under load a held
   flush gathers into its write (jnl_flush_hint). */
void crm_jnl_vote_flush_hint(crm_tx_kr_block *tkb);
/* A flushed TKB leaves its journal's waiters (crmbe_tkb_flush_done). */
void crm_jnl_unlink_flush_waiter(crm_tx_kr_block *tkb);
/* In-memory records of a TKB whose key range runs without a journal. */
zeb_status_t crm_jnl_write_to_memory(crm_tx_kr_block *tkb, uint32_t jrc_class, const void *data, uint32_t len);
void *crm_jnl_find_mem_enq(crm_tx_kr_block *tkb, uint16_t *recnr, uint32_t *jrc_class, uint32_t *len);
void crm_jnl_free_mem_recs(crm_tx_kr_block *tkb);
/* The DTX information record of a facility (fac_name) whose servers' resource
   manager logs under log_id16: a new entry of the own node's journal,
   under a descriptor with a zero id and user and the current time; then
   a flush of that journal.  A failing write ends the process.  *entry
   (when given) receives the entry. */
void crm_write_dtx_info(const char *fac_name, uint32_t ope_flags, const uint8_t log_id16[16], jnl_je_id_t *entry);

/* ---- back-end blocks (crm_be_blk.cpp) ---- */
crm_kr_block *crmbe_create_krb(uint32_t krid, ncf_fdb_t *p_fdb, const jnl_je_id_t *pjr, const char *name);
bool crmbe_find_krb(uint32_t krid, ncf_fdb_t *p_fdb, crm_kr_block **krb);
void crmbe_delete_krb(crm_kr_block *krb);
crm_server_block *crmbe_create_srb(crm_kr_block *krb, uint32_t ipchdl, uint32_t chan, knl_pid_t pid);
/* parent NULL: any SRB; else the SRBs of that KRB, or of the secondary
   server list when parent is &crm_g.sec_srbs. */
crm_server_block *crmbe_find_srb_for_sr(void *parent, uint32_t ipchdl, uint32_t chan);
void crmbe_delete_srb(crm_server_block *srb);
void crmbe_delete_tkb(crm_tx_kr_block *tkb);
/* The TKB of transaction tid served by (ipchdl, chan), or NULL. */
crm_tx_kr_block *crmbe_find_tkb_for_channel(const uint32_t tid[7], uint32_t ipchdl, uint32_t chan);
/* Names of the key-range and TKB server states for traces ("?" when out
   of range). */
const char *crm_be_kr_state_name(uint32_t state);
const char *crm_be_sr_state_name(uint32_t state);
/* Makes the node-wide lists of crm_g (KRBs, delivery queue, secondary
   servers) ready; every entry that walks them calls it first. */
void crmbe_lists_init(void);
/* A key range's options from its partition's flags in force: CSN grouping
   (off with strict ordering), the journal (off with no recovery, or for a
   shadowed partition under NO_SHADOW_RECOVERY), early votes of a secondary
   (bit 0 of SHADOW_VOTE_MODE, by default on without a journal). */
void crmbe_set_krb_options(const rsc_ppb_t *ppb, crm_kr_block *krb);
/* crmbe_add_ftm_server with its block: the facility's foreign-TM key range
   (found, or made as "ZEB$FTM_PSEUDO_PARTITION" without a partition) gets
   the channel's SRB (*srb; the one it has when declared again).
   ZEB_STS_NOSUCHFAC without a facility, ZEB_STS_NOSUCHPRTN for a krid of
   another kind. */
zeb_status_t crmbe_add_ftm_srb(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t mhqid, uint32_t chan, knl_pid_t pid,
                               crm_server_block **srb);
/* A suspending key range whose servers all went idle becomes suspended
   (crmbe_partition_suspended: engine event 9 to the partition layer); run
   after a suspend, after each TKB deletion and when a server is freed. */
void crmbe_SuspendPrtCheck(crm_kr_block *krb);
void crmbe_partition_suspended(crm_kr_block *krb);

/* ---- scheduling (crm_be_sched.cpp) ---- */
void crmbe_enq_from_tr(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, ncf_ndb_t *p_ndb);
int crmbe_q_enq_to_kr(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, ncf_ndb_t *p_ndb);
/* 0 done and ignored, 1 no TKB, 2 found or made (*tkb set). */
int crmbe_create_tkb(ncf_fdb_t *p_fdb, const crm_tx_dx_t *txdx, ncf_ndb_t *p_ndb, uint32_t krid,
                     uint32_t first_enq, uint32_t invocation, uint32_t csn, crm_tx_kr_block **tkb,
                     int kr_state_given, uint32_t kr_state, int exception);
bool crmbe_find_tkb(const uint32_t tid[7], crm_tx_kr_block **tkb, uint32_t krid, uint32_t first_enq);
/* The TKB of a foreign-TM transaction on the front end: under the FETB's
   BETB, on the key range of the FETB's channel, pointing at its SRB, in
   server state deq.  NULL (an anomaly) when the channel has no SRB. */
crm_tx_kr_block *crmfe_create_tkb(crm_fe_tx_block *fetb);
void crmbe_insert_tkb_in_wait_q(crm_qhead_t *q, uint32_t wclass, crm_tx_kr_block *tkb);
void crmbe_tkb_wait_q_event(crm_qhead_t *q, uint32_t wclass);
bool crmbe_tkb_must_wait(crm_tx_kr_block *tkb, uint32_t wclass);
bool crmbe_lower_csn_unvoted(crm_tx_kr_block *tkb);
/* Takes the TKB off whatever wait queue it is on. */
void crmbe_remove_from_wait_q(crm_tx_kr_block *tkb);
void crmbe_q_to_get_server(crm_tx_kr_block *tkb);
bool crmbe_get_srb(crm_tx_kr_block *tkb);
void crmbe_release_srb(crm_tx_kr_block *tkb);
void crmbe_free_srb(crm_server_block *srb, crm_kr_block *krb);
void crmbe_resume_get_server_q(crm_kr_block *krb);
void crmbe_reschedule_tkb(crm_tx_kr_block *tkb, zeb_status_t sts);
void crmbe_tkb_sr_exception(crm_tx_kr_block *tkb);
void crmbe_tkb_sr_action(crm_tx_kr_block *tkb, uint32_t action);
/* The once-a-second scan (engine event 1): held commits, deferred flush,
   the delivery queue; armed by the first KRB. */
void crmbe_start_scan(void);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: deliveries of the delivery queue (wait class 2) go to fn in
   place of crmbe_send_enq_to_sr (NULL: the real one again); the scan's
   timer is cancelled and its tick count zeroed. */
void crm_test_set_delivery(bool (*fn)(crm_tx_kr_block *tkb));
void crm_test_stop_scan(void);
#endif

/* ---- deadlock checks (crm_be_dlk.cpp) ---- */
/* Transaction ids in the order every node uses: as 28-byte strings. */
int crmbe_tid_cmp(const uint32_t a[7], const uint32_t b[7]);
/* Every few ticks of the scan for each KRB: counts the checks its TKBs
   waited for a server with no message to its servers; a hang (two of each)
   is logged for the operator and starts a deadlock check (code 10) from
   the lowest transaction holding one of its servers. */
void crmbe_check_krb_for_hang(crm_kr_block *krb);
/* A message of a transaction's router about it (any code to a back end
   but the deadlock check's): the transaction is not idle. */
void crmbe_note_tr_msg(const void *msg, uint32_t len, ncf_ndb_t *p_ndb);
/* Engine message 17: the router hands on a check about hdr.txdx. */
void crmbe_dlk_chk_from_tr(ncf_fdb_t *p_fdb, const crm_dlk_chk_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
/* One key range the transaction of msg waits on: moves the check on to a
   higher holder, stops at a lower one, reschedules the originator where
   the cycle closes. */
void crmbe_dlk_chk_active_kr_txs(crm_kr_block *krb, const crm_dlk_chk_msg_t *msg, ncf_fdb_t *p_fdb,
                                 ncf_ndb_t *p_ndb);
/* At each tick of the scan: the per-tick bounds start again. */
void crmbe_dlk_tick(void);
struct crmbe_dlk_counts_t {
    uint32_t ticks;               /* of the scan */
    uint32_t started;             /* checks started by a hang here */
    uint32_t sent;                /* code 10 sent (started or moved on) */
    uint32_t received;            /* code 17 received */
    uint32_t moved_on;
    uint32_t stopped;
    uint32_t rescheduled;         /* cycles broken here */
    uint32_t hangs_logged;        /* operator-log lines */
    uint32_t refused_length;
    uint32_t unknown_tx;
    uint32_t refused_sender;      /* not the transaction's router */
    uint32_t refused_not_waiting; /* cycle closed on a key range not seen waiting */
    uint32_t dropped_overrun;     /* over the per-tick bound */
    uint32_t idle_holders_ended;  /* holders of a hung key range timed out */
};
const crmbe_dlk_counts_t *crmbe_dlk_counts(void);
#ifdef ZEB_FAULT_INJECTION
void crm_test_reset_dlk(void);
/* Test builds: one tick of the scan now (its timer cancelled first). */
void crm_test_scan_tick(void);
#endif

/* ---- messages to and from servers (crm_be_srv.cpp) ---- */
void crmbe_msg_to_serverEx(crm_tx_kr_block *tkb, uint32_t msgtype, zeb_status_t sts, const void *data,
                           uint32_t len, uint32_t value);
void crmbe_msg_to_server(crm_tx_kr_block *tkb, uint32_t msgtype, zeb_status_t sts, const void *data, uint32_t len);
void crmbe_deliver_to_server(crm_server_block *srb, const void *msg, uint32_t len);
void crmbe_release_deferred_commit(crm_server_block *srb);
void crmbe_release_deferred_commits(crm_kr_block *krb);
bool crmbe_send_enq_to_sr(crm_tx_kr_block *tkb);
void crmbe_set_uncertain_tx_count(uint32_t count);
bool crmbe_replay_tkb_replies(crm_tx_kr_block *tkb, crm_be_tx_block *betb);
void crmbe_replay_betb_replies(crm_be_tx_block *betb);
void crmbe_deliver_pending_replies_to_beco(crm_tx_kr_block *tkb);
/* The channel events a server is owed for its key range's state (primary,
   standby, secondary, shadow gained or lost, recovery complete): when it is
   given a TKB, for every SRB at a state change, for idle SRBs at the scan. */
void crmbe_gen_srb_event_if_reqd(crm_server_block *srb);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: every channel event given to a server goes to fn as well
   (NULL: no longer). */
void crm_test_set_srb_event_capture(void (*fn)(const crm_server_block *srb, uint32_t evtnum));
#endif

/* ---- TKB journal states (crm_be_jst.cpp) ---- */
void crmbe_set_tkb_jnl_state(crm_tx_kr_block *tkb, uint32_t new_state, const void *data);
void crmbe_tkb_flush_done(crm_tx_kr_block *tkb);
/* A flush the TKB waited for could not be done (its journal is not open):
   nothing it asked for is known to be on disk, so nothing that waited for
   it may follow; called by the journal layer from its flushed event. */
void crmbe_tkb_flush_failed(crm_tx_kr_block *tkb);
/* Deletes a full journal refused are kept (one per entry, masks merged)
   and tried again here, once a second by the back end's scan, until they
   succeed; the journal's last close tries them once more and lets the
   rest go (the entries stay, for recovery to settle). */
void crm_jnl_retry_deletes(void);
uint32_t crm_jnl_deletes_pending(void);
uint32_t crm_next_csn(uint32_t csn);
void crmbe_set_tkb_ftm_state(crm_tx_kr_block *tkb, uint32_t step);
/* The steps of crmbe_set_tkb_jnl_state, also for recovery: the VOTE record
   (then the flush the vote waits for, or crmbe_tkb_flush_done at once),
   commit, abort, exception, and done with done, pri_done or sec_done. */
void crmbe_write_vote_record(crm_tx_kr_block *tkb);
void crmbe_tkb_jnl_commit(crm_tx_kr_block *tkb);
void crmbe_tkb_jnl_abort(crm_tx_kr_block *tkb);
void crmbe_tkb_jnl_exception(crm_tx_kr_block *tkb);
void crmbe_tkb_jnl_done(uint32_t new_state, crm_tx_kr_block *tkb);
/* API event 13 of a foreign-TM channel: the outside manager's
   acknowledgement finishes a committed TKB. */
void crmbe_cb_ack_from_ftm(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- a shadow secondary's commit order (crm_be_shadow.cpp) ---- */
void crmbe_shadow_define_types(void);
void crmbe_pri_vote_from_tr(ncf_fdb_t *p_fdb, const crm_vote_msg_t *msg, ncf_ndb_t *p_ndb);
void crmbe_guess_next_sec_tx(crm_tx_kr_block *tkb);
crm_tx_kr_block *crmbe_select_next_guess(crm_kr_block *krb);
void crmbe_write_vote_for_sec_guess_tx(crm_tx_kr_block *tkb);
void crmbe_q_sec_tkb_for_server(crm_tx_kr_block *tkb);
void crmbe_q_sec_tkb_for_server_with_csn_ordering(crm_tx_kr_block *tkb);
void crmbe_q_sec_tkb_for_server_to_q(crm_tx_kr_block *tkb);
void crmbe_save_sec_tkb_in_csn_order(crm_tx_kr_block *tkb);
/* Whether the TKB waits in a run for the CSNs before its own: only the
   run's release may give it to the server queue. */
bool crmbe_sec_tkb_held(const crm_tx_kr_block *tkb);
/* The run that holds csn, or NULL; *appendable: the last run that csn
   would extend. */
crm_sec_tkb_seq_t *crmbe_get_sequence_for_csn(uint32_t csn, crm_kr_block *krb, crm_sec_tkb_seq_t **appendable);
void crmbe_release_sec_tkb_seqs_in_order(crm_kr_block *krb);
void crmbe_release_sec_tkb_seq(crm_kr_block *krb, crm_sec_tkb_seq_t *run);
/* The key range leaves secondary-active (or goes): its runs are freed,
   their TKBs left waiting for the next state, the queue's CSN back to 0. */
void crmbe_sec_end_period(crm_kr_block *krb);

/* ---- votes, commit, abort, forget (crm_be_vote.cpp) ---- */
void crmbe_vreq_from_tr(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crmbe_commit_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmbe_abort_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmbe_forget_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmbe_request_vote(crm_be_tx_block *betb);
/* Asks again for the votes of every transaction whose vote request no
   router has answered within a few seconds (from the once-a-second scan). */
void crmbe_repeat_unanswered_vreqs(void);
void crmbe_send_vote(uint32_t first_enq, uint32_t krid, uint32_t nr_kr_enqs, uint32_t jnl_state, uint32_t csn,
                     uint32_t kr_state, ncf_ndb_t *p_ndb, crm_be_tx_block *betb);
void crmbe_send_tx_votes(crm_be_tx_block *betb, ncf_ndb_t *p_ndb);
void crmbe_send_settx_abort(crm_tx_kr_block *tkb, void *trb);
void crmbe_check_vote_complete(crm_be_tx_block **betb);
void crmbe_commit_tx(crm_be_tx_block **betb);
void crmbe_abort_tx(crm_be_tx_block *betb, zeb_status_t sts, uint32_t reason);
void crmbe_forget_tx_if_done(crm_be_tx_block **betb);
void crmbe_send_vreq_to_sr(crm_tx_kr_block *tkb);
void crmbe_process_sr_vote(crm_tx_kr_block *tkb);
void crmbe_send_commit_to_sr(crm_tx_kr_block *tkb);
void crmbe_send_abort_to_sr(crm_tx_kr_block *tkb);
void crmbe_process_sr_ack(crm_tx_kr_block *tkb);
/* Replay requests to the router (engine message 11). */
void crmbe_request_replay(crm_be_tx_block **betb, uint32_t krid);
void crmbe_request_tkb_replay(crm_tx_kr_block **tkb);
/* The nodes of the facility that the selection flags (NCF_SEL_*: the
   engine passes 1, 2 or 8) pick, a NULL-terminated list to free with
   crm_ncf_free_address_list; NULL when none.  (crm_ncf.cpp) */
ncf_ndb_t **crm_ncf_gal_ex(ncf_fdb_t *p_fdb, uint32_t selection, uint32_t *count);
void crmbe_done_q_scan(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crm_cb_betb_undeleted(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Application events of servers: accept, reject, acknowledgement, reply. */
void crmbe_cb_accept_from_server(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmbe_cb_reject_from_server(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmbe_cb_ack_from_sr(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* The bodies of the done-queue scan (event 11) and the undeleted-BETB scan
   (event 14), without re-arming. */
void crmbe_scan_done_txs(void);
void crmbe_scan_undeleted_betb(void);
void crmbe_cb_reply_from_server(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmfe_cb_get_tid(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- front end: start and messages (crm_fe.cpp) ---- */
/* Application events 8-11 (START, MESSAGE_1, MESSAGE_1_STARTED,
   MESSAGE_N), after crm_app_request's check. */
void crmfe_cb_send_from_client(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Engine event 3; data: the FETB pointer. */
void crmfe_cb_fe_tx_timeout(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
bool crmfe_choose_current_tr(crm_fe_tx_block *fetb, ncf_fdb_t *p_fdb);
/* text: the format string with its NUL, then the client's data. */
void crmfe_enq_msg_to_tr(crm_fe_tx_block *fetb, uint32_t code, const void *text, uint32_t text_len,
                         uint32_t enq_nr, uint32_t send_flags, zeb_status_t sts);
void crmfe_msg_to_tr(crm_fe_tx_block *fetb, uint32_t code, zeb_status_t sts);
void crmfe_abort_tx(crm_fe_tx_block *fetb, zeb_status_t sts, int no_client, int no_router);
void crmfe_msg_to_requesterEx(crm_fe_tx_block *fetb, uint32_t msgtype, zeb_status_t sts, const void *data,
                              uint32_t len, uint32_t flags);
void crmfe_msg_to_requester(crm_fe_tx_block *fetb, uint32_t msgtype, zeb_status_t sts, const void *data,
                            uint32_t len);
/* req: the 20-byte header of an application request. */
void crmfe_msg_to_requesterNoTx(const void *req, uint32_t msgtype, zeb_status_t sts, uint32_t reason);
void crmfe_nodstfnd_from_tr(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
/* A client's channel closed (chanword) or its process died (chanword 0):
   its sending transactions are aborted, its voting ones lose the client. */
void crmfe_rundown_requester(uint32_t ipchdl, uint32_t chanword);
/* (api, API_EVT_REQ2ACP_CLOSE) and (ipc, IPC_K_LOST). */
void crmfe_cb_requester_close(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmfe_cb_requester_lost(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* (api, API_EVT_SRV2ACP_CLOSE) and (ipc, IPC_K_LOST): the server channels
   go (crm_s_shutdown). */
void crmbe_cb_server_close(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmbe_cb_server_lost(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* A commit was given to the server (acked: its acknowledgement came).
   Past CRM_BE_UNACKED_TX_LIMIT outcomes it holds unacknowledged, the
   server is run down as a dead one, through CRM_EVTNUM_UNACKED_RUNDOWN. */
void crmbe_count_unacked(crm_server_block *srb, bool acked);
/* Outcomes the server holds unacknowledged, counted over its key range. */
uint32_t crmbe_unacked_of(const crm_server_block *srb);
/* (crm, CRM_EVTNUM_UNACKED_RUNDOWN). */
void crmbe_cb_unacked_rundown(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ---- front end: outcome, replies, replay (crm_fe_out.cpp) ---- */
/* Application events 6, 5, 4 after crm_app_request's check. */
void crmfe_cb_reject_from_client(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmfe_cb_accept_from_client(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmfe_cb_prepare_from_client(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmfe_vreq_to_tr(crm_fe_tx_block *fetb, zeb_status_t sts);
void crmfe_commit_tx(crm_fe_tx_block *fetb);
void crmfe_send_prepared(crm_fe_tx_block *fetb);
void crmfe_enq_from_tr(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crmfe_abort_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmfe_commit_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmfe_rep_req_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmfe_vreq_from_tr(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmfe_replay_tx(crm_fe_tx_block *fetb);
/* The DTX information of a client's prepare (typed record 1840, a child of
   the front end's own BETB; the back end copies it into PREPARE). */
struct crm_prepare_blob_t {
    uint32_t bloblen;
    uint8_t blob[CRM_PREPARE_BLOB_MAX];
};
#ifdef ZEB_FAULT_INJECTION
/* Test builds: what the front end's outcome module gives the client
   (crmfe_tc_client: type, status, data, flag word), ends through the front
   end's abort (crmfe_tc_abort: status, flags bit 0 no client, bit 1 no
   router) or answers a request without a transaction (crmfe_tc_notx: type,
   status, the request's 20-byte header as data, flags = reason) or sends
   the router through crmfe_msg_to_tr (crmfe_tc_router: code as msgtype,
   status) is also shown to fn (NULL: to nobody), before the call that does it. */
enum crmfe_test_call_t : uint32_t { crmfe_tc_client = 0, crmfe_tc_abort = 1, crmfe_tc_notx = 2, crmfe_tc_router = 3 };
typedef void (*crmfe_test_client_capture_t)(uint32_t call, const uint32_t tid[7], uint32_t msgtype,
                                            zeb_status_t sts, const void *data, uint32_t len, uint32_t flags);
void crmfe_test_set_client_capture(crmfe_test_client_capture_t fn);
#endif

/* ---- router: blocks and message flow (crm_tr.cpp) ---- */
void crmtr_enq_from_fe(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crmtr_enq_from_be(ncf_fdb_t *p_fdb, const crm_enq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crmtr_abort_from_fe(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmtr_settx_abort_from_be(ncf_fdb_t *p_fdb, const crm_msg_hdr_t *msg, ncf_ndb_t *p_ndb);
void crmtr_abort_tx(crm_tr_tx_block *trtb, zeb_status_t sts, int no_fe);
/* msg: a whole message of code (its header is overwritten from the TRTB)
   and len its length, or NULL/0 for a header of its own. */
void crmtr_msg_to_bes(crm_tr_tx_block *trtb, uint32_t code, void *msg, uint32_t len);
/* An abort decided in crash recovery with no back end lost: nobody knows
   which back ends saw the transaction, so its abort and forget go to every
   back end of the facility and its forget waits for no ENQ's back end. */
bool crmtr_abort_reaches_all(const crm_tr_tx_block *trtb);
/* Every back end of trtb's facility (this node only when it holds a BETB
   of the transaction), each once, added to out. */
void crmtr_add_all_bes(crm_tr_tx_block *trtb, std::vector<ncf_ndb_t *> *out);
void crmtr_msg_to_ble(crm_tr_tx_block *trtb, crm_be_list_entry *ble, uint32_t code, void *msg, uint32_t len);
void crmtr_msg_to_fe(crm_tr_tx_block *trtb, uint32_t code);
/* enq: the FE's ENQ (len bytes), sent as code 13; returns the open flag of
   this destination. */
int crmtr__send_enq_to_be(crm_tr_tx_block *trtb, const crm_enq_msg_t *enq, uint32_t len, uint32_t krid,
                          ncf_ndb_t *p_ndb, int open, ncf_ndb_t *sec, zeb_status_t look_sts);
void crmtr_forget_tx(crm_tr_tx_block *trtb);
crm_be_list_entry *crmtr_create_ble(crm_tr_tx_block *trtb, ncf_ndb_t *p_ndb, uint32_t krid, uint32_t first_enq);
crm_be_list_entry *crmtr_find_ble(crm_tr_tx_block *trtb, uint32_t krid, ncf_ndb_t *p_ndb);
crm_be_list_entry *crmtr_find_ble_for_enq(crm_tr_tx_block *trtb, uint32_t first_enq, ncf_ndb_t *p_ndb);
crm_be_list_entry *crmtr_find_unconnected_ble(crm_tr_tx_block *trtb, uint32_t first_enq, uint32_t krid);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the router's destination look-up (rsc_gettxdst's arguments)
   and the list of every back end of a facility (at most max nodes into
   out, returns the count) go to these (NULL: the real ones again). */
typedef zeb_status_t (*crmtr_test_gettxdst_t)(ncf_fdb_t *p_fdb, const void *data, uint32_t len, ncf_ndb_t **pri,
                                              uint32_t *pri_krid, ncf_ndb_t **shd, uint32_t *shd_krid,
                                              const char *fmt);
typedef uint32_t (*crmtr_test_all_bes_t)(ncf_fdb_t *p_fdb, ncf_ndb_t **out, uint32_t max);
void crmtr_test_set_gettxdst(crmtr_test_gettxdst_t fn);
void crmtr_test_set_all_bes(crmtr_test_all_bes_t fn);
#endif

/* ---- router: votes and the commit decision (crm_tr_vote.cpp) ---- */
void crmtr_vreq_from_fe(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crmtr_vote_from_be(ncf_fdb_t *p_fdb, const crm_vote_msg_t *msg, ncf_ndb_t *p_ndb);
void crmtr_vreq_from_be(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb);
void crmtr_request_vote(ncf_fdb_t *p_fdb, const crm_vreq_msg_t *msg, uint32_t len, ncf_ndb_t *fe);
void crmtr_process_vote(crm_tr_tx_block *trtb, crm_vote_msg_t *vote, ncf_ndb_t *p_ndb);
uint32_t crmtr_ble_voted_enqs(crm_tr_tx_block *trtb);
void crmtr_set_be_votes(uint32_t state, crm_tr_tx_block *trtb, ncf_ndb_t *p_ndb);
crm_be_list_entry *crmtr_find_ble_in_kr_state(uint32_t first_enq, crm_tr_tx_block *trtb, uint32_t kr_state);
bool crmtr_is_forced_rollback(crm_be_list_entry *ble, ncf_ndb_t *p_ndb, const crm_vote_msg_t *vote);

/* ---- router: scan, forget, time-outs, replay requests (crm_tr_scan.cpp) ---- */
void crmtr_cb_tr_tx_timeout(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Engine event 5: runs crmtr_periodic_forget_check. */
void crm_cb_link_test(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmtr_periodic_forget_check(void);
void crmtr_forget_done_txs(void);
uint32_t crmtr_count_connected_enqs(crm_tr_tx_block *trtb);
void crmtr_request_replay(crm_tr_tx_block *trtb);
void crmtr_dlk_chk_from_be(ncf_fdb_t *p_fdb, const crm_dlk_chk_msg_t *msg, ncf_ndb_t *p_ndb);
void crmtr_rep_req_from_be(ncf_fdb_t *p_fdb, const crm_rep_req_msg_t *msg, ncf_ndb_t *p_ndb);
/* The scan's and link test's state (one per process), for dumps and tests. */
struct crmtr_scan_state_t {
    bool started;             /* the periodic check has run */
    bool outstanding;         /* a link test waits for its answers */
    uint32_t waited_secs;     /* seconds the outstanding link test has waited */
    uint32_t sent;            /* link tests sent */
    uint32_t answered;        /* link tests completed */
    uint32_t size_hint;       /* the longest link-test list so far */
    uint32_t timer_id;        /* the next periodic check */
    uint32_t passes;          /* scan passes run */
    uint32_t aborts;          /* transactions the scan aborted */
    int32_t last_abort_sts;   /* the status of the last of them */
    uint32_t forgets;         /* finished transactions forgotten */
};
const crmtr_scan_state_t *crmtr_scan_state(void);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: cancels the periodic check's timer and clears the state. */
void crm_test_reset_scan(void);
#endif

/* ---- network and partition events, the forget windows (crm_ncf.cpp) ---- */
void crm_ncf_evt_fe_processing(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crm_ncf_evt_tr_processing(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crm_ncf_evt_be_processing(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crm_rsc_evt_tr_processing(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crm_ncf_free_address_list(ncf_ndb_t **list);
uint32_t crm_test_ncf_interfaces(void);
/* Start-up: keeps front-end replay cancel < router forget <= back-end
   retention in c, correcting and logging what is out of order. */
void crm_check_forget_windows(crm_config_t *c);
/* The back end's refusal of an ENQ for a transaction that began before its
   retention window: true when txdx's start time is older than that. */
bool crmbe_tx_too_old(const crm_tx_dx_t *txdx);
/* The diagnostic with its output going to write_line (crm_test_ncf_interfaces
   writes to the trace). */
uint32_t crm_test_ncf_interfaces_to(void (*write_line)(const char *text, void *user), void *user);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the periodic check may be started again. */
void crm_test_reset_ncf(void);
#endif

/* ---- recorded calls (crm_call_log.cpp) ---- */
/* The calls of the partition subsystem are traced and, in test builds,
   recorded (formats in crm.h) through this. */
__attribute__((format(printf, 1, 2))) void crm_record_call(const char *fmt, ...);

/* ---- recovery blocks FRB, TRB, TCB (crm_rblk.cpp) ---- */
/* An FRB is a root record, one per journal node and facility the engine
   has open for recovery; a TRB is a child of its BETB, linked to its FRB
   (rdm_link) and, while it waits for a flush, on its journal's
   trb_flush_waiters; a TCB is a child of the copying KRB (linked to its FRB
   when that journal is open here) or, found by a journal scan, of the FRB,
   and waits on tcb_flush_waiters. */
struct crm_tr_block;
struct crm_tx_copy_t;
struct crm_rec_rsp_msg_t;

struct crm_fr_block {
    knl_net_full_id_t node_id;      /* whose journal this is */
    ncf_fdb_t *fac_id;
    uint32_t read_ctxt;             /* the scan for transactions to recover */
    uint32_t read_to_id;            /* its timer, 0 none */
    uint32_t dtx_ope_flags;         /* OR of the DTX_INFO records' flags */
    uint8_t dtx_log_id[16];         /* knl_dtx_log_id_t */
    zeb_bool_t own_node_jnl;
    uint32_t read_jrc_class;        /* the scan's class mask, 0 until opened */
    uint32_t jnl_record_version[4]; /* older record versions reported; 50200438 marks the next slot */
};

struct crm_tr_block {
    crm_fr_block *frb_ptr;
    crm_be_tx_block *betb_ptr;
    crm_tx_copy_t *p_tcb;           /* the copy this TRB stands for, or NULL */
    crm_jnl_access_block *in_flushing_q;
    uint32_t rvy_jnl_state;         /* zeb_tx_jnl_state_t */
    jnl_je_id_t jnl_entry;          /* in the FRB's journal */
    jnl_ticket_t jnl_flush_nr;
    zeb_bool_t jnl_flush_started_as_tkb;
    uint32_t first_enq_nr;
    uint32_t enqs_from_tr;
    uint32_t rsnsts;
    uint32_t krid;
    uint32_t kr_state;              /* crm_kr_state_t */
    uint32_t commit_seq_nr;
    zeb_bool_t dtx_prepared;        /* a prepared branch not yet settled with its resource manager */
    uint32_t nr_servers_killed;
    uint32_t recovery_retry_limit;
    jnl_je_id_t pjr_entry;
    crm_qlink_t flush_link;         /* on in_flushing_q's trb_flush_waiters */
};

struct crm_tx_copy_t {
    crm_fr_block *frb_ptr;          /* the journal holding the copy; NULL: not open here */
    crm_tr_block *trb_ptr;
    crm_kr_block *krb_ptr;          /* the copying key range; NULL: found by a journal scan */
    crm_tx_dx_t txdx;
    uint32_t rec_krid;
    zeb_bool_t forget;
    zeb_bool_t copy_tx_done_in_progress;
    uint32_t invocation;            /* crm_invocation_t */
    uint32_t jnl_state;             /* zeb_tx_jnl_state_t */
    uint32_t nr_kr_enqs;
    uint32_t first_enq_nr;
    uint32_t enqs_from_tr;
    int32_t status;
    zeb_bool_t incmpl_tx_synched;
    jnl_je_id_t copy_jnl_entry;
    jnl_ticket_t copy_jnl_flush_nr;
    crm_jnl_access_block *copy_jnl_flush_q;
    jnl_je_id_t copy_jnl_pjr_entry;
    jnl_je_id_t remember_jnl_entry;
    zeb_bool_t jnl_full_entry_deleted;
    uint32_t commit_seq_nr;
    uint32_t nr_tx_enqs;
    crm_qlink_t flush_link;         /* on copy_jnl_flush_q's tcb_flush_waiters */
    zeb_bool_t applied_here;        /* another TKB of this node had its server commit the transaction */
};

/* What a caller of the recovery blocks must know:
   - crmbe_set_trb_state and crmbe_set_tcb_jnl_state write their records at
     once; what follows (vote check, commit, abort, the next copy step)
     waits for the journal's flush event (crmbe_trb_flush_done,
     crmbe_tcb_flush_done, called by the journal layer).
   - A TCB asked for abort, a TCB reconciled into abort or pri_forget and
     a TCB flushed in pri_forget are deleted by the call: the caller's
     pointer is then stale.
   - The resource-manager layer does not exist yet: a TRB of a prepared
     distributed transaction answers ZEB_STS_FUNCNOTSUP and keeps its state
     and its mark, so that nothing claims the branch settled. */
void crm_rblk_define_types(void);
crm_fr_block *crmbe_find_frb(const knl_net_full_id_t *node, const ncf_fdb_t *p_fdb);
/* Opens the node's journal for the engine (once per FRB; a failure is
   returned and nothing made) and finds or makes the FRB. */
ZEB_NODISCARD zeb_status_t crmbe_create_frb(const knl_net_full_id_t *node, ncf_fdb_t *p_fdb, crm_fr_block **frb);
void crmbe_check_jnl_record_version(crm_fr_block *frb, uint32_t version);
void crmbe_close_frb(crm_fr_block *frb);
crm_tr_block *crmbe_find_trb(crm_be_tx_block *betb, const knl_net_full_id_t *node, const jnl_je_id_t *entry);
/* false (traced, counted) when no FRB of (node, the BETB's facility) is
   open: a TRB stands for an entry of an open journal. */
bool crmbe_create_trb(crm_be_tx_block *betb, const knl_net_full_id_t *node, uint32_t krid, uint32_t first_enq,
                      const jnl_je_id_t *entry, crm_tr_block **trb);
void crmbe_delete_trb(crm_tr_block *trb, bool delete_jnl);
/* ZEB_STS_OK, the status of a VOTE write that failed (the state stays),
   or ZEB_STS_FUNCNOTSUP for a prepared distributed transaction. */
zeb_status_t crmbe_set_trb_state(crm_tr_block *trb, uint32_t new_state);
void crmbe_trb_flush_done(crm_tr_block *trb);
/* krb NULL: a copy found by a journal scan, made under parent (its FRB). */
crm_tx_copy_t *crmbe_create_tcb(crm_kr_block *krb, crm_fr_block *parent, const crm_rec_rsp_msg_t *rsp);
void crmbe_delete_tcb(crm_tx_copy_t *tcb);
bool crmbe_frb_has_shd_rec_trb(crm_fr_block *frb, uint32_t krid);
zeb_status_t crmbe_set_tcb_jnl_state(crm_tx_copy_t *tcb, uint32_t new_state, uint32_t csn);
void crmbe_tcb_flush_done(crm_tx_copy_t *tcb);
/* rsp NULL: the primary no longer has the transaction.  Returns whether
   rsp was this TCB's transaction. */
bool crmbe_resolve_tcb_with_rsp(crm_tx_copy_t *tcb, const crm_rec_rsp_msg_t *rsp);
/* A copy's state to the node that holds its copy journal (rqm_write_jnl;
   jrc_class 0: the entry is to be deleted) and the copy's end to the
   primary (rqm_copy_tx_done), through the copying key range; a copy
   without one (found by a journal scan) answers DATANOTAVAILABL. */
zeb_status_t crmbe_send_tcb_write_query(crm_tx_copy_t *tcb, uint32_t jrc_class);
zeb_status_t crmbe_send_copy_tx_done(crm_tx_copy_t *tcb);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: the two queries above go to fn (code rqm_write_jnl or
   rqm_copy_tx_done; its status is the answer); NULL: the real senders again. */
typedef zeb_status_t (*crmbe_test_tcb_query_t)(crm_tx_copy_t *tcb, uint32_t code, uint32_t jrc_class);
void crmbe_test_set_tcb_query(crmbe_test_tcb_query_t fn);
#endif

ZEB_END_DECLS

/* ---------------------------------------------------------------------
   The recovery dialogue's messages (crm_rec_msg.cpp; layouts in
   crm/crm_rec.h, rules in doc/recovery_messages.md): the dictionary types,
   the senders of queries, the answering side's responses with their
   deferral, the two look-ups of the answering side, marshalling towards
   other nodes and the checks of what other nodes send.
   --------------------------------------------------------------------- */
struct crm_rec_qry_msg_t;
struct crm_rec_rsp_msg_t;
struct crm_tx_copy_t;   /* TCB, the copy recovery's block */
struct crm_tr_block;    /* TRB, the answering side's block of a transaction */
struct ddc_marshal_operation_t;

/* What a query takes from a TCB (crmbe_tcb_query_fields). */
struct crm_tcb_query_fields_t {
    crm_tx_dx_t txdx;
    jnl_je_id_t copy_jnl_entry;     /* the copy in this node's journal */
    jnl_je_id_t remember_jnl_entry; /* the transaction in the primary's journal */
    int32_t status;                 /* the copy's journal write */
    uint32_t nr_kr_enqs;
    uint32_t rec_krid;
    uint32_t enqs_from_tr;
    uint32_t jnl_state;
};

ZEB_BEGIN_DECLS
/* The record types 1834, 1835 and 1851, and the marshallers of the queries
   (behind the journal access manager's header) and responses; from
   crm_first_call. */
ZEB_NODISCARD zeb_status_t crm_rec_msg_first_call(void);
void crm_rec_msg_define_types(void);
/* Queries: built from the key range (and TKB or TCB) as the codes ask,
   sent through the journal access manager to the node that serves the
   journal.  ZEB_STS_OK when sent; a fatal INVMSGFMT for a code the sender
   does not send (or a TKB/TCB missing where the code needs one),
   DATANOTAVAILABL when the key range's descriptor is needed and unknown,
   FUNCNOTSUP while what it needs is not available (the engine not
   started, the TCB's fields). */
ZEB_NODISCARD zeb_status_t crmbe_send_v32_rec_query(uint32_t code, crm_kr_block *krb, crm_tx_kr_block *tkb);
ZEB_NODISCARD zeb_status_t crmbe_send_rec_query(uint32_t code, crm_kr_block *krb, crm_tx_kr_block *tkb);
ZEB_NODISCARD zeb_status_t crmbe_send_copy_query(uint32_t code, crm_kr_block *krb, crm_tx_copy_t *tcb);
ZEB_NODISCARD zeb_status_t crmbe_send_rec_done_write(crm_kr_block *krb, const crm_rec_qry_msg_t &answered);
/* The TCB's side of a copy query (crm_rblk.cpp): the fields a query
   reads, and the deletion, after a code 6 query, of the key range's TCBs
   whose journal write failed with a full journal and whose partial entry
   went, so that they are copied again. */
ZEB_NODISCARD zeb_status_t crmbe_tcb_query_fields(const crm_tx_copy_t *tcb, crm_tcb_query_fields_t *out);
void crmbe_drop_full_jnl_copies(crm_kr_block *krb);
/* Answers a query with rsp (len bytes, from RDM_MALLOC of subsystem crm;
   this routine owns and frees it), at once or at the next tick while
   responses are deferred.  A deferral second keeps at most 256 responses
   and 8 MiB; beyond that they go at once, counted in be_dfd_rsps_over_cap. */
void crmbe_send_rec_response(const qrm_rsp_id_t *rsp_id, uint32_t len, void *rsp);
/* Engine event 7: the deferral tick, once a second while responses flow. */
void crmbe_deferred_rec_rsp_timer(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* The TKB of the response's transaction whose journal is rsp_be and entry
   jnl_entry, or NULL. */
crm_tx_kr_block *crmbe_find_rec_tkb(const crm_rec_rsp_msg_t *rsp);
/* The TRB of the response's transaction (trb when given; else the one of
   the journal rsp_be and entry jnl_entry), its fields put into the
   response (first_kr_enq, nr_kr_enqs, nr_tx_enqs, kr_state, CSN, forget);
   none: the response says abort with COMSTAUNO and *found is NULL.
   ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t crmbe_find_rec_trb(crm_tr_block *trb, crm_rec_rsp_msg_t *rsp, crm_tr_block **found);
/* Marshalling of a query (len bytes, our representation) for the next
   node: op NULL for a peer of our representation; current_peer when that
   node speaks the current dialogue.  Bytes written to out (at most cap), 0
   when the query goes as it is. */
uint32_t crm_marshall_rec_qry(const void *qry, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                              bool current_peer);
/* Marshalling of a copy response (code 6) block by block; bytes written. */
uint32_t crm_marshall_rec_rsp(const void *rsp, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op);
/* Checks of what another node sent (our representation): ZEB_STS_OK, or
   INVMSGFMT (fatal), traced and counted in be_rec_msgs_refused. */
ZEB_NODISCARD zeb_status_t crmbe_check_rec_query(const void *msg, uint32_t len, const ncf_ndb_t *sender);
ZEB_NODISCARD zeb_status_t crmbe_check_rec_response(const void *msg, uint32_t len, const ncf_ndb_t *sender);
/* The walk of a copy answer (code 6): transaction blocks of 280 bytes,
   each followed by its packed ENQs up to its record_nr, up to a block that
   ends the journal (next_ctxt 0) or whose transaction did not fit, and
   nothing behind it.  The message check walks it as it is; the copying
   side adds its own look at each packed ENQ (penq_check) and each block
   (block_check, with the number of its first ENQ, 0 for none), either
   NULL.  NULL when the answer passes, else the reason and, in *at, the
   offset it concerns. */
struct crm_rec_penq_t {
    uint32_t text_len;
    uint32_t first_kr_enq;
    uint32_t enq_nr;
    uint32_t buflen;
    uint32_t size; /* its bytes in the answer, padding included */
};
using crm_rec_penq_check_t = const char *(const crm_rec_rsp_msg_t *b, const crm_rec_penq_t *e);
using crm_rec_block_check_t = const char *(const crm_rec_rsp_msg_t *b, uint32_t first_nr, void *arg);
/* The packed ENQ at m[pos], within len bytes: whole, its format text
   terminated where its length ends, numbered within the key range. */
const char *crm_rec_read_packed_enq(const uint8_t *m, uint32_t len, uint32_t pos, crm_rec_penq_t *e);
/* The block at m[pos] and its packed ENQs within len bytes: its size and
   the number of its first ENQ within the key range. */
const char *crm_rec_copy_block_extent(const uint8_t *m, uint32_t len, uint32_t pos, crm_rec_penq_check_t *penq_check,
                                      uint32_t *size, uint32_t *first_nr);
const char *crm_rec_walk_copy_answer(const uint8_t *m, uint32_t len, crm_rec_penq_check_t *penq_check,
                                     crm_rec_block_check_t *block_check, void *arg, uint32_t *at);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: queries go to fn in place of the journal access manager
   (journal node, facility, the query); responses to rfn in place of
   jam_respond (NULL: the real ones again); the deferral's timer and kept
   responses are dropped and its state cleared; the TCB queries answer
   through the given routines (NULL: the real senders). */
typedef void (*crm_test_rec_send_t)(const knl_net_full_id_t *node, ncf_fdb_t *p_fdb, const void *msg, uint32_t len);
typedef void (*crm_test_rec_respond_t)(const qrm_rsp_id_t *rsp_id, const void *msg, uint32_t len);
void crm_test_set_rec_capture(crm_test_rec_send_t fn, crm_test_rec_respond_t rfn);
void crm_test_reset_rec_responses(void);
void crm_test_set_tcb_stubs(zeb_status_t (*fields)(const crm_tx_copy_t *tcb, crm_tcb_query_fields_t *out),
                            void (*drop)(crm_kr_block *krb));
#endif
ZEB_END_DECLS

/* ---------------------------------------------------------------------
   The journal search for transactions to recover (crm_jsrch.cpp) and the
   answering side of the recovery dialogue (crm_rans.cpp; rules in
   doc/jsearch.md and doc/recovery_answering.md).
   --------------------------------------------------------------------- */
/* A progress line goes to the operator log every this many entries read. */
#define CRM_JSRCH_PROGRESS_EVERY 1000u

ZEB_BEGIN_DECLS
/* Engine event 6: one step of a search (data: the step's reference). */
void crmbe_find_tx_to_recover_now(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* The TRB of a journal entry (its BETB found or made); false when none is
   to be made: an aborted part of a transaction committed here, whose entry
   the call deletes. */
bool crmbe_create_trb_from_jnl(const crm_tx_dx_t *txdx, crm_fr_block *frb, uint32_t first_enq,
                               const jnl_je_id_t *entry, crm_tr_block **trb, uint32_t krid, uint32_t jnl_state);
/* The journal's DTX_INFO records: their flags and log id into the FRB;
   their removal; the stray branches at the end of a search. */
void crmbe_set_dtx_info(crm_fr_block *frb);
void crmbe_remove_dtx_info(crm_fr_block *frb);
void crm_cleanup_stray_dtx_txns(crm_fr_block *frb);
/* The user-query handler of dispatch code 15: every query gets exactly one
   response.  ZEB_STS_OK. */
zeb_status_t crm_jam_query_dispatch(const qrm_rsp_id_t *rsp_id, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *body,
                                    uint32_t body_len);
/* Whether a TRB was replayed more often than its retry limit allows (then
   the operator is told); the recovering side asks it too. */
bool crmbe_rec_retry_limit_exceeded(crm_tr_block *trb);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: a progress line every n entries (0: the default again). */
void crm_test_set_search_progress_every(uint32_t n);
#endif
ZEB_END_DECLS

/* ---------------------------------------------------------------------
   Recovery, the recovering side (crm_rcv.cpp; doc/recovery_side.md): the
   start of a key range's recovery, the request loops of the recovery
   dialogue, the response dispatcher and its handlers, the reports to the
   partition layer.
   --------------------------------------------------------------------- */
/* Counts of the dispatcher, for dumps and tests. */
struct crm_rcv_counts_t {
    uint32_t outstanding;   /* queries asked and not yet answered */
    uint32_t dropped;       /* answers for no key range or no query of ours */
    uint32_t refused;       /* answers to our queries refused as malformed */
};
ZEB_BEGIN_DECLS
/* Asks the next recovered transaction of the key range (one get-next
   query out at a time; bounded by be_queued_rec_tx_limit once the active
   transactions were rescheduled). */
void crmbe_req_next_rec_tx(crm_kr_block *krb);
/* Asks the next copies (tcb: a partly copied transaction to go on with),
   or waits a second for journal space (engine event 12). */
void crmbe__req_next_copy_tx(crm_kr_block *krb, crm_tx_copy_t *tcb);
/* A new walk of the primary's journal from its start, a second from now. */
void crmbe__copy_walk_again(crm_kr_block *krb);
void crmbe_cb_req_next_copy_tx(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void crmbe_stop_uncrtn_timer(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* A recovered TKB's next message; its journal state to its journal node. */
void crmbe_send_rec_read_query(crm_tx_kr_block *tkb);
void crmbe_send_rec_write_query(crm_tx_kr_block *tkb);
/* The jam response handler of dispatch code 15; always ZEB_STS_OK. */
zeb_status_t crm_jam_response_dispatch(zeb_status_t status, void *data, uint32_t len, ncf_ndb_t *p_ndb,
                                       ncf_fdb_t *p_fdb);
/* Every recovery query that leaves (crm_rec_msg.cpp): an answer must
   answer one of them. */
void crmbe_rec_query_sent(const knl_net_full_id_t *dest, const ncf_fdb_t *p_fdb, const void *msg, uint32_t len);
/* Whether recovery queries can leave this process at all. */
bool crmbe_rec_queries_possible(void);
/* Key-range states (crm_set_kr_state in crm_be_blk.cpp calls these). */
void crmbe_start_recovery(crm_kr_block *krb, const knl_net_full_id_t *node, uint32_t prev_state, uint32_t krid);
void crmbe_start_copied_tx_recovery(crm_kr_block *krb);
void crmbe_release_held_copies(crm_kr_block *krb);
void crmbe_reschedule_active_txs(crm_kr_block *krb, uint32_t from_csn);
void crmbe_q_tkbs_for_sr_in_csn_order(crm_kr_block *krb);
uint32_t crmbe_find_lowest_waiting_csn(crm_kr_block *krb, uint32_t csn);
/* The end of a copy from the primary's journal, reported when every copy
   is confirmed. */
void crmbe_report_node_copy_done(crm_kr_block *krb, zeb_status_t sts);
#ifdef ZEB_FAULT_INJECTION
const crm_rcv_counts_t *crm_test_rcv_counts(void);
/* Forgets every query asked and zeroes the counts. */
void crm_test_reset_rcv(void);
/* fn is called after each complete report (rsc_rcvrycmpl) has returned
   from the partition layer, within the report: a test acts there as a
   partition layer that switches the key range at once.  NULL: none. */
void crm_test_set_rcvrycmpl_hook(void (*fn)(crm_kr_block *krb));
#endif
ZEB_END_DECLS

/* ---------------------------------------------------------------------
   Copies of a shadow recovery (crm_copy.cpp; doc/recovery_side.md,
   "Copies"): the primary's transactions of a copy answer written into the
   own journal under TCBs.
   --------------------------------------------------------------------- */
ZEB_BEGIN_DECLS
/* A copy answer (code 6) for a key range in shadow recovery: rsp and len
   the answer as received (NULL after a failed query), status the query's.
   The uncertain copies are settled with the blocks that are theirs, the
   others copied; an answer that does not pass its checks is refused
   (traced, be_rec_msgs_refused counted) before anything changes.  The
   result is the copy's: a failure ends it (rec_next_tx_state wait_srs). */
zeb_status_t crmbe_handle_copy_txs_rsp(crm_kr_block *krb, zeb_status_t status, const void *rsp, uint32_t len);
/* The transaction block behind block, which starts remaining bytes of an
   answer; NULL when block is the last, or is not whole. */
const uint8_t *crmbe_next_copy_block(const uint8_t *block, uint32_t remaining);
/* The checks of a copy answer that need no key range: every block and
   packed ENQ within len bytes, states and counts that agree.  NULL when it
   passes, else the reason. */
const char *crmbe_check_copy_blocks(const void *rsp, uint32_t len);
/* The end of copied-transaction recovery: a copy answer kept for want of
   the partition record in the own journal is handled now (shadow
   recovery) or let go, and freed. */
void crmbe_copy_take_pending(crm_kr_block *krb);
/* ---- SET TRANSACTION (crm_settx.cpp) ---- */

/* Journal states 0 (sending) to 10 (prepare) take part in the scenario
   table; 12 stands for a state the request did not give. */
#define CRM_SETTX_STATES 11u
#define CRM_SETTX_NO_STATE 12u

/* Where an answer goes. */
struct crm_settx_requester_t {
    uint32_t chan;   /* the request's channel word */
    uint32_t ipchdl;
};

/* A settings request of the transaction object as read. */
struct crm_settx_request_t {
    crm_settx_requester_t rq;
    char fac[32];        /* item 21; "" none */
    char prt[64];        /* item 51; "" none */
    uint32_t before;     /* item 152, seconds since 1970; 0 none */
    uint32_t since;      /* item 153 */
    uint32_t cur_state;  /* item 154 among the selection items; 12 none */
    uint32_t new_state;  /* item 154 among the set items; 12 none */
    bool has_tid;        /* item 155 */
    uint32_t tid[7];
    char tx_text[129];   /* item 156, "*" when neither 155 nor 156 came */
    char user[65];       /* item 158; "" none */
};

/* The context of the one offline change in progress (freed at its end). */
struct crm_settx_ctx {
    char tx_text[129];
    char fac[32];
    char prt[64];
    char user[65];
    uint32_t cur_state;
    uint32_t new_state;
    uint32_t scenario;
    uint32_t since;
    uint32_t before;
    uint32_t count;         /* transactions changed */
    uint32_t timer_id;      /* of the next step; 0 none */
    uint32_t read_ctx;
    uint32_t mask;          /* class mask of the next read: partition records first */
    jnl_je_id_t pjr_entry;  /* the partition record found */
    jnl_je_id_t tx_entry;   /* the transaction being handled */
    uint32_t chan;
    uint32_t ipchdl;
    bool one_tx;            /* scenarios 6, 9 and 10 asked for one transaction */
    uint32_t fac_hits;      /* partition records of the facility */
    uint32_t prt_hits;      /* ... of the partition */
    uint8_t *data;          /* a record's data, CRM_JNL_MAX_DATA bytes */
};

/* The scenario of a change (0: refused, also for states outside 0..10). */
uint32_t crm_settx_scenario(uint32_t cur_state, uint32_t new_state);
/* The scenario's trace label; 0..8 are 17 characters wide. */
const char *crm_settx_scenario_name(uint32_t scenario);
/* "zeb_tx_jnl_sending" .. "zeb_tx_jnl_prepared"; "<none>" for others. */
const char *crm_settx_state_name(uint32_t state);
/* Reads the items of a request against its length: ZEB_STS_OK, or the
   refusal (ZEB_STS_INVSELITM for a count, offset or text outside the
   request, ZEB_STS_FACNAMLONG, ZEB_STS_PARTNAMELONG, ZEB_STS_INVSTATCHANGE
   for an unknown code, ZEB_STS_INVOBJCT for items 155 and 156 together).
   The requester is filled whenever len covers the fixed part. */
zeb_status_t crm_settx_parse(const void *request, uint32_t len, crm_settx_request_t *r);
/* The 76-byte closed message {status, 0, count}: ZEB_STS_SETTRANDONE
   unless sts is negative or ZEB_STS_SETTRANBUSY, then sts. */
void crm_set_tran_complete(const crm_settx_requester_t *rq, uint32_t count, zeb_status_t sts);
/* The run-time change of every transaction of a partition. */
zeb_status_t crm__set_tran_runtime(const char *prt_name, ncf_fdb_t *p_fdb, uint32_t cur_state, uint32_t new_state,
                                   uint32_t since, uint32_t before, const char *user, uint32_t *count);
/* Carries out the scenario of (cur_state, new_state) on a live TKB or TRB. */
zeb_status_t crm__set_new_state(uint32_t new_state, ncf_fdb_t *p_fdb, crm_tx_kr_block *tkb, crm_tr_block *trb,
                                uint32_t cur_state);
/* Listener of CRM_EVTNUM_SCAN_JNL (data: the context's address): the next
   step of the offline change. */
void crm_set_tran_offline(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Whether an offline change is in progress. */
bool crm_settx_in_progress(void);
ZEB_END_DECLS

/* Trace of the transaction trace queue (class 4) for a TKB. */
#define CRM_TKB_TRACE(tkb, text) crm_tkb_trace((tkb), (text), __FILE__, __LINE__)
void crm_tkb_trace(crm_tx_kr_block *tkb, const char *text, const char *file, uint32_t line);

#endif
