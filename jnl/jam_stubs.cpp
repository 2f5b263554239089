// Stand-ins for the journal access manager's functions whose modules are
// still being written; each module's author deletes its lines here when
// the real ones land.
#include "jnl/jam_int.h"
#include "rsc/rsc.h"


// ---- jamrsg (jnl/jam_rsg.cpp, rsc/rsc_jam.cpp) ----
jam_resig_state_t jam__resig_state = JAM_RESIG_HOSTED;
uint32_t jam__resig_timer_id = 0;
void jam__cb_check_jnl_isolation(uint32_t, uint32_t, void *, uint32_t) {}
void jam__cb_blkast_rearm(uint32_t, uint32_t, void *, uint32_t) {}
void jam_cb_run_close_script(uint32_t, uint32_t, void *, uint32_t) {}
void jam_cb_handle_ncf_event(uint32_t, uint32_t, void *, uint32_t) {}
zeb_bool_t rsc_jnl_is_isolated(void) { return 1; }
void rsc_ApplyPartFailbackPolicy(zeb_bool_t) {}
zeb_bool_t rsc_fac_has_ftm_channels(const struct ncf_fdb_t *) { return 0; }
