// The facility definition commands in real ACPs (the child role "acp-cmd",
// e2e_cif_cmd.cpp, runs the command lines in the ACP as the command server
// hands them over): the checks of a definition, node-list files and their
// confinement, the names that settings may and may not replace, SET
// FACILITY, and a facility of three nodes defined, trimmed, extended and
// deleted by commands.
#include "acp_test.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class CifFacE2E : public zeb_e2e_acp_test_t {
protected:
    std::vector<std::string> cmd_paths;

    std::string cmd_path(size_t i)
    {
        if (cmd_paths.size() < cluster.nodes.size())
            cmd_paths.resize(cluster.nodes.size());
        if (cmd_paths[i].empty())
            cmd_paths[i] = node(i).root + "/out/commands";
        return cmd_paths[i];
    }

    static void write_lines(const std::string &path, const std::vector<std::string> &lines)
    {
        std::ofstream f(path + ".tmp");
        for (const std::string &l : lines)
            f << l << "\n";
        f.close();
        ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0) << path;
    }

    // Starts node i's ACP running the lines, and waits until it has.
    void start_cmd_acp(size_t i, const std::vector<std::string> &lines)
    {
        if (acps.size() < cluster.nodes.size())
            acps.assign(cluster.nodes.size(), -1);
        write_lines(cmd_path(i), lines);
        acps[i] = node(i).start_child("acp", "acp-cmd", {cmd_path(i)});
        ASSERT_GT(acps[i], 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return has(i, "E2E-RESULT ready=1") || !node(i).running(acps[i]); },
                                       60000))
            << out(i) << node(i).log_text();
        ASSERT_TRUE(node(i).running(acps[i])) << out(i) << node(i).log_text();
    }

    // Hands node i's running ACP the lines as file k, and waits until it has
    // run them.
    void run_stage(size_t i, uint32_t k, const std::vector<std::string> &lines)
    {
        write_lines(cmd_path(i) + "." + std::to_string(k), lines);
        expect_line(i, "facs=" + std::to_string(k) + " ", 30000);
    }

    // The final status of line n of file k ("" when it has not run).
    std::string status(size_t i, uint32_t k, uint32_t n)
    {
        std::string key = "E2E-RESULT cmd=" + std::to_string(k) + "." + std::to_string(n) + " ";
        std::string o = out(i);
        size_t at = o.find(key);
        return at == std::string::npos ? "" : o.substr(at + key.size(), 8);
    }

    // The nodes of facility fac after file k ("" when it has none).
    std::string facility(size_t i, uint32_t k, const std::string &fac)
    {
        std::string key = "E2E-RESULT fac=" + std::to_string(k) + " " + fac + " ";
        std::string o = out(i);
        size_t at = o.find(key);
        if (at == std::string::npos)
            return "";
        size_t end = o.find('\n', at);
        return o.substr(at + key.size(), end - at - key.size());
    }
};

