// The command loop: every command text of the command-line program passes
// through cifcommand_process_one_command, whether typed at the prompt,
// given as the program's arguments or read from a command file (the init
// file, EXECUTE and "@file").  Here too: continuation lines, comments,
// verification, the command history with SHOW HISTORY, and the small
// workers that live with the loop (EXIT, QUIT, HELP, SPAWN, EXECUTE...).
#include "cif/cif_command.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_adapt.h"
#include "cif/cif_cli.h"
#include "cif/cif_out.h"
#include "cif/cif_tio.h"
#include "knl/knl_proc.h"
#include "knl/knl_tio.h"
#include "mgmt/cif_show_dump.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One running command loop; the outermost (the terminal of the program, or
// the first loop run at all) is static, nested ones are allocated.
struct cif_loop_context_t {
    cif_loop_context_t *parent;
    char file[CIF_LINE_SIZE]; // "" for the terminal
    FILE *in;                 // the command file, NULL for the terminal
    uint32_t line_no;         // physical lines read from the file
    int stop;                 // 1: this loop ends after the current line
    int verify;               // 1: every line read is echoed
};

cif_loop_context_t cif__outer_context;
cif_loop_context_t *cif__context = nullptr;
int cif__loops = 0;

// The logical line being assembled or run.
char cif__line[CIF_LINE_SIZE];
int cif__no_banner = 0;
int cif__banner_shown = 0;
char cif__prompt[CIF_LINE_SIZE] = "ZEB> ";

// ---- history ---------------------------------------------------------------

struct cif_cmd_history_entry_t {
    char *cmd_string;
    uint32_t cmd_time;
    cif_cmd_history_entry_t *cmd_next;
    char *cmd_result;
};

struct cif_cmd_history_header_t {
    uint32_t hdr_entries_created;
    uint32_t hdr_entries_deleted;
    uint32_t hdr_byte_alloc;
    uint32_t hdr_byte_free;
    cif_cmd_history_entry_t *hdr_first_entry;
    cif_cmd_history_entry_t *hdr_last_entry;
};

cif_cmd_history_header_t cif__history;
// Their record types: the command interface's 22nd and 23rd.
constexpr int32_t cif__dt_history_entry = DDC_DTYPE(22, 22);
constexpr int32_t cif__dt_history_header = DDC_DTYPE(22, 23);
// What one entry counts against the history's bound.
constexpr uint32_t cif__entry_bytes = 16;

uint32_t cif__text_bytes(const char *text)
{
    return text == nullptr ? 0u : (uint32_t)std::strlen(text) + 1u;
}

void cif__history_drop_oldest(void)
{
    cif_cmd_history_entry_t *e = cif__history.hdr_first_entry;
    if (e == nullptr)
        return;
    cif__history.hdr_first_entry = e->cmd_next;
    if (cif__history.hdr_first_entry == nullptr)
        cif__history.hdr_last_entry = nullptr;
    cif__history.hdr_byte_free += cif__entry_bytes + cif__text_bytes(e->cmd_string) + cif__text_bytes(e->cmd_result);
    cif__history.hdr_entries_deleted++;
    std::free(e->cmd_string);
    std::free(e->cmd_result);
    std::free(e);
}

// Adds the (already masked) command as the newest entry.
cif_cmd_history_entry_t *cif__history_add(const char *text)
{
    while (cif__history.hdr_first_entry != nullptr &&
           cif__history.hdr_byte_alloc - cif__history.hdr_byte_free > CIF_HISTORY_MAX_BYTES)
        cif__history_drop_oldest();
    auto *e = static_cast<cif_cmd_history_entry_t *>(std::calloc(1, sizeof(cif_cmd_history_entry_t)));
    char *copy = strdup(text);
    if (e == nullptr || copy == nullptr) {
        std::free(e);
        std::free(copy);
        return nullptr;
    }
    e->cmd_string = copy;
    e->cmd_time = (uint32_t)std::time(nullptr);
    cif__history.hdr_entries_created++;
    cif__history.hdr_byte_alloc += cif__entry_bytes + cif__text_bytes(copy);
    if (cif__history.hdr_last_entry != nullptr)
        cif__history.hdr_last_entry->cmd_next = e;
    else
        cif__history.hdr_first_entry = e;
    cif__history.hdr_last_entry = e;
    (void)cifoutp_set_last_line("");
    return e;
}

