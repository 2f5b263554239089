// A check inside a forked child: a gtest assertion there would not reach
// the parent, so a failed check says where on stderr (the child's log) and
// ends the child with a non-zero code the parent tests for.
#ifndef ZEB_TESTS_COMMON_CHILD_CHECK_H
#define ZEB_TESTS_COMMON_CHILD_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CHILD_CHECK(cond)                                                                      \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
            std::fflush(stderr);                                                               \
            std::_Exit(1);                                                                     \
        }                                                                                      \
    } while (0)

#endif
