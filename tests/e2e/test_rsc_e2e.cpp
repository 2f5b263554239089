// The partition subsystem in a real ACP.  Start-up refuses a node whose
// "partition" parameter is not a number of slots from 1 to 65535.  Then a
// back end whose journal is a real file, driven by fake applications
// (tests/common/fake_app.h, the child role "fake-app") over the local
// message layer: a server declaration creates and journals its partition,
// which after a restart is found again under the same krid; create- and
// delete-partition opens answer in closed messages; an application that
// dies loses its channels and its counter block; malformed and forged
// requests leave the ACP serving.
//
// The facility has no router, so a declared partition waits for one in
// WT_QUORUM: its server gets no opened message, and the engine is never
// handed the server.
#include "acp_test.h"
#include "e2e_roles.h"

#include "crm/crm.h"
#include "jnl/jnl.h"
#include "knl/knl_mem.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err_sts.h"
#include "tests/common/fake_app.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- child roles ------------------------------------------------------------

// args: the ACP's IPC identity, the script file.
int rsc__fake_app(const std::vector<std::string> &args)
{
    // A third argument "--uid=N:G": the application runs as user N in
    // group G from its local link on, for the tests of privileges.
    if (args.size() > 2 && args[2].rfind("--uid=", 0) == 0) {
        char *end = nullptr;
        const auto uid = (uid_t)std::strtoul(args[2].c_str() + 6, &end, 10);
        const auto gid = (gid_t)(end != nullptr && *end == ':' ? std::strtoul(end + 1, nullptr, 10) : uid);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            return 2;
    }
    return zeb_fake_app_run(std::atoi(args.at(0).c_str()), args.at(1), stdout);
}

// args: facility.  The partition records of the node's own journal, in
// journal order: "pjr=<entry>.<record 1 location> krid=0x.. name=NAME
// len=N", then "pjrs=<n>" and "end=<status of the last read>".
int rsc__pjr_read(const std::vector<std::string> &args)
{
    jnl_startup();
    zeb_status_t s = crm_jnl_open(nullptr);
    zeb_e2e_child_result("open", zeb_e2e_hex(s));
    if (!zeb_sts_ok(s))
        return 1;
    uint32_t ctx = 0, n = 0;
    static uint8_t data[CRM_JNL_MAX_DATA];
    for (;;) {
        jnl_je_id_t entry{};
        uint16_t recnr = 0;
        uint32_t cls = 0, len = 0;
        crm_tx_dx_t txdx{};
        crm_jnl_record_hdr_t hdr{};
        s = crm_jnl_read_next(&ctx, &entry, &recnr, args.at(0).c_str(), CRM_JRC_PARTITION, &cls, &txdx, nullptr,
                              &hdr, data, &len);
        if (!zeb_sts_ok(s))
            break;
        if (cls != CRM_JRC_PARTITION)
            continue;
        n++;
        uint32_t krid = 0;
        char name[65] = "";
        if (len >= RSC_PJR_FIXED_LEN) {
            std::memcpy(&krid, data + RSC_PJR_OFF_KRID, 4);
            std::memcpy(name, data + RSC_PJR_OFF_NAME, 64);
        }
        char krid_text[16];
        std::snprintf(krid_text, sizeof krid_text, "0x%08x", (unsigned)krid);
        zeb_e2e_child_result("pjr", std::to_string(entry.entry_nr) + "." + std::to_string(entry.record_1_location) +
                                        " krid=" + krid_text + " name=" + name + " len=" + std::to_string(len));
    }
    zeb_e2e_child_result("pjrs", std::to_string(n));
    zeb_e2e_child_result("end", zeb_e2e_hex(s));
    crm_jnl_close(nullptr);
    return 0;
}

// args: pid.  The counter blocks of page 1 that name the process:
// "block=<slot> in_use=<0|1>" each, then "blocks=<n>" ("page=none" when
// the page does not exist).
int rsc__counter_blocks(const std::vector<std::string> &args)
{
    constexpr uint32_t page_size = 141108, block_size = 12828, blocks = 11;
    uint32_t pid = (uint32_t)std::strtoul(args.at(0).c_str(), nullptr, 10);
    auto *page = static_cast<uint8_t *>(knl_map_shmem_area(env_get_prc_ctr_section_name(1), page_size));
    if (page == nullptr) {
        zeb_e2e_child_result("page", "none");
        return 0;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        uint32_t in_use, owner;
        std::memcpy(&in_use, page + block_size * i + 20, 4);
        std::memcpy(&owner, page + block_size * i + 24, 4);
        if (owner == pid) {
            zeb_e2e_child_result("block", std::to_string(i) + " in_use=" + std::to_string(in_use));
            n++;
        }
    }
    zeb_e2e_child_result("blocks", std::to_string(n));
    (void)knl_unmap_shmem_area(page);
    return 0;
}

