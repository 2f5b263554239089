// The operating-system side of the kernel's core: the platform text, the
// clocks, the time zone, ending another process, starting the command-line
// program and writing to the console; and the lock layer's first call.
#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_lock.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

// Wraps the system calls the kernel needs, so that callers see a status, a small integer or a
// terminated string. knl_errno_text turns error numbers into text for the log lines of the
// functions that end or start a process. The path helpers find the running image or the module
// that holds this code, and then a program near it, whose path has the form knl_sys_spawn_wait
// takes. knl_sys_first_call keeps two once-only flags, so a repeated call does only the steps
// still open for the current process role.
extern char **environ;

namespace {

// 1 when path names an executable regular file.
int knl__is_program(const char *path)
{
    struct stat st;
    // The regular-file test is needed because a directory can pass the X_OK check too. stat
    // follows symbolic links, so a link to a program counts.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

} // namespace

const char *knl_errno_text(int err, char *buf, size_t size)
{
    // The GNU form: the result may or may not be buf.
    return strerror_r(err, buf, size);
}

int knl_sys_os_text(char *buf, size_t size)
{
    struct utsname u;
    if (uname(&u) != 0) {
        if (size > 0)
            buf[0] = '\0';
        return 0;
    }
    // Cut quietly: a long kernel release is no error.
    std::snprintf(buf, size, "%s V%s %s", u.sysname, u.release, u.machine);
    return 1;
}

bool knl_write_all_fd(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // A write may take only part of the data: with n = 10 and w = 4, p moves on by 4 and 6
        // bytes remain. An interrupted call is repeated with nothing moved.
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as a failure as well; repeating it could loop without progress.
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void knl_sys_console_write(const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0) {
            // Only an interruption is retried. After any other error the rest of the text is
            // dropped and the caller is not told.
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= (size_t)n;
    }
}

zeb_status_t knl_force_exit(knl_pid_t pid, uint32_t code)
{
    char pidtext[16];
    std::snprintf(pidtext, sizeof pidtext, "%u", (unsigned)pid);
    // 0 and values above INT_MAX would name a process group or every process.
    if (pid == 0 || pid > (knl_pid_t)INT_MAX) {
        KNL_LOG_SYSTEM("kill( %s, SIGKILL), %.128s", pidtext, "not a single process id");
        return knl_sts_system_f;
    }
    // Success means that the signal was sent, not that the process is already gone.
    if (kill((pid_t)pid, SIGKILL) != 0) {
        char ebuf[128];
        const char *etext = knl_errno_text(errno, ebuf, sizeof ebuf);
        KNL_LOG_SYSTEM("kill( %s, SIGKILL), %.128s", pidtext, etext);
        return knl_sts_system_f;
    }
    // A killed process has no exit code of our choosing; the code is only traced.
    ZEB_TRACE(env_sbs_knl, "kill( %s, SIGKILL) for exit code %u", pidtext, (unsigned)code);
    return ZEB_STS_OK;
}

#ifdef ZEB_FAULT_INJECTION
// Takes the place of the system clock in knl_gettime while it is set; a null pointer brings the
// real clock back.
static void (*knl__test_clock)(knl_timespec_t *now);

void knl_test_set_clock(void (*clock)(knl_timespec_t *now))
{
    knl__test_clock = clock;
}
#endif

int knl_gettime(knl_timespec_t *now)
{
#ifdef ZEB_FAULT_INJECTION
    if (knl__test_clock != nullptr) {
        knl__test_clock(now);
        return 0;
    }
#endif
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now->seconds = (int64_t)ts.tv_sec;
    now->nanoseconds = (int32_t)ts.tv_nsec;
    return 0;
}

int knl_get_timezone(char *buf, size_t length)
{
    if (length == 0)
        return 0;
    buf[0] = '\0';
    time_t t = time(nullptr);
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) {
        ZEB_TRACE(env_sbs_knl, "could not get the local time");
        return 0;
    }
    char scratch[4096];
    // strftime answers 0 both when the text does not fit and when the zone name is empty, so both
    // end as "no time zone".
    size_t n = strftime(scratch, sizeof scratch, "%Z", &tmv);
    if (n == 0) {
        ZEB_TRACE(env_sbs_knl, "could not get the timezone");
        return 0;
    }
    ZEB_TRACE(env_sbs_knl, "timezone is %s", scratch);
    // Keeps one byte for the terminator: "CEST" with length 4 is stored as "CES" and the result is
    // 3.
    if (n > length - 1)
        n = length - 1;
    std::memcpy(buf, scratch, n);
    buf[n] = '\0';
    return (int)n;
}

