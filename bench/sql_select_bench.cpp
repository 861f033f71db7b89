// One-table SELECTs through the SQL statement over 10^5 and 10^6 rows: an indexed range and
// an unindexed condition, each about a tenth of the rows, every result row read and
// digested; next to SQLite stepping the same WHERE over the same rows.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pair_bench.h"
#include "sql_pair.h"

namespace {

using namespace nwbench;

// Enough runs of each case that its fixed costs (a parse, an open, a filter) are not lost
// in the clock's noise on a small result.
constexpr int kRepeats = 100;

// Each case a measure of rows read per second, checked for agreement and live reading.
void Report(benchmark::State& state, const std::vector<TSqlCase>& cases, const TSqlRun& ours,
            const TSqlRun& theirs, int rows);

// Both sides over state.range(0) rows; an iteration's time is the engine side's.
template <typename FEngine, typename FSqlite>
void RunSqlPair(benchmark::State& state, FEngine&& engine, FSqlite&& sqlite,
                const std::vector<TSqlCase>& cases) {
    const int rows = int(state.range(0));
    TSqlRun ours, theirs;
    RunBothSides(state, ours, theirs, TotalSeconds, engine, sqlite, rows, kRepeats);
    Report(state, cases, ours, theirs, rows);
}

void BM_SqlSelectVersusSQLite(benchmark::State& state) {
    RunSqlPair(state, RunEngineSql, RunSqliteSql, MakeSqlCases(int(state.range(0))));
}

void Report(benchmark::State& state, const std::vector<TSqlCase>& cases, const TSqlRun& ours,
            const TSqlRun& theirs, int rows) {
    bool live = true;
    for (const TSqlResult& r : ours) live = live && r.Live;
    const bool agree = SameAnswer(ours, theirs) && live;
    std::vector<TMeasure> measures;
    for (size_t i = 0; i < cases.size() && i < ours.size() && i < theirs.size(); ++i)
        measures.push_back({cases[i].Name + " " + std::to_string(rows), "rows",
                            cases[i].Name + " rows/s", double(ours[i].Rows) * kRepeats,
                            ours[i].Seconds, theirs[i].Seconds, cases[i].EngineDoes,
                            cases[i].SqliteDoes});
    ReportMeasures(state, agree, measures);
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
}
void BM_SqlDocumentListVersusSQLite(benchmark::State& state) {
    RunSqlPair(state, RunEngineDocList, RunSqliteDocList, MakeDocListCases());
}
BENCHMARK(BM_SqlDocumentListVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SqlSelectVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
