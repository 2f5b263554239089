// The parent side of the journal driver: a node root of its own, the
// driver started in it as a real process (this program again), commands
// sent and answers read over pipes, SIGKILL at any point, and the journal
// file's bytes read straight from disk.
#ifndef ZEB_TESTS_JNL_JNL_PARENT_H
#define ZEB_TESTS_JNL_JNL_PARENT_H

#include "jnl_drv.h"
#include "tests/common/child_main.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

constexpr uint32_t kBlock = 512;
constexpr uint32_t kSegBytes = 16384;

inline void jt_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void jt_put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
inline uint16_t jt_get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t jt_get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A record location: disk 1-based, segment 1-based, byte offset in the segment.
inline uint32_t jt_loc(uint32_t disk, uint32_t seg, uint32_t off)
{
    return (disk - 1) << 28 | seg << 14 | off;
}
// The location of data position p (1..499) of block k (1..32).
inline uint32_t jt_pos_loc(uint32_t disk, uint32_t seg, uint32_t k, uint32_t p)
{
    return jt_loc(disk, seg, k * 512 + p - 499);
}

// One node root and at most one driver process in it at a time.
struct jt_node_t {
    std::string root;
    std::string log;    // the drivers' stdout and stderr
    pid_t pid = -1;
    int cmd_fd = -1;    // we write commands here
    int ans_fd = -1;    // and read answers here
    std::string pending; // answer bytes read, not yet a whole line
    std::vector<std::string> extra_env;
    int starts = 0;

    bool make(const char *tag)
    {
        std::string tmpl = std::string("/tmp/zeb_jnl_") + tag + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return false;
        root = tmpl;
        log = root + "/driver.log";
        return true;
    }

    ~jt_node_t()
    {
        kill9();
        if (!root.empty() && std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
            std::filesystem::remove_all(root);
    }

    // Starts a driver; false when it could not be started.
    bool start()
    {
        kill9();
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return false;
        exe[n] = '\0';
        std::vector<std::string> args = {exe, zeb_test_child_arg("JnlDriver")};
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; e++) {
            std::string v = *e;
            if (v.rfind("ZEB_", 0) == 0 || v.rfind("ZEB$", 0) == 0 || v.rfind("GTEST_", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("ZEB_DIRECTORY=" + root);
        env.push_back("ZEB_LOG_BUFFER_DISABLE=1");
        for (const std::string &e : extra_env)
            env.push_back(e);
        std::vector<char *> argv, envp;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int c[2], a[2];
        if (pipe2(c, O_CLOEXEC) != 0)
            return false;
        if (pipe2(a, O_CLOEXEC) != 0) {
            close(c[0]);
            close(c[1]);
            return false;
        }
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const char *root_c = root.c_str();
        pid_t p = fork();
        if (p == 0) {
            // Only async-signal-safe calls from here to the exec.
            int hc = fcntl(c[0], F_DUPFD, 10), ha = fcntl(a[1], F_DUPFD, 10);
            if (hc < 0 || ha < 0 || dup2(hc, kDrvCmdFd) < 0 || dup2(ha, kDrvAnsFd) < 0)
                _exit(126);
            int nul = open("/dev/null", O_RDONLY);
            if (nul >= 0)
                dup2(nul, 0);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            close(hc);
            close(ha);
            // Reports a process writes to its working directory stay in the root.
            if (chdir(root_c) != 0)
                _exit(125);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(c[0]);
        close(a[1]);
        if (out >= 0)
            close(out);
        if (p < 0) {
            close(c[1]);
            close(a[0]);
            return false;
        }
        pid = p;
        cmd_fd = c[1];
        ans_fd = a[0];
        pending.clear();
        starts++;
        signal(SIGPIPE, SIG_IGN);
        return true;
    }

    // Sends one command line (without its newline).
    bool send(const std::string &line)
    {
        std::string l = line + "\n";
        return cmd_fd >= 0 && write(cmd_fd, l.data(), l.size()) == (ssize_t)l.size();
    }

    // The next answer line; empty when none came within ms or the driver died.
    std::string line(int ms = 30000)
    {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            if (ans_fd < 0)
                return "";
            struct pollfd pfd = {ans_fd, POLLIN, 0};
            int r = poll(&pfd, 1, ms);
            if (r <= 0)
                return "";
            char buf[4096];
            ssize_t n = read(ans_fd, buf, sizeof buf);
            if (n <= 0)
                return "";
            pending.append(buf, (size_t)n);
        }
    }

    std::string ask(const std::string &cmd, int ms = 30000)
    {
        if (!send(cmd))
            return "";
        return line(ms);
    }

    // SIGKILL, reap, close the pipes.
    void kill9()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
        if (cmd_fd >= 0)
            close(cmd_fd);
        if (ans_fd >= 0)
            close(ans_fd);
        cmd_fd = ans_fd = -1;
    }

    // Ends the driver with "quit"; its exit code, or -1.
    int quit()
    {
        if (pid <= 0)
            return -1;
        send("quit");
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        kill9();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string log_text() const
    {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return s.size() > 8000 ? s.substr(s.size() - 8000) : s;
    }

    // The node's journal files (every <disk>/zebjnl/<group>/<name>.J..).
    std::vector<std::string> journal_files() const
    {
        std::vector<std::string> v;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root + "/disks", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && it->path().string().find("/zebjnl/") != std::string::npos)
                v.push_back(it->path().string());
        std::sort(v.begin(), v.end());
        return v;
    }
};

inline std::vector<uint8_t> jt_read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool jt_write_at(const std::string &path, uint64_t off, const void *p, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, p, n, (off_t)off) == (ssize_t)n;
    close(fd);
    return ok;
}

// Fields of an answer line split at blanks.
inline std::vector<std::string> jt_words(const std::string &l)
{
    std::vector<std::string> w;
    std::istringstream in(l);
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

inline uint32_t jt_hex(const std::string &s)
{
    return (uint32_t)std::strtoul(s.c_str(), nullptr, 16);
}

#endif
