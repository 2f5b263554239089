// An application's own counters and commands end to end: the test
// application tools/zeb_test_ctr.c (linked against the shared library
// only) on a node with a real ACP.  Its counters are read here from the
// shared page files under the node's root, as any other process of the
// node reads them: made before and after the block was shared, they are
// there, and still there with their values after the ACP was restarted.
// Commands run through zeb_exec give the command's status, the command
// text reaches the command-line program as one argument that no shell
// reads, and the transaction-manager-bound opens are refused.
#include "acp_test.h"

#include "api/api_ctr.h"
#include "knl/knl_mem.h"
#include "rsc/rsc.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kFac = "FAC1";
constexpr size_t kPageSize = 11 * sizeof(rsc_prc_cntr_t);
// A shared-memory file holds the kernel layer's header, then the page.
constexpr size_t kFileSize = KNL_SHMEM_HDR_SIZE + kPageSize;

std::string ctr_binary() { return std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_ctr"; }

// Every file of a counter page file's size under dir.
void page_files(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            page_files(p, out);
        else if (S_ISREG(st.st_mode) && (size_t)st.st_size == kFileSize)
            out->push_back(p);
    }
    closedir(d);
}

// The counter block of process pid as a reader of the node sees it; false
// when no page holds one.
bool read_block(const std::string &root, pid_t pid, rsc_prc_cntr_t *blk)
{
    std::vector<std::string> files;
    page_files(root, &files);
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<char> file(kFileSize);
        if (!in.read(file.data(), (std::streamsize)file.size()))
            continue;
        const char *page = file.data() + KNL_SHMEM_HDR_SIZE;
        for (size_t i = 0; i < 11; i++) {
            std::memcpy(blk, page + i * sizeof(rsc_prc_cntr_t), sizeof *blk);
            if ((pid_t)blk->process_id == pid && blk->block_in_use)
                return true;
        }
    }
    return false;
}

