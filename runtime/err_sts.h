/* Status constants of every subsystem's message table but zeb's (which is
   public, in zeb/zeb_status.h).  Each table is one .def file under
   runtime/msgs/, the single source of the constants and of the rows that
   the subsystem registers. */
#ifndef ZEB_RUNTIME_ERR_STS_H
#define ZEB_RUNTIME_ERR_STS_H

#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"

#define ZEB_MSG_GAP(no)

#define ZEB_MSG(name, no, sev, args, text) ERR_STS_##name = ZEB_STS_MAKE(env_sbs_err, no, ZEB_SEV_##sev),
enum err_sts_t : zeb_status_t {
#include "runtime/msgs/err.def"
};
#undef ZEB_MSG

#undef ZEB_MSG_GAP

#endif