constexpr e2e_role_t rsc__roles[] = {
    {"fake-app", rsc__fake_app},
    {"rsc-pjr-read", rsc__pjr_read},
    {"rsc-counter-blocks", rsc__counter_blocks},
    {nullptr, nullptr},
};

// ---- start-up ---------------------------------------------------------------

class RscAcpTest : public zeb_e2e_acp_test_t {
protected:
    void set_partition(const std::string &value)
    {
        std::string out;
        // The node's processes run with no group: its parameters are "g..".
        ASSERT_EQ(node(0).run_child("set-param", {"", "partition", value}, 30000, &out), 0) << out;
    }
};

TEST_F(RscAcpTest, AcpStartsOnlyWithAGoodNumberOfPartitionSlots)
{
    make_nodes({"rsca"});
    const std::vector<std::string> args = {"--facility", "FAC1", "--node", "rsca:B"};
    struct row_t {
        const char *value;
        zeb_status_t sts;
        const char *logged;
    };
    const row_t rows[] = {
        {"0", RSC_STS_BADPARTITION, "partition is \"0\""},
        {"65537", RSC_STS_BADPARTITION, "partition is \"65537\""},
        {"lots", RSC_STS_BADPARTITION, "partition is \"lots\""},
    };
    for (const row_t &r : rows) {
        set_partition(r.value);
        pid_t acp = node(0).start_child("acp", "acp", args);
        ASSERT_GT(acp, 0);
        int status = 0;
        ASSERT_TRUE(node(0).wait_exit(acp, 30000, &status)) << r.value;
        std::string out = node(0).output_of(acp);
        EXPECT_NE(out.find("E2E-RESULT failed=start-up " + zeb_e2e_hex(r.sts)), std::string::npos)
            << r.value << "\n" << out;
        EXPECT_NE(node(0).log_text().find(r.logged), std::string::npos) << r.value << "\n" << node(0).log_text();
    }
    set_partition("65535");
    start_acp(0, args);
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

// ---- declarations from applications -------------------------------------------

const std::string kFac = "FAC1";

class RscDeclTest : public zeb_e2e_acp_test_t {
protected:
    // SIGTERM stops the ACP cleanly: its last calls flush the journal,
    // which a partition record alone does not.
    const std::vector<std::string> facility = {"--stop-on-term", "--facility", kFac, "--node", "rsca:B"};
    std::vector<pid_t> apps;
    int scripts = 0;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        // Engine calls go to <root>/out/crm_calls.log.
        make_nodes({"rsca"}, {{{"ZEB_TEST_CRM_CALL_LOG", "1"}}});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    }

    // A fake application of the node's ACP running script (more lines may
    // be appended with more()).
    pid_t app(const std::string &script)
    {
        std::string path = node(0).root + "/out/app" + std::to_string(++scripts) + ".script";
        std::ofstream(path) << script;
        pid_t p = node(0).start_child("app", "fake-app", {std::to_string(acps[0]), path});
        EXPECT_GT(p, 0);
        apps.push_back(p);
        paths.push_back(path);
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return app_has(p, "ready pid="); }, 20000)) << app_out(p);
        return p;
    }
    void more(pid_t p, const std::string &lines)
    {
        for (size_t i = 0; i < apps.size(); i++)
            if (apps[i] == p)
                std::ofstream(paths[i], std::ios::app) << lines;
    }
    std::string app_out(pid_t p) { return node(0).output_of(p); }
    bool app_has(pid_t p, const std::string &text) { return app_out(p).find(text) != std::string::npos; }
    void expect_app_line(pid_t p, const std::string &text, int ms = 30000)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return app_has(p, text); }, ms))
            << "application never printed \"" << text << "\"\n"
            << app_out(p) << "--- ACP:\n"
            << out(0) << node(0).log_text();
    }

    std::string crm_calls()
    {
        std::ifstream f(node(0).root + "/out/crm_calls.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // krids (decimal, as the operator log prints them) of the partitions
    // created under name, in the order of the log.
    std::vector<std::string> created(const std::string &name)
    {
        std::vector<std::string> krids;
        std::regex re("created +([0-9]+)/" + kFac + ":" + name + "\\b");
        std::string log = node(0).log_text();
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
            krids.push_back((*it)[1]);
        return krids;
    }
    void wait_created(const std::string &name, size_t n)
    {
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return created(name).size() >= n; }, 30000))
            << "partition " << name << " not created " << n << " times\n"
            << node(0).log_text() << out(0);
    }

    // The partition records of the journal, read by a process of the node
    // while no ACP runs.
    std::vector<std::string> pjrs()
    {
        std::string o;
        EXPECT_EQ(node(0).run_child("rsc-pjr-read", {kFac}, 30000, &o), 0) << o;
        std::vector<std::string> v;
        std::istringstream in(o);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("E2E-RESULT pjr=", 0) == 0)
                v.push_back(line.substr(15));
        return v;
    }

    void stop_acp()
    {
        for (pid_t p : apps)
            if (node(0).running(p))
                node(0).kill(p);
        EXPECT_TRUE(node(0).stop(acps[0], 15000));
        EXPECT_TRUE(has(0, "E2E-RESULT stopped=1")) << out(0);
    }

