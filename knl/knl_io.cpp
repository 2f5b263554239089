// The I/O wait step.  Until sockets register readiness, the wait is a sleep
// for the time-out, cut short to nothing while a 0-second timer waits.
#include "knl/knl_io.h"

#include "runtime/tim.h"

#include <cerrno>
#include <ctime>

int32_t knl_io_poll(int32_t timeout_ms)
{
    int32_t immediate = tim_immediate_timer_pending() ? 1 : 0;
    if (immediate)
        timeout_ms = 0;
    // A negative time-out would mean "until I/O arrives", and with nothing
    // registered that is forever: the timers would never run.
    if (timeout_ms > 0) {
        struct timespec ts;
        ts.tv_sec = timeout_ms / 1000;
        ts.tv_nsec = (long)(timeout_ms % 1000) * 1000000L;
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return immediate;
}

struct tm *knl_io_localtime(int64_t secs, struct tm *out)
{
    time_t t = (time_t)secs;
    return localtime_r(&t, out);
}
