// The SHOW commands as an operator types them at the real `zeb`: the
// program hands each one to the user's command server (and on to the ACP
// where the command runs there), which asks the ACP for the information
// and prints it.
//
// CifShowE2E: one node, started with `zeb START ZEB`, with no facility:
// the messages for nothing to show, /OUTPUT=file, HTML output of hostile
// names, the commands that need no facility, and a killed ACP.
//
// CifShowFacE2E: the facility of the transaction rigs (front end cefe,
// router cetr, back ends cebe and cebf, ACPs of the test driver), with
// PRT1 shadowed between both back ends, whose primary's server holds
// every transaction for minutes: the SHOW commands on each node show
// the facility, the links, the partitions, the transactions in flight, the
// servers, the clients, the processes and the quorum.
#include "crm_e2e_fixture.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string joined(const std::vector<std::string> &args)
{
    std::string t;
    for (const std::string &a : args)
        t += a + " ";
    return t;
}

bool contains(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

class CifShowE2E : public zeb_e2e_acp_test_t {
protected:
    int zeb(const std::vector<std::string> &args, std::string *output, int ms = 120000)
    {
        return node(0).run_zeb(args, output, ms);
    }
};

TEST_F(CifShowE2E, ANodeWithoutFacilities)
{
    make_nodes({"sha"}, {}, 1);
    std::string o;
    ASSERT_EQ(zeb({"START", "ZEB"}, &o), 0) << o << node(0).log_text();

    struct row_t {
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> pieces; // each must be in the output
    };
    const row_t rows[] = {
        {{"SHOW", "ZEB"}, 0, {"ZEB running on node "}},
        {{"SHOW", "VERSION"}, 0, {"ZEB version:"}},
        {{"SHOW", "FACILITY"}, 1, {"no facilities have been defined"}},
        {{"SHOW", "FACILITY", "NOSUCH"}, 1, {"no facility matched NOSUCH"}},
        {{"SHOW", "LINKS"}, 1, {"no facilities have been defined"}},
        {{"SHOW", "LINKS", "nosuchnode"}, 1, {"no such node, nosuchnode"}},
        {{"SHOW", "NODE"}, 0, {"Node properties on node "}},
        {{"SHOW", "PROCESS"}, 0, {"Processes on node "}},
        {{"SHOW", "MODE"}, 0, {"GROUP name is \""}},
        {{"SHOW", "QUORUM"}, 0, {}},
        {{"SHOW", "LOG"}, 0, {"Logging configuration on node ", "Log file[0]:"}},
        {{"SHOW", "TRANSACTION", "/FULL=X"}, 1, {"nrecognized keyword", "\\X\\"}},
        {{"SHOW", "FORM", "/OBJECT=set_fac", "/TARGET_NODE=sha", "/IDENT=x"}, 1, {"not available yet"}},
        {{"DEBUG", "RDM"}, 1, {"command reserved to ZEB development"}},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(zeb(r.args, &o), r.exit) << joined(r.args) << "\n" << o;
        for (const std::string &p : r.pieces)
            EXPECT_TRUE(contains(o, p)) << joined(r.args) << ": " << p << "\n" << o;
    }

    // /OUTPUT=file: the file holds what the terminal would have shown.
    const std::string file = node(0).root + "/out/show_node.txt";
    EXPECT_EQ(zeb({"SHOW", "NODE", "/OUTPUT=\"" + file + "\""}, &o), 0) << o;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(contains(text.str(), "Node properties on node ")) << "file: " << text.str() << "\nterminal: " << o;

    // HTML: a name holding markup and quotes is never written as markup.
    EXPECT_EQ(zeb({"SHOW", "PROCESS", "/FORMAT=HTML"}, &o), 0) << o;
    EXPECT_TRUE(contains(o, "<TABLE")) << o;
    EXPECT_EQ(zeb({"SHOW", "FACILITY", "\"<b>x'\"\"y&*\"", "/FORMAT=HTML"}, &o), 1) << o;
    EXPECT_FALSE(contains(o, "<b>x")) << o;

    EXPECT_EQ(zeb({"STOP", "ZEB"}, &o), 0) << o;
    // Without the ACP SHOW ZEB says so, and a SHOW that asks the ACP ends
    // with a message instead of waiting.
    EXPECT_EQ(zeb({"SHOW", "ZEB"}, &o), 1) << o;
    EXPECT_TRUE(contains(o, "ZEB not running")) << o;
    EXPECT_EQ(zeb({"SHOW", "FACILITY"}, &o), 1) << o;
    EXPECT_FALSE(o.empty());
    (void)zeb({"DISCONNECT", "SERVER"}, &o);
}

// Hostile selections and values: each SHOW ends with its exit status and
// a message or an answer, never a crash, and the servers go on serving.
TEST_F(CifShowE2E, HostileSelectionsAndValuesEndWithAnAnswer)
{
    make_nodes({"shd"}, {}, 1);
    std::string o;
    ASSERT_EQ(zeb({"START", "ZEB"}, &o), 0) << o << node(0).log_text();
    const std::string long_name(300, 'A');
    const std::string huge(4000, 'x');
    const std::string stars = std::string(200, '*') + "Q";
    const std::string markup = "\"<script>alert('x')</script>\"";
    // /OUTPUT never writes over a file that exists.
    const std::string existing = node(0).root + "/out/existing.txt";
    { std::ofstream(existing) << "keep\n"; }
    const std::vector<std::string> rows[] = {
        {"SHOW", "FACILITY", long_name},
        {"SHOW", "FACILITY", stars},
        {"SHOW", "FACILITY", markup, "/FORMAT=XML"},
        {"SHOW", "LINKS", markup, "/FORMAT=HTML"},
        {"SHOW", "TRANSACTION", "/SINCE=notadate"},
        {"SHOW", "TRANSACTION", "/SINCE=\"32-DEC-2026 25:61:61\""},
        {"SHOW", "TRANSACTION", "/SINCE=1-JAN-3000", "/BEFORE=1-JAN-1900"},
        {"SHOW", "TRANSACTION", "/USER=" + huge},
        {"SHOW", "TRANSACTION", "/PARTITION=" + long_name},
        {"SHOW", "TRANSACTION", "/FULL=" + huge},
        {"SHOW", "TRANSACTION", huge},
        {"SHOW", "PROCESS", "/IDENTIFICATION=zz"},
        {"SHOW", "PROCESS", "/IDENTIFICATION=FFFFFFFFFFFFFFFFFFFFFFFF"},
        {"SHOW", "CLIENT", "/CHANNEL=-1"},
        {"SHOW", "SERVER", "/IDENTIFICATION=" + huge},
        {"SHOW", "PARTITION", "::" + long_name + ":"},
        {"SHOW", "QUORUM", "/FACILITY_NAME=" + stars},
        {"SHOW", "NODE", "/NOSUCH"},
        {"SHOW", "NODE", "/FORMAT=" + huge},
        {"SHOW", "LOG", "/OUTPUT=\"" + existing + "\""},
    };
    for (const std::vector<std::string> &r : rows) {
        int rc = zeb(r, &o, 60000);
        EXPECT_TRUE(rc == 0 || rc == 1) << joined(r).substr(0, 200) << "\n" << o.substr(0, 2000);
        // A failure says why (a success may have nothing to list).
        EXPECT_TRUE(rc == 0 || !o.empty()) << joined(r).substr(0, 200);
        EXPECT_FALSE(contains(o, "<script>")) << joined(r).substr(0, 200) << "\n" << o.substr(0, 2000);
        EXPECT_FALSE(contains(o, "BUGCHECK")) << joined(r).substr(0, 200) << "\n" << o.substr(0, 2000);
    }
    std::ifstream kept(existing);
    std::stringstream kept_text;
    kept_text << kept.rdbuf();
    EXPECT_EQ(kept_text.str(), "keep\n");
    // Both servers still answer.
    EXPECT_EQ(zeb({"SHOW", "NODE"}, &o), 0) << o << node(0).log_text();
    EXPECT_TRUE(contains(o, "Node properties on node shd")) << o;
    EXPECT_EQ(zeb({"SHOW", "PROCESS"}, &o), 0) << o;
    EXPECT_EQ(zeb({"STOP", "ZEB"}, &o), 0) << o;
    (void)zeb({"DISCONNECT", "SERVER"}, &o);
}

// An ACP killed while its command server serves SHOW: every command ends
// with a message; none waits for the dead ACP.
TEST_F(CifShowE2E, AnAcpKilledUnderShow)
{
    make_nodes({"shb"}, {}, 1);
    ASSERT_NO_FATAL_FAILURE(create_journal(0));
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--stop-on-term", "--facility", "FAC1", "--node", "shb:B"}));
    std::string o;
    ASSERT_EQ(zeb({"SHOW", "FACILITY"}, &o), 0) << o << node(0).log_text();
    EXPECT_TRUE(contains(o, "FAC1")) << o;
    // Several SHOWs at once, and the ACP killed under them.
    std::vector<pid_t> shows;
    for (const char *what : {"FACILITY", "PARTITION", "NODE", "LINKS", "TRANSACTION", "PROCESS"})
        shows.push_back(node(0).start_zeb("zeb", {"SHOW", what}));
    node(0).kill(acps[0]);
    for (pid_t p : shows) {
        ASSERT_GT(p, 0);
        int st = -1;
        EXPECT_TRUE(node(0).wait_exit(p, 120000, &st)) << "hangs: " << node(0).output_of(p);
    }
    // Afterwards each SHOW that needs the ACP says that it is gone.
    for (const char *what : {"FACILITY", "NODE", "ZEB"}) {
        EXPECT_EQ(zeb({"SHOW", what}, &o), 1) << what << "\n" << o;
        EXPECT_FALSE(o.empty()) << what;
    }
    (void)zeb({"DISCONNECT", "SERVER"}, &o);
}

// An ACP that is alive but silent (stopped by SIGSTOP): its link stays
// open, so no loss ends a wait for it.  A command that runs in the ACP and
// a SHOW that asks it from the command server each end after the
// ACP_RESPONSE_TIMEOUT with a message; once the ACP goes on, it serves
// again and its late answers to the ended commands are dropped.
TEST_F(CifShowE2E, ASilentAcpEndsEachWaitWithAMessage)
{
    make_nodes({"shc"}, {{{"ZEB_ACP_RESPONSE_TIMEOUT", "3"}}}, 1);
    ASSERT_NO_FATAL_FAILURE(create_journal(0));
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--facility", "FAC1", "--node", "shc:B"}));
    std::string o;
    ASSERT_EQ(zeb({"SHOW", "FACILITY"}, &o), 0) << o << node(0).log_text();
    ASSERT_EQ(zeb({"SHOW", "NODE"}, &o), 0) << o << node(0).log_text();
    EXPECT_TRUE(contains(o, "Node properties on node shc")) << o;

    ASSERT_EQ(0, ::kill(acps[0], SIGSTOP));
    struct row_t {
        std::vector<std::string> args;
    };
    const row_t rows[] = {
        {{"SHOW", "NODE"}},     // runs in the ACP
        {{"SHOW", "QUORUM"}},   // runs in the ACP
        {{"SHOW", "FACILITY"}}, // asks the ACP from the command server
    };
    for (const row_t &r : rows) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(zeb(r.args, &o, 60000), 1) << joined(r.args) << "\n" << o;
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE(contains(o, "the ACP of node shc did not answer within 3 seconds")) << joined(r.args) << "\n"
                                                                                            << o;
        EXPECT_LE(secs, 20) << joined(r.args);
    }
    // Two at once against the silent ACP: both end.
    pid_t a = node(0).start_zeb("zeb", {"SHOW", "NODE"});
    pid_t b = node(0).start_zeb("zeb", {"SHOW", "NODE"});
    for (pid_t p : {a, b}) {
        ASSERT_GT(p, 0);
        int st = -1;
        EXPECT_TRUE(node(0).wait_exit(p, 60000, &st)) << "hangs: " << node(0).output_of(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << node(0).output_of(p);
    }

    ASSERT_EQ(0, ::kill(acps[0], SIGCONT));
    EXPECT_EQ(zeb({"SHOW", "NODE"}, &o), 0) << o << node(0).log_text();
    EXPECT_TRUE(contains(o, "Node properties on node shc")) << o;
    EXPECT_FALSE(contains(o, "did not answer")) << o;
    EXPECT_EQ(zeb({"SHOW", "FACILITY"}, &o), 0) << o;
    EXPECT_TRUE(contains(o, "FAC1")) << o;
    (void)zeb({"DISCONNECT", "SERVER"}, &o);
}

// ---- the facility --------------------------------------------------------------------

class CifShowFacE2E : public zeb_crm_e2e_test_t {
protected:
    int zeb(size_t i, const std::vector<std::string> &args, std::string *output)
    {
        return node(i).run_zeb(args, output);
    }

    // Runs the command on node i and expects success and each piece.
    std::string show(size_t i, const std::vector<std::string> &args, const std::vector<std::string> &pieces)
    {
        std::string o;
        EXPECT_EQ(zeb(i, args, &o), 0) << names[i] << ": " << joined(args) << "\n" << o;
        for (const std::string &p : pieces)
            EXPECT_TRUE(contains(o, p)) << names[i] << ": " << joined(args) << ": \"" << p << "\"\n" << o;
        return o;
    }

    // The rows of a text table that begin with a transaction id
    // ("<hex>,<hex>,...").
    static size_t tx_rows(const std::string &text)
    {
        size_t n = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            size_t comma = line.find(',');
            if (comma != std::string::npos && comma > 0 &&
                line.find_first_not_of("0123456789abcdef") == comma)
                n++;
        }
        return n;
    }
};