void cif__history_set_result(cif_cmd_history_entry_t *e, const char *result)
{
    if (e == nullptr || result == nullptr || result[0] == '\0' || e->cmd_result != nullptr)
        return;
    char masked[CIF_LINE_SIZE];
    std::snprintf(masked, sizeof masked, "%s", result);
    // the line without its line end: SHOW HISTORY prints it as one field
    size_t n = std::strlen(masked);
    while (n > 0 && (masked[n - 1] == '\n' || masked[n - 1] == '\r'))
        masked[--n] = '\0';
    if (n == 0)
        return;
    cifcommand_mask_secrets(masked);
    e->cmd_result = strdup(masked);
    if (e->cmd_result != nullptr)
        cif__history.hdr_byte_alloc += cif__text_bytes(e->cmd_result);
}

// ---- text helpers ----------------------------------------------------------

// Control characters are refused; bytes above 0x7F (UTF-8 text) are
// ordinary printable characters.
bool cif__is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Copies `in` without leading and trailing blanks and control characters.
void cif__trim_copy(char *out, size_t size, const char *in)
{
    const char *b = in;
    while (*b != '\0' && (*b == ' ' || cif__is_control((unsigned char)*b)))
        b++;
    size_t n = std::strlen(b);
    while (n > 0 && (b[n - 1] == ' ' || cif__is_control((unsigned char)b[n - 1])))
        n--;
    if (n >= size)
        n = size - 1;
    std::memcpy(out, b, n);
    out[n] = '\0';
}

bool cif__starts_with_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---- the parse -------------------------------------------------------------

// The parser's message for a line that does not parse.
void cif__error_routine(const char *message)
{
    for (const char *p = message; *p != '\0'; p++) {
        if (cif__is_control((unsigned char)*p) && *p != '\n' && *p != '\t') {
            (void)cif_signal(ZEB_STS_NONPRINTBLE);
            return;
        }
    }
    write_string(2, message, "\n");
    if (cif__context != nullptr && cif__context->in != nullptr)
        write_formatted("see command ending in line %" PRIu32 " in file %s\n", cif__context->line_no,
                        cif__context->file);
}

// ---- reading lines ---------------------------------------------------------

enum cif_read_t { cif_read_line, cif_read_end, cif_read_too_long, cif_read_nonprintable };

// One physical line of a command file, at most size - 1 bytes.  A longer
// line is not read further (the loop ends on it), so a file of one huge
// line costs no more than its first bytes.
cif_read_t cif__read_file_line(FILE *in, char *buf, size_t size)
{
    size_t n = 0;
    int c;
    bool any = false;
    bool bad = false;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n + 1 >= size)
            return cif_read_too_long;
        if (c == '\t')
            c = ' ';
        else if (cif__is_control((unsigned char)c) && c != '\r')
            bad = true;
        buf[n++] = (char)c;
    }
    buf[n] = '\0';
    if (!any)
        return cif_read_end;
    if (n > 0 && buf[n - 1] == '\r')
        buf[--n] = '\0';
    // a lone carriage return inside the line is a control character too
    if (std::strchr(buf, '\r') != nullptr)
        bad = true;
    return bad ? cif_read_nonprintable : cif_read_line;
}

// One physical line from the loop's file or the terminal, trimmed, verified.
cif_read_t cif__read_line(cif_loop_context_t *ctx, const char *prompt, char *buf, size_t size)
{
    if (!cif__banner_shown && !cif__no_banner) {
        cif__banner_shown = 1;
        // one line whatever the output width
        char banner[512];
        std::snprintf(banner, sizeof banner, "%s\n", env_get_banner_text());
        tio_write_line(banner);
    }
    char raw[CIF_LINE_SIZE];
    cif_read_t r;
    if (ctx->in != nullptr) {
        r = cif__read_file_line(ctx->in, raw, sizeof raw);
        ctx->line_no++;
    } else {
        r = cifadapt_read_terminal_line(prompt, raw, sizeof raw) ? cif_read_line : cif_read_end;
        if (r == cif_read_line && std::strlen(raw) >= sizeof raw - 1)
            r = cif_read_too_long;
        // Redirected input is held to the rule of a command file: a line
        // with a control character is refused, not run without it.
        for (char *p = raw; r == cif_read_line && *p != '\0'; p++) {
            if (*p == '\t')
                *p = ' ';
            else if (cif__is_control((unsigned char)*p))
                r = cif_read_nonprintable;
        }
    }
    if (r != cif_read_line)
        return r;
    char trimmed[CIF_LINE_SIZE];
    cif__trim_copy(trimmed, sizeof trimmed, raw);
    // 'NAME' stands for the value of the setting NAME
    char substituted[CIFCLI_TEXT_SIZE];
    (void)substitute_symbols(substituted, trimmed);
    cif__trim_copy(buf, size, substituted);
    if (ctx->verify)
        write_formatted("%s\n", buf);
    return r;
}

