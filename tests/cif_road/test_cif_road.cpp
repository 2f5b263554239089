// The server side of the command road with real processes: a command
// server started as the command-line program starts one ("zeb become
// comserv /pid=0") in a fresh node root, and a node's ACP ("zeb become
// acp"), driven by a peer that talks the local message protocol by hand
// (road_peer.h), so that requests can be forged, cut, flooded and dropped
// mid-command.
#include "road_peer.h"

#include "tests/common/child_main.h"
#include "tests/common/free_port.h"

#include "knl/knl.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "tests/common/testnode.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

// The node's set-up that START ZEB's creation of the ACP will make: the
// operator log at <root>/log/operator.log and the ACP's memory reserve and
// partition count.  Run with the node's environment.
ZEB_TEST_CHILD(RoadSetupNode)
{
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    const char *bad = nullptr;
    zeb_status_t s = err_set_log_files(0, 0, 0, "operator.log", nullptr, nullptr, nullptr, &bad);
    EXPECT_TRUE(zeb_sts_ok(s));
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "resmemsize", "10")));
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "partition", "256")));
    env_run_last_calls();
    knl_glo_unlock();
}

// The group's published build made another one's, as a command-line
// program of an older build would have left it.
ZEB_TEST_CHILD(RoadOtherBuild)
{
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "zeb_image_date_time", "Jan  1 1999 00:00:00")));
    env_run_last_calls();
    knl_glo_unlock();
}

// Publishes the pid in ROAD_CSV_PID as this user's command server, as a
// command server publishes itself, so that the ACP takes that process's
// requests.
ZEB_TEST_CHILD(RoadPublishCsv)
{
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    const char *pid = std::getenv("ROAD_CSV_PID");
    ASSERT_NE(pid, nullptr);
    EXPECT_TRUE(zeb_sts_ok(knl_register_pid("csv_pid", env_prm_scope_user, (knl_pid_t)std::atoi(pid))));
    env_run_last_calls();
    knl_glo_unlock();
}

// Publishes the pid in ROAD_ACP_PID as the node's ACP, with that pid as
// its local message handle, as an ACP publishes itself.
ZEB_TEST_CHILD(RoadPublishAcp)
{
    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    const char *pid = std::getenv("ROAD_ACP_PID");
    ASSERT_NE(pid, nullptr);
    EXPECT_TRUE(zeb_sts_ok(knl_register_pid("acp_pid", env_prm_scope_group, (knl_pid_t)std::atoi(pid))));
    EXPECT_TRUE(zeb_sts_ok(env_prm_set_parameter(env_prm_scope_group, "acp_ipchdl", pid)));
    env_run_last_calls();
    knl_glo_unlock();
}

namespace {

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

std::string zeb_binary()
{
    return std::string(ZEB_TEST_BINARY_DIR) + "/zeb";
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct road_node_t : ::testing::Test {
    std::string root;
    std::vector<pid_t> procs;
    std::vector<std::pair<std::string, std::string>> env;
    uint16_t port = 0;

    void SetUp() override
    {
        root = zeb_testnode_make_root("road");
        ASSERT_FALSE(root.empty());
        port = zeb_test_free_port();
        std::string out = root + "/out/setup.txt";
        pid_t p = zeb_testnode_spawn({std::string(ZEB_TEST_BINARY_DIR) + "/tests/test_cif_road",
                                      zeb_test_child_arg("RoadSetupNode")},
                                     environment(), out, -1);
        ASSERT_GT(p, 0);
        int st = -1;
        ASSERT_TRUE(zeb_testnode_reap(p, true, &st));
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_text(out);
    }

    void TearDown() override
    {
        for (pid_t p : procs) {
            ::kill(p, SIGKILL);
            int st = 0;
            (void)zeb_testnode_reap(p, true, &st);
        }
        // The operator log must hold no fatal line and the sanitizer
        // nothing at all.
        std::string log = file_text(root + "/log/operator.log");
        EXPECT_EQ(log.find("-F-"), std::string::npos) << log;
        EXPECT_EQ(log.find("ZEB exception"), std::string::npos) << log;
        if (std::filesystem::exists(root + "/sanitizer"))
            for (const auto &e : std::filesystem::directory_iterator(root + "/sanitizer"))
                ADD_FAILURE() << "sanitizer report " << e.path() << ":\n" << file_text(e.path());
        if (std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
            std::filesystem::remove_all(root);
    }

    std::vector<std::string> environment() const
    {
        std::vector<std::string> envp;
        std::string asan, ubsan;
        for (char **e = environ; *e != nullptr; e++) {
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
                asan = *e + 13;
            else if (std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0)
                ubsan = *e + 14;
            else if (std::strncmp(*e, "ZEB", 3) != 0 && std::strncmp(*e, "GTEST_", 6) != 0 &&
                     std::strncmp(*e, "CSV_", 4) != 0)
                envp.emplace_back(*e);
        }
        envp.push_back("ZEB_DIRECTORY=" + root);
        envp.push_back("ZEB_NET_PORT=" + std::to_string(port));
        envp.push_back("ZEB_NO_ZEBD=1");
        envp.push_back("ZEB_LOG_BUFFER_DISABLE=1");
        envp.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "log_path=" + root + "/sanitizer/asan");
        envp.push_back("UBSAN_OPTIONS=" + ubsan + (ubsan.empty() ? "" : ":") + "print_stacktrace=1:log_path=" +
                       root + "/sanitizer/ubsan");
        for (const auto &kv : env)
            envp.push_back(kv.first + "=" + kv.second);
        return envp;
    }

    // "zeb become WHAT /pid=0", once its listener takes connections.
    pid_t become(const std::string &what)
    {
        static int n = 0;
        std::string out = root + "/out/" + what + std::to_string(n++) + ".txt";
        pid_t pid = zeb_testnode_spawn({zeb_binary(), "become", what, "/pid=0"}, environment(), out, -1);
        EXPECT_GT(pid, 0);
        if (pid <= 0)
            return -1;
        procs.push_back(pid);
        std::string sock = root + "/" KNL_IPC_RUN_DIR "/" KNL_IPC_SOCK_PREFIX + std::to_string(pid);
        bool up = wait_until([&] { return std::filesystem::exists(sock) || !running(pid); }, 60000);
        EXPECT_TRUE(up && running(pid)) << what << " did not start: " << file_text(out);
        return pid;
    }

    // The node's ACP and a command server, and a requester's link to the
    // server.
    void acp_and_server(pid_t *acp, pid_t *csv, road_peer_t *peer)
    {
        *acp = become("acp");
        ASSERT_GT(*acp, 0);
        *csv = become("comserv");
        ASSERT_GT(*csv, 0);
        ASSERT_TRUE(peer->connect_to(root, *csv));
    }

    bool running(pid_t pid)
    {
        int st = 0;
        return !zeb_testnode_reap(pid, false, &st);
    }

    bool exits_within(pid_t pid, int timeout_ms)
    {
        return wait_until([&] { return !running(pid); }, timeout_ms);
    }
};

using CifRoad = road_node_t;

// One request on a fresh link: the text responses and the final status.
struct answer_t {
    bool got = false;
    std::string text;
    zeb_status_t status = 0;
};

answer_t ask(road_peer_t &peer, const cif_cmd_req_t &r)
{
    answer_t a;
    if (!peer.send(r))
        return a;
    a.got = peer.until_final(&a.text, &a.status);
    return a;
}

TEST_F(CifRoad, DoCommandRunsAnArgumentVectorAndAnswersWithItsOutput)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));

    // No shell: ";", "$(...)" and "*" reach the program as they are.
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo one; $(id) *\""));
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.text, "one; $(id) *\n");
    EXPECT_TRUE(zeb_sts_ok(a.status)) << std::hex << a.status;

    // A program that needs the search path, or a shell line, is refused.
    static const char *const refused[] = {"DO_COMMAND echo hi", "DO_COMMAND \"./x\"", "DO_COMMAND \"\""};
    for (const char *cmd : refused) {
        answer_t r = ask(peer, peer.request(cif_req_srv_cmd, cmd));
        ASSERT_TRUE(r.got) << cmd;
        EXPECT_TRUE(zeb_sts_failed(r.status)) << cmd;
        EXPECT_NE(r.text.find("absolute path"), std::string::npos) << cmd << ": " << r.text;
    }

    // The command runs in the requester's directory; one that cannot be
    // entered is reported and the command does not run.
    std::string dir = root + "/work";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    answer_t here = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/pwd\"", dir));
    ASSERT_TRUE(here.got);
    EXPECT_EQ(here.text, std::filesystem::canonical(dir).string() + "\n");
    answer_t gone = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/pwd\"", root + "/nosuch"));
    ASSERT_TRUE(gone.got);
    EXPECT_TRUE(zeb_sts_failed(gone.status));
    EXPECT_NE(gone.text.find("did not run"), std::string::npos) << gone.text;
    EXPECT_EQ(gone.text.find(root + "\n"), std::string::npos) << gone.text;

    // A requester in the server's own directory, then another, then the
    // first again: each command runs where its requester stands, and the
    // server is back in its own directory after each.
    std::string proc_cwd = "/proc/" + std::to_string(csv) + "/cwd";
    std::string home = std::filesystem::read_symlink(proc_cwd).string();
    for (const std::string &where : {home, std::filesystem::canonical(dir).string(), home}) {
        answer_t at = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/pwd\"", where));
        ASSERT_TRUE(at.got) << where;
        EXPECT_EQ(at.text, where + "\n");
        EXPECT_EQ(std::filesystem::read_symlink(proc_cwd).string(), home) << "after a command from " << where;
    }
    EXPECT_TRUE(running(csv));
}

