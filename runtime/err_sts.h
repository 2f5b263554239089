/* Status constants of every subsystem's message table but zeb's (which is
   public, in zeb/zeb_status.h).  Each table is one .def file under
   runtime/msgs/, the single source of the constants and of the rows that
   the subsystem registers (err.cpp builds the rows from the same files).

   A constant carries the severity of its table row.  Where a subsystem
   returns a status in another severity (the kernel's "fatal forms"), the
   caller writes ZEB_STS_FATAL(X_STS_NAME); look-ups ignore the severity. */
#ifndef ZEB_RUNTIME_ERR_STS_H
#define ZEB_RUNTIME_ERR_STS_H

#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"

#define ZEB_MSG_GAP(no)

#define ZEB_MSG(name, no, sev, args, text) NCF_STS_##name = ZEB_STS_MAKE(env_sbs_ncf, no, ZEB_SEV_##sev),
enum ncf_sts_t : zeb_status_t {
#include "runtime/msgs/ncf.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) NIO_STS_##name = ZEB_STS_MAKE(env_sbs_nio, no, ZEB_SEV_##sev),
enum nio_sts_t : zeb_status_t {
#include "runtime/msgs/nio.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) JNL_STS_##name = ZEB_STS_MAKE(env_sbs_jnl, no, ZEB_SEV_##sev),
enum jnl_sts_t : zeb_status_t {
#include "runtime/msgs/jnl.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) ERR_STS_##name = ZEB_STS_MAKE(env_sbs_err, no, ZEB_SEV_##sev),
enum err_sts_t : zeb_status_t {
#include "runtime/msgs/err.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) CDU_STS_##name = ZEB_STS_MAKE(env_sbs_cdu, no, ZEB_SEV_##sev),
enum cdu_sts_t : zeb_status_t {
#include "runtime/msgs/cdu.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) QRM_STS_##name = ZEB_STS_MAKE(env_sbs_qrm, no, ZEB_SEV_##sev),
enum qrm_sts_t : zeb_status_t {
#include "runtime/msgs/qrm.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) CRM_STS_##name = ZEB_STS_MAKE(env_sbs_crm, no, ZEB_SEV_##sev),
enum crm_sts_t : zeb_status_t {
#include "runtime/msgs/crm.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) KNL_STS_##name = ZEB_STS_MAKE(env_sbs_knl, no, ZEB_SEV_##sev),
enum knl_sts_t : zeb_status_t {
#include "runtime/msgs/knl.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) QUO_STS_##name = ZEB_STS_MAKE(env_sbs_quo, no, ZEB_SEV_##sev),
enum quo_sts_t : zeb_status_t {
#include "runtime/msgs/quo.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) JAM_STS_##name = ZEB_STS_MAKE(env_sbs_jam, no, ZEB_SEV_##sev),
enum jam_sts_t : zeb_status_t {
#include "runtime/msgs/jam.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) BRM_STS_##name = ZEB_STS_MAKE(env_sbs_brm, no, ZEB_SEV_##sev),
enum brm_sts_t : zeb_status_t {
#include "runtime/msgs/brm.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) CIF_STS_##name = ZEB_STS_MAKE(env_sbs_cif, no, ZEB_SEV_##sev),
enum cif_sts_t : zeb_status_t {
#include "runtime/msgs/cif.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) IPC_STS_##name = ZEB_STS_MAKE(env_sbs_ipc, no, ZEB_SEV_##sev),
enum ipc_sts_t : zeb_status_t {
#include "runtime/msgs/ipc.def"
};
#undef ZEB_MSG

#define ZEB_MSG(name, no, sev, args, text) RSC_STS_##name = ZEB_STS_MAKE(env_sbs_rsc, no, ZEB_SEV_##sev),
enum rsc_sts_t : zeb_status_t {
#include "runtime/msgs/rsc.def"
};
#undef ZEB_MSG

#undef ZEB_MSG_GAP

#endif
