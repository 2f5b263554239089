// Processes and child pipes: detached processes, children whose output
// comes back as events through one reader thread each, the operator's
// shell command, the remote shell, and the facts about processes (pid,
// start time, image).
//
// No command goes through a shell by accident: command lines are split
// into argument vectors here, and only the two places whose feature is an
// operator's shell command start /bin/sh, after knl_proc_shell_allowed.
#include "knl/knl_proc.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "knl/knl_user.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "zeb/zeb_status.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr zeb_status_t knl_proc__fail = ZEB_STS_FATAL(KNL_STS_PROCREATEFAILED);
constexpr zeb_status_t knl_proc__refused = ZEB_STS_FATAL(ZEB_STS_NFW);
constexpr const char *knl_proc__shell = "/bin/sh";
constexpr const char *knl_proc__self_word = "zeb";
constexpr const char *knl_proc__not_available = "<not available>";

// Signals whose disposition a child must not inherit: a program started
// from here finds them at their defaults whatever this process ignores.
constexpr int knl_proc__default_signals[] = {SIGPIPE, SIGCHLD, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                             SIGUSR2, SIGALRM, SIGTTIN, SIGTTOU, SIGTSTP, SIGXFSZ};

// ---- record types ----------------------------------------------------------

constexpr const char *knl_proc__type_pieces[] = {
    "E(knl_process_acp,knl_process_comserv,knl_process_zebd,knl_process_ulvorn_obj,knl_process_spawn,"
    "knl_process_do)",
    "",
};
constexpr const char *knl_proc__quotas_pieces[] = {
    "%O(knl_process_type_t)process_type%SLpriority%ULvirtual_size%ULphysical_size%ULpartition_size",
    "%ULreserve_memory_size%ULlinks%ULxyl_astlm%ULxyl_biolm%ULxyl_bytlm%ULxyl_cpulm%ULxyl_diolm",
    "%ULxyl_fillm%ULxyl_pgflquota%ULxyl_prclm%ULxyl_tqelm%ULxyl_wsquota%ULxyl_wsdefault%ULxyl_enqlm",
    "%ULxyl_wsextent%ULxyl_jtquota%ULxyl_astcnt%ULxyl_biocnt%ULxyl_bytcnt%ULxyl_filcnt%ULxyl_tqecnt",
    "%ULxyl_enqcnt%ULsts",
    "",
};

// ---- children with pipes ---------------------------------------------------

// One child with its reader thread.  Allocated under subsystem knl by
// knl_exec_child_argv, on the list below while it runs; the reader thread
// unlinks and frees it (under glo_zeb_lock) once the child's end is posted.
// pid, kind and rfd are set before the thread starts and never change.
struct knl_proc__child_t {
    knl_proc__child_t *next;
    IO_HANDLE *io;              // its "CHILD" handle; NULL once the handle is gone
    knl_thr_thread_t *thread;   // the reader thread
    int32_t kind;
    knl_pid_t pid;
    int32_t rfd;                // read end of the output pipe
};

// Children that have not been reported ended, under glo_zeb_lock.
knl_proc__child_t *knl_proc__children;
uint32_t knl_proc__nchildren;

// Pids of children reaped lately, under glo_zeb_lock: such a pid may name
// another process by now, so a kill by it is refused.
constexpr uint32_t knl_proc__reaped_ring_size = 64;
knl_pid_t knl_proc__reaped[knl_proc__reaped_ring_size];
uint32_t knl_proc__reaped_pos;

bool knl_proc__started;

// ---- knl_exec_wait ---------------------------------------------------------

// One caller waiting in knl_exec_wait_ex (on its stack), under glo_zeb_lock.
// Several may wait at once: caller threads of an application release the
// lock while they wait.
struct knl_proc__waiter_t {
    knl_proc__waiter_t *next;
    knl_pid_t pid;
    knl_exec_wait_routine_t routine;
    void *context;
    int ended;
    uint32_t exit_code;
};
knl_proc__waiter_t *knl_proc__waiters;
bool knl_proc__wait_listening;

// ---- helpers ---------------------------------------------------------------

const char *knl_proc__errtext(int err, char *buf, size_t size)
{
    return knl_errno_text(err, buf, size);
}

bool knl_proc__pid_valid(knl_pid_t pid)
{
    // 0 and values above INT_MAX would name a process group or every process.
    return pid != 0 && pid <= (knl_pid_t)INT_MAX;
}

knl_proc__child_t *knl_proc__find_child(knl_pid_t pid)
{
    for (knl_proc__child_t *c = knl_proc__children; c != nullptr; c = c->next)
        if (c->pid == pid)
            return c;
    return nullptr;
}

void knl_proc__unlink_child(knl_proc__child_t *child)
{
    for (knl_proc__child_t **pp = &knl_proc__children; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == child) {
            *pp = child->next;
            knl_proc__nchildren--;
            return;
        }
}

void knl_proc__forget_reaped(knl_pid_t pid)
{
    for (knl_pid_t &p : knl_proc__reaped)
        if (p == pid)
            p = 0;
}

void knl_proc__remember_reaped(knl_pid_t pid)
{
    knl_proc__reaped[knl_proc__reaped_pos] = pid;
    knl_proc__reaped_pos = (knl_proc__reaped_pos + 1) % knl_proc__reaped_ring_size;
}

bool knl_proc__was_reaped(knl_pid_t pid)
{
    for (knl_pid_t p : knl_proc__reaped)
        if (p == pid)
            return true;
    return false;
}

