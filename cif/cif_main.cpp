// The command-line program's entry: chooses the process's role from the
// arguments, starts the library, runs the command loop (or the port
// daemon), and ends the process with its exit status: 1 when the latest
// command's status is an error, else 0.
#include "zeb/zeb.h"

#include "cif/cif.h"
#include "cif/cif_adapt.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "runtime/env_prm.h"
#include "knl/knl.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "mgmt/cif_show.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The command line: the arguments joined by single blanks.  The verbs that
// report on the program's own invocation read it too.
char cif__cmdline[CIF_CMDLINE_SIZE];

// Role names, by role number.
constexpr const char *cif__role_names[] = {
    "application - or too early to tell", "CLI", "COMSERV", "ACP", "DAEMON",
};
static_assert(sizeof cif__role_names / sizeof cif__role_names[0] == env_role_zebd + 1);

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

// The redirection file names of ZEB_INP= and ZEB_OUT=, and the flag that
// is 1 when both were given.
char cif__input_name[CIF_REDIRECT_NAME_SIZE];
char cif__output_name[CIF_REDIRECT_NAME_SIZE];
int cif__redirected = 0;

// The build stamp: the library's build date, a blank and its build time.
char cif__build_stamp[32];

// Takes the token out of the line (see cifmain_take_token); -1 when its
// value does not fit the name buffer (the line is then left alone).
int cif__take_token(char *line, const char *token, char *name, size_t size)
{
    name[0] = '\0';
    size_t len = std::strlen(line);
    size_t tlen = std::strlen(token);
    char upper[CIF_CMDLINE_SIZE];
    if (len >= sizeof upper)
        return 0;
    for (size_t i = 0; i <= len; i++)
        upper[i] = (char)std::toupper((unsigned char)line[i]);
    const char *at = std::strstr(upper, token);
    if (at == nullptr)
        return 0;
    size_t begin = (size_t)(at - upper);
    size_t value = begin + tlen;
    size_t stop = value;
    while (line[stop] != '\0' && line[stop] != ' ')
        stop++;
    if (stop - value >= size)
        return -1;
    std::memcpy(name, line + value, stop - value);
    name[stop - value] = '\0';
    while (line[stop] == ' ')
        stop++;
    std::memmove(line + begin, line + stop, len - stop + 1);
    len = std::strlen(line);
    while (len > 0 && line[len - 1] == ' ')
        line[--len] = '\0';
    return 1;
}

