/* Quorum (subsystem quo, 18): whether the own node's router role and
   back-end role in each facility sit in the part of the network that may go
   on routing and serving.  (Owner: quo.cpp, quo_view.cpp, quo_show.cpp.)

   One quorum block per facility and own role judges that role from the
   node's own view of its partners (the facility's nodes of the opposite
   role) and from the view that its quorum master publishes.  Decisions are
   reported to the node network (ncf_enable_router_quorum and its
   relatives) and announced to the partition subsystem with the events
   below.  ACP only; everything runs in the event loop and takes no locks. */
#ifndef ZEB_NCF_QUO_H
#define ZEB_NCF_QUO_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"

#include <cstdint>

struct ncf_fdb_t;

/* The quorum state of one role of the own node in a facility (record type
   2164).  Travels in the view messages (low 16 bits of a 32-bit word). */
enum quo_role_quorum_state_t : uint32_t {
    quo_rqs_bad_config = 0,
    quo_rqs_bad_view = 1,
    quo_rqs_minority = 2,
    quo_rqs_uncertain = 3,
    quo_rqs_quorate = 4,
};

/* Events of subsystem quo.  The data of codes 0 and 1 is the facility block
   pointer (8 bytes); listeners revalidate it with ncf_recheck_fdb. */
enum quo_evt_t : uint32_t {
    QUO_EVT_NEW_BACKEND_QUORUM = 0, /* a back-end block's quorum_state changed */
    QUO_EVT_NEW_ROUTER_QUORUM = 1,  /* a router block's quorum_state changed */
    QUO_EVT_10_SECOND_TIMER = 2,    /* quorum's own tick */
};

/* One output line of the display and the self-test (no trailing newline in
   the display's lines; the self-test hands over texts as they come). */
typedef void (*quo_write_line_t)(const char *text, void *user);

ZEB_BEGIN_DECLS

/* First call (every role but application): record types and the QUO
   message table.  Idempotent. */
zeb_status_t quo_first_call(void);
/* ACP start-up, after link I/O's: the view query context and handler of
   dispatch code 11, the NCF listeners and the 10-second timer. */
zeb_status_t quo_startup(void);

/* A facility was added on this node (facility negotiation): makes the
   router block when fdb_attr has is_zeb, then the back-end block when it
   has is_be.  QUO_STS_I_NORMAL. */
zeb_status_t quo_hdl_fac_gain(ncf_fdb_t *p_fdb);

/* The quorum_state of the own back-end / router block of the facility;
   quo_rqs_bad_config when there is none (also for a NULL facility). */
quo_role_quorum_state_t quo_get_backend_quorum_state(ncf_fdb_t *p_fdb);
quo_role_quorum_state_t quo_get_router_quorum_state(ncf_fdb_t *p_fdb);

/* SET FACILITY /QUORUM_THRESHOLD has stored a new fdb_iqt_cnt: both blocks
   are evaluated again and their views sent. */
void quo_new_quorum_threshold(ncf_fdb_t *p_fdb, uint32_t threshold);

/* SHOW QUORUM: the blocks of the started facilities whose name matches
   pattern (wildcards, any case); each line goes to write_line. */
void quo_display_quorum_info(const char *pattern, int anomalies_only, int show_router, int show_backend,
                             quo_write_line_t write_line, void *user);
/* The quorum section of the raw structure dump (role: the process kind). */
void quo_show_structures(uint32_t role, cifshow_dump_sink_t *sink);
/* The interface self-test: returns the number of failures. */
uint32_t quo_test(quo_write_line_t write_string, void *user);

/* Display names ("bad_config", "not_cnct", ..., "rqs?"). */
const char *quo_rqs_name(uint32_t state);

ZEB_END_DECLS

#endif
