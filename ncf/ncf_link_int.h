/* Between the files of the link machine only (ncf_link.cpp, ncf_lnkrm.cpp,
   ncf_lw.cpp). */
#ifndef ZEB_NCF_NCF_LINK_INT_H
#define ZEB_NCF_NCF_LINK_INT_H

#include "ncf/ncf.h"
#include "runtime/env_prm.h"

ZEB_BEGIN_DECLS

env_node_counters_t *ncf_link_ctr(void);
/* Seconds since 1970 of the wall clock (time stamps of the node block,
   times of the removals that auto-isolation counts). */
int64_t ncf_link_time_secs(void);
void ncf_link_set_state(ncf_ndb_t *p_ndb, ncf_connect_state_t state);
/* Drops the kernel link the node block holds (khndl), if any. */
void ncf_link_drop_held(ncf_ndb_t *p_ndb);
void ncf_link_cancel_connect_timer(ncf_ndb_t *p_ndb);
void ncf_link_cancel_accept_timer(ncf_ndb_t *p_ndb);
/* Unlinks every rcb of the node block and calls its ok (1) or fail call. */
void ncf_link_complete_rcbs(ncf_ndb_t *p_ndb, int ok, zeb_status_t sts);
void ncf_link_connect_fail(ncf_ndb_t *p_ndb, zeb_status_t code);
void ncf_link_accept_fail(ncf_ndb_t *p_ndb, zeb_status_t code);
/* After the accept: the identity reply of zeros, then the accept fails. */
void ncf_link_refuse_after_accept(ncf_ndb_t *p_ndb, const char *why);
const char *ncf_link_object_name(void);
/* A peer's "node isolated" reject: 1 while its link is held back. */
int ncf_link_peer_held(const ncf_ndb_t *p_ndb);
/* Ends the hold of one peer (NULL: of every peer). */
void ncf_link_release_peer(const ncf_ndb_t *p_ndb);

/* ncf_lnkrm.cpp */
ncf_ndb_t *ncf_link_match_incoming_to_template(const knl_net_evtblk_t *evt, const knl_net_full_id_t *partner);
ncf_ndb_t *ncf_link_validate_tunneler(ncf_ndb_t *p_ndb, const knl_net_full_id_t *initiator);
void ncf_link_remove_if_from_template(ncf_ndb_t *p_ndb);
void ncf_link_restart_network(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_link_remove_link_comp(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_link_break_link_cont(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void ncf_link_close_bad_tunnel(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* ncf_lw.cpp */
/* Declares the check query's context once. */
void ncf_lw_startup(void);
/* Tests: an answer to the check query as the query/response manager would
   give it. */
zeb_status_t ncf_lw_test_response(zeb_status_t status, uint32_t sequence);

/* Tests: forgets the settings read once and the peers' holds. */
void ncf_link_test_reset(void);

ZEB_END_DECLS

#endif
