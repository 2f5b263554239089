// Commands run in this process as the ACP or the command server would run
// them: the node database of the ACP (names resolve through the fixed host
// table of the node-network tests), a current request whose lines and
// status the fixture collects, and the command line parsed and run by the
// command loop.
#ifndef ZEB_TESTS_CIF_LNK_FIXTURE_H
#define ZEB_TESTS_CIF_LNK_FIXTURE_H

#include "tests/ncf/ncf_fixture.h"

#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"

#include <string>
#include <vector>

class CifLnkTest : public ncf_test::NcfTest {
protected:
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx)
    {
        static_cast<CifLnkTest *>(ctx)->lines.emplace_back(line);
    }

    void SetUp() override
    {
        NcfTest::SetUp();
        cifoutp_set_html(0);
        configure_output(80, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
        set_unsupported(false);
    }

    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        set_unsupported(false);
        env_set_process_role(env_role_acp);
        NcfTest::TearDown();
    }

    static void set_unsupported(bool on)
    {
        if (on)
            ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "unsupported", "TRUE"), ZEB_STS_OK);
        else
            ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "unsupported", "FALSE"), ZEB_STS_OK);
    }

    // Runs one command line in the given role (3 the ACP, 2 the command
    // server); returns the request's status.  Its lines are in `lines`.
    zeb_status_t run(const std::string &line, uint32_t role = env_role_acp)
    {
        env_set_process_role(role);
        lines.clear();
        status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(line.c_str());
        env_set_process_role(env_role_acp);
        return status;
    }

    // Every line collected (each with its line end), as one text.
    std::string text() const
    {
        std::string t;
        for (const std::string &l : lines)
            t += l;
        return t;
    }

    static std::string system_name()
    {
        char buf[256] = "";
        if (zeb_sts_failed(knl_get_system_name(buf, sizeof buf)) || buf[0] == '\0')
            return err_get_node_name();
        return buf;
    }
};

#endif