// The handle layer deletes a "CHILD" handle: the child record must not
// name it any more.
void knl_proc__handle_gone(IO_HANDLE *io)
{
    knl_proc__child_t *child = (knl_proc__child_t *)io->ext;
    if (child != nullptr)
        child->io = nullptr;
    io->ext = nullptr;
}

// Events 23, 24 and 29 serve children watched by readiness, which this
// platform does not have.  One of them arriving (another process can name
// any event in a local message) is traced and dropped.
void knl_proc__unexpected_event(uint32_t sbs, uint32_t evtcod, void *, uint32_t len)
{
    ZEB_TRACE(env_sbs_knl, "PRO: event %u/%u (%u bytes) is not generated here, dropped", (unsigned)sbs,
              (unsigned)evtcod, (unsigned)len);
}

// The end of the text's used part (behind its last word).
size_t knl_proc__text_used(const knl_proc_argv_t *args)
{
    if (args->argc == 0)
        return 0;
    const char *last = args->argv[args->argc - 1];
    if (last < args->text || last >= args->text + sizeof args->text)
        return 0;
    return (size_t)(last - args->text) + std::strlen(last) + 1;
}

// Appends a word to the vector; false when it does not fit.
bool knl_proc__push(knl_proc_argv_t *args, size_t *used, const char *word, size_t len)
{
    if (args->argc >= KNL_PROC_MAX_ARGS || *used + len + 1 > sizeof args->text)
        return false;
    char *dst = args->text + *used;
    std::memcpy(dst, word, len);
    dst[len] = '\0';
    args->argv[args->argc++] = dst;
    args->argv[args->argc] = nullptr;
    *used += len + 1;
    return true;
}

// Appends the word single-quoted for a POSIX shell: every character stands
// for itself, a quote inside is written '\''.
bool knl_proc__push_quoted(knl_proc_argv_t *args, size_t *used, const char *word)
{
    if (args->argc >= KNL_PROC_MAX_ARGS)
        return false;
    char *dst = args->text + *used;
    size_t room = sizeof args->text - *used;
    size_t n = 0;
    auto put = [&](const char *s, size_t k) {
        if (n + k >= room)
            return false;
        std::memcpy(dst + n, s, k);
        n += k;
        return true;
    };
    if (!put("'", 1))
        return false;
    for (const char *p = word; *p != '\0'; p++) {
        bool ok = *p == '\'' ? put("'\\''", 4) : put(p, 1);
        if (!ok)
            return false;
    }
    if (!put("'", 1))
        return false;
    dst[n] = '\0';
    args->argv[args->argc++] = dst;
    args->argv[args->argc] = nullptr;
    *used += n + 1;
    return true;
}

// A host or user name that a remote shell takes as a name and never as an
// option: 1..255 characters of [A-Za-z0-9._-], not starting with '-'.
bool knl_proc__plain_name(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '-')
        return false;
    size_t n = 0;
    for (const char *p = name; *p != '\0'; p++, n++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok || n >= 255)
            return false;
    }
    return true;
}

// The product's own program: this program in the product's processes, the
// "zeb" installed beside the library in an application.
bool knl_proc__self_program(char *buf, size_t size)
{
    if (env_get_process_role() != env_role_application)
        return knl_sys_self_exe(buf, size) != 0;
    char module[4096];
    return knl_sys_own_module(module, sizeof module) &&
           knl_sys_find_program_beside(module, knl_proc__self_word, buf, size);
}

