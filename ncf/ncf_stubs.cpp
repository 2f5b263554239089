/* Stand-ins for entry points whose modules are still being built, so that
   callers in other modules link.  Each group is removed by the change that
   brings the real module.  Empty when every module is in. */
#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "ncf/ncf.h"

#define NCF__EVT_ARGS uint32_t, uint32_t, void *, uint32_t


/* later issue: facility roles, quorum marks and facility negotiation */

