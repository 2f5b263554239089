// DUMP JOURNAL typed at the real `zeb` program of a node whose journal was
// written by real transactions: the node is set up as the product's own
// start-up does it (START ZEB, CREATE JOURNAL, a facility in all three
// roles, the test server on a key range, the test client committing
// through it), and the dump runs in the user's command server that the
// first command started, beside the ACP that keeps writing the journal.
//
// What is shown: final states and statistics of committed and of held
// transactions, /FULL, /TID with /MESSAGE_NUMBER, a wrong record class
// refused, /RAW_DATA inside the node's directory and refused outside it,
// another command answered while a dump runs (its steps slowed by the
// setting DUMP_JOURNAL_STEP_SECS, so that a small journal dumps long
// enough), and a truncated or overwritten journal file.
#include "tests/cif_remexe/remexe_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using remexe::node_t;
using remexe::run_t;

constexpr int kWaitMs = 120000;

size_t count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// The output with its lines joined: long lines are wrapped at the
// terminal's width.
std::string flat(const run_t &r)
{
    std::string s;
    for (char c : r.out)
        if (c != '\n')
            s += c;
    return s;
}

class CifJdumpE2e : public ::testing::Test {
protected:
    node_t node;
    std::vector<std::string> extra; // settings of every program run
    std::vector<pid_t> apps;

    void SetUp() override
    {
        node.setup();
        fs::create_directories(node.root + "/disks/DISK0");
    }

    void TearDown() override
    {
        for (pid_t pid : apps) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
        node.teardown();
    }

    run_t zeb(const std::vector<std::string> &args) { return node.run(args, "", "", extra); }

    // Starts a test application of the build with the node's settings, its
    // output to a file of the node.
    pid_t start_app(const std::string &name, const std::vector<std::string> &args, const std::string &out_path)
    {
        std::vector<std::string> env = node.environment(extra);
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(node.root.c_str()) != 0)
                _exit(120);
            std::string prog = std::string(ZEB_TEST_BINARY_DIR) + "/" + name;
            std::vector<std::string> copy = args;
            std::vector<char *> argv{prog.data()};
            for (std::string &a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char *> envp;
            for (std::string &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(prog.c_str(), argv.data(), envp.data());
            _exit(121);
        }
        ::close(fd);
        if (pid > 0)
            apps.push_back(pid);
        return pid;
    }

    bool exited(pid_t pid, int *status)
    {
        return remexe::wait_until([&] { return ::waitpid(pid, status, WNOHANG) == pid; }, kWaitMs);
    }

