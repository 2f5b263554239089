// Information requests and settings end to end: the test application
// tools/zeb_test_info.c (linked against the shared library only) asks a
// real ACP for the rows of its information classes and changes a
// partition through zeb_set_info; a raw peer (the child role "fake-app")
// sends the request the library would refuse to send, under a user without
// privilege, and the ACP refuses it itself.
//
// The node is one back end of facility FAC1 with no router; a fake server
// declares partition PRT1 on it, so the ACP holds a facility, a partition,
// a server declaration and process counters to be read.
#include "acp_test.h"
#include "tests/cif_road/road_peer.h"

#include "api/api_ctr.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kFac = "FAC1";

class RqifE2eTest : public zeb_e2e_acp_test_t {
protected:
    int scripts = 0;
    pid_t server_app = -1;

    // One back end with its journal and its ACP, and partition PRT1
    // declared by a fake server.
    void make_node(const std::string &name, int share_gid = -1, const std::string &roles = "B")
    {
        make_nodes({name});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        if (share_gid >= 0)
            share_node_with_group(0, (gid_t)share_gid);
        ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", kFac, "--node", name + ":" + roles}));
        server_app = start_fake_app(0, "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] { return std::regex_search(node(0).log_text(), std::regex("created +[0-9]+/FAC1:PRT1\\b")); },
            30000))
            << node(0).log_text() << out(0);
    }

    // Lets the members of group gid use the node: its root and everything
    // in it belong to that group, group-writable, and new files inherit the
    // group (the ACP's local links then admit the group's processes).
    void share_node_with_group(size_t i, gid_t gid)
    {
        namespace fs = std::filesystem;
        auto share = [gid](const fs::path &p) {
            EXPECT_EQ(lchown(p.c_str(), (uid_t)-1, gid), 0) << p;
            struct stat st {};
            if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                return;
            mode_t m = (st.st_mode & 07777) | S_IRGRP | S_IWGRP;
            if (S_ISDIR(st.st_mode))
                m |= S_IXGRP | S_ISGID;
            EXPECT_EQ(chmod(p.c_str(), m), 0) << p;
        };
        share(node(i).root);
        for (const auto &e : fs::recursive_directory_iterator(node(i).root))
            share(e.path());
    }

    // Runs zeb_test_info on script (as uid when not -1) to its end; its output.
    std::string info(const std::string &script, int uid = -1, size_t n = 0, int gid = -1)
    {
        std::string path = node(n).root + "/out/info" + std::to_string(++scripts) + ".script";
        std::ofstream(path) << script;
        std::vector<std::string> argv = {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_info"};
        if (uid >= 0) {
            argv.push_back("--uid");
            argv.push_back(std::to_string(uid));
            argv.push_back("--gid");
            argv.push_back(std::to_string(gid >= 0 ? gid : uid));
        }
        argv.push_back(path);
        pid_t p = node(n).start("info", argv);
        EXPECT_GT(p, 0);
        int st = 0;
        EXPECT_TRUE(node(n).wait_exit(p, 120000, &st)) << node(n).output_of(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << node(n).output_of(p);
        return node(n).output_of(p);
    }

    // The texts after "ZTI <line> <what> " in out.
    static std::vector<std::string> lines(const std::string &out, int line, const std::string &what)
    {
        std::vector<std::string> v;
        const std::string head = "ZTI " + std::to_string(line) + " " + what;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            if (l.compare(0, head.size(), head) != 0)
                continue;
            v.push_back(l.size() > head.size() ? l.substr(head.size() + 1) : std::string());
        }
        return v;
    }
    static std::string closed(const std::string &out, int line)
    {
        auto v = lines(out, line, "closed");
        return v.size() == 1 ? v[0].substr(0, v[0].find(' ')) : "none";
    }
    static std::string called(const std::string &out, int line)
    {
        auto v = lines(out, line, "call");
        return v.size() == 1 ? v[0].substr(0, v[0].find(' ')) : "none";
    }
    // A fake application (a raw peer of the ACP) running as uid; the
    // script file and the directories on its way are made readable to it.
    pid_t start_fake_app_as(size_t i, const std::string &script, int uid, int gid)
    {
        std::string path = node(i).root + "/out/appu" + std::to_string(++scripts) + ".script";
        std::ofstream(path) << script;
        EXPECT_EQ(chmod(path.c_str(), 0664), 0);
        EXPECT_EQ(chown(path.c_str(), (uid_t)-1, (gid_t)gid), 0);
        pid_t p = node(i).start_child("app", "fake-app",
                                      {std::to_string(acps.at(i)), path,
                                       "--uid=" + std::to_string(uid) + ":" + std::to_string(gid)});
        EXPECT_GT(p, 0);
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(i).output_of(p).find("ready pid=") != std::string::npos; },
                                       20000))
            << node(i).output_of(p);
        return p;
    }
    static std::string sts(zeb_status_t s) { return "sts=" + zeb_e2e_hex(s); }
};

