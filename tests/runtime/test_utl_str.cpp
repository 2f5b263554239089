// String utilities of subsystem utl: wildcard matching, trimming, copies,
// conversions, splitting, replacing, joining and growable strings.
#include <gtest/gtest.h>

#include "runtime/utl.h"
#include "runtime/utl_int.h"
#include "../common/wild_reference.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- wildcard matching ----

struct wild_row_t {
    // The pattern comes first here, but both matchers take the text first. The expected value is
    // the exact return value, 1 or 0.
    const char *pattern;
    const char *text;
    int expected;
};

// A star stands for any run of characters, including none; ? and % each stand for exactly one. In
// "*an?" against "banana" the first "an" leaves "ana" for the single ?, so the match needs the
// later one: "ban", "an", "a".
constexpr wild_row_t wild_rows[] = {
    // "*" alone and runs of stars
    {"*", "", 1},
    {"*", "anything at all", 1},
    {"***", "", 1},
    {"****", "xyz", 1},
    {"**x", "abx", 1},
    {"**x", "abxy", 0},
    {"*x", "x", 1},
    // no wildcards: exact equality, case counts
    {"abc", "abc", 1},
    {"abc", "ABC", 0},
    {"abc", "abcd", 0},
    {"", "", 1},
    {"", "a", 0},
    // one star with prefix and suffix
    {"a*b", "ab", 1},
    {"a*b", "a", 0},
    {"a*b", "b", 0},
    {"a*b", "aXXXb", 1},
    {"a*b", "aXXXbc", 0},
    {"ab*ba", "aba", 0}, // prefix and suffix may not share characters
    {"ab*ba", "abba", 1},
    {"?*", "", 0},
    {"*?", "a", 1},
    {"a?*", "a", 0},
    {"*%c", "abc", 1},
    // single-character wildcards
    {"a%c", "abc", 1},
    {"a?c", "abc", 1},
    {"a?c", "ac", 0},
    {"a?", "a", 0},
    {"???", "abc", 1},
    {"???", "abcd", 0},
    {"%%", "ab", 1},
    {"?", "", 0},
    // several stars
    {"a*b*c", "aXbYc", 1},
    {"a*b*c", "abc", 1},
    {"a*b*c", "acb", 0},
    {"*a*", "banana", 1},
    {"*a*a*a*", "banana", 1},
    {"*a*a*a*a*", "banana", 0},
    {"*ana", "banana", 1},
    {"*an?", "banana", 1},
    {"b*n*", "banana", 1},
    {"*x*y*", "yx", 0},
    {"*.LOG", "ZEB_ERROR.LOG", 1},
    {"*.LOG", "ZEB_ERROR.LOG.1", 0},
    {"ZEB*LINK?", "ZEB_TR_LINK1", 1},
    // characters above 127 are ordinary characters
    {"\xc3*\xa9", "\xc3\xa9", 1},
    {"?\xa9", "\xc3\xa9", 1},
    // the wildcard characters in the text are ordinary too
    {"a?b", "a*b", 1},
    {"a*", "a%", 1},
    {"%", "?", 1},
};

// Each row is checked against the reference matcher as well, so a wrong table entry is not
// mistaken for a fault of the scan.
TEST(UtlWild, Table)
{
    for (const wild_row_t &r : wild_rows) {
        EXPECT_EQ(utl_str_match_wild(r.text, r.pattern), r.expected)
            << "pattern '" << r.pattern << "' text '" << r.text << "'";
        EXPECT_EQ(zeb_wild_ref_match(r.text, r.pattern), r.expected != 0)
            << "reference disagrees: pattern '" << r.pattern << "' text '" << r.text << "'";
    }
}

// Null is not treated as an empty text: "*" matches "" but not a null pointer.
TEST(UtlWild, NullArgumentsDoNotMatch)
{
    EXPECT_EQ(utl_str_match_wild(nullptr, "*"), 0);
    EXPECT_EQ(utl_str_match_wild("a", nullptr), 0);
}

