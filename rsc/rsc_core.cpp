// Partition subsystem core.
#include "rsc/rsc_int.h"

rsc_roots_t rsc_g_roots;
rsc_globals_t rsc_g;
