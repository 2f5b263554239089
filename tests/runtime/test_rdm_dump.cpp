// Memory audit, dump files and dump analysis, run in real processes: each
// case forks a child that starts as a fresh process of the right role on a
// node root of its own, makes its allocations and lists them or writes its
// dump; the parent (the analysing program of the same build) checks the
// files the child left and loads them.
#include <gtest/gtest.h>

#include "tests/common/child.h"
#include "tests/common/child_check.h"

#include "knl/knl.h"
#include "knl/knl_dump.h"
#include "knl/knl_exc.h"
#include "knl/knl_file.h"
#include "knl/knl_user.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/rdm_dump.h"
#include "runtime/rdm_emgy.h"
#include "runtime/rdm_int.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- a record type of the test's own, registered in parent and children ----

struct dt_peer_t {
    uint32_t count;
    char name[16];
    char *password; // a string block marked secret
    char *label;    // a plain string block
    dt_peer_t *peer;
    char open_string[24]; // a secret field of every record of the type
};
constexpr int32_t dt_peer = DDC_DTYPE(env_sbs_orr, 101);
constexpr int32_t dt_group = DDC_DTYPE(env_sbs_orr, 102);
struct dt_group_t {
    uint32_t members;
};

void register_types()
{
    static const char *const peer_desc[] = {
        "%ULcount%16Cname%C*password%C*label%O(dt_peer_t)*peer%24Copen_string", ""};
    static const char *const group_desc[] = {"%ULmembers", ""};
    ddc_define_ds("dt_peer_t", dt_peer, sizeof(dt_peer_t), alignof(dt_peer_t), 0, nullptr, "", peer_desc);
    ddc_define_ds("dt_group_t", dt_group, sizeof(dt_group_t), alignof(dt_group_t), 0, nullptr, "", group_desc);
    (void)rdm_mark_secret_field(dt_peer, offsetof(dt_peer_t, open_string), sizeof(dt_peer_t::open_string));
}

// The start of every process of these tests: a child starts as the process
// kind it plays, since the role decides at the memory manager's first call
// whether it audits.
void start_process()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    if (const char *role = std::getenv("ZEB_DUMP_TEST_ROLE"))
        env_set_process_role((uint32_t)std::atoi(role));
    env_all_first_calls();
    register_types();
}

// ---- text sinks ----

size_t string_write(cifshow_dump_sink_t *sink, const char *text)
{
    static_cast<std::string *>(sink->user)->append(text);
    return std::strlen(text);
}

struct text_sink_t {
    std::string text;
    cifshow_dump_sink_t sink{string_write, &text, 1};
    cifshow_dump_sink_t *operator&() { return &sink; }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
}

class RdmDump : public ::testing::Test {
protected:
    std::string root;

    static void SetUpTestSuite() { start_process(); }

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        char tmpl[] = "/tmp/zeb_rdmdump_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override
    {
        text_sink_t s;
        (void)rdm_unload_dump(&s);
        std::filesystem::remove_all(root);
    }

    std::string dump_dir() const { return root + "/dump"; }

    // Runs the child case `name` in a fresh process (this program started
    // again) of the given role, auditing as asked, on this node root, its
    // current directory the root.  Returns its exit code (128 + signal).
    int run_child(const char *name, uint32_t role, int audit, std::string *log_text = nullptr,
                  const zeb_test_env_t &more = {})
    {
        const std::string log = root + "/" + name + ".log";
        zeb_test_env_t env = {{"ZEB_DIRECTORY", root},
                              {"ZEB_AUDIT_MEMORY", audit ? "1" : "0"},
                              {"ZEB_DUMP_TEST_ROLE", std::to_string(role)},
                              {"ZEB_DUMP_TEST_CASE", name},
                              {"ZEB_NOMSGBOX", "1"}};
        env.insert(env.end(), more.begin(), more.end());
        std::string cwd = std::filesystem::current_path();
        std::filesystem::current_path(root);
        pid_t pid = zeb_test_spawn_child("RdmDumpChild", env, log);
        std::filesystem::current_path(cwd);
        int rc = pid > 0 ? zeb_test_finish_child(pid, 60000) : -1;
        if (log_text != nullptr)
            *log_text = slurp(log);
        return rc;
    }
    bool in_child(const char *name, uint32_t role, int audit, const zeb_test_env_t &more = {})
    {
        std::string log;
        int rc = run_child(name, role, audit, &log, more);
        if (rc != 0)
            ADD_FAILURE() << name << " ended with " << rc << ":\n" << log;
        return rc == 0;
    }
};