// Every pattern of up to five characters over {a, b, *, ?, %} against every
// text of up to six characters over {a, b}: the scan must agree with the
// literal automaton everywhere.
TEST(UtlWild, AgreesWithReferenceExhaustively)
{
    // That is 1 + 5 + 25 + 125 + 625 + 3125 = 3906 patterns and 127 texts, close to half a million
    // pairs.
    const char pat_chars[] = {'a', 'b', '*', '?', '%'};
    std::vector<std::string> patterns{""};
    // Each round extends only the strings of the previous length, which lie between begin and end.
    // The end is taken before the loop because push_back makes the vector longer while it is being
    // read.
    for (size_t begin = 0, len = 1; len <= 5; ++len) {
        size_t end = patterns.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : pat_chars)
                patterns.push_back(patterns[i] + c);
        begin = end;
    }
    std::vector<std::string> texts{""};
    for (size_t begin = 0, len = 1; len <= 6; ++len) {
        size_t end = texts.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : {'a', 'b'})
                texts.push_back(texts[i] + c);
        begin = end;
    }
    // Counts every disagreement, but only the first ten are printed, so a broken matcher does not
    // flood the output.
    int failures = 0;
    for (const std::string &p : patterns)
        for (const std::string &t : texts)
            if ((utl_str_match_wild(t.c_str(), p.c_str()) != 0) != zeb_wild_ref_match(t, p) && ++failures <= 10)
                ADD_FAILURE() << "pattern '" << p << "' text '" << t << "'";
    EXPECT_EQ(failures, 0);
}

// Patterns that make a backtracking matcher exponential must finish at
// once on long texts.
TEST(UtlWild, AdversarialPatternsAreFast)
{
    const std::string a100k(100000, 'a');
    // The only b is the last character, so a pattern ending in b succeeds only at the very end of
    // the text.
    const std::string ab100k = std::string(99999, 'a') + "b";
    // Every b is followed by an a or by the end, so "abb" never occurs and a pattern ending in it
    // must fail after the whole text has been considered.
    std::string many_ab;
    for (int i = 0; i < 50000; ++i)
        many_ab += "ab";
    // The rows with forty a's test long literal pieces: a search that retries at every position
    // compares about 40 characters at each of 100000 starts, some four million steps, which still
    // fits the time limit.
    struct row_t {
        std::string pattern;
        const std::string *text;
        int expected;
    } rows[] = {
        {"*a*a*a*a*a*a*b", &a100k, 0},
        {"*a*a*a*a*a*a*b", &ab100k, 1},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", &a100k, 0},
        {"a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", &a100k, 1},
        {"*??????????????????????????????b", &a100k, 0},
        {"*" + std::string(40, 'a') + "b", &a100k, 0},
        {"*" + std::string(40, 'a') + "b", &ab100k, 1},
        {"*ab*ab*ab*ab*ab*ab*abb", &many_ab, 0},
        {"*ab*ab*ab*ab*ab*ab*ab", &many_ab, 1},
    };
    // The steady clock never runs backwards, so a change of the system time cannot distort the
    // measurement.
    auto start = std::chrono::steady_clock::now();
    for (const row_t &r : rows)
        EXPECT_EQ(utl_str_match_wild(r.text->c_str(), r.pattern.c_str()), r.expected) << r.pattern;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A linear scan takes milliseconds (tens of them under the sanitizers);
    // an exponential one would not end.
    EXPECT_LT(secs, 5.0);
}

// ---- trimming and padding ----

TEST(UtlStr, Trim)
{
    // Blank means the codes 1 to 32, so \x1f is trimmed where it stands at an end, while \x7f is
    // kept. In the fifth row \x7f is last and so shields the \x1f before it from trimming on the
    // right.
    struct row_t {
        const char *in, *left, *right, *both;
    } rows[] = {
        {"  ab c  ", "ab c  ", "  ab c", "ab c"},
        {"abc", "abc", "abc", "abc"},
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"\t\r\n\x01 x \x1f\x7f", "x \x1f\x7f", "\t\r\n\x01 x \x1f\x7f", "x \x1f\x7f"},
        {"\x1f\x20\x01", "", "", ""}, // control characters count as blanks
        {"\xe9 ", "\xe9 ", "\xe9", "\xe9"}, // a character above 127 is not blank
    };
    for (const row_t &r : rows) {
        char out[64];
        EXPECT_STREQ(utl_TrimLeft(out, r.in), r.left);
        EXPECT_STREQ(utl_TrimRight(out, r.in), r.right);
        EXPECT_STREQ(utl_Trim(out, r.in), r.both);
        // in place
        char buf[64];
        // The buffer is filled again before each in-place call because the call before it has
        // already changed the contents.
        std::strcpy(buf, r.in);
        EXPECT_STREQ(utl_Trim(buf, buf), r.both);
        std::strcpy(buf, r.in);
        EXPECT_STREQ(utl_TrimLeft(buf, buf), r.left);
        std::strcpy(buf, r.in);
        EXPECT_STREQ(utl_TrimRight(buf, buf), r.right);
    }
}

