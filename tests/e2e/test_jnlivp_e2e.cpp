// The journal verification tool against a real journal of a node: the
// journal is made by `zeb CREATE JOURNAL` while the node's ACP is stopped,
// then the tool (the real zebjnlivp program, in the node's environment)
// writes entries of generated data, flushes them, reads them back by id
// and in order, lists and deletes its cache of entry ids; a second session
// finds on disk what the first flushed.  While the node's ACP serves the
// journal (a back end of FAC1) the tool is refused at once, and while the
// tool has the journal open a second tool is refused too: never two
// writers.
#include "acp_test.h"

#include "tests/common/child_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Child: the tool with standard input from the file ZEB_E2E_ARG0 (the
// harness starts programs with an argument vector only).
ZEB_TEST_CHILD(JnlIvpSession)
{
    std::vector<std::string> args = zeb_e2e_child_args();
    ASSERT_EQ(args.size(), 1u);
    int fd = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << args[0];
    ASSERT_GE(::dup2(fd, 0), 0);
    std::string tool = std::string(ZEB_TEST_BINARY_DIR) + "/zebjnlivp";
    char *argv[] = {tool.data(), nullptr};
    ::execv(tool.c_str(), argv);
    FAIL() << "cannot run " << tool;
}

namespace {

namespace fs = std::filesystem;

class JnlIvpE2E : public zeb_e2e_acp_test_t {
protected:
    std::string tool() const { return std::string(ZEB_TEST_BINARY_DIR) + "/zebjnlivp"; }

    int zeb(const std::vector<std::string> &args, std::string *output)
    {
        return node(0).run_zeb(args, output);
    }

