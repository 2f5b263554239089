// The command-line program's entry: chooses the process's role from the
// arguments, starts the library, runs the command line (or the port
// daemon), and ends the process with its exit status.
//
// Until the command language is in place the command line is run by a
// small stand-in: no command prints the banner and the message lines of a
// few statuses; otherwise every word must be a status number (hexadecimal
// or decimal) whose message line is printed, and any other word is an
// unrecognised command verb.  The exit status is what the command language
// will give: 1 when the latest status is an error, else 0.
#include "zeb/zeb.h"

#include "cif/cif.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr zeb_status_t cif__sample_statuses[] = {
    ZEB_STS_OK,
    ZEB_STS_ZEBSTART,
    ZEB_STS_FATAL(ZEB_STS_NFW),
    ZEB_STS_NOSUCHFAC,
    ZEB_STS_JOUDEVICEUNKNOWN,
    KNL_STS_CLOSING,
    ERR_STS_NULL_CODE,
};

// The command line: the arguments joined by single blanks.  The verbs that
// report on the program's own invocation read it too.
char cif__cmdline[CIF_CMDLINE_SIZE];

// Role names, by role number.
constexpr const char *cif__role_names[] = {
    "application - or too early to tell", "CLI", "COMSERV", "ACP", "DAEMON",
};
static_assert(sizeof cif__role_names / sizeof cif__role_names[0] == env_role_zebd + 1);

void cif__show_status(zeb_status_t sts)
{
    char line[1024];
    err_format_message(line, sizeof line, sts, "\"node\"", "", 0, 0, 0, 0, 0, 0, 0);
    std::printf("0x%08" PRIx32 " %-16s %s\n", (uint32_t)sts, err_get_code_text(sts), line);
}

// Arguments 1 .. argc - 1 joined by single blanks; false when the line
// would reach the buffer's size (nothing of the library has started yet).
bool cif__join_command_line(int argc, char **argv)
{
    size_t len = 0;
    cif__cmdline[0] = '\0';
    for (int i = 1; i < argc; i++) {
        size_t n = std::strlen(argv[i]);
        if (len + n + 1 >= CIF_CMDLINE_SIZE)
            return false;
        std::memcpy(cif__cmdline + len, argv[i], n);
        len += n;
        cif__cmdline[len++] = ' ';
        cif__cmdline[len] = '\0';
    }
    if (len > 0)
        cif__cmdline[len - 1] = '\0';
    return true;
}

// The port daemon's life: role 4, standard handles on /dev/null, the first
// calls, the daemon's loop until it stops.  The daemon only ever ends by
// being told or by failing, and reports 1 either way.
int cif__run_zebd(const char *arg)
{
    env_set_process_role(env_role_zebd);
    knl_zebd_detach_std_handles();
    env_all_first_calls();
    int32_t how = knl_net_deliver_name(arg);
    ZEB_TRACE(env_sbs_cif, "zebd ended (%d)", (int)how);
    return 1;
}

// Stand-in for the command language: returns the latest status.
[[nodiscard]] zeb_status_t cif__execute_zeb_cmds(void)
{
    std::printf("%s\n\n", env_get_banner_text());
    if (cif__cmdline[0] == '\0') {
        for (zeb_status_t sts : cif__sample_statuses)
            cif__show_status(sts);
        return ZEB_STS_OK;
    }
    zeb_status_t latest = ZEB_STS_OK;
    char words[CIF_CMDLINE_SIZE];
    std::memcpy(words, cif__cmdline, sizeof words);
    char *pos = nullptr;
    for (char *w = knl_strtok_r(words, " ", &pos); w != nullptr; w = knl_strtok_r(nullptr, " ", &pos)) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(w, &end, 0);
        if (end == w || *end != '\0' || v > 0xFFFFFFFFull || w[0] == '-') {
            latest = ZEB_STS_IVVERB;
            char line[1024];
            err_format_message(line, sizeof line, latest, w);
            std::printf("%s\n", line);
            continue;
        }
        cif__show_status((zeb_status_t)(uint32_t)v);
        latest = ZEB_STS_OK;
    }
    return latest;
}

