// The command loop's calls into the terminal layer (cif_tio.cpp), the
// keypad definitions (cif_key.cpp), the output layer's redirection and the
// help library.
#include "cif/cif_adapt.h"

#include "cif/cdu.h"
#include "cif/cif_help.h"
#include "cif/cif_out.h"
#include "cif/cif_tables.h"
#include "cif/cif_tio.h"
#include "knl/knl_tio.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
void cifadapt__upper(char *text)
{
    // The cast matters because toupper is undefined for negative values, which a plain char above
    // 127 can be.
    for (char *p = text; *p != '\0'; p++)
        *p = (char)std::toupper((unsigned char)*p);
}
} // namespace

// Tests run on an upper-cased copy and their order decides: "become acp /out=x" gives 0 because
// BECO is tested before /OUT, while "show key /out=x" gives 2 and "show key" gives 1. Leading
// blanks are not skipped, so the prefixes must start the line.
int cifadapt_terminal_type(const char *command_line)
{
    char upper[2048];
    // NULL counts as an empty line and so gives 2; text past 2,047 characters is cut and not
    // looked at.
    std::snprintf(upper, sizeof upper, "%s", command_line != nullptr ? command_line : "");
    cifadapt__upper(upper);
    if (std::strncmp(upper, "BECO", 4) == 0)
        return 0;
    if (upper[0] == '\0' || std::strncmp(upper, "MON", 3) == 0 || upper[0] == 'H' || std::strstr(upper, "/OUT") != nullptr)
        return 2;
    return 1;
}

void cifadapt_terminal_begin(int type)
{
    if (type != 0)
        (void)tio_init_tio(nullptr, nullptr, nullptr, nullptr, type);
    // The init file and a first command run before any line is edited:
    // Ctrl-C interrupts them as it does every command.
    knltio_set_signal_keys(1);
}

void cifadapt_terminal_end(int type)
{
    // Pass the type given to cifadapt_terminal_begin, so that a layer that was never started is
    // not shut down; the flush happens for type 0 too.
    if (type != 0)
        (void)tio_exit_tio(type);
    std::fflush(stdout);
}

bool cifadapt_read_terminal_line(const char *prompt, char *buf, size_t size)
{
    // Emptied first, so size must be at least 1.
    buf[0] = '\0';
    // The limit is applied before the narrowing to int, so a huge size cannot turn negative.
    int n = size > (size_t)CIF_TIO_LINE_SIZE ? CIF_TIO_LINE_SIZE : (int)size;
    return tio_read_line(buf, n, prompt, nullptr) == 1;
}

zeb_status_t cifadapt_help(const char *topic)
{
    // A page of the terminal's height less six lines, at its width.
    int height = tio_get_height();
    int width = tio_get_width();
    // A height of 24 gives pages of 18 lines; a height of 6 or less also gives 18, and an unknown
    // width gives 80.
    zeb_status_t sts = cifhelp_help_command(topic, height > 6 ? height - 6 : 18, width > 0 ? width : 80);
    if (sts == ZEB_STS_HLPNOTFND || sts == ZEB_STS_HLBNCPTBL)
        (void)cif_signal(sts, {cifhelp_library_path()});
    return sts;
}

void cifadapt_define_key(void)
{
    char key[CDU_VALUE_SIZE] = "";
    char text[CDU_VALUE_SIZE] = "";
    char if_state[CDU_VALUE_SIZE] = "DEFAULT";
    char set_state[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("KEY_NAME", key);
    (void)cdu_get_value("EQUIVALENCE_STRING", text);
    // Only a state named on the command replaces "DEFAULT"; a defaulted qualifier answers
    // CDU_STS_DEFAULTED and is not read.
    if (cdu_present("IF_STATE") == CDU_STS_PRESENT)
        (void)cdu_get_value("IF_STATE", if_state);
    if (cdu_present("SET_STATE") == CDU_STS_PRESENT)
        (void)cdu_get_value("SET_STATE", set_state);
    // Key and state names are upper-cased, but the equivalence text keeps its case.
    cifadapt__upper(key);
    cifadapt__upper(if_state);
    cifadapt__upper(set_state);
    uint32_t flags = 0;
    if (cdu_present("TERMINATE") == CDU_STS_PRESENT)
        flags |= TIO_KEY_TERMINATE;
    if (cdu_present("LOCK_STATE") == CDU_STS_PRESENT)
        flags |= TIO_KEY_LOCK;
    zeb_status_t sts = tio_define_key(key, text, set_state[0] != '\0' ? set_state : nullptr, if_state, flags);
    // Tested ahead of the general failure check, because this result gets its own message and a
    // latest status set by hand.
    if (sts == TIO_KEY_UNKNOWN) {
        write_formatted("%%ZEB-E-KEYNAME, %s is not a key name\n", key);
        cif_set_latest_status(ZEB_STS_FUNCNOTSUP);
        return;
    }
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return;
    }
    if (cdu_present("LOG") == CDU_STS_PRESENT)
        write_formatted("%s%c%s%s%s%c\n", if_state, ' ', key, " defined as \"", text, '"');
}

void cifadapt_show_key(void)
{
    char key[CDU_VALUE_SIZE] = "";
    char state[CDU_VALUE_SIZE] = "DEFAULT";
    (void)cdu_get_value("KEY_NAME", key);
    if (cdu_present("IF_STATE") == CDU_STS_PRESENT)
        (void)cdu_get_value("IF_STATE", state);
    cifadapt__upper(key);
    cifadapt__upper(state);
    tio_show_keys(key[0] != '\0' ? key : "*", state);
}

zeb_status_t cifadapt_set_redirect_output(const char *path)
{
    return cifoutp_set_redirect_output(path);
}

void cifadapt_mask_secrets(char *line)
{
    char out[CIF_TIO_LINE_SIZE + 1];
    (void)cif_mask_secrets_into(line, out, sizeof out);
    // The length includes the NUL, so a masked line shorter than the original leaves no old tail.
    std::memcpy(line, out, std::strlen(out) + 1);
}