// A server of another build than the group's command-line programs does
// not start: the message names both builds and the process ends with 1.
// Once a command-line program of this build ran, the same server starts.
TEST_F(CifRoad, AServerOfAnotherBuildThanTheGroupRefusesToStart)
{
    std::string out = root + "/out/other.txt";
    pid_t p = zeb_testnode_spawn({std::string(ZEB_TEST_BINARY_DIR) + "/tests/test_cif_road",
                                  zeb_test_child_arg("RoadOtherBuild")},
                                 environment(), out, -1);
    ASSERT_GT(p, 0);
    int st = -1;
    ASSERT_TRUE(zeb_testnode_reap(p, true, &st));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_text(out);

    for (const char *what : {"comserv", "acp"}) {
        SCOPED_TRACE(what);
        std::string text = root + "/out/wrong_" + what + ".txt";
        pid_t srv = zeb_testnode_spawn({zeb_binary(), "become", what, "/pid=0"}, environment(), text, -1);
        ASSERT_GT(srv, 0);
        procs.push_back(srv);
        st = -1;
        ASSERT_TRUE(wait_until([&] { return zeb_testnode_reap(srv, false, &st); }, 60000)) << file_text(text);
        procs.pop_back();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << ": " << file_text(text);
        std::string said = file_text(text);
        EXPECT_NE(said.find(std::string("(") + (what[0] == 'c' ? "CSV" : "ACP") +
                            ") A wrong image was fired up ! ZEB is : Jan  1 1999 00:00:00  and I am : "),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("check_image"), std::string::npos) << said;
        // it never took connections
        EXPECT_FALSE(std::filesystem::exists(root + "/" KNL_IPC_RUN_DIR "/" KNL_IPC_SOCK_PREFIX + std::to_string(srv)));
    }

    // A command-line program publishes its build: the server starts now.
    std::string cli = root + "/out/cli.txt";
    pid_t z = zeb_testnode_spawn({zeb_binary(), "EXIT"}, environment(), cli, -1);
    ASSERT_GT(z, 0);
    ASSERT_TRUE(zeb_testnode_reap(z, true, &st));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_text(cli);
    EXPECT_GT(become("comserv"), 0);
}

TEST_F(CifRoad, RequestCodesWithoutAnAcp)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    struct row_t {
        uint32_t code;
        const char *command;
        const char *text; // a piece of the output
        bool failed;
    };
    static const row_t rows[] = {
        {cif_req_acp_cmd, "SHOW NODE", "ZEB not running", true},
        // sample parts that name no information class
        {cif_req_sample, "x", "information class does not exist", true},
        {cif_req_sample_multi, "a/b/", "information class does not exist", true},
        {7, "anything", "", false}, // an unknown code: a final reply, success
        {cif_req_srv_cmd, "START PERFORMANCE_COUNTER_HOST", "Windows", true},
        {cif_req_srv_cmd, "STOP PERFORMANCE_COUNTER_HOST", "", false},
    };
    for (const row_t &r : rows) {
        answer_t a = ask(peer, peer.request(r.code, r.command));
        ASSERT_TRUE(a.got) << r.command;
        EXPECT_EQ(zeb_sts_failed(a.status) != 0, r.failed) << r.command << std::hex << " " << a.status;
        EXPECT_NE(a.text.find(r.text), std::string::npos) << r.command << ": " << a.text;
    }
    // A request whose header version is another is still run.
    cif_cmd_req_t old = peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo old\"");
    old.header.version = CIF_HDR_VERSION_OLD;
    answer_t a = ask(peer, old);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.text, "old\n");
}