TEST(UtlStr, Pad)
{
    // The number n is the total width, not the count of fill characters: "ab" at width 5 gets
    // three dots. Text already that long is kept whole and never cut.
    struct row_t {
        const char *in;
        char fill;
        zeb_uns_32_t n;
        const char *out;
    } rows[] = {
        {"ab", '.', 5, "ab..."}, {"abcde", '.', 5, "abcde"}, {"abcdefg", '.', 5, "abcdefg"},
        {"", '-', 3, "---"},     {"ab", '.', 0, "ab"},
    };
    for (const row_t &r : rows) {
        char out[16];
        EXPECT_STREQ(utl_str_pad(out, r.in, r.fill, r.n), r.out);
        // Source and destination are the same buffer here, so padding must work in place too.
        std::strcpy(out, r.in);
        EXPECT_STREQ(utl_str_pad(out, out, r.fill, r.n), r.out);
    }
}

// ---- copies and conversions ----

TEST(UtlStr, Copies)
{
    // Each copy belongs to the caller and is released with utl_free before p is used again.
    char *p = utl_strdup("Hello, World");
    EXPECT_STREQ(p, "Hello, World");
    utl_free(p);
    // Only the ASCII letters change case; the character \xe9 passes through as it is.
    p = utl_strdup_upper("Hello, World \xe9");
    EXPECT_STREQ(p, "HELLO, WORLD \xe9");
    utl_free(p);
    p = utl_strdup_lower("Hello, World");
    EXPECT_STREQ(p, "hello, world");
    utl_free(p);
    // The copy stops before the first separator and leaves it out. Without a separator the whole
    // text is copied, and a leading one gives an empty string rather than null.
    p = utl_strdup_until("fac:part", ':');
    EXPECT_STREQ(p, "fac");
    utl_free(p);
    p = utl_strdup_until("nocolon", ':');
    EXPECT_STREQ(p, "nocolon");
    utl_free(p);
    p = utl_strdup_until(":lead", ':');
    EXPECT_STREQ(p, "");
    utl_free(p);
    // A null source gives a null copy, and utl_free accepts null, so callers can release the
    // result without a check.
    EXPECT_EQ(utl_strdup(nullptr), nullptr);
    utl_free(nullptr);
}

TEST(UtlStr, UpcaseN)
{
    char out[8];
    // Filling the buffer with X makes a missing terminator visible, since the string would run on
    // into the X characters.
    std::memset(out, 'X', sizeof out);
    // The limit counts characters without the terminator: a limit of 4 writes "ABCD" and a zero
    // byte, so the buffer needs limit + 1 bytes. Cutting the text is reported through the status.
    EXPECT_EQ((uint32_t)utl_str_upcase_n(out, "abcdefgh", 4), 0x00010038u);
    EXPECT_STREQ(out, "ABCD");
    EXPECT_EQ(utl_str_upcase_n(out, "ab", 4), UTL_STS_NORMAL);
    EXPECT_STREQ(out, "AB");
    // A limit of 0 still writes the terminator, and here the status is normal although nothing of
    // "abc" was copied.
    EXPECT_EQ(utl_str_upcase_n(out, "abc", 0), UTL_STS_NORMAL);
    EXPECT_STREQ(out, "");
}

