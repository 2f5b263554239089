// A small tmpfs for one test: a disk that is a RAM disk, or one that fills.
// The mount is made in a forked child's private mount namespace, so it
// needs no clean-up and nothing outside the child ever sees it.
#ifndef ZEB_TESTS_COMMON_TMPFS_CHILD_H
#define ZEB_TESTS_COMMON_TMPFS_CHILD_H

#include <functional>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs body in a forked child with a tmpfs of the given size ("size=1m")
// mounted on dir; body returns the failures it saw ("" when none), which
// end up in *failures, with a note when the child ended abnormally.
// Returns false when mounting is not permitted here (the test skips then).
inline bool zeb_test_in_tmpfs_child(const std::string &dir, const char *size, const std::function<std::string()> &body,
                                    std::string *failures)
{
    int p[2];
    if (pipe(p) != 0) {
        *failures = "pipe failed";
        return true;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        *failures = "fork failed";
        return true;
    }
    if (pid == 0) {
        close(p[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, size) != 0)
            _exit(77);
        std::string f = body();
        if (write(p[1], f.data(), f.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        out += "no child status";
    else if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        return false;
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += "child ended abnormally (status " + std::to_string(st) + ")";
    *failures = out;
    return true;
}

#endif