TEST_F(CifRoad, ForgedIdentitiesAndBrokenRecordsAreRefusedAndTheServerGoesOn)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));

    // Claims that the link contradicts: answered on the link, refused.
    struct forged_t {
        const char *what;
        void (*forge)(cif_cmd_req_t *);
    };
    static const forged_t forged[] = {
        {"another pid", [](cif_cmd_req_t *r) { r->header.rq_pid += 1; }},
        {"another session", [](cif_cmd_req_t *r) { r->header.term_id = 1; }},
        {"another reply handle", [](cif_cmd_req_t *r) { r->header.rq_ipchdl = 1; }},
        {"an endless directory", [](cif_cmd_req_t *r) { std::memset(r->default_dir, 'd', sizeof r->default_dir); }},
        {"an endless node name", [](cif_cmd_req_t *r) { std::memset(r->header.rq_node_name, 'n', 80); }},
    };
    for (const forged_t &f : forged) {
        cif_cmd_req_t r = peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo forged\"");
        f.forge(&r);
        answer_t a = ask(peer, r);
        ASSERT_TRUE(a.got) << f.what;
        EXPECT_TRUE(zeb_sts_failed(a.status)) << f.what;
        EXPECT_NE(a.text.find("refused"), std::string::npos) << f.what << ": " << a.text;
        EXPECT_EQ(a.text.find("forged\n"), std::string::npos) << f.what;
    }

    // A whole record without a NUL in its command.
    cif_cmd_req_t endless = peer.request(cif_req_srv_cmd, "");
    std::memset(endless.command, 'x', sizeof endless.command);
    ASSERT_TRUE(peer.send_raw(CIF_EVT_COMMAND, &endless, sizeof endless));
    std::string text;
    zeb_status_t sts = 0;
    ASSERT_TRUE(peer.until_final(&text, &sts));
    EXPECT_TRUE(zeb_sts_failed(sts));
    EXPECT_NE(text.find("no end"), std::string::npos) << text;

    // The same link still serves an honest request.
    answer_t ok = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo honest\""));
    ASSERT_TRUE(ok.got);
    EXPECT_EQ(ok.text, "honest\n");

    // Records shorter than the fixed part, or longer than a record: the
    // link is cut, the server serves the next one.
    static const uint32_t bad_lengths[] = {1, 184, CIF_REQ_FIXED_SIZE, sizeof(cif_cmd_req_t) + 1};
    for (uint32_t len : bad_lengths) {
        road_peer_t bad;
        ASSERT_TRUE(bad.connect_to(root, csv));
        std::vector<char> body(len, 'b');
        ASSERT_TRUE(bad.send_raw(CIF_EVT_COMMAND, body.data(), len));
        EXPECT_TRUE(bad.closed_by_peer()) << len;
    }
    ASSERT_TRUE(peer.connect_to(root, csv));
    answer_t after = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo after\""));
    ASSERT_TRUE(after.got);
    EXPECT_EQ(after.text, "after\n");
    EXPECT_TRUE(running(csv));
}

TEST_F(CifRoad, AFloodIsCappedPerRequesterAndEveryRequestGetsOneFinalReply)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    // Each request waits for its child, so they pile up in the queue.
    constexpr int n = 40;
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(peer.send(peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/sleep 5\"")));
    int accepted = 0, refused = 0;
    for (int i = 0; i < n; i++) {
        std::string text;
        zeb_status_t sts = 0;
        ASSERT_TRUE(peer.until_final(&text, &sts)) << i;
        if (zeb_sts_ok(sts))
            accepted++;
        else if (text.find("too many requests") != std::string::npos)
            refused++;
        else
            ADD_FAILURE() << text;
    }
    EXPECT_EQ(accepted + refused, n);
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, n - 1);
    EXPECT_GE(refused, n - (int)CIF_QUEUE_PER_REQUESTER);
    // Once the children ended, the same requester is served again.
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo again\""));
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.text, "again\n");
}

TEST_F(CifRoad, ARequesterThatLeavesMidCommandCostsNothing)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    {
        road_peer_t leaving;
        ASSERT_TRUE(leaving.connect_to(root, csv));
        ASSERT_TRUE(leaving.send(leaving.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/sh -c \"\"sleep 2; echo late\"\"\"")));
        ASSERT_TRUE(leaving.send(leaving.request(cif_req_acp_cmd, "SHOW NODE")));
    }
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo still\""));
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.text, "still\n");
    // The left request's child ends and writes to nobody.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    answer_t b = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo later\""));
    ASSERT_TRUE(b.got);
    EXPECT_EQ(b.text, "later\n");
    EXPECT_TRUE(running(csv));
}

// A requester that stops reading while its command writes much costs the
// server one bounded wait, not its service to others.
TEST_F(CifRoad, ARequesterThatDoesNotReadDoesNotStopTheServer)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t silent = fork();
    ASSERT_GE(silent, 0);
    if (silent == 0) {
        road_peer_t peer;
        bool ok = peer.connect_to(root, csv) &&
                  peer.send(peer.request(cif_req_srv_cmd,
                                         "DO_COMMAND \"/bin/sh -c \"\"yes | head -c 1000000\"\"\""));
        (void)!write(ready[1], ok ? "1" : "0", 1);
        for (;;)
            pause();
    }
    ::close(ready[1]);
    char c = '0';
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    std::this_thread::sleep_for(std::chrono::seconds(1));
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo served\""));
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.text, "served\n");
    ::kill(silent, SIGKILL);
    int st = 0;
    (void)waitpid(silent, &st, 0);
    answer_t b = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo after\""));
    ASSERT_TRUE(b.got);
    EXPECT_EQ(b.text, "after\n");
    EXPECT_TRUE(running(csv));
}