TEST(UtlStr, EqualAndFindNocase)
{
    EXPECT_EQ(utl_str_equal_nocase("FacOne", "FACONE"), 1);
    EXPECT_EQ(utl_str_equal_nocase("FacOne", "FACONEX"), 0);
    EXPECT_EQ(utl_str_equal_nocase("", ""), 1);
    EXPECT_EQ(utl_str_equal_nocase(nullptr, "a"), 0);
    EXPECT_EQ(utl_str_equal_nocase("a", nullptr), 0);
    // Two null pointers do not count as equal either, unlike two empty strings.
    EXPECT_EQ(utl_str_equal_nocase(nullptr, nullptr), 0);

    const char *s = "Show Link LINK_ONE";
    // Offsets count from the start of s, and the first occurrence wins: "link" is found at 5, in
    // "Link", and not at 10. An empty pattern matches at offset 0.
    struct row_t {
        const char *pattern;
        long offset; // -1: not found
    } rows[] = {
        {"link", 5}, {"LINK_", 10}, {"", 0}, {"one", 15}, {"onex", -1}, {"x", -1}, {"show link link_one", 0},
    };
    for (const row_t &r : rows) {
        const char *hit = utl_str_find_nocase(s, r.pattern);
        if (r.offset < 0)
            EXPECT_EQ(hit, nullptr) << r.pattern;
        else
            EXPECT_EQ(hit, s + r.offset) << r.pattern;
    }
    // Kept in a variable so that the result can be compared with the very same address; two
    // separate "" literals need not share one.
    const char *empty = "";
    EXPECT_EQ(utl_str_find_nocase(empty, ""), empty);
    EXPECT_EQ(utl_str_find_nocase(empty, "a"), nullptr);
}

TEST(UtlStr, Strncpy)
{
    char out[8];
    std::memset(out, 'X', sizeof out);
    // Here the size includes the terminator, unlike the limit of utl_str_upcase_n: 8 bytes hold
    // seven characters and the zero byte.
    EXPECT_STREQ(utl_strncpy(out, "abcdefghijk", sizeof out), "abcdefg");
    EXPECT_STREQ(utl_strncpy(out, "ab", sizeof out), "ab");
    out[0] = 'Q';
    utl_strncpy(out, "zz", 0); // no room at all: untouched
    EXPECT_EQ(out[0], 'Q');
}

TEST(UtlStr, NumToStr)
{
    // Kinds 1, 2 and 3 print the value as unsigned; the other kinds listed here print the same 32
    // bits as signed, so 4294967295 becomes -1.
    struct row_t {
        zeb_uns_32_t value;
        int kind;
        const char *text;
    } rows[] = {
        {4294967295u, 1, "4294967295"}, {4294967295u, 2, "4294967295"}, {4294967295u, 3, "4294967295"},
        {4294967295u, 0, "-1"},         {4294967295u, 7, "-1"},         {42, 1, "42"},
        {0, 9, "0"},                    {2147483648u, 4, "-2147483648"},
    };
    for (const row_t &r : rows) {
        char *t = utl_num_to_str(&r.value, r.kind);
        EXPECT_STREQ(t, r.text);
        utl_free(t);
    }
}

