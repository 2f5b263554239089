// Settings read from the process environment, and the table of every
// variable this process has looked up, which SHOW VARIABLE lists.  The
// table is kept with the C library's allocator: settings are read before
// the memory manager is up (it reads its own settings this way).
#include "runtime/env.h"
#include "runtime/env_prm.h"

#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "runtime/err.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

void env_var__default_title(const char *text, char *out, size_t size)
{
    char node[KNL_LOCK_RESOURCE_SIZE];
    knl_lock_system_name(node, sizeof node);
    char when[64];
    tim_timblk_t now;
    tim_get_current_time(&now);
    tim_timblk_to_string(&now, when, sizeof when);
    std::snprintf(out, size, "%s on node %s%s at %s", text, node, "", when);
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
    utl_str_upcase_n(wild, (var_name != nullptr && var_name[0] != '\0') ? var_name : "*", sizeof wild - 1);

    if (html)
        output(context, "<PRE>\n");
    output(context, title);
    output(context, "\n\n");
    env_var__out(output, context, " %-32s %6s %5s %11s %11s %11s %11s\n", "Name", "Type", "Count", "Default",
                 "Minimum", "Maximum", "Value");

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
        env_var__out(output, context, "%s%-32s %6s %5u %-64s\n", mark, e->var_name,
                     env_var__type_text[e->var_type == env_var_int ? env_var_int : env_var_string],
                     (unsigned)e->var_count, values);
    }
    if (html)
        output(context, "</PRE>\n");
    return ZEB_STS_OK;
}

} // extern "C"
