// Wildcard matching on adversarial patterns over texts of growing length.
// Each case reports its complexity in the text length (expected: linear)
// and runs next to a plain strcmp over the same length, the baseline that
// the match times are read against.
#include <benchmark/benchmark.h>

#include "runtime/utl.h"

#include <cstring>
#include <string>

namespace {

void bench__args(benchmark::internal::Benchmark *b)
{
    b->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
}

// Baseline: comparing two equal texts of the same length.
void BM_StrcmpBaseline(benchmark::State &state)
{
    const std::string a(static_cast<size_t>(state.range(0)), 'a');
    const std::string b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::strcmp(a.c_str(), b.c_str()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StrcmpBaseline)->Apply(bench__args);

// A pattern without wildcards takes the comparison path.
void BM_WildNoWildcards(benchmark::State &state)
{
    const std::string a(static_cast<size_t>(state.range(0)), 'a');
    const std::string p = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(utl_str_match_wild(a.c_str(), p.c_str()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WildNoWildcards)->Apply(bench__args);

void bench__match(benchmark::State &state, const std::string &pattern, char last)
{
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    text.back() = last;
    int expected = -1;
    for (auto _ : state) {
        int r = utl_str_match_wild(text.c_str(), pattern.c_str());
        benchmark::DoNotOptimize(r);
        expected = r;
    }
    state.counters["matched"] = expected;
    state.SetComplexityN(state.range(0));
}

// Many stars before a character the text lacks: exponential for a
// depth-first automaton, one pass here.
void BM_WildStarsNoMatch(benchmark::State &state)
{
    bench__match(state, "*a*a*a*a*a*a*b", 'a');
}
BENCHMARK(BM_WildStarsNoMatch)->Apply(bench__args);

void BM_WildStarsMatchAtEnd(benchmark::State &state)
{
    bench__match(state, "*a*a*a*a*a*a*b", 'b');
}
BENCHMARK(BM_WildStarsMatchAtEnd)->Apply(bench__args);

// A long fixed segment after the last star: each start position is tried
// against the segment (text x segment, still linear in the text).
void BM_WildLongSegment(benchmark::State &state)
{
    bench__match(state, "*" + std::string(16, 'a') + "b", 'a');
}
BENCHMARK(BM_WildLongSegment)->Apply(bench__args);

// Single-character wildcards between stars.
void BM_WildQuestionMarks(benchmark::State &state)
{
    bench__match(state, "*?a*%a*?a*?b", 'a');
}
BENCHMARK(BM_WildQuestionMarks)->Apply(bench__args);

// Trailing star: the scan stops as soon as the prefix is matched.
void BM_WildPrefixStar(benchmark::State &state)
{
    bench__match(state, "a*a*a*a*a*a*", 'a');
}
BENCHMARK(BM_WildPrefixStar)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::o1);

} // namespace

BENCHMARK_MAIN();
