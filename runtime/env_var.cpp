// Settings read from the process environment.  The table of tested
// variables and SHOW VARIABLE come with the node parameter store.
#include "runtime/env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t env__role = env_role_application;

const char *env__lookup(const char *name, char *full, size_t fullsize)
{
    // ZEB$ first, then ZEB_; the name that was found is left in full.
    std::snprintf(full, fullsize, "ZEB$%s", name);
    const char *v = std::getenv(full);
    if (v == nullptr) {
        std::snprintf(full, fullsize, "ZEB_%s", name);
        v = std::getenv(full);
    }
    return v;
}

} // namespace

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
    char full[80];
    const char *v = env__lookup(name, full, sizeof full);
    if (v == nullptr || *v == '\0')
        return dflt;
    char *end = nullptr;
    long val = std::strtol(v, &end, 10);
    if (end == v) {
        std::fprintf(stderr, "%%ZEB-E-BADENVVARIABLE, environment variable %s has bad value %s\n", full, v);
        return dflt;
    }
    if (val < minimum) {
        std::fprintf(stderr, "%%ZEB-E-TOOSMALL, %s may not be less than %d\n", full, (int)minimum);
        return dflt;
    }
    if (val > maximum) {
        std::fprintf(stderr, "%%ZEB-E-TOOBIG, %s may not be greater than %d\n", full, (int)maximum);
        return dflt;
    }
    return (int32_t)val;
}

const char *env_getenv_val(const char *name)
{
    char full[80];
    return env__lookup(name, full, sizeof full);
}

int env_getenv_exists(const char *name)
{
    return env_getenv_val(name) != nullptr;
}
