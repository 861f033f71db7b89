/*
 * Times locale-aware string comparison and LIKE matching, first alone and then next to other
 * libraries. The plain benchmarks repeat calls on fixed strings, with one ICU comparison as a
 * yardstick. Those against SQLite go through TextPair, which takes one callable per side, checks
 * once that both give the same answer, times them in turn and passes the rates to ReportPair.
 * TextPair sets the iteration time itself, so a benchmark built on it has to be registered with
 * UseManualTime.
 */
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <chrono>
#include <memory>
#include <string>

#include "collation.h"
#include "like_pattern.h"
#include "pair_report.h"
#include "text_pair.h"

namespace {

using ostrim::EngineLocale;

constexpr EngineLocale kGerman{1031, 0};

// Typical key strings: long shared prefixes, as neighbouring index keys have.
const char* const kLeft =
    "Kn\xF6"
    "chelschutz f\xFCr Fu\xDF"
    "ballspieler, Ausgabe 2";
// Differs from kLeft in the last character only, so the order is not settled before the end. The
// literals break after \xF6 and \xDF because a hex escape swallows every hex digit that follows,
// here the c and the b; \xFC needs no break before r.
const char* const kRight =
    "Kn\xF6"
    "chelschutz f\xFCr Fu\xDF"
    "ballspieler, Ausgabe 3";
const char* const kLeftUtf8 = "Knöchelschutz für Fußballspieler, Ausgabe 2";
const char* const kRightUtf8 = "Knöchelschutz für Fußballspieler, Ausgabe 3";

void BM_CompareLocaleStrings(benchmark::State& state, EngineLocale locale, bool ci) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrim::CompareLocaleStrings(locale, kLeft, kRight, 0, ci));
}
BENCHMARK_CAPTURE(BM_CompareLocaleStrings, AnsiStandard, ostrim::kAnsiStandard, false);
BENCHMARK_CAPTURE(BM_CompareLocaleStrings, AnsiStandardNoCase, ostrim::kAnsiStandard, true);
BENCHMARK_CAPTURE(BM_CompareLocaleStrings, German, kGerman, false);
BENCHMARK_CAPTURE(BM_CompareLocaleStrings, GermanNoCase, kGerman, true);

// Peer: what an ICU collation on UTF-8 text costs with no code-page step.
void BM_IcuStrcollUtf8(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, void (*)(UCollator*)> c(ucol_open("de_DE", &status), ucol_close);
    // Primary strength ignores case and accents, but the digits 2 and 3 still differ at this
    // level, so the texts do not compare equal.
    ucol_setStrength(c.get(), UCOL_PRIMARY);
    for (auto _ : state) {
        // ICU calls return at once when handed a failed status, so each comparison starts with a
        // fresh one.
        UErrorCode s = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucol_strcollUTF8(c.get(), kLeftUtf8, -1, kRightUtf8, -1, &s));
    }
}
BENCHMARK(BM_IcuStrcollUtf8);

const char* const kValue = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do";

void BM_MatchLikePattern(benchmark::State& state, EngineLocale locale) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ostrim::MatchLikePattern(locale, kValue, "%ipsum%elit%"));
        benchmark::DoNotOptimize(ostrim::MatchLikePattern(locale, kValue, "Lorem%"));
        // The near miss: the text up to "elit" can match, with _ taking the space, but the value
        // holds no x for the end of the pattern.
        benchmark::DoNotOptimize(ostrim::MatchLikePattern(locale, kValue, "%adipiscing_elit%x"));
    }
}
BENCHMARK_CAPTURE(BM_MatchLikePattern, AnsiStandard, ostrim::kAnsiStandard);
BENCHMARK_CAPTURE(BM_MatchLikePattern, German, kGerman);

// The engine's text primitives against SQLite's, each pass over every case of the pair.
template <class Engine, class Sqlite>
void TextPair(benchmark::State& state, Engine engine, Sqlite sqlite, nwbench::TPairResult result) {
    constexpr int kPasses = 1000;
    const auto answer = engine();
    result.Agree = answer == sqlite();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // A thousand passes per clock reading keep the cost of the clock small, and alternating
        // the sides within an iteration spreads changes in machine speed over both.
        for (int i = 0; i < kPasses; ++i) benchmark::DoNotOptimize(engine());
        const double seconds = nwbench::SecondsSince(start);
        ours += seconds;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPasses; ++i) benchmark::DoNotOptimize(sqlite());
        theirs += nwbench::SecondsSince(start);
        state.SetIterationTime(seconds);
    }
    // This marks the run as failed but does not leave the function: the rates are still worked out
    // and the pair is reported with Agree false.
    if (!result.Agree) state.SkipWithError("the engine and SQLite disagree");
    const double n = double(kPasses) * double(state.iterations());
    result.EngineRate = n / ours;
    result.SqliteRate = n / theirs;
    state.counters["passes_per_s"] = result.EngineRate;
    state.counters["sqlite_passes_per_s"] = result.SqliteRate;
    nwbench::ReportPair(std::move(result));
}

void BM_CompareNoCaseVersusSQLite(benchmark::State& state) {
    // EngineCompareSigns is also called with a locale below, so its bare name cannot serve as a
    // callable without arguments; the lambda can. The two zeros and the false are filled in by
    // TextPair.
    TextPair(state, [] { return nwbench::EngineCompareSigns(); }, nwbench::SqliteCompareSigns,
             {"compare without case", "passes", 0, 0, false,
              "CompareLocaleStrings, ANSI Standard (byte order), case-insensitive, over 4 pairs",
              "sqlite3_stricmp (NOCASE) over the same 4 pairs"});
}
// A fixed iteration count avoids the library's trial runs, each of which would report a pair of
// its own.
BENCHMARK(BM_CompareNoCaseVersusSQLite)
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CompareNoCaseGermanVersusSQLite(benchmark::State& state) {
    TextPair(
        state, [] { return nwbench::EngineCompareSigns(kGerman); }, nwbench::SqliteCompareSigns,
        {"compare without case, German", "passes", 0, 0, false,
         "CompareLocaleStrings, German (1031) collation, case-insensitive, over the same 4 pairs",
         "sqlite3_stricmp (NOCASE) over the same 4 pairs"});
}
BENCHMARK(BM_CompareNoCaseGermanVersusSQLite)
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_LikeVersusSQLite(benchmark::State& state) {
    TextPair(state, nwbench::EngineLikeMatches, nwbench::SqliteGlobMatches,
             {"LIKE match", "passes", 0, 0, false,
              "MatchLikePattern, ANSI Standard, case-sensitive, 4 patterns over one value",
              "sqlite3_strglob (case-sensitive) with the same 4 patterns in GLOB syntax"});
}
BENCHMARK(BM_LikeVersusSQLite)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