    // The node as the product sets it up: started, its journal, the
    // facility DEMO in all three roles, a server for the keys 100-199.
    void set_up_node()
    {
        ASSERT_EQ(zeb({"SET", "LOG", "/FILES=operator"}).status, 0);
        run_t r = zeb({"START", "ZEB"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = zeb({"CREATE", "JOURNAL", "DISK0", "/BLOCKS=2000"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = zeb({"CREATE", "FACILITY", "DEMO", "/ALL_ROLES=."});
        ASSERT_EQ(r.status, 0) << r.out << node.log_text();
        const std::string out = node.root + "/out/server";
        ASSERT_GT(start_app("zeb_test_server",
                            {"--facility", "DEMO", "--partition", "PRT1", "--seg", "u:4:0", "--low", "100", "--high",
                             "199", "--threads", "1", "--timeout", "-1", "--quiet"},
                            out),
                  0);
        ASSERT_TRUE(remexe::wait_until([&] { return has(remexe::read_file(out), "type=opened"); }, kWaitMs))
            << remexe::read_file(out) << node.log_text();
    }

    // n transactions of m messages each, committed.
    void commit(int n, int m)
    {
        const std::string out = node.root + "/out/client" + std::to_string(apps.size());
        pid_t pid = start_app("zeb_test_client",
                              {"--facility", "DEMO", "--size", "100", "--count", std::to_string(n), "--msgs-per-tx",
                               std::to_string(m), "--key", "150", "--timeout", "120000"},
                              out);
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_TRUE(exited(pid, &st)) << remexe::read_file(out);
        EXPECT_TRUE(has(remexe::read_file(out), "accepted=" + std::to_string(n) + " rejected=0 errors=0"))
            << remexe::read_file(out);
    }

    std::string journal_file() const
    {
        for (auto &e : fs::recursive_directory_iterator(node.root + "/disks"))
            if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
                return e.path().string();
        return "";
    }

    // The transaction ids of the final-state blocks whose state is `state`.
    static std::vector<std::string> tids_in_state(const run_t &r, const std::string &state)
    {
        std::vector<std::string> v;
        const std::string mark = "txid            =  ";
        for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, at + 1)) {
            size_t end = r.out.find("partition names", at);
            size_t st = r.out.find("final tx state  =  ", at);
            if (end == std::string::npos || st == std::string::npos)
                break;
            std::string tid;
            for (size_t i = at + mark.size(); i < end; i++)
                if (r.out[i] != '\n' && r.out[i] != ' ' && r.out[i] != '\t')
                    tid += r.out[i];
            if (r.out.compare(st + 19, state.size(), state) == 0)
                v.push_back(tid);
        }
        return v;
    }
};

TEST_F(CifJdumpE2e, DumpOfAJournalWrittenByRealTransactions)
{
    ASSERT_NO_FATAL_FAILURE(set_up_node());
    ASSERT_NO_FATAL_FAILURE(commit(4, 1));

    // Two transactions of three messages each, held before their outcome:
    // their messages stay in the journal.
    const std::string hold = node.root + "/out/hold";
    const std::string held_out = node.root + "/out/held";
    pid_t held = start_app("zeb_test_client",
                           {"--facility", "DEMO", "--size", "100", "--count", "2", "--msgs-per-tx", "3", "--key",
                            "150", "--timeout", "120000", "--outcome-hold", hold},
                           held_out);
    ASSERT_GT(held, 0);
    // The first transaction's outcome waits; the dump sees its messages once
    // the ACP's journal has them on disk.
    run_t r;
    ASSERT_TRUE(remexe::wait_until(
        [&] {
            r = zeb({"DUMP", "JOURNAL"});
            return tids_in_state(r, "zeb_tx_jnl_sending").size() == 1 && has(r.out, "number of enqs  =  3");
        },
        kWaitMs))
        << r.out << remexe::read_file(held_out);
    EXPECT_EQ(r.status, 0) << r.out;
    // The ACP holds the journal: the dump says so and reads it all the same.
    EXPECT_TRUE(has(flat(r), "JOUINUSE")) << r.out;
    EXPECT_EQ(count(r.out, "    Record  #"), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "\n\n    Final Tx States\n ===================================\n")) << r.out;
    // The committed transactions keep their vote until the engine forgets
    // them: each one left is done, and counted.
    const size_t done = tids_in_state(r, "zeb_tx_jnl_done").size();
    EXPECT_LE(done, 4u) << r.out;
    EXPECT_TRUE(has(r.out, "partition names =  PRT1")) << r.out;
    EXPECT_TRUE(has(r.out, "   send       =  3\n")) << r.out;
    EXPECT_TRUE(has(r.out, "   vote       =  " + std::to_string(done) + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "   partition  =  1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  total records processed   =  " + std::to_string(4 + done) + "\n")) << r.out;
    const std::string tid = tids_in_state(r, "zeb_tx_jnl_sending").at(0);

    // /FULL: every record, then the transactions and the statistics.
    r = zeb({"DUMP", "JOURNAL/FULL"});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t votes = count(r.out, "Record class    =  vote");
    EXPECT_LE(votes, done) << r.out;
    EXPECT_EQ(count(r.out, "    Record  #"), 4u + votes) << r.out;
    EXPECT_EQ(count(r.out, "Record class    =  send"), 3u) << r.out;
    EXPECT_EQ(count(r.out, "Record class    =  partition"), 1u) << r.out;
    EXPECT_TRUE(has(r.out, "Partition name =  PRT1")) << r.out;
    EXPECT_TRUE(has(r.out, "Low bound(s) =  100")) << r.out;
    EXPECT_TRUE(has(r.out, "kr_id           =  ")) << r.out;
    EXPECT_LT(r.out.find("    Record  #"), r.out.find("Final Tx States"));

    // /TID with /MESSAGE_NUMBER: only those messages of that transaction.
    r = zeb({"DUMP", "JOURNAL/TID=\"" + tid + "\"/MESSAGE_NUMBER=(1,3)/FULL"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "    Record  #"), 2u) << r.out;
    EXPECT_TRUE(has(r.out, "enq_nr          =  1 ")) << r.out;
    EXPECT_TRUE(has(r.out, "enq_nr          =  3 ")) << r.out;
    EXPECT_FALSE(has(r.out, "enq_nr          =  2 ")) << r.out;
    EXPECT_TRUE(has(r.out, "buflen          =  100")) << r.out;

    // A record class that is none is refused, and nothing is dumped.
    r = zeb({"DUMP", "JOURNAL/RECORD_CLASS=PREP"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(flat(r), "IVKEYW")) << r.out;
    EXPECT_FALSE(has(r.out, "Statistics")) << r.out;
    r = zeb({"DUMP", "JOURNAL/FINAL_STATE=INFO"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(has(r.out, "Statistics")) << r.out;

    // /RAW_DATA: a new file in the node's directory, one entry per message.
    r = zeb({"DUMP", "JOURNAL/TID=\"" + tid + "\"/MESSAGE_NUMBER/RAW_DATA=\"out/held.raw\""});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string raw = remexe::read_file(node.root + "/out/held.raw");
    ASSERT_EQ(raw.size(), 3 * (268 + tid.size() + 100)) << r.out;
    for (uint32_t i = 0; i < 3; i++) {
        const char *e = raw.data() + i * (268 + tid.size() + 100);
        uint32_t w[3];
        std::memcpy(w, e, sizeof w);
        EXPECT_EQ(w[0], i + 1);
        EXPECT_EQ(w[1], 100u);
        EXPECT_EQ(w[2], tid.size());
        EXPECT_EQ(std::string(e + 268, tid.size()), tid);
    }
    // ... and nowhere else: outside the node, in its log directory, over
    // an existing file.
    const std::string outside = "/tmp/zeb_jdump_e2e_" + std::to_string(::getpid());
    for (const std::string &name : {outside, std::string("log/held.raw"), std::string("out/held.raw")}) {
        r = zeb({"DUMP", "JOURNAL/TID=*/MESSAGE_NUMBER/RAW_DATA=\"" + name + "\""});
        EXPECT_EQ(r.status, 1) << name << "\n" << r.out;
        EXPECT_TRUE((has(flat(r), "ACCDENIED") || has(flat(r), "FILEOPEN"))) << name << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(node.root + "/log/held.raw"));
    EXPECT_EQ(remexe::read_file(node.root + "/out/held.raw"), raw);

    // The held transactions end; the node stops and its journal is damaged.
    std::ofstream(hold) << "go";
    int st = 0;
    ASSERT_TRUE(exited(held, &st)) << remexe::read_file(held_out);
    EXPECT_TRUE(has(remexe::read_file(held_out), "accepted=2 rejected=0 errors=0")) << remexe::read_file(held_out);
    ASSERT_EQ(zeb({"STOP", "ZEB"}).status, 0);
    const std::string jf = journal_file();
    ASSERT_FALSE(jf.empty());
    const std::string good = remexe::read_file(jf);
    ASSERT_GT(good.size(), 4096u);

    // Cut short: the dump says so, and the command ends in error.
    fs::resize_file(jf, 700);
    r = zeb({"DUMP", "JOURNAL"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(flat(r), "is cut short (700 of ")) << r.out;
    EXPECT_TRUE(has(flat(r), "JOUREADINC")) << r.out;
    {
        std::ofstream f(jf, std::ios::binary | std::ios::trunc);
        f.write(good.data(), 1024);
        std::string junk(good.size() - 1024, '\x5A');
        f.write(junk.data(), (std::streamsize)junk.size());
    }
    r = zeb({"DUMP", "JOURNAL/FULL"});
    EXPECT_TRUE(has(r.out, "%ZEB-") || has(r.out, "Statistics")) << r.out;
    // The command server lived through both.
    r = zeb({"SHOW", "JOURNAL"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Disk:")) << r.out;
    EXPECT_FALSE(has(node.log_text(), "-F-BUGCHECK")) << node.log_text();
    (void)zeb({"DISCONNECT", "SERVER", "/DAEMON"});
}

TEST_F(CifJdumpE2e, AnotherCommandIsAnsweredWhileADumpRuns)
{
    // One step a second: the dump of 61 records takes about seven.
    extra = {"ZEB_DUMP_JOURNAL_STEP_SECS=1"};
    ASSERT_NO_FATAL_FAILURE(set_up_node());
    // One transaction of 60 messages, held before its outcome: the journal
    // keeps them while the dumps run.
    const std::string hold = node.root + "/out/hold";
    pid_t held = start_app("zeb_test_client",
                           {"--facility", "DEMO", "--size", "64", "--count", "1", "--msgs-per-tx", "60", "--key",
                            "150", "--timeout", "120000", "--outcome-hold", hold},
                           node.root + "/out/held");
    ASSERT_GT(held, 0);
    run_t r;
    ASSERT_TRUE(remexe::wait_until(
        [&] {
            r = zeb({"DUMP", "JOURNAL/STATISTICS"});
            return has(r.out, "   send       =  60\n");
        },
        kWaitMs))
        << r.out;
    ASSERT_TRUE(has(r.out, "  total records processed   =  61\n")) << r.out;

    const std::string dump_out = node.root + "/out/long-dump";
    pid_t dump = node.start({"DUMP", "JOURNAL/FULL"}, dump_out, "", "", extra);
    ASSERT_GT(dump, 0);
    ASSERT_TRUE(remexe::wait_until([&] { return has(remexe::read_file(dump_out), "Record  #1"); }, kWaitMs))
        << remexe::read_file(dump_out);
    // The same command server answers while the dump goes on.
    r = zeb({"SHOW", "JOURNAL"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Disk:")) << r.out;
    EXPECT_FALSE(has(remexe::read_file(dump_out), "Journal Record Statistics")) << remexe::read_file(dump_out);
    int st = 0;
    ASSERT_TRUE(exited(dump, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << remexe::read_file(dump_out);
    const std::string all = remexe::read_file(dump_out);
    EXPECT_EQ(count(all, "    Record  #"), 61u) << all;
    EXPECT_EQ(count(all, "    TX  #"), 1u) << all;
    EXPECT_TRUE(has(all, "  total records processed   =  61\n")) << all;
    // Its requester gone half-way, a dump ends quietly and the server goes on.
    dump = node.start({"DUMP", "JOURNAL/FULL"}, dump_out + "2", "", "", extra);
    ASSERT_TRUE(remexe::wait_until([&] { return has(remexe::read_file(dump_out + "2"), "Record  #1"); }, kWaitMs));
    ::kill(dump, SIGKILL);
    (void)::waitpid(dump, nullptr, 0);
    r = zeb({"SHOW", "JOURNAL"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::ofstream(hold) << "go";
    int held_st = 0;
    EXPECT_TRUE(exited(held, &held_st));
    ASSERT_EQ(zeb({"STOP", "ZEB"}).status, 0);
    (void)zeb({"DISCONNECT", "SERVER", "/DAEMON"});
}

} // namespace
