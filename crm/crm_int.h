/* Transaction routing engine (subsystem crm): records and routines private
   to the folder.  (Owners: crm_jnl.cpp for the journal access blocks,
   crm_jsrch.cpp for the journal searches.)  Everything runs in the ACP's
   event-loop thread and takes no locks. */
#ifndef ZEB_CRM_CRM_INT_H
#define ZEB_CRM_CRM_INT_H

#include "crm/crm.h"
#include "runtime/env_sbs.h"

#include <cstdint>

constexpr uint32_t crm__sbs = env_sbs_crm;

/* Record types of the engine (120 x 15 + ordinal); only those built so far. */
enum crm_dtype_t : int32_t {
    crm_dt_jnl_access_block = 1838,
};

/* Events of subsystem crm that exist so far. */
enum crm_evtnum_t : uint32_t {
    CRM_EVTNUM_JNL_FLUSHED = 2,  /* jnl_flushmsg_t {channel, ticket} */
    CRM_EVTNUM_TX_RCVY_FIND = 6, /* one step of a journal search */
};

/* One per journal node (typed record, no parent; made on first use and
   kept for the ACP's run).  Blocks that wait for a flush will hang under it
   as extra children. */
struct crm_jnl_access_block {
    knl_net_full_id_t node_id;
    jnl_channel_t channel;
    uint32_t use_count;           /* 0: the journal is not open */
    jnl_ticket_t last_flush_started;
    jnl_ticket_t last_flush_done;
    uint32_t jnl_delete_errors;
    uint32_t own_node_jnl;
};

ZEB_BEGIN_DECLS

/* ---- journal layer (crm_jnl.cpp) ---- */

/* Registers the record types and the flush listener (idempotent). */
void crm_jnl_first_use(void);
/* The access block of the node (NULL: the own node), made when missing. */
crm_jnl_access_block *crm_jnl_find_jab(const knl_net_full_id_t *node);
/* Tickets compare by their difference: a ticket is done when
   last_flush_done - ticket is not negative, across the 32-bit wrap. */
int crm_jnl_ticket_done(jnl_ticket_t last_done, jnl_ticket_t ticket);

ZEB_END_DECLS

#endif