TEST_F(CifRoad, TheServerEndsWhenIdleAndOnADisconnect)
{
    // 5 seconds is raised to 10; a running command holds the server.
    env.push_back({"CSV_TIMEOUT", "5"});
    pid_t idle = become("comserv");
    ASSERT_GT(idle, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, idle));
    ASSERT_TRUE(peer.send(peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/sleep 14\"")));
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_TRUE(running(idle)) << "ended while a command ran";
    std::string text;
    zeb_status_t sts = 0;
    ASSERT_TRUE(peer.until_final(&text, &sts));
    EXPECT_TRUE(exits_within(idle, 120000));
    int st = 0;
    (void)zeb_testnode_reap(idle, true, &st);

    // A disconnect ends every queued request and the server.
    env.clear();
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    ASSERT_TRUE(peer.connect_to(root, csv));
    ASSERT_TRUE(peer.send(peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/sleep 30\"")));
    // The sleeper is queued once a later command has run.
    answer_t echo = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo x\""));
    ASSERT_TRUE(echo.got);
    EXPECT_EQ(echo.text, "x\n");
    ASSERT_TRUE(peer.send(peer.request(cif_req_aurevoir, "-")));
    for (const char *who : {"the sleeper", "the disconnect"}) {
        ASSERT_TRUE(peer.until_final(&text, &sts)) << who;
        EXPECT_NE(text.find("isconnected on node"), std::string::npos) << who << ": " << text;
        EXPECT_NE(text.find("[final]command server has disconnected"), std::string::npos) << who << ": " << text;
    }
    EXPECT_TRUE(exits_within(csv, 60000));
}

TEST_F(CifRoad, AnAcpCommandTravelsThroughTheCommandServerAndBack)
{
    pid_t acp = -1, csv = -1;
    road_peer_t peer;
    ASSERT_NO_FATAL_FAILURE(acp_and_server(&acp, &csv, &peer));
    // DISCONNECT LINK runs in the ACP: a link to no node gets its answer
    // from there (how the name fails, the resolver's or the node table's
    // message, does not matter here).
    cif_cmd_rsp_t head;
    std::string text;
    zeb_status_t sts = 0;
    // The ACP publishes itself once its start-up is done.
    cif_cmd_req_t r;
    ASSERT_TRUE(wait_until(
        [&] {
            r = peer.request(cif_req_acp_cmd, "DISCONNECT LINK NOSUCHNODE9");
            return peer.send(r) && peer.until_final(&text, &sts, &head) &&
                   text.find("ZEB not running") == std::string::npos;
        },
        60000))
        << text;
    EXPECT_NE(text.find("NOSUCHNODE9"), std::string::npos) << text;
    EXPECT_TRUE(zeb_sts_failed(sts)) << text;
    // The responses reach the requester with its own handle and id.
    EXPECT_EQ(head.header.rq_ipchdl, (uint32_t)getpid());
    EXPECT_EQ(head.header.request_id[1], r.header.request_id[1]);

    // The ACP takes commands from command servers only.
    road_peer_t direct;
    ASSERT_TRUE(direct.connect_to(root, acp));
    ASSERT_TRUE(direct.send_raw(CIF_EVT_COMMAND, &r, cif_req_msg_len(&r)));
    road_rsp_t rsp;
    bool refused = false;
    while (direct.next(&rsp, 30000)) {
        if (rsp.text.find("command servers only") != std::string::npos)
            refused = true;
        if (rsp.head.reply_code == cif_rsp_final)
            break;
    }
    EXPECT_TRUE(refused);

    // The ACP gone: a command for it says so at once.
    ::kill(acp, SIGKILL);
    ASSERT_TRUE(exits_within(acp, 30000));
    answer_t a = ask(peer, peer.request(cif_req_acp_cmd, "SHOW NODE"));
    ASSERT_TRUE(a.got);
    EXPECT_TRUE(zeb_sts_failed(a.status));
    EXPECT_TRUE(a.text.find("ZEB not running") != std::string::npos ||
                a.text.find("No ZEBACP process available") != std::string::npos)
        << a.text;
    EXPECT_TRUE(running(csv));
}

// The command server writes a request to the ACP at once and takes a
// refused write as the ACP's end: an ACP killed while the server was held
// still (its request already waiting, the hang-up not yet seen by the
// server's loop) gives that request "ZEB not running" at once, not a wait
// on a dead link; the next ACP of the node is reached on a new link.
TEST_F(CifRoad, AnAcpThatEndedBeforeTheServerLookedIsSeenGoneAtTheWrite)
{
    pid_t acp = -1, csv = -1;
    road_peer_t peer;
    ASSERT_NO_FATAL_FAILURE(acp_and_server(&acp, &csv, &peer));
    auto answered_by_acp = [&](answer_t *a) {
        *a = ask(peer, peer.request(cif_req_acp_cmd, "DISCONNECT LINK NOSUCHNODE9"));
        return a->got && a->text.find("ZEB not running") == std::string::npos;
    };
    answer_t a;
    // Twice, so that the server knows its link to the ACP as a live one.
    ASSERT_TRUE(wait_until([&] { return answered_by_acp(&a); }, 60000)) << a.text;
    ASSERT_TRUE(answered_by_acp(&a)) << a.text;

    ASSERT_EQ(::kill(csv, SIGSTOP), 0);
    ASSERT_TRUE(peer.send(peer.request(cif_req_acp_cmd, "SHOW NODE")));
    ASSERT_EQ(::kill(acp, SIGKILL), 0);
    ASSERT_TRUE(exits_within(acp, 30000));
    ASSERT_EQ(::kill(csv, SIGCONT), 0);
    std::string text;
    zeb_status_t sts = 0;
    ASSERT_TRUE(peer.until_final(&text, &sts));
    EXPECT_TRUE(zeb_sts_failed(sts)) << text;
    EXPECT_NE(text.find("ZEB not running"), std::string::npos) << text;
    EXPECT_TRUE(running(csv));

    pid_t again = become("acp");
    ASSERT_GT(again, 0);
    EXPECT_TRUE(wait_until([&] { return answered_by_acp(&a); }, 60000)) << a.text;
    EXPECT_NE(a.text.find("NOSUCHNODE9"), std::string::npos) << a.text;
    EXPECT_TRUE(running(csv));
}

// Runs the requests as the user nobody (group nogroup, which the node's
// group lets in) on a fresh link to the server csv: one "command=ok|failed
// text" part per request.
std::vector<std::string> ask_as_nobody(const std::string &root, pid_t csv,
                                       const std::vector<std::pair<uint32_t, std::string>> &asks)
{
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    int fds[2];
    if (pipe(fds) != 0)
        return {"pipe failed"};
    pid_t child = fork();
    if (child < 0)
        return {"fork failed"};
    if (child == 0) {
        ::close(fds[0]);
        std::string report;
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) {
            report = "setuid failed";
        } else {
            road_peer_t peer;
            if (!peer.connect_to(root, csv)) {
                report = "no connection";
            } else {
                for (const auto &[code, cmd] : asks) {
                    answer_t a = ask(peer, peer.request(code, cmd.c_str()));
                    report += cmd + "=" + (a.got ? "" : "none ") + (zeb_sts_failed(a.status) ? "failed " : "ok ") +
                              a.text + "|";
                }
            }
        }
        (void)!write(fds[1], report.data(), report.size());
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, (size_t)n);
    ::close(fds[0]);
    int st = 0;
    (void)waitpid(child, &st, 0);
    std::vector<std::string> parts;
    std::stringstream in(report);
    std::string part;
    while (std::getline(in, part, '|'))
        parts.push_back(part);
    return parts;
}

