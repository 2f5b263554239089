/* Status codes of subsystem zeb (26), as applications see them.  The
   constants come from the same table the library registers at start-up. */
#ifndef ZEB_ZEB_STATUS_H
#define ZEB_ZEB_STATUS_H

#include "zeb/zeb_types.h"

#define ZEB_SBS_ZEB 26

enum zeb_sts_constants_t {
#define ZEB_MSG(name, no, sev, args, text) ZEB_STS_##name = ZEB_STS_MAKE(ZEB_SBS_ZEB, no, ZEB_SEV_##sev),
#define ZEB_MSG_GAP(no)
#include "zeb/zeb_msgs.def"
#undef ZEB_MSG
#undef ZEB_MSG_GAP
    ZEB_STS_zeb_table_end_ = 0
};

#ifdef __cplusplus
static_assert((uint32_t)ZEB_STS_OK == 0x004A003Au, "ZEB_STS_OK is message 74, severity S");
#endif

#endif
