// The trace facility: patterns decide, each trace point keeps its decision
// until the node's settings version changes (also when another process of
// the node changes it), the trace line, the history ring of untraced
// points, object tracing and the end of tracing.
#include <gtest/gtest.h>

#include "knl/knl_file.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm_int.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include "err_node_fixture.h"

namespace {

std::string errtrc_read(const std::string &path)
{
    knl_flush_all_log_buffers();
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Patterns as err_set_trace_conditions takes them: 32-character slots,
// ended by an empty one.
struct errtrc_patterns_t {
    char slots[ERR_TRACE_MAX_PATTERNS + 1][ERR_TRACE_PATTERN_SIZE] = {};
    errtrc_patterns_t(std::initializer_list<const char *> list)
    {
        size_t i = 0;
        for (const char *p : list)
            std::snprintf(slots[i++], ERR_TRACE_PATTERN_SIZE, "%s", p);
    }
    const char *get() const { return slots[0]; }
};

// Trace points of a known place.
uint32_t errtrc_line;
void errtrc_handling(int n)
{
    errtrc_line = __LINE__ + 1;
    ZEB_TRACE(env_sbs_evt, "handling event %d", n);
}
void errtrc_queued(int n)
{
    ZEB_TRACE(env_sbs_evt, "queued event %d", n);
}
void errtrc_vote(const char *who)
{
    ZEB_TRACE(env_sbs_crm, "sending vote to %s", who);
}
void errtrc_with_format(const char *fmt)
{
    ZEB_TRACE(env_sbs_utl, fmt);
}

int errtrc_count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A command server of a node with a fresh root, its operator log (and so
// its trace lines) in log/trace.log.
class ErrTrace : public ::testing::Test {
protected:
    err_test_node_t node;
    std::string root;
    std::string trace_log;

    void SetUp() override
    {
        node.set_up(env_role_comserv, "trace.log");
        if (HasFatalFailure())
            return;
        root = node.root;
        trace_log = root + "/log/trace.log";
        err_set_process_tags(" (csv) ", " ( c ) ");
        err_test_set_node_name("N");
        err_test_set_clock(1, 1797172894, 123456789); // Sun Dec 13 14:41:34.123456789 2026 UTC
    }
    void TearDown() override
    {
        EXPECT_TRUE(zeb_sts_ok(rdm_trace_set_state(0, 0, 0)));
        node.tear_down();
    }
    void trace_on(std::initializer_list<const char *> match, std::initializer_list<const char *> exclude = {})
    {
        errtrc_patterns_t m(match), x(exclude);
        ASSERT_EQ(err_set_trace_conditions(m.get(), x.get()), ZEB_STS_OK);
        ASSERT_EQ(err_enable_trace(), ZEB_STS_OK);
    }
};

TEST_F(ErrTrace, PatternsDecide)
{
    struct row_t {
        std::initializer_list<const char *> match, exclude;
        bool on;
        uint32_t sbs;
        const char *file, *func, *fmt;
        int expected;
    };
    const row_t rows[] = {
        // a whole subsystem
        {{"EVT<*"}, {}, true, env_sbs_evt, "/w/runtime/evt.cpp", "evt_dispatch_all", "handling %d", 1},
        {{"EVT<*"}, {}, true, env_sbs_err, "/w/runtime/err.cpp", "err_something", "handling %d", 0},
        {{"evt<*"}, {}, true, env_sbs_evt, "/w/runtime/evt.cpp", "evt_dispatch_all", "handling %d", 1},
        // excludes win over matches
        {{"EVT<*"}, {"*<HANDLING*"}, true, env_sbs_evt, "/w/runtime/evt.cpp", "f", "handling %d", 0},
        {{"EVT<*"}, {"*<HANDLING*"}, true, env_sbs_evt, "/w/runtime/evt.cpp", "f", "queued %d", 1},
        // a whole source file, by its base name
        {{"RDMSBS<*"}, {}, true, env_sbs_rdm, "/w/runtime/rdmsbs.cpp", "f", "x", 1},
        {{"RDMSBS<*"}, {}, true, env_sbs_rdm, "/w/runtime/rdmsbs_trc.cpp", "f", "x", 0},
        // one function
        {{"ERR<ERR_ENABLE_TRACE*"}, {}, true, env_sbs_err, "/w/err_trace.cpp", "err_enable_trace", "x", 1},
        {{"ERR<ERR_ENABLE_TRACE*"}, {}, true, env_sbs_err, "/w/err_trace.cpp", "err_disable_trace", "x", 0},
        // any format that mentions a word, in any case
        {{"*<*VOTE*"}, {}, true, env_sbs_crm, "/w/crm/crm.cpp", "f", "sending vote to %s", 1},
        {{"*<*VOTE*"}, {}, true, env_sbs_crm, "/w/crm/crm.cpp", "f", "sending reply", 0},
        // file tracing off: nothing
        {{"EVT<*"}, {}, false, env_sbs_evt, "/w/runtime/evt.cpp", "f", "handling %d", 0},
    };
    for (const row_t &r : rows) {
        errtrc_patterns_t m(r.match), x(r.exclude);
        ASSERT_EQ(err_set_trace_conditions(m.get(), x.get()), ZEB_STS_OK);
        ASSERT_EQ(r.on ? err_enable_trace() : err_disable_trace(), ZEB_STS_OK);
        EXPECT_EQ(err_trace_check(r.sbs, r.file, r.func, r.fmt), r.expected)
            << *r.match.begin() << " " << r.file << " " << r.func << " " << r.fmt;
    }
    // Stored upper case, read back as loaded.
    err_trace_conditions_t *c = nullptr;
    err_get_trace_data(nullptr, &c, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->num_match_list_items, 1u);
    EXPECT_STREQ(c->match_list[0], "EVT<*");
    EXPECT_EQ(err_test_node_t::parameter("err_trace_match_0"), "EVT<*");
    EXPECT_EQ(err_test_node_t::parameter("file_trace_state"), "");
}

TEST_F(ErrTrace, TracePointWritesItsLine)
{
    trace_on({"EVT<*"}, {"*<QUEUED*"});
    errtrc_handling(7);
    errtrc_queued(8);
    char expected[256];
    std::snprintf(expected, sizeof expected, " ( c ) N %d 20261213 14:41:34.123 test_err %4u errtrc_handling handling event 7\n",
                  (int)getpid(), (unsigned)errtrc_line);
    std::string content = errtrc_read(trace_log);
    EXPECT_NE(content.find(expected), std::string::npos) << expected << "\n" << content;
    EXPECT_EQ(content.find("queued event"), std::string::npos) << content;
    // The operator-log entry of the switch.
    EXPECT_NE(content.find("\n%ERR-I-TRACEON, tracing On\n"), std::string::npos) << content;

    // A date width of 6 keeps the last six characters.
    ASSERT_EQ(err_set_trace_format(0, 0, 6, 0, 0, 0), ZEB_STS_OK);
    errtrc_handling(9);
    EXPECT_NE(errtrc_read(trace_log).find(" 261213 14:41:34.123 test_err "), std::string::npos);
}

TEST_F(ErrTrace, DecisionIsKeptUntilTheVersionChanges)
{
    trace_on({"EVT<*"});
    errtrc_handling(1);
    // Changed here without saving: the trace point keeps its decision,
    // while a fresh check already sees the change.
    err_trace_conditions_t *c = nullptr;
    err_get_trace_data(nullptr, &c, nullptr);
    c->num_match_list_items = 0;
    errtrc_handling(2);
    EXPECT_EQ(err_trace_check(env_sbs_evt, __FILE__, "errtrc_handling", "handling event %d"), 0);
    // Saving bumps the version: the point decides again.
    ASSERT_EQ(err_save_settings(), ZEB_STS_OK);
    errtrc_handling(3);
    std::string content = errtrc_read(trace_log);
    EXPECT_NE(content.find("handling event 1\n"), std::string::npos) << content;
    EXPECT_NE(content.find("handling event 2\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("handling event 3\n"), std::string::npos) << content;
}

TEST_F(ErrTrace, AnotherProcessOfTheNodeChangesTheConditions)
{
    trace_on({"ERR<*"});
    errtrc_handling(1); // decided: off

    auto child = [](auto body) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(body() ? 0 : 1);
        int st = 0;
        return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    ASSERT_TRUE(child([] {
        errtrc_patterns_t m({"EVT<*"}), x({});
        return zeb_sts_ok(err_set_trace_conditions(m.get(), x.get()));
    }));
    errtrc_handling(2); // nothing else ran here: the trace point saw the version
    ASSERT_TRUE(child([] { return zeb_sts_ok(err_disable_trace()); }));
    errtrc_handling(3);

    std::string content = errtrc_read(trace_log);
    EXPECT_EQ(errtrc_count(content, "handling event 1\n"), 0) << content;
    EXPECT_EQ(errtrc_count(content, "handling event 2\n"), 1) << content;
    EXPECT_EQ(errtrc_count(content, "handling event 3\n"), 0) << content;
}

TEST_F(ErrTrace, HistoryRingKeepsTheLast99AndFreezes)
{
    static std::vector<std::string> formats;
    formats.clear();
    for (int i = 0; i < 150; i++)
        formats.push_back("untraced format " + std::to_string(i));
    for (const std::string &f : formats)
        errtrc_with_format(f.c_str());

    auto walk = [] {
        std::vector<std::string> seen;
        err_trace_history_walk([](void *user, const char *fmt) {
            static_cast<std::vector<std::string> *>(user)->push_back(fmt);
        }, &seen);
        return seen;
    };
    std::vector<std::string> expected(formats.begin() + 51, formats.end());
    EXPECT_EQ(walk(), expected);

    // Frozen: later points go to the spare slot, the ring stays as it was.
    err_trace_freeze_history();
    EXPECT_EQ(err_g_trace_history_pos, (uint32_t)ERR_TRACE_HISTORY_SIZE);
    for (int i = 0; i < 10; i++)
        errtrc_with_format(formats[(size_t)i].c_str());
    EXPECT_EQ(err_g_trace_history_pos, (uint32_t)ERR_TRACE_HISTORY_SIZE);
    EXPECT_EQ(walk(), expected);
}

TEST_F(ErrTrace, VersionGoesToOneAfter9999)
{
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "ERR_TRACE_ID", "9998"), ZEB_STS_OK);
    ASSERT_EQ(err_save_settings(), ZEB_STS_OK);
    EXPECT_EQ(err_test_node_t::parameter("ERR_TRACE_ID"), "9999");
    ASSERT_EQ(err_save_settings(), ZEB_STS_OK);
    EXPECT_EQ(err_test_node_t::parameter("ERR_TRACE_ID"), "   1");
    err_trace_fmt_t *f = nullptr;
    err_get_trace_data(&f, nullptr, nullptr);
    EXPECT_EQ(f->trace_id, 1u);
    // Leave the versions where the next test expects them.
    char v[16];
    std::snprintf(v, sizeof v, "%4u", (unsigned)err_test_node_t::next_version() + 10);
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "ERR_TRACE_ID", v), ZEB_STS_OK);
}

TEST_F(ErrTrace, ObjectTracingFillsTheSbsQueue)
{
    // File tracing stays off; the SBS object and a pattern for crm.
    errtrc_patterns_t m({"CRM<*"}), x({});
    ASSERT_EQ(err_set_trace_conditions(m.get(), x.get()), ZEB_STS_OK);
    ASSERT_EQ(err_set_trace_object(0, 1, 10), ZEB_STS_OK);
    EXPECT_EQ(err_test_node_t::parameter("err_trace_state_SBS"), "1");
    EXPECT_EQ(err_test_node_t::parameter("err_trace_object_SBS"), "10");
    errtrc_vote("node b");
    errtrc_handling(4); // evt: not an object of the patterns

    ASSERT_NE(rdm_trace_root, nullptr);
    rdm_trace_queue_t *q = rdm_trace_root->trace_q[0];
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->nitems, 10u);
    std::vector<std::string> texts;
    uint32_t ctx = 0;
    while (rdm_optr_t it = rdm_find(q, rdm_dt_sbs_trace, &ctx))
        texts.push_back(static_cast<rdm_sbs_trace_t *>(it)->trace_text);
    EXPECT_EQ(texts, std::vector<std::string>{"sending vote to node b"});
    // Its decision was 1: it has its file line too.
    EXPECT_NE(errtrc_read(trace_log).find("errtrc_vote sending vote to node b\n"), std::string::npos);