// Reports why a file's loop ends early: what was wrong and where.
void cif__report_bad_line(const cif_loop_context_t *ctx, zeb_status_t sts)
{
    (void)cif_signal(sts);
    if (ctx->in != nullptr)
        write_formatted("see command ending in line %" PRIu32 " in file %s\n", ctx->line_no, ctx->file);
}

// Opens the loop's command file: ".com" is added to a name without a type
// (after the last ']' or '/') unless it begins with SYS$.
bool cif__open_file(cif_loop_context_t *ctx, const char *name)
{
    std::snprintf(ctx->file, sizeof ctx->file, "%s", name);
    const char *base = name;
    for (const char *p = name; *p != '\0'; p++)
        if (*p == ']' || *p == '/')
            base = p + 1;
    if (std::strchr(base, '.') == nullptr && !cif__starts_with_nocase(name, "SYS$") &&
        std::strlen(ctx->file) + 4 < sizeof ctx->file)
        std::strcat(ctx->file, ".com");
    // Only a regular file: opening a named pipe would wait for a writer
    // that may never come, and a directory reads as an empty file.
    int fd = open(ctx->file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        ctx->in = fdopen(fd, "r");
    if (ctx->in == nullptr) {
        if (fd >= 0)
            close(fd);
        (void)cif_signal(ZEB_STS_ERRACCFIL, {static_cast<const char *>(ctx->file)});
        return false;
    }
    return true;
}

// "@/tmp/setup.com": a file name that begins like a path ("/", "./",
// "../") would read as a qualifier, so its first word is quoted (quotes
// inside doubled).  "@setup/VERIFY" keeps its qualifier.
void cif__quote_leading_path(char *rest, size_t size)
{
    const bool path = rest[0] == '/' || std::strncmp(rest, "./", 2) == 0 || std::strncmp(rest, "../", 3) == 0;
    if (!path)
        return;
    std::string q = "\"";
    size_t i = 0;
    for (; rest[i] != '\0' && rest[i] != ' ' && rest[i] != '\t'; i++) {
        if (rest[i] == '"')
            q += '"';
        q += rest[i];
    }
    q += '"';
    q += rest + i;
    if (q.size() < size)
        std::memcpy(rest, q.c_str(), q.size() + 1);
}

} // namespace

// ---- the one entry of every command ----------------------------------------

zeb_status_t cifcommand_process_one_command(const char *line)
{
    char text[CIF_LINE_SIZE];
    cif__trim_copy(text, sizeof text, line);
    if (text[0] == '@') {
        char rest[CIF_LINE_SIZE];
        std::memcpy(rest, text + 1, std::strlen(text));
        cif__quote_leading_path(rest, sizeof rest);
        std::snprintf(text, sizeof text, "EXECUTE %.*s", (int)(sizeof text - 9), rest);
    } else if (cif__starts_with_nocase(text, "SYS$")) {
        // SYS$ENQ_TX becomes the verb $ENQ_TX: the verb alone is
        // upper-cased, quoted values and the rest keep their case.
        std::memmove(text, text + 3, std::strlen(text + 3) + 1);
        for (char *p = text; *p != '\0' && *p != ' ' && *p != '/'; p++)
            *p = (char)std::toupper((unsigned char)*p);
    }
    if (text[0] == '\0')
        return cif_latest_status();

    cif_set_latest_status(ZEB_STS_OK);
    char masked[CIF_LINE_SIZE];
    std::memcpy(masked, text, sizeof masked);
    cifcommand_mask_secrets(masked);
    cif_cmd_history_entry_t *entry = cif__history_add(masked);

    zeb_status_t sts = cdu_parse_with(cif_command_tables(), text, cif__error_routine);
    if (zeb_sts_failed(sts) && !zeb_sts_failed(cif_latest_status()))
        cif_set_latest_status(sts);
    cif__history_set_result(entry, cifoutp_get_last_line());
    return cif_latest_status();
}

// ---- the loop ----------------------------------------------------------------

