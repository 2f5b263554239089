/* Node network: what the database's own files share.  (Owner: ncf_db.cpp;
   private to ncf_db.cpp, ncf_evt.cpp and ncf_qry.cpp.) */
#ifndef ZEB_NCF_NCF_DB_INT_H
#define ZEB_NCF_NCF_DB_INT_H

#include "ncf/ncf.h"
#include "ncf/nio.h"
#include "ncf/qrm.h"

/* 1 when p is a facility block of the database, found by address: safe on
   a pointer whose block may have been freed (event data). */
int ncf_db_fdb_is_live(const ncf_fdb_t *p);
/* 1 when p is a node block of the database (valid or counting down to its
   deletion), found by address. */
int ncf_db_ndb_is_listed(const ncf_ndb_t *p);


#ifdef ZEB_FAULT_INJECTION
/* Tests: the order of sorted address lists is read again at the next sort. */
void ncf_qry_test_reset_compare(void);
#endif

#endif
