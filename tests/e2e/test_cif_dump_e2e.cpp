// Dumps and test faults typed at the real `zeb` of a node started with
// `zeb START ZEB`: DUMP ACP and DUMP SERVER refused outside UNSUPPORTED
// mode and written inside it; _RAISE ACCVIO failing the command server,
// whose exception handler leaves its report in the dump directory and says
// so in the operator log; _RAISE's answers to what it does not know; and
// _TEST NOMEMORY /CHECK driving the ACP into emergency mode (under an
// address-space limit put on that ACP alone) while it keeps serving.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CIF_DUMP_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CIF_DUMP_E2E_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CifDumpZebE2E : public zeb_e2e_acp_test_t {
protected:
    std::string diag_dir;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"dmpa"}, {}, 1);
        if (HasFatalFailure())
            return;
        // Where _RAISE moves its process so that the diagnostics land there.
        diag_dir = node(0).root + "/diag";
        fs::create_directories(diag_dir);
        node(0).env.emplace_back("ZEB_DUMP_DIRECTORY", diag_dir);
        std::string o;
        ASSERT_EQ(zeb({"START", "ZEB"}, &o), 0) << o << node(0).log_text();
    }

    void TearDown() override
    {
        if (!IsSkipped() && !cluster.nodes.empty()) {
            std::string o;
            EXPECT_EQ(zeb({"STOP", "ZEB"}, &o), 0) << o;
        }
    }

    // Runs zeb with the arguments on the node: its exit code and output.
    int zeb(const std::vector<std::string> &args, std::string *output)
    {
        return node(0).run_zeb(args, output, 180000);
    }

    std::string param(const std::string &name)
    {
        std::string o;
        EXPECT_EQ(node(0).run_child("get-param", {"", name}, 30000, &o), 0) << o;
        return zeb_e2e_result_of(o, "value");
    }

    void unsupported_mode()
    {
        std::string o;
        ASSERT_EQ(zeb({"SET", "MODE", "/UNSUPPORTED"}, &o), 0) << o;
    }
};

// Outside UNSUPPORTED mode DUMP is refused and writes nothing of a report;
// inside it, each process writes its own.
TEST_F(CifDumpZebE2E, DumpsOnlyInUnsupportedMode)
{
    std::string o;
    for (const char *where : {"ACP", "SERVER"}) {
        EXPECT_NE(zeb({"DUMP", where}, &o), 0) << o;
        EXPECT_NE(o.find("CMDRESDEV"), std::string::npos) << o;
        EXPECT_EQ(o.find("D u m p"), std::string::npos) << o;
    }

    ASSERT_NO_FATAL_FAILURE(unsupported_mode());
    struct row_t {
        const char *where;
        const char *process;
        std::vector<const char *> sections;
    };
    const row_t rows[] = {
        {"ACP", "ACP", {"ENV Node Counters at", "CRM Data Structure", "QUO Data Structure", "Command history"}},
        {"SERVER",
         "COMSERV",
         {"ENV Node Counters at", "NCF not active in this process", "RSC not active in this process",
          "CRM not active in this process", "JAM not active in this process", "QUO not active in this process",
          "Command history"}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.where);
        EXPECT_EQ(zeb({"DUMP", r.where}, &o), 0) << o;
        const std::string lines[] = {
            "Z E B   D u m p   R e p o r t",
            "Host name : ",
            "Node name : ",
            "Time of dump : ",
            "Build class : KIT_20090508_438_52_RUV1",
            "Ulvorn version : 0 (0 means disabled or not installed)",
            std::string("Exception process : ") + r.process,
            "[empty string counters and zero numeric counters omitted]",
        };
        for (const std::string &l : lines)
            EXPECT_NE(o.find(l), std::string::npos) << l << "\n" << o.substr(0, 3000);
        size_t at = 0;
        for (const char *s : r.sections) {
            size_t found = o.find(s, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << s;
            if (found != std::string::npos)
                at = found;
        }
        EXPECT_NE(o.find("Done at ", at), std::string::npos) << o.substr(o.size() > 2000 ? o.size() - 2000 : 0);
    }
}

// An operator's own /UNSUPPORTED opens the command for that command only.
TEST_F(CifDumpZebE2E, LocalOperatorsQualifierOpensOneCommand)
{
    std::string o;
    EXPECT_EQ(zeb({"DUMP", "ACP", "/UNSUPPORTED"}, &o), 0) << o;
    EXPECT_NE(o.find("Exception process : ACP"), std::string::npos) << o.substr(0, 3000);
    EXPECT_NE(zeb({"DUMP", "ACP"}, &o), 0) << o;
    EXPECT_EQ(o.find("D u m p"), std::string::npos) << o;
}

// _RAISE answers what it does not know, in the process it names.
TEST_F(CifDumpZebE2E, RaiseAnswersWhatItDoesNotKnow)
{
    ASSERT_NO_FATAL_FAILURE(unsupported_mode());
    std::string o;
    EXPECT_EQ(zeb({"_RAISE", "ABC", "ACP"}, &o), 0) << o;
    EXPECT_NE(o.find("Unrecognised: ABC"), std::string::npos) << o;
    EXPECT_EQ(zeb({"_RAISE", "XYZ", "SERVER"}, &o), 0) << o;
    EXPECT_NE(o.find("Unrecognised exception"), std::string::npos) << o;
}

// An access violation in the command server: its exception handler writes
// the report (exception, dump header and body) into the dump directory and
// the operator log names the file; the next command gets a new server.
TEST_F(CifDumpZebE2E, AccessViolationInCommandServerLeavesDiagnostics)
{
#ifdef CIF_DUMP_E2E_ASAN
    // The sanitizer takes the access violation itself and ends the process
    // with its own report: the server's exception handler never runs.
    GTEST_SKIP() << "the address sanitizer handles the access violation before the exception handler";
#endif
    ASSERT_NO_FATAL_FAILURE(unsupported_mode());
    std::string o;
    (void)zeb({"_RAISE", "ACCVIO", "SERVER"}, &o);
    const std::string note = "ommand server failed - diagnostics written to ";
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return node(0).log_text().find(note) != std::string::npos; }, 60000))
        << o << node(0).log_text();
    std::string log = node(0).log_text();
    size_t at = log.find(note) + note.size();
    std::string name = log.substr(at, log.find('\n', at) - at);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r'))
        name.pop_back();
    fs::path file = fs::path(name).is_absolute() ? fs::path(name) : fs::path(diag_dir) / name;
    ASSERT_TRUE(fs::exists(file)) << file << "\n" << log;
    std::string report = read_file(file.string());
    for (const char *piece : {"Z E B   D u m p   R e p o r t", "Exception process : COMSERV",
                              "ZEB has detected the following exception condition", "Exception code",
                              "NOTE: Raw process dump file", "ENV Node Counters at", "Done at "})
        EXPECT_NE(report.find(piece), std::string::npos) << piece << "\n" << report.substr(0, 4000);

    // A new command server answers.
    EXPECT_EQ(zeb({"_RAISE", "XYZ", "SERVER"}, &o), 0) << o;
    EXPECT_NE(o.find("Unrecognised exception"), std::string::npos) << o;
}

