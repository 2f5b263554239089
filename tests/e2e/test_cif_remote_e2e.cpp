// Commands on other nodes, typed at the real `zeb` on node rma of two or
// three nodes in namespaces: the user's command server of rma asks the
// other node's for a link by running `zeb CONNECT` there through the
// launcher (here a script that enters that node's namespace with its
// environment, as a remote shell would log in), and relays the responses.
#include "tests/e2e/acp_test.h"
#include "tests/common/sock.h"
#include "tests/common/testnode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class CifRemoteE2E : public zeb_e2e_acp_test_t {
protected:
    // The launcher of node i: NODE then the single-quoted words, run by a
    // shell inside that node's namespace with that node's environment; an
    // unknown node fails as a remote shell does (exit 255).  Each run
    // appends the node's name to out/launched.txt.  The slow node's login
    // takes a few seconds and then fails (its start is marked by
    // out/slow.started, which holds the words it got).
    std::string write_launcher(size_t i, const std::string &unreachable, const std::string &slow = "")
    {
        std::string path = node(i).root + "/out/launcher.sh";
        std::ofstream f(path);
        f << "#!/bin/sh\nnode=\"$1\"\nshift\necho \"$node\" >> " << node(i).root
          << "/out/launched.txt\ncase \"$node\" in\n";
        if (!slow.empty())
            f << slow << ") echo \"$*\" > " << node(i).root << "/out/slow.tmp; mv " << node(i).root << "/out/slow.tmp "
              << node(i).root << "/out/slow.started; sleep 5; "
              << "echo \"launcher: no such host $node\" >&2; exit 255 ;;\n";
        for (size_t k = 0; k < cluster.nodes.size(); k++) {
            if (node(k).name == unreachable || node(k).name == slow)
                continue;
            std::string names = node(k).name;
            std::string upper = names;
            for (char &c : upper)
                c = (char)std::toupper((unsigned char)c);
            f << names << "|" << upper << ") exec /usr/bin/env -i";
            for (const std::string &e : node(k).environment()) {
                if (e.rfind("ZEB_CSV_", 0) == 0)
                    continue;
                f << " '" << e << "'";
            }
            f << " " << zeb_testnode_ip() << " netns exec " << node(k).netns << " /bin/sh -c \"$*\" ;;\n";
        }
        f << "*) echo \"launcher: no such host $node\" >&2; exit 255 ;;\nesac\n";
        f.close();
        chmod(path.c_str(), 0755);
        return path;
    }

    // The port node 0's network object listens on (one of the first four
    // above the port daemon's), as node 1 reaches it; 0 when none answers.
    uint16_t object_port()
    {
        for (uint16_t p = 46001; p <= 46004; p++) {
            int fd = node(1).connect_tcp(node(0).address, p, 2000);
            if (fd >= 0) {
                close(fd);
                return p;
            }
        }
        return 0;
    }

    // unreachable: a node with a name and an address that the launcher
    // cannot log in to.
    // zebds: how many of the nodes (the first) get a port daemon.
    void make_remote_nodes(const std::vector<std::string> &names, const std::string &unreachable = "",
                           const std::string &slow = "", size_t zebds = SIZE_MAX)
    {
        make_nodes(names, {}, zebds);
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < names.size(); i++) {
            std::string launcher = write_launcher(i, unreachable, slow);
            node(i).env.push_back({"ZEB_CSV_LAUNCHER", launcher});
            node(i).env.push_back({"ZEB_CSV_REMOTE_PROGRAM", zeb_e2e_zeb_binary()});
            node(i).env.push_back({"ZEB_CSV_CONNECT_TIMEOUT", "60"});
        }
    }

    // Runs zeb with the arguments on node i: its exit code and output.
    int zeb(size_t i, const std::vector<std::string> &args, std::string *output,
            const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        size_t keep = node(i).env.size();
        node(i).env.insert(node(i).env.end(), env.begin(), env.end());
        pid_t p = node(i).start_zeb("zeb", args);
        node(i).env.resize(keep);
        EXPECT_GT(p, 0);
        int status = -1;
        bool ended = node(i).wait_exit(p, 180000, &status);
        *output = node(i).output_of(p);
        EXPECT_TRUE(ended) << "zeb did not end: " << *output;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Sets a setting of node i for the processes started from now on.
    void set_env(size_t i, const std::string &name, const std::string &value)
    {
        for (auto &e : node(i).env)
            if (e.first == name) {
                e.second = value;
                return;
            }
        node(i).env.push_back({name, value});
    }

    // One framed message from the link into *body: false when it ended.
    static bool read_message(int fd, std::string *body)
    {
        uint32_t n = 0;
        if (!zeb_test_full_io(fd, &n, 4, true))
            return false;
        n = ntohl(n);
        if (n > 70000)
            return false;
        body->assign(n, '\0');
        return n == 0 || zeb_test_full_io(fd, body->data(), n, true);
    }

    static void set_timeouts(int fd, int secs)
    {
        timeval tv{secs, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // Waits until the other end closes the link (true), or secs pass
    // without it (false); what arrives meanwhile is read and dropped.
    static bool link_ends_within(int fd, int secs)
    {
        set_timeouts(fd, secs);
        char buf[8192];
        ssize_t k;
        while ((k = read(fd, buf, sizeof buf)) > 0) {
        }
        return k == 0 || (k < 0 && errno == ECONNRESET);
    }

    // The connect and accept data of a command server of version 50200438:
    // the 80-byte id (its size first), the version, and for connect data
    // the token.
    static std::string conn_record(const std::string &token)
    {
        std::string r(84 + token.size(), '\0');
        r[0] = 80;
        r[80] = (char)0x76;
        r[81] = (char)0x04;
        r[82] = (char)0xFE;
        r[83] = (char)0x02;
        r.replace(84, token.size(), token);
        return r;
    }

    static std::string framed(const std::string &body)
    {
        uint32_t n = htonl((uint32_t)body.size());
        return std::string(reinterpret_cast<const char *>(&n), 4) + body;
    }

    // Plays node(1) (rma) to node(0) (rmb), which has rma's address but
    // no node of its own there: a port daemon and an object of the test's
    // take rmb's CONNECT and accept it.  The link, or -1.  small_window:
    // the test's receive buffer is small, so that rmb's answers pile up.
    int accept_connect_as_rma(bool small_window)
    {
        auto listener = [&](uint16_t port) {
            int ls = node(1).socket_in_node(AF_INET, SOCK_STREAM);
            int one = 1, small = 4096;
            setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (small_window)
                setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, node(1).address.c_str(), &sa.sin_addr);
            if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 4) != 0)
                return -1;
            set_timeouts(ls, 30);
            return ls;
        };
        const uint16_t object_port = (uint16_t)(node(1).port + 1);
        int daemon = listener(node(1).port), object = listener(object_port);
        pid_t connect = node(0).start_zeb("zeb", {"CONNECT", "rma", "/TOKEN=0123456789abcdef0123456789abcdef"});
        int fd = -1;
        std::string got;
        // The port request, answered with the object's port; then the
        // connect data, answered with an accept record.
        int d = daemon >= 0 && object >= 0 && connect > 0 ? accept(daemon, nullptr, nullptr) : -1;
        if (d >= 0 && read_message(d, &got)) {
            uint8_t answer[6] = {0, 0, 0, 2, (uint8_t)(object_port >> 8), (uint8_t)object_port};
            if (zeb_test_full_io(d, answer, sizeof answer, false))
                fd = accept(object, nullptr, nullptr);
        }
        std::string acc = framed(conn_record(""));
        if (fd >= 0 && (!read_message(fd, &got) || got.size() != 116 || !zeb_test_full_io(fd, acc.data(), acc.size(), false))) {
            close(fd);
            fd = -1;
        }
        int status = -1;
        bool ended = connect > 0 && node(0).wait_exit(connect, 60000, &status);
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << node(0).output_of(connect);
        for (int x : {d, object, daemon})
            if (x >= 0)
                close(x);
        if (fd >= 0)
            set_timeouts(fd, 30);
        return fd;
    }

    // A request of rma for rmb (the 5356-byte form), framed.
    static std::string request_for_rmb(uint32_t id, const std::string &command, uint32_t width = 80)
    {
        std::string req(5356, '\0');
        auto put32 = [&](size_t at, uint32_t v) {
            for (int k = 0; k < 4; k++)
                req[at + k] = (char)(v >> (8 * k));
        };
        put32(0, 50200438u);
        put32(4, id);
        req.replace(12, 3, "rma");
        put32(92, 7);
        req.replace(96, 3, "rmb");
        put32(180, 4242);
        put32(264, width);
        put32(348, 2);
        req.replace(356, command.size(), command);
        return framed(req);
    }

    // Up to n SHOW ENVIRONMENT requests for rmb written to fd, none of
    // their answers read: how many went out before the link refused more.
    static int send_requests_for_rmb(int fd, uint32_t n)
    {
        int sent = 0;
        for (uint32_t i = 0; i < n; i++) {
            std::string req = request_for_rmb(i + 1, "SHOW ENVIRONMENT");
            if (!zeb_test_full_io(fd, req.data(), req.size(), false))
                break;
            sent++;
        }
        return sent;
    }

    static std::string read_file(const std::string &path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    static size_t count(const std::string &text, const std::string &piece)
    {
        return zeb_e2e_count(text, piece);
    }

    static std::string upper(std::string s)
    {
        for (char &c : s)
            c = (char)std::toupper((unsigned char)c);
        return s;
    }
};

