// The port daemon as a node runs it: "zeb zebd" started by the harness,
// asked over TCP as other nodes, browsers and command servers ask it.
#include "harness.h"

#include "knl/knl_zebd.h"
#include "tests/common/sock.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A pid that no process can have (above the system's pid limit).
constexpr unsigned kDeadPid = 2147483632u;

std::string port_request(const std::string &object, const std::string &group)
{
    std::string text = object + " " + group;
    text.push_back('\0');
    uint32_t l = (uint32_t)text.size();
    std::string req = {(char)(l >> 24), (char)(l >> 16), (char)(l >> 8), (char)l};
    return req + text;
}

std::string port_reply(uint16_t port)
{
    return std::string("\0\0\0\2", 4) + (char)(port >> 8) + (char)(port & 0xFF);
}

// Everything the peer sends until it closes, or until timeout_ms passed
// (*closed false then).
std::string recv_all(int fd, int timeout_ms, bool *closed = nullptr)
{
    std::string text;
    bool end = zeb_e2e_wait_until(
        [&] {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return false;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                text.append(buf, (size_t)n);
                return false;
            }
            return n == 0 || (errno != EAGAIN && errno != EINTR);
        },
        timeout_ms);
    if (closed != nullptr)
        *closed = end;
    return text;
}

// True when something (bytes or the end) arrives within timeout_ms.
bool answers_within(int fd, int timeout_ms)
{
    return zeb_e2e_wait_until(
        [&] {
            struct pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        },
        timeout_ms);
}

std::string make_padding(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "abcdefghijklmnopqrstuvwxyz0123456789\n";
    s.resize(n);
    return s;
}

class ZebdTest : public ::testing::Test {
protected:
    zeb_e2e_cluster_t cluster;
    pid_t zebd = -1;

    void make_nodes(const std::vector<std::string> &names, bool need_netns)
    {
        std::string no_netns = zeb_e2e_netns_unavailable();
        if (need_netns && !no_netns.empty())
            GTEST_SKIP() << no_netns;
        std::string why;
        ASSERT_TRUE(cluster.setup(names, no_netns.empty(), &why)) << why;
    }

    void SetUp() override { make_nodes({"zeba"}, false); }

    zeb_e2e_node_t &node(size_t i = 0) { return cluster.node(i); }

    // One request from node `from` to node `to`'s daemon: what came back
    // before the daemon closed.
    std::string ask(const std::string &bytes, size_t from = 0, size_t to = 0, int timeout_ms = 5000)
    {
        int fd = node(from).connect_tcp(node(to).address, node(to).port, 2000);
        if (fd < 0)
            return "<no connection>";
        zeb_test_send_all(fd, bytes);
        std::string reply = recv_all(fd, timeout_ms);
        close(fd);
        return reply;
    }

    // The daemon answers a port request (all set up, key published).
    bool daemon_serves(size_t i = 0)
    {
        int fd = node(i).connect_tcp(node(i).address, node(i).port, 200);
        if (fd < 0)
            return false;
        zeb_test_send_all(fd, port_request("NOOBJ", "nogroup"));
        std::string r = recv_all(fd, 1000);
        close(fd);
        return r == port_reply(0);
    }

    void start_daemon(size_t i = 0)
    {
        zebd = node(i).start_zeb("zebd", {"zebd"});
        ASSERT_GT(zebd, 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return daemon_serves(i) || !node(i).running(zebd); }, 15000));
        ASSERT_TRUE(node(i).running(zebd)) << node(i).log_text();
    }

    void set_param(const std::string &group, const std::string &name, const std::string &value, size_t i = 0)
    {
        std::string out;
        ASSERT_EQ(node(i).run_child("set-param", {group, name, value}, 30000, &out), 0) << out;
    }

    void set_user_param(const std::string &user, const std::string &name, const std::string &value, size_t i = 0)
    {
        std::string out;
        ASSERT_EQ(node(i).run_child("set-user-param", {user, name, value}, 30000, &out), 0) << out;
    }

    std::string get_param(const std::string &group, const std::string &name, size_t i = 0)
    {
        std::string out;
        EXPECT_EQ(node(i).run_child("get-param", {group, name}, 30000, &out), 0) << out;
        return zeb_e2e_result_of(out, "value");
    }

    void write_root_file(const std::string &name, const std::string &text, size_t i = 0)
    {
        std::ofstream f(node(i).root + "/" + name, std::ios::binary | std::ios::trunc);
        f << text;
    }
};

