// Stand-ins for the journal access manager's functions whose modules are
// still being written; each module's author deletes its lines here when
// the real ones land.
#include "jnl/jam_int.h"
#include "rsc/rsc.h"