TEST_F(CifRemoteE2E, TwoNodesAnswerUnderTheirHeadersAndTheDefaultListRedirects)
{
    make_remote_nodes({"rma", "rmb"});
    std::string o;
    // One node: no header, no footer; the other node answers itself.
    ASSERT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o << node(0).log_text();
    EXPECT_NE(o.find("commands sent by default to node rmb"), std::string::npos) << o;
    EXPECT_EQ(o.find("----"), std::string::npos) << o;

    // Two nodes (a repeated one sent once): a header per node, one footer.
    ASSERT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=(rma,rmb,rmb::)"}, &o), 0) << o << node(0).log_text();
    EXPECT_EQ(count(o, "commands sent by default to node"), 2u) << o;
    size_t ha = o.find("----rma---"), hb = o.find("----rmb---");
    ASSERT_NE(ha, std::string::npos) << o;
    ASSERT_NE(hb, std::string::npos) << o;
    EXPECT_LT(ha, o.find("node rma")) << o;
    EXPECT_LT(o.find("node rma"), hb) << o;
    EXPECT_LT(hb, o.find("node rmb")) << o;
    EXPECT_EQ(count(o, std::string(80, '-') + "\n"), 1u) << o;

    // SET ENVIRONMENT in a command file: the commands after it go to both.
    std::string init = node(0).root + "/out/init.com";
    std::ofstream(init) << "SET ENVIRONMENT /NODE=(rma,rmb)\nSHOW ENVIRONMENT\nSHOW TRACE\n";
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT"}, &o, {{"ZEB_INIT", init}}), 0) << o;
    EXPECT_GE(count(o, "commands sent by default to node rmb"), 2u) << o;
    EXPECT_NE(o.find("----rmb---"), std::string::npos) << o;

    // Nothing was refused on rmb; DISCONNECT SERVER ends both servers, the
    // other node's first (its final response still reaches rma).
    EXPECT_EQ(count(node(1).log_text(), "%ZEB-E-"), 0u) << node(1).log_text();
    EXPECT_EQ(zeb(0, {"DISCONNECT", "SERVER", "/NODE=(rmb,rma)"}, &o), 0) << o;
}

