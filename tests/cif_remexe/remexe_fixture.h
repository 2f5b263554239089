// A node root of its own for each test and the real `zeb` program run in
// it: commands given on its command line or read from a command file, the
// processes it starts (the user's command server, the ACP) found by their
// environment and ended at teardown.
#ifndef ZEB_TESTS_CIF_REMEXE_FIXTURE_H
#define ZEB_TESTS_CIF_REMEXE_FIXTURE_H

#include "tests/common/free_port.h"
#include "tests/common/test_root.h"
#include "tests/common/testnode.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace remexe {

constexpr int kRunTimeoutMs = 120000;

inline std::string zeb_binary()
{
    return std::string(ZEB_TEST_BINARY_DIR) + "/zeb";
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct run_t {
    int status = -1; // exit code; -1 when it did not exit normally
    std::string out; // standard output and error
};

struct node_t {
    std::string root; // without a trailing '/'
    std::string host;
    uint16_t port = 0; // the node's network port: its own, not the machine's default

    void setup()
    {
        root = zeb_testnode_make_root("remexe");
        port = zeb_test_free_port();
        ASSERT_FALSE(root.empty());
        char name[256] = "";
        (void)gethostname(name, sizeof name - 1);
        host = name;
    }

    std::vector<std::string> environment(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> envp;
        for (char **e = environ; *e != nullptr; e++) {
            if (std::strncmp(*e, "ZEB_", 4) == 0 || std::strncmp(*e, "ZEB$", 4) == 0 ||
                std::strncmp(*e, "GTEST_", 6) == 0 || std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
                continue;
            envp.emplace_back(*e);
        }
        envp.push_back("ZEB_DIRECTORY=" + root);
        envp.push_back("ZEB_LOG_BUFFER_DISABLE=1");
        envp.push_back("ZEB_NET_PORT=" + std::to_string(port));
        envp.push_back("ASAN_OPTIONS=log_path=" + root + "/sanitizer/asan");
        for (const std::string &x : extra)
            envp.push_back(x);
        return envp;
    }

    // Starts zeb with the arguments in directory dir (the root when empty),
    // its input from the file `input` (or /dev/null), output to a file.
    pid_t start(const std::vector<std::string> &args, const std::string &out_path, const std::string &dir = "",
                const std::string &input = "", const std::vector<std::string> &extra = {}) const
    {
        std::string cwd = dir.empty() ? root : dir;
        std::vector<std::string> env = environment(extra);
        int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0)
            return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0 || chdir(cwd.c_str()) != 0)
                _exit(120);
            std::vector<char *> argv;
            std::string prog = zeb_binary();
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (std::string &a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char *> envp;
            for (std::string &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            // a process group of its own: the processes it starts are found
            // by their environment, not by the group
            (void)setpgid(0, 0);
            execve(prog.c_str(), argv.data(), envp.data());
            _exit(121);
        }
        ::close(out_fd);
        return pid;
    }

    run_t run(const std::vector<std::string> &args, const std::string &dir = "", const std::string &input = "",
              const std::vector<std::string> &extra = {}) const
    {
        run_t r;
        std::string out_path = root + "/out/run." + std::to_string(::getpid()) + "." + std::to_string(counter()++);
        pid_t pid = start(args, out_path, dir, input, extra);
        if (pid < 0)
            return r;
        int status = 0;
        bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kRunTimeoutMs);
        if (!ended) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
        }
        r.out = read_file(out_path);
        r.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // Points the node's operator log at <root>/log/operator.log (a child
    // of this program, RemexeSetupLog, does it in the node's environment).
    bool setup_log() const
    {
        std::string out_path = root + "/out/setup-log";
        std::vector<std::string> env = environment();
        int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0)
            return false;
        pid_t pid = ::fork();
        if (pid == 0) {
            if (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0 || chdir(root.c_str()) != 0)
                _exit(120);
            std::string self = "/proc/self/exe";
            std::string arg = "--zeb-child=RemexeSetupLog";
            char *argv[] = {self.data(), arg.data(), nullptr};
            std::vector<char *> envp;
            for (std::string &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(self.c_str(), argv, envp.data());
            _exit(121);
        }
        ::close(out_fd);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static int &counter()
    {
        static int n = 0;
        return n;
    }

    // Pids of this node's processes whose command line holds `word` ("" any).
    std::vector<pid_t> processes(const std::string &word) const
    {
        std::vector<pid_t> found;
        const std::string want = "ZEB_DIRECTORY=" + root;
        DIR *d = ::opendir("/proc");
        if (d == nullptr)
            return found;
        while (dirent *e = ::readdir(d)) {
            pid_t pid = (pid_t)std::atoi(e->d_name);
            if (pid <= 0 || pid == ::getpid())
                continue;
            std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
            bool mine = false;
            for (size_t at = 0; at < env.size();) {
                size_t end = env.find('\0', at);
                if (end == std::string::npos)
                    end = env.size();
                if (env.compare(at, end - at, want) == 0)
                    mine = true;
                at = end + 1;
            }
            if (!mine)
                continue;
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            size_t rp = stat.rfind(')');
            if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z')
                continue; // a zombie ended already
            std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            for (char &c : cmd)
                if (c == '\0')
                    c = ' ';
            if (word.empty() || cmd.find(word) != std::string::npos)
                found.push_back(pid);
        }
        ::closedir(d);
        return found;
    }

    pid_t command_server() const
    {
        std::vector<pid_t> p = processes("comserv");
        return p.size() == 1 ? p[0] : -1;
    }

    // Every file of the log directory.
    std::string log_text() const
    {
        std::string text;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root + "/log", ec))
            if (e.is_regular_file())
                text += read_file(e.path().string());
        return text;
    }

    void teardown()
    {
        if (root.empty())
            return;
        // The node's processes end with the test, whatever they were doing;
        // one that a dying process started a moment later (a port daemon
        // on its way) is ended too: none may show for a whole second.
        auto quiet_since = std::chrono::steady_clock::now();
        bool quiet = wait_until(
            [&] {
                std::vector<pid_t> left = processes("");
                for (pid_t pid : left) {
                    ::kill(pid, SIGCONT);
                    ::kill(pid, SIGKILL);
                }
                if (!left.empty())
                    quiet_since = std::chrono::steady_clock::now();
                return std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(1);
            },
            30000);
        if (!quiet)
            ADD_FAILURE() << "processes of " << root << " left";
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::error_code ec;
        if (std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
            std::filesystem::remove_all(root, ec);
        root.clear();
        zeb_test_restore_root();
    }
};

} // namespace remexe

#endif