// Every class that the ACP keeps records for answers from them: the node,
// its facility, its partition, the server declaration and the processes;
// items that do not resolve answer in their place; the answers end with
// the status of the request.
TEST_F(RqifE2eTest, ClassesAnswerTheAcpStateAndTheRequestEndsWithItsStatus)
{
    ASSERT_NO_FATAL_FAILURE(make_node("rqia"));
    const std::string long_item(140, 'y');
    // Malformed requests from a raw peer first: too short, texts without
    // their NULs, an oversized body of zeros; each is dropped by the check.
    pid_t raw = start_fake_app(0, "send 21 27\nsend 21 40 24=0x41414141 28=0x41414141\nsend 21 64000\nexit\n");
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return !node(0).running(raw); }, 30000)) << node(0).output_of(raw);
    std::string stars;
    for (int i = 0; i < 2000; i++)
        stars += "*,";
    const std::string o = info("info zeb - - #\n"                                        // 1
                               "info fac - - fdb_f_name,nosuch\n"                        // 2
                               "info bpt - - ppb_name\n"                                 // 3
                               "info bpt - - $field_name:$name\n"                        // 4
                               "info prc - - process_id,#\n"                             // 5
                               "info srv - - $name,#\n"                                  // 6
                               "info lnk - - ndb_name,bogus\n"                           // 7
                               "info bpt ppb_name prt? ppb_name\n"                       // 8
                               "info bpt ppb_name NOPE ppb_name\n"                       // 9
                               "info fac fdb_f_name%fdb_id FAC1 fdb_f_name\n"            // 10
                               "info GCS - - x\n"                                        // 11
                               "info gcs - - x\n"                                        // 12
                               "info nosuch - - x\n"                                     // 13
                               "info fac - - ,\n"                                        // 14
                               "info fac - - fdb_f_nam*\n"                               // 15
                               "info fac - - " + long_item + "\n"                        // 16
                               "info bpt - - ppb_name.x.y.z.w.v\n"                       // 17
                               "info bpt nosuchitem x ppb_name\n"                        // 18
                               "info zeb - - #\n"                                        // 19
                               "info bpt - - " + stars + "\n"                             // 20
                               "info zeb - - #\n"                                        // 21
                               "info ksg - - ksd_length,ksd_offset\n"                    // 22
                               "info bpt - - ppb_krd.krd_ksdptr.ksd_length,ppb_krd.krd_ksdptr.ksd_offset\n" // 23
                               "info fac - - fad_facid.fdb_f_name,fad_facid\n");           // 24
    const std::string all = o + "--- ACP:\n" + out(0) + node(0).log_text();
    const std::string ok = sts(ZEB_STS_OK);
    for (int l : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 19})
        EXPECT_EQ(closed(o, l), ok) << l << "\n" << all;
    EXPECT_EQ(lines(o, 1, "row"), std::vector<std::string>{"1"}) << all;
    EXPECT_EQ(lines(o, 2, "row"), std::vector<std::string>{"FAC1|?nosuch:?"}) << all;
    EXPECT_EQ(lines(o, 3, "row"), std::vector<std::string>{"PRT1"}) << all;
    EXPECT_EQ(lines(o, 4, "row"), std::vector<std::string>{"ppb_name:PRT1"}) << all;
    // The server process has a counter block; process ids are numbers.
    auto prc = lines(o, 5, "row");
    ASSERT_GE(prc.size(), 1u) << all;
    for (const std::string &r : prc)
        EXPECT_TRUE(std::regex_match(r, std::regex("[0-9]+\\|1"))) << r;
    // srv is keyed by the declaring process: "$name" is the server's pid.
    auto srv = lines(o, 6, "row");
    ASSERT_EQ(srv.size(), 1u) << all;
    EXPECT_TRUE(std::regex_match(srv[0], std::regex("[0-9]+\\|1"))) << srv[0];
    for (const std::string &r : lines(o, 7, "row"))
        EXPECT_TRUE(std::regex_match(r, std::regex("[^|]+\\|\\?bogus:\\?"))) << r;
    // A selection value is a pattern, compared without regard to case.
    EXPECT_EQ(lines(o, 8, "row"), std::vector<std::string>{"PRT1"}) << all;
    EXPECT_TRUE(lines(o, 9, "row").empty()) << all;
    EXPECT_EQ(closed(o, 10), sts(ZEB_STS_SELEMERR)) << all;
    // Class names are exact (GCS in capitals still refreshes the data);
    // gcs answers the data gathered for the facility: the first message,
    // then the one back end with an item that no type of the class has.
    EXPECT_EQ(closed(o, 11), sts(ZEB_STS_INVINFCLA)) << all;
    EXPECT_EQ(closed(o, 12), ok) << all;
    EXPECT_EQ(lines(o, 12, "row"),
              (std::vector<std::string>{"complete data|0 seconds until update|0 seconds old|", "?x:?"}))
        << all;
    EXPECT_EQ(closed(o, 13), sts(ZEB_STS_INVINFCLA)) << all;
    EXPECT_EQ(closed(o, 14), sts(ZEB_STS_INVGETITMS)) << all;
    // A wildcard expands to the fields of the class's types.
    EXPECT_EQ(lines(o, 15, "row"), std::vector<std::string>{"FAC1"}) << all;
    // Items too long, or with too many levels, do not resolve.
    EXPECT_EQ(lines(o, 16, "row"), std::vector<std::string>{"?" + long_item + ":?"}) << all;
    EXPECT_EQ(lines(o, 17, "row"), std::vector<std::string>{"?ppb_name.x.y.z.w.v:?"}) << all;
    EXPECT_EQ(closed(o, 18), sts(ZEB_STS_INVSELITM)) << all;
    EXPECT_EQ(lines(o, 19, "row"), std::vector<std::string>{"1"}) << all;
    // An item list that expands beyond 64000 bytes is refused whole.
    EXPECT_EQ(closed(o, 20), sts(ZEB_STS_TOOMUCDAT)) << all;
    EXPECT_TRUE(lines(o, 20, "row").empty());
    // The ACP is still there after all of it.
    EXPECT_EQ(lines(o, 21, "row"), std::vector<std::string>{"1"}) << all;
    EXPECT_TRUE(node(0).running(acps[0]));
    // A back end that neither routes nor fronts the facility has its key
    // layout from its partition: one unsigned longword at offset 0.
    EXPECT_EQ(closed(o, 22), ok) << all;
    EXPECT_EQ(lines(o, 22, "row"), std::vector<std::string>{"4|0"}) << all;
    // A dotted item goes on through pointers into the record they point
    // to: the partition's key descriptors, the facility block; a pointer
    // that ends the item shows the record it leads to by its name.
    EXPECT_EQ(closed(o, 23), ok) << all;
    EXPECT_EQ(lines(o, 23, "row"), std::vector<std::string>{"4|0"}) << all;
    EXPECT_EQ(lines(o, 24, "row"), std::vector<std::string>{"FAC1|FAC1"}) << all;
}

