/* Private to the kernel folder: its statuses, its operator-log helper and the
   pieces of the start-up module that the tests reach. */
#ifndef ZEB_KNL_KNL_INT_H
#define ZEB_KNL_KNL_INT_H

#include "knl/knl.h"
#include "runtime/env_sbs.h"
#include "runtime/err_sts.h"

#include <spawn.h>
#include <sys/types.h>
#include <vector>

/* Kernel statuses as the kernel returns and logs them: severity F whatever
   the table says (KNL_STS_SYSTEM with F is 0xFFF60090). */
constexpr zeb_status_t knl_sts_system_f = ZEB_STS_FATAL(KNL_STS_SYSTEM);
static_assert((uint32_t)knl_sts_system_f == 0xFFF60090u, "KNL_STS_SYSTEM/F");

/* Counters of signals and asynchronous journal I/O.  Nothing counts into them
   on this platform; the record exists so that dumps show it, all zero. */
struct knl_sig_stats_t {
    uint32_t knl_jnl_use_aio_write;
    uint32_t knl_jnl_use_aio_read;
    uint32_t knl_jnl_aio_sig;
    uint32_t knl_jnl_aio_read;
    uint32_t knl_jnl_aio_write;
    uint32_t knl_jnl_aio_return;
    uint32_t knl_sighup;
    uint32_t knl_sigint;
    uint32_t knl_sigterm;
    uint32_t knl_sigchld;
    uint32_t knl_sigio;
    uint32_t knl_sigusr1;
    uint32_t knl_sigusr2;
    uint32_t knl_sig_dlm;
    uint32_t knl_sig_spare1;
    uint32_t knl_sig_spare2;
};
static_assert(sizeof(knl_sig_stats_t) == 64, "knl_sig_stats_t is 64 bytes");

/* Descriptors of the record types this module defines itself; the other
   kernel types are described by the modules that define them. */
constexpr const char *knl_xyl_iosb_descriptor =
    "%O(zeb_uns_16_t)status%O(zeb_uns_16_t)mbz%O(zeb_uns_32_t)reason";
constexpr const char *knl_sig_stats_descriptor =
    "%ULknl_jnl_use_aio_write%ULknl_jnl_use_aio_read%ULknl_jnl_aio_sig%ULknl_jnl_aio_read"
    "%ULknl_jnl_aio_write%ULknl_jnl_aio_return%ULknl_sighup%ULknl_sigint%ULknl_sigterm"
    "%ULknl_sigchld%ULknl_sigio%ULknl_sigusr1%ULknl_sigusr2%ULknl_sig_dlm%ULknl_sig_spare1"
    "%ULknl_sig_spare2";

/* One operator-log line of kind KNL_STS_SYSTEM (severity F): the formatted
   text followed by ", <file>:<line> <routine>".  errno is kept across it. */
void knl_log_system(const char *file, uint32_t line, const char *routine, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define KNL_LOG_SYSTEM(fmt, ...)                                               \
    knl_log_system(__FILE_NAME__, __LINE__, __func__, (fmt)__VA_OPT__(, ) __VA_ARGS__)

/* The throttle of operator-log lines that peers can cause is in knl.h
   (other subsystems use it for their own lines). */
/* KNL_LOG_SYSTEM through a throttle; the note ends the line. */
#define KNL_LOG_THROTTLED(thr, fmt, ...)                                                                  \
    do {                                                                                                  \
        uint32_t knl__stands_for = knl_log_throttle(thr);                                                 \
        if (knl__stands_for != 0) {                                                                       \
            char knl__note[64];                                                                           \
            knl_log_system(__FILE_NAME__, __LINE__, __func__, fmt "%s" __VA_OPT__(, ) __VA_ARGS__,         \
                           knl_log_throttle_note(knl__stands_for, knl__note, sizeof knl__note));          \
        }                                                                                                 \
    } while (0)

/* The handle named by a readiness event's data (the 64-bit word of
   knl_io_handle_word); NULL when the data is not one word or the handle is
   gone. */
struct IO_HANDLE;
IO_HANDLE *knl_io_handle_from_event_data(const void *data, uint32_t len);

/* A descriptor that lives inside one function: closed when the guard goes out
   of scope, unless release() handed it on.  close() is not retried on EINTR
   (the descriptor is gone either way on Linux). */
struct knl_fd_guard_t {
    int fd = -1;
    knl_fd_guard_t() = default;
    explicit knl_fd_guard_t(int d) : fd(d) {}
    knl_fd_guard_t(const knl_fd_guard_t &) = delete;
    knl_fd_guard_t &operator=(const knl_fd_guard_t &) = delete;
    ~knl_fd_guard_t() { reset(); }
    int get() const { return fd; }
    bool ok() const { return fd >= 0; }
    int release() { int d = fd; fd = -1; return d; }
    void reset(int d = -1);
};

/* The system's error text of an errno value (thread-safe). */
const char *knl_errno_text(int err, char *buf, size_t size);

/* ---- knl_sys.cpp: the operating-system side of the start-up module ----- */

/* "<system> V<release> <machine>", at most size - 1 characters; 0 on failure. */
int knl_sys_os_text(char *buf, size_t size);
/* Starts path with argv (no shell, environment inherited, the file actions
   when given) and waits for it: its exit code, or -1 when it could not be
   started or was ended by a signal. */
int knl_sys_spawn_wait(const char *path, char *const argv[], const posix_spawn_file_actions_t *fa = nullptr);
/* The absolute path of the running program; 0 when it cannot be read. */
int knl_sys_self_exe(char *buf, size_t size);
/* The absolute path of the file that holds the kernel's code (the shared
   library, or the program it is linked into); 0 when unknown. */
int knl_sys_own_module(char *buf, size_t size);
/* The executable "name" in the directory of module_path or in its ../bin;
   1 and the path in buf when found, else 0. */
int knl_sys_find_program_beside(const char *module_path, const char *name, char *buf, size_t size);
/* Writes text to the standard error stream in one piece. */
void knl_sys_console_write(const char *text);
/* write(2) of all n bytes, again after EINTR; async-signal-safe.  false
   when the descriptor fails or takes nothing. */
bool knl_write_all_fd(int fd, const void *data, size_t n);

/* ---- Test access -------------------------------------------------------- */

/* 1 while the memory reserve is held. */
int knl_holds_memory_reserve(void);
/* Forgets that the reserve was taken, so that knl_reserve_memory takes it
   again (tests only). */
void knl_test_reset_memory_reserve(void);

/* Groups (knl_user.cpp): those a live process carries, its effective
   group and its supplementary groups (0 when the process is gone), and
   those the user database gives a uid, primary first (nothing when the uid
   is unknown). */
int knl_pid_groups(int32_t pid, std::vector<gid_t> *out);
void knl_uid_groups(uint32_t uid, std::vector<gid_t> *out);

#endif
