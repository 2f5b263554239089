// Stand-ins of the engine's modules while they are written side by side.
// Each group is replaced by its own file; the group goes when the file
// comes.
#include "crm/crm_int.h"

#include "runtime/ddc.h"
#include "runtime/err.h"

#include <cstdio>

#include <cstring>

// Shared by the groups (stays until the last group goes).
namespace {
[[maybe_unused]] const char *const crm__empty_p[] = {""};
[[maybe_unused]] void crm__define(const char *name, int32_t dtype, uint32_t size, uint32_t align)
{
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", crm__empty_p);
}
} // namespace

