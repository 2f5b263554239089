// libFuzzer target for the wildcard matcher: patterns reach it from
// commands, web forms and other nodes.  The input is "pattern NUL text"
// (without a NUL: the first half is the pattern).  Every result is checked
// against a dynamic-programming matcher, and short inputs also against the
// literal depth-first automaton that the scan replaced.  The other text
// parsers of the same file get the same bytes on the side.
#include "runtime/utl.h"
#include "runtime/utl_int.h"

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

// The automaton of the old matcher: collapse stars; one star is a prefix
// and suffix check; otherwise a depth-first search over the transitions.
struct fuzz__trans_t {
    unsigned state;
    utl_wildstr_test_t test;
    char c;
    unsigned to;
    bool final_state;
};

bool fuzz__run(const std::vector<fuzz__trans_t> &t, unsigned state, const char *s)
{
    for (const fuzz__trans_t &tr : t) {
        if (tr.state != state)
            continue;
        if (tr.final_state) {
            if (*s == '\0')
                return true;
        } else if (tr.test == utl_no_char) {
            if (fuzz__run(t, tr.to, s))
                return true;
        } else if (*s != '\0' && (tr.test == utl_any_char || *s == tr.c)) {
            if (fuzz__run(t, tr.to, s + 1))
                return true;
        }
    }
    return false;
}

bool fuzz__automaton_match(const std::string &s, const std::string &pattern)
{
    if (pattern == "*")
        return true;
    std::string c;
    for (char ch : pattern)
        if (!(ch == '*' && !c.empty() && c.back() == '*'))
            c += ch;
    int stars = 0;
    bool one = false;
    for (char ch : c) {
        stars += ch == '*';
        one = one || fuzz__one(ch);
    }
    if (stars == 0 && !one)
        return s == c;
    if (stars == 1) {
        size_t star = c.find('*');
        std::string prefix = c.substr(0, star), suffix = c.substr(star + 1);
        if (s.size() < prefix.size() + suffix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (!fuzz__one(prefix[i]) && prefix[i] != s[i])
                return false;
        for (size_t i = 1; i <= suffix.size(); ++i)
            if (!fuzz__one(suffix[suffix.size() - i]) && suffix[suffix.size() - i] != s[s.size() - i])
                return false;
        return true;
    }
    std::vector<fuzz__trans_t> t;
    for (unsigned i = 1; i <= c.size(); ++i) {
        char ch = c[i - 1];
        if (fuzz__one(ch)) {
            t.push_back({i, utl_any_char, 0, i + 1, false});
        } else if (ch == '*') {
            t.push_back({i, utl_any_char, 0, i, false});
            t.push_back({i, utl_any_char, 0, i + 1, false});
            t.push_back({i, utl_no_char, 0, i + 1, false});
        } else {
            t.push_back({i, utl_specific_char, ch, i + 1, false});
        }
    }
    unsigned last = static_cast<unsigned>(c.size()) + 1;
    t.push_back({last, utl_any_char, 0, last, true});
    return fuzz__run(t, 1, s.c_str());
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
    if (text.size() <= 10 && pattern.size() <= 8 && got != fuzz__automaton_match(text, pattern))
        __builtin_trap();

    fuzz__side_parsers(data, size, pattern, text);
    return 0;
}