TEST(UtlStr, StrToNumber)
{
    // The result is 1 only if the whole text was used and the number fits. The value is stored on
    // failure too: "12ab" gives 12, "0X1F" stops after the 0, and a number that is too big gives
    // 4294967295.
    struct row_t {
        const char *text;
        int result;
        zeb_uns_32_t value;
    } rows[] = {
        {"0x1F", 1, 31},
        {"0x", 0, 0},  // two characters only: base 10, "x" follows
        {"12ab", 0, 12},
        {"", 0, 0},
        {"0", 1, 0},
        {"4294967295", 1, 4294967295u},
        {"0xFFFFFFFF", 1, 4294967295u},
        {"4294967296", 0, 4294967295u},           // beyond 32 bits
        {"0x100000000", 0, 4294967295u},
        {"99999999999999999999999", 0, 4294967295u}, // beyond even 64 bits
        {"0X1F", 0, 0},                           // upper-case X is not a prefix
        {"0x1G", 0, 1},
        {"010", 1, 10},                           // no octal
        {"-1", 1, 4294967295u},                   // the C runtime's negation
        {"-4294967296", 0, 4294967295u},
        {" 12", 1, 12},
        {"12 ", 0, 12},
        {"abc", 0, 0},
        {"-", 0, 0},
    };
    for (const row_t &r : rows) {
        // The start value occurs in no row, so a call that leaves v unwritten is noticed.
        zeb_uns_32_t v = 12345;
        EXPECT_EQ(utl_str_to_number(r.text, &v), r.result) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
}

// ---- arrays, splitting, replacing, joining ----

std::vector<std::string> split(const char *s, const char *sep, int drop)
{
    char **array = nullptr;
    // Neither start value is a valid result, so the split has to set both the array and the count.
    zeb_uns_32_t count = 99;
    char **ret = utl_str_split(s, &array, &count, sep, drop);
    EXPECT_EQ(ret, array);
    std::vector<std::string> out;
    for (zeb_uns_32_t i = 0; i < count; ++i)
        out.push_back(array[i]);
    // The array has one entry more than the count, and that last entry is null. The pieces were
    // copied into out above, so the array can be freed next.
    EXPECT_EQ(array[count], nullptr);
    utl_str_array_free(array);
    return out;
}

TEST(UtlStr, Split)
{
    using v = std::vector<std::string>;
    // With drop set, one empty piece at the end is removed, but empty pieces at the start or in
    // the middle stay. A lone "," gives two empty pieces and keeps one; an empty text still gives
    // one piece. Separators are taken from left to right, so "aaa" at "aa" gives "" and "a".
    struct row_t {
        const char *s, *sep;
        int drop;
        v expected;
    } rows[] = {
        {"a,b,", ",", 0, v{"a", "b", ""}},
        {"a,b,", ",", 1, v{"a", "b"}},
        {",a", ",", 0, v{"", "a"}},
        {",a", ",", 1, v{"", "a"}},
        {"", ",", 0, v{""}},
        {"", ",", 1, v{""}},
        {",", ",", 0, v{"", ""}},
        {",", ",", 1, v{""}},
        {"a,,b", ",", 1, v{"a", "", "b"}},
        {"abc", ",", 0, v{"abc"}},
        {"n1\\|n2\\|", "\\|", 1, v{"n1", "n2"}},
        {"x\\/\\/y", "\\/", 0, v{"x", "", "y"}},
        {"aaa", "aa", 0, v{"", "a"}},
        {"a,b", "", 0, v{"a,b"}}, // an empty separator does not split
    };
    for (const row_t &r : rows)
        EXPECT_EQ(split(r.s, r.sep, r.drop), r.expected) << "'" << r.s << "' at '" << r.sep << "'";
}

// One long piece among many separators: every element is as long as its
// own piece, not as the longest one.
TEST(UtlStr, SplitManyEmptyPiecesAndOneLongPiece)
{
    // The 200000 separators make 200001 pieces, the last one 200000 characters long. Sizing every
    // piece like the longest would take about 40 GB.
    std::string s(200000, ',');
    s += std::string(200000, 'x');
    char **array = nullptr;
    zeb_uns_32_t count = 0;
    utl_str_split(s.c_str(), &array, &count, ",", 0);
    // An assertion that ends the test, because the index 200000 used below is valid only with this
    // count.
    ASSERT_EQ(count, 200001u);
    EXPECT_STREQ(array[0], "");
    EXPECT_EQ(std::strlen(array[200000]), 200000u);
    utl_str_array_free(array);
}

TEST(UtlStr, ArrayAlloc)
{
    // The length excludes the terminator: each of the three strings has room for 10 characters and
    // a zero byte, which is why index 10 may be written.
    char **a = utl_str_array_alloc(3, 10);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(a[i], nullptr);
        std::memset(a[i], 'x', 10);
        a[i][10] = '\0';
    }
    EXPECT_EQ(a[3], nullptr);
    utl_str_array_free(a);
    // Even an array of no strings is allocated and holds the closing null, so it must be freed as
    // well.
    a = utl_str_array_alloc(0, 5);
    EXPECT_EQ(a[0], nullptr);
    utl_str_array_free(a);
    utl_str_array_free(nullptr);
}