// A router answers its key ranges in key order, whatever the order in
// which the partitions were declared.
TEST_F(RqifE2eTest, RouterPartitionsComeInKeyOrder)
{
    make_nodes({"rqie"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(create_journal(0));
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", kFac, "--node", "rqie:FTB"}));
    for (const char *p : {"PRT3 u:4:0 300 399", "PRT1 u:4:0 100 199", "PRT2 u:4:0 200 299"}) {
        const std::string prt = std::string(p).substr(0, 4);
        start_fake_app(0, "open server FAC1 - ACC1 " + std::string(p) + "\n");
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] {
                return std::regex_search(node(0).log_text(), std::regex("created +[0-9]+/FAC1:" + prt + "\\b"));
            },
            30000))
            << node(0).log_text() << out(0);
    }
    const std::string o = info("info rpt - - krb_low_bound,krb_high_bound\n"
                               "info ksg - - ksd_length,ksd_offset\n");
    const std::string all = o + "--- ACP:\n" + out(0) + node(0).log_text();
    EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << all;
    EXPECT_EQ(lines(o, 1, "row"), (std::vector<std::string>{"100|199", "200|299", "300|399"})) << all;
    EXPECT_EQ(lines(o, 2, "row"), std::vector<std::string>{"4|0"}) << all;
}

// zeb_set_info checks its items before anything is sent, and a SET
// PARTITION through it reaches the partition and is answered on its
// channel; the partition's state then reads back through an information
// request.
TEST_F(RqifE2eTest, SetInfoChecksItsItemsAndSuspendsAPartition)
{
    ASSERT_NO_FATAL_FAILURE(make_node("rqib"));
    const std::string o = info("set 1 23=5\n"                                 // 1
                               "set 1 s:21=x31 52=3\n"                        // 2
                               "set 1 s:21=FAC1 s:51=x64 52=3\n"              // 3
                               "set 1 s:21=FAC1 s:51=PRT1 56=x5000\n"         // 4
                               "set 1 s:21=FAC1 s:51=PRT1 220=1\n"            // 5
                               "set 3 52=3\n"                                 // 6
                               "info bpt - - ppb_name,ppb_tx_presentation_state\n" // 7
                               "set 1 s:20=0 s:21=FAC1 s:51=PRT1 54=2 52=3\n" // 8
                               "info bpt - - ppb_name,ppb_tx_presentation_state\n"); // 9
    const std::string all = o + "--- ACP:\n" + out(0) + node(0).log_text();
    EXPECT_EQ(called(o, 1), sts(ZEB_STS_IVQUAL)) << all;
    EXPECT_EQ(called(o, 2), sts(ZEB_STS_FACNAMLONG)) << all;
    EXPECT_EQ(called(o, 3), sts(ZEB_STS_PARTNAMELONG)) << all;
    // Sized from its content, a request too long for the ACP is refused.
    EXPECT_EQ(called(o, 4), sts(ZEB_STS_CMDTOOLON)) << all;
    EXPECT_EQ(called(o, 5), sts(ZEB_STS_UNKNOWQUAL)) << all;
    EXPECT_EQ(called(o, 6), sts(ZEB_STS_INVOBJCT)) << all;
    EXPECT_EQ(lines(o, 7, "row"), std::vector<std::string>{"PRT1|rsc_tx_active"}) << all;
    // Code 20 is left out; the suspend is done at once (no engine key range).
    EXPECT_EQ(called(o, 8), sts(ZEB_STS_OK)) << all;
    EXPECT_EQ(closed(o, 8), sts(ZEB_STS_OK)) << all;
    EXPECT_EQ(lines(o, 9, "row"), std::vector<std::string>{"PRT1|rsc_tx_suspended"}) << all;
}

// A user without privilege: the library refuses, and a raw request that
// does not go through the library is refused by the ACP from the user of
// its link; the operator's same raw request is answered.
TEST_F(RqifE2eTest, UserWithoutPrivilegeIsRefusedByTheAcpItself)
{
    // The user may use the node (its group is the node's) but is in
    // neither the operator nor the information group.
    const int nobody = 65534;
    const int node_group = 4242;
    ASSERT_NO_FATAL_FAILURE(make_node("rqic", node_group));
    const std::string o = info("info zeb - - #\nset 1 s:21=FAC1 s:51=PRT1 52=3\n", nobody, 0, node_group);
    EXPECT_EQ(called(o, 1), sts(ZEB_STS_INSUFPRIV)) << o << node(0).log_text();
    EXPECT_EQ(called(o, 2), sts(ZEB_STS_INSUFPRIV)) << o;

    // Event 21 on channel 5: class "zeb", no selection, item "#".
    const std::string raw = "send 21 32 8=0x10005 24=0x0062657a 28=0x00230000\nwait closed chan=5\nexit\n";
    pid_t op = start_fake_app(0, raw);
    pid_t peer = start_fake_app_as(0, raw, nobody, node_group);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return node(0).output_of(op).find("closed chan=5") != std::string::npos; },
                                   30000))
        << node(0).output_of(op) << out(0);
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(0).output_of(peer).find("closed chan=5") != std::string::npos; }, 30000))
        << node(0).output_of(peer) << out(0) << node(0).log_text();
    EXPECT_NE(node(0).output_of(op).find("message type=11 chan=5"), std::string::npos) << node(0).output_of(op);
    EXPECT_NE(node(0).output_of(op).find("closed chan=5 sts=0x" + zeb_e2e_hex(ZEB_STS_OK)), std::string::npos)
        << node(0).output_of(op);
    EXPECT_EQ(node(0).output_of(peer).find("message type=11"), std::string::npos) << node(0).output_of(peer);
    EXPECT_NE(node(0).output_of(peer).find("closed chan=5 sts=0x" + zeb_e2e_hex(ZEB_STS_INSUFPRIV)),
              std::string::npos)
        << node(0).output_of(peer);
    EXPECT_TRUE(node(0).running(acps[0]));
}