// Signal mask and dispositions of a child: nothing blocked, the usual
// signals at their defaults.
void knl_proc__child_attr(posix_spawnattr_t *attr, short extra_flags)
{
    posix_spawnattr_init(attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    for (int s : knl_proc__default_signals)
        sigaddset(&dfl, s);
    posix_spawnattr_setsigdefault(attr, &dfl);
    posix_spawnattr_setflags(attr, (short)(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// The exit code of a child from its wait information.
uint32_t knl_proc__exit_code(const siginfo_t *si)
{
    switch (si->si_code) {
    case CLD_EXITED:
        return (uint32_t)si->si_status & 0xFFu;
    case CLD_KILLED:
    case CLD_DUMPED:
        return 128u + (uint32_t)si->si_status;
    default:
        return KNL_CHILD_EXIT_UNKNOWN;
    }
}

// ---- the detached start ----------------------------------------------------

// What the helper processes of a detached start tell the starter.
struct knl_proc__report_t {
    int32_t tag; // 'P' the process's pid, 'F' fork failed, 'E' exec failed
    int32_t value;
};

void knl_proc__report(int fd, int32_t tag, int32_t value)
{
    knl_proc__report_t r{tag, value};
    ssize_t n;
    do
        n = write(fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
}

// Runs in the forked helper: only async-signal-safe calls from here on.
// The helper starts a new session and forks the process itself, reports
// its pid and ends, so that the process is never this process's child.
[[noreturn]] void knl_proc__detached_helper(const char *const argv[], int report_fd)
{
    (void)setsid();
    pid_t pid = fork();
    if (pid < 0) {
        knl_proc__report(report_fd, 'F', errno);
        _exit(1);
    }
    if (pid > 0) {
        knl_proc__report(report_fd, 'P', (int32_t)pid);
        _exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s : knl_proc__default_signals)
        sigaction(s, &dfl, nullptr);
    int nul = open("/dev/null", O_RDWR);
    if (nul < 0) {
        knl_proc__report(report_fd, 'E', errno);
        _exit(127);
    }
    for (int fd = 0; fd <= 2; fd++)
        if (nul != fd && dup2(nul, fd) < 0) {
            knl_proc__report(report_fd, 'E', errno);
            _exit(127);
        }
    if (nul > 2)
        close(nul);
    // Nothing else is inherited; the report pipe closes at the exec.
    (void)close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], const_cast<char *const *>(argv), environ);
    knl_proc__report(report_fd, 'E', errno);
    _exit(127);
}

// ---- the reader thread -----------------------------------------------------

void knl_proc__post_free(knl_proc__child_t *child)
{
    IO_HANDLE *io = child->io;
    if (io == nullptr)
        return;
    child->io = nullptr;
    io->ext = nullptr;
    io->ext_free = nullptr;
    io->pip[0] = -1;
    io->typ = 0;
    io->pid = -1;
    (void)knl_net_post_free_handle(io); // fails only for a NULL handle
}

// One per child: reads the pipe without the lock and posts each piece under
// it; at the end of the pipe waits (without the lock) for the child's end,
// then, holding the lock, gives up the child's pid and posts its exit.
uint32_t knl_proc__reader(void *arg)
{
    knl_proc__child_t *child = (knl_proc__child_t *)arg;
    const int fd = child->rfd;
    const knl_pid_t pid = child->pid;
    const int32_t kind = child->kind;
    int read_errno = 0;

    knl_child_data_t rec;
    for (;;) {
        std::memset(&rec, 0, sizeof rec);
        ssize_t n = read(fd, rec.text, KNL_CHILD_PIECE_MAX);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read_errno = n < 0 ? errno : 0;
            break;
        }
        rec.pid = pid;
        rec.length = (uint32_t)n;
        knl_glo_lock();
        if (!env_last_calls_started())
            (void)evt_gen(env_sbs_knl, KNL_CHILD_DATA, &rec, (uint32_t)sizeof rec); // own codes: cannot fail
        knl_glo_unlock();
        // Wakes the main loop's wait also when it is just about to begin
        // (the queue was looked at before the lock was let go).
        knl_io_kick();
    }

    // Wait for the end without reaping: the pid stays this child's until the
    // lock is held, so a kill under the lock never reaches a recycled pid.
    siginfo_t si;
    int wrc;
    do {
        std::memset(&si, 0, sizeof si);
        wrc = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT);
    } while (wrc < 0 && errno == EINTR);
    int wait_errno = wrc < 0 ? errno : 0;

    knl_glo_lock();
    if (read_errno != 0) {
        char ebuf[128];
        KNL_LOG_SYSTEM("%.128s, %.128s", "read for subprocess output", knl_proc__errtext(read_errno, ebuf, sizeof ebuf));
    }
    uint32_t code = KNL_CHILD_EXIT_UNKNOWN;
    if (wrc == 0) {
        code = knl_proc__exit_code(&si);
        int status;
        pid_t r;
        do
            r = waitpid((pid_t)pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
    } else {
        char ebuf[128];
        KNL_LOG_SYSTEM("waitid( %u), %.128s", (unsigned)pid, knl_proc__errtext(wait_errno, ebuf, sizeof ebuf));
    }
    close(fd);
    knl_proc__unlink_child(child);
    knl_proc__remember_reaped(pid);
    ZEB_TRACE(env_sbs_knl, "PRO:knl_proc_unregister_child PID:%d exit %u", (int)pid, (unsigned)code);
    if (!env_last_calls_started()) {
        knl_child_exit_t ex{(uint32_t)kind, (uint32_t)pid, code};
        (void)evt_gen(env_sbs_knl, KNL_CHILD_EXIT, &ex, (uint32_t)sizeof ex); // own codes: cannot fail
        // Queued behind the exit on the kernel queue: the handle goes after
        // every handler has seen the child's end.
        knl_proc__post_free(child);
    }
    knl_thr_thread_t *self = child->thread;
    RDM_FREE(env_sbs_knl, child);
    (void)knl_thr_free(self);
    knl_glo_unlock();
    knl_io_kick();
    return 0;
}

// ---- knl_exec_wait's listeners --------------------------------------------

void knl_proc__wait_data(uint32_t, uint32_t, void *data, uint32_t len)
{
    // The data may come from another process's local message: check it.
    if (data == nullptr || len != sizeof(knl_child_data_t))
        return;
    knl_child_data_t rec;
    std::memcpy(&rec, data, sizeof rec);
    if (rec.length == 0 || rec.length > KNL_CHILD_PIECE_MAX)
        return;
    rec.text[rec.length] = '\0';
    for (knl_proc__waiter_t *w = knl_proc__waiters; w != nullptr; w = w->next)
        if (w->pid == rec.pid && !w->ended && w->routine != nullptr)
            w->routine(rec.text, w->context);
}

void knl_proc__wait_exit(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(knl_child_exit_t))
        return;
    knl_child_exit_t ex;
    std::memcpy(&ex, data, sizeof ex);
    for (knl_proc__waiter_t *w = knl_proc__waiters; w != nullptr; w = w->next)
        if (w->pid == ex.pid && !w->ended) {
            ZEB_TRACE(env_sbs_knl, "child process, pid %u, exit status %d", (unsigned)ex.pid, (int)ex.exit_code);
            w->ended = 1;
            w->exit_code = ex.exit_code;
        }
}

// ---- process facts ---------------------------------------------------------

// The first 32 bits of the boot id, read once; 0 when unreadable.
uint32_t knl_proc__boot_word(void)
{
    static const uint32_t word = [] {
        uint32_t w = 0;
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return w;
        char buf[40] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        for (ssize_t i = 0; i < n && i < 8; i++) {
            char c = buf[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                break;
            w = (w << 4) | (uint32_t)d;
        }
        return w;
    }();
    return word;
}

// The start time of a process in clock ticks after boot (field 22 of
// /proc/<pid>/stat); false when it cannot be read.
bool knl_proc__start_ticks(knl_pid_t pid, uint64_t *ticks, char *state = nullptr)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The name in parentheses may hold blanks and parentheses: the fields
    // start behind the last ')'.  Field 3 (the state) is the first there.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr)
        return false;
    p++;
    if (state != nullptr)
        *state = p[0] == ' ' ? p[1] : '\0';
    for (int field = 3; field < 22; field++) {
        while (*p == ' ')
            p++;
        while (*p != ' ' && *p != '\0')
            p++;
        if (*p == '\0')
            return false;
    }
    while (*p == ' ')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (uint64_t)(*p - '0');
    *ticks = v;
    return true;
}

} // namespace

