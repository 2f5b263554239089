/* Kernel: the I/O wait step of the main loop, and the local-time conversion
   the runtime needs.  (Owner: knl_io.cpp.)

   For now the wait only sleeps: nothing registers sockets yet.  The
   readiness wait replaces the body of knl_io_poll without changing its
   contract. */
#ifndef ZEB_KNL_KNL_IO_H
#define ZEB_KNL_KNL_IO_H

#include "zeb/zeb_types.h"

#include <time.h>

ZEB_BEGIN_DECLS

/* Waits for I/O up to timeout_ms milliseconds (0: do not wait; a negative
   value is taken as 0), or not at all while a timer of 0 seconds is
   pending.  Returns the number of handles that produced events plus 1 when
   such a timer is pending.  The caller holds the global lock. */
int32_t knl_io_poll(int32_t timeout_ms);

/* Thread-safe local time of secs (seconds since 1970) into out; out, or
   NULL when the time cannot be converted. */
struct tm *knl_io_localtime(int64_t secs, struct tm *out);

ZEB_END_DECLS

#endif
