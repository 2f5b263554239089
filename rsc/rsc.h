/* Partitions and key ranges (subsystem rsc): the interface other
   subsystems call.  (Owners: see rsc/README.md once the subsystem is
   built; rsc_jam.cpp holds what the journal access manager asks of it.)

   Everything runs in the ACP's event-loop thread and takes no locks. */
#ifndef ZEB_RSC_RSC_H
#define ZEB_RSC_RSC_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

struct ncf_fdb_t;

ZEB_BEGIN_DECLS

/* ---- What the journal access manager asks (rsc_jam.cpp) ---- */

/* 1 when this node may give up its own journal: no started facility has
   front-end FTM channels declared here and every back-end partition
   waits for quorum. */
zeb_bool_t rsc_jnl_is_isolated(void);

/* After the own journal was resigned: moves this node's partitions by the
   fail-back policy (failback 1: they fail back to this node when it
   returns). */
void rsc_ApplyPartFailbackPolicy(zeb_bool_t failback);

/* 1 when the facility has FTM channels declared on this front end. */
zeb_bool_t rsc_fac_has_ftm_channels(const struct ncf_fdb_t *p_fdb);

ZEB_END_DECLS

#endif