// A local user of the node's group who is no operator: every request
// that runs something is refused, whatever the request claims, and the
// server is not the user's to end.
TEST_F(CifRoad, AUserOutsideTheOperatorGroupIsRefused)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The node's group lets the user in (the run directory follows the root).
    ASSERT_EQ(chown(root.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(root.c_str(), 0770), 0);
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    std::vector<std::string> parts = ask_as_nobody(root, csv,
                                                   {{cif_req_srv_cmd, "DO_COMMAND \"/bin/echo ran\""},
                                                    {cif_req_acp_cmd, "SHOW NODE"},
                                                    {cif_req_sample, "x"},
                                                    {cif_req_aurevoir, "+"}});
    ASSERT_EQ(parts.size(), 4u);
    for (const std::string &part : parts) {
        EXPECT_NE(part.find("failed"), std::string::npos) << part;
        EXPECT_NE(part.find("nsufficient privileges"), std::string::npos) << part;
        EXPECT_EQ(part.find("ran\n"), std::string::npos) << part;
    }
    EXPECT_TRUE(running(csv));
}

// A user of the information group reads, and is refused every change with
// a line that says why.
TEST_F(CifRoad, TheInformationGroupReadsButChangesNothing)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chown(root.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(root.c_str(), 0770), 0);
    env.emplace_back("ZEB_INFO_GROUP", "nogroup");
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    std::vector<std::string> parts = ask_as_nobody(root, csv,
                                                   {{cif_req_srv_cmd, "SHOW TRACE"},
                                                    {cif_req_srv_cmd, "SUSPEND TRACE"},
                                                    {cif_req_srv_cmd, "LOG \"a reader's line\""},
                                                    {cif_req_srv_cmd, "DO_COMMAND \"/bin/echo ran\""}});
    ASSERT_EQ(parts.size(), 4u);
    // SHOW TRACE runs: it answers what the tracing is (none here).
    EXPECT_EQ(parts[0].find("nsufficient privileges"), std::string::npos) << parts[0];
    EXPECT_NE(parts[0].find("trace not active"), std::string::npos) << parts[0];
    for (size_t i = 1; i < parts.size(); i++) {
        EXPECT_NE(parts[i].find("failed"), std::string::npos) << parts[i];
        EXPECT_NE(parts[i].find("nsufficient privileges"), std::string::npos) << parts[i];
        EXPECT_EQ(parts[i].find("ran\n"), std::string::npos) << parts[i];
    }
    EXPECT_NE(parts[1].find("need an operator"), std::string::npos) << parts[1];
    EXPECT_TRUE(running(csv));
}

} // namespace

namespace {

// A requester in a process of its own (responses go to a process's
// handle): it sends the requests on one link and, unless it leaves at
// once, reads until each has its final response, writing the texts and
// statuses to `out`; exit status 0 when every final response came.
pid_t start_waiting_requester(const std::string &root, pid_t csv, const std::vector<cif_cmd_req_t> &requests,
                              const std::string &out, bool leave)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    road_peer_t w;
    if (!w.connect_to(root, csv))
        _exit(2);
    for (cif_cmd_req_t r : requests) {
        r.header.rq_ipchdl = r.header.term_id = r.header.rq_pid = (uint32_t)getpid();
        if (!w.send(r))
            _exit(3);
    }
    if (leave)
        _exit(0);
    std::string all;
    for (size_t i = 0; i < requests.size(); i++) {
        std::string text;
        zeb_status_t sts = 0;
        if (!w.until_final(&text, &sts, nullptr, 120000))
            _exit(4);
        all += text + "|status=" + std::to_string((int32_t)sts) + "\n";
    }
    std::ofstream(out) << all;
    _exit(0);
}

} // namespace

// Commands that wait for the ACP's answers (SET TRANSACTION, a sample
// request) hold no server: the first SET TRANSACTION is answered through
// the held wait; while the ACP is stopped other requesters are served, a
// waiting requester that leaves costs nothing, and every request gets its
// final response.
TEST_F(CifRoad, WaitsForTheAcpLeaveTheServerServing)
{
    pid_t acp = -1, csv = -1;
    road_peer_t peer;
    ASSERT_NO_FATAL_FAILURE(acp_and_server(&acp, &csv, &peer));
    const std::string settx = "SET TRANSACTION/STATE=VOTED/NEW_STATE=ABORT/FACILITY=NOFAC/PARTITION=PRT1";
    std::string text;
    zeb_status_t sts = 0;
    // Once the ACP is published, a first SET TRANSACTION gets the engine's
    // refusal of a facility it does not know.
    ASSERT_TRUE(wait_until(
        [&] {
            return peer.send(peer.request(cif_req_srv_cmd, settx)) && peer.until_final(&text, &sts) &&
                   text.find("ZEB not running") == std::string::npos &&
                   text.find("No ZEBACP process available") == std::string::npos && zeb_sts_failed(sts) &&
                   text.find("%ZEB-E-") != std::string::npos;
        },
        60000))
        << text;

    // The ACP answers nothing for a while.
    ASSERT_EQ(::kill(acp, SIGSTOP), 0);
    const std::string out = root + "/out/waiting.txt";
    pid_t waiting = start_waiting_requester(
        root, csv, {peer.request(cif_req_srv_cmd, settx), peer.request(cif_req_sample, "zeb,,,")}, out, false);
    ASSERT_GT(waiting, 0);
    procs.push_back(waiting);
    pid_t leaving = start_waiting_requester(root, csv, {peer.request(cif_req_srv_cmd, settx)}, "", true);
    ASSERT_GT(leaving, 0);
    procs.push_back(leaving);
    // Whether the application library waits for the stopped ACP or gives
    // up on it at once, another requester is answered meanwhile.
    for (int i = 0; i < 3; i++) {
        answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo served\""));
        ASSERT_TRUE(a.got) << "the server did not answer while commands waited for the ACP";
        EXPECT_EQ(a.status, ZEB_STS_OK) << a.text;
        EXPECT_NE(a.text.find("served"), std::string::npos) << a.text;
    }

    ASSERT_EQ(::kill(acp, SIGCONT), 0);
    int st = -1;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(waiting, &st, WNOHANG) == waiting; }, 120000))
        << "no answers once the ACP went on";
    procs.erase(std::find(procs.begin(), procs.end(), waiting));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string answers = file_text(out);
    // Each request had its one final response: the SET TRANSACTION a
    // failure (the engine's refusal, or the library's when it gave up on
    // the stopped ACP).
    EXPECT_NE(answers.find("%ZEB-E-"), std::string::npos) << answers;
    size_t finals = 0;
    for (size_t at = answers.find("|status="); at != std::string::npos; at = answers.find("|status=", at + 1))
        finals++;
    EXPECT_EQ(finals, 2u) << answers;
    EXPECT_TRUE(running(csv));
    EXPECT_TRUE(running(acp));
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo after\""));
    ASSERT_TRUE(a.got);
    EXPECT_NE(a.text.find("after"), std::string::npos) << a.text;
}