class ApiCtrE2eTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> facility = {"--stop-on-term", "--facility", kFac, "--node", "ctra:B"};

    void make_node()
    {
        make_nodes({"ctra"});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    }
    pid_t app(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {ctr_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = node(0).start("ctr", argv);
        EXPECT_GT(p, 0);
        return p;
    }
    std::string text(pid_t p) { return node(0).output_of(p); }
    std::string everything(pid_t p)
    {
        return "--- application:\n" + text(p) + "--- ACP:\n" + (acps.empty() ? "" : out(0)) + node(0).log_text();
    }
    std::map<std::string, std::string> line(pid_t p, const std::string &what, size_t n = 0)
    {
        auto l = zeb_e2e_app_lines(text(p), "ZTK", what);
        return l.size() > n ? l[n] : std::map<std::string, std::string>{};
    }
    bool wait_line(pid_t p, const std::string &what, int ms = 60000)
    {
        return zeb_e2e_wait_until([&] { return !zeb_e2e_app_lines(text(p), "ZTK", what).empty(); }, ms);
    }
    int exit_code(pid_t p, int ms = 60000)
    {
        int st = 0;
        if (!node(0).wait_exit(p, ms, &st))
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

int32_t int_at(const rsc_prc_cntr_t &b, uint32_t slot) { return b.api_dyn_ints[slot]; }
uint32_t uint_at(const rsc_prc_cntr_t &b, uint32_t slot) { return b.api_dyn_uints[slot]; }
std::string text_at(const rsc_prc_cntr_t &b, uint32_t slot)
{
    const char *t = b.api_dyn_string + API_CTR_STRING_SIZE * slot;
    return std::string(t, strnlen(t, API_CTR_STRING_SIZE));
}

// A facility of three nodes (front end, router, back end) with a server
// of one partition on the back end, so that a client channel of the front
// end opens and its process gets a counter block in the shared page.
class ApiCtrFacilityE2eTest : public ApiCtrE2eTest {
protected:
    static constexpr size_t FE = 0, TR = 1, BE = 2;
    const std::vector<std::string> args = {"--relink", "--facility", kFac,     "--node", "ctfe:F",
                                           "--node",   "cttr:T",     "--node", "ctbe:B"};
    pid_t srv = -1;

    void form()
    {
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                             {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                             {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                             {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"}};
        make_nodes({"ctfe", "cttr", "ctbe"}, std::vector<zeb_e2e_env_t>(3, env), SIZE_MAX, true);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        acps.assign(3, -1);
        for (size_t i : {TR, FE, BE}) {
            start_acp(i, args);
            if (HasFatalFailure())
                return;
        }
        expect_line(TR, "event=ncf_ev_zeb_be_gain ctbe " + kFac + "\n", 60000);
        expect_line(FE, "event=ncf_ev_fe_zeb_gain cttr " + kFac + "\n", 60000);
        srv = node(BE).start("server", {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_server", "--facility", kFac,
                                        "--partition", "PRT1", "--seg", "u:4:0", "--low", "100", "--high", "199",
                                        "--timeout", "-1", "--stop-file", node(BE).root + "/out/stop"});
        ASSERT_GT(srv, 0);
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] { return !zeb_e2e_app_lines(node(BE).output_of(srv), "ZTS", "msg").empty(); }, 90000))
            << node(BE).output_of(srv) << out(BE);
    }
    pid_t app_fe(const std::vector<std::string> &a)
    {
        std::vector<std::string> argv = {ctr_binary()};
        argv.insert(argv.end(), a.begin(), a.end());
        pid_t p = node(FE).start("ctr", argv);
        EXPECT_GT(p, 0);
        return p;
    }
    std::string fe_text(pid_t p) { return node(FE).output_of(p); }
    std::string all(pid_t p)
    {
        std::string t = "--- application:\n" + fe_text(p);
        for (size_t k = 0; k < 3; k++)
            t += "--- " + node(k).name + " ACP:\n" + out(k);
        return t + node(FE).log_text();
    }
    std::map<std::string, std::string> fe_line(pid_t p, const std::string &what)
    {
        auto l = zeb_e2e_app_lines(fe_text(p), "ZTK", what);
        return l.empty() ? std::map<std::string, std::string>{} : l[0];
    }
    bool fe_wait(pid_t p, const std::string &what, int ms = 120000)
    {
        return zeb_e2e_wait_until([&] { return !zeb_e2e_app_lines(fe_text(p), "ZTK", what).empty(); }, ms);
    }
};

// Counters of each kind, made while the block is private and after it is
// shared, appear in the shared page; the 129th signed counter is refused;
// the ACP's restart moves the block into the new ACP's page with every
// value, and counting goes on there.
TEST_F(ApiCtrFacilityE2eTest, CountersAreSharedAndSurviveTheAcpsRestart)
{
    ASSERT_NO_FATAL_FAILURE(form());
    const std::string hold = node(FE).root + "/out/ctr_hold", end = node(FE).root + "/out/ctr_end";
    pid_t p = app_fe({"--facility", kFac, "--hold-file", hold, "--end-file", end});
    ASSERT_TRUE(fe_wait(p, "ready")) << all(p);
    auto priv = fe_line(p, "private");
    const std::string ok = zeb_e2e_hex(ZEB_STS_OK);
    EXPECT_EQ(priv["create"], ok + "," + ok + "," + ok) << all(p);
    auto shared = fe_line(p, "shared");
    EXPECT_EQ(shared["create"], ok) << all(p);
    EXPECT_EQ(shared["dup"], zeb_e2e_hex(ZEB_STS_CTREXISTS));
    EXPECT_EQ(shared["same"], "1");
    auto bulk = fe_line(p, "bulk");
    EXPECT_EQ(bulk["made"], "127") << all(p);
    EXPECT_EQ(bulk["sts"], zeb_e2e_hex(ZEB_STS_CTRINSFMEM));
    EXPECT_EQ(bulk["unsigned"], ok);

    rsc_prc_cntr_t blk;
    ASSERT_TRUE(read_block(node(FE).root, p, &blk)) << "no shared block of the application\n" << all(p);
    EXPECT_EQ(int_at(blk, 0), -5);
    EXPECT_EQ(uint_at(blk, 0), 7u);
    EXPECT_EQ(text_at(blk, 0), "ready");
    EXPECT_EQ(uint_at(blk, 1), 3u) << "made after the block was shared";
    EXPECT_EQ(blk.api_dyn_free_int, 0u);
    EXPECT_EQ(blk.api_dyn_free_uint, 125u);
    EXPECT_EQ(blk.api_dyn_free_string, 63u);
    EXPECT_EQ(blk.zeb_create_counter_fail, 1u);

    ASSERT_TRUE(node(FE).stop(acps[FE], 10000)) << out(FE);
    ASSERT_NO_FATAL_FAILURE(start_acp(FE, args));
    std::ofstream(hold) << "go\n";
    ASSERT_TRUE(fe_wait(p, "ready2")) << all(p);
    auto re = fe_line(p, "reopen");
    EXPECT_EQ(re["sts"], ok) << all(p);
    EXPECT_EQ(re["orders"], "-4");
    EXPECT_EQ(re["state"], "ready");
    rsc_prc_cntr_t after;
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return read_block(node(FE).root, p, &after); }, 30000))
        << "no shared block after the restart\n"
        << all(p);
    EXPECT_EQ(int_at(after, 0), -4);
    EXPECT_EQ(uint_at(after, 0), 7u);
    EXPECT_EQ(uint_at(after, 1), 3u);
    EXPECT_EQ(text_at(after, 0), "ready");
    EXPECT_EQ(after.api_dyn_free_uint, 125u);
    std::ofstream(end) << "go\n";
    int st = 0;
    ASSERT_TRUE(node(FE).wait_exit(p, 60000, &st)) << all(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << all(p);
    std::ofstream(node(BE).root + "/out/stop") << "stop\n";
}

