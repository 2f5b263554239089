// Child entries: what a test program does when one of its own tests starts
// it again as a child process (a driver, a role in a node, the other end
// of a link).  They are not tests, so ctest neither lists nor runs them:
// the programs' main (test_main.cpp) looks for --zeb-child=NAME before
// gtest runs any test and runs that entry alone.
//
//   ZEB_TEST_CHILD(IpcChild)
//   {
//       ... gtest checks may be used; an entry may also end the process
//       itself (std::_Exit(rc)) when its parent wants a code of its own.
//   }
//
// The parent starts it with zeb_test_child_arg("IpcChild") as the only
// argument (child.h: zeb_test_spawn_child("IpcChild", ...)).  An entry that
// returns ends the process 0, or 1 when one of its checks failed, and
// says so on standard output in one line (zeb_test_child_verdict).
#ifndef ZEB_TESTS_COMMON_CHILD_MAIN_H
#define ZEB_TESTS_COMMON_CHILD_MAIN_H

#include <string>

using zeb_test_child_fn_t = void (*)();

// Adds an entry to the program's table; the result only serves to run it
// from a static initialiser.
bool zeb_test_child_register(const char *name, zeb_test_child_fn_t fn);

#define ZEB_TEST_CHILD(name)                                                                                         \
    static void zeb_test_child__##name();                                                                            \
    [[maybe_unused]] static const bool zeb_test_child__registered_##name =                                           \
        zeb_test_child_register(#name, zeb_test_child__##name);                                                      \
    static void zeb_test_child__##name()

#define ZEB_TEST_CHILD_FLAG "--zeb-child="

inline std::string zeb_test_child_arg(const std::string &name)
{
    return ZEB_TEST_CHILD_FLAG + name;
}

// The line an entry that returned prints last: "zeb-child NAME passed"
// (or "failed", "skipped"), for parents that check the child really ran.
inline std::string zeb_test_child_verdict(const std::string &name, const char *verdict)
{
    return "zeb-child " + name + " " + verdict;
}

#endif