// Class lnk on two nodes: each ACP answers with a row per node it knows,
// the other one among them once their link is up, and a name that no type
// of the class has answers in its place on every row.
TEST_F(RqifE2eTest, LinkClassShowsTheOtherNode)
{
    make_nodes({"rqla", "rqlb"});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> fac = {"--stop-on-term", "--facility", kFac, "--node", "rqla:B", "--node",
                                          "rqlb:T"};
    for (size_t i = 0; i < 2; i++) {
        ASSERT_NO_FATAL_FAILURE(create_journal(i));
        ASSERT_NO_FATAL_FAILURE(start_acp(i, fac));
    }
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const std::string other = i == 0 ? "rqlb" : "rqla";
        std::string o;
        // The link comes up on its own time: asked again until it shows.
        bool seen = zeb_e2e_wait_until(
            [&] {
                o = info("info lnk - - ndb_name,bogus,#ncf_fac_t\n", -1, i);
                for (const std::string &r : lines(o, 1, "row"))
                    if (r.rfind(other + "|", 0) == 0)
                        return true;
                return false;
            },
            60000);
        EXPECT_TRUE(seen) << o << out(i) << node(i).log_text();
        EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << o;
        for (const std::string &r : lines(o, 1, "row"))
            EXPECT_TRUE(std::regex_match(r, std::regex("[^|]+\\|\\?bogus:\\?\\|[0-9]+"))) << r;
        // The other node takes part in the facility: one node-in-facility
        // record reached from its row.
        o = info("info lnk ndb_name " + other + " #ncf_fac_t\n", -1, i);
        EXPECT_EQ(lines(o, 1, "row"), std::vector<std::string>{"1"}) << o;
    }
}

// A back end and its router, each in its own namespace: a gcs request on
// the back end gathers the facility's picture from the router and answers
// it after the first message; every node of the facility appears once per
// role, the back end with its partition, and gfl lists the facility.
class RqifGcsE2eTest : public RqifE2eTest {
protected:
    static constexpr size_t TR = 0, BE = 1, BE2 = 2;
    std::vector<std::string> args = {"--relink", "--facility", kFac, "--node", "rqgt:T", "--node", "rqgb:B"};

    std::string commands_file() { return node(BE).root + "/out/commands.txt"; }

    // With second_backend a third node, rqgc, is a back end of the
    // facility too and holds partition PRT2.
    void form(bool with_router, bool with_commands = false, bool second_backend = false)
    {
        zeb_e2e_env_t env = {{"ZEB_NCF_RECONNECT_RETRY_SECS", "2"}, {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"}};
        std::vector<std::string> names = {"rqgt", "rqgb"};
        if (second_backend) {
            names.push_back("rqgc");
            args.insert(args.end(), {"--node", "rqgc:B"});
        }
        make_nodes(names, std::vector<zeb_e2e_env_t>(names.size(), env), SIZE_MAX, true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(create_journal(BE));
        if (second_backend) {
            ASSERT_NO_FATAL_FAILURE(create_journal(BE2));
        }
        acps.assign(names.size(), -1);
        if (with_router) {
            ASSERT_NO_FATAL_FAILURE(start_acp(TR, args));
        }
        std::vector<std::string> own;
        if (with_commands)
            own = {"--commands", commands_file()};
        ASSERT_NO_FATAL_FAILURE(start_acp(BE, args, own));
        if (second_backend) {
            ASSERT_NO_FATAL_FAILURE(start_acp(BE2, args));
        }
        if (with_router) {
            expect_line(TR, "event=ncf_ev_zeb_be_gain rqgb " + kFac + "\n", 60000);
            if (second_backend)
                expect_line(TR, "event=ncf_ev_zeb_be_gain rqgc " + kFac + "\n", 60000);
        }
        server_app = start_fake_app(BE, "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
        ASSERT_TRUE(zeb_e2e_wait_until(
            [&] { return std::regex_search(node(BE).log_text(), std::regex("created +[0-9]+/FAC1:PRT1\\b")); },
            30000))
            << node(BE).log_text() << out(BE);
        if (second_backend) {
            start_fake_app(BE2, "open server FAC1 - ACC1 PRT2 u:4:0 200 299\n");
            ASSERT_TRUE(zeb_e2e_wait_until(
                [&] { return std::regex_search(node(BE2).log_text(), std::regex("created +[0-9]+/FAC1:PRT2\\b")); },
                30000))
                << node(BE2).log_text() << out(BE2);
        }
    }
    std::string all(const std::string &o)
    {
        std::string t = o;
        for (size_t k = 0; k < acps.size(); k++)
            t += "--- " + node(k).name + " ACP:\n" + (acps[k] > 0 ? out(k) : std::string());
        return t;
    }
};

TEST_F(RqifGcsE2eTest, TheBackEndGathersTheFacilityFromItsRouter)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    const std::string o = info("info gcs - - gcs_uid,gcs_node,gcs_role,gcs_connected,gcs_os,gpt_ptn,gpt_state\n"
                               "info gfl - - gfl_name\n"
                               "info gcs gcs_role router gcs_uid,gcs_version,gst_name\n",
                               -1, BE);
    const std::string a = all(o);
    const std::string ok = sts(ZEB_STS_OK);
    EXPECT_EQ(closed(o, 1), ok) << a;
    const auto rows = lines(o, 1, "row");
    ASSERT_EQ(rows.size(), 3u) << a;
    EXPECT_EQ(rows[0], "complete data|0 seconds until update|0 seconds old|") << a;
    std::vector<std::string> nodes(rows.begin() + 1, rows.end());
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::string>{
                         "FAC1rqgbbackend|rqgb|backend|ncf_conn|Data not available|PRT1|ncf_ps_active",
                         "FAC1rqgtrouter|rqgt|router|ncf_conn|Data not available||"}))
        << a;
    EXPECT_EQ(closed(o, 2), ok) << a;
    EXPECT_EQ(lines(o, 2, "row"), (std::vector<std::string>{"complete data|0 seconds until update|0 seconds old|",
                                                            "FAC1"}))
        << a;
    // A selection picks the router's row; it has no problem.
    EXPECT_EQ(lines(o, 3, "row"), (std::vector<std::string>{"complete data|0 seconds until update|0 seconds old|",
                                                            "FAC1rqgtrouter|Data not available|"}))
        << a;
    // Each of the three requests sent one 37-byte gather request to the
    // router, which answered each; both ends count the bytes.
    const std::string cn = info("info fac - - fdb_cn_sysb_gather_b_sent,fdb_cn_sysb_gather_b_recd\n", -1, TR);
    const auto tr = lines(cn, 1, "row");
    ASSERT_EQ(tr.size(), 1u) << cn << a;
    EXPECT_TRUE(std::regex_match(tr[0], std::regex("[1-9][0-9]*\\|111"))) << tr[0];
    const std::string cb = info("info fac - - fdb_cn_sysb_gather_b_sent,fdb_cn_sysb_gather_b_recd\n", -1, BE);
    const auto be = lines(cb, 1, "row");
    ASSERT_EQ(be.size(), 1u) << cb << a;
    EXPECT_TRUE(std::regex_match(be[0], std::regex("111\\|[1-9][0-9]*"))) << be[0];
    EXPECT_EQ(tr[0].substr(0, tr[0].find('|')), be[0].substr(be[0].find('|') + 1)) << tr[0] << " " << be[0];
}

// Without its router linked the back end asks nobody: the data are
// answered at once, incomplete, with the reason and a "*CONNECT*" problem
// on both ends of the missing link.
TEST_F(RqifGcsE2eTest, AnUnlinkedRouterMakesTheDataIncompleteWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(form(false));
    const std::string o = info("info gcs - - gcs_uid,gcs_connected,gst_name,gst_mesg,severity\n", -1, BE);
    const std::string a = all(o);
    EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << a;
    const auto rows = lines(o, 1, "row");
    ASSERT_EQ(rows.size(), 3u) << a;
    EXPECT_EQ(rows[0], "incomplete data|0 seconds until update|0 seconds old|The requesting node rqgb has a "
                       "disconnected link with  router rqgt. Hence the requesting node could not gather all of "
                       "the requested information.")
        << a;
    std::vector<std::string> nodes(rows.begin() + 1, rows.end());
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::string>{
                         "FAC1rqgbbackend|ncf_disconn|*CONNECT*|This backend is not connected to router rqgt.|ERROR",
                         "FAC1rqgtrouter|ncf_disconn|*CONNECT*|This router is not connected to backend rqgb.|ERROR"}))
        << a;
}