TEST_F(CifRemoteE2E, UnreachableNodeFailsAfterTheConnectBackEnds)
{
    // rmc has a name and an address, but the launcher cannot log in there
    // (it fails as a remote shell does): the command ends with the error
    // for that node once the launcher has ended, and rmb still answers.
    make_remote_nodes({"rma", "rmb", "rmc"}, "rmc");
    std::string o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmc"}, &o), 1) << o;
    EXPECT_NE(o.find("launcher: no such host rmc"), std::string::npos) << o;
    EXPECT_NE(o.find("error accessing node rmc"), std::string::npos) << o;
    // Again: a new connect-back, the same end (the record is reused).
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmc"}, &o), 1) << o;
    EXPECT_NE(o.find("error accessing node rmc"), std::string::npos) << o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o;
    // A name that does not resolve is refused before anything is sent.
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=(rmb,nosuchnode)"}, &o), 1) << o;
    EXPECT_EQ(o.find("commands sent by default"), std::string::npos) << o;
}

TEST_F(CifRemoteE2E, UnsolicitedConnectsAndGarbageOnThePortAreRefused)
{
    make_remote_nodes({"rma", "rmb"});
    std::string o;
    // rma's command server runs (and so its network object).
    ASSERT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rma"}, &o), 0) << o;
    // A connect from rmb without a token, and with a forged one.
    EXPECT_EQ(zeb(1, {"CONNECT", "rma"}, &o), 1) << o;
    EXPECT_NE(o.find("token"), std::string::npos) << o;
    EXPECT_EQ(zeb(1, {"CONNECT", "rma", "/TOKEN=0123456789abcdef0123456789abcdef"}, &o), 1) << o;
    EXPECT_NE(o.find("%ZEB-E-CONREMNODF"), std::string::npos) << o;

    // Raw bytes on the object's port (the first free one above the port
    // daemon's; no ACP runs): a short record, the old bare forms without a
    // token, garbage, a forged token, and a length beyond the framing.
    std::string forged(116, '\0');
    forged[80] = (char)0x76; // version 50200438, little-endian
    forged[81] = (char)0x04;
    forged[82] = (char)0xFE;
    forged[83] = (char)0x02;
    for (size_t k = 84; k < 116; k++)
        forged[k] = 'a';
    const std::string bodies[] = {std::string(3, 'x'), std::string(80, '\0'), std::string(84, '\0'),
                                  std::string(116, 'z'), forged, std::string(5357, 'q')};
    int reached = 0;
    for (uint16_t port = 46001; port <= 46004; port++) {
        for (const std::string &body : bodies) {
            int fd = node(1).connect_tcp(node(0).address, port, 5000);
            if (fd < 0)
                break;
            reached++;
            uint32_t n = htonl((uint32_t)body.size());
            (void)!write(fd, &n, 4);
            (void)!write(fd, body.data(), body.size());
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[256];
            (void)!read(fd, buf, sizeof buf);
            close(fd);
        }
        // A length prefix beyond the framing's bound.
        int fd = node(1).connect_tcp(node(0).address, port, 5000);
        if (fd >= 0) {
            uint32_t n = htonl(0x7FFFFFF0u);
            (void)!write(fd, &n, 4);
            close(fd);
        }
    }
    EXPECT_GT(reached, 0);
    // The server serves on.
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=(rma,rmb)"}, &o), 0) << o << node(0).log_text();
    EXPECT_EQ(count(o, "commands sent by default to node"), 2u) << o;
}

TEST_F(CifRemoteE2E, ClusterIsThisNodeAloneWithoutClusterSoftware)
{
    // Without cluster software a node's cluster is the node itself, also
    // for nodes that stand in for each other without it: /CLUSTER reaches
    // the own command server alone, with no header and no connect-back to
    // the other nodes of the rig.
    make_remote_nodes({"rma", "rmb", "rmc"});
    std::string o;
    for (const char *standby : {"", "1"}) {
        SCOPED_TRACE(std::string("ZEB_STANDBY_WITHOUT_CLUSTER=") + standby);
        std::vector<std::pair<std::string, std::string>> env;
        if (standby[0] != '\0')
            env.push_back({"ZEB_STANDBY_WITHOUT_CLUSTER", standby});
        for (size_t i : {0u, 1u}) {
            ASSERT_EQ(zeb(i, {"SHOW", "ENVIRONMENT", "/CLUSTER"}, &o, env), 0) << o << node(i).log_text();
            EXPECT_EQ(count(o, "commands sent by default to node"), 1u) << o;
            EXPECT_NE(o.find("commands sent by default to node " + node(i).name), std::string::npos) << o;
            EXPECT_EQ(o.find("----"), std::string::npos) << o;
        }
    }
    // As the default list: later commands go to the member (this node).
    std::string init = node(0).root + "/out/init.com";
    std::ofstream(init) << "SET ENVIRONMENT /CLUSTER\nSHOW ENVIRONMENT\nSHOW ENVIRONMENT /NODE=rmb\n";
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT"}, &o, {{"ZEB_INIT", init}}), 0) << o;
    EXPECT_GE(count(upper(o), "COMMANDS SENT BY DEFAULT TO NODE RMA"), 2u) << o;
    EXPECT_EQ(count(o, "commands sent by default to node rmb"), 1u) << o;
    // rmb was reached only by the command that named it; rmc never.
    EXPECT_EQ(read_file(node(0).root + "/out/launched.txt"), "rmb\n");
    EXPECT_EQ(read_file(node(1).root + "/out/launched.txt"), "");
}

