/* Journal access manager (subsystem jam, 19): which node opens each back
   end's journal, and which node serves it in each facility.
   (Owners: jam_acc.cpp locks and opening, jam_lock.cpp the journal
   commands' locks, jam_msg.cpp messages and user queries, jam_rsg.cpp
   resignation and node-network events.)

   Two cluster-wide locks guard each node's journal: the owner lock, which
   the journal's own node holds exclusively while it serves its journal
   and others take shared to probe it, and the standby lock, which one
   node at a time holds exclusively while it serves a failed node's
   journal.  Their resources are "zeb_jam_o_<NODE>" and "zeb_jam_s_<NODE>"
   (the node's upper-case short name).

   Everything but the journal commands' calls (jam_grab_*, jam_free_jnl_locks,
   jam_jnl_is_open_here) runs in the ACP's event loop and takes no locks. */
#ifndef ZEB_JNL_JAM_H
#define ZEB_JNL_JAM_H

#include "zeb/zeb_types.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "ncf/qrm.h"

struct ncf_fdb_t;
struct ncf_ndb_t;
struct cifshow_dump_sink_t;

/* Lock types kept in the status blocks' type words. */
#define JAM_OWNER_LOCK_TYPE 1u
#define JAM_STANDBY_LOCK_TYPE 2u

/* Dispatch codes of the two journal users. */
#define JAM_DSP_CODE_ENGINE 15u
#define JAM_DSP_CODE_PARTITIONS 13u

/* The user events: what a registered user's event handler is told. */
enum jam_evt_code_t : uint32_t {
    JNL_UP = 0,       /* a node serves the journal now */
    JNL_DOWN = 1,     /* nobody known serves it any more */
    OPEN_JNL = 2,     /* open it for this facility */
    CLOSE_JNL = 3,    /* close it for this facility */
    OPEN_FTM_JNL = 4, /* open it for this facility's front-end FTM channels only */
};
inline constexpr const char *jam_evt_code_names[] = {"JNL_UP", "JNL_DOWN", "OPEN_JNL", "CLOSE_JNL",
                                                     "OPEN_FTM_JNL"};
static_assert(sizeof jam_evt_code_names / sizeof jam_evt_code_names[0] == OPEN_FTM_JNL + 1,
              "one name per jam_evt_code_t member");

struct jam_dec_par_blk_t;

/* A user's handlers.  Any may be NULL.
   Event: (code, journal node, facility).
   Query: (response id to answer with jam_respond, sending node, facility,
   the query body, its length in bytes).
   Response: (status, data, length, responding node or NULL, facility); see
   jam_new_query for when it is called. */
typedef zeb_status_t (*jam_evt_handler_rtn_t)(jam_evt_code_t code, const knl_net_full_id_t *jnl_node_id,
                                              struct ncf_fdb_t *p_fdb);
typedef zeb_status_t (*jam_qry_handler_rtn_t)(const qrm_rsp_id_t *rsp_id, struct ncf_ndb_t *p_ndb,
                                              struct ncf_fdb_t *p_fdb, void *body, uint32_t body_len);
typedef zeb_status_t (*jam_rsp_handler_rtn_t)(zeb_status_t status, void *data, uint32_t len,
                                              struct ncf_ndb_t *p_ndb, struct ncf_fdb_t *p_fdb);

/* A user query of this node (dictionary type 2283), the head of one block
   that holds the record, room for the message header and then the body,
   so that the header is built in place in front of the body. */
typedef struct jam_usr_qry_blk_t {
    struct jam_dec_par_blk_t *p_dpb; /* its registration */
    void *p_msg;                     /* the query body (the caller writes it) */
    uint32_t msg_len;                /* the body's length */
    knl_net_full_id_t node_id;       /* the journal node the query is about */
    struct ncf_fdb_t *p_fdb;
    uint32_t retry_count;            /* empty answers so far */
} jam_usr_qry_blk_t;

ZEB_BEGIN_DECLS

/* ---- Start-up ---- */

/* First call in every role but application: the message table and the
   dictionary types 2281..2293.  Repeating it changes nothing. */
zeb_status_t jam_first_call(void);

/* ACP start-up: listeners, configuration, query handler and contexts.
   Does nothing outside the ACP. */
zeb_status_t jam_startup(void);

/* ---- Opening journals (jam_acc.cpp) ---- */

/* Have the own journal opened (the partition subsystem, for a requester
   declaration that needs it): the status of reading its definition. */
zeb_status_t jam_open_own_jnl(void);

/* The node that serves that journal in that facility, or NULL. */
struct ncf_ndb_t *jam_get_jnl_ndb(struct ncf_fdb_t *p_fdb, const knl_net_full_id_t *jnl_node_id);

/* The transaction engine has opened the journal for the facility (after
   OPEN_JNL or OPEN_FTM_JNL): records this node as its server and tells the
   facility.  ZEB_STS_OK. */
zeb_status_t jam_report_jnl_opened(const knl_net_full_id_t *jnl_node_id, struct ncf_fdb_t *p_fdb);

/* The transaction engine could not open the journal for the facility (the
   files are damaged, cut or missing): named in the operator log with the
   status, and for the own journal the partition subsystem fails the
   facility's server channel opens at once instead of leaving them waiting
   for a journal that will not come. */
void jam_report_jnl_open_failed(const knl_net_full_id_t *jnl_node_id, struct ncf_fdb_t *p_fdb, zeb_status_t sts);

/* The partition fail-back flag handed on when the own journal is resigned. */
void jam_set_bpt_failback(zeb_bool_t flag);

