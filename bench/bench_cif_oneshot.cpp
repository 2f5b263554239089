// One command as a whole process: `zeb EXIT` (a command of the command-line
// process: the program's start, its command tables, the loop, the exit)
// against a C program that links the same shared library, starts it and
// exits (driver/zeb_bench_start.c).  Both run in the same directory with
// the same environment, output to /dev/null, one after the other in
// interleaved rounds.  Target: the command costs at most 1.5 times the
// bare start.
#include "bench_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

extern char **environ;

namespace {

// The directory of this program (build-release/bench).
std::string bench_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// Runs the program to its end; false when it could not start or failed.
bool run_once(const std::string &prog, const char *arg)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char *argv[3] = {const_cast<char *>(prog.c_str()), const_cast<char *>(arg), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double run_n(const std::string &prog, const char *arg, uint64_t n)
{
    double t0 = zeb_bench_now();
    for (uint64_t i = 0; i < n; i++)
        if (!run_once(prog, arg))
            return -1;
    return zeb_bench_now() - t0;
}

} // namespace

int main()
{
    std::string dir = bench_dir();
    const std::string zeb = dir + "/../zeb";
    const std::string start = dir + "/zeb_bench_start";
    char root[] = "/tmp/zeb_bench_cif_XXXXXX";
    if (mkdtemp(root) == nullptr || chdir(root) != 0) {
        zeb_bench_fail("cif_oneshot", "no work directory");
        return zeb_bench_exit();
    }
    setenv("ZEB_DIRECTORY", root, 1);
    unsetenv("ZEB_INIT");
    unsetenv("ZEB$INIT");
    static const zeb_bench_case_t c = {"cif_oneshot", ZEB_BENCH_COST, 1.5, 11, 0.3};
    zeb_bench_compare(
        c, [&](uint64_t n) { return run_n(start, nullptr, n); }, [&](uint64_t n) { return run_n(zeb, "EXIT", n); });
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return zeb_bench_exit();
}
