// One node for the operator-log and trace tests: a fresh root with its
// parameter store, the err settings at a version above every earlier
// test's (so no trace point keeps a decision of an earlier test), the log
// going to log/<file>, and TZ=UTC so that time texts are fixed.
#ifndef ZEB_TESTS_RUNTIME_ERR_NODE_FIXTURE_H
#define ZEB_TESTS_RUNTIME_ERR_NODE_FIXTURE_H

#include "../common/test_root.h"

#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

// Call set_up and tear_down as a pair: tear_down deletes root and puts back the TZ value that
// set_up saved.
struct err_test_node_t {
    std::string root;
    std::string saved_tz;
    bool had_tz = false;

    static std::string parameter(const char *name)
    {
        // EXPECT, not ASSERT, since gtest's fatal assertions need a function returning void.
        char buf[ENV_PRM_VALUE_SIZE];
        EXPECT_TRUE(zeb_sts_ok(env_prm_get_parameter(env_prm_scope_group, name, buf, sizeof buf)));
        return buf;
    }
    // One counter for the whole process, shared by all nodes: set_up writes it as ERR_TRACE_ID,
    // tear_down raises it.
    static uint32_t &next_version()
    {
        static uint32_t version = 1000;
        return version;
    }

    void set_up(uint32_t role, const char *logfile)
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zeb_err_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Copied before setenv, which may invalidate the pointer from getenv. had_tz tells an
        // unset TZ from an empty one.
        if (const char *tz = std::getenv("TZ")) {
            saved_tz = tz;
            had_tz = true;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        knl_file_test_reset(nullptr);
        env_prm_detach_space();
        err_trace_test_reset();
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        env_set_process_role(role);
        ASSERT_NE(env_prm_create_space(), nullptr);
        char v[16];
        std::snprintf(v, sizeof v, "%4u", (unsigned)next_version());
        ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "ERR_TRACE_ID", v), ZEB_STS_OK);
        ASSERT_EQ(err_trace_first_call(), ZEB_STS_OK);
        ASSERT_EQ(err_set_log_files(0, 0, 0, logfile, nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
    }

    void tear_down()
    {
        // Read first, while the parameter space is still attached. If the test raised the version
        // to 1005, the next node gets 1006; if it left 1000, the next gets 1001.
        uint32_t last = (uint32_t)std::atoi(parameter("ERR_TRACE_ID").c_str());
        if (last >= next_version())
            next_version() = last + 1;
        err_trace_test_reset();
        err_set_process_tags("", "");
        err_test_set_clock(0, 0, 0);
        err_test_set_node_name(nullptr);
        knl_file_test_reset(nullptr);
        env_prm_detach_space();
        env_set_process_role(env_role_application);
        std::filesystem::remove_all(root);
        zeb_test_restore_root();
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the restored TZ.
        tzset();
    }
};

#endif
