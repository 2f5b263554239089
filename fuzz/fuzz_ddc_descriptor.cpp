// libFuzzer target for the type dictionary's descriptor parser and value
// printer: message formats travel with application and peer messages, and
// dumped records are printed from bytes read from a file.  The input is
// "descriptor NUL record bytes".  Every field the walk reports must lie
// inside the laid-out record, the walk must end exactly at the laid-out
// size, and printing any bytes in the dump form must stay inside the field.
#include "runtime/ddc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct fz_walk_t {
    uintptr_t start, end;
    int full;
};

void fz_field(const char *, uint32_t kind, const char *type, uint32_t count, ddc_offset_t *off, void *user)
{
    auto *w = static_cast<fz_walk_t *>(user);
    if (*off < w->start || *off > w->end)
        std::abort();
    char small[16], big[DDC_TEXT_WORK_SIZE];
    // A value that does not fit comes back cut; either way the text must
    // end inside its buffer, which is the check.
    (void)ddc_convert_2_text_ex(type, kind, count, (const void *)*off, small, sizeof(small), w->full);
    (void)ddc_convert_2_text_ex(type, kind, count, (const void *)*off, big, sizeof(big), w->full);
    if (std::strlen(small) >= sizeof(small) || std::strlen(big) >= sizeof(big))
        std::abort();
}

void fz_register()
{
    static const char *inner[] = {"%UBx%UQy%C*s", ""};
    static const char *colour[] = {"E(red,green,blue)", ""};
    static const char *attr[] = {"%5FL(a,b,c,d,e)bits", ""};
    static const char *outer[] = {"%UBa%2O(wow_fz_inner_t)in", "%O(wow_fz_colour_t)c%O(wow_fz_attr_t)f", ""};
    if (!zeb_sts_ok(ddc_first_call()))
        std::abort();
    ddc_define_ds("wow_fz_inner_t", DDC_DTYPE(env_sbs_wow, 1), 24, 8, 0, nullptr, "", inner);
    ddc_define_ds("wow_fz_colour_t", DDC_DTYPE(env_sbs_wow, 2), 4, 4, 0, nullptr, "", colour);
    ddc_define_ds("wow_fz_attr_t", DDC_DTYPE(env_sbs_wow, 3), 4, 4, 0, nullptr, "", attr);
    ddc_define_ds("wow_fz_outer_t", DDC_DTYPE(env_sbs_wow, 4), 64, 8, 0, nullptr, "", outer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (fz_register(), true);
    (void)once;

    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    size_t dlen = nul != nullptr ? (size_t)(nul - data) : size;
    std::string descriptor(reinterpret_cast<const char *>(data), dlen);
    const uint8_t *bytes = nul != nullptr ? nul + 1 : data + size;
    size_t nbytes = (size_t)(data + size - bytes);

    uint32_t packed = 0, native = 0, align = 0;
    (void)ddc_descriptor_size(descriptor.c_str(), &packed);
    (void)ddc_enum_value(descriptor.c_str(), "b", 64);
    zeb_status_t s = ddc_descriptor_layout(descriptor.c_str(), &native, &align);

    // a walk that does nothing must agree with the layout, or refuse
    ddc_offset_t off = 0;
    zeb_status_t ws = ddc_find_fields_ext(descriptor.c_str(), &off, "*", nullptr, nullptr, 1);
    if (ws != s || (zeb_sts_ok(s) && off != native))
        std::abort();
    if (!zeb_sts_ok(s) || native > 65536)
        return 0;

    // the dump form over the given bytes, the live form over zeroes (whose
    // pointers are all null)
    for (int full = 0; full <= 1; full++) {
        // exactly the record's bytes, so that any read past it is caught
        std::vector<uint8_t> rec(native > 0 ? native : 1, 0);
        if (!full)
            for (size_t i = 0; i < native && nbytes > 0; i++)
                rec[i] = bytes[i % nbytes];
        fz_walk_t w = {(uintptr_t)rec.data(), (uintptr_t)rec.data() + native, full};
        off = (ddc_offset_t)rec.data();
        (void)ddc_find_fields_ext(descriptor.c_str(), &off, "*", fz_field, &w, 1);
        if (off != w.end)
            std::abort();
    }
    return 0;
}