TEST(UtlStr, ReplaceAll)
{
    // The search goes on behind each match, so "aaa" has one "aa" replaced and its last a kept,
    // giving "ba". The result is a string of its own even when nothing matched, and the caller
    // frees it.
    struct row_t {
        const char *s, *pattern, *replacement, *out;
    } rows[] = {
        {"a<b>c", "<", "&lt;", "a&lt;b>c"},
        {"<<>>", "<", "&lt;", "&lt;&lt;>>"},
        {"aaaa", "aa", "b", "bb"},        // left to right, not overlapping
        {"aaa", "aa", "b", "ba"},
        {"abcabc", "abc", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
        {"abc", "", "X", "abc"},          // an empty pattern gives a copy
        {"one two", " ", "\\/", "one\\/two"},
    };
    for (const row_t &r : rows) {
        char *t = utl_str_replace_all(r.s, r.pattern, r.replacement);
        EXPECT_STREQ(t, r.out);
        utl_free(t);
    }
}

TEST(UtlStr, Concat)
{
    // The first argument is the number of strings that follow and must agree with them, since a
    // variadic function cannot count its arguments. A count of 0 gives an empty string that still
    // has to be freed.
    char *t = utl_str_concat(3, "abc", "", "de");
    EXPECT_STREQ(t, "abcde");
    utl_free(t);
    t = utl_str_concat(0);
    EXPECT_STREQ(t, "");
    utl_free(t);
    t = utl_str_concat(1, "only");
    EXPECT_STREQ(t, "only");
    utl_free(t);
}

// ---- growable strings ----

TEST(UtlStr, GrowableAppend)
{
    utl_vect_t *v = utl_str_new();
    EXPECT_EQ(utl_str_length(v), 0u);
    // The capacity includes the terminator, so a new string takes 99 characters before it has to
    // grow.
    EXPECT_EQ(v->array_len, 100u);
    EXPECT_STREQ(utl_str_text(v), "");

    std::string t99(99, 'a');
    // Appending returns the new total length, not the number of characters added; the empty append
    // below therefore returns 99 again.
    EXPECT_EQ(utl_append_str(v, t99.c_str()), 99u);
    EXPECT_EQ(v->array_len, 100u); // in place
    EXPECT_EQ(utl_append_str(v, ""), 99u);
    // One more character needs 101 bytes with the terminator, which no longer fits in 100.
    EXPECT_EQ(utl_append_str(v, "b"), 100u);
    EXPECT_EQ(v->array_len, 201u); // 100 + 1 + 100
    EXPECT_EQ(std::string(utl_str_text(v)), t99 + "b");
    utl_str_free(v);

    v = utl_str_new();
    std::string t100(100, 'c');
    EXPECT_EQ(utl_append_str(v, t100.c_str()), 100u);
    EXPECT_EQ(v->array_len, 300u); // the old 100, the text's 100 and 100 more
    EXPECT_EQ(std::string(utl_str_text(v)), t100);
    utl_str_free(v);
}

TEST(UtlStr, GrowablePrependAndClone)
{
    utl_vect_t *v = utl_str_new();
    utl_append_str(v, "world");
    // Prepending adds room even though the 12 bytes needed would fit in the 100 there are; its
    // reserve is 50, where appending adds 100.
    EXPECT_EQ(utl_prepend_str(v, "hello "), 11u);
    EXPECT_EQ(v->array_len, 156u); // 100 + 6 + 50
    EXPECT_STREQ(utl_str_text(v), "hello world");

    utl_vect_t *c = utl_str_clone(v);
    EXPECT_NE(utl_str_text(c), utl_str_text(v));
    EXPECT_STREQ(utl_str_text(c), "hello world");
    EXPECT_EQ(utl_str_length(c), 11u);
    EXPECT_EQ(c->array_len, v->array_len);
    // Changing the clone must leave the original as it was, which shows that the two do not share
    // a buffer.
    utl_append_str(c, "!");
    EXPECT_STREQ(utl_str_text(v), "hello world");
    EXPECT_STREQ(utl_str_text(c), "hello world!");
    utl_str_free(c);
    utl_str_free(v);
    utl_str_free(nullptr);
}

// Many short appends: the text stays right and the capacity stays above
// the length.
TEST(UtlStr, GrowableManyAppends)
{
    utl_vect_t *v = utl_str_new();
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        std::string piece = std::to_string(i) + ",";
        expected += piece;
        // The model string gets the piece first and "<" second, while the growable string gets
        // them the other way round. The two work on opposite ends, so the text comes out the same.
        if (i % 3 == 0) {
            expected = "<" + expected;
            utl_prepend_str(v, "<");
        }
        utl_append_str(v, piece.c_str());
        // Strictly less, because the terminator needs one byte beyond the length.
        ASSERT_LT(v->str_len, v->array_len);
    }
    EXPECT_EQ(std::string(utl_str_text(v)), expected);
    EXPECT_EQ(utl_str_length(v), expected.size());
    utl_str_free(v);
}

} // namespace
