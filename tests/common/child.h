// Child processes of multi-process tests: the test program started again
// (fork + exec of /proc/self/exe) to run one of its child entries
// (child_main.h), its environment set, its output in a log file.
#ifndef ZEB_TESTS_COMMON_CHILD_H
#define ZEB_TESTS_COMMON_CHILD_H

#include <errno.h> // program_invocation_name
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_main.h"

using zeb_test_env_t = std::vector<std::pair<std::string, std::string>>;

// Parent and children of a test talk through small files in the node root.

inline std::string env_or(const char *name, const char *dflt = "")
{
    const char *v = std::getenv(name);
    return v != nullptr ? v : dflt;
}

inline int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Polls cond every millisecond up to limit_ms; whether it came true.
template <class F> bool wait_until(F cond, int limit_ms = 5000)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!cond()) {
        if (ms_since(t0) > limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool wait_for_file(const std::string &path, int ms)
{
    auto t0 = std::chrono::steady_clock::now();
    while (access(path.c_str(), F_OK) != 0) {
        if (ms_since(t0) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Written under another name and renamed, so a reader never sees half of it.
inline void write_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp);
        f << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts the child entry of that name; -1 when fork fails.
inline pid_t zeb_test_spawn_child(const char *entry, const zeb_test_env_t &env, const std::string &log)
{
    std::string arg = zeb_test_child_arg(entry);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/proc/self/exe", program_invocation_name, arg.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

// The child's exit code (128 + signal when a signal ended it); -1 when it
// did not end within ms milliseconds (it is killed then).
inline int zeb_test_finish_child(pid_t pid, int ms)
{
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif
