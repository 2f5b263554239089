// SET LOG, SET MODE and the sample store, in this process acting as the
// user's command server of a fresh node: the commands go through the
// command loop and the parser to their verb routines, as a request's text
// would, and their lines are collected as a requester would receive them.
#include "../common/test_root.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class CifSampNode : public ::testing::Test {
protected:
    std::string root;
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx)
    {
        static_cast<CifSampNode *>(ctx)->lines.emplace_back(line);
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_cifsamp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        knl_file_test_reset(nullptr);
        env_prm_detach_space();
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        ASSERT_TRUE(zeb_sts_ok(cdu_first_call()));
        ASSERT_TRUE(zeb_sts_ok(cif_first_call()));
        env_set_process_role(env_role_comserv);
        ASSERT_NE(env_prm_create_space(), nullptr);
        fs::create_directories(root + "/log");
        fs::create_directories(root + "/disks/ZEBJNL");
        configure_output(1024, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
    }

    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        env_prm_detach_space();
        env_set_process_role(env_role_application);
        knl_file_test_reset(nullptr);
        fs::remove_all(root);
        zeb_test_restore_root();
    }

    // Runs one command line as the command server would; returns its status.
    zeb_status_t run(const std::string &command)
    {
        lines.clear();
        status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(command.c_str());
        return status;
    }
    std::string output() const
    {
        std::string all;
        for (const std::string &l : lines)
            all += l;
        return all;
    }
    static std::string group_parameter(const char *name)
    {
        char buf[ENV_PRM_VALUE_SIZE] = "";
        (void)env_prm_get_parameter(env_prm_scope_group, name, buf, sizeof buf);
        return buf;
    }
    static std::vector<std::string> log_files()
    {
        std::vector<std::string> v;
        const char *const *names = err_get_log_file_names();
        for (int i = 0; names[i] != nullptr; i++)
            v.emplace_back(names[i]);
        return v;
    }
};

// ---- SET LOG ----------------------------------------------------------------