TEST_F(CifRemoteE2E, ConnectBacksBeyondTheLimitWaitForALauncher)
{
    // One launcher at a time on rma: a command for rmb waits while the
    // slow login to rmc runs, and goes on when it has ended.
    make_remote_nodes({"rma", "rmb", "rmc"}, "", "rmc");
    set_env(0, "ZEB_CSV_MAX_CONNECT_BACKS", "1");
    pid_t first = node(0).start_zeb("zeb", {"SHOW", "ENVIRONMENT", "/NODE=rmc"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return access((node(0).root + "/out/slow.started").c_str(), F_OK) == 0; },
                                   60000))
        << node(0).output_of(first);
    std::string o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o << node(0).log_text();
    EXPECT_NE(o.find("waiting to connect to remote node (launchers: 1 of 1 busy, 0 queued)"), std::string::npos) << o;
    EXPECT_NE(o.find("commands sent by default to node rmb"), std::string::npos) << o;
    int status = -1;
    ASSERT_TRUE(node(0).wait_exit(first, 60000, &status));
    std::string f = node(0).output_of(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << f;
    EXPECT_NE(f.find("error accessing node rmc"), std::string::npos) << f;
    // rmb's launcher ran after rmc's had ended: in that order, once each.
    EXPECT_EQ(read_file(node(0).root + "/out/launched.txt"), "rmc\nrmb\n");
}

TEST_F(CifRemoteE2E, ACommandWaitingForALauncherKeepsItsTimeOut)
{
    // No launcher may run: the command waits, and its own connect time-out
    // ends it with the node's error.
    make_remote_nodes({"rma", "rmb"});
    set_env(0, "ZEB_CSV_MAX_CONNECT_BACKS", "0");
    set_env(0, "ZEB_CSV_CONNECT_TIMEOUT", "10");
    std::string o;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 1) << o;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(o.find("waiting to connect to remote node"), std::string::npos) << o;
    EXPECT_NE(o.find("error accessing node rmb"), std::string::npos) << o;
    EXPECT_GE(secs, 9.0) << o;
    EXPECT_LT(secs, 60.0) << o;
    EXPECT_EQ(access((node(0).root + "/out/launched.txt").c_str(), F_OK), -1);
}

TEST_F(CifRemoteE2E, ConnectBacksBeyondTheQueueAreRefusedAtOnce)
{
    // No launcher may run, so every connect-back waits; sixteen may, one
    // node each (addresses that no node answers on), and the seventeenth
    // is refused at once with its reason while the others go on waiting
    // for their own time-out.
    make_remote_nodes({"rma", "rmb"});
    set_env(0, "ZEB_CSV_MAX_CONNECT_BACKS", "0");
    set_env(0, "ZEB_CSV_CONNECT_TIMEOUT", "40");
    {
        // names for rma alone, written into its namespace's hosts file:
        // addresses of the test's network that no node has
        const std::string a = node(0).address;
        const std::string net = a.substr(0, a.rfind('.') + 1);
        std::ofstream hosts("/etc/netns/" + node(0).netns + "/hosts", std::ios::app);
        for (int i = 10; i <= 40; i++)
            hosts << net << (200 + i) << " ghost" << i << "\n";
    }
    std::vector<pid_t> waiting;
    for (int i = 0; i < 16; i++) {
        pid_t p = node(0).start_zeb("zeb", {"SHOW", "ENVIRONMENT", "/NODE=ghost" + std::to_string(10 + i)});
        ASSERT_GT(p, 0);
        waiting.push_back(p);
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] { return node(0).output_of(p).find("waiting to connect to remote node") != std::string::npos; },
            30000))
            << node(0).output_of(p);
    }
    std::string o;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=ghost40"}, &o), 1) << o;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 20.0) << o;
    EXPECT_NE(o.find("too many connections to other nodes are being opened (0 running, 16 waiting)"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("TOOMANYOBJ"), std::string::npos) << o;
    EXPECT_NE(node(0).log_text().find("connect-back to node ghost40 refused"), std::string::npos)
        << node(0).log_text();
    for (pid_t p : waiting) {
        int status = -1;
        ASSERT_TRUE(node(0).wait_exit(p, 90000, &status)) << node(0).output_of(p);
        EXPECT_NE(node(0).output_of(p).find("error accessing node"), std::string::npos) << node(0).output_of(p);
    }
    EXPECT_EQ(access((node(0).root + "/out/launched.txt").c_str(), F_OK), -1);
}