// zeb_exec: the status is the command's, a failing command gives its
// failure, and the text is one argument: shell syntax in it is never run,
// and words that would make the program a port daemon do not.
TEST_F(ApiCtrE2eTest, ExecGivesTheCommandsStatusAndNoShellReadsIt)
{
    ASSERT_NO_FATAL_FAILURE(make_node());
    const std::string marker = node(0).root + "/out/shell_ran";
    const std::vector<std::string> cmds = {
        "EXIT",
        "no_such_verb",
        "0x1;touch " + marker,
        "$(touch " + marker + ")",
        "`touch " + marker + "` | touch " + marker + " > " + marker,
        "zebd",
        std::string(2100, '1'),
    };
    std::vector<std::string> args;
    for (const std::string &c : cmds) {
        args.push_back("--exec");
        args.push_back(c);
    }
    pid_t p = app(args);
    ASSERT_TRUE(wait_line(p, "done", 120000)) << everything(p);
    auto sts = [&](size_t n) { return line(p, "exec", n)["sts"]; };
    EXPECT_EQ(sts(0), zeb_e2e_hex(ZEB_STS_OK)) << everything(p);
    // a parse error is the command's status, in its fatal form ("$(" is the
    // start of several obsolete "$" verbs)
    for (size_t n = 1; n <= 5; n++) {
        zeb_status_t want = n == 3 ? ZEB_STS_ABVERB : ZEB_STS_IVVERB;
        EXPECT_EQ(sts(n), zeb_e2e_hex(ZEB_STS_FATAL(want))) << cmds[n] << "\n" << everything(p);
    }
    EXPECT_EQ(sts(6), zeb_e2e_hex(ZEB_STS_FATAL(ZEB_STS_CMDTOOLON))) << everything(p);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a shell ran the command text";
    EXPECT_EQ(exit_code(p), 0) << everything(p);
}

// XA-managed and other-manager server channels are refused, not opened.
TEST_F(ApiCtrE2eTest, TransactionManagerBoundOpensAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(make_node());
    pid_t p = app({"--facility", kFac, "--tm-opens"});
    ASSERT_TRUE(wait_line(p, "tm-opens")) << everything(p);
    auto l = line(p, "tm-opens");
    EXPECT_EQ(l["xa"], zeb_e2e_hex(ZEB_STS_FUNCNOTSUP)) << everything(p);
    EXPECT_EQ(l["kolvane"], zeb_e2e_hex(ZEB_STS_FUNCNOTSUP));
    EXPECT_EQ(l["chans"], "0,0");
    EXPECT_EQ(exit_code(p), 0) << everything(p);
}

} // namespace
