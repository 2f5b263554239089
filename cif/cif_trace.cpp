// The trace commands: SET, SUSPEND, RESUME and SHOW TRACE.  The settings
// belong to the runtime core, which keeps them for the whole group in the
// node parameter store; a change is saved with a new trace id, so every
// process of the group picks it up at its next trace point.  The commands
// run in the user's command server; the three that change something are
// development commands (UNSUPPORTED mode).
#include "cif/cif_lnk.h"

#include "cif/cdu.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "runtime/err.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A pattern list as the runtime takes it: slots of 32 characters, ended by
// an empty slot when it holds fewer than 32.
struct ciftrace__list_t {
    // Handed to the runtime as one flat block through &slot[0][0], so the two dimensions must stay
    // those the runtime steps by. Each slot holds a terminated text, which leaves
    // ERR_TRACE_PATTERN_SIZE - 1 characters for a pattern.
    char slot[ERR_TRACE_MAX_PATTERNS][ERR_TRACE_PATTERN_SIZE];
    // Slots in use and the index of the next free one. The runtime is not given it; it finds the
    // end by the empty slot.
    uint32_t count;
};

// A defaulted value counts like a given one; any other status ends the loops in
// ciftrace__read_lists. buf needs CDU_VALUE_SIZE bytes.
bool ciftrace__next_value(const char *label, char *buf)
{
    zeb_status_t st = cdu_get_value(label, buf);
    return st == CDU_STS_PRESENT || st == CDU_STS_DEFAULTED;
}

// Upper-cased, without blanks around it, and "<*>" appended unless it
// already names a routine ("CIF<CIF_HTTP>").
bool ciftrace__add_pattern(ciftrace__list_t *list, const char *text)
{
    // The copy loop stops at CDU_VALUE_SIZE - 1 characters, so the three of "<*>" and the
    // terminator still fit.
    char work[CDU_VALUE_SIZE + 4];
    size_t b = 0;
    size_t e = std::strlen(text);
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        b++;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
        e--;
    size_t n = 0;
    // The cast keeps bytes above 127 from reaching toupper as negative values, for which it is
    // undefined.
    for (size_t i = b; i < e && n < CDU_VALUE_SIZE - 1; i++)
        work[n++] = (char)std::toupper((unsigned char)text[i]);
    work[n] = '\0';
    if (n == 0)
        return true; // nothing to add: an empty slot would end the list
    // Needs a "<" somewhere and ">" as the last character: "cif" becomes "CIF<*>", while
    // "cif<cif_http>" is only upper-cased. The four bytes copied include the terminator.
    if (!(std::strchr(work, '<') != nullptr && work[n - 1] == '>'))
        std::memcpy(work + n, "<*>", 4);
    size_t len = std::strlen(work);
    // Measured after the suffix is added: with slots of 32, a bare name may have 28 characters (28
    // + 3 = 31), and one of 29 is refused rather than cut.
    if (len > ERR_TRACE_PATTERN_SIZE - 1) {
        (void)cif_signal(ZEB_STS_SUBTOOLON, {static_cast<const char *>(work)});
        return false;
    }
    // A list may fill its last slot, in which case no empty slot ends it; the next pattern after
    // that is refused.
    if (list->count >= ERR_TRACE_MAX_PATTERNS) {
        (void)cif_signal(ZEB_STS_TOOMANSUB);
        return false;
    }
    std::memcpy(list->slot[list->count], work, len + 1); // fits: checked above
    list->count++;
    return true;
}

// The exclude list, then the include list; false at the first error.
bool ciftrace__read_lists(ciftrace__list_t *include, ciftrace__list_t *exclude)
{
    // Clearing supplies the empty slot that ends a short list, and makes a list whose qualifier is
    // absent a valid empty one.
    std::memset(include, 0, sizeof *include);
    std::memset(exclude, 0, sizeof *exclude);
    char value[CDU_VALUE_SIZE];
    if (cdu_present("EXCLUDE") == CDU_STS_PRESENT)
        while (ciftrace__next_value("EXCLUDE", value))
            if (!ciftrace__add_pattern(exclude, value))
                return false;
    if (cdu_present("SUBSYSTEM") == CDU_STS_PRESENT)
        while (ciftrace__next_value("SUBSYSTEM", value))
            if (!ciftrace__add_pattern(include, value))
                return false;
    return true;
}

