// A fresh node root for one test: a temporary directory that ZEB_DIRECTORY
// names while the test runs, with the kernel's and err's own tables ready
// and a strict umask (the node's files must keep their group access).
#ifndef ZEB_TESTS_COMMON_NODE_ROOT_H
#define ZEB_TESTS_COMMON_NODE_ROOT_H

#include "test_root.h"

#include "knl/knl_file.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

struct zeb_test_node_root_t {
    std::string path;
    mode_t old_umask = 0;

    // Returns false when no directory could be made or the tables could not
    // be registered.
    bool make(const char *tag)
    {
        std::string tmpl = std::string("/tmp/zeb_") + tag + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return false;
        path = tmpl;
        setenv("ZEB_DIRECTORY", path.c_str(), 1);
        knl_file_test_reset(nullptr); // the root directory is read again
        old_umask = umask(077);
        return zeb_sts_ok(err_register_builtin_messages(env_sbs_knl)) &&
               zeb_sts_ok(err_register_builtin_messages(env_sbs_zeb));
    }
    void remove()
    {
        if (path.empty())
            return;
        umask(old_umask);
        std::filesystem::remove_all(path);
        path.clear();
        zeb_test_restore_root();
        knl_file_test_reset(nullptr);
    }
};

#endif
