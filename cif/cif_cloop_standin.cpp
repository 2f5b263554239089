// STAND-IN, removed when the parser engine and the generated tables are
// merged: a tiny parser of the few verbs the command loop runs itself, so
// that the loop can be built and tried alone.
#include "cif/cdu.h"

#include "cif/cif_out.h"
#include "runtime/err.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

// The routines take no arguments: each runs inside cdu_parse_with and reads its command back
// through cdu_present and cdu_get_value.
zeb_status_t cifverb_exit(void);
zeb_status_t cifverb_quit(void);
zeb_status_t cifverb_help(void);
zeb_status_t cifverb_execute(void);
zeb_status_t cifverb_show_history(void);
zeb_status_t cifverb_spawn(void);
zeb_status_t cifverb__sts_exit(void);
zeb_status_t cifverb__html(void);
zeb_status_t cifverb_recall(void);

namespace {
struct standin_verb_t {
    const char *name;
    cdu_routine_t routine;
    const char *rest_label; // rest-of-line parameter, or NULL
    // Label given to each bare word when rest_label is NULL; with NULL here too, the word is
    // stored as "P1".
    const char *p1_label;
};
const standin_verb_t standin_verbs[] = {
    {"EXIT", cifverb_exit, nullptr, nullptr},
    {"QUIT", cifverb_quit, nullptr, nullptr},
    {"HELP", cifverb_help, "TOPIC", nullptr},
    {"EXECUTE", cifverb_execute, nullptr, "FILESPEC"},
    {"SHOW", cifverb_show_history, nullptr, nullptr},
    {"SPAWN", cifverb_spawn, "DCL_COMMAND", nullptr},
    {"_STS_EXIT", cifverb__sts_exit, "COMMAND_LINE", nullptr},
    {"_HTML", cifverb__html, "COMMAND_LINE", nullptr},
    {"RECALL", cifverb_recall, nullptr, nullptr},
};
struct standin_item_t {
    char name[64];
    char value[CDU_VALUE_SIZE];
};
// One running command. The line is kept beside its items because splitting works on a copy.
struct standin_parse_t {
    char line[CDU_VALUE_SIZE];
    standin_item_t items[16];
    int count;
};
standin_parse_t standin_stack[CDU_MAX_DEPTH];
// Number of commands now running; the innermost one is in slot standin_depth - 1, and the next
// parse fills slot standin_depth.
int standin_depth = 0;
cdu_table_set_t standin_set = {};

const standin_item_t *standin_find(const char *name)
{
    if (standin_depth == 0)
        return nullptr;
    const standin_parse_t &p = standin_stack[standin_depth - 1];
    // The first match wins, so for "EXECUTE a b" a lookup of FILESPEC gives "a".
    for (int i = 0; i < p.count; i++)
        if (strcasecmp(p.items[i].name, name) == 0)
            return &p.items[i];
    return nullptr;
}
} // namespace

const cdu_table_set_t *cif_command_tables(void)
{
    return &standin_set;
}

