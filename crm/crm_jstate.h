/* Transaction routing engine: the journal state of a transaction worked
   out record by record (owner: crm_jstate.cpp).  Private to crm/; the
   steps take the bytes of one record as read, so that they can be driven
   without a journal (the fuzz target does). */
#ifndef ZEB_CRM_CRM_JSTATE_H
#define ZEB_CRM_CRM_JSTATE_H

#include "crm/crm_int.h"

/* A walk over the records of one entry. */
struct crm_jstate_walk_t {
    uint32_t state;          /* zeb_tx_jnl_state_t so far */
    uint32_t krid;
    uint32_t first_kr_enq;
    uint32_t nr_kr_enqs;
    uint32_t nr_tx_enqs;
    uint32_t commit_seq_nr;  /* set only by a VOTE or PREPARE record */
    uint32_t kr_state;
    uint32_t forget;
    uint32_t dtx_ope_flag;
    bool no_enq_yet;         /* no ENQ record seen */
    /* Where the next read starts: record number 0 takes the entry's first
       record of a class in mask, any other number that record. */
    uint16_t next_recnr;
    uint32_t mask;
};

ZEB_BEGIN_DECLS

/* The outputs' starting values; commit_seq_nr is the caller's. */
void crm_jstate_begin(crm_jstate_walk_t *w, uint32_t commit_seq_nr);
/* One record of the entry, numbered recnr, with dlen bytes of data behind
   its (current-form) header.  node names the journal (NULL: the own one)
   for the trace of a vote without a partition record.  A body too short
   for its class is counted as an anomaly and changes nothing. */
void crm_jstate_record(crm_jstate_walk_t *w, uint32_t jrc_class, uint16_t recnr, const crm_jnl_record_hdr_t *hdr,
                       const void *data, uint32_t dlen, const knl_net_full_id_t *node);
/* After the last record. */
void crm_jstate_end(crm_jstate_walk_t *w);
/* The body of a DTX_INFO record: 1 and the flag and log id when it holds
   both and the log id is not all zeros; 0 (an anomaly, counted) and zeros
   otherwise. */
int crm_jstate_dtx_body(const void *data, uint32_t dlen, uint32_t *dtx_ope_flag, uint8_t dtx_log_id[16]);

ZEB_END_DECLS

#endif