TEST_F(CifShowFacE2E, ShowsTheFacilityItsPartitionsAndTransactionsInFlight)
{
    ASSERT_NO_FATAL_FAILURE(form(true));
    // PRT1 shadowed: cebe declares first and is the primary, whose server
    // holds every transaction; cebf follows as the secondary.
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199, {"--flags", "shadow+no-standby", "--think", "600000"}));
    auto last_state = [&](size_t i) {
        std::vector<std::string> v = node(i).partition_states("FAC1:PRT1");
        return v.empty() ? std::string() : v.back();
    };
    auto serving = [&](size_t i) {
        std::string st = last_state(i);
        return st == "PRI_ACT" || st == "ACTIVE" || st == "REMEMBER";
    };
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return serving(BE); }, 90000)) << all();
    ASSERT_NO_FATAL_FAILURE(start_server(BE2, "PRT1", 100, 199, {"--flags", "shadow+no-standby"}));
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return last_state(BE2) == "SEC_ACT" && serving(BE); }, 120000)) << all();
    // Two transactions: the first waits in the primary's server, the
    // second behind it.
    pid_t held = start_client({"--count", "2", "--msgs-per-tx", "1", "--keys", "150", "--timeout", "900000"});
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return !srv_msgs(BE, "msg1").empty(); }, 90000)) << all(held);

    // The facility and its roles, from each node's point of view.
    show(FE, {"SHOW", "FACILITY"}, {"Facilities on node cefe", "FAC1"});
    show(TR, {"SHOW", "FACILITY", "FAC1"}, {"FAC1"});
    show(TR, {"SHOW", "FACILITY", "FAC1", "/FULL"}, {"FAC1", "Configuration:-", "Links:-", "cefe", "cebe", "cebf"});
    show(TR, {"SHOW", "FACILITY", "/BRIEF", "/CONFIGURATION"}, {"Facility:     FAC1", "Configuration:  "});
    std::string o;
    EXPECT_EQ(zeb(TR, {"SHOW", "FACILITY", "FAC9"}, &o), 1) << o;
    EXPECT_TRUE(contains(o, "no facility matched FAC9")) << o;

    // The links of the router to every node.
    std::string links = show(TR, {"SHOW", "LINKS"}, {"Links on node cetr", "cefe", "cebe", "cebf"});
    show(TR, {"SHOW", "LINKS", "cebe", "/FULL"}, {"cebe"});
    EXPECT_EQ(zeb(TR, {"SHOW", "LINKS", "nosuch"}, &o), 1) << o;
    EXPECT_TRUE(contains(o, "no such node, nosuch")) << o;

    // Partitions: both on the router, the shadowed one on both back ends.
    show(TR, {"SHOW", "PARTITION"}, {"Router partitions on node cetr", "FAC1", "100", "199", "cebe"});
    std::string be_parts = show(BE, {"SHOW", "PARTITION"}, {"Backend partitions on node cebe", "PRT1"});
    EXPECT_FALSE(contains(be_parts, "Historical partitions")) << be_parts;
    show(BE2, {"SHOW", "PARTITION", "PRT1", "/BACKEND", "/FULL"}, {"PRT1", "Shadow"});

    // Transactions in flight on every node.
    std::string fe_tx = show(FE, {"SHOW", "TRANSACTION"}, {"Frontend transactions on node cefe", "Tid"});
    EXPECT_GE(tx_rows(fe_tx), 1u) << fe_tx;
    std::string tr_tx = show(TR, {"SHOW", "TRANSACTION", "/ROUTER"}, {"Router transactions on node cetr", "Tid"});
    EXPECT_GE(tx_rows(tr_tx), 1u) << tr_tx;
    EXPECT_FALSE(contains(tr_tx, "Frontend transactions")) << tr_tx;
    std::string be_tx = show(BE, {"SHOW", "TRANSACTION", "/BACKEND"}, {"Backend transactions on node cebe"});
    EXPECT_GE(tx_rows(be_tx), 1u) << be_tx;
    show(BE, {"SHOW", "TRANSACTION", "/BACKEND", "/FULL"}, {"Start time"});
    show(BE, {"SHOW", "TRANSACTION", "/BACKEND", "/FULL=W"}, {"Backend transactions"});
    show(BE, {"SHOW", "TRANSACTION", "/BACKEND", "/FULL=S"}, {"Backend transactions"});
    EXPECT_EQ(zeb(BE, {"SHOW", "TRANSACTION", "/FULL=X"}, &o), 1) << o;
    EXPECT_TRUE(contains(o, "\\X\\")) << o;
    // By partition: PRT1 holds them; no front-end table then.
    std::string by_prt1 = show(BE, {"SHOW", "TRANSACTION", "/PARTITION=PRT1"}, {"Backend transactions"});
    EXPECT_FALSE(contains(by_prt1, "Frontend transactions")) << by_prt1;
    EXPECT_GE(tx_rows(by_prt1), 1u) << by_prt1;
    // the transaction tables name the facility and nodes, never an address;
    // a transaction id (seven words, longer than its column) is cut so that
    // a blank stays before the facility, and no row grows past 80
    for (const std::string *t : {&fe_tx, &tr_tx, &be_tx, &by_prt1}) {
        EXPECT_TRUE(contains(*t, "FAC1")) << *t;
        EXPECT_FALSE(contains(*t, "0x")) << *t;
        std::istringstream lines(*t);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
            if (tx_rows(line) == 1) {
                EXPECT_EQ(line.compare(35, 6, " FAC1 "), 0) << line;
            }
        }
    }

    // Servers, clients, processes, the node.
    show(BE, {"SHOW", "SERVER"}, {"Servers on node cebe"});
    show(FE, {"SHOW", "CLIENT"}, {"Clients on node cefe"});
    show(BE, {"SHOW", "PROCESS"}, {"Processes on node cebe"});
    show(TR, {"SHOW", "NODE"}, {"Node properties on node cetr"});
    show(BE, {"SHOW", "NODE", "/FORMAT=HTML"}, {"cebe"});

    // The quorum blocks, from the router and from a back end.
    show(TR, {"SHOW", "QUORUM"}, {"Facility:", "FAC1", "Router Quorum Master:", "cebe"});
    show(BE, {"SHOW", "QUORUM", "/BACKEND"}, {"FAC1", "Backend Quorum Master:", "cetr"});
    show(TR, {"SHOW", "QUORUM", "/FACILITY_NAME=NOSUCH"}, {});

    // HTML pop-up menus: every link names a menu that the page defines, and
    // the menus of one command are numbered 1..N across all its tables.
    auto menus_match = [&](size_t i, const std::vector<std::string> &args) {
        std::string html = show(i, args, {"<TABLE"});
        std::vector<unsigned> refs, divs;
        static const std::regex ref("MM_showOnlyLayers\\('LinkMenu([0-9]+)'"), div("id=\"LinkMenu([0-9]+)\"");
        for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it)
            refs.push_back((unsigned)std::stoul((*it)[1]));
        for (std::sregex_iterator it(html.begin(), html.end(), div), end; it != end; ++it)
            divs.push_back((unsigned)std::stoul((*it)[1]));
        std::vector<unsigned> want;
        for (unsigned k = 1; k <= refs.size(); k++)
            want.push_back(k);
        EXPECT_EQ(refs, want) << joined(args) << "\n" << html.substr(0, 4000);
        EXPECT_EQ(divs, want) << joined(args) << "\n" << html.substr(0, 4000);
        return refs.size();
    };
    EXPECT_GE(menus_match(TR, {"SHOW", "FACILITY", "/SHOW_HYPERLINKS", "/FORMAT=HTML"}), 1u);
    EXPECT_GE(menus_match(BE, {"SHOW", "PARTITION", "/SHOW_HYPERLINKS", "/FORMAT=HTML"}), 1u);
    EXPECT_GE(menus_match(TR, {"SHOW", "PARTITION", "/SHOW_HYPERLINKS", "/FORMAT=HTML"}), 0u);
    EXPECT_GE(menus_match(BE, {"SHOW", "TRANSACTION", "/SHOW_HYPERLINKS", "/FORMAT=HTML"}), 1u);

    // Two programs at once against one ACP: each gets its own answer whole.
    {
        pid_t a = node(TR).start_zeb("zeb", {"SHOW", "NODE"});
        pid_t b = node(TR).start_zeb("zeb", {"SHOW", "QUORUM"});
        pid_t c = node(TR).start_zeb("zeb", {"SHOW", "NODE"});
        for (pid_t p : {a, b, c}) {
            ASSERT_GT(p, 0);
            int st = -1;
            ASSERT_TRUE(node(TR).wait_exit(p, 120000, &st)) << "hangs: " << node(TR).output_of(p);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << node(TR).output_of(p);
        }
        EXPECT_EQ(zeb_e2e_count(node(TR).output_of(a), "Node properties on node cetr"), 1u) << node(TR).output_of(a);
        EXPECT_EQ(zeb_e2e_count(node(TR).output_of(c), "Node properties on node cetr"), 1u) << node(TR).output_of(c);
        EXPECT_TRUE(contains(node(TR).output_of(b), "Router Quorum Master:")) << node(TR).output_of(b);
        EXPECT_FALSE(contains(node(TR).output_of(b), "Node properties")) << node(TR).output_of(b);
    }

    (void)links;
    (void)fe_tx;
    node(FE).kill(held);
}

