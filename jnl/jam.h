/* Journal access manager: the journal locks.  (Owner: jam_lock.cpp.)

   Two cluster-wide locks guard each node's journal: the owner lock, which
   the journal's own node holds exclusively while it serves its journal
   and others take shared to probe it, and the standby lock, which one
   node at a time holds exclusively while it serves a failed node's
   journal.  Their resources are "zeb_jam_o_<NODE>" and "zeb_jam_s_<NODE>"
   (the node's upper-case short name).

   This is the part the journal commands need: CREATE, DELETE and MODIFY
   take both locks around their work, the dump takes only the owner lock,
   and MODIFY asks whether this process serves the journal already. */
#ifndef ZEB_JNL_JAM_H
#define ZEB_JNL_JAM_H

#include "zeb/zeb_types.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"

/* Lock types kept in the status blocks' type words. */
#define JAM_OWNER_LOCK_TYPE 1u
#define JAM_STANDBY_LOCK_TYPE 2u

ZEB_BEGIN_DECLS

/* Both journal locks of the node (NULL: this node): the owner lock shared
   without waiting, then the standby lock exclusive, waiting until it is
   free.  Returns the owner lock's status (KNL_STS_ALREADYLOCKED, severity
   F, while the node serves its journal); then nothing is held.  A standby
   lock that cannot be taken is an internal error. */
zeb_status_t jam_grab_jnl_lock(const knl_net_full_id_t *node, knl_lksb_t *owner, knl_lksb_t *standby);

/* Only the owner lock, shared, without waiting. */
zeb_status_t jam_grab_owner_lock(const knl_net_full_id_t *node, knl_lksb_t *owner);

/* Releases both (owner first); the status of the second release.  A block
   that holds nothing is passed over. */
zeb_status_t jam_free_jnl_locks(knl_lksb_t *owner, knl_lksb_t *standby);

/* 1 when a journal of that node (NULL: this node) is open in this process. */
zeb_bool_t jam_jnl_is_open_here(const knl_net_full_id_t *node);

/* Kept by jnl_open_journal and jnl_close_journal: one more (open 1) or one
   fewer (open 0) channel of the node's journal in this process. */
void jam__note_jnl_open(const knl_net_full_id_t *node, int open);

ZEB_END_DECLS

#endif