namespace {

// The sample responses of one request (class name, NUL, the values each
// NUL-ended), its text lines and its final status.
struct sampled_t {
    bool got = false;
    std::vector<std::string> rows;
    std::string text;
    zeb_status_t status = 0;
};

sampled_t take_sample(road_peer_t &peer, uint32_t code, const std::string &text)
{
    sampled_t s;
    if (!peer.send(peer.request(code, text)))
        return s;
    road_rsp_t r;
    while (peer.next(&r, 10000)) {
        if (r.head.reply_code == cif_rsp_final) {
            s.got = true;
            s.status = r.head.rsp_sts;
            s.text += r.text;
            break;
        }
        if (r.head.reply_code == cif_rsp_sample)
            s.rows.push_back(r.text);
        else
            s.text += r.text;
    }
    return s;
}

// The node's one row of class zeb: its name, and the timers the ACP has
// set, which are a good many by the time it answers.
void expect_node_row(const sampled_t &a)
{
    EXPECT_TRUE(zeb_sts_ok(a.status)) << std::hex << a.status << " " << a.text;
    ASSERT_EQ(a.rows.size(), 1u) << a.text;
    const std::string &row = a.rows[0];
    ASSERT_EQ(row.compare(0, 4, std::string("zeb\0", 4)), 0) << row;
    const size_t name_end = row.find('\0', 4);
    ASSERT_NE(name_end, std::string::npos) << row;
    EXPECT_GT(name_end, 4u) << "no node name: " << row;
    const std::string sets = row.substr(name_end + 1, row.find('\0', name_end + 1) - name_end - 1);
    EXPECT_GT(std::strtoul(sets.c_str(), nullptr, 10), 0ul) << row;
}

} // namespace

// A sample request that a command server hands to the ACP is answered
// there in place: the ACP cannot put an information request to itself
// through the application interface (its own loop would have to serve it
// while it waits; that wait once ran the loop's events inside its own
// handler and the ACP ended with an exception).  The rows come back as
// sample responses with the ACP's real data, each request ends with its
// final reply at once, and the ACP goes on serving (the fixture's
// tear-down finds no exception in the log).
TEST_F(CifRoad, ASampleRequestInTheAcpIsAnsweredInPlaceWithRealData)
{
    env.emplace_back("ROAD_CSV_PID", std::to_string(getpid()));
    const std::string out = root + "/out/publish.txt";
    pid_t p = zeb_testnode_spawn({std::string(ZEB_TEST_BINARY_DIR) + "/tests/test_cif_road",
                                  zeb_test_child_arg("RoadPublishCsv")},
                                 environment(), out, -1);
    ASSERT_GT(p, 0);
    int st = -1;
    ASSERT_TRUE(zeb_testnode_reap(p, true, &st));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_text(out);

    pid_t acp = become("acp");
    ASSERT_GT(acp, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, acp));
    auto sample = [&](uint32_t code, const std::string &text) { return take_sample(peer, code, text); };
    sampled_t a;
    // Once the ACP's start-up is done it takes this process as a command
    // server.
    ASSERT_TRUE(wait_until(
        [&] {
            a = sample(cif_req_sample, "zeb,,$name,tim_timer_sets,");
            return a.got && a.text.find("command servers only") == std::string::npos;
        },
        60000))
        << a.text;
    for (int i = 0; i < 5; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        a = sample(cif_req_sample, "zeb,,$name,tim_timer_sets,");
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(a.got) << "request " << i << ": no final reply";
        expect_node_row(a);
        EXPECT_LT(ms, 3000) << "request " << i;
        EXPECT_TRUE(running(acp)) << "request " << i;
    }
    // Several classes in one request: each part answers under its class.
    a = sample(cif_req_sample_multi, "zeb,,$name,/prc,,process_id,process_name,image_name,/");
    ASSERT_TRUE(a.got);
    EXPECT_TRUE(zeb_sts_ok(a.status)) << std::hex << a.status << " " << a.text;
    size_t zeb_rows = 0, prc_rows = 0;
    for (const std::string &row : a.rows) {
        zeb_rows += row.compare(0, 4, std::string("zeb\0", 4)) == 0 ? 1 : 0;
        prc_rows += row.compare(0, 4, std::string("prc\0", 4)) == 0 ? 1 : 0;
    }
    EXPECT_EQ(zeb_rows, 1u);
    EXPECT_EQ(zeb_rows + prc_rows, a.rows.size());
    // Classes gcs and gfl asked in the ACP are answered from the records as
    // they are: no gathering cycle is started or waited for, and no first
    // message tells the data's age.
    for (const char *part : {"gcs,,gcs_uid", "gfl,,gfl_name", "gcs,,gcs_uid"}) {
        const auto t0 = std::chrono::steady_clock::now();
        a = sample(cif_req_sample, part);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(a.got) << part;
        EXPECT_TRUE(zeb_sts_ok(a.status)) << part << ": " << std::hex << a.status << " " << a.text;
        EXPECT_LT(ms, 3000) << part;
        for (const std::string &row : a.rows) {
            EXPECT_EQ(row.compare(0, 4, std::string(part, 3) + '\0'), 0) << row;
            EXPECT_EQ(row.find("complete data"), std::string::npos) << row;
        }
    }
    // A command runs there as before.
    answer_t c = ask(peer, peer.request(cif_req_acp_cmd, "SHOW NODE"));
    ASSERT_TRUE(c.got);
    EXPECT_NE(c.text.find("Node properties on node"), std::string::npos) << c.text;
    EXPECT_TRUE(running(acp));
}