// A SHOW whose answer is far larger than what one channel may hold waiting
// in the ACP: four front-end clients with 1,000 channels each make 4,000
// rows of SHOW CLIENT.  The front end's channel queues are limited to 4 KB, far
// below the answer beyond what the local link's socket takes, so an ACP
// that wrote every row at once would close the channel with CACHEXHAU; it
// pages instead (at every message that has to wait), and the whole answer
// arrives, twice at once.
TEST_F(CifShowFacE2E, ALargeAnswerArrivesWholeInPages)
{
#if defined(__SANITIZE_ADDRESS__) || defined(ZEB_SANITIZED)
    // Under the sanitizers on a loaded machine the 4,000 opens alone took
    // from 73 s to more than the 240 s allowed (257 s and a time-out seen),
    // and with fewer channels the answer would fit the socket and never
    // page: the paging is judged in the release build.
    GTEST_SKIP() << "4,000 channel opens are too slow under the sanitizers; paging is judged in the release build";
#endif
    extra_env = {{"ZEB_MAX_CHANNEL_WAITQ_LIMIT", "4096"}, {"ZEB_MAX_CHANNEL_WAITQ_BYTES", "1024"}};
    ASSERT_NO_FATAL_FAILURE(form());
    // Client channels open once the facility has a server.
    ASSERT_NO_FATAL_FAILURE(start_server(BE, "PRT1", 100, 199));
    constexpr int kClients = 4, kChannels = 1000;
    const std::string hold = node(FE).root + "/out/hold";
    std::vector<pid_t> clients;
    for (int c = 0; c < kClients; c++)
        clients.push_back(start_client({"--channels", std::to_string(kChannels), "--count", "0", "--hold-file", hold,
                                        "--timeout", "600000"}));
    auto opened = [&](pid_t c) {
        const std::string o = node(FE).output_of(c);
        size_t n = 0;
        for (size_t at = o.find("type=opened"); at != std::string::npos; at = o.find("type=opened", at + 1))
            n++;
        return n;
    };
    for (pid_t c : clients)
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return opened(c) >= (size_t)kChannels; }, 240000)) << all(c);

    auto rows = [](const std::string &text) {
        size_t n = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            size_t sp = line.find(' ');
            if (sp != std::string::npos && sp > 0 && line.find_first_not_of("0123456789") == sp &&
                contains(line, "FAC1"))
                n++;
        }
        return n;
    };
    // Two at once: each request pages on its own channel.
    pid_t a = node(FE).start_zeb("zeb", {"SHOW", "CLIENT"});
    pid_t b = node(FE).start_zeb("zeb", {"SHOW", "CLIENT", "/FACILITY=FAC1"});
    std::string first_pid;
    for (pid_t p : {a, b}) {
        ASSERT_GT(p, 0);
        int st = -1;
        ASSERT_TRUE(node(FE).wait_exit(p, 300000, &st)) << "hangs: " << node(FE).log_text();
        const std::string o = node(FE).output_of(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << o.substr(0, 2000) << node(FE).log_text();
        EXPECT_FALSE(contains(o, "CACHEXHAU")) << o.substr(0, 2000);
        EXPECT_EQ(rows(o), (size_t)(kClients * kChannels)) << o.substr(0, 2000);
        std::istringstream lines(o);
        for (std::string line; first_pid.empty() && std::getline(lines, line);)
            if (rows(line) == 1)
                first_pid = line.substr(0, line.find(' '));
    }
    EXPECT_FALSE(contains(node(FE).log_text(), "ZEB_MAX_CHANNEL_WAITQ_LIMIT exceeded")) << node(FE).log_text();
    // A requester that leaves in the middle: the ACP drops the rest and
    // goes on serving.
    pid_t c = node(FE).start_zeb("zeb", {"SHOW", "CLIENT", "/FULL"});
    ASSERT_GT(c, 0);
    ASSERT_TRUE(zeb_e2e_wait_until([&] { return node(FE).output_of(c).size() > 4096; }, 120000));
    node(FE).kill(c);
    std::string o;
    // Selected by process ("$name" of the class; the qualifier takes the
    // id in hexadecimal): one client's channels.
    ASSERT_FALSE(first_pid.empty());
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx", std::stoul(first_pid));
    EXPECT_EQ(zeb(FE, {"SHOW", "CLIENT", std::string("/IDENTIFICATION=") + hex}, &o), 0) << o;
    EXPECT_EQ(rows(o), (size_t)kChannels) << o.substr(0, 2000);
    { std::ofstream(hold) << "go\n"; }
    for (pid_t p : clients) {
        int st = -1;
        EXPECT_TRUE(node(FE).wait_exit(p, 120000, &st)) << all(p);
    }
}

} // namespace