// One node (of three that resolve) takes every check of a definition from
// its own point of view, then creates, sets and deletes a facility.
TEST_F(CifFacE2E, ChecksCreateSetAndDelete)
{
    make_nodes({"fca", "fcb", "fcc"}, {}, 1);
    create_journal(0); // a back end needs the own node's journal
    start_cmd_acp(0, {
                         "CREATE FACILITY F1 /ROUTER=fcb /FRONTEND=fcc /BACKEND=fcb", // 1: not among them
                         "CREATE FACILITY F1 /FRONTEND=fca",                          // 2
                         "CREATE FACILITY F1 /ROUTER=fca /FRONTEND=fcb",              // 3: no back end
                         "CREATE FACILITY F1 /ROUTER=fca /BACKEND=fcb",               // 4: no front end
                         "CREATE FACILITY F1 /ROUTER=(fca,fca) /FRONTEND=fcb",        // 5
                         "CREATE FACILITY F1 /ALL_ROLES=fca /ROUTER=fca",             // 6
                         "CREATE FACILITY F1 /ROUTER=fc* /FRONTEND=fca",              // 7
                         "CREATE FACILITY 1F /ALL_ROLES=fca",                         // 8
                         "CREATE FACILITY F1 /ALL_ROLES=fca /ROUTER=nosuchnode",      // 9
                         "CREATE FACILITY F1 /ALL_ROLES=fca /RM=RM1",                 // 10
                         "CREATE FACILITY F1 /ALL_ROLES=fca",                         // 11
                         "CREATE FACILITY F1 /ALL_ROLES=fca",                         // 12
                         "ADD FACILITY F2 /ROUTER=fca /FRONTEND=fcb /BACKEND=fcc",    // 13
                         "SET FACILITY F1 /QUORUM_THRESHOLD=3",                       // 14
                         "SET FACILITY F1 /BROADCAST_MINIMUM_RATE",                   // 15
                         "SET FACILITY NOSUCH /QUORUM_THRESHOLD=1",                   // 16
                         "SET FACILITY F1 /QUORUM_THRESHOLD=-1",                      // 17
                     });
    struct row_t {
        uint32_t line;
        zeb_status_t sts;
        const char *text; // a piece of the command's message line
    };
    const row_t rows[] = {
        {1, ZEB_STS_OWNNODMIS, "executing node fca not specified"},
        {2, ZEB_STS_NOROUTERS, "no routers specified"},
        {3, ZEB_STS_NOBACKEND, "no backends specified"},
        {4, ZEB_STS_NOFRONTEN, "no frontends specified"},
        {5, ZEB_STS_DUPNODNAM, "duplicate node name, fca"},
        {6, ZEB_STS_DUPNODNAM, "duplicate node name, fca"},
        {7, ZEB_STS_TEMPLATE_NOT_FE, "template link fc* valid for frontends only"},
        {8, ZEB_STS_FACNAMSTA, "facility name 1F does not start with a letter"},
        {9, ZEB_STS_ENOIPNAM, "no IP host definition found for nosuchnode"},
        {10, ZEB_STS_FUNCNOTSUP, "resource managers are not available yet"},
        {11, ZEB_STS_FACCREATED, "facility F1 created"},
        {12, ZEB_STS_FACALREXI, "facility already exists, F1"},
        {13, ZEB_STS_FACADDED, "facility F2 added"},
        {14, ZEB_STS_OK, "quorum threshold set to 3 (from 0) for facility F1"},
        {15, ZEB_STS_OK, "broadcast minimum rate set to 1000 (from "},
        {16, ZEB_STS_NOSUCHFAC, "no facility matched NOSUCH"},
        {17, ZEB_STS_TOOSMALL, nullptr},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(status(0, 0, r.line), zeb_e2e_hex(r.sts)) << "line " << r.line << "\n" << out(0);
        if (r.text != nullptr) {
            EXPECT_TRUE(has(0, r.text)) << r.text << "\n" << out(0);
        }
    }
    // Only the node with every role is in F1; F2 holds what a router keeps.
    EXPECT_EQ(facility(0, 0, "F1"), "fca:7");
    EXPECT_EQ(facility(0, 0, "F2"), "fca:2,fcc:4,fcb:1") << out(0);
    // The command is logged once, by the ACP that runs it.
    EXPECT_EQ(zeb_e2e_count(node(0).log_text(), "command: SET FACILITY F1 /QUORUM_THRESHOLD=3"), 1u)
        << node(0).log_text();

    // DELETE answers only once the facility is gone; a second DELETE (and
    // one for a facility being deleted) finds none.
    run_stage(0, 1, {"DELETE FACILITY F1", "DELETE FACILITY F1"});
    EXPECT_EQ(status(0, 1, 2), zeb_e2e_hex(ZEB_STS_NOSUCHFAC)) << out(0);
    EXPECT_NE(facility(0, 1, "F1"), "") << "gone before its deletion's timer: " << out(0);
    expect_line(0, "out=%ZEB-S-FACDELETE, facility F1 deleted", 30000);
    run_stage(0, 2, {"DELETE FACILITY F1", "SET FACILITY F1 /QUORUM_THRESHOLD=3"});
    EXPECT_EQ(status(0, 2, 1), zeb_e2e_hex(ZEB_STS_NOSUCHFAC)) << out(0);
    EXPECT_EQ(status(0, 2, 2), zeb_e2e_hex(ZEB_STS_NOSUCHFAC)) << out(0);
    EXPECT_EQ(facility(0, 2, "F1"), "");
    EXPECT_EQ(facility(0, 2, "F2"), "fca:2,fcc:4,fcb:1");
}