// SET NODE /INFO_CACHE_LIFETIME keeps the gathered data: a second request
// is answered from them (the router is asked once) and its first message
// tells how long they stay.
TEST_F(RqifGcsE2eTest, TheCacheLifetimeKeepsTheGatheredData)
{
    ASSERT_NO_FATAL_FAILURE(form(true, true));
    {
        const std::string tmp = commands_file() + ".tmp";
        std::ofstream(tmp) << "SET NODE /INFO_CACHE_LIFETIME=600\n";
        ASSERT_EQ(0, std::rename(tmp.c_str(), commands_file().c_str()));
    }
    expect_line(BE, "cmd=" + zeb_e2e_hex(ZEB_STS_OK) + " SET NODE /INFO_CACHE_LIFETIME=600");
    EXPECT_TRUE(has(BE, "Setting INFO_CACHE_LIFETIME to 600 seconds")) << out(BE);
    const std::string o = info("info gcs - - gcs_uid\ninfo gfl - - gfl_name\n", -1, BE);
    const std::string a = all(o);
    for (int l : {1, 2}) {
        const auto r = lines(o, l, "row");
        ASSERT_GE(r.size(), 2u) << a;
        EXPECT_TRUE(std::regex_match(r[0], std::regex("complete data\\|(59[0-9]|600) seconds until update\\|[0-9] "
                                                      "seconds old\\|")))
            << r[0];
    }
    const std::string cn = info("info fac - - fdb_cn_sysb_gather_b_recd\n", -1, TR);
    EXPECT_EQ(lines(cn, 1, "row"), std::vector<std::string>{"37"}) << cn << a;
}

