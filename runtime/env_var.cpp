// Settings read from the process environment, and the table of every
// variable this process has looked up, which SHOW VARIABLE lists.  The
// table is kept with the C library's allocator: settings are read before
// the memory manager is up (it reads its own settings this way).
#include "runtime/env.h"
#include "runtime/env_prm.h"

#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

uint32_t env__role = env_role_application;

// "ZEB$" or "ZEB_" and the name must fit here.
constexpr size_t env_var__prefixed_size = 80;
constexpr uint32_t env_var__first_capacity = 16;

// Type words as SHOW VARIABLE prints them.
constexpr const char *env_var__type_text[] = {"string", "int"};
static_assert(sizeof env_var__type_text / sizeof env_var__type_text[0] == env_var_int + 1,
              "one text per env_var_type_t member");

std::mutex env_var__mutex;
env_var_t *env_var__table = nullptr;
uint32_t env_var__count = 0;
uint32_t env_var__capacity = 0;

// ZEB$ first, then ZEB_; the name that was looked up last is left in full.
const char *env_var__lookup(const char *name, char *full)
{
    size_t len = std::strlen(name);
    if (!((len + 4) < env_var__prefixed_size))
        knl_assert_failed("(len + 4) < sizeof(prefixed_variable)", "env_var__lookup", __FILE__, __LINE__);
    std::memcpy(full, "ZEB$", 4);
    std::memcpy(full + 4, name, len + 1);
    const char *v = std::getenv(full);
    if (v == nullptr) {
        full[3] = '_';
        v = std::getenv(full);
    }
    return v;
}

uint32_t env_var__now(void)
{
    int64_t t = tim_get_cached_time();
    if (t < 0) {
        tim_timblk_t now;
        t = tim_get_current_time(&now);
    }
    return (uint32_t)t;
}

// The entry of a name, added at the end when new; NULL when the table
// cannot grow (the look-up is then just not recorded).
env_var_t *env_var__entry(const char *name)
{
    for (uint32_t i = 0; i < env_var__count; i++)
        if (std::strcmp(env_var__table[i].var_name, name) == 0)
            return &env_var__table[i];
    if (env_var__count == env_var__capacity) {
        uint32_t cap = env_var__capacity == 0 ? env_var__first_capacity : env_var__capacity * 2;
        void *p = std::realloc(env_var__table, cap * sizeof(env_var_t));
        if (p == nullptr)
            return nullptr;
        env_var__table = static_cast<env_var_t *>(p);
        env_var__capacity = cap;
    }
    char *copy = strdup(name);
    if (copy == nullptr)
        return nullptr;
    env_var_t *e = &env_var__table[env_var__count++];
    *e = env_var_t{};
    e->var_name = copy;
    return e;
}

void env_var__record_int(const char *name, int32_t value, int32_t dflt, int32_t minimum, int32_t maximum)
{
    std::lock_guard<std::mutex> guard(env_var__mutex);
    env_var_t *e = env_var__entry(name);
    if (e == nullptr)
        return;
    e->var_type = env_var_int;
    e->var_ivalue = value;
    e->var_default = dflt;
    e->var_min = minimum;
    e->var_max = maximum;
    e->var_time = env_var__now();
    e->var_count++;
}

void env_var__record_string(const char *name, const char *value)
{
    std::lock_guard<std::mutex> guard(env_var__mutex);
    env_var_t *e = env_var__entry(name);
    if (e == nullptr)
        return;
    e->var_type = env_var_string;
    // The copy follows the environment, so that SHOW tells what is in use.
    if (e->var_cvalue == nullptr || value == nullptr || std::strcmp(e->var_cvalue, value) != 0) {
        std::free(e->var_cvalue);
        e->var_cvalue = value != nullptr ? strdup(value) : nullptr;
    }
    e->var_time = env_var__now();
    e->var_count++;
}