// The same sample request put to the command server: it asks the ACP over
// an application channel without holding its loop, and relays the same
// row.
TEST_F(CifRoad, ASampleRequestInTheCommandServerIsAnsweredByTheAcp)
{
    pid_t acp = -1, csv = -1;
    road_peer_t peer;
    ASSERT_NO_FATAL_FAILURE(acp_and_server(&acp, &csv, &peer));
    sampled_t a;
    // Once the ACP is published.
    ASSERT_TRUE(wait_until(
        [&] {
            a = take_sample(peer, cif_req_sample, "zeb,,$name,tim_timer_sets,");
            return a.got && !a.rows.empty();
        },
        60000))
        << std::hex << a.status << " " << a.text;
    expect_node_row(a);
    EXPECT_TRUE(running(csv));
    EXPECT_TRUE(running(acp));
}

namespace {

// Writes all of the bytes, or as much as the link takes.
void write_bytes(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

std::string frame_header(uint32_t pdu_len, uint32_t sbs, uint32_t evtcod, uint32_t msglen)
{
    knl_ipc_hdr_t h;
    h.pdu_len = pdu_len;
    h.sndpid = (uint32_t)getpid();
    h.PID = (uint32_t)getpid();
    h.sbs = sbs;
    h.evtcod = evtcod;
    h.msglen = msglen;
    return std::string((const char *)&h, sizeof h);
}

// A hostile local peer in a process of its own: links that send garbage,
// impossible frame headers, messages of other subsystems and of the
// responses' codes, headers broken off, bodies never completed, and links
// that stay silent; it holds them until it is killed.
pid_t start_hostile_peer(const std::string &root, pid_t csv)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<road_peer_t> links(24);
    uint32_t seed = 12345;
    for (size_t i = 0; i < links.size(); i++) {
        if (!links[i].connect_to(root, csv))
            continue;
        const int fd = links[i].fd;
        std::string garbage(4096, '\0');
        for (char &c : garbage) {
            seed = seed * 1103515245u + 12345u;
            c = (char)(seed >> 16);
        }
        cif_cmd_req_t r = links[i].request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo hostile\"");
        std::string body((const char *)&r, cif_req_msg_len(&r));
        switch (i % 8) {
        case 0: write_bytes(fd, garbage); break;
        case 1: write_bytes(fd, frame_header(0xFFFFFFFFu, 22, 0, 0xFFFFFFFFu - 20)); break;
        case 2: write_bytes(fd, frame_header(20, 22, 0, 0)); break;
        case 3: write_bytes(fd, frame_header(357 + 20, 99, 7, 357) + body.substr(0, 357)); break;
        case 4: write_bytes(fd, frame_header((uint32_t)body.size() + 20, 22, 2, (uint32_t)body.size()) + body); break;
        case 5: write_bytes(fd, frame_header((uint32_t)body.size() + 20, 22, 0, (uint32_t)body.size()).substr(0, 7)); break;
        case 6: write_bytes(fd, frame_header(10000 + 20, 22, 0, 10000) + body.substr(0, 100)); break;
        default: break; // silent
        }
    }
    for (;;)
        ::pause();
}

} // namespace

// Hostile local peers cost the command server nothing: garbage, broken and
// foreign frames, unfinished messages and silent links are dropped or
// closed by the transport and the road's checks, and a well-behaved
// requester is answered meanwhile and after.
TEST_F(CifRoad, HostileLinksDoNotStopTheServer)
{
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo before\""));
    ASSERT_TRUE(a.got);

    std::vector<pid_t> hostile;
    for (int i = 0; i < 3; i++) {
        pid_t h = start_hostile_peer(root, csv);
        ASSERT_GT(h, 0);
        procs.push_back(h);
        hostile.push_back(h);
    }
    for (int i = 0; i < 5; i++) {
        a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo during\""));
        ASSERT_TRUE(a.got) << "no answer while hostile links were open";
        EXPECT_EQ(a.status, ZEB_STS_OK) << a.text;
        EXPECT_NE(a.text.find("during"), std::string::npos) << a.text;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(running(csv));
    for (pid_t h : hostile)
        ::kill(h, SIGKILL);
    for (pid_t h : hostile) {
        EXPECT_TRUE(exits_within(h, 30000));
        procs.erase(std::find(procs.begin(), procs.end(), h));
    }

    // The server goes on for a new requester too (responses go to a
    // process's handle: one link of this process at a time).
    peer.close_link();
    road_peer_t later;
    ASSERT_TRUE(later.connect_to(root, csv));
    a = ask(later, later.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo after\""));
    ASSERT_TRUE(a.got);
    EXPECT_NE(a.text.find("after"), std::string::npos) << a.text;
    EXPECT_TRUE(running(csv));
}

// SIGINT ends a command server and an ACP through their loop and last
// calls: each exits of itself rather than being killed by the signal.
// The network object's port is held by another program: the server keeps
// trying (every second here), and the operator log hears of it once, not
// at every try; once the port is free the object is made and the log says
// so, once.  Commands are served all the while.
TEST_F(CifRoad, ANetworkObjectThatCannotBeMadeIsLoggedOncePerChange)
{
    // The object's listener takes the first free port above the node's;
    // with the node's port at 65533 and the two above it held, there is
    // none.
    std::vector<int> holders;
    for (uint16_t p : {65534, 65535}) {
        int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(h, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(h, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(h, 1) != 0) {
            ::close(h);
            for (int x : holders)
                ::close(x);
            GTEST_SKIP() << "port " << p << " is in use here";
        }
        holders.push_back(h);
    }
    port = 65533;
    env.push_back({"ZEB_CSV_OBJECT_RETRY", "1"});
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    const std::string log = root + "/log/operator.log";
    auto failures = [&] {
        std::string t = file_text(log);
        size_t n = 0;
        for (size_t at = t.find("OBJNOTDECL"); at != std::string::npos; at = t.find("OBJNOTDECL", at + 1))
            n++;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return failures() >= 1; }, 30000)) << file_text(log);
    // Several periods of tries go by with nothing more in the log.
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/sleep 5\""));
    ASSERT_TRUE(a.got);
    EXPECT_EQ(failures(), 1u) << file_text(log);
    for (int h : holders)
        ::close(h);
    ASSERT_TRUE(wait_until([&] { return file_text(log).find("network object ZEB$") != std::string::npos; }, 30000))
        << file_text(log);
    a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/sleep 3\""));
    ASSERT_TRUE(a.got);
    std::string t = file_text(log);
    EXPECT_EQ(failures(), 1u) << t;
    EXPECT_EQ(t.find("network object ZEB$"), t.rfind("network object ZEB$")) << t;
    EXPECT_TRUE(running(csv));
}