// ---- start-up --------------------------------------------------------------------

zeb_status_t knl_proc_first_call(void)
{
    if (knl_proc__started)
        return ZEB_STS_OK;
    knl_proc__started = true;
    ddc_define_ds("knl_process_type_t", knl_dt_process_type, 4, 4, 0, nullptr, "", knl_proc__type_pieces);
    ddc_define_ds("knl_process_quotas_t", knl_dt_process_quotas, (uint32_t)sizeof(knl_process_quotas_t),
                  (uint32_t)alignof(knl_process_quotas_t), 0, nullptr, "", knl_proc__quotas_pieces);
    (void)evt_listen_ex(env_sbs_knl, KNL_PROC_CHILD_DATA, knl_proc__unexpected_event, "env_sbs_knl KNL_PROC_CHILD_DATA");
    (void)evt_listen_ex(env_sbs_knl, KNL_PROC_CHILD_EXIT, knl_proc__unexpected_event, "env_sbs_knl KNL_PROC_CHILD_EXIT");
    (void)evt_listen_ex(env_sbs_knl, KNL_PROC_CHILD_WRDY, knl_proc__unexpected_event, "env_sbs_knl KNL_PROC_CHILD_WRDY");
    return ZEB_STS_OK;
}

void knl_proc_acp_init(void)
{
}

// ---- argument vectors --------------------------------------------------------

zeb_status_t knl_proc_split_command(const char *command, knl_proc_argv_t *out)
{
    out->argc = 0;
    out->argv[0] = nullptr;
    if (command == nullptr)
        return knl_proc__fail;
    size_t len = std::strlen(command);
    if (len == 0 || len > KNL_PROC_COMMAND_MAX)
        return knl_proc__fail;
    size_t used = 0;
    const char *p = command;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        if (out->argc >= KNL_PROC_MAX_ARGS)
            return knl_proc__fail;
        // The line is at most 1023 characters: every word fits the text.
        char *dst = out->text + used;
        size_t n = 0;
        bool quoted = false;
        for (; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); p++) {
            if (*p == '"')
                quoted = !quoted;
            else
                dst[n++] = *p;
        }
        if (quoted)
            return knl_proc__fail;
        dst[n] = '\0';
        out->argv[out->argc++] = dst;
        out->argv[out->argc] = nullptr;
        used += n + 1;
    }
    return out->argc > 0 ? ZEB_STS_OK : knl_proc__fail;
}

zeb_status_t knl_proc_resolve_program(knl_proc_argv_t *args)
{
    if (args->argc < 1 || args->argv[0] == nullptr || args->argv[0][0] == '\0')
        return knl_proc__fail;
    if (args->argv[0][0] == '/')
        return ZEB_STS_OK;
    if (strcasecmp(args->argv[0], knl_proc__self_word) != 0)
        return knl_proc__fail; // found only through PATH or relative: refused
    size_t used = knl_proc__text_used(args);
    if (used >= sizeof args->text)
        return knl_proc__fail;
    char *dst = args->text + used;
    if (!knl_proc__self_program(dst, sizeof args->text - used))
        return knl_proc__fail;
    args->argv[0] = dst;
    return ZEB_STS_OK;
}

zeb_status_t knl_proc_build_argv(int32_t kind, const char *command, knl_proc_argv_t *out)
{
    if (kind != KNL_CHILD_KIND_SHELL) {
        zeb_status_t sts = knl_proc_split_command(command, out);
        return zeb_sts_ok(sts) ? knl_proc_resolve_program(out) : sts;
    }
    out->argc = 0;
    out->argv[0] = nullptr;
    if (command == nullptr || command[0] == '\0' || std::strlen(command) > KNL_PROC_COMMAND_MAX)
        return knl_proc__fail;
    size_t used = 0;
    (void)knl_proc__push(out, &used, knl_proc__shell, std::strlen(knl_proc__shell));
    (void)knl_proc__push(out, &used, "-c", 2);
    (void)knl_proc__push(out, &used, command, std::strlen(command));
    return ZEB_STS_OK;
}

int knl_proc_shell_allowed(void)
{
    return env_get_process_role() == env_role_cli && isatty(STDIN_FILENO) == 1 &&
                   knl_get_privilege() == knl_priv_operator
               ? 1
               : 0;
}

// ---- detached processes -----------------------------------------------------

