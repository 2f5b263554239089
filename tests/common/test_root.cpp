// Linked into every test program: unless the environment already names a
// node root, each test program gets a private one under /tmp, so that no
// test ever touches a real node's files.
#include "test_root.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string test_root;
pid_t test_root_owner;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

void remove_test_root()
{
    // Forked children run atexit handlers too; only the creator cleans up.
    if (getpid() == test_root_owner && !test_root.empty() && std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
        nftw(test_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

struct test_root_setup {
    test_root_setup()
    {
        const char *given = std::getenv("ZEB_DIRECTORY");
        if (given != nullptr && *given != '\0')
            return;
        char tmpl[] = "/tmp/zebtest.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        test_root = tmpl;
        test_root_owner = getpid();
        setenv("ZEB_DIRECTORY", tmpl, 1);
        std::atexit(remove_test_root);
    }
} test_root_setup_instance;

} // namespace

void zeb_test_restore_root()
{
    if (!test_root.empty())
        setenv("ZEB_DIRECTORY", test_root.c_str(), 1);
    else
        unsetenv("ZEB_DIRECTORY");
}
