// Stand-ins for journal routines whose modules are not in the tree yet, so
// that the library links while the journal is built module by module.  Each
// module that lands deletes its lines here.  A stand-in that is reached
// stops the process: nothing may run on a half-built journal.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "zeb/zeb_status.h"

#define JNL__NOT_BUILT() KNL_BUGCHECK("journal routine not built yet")

// ---- jseg: jnl_seg.cpp ----
void jnlint__open_write_segment(jnl_hsd_t *) { JNL__NOT_BUILT(); }
uint16_t jnlint__select_buffer(jnl_hsd_t *, uint32_t, uint32_t) { JNL__NOT_BUILT(); return 0; }
void jnlint__complete_buffer_io(uint32_t) { JNL__NOT_BUILT(); }
void jnlint__make_iobufs(void) { JNL__NOT_BUILT(); }
void jnlint__release_iobufs(jnl_hsd_t *) { JNL__NOT_BUILT(); }
void jnlint__vacate_segment(jnl_hsd_t *, uint32_t, uint32_t, int) { JNL__NOT_BUILT(); }
int jnlint__destroy_records(jnl_hsd_t *, const jnl_je_id_t *, uint32_t, int) { JNL__NOT_BUILT(); return 0; }
void jnlint__free_segments_of_record(jnl_hsd_t *, jnl_record_t *, int) { JNL__NOT_BUILT(); }
uint32_t jnlint__nr_segments_used(uint32_t, uint32_t) { JNL__NOT_BUILT(); return 1; }
void jnlint__rewrite_first_zombie(jnl_hsd_t *) { JNL__NOT_BUILT(); }
void jnlint__rewrite_zombie(jnl_hsd_t *, jnl_zombie_t *) { JNL__NOT_BUILT(); }
void jnlint__queue_format(jnl_hsd_t *, uint32_t, uint32_t) { JNL__NOT_BUILT(); }
void jnlint__work_off_formats(jnl_hsd_t *) { JNL__NOT_BUILT(); }
void jnlint__enlarge_segarr(jnl_hsd_t *, uint32_t, uint32_t, uint32_t) { JNL__NOT_BUILT(); }
void jnlint_free_zombies_to_kill(jnl_hsd_t *) { JNL__NOT_BUILT(); }
jnl_segment_t *jnlint__seg_of_ref(jnl_hsd_t *, jnl_segref_t) { JNL__NOT_BUILT(); return nullptr; }
void jnlint__used_unlink(jnl_hsd_t *, jnl_segref_t) { JNL__NOT_BUILT(); }
void jnlint__used_append(jnl_hsd_t *, jnl_segref_t) { JNL__NOT_BUILT(); }
void jnlint__used_insert_after(jnl_hsd_t *, jnl_segref_t, jnl_segref_t) { JNL__NOT_BUILT(); }
void jnlint__free_unlink(jnl_hsd_t *, jnl_segref_t) { JNL__NOT_BUILT(); }
void jnlint__free_append(jnl_hsd_t *, jnl_segref_t) { JNL__NOT_BUILT(); }
jnl_segref_t jnlint__take_free_head(jnl_hsd_t *) { JNL__NOT_BUILT(); return 0; }
int jnlint__segment_busy(jnl_hsd_t *, jnl_segref_t) { JNL__NOT_BUILT(); return 1; }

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