// The allocations of the scenarios: a group with two peers (one linked to
// the other as well), a secret password string, a plain label, and a
// 300-byte plain block.  Returns the line of the 300-byte allocation.
uint32_t g_big_line;
void make_allocations()
{
    dt_group_t *g = static_cast<dt_group_t *>(RDM_CREATE(env_sbs_rsc, nullptr, dt_group));
    g->members = 2;
    dt_peer_t *a = static_cast<dt_peer_t *>(RDM_CREATE(env_sbs_rsc, g, dt_peer));
    dt_peer_t *b = static_cast<dt_peer_t *>(RDM_CREATE(env_sbs_rsc, g, dt_peer));
    rdm_link(a, b);
    a->count = 7;
    std::strcpy(a->name, "alpha");
    std::strcpy(a->open_string, "DB=x;PWD=opensecret");
    a->password = static_cast<char *>(RDM_MALLOC(env_sbs_rsc, 16));
    std::strcpy(a->password, "hunter2");
    rdm_mark_secret_block(a->password);
    a->label = static_cast<char *>(RDM_MALLOC(env_sbs_rsc, 12));
    std::strcpy(a->label, "first \"one\"");
    a->peer = b;
    b->count = 8;
    std::strcpy(b->name, "beta");
    g_big_line = __LINE__ + 1;
    unsigned char *big = static_cast<unsigned char *>(RDM_MALLOC(env_sbs_rsc, 300));
    for (int i = 0; i < 300; i++)
        big[i] = (unsigned char)i;
}


// ---- the children's cases ----

std::string child_root()
{
    const char *r = std::getenv("ZEB_DIRECTORY");
    return r != nullptr ? r : "";
}
std::string child_dump_dir()
{
    return child_root() + "/dump";
}

std::string g_oplog;
void oplog_sink(uint32_t, const char *text)
{
    g_oplog += text;
    g_oplog += '\n';
}

void child_live_listing()
{
    make_allocations();
    text_sink_t out;
    rdm_show_alloc_args_t args{};
    args.unsupported = 1;
    args.subsystem = "RSC";
    args.full = 1;
    CHILD_CHECK(zeb_sts_ok(rdm_show_allocations(&args, &out)));
    const std::string &t = out.text;
    spit(child_root() + "/listing.txt", t);
    CHILD_CHECK(has(t, "Showing current memory allocations for the command server process.\n"));
    CHILD_CHECK(has(t, "Narrowing view to sbs RSC.\n"));
    CHILD_CHECK(has(t, "\nSUBSYSTEM RSC\n|total blocks   : 6\n"));
    CHILD_CHECK(has(t, "|\n|---module test_rdm_dump.cpp\n|   |total blocks   : 6\n"));
    CHILD_CHECK(has(t, "|   |---line " + std::to_string(g_big_line) + "\n|   |   |total blocks   : 1\n"
                       "|   |   |total requested: 300 bytes\n"));
    // The typed records field by field; the string pointer followed.
    CHILD_CHECK(has(t, "|   |   |   |record dt_peer_t\n"));
    CHILD_CHECK(has(t, "|   |   |   |   field count=7\n"));
    CHILD_CHECK(has(t, "|   |   |   |   field name=\"alpha\"\n"));
    CHILD_CHECK(has(t, "|   |   |   |   field label=\"first \\\"one\\\"\"\n"));
    // The 300-byte block: 25 lines of 8 bytes, then the rest counted.
    CHILD_CHECK(has(t, "|   |   |   |000 001 002 003 004 005 006 007   \\0 .  .  .  .  .  .  \\a \n"));
    CHILD_CHECK(has(t, "|   |   |   |[REMAINING 100 BYTES NOT PRINTED]\n"));
    // Secrets never show.
    CHILD_CHECK(!has(t, "hunter2"));
    CHILD_CHECK(!has(t, "opensecret"));
    CHILD_CHECK(has(t, "field password=\"********\"\n"));
}