    err_trace_object_t *objects = nullptr;
    err_get_trace_data(nullptr, nullptr, &objects);
    EXPECT_STREQ(objects[0].name, "SBS_OBJECT");
    EXPECT_EQ(objects[0].state, 1u);
    EXPECT_EQ(objects[ERR_TRACE_OBJECTS].type, -1);
    EXPECT_EQ(err_set_trace_object(ERR_TRACE_OBJECTS, 1, 1), ZEB_STS_INVOBJCT);
}

// The queue's size comes from the node-wide store: a huge one is refused
// where it is set, and one stored anyway is cut to the bound with a single
// operator-log line, never the end of the process at its next trace point.
TEST_F(ErrTrace, TraceQueueSizeIsBounded)
{
    const uint32_t most = rdm_trace_max_items(0);
    ASSERT_GT(most, 1000u);
    for (uint32_t huge : {most + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(err_set_trace_object(0, 1, huge), ZEB_STS_TOOBIG) << huge;
        EXPECT_EQ(rdm_trace_set_state(0, 1, huge), ZEB_STS_TOOBIG) << huge;
    }
    EXPECT_EQ(err_test_node_t::parameter("err_trace_object_SBS"), "") << "nothing stored";
    EXPECT_TRUE(rdm_trace_root == nullptr || rdm_trace_root->trace_q[0] == nullptr);

    // Written by hand, as a writer without the check would.
    errtrc_patterns_t m({"CRM<*"}), x({});
    ASSERT_EQ(err_set_trace_conditions(m.get(), x.get()), ZEB_STS_OK);
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "err_trace_object_SBS", "4000000000"), ZEB_STS_OK);
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "err_trace_state_SBS", "1"), ZEB_STS_OK);
    ASSERT_EQ(err_save_settings(), ZEB_STS_OK); // a new settings version
    errtrc_vote("node c");
    errtrc_vote("node d");

    ASSERT_NE(rdm_trace_root, nullptr);
    rdm_trace_queue_t *q = rdm_trace_root->trace_q[0];
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->nitems, most);
    EXPECT_LE((uint64_t)q->nitems * q->item_size, (uint64_t)RDM_TRACE_QUEUE_MAX_BYTES);
    std::vector<std::string> texts;
    uint32_t ctx = 0;
    while (rdm_optr_t it = rdm_find(q, rdm_dt_sbs_trace, &ctx))
        texts.push_back(static_cast<rdm_sbs_trace_t *>(it)->trace_text);
    EXPECT_EQ(texts, (std::vector<std::string>{"sending vote to node c", "sending vote to node d"}));
    std::string log = errtrc_read(trace_log);
    EXPECT_EQ(errtrc_count(log, "err_trace_object_SBS may not be greater than " + std::to_string(most)), 1)
        << log;
}

