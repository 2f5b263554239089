/* Process role and settings read from the environment. */
#ifndef ZEB_RUNTIME_ENV_H
#define ZEB_RUNTIME_ENV_H

#include "zeb/zeb_types.h"
#include "runtime/env_sbs.h"

/* Process roles. */
enum env_role_t : uint32_t {
    env_role_application = 0,
    env_role_cli = 1,
    env_role_comserv = 2,
    env_role_acp = 3,
    env_role_zebd = 4,
};

uint32_t env_get_process_role(void);
void env_set_process_role(uint32_t role);

/* An integer setting: ZEB$<name>, else ZEB_<name>; the default when
   undefined, not a number or out of range (the last two are reported). */
int32_t env_atoi_getenv(const char *name, int32_t dflt, int32_t minimum, int32_t maximum);
/* A text setting read the same way, or NULL when undefined. */
const char *env_getenv_val(const char *name);
/* 1 when the setting is defined under either name. */
int env_getenv_exists(const char *name);

#endif