void child_listing_qualifiers()
{
    struct row_t {
        rdm_show_alloc_args_t args;
        const char *expect;
    };
    (void)RDM_MALLOC(env_sbs_rsc, 10);
    // Module names: the base name of any path, lower case, at most 19
    // characters; names that share a long prefix stay apart.
    (void)rdm_malloc_audit(env_sbs_cdu, 4, "C:\\SRC\\RSCINIT.C", 5);
    (void)rdm_malloc_audit(env_sbs_cdu, 4, "/src/abcdefgh_one.cpp", 6);
    (void)rdm_malloc_audit(env_sbs_cdu, 4, "/src/abcdefgh_two.cpp", 7);
    (void)rdm_malloc_audit(env_sbs_cdu, 4, "/src/a_very_long_module_name.cpp", 8);
    row_t rows[] = {
        {{0, 0, 1, 0, 0, 0, "cdu", nullptr, nullptr, nullptr}, "|---module rscinit.c\n"},
        {{0, 0, 1, 0, 0, 0, "cdu", nullptr, nullptr, nullptr}, "|---module abcdefgh_one.cpp\n"},
        {{0, 0, 1, 0, 0, 0, "cdu", nullptr, nullptr, nullptr}, "|---module abcdefgh_two.cpp\n"},
        {{0, 0, 1, 0, 0, 0, "cdu", nullptr, nullptr, nullptr}, "|---module a_very_long_module_\n"},
        {{0, 0, 1, 0, 0, 0, "cdu", "RSCINIT.C", "5", nullptr}, "|   |---line 5\n|   |   |total blocks   : 1\n"},
        {{0, 0, 0, 0, 0, 0, "rsc", nullptr, nullptr, nullptr}, "\nThis command is only available in UNSUPPORTED mode.\n"},
        {{0, 0, 1, 0, 0, 0, "xyz", nullptr, nullptr, nullptr}, "xyz is not a valid subsystem\n"},
        {{0, 0, 1, 0, 0, 0, nullptr, "x.c", "12", nullptr},
         "The /LINE qualifier requires the /SUBSYSTEM and /MODULE qualifiers\n"},
        {{0, 0, 1, 0, 0, 0, nullptr, "x.c", nullptr, nullptr},
         "The /MODULE qualifier requires the /SUBSYSTEM qualifier\n"},
        {{0, 0, 1, 0, 0, 0, nullptr, nullptr, nullptr, "0x10"},
         "\nThe /ADDRESS is only supported when /DUMP is used.\n"},
        // A line without allocations still prints its module and line with zeros.
        {{0, 0, 1, 0, 0, 0, "rsc", "X.C", "12", nullptr},
         "Narrowing view to line 12 in module x.c in sbs RSC.\n"},
        {{0, 0, 1, 0, 0, 0, "rsc", "X.C", "12", nullptr},
         "|\n|---module x.c\n|   |total blocks   : 0\n|   |total requested: 0 bytes\n"},
        {{0, 0, 1, 0, 0, 0, "rsc", "X.C", "12", nullptr},
         "|   |\n|   |---line 12\n|   |   |total blocks   : 0\n"},
        {{0, 0, 1, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
         "\nSUBSYSTEM RSC\n|total blocks   : 1\n|total requested: 10 bytes\n"},
        {{0, 0, 1, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}, "\nTOTAL BLOCKS   : "},
    };
    for (auto &r : rows) {
        text_sink_t out;
        (void)rdm_show_allocations(&r.args, &out);
        if (!has(out.text, r.expect)) {
            std::fprintf(stderr, "missing [%s] in [%s]\n", r.expect, out.text.c_str());
            std::_Exit(1);
        }
    }
}

void child_listing_audit_off()
{
    text_sink_t out;
    rdm_show_alloc_args_t args{};
    args.unsupported = 1;
    (void)rdm_show_allocations(&args, &out);
    CHILD_CHECK(has(out.text, "Memory auditing has been disabled for the ACP process\n"));
    CHILD_CHECK(has(out.text, "and restarted for the new settings to take effect in the ACP.\n"));
}

void child_dump_peers()
{
    make_allocations();
    text_sink_t out;
    rdm_dump_args_t args = {"peers.dmp", knl_priv_operator};
    zeb_status_t s = rdm_dump_process(&args, &out);
    if (!zeb_sts_ok(s)) {
        std::fprintf(stderr, "%s\n", out.text.c_str());
        std::_Exit(1);
    }
}

void child_dump_confinement()
{
    (void)RDM_MALLOC(env_sbs_rsc, 10);
    struct {
        const char *file;
        uint32_t privilege;
        zeb_status_t status;
        const char *text;
    } rows[] = {
        {"first.dmp", knl_priv_operator, ZEB_STS_OK, ""},
        {"first.dmp", knl_priv_operator, ZEB_STS_PRCDMPERR, "Reason: cannot open file first.dmp"},
        {"../escape.dmp", knl_priv_operator, ZEB_STS_PRCDMPERR, "cannot open file ../escape.dmp"},
        {"/tmp/abs.dmp", knl_priv_operator, ZEB_STS_PRCDMPERR, "cannot open file /tmp/abs.dmp"},
        {"..", knl_priv_operator, ZEB_STS_PRCDMPERR, "cannot open file .."},
        {"info.dmp", knl_priv_info, ZEB_STS_PRCDMPERR, "operator privilege is required"},
        {nullptr, knl_priv_operator, ZEB_STS_CONFLICT, "The /FILE qualifier is required."},
    };
    for (const auto &r : rows) {
        text_sink_t out;
        rdm_dump_args_t args = {r.file, r.privilege};
        zeb_status_t s = rdm_dump_process(&args, &out);
        if (s != r.status || !has(out.text, r.text)) {
            std::fprintf(stderr, "%s: %x [%s]\n", r.file ? r.file : "(none)", (unsigned)s, out.text.c_str());
            std::_Exit(1);
        }
    }
}

void child_dump_through_link()
{
    text_sink_t out;
    rdm_dump_args_t args = {"link.dmp", knl_priv_operator};
    CHILD_CHECK(rdm_dump_process(&args, &out) == ZEB_STS_PRCDMPERR);
}

void child_raw_dump_names()
{
    char name[KNL_DUMP_PATH_SIZE];
    rdm_write_dump(name, sizeof name);
    CHILD_CHECK(std::string(name) == child_dump_dir() + "/zeb0.raw");
    rdm_write_dump(name, sizeof name);
    CHILD_CHECK(std::string(name) == child_dump_dir() + "/zeb1.raw");
    for (int i = 2; i < 100; i++)
        spit(child_dump_dir() + "/zeb" + std::to_string(i) + ".raw", "");
    rdm_write_dump(name, sizeof name);
    CHILD_CHECK(std::string(name) == child_dump_dir() + "/zeb.raw");
    rdm_write_dump(name, sizeof name);
    CHILD_CHECK(name[0] == '\0');
    // An application writes no raw dump.
    env_set_process_role(env_role_application);
    std::filesystem::remove(child_dump_dir() + "/zeb.raw");
    rdm_write_dump(name, sizeof name);
    CHILD_CHECK(name[0] == '\0');
}

void child_dump_audit_off()
{
    (void)rdm_malloc_noaudit(env_sbs_rsc, 10);
    text_sink_t out;
    rdm_dump_args_t args = {"empty.dmp", knl_priv_operator};
    CHILD_CHECK(zeb_sts_ok(rdm_dump_process(&args, &out)));
}

void child_dump_good()
{
    make_allocations();
    text_sink_t out;
    rdm_dump_args_t args = {"good.dmp", knl_priv_operator};
    CHILD_CHECK(zeb_sts_ok(rdm_dump_process(&args, &out)));
}

// The event layer keeps blocks of its own: spare event records and data
// buffers of four sizes, whose unused parts sanitizer builds mark off
// limits while the memory manager still lists the blocks.  A dump and a
// listing of the process read around those parts.
void event_sink(uint32_t, uint32_t, void *, uint32_t) {}
void child_dump_event_blocks()
{
    (void)evt_listen_ex(env_sbs_orr, 1, event_sink, "test event");
    static uint8_t data[700];
    for (int round = 0; round < 3; round++) {
        for (uint32_t i = 0; i < 300; i++)
            CHILD_CHECK(zeb_sts_ok(evt_gen(env_sbs_orr, 1, data, 260 + (i % 3) * 200)));
        CHILD_CHECK(zeb_sts_ok(evt_dispatch_all()));
    }
    CHILD_CHECK(evt_spare_count() > 0);
    CHILD_CHECK(evt_data_cache_count() > 0);
    // A live buffer longer than what it was asked for.
    void *held = evt_data_buffer(300);
    CHILD_CHECK(held != nullptr);
    text_sink_t out;
    rdm_dump_args_t args = {"events.dmp", knl_priv_operator};
    CHILD_CHECK(zeb_sts_ok(rdm_dump_process(&args, &out)));
    text_sink_t listing;
    rdm_show_alloc_args_t show{};
    show.unsupported = 1;
    show.subsystem = "EVT";
    show.full = 1;
    CHILD_CHECK(zeb_sts_ok(rdm_show_allocations(&show, &listing)));
    CHILD_CHECK(has(listing.text, "\nSUBSYSTEM EVT\n"));
    RDM_FREE(env_sbs_evt, held);
}

void child_bugcheck()
{
    make_allocations();
    CHILD_CHECK(zeb_sts_ok(knl_exc_install()));
    knl_bugcheck("dump test failure", "f", "dump.c", 1);
}

void child_out_of_memory()
{
    err_test_set_event_sink(oplog_sink);
    CHILD_CHECK(zeb_sts_ok(err_set_log_files(1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr)));
    CHILD_CHECK(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "resmemsize", "2")));
    rdm_reserve_init();
    rdm_reserve_info_t info;
    rdm_reserve_get_info(&info);
    CHILD_CHECK(info.blocks == 16 && info.state == rdm_mem_sufficient);

    // Only a little more address space than the process has now.
    std::string status = slurp("/proc/self/status");
    size_t at = status.find("VmSize:");
    CHILD_CHECK(at != std::string::npos);
    const uint64_t vm_kb = std::strtoull(status.c_str() + at + 7, nullptr, 10);
    struct rlimit old_limit;
    CHILD_CHECK(getrlimit(RLIMIT_AS, &old_limit) == 0);
    struct rlimit lim = old_limit;
    lim.rlim_cur = (vm_kb + 8 * 1024) * 1024;
    CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);

    // Large blocks (each its own mapping) until the reserve has been drawn on.
    std::vector<void *> blocks;
    for (int i = 0; i < 10000 && !rdm_in_emergency_mode(); i++)
        blocks.push_back(rdm_malloc_noaudit(env_sbs_crm, 256 * 1024));
    CHILD_CHECK(rdm_in_emergency_mode() == 1);
    CHILD_CHECK(count(g_oplog, "ACPLOWMEMORY") == 1);
    CHILD_CHECK(count(g_oplog, "ACPSUFMEMORY") == 0);

    // Memory comes back: the refill check takes the reserve back to full.
    for (void *p : blocks)
        rdm_free_noaudit(env_sbs_crm, p);
    (void)rdm_trim_all_freelists();
    CHILD_CHECK(setrlimit(RLIMIT_AS, &old_limit) == 0);
    rdm_check_mem_event(env_sbs_rdm, rdm_evt_check_mem, nullptr, 0);
    rdm_reserve_get_info(&info);
    CHILD_CHECK(info.blocks == 16 && info.state == rdm_mem_sufficient);
    CHILD_CHECK(rdm_in_emergency_mode() == 0);
    CHILD_CHECK(count(g_oplog, "ACPSUFMEMORY") == 1);
    std::fprintf(stderr, "%s", g_oplog.c_str());
}