zeb_status_t cifcommand_command_loop(const char *file, const char *prompt, cif_line_routine_t routine, int verify,
                                     const char *first)
{
    if (cif__loops >= CIF_MAX_LOOPS) {
        write_formatted("%%ZEB-E-NESTING, command files nested more than %d deep - %s not run\n", CIF_MAX_LOOPS,
                        file != nullptr ? file : "");
        cif_set_latest_status(ZEB_STS_FATAL(ZEB_STS_ERRACCFIL));
        return cif_latest_status();
    }
    cif_loop_context_t *ctx;
    if (cif__context == nullptr) {
        ctx = &cif__outer_context;
        std::memset(ctx, 0, sizeof *ctx);
        ctx->parent = ctx;
    } else {
        ctx = static_cast<cif_loop_context_t *>(std::calloc(1, sizeof *ctx));
        if (ctx == nullptr) {
            cif_set_latest_status(ZEB_STS_FATAL(ZEB_STS_ERRACCFIL));
            return cif_latest_status();
        }
        ctx->parent = cif__context;
    }
    ctx->verify = verify != 0 || (cif__context != nullptr && cif__context->verify) ? 1 : 0;
    cif_loop_context_t *saved = cif__context;
    cif__context = ctx;
    cif__loops++;
    char saved_prompt[CIF_LINE_SIZE];
    std::snprintf(saved_prompt, sizeof saved_prompt, "%s", cif__prompt);
    if (prompt != nullptr)
        std::snprintf(cif__prompt, sizeof cif__prompt, "%s", prompt);
    cif_set_latest_status(ZEB_STS_OK);

    bool end = false;
    if (file != nullptr && file[0] != '\0' && !cif__open_file(ctx, file))
        end = true;

    // A first command ending in "-" starts the first line; the loop then
    // ends after that one line.  Any other first command runs once.
    bool continued_first = false;
    char start[CIF_LINE_SIZE] = "";
    if (!end && first != nullptr && first[0] != '\0') {
        size_t n = std::strlen(first);
        if (n > 1 && first[n - 1] == '-') {
            std::snprintf(start, sizeof start, "%.*s", (int)(n - 1), first);
            continued_first = true;
            cif__no_banner = 1;
        } else {
            ctx->stop = 1;
            std::snprintf(cif__line, sizeof cif__line, "%s", first);
            (void)routine(first);
            end = true;
        }
    }

    while (!end && !ctx->stop) {
        std::snprintf(cif__line, sizeof cif__line, "%s", start);
        start[0] = '\0';
        bool more = continued_first;
        bool failed = false;
        char physical[CIF_LINE_SIZE];
        do {
            char shown[CIF_LINE_SIZE + 1];
            if (more && cif__prompt[0] != '_')
                std::snprintf(shown, sizeof shown, "_%s", cif__prompt);
            else
                std::snprintf(shown, sizeof shown, "%s", cif__prompt);
            cif_read_t r = cif__read_line(ctx, shown, physical, sizeof physical);
            if (r == cif_read_too_long) {
                cif__report_bad_line(ctx, ZEB_STS_CMDTOOLON);
                failed = true;
                break;
            }
            if (r == cif_read_nonprintable) {
                // The loop ends as a command file's does.  Only at an
                // operator's terminal is that no failure; commands read from
                // a file or a pipe end with it, so that a script sees it.
                cif__report_bad_line(ctx, ZEB_STS_NONPRINTBLE);
                if (ctx->in == nullptr && knltio_is_console())
                    cif_set_latest_status(ZEB_STS_OK);
                failed = true;
                break;
            }
            if (r == cif_read_end) {
                failed = true;
                break;
            }
            size_t have = std::strlen(cif__line);
            size_t add = std::strlen(physical);
            if (have + add + 1 >= sizeof cif__line) {
                cif__report_bad_line(ctx, ZEB_STS_CMDTOOLON);
                failed = true;
                break;
            }
            std::memcpy(cif__line + have, physical, add + 1);
            have += add;
            if (add > 1 && cif__line[have - 1] == '-') {
                cif__line[have - 1] = '\0';
                more = true;
            } else {
                more = false;
                cif__line[have] = ' ';
                cif__line[have + 1] = '\0';
            }
        } while (more);
        if (failed)
            break;
        if (cif__line[0] == '!')
            cif__line[0] = '\0';
        char run[CIF_LINE_SIZE];
        std::snprintf(run, sizeof run, "%s", cif__line);
        // Ctrl-Z at the prompt raises the request before the line runs;
        // Ctrl-C (SIGINT) while the command runs raises it after.
        const bool requested_at_prompt = knltio_get_interrupt() != 0;
        zeb_status_t sts = routine(run);
        if (sts == ZEB_STS_NONPRINTBLE || sts == ZEB_STS_FATAL(ZEB_STS_NONPRINTBLE)) {
            if (ctx->in == nullptr && knltio_is_console())
                cif_set_latest_status(ZEB_STS_OK);
            break;
        }
        if (continued_first)
            break;
        if (knltio_get_interrupt() != 0) {
            // Interrupted (Ctrl-C) while the command ran: at the operator's
            // terminal the command has stopped and the prompt comes back;
            // a command file (and every file that runs it) ends, leaving
            // the request for the loops around it.
            if (!requested_at_prompt && ctx->in == nullptr && ctx == &cif__outer_context && knltio_is_console() &&
                ::isatty(STDIN_FILENO)) {
                knltio_set_interrupt(0);
                continue;
            }
            if (ctx->in == nullptr)
                knltio_set_interrupt(0);
            break;
        }
    }

    if (ctx->in != nullptr)
        std::fclose(ctx->in);
    cif__context = saved;
    cif__loops--;
    std::snprintf(cif__prompt, sizeof cif__prompt, "%s", saved_prompt);
    if (ctx != &cif__outer_context)
        std::free(ctx);
    return cif_latest_status();
}

