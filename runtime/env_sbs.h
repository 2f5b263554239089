/* Subsystem numbers and their three-letter names. */
#ifndef ZEB_RUNTIME_ENV_SBS_H
#define ZEB_RUNTIME_ENV_SBS_H

#include "zeb/zeb_types.h"

enum env_sbs_t : uint32_t {
    env_sbs_env = 0, env_sbs_ddc = 1, env_sbs_rdm = 2, env_sbs_evt = 3,
    env_sbs_ncf = 4, env_sbs_nio = 5, env_sbs_jnl = 6, env_sbs_cmd = 7,
    env_sbs_tio = 8, env_sbs_err = 9, env_sbs_cdu = 10, env_sbs_bld = 11,
    env_sbs_qrm = 12, env_sbs_rsc = 13, env_sbs_api = 14, env_sbs_crm = 15,
    env_sbs_knl = 16, env_sbs_fct = 17, env_sbs_quo = 18, env_sbs_jam = 19,
    env_sbs_mem = 20, env_sbs_brm = 21, env_sbs_cif = 22, env_sbs_tim = 23,
    env_sbs_utl = 24, env_sbs_ipc = 25, env_sbs_zeb = 26, env_sbs_ios = 27,
    env_sbs_oor = 28, env_sbs_wow = 29, env_sbs_wbi = 30, env_sbs_orr = 31,
    env_nr_subsystems = 32
};

/* "env", "ddc", ...; "xxx" for a number outside 0..31. */
const char *env_sbs_name(uint32_t sbs);
/* "ENV", "DDC", ...; "XXX" for a number outside 0..31. */
const char *env_sbs_upper_name(uint32_t sbs);
/* The number of a lower-case three-letter name (exact match), or
   env_nr_subsystems when no subsystem has that name. */
uint32_t env_sbs_number(const char *name);

#endif
