// Stand-ins for journal routines whose modules are not in the tree yet, so
// that the library links while the journal is built module by module.  Each
// module that lands deletes its lines here.  A stand-in that is reached
// stops the process: nothing may run on a half-built journal.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "zeb/zeb_status.h"

#define JNL__NOT_BUILT() KNL_BUGCHECK("journal routine not built yet")

// (every journal module is in the tree now)