zeb_status_t cifcommand_execute_zeb_cmds(uint32_t flags, const char *prompt, const char *init_name,
                                         const char *command_line)
{
    (void)flags;
    cif_set_latest_status(ZEB_STS_OK);
    // A program run with a command is a script's tool: no banner.
    if (command_line != nullptr && command_line[0] != '\0')
        cif__no_banner = 1;
    int type = cifadapt_terminal_type(command_line);
    cifadapt_terminal_begin(type);
    // ZEB$INIT, also read as ZEB_INIT (a shell cannot export the first)
    char file[CIFCLI_SYMBOL_VALUE_SIZE];
    if (env_get_process_role() == env_role_cli && init_name != nullptr &&
        cifmain_get_env_value(file, init_name, nullptr) == 1 && file[0] != '\0')
        (void)cifcommand_command_loop(file, prompt, cifcommand_process_one_command, 0, nullptr);
    // An init file stopped by Ctrl-C has ended; the terminal starts afresh
    // (the request left set would end it after its first command).
    knltio_set_interrupt(0);
    zeb_status_t sts = cifcommand_command_loop(nullptr, prompt, cifcommand_process_one_command, 0, command_line);
    cifadapt_terminal_end(type);
    return sts;
}

void cifcommand_resume_loop(void)
{
    if (cif__context != nullptr)
        cif__context->stop = 0;
}

const char *cifcommand_line_buffer(void)
{
    return cif__line;
}

void cifcommand_set_line_buffer(const char *text)
{
    std::snprintf(cif__line, sizeof cif__line, "%s", text != nullptr ? text : "");
}

void cifcommand_set_no_banner(int on)
{
    cif__no_banner = on != 0 ? 1 : 0;
}

// ---- history output ----------------------------------------------------------

uint32_t cifcommand_history_count(void)
{
    return cif__history.hdr_entries_created - cif__history.hdr_entries_deleted;
}

void cifcommand_show_history(void)
{
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    cifcommand_dump_history(&sink);
}

namespace {

// The dump printer's field callback less the link to the next entry: an
// address means nothing to whoever reads the history, and the entries are
// printed in their order anyway.
void cif__history_field(const char *name, uint32_t kind, const char *type_name, uint32_t count, ddc_offset_t *value,
                        void *sink)
{
    if (std::strcmp(name, "cmd_next") == 0)
        return;
    cifshow_dump_field(name, kind, type_name, count, value, sink);
}

} // namespace

void cifcommand_dump_history(cifshow_dump_sink_t *sink)
{
    // Each entry is shown as the type dictionary describes it, by the same
    // field printer as the records of a dump: every field that has a
    // value, one line each.  The entries hold masked lines already, and
    // the printer masks fields named as secrets on its own.
    if (sink == nullptr || sink->write == nullptr)
        return;
    rdm_sink_printf(sink, "\nCommand history\n");
    uint32_t n = 0;
    for (const cif_cmd_history_entry_t *e = cif__history.hdr_first_entry; e != nullptr; e = e->cmd_next) {
        ddc_offset_t at = reinterpret_cast<ddc_offset_t>(e);
        (void)ddc_for_each_field(cif__dt_history_entry, &at, "*", cif__history_field, sink);
        rdm_sink_printf(sink, "\n");
        n++;
    }
    rdm_sink_printf(sink, "Number of commands formatted: %" PRIu32 "\n\n", n);
}

