// The SHOW engine against a real ACP: a child process of the node takes the
// command server's role and runs cifshow__table_based_show on class "fac"
// (and "zeb", and its counters) of the node's ACP, printing every line a
// requester would get.
//
// What is shown: the facility's row under its heading; no answer gives the
// title and the empty-table row and no heading; answers that selection
// rejects give the heading and one empty row; HTML output of the same; an
// ACP that is gone gives a clear failure, and the child ends.
#include "acp_test.h"

#include "cif/cif_out.h"
#include "knl/knl_thr.h"
#include "mgmt/cif_show.h"
#include "runtime/env.h"
#include "tests/common/child_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void cifshow_e2e__print_line(const char *line, void *)
{
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    std::printf("E2E-RESULT line=%s\n", l.c_str());
    std::fflush(stdout);
}

const cifshow_column_t cifshow_e2e__fac_table[] = {
    {"Facility", "fdb_f_name", 0, 12, 24, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, nullptr, 0, 0,
     nullptr},
    {"Nodes", "fac_ndb", 0, 20, 24, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};

const cifshow_column_t cifshow_e2e__zeb_table[] = {
    {"Node", "$name", 0, 20, 24, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};

} // namespace

// Child: ZEB_E2E_ARG0 is the case (all, none, filtered, html, zeb,
// counters); runs
// the show as the command server would and reports its lines, the number
// of answers and the status.
ZEB_TEST_CHILD(CifShowEngine)
{
    std::vector<std::string> args = zeb_e2e_child_args();
    ASSERT_EQ(args.size(), 1u);
    const std::string what = args[0];
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    env_set_process_role(env_role_comserv);
    zeb_status_t status = ZEB_STS_OK;
    configure_output(10000, 8);
    cifoutp_set_request_sink(cifshow_e2e__print_line, nullptr);
    cifoutp_set_request_status(&status);

    cifshow_options_t *o = &cifshow_g_options;
    std::memset(o, 0, sizeof *o);
    std::strcpy(o->facility, what == "filtered" ? "NOMATCH*" : "*");
    std::strcpy(o->ident, "*");
    std::strcpy(o->channel, "*");
    std::strcpy(o->counters, "~");
    if (what == "html")
        o->flags |= CIFSHOW_F_FORMAT;
    uint32_t n = 0;
    if (what == "counters")
        n = zeb_sts_ok(cifshow__itmlst_based_show("Counters", 0, "zeb", "*", "tim_timer_*")) ? 1 : 0;
    else if (what == "zeb")
        n = cifshow__table_based_show("Node", "zeb", cifshow_e2e__zeb_table, "*", "$name", 1, nullptr,
                                      CIFSHOW_M_ALL, 0);
    else
        n = cifshow__table_based_show("Facilities", "fac", cifshow_e2e__fac_table, what == "none" ? "NOSUCH" : "*",
                                      "$name", 1, nullptr, CIFSHOW_M_ALL, 0);
    write_string(1, "\n");
    cifoutp_set_request_sink(nullptr, nullptr);
    cifoutp_set_request_status(nullptr);
    zeb_e2e_child_result("answers", std::to_string(n));
    zeb_e2e_child_result("status", zeb_e2e_hex(status));
    std::fflush(stdout);
    env_set_process_role(env_role_cli);
    env_run_last_calls();
    knl_glo_unlock();
}

namespace {

class CifShowE2eTest : public zeb_e2e_acp_test_t {
protected:
    struct result_t {
        std::string status, answers, all;
        std::vector<std::string> lines;
        bool has(const std::string &piece) const { return all.find(piece) != std::string::npos; }
        size_t index_of(const std::string &start) const
        {
            for (size_t i = 0; i < lines.size(); i++)
                if (lines[i].rfind(start, 0) == 0)
                    return i;
            return SIZE_MAX;
        }
    };

    result_t show(const std::string &what)
    {
        auto saved = node(0).env;
        node(0).env.emplace_back("ZEB_E2E_ARG0", what);
        pid_t pid = node(0).start("show", {zeb_e2e_test_binary(), zeb_test_child_arg("CifShowEngine")});
        node(0).env = saved;
        result_t r;
        int st = 0;
        EXPECT_TRUE(node(0).wait_exit(pid, 120000, &st)) << what << ": the show did not end";
        r.all = node(0).output_of(pid);
        r.status = zeb_e2e_result_of(r.all, "status");
        r.answers = zeb_e2e_result_of(r.all, "answers");
        const std::string mark = "E2E-RESULT line=";
        size_t at = 0;
        while ((at = r.all.find(mark, at)) != std::string::npos) {
            at += mark.size();
            size_t end = r.all.find('\n', at);
            r.lines.push_back(r.all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        return r;
    }
};

TEST_F(CifShowE2eTest, TableBasedShowOfARealAcp)
{
    make_nodes({"cshw"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(create_journal(0));
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", "FAC1", "--node", "cshw:B"}));

    // The facility under its heading, and the empty row after the answers.
    result_t r = show("all");
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_OK)) << r.all;
    EXPECT_EQ(r.answers, "1") << r.all;
    size_t title = r.index_of("Facilities on node ");
    ASSERT_NE(title, SIZE_MAX) << r.all;
    ASSERT_LT(title + 3, r.lines.size()) << r.all;
    EXPECT_EQ(r.lines[title + 2], "Facility    Nodes               ") << r.all;
    EXPECT_EQ(r.lines[title + 3].rfind("FAC1        cshw", 0), 0u) << r.all;

    // No answer: the title and the empty-table row, no heading.
    r = show("none");
    EXPECT_EQ(r.answers, "0") << r.all;
    EXPECT_NE(r.index_of("Facilities on node "), SIZE_MAX) << r.all;
    EXPECT_EQ(r.index_of("Facility "), SIZE_MAX) << r.all;
    EXPECT_FALSE(r.has("FAC1")) << r.all;

    // Answers that selection rejects: the heading and one empty row.
    r = show("filtered");
    EXPECT_EQ(r.answers, "1") << r.all;
    EXPECT_NE(r.index_of("Facility    Nodes"), SIZE_MAX) << r.all;
    EXPECT_FALSE(r.has("FAC1 ")) << r.all;

    r = show("html");
    EXPECT_TRUE(r.has("<TABLE  class=\"ZebShowTable\">")) << r.all;
    EXPECT_TRUE(r.has("<TD>FAC1</td>")) << r.all;
    EXPECT_TRUE(r.has("</TABLE>")) << r.all;

    r = show("zeb");
    EXPECT_EQ(r.answers, "1") << r.all;
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_OK)) << r.all;

    // The node's counters of a pattern, name and value right-aligned.
    r = show("counters");
    EXPECT_EQ(r.status, zeb_e2e_hex(ZEB_STS_OK)) << r.all;
    size_t sets = r.index_of("tim_timer_sets:");
    ASSERT_NE(sets, SIZE_MAX) << r.all;
    EXPECT_EQ(r.lines[sets].size(), 50u) << r.all;
    EXPECT_NE(r.index_of("tim_timer_delivers:"), SIZE_MAX) << r.all;
    EXPECT_EQ(r.index_of("jam_"), SIZE_MAX) << r.all;

    // The ACP gone: a clear failure, and the show ends.
    node(0).kill(acps[0]);
    r = show("all");
    EXPECT_NE(r.status, zeb_e2e_hex(ZEB_STS_OK)) << r.all;
    EXPECT_EQ(r.answers, "0") << r.all;
    EXPECT_TRUE(r.has("%ZEB-")) << r.all;
}

} // namespace