int knl_sys_spawn_wait(const char *path, char *const argv[], const posix_spawn_file_actions_t *fa)
{
    pid_t pid;
    int rc = posix_spawn(&pid, path, fa, nullptr, argv, environ);
    // posix_spawn returns the error number itself, so rc and not errno goes into the message.
    if (rc != 0) {
        char ebuf[128];
        KNL_LOG_SYSTEM("posix_spawn( %.255s), %.128s", path, knl_errno_text(rc, ebuf, sizeof ebuf));
        return -1;
    }
    int status;
    // Waiting for exactly this pid leaves other children alone and also removes the ended child
    // from the process table.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        char ebuf[128];
        KNL_LOG_SYSTEM("waitpid( %d), %.128s", (int)pid, knl_errno_text(errno, ebuf, sizeof ebuf));
        return -1;
    }
    // A normal exit gives 0 to 255, so the -1 used for every other outcome cannot be mistaken for
    // an exit code.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    KNL_LOG_SYSTEM("%.255s ended by signal %d", path, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

int knl_sys_self_exe(char *buf, size_t size)
{
    if (size < 2)
        return 0;
    // readlink writes no terminator, so one byte is held back. With size 256 it may fill 255
    // bytes, and the longest path accepted has 254.
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    // A result that fills the buffer may have been cut.
    if (n <= 0 || (size_t)n >= size - 1)
        return 0;
    buf[n] = '\0';
    return 1;
}

int knl_sys_own_module(char *buf, size_t size)
{
    Dl_info info;
    // The function's own address tells dladdr which loaded object to name. A name that is not an
    // absolute path is not used.
    if (dladdr((void *)&knl_sys_own_module, &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        size_t len = std::strlen(info.dli_fname);
        if (len >= size)
            return 0;
        std::memcpy(buf, info.dli_fname, len + 1);
        return 1;
    }
    // Linked into the program itself.
    return knl_sys_self_exe(buf, size);
}

int knl_sys_find_program_beside(const char *module_path, const char *name, char *buf, size_t size)
{
    const char *slash = std::strrchr(module_path, '/');
    if (slash == nullptr)
        return 0;
    // The length leaves out the slash: "/opt/lib/x.so" gives "/opt/lib", so the candidates are
    // "/opt/lib/NAME" and then "/opt/lib/../bin/NAME".
    int dirlen = (int)(slash - module_path);
    constexpr const char *forms[] = {"%.*s/%s", "%.*s/../bin/%s"};
    for (const char *form : forms) {
        int n = std::snprintf(buf, size, form, dirlen, module_path, name);
        // A candidate that does not fit is passed over; the other form may still be tried.
        if (n < 0 || (size_t)n >= size)
            continue;
        if (knl__is_program(buf))
            return 1;
    }
    // buf still holds the last rejected candidate here, so it is emptied before the failure is
    // returned.
    if (size > 0)
        buf[0] = '\0';
    return 0;
}

void knl_fd_guard_t::reset(int d)
{
    // A negative value stands for "no descriptor". The held one is closed before the new one is
    // stored, so reset(-1) closes it and leaves the guard empty.
    if (fd >= 0)
        ::close(fd);
    fd = d;
}

// ---- the lock layer's first call ----

namespace {

bool knl_sys__lock_base_done;
bool knl_sys__lock_daemon_done;

// The ACP clears the resource-manager definitions of the node parameter
// store here; nothing defines them yet.
void knl_sys__clear_rm_definitions(void) {}

} // namespace

zeb_status_t knl_sys_first_call(void)
{
    if (!knl_sys__lock_base_done) {
        // Set before the work, so the step is tried once per process and a failure below is not
        // repeated by a later call.
        knl_sys__lock_base_done = true;
        knl_lock_listen(0);
        char ns[KNL_LOCK_FILENAME_SIZE];
        if (zeb_sts_ok(knl_lock_node_namespace_id(ns, sizeof ns, 0)))
            ZEB_TRACE(env_sbs_knl, "node namespace id %s", ns);
        else
            ZEB_TRACE(env_sbs_knl, "no node namespace id (errno %d)", errno);
    }
    uint32_t role = env_get_process_role();
    // Tested apart from the base part: a process whose role becomes one of these two after its
    // first call still gets this step on the next call.
    if ((role == env_role_comserv || role == env_role_acp) && !knl_sys__lock_daemon_done) {
        knl_sys__lock_daemon_done = true;
        (void)knl_clu_decide_cluster_type();
        knl_lock_listen(1);
        if (role == env_role_acp)
            knl_sys__clear_rm_definitions();
    }
    return ZEB_STS_OK;
}