// The gathering cycle and the cache, with a router that is slow to
// answer (its ACP stopped, its link up): a gcs and a gfl request that come
// while the data are not current both wait for the one cycle that the
// first of them started, and both are answered at its end; with
// INFO_CACHE_LIFETIME the next request is answered from the cache at once,
// though the router is stopped again, and the router was asked once.
// Meanwhile the back end's ACP serves a command from `zeb`.
TEST_F(RqifGcsE2eTest, RequestsDuringACycleWaitForItsEndAndCurrentDataAnswerAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(form(true, true));
    {
        const std::string tmp = commands_file() + ".tmp";
        std::ofstream(tmp) << "SET NODE /INFO_CACHE_LIFETIME=600\n";
        ASSERT_EQ(0, std::rename(tmp.c_str(), commands_file().c_str()));
    }
    expect_line(BE, "cmd=" + zeb_e2e_hex(ZEB_STS_OK) + " SET NODE /INFO_CACHE_LIFETIME=600");

    const pid_t router = acps[TR];
    ASSERT_EQ(0, ::kill(router, SIGSTOP));
    // The router runs again whatever fails below.
    std::unique_ptr<const pid_t, void (*)(const pid_t *)> resume(&router,
                                                                [](const pid_t *p) { (void)::kill(*p, SIGCONT); });
    auto start_info = [&](const std::string &script) {
        const std::string path = node(BE).root + "/out/info" + std::to_string(++scripts) + ".script";
        std::ofstream(path) << script;
        return node(BE).start("info", {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_info", path});
    };
    const pid_t gcs = start_info("info gcs - - gcs_uid\n");
    ASSERT_GT(gcs, 0);
    const pid_t gfl = start_info("info gfl - - gfl_name\n");
    ASSERT_GT(gfl, 0);
    EXPECT_FALSE(zeb_e2e_wait_until([&] { return !node(BE).running(gcs) || !node(BE).running(gfl); }, 3000))
        << "answered before the cycle ended:\n"
        << node(BE).output_of(gcs) << node(BE).output_of(gfl);
    // The waits hold nothing in the back end's ACP.
    std::string o;
    EXPECT_EQ(node(BE).run_zeb({"SHOW", "NODE"}, &o), 0) << o;
    EXPECT_NE(o.find("Node properties on node rqgb"), std::string::npos) << o;
    EXPECT_TRUE(node(BE).running(gcs) && node(BE).running(gfl));

    resume.reset();
    for (const pid_t p : {gcs, gfl}) {
        int st = -1;
        ASSERT_TRUE(node(BE).wait_exit(p, 60000, &st)) << node(BE).output_of(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << node(BE).output_of(p);
        const std::string a = all(node(BE).output_of(p));
        EXPECT_EQ(closed(node(BE).output_of(p), 1), sts(ZEB_STS_OK)) << a;
        const auto rows = lines(node(BE).output_of(p), 1, "row");
        ASSERT_GE(rows.size(), 2u) << a;
        EXPECT_TRUE(std::regex_match(rows[0], std::regex("complete data\\|(59[0-9]|600) seconds until update\\|[0-9] "
                                                         "seconds old\\|")))
            << rows[0];
    }

    // Current data: answered at once, without the (stopped) router.
    ASSERT_EQ(0, ::kill(router, SIGSTOP));
    resume.reset(&router);
    const auto t0 = std::chrono::steady_clock::now();
    o = info("info gcs - - gcs_uid\n", -1, BE);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(took.count(), 10000) << "the cached data waited for the router";
    EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << all(o);
    const auto rows = lines(o, 1, "row");
    ASSERT_GE(rows.size(), 2u) << all(o);
    EXPECT_TRUE(std::regex_match(rows[0], std::regex("complete data\\|(5[89][0-9]|600) seconds until update\\|"
                                                     "[0-9]+ seconds old\\|")))
        << rows[0];
    resume.reset();

    // One cycle for the three requests: the router got one gather request.
    const std::string cn = info("info fac - - fdb_cn_sysb_gather_b_recd\n", -1, TR);
    EXPECT_EQ(lines(cn, 1, "row"), std::vector<std::string>{"37"}) << cn << all(o);
}

// A command held in the command server while the ACP it asked is busy
// gathering: a sample request of class gcs (what the command-line
// program's samples send) waits for the cycle that a slow router (its ACP
// stopped, its link up) keeps open.  Meanwhile the same command server
// runs `zeb` commands of its own place and passes one to the ACP, each
// answered at once; once the router answers, the held request gets its
// rows and its one final reply.
TEST_F(RqifGcsE2eTest, AHeldSampleCommandLeavesTheCommandServerServing)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    // The user's command server of the back end, started by a first command.
    std::string o;
    ASSERT_EQ(node(BE).run_zeb({"SHOW", "NODE"}, &o), 0) << o;
    pid_t csv = -1;
    for (const auto &e : std::filesystem::directory_iterator(node(BE).root + "/run")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ipc.", 0) != 0)
            continue;
        std::ifstream in("/proc/" + name.substr(4) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(std::string("comserv")) != std::string::npos)
            csv = (pid_t)std::stol(name.substr(4));
    }
    ASSERT_GT(csv, 0) << "no command server found";

    const pid_t router = acps[TR];
    ASSERT_EQ(0, ::kill(router, SIGSTOP));
    std::unique_ptr<const pid_t, void (*)(const pid_t *)> resume(&router,
                                                                [](const pid_t *p) { (void)::kill(*p, SIGCONT); });
    road_peer_t peer;
    ASSERT_TRUE(peer.connect_to(node(BE).root, csv));
    ASSERT_TRUE(peer.send(peer.request(cif_req_sample, "gcs,,gcs_uid")));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    struct row_t {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const row_t rows[] = {
        {{"SHOW", "TRACE"}, 1, "trace not active"},              // the command server itself
        {{"SHOW", "NODE"}, 0, "Node properties on node rqgb"},    // passed on to the ACP
        {{"DO_COMMAND", "\"/bin/echo served\""}, 0, "served"}, // a child of the command server
    };
    for (const row_t &r : rows) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(node(BE).run_zeb(r.args, &o, 30000), r.exit_code) << r.args[0] << " " << r.args[1] << "\n" << o;
        EXPECT_NE(o.find(r.says), std::string::npos) << o;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(took.count(), 10000) << r.args[0] << " waited for the held command";
    }
    // The sample request still waits: nothing has come back for it.
    pollfd pf{peer.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "the sample request was answered without the router";

    resume.reset();
    std::vector<std::string> samples;
    road_rsp_t r;
    bool final = false;
    zeb_status_t status = 0;
    while (!final && peer.next(&r, 60000)) {
        if (r.head.reply_code == cif_rsp_final) {
            final = true;
            status = r.head.rsp_sts;
        } else if (r.head.reply_code == cif_rsp_sample) {
            samples.push_back(r.text);
        }
    }
    ASSERT_TRUE(final) << "no final reply once the router answered";
    EXPECT_EQ(status, ZEB_STS_OK);
    // The router's and the back end's entries, from data gathered whole
    // (the class's first message, when it comes as a row, says so).
    std::vector<std::string> uids;
    for (const std::string &row : samples) {
        ASSERT_EQ(row.compare(0, 4, std::string("gcs\0", 4)), 0) << row;
        const std::string first = row.substr(4, row.find('\0', 4) - 4);
        EXPECT_NE(first, "incomplete data") << row;
        if (first != "complete data")
            uids.push_back(first);
    }
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"FAC1rqgbbackend", "FAC1rqgtrouter"}));
    EXPECT_TRUE(node(BE).running(acps[BE])) << out(BE);
}

