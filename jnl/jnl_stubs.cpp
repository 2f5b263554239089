// Stand-ins for journal routines whose modules are not in the tree yet, so
// that the library links while the journal is built module by module.  Each
// module that lands deletes its lines here.  A stand-in that is reached
// stops the process: nothing may run on a half-built journal.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "zeb/zeb_status.h"

#define JNL__NOT_BUILT() KNL_BUGCHECK("journal routine not built yet")

// ---- jcore: jnl_rec.cpp (process-wide state) ----
jnl_iobuf_t *jnl_g_iobufs[JNL_NR_IOBUFS];
uint32_t jnl_g_iobuf_age = 1;
jnl_hsd_t *jnl_g_channels[JNL_CHANNEL_SLOTS];
uint32_t jnl_g_open_local, jnl_g_open_remote;
jnl_hsd_t *jnl_g_open_list;
knl_net_full_id_t jnl_g_my_node_id;

// ---- jcore: jnl_fmt.cpp ----
const uint8_t *jnlint__format_pattern(void) { JNL__NOT_BUILT(); return nullptr; }
zeb_status_t jnlbkt__format_segments(knl_jnlfil_t *, uint32_t, uint32_t) { JNL__NOT_BUILT(); return ZEB_STS_BADDSKWRI; }
void jnlbkt_rt_format_segments(knl_jnlfil_t *, uint32_t, uint32_t) { JNL__NOT_BUILT(); }
const char *jnlint_jnl_node_name(const knl_net_full_id_t *) { JNL__NOT_BUILT(); return ""; }
const char *jnlint_location_text(uint32_t, char *buf, uint32_t) { JNL__NOT_BUILT(); return buf; }

// ---- jcore: jnl_rec.cpp ----
void jnl_first_call(void) { JNL__NOT_BUILT(); }
void jnl_startup(void) { JNL__NOT_BUILT(); }
zeb_status_t jnl_write_record(jnl_channel_t, jnl_je_id_t *, uint32_t, const jnl_piece_t *) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
zeb_status_t jnl_delete_records(jnl_channel_t, jnl_je_id_t *, uint32_t) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
zeb_status_t jnl_read_record(jnl_channel_t, jnl_je_id_t *, uint16_t *, const jnl_piece_t *, uint32_t *, uint32_t *, int32_t *) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
zeb_status_t jnl_read_next_record(jnl_channel_t, uint32_t *, jnl_je_id_t *, uint16_t *, uint32_t, const jnl_piece_t *, uint32_t *, uint32_t *, int32_t *) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
zeb_status_t jnl_get_usage(jnl_channel_t, uint32_t *, uint32_t *, uint32_t *) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
zeb_status_t jnl_get_journal_defn(const knl_net_full_id_t *, jnl_all_disks_description_t *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl_get_default_disk_name(char *, uint32_t) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
zeb_status_t jnl_good_disk(const char *) { JNL__NOT_BUILT(); return ZEB_STS_JOUNOTFOU; }
int jnl_je_id_equal(const jnl_je_id_t *, const jnl_je_id_t *) { JNL__NOT_BUILT(); return 0; }
void jnlbkt_refresh_open_journals(void) { JNL__NOT_BUILT(); }
jnl_hsd_t *jnlint__get_data_ptr(jnl_channel_t) { JNL__NOT_BUILT(); return nullptr; }
void jnlint__append_record(jnl_hsd_t *, const jnl_record_hdr_t *, const jnl_piece_t *) { JNL__NOT_BUILT(); }
zeb_status_t jnlint__insert_record(jnl_hsd_t *, jnl_record_hdr_t *, uint32_t, jnl_record_t **) { JNL__NOT_BUILT(); return JNL_STS_RNF; }
jnl_entry_t *jnlint__find_entry(jnl_hsd_t *, const jnl_je_id_t *) { JNL__NOT_BUILT(); return nullptr; }
jnl_record_t *jnlint__find_record(jnl_entry_t *, uint32_t) { JNL__NOT_BUILT(); return nullptr; }
void jnlint__remove_record(jnl_hsd_t *, jnl_record_t *) { JNL__NOT_BUILT(); }
void jnlint__remove_entry(jnl_hsd_t *, jnl_entry_t *) { JNL__NOT_BUILT(); }
uint8_t *jnlint__get_block(jnl_hsd_t *, uint32_t, uint32_t, uint32_t) { JNL__NOT_BUILT(); return nullptr; }
void jnlint__extend(jnl_hsd_t *, int32_t) { JNL__NOT_BUILT(); }
void jnlint__free_index(jnl_hsd_t *) { JNL__NOT_BUILT(); }
void jnlint__poscache_clear(int) { JNL__NOT_BUILT(); }
void jnlint__channel_add(jnl_hsd_t *) { JNL__NOT_BUILT(); }
void jnlint__channel_remove(jnl_hsd_t *) { JNL__NOT_BUILT(); }
int jnlint__channel_is_open(const jnl_hsd_t *) { JNL__NOT_BUILT(); return 0; }
jnl_segment_t *jnlint__seg(jnl_hsd_t *, uint32_t, uint32_t) { JNL__NOT_BUILT(); return nullptr; }

// ---- jcore: jnl_flush.cpp ----
zeb_status_t jnl_flush_to_disk(jnl_channel_t, jnl_ticket_t *) { JNL__NOT_BUILT(); return ZEB_STS_CHNNOTOPE; }
void jnlint_flush_reqd_callback(uint32_t, uint32_t, void *, uint32_t) { JNL__NOT_BUILT(); }
int jnlint__request_flush(jnl_hsd_t *) { JNL__NOT_BUILT(); return 0; }
void jnlint_start_flush(jnl_hsd_t *) { JNL__NOT_BUILT(); }
void jnlint__start_flush(jnl_hsd_t *, uint32_t) { JNL__NOT_BUILT(); }
void jnlint__write_complete(void *) { JNL__NOT_BUILT(); }
void jnlint__free_write_record(jnl_write_sync_data_t *) { JNL__NOT_BUILT(); }
void jnlint__complete_write_record(jnl_write_sync_data_t *) { JNL__NOT_BUILT(); }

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
