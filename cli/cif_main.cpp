// The command-line program's entry.  Until the command language is in place
// it starts the runtime in the command-line role, shows what it started and
// prints the message lines of a few statuses (or of the statuses named on the
// command line, as hexadecimal or decimal numbers).
#include "zeb/zeb.h"

#include "knl/knl_thr.h"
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

} // namespace

extern "C" ZEB_EXPORT int zeb_main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "zebd") == 0 || std::strcmp(argv[1], "ZEBD") == 0))
        env_set_process_role(env_role_zebd);
    else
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
