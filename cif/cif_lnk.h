/* Link and node settings, the counter hosts' registrations and the trace
   commands.  (Owners: cif_lnk.cpp for SET LINK, SET NODE, FLUSH NAME_CACHE
   and REGISTER COUNTER; cif_trace.cpp for SET, SUSPEND, RESUME and SHOW TRACE.) */
#ifndef ZEB_CIF_CIF_LNK_H
#define ZEB_CIF_CIF_LNK_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstdint>

struct ncf_ndb_t;

/* ---- SET LINK, SET NODE (the ACP) ---------------------------------------- */

/* The workers. */
void ciflink_set_link(void);
void ciflink_set_node(void);
/* FLUSH NAME_CACHE: empties the ACP's cache of node names and identities. */
void ciflink_flush_name_cache(void);

/* What one SET LINK asks of each matching node block.  A flag is 1 when
   its qualifier was given (for the checksum and the fault injection: the
   value to store, 0 when absent or negated). */
struct ciflink_settings_t {
    int inactivity;      /* /INACTIVITY_TIMER given: inactivity_secs applies */
    uint32_t inactivity_secs;
    int delay;           /* /DELAY_TIMER given: delay_secs applies */
    uint32_t delay_secs;
    int enable;          /* /ENABLE */
    int disable;         /* /DISABLE */
    int checksum;        /* 1 /CHECKSUM, 0 absent or /NOCHECKSUM */
    int isolate_enable;  /* /AUTOISOLATE or /SUSPECT */
    int isolate_disable; /* /NOAUTOISOLATE or /NOSUSPECT */
    int fault_injection; /* 1 /FAULT_INJECTION, else 0 */
    uint32_t count;      /* /COUNT, 0 when absent */
    uint32_t window;     /* /TIMER in seconds, 0 when absent */
};

/* Applies the settings to every node block whose name matches link_name as
   a pattern (ignoring case) or that is the node the name resolves to; a
   name without "*" stops at the first match.  With `log`, the inactivity
   line is written per block.  ZEB_STS_OK, or ZEB_STS_NOSUCHNOD (signalled)
   when no block matched. */
zeb_status_t ciflink__set_links(const char *link_name, int log, const ciflink_settings_t *settings);

/* ---- REGISTER COUNTER (the command server) ------------------------------- */

/* Record types 2722..2725: a collection of counters, a target node, a
   counter host, and one registration of a host for a collection (created
   under its collection, linked to its host and to each of its targets).
   The names are owned copies (utl_strdup). */
struct cif_ctr_coll_t {
    char *cc_coll_name;
};
struct cif_ctr_target_t {
    char *ct_target_name;
};
struct cif_ctr_host_t {
    char *ch_host_name;
};
struct cif_ctr_inst_t {
    int64_t ci_time_last_visit; /* seconds since 1970 */
    cif_ctr_coll_t *ci_coll;
    cif_ctr_host_t *ci_host;
};
#define CIF_DT_CTR_COLL 2722
#define CIF_DT_CTR_TARGET 2723
#define CIF_DT_CTR_HOST 2724
#define CIF_DT_CTR_INST 2725

void ciflink_register_counter(void);
/* The collection (host) of that name, compared ignoring case, or a new
   one. */
cif_ctr_coll_t *ciflink_find_or_create_coll(const char *name);
cif_ctr_host_t *ciflink_find_or_create_host(const char *name);
/* The first target whose name matches `name` (both upper-cased, the name
   taken as a pattern) or names the same node; NULL when none. */
cif_ctr_target_t *ciflink_find_target(const char *name);
cif_ctr_target_t *ciflink_find_or_create_target(const char *name);
/* Replaces the collection's registration of that host by a new one. */
cif_ctr_inst_t *ciflink_new_counter_inst(cif_ctr_host_t *host, cif_ctr_coll_t *coll);

/* ---- shared by the link and trace commands -------------------------------- */

/* 1 when the development commands may run: UNSUPPORTED mode
   (cifutil_unsupported_mode), or the
   qualifier `label` (/UNSUPPORTED) given on a command that this node's
   command-line program sent for an operator.  A web page or another node
   cannot switch the mode for one command. */
int ciflink_unsupported_allowed(const char *label);

/* ---- trace commands (the command server) ----------------------------------- */

void ciftrace_set_trace(void);
void ciftrace_suspend_trace(void);
void ciftrace_resume_trace(void);
void ciftrace_show_trace(void);

#endif