// Replaces both lists in one call, empty ones included. The failure is signalled here, so callers
// only have to stop on false.
bool ciftrace__store_lists(const ciftrace__list_t *include, const ciftrace__list_t *exclude)
{
    zeb_status_t sts = err_set_trace_conditions(&include->slot[0][0], &exclude->slot[0][0]);
    if (zeb_sts_failed(sts)) {
        (void)cif_signal(sts);
        return false;
    }
    return true;
}

// Success stays silent; the commands signal their own success messages where they have any.
void ciftrace__report(zeb_status_t sts)
{
    if (zeb_sts_failed(sts))
        (void)cif_signal(sts);
}

// The line layout: the six widths, in the order the qualifiers are read.
struct ciftrace__width_t {
    const char *label;
    // Upper limit handed to cifcli_get_sgn32; the lower one is 0 for each width.
    int32_t maximum;
    int32_t fallback;
};
// Row i belongs to w[i] in ciftrace__read_lengths and to row i of ciftrace__columns, so a change
// of order must be made in all of them.
constexpr ciftrace__width_t ciftrace__widths[] = {
    {"L_NODE", 64, 6},  {"L_PROCESS_NAME", 32, 15}, {"L_DATE", 32, 8},
    {"L_TIME", 32, 12}, {"L_SUBSYSTEM", 32, 3},     {"L_MESSAGE", 256, 132},
};

// Reads the widths given over the current ones; stores the layout unless
// the last width read failed.  Returns whether it was stored.
bool ciftrace__read_lengths(void)
{
    err_trace_fmt_t *fmt = nullptr;
    err_get_trace_data(&fmt, nullptr, nullptr);
    // These stand in when the runtime returns no format, and equal the fallback column of
    // ciftrace__widths. Otherwise the current widths replace them, so a qualifier that is not
    // given leaves its width as it was.
    uint32_t w[6] = {6, 15, 8, 12, 3, 132};
    if (fmt != nullptr) {
        w[0] = fmt->node_length;
        w[1] = fmt->proc_name;
        w[2] = fmt->date_length;
        w[3] = fmt->time_length;
        w[4] = fmt->sub_length;
        w[5] = fmt->msg_length;
    }
    for (size_t i = 0; i < 6; i++) {
        // A negated qualifier goes through the getter too; only one that is neither given nor
        // negated is skipped.
        zeb_status_t st = cdu_present(ciftrace__widths[i].label);
        if (st != CDU_STS_PRESENT && st != CDU_STS_NEGATED)
            continue;
        w[i] = (uint32_t)cifcli_get_sgn32(ciftrace__widths[i].label, 0, ciftrace__widths[i].maximum,
                                          ciftrace__widths[i].fallback, nullptr, 0);
    }
    if (cifcomserv_latest_error_failed() != 0)
        return false;
    // The runtime takes the time width last, after the message width, so w[3] is out of sequence
    // here on purpose.
    ciftrace__report(err_set_trace_format(w[0], w[1], w[2], w[4], w[5], w[3]));
    // Asked again after the store, so a failure signalled by ciftrace__report also makes
    // ciftrace_set_trace leave the patterns alone.
    return cifcomserv_latest_error_failed() == 0;
}