TEST_F(CifRemoteE2E, ASecondConnectJoinsTheOneUnderWayAndTheTimeOutEndsBoth)
{
    // rma has no port daemon: in its place a listener that takes the
    // connection and never answers.  rmb's first CONNECT waits on it; a
    // second CONNECT to rma joins that one (no second connection), and the
    // connect time-out ends both with the node's failure.
    make_remote_nodes({"rmb", "rma"}, "", "", 1);
    set_env(0, "ZEB_CSV_CONNECT_TIMEOUT", "10");
    int ls = node(1).socket_in_node(AF_INET, SOCK_STREAM);
    ASSERT_GE(ls, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(node(1).port);
    inet_pton(AF_INET, node(1).address.c_str(), &sa.sin_addr);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(ls, 8), 0);
    const std::string token = "/TOKEN=0123456789abcdef0123456789abcdef";
    pid_t first = node(0).start_zeb("zeb", {"CONNECT", "rma", token});
    ASSERT_GT(first, 0);
    timeval tv{30, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int held = accept(ls, nullptr, nullptr);
    ASSERT_GE(held, 0) << node(0).output_of(first);
    auto t0 = std::chrono::steady_clock::now();
    std::string o;
    EXPECT_EQ(zeb(0, {"CONNECT", "rma", token}, &o), 1) << o;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(o.find("did not answer in time"), std::string::npos) << o;
    EXPECT_GT(secs, 3.0) << o;
    int status = -1;
    ASSERT_TRUE(node(0).wait_exit(first, 60000, &status));
    std::string f = node(0).output_of(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << f;
    EXPECT_NE(f.find("did not answer in time"), std::string::npos) << f;
    // One connection came, no second.
    int flags = fcntl(ls, F_GETFL);
    fcntl(ls, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(accept(ls, nullptr, nullptr), 0);
    close(held);
    close(ls);
    // The server goes on: a command on rmb itself.
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o;
}

TEST_F(CifRemoteE2E, AStolenTokenFromAnotherAddressIsRefused)
{
    // The token travels on rmc's command line.  Read there (here: from the
    // slow launcher's words) and sent from rmb's address with well-formed
    // connect data, it is refused: no accept data, no request comes.
    make_remote_nodes({"rma", "rmb", "rmc"}, "", "rmc");
    pid_t cmd = node(0).start_zeb("zeb", {"SHOW", "ENVIRONMENT", "/NODE=rmc"});
    ASSERT_GT(cmd, 0);
    const std::string started = node(0).root + "/out/slow.started";
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return access(started.c_str(), F_OK) == 0; }, 60000))
        << node(0).output_of(cmd);
    std::string words = read_file(started);
    size_t at = words.find("/TOKEN=");
    ASSERT_NE(at, std::string::npos) << words;
    std::string token = words.substr(at + 7, 32);
    ASSERT_EQ(token.size(), 32u) << words;
    std::string cd(116, '\0');
    cd[0] = 80; // the id's size, as a node sends it
    cd[80] = (char)0x76; // version 50200438, little-endian
    cd[81] = (char)0x04;
    cd[82] = (char)0xFE;
    cd[83] = (char)0x02;
    cd.replace(84, 32, token);
    int reached = 0;
    for (uint16_t port = 46001; port <= 46004; port++) {
        int fd = node(1).connect_tcp(node(0).address, port, 5000);
        if (fd < 0)
            continue;
        reached++;
        uint32_t n = htonl((uint32_t)cd.size());
        ASSERT_EQ(write(fd, &n, 4), 4);
        ASSERT_EQ(write(fd, cd.data(), cd.size()), (ssize_t)cd.size());
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A refusal is at most an empty message (a zero length), then the
        // end; an accept would be the 84-byte record.
        std::string got;
        char buf[512];
        for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
            got.append(buf, (size_t)k);
        EXPECT_TRUE(got.empty() || got == std::string(4, '\0')) << "port " << port << " answered " << got.size()
                                                                 << " bytes";
        close(fd);
    }
    EXPECT_GT(reached, 0);
    // The command ends as rmc's login does: with the node's error.
    int status = -1;
    ASSERT_TRUE(node(0).wait_exit(cmd, 60000, &status));
    std::string o = node(0).output_of(cmd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << o;
    EXPECT_NE(o.find("error accessing node rmc"), std::string::npos) << o;
    std::string out;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &out), 0) << out;
}

// A browser's link on the command server's object (its first bytes "GET ")
// gets a short answer, status 503 and a text that the pages are not
// available yet, and is closed.  A long request head is answered the same;
// one that never ends (a slow browser) is dropped after the connect-data
// time-out, one beyond the head's bound at once; none of them holds the
// server meanwhile.
TEST_F(CifRemoteE2E, ABrowserLinkIsToldThatThePagesAreNotAvailableYet)
{
    make_remote_nodes({"rma", "rmb"});
    set_env(0, "ZEB_NET_CONNECT_DATA_TIMOUT", "3");
    set_env(0, "ZEB_CSV_MESSAGE_TIMEOUT", "2");
    std::string o;
    ASSERT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rma"}, &o), 0) << o;
    const uint16_t port = object_port();
    ASSERT_NE(port, 0);
    // Sends the bytes (as far as the link takes them) and reads what comes
    // back until the server closes the link; "<open>" when it never does.
    auto browse = [&](const std::string &head, int fd = -1) {
        if (fd < 0)
            fd = node(1).connect_tcp(node(0).address, port, 5000);
        if (fd < 0)
            return std::string("no link");
        set_timeouts(fd, 20);
        for (size_t off = 0; off < head.size();) {
            ssize_t k = send(fd, head.data() + off, head.size() - off, MSG_NOSIGNAL);
            if (k <= 0)
                break;
            off += (size_t)k;
        }
        std::string got;
        char buf[4096];
        ssize_t k;
        while ((k = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)k);
        const bool closed = k == 0 || (k < 0 && errno == ECONNRESET);
        close(fd);
        return closed ? got : std::string("<open>");
    };
    auto answered = [](const std::string &got) {
        const size_t body = got.find("\r\n\r\n");
        return got.rfind("HTTP/1.1 503 ", 0) == 0 && body != std::string::npos &&
               got.find("Content-Length: " + std::to_string(got.size() - body - 4) + "\r\n") < body &&
               got.find("not available yet", body) != std::string::npos;
    };

    // A slow browser: its head has begun and does not end.
    int slow = node(1).connect_tcp(node(0).address, port, 5000);
    ASSERT_GE(slow, 0);
    const std::string slow_head = "GET /index.html HTTP/1.1\r\nHost: rma\r\n";
    ASSERT_EQ(send(slow, slow_head.data(), slow_head.size(), MSG_NOSIGNAL), (ssize_t)slow_head.size());
    const auto t0 = std::chrono::steady_clock::now();

    // Meanwhile a short request and one of about 50,000 bytes are answered
    // at once.
    std::string got = browse("GET / HTTP/1.1\r\nHost: rma\r\n\r\n");
    EXPECT_TRUE(answered(got)) << got;
    std::string big = "GET /" + std::string(2000, 'p') + " HTTP/1.1\r\n";
    for (int i = 0; i < 500; i++)
        big += "X-Pad-" + std::to_string(i) + ": " + std::string(90, 'h') + "\r\n";
    big += "\r\n";
    got = browse(big);
    EXPECT_TRUE(answered(got)) << got.substr(0, 300);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5)
        << "the slow browser held the others";
    // A head beyond the bound ends its link without an answer.
    EXPECT_EQ(browse("GET /" + std::string(70000, 'q')), "");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5);

    // The slow one is dropped after the connect-data time-out.
    EXPECT_TRUE(link_ends_within(slow, 20)) << "the slow browser kept its link";
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 2.0);
    EXPECT_LT(secs, 15.0);
    close(slow);

    // The server serves on, commands and browsers alike.
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=(rma,rmb)"}, &o), 0) << o << node(0).log_text();
    EXPECT_EQ(count(o, "commands sent by default to node"), 2u) << o;
    got = browse("GET /zeb HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answered(got)) << got;
}