// Two back ends: each sees the other's partition through the router, which
// reports what the back ends declared to it; the own partition, reported
// by the router too, is shown once.  DUMP SYSBROWSER BACKEND at the real
// `zeb` prints the same gathered data; outside UNSUPPORTED mode it only
// says so.
TEST_F(RqifGcsE2eTest, TheRouterReportsEveryBackEndsPartitionsAndTheDumpShowsThem)
{
    ASSERT_NO_FATAL_FAILURE(form(true, false, true));
    // The router learns of PRT2 once rqgc has declared it to it.
    std::string o;
    const std::string want_c = "FAC1rqgcbackend|rqgc|ncf_conn|PRT2|ncf_ps_active";
    const bool seen = zeb_e2e_wait_until(
        [&] {
            o = info("info gcs gcs_role backend gcs_uid,gcs_node,gcs_connected,gpt_ptn,gpt_state\n", -1, BE);
            for (const std::string &r : lines(o, 1, "row"))
                if (r == want_c)
                    return true;
            return false;
        },
        60000);
    const std::string a = all(o);
    ASSERT_TRUE(seen) << a;
    EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << a;
    auto rows = lines(o, 1, "row");
    ASSERT_EQ(rows.size(), 3u) << a;
    EXPECT_EQ(rows[0], "complete data|0 seconds until update|0 seconds old|") << a;
    std::vector<std::string> nodes(rows.begin() + 1, rows.end());
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::string>{"FAC1rqgbbackend|rqgb|ncf_conn|PRT1|ncf_ps_active", want_c})) << a;

    // The dump reads the data of the last cycle.
    std::string d;
    EXPECT_EQ(node(BE).run_zeb({"DUMP", "SYSBROWSER", "BACKEND"}, &d), 0) << d;
    EXPECT_NE(d.find("This command is only available in UNSUPPORTED mode."), std::string::npos) << d;
    EXPECT_EQ(d.find("GCS:"), std::string::npos) << d;
    EXPECT_EQ(node(BE).run_zeb({"DUMP", "SYSBROWSER", "BACKEND", "/UNSUPPORTED"}, &d), 0) << d;
    EXPECT_NE(d.find("\n    Dump of System Browser Backend Data\n  ======================================"
                     "\n    GFL:\n      FAC1\n\n    GCS:"),
              std::string::npos)
        << d;
    EXPECT_TRUE(std::regex_search(d, std::regex("\n\n      UID:   FAC1rqgcbackend\n      NODE:  rqgc\n      FAC:   FAC1"
                                                "\n      ROLE:  backend\n      CLUST: [^\n]*\n      PARTITIONS:"
                                                "\n        PRT2 in state 12\n      STATUS PROBLEMS:\n")))
        << d;
    EXPECT_NE(d.find("\n      UID:   FAC1rqgtrouter\n"), std::string::npos) << d;
    // The router keeps no problem reports: its facility and nothing more.
    EXPECT_EQ(node(TR).run_zeb({"DUMP", "SYSBROWSER", "ROUTER", "/UNSUPPORTED"}, &d), 0) << d;
    EXPECT_NE(d.find("\n    Dump of System Browser Router Data\n  ======================================"
                     "\n  FACILITY: FAC1\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(d.find("NODE:"), std::string::npos) << d;

    // SHOW_ICONS on: the next request is answered with the sample picture,
    // complete, without asking the router.
    EXPECT_EQ(node(BE).run_zeb({"SET", "NODE", "/SHOW_ICONS=ON", "/UNSUPPORTED"}, &d), 0) << d;
    EXPECT_NE(d.find("Using fake data to show all icons on System Browser."), std::string::npos) << d;
    o = info("info gfl - - gfl_name\n", -1, BE);
    rows = lines(o, 1, "row");
    ASSERT_EQ(rows.size(), 8u) << all(o);
    EXPECT_EQ(rows[0], "complete data|0 seconds until update|0 seconds old|") << all(o);
    EXPECT_EQ(rows[1], "good_facility") << all(o);
}

} // namespace

