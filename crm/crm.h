/* Transaction routing engine (subsystem crm): what other subsystems call.
   The journal layer (crm_jnl.cpp), start-up and dumps (crm_start.cpp), the
   journal state of a transaction (crm_jstate.cpp), the journal search
   (crm_jsrch.cpp), and the calls of the partition subsystem: key-range
   states and servers coming and going, partition commands (crm_be_blk.cpp);
   crm_call_log.cpp traces each such call and records it for tests. */
#ifndef ZEB_CRM_CRM_H
#define ZEB_CRM_CRM_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "knl/knl_n2id.h"
#include "jnl/jnl.h"
#include "jnl/jam.h"
#include "zeb/zeb.h"

#include <cstddef>
#include <cstdint>

struct ncf_fdb_t;
struct rsc_ppb_t;
struct rsc_dpb_t;
struct cifshow_dump_sink_t;

/* Journal record classes (one bit per class). */
enum crm_jnl_rec_class_t : uint32_t {
    CRM_JRC_ENQ = 0x1,
    CRM_JRC_VOTE = 0x2,
    CRM_JRC_COMMIT = 0x4,
    CRM_JRC_ABORT = 0x8,
    CRM_JRC_PRI_DONE = 0x10,
    CRM_JRC_SEC_DONE = 0x20,
    CRM_JRC_PRI_FORGET = 0x40,
    CRM_JRC_EXCEPTION = 0x200,
    CRM_JRC_DONE = 0x400,
    CRM_JRC_PREPARE = 0x800,
    CRM_JRC_PREPARED = 0x1000,
    CRM_JRC_DEFERRED = 0x2000,
    CRM_JRC_DTX_INFO = 0x10000,
    CRM_JRC_PARTITION = 0x20000,
};
#define CRM_JRC_ALL_TX 0x3FFFu
#define CRM_JRC_MAY_START_ENTRY 0x30801u
#define CRM_JRC_FAIL_DELETES_ENTRY 0x180Bu
/* Record version of the current header. */
#define CRM_JNL_RECORD_VERSION 50200438u
#define CRM_JNL_HDR_LEN 100u
#define CRM_JNL_OLD_HDR_LEN 88u
#define CRM_JNL_MAX_DATA 65062u

/* The 52-byte descriptor of a transaction inside the engine. */
struct crm_tx_dx_t {
    uint32_t tx_id[7];            /* zeb_tid_t */
    tim_timblk_t tx_start_time;
    char fe_user[16];
};
static_assert(sizeof(crm_tx_dx_t) == 52, "crm_tx_dx_t is 52 bytes");

/* The record header of every engine journal record (writer's byte order). */
#pragma pack(push, 4)
struct crm_jnl_record_hdr_t {
    uint32_t hdr_len;             /* 100 */
    uint32_t jrc_class;
    uint32_t tx_id[7];
    tim_timblk_t tx_start_time;
    jnl_je_id_t pjr_entry;
    char fe_user[16];
    char fac_name[32];
};
#pragma pack(pop)
static_assert(sizeof(crm_jnl_record_hdr_t) == 100, "crm_jnl_record_hdr_t is 100 bytes");
static_assert(offsetof(crm_jnl_record_hdr_t, pjr_entry) == 44);
static_assert(offsetof(crm_jnl_record_hdr_t, fac_name) == 68);

/* Key-range states of the engine (crm_kr_state_t). */
enum crm_kr_state_t : uint32_t {
    crm_krs_lcl_rec = 0,
    crm_krs_shd_rec = 1,
    crm_krs_active = 2,
    crm_krs_sec_act = 3,
    crm_krs_pri_act = 4,
    crm_krs_pri_lone = 5,
    crm_krs_catchup_sec = 6,
};