TEST_F(CifRemoteE2E, AFloodOfSilentAndHalfSentConnectsCostsOnlyThemselves)
{
    // From rmb's address: 150 connections to rma's object that send
    // nothing, and 50 that send a length prefix and part of a record, then
    // stall.  rma's server serves a command for rmb meanwhile (its own
    // connect-back gets through), and drops the stalled ones after the
    // connect-data time-out.
    make_remote_nodes({"rma", "rmb"});
    set_env(0, "ZEB_NET_CONNECT_DATA_TIMOUT", "3");
    std::string o;
    ASSERT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rma"}, &o), 0) << o;
    const uint16_t port = object_port();
    ASSERT_NE(port, 0);
    std::vector<int> flood;
    for (int i = 0; i < 200; i++) {
        int fd = node(1).connect_tcp(node(0).address, port, 5000);
        if (fd < 0)
            continue;
        if (i >= 150) {
            uint32_t n = htonl(116);
            (void)!write(fd, &n, 4);
            (void)!write(fd, "0123456789", 10);
        }
        flood.push_back(fd);
    }
    EXPECT_GE(flood.size(), 150u);
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o << node(0).log_text();
    EXPECT_NE(o.find("commands sent by default to node rmb"), std::string::npos) << o;
    // Every one of them is closed by rma within the time-out and a little.
    size_t closed = 0;
    for (int fd : flood) {
        timeval tv{15, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        ssize_t k;
        while ((k = read(fd, buf, sizeof buf)) > 0) {
        }
        if (k == 0 || (k < 0 && errno == ECONNRESET))
            closed++;
        close(fd);
    }
    EXPECT_EQ(closed, flood.size());
    // And serves on, over the link it has.
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=(rma,rmb)"}, &o), 0) << o;
    EXPECT_EQ(count(o, "commands sent by default to node"), 2u) << o;
}

TEST_F(CifRemoteE2E, APeerThatStopsReadingLosesItsLinkNotItsAnswers)
{
    // This test plays rma to rmb: a port daemon and an object of its own
    // on rma's address take rmb's CONNECT, then send thousands of requests
    // and read nothing.  rmb's answers pile up; past the bound of its write
    // queue rmb closes the link (leaving out answers silently would leave
    // their commands waiting for ever).  Read at last, the link ends.
    make_remote_nodes({"rmb", "rma"}, "", "", 1);
    int fd = accept_connect_as_rma(true);
    ASSERT_GE(fd, 0);
    const int sent = send_requests_for_rmb(fd, 6000);
    EXPECT_GT(sent, 1000);
    sleep(5);
    // Read at last: the link ends (the rest of what rmb had written, then
    // its close).
    EXPECT_TRUE(link_ends_within(fd, 30)) << "the link stayed open";
    close(fd);
    // rmb serves on.
    std::string o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o;
}

TEST_F(CifRemoteE2E, BigAnswersToAPeerThatStopsReadingAreBoundedInBytes)
{
    // As above, with the byte bound of rmb's write queue at its least: the
    // link ends on the bytes waiting, long before the count of records
    // would end it, and the operator log says so.
    make_remote_nodes({"rmb", "rma"}, "", "", 1);
    set_env(0, "ZEB_CSV_WRITE_QUEUE_BYTES", "65536");
    int fd = accept_connect_as_rma(true);
    ASSERT_GE(fd, 0);
    set_timeouts(fd, 5);
    const int sent = send_requests_for_rmb(fd, 3000);
    EXPECT_GT(sent, 10);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return node(0).log_text().find("bytes wait to be written, at most 65536") !=
                                                std::string::npos; },
                                   60000))
        << "sent " << sent << "\n" << node(0).log_text();
    EXPECT_NE(node(0).log_text().find("link to node rma closed: it takes no more"), std::string::npos)
        << node(0).log_text();
    EXPECT_TRUE(link_ends_within(fd, 30)) << "the link stayed open";
    close(fd);
    std::string o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o;
}