TEST_F(ErrTrace, WidthsAreSavedAndOutOfRangeTakesTheDefault)
{
    ASSERT_EQ(err_set_trace_format(10, 0, 6, 70000, 40, 8), ZEB_STS_OK);
    err_trace_test_reset(); // as another process would start
    ASSERT_EQ(err_trace_first_call(), ZEB_STS_OK);
    err_trace_fmt_t *f = nullptr;
    err_get_trace_data(&f, nullptr, nullptr);
    EXPECT_EQ(f->node_length, 10u);
    EXPECT_EQ(f->proc_name, 15u);
    EXPECT_EQ(f->date_length, 6u);
    EXPECT_EQ(f->sub_length, 3u);
    EXPECT_EQ(f->msg_length, 40u);
    EXPECT_EQ(f->time_length, 8u);
}

TEST_F(ErrTrace, NothingIsTracedAfterTheLastCalls)
{
    trace_on({"EVT<*"});
    errtrc_handling(1);
    err_trace_off();
    errtrc_handling(2);
    EXPECT_EQ(err_trace_check(env_sbs_evt, __FILE__, "errtrc_handling", "handling event %d"), 0);
    std::string content = errtrc_read(trace_log);
    EXPECT_NE(content.find("handling event 1\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("handling event 2\n"), std::string::npos) << content;
}

TEST_F(ErrTrace, RecordTypesMatchTheirDescriptors)
{
    struct {
        int32_t dtype;
        const char *name;
    } types[] = {{1081, "err_trace_object_t"}, {1082, "err_trace_conditions_t"}, {1083, "err_trace_fmt_t"},
                 {1084, "err_log_data_t"}};
    for (auto &t : types) {
        EXPECT_STREQ(ddc_find_dtype_name(t.dtype), t.name);
        EXPECT_EQ(ddc_check_dtype(t.dtype), ZEB_STS_OK) << t.name;
    }
    EXPECT_EQ(ddc_dtype_size(1082), 2064u);
}

} // namespace