zeb_status_t cdu_parse_with(const cdu_table_set_t *, const char *line, cdu_error_routine_t error_routine)
{
    // Checked before anything is stored, since standin_depth is the index of the slot to fill.
    // Nesting arises when a routine such as EXECUTE runs further command lines.
    if (standin_depth >= CDU_MAX_DEPTH) {
        if (error_routine != nullptr)
            error_routine("%ZEB-F-NESTING, command nested too deeply");
        return ZEB_STS_FATAL(ZEB_STS_IVVERB);
    }
    while (*line == ' ')
        line++;
    if (*line == '\0')
        return ZEB_STS_OK;
    char verb[64] = "";
    size_t n = 0;
    // A slash ends the verb as a blank does, so "EXECUTE/VERIFY x" gives the verb EXECUTE and
    // leaves "/VERIFY x" as the rest.
    while (line[n] != '\0' && line[n] != ' ' && line[n] != '/' && n + 1 < sizeof verb) {
        verb[n] = (char)std::toupper((unsigned char)line[n]);
        n++;
    }
    verb[n] = '\0';
    const standin_verb_t *v = nullptr;
    for (const standin_verb_t &c : standin_verbs)
        if (n >= 3 && std::strncmp(c.name, verb, n) == 0)
            v = &c;
    if (v == nullptr) {
        char msg[1024];
        err_format_message(msg, sizeof msg, ZEB_STS_FATAL(ZEB_STS_IVVERB), verb);
        if (error_routine != nullptr)
            error_routine(msg);
        return ZEB_STS_FATAL(ZEB_STS_IVVERB);
    }
    standin_parse_t &p = standin_stack[standin_depth];
    std::snprintf(p.line, sizeof p.line, "%s", line);
    // The slot may still hold the items of an earlier command at this depth.
    p.count = 0;
    const char *rest = line + n;
    if (v->rest_label != nullptr) {
        while (*rest == ' ')
            rest++;
        // An empty rest stores no item, so cdu_present answers absent. Otherwise blanks and
        // slashes stay in the one value: "SPAWN ls -l /tmp" gives DCL_COMMAND "ls -l /tmp".
        if (*rest != '\0') {
            std::snprintf(p.items[0].name, sizeof p.items[0].name, "%s", v->rest_label);
            std::snprintf(p.items[0].value, sizeof p.items[0].value, "%s", rest);
            p.count = 1;
        }
    } else {
        char copy[CDU_VALUE_SIZE];
        std::snprintf(copy, sizeof copy, "%s", rest);
        char *save = nullptr;
        // Items past the sixteenth are dropped without a message.
        for (char *w = strtok_r(copy, " ", &save); w != nullptr && p.count < 16; w = strtok_r(nullptr, " ", &save)) {
            while (*w != '\0' && p.count < 16) {
                standin_item_t &it = p.items[p.count++];
                // The search starts at w + 1 to pass over the slash that opens a qualifier.
                // "setup/VERIFY" is cut into FILESPEC "setup", then the slash is put back so that
                // the next round sees "/VERIFY" and stores VERIFY with an empty value.
                char *next = std::strchr(w + 1, '/');
                if (next != nullptr)
                    *next = '\0';
                const char *word = *w == '/' ? w + 1 : w;
                const char *eq = std::strchr(word, '=');
                if (*w == '/') {
                    std::snprintf(it.name, sizeof it.name, "%.*s", eq ? (int)(eq - word) : 63, word);
                    std::snprintf(it.value, sizeof it.value, "%s", eq ? eq + 1 : "");
                } else {
                    std::snprintf(it.name, sizeof it.name, "%s", v->p1_label != nullptr ? v->p1_label : "P1");
                    std::snprintf(it.value, sizeof it.value, "%s", word);
                }
                if (next == nullptr)
                    break;
                *next = '/';
                w = next;
            }
        }
    }
    // Raised only around the call: the routine's lookups reach this slot, a nested parse takes the
    // next one, and after it returns the outer command's items are visible again.
    standin_depth++;
    zeb_status_t sts = v->routine();
    standin_depth--;
    return sts;
}

zeb_status_t cdu_present(const char *name)
{
    return standin_find(name) != nullptr ? CDU_STS_PRESENT : CDU_STS_ABSENT;
}

zeb_status_t cdu_get_value(const char *name, char *buffer)
{
    const standin_item_t *it = standin_find(name);
    // The buffer must hold CDU_VALUE_SIZE bytes; an absent name leaves it an empty string.
    std::snprintf(buffer, CDU_VALUE_SIZE, "%s", it != nullptr ? it->value : "");
    return it != nullptr ? CDU_STS_PRESENT : CDU_STS_ABSENT;
}

const char *cdu_current_command_line(void)
{
    // The pointer leads into the slot itself, so the text changes once another command is parsed
    // at that depth.
    return standin_depth > 0 ? standin_stack[standin_depth - 1].line : "no active command";
}
