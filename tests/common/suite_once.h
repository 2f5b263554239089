// Set-up that may run once per program.  gtest calls a fixture's
// SetUpTestSuite for every suite built on it (each TEST_P instantiation,
// each fixture derived from it), but a subsystem's first call, its
// start-up and the listeners a test adds must not run twice in one
// process.
#ifndef ZEB_TESTS_COMMON_SUITE_ONCE_H
#define ZEB_TESTS_COMMON_SUITE_ONCE_H

#include <type_traits>
#include <utility>

// Runs first_calls the first time this call site is reached in the
// program and never again, also when its fatal assertion returned early.
// Pass a lambda: each lambda is a type of its own, so each call site keeps
// its own flag (a function pointer would share one with every other).
template <class Fn> void zeb_test_once(Fn &&first_calls)
{
    static_assert(std::is_class_v<std::remove_reference_t<Fn>>, "pass a lambda: the flag is per type");
    static bool done = false;
    if (done)
        return;
    done = true;
    std::forward<Fn>(first_calls)();
}

#endif
