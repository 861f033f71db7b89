// One-table SELECTs through the SQL statement over 10^5 and 10^6 rows: an indexed range and
// an unindexed condition, each about a tenth of the rows, every result row read and
// digested; next to SQLite stepping the same WHERE over the same rows.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pair_bench.h"
#include "sql_pair.h"

namespace {

using namespace nwbench;

constexpr int kRepeats = 3;

void BM_SqlSelectVersusSQLite(benchmark::State& state) {
    const int rows = int(state.range(0));
    TSqlRun ours, theirs;
    RunBothSides(
        state, ours, theirs,
        [](const TSqlRun& run) {
            double s = 0;
            for (const TSqlResult& r : run) s += r.Seconds;
            return s;
        },
        RunEngineSql, RunSqliteSql, rows, kRepeats);
    bool live = true;
    for (const TSqlResult& r : ours) live = live && r.Live;
    const bool agree = SameAnswer(ours, theirs) && live;
    const std::vector<TSqlCase> cases = MakeSqlCases(rows);
    std::vector<TMeasure> measures;
    for (size_t i = 0; i < cases.size() && i < ours.size() && i < theirs.size(); ++i)
        measures.push_back({cases[i].Name + " " + std::to_string(rows), "rows",
                            cases[i].Name + " rows/s", double(ours[i].Rows) * kRepeats,
                            ours[i].Seconds, theirs[i].Seconds, cases[i].EngineDoes,
                            cases[i].SqliteDoes});
    ReportMeasures(state, agree, measures);
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
}
BENCHMARK(BM_SqlSelectVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