// SET TRACE/INMEM: the in-memory trace objects.
void ciftrace__set_inmem(void)
{
    // Starts empty, so that /INMEM without a value falls through to state 1 below.
    char value[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("INMEM", value);
    // Only the first letter counts, in either case: D gives 0 (off), S gives 2 (suspended), and
    // anything else leaves 1 (on).
    uint32_t state = 1;
    if (value[0] == 'D' || value[0] == 'd')
        state = 0;
    else if (value[0] == 'S' || value[0] == 's')
        state = 2;
    // A copy: every change reloads the runtime's table.
    err_trace_object_t *objects = nullptr;
    err_get_trace_data(nullptr, nullptr, &objects);
    err_trace_object_t table[ERR_TRACE_OBJECTS];
    size_t count = 0;
    // The runtime's table ends at a null name or at ERR_TRACE_OBJECTS entries, whichever comes
    // first.
    for (size_t i = 0; objects != nullptr && i < ERR_TRACE_OBJECTS && objects[i].name != nullptr; i++)
        table[count++] = objects[i];
    bool any = false;
    for (size_t i = 0; i < count; i++) {
        // An object's name doubles as the label of its qualifier, so a new object needs a
        // qualifier of the same name in the command definition.
        if (cdu_present(table[i].name) != CDU_STS_PRESENT)
            continue;
        any = true;
        uint32_t index = (uint32_t)table[i].type;
        if (state == 0) {
            ciftrace__report(err_set_trace_object(index, 0, 0));
        } else if (state == 2) {
            // Passes the current value back, so suspending a named object does not lose it.
            ciftrace__report(err_set_trace_object(index, 2, table[i].value));
        } else {
            // The qualifier's value is the object's value, 1000 by default: 500 switches it on
            // with 500, while 0 switches it off.
            uint32_t n = cifcli_get_uns32(table[i].name, 0, 0xFFFFFFFFu, 1000, nullptr, 0);
            ciftrace__report(err_set_trace_object(index, n != 0 ? 1u : 0u, n));
            // The subsystem object follows the file trace's patterns.
            if (table[i].type == 0 && n != 0) {
                ciftrace__list_t include;
                ciftrace__list_t exclude;
                // The object has already been changed at this point, and an error in a pattern
                // does not undo that. The lists are stored even when empty, and the file trace is
                // neither enabled nor disabled.
                if (ciftrace__read_lists(&include, &exclude))
                    (void)ciftrace__store_lists(&include, &exclude);
            }
        }
    }
    // With no object named, the state applies to the whole table; switching on uses 1000, the same
    // value a named object gets by default.
    if (!any)
        for (size_t i = 0; i < count; i++)
            ciftrace__report(err_set_trace_object((uint32_t)table[i].type, state, state == 1 ? 1000u : 0u));
}

// The numbering is the one ciftrace_suspend_trace and ciftrace_resume_trace test: 2 is suspended.
// Unknown values get a text instead of a null pointer, since the result goes straight into the
// output.
const char *ciftrace__state_name(uint32_t state)
{
    switch (state) {
    case 0:
        return "off";
    case 1:
        return "on";
    case 2:
        return "suspended";
    default:
        return "??? (invalid state)";
    }
}

const char *ciftrace__state_colour(uint32_t state)
{
    return state <= 1 ? "green" : state == 2 ? "yellow" : "red";
}

struct ciftrace__column_t {
    const char *label; // the text form's label
    const char *qualifier;
    const char *description; // the page's
};
// Row i describes w[i] as ciftrace_show_trace fills it; both output forms index the two together.
constexpr ciftrace__column_t ciftrace__columns[] = {
    {"/L_NODE         Node length", "/L_NODE", "Node length"},
    {"/L_PROCESS_NAME Prcnam length", "/L_PROCESS_NAME", "Process-name length"},
    {"/L_DATE         Date length", "/L_DATE", "Date length"},
    {"/L_TIME         Time length", "/L_TIME", "Time length"},
    {"/L_SUBSYSTEM    Subsys. length", "/L_SUBSYSTEM", "Subsytem length"},
    {"/L_MESSAGE      Message length", "/L_MESSAGE", "Message length"},
};

// The pattern loops are bounded by the array size as well as by the stored count, so a count that
// is too large cannot read past the lists.
void ciftrace__show_text(const err_trace_conditions_t *c, const uint32_t w[6], uint32_t total)
{
    write_string(1, "\n");
    write_string(3, "Trace is ", ciftrace__state_name(c->file_trace_state), "\n\n");
    write_string(1, "Include: ");
    for (uint32_t i = 0; i < c->num_match_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        write_string(2, c->match_list[i], " ");
    write_string(1, "\n");
    write_string(1, "Exclude: ");
    for (uint32_t i = 0; i < c->num_exclude_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        write_string(2, c->exclude_list[i], " ");
    write_string(1, "\n\n");
    for (size_t i = 0; i < 6; i++)
        write_formatted("%s:\t%3u%s\n", ciftrace__columns[i].label, (unsigned)w[i], i == 0 ? "" : "  (+2)");
    write_string(1, "\t\t---\n");
    write_formatted("Total length:\t%3u\n\n", (unsigned)total);
}

// Writes the same values as ciftrace__show_text, but leaves its last block open for the caller to
// close.
void ciftrace__show_html(const err_trace_conditions_t *c, const uint32_t w[6], uint32_t total)
{
    write_formatted("<p>Trace is &nbsp;&nbsp;<font color=\"%s\">%s</font><br>\n",
                    ciftrace__state_colour(c->file_trace_state), ciftrace__state_name(c->file_trace_state));
    write_string(1, "Include: ");
    for (uint32_t i = 0; i < c->num_match_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        write_string(2, c->match_list[i], "&nbsp;");
    write_string(1, "<br>\nExclude: ");
    for (uint32_t i = 0; i < c->num_exclude_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        write_string(2, c->exclude_list[i], "&nbsp;");
    write_string(1, "</p>\n<table class=\"ZebShowTable\">\n");
    for (size_t i = 0; i < 6; i++)
        write_formatted("<tr class=\"%s\"><td>%s</td><td>%s</td><td align=\"right\">%u</td>%s</tr>\n",
                        i % 2 == 0 ? "ZebRowOdd" : "ZebRowEven", ciftrace__columns[i].qualifier,
                        ciftrace__columns[i].description, (unsigned)w[i], i == 0 ? "" : "<td>(+2)</td>");
    write_formatted("<tr class=\"ZebShowTableHdr\"><td colspan=\"2\">Total length</td>"
                    "<td align=\"right\">%u</td></tr>\n</table>\n",
                    (unsigned)total);
    // The division and paragraph stay open: ciftrace_show_trace writes the buffering note into
    // them and then the closing tags.
    write_string(1, "<div><p class=\"ZebMoniText\">\n");
}

void ciftrace__buffering_note(void)
{
    // Looks at the environment of the process running the command, not of the traced ones. The
    // variable counts as set even with an empty value.
    if (std::getenv("ZEB_LOG_BUFFER_DISABLE") != nullptr) {
        write_string(1, "ZEB_LOG_BUFFER_DISABLE is set for this process\n");
    } else {
        write_string(1, "If you wish to disable log and trace buffering for a process:\n");
        write_string(1, "   try setting the ZEB_LOG_BUFFER_DISABLE environment variable\n");
        write_string(1, "   before starting the process.\n");
    }
    write_string(1, "\n");
}

} // namespace

// Widths are handled first in either form of the command. /INMEM then changes only the in-memory
// objects and goes on even if the widths were not stored; the file trace form stops in that case.
void ciftrace_set_trace(void)
{
    if (ciflink_unsupported_allowed("UNSUPPORTED") == 0) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    bool inmem = cdu_present("INMEM") == CDU_STS_PRESENT;
    bool stored = ciftrace__read_lengths();
    if (inmem) {
        ciftrace__set_inmem();
        return;
    }
    // The patterns are not read while the command's status is a failure.
    if (!stored)
        return;
    ciftrace__list_t include;
    ciftrace__list_t exclude;
    if (!ciftrace__read_lists(&include, &exclude))
        return;
    if (!ciftrace__store_lists(&include, &exclude))
        return;
    // SET TRACE without an include pattern is the way to stop the trace. The empty include list
    // has been stored by then, so SHOW TRACE reports it as not active.
    if (include.count == 0) {
        ciftrace__report(err_disable_trace());
        (void)cif_signal(ZEB_STS_TRACESTOP);
        return;
    }
    (void)cif_signal(ZEB_STS_TRACESTAR);
    // With /SUSPEND the patterns are stored, but err_enable_trace is not called.
    if (cdu_present("SUSPEND") != CDU_STS_PRESENT)
        ciftrace__report(err_enable_trace());
}

void ciftrace_suspend_trace(void)
{
    if (cifutil_unsupported_mode() == 0) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    err_trace_conditions_t *c = nullptr;
    err_get_trace_data(nullptr, &c, nullptr);
    // Only a trace already suspended is refused; any other state goes on to the disable call.
    if (c != nullptr && c->file_trace_state == 2) {
        (void)cif_signal(ZEB_STS_TRAALRSUS);
        return;
    }
    // The same call that stops the trace in ciftrace_set_trace, but here the pattern lists are
    // left alone, so RESUME can go on without being given them again.
    ciftrace__report(err_disable_trace());
}

void ciftrace_resume_trace(void)
{
    if (cifutil_unsupported_mode() == 0) {
        (void)cif_signal(ZEB_STS_CMDRESDEV);
        return;
    }
    err_trace_conditions_t *c = nullptr;
    err_get_trace_data(nullptr, &c, nullptr);
    // Having no conditions counts as not suspended. A trace that is off or already on is refused
    // too, so RESUME cannot start one.
    if (c == nullptr || c->file_trace_state != 2) {
        (void)cif_signal(ZEB_STS_TRANOTSUS);
        return;
    }
    ciftrace__report(err_enable_trace());
}

void ciftrace_show_trace(void)
{
    err_trace_fmt_t *fmt = nullptr;
    err_trace_conditions_t *c = nullptr;
    err_get_trace_data(&fmt, &c, nullptr);
    // Judged by the include patterns, not by the state: a suspended trace is still shown, with its
    // state in the first line.
    if (c == nullptr || fmt == nullptr || c->num_match_list_items == 0) {
        (void)cif_signal(ZEB_STS_TRANOTACT);
        return;
    }
    // Copies: the output may reach a trace point that reloads the settings.
    err_trace_conditions_t cond = *c;
    const uint32_t w[6] = {fmt->node_length, fmt->proc_name,  fmt->date_length,
                           fmt->time_length, fmt->sub_length, fmt->msg_length};
    // A fixed 12 is added to the widths: 6 + 15 + 8 + 12 + 3 + 132 = 176 gives a total of 188.
    uint32_t total = 12;
    for (uint32_t v : w)
        total += v;
    if (cdu_present("FORMAT") == CDU_STS_PRESENT) {
        ciftrace__show_html(&cond, w, total);
        ciftrace__buffering_note();
        write_string(1, "</p></div>\n");
        return;
    }
    ciftrace__show_text(&cond, w, total);
    ciftrace__buffering_note();
}

// ---- verb routines ----------------------------------------------------------------------

zeb_status_t cifverb_set_trace(void)
{
    // The command routine returns nothing and reports through cif_signal; the status kept and
    // returned here is the one perform_in gives.
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, ciftrace_set_trace, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_suspend_trace(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, ciftrace_suspend_trace, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_resume_trace(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, ciftrace_resume_trace, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_show_trace(void)
{
    // The one trace command that changes no settings, and the one run with CIF_MODE_LOCKED instead
    // of CIF_MODE_EXCLUSIVE.
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, ciftrace_show_trace, CIF_MODE_LOCKED, 1));
    return cif_latest_status();
}
