// libFuzzer target for the wildcard matcher: patterns reach it from
// commands, web forms and other nodes.  The input is "pattern NUL text"
// (without a NUL: the first half is the pattern).  Every result is checked
// against a dynamic-programming matcher, and short inputs also against the
// literal depth-first automaton that the scan replaced.  The other text
// parsers of the same file get the same bytes on the side.
#include "runtime/utl.h"
#include "runtime/utl_int.h"
#include "tests/common/wild_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool fuzz__one(char p)
{
    return p == '?' || p == '%';
}

// O(text x pattern) table: m[j] is whether the pattern so far matches the
// first j characters of the text.
bool fuzz__dp_match(const std::string &s, const std::string &p)
{
    std::vector<char> m(s.size() + 1, 0), next(s.size() + 1, 0);
    m[0] = 1;
    for (char pc : p) {
        if (pc == '*') {
            next[0] = m[0];
            for (size_t j = 1; j <= s.size(); ++j)
                next[j] = static_cast<char>(m[j] || next[j - 1]);
        } else {
            next[0] = 0;
            for (size_t j = 1; j <= s.size(); ++j)
                next[j] = static_cast<char>(m[j - 1] && (fuzz__one(pc) || pc == s[j - 1]));
        }
        m.swap(next);
    }
    return m[s.size()] != 0;
}

void fuzz__side_parsers(const uint8_t *data, size_t size, const std::string &a, const std::string &b)
{
    zeb_uns_32_t v = 0;
    (void)utl_str_to_number(a.c_str(), &v);
    if (!b.empty()) {
        char **array = nullptr;
        zeb_uns_32_t count = 0;
        utl_str_split(a.c_str(), &array, &count, b.c_str(), static_cast<int>(size & 1));
        utl_str_array_free(array);
        char *r = utl_str_replace_all(a.c_str(), b.c_str(), "<>");
        utl_free(r);
    }
    // An XA id with whatever lengths the bytes give.
    if (size >= sizeof(utl_xid_layout_t)) {
        char text[UTL_XID_TEXT_SIZE];
        utl_format_xa_xid(data, text);
        if (std::memchr(text, '\0', sizeof text) == nullptr)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const void *nul = std::memchr(data, 0, size);
    std::string pattern, text;
    if (nul != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const uint8_t *>(nul) - data);
        pattern.assign(bytes, at);
        text.assign(bytes + at + 1, size - at - 1);
        text = text.c_str(); // up to a further NUL, as a C string
    } else {
        pattern.assign(bytes, size / 2);
        text.assign(bytes + size / 2, size - size / 2);
    }

    bool got = utl_str_match_wild(text.c_str(), pattern.c_str()) != 0;
    if (text.size() <= 4096 && pattern.size() <= 256 && got != fuzz__dp_match(text, pattern))
        __builtin_trap();
    // The depth-first automaton is exponential: short inputs only.
    if (text.size() <= 10 && pattern.size() <= 8 && got != zeb_wild_ref_match(text, pattern))
        __builtin_trap();

    fuzz__side_parsers(data, size, pattern, text);
    return 0;
}