void env_var__out(env_output_fn_t output, void *context, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void env_var__out(env_output_fn_t output, void *context, const char *fmt, ...)
{
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    output(context, line);
}

// The header line of SHOW VARIABLE and one line per recorded variable whose
// name matches wild; the node counter page lists them the same way.  The
// lines are made under the table's lock and written after it is let go:
// the output routine may itself look up a setting (a command server's
// response does), which records it here and takes the same lock.
void env_var__write_table(env_output_fn_t output, void *context, const char *wild)
{
    env_var__out(output, context, " %-32s %6s %5s %11s %11s %11s %11s\n", "Name", "Type", "Count", "Default",
                 "Minimum", "Maximum", "Value");

    std::string lines;
    {
        std::lock_guard<std::mutex> guard(env_var__mutex);
        for (uint32_t i = 0; i < env_var__count; i++) {
            const env_var_t *e = &env_var__table[i];
            if (!utl_str_match_wild(e->var_name, wild))
                continue;
            char values[1024];
            const char *mark;
            if (e->var_type == env_var_int) {
                std::snprintf(values, sizeof values, "%11d %11d %11d %11d", (int)e->var_default, (int)e->var_min,
                              (int)e->var_max, (int)e->var_ivalue);
                mark = e->var_ivalue == e->var_default ? " " : "*";
            } else {
                std::snprintf(values, sizeof values, "%11s %11s %11s %11s", "", "", "",
                              e->var_cvalue != nullptr ? e->var_cvalue : "<not defined>");
                mark = e->var_cvalue == nullptr ? " " : "*";
            }
            char line[1200];
            std::snprintf(line, sizeof line, "%s%-32s %6s %5u %-64s\n", mark, e->var_name,
                          env_var__type_text[e->var_type == env_var_int ? env_var_int : env_var_string],
                          (unsigned)e->var_count, values);
            lines += line;
            lines += '\0'; // one output call per line, as before
        }
    }
    for (size_t at = 0; at < lines.size(); at += std::strlen(lines.c_str() + at) + 1)
        output(context, lines.c_str() + at);
}

void env_var__default_title(const char *text, char *out, size_t size)
{
    char node[KNL_LOCK_RESOURCE_SIZE];
    knl_lock_system_name(node, sizeof node);
    char when[64];
    tim_timblk_t now;
    tim_get_current_time(&now);
    tim_timblk_to_string(now, when, sizeof when);
    std::snprintf(out, size, "%s on node %s%s at %s", text, node, "", when);
}

} // namespace

// ---- the node counter page of a process dump ----
namespace {

// Field names are right-aligned in a column of this width, as in the rest
// of a dump report.
constexpr int env_var__dump_width = 35;
// Longest value text of one field.
constexpr size_t env_var__dump_value_size = 1024;

constexpr const char *env_var__dump_notes =
    "\nEnvironment Variables\n----------------------\n"
    "This process has tested for the presence of the environment variables listed below.\n"
    "In addition to the name displayed, a prefix of either 'ZEB_' or 'ZEB$' is present.\n"
    "Variable usage can be classified to one of two types: values that can be converted \n"
    "to an integer, and values that are strings.\n\n"
    "'*' denotes either an integer variable whose value is *not* the default, or a string \n"
    "variable that was tested and found to be defined and therefore likely to be responsible \n"
    "for optional behaviour.\n\n";

constexpr const char *env_var__dump_columns =
    "Columns are:\n\tName of the variable without prefix (see above).\n\tType of variable.\n"
    "\tCount of accesses to the variable. CAUTION - counts greater than 1 may indicate a performance problem.\n"
    "\tValue, which may be undefined for a string variable, or a default for an integer variable\n"
    "For integer variables, the following additional columns are displayed:\n"
    "\tDefault value, applied by the software if the variable is not defined.\n"
    "\tMinimum and maximum values allowed for the variable.\n\n";

// Output routine of the page: one text to the sink.  An HTML sink gets it
// escaped: node names and failure reasons in the counters come from other
// nodes, variable values from the environment.
void env_var__sink_out(void *context, const char *text)
{
    auto *sink = static_cast<cifshow_dump_sink_t *>(context);
    if (sink->format != 2) {
        sink->write(sink, text);
        return;
    }
    char buf[512];
    size_t n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        const char *rep;
        switch (*p) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        default: rep = nullptr; break;
        }
        size_t len = rep != nullptr ? std::strlen(rep) : 1;
        if (n + len >= sizeof buf) {
            buf[n] = '\0';
            sink->write(sink, buf);
            n = 0;
        }
        if (rep != nullptr)
            std::memcpy(buf + n, rep, len);
        else
            buf[n] = *p;
        n += len;
    }
    buf[n] = '\0';
    if (n > 0)
        sink->write(sink, buf);
}

// One field of the counters.  A dump lists what has happened: numbers at
// zero and empty string pointers are left out.  The record holds no nested
// records, so every field is one value.
void env_var__dump_field(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                         ddc_offset_t *offset, void *user)
{
    char value[env_var__dump_value_size];
    if (kind == DDC_DTYPE_UL && count == 1 && env_node_counter_is_text_field(name)) {
        // a text reference: the text, or nothing at all for none
        uint32_t ref;
        std::memcpy(&ref, reinterpret_cast<const void *>(*offset), sizeof ref);
        const char *text = env_node_counter_text(ref);
        if (text != nullptr && text[0] != '\0')
            env_var__out(env_var__sink_out, user, "%*s : %s\n", env_var__dump_width, name, text);
        return;
    }
    // A value too long for the line comes back cut and marked as such.
    (void)ddc_convert_2_text(type_text, kind, count, reinterpret_cast<const void *>(*offset), value, sizeof value);
    bool number = kind <= DDC_DTYPE_SW || kind == DDC_DTYPE_SQ || kind == DDC_DTYPE_UQ;
    if ((number && std::strcmp(value, "0") == 0) || (kind == DDC_DTYPE_CSTR && value[0] == '\0'))
        return;
    env_var__out(env_var__sink_out, user, "%*s : %s\n", env_var__dump_width, name, value);
}

} // namespace

