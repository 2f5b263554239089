/* The back-end recovery dialogue between ACPs: a recovering back end asks
   the node that serves a journal for the transactions it holds, and that
   node's engine answers from the journal.  Queries and responses travel as
   journal-access user queries of dispatch code 15; both are in the
   sender's byte order and are converted by the type dictionary between
   peers of different representation. */
#ifndef ZEB_CRM_REC_H
#define ZEB_CRM_REC_H

#include "crm/crm.h"
#include "ncf/qrm.h"

#include <cstdint>

/* The dispatch code of the engine's journal-access user queries. */
#define CRM_JAM_DSP_CODE 15u

/* Protocol versions of the two forms of the dialogue: the older one
   recovers a key range transaction by transaction; the current one adds
   copy recovery and walks a journal in copy classes. */
#define CRM_REC_VERSION_V32 30200000u
#define CRM_REC_VERSION_CURRENT 30210000u

/* Query codes (crm_rqm_t). */
enum crm_rqm_t : uint32_t {
    rqm_get_next_tx_v32 = 0,
    rqm_read_jnl_v32 = 1,
    rqm_write_jnl_v32 = 2,
    rqm_get_next_tx = 3,
    rqm_read_jnl = 4,
    rqm_write_jnl = 5,
    rqm_copy_next_txs = 6,
    rqm_copy_tx_done = 7,
};
#define CRM_RQM_COUNT 8u

#pragma pack(push, 4)
/* The query, 176 bytes (followed by data for some codes). */
struct crm_rec_qry_msg_t {
    uint32_t code;                  /* crm_rqm_t */
    crm_tx_dx_t txdx;
    uint32_t rsnsts;                /* per code: copy class, reason status, ENQ count */
    int32_t status;                 /* OK in queries; the verdict in responses */
    uint32_t rec_krid;              /* key-range id in the queried journal, 0 unknown */
    knl_net_full_id_t rsp_be;       /* the journal node queried */
    uint32_t kr_id;                 /* the recovering key range (routes the answer back) */
    jnl_je_id_t jnl_entry;          /* the transaction's entry in the queried journal */
    uint32_t jnl_state;             /* zeb_tx_jnl_state_t */
    uint32_t kr_state;              /* crm_kr_state_t */
    uint32_t next_ctxt;             /* journal walk context; code 5: the copy class */
    uint16_t record_nr;             /* last ENQ delivered or copied */
    uint16_t recovery_retry_limit;  /* also: next copy class (code 3 answers), V32 word count */
};

/* The response, 280 bytes followed by enqlen bytes of data. */
struct crm_rec_rsp_msg_t {
    crm_rec_qry_msg_t qry;          /* the query as answered */
    uint32_t first_kr_enq;
    uint32_t nr_kr_enqs;
    uint32_t nr_tx_enqs;
    uint32_t commit_seq_nr;
    zeb_bool_t forget;
    knl_net_full_id_t prv_rec_be;   /* always zeros from this system */
    uint32_t enqlen;
};
#pragma pack(pop)
static_assert(sizeof(crm_rec_qry_msg_t) == 176, "crm_rec_qry_msg_t is 176 bytes");
static_assert(offsetof(crm_rec_qry_msg_t, rsnsts) == 56);
static_assert(offsetof(crm_rec_qry_msg_t, rsp_be) == 68);
static_assert(offsetof(crm_rec_qry_msg_t, kr_id) == 148);
static_assert(offsetof(crm_rec_qry_msg_t, jnl_entry) == 152);
static_assert(offsetof(crm_rec_qry_msg_t, record_nr) == 172);
static_assert(sizeof(crm_rec_rsp_msg_t) == 280, "crm_rec_rsp_msg_t is 280 bytes");
static_assert(offsetof(crm_rec_rsp_msg_t, forget) == 192);
static_assert(offsetof(crm_rec_rsp_msg_t, prv_rec_be) == 196);
static_assert(offsetof(crm_rec_rsp_msg_t, enqlen) == 276);

#define CRM_REC_QRY_LEN 176u
#define CRM_REC_RSP_LEN 280u
/* At most this many rejected key-range ids follow an older get-next query. */
#define CRM_REC_MAX_BAD_KRIDS 40u
/* The answering side's response buffers, and the one of a copy-done answer. */
#define CRM_REC_RSP_BUF_BYTES 130684u
#define CRM_REC_RSP_BUF_BYTES_DONE 560u
/* The most data a response may carry behind its header: the bound of the
   response-size setting (be_rec_rsp_network_msg_bytes). */
#define CRM_REC_RSP_MAX_DATA (CRM_REC_RSP_BUF_BYTES - CRM_REC_RSP_LEN)
/* The key-range descriptor behind a query: segment count and key length,
   then the segment descriptors and the two bounds. */
#define CRM_REC_KRD_HDR_LEN 8u
/* A packed ENQ of a copy response: its header (text length, first_kr_enq,
   enq_nr, buflen), then the message and its format text, padded to 8. */
#define CRM_REC_PACKED_ENQ_HDR_LEN 16u
#define CRM_REC_PACKED_ENQ_ALIGN 8u

/* A response kept while responses are deferred (record type 1851). */
struct crm_dfd_rec_rsp_t {
    qrm_rsp_id_t rsp_id;
    uint32_t rsplen;
    void *p_rsp;                    /* owned by the block until sent */
};

#endif