TEST_F(CifRemoteE2E, ManyLinesOfOneCommandCrossTheLinkInFewRecordsAndArriveWhole)
{
    // This test plays rma to rmb.  SHOW ENVIRONMENT refuses to run in a
    // command server with a line of text and a message that the output
    // width of the request cuts into lines: at width 8, a dozen and more.  The
    // lines that wait behind the first record's write are joined into one
    // record, so the command crosses the link in fewer records than lines;
    // each record stays one text with its NUL, a message line ("%ZEB-")
    // starts a record of its own, and the text is the one at width 80
    // with its cuts moved.
    make_remote_nodes({"rmb", "rma"}, "", "", 1);
    int fd = accept_connect_as_rma(false);
    ASSERT_GE(fd, 0);
    // The answer's texts (each a record) until the final response.
    auto answer = [&](uint32_t id, uint32_t width, std::vector<std::string> *texts) {
        std::string req = request_for_rmb(id, "SHOW ENVIRONMENT", width), got;
        if (!zeb_test_full_io(fd, req.data(), req.size(), false))
            return false;
        while (read_message(fd, &got)) {
            uint32_t code = 0, len = 0;
            if (got.size() < 200)
                return false;
            std::memcpy(&code, got.data() + 192, 4);
            std::memcpy(&len, got.data() + 196, 4);
            EXPECT_EQ(len, got.size() - 200);
            if (code == 3)
                return true;
            if (code == 2)
                texts->push_back(got.substr(200));
        }
        return false;
    };
    std::vector<std::string> wide, narrow;
    ASSERT_TRUE(answer(1, 80, &wide));
    ASSERT_TRUE(answer(2, 8, &narrow));
    close(fd);
    std::string wide_text, narrow_text;
    size_t lines = 0;
    for (const std::string &t : wide)
        wide_text += t.substr(0, t.find('\0'));
    for (const std::string &t : narrow) {
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.find('\0'), t.size() - 1) << "a text record holds one NUL, at its end";
        std::string data = t.substr(0, t.size() - 1);
        for (size_t at = data.find("%ZEB-", 1); at != std::string::npos; at = data.find("%ZEB-", at + 1))
            EXPECT_NE(data[at - 1], '\n') << "a message line inside a joined record: " << data;
        lines += count(data, "\n");
        narrow_text += data;
    }
    EXPECT_GE(lines, 10u) << narrow_text;
    EXPECT_LT(narrow.size() * 2, lines) << narrow.size() << " records for " << lines << " lines:\n" << narrow_text;
    // The same text with its cuts moved.
    auto joined = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
        return s;
    };
    EXPECT_NE(wide_text.find("%ZEB-"), std::string::npos) << wide_text;
    EXPECT_EQ(joined(wide_text), joined(narrow_text)) << narrow_text;
}

TEST_F(CifRemoteE2E, ShowVariableOfTheServerAnswersARequestFromAnotherNode)
{
    // This test plays rma to rmb.  Each response written to another node
    // reads the link settings, which records them in the very table that
    // SHOW VARIABLE lists: the listing must not hold the table while its
    // lines go out, or the server stops for good.
    make_remote_nodes({"rmb", "rma"}, "", "", 1);
    int fd = accept_connect_as_rma(false);
    ASSERT_GE(fd, 0);
    set_timeouts(fd, 20);
    // The answer's text until the final response, and its status.
    auto answer = [&](uint32_t id, const std::string &command, std::string *text, int32_t *sts) {
        std::string req = request_for_rmb(id, command), got;
        text->clear();
        if (!zeb_test_full_io(fd, req.data(), req.size(), false))
            return false;
        while (read_message(fd, &got)) {
            uint32_t code = 0;
            if (got.size() < 200)
                return false;
            std::memcpy(&code, got.data() + 192, 4);
            std::memcpy(sts, got.data() + 188, 4);
            if (code == 2 || code == 3)
                *text += got.substr(200, got.find('\0', 200) - 200);
            if (code == 3)
                return true;
        }
        return false;
    };
    struct row_t {
        const char *command;
        const char *present;
        const char *absent; // or nullptr
    };
    static const row_t rows[] = {
        {"SHOW VARIABLE * /SERVER", "CSV_CONNECT_TIMEOUT", nullptr},
        {"SHOW VARIABLE CSV_C* /SERVER", "CSV_CONNECT_TIMEOUT", "IPC_"},
        {"SHOW VARIABLE NO_SUCH_SETTING /SERVER", "Command Server Variables", "CSV_"},
    };
    uint32_t id = 1;
    for (int round = 0; round < 2; round++)
        for (const row_t &r : rows) {
            SCOPED_TRACE(r.command);
            std::string text;
            int32_t sts = 0;
            ASSERT_TRUE(answer(id++, r.command, &text, &sts)) << "no final response within 20 s" << text;
            EXPECT_TRUE(zeb_sts_ok((zeb_status_t)sts)) << std::hex << sts << ": " << text;
            EXPECT_NE(text.find("Command Server Variables"), std::string::npos) << text;
            EXPECT_NE(text.find(r.present), std::string::npos) << text;
            if (r.absent != nullptr) {
                EXPECT_EQ(text.find(r.absent), std::string::npos) << text;
            }
        }
    // The responses did read the link's settings.
    std::string text;
    int32_t sts = 0;
    EXPECT_TRUE(answer(id++, "SHOW VARIABLE CSV_W* /SERVER", &text, &sts)) << text;
    EXPECT_NE(text.find("CSV_WRITE_QUEUE_BYTES"), std::string::npos) << text;
    close(fd);
}

TEST_F(CifRemoteE2E, AHalfSentRequestLosesItsLinkAQuietOneKeepsIt)
{
    // Plays rma to rmb.  A link that carries nothing stays open past the
    // record time-out; one that sends a request's length and part of its
    // body, then stalls, is closed by rmb once the time-out has passed.
    make_remote_nodes({"rmb", "rma"}, "", "", 1);
    set_env(0, "ZEB_CSV_MESSAGE_TIMEOUT", "2");
    int fd = accept_connect_as_rma(false);
    ASSERT_GE(fd, 0);
    // Quiet: still open after twice the time-out.
    EXPECT_FALSE(link_ends_within(fd, 5));
    // A whole request is answered on it.
    std::string req = request_for_rmb(1, "SHOW ENVIRONMENT");
    ASSERT_TRUE(zeb_test_full_io(fd, req.data(), req.size(), false));
    std::string body;
    set_timeouts(fd, 30);
    bool final_seen = false;
    while (!final_seen && read_message(fd, &body))
        final_seen = body.size() >= 200 && (uint8_t)body[192] == 3; // reply code 3: the final one
    EXPECT_TRUE(final_seen);
    // Half of the next one, then nothing.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(zeb_test_full_io(fd, req.data(), 1000, false));
    EXPECT_TRUE(link_ends_within(fd, 30)) << "the half-sent request kept the link";
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 1.5);
    EXPECT_LT(secs, 15.0);
    close(fd);
    EXPECT_NE(node(0).log_text().find("link to node rma closed: a record from it stayed half-received for 2 seconds"),
              std::string::npos)
        << node(0).log_text();
    std::string o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 0) << o;
}

