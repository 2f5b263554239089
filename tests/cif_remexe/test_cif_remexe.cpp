// The command-line side of the command road with real processes: the
// `zeb` program sends commands of the command server and of the ACP to
// the user's command server (started on demand), prints what comes back
// and ends with the command's status; the /OUTPUT file; DISCONNECT
// SERVER; SET and SHOW ENVIRONMENT; a program or a server that dies while
// a command is on its way.
#include "remexe_fixture.h"
#include "tests/cif_road/road_peer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <cstring>
#include <vector>

namespace {

using remexe::node_t;
using remexe::run_t;

constexpr int kWaitMs = 60000;

class CifRemexe : public ::testing::Test {
protected:
    void SetUp() override { node.setup(); }
    void TearDown() override { node.teardown(); }

    std::string write_commands(const std::string &name, const std::vector<std::string> &lines)
    {
        std::string path = node.root + "/out/" + name;
        std::ofstream f(path);
        for (const std::string &l : lines)
            f << l << "\n";
        return path;
    }

    // The pid of the command server once the command's output shows that
    // the program reached it.
    pid_t server_after(const run_t &r)
    {
        pid_t srv = node.command_server();
        EXPECT_GT(srv, 0) << r.out;
        return srv;
    }

    node_t node;
};

// A place-1 form runs in the program and starts no server; place 2 starts
// the user's command server and runs there; place 3 goes through it to the
// ACP, which is not running here.  The exit status follows the command.
TEST_F(CifRemexe, EachPlaceRunsWhereItBelongs)
{
    run_t local = node.run({"SHOW", "ZEB/CLIENT"});
    EXPECT_EQ(local.status, 1) << local.out;
    EXPECT_NE(local.out.find("ZEB not running"), std::string::npos) << local.out;
    EXPECT_EQ(node.command_server(), -1) << "a place-1 command started a server";

    run_t srv = node.run({"DEBUG", "SERVER"});
    EXPECT_EQ(srv.status, 1) << srv.out;
    EXPECT_NE(srv.out.find("%ZEB-E-CMDRESDEV, command reserved to ZEB development"), std::string::npos) << srv.out;
    pid_t server = server_after(srv);

    // The second command reuses the running server.
    run_t again = node.run({"SHOW", "ZEB"});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.out.find("ZEB not running"), std::string::npos) << again.out;
    EXPECT_EQ(node.command_server(), server);

    run_t acp = node.run({"DEBUG", "ACP"});
    EXPECT_EQ(acp.status, 1) << acp.out;
    EXPECT_NE(acp.out.find("ZEB not running"), std::string::npos) << acp.out;
    EXPECT_EQ(node.command_server(), server);
}