/* The manager's records for the management views; outside the ACP a line
   that says it is not active. */
void jam_dump_structures(uint32_t role, struct cifshow_dump_sink_t *sink);

/* ---- What the manager asks of the subsystems above it (jam_hook.cpp) ----
   The partition subsystem registers its answers at its first call; the
   ACP's start-up registers the routine that stops the node.  Until then
   the manager acts as on a node without partitions: nothing vetoes giving
   up the own journal, no facility has FTM channels, nothing moves after a
   resignation or an open that failed, and a "resign and stop" resigns
   without stopping (traced). */
typedef struct jam_partition_hooks_t {
    /* 1 when this node may give up its own journal */
    zeb_bool_t (*jnl_is_isolated)(void);
    /* after the own journal was resigned: move the partitions by the policy */
    void (*apply_failback_policy)(zeb_bool_t failback);
    /* the own journal cannot be opened for the facility */
    void (*jnl_unusable)(const struct ncf_fdb_t *p_fdb, zeb_status_t sts);
    /* 1 when the facility has FTM channels declared on this front end */
    zeb_bool_t (*fac_has_ftm_channels)(const struct ncf_fdb_t *p_fdb);
} jam_partition_hooks_t;
/* Copies the hooks; NULL removes them. */
void jam_set_partition_hooks(const jam_partition_hooks_t *hooks);
/* The node's stop (STOP ZEB) for the retain mode "resign and stop"; NULL
   removes it. */
void jam_set_stop_routine(void (*stop)(void));

/* ---- The journal commands' locks (jam_lock.cpp) ---- */

/* Both journal locks of the node (NULL: this node): the owner lock shared
   without waiting, then the standby lock exclusive, waiting until it is
   free.  Returns the owner lock's status (KNL_STS_ALREADYLOCKED, severity
   F, while the node serves its journal); then nothing is held.  A standby
   lock that cannot be taken is an internal error. */
zeb_status_t jam_grab_jnl_lock(const knl_net_full_id_t *node, knl_lksb_t *owner, knl_lksb_t *standby);

/* Only the owner lock, shared, without waiting. */
zeb_status_t jam_grab_owner_lock(const knl_net_full_id_t *node, knl_lksb_t *owner);

/* Only the owner lock, exclusive: what the journal verification tool
   holds while it has the node's journal open, so that neither the ACP nor
   a journal command nor another tool writes it meanwhile.  Without wait,
   a held lock gives KNL_STS_ALREADYLOCKED (severity F) at once; with it,
   the call waits until the lock is granted.  Release with
   jam_free_jnl_locks. */
zeb_status_t jam_grab_owner_lock_exclusive(const knl_net_full_id_t *node, knl_lksb_t *owner, int wait);

/* Releases both (owner first); the status of the second release.  A block
   that holds nothing is passed over. */
zeb_status_t jam_free_jnl_locks(knl_lksb_t *owner, knl_lksb_t *standby);

/* 1 when a journal of that node (NULL: this node) is open in this process:
   a channel of it is open here, or (in the ACP) the manager has it open. */
zeb_bool_t jam_jnl_is_open_here(const knl_net_full_id_t *node);

/* Kept by jnl_open_journal and jnl_close_journal: one more (open 1) or one
   fewer (open 0) channel of the node's journal in this process. */
void jam__note_jnl_open(const knl_net_full_id_t *node, int open);

/* ---- The users' service (jam_msg.cpp) ---- */

/* Registers a user under its dispatch code (below 255, once).  ZEB_STS_OK. */
zeb_status_t jam_declare(uint32_t dsp_code, jam_evt_handler_rtn_t evt_hdlr, jam_qry_handler_rtn_t qry_hdlr,
                         jam_rsp_handler_rtn_t rsp_hdlr);

/* Whether the user of dsp_code on this node takes queries (a query
   handler was declared). */
bool jam_user_answers_queries(uint32_t dsp_code);

/* A query block for a query of user dsp_code about the journal of
   jnl_node_id in the facility, with a zeroed body of body_len bytes at
   p_msg.  Send it with jam_cb_send_user_query.  The user's response
   handler is called exactly once per query (JAM_STS_OK with the answer,
   or JAM_STS_NOROUTERAVA, JAM_STS_SETNODRCVY or JAM_STS_JNLNODEUNREACH
   with the query's own body) and the block is freed right after; a query
   whose facility stopped is freed without a call. */
jam_usr_qry_blk_t *jam_new_query(uint32_t dsp_code, const knl_net_full_id_t *jnl_node_id,
                                 struct ncf_fdb_t *p_fdb, uint32_t body_len);

/* Sends (or sends again) a user query; data points at the query block's
   address.  Also the handler of the resend timer.  sbs and evtcod are not
   used. */
void jam_cb_send_user_query(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* A user's marshaller of its query bodies, for bodies that need more than
   the byte copy the manager gives them: called for every query of that
   dispatch code sent to another node, with the body behind the manager's
   header and the conversion to the next node's representation (NULL when
   it shares ours), in the query/response manager's form (ncf/qrm.h).
   NULL removes it.  ZEB_STS_OK, or the manager's status when it cannot
   take the hook. */
zeb_status_t jam_set_user_marshaller(uint32_t dsp_code, qrm_marshall_rtn_t rtn);

/* Answers a received query (dtype: the body's dictionary type or NULL).
   A link that has gone is only traced.  ZEB_STS_OK. */
zeb_status_t jam_respond(const qrm_rsp_id_t *rsp_id, const void *data, uint32_t len, const int32_t *p_dtype);

ZEB_END_DECLS

#endif