/* Journal state of a transaction on a key range (zeb_tx_jnl_state_t). */
enum zeb_tx_jnl_state_t : uint32_t {
    zeb_tx_jnl_sending = 0,
    zeb_tx_jnl_voted = 1,
    zeb_tx_jnl_commit = 2,
    zeb_tx_jnl_abort = 3,
    zeb_tx_jnl_done = 4,
    zeb_tx_jnl_pri_done = 5,
    zeb_tx_jnl_sec_done = 6,
    zeb_tx_jnl_pri_forget = 7,
    zeb_tx_jnl_exception = 8,
    zeb_tx_jnl_deferred = 9,
    zeb_tx_jnl_prepare = 10,
    zeb_tx_jnl_prepared = 11,
};
/* Names of the journal states, "sending" .. "prepared". */
const char *crm_jnl_state_name(uint32_t state);

/* Record bodies of the engine's journal records. */
struct crm_dtx_info_data_t {
    uint32_t dtx_ope_flag;        /* the server channel's open flags */
    uint8_t dtx_log_id[16];       /* knl_dtx_log_id_t */
};
static_assert(sizeof(crm_dtx_info_data_t) == 20);
struct crm_jrc_prepare_t {
    uint32_t kr_id;
    uint32_t bloblen;             /* at most 2048 bytes follow */
    uint32_t vreq_data[4];        /* crm_vreq_msg_data_t */
    uint8_t xid_data[128];
};
static_assert(sizeof(crm_jrc_prepare_t) == 152);
#define CRM_PREPARE_BLOB_MAX 2048u

ZEB_BEGIN_DECLS

/* ---- journal layer (crm_jnl.cpp) ---- */

/* node NULL: the own node's journal. */
ZEB_NODISCARD zeb_status_t crm_jnl_open(const knl_net_full_id_t *node);
void crm_jnl_close(const knl_net_full_id_t *node);
/* Writes one record (header + data).  A zero *entry starts a new entry and
   receives its id.  A transaction record (class in 0x3FFF) that cannot be
   written fails: ZEB_STS_INVJOUCHN when the journal is not open,
   ZEB_STS_JOUOVERFL when its entry is gone; an ABORT is then not written
   and ZEB_STS_OK.  Partition and DTX_INFO records without an open journal:
   nothing written, ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t crm_jnl_write(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx,
                                         uint32_t jrc_class, const jnl_je_id_t *pjr_entry,
                                         const knl_net_full_id_t *node, const void *data);
/* Reads record *recnr of an entry: header into *hdr, data into data
   (CRM_JNL_MAX_DATA bytes) when given, its length into *data_len.  With
   *recnr 0 the entry's first record of the classes in *jrc_class is read
   and *recnr becomes its number. */
ZEB_NODISCARD zeb_status_t crm_jnl_read(const jnl_je_id_t *entry, uint16_t *recnr, uint32_t *jrc_class,
                                        const knl_net_full_id_t *node, crm_jnl_record_hdr_t *hdr, void *data,
                                        uint32_t *data_len, uint32_t *version);
/* The next record of the facility in journal order (mask 0: every
   transaction class).  End of journal: the journal's status (JNL_STS_RNF). */
ZEB_NODISCARD zeb_status_t crm_jnl_read_next(uint32_t *read_ctx, jnl_je_id_t *entry, uint16_t *recnr,
                                             const char *fac_name, uint32_t mask, uint32_t *jrc_class,
                                             crm_tx_dx_t *txdx, const knl_net_full_id_t *node,
                                             crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len);
/* Mask 0: every transaction class; with CRM_JRC_ALL_TX the id is cleared. */
zeb_status_t crm_jnl_delete(jnl_je_id_t *entry, uint32_t mask, const knl_net_full_id_t *node);
/* Free bytes of the own node's journal: what it may still grow to, less
   what it uses; 0 when it is not open. */
uint32_t crm_jnl_free_bytes(void);
/* Live entries of the node's journal, of every facility; 0 when it is not
   open. */