// ---- secrets -------------------------------------------------------------------

void cifcommand_mask_secrets(char *line)
{
    cifadapt_mask_secrets(line);
}

// ---- workers -----------------------------------------------------------------

void cifcommand_quit(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (cif__context != nullptr)
        cif__context->stop = 1;
}

void cifcommand_help(void)
{
    // The topic: the line after its first blank; one pair of double quotes
    // around it is dropped.
    char topic[CIF_LINE_SIZE] = "";
    const char *blank = std::strchr(cif__line, ' ');
    if (blank != nullptr)
        cif__trim_copy(topic, sizeof topic, blank + 1);
    if (topic[0] == '"') {
        std::memmove(topic, topic + 1, std::strlen(topic));
        char *close = std::strchr(topic, '"');
        if (close != nullptr)
            *close = '\0';
    }
    // An unknown topic or a missing library is no failure of the command.
    (void)cifadapt_help(topic);
    cif_set_latest_status(ZEB_STS_OK);
}

void cifcommand_spawn(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    // Running an operator's shell command is this verb's very feature: the
    // kernel allows it only to privilege 2 at the local terminal, and says
    // so in the operator log when it refuses.
    if (!knl_proc_shell_allowed()) {
        write_string(1, "%ZEB-E-SPAWN, SPAWN needs the operator privilege at the local terminal\n");
        cif_set_latest_status(ZEB_STS_FUNCNOTSUP);
        return;
    }
    char command[CDU_VALUE_SIZE] = "";
    if (cdu_present("DCL_COMMAND") == CDU_STS_PRESENT)
        (void)cdu_get_value("DCL_COMMAND", command);
    std::fflush(stdout);
    if (zeb_sts_failed(knl_spawn_sub_process(command, nullptr)))
        write_string(1, "%ZEB-E-SPAWN, the shell could not be started\n");
}

void cifcommand_attach(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char name[CDU_VALUE_SIZE];
    (void)cdu_get_value("PROCESS_NAME", name);
}

void cifcommand_define_key(void)
{
    cifadapt_define_key();
    if (!zeb_sts_failed(cif_latest_status()))
        cif_set_latest_status(ZEB_STS_OK);
}

void cifcommand_show_key(void)
{
    cifadapt_show_key();
    if (!zeb_sts_failed(cif_latest_status()))
        cif_set_latest_status(ZEB_STS_OK);
}

void cifcommand_debug_dump(void)
{
    (void)cif_signal(ZEB_STS_CMDRESDEV);
}

void cifcommand_execute(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char file[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("FILESPEC", file);
    bool format = cdu_present("FORMAT") == CDU_STS_PRESENT;
    int verify = cdu_present("VERIFY") == CDU_STS_PRESENT ? 1 : 0;
    if (format)
        write_string(1, "\n<PRE>\n");
    (void)cifcommand_command_loop(file, cif__prompt, cifcommand_process_one_command, verify, nullptr);
    if (format)
        write_string(1, "\n</PRE>\n");
}

// ---- record types ----------------------------------------------------------------

namespace {
const char *const cif__history_entry_p[] = {
    "%C*cmd_string%Tcmd_time%O(cif_cmd_history_entry_t)*cmd_next%C*cmd_result", ""};
const char *const cif__history_header_p[] = {
    "%ULhdr_entries_created%ULhdr_entries_deleted%ULhdr_byte_alloc%ULhdr_byte_free"
    "%O(cif_cmd_history_entry_t)*hdr_first_entry%O(cif_cmd_history_entry_t)*hdr_last_entry",
    ""};
} // namespace

void cifcommand_register_types(void)
{
    // The command interface's records are 22 x 120 + 1 .. 89, in the order
    // of their owners; the history's are the 22nd and 23rd.
    ddc_define_ds("cif_cmd_history_entry_t", cif__dt_history_entry, sizeof(cif_cmd_history_entry_t),
                  alignof(cif_cmd_history_entry_t), 0, nullptr, "", cif__history_entry_p);
    ddc_define_ds("cif_cmd_history_header_t", cif__dt_history_header, sizeof(cif_cmd_history_header_t),
                  alignof(cif_cmd_history_header_t), 0, nullptr, "", cif__history_header_p);
}
