// One local user floods a real ACP with idle local links, and other
// applications still attach.  Each flooding process holds 16 links (the
// per-process limit) to the ACP's listener, each of which sent one whole
// request and then stays silent, as in the attack that once took an ACP to
// a thousand descriptors and made every new application fail.
//
// The node is one back end of FAC1 with no router (as in
// test_api_hostile_e2e.cpp).  A "victim" application (the child role
// fake-app) declares a server channel and then stays silent: it holds a
// channel, so its link is kept however quiet.  The application that must
// still get in is the test server (tools/zeb_test_server, through the
// shared library) with a create-partition open, answered by a closed
// message with PRTCREATE.
//
// Two cases:
//   - a user that is not the node's owner (nobody, in the node's group):
//     its links are capped per user, and closed once quiet;
//   - the node's owner (root, never capped), against an ACP whose
//     descriptor limit the test lowered: the table fills, and each new
//     connection closes the quietest link that holds no channel.
// Each prints "fd flood: ..." with the ACP's descriptors before, at the
// peak, and after.
#include "acp_test.h"

#include "knl/knl_ipc.h"
#include "runtime/env_sbs.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kFac = "FAC1";
constexpr int kProcs = 70;
constexpr int kLinksPerProc = 16;

// Descriptors process p holds now.
size_t fds_of(pid_t p)
{
    std::string dir = "/proc/" + std::to_string(p) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    size_t n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Flooding processes, forked from the test: each (as uid:gid unless 0)
// connects its links to the ACP's socket, sends one close request of
// channel 0 on each (a request every application may send: it closes the
// sender's channels, of which it has none), reports how many it opened and
// stays silent until the test closes the hold pipe.  Only system calls
// after the fork: the test process may have threads.
struct flood_t {
    std::vector<pid_t> pids;
    int hold[2] = {-1, -1};
    int report[2] = {-1, -1};
    int opened = 0;

    bool start(const std::string &sock, uid_t uid, gid_t gid, int procs)
    {
        if (pipe2(hold, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
            return false;
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        if (sock.size() >= sizeof sa.sun_path)
            return false;
        std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
        for (int i = 0; i < procs; i++) {
            pid_t p = fork();
            if (p < 0)
                return false;
            if (p == 0)
                run(sa, uid, gid);
            pids.push_back(p);
        }
        close(hold[0]);
        close(report[1]);
        hold[0] = report[1] = -1;
        for (int i = 0; i < procs; i++) {
            int n = 0;
            if (read(report[0], &n, sizeof n) != (ssize_t)sizeof n)
                return false;
            opened += n;
        }
        return true;
    }

    [[noreturn]] void run(const struct sockaddr_un &sa, uid_t uid, gid_t gid)
    {
        close(hold[1]);
        close(report[0]);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(3);
        uint32_t me = (uint32_t)getpid();
        knl_ipc_hdr_t h = {44, me, me, env_sbs_api, 3, 24};
        uint8_t msg[KNL_IPC_HDR_SIZE + 24] = {};
        std::memcpy(msg, &h, sizeof h);
        std::memcpy(msg + KNL_IPC_HDR_SIZE, &me, 4);
        std::memcpy(msg + KNL_IPC_HDR_SIZE + 4, &me, 4);
        int n = 0;
        for (int i = 0; i < kLinksPerProc; i++) {
            int sd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (sd < 0)
                continue;
            if (connect(sd, (const struct sockaddr *)&sa, sizeof sa) != 0 ||
                send(sd, msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg) {
                close(sd);
                continue;
            }
            n++;
        }
        (void)!write(report[1], &n, sizeof n);
        char c;
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }

    void stop()
    {
        for (pid_t p : pids)
            ::kill(p, SIGKILL);
        for (pid_t p : pids)
            (void)waitpid(p, nullptr, 0);
        pids.clear();
        for (int *fd : {&hold[0], &hold[1], &report[0], &report[1]})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
    ~flood_t() { stop(); }
};

class IpcFloodE2eTest : public zeb_e2e_acp_test_t {
protected:
    const std::vector<std::string> facility = {"--stop-on-term", "--facility", kFac, "--node", "flda:B"};
    flood_t flood;

    void TearDown() override { flood.stop(); }

    void make_node(const zeb_e2e_env_t &env)
    {
        make_nodes({"flda"}, {env});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
    }

    std::string sock() { return node(0).root + "/run/ipc." + std::to_string(acps[0]); }

    pid_t fake_app(const std::string &script) { return start_fake_app(0, script); }
    bool has_line(pid_t p, const std::string &text) { return node(0).output_of(p).find(text) != std::string::npos; }
    size_t created(const std::string &name)
    {
        std::regex re("created +[0-9]+/" + kFac + ":" + name + "\\b");
        std::string log = node(0).log_text();
        return (size_t)std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
    }

    // The victim: a server of PRT1 that sends nothing more.
    pid_t victim()
    {
        pid_t v = fake_app("open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return created("PRT1") >= 1; }, 30000)) << node(0).log_text();
        return v;
    }

    // The ACP's descriptors once they stop changing (for a second), and the
    // most seen on the way.
    size_t settle(size_t *peak)
    {
        size_t last = fds_of(acps[0]);
        auto since = std::chrono::steady_clock::now();
        (void)zeb_e2e_wait_until(
            [&] {
                size_t now = fds_of(acps[0]);
                *peak = std::max(*peak, now);
                if (now != last)
                    since = std::chrono::steady_clock::now();
                last = now;
                return std::chrono::steady_clock::now() - since >= std::chrono::seconds(1);
            },
            20000);
        return last;
    }

    // A new application attaches through the shared library: the test
    // server's create-partition open is sent and answered.
    void new_application_attaches(const std::string &prt, const std::string &low, const std::string &high)
    {
        std::vector<std::string> argv = {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_server",
                                         "--facility", kFac, "--flags", "create-partition", "--partition", prt,
                                         "--seg", "u:4:0", "--low", low, "--high", high, "--timeout", "20000"};
        pid_t s = node(0).start("server", argv);
        ASSERT_GT(s, 0);
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] { return !zeb_e2e_app_lines(node(0).output_of(s), "ZTS", "summary").empty(); }, 40000))
            << node(0).output_of(s) << node(0).log_text();
        std::string o = node(0).output_of(s);
        auto open = zeb_e2e_app_lines(o, "ZTS", "open");
        ASSERT_EQ(open.size(), 1u) << o;
        EXPECT_EQ(open[0]["sts"], zeb_e2e_hex(ZEB_STS_OK)) << o;
        auto msgs = zeb_e2e_app_lines(o, "ZTS", "msg");
        ASSERT_EQ(msgs.size(), 1u) << o << node(0).log_text();
        EXPECT_EQ(msgs[0]["type"], "closed") << o;
        EXPECT_EQ(msgs[0]["dsts"], zeb_e2e_hex(ZEB_STS_PRTCREATE)) << o;
    }

    // The victim's declaration is still there (a second declaration of PRT1
    // joins its partition; had its link been closed, the partition would
    // be made anew), and so is its link.
    void victim_kept(pid_t v, size_t victim_fds)
    {
        EXPECT_EQ(fds_of(v), victim_fds) << "the victim's link to the ACP was closed";
        pid_t good = fake_app("open server FAC1 - ACC1 PRT1 u:4:0 100 199\n"
                              "open server FAC1 create - PRTY u:4:0 8000 8999\n");
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return has_line(good, "closed chan=2 sts=0x"); }, 30000))
            << node(0).output_of(good) << node(0).log_text();
        EXPECT_EQ(created("PRT1"), 1u) << "the victim's channel was closed\n" << node(0).log_text();
        EXPECT_TRUE(node(0).running(v));
    }
};