private:
    std::vector<std::string> paths;
};

std::string krid_hex(const std::string &decimal)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%08lx", std::strtoul(decimal.c_str(), nullptr, 10));
    return t;
}

// A server declaration creates its partition: the operator log names it
// with its krid and name, the journal holds its partition record, and,
// with no router, the partition waits in WT_QUORUM: no opened message,
// no server handed to the engine, and whatever the engine was told names
// that krid as locally recovering on no node.  A partition record reaches
// the disk with the journal's next flush; here that is the one the
// deletion of a second, created partition starts (its record is deleted,
// so the journal then holds the first one only).  After a restart the
// journal search reads the record back and, as no transaction needs it,
// releases its slot without a new generation and deletes it; the same
// declaration then takes the same krid and writes the one record again,
// and the partition waits as before.
TEST_F(RscDeclTest, PartitionJournalledAndFoundAgainAfterRestart)
{
    const std::string decl = "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n";
    const std::string flush = "open server FAC1 create - PRTX u:4:0 5000 5999\nwait closed chan=2\n"
                              "open server FAC1 delete - PRTX u:4:0 5000 5999\n";
    pid_t a = app(decl);
    wait_created("PRT1", 1);
    std::vector<std::string> first = created("PRT1");
    ASSERT_EQ(first.size(), 1u);
    const std::string pjr_of_prt1 = "krid=" + krid_hex(first[0]) + " name=PRT1 ";
    more(a, flush);
    expect_app_line(a, "closed chan=3 sts=0x" + zeb_e2e_hex(ZEB_STS_PRTNDELETED));
    EXPECT_FALSE(app_has(a, "opened chan=1 ") || app_has(a, "closed chan=1 ")) << "the server waits for a router\n"
                                                                                << app_out(a);
    std::string calls = crm_calls();
    EXPECT_EQ(calls.find("crmbe_add_server"), std::string::npos) << calls;
    EXPECT_EQ(zeb_e2e_count(calls, "crm_set_kr_state krid=" + krid_hex(first[0])),
              zeb_e2e_count(calls, "crm_set_kr_state krid=" + krid_hex(first[0]) + " state=0 node=-\n"))
        << calls;

    stop_acp();
    std::vector<std::string> records = pjrs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(pjr_of_prt1), std::string::npos) << records[0];

    ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
    pid_t b = app(decl + flush);
    expect_app_line(b, "closed chan=3 sts=0x" + zeb_e2e_hex(ZEB_STS_PRTNDELETED));
    wait_created("PRT1", 2);
    std::vector<std::string> again = created("PRT1");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1], first[0]) << "the slot of the record read back is taken again, in its generation";
    EXPECT_FALSE(app_has(b, "opened chan=1 ") || app_has(b, "closed chan=1 ")) << app_out(b);
    EXPECT_EQ(crm_calls().find("crmbe_add_server"), std::string::npos) << crm_calls();

    stop_acp();
    std::vector<std::string> after = pjrs();
    ASSERT_EQ(after.size(), 1u) << "one record of the partition";
    EXPECT_NE(after[0].find(pjr_of_prt1), std::string::npos) << after[0];
}