// Hostile local applications: several processes flood the ACP with
// information requests (unknown and overlong class names, empty and
// malformed item lists, item lists that expand past any message, selection
// lists that do not pair), a raw peer sends request messages the library
// would never send, and two applications open and close channels as fast
// as they can.  Throughout, the ACP stays up, answers a well-formed
// request of another application, and its memory and open files stay where
// the first round left them.  One more application sends thousands of
// requests and reads none of their answers before it goes: what the ACP
// holds for it stays bounded while it lives and goes with it.
TEST_F(RqifE2eTest, FloodOfRequestsAndChannelChurnLeaveTheAcpServingAndBounded)
{
#if defined(__SANITIZE_ADDRESS__) || defined(ZEB_SANITIZED)
    // What this judges is the release build's: under the sanitizers the
    // ACP is slow enough that the flood times well-formed requests out, and
    // their quarantine and shadow hold hundreds of megabytes, so neither
    // the answers in full nor the memory bound say anything there.  The
    // malformed requests themselves are sent under the sanitizers by the
    // tests above.
    GTEST_SKIP() << "a flood's timing and the ACP's memory are judged in the release build";
#endif
    // Front end too, so that the channels the churn opens are opened.
    ASSERT_NO_FATAL_FAILURE(make_node("rqfl", -1, "FTB"));
    const pid_t acp = acps[0];
    auto rss_kib = [acp] {
        std::ifstream f("/proc/" + std::to_string(acp) + "/status");
        for (std::string l; std::getline(f, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::atoll(l.c_str() + 6);
        return 0LL;
    };
    auto open_files = [acp] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(acp) + "/fd")) {
            (void)e;
            n++;
        }
        return n;
    };
    const std::string flood = "flood 300 zeb - - #\n"                                   // 1
                              "flood 100 bpt - - *4\n"                                  // 2
                              "flood 100 bpt - - *3000\n"                               // 3
                              "flood 300 nosuch - - x\n"                                // 4
                              "flood 300 - - - x\n"                                     // 5
                              "flood 300 " + std::string(400, 'Q') + " - - x\n"         // 6
                              "flood 300 fac - - ,,,,\n"                                // 7
                              "flood 300 fac - - -\n"                                   // 8
                              "flood 300 fac - - fdb_f_name%%%^^^|||\n"                 // 9
                              "flood 300 fac - - " + std::string(3000, 'z') + "\n"      // 10
                              "flood 300 bpt ppb_name,ppb_name,fdb_id x ppb_name\n"     // 11
                              "flood 300 bpt ppb_name%ppb_name - ppb_name\n"            // 12
                              "flood 300 fac fdb_f_name%fdb_id FAC1 fdb_f_name\n"       // 13
                              "flood 200 gcs - - *20\n"                                 // 14
                              "flood 300 zeb - - #\n";                                  // 15
    std::string raw;
    for (int i = 0; i < 200; i++)
        raw += "send 21 27\nsend 21 40 24=0x41414141 28=0x41414141\nsend 21 64000\n";
    raw += "exit\n";
    const int kFlooders = 4;
    long long rss_first = 0;
    size_t files_first = 0;
    for (int round = 1; round <= 3; round++) {
        std::vector<pid_t> apps;
        for (int k = 0; k < kFlooders; k++) {
            std::string path = node(0).root + "/out/flood" + std::to_string(round) + "_" + std::to_string(k);
            std::ofstream(path) << flood;
            apps.push_back(node(0).start("flood", {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_info", path}));
        }
        const std::string churn_path = node(0).root + "/out/churn" + std::to_string(round);
        std::ofstream(churn_path) << "churn 1500 FAC1 ACC1 0\nchurn 300 FAC1 ACC1 1\nchurn 500 NOFAC - 0\n";
        const pid_t churner =
            node(0).start("churn", {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_info", churn_path});
        const pid_t rawapp = start_fake_app(0, raw);
        const std::string spray_path = node(0).root + "/out/spray" + std::to_string(round);
        std::ofstream(spray_path) << "spray 3000 bpt - - *4\nsleep 3000\n";
        const pid_t sprayer =
            node(0).start("spray", {std::string(ZEB_TEST_BINARY_DIR) + "/zeb_test_info", spray_path});
        // Another application is served while all of it goes on.
        const std::string o = info("info fac - - fdb_f_name\n");
        EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << o;
        EXPECT_EQ(lines(o, 1, "row"), std::vector<std::string>{"FAC1"}) << o;

        long long peak = 0;
        while (node(0).running(sprayer) || node(0).running(apps.back())) {
            peak = std::max(peak, rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int sst = 0;
        ASSERT_TRUE(node(0).wait_exit(sprayer, 300000, &sst)) << node(0).output_of(sprayer);
        // As many requests as the library has channels for are left unread.
        const std::string so = node(0).output_of(sprayer);
        EXPECT_TRUE(std::regex_search(so, std::regex("ZTI 1 spray sent=[1-9][0-9]{2,} "))) << so;
        EXPECT_NE(so.find("ZTI 0 done"), std::string::npos) << so;
        for (pid_t p : apps) {
            int st = 0;
            ASSERT_TRUE(node(0).wait_exit(p, 300000, &st)) << node(0).output_of(p);
            const std::string fo = node(0).output_of(p);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << fo;
            EXPECT_NE(fo.find("ZTI 0 done"), std::string::npos) << fo;
            // The well-formed requests amid the flood are all answered in full.
            // the item list too wide for any answer never is.
            for (const char *want : {"ZTI 1 flood ok=300 refused=0 failed=0 rows=300",
                                     "ZTI 15 flood ok=300 refused=0 failed=0 rows=300",
                                     "ZTI 2 flood ok=100 refused=0 failed=0", "ZTI 3 flood ok=0 "})
                EXPECT_NE(fo.find(want), std::string::npos) << want << "\n" << fo;
        }
        int st = 0;
        ASSERT_TRUE(node(0).wait_exit(churner, 300000, &st)) << node(0).output_of(churner);
        const std::string co = node(0).output_of(churner);
        for (const char *want : {"ZTI 1 churn opened=1500 refused=0 answered=0 closed=1500 ",
                                 "ZTI 2 churn opened=300 refused=0 answered=300 closed=300 type=9 dsts=004a003a",
                                 "ZTI 3 churn opened=500 refused=0 answered=0 closed=500 "})
            EXPECT_NE(co.find(want), std::string::npos) << want << "\n" << co;
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return !node(0).running(rawapp); }, 60000))
            << node(0).output_of(rawapp);
        ASSERT_TRUE(node(0).running(acp)) << out(0) << node(0).log_text();

        // What the ACP holds for applications that left is let go soon.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long rss = rss_kib();
        const size_t files = open_files();
        std::printf("flood round %d: ACP VmRSS %lld kB (at most %lld kB), %zu open files\n", round, rss, peak, files);
        EXPECT_LT(peak, 256 * 1024) << "round " << round;
        if (round == 1) {
            rss_first = rss;
            files_first = files;
            continue;
        }
        EXPECT_LT(rss - rss_first, 16 * 1024) << "round " << round;
        EXPECT_LE(files, files_first + 4) << "round " << round;
    }
    const std::string o = info("info zeb - - #\n");
    EXPECT_EQ(lines(o, 1, "row"), std::vector<std::string>{"1"}) << o;
}

// A process names the slots of its counter block for the process class;
// one that keeps naming the same slot anew (the library never does, a
// hostile peer may) holds one name for it, the last: the ACP keeps no
// record per name sent, and a request for every item of the class is
// still answered.
TEST_F(RqifE2eTest, ACounterSlotNamedAnewKeepsOnlyItsLastName)
{
    ASSERT_NO_FATAL_FAILURE(make_node("rqct", -1, "FTB"));
    const int kNames = 3000;
    auto group = [](int i) {
        std::string g = "G";
        g += (char)('A' + i % 26);
        g += (char)('A' + i / 26 % 26);
        g += (char)('A' + i / 676 % 26);
        return g;
    };
    auto word = [](const std::string &g) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4 && k < g.size(); k++)
            v |= (uint32_t)(uint8_t)g[k] << (8 * k);
        return std::to_string(v);
    };
    // The body: offset at 20, kind at 24, "GXYZ\0" at 28, "CT\0" at 33.
    std::string script = "open client FAC1 - ACC1\nwait\n";
    for (int i = 0; i < kNames; i++)
        script += "send 25 40 20=" + std::to_string(API_CTR_INTS_OFF) + " 24=" + std::to_string(API_CTR_DK_SIGNED) +
                  " 28=" + word(group(i)) + " 32=" + word(std::string("\0CT", 3)) + "\n";
    const pid_t app = start_fake_app(0, script);
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return zeb_e2e_count(node(0).output_of(app), "sent raw evt=25") == (size_t)kNames; }, 60000))
        << node(0).output_of(app);
    const std::string last = group(kNames - 1) + "_CT", first = group(0) + "_CT";
    std::string o;
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            o = info("info prc - - process_id," + last + "\n");
            return std::regex_search(o, std::regex("ZTI 1 row " + std::to_string(app) + "\\|0"));
        },
        30000))
        << o << out(0);
    o = info("info prc - - process_id," + first + "\ninfo prc - - *\n");
    EXPECT_EQ(closed(o, 1), sts(ZEB_STS_OK)) << o;
    for (const std::string &r : lines(o, 1, "row"))
        EXPECT_NE(r.find("?" + first + ":?"), std::string::npos) << r;
    EXPECT_EQ(closed(o, 2), sts(ZEB_STS_OK)) << o;
    EXPECT_TRUE(node(0).running(acps[0]));
}
