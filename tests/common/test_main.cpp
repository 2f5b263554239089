// The main of every test program: gtest's, unless the program was started
// as one of its own children (child_main.h).
#include <gtest/gtest.h>

#include "child_main.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, zeb_test_child_fn_t> &zeb_test__children()
{
    static std::map<std::string, zeb_test_child_fn_t> m;
    return m;
}

const char *zeb_test__child_name(int argc, char **argv)
{
    const size_t n = std::strlen(ZEB_TEST_CHILD_FLAG);
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], ZEB_TEST_CHILD_FLAG, n) == 0)
            return argv[i] + n;
    return nullptr;
}

int zeb_test__run_child(const char *name)
{
    auto it = zeb_test__children().find(name);
    if (it == zeb_test__children().end()) {
        std::fprintf(stderr, "no child entry %s in this program\n", name);
        return 2;
    }
    it->second();
    const char *verdict = ::testing::Test::HasFailure() ? "failed" : ::testing::Test::IsSkipped() ? "skipped" : "passed";
    std::printf("%s\n", zeb_test_child_verdict(name, verdict).c_str());
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

} // namespace

bool zeb_test_child_register(const char *name, zeb_test_child_fn_t fn)
{
    zeb_test__children()[name] = fn;
    return true;
}

int main(int argc, char **argv)
{
    // gtest first either way: a child's checks report as in a test.
    ::testing::InitGoogleTest(&argc, argv);
    if (const char *name = zeb_test__child_name(argc, argv))
        return zeb_test__run_child(name);
    return RUN_ALL_TESTS();
}
