// Throttling of operator-log lines that other processes or remote peers can
// cause: a peer that repeats a fault must not be able to fill the node's log,
// but the operator still sees that it happens and how often.
#include "knl/knl_int.h"

#include <cinttypes>
#include <cstdio>

uint32_t knl_log_throttle(knl_log_throttle_t *t)
{
    t->seen++;
    if (t->seen == 0) // wrapped after 4 thousand million causes: start again
        t->seen = 1, t->logged_at = 0;
    if (t->seen > KNL_LOG_THROTTLE_FIRST && t->seen % KNL_LOG_THROTTLE_EVERY != 0)
        return 0;
    uint32_t stands_for = t->seen - t->logged_at;
    t->logged_at = t->seen;
    return stands_for;
}

const char *knl_log_throttle_note(uint32_t stands_for, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    buf[0] = '\0';
    if (stands_for > 1)
        std::snprintf(buf, size, " (%" PRIu32 " times since the last such line)", stands_for);
    return buf;
}