uint32_t crm_jnl_entry_count(const knl_net_full_id_t *node);
/* Starts a flush of the node's journal (NULL: every open journal). */
void crm_jnl_start_flush_node(const knl_net_full_id_t *node);
/* Brings a record read as an older record version (88-byte header), or
   written by a newer one with a longer header, into the current layout in
   the caller's buffers (header buffer first; the list ends with a piece of
   length 0).  length: the bytes read; other versions are left alone. */
void crmjnl_ConvertRecord(const jnl_piece_t *bufs, uint32_t version, uint32_t length, uint32_t jrc_class);
/* Bytes of data behind the header of a record read as length bytes of
   record version version (after crmjnl_ConvertRecord), at most
   CRM_JNL_MAX_DATA: the most the engine writes behind a header, and what
   every reader of the records (the engine, DUMP JOURNAL) takes of one. */
uint32_t crm_jnl_read_data_len(uint32_t version, uint32_t length, const crm_jnl_record_hdr_t *hdr);
/* Record versions of the older 88-byte header. */
#define CRM_JNL_VERSION_V1 19940401u
#define CRM_JNL_VERSION_V2 19980401u

/* ---- start-up and dumps (crm_start.cpp) ---- */

/* Every process: the engine's status messages and dictionary types. */
ZEB_NODISCARD zeb_status_t crm_first_call(void);
/* The recovery qualifier of the link settings: "V32" or any other text. */
ZEB_NODISCARD zeb_status_t crm_set_rec_protocol(const char *option);
/* The engine's part of the dump of all subsystems. */
void crm_dump_structures(uint32_t role, struct cifshow_dump_sink_t *sink);

/* ---- journal state of a transaction (crm_jstate.cpp) ---- */

/* The journal state of the entry, derived from its records (node NULL: the
   own journal).  Outputs are set first (krid 0, first_kr_enq all ones,
   kr_state 2, the rest 0); commit_seq_nr only by a VOTE or PREPARE record;
   version (or NULL) the record version of the last record read. */
uint32_t crm_get_jnl_tx_state(const knl_net_full_id_t *node, const jnl_je_id_t *entry, uint32_t *krid,
                              uint32_t *first_kr_enq, uint32_t *nr_kr_enqs, uint32_t *nr_tx_enqs,
                              uint32_t *commit_seq_nr, uint32_t *kr_state, uint32_t *forget,
                              uint32_t *dtx_ope_flag, uint32_t *version);
void crm_get_jnl_dtx_info(const knl_net_full_id_t *node, const jnl_je_id_t *entry, uint32_t *dtx_ope_flag,
                          uint8_t dtx_log_id[16]);

/* ---- journal search (crm_jsrch.cpp) ---- */

/* The engine's user of the journal access manager (dispatch code 15). */
zeb_status_t crm_jam_event_handler(jam_evt_code_t code, const knl_net_full_id_t *node, ncf_fdb_t *p_fdb);
/* The engine's ACP start-up: settings, tables, listeners, the query
   handler of dispatch code 20, the journal-access user, the id base. */
ZEB_NODISCARD zeb_status_t crm_startup(void);
/* The engine's interface test on ZEB$DEFAULT_FACILITY (crm_ncf.cpp), each
   line of its report to write_line: the number of failures (1 without
   that facility).  _DIAGNOSTIC ACP INTERFACE_TEST runs it. */
uint32_t crm_test_ncf_interfaces_to(void (*write_line)(const char *text, void *user), void *user);
#ifdef ZEB_FAULT_INJECTION
/* Test builds: stops every search and gives dispatch code 15 back to the
   journal access manager, so that a test's own journal user can take it. */
void crm_test_release_jam_user(void);
#endif

/* ---- calls from other subsystems (crm_be_blk.cpp, crm_tr.cpp) ---- */

void crm_set_kr_state(uint32_t krid, ncf_fdb_t *p_fdb, uint32_t kr_state, const knl_net_full_id_t *node);
void crmbe_add_server(ncf_fdb_t *p_fdb, rsc_ppb_t *ppb, rsc_dpb_t *dpb);
/* A foreign-TM channel (krid of kind 6): its SRB on the facility's pseudo
   key range, made with the first one. */
