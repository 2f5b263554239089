/*
 * Maps subsystem numbers to names and back: a name's position in either table is its number, so
 * both tables must keep the order of env_sbs_t.
 */
#include "runtime/env_sbs.h"

#include <cstring>

namespace {

constexpr const char *env__sbs_lower[] = {
    "env", "ddc", "rdm", "evt", "ncf", "nio", "jnl", "cmd",
    "tio", "err", "cdu", "bld", "qrm", "rsc", "api", "crm",
    "knl", "fct", "quo", "jam", "mem", "brm", "cif", "tim",
    "utl", "ipc", "zeb", "ios", "oor", "wow", "wbi", "orr",
};
constexpr const char *env__sbs_upper[] = {
    "ENV", "DDC", "RDM", "EVT", "NCF", "NIO", "JNL", "CMD",
    "TIO", "ERR", "CDU", "BLD", "QRM", "RSC", "API", "CRM",
    "KNL", "FCT", "QUO", "JAM", "MEM", "BRM", "CIF", "TIM",
    "UTL", "IPC", "ZEB", "IOS", "OOR", "WOW", "WBI", "ORR",
};
// These checks catch a missing or extra name, but not two names in the wrong order.
static_assert(sizeof(env__sbs_lower) / sizeof(env__sbs_lower[0]) == env_nr_subsystems);
static_assert(sizeof(env__sbs_upper) / sizeof(env__sbs_upper[0]) == env_nr_subsystems);

} // namespace

const char *env_sbs_name(uint32_t sbs)
{
    // As sbs is unsigned, a negative number passed in becomes a large one and also gives "xxx".
    return sbs < env_nr_subsystems ? env__sbs_lower[sbs] : "xxx";
}

const char *env_sbs_upper_name(uint32_t sbs)
{
    return sbs < env_nr_subsystems ? env__sbs_upper[sbs] : "XXX";
}

uint32_t env_sbs_number(const char *name)
{
    if (name == nullptr)
        return env_nr_subsystems;
    // name[3] is read only after three characters match, so a shorter name is not read past its
    // end; "knl" gives 16, while "knlx" fails on its fourth character.
    for (uint32_t i = 0; i < env_nr_subsystems; i++)
        if (std::strncmp(name, env__sbs_lower[i], 3) == 0 && name[3] == '\0')
            return i;
    return env_nr_subsystems;
}
