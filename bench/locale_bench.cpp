#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unicode/ucol.h>

#include <memory>
#include <string>

#include "collation.h"
#include "like_pattern.h"

namespace {

using ostrim::EngineLocale;

constexpr EngineLocale kGerman{1031, 0};

// Typical key strings: long shared prefixes, as neighbouring index keys have.
const char* const kLeft =
    "Kn\xF6"
    "chelschutz f\xFCr Fu\xDF"
    "ballspieler, Ausgabe 2";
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

// Peer: SQLite's NOCASE collation.
void BM_SqliteStricmp(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sqlite3_stricmp(kLeft, kRight));
}
BENCHMARK(BM_SqliteStricmp);

// The same kind of keys in plain ASCII: one pair apart only at the end, one pair equal but
// for case.
struct TAsciiPair {
    const char* Left;
    const char* Right;
};
constexpr TAsciiPair kAsciiTail{"Kneecap guard for football players, issue 2",
                                "Kneecap guard for football players, issue 3"};
constexpr TAsciiPair kAsciiCase{"Kneecap Guard for Football Players, Issue 2",
                                "kneecap guard FOR football players, issue 2"};

void BM_CompareLocaleStringsAscii(benchmark::State& state, EngineLocale locale, bool ci,
                                  TAsciiPair pair) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ostrim::CompareLocaleStrings(locale, pair.Left, pair.Right, 0, ci));
}
BENCHMARK_CAPTURE(BM_CompareLocaleStringsAscii, AnsiStandardNoCaseTail, ostrim::kAnsiStandard, true,
                  kAsciiTail);
BENCHMARK_CAPTURE(BM_CompareLocaleStringsAscii, AnsiStandardNoCaseCase, ostrim::kAnsiStandard, true,
                  kAsciiCase);
BENCHMARK_CAPTURE(BM_CompareLocaleStringsAscii, GermanTail, kGerman, false, kAsciiTail);
BENCHMARK_CAPTURE(BM_CompareLocaleStringsAscii, GermanNoCaseTail, kGerman, true, kAsciiTail);
BENCHMARK_CAPTURE(BM_CompareLocaleStringsAscii, GermanNoCaseCase, kGerman, true, kAsciiCase);

void BM_SqliteStricmpAscii(benchmark::State& state, TAsciiPair pair) {
    for (auto _ : state) benchmark::DoNotOptimize(sqlite3_stricmp(pair.Left, pair.Right));
}
BENCHMARK_CAPTURE(BM_SqliteStricmpAscii, Tail, kAsciiTail);
BENCHMARK_CAPTURE(BM_SqliteStricmpAscii, Case, kAsciiCase);

// Peer: what an ICU collation on UTF-8 text costs with no code-page step.
void BM_IcuStrcollUtf8(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, void (*)(UCollator*)> c(ucol_open("de_DE", &status), ucol_close);
    ucol_setStrength(c.get(), UCOL_PRIMARY);
    for (auto _ : state) {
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
        benchmark::DoNotOptimize(ostrim::MatchLikePattern(locale, kValue, "%adipiscing_elit%x"));
    }
}
BENCHMARK_CAPTURE(BM_MatchLikePattern, AnsiStandard, ostrim::kAnsiStandard);
BENCHMARK_CAPTURE(BM_MatchLikePattern, German, kGerman);

// Peers: SQLite's LIKE (ASCII case folded) and GLOB (case-sensitive) on the same work.
void BM_SqliteStrlike(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(sqlite3_strlike("%ipsum%elit%", kValue, 0));
        benchmark::DoNotOptimize(sqlite3_strlike("Lorem%", kValue, 0));
        benchmark::DoNotOptimize(sqlite3_strlike("%adipiscing_elit%x", kValue, 0));
    }
}
BENCHMARK(BM_SqliteStrlike);

void BM_SqliteStrglob(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(sqlite3_strglob("*ipsum*elit*", kValue));
        benchmark::DoNotOptimize(sqlite3_strglob("Lorem*", kValue));
        benchmark::DoNotOptimize(sqlite3_strglob("*adipiscing?elit*x", kValue));
    }
}
BENCHMARK(BM_SqliteStrglob);

}  // namespace
