// A literal reference for the wildcard matcher: the matcher the scan
// replaced.  Collapse the stars, take the one-star shortcut, else build the
// automaton and search it depth first.  Exponential on bad patterns, so
// only fed short inputs (by the unit tests and the fuzz target).
#ifndef ZEB_TESTS_COMMON_WILD_REFERENCE_H
#define ZEB_TESTS_COMMON_WILD_REFERENCE_H

#include "runtime/utl_int.h"

#include <string>
#include <vector>

// Matches a string against a pattern in which * stands for any run of characters and ? or % for
// exactly one. zeb_wild_ref_match answers the simple patterns directly and turns the others into a
// table of these rows, which zeb_wild_ref_run searches by recursion. A row leads from state to
// goes_to when its test holds, and c matters only for utl_specific_char. A row with final_state
// set marks the accepting state, and its test is not looked at.
struct zeb_wild_ref_trans_t {
    unsigned state;
    utl_wildstr_test_t test;
    char c;
    unsigned goes_to;
    bool final_state;
};

// Tries the rows of state in table order and backs up when a path fails. It ends because a row
// that consumes nothing leads to a higher state.
inline bool zeb_wild_ref_run(const std::vector<zeb_wild_ref_trans_t> &t, unsigned state, const char *s)
{
    for (const zeb_wild_ref_trans_t &tr : t) {
        if (tr.state != state)
            continue;
        if (tr.final_state) {
            // Reaching the final state counts only when the whole string has been consumed.
            if (*s == '\0')
                return true;
            continue;
        }
        switch (tr.test) {
        case utl_no_char:
            if (zeb_wild_ref_run(t, tr.goes_to, s))
                return true;
            break;
        case utl_any_char:
            if (*s != '\0' && zeb_wild_ref_run(t, tr.goes_to, s + 1))
                return true;
            break;
        case utl_specific_char:
            if (*s != '\0' && *s == tr.c && zeb_wild_ref_run(t, tr.goes_to, s + 1))
                return true;
            break;
        }
    }
    return false;
}

inline bool zeb_wild_ref_match(const std::string &s, const std::string &pattern)
{
    if (pattern == "*")
        return true;
    std::string c;
    // "a**b***" becomes "a*b*", which also lets "a**b" take the one-star path below.
    for (char ch : pattern)
        if (!(ch == '*' && !c.empty() && c.back() == '*'))
            c += ch;
    int stars = 0;
    bool one = false;
    for (char ch : c) {
        stars += ch == '*';
        one = one || ch == '?' || ch == '%';
    }
    if (stars == 0 && !one)
        return s == c;
    auto eq = [](char p, char x) { return p == '?' || p == '%' || p == x; };
    if (stars == 1) {
        size_t star = c.find('*');
        std::string prefix = c.substr(0, star), suffix = c.substr(star + 1);
        // Keeps prefix and suffix from sharing characters: "ab*ba" must not match "aba", as 3 is
        // less than 2 + 2.
        if (s.size() < prefix.size() + suffix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (!eq(prefix[i], s[i]))
                return false;
        for (size_t i = 0; i < suffix.size(); ++i)
            if (!eq(suffix[suffix.size() - 1 - i], s[s.size() - 1 - i]))
                return false;
        return true;
    }
    std::vector<zeb_wild_ref_trans_t> t;
    // State i stands before character i of the pattern, counted from 1.
    for (unsigned i = 1; i <= c.size(); ++i) {
        char ch = c[i - 1];
        if (ch == '?' || ch == '%') {
            t.push_back({i, utl_any_char, 0, i + 1, false});
        } else if (ch == '*') {
            // A star may take a character and stay, take one and move on, or move on without
            // taking any, which covers the empty run.
            t.push_back({i, utl_any_char, 0, i, false});
            t.push_back({i, utl_any_char, 0, i + 1, false});
            t.push_back({i, utl_no_char, 0, i + 1, false});
        } else {
            t.push_back({i, utl_specific_char, ch, i + 1, false});
        }
    }
    // One past the last character: "a*b*" has states 1 to 4 and accepts in 5.
    unsigned last = static_cast<unsigned>(c.size()) + 1;
    t.push_back({last, utl_any_char, 0, last, true});
    return zeb_wild_ref_run(t, 1, s.c_str());
}

#endif
