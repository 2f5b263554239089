// The registry's INI parser on arbitrary bytes: it must never read or write
// out of bounds, and every section, name and value it hands out must keep
// within the documented limits.
#include "knl/knl_w32.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct seen_t {
    std::string section;
    std::string name;
    std::string value;
    bool have = false;
    uint32_t calls = 0;
};

int fuzz__cb(void *vctx, const char *section, const char *name, const char *value)
{
    auto *s = static_cast<seen_t *>(vctx);
    s->calls++;
    size_t sl = strlen(section);
    if (sl == 0 || sl > KNL_W32_INI_MAX_NAME)
        abort();
    if (name == nullptr) {
        if (value != nullptr)
            abort();
        return 0;
    }
    size_t nl = strlen(name);
    size_t vl = strlen(value);
    if (nl == 0 || nl > KNL_W32_INI_MAX_NAME || vl > KNL_W32_INI_MAX_VALUE)
        abort();
    // Names and values come trimmed (a quoted value may keep its blanks).
    if (name[0] == ' ' || name[nl - 1] == ' ' || section[0] == ' ' || section[sl - 1] == ' ')
        abort();
    if (!s->have) {
        s->section = section;
        s->name = name;
        s->value = value;
        s->have = true;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    seen_t seen;
    knl_w32_ini_stats_t st;
    knl_w32_ini_parse(text, size, fuzz__cb, &seen, &st);
    if (st.sections + st.entries != seen.calls)
        abort();
    if (st.sections + st.entries + st.malformed > st.lines)
        abort();
    if (seen.have) {
        // The first entry of the file is what a look-up of its name finds.
        char buf[KNL_W32_INI_MAX_VALUE + 1];
        int32_t n = knl_w32_ini_lookup(text, size, seen.section.c_str(), seen.name.c_str(), buf, sizeof buf);
        if (n != (int32_t)seen.value.size() || seen.value != buf)
            abort();
        // A buffer one byte too small gets nothing, never a cut value.
        if (!seen.value.empty()) {
            n = knl_w32_ini_lookup(text, size, seen.section.c_str(), seen.name.c_str(), buf, seen.value.size());
            if (n != -1 || buf[0] != '\0')
                abort();
        }
    }
    // Look-ups with names taken from the input itself.
    if (size > 2) {
        std::string a(text, strnlen(text, size / 2));
        std::string b(text + size / 2, strnlen(text + size / 2, size - size / 2));
        char small[8];
        knl_w32_ini_lookup(text, size, a.c_str(), b.c_str(), small, sizeof small);
    }
    return 0;
}
