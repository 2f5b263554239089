// Throttling of operator-log lines that other processes or remote peers can
// cause: a peer that repeats a fault must not be able to fill the node's log,
// but the operator still sees that it happens and how often.
//
// The bound is in time, not in causes: a flood at any rate writes at most
// KNL_LOG_THROTTLE_FIRST lines of a kind per window, plus the one that opens
// the next window and carries the count of the ones passed over.
#include "knl/knl_int.h"

#include <cinttypes>
#include <cstdio>
#include <time.h>

namespace {

uint64_t knl_throttle__now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

} // namespace

uint32_t knl_log_throttle_at(knl_log_throttle_t *t, uint64_t now_ms)
{
    // A record never used has written nothing; a clock that seems to go
    // back (a record copied between processes) starts a window too.
    if (t->written == 0 || now_ms < t->window_start_ms ||
        now_ms - t->window_start_ms >= (uint64_t)KNL_LOG_THROTTLE_WINDOW_SECS * 1000u) {
        uint32_t stands_for = 1 + t->suppressed;
        t->window_start_ms = now_ms;
        t->written = 1;
        t->suppressed = 0;
        return stands_for;
    }
    if (t->written < KNL_LOG_THROTTLE_FIRST) {
        t->written++;
        return 1;
    }
    // The count a line reports must fit: at the limit this cause is written
    // at once and stands for all of them.
    if (t->suppressed == UINT32_MAX - 1) {
        t->suppressed = 0;
        return UINT32_MAX;
    }
    t->suppressed++;
    return 0;
}

uint32_t knl_log_throttle(knl_log_throttle_t *t)
{
    return knl_log_throttle_at(t, knl_throttle__now_ms());
}

const char *knl_log_throttle_note(uint32_t stands_for, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    buf[0] = '\0';
    if (stands_for > 1)
        std::snprintf(buf, size, " (%" PRIu32 " more such line%s suppressed in a %u s window)", stands_for - 1,
                      stands_for == 2 ? "" : "s", (unsigned)KNL_LOG_THROTTLE_WINDOW_SECS);
    return buf;
}