zeb_status_t knl_exec_argv(const char *const argv[], knl_pid_t *pid)
{
    *pid = 0;
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') {
        KNL_LOG_SYSTEM("exec(%.255s), %.128s", argv != nullptr && argv[0] != nullptr ? argv[0] : "",
                       "not an absolute path");
        return knl_proc__fail;
    }
    char ebuf[128];
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        KNL_LOG_SYSTEM("exec(%.255s), %.128s", argv[0], knl_proc__errtext(errno, ebuf, sizeof ebuf));
        return knl_proc__fail;
    }
    pid_t helper = fork();
    if (helper < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        KNL_LOG_SYSTEM("exec(%.255s), %.128s", argv[0], knl_proc__errtext(e, ebuf, sizeof ebuf));
        return knl_proc__fail;
    }
    if (helper == 0) {
        close(report[0]);
        knl_proc__detached_helper(argv, report[1]);
    }
    close(report[1]);

    // The pipe ends once the helper has ended and the process has run its
    // exec (the pipe is closed on exec) or reported why it could not.
    knl_pid_t started = 0;
    int err = 0;
    for (;;) {
        knl_proc__report_t r;
        ssize_t n = read(report[0], &r, sizeof r);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != (ssize_t)sizeof r)
            break;
        if (r.tag == 'P')
            started = (knl_pid_t)r.value;
        else
            err = r.value != 0 ? r.value : EIO;
    }
    close(report[0]);
    int status;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    if (started == 0 && err == 0)
        err = ECHILD;
    if (err != 0) {
        KNL_LOG_SYSTEM("exec(%.255s), %.128s", argv[0], knl_proc__errtext(err, ebuf, sizeof ebuf));
        return knl_proc__fail;
    }
    ZEB_TRACE(env_sbs_knl, "PRO:knl_exec %s pid %u", argv[0], (unsigned)started);
    *pid = started;
    return ZEB_STS_OK;
}

zeb_status_t knl_exec_ex(const char *command, const knl_process_quotas_t *, knl_pid_t *pid)
{
    *pid = 0;
    knl_proc_argv_t args;
    if (!zeb_sts_ok(knl_proc_split_command(command, &args)) || !zeb_sts_ok(knl_proc_resolve_program(&args))) {
        KNL_LOG_SYSTEM("exec(%.255s), %.128s", command != nullptr ? command : "",
                       "not a command of an absolute program path or zeb");
        return knl_proc__fail;
    }
    return knl_exec_argv(args.argv, pid);
}

knl_pid_t knl_exec(const char *command, const knl_process_quotas_t *quotas)
{
    knl_pid_t pid = 0;
    (void)knl_exec_ex(command, quotas, &pid); // a failure is logged and leaves pid 0, the answer
    return pid;
}

// ---- children with pipes -----------------------------------------------------