// ---- port requests ----------------------------------------------------------

TEST_F(ZebdTest, PortRequestsAnswerFromTheParameterStore)
{
    start_daemon();
    std::string me = std::to_string(getpid());
    set_param("tgrp", "LIVEOBJ", "4711 " + me);
    set_param("tgrp", "DEADOBJ", "4712 " + std::to_string(kDeadPid));
    set_param("tgrp", "NOPIDOBJ", "4713 0");
    set_param("tgrp", "JUNKOBJ", "not a port");
    struct row_t {
        const char *object, *group;
        uint16_t port;
    } rows[] = {
        {"LIVEOBJ", "tgrp", 4711}, // owner alive
        {"DEADOBJ", "tgrp", 0},    // owner gone
        {"NOPIDOBJ", "tgrp", 4713}, // no owner named: taken as it is
        {"JUNKOBJ", "tgrp", 0},    // value does not scan
        {"LIVEOBJ", "other", 0},   // another group
        {"NOSUCH", "tgrp", 0},     // unknown object
        {"LIVEOBJ", "bad/grp", 0}, // a group that cannot be a name
    };
    for (const row_t &r : rows)
        EXPECT_EQ(ask(port_request(r.object, r.group)), port_reply(r.port)) << r.object << " " << r.group;
    EXPECT_TRUE(node().running(zebd));
}