// ZEB_INP= names the file the command loop reads in place of the terminal;
// ZEB_OUT= names a new file that receives the output.  The input is only
// read (never deleted), and the output must not exist yet: it is created
// with O_EXCL and without following a link, so no command line can make
// this program remove or overwrite a file.  false (with a message) when one
// cannot be used.
bool cif__open_redirection(void)
{
    if (cif__input_name[0] != '\0') {
        int fd = open(cif__input_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
            write_formatted("%%ZEB-E-ERRACCFIL, error accessing file %s (%s)\n", cif__input_name, std::strerror(errno));
            if (fd >= 0)
                close(fd);
            return false;
        }
        close(fd);
    }
    if (cif__output_name[0] != '\0') {
        int fd = open(cif__output_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            write_formatted("%%ZEB-E-ERRACCFIL, error accessing file %s (%s)\n", cif__output_name, std::strerror(errno));
            return false;
        }
        close(fd);
        cifadapt_set_redirect_output(cif__output_name);
    }
    return true;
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

int cifmain_take_token(char *line, const char *token, char *name)
{
    return cif__take_token(line, token, name, CIF_REDIRECT_NAME_SIZE) == 1 ? 1 : 0;
}

int cifmain_get_redirection(char *line)
{
    int in = cif__take_token(line, "ZEB_INP=", cif__input_name, sizeof cif__input_name);
    int out = cif__take_token(line, "ZEB_OUT=", cif__output_name, sizeof cif__output_name);
    if (in < 0 || out < 0)
        return -1;
    return in == 1 && out == 1 ? 1 : 0;
}

int cifmain_redirected(void)
{
    return cif__redirected;
}

const char *cifmain_build_stamp(void)
{
    return cif__build_stamp;
}

zeb_status_t cif_register_types(void)
{
    // Of the command interface's records (22 x 120 + 1 .. 89) those that
    // exist so far: the command history's.
    cifcommand_register_types();
    return ZEB_STS_OK;
}

zeb_status_t cif_first_call(void)
{
    zeb_status_t sts = cif_register_types();
    cifshow_first_call();
    std::snprintf(cif__build_stamp, sizeof cif__build_stamp, "%s%c%s", __DATE__, ' ', __TIME__);
    return sts;
}

void cif_first_call_as_zeb(void)
{
    // The group's command-line processes publish the build they run, for
    // the image check of command servers and ACPs started later.  A
    // program started to become one of those is checked instead: were it
    // to publish its own build first, its check could never fail.
    char stored[2048] = "";
    if (cifadapt_terminal_type(cif__cmdline) != 0 &&
        !zeb_sts_failed(env_prm_get_parameter(env_prm_scope_group, "zeb_image_date_time", stored, sizeof stored)) &&
        std::strcmp(stored, cif__build_stamp) != 0)
        (void)env_prm_set_parameter(env_prm_scope_group, "zeb_image_date_time", cif__build_stamp);
    err_set_process_tags(" (r  ) ", " (r  ) ");
    char group[64] = "";
    (void)env_get_group(group, sizeof group);
    ZEB_TRACE(env_sbs_cif, "cli is alive now .. my pid is : %" PRIu32 "(0x%" PRIx32 "),I am member of group : %s",
              (uint32_t)knl_get_my_pid(), (uint32_t)knl_get_my_pid(), group);
}

zeb_status_t check_image(const char *role)
{
    char stored[2048] = "";
    // An unreadable store leaves the empty text: there is nothing to
    // compare with, as before any command-line program of the group ran.
    (void)env_prm_get_parameter(env_prm_scope_group, "zeb_image_date_time", stored, sizeof stored);
    if (stored[0] == '\0') {
        // The first process of the group decides its build, so that a
        // later server of another build is refused all the same.
        (void)env_prm_set_parameter(env_prm_scope_group, "zeb_image_date_time", cif__build_stamp);
        return ZEB_STS_OK;
    }
    if (std::strcmp(stored, cif__build_stamp) == 0)
        return ZEB_STS_OK;
    // A server of another build would read the group's shared records
    // with other layouts: it must not start.
    ZEB_TRACE(env_sbs_cif, "(%s) wrong image: the group runs %s, this is %s", role, stored, cif__build_stamp);
    knl_message_box("(%s) A wrong image was fired up ! ZEB is : %s  and I am : %s\n\r", role, stored,
                    cif__build_stamp);
    knl_exit(1, "check_image");
}

void cif_last_call_as_zeb(void)
{
    char group[64] = "";
    (void)env_get_group(group, sizeof group);
    ZEB_TRACE(env_sbs_cif, "cli dies now ... my pid was : %" PRIu32 "(0x%" PRIx32 "), my group was :%s",
              (uint32_t)knl_get_my_pid(), (uint32_t)knl_get_my_pid(), group);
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
    cif_first_call_as_zeb();
    int redirection = cifmain_get_redirection(cif__cmdline);
    if (redirection < 0) {
        write_formatted("%%ZEB-E-ERRACCFIL, a ZEB_INP= or ZEB_OUT= file name is longer than %d characters\n",
                        CIF_REDIRECT_NAME_SIZE - 1);
        cif__report_status(ZEB_STS_ERRACCFIL);
        return 1;
    }
    cif__redirected = redirection;
    if (!cif__open_redirection()) {
        cif__report_status(ZEB_STS_ERRACCFIL);
        return 1;
    }
    zeb_status_t latest = cifcommand_execute_zeb_cmds(0, "ZEB> ", "ZEB$INIT", cif__cmdline);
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
        cif_last_call_as_zeb();
    std::fflush(stdout);
    env_run_last_calls();
    knl_glo_unlock();
    std::exit(status);
}