TEST_F(CifRoad, ServersEndOnSigint)
{
    for (const char *what : {"comserv", "acp"}) {
        SCOPED_TRACE(what);
        pid_t pid = become(what);
        ASSERT_GT(pid, 0);
        // Serving (its loop runs): a request is answered, by the ACP with
        // its refusal of a requester that is no command server.
        {
            road_peer_t peer;
            ASSERT_TRUE(peer.connect_to(root, pid));
            answer_t a = ask(peer, peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo up\""));
            ASSERT_TRUE(a.got);
        }
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        int st = -1;
        ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60000))
            << what << " did not end on SIGINT";
        procs.erase(std::find(procs.begin(), procs.end(), pid));
        EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
}

namespace {

// An ACP that lives and never answers: a process of its own that listens
// on the socket an ACP of its pid would have, takes every link and reads
// everything sent on it, and sends nothing.  It runs until it is killed.
pid_t start_mute_acp(const std::string &root)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    const std::string path = root + "/" KNL_IPC_RUN_DIR "/" KNL_IPC_SOCK_PREFIX + std::to_string(getpid());
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (lfd < 0 || bind(lfd, (sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, 16) != 0)
        _exit(2);
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    char buf[65536];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = fds.size(); i-- > 0;) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            if (i == 0) {
                const int c = accept(lfd, nullptr, nullptr);
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
            } else if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + (long)i);
            }
        }
    }
}

// How many final responses in `text` (start_waiting_requester's file, or
// answers joined the same way) carry the status.
size_t finals_with(const std::string &text, zeb_status_t sts)
{
    const std::string tag = "|status=" + std::to_string((int32_t)sts) + "\n";
    size_t n = 0;
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
        n++;
    return n;
}

} // namespace

// An ACP whose link stays up but that never answers (it reads every
// request): each command passed on to it ends after ACP_RESPONSE_TIMEOUT
// with a line that says so and ZEB_STS_NOACP, and its request is freed
// (the requester's share of the queue is whole again).  Meanwhile the
// command server serves another program at once.
TEST_F(CifRoad, AnAcpThatNeverAnswersEndsEachCommandInTimeAndTheServerServesOthers)
{
    constexpr int secs = 4;
    env.emplace_back("ZEB_ACP_RESPONSE_TIMEOUT", std::to_string(secs));
    pid_t csv = become("comserv");
    ASSERT_GT(csv, 0);
    pid_t mute = start_mute_acp(root);
    ASSERT_GT(mute, 0);
    procs.push_back(mute);
    const std::string sock = root + "/" KNL_IPC_RUN_DIR "/" KNL_IPC_SOCK_PREFIX + std::to_string(mute);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(sock) || !running(mute); }, 30000));
    ASSERT_TRUE(running(mute));
    {
        env.emplace_back("ROAD_ACP_PID", std::to_string(mute));
        const std::string out = root + "/out/publish_acp.txt";
        pid_t p = zeb_testnode_spawn({std::string(ZEB_TEST_BINARY_DIR) + "/tests/test_cif_road",
                                      zeb_test_child_arg("RoadPublishAcp")},
                                     environment(), out, -1);
        ASSERT_GT(p, 0);
        int st = -1;
        ASSERT_TRUE(zeb_testnode_reap(p, true, &st));
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_text(out);
    }

    // One requester's full share of the queue waits for the ACP, and one
    // more request is refused at once.
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(root, csv));
    constexpr int share = 16;
    auto wave = [&](int n, std::string *answers) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++)
            if (!peer.send(peer.request(cif_req_acp_cmd, "SHOW NODE")))
                return -1.0;
        answers->clear();
        for (int i = 0; i < n; i++) {
            std::string text;
            zeb_status_t sts = 0;
            if (!peer.until_final(&text, &sts, nullptr, 60000))
                break;
            *answers += text + "|status=" + std::to_string((int32_t)sts) + "\n";
            if (i == 0 && n > share) {
                // The one over the share is answered before any time-out,
                // and another program is served while the rest wait.
                EXPECT_EQ(sts, ZEB_STS_TOOMANYOBJ) << text;
                const std::string out = root + "/out/other.txt";
                pid_t other = start_waiting_requester(
                    root, csv, {peer.request(cif_req_srv_cmd, "DO_COMMAND \"/bin/echo served\"")}, out, false);
                EXPECT_GT(other, 0);
                int st = -1;
                EXPECT_TRUE(wait_until([&] { return ::waitpid(other, &st, WNOHANG) == other; }, 60000));
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
                const std::string served = file_text(out);
                EXPECT_NE(served.find("served"), std::string::npos) << served;
                EXPECT_EQ(finals_with(served, ZEB_STS_OK), 1u) << served;
                // ... while the commands for the ACP still wait.
                pollfd pf{peer.fd, POLLIN, 0};
                EXPECT_EQ(poll(&pf, 1, 0), 0) << "an ACP command ended while the other program was served";
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::string answers;
    const double first = wave(share + 1, &answers);
    EXPECT_EQ(finals_with(answers, ZEB_STS_TOOMANYOBJ), 1u) << answers;
    EXPECT_EQ(finals_with(answers, ZEB_STS_NOACP), (size_t)share) << answers;
    size_t lines = 0;
    for (size_t at = answers.find("did not answer within " + std::to_string(secs) + " seconds");
         at != std::string::npos; at = answers.find("did not answer within", at + 1))
        lines++;
    EXPECT_EQ(lines, (size_t)share) << answers;
    // The silence that ends a wait lies between one and two periods.
    EXPECT_GE(first, secs - 1.0);
    EXPECT_LE(first, 2.0 * secs + 10.0);

    // The ended requests were freed: the same link's full share waits
    // again, none refused, and each ends the same way.
    const double second = wave(share, &answers);
    EXPECT_EQ(finals_with(answers, ZEB_STS_TOOMANYOBJ), 0u) << answers;
    EXPECT_EQ(finals_with(answers, ZEB_STS_NOACP), (size_t)share) << answers;
    EXPECT_LE(second, 2.0 * secs + 10.0);
    EXPECT_TRUE(running(csv));
    EXPECT_TRUE(running(mute));
}