// zeb_exec of the library starts this program with the command as its one
// argument and the number of a descriptor in ZEB_EXEC_STATUS_FD: the
// latest status goes there, as four bytes, when the program ends (an exit
// code holds only 8 bits).  -1: not started so.
int cif__status_fd = -1;

void cif__take_status_fd(void)
{
    const char *text = std::getenv("ZEB_EXEC_STATUS_FD");
    if (text == nullptr)
        return;
    char *end = nullptr;
    long fd = std::strtol(text, &end, 10);
    (void)unsetenv("ZEB_EXEC_STATUS_FD"); // not for what this program starts
    if (end == text || *end != '\0' || fd < 3 || fd > 1023 || fcntl((int)fd, F_GETFD) < 0)
        return;
    // What the command starts must not hold the descriptor open.
    (void)fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    cif__status_fd = (int)fd;
}

void cif__report_status(zeb_status_t sts)
{
    if (cif__status_fd < 0)
        return;
    ssize_t n;
    do {
        n = write(cif__status_fd, &sts, sizeof sts);
    } while (n < 0 && errno == EINTR);
    close(cif__status_fd);
    cif__status_fd = -1;
}

} // namespace

uint32_t cif_get_state(void)
{
    return env_get_process_role();
}

const char *cifmain_process_type_name(uint32_t role)
{
    static char number[12];
    if (role < sizeof cif__role_names / sizeof cif__role_names[0])
        return cif__role_names[role];
    std::snprintf(number, sizeof number, "%" PRIu32, role);
    return number;
}

const char *cifmain_command_line(void)
{
    return cif__cmdline;
}

int cifmain_wants_zebd(const char *first_arg)
{
    return first_arg != nullptr && (std::strstr(first_arg, "zebd") != nullptr || std::strstr(first_arg, "ZEBD") != nullptr);
}

int cifmain_run(int argc, char **argv)
{
    env_set_main_args(argc, argv);
    cif__take_status_fd();
    if (!cif__join_command_line(argc, argv)) {
        std::printf("ZEB-F-CMDTOOLON, command too long\n");
        std::fflush(stdout);
        cif__report_status(ZEB_STS_FATAL(ZEB_STS_CMDTOOLON));
        std::exit(1);
    }
    // A command run for an application is a command, whatever words it
    // holds: it never makes this process the port daemon.
    if (argc > 1 && cif__status_fd < 0 && cifmain_wants_zebd(argv[1]))
        return cif__run_zebd(argv[1]);

    env_set_process_role(env_role_cli);
    env_all_first_calls();
    ZEB_TRACE(env_sbs_cif, "cli is alive now .. my pid is : %" PRIu32 "(0x%" PRIx32 ")", (uint32_t)knl_get_my_pid(),
              (uint32_t)knl_get_my_pid());
    zeb_status_t latest = cif__execute_zeb_cmds();
    // The latest status is left for what this process starts.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, (int32_t)latest);
    (void)knl_set_env_string("ZEB_STATUS", text);
    cif__report_status(latest);
    return zeb_sts_failed(latest) ? 1 : 0;
}

extern "C" ZEB_EXPORT int zeb_main(int argc, char **argv)
{
    // The product's own processes hold the global lock at all times but
    // inside the I/O wait.
    knl_glo_lock();
    int status = cifmain_run(argc, argv);
    if (env_get_process_role() == env_role_cli)
        ZEB_TRACE(env_sbs_cif, "cli dies now ... my pid was : %" PRIu32 "(0x%" PRIx32 ")", (uint32_t)knl_get_my_pid(),
                  (uint32_t)knl_get_my_pid());
    std::fflush(stdout);
    env_run_last_calls();
    knl_glo_unlock();
    std::exit(status);
}