// _TEST NOMEMORY /CHECK in the ACP allocates until the memory manager gives
// up its reserve and enters emergency mode; the ACP then keeps serving.
// The exhaustion is the ACP's alone: an address-space limit a little above
// what it maps now (not under the address sanitizer, which maps its own
// shadow and dies on exhausted memory).
TEST_F(CifDumpZebE2E, NoMemoryCheckEndsInEmergencyModeAndTheAcpServes)
{
#ifdef CIF_DUMP_E2E_ASAN
    GTEST_SKIP() << "exhausting memory under an address-space limit is not possible with the address sanitizer";
#else
    ASSERT_NO_FATAL_FAILURE(unsupported_mode());
    std::string pid_text = param("acp_pid");
    pid_t acp = (pid_t)std::strtol(pid_text.c_str(), nullptr, 10);
    ASSERT_GT(acp, 1) << pid_text;
    std::string status = read_file("/proc/" + std::to_string(acp) + "/status");
    size_t vm = status.find("VmSize:");
    ASSERT_NE(vm, std::string::npos) << status;
    unsigned long long kb = std::strtoull(status.c_str() + vm + 7, nullptr, 10);
    ASSERT_GT(kb, 0u);
    struct rlimit old_limit {};
    ASSERT_EQ(prlimit(acp, RLIMIT_AS, nullptr, &old_limit), 0);
    struct rlimit tight = {(rlim_t)(kb + 96 * 1024) * 1024, old_limit.rlim_max};
    ASSERT_EQ(prlimit(acp, RLIMIT_AS, &tight, nullptr), 0);

    std::string o;
    EXPECT_EQ(zeb({"_TEST", "NOMEMORY", "ACP", "/CHECK"}, &o), 0) << o << node(0).log_text();
    EXPECT_NE(node(0).log_text().find("memory available to the ZEBACP has fallen to"), std::string::npos)
        << node(0).log_text();
    // Still serving, in emergency mode.
    EXPECT_EQ(zeb({"_RAISE", "XYZ", "ACP"}, &o), 0) << o;
    EXPECT_NE(o.find("Unrecognised exception"), std::string::npos) << o;
    EXPECT_EQ(prlimit(acp, RLIMIT_AS, &old_limit, nullptr), 0);
#endif
}

} // namespace
