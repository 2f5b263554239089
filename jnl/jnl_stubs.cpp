// Stand-ins for journal routines whose modules are not in the tree yet, so
// that the library links while the journal is built module by module.  Each
// module that lands deletes its lines here.  A stand-in that is reached
// stops the process: nothing may run on a half-built journal.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "zeb/zeb_status.h"

#define JNL__NOT_BUILT() KNL_BUGCHECK("journal routine not built yet")

// ---- jmgmt: jnl_scan.cpp, jnl_man.cpp ----
zeb_status_t jnlinit__startup_init(jnl_hsd_t *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnlman__get_jnl_defn(const knl_net_full_id_t *, jnl_all_disks_description_t *, const char *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnlman__read_channel_defn(const knl_net_full_id_t *, jnl_all_disks_description_t *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t check_journal_size(const jnl_all_disks_description_t *) { JNL__NOT_BUILT(); return ZEB_STS_EXCMAXSIZ; }
zeb_status_t jnlman__create_1_jnl_file(const char *, const char *, uint32_t, uint32_t, uint32_t, uint32_t, const char *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnlman__delete_jnl_files(const knl_net_full_id_t *, const char *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl__modify_locked_journal(const jnl_all_disks_description_t *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl_open_journal(const knl_net_full_id_t *, uint32_t, uint32_t, jnl_channel_t *, uint32_t) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl_close_journal(jnl_channel_t) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
zeb_status_t jnl_create_journal(const jnl_all_disks_description_t *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl_delete_journal(void) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl_modify_journal(const jnl_all_disks_description_t *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
