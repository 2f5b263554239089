// The commands of the memory audit and of dump analysis: SHOW ALLOCATIONS
// (a live process, or with /DUMP the loaded dump), DUMP PROCESS, LOAD DUMP,
// UNLOAD DUMP and LIST/DUMP.  The work is the runtime's (runtime/rdm_dump.h);
// here the command's qualifiers become its arguments, its output goes to
// the command output and its status becomes the command's.
//
// A loaded dump lives in the command-line program that loaded it, so LOAD
// DUMP, UNLOAD DUMP, LIST/DUMP and SHOW ALLOCATIONS/DUMP always run there;
// a session analyses a dump from a command file or at the prompt.
#include "cif/cdu.h"
#include "cif/cif_command.h"
#include "cif/cif_lnk.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "mgmt/cif_show_dump.h"
#include "runtime/rdm_dump.h"

#include <cstring>

namespace {

// Given on the command line (a default does not count).
bool cifrdm__given(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

// The value of a qualifier that was given, else "" (the caller passes NULL).
bool cifrdm__value(const char *label, char (&buffer)[CDU_VALUE_SIZE])
{
    buffer[0] = '\0';
    if (!cifrdm__given(label))
        return false;
    (void)cdu_get_value(label, buffer);
    return true;
}

// The runtime's texts are written whole, whatever the output's width: a
// listing's lines and the help texts are longer than a terminal's 80
// columns, and a line broken in two would no longer read as written.
struct cifrdm__whole_lines_t {
    uint32_t width = 0;
    int32_t tab = 0;
    int32_t column = 0;
    cifrdm__whole_lines_t()
    {
        cifoutp_get_configuration(&width, &tab, &column);
        configure_output(CIFOUTP_MAX_WIDTH, 0);
    }
    ~cifrdm__whole_lines_t() { configure_output(width, 0); }
    cifrdm__whole_lines_t(const cifrdm__whole_lines_t &) = delete;
    cifrdm__whole_lines_t &operator=(const cifrdm__whole_lines_t &) = delete;
};

// The runtime has written the status's message with the rest of the
// output; the command ends with that status.
void cifrdm__finish(zeb_status_t status)
{
    cif_set_latest_status(status);
}

void cifrdm__show_allocations(void)
{
    char subsystem[CDU_VALUE_SIZE], module[CDU_VALUE_SIZE], line[CDU_VALUE_SIZE], address[CDU_VALUE_SIZE];
    rdm_show_alloc_args_t args;
    std::memset(&args, 0, sizeof args);
    args.dump = cifrdm__given("DUMP") ? 1 : 0;
    args.full = cifrdm__given("FULL") ? 1 : 0;
    args.acp = cifrdm__given("ACP") ? 1 : 0;
    args.server = cifrdm__given("SERVER") ? 1 : 0;
    args.client = cifrdm__given("CLIENT") ? 1 : 0;
    // The live listing shows every allocation of a server: development only.
    args.unsupported = ciflink_unsupported_allowed("UNSUPPORTED") != 0 ? 1 : 0;
    args.subsystem = cifrdm__value("SUBSYSTEM", subsystem) ? subsystem : nullptr;
    args.module = cifrdm__value("MODULE", module) ? module : nullptr;
    args.line = cifrdm__value("LINE", line) ? line : nullptr;
    args.address = cifrdm__value("ADDRESS", address) ? address : nullptr;
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    cifrdm__whole_lines_t whole;
    cifrdm__finish(rdm_show_allocations(&args, &sink));
}

// DUMP PROCESS: the dump of the process the command runs in, into a file
// of the node's dump directory (a bare name: the runtime refuses a path).
// Every allocation is in it, so only an operator, as the connection shows
// him, may have one written.
void cifrdm__dump_process(void)
{
    char file[CDU_VALUE_SIZE];
    rdm_dump_args_t args;
    std::memset(&args, 0, sizeof args);
    args.file = cifrdm__value("FILE", file) ? file : nullptr;
    args.privilege = cifcomserv_requester_privilege();
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    cifrdm__whole_lines_t whole;
    cifrdm__finish(rdm_dump_process(&args, &sink));
}

void cifrdm__load_dump(void)
{
    char file[CDU_VALUE_SIZE];
    rdm_load_args_t args;
    std::memset(&args, 0, sizeof args);
    args.file = cifrdm__value("FILE", file) ? file : nullptr;
    args.force = cifrdm__given("FORCE") ? 1 : 0;
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    cifrdm__whole_lines_t whole;
    cifrdm__finish(rdm_load_dump(&args, &sink));
}

void cifrdm__unload_dump(void)
{
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    cifrdm__whole_lines_t whole;
    cifrdm__finish(rdm_unload_dump(&sink));
}

void cifrdm__list_dump(void)
{
    char spec[CDU_VALUE_SIZE] = "";
    if (cdu_present("OBJECT") != CDU_STS_ABSENT)
        (void)cdu_get_value("OBJECT", spec);
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    cifrdm__whole_lines_t whole;
    cifrdm__finish(rdm_list_dump_records(spec, cifrdm__given("RECORD_TYPES") ? 1u : 0u, &sink));
}

zeb_status_t cifrdm__verb(uint32_t place, cif_worker_t worker)
{
    cif_set_latest_status(perform_in(place, worker, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}

} // namespace

// SHOW ALLOCATIONS: /DUMP or /CLIENT here, /SERVER in the command server,
// else the ACP.
zeb_status_t cifverb_show_allocations(void)
{
    uint32_t place = cifrdm__given("DUMP") || cifrdm__given("CLIENT") ? CIF_PLACE_CLIENT
                     : cifrdm__given("SERVER")                        ? CIF_PLACE_SERVER
                                                                      : CIF_PLACE_ACP;
    return cifrdm__verb(place, cifrdm__show_allocations);
}

// DUMP PROCESS: /CLIENT here, /SERVER in the command server, else the ACP.
zeb_status_t cifverb_dump_process(void)
{
    uint32_t place = cifrdm__given("CLIENT") ? CIF_PLACE_CLIENT
                     : cifrdm__given("SERVER") ? CIF_PLACE_SERVER
                                               : CIF_PLACE_ACP;
    return cifrdm__verb(place, cifrdm__dump_process);
}

zeb_status_t cifverb_load_dump(void)
{
    return cifrdm__verb(CIF_PLACE_CLIENT, cifrdm__load_dump);
}

zeb_status_t cifverb_unload_dump(void)
{
    return cifrdm__verb(CIF_PLACE_CLIENT, cifrdm__unload_dump);
}

zeb_status_t cifverb_list_dump(void)
{
    return cifrdm__verb(CIF_PLACE_CLIENT, cifrdm__list_dump);
}