// A user other than the node's owner: at most ZEB_IPC_LINKS_PER_USER links
// of its are held, the others are closed at once; once quiet for
// ZEB_IPC_IDLE_TIMOUT seconds the held ones are closed too, while the
// victim, as quiet but holding a channel, keeps its link.
TEST_F(IpcFloodE2eTest, AUserBesidesTheOwnerIsCappedAndItsQuietLinksClosed)
{
    ASSERT_NO_FATAL_FAILURE(make_node({{"ZEB_IPC_IDLE_TIMOUT", "4"}, {"ZEB_IPC_LINKS_PER_USER", "64"}}));
    // The node's group (nogroup here): its members may connect.
    const uid_t user = 65534;
    const gid_t group = 65534;
    ASSERT_EQ(chown(node(0).root.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(node(0).root.c_str(), 0770), 0);
    ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    pid_t v = victim();
    size_t victim_fds = fds_of(v);
    size_t before = fds_of(acps[0]);

    ASSERT_TRUE(flood.start(sock(), user, group, kProcs));
    // A connect over the cap may see its link closed before it sent.
    EXPECT_GE(flood.opened, kProcs * kLinksPerProc / 2) << "the flood's connects went through";
    size_t peak = before;
    size_t held = settle(&peak);
    EXPECT_LE(peak, before + 64 + 4) << "the user's links are capped";
    EXPECT_GE(held, before + 32) << "links of the user up to its cap are kept";
    // While the flood holds them, a new application gets in.
    ASSERT_NO_FATAL_FAILURE(new_application_attaches("PRTA", "5000", "5999"));

    // Quiet for longer than the time-out: the flood's links go.
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return fds_of(acps[0]) <= before + 1; }, 20000))
        << fds_of(acps[0]) << " descriptors, " << before << " before the flood\n"
        << node(0).log_text();
    size_t after = fds_of(acps[0]);
    std::printf("fd flood: %zu descriptors held at peak, %zu after (%d processes x %d links of a user "
                "besides the owner, %zu before)\n",
                peak, after, kProcs, kLinksPerProc, before);
    std::string log = node(0).log_text();
    EXPECT_NE(log.find("too many links from this user"), std::string::npos) << log;
    EXPECT_NE(log.find("nothing open"), std::string::npos) << log;
    ASSERT_NO_FATAL_FAILURE(victim_kept(v, victim_fds));
    EXPECT_TRUE(node(0).running(acps[0]));
}