zeb_status_t knl_exec_child_argv(int32_t kind, const char *const argv[], knl_pid_t *pid)
{
    *pid = 0;
    knl_glo_guard_t guard;
    (void)knl_proc_first_call(); // only registers listeners; always OK
    const char *prog = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    if (kind == KNL_CHILD_KIND_SHELL && !knl_proc_shell_allowed()) {
        KNL_LOG_SYSTEM("shell command refused, %.128s", "privilege 2 on the local terminal required");
        return knl_proc__refused;
    }
    if (prog[0] != '/') {
        KNL_LOG_SYSTEM("posix_spawn FAILED for command '%.255s', %.128s", prog, "not an absolute path");
        return knl_proc__fail;
    }
    char ebuf[128];
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        KNL_LOG_SYSTEM("%.128s, %.128s", "pipe2 for subprocess output", knl_proc__errtext(errno, ebuf, sizeof ebuf));
        return knl_proc__fail;
    }
    int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul < 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        KNL_LOG_SYSTEM("%.128s, %.128s", "open /dev/null for subprocess input", knl_proc__errtext(e, ebuf, sizeof ebuf));
        return knl_proc__fail;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, nul, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    // Its own session: no signal of this process's terminal reaches it.
    knl_proc__child_attr(&attr, POSIX_SPAWN_SETSID);
    pid_t child_pid = 0;
    int rc = posix_spawn(&child_pid, prog, &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The pipe ends when the child and every process it handed its output
    // to have closed the write end.
    close(out[1]);
    close(nul);
    if (rc != 0) {
        close(out[0]);
        KNL_LOG_SYSTEM("posix_spawn FAILED for command '%.255s', %.128s", prog, knl_proc__errtext(rc, ebuf, sizeof ebuf));
        return knl_proc__fail;
    }

    // Undoes a start whose reader cannot run: a child whose output nobody
    // reads would block, and its end would never be reported.
    // __func__ inside the lambda would name the lambda, not this routine.
    const char *routine = __func__;
    auto undo = [&](const char *what, const char *why) {
        kill(child_pid, SIGKILL);
        int status;
        while (waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(out[0]);
        knl_log_system(__FILE_NAME__, __LINE__, routine, "%.128s, %.128s", what, why);
    };

    IO_HANDLE *io = nullptr;
    if (!zeb_sts_ok(knl_net_create_handleEx("CHILD", 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io))) {
        undo("knl_net_create_handle for subprocess", "no I/O handle free");
        return knl_proc__fail;
    }
    io->typ = kind;
    io->pid = (int32_t)child_pid;
    io->proc_info.pid = (uint32_t)child_pid;
    io->pip[0] = out[0];
    io->sd = -1;
    ZEB_TRACE(env_sbs_knl, "PRO:knl_proc_register_child TYP:%d SOCKET:%lld PID:%d ", (int)kind, (long long)io->sd,
              (int)child_pid);

    knl_proc__child_t *child = (knl_proc__child_t *)RDM_CALLOC(env_sbs_knl, sizeof(knl_proc__child_t));
    if (child == nullptr) {
        knl_net_delete_handle(io);
        undo("RDM_CALLOC for subprocess", "no memory");
        return knl_proc__fail;
    }
    child->io = io;
    child->kind = kind;
    child->pid = (knl_pid_t)child_pid;
    child->rfd = out[0];
    io->ext = child;
    io->ext_free = knl_proc__handle_gone;
    child->next = knl_proc__children;
    knl_proc__children = child;
    knl_proc__nchildren++;
    knl_proc__forget_reaped(child->pid);

    // The thread needs the lock to finish, which is held here until the
    // record is complete.
    child->thread = knl_thr_create_thread(knl_proc__reader, child);
    if (child->thread == nullptr) {
        knl_proc__unlink_child(child);
        io->ext = nullptr;
        io->ext_free = nullptr;
        io->pip[0] = -1;
        knl_net_delete_handle(io);
        RDM_FREE(env_sbs_knl, child);
        undo("CreateThread for subprocess output", "the thread could not be started");
        return knl_proc__fail;
    }
    ZEB_TRACE(env_sbs_knl, "PRO: CreateThread %u", (unsigned)child->thread->id);
    *pid = (knl_pid_t)child_pid;
    return ZEB_STS_OK;
}

int32_t knl_exec_child(int32_t kind, const char *command, const void *, const void *)
{
    knl_glo_guard_t guard;
    ZEB_TRACE(env_sbs_knl, "PRO:KNL_EXEC_CHILD CMD:%s", command != nullptr ? command : "");
    knl_proc_argv_t args;
    if (!zeb_sts_ok(knl_proc_build_argv(kind, command, &args))) {
        KNL_LOG_SYSTEM("posix_spawn FAILED for command '%.255s', %.128s", command != nullptr ? command : "",
                       "not a command of an absolute program path or zeb");
        return -1;
    }
    knl_pid_t pid = 0;
    if (!zeb_sts_ok(knl_exec_child_argv(kind, args.argv, &pid)))
        return -1;
    return (int32_t)pid;
}

zeb_status_t knl_exec_wait_ex(const char *command, knl_exec_wait_routine_t routine, void *context,
                              uint32_t *exit_code)
{
    knl_glo_guard_t guard;
    if (!knl_proc__wait_listening) {
        knl_proc__wait_listening = true;
        (void)evt_listen_ex(env_sbs_knl, KNL_CHILD_EXIT, knl_proc__wait_exit, "env_sbs_knl KNL_CHILD_EXIT wait");
        (void)evt_listen_ex(env_sbs_knl, KNL_CHILD_DATA, knl_proc__wait_data, "env_sbs_knl KNL_CHILD_DATA wait");
    }
    int32_t pid = knl_exec_child(KNL_CHILD_KIND_COMMAND, command, nullptr, nullptr);
    if (pid <= 0)
        return ZEB_STS_CREPRCFAIL;

    // Registered before the lock is given up: no event of this child can
    // be dispatched before.
    knl_proc__waiter_t w{knl_proc__waiters, (knl_pid_t)pid, routine, context, 0, KNL_CHILD_EXIT_UNKNOWN};
    knl_proc__waiters = &w;
    // A stop request ends one dispatch pass only, and a wait that times out
    // is the 50 ms step itself: the loop runs until the child has ended.
    (void)evt_dispatch_all();
    while (!w.ended) {
        (void)knl_thr_io_wait(50);
        (void)evt_dispatch_all();
    }
    for (knl_proc__waiter_t **pp = &knl_proc__waiters; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == &w) {
            *pp = w.next;
            break;
        }
    if (exit_code != nullptr)
        *exit_code = w.exit_code;
    return ZEB_STS_OK;
}

zeb_status_t knl_exec_wait(const char *command, knl_exec_wait_routine_t routine, void *context)
{
    return knl_exec_wait_ex(command, routine, context, nullptr);
}

// ---- the operator's shell command ----------------------------------------------

zeb_status_t knl_spawn_sub_process(const char *command, const void *)
{
    if (!knl_proc_shell_allowed()) {
        KNL_LOG_SYSTEM("SPAWN refused, %.128s", "privilege 2 on the local terminal required");
        return knl_proc__refused;
    }
    knl_proc_argv_t args;
    args.argc = 0;
    size_t used = 0;
    (void)knl_proc__push(&args, &used, knl_proc__shell, std::strlen(knl_proc__shell));
    args.argv[args.argc] = nullptr;
    if (command != nullptr && command[0] != '\0') {
        if (std::strlen(command) > KNL_PROC_COMMAND_MAX) {
            KNL_LOG_SYSTEM("SPAWN posix_spawn(%.255s), %.128s", command, "command too long");
            return knl_proc__refused;
        }
        (void)knl_proc__push(&args, &used, "-c", 2);
        (void)knl_proc__push(&args, &used, command, std::strlen(command));
    }
    // The shell shares this process's terminal; nothing else is inherited.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    knl_proc__child_attr(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, knl_proc__shell, &fa, &attr, const_cast<char *const *>(args.argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        char ebuf[128];
        KNL_LOG_SYSTEM("SPAWN posix_spawn(%.255s), %.128s", command != nullptr ? command : "",
                       knl_proc__errtext(rc, ebuf, sizeof ebuf));
        return knl_proc__refused;
    }
    uint32_t depth = knl_glo_release_all();
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    knl_glo_restore(depth);
    return ZEB_STS_OK;
}

// ---- the remote shell ------------------------------------------------------------

