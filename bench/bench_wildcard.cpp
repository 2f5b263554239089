// Wildcard matching, in the same run:
//   wild_literal        a pattern without wildcards over a 10 000-character
//                       text, against strcmp of the same two texts (the
//                       comparison path should cost about the same);
//   wild_linear_<case>  adversarial patterns: the time per character over a
//                       100 000-character text against the time per
//                       character over a 10 000-character text.  A linear
//                       matcher keeps the ratio near 1; a quadratic one
//                       would show about 10, an exponential one never ends.
#include "bench_common.h"

#include "runtime/utl.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kShort = 10000, kLong = 100000;

double strcmp_run(uint64_t n)
{
    static const std::string a(kShort, 'a'), b = a;
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        int r = std::strcmp(a.c_str(), b.c_str());
        zeb_bench_keep(r);
        zeb_bench_clobber();
    }
    return zeb_bench_cpu_now() - t0;
}

double literal_run(uint64_t n)
{
    static const std::string a(kShort, 'a'), p = a;
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        int r = utl_str_match_wild(a.c_str(), p.c_str());
        zeb_bench_keep(r);
        zeb_bench_clobber();
    }
    return zeb_bench_cpu_now() - t0;
}

// n matches of pattern over a text of len characters 'a' ending in last,
// scaled to the time per kShort characters.
double match_run(uint64_t n, const std::string &pattern, char last, size_t len)
{
    std::string text(len, 'a');
    text.back() = last;
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        int r = utl_str_match_wild(text.c_str(), pattern.c_str());
        zeb_bench_keep(r);
        zeb_bench_clobber();
    }
    return (zeb_bench_cpu_now() - t0) * (double)kShort / (double)len;
}

struct linear_case_t {
    const char *name;
    std::string pattern;
    char last;
};

} // namespace

int main()
{
    zeb_bench_pin_cpu(0);
    static const zeb_bench_case_t literal = {"wild_literal", ZEB_BENCH_COST, 2.0};
    zeb_bench_compare(literal, strcmp_run, literal_run);

    const linear_case_t cases[] = {
        // Many stars before a character the text lacks: exponential for a
        // depth-first matcher.
        {"wild_linear_stars_nomatch", "*a*a*a*a*a*a*b", 'a'},
        {"wild_linear_stars_match_end", "*a*a*a*a*a*a*b", 'b'},
        // A long fixed segment after the last star: each start position is
        // tried against the segment.
        {"wild_linear_long_segment", "*" + std::string(16, 'a') + "b", 'a'},
        {"wild_linear_question_marks", "*?a*%a*?a*?b", 'a'},
    };
    for (const linear_case_t &lc : cases) {
        const zeb_bench_case_t c = {lc.name, ZEB_BENCH_COST, 2.0};
        zeb_bench_compare(
            c, [&](uint64_t n) { return match_run(n, lc.pattern, lc.last, kShort); },
            [&](uint64_t n) { return match_run(n, lc.pattern, lc.last, kLong); });
    }
    return zeb_bench_exit();
}
