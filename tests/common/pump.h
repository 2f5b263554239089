// Turns of a test process's own main loop, for tests that play a node's
// process in-line: dispatch the events, stop when the condition holds or
// the time is up, else run the test's own per-turn work, wait for I/O
// (not at all while events or zero-second timers are pending) and
// dispatch the timers.
#ifndef ZEB_TESTS_COMMON_PUMP_H
#define ZEB_TESTS_COMMON_PUMP_H

#include "knl/knl_io.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "tests/common/child.h"

#include <chrono>
#include <functional>

inline bool zeb_test_pump(const std::function<bool()> &cond, int ms, const std::function<void()> &turn = {},
                          int wait_ms = 10)
{
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        (void)evt_dispatch_all();
        if (cond())
            return true;
        if (ms_since(t0) > ms)
            return false;
        if (turn)
            turn();
        (void)knl_io_poll(evt_pending_count() != 0 || tim_immediate_timer_pending() ? 0 : wait_ms);
        (void)tim_dispatch();
    }
}

#endif