// With the node started by the program's own START ZEB, a place-3 command
// runs in the ACP; a logged one (STOP ZEB) is written to the operator log
// once, by the ACP, not by the program that typed it; afterwards the ACP's
// commands answer that ZEB is not running.
TEST_F(CifRemexe, PlaceThreeRunsInTheAcpAndIsLoggedThereOnce)
{
    ASSERT_TRUE(node.setup_log()) << remexe::read_file(node.root + "/out/setup-log");
    run_t start = node.run({"START", "ZEB"});
    ASSERT_EQ(start.status, 0) << start.out;
    EXPECT_NE(start.out.find("ZEB started on node " + node.host), std::string::npos) << start.out;
    ASSERT_TRUE(remexe::wait_until([&] { return node.processes("become acp").size() == 1; }, kWaitMs));

    run_t acp = node.run({"DEBUG", "ACP"});
    EXPECT_EQ(acp.status, 1) << acp.out;
    EXPECT_NE(acp.out.find("%ZEB-E-CMDRESDEV, command reserved to ZEB development"), std::string::npos) << acp.out;

    // The answer's lines are written together, and before anything that
    // follows: an answer of the ACP, a command of the program itself, the
    // ACP again, each whole and in this order in the program's output.
    std::string cmds = write_commands("order.com", {"SHOW VARIABLE ZEB_VERSION", "SHOW ENVIRONMENT",
                                                    "SHOW VARIABLE ZEB_VERSION", "SHOW ENVIRONMENT"});
    run_t order = node.run({"@" + cmds});
    EXPECT_EQ(order.status, 0) << order.out;
    size_t at = 0;
    for (const char *part : {"ACP Variables on node", "Name ", "um       Value\n", "COMARESEN",
                             "ACP Variables on node", "Name ", "um       Value\n", "COMARESEN"}) {
        size_t next = order.out.find(part, at);
        ASSERT_NE(next, std::string::npos) << "'" << part << "' missing or out of order: " << order.out;
        at = next + std::strlen(part);
    }

    run_t stop = node.run({"STOP", "ZEB"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(remexe::wait_until([&] { return node.processes("become acp").empty(); }, kWaitMs))
        << "the ACP did not end";
    std::string log = node.log_text();
    size_t lines = 0;
    std::string logged;
    // An entry is a header line (the writer's tag, time, node, pid) and
    // the message line.
    std::istringstream in(log);
    std::string header;
    for (std::string line; std::getline(in, line); header = line)
        if (line.find("command: STOP ZEB") != std::string::npos) {
            lines++;
            logged = header;
        }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(logged.rfind(" (  a) ", 0), 0u) << "not written by the ACP: " << logged;

    run_t after = node.run({"DEBUG", "ACP"});
    EXPECT_EQ(after.status, 1) << after.out;
    EXPECT_NE(after.out.find("ZEB not running"), std::string::npos) << after.out;
}

// A command of another place that reaches the command server (only a
// forged request can carry one there) is refused, and the server serves
// the next request; the forms whose place follows their qualifiers run at
// the place the qualifiers give.
TEST_F(CifRemexe, ServerRefusesACommandOfAnotherPlaceAndGoesOn)
{
    run_t first = node.run({"DEBUG", "SERVER"});
    pid_t server = server_after(first);
    ASSERT_GT(server, 0);
    road_peer_t peer;
    peer.node = node.host;
    ASSERT_TRUE(peer.connect_to(node.root, server));
    struct row_t {
        const char *command;
        const char *text;
    } rows[] = {
        {"SHOW ENVIRONMENT", "command being executed in wrong place"},
        {"_STS_EXIT SHOW ENVIRONMENT", "command being executed in wrong place"},
        {"SHOW ZEB/CLIENT", "command being executed in wrong place"},
        {"SHOW ZEB", "ZEB not running"},
        // (LIST/SERVER itself runs there: tests/cif_list)
        {"LIST/NAMES/SERVER", "command being executed in wrong place"},
        {"SHOW VARIABLE X/CLIENT", "command being executed in wrong place"},
        {"LOAD DUMP/FILE=x.raw", "command being executed in wrong place"},
        {"DEBUG SERVER", "command reserved to ZEB development"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.command);
        ASSERT_TRUE(peer.send(peer.request(cif_req_srv_cmd, r.command, node.root)));
        std::string text;
        zeb_status_t status = ZEB_STS_OK;
        ASSERT_TRUE(peer.until_final(&text, &status));
        EXPECT_NE(text.find(r.text), std::string::npos) << text;
        EXPECT_TRUE(zeb_sts_failed(status)) << std::hex << status;
    }
    EXPECT_EQ(node.command_server(), server);
}

// A refused command does not leave the program: the refusals of the
// command-line side (a node name too long for its field, another node, a
// working directory that does not fit the request) fail with a message,
// and nothing is sent.
TEST_F(CifRemexe, RefusedBeforeAnythingIsSent)
{
    std::string deep = node.root + "/" + std::string(40, 'd') + "/" + std::string(40, 'e');
    std::filesystem::create_directories(deep);
    struct row_t {
        const char *what;
        std::vector<std::string> args;
        std::string dir;
        const char *text;
    } rows[] = {
        {"node name of 80 characters", {"DEBUG", "SERVER/NODE=" + std::string(80, 'N')}, "",
         "node name too long (80 characters, at most 79)"},
        {"a node that does not resolve", {"DEBUG", "SERVER/NODE=NOSUCHNODE9"}, "", "NOSUCHNODE9"},
        {"a node name that is no plain name", {"DEBUG", "SERVER/NODE=\"a;b\""}, "", "not a node name: a;b"},
        {"working directory of more than 79 characters", {"DEBUG", "SERVER"}, deep,
         "working directory too long to send"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        run_t out = node.run(r.args, r.dir);
        EXPECT_EQ(out.status, 1) << out.out;
        EXPECT_NE(out.out.find(r.text), std::string::npos) << out.out;
        EXPECT_EQ(out.out.find("CMDRESDEV"), std::string::npos) << "the command ran: " << out.out;
    }
    EXPECT_EQ(node.command_server(), -1) << "a refused command started a server";
}

// DISCONNECT SERVER without a server says so and starts none; with one it
// ends it, and the final response's text reaches ZEB$MESSAGE.
TEST_F(CifRemexe, DisconnectServerWithAndWithoutOne)
{
    run_t none = node.run({"DISCONNECT", "SERVER"});
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find("%ZEB-I-SRVNOTRUN, server not running on node " + node.host), std::string::npos) << none.out;
    EXPECT_EQ(node.command_server(), -1);

    std::string file = write_commands("disconnect.com", {"'ZEB$MESSAGE'", "DEBUG SERVER", "DISCONNECT SERVER",
                                                         "'ZEB$MESSAGE'"});
    run_t r = node.run({}, "", file);
    // Before: no final response yet, the name stays as typed.
    EXPECT_NE(r.out.find("\\'ZEB$MESSAGE'\\"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("server disconnected on node"), std::string::npos) << r.out;
    // the last line failed (an unknown verb); the disconnect itself does not
    // show in the status, so it is run alone below
    // After: the final text "command server has disconnected" replaced it.
    EXPECT_NE(r.out.find("\\COMMAND\\"), std::string::npos) << r.out;
    EXPECT_TRUE(remexe::wait_until([&] { return node.command_server() == -1; }, kWaitMs))
        << "the command server did not end";

    // The next command starts a new one, which a disconnect alone ends with
    // success (the server's loss after its last response is no failure).
    run_t next = node.run({"DEBUG", "SERVER"});
    EXPECT_NE(next.out.find("CMDRESDEV"), std::string::npos) << next.out;
    EXPECT_GT(node.command_server(), 0);
    run_t alone = node.run({"DISCONNECT", "SERVER"});
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_NE(alone.out.find("%ZEB-I-SRVDISCON, server disconnected on node " + node.host), std::string::npos)
        << alone.out;
    EXPECT_TRUE(remexe::wait_until([&] { return node.command_server() == -1; }, kWaitMs));
}

// SET ENVIRONMENT changes where later commands of the same program go;
// SHOW ENVIRONMENT names this node once however it was written.
TEST_F(CifRemexe, SetAndShowEnvironment)
{
    run_t fresh = node.run({"SHOW", "ENVIRONMENT"});
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_NE(fresh.out.find("commands sent by default to node " + node.host), std::string::npos) << fresh.out;

    std::string file = write_commands(
        "env.com", {"SET ENVIRONMENT/NODE=(" + node.host + "," + node.host + "::)", "SHOW ENVIRONMENT",
                    "SET ENVIRONMENT/NODE=NOSUCHNODE9", "SHOW ENVIRONMENT", "SET ENVIRONMENT", "SHOW ENVIRONMENT"});
    run_t r = node.run({}, "", file);
    std::string line = "commands sent by default to node " + node.host;
    size_t count = 0;
    for (size_t at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1))
        count++;
    // SET shows the list it made, SHOW shows it again: once each, except
    // after the refused SET, which shows nothing and empties the list.
    EXPECT_EQ(count, 5u) << r.out;
    // The refused SET names the node in its error line.
    bool named = false;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        named = named || (l.find("-E-") != std::string::npos && l.find("NOSUCHNODE9") != std::string::npos);
    EXPECT_TRUE(named) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

// /OUTPUT writes a new file (0600) in the working directory, for a command
// of this program and for one that ran in the command server; it refuses
// an existing file, the operator log, a journal file and anything in the
// node's log or journal directories, and the command does not run.
TEST_F(CifRemexe, OutputFileIsNewAndNeverALogOrJournal)
{
    run_t local = node.run({"SHOW", "ENVIRONMENT/OUTPUT=env.txt"});
    EXPECT_EQ(local.status, 0) << local.out;
    std::string text = remexe::read_file(node.root + "/env.txt");
    EXPECT_NE(text.find("commands sent by default to node"), std::string::npos) << text;
    struct stat sb = {};
    ASSERT_EQ(::stat((node.root + "/env.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    run_t remote = node.run({"DEBUG", "SERVER/OUTPUT=srv.txt"});
    EXPECT_NE(remexe::read_file(node.root + "/srv.txt").find("CMDRESDEV"), std::string::npos) << remote.out;

    std::filesystem::create_directories(node.root + "/jrn/zebjnl");
    std::filesystem::create_directories(node.root + "/disks/DISK0");
    std::ofstream(node.root + "/log/operator.log", std::ios::app) << "";
    std::ofstream(node.root + "/existing.txt") << "keep me\n";
    std::filesystem::create_symlink(node.root + "/elsewhere.txt", node.root + "/link.txt");
    const char *refused[] = {"existing.txt", "log/operator.log", "log/new.txt", "jrn/zebjnl/NODE1.J0E",
                             "jrn/zebjnl/node1.j01", "disks/DISK0/x.txt", "link.txt",
                             // the file name of the full path runs past the field
                             "x234567890123456789012345678901234567890123456789012345678901234567890123456789"
                             "x234567890123456789012345678901234567890123456789012345678901234567890123456789"
                             "x234567890123456789012345678901234567890123456789012345678901234567890123456789"
                             "x234567890123456789"};
    for (const char *name : refused) {
        SCOPED_TRACE(name);
        run_t r = node.run({"SHOW", std::string("ENVIRONMENT/OUTPUT=\"") + name + "\""});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("%ZEB-E-BADOUTFIL, cannot open file specified with /OUTPUT"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("commands sent by default"), std::string::npos) << "the command ran: " << r.out;
    }
    EXPECT_EQ(remexe::read_file(node.root + "/existing.txt"), "keep me\n");
    EXPECT_FALSE(std::filesystem::exists(node.root + "/elsewhere.txt"));
    EXPECT_FALSE(std::filesystem::exists(node.root + "/log/new.txt"));
    EXPECT_FALSE(std::filesystem::exists(node.root + "/disks/DISK0/x.txt"));
    EXPECT_EQ(node.log_text().find("commands sent by default"), std::string::npos);
}

// The command server's loss ends the program's wait with a failure; a
// program killed while its command waits in the server leaves the server
// serving the next program.
TEST_F(CifRemexe, LostServerAndKilledProgram)
{
    run_t first = node.run({"DEBUG", "SERVER"});
    pid_t server = server_after(first);
    ASSERT_GT(server, 0);

    auto waiting_in = [&](pid_t pid) {
        // the program has its link to the server: a second socket
        return remexe::wait_until(
            [&] {
                int sockets = 0;
                std::error_code ec;
                for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                    std::error_code ec2;
                    std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
                    if (target.rfind("socket:", 0) == 0)
                        sockets++;
                }
                return sockets >= 2;
            },
            kWaitMs);
    };

    // Killed program: the server is held still while the request waits.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    std::string out1 = node.root + "/out/killed.txt";
    pid_t cli = node.start({"DEBUG", "SERVER"}, out1);
    ASSERT_GT(cli, 0);
    EXPECT_TRUE(waiting_in(cli));
    ::kill(cli, SIGKILL);
    (void)::waitpid(cli, nullptr, 0);
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    run_t after = node.run({"DEBUG", "SERVER"});
    EXPECT_NE(after.out.find("CMDRESDEV"), std::string::npos) << after.out;
    EXPECT_EQ(node.command_server(), server) << "the server did not survive its requester";

    // Lost server: the program stops waiting and fails.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    std::string out2 = node.root + "/out/lost.txt";
    cli = node.start({"DEBUG", "SERVER"}, out2);
    ASSERT_GT(cli, 0);
    EXPECT_TRUE(waiting_in(cli));
    ::kill(server, SIGKILL);
    int status = 0;
    EXPECT_TRUE(remexe::wait_until([&] { return ::waitpid(cli, &status, WNOHANG) == cli; }, kWaitMs))
        << remexe::read_file(out2);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << remexe::read_file(out2);
    EXPECT_NE(remexe::read_file(out2).find("ERRACCNOD"), std::string::npos) << remexe::read_file(out2);
}

// A running program sends command after command without asking the
// process table each time; its command server killed between two commands
// (not reaped at once, it may linger as a zombie) must still be seen gone:
// the next command starts a new server and runs there.
TEST_F(CifRemexe, ARunningProgramOutlivesItsServer)
{
    std::string fifo = node.root + "/out/typed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string out = node.root + "/out/running.txt";
    pid_t cli = node.start({}, out, "", fifo);
    ASSERT_GT(cli, 0);
    int typed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(typed, 0);
    auto type = [&](const std::string &line) {
        std::string l = line + "\n";
        return ::write(typed, l.data(), l.size()) == (ssize_t)l.size();
    };
    auto answers = [&] {
        std::string text = remexe::read_file(out);
        size_t n = 0;
        for (size_t at = text.find("CMDRESDEV"); at != std::string::npos; at = text.find("CMDRESDEV", at + 1))
            n++;
        return n;
    };
    for (size_t k = 1; k <= 2; k++) {
        ASSERT_TRUE(type("DEBUG SERVER"));
        ASSERT_TRUE(remexe::wait_until([&] { return answers() >= k; }, kWaitMs)) << remexe::read_file(out);
    }
    pid_t first = node.command_server();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Gone from the process list is not yet gone: a killed process gives
    // up its memory (and with it its command line) before its sockets.
    // Only once it is a zombie or reaped has its link hung up.
    auto ended = [&] {
        std::string stat = remexe::read_file("/proc/" + std::to_string(first) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
               stat[close + 2] == 'X';
    };
    ASSERT_TRUE(remexe::wait_until([&] { return node.command_server() != first && ended(); }, kWaitMs));
    ASSERT_TRUE(type("DEBUG SERVER"));
    EXPECT_TRUE(remexe::wait_until([&] { return answers() >= 3; }, kWaitMs)) << remexe::read_file(out);
    pid_t second = node.command_server();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(remexe::read_file(out).find("ERRACCNOD"), std::string::npos) << remexe::read_file(out);
    (void)type("EXIT");
    ::close(typed);
    int status = 0;
    EXPECT_TRUE(remexe::wait_until([&] { return ::waitpid(cli, &status, WNOHANG) == cli; }, kWaitMs));
}

} // namespace
