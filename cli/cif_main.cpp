// The command-line program's entry.  Until the command language is in place
// it starts the runtime in the command-line role, shows what it started and
// prints the message lines of a few statuses (or of the statuses named on the
// command line, as hexadecimal or decimal numbers).
#include "zeb/zeb.h"

#include "knl/knl_thr.h"
#include "knl/knl_zebd.h"
#include "runtime/env.h"
#include "runtime/err.h"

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

void cif__show_status(zeb_status_t sts)
{
    char line[1024];
    err_format_message(line, sizeof line, sts, "\"node\"", "", 0, 0, 0, 0, 0, 0, 0);
    std::printf("0x%08x %-16s %s\n", (unsigned)sts, err_get_code_text(sts), line);
}

// The command line: the arguments joined by single blanks.  A line that
// would reach 2048 characters is refused before the library starts.
constexpr size_t cif__cmdline_size = 2048;

bool cif__command_line_fits(int argc, char **argv)
{
    size_t len = 0;
    for (int i = 1; i < argc; i++) {
        size_t n = std::strlen(argv[i]);
        if (len + n + 1 >= cif__cmdline_size)
            return false;
        len += n + 1;
    }
    return true;
}

// The port daemon is asked for by the whole first argument, "zebd" or
// "ZEBD"; a command whose first word merely contains it stays a command.
bool cif__is_zebd(int argc, char **argv)
{
    return argc > 1 && (std::strcmp(argv[1], "zebd") == 0 || std::strcmp(argv[1], "ZEBD") == 0);
}

// The port daemon's life: role 4, standard handles on /dev/null, the first
// calls, the daemon's loop until it stops.  0 after an allowed stop
// request, 1 when it could not listen or its listener failed.
int cif__run_zebd(int argc, char **argv)
{
    env_set_process_role(env_role_zebd);
    env_set_main_args(argc, argv);
    knl_glo_lock();
    knl_zebd_detach_std_handles();
    env_all_first_calls();
    int status = knl_net_deliver_name(argv[1]) == 0 ? 0 : 1;
    env_run_last_calls();
    knl_glo_unlock();
    return status;
}

} // namespace

extern "C" ZEB_EXPORT int zeb_main(int argc, char **argv)
{
    if (!cif__command_line_fits(argc, argv)) {
        std::printf("ZEB-F-CMDTOOLON, command too long\n");
        std::fflush(stdout);
        return 1;
    }
    if (cif__is_zebd(argc, argv))
        return cif__run_zebd(argc, argv);
    env_set_process_role(env_role_cli);
    env_set_main_args(argc, argv);
    // The product's own processes hold the global lock at all times but
    // inside the I/O wait.
    knl_glo_lock();
    env_all_first_calls();

    std::printf("%s\n\n", env_get_banner_text());
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            char *end = nullptr;
            unsigned long v = std::strtoul(argv[i], &end, 0);
            if (end == argv[i] || *end != '\0') {
                std::fprintf(stderr, "zeb: %s is not a status number\n", argv[i]);
                env_run_last_calls();
                return 2;
            }
            cif__show_status((zeb_status_t)(uint32_t)v);
        }
    } else {
        for (zeb_status_t sts : cif__sample_statuses)
            cif__show_status(sts);
    }
    env_run_last_calls();
    return 0;
}