// Opens that only create or delete a partition end in a closed message
// carrying their status; a delete of a partition without servers answers
// only once the partition has run down.
TEST_F(RscDeclTest, CreateAndDeletePartitionAnswerInClosedMessages)
{
    pid_t a = app("open server FAC1 create - PRT2 u:4:0 300 399\nwait\n"
                  "open server FAC1 create - PRT2 u:4:0 300 399\nwait\n"
                  "open server FAC1 create - - u:4:0 300 399\nwait\n"
                  "open server FAC1 delete - PRT2 u:4:0 300 399\nwait\n"
                  "open server FAC1 delete - PRT2 u:4:0 300 399\nwait\n");
    struct row_t {
        int chan;
        zeb_status_t sts;
    };
    const row_t rows[] = {
        {1, ZEB_STS_PRTCREATE}, {2, ZEB_STS_PRTALREXI}, {3, ZEB_STS_KRINUSE},
        {4, ZEB_STS_PRTNDELETED}, {5, ZEB_STS_NOSUCHPRTN},
    };
    for (const row_t &r : rows)
        expect_app_line(a, "closed chan=" + std::to_string(r.chan) + " sts=0x" + zeb_e2e_hex(r.sts));
    EXPECT_EQ(created("PRT2").size(), 1u) << node(0).log_text();
    EXPECT_FALSE(app_has(a, "opened")) << app_out(a);
}

// An application that dies takes its channels with it: its partition's
// last server is gone, the partition runs down (so the same declaration
// later creates it again, under the krid of the record its history
// kept), and its counter block is given back.
TEST_F(RscDeclTest, LostApplicationClosesItsChannelsAndFreesItsCounterBlock)
{
    const std::string decl = "open server FAC1 - ACC3 PRT3 u:4:0 500 599\n";
    pid_t a = app(decl);
    wait_created("PRT3", 1);
    auto blocks_of = [&](pid_t p) {
        std::string o;
        EXPECT_EQ(node(0).run_child("rsc-counter-blocks", {std::to_string(p)}, 30000, &o), 0) << o;
        return o;
    };
    std::string before = blocks_of(a);
    EXPECT_NE(before.find("in_use=1"), std::string::npos) << before;

    node(0).kill(a);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return blocks_of(a).find("in_use=1") == std::string::npos; }, 30000))
        << blocks_of(a) << node(0).log_text();

    pid_t b = app(decl);
    wait_created("PRT3", 2);
    std::vector<std::string> krids = created("PRT3");
    ASSERT_EQ(krids.size(), 2u);
    EXPECT_EQ(krids[0], krids[1]) << "the re-created partition takes the krid of its record";
    EXPECT_TRUE(node(0).running(b));
}

// Requests a local process forges: bodies shorter than the open request,
// counts of key segments beyond the body, and an open that names another
// process (init) as its sender.  The ACP answers or drops each, keeps
// serving, and takes the sender's identity from its link: the partition
// is the forger's.  A body shorter than the open request never reaches
// the partition layer: the local message layer refuses its header and
// closes that sender's link.
TEST_F(RscDeclTest, MalformedAndForgedRequestsLeaveTheAcpServing)
{
    std::vector<pid_t> cut;
    for (const char *line : {"open server FAC1 - ACC4 PRT4 u:4:0 700 799 --len=100\n",
                             "open server FAC1 - ACC4 PRT4 u:4:0 700 799 --len=6\n",
                             "open client FAC1 - ACC4 --len=600\n"})
        cut.push_back(app(line));
    for (pid_t c : cut)
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                return zeb_e2e_count(node(0).log_text(),
                                     "IPCERR:rrdy bad unexpected from peer pid " + std::to_string(c)) == 1;
            },
            20000))
            << node(0).log_text();
    EXPECT_TRUE(created("PRT4").empty());
    pid_t a = app("open server FAC1 - ACC4 PRT4 u:4:0 700 799 --nsegs=5000\n"
                  "open server FAC1 - ACC4 PRT4 u:4:0 700 799 --nsegs=0x7fffffff\n"
                  "open server FAC1 - ACC4 PRT4 u:4:0 700 799 --pid=1 --ipc=1\n");
    wait_created("PRT4", 1);
    EXPECT_EQ(created("PRT4").size(), 1u);
    std::regex re("pid +" + std::to_string(a) + " created +[0-9]+/" + kFac + ":PRT4");
    std::string log = node(0).log_text();
    EXPECT_TRUE(std::regex_search(log, re)) << "the partition names the forger's own pid\n" << log;
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);

    // Still serving: another application's declaration goes through.
    (void)app("open server FAC1 - ACC5 PRT5 u:4:0 900 999\n");
    wait_created("PRT5", 1);
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
}