TEST_F(CifSampNode, SetLogNamesAFileOfTheLogDirectoryAndReportsTheClosing)
{
    ASSERT_TRUE(zeb_sts_ok(run("SET LOG/FILES=first"))) << output();
    std::string first = root + "/log/first.log";
    EXPECT_TRUE(fs::is_regular_file(first));
    EXPECT_NE(output().find("logging to \"" + first + "\""), std::string::npos) << output();
    ASSERT_EQ(log_files(), std::vector<std::string>{first});

    ASSERT_TRUE(zeb_sts_ok(run("SET LOG/FILES=(second,third.log)/OPERATOR"))) << output();
    std::string out = output();
    EXPECT_NE(out.find("logging to operator console"), std::string::npos) << out;
    EXPECT_NE(out.find("     ...  closing log-file : \"" + first + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("logging to \"" + root + "/log/third.log\""), std::string::npos) << out;
    EXPECT_EQ(log_files().size(), 2u);
    EXPECT_EQ(err_get_log_data()->output_to_console, 1u);

    // The command itself went to the log it replaced, with the command text.
    EXPECT_NE(read_file(first).find("command: SET LOG/FILES=(second,third.log)/OPERATOR"), std::string::npos);

    // No destination at all.
    ASSERT_TRUE(zeb_sts_ok(run("SET LOG"))) << output();
    EXPECT_NE(output().find("logging suppressed"), std::string::npos) << output();
    EXPECT_TRUE(log_files().empty());
}

TEST_F(CifSampNode, SetLogRefusesTooManyFilesAndTheTerminalAndChangesNothing)
{
    ASSERT_TRUE(zeb_sts_ok(run("SET LOG/FILES=keep")));
    std::vector<std::string> before = log_files();

    EXPECT_TRUE(zeb_sts_failed(run("SET LOG/FILES=(a,b,c,d,e)")));
    EXPECT_NE(output().find("too many log files specified"), std::string::npos) << output();
    EXPECT_EQ(log_files(), before);
    EXPECT_FALSE(fs::exists(root + "/log/a.log"));

    // The terminal is a developer's destination.
    EXPECT_EQ(group_parameter("unsupported"), "");
    EXPECT_TRUE(zeb_sts_failed(run("SET LOG/TERMINAL")));
    EXPECT_NE(output().find("command reserved to ZEB development"), std::string::npos) << output();
    EXPECT_EQ(log_files(), before);
}

// Names that must never become a log file: each is refused with the name
// alone in the message, and the file it points at keeps its content.
TEST_F(CifSampNode, SetLogKeepsItsFilesInsideTheLogDirectory)
{
    const std::string secret = "JOURNAL-BLOCK-0001 secret payload";
    std::string journal = root + "/disks/ZEBJNL/NODEA.J01";
    write_file(journal, secret);
    std::string store = root + "/params.txt";
    write_file(store, secret);
    write_file(root + "/log/notes.txt", secret);
    write_file(root + "/log/STANDBY.LOG", secret);
    ASSERT_EQ(symlink(journal.c_str(), (root + "/log/sym.log").c_str()), 0);
    ASSERT_EQ(symlink((root + "/log/none").c_str(), (root + "/log/dangling.log").c_str()), 0);
    ASSERT_EQ(link(journal.c_str(), (root + "/log/hard.log").c_str()), 0);
    fs::create_directories(root + "/log/dir.log");
    ASSERT_EQ(mkfifo((root + "/log/fifo.log").c_str(), 0600), 0);

    struct row_t {
        std::string value;
        const char *why;
    };
    const row_t rows[] = {
        {"\"../params\"", "leaves the log directory"},
        {"\"/etc/passwd\"", "an absolute path elsewhere"},
        {"\"" + journal + "\"", "the journal by its path"},
        {"\"../disks/ZEBJNL/NODEA.J01\"", "the journal by a relative path"},
        {"notes.txt", "not a log file's type"},
        {"STANDBY.LOG", "another program's log"},
        {"sym", "a symbolic link to the journal"},
        {"dangling", "a symbolic link to nothing yet"},
        {"hard", "a hard link to the journal"},
        {"dir", "a directory"},
        {"fifo", "a named pipe"},
        {std::string(300, 'x'), "a name of 256 characters or more"},
    };
    ASSERT_TRUE(zeb_sts_ok(run("SET LOG/FILES=good")));
    std::vector<std::string> before = log_files();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_TRUE(zeb_sts_failed(run("SET LOG/SUPERSEDE/FILES=(fine," + r.value + ")")));
        std::string out = output();
        EXPECT_NE(out.find("could not open file"), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        EXPECT_EQ(log_files(), before);
    }
    // The good name before the refused one was not taken either.
    EXPECT_FALSE(fs::exists(root + "/log/fine.log"));
    EXPECT_EQ(read_file(journal), secret);
    EXPECT_EQ(read_file(store), secret);
    EXPECT_EQ(read_file(root + "/log/notes.txt"), secret);
    EXPECT_EQ(read_file(root + "/log/STANDBY.LOG"), secret);
    EXPECT_FALSE(fs::exists(root + "/log/none"));
}

TEST_F(CifSampNode, SetLogSupersedeTruncatesOnlyAPlainLogFile)
{
    std::string old = root + "/log/old.log";
    write_file(old, "yesterday's entries\n");
    ASSERT_TRUE(zeb_sts_ok(run("SET LOG/FILES=old"))) << output();
    EXPECT_EQ(read_file(old).find("yesterday's entries"), 0u);
    ASSERT_TRUE(zeb_sts_ok(run("SET LOG/FILES=old/SUPERSEDE"))) << output();
    EXPECT_EQ(read_file(old).find("yesterday's entries"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(lstat(old.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- SET MODE ---------------------------------------------------------------

// The UNSUPPORTED switch needs the verified operator of the request: a
// command server that holds no request from one (here: none at all, as
// when a web page or another node's request runs) refuses it, for a
// process of root too, and the group's mode stays as it was.  The
// operator's own switch runs through the real zeb (test_cif_samp_road).
TEST_F(CifSampNode, SetModeUnsupportedNeedsAVerifiedOperator)
{
    for (const char *command : {"SET MODE/UNSUPPORTED", "SET MODE/NOUNSUPPORTED"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run(command), ZEB_STS_INSUFPRIV);
        EXPECT_NE(output().find("operator of this node only"), std::string::npos) << output();
        EXPECT_EQ(output().find("WARNING"), std::string::npos) << output();
        EXPECT_EQ(group_parameter("unsupported"), "");
    }
    ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, "unsupported", "true"), ZEB_STS_OK);
    EXPECT_EQ(run("SET MODE/NOUNSUPPORTED"), ZEB_STS_INSUFPRIV);
    EXPECT_EQ(group_parameter("unsupported"), "true");
    // In UNSUPPORTED mode the terminal may take the log.
    EXPECT_TRUE(zeb_sts_ok(run("SET LOG/TERMINAL"))) << output();
    EXPECT_NE(output().find("logging to ZEB> tty"), std::string::npos) << output();
}

TEST_F(CifSampNode, SetModeGroupChecksTheNameAndSwitchesTheGroup)
{
    EXPECT_TRUE(zeb_sts_failed(run("SET MODE/GROUP=A.B")));
    EXPECT_NE(output().find("contains illegal character \".\""), std::string::npos) << output();

    ASSERT_TRUE(zeb_sts_ok(run("SET MODE/GROUP=OPS_1"))) << output();
    std::string out = output();
    EXPECT_NE(out.find("group changed from \"\" to \"OPS_1\""), std::string::npos) << out;
    EXPECT_NE(out.find("server disconnected on node"), std::string::npos) << out;
    char group[64] = "";
    ASSERT_TRUE(zeb_sts_ok(env_get_group(group, sizeof group)));
    EXPECT_STREQ(group, "OPS_1");
    EXPECT_FALSE(group_parameter("zeb_image_date_time").empty());

    // The same group again changes nothing; /NOGROUP leaves every group.
    ASSERT_TRUE(zeb_sts_ok(run("SET MODE/GROUP=OPS_1")));
    EXPECT_EQ(output().find("group changed"), std::string::npos) << output();
    ASSERT_TRUE(zeb_sts_ok(run("SET MODE/NOGROUP")));
    EXPECT_NE(output().find("group changed from \"OPS_1\" to \"\""), std::string::npos) << output();
    ASSERT_TRUE(zeb_sts_ok(env_get_group(group, sizeof group)));
    EXPECT_STREQ(group, "");
}

// A sample request as it may arrive from a peer: an unterminated command
// text, classes that do not exist, more parts than there are classes.
// Each is refused with a failure and nothing is read past the record.
TEST_F(CifSampNode, TakeSamplesRefusesMalformedRequests)
{
    // Without a verified requester nothing is read.
    auto req = std::make_unique<cif_cmd_req_t>();
    req->request_code = cif_req_sample;
    std::snprintf(req->command, sizeof req->command, "zeb,,$name,");
    status = ZEB_STS_OK;
    cifsample_take_samples(req.get());
    EXPECT_EQ(status, ZEB_STS_INSUFPRIV);

    // The rest as the process's own user (the command-line role), whose
    // privilege the test's root gives.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the information privilege";
    cifoutp_set_request_status(nullptr);
    env_set_process_role(env_role_cli);
    auto take = [&](uint32_t code, const std::string &text, bool terminate) {
        std::memset(req.get(), 0, sizeof *req);
        req->request_code = code;
        std::memset(req->command, 'x', sizeof req->command);
        std::memcpy(req->command, text.data(), std::min(text.size(), sizeof req->command));
        if (terminate && text.size() < sizeof req->command)
            req->command[text.size()] = '\0';
        lines.clear();
        cif_set_latest_status(ZEB_STS_OK);
        cifsample_take_samples(req.get());
        return cif_latest_status();
    };
    EXPECT_EQ(take(cif_req_sample_multi, "", false), ZEB_STS_INVINFCLA);
    EXPECT_EQ(take(cif_req_sample, "nosuch,,a,", true), ZEB_STS_INVINFCLA);
    EXPECT_EQ(take(cif_req_sample_multi, "fac/zeb/", true), ZEB_STS_INVINFCLA);
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "nosuch,,a,/";
    EXPECT_TRUE(zeb_sts_failed(take(cif_req_sample_multi, many, true)));
    EXPECT_EQ(take(cif_req_srv_cmd, "zeb,,a,", true), ZEB_STS_INVARGPTR);
    cif_set_latest_status(ZEB_STS_OK);
}

// ---- samples ------------------------------------------------------------------

TEST(CifSample, ItemListsKeepPositionsAndBuildTheRequestText)
{
    cifsamp_reset_requests();
    EXPECT_EQ(cifsample_add_to_sample_list("fac", "abc"), 1u);
    EXPECT_EQ(cifsample_add_to_sample_list("fac", "b"), 2u);
    EXPECT_EQ(cifsample_add_to_sample_list("fac", "abc"), 1u);
    EXPECT_EQ(cifsample_add_to_sample_list("fac", "ab"), 3u); // no prefix match
    EXPECT_EQ(cifsample_add_to_sample_list("nosuch", "x"), 0u);
    EXPECT_EQ(cifsample_add_to_sample_list("fac", "a,b"), 0u);
    cifsamp_set_selection(2, "F1/x");
    cifsamp_set_selection(3, "ignored");
    char text[CIF_CMD_SIZE];
    ASSERT_GT(cifsamp_build_request(2, text, sizeof text), 0u);
    EXPECT_STREQ(text, "fac,F1x,$name,abc,b,ab,");

    // The process class asks for the process's id and names first, and has
    // no selection.
    EXPECT_EQ(cifsample_add_to_sample_list("prc", "cpu"), 1u);
    ASSERT_GT(cifsamp_build_request(3, text, sizeof text), 0u);
    EXPECT_STREQ(text, "prc,,process_id,process_name,image_name,cpu,");
    ASSERT_GT(cifsamp_build_request(-1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "fac,F1x,$name,abc,b,ab,/prc,,process_id,process_name,image_name,cpu,/");
    EXPECT_EQ(cifsamp_build_request(1, text, sizeof text), 0u); // nothing asked of lnk

    // The list's bound: a long item list is refused, not cut.
    cifsamp_reset_requests();
    std::string item(100, 'i');
    uint32_t last = 0;
    for (int i = 0; i < 200; i++) {
        std::string name = item + std::to_string(i);
        last = cifsample_add_to_sample_list("zeb", name.c_str());
        if (last == 0)
            break;
    }
    EXPECT_EQ(last, 0u);
    EXPECT_LT(cifsamp_build_request(0, text, sizeof text), CIF_SAMPLE_ITEMS_MAX + 32);
    cifsamp_reset_requests();
}

TEST(CifSample, SavedAnswersGiveTheirFields)
{
    cif_sample_hdr_t lists[CIF_SAMPLE_LISTS] = {};
    auto save = [&](const std::vector<std::string> &fields) {
        std::string data;
        for (const std::string &f : fields)
            data.append(f).push_back('\0');
        return cifsample_save_response(lists, data.data(), (uint32_t)data.size());
    };
    ASSERT_EQ(save({"zeb", "ignored-name", "up", "42"}), ZEB_STS_OK);
    ASSERT_EQ(save({"prc", "1234", "zebacp", "/bin/zeb", "7"}), ZEB_STS_OK);
    for (int i = 0; i < 40; i++) // past one growth step
        ASSERT_EQ(save({"fac", "F" + std::to_string(i), "x"}), ZEB_STS_OK);

    EXPECT_EQ(cifsamp_sample_count_in(lists, 0), 1u);
    EXPECT_EQ(cifsamp_sample_count_in(lists, 2), 40u);
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 0, 0, 0), "NODEA");
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 0, 0, 1), "up");
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 0, 0, 2), "42");
    EXPECT_EQ(cifsamp_get_sample_field_in(lists, "NODEA", 0, 0, 3), nullptr);
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 3, 0, 0), "1234");
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 3, 0, 1), "7");
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 2, 39, 0), "F39");
    EXPECT_EQ(cifsamp_get_sample_field_in(lists, "NODEA", 2, 40, 0), nullptr);

    // What a peer may send that is no answer: refused, nothing kept.
    EXPECT_TRUE(zeb_sts_failed(cifsample_save_response(lists, "nosuch\0x", 8)));
    EXPECT_TRUE(zeb_sts_failed(cifsample_save_response(lists, "fac-without-its-nul", 19)));
    EXPECT_TRUE(zeb_sts_failed(cifsample_save_response(lists, "", 0)));
    // An answer whose last value lacks its NUL still ends inside the copy.
    ASSERT_EQ(cifsample_save_response(lists, "lnk\0L1\0open", 11), ZEB_STS_OK);
    EXPECT_STREQ(cifsamp_get_sample_field_in(lists, "NODEA", 1, 0, 1), "open");

    cifsamp_clear_saved_samples(lists);
    EXPECT_EQ(cifsamp_sample_count_in(lists, 2), 0u);
    EXPECT_EQ(cifsamp_get_sample_field_in(lists, "NODEA", 2, 0, 0), nullptr);
}

} // namespace