TEST_F(ZebdTest, BadLengthsGetNoReplyAndTheDaemonGoesOn)
{
    start_daemon();
    set_param("tgrp", "LIVEOBJ", "4711 " + std::to_string(getpid()));
    const std::string lengths[] = {
        std::string("\0\0\0\0", 4),             // 0
        std::string("\0\0\1\0", 4),             // 256
        std::string("\xff\xff\xff\xff", 4),     // huge
        std::string("\0\0\0\x10", 4) + "short", // fewer bytes than announced, then the end
    };
    for (const std::string &req : lengths) {
        int fd = node().connect_tcp(node().address, node().port, 2000);
        ASSERT_GE(fd, 0);
        zeb_test_send_all(fd, req);
        shutdown(fd, SHUT_WR);
        bool closed = false;
        EXPECT_EQ(recv_all(fd, 5000, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(ask(port_request("LIVEOBJ", "tgrp")), port_reply(4711));
}

TEST_F(ZebdTest, SplitRequestsAreAssembled)
{
    start_daemon();
    set_param("tgrp", "LIVEOBJ", "4711 " + std::to_string(getpid()));
    const std::string req = port_request("LIVEOBJ", "tgrp");
    // Cut inside the length word, inside the names, and just before the 0.
    for (size_t cut : {2ul, 6ul, req.size() - 1}) {
        int fd = node().connect_tcp(node().address, node().port, 2000);
        ASSERT_GE(fd, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        zeb_test_send_all(fd, req.substr(0, cut));
        // Half a request: no answer, and the connection stays open.
        EXPECT_FALSE(answers_within(fd, 300)) << "cut at " << cut;
        zeb_test_send_all(fd, req.substr(cut));
        EXPECT_EQ(recv_all(fd, 5000), port_reply(4711)) << "cut at " << cut;
        close(fd);
    }
    // An HTTP request whose header lines come in two pieces.
    int fd = node().connect_tcp(node().address, node().port, 2000);
    ASSERT_GE(fd, 0);
    zeb_test_send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_FALSE(answers_within(fd, 300));
    zeb_test_send_all(fd, "Accept: */*\r\n\r\n");
    std::string page = recv_all(fd, 5000);
    close(fd);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\n\n<html>", 0), 0u) << page;
}

TEST_F(ZebdTest, ResettingAndSilentClientsHoldNobodyUp)
{
    start_daemon();
    set_param("tgrp", "LIVEOBJ", "4711 " + std::to_string(getpid()));
    // One client says nothing and keeps its connection.
    int silent = node().connect_tcp(node().address, node().port, 2000);
    ASSERT_GE(silent, 0);
    // Others connect and reset, some in the middle of a request.
    for (int i = 0; i < 40; i++) {
        int fd = node().connect_tcp(node().address, node().port, 2000);
        ASSERT_GE(fd, 0);
        if (i % 3 == 1)
            zeb_test_send_all(fd, port_request("LIVEOBJ", "tgrp").substr(0, 7));
        if (i % 3 == 2)
            zeb_test_send_all(fd, "GET / HT");
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    }
    // Meanwhile the daemon answers at once, the silent client notwithstanding.
    int fd = node().connect_tcp(node().address, node().port, 2000);
    ASSERT_GE(fd, 0);
    zeb_test_send_all(fd, port_request("LIVEOBJ", "tgrp"));
    EXPECT_TRUE(answers_within(fd, 1000));
    EXPECT_EQ(recv_all(fd, 5000), port_reply(4711));
    close(fd);
    // More connections than the daemon keeps: the oldest silent ones make
    // room, and a real request still gets through.
    std::vector<int> idle;
    for (int i = 0; i < KNL_ZEBD_MAX_CONNECTIONS + 8; i++) {
        int s = node().connect_tcp(node().address, node().port, 2000);
        if (s >= 0)
            idle.push_back(s);
    }
    EXPECT_EQ(ask(port_request("LIVEOBJ", "tgrp")), port_reply(4711));
    for (int s : idle)
        close(s);
    close(silent);
    EXPECT_TRUE(node().running(zebd));
}

// ---- HTTP ---------------------------------------------------------------------------

TEST_F(ZebdTest, EntryPageWithoutServers)
{
    start_daemon();
    std::string page = ask("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\n\n<html>\n<head>\n" KNL_ZEBD_STYLE_LINK
                         "<TITLE>No ZEB HTTP Servers Available</TITLE>\n",
                         0),
              0u)
        << page;
    EXPECT_NE(page.find("There are no\nZEB HTTP servers available.\n"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
}

TEST_F(ZebdTest, EntryPageEscapesNamesAndNamesTheNodesPort)
{
    node().port = 46123; // not the default: the page must name this one
    start_daemon();
    std::string me = std::to_string(getpid());
    set_user_param("alice", "http_info", "5001 " + me);
    set_user_param("<b>o'x&y", "http_info", "5002 " + me);
    set_user_param("gone", "http_info", "5003 " + std::to_string(kDeadPid));
    std::string page = ask("GET /index.html HTTP/1.1\r\nHost: zeba\r\n\r\n");
    EXPECT_NE(page.find("<TITLE>Select the ZEB HTTP Server</TITLE>\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<OPTION value='id5001'>alice on port 5001\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<OPTION value='id5002'>&lt;b&gt;o&#39;x&amp;y on port 5002\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>o'x"), std::string::npos);
    EXPECT_EQ(page.find("gone"), std::string::npos);
    EXPECT_NE(page.find("ports[5001] = '1';\n"), std::string::npos);
    EXPECT_NE(page.find("  top.location = 'http://' + nodename + ':46123' + filename;\n"), std::string::npos) << page;
    EXPECT_EQ(page.find(":46000'"), std::string::npos);
    if (cluster.use_netns) {
        EXPECT_NE(page.find("var nodename='zeba';\n"), std::string::npos) << page;
    }
}

TEST_F(ZebdTest, TemplatesAreSentWithTheirTokensReplaced)
{
    start_daemon();
    write_root_file("host.html", "'zeb_hostname'");
    std::string host = ask("GET /?&template=host.html& HTTP/1.0\r\n\r\n");
    ASSERT_EQ(host.rfind(KNL_ZEBD_TEMPLATE_STATUS, 0), 0u) << host;
    host = host.substr(std::strlen(KNL_ZEBD_TEMPLATE_STATUS));
    EXPECT_FALSE(host.empty());
    if (cluster.use_netns) {
        EXPECT_EQ(host, "zeba");
    }

    // Tokens at the start, across the 2048-byte read boundary, twice in a
    // row, after a stray quote, and cut off by the end of the file.
    const std::string port = std::to_string(node().port);
    std::string body = "Content-Type: text/html\r\n\r\n'zeb_hostname' ";
    std::string expect = "Content-Type: text/html\r\n\r\n" + host + " ";
    std::string pad = make_padding(2048 - body.size() - 5);
    body += pad + "'zeb_server_port''zeb_hostname' x ''zeb_server_port' 'zeb_host";
    expect += pad + port + host + " x '" + port + " 'zeb_host";
    write_root_file("page.html", body);
    EXPECT_EQ(ask("GET /?&template=page.html& HTTP/1.0\r\n\r\n"), KNL_ZEBD_TEMPLATE_STATUS + expect);

    // A big template goes out whole.
    std::string big = make_padding(300000) + "'zeb_server_port'";
    write_root_file("big.html", big);
    std::string got = ask("GET /?&template=big.html& HTTP/1.0\r\n\r\n", 0, 0, 15000);
    EXPECT_EQ(got.size(), std::strlen(KNL_ZEBD_TEMPLATE_STATUS) + 300000 + port.size());
    EXPECT_EQ(got.substr(got.size() - port.size()), port);
}

TEST_F(ZebdTest, OnlyPageFilesOfTheRootDirectoryAreTemplates)
{
    start_daemon();
    write_root_file("page.html", "fine");
    write_root_file("secret", "do not serve");
    // A page name that is a second name of another file, or a symbolic
    // link to it: the other file may be the parameter store.
    ASSERT_EQ(link((node().root + "/secret").c_str(), (node().root + "/hard.html").c_str()), 0);
    ASSERT_EQ(symlink("secret", (node().root + "/soft.html").c_str()), 0);
    struct row_t {
        const char *name;  // as requested
        const char *shown; // in the not-found page
    } rows[] = {
        {"../page.html", "../page.html"},
        {"sub/page.html", "sub/page.html"},
        {"ZEBENVPS", "ZEBENVPS"}, // the parameter store
        {"zeb_node.uid", "zeb_node.uid"},
        {"secret", "secret"},
        {"missing.html", "missing.html"},
        {"hard.html", "hard.html"},
        {"soft.html", "soft.html"},
        {"<script>x</script>.html", "&lt;script&gt;x&lt;/script&gt;.html"},
    };
    for (const row_t &r : rows) {
        std::string page = ask(std::string("GET /?&template=") + r.name + "& HTTP/1.0\r\n\r\n");
        EXPECT_NE(page.find(std::string("Template file <em>'") + r.shown + "'</em> not found."), std::string::npos)
            << r.name << ": " << page;
        EXPECT_EQ(page.find("do not serve"), std::string::npos);
        EXPECT_EQ(page.find("<script>"), std::string::npos);
    }
    EXPECT_EQ(ask("GET /?&template=page.html& HTTP/1.0\r\n\r\n"), std::string(KNL_ZEBD_TEMPLATE_STATUS) + "fine");
}

// Clients that ask for a large template and never read take every
// connection the daemon keeps, all of them writing: a port look-up is
// still answered at once, each time (the one that has been writing
// longest makes room).
TEST_F(ZebdTest, SlowReadersOfALargeTemplateHoldNoLookUpUp)
{
    start_daemon();
    set_param("tgrp", "LIVEOBJ", "4711 " + std::to_string(getpid()));
    {
        std::ofstream f(node().root + "/large.html", std::ios::binary | std::ios::trunc);
    }
    ASSERT_EQ(truncate((node().root + "/large.html").c_str(), 64L << 20), 0);
    std::vector<int> slow;
    for (int i = 0; i < KNL_ZEBD_MAX_CONNECTIONS; i++) {
        int fd = node().socket_in_node(AF_INET, SOCK_STREAM);
        ASSERT_GE(fd, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(node().port);
        inet_pton(AF_INET, node().address.c_str(), &sa.sin_addr);
        ASSERT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof sa), 0);
        slow.push_back(fd);
        zeb_test_send_all(fd, "GET /?&template=large.html& HTTP/1.0\r\n\r\n");
        // The answer has begun: this connection is writing now.
        ASSERT_TRUE(answers_within(fd, 2000)) << "reader " << i;
    }
    // A look-up held up by the slow readers would wait for their time-out
    // (ZEBD_TIMOUT, 10 s).  "At once" is bounded well below that, not at a
    // figure a sanitizer build sharing a loaded machine with the flood
    // tests can miss (it took 1.0 to 1.7 s there).
    constexpr int at_once_ms = 3000;
    for (int round = 0; round < 5; round++) {
        int fd = node().connect_tcp(node().address, node().port, 2000);
        ASSERT_GE(fd, 0);
        auto t0 = std::chrono::steady_clock::now();
        zeb_test_send_all(fd, port_request("LIVEOBJ", "tgrp"));
        EXPECT_TRUE(answers_within(fd, at_once_ms)) << "look-up " << round << " waited for the slow readers";
        EXPECT_EQ(recv_all(fd, 2000), port_reply(4711));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count(),
                  at_once_ms);
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : slow)
        close(fd);
    EXPECT_TRUE(node().running(zebd));
}

TEST_F(ZebdTest, AnonymousAccessWithoutAServer)
{
    start_daemon();
    std::string page = ask("GET /?&access=anonymous& HTTP/1.0\r\n\r\n");
    EXPECT_NE(page.find("Your request requires the presence of an ZEB HTTP server enabled for anonymous access."),
              std::string::npos)
        << page;
}

// ---- stopping -----------------------------------------------------------------------

TEST_F(ZebdTest, StopsOnlyOnAStopRequestWithTheNodesKey)
{
    start_daemon();
    std::string key = get_param(KNL_ZEBD_GROUP, KNL_ZEBD_KEY_NAME);
    ASSERT_EQ(key.size(), (size_t)KNL_ZEBD_KEY_LEN);
    std::string wrong = key;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    // No key, a wrong key, a short key: the daemon goes on.
    for (const std::string &req : {std::string("DIE "), "DIE " + wrong, "DIE " + key.substr(0, 31)}) {
        int fd = node().connect_tcp("127.0.0.1", node().port, 2000);
        ASSERT_GE(fd, 0);
        zeb_test_send_all(fd, req);
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(recv_all(fd, 5000), "");
        close(fd);
        EXPECT_TRUE(daemon_serves()) << req;
    }
    EXPECT_TRUE(node().running(zebd));

    // ZEBD_PID names the daemon, with its start time.
    std::string pid = get_param(KNL_ZEBD_GROUP, KNL_ZEBD_PID_NAME);
    EXPECT_EQ(pid.rfind(std::to_string(zebd) + " ", 0), 0u) << pid;
    EXPECT_EQ(pid.size(), std::to_string(zebd).size() + 17);

    // A command server's stop request, over the loopback interface.
    std::string out;
    EXPECT_EQ(node().run_child("stop-zebd", {}, 30000, &out), 0) << out;
    int status = -1;
    ASSERT_TRUE(node().wait_exit(zebd, 5000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status; // the daemon always ends with 1
}

// ---- two nodes ----------------------------------------------------------------------

class ZebdTwoNodes : public ZebdTest {
protected:
    void SetUp() override { make_nodes({"zeba", "zebb"}, true); }
};

TEST_F(ZebdTwoNodes, AStopRequestFromAnotherNodeIsRefused)
{
    start_daemon(0);
    std::string key = get_param(KNL_ZEBD_GROUP, KNL_ZEBD_KEY_NAME, 0);
    ASSERT_EQ(key.size(), (size_t)KNL_ZEBD_KEY_LEN);
    // Node B knows the key (as if it had leaked) but is not this machine.
    int fd = node(1).connect_tcp(node(0).address, node(0).port, 2000);
    ASSERT_GE(fd, 0);
    zeb_test_send_all(fd, "DIE " + key);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(recv_all(fd, 5000), "");
    close(fd);
    EXPECT_TRUE(daemon_serves(0));
    EXPECT_TRUE(node(0).running(zebd));
    // Port look-ups from B are served.
    set_param("tgrp", "LIVEOBJ", "4711 " + std::to_string(getpid()), 0);
    EXPECT_EQ(ask(port_request("LIVEOBJ", "tgrp"), 1, 0), port_reply(4711));
    // From node A's own address (not loopback), with the key: it stops.
    fd = node(0).connect_tcp(node(0).address, node(0).port, 2000);
    ASSERT_GE(fd, 0);
    zeb_test_send_all(fd, "DIE " + key);
    shutdown(fd, SHUT_WR);
    recv_all(fd, 5000);
    close(fd);
    int status = -1;
    ASSERT_TRUE(node(0).wait_exit(zebd, 5000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status; // the daemon always ends with 1
}

TEST_F(ZebdTwoNodes, ALinkByNodeNameCarriesMessagesAndReportsTheFailure)
{
    // Node B: its port daemon and a process that offers an object.
    start_daemon(1);
    pid_t echo = node(1).start_child("echo", "link-echo", {"E2EOBJ", "e2egrp"});
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return !zeb_e2e_result_of(node(1).output_of(echo), "listening").empty() || !node(1).running(echo); },
        30000));
    ASSERT_EQ(zeb_e2e_result_of(node(1).output_of(echo), "listening"), "1") << node(1).output_of(echo);

    // Node A: a process opens a link to that object by node B's name.
    pid_t client = node(0).start_child("client", "link-client", {"zebb", "E2EOBJ", "e2egrp", "3"});
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return !zeb_e2e_result_of(node(0).output_of(client), "waiting").empty() || !node(0).running(client); },
        30000));
    std::string out = node(0).output_of(client);
    ASSERT_EQ(zeb_e2e_result_of(out, "waiting"), "1") << out << node(0).log_text();
    EXPECT_EQ(zeb_e2e_result_of(out, "connect"), "004a003a");
    EXPECT_EQ(zeb_e2e_result_of(out, "accept_data"), "welcome");
    EXPECT_EQ(zeb_e2e_result_of(out, "got3"), "pong:ping 3");
    EXPECT_EQ(zeb_e2e_result_of(node(1).output_of(echo), "connect_data"), "hello from the client");

    // B's process dies: A's waiting read ends with the link's failure.
    node(1).kill(echo);
    int status = -1;
    ASSERT_TRUE(node(0).wait_exit(client, 30000, &status)) << node(0).output_of(client);
    out = node(0).output_of(client);
    EXPECT_EQ(zeb_e2e_result_of(out, "link_end"), "fff80090") << out; // KNL_STS_LINKFAIL, severity F
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    // An object nobody offers (its owner gone): B's daemon answers port 0
    // and the connect is refused.
    std::string refused;
    EXPECT_EQ(node(0).run_child("link-client", {"zebb", "E2EOBJ", "e2egrp", "0"}, 30000, &refused), 0) << refused;
    EXPECT_EQ(zeb_e2e_result_of(refused, "connect"), "fffe0090") << refused; // KNL_STS_REFUSED, severity F
}

} // namespace
