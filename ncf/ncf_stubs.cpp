/* Stand-ins for entry points whose modules are still being built, so that
   callers in other modules link.  Each group is removed by the change that
   brings the real module.  Empty when every module is in. */
#include "zeb/zeb_types.h"
