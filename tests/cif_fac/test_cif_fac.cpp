// Node-list files of the facility commands, in this process acting as the
// ACP with a current request: what a file may hold, and the files that are
// refused without their content being shown.  Front-end templates need no
// name resolution, so the files are read and checked here without a node
// network; the facilities themselves are tested end to end
// (tests/e2e/test_cif_fac_e2e.cpp).
#include "tests/common/node_root.h"

#include "cif/cdu.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class CifFacFiles : public ::testing::Test {
protected:
    zeb_test_node_root_t root;
    std::string dir;
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;

    static void collect(const char *line, void *ctx)
    {
        static_cast<CifFacFiles *>(ctx)->lines.emplace_back(line);
    }
    void SetUp() override
    {
        ASSERT_TRUE(root.make("cif_fac"));
        dir = root.path + "/";
        ASSERT_TRUE(zeb_sts_ok(err_first_call()));
        ASSERT_TRUE(zeb_sts_ok(zeb_first_call()));
        ASSERT_TRUE(zeb_sts_ok(cdu_first_call()));
        env_set_process_role(env_role_acp);
        configure_output(1024, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
    }
    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        env_set_process_role(env_role_application);
        root.remove();
    }
    // Runs the command; its status, and its lines in *text.
    zeb_status_t run(const std::string &command, std::string *text)
    {
        lines.clear();
        status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(command.c_str());
        text->clear();
        for (const std::string &l : lines)
            *text += l;
        return status;
    }
    void write(const std::string &name, const std::string &content)
    {
        std::ofstream f(dir + name, std::ios::binary);
        f << content;
    }
};

TEST_F(CifFacFiles, ReadsCommentsListsQuotesAndNestedFiles)
{
    // Three templates over two files, a comment line, an empty line,
    // comments after "!" and "#", quotes; t1* named again in the same role
    // is the duplicate that stops the command, so all were entered.
    write("inner.lst", "\"t3*\"  # the third\n");
    write("outer.lst", "# front ends\n\n  t1*, t2* ! two\n@" + dir + "inner.lst\r\nt1*\n");
    std::string text;
    EXPECT_EQ(run("CREATE FACILITY F /FRONTEND=\"@" + dir + "outer.lst\"", &text), ZEB_STS_DUPNODNAM) << text;
    EXPECT_NE(text.find("duplicate node name, t1*"), std::string::npos) << text;
    // A template is for front ends only.
    EXPECT_EQ(run("CREATE FACILITY F /ROUTER=\"@" + dir + "inner.lst\"", &text), ZEB_STS_TEMPLATE_NOT_FE) << text;
    EXPECT_NE(text.find("template link t3* valid for frontends only"), std::string::npos) << text;
}

struct file_case_t {
    const char *what;
    std::string content; // written as the file, unless `make` makes it
    int make;            // 0 a file, 1 a symbolic link to a good file, 2 a directory, 3 a FIFO, 4 nothing
    zeb_status_t sts;
    const char *says;
};

TEST_F(CifFacFiles, RefusesWhatIsNoNodeListWithoutShowingIt)
{
    std::string many;
    for (int n = 0; n < 300; n++)
        many += "tmpl" + std::to_string(n) + "*\n";
    const std::vector<file_case_t> cases = {
        {"binary", "t1*\nsecret\x01\x02s3cr3tpw\n", 0, ZEB_STS_ERRACCFIL, ", line 2: not text"},
        {"latin1", "t1*\nsecr\xe9t\n", 0, ZEB_STS_ERRACCFIL, ", line 2: not text"},
        {"nul", std::string("t1*\nsecret\0x\n", 12), 0, ZEB_STS_ERRACCFIL, ", line 2: not text"},
        {"long", std::string(2048, 'a') + "\n", 0, ZEB_STS_ERRACCFIL, ", line 1: line longer than 2047"},
        {"text", "t1*\nroot:x:0:0:hidden/bin/sh\n", 0, ZEB_STS_ERRACCFIL, ", line 2: not a node name"},
        {"big", std::string(1024 * 1024 + 1, '#'), 0, ZEB_STS_ERRACCFIL, ": larger than 1048576 bytes"},
        {"many", many, 0, ZEB_STS_TOOMANYTRBE, "A facility definition holds at most 256 nodes"},
        {"link", "", 1, ZEB_STS_ERROPEFIL, "error opening file"},
        {"dir", "", 2, ZEB_STS_ERRACCFIL, ": not a regular file"},
        {"fifo", "", 3, ZEB_STS_ERRACCFIL, ": not a regular file"},
        {"missing", "", 4, ZEB_STS_ERROPEFIL, "error opening file"},
    };
    write("good.lst", "t9*\n");
    for (const file_case_t &c : cases) {
        const std::string path = dir + c.what + ".lst";
        switch (c.make) {
        case 0:
            write(std::string(c.what) + ".lst", c.content);
            break;
        case 1:
            ASSERT_EQ(symlink((dir + "good.lst").c_str(), path.c_str()), 0);
            break;
        case 2:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case 3:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        default:
            break;
        }
        std::string text;
        EXPECT_EQ(run("CREATE FACILITY F /FRONTEND=\"@" + path + "\"", &text), c.sts) << c.what << "\n" << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.what << "\n" << text;
        for (const char *secret : {"secret", "s3cr3tpw", "root:x", "hidden", "secr"})
            EXPECT_EQ(text.find(secret), std::string::npos) << c.what << "\n" << text;
    }
}

TEST_F(CifFacFiles, AFileThatNamesItselfEndsAtTheDepthBound)
{
    write("self.lst", "t1*, @" + dir + "self.lst\n");
    std::string text;
    EXPECT_EQ(run("CREATE FACILITY F /FRONTEND=\"@" + dir + "self.lst\"", &text), ZEB_STS_DUPNODNAM) << text;
    // Entering t1* a second time stops the command first; without it the
    // nesting is what stops.
    write("self2.lst", "@" + dir + "self2.lst\n");
    EXPECT_EQ(run("CREATE FACILITY F /FRONTEND=\"@" + dir + "self2.lst\"", &text), ZEB_STS_ERRACCFIL) << text;
    EXPECT_NE(text.find("node-list files nested deeper than 8"), std::string::npos) << text;
}

} // namespace
