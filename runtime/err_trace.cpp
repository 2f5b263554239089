// Trace points.  Until the trace facility's patterns and history ring are in
// place every trace point decides "off", which costs one call.
#include "runtime/err.h"

int err_trace_check(uint32_t, const char *, const char *, const char *)
{
    return 0;
}

void err_trace_write(uint32_t, const char *, const char *, uint32_t, const char *, int, ...)
{
}
