/* The journal commands, LOG and SET TRANSACTION: their workers and the
   helpers other commands share.  (Owner: cif_jnl.cpp.) */
#ifndef ZEB_CIF_CIF_JNL_H
#define ZEB_CIF_CIF_JNL_H

#include "jnl/jnl.h"
#include "zeb/zeb_types.h"

#include <cstdint>

/* Workers (run through perform_in; they report through the latest status):
   CREATE and INITIALIZE JOURNAL, DELETE JOURNAL, MODIFY JOURNAL, SHOW
   JOURNAL, LOG, SET TRANSACTION. */
void cifjournal_create_journal(void);
void cifjournal_delete_journal(void);
void cifjournal_modify_journal(void);
void cifshowjourn_show_journal(void);
void cifjournal_log_entry(void);
void cifjnl_set_transaction(void);

/* The journal definition that CREATE (create 1) or MODIFY (create 0)
   JOURNAL asks for, read from the command's disks and block counts.  1 when
   it may be used; 0 after reporting why not. */
int got_journal_def_parameters(int create, jnl_all_disks_description_t *defn);

/* 1 when name matches the wildcard pattern ("*" any run, "?" and "%" one
   character), both compared upper-cased; else 0. */
int cifjnl_match_name(const char *name, const char *pattern);

#endif
