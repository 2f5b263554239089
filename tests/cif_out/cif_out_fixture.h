// A process role, message tables and a line collector for the tests of the
// output layer and of the qualifier values.
#ifndef ZEB_TESTS_CIF_OUT_FIXTURE_H
#define ZEB_TESTS_CIF_OUT_FIXTURE_H

#include "cif/cif_out.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs as a command server with a current request: every completed line
// lands in `lines`, the request's status in `status`.
class CifOutServer : public ::testing::Test {
protected:
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx)
    {
        static_cast<CifOutServer *>(ctx)->lines.emplace_back(line);
    }

    void SetUp() override
    {
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        env_set_process_role(env_role_comserv);
        cifoutp_set_html(0);
        configure_output(80, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
    }

    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        cifoutp_set_html(0);
        env_set_process_role(env_role_application);
    }

    // The lines so far, emptied.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

#endif