zeb_status_t crmbe_add_ftm_server(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t mhqid, uint32_t chan, knl_pid_t pid);
void crm_s_shutdown(knl_pid_t pid, uint32_t chan);
/* Called by the node layer before a node block is deleted: no router
   transaction block keeps the node as its front end or back end. */
void crm_hdl_deleted_ndb(ncf_ndb_t *p_ndb);
/* A DTX-managed server's declaration: writes the DTX information record
   (flags masked to 0xc00, the 16-byte log id) to a new entry of the own
   journal and keeps the log id in the facility block.  ZEB_STS_NOSUCHFAC
   without a facility, ZEB_STS_DTXERROR without a log id; a failing write
   ends the process. */
zeb_status_t crmbe_declare_srv_dtx_info(ncf_fdb_t *p_fdb, uint32_t ope_flags, const uint8_t *log_id16);
/* SET PARTITION: stop presenting transactions to the partition's servers
   (the servers' current transactions finish; completion comes as crm event
   9 CRM_EVTNUM_PRT_SUSPENDED, also at once when they are all idle),
   present them again, the recovery retry limit.  ZEB_STS_OK;
   CRM_STS_BENOMOSR when the engine has no key-range block for the
   partition (no servers); suspend: ZEB_STS_PTRARDYSUSP when suspended,
   ZEB_STS_PTRSUSPENDING when suspending; resume: ZEB_STS_PRTNOTSUSP when
   neither. */
/* Whether the server channel (IPC handle, channel word) belongs to a key
   range in shadow recovery or secondary-active: its broadcasts are dropped
   without a report, since the primary's servers speak for the key range. */
bool crmbe_is_server_channel(uint32_t ipchdl, uint32_t chan);
zeb_status_t crmbe_suspend_partition(ncf_fdb_t *p_fdb, uint32_t krid);
zeb_status_t crmbe_resume_partition(ncf_fdb_t *p_fdb, uint32_t krid);
zeb_status_t crmbe_set_rcvy_retry_limit(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t limit);
/* The engine's event "partition suspended" (subsystem crm): data
   crm_prt_suspended_t.  The facility is named by its fdb_id, not by a
   pointer: the facility may be gone when the event is handled. */
#define CRM_EVTNUM_PRT_SUSPENDED 9u
struct crm_prt_suspended_t {
    uint32_t fdb_id;
    uint32_t unused;
    uint32_t krid;
};
static_assert(sizeof(crm_prt_suspended_t) == 12, "three words");

/* ---- SET TRANSACTION (crm_settx.cpp) ---- */

/* A settings request of object 2 (transaction), whose requester the caller
   has checked: operator_name is the verified user of the link it came
   over, the name the operator log gives.  Answered exactly once, with a
   closed message on the request's channel (at once, or for an offline
   change when its journal scan ends). */
void crm_set_transaction(const void *request, uint32_t len, const char *operator_name);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: the engine calls made so far, one line each (hex words as
   8 digits; NAME a facility or node name, "-" for none, node "?" when the
   node database does not know the identity):
     crm_set_kr_state krid=0x01000003 state=0 node=NODEA|-
     crmbe_add_server fac=NAME krid=0x... chan=0x... pid=N
     crmbe_add_ftm_server fac=NAME krid=0x... mhqid=N chan=0x... pid=N
     crm_s_shutdown pid=N chan=0x...
     crmbe_declare_srv_dtx_info fac=NAME flags=0x... log_id=<32 hex digits>|-
     crmbe_suspend_partition fac=NAME krid=0x...
     crmbe_resume_partition fac=NAME krid=0x...
     crmbe_set_rcvy_retry_limit fac=NAME krid=0x... limit=N
   With the setting ZEB_TEST_CRM_CALL_LOG defined, each line is appended
   to <node root>/out/crm_calls.log as well (for tests of real processes). */
const char *crm_test_call_log(void);
void crm_test_clear_call_log(void);
#endif

ZEB_END_DECLS

#endif