// The node's owner is not capped per user; against an ACP with few
// descriptors the flood fills the handle table.  A new application still
// attaches: the quietest link that holds no channel makes room, never the
// victim's.
TEST_F(IpcFloodE2eTest, WithTheTableFullTheQuietestLinkWithoutAChannelMakesRoom)
{
    ASSERT_NO_FATAL_FAILURE(make_node({}));
    // The ACP's descriptors: 512, soft and hard.
    ASSERT_NO_FATAL_FAILURE(start_acp(0, facility, {"--nofile", "512"}));
    pid_t v = victim();
    size_t victim_fds = fds_of(v);
    size_t before = fds_of(acps[0]);

    ASSERT_TRUE(flood.start(sock(), 0, 0, kProcs));
    size_t peak = before;
    size_t held = settle(&peak);
    EXPECT_LT(peak, 512u);
    EXPECT_GE(held, before + 300) << "the flood filled the table";
    ASSERT_NO_FATAL_FAILURE(new_application_attaches("PRTA", "5000", "5999"));
    ASSERT_NO_FATAL_FAILURE(victim_kept(v, victim_fds));
    EXPECT_NE(node(0).log_text().find("closed to make room"), std::string::npos) << node(0).log_text();
    size_t during = fds_of(acps[0]);
    flood.stop();
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return fds_of(acps[0]) <= before + 2; }, 20000))
        << fds_of(acps[0]) << " descriptors, " << before << " before the flood";
    size_t after = fds_of(acps[0]);
    std::printf("fd flood: %zu descriptors held at peak, %zu after (%d processes x %d links of the node's owner, "
                "%zu before, %zu while the flood held on and new applications came, descriptor limit 512)\n",
                peak, after, kProcs, kLinksPerProc, before, during);
    EXPECT_TRUE(node(0).running(acps[0]));
}

} // namespace