zeb_status_t knl_proc_build_rsh_argv(const char *node, const char *user, const char *command,
                                     knl_proc_argv_t *out)
{
    out->argc = 0;
    out->argv[0] = nullptr;
    if (!knl_proc__plain_name(node))
        return knl_proc__fail;
    bool with_user = user != nullptr && user[0] != '\0';
    if (with_user && !knl_proc__plain_name(user))
        return knl_proc__fail;
    knl_proc_argv_t words;
    zeb_status_t sts = knl_proc_split_command(command, &words);
    if (!zeb_sts_ok(sts))
        return sts;
    size_t used = 0;
    bool ok = knl_proc__push(out, &used, KNL_PROC_RSH_PROGRAM, std::strlen(KNL_PROC_RSH_PROGRAM)) &&
              knl_proc__push(out, &used, node, std::strlen(node));
    if (ok && with_user)
        ok = knl_proc__push(out, &used, "-l", 2) && knl_proc__push(out, &used, user, std::strlen(user));
    // The remote side joins the words and hands them to its shell: quoted,
    // each arrives as the one word written here.
    for (int32_t i = 0; ok && i < words.argc; i++)
        ok = knl_proc__push_quoted(out, &used, words.argv[i]);
    if (!ok) {
        out->argc = 0;
        out->argv[0] = nullptr;
        return knl_proc__fail;
    }
    return ZEB_STS_OK;
}

int32_t knl_rsh_remote_command(const char *node, const char *command)
{
    knl_glo_guard_t guard;
    if (node == nullptr)
        return -1;
    char prefix[5] = {};
    for (int i = 0; i < 4 && node[i] != '\0'; i++)
        prefix[i] = i < 3 && node[i] >= 'A' && node[i] <= 'Z' ? (char)(node[i] - 'A' + 'a') : node[i];
    if (std::strcmp(prefix, "tcp.") == 0) {
        node += 4;
    } else if (std::strcmp(prefix, "gza.") == 0) {
        return 0;
    } else {
        knl_net_first_call();
        int32_t first = 0, second = 0;
        knl_net_get_preference(&first, &second);
        if (first != 2)
            return 0;
    }
    const char *user = env_getenv_val("RSH_REMOTE_USER");
    knl_proc_argv_t args;
    if (!zeb_sts_ok(knl_proc_build_rsh_argv(node, user, command, &args))) {
        KNL_LOG_SYSTEM("rsh %.255s, %.128s", node, "not a plain node or user name, or a command that cannot be split");
        return -1;
    }
    knl_pid_t pid = 0;
    if (!zeb_sts_ok(knl_exec_child_argv(KNL_CHILD_KIND_RSH, args.argv, &pid)))
        return -1;
    return (int32_t)pid;
}

// ---- process facts -------------------------------------------------------------

namespace {

// This process's id, asked of the system once (a command-line program
// names itself in every request it sends).  A child made by fork() forgets
// it before fork() returns there; posix_spawn's children only exec.
std::atomic<knl_pid_t> knl_proc__my_pid{0};

void knl_proc__forget_my_pid(void)
{
    knl_proc__my_pid.store(0, std::memory_order_relaxed);
}

} // namespace