TEST_F(CifRemoteE2E, ANodeThatTakesCommandsAndGoesSilentEndsThem)
{
    // Plays rmb to rma: rma's launcher only notes its words (the token);
    // the test connects back from rmb's address with that token, takes
    // the command and answers nothing: the command ends after rma's
    // response time-out.  A second command on the same link gets half a
    // response, then nothing: rma closes the link after its record
    // time-out and that command ends too.
    make_remote_nodes({"rma", "rmb"});
    const std::string words = node(0).root + "/out/words.txt";
    const std::string launcher = node(0).root + "/out/noting.sh";
    std::ofstream(launcher) << "#!/bin/sh\necho \"$*\" > " << words << ".tmp\nmv " << words << ".tmp " << words
                            << "\nexec sleep 60\n";
    chmod(launcher.c_str(), 0755);
    set_env(0, "ZEB_CSV_LAUNCHER", launcher);
    set_env(0, "ZEB_CSV_RESPONSE_TIMEOUT", "6");
    set_env(0, "ZEB_CSV_MESSAGE_TIMEOUT", "2");
    pid_t cmd = node(0).start_zeb("zeb", {"SHOW", "ENVIRONMENT", "/NODE=rmb"});
    ASSERT_GT(cmd, 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return access(words.c_str(), F_OK) == 0; }, 60000))
        << node(0).output_of(cmd);
    std::string w = read_file(words);
    size_t at = w.find("/TOKEN=");
    ASSERT_NE(at, std::string::npos) << w;
    std::string token = w.substr(at + 7, 32);
    int fd = -1;
    std::string body;
    for (uint16_t port = 46001; port <= 46004 && fd < 0; port++) {
        fd = node(1).connect_tcp(node(0).address, port, 5000);
        if (fd < 0)
            continue;
        set_timeouts(fd, 10);
        std::string cd = framed(conn_record(token));
        if (!zeb_test_full_io(fd, cd.data(), cd.size(), false) || !read_message(fd, &body) || body.size() != 84) {
            close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0) << "no object took the token";
    set_timeouts(fd, 30);
    ASSERT_TRUE(read_message(fd, &body));
    ASSERT_EQ(body.size(), 5356u);
    EXPECT_EQ(body.compare(356, 16, "SHOW ENVIRONMENT"), 0) << body.substr(356, 80);
    // Silence.
    int status = -1;
    ASSERT_TRUE(node(0).wait_exit(cmd, 60000, &status));
    std::string o = node(0).output_of(cmd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << o;
    EXPECT_NE(o.find("node rmb did not answer within 6 seconds"), std::string::npos) << o;
    EXPECT_NE(o.find("error accessing node rmb"), std::string::npos) << o;

    // The link stays; the next command goes on it at once.
    cmd = node(0).start_zeb("zeb", {"SHOW", "ENVIRONMENT", "/NODE=rmb"});
    ASSERT_GT(cmd, 0);
    ASSERT_TRUE(read_message(fd, &body));
    ASSERT_EQ(body.size(), 5356u);
    // A response's length and 50 of its bytes.
    std::string half = framed(std::string(300, 'r')).substr(0, 54);
    ASSERT_TRUE(zeb_test_full_io(fd, half.data(), half.size(), false));
    EXPECT_TRUE(link_ends_within(fd, 30)) << "the half-sent response kept the link";
    close(fd);
    ASSERT_TRUE(node(0).wait_exit(cmd, 60000, &status));
    o = node(0).output_of(cmd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << o;
    EXPECT_NE(o.find("link to node rmb closed: a record from it stayed half-received for 2 seconds"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("error accessing node rmb"), std::string::npos) << o;
    EXPECT_EQ(o.find("did not answer"), std::string::npos) << o;
}

TEST_F(CifRemoteE2E, TheLauncherOutputCannotDriveTheTerminal)
{
    // A launcher (a remote shell's banner, a hostile login script) that
    // writes escape sequences and control bytes: the operator sees them
    // spelled out, and no byte of them reaches the terminal.
    make_remote_nodes({"rma", "rmb"});
    const std::string launcher = node(0).root + "/out/noisy.sh";
    std::ofstream(launcher) << "#!/bin/sh\nprintf 'banner \\033]0;owned\\007\\033[2J caf\\303\\251\\r\\nbell\\007 "
                               "csi\\302\\233m\\n' >&2\nexit 255\n";
    chmod(launcher.c_str(), 0755);
    set_env(0, "ZEB_CSV_LAUNCHER", launcher);
    std::string o;
    EXPECT_EQ(zeb(0, {"SHOW", "ENVIRONMENT", "/NODE=rmb"}, &o), 1) << o;
    EXPECT_NE(o.find("banner \\x1b]0;owned\\x07\\x1b[2J caf\xc3\xa9\nbell\\x07 csi\\xc2\\x9bm\n"), std::string::npos)
        << o;
    EXPECT_NE(o.find("error accessing node rmb"), std::string::npos) << o;
    for (char ch : o) {
        unsigned char b = (unsigned char)ch;
        EXPECT_TRUE(b >= 0x20 || b == '\n' || b == '\t') << "control byte " << (int)b << " in " << o;
    }
}

} // namespace