// Node-list files: comments, lists on a line, files naming files; and the
// files that are refused without their content being shown.
TEST_F(CifFacE2E, NodeListFiles)
{
    make_nodes({"fca", "fcb", "fcc"}, {}, 1);
    const std::string dir = node(0).root + "/out/";
    {
        std::ofstream(dir + "routers.lst") << "# the routers\n\n  fca ! this node\n";
        std::ofstream(dir + "others.lst") << "\"fcb\", fcc   ! both\n";
        std::ofstream(dir + "fe.lst") << "@" << dir << "others.lst\n";
        std::ofstream(dir + "binary.lst") << "fcb\nsecret\x01\x02s3cr3tpw\n";
        std::ofstream(dir + "text.lst") << "fcb\nroot:x:0:0:hidden/bin/sh\n";
        std::ofstream(dir + "self.lst") << "@" << dir << "self.lst\n";
        std::ofstream(dir + "long.lst") << std::string(3000, 'a') << "\n";
        std::string many;
        for (int n = 0; n < 300; n++)
            many += "tmpl" + std::to_string(n) + "*\n";
        std::ofstream(dir + "many.lst") << many;
    }
    ASSERT_EQ(symlink((dir + "routers.lst").c_str(), (dir + "link.lst").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "adir.lst").c_str(), 0700), 0);
    start_cmd_acp(0, {
                         "CREATE FACILITY F1 /ROUTER=\"@" + dir + "routers.lst\" /FRONTEND=\"@" + dir + "fe.lst\"", // 1
                         "CREATE FACILITY F2 /ROUTER=fca /FRONTEND=\"@" + dir + "binary.lst\"",                // 2
                         "CREATE FACILITY F2 /ROUTER=fca /FRONTEND=\"@" + dir + "text.lst\"",                  // 3
                         "CREATE FACILITY F2 /ROUTER=fca /FRONTEND=\"@" + dir + "self.lst\"",                  // 4
                         "CREATE FACILITY F2 /ROUTER=fca /FRONTEND=\"@" + dir + "long.lst\"",                  // 5
                         "CREATE FACILITY F2 /ROUTER=\"@" + dir + "link.lst\" /FRONTEND=fcb",                  // 6
                         "CREATE FACILITY F2 /ROUTER=\"@" + dir + "adir.lst\" /FRONTEND=fcb",                  // 7
                         "CREATE FACILITY F2 /ROUTER=fca /BACKEND=fcb /FRONTEND=\"@" + dir + "many.lst\"",     // 8
                         "CREATE FACILITY F2 /ROUTER=\"@" + dir + "missing.lst\" /FRONTEND=fcb",               // 9
                     });
    EXPECT_EQ(status(0, 0, 1), zeb_e2e_hex(ZEB_STS_NOBACKEND)) << out(0);
    const std::vector<std::pair<uint32_t, zeb_status_t>> refused = {
        {2, ZEB_STS_ERRACCFIL}, {3, ZEB_STS_ERRACCFIL}, {4, ZEB_STS_ERRACCFIL}, {5, ZEB_STS_ERRACCFIL},
        {6, ZEB_STS_ERROPEFIL}, {7, ZEB_STS_ERRACCFIL}, {8, ZEB_STS_TOOMANYTRBE}, {9, ZEB_STS_ERROPEFIL},
    };
    for (const auto &[line, sts] : refused)
        EXPECT_EQ(status(0, 0, line), zeb_e2e_hex(sts)) << "line " << line << "\n" << out(0);
    EXPECT_TRUE(has(0, "binary.lst, line 2: not text")) << out(0);
    EXPECT_TRUE(has(0, "text.lst, line 2: not a node name")) << out(0);
    EXPECT_TRUE(has(0, "nested deeper than")) << out(0);
    EXPECT_TRUE(has(0, "long.lst, line 1: line longer than 2047")) << out(0);
    EXPECT_TRUE(has(0, "adir.lst: not a regular file")) << out(0);
    EXPECT_TRUE(has(0, "A facility definition holds at most 256 nodes")) << out(0);
    // Nothing of a refused file reaches the requester or the log.
    for (const char *secret : {"secret", "s3cr3tpw", "root:x", "hidden"}) {
        EXPECT_EQ(out(0).find(secret), std::string::npos) << secret << "\n" << out(0);
        EXPECT_EQ(node(0).log_text().find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(facility(0, 0, "F2"), "");

    // With a back end the first definition goes through, every node of the
    // files entered once.
    run_stage(0, 1,
              {"CREATE FACILITY F1 /ROUTER=\"@" + dir + "routers.lst\" /FRONTEND=\"@" + dir + "fe.lst\" /BACKEND=fcc"});
    EXPECT_EQ(status(0, 1, 1), zeb_e2e_hex(ZEB_STS_FACCREATED)) << out(0);
    EXPECT_EQ(facility(0, 1, "F1"), "fca:2,fcc:5,fcb:1") << out(0);
}

// Node names are replaced only through settings named ZEB_NODE_<name>: a
// node called HOME stays HOME whatever the ACP's environment holds.  And a
// node without a journal cannot be a back end.
TEST_F(CifFacE2E, NodeNamesFromSettingsAndTheJournalCheck)
{
    make_nodes({"fca", "fcb"}, {{{"ZEB_NODE_ALIAS", "fca"}, {"HOME", "fca"}}}, 1);
    start_cmd_acp(0, {
                         "CREATE FACILITY F1 /ROUTER=home /FRONTEND=fcb /BACKEND=fcb",  // 1
                         "CREATE FACILITY F1 /ROUTER=alias /FRONTEND=fcb /BACKEND=fcb", // 2
                         "CREATE FACILITY F2 /ROUTER=. /FRONTEND=fcb /BACKEND=fcb",     // 3: the own system
                         "CREATE FACILITY F3 /ALL_ROLES=fca",                           // 4: no journal
                         "CREATE FACILITY F3 /ROUTER=fca /FRONTEND=fcb /BACKEND=fcb /CALL_OUT=ROUTER", // 5
                     });
    EXPECT_EQ(status(0, 0, 1), zeb_e2e_hex(ZEB_STS_ENOIPNAM)) << out(0);
    EXPECT_TRUE(has(0, "no IP host definition found for home")) << out(0);
    EXPECT_EQ(status(0, 0, 2), zeb_e2e_hex(ZEB_STS_FACCREATED)) << out(0);
    EXPECT_EQ(facility(0, 0, "F1"), "fca:2,fcb:5") << out(0);
    EXPECT_EQ(status(0, 0, 3), zeb_e2e_hex(ZEB_STS_FACCREATED)) << out(0);
    EXPECT_EQ(facility(0, 0, "F2"), "fca:2,fcb:5") << out(0);
    for (uint32_t line : {4u, 5u}) {
        EXPECT_NE(status(0, 0, line), "") << out(0);
        EXPECT_TRUE(zeb_sts_failed((zeb_status_t)std::stoul(status(0, 0, line), nullptr, 16)))
            << line << "\n" << out(0);
    }
    EXPECT_EQ(facility(0, 0, "F3"), "");
}

// The ACP that runs command files also serves the node's programs over the
// command road: `zeb CREATE FACILITY` and `zeb SHOW NODE` run in it and
// answer the program, and the files' commands still report their own lines
// (never the program's) afterwards.
TEST_F(CifFacE2E, TheProgramsCommandsAreServedBesideTheFiles)
{
    make_nodes({"fcr"}, {}, 1);
    create_journal(0);
    start_cmd_acp(0, {"CREATE FACILITY F1 /ALL_ROLES=fcr"});
    EXPECT_EQ(status(0, 0, 1), zeb_e2e_hex(ZEB_STS_FACCREATED)) << out(0);
    auto zeb = [&](const std::vector<std::string> &args, std::string *o) {
        pid_t p = node(0).start_zeb("zeb", args);
        EXPECT_GT(p, 0);
        int st = -1;
        bool ended = node(0).wait_exit(p, 120000, &st);
        *o = node(0).output_of(p);
        EXPECT_TRUE(ended) << "zeb did not end: " << *o;
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    std::string o;
    EXPECT_EQ(zeb({"SHOW", "NODE"}, &o), 0) << o << out(0);
    EXPECT_TRUE(o.find("Node properties on node fcr") != std::string::npos) << o;
    EXPECT_EQ(zeb({"CREATE", "FACILITY", "F2", "/ALL_ROLES=fcr"}, &o), 0) << o << out(0);
    EXPECT_EQ(zeb({"SHOW", "QUORUM"}, &o), 0) << o;
    // None of the program's lines went to the files' sink.
    EXPECT_EQ(count(0, "Node properties"), 0u) << out(0);
    run_stage(0, 1, {"SHOW NODE", "SET FACILITY F2 /QUORUM_THRESHOLD=1"});
    EXPECT_EQ(status(0, 1, 1), zeb_e2e_hex(ZEB_STS_OK)) << out(0);
    EXPECT_EQ(count(0, "E2E-RESULT out=Node properties on node fcr"), 1u) << out(0);
    EXPECT_EQ(status(0, 1, 2), zeb_e2e_hex(ZEB_STS_OK)) << out(0);
    EXPECT_EQ(facility(0, 1, "F2"), "fcr:7") << out(0);
}

// The default prefix and suffix go around a name without a dot (and
// around every name once DEFAULT_NODE_ALL is set).
TEST_F(CifFacE2E, NodeNamesTakeTheDefaultAffixes)
{
    make_nodes({"fca", "fcb"}, {{{"ZEB_DEFAULT_NODE_PREFIX", "f"}, {"ZEB_DEFAULT_NODE_SUFFIX", "a"}}}, 1);
    create_journal(0);
    start_cmd_acp(0, {
                         "CREATE FACILITY F1 /ROUTER=c /BACKEND=c /FRONTEND=*", // 1: fca, fca, f*a
                         "CREATE FACILITY F2 /ALL_ROLES=fca.nosuch",            // 2: kept as typed
                     });
    EXPECT_EQ(status(0, 0, 1), zeb_e2e_hex(ZEB_STS_FACCREATED)) << out(0);
    EXPECT_EQ(facility(0, 0, "F1"), "fca:6,f*a:1") << out(0);
    EXPECT_TRUE(zeb_sts_failed((zeb_status_t)std::stoul("0" + status(0, 0, 2), nullptr, 16))) << out(0);
    EXPECT_TRUE(has(0, " fca.nosuch")) << out(0);
    EXPECT_FALSE(has(0, "ffca.nosuch")) << out(0);
}

// Three nodes define one facility with the same command each; each keeps
// what its roles need, and the router then trims, extends and finally
// leaves the facility by command.
TEST_F(CifFacE2E, ThreeNodesDefineTrimExtendAndLeave)
{
    make_nodes({"fca", "fcb", "fcc"});
    create_journal(0);
    create_journal(2);
    const std::string def = "CREATE FACILITY F /ROUTER=fca /FRONTEND=fcb /BACKEND=fcc";
    for (size_t i = 0; i < 3; i++)
        start_cmd_acp(i, {def});
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(status(i, 0, 1), zeb_e2e_hex(ZEB_STS_FACCREATED)) << out(i);
    EXPECT_EQ(facility(0, 0, "F"), "fca:2,fcc:4,fcb:1");
    // The front end and the back end keep only the router.
    EXPECT_EQ(facility(1, 0, "F"), "fca:2,fcb:1");
    EXPECT_EQ(facility(2, 0, "F"), "fca:2,fcc:4");
    // The definitions made by the commands link the router with both.
    expect_line(0, "link=fcb 1", 60000);
    expect_line(0, "link=fcc 1", 60000);
    expect_line(1, "link=fca 1", 60000);
    expect_line(2, "link=fca 1", 60000);

    run_stage(0, 1,
              {"EXTEND FACILITY F /BACKEND=fcc",       // 1: already a back end: nothing new
               "TRIM FACILITY F /BACKEND=fcb",         // 2: not a back end: nothing to take
               "TRIM FACILITY F /BACKEND=fcc",         // 3: the router keeps no back end
               "EXTEND FACILITY F /BACKEND=fcc",       // 4
               "EXTEND FACILITY G /ALL_ROLES=fca",     // 5: a new one
               "TRIM FACILITY NOSUCH /ROUTER=fca"});   // 6
    EXPECT_EQ(status(0, 1, 1), zeb_e2e_hex(ZEB_STS_FACEXTENDED)) << out(0);
    EXPECT_EQ(status(0, 1, 2), zeb_e2e_hex(ZEB_STS_FACTRIMMED)) << out(0);
    EXPECT_EQ(status(0, 1, 3), zeb_e2e_hex(ZEB_STS_NOBACKEND)) << out(0);
    EXPECT_EQ(status(0, 1, 4), zeb_e2e_hex(ZEB_STS_FACEXTENDED)) << out(0);
    EXPECT_EQ(status(0, 1, 5), zeb_e2e_hex(ZEB_STS_FACEXTENDED)) << out(0);
    EXPECT_EQ(status(0, 1, 6), zeb_e2e_hex(ZEB_STS_NOSUCHFAC)) << out(0);
    EXPECT_EQ(facility(0, 1, "F"), "fca:2,fcc:4,fcb:1") << out(0);
    EXPECT_EQ(facility(0, 1, "G"), "fca:7") << out(0);

    // The router's second back end, then its front end taken away: the
    // trim reports nothing dropped while its own router role stays.
    run_stage(0, 2, {"EXTEND FACILITY F /BACKEND=fcb", "TRIM FACILITY F /BACKEND=fcb"});
    EXPECT_EQ(status(0, 2, 1), zeb_e2e_hex(ZEB_STS_FACEXTENDED)) << out(0);
    EXPECT_EQ(status(0, 2, 2), zeb_e2e_hex(ZEB_STS_FACTRIMMED)) << out(0);
    expect_line(0, "facs=2 ");

    // The router leaves: F goes on this node, and the answer comes when
    // it is gone; the other nodes keep their own definitions.
    run_stage(0, 3, {"TRIM FACILITY F /ROUTER=fca"});
    expect_line(0, "out=%ZEB-S-FACDELETE, facility F deleted", 30000);
    run_stage(0, 4, {"SET FACILITY F"});
    EXPECT_EQ(status(0, 4, 1), zeb_e2e_hex(ZEB_STS_NOSUCHFAC)) << out(0);
    EXPECT_EQ(facility(0, 4, "F"), "");
    EXPECT_EQ(facility(0, 4, "G"), "fca:7");
}

} // namespace

namespace {

// The same commands as an operator types them: `zeb START ZEB` starts the
// node, `zeb CREATE FACILITY ...` travels through the user's command server
// to the ACP, and the answers come back to the program; SET FACILITY is
// written to the operator log once, by the ACP; DELETE FACILITY returns
// only once the facility is gone.
class CifFacZebE2E : public zeb_e2e_acp_test_t {
protected:
    // Runs zeb with the arguments on node i: its exit code and output.
    int zeb(size_t i, const std::vector<std::string> &args, std::string *output)
    {
        pid_t p = node(i).start_zeb("zeb", args);
        EXPECT_GT(p, 0);
        int status = -1;
        bool ended = node(i).wait_exit(p, 120000, &status);
        *output = node(i).output_of(p);
        EXPECT_TRUE(ended) << "zeb did not end: " << *output;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(CifFacZebE2E, DefineSetAndDeleteThroughTheProgram)
{
    make_nodes({"fca", "fcb"}, {}, 1);
    create_journal(0);
    const std::string list = node(0).root + "/out/routers.lst";
    std::ofstream(list) << "fca ! this node\n";
    std::string o;
    ASSERT_EQ(zeb(0, {"START", "ZEB"}, &o), 0) << o << node(0).log_text();

    struct row_t {
        std::vector<std::string> args;
        int exit;
        const char *text;
    };
    const row_t rows[] = {
        {{"CREATE", "FACILITY", "F", "/ALL_ROLES=fca"}, 0, "facility F created"},
        {{"CREATE", "FACILITY", "F", "/ALL_ROLES=fca"}, 1, "facility already exists, F"},
        {{"CREATE", "FACILITY", "G", "/ROUTER=fcb", "/FRONTEND=fcb"}, 1, "%ZEB-E-OWNNODMIS, executing node fca"},
        {{"CREATE", "FACILITY", "G", "/ROUTER=\"@" + list + "\"", "/FRONTEND=fcb", "/BACKEND=fcb"}, 0,
         "facility G created"},
        {{"SET", "FACILITY", "F", "/QUORUM_THRESHOLD=3"}, 0, "quorum threshold set to 3 (from 0) for facility F"},
        {{"DELETE", "FACILITY", "F"}, 0, "facility F deleted"},
        {{"DELETE", "FACILITY", "F"}, 1, "no facility matched F"},
    };
    for (const row_t &r : rows) {
        std::string args;
        for (const std::string &a : r.args)
            args += a + " ";
        EXPECT_EQ(zeb(0, r.args, &o), r.exit) << args << "\n" << o;
        EXPECT_NE(o.find(r.text), std::string::npos) << args << "\n" << o;
    }

    // One entry, written by the ACP (its tag " (  a) " heads the entry).
    std::istringstream in(node(0).log_text());
    size_t lines = 0;
    std::string header, logged;
    for (std::string line; std::getline(in, line); header = line)
        if (line.find("command: SET FACILITY F /QUORUM_THRESHOLD=3") != std::string::npos) {
            lines++;
            logged = header;
        }
    EXPECT_EQ(lines, 1u) << node(0).log_text();
    EXPECT_EQ(logged.rfind(" (  a) ", 0), 0u) << "not written by the ACP: " << logged;

    EXPECT_EQ(zeb(0, {"STOP", "ZEB"}, &o), 0) << o;
}

} // namespace