struct child_case_t {
    const char *name;
    void (*body)();
};
const child_case_t child_cases[] = {
    {"live_listing", child_live_listing},
    {"listing_qualifiers", child_listing_qualifiers},
    {"listing_audit_off", child_listing_audit_off},
    {"dump_peers", child_dump_peers},
    {"dump_confinement", child_dump_confinement},
    {"dump_through_link", child_dump_through_link},
    {"raw_dump_names", child_raw_dump_names},
    {"dump_audit_off", child_dump_audit_off},
    {"dump_good", child_dump_good},
    {"dump_event_blocks", child_dump_event_blocks},
    {"bugcheck", child_bugcheck},
    {"out_of_memory", child_out_of_memory},
};

// The body of every child, its case named in the environment.
ZEB_TEST_CHILD(RdmDumpChild)
{
    const char *name = std::getenv("ZEB_DUMP_TEST_CASE");
    if (name == nullptr)
        FAIL() << "started without ZEB_DUMP_TEST_CASE";
    start_process();
    for (const auto &c : child_cases)
        if (std::strcmp(c.name, name) == 0) {
            c.body();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    FAIL() << "no child case " << name;
}

// ---- sizes ----

TEST(RdmAuditText, SizeTexts)
{
    struct {
        uint64_t bytes;
        const char *text;
    } rows[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB (1024 bytes)"},
        {1536, "1.50 KB (1536 bytes)"},
        {1048575, "1024.00 KB (1048575 bytes)"},
        {1048576, "1.00 MB (1048576 bytes)"},
        {3u << 30, "3.00 GB (3221225472 bytes)"},
    };
    for (const auto &r : rows) {
        char buf[96];
        rdmaudit_size_text(r.bytes, buf, sizeof buf);
        EXPECT_STREQ(buf, r.text) << r.bytes;
    }
}

// ---- SHOW ALLOCATIONS of a live process ----

TEST_F(RdmDump, ShowAllocationsOfALiveProcess)
{
    ASSERT_TRUE(in_child("live_listing", env_role_comserv, 1));
}

TEST_F(RdmDump, ShowAllocationsQualifiersAndAuditOff)
{
    ASSERT_TRUE(in_child("listing_qualifiers", env_role_cli, 1));
    ASSERT_TRUE(in_child("listing_audit_off", env_role_acp, 0));
}

// ---- DUMP PROCESS, and the dump loaded and listed ----

TEST_F(RdmDump, DumpOnRequestLoadedAndListed)
{
    ASSERT_TRUE(in_child("dump_peers", env_role_cli, 1));
    const std::string file = dump_dir() + "/peers.dmp";
    EXPECT_EQ(mode_of(dump_dir()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string bytes = slurp(file);
    EXPECT_FALSE(has(bytes, "hunter2"));
    EXPECT_FALSE(has(bytes, "opensecret"));
    EXPECT_TRUE(has(bytes, "first \"one\""));
    // The header's first word reads as the version, big-endian; a CLI is app_type 0.
    ASSERT_GT(bytes.size(), 8u + sizeof(rdmdump_hdr_t));
    const unsigned char *h = reinterpret_cast<const unsigned char *>(bytes.data()) + 8;
    EXPECT_EQ((uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3], RDMDUMP_ZEB_VERS);
    EXPECT_EQ(h[15], 0);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("dcebfag`"));

    text_sink_t load;
    rdm_load_args_t largs = {file.c_str(), 0};
    ASSERT_TRUE(zeb_sts_ok(rdm_load_dump(&largs, &load))) << load.text;
    EXPECT_TRUE(has(load.text, "|EXCEPTION PROCESS              | client\n"));
    EXPECT_TRUE(has(load.text, "STATUS: The load has been completed.\n"));
    // Everything audited is there: the six allocations above and the
    // memory manager's own blocks for the links.
    EXPECT_GT(rdm_dump_loaded_records(), 6u);
    // A second load while one is loaded is refused.
    text_sink_t again;
    EXPECT_EQ(rdm_load_dump(&largs, &again), ZEB_STS_LODDMPERR);

    text_sink_t show;
    rdm_show_alloc_args_t sargs{};
    sargs.dump = 1;
    sargs.full = 1;
    sargs.subsystem = "rsc";
    ASSERT_TRUE(zeb_sts_ok(rdm_show_allocations(&sargs, &show)));
    const std::string &t = show.text;
    EXPECT_TRUE(has(t, "\nRSC\n|Total Blocks   :6\n")) << t;
    EXPECT_TRUE(has(t, "|__RSC/TEST_RDM_DUMP.CPP\n"));
    EXPECT_TRUE(has(t, "|  |  |  |Type                   :dt_peer_t\n"));
    EXPECT_TRUE(has(t, "|  |  |  |  |field count=7\n"));
    EXPECT_TRUE(has(t, "|  |  |  |  |field name=[alpha<00>"));
    EXPECT_TRUE(has(t, "|  |  |  |  |field label=\"first \\\"one\\\"\"\n"));
    EXPECT_TRUE(has(t, "|  |  |  |  |field password=\"********\"\n"));
    EXPECT_TRUE(has(t, "|  |  |  |  |field open_string=[********<00>"));
    EXPECT_TRUE(has(t, "|  |  |  |  |field peer=0x")); // found in the address table
    EXPECT_TRUE(has(t, "|  |  |  |  |field peer=(null)\n"));
    EXPECT_TRUE(has(t, "|  |  |  |Type                   :non-ddc\n"));
    EXPECT_TRUE(has(t, "|  |  |  |Requested Size         :300 bytes\n"));
    EXPECT_FALSE(has(t, "hunter2"));

    // The link structure: the group under the root, the peers under it,
    // and the second peer under the first as well.
    text_sink_t list;
    ASSERT_TRUE(zeb_sts_ok(rdm_list_dump_records("dt_group_t:dt_peer_t:count", 0, &list)));
    EXPECT_EQ(count(list.text, "field count="), 2u) << list.text;
    EXPECT_TRUE(has(list.text, "root/\n  0x"));
    text_sink_t deeper;
    ASSERT_TRUE(zeb_sts_ok(rdm_list_dump_records("dt_group_t:dt_peer_t:dt_peer_t:name", 0, &deeper)));
    EXPECT_EQ(count(deeper.text, "field name="), 1u) << deeper.text;
    EXPECT_TRUE(has(deeper.text, "field name=[beta<00>"));
    text_sink_t types;
    ASSERT_TRUE(zeb_sts_ok(rdm_list_dump_records("dt_group_t:*", 1, &types)));
    EXPECT_TRUE(has(types.text, "\ndt_peer_t\n")) << types.text;
    text_sink_t one;
    (void)rdm_list_dump_records("dt_group_t", 0, &one);
    EXPECT_TRUE(has(one.text, "Invalid specification (not enough tokens)\n"));

    // /ADDRESS in decimal and hexadecimal, and a few refusals.
    struct {
        rdm_show_alloc_args_t args;
        const char *expect;
    } rows[] = {
        {{1, 0, 0, 0, 0, 0, nullptr, nullptr, "12", nullptr},
         "The /LINE qualifier also requires the /SUBSYSTEM and /MODULE qualifiers.\n"},
        {{1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, "1"}, "/ADDRESS 0x1\n"},
        {{1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, "0x1"}, "/ADDRESS 0x1\n"},
        {{1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, "0X1"}, "\"0X1\" is not a valid address\n"},
        {{1, 0, 0, 1, 0, 0, nullptr, nullptr, nullptr, nullptr}, "The /ACP, /SERVER, and /CLIENT qualifiers"},
        {{1, 0, 0, 0, 0, 0, "rsc", nullptr, nullptr, "0x1"}, "If the /ADDRESS qualifier is used"},
        {{1, 0, 0, 0, 0, 0, "rsc", "nothing.c", nullptr, nullptr}, "No allocations found for module NOTHING.C"},
    };
    for (auto &r : rows) {
        text_sink_t out;
        (void)rdm_show_allocations(&r.args, &out);
        EXPECT_TRUE(has(out.text, r.expect)) << r.expect << "\n---\n" << out.text;
    }

    text_sink_t unload;
    EXPECT_TRUE(zeb_sts_ok(rdm_unload_dump(&unload)));
    EXPECT_EQ(rdm_dump_loaded_records(), 0u);
}

TEST_F(RdmDump, DumpFileIsConfinedPrivateAndNeverOverwritten)
{
    ASSERT_TRUE(in_child("dump_confinement", env_role_cli, 1));
    EXPECT_FALSE(std::filesystem::exists(root + "/escape.dmp"));
    EXPECT_FALSE(std::filesystem::exists(dump_dir() + "/info.dmp"));
    // A link planted under the name is not followed.
    const std::string victim = root + "/victim";
    spit(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (dump_dir() + "/link.dmp").c_str()), 0);
    ASSERT_TRUE(in_child("dump_through_link", env_role_cli, 1));
    EXPECT_EQ(slurp(victim), "keep");

    // Raw dumps take the next free name and never one that exists.
    ASSERT_TRUE(in_child("raw_dump_names", env_role_acp, 1));
}

TEST_F(RdmDump, AuditOffWritesHeaderOnly)
{
    ASSERT_TRUE(in_child("dump_audit_off", env_role_cli, 0));
    EXPECT_EQ(std::filesystem::file_size(dump_dir() + "/empty.dmp"), 11304u);
    text_sink_t load, show;
    const std::string path = dump_dir() + "/empty.dmp";
    rdm_load_args_t largs = {path.c_str(), 0};
    ASSERT_TRUE(zeb_sts_ok(rdm_load_dump(&largs, &load))) << load.text;
    rdm_show_alloc_args_t sargs{};
    sargs.dump = 1;
    (void)rdm_show_allocations(&sargs, &show);
    EXPECT_TRUE(has(show.text, "There are no allocations found for any subsystem.\n"));
}

// ---- damaged dumps ----

TEST_F(RdmDump, DamagedDumps)
{
    ASSERT_TRUE(in_child("dump_good", env_role_cli, 1));
    const std::string good = slurp(dump_dir() + "/good.dmp");
    ASSERT_GT(good.size(), 400u);
    // Offsets of the record markers, to cut inside the last record.
    std::vector<size_t> marks;
    const std::string marker("\xFF\x01\xFE\x02\xFE\x03\xFD\x04", 8);
    for (size_t at = good.find(marker, 1); at != std::string::npos; at = good.find(marker, at + 1))
        marks.push_back(at);
    ASSERT_GT(marks.size(), 6u);
    const uint32_t n = (uint32_t)marks.size();
    const std::string incomplete = "process dump was not fully loaded. " + std::to_string(n - 1) + " record(s)";

    struct row_t {
        const char *what;
        std::string bytes;
        uint32_t force;
        zeb_status_t status;
        std::string text;
        uint32_t loaded;
    } rows[] = {
        {"cut in the last record", good.substr(0, marks.back() + 8 + 100), 0, ZEB_STS_LODDMPINC, incomplete, n - 1},
        {"cut before the end marker", good.substr(0, good.size() - 8), 0, ZEB_STS_LODDMPINC,
         "Error reading a record from ", n},
        {"bytes after the end marker", good + "x", 0, ZEB_STS_LODDMPINC,
         "The end-of-file marker is not at the end of the file. This error will not be ignored with /FORCE.", n},
        {"not a dump", std::string(20000, 'A'), 0, ZEB_STS_LODDMPERR,
         "The file does not appear to be a dump file or is corrupted. Use /FORCE", 0},
        {"header cut short", good.substr(0, 500), 0, ZEB_STS_LODDMPERR, "Could not read header from file ", 0},
        {"an end marker first", std::string("dcebfag`") + good.substr(8), 0, ZEB_STS_LODDMPERR,
         "Error reading the header from file ", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = root + "/damaged.dmp";
        spit(path, r.bytes);
        text_sink_t out;
        rdm_load_args_t args = {path.c_str(), r.force};
        EXPECT_EQ(rdm_load_dump(&args, &out), r.status) << out.text;
        EXPECT_TRUE(has(out.text, r.text)) << out.text;
        EXPECT_EQ(rdm_dump_loaded_records(), r.loaded);
        text_sink_t u;
        (void)rdm_unload_dump(&u);
    }

    // A record linked under one that is not in the dump: counted once.
    std::string orphan = good;
    // The first record of the file is the newest allocation of rsc; find a
    // typed record (dtype != 0 with links) and point its first link at a
    // serial nobody has.
    bool patched = false;
    for (size_t m : marks) {
        rdmdump_rhdr_t rh;
        std::memcpy(&rh, orphan.data() + m + 8, sizeof rh);
        if (rh.dtype == dt_peer && rh.nr_links != 0) {
            uint32_t nobody = 0x7FFFFFF0u;
            std::memcpy(&orphan[m + 8 + sizeof rh], &nobody, 4);
            patched = true;
            break;
        }
    }
    ASSERT_TRUE(patched);
    const std::string path = root + "/orphan.dmp";
    spit(path, orphan);
    text_sink_t out;
    rdm_load_args_t args = {path.c_str(), 0};
    EXPECT_EQ(rdm_load_dump(&args, &out), ZEB_STS_LODDMPMIS);
    EXPECT_TRUE(has(out.text, "1 links(s) were omitted because the linked record is not present")) << out.text;

    // Another build: both tables, nothing loaded; with /FORCE it loads.
    text_sink_t u;
    (void)rdm_unload_dump(&u);
    std::string other = good;
    other[8 + 3] = (char)(other[8 + 3] + 1);
    spit(path, other);
    text_sink_t refused;
    EXPECT_EQ(rdm_load_dump(&args, &refused), ZEB_STS_LODDMPERR);
    EXPECT_TRUE(has(refused.text, "WARNING: The exception process has a different ZEB version\n"));
    EXPECT_TRUE(has(refused.text, "INFORMATION FROM THE CURRENT PROCESS\n"));
    EXPECT_EQ(rdm_dump_loaded_records(), 0u);
    args.force = 1;
    text_sink_t forced;
    EXPECT_TRUE(zeb_sts_ok(rdm_load_dump(&args, &forced))) << forced.text;
    EXPECT_EQ(rdm_dump_loaded_records(), n);
}

// ---- a failure writes a raw dump beside its report ----

TEST_F(RdmDump, EventLayersOwnBlocksAreDumpedAndListed)
{
    ASSERT_TRUE(in_child("dump_event_blocks", env_role_comserv, 1));
    std::string file = dump_dir() + "/events.dmp";
    ASSERT_TRUE(std::filesystem::exists(file));
    text_sink_t s;
    rdm_load_args_t load{};
    load.file = file.c_str();
    EXPECT_TRUE(zeb_sts_ok(rdm_load_dump(&load, &s))) << s.text;
}

TEST_F(RdmDump, BugcheckWritesRawDump)
{
    std::string log_text;
    int rc = run_child("bugcheck", env_role_comserv, 1, &log_text);
    EXPECT_EQ(rc, 128 + SIGABRT) << log_text;
    const std::string raw = dump_dir() + "/zeb0.raw";
    const std::string log = slurp(root + "/zeb_error.log");
    EXPECT_TRUE(has(log, "NOTE: Raw process dump file created as " + raw + ".\n\n")) << log;
    EXPECT_EQ(mode_of(raw), 0600u);
    EXPECT_FALSE(has(slurp(raw), "hunter2"));
    text_sink_t load;
    rdm_load_args_t args = {raw.c_str(), 0};
    ASSERT_TRUE(zeb_sts_ok(rdm_load_dump(&args, &load))) << load.text;
    EXPECT_TRUE(has(load.text, "|EXCEPTION PROCESS              | command server\n"));
    text_sink_t list;
    (void)rdm_list_dump_records("dt_group_t:dt_peer_t:name", 0, &list);
    EXPECT_TRUE(has(list.text, "field name=[alpha<00>")) << list.text;
}

// ---- out of memory under an address-space limit, and back ----



TEST_F(RdmDump, OutOfMemoryUnderAddressSpaceLimitLogsLowThenSufficient)
{
    // Under the sanitizer the allocator must report failure instead of
    // ending the process, and hand freed blocks back at once (its
    // quarantine would keep the reserve's blocks from the heap).
    std::string asan = env_or("ASAN_OPTIONS");
    asan += (asan.empty() ? "" : ":") + std::string("allocator_may_return_null=1:quarantine_size_mb=0");
    ASSERT_TRUE(in_child("out_of_memory", env_role_acp, 0, {{"ASAN_OPTIONS", asan}}));
}

} // namespace