knl_pid_t knl_get_my_pid(void)
{
    knl_pid_t pid = knl_proc__my_pid.load(std::memory_order_relaxed);
    if (pid != 0)
        return pid;
    static std::once_flag atfork;
    std::call_once(atfork, [] { (void)pthread_atfork(nullptr, nullptr, knl_proc__forget_my_pid); });
    pid = (knl_pid_t)getpid();
    knl_proc__my_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

knl_pid_t knl_get_my_parent_pid(void)
{
    return (knl_pid_t)getppid();
}

knl_pid_t knl_get_my_session_id(void)
{
    knl_pid_t id = (knl_pid_t)getpid();
    ZEB_TRACE(env_sbs_knl, "knl_get_session_id: %lu", (unsigned long)id);
    return id;
}

int knl_pid_exists(knl_pid_t pid)
{
    if (!knl_proc__pid_valid(pid))
        return 0;
    if (kill((pid_t)pid, 0) == 0 || errno == EPERM)
        return 1;
    ZEB_TRACE(env_sbs_knl, "pid_exists - pid %d, error %d", (int)pid, errno);
    return 0;
}

char *knl_get_pid_start_time(knl_pid_t pid, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    buf[0] = '\0';
    uint64_t ticks = 0;
    if (pid == 0 || size < KNL_PROC_START_TIME_SIZE || !knl_proc__start_ticks(pid, &ticks))
        return buf;
    std::snprintf(buf, size, " %08X%08X", (unsigned)knl_proc__boot_word(), (unsigned)(uint32_t)ticks);
    return buf;
}

const char *knl_get_pid_start_time_text(knl_pid_t pid)
{
    static thread_local char text[KNL_PROC_START_TIME_SIZE];
    return knl_get_pid_start_time(pid, text, sizeof text);
}

int knl_pid_matches(knl_pid_t pid, const char *registered)
{
    if (!knl_pid_exists(pid))
        return 0;
    const char *blank = registered != nullptr ? std::strchr(registered, ' ') : nullptr;
    if (blank == nullptr)
        return 1;
    // A process that ended but was not reaped yet (its parent, often the
    // namespace's first process, has not waited for it) keeps its pid and
    // start time: it is gone all the same.
    uint64_t ticks = 0;
    char state = '\0';
    if (knl_proc__start_ticks(pid, &ticks, &state) && (state == 'Z' || state == 'X'))
        return 0;
    char now[KNL_PROC_START_TIME_SIZE];
    knl_get_pid_start_time(pid, now, sizeof now);
    if (now[0] == '\0')
        return 1;
    return std::strcmp(blank, now) == 0 ? 1 : 0;
}

zeb_status_t knl_register_pid(const char *name, int32_t scope, knl_pid_t pid)
{
    char start[KNL_PROC_START_TIME_SIZE];
    char value[32];
    std::snprintf(value, sizeof value, "%u%s", (unsigned)pid, knl_get_pid_start_time(pid, start, sizeof start));
    ZEB_TRACE(env_sbs_knl, "PRO:knl_register_pid %s = %s", name != nullptr ? name : "", value);
    return env_prm_set_parameter(scope, name, value);
}

char *knl_format_pid(char *buf, size_t size, knl_pid_t pid)
{
    if (size > 0)
        std::snprintf(buf, size, "%u", (unsigned)pid);
    return buf;
}

char *knl_extend_pid(char *buf, size_t size, const char *pid_text)
{
    if (size == 0)
        return buf;
    std::snprintf(buf, size, "%s", pid_text != nullptr ? pid_text : "");
    ZEB_TRACE(env_sbs_knl, "In '%s', returns '%s'", pid_text != nullptr ? pid_text : "", buf);
    return buf;
}

int knl_get_image_file_name(const void *process, char *buf, size_t size)
{
    if (size == 0)
        return 0;
    if (process != nullptr) {
        std::snprintf(buf, size, "%s", knl_proc__not_available);
        return 0;
    }
    errno = 0;
    if (knl_sys_self_exe(buf, size))
        return 1;
    std::snprintf(buf, size, "%u %s", (unsigned)(errno != 0 ? errno : ENAMETOOLONG), knl_proc__not_available);
    return 0;
}

void knl_get_image_name(const char *arg0, char *buf, size_t size)
{
    if (size > 0)
        std::snprintf(buf, size, "%s", arg0 != nullptr ? arg0 : "");
}

zeb_status_t knl_get_image_and_username(char *buf, size_t size)
{
    if (size == 0)
        return ZEB_STS_OK;
    char path[4096];
    char image[256] = "";
    if (knl_sys_self_exe(path, sizeof path))
        (void)knl_file_basename_copy(path, image, sizeof image);
    char user[16];
    knl_get_my_username(user, sizeof user);
    char both[sizeof image + sizeof user + 1];
    std::snprintf(both, sizeof both, "%s %s", image, user);
    both[15] = '\0'; // the whole cut to 15 characters, then to the caller's size
    std::snprintf(buf, size, "%s", both);
    return ZEB_STS_OK;
}

void knl_get_command_device(char *buf, size_t size)
{
    constexpr const char *device = "NO_IDEA";
    KNL_ASSERT(std::strlen(device) < size);
    std::memcpy(buf, device, std::strlen(device) + 1);
}

zeb_status_t knl_get_process_quotas(knl_process_quotas_t *quotas)
{
    if (quotas != nullptr)
        std::memset(quotas, 0, sizeof *quotas);
    return ZEB_STS_OK;
}

uint32_t knl_get_default_subprocess_quota(void)
{
    return 100;
}

// ---- utilities ---------------------------------------------------------------------

int knl_kill_process(knl_pid_t pid)
{
    if (!knl_proc__pid_valid(pid))
        return 0;
    knl_glo_guard_t guard;
    if (knl_proc__find_child(pid) == nullptr && knl_proc__was_reaped(pid)) {
        // Our child of that pid has ended; the pid may be another's now.
        ZEB_TRACE(env_sbs_knl, "PRO:knl_kill_process %u: that child has ended", (unsigned)pid);
        return 0;
    }
    // A child on the list is not reaped before its reader holds the lock,
    // which is held here: its pid is still its own.
    if (kill((pid_t)pid, SIGKILL) != 0) {
        ZEB_TRACE(env_sbs_knl, "PRO:knl_kill_process %u: error %d", (unsigned)pid, errno);
        return 0;
    }
    ZEB_TRACE(env_sbs_knl, "PRO:knl_kill_process %u", (unsigned)pid);
    return 1;
}

int knl_kill_process_matching(knl_pid_t pid, const char *registered)
{
    if (!knl_proc__pid_valid(pid))
        return 0;
    // The descriptor names the process that has the pid now; when that
    // process's start time is the registered one, the signal goes to it
    // even should it end and its pid be taken meanwhile.
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0u);
    if (fd < 0) {
        ZEB_TRACE(env_sbs_knl, "PRO:knl_kill_process_matching %u: error %d", (unsigned)pid, errno);
        return 0;
    }
    int done = 0;
    if (knl_pid_matches(pid, registered))
        done = syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u) == 0 ? 1 : 0;
    else
        ZEB_TRACE(env_sbs_knl, "PRO:knl_kill_process_matching %u: not the registered process", (unsigned)pid);
    close(fd);
    return done;
}

void knl_sleep(int32_t seconds)
{
    if (seconds <= 0)
        return;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    struct timespec left{(time_t)seconds, 0};
    uint32_t interrupted = 0;
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        interrupted++;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long slept_ms = (unsigned long)((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
    ZEB_TRACE(env_sbs_knl, "sleep(%d) interrupted %u times, slept %lums", (int)seconds, (unsigned)interrupted,
              slept_ms);
}

void knl_sleep_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

const char *knl_get_env_string(const char *name)
{
    if (name == nullptr)
        return nullptr;
    return std::getenv(name);
}

int knl_set_env_string(const char *name, const char *value)
{
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr)
        return 0;
    int rc = value == nullptr ? unsetenv(name) : setenv(name, value, 1);
    return rc == 0 ? 1 : 0;
}

void knlproc_debug(void)
{
    KNL_BUGCHECK("dump-forced, because of DEBUG-cmd");
}

uint32_t knl_proc_live_children(void)
{
    knl_glo_guard_t guard;
    return knl_proc__nchildren;
}