// Declared in runtime/env.h (C++ linkage).

uint32_t env_get_process_role(void)
{
    return env__role;
}

void env_set_process_role(uint32_t role)
{
    env__role = role;
}

int32_t env_atoi_getenv(const char *name, int32_t dflt, int32_t minimum, int32_t maximum)
{
    if (!(dflt >= minimum && dflt <= maximum))
        knl_assert_failed("default_value >= minimum && default_value <= maximum", "env_atoi_getenv", __FILE__,
                          __LINE__);
    char full[env_var__prefixed_size];
    const char *v = env_var__lookup(name, full);
    int32_t value = dflt;
    if (v != nullptr && *v != '\0') {
        // As "%d" reads it: blanks, a sign, digits; what follows is ignored.
        char *end = nullptr;
        errno = 0;
        long long n = std::strtoll(v, &end, 10);
        if (end == v) {
            ERR_LOG(ZEB_STS_BADENVVARIABLE, full, v);
        } else if (n < minimum) {
            ERR_LOG(ZEB_STS_TOOSMALL, full, (int)minimum);
        } else if (n > maximum) {
            ERR_LOG(ZEB_STS_TOOBIG, full, (int)maximum);
        } else {
            value = (int32_t)n;
        }
    }
    env_var__record_int(name, value, dflt, minimum, maximum);
    return value;
}

const char *env_getenv_val(const char *name)
{
    char full[env_var__prefixed_size];
    const char *v = env_var__lookup(name, full);
    env_var__record_string(name, v);
    return v;
}

int env_getenv_exists(const char *name)
{
    return env_getenv_val(name) != nullptr;
}

extern "C" {

uint32_t env_var_count(void)
{
    std::lock_guard<std::mutex> guard(env_var__mutex);
    return env_var__count;
}

const env_var_t *env_var_entry(uint32_t index)
{
    std::lock_guard<std::mutex> guard(env_var__mutex);
    return index < env_var__count ? &env_var__table[index] : nullptr;
}

zeb_status_t env_show_variable(const char *var_name, zeb_bool_t html, env_output_fn_t output, void *context,
                               env_title_fn_t title_fn)
{
    if (output == nullptr)
        return ZEB_STS_INVARGPTR;
    const char *kind = "";
    switch (env_get_process_role()) {
    case env_role_cli: kind = "Client"; break;
    case env_role_comserv: kind = "Command Server"; break;
    case env_role_acp: kind = "ACP"; break;
    default: break;
    }
    char text[64], title[512];
    std::snprintf(text, sizeof text, "\n%s Variables", kind);
    (title_fn != nullptr ? title_fn : env_var__default_title)(text, title, sizeof title);

    char wild[env_var__prefixed_size];
    (void)utl_str_upcase_n(wild, // cannot fail
                            (var_name != nullptr && var_name[0] != '\0') ? var_name : "*", sizeof wild - 1);

    if (html)
        output(context, "<PRE>\n");
    output(context, title);
    output(context, "\n\n");
    env_var__write_table(output, context, wild);
    if (html)
        output(context, "</PRE>\n");
    return ZEB_STS_OK;
}

void env_show_node_counters(void *, cifshow_dump_sink_t *sink)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    const bool html = sink->format == 2;
    if (html)
        sink->write(sink, "<PRE>\n");
    env_node_counters_t *counters = env_get_node_counters();
    env_var__out(env_var__sink_out, sink, "ENV Node Counters at %p\n\n", static_cast<void *>(counters));
    ddc_offset_t at = reinterpret_cast<ddc_offset_t>(counters);
    if (!zeb_sts_ok(ddc_for_each_field(env_dt_node_counters, &at, "*", env_var__dump_field, sink)))
        env_var__out(env_var__sink_out, sink, "Cannot dump ddc type %d\n", (int)env_dt_node_counters);
    env_var__sink_out(sink, env_var__dump_notes);
    env_var__sink_out(sink, env_var__dump_columns);
    env_var__write_table(env_var__sink_out, sink, "*");
    env_var__sink_out(sink, "\nEnd of environment variables section.\n\n");
    if (html)
        sink->write(sink, "</PRE>\n");
}

} // extern "C"