// A back end whose journal cannot be opened: its definition block is
// damaged before the ACP starts.  A server channel open fails at once with
// ERROPEJOU instead of waiting for a partition history that will never be
// read, later ones too, and the operator log names the journal file and
// the reason.  Each damage in turn: the version byte, the disk count, a
// file cut to its header.
// With cluster software the engine's open fails and reports it; without,
// the access manager's own definition read fails first.
class RscDamagedJnlTest : public RscDeclTest {
protected:
    virtual bool without_cluster() const { return false; }
    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        if (without_cluster())
            make_nodes({"rsca"}, {{{"ZEB_TEST_CRM_CALL_LOG", "1"}, {"ZEB_STANDBY_WITHOUT_CLUSTER", "1"}}});
        else
            make_nodes({"rsca"}, {{{"ZEB_TEST_CRM_CALL_LOG", "1"}}});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
    }
    std::string journal_file()
    {
        for (auto &e : std::filesystem::recursive_directory_iterator(node(0).root))
            if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
                return e.path().string();
        return "";
    }
    void server_open_fails_at_once();
};

class RscDamagedJnlNoClusterTest : public RscDamagedJnlTest {
protected:
    bool without_cluster() const override { return true; }
};

void RscDamagedJnlTest::server_open_fails_at_once()
{
    struct row_t {
        const char *name;
        std::function<void(const std::string &)> damage;
        const char *why;
        const char *text; // of the status
    };
    auto poke = [](const std::string &f, long off, char v) {
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(off);
        io.put(v);
    };
    const row_t rows[] = {
        {"version byte", [&](const std::string &f) { poke(f, 4, 9); }, "definition block of format 0 version 9",
         "Journal format has been changed"},
        {"disk count", [&](const std::string &f) { poke(f, 264, 0); }, "spurious or damaged: disk 1 of 0",
         "Spurious ZEB journal file found"},
        {"cut to its header", [](const std::string &f) { std::filesystem::resize_file(f, 512); },
         "holds no journal block",
         "Error reading journal file"},
    };
    const std::string file = journal_file();
    ASSERT_FALSE(file.empty());
    const std::string refused = "closed chan=1 sts=0x" + zeb_e2e_hex(ZEB_STS_ERROPEJOU);
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(file);
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        r.damage(file);
        ASSERT_NO_FATAL_FAILURE(start_acp(0, facility));
        // One open right away (it may wait for the journal's open to fail),
        // one after the failure was logged (refused at once).
        pid_t a = app("open server FAC1 - ACC1 PRT1 u:4:0 100 199\n");
        expect_app_line(a, refused, 15000);
        std::string log = node(0).log_text();
        EXPECT_NE(log.find("Journal file \"" + file + "\""), std::string::npos) << log;
        EXPECT_NE(log.find(r.why), std::string::npos) << log;
        EXPECT_NE(log.find("The journal of node rsca cannot be opened (" + std::string(r.text)), std::string::npos)
            << log;
        auto t0 = std::chrono::steady_clock::now();
        pid_t b = app("open server FAC1 - ACC2 PRT2 u:4:0 300 399\n");
        // At once, without a wait for the journal; the bound leaves room
        // for a loaded sanitizer build, which takes seconds to start a
        // program.
        expect_app_line(b, refused, 20000);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_TRUE(created("PRT1").empty() && created("PRT2").empty()) << log;
        EXPECT_TRUE(node(0).running(acps[0])) << out(0);
        stop_acp();
        apps.clear();
    }
}

TEST_F(RscDamagedJnlTest, ServerOpenFailsAtOnceAndTheLogNamesTheFile)
{
    server_open_fails_at_once();
}

TEST_F(RscDamagedJnlNoClusterTest, ServerOpenFailsAtOnceAndTheLogNamesTheFile)
{
    server_open_fails_at_once();
}

} // namespace

const e2e_role_t *e2e_rsc_roles()
{
    return rsc__roles;
}
