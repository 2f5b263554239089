// Commands on other nodes, typed at the real `zeb` on node rma of two or
// three nodes in namespaces: the user's command server of rma asks the
// other node's for a link by running `zeb CONNECT` there through the
// launcher (here a script that enters that node's namespace with its
// environment, as a remote shell would log in), and relays the responses.
#include "tests/e2e/acp_test.h"
#include "tests/common/testnode.h"

#include <arpa/inet.h>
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
    // unknown node fails as a remote shell does (exit 255).
    std::string write_launcher(size_t i, const std::string &unreachable)
    {
        std::string path = node(i).root + "/out/launcher.sh";
        std::ofstream f(path);
        f << "#!/bin/sh\nnode=\"$1\"\nshift\ncase \"$node\" in\n";
        for (size_t k = 0; k < cluster.nodes.size(); k++) {
            if (node(k).name == unreachable)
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

    // unreachable: a node with a name and an address that the launcher
    // cannot log in to.
    void make_remote_nodes(const std::vector<std::string> &names, const std::string &unreachable = "")
    {
        make_nodes(names);
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < names.size(); i++) {
            std::string launcher = write_launcher(i, unreachable);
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

} // namespace