    // One tool session with these input lines: its exit code and output.
    int session(const std::vector<std::string> &lines, std::string *output, int timeout_ms = 120000)
    {
        static int n = 0;
        std::string in = node(0).root + "/out/jnlivp-input-" + std::to_string(n++);
        {
            std::ofstream f(in);
            for (const std::string &l : lines)
                f << l << "\n";
        }
        auto saved = node(0).env;
        node(0).env.emplace_back("ZEB_E2E_ARG0", in);
        pid_t p = node(0).start("jnlivp", {zeb_e2e_test_binary(), zeb_test_child_arg("JnlIvpSession")});
        node(0).env = saved;
        int status = -1;
        bool ended = node(0).wait_exit(p, timeout_ms, &status);
        *output = node(0).output_of(p);
        EXPECT_TRUE(ended) << "the tool did not end: " << *output;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The tool with one command on its command line.
    int once(const std::vector<std::string> &args, std::string *output)
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = node(0).start("jnlivp", argv);
        int status = -1;
        bool ended = node(0).wait_exit(p, 120000, &status);
        *output = node(0).output_of(p);
        EXPECT_TRUE(ended) << *output;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static size_t count(const std::string &text, const std::string &piece)
    {
        return zeb_e2e_count(text, piece);
    }
};

TEST_F(JnlIvpE2E, WritesFlushesReadsListsAndDeletesOutsideTheAcpAndNeverBesideAnotherWriter)
{
    make_nodes({"jva"}, {}, 1);
    if (HasFatalFailure() || IsSkipped())
        return;
    fs::create_directories(node(0).root + "/disks/DISK0");
    std::string o;
    ASSERT_EQ(zeb({"CREATE", "JOURNAL", "DISK0"}, &o), 0) << o << node(0).log_text();
    ASSERT_NE(o.find("created on device DISK0"), std::string::npos) << o;

    // Help from the command line: the process ends after one command.
    EXPECT_EQ(once({"HELP"}, &o), 0) << o;
    EXPECT_NE(o.find("ZEB JNLIVP V2.005"), std::string::npos) << o;
    EXPECT_NE(o.find("    NEXT    /CHANNEL=idx /CLASS_MASK=msk"), std::string::npos) << o;

    // Nothing open: a write is refused with the channel's status.
    EXPECT_EQ(once({"WRITE"}, &o), 0) << o;
    EXPECT_NE(o.find("status=ZEB_STS_CHNNOTOPE"), std::string::npos) << o;

    // Write two entries of three records (abbreviated), then one of two
    // pieces with a trace; flush; read in order into the cache.
    std::vector<std::string> first = {
        "OPEN",
        "W /REC=3 /REP=2",
        "LIST_CACHE",
        "WRITE/BUFCNT=2/BUFSIZ=10/TRACE/CLASS=7",
        "FLUSH",
        "CLEAR_CACHE",
        "NEXT/CLASS_MASK=255/REPEAT=100/CACHE_ENTRY",
        "LIST_CACHE/BRIEF",
        "READ/ENTRY_NUMBER=3",
        "CL",
        "CLOSE",
        "EXIT",
    };
    ASSERT_EQ(session(first, &o), 0) << o;
    EXPECT_NE(o.find("JNL handle: "), std::string::npos) << o;
    EXPECT_NE(o.find("\n2 entries written\n"), std::string::npos) << o;
    EXPECT_NE(o.find("\n2 entries in cache (cache capacity: 100000 entries)"), std::string::npos) << o;
    EXPECT_NE(o.find("je_id.entry_nr : "), std::string::npos) << o;
    EXPECT_NE(o.find("flush_ticket_nr : "), std::string::npos) << o;
    EXPECT_NE(o.find("no entries in cache"), std::string::npos) << o;
    // Three entries read in order (the record 1 of each), all cached.
    EXPECT_NE(o.find("\n3 entries read\n"), std::string::npos) << o;
    EXPECT_NE(o.find("\n3 entries in cache"), std::string::npos) << o;
    // A read by entry number without its location: the entry is not there.
    EXPECT_NE(o.find("status=JNL_STS_RNF"), std::string::npos) << o;
    // CL is no verb: CLEAR_CACHE and CLOSE both need three letters.
    EXPECT_NE(o.find("ABVERB"), std::string::npos) << o;

    // A new session finds what was flushed: the records of entry 3 with
    // their generated bytes, then deletes every entry through its cache
    // and finds the journal empty; a delete on the empty cache finds
    // nothing.
    std::vector<std::string> second = {
        "OPEN",
        "NEXT",
        "NEXT/CLASS_MASK=255/REPEAT=100/CACHE_ENTRY/TRACE",
        "USAGE",
        "DELETE/TRACE",
        "FLUSH",
        "NEXT/CLASS_MASK=255",
        "DELETE",
        "QUIT",
    };
    ASSERT_EQ(session(second, &o), 0) << o;
    // A first NEXT without a class mask takes mask 1, with a complaint.
    EXPECT_NE(o.find("ERROR: number is too small\n"), std::string::npos) << o;
    EXPECT_NE(o.find("\n3 entries read\n"), std::string::npos) << o;
    EXPECT_NE(o.find("je_record_class: 7 (0x7)"), std::string::npos) << o;
    // Generated data: the first piece written is all 'B'.
    EXPECT_NE(o.find("[0:50] " + std::string(50, 'B') + "\n"), std::string::npos) << o;
    EXPECT_NE(o.find("max_nr_bytes: "), std::string::npos) << o;
    EXPECT_NE(o.find("\n3 entries deleted\n"), std::string::npos) << o;
    EXPECT_NE(o.find("\n0 entries read\n"), std::string::npos) << o;
    EXPECT_NE(o.find("\n0 entries deleted\n"), std::string::npos) << o;
    EXPECT_EQ(count(o, "status=JNL_STS_RNF"), 3u) << o;

    // One writer: while a session holds the journal open a second tool is
    // refused at once.  The holding session reads its commands from a
    // pipe that stays open until the test has tried.
    const std::string fifo = node(0).root + "/out/jnlivp-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto saved = node(0).env;
    node(0).env.emplace_back("ZEB_E2E_ARG0", fifo);
    pid_t holder = node(0).start("jnlivp-holder", {zeb_e2e_test_binary(), zeb_test_child_arg("JnlIvpSession")});
    node(0).env = saved;
    int w = -1;
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return w >= 0 || !node(0).running(holder);
        },
        60000));
    ASSERT_GE(w, 0) << node(0).output_of(holder);
    const std::string open_cmd = "OPEN\n";
    ASSERT_EQ(::write(w, open_cmd.data(), open_cmd.size()), static_cast<ssize_t>(open_cmd.size()));
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] { return node(0).output_of(holder).find("JNL handle: ") != std::string::npos; }, 60000))
        << node(0).output_of(holder);
    EXPECT_EQ(once({"OPEN"}, &o), 0) << o;
    EXPECT_NE(o.find("the journal is in use"), std::string::npos) << o;
    EXPECT_NE(o.find("status=ZEB_STS_JOUINUSE"), std::string::npos) << o;
    EXPECT_EQ(o.find("JNL handle: "), std::string::npos) << o;
    // A second open in the same session is refused as well.
    const std::string again = "OPEN/CHANNEL=2\nEXIT\n";
    ASSERT_EQ(::write(w, again.data(), again.size()), static_cast<ssize_t>(again.size()));
    ::close(w);
    int hs = -1;
    EXPECT_TRUE(node(0).wait_exit(holder, 60000, &hs));
    o = node(0).output_of(holder);
    EXPECT_NE(o.find("open on channel 1 already"), std::string::npos) << o;
    // Once it ended the journal opens again.
    EXPECT_EQ(once({"OPEN"}, &o), 0) << o;
    EXPECT_NE(o.find("JNL handle: "), std::string::npos) << o;

    // The ACP serves the journal as a back end of FAC1: the tool is
    // refused, the journal untouched; once the ACP stopped it opens again.
    ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--facility", "FAC1", "--node", "jva:B"}, {"--stop-on-term"}));
    ASSERT_TRUE(zeb_e2e_wait_until(
        [&] {
            (void)once({"OPEN"}, &o);
            return o.find("status=ZEB_STS_JOUINUSE") != std::string::npos;
        },
        60000))
        << o << node(0).log_text();
    EXPECT_NE(o.find("the journal is in use"), std::string::npos) << o;
    EXPECT_EQ(o.find("JNL handle: "), std::string::npos) << o;
    EXPECT_TRUE(node(0).stop(acps[0], 15000));
    EXPECT_EQ(once({"OPEN"}, &o), 0) << o;
    EXPECT_NE(o.find("JNL handle: "), std::string::npos) << o;
}

} // namespace
